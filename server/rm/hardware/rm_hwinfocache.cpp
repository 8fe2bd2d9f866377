// The hardware-information cache. One lock guards the entries and the configured flag; the
// library agent is asked before the lock is taken, so a slow agent holds up no report.
#include "rm_hwinfocache.h"

#include <cstdlib>
#include <string>

#include "i_rm_impl.h"
#include "tlx_alert.h"

// Answers queries for the temperature, fan and medium state of libraries and their drives.
// RefreshConfig matches the drive entries with the drive list and sets the configured flag, which
// nothing here clears again. The drive setters, GetDriveHWInfo and GetHWInfo first pass through
// WaitConfig, which blocks until the flag is set, retries the refresh itself or times out. Setters
// then update the entry with the matching drive key, and getters return copies. Library values are
// not kept but requested from the library agent on each query.
const char* const rm_HWInfoCache_t::s_className = "rm_HWInfoCache_t";

namespace
{

constexpr uint32_t rm_LIB_DISABLED = 0x4;
constexpr int32_t rm_FAMILY_ODA = 9;
constexpr uint32_t rm_FAN_NOT_AVAILABLE = 2;
constexpr long rm_DEFAULT_HWINFO_WAIT = 600; // seconds
// The least time between the end of one retry in WaitConfig and the start of the next.
constexpr std::chrono::seconds rm_REFRESH_RETRY{60};

std::chrono::milliseconds rm_WaitSetting()
{
    const std::string text = cmn_GetEnvVariable("TLX_HWINFO_WAIT");
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    // The whole text must be a number that is not negative: "90" gives 90 seconds, while "90s" and
    // "-5" give the default. Empty text is tested separately because strtol would return 0 with
    // end at the terminator, which would pass as a valid zero. A real "0" makes WaitConfig time
    // out at once while the cache is not configured.
    if (text.empty() || end == nullptr || *end != '\0' || v < 0)
    {
        return std::chrono::seconds(rm_DEFAULT_HWINFO_WAIT);
    }
    return std::chrono::seconds(v);
}

bool rm_SameEntry(const tlx::i_DriveHWInfo_t& a_e, const tlx::i_Drive_t& a_d)
{
    // The library name is part of the identity, so a drive that moves to another library loses its
    // old entry and starts a new one without measured values. The std::string wrapping makes this
    // compare the text and not the pointers.
    return a_e.drvKey == a_d.driveKey &&
           std::string(a_e.libName.in()) == std::string(a_d.libraryName.in());
}

} // namespace

// Loads no drives; the cache counts as unconfigured until a RefreshConfig succeeds. The retry
// interval starts at construction, which leaves the first refresh to the owner before any waiter
// steps in.
rm_HWInfoCache_t::rm_HWInfoCache_t(i_ResourceManager_i* a_iRMi)
    : m_iRMi(a_iRMi), m_hasConfig(false), m_hasConfig_c(m_lock_x),
      m_clock(std::make_shared<rm_Clock>()), m_wait(rm_WaitSetting()), m_retry(rm_REFRESH_RETRY),
      m_lastRetry(m_clock->Now()), m_retrying(false)
{
}

