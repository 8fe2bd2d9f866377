/*
 * Builds SCSI command blocks, attaches the data buffer that goes with them and decodes the
 * replies. A constructor or setter fills the command bytes and the buffer. Once the command has
 * run, Done receives the number of bytes moved and turns them into members, so results mean
 * something only after Done. Decoding goes by that number and not by the buffer size, because the
 * rest of the buffer did not come from the device. MapError lets a command replace an error code
 * with a more exact one from its sense data. Invalid arguments and malformed replies are raised as
 * exceptions.
 */
#include "scsi_cdb.h"

#include "scsi_be.h"
#include "scsi_sense.h"

#include <algorithm>
#include <cstring>

// ---- cdb_Command

cdb_Command::cdb_Command(const char* a_name, std::uint8_t a_opCode, std::uint8_t a_cdbLen,
                         scsi_Direction_e a_dir)
    : m_name(a_name), m_cdbLen(a_cdbLen), m_dir(a_dir)
{
    m_cdb[0] = a_opCode;
}

cdb_Command::~cdb_Command() = default;

// Gives the command a zero-filled buffer of its own; a length of 0 leaves a null data pointer. It
// does not touch the command bytes, so the caller has to write the same length into the allocation
// field. A second call replaces the first buffer.
void cdb_Command::UseOwnBuffer(std::uint32_t a_len)
{
    m_own.assign(a_len, 0);
    m_data = m_own.empty() ? nullptr : m_own.data();
    m_dataLen = a_len;
}

// Borrows the caller's memory, which must stay valid until the command has run. A null pointer is
// accepted only together with length 0.
void cdb_Command::UseBuffer(std::uint8_t* a_buf, std::uint32_t a_len)
{
    if (a_buf == nullptr && a_len != 0)
    {
        scsi_RaiseInvalidArg(std::string(m_name) + ": no buffer for " + std::to_string(a_len) +
                             " bytes");
    }
    m_own.clear();
    m_data = a_buf;
    m_dataLen = a_len;
}

// Records the byte count. Overrides call this first and then decode.
void cdb_Command::Done(std::uint32_t a_transferred)
{
    m_transferred = a_transferred;
}

// By default the code passes through; commands whose sense data says more override this.
int cdb_Command::MapError(int a_code, const data_Sense_t&) const
{
    return a_code;
}

// ---- common and block commands

cdb_TestUnitReady::cdb_TestUnitReady() : cdb_Command("TEST UNIT READY", 0x00, 6, dir_NONE) {}

cdb_Inquiry::cdb_Inquiry(scsi_InquiryType_e a_type, std::uint16_t a_allocation)
    : cdb_Command("INQUIRY", 0x12, 6, dir_IN), m_inquiry(a_type)
{
    UseOwnBuffer(a_allocation);
    // A standard inquiry leaves bytes 1 and 2 alone; the other types set EVPD and name the page
    // they want.
    if (a_type != inq_STANDARD)
    {
        m_cdb[1] = 0x01; // EVPD
        m_cdb[2] = m_inquiry.GetPageCode();
    }
    scsi_PutBE16(m_cdb + 3, a_allocation);
}

void cdb_Inquiry::Done(std::uint32_t a_transferred)
{
    cdb_Command::Done(a_transferred);
    // Passes the bytes received, not the allocation, so the decoder can notice a short page.
    m_inquiry.Decode(GetData(), a_transferred);
}

cdb_RequestSense::cdb_RequestSense() : cdb_Command("REQUEST SENSE", 0x03, 6, dir_IN)
{
    UseOwnBuffer(252);
    m_cdb[4] = 252;
    m_sense.Clear();
}

void cdb_RequestSense::Done(std::uint32_t a_transferred)
{
    cdb_Command::Done(a_transferred);
    // Has to come before p[0] is read below, since with no data that byte would just be the zero
    // from the buffer's setup.
    if (a_transferred == 0)
    {
        scsi_RaiseBadReply("REQUEST SENSE returned no data");
    }
    const std::uint8_t* p = GetData();
    m_sense.Set(p, a_transferred, 0);
    // Fixed-format sense keeps the device's byte 1; the vendor part stays where the device put it.
    if ((p[0] & 0x7E) == 0x70 && a_transferred > 1)
    {
        // The mask drops the top (valid) bit and the lowest bit, so 0x70, 0x71, 0xF0 and 0xF1
        // count as fixed format. The descriptor formats 0x72 and 0x73 do not, and their byte 1 has
        // another meaning.
        m_sense.cdbCode = p[1];
    }
}

cdb_AllowPreventRemoval::cdb_AllowPreventRemoval(bool a_prevent)
    : cdb_Command("PREVENT ALLOW MEDIUM REMOVAL", 0x1E, 6, dir_NONE)
{
    m_cdb[4] = a_prevent ? 0x01 : 0x00;
}

cdb_Reserve6::cdb_Reserve6() : cdb_Command("RESERVE(6)", 0x16, 6, dir_NONE) {}

