/*
 * Packs files, volume headers and small tables into checksummed records and blocks, and parses
 * them back. When writing, df_MigrationPacker turns a file into header, stream and end pieces, and
 * df_BlockPacker lays them into one reused buffer that goes to the emit callback once sealed. When
 * reading, df_BlockScanner verifies a block and then steps df_RecParser through it. The parser
 * carries the count of outstanding stream bytes from one block to the next, so the blocks of a
 * stream must be fed in order. Volume headers and table records skip the packer and go straight
 * into the caller's buffer.
 */
#include "df_pack.h"

#include <algorithm>
#include <ctime>

#include "zyn_exception.h"

namespace
{
const char* const s_ctx = "libtlxdf";

// Fills the whole field with spaces before copying, so a short text is padded and a long one cut,
// with no terminator. Width 5 with "ab" gives "ab" and three spaces.
void Pad(char* a_dst, size_t a_len, const std::string& a_src)
{
    std::memset(a_dst, ' ', a_len);
    std::memcpy(a_dst, a_src.data(), std::min(a_len, a_src.size()));
}

[[noreturn]] void Corrupt(uint64_t a_offset, const std::string& a_what)
{
    throw zyn_DFError(ie_DF_DIRTY_BLK, s_ctx, a_what, uint32_t(a_offset));
}
} // namespace

std::string df_AppIDText()
{
    return std::string(df_appName_c) + " " + df_verMaj_c + "." + df_verMin_c;
}

// Returns the bytes used, header included. The body may already lie right behind the header, but
// it must not overlap the header area, because the header is written before the body is moved.
uint32_t df_WriteRecord(uint8_t* a_buf, uint32_t a_size, uint32_t a_type, const void* a_body,
                        uint32_t a_bodySize, uint32_t a_seqNum, uint32_t a_flags)
{
    if (a_body == nullptr && a_bodySize > 0)
        throw zyn_Error(ie_NULLPTR, s_ctx, "Record body missing.");
    // The sum is formed in 64 bits so that a body size near the 32-bit limit cannot wrap to a
    // small value and pass.
    if (a_buf == nullptr || uint64_t(a_bodySize) + df_RECHDR_SIZE_c > a_size)
    {
        throw zyn_Error(ie_INVALID_ARG, s_ctx,
                        "Record " + df_TypeText(a_type) + " of " + std::to_string(a_bodySize) +
                            " bytes does not fit in " + std::to_string(a_size) + " bytes.");
    }
    uint8_t* h = a_buf;
    df_Put16(h + 0, df_recVerMajor_c);
    df_Put16(h + 2, df_recVerMinor_c);
    df_Put32(h + 4, df_recCookie_c);
    df_Put32(h + 8, a_type);
    df_Put32(h + 12, a_flags);
    df_Put32(h + 16, a_seqNum);
    df_Put32(h + 20, a_bodySize);
    // A body built in place needs no copy; memmove still allows a source that partly overlaps the
    // target.
    if (a_bodySize > 0 && a_body != a_buf + df_RECHDR_SIZE_c)
    {
        std::memmove(h + df_RECHDR_SIZE_c, a_body, a_bodySize);
    }
    // The checksum is taken from the destination, so it must follow the move. It covers the body
    // only, not the header fields.
    df_Put32(h + 24, df_Crc32(h + df_RECHDR_SIZE_c, a_bodySize));
    df_Put32(h + 28, 0);
    return df_RECHDR_SIZE_c + a_bodySize;
}

// Reports every mismatch as null instead of throwing, which lets df_FindRecord probe arbitrary
// positions. The version, flags and sequence number are not compared, and a_bodySize is written
// only on success.
const uint8_t* df_CheckRecord(const uint8_t* a_buf, uint32_t a_size, uint32_t a_type,
                              uint32_t* a_bodySize)
{
    if (a_buf == nullptr || a_size < df_RECHDR_SIZE_c)
        return nullptr;
    if (df_Get32(a_buf + 4) != df_recCookie_c || df_Get32(a_buf + 8) != a_type)
        return nullptr;
    uint32_t size = df_Get32(a_buf + 20);
    // The stored length has to be bounded before the checksum reads that many bytes.
    if (uint64_t(size) + df_RECHDR_SIZE_c > a_size)
        return nullptr;
    if (df_Crc32(a_buf + df_RECHDR_SIZE_c, size) != df_Get32(a_buf + 24))
        return nullptr;
    if (a_bodySize)
        *a_bodySize = size;
    return a_buf + df_RECHDR_SIZE_c;
}

