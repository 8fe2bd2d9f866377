// Library operations: the front of the operator's cartridge exchange (the path chosen by library
// "Host"), the wait for running jobs, and what every path shares: settings, pauses that end at
// shutdown, the lock-directory entries and the station snapshot.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "i_mif.h"
#include "i_rm_impl.h"
#include "rm_agentargs.h"
#include "rm_exchange.h"
#include "tlx_alert.h"

// Does not return: the same text goes to the event log and into the exception. Callers rely on
// this and go on after the call as if the refused condition were excluded.
void rm_ExchRefuse(const std::string& a_text, int a_code, evt_Status_e a_status)
{
    log_WriteEvent(a_status, a_text, "", 0, "");
    throw zyn_Error(a_code, a_text);
}

std::unique_ptr<lock_File> rm_TakeExchangeLock(const char* a_name)
{
    try
    {
        return std::make_unique<lock_File>(g_cmn.dirs.lock + a_name, true);
    }
    catch (const zyn_SysError& e)
    {
        // Only an existing lock file means that another exchange is running. Other system errors,
        // such as missing permission, go on unchanged, so they are not reported as a busy station.
        if (e.GetError() == EEXIST)
        {
            rm_ExchRefuse(rm_EXCH_BUSY);
        }
        throw;
    }
}

void rm_CreateIEMarker()
{
    const cmn_Path path = g_cmn.dirs.lock + rm_IE_MARKER;
    // O_EXCL together with O_CREAT lets the call succeed only if it creates the file itself, so an
    // existing file or symbolic link is not opened. The file stays empty, as only its existence
    // counts.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0)
    {
        close(fd);
        return;
    }
    // A marker that already exists is the wanted result, so a second unlock without a lock in
    // between succeeds.
    if (errno != EEXIST)
    {
        throw zyn_SysError(errno, "Cannot create the station marker", path.Str());
    }
}

void rm_DeleteIEMarker()
{
    const cmn_Path path = g_cmn.dirs.lock + rm_IE_MARKER;
    // A missing marker counts as success, so the lock can be repeated or run without an earlier
    // unlock.
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
    {
        throw zyn_SysError(errno, "Cannot remove the station marker", path.Str());
    }
}

bool rm_IEMarkerExists()
{
    struct stat st;
    // lstat looks at the entry itself, so even a link that leads nowhere counts as a marker. If
    // the call fails for whatever reason, the answer is false.
    return lstat((g_cmn.dirs.lock + rm_IE_MARKER).c_str(), &st) == 0;
}

// All three conditions are needed: a storage slot, status 0, and the exchange library. The import
// counts and fills only slots that pass this test.
bool rm_IsFreeHostSlot(const tlx::i_Slot_t& a_slot)
{
    return a_slot.slotType == st_REPOSITORY && a_slot.status == 0 &&
           std::string(a_slot.libraryName.in()) == rm_EXCH_LIB;
}

void rm_NotifyIEUnlocked()
{
    tlx_Alert::CAlert alert(tlx_Alert::IE_STATION_UNLOCKED);
    tlx_Alert::Notify(alert);
}

// The caller owns the returned reference and must release it; the callers here do so by keeping it
// in a _var. The result is not nil, because a failed lookup or narrow throws ie_IPC_RESOLVE.
tlx::i_ManagementInterface_ptr rm_ExchMIF()
{
    log_FUNC_m(rm_ExchMIF);
    return ipc_RemoteCall(s_fnID_, __LINE__,
                          [&]
                          {
                              CORBA::Object_var o = ipc_Corba::ResolveMIF(g_cmn.si.hostName, true);
                              tlx::i_ManagementInterface_ptr m =
                                  CORBA::is_nil(o) ? tlx::i_ManagementInterface::_nil()
                                                   : tlx::i_ManagementInterface::_narrow(o);
                              if (CORBA::is_nil(m))
                              {
                                  throw zyn_Error(ie_IPC_RESOLVE, "No management daemon.");
                              }
                              return m;
                          });
}

