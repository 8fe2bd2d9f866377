#pragma once
// The medium of a SCSI direct-access optical drive: UDO (first and second generation) or MO, each
// rewritable, WORM or CWO, recognised from the drive alone; one volume per side.

#include "bea_medium.h"

#include <string>
#include <vector>

class scsi_IO;

class bea_DAMedium : public bea_Medium
{
public:
    explicit bea_DAMedium(scsi_IO* a_scsiIO_p);
    ~bea_DAMedium() override;

    void Init() override;
    void ChangeVolume(UInt32_t a_volNum, UInt32_t a_pos) override;
    UInt32_t ReadCurrentVolume() override;
    void SetDirty(bool a_flag) override { m_gotDirtyBlk = a_flag; }
    bool IsDirty() override { return m_gotDirtyBlk; }
    void Format(std::vector<UInt32_t> a_volSizes) override;
    void AppendVolume(UInt32_t a_volSize) override;
    Int32_t GetRMType() override { return Int32_t(m_mediumType); }
    Int32_t GetRMFamily() override { return Int32_t(m_mediumFamily); }

    void SetSerialNumber(const std::string& a_medSerNo);

protected:
    void Refresh() override;

    static const char* const s_className;

    scsi_IO* m_scsiIO_p;
    bool m_mediumChanged;
    UInt32_t m_eodPos;
    bool m_gotDirtyBlk;
};

// The 16 hexadecimal digits of a medium-identification page (brand, then serial).
std::string bea_UDOIDOf(const std::uint8_t* a_page);
