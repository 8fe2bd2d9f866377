#pragma once
// One side of a SCSI direct-access optical medium (UDO, MO) as a medium volume: the agent's
// layout on fixed-size sectors (ECMA-167 header area, filemark table, close time, anchors), a
// counted sector position that skips the anchors, virtual file marks, end of data, the FRI
// search and the media lock.

#include "bea_volume.h"

#include "df_pack.h"
#include "ecma167.h"
#include "i_rm.h"

#include <string>
#include <vector>

class scsi_IO;
class cdb_Command;

class bea_DAVolume : public bea_Volume
{
public:
    bea_DAVolume(scsi_IO* a_scsiIO_p, bea_Medium* a_medium_p, UInt32_t a_volNumber, UInt32_t a_size,
                 UInt32_t a_sectorSize, UInt32_t a_maxPos, std::string& a_hwID);
    ~bea_DAVolume() override;

    UInt64_t GetPosition() override { return m_calcPos; }
    UInt32_t GetDataBeginPos() override { return m_ecmaUtil.GetDataBeginPos(); }
    bool IsBlankVolume() override;
    void SetFileName(std::string) override {}
    void Write(const UInt8_t* a_buf) override;
    void WriteFile(cmn_File*, const UInt8_t*) override {}
    void WriteVolHdr(const UInt8_t* a_buf) override;
    void Read(UInt8_t* a_buf) override;
    void ReadFile(cmn_File*, UInt8_t*) override {}
    using bea_Volume::ReadVolHdr;
    void Erase() override;
    void EraseAll() override;
    void WriteFileMarks(UInt32_t a_count) override;
    void AppendCloseTimeRec(zyn_Time_t a_closeTime) override;
    void Flush() override;
    void SeekEOD() override;
    void Rewind() override { SeekPosition(0); }
    void SeekPosition(UInt64_t a_pos) override;
    void SeekFileMark(Int32_t a_relativeFM) override;
    using bea_Volume::GetNextBlockPosition;
    using bea_Volume::GetPrevBlockPosition;
    UInt32_t GetPrevBlockPosition(UInt32_t a_pos) override;
    UInt32_t GetNextBlockPosition(UInt32_t a_pos) override;
    bool IsSideA() override;
    bool IsSideB() override;
    void Init(bea_VolInfo_t& a_volInfo) override;
    bool MustDumpFRI(UInt32_t* a_checkOffset) override;
    void SetEOD(UInt32_t a_pos) override;
    UInt32_t GetEOD() override { return m_eodPos; }
    void MarkEOD() override;
    bool IsVolFull() override;
    bool AtLastBlankSector() override;
    bool IsClosed() override { return m_virtualFMTbl.size() > 1; }
    bool SeekFRI() override;
    void ReadVolInfoFromHeader() override;

    virtual void GetRM();
    // Reads sectors from sector 0 until the vector is full. The two table blocks are written
    // only by their own operations, so blank sectors among them read as zeros.
    virtual void ReadVolHdr(std::vector<UInt8_t>& a_buf);
    virtual void WriteAnchorDescriptors();
    // Locks the side with a 16-byte key (media-lock action 2).
    virtual void GuardMediaWithKey(const UInt8_t* a_key);
    virtual UInt32_t ValidatePosition(UInt32_t a_pos, bool a_seekForward);

    bool ReadTLXVolHdr(const std::vector<UInt8_t>& a_hdr, bea_VolInfo_t& a_volInfo);
    bool IsECMACompliantVolume(const std::vector<UInt8_t>& a_hdr);
    bool IsAFSVolume();
    // First blank sector in [a_low, a_high), by bisection; zyn_Error 11005 when there is none.
    UInt32_t FindFirstBlankSector(UInt32_t a_low, UInt32_t a_high);
    bool RangeIsBlank(UInt32_t a_first, UInt32_t a_count);
    // True when a file mark lies in [a_pos, a_pos + a_sectors).
    bool FilemarkCheck(UInt32_t a_pos, UInt32_t a_sectors);
    const std::vector<UInt32_t>& GetFilemarkTable() const { return m_virtualFMTbl; }
    UInt32_t GetSectorSize() const { return m_sectorSize; }
    UInt32_t GetMaxPos() const { return m_maxPos; }
    const ecma167_Util& GetECMAUtil() const { return m_ecmaUtil; }

protected:
    void WriteRaw(const UInt8_t* a_buf, UInt32_t a_size) override;
    void ReadRaw(UInt8_t* a_buf, UInt32_t a_size) override;
    void ReadEstimSizes() override;

    bool IsWriteOnce() const;
    UInt32_t SectorsPerBlock();
    // Runs a sector command with up to a_threshold spindle restarts (see README.md).
    void SectorCommand(cdb_Command& a_cdb, unsigned a_threshold, const char* a_what, bool a_write);
    void RestartSpindle();
    // Points the filemark cursor at the first mark behind the counted position.
    void ResetFilemarkCursor();
    // Writes a table block at a byte offset of the header area and returns to the position.
    void WriteTableBlock(const std::vector<UInt8_t>& a_block, UInt32_t a_offset);
    // A block of another volume: the position goes back before it, zyn_Error 11001.
    void CheckOwnBlock(const UInt8_t* a_buf, UInt32_t a_spb);
    // Enters file marks at the position into the table (at most the first and the latest).
    void RecordFileMarks(UInt32_t a_count);
    // The header read of the recognition: false when it ended with blank, end of data, end of
    // medium (or, when tolerated, a file mark); other failures pass on.
    bool ReadHeaderTolerant(std::vector<UInt8_t>& a_hdr, bool a_fileMarkTolerated);
    // Reads the header area from sector 0; blank sectors from byte a_blankFrom on read as zeros.
    void ReadHeaderArea(std::vector<UInt8_t>& a_buf, UInt32_t a_blankFrom);
    // The volume header record's values from volume information and back.
    df_VolHdrValues_t HdrValuesOf(const bea_VolInfo_t& a_volInfo, UInt32_t a_posVFMT);
    static void CopyHdrValues(const df_VolHdrValues_t& a_v, bea_VolInfo_t& a_volInfo);
    // The filemark table from its block (one mark at the data begin when the block holds none).
    void LoadFilemarkTable(const UInt8_t* a_block, UInt32_t a_size);
    // The close time from its block; 0, with a warning, when it holds none.
    zyn_Time_t ReadCloseTime(const UInt8_t* a_block, UInt32_t a_size);

    static const char* const s_className;

    scsi_IO* m_scsiIO_p;
    ecma167_Util m_ecmaUtil;
    tlx::i_ResourceManager_var m_rm;
    UInt32_t m_sectorSize;
    UInt32_t m_eodPos;
    UInt32_t m_maxPos;
    std::vector<UInt32_t> m_virtualFMTbl;
    std::size_t m_nextFilemark;
};

// Sectors of the archive file system's descriptors, ended by -1.
extern const int G_logfs_primary_vol_format_sectors[];
