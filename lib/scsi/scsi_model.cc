/*
 * Emulates a tape drive in memory: each partition is a list of objects, a data block or a
 * filemark, and SCSI requests read, append to or move along that list. Install ties a model to a
 * scripted device, after which a request enters at Answer, which locks m_x, picks a case by opcode
 * and leaves the outcome through Good, Check or DataIn. The helpers Answer calls run under that
 * lock and must not take it again, since std::mutex is not recursive. m_pos is an index into the
 * current partition's objects and may equal their count but not exceed it, which the truncating
 * resize calls depend on.
 */
#include "scsi_model.h"

#include "scsi_be.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::uint8_t s_noSense = 0x00;
constexpr std::uint8_t s_blankCheck = 0x08;
constexpr std::uint8_t s_illegal = 0x05;

// Appends one log parameter: a 2-byte code, a control byte, a length byte, then the value with its
// high byte first. With a_value 0x1234 and a_len 2 the shifts are 8 and 0, giving 12 34.
void PutLogParam(std::vector<std::uint8_t>& a_page, std::uint16_t a_code, std::uint64_t a_value, unsigned a_len) {
  const std::size_t off = a_page.size();
  a_page.resize(off + 4 + a_len);
  scsi_PutBE16(&a_page[off], a_code);
  a_page[off + 2] = 0x40;
  a_page[off + 3] = std::uint8_t(a_len);
  for (unsigned i = 0; i < a_len; ++i) a_page[off + 4 + i] = std::uint8_t(a_value >> (8 * (a_len - 1 - i)));
}

}  // namespace

// Filemarks carry no data, so they add nothing here and take no room in a partition.
std::uint64_t scsi_TapeModel::Partition::Used() const {
  std::uint64_t n = 0;
  for (const Object& o : objects) n += o.data.size();
  return n;
}

// Partitions is called without the lock, as no other thread can know the object yet. The note gets
// its full size now because LOG SELECT overwrites it in place and does not grow it.
scsi_TapeModel::scsi_TapeModel(const Options& a_options) : m_opt(a_options) {
  Partitions(m_opt.partitionsMB);
  m_note.assign(m_opt.micSize, 0);
}

// The handler captures the shared_ptr by value, so the model lives as long as the device keeps the
// handler.
void scsi_TapeModel::Install(const std::shared_ptr<scsi_TapeModel>& a_model, scsi_ScriptedDevice& a_dev) {
  a_dev.SetInquiry(dt_TAPE, "SONY", "SDX-700C", "0100", "AIT0001");
  a_dev.SetHandler([a_model](const scsi_Request& a_req, scsi_Reply& a_reply) { return a_model->Answer(a_req, a_reply); });
}

// Discards all recorded data and leaves at least one partition, 64 MB if the list is empty, so
// m_parts[m_part] stays valid. The caller must hold m_x unless the object is still being
// constructed. Sizes are in MB: 64 << 20 is 67108864 bytes.
void scsi_TapeModel::Partitions(const std::vector<std::uint32_t>& a_sizesMB) {
  m_parts.clear();
  for (std::uint32_t mb : a_sizesMB) m_parts.push_back(Partition{std::uint64_t(mb) << 20, {}});
  if (m_parts.empty()) m_parts.push_back(Partition{64ull << 20, {}});
  m_part = 0;
  m_pos = 0;
}

// Both loading and unloading go back to object 0, but the current partition is kept.
void scsi_TapeModel::SetLoaded(bool a_loaded) {
  std::lock_guard<std::mutex> lock(m_x);
  m_loaded = a_loaded;
  m_pos = 0;
}

unsigned scsi_TapeModel::GetPartition() const {
  std::lock_guard<std::mutex> lock(m_x);
  return m_part;
}

std::size_t scsi_TapeModel::GetPosition() const {
  std::lock_guard<std::mutex> lock(m_x);
  return m_pos;
}

std::vector<bool> scsi_TapeModel::GetLayout(unsigned a_partition) const {
  std::lock_guard<std::mutex> lock(m_x);
  std::vector<bool> v;
  if (a_partition < m_parts.size()) {
    for (const Object& o : m_parts[a_partition].objects) v.push_back(o.filemark);
  }
  return v;
}

