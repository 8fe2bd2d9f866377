/*
 * Emulates a tape drive and a sector-addressed disk in memory behind scripted SCSI devices. For
 * both models Install registers a handler, and a request then enters at Answer, which locks m_x,
 * checks the conditions that outrank the command, and passes it on to a helper or answers it in
 * place. The private helpers rely on that lock and must not take it again; the public setters and
 * getters take it themselves. Tape contents are partitions of blocks and filemarks with a current
 * position, while disk contents are one byte vector per sector, empty meaning unwritten. The order
 * of the early tests in each Answer decides which error a host sees when several apply.
 */
#include "scsi_model.h"

#include "scsi_be.h"
#include "scsi_data.h"

#include <algorithm>
#include <cstring>

namespace
{

constexpr std::uint8_t s_noSense = 0x00;
constexpr std::uint8_t s_blankCheck = 0x08;
constexpr std::uint8_t s_illegal = 0x05;

// Grows the page by a 4-byte parameter header and a_len value bytes, high byte first. The resize
// may move the buffer, so pointers into a_page taken earlier are no longer valid.
void PutLogParam(std::vector<std::uint8_t>& a_page, std::uint16_t a_code, std::uint64_t a_value,
                 unsigned a_len)
{
    const std::size_t off = a_page.size();
    a_page.resize(off + 4 + a_len);
    scsi_PutBE16(&a_page[off], a_code);
    a_page[off + 2] = 0x40;
    a_page[off + 3] = std::uint8_t(a_len);
    for (unsigned i = 0; i < a_len; ++i)
    {
        // The MIC parameter of 10 bytes starts with shifts of 72 and 64. Shifting a 64-bit value
        // that far is undefined in C++, hence the test below.
        const unsigned shift = 8 * (a_len - 1 - i); // bytes beyond the 64-bit value are zero
        a_page[off + 4 + i] = shift < 64 ? std::uint8_t(a_value >> shift) : 0;
    }
}

} // namespace

// Sums the whole partition, not just the part before the position. Write and WRITE FILEMARKS
// therefore cut the tail off before they compare this with the end.
std::uint64_t scsi_TapeModel::Partition::Used() const
{
    std::uint64_t n = 0;
    for (const Object& o : objects)
        n += o.data.size();
    return n;
}

scsi_TapeModel::scsi_TapeModel(const Options& a_options) : m_opt(a_options)
{
    // Safe without the lock because the object is not shared during construction. It also sets
    // m_part and m_pos.
    Partitions(m_opt.partitionsMB);
    m_note.assign(m_opt.micSize, 0);
}

// Both lambdas hold a shared_ptr copy, so the model outlives the caller's own pointer while the
// device keeps its handlers. The caller can go on inspecting the same model through its getters.
void scsi_TapeModel::Install(const std::shared_ptr<scsi_TapeModel>& a_model,
                             scsi_ScriptedDevice& a_dev)
{
    a_dev.SetInquiry(dt_TAPE, "SONY", "SDX-700C", "0100", "AIT0001");
    a_dev.SetHandler([a_model](const scsi_Request& a_req, scsi_Reply& a_reply)
                     { return a_model->Answer(a_req, a_reply); });
    a_dev.SetResetHandler([a_model](scsi_ScriptedDevice::ResetKind_e a_kind)
                          { a_model->Reset(a_kind); });
}

// Recorded data and the loaded state survive either kind of reset.
void scsi_TapeModel::Reset(scsi_ScriptedDevice::ResetKind_e a_kind)
{
    std::lock_guard<std::mutex> lock(m_x);
    // A power cycle leaves the tape at the beginning of partition 0; a bus reset keeps it.
    if (a_kind == scsi_ScriptedDevice::rk_POWER_ON)
    {
        m_part = 0;
        m_pos = 0;
    }
}

// Replaces all partitions with empty ones and rewinds to the first. The fallback of 64 MB keeps
// m_parts from being empty, which Answer needs because it indexes m_parts[m_part] without a test.
// Runs under the caller's lock or in the constructor.
void scsi_TapeModel::Partitions(const std::vector<std::uint32_t>& a_sizesMB)
{
    m_parts.clear();
    for (std::uint32_t mb : a_sizesMB)
        m_parts.push_back(Partition{std::uint64_t(mb) << 20, {}});
    if (m_parts.empty())
        m_parts.push_back(Partition{64ull << 20, {}});
    m_part = 0;
    m_pos = 0;
}

// A newly set tape starts at object 0 of the partition that was current before; m_part is not
// touched.
void scsi_TapeModel::SetLoaded(bool a_loaded)
{
    std::lock_guard<std::mutex> lock(m_x);
    m_loaded = a_loaded;
    m_pos = 0;
}

unsigned scsi_TapeModel::GetPartition() const
{
    std::lock_guard<std::mutex> lock(m_x);
    return m_part;
}

// While set, Answer gives a reservation conflict for everything except INQUIRY and RELEASE.
void scsi_TapeModel::SetReservedByOther(bool a_other)
{
    std::lock_guard<std::mutex> lock(m_x);
    m_reservedByOther = a_other;
}

bool scsi_TapeModel::IsReserved() const
{
    std::lock_guard<std::mutex> lock(m_x);
    return m_reserved;
}

std::size_t scsi_TapeModel::GetPosition() const
{
    std::lock_guard<std::mutex> lock(m_x);
    return m_pos;
}

// One entry per object in tape order, true for a filemark. A partition that does not exist gives
// an empty list, the same as an empty partition.
std::vector<bool> scsi_TapeModel::GetLayout(unsigned a_partition) const
{
    std::lock_guard<std::mutex> lock(m_x);
    std::vector<bool> v;
    if (a_partition < m_parts.size())
    {
        for (const Object& o : m_parts[a_partition].objects)
            v.push_back(o.filemark);
    }
    return v;
}

// Copies the contents in the form SetImage takes, where an empty vector stands for a filemark.
std::vector<std::vector<std::uint8_t>> scsi_TapeModel::GetObjects(unsigned a_partition) const
{
    std::lock_guard<std::mutex> lock(m_x);
    std::vector<std::vector<std::uint8_t>> v;
    if (a_partition < m_parts.size())
    {
        for (const Object& o : m_parts[a_partition].objects)
            v.push_back(o.data);
    }
    return v;
}

std::vector<std::uint8_t> scsi_TapeModel::GetNote() const
{
    std::lock_guard<std::mutex> lock(m_x);
    return m_note;
}

