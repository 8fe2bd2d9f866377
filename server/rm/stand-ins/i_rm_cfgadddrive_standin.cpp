// Stand-in for drive addition of the hardware run: the drive "Drive<n>" and its host record.
// Owner: hardware configuration (drive records).
#include "i_rm_impl.h"

// Writes the drive record first and then the host record that refers to it by name. The name comes
// from a_nameIndex, so 3 gives Drive3, while a_driveIndex is stored separately. A zyn_Exception
// from either call becomes an error event and false.
bool i_ResourceManager_i::CfgAddDrive(const std::string& a_libName, uint32_t a_driveIndex,
                                      uint32_t a_nameIndex, const tlx::i_Device_t& a_device)
{
    log_FUNC_CLS_m(i_ResourceManager_i, CfgAddDrive);
    const std::string name = "Drive" + std::to_string(a_nameIndex);
    tlx::i_Drive_t d = tlx::i_Drive_t();
    d.libraryName = a_libName.c_str();
    d.driveName = name.c_str();
    d.status = 0;
    // The index is kept as text. The assignment copies the characters, so the temporary string may
    // end with the statement.
    d.driveIndex = std::to_string(a_driveIndex).c_str();
    d.mediaFamily = a_device.mediaFamily;
    d.capabilities = 0;
    d.dataThroughput = 0;
    d.loadTime = d.unloadTime = d.aveSeekTime = d.rewindTime = 0;
    d.usageCount = d.cleanNr = 0;
    d.lastClean = 0;
    d.options = 0;
    d.firmwareRev = a_device.productRevision;
    d.scsiID = a_device.deviceID;
    d.vendorID = a_device.vendorID;
    d.productID = a_device.productID;
    d.serialNo = a_device.productSerialNumber;
    d.drivePath = a_device.deviceName;
    try
    {
        ipc_CALL_m(AddDrive(d));
        tlx::i_DriveHost_t h;
        h.host = g_cmn.si.hostName.c_str();
        h.driveName = name.c_str();
        // The host record takes the same device name as drivePath above, so both records point to
        // one device.
        h.controlDevice = a_device.deviceName;
        ipc_CALL_m(AddDriveHost(h));
        return true;
    }
    catch (const zyn_Exception& e)
    {
        log_WriteEvent(evt_ERROR, "Failed to add drive: " + e.GetFriendly(), "INVENTORY", 0, name);
        return false;
    }
}
