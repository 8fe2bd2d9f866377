/*
 * Keeps one process-wide atomic pointer to the system state, set by InitHWStateM and returned by
 * hws_SystemState; the object is never deleted here.
 */
#include "hwstate.h"

#include <atomic>

#include "cmn.h"

namespace
{
std::atomic<rm_SysState*> s_sysState{nullptr};
}

void InitHWStateM(rm_SysState* a_sysState)
{
    log_FUNC_m(InitHWStateM);
    if (a_sysState == nullptr)
    {
        throw zyn_InternalError(ie_NULLPTR, "InitHWStateM: no system state", true);
    }
    s_sysState.store(a_sysState);
    log_DBG_m(dbg_DETAIL, "Hardware state bookkeeping started.");
}

rm_SysState* hws_SystemState()
{
    return s_sysState.load();
}