// ---- volume headers -----------------------------------------------------------------------
uint32_t df_Packer::WriteRecTLXVolHdr(const df_VolHdrValues_t& a_v, uint8_t* a_area,
                                      uint32_t a_areaSize)
{
    // The application ID follows the fixed part, and its offset and length are stored at 96 and
    // 100. An ID of 12 characters gives a body of fixed + 12 bytes, with fixed at 96 and 12 at
    // 100.
    const uint32_t fixed = sizeof(df_RecVolHdr_t);
    std::vector<uint8_t> body(fixed + a_v.appID.size(), 0);
    uint8_t* b = body.data();
    std::memcpy(b + 0, a_v.volID, 16);
    std::memcpy(b + 16, a_v.poolID, 16);
    std::memcpy(b + 32, a_v.partID, 16);
    df_Put32(b + 48, a_v.blockSize);
    df_Put32(b + 52, a_v.numAccess);
    df_Put32(b + 56, a_v.numAppends);
    df_Put32(b + 60, a_v.numOverwrites);
    df_Put64(b + 64, a_v.timeInit);
    df_Put64(b + 72, a_v.timeAccess);
    df_Put64(b + 80, a_v.timeWrite);
    df_Put64(b + 88, a_v.timeOverwrite);
    df_Put32(b + 96, fixed);
    df_Put32(b + 100, uint32_t(a_v.appID.size()));
    df_Put32(b + 104, a_v.flags);
    // A single byte; 109 to 111 keep the zeros the vector was created with.
    b[108] = a_v.sysVolIndex;
    df_Put32(b + 112, a_v.posVFMT);
    df_Put16(b + 116, a_v.medSeq);
    std::memcpy(b + fixed, a_v.appID.data(), a_v.appID.size());
    return df_WriteRecord(a_area, a_areaSize, rec_VolHdr_c, body.data(), uint32_t(body.size()));
}

// On false a_v is left untouched, because the record is checked before the first field is copied.
bool df_BlockScanner::ReadVolHdr(const uint8_t* a_rec, uint32_t a_size, df_VolHdrValues_t& a_v)
{
    uint32_t size = 0;
    const uint8_t* b = df_CheckRecord(a_rec, a_size, rec_VolHdr_c, &size);
    // A longer body is accepted, since the text is found through its stored offset and not by the
    // size of the fixed part.
    if (b == nullptr || size < sizeof(df_RecVolHdr_t))
        return false;
    std::memcpy(a_v.volID, b + 0, 16);
    std::memcpy(a_v.poolID, b + 16, 16);
    std::memcpy(a_v.partID, b + 32, 16);
    a_v.blockSize = df_Get32(b + 48);
    a_v.numAccess = df_Get32(b + 52);
    a_v.numAppends = df_Get32(b + 56);
    a_v.numOverwrites = df_Get32(b + 60);
    a_v.timeInit = df_Get64(b + 64);
    a_v.timeAccess = df_Get64(b + 72);
    a_v.timeWrite = df_Get64(b + 80);
    a_v.timeOverwrite = df_Get64(b + 88);
    uint32_t appOff = df_Get32(b + 96), appLen = df_Get32(b + 100);
    a_v.appID.clear();
    // An application ID that points outside the body leaves the string empty, but the rest of the
    // header still counts as read.
    if (uint64_t(appOff) + appLen <= size)
        a_v.appID.assign(reinterpret_cast<const char*>(b + appOff), appLen);
    a_v.flags = df_Get32(b + 104);
    a_v.sysVolIndex = b[108];
    a_v.posVFMT = df_Get32(b + 112);
    a_v.medSeq = df_Get16(b + 116);
    return true;
}

