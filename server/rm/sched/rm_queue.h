#pragma once
// The queue of job resource requests, its priorities with ageing, the allocation pass run by
// the executor thread, and the allocation per job type.
// Locks, always in this order: m_queue_x (the container; held by the executor for a whole pass),
// m_params_x (tuning values and key computation; held through the allocation part of a pass),
// then one of the system state's locks.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cmn.h"
#include "rm_allocator.h"
#include "rm_jobparams.h"
#include "rm_sysstate.h"

class i_ResourceManager_i;
class rm_QueueExecutor;
class rm_SchedHost;

// Pool option and status bits read by the migration allocation.
constexpr uint32_t rm_POOL_OPT_PRIMARY = 0x1;
constexpr uint32_t rm_POOL_OPT_OFFLINE = 0x2;
constexpr uint32_t rm_POOL_STATUS_ABORT = 0x1;
constexpr uint32_t rm_MEDIUM_ST_IN_USE = 0x1;
constexpr uint32_t rm_MEDIUM_ST_OPEN = 0x2;

// Where a request met the failure that ends it.
enum class rm_FailedAt_e
{
    REQUEST, // its own allocation, or the recalculation that found its partition gone
    PASS,    // the pass, dropping it after its allocation raised
    HANDOVER // the hand-over of its grant (AssignResources), after the pass
};

// Whether the job of a request that ended with a_code hears ResourceAllocFailed(a_code), and
// whether it is taken for not answering for the rest of the pass (its later requests and tells
// of the pass skipped). Every failure is told once: never to a job that did not answer (6004),
// and not by the pass for the codes the allocation tells itself (9001, 9008). The hand-over
// comes after the pass and leaves the pass's record of jobs that did not answer alone.
struct rm_TellRule
{
    bool tell;
    bool notAnswering;
    static rm_TellRule Of(int a_code, rm_FailedAt_e a_at);
};

class rm_Queue
{
public:
    // The servant's queue: scheduling reaches the servant through its adapter
    // (rm_servanthost.cpp in tlx_rm), the database through dbo_ records.
    explicit rm_Queue(i_ResourceManager_i* a_iRM);
    // a_alloc nullptr: the database allocations on the host's database thread. Neither is owned.
    explicit rm_Queue(rm_SchedHost* a_host, rm_Allocator* a_alloc = nullptr);
    // Stops the executor, waits for it to end, frees the remaining entries.
    ~rm_Queue();
    rm_Queue(const rm_Queue&) = delete;
    rm_Queue& operator=(const rm_Queue&) = delete;

    void Init(int32_t a_rATreshold, int32_t a_timeStep, int32_t a_phaseFactor);
    void Refresh(int32_t a_rATreshold, int32_t a_timeStep, int32_t a_phaseFactor);
    // Registers or updates the partition in the system state and lowers the load threshold.
    void UpdatePM(const rm_PartitionStatus& a_pmStat);
    // The key of a request; writes its jobPriority. 64-bit arithmetic, saturated to 32 bits.
    int32_t CalcPriority(rm_JobParams& a_iJobParams);
    void Insert(rm_JobParams& a_iJobParams);
    void Remove(uint64_t a_jobID);
    rm_JobParams Find(uint64_t a_jobId);
    void Activate();
    std::vector<rm_JobParams> GetAllJobs();
    // The queued requests in queue order with the key the queue orders them by.
    std::vector<std::pair<int32_t, rm_JobParams>> GetQueueView();
    // Who holds a drive: the job its last grant went to, until the job releases it.
    struct Holder
    {
        uint64_t jobID = 0;
        tlx::i_JobType_e jobType = tlx::job_UNKNOWN;
        uint32_t resNum = 0;
        std::string barcode;
    };
    std::map<int64_t, Holder> GetDriveHolders() const; // by drive key
    std::vector<rm_JobParams> GetJob(uint64_t a_jobID);
    void ModifyPriority(uint64_t a_jobID, int32_t a_modifier);
    void SetPhase(uint64_t a_jobID, uint32_t a_phase);
    bool IsOpenMediumInUse(int32_t a_poolKey);
    // Gives back what the job's records count. The records at the positions a_givenBack were
    // given back already (by a release of an earlier run, which the catalogue shows): counted
    // neither by this run nor here.
    void ReleaseJobResources(const tlx::i_JobParams& a_jobParams,
                             const tlx::i_ResourceList_t& a_resources,
                             const std::vector<uint32_t>& a_givenBack = {});
    // A cloud grant a restart keeps (the request's job type, its resource number): its
    // connection counts again until the job releases it.
    void HoldKeptCloud(tlx::i_JobType_e a_type, uint32_t a_resNum);
    // Such a grant ended without the job's release (the job is gone).
    void ReleaseKeptCloud(tlx::i_JobType_e a_type, uint32_t a_resNum);
    // Grants an earlier run made and a restart keeps (a_take) or ends later (not a_take): each
    // job's rows are counted in, or given back from, the drive counters as its allocation
    // counted them (the rule ReleaseJobResources gives back by). A row of no known type counts
    // nothing and is named.
    void CountKeptGrants(const rm_GrantRecords_t& a_grants, bool a_take);
    void Disable();
    // Waits until the executor thread has ended (at once when it never ran).
    void WaitExecutorEnded();

