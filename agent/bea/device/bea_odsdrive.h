#pragma once
// A Sony ODA drive. It never opens the device itself: every question and every change of state
// goes to the optical interface daemon. In the edition with stand-alone ODA drives it also
// unmounts, ejects and polls the empty drive for the next cartridge.

#include "bea_drive.h"

#include "cmn_thread.h"

#include <string>

class bea_ODSDrive : public bea_Drive
{
public:
    bea_ODSDrive();
    ~bea_ODSDrive() override;

    void Open(const std::string& a_devicePath, bool a_resetMedium, const std::string& a_barcode,
              bool a_force) override;
    void Close() override;
    // The identity the optical interface daemon reported at the open.
    const std::string& GetVendorID() const override;
    const std::string& GetProductID() const override;
    const std::string& GetProductRevision() const override;
    const std::string& GetSerialNumber() const override;
    bool Unlock() override;
    bool Eject() override;
    void Poll(i_BackEndAgent_i* a_bea, tlx::i_ResourceManager_var& a_rm,
              std::string& a_loaded) override;
    bool IsPolling() override;
    void DisablePoll() override;
    scsi_DeviceFamily_e GetDeviceFamily() override { return df_DRV_ODA; }
    virtual void EnablePoll();
    const std::string& GetDevicePath() const { return m_devicePath; }

    // The barcode of a cartridge in the stand-alone edition: characters 10 to 19 of its serial
    // number; zyn_Error ie_INVALID_ARG when the serial number is shorter than 9 characters.
    static std::string BarcodeOf(const std::string& a_serial);

    // Pause between polling passes (seconds).
    static constexpr unsigned s_pollPauseSec = 5;

protected:
    static const char* const s_className;

private:
    // Creates and initialises the medium of the mounted cartridge and labels it.
    void NewMedium(const std::string& a_barcode);

    std::string m_devicePath;
    std::string m_vendorID;
    std::string m_productID;
    std::string m_productRev;
    std::string m_productSeNo;
    bool m_polling = true;
    cmn_Mutex m_poll_x;
};
