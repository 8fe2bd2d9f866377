#pragma once
// Command blocks. Each class builds its CDB bytes with the big-endian encoders in its
// constructor, owns or borrows the data buffer, and decodes the reply in Done().

#include "scsi_data.h"
#include "scsi_types.h"

#include <cstdint>
#include <string>
#include <vector>

class cdb_Command
{
public:
    virtual ~cdb_Command();
    cdb_Command(const cdb_Command&) = delete;
    cdb_Command& operator=(const cdb_Command&) = delete;

    const char* GetName() const { return m_name; }
    const std::uint8_t* GetCDB() const { return m_cdb; }
    std::uint8_t GetCDBLength() const { return m_cdbLen; }
    std::uint8_t GetOpCode() const { return m_cdb[0]; }
    scsi_Direction_e GetDirection() const { return m_dir; }
    std::uint8_t* GetData() { return m_data; }
    const std::uint8_t* GetData() const { return m_data; }
    std::uint32_t GetDataLength() const { return m_dataLen; }
    // Bytes moved by the last execution.
    std::uint32_t GetTransferred() const { return m_transferred; }
    // The data carries a secret (a key): never dump it.
    virtual bool IsSecret() const { return false; }

    // Called by scsi_IO after the device completed the command without error.
    virtual void Done(std::uint32_t a_transferred);
    // Lets a command give a sense condition its own meaning; returns the error code to raise
    // (0: success).
    virtual int MapError(int a_code, const data_Sense_t& a_sense) const;

protected:
    cdb_Command(const char* a_name, std::uint8_t a_opCode, std::uint8_t a_cdbLen,
                scsi_Direction_e a_dir);
    void UseOwnBuffer(std::uint32_t a_len);
    void UseBuffer(std::uint8_t* a_buf, std::uint32_t a_len);
    void SetDirection(scsi_Direction_e a_dir) { m_dir = a_dir; }

    std::uint8_t m_cdb[16] = {};
    std::uint32_t m_transferred = 0;

private:
    const char* m_name;
    std::uint8_t m_cdbLen;
    scsi_Direction_e m_dir;
    std::vector<std::uint8_t> m_own;
    std::uint8_t* m_data = nullptr;
    std::uint32_t m_dataLen = 0;
};

// ---- common and block commands

class cdb_TestUnitReady : public cdb_Command
{
public:
    cdb_TestUnitReady();
};

class cdb_Inquiry : public cdb_Command
{
public:
    explicit cdb_Inquiry(scsi_InquiryType_e a_type = inq_STANDARD,
                         std::uint16_t a_allocation = 255);
    const data_Inquiry& GetInquiry() const { return m_inquiry; }
    void Done(std::uint32_t a_transferred) override;

private:
    data_Inquiry m_inquiry;
};

class cdb_RequestSense : public cdb_Command
{
public:
    cdb_RequestSense();
    const data_Sense_t& GetSense() const { return m_sense; }
    void Done(std::uint32_t a_transferred) override;

private:
    data_Sense_t m_sense;
};

class cdb_AllowPreventRemoval : public cdb_Command
{
public:
    explicit cdb_AllowPreventRemoval(bool a_prevent);
};

// RESERVE(6) and RELEASE(6) of the whole logical unit for this initiator (SPC-2); the third-party
// fields stay zero.
class cdb_Reserve6 : public cdb_Command
{
public:
    cdb_Reserve6();
};

class cdb_Release6 : public cdb_Command
{
public:
    cdb_Release6();
};

// PERSISTENT RESERVE OUT (SPC-3) with its 24-byte parameter list: reservation key, service
// action reservation key, no flags; logical-unit scope.
enum cdb_PRAction_e : std::uint8_t
{
    pr_REGISTER = 0x00,
    pr_RESERVE = 0x01,
    pr_RELEASE = 0x02,
    pr_PREEMPT = 0x04,
    pr_REGISTER_IGNORE = 0x06
};
constexpr std::uint8_t pr_EXCLUSIVE_ACCESS = 0x03;

class cdb_PersistentReserveOut : public cdb_Command
{
public:
    cdb_PersistentReserveOut(cdb_PRAction_e a_action, std::uint8_t a_type, std::uint64_t a_key,
                             std::uint64_t a_saKey);
};

// PERSISTENT RESERVE IN, READ RESERVATION: the holder's key and type, if any.
class cdb_ReadReservation : public cdb_Command
{
public:
    cdb_ReadReservation();
    bool IsHeld() const { return m_held; }
    std::uint64_t GetKey() const { return m_key; }
    std::uint8_t GetType() const { return m_type; }
    void Done(std::uint32_t a_transferred) override;

private:
    bool m_held = false;
    std::uint64_t m_key = 0;
    std::uint8_t m_type = 0;
};

// START STOP UNIT with the load/eject bit: false ejects, true loads.
class cdb_LoadUnload : public cdb_Command
{
public:
    explicit cdb_LoadUnload(bool a_load);
};

