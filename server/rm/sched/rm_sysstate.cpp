/*
 * Keeps the scheduler's books on drives per library and partition and on cloud connections per job
 * class, and grants or refuses reservations against them. Libraries, cloud counters and m_keptLibs
 * are guarded by m_status_x, taken through StatusScope; partitions and m_keptParts by
 * m_partition_x. No method here holds both locks at once: a drive reservation books the library
 * first, then the partition, and undoes the first if the second fails. Grants for a library or
 * partition that is not registered yet wait in the kept lists and are booked when it registers.
 */
#include "rm_sysstate.h"

#include <chrono>
#include <sstream>

#include "ipc.h"
#include "rm_driveclass.h"
#include "rm_schedhost.h"
#include "rmdb.h"

// Holds m_status_x for a block and, on leaving it, sends out the notices that the libraries
// gathered meanwhile. Leaving by an exception does the same. Methods that open a scope do not call
// others that open one, so scopes are not nested.
class rm_SysState::StatusScope
{
public:
    explicit StatusScope(rm_SysState& a_s) : m_s(a_s) { m_s.m_status_x.Lock(); }
    ~StatusScope()
    {
        struct Notice
        {
            std::string lib;
            std::string text;
            tlx::i_LibraryAgent_var la;
        };
        // Name, text and agent reference are copied out while the lock is held, because the
        // library entries may move or vanish once it is released.
        std::vector<Notice> notices;
        for (rm_LibraryStatus& lib : m_s.m_libraries)
        {
            if (!lib.HasNotice())
            {
                continue;
            }
            Notice n;
            if (lib.TakeNotice(n.text, n.la))
            {
                n.lib = lib.GetLibName();
                notices.push_back(std::move(n));
            }
        }
        // The lock goes before the agents are asked: AgentAnswers may make a remote call, and a
        // slow agent would otherwise stall every user of the status. An event is written only if
        // the agent answers.
        m_s.m_status_x.Unlock();
        for (const Notice& n : notices)
        {
            if (m_s.AgentAnswers(n.lib, n.la.in()))
            {
                log_WriteEvent(evt_WARNING, n.text);
            }
        }
    }
    StatusScope(const StatusScope&) = delete;
    StatusScope& operator=(const StatusScope&) = delete;

private:
    rm_SysState& m_s;
};

// Tells whether a library's agent responds, reusing the last result for m_probeInterval seconds.
// With an interval of 10, a probe made at second 100 serves questions up to just before second
// 110. A different agent reference under the same library name is probed afresh.
bool rm_SysState::AgentAnswers(const std::string& a_lib, tlx::i_LibraryAgent_ptr a_la)
{
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> l(m_probe_x);
        auto it = m_probes.find(a_lib);
        if (it != m_probes.end() && it->second.agent->_is_equivalent(a_la) &&
            now - it->second.at < std::chrono::seconds(m_probeInterval.load()))
        {
            return it->second.answers;
        }
    }
    // Called without m_probe_x, so that one slow agent does not hold up questions about the
    // others. Two threads may therefore probe the same agent at once; the later one to finish
    // overwrites the entry.
    const bool answers = ipc_Corba::IsValidRef(a_la);
    std::lock_guard<std::mutex> l(m_probe_x);
    Probe& p = m_probes[a_lib];
    // a_la is only borrowed from the caller, while the stored reference outlives this call and so
    // needs its own count.
    p.agent = tlx::i_LibraryAgent::_duplicate(a_la);
    p.at = now;
    p.answers = answers;
    return answers;
}

// a_iRM may be null: Refresh then takes zero available drives, and GetNewMigID depends on the
// partition's own host.
rm_SysState::rm_SysState(rm_SchedHost* a_iRM) : m_iRM(a_iRM) {}

// The listed job types have a system-wide priority that overrides the job's own; the others keep
// a_own. With a backup priority of 70, a backup job carrying 50 gets 70.
int32_t rm_SysState::GetSystemPriority(tlx::i_JobType_e a_type, int32_t a_own) const
{
    switch (a_type)
    {
    case tlx::job_ADMIN:
        return m_adminPriority;
    case tlx::job_BACKUP:
        return m_backupPriority;
    case tlx::job_INIT:
        return m_initPriority;
    case tlx::job_RESYNC:
        return m_resyncPriority;
    case tlx::job_SCAN:
        return m_scanPriority;
    case tlx::job_READSECTOR:
        return m_readsectorPriority;
    default:
        return a_own;
    }
}

