// Hardware configuration: a drive of the catalogue brought in line with its device (record,
// host record, configuration), a drive added for a new device, a drive removed.

#include <cstring>
#include <exception>
#include <string>

#include "i_rm_impl.h"
#include "ipc_log.h"
#include "rm_cat.h"
#include "rm_cfgrev.h"
#include "zyn_rmcodes.h"

namespace
{

// Compares a drive's catalogue data with what its device reports and writes just the differences,
// or creates and deletes the whole set. A drive consists of three parts handled in a fixed order:
// the drive record, the host record that ties it to a host and control device, and a configuration
// entry filed under the drive's name. The drive record decides the outcome, so a failure there
// ends the work before the later parts are touched. CfgDelLibrary uses the removal for each drive
// of a library.
constexpr uint32_t c_driveError = 0x2;    // dst_ERROR
constexpr uint32_t c_driveDisabled = 0x4; // dst_DISABLED

// Ties the host record to the drive by name, so the name must be the one the drive has in the
// catalogue. The control device is the device ID, the same value the drive record keeps as scsiID.
tlx::i_DriveHost_t NewDriveHost(const tlx::i_Device_t& a_device, const std::string& a_drive)
{
    tlx::i_DriveHost_t h;
    h.host = a_device.host;
    h.driveName = a_drive.c_str();
    h.controlDevice = a_device.deviceID;
    return h;
}

} // namespace

// Returns false only when the drive record cannot be updated; trouble with the host record is
// logged and the result stays true. a_drive must come in as stored, with its name and key, and is
// changed in place, so it holds the device's values even after a failed update.
bool i_ResourceManager_i::CfgVerifyDrive(const std::string& a_libName,
                                         const std::string& a_driveIndex,
                                         const tlx::i_Device_t& a_device, tlx::i_Drive_t& a_drive)
{
    log_FUNC_CLS_m(i_ResourceManager_i, CfgVerifyDrive);
    const std::string name = a_drive.driveName.in();
    bool changed = false;
    // Assigns only on a difference, so a drive that already matches its device causes no database
    // write. The field takes a copy of the text and does not depend on a_device afterwards.
    auto setText = [&](CORBA::String_member& a_field, const char* a_value)
    {
        if (std::strcmp(a_field.in(), a_value) != 0)
        {
            a_field = a_value;
            changed = true;
        }
    };
    setText(a_drive.libraryName, a_libName.c_str());
    setText(a_drive.drivePath, a_device.deviceName.in());
    // Both bits are cleared because the device has been found again, and other status bits stay:
    // 0x7 becomes 0x5 here and 0x1 after the next step. This also takes back the disabled bit that
    // DisableFailedLib sets.
    if ((a_drive.status & c_driveError) != 0)
    {
        rm_InvEvent(evt_INFO, "Trying to clear error state.", name);
        a_drive.status &= ~c_driveError;
        changed = true;
    }
    if ((a_drive.status & c_driveDisabled) != 0)
    {
        a_drive.status &= ~c_driveDisabled;
        changed = true;
    }
    setText(a_drive.driveIndex, a_driveIndex.c_str());
    if (a_drive.mediaFamily != a_device.mediaFamily)
    {
        a_drive.mediaFamily = a_device.mediaFamily;
        changed = true;
    }
    setText(a_drive.firmwareRev, a_device.productRevision.in());
    setText(a_drive.scsiID, a_device.deviceID.in());
    setText(a_drive.vendorID, a_device.vendorID.in());
    setText(a_drive.productID, a_device.productID.in());
    setText(a_drive.serialNo, a_device.productSerialNumber.in());
    if (changed)
    {
        try
        {
            ipc_RemoteCall(s_fnID_, __LINE__, [&] { UpdateDrive(a_drive); });
            rm_InvEvent(evt_INFO, "Drive record in RMDB updated.", name);
        }
        catch (...)
        {
            rm_InvEvent(evt_ERROR,
                        "Failed to update drive record in RMDB: " +
                            rm_Friendly(std::current_exception(), "Unknown exception"),
                        name);
            // Leaves before the host record and the configuration, so they are not moved ahead of
            // a drive record that kept its old values.
            return false;
        }
    }

    tlx::i_DriveHost_t host;
    bool hostFound = false;
    try
    {
        // GetHost reports a missing record by an exception, and whatever it throws is taken as
        // "none". The assignment below copies the record, because the _var frees its own at the
        // end of the block.
        tlx::i_DriveHost_t_var stored = GetHost(a_drive.driveKey);
        host = stored.in();
        hostFound = true;
    }
    catch (...)
    {
        // No host record yet.
    }
    if (!hostFound)
    {
        host = NewDriveHost(a_device, name);
        std::string text = "Drive's host added to RMDB.";
        try
        {
            ipc_RemoteCall(s_fnID_, __LINE__, [&] { AddDriveHost(host); });
        }
        catch (...)
        {
            text = "Failed to add drive's host to RMDB: " +
                   rm_Friendly(std::current_exception(), "Unknown exception");
        }
        log_DBG_m(dbg_LOW, "DRIVEHOST (" << name << ") " << text);
    }
    else if (std::strcmp(host.host.in(), a_device.host.in()) != 0 ||
             std::strcmp(host.controlDevice.in(), a_device.deviceID.in()) != 0)
    {
        // Only these two fields are replaced; the rest of the stored host record is written back
        // as it was read.
        host.host = a_device.host;
        host.controlDevice = a_device.deviceID;
        std::string text = "Drive's host record in RMDB updated.";
        try
        {
            ipc_RemoteCall(s_fnID_, __LINE__, [&] { UpdateDriveHost(host); });
        }
        catch (...)
        {
            text = "Failed to update drive's host record in RMDB: " +
                   rm_Friendly(std::current_exception(), "Unknown exception");
        }
        log_DBG_m(dbg_LOW, "DRIVEHOST (" << name << "): " << text);
    }

    // A configuration that cannot be read leaves to the verification run.
    rm_CfgPass pass(cft_DRIVE, name);
    cfg_RMDrive cfg;
    pass.Read(cfg);
    // The comparison uses the drive and host as they stand now in memory, even if storing the host
    // failed above.
    if (rm_DriveCfgInLine(cfg, a_drive, host))
    {
        pass.Write(cfg);
    }
    return true;
}

