// Stand-ins for the services of later subsystems that start-up and shutdown call: each does the
// least that keeps the sequence running. The subsystem that owns a service replaces it here.

#include "i_rm_impl.h"

// Media lifecycle: wakes the pool monitor.
void i_ResourceManager_i::CheckFreeMedia(tlx::i_DBKey_t a_mediaAllocated)
{
    log_FUNC_CLS_m(i_ResourceManager_i, CheckFreeMedia);
    cmn_MutexLock l(m_poolMonitor_x);
    if (m_pPoolMonitor == nullptr)
    {
        log_DBG_m(dbg_DETAIL, "Pool monitor thread not running!");
        return;
    }
    m_pPoolMonitor->Wake(a_mediaAllocated);
}