// A zyn_Error from the update becomes a warning, so an exchange whose cartridges are already
// stored does not fail because of the inventory.
void rm_ExchInventory(i_ResourceManager_i& a_rm, bool a_autoConfig, bool a_scan)
{
    log_FUNC_m(rm_ExchInventory);
    tlx::i_StringList_t libNames;
    try
    {
        ipc_CALL_m(a_rm.InventoryUpdateAll(libNames,
                                           g_cmn.envVar.GetOperationMode() == TLX_NORMAL_MODE, true,
                                           true, a_autoConfig, true, a_scan));
    }
    catch (const zyn_Error& e)
    {
        log_WriteEvent(evt_WARNING, "Unable to update inventory data: " + e.GetFriendly(), "", 0,
                       "");
    }
    // The names come back from InventoryUpdateAll through libNames. A partial failure is thus
    // reported even when the call itself does not throw.
    if (libNames.length() > 0)
    {
        std::ostringstream os;
        os << "Failed to initiate inventory rescan on "
           << "the following libraries: ";
        for (CORBA::ULong i = 0; i < libNames.length(); ++i)
        {
            os << (i > 0 ? ", " : "") << libNames[i].in();
        }
        log_WriteEvent(evt_WARNING, os.str(), "", 0, "");
    }
}

namespace
{

bool IsEmpty(const char* a_text)
{
    return a_text == nullptr || *a_text == '\0';
}

} // namespace

// The initial value of each member goes in with the name of its setting, so the defaults are kept
// in the declaration of ExchangeSettings and not here.
i_ResourceManager_i::ExchangeSettings i_ResourceManager_i::ReadExchangeSettings()
{
    ExchangeSettings s;
    s.pollPeriod = rm_Setting("TLX_IE_POLL_PERIOD", s.pollPeriod);
    s.giveUp = rm_Setting("TLX_IE_GIVE_UP", s.giveUp);
    s.openLimit = rm_Setting("TLX_IE_OPEN_LIMIT", s.openLimit);
    s.jobsLimit = rm_Setting("TLX_JOBS_WAIT_LIMIT", s.jobsLimit);
    s.lockAttempts = rm_Setting("TLX_IE_LOCK_ATTEMPTS", s.lockAttempts);
    return s;
}

// Pauses an exchange and throws ie_NOT_RUNNING once StopExchanges was called. Callers need no stop
// test of their own, but must let the exception through or their loop would go on during shutdown.
void i_ResourceManager_i::ExchangeSleep(uint32_t a_seconds)
{
    // A function set in m_exchSleep replaces the real pause, but the stop test below still applies
    // to it.
    if (m_exchSleep)
    {
        m_exchSleep(a_seconds);
    }
    else
    {
        unsigned long sec = 0;
        unsigned long nsec = 0;
        // The end time is computed once before the loop, so a wakeup without a stop resumes the
        // wait for the same moment instead of starting a full new pause.
        cmn_Thread::GetTime(sec, nsec, a_seconds);
        cmn_MutexLock l(m_exch_x);
        while (!m_exchStop && m_exch_c.TimedWait(sec, nsec) != 0)
        {
        }
    }
    // The lock of the timed wait ended with its block, so the mutex is not taken twice by this
    // thread.
    cmn_MutexLock l(m_exch_x);
    if (m_exchStop)
    {
        throw zyn_Error(ie_NOT_RUNNING, "Resource manager is shutting down: exchange ended.");
    }
}

void i_ResourceManager_i::StopExchanges()
{
    // The flag is set under the mutex that ExchangeSleep holds while testing it, so the stop
    // cannot fall unnoticed between that test and the wait. The broadcast wakes all sleeping
    // exchanges, not just one.
    cmn_MutexLock l(m_exch_x);
    m_exchStop = true;
    m_exch_c.Broadcast();
}

