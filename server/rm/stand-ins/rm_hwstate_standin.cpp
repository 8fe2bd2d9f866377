/*
 * Rejects a null system state with an exception; otherwise it only logs and does not keep the
 * pointer.
 */
#include "rm_hwstate_standin.h"

#include "cmn.h"

void InitHWStateM(rm_SysState* a_sysState)
{
    log_FUNC_m(InitHWStateM);
    if (a_sysState == nullptr)
    {
        throw zyn_InternalError(ie_NULLPTR, "InitHWStateM: no system state", true);
    }
    log_DBG_m(dbg_DETAIL, "Hardware state bookkeeping is not built; system state noted.");
}