// Holds the lock for the whole run, the drive query included, so readers see either the old list
// or the new one. A failing query raises before any entry is touched, and a cache configured
// earlier goes on answering with its old entries.
void rm_HWInfoCache_t::RefreshConfig()
{
    log_FUNC_CLS_m(rm_HWInfoCache_t, RefreshConfig);
    cmn_MutexLock l(m_lock_x);
    tlx::i_DriveSeq_t drives;
    try
    {
        if (m_driveSource)
        {
            m_driveSource(drives);
        }
        else
        {
            dbo_SelectAllDrives op(drives, m_iRMi->DB());
            op.Execute();
        }
    }
    catch (const zyn_BaseException& e)
    {
        // The operator gets this event only while there is no configuration at all; later failures
        // are left to the caller, who receives the exception either way.
        if (!m_hasConfig)
        {
            log_WriteEvent(evt_ERROR,
                           "Failed to refresh hardware information cache: " + e.GetFriendly());
        }
        throw;
    }

    // Entries are matched instead of rebuilt from scratch, so drives that are still listed keep
    // their temperature and medium data across a refresh.
    for (auto it = m_drives.begin(); it != m_drives.end();)
    {
        bool keep = false;
        for (CORBA::ULong i = 0; i < drives.length() && !keep; ++i)
        {
            keep = rm_SameEntry(*it, drives[i]);
        }
        if (keep)
        {
            ++it;
            continue;
        }
        log_DBG_m(dbg_DETAIL,
                  "Removing drive " << it->drvName.in() << " lib name " << it->libName.in());
        it = m_drives.erase(it);
    }
    for (CORBA::ULong i = 0; i < drives.length(); ++i)
    {
        bool present = false;
        // Entries added earlier in this loop are searched too, so a drive listed twice gets one
        // entry.
        for (const tlx::i_DriveHWInfo_t& e : m_drives)
        {
            present = present || rm_SameEntry(e, drives[i]);
        }
        if (present)
        {
            continue;
        }
        tlx::i_DriveHWInfo_t e;
        e.drvKey = drives[i].driveKey;
        e.drvName = drives[i].driveName;
        e.libName = drives[i].libraryName;
        e.temperature = 0;
        e.overTemp = false;
        e.updateTime = 0;
        e.currMedSide.mediumKey = 0;
        e.currMedSide.medVolNr = 0;
        e.lastMedSide.mediumKey = 0;
        e.lastMedSide.medVolNr = 0;
        // Stays false until a SetDriveHWInfo call with a full drive record supplies its own flag;
        // a temperature report does not change it.
        e.valid = false;
        m_drives.push_back(e);
        log_DBG_m(dbg_DETAIL, "Adding drive " << e.drvName.in() << " lib name " << e.libName.in());
    }
    m_hasConfig = true;
    m_hasConfig_c.Broadcast();
}

// Locks and unlocks by hand because the lock has to be given up around the retry, so every way out
// must release it. The flag is tested before the deadline, so a refresh that succeeds late still
// lets the caller through.
void rm_HWInfoCache_t::WaitConfig()
{
    log_FUNC_CLS_m(rm_HWInfoCache_t, WaitConfig);
    m_lock_x.Lock();
    const rm_Clock::TimePoint deadline = m_clock->Now() + m_wait;
    while (!m_hasConfig)
    {
        const rm_Clock::TimePoint now = m_clock->Now();
        if (now >= deadline)
        {
            m_lock_x.Unlock();
            throw zyn_Error(ie_TIMEOUT, "rm_HWInfoCache_t::WaitConfig",
                            "Hardware information cache is not configured.");
        }
        // Example with a retry gap of 60 s and the cache built at second 0: a caller arriving at
        // second 10 sleeps until 60 and then refreshes. If that fails at second 62, the next
        // attempt is due at 122. A caller that first arrives at second 700 refreshes immediately.
        if (!m_retrying && now - m_lastRetry >= m_retry)
        {
            // One waiter retries the refresh; the others keep waiting for its broadcast.
            m_retrying = true;
            // RefreshConfig takes this lock itself. m_retrying, set while the lock was still held,
            // keeps other waiters from starting a second refresh meanwhile.
            m_lock_x.Unlock();
            log_DBG_m(dbg_LOW, "Hardware information cache not configured: refreshing.");
            try
            {
                RefreshConfig();
            }
            catch (const zyn_BaseException& e)
            {
                // A failed retry does not end the wait; the loop goes on until a refresh succeeds
                // or the deadline passes.
                log_DBG_m(dbg_LOW, "Failed to refresh HW info cache: " << e.GetFriendly());
            }
            catch (...)
            {
                log_DBG_m(dbg_LOW, "Failed to refresh HW info cache.");
            }
            m_lock_x.Lock();
            m_retrying = false;
            // Counted from the end of the retry, so a slow query is not followed at once by
            // another.
            m_lastRetry = m_clock->Now();
            // Also after a failed refresh: the others wait for this retry's end.
            m_hasConfig_c.Broadcast();
            continue;
        }
        // Beside a running retry: until it ends (however long it takes), within the deadline.
        // Otherwise until the next retry is due.
        const rm_Clock::TimePoint until =
            m_retrying ? deadline : std::min(deadline, m_lastRetry + m_retry);
        m_clock->WaitUntil(m_hasConfig_c, until);
    }
    m_lock_x.Unlock();
}

