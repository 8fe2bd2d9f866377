#pragma once
// The drive class of SCSI direct-access optical drives (UDO, MO, and the drive families the
// factory does not know): opening with busy retries, caching and door-close pages, removal lock,
// eject, statistics, media-lock recovery and the one-second polling for media.

#include "bea_abort.h"
#include "bea_drive.h"

#include "cmn_thread.h"
#include "i_rm.h"

#include <functional>
#include <memory>

class scsi_IO;
class bea_DAMedium;

// Drive caching mode of the process (TLX_BEA_DRV_CACHE): 2 on, 1 off, 0 none.
extern int g_beaDrvCache;

class bea_DADrive : public bea_Drive
{
public:
    bea_DADrive();
    ~bea_DADrive() override;

    void Open(const std::string& a_scsiID, bool a_resetMedium, const std::string& a_barcode,
              bool a_force) override;
    void Close() override;
    const data_BinDriveStat_t* GetStat() override;
    const data_Sense_t* RequestSense() override;
    bool Lock() override;
    bool Unlock() override;
    bool Eject() override;
    void Poll(i_BackEndAgent_i* a_bea, tlx::i_ResourceManager_var& a_rm,
              std::string& a_loaded) override;
    void SetRM(tlx::i_ResourceManager_var& a_rm) override;
    bool IsVolGuarded() override;
    UInt32_t GetKeyNumberForUnlock() override;
    bool IsPolling() override;
    void DisablePoll() override;
    scsi_DeviceFamily_e GetDeviceFamily() override;

    virtual void InhibitDoorClose(bool a_flag);
    virtual void EnablePoll();
    // Recovery of the media-lock conditions 12030-12033; true when the medium was made readable.
    virtual bool HandlNemlockException(int a_zynErrorCode, const std::string& a_barcode);
    virtual bool NemlockRecoverNoKey();
    virtual bool NemlockRecoverClrKey();
    virtual bool NemlockRecoverWrongKey();
    virtual void NemlockClearKey();
    virtual std::string NemlockGetMediaSerialNumber();
    virtual void SetClearMediaCannotUnlockFlag(bool a_ClearFlag, std::string a_barcode);

    // The device object (tests shorten its readiness budget through it).
    scsi_IO* GetSCSIIO() { return m_scsiIO_ap.get(); }
    unsigned GetOpenRetryCount() const { return m_openRetryCount; }
    unsigned GetOpenRetrySleep() const { return m_openRetrySleep; }
    bool IsLocked() const { return m_locked; }
    // Pauses of the media-lock recovery and the polling loop (ms; tests shorten them).
    void SetPauseScale(unsigned a_msPerSecond) { m_msPerSecond = a_msPerSecond; }

protected:
    // Steps shared with the Blu-ray drive: the device opened with busy retries (zyn_Error 12051),
    // a device type refused (event, close, zyn_Error 14003), the medium object of the family.
    void OpenDevice(const std::string& a_scsiID);
    [[noreturn]] void RefuseDeviceType(scsi_DeviceType_e a_type, const std::string& a_scsiID);
    virtual bea_DAMedium* NewMedium();
    // A new medium object recognised and named a_barcode; one that fails is dropped (and the
    // failure passed on unless a_force).
    void CreateMedium(const std::string& a_barcode, bool a_force);

    scsi_IO* DeviceIO() const override { return m_scsiIO_ap.get(); }
    void Pause(unsigned a_seconds) const;
    // One unlock attempt with a key item: unlock command, spin up, readiness.
    void UnlockWithKey(const tlx::i_nlKeyItem_t& a_item);
    void SpinUpAndWait();
    // The partition that owns the medium, or "" when the resource manager knows none.
    std::string OwnerPartition(const std::string& a_serial);

    static const char* const s_className;

    bool m_resyncModeActive = false;
    UInt32_t m_startKeyInList = 0;
    tlx::i_ResourceManager_var m_rm;
    std::unique_ptr<scsi_IO> m_scsiIO_ap;
    data_Sense_t m_drvSense;
    bool m_locked = false;
    bool m_polling = true;
    bool m_volGuarded = false;
    UInt32_t m_KeyNumForUnlock = 0;
    cmn_Mutex m_poll_x;
    unsigned m_openRetryCount = 150;
    unsigned m_openRetrySleep = 1;
    data_BinDriveStat_t m_stat;
    unsigned m_msPerSecond = 1000;
};
