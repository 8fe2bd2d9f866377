/*
 * Keeps a byte image of the cartridge memory's note and updates its counters over SCSI log pages.
 * Refresh must come first: it runs the detection and fills the image, on which the record getters
 * and the counter updates rely. The image stays in network byte order; getters convert a copy to
 * host order, setters convert a copy back, patch the image and send the needed part of it to the
 * drive. The medium's volume count fixes the size of that part. Detection, reading into the image
 * and counting report their trouble in the log, while the record getters and setters throw.
 */
#include "bea_mediummemory.h"

#include "bea_medium.h"
#include "bea_settings.h"

#include "cmn.h"
#include "scsi_io.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <sstream>

const char* const bea_MediumMemory::s_className = "bea_MediumMemory";

namespace
{

// Page 0x31 of the AIT device configuration, in the mode data: byte 14 bit 7 AIT mode, byte 16
// bit 7 cartridge memory present.
constexpr std::size_t s_aitModeByte = 14;
constexpr std::size_t s_micByte = 16;

// Length is tested before the byte is touched, so a drive that returns a short page counts as
// having the bit clear. For byte 16 the mode data must be at least 17 bytes long.
bool ModeBit(const data_Mode& a_mode, std::size_t a_byte, UInt8_t a_mask)
{
    return a_mode.GetModeLength() > a_byte && (a_mode.GetModeStruct()[a_byte] & a_mask) != 0;
}

// Dumps 16 bytes a row, each row opened by a newline, the first one too. The cast to unsigned
// makes the stream print a number instead of a character, and setw is repeated because it holds
// for one output only.
std::string HexLines(const UInt8_t* a_p, std::size_t a_len)
{
    std::ostringstream s;
    s << std::hex << std::setfill('0');
    for (std::size_t i = 0; i < a_len; ++i)
    {
        if (i % 16 == 0)
            s << '\n';
        s << std::setw(2) << unsigned(a_p[i]) << ' ';
    }
    return s.str();
}

} // namespace

// Keeps both pointers without owning them, so the SCSI channel and the medium must outlive their
// use here. Nothing is sent to the drive yet: the memory counts as undetected until Refresh.
bea_MediumMemory::bea_MediumMemory(scsi_IO* a_scsiIO_p, bea_Medium* a_medium_p)
    : m_scsiIO_p(a_scsiIO_p), m_medium_p(a_medium_p)
{
}

bea_MediumMemory::~bea_MediumMemory() = default;

// Follows the medium's current volume count, so the result grows when a volume is added: one
// medium record plus, for three volumes, three volume records. Without volumes it is the medium
// record alone.
UInt32_t bea_MediumMemory::GetNeededSpace() const
{
    return s_mediumRecSize + s_volumeRecSize * m_medium_p->GetVolumeCount();
}

// Clears the flag first and sets it only at the end of the one successful path, so neither an
// early return nor an exception leaves the result of an earlier detection standing. Settings and
// media family are checked before the drive is asked.
void bea_MediumMemory::Detect()
{
    log_FUNC_CLS_m(bea_MediumMemory, Detect);
    m_detected = false;
    if (!bea_Settings::UseMIC())
    {
        log_DBG_m(dbg_LOW, "TLX_USE_MIC"
                               << " = '" << cmn_GetEnvVariable("TLX_USE_MIC")
                               << "'. MIC functionality explicitly disabled.");
        return;
    }
    if (m_medium_p->GetMediumFamily() != bmf_AIT)
    {
        log_DBG_m(dbg_NORM, "Medium memory not supported for this media family."
                                << m_medium_p->GetMediumFamily());
        return;
    }
    try
    {
        data_Mode mode(0x31);
        cdb_ModeSense ms(mode);
        m_scsiIO_p->Execute(ms, bea_SCSI_TIMEOUT_c);
        // The mode bit decides before the presence bit: a tape in DDS mode ends here even if the
        // drive also reports a cartridge memory.
        if (!ModeBit(mode, s_aitModeByte, 0x80))
        {
            log_ERR_m(log_WARNING, "AIT tape in DDS mode. MIC will not be used. ");
        }
        else if (ModeBit(mode, s_micByte, 0x80))
        {
            log_DBG_m(dbg_LOW, "MIC detected.");
            if (g_cmn.dbg.Wants(dbg_NORM))
            {
                log_DBG_m(dbg_NORM, "MIC space left: " << GetAvailable());
            }
            m_detected = true;
        }
        else
        {
            log_DBG_m(dbg_LOW, "MIC NOT detected.");
        }
    }
    catch (const zyn_Exception& e)
    {
        log_DBG_m(dbg_NORM, "MIC not detected: " << e.GetFriendly());
    }
    catch (...)
    {
        log_DBG_m(dbg_NORM, "MIC not detected. Unknown exception.");
    }
}

