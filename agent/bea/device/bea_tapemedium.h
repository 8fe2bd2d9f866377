#pragma once
// A tape cartridge in a SCSI tape drive: family and density from the drive, one volume per
// partition (partition 0 is volume 1), the AIT cartridge memory, partitioning of AIT cartridges.

#include "bea_medium.h"
#include "bea_mediummemory.h"

#include "i_jobdef.h"
#include "i_types.h"

class scsi_IO;

class bea_TapeMedium : public bea_Medium
{
public:
    explicit bea_TapeMedium(scsi_IO* a_scsiIO_p);
    ~bea_TapeMedium() override;

    void Init() override {}
    void ChangeVolume(UInt32_t a_volNum, UInt32_t a_pos) override;
    UInt32_t ReadCurrentVolume() override;
    void SetDirty(bool a_flag) override { m_gotDirtyBlk = a_flag; }
    bool IsDirty() override { return m_gotDirtyBlk; }
    void Format(std::vector<UInt32_t> a_volSizes) override;
    void AppendVolume(UInt32_t a_volSize) override;
    virtual bool IsUnusable(tlx::i_CompletionStatus_e a_status, tlx::i_JobType_e a_jobType);
    virtual bool IsUnreliable(tlx::i_CompletionStatus_e a_status, tlx::i_JobType_e a_jobType);
    virtual bool NeedCleaning(tlx::i_CompletionStatus_e a_status, tlx::i_JobType_e a_jobType);

    // The possible-medium-change indication of the device when the medium was made.
    bool IsMediumChanged() const { return m_mediumChanged; }

protected:
    void Refresh() override;

    static const char* const s_className;

private:
    void RefreshAIT();

    scsi_IO* m_scsiIO_p;
    bool m_mediumChanged;
    bea_MediumMemory m_mediumMem;
    bool m_gotDirtyBlk = false;
};
