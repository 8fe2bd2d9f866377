/*
 * Turns raw SCSI reply bytes into records and page objects, and edits or builds pages that go back
 * to a device. The inquiry, mode and log classes share one path: Decode checks the reply's page
 * code and lengths, then stores the bytes, and getters read from that copy later, so Decode has to
 * come first. Mode setters change the stored bytes in place, and ResetData readies them for MODE
 * SELECT. Log pages add an index of parameter offsets that the getters search; SetMICNote fills
 * page and index without a reply. Sense data takes its own way: Set brings both sense formats into
 * one fixed layout.
 */
#include "scsi_data.h"

#include "scsi_be.h"

#include <algorithm>
#include <cstring>
#include <sstream>

namespace
{

// The mask keeps the index within the 16 entries for any argument, so the table must stay at 16
// names in sense key order.
const char* SenseKeyName(unsigned a_key)
{
    static const char* const names[16] = {
        "NO SENSE",       "RECOVERED ERROR", "NOT READY",      "MEDIUM ERROR",
        "HARDWARE ERROR", "ILLEGAL REQUEST", "UNIT ATTENTION", "DATA PROTECT",
        "BLANK CHECK",    "VENDOR SPECIFIC", "COPY ABORTED",   "ABORTED COMMAND",
        "RESERVED",       "VOLUME OVERFLOW", "MISCOMPARE",     "COMPLETED"};
    return names[a_key & 0x0F];
}

} // namespace

// ---- data_Sense_t

std::uint32_t data_Sense_t::GetInformation() const
{
    // Reads 0 both for a reported zero and for no information at all; IsValidInfo tells them
    // apart, because Set carries the device's valid bit into errorCode for both formats.
    return scsi_GetBE32(information);
}

void data_Sense_t::Clear()
{
    // Zeroing the object as raw memory works only while the record stays a plain byte layout
    // without constructors or virtual functions.
    std::memset(this, 0, sizeof(*this));
}

// Null or empty sense, or an unknown response code, leaves an all-zero record apart from cdbCode.
// a_sense must not point into this same record, since Clear wipes it before the bytes are read.
void data_Sense_t::Set(const std::uint8_t* a_sense, std::size_t a_len, std::uint8_t a_cdbCode)
{
    Clear();
    if (a_sense != nullptr && a_len > 0)
    {
        // Bit 7 is the valid flag in fixed format and not part of the response code, so 0xF0 is
        // handled as 0x70.
        const std::uint8_t code = a_sense[0] & 0x7F;
        if (code == 0x70 || code == 0x71)
        {
            // Copies at most the 255 bytes of the record; shorter sense leaves the remaining
            // fields zero from Clear. Byte 1 is copied too and replaced by the operation code at
            // the end.
            std::memcpy(this, a_sense, std::min(a_len, sizeof(*this)));
        }
        else if ((code == 0x72 || code == 0x73) && a_len >= 4)
        {
            // Maps the descriptor codes to their fixed counterparts, keeping current and deferred
            // errors apart: 0x72 becomes 0x70 and 0x73 becomes 0x71.
            errorCode = code == 0x72 ? 0x70 : 0x71;
            senseKey = a_sense[1] & 0x0F;
            asc = a_sense[2];
            ascq = a_sense[3];
            // Additional length counts the bytes after byte 7, so 10 describes the classic 18-byte
            // fixed sense, which ends just before the vendor part.
            addLength = 10;
            // Descriptors end at the length given in byte 7 or at the bytes received, whichever is
            // less. With fewer than 8 bytes there is no length byte to read, and the loop below
            // does not run.
            const std::size_t total =
                a_len >= 8 ? std::min<std::size_t>(a_len, 8u + a_sense[7]) : a_len;
            std::size_t off = 8;
            while (off + 2 <= total)
            {
                const std::uint8_t type = a_sense[off];
                // The length byte leaves out the type and length bytes themselves, hence the 2. It
                // also makes len at least 2, so the loop moves forward even on an empty
                // descriptor.
                const std::size_t len = std::size_t(a_sense[off + 1]) + 2;
                if (off + len > total)
                {
                    // A descriptor cut off by the end of the data is dropped, while the fields
                    // taken from earlier ones stay.
                    break;
                }
                const std::uint8_t* d = a_sense + off;
                // Information descriptor: bit 7 of byte 2 is its valid flag and moves to bit 7 of
                // errorCode, where fixed format has it. The value is 8 bytes from byte 4; the
                // fixed field holds 4, so the low half at byte 8 is taken.
                if (type == 0x00 && len >= 12)
                {
                    if (d[2] & 0x80)
                    {
                        errorCode |= 0x80;
                    }
                    std::memcpy(information, d + 8, 4);
                }
                else if (type == 0x02 && len >= 7)
                {
                    std::memcpy(senseKeySpecific, d + 4, 3);
                }
                else if (type == 0x04 && len >= 4)
                {
                    // Stream descriptor: FILEMARK, EOM and ILI sit in the same top three bits as
                    // in fixed format, so they can be or-ed in beside the key. For key 0x3 with
                    // FILEMARK the result is 0x83.
                    senseKey |= d[3] & 0xE0;
                }
                off += len;
            }
        }
    }
    // Set last because the fixed-format copy also overwrites byte 1.
    cdbCode = a_cdbCode;
}

