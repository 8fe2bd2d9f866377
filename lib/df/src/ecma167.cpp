/*
 * Builds and recognises the ECMA-167 structures of a volume: the recognition sequence and three
 * descriptors in the volume header, and the anchor descriptors that stand alone in single sectors.
 * On the writing side a descriptor's body is filled first and MakeTag comes last, since the tag
 * holds a CRC over the body. On the reading side TagValid must accept the tag before the body is
 * looked at. Both sides derive sector numbers from the same offsets and the sector size, so a
 * header is recognised only with the sector size it was made for. The constructor fixes the sorted
 * anchor list that the position checks use.
 */
#include "ecma167.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "df_records.h"
#include "zyn_exception.h"

namespace
{
const uint16_t s_tagPVD = 1, s_tagAVDP = 2, s_tagIUVD = 4, s_tagTD = 8;
const uint32_t s_descSize = 512;
const char s_implIdent[] = "*tlx-media";
// The IUVD's CRC covers its sequence number and identifier, not the implementation-use area,
// which the volume header record fills after the descriptor is built (that record has its own CRC).
const uint16_t s_iuvdCrcLen = 36;

void Le16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void Le32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}
uint16_t Rd16(const uint8_t* p)
{
    return uint16_t(p[0] | (p[1] << 8));
}
uint32_t Rd32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// Fills the 16-byte tag in front of a finished body. The a_crcLen bytes from d + 16 must hold
// their final values, as a later change to them makes TagValid fail. a_location is the
// descriptor's own sector number, which ties the tag to its place.
void MakeTag(uint8_t* d, uint16_t a_id, uint32_t a_location, uint16_t a_crcLen)
{
    Le16(d + 0, a_id);
    Le16(d + 2, 3); // descriptor version
    d[5] = 0;
    Le16(d + 6, 1); // serial number
    Le16(d + 10, a_crcLen);
    Le32(d + 12, a_location);
    // The CRC goes in before the checksum below, which sums bytes 8 and 9 as well.
    Le16(d + 8, ecma167_Crc(d + 16, a_crcLen));
    uint8_t sum = 0;
    // Byte 4 holds the sum itself, so it is left out here and in TagValid.
    for (int i = 0; i < 16; ++i)
        if (i != 4)
            sum = uint8_t(sum + d[i]);
    d[4] = sum;
}

// Checks the checksum, id and location first and the CRC last. a_room is the number of bytes that
// may be read from d on, tag included.
bool TagValid(const uint8_t* d, uint16_t a_id, uint32_t a_location, uint32_t a_room)
{
    uint8_t sum = 0;
    for (int i = 0; i < 16; ++i)
        if (i != 4)
            sum = uint8_t(sum + d[i]);
    if (sum != d[4] || Rd16(d) != a_id || Rd32(d + 12) != a_location)
        return false;
    uint16_t len = Rd16(d + 10);
    // The length is read from the buffer, so it is bounded before the CRC runs over it: with a
    // room of 512, a length of 496 passes and 497 is refused.
    if (uint32_t(len) + 16 > a_room)
        return false;
    return ecma167_Crc(d + 16, len) == Rd16(d + 8);
}

void RegId(uint8_t* p)
{
    p[0] = 0;
    std::memcpy(p + 1, s_implIdent, sizeof(s_implIdent) - 1);
}

// Compares the 10 identifier characters only; the byte in front of them and whatever follows are
// ignored.
bool RegIdIsOurs(const uint8_t* p)
{
    return std::memcmp(p + 1, s_implIdent, sizeof(s_implIdent) - 1) == 0;
}

// d-string of a_len bytes: compression id 8, the text, its length in the last byte.
void DString(uint8_t* p, uint32_t a_len, const char* a_text)
{
    // Two bytes are kept for the compression id and the length, so a field of 32 takes at most 30
    // characters and longer text is cut. a_len must be at least 2, or the unsigned subtraction
    // wraps.
    uint32_t n = std::min<uint32_t>(uint32_t(std::strlen(a_text)), a_len - 2);
    p[0] = 8;
    std::memcpy(p + 1, a_text, n);
    p[a_len - 1] = uint8_t(n + 1);
}

// Writes 32 hex digits, 4 dashes and the closing zero, so out needs 37 bytes.
void UuidText(const uint8_t* u, char* out)
{
    static const char* hex = "0123456789abcdef";
    int k = 0;
    for (int i = 0; i < 16; ++i)
    {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out[k++] = '-';
        out[k++] = hex[u[i] >> 4];
        out[k++] = hex[u[i] & 15];
    }
    out[k] = 0;
}
} // namespace

// Bitwise CRC-16 with polynomial 0x1021, start value 0 and the high bit first. Empty input gives
// 0; the single byte 0x01 gives 0x1021, because its bit reaches the top after seven shifts and is
// replaced by the polynomial on the eighth.
uint16_t ecma167_Crc(const uint8_t* a_data, uint32_t a_len)
{
    uint16_t crc = 0;
    for (uint32_t i = 0; i < a_len; ++i)
    {
        crc ^= uint16_t(a_data[i]) << 8;
        for (int b = 0; b < 8; ++b)
            crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
    }
    return crc;
}