// The caller holds a StatusScope. Only configured values are set here; the counts of cloud
// connections in use are left alone, which lets Refresh run while jobs hold connections.
void rm_SysState::StoreValues(int32_t a_adminPriority, int32_t a_initPriority,
                              int32_t a_resyncPriority, int32_t a_scanPriority,
                              int32_t a_backupPriority, uint32_t a_ommRetentionTime,
                              uint32_t a_power, uint32_t a_readRetry, uint32_t a_wrtReloc,
                              uint32_t a_temp, uint32_t a_maxCloudMigrations,
                              uint32_t a_maxCloudRecalls, uint32_t a_maxCloudAdmin)
{
    m_adminPriority = a_adminPriority;
    m_initPriority = a_initPriority;
    m_resyncPriority = a_resyncPriority;
    m_scanPriority = a_scanPriority;
    m_backupPriority = a_backupPriority;
    m_ommRetentionTime = a_ommRetentionTime;
    m_systemMaxDrivePowerConsumptionratio = a_power;
    m_systemMaxMediumReadRetryRate = a_readRetry;
    m_systemMaxMediumWrtRelocationRate = a_wrtReloc;
    m_systemCriticalDriveTemperature = a_temp;
    m_maxCloudMigrations = a_maxCloudMigrations;
    m_maxCloudRecalls = a_maxCloudRecalls;
    m_maxCloudAdmin = a_maxCloudAdmin;
}

// The first seven arguments are accepted but not used.
void rm_SysState::Init(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                       int32_t a_adminPriority, int32_t a_initPriority, int32_t a_resyncPriority,
                       int32_t a_scanPriority, int32_t a_backupPriority,
                       uint32_t a_ommRetentionTime, uint32_t a_power, uint32_t a_readRetry,
                       uint32_t a_wrtReloc, uint32_t a_temp, uint32_t a_maxCloudMigrations,
                       uint32_t a_maxCloudRecalls, uint32_t a_maxCloudAdmin)
{
    log_FUNC_CLS_m(rm_SysState, Init);
    StatusScope l(*this);
    StoreValues(a_adminPriority, a_initPriority, a_resyncPriority, a_scanPriority, a_backupPriority,
                a_ommRetentionTime, a_power, a_readRetry, a_wrtReloc, a_temp, a_maxCloudMigrations,
                a_maxCloudRecalls, a_maxCloudAdmin);
    // Read-sector jobs have no argument of their own and take the administration priority.
    m_readsectorPriority = a_adminPriority;
    // Only Init zeroes the usage counts. Doing so while connections are held would let more jobs
    // in than the limits allow.
    m_currentCloudMigrations = 0;
    m_currentCloudRecalls = 0;
    m_currentCloudAdmin = 0;
}

void rm_SysState::Refresh(int32_t a_maxDrivesRecall, int32_t a_maxDrivesMig,
                          int32_t a_maxDrivesReorg, int32_t a_maxDrivesAdmin,
                          int32_t a_maxDrivesRecovery, int32_t a_maxDrivesMaint,
                          int32_t a_resDrivesRecall, int32_t a_adminPriority,
                          int32_t a_initPriority, int32_t a_resyncPriority, int32_t a_scanPriority,
                          int32_t a_backupPriority, uint32_t a_ommRetentionTime, uint32_t a_power,
                          uint32_t a_readRetry, uint32_t a_wrtReloc, uint32_t a_temp,
                          uint32_t a_maxCloudMigrations, uint32_t a_maxCloudRecalls,
                          uint32_t a_maxCloudAdmin)
{
    log_FUNC_CLS_m(rm_SysState, Refresh);
    // Works on a copy of the names, so that the host can count drives without the status lock
    // being held. Each library is then looked up again by name under the lock, since its position
    // may have changed in between.
    for (const std::string& name : GetLibraryNames())
    {
        const int32_t avail = (m_iRM != nullptr) ? m_iRM->CountDrivesAvailable(name) : 0;
        StatusScope l(*this);
        m_libraries[GetLibraryIndex(name)].Refresh(
            avail, a_maxDrivesRecall, a_maxDrivesMig, a_maxDrivesReorg, a_maxDrivesAdmin,
            a_maxDrivesRecovery, a_maxDrivesMaint, a_resDrivesRecall);
    }
    StatusScope l(*this);
    StoreValues(a_adminPriority, a_initPriority, a_resyncPriority, a_scanPriority, a_backupPriority,
                a_ommRetentionTime, a_power, a_readRetry, a_wrtReloc, a_temp, a_maxCloudMigrations,
                a_maxCloudRecalls, a_maxCloudAdmin);
}

// The three lookups below run several times for every request of a pass: they trace only
// what they write.
size_t rm_SysState::GetLibraryIndex(const std::string& a_libName) const
{
    // The caller holds m_status_x, and the index is good only while it does, because registering
    // and unregistering change the vector. An unknown name throws ie_NO_RESOURCE_FOUND, so callers
    // use the result without a check; KeepCounted takes the exception as "not registered yet".
    for (size_t i = 0; i < m_libraries.size(); ++i)
    {
        if (m_libraries[i].GetLibName() == a_libName)
        {
            return i;
        }
    }
    log_FUNC_CLS_m(rm_SysState, GetLibraryIndex);
    const std::string text =
        "SysState: Did not found library '" + a_libName + "' in active library list.";
    log_DBG_m(dbg_NORM, text);
    throw zyn_Error(ie_NO_RESOURCE_FOUND, text);
}