// Lays out the start of a tape: a volume label at byte 0 and the volume header record at
// df_TAPEHDR_RECOFFSET_c. The returned size counts from the start of a_buf. posVFMT and medSeq are
// not set here and keep the initial values of df_VolHdrValues_t.
uint32_t df_Packer::WriteRecMedVolHdr(
    const uint8_t* a_medVolID, const uint8_t* a_poolID, const uint8_t* a_partID, uint32_t a_volNum,
    uint32_t a_blockSize, uint32_t a_accessNum, uint32_t a_appendNum, uint32_t a_owriteNum,
    uint64_t a_accessTime, uint64_t a_appendTime, uint64_t a_owriteTime, const std::string& a_appID,
    uint32_t a_flags, uint8_t a_sysVolIdx, uint8_t* a_buf, uint32_t a_bufSize)
{
    if (a_medVolID == nullptr || a_poolID == nullptr || a_partID == nullptr)
    {
        throw zyn_Error(ie_NULLPTR, s_ctx, "Volume header needs three UUIDs.");
    }
    // Covers the fixed part only. If the application ID does not fit as well, df_WriteRecord
    // throws, and by then the label is already in the buffer.
    if (a_buf == nullptr ||
        a_bufSize < df_TAPEHDR_RECOFFSET_c + df_RECHDR_SIZE_c + sizeof(df_RecVolHdr_t))
    {
        throw zyn_Error(ie_INVALID_ARG, s_ctx, "Volume header buffer too small.");
    }
    // Zeroes the gap between label and record; the label itself is then filled with spaces, so its
    // unset fields read as blanks.
    std::memset(a_buf, 0, df_TAPEHDR_RECOFFSET_c);
    df_ECMAVolumeLabel_t* lbl = reinterpret_cast<df_ECMAVolumeLabel_t*>(a_buf);
    std::memset(lbl, ' ', sizeof(*lbl));
    std::memcpy(lbl->lblID, "VOL", 3);
    lbl->number = '1';
    char vol[7];
    // The modulo keeps the number to six digits: 42 becomes "000042" and 1234567 becomes "234567".
    // The seventh byte of vol takes the terminator, which is not copied.
    std::snprintf(vol, sizeof(vol), "%06u", a_volNum % 1000000u);
    std::memcpy(lbl->volID, vol, 6);
    Pad(lbl->implID, sizeof(lbl->implID), df_appName_c);
    lbl->lblStdVer = '4';

    df_VolHdrValues_t v;
    std::memcpy(v.volID, a_medVolID, 16);
    std::memcpy(v.poolID, a_poolID, 16);
    std::memcpy(v.partID, a_partID, 16);
    v.blockSize = a_blockSize;
    v.numAccess = a_accessNum;
    v.numAppends = a_appendNum;
    v.numOverwrites = a_owriteNum;
    // The initialisation time is the moment of this call, while the other three times come from
    // the caller.
    v.timeInit = uint64_t(std::time(nullptr));
    v.timeAccess = a_accessTime;
    v.timeWrite = a_appendTime;
    v.timeOverwrite = a_owriteTime;
    v.appID = a_appID;
    // Set whatever a_flags says, because sysVolIndex is filled on this path in every case.
    v.flags = a_flags | df_volFlagSysVolValid_c;
    v.sysVolIndex = a_sysVolIdx;
    return df_TAPEHDR_RECOFFSET_c +
           WriteRecTLXVolHdr(v, a_buf + df_TAPEHDR_RECOFFSET_c, a_bufSize - df_TAPEHDR_RECOFFSET_c);
}

// Both results point into a_buf and live no longer than it does. The return value speaks for the
// header record alone: a label can be found although false is returned, and a header without a
// label still gives true. No size is passed, so the caller must supply at least 32768 readable
// bytes.
bool df_BlockScanner::GetVolumeID(const uint8_t* a_buf, const df_ECMAVolumeLabel_t*& a_ecmaLabel,
                                  const df_RecVolHdr_t*& a_volHdr)
{
    a_ecmaLabel = nullptr;
    a_volHdr = nullptr;
    if (a_buf == nullptr)
        return false;
    if (std::memcmp(a_buf, "VOL", 3) == 0)
        a_ecmaLabel = reinterpret_cast<const df_ECMAVolumeLabel_t*>(a_buf);
    // A short header (32 KiB read) still holds the whole record.
    const uint8_t* rec = a_buf + df_TAPEHDR_RECOFFSET_c;
    uint32_t size = 0;
    const uint8_t* body = df_CheckRecord(rec, 32768 - df_TAPEHDR_RECOFFSET_c, rec_VolHdr_c, &size);
    if (body != nullptr && size >= sizeof(df_RecVolHdr_t))
        a_volHdr = reinterpret_cast<const df_RecVolHdr_t*>(body);
    return a_volHdr != nullptr;
}