cdb_Release6::cdb_Release6() : cdb_Command("RELEASE(6)", 0x17, 6, dir_NONE) {}

// The 24-byte parameter list holds the reservation key at offset 0 and the service action key at
// offset 8; the rest stays zero.
cdb_PersistentReserveOut::cdb_PersistentReserveOut(cdb_PRAction_e a_action, std::uint8_t a_type,
                                                   std::uint64_t a_key, std::uint64_t a_saKey)
    : cdb_Command("PERSISTENT RESERVE OUT", 0x5F, 10, dir_OUT)
{
    m_cdb[1] = std::uint8_t(a_action & 0x1F);
    m_cdb[2] = std::uint8_t(a_type & 0x0F); // scope 0: the logical unit
    scsi_PutBE32(m_cdb + 5, 24);
    UseOwnBuffer(24);
    std::memset(GetData(), 0, 24);
    scsi_PutBE64(GetData(), a_key);
    scsi_PutBE64(GetData() + 8, a_saKey);
}

cdb_ReadReservation::cdb_ReadReservation() : cdb_Command("PERSISTENT RESERVE IN", 0x5E, 10, dir_IN)
{
    m_cdb[1] = 0x01; // READ RESERVATION
    // Room for the 8-byte header and one 16-byte reservation descriptor.
    UseOwnBuffer(24);
    scsi_PutBE16(m_cdb + 7, 24);
}

void cdb_ReadReservation::Done(std::uint32_t a_transferred)
{
    cdb_Command::Done(a_transferred);
    scsi_ByteView v(GetData(), a_transferred, "READ RESERVATION reply");
    // The length counts the bytes after the header. Below 16 there is no full descriptor, so
    // nobody holds a reservation, and key and type are not updated. Test m_held before using them.
    const std::uint32_t len = v.BE32(4);
    m_held = len >= 16;
    if (m_held)
    {
        m_key = v.BE64(8);
        m_type = std::uint8_t(v.U8(21) & 0x0F);
    }
}

cdb_LoadUnload::cdb_LoadUnload(bool a_load) : cdb_Command("LOAD UNLOAD", 0x1B, 6, dir_NONE)
{
    // Bit 0x02 makes this a load or an eject, giving 3 to load and 2 to unload. START STOP UNIT
    // has the same operation code but leaves that bit clear and just spins the medium up or down.
    m_cdb[4] = std::uint8_t(0x02 | (a_load ? 0x01 : 0x00));
}

cdb_StartStopUnit::cdb_StartStopUnit(bool a_start)
    : cdb_Command("START STOP UNIT", 0x1B, 6, dir_NONE)
{
    SetSpinUp(a_start);
}

// Rewrites the whole byte, so one command object can be switched between start and stop.
void cdb_StartStopUnit::SetSpinUp(bool a_start)
{
    m_cdb[4] = a_start ? 0x01 : 0x00;
}

cdb_ReadCapacity::cdb_ReadCapacity() : cdb_Command("READ CAPACITY(10)", 0x25, 10, dir_IN)
{
    UseOwnBuffer(8);
}

void cdb_ReadCapacity::Done(std::uint32_t a_transferred)
{
    cdb_Command::Done(a_transferred);
    scsi_ByteView v(GetData(), a_transferred, "READ CAPACITY reply");
    // This is the address of the last block, not the number of blocks, hence the + 1 in both
    // capacity methods.
    m_maxLBA = v.BE32(0);
    m_blockLen = v.BE32(4);
    if (m_blockLen == 0)
    {
        scsi_RaiseBadReply("READ CAPACITY reports a block length of 0");
    }
}

// Capacity in units of 1024 * 1024 bytes, rounded down. The address is widened to 64 bits before 1
// is added, since 0xFFFFFFFF + 1 would be 0 in 32 bits. Example: last address 2047999 with
// 512-byte blocks gives 2048000 * 512 / 1048576 = 1000.
std::uint32_t cdb_ReadCapacity::GetCapacity() const
{
    return std::uint32_t((std::uint64_t(m_maxLBA) + 1) * m_blockLen / (1024 * 1024));
}

std::uint64_t cdb_ReadCapacity::GetCapacityKB() const
{
    return (std::uint64_t(m_maxLBA) + 1) * m_blockLen / 1024;
}

namespace
{

// Converts a sector count to bytes, limited to 0x7FFFFFFF. The product is formed in 64 bits so
// that it cannot wrap before the test. With 2048-byte sectors, 1048575 sectors pass and 1048576,
// exactly 2^31 bytes, are refused. A count of 0 is accepted, a sector size of 0 is not.
std::uint32_t TransferBytes(const char* a_name, std::uint32_t a_count, std::uint32_t a_sectorSize)
{
    const std::uint64_t bytes = std::uint64_t(a_count) * a_sectorSize;
    if (a_sectorSize == 0 || bytes > 0x7FFFFFFF)
    {
        scsi_RaiseInvalidArg(std::string(a_name) + ": " + std::to_string(a_count) + " sectors of " +
                             std::to_string(a_sectorSize) + " bytes cannot be transferred");
    }
    return std::uint32_t(bytes);
}

} // namespace