tlx::i_DriveHWInfoSeq_t rm_HWInfoCache_t::GetDriveHWInfo()
{
    log_FUNC_CLS_m(rm_HWInfoCache_t, GetDriveHWInfo);
    WaitConfig();
    cmn_MutexLock l(m_lock_x);
    tlx::i_DriveHWInfoSeq_t seq;
    seq.length(static_cast<CORBA::ULong>(m_drives.size()));
    for (size_t i = 0; i < m_drives.size(); ++i)
    {
        seq[static_cast<CORBA::ULong>(i)] = m_drives[i];
    }
    return seq;
}

// The neutral answer for when no agent is asked or the request fails. With overTemp false,
// GetHWInfo raises no alert from it.
tlx::i_LibHWInfo_t rm_HWInfoCache_t::FixedLibHWInfo(const std::string& a_lib)
{
    tlx::i_LibHWInfo_t r;
    r.libName = a_lib.c_str();
    r.intCabTemp = 0;
    r.overTemp = false;
    r.frontFan = rm_FAN_NOT_AVAILABLE;
    r.rearFan = rm_FAN_NOT_AVAILABLE;
    r.updateTime = 0;
    return r;
}

// Never passes a failure of the request on: the caller receives the neutral answer and cannot tell
// it from a library without measurements. It neither waits for the configuration nor takes the
// lock.
tlx::i_LibHWInfo_t rm_HWInfoCache_t::GetLibHWInfo(const std::string& a_lib)
{
    log_FUNC_CLS_m(rm_HWInfoCache_t, GetLibHWInfo);
    log_DBG_m(dbg_DETAIL, "a_lib: " << a_lib);
    if (g_cmn.envVar.GetOperationMode() == TLX_NO_LA_MODE)
    {
        return FixedLibHWInfo(a_lib);
    }
    const std::string failed = "Failed to get hardware state information from library " + a_lib;
    try
    {
        return ipc_RemoteCall(s_fnID_, __LINE__,
                              [&]
                              {
                                  tlx::i_Library_t_var lib = m_iRMi->SelectLibrary(a_lib.c_str());
                                  if ((lib->status & rm_LIB_DISABLED) != 0)
                                  {
                                      // Uses ie_ABORT because the handler below logs no event for
                                      // that code, so querying a disabled library does not fill
                                      // the event log.
                                      throw zyn_Error(ie_ABORT, "rm_HWInfoCache_t::GetLibHWInfo",
                                                      "Library disabled.");
                                  }
                                  if (lib->mediaFamily == rm_FAMILY_ODA)
                                  {
                                      return FixedLibHWInfo(a_lib);
                                  }
                                  tlx::i_LibraryAgent_var la = m_iRMi->GetLA(a_lib.c_str());
                                  tlx::i_LibHWInfo_t_var info = la->GetHWInfo();
                                  // Copies the structure out, since the _var frees its own when
                                  // the lambda returns.
                                  return tlx::i_LibHWInfo_t(info.in());
                              });
    }
    catch (const zyn_Exception& e)
    {
        if (e.GetError() != ie_ABORT)
        {
            log_WriteEvent(evt_ERROR, failed + " : " + e.GetFriendly(), "", 0, "");
        }
    }
    catch (...)
    {
        log_WriteEvent(evt_ERROR, failed + " : Error unknown", "", 0, "");
    }
    return FixedLibHWInfo(a_lib);
}

tlx::i_HWInfo_t rm_HWInfoCache_t::GetHWInfo(const std::string& a_lib)
{
    log_FUNC_CLS_m(rm_HWInfoCache_t, GetHWInfo);
    log_DBG_m(dbg_DETAIL, "a_lib: " << a_lib);
    WaitConfig();
    tlx::i_HWInfo_t answer;
    // Must stay ahead of the lock below, as this call may wait for a remote agent while drive
    // reports need the entries.
    answer.library = GetLibHWInfo(a_lib);
    if (answer.library.overTemp)
    {
        tlx_Alert::CAlert alert(tlx_Alert::LIB_TEMP_CRITICAL);
        alert.mf_AddParameter("LIBRARY", answer.library.libName.in());
        alert.mf_AddParameter("TEMPERATURE", cmn_Num2Str(answer.library.intCabTemp, false));
        tlx_Alert::Notify(alert);
    }
    log_DBG_m(dbg_DETAIL, "Get HW info for drives.");
    cmn_MutexLock l(m_lock_x);
    CORBA::ULong n = 0;
    // Sized for the case that every drive belongs to this library, then cut to the n entries
    // filled. With 5 entries and 2 matches, the answer ends with length 2.
    answer.drives.length(static_cast<CORBA::ULong>(m_drives.size()));
    for (const tlx::i_DriveHWInfo_t& e : m_drives)
    {
        log_DBG_m(dbg_DETAIL, "Drive " << e.drvName.in() << " on lib " << e.libName.in()
                                       << " comparing to library name: " << a_lib);
        if (a_lib == e.libName.in())
        {
            log_DBG_m(dbg_DETAIL, "Adding HWInfo for drive " << e.drvName.in());
            answer.drives[n++] = e;
        }
    }
    answer.drives.length(n);
    return answer;
}