std::string data_Sense_t::Describe() const
{
    std::ostringstream s;
    s << "key " << scsi_Hex8(GetSenseKey()) << " (" << SenseKeyName(GetSenseKey()) << "), ASC "
      << scsi_Hex8(asc) << ", ASCQ " << scsi_Hex8(ascq);
    if (IsFilemark())
        s << ", FILEMARK";
    if (IsEOM())
        s << ", EOM";
    if (IsILI())
        s << ", ILI";
    return s.str();
}

data_UDO_Sense_t data_UDO_Sense_t::FromSense(const data_Sense_t& a_sense)
{
    data_UDO_Sense_t udo;
    // The vendor area is 237 bytes and this view 236, so the copy stays inside it and leaves out
    // the last byte.
    std::memcpy(&udo, a_sense.vendor, sizeof(udo));
    return udo;
}

// ---- data_Inquiry

data_Inquiry::data_Inquiry(scsi_InquiryType_e a_type) : m_type(a_type) {}

// Gives the code that Decode expects in byte 1 of a VPD reply. The 0 for standard data is only a
// filler; Decode does not compare it.
std::uint8_t data_Inquiry::GetPageCode() const
{
    switch (m_type)
    {
    case inq_SUPPORTED_PAGES:
        return pg_SUPPORTED_VPD;
    case inq_SERIAL:
        return pg_SERIAL;
    case inq_DEVICE_ID:
        return pg_DEVICE_ID;
    case inq_MEDID:
        return pg_MEDID;
    case inq_STANDARD:
        break;
    }
    return 0;
}

// Standard data may be shorter than it claims and is then kept as received, but a VPD page must
// match the requested code and be complete. Bytes beyond the stated length are dropped, and a
// rejected reply leaves the earlier data in place.
void data_Inquiry::Decode(const std::uint8_t* a_p, std::size_t a_len)
{
    scsi_ByteView v(a_p, a_len, "INQUIRY reply");
    std::size_t len;
    if (m_type == inq_STANDARD)
    {
        v.Need(0, 5);
        // Byte 4 counts the bytes after itself: a value of 31 gives the usual 36 bytes.
        len = std::min<std::size_t>(a_len, 5u + v.U8(4));
    }
    else
    {
        v.Need(0, 4);
        if (v.U8(1) != GetPageCode())
        {
            scsi_RaiseBadReply("INQUIRY reply carries page " + scsi_Hex8(v.U8(1)) + " instead of " +
                               scsi_Hex8(GetPageCode()));
        }
        // The VPD length is 16 bits wide and excludes the 4-byte page header.
        len = 4u + v.BE16(2);
        v.Need(0, len);
    }
    m_data.assign(a_p, a_p + len);
}