class cdb_StartStopUnit : public cdb_Command
{
public:
    explicit cdb_StartStopUnit(bool a_start);
    void SetSpinUp(bool a_start);
};

class cdb_ReadCapacity : public cdb_Command
{
public:
    cdb_ReadCapacity();
    std::uint32_t GetMaxLogBlkAddr() const { return m_maxLBA; }
    std::uint32_t GetBlockLenght() const { return m_blockLen; }
    std::uint32_t GetCapacity() const; // MB
    std::uint64_t GetCapacityKB() const;
    void Done(std::uint32_t a_transferred) override;

private:
    std::uint32_t m_maxLBA = 0;
    std::uint32_t m_blockLen = 0;
};

class cdb_Read12 : public cdb_Command
{
public:
    cdb_Read12(std::uint32_t a_sector, std::uint8_t* a_buf, std::uint32_t a_count,
               std::uint32_t a_sectorSize);
};

class cdb_Write12 : public cdb_Command
{
public:
    cdb_Write12(std::uint32_t a_sector, const std::uint8_t* a_buf, std::uint32_t a_count,
                std::uint32_t a_sectorSize);
};

// ERASE(10): without arguments the whole medium, else a_count sectors from a_sector.
class cdb_EraseBlock : public cdb_Command
{
public:
    cdb_EraseBlock();
    cdb_EraseBlock(std::uint32_t a_sector, std::uint16_t a_count);
};

class cdb_EraseBlock12 : public cdb_Command
{
public:
    cdb_EraseBlock12(std::uint32_t a_sector, std::uint32_t a_count);
};

class cdb_SynchronizeCache : public cdb_Command
{
public:
    cdb_SynchronizeCache();
};

// VERIFY(10); with blank-verify (the default) a written sector in the range fails with
// ie_MEDIUM_BLANK.
class cdb_Verify10 : public cdb_Command
{
public:
    cdb_Verify10(std::uint32_t a_sector, std::uint16_t a_count, bool a_blankVerify = true);
    int MapError(int a_code, const data_Sense_t& a_sense) const override;

private:
    bool m_blank;
};

// Vendor media-lock command (layout in README.md). a_action: 1 unlock, 2 lock, 3 clear key.
class cdb_Nemlock : public cdb_Command
{
public:
    cdb_Nemlock(std::uint8_t a_function, std::uint8_t a_action);
    ~cdb_Nemlock() override;
    // a_len must be 16; the block sent is the key followed by its complement.
    void SetKey(const std::uint8_t* a_key, std::uint32_t a_len);
    bool IsSecret() const override { return true; }

private:
    std::uint8_t m_block[32] = {};
};

class cdb_ModeSense : public cdb_Command
{
public:
    explicit cdb_ModeSense(data_Mode& a_mode);
    void Done(std::uint32_t a_transferred) override;

private:
    data_Mode& m_mode;
};

class cdb_ModeSelect : public cdb_Command
{
public:
    explicit cdb_ModeSelect(data_Mode& a_mode);
};

class cdb_LogSense : public cdb_Command
{
public:
    explicit cdb_LogSense(data_Log& a_log, scsi_PageControl_e a_pc = pc_CURCUMUL);
    void Done(std::uint32_t a_transferred) override;

private:
    data_Log& m_log;
};

class cdb_LogSelect : public cdb_Command
{
public:
    explicit cdb_LogSelect(data_Log& a_log, scsi_PageControl_e a_pc = pc_CURCUMUL);
};

// ---- sequential-access commands

class cdb_ReportDensity : public cdb_Command
{
public:
    explicit cdb_ReportDensity(bool a_media);
    const std::vector<data_Density>& GetDensities() const { return m_densities; }
    void Done(std::uint32_t a_transferred) override;

private:
    std::vector<data_Density> m_densities;
};

// LOCATE(10) to a block of the current partition, or of another one after SetPartition.
class cdb_Locate : public cdb_Command
{
public:
    explicit cdb_Locate(std::uint32_t a_block);
    void SetPartition(std::uint8_t a_partition);
};

// SPACE(6); a_code sp_BLOCKS, sp_FILEMARKS or sp_EOD; a negative count moves backwards.
class cdb_Space : public cdb_Command
{
public:
    cdb_Space(std::uint8_t a_code, std::int32_t a_count);
};

class cdb_Erase : public cdb_Command
{
public:
    explicit cdb_Erase(bool a_long);
};

// READ(6) of one variable-length block.
class cdb_Read : public cdb_Command
{
public:
    cdb_Read();
    void SetBuffer(std::uint8_t* a_buf, std::uint32_t a_size);
};

// WRITE(6) of one variable-length block.
// Only what was transferred counts: an end of medium, file mark or wrong length whose information
// field (VALID) says the whole block was not transferred is 11005 (not written, as at the hard
// end); a part of it, 12054 (a short block stands on the tape: its position is not known).
class cdb_Write : public cdb_Command
{
public:
    cdb_Write();
    void SetBuffer(const std::uint8_t* a_buf, std::uint32_t a_size);
    int MapError(int a_code, const data_Sense_t& a_sense) const override;
};