// Takes a temperature report and leaves the medium sides alone; the other overload does the
// reverse. A report for an unknown drive key is dropped silently.
void rm_HWInfoCache_t::SetDriveHWInfo(const tlx::i_HWOperation_t& a_operation)
{
    log_FUNC_CLS_m(rm_HWInfoCache_t, SetDriveHWInfo);
    WaitConfig();
    // Read before the lock is taken, so the cache is not held while another object is asked.
    const uint32_t critical = m_iRMi->Queue().m_SysState.GetCriticalDriveTemperature();
    cmn_MutexLock l(m_lock_x);
    for (tlx::i_DriveHWInfo_t& e : m_drives)
    {
        if (e.drvKey != a_operation.driveKey)
        {
            continue;
        }
        e.temperature = a_operation.temperature;
        e.updateTime = a_operation.time;
        // Reaching the limit already counts: with a limit of 60, a reading of 60 sets the flag and
        // 59 clears it. Each report at or above the limit sends its own alert, not just the first.
        e.overTemp = static_cast<uint32_t>(e.temperature) >= critical;
        if (e.overTemp)
        {
            tlx_Alert::CAlert alert(tlx_Alert::DRIVE_TEMP_CRITICAL);
            alert.mf_AddParameter("DRIVE", e.drvName.in());
            alert.mf_AddParameter("TEMPERATURE", cmn_Num2Str(e.temperature, false));
            tlx_Alert::Notify(alert);
        }
        return;
    }
}

void rm_HWInfoCache_t::SetDriveHWInfo(const tlx::i_DriveHWInfo_t& a_drvInfo)
{
    log_FUNC_CLS_m(rm_HWInfoCache_t, SetDriveHWInfo);
    log_DBG_m(dbg_DETAIL, "a_drvInfo.valid: " << (a_drvInfo.valid ? 1 : 0));
    WaitConfig();
    cmn_MutexLock l(m_lock_x);
    for (tlx::i_DriveHWInfo_t& e : m_drives)
    {
        if (e.drvKey == a_drvInfo.drvKey)
        {
            // Copies only the medium sides and the valid flag. Temperature, overTemp and update
            // time in a_drvInfo are ignored, so they cannot overwrite a measured value.
            e.currMedSide = a_drvInfo.currMedSide;
            e.lastMedSide = a_drvInfo.lastMedSide;
            e.valid = a_drvInfo.valid;
            return;
        }
    }
}

bool rm_HWInfoCache_t::IsConfigured() const
{
    cmn_MutexLock l(m_lock_x);
    return m_hasConfig;
}

// Returns a copy taken under the lock, without waiting for the configuration; before the first
// refresh it is empty.
std::vector<tlx::i_DriveHWInfo_t> rm_HWInfoCache_t::Drives() const
{
    cmn_MutexLock l(m_lock_x);
    return m_drives;
}

void rm_HWInfoCache_t::SetClock(std::shared_ptr<rm_Clock> a_clock)
{
    cmn_MutexLock l(m_lock_x);
    m_clock = std::move(a_clock);
    // Restarted because the old time came from the previous clock and cannot be compared with the
    // new one. A running WaitConfig keeps its old deadline for the same reason, so exchange the
    // clock before anyone waits.
    m_lastRetry = m_clock->Now();
}

// Takes effect at the next RefreshConfig and does not start one. An empty function brings back the
// database query. The source is called with the cache lock held, so a slow one delays all readers
// and reports.
void rm_HWInfoCache_t::SetDriveSource(DriveSource a_source)
{
    cmn_MutexLock l(m_lock_x);
    m_driveSource = std::move(a_source);
}