// ---- table blocks -------------------------------------------------------------------------
namespace
{
// The body is a count, a zero word and then one 32-bit position per entry. The table {5, 9} gives
// 16 bytes holding 2, 0, 5, 9.
template <class C> uint32_t PackVFMT(const C& a_table, uint8_t* a_buf, uint32_t a_size)
{
    std::vector<uint8_t> body(8 + 4 * a_table.size());
    df_Put32(body.data(), uint32_t(a_table.size()));
    df_Put32(body.data() + 4, 0);
    size_t i = 0;
    for (uint32_t pos : a_table)
        df_Put32(body.data() + 8 + 4 * i++, pos);
    return df_WriteRecord(a_buf, a_size, rec_VFMT_c, body.data(), uint32_t(body.size()));
}

template <class C> void ReadVFMT(const uint8_t* a_block, uint32_t a_size, C& a_table)
{
    uint32_t size = 0;
    const uint8_t* b = df_CheckRecord(a_block, a_size, rec_VFMT_c, &size);
    // The count must match the body size exactly. In 32 bits a count of 0x40000000 times 4 would
    // wrap to 0 and pass with an 8-byte body, hence the 64-bit product.
    if (b == nullptr || size < 8 || uint64_t(df_Get32(b)) * 4 + 8 != size)
    {
        throw zyn_Error(ie_DF_INV_BLK, s_ctx, "No valid virtual filemark table in block.");
    }
    // Cleared only after the checks, so a throw leaves the caller's table as it was.
    a_table.clear();
    uint32_t n = df_Get32(b);
    for (uint32_t i = 0; i < n; ++i)
        a_table.push_back(df_Get32(b + 8 + 4 * i));
}
} // namespace

uint32_t df_Packer::WriteRecVFMT(const std::vector<uint32_t>& a_table, uint8_t* a_buf,
                                 uint32_t a_size)
{
    return PackVFMT(a_table, a_buf, a_size);
}
uint32_t df_Packer::WriteRecVFMT(const std::list<uint32_t>& a_table, uint8_t* a_buf,
                                 uint32_t a_size)
{
    return PackVFMT(a_table, a_buf, a_size);
}
void df_BlockScanner::GetFilemarks(const uint8_t* a_block, std::vector<uint32_t>& a_table,
                                   uint32_t a_size)
{
    ReadVFMT(a_block, a_size, a_table);
}
void df_BlockScanner::GetFilemarks(const uint8_t* a_block, std::list<uint32_t>& a_table,
                                   uint32_t a_size)
{
    ReadVFMT(a_block, a_size, a_table);
}

uint32_t df_Packer::WriteRecVCT(uint64_t a_time, uint8_t* a_buf, uint32_t a_size)
{
    uint8_t body[8];
    df_Put64(body, a_time);
    return df_WriteRecord(a_buf, a_size, rec_VCT_c, body, sizeof(body));
}

void df_BlockScanner::GetVolCloseTime(const uint8_t* a_block, uint64_t& a_time, uint32_t a_size)
{
    uint32_t size = 0;
    const uint8_t* b = df_CheckRecord(a_block, a_size, rec_VCT_c, &size);
    // Only a body of exactly 8 bytes is accepted, and a_time stays unchanged when this throws.
    if (b == nullptr || size != 8)
        throw zyn_Error(ie_DF_INV_BLK, s_ctx, "No valid volume close time in block.");
    a_time = df_Get64(b);
}

uint32_t df_Packer::WriteRecSetId(const uint8_t* a_setId, uint8_t* a_buf, uint32_t a_size)
{
    if (a_setId == nullptr)
        throw zyn_Error(ie_NULLPTR, s_ctx, "Media set id missing.");
    return df_WriteRecord(a_buf, a_size, rec_SetId_c, a_setId, 16);
}

// The id is copied out, so a_setId needs room for 16 bytes and does not depend on the block
// afterwards.
void df_BlockScanner::GetMediaSetId(const uint8_t* a_block, uint8_t* a_setId, uint32_t a_size)
{
    if (a_setId == nullptr)
        throw zyn_Error(ie_NULLPTR, s_ctx, "No room for the media set id.");
    uint32_t size = 0;
    const uint8_t* b = df_CheckRecord(a_block, a_size, rec_SetId_c, &size);
    if (b == nullptr || size != 16)
        throw zyn_Error(ie_DF_INV_BLK, s_ctx, "No valid media set id in block.");
    std::memcpy(a_setId, b, 16);
}