size_t rm_SysState::GetLibraryIndex(int32_t a_libKey) const
{
    for (size_t i = 0; i < m_libraries.size(); ++i)
    {
        if (m_libraries[i].GetLibKey() == a_libKey)
        {
            return i;
        }
    }
    log_FUNC_CLS_m(rm_SysState, GetLibraryIndex);
    const std::string text = "SysState: Did not found library (key:" + std::to_string(a_libKey) +
                             ") in active library list.";
    log_DBG_m(dbg_NORM, text);
    throw zyn_Error(ie_NO_RESOURCE_FOUND, text);
}

size_t rm_SysState::GetPartitionNr(const std::string& a_partName) const
{
    // The same contract as the library lookups, but under m_partition_x and with ie_PARTSTATNF for
    // an unknown name. UpdatePM relies on that exception to recognise a new partition.
    for (size_t i = 0; i < m_partitions.size(); ++i)
    {
        if (m_partitions[i].GetPartName() == a_partName)
        {
            if (g_cmn.dbg.Wants(dbg_DETAIL))
            {
                log_FUNC_CLS_m(rm_SysState, GetPartitionNr);
                log_DBG_m(dbg_DETAIL, "Found partition in active partition list");
            }
            return i;
        }
    }
    log_FUNC_CLS_m(rm_SysState, GetPartitionNr);
    const std::string text = "Did not found partition in active partition list" + a_partName;
    log_DBG_m(dbg_NORM, text);
    throw zyn_Error(ie_PARTSTATNF, text);
}

// Libraries are matched by key, not by name. A known one is refreshed in place from a_libState
// instead of being added twice; a new one is appended and then takes over the grants that were
// kept under its name.
void rm_SysState::RegisterLib(const rm_LibraryStatus& a_libState)
{
    log_FUNC_CLS_m(rm_SysState, RegisterLib);
    log_DBG_m(dbg_DETAIL, "SysState: Registering library " << a_libState.GetLibName());
    StatusScope l(*this);
    for (rm_LibraryStatus& lib : m_libraries)
    {
        if (lib.GetLibKey() == a_libState.GetLibKey())
        {
            log_DBG_m(dbg_DETAIL,
                      "SysState: Library " << a_libState.GetLibName() << " already registered.");
            lib.Refresh(a_libState);
            return;
        }
    }
    m_libraries.push_back(a_libState);
    // The entry must already be in the list, because the callback books each kept drive on
    // m_libraries.back().
    CountKept(m_keptLibs, a_libState.GetLibName(),
              [&](tlx::i_JobType_e a_type) { m_libraries.back().Reserve(a_type, 1, true); });
}

// Hands each kept grant with this name to a_count and drops it from the list; the rest stay. With
// grants for A, B and A, a call for A counts twice and leaves B. The caller holds the lock that
// guards a_kept.
template <class F>
void rm_SysState::CountKept(std::vector<Kept>& a_kept, const std::string& a_name, F&& a_count)
{
    log_FUNC_CLS_m(rm_SysState, CountKept);
    for (auto it = a_kept.begin(); it != a_kept.end();)
    {
        if (it->name != a_name)
        {
            ++it;
            continue;
        }
        log_DBG_m(dbg_LOW, "SysState: the kept grant's " << rm_JobTypeName(it->type)
                                                         << " drive counted in " << a_name);
        a_count(it->type);
        // erase returns the following element, so the iterator is not advanced here; doing both
        // would skip a grant.
        it = a_kept.erase(it);
    }
}

// Removes at most one match. Equal entries are separate drives, so two kept recall grants for one
// library need two releases. False means that nothing was kept and the caller has to release from
// the registered entry.
bool rm_SysState::TakeKept(std::vector<Kept>& a_kept, const std::string& a_name,
                           tlx::i_JobType_e a_type)
{
    for (auto it = a_kept.begin(); it != a_kept.end(); ++it)
    {
        if (it->name == a_name && it->type == a_type)
        {
            a_kept.erase(it);
            return true;
        }
    }
    return false;
}

// Books a drive that a job already holds, in the library and, if one is named, in the partition.
// Whichever of them is not registered yet gets an entry in its kept list instead, so the drive is
// counted later by RegisterLib or UpdatePM. The two halves are independent: one may be booked
// while the other waits.
void rm_SysState::KeepCounted(const std::string& a_libName, const std::string& a_partName,
                              tlx::i_JobType_e a_type)
{
    log_FUNC_CLS_m(rm_SysState, KeepCounted);
    {
        StatusScope l(*this);
        try
        {
            m_libraries[GetLibraryIndex(a_libName)].Reserve(a_type, 1, true);
        }
        catch (const zyn_Error&)
        {
            m_keptLibs.push_back(Kept{a_libName, a_type});
        }
    }
    // An empty partition name means that the grant counts against the library alone.
    if (a_partName.empty())
    {
        return;
    }
    cmn_MutexLock l(m_partition_x);
    try
    {
        m_partitions[GetPartitionNr(a_partName)].Reserve(a_type, 1, true);
    }
    catch (const zyn_Error&)
    {
        m_keptParts.push_back(Kept{a_partName, a_type});
    }
}