// Drops the old image before detecting, so after any early return the image is empty and IsValid
// answers false. A read failure is logged and not passed on.
void bea_MediumMemory::Refresh()
{
    log_FUNC_CLS_m(bea_MediumMemory, Refresh);
    m_contents.clear();
    Detect();
    if (!m_detected)
        return;
    // The size is asked under parameter code 4, while the note itself is read, and later written,
    // under code 1.
    const UInt16_t size = GetSize(4);
    log_DBG_m(dbg_LOW, "MIC note size = " << size);
    if (size == 0)
    {
        log_DBG_m(dbg_LOW, "Nothing in MIC. m_contents is EMPTY.");
        return;
    }
    log_DBG_m(dbg_LOW, "Reading MIC contents.");
    try
    {
        // The image holds the medium's records and never less than the note the drive reports,
        // so a larger note cannot run past it.
        m_contents.assign(std::max<UInt32_t>(GetNeededSpace(), size), 0);
        // If this read throws, the image stays filled with zeros. Its medium note size is then 0,
        // GetMediumRec refuses it and IsValid turns false. After a note shorter than the needed
        // space, the rest of the image remains zero.
        const UInt16_t n = Read(1, reinterpret_cast<char*>(m_contents.data()), size);
        log_DBG_m(dbg_DETAIL, "Read bytes from MIC: " << n);
    }
    catch (const zyn_BaseException& e)
    {
        log_ERR_m(log_WARNING, "MIC contents can't be read. "
                                   << " Error: " << e);
    }
    catch (...)
    {
        log_ERR_m(log_WARNING, "MIC contents can't be read.");
    }
}

// Turns the exceptions of GetMediumRec for a short or mismatched image into a plain false. The
// counter updates use this as their gate, so a cartridge with a foreign or empty note is left
// unwritten.
bool bea_MediumMemory::IsValid() const
{
    if (!m_detected || m_contents.empty())
        return false;
    try
    {
        return GetMediumRec().CheckCookie();
    }
    catch (const zyn_Error&)
    {
        return false;
    }
}

UInt16_t bea_MediumMemory::GetAvailable()
{
    data_Log log(0x3D, 3);
    cdb_LogSense ls(log);
    m_scsiIO_p->Execute(ls, bea_SCSI_TIMEOUT_c);
    return log.GetMICAvailSize();
}

// Refuses a parameter code outside 4 and 24 to 88 before any command goes out; both 24 and 88 are
// accepted. A size of 0 is a normal answer, which Refresh takes as an empty memory.
UInt16_t bea_MediumMemory::GetSize(UInt16_t a_paramCode)
{
    log_FUNC_CLS_m(bea_MediumMemory, GetSize);
    if (a_paramCode != 4 && (a_paramCode < 24 || a_paramCode > 88))
        throw zyn_InternalError(ie_INVALID_ARG, "MIC size argument out of range.");
    data_Log log(0x3D, a_paramCode);
    cdb_LogSense ls(log);
    m_scsiIO_p->Execute(ls, bea_SCSI_TIMEOUT_c);
    const UInt16_t size = log.GetMICNoteSize();
    log_DBG_m(dbg_NORM, "MIC Note size: " << size);
    return size;
}