// ---- blocks -------------------------------------------------------------------------------
bool df_HasBlockCookie(const uint8_t* a_raw)
{
    // Null counts as having no cookie; otherwise df_BLKCOOKIE_SIZE_c bytes must be readable.
    return a_raw != nullptr && std::memcmp(a_raw, df_blkCookie_c, df_BLKCOOKIE_SIZE_c) == 0;
}

// Call this once the payload is final, as later changes would break the checksum. a_used includes
// the block header and must not be smaller than it, or the checksum length would wrap.
void df_SealBlock(uint8_t* a_block, uint32_t a_type, uint32_t a_flags, uint32_t a_used,
                  uint32_t a_seqNum)
{
    std::memcpy(a_block, df_blkCookie_c, df_BLKCOOKIE_SIZE_c);
    df_Put32(a_block + 8, a_type);
    df_Put32(a_block + 12, a_flags);
    df_Put32(a_block + 16, a_used);
    df_Put32(a_block + 20, a_seqNum);
    // Covers the payload up to a_used, so neither the header fields nor the padding behind the
    // used part are protected by it.
    df_Put32(a_block + 24, df_Crc32(a_block + df_BLKHDR_SIZE_c, a_used - df_BLKHDR_SIZE_c));
    df_Put32(a_block + 28, 0);
}

// Throws a different error for each stage: no cookie, another block type, then damage to the
// contents. The type is compared before the size and checksum, so an intact block of another kind
// is not reported as dirty.
const df_BlockHeader_t* df_VerifyBlock(const uint8_t* a_raw, uint32_t a_type, uint32_t a_blockSize,
                                       uint64_t a_blockOffset)
{
    if (!df_HasBlockCookie(a_raw))
    {
        throw zyn_DFError(ie_DF_INVBLKCOOKIE, s_ctx, "Invalid block cookie.",
                          uint32_t(a_blockOffset));
    }
    uint32_t type = df_Get32(a_raw + 8);
    if (type != a_type)
    {
        throw zyn_DFError(ie_DF_INV_BLK, s_ctx,
                          "Wrong block type " + df_TypeText(type) + ", expected " +
                              df_TypeText(a_type) + ".",
                          uint32_t(a_blockOffset));
    }
    uint32_t used = df_Get32(a_raw + 16);
    // The lower bound keeps the checksum length below from wrapping. A block size of 0 switches
    // the upper bound off, and then the caller has to be sure that the stored size lies within its
    // buffer.
    if (used < df_BLKHDR_SIZE_c || (a_blockSize != 0 && used > a_blockSize))
    {
        Corrupt(a_blockOffset, "Block used size " + std::to_string(used) + " out of range.");
    }
    if (df_Crc32(a_raw + df_BLKHDR_SIZE_c, used - df_BLKHDR_SIZE_c) != df_Get32(a_raw + 24))
    {
        Corrupt(a_blockOffset, "Block checksum mismatch.");
    }
    return reinterpret_cast<const df_BlockHeader_t*>(a_raw);
}

const df_BlockHeader_t* df_BlockProxy::VerifiedBlock(const uint8_t* a_raw, uint32_t a_type,
                                                     uint32_t a_blockSize, uint64_t a_blockOffset,
                                                     uint32_t* a_seqNum)
{
    const df_BlockHeader_t* h = df_VerifyBlock(a_raw, a_type, a_blockSize, a_blockOffset);
    // Read only after the block has passed; a throw leaves a_seqNum unwritten.
    if (a_seqNum)
        *a_seqNum = df_Get32(a_raw + 20);
    return h;
}

// Keeps the pointer without copying, so the block must stay in place while Next is used. The
// stored used size is taken as it is, so the block must be verified first. m_streamLeft is
// deliberately left alone: a stream begun in an earlier block goes on at the start of this one.
void df_RecParser::SetBlock(const uint8_t* a_block, uint64_t a_blockOffset)
{
    m_block = a_block;
    m_used = df_Get32(a_block + 16);
    m_pos = df_BLKHDR_SIZE_c;
    m_blockOffset = a_blockOffset;
}