std::vector<std::uint8_t> scsi_TapeModel::GetNote() const {
  std::lock_guard<std::mutex> lock(m_x);
  return m_note;
}

void scsi_TapeModel::Good(scsi_Reply& a_reply) { a_reply.status = st_GOOD; }

void scsi_TapeModel::Check(scsi_Reply& a_reply, std::uint8_t a_key, std::uint8_t a_asc, std::uint8_t a_ascq,
                           std::uint8_t a_flags, std::int32_t a_info) {
  // a_info may be negative; the cast keeps its two's complement bits, so -512 goes out as
  // 0xFFFFFE00.
  const std::vector<std::uint8_t> s = scsi_ScriptedDevice::Sense(a_key, a_asc, a_ascq, a_flags, std::uint32_t(a_info));
  a_reply.status = st_CHECK_CONDITION;
  std::memcpy(a_reply.sense, s.data(), s.size());
  a_reply.senseLength = std::uint32_t(s.size());
}

void scsi_TapeModel::DataIn(const scsi_Request& a_req, scsi_Reply& a_reply, const std::vector<std::uint8_t>& a_data) {
  // A buffer shorter than the answer gets the leading part and still GOOD status; the transferred
  // count shows the cut.
  const std::size_t n = std::min<std::size_t>(a_data.size(), a_req.dataLength);
  if (n != 0) std::memcpy(a_req.data, a_data.data(), n);
  a_reply.transferred = std::uint32_t(n);
  Good(a_reply);
}