ecma167_Util::ecma167_Util(uint32_t a_sectorSize, uint32_t a_maxLBA)
    : m_sectorSize(a_sectorSize), m_maxLBA(a_maxLBA)
{
    // Zero is tested first because the later modulo divides by the size. A power of two shares no
    // bit with its predecessor, while 1000 & 999 leaves 992 and is refused.
    if (a_sectorSize == 0 || (a_sectorSize & (a_sectorSize - 1)) != 0 || a_sectorSize > 4096 ||
        (a_sectorSize < 512 && 512 % a_sectorSize != 0))
    {
        throw zyn_Error(ie_INVALID_ARG, "ecma167_Util",
                        "Unsupported sector size " + std::to_string(a_sectorSize) + ".");
    }
    const uint32_t begin = GetDataBeginPos();
    // Signed 64-bit values let a small medium give a negative candidate: a_maxLBA 100 yields -156,
    // which the lower bound drops. Anchors in front of the data area are left out too.
    for (int64_t p : {int64_t(256), int64_t(a_maxLBA) - 256, int64_t(a_maxLBA)})
    {
        if (p >= int64_t(begin) && p <= int64_t(a_maxLBA))
            m_anchors.push_back(uint32_t(p));
    }
    std::sort(m_anchors.begin(), m_anchors.end());
    // Candidates can coincide: with a_maxLBA 512 both of the first two are 256. unique removes
    // only neighbours, hence the sort before it.
    m_anchors.erase(std::unique(m_anchors.begin(), m_anchors.end()), m_anchors.end());
}

// Sets only the fields named below and does not clear the buffer. Other bytes keep the caller's
// content and enter the CRCs where these cover them, so the caller prepares the buffer before the
// call and leaves the covered bytes alone afterwards.
void ecma167_Util::MakeVolHeader(uint8_t* a_buf, const uint8_t* a_volUUID, uint64_t a_mediumKey,
                                 const uint8_t* a_poolUUID, const uint8_t* a_partUUID,
                                 uint16_t a_volNum) const
{
    if (a_buf == nullptr || a_volUUID == nullptr || a_poolUUID == nullptr || a_partUUID == nullptr)
    {
        throw zyn_Error(ie_NULLPTR, "ecma167_Util",
                        "MakeVolHeader needs a buffer and three UUIDs.");
    }
    // Volume recognition sequence: BEA01, NSR03, TEA01, 2048 bytes apart.
    const char* ids[3] = {"BEA01", "NSR03", "TEA01"};
    for (int i = 0; i < 3; ++i)
    {
        // The spacing is in bytes whatever the sector size.
        uint8_t* v = a_buf + s_vrsOffset + 2048 * i;
        v[0] = 0;
        std::memcpy(v + 1, ids[i], 5);
        v[6] = 1;
    }
    const uint32_t stride = DescStride();
    const uint32_t vdsSector = s_vdsOffset / m_sectorSize;
    const uint32_t secPerDesc = stride / m_sectorSize;
    char text[64];

    uint8_t* pvd = a_buf + s_vdsOffset;
    Le32(pvd + 16, 1); // volume descriptor sequence number
    Le32(pvd + 20, 0); // primary volume descriptor number
    // Volume 2 gives TLXVOL00002, 11 characters, and DString stores 12 as the length because the
    // compression id counts.
    std::snprintf(text, sizeof(text), "TLXVOL%05u", unsigned(a_volNum));
    DString(pvd + 24, 32, text);
    Le16(pvd + 56, a_volNum); // volume sequence number
    Le16(pvd + 58, a_volNum);
    Le16(pvd + 60, 2);
    Le16(pvd + 62, 3);
    Le32(pvd + 64, 1);
    Le32(pvd + 68, 1);
    UuidText(a_volUUID, text);
    DString(pvd + 72, 128, text);
    RegId(pvd + 344);        // application identifier
    RegId(pvd + 388);        // implementation identifier
    uint8_t* iu = pvd + 420; // implementation use: volume, pool and partition UUID, medium key
    std::memcpy(iu, a_volUUID, 16);
    std::memcpy(iu + 16, a_poolUUID, 16);
    std::memcpy(iu + 32, a_partUUID, 16);
    df_Put64(iu + 48, a_mediumKey);
    // The CRC covers bytes 16 to 511, so the UUIDs and the medium key at 420 to 475 must already
    // be in place.
    MakeTag(pvd, s_tagPVD, vdsSector, s_descSize - 16);

    uint8_t* iuvd = a_buf + s_vdsOffset + stride;
    Le32(iuvd + 16, 2);
    RegId(iuvd + 20);
    MakeTag(iuvd, s_tagIUVD, vdsSector + secPerDesc, s_iuvdCrcLen);

    uint8_t* td = a_buf + s_vdsOffset + 2 * stride;
    MakeTag(td, s_tagTD, vdsSector + 2 * secPerDesc, s_descSize - 16);
}

