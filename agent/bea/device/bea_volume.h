#pragma once
// A medium volume (tape partition, disc side, ODA cartridge): abstract base of the device
// families, with the volume information, the tape-style header and initialisation and the
// check whether the fast recovery information must be written out.

#include "bea_types.h"

#include "cmn_util.h"

#include <exception>
#include <string>

class bea_Medium;
class cmn_File;

enum bea_VolumeType
{
    VOL_BLANK = 0,
    VOL_ZYN = 1,
    VOL_ECMA = 2,
    VOL_TAR = 3,
    VOL_AFS = 4,
    VOL_OTHER = 5
};

struct bea_VolInfo_t
{
    bea_VolInfo_t();

    UInt32_t volNum;
    bea_VolumeType type;
    std::string implID;
    UInt32_t size;
    bool sysVol;
    UInt32_t sysVolNum;
    cmn_UUID_t medVolID;
    cmn_UUID_t poolID;
    cmn_UUID_t partID;
    cmn_UUID_t mediaSetID;
    UInt32_t blockSize;
    UInt32_t accessNum;
    UInt32_t appendNum;
    UInt32_t owriteNum;
    zyn_Time_t accessTime;
    zyn_Time_t appendTime;
    zyn_Time_t owriteTime;
    zyn_Time_t initTime;
    zyn_Time_t closeTime;
    UInt16_t medSeq;
    UInt32_t status;
    char pooltype;
    char partname[32];
};

class bea_Volume
{
public:
    bea_Volume(bea_Medium* a_medium, UInt32_t a_volNumber, UInt32_t a_size);
    bea_Volume(bea_Medium* a_medium, UInt32_t a_volNumber, UInt32_t a_size, std::string& a_hwID);
    virtual ~bea_Volume();
    bea_Volume(const bea_Volume&) = delete;
    bea_Volume& operator=(const bea_Volume&) = delete;

    UInt32_t GetVolumeNumber() const { return m_volNumber; }
    UInt32_t GetSize() const { return m_size; }
    const std::string& GetHwID() const { return m_hwID; }
    UInt64_t GetCalcPosition() const { return m_calcPos; }
    void SetCalcPosition(UInt64_t a_pos) { m_calcPos = a_pos; }
    void InvalidateEOD() { m_atEOD = false; }

    // Estimates in KB (64-bit: volumes beyond 4 TiB): the total is re-read on every call, the
    // remaining space only after a write or InvalidateSizes.
    UInt64_t GetEstimTotalSize();
    UInt64_t GetEstimRemainingSize();

    // The accessors below refresh the information from the cartridge memory while it is not
    // valid; those that name the system's own fields need a VOL_ZYN volume (else error 20).
    const bea_VolInfo_t& GetVolumeInfo();
    bea_VolumeType GetVolumeType();
    bool IsSysVolume();
    UInt32_t GetBlockSize();
    cmn_UUID_t& GetVolumeID();
    cmn_UUID_t& GetPoolID();
    cmn_UUID_t& GetPartitionID();
    cmn_UUID_t& GetMediaSetID();
    void SetBlockSize(UInt32_t a_blkSize);

