/*
 * Holds the scheduling limits in rm_SysState and runs the executor thread of rm_Queue. Init starts
 * the thread, Activate wakes it, Disable asks it to end and WaitExecutorEnded joins it, in that
 * order. m_state_x guards the thread's life cycle and m_params_x the tuning values, so changing
 * those never waits for the executor's state.
 */
#include "rm_queue_standin.h"

rm_SysState::rm_SysState(i_ResourceManager_i* a_iRM) : m_iRM(a_iRM) {}

void rm_SysState::Init(int32_t a_maxDrivesRecall, int32_t a_maxDrivesMig, int32_t a_maxDrivesReorg,
                       int32_t a_maxDrivesAdmin, int32_t a_maxDrivesRecovery,
                       int32_t a_maxDrivesMaint, int32_t a_resDrivesRecall, int32_t a_adminPriority,
                       int32_t a_initPriority, int32_t a_resyncPriority, int32_t a_scanPriority,
                       int32_t a_backupPriority, uint32_t a_ommRetentionTime,
                       uint32_t a_systemMaxDrivePowerConsumptionratio,
                       uint32_t a_systemMaxMediumReadRetryRate,
                       uint32_t a_systemMaxMediumWrtRelocationRate,
                       uint32_t a_systemCriticalDriveTemperature, uint32_t a_maxCloudMigrations,
                       uint32_t a_maxCloudRecalls, uint32_t a_maxCloudAdmin)
{
    Refresh(a_maxDrivesRecall, a_maxDrivesMig, a_maxDrivesReorg, a_maxDrivesAdmin,
            a_maxDrivesRecovery, a_maxDrivesMaint, a_resDrivesRecall, a_adminPriority,
            a_initPriority, a_resyncPriority, a_scanPriority, a_backupPriority, a_ommRetentionTime,
            a_systemMaxDrivePowerConsumptionratio, a_systemMaxMediumReadRetryRate,
            a_systemMaxMediumWrtRelocationRate, a_systemCriticalDriveTemperature,
            a_maxCloudMigrations, a_maxCloudRecalls, a_maxCloudAdmin);
    // Refresh has released the lock by now, so it can be taken again. m_readsectorPriority is set
    // only here: after Init with admin priority 5 and Refresh with 8, it is still 5.
    cmn_MutexLock l(m_status_x);
    m_readsectorPriority = a_adminPriority;
}

void rm_SysState::Refresh(int32_t a_maxDrivesRecall, int32_t a_maxDrivesMig,
                          int32_t a_maxDrivesReorg, int32_t a_maxDrivesAdmin,
                          int32_t a_maxDrivesRecovery, int32_t a_maxDrivesMaint,
                          int32_t a_resDrivesRecall, int32_t a_adminPriority,
                          int32_t a_initPriority, int32_t a_resyncPriority, int32_t a_scanPriority,
                          int32_t a_backupPriority, uint32_t a_ommRetentionTime,
                          uint32_t a_systemMaxDrivePowerConsumptionratio,
                          uint32_t a_systemMaxMediumReadRetryRate,
                          uint32_t a_systemMaxMediumWrtRelocationRate,
                          uint32_t a_systemCriticalDriveTemperature, uint32_t a_maxCloudMigrations,
                          uint32_t a_maxCloudRecalls, uint32_t a_maxCloudAdmin)
{
    log_FUNC_CLS_m(rm_SysState, Refresh);
    // One lock covers the whole set, but each getter locks for itself, so two getter calls in a
    // row may return values from before and after a Refresh.
    cmn_MutexLock l(m_status_x);
    m_maxDrivesRecall = a_maxDrivesRecall;
    m_maxDrivesMig = a_maxDrivesMig;
    m_maxDrivesReorg = a_maxDrivesReorg;
    m_maxDrivesAdmin = a_maxDrivesAdmin;
    m_maxDrivesRecovery = a_maxDrivesRecovery;
    m_maxDrivesMaint = a_maxDrivesMaint;
    m_resDrivesRecall = a_resDrivesRecall;
    m_adminPriority = a_adminPriority;
    m_initPriority = a_initPriority;
    m_resyncPriority = a_resyncPriority;
    m_scanPriority = a_scanPriority;
    m_backupPriority = a_backupPriority;
    m_ommRetentionTime = a_ommRetentionTime;
    m_systemMaxDrivePowerConsumptionratio = a_systemMaxDrivePowerConsumptionratio;
    m_systemMaxMediumReadRetryRate = a_systemMaxMediumReadRetryRate;
    m_systemMaxMediumWrtRelocationRate = a_systemMaxMediumWrtRelocationRate;
    m_systemCriticalDriveTemperature = a_systemCriticalDriveTemperature;
    m_maxCloudMigrations = a_maxCloudMigrations;
    m_maxCloudRecalls = a_maxCloudRecalls;
    m_maxCloudAdmin = a_maxCloudAdmin;
}

