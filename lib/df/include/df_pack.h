#pragma once

// Packing and scanning of blocks and records.

#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "cmn_util.h"
#include "df_records.h"

// Values of the product volume header record.
struct df_VolHdrValues_t
{
    uint8_t volID[16] = {};
    uint8_t poolID[16] = {};
    uint8_t partID[16] = {};
    uint32_t blockSize = 0;
    uint32_t numAccess = 0;
    uint32_t numAppends = 0;
    uint32_t numOverwrites = 0;
    uint64_t timeInit = 0;
    uint64_t timeAccess = 0;
    uint64_t timeWrite = 0;
    uint64_t timeOverwrite = 0;
    std::string appID;
    uint32_t flags = 0;
    uint8_t sysVolIndex = 0;
    uint32_t posVFMT = 0;
    uint16_t medSeq = 0;
};

// The application identification the volume headers carry: "tlx-media 02.00".
std::string df_AppIDText();

// Writes a stand-alone record (header and body, body CRC set) at a_buf; returns the bytes used.
// zyn_Error ie_INVALID_ARG when it does not fit in a_size.
uint32_t df_WriteRecord(uint8_t* a_buf, uint32_t a_size, uint32_t a_type, const void* a_body,
                        uint32_t a_bodySize, uint32_t a_seqNum = 0, uint32_t a_flags = 0);

// Checks a stand-alone record of a_type at a_buf within a_size bytes; returns its body or null.
const uint8_t* df_CheckRecord(const uint8_t* a_buf, uint32_t a_size, uint32_t a_type,
                              uint32_t* a_bodySize = nullptr);

class df_Packer
{
public:
    // Tape volume header block: the ECMA volume label at byte 0, the volume header record at
    // byte 80 (df_TAPEHDR_RECOFFSET_c). a_bufSize is normally 65536. Returns the bytes used.
    static uint32_t
    WriteRecMedVolHdr(const uint8_t* a_medVolID, const uint8_t* a_poolID, const uint8_t* a_partID,
                      uint32_t a_volNum, uint32_t a_blockSize, uint32_t a_accessNum,
                      uint32_t a_appendNum, uint32_t a_owriteNum, uint64_t a_accessTime,
                      uint64_t a_appendTime, uint64_t a_owriteTime, const std::string& a_appID,
                      uint32_t a_flags, uint8_t a_sysVolIdx, uint8_t* a_buf, uint32_t a_bufSize);

    static uint32_t WriteRecMedVolHdr(const cmn_UUID_t& a_medVolID, const cmn_UUID_t& a_poolID,
                                      const cmn_UUID_t& a_partID, uint32_t a_volNum,
                                      uint32_t a_blockSize, uint32_t a_accessNum,
                                      uint32_t a_appendNum, uint32_t a_owriteNum,
                                      uint64_t a_accessTime, uint64_t a_appendTime,
                                      uint64_t a_owriteTime, const std::string& a_appID,
                                      uint32_t a_flags, uint8_t a_sysVolIdx, uint8_t* a_buf,
                                      uint32_t a_bufSize)
    {
        return WriteRecMedVolHdr(a_medVolID.GetBytes(), a_poolID.GetBytes(), a_partID.GetBytes(),
                                 a_volNum, a_blockSize, a_accessNum, a_appendNum, a_owriteNum,
                                 a_accessTime, a_appendTime, a_owriteTime, a_appID, a_flags,
                                 a_sysVolIdx, a_buf, a_bufSize);
    }

    // The volume header record (32-byte header, 200-byte body, application text behind it) at
    // a_area, which holds a_areaSize bytes (460 in the ECMA implementation-use area, 57,344 on
    // Blu-ray). Returns the bytes used.
    static uint32_t WriteRecTLXVolHdr(const df_VolHdrValues_t& a_values, uint8_t* a_area,
                                      uint32_t a_areaSize);

    // Virtual filemark table: record at byte 0 of the block; body u32 count, u32 0, count x u32.
    static uint32_t WriteRecVFMT(const std::vector<uint32_t>& a_table, uint8_t* a_buf,
                                 uint32_t a_size);
    static uint32_t WriteRecVFMT(const std::list<uint32_t>& a_table, uint8_t* a_buf,
                                 uint32_t a_size);
    // Volume close time: body u64 seconds since the epoch.
    static uint32_t WriteRecVCT(uint64_t a_time, uint8_t* a_buf, uint32_t a_size);
    // Media-set identifier: body 16 bytes.
    static uint32_t WriteRecSetId(const uint8_t* a_setId, uint8_t* a_buf, uint32_t a_size);
    static uint32_t WriteRecSetId(const cmn_UUID_t& a_setId, uint8_t* a_buf, uint32_t a_size)
    {
        return WriteRecSetId(a_setId.GetBytes(), a_buf, a_size);
    }
};