// Partitions are matched by index: surplus ones in the image are ignored and those the image lacks
// keep their contents. Sizes are not compared with the capacity.
void scsi_TapeModel::SetImage(
    const std::vector<std::vector<std::vector<std::uint8_t>>>& a_partitions,
    const std::vector<std::uint8_t>& a_note)
{
    std::lock_guard<std::mutex> lock(m_x);
    for (std::size_t p = 0; p < a_partitions.size() && p < m_parts.size(); ++p)
    {
        m_parts[p].objects.clear();
        // An empty vector becomes a filemark, any other a data block.
        for (const std::vector<std::uint8_t>& o : a_partitions[p])
            m_parts[p].objects.push_back(Object{o.empty(), o});
    }
    // An empty note means no change. Otherwise the note takes the new length too, and that length
    // becomes the limit for a later LOG SELECT.
    if (!a_note.empty())
        m_note = a_note;
    // The old position may lie beyond the new contents, so it goes back to the start to keep m_pos
    // within the objects.
    m_part = 0;
    m_pos = 0;
}

void scsi_TapeModel::Good(scsi_Reply& a_reply)
{
    a_reply.status = st_GOOD;
}

// Sets status and sense but leaves the transferred count alone, so Read can report a partial block
// together with a length error.
void scsi_TapeModel::Check(scsi_Reply& a_reply, std::uint8_t a_key, std::uint8_t a_asc,
                           std::uint8_t a_ascq, std::uint8_t a_flags, std::int32_t a_info)
{
    const std::vector<std::uint8_t> s =
        scsi_ScriptedDevice::Sense(a_key, a_asc, a_ascq, a_flags, std::uint32_t(a_info));
    a_reply.status = st_CHECK_CONDITION;
    std::memcpy(a_reply.sense, s.data(), s.size());
    a_reply.senseLength = std::uint32_t(s.size());
}

void scsi_TapeModel::DataIn(const scsi_Request& a_req, scsi_Reply& a_reply,
                            const std::vector<std::uint8_t>& a_data)
{
    const std::size_t n = std::min<std::size_t>(a_data.size(), a_req.dataLength);
    // memcpy must not be given null pointers even for zero bytes, and an empty buffer may well be
    // null.
    if (n != 0)
        std::memcpy(a_req.data, a_data.data(), n);
    a_reply.transferred = std::uint32_t(n);
    Good(a_reply);
}

bool scsi_TapeModel::Answer(const scsi_Request& a_req, scsi_Reply& a_reply)
{
    std::lock_guard<std::mutex> lock(m_x);
    const std::uint8_t op = a_req.cdb[0];
    // Returning false hands the request back to the scripted device; true means the reply is
    // filled in.
    if (op == 0x12)
        return false; // INQUIRY: the scripted device's identity
    // Placed before the conflict test, so a release gets GOOD even while another initiator holds
    // the drive, and does not end that other reservation.
    if (op == 0x17)
    { // RELEASE(6): ends only this initiator's reservation
        m_reserved = false;
        Good(a_reply);
        return true;
    }
    // A conflict outranks a missing tape, so a host locked out of the drive does not learn whether
    // one is loaded.
    if (m_reservedByOther)
    {
        a_reply.status = st_RESERVATION_CONFLICT;
        return true;
    }
    // Ahead of the tape test, so the drive can be reserved while empty.
    if (op == 0x16)
    { // RESERVE(6)
        m_reserved = true;
        Good(a_reply);
        return true;
    }
    // Key 0x02 with 0x3A is "not ready, medium not present". LOAD UNLOAD is let through, as it is
    // the command that can end this state.
    if (!m_loaded && op != 0x1B)
    {
        Check(a_reply, 0x02, 0x3A, 0x00);
        return true;
    }
    // Valid only until m_part or m_parts changes. The LOCATE case looks the partition up afresh,
    // and the MODE SELECT case returns without using this reference again.
    Partition& part = m_parts[m_part];
    switch (op)
    {
    case 0x00: // TEST UNIT READY
        Good(a_reply);
        return true;
    case 0x01: // REWIND
        m_pos = 0;
        Good(a_reply);
        return true;
    case 0x08:
        Read(a_req, a_reply);
        return true;
    case 0x0A:
        Write(a_req, a_reply);
        // Counts every WRITE that reaches this point, refused ones included. The write that makes
        // the count match keeps its own reply; the conflict starts with the next command.
        // Comparing for equality fires once, so SetReservedByOther(false) is not undone by the
        // following write.
        if (++m_writes == m_opt.reservationLostAfterWrites)
            m_reservedByOther = true;
        return true;
    case 0x10:
    { // WRITE FILEMARKS
        const std::uint32_t n = scsi_GetBE24(a_req.cdb + 2);
        if (n != 0)
        {
            part.objects.resize(m_pos);
            // Filemarks have no size, so they are refused only once data has reached the end: with
            // an end of 1000 bytes, 999 used still accepts them and 1000 does not. On refusal the
            // tail is already cut but no mark is added.
            if (part.Used() >= End(part))
            {
                Check(a_reply, 0x0D, 0x00, 0x02, 0x40, std::int32_t(n));
                return true;
            }
            for (std::uint32_t i = 0; i < n; ++i)
                part.objects.push_back(Object{true, {}});
            m_pos = part.objects.size();
        }
        // Reached with the marks already on tape, so the warning does not mean failure.
        if (InWarningZone(part.Used(), part))
        {
            EarlyWarning(a_reply);
            return true;
        }
        Good(a_reply);
        return true;
    }
    case 0x11:
        Space(a_req, a_reply);
        return true;
    case 0x19: // ERASE from the position
        part.objects.resize(m_pos);
        Good(a_reply);
        return true;
    case 0x1A:
        ModeSense(a_req, a_reply);
        return true;
    case 0x15:
        ModeSelect(a_req, a_reply);
        return true;
    case 0x1B: // LOAD UNLOAD
        // Bit 0 set loads, clear unloads. The partition is kept in both cases.
        m_loaded = (a_req.cdb[4] & 0x01) != 0;
        m_pos = 0;
        Good(a_reply);
        return true;
    case 0x2B:
    { // LOCATE(10)
        // Bit 0x02 asks for a change of partition. An invalid number is refused before anything
        // moves; a block beyond the end is found later, when the new partition is already current.
        if (a_req.cdb[1] & 0x02)
        {
            if (a_req.cdb[8] >= m_parts.size())
            {
                Check(a_reply, s_illegal, 0x24, 0x00);
                return true;
            }
            m_part = a_req.cdb[8];
        }
        const std::uint32_t block = scsi_GetBE32(a_req.cdb + 3);
        const std::size_t end = m_parts[m_part].objects.size();
        // With 5 objects, block 5 is accepted as the append position, while block 6 leaves the
        // tape at 5 and reports a blank check.
        if (block > end)
        {
            m_pos = end;
            Check(a_reply, s_blankCheck, 0x00, 0x05);
        }
        else
        {
            m_pos = block;
            Good(a_reply);
        }
        return true;
    }
    case 0x34:
    { // READ POSITION, short form
        std::vector<std::uint8_t> d(20, 0);
        // The top bit flags the beginning of the partition, not just of the tape, since m_pos is
        // counted per partition.
        d[0] = std::uint8_t((m_pos == 0 ? 0x80 : 0x00));
        d[1] = std::uint8_t(m_part);
        scsi_PutBE32(&d[4], std::uint32_t(m_pos));
        scsi_PutBE32(&d[8], std::uint32_t(m_pos));
        DataIn(a_req, a_reply, d);
        return true;
    }
    case 0x44:
    { // REPORT DENSITY SUPPORT
        std::vector<std::uint8_t> d(4 + 52, 0);
        // Counts the bytes after the length field: the 56-byte buffer less 2.
        scsi_PutBE16(&d[0], 54);
        std::uint8_t* p = &d[4];
        p[0] = m_opt.density;
        p[1] = m_opt.density;
        p[2] = 0xA0;
        scsi_PutBE24(p + 5, 4880);
        scsi_PutBE16(p + 8, 80);
        scsi_PutBE16(p + 10, 1);
        std::uint64_t mb = 0;
        for (std::uint32_t s : m_opt.partitionsMB)
            mb += s;
        scsi_PutBE32(p + 12, std::uint32_t(mb));
        std::memcpy(p + 16, "SONY    ", 8);
        std::memcpy(p + 24, "AIT     ", 8);
        std::memcpy(p + 32, "AIT data            ", 20);
        DataIn(a_req, a_reply, d);
        return true;
    }
    case 0x4D:
        LogSense(a_req, a_reply);
        return true;
    case 0x4C:
    { // LOG SELECT of a note
        // The size test also protects the read of the page length at bytes 2 and 3 and the
        // subtraction of 4 below.
        if ((a_req.cdb[2] & 0x3F) != 0x3E || a_req.dataLength < 8)
        {
            Check(a_reply, s_illegal, 0x24, 0x00);
            return true;
        }
        // Trusts the smaller of the stated page length and what was really sent. Of len, 4 bytes
        // are the parameter header and the rest is the note, so the copy ends at byte len + 4,
        // within the data.
        const std::size_t len =
            std::min<std::size_t>(scsi_GetBE16(a_req.data + 2), a_req.dataLength - 4);
        if (len < 4 || len - 4 > m_note.size())
        {
            Check(a_reply, s_illegal, 0x26, 0x00);
            return true;
        }
        // A shorter note overwrites only the front; the bytes behind it and the stored size stay
        // as they were.
        std::memcpy(m_note.data(), a_req.data + 8, len - 4);
        a_reply.transferred = a_req.dataLength;
        Good(a_reply);
        return true;
    }
    default:
        Check(a_reply, s_illegal, 0x20, 0x00);
        return true;
    }
}