// An unknown library is only traced, whereas UnRegisterPM throws for an unknown partition.
void rm_SysState::UnRegisterLib(const std::string& a_libName)
{
    log_FUNC_CLS_m(rm_SysState, UnRegisterLib);
    StatusScope l(*this);
    for (auto it = m_libraries.begin(); it != m_libraries.end(); ++it)
    {
        if (it->GetLibName() == a_libName)
        {
            m_libraries.erase(it);
            return;
        }
    }
    log_DBG_m(dbg_NORM,
              "SysState: Did not found library '" << a_libName << "' in active library list.");
}

int32_t rm_SysState::GetLibraryKey(const std::string& a_libName)
{
    log_FUNC_CLS_m(rm_SysState, GetLibraryKey);
    StatusScope l(*this);
    return m_libraries[GetLibraryIndex(a_libName)].GetLibKey();
}

// Returns copies, so the caller can go through the names without the lock, as Refresh does. A
// library may have been unregistered by the time its name is used.
std::vector<std::string> rm_SysState::GetLibraryNames()
{
    log_FUNC_CLS_m(rm_SysState, GetLibraryNames);
    StatusScope l(*this);
    std::vector<std::string> names;
    for (const rm_LibraryStatus& lib : m_libraries)
    {
        names.push_back(lib.GetLibName());
    }
    return names;
}

// An unknown library throws; a known one whose agent fails the validity test yields nil, so
// callers must test for nil.
tlx::i_LibraryAgent_ptr rm_SysState::GetLA(const std::string& a_libName)
{
    log_FUNC_CLS_m(rm_SysState, GetLA);
    tlx::i_LibraryAgent_var la;
    {
        StatusScope l(*this);
        la = m_libraries[GetLibraryIndex(a_libName)].AgentRef();
    }
    // Tested after the scope has ended, for the same reason as in StatusScope: the status lock is
    // not held while an agent is contacted.
    if (!ipc_Corba::IsValidRef(la.in()))
    {
        return tlx::i_LibraryAgent::_nil();
    }
    // Ownership passes to the caller, who has to release the reference or put it into a _var.
    return la._retn();
}

// Failures of any kind end in a trace line, so callers can use this during clean-up without
// handling an unknown library.
void rm_SysState::ReleaseLA(const std::string& a_libName)
{
    log_FUNC_CLS_m(rm_SysState, ReleaseLA);
    try
    {
        StatusScope l(*this);
        m_libraries[GetLibraryIndex(a_libName)].ReleaseLA();
    }
    catch (const zyn_Exception& e)
    {
        log_DBG_m(dbg_LOW,
                  "Failed to release LA of library " << a_libName << ": " << e.GetFriendly());
    }
    catch (...)
    {
        log_DBG_m(dbg_LOW,
                  "Failed to release LA of library " << a_libName << ": Unknown exception.");
    }
}

// An unknown key or a failing update becomes a warning event and does not reach the caller.
// DecDrivesAvailable behaves the same way, while UpdateDrivesAvailable and the getters let the
// exception through.
void rm_SysState::IncDrivesAvailable(int32_t a_libKey)
{
    log_FUNC_CLS_m(rm_SysState, IncDrivesAvailable);
    const std::string head = "Failed to increase number of available drives in library (libkey = " +
                             std::to_string(a_libKey) + "): ";
    try
    {
        StatusScope l(*this);
        m_libraries[GetLibraryIndex(a_libKey)].IncDrivesAvailable();
    }
    catch (const zyn_Exception& e)
    {
        log_WriteEvent(evt_WARNING, head + e.GetFriendly());
    }
    catch (...)
    {
        log_WriteEvent(evt_WARNING, head + "Unknown exception.");
    }
}

void rm_SysState::DecDrivesAvailable(int32_t a_libKey)
{
    log_FUNC_CLS_m(rm_SysState, DecDrivesAvailable);
    const std::string head =
        "Failed to decrease number of available drives in library '(libkey = " +
        std::to_string(a_libKey) + "): ";
    try
    {
        StatusScope l(*this);
        m_libraries[GetLibraryIndex(a_libKey)].DecDrivesAvailable();
    }
    catch (const zyn_Exception& e)
    {
        log_WriteEvent(evt_WARNING, head + e.GetFriendly());
    }
    catch (...)
    {
        log_WriteEvent(evt_WARNING, head + "Unknown exception.");
    }
}