constexpr uint32_t df_TAPEHDR_RECOFFSET_c = 80;
constexpr uint32_t df_TAPEHDR_SIZE_c = 65536;

// Checks one raw block of a stream: the cookie (else zyn_DFError ie_DF_INVBLKCOOKIE), the type
// (else ie_DF_INV_BLK), the used size and the payload CRC (else ie_DF_DIRTY_BLK). The error
// carries a_blockOffset. a_blockSize 0 skips the bound check against the block size.
const df_BlockHeader_t* df_VerifyBlock(const uint8_t* a_raw, uint32_t a_type, uint32_t a_blockSize,
                                       uint64_t a_blockOffset);

// True when the block begins with the block cookie.
bool df_HasBlockCookie(const uint8_t* a_raw);

// Seals a block in place: cookie, type, flags, used, seqNum and the payload CRC.
void df_SealBlock(uint8_t* a_block, uint32_t a_type, uint32_t a_flags, uint32_t a_used,
                  uint32_t a_seqNum);

class df_BlockProxy
{
public:
    explicit df_BlockProxy(uint32_t a_blockSize = 0) : m_blockSize(a_blockSize) {}
    virtual ~df_BlockProxy() = default;

    // Checks one raw block against a block type (see df_VerifyBlock); gives its header and its
    // sequence number within its stream.
    static const df_BlockHeader_t* VerifiedBlock(const uint8_t* a_raw, uint32_t a_type,
                                                 uint32_t a_blockSize = 0,
                                                 uint64_t a_blockOffset = 0,
                                                 uint32_t* a_seqNum = nullptr);
    uint32_t GetBlockSize() const { return m_blockSize; }

protected:
    uint32_t m_blockSize;
};

// One item of a block's payload: a record or a run of byte-stream data.
struct df_BlockItem_t
{
    enum Kind_e
    {
        ik_END,
        ik_RECORD,
        ik_STREAM
    } kind = ik_END;
    const df_RecCmn_t* rec = nullptr; // ik_RECORD: the header (network order)
    uint32_t type = 0;                // ik_RECORD: host-order type
    const uint8_t* body = nullptr;    // ik_RECORD: the body; ik_STREAM: the data
    uint32_t size = 0;                // body or data bytes
    uint32_t offset = 0;              // byte offset of the item in the block
};

// Walks the payload of verified blocks of one stream; keeps the byte-stream state across blocks.
class df_RecParser
{
public:
    void Reset()
    {
        m_streamLeft = 0;
        m_block = nullptr;
        m_pos = m_used = 0;
    }
    // The block must be verified. a_blockOffset goes into the errors raised for it.
    void SetBlock(const uint8_t* a_block, uint64_t a_blockOffset);
    // Goes on at a record that begins at byte a_pos of the block (outside any byte stream).
    void StartAt(uint32_t a_pos)
    {
        m_pos = a_pos;
        m_streamLeft = 0;
    }
    // Next item; throws zyn_DFError ie_DF_DIRTY_BLK for a malformed record.
    df_BlockItem_t Next();
    uint64_t GetStreamLeft() const { return m_streamLeft; }

private:
    const uint8_t* m_block = nullptr;
    uint32_t m_pos = 0;
    uint32_t m_used = 0;
    uint64_t m_streamLeft = 0;
    uint64_t m_blockOffset = 0;
};

// The byte offset of the first record of a_type whose body begins with the 64-bit id a_id in a
// verified block, found by record cookie and checksum, so that a block that begins inside the
// byte stream of another file is searched too; 0 when there is none.
uint32_t df_FindRecord(const uint8_t* a_block, uint32_t a_type, uint64_t a_id);

// Body decoders (host order).
df_RecFile_t df_DecodeFile(const uint8_t* a_body, uint32_t a_size);
df_RecByteStreamStart_t df_DecodeBSStart(const uint8_t* a_body, uint32_t a_size);
df_RecFileEnd_t df_DecodeFileEnd(const uint8_t* a_body, uint32_t a_size);

class df_BlockScanner
{
public:
    df_BlockScanner(uint32_t a_blockType, uint32_t a_blockSize);

    // The block's header, or null for a block that is not of the scanner's type (no cookie or
    // another type). A block of the type that is truncated or corrupt raises zyn_DFError.
    const df_BlockHeader_t* SetBlock(const uint8_t* a_data, uint64_t a_blockOffset = 0);
    // The next record's header, or null at the block's end; byte-stream data is passed over.
    const df_RecCmn_t* GetNextRecord();
    // Host-order type, body and body size of the last record.
    uint32_t GetRecordType() const { return m_item.type; }
    const uint8_t* GetRecordBody() const { return m_item.body; }
    uint32_t GetRecordSize() const { return m_item.size; }
    uint64_t GetStreamLeft() const { return m_parser.GetStreamLeft(); }
    // Goes on at the record at byte a_pos of the block set last (see df_FindRecord).
    void StartAt(uint32_t a_pos) { m_parser.StartAt(a_pos); }
    void Reset();