    bool IsActive() const { return m_queueActive; }
    uint64_t GetPassCount() const { return m_passes; }
    int32_t GetResourceAllocationTreshold();
    uint32_t GetLoadTreshold() const { return m_loadTreshold; }
    size_t Size();
    rm_SchedHost* Host() { return m_host; }
    // The clock of ageing and of the waiting rules; tests set their own.
    void SetClock(std::function<time_t()> a_clock) { m_clock = std::move(a_clock); }

    // The pass remembers the database's refusals and answers a request with the same inputs
    // from memory until something is granted (on by default; tests compare both walks).
    void SetPassMemo(bool a_on) { m_memoOn = a_on; }
    // Database calls the pass answered from memory, since construction (figures, tests).
    uint64_t GetMemoHits() const { return m_memoHits; }

    // Tests: clears the process-wide flag that mutes repeated NO_ACTION alerts.
    static void ResetActionThrottle();

    // The pass (executor thread; caller holds m_queue_x for Process).
    void Process();
    // One pass as the executor runs it: Process under m_queue_x, then, with the lock released,
    // the grants are handed to their jobs (FlushAssigns) and the jobs of dropped requests are
    // told (FlushTells).
    void RunPass();

    rm_SysState m_SysState;

private:
    friend class rm_QueueExecutor;
    friend class rm_QueueTest;

    // The class and partition priorities of one (type, partition), as Recalc last read them.
    struct PrioMemo
    {
        bool valid = false;
        tlx::i_JobType_e type = tlx::job_RECALL;
        std::string part;
        float k = 0;
        int32_t p = 0;
    };
    int32_t CalcPriority(rm_JobParams& a_j, PrioMemo* a_memo);
    int32_t KeyOf(rm_JobParams& a_j, int64_t a_phase, int64_t a_waited, float a_k, int32_t a_p);
    void Recalc();
    void Print();
    void Allocate();
    bool ShouldRestart(bool a_log);
    void Prefetch(rm_AllocQueue_it a_it);
    // A request of a job that did not answer earlier in this pass is not tried again in it
    // (moves a_it on and returns true).
    bool SkipDeadJob(rm_AllocQueue_it& a_it);
    // Erases an entry the pass has finished with (granted, answered or dropped).
    rm_AllocQueue_it EraseAndForget(rm_AllocQueue_it a_it);
    // Notes that a job is to hear of a final failure by the rule of TellRule (caller holds
    // m_queue_x). FlushTells makes the calls without the lock; a failure of a call is only
    // logged.
    void TellJobFailed(rm_JobParams& a_job, int a_code, rm_FailedAt_e a_at);
    void TellJobFailed(uint64_t a_jobID, tlx::i_Job_ptr a_job, int a_code, rm_FailedAt_e a_at);
    void TellOffline(rm_JobParams& a_job);
    void FlushTells();
    // Hands the pass's grants to their jobs without the queue lock. A job that refuses or fails
    // gets nothing: what it was given is released, and it hears of the failure unless it did not
    // answer (6004). A request of a job with a grant of the pass waits for the next pass, which
    // follows at once.
    void FlushAssigns();
    // A request of a job whose grant of this pass is not handed over yet (moves a_it on).
    bool SkipAssigningJob(rm_AllocQueue_it& a_it);
    rm_Allocator& Alloc();
    void ExecutorEnded();
    void ExecutorLoop();