void rm_SysState::UpdateDrivesAvailable(const char* a_libName, int32_t a_number)
{
    log_FUNC_CLS_m(rm_SysState, UpdateDrivesAvailable);
    StatusScope l(*this);
    // A std::string must not be built from a null pointer, so null goes through the ordinary name
    // lookup as an empty name.
    m_libraries[GetLibraryIndex(std::string(a_libName != nullptr ? a_libName : ""))]
        .SetDrivesAvailable(a_number);
}

int32_t rm_SysState::GetDrivesAvailable(int32_t a_libKey)
{
    log_FUNC_CLS_m(rm_SysState, GetDrivesAvailable);
    StatusScope l(*this);
    return m_libraries[GetLibraryIndex(a_libKey)].GetDrivesAvailable();
}

int32_t rm_SysState::GetDrivesAvailable(const std::string& a_libName)
{
    log_FUNC_CLS_m(rm_SysState, GetDrivesAvailable);
    StatusScope l(*this);
    return m_libraries[GetLibraryIndex(a_libName)].GetDrivesAvailable();
}

int64_t rm_SysState::GetDrivesAvailableInAll()
{
    StatusScope l(*this);
    // Summed in 64 bits because the total of several 32-bit counts may not fit in 32: two
    // libraries at 2,000,000,000 give 4,000,000,000.
    int64_t sum = 0;
    for (const rm_LibraryStatus& lib : m_libraries)
    {
        sum += lib.GetDrivesAvailable();
    }
    return sum;
}

bool rm_SysState::IsAnyDriveFree()
{
    log_FUNC_CLS_m(rm_SysState, IsAnyDriveFree);
    StatusScope l(*this);
    for (const rm_LibraryStatus& lib : m_libraries)
    {
        // The comparison is strict and also covers a library whose available count fell below its
        // usage: 3 of 4 in use is free, 4 of 4 is not, and neither is 4 of 3.
        if (lib.GetDrivesInUseAll() < lib.GetDrivesAvailable())
        {
            return true;
        }
    }
    return false;
}

// Returns a copy made under the lock. It does not follow later reservations, so it cannot replace
// the check that Reserve makes.
rm_LibraryStatus rm_SysState::GetLibStatus(const std::string& a_libName)
{
    StatusScope l(*this);
    return m_libraries[GetLibraryIndex(a_libName)];
}

// Both the library and the partition must agree. If the library refuses, the partition is not
// asked; if the partition refuses or throws, the library's drives are given back, so a failed call
// leaves nothing reserved. With 2 drives granted by the library and refused by the partition, the
// library's usage ends where it began.
bool rm_SysState::Reserve(const std::string& a_partName, const std::string& a_libName,
                          tlx::i_JobType_e a_type, int32_t a_number)
{
    log_FUNC_CLS_m(rm_SysState, Reserve);
    if (!ReserveLib(a_libName, a_type, a_number))
    {
        return false;
    }
    bool ok = false;
    try
    {
        ok = ReservePart(a_partName, a_type, static_cast<uint32_t>(a_number));
    }
    catch (...)
    {
        // Undoing a reservation frees nothing that was not free before, so the release count must
        // stay as it is; hence false for a_notifyNewRes, here and below.
        ReleaseLib(a_libName, a_type, a_number, false);
        throw;
    }
    if (!ok)
    {
        ReleaseLib(a_libName, a_type, a_number, false);
    }
    return ok;
}

bool rm_SysState::Reserve(const std::string& a_libName, tlx::i_JobType_e a_type, int32_t a_number)
{
    return ReserveLib(a_libName, a_type, a_number);
}

// The library and the partition are released in separate try blocks, so a library that has gone
// does not keep the partition's drives booked. Failures of the zyn_Exception family are logged and
// not passed on.
void rm_SysState::Release(const std::string& a_partName, const std::string& a_libName,
                          tlx::i_JobType_e a_type, int32_t a_number, bool a_notifyNewRes)
{
    log_FUNC_CLS_m(rm_SysState, Release);
    try
    {
        ReleaseLib(a_libName, a_type, a_number, a_notifyNewRes);
    }
    catch (const zyn_Exception& e)
    {
        log_ERR_m(log_ERROR, e.GetFriendly());
    }
    try
    {
        ReleasePart(a_partName, a_type, a_number);
    }
    catch (const zyn_Exception& e)
    {
        log_ERR_m(log_ERROR, e.GetFriendly());
    }
}

void rm_SysState::Release(const std::string& a_libName, tlx::i_JobType_e a_type, int32_t a_number,
                          bool a_notifyNewRes)
{
    log_FUNC_CLS_m(rm_SysState, Release);
    try
    {
        ReleaseLib(a_libName, a_type, a_number, a_notifyNewRes);
    }
    catch (const zyn_Exception& e)
    {
        log_ERR_m(log_ERROR, e.GetFriendly());
    }
}