cdb_Read12::cdb_Read12(std::uint32_t a_sector, std::uint8_t* a_buf, std::uint32_t a_count,
                       std::uint32_t a_sectorSize)
    : cdb_Command("READ(12)", 0xA8, 12, dir_IN)
{
    // The buffer is measured in bytes, but the command block below carries the count in sectors.
    UseBuffer(a_buf, TransferBytes(GetName(), a_count, a_sectorSize));
    scsi_PutBE32(m_cdb + 2, a_sector);
    scsi_PutBE32(m_cdb + 6, a_count);
}

cdb_Write12::cdb_Write12(std::uint32_t a_sector, const std::uint8_t* a_buf, std::uint32_t a_count,
                         std::uint32_t a_sectorSize)
    : cdb_Command("WRITE(12)", 0xAA, 12, dir_OUT)
{
    // The cast is needed because reads and writes share one non-const data pointer; the direction
    // dir_OUT marks these bytes as going to the device.
    UseBuffer(const_cast<std::uint8_t*>(a_buf), TransferBytes(GetName(), a_count, a_sectorSize));
    scsi_PutBE32(m_cdb + 2, a_sector);
    scsi_PutBE32(m_cdb + 6, a_count);
}

cdb_EraseBlock::cdb_EraseBlock() : cdb_Command("ERASE(10)", 0x2C, 10, dir_NONE)
{
    m_cdb[1] = 0x04; // ERA: the whole medium
}

// Erases a range and has no whole-medium bit. The count field has 16 bits here; ERASE(12) takes 32
// bits for longer ranges.
cdb_EraseBlock::cdb_EraseBlock(std::uint32_t a_sector, std::uint16_t a_count)
    : cdb_Command("ERASE(10)", 0x2C, 10, dir_NONE)
{
    scsi_PutBE32(m_cdb + 2, a_sector);
    scsi_PutBE16(m_cdb + 7, a_count);
}

cdb_EraseBlock12::cdb_EraseBlock12(std::uint32_t a_sector, std::uint32_t a_count)
    : cdb_Command("ERASE(12)", 0xAC, 12, dir_NONE)
{
    scsi_PutBE32(m_cdb + 2, a_sector);
    scsi_PutBE32(m_cdb + 6, a_count);
}

cdb_SynchronizeCache::cdb_SynchronizeCache()
    : cdb_Command("SYNCHRONIZE CACHE(10)", 0x35, 10, dir_NONE)
{
}

// Transfers no data: the device checks the sectors itself and answers through status and sense.
// The blank-verify choice is kept because MapError needs it to interpret that answer.
cdb_Verify10::cdb_Verify10(std::uint32_t a_sector, std::uint16_t a_count, bool a_blankVerify)
    : cdb_Command("VERIFY(10)", 0x2F, 10, dir_NONE), m_blank(a_blankVerify)
{
    m_cdb[1] = a_blankVerify ? 0x04 : 0x00; // BlkVfy
    scsi_PutBE32(m_cdb + 2, a_sector);
    scsi_PutBE16(m_cdb + 7, a_count);
}

int cdb_Verify10::MapError(int a_code, const data_Sense_t& a_sense) const
{
    // A blank-verify reports a written sector as a miscompare.
    if (m_blank && a_sense.GetSenseKey() == 0x0E)
    {
        return ie_MEDIUM_BLANK;
    }
    // A plain verify keeps its code even for sense key 0x0E, where a miscompare is a real error.
    return a_code;
}

// Starts as a command without data. SetKey adds the key block and turns the direction to output,
// so it has to be called before the command is run if a key is to be sent.
cdb_Nemlock::cdb_Nemlock(std::uint8_t a_function, std::uint8_t a_action)
    : cdb_Command("MEDIA LOCK", 0xE8, 12, dir_NONE)
{
    if (a_action < 1 || a_action > 3)
    {
        scsi_RaiseInvalidArg("media lock action " + std::to_string(a_action) +
                             " out of range 1..3");
    }
    m_cdb[1] = a_function;
    m_cdb[2] = a_action;
}

cdb_Nemlock::~cdb_Nemlock()
{
    // Wipes the key. Writing through a volatile pointer keeps the compiler from dropping stores to
    // an object that is about to go away.
    volatile std::uint8_t* p = m_block;
    for (std::size_t i = 0; i < sizeof(m_block); ++i)
        p[i] = 0;
}