int data_Inquiry::GetDeviceType() const
{
    scsi_ByteView v(m_data.data(), m_data.size(), "INQUIRY data");
    // A peripheral qualifier of 3 means no logical unit is there.
    return (v.U8(0) >> 5) == 3 ? int(dt_NO_LUN) : (v.U8(0) & 0x1F);
}

std::string data_Inquiry::GetVendorID() const
{
    return scsi_ByteView(m_data.data(), m_data.size(), "INQUIRY data").Text(8, 8);
}
std::string data_Inquiry::GetProductID() const
{
    return scsi_ByteView(m_data.data(), m_data.size(), "INQUIRY data").Text(16, 16);
}
std::string data_Inquiry::GetProductRevision() const
{
    return scsi_ByteView(m_data.data(), m_data.size(), "INQUIRY data").Text(32, 4);
}

std::vector<std::uint8_t> data_Inquiry::GetSupportedPages() const
{
    scsi_ByteView v(m_data.data(), m_data.size(), "supported VPD pages");
    // The header check comes first because begin() + 4 would be invalid on shorter data, such as
    // an object that was not decoded.
    v.Need(0, 4);
    return std::vector<std::uint8_t>(m_data.begin() + 4, m_data.end());
}

std::string data_Inquiry::GetSerialNumber() const
{
    scsi_ByteView v(m_data.data(), m_data.size(), "unit serial number page");
    // Without this check the subtraction in the next line would wrap around when fewer than 4
    // bytes are stored.
    v.Need(0, 4);
    std::string s = v.Text(4, m_data.size() - 4);
    // Removes the blanks that pad a right-aligned serial number; one made only of blanks becomes
    // an empty string.
    const std::size_t first = s.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : s.substr(first);
}

data_InqMediumID_t data_Inquiry::GetMediumID() const
{
    scsi_ByteView v(m_data.data(), m_data.size(), "medium identification page");
    // The record begins with the page header, so the copy starts at byte 0 and not at byte 4.
    v.Need(0, sizeof(data_InqMediumID_t));
    data_InqMediumID_t id;
    std::memcpy(&id, m_data.data(), sizeof(id));
    return id;
}

// ---- data_Mode

data_Mode::data_Mode(std::uint8_t a_page, scsi_DeviceFamily_e a_family)
    : m_page(a_page), m_family(a_family)
{
}

// Finds the page behind the header and block descriptors and checks its code and length before
// anything is stored. The data is cut right after the page, which SetPartitions relies on when it
// resizes.
void data_Mode::Decode(const std::uint8_t* a_p, std::size_t a_len)
{
    scsi_ByteView v(a_p, a_len, "MODE SENSE reply");
    v.Need(0, 4);
    // The mode data length does not count its own byte. With an 8-byte block descriptor and a page
    // of 2 + 10 bytes it is 23, giving 4 + 8 + 12 = 24 in total.
    const std::size_t total = std::min<std::size_t>(a_len, 1u + v.U8(0));
    const std::size_t bd = v.U8(3);
    const std::size_t off = 4 + bd;
    v.Need(0, off + 2);
    // The low six bits hold the page code; the top two are flags and must not take part in the
    // comparison.
    if ((v.U8(off) & 0x3F) != m_page)
    {
        scsi_RaiseBadReply("MODE SENSE reply carries page " + scsi_Hex8(v.U8(off) & 0x3F) +
                           " instead of " + scsi_Hex8(m_page));
    }
    const std::size_t end = off + 2 + v.U8(off + 1);
    if (end > total)
    {
        scsi_RaiseBadReply("MODE SENSE reply shorter than page " + scsi_Hex8(m_page) + " claims");
    }
    m_bdLength = bd;
    m_data.assign(a_p, a_p + end);
}

// Gives access to the stored page and raises when nothing was decoded; a_minLen is the number of
// page bytes, counted from the page code, that the caller will touch. The pointer goes stale when
// m_data is resized or assigned.
const std::uint8_t* data_Mode::Page(std::size_t a_minLen) const
{
    if (m_data.empty())
    {
        scsi_RaiseInvalidArg("mode page " + scsi_Hex8(m_page) + " not read");
    }
    scsi_ByteView(m_data.data(), m_data.size(), "mode page").Need(GetPageOffset(), a_minLen);
    return m_data.data() + GetPageOffset();
}