void scsi_TapeModel::Read(const scsi_Request& a_req, scsi_Reply& a_reply)
{
    Partition& part = m_parts[m_part];
    const std::uint32_t want = scsi_GetBE24(a_req.cdb + 2);
    // Nothing is read or passed at the end of data, and the information field holds the full
    // request.
    if (m_pos >= part.objects.size())
    {
        Check(a_reply, s_blankCheck, 0x00, 0x05, 0x40, std::int32_t(want));
        return;
    }
    const Object& o = part.objects[m_pos++];
    if (o.filemark)
    {
        Check(a_reply, s_noSense, 0x00, 0x01, 0x80, std::int32_t(want));
        return;
    }
    // Bounded by three sizes: the block, the length in the command and the host buffer. The rest
    // of a longer block is lost to this read, as the position has already moved behind it.
    const std::size_t n = std::min<std::size_t>({o.data.size(), want, a_req.dataLength});
    if (n != 0)
        std::memcpy(a_req.data, o.data.data(), n);
    a_reply.transferred = std::uint32_t(n);
    // Compares the block with the command's length, not with the buffer. The difference is signed:
    // 2048 asked of a 512-byte block gives 1536, 512 asked of a 2048-byte block gives -1536.
    if (o.data.size() != want)
    {
        Check(a_reply, s_noSense, 0x00, 0x00, 0x20,
              std::int32_t(want) - std::int32_t(o.data.size()));
        return;
    }
    Good(a_reply);
}

void scsi_TapeModel::Write(const scsi_Request& a_req, scsi_Reply& a_reply)
{
    Partition& part = m_parts[m_part];
    // Tested before the cut below, so a refused overwrite leaves the write-once data whole.
    if (m_opt.worm && m_pos < part.objects.size())
    {
        Check(a_reply, 0x07, 0x30, 0x0C); // WORM medium: overwrite attempted
        return;
    }
    part.objects.resize(m_pos);
    // A block may fill the partition exactly: with an end of 1000 and 900 used, 100 bytes fit and
    // 101 do not. A refused block is not written in part.
    if (part.Used() + a_req.dataLength > End(part))
    {
        Check(a_reply, 0x0D, 0x00, 0x02, 0x40, std::int32_t(a_req.dataLength));
        return;
    }
    part.objects.push_back(
        Object{false, std::vector<std::uint8_t>(a_req.data, a_req.data + a_req.dataLength)});
    m_pos = part.objects.size();
    a_reply.transferred = a_req.dataLength;
    if (InWarningZone(part.Used(), part))
    {
        EarlyWarning(a_reply);
        return;
    }
    Good(a_reply);
}

// A nonzero endBytes replaces the capacity of every partition, so the end of tape can be reached
// with little data. Mode and log pages still report the real capacity.
std::uint64_t scsi_TapeModel::End(const Partition& a_part) const
{
    return m_opt.endBytes != 0 ? m_opt.endBytes : a_part.capacity;
}

bool scsi_TapeModel::InWarningZone(std::uint64_t a_used, const Partition& a_part) const
{
    const std::uint64_t end = End(a_part);
    // The min keeps the subtraction from wrapping when the zone is larger than the tape. With an
    // end of 1000 and a zone of 100, 901 bytes used warns and 900 does not. A zone of 0 turns the
    // warning off.
    return a_used > end - std::min(m_opt.warningBytes, end) && m_opt.warningBytes != 0;
}

// Called after the write has succeeded. The host tells it from a full tape by the sense key, 0
// here against 0x0D for a refusal, and by the transferred count, which still covers the whole
// block.
void scsi_TapeModel::EarlyWarning(scsi_Reply& a_reply)
{
    const std::uint32_t transferred = a_reply.transferred;
    Check(a_reply, s_noSense, 0x00, 0x02, 0x40);
    a_reply.transferred = transferred;
}