// Yields either a record or a run of raw stream bytes, and a default item at the end of the block.
// A damaged record throws and leaves the position where it was.
df_BlockItem_t df_RecParser::Next()
{
    df_BlockItem_t it;
    if (m_block == nullptr || m_pos >= m_used)
        return it;
    // Stream bytes carry no record header, so outstanding ones must be consumed before the next
    // header is looked for. With 1000 bytes left and 300 in this block, the item has 300 and 700
    // remain for the next block.
    if (m_streamLeft > 0)
    {
        uint32_t n = uint32_t(std::min<uint64_t>(m_streamLeft, m_used - m_pos));
        it.kind = df_BlockItem_t::ik_STREAM;
        it.body = m_block + m_pos;
        it.size = n;
        it.offset = m_pos;
        m_pos += n;
        m_streamLeft -= n;
        return it;
    }
    const uint8_t* h = m_block + m_pos;
    // The subtraction cannot wrap, because m_pos is below m_used here.
    if (m_used - m_pos < df_RECHDR_SIZE_c)
        Corrupt(m_blockOffset, "Truncated record header.");
    if (df_Get32(h + 4) != df_recCookie_c)
        Corrupt(m_blockOffset, "Invalid record cookie.");
    uint32_t size = df_Get32(h + 20);
    if (uint64_t(size) + df_RECHDR_SIZE_c > m_used - m_pos)
        Corrupt(m_blockOffset, "Record runs past the block.");
    if (df_Crc32(h + df_RECHDR_SIZE_c, size) != df_Get32(h + 24))
        Corrupt(m_blockOffset, "Record checksum mismatch.");
    it.kind = df_BlockItem_t::ik_RECORD;
    it.rec = reinterpret_cast<const df_RecCmn_t*>(h);
    it.type = df_Get32(h + 8);
    it.body = h + df_RECHDR_SIZE_c;
    it.size = size;
    it.offset = m_pos;
    m_pos += df_RECHDR_SIZE_c + size;
    // A stream start record announces how many raw bytes follow it. Size 1000 with offset 400
    // leaves 600 bytes to be handed out as stream items.
    if (it.type == rec_BSStart_c)
    {
        df_RecByteStreamStart_t bs = df_DecodeBSStart(it.body, size);
        // Tested before the subtraction, which would otherwise wrap to a huge stream length and
        // swallow all later records.
        if (bs.streamOffset > bs.streamSize)
            Corrupt(m_blockOffset, "Byte-stream offset beyond its size.");
        m_streamLeft = bs.streamSize - bs.streamOffset;
    }
    return it;
}

// Returns the record's position in the block, or 0 if none matches; 0 cannot be a hit, because the
// search starts behind the block header. The id is compared with the first eight body bytes.
uint32_t df_FindRecord(const uint8_t* a_block, uint32_t a_type, uint64_t a_id)
{
    const uint32_t used = df_Get32(a_block + 16);
    // Moves byte by byte, since a block may begin in the middle of a stream and there is then no
    // known record boundary to start from. The extra 8 leaves room for the id.
    for (uint32_t pos = df_BLKHDR_SIZE_c; pos + df_RECHDR_SIZE_c + 8 <= used; ++pos)
    {
        const uint8_t* h = a_block + pos;
        // This cheap test spares the checksum at positions that do not look like a header.
        if (df_Get32(h + 4) != df_recCookie_c || df_Get32(h + 8) != a_type)
            continue;
        uint32_t size = 0;
        // Stream data can hold the same byte pattern by chance, so a candidate must also pass the
        // length and checksum tests.
        const uint8_t* body = df_CheckRecord(h, used - pos, a_type, &size);
        if (body != nullptr && size >= 8 && df_Get64(body) == a_id)
            return pos;
    }
    return 0;
}

df_RecFile_t df_DecodeFile(const uint8_t* a_b, uint32_t a_size)
{
    df_RecFile_t r{};
    // 24 is the minimum, not the exact size: BeginFile writes 32 bytes, and the last eight are
    // ignored here.
    if (a_size < 24)
        throw zyn_DFError(ie_DF_DIRTY_BLK, s_ctx, "Short file record.", 0);
    r.idFile = df_Get64(a_b);
    r.migId = df_Get64(a_b + 8);
    r.fileSize = df_Get64(a_b + 16);
    return r;
}