bool rm_SysState::ReserveLib(const std::string& a_libName, tlx::i_JobType_e a_type,
                             int32_t a_number)
{
    log_FUNC_CLS_m(rm_SysState, ReserveLib);
    StatusScope l(*this);
    return m_libraries[GetLibraryIndex(a_libName)].Reserve(a_type, a_number);
}

bool rm_SysState::ReservePart(const std::string& a_partName, tlx::i_JobType_e a_type,
                              int32_t a_number)
{
    log_FUNC_CLS_m(rm_SysState, ReservePart);
    cmn_MutexLock l(m_partition_x);
    return m_partitions[GetPartitionNr(a_partName)].Reserve(a_type,
                                                            static_cast<uint32_t>(a_number));
}

void rm_SysState::ReleaseLib(const std::string& a_libName, tlx::i_JobType_e a_type,
                             int32_t a_number, bool a_notifyNewRes)
{
    log_FUNC_CLS_m(rm_SysState, ReleaseLib);
    StatusScope l(*this);
    // A kept entry stands for exactly one drive, so only releases of one drive are matched against
    // the list. Without this step the grant would still be booked when the library registers,
    // though its job is over.
    if (a_number == 1 && TakeKept(m_keptLibs, a_libName, a_type))
    {
        // A kept grant given back before its library registered again.
        return;
    }
    m_libraries[GetLibraryIndex(a_libName)].Release(a_type, a_number);
    if (a_notifyNewRes)
    {
        // Reached only after the drives were given back; a failed lookup throws earlier and leaves
        // the count unchanged.
        ++m_releaseCnt;
    }
}

// Kept grants are filed by name, so this overload by key deals with registered libraries alone.
void rm_SysState::ReleaseLib(int32_t a_libKey, tlx::i_JobType_e a_type, int32_t a_number,
                             bool a_notifyNewRes)
{
    log_FUNC_CLS_m(rm_SysState, ReleaseLib);
    StatusScope l(*this);
    m_libraries[GetLibraryIndex(a_libKey)].Release(a_type, a_number);
    if (a_notifyNewRes)
    {
        ++m_releaseCnt;
    }
}

void rm_SysState::ReleasePart(const std::string& a_partName, tlx::i_JobType_e a_type,
                              int32_t a_number)
{
    log_FUNC_CLS_m(rm_SysState, ReleasePart);
    cmn_MutexLock l(m_partition_x);
    // The same rule as for libraries, on the list guarded by m_partition_x. Partition releases do
    // not touch m_releaseCnt; the library half of a release does that.
    if (a_number == 1 && TakeKept(m_keptParts, a_partName, a_type))
    {
        return;
    }
    m_partitions[GetPartitionNr(a_partName)].Release(a_type, static_cast<uint32_t>(a_number));
}

std::vector<std::string> rm_SysState::ReserveInAllLibs(tlx::i_JobType_e a_type, int32_t a_number,
                                                       std::vector<int32_t>& a_libKeys)
{
    std::vector<std::string> names;
    ReserveInAll(a_type, a_number, a_libKeys, &names);
    return names;
}

void rm_SysState::ReserveKeysInAllLibs(tlx::i_JobType_e a_type, int32_t a_number,
                                       std::vector<int32_t>& a_libKeys)
{
    ReserveInAll(a_type, a_number, a_libKeys, nullptr);
}

// Tries every library under a single lock and skips those that refuse; there is no rollback, and
// no grant at all simply adds nothing. If A refuses while B and C accept, the keys of B and C are
// appended to a_libKeys, whose earlier contents stay. The caller has to release a_number drives in
// each library reported.
void rm_SysState::ReserveInAll(tlx::i_JobType_e a_type, int32_t a_number,
                               std::vector<int32_t>& a_libKeys, std::vector<std::string>* a_names)
{
    log_FUNC_CLS_m(rm_SysState, ReserveInAllLibs);
    StatusScope l(*this);
    for (rm_LibraryStatus& lib : m_libraries)
    {
        if (lib.Reserve(a_type, a_number))
        {
            if (a_names != nullptr)
            {
                a_names->push_back(lib.GetLibName());
            }
            a_libKeys.push_back(lib.GetLibKey());
        }
    }
}

int32_t rm_SysState::GetReleaseCnt()
{
    // Read after every request of a pass: no lock.
    return static_cast<int32_t>(m_releaseCnt.load());
}

void rm_SysState::ResetReleaseCnt()
{
    // ReleaseLib gives drives back and raises the count within one scope. Taking the lock here
    // keeps the reset from falling between those two steps.
    StatusScope l(*this);
    m_releaseCnt = 0;
}