// Reads the library record anew for each request, so a changed product ID takes effect with the
// next call.
bool i_ResourceManager_i::HostIsL30()
{
    tlx::i_Library_t_var lib = SelectLibrary(rm_EXCH_LIB);
    return std::string(lib->productID.in()) == rm_L30_PRODUCT;
}

// Tries three sources in turn: the cached reference, the registered daemon, and a restart of a
// daemon that this process started earlier. The caller owns the result; if all three fail, an
// exception is thrown and nil is not returned.
tlx::i_libsdkinterface_ptr i_ResourceManager_i::HostLIF()
{
    log_FUNC_CLS_m(i_ResourceManager_i, HostLIF);
    std::string lib;
    tlx::i_libsdkinterface_var cached = LIFRef(&lib);
    // The cached reference may belong to another library, so its name must match before it is
    // used.
    if (lib == rm_EXCH_LIB && ipc_Corba::IsValidRef(cached.in()))
    {
        // _retn hands the reference to the caller. Returning cached.in() instead would leave the
        // caller with a reference that the _var releases on leaving.
        return cached._retn();
    }
    tlx::i_libsdkinterface_var lif = ipc_RemoteCall(
        s_fnID_, __LINE__,
        [&]
        {
            // An entry whose daemon does not answer (killed without unregistering) is none.
            CORBA::Object_var o = rm_ResolveAnswering(
                [&](bool a_wait)
                { return ipc_Corba::ResolveLIF(g_cmn.si.hostName, rm_EXCH_LIB, a_wait); },
                false);
            return CORBA::is_nil(o) ? tlx::i_libsdkinterface::_nil()
                                    : tlx::i_libsdkinterface::_narrow(o);
        });
    if (CORBA::is_nil(lif))
    {
        // A daemon this process started for Host is started again, with its controller address.
        std::string address;
        bool started = false;
        {
            // The address is copied under the mutex and the mutex released again, so the start of
            // the daemon below does not hold up other users of the map.
            cmn_MutexLock l(m_lif_x);
            const auto it = m_lifStartAddr.find(rm_EXCH_LIB);
            started = it != m_lifStartAddr.end();
            address = started ? it->second : std::string();
        }
        // Without an entry in m_lifStartAddr the controller address is not known here, so the
        // daemon cannot be started from this place.
        if (!started)
        {
            throw zyn_Error(ie_IPC_RESOLVE, "Optical interface daemon of Host is not registered.");
        }
        log_DBG_m(dbg_NORM, "Optical interface daemon of Host does not answer; starting it again.");
        StartVuveded(rm_EXCH_LIB, address);
        // The reference is read back after the start, and the name is tested again because the
        // cache may hold another library's daemon.
        lif = LIFRef(&lib);
        if (lib != rm_EXCH_LIB || CORBA::is_nil(lif))
        {
            throw zyn_Error(ie_IPC_RESOLVE, "Optical interface daemon of Host is not registered.");
        }
        return lif._retn();
    }
    // Storing the reference lets the next call take the short way at the top.
    SetLIF(lif.in(), rm_EXCH_LIB);
    return lif._retn();
}

// Lets no exception out. WaitForJobsToComplete runs it from a scope guard while another error may
// be on its way, and a second one would hide that error or end the process.
void i_ResourceManager_i::EnableExchangeJobs()
{
    log_FUNC_CLS_m(i_ResourceManager_i, EnableExchangeJobs);
    try
    {
        tlx::i_ManagementInterface_var mif = rm_ExchMIF();
        ipc_CALL_m(mif->EnableJobs(ipc_nilStr, rm_EXCH_JOB_TYPE, tlx::i_UIMessageServer::_nil()));
    }
    catch (...)
    {
        log_WriteEvent(evt_WARNING, "Failed to Enable Jobs", "", 0, "");
    }
}

void i_ResourceManager_i::AddCartridges()
{
    rm_OP_ID_m(AddCartridges);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         if (HostIsL30())
                         {
                             AddCartridgesL30();
                         }
                         else
                         {
                             // The first argument tells adding (true) from removing (false). Null
                             // names mean that no pool was chosen.
                             ExchangeCartridges(true, nullptr, nullptr);
                         }
                     });
}