df_RecByteStreamStart_t df_DecodeBSStart(const uint8_t* a_b, uint32_t a_size)
{
    df_RecByteStreamStart_t r{};
    if (a_size < 24)
        throw zyn_DFError(ie_DF_DIRTY_BLK, s_ctx, "Short byte-stream start record.", 0);
    r.idFile = df_Get64(a_b);
    r.streamSize = df_Get64(a_b + 8);
    r.streamOffset = df_Get64(a_b + 16);
    return r;
}

df_RecFileEnd_t df_DecodeFileEnd(const uint8_t* a_b, uint32_t a_size)
{
    df_RecFileEnd_t r{};
    // Only the id is needed, so 8 bytes are enough although EndFile writes 16.
    if (a_size < 8)
        throw zyn_DFError(ie_DF_DIRTY_BLK, s_ctx, "Short file end record.", 0);
    r.idFile = df_Get64(a_b);
    return r;
}

// ---- scanner ------------------------------------------------------------------------------
df_BlockScanner::df_BlockScanner(uint32_t a_blockType, uint32_t a_blockSize)
    : m_blockType(a_blockType), m_blockSize(a_blockSize)
{
}

// A block without the cookie or of another type gives null, so mixed input can be skipped. A block
// of the right type that is damaged throws from df_VerifyBlock.
const df_BlockHeader_t* df_BlockScanner::SetBlock(const uint8_t* a_data, uint64_t a_blockOffset)
{
    // Cleared first, so that after a null result or a throw GetNextRecord returns null and does
    // not go on in the previous block.
    m_block = nullptr;
    if (!df_HasBlockCookie(a_data) || df_Get32(a_data + 8) != m_blockType)
        return nullptr;
    const df_BlockHeader_t* h = df_VerifyBlock(a_data, m_blockType, m_blockSize, a_blockOffset);
    m_block = a_data;
    m_parser.SetBlock(a_data, a_blockOffset);
    return h;
}

// Steps over stream bytes and stops at the next record. Null means the end of this block, not of
// the data; the last item stays in m_item.
const df_RecCmn_t* df_BlockScanner::GetNextRecord()
{
    if (m_block == nullptr)
        return nullptr;
    for (;;)
    {
        m_item = m_parser.Next();
        if (m_item.kind == df_BlockItem_t::ik_END)
            return nullptr;
        if (m_item.kind == df_BlockItem_t::ik_RECORD)
            return m_item.rec;
    }
}

// Afterwards GetNextRecord returns null until SetBlock accepts another block.
void df_BlockScanner::Reset()
{
    m_parser.Reset();
    m_block = nullptr;
    m_item = df_BlockItem_t();
}

// ---- block packer -------------------------------------------------------------------------
df_BlockPacker::df_BlockPacker(uint32_t a_blockType, uint32_t a_blockSize, Emit_f a_emit,
                               uint32_t a_firstSeq)
    : m_type(a_blockType), m_blockSize(a_blockSize), m_emit(std::move(a_emit)),
      m_block(a_blockSize), m_seq(a_firstSeq)
{
    // Leaves at least 64 body bytes in an empty block. The records of df_MigrationPacker need 32
    // at most, so they fit into any block size accepted here.
    if (a_blockSize < df_BLKHDR_SIZE_c + df_RECHDR_SIZE_c + 64)
    {
        throw zyn_Error(ie_INVALID_ARG, s_ctx,
                        "Block size " + std::to_string(a_blockSize) + " too small.");
    }
}

// A block that is still open is not emitted on destruction; Finish has to be called before.
df_BlockPacker::~df_BlockPacker() = default;

// The buffer is reused, so it is zeroed to keep bytes of the previous block out of the padding.
// m_nextFlags applies to one block only and is then cleared.
void df_BlockPacker::Open()
{
    std::fill(m_block.begin(), m_block.end(), 0);
    m_used = df_BLKHDR_SIZE_c;
    m_flags = m_nextFlags;
    m_nextFlags = 0;
}

// Does nothing when no block is open, which m_used == 0 stands for, so repeated calls emit nothing
// extra.
void df_BlockPacker::Finish()
{
    if (m_used == 0)
        return;
    df_SealBlock(m_block.data(), m_type, m_flags, m_used, m_seq++);
    // Reset before the callback, so a throw from it does not leave the sealed block open for a
    // second Finish.
    m_used = 0;
    // The full block size is passed on even if less is used. The buffer is overwritten by the next
    // Open, so the callback must be done with it or copy it.
    m_emit(m_block.data(), m_blockSize);
}