// Puts the 16 key bytes into the block, followed by their complements: a key byte 0x5A at position
// i is matched by 0xA5 at position 16 + i.
void cdb_Nemlock::SetKey(const std::uint8_t* a_key, std::uint32_t a_len)
{
    if (a_key == nullptr || a_len != 16)
    {
        scsi_RaiseInvalidArg("media lock key must be 16 bytes, not " + std::to_string(a_len));
    }
    // Action 3 clears the key and takes no data, so a key given with it is a caller's mistake.
    if (m_cdb[2] == 3)
    {
        scsi_RaiseInvalidArg("clearing the media lock key takes no key");
    }
    for (std::size_t i = 0; i < 16; ++i)
    {
        m_block[i] = a_key[i];
        m_block[16 + i] = std::uint8_t(~a_key[i]);
    }
    // The buffer is a member of the command itself and so lives as long as the command does.
    UseBuffer(m_block, sizeof(m_block));
    SetDirection(dir_OUT);
    scsi_PutBE32(m_cdb + 6, sizeof(m_block));
}

cdb_ModeSense::cdb_ModeSense(data_Mode& a_mode)
    : cdb_Command("MODE SENSE(6)", 0x1A, 6, dir_IN), m_mode(a_mode)
{
    // 255 is the most that the one-byte allocation field in byte 4 can express.
    UseOwnBuffer(255);
    m_cdb[2] = a_mode.GetPage() & 0x3F; // current values
    m_cdb[4] = 255;
}

void cdb_ModeSense::Done(std::uint32_t a_transferred)
{
    cdb_Command::Done(a_transferred);
    m_mode.Decode(GetData(), a_transferred);
}

// Sends back mode data that was filled in beforehand; a page without data is refused. The length
// field has one byte, so more than 255 bytes cannot be sent.
cdb_ModeSelect::cdb_ModeSelect(data_Mode& a_mode) : cdb_Command("MODE SELECT(6)", 0x15, 6, dir_OUT)
{
    if (!a_mode.IsValid())
    {
        scsi_RaiseInvalidArg("MODE SELECT of page " + scsi_Hex8(a_mode.GetPage()) +
                             " without data");
    }
    if (a_mode.GetModeLength() > 255)
    {
        scsi_RaiseInvalidArg("mode data of " + std::to_string(a_mode.GetModeLength()) +
                             " bytes does not fit MODE SELECT(6)");
    }
    // Works on a copy, because two bytes are cleared below that the caller's mode data has to
    // keep.
    UseOwnBuffer(std::uint32_t(a_mode.GetModeLength()));
    std::memcpy(GetData(), a_mode.GetModeStruct(), a_mode.GetModeLength());
    GetData()[0] = 0;                          // mode data length is reserved here
    GetData()[a_mode.GetPageOffset()] &= 0x7F; // PS
    m_cdb[1] = 0x10;                           // PF
    m_cdb[4] = std::uint8_t(a_mode.GetModeLength());
}

cdb_LogSense::cdb_LogSense(data_Log& a_log, scsi_PageControl_e a_pc)
    : cdb_Command("LOG SENSE", 0x4D, 10, dir_IN), m_log(a_log)
{
    // Read once and used for both the buffer and the command block, so the two cannot disagree.
    const std::uint16_t alloc = a_log.GetAllocLength();
    UseOwnBuffer(alloc);
    // The page control goes into the top two bits and the page into the lower six: control 1 with
    // page 0x2E gives 0x6E.
    m_cdb[2] = std::uint8_t(((a_pc & 0x03) << 6) | (a_log.GetPage() & 0x3F));
    scsi_PutBE16(m_cdb + 5, a_log.GetParam());
    scsi_PutBE16(m_cdb + 7, alloc);
}

void cdb_LogSense::Done(std::uint32_t a_transferred)
{
    cdb_Command::Done(a_transferred);
    m_log.Decode(GetData(), a_transferred);
}

cdb_LogSelect::cdb_LogSelect(data_Log& a_log, scsi_PageControl_e a_pc)
    : cdb_Command("LOG SELECT", 0x4C, 10, dir_OUT)
{
    if (a_log.GetLogLength() == 0)
    {
        scsi_RaiseInvalidArg("LOG SELECT of page " + scsi_Hex8(a_log.GetPage()) + " without data");
    }
    // Unlike MODE SELECT this sends the log's own storage without a copy, so a_log must stay alive
    // and unchanged until the command has run.
    UseBuffer(const_cast<std::uint8_t*>(a_log.GetLogStruct()), std::uint32_t(a_log.GetLogLength()));
    m_cdb[2] = std::uint8_t(((a_pc & 0x03) << 6) | (a_log.GetPage() & 0x3F));
    scsi_PutBE16(m_cdb + 7, std::uint16_t(a_log.GetLogLength()));
}

// ---- sequential-access commands

cdb_ReportDensity::cdb_ReportDensity(bool a_media)
    : cdb_Command("REPORT DENSITY SUPPORT", 0x44, 10, dir_IN)
{
    UseOwnBuffer(0x2000);
    m_cdb[1] = a_media ? 0x01 : 0x00;
    scsi_PutBE16(m_cdb + 7, 0x2000);
}