    // Locates the ECMA label and the volume header record in a tape header block; each pointer
    // is null when missing. Returns true when the record was found.
    static bool GetVolumeID(const uint8_t* a_buf, const df_ECMAVolumeLabel_t*& a_ecmaLabel,
                            const df_RecVolHdr_t*& a_volHdr);
    // Readers of the stand-alone blocks; zyn_Error ie_DF_INV_BLK when the block holds no valid
    // record.
    static void GetFilemarks(const uint8_t* a_block, std::vector<uint32_t>& a_table,
                             uint32_t a_size = 8192);
    static void GetFilemarks(const uint8_t* a_block, std::list<uint32_t>& a_table,
                             uint32_t a_size = 8192);
    static void GetVolCloseTime(const uint8_t* a_block, uint64_t& a_time, uint32_t a_size = 8192);
    static void GetMediaSetId(const uint8_t* a_block, uint8_t* a_setId, uint32_t a_size = 65536);
    static void GetMediaSetId(const uint8_t* a_block, cmn_UUID_t& a_setId, uint32_t a_size = 65536)
    {
        uint8_t b[16];
        GetMediaSetId(a_block, b, a_size);
        a_setId = cmn_UUID_t(b);
    }
    // The volume header body in host order from a record written by WriteRecTLXVolHdr.
    static bool ReadVolHdr(const uint8_t* a_rec, uint32_t a_size, df_VolHdrValues_t& a_values);

private:
    uint32_t m_blockType;
    uint32_t m_blockSize;
    const uint8_t* m_block = nullptr;
    df_RecParser m_parser;
    df_BlockItem_t m_item;
};

// Fills blocks of one stream with records and byte-stream data and hands each finished block on.
class df_BlockPacker
{
public:
    using Emit_f = std::function<void(uint8_t* a_block, uint32_t a_blockSize)>;
    df_BlockPacker(uint32_t a_blockType, uint32_t a_blockSize, Emit_f a_emit,
                   uint32_t a_firstSeq = 1);
    ~df_BlockPacker();

    // A record never spans blocks; a record that does not fit starts the next block.
    void AddRecord(uint32_t a_type, const void* a_body, uint32_t a_size);
    // Byte-stream data runs on across blocks.
    void AddStream(const void* a_data, uint64_t a_len);
    // Finishes the current block (if it holds anything).
    void Finish();
    // Block flags for the next block started.
    void SetNextFlags(uint32_t a_flags) { m_nextFlags = a_flags; }
    uint32_t GetNextSeq() const { return m_seq; }
    uint32_t GetRecordCount() const { return m_recSeq; }
    // Bytes in the open block (0 when none is open).
    uint32_t GetUsed() const { return m_used; }
    // The open block sealed as it stands (false when none is open); it stays open.
    bool Snapshot(std::vector<uint8_t>& a_block) const;
    // Continues an open block (for instance the last block of an FRI file).
    void Resume(const uint8_t* a_block, uint32_t a_used, uint32_t a_seq, uint32_t a_recSeq);

private:
    void Open();
    uint32_t m_type;
    uint32_t m_blockSize;
    Emit_f m_emit;
    std::vector<uint8_t> m_block;
    uint32_t m_used = 0;
    uint32_t m_seq;
    uint32_t m_recSeq = 0;
    uint32_t m_flags = 0;
    uint32_t m_nextFlags = 0;
};

// Writes the blocks of one migration the way a job lays out a disk buffer: per file a file
// record, one byte-stream start record followed by the file's bytes, and a file end record.
class df_MigrationPacker
{
public:
    df_MigrationPacker(uint64_t a_migId, uint32_t a_blockSize, df_BlockPacker::Emit_f a_emit);
    void AddFile(uint64_t a_idFile, const void* a_data, uint64_t a_len);
    // The same in pieces, for a file streamed from elsewhere: BeginFile, then AddBytes until
    // a_len bytes were added, then EndFile.
    void BeginFile(uint64_t a_idFile, uint64_t a_len);
    void AddBytes(const void* a_data, uint64_t a_len) { m_packer.AddStream(a_data, a_len); }
    void EndFile(uint64_t a_idFile);
    void Finish() { m_packer.Finish(); }

private:
    uint64_t m_migId;
    df_BlockPacker m_packer;
};
