#pragma once
// The drive of a back-end agent: abstract base of the device families, with the family factory
// and the sense-data logging. The drive owns the loaded medium, the medium owns its volumes.

#include "bea_medium.h"
#include "bea_types.h"

#include "i_rm.h"
#include "scsi_data.h"
#include "scsi_types.h"

#include <memory>
#include <mutex>
#include <string>

class i_BackEndAgent_i;
class scsi_IO;

class bea_Drive
{
public:
    virtual ~bea_Drive();
    bea_Drive(const bea_Drive&) = delete;
    bea_Drive& operator=(const bea_Drive&) = delete;

    // A new drive for a zyn_MediaFamily_e value, owned by the caller. Families not built yet
    // raise zyn_Error ie_NOT_SUPPORTED; unknown values get the direct-access drive.
    static bea_Drive* CreateDrive(UInt32_t a_medFamily);

    bea_Medium* GetMedium() const;
    // The medium shared: a data-movement thread keeps it, so a close or a reopening hand-over
    // that lets go of the medium never frees one in use (it is detached instead).
    std::shared_ptr<bea_Medium> GetMediumShared() const;
    // Saves the drive's debug pages after a failed SCSI command below the log directory "scsi".
    static void LogSenseInfo(const std::string& a_deviceID, const data_Sense_t& a_sense);

    virtual void Open(const std::string& a_scsiID, bool a_resetMedium, const std::string& a_barcode,
                      bool a_force) = 0;
    virtual void Close() = 0;
    // Opens the drive again on a_medium, the medium it holds: a new session, where the failure
    // of a command may have lost the old one (over iSCSI no command goes out on a lost session).
    // The caller holds a_medium shared and no Use of it, so that a failed open, which lets go of
    // the medium, frees nothing in use. Raises the open's failure; ie_PRECONDITION when the
    // drive is closed (nothing opened) or holds another medium after the open.
    void OpenNewSession(const bea_Medium& a_medium);
    // The drive's identity as its SCSI device reports it, "Unknown ..." while the device is not
    // open; a family without a SCSI device answers from its own source.
    virtual const std::string& GetVendorID() const;
    virtual const std::string& GetProductID() const;
    virtual const std::string& GetProductRevision() const;
    virtual const std::string& GetSerialNumber() const;
    // "" for a family without a SCSI device.
    std::string GetSCSIID() const;
    // The device's last sense data; nullptr without a SCSI device.
    virtual const data_Sense_t* GetSense() const;
    virtual const data_BinDriveStat_t* GetStat() { return nullptr; }
    virtual const data_Sense_t* RequestSense() { return nullptr; }
    virtual bool Lock() { return false; }
    virtual bool Unlock() { return false; }
    virtual bool Eject() { return false; }
    virtual void Poll(i_BackEndAgent_i* a_bea, tlx::i_ResourceManager_var& a_rm,
                      std::string& a_loaded);
    virtual void SetRM(tlx::i_ResourceManager_var& a_rm);
    virtual bool IsVolGuarded() { return false; }
    virtual UInt32_t GetKeyNumberForUnlock() { return 0; }
    virtual bool IsPolling() { return false; }
    virtual void DisablePoll() {}
    virtual scsi_DeviceFamily_e GetDeviceFamily() { return df_UNKNOWN; }

protected:
    bea_Drive() = default;
    // Takes ownership; the medium held before is detached (and destroyed when no thread holds
    // it any more) unless it is the same object.
    void SetMedium(bea_Medium* a_medium);
    // The SCSI device the family opens; nullptr for a family that opens none.
    virtual scsi_IO* DeviceIO() const { return nullptr; }
    bool IsDeviceOpen() const;
    // The device's address for an event ("id:port:channel:target:lun").
    std::string DeviceAddress() const;

    static const char* const s_className;

private:
    mutable std::mutex m_medium_x;
    std::shared_ptr<bea_Medium> m_medium_ap;
};