// Updates a known partition in place and adds an unknown one, using the exception from
// GetPartitionNr to tell them apart.
void rm_SysState::UpdatePM(const rm_PartitionStatus& a_pmStat)
{
    log_FUNC_CLS_m(rm_SysState, UpdatePM);
    const bool detail = g_cmn.dbg.IsActive() && g_cmn.dbg.GetLevel() == dbg_DETAIL;
    cmn_MutexLock l(m_partition_x);
    try
    {
        rm_PartitionStatus& ps = m_partitions[GetPartitionNr(a_pmStat.GetPartName())];
        if (detail)
        {
            ps.LogCurrentState();
        }
        ps.Update(a_pmStat);
        if (detail)
        {
            ps.LogCurrentState();
        }
    }
    catch (const zyn_Error& e)
    {
        log_DBG_m(dbg_NORM, "partition not found:" << e);
        if (detail)
        {
            a_pmStat.LogCurrentState();
        }
        m_partitions.push_back(a_pmStat);
        // Comes after push_back, since the callback books on m_partitions.back(). Drives granted
        // before the partition was known count against it from here on.
        CountKept(m_keptParts, a_pmStat.GetPartName(),
                  [&](tlx::i_JobType_e a_type) { m_partitions.back().Reserve(a_type, 1, true); });
    }
}

void rm_SysState::UnRegisterPM(const std::string& a_partName)
{
    log_FUNC_CLS_m(rm_SysState, UnRegisterPM);
    const bool detail = g_cmn.dbg.IsActive() && g_cmn.dbg.GetLevel() == dbg_DETAIL;
    cmn_MutexLock l(m_partition_x);
    log_DBG_m(dbg_DETAIL, "Printing all partitions");
    for (const rm_PartitionStatus& ps : m_partitions)
    {
        ps.LogCurrentState();
    }
    log_DBG_m(dbg_DETAIL, "Will erase now");
    bool found = false;
    for (auto it = m_partitions.begin(); it != m_partitions.end(); ++it)
    {
        if (it->GetPartName() == a_partName)
        {
            if (detail)
            {
                it->LogCurrentState();
            }
            m_partitions.erase(it);
            log_DBG_m(dbg_NORM, "Deleting partition from list of active");
            found = true;
            // erase has invalidated the iterator, so the loop must end here. The missing case is
            // reported only after the second listing has been traced.
            break;
        }
    }
    log_DBG_m(dbg_DETAIL, "Printing all partitions after delete");
    for (const rm_PartitionStatus& ps : m_partitions)
    {
        ps.LogCurrentState();
    }
    if (!found)
    {
        throw zyn_Error(ie_PARTSTATNF, "Can not Un-Register non-existing partition");
    }
}

// The partition lock stays held during the database call, because ps refers into m_partitions and
// a concurrent change of the list could move it. Other partition methods wait that long.
tlx::i_MigID_t rm_SysState::GetNewMigID(const std::string& a_partName)
{
    cmn_MutexLock l(m_partition_x);
    rm_PartitionStatus& ps = m_partitions[GetPartitionNr(a_partName)];
    // The partition's own host takes precedence over the common one. If neither exists, or the
    // chosen one has no database worker, an exception is raised and no id is made up.
    rm_SchedHost* host = (ps.GetHost() != nullptr) ? ps.GetHost() : m_iRM;
    rm_DBThread* db = (host != nullptr) ? host->GetDBThread() : nullptr;
    if (db == nullptr)
    {
        throw zyn_InternalError(ie_NYI, "No database thread for a migration id");
    }
    int64_t id = 0;
    dbo_GetNewMigId(ps.GetPartitionRecord(), id, *db).Execute();
    return static_cast<tlx::i_MigID_t>(id);
}

rm_PartitionStatus rm_SysState::GetPartStatus(const std::string& a_partName)
{
    log_FUNC_CLS_m(rm_SysState, GetPartStatus);
    cmn_MutexLock l(m_partition_x);
    return m_partitions[GetPartitionNr(a_partName)];
}

void rm_SysState::CheckPartRegistered(const std::string& a_partName)
{
    cmn_MutexLock l(m_partition_x);
    // The index is not needed: an unknown partition makes the lookup throw, and a plain return
    // means that it is registered.
    GetPartitionNr(a_partName);
}

std::vector<rm_PartitionStatus> rm_SysState::GetAllPartStatus()
{
    cmn_MutexLock l(m_partition_x);
    return m_partitions;
}

// Ties a drive class to its usage counter, its limit and its messages, so that reserving and
// releasing share one piece of code. The members are pointers to members, not addresses, which
// lets one static table serve every rm_SysState object.
struct rm_SysState::CloudSlot
{
    rm_DriveClass_e cls;
    uint32_t rm_SysState::*current;
    uint32_t rm_SysState::*limit;
    const char* refusal;
    const char* belowZero;
};