std::uint8_t* data_Mode::Page(std::size_t a_minLen)
{
    // Shares the checks of the const overload. Casting const away is valid because this overload
    // runs on a non-const object.
    return const_cast<std::uint8_t*>(static_cast<const data_Mode*>(this)->Page(a_minLen));
}

// Stops a getter or setter from reading or changing bytes of a different page, where the same
// offset has another meaning.
void data_Mode::NeedPage(std::uint8_t a_code) const
{
    if (m_page != a_code)
    {
        scsi_RaiseInvalidArg("operation needs mode page " + scsi_Hex8(a_code) + ", not " +
                             scsi_Hex8(m_page));
    }
}

int data_Mode::GetMediumType() const
{
    return scsi_ByteView(m_data.data(), m_data.size(), "mode header").U8(1);
}

int data_Mode::GetDensityCode() const
{
    // m_bdLength is 0 until Decode runs, so this also raises on data not read yet. Without the
    // test, byte 4 could be the page code instead of a density code.
    if (m_bdLength < 8)
    {
        scsi_RaiseBadReply("mode data carries no block descriptor");
    }
    return scsi_ByteView(m_data.data(), m_data.size(), "block descriptor").U8(4);
}

bool data_Mode::GetCaching() const
{
    NeedPage(pg_UDO_CACHE);
    return (Page(3)[2] & 0x04) != 0;
}

void data_Mode::SetCaching(bool a_on)
{
    NeedPage(pg_UDO_CACHE);
    std::uint8_t* p = Page(3);
    // Only bit 2 changes; the other cache settings go back to the device as they were read.
    p[2] = a_on ? (p[2] | 0x04) : (p[2] & ~0x04);
}

void data_Mode::SetDoorClosed(bool a_inhibit)
{
    NeedPage(pg_UDO1_VNDUNIQUE);
    std::uint8_t* p = Page(3);
    p[2] = a_inhibit ? (p[2] | 0x01) : (p[2] & ~0x01);
}

bool data_Mode::GetDoorClosed() const
{
    NeedPage(pg_UDO1_VNDUNIQUE);
    return (Page(3)[2] & 0x01) != 0;
}

int data_Mode::GetCurPartNumber() const
{
    NeedPage(pg_DEVICE_CONFIG);
    return Page(4)[3];
}

unsigned data_Mode::GetPartCount() const
{
    if (m_page != pg_MEDIUM_PARTITION && m_page != pg_AIT_APPEND_PARTITION)
    {
        // Reached only when neither partition page is held, so the call always raises; it is used
        // for its message.
        NeedPage(pg_MEDIUM_PARTITION);
    }
    return unsigned(Page(4)[3]) + 1;
}

// Returns whole megabytes, rounded down. The unit comes from the page, and the size fields are 16
// bits each, starting at page byte 8.
std::uint32_t data_Mode::GetPartSize(unsigned a_index) const
{
    const unsigned count = GetPartCount();
    if (a_index >= count)
    {
        scsi_RaiseInvalidArg("partition " + std::to_string(a_index) + " of " +
                             std::to_string(count) + " asked for");
    }
    // Requires the page to reach the end of the wanted entry, as the partition count alone does
    // not prove that it is there. Index 1 needs 12 bytes and is read from bytes 10 and 11.
    const std::uint8_t* p = Page(8 + 2 * (a_index + 1));
    const std::uint64_t size = scsi_GetBE16(p + 8 + 2 * a_index);
    const unsigned psum = (p[4] >> 3) & 0x03;
    switch (psum)
    {
    case 0:
        // A 16-bit count of bytes is below 1 MB, so the result here is 0.
        return std::uint32_t(size >> 20); // bytes
    case 1:
        return std::uint32_t(size >> 10); // kilobytes
    case 2:
        return std::uint32_t(size); // megabytes
    default:
    { // 10^units bytes
        // The low four bits of byte 6 are the power of ten. A size of 5000 with exponent 6 is
        // 5,000,000,000 bytes, which gives 4768 MB.
        std::uint64_t unit = 1;
        for (unsigned i = 0; i < (p[6] & 0x0F); ++i)
            unit *= 10;
        return std::uint32_t((size * unit) >> 20);
    }
    }
}

