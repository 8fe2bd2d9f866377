/*
 * Runs a thread that sleeps on a condition until its period passes, Wake signals or Stop asks it
 * to end. Start and Stop share m_shutdown and m_joinable with it under m_x. m_shutdown is never
 * reset, so a stopped monitor cannot be used again.
 */
#include "rm_poolmonitor_standin.h"

rm_PoolMonitor::rm_PoolMonitor(i_ResourceManager_i* a_iRM, rm_DBThread& a_dbThread,
                               uint32_t a_waitTime, int32_t a_minScratchPoolSize)
    : cmn_Thread(nullptr, PRIO_NORM), m_iRM(a_iRM), m_dbThread(a_dbThread), m_waitTime(a_waitTime),
      m_minScratchPoolSize(a_minScratchPoolSize), m_c(m_x)
{
}

void rm_PoolMonitor::Start()
{
    // Holding the lock keeps Stop from looking before m_joinable is set. If the start throws, the
    // flag stays false and Stop won't join.
    cmn_MutexLock l(m_x);
    StartUndetached();
    m_joinable = true;
}

void rm_PoolMonitor::Stop()
{
    {
        cmn_MutexLock l(m_x);
        m_shutdown = true;
        m_c.Broadcast();
        if (!m_joinable)
        {
            return;
        }
        m_joinable = false;
    }
    // Joined without the lock, because the thread needs m_x to return from its wait and see
    // m_shutdown.
    Join();
}

void rm_PoolMonitor::Wake(uint64_t a_mediaAllocated)
{
    log_FUNC_CLS_m(rm_PoolMonitor, Wake);
    log_DBG_m(dbg_DETAIL, "Pool monitor woken for medium " << a_mediaAllocated);
    cmn_MutexLock l(m_x);
    m_woken = true;
    m_c.Signal();
}

void rm_PoolMonitor::Refresh(int32_t a_minScratchPoolSize)
{
    log_FUNC_CLS_m(rm_PoolMonitor, Refresh);
    log_DBG_m(dbg_DETAIL, "Minimum scratch pool size: " << a_minScratchPoolSize);
    m_minScratchPoolSize = a_minScratchPoolSize;
}

void* rm_PoolMonitor::RunUndetached(void*)
{
    log_FUNC_CLS_m(rm_PoolMonitor, Run);
    cmn_MutexLock l(m_x);
    while (!m_shutdown)
    {
        unsigned long sec = 0;
        unsigned long nsec = 0;
        // The deadline is worked out anew in each round, so a wake-up restarts the full period.
        cmn_Thread::GetTime(sec, nsec, m_waitTime);
        m_c.TimedWait(sec, nsec);
        m_woken = false;
    }
    log_DBG_m(dbg_NORM, "Pool monitor thread ended.");
    return nullptr;
}