// Seals a copy, and the open block goes on growing. The sequence number is not advanced, so the
// finished block will later carry the same one.
bool df_BlockPacker::Snapshot(std::vector<uint8_t>& a_block) const
{
    if (m_used == 0)
        return false;
    a_block = m_block;
    df_SealBlock(a_block.data(), m_type, m_flags, m_used, m_seq);
    return true;
}

// Continues a part-filled block. a_block must hold m_blockSize bytes; the flags come from its
// header, but used size and sequence number come from the arguments. a_recSeq is the last number
// used: with 7, the next record gets 8.
void df_BlockPacker::Resume(const uint8_t* a_block, uint32_t a_used, uint32_t a_seq,
                            uint32_t a_recSeq)
{
    std::memcpy(m_block.data(), a_block, m_blockSize);
    m_flags = df_Get32(a_block + 12);
    m_used = a_used;
    m_seq = a_seq;
    m_recSeq = a_recSeq;
}

// A record is never split across blocks, unlike stream data. One that could not fit even into an
// empty block is refused before the state changes.
void df_BlockPacker::AddRecord(uint32_t a_type, const void* a_body, uint32_t a_size)
{
    if (uint64_t(a_size) + df_RECHDR_SIZE_c > m_blockSize - df_BLKHDR_SIZE_c)
    {
        throw zyn_Error(ie_INVALID_ARG, s_ctx,
                        "Record of " + std::to_string(a_size) + " bytes exceeds a block.");
    }
    // Closes the block early when the record does not fit; the rest stays zero and lies outside
    // the used size.
    if (m_used != 0 && m_used + df_RECHDR_SIZE_c + a_size > m_blockSize)
        Finish();
    if (m_used == 0)
        Open();
    m_used += df_WriteRecord(m_block.data() + m_used, m_blockSize - m_used, a_type, a_body, a_size,
                             ++m_recSeq);
}

// Adds raw bytes without a header and splits them wherever a block ends. With 100 bytes free, 250
// bytes put 100 here and 150 into the next block. A length of 0 opens no block.
void df_BlockPacker::AddStream(const void* a_data, uint64_t a_len)
{
    const uint8_t* p = static_cast<const uint8_t*>(a_data);
    while (a_len > 0)
    {
        // A full block is closed only when more data arrives, so an exactly filled one stays open
        // until the next addition or Finish.
        if (m_used == m_blockSize)
            Finish();
        if (m_used == 0)
            Open();
        uint32_t n = uint32_t(std::min<uint64_t>(a_len, m_blockSize - m_used));
        std::memcpy(m_block.data() + m_used, p, n);
        m_used += n;
        p += n;
        a_len -= n;
    }
}

df_MigrationPacker::df_MigrationPacker(uint64_t a_migId, uint32_t a_blockSize,
                                       df_BlockPacker::Emit_f a_emit)
    : m_migId(a_migId), m_packer(blk_Data_c, a_blockSize, std::move(a_emit))
{
}

void df_MigrationPacker::AddFile(uint64_t a_idFile, const void* a_data, uint64_t a_len)
{
    BeginFile(a_idFile, a_len);
    AddBytes(a_data, a_len);
    EndFile(a_idFile);
}

// a_len must equal the number of bytes added before EndFile. The parser counts on it, and with
// fewer bytes it would take the end record for file data.
void df_MigrationPacker::BeginFile(uint64_t a_idFile, uint64_t a_len)
{
    uint8_t fh[32] = {};
    df_Put64(fh, a_idFile);
    df_Put64(fh + 8, m_migId);
    df_Put64(fh + 16, a_len);
    m_packer.AddRecord(rec_FileHdr_c, fh, sizeof(fh));
    uint8_t bs[24];
    df_Put64(bs, a_idFile);
    df_Put64(bs + 8, a_len);
    // The stream starts at the beginning of the file, so the parser expects all a_len bytes after
    // this record.
    df_Put64(bs + 16, 0);
    m_packer.AddRecord(rec_BSStart_c, bs, sizeof(bs));
}

// Does not close the block, so small files can share one.
void df_MigrationPacker::EndFile(uint64_t a_idFile)
{
    uint8_t fe[16] = {};
    df_Put64(fe, a_idFile);
    m_packer.AddRecord(rec_FileEnd_c, fe, sizeof(fe));
}