// Rewrites the page for a new layout, one 16-bit size per partition, growing or shrinking it to
// fit. The page must have been read before, because its other fields are kept.
void data_Mode::SetPartitions(const std::vector<std::uint32_t>& a_sizesMB)
{
    if (m_page != pg_MEDIUM_PARTITION && m_page != pg_AIT_APPEND_PARTITION)
    {
        NeedPage(pg_MEDIUM_PARTITION);
    }
    if (a_sizesMB.empty() || a_sizesMB.size() > 64)
    {
        scsi_RaiseInvalidArg("partition count " + std::to_string(a_sizesMB.size()) +
                             " out of range 1..64");
    }
    // Called for its check alone: bytes up to 7 must exist before they are kept or changed. The
    // pointer is fetched again after the resize, which may move the buffer.
    Page(8);
    const std::size_t off = GetPageOffset();
    // Counts page bytes 2 to 7 plus two per partition. Two partitions give 10, so the page takes
    // 12 bytes; 64 give 134, which still fits the length byte.
    const std::size_t pageLen = 6 + 2 * a_sizesMB.size();
    m_data.resize(off + 2 + pageLen);
    std::uint8_t* p = m_data.data() + off;
    p[1] = std::uint8_t(pageLen);
    // The page stores the partitions beyond the first, the reverse of the + 1 in GetPartCount.
    p[3] = std::uint8_t(a_sizesMB.size() - 1);
    // The low three bits are kept as read, while the top two are cleared so that IDP is the only
    // partitioning method selected.
    p[4] = std::uint8_t((p[4] & 0x07) | 0x20 | (2 << 3)); // IDP, PSUM megabytes
    for (std::size_t i = 0; i < a_sizesMB.size(); ++i)
    {
        if (a_sizesMB[i] > 0xFFFF)
        {
            scsi_RaiseInvalidArg("partition size " + std::to_string(a_sizesMB[i]) +
                                 " MB does not fit the page");
        }
        scsi_PutBE16(p + 8 + 2 * i, std::uint16_t(a_sizesMB[i]));
    }
}

void data_Mode::SetAITMode(bool a_on)
{
    NeedPage(pg_AIT_DEVICE_CONFIG);
    std::uint8_t* p = Page(3);
    p[2] = a_on ? (p[2] | 0x80) : (p[2] & ~0x80);
}

bool data_Mode::GetAITMode() const
{
    NeedPage(pg_AIT_DEVICE_CONFIG);
    return (Page(3)[2] & 0x80) != 0;
}

// Relabels the stored page without altering its contents or the two flag bits. m_page follows, so
// later page checks go by the new code.
void data_Mode::SetPage(std::uint8_t a_page)
{
    if (a_page > 0x3F)
    {
        scsi_RaiseInvalidArg("mode page code " + scsi_Hex8(a_page) + " out of range");
    }
    std::uint8_t* p = Page(2);
    p[0] = std::uint8_t((p[0] & 0xC0) | a_page);
    m_page = a_page;
}

void data_Mode::ResetData()
{
    // Called for its check: it raises when no data was read, which also ensures that the header
    // bytes below exist.
    Page(2);
    m_data[0] = 0;
    m_data[1] = 0;
    m_data[2] &= 0x7F;
    m_data[GetPageOffset()] &= 0x7F;
}

// ---- data_Log

data_Log::data_Log(std::uint8_t a_page, std::uint16_t a_param, scsi_DeviceFamily_e a_family)
    : m_page(a_page), m_param(a_param), m_family(a_family)
{
}