void scsi_TapeModel::Space(const scsi_Request& a_req, scsi_Reply& a_reply)
{
    const std::vector<Object>& objs = m_parts[m_part].objects;
    const std::uint8_t code = a_req.cdb[1] & 0x0F;
    // Moves the 24-bit sign into bit 31 and shifts back arithmetically: 0xFFFFFE becomes -2.
    std::int32_t count = std::int32_t(scsi_GetBE24(a_req.cdb + 2) << 8) >> 8;
    // Goes to the end of the data whatever the count is.
    if (code == 3)
    {
        m_pos = objs.size();
        Good(a_reply);
        return;
    }
    if (code != 0 && code != 1)
    {
        Check(a_reply, s_illegal, 0x24, 0x00);
        return;
    }
    const bool marks = code == 1;
    while (count > 0)
    {
        // Ran out of objects: the position stays at the end and the information field tells how
        // many were still to be passed.
        if (m_pos >= objs.size())
        {
            Check(a_reply, s_blankCheck, 0x00, 0x05, 0x40, count);
            return;
        }
        // Going forward, a filemark is passed before it is examined, so the tape stops behind it.
        // The backward loop decrements first and stops in front of it.
        const bool fm = objs[m_pos++].filemark;
        if (!marks && fm)
        {
            Check(a_reply, s_noSense, 0x00, 0x01, 0x80, count - 1);
            return;
        }
        if (!marks || fm)
            --count;
    }
    // From position 3 over block, filemark, block, spacing -1 filemarks passes the last block
    // uncounted, then the mark, and ends at 1.
    while (count < 0)
    {
        if (m_pos == 0)
        {
            Check(a_reply, s_noSense, 0x00, 0x04, 0x40, -count);
            return;
        }
        const bool fm = objs[--m_pos].filemark;
        if (!marks && fm)
        {
            Check(a_reply, s_noSense, 0x00, 0x01, 0x80, -count - 1);
            return;
        }
        if (!marks || fm)
            ++count;
    }
    Good(a_reply);
}

void scsi_TapeModel::ModeSense(const scsi_Request& a_req, scsi_Reply& a_reply)
{
    const std::uint8_t page = a_req.cdb[2] & 0x3F;
    std::vector<std::uint8_t> p;
    // Each case builds only the page body; its two header bytes and the mode header are added
    // after the switch, where the final size is known.
    switch (page)
    {
    case 0x10:
        p.assign(16, 0);
        p[3] = std::uint8_t(m_part);
        break;
    case 0x11:
        p.assign(8 + 2 * m_parts.size(), 0);
        p[2] = 63;
        // Holds the number of partitions beyond the first, so one partition gives 0. ModeSelect
        // adds the 1 back.
        p[3] = std::uint8_t(m_parts.size() - 1);
        p[4] = 0x30; // IDP, MB
        p[5] = 0x03;
        for (std::size_t i = 0; i < m_parts.size(); ++i)
            scsi_PutBE16(&p[8 + 2 * i], std::uint16_t(m_parts[i].capacity >> 20));
        break;
    case 0x31:
        p.assign(8, 0);
        p[2] = m_opt.aitMode ? 0x80 : 0x00;
        p[4] = std::uint8_t((m_opt.mic ? 0x80 : 0x00) | (m_opt.worm ? 0x40 : 0x00));
        break;
    default:
        Check(a_reply, s_illegal, 0x24, 0x00);
        return;
    }
    p[0] = page;
    p[1] = std::uint8_t(p.size() - 2);
    std::vector<std::uint8_t> d(12, 0);
    d[2] = 0x10; // buffered mode
    d[3] = 8;
    d[4] = m_opt.density;
    d.insert(d.end(), p.begin(), p.end());
    // The mode data length leaves out its own byte. For page 0x11 with two partitions the page is
    // 12 bytes, p[1] is 10 and d[0] is 23.
    d[0] = std::uint8_t(d.size() - 1);
    DataIn(a_req, a_reply, d);
}

void scsi_TapeModel::ModeSelect(const scsi_Request& a_req, scsi_Reply& a_reply)
{
    if (a_req.dataLength < 6)
    {
        Check(a_reply, s_illegal, 0x1A, 0x00);
        return;
    }
    // The page starts behind the 4-byte header and the block descriptors, whose length is in byte
    // 3: with one 8-byte descriptor that is offset 12.
    const std::size_t off = 4 + a_req.data[3];
    // The first half must come first, as it makes the page length byte readable for the second.
    // After both, the whole page lies within the data.
    if (off + 2 > a_req.dataLength || off + 2 + a_req.data[off + 1] > a_req.dataLength)
    {
        Check(a_reply, s_illegal, 0x26, 0x00);
        return;
    }
    const std::uint8_t* p = a_req.data + off;
    const std::uint8_t page = p[0] & 0x3F;
    a_reply.transferred = a_req.dataLength;
    if (page == 0x31 && p[1] >= 2)
    {
        m_opt.aitMode = (p[2] & 0x80) != 0;
    }
    else if ((page == 0x11 || page == 0x32) && p[1] >= 6)
    {
        const unsigned n = unsigned(p[3]) + 1;
        // The stated length must cover the size table: 6 fixed bytes and 2 for each partition, so
        // 3 partitions need at least 12.
        if (p[1] < 6 + 2 * n)
        {
            Check(a_reply, s_illegal, 0x26, 0x00);
            return;
        }
        std::vector<std::uint32_t> sizes;
        for (unsigned i = 0; i < n; ++i)
            sizes.push_back(scsi_GetBE16(p + 8 + 2 * i));
        // Page 0x11 repartitions the tape and erases it. Page 0x32 appends one partition of the
        // first size and leaves data, partition and position as they are.
        if (page == 0x11)
        {
            Partitions(sizes);
        }
        else
        {
            m_parts.push_back(Partition{std::uint64_t(sizes[0]) << 20, {}});
        }
    }
    else if (page != 0x10)
    {
        Check(a_reply, s_illegal, 0x26, 0x00);
        return;
    }
    Good(a_reply);
}

void scsi_TapeModel::LogSense(const scsi_Request& a_req, scsi_Reply& a_reply)
{
    const std::uint8_t page = a_req.cdb[2] & 0x3F;
    const std::uint16_t param = scsi_GetBE16(a_req.cdb + 5);
    std::vector<std::uint8_t> d(4, 0);
    d[0] = page;
    if (page == 0x31)
    {
        const std::size_t n = m_parts.size();
        for (std::size_t i = 0; i < n; ++i)
        {
            // Used can exceed the capacity when endBytes is set higher or SetImage loaded more, so
            // min makes the remainder 0 instead of letting it wrap. A 64 MB partition with 1 MB
            // used reports 64512 KB.
            const std::uint64_t used = m_parts[i].Used();
            PutLogParam(d, std::uint16_t(i + 1),
                        (m_parts[i].capacity - std::min(used, m_parts[i].capacity)) >> 10, 4);
        }
        // Capacity codes follow on from the remaining-space codes, so the reader needs the
        // partition count to tell them apart.
        for (std::size_t i = 0; i < n; ++i)
            PutLogParam(d, std::uint16_t(n + i + 1), m_parts[i].capacity >> 10, 4);
    }
    else if (page == 0x3D && m_opt.mic)
    {
        if (param == 3)
        {
            PutLogParam(d, 3, m_opt.micSize, 2);
        }
        else if (param == 4 || (param >= 24 && param <= 88))
        {
            PutLogParam(d, param, m_opt.micSize, 2);
        }
        else if (param == 6)
        {
            // Taken before the parameter is appended, so it marks the parameter header and off + 4
            // its first value byte. The four fields take 4 + 2 + 2 + 2 of the 10 bytes.
            const std::size_t off = d.size();
            PutLogParam(d, 6, 0, 10);
            scsi_PutBE32(&d[off + 4], m_opt.micSerial);
            scsi_PutBE16(&d[off + 8], 0x004C);
            scsi_PutBE16(&d[off + 10], 0x0002);
            scsi_PutBE16(&d[off + 12], 0xBEEF);
        }
        else
        {
            Check(a_reply, s_illegal, 0x24, 0x00);
            return;
        }
    }
    else if (page == 0x3E && m_opt.mic && param == 1)
    {
        // Room for the page header and one parameter header, with the note right behind. The
        // layout matches what LOG SELECT accepts. The one-byte length stops at 255, while the page
        // length below counts the whole note.
        d.resize(8);
        scsi_PutBE16(&d[4], 1);
        d[7] = std::uint8_t(std::min<std::size_t>(m_note.size(), 0xFF));
        d.insert(d.end(), m_note.begin(), m_note.end());
    }
    else
    {
        Check(a_reply, s_illegal, 0x24, 0x00);
        return;
    }
    scsi_PutBE16(&d[2], std::uint16_t(d.size() - 4));
    DataIn(a_req, a_reply, d);
}

