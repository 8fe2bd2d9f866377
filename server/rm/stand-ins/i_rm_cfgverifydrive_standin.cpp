// Stand-in for drive verification of the hardware run: the record takes the index and the
// device's identity and is written only when they changed. Owner: hardware configuration
// (drive records).
#include "i_rm_impl.h"

bool i_ResourceManager_i::CfgVerifyDrive(const std::string&, const std::string& a_driveIndex,
                                         const tlx::i_Device_t& a_device, tlx::i_Drive_t& a_drive)
{
    log_FUNC_CLS_m(i_ResourceManager_i, CfgVerifyDrive);
    const bool same = a_driveIndex == a_drive.driveIndex.in() &&
                      std::string(a_drive.scsiID.in()) == a_device.deviceID.in() &&
                      std::string(a_drive.serialNo.in()) == a_device.productSerialNumber.in() &&
                      std::string(a_drive.drivePath.in()) == a_device.deviceName.in();
    if (same)
    {
        return true;
    }
    a_drive.driveIndex = a_driveIndex.c_str();
    a_drive.scsiID = a_device.deviceID;
    a_drive.serialNo = a_device.productSerialNumber;
    a_drive.productID = a_device.productID;
    a_drive.vendorID = a_device.vendorID;
    a_drive.drivePath = a_device.deviceName;
    try
    {
        ipc_CALL_m(UpdateDrive(a_drive));
        return true;
    }
    catch (const zyn_Exception& e)
    {
        log_WriteEvent(evt_ERROR, "Failed to update drive: " + e.GetFriendly(), "INVENTORY", 0,
                       a_drive.driveName.in());
        return false;
    }
}
