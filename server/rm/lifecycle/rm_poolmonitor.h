#pragma once
// The pool monitor: the resource manager's background thread that keeps the media pools supplied
// with initialised media through the management daemon. One pass at start, then one per wait
// period and whenever it is woken. Locks and shutdown order: server/rm/README.md.

#include <atomic>
#include <cstdint>
#include <memory>

#include "cmn.h"
#include "i_mif.h"
#include "rm_clock.h"
#include "rmdb.h"

class i_ResourceManager_i;

class rm_PoolMonitor : public cmn_Thread
{
public:
    static const char* const s_className;

    // Does not start the thread: the creator calls Start() right after.
    // Its waits (period, look-up pauses, inventory seconds) run on a_clock.
    rm_PoolMonitor(i_ResourceManager_i* a_iRM, rm_DBThread& a_pDBThread, uint32_t a_waitTime,
                   uint32_t a_minScratchPoolSize, std::shared_ptr<rm_Clock> a_clock);
    // Stops the thread and waits for it when it still runs.
    ~rm_PoolMonitor() override;

    // Starts the thread (joinable; the owner stops, joins and deletes the monitor).
    void Start();
    // Keeps the allocated-medium value for the next pass and ends a wait; never waits for a pass.
    void WakeUp(int32_t a_mediaAllocated);
    // Asks the thread to end: a wait (also one for an inventory) ends at once, a running pass
    // ends after its current step. Does not wait for the thread.
    void Stop();
    // Stop, then waits until the thread has ended (at once when it never ran).
    void StopAndJoin();
    void Refresh(uint32_t a_minScratchPoolSize) { m_minMedia = a_minScratchPoolSize; }

    bool IsAwoken();
    bool IsShutdown();

    // Passes begun and ended, the value the latest pass used, the minimum.
    uint64_t GetPassCount() const { return m_passes; }
    uint64_t GetPassesDone() const { return m_passesDone; }
    int32_t GetLastPassMedAlloc() const { return m_lastMedAlloc; }
    uint32_t GetMinMedia() const { return m_minMedia; }

protected:
    void* RunUndetached(void* a_arg) override;

private:
    void Pass(tlx::i_ManagementInterface_var& a_mif, int32_t a_medAlloc);
    void ResolveManagement(tlx::i_ManagementInterface_var& a_mif);
    void InitRequestPart(tlx::i_ManagementInterface_ptr a_mif);
    void PoolCheckPart(tlx::i_ManagementInterface_ptr a_mif, int32_t a_medAlloc);
    // Waits up to 60 s for a running inventory; ends early at Stop. Swallows every failure.
    void WaitInventory();
    // Waits on m_wakeup_c (m_wakeup_x held) for a_seconds, ending early when a_done() holds.
    template <class Done> void WaitFor(uint32_t a_seconds, Done a_done);

    bool m_shutdown;
    bool m_awoken;
    uint32_t m_waitTime;
    std::atomic<uint32_t> m_minMedia;
    int32_t m_medAlloc;
    cmn_Mutex m_wakeup_x;
    cmn_Condition m_wakeup_c; // on m_wakeup_x: broadcast by WakeUp and Stop
    cmn_Mutex m_finish_x;     // guards m_shutdown, m_awoken, m_medAlloc, m_joinable; held briefly
    cmn_Condition m_finish_c;
    rm_DBThread& m_DBThread;
    i_ResourceManager_i* m_iRMi;
    bool m_joinable;
    std::atomic<uint64_t> m_passes;
    std::atomic<uint64_t> m_passesDone;
    std::shared_ptr<rm_Clock> m_clock;
    std::atomic<int32_t> m_lastMedAlloc;
};
