#pragma once
// Stand-in for the pool monitor thread of the media lifecycle: waits for its period, a wake-up or
// Stop, and checks nothing. The media-lifecycle subsystem replaces this file with rm_poolmonitor.

#include <atomic>
#include <cstdint>

#include "cmn.h"

class i_ResourceManager_i;
class rm_DBThread;

class rm_PoolMonitor : public cmn_Thread
{
public:
    rm_PoolMonitor(i_ResourceManager_i* a_iRM, rm_DBThread& a_dbThread, uint32_t a_waitTime,
                   int32_t a_minScratchPoolSize);

    // Starts the thread (joinable; the owner deletes the monitor after Stop).
    void Start();
    // Asks the thread to end and waits until it has.
    void Stop();
    // Wakes the monitor for a medium taken from the free media.
    void Wake(uint64_t a_mediaAllocated);
    void Refresh(int32_t a_minScratchPoolSize);
    int32_t GetMinScratchPoolSize() const { return m_minScratchPoolSize.load(); }

protected:
    void* RunUndetached(void* a_arg) override;

private:
    i_ResourceManager_i* m_iRM;
    rm_DBThread& m_dbThread;
    uint32_t m_waitTime;
    std::atomic<int32_t> m_minScratchPoolSize;
    cmn_Mutex m_x;
    cmn_Condition m_c;
    bool m_shutdown = false;
    bool m_woken = false;
    bool m_joinable = false; // started and not joined yet
};