void i_ResourceManager_i::RemoveCartridges()
{
    rm_OP_ID_m(RemoveCartridges);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         // Tested first, so in this case the library record is not read at all.
                         if (g_cmn.envVar.isKVL)
                         {
                             RemoveCartridgeKVL();
                         }
                         else if (HostIsL30())
                         {
                             // A null archive makes RemoveCartridgesL30 pick the media by their
                             // offline request instead of by pool policy.
                             RemoveCartridgesL30(nullptr, nullptr);
                         }
                         else
                         {
                             ExchangeCartridges(false, nullptr, nullptr);
                         }
                     });
}

void i_ResourceManager_i::RemoveCartridgesByPolicy(const char* a_archive, const char* a_poolName)
{
    rm_OP_ID_m(RemoveCartridgesByPolicy);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         // An empty archive name must not get through: RemoveCartridgesL30 would
                         // take it as a request without a policy and move all media marked for
                         // offline instead.
                         if (IsEmpty(a_archive) || IsEmpty(a_poolName))
                         {
                             rm_ExchRefuse(std::string("Failed to Remove Cartridges: ") +
                                           " Invalid archive and pool names.");
                         }
                         if (HostIsL30())
                         {
                             RemoveCartridgesL30(a_archive, a_poolName);
                         }
                         else
                         {
                             ExchangeCartridges(false, a_archive, a_poolName);
                         }
                     });
}

void i_ResourceManager_i::waitForExchange()
{
    rm_OP_ID_m(waitForExchange);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         if (HostIsL30())
                         {
                             waitForExchangeL30();
                         }
                         else
                         {
                             waitForExchangeL10();
                         }
                     });
}

void i_ResourceManager_i::WaitForJobsToComplete()
{
    rm_OP_ID_m(WaitForJobsToComplete);
    ipc_ServantFrame(
        s_fnID_,
        [&]
        {
            {
                // The lock is held only within this block, so waitForExchange below runs without
                // it. The guard is created after the lock and so ends before it: the jobs are
                // enabled again while the lock is still held. If the lock is refused, the guard
                // does not exist yet and the jobs stay as they are.
                std::unique_ptr<lock_File> lock = rm_TakeExchangeLock(rm_LOCK_L10);
                // The request that handed over with 24 left the jobs disabled; giving up here
                // gives them back.
                rm_ExchOnExit enable([this] { EnableExchangeJobs(); });
                tlx::i_ManagementInterface_var mif = rm_ExchMIF();
                const uint32_t limit = m_exchSettings.jobsLimit;
                uint64_t waited = 0;
                for (;;)
                {
                    const tlx::i_Count_t jobs = ipc_CALL_m(mif->GetAllJobsCount());
                    if (jobs == 0)
                    {
                        break;
                    }
                    log_DBG_m(dbg_LOW, jobs << " jobs still running, waited " << waited << " s.");
                    // Tested after the job count, so even a limit of 0 gives one chance. With
                    // limit 5, waited goes 0, 2, 4, 6 and the refusal comes at 6, after three
                    // pauses.
                    if (waited >= limit)
                    {
                        rm_ExchRefuse("Jobs did not complete within " + std::to_string(limit) +
                                      " seconds. Exchange given up.\n");
                    }
                    // A shutdown throws here, and the guard then enables the jobs on the way out.
                    ExchangeSleep(2);
                    waited += 2;
                }
                try
                {
                    UnloadMediaFromDrive();
                }
                catch (...)
                {
                    rm_ExchRefuse("Failed to unload media from Drives. Aborting.");
                }
                // From here on the jobs stay disabled for the exchange that follows. Any earlier
                // exit, including a failed unload, leaves the guard active.
                enable.Dismiss();
            }
            waitForExchange();
        });
}