// A known note size gives an exact request: 4 bytes of page header, 4 of parameter header and the
// note, so 100 becomes 108. The cap keeps the sum from wrapping in 16 bits. A size of 0 counts as
// unknown and takes the general default.
std::uint16_t data_Log::GetAllocLength() const
{
    if (m_page == pg_MIC_NOTE && m_noteSize != 0)
    {
        return std::uint16_t(std::min<std::uint32_t>(0xFFFF, 8u + m_noteSize));
    }
    return 0x4000;
}

// Records where each parameter value lies, in a way that depends on the page. The index is built
// in a local vector and swapped in at the end, so a rejected reply leaves the earlier page and its
// index together.
void data_Log::Decode(const std::uint8_t* a_p, std::size_t a_len)
{
    scsi_ByteView v(a_p, a_len, "LOG SENSE reply");
    v.Need(0, 4);
    if ((v.U8(0) & 0x3F) != m_page)
    {
        scsi_RaiseBadReply("LOG SENSE reply carries page " + scsi_Hex8(v.U8(0) & 0x3F) +
                           " instead of " + scsi_Hex8(m_page));
    }
    const std::size_t end = 4u + v.BE16(2);
    v.Need(0, end);
    std::vector<Param> params;
    std::size_t off = 4;
    if (m_page == pg_MIC_NOTE)
    {
        // A note page carries one parameter; its length is the page's, so notes may pass 255 bytes.
        if (end > 4)
        {
            v.Need(4, 4);
            params.push_back(Param{v.BE16(4), 8, end - 8});
        }
    }
    else if (m_page != pg_BINDRIVESTAT && m_page != pg_SUPPORTED_LOG)
    {
        while (off < end)
        {
            v.Need(off, 4);
            const std::size_t len = v.U8(off + 3);
            // Each parameter must end within the page as its header states it, even if the reply
            // buffer holds more bytes.
            if (off + 4 + len > end)
            {
                scsi_RaiseBadReply("log parameter " + std::to_string(v.BE16(off)) +
                                   " runs past the end of page " + scsi_Hex8(m_page));
            }
            // Offsets count from the start of the reply and hold for m_data too, as it is copied
            // from the same start. Pointers would not survive that copy.
            params.push_back(Param{v.BE16(off), off + 4, len});
            off += 4 + len;
        }
    }
    else if (m_page == pg_BINDRIVESTAT && end - 4 < sizeof(data_BinDriveStat_t))
    {
        scsi_RaiseBadReply("drive statistics page too short: " + std::to_string(end - 4) +
                           " bytes");
    }
    m_data.assign(a_p, a_p + end);
    m_params.swap(params);
}

// Returns the first match if a code occurs twice. The pointer leads into m_params and lasts until
// Decode or SetMICNote replaces it.
const data_Log::Param* data_Log::Find(std::uint16_t a_code) const
{
    for (const Param& p : m_params)
    {
        if (p.code == a_code)
            return &p;
    }
    return nullptr;
}

bool data_Log::HasParam(std::uint16_t a_code) const
{
    return Find(a_code) != nullptr;
}

std::vector<std::uint8_t> data_Log::GetParamValue(std::uint16_t a_code) const
{
    const Param* p = Find(a_code);
    if (p == nullptr)
    {
        scsi_RaiseBadReply("log page " + scsi_Hex8(m_page) + " carries no parameter " +
                           std::to_string(a_code));
    }
    return std::vector<std::uint8_t>(m_data.begin() + p->offset,
                                     m_data.begin() + p->offset + p->length);
}

// Reads the value as an unsigned big-endian number of 1 to 8 bytes, the most that fit the result.
// Bytes 01 00 give 256.
std::uint64_t data_Log::GetParamNumber(std::uint16_t a_code) const
{
    const std::vector<std::uint8_t> v = GetParamValue(a_code);
    if (v.empty() || v.size() > 8)
    {
        scsi_RaiseBadReply("log parameter " + std::to_string(a_code) + " of page " +
                           scsi_Hex8(m_page) + " is not a counter (" + std::to_string(v.size()) +
                           " bytes)");
    }
    std::uint64_t n = 0;
    for (std::uint8_t b : v)
        n = (n << 8) | b;
    return n;
}