// Adds the drive record first and its host record second, and takes the drive out again if the
// host cannot be added. A configuration failure is merely reported, and the result is still true.
bool i_ResourceManager_i::CfgAddDrive(const std::string& a_libName, uint32_t a_driveIndex,
                                      uint32_t a_nameIndex, const tlx::i_Device_t& a_device)
{
    log_FUNC_CLS_m(i_ResourceManager_i, CfgAddDrive);
    // The name is built from a_nameIndex, while a_driveIndex goes only into the driveIndex field.
    // Host record, configuration and removal all find the drive by this name, so the caller must
    // pass an index that makes it unique.
    const std::string name =
        zyn_MediaFamilyToText(a_device.mediaFamily) + cmn_Num2Str(a_nameIndex, false);
    tlx::i_Drive_t drive{};
    drive.driveKey = 0;
    drive.libraryName = a_libName.c_str();
    drive.driveName = name.c_str();
    drive.status = 0;
    // The temporary string lives until the end of the statement and the field copies its text, so
    // no pointer is left behind.
    drive.driveIndex = cmn_Num2Str(a_driveIndex, false).c_str();
    drive.mediaFamily = a_device.mediaFamily;
    // Both capabilities are given to every new drive without asking the device, and CfgVerifyDrive
    // leaves them as they are.
    drive.capabilities = dc_WORM | dc_CWO;
    drive.dataThroughput = 0;
    drive.loadTime = 0;
    drive.unloadTime = 0;
    drive.aveSeekTime = 0;
    drive.rewindTime = 0;
    drive.usageCount = 0;
    drive.cleanNr = 0;
    drive.lastClean = 0;
    drive.options = 0;
    drive.firmwareRev = a_device.productRevision;
    drive.scsiID = a_device.deviceID;
    drive.vendorID = a_device.vendorID;
    drive.productID = a_device.productID;
    drive.serialNo = a_device.productSerialNumber;
    drive.drivePath = a_device.deviceName;
    try
    {
        ipc_RemoteCall(s_fnID_, __LINE__, [&] { AddDrive(drive); });
    }
    catch (...)
    {
        rm_InvEvent(evt_ERROR,
                    "Failed to add drive to RMDB: " +
                        rm_Friendly(std::current_exception(), "Unknown exception"),
                    name);
        return false;
    }
    rm_InvEvent(evt_INFO, "Drive added to RMDB.", name);

    tlx::i_DriveHost_t host = NewDriveHost(a_device, name);
    try
    {
        ipc_RemoteCall(s_fnID_, __LINE__, [&] { AddDriveHost(host); });
        log_DBG_m(dbg_LOW, "DRIVEHOST (" << name << ") Drive's host added to RMDB.");
    }
    catch (...)
    {
        log_DBG_m(dbg_LOW, "DRIVEHOST ("
                               << name << ") Failed to add drive's host to RMDB: "
                               << rm_Friendly(std::current_exception(), "Unknown exception"));
        try
        {
            // Undoes AddDrive so that no drive remains without a host record. If this fails too
            // the drive may stay in the catalogue, and the caller still gets false.
            ipc_RemoteCall(s_fnID_, __LINE__, [&] { RemoveDrive(name.c_str()); });
        }
        catch (...)
        {
            log_DBG_m(dbg_DETAIL, "Ignoring error - assume drive removed.");
        }
        return false;
    }

    // Declared outside the try block so that the handler can still report through it.
    rm_CfgPass pass(cft_DRIVE, name);
    try
    {
        cfg_RMDrive cfg;
        pass.Read(cfg);
        if (rm_DriveCfgInLine(cfg, drive, host))
        {
            pass.Write(cfg);
        }
    }
    catch (...)
    {
        pass.ReportFailure(std::current_exception());
    }
    return true;
}

