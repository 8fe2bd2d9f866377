// One allocation attempt per request (by job type), the type allocations over the system
// state's counters and the database, and the release of a finished job's counters.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <sstream>
#include <tuple>
#include <type_traits>

#include "ipc.h"
#include "rm_driveclass.h"
#include "rm_queue.h"
#include "rm_schedhost.h"

namespace
{

bool rm_IsCloud(const rm_Resource_t& a_r)
{
    return a_r.cloudVolKey > 0;
}

// The class a job's record is counted in: the read side (number 0) of a replace and of a
// migration copy was allocated as a recall, its write side as a migration.
tlx::i_JobType_e CountedAs(tlx::i_JobType_e a_type, uint32_t a_resNum)
{
    if (a_type == tlx::job_REPLACE || a_type == tlx::job_MIGCOPY)
    {
        return a_resNum == 0 ? tlx::job_RECALL : tlx::job_MIGRATION;
    }
    return a_type;
}

// Job types that get a single record handed over even when the allocation granted several.
// AllocateJobResources gives them the first granted record and returns the others as surplus;
// other types get their whole table.
bool IsOneResourceJob(tlx::i_JobType_e a_t)
{
    return a_t == tlx::job_RECALL || a_t == tlx::job_REPLACE || a_t == tlx::job_MIGCOPY ||
           a_t == tlx::job_INVENTORY || a_t == tlx::job_BCKGRND_RECALL;
}

// Guards the allocations that work on a_table[0] without looking further. An empty table throws
// here instead of being indexed, and a table of two or more throws instead of having its later
// records ignored. The error is not one of the two that AllocateJobResources reports to the job,
// so it only reaches the caller.
void CheckOne(const rm_ResourceTable_t& a_t)
{
    if (a_t.size() != 1)
    {
        throw zyn_Error(ie_DATA_CORRUPTION, "Expected one resource in allocation table, but got " +
                                                std::to_string(a_t.size()) + ".");
    }
}

bool HasCloud(const rm_ResourceTable_t& a_t)
{
    for (const rm_Resource_t& r : a_t)
    {
        if (rm_IsCloud(r))
        {
            return true;
        }
    }
    return false;
}

// An empty table is not all cloud, hence the check at the end: a loop over nothing would otherwise
// answer true and send a request without records down the cloud path.
bool AllCloud(const rm_ResourceTable_t& a_t)
{
    for (const rm_Resource_t& r : a_t)
    {
        if (!rm_IsCloud(r))
        {
            return false;
        }
    }
    return !a_t.empty();
}

bool AnyGranted(const rm_ResourceTable_t& a_t)
{
    for (const rm_Resource_t& r : a_t)
    {
        if (r.resAllocated)
        {
            return true;
        }
    }
    return false;
}

// Converts to the type of any field: one initializer of an aggregate, whatever the field.
struct AnyField
{
    template <class T> operator T() const;
};

// Takes part in overload resolution only if T can be brace-initialized from the given number of
// values. The argument 0 matches int better than the ellipsis, so this overload wins whenever it
// is viable and the one below answers false otherwise.
template <class T, class... A> constexpr auto TakesInitializers(int) -> decltype(T{A{}...}, true)
{
    return true;
}

template <class T, class... A> constexpr bool TakesInitializers(...)
{
    return false;
}

// The number of fields of an aggregate: the most initializers it takes.
template <class T, class... A> constexpr std::size_t FieldCount()
{
    if constexpr (TakesInitializers<T, A..., AnyField>(0))
    {
        return FieldCount<T, A..., AnyField>();
    }
    else
    {
        return sizeof...(A);
    }
}

// Pointers to members of different types can't be compared with ==, so the type test has to be an
// if constexpr that discards the comparison. Different types already mean different fields.
template <class M, class N> constexpr bool SameField(M a_m, N a_n)
{
    if constexpr (std::is_same_v<M, N>)
    {
        return a_m == a_n;
    }
    else
    {
        return false;
    }
}

// Whether each field is named once.
template <class... M> constexpr bool EachOnce(const std::tuple<M...>& a_fields)
{
    return std::apply(
        [](auto... a_m)
        {
            // Each member is compared with the whole list, itself included, so a count of 1 means
            // it appears nowhere else. In a list (a, b, a) the count for a is 2 and the result is
            // false. The trailing 0 and true give the folds a value for an empty list.
            auto once = [&](auto a_one) { return (int(SameField(a_one, a_m)) + ... + 0) == 1; };
            return (once(a_m) && ... && true);
        },
        a_fields);
}

// Every field of a resource record, which a memo key must hold: a field left out would let a
// request whose tables differ in it only get another request's answer.
constexpr auto s_resourceFields = std::make_tuple(
    &rm_Resource_t::resNum, &rm_Resource_t::poolKey, &rm_Resource_t::poolUUID,
    &rm_Resource_t::poolType, &rm_Resource_t::libraryName, &rm_Resource_t::libraryHost,
    &rm_Resource_t::driveKey, &rm_Resource_t::driveCtrlDevice, &rm_Resource_t::driveIndex,
    &rm_Resource_t::driveHost, &rm_Resource_t::mediumKey, &rm_Resource_t::barcode,
    &rm_Resource_t::barcode2, &rm_Resource_t::cloudVolKey, &rm_Resource_t::blockSize,
    &rm_Resource_t::mediumFamily, &rm_Resource_t::load, &rm_Resource_t::loadSlotAddr,
    &rm_Resource_t::loadSlotType, &rm_Resource_t::unloadSlotAddr, &rm_Resource_t::unloadSlotType,
    &rm_Resource_t::unloadBarcode, &rm_Resource_t::unloadBarcode2, &rm_Resource_t::unloadMedVolNr,
    &rm_Resource_t::medVolNr, &rm_Resource_t::medVolId, &rm_Resource_t::medVolType,
    &rm_Resource_t::medEODPos, &rm_Resource_t::dssKey, &rm_Resource_t::fileId,
    &rm_Resource_t::blockOffset, &rm_Resource_t::splitOffset, &rm_Resource_t::mediaSetKey,
    &rm_Resource_t::resRequested, &rm_Resource_t::resAllocated, &rm_Resource_t::resAssigned,
    &rm_Resource_t::resReleased, &rm_Resource_t::resProcessed, &rm_Resource_t::resMedOpComplete,
    &rm_Resource_t::resBeaStarted);

static_assert(std::is_aggregate_v<rm_Resource_t> &&
                  std::tuple_size_v<decltype(s_resourceFields)> == FieldCount<rm_Resource_t>(),
              "rm_Resource_t has a field s_resourceFields does not list: add it there, or the "
              "queue's memo answers a request whose table differs in that field only with "
              "another's refusal");
// The count check alone would accept a list that names one field twice and leaves another out.
// Equal count and no repetition together prove that the list is complete.
static_assert(EachOnce(s_resourceFields), "s_resourceFields names a field twice");

// The inputs of a database call as one key: every field of every record, and the call's own.
class MemoKey
{
public:
    explicit MemoKey(const char* a_call) { m_s << a_call; }
    template <class T> MemoKey& operator<<(const T& a_v)
    {
        m_s << '|' << a_v;
        return *this;
    }
    // The length in front keeps a separator inside a string from blurring two keys. The pairs
    // "a|b", "c" and "a", "b|c" would both read |a|b|c without it; with it they read |3:a|b|1:c
    // and |1:a|3:b|c.
    MemoKey& operator<<(const std::string& a_v)
    {
        m_s << '|' << a_v.size() << ':' << a_v;
        return *this;
    }
    MemoKey& Keys(const rm_LibKeys_t& a_keys)
    {
        // The number of keys is written before the keys, so libraries 3 and 5 give |k2,3,5. The
        // order counts as well: 5 and 3 make another key, which costs a repeated call but never a
        // wrong answer.
        m_s << "|k" << a_keys.size();
        for (int32_t k : a_keys)
        {
            m_s << ',' << k;
        }
        return *this;
    }
    MemoKey& Table(const rm_ResourceTable_t& a_t)
    {
        m_s << "|t" << a_t.size();
        for (const rm_Resource_t& r : a_t)
        {
            // Appends the fields in the order of s_resourceFields, one operator<< for each, so
            // string fields get their length prefix. The comma fold guarantees left to right
            // order.
            std::apply([&](auto... a_field) { ((*this << r.*a_field), ...); }, s_resourceFields);
        }
        return *this;
    }
    std::string Str() const { return m_s.str(); }

private:
    std::ostringstream m_s;
};

// A job class as the operator's lines name it ("migration").
std::string ClassName(tlx::i_JobType_e a_type)
{
    std::string s = rm_JobTypeName(a_type);
    for (char& c : s)
    {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

} // namespace

// Runs a_call, or answers from memory if the same inputs were refused before and nothing has been
// granted since. A hit restores the whole outcome: the table as the call left it, the loaded count
// and the error thrown. a_key must therefore hold every input that can change the answer, and it
// must be built before a_call alters the table. a_call returns false when it changed something
// that makes its result unfit for repeating.
void rm_Queue::Refusable(const std::string& a_key, rm_ResourceTable_t& a_table,
                         uint32_t* a_countLoadedOK, const std::function<bool()>& a_call)
{
    if (m_memoOn)
    {
        auto it = m_refusals.find(a_key);
        if (it != m_refusals.end())
        {
            ++m_memoHits;
            a_table = it->second.table;
            if (a_countLoadedOK != nullptr)
            {
                *a_countLoadedOK = it->second.countLoadedOK;
            }
            if (it->second.error)
            {
                // Throws a copy, so the remembered error stays intact for the next hit and the
                // caller's handlers run as they would after the real call.
                throw zyn_Error(*it->second.error);
            }
            return;
        }
    }
    auto remember = [&](bool a_plain, std::shared_ptr<zyn_Error> a_error)
    {
        // A grant, or a result that is not plain, changes what other requests would get, so the
        // whole memo is dropped and not just this key. Without that, a request could go on being
        // refused on the ground of a state that no longer exists.
        if (!a_plain || AnyGranted(a_table))
        {
            m_refusals.clear();
            return;
        }
        if (m_memoOn)
        {
            rm_Refusal r;
            r.table = a_table;
            // The 1 is only a filler for calls without a count; on a hit the count is written back
            // only if the caller passes a pointer.
            r.countLoadedOK = (a_countLoadedOK != nullptr) ? *a_countLoadedOK : 1;
            r.error = std::move(a_error);
            m_refusals[a_key] = std::move(r);
        }
    };
    bool plain = true;
    try
    {
        plain = a_call();
    }
    catch (const zyn_Error& e)
    {
        // Only the refusals the allocations act on are remembered; anything else is not.
        if (e.GetError() == ie_NO_RESOURCE_FOUND || e.GetError() == ie_RESOURCE_OFFLINE)
        {
            // Goes through the same test as a normal return: if the table holds a grant in spite
            // of the error, the memo is cleared and the error is not stored.
            remember(true, std::make_shared<zyn_Error>(e));
        }
        throw;
    }
    remember(plain, nullptr);
}

// Gives back the one drive reserved in each listed library, except in a_keep. Library key 0 stands
// for no library here, so passing 0 releases the whole list.
void rm_Queue::ReleaseLibsExcept(const rm_LibKeys_t& a_keys, int32_t a_keep,
                                 tlx::i_JobType_e a_type)
{
    for (int32_t key : a_keys)
    {
        if (key != a_keep)
        {
            m_SysState.ReleaseLib(key, a_type, 1, false);
        }
    }
}

// Reserves one drive of the class in the partition and then one in each library that has room,
// since the library that will serve the request is not known yet. On return a_keys tells the
// outcome: empty means nothing is held, not even the partition, and m_refusal says why. a_keys
// must come in empty, because it is left as it is when the partition refuses. After success the
// caller owes a release of what isn't granted.
void rm_Queue::ReservePartAndLibs(const std::string& a_partName, tlx::i_JobType_e a_type,
                                  rm_LibKeys_t& a_keys)
{
    if (m_SysState.ReservePart(a_partName, a_type, 1))
    {
        m_SysState.ReserveKeysInAllLibs(a_type, 1, a_keys);
        if (a_keys.empty())
        {
            // A partition reservation without a library could serve no drive and would use up the
            // partition's limit until someone released it.
            m_SysState.ReleasePart(a_partName, a_type, 1);
            m_refusal =
                "no library has a " + ClassName(a_type) + " drive free within its drive limits";
        }
    }
    else
    {
        m_refusal = "partition " + a_partName + " has no " + ClassName(a_type) +
                    " drive left within its drive limits";
    }
}

// Settles the reservations of ReservePartAndLibs once the allocation has run. With libraries 3, 5
// and 7 reserved and a drive granted in 5, the counts of 3 and 7 go back while 5 and the partition
// stay for the job. Without a drive grant all three and the partition go back. It must run once on
// each path that reserved and did not release by other means.
void rm_Queue::ReleaseUngranted(const rm_LibKeys_t& a_keys, const rm_ResourceTable_t& a_table,
                                tlx::i_JobType_e a_type, const std::string& a_partName)
{
    const int32_t driveLib = GrantedDriveLib(a_table);
    ReleaseLibsExcept(a_keys, driveLib, a_type);
    if (driveLib == 0)
    {
        m_SysState.ReleasePart(a_partName, a_type, 1);
    }
}

int32_t rm_Queue::GrantedDriveLib(const rm_ResourceTable_t& a_table)
{
    for (const rm_Resource_t& r : a_table)
    {
        // Cloud grants are skipped because they are counted through ReserveCloud and not in a
        // library. A recall that fell back to cloud therefore yields 0, and its drive reservations
        // are all given back.
        if (r.resAllocated && r.cloudVolKey == 0)
        {
            return m_SysState.GetLibraryKey(r.libraryName);
        }
    }
    return 0;
}

// Makes one attempt for one request. True means that the request is finished with, either because
// a hand-over was queued or because its pool aborted it and the job was told; false means that
// nothing was granted and it can be tried again. Errors leave as exceptions, and of those raised
// by the type allocations only RESOURCE_OFFLINE and NO_RESOURCE_FOUND are reported to the job
// first.
bool rm_Queue::AllocateJobResources(rm_JobParams& a_job, uint32_t a_passCount,
                                    uint32_t& a_countLoadedOK)
{
    log_FUNC_CLS_m(rm_Queue, AllocateJobResources);
    const time_t now = m_clock();
    // Two limits in seconds: at most one report an hour for the whole queue, and only for a job
    // older than six hours. At now = 100000 a job started at 78000 qualifies, as 78000 + 21600 =
    // 99600 lies before now; one started at 79000 does not.
    if (now - m_lastReported > 3600 && a_job.startTime + 21600 < now)
    {
        std::string text =
            "Job:" + std::to_string(a_job.jobID) + " waiting for resources longer than 6h";
        log_ERR_m(log_ERROR, text);
        log_WriteEvent(text, "", 0, "");
        m_lastReported = now;
    }
    const tlx::i_JobType_e type = a_job.jobType;
    const bool systemType =
        rm_IsSystemJob(type) || type == tlx::job_INVENTORY || type == tlx::job_MAG_FILL;
    // The excluded types reserve no partition, so they have no registration to check. The check
    // stands before the reservations, so its exception leaves no counter to give back.
    if (!systemType)
    {
        try
        {
            m_SysState.CheckPartRegistered(a_job.partName);
        }
        catch (const zyn_Error&)
        {
            log_DBG_m(dbg_LOW, "Will delete Resource Request. Partition Unregistered meanwhile");
            throw;
        }
    }
    // The first pass is limited to media already loaded; later passes may load. Only the recall
    // and migration allocations take this flag.
    const bool L = (a_passCount == 1);
    if (a_job.jobIOR.empty() && !CORBA::is_nil(a_job.iJob))
    {
        // The process's broker, however it was started (ORB_init hands back the running one).
        int argc = 0;
        CORBA::ORB_var orb = CORBA::ORB_init(argc, nullptr);
        CORBA::String_var ior = orb->object_to_string(a_job.iJob.in());
        a_job.jobIOR = ior.in();
    }
    // Must precede the type allocations, so that the allocator knows which job the grants it makes
    // belong to.
    Alloc().SetHolder(rm_GrantHolder_t{a_job.jobID, a_job.jobIOR, type, a_job.partName});
    try
    {
        bool aborted = false;
        switch (type)
        {
        case tlx::job_RECALL:
            AllocateRecall(a_job.partName, L, false, a_job.m_resources, a_countLoadedOK, false);
            break;
        case tlx::job_MIGRATION:
            AllocateMigration(a_job.partName, L, a_job.m_resources, aborted);
            log_DBG_m(dbg_LOW, "a_reqAborted status: " << aborted);
            // An abort ends the request without a grant. The job is told here because no exception
            // is raised that the handler below could report.
            if (aborted)
            {
                TellJobFailed(a_job, ie_RESOURCE_OFFLINE, rm_FailedAt_e::REQUEST);
                return true;
            }
            break;
        case tlx::job_REORG:
            throw zyn_Error(ie_NYI, "Can not handle reorg jobs");
        case tlx::job_ADMIN:
        case tlx::job_BACKUP:
        case tlx::job_INIT:
        case tlx::job_RESYNC:
        case tlx::job_SCAN:
        case tlx::job_READSECTOR:
            // In this operation mode the administration jobs are restricted to loaded media,
            // whatever the pass.
            AllocateAdmin(a_job, g_cmn.envVar.GetOperationMode() == TLX_NO_LA_MODE);
            break;
        case tlx::job_RECOVERY:
        case tlx::job_MAINT:
            AllocateMaint(type, a_job.partName, a_job.m_resources);
            break;
        case tlx::job_REPLACE:
        case tlx::job_MIGCOPY:
            // Record number 0 is the read side and takes the recall path, with unusable media
            // included. An empty table falls to the migration branch, where CheckOne rejects it.
            if (!a_job.m_resources.empty() && a_job.m_resources[0].resNum == 0)
            {
                AllocateRecall(a_job.partName, L, true, a_job.m_resources, a_countLoadedOK, false);
            }
            else
            {
                AllocateMigration(a_job.partName, L, a_job.m_resources, aborted);
                if (aborted)
                {
                    TellJobFailed(a_job, ie_RESOURCE_OFFLINE, rm_FailedAt_e::REQUEST);
                    return true;
                }
            }
            break;
        case tlx::job_INVENTORY:
            // Inventory holds back until more than 4 seconds have passed since the last granted
            // recall. Skipping it leaves the table without a grant, so the request returns false
            // and waits.
            if (now - m_lastRecallTime > 4)
            {
                AllocateInventory(a_job.m_resources);
            }
            break;
        case tlx::job_BCKGRND_RECALL:
            AllocateRecall(a_job.partName, L, false, a_job.m_resources, a_countLoadedOK, true);
            break;
        case tlx::job_MAG_FILL:
            AllocateMagFill(a_job.m_resources);
            break;
        default:
            throw zyn_Error(ie_NOJOBTYPE, "Unknown Job Type");
        }
    }
    catch (const zyn_Error& e)
    {
        if (e.GetError() == ie_RESOURCE_OFFLINE || e.GetError() == ie_NO_RESOURCE_FOUND)
        {
            log_WriteEvent(evt_ERROR, e.GetFriendly(), rm_JobTypeName(type), a_job.jobID, "");
            TellJobFailed(a_job, e.GetError(), rm_FailedAt_e::REQUEST);
        }
        throw;
    }

    size_t allocated = 0;
    for (const rm_Resource_t& r : a_job.m_resources)
    {
        if (r.resAllocated)
        {
            ++allocated;
        }
    }
    log_DBG_m(dbg_LOW, "Resources allocated (" << allocated << ")");
    if (allocated == 0)
    {
        return false;
    }
    tlx::i_ResourceList_t assign;
    tlx::i_ResourceList_t surplus;
    // With records X not granted, Y granted and Z granted, the job gets Y alone and Z becomes
    // surplus. CountsOf relies on the same rule when it counts only the first held record of a
    // recall.
    if (IsOneResourceJob(type))
    {
        for (const rm_Resource_t& r : a_job.m_resources)
        {
            if (!r.resAllocated)
            {
                continue;
            }
            tlx::i_Resource_t c = r.Convert2Corba();
            c.fileId = static_cast<CORBA::ULong>(r.fileId);
            if (assign.length() == 0)
            {
                assign.length(1);
                assign[0] = c;
            }
            else
            {
                // The drive belongs to the record that is handed over. The surplus record must not
                // name it, or giving the surplus back would refer to a drive the job is about to
                // use.
                c.driveKey = 0;
                const CORBA::ULong n = surplus.length();
                surplus.length(n + 1);
                surplus[n] = c;
            }
        }
    }
    else
    {
        // The whole table goes over, ungranted records included, so positions match the request.
        // Each record carries the file ID of the first one.
        assign.length(static_cast<CORBA::ULong>(a_job.m_resources.size()));
        for (size_t i = 0; i < a_job.m_resources.size(); ++i)
        {
            assign[static_cast<CORBA::ULong>(i)] = a_job.m_resources[i].Convert2Corba();
            assign[static_cast<CORBA::ULong>(i)].fileId =
                static_cast<CORBA::ULong>(a_job.m_resources[0].fileId);
        }
    }
    if (surplus.length() != 0)
    {
        log_ERR_m(log_ERROR, "Got allocated more resources than expected..."
                                 << " Releasing redundant resources.");
        m_host->ReleaseRedundantResources(surplus);
    }
    if (assign.length() == 0)
    {
        return false;
    }
    // The job hears of it once the queue lock is released (FlushAssigns); a failed hand-over
    // releases what it was given, which also ends its holder entry.
    m_assigns.push_back(rm_PendingAssign{a_job.jobID, a_job.iJob, a_job.ToCorba(), assign});
    m_assigning.insert(a_job.jobID);
    {
        // The holder map has its own mutex, which GetDriveHolders takes as well to copy the map.
        // Records with drive key 0, such as cloud grants without a drive, make no entry.
        cmn_MutexLock l(m_holders_x);
        for (CORBA::ULong i = 0; i < assign.length(); ++i)
        {
            if (assign[i].driveKey > 0)
            {
                Holder& h = m_holders[assign[i].driveKey];
                h.jobID = a_job.jobID;
                h.jobType = type;
                h.resNum = static_cast<uint32_t>(assign[i].resNum);
                h.barcode = assign[i].barcode.in();
            }
        }
    }
    // Read by the inventory case above. Background recalls don't set it and so don't delay an
    // inventory.
    if (type == tlx::job_RECALL)
    {
        m_lastRecallTime = now;
    }
    return true;
}

std::map<int64_t, rm_Queue::Holder> rm_Queue::GetDriveHolders() const
{
    cmn_MutexLock l(m_holders_x);
    return m_holders;
}

// Reserves counters first, then asks the memory or the catalogue for a medium, and finally gives
// back what was not used. Tables of cloud records only skip the drives altogether; in mixed tables
// cloud is the fallback once the media are refused. Returning without a grant means wait, while an
// exception with one of the two refusal codes ends the attempt as failed.
void rm_Queue::AllocateRecall(const std::string& a_partName, bool a_loadedOnly,
                              bool a_includeUnusable, rm_ResourceTable_t& a_table,
                              uint32_t& a_countLoadedOK, bool a_background)
{
    log_FUNC_CLS_m(rm_Queue, AllocateRecall);
    if (a_table.empty())
    {
        throw zyn_Error(ie_DATA_CORRUPTION, "At least one resource expected in allocation table.");
    }
    if (AllCloud(a_table))
    {
        AllocateCloudRecall(a_table);
        return;
    }
    const bool noLA = g_cmn.envVar.GetOperationMode() == TLX_NO_LA_MODE;
    const bool cloud = HasCloud(a_table);
    const tlx::i_JobType_e cls = a_background ? tlx::job_BCKGRND_RECALL : tlx::job_RECALL;
    rm_LibKeys_t keys;
    ReservePartAndLibs(a_partName, cls, keys);
    if (keys.empty())
    {
        log_DBG_m(dbg_LOW, "Failed to reserve drive for recall job.");
        // No drive could be reserved. If drives exist somewhere they are merely busy or at their
        // limits, so the request waits unless its media are offline. If there are none at all,
        // waiting for one is pointless and only cloud can help.
        if (m_SysState.GetDrivesAvailableInAll() > 0)
        {
            // A request whose media are not all offline waits: memory answers that without the
            // catalogue; the catalogue decides a request that is to be dropped or sent to cloud.
            bool allOffline = true;
            if ((!a_loadedOnly || noLA) && m_memoOn &&
                Alloc().OfflineFromMemory(a_table, allOffline) && !allOffline)
            {
                return;
            }
            if (!a_loadedOnly || noLA)
            {
                try
                {
                    Refusable(MemoKey("offline").Table(a_table).Str(), a_table, nullptr,
                              [&]
                              {
                                  Alloc().OfflineResCheck(a_table);
                                  return true;
                              });
                }
                catch (const zyn_Exception& e)
                {
                    // Offline media with a cloud copy are served from cloud. Without such a copy
                    // the error goes up and ends the request, except in the mode without a library
                    // agent, where it is swallowed and the request waits.
                    if (cloud && e.GetError() == ie_RESOURCE_OFFLINE)
                    {
                        AllocateCloudRecall(a_table);
                    }
                    else if (!noLA)
                    {
                        throw;
                    }
                }
            }
            return;
        }
        if (!cloud)
        {
            throw zyn_Error(ie_NO_RESOURCE_FOUND, "No online drives found.");
        }
        AllocateCloudRecall(a_table);
        return;
    }
    // For the exits that don't reach ReleaseUngranted. Each path must use one of the two, never
    // both, or the counters would be given back twice.
    auto releaseAll = [&]
    {
        ReleaseLibsExcept(keys, 0, cls);
        m_SysState.ReleasePart(a_partName, cls, 1);
    };
    // A pass that may load gives way here: it returns its reservation and leaves the table
    // ungranted, so the request waits for another attempt. A pass for loaded media is not held up
    // by this.
    if (!a_loadedOnly && (m_actQueueCnt.Count() != 0 || m_SysState.GetReleaseCnt() > 0))
    {
        log_DBG_m(dbg_LOW, "Freshly released resource allocated for recall "
                               << "& load allowed => reset allocation.");
        releaseAll();
        return;
    }
    try
    {
        // Loaded media only, and memory shows none of them in a drive: the catalogue would refuse.
        if (a_loadedOnly && m_memoOn && Alloc().NoneLoadedFromMemory(a_table))
        {
            a_countLoadedOK = 0;
        }
        else
        {
            // The loaded count is part of the key because the call reads and changes it: the same
            // table with another incoming count may be answered differently. Both the key and the
            // restored outcome have to include it.
            Refusable((MemoKey("recall").Keys(keys).Table(a_table)
                       << a_loadedOnly << a_includeUnusable << a_background << a_countLoadedOK)
                          .Str(),
                      a_table, &a_countLoadedOK,
                      [&]
                      {
                          Alloc().AllocateRecall(keys, a_loadedOnly, a_includeUnusable, a_table,
                                                 a_countLoadedOK, a_background);
                          return true;
                      });
        }
    }
    catch (const zyn_Exception& e)
    {
        if (e.GetError() == ie_NO_RESOURCE_FOUND || e.GetError() == ie_RESOURCE_OFFLINE)
        {
            if (!cloud)
            {
                releaseAll();
                throw;
            }
            // Does not return: the code goes on to ReleaseUngranted, which ignores cloud grants
            // and so frees the drive reservations this recall no longer needs.
            AllocateCloudRecall(a_table);
        }
        else
        {
            // Other errors are logged and not passed on, so that control reaches the release
            // below. The request then counts as not granted unless the table already says
            // otherwise.
            log_ERR_m(log_ERROR, e);
        }
    }
    catch (...)
    {
        log_ERR_m(log_ERROR, "Unknown exception.");
    }
    ReleaseUngranted(keys, a_table, cls, a_partName);
}

// Grants at most one cloud record. If the counter refuses one record the next is tried, but after
// a successful reservation the loop ends whether or not the grant could be recorded. Nothing is
// thrown for a refusal; the request just stays ungranted.
void rm_Queue::AllocateCloudRecall(rm_ResourceTable_t& a_table)
{
    log_FUNC_CLS_m(rm_Queue, AllocateCloudRecall);
    if (!m_host->IsCloudStartupComplete())
    {
        log_DBG_m(dbg_LOW, "Waiting for cloud agent to start");
        return;
    }
    for (rm_Resource_t& r : a_table)
    {
        if (rm_IsCloud(r) && m_SysState.ReserveCloud(tlx::job_RECALL, 1))
        {
            if (GrantCloud(r, tlx::job_RECALL))
            {
                r.mediumFamily = 8;
            }
            return;
        }
    }
}

// The caller must have reserved a cloud slot under a_cls already. On success that slot stays with
// the grant; on failure it is released here, so callers must not release it again.
bool rm_Queue::GrantCloud(rm_Resource_t& a_res, tlx::i_JobType_e a_cls)
{
    log_FUNC_CLS_m(rm_Queue, GrantCloud);
    // Held in the catalogue from the grant on, so that a restart knows of it; without the row the
    // grant is not made.
    try
    {
        Alloc().RecordCloudGrant(a_res);
    }
    catch (const zyn_Exception& e)
    {
        m_SysState.ReleaseCloud(a_cls, 1);
        log_ERR_m(log_ERROR, "Cloud volume " << a_res.cloudVolKey
                                             << " not granted, the grant is not recorded: " << e);
        return false;
    }
    a_res.resAllocated = true;
    log_DBG_m(dbg_LOW, "Allocated cloudVolKey " << a_res.cloudVolKey);
    return true;
}

// Reads the pool first, since its status can end the request before anything is reserved and its
// media family decides between the cloud counter and the drive counters.
void rm_Queue::AllocateMigration(const std::string& a_partName, bool a_loadedOnly,
                                 rm_ResourceTable_t& a_table, bool& a_requestAborted)
{
    log_FUNC_CLS_m(rm_Queue, AllocateMigration);
    CheckOne(a_table);
    const tlx::i_MediaPool_t pool = m_host->SelectMediaPoolbyUUID(a_table[0].poolUUID);
    if ((pool.status & rm_POOL_STATUS_ABORT) != 0)
    {
        a_requestAborted = true;
        return;
    }
    if (pool.mediaFamily == 8)
    {
        AllocateMigrationCloud(pool, a_table, a_requestAborted);
    }
    else
    {
        AllocateMigrationMedia(a_partName, pool, a_loadedOnly, a_table, a_requestAborted);
    }
}

// Reserves drives, lets the allocator choose a medium for the pool and returns the unused
// reservations. With 'Pool Per Library' on, the source library is asked first and other libraries
// are used only under the conditions below. Errors of the allocator are logged and leave the
// request waiting; a_requestAborted is the way to end it.
void rm_Queue::AllocateMigrationMedia(const std::string& a_partName,
                                      const tlx::i_MediaPool_t& a_pool, bool a_loadedOnly,
                                      rm_ResourceTable_t& a_table, bool& a_requestAborted)
{
    log_FUNC_CLS_m(rm_Queue, AllocateMigrationMedia);
    const tlx::i_JobType_e cls = tlx::job_MIGRATION;
    rm_LibKeys_t keys;
    // Which reserved key carries the partition reservation (0: the partition was reserved alone).
    if (m_host->IsPoolPerLibraryOn())
    {
        const std::string source = a_pool.sourceLibrary.in();
        if (source.empty())
        {
            log_WriteEvent(
                evt_WARNING,
                std::string("'Pool Per Library' mode on, but there is no ") +
                    (((a_pool.options & rm_POOL_OPT_PRIMARY) != 0) ? "Host" : "Attached") +
                    " in resource database.");
            // An offline pool without a source library ends the request; otherwise the request
            // stays queued. Nothing has been reserved at this point.
            a_requestAborted = (a_pool.options & rm_POOL_OPT_OFFLINE) != 0;
            return;
        }
        bool sourceOK = false;
        if (m_SysState.Reserve(a_partName, source, cls, 1))
        {
            keys.push_back(m_SysState.GetLibraryKey(source));
            sourceOK = true;
        }
        // Drives are available in the source library but none could be reserved, so the request
        // waits for that library. Only when it has no available drive do the others stand in for
        // it.
        if (!sourceOK && m_SysState.GetDrivesAvailable(source) > 0)
        {
            log_DBG_m(dbg_NORM, "No free drives in " << a_pool.mediaPoolName.in()
                                                     << "'s source library (" << source << ").");
            return;
        }
        for (const std::string& lib : m_SysState.GetLibraryNames())
        {
            if (lib == source)
            {
                continue;
            }
            // The partition must be reserved once for the whole list, so the first successful
            // library takes it along and the later ones are reserved alone. With source A and
            // others B and C, A carries the partition; if A has no drive, B does and C is added
            // without it. ReleaseUngranted relies on this when it releases the partition once.
            if (keys.empty())
            {
                if (m_SysState.Reserve(a_partName, lib, cls, 1))
                {
                    keys.push_back(m_SysState.GetLibraryKey(lib));
                }
            }
            else if (m_SysState.Reserve(lib, cls, 1))
            {
                keys.push_back(m_SysState.GetLibraryKey(lib));
            }
        }
    }
    else
    {
        ReservePartAndLibs(a_partName, cls, keys);
    }
    if (keys.empty())
    {
        log_DBG_m(dbg_LOW, "Failed to reserve drive for migration job.");
        return;
    }
    bool allocatedFree = false;
    try
    {
        // Inside the try block because reservations are already held: an error while reading the
        // partition has to reach the release at the end too.
        const rm_PartitionStatus ps = m_SysState.GetPartStatus(a_partName);
        const bool singleOpenVol = (ps.GetPartition().options & 0x1) != 0;
        const bool poolOffline = (a_pool.options & rm_POOL_OPT_OFFLINE) != 0;
        // A refusal that aborts the request or took a free medium is not a plain refusal.
        Refusable((MemoKey("migration").Keys(keys).Table(a_table)
                   << a_loadedOnly << singleOpenVol << poolOffline << a_requestAborted)
                      .Str(),
                  a_table, nullptr,
                  [&]
                  {
                      Alloc().AllocateMigration(keys, a_loadedOnly, singleOpenVol, poolOffline,
                                                a_table, a_requestAborted, allocatedFree);
                      return !a_requestAborted && !allocatedFree;
                  });
    }
    catch (const zyn_Exception& e)
    {
        log_ERR_m(log_ERROR, e);
    }
    catch (...)
    {
        log_ERR_m(log_ERROR, "Unknown exception.");
    }
    if (allocatedFree && a_table[0].resAllocated)
    {
        // The medium is already granted, so a failed check must not undo the grant or skip the
        // release that follows.
        try
        {
            m_host->CheckFreeMedia(a_table[0].mediumKey);
        }
        catch (...)
        {
            log_DBG_m(dbg_NORM, "Free-media check failed; ignored.");
        }
    }
    ReleaseUngranted(keys, a_table, cls, a_partName);
}

void rm_Queue::AllocateMigrationCloud(const tlx::i_MediaPool_t& a_pool, rm_ResourceTable_t& a_table,
                                      bool&)
{
    log_FUNC_CLS_m(rm_Queue, AllocateMigrationCloud);
    if (!m_host->IsCloudStartupComplete())
    {
        log_DBG_m(dbg_LOW, "Waiting for cloud agent to start");
        return;
    }
    if (!m_SysState.ReserveCloud(tlx::job_MIGRATION, 1))
    {
        return;
    }
    try
    {
        const tlx::i_CloudVolume_t cv =
            m_host->SelectCloudVolumeByPoolKey(static_cast<int32_t>(a_pool.mediaPoolKey));
        a_table[0].cloudVolKey = static_cast<int32_t>(cv.cloudVolKey);
    }
    catch (...)
    {
        // Until GrantCloud takes over, the reserved slot is this method's to release. Without this
        // a failed volume lookup would leave the counter one too high.
        m_SysState.ReleaseCloud(tlx::job_MIGRATION, 1);
        throw;
    }
    if (GrantCloud(a_table[0], tlx::job_MIGRATION))
    {
        a_table[0].mediumFamily = 8;
    }
}

// Administration jobs count in libraries only and have no partition to reserve or release. Cloud
// work is reserved under job_ADMIN whatever the actual type, while drives are reserved under the
// job's own type. An allocator error is only noted in the debug log, and the request waits.
void rm_Queue::AllocateAdmin(rm_JobParams& a_job, bool a_loadedOnly)
{
    log_FUNC_CLS_m(rm_Queue, AllocateAdmin);
    rm_ResourceTable_t& table = a_job.m_resources;
    CheckOne(table);
    if (table[0].mediumFamily == 8)
    {
        if (m_SysState.ReserveCloud(tlx::job_ADMIN, 1))
        {
            GrantCloud(table[0], tlx::job_ADMIN);
        }
        return;
    }
    rm_LibKeys_t keys;
    m_SysState.ReserveKeysInAllLibs(a_job.jobType, 1, keys);
    if (keys.empty())
    {
        log_DBG_m(dbg_LOW,
                  "Failed to reserve drive for " << rm_JobTypeName(a_job.jobType) << " job.");
        return;
    }
    try
    {
        Alloc().AllocateAdmin(keys, a_loadedOnly, table);
    }
    catch (const zyn_Exception& e)
    {
        log_DBG_m(dbg_DETAIL, "Caught exception " << e);
    }
    catch (...)
    {
        log_DBG_m(dbg_DETAIL, "Caught unknown exception.");
    }
    // With no drive granted the library to keep is 0, so every reservation goes back.
    ReleaseLibsExcept(keys, GrantedDriveLib(table), a_job.jobType);
}

// Takes the same route as a media migration without a source library: partition and libraries are
// reserved, one drive is chosen and the remainder is returned. It keeps no memo of refusals, so
// each attempt asks the allocator again.
void rm_Queue::AllocateMaint(tlx::i_JobType_e a_jobType, const std::string& a_partName,
                             rm_ResourceTable_t& a_table)
{
    log_FUNC_CLS_m(rm_Queue, AllocateMaint);
    CheckOne(a_table);
    rm_LibKeys_t keys;
    ReservePartAndLibs(a_partName, a_jobType, keys);
    if (keys.empty())
    {
        log_DBG_m(dbg_LOW, "Failed to reserve drive for " << rm_JobTypeName(a_jobType) << " job.");
        return;
    }
    try
    {
        Alloc().AllocateMaint(keys, a_table);
    }
    catch (const zyn_Exception& e)
    {
        log_ERR_m(log_ERROR, e);
    }
    catch (...)
    {
        log_ERR_m(log_ERROR, "Unknown exception.");
    }
    ReleaseUngranted(keys, a_table, a_jobType, a_partName);
}

// Reserves no counter, neither before nor after the allocation. CountsOf matches this with an
// empty list, so the release of such a job takes nothing off.
void rm_Queue::AllocateMagFill(rm_ResourceTable_t& a_table)
{
    log_FUNC_CLS_m(rm_Queue, AllocateMagFill);
    CheckOne(a_table);
    try
    {
        Alloc().AllocateMagFill(a_table);
    }
    catch (const zyn_Exception& e)
    {
        log_ERR_m(log_ERROR, e);
    }
    catch (...)
    {
        log_ERR_m(log_ERROR, "Unknown exception.");
    }
}

void rm_Queue::AllocateInventory(rm_ResourceTable_t& a_table)
{
    log_FUNC_CLS_m(rm_Queue, AllocateInventory);
    CheckOne(a_table);
    // Copied before the allocator gets the table, so that the release at the end names the library
    // that was reserved even if the record is changed.
    const std::string lib = a_table[0].libraryName;
    if (!m_SysState.Reserve(lib, tlx::job_INVENTORY, 1))
    {
        log_DBG_m(dbg_LOW, "Failed to reserve drive for inventory job.");
        return;
    }
    try
    {
        Alloc().AllocateInventory(a_table);
    }
    catch (const zyn_Exception& e)
    {
        log_ERR_m(log_ERROR, e);
    }
    catch (...)
    {
        log_ERR_m(log_ERROR, "Unknown exception.");
    }
    if (!a_table[0].resAllocated)
    {
        m_SysState.Release(lib, tlx::job_INVENTORY, 1, false);
    }
}

// Counts a cloud grant that is already held, under the class its allocation used. A failure is
// logged and goes no further: the grant remains but appears in no counter.
void rm_Queue::HoldKeptCloud(tlx::i_JobType_e a_type, uint32_t a_resNum)
{
    log_FUNC_CLS_m(rm_Queue, HoldKeptCloud);
    tlx::i_JobType_e cls = CountedAs(a_type, a_resNum);
    // The administration group reserves under job_ADMIN.
    if (rm_DriveClassOf(cls, rm_Counter_e::CLOUD) == rm_DriveClass_e::ADMIN)
    {
        cls = tlx::job_ADMIN;
    }
    try
    {
        m_SysState.ReserveCloud(cls, 1, true);
    }
    catch (const zyn_Exception& e)
    {
        log_ERR_m(log_ERROR, "Kept cloud grant of job type " << static_cast<int>(a_type)
                                                             << " counted nowhere: " << e);
    }
}

void rm_Queue::ReleaseKeptCloud(tlx::i_JobType_e a_type, uint32_t a_resNum)
{
    m_SysState.ReleaseCloud(CountedAs(a_type, a_resNum), 1);
}

// Gives back what CountsOf says the job's records hold. a_givenBack lists positions in
// a_resources, not record numbers, and those records are left out of both the holder map and the
// counters, so a repeated run can't count them down twice.
void rm_Queue::ReleaseJobResources(const tlx::i_JobParams& a_jobParams,
                                   const tlx::i_ResourceList_t& a_resources,
                                   const std::vector<uint32_t>& a_givenBack)
{
    log_FUNC_CLS_m(rm_Queue, ReleaseJobResources);
    const tlx::i_JobType_e type = a_jobParams.jobType;
    const std::string part = a_jobParams.partName.in();
    const auto givenBack = [&](uint32_t a_index)
    { return std::find(a_givenBack.begin(), a_givenBack.end(), a_index) != a_givenBack.end(); };
    {
        cmn_MutexLock l(m_holders_x);
        for (CORBA::ULong i = 0; i < a_resources.length(); ++i)
        {
            if (givenBack(i))
            {
                continue;
            }
            const auto h = m_holders.find(a_resources[i].driveKey);
            // The drive may have gone to another job in the meantime. Comparing the job ID keeps a
            // late release from erasing the new holder's entry.
            if (h != m_holders.end() && h->second.jobID == a_jobParams.jobID)
            {
                m_holders.erase(h);
            }
        }
    }
    const std::optional<std::vector<DriveCount>> counts = CountsOf(type, a_resources);
    if (!counts)
    {
        log_WriteEvent(evt_WARNING, "Unknown job type (" + std::to_string(static_cast<int>(type)) +
                                        ") specified while releasing resources.");
        return;
    }
    for (const DriveCount& c : *counts)
    {
        if (givenBack(c.index))
        {
            log_DBG_m(dbg_LOW, "Record " << c.index << " of job " << a_jobParams.jobID
                                         << " was given back by an earlier run: not counted.");
            continue;
        }
        if (c.cloud)
        {
            m_SysState.ReleaseCloud(c.cls, 1);
        }
        else if (c.partition)
        {
            // Library first, each step on its own: a partition that is gone keeps no drive.
            m_SysState.Release(part, c.library, c.cls, 1, true);
        }
        else
        {
            m_SysState.ReleaseLib(c.library, c.cls, 1, true);
        }
    }
}

std::optional<std::vector<rm_Queue::DriveCount>>
rm_Queue::CountsOf(tlx::i_JobType_e a_type, const tlx::i_ResourceList_t& a_resources)
{
    // How each job type's allocation counts what it holds (see the type allocations above): the
    // class counted, whether the partition was reserved too, whether only the first held record
    // holds a drive, and whether a cloud family alone marks a cloud record.
    bool withPart = true;
    bool firstOnly = false;
    bool familyCloud = false;
    switch (a_type)
    {
    case tlx::job_RECALL:
    case tlx::job_BCKGRND_RECALL:
        firstOnly = true;
        break;
    case tlx::job_MIGRATION:
    case tlx::job_RECOVERY:
    case tlx::job_MAINT:
    case tlx::job_REPLACE:
    case tlx::job_MIGCOPY:
        break;
    case tlx::job_INVENTORY:
        withPart = false;
        break;
    case tlx::job_MAG_FILL:
        return std::vector<DriveCount>{};
    case tlx::job_REORG:
        throw zyn_Error(ie_NYI, "Can not handle reorg jobs");
    default:
        if (!rm_IsSystemJob(a_type))
        {
            return std::nullopt;
        }
        withPart = false;
        familyCloud = true;
        break;
    }
    std::vector<DriveCount> out;
    for (CORBA::ULong i = 0; i < a_resources.length(); ++i)
    {
        const tlx::i_Resource_t& r = a_resources[i];
        // Such a record occupies no counter. It is passed over before firstOnly is looked at, so
        // for a recall the first record still held is the one that counts, even if it stands later
        // in the list.
        if (!r.resAllocated || r.resReleased)
        {
            continue;
        }
        // Replace and migration copy: the read side (number 0) was allocated as a recall.
        tlx::i_JobType_e cls = a_type;
        if (a_type == tlx::job_REPLACE || a_type == tlx::job_MIGCOPY)
        {
            cls = (r.resNum == 0) ? tlx::job_RECALL : tlx::job_MIGRATION;
        }
        // A record of family 8 without a volume key counts as cloud for an administration job,
        // because AllocateAdmin chooses the cloud counter by family alone. For other types only
        // the volume key decides.
        const bool cloud = r.cloudVolKey > 0 || (familyCloud && r.mediumFamily == 8);
        // The partition is never set for a cloud record, as cloud grants reserve none. The index
        // ties the count to its place in the caller's list, which ReleaseJobResources needs for
        // its check against a_givenBack.
        out.push_back(DriveCount{cls, r.libraryName.in(), !cloud && withPart, cloud, i});
        if (firstOnly)
        {
            break;
        }
    }
    return out;
}

// Applies the recorded grants to the drive counters: with a_take they are counted in, without it
// they are given back. Both directions build the same records and ask CountsOf, so what was
// counted in is taken off under the same class, library and partition. Cloud records are passed
// over here.
void rm_Queue::CountKeptGrants(const rm_GrantRecords_t& a_grants, bool a_take)
{
    log_FUNC_CLS_m(rm_Queue, CountKeptGrants);
    // A job's rows in the order of their allocation, as the job's own list; each job type's
    // apart, so that a row is given back as it was counted whichever rows go with it.
    std::map<std::pair<uint64_t, int32_t>, std::vector<const rm_GrantRecord*>> jobs;
    for (const rm_GrantRecord& g : a_grants)
    {
        jobs[{g.jobID, g.jobType}].push_back(&g);
    }
    for (const auto& job : jobs)
    {
        const rm_GrantRecord& first = *job.second.front();
        const tlx::i_JobType_e type = static_cast<tlx::i_JobType_e>(first.jobType);
        tlx::i_ResourceList_t list;
        list.length(static_cast<CORBA::ULong>(job.second.size()));
        for (CORBA::ULong i = 0; i < list.length(); ++i)
        {
            const rm_GrantRecord& g = *job.second[i];
            tlx::i_Resource_t& r = list[i];
            r = tlx::i_Resource_t{};
            r.resNum = static_cast<CORBA::Long>(g.resNum);
            r.driveKey = g.driveKey;
            r.mediumKey = g.mediumKey;
            r.libraryName = g.libraryName.c_str();
            // CountsOf ignores records that are not marked as allocated, and a freshly reset one
            // is not.
            r.resAllocated = true;
        }
        std::optional<std::vector<DriveCount>> counts;
        try
        {
            // CountsOf throws for a reorganization job. The exception leaves counts empty, so that
            // case gets the same warning as an unknown type and the remaining jobs are still
            // handled.
            counts = CountsOf(type, list);
        }
        catch (const zyn_Error&)
        {
        }
        if (!counts)
        {
            log_ERR_m(log_WARNING, "Grant of job " << job.first.first << " of job type "
                                                   << first.jobType
                                                   << " is counted in no drive counter.");
            continue;
        }
        for (const DriveCount& c : *counts)
        {
            if (c.cloud || c.library.empty())
            {
                continue;
            }
            // The rows of one group belong to the same job, so the first row's partition serves
            // for all of them. An empty name means that the type reserves no partition, and it
            // selects the release by library alone below.
            const std::string part = c.partition ? first.partName : std::string();
            log_DBG_m(dbg_LOW, (a_take ? "Counting" : "Giving back")
                                   << " the kept grant of job " << job.first.first << ": "
                                   << rm_JobTypeName(c.cls) << " drive of library " << c.library
                                   << (part.empty() ? "" : ", partition " + part));
            if (a_take)
            {
                m_SysState.KeepCounted(c.library, part, c.cls);
            }
            else if (part.empty())
            {
                m_SysState.Release(c.library, c.cls, 1, true);
            }
            else
            {
                m_SysState.Release(part, c.library, c.cls, 1, true);
            }
        }
    }
}