// ---- scsi_DiskModel

scsi_DiskModel::scsi_DiskModel(const Options& a_options)
    : m_opt(a_options), m_data(a_options.sectors)
{
}

// Must run on a model that is already complete, as the identity is read from its options once,
// here. The page code 0xC1 goes along only if there is a medium ID, the same condition under which
// Answer serves that page itself.
void scsi_DiskModel::Install(const std::shared_ptr<scsi_DiskModel>& a_model,
                             scsi_ScriptedDevice& a_dev)
{
    const Options& o = a_model->m_opt;
    a_dev.SetInquiry(o.deviceType, o.vendor, o.product, "0200", "DRV0001",
                     o.mediumID.empty() ? std::vector<std::uint8_t>{}
                                        : std::vector<std::uint8_t>{0xC1});
    a_dev.SetHandler([a_model](const scsi_Request& a_req, scsi_Reply& a_reply)
                     { return a_model->Answer(a_req, a_reply); });
}

// The drive forgets its key on every change, so a locked medium needs it again. m_mediumKey stays,
// as it belongs to the medium.
void scsi_DiskModel::SetLoaded(bool a_loaded)
{
    std::lock_guard<std::mutex> lock(m_x);
    m_loaded = a_loaded;
    m_drvKey.clear();
}

// An empty key unlocks the medium. The drive's key is dropped, so a newly locked medium is refused
// until MediaLock supplies one.
void scsi_DiskModel::LockMedium(const std::vector<std::uint8_t>& a_key)
{
    std::lock_guard<std::mutex> lock(m_x);
    m_mediumKey = a_key;
    m_drvKey.clear();
}

bool scsi_DiskModel::IsWritten(std::uint32_t a_sector) const
{
    std::lock_guard<std::mutex> lock(m_x);
    // A sector outside the disk counts as unwritten.
    return a_sector < m_data.size() && !m_data[a_sector].empty();
}

std::vector<std::vector<std::uint8_t>> scsi_DiskModel::GetSectors() const
{
    std::lock_guard<std::mutex> lock(m_x);
    return m_data;
}

// The number of sectors stays fixed: missing entries become unwritten and surplus ones are
// ignored. A non-empty entry must hold sectorSize bytes, because ReadSectors copies that many from
// it.
void scsi_DiskModel::SetSectors(const std::vector<std::vector<std::uint8_t>>& a_sectors)
{
    std::lock_guard<std::mutex> lock(m_x);
    for (std::size_t i = 0; i < m_data.size(); ++i)
        m_data[i] = i < a_sectors.size() ? a_sectors[i] : std::vector<std::uint8_t>();
}

// Replaces the reserved tracks as well. They are lengths in sectors, laid end to end from sector
// 0.
void scsi_DiskModel::SetFormat(bool a_formatted, const std::vector<std::uint32_t>& a_tracks)
{
    std::lock_guard<std::mutex> lock(m_x);
    m_opt.formatted = a_formatted;
    m_tracks = a_tracks;
}

bool scsi_DiskModel::IsRemovalPrevented() const
{
    std::lock_guard<std::mutex> lock(m_x);
    return m_prevent;
}

bool scsi_DiskModel::GetCaching() const
{
    std::lock_guard<std::mutex> lock(m_x);
    return m_caching;
}

bool scsi_DiskModel::GetDoorInhibited() const
{
    std::lock_guard<std::mutex> lock(m_x);
    return m_doorInhibit;
}

void scsi_DiskModel::Check(scsi_Reply& a_reply, std::uint8_t a_key, std::uint8_t a_asc,
                           std::uint8_t a_ascq, std::uint32_t a_info)
{
    const std::vector<std::uint8_t> s = scsi_ScriptedDevice::Sense(a_key, a_asc, a_ascq, 0, a_info);
    a_reply.status = st_CHECK_CONDITION;
    std::memcpy(a_reply.sense, s.data(), s.size());
    a_reply.senseLength = std::uint32_t(s.size());
}

void scsi_DiskModel::DataIn(const scsi_Request& a_req, scsi_Reply& a_reply,
                            const std::vector<std::uint8_t>& a_data)
{
    const std::size_t n = std::min<std::size_t>(a_data.size(), a_req.dataLength);
    if (n != 0)
        std::memcpy(a_req.data, a_data.data(), n);
    a_reply.transferred = std::uint32_t(n);
    a_reply.status = st_GOOD;
}

// For dt_ROM devices the erasable option decides; for the others the medium type does.
bool scsi_DiskModel::Worm() const
{
    return m_opt.deviceType == dt_ROM ? !m_opt.erasable
                                      : m_opt.mediumType == mt_WORM || m_opt.mediumType == mt_CWO;
}

// The media-lock conditions, as the vendor sense of lib/scsi reports them.
bool scsi_DiskModel::LockCondition(scsi_Reply& a_reply)
{
    // Returns true with the reply filled if the keys block access. A drive key on an unlocked
    // medium, a locked medium without a drive key, and two different keys each give their own
    // qualifier: 1, 0 and 2. Equal keys, or none at all, let the command proceed.
    if (m_mediumKey.empty())
    {
        if (!m_drvKey.empty())
        {
            Check(a_reply, 0x02, 0x80, 0x01);
            return true;
        }
        return false;
    }
    if (m_drvKey.empty())
    {
        Check(a_reply, 0x02, 0x80, 0x00);
        return true;
    }
    if (m_drvKey != m_mediumKey)
    {
        Check(a_reply, 0x02, 0x80, 0x02);
        return true;
    }
    return false;
}

