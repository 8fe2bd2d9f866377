#pragma once
// The one volume of a Blu-ray disc (BD-R write-once, BD-RE rewritable): the direct-access volume
// with 64 KiB blocks for header, media-set identifier, filemark table and close time, no ECMA-167
// structures and no anchors; tracks reserved on BD-R, whose end of data is the next writable
// address; a marker block as end of data on BD-RE.

#include "bea_davolume.h"

#include <string>
#include <vector>

class bea_BDVolume : public bea_DAVolume
{
public:
    bea_BDVolume(scsi_IO* a_scsiIO_p, bea_Medium* a_medium_p, UInt32_t a_volNumber, UInt32_t a_size,
                 UInt32_t a_sectorSize, UInt32_t a_maxPos, std::string& a_hwID);
    ~bea_BDVolume() override;

    UInt32_t GetDataBeginPos() override { return s_dataOffset / m_sectorSize; }
    void Read(UInt8_t* a_buf) override;
    void WriteFileMarks(UInt32_t a_count) override;
    void AppendCloseTimeRec(zyn_Time_t a_closeTime) override;
    void WriteMediaSetID(cmn_UUID_t& a_setID) override;
    void SeekEOD() override;
    bool IsSideA() override { return true; }
    bool IsSideB() override { return false; }
    void Init(bea_VolInfo_t& a_volInfo) override;
    void MarkEOD() override;
    void ReadVolInfoFromHeader() override;
    // Blank sectors behind the header block (set id, table and close-time blocks not yet
    // written) read as zeros.
    void ReadVolHdr(std::vector<UInt8_t>& a_buf) override;
    UInt32_t ValidatePosition(UInt32_t a_pos, bool) override { return a_pos; }
    bool UnwrittenReadsAsZeros() const override { return true; }

    bool ReadTLXVolHdr(const std::vector<UInt8_t>& a_hdr, bea_VolInfo_t& a_volInfo);
    bool IsFormatted();

    static constexpr UInt32_t s_blockSize = 0x10000;
    static constexpr UInt32_t s_setIDOffset = 0x10000;
    static constexpr UInt32_t s_vfmtOffset = 0x20000;
    static constexpr UInt32_t s_vctOffset = 0x30000;
    static constexpr UInt32_t s_dataOffset = 0x40000;
    static constexpr UInt32_t s_hdrRecOffset = 8192;
    // The data track of a BD-R: three tracks are reserved in front of it.
    static constexpr UInt32_t s_dataTrack = 4;

protected:
    void ReadEstimSizes() override;

    bool IsMarkerBlock(const UInt8_t* a_buf) const;

    static const char* const s_className;
};
