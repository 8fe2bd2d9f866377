// Stand-in for drive removal of the hardware run. Owner: hardware configuration (drive records).
#include "i_rm_impl.h"

bool i_ResourceManager_i::CfgDelDrive(const tlx::i_Drive_t& a_drive)
{
    log_FUNC_CLS_m(i_ResourceManager_i, CfgDelDrive);
    try
    {
        ipc_CALL_m(RemoveDrive(a_drive.driveName.in()));
        return true;
    }
    catch (const zyn_Exception& e)
    {
        log_WriteEvent(evt_WARNING, "Failed to remove drive: " + e.GetFriendly(), "INVENTORY", 0,
                       a_drive.driveName.in());
        return false;
    }
}