// Clears what refers to the drive before the drive itself. The first two steps may fail without
// stopping the removal; only a failure to remove the drive record gives false.
bool i_ResourceManager_i::CfgDelDrive(const tlx::i_Drive_t& a_drive)
{
    log_FUNC_CLS_m(i_ResourceManager_i, CfgDelDrive);
    const std::string name = a_drive.driveName.in();
    try
    {
        tlx::i_Medium_t_var medium = SelectMediumByDrive(name.c_str());
        // The medium loses its drive but keeps its library and slot. Without this it would go on
        // naming a drive that no longer exists.
        medium->driveName = ipc_nilStr;
        UpdateMedium(medium.in());
    }
    catch (...)
    {
        log_DBG_m(dbg_DETAIL, "Error ignored - assuming no medium in drive.");
    }
    try
    {
        // The host record is read first because its removal needs the host name as well as the
        // drive name.
        tlx::i_DriveHost_t_var host = GetHost(a_drive.driveKey);
        RemoveDriveHost(name.c_str(), host->host.in());
    }
    catch (...)
    {
        log_DBG_m(dbg_DETAIL, "Error ignored - assuming no drive host in RMDB.");
    }
    try
    {
        // The operation requires this argument; its value is not used afterwards.
        int32_t libKey = 0;
        dbo_RemoveDrive op(name, libKey, *m_DBThread);
        op.Execute();
    }
    catch (...)
    {
        rm_InvEvent(evt_ERROR,
                    "Failed to remove drive from RMDB: " +
                        rm_Friendly(std::current_exception(), "Unknown exception"),
                    name);
        return false;
    }
    rm_InvEvent(evt_INFO, "Drive removed from RMDB.", name);
    // Comes after the record is gone, so a failed removal leaves the drive with its configuration.
    rm_CfgPass::Delete(cft_DRIVE, name);
    return true;
}