// Returns a pointer into a_buf, not a copy, or null if the buffer is null, the tag does not hold
// or the identifier is another one. The area starts at 52, right behind the 16 tag bytes and the
// 36 bytes under the CRC, so filling it leaves the tag valid.
const uint8_t* ecma167_Util::GetTLXImplUseArea(const uint8_t* a_buf) const
{
    if (a_buf == nullptr)
        return nullptr;
    const uint8_t* iuvd = a_buf + s_vdsOffset + DescStride();
    const uint32_t loc = s_vdsOffset / m_sectorSize + DescStride() / m_sectorSize;
    if (!TagValid(iuvd, s_tagIUVD, loc, s_descSize) || !RegIdIsOurs(iuvd + 20))
        return nullptr;
    return iuvd + 52;
}

uint8_t* ecma167_Util::GetTLXImplUseArea(uint8_t* a_buf) const
{
    // The cast to const picks the other overload; without it this method would call itself.
    return const_cast<uint8_t*>(GetTLXImplUseArea(static_cast<const uint8_t*>(a_buf)));
}

bool ecma167_Util::HdrHasVolRecognSeq(const uint8_t* a_buf) const
{
    if (a_buf == nullptr)
        return false;
    const uint8_t* v = a_buf + s_vrsOffset;
    // NSR02 is accepted as well, although MakeVolHeader writes NSR03.
    return v[0] == 0 && std::memcmp(v + 1, "BEA01", 5) == 0 && v[2048] == 0 &&
           (std::memcmp(v + 2049, "NSR03", 5) == 0 || std::memcmp(v + 2049, "NSR02", 5) == 0) &&
           v[4096] == 0 && std::memcmp(v + 4097, "TEA01", 5) == 0;
}

// a_volUUID may be null when only the answer matters; it is written only on success.
bool ecma167_Util::HdrHasTLXPrimVolDesc(const uint8_t* a_buf, uint8_t* a_volUUID) const
{
    if (a_buf == nullptr)
        return false;
    const uint8_t* pvd = a_buf + s_vdsOffset;
    if (!TagValid(pvd, s_tagPVD, s_vdsOffset / m_sectorSize, s_descSize) || !RegIdIsOurs(pvd + 388))
        return false;
    if (a_volUUID)
        std::memcpy(a_volUUID, pvd + 420, 16);
    return true;
}

// a_pos goes into the tag, so the finished sector is valid at that position only and each anchor
// has to be built separately.
void ecma167_Util::MakeAnchorPointer(uint8_t* a_sectorBuf, uint32_t a_pos) const
{
    if (a_sectorBuf == nullptr)
        throw zyn_Error(ie_NULLPTR, "ecma167_Util", "MakeAnchorPointer needs a buffer.");
    const uint32_t vdsSector = s_vdsOffset / m_sectorSize;
    const uint32_t vdsLen = 3 * DescStride();
    Le32(a_sectorBuf + 16, vdsLen); // main volume descriptor sequence extent
    Le32(a_sectorBuf + 20, vdsSector);
    Le32(a_sectorBuf + 24, vdsLen); // reserve sequence: the same extent
    Le32(a_sectorBuf + 28, vdsSector);
    // The CRC stays within one sector: 496 bytes for sectors of 512 and more, 240 for a sector of
    // 256.
    MakeTag(a_sectorBuf, s_tagAVDP, a_pos, std::min<uint32_t>(s_descSize, m_sectorSize) - 16);
}

bool ecma167_Util::BufHasAnchorPointer(const uint8_t* a_sectorBuf, uint32_t a_pos) const
{
    if (a_sectorBuf == nullptr)
        return false;
    if (!TagValid(a_sectorBuf, s_tagAVDP, a_pos, m_sectorSize))
        return false;
    // A valid tag is not enough: the main extent must also match this layout, so an anchor
    // pointing elsewhere is not taken for ours.
    return Rd32(a_sectorBuf + 20) == s_vdsOffset / m_sectorSize &&
           Rd32(a_sectorBuf + 16) == 3 * DescStride();
}

// Tells whether a block written at a_pos would miss every anchor. With 2048-byte sectors a
// 65536-byte block takes 32 sectors: at 224 it ends at 255 and fits, at 225 it would cover anchor
// 256, and a_next becomes 257. a_next is not itself checked against later anchors or the end of
// the medium, so the caller asks again with it.
bool ecma167_Util::IsValidPosition(uint32_t a_pos, uint32_t a_blockSize, uint32_t& a_next) const
{
    uint64_t sectors = (uint64_t(a_blockSize) + m_sectorSize - 1) / m_sectorSize;
    // An empty block counts as one sector, so an anchor at a_pos itself is still found.
    if (sectors == 0)
        sectors = 1;
    for (uint32_t a : m_anchors)
    {
        if (a >= a_pos && a < a_pos + sectors)
        {
            a_next = a + 1;
            return false;
        }
    }
    a_next = a_pos;
    return true;
}

// An anchor at a_pos itself counts. The constructor adds at most three, so the narrow return type
// suffices.
uint8_t ecma167_Util::CountAnchorPointsFollowingPos(uint32_t a_pos) const
{
    return uint8_t(
        std::count_if(m_anchors.begin(), m_anchors.end(), [&](uint32_t a) { return a >= a_pos; }));
}