// The caller's buffer must hold a_requestedSize bytes. Nothing is copied unless the drive returns
// exactly that length: asked for 400 and given 396, the method writes an event and throws, leaving
// the destination untouched.
UInt16_t bea_MediumMemory::Read(UInt16_t a_paramCode, char* a_destination, UInt16_t a_requestedSize)
{
    log_FUNC_CLS_m(bea_MediumMemory, Read);
    data_Log log(0x3E, a_paramCode);
    log.UpdateMICNoteSize(a_requestedSize);
    cdb_LogSense ls(log);
    m_scsiIO_p->Execute(ls, bea_SCSI_TIMEOUT_c);
    const UInt32_t len = log.GetMICNoteLength();
    log_DBG_m(dbg_NORM, "MIC Note length: " << len);
    log_DBG_m(dbg_DETAIL, "MIC Note contents:" << HexLines(log.GetMICNote(), len));
    if (len != a_requestedSize)
    {
        std::ostringstream s;
        s << "MIC note size does not match requested. Broken MIC? " << a_requestedSize
          << " != " << len << " parameter: 0x" << std::hex << a_paramCode;
        log_WriteEvent(evt_ERROR, s.str(), "", 0, "");
        throw zyn_Error(ie_BEA_MICSIZE, s.str());
    }
    std::memcpy(a_destination, log.GetMICNote(), len);
    return UInt16_t(len);
}

void bea_MediumMemory::Write(UInt16_t a_paramCode, const char* a_source, UInt16_t a_size)
{
    data_Log log(0x3E, a_paramCode);
    log.SetMICNote(reinterpret_cast<const UInt8_t*>(a_source), a_size);
    cdb_LogSelect sel(log);
    m_scsiIO_p->Execute(sel, bea_SCSI_TIMEOUT_c);
}

// Sends the image from its start, whichever record changed, and only as many bytes as the present
// volumes need. The image must already be that long; both setters enlarge it before they call
// this.
void bea_MediumMemory::WriteImage()
{
    const UInt32_t n = GetNeededSpace();
    // The length travels as a 16-bit number. Without this test an image of 65537 bytes would be
    // sent as a note of 1 byte.
    if (n > 0xFFFF)
        throw zyn_Error(ie_BEA_MICSIZE,
                        "MIC image of " + std::to_string(n) + " bytes is too large.");
    Write(1, reinterpret_cast<const char*>(m_contents.data()), UInt16_t(n));
}

// Returns a host-order copy, so changes to it reach the cartridge only through SetMediumRec. An
// empty image gives ie_BEA_MICSIZE, one that is too short or laid out differently gives
// ie_BEA_MICCONTENTS.
df_TCMMedium_t bea_MediumMemory::GetMediumRec() const
{
    if (m_contents.empty())
        throw zyn_Error(ie_BEA_MICSIZE, "No MIC contents.");
    if (m_contents.size() < s_mediumRecSize)
        throw zyn_Error(ie_BEA_MICCONTENTS, "MIC contents shorter than the medium record.");
    df_TCMMedium_t rec;
    std::memcpy(&rec, m_contents.data(), s_mediumRecSize);
    rec.NetToHost();
    // The size stored in the record must equal the structure's own size; otherwise the fields, and
    // the volume records behind them, would be read at wrong offsets.
    if (rec.mediumNoteSize != s_mediumRecSize)
    {
        throw zyn_Error(ie_BEA_MICCONTENTS,
                        "MIC medium note size does not match sizeof(df_TCMMedium_t) " +
                            std::to_string(rec.mediumNoteSize) +
                            " != " + std::to_string(s_mediumRecSize));
    }
    return rec;
}