uint32_t rm_SysState::GetOMMRetentionTime() const
{
    cmn_MutexLock l(m_status_x);
    return m_ommRetentionTime;
}
int32_t rm_SysState::GetAdminPriority() const
{
    cmn_MutexLock l(m_status_x);
    return m_adminPriority;
}
int32_t rm_SysState::GetBackupPriority() const
{
    cmn_MutexLock l(m_status_x);
    return m_backupPriority;
}
uint32_t rm_SysState::GetCriticalDriveTemperature() const
{
    cmn_MutexLock l(m_status_x);
    return m_systemCriticalDriveTemperature;
}
int32_t rm_SysState::GetMaxDrivesRecall() const
{
    cmn_MutexLock l(m_status_x);
    return m_maxDrivesRecall;
}

// Thread wrapper that runs ExecutorLoop of its queue; it holds a bare pointer, so the queue must
// outlive the thread.
class rm_QueueExecutor : public cmn_Thread
{
public:
    explicit rm_QueueExecutor(rm_Queue* a_queue) : cmn_Thread(nullptr, PRIO_NORM), m_queue(a_queue)
    {
    }

protected:
    void* RunUndetached(void*) override
    {
        m_queue->ExecutorLoop();
        return nullptr;
    }

private:
    rm_Queue* m_queue;
};

rm_Queue::rm_Queue(i_ResourceManager_i* a_iRM)
    : m_SysState(a_iRM), m_iRM(a_iRM), m_state_c(m_state_x)
{
}

rm_Queue::~rm_Queue()
{
    // Must come before the wait, or the join would wait for a loop that nobody has told to end.
    Disable();
    WaitExecutorEnded();
}

void rm_Queue::Init(int32_t a_rATreshold, int32_t a_timeStep, int32_t a_phaseFactor)
{
    log_FUNC_CLS_m(rm_Queue, Init);
    // Done before the check below, so a repeated Init still updates the tuning values even though
    // it starts no second thread. After Disable no executor is started either, since m_disable is
    // never cleared.
    Refresh(a_rATreshold, a_timeStep, a_phaseFactor);
    cmn_MutexLock l(m_state_x);
    if (m_queueExec != nullptr || m_disable)
    {
        return;
    }
    m_queueExec = new rm_QueueExecutor(this);
    // Set while m_state_x is held; the new thread needs that lock for its first pass and so cannot
    // clear the flag before Init is through.
    m_queueActive = true;
    try
    {
        m_queueExec->StartUndetached();
    }
    catch (...)
    {
        // Undoes the set-up; a flag left true would make WaitExecutorEnded wait forever for a
        // thread that never ran.
        delete m_queueExec;
        m_queueExec = nullptr;
        m_queueActive = false;
        throw;
    }
}

void rm_Queue::Refresh(int32_t a_rATreshold, int32_t a_timeStep, int32_t a_phaseFactor)
{
    cmn_MutexLock l(m_params_x);
    m_resourceAllocationTreshold = a_rATreshold;
    m_timeStep = a_timeStep;
    m_phaseFactor = a_phaseFactor;
}

void rm_Queue::Activate()
{
    m_actQueueCnt.Inc();
}

void rm_Queue::Disable()
{
    {
        cmn_MutexLock l(m_state_x);
        m_disable = true;
    }
    // Ends the executor's wait at once instead of at its timeout. The flag must be set first, or
    // the executor could wake, still read false and go back to waiting.
    m_actQueueCnt.Inc();
}

void rm_Queue::WaitExecutorEnded()
{
    rm_QueueExecutor* exec = nullptr;
    {
        cmn_MutexLock l(m_state_x);
        // Taking the pointer out under the lock makes sure that only one caller joins and deletes
        // the thread, even if several wait.
        exec = m_queueExec;
        m_queueExec = nullptr;
    }
    if (exec != nullptr)
    {
        // Joined without m_state_x, since the executor needs that lock to read m_disable and to
        // report its end.
        exec->Join();
        delete exec;
    }
    cmn_MutexLock l(m_state_x);
    // Serves callers that found no pointer because another one is already joining; if no thread
    // was started, the flag is false and they return at once.
    while (m_queueActive)
    {
        m_state_c.Wait();
    }
}

bool rm_Queue::IsActive() const
{
    cmn_MutexLock l(m_state_x);
    return m_queueActive;
}

uint64_t rm_Queue::GetPassCount() const
{
    cmn_MutexLock l(m_state_x);
    return m_passes;
}

int32_t rm_Queue::GetResourceAllocationTreshold() const
{
    cmn_MutexLock l(m_params_x);
    return m_resourceAllocationTreshold;
}

// Each round checks for the end, counts a pass and then waits. The first pass is counted before
// any wait, so a start followed by one wake-up or timeout gives 2 passes.
void rm_Queue::ExecutorLoop()
{
    log_FUNC_CLS_m(rm_Queue, ExecutorLoop);
    for (;;)
    {
        {
            cmn_MutexLock l(m_state_x);
            if (m_disable)
            {
                break;
            }
            ++m_passes;
        }
        // One pass over an empty queue: nothing to allocate.
        m_actQueueCnt.WaitAccessed(m_reactivationTimeout);
        // An Inc that arrives between the wait and this reset needs no wait of its own: Disable
        // sets m_disable before its Inc, so the check at the top of the next round sees it.
        m_actQueueCnt.Reset();
    }
    log_DBG_m(dbg_NORM, "Queue executor ended.");
    cmn_MutexLock l(m_state_x);
    // Cleared as the last step under the lock, so that a waiter that sees false knows the loop is
    // over.
    m_queueActive = false;
    m_state_c.Broadcast();
}