// The capacity page lists the remaining capacity of partitions 0..n-1 as parameters 1..n and
// their maximum capacity as parameters n+1..2n (two partitions: 1, 2 remaining; 3, 4 maximum).
std::uint32_t data_Log::GetTotalPartCap(unsigned a_partition) const
{
    // Half the stored parameters gives the partition count. With four of them, partition 1 reads
    // parameter 2 + 1 + 1 = 4.
    const unsigned n = unsigned(m_params.size() / 2);
    if (a_partition >= n)
    {
        scsi_RaiseBadReply("capacity page has no partition " + std::to_string(a_partition));
    }
    return std::uint32_t(GetParamNumber(std::uint16_t(n + a_partition + 1)));
}

std::uint32_t data_Log::GetRemainingPartCap(unsigned a_partition) const
{
    const unsigned n = unsigned(m_params.size() / 2);
    if (a_partition >= n)
    {
        scsi_RaiseBadReply("capacity page has no partition " + std::to_string(a_partition));
    }
    return std::uint32_t(GetParamNumber(std::uint16_t(a_partition + 1)));
}

std::uint16_t data_Log::GetMICAvailSize() const
{
    return std::uint16_t(GetParamNumber(3));
}

std::uint16_t data_Log::GetMICNoteSize() const
{
    // The code comes from the constructor, unlike the fixed codes of the neighbouring getters, so
    // the object must be created for the wanted parameter.
    return std::uint16_t(GetParamNumber(m_param));
}

// Writes the first four bytes of parameter 6 as eight upper-case hex digits: 12 AB 00 FF gives
// "12AB00FF". The next three getters read 16-bit fields from the same parameter, at bytes 4, 6 and
// 8.
std::string data_Log::GetMICSerialNumber() const
{
    const std::vector<std::uint8_t> v = GetParamValue(6);
    scsi_ByteView b(v.data(), v.size(), "cartridge memory serial parameter");
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = 0; i < 4; ++i)
    {
        s += digits[b.U8(i) >> 4];
        s += digits[b.U8(i) & 0x0F];
    }
    return s;
}

std::uint16_t data_Log::GetMICManufacturer() const
{
    const std::vector<std::uint8_t> v = GetParamValue(6);
    return scsi_ByteView(v.data(), v.size(), "cartridge memory serial parameter").BE16(4);
}

std::uint16_t data_Log::GetMICSecondaryID() const
{
    const std::vector<std::uint8_t> v = GetParamValue(6);
    return scsi_ByteView(v.data(), v.size(), "cartridge memory serial parameter").BE16(6);
}

std::uint16_t data_Log::GetMICChecksum() const
{
    const std::vector<std::uint8_t> v = GetParamValue(6);
    return scsi_ByteView(v.data(), v.size(), "cartridge memory serial parameter").BE16(8);
}

// Affects only what GetAllocLength asks for, so it has to be called before the page is requested;
// stored data is untouched. A size of 0 brings back the default length.
void data_Log::UpdateMICNoteSize(std::uint16_t a_size)
{
    m_noteSize = a_size;
}

std::uint32_t data_Log::GetMICNoteLength() const
{
    const Param* p = Find(m_param);
    return p == nullptr ? 0 : std::uint32_t(p->length);
}

// Returns null when the parameter is absent, matching the length of 0 from GetMICNoteLength, where
// GetParamValue would raise. The pointer leads into m_data and ends with the next Decode or
// SetMICNote.
const std::uint8_t* data_Log::GetMICNote() const
{
    const Param* p = Find(m_param);
    return p == nullptr ? nullptr : m_data.data() + p->offset;
}