// Works on an empty image too, which makes it the way to start one: the image is enlarged with
// zeros and the record put at its front. SetMedVolumeRec refuses an empty image, so the medium
// record has to be set first.
void bea_MediumMemory::SetMediumRec(const df_TCMMedium_t& a_rec)
{
    log_FUNC_CLS_m(bea_MediumMemory, SetMediumRec);
    const UInt32_t needed = GetNeededSpace();
    if (m_contents.size() < needed)
    {
        log_DBG_m(dbg_NORM, "Resizing medium memory to: " << needed);
        m_contents.resize(needed, 0);
    }
    df_TCMMedium_t net = a_rec;
    net.HostToNet();
    std::memcpy(m_contents.data(), &net, s_mediumRecSize);
    WriteImage();
}

// Accepts 1 up to the medium's present volume count; on a medium without volumes every number is
// refused. a_what only names the operation in the message.
void bea_MediumMemory::CheckVolumeNumber(UInt32_t a_medVolNum, const char* a_what) const
{
    if (a_medVolNum == 0)
        throw zyn_Error(ie_INVALID_ARG, "Medium volume numbers start with 1!");
    if (a_medVolNum > m_medium_p->GetVolumeCount())
    {
        throw zyn_Error(ie_INVALID_ARG, std::string(a_what) + ": medium volume " +
                                            std::to_string(a_medVolNum) + " > " +
                                            std::to_string(m_medium_p->GetVolumeCount()));
    }
}

// Goes through GetMediumRec first, so a volume record is read only behind a medium record of the
// expected size that also states the expected volume record size.
df_TCMMediaVolume_t bea_MediumMemory::GetMedVolumeRec(UInt8_t a_medVolNum) const
{
    if (m_contents.empty())
        throw zyn_Error(ie_BEA_MICSIZE, "No MIC contents.");
    if (a_medVolNum == 0)
        throw zyn_Error(ie_INVALID_ARG, "Medium volume numbers start with 1!");
    const df_TCMMedium_t med = GetMediumRec();
    if (med.medVolNoteSize != s_volumeRecSize)
    {
        throw zyn_Error(ie_BEA_MICCONTENTS, "MIC medium volume note size does not match"
                                            " sizeof(df_TCMMedium_t) :" +
                                                std::to_string(med.medVolNoteSize) +
                                                " != " + std::to_string(s_volumeRecSize));
    }
    CheckVolumeNumber(a_medVolNum, "MIC record read");
    // Volume n lies behind the medium record and n-1 volume records: volume 1 directly behind the
    // medium record, volume 3 two volume records further on.
    const std::size_t off = s_mediumRecSize + s_volumeRecSize * (a_medVolNum - 1u);
    // The number was checked against the medium's present count, but the image was sized earlier.
    // A volume added since then passes that check and would be read past the end without this one.
    if (off + s_volumeRecSize > m_contents.size())
    {
        throw zyn_Error(ie_BEA_MICCONTENTS, "MIC contents hold no record of medium volume " +
                                                std::to_string(a_medVolNum) + ".");
    }
    df_TCMMediaVolume_t rec;
    std::memcpy(&rec, m_contents.data() + off, s_volumeRecSize);
    rec.NetToHost();
    return rec;
}

void bea_MediumMemory::SetMedVolumeRec(UInt8_t a_medVolNum, const df_TCMMediaVolume_t& a_rec)
{
    if (m_contents.empty())
        throw zyn_Error(ie_BEA_MICSIZE, "No MIC contents to update.");
    if (a_medVolNum == 0)
        throw zyn_Error(ie_INVALID_ARG, "Medium volume numbers start with 1!");
    CheckVolumeNumber(a_medVolNum, "MIC record write");
    // Growing keeps the existing records in place, because a record's offset depends only on its
    // own number. Records of volumes not yet set are zeros.
    if (m_contents.size() < GetNeededSpace())
        m_contents.resize(GetNeededSpace(), 0);
    df_TCMMediaVolume_t net = a_rec;
    net.HostToNet();
    std::memcpy(m_contents.data() + s_mediumRecSize + s_volumeRecSize * (a_medVolNum - 1u), &net,
                s_volumeRecSize);
    WriteImage();
}