// Decodes a 4-byte header followed by 52-byte descriptors. The length field does not count its own
// two bytes: two descriptors report 2 + 104 = 106, so end is 108 and the descriptors start at 4
// and 56.
void cdb_ReportDensity::Done(std::uint32_t a_transferred)
{
    cdb_Command::Done(a_transferred);
    scsi_ByteView v(GetData(), a_transferred, "REPORT DENSITY SUPPORT reply");
    const std::size_t end = std::size_t(v.BE16(0)) + 2;
    // A reply shorter than it claims is refused as a whole and not decoded in part.
    v.Need(0, end);
    std::vector<data_Density> list;
    for (std::size_t off = 4; off < end; off += 52)
    {
        scsi_ByteView d = v.Sub(off, 52);
        data_Density den;
        den.primaryCode = d.U8(0);
        den.secondaryCode = d.U8(1);
        den.writeOK = (d.U8(2) & 0x80) != 0;
        den.duplicate = (d.U8(2) & 0x40) != 0;
        den.defaultDensity = (d.U8(2) & 0x20) != 0;
        den.bitsPerMM = d.BE24(5);
        den.mediaWidth = d.BE16(8);
        den.tracks = d.BE16(10);
        den.capacity = d.BE32(12);
        den.assigningOrg = d.Text(16, 8);
        den.name = d.Text(24, 8);
        den.description = d.Text(32, 20);
        list.push_back(den);
    }
    // The list is swapped in at the end, so a reply that raises halfway leaves the previous
    // densities in place.
    m_densities.swap(list);
}

cdb_Locate::cdb_Locate(std::uint32_t a_block) : cdb_Command("LOCATE(10)", 0x2B, 10, dir_NONE)
{
    scsi_PutBE32(m_cdb + 3, a_block);
}

// Without this call the command names no partition. The CP bit tells the drive to take byte 8 into
// account, so both have to be set together.
void cdb_Locate::SetPartition(std::uint8_t a_partition)
{
    m_cdb[1] |= 0x02; // CP
    m_cdb[8] = a_partition;
}

cdb_Space::cdb_Space(std::uint8_t a_code, std::int32_t a_count)
    : cdb_Command("SPACE(6)", 0x11, 6, dir_NONE)
{
    // Accepts codes 0, 1, 3, 4 and 5.
    if (a_code > 0x05 || a_code == 2)
    {
        scsi_RaiseInvalidArg("SPACE code " + std::to_string(a_code) + " not supported");
    }
    if (a_count < -0x800000 || a_count > 0x7FFFFF)
    {
        scsi_RaiseInvalidArg("SPACE count " + std::to_string(a_count) + " does not fit 24 bits");
    }
    m_cdb[1] = a_code;
    // The count is a 24-bit two's complement number, and negative counts space backwards. -1
    // becomes 0xFFFFFF; without the mask the upper byte would not fit the field.
    scsi_PutBE24(m_cdb + 2, std::uint32_t(a_count) & 0xFFFFFF);
}

cdb_Erase::cdb_Erase(bool a_long) : cdb_Command("ERASE(6)", 0x19, 6, dir_NONE)
{
    m_cdb[1] = a_long ? 0x01 : 0x00;
}

cdb_Read::cdb_Read() : cdb_Command("READ(6)", 0x08, 6, dir_IN) {}

// Must be called before the command is run, since the constructor sets neither buffer nor length.
// The length field has 24 bits, so a block may have 1 to 16777215 bytes.
void cdb_Read::SetBuffer(std::uint8_t* a_buf, std::uint32_t a_size)
{
    if (a_size == 0 || a_size > 0xFFFFFF)
    {
        scsi_RaiseInvalidArg("tape block of " + std::to_string(a_size) + " bytes not possible");
    }
    UseBuffer(a_buf, a_size);
    scsi_PutBE24(m_cdb + 2, a_size);
}

cdb_Write::cdb_Write() : cdb_Command("WRITE(6)", 0x0A, 6, dir_OUT) {}

// Same limits as for reading. The size stored in bytes 2 to 4 is read again by MapError to judge
// how much of the block was written.
void cdb_Write::SetBuffer(const std::uint8_t* a_buf, std::uint32_t a_size)
{
    if (a_size == 0 || a_size > 0xFFFFFF)
    {
        scsi_RaiseInvalidArg("tape block of " + std::to_string(a_size) + " bytes not possible");
    }
    UseBuffer(const_cast<std::uint8_t*>(a_buf), a_size);
    scsi_PutBE24(m_cdb + 2, a_size);
}

namespace
{

// A write's condition with the residue of its information field: nothing transferred is the
// hard end's code, a part of it a position nobody knows.
int WriteResidue(int a_code, const data_Sense_t& a_sense, std::uint32_t a_asked)
{
    // Other errors say nothing about how much was written and pass through.
    if (a_code != ie_MEDIUM_EOM && a_code != ie_MEDIUM_FILEMARK && a_code != ie_MEDIUM_ILENGTH)
        return a_code;
    // No valid residue, or a residue of 0, means there is no sign of missing data, so the original
    // condition stands, such as reaching the end of the medium with the block written.
    if (!a_sense.IsValidInfo() || a_sense.GetInformation() == 0 || a_asked == 0)
        return a_code;
    // For a block of 65536 bytes, a residue of 65536 means nothing was written and gives the
    // overflow code. A residue of 1000 means part of it was written, so the position can no longer
    // be relied on.
    return a_sense.GetInformation() >= a_asked ? int(ie_MEDIUM_OVERFLOW) : int(ie_SCSI_HOST);
}

} // namespace