// Returns false with the reply already filled, so callers just return. The arguments are 64-bit so
// that a 32-bit address near its maximum plus a count cannot wrap past the test. A count of 0
// right at the end of the disk is in range.
bool scsi_DiskModel::Range(scsi_Reply& a_reply, std::uint64_t a_lba, std::uint64_t a_count)
{
    if (a_lba + a_count > m_data.size())
    {
        Check(a_reply, 0x05, 0x21, 0x00, std::uint32_t(a_lba));
        return false;
    }
    return true;
}

bool scsi_DiskModel::Answer(const scsi_Request& a_req, scsi_Reply& a_reply)
{
    std::lock_guard<std::mutex> lock(m_x);
    const std::uint8_t op = a_req.cdb[0];
    if (op == 0x12)
    {
        // Only this vital product page is answered here, and it needs the medium because the ID
        // belongs to it. Other inquiries go to the scripted device, loaded or not.
        if ((a_req.cdb[1] & 0x01) && a_req.cdb[2] == 0xC1 && !m_opt.mediumID.empty())
        {
            if (!m_loaded)
            {
                Check(a_reply, 0x02, 0x3A, 0x00);
                return true;
            }
            std::vector<std::uint8_t> d = {std::uint8_t(m_opt.deviceType), 0xC1, 0x00,
                                           std::uint8_t(m_opt.mediumID.size())};
            d.insert(d.end(), m_opt.mediumID.begin(), m_opt.mediumID.end());
            DataIn(a_req, a_reply, d);
            return true;
        }
        return false;
    }
    if (op == 0x5E || op == 0x5F || op == 0x16 || op == 0x17)
    { // the modelled drives know no reservation command, with or without a medium
        Check(a_reply, 0x05, 0x20, 0x00);
        return true;
    }
    if (op == 0x03)
    { // REQUEST SENSE: no condition, vendor part filled
        std::vector<std::uint8_t> d = scsi_ScriptedDevice::Sense(0, 0, 0);
        // Extends the sense to 252 bytes; byte 7 counts those after the first 8, so 244. The
        // vendor offsets are counted from byte 18, and the highest used, 18 + 231 = 249, is
        // inside.
        d.resize(252, 0);
        d[7] = 244;
        d[18 + 142] = m_opt.originalRWBPC;
        d[18 + 143] = m_opt.lastRWBPC;
        d[18 + 144] = m_opt.originalWOBPC;
        d[18 + 145] = m_opt.lastWOBPC;
        d[18 + 231] = m_opt.temperature;
        DataIn(a_req, a_reply, d);
        return true;
    }
    // The flag can be set without a medium and only blocks the eject below; SetLoaded ignores it.
    if (op == 0x1E)
    {
        m_prevent = (a_req.cdb[4] & 0x01) != 0;
        a_reply.status = st_GOOD;
        return true;
    }
    // Matches only load/eject with the start bit clear. Other START STOP requests go on to the
    // switch, which answers GOOD if a medium is loaded.
    if (op == 0x1B && (a_req.cdb[4] & 0x02) && !(a_req.cdb[4] & 0x01))
    { // eject
        if (m_prevent)
        {
            Check(a_reply, 0x05, 0x53, 0x02);
            return true;
        }
        m_loaded = false;
        m_drvKey.clear();
        a_reply.status = st_GOOD;
        return true;
    }
    // Page 0x0B is the exception: ModeSense itself asks for a medium there.
    if (op == 0x1A || op == 0x15)
    { // mode pages answer without a medium too
        if (op == 0x1A)
            ModeSense(a_req, a_reply);
        else
            ModeSelect(a_req, a_reply);
        return true;
    }
    // Comes before the lock test, since this command supplies the key that a locked medium is
    // waiting for. It tests for a medium itself, because clearing the key works without one.
    if (op == 0xE8)
    {
        MediaLock(a_req, a_reply);
        return true;
    }
    if (!m_loaded)
    {
        Check(a_reply, 0x02, 0x3A, 0x00);
        return true;
    }
    // START STOP, READ CAPACITY and LOG SENSE work on a locked medium; TEST UNIT READY does not,
    // so a host polling it sees the lock state.
    if (op != 0x1B && op != 0x25 && op != 0x4D && LockCondition(a_reply))
    {
        return true;
    }
    switch (op)
    {
    case 0x00: // TEST UNIT READY
    case 0x1B: // START STOP UNIT
    case 0x35: // SYNCHRONIZE CACHE
        a_reply.status = st_GOOD;
        return true;
    case 0x25:
    {
        std::vector<std::uint8_t> d(8);
        // Reports the last address, not the count: 1000 sectors give 999.
        scsi_PutBE32(&d[0], std::uint32_t(m_data.size() - 1));
        scsi_PutBE32(&d[4], m_opt.sectorSize);
        DataIn(a_req, a_reply, d);
        return true;
    }
    case 0xA8:
        ReadSectors(a_req, a_reply);
        return true;
    case 0xAA:
        WriteSectors(a_req, a_reply);
        return true;
    case 0x2C:
        // This bit selects the whole disk, and the address and count in the command are then
        // ignored.
        if (a_req.cdb[1] & 0x04)
            Erase(a_reply, 0, m_data.size());
        else
            Erase(a_reply, scsi_GetBE32(a_req.cdb + 2), scsi_GetBE16(a_req.cdb + 7));
        return true;
    case 0xAC:
        Erase(a_reply, scsi_GetBE32(a_req.cdb + 2), scsi_GetBE32(a_req.cdb + 6));
        return true;
    case 0x2F:
    { // VERIFY(10); with BlkVfy a written sector is a miscompare
        const std::uint32_t lba = scsi_GetBE32(a_req.cdb + 2);
        const std::uint32_t n = scsi_GetBE16(a_req.cdb + 7);
        if (!Range(a_reply, lba, n))
            return true;
        // With the bit clear the loop does not run and only the range is checked. Otherwise it
        // stops at the first written sector and reports its address.
        for (std::uint32_t i = 0; (a_req.cdb[1] & 0x04) && i < n; ++i)
        {
            if (!m_data[lba + i].empty())
            {
                Check(a_reply, 0x0E, 0x1D, 0x00, lba + i);
                return true;
            }
        }
        a_reply.status = st_GOOD;
        return true;
    }
    case 0x4D:
    {
        if ((a_req.cdb[2] & 0x3F) != 0x37)
        {
            Check(a_reply, 0x05, 0x24, 0x00);
            return true;
        }
        std::vector<std::uint8_t> d(4 + sizeof(data_BinDriveStat_t), 0);
        d[0] = 0x37;
        scsi_PutBE16(&d[2], std::uint16_t(sizeof(data_BinDriveStat_t)));
        // Sector counts, placed 4 and 356 bytes into data_BinDriveStat_t behind the 4-byte page
        // header. Both offsets must follow that type's layout if it changes.
        scsi_PutBE32(&d[4 + 4], m_written);
        scsi_PutBE32(&d[4 + 356], m_read);
        DataIn(a_req, a_reply, d);
        return true;
    }
    case 0x51:
    { // READ DISC INFORMATION
        // Leaving the switch ends in the invalid-opcode reply at the bottom, so devices other than
        // dt_ROM do not know this command. The cases below do the same.
        if (m_opt.deviceType != dt_ROM)
            break;
        std::vector<std::uint8_t> d(34, 0);
        // The length leaves out its own two bytes, 34 - 2.
        scsi_PutBE16(&d[0], 32);
        bool any = false;
        for (const auto& s : m_data)
            any = any || !s.empty();
        d[2] = std::uint8_t((m_opt.erasable ? 0x10 : 0x00) | (any ? 0x01 : 0x00));
        DataIn(a_req, a_reply, d);
        return true;
    }
    case 0x23:
    { // READ FORMAT CAPACITIES
        if (m_opt.deviceType != dt_ROM)
            break;
        std::vector<std::uint8_t> d(4 + 16, 0);
        // Two 8-byte descriptors follow the 4-byte header: the current state at 4 and the possible
        // format at 12.
        d[3] = 16;
        scsi_PutBE32(&d[4], std::uint32_t(m_data.size()));
        d[8] = m_opt.formatted ? 0x02 : 0x01;
        scsi_PutBE24(&d[9], m_opt.sectorSize);
        scsi_PutBE32(&d[12], std::uint32_t(m_data.size()));
        // The format type sits in the upper six bits: 0x30 becomes 0xC0 and 0x32 becomes 0xC8.
        d[16] = std::uint8_t((m_opt.erasable ? 0x30 : 0x32) << 2);
        scsi_PutBE24(&d[17], m_opt.sectorSize);
        DataIn(a_req, a_reply, d);
        return true;
    }
    case 0x04: // FORMAT UNIT
        if (m_opt.deviceType != dt_ROM)
            break;
        // Formatting drops the track reservations. Written sectors are cleared only on erasable
        // media; write-once data stays.
        m_opt.formatted = true;
        m_tracks.clear();
        if (m_opt.erasable)
        {
            for (auto& s : m_data)
                s.clear();
        }
        a_reply.status = st_GOOD;
        return true;
    case 0x53:
    { // RESERVE TRACK
        if (m_opt.deviceType != dt_ROM)
            break;
        const std::uint32_t n = scsi_GetBE32(a_req.cdb + 5);
        std::uint64_t used = 0;
        for (std::uint32_t t : m_tracks)
            used += t;
        // Reservations may not exceed the disk together: with 1000 sectors and tracks of 300 and
        // 200, up to 500 more fit. Written sectors are not considered.
        if (n == 0 || used + n > m_data.size())
        {
            Check(a_reply, 0x05, 0x24, 0x00);
            return true;
        }
        m_tracks.push_back(n);
        a_reply.status = st_GOOD;
        return true;
    }
    case 0x52:
        if (m_opt.deviceType != dt_ROM)
            break;
        TrackInfo(a_req, a_reply);
        return true;
    default:
        break;
    }
    Check(a_reply, 0x05, 0x20, 0x00);
    return true;
}