// Builds a whole note page with one parameter, ready to send, and replaces whatever was held.
// a_src must not come from GetMICNote of the same object, because the buffer is overwritten before
// the note is copied.
void data_Log::SetMICNote(const std::uint8_t* a_src, std::uint32_t a_size)
{
    if (a_src == nullptr && a_size != 0)
    {
        scsi_RaiseInvalidArg("cartridge memory note without data");
    }
    // The 16-bit page length also covers the 4-byte parameter header, which leaves 65531 bytes for
    // the note.
    if (a_size > 0xFFFF - 4)
    {
        scsi_RaiseInvalidArg("cartridge memory note of " + std::to_string(a_size) +
                             " bytes does not fit a log page");
    }
    m_data.assign(8 + std::size_t(a_size), 0);
    m_data[0] = pg_MIC_NOTE;
    scsi_PutBE16(&m_data[2], std::uint16_t(4 + a_size));
    scsi_PutBE16(&m_data[4], m_param);
    m_data[6] = 0x00;
    // The parameter length is one byte and stops at 255; the page length carries the real size. A
    // 300-byte note has page length 304, and Decode recovers 308 - 8 = 300.
    m_data[7] = std::uint8_t(std::min<std::uint32_t>(a_size, 0xFF));
    if (a_size != 0)
        std::memcpy(&m_data[8], a_src, a_size);
    // Same entry as Decode would make for this page, so the note getters work without a round trip
    // to the drive.
    m_params.assign(1, Param{m_param, 8, a_size});
    m_noteSize = std::uint16_t(a_size);
}

data_BinDriveStat_t data_Log::GetBinDriveStat() const
{
    // The size is tested as well because m_data is empty until a page was decoded.
    if (m_page != pg_BINDRIVESTAT || m_data.size() < 4 + sizeof(data_BinDriveStat_t))
    {
        scsi_RaiseBadReply("no drive statistics page read");
    }
    data_BinDriveStat_t st;
    // Copied instead of cast, since the bytes at offset 4 need not be aligned for 32-bit access.
    // The counters stay big-endian.
    std::memcpy(&st, m_data.data() + 4, sizeof(st));
    return st;
}

// ---- data_ReadFormatCapacities

std::uint64_t data_ReadFormatCapacities::GetCapacityKB() const
{
    // Widened before multiplying: 1,000,000 blocks of 8192 bytes exceed 32 bits and give 8,000,000
    // KB.
    return std::uint64_t(m_current.blocks) * m_current.param / 1024;
}

void data_ReadFormatCapacities::Decode(const std::uint8_t* a_p, std::size_t a_len)
{
    scsi_ByteView v(a_p, a_len, "READ FORMAT CAPACITIES reply");
    v.Need(0, 4);
    const std::size_t listLen = v.U8(3);
    // At least the current descriptor must be there, and a partial one is refused. This also keeps
    // the loop below on whole 8-byte entries.
    if (listLen < 8 || listLen % 8 != 0)
    {
        scsi_RaiseBadReply("capacity list length " + std::to_string(listLen) +
                           " is not a multiple of 8");
    }
    v.Need(4, listLen);
    m_current = Descriptor{v.BE32(4), std::uint8_t(v.U8(8) & 0x03), v.BE24(9)};
    m_formattable.clear();
    // Formattable descriptors follow the current one: a list length of 24 gives entries at 12 and
    // 20. Their format type fills the upper six bits of the fifth byte, whereas the current
    // descriptor has its type in the lower two.
    for (std::size_t off = 12; off < 4 + listLen; off += 8)
    {
        m_formattable.push_back(
            Descriptor{v.BE32(off), std::uint8_t(v.U8(off + 4) >> 2), v.BE24(off + 5)});
    }
}

// ---- data_Attribute

std::uint64_t data_Attribute::GetNumber() const
{
    // The value is folded in as big-endian, and more than 8 bytes would push the leading ones out
    // of the result. The format field is not consulted, so the caller must know that the attribute
    // is binary.
    if (value.empty() || value.size() > 8)
    {
        scsi_RaiseBadReply("attribute " + std::to_string(id) + " is not a number");
    }
    std::uint64_t n = 0;
    for (std::uint8_t b : value)
        n = (n << 8) | b;
    return n;
}

std::string data_Attribute::GetText() const
{
    return scsi_TrimText(value.data(), value.size());
}
