/*
 * Keeps the waiting resource requests in a tree ordered by computed priority, highest first, and
 * grants them resources in passes. RunPass takes the queue lock, recalculates the keys and walks
 * the tree one priority level at a time, first with loaded media only and then, outside
 * TLX_NO_LA_MODE, with loads allowed. Grants and failure messages are only collected under that
 * lock; FlushAssigns and then FlushTells send them once it is free, because they are remote calls
 * that can block. An activation or a drive release during the walk ends it early. Where m_queue_x
 * and m_params_x are both needed, m_queue_x is taken first.
 */
#include "rm_queue.h"

#include <cmath>
#include <limits>
#include <set>
#include <sstream>

#include "ipc.h"
#include "rm_queueexecutor.h"
#include "rm_schedhost.h"

namespace
{

// Clamps instead of wrapping, so a large modifier cannot turn a high priority into a low one:
// 2147483647 + 5 stays 2147483647.
int32_t Saturate(int64_t a_v)
{
    if (a_v > std::numeric_limits<int32_t>::max())
    {
        return std::numeric_limits<int32_t>::max();
    }
    if (a_v < std::numeric_limits<int32_t>::min())
    {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(a_v);
}

// Converting NaN or an out-of-range double to an integer is undefined in C++, so both cases are
// settled before the cast. The fraction is cut towards zero: 560.9 gives 560 and -2.9 gives -2.
// Infinities pass through trunc and end at the matching limit.
int32_t TruncSaturate(double a_v)
{
    if (std::isnan(a_v))
    {
        return 0;
    }
    const double t = std::trunc(a_v);
    if (t >= static_cast<double>(std::numeric_limits<int32_t>::max()))
    {
        return std::numeric_limits<int32_t>::max();
    }
    if (t <= static_cast<double>(std::numeric_limits<int32_t>::min()))
    {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(t);
}

} // namespace

// a_alloc may be null; Alloc then builds an allocator on the host's database thread at first use.
// The executor created here does not run until Init starts it.
rm_Queue::rm_Queue(rm_SchedHost* a_host, rm_Allocator* a_alloc)
    : m_SysState(a_host), m_allocQueue_p(new rm_AllocQueue_t), m_host(a_host), m_alloc(a_alloc),
      m_lastReported(time(nullptr)), m_end_c(m_end_x), m_clock([] { return time(nullptr); })
{
    m_queueExec = new rm_QueueExecutor(*this, m_reactivationTimeout);
}

rm_Queue::~rm_Queue()
{
    log_FUNC_CLS_m(rm_Queue, ~rm_Queue);
    {
        // The activation makes a pass that is under way stop at its next ShouldRestart test, which
        // shortens the wait below. The lock must be free again before that wait, since the
        // executor needs it to finish its pass.
        cmn_MutexLock l(m_queue_x);
        m_disable = true;
        Activate();
    }
    WaitExecutorEnded();
    // Never started: the executor object is still ours.
    delete m_queueExec;
    // After a successful Init this pointer was already null and the delete did nothing. The tree
    // goes last, when no executor can still be walking it.
    m_queueExec = nullptr;
    delete m_allocQueue_p;
}

void rm_Queue::WaitExecutorEnded()
{
    log_FUNC_CLS_m(rm_Queue, WaitExecutorEnded);
    cmn_MutexLock l(m_end_x);
    // The flag is tested again after each wake-up, so a spurious one or the one-second time-out
    // only leads to another round.
    while (m_queueActive)
    {
        log_DBG_m(dbg_DETAIL, "waiting for queue thread to end");
        unsigned long sec = 0;
        unsigned long nsec = 0;
        cmn_Thread::GetTime(sec, nsec, 1);
        m_end_c.TimedWait(sec, nsec);
    }
}

void rm_Queue::ExecutorEnded()
{
    // The flag changes under the mutex that WaitExecutorEnded holds while testing it, so the
    // broadcast cannot fall unnoticed between that test and the wait.
    cmn_MutexLock l(m_end_x);
    m_queueActive = false;
    m_end_c.Broadcast();
}

void rm_Queue::Init(int32_t a_rATreshold, int32_t a_timeStep, int32_t a_phaseFactor)
{
    log_FUNC_CLS_m(rm_Queue, Init);
    log_DBG_m(dbg_DETAIL,
              "Initializing Queue " << a_rATreshold << " " << a_timeStep << " " << a_phaseFactor);
    {
        cmn_MutexLock l(m_params_x);
        m_resourceAllocationTreshold = a_rATreshold;
        m_timeStep = a_timeStep;
        m_phaseFactor = a_phaseFactor;
    }
    // A second call finds the pointer already null and only changes the parameters; a disabled
    // queue starts no executor either.
    if (m_queueExec == nullptr || m_disable)
    {
        return;
    }
    rm_QueueExecutor* exec = m_queueExec;
    // Set before Start, because the new thread may finish and call ExecutorEnded before Start
    // returns. Setting it afterwards would overwrite that false, and the destructor would wait
    // forever.
    m_queueActive = true;
    try
    {
        exec->Start();
        m_queueExec = nullptr; // the detached thread deletes itself
    }
    catch (...)
    {
        // No thread runs, so the destructor must not wait for one. m_queueExec was not cleared,
        // which leaves the object to the destructor's delete.
        m_queueActive = false;
        throw;
    }
}

void rm_Queue::Refresh(int32_t a_rATreshold, int32_t a_timeStep, int32_t a_phaseFactor)
{
    log_FUNC_CLS_m(rm_Queue, Refresh);
    log_DBG_m(dbg_DETAIL,
              "Refreshing Queue " << a_rATreshold << " " << a_timeStep << " " << a_phaseFactor);
    // Keys already in the tree keep their values until the next Recalc. Allocate holds this mutex
    // for its whole walk, so a call made during a pass blocks until the walk is over.
    cmn_MutexLock l(m_params_x);
    m_resourceAllocationTreshold = a_rATreshold;
    m_timeStep = a_timeStep;
    m_phaseFactor = a_phaseFactor;
}

int32_t rm_Queue::GetResourceAllocationTreshold()
{
    cmn_MutexLock l(m_params_x);
    return m_resourceAllocationTreshold;
}

void rm_Queue::UpdatePM(const rm_PartitionStatus& a_pmStat)
{
    log_FUNC_CLS_m(rm_Queue, UpdatePM);
    m_SysState.UpdatePM(a_pmStat);
    // The load threshold is 70 % of the job limit, and the smallest one seen wins: limits of 100,
    // 50 and 200 give 70, then 35, and the 140 of the third changes nothing. A stored 0 counts as
    // not yet set. The product is formed in 64 bits because a large limit times 70 would overflow
    // 32.
    const uint32_t b =
        static_cast<uint32_t>((static_cast<uint64_t>(a_pmStat.GetMaxNumJobs()) * 70) / 100);
    const uint32_t cur = m_loadTreshold;
    if (cur == 0 || cur > b)
    {
        m_loadTreshold = b;
        log_DBG_m(dbg_NORM, "Setting loadTreshold at " << b);
    }
}

int32_t rm_Queue::CalcPriority(rm_JobParams& a_j)
{
    return CalcPriority(a_j, nullptr);
}

// Returns the tree key and stores the priority without its modifier in a_j.jobPriority. Keeping
// the two apart lets Recalc run any number of times without adding the modifier twice. a_memo may
// be null; otherwise it carries the partition's values from one request to the next.
int32_t rm_Queue::CalcPriority(rm_JobParams& a_j, PrioMemo* a_memo)
{
    log_FUNC_CLS_m(rm_Queue, CalcPriority);
    cmn_MutexLock l(m_params_x);
    const int64_t now = static_cast<int64_t>(m_clock());
    const int64_t waited = now - static_cast<int64_t>(a_j.startTime);
    const int64_t phase = static_cast<int64_t>(a_j.phase) * m_phaseFactor;
    // System jobs have no partition factor, and their waiting time weighs less, being divided by
    // 10000. With S = 100, a time step of 10, 600 seconds waited and phase 0, the result is 0 +
    // 100 + 600 * 10 * 0.01 = 160.
    if (rm_IsSystemJob(a_j.jobType))
    {
        const int32_t s = m_SysState.GetSystemPriority(a_j.jobType, 0);
        const double S = static_cast<double>(s);
        const double base =
            static_cast<double>(phase) + S +
            static_cast<double>(waited) * static_cast<double>(m_timeStep) * (S / 10000.0);
        a_j.jobPriority = TruncSaturate(base);
        return Saturate(static_cast<int64_t>(a_j.jobPriority) + a_j.priorityModifier);
    }
    // An inventory keeps the priority it came with; phase, waiting time and modifier do not count.
    // The magazine fill below likewise ignores them and takes the resync priority.
    if (a_j.jobType == tlx::job_INVENTORY)
    {
        return a_j.jobPriority;
    }
    if (a_j.jobType == tlx::job_MAG_FILL)
    {
        return m_SysState.GetResyncPriority();
    }
    // The memo holds one entry, which is enough because requests of the same partition and type
    // tend to stand together. Both type and partition must match, since k depends on both.
    if (a_memo != nullptr && a_memo->valid && a_memo->type == a_j.jobType &&
        a_memo->part == a_j.partName)
    {
        return KeyOf(a_j, phase, waited, a_memo->k, a_memo->p);
    }
    float k = 0;
    switch (a_j.jobType)
    {
    case tlx::job_RECALL:
        k = static_cast<float>(m_SysState.GetRecallPriority(a_j.partName));
        break;
    case tlx::job_MIGRATION:
        k = static_cast<float>(m_SysState.GetMigrationPriority(a_j.partName));
        break;
    case tlx::job_REORG:
    case tlx::job_BCKGRND_RECALL:
        k = static_cast<float>(m_SysState.GetReorgPriority(a_j.partName));
        break;
    case tlx::job_RECOVERY:
    case tlx::job_REPLACE:
        k = static_cast<float>(m_SysState.GetRecoveryPriority(a_j.partName));
        break;
    case tlx::job_MAINT:
        k = static_cast<float>(m_SysState.GetMaintPriority(a_j.partName));
        break;
    case tlx::job_MIGCOPY:
        k = static_cast<float>(m_SysState.GetMigCopyPriority(a_j.partName));
        break;
    default:
        throw zyn_InternalError(ie_NOJOBTYPE, "calculating priority of job in queue w/o job type");
    }
    const int32_t p = m_SysState.GetPartitionPriority(a_j.partName);
    // Filled only after both lookups succeeded, so a partition that is not found never leaves a
    // half-valid memo behind.
    if (a_memo != nullptr)
    {
        *a_memo = PrioMemo{true, a_j.jobType, a_j.partName, k, p};
    }
    return KeyOf(a_j, phase, waited, k, p);
}

// The caller holds m_params_x, which guards m_timeStep. With partition priority 10, class priority
// 50, phase 0, a time step of 2 and 60 seconds waited, the key is 10 * 50 + 0 + 120 * 0.5 = 560,
// plus the modifier. A higher class priority therefore raises both the start value and the speed
// of ageing.
int32_t rm_Queue::KeyOf(rm_JobParams& a_j, int64_t a_phase, int64_t a_waited, float a_k,
                        int32_t a_p)
{
    const double P = static_cast<double>(a_p);
    const double K = static_cast<double>(a_k);
    const double base =
        P * K + static_cast<double>(a_phase) +
        static_cast<double>(a_waited * static_cast<int64_t>(m_timeStep)) * (K / 100.0);
    a_j.jobPriority = TruncSaturate(base);
    return Saturate(static_cast<int64_t>(a_j.jobPriority) + a_j.priorityModifier);
}

// The key is calculated before anything is stored, so an unknown job type or partition throws and
// leaves the queue unchanged. The caller's object gets its jobPriority set as well. Nothing is
// activated here; that takes a separate Activate.
void rm_Queue::Insert(rm_JobParams& a_j)
{
    log_FUNC_CLS_m(rm_Queue, Insert);
    cmn_MutexLock l(m_queue_x);
    const int32_t key = CalcPriority(a_j);
    m_allocQueue_p->emplace(key, a_j);
}

void rm_Queue::Remove(uint64_t a_jobID)
{
    log_FUNC_CLS_m(rm_Queue, Remove);
    cmn_MutexLock l(m_queue_x);
    // A job can have several requests waiting, so the loop runs on after a hit. An unknown job id
    // changes nothing.
    for (auto it = m_allocQueue_p->begin(); it != m_allocQueue_p->end();)
    {
        if (it->second.jobID == a_jobID)
        {
            it = EraseAndForget(it);
        }
        else
        {
            ++it;
        }
    }
}

// Returns a copy of the job's highest-placed request and throws ie_JOBNOTFOUND when there is none.
// GetJob returns all of the job's requests and an empty vector instead.
rm_JobParams rm_Queue::Find(uint64_t a_jobId)
{
    log_FUNC_CLS_m(rm_Queue, Find);
    cmn_MutexLock l(m_queue_x);
    for (const auto& e : *m_allocQueue_p)
    {
        if (e.second.jobID == a_jobId)
        {
            return e.second;
        }
    }
    throw zyn_Error(ie_JOBNOTFOUND, "no such job in queue");
}

// Takes no lock itself, so it can be called with or without m_queue_x held. Allocate sets the
// counter back to zero when it starts its walk; a count after that makes ShouldRestart end the
// walk.
void rm_Queue::Activate()
{
    m_actQueueCnt.Inc();
}

size_t rm_Queue::Size()
{
    cmn_MutexLock l(m_queue_x);
    return m_allocQueue_p->size();
}

// The caller holds m_queue_x and must call FlushTells after letting it go, because dropped
// requests leave messages behind. Keys grow with waiting time at different speeds, so the order
// can change without any request having been touched.
void rm_Queue::Recalc()
{
    log_FUNC_CLS_m(rm_Queue, Recalc);
    // The new keys first (nothing moves yet, so an error leaves the queue as it was); the tree is
    // rebuilt only when a key changed or a request goes.
    constexpr int64_t dropKey = std::numeric_limits<int64_t>::min();
    // keys[i] belongs to the i-th entry in tree order; the rebuild below walks the same unchanged
    // tree, so the index stays in step. The elements are 64 bits wide so that dropKey lies outside
    // the range of real keys.
    std::vector<int64_t> keys;
    keys.reserve(m_allocQueue_p->size());
    bool same = true;
    // The priorities of the last request's partition and type, read once for its neighbours.
    PrioMemo memo;
    for (auto it = m_allocQueue_p->begin(); it != m_allocQueue_p->end(); ++it)
    {
        Prefetch(it);
        try
        {
            const int32_t key = CalcPriority(it->second, &memo);
            same = same && key == it->first;
            keys.push_back(key);
        }
        catch (const zyn_Error& ex)
        {
            // A request whose partition went away must not stall every later pass.
            if (ex.GetError() != ie_PARTSTATNF)
            {
                throw;
            }
            log_DBG_m(dbg_LOW,
                      "Will delete Resource Request. Partition Unregistered meanwhile (job "
                          << it->second.jobID << ", partition " << it->second.partName << ")");
            keys.push_back(dropKey);
            same = false;
        }
    }
    std::vector<rm_JobParams> dropped;
    if (!same)
    {
        // Entries move node by node (no copy of a request); equal keys keep their order. Keys
        // mostly keep the order they had, so the end is the usual place of the next node
        // (amortised O(1); a hint that does not fit falls back to the place insert gives).
        auto fresh = std::make_unique<rm_AllocQueue_t>();
        size_t i = 0;
        for (auto it = m_allocQueue_p->begin(); it != m_allocQueue_p->end(); ++i)
        {
            Prefetch(it);
            if (keys[i] == dropKey)
            {
                // Copied because the node stays in the old tree and is destroyed with it, while
                // the message needs the job's id and reference afterwards.
                dropped.push_back(it->second);
                ++it;
                continue;
            }
            // The iterator moves on before the extraction, which takes its node out of this tree;
            // advancing it afterwards would walk from a node that no longer belongs here.
            auto node = m_allocQueue_p->extract(it++);
            node.key() = static_cast<int32_t>(keys[i]);
            fresh->insert(fresh->end(), std::move(node));
        }
        delete m_allocQueue_p;
        m_allocQueue_p = fresh.release();
    }
    for (rm_JobParams& j : dropped)
    {
        TellJobFailed(j, ie_PARTSTATNF, rm_FailedAt_e::REQUEST);
    }
    if (g_cmn.dbg.IsActive() && g_cmn.dbg.GetLevel() == dbg_DETAIL)
    {
        Print();
    }
}

// Takes no lock; the caller holds m_queue_x, as Recalc's callers do.
void rm_Queue::Print()
{
    log_FUNC_CLS_m(rm_Queue, Print);
    if (!g_cmn.dbg.Wants(dbg_DETAIL))
    {
        return;
    }
    std::ostringstream s;
    s << "------------- Printing Queue (start)-------------------------\n";
    for (const auto& e : *m_allocQueue_p)
    {
        struct tm tmv
        {
        };
        char buf[64] = {};
        time_t t = e.second.startTime;
        localtime_r(&t, &tmv);
        asctime_r(&tmv, buf);
        std::string at(buf);
        // asctime_r ends its text with a newline, which would split each entry over two lines.
        if (!at.empty() && at.back() == '\n')
        {
            at.pop_back();
        }
        s << "JobID:" << e.second.jobID << "  Priority:" << e.first << " Insert Time:" << at
          << "\n";
    }
    s << "------------- Printing Queue (end)---------------------------";
    log_DBG_m(dbg_DETAIL, s.str());
}

std::vector<rm_JobParams> rm_Queue::GetAllJobs()
{
    cmn_MutexLock l(m_queue_x);
    std::vector<rm_JobParams> v;
    for (const auto& e : *m_allocQueue_p)
    {
        v.push_back(e.second);
    }
    return v;
}

// Pairs each request with its tree key in queue order. The key includes the modifier, which the
// request's own jobPriority does not.
std::vector<std::pair<int32_t, rm_JobParams>> rm_Queue::GetQueueView()
{
    cmn_MutexLock l(m_queue_x);
    std::vector<std::pair<int32_t, rm_JobParams>> v;
    v.reserve(m_allocQueue_p->size());
    for (const auto& e : *m_allocQueue_p)
    {
        v.emplace_back(e.first, e.second);
    }
    return v;
}

std::vector<rm_JobParams> rm_Queue::GetJob(uint64_t a_jobID)
{
    log_FUNC_CLS_m(rm_Queue, GetJob);
    cmn_MutexLock l(m_queue_x);
    std::vector<rm_JobParams> v;
    for (const auto& e : *m_allocQueue_p)
    {
        if (e.second.jobID == a_jobID)
        {
            v.push_back(e.second);
        }
    }
    if (v.empty())
    {
        log_DBG_m(dbg_NORM, "No jobs found in rm->queue");
    }
    return v;
}

// The new modifier replaces the old one rather than adding to it, on every waiting request of the
// job, and the queue is reordered at once.
void rm_Queue::ModifyPriority(uint64_t a_jobID, int32_t a_modifier)
{
    log_FUNC_CLS_m(rm_Queue, ModifyPriority);
    {
        cmn_MutexLock l(m_queue_x);
        for (auto& e : *m_allocQueue_p)
        {
            if (e.second.jobID == a_jobID)
            {
                e.second.priorityModifier = a_modifier;
            }
        }
        log_DBG_m(dbg_LOW, "New modifier for job:" << a_jobID << " = " << a_modifier);
        Recalc();
    }
    // Called outside the block above because it takes m_queue_x itself and then makes remote
    // calls.
    FlushTells();
}

void rm_Queue::SetPhase(uint64_t a_jobID, uint32_t a_phase)
{
    log_FUNC_CLS_m(rm_Queue, SetPhase);
    log_DBG_m(dbg_DETAIL, "Setting phase of Job " << a_jobID << " to " << a_phase);
    {
        cmn_MutexLock l(m_queue_x);
        for (auto& e : *m_allocQueue_p)
        {
            if (e.second.jobID == a_jobID)
            {
                e.second.phase = static_cast<int32_t>(a_phase);
            }
        }
        Recalc();
    }
    FlushTells();
}

// Both bits must be set on the same medium; one open medium and another one in use do not count. A
// pool without media gives false.
bool rm_Queue::IsOpenMediumInUse(int32_t a_poolKey)
{
    for (uint32_t st : m_host->SelectMediumStatusByPool(a_poolKey))
    {
        if ((st & rm_MEDIUM_ST_OPEN) != 0 && (st & rm_MEDIUM_ST_IN_USE) != 0)
        {
            return true;
        }
    }
    return false;
}

void rm_Queue::Disable()
{
    log_FUNC_CLS_m(rm_Queue, Disable);
    cmn_MutexLock l(m_queue_x);
    m_disable = true;
    Activate();
}

// The first member tells whether the job hears of the failure, the second whether it is marked as
// not answering. A communication error during the pass gives {false, true}, while at hand-over the
// job is not marked. ie_NO_RESOURCE_FOUND is kept silent only in the pass; at REQUEST the job is
// told.
rm_TellRule rm_TellRule::Of(int a_code, rm_FailedAt_e a_at)
{
    if (a_code == ie_IPC_ORB_EXCEPTION)
    {
        return {false, a_at != rm_FailedAt_e::HANDOVER};
    }
    if (a_at == rm_FailedAt_e::PASS &&
        (a_code == ie_NO_RESOURCE_FOUND || a_code == ie_RESOURCE_OFFLINE))
    {
        return {false, false};
    }
    return {true, false};
}

void rm_Queue::TellJobFailed(rm_JobParams& a_job, int a_code, rm_FailedAt_e a_at)
{
    TellJobFailed(a_job.jobID, a_job.iJob.in(), a_code, a_at);
}

// Only queues the message; the caller holds m_queue_x, which guards m_tells and m_deadJobs.
// Nothing is queued for a nil job reference.
void rm_Queue::TellJobFailed(uint64_t a_jobID, tlx::i_Job_ptr a_job, int a_code, rm_FailedAt_e a_at)
{
    log_FUNC_CLS_m(rm_Queue, TellJobFailed);
    const rm_TellRule rule = rm_TellRule::Of(a_code, a_at);
    if (rule.notAnswering)
    {
        // The job did not answer: telling it again would only wait another call time-out.
        log_DBG_m(dbg_NORM, "Job " << a_jobID << " did not answer; it is not told of the drop.");
        m_deadJobs.insert(a_jobID);
    }
    else if (a_code == ie_IPC_ORB_EXCEPTION)
    {
        log_DBG_m(dbg_NORM, "Job " << a_jobID << " did not answer; it is not told.");
    }
    if (!rule.tell || CORBA::is_nil(a_job))
    {
        return;
    }
    // The message needs a reference of its own, since the request that a_job came from may be
    // erased before FlushTells runs.
    m_tells.push_back(rm_PendingTell{a_jobID, tlx::i_Job::_duplicate(a_job), a_code, false});
}

// The request stays in the queue. The true flag makes FlushTells call ReportResourcesOffline, and
// the code 0 then serves only its log text.
void rm_Queue::TellOffline(rm_JobParams& a_job)
{
    if (!CORBA::is_nil(a_job.iJob.in()))
    {
        m_tells.push_back(rm_PendingTell{a_job.jobID, a_job.iJob, 0, true});
    }
}

// On true the iterator has already moved on, so the caller must continue without advancing it; on
// false it is untouched. A job's further requests wait until the grant collected in this pass has
// been handed over.
bool rm_Queue::SkipAssigningJob(rm_AllocQueue_it& a_it)
{
    if (m_assigning.empty() || m_assigning.count(a_it->second.jobID) == 0)
    {
        return false;
    }
    log_FUNC_CLS_m(rm_Queue, SkipAssigningJob);
    log_DBG_m(dbg_NORM, "Job " << a_it->second.jobID
                               << " has a grant of this pass; request left for the next.");
    m_waitedForAssign = true;
    ++a_it;
    return true;
}

void rm_Queue::FlushAssigns()
{
    log_FUNC_CLS_m(rm_Queue, FlushAssigns);
    std::vector<rm_PendingAssign> assigns;
    bool waited = false;
    {
        cmn_MutexLock l(m_queue_x);
        // The lists are emptied under the lock and worked through without it, so a slow job does
        // not block Insert or Remove. Grants collected from here on belong to the next flush.
        assigns.swap(m_assigns);
        m_assigning.clear();
        waited = m_waitedForAssign;
        m_waitedForAssign = false;
    }
    for (rm_PendingAssign& a : assigns)
    {
        int code = 0;
        try
        {
            ipc_CALL_m(a.job->AssignResources(a.assign));
            continue;
        }
        catch (const zyn_Exception& e)
        {
            log_ERR_m(log_ERROR,
                      "Caught exception on AssignResources: " << e << "\n"
                                                              << "will release resources.");
            code = e.GetError();
        }
        // A failed release is only logged: the job must still hear of the failure, and the
        // remaining grants must still be handed over.
        try
        {
            m_host->ReleaseResource(a.params, a.assign);
        }
        catch (const zyn_Exception& e)
        {
            log_ERR_m(log_ERROR,
                      "Release after a failed hand-over to job " << a.jobID << ": " << e);
        }
        cmn_MutexLock l(m_queue_x);
        TellJobFailed(a.jobID, a.job.in(), code, rm_FailedAt_e::HANDOVER);
    }
    // Requests passed over by SkipAssigningJob get another pass. The activation comes after all
    // hand-overs, so that these have been attempted by then.
    if (waited)
    {
        Activate();
    }
}

void rm_Queue::FlushTells()
{
    log_FUNC_CLS_m(rm_Queue, FlushTells);
    std::vector<rm_PendingTell> tells;
    std::set<uint64_t> dead;
    {
        cmn_MutexLock l(m_queue_x);
        tells.swap(m_tells);
        // A local copy, so jobs that fail to answer during this flush can be added without the
        // lock. A job with three messages that fails on the first thus costs one time-out, not
        // three. Failed messages are not repeated.
        dead = m_deadJobs;
    }
    for (rm_PendingTell& t : tells)
    {
        if (dead.count(t.jobID) != 0)
        {
            log_DBG_m(dbg_NORM,
                      "Job " << t.jobID << " did not answer; not told of failure " << t.code);
            continue;
        }
        try
        {
            if (t.offline)
            {
                ipc_CALL_m(t.job->ReportResourcesOffline());
            }
            else
            {
                ipc_CALL_m(t.job->ResourceAllocFailed(t.code));
            }
        }
        catch (const zyn_BaseException& e)
        {
            log_ERR_m(log_WARNING,
                      "Could not tell job " << t.jobID << " of failure " << t.code << ": " << e);
            if (e.GetError() == ie_IPC_ORB_EXCEPTION)
            {
                dead.insert(t.jobID);
            }
        }
    }
}

void rm_Queue::RunPass()
{
    try
    {
        // The walk of the catalogue that fills the media's memory runs before the queue lock.
        if (m_memoOn &&
            (m_alloc != nullptr || (m_host != nullptr && m_host->GetDBThread() != nullptr)))
        {
            Alloc().PrepareMemory();
        }
        cmn_MutexLock l(m_queue_x);
        Process();
    }
    catch (...)
    {
        // Grants made before the error are already booked, so they are handed over before the
        // exception goes on. Unwinding has released the queue lock by now, and both flushes need
        // to take it.
        FlushAssigns();
        FlushTells();
        throw;
    }
    // The order matters: a failed hand-over queues a message that the second call then sends.
    FlushAssigns();
    FlushTells();
}

// A given allocator stays the caller's; one built here is owned by m_ownAlloc, and m_alloc merely
// points to it. Later calls return the same object.
rm_Allocator& rm_Queue::Alloc()
{
    if (m_alloc != nullptr)
    {
        return *m_alloc;
    }
    rm_DBThread* db = (m_host != nullptr) ? m_host->GetDBThread() : nullptr;
    if (db == nullptr)
    {
        throw zyn_InternalError(ie_NYI, "No database thread for the allocation");
    }
    m_ownAlloc = std::make_unique<rm_DBAllocator>(*db);
    m_alloc = m_ownAlloc.get();
    return *m_alloc;
}

void rm_Queue::Process()
{
    log_FUNC_CLS_m(rm_Queue, Process);
    // Jobs that did not answer in the last pass get a new chance in this one.
    m_deadJobs.clear();
    Recalc();
    // Tested after Recalc, which may have dropped the last request; Allocate reads the first entry
    // without a check.
    if (m_allocQueue_p->empty())
    {
        log_DBG_m(dbg_NORM, "Queue is empty");
        return;
    }
    Allocate();
    if (g_cmn.envVar.GetOperationMode() == TLX_NO_LA_MODE)
    {
        GetRequiredAction();
    }
}

rm_AllocQueue_it rm_Queue::EraseAndForget(rm_AllocQueue_it a_it)
{
    // A grant or a drop may have changed the catalogue: no refusal is known any more.
    m_refusals.clear();
    return m_allocQueue_p->erase(a_it);
}

// Follows the same convention as SkipAssigningJob: true means that the iterator has already
// advanced.
bool rm_Queue::SkipDeadJob(rm_AllocQueue_it& a_it)
{
    log_FUNC_CLS_m(rm_Queue, SkipDeadJob);
    if (m_deadJobs.count(a_it->second.jobID) == 0)
    {
        return false;
    }
    log_DBG_m(dbg_NORM, "Job " << a_it->second.jobID
                               << " did not answer in this pass; request left for the next.");
    ++a_it;
    return true;
}

// a_it must point to an entry, not to the end, as its successor is taken at once.
void rm_Queue::Prefetch(rm_AllocQueue_it a_it)
{
    // A pass over a long queue waits on memory (a request's node and its table lie apart on the
    // heap): the next request's table and the node after it are fetched while this one is served.
    auto next = std::next(a_it);
    if (next == m_allocQueue_p->end())
    {
        return;
    }
    __builtin_prefetch(next->second.m_resources.data());
    auto after = std::next(next);
    if (after != m_allocQueue_p->end())
    {
        const char* node = reinterpret_cast<const char*>(&after->second);
        // Steps of 64 bytes touch each cache line of that usual size; a request of 200 bytes would
        // take four fetches, at 0, 64, 128 and 192.
        for (size_t off = 0; off < sizeof(rm_JobParams); off += 64)
        {
            __builtin_prefetch(node + off);
        }
    }
}

// Both counters were zeroed at the start of Allocate, so a non-zero value means something arrived
// during this walk. Going on would serve lower priorities before a higher one that could now
// succeed.
bool rm_Queue::ShouldRestart(bool)
{
    log_FUNC_CLS_m(rm_Queue, ShouldRestart);
    if (m_actQueueCnt.Count() != 0)
    {
        log_DBG_m(dbg_NORM, "Got new resources. Restarting resource allocation.");
        return true;
    }
    if (m_SysState.GetReleaseCnt() > 0)
    {
        log_DBG_m(dbg_NORM, "Got new drive resources. Restarting resource allocation.");
        return true;
    }
    return false;
}

void rm_Queue::Allocate()
{
    log_FUNC_CLS_m(rm_Queue, Allocate);
    // Held for the whole walk, so threshold and percentage stay the same from the first request to
    // the last.
    cmn_MutexLock pl(m_params_x);
    const int32_t first = m_allocQueue_p->begin()->first;
    // The cut-off is a percentage of the top key: a first key of 560 at 50 % gives 280, and
    // requests below 280 wait. The 64-bit product keeps a key near the int32 limit from
    // overflowing.
    const int32_t threshold =
        static_cast<int32_t>((static_cast<int64_t>(first) * m_resourceAllocationTreshold) / 100);
    log_DBG_m(dbg_DETAIL, "Queue size:          " << m_allocQueue_p->size());
    log_DBG_m(dbg_DETAIL, "Load threshold:       " << m_loadTreshold);
    log_DBG_m(dbg_DETAIL, "Priority of First:   " << first);
    log_DBG_m(dbg_DETAIL, "Threshold at:         " << threshold);
    log_DBG_m(dbg_DETAIL, "Processing Queue:    " << m_allocQueue_p->size());
    // Cleared before the first request is tried, so that an activation or release from here on is
    // noticed and not wiped out.
    m_actQueueCnt.Reset();
    m_SysState.ResetReleaseCnt();
    m_refusals.clear();

    if (!g_cmn.envVar.isKVL)
    {
        log_DBG_m(dbg_NORM, "Checking IE station in ODA L10 locked");
        if (!m_host->IsIEStationLocked())
        {
            log_DBG_m(dbg_NORM, "IE is unlocked. Restart Allocation.");
            for (auto& e : *m_allocQueue_p)
            {
                e.second.waitReason = "the import/export station is unlocked";
            }
            return;
        }
    }
    const bool noLA = g_cmn.envVar.GetOperationMode() == TLX_NO_LA_MODE;

    // Drops a request for good; the job hears of it by the rule of rm_TellRule.
    auto drop = [&](rm_AllocQueue_it a_it, const zyn_Error& a_e) -> rm_AllocQueue_it
    {
        log_ERR_m(log_WARNING, "Caught exception on AllocateJobResources: "
                                   << a_e << "\nremoving job from list");
        // Must come before the erase, which destroys the request read here.
        TellJobFailed(a_it->second, a_e.GetError(), rm_FailedAt_e::PASS);
        return EraseAndForget(a_it);
    };

    auto it = m_allocQueue_p->begin();
    while (it != m_allocQueue_p->end())
    {
        const int32_t k = it->first;
        log_DBG_m(dbg_DETAIL, "Resource allocation loop processing jobs with priority: " << k);
        // The tree runs from high to low, so once one key is below the threshold all later ones
        // are too, and they only get their wait reason.
        if (k < threshold)
        {
            log_DBG_m(dbg_DETAIL, "Priority smaller than threshold ( "
                                      << k << " < " << threshold << " ). Exiting allocation.");
            const std::string below = "priority below the allocation threshold " +
                                      std::to_string(threshold) + " (" +
                                      std::to_string(m_resourceAllocationTreshold) +
                                      " % of the first request's " + std::to_string(first) + ")";
            for (; it != m_allocQueue_p->end(); ++it)
            {
                it->second.waitReason = below;
            }
            return;
        }
        // Counted per priority level: each level starts again from zero.
        uint32_t loadNeeded = 0;
        // Pass 1: loaded media only.
        while (it != m_allocQueue_p->end() && it->first == k)
        {
            Prefetch(it);
            if (SkipDeadJob(it) || SkipAssigningJob(it))
            {
                continue;
            }
            // Goes in as 1; coming back as 0 from a refused request, it marks one that needs a
            // load.
            uint32_t countLoadedOK = 1;
            // Cleared before each attempt, so that the wait reason below cannot show the text of
            // an earlier request.
            m_refusal.clear();
            try
            {
                if (AllocateJobResources(it->second, 1, countLoadedOK))
                {
                    it = EraseAndForget(it);
                }
                else
                {
                    if (noLA && (it->second.jobType == tlx::job_RECALL ||
                                 it->second.jobType == tlx::job_BCKGRND_RECALL))
                    {
                        log_DBG_m(dbg_NORM, "No online resource for recall found. "
                                                << "Reporting offline informations...");
                        TellOffline(it->second);
                    }
                    if (countLoadedOK == 0)
                    {
                        ++loadNeeded;
                    }
                    it->second.waitReason =
                        !m_refusal.empty() ? m_refusal
                        : noLA             ? "no free resource for it in the last pass"
                                           : "no free resource with its medium loaded; a load is "
                                             "tried next";
                    ++it;
                }
            }
            catch (const zyn_Error& e)
            {
                it = drop(it, e);
            }
            if (ShouldRestart(true))
            {
                return;
            }
            // With a threshold of 70, the 71st such request ends the first walk, so that a long
            // level does not hold up the loads.
            if (loadNeeded > m_loadTreshold)
            {
                log_DBG_m(dbg_NORM,
                          "Jobs that require load are piling up in queue. Allow load to happen.");
                break;
            }
        }
        // Pass 2: loads allowed.
        if (!noLA)
        {
            // The second walk starts again at the top of the level, because the first may have
            // stopped midway and erased entries. If the level is now empty, lower_bound yields a
            // lower key or the end, and the loop does not run.
            it = m_allocQueue_p->lower_bound(k);
            while (it != m_allocQueue_p->end() && it->first == k)
            {
                Prefetch(it);
                if (ShouldRestart(true))
                {
                    return;
                }
                if (SkipDeadJob(it) || SkipAssigningJob(it))
                {
                    continue;
                }
                uint32_t counter = 1;
                m_refusal.clear();
                try
                {
                    if (AllocateJobResources(it->second, 2, counter))
                    {
                        it = EraseAndForget(it);
                    }
                    else
                    {
                        it->second.waitReason =
                            !m_refusal.empty() ? m_refusal
                                               : "no free drive or usable medium for it in the "
                                                 "last pass (every one in use, offline or full)";
                        ++it;
                    }
                }
                catch (const zyn_Error& e)
                {
                    // Only zyn_Error costs the request its place; other exceptions leave the walk
                    // and reach RunPass, which flushes and throws again.
                    it = drop(it, e);
                }
            }
        }
        // Looked up by key because the first walk may have left the iterator in the middle of the
        // level; this gives the first entry of the next lower one.
        it = m_allocQueue_p->upper_bound(k);
    }
}