int cdb_Write::MapError(int a_code, const data_Sense_t& a_sense) const
{
    // The amount asked for is taken from the command block, so it is the size given to the last
    // SetBuffer call.
    return WriteResidue(a_code, a_sense, scsi_GetBE24(m_cdb + 2));
}

int cdb_WriteFilemarks::MapError(int a_code, const data_Sense_t& a_sense) const
{
    // The same field counts file marks here, and the residue is in file marks too.
    return WriteResidue(a_code, a_sense, scsi_GetBE24(m_cdb + 2));
}

// A count of 0 is allowed; the upper limit is that of the 24-bit field.
cdb_WriteFilemarks::cdb_WriteFilemarks(std::uint32_t a_count)
    : cdb_Command("WRITE FILEMARKS(6)", 0x10, 6, dir_NONE)
{
    if (a_count > 0xFFFFFF)
    {
        scsi_RaiseInvalidArg("file mark count " + std::to_string(a_count) +
                             " does not fit 24 bits");
    }
    scsi_PutBE24(m_cdb + 2, a_count);
}

cdb_Rewind::cdb_Rewind() : cdb_Command("REWIND", 0x01, 6, dir_NONE) {}

cdb_ReadPosition::cdb_ReadPosition() : cdb_Command("READ POSITION", 0x34, 10, dir_IN)
{
    UseOwnBuffer(20);
}

void cdb_ReadPosition::Done(std::uint32_t a_transferred)
{
    cdb_Command::Done(a_transferred);
    scsi_ByteView v(GetData(), a_transferred, "READ POSITION reply");
    // Demands the full 20 bytes up front, although the fields used end at byte 7, so a cut reply
    // is refused before a member changes.
    v.Need(0, 20);
    m_bop = (v.U8(0) & 0x80) != 0;
    m_eop = (v.U8(0) & 0x40) != 0;
    m_unknown = (v.U8(0) & 0x04) != 0; // BPU
    m_partition = v.U8(1);
    m_block = v.BE32(4);
}

// Raises if the drive reported its position as unknown, so that a meaningless number is not used
// for positioning. The check is here and not in Done, which leaves the other flags readable in
// that case.
std::uint32_t cdb_ReadPosition::GetBlockPosition() const
{
    if (m_unknown)
    {
        scsi_RaiseBadReply("drive does not know its block position");
    }
    return m_block;
}

cdb_ReadAttribute::cdb_ReadAttribute(std::uint16_t a_firstID, std::uint8_t a_partition)
    : cdb_Command("READ ATTRIBUTE", 0x8C, 16, dir_IN)
{
    UseOwnBuffer(0x2000);
    m_cdb[1] = 0x00; // attribute values
    m_cdb[7] = a_partition;
    scsi_PutBE16(m_cdb + 8, a_firstID);
    scsi_PutBE32(m_cdb + 10, 0x2000);
}

void cdb_ReadAttribute::Done(std::uint32_t a_transferred)
{
    cdb_Command::Done(a_transferred);
    scsi_ByteView v(GetData(), a_transferred, "READ ATTRIBUTE reply");
    // The device may have more attributes than were asked for; decode those that came.
    const std::size_t end = std::min<std::size_t>(std::size_t(v.BE32(0)) + 4, a_transferred);
    std::vector<data_Attribute> list;
    std::size_t off = 4;
    // An attribute has a 5-byte header of id, flags and length before its value. One with a
    // 32-byte value at offset 4 is followed by the next at 4 + 5 + 32 = 41.
    while (off + 5 <= end)
    {
        data_Attribute a;
        a.id = v.BE16(off);
        a.readOnly = (v.U8(off + 2) & 0x80) != 0;
        a.format = v.U8(off + 2) & 0x03;
        const std::size_t len = v.BE16(off + 3);
        if (off + 5 + len > end)
        {
            break; // cut off by the allocation length
        }
        // The raw copy stays inside the reply because the test above keeps off + 5 + len within
        // end, which is at most a_transferred.
        a.value.assign(GetData() + off + 5, GetData() + off + 5 + len);
        list.push_back(a);
        off += 5 + len;
    }
    m_attrs.swap(list);
}

// Returns the first attribute with this id, or null if the reply had none. The pointer leads into
// m_attrs and is no longer valid once another reply has been decoded or the command is gone.
const data_Attribute* cdb_ReadAttribute::Find(std::uint16_t a_id) const
{
    for (const data_Attribute& a : m_attrs)
    {
        if (a.id == a_id)
            return &a;
    }
    return nullptr;
}

