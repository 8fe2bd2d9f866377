// Hardware configuration: the automatic hardware configuration run that an inventory with
// automatic configuration starts with. Owner: hardware configuration.

#include "i_rm_impl.h"

void i_ResourceManager_i::CfgVerifyHardware(bool a_refreshSCSICache)
{
    log_FUNC_CLS_m(i_ResourceManager_i, CfgVerifyHardware);
    log_DBG_m(dbg_NORM, "Hardware configuration not verified (refresh SCSI cache "
                            << a_refreshSCSICache << ").");
}