bool scsi_TapeModel::Answer(const scsi_Request& a_req, scsi_Reply& a_reply) {
  std::lock_guard<std::mutex> lock(m_x);
  const std::uint8_t op = a_req.cdb[0];
  if (op == 0x12) return false;  // INQUIRY: the scripted device's identity
  // Without a tape only LOAD UNLOAD gets through, otherwise the drive could not be loaded again by
  // command.
  if (!m_loaded && op != 0x1B) {
    Check(a_reply, 0x02, 0x3A, 0x00);
    return true;
  }
  // LOCATE can change m_part and MODE SELECT can rebuild m_parts, so this reference must not be
  // used after either of them has run.
  Partition& part = m_parts[m_part];
  switch (op) {
    case 0x00:  // TEST UNIT READY
      Good(a_reply);
      return true;
    case 0x01:  // REWIND
      m_pos = 0;
      Good(a_reply);
      return true;
    case 0x08:
      Read(a_req, a_reply);
      return true;
    case 0x0A:
      Write(a_req, a_reply);
      return true;
    case 0x10: {  // WRITE FILEMARKS
      const std::uint32_t n = scsi_GetBE24(a_req.cdb + 2);
      // A count of zero writes nothing and keeps what lies after the position. Any other count
      // cuts the partition there first, as tape cannot keep data behind a new write.
      if (n != 0) {
        part.objects.resize(m_pos);
        for (std::uint32_t i = 0; i < n; ++i) part.objects.push_back(Object{true, {}});
        m_pos = part.objects.size();
      }
      Good(a_reply);
      return true;
    }
    case 0x11:
      Space(a_req, a_reply);
      return true;
    case 0x19:  // ERASE from the position
      part.objects.resize(m_pos);
      Good(a_reply);
      return true;
    case 0x1A:
      ModeSense(a_req, a_reply);
      return true;
    case 0x15:
      ModeSelect(a_req, a_reply);
      return true;
    case 0x1B:  // LOAD UNLOAD
      m_loaded = (a_req.cdb[4] & 0x01) != 0;
      m_pos = 0;
      Good(a_reply);
      return true;
    case 0x2B: {  // LOCATE(10)
      // The partition byte counts only if this bit is set. It is checked before m_part changes, so
      // a bad number leaves the position alone.
      if (a_req.cdb[1] & 0x02) {
        if (a_req.cdb[8] >= m_parts.size()) {
          Check(a_reply, s_illegal, 0x24, 0x00);
          return true;
        }
        m_part = a_req.cdb[8];
      }
      const std::uint32_t block = scsi_GetBE32(a_req.cdb + 3);
      // Looked up again through m_part, which may have just changed. A block equal to end is valid
      // and is where appending starts; a larger one stops at end with a blank check.
      const std::size_t end = m_parts[m_part].objects.size();
      if (block > end) {
        m_pos = end;
        Check(a_reply, s_blankCheck, 0x00, 0x05);
      } else {
        m_pos = block;
        Good(a_reply);
      }
      return true;
    }
    case 0x34: {  // READ POSITION, short form
      std::vector<std::uint8_t> d(20, 0);
      d[0] = std::uint8_t((m_pos == 0 ? 0x80 : 0x00));
      d[1] = std::uint8_t(m_part);
      scsi_PutBE32(&d[4], std::uint32_t(m_pos));
      scsi_PutBE32(&d[8], std::uint32_t(m_pos));
      DataIn(a_req, a_reply, d);
      return true;
    }
    case 0x44: {  // REPORT DENSITY SUPPORT
      std::vector<std::uint8_t> d(4 + 52, 0);
      // The length field leaves out its own two bytes: 4 + 52 - 2 = 54.
      scsi_PutBE16(&d[0], 54);
      std::uint8_t* p = &d[4];
      p[0] = m_opt.density;
      p[1] = m_opt.density;
      p[2] = 0xA0;
      scsi_PutBE24(p + 5, 4880);
      scsi_PutBE16(p + 8, 80);
      scsi_PutBE16(p + 10, 1);
      std::uint64_t mb = 0;
      for (std::uint32_t s : m_opt.partitionsMB) mb += s;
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
    case 0x4C: {  // LOG SELECT of a note
      if ((a_req.cdb[2] & 0x3F) != 0x3E || a_req.dataLength < 8) {
        Check(a_reply, s_illegal, 0x24, 0x00);
        return true;
      }
      // The parameter list is a 4-byte page header, a 4-byte parameter header and the note. With
      // 24 bytes sent and a page length of 20, len is 20 and 16 note bytes are copied. The earlier
      // test for 8 bytes keeps the subtraction from wrapping.
      const std::size_t len = std::min<std::size_t>(scsi_GetBE16(a_req.data + 2), a_req.dataLength - 4);
      if (len < 4 || len - 4 > m_note.size()) {
        Check(a_reply, s_illegal, 0x26, 0x00);
        return true;
      }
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

void scsi_TapeModel::Read(const scsi_Request& a_req, scsi_Reply& a_reply) {
  Partition& part = m_parts[m_part];
  const std::uint32_t want = scsi_GetBE24(a_req.cdb + 2);
  // At the end of the data the position stays put, so repeated reads give the same blank check.
  if (m_pos >= part.objects.size()) {
    Check(a_reply, s_blankCheck, 0x00, 0x05, 0x40, std::int32_t(want));
    return;
  }
  // The position advances before the kind is tested, so a filemark is passed and the next read
  // starts behind it.
  const Object& o = part.objects[m_pos++];
  if (o.filemark) {
    Check(a_reply, s_noSense, 0x00, 0x01, 0x80, std::int32_t(want));
    return;
  }
  const std::size_t n = std::min<std::size_t>({o.data.size(), want, a_req.dataLength});
  if (n != 0) std::memcpy(a_req.data, o.data.data(), n);
  a_reply.transferred = std::uint32_t(n);
  // The information field is the requested length minus the real one: asking 1024 for a 512-byte
  // block gives 512, asking 512 for a 1024-byte block gives -512. Either way the whole block is
  // passed.
  if (o.data.size() != want) {
    Check(a_reply, s_noSense, 0x00, 0x00, 0x20, std::int32_t(want) - std::int32_t(o.data.size()));
    return;
  }
  Good(a_reply);
}

void scsi_TapeModel::Write(const scsi_Request& a_req, scsi_Reply& a_reply) {
  Partition& part = m_parts[m_part];
  // Write-once tape accepts data only at the end of what is recorded.
  if (m_opt.worm && m_pos < part.objects.size()) {
    Check(a_reply, 0x07, 0x30, 0x0C);  // WORM medium: overwrite attempted
    return;
  }
  // The cut comes before the capacity test, so Used covers only what stays, and the old tail is
  // gone even if the write is then refused.
  part.objects.resize(m_pos);
  if (part.Used() + a_req.dataLength > part.capacity) {
    Check(a_reply, 0x0D, 0x00, 0x02, 0x40, std::int32_t(a_req.dataLength));
    return;
  }
  part.objects.push_back(Object{false, std::vector<std::uint8_t>(a_req.data, a_req.data + a_req.dataLength)});
  m_pos = part.objects.size();
  a_reply.transferred = a_req.dataLength;
  Good(a_reply);
}

void scsi_TapeModel::Space(const scsi_Request& a_req, scsi_Reply& a_reply) {
  const std::vector<Object>& objs = m_parts[m_part].objects;
  const std::uint8_t code = a_req.cdb[1] & 0x0F;
  // Sign-extends the 24-bit count: 0xFFFFFF becomes 0xFFFFFF00 after the shift left and -1 after
  // the shift right. Negative counts move backwards.
  std::int32_t count = std::int32_t(scsi_GetBE24(a_req.cdb + 2) << 8) >> 8;
  if (code == 3) {
    m_pos = objs.size();
    Good(a_reply);
    return;
  }
  if (code != 0 && code != 1) {
    Check(a_reply, s_illegal, 0x24, 0x00);
    return;
  }
  const bool marks = code == 1;
  while (count > 0) {
    if (m_pos >= objs.size()) {
      Check(a_reply, s_blankCheck, 0x00, 0x05, 0x40, count);
      return;
    }
    const bool fm = objs[m_pos++].filemark;
    if (!marks && fm) {
      Check(a_reply, s_noSense, 0x00, 0x01, 0x80, count - 1);
      return;
    }
    // Counting filemarks passes data blocks without using up the count; counting blocks uses one
    // per object.
    if (!marks || fm) --count;
  }
  while (count < 0) {
    if (m_pos == 0) {
      Check(a_reply, s_noSense, 0x00, 0x04, 0x40, -count);
      return;
    }
    const bool fm = objs[--m_pos].filemark;
    if (!marks && fm) {
      Check(a_reply, s_noSense, 0x00, 0x01, 0x80, -count - 1);
      return;
    }
    if (!marks || fm) ++count;
  }
  Good(a_reply);
}

void scsi_TapeModel::ModeSense(const scsi_Request& a_req, scsi_Reply& a_reply) {
  const std::uint8_t page = a_req.cdb[2] & 0x3F;
  std::vector<std::uint8_t> p;
  switch (page) {
    case 0x10:
      p.assign(16, 0);
      p[3] = std::uint8_t(m_part);
      break;
    case 0x11:
      p.assign(8 + 2 * m_parts.size(), 0);
      p[2] = 63;
      p[3] = std::uint8_t(m_parts.size() - 1);
      p[4] = 0x30;  // IDP, MB
      p[5] = 0x03;
      for (std::size_t i = 0; i < m_parts.size(); ++i) scsi_PutBE16(&p[8 + 2 * i], std::uint16_t(m_parts[i].capacity >> 20));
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
  // The page length leaves out the two header bytes, so a 16-byte page says 14. The 12 bytes put
  // before it are a 4-byte header and an 8-byte block descriptor, making d[0] 12 + 16 - 1 = 27.
  p[1] = std::uint8_t(p.size() - 2);
  std::vector<std::uint8_t> d(12, 0);
  d[2] = 0x10;  // buffered mode
  d[3] = 8;
  d[4] = m_opt.density;
  d.insert(d.end(), p.begin(), p.end());
  d[0] = std::uint8_t(d.size() - 1);
  DataIn(a_req, a_reply, d);
}

void scsi_TapeModel::ModeSelect(const scsi_Request& a_req, scsi_Reply& a_reply) {
  if (a_req.dataLength < 6) {
    Check(a_reply, s_illegal, 0x1A, 0x00);
    return;
  }
  const std::size_t off = 4 + a_req.data[3];
  if (off + 2 > a_req.dataLength || off + 2 + a_req.data[off + 1] > a_req.dataLength) {
    Check(a_reply, s_illegal, 0x26, 0x00);
    return;
  }
  const std::uint8_t* p = a_req.data + off;
  const std::uint8_t page = p[0] & 0x3F;
  a_reply.transferred = a_req.dataLength;
  if (page == 0x31 && p[1] >= 2) {
    m_opt.aitMode = (p[2] & 0x80) != 0;
  } else if ((page == 0x11 || page == 0x32) && p[1] >= 6) {
    const unsigned n = unsigned(p[3]) + 1;
    // Six fixed bytes follow the page header, then two per partition: n = 2 needs a page length of
    // at least 10. As the page was checked to fit the data, the size reads below stay inside it.
    if (p[1] < 6 + 2 * n) {
      Check(a_reply, s_illegal, 0x26, 0x00);
      return;
    }
    std::vector<std::uint32_t> sizes;
    for (unsigned i = 0; i < n; ++i) sizes.push_back(scsi_GetBE16(p + 8 + 2 * i));
    if (page == 0x11) {
      Partitions(sizes);
    } else {
      // Adds one partition from the first size and keeps existing data and position, unlike page
      // 0x11, which starts afresh.
      m_parts.push_back(Partition{std::uint64_t(sizes[0]) << 20, {}});
    }
  } else if (page != 0x10) {
    Check(a_reply, s_illegal, 0x26, 0x00);
    return;
  }
  Good(a_reply);
}

void scsi_TapeModel::LogSense(const scsi_Request& a_req, scsi_Reply& a_reply) {
  const std::uint8_t page = a_req.cdb[2] & 0x3F;
  const std::uint16_t param = scsi_GetBE16(a_req.cdb + 5);
  std::vector<std::uint8_t> d(4, 0);
  d[0] = page;
  if (page == 0x31) {
    const std::size_t n = m_parts.size();
    // Remaining space comes first, then capacity, both in KB. With two partitions, codes 1 and 2
    // are remaining and 3 and 4 are capacity.
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t used = m_parts[i].Used();
      PutLogParam(d, std::uint16_t(i + 1), (m_parts[i].capacity - std::min(used, m_parts[i].capacity)) >> 10, 4);
    }
    for (std::size_t i = 0; i < n; ++i) PutLogParam(d, std::uint16_t(n + i + 1), m_parts[i].capacity >> 10, 4);
  } else if (page == 0x3D && m_opt.mic) {
    if (param == 3) {
      PutLogParam(d, 3, m_opt.micSize, 2);
    } else if (param == 4 || (param >= 24 && param <= 88)) {
      PutLogParam(d, param, m_opt.micSize, 2);
    } else if (param == 6) {
      const std::size_t off = d.size();
      PutLogParam(d, 6, 0, 10);
      scsi_PutBE32(&d[off + 4], m_opt.micSerial);
      scsi_PutBE16(&d[off + 8], 0x004C);
      scsi_PutBE16(&d[off + 10], 0x0002);
      scsi_PutBE16(&d[off + 12], 0xBEEF);
    } else {
      Check(a_reply, s_illegal, 0x24, 0x00);
      return;
    }
  } else if (page == 0x3E && m_opt.mic && param == 1) {
    d.resize(8);
    scsi_PutBE16(&d[4], 1);
    d[7] = std::uint8_t(std::min<std::size_t>(m_note.size(), 0xFF));
    d.insert(d.end(), m_note.begin(), m_note.end());
  } else {
    Check(a_reply, s_illegal, 0x24, 0x00);
    return;
  }
  // Filled last because the page length depends on the parameters added above; the 4-byte header
  // is not counted.
  scsi_PutBE16(&d[2], std::uint16_t(d.size() - 4));
  DataIn(a_req, a_reply, d);
}