cdb_WriteAttribute::cdb_WriteAttribute(const std::vector<data_Attribute>& a_attrs,
                                       std::uint8_t a_partition)
    : cdb_Command("WRITE ATTRIBUTE", 0x8D, 16, dir_OUT)
{
    // Goes through the attributes twice: first to check them and add up the size, then to write
    // them into a buffer of exactly that size. One attribute of 32 bytes gives 4 + 5 + 32 = 41.
    std::size_t total = 4;
    for (const data_Attribute& a : a_attrs)
    {
        if (a.value.size() > 0xFFFF)
        {
            scsi_RaiseInvalidArg("attribute " + std::to_string(a.id) + " too long");
        }
        total += 5 + a.value.size();
    }
    if (total > 0x100000)
    {
        scsi_RaiseInvalidArg("attribute list too long");
    }
    UseOwnBuffer(std::uint32_t(total));
    std::uint8_t* p = GetData();
    // The list's own length field leaves out its four bytes, 37 in that example, while the command
    // block below carries the full 41.
    scsi_PutBE32(p, std::uint32_t(total - 4));
    std::size_t off = 4;
    for (const data_Attribute& a : a_attrs)
    {
        scsi_PutBE16(p + off, a.id);
        // Sends just the format; the read-only flag of an attribute is not passed on.
        p[off + 2] = a.format & 0x03;
        scsi_PutBE16(p + off + 3, std::uint16_t(a.value.size()));
        // An empty vector may return a null pointer, which memcpy must not be given even for
        // length 0.
        if (!a.value.empty())
            std::memcpy(p + off + 5, a.value.data(), a.value.size());
        off += 5 + a.value.size();
    }
    m_cdb[1] = 0x01; // write-through cache
    m_cdb[7] = a_partition;
    scsi_PutBE32(m_cdb + 10, std::uint32_t(total));
}

// ---- medium changer

cdb_ReadElementStatus::cdb_ReadElementStatus(scsi_ElementType_e a_type, std::uint16_t a_start,
                                             std::uint16_t a_count, bool a_volTag)
    : cdb_Command("READ ELEMENT STATUS", 0xB8, 12, dir_IN)
{
    const std::uint32_t alloc = 0x10000;
    UseOwnBuffer(alloc);
    m_cdb[1] = std::uint8_t((a_volTag ? 0x10 : 0x00) | (a_type & 0x0F));
    scsi_PutBE16(m_cdb + 2, a_start);
    scsi_PutBE16(m_cdb + 4, a_count);
    scsi_PutBE24(m_cdb + 7, alloc);
}

// Runs the shorter constructor first and then replaces its buffer and allocation length. The same
// masked 24-bit value goes to both, so the device is not told of more room than the buffer has.
cdb_ReadElementStatus::cdb_ReadElementStatus(scsi_ElementType_e a_type, std::uint16_t a_start,
                                             std::uint16_t a_count, bool a_volTag, bool a_curData,
                                             bool a_dvcid, std::uint32_t a_allocation)
    : cdb_ReadElementStatus(a_type, a_start, a_count, a_volTag)
{
    UseOwnBuffer(a_allocation & 0xFFFFFF);
    m_cdb[6] = std::uint8_t((a_curData ? 0x02 : 0x00) | (a_dvcid ? 0x01 : 0x00));
    scsi_PutBE24(m_cdb + 7, a_allocation & 0xFFFFFF);
}

// Decodes an 8-byte header, then pages with an 8-byte header of their own and descriptors of equal
// length. Example: one page with two 52-byte descriptors reports 8 + 104 = 112 bytes, so end is
// 120, the page starts at 8 and the descriptors at 16 and 68.
void cdb_ReadElementStatus::Done(std::uint32_t a_transferred)
{
    cdb_Command::Done(a_transferred);
    scsi_ByteView v(GetData(), a_transferred, "READ ELEMENT STATUS reply");
    const std::size_t end = std::min<std::size_t>(8 + std::size_t(v.BE24(5)), a_transferred);
    std::vector<data_Element> list;
    std::size_t off = 8;
    while (off + 8 <= end)
    {
        const int type = v.U8(off) & 0x0F;
        const bool pVolTag = (v.U8(off + 1) & 0x80) != 0;
        const std::size_t descLen = v.BE16(off + 2);
        const std::size_t bytes = v.BE24(off + 5);
        const std::size_t pageEnd = std::min(off + 8 + bytes, end);
        // A length of 0 would keep the loop below from advancing, and fewer than 12 bytes would
        // not reach the end of the source address.
        if (descLen < 12)
        {
            scsi_RaiseBadReply("element status page with descriptor length " +
                               std::to_string(descLen));
        }
        // A reply cut by the allocation length (or by a device that miscounts) may end inside a
        // descriptor: its fields are decoded as far as they came, down to the source address.
        for (std::size_t d = off + 8; d + 12 <= pageEnd; d += descLen)
        {
            // The last descriptor may be cut, so its view is limited to the bytes that came, and
            // the size tests below decide which fields can be read.
            scsi_ByteView e = v.Sub(d, std::min(descLen, pageEnd - d));
            data_Element el;
            el.type = type;
            el.address = e.BE16(0);
            el.full = (e.U8(2) & 0x01) != 0;
            el.except = (e.U8(2) & 0x04) != 0;
            if (e.Size() >= 12)
            {
                el.sourceValid = (e.U8(9) & 0x80) != 0;
                el.source = e.BE16(10);
            }
            // The volume tag field has 36 bytes, of which the first 32 are text. If the descriptor
            // was cut inside it, the tag is left unset and not filled with part of a barcode.
            if (pVolTag && e.Size() >= 12 + 36)
            {
                el.volumeTag = e.Text(12, 32);
            }
            list.push_back(el);
        }
        // Steps by the length the page claims, not by the part that came, so after a cut page the
        // loop ends. The 8 makes it advance even past an empty page.
        off = off + 8 + bytes;
    }
    m_elements.swap(list);
}