    bool AllocateJobResources(rm_JobParams& a_job, uint32_t a_passCount, uint32_t& a_countLoadedOK);
    void AllocateRecall(const std::string& a_partName, bool a_loadedOnly, bool a_includeUnusable,
                        rm_ResourceTable_t& a_allocTable, uint32_t& a_countLoadedOK,
                        bool a_background);
    void AllocateCloudRecall(rm_ResourceTable_t& a_allocTable);
    // Grants a record the cloud volume whose connection of class a_cls was reserved: its grant
    // is recorded first; when that fails the connection is given back and false returned.
    bool GrantCloud(rm_Resource_t& a_res, tlx::i_JobType_e a_cls);
    void AllocateMigration(const std::string& a_partName, bool a_loadedOnly,
                           rm_ResourceTable_t& a_allocTable, bool& a_requestAborted);
    void AllocateMigrationMedia(const std::string& a_partName, const tlx::i_MediaPool_t& a_pool,
                                bool a_loadedOnly, rm_ResourceTable_t& a_allocTable,
                                bool& a_requestAborted);
    void AllocateMigrationCloud(const tlx::i_MediaPool_t& a_pool, rm_ResourceTable_t& a_allocTable,
                                bool& a_requestAborted);
    void AllocateAdmin(rm_JobParams& a_jobParams, bool a_loadedOnly);
    void AllocateMaint(tlx::i_JobType_e a_jobType, const std::string& a_partName,
                       rm_ResourceTable_t& a_allocTable);
    void AllocateMagFill(rm_ResourceTable_t& a_allocTable);
    void AllocateInventory(rm_ResourceTable_t& a_allocTable);
    // One drive of the partition, then one in every library that has room; a_keys stays empty
    // (and the partition unreserved) when no library has.
    void ReservePartAndLibs(const std::string& a_partName, tlx::i_JobType_e a_type,
                            rm_LibKeys_t& a_keys);
    // Releases every reserved library except a_keep (0: none kept).
    void ReleaseLibsExcept(const rm_LibKeys_t& a_keys, int32_t a_keep, tlx::i_JobType_e a_type);
    // After an allocation: releases the reserved libraries the grant does not use, and the
    // partition's reservation when no drive was granted.
    // What a job's allocated resources count in the drive counters; none for an unknown type.
    struct DriveCount
    {
        tlx::i_JobType_e cls;
        std::string library;
        bool partition; // the partition's counter too
        bool cloud;     // a cloud connection, no drive
        uint32_t index; // of the record in the list
    };
    static std::optional<std::vector<DriveCount>> CountsOf(tlx::i_JobType_e a_type,
                                                           const tlx::i_ResourceList_t& a_res);
    void ReleaseUngranted(const rm_LibKeys_t& a_keys, const rm_ResourceTable_t& a_table,
                          tlx::i_JobType_e a_type, const std::string& a_partName);
    // Key of the library of the first granted drive record; 0 when none.
    int32_t GrantedDriveLib(const rm_ResourceTable_t& a_table);
    // The operator-action step without library agents (rm_queue_action.cpp).
    void GetRequiredAction();

    rm_AllocQueue_t* m_allocQueue_p;
    int32_t m_resourceAllocationTreshold = 0;
    int32_t m_timeStep = 0;
    int32_t m_phaseFactor = 0;
    rm_SchedHost* m_host;
    std::unique_ptr<rm_SchedHost> m_ownHost;
    rm_Allocator* m_alloc;
    std::unique_ptr<rm_Allocator> m_ownAlloc;
    rm_QueueExecutor* m_queueExec = nullptr;
    std::atomic<bool> m_disable{false};
    std::atomic<bool> m_queueActive{false};
    cmn_Mutex m_queue_x;
    cmn_AccessCounter m_actQueueCnt;
    cmn_Mutex m_params_x;
    std::atomic<uint32_t> m_loadTreshold{0};
    uint32_t m_reactivationTimeout = 60;
    time_t m_lastReported;
    time_t m_lastRecallTime = 0;
    std::atomic<uint64_t> m_passes{0};
    cmn_Mutex m_end_x;
    cmn_Condition m_end_c;
    std::function<time_t()> m_clock;
    struct rm_PendingTell
    {
        uint64_t jobID;
        tlx::i_Job_var job;
        int code;     // ResourceAllocFailed(code), or
        bool offline; // ReportResourcesOffline
    };
    // A grant made under the lock, handed to its job (AssignResources) after it.
    struct rm_PendingAssign
    {
        uint64_t jobID;
        tlx::i_Job_var job;
        tlx::i_JobParams params;
        tlx::i_ResourceList_t assign;
    };
    // Guarded by m_queue_x: the grants of the pass not handed over yet, their jobs (whose other
    // requests wait for the next pass), and whether a request waited so.
    std::vector<rm_PendingAssign> m_assigns;
    std::set<uint64_t> m_assigning;
    bool m_waitedForAssign = false;
    // Guarded by m_queue_x: the tells of dropped requests, and the jobs that did not answer in
    // the last pass.
    std::vector<rm_PendingTell> m_tells;

    // What the database refused in this pass, by the inputs of the call. Valid while the pass
    // grants nothing: cleared at the start of each pass and at every grant.
    struct rm_Refusal
    {
        rm_ResourceTable_t table; // the table as the call left it
        uint32_t countLoadedOK = 1;
        std::shared_ptr<zyn_Error> error; // raised by the call; null when it returned
    };
    bool m_memoOn = true;
    std::map<std::string, rm_Refusal> m_refusals;
    // Why the allocation under way refused, where it knows it better than "no free resource"
    // (a drive limit); m_queue_x held.
    std::string m_refusal;
    mutable cmn_Mutex m_holders_x;
    std::map<int64_t, Holder> m_holders;
    std::atomic<uint64_t> m_memoHits{0};
    // Runs a database call that changes nothing when it refuses; a refusal with the same key
    // is answered from m_refusals. a_call returns false when its outcome is not a plain refusal
    // (it may have changed the catalogue), which is then not remembered.
    void Refusable(const std::string& a_key, rm_ResourceTable_t& a_table, uint32_t* a_countLoadedOK,
                   const std::function<bool()>& a_call);
    std::set<uint64_t> m_deadJobs;
};