void scsi_DiskModel::ReadSectors(const scsi_Request& a_req, scsi_Reply& a_reply)
{
    const std::uint32_t lba = scsi_GetBE32(a_req.cdb + 2);
    const std::uint32_t n = scsi_GetBE32(a_req.cdb + 6);
    if (!Range(a_reply, lba, n))
        return;
    const std::uint32_t size = m_opt.sectorSize;
    for (std::uint32_t i = 0; i < n; ++i)
    {
        const std::vector<std::uint8_t>& s = m_data[lba + i];
        // An unwritten sector reads as zeros only on formatted, erasable dt_ROM media with
        // unwrittenZeros set; otherwise it ends the read with a blank check below. Such sectors
        // count as read too.
        if (s.empty() && m_opt.deviceType == dt_ROM && m_opt.erasable && m_opt.formatted &&
            m_opt.unwrittenZeros)
        {
            // Sectors that do not fit whole in the host buffer are not copied. The product is
            // taken in 64 bits so that it cannot wrap.
            if (std::uint64_t(i + 1) * size <= a_req.dataLength)
                std::memset(a_req.data + std::size_t(i) * size, 0, size);
            ++m_read;
            continue;
        }
        if (s.empty())
        {
            // Sectors before the blank one are delivered and counted, and the sense names the
            // blank address.
            a_reply.transferred = i * size;
            Check(a_reply, 0x08, 0x00, 0x00, lba + i);
            return;
        }
        if (std::uint64_t(i + 1) * size <= a_req.dataLength)
            std::memcpy(a_req.data + std::size_t(i) * size, s.data(), size);
        ++m_read;
    }
    a_reply.transferred = std::min(n * size, a_req.dataLength);
    a_reply.status = st_GOOD;
}

void scsi_DiskModel::WriteSectors(const scsi_Request& a_req, scsi_Reply& a_reply)
{
    const std::uint32_t lba = scsi_GetBE32(a_req.cdb + 2);
    const std::uint32_t n = scsi_GetBE32(a_req.cdb + 6);
    if (!Range(a_reply, lba, n))
        return;
    const std::uint32_t size = m_opt.sectorSize;
    // Checked before any sector changes, so a request with too little data writes nothing.
    if (std::uint64_t(n) * size > a_req.dataLength)
    {
        Check(a_reply, 0x05, 0x24, 0x00);
        return;
    }
    if (m_opt.deviceType == dt_ROM && !m_opt.erasable && m_opt.sequential)
    {
        // The write begins at the next writable address of the track it falls in.
        std::uint64_t start = 0, end = 0, nwa = 0;
        // Stops at the first track that ends behind lba, or at the open track after the reserved
        // ones, leaving that track's nwa. With one reserved track of 100 sectors and 0 to 9
        // written, a write there must start at 10; in the open track it starts at 100.
        for (std::uint32_t t = 1; Track(t, start, end, nwa); ++t)
            if (lba < end || t > m_tracks.size())
                break;
        if (lba != nwa)
        {
            Check(a_reply, 0x05, 0x21, 0x02, lba);
            return;
        }
    }
    for (std::uint32_t i = 0; i < n; ++i)
    {
        // Found sector by sector, so on write-once media the sectors before a written one are
        // stored for good and appear in the transferred count.
        if (Worm() && !m_data[lba + i].empty())
        {
            a_reply.transferred = i * size;
            Check(a_reply, 0x07, 0x27, 0x00, lba + i);
            return;
        }
        m_data[lba + i].assign(a_req.data + std::size_t(i) * size,
                               a_req.data + std::size_t(i + 1) * size);
        ++m_written;
    }
    a_reply.transferred = n * size;
    a_reply.status = st_GOOD;
}