// Callers must be ready for nullptr, meaning a class without cloud accounting: ReserveCloud raises
// an error for it, ReleaseCloud ignores it.
const rm_SysState::CloudSlot* rm_SysState::CloudSlotOf(rm_DriveClass_e a_class)
{
    using S = rm_SysState;
    using C = rm_DriveClass_e;
    static const CloudSlot s_slots[] = {
        {C::RECALL, &S::m_currentCloudRecalls, &S::m_maxCloudRecalls,
         "Not enough cloud recall connections: current ",
         "Trying to release cloud recall connections below zero"},
        {C::MIGRATION, &S::m_currentCloudMigrations, &S::m_maxCloudMigrations,
         "Not enough cloud migration connections: current ",
         "Trying to release cloud migration connections below zero"},
        {C::ADMIN, &S::m_currentCloudAdmin, &S::m_maxCloudAdmin,
         "Not enough cloud admin connections: current ",
         "Trying to release cloud admin connections below zero"},
    };
    return rm_ClassRow(s_slots, a_class);
}

// Generates a getter that forwards to the method of the same name on the partition, under
// m_partition_x. An unknown partition throws ie_PARTSTATNF.
#define rm_PART_GETTER_m(a_name)                                                                   \
    int32_t rm_SysState::a_name(const std::string& a_partName)                                     \
    {                                                                                              \
        log_FUNC_CLS_m(rm_SysState, a_name);                                                       \
        cmn_MutexLock l(m_partition_x);                                                            \
        return static_cast<int32_t>(m_partitions[GetPartitionNr(a_partName)].a_name());            \
    }
rm_PART_GETTER_m(GetRecallPriority) rm_PART_GETTER_m(GetMigrationPriority)
    rm_PART_GETTER_m(GetMigCopyPriority) rm_PART_GETTER_m(GetReorgPriority)
        rm_PART_GETTER_m(GetRecoveryPriority) rm_PART_GETTER_m(GetMaintPriority)
            rm_PART_GETTER_m(GetPartitionPriority)
#undef rm_PART_GETTER_m

                bool rm_SysState::ReserveCloud(tlx::i_JobType_e a_type, uint32_t a_number,
                                               bool a_overLimit)
{
    log_FUNC_CLS_m(rm_SysState, ReserveCloud);
    StatusScope l(*this);
    const rm_DriveClass_e cls = rm_DriveClassOf(a_type, rm_Counter_e::CLOUD);
    // The queue reserves the administration group's connection under job_ADMIN alone.
    const CloudSlot* slot =
        (cls == rm_DriveClass_e::ADMIN && a_type != tlx::job_ADMIN) ? nullptr : CloudSlotOf(cls);
    if (slot == nullptr)
    {
        throw zyn_InternalError(ie_NOJOBTYPE,
                                "CloudState: Trying to reserve connection for unexpected job type",
                                "", true);
    }
    uint32_t& current = this->*slot->current;
    const uint32_t limit = this->*slot->limit;
    // Widened to 64 bits so that the sum cannot wrap: 5 in use plus 4294967295 would become 4 in
    // 32 bits and pass a limit of 10. Reaching the limit exactly is allowed, so with 8 in use 2
    // more fit and 3 do not. a_overLimit books regardless, after which ordinary requests are
    // refused until usage has dropped far enough.
    if (a_overLimit || static_cast<uint64_t>(current) + a_number <= limit)
    {
        current += a_number;
        return true;
    }
    log_DBG_m(dbg_NORM, slot->refusal << current << " max: " << limit);
    return false;
}

void rm_SysState::ReleaseCloud(tlx::i_JobType_e a_type, uint32_t a_number)
{
    log_FUNC_CLS_m(rm_SysState, ReleaseCloud);
    StatusScope l(*this);
    // The queue reserves an administrative connection for every job of the administration
    // group; each of them gives it back here.
    const CloudSlot* slot = CloudSlotOf(rm_DriveClassOf(a_type, rm_Counter_e::CLOUD));
    if (slot == nullptr)
    {
        return;
    }
    uint32_t& current = this->*slot->current;
    // The counter is unsigned: releasing 3 of 2 would wrap to 4294967295 and block later
    // reservations of that class. It stops at 0 with a warning instead.
    if (current < a_number)
    {
        log_WriteEvent(evt_WARNING, (a_type == tlx::job_RESYNC)
                                        ? "Trying to release cloud resync connections below zero"
                                        : slot->belowZero);
        current = 0;
    }
    else
    {
        current -= a_number;
    }
}

// This and the two getters below return the value of the moment; it may change as soon as the lock
// is released, so ReserveCloud does its own check.
uint32_t rm_SysState::GetCurrentCloudMigrations()
{
    StatusScope l(*this);
    return m_currentCloudMigrations;
}
uint32_t rm_SysState::GetCurrentCloudRecalls()
{
    StatusScope l(*this);
    return m_currentCloudRecalls;
}
uint32_t rm_SysState::GetCurrentCloudAdmin()
{
    StatusScope l(*this);
    return m_currentCloudAdmin;
}