cdb_MoveMedium::cdb_MoveMedium(std::uint16_t a_transport, std::uint16_t a_source,
                               std::uint16_t a_destination)
    : cdb_Command("MOVE MEDIUM", 0xA5, 12, dir_NONE)
{
    scsi_PutBE16(m_cdb + 2, a_transport);
    scsi_PutBE16(m_cdb + 4, a_source);
    scsi_PutBE16(m_cdb + 6, a_destination);
}

// ---- multimedia commands

cdb_ReadDiskInfo::cdb_ReadDiskInfo(std::uint8_t a_dataType)
    : cdb_Command("READ DISC INFORMATION", 0x51, 10, dir_IN)
{
    UseOwnBuffer(34);
    m_cdb[1] = a_dataType & 0x07;
    scsi_PutBE16(m_cdb + 7, 34);
}

// Reads just byte 2, so a reply of three bytes is enough.
void cdb_ReadDiskInfo::Done(std::uint32_t a_transferred)
{
    cdb_Command::Done(a_transferred);
    scsi_ByteView v(GetData(), a_transferred, "READ DISC INFORMATION reply");
    m_erasable = (v.U8(2) & 0x10) != 0;
    m_status = v.U8(2) & 0x03;
}

cdb_ReadFormatCapacities::cdb_ReadFormatCapacities()
    : cdb_Command("READ FORMAT CAPACITIES", 0x23, 10, dir_IN)
{
    UseOwnBuffer(252);
    scsi_PutBE16(m_cdb + 7, 252);
}

void cdb_ReadFormatCapacities::Done(std::uint32_t a_transferred)
{
    cdb_Command::Done(a_transferred);
    m_caps.Decode(GetData(), a_transferred);
}

// Formats with a 12-byte parameter list: a 4-byte header and one 8-byte descriptor with capacity,
// format type and block length.
cdb_BDFormatUnit::cdb_BDFormatUnit() : cdb_Command("FORMAT UNIT", 0x04, 6, dir_OUT)
{
    m_cdb[1] = 0x11;  // FmtData, format code 001
    m_list[1] = 0x02; // IMMED: the caller waits for readiness afterwards
    // Length of the descriptor that follows, without the 4-byte header.
    scsi_PutBE16(m_list + 2, 8);
    scsi_PutBE32(m_list + 4, 0xFFFFFFFF); // the largest capacity the disc allows
    m_list[8] = 0x00;                     // format type 0: full format
    scsi_PutBE24(m_list + 9, 2048);
    // The list is a member of the command, so it stays valid as long as the command does.
    UseBuffer(m_list, sizeof(m_list));
}

cdb_ReserveTrack::cdb_ReserveTrack(std::uint32_t a_sectors)
    : cdb_Command("RESERVE TRACK", 0x53, 10, dir_NONE)
{
    scsi_PutBE32(m_cdb + 5, a_sectors);
}

cdb_ReadTrackInfo::cdb_ReadTrackInfo(std::uint32_t a_track)
    : cdb_Command("READ TRACK INFORMATION", 0x52, 10, dir_IN)
{
    UseOwnBuffer(48);
    m_cdb[1] = 0x01; // address is a track number
    scsi_PutBE32(m_cdb + 2, a_track);
    scsi_PutBE16(m_cdb + 7, 48);
}

// Needs at least 20 bytes, since the free block count ends there. The next writable address is
// stored even if the device marks it as invalid, so test m_nwaValid before using m_nwa.
void cdb_ReadTrackInfo::Done(std::uint32_t a_transferred)
{
    cdb_Command::Done(a_transferred);
    scsi_ByteView v(GetData(), a_transferred, "READ TRACK INFORMATION reply");
    m_nwaValid = (v.U8(7) & 0x01) != 0;
    m_start = v.BE32(8);
    m_nwa = v.BE32(12);
    m_free = v.BE32(16);
}