// Clears sectors back to unwritten. Range comes first, so a bad address on write-once media is
// reported as such and not as write protection.
void scsi_DiskModel::Erase(scsi_Reply& a_reply, std::uint64_t a_lba, std::uint64_t a_count)
{
    if (!Range(a_reply, a_lba, a_count))
        return;
    if (Worm())
    {
        Check(a_reply, 0x07, 0x27, 0x00);
        return;
    }
    for (std::uint64_t i = 0; i < a_count; ++i)
        m_data[a_lba + i].clear();
    a_reply.status = st_GOOD;
}

void scsi_DiskModel::ModeSense(const scsi_Request& a_req, scsi_Reply& a_reply)
{
    const std::uint8_t page = a_req.cdb[2] & 0x3F;
    std::vector<std::uint8_t> p;
    if (page == 0x0B)
    {
        p.assign(8, 0);
    }
    else if (page == 0x08)
    {
        p.assign(20, 0);
        p[2] = m_caching ? 0x04 : 0x00;
    }
    else if (page == 0x21)
    {
        p.assign(6, 0);
        p[2] = m_doorInhibit ? 0x01 : 0x00;
    }
    else
    {
        Check(a_reply, 0x05, 0x24, 0x00);
        return;
    }
    // Asked after the page is known, so an unsupported page is an illegal request even in an empty
    // drive.
    if (page == 0x0B && !m_loaded)
    {
        Check(a_reply, 0x02, 0x3A, 0x00);
        return;
    }
    p[0] = page;
    p[1] = std::uint8_t(p.size() - 2);
    std::vector<std::uint8_t> d(12, 0);
    d[1] = std::uint8_t(m_opt.mediumType);
    d[3] = 8;
    d[4] = m_opt.density;
    // The 3-byte block length ends the 8-byte descriptor that starts at byte 4. For the 20-byte
    // page 0x08, p[1] is 18 and d[0] is 12 + 20 - 1 = 31.
    scsi_PutBE24(&d[9], m_opt.sectorSize);
    d.insert(d.end(), p.begin(), p.end());
    d[0] = std::uint8_t(d.size() - 1);
    DataIn(a_req, a_reply, d);
}

void scsi_DiskModel::ModeSelect(const scsi_Request& a_req, scsi_Reply& a_reply)
{
    if (a_req.dataLength < 6)
    {
        Check(a_reply, 0x05, 0x1A, 0x00);
        return;
    }
    const std::size_t off = 4 + a_req.data[3];
    // Both pages keep their setting in the third byte, so that is all that must be present: behind
    // an 8-byte descriptor the list needs 15 bytes.
    if (off + 3 > a_req.dataLength)
    {
        Check(a_reply, 0x05, 0x26, 0x00);
        return;
    }
    const std::uint8_t page = a_req.data[off] & 0x3F;
    if (page == 0x08)
    {
        m_caching = (a_req.data[off + 2] & 0x04) != 0;
    }
    else if (page == 0x21)
    {
        m_doorInhibit = (a_req.data[off + 2] & 0x01) != 0;
    }
    else
    {
        Check(a_reply, 0x05, 0x26, 0x00);
        return;
    }
    a_reply.transferred = a_req.dataLength;
    a_reply.status = st_GOOD;
}

// Action 3 drops the drive's key, 1 gives the drive a key, and 2 also stores it on the medium.
// Action 1 does not compare the keys: a wrong one is accepted here and shows up in LockCondition
// on the next command.
void scsi_DiskModel::MediaLock(const scsi_Request& a_req, scsi_Reply& a_reply)
{
    const std::uint8_t action = a_req.cdb[2];
    if (action == 3)
    {
        m_drvKey.clear();
        a_reply.status = st_GOOD;
        return;
    }
    if ((action != 1 && action != 2) || a_req.dataLength != 32)
    {
        Check(a_reply, 0x05, 0x24, 0x00);
        return;
    }
    for (int i = 0; i < 16; ++i)
    {
        // The second half must be the bitwise complement of the first. ~ works on int, so 0x5A
        // gives 0xFFFFFFA5 and the cast brings it back to 0xA5 for the comparison.
        if (std::uint8_t(~a_req.data[i]) != a_req.data[16 + i])
        {
            Check(a_reply, 0x05, 0x26, 0x00);
            return;
        }
    }
    if (!m_loaded)
    {
        Check(a_reply, 0x02, 0x3A, 0x00);
        return;
    }
    const std::vector<std::uint8_t> key(a_req.data, a_req.data + 16);
    if (action == 2)
        m_mediumKey = key;
    m_drvKey = key;
    a_reply.transferred = 32;
    a_reply.status = st_GOOD;
}

bool scsi_DiskModel::Track(std::uint32_t a_track, std::uint64_t& a_start, std::uint64_t& a_end,
                           std::uint64_t& a_nwa) const
{
    // Reserved tracks 1..n, then the open track up to the end of the disc.
    if (a_track == 0 || a_track > m_tracks.size() + 1)
        return false;
    // Numbers start at 1 and a_end is exclusive. With reserved tracks of 100 and 50 on 1000
    // sectors, track 1 covers 0 to 99, track 2 covers 100 to 149 and the open track 3 runs from
    // 150 to 999. After a false return the outputs are unchanged.
    a_start = 0;
    for (std::uint32_t i = 0; i + 1 < a_track; ++i)
        a_start += m_tracks[i];
    a_end = a_track <= m_tracks.size() ? a_start + m_tracks[a_track - 1] : m_data.size();
    a_nwa = a_start;
    // The next writable address is one behind the last written sector, so gaps before it are not
    // offered again. An empty track gives its start, a full one its end.
    for (std::uint64_t s = a_start; s < a_end; ++s)
    {
        if (!m_data[s].empty())
            a_nwa = s + 1;
    }
    return true;
}

void scsi_DiskModel::TrackInfo(const scsi_Request& a_req, scsi_Reply& a_reply)
{
    const std::uint32_t track = scsi_GetBE32(a_req.cdb + 2);
    std::uint64_t start = 0, end = 0, nwa = 0;
    if (!Track(track, start, end, nwa))
    {
        Check(a_reply, 0x05, 0x24, 0x00);
        return;
    }
    std::vector<std::uint8_t> d(48, 0);
    scsi_PutBE16(&d[0], 46);
    d[2] = std::uint8_t(track);
    d[3] = 1;
    // Marks the next writable address as valid only on write-once media with room left in the
    // track.
    d[7] = !m_opt.erasable && nwa < end ? 0x01 : 0x00;
    scsi_PutBE32(&d[8], std::uint32_t(start));
    scsi_PutBE32(&d[12], std::uint32_t(nwa));
    // Free sectors run from the next writable address to the track end; the field at 24 is the
    // whole track. For a track of 100 with 10 written at its start these are 90 and 100.
    scsi_PutBE32(&d[16], std::uint32_t(end - nwa));
    scsi_PutBE32(&d[24], std::uint32_t(end - start));
    DataIn(a_req, a_reply, d);
}