// Reads the volume's record, counts in it and writes it back. Failures end as warnings, so a
// damaged cartridge memory does not stop the data operation that is being counted.
void bea_MediumMemory::UpdateVolume(UInt32_t a_medVolNum, Counter_e a_counter)
{
    log_FUNC_CLS_m(bea_MediumMemory, UpdateVolume);
    if (!IsValid())
        return;
    // Indexed by Counter_e, so the order must match cnt_ACCESS, cnt_APPEND, cnt_OVERWRITE.
    static const char* const what[] = {"access", "append", "overwrite"};
    try
    {
        // Must precede the narrowing to UInt8_t below: volume 257 would otherwise become 1 and
        // count on the wrong record.
        if (a_medVolNum > 255)
            throw zyn_Error(ie_INVALID_ARG,
                            "Medium volume " + std::to_string(a_medVolNum) + " has no MIC record.");
        df_TCMMediaVolume_t rec = GetMedVolumeRec(UInt8_t(a_medVolNum));
        const zyn_Time_t now = zyn_Time_t(std::time(nullptr));
        // An append or overwrite is an access as well. From 7 accesses and 3 appends, one
        // cnt_APPEND gives 8 and 4, both stamped with the same time.
        rec.timeAccess = now;
        ++rec.numAccesses;
        log_DBG_m(dbg_NORM, "New access count: " << rec.numAccesses);
        if (a_counter == cnt_APPEND)
        {
            rec.timeWrite = now;
            ++rec.numAppends;
            log_DBG_m(dbg_NORM, "New append count: " << rec.numAppends);
        }
        else if (a_counter == cnt_OVERWRITE)
        {
            rec.timeOverwrite = now;
            ++rec.numOverwrites;
            log_DBG_m(dbg_NORM, "New overwrite count: " << rec.numOverwrites);
        }
        SetMedVolumeRec(UInt8_t(a_medVolNum), rec);
    }
    catch (const zyn_Exception& e)
    {
        log_ERR_m(log_WARNING, "Error updating MIC with new "
                                   << what[a_counter] << " data. Med. volume: " << a_medVolNum
                                   << "\n Error: " << e);
    }
    catch (...)
    {
        log_ERR_m(log_WARNING, "Error updating MIC with new "
                                   << what[a_counter] << " data. Med. volume: " << a_medVolNum);
    }
}

void bea_MediumMemory::UpdateAccess(UInt32_t a_medVolNum)
{
    UpdateVolume(a_medVolNum, cnt_ACCESS);
}

void bea_MediumMemory::UpdateAppend(UInt32_t a_medVolNum)
{
    UpdateVolume(a_medVolNum, cnt_APPEND);
}

void bea_MediumMemory::UpdateOvewrite(UInt32_t a_medVolNum)
{
    UpdateVolume(a_medVolNum, cnt_OVERWRITE);
}

// Same pattern as UpdateVolume, on the medium record: nothing happens without a valid image, and a
// failed write is only logged.
void bea_MediumMemory::IncLoadCount()
{
    log_FUNC_CLS_m(bea_MediumMemory, IncLoadCount);
    if (!IsValid())
        return;
    try
    {
        df_TCMMedium_t rec = GetMediumRec();
        ++rec.loadCount;
        log_DBG_m(dbg_NORM, "New load count: " << rec.loadCount);
        SetMediumRec(rec);
    }
    catch (const zyn_Exception& e)
    {
        log_ERR_m(log_WARNING, "Error updating MIC with new load count."
                                   << "\n Error: " << e);
    }
    catch (...)
    {
        log_ERR_m(log_WARNING, "Error updating MIC with new load count.");
    }
}
