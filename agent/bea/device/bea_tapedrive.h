#pragma once
// SCSI tape drives of the families AIT, DDS and LTO.

#include "bea_drive.h"

#include "i_types.h"

#include <memory>

class scsi_IO;

class bea_TapeDrive : public bea_Drive
{
public:
    bea_TapeDrive();
    ~bea_TapeDrive() override;

    // a_force has no effect on tape drives.
    void Open(const std::string& a_scsiID, bool a_resetMedium, const std::string& a_barcode,
              bool a_force) override;
    void Close() override;
    virtual bool IsDriveError(tlx::i_CompletionStatus_e a_status);

    // The device object (tests shorten its readiness budget through it).
    scsi_IO* GetSCSIIO() { return m_scsiIO_ap.get(); }
    // Pause before the second open attempt of a drive that reported no medium (s).
    void SetNoMediumPause(unsigned a_seconds) { m_noMediumPause = a_seconds; }

protected:
    scsi_IO* DeviceIO() const override { return m_scsiIO_ap.get(); }

    static const char* const s_className;

private:
    std::unique_ptr<scsi_IO> m_scsiIO_ap;
    unsigned m_noMediumPause = 10;
};