    virtual UInt64_t GetPosition() = 0;
    virtual UInt32_t GetDataBeginPos() = 0;
    virtual bool IsBlankVolume() = 0;
    virtual void SetFileName(std::string a_name) = 0;
    virtual void Write(const UInt8_t* a_buf);
    // Writes up to a_n blocks in order; returns how many are on the medium (at least 1), with the
    // medium right behind them. The failure that stopped them goes to a_failure: an end of medium
    // (early warning) after the block that met it, which counts; any other after the blocks
    // written before the block it refused. A failure that left no block on the medium is raised.
    // This one writes a single block.
    virtual unsigned WriteBlocks(const UInt8_t* const* a_bufs, unsigned a_n,
                                 std::exception_ptr& a_failure);
    // True when WriteBlocks and ReadBlocks take several blocks at once.
    virtual bool CanQueue() { return false; }
    virtual void WriteFile(cmn_File* a_file, const UInt8_t* a_buf) = 0;
    virtual void WriteVolHdr(const UInt8_t* a_buf);
    virtual void Read(UInt8_t* a_buf);
    // Reads up to a_n blocks in order into a_bufs; returns how many were read (at least 1). A
    // failure of the first block is raised; one of a later block goes to a_failure, behind the
    // blocks read before it, with the medium where a read of one block at a time would have
    // left it. This one reads a single block.
    virtual unsigned ReadBlocks(UInt8_t* const* a_bufs, unsigned a_n,
                                std::exception_ptr& a_failure);
    virtual void ReadFile(cmn_File* a_file, UInt8_t* a_buf) = 0;
    virtual void ReadVolHdr(UInt8_t* a_buf);
    virtual void Erase() = 0;
    virtual void EraseAll() = 0;
    virtual void WriteFileMarks(UInt32_t a_count) = 0;
    virtual void AppendCloseTimeRec(zyn_Time_t a_closeTime);
    virtual void WriteMediaSetID(cmn_UUID_t& a_setID);
    virtual void Flush() = 0;
    virtual void SeekEOD() = 0;
    virtual void Rewind() = 0;
    virtual void SeekPosition(UInt64_t a_pos) = 0;
    virtual void SeekFileMark(Int32_t a_relativeFM) = 0;
    virtual UInt32_t GetPrevBlockPosition();
    virtual UInt32_t GetPrevBlockPosition(UInt32_t a_pos) = 0;
    virtual UInt32_t GetNextBlockPosition();
    virtual UInt32_t GetNextBlockPosition(UInt32_t a_pos) = 0;
    virtual bool IsSideA() = 0;
    virtual bool IsSideB() = 0;
    virtual void Init(bea_VolInfo_t& a_volInfo);
    virtual bool MustDumpFRI(UInt32_t* a_checkOffset);
    // Whole FRI blocks a migration keeps in memory before it flushes the volume and commits
    // them (df_FRI::SetFlushBlocks). MustDumpFRI counts only the on-disk FRI, so what waits
    // must fit in its margin.
    virtual UInt32_t FRIBlocksPerFlush() { return 1; }
    virtual void SetEOD(UInt32_t a_pos);
    virtual UInt32_t GetEOD();
    virtual void MarkEOD();
    virtual bool IsVolFull();
    virtual bool AtLastBlankSector();
    // A sector never written reads as zeros, not as a blank check (a formatted Blu-ray disc).
    virtual bool UnwrittenReadsAsZeros() const { return false; }
    virtual bool IsClosed();
    virtual bool SeekFRI();
    virtual void ReadVolInfoFromHeader();

    static constexpr UInt32_t s_hdrSize = 65536;

protected:
    virtual void WriteRaw(const UInt8_t* a_buf, UInt32_t a_size) = 0;
    virtual void ReadRaw(UInt8_t* a_buf, UInt32_t a_size) = 0;
    virtual void ReadEstimSizes() = 0;

    void SetDeclaredSize(UInt32_t a_size);
    void InvalidateSizes() { m_validSizes = false; }
    void SetEstimatedSizes(UInt64_t a_size, UInt64_t a_free);
    void SetVolumeInfo(const bea_VolInfo_t& a_volInfo, bool a_isValid);
    // The information as held, without a refresh.
    bea_VolInfo_t& VolInfo() { return m_volInfo; }
    bool IsVolInfoValid() const { return m_validVolInfo; }

    static const char* const s_className;

    bea_Medium* m_medium_p;
    bool m_atEOD = false;
    UInt64_t m_calcPos = 0;

private:
    void ReadVolInfoFromMediumMem();
    void UpdateMediumMem(const bea_VolInfo_t& a_volInfo);
    void RefreshVolInfo();
    void NeedZYN();

    UInt32_t m_volNumber;
    UInt32_t m_size;
    bool m_validSizes = false;
    UInt64_t m_estimSize = 0;
    UInt64_t m_estimFree = 0;
    bool m_validVolInfo = false;
    bea_VolInfo_t m_volInfo;
    std::string m_hwID;
};

// Remaining capacity needed on a volume besides its FRI before the FRI must be written (KB).
constexpr UInt32_t bea_FRI_SAFETY_KB_c = 51200;
constexpr UInt32_t bea_FRI_SAFETY_DISK_KB_c = 5120;