// WRITE FILEMARKS(6); a count of 0 flushes the drive's buffer. The residue of marks not written
// counts as for cdb_Write.
class cdb_WriteFilemarks : public cdb_Command
{
public:
    explicit cdb_WriteFilemarks(std::uint32_t a_count);
    int MapError(int a_code, const data_Sense_t& a_sense) const override;
};

class cdb_Rewind : public cdb_Command
{
public:
    cdb_Rewind();
};

// READ POSITION, short form.
class cdb_ReadPosition : public cdb_Command
{
public:
    cdb_ReadPosition();
    std::uint32_t GetBlockPosition() const; // raises when the drive does not know it
    bool IsPositionKnown() const { return !m_unknown; }
    std::uint32_t GetPartition() const { return m_partition; }
    bool IsBOP() const { return m_bop; }
    bool IsEOP() const { return m_eop; }
    void Done(std::uint32_t a_transferred) override;

private:
    std::uint32_t m_block = 0;
    std::uint32_t m_partition = 0;
    bool m_bop = false;
    bool m_eop = false;
    bool m_unknown = true;
};

// READ ATTRIBUTE (attribute values) from a_firstID on.
class cdb_ReadAttribute : public cdb_Command
{
public:
    explicit cdb_ReadAttribute(std::uint16_t a_firstID, std::uint8_t a_partition = 0);
    const std::vector<data_Attribute>& GetAttributes() const { return m_attrs; }
    const data_Attribute* Find(std::uint16_t a_id) const;
    void Done(std::uint32_t a_transferred) override;

private:
    std::vector<data_Attribute> m_attrs;
};

class cdb_WriteAttribute : public cdb_Command
{
public:
    cdb_WriteAttribute(const std::vector<data_Attribute>& a_attrs, std::uint8_t a_partition = 0);
};

// ---- medium changer

class cdb_ReadElementStatus : public cdb_Command
{
public:
    cdb_ReadElementStatus(scsi_ElementType_e a_type, std::uint16_t a_start, std::uint16_t a_count,
                          bool a_volTag = true);
    // With CurData (byte 6 bit 1), DVCID (byte 6 bit 0) and an allocation length of its own; a
    // type above 7 goes to the low nibble as given.
    cdb_ReadElementStatus(scsi_ElementType_e a_type, std::uint16_t a_start, std::uint16_t a_count,
                          bool a_volTag, bool a_curData, bool a_dvcid, std::uint32_t a_allocation);
    const std::vector<data_Element>& GetElements() const { return m_elements; }
    void Done(std::uint32_t a_transferred) override;

private:
    std::vector<data_Element> m_elements;
};

// MOVE MEDIUM A5: transport @2, source @4, destination @6, no invert.
class cdb_MoveMedium : public cdb_Command
{
public:
    cdb_MoveMedium(std::uint16_t a_transport, std::uint16_t a_source, std::uint16_t a_destination);
};

// ---- multimedia (Blu-ray) commands

class cdb_ReadDiskInfo : public cdb_Command
{
public:
    explicit cdb_ReadDiskInfo(std::uint8_t a_dataType = 0);
    bool Erasable() const { return m_erasable; }
    int GetDiscStatus() const { return m_status; }
    void Done(std::uint32_t a_transferred) override;

private:
    bool m_erasable = false;
    int m_status = 0;
};

class cdb_ReadFormatCapacities : public cdb_Command
{
public:
    cdb_ReadFormatCapacities();
    const data_ReadFormatCapacities& GetFormatCapacities() const { return m_caps; }
    void Done(std::uint32_t a_transferred) override;

private:
    data_ReadFormatCapacities m_caps;
};

// FORMAT UNIT with the defaults in README.md (full format, immediate).
class cdb_BDFormatUnit : public cdb_Command
{
public:
    cdb_BDFormatUnit();

private:
    std::uint8_t m_list[12] = {};
};

class cdb_ReserveTrack : public cdb_Command
{
public:
    explicit cdb_ReserveTrack(std::uint32_t a_sectors);
};

class cdb_ReadTrackInfo : public cdb_Command
{
public:
    explicit cdb_ReadTrackInfo(std::uint32_t a_track);
    bool NextWritableAddressValid() const { return m_nwaValid; }
    std::uint32_t NextWritableAddress() const { return m_nwa; }
    std::uint32_t GetTrackStart() const { return m_start; }
    std::uint32_t GetFreeBlocks() const { return m_free; }
    void Done(std::uint32_t a_transferred) override;

private:
    bool m_nwaValid = false;
    std::uint32_t m_nwa = 0;
    std::uint32_t m_start = 0;
    std::uint32_t m_free = 0;
};
