/*
 * Holds what the device families share: cached volume information and size estimates, block
 * transfer that keeps a calculated position, the header, and the test for writing out the FRI. The
 * information comes from cartridge memory or from the header on the medium. Both sources fill
 * m_volInfo, and m_validVolInfo decides whether an accessor goes back to the cartridge memory.
 * Families supply the raw transfers, positioning and estimates. Write and Read take their length
 * from m_volInfo.blockSize without a refresh, so the block size must be set or read first. Init
 * checks write-once media for blankness, then writes the header, a reserved block and a filemark.
 */
#include "bea_volume.h"

#include "bea_medium.h"
#include "bea_mediumend.h"
#include "bea_mediummemory.h"

#include "cmn.h"
#include "df_pack.h"
#include "zyn_rmcodes.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

const char* const bea_Volume::s_className = "bea_Volume";

// The type starts as VOL_OTHER, not VOL_BLANK, so information that could not be read is never
// taken for an empty volume. Init on write-once media depends on that difference.
bea_VolInfo_t::bea_VolInfo_t()
    : volNum(0), type(VOL_OTHER), size(0), sysVol(false), sysVolNum(0), blockSize(0), accessNum(0),
      appendNum(0), owriteNum(0), accessTime(0), appendTime(0), owriteTime(0), initTime(0),
      closeTime(0), medSeq(0), status(0), pooltype(0)
{
    mediaSetID.Clear();
    std::memset(partname, 0, sizeof(partname));
}

namespace
{

// Every 16 bytes start a new line, the first included, so the dump begins below the log text. A
// byte 0x4f becomes "4f " from its high and then its low four bits.
std::string HexDump(const UInt8_t* a_p, std::size_t a_len)
{
    static const char* const digits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < a_len; ++i)
    {
        if (i % 16 == 0)
            out += '\n';
        out += digits[a_p[i] >> 4];
        out += digits[a_p[i] & 0xF];
        out += ' ';
    }
    return out;
}

} // namespace

// The medium is kept as a plain pointer and not freed by the destructor, so it must outlive the
// volume.
bea_Volume::bea_Volume(bea_Medium* a_medium, UInt32_t a_volNumber, UInt32_t a_size)
    : m_medium_p(a_medium), m_volNumber(a_volNumber), m_size(a_size)
{
    if (a_medium == nullptr)
        throw zyn_Error(ie_INVALID_ARG, "a_medium may not be NULL.");
}

// Delegating to the other constructor applies the null check here too.
bea_Volume::bea_Volume(bea_Medium* a_medium, UInt32_t a_volNumber, UInt32_t a_size,
                       std::string& a_hwID)
    : bea_Volume(a_medium, a_volNumber, a_size)
{
    m_hwID = a_hwID;
}

bea_Volume::~bea_Volume() = default;

// Families can fill the private estimates only through SetEstimatedSizes, so a ReadEstimSizes that
// does so renews the remaining space together with the total.
UInt64_t bea_Volume::GetEstimTotalSize()
{
    ReadEstimSizes();
    return m_estimSize;
}

UInt64_t bea_Volume::GetEstimRemainingSize()
{
    if (!m_validSizes)
        ReadEstimSizes();
    return m_estimFree;
}

// Sets both values together and marks them valid. The next Write or WriteVolHdr drops the mark
// again, even if it fails.
void bea_Volume::SetEstimatedSizes(UInt64_t a_size, UInt64_t a_free)
{
    m_estimSize = a_size;
    m_estimFree = a_free;
    m_validSizes = true;
}

// If the cartridge memory has nothing usable, the flag stays false and the type stays VOL_OTHER.
// The next accessor then tries the memory again.
void bea_Volume::RefreshVolInfo()
{
    if (!m_validVolInfo)
        ReadVolInfoFromMediumMem();
}

// Rejects foreign and blank volumes, and also volumes whose information could not be read, since a
// reset leaves VOL_OTHER.
void bea_Volume::NeedZYN()
{
    RefreshVolInfo();
    if (m_volInfo.type != VOL_ZYN)
        throw zyn_Error(ie_NOT_SUPPORTED, "Volume type is not TLX.");
}

const bea_VolInfo_t& bea_Volume::GetVolumeInfo()
{
    RefreshVolInfo();
    return m_volInfo;
}

bea_VolumeType bea_Volume::GetVolumeType()
{
    RefreshVolInfo();
    return m_volInfo.type;
}

bool bea_Volume::IsSysVolume()
{
    RefreshVolInfo();
    return m_volInfo.sysVol;
}

UInt32_t bea_Volume::GetBlockSize()
{
    NeedZYN();
    return m_volInfo.blockSize;
}

// The reference points into m_volInfo, so a later read of the volume information changes the value
// the caller holds. Copy it if it must last.
cmn_UUID_t& bea_Volume::GetVolumeID()
{
    NeedZYN();
    return m_volInfo.medVolID;
}

cmn_UUID_t& bea_Volume::GetPoolID()
{
    NeedZYN();
    return m_volInfo.poolID;
}

cmn_UUID_t& bea_Volume::GetPartitionID()
{
    NeedZYN();
    return m_volInfo.partID;
}

// Neither the cartridge memory reader nor the header reader of this class fills the set ID. It
// stays cleared unless SetVolumeInfo or a derived class supplies one.
cmn_UUID_t& bea_Volume::GetMediaSetID()
{
    if (GetVolumeType() != VOL_ZYN)
        throw zyn_Error(ie_NOT_SUPPORTED, "Volume type is not TLX.");
    return m_volInfo.mediaSetID;
}

void bea_Volume::SetBlockSize(UInt32_t a_blkSize)
{
    log_FUNC_CLS_m(bea_Volume, SetBlockSize);
    if (m_validVolInfo)
    {
        log_DBG_m(dbg_LOW, "* OVERRIDING BLOCK SIZE. **");
    }
    else
    {
        // Without valid information, setting a block size declares the volume to be VOL_ZYN, and
        // later accessors no longer consult the cartridge memory. The other fields keep what they
        // held.
        m_validVolInfo = true;
        m_volInfo.type = VOL_ZYN;
    }
    m_volInfo.blockSize = a_blkSize;
}

void bea_Volume::SetDeclaredSize(UInt32_t a_size)
{
    log_FUNC_CLS_m(bea_Volume, SetDeclaredSize);
    if (a_size == m_size)
        return;
    // A first size replacing 0 is taken silently; only a change of a known size is worth a
    // warning.
    if (m_size != 0)
        log_ERR_m(log_WARNING, "Changing declared volume size from " << m_size << " to " << a_size);
    m_size = a_size;
}

void bea_Volume::SetVolumeInfo(const bea_VolInfo_t& a_volInfo, bool a_isValid)
{
    log_FUNC_CLS_m(bea_Volume, SetVolumeInfo);
    log_DBG_m(dbg_LOW,
              "** Setting medium volume info"
                  << "\nVolume ID : " << a_volInfo.medVolID.ToString() << "\nPart ID   : "
                  << a_volInfo.partID.ToString() << "\nPool ID   : " << a_volInfo.poolID.ToString()
                  << "\nVol #     : " << a_volInfo.volNum << "\nSysVol    : " << a_volInfo.sysVol
                  << "\nBlk size  : " << a_volInfo.blockSize
                  << "\nMedia set : " << a_volInfo.mediaSetID.ToString() << "\nPart name : "
                  << bea_FieldText(a_volInfo.partname, 32) << "\nValid     : " << a_isValid);
    m_volInfo = a_volInfo;
    // With a_isValid false the values are held only until the next accessor, whose refresh resets
    // them and reads the cartridge memory.
    m_validVolInfo = a_isValid;
}

void bea_Volume::ReadVolInfoFromMediumMem()
{
    log_FUNC_CLS_m(bea_Volume, ReadVolInfoFromMediumMem);
    // The flag goes up only on the last line, so every early return leaves reset information that
    // still counts as not valid.
    m_validVolInfo = false;
    m_volInfo = bea_VolInfo_t();
    if (!m_medium_p->IsMediumMemValid())
        return;
    bea_MediumMemory* mem = m_medium_p->GetMediumMem();
    // Records are addressed with 8 bits. Volume 256 would be cast to 0 and fetch the wrong record.
    if (m_volNumber > 255)
        return;
    const df_TCMMediaVolume_t rec = mem->GetMedVolumeRec(UInt8_t(m_volNumber));
    m_volInfo.volNum = m_volNumber;
    m_volInfo.size = m_size;
    const cmn_UUID_t vol(rec.volID), pool(rec.poolID), part(rec.partID);
    log_DBG_m(dbg_NORM, "VolID : " << vol.ToString() << "\nPoolID: " << pool.ToString()
                                   << "\nPartID: " << part.ToString());
    // One null ID is enough to distrust the record. Only the number and size are filled by then,
    // and the type is still VOL_OTHER.
    if (vol.IsNull() || pool.IsNull() || part.IsNull())
    {
        log_DBG_m(dbg_LOW, "Failed reading volume info from MIC: "
                               << "One of the UUIDs in MIC is null. ");
        return;
    }
    m_volInfo.type = VOL_ZYN;
    m_volInfo.sysVol = (rec.flags & df_volFlagSystem_c) != 0;
    m_volInfo.medVolID = vol;
    m_volInfo.poolID = pool;
    m_volInfo.partID = part;
    m_volInfo.blockSize = rec.blockSize;
    m_volInfo.accessNum = rec.numAccesses;
    m_volInfo.appendNum = rec.numAppends;
    m_volInfo.owriteNum = rec.numOverwrites;
    m_volInfo.accessTime = rec.timeAccess;
    m_volInfo.appendTime = rec.timeWrite;
    m_volInfo.owriteTime = rec.timeOverwrite;
    // The cap keeps the cast in the loop from wrapping. The first record with the system flag
    // wins; if there is none, sysVolNum stays 0.
    const UInt32_t count = std::min<UInt32_t>(m_medium_p->GetVolumeCount(), 255);
    for (UInt32_t n = 1; n <= count; ++n)
    {
        if (mem->GetMedVolumeRec(UInt8_t(n)).flags & df_volFlagSystem_c)
        {
            m_volInfo.sysVolNum = n;
            log_DBG_m(dbg_LOW, "System volume detected on volume: " << n);
            break;
        }
    }
    log_DBG_m(dbg_NORM, "Media volume info read from MIC.");
    m_validVolInfo = true;
}

// Failures end as an event in the log and are not passed on, so Init and the header reader carry
// on when the cartridge memory cannot be written.
void bea_Volume::UpdateMediumMem(const bea_VolInfo_t& a_volInfo)
{
    log_FUNC_CLS_m(bea_Volume, UpdateMediumMem);
    if (!m_medium_p->IsMediumMemDetected())
    {
        log_DBG_m(dbg_NORM, "Medium memory not detected. Can't update.");
        return;
    }
    bea_MediumMemory* mem = m_medium_p->GetMediumMem();
    try
    {
        // Memory that is detected but not valid has no usable contents. It gets a medium record
        // with the barcode before the volume record is added.
        if (!m_medium_p->IsMediumMemValid())
        {
            log_DBG_m(dbg_LOW, "No medium memory contents on. Creating new.");
            df_TCMMedium_t medRec;
            bea_CopyField(medRec.barcode, sizeof(medRec.barcode), m_medium_p->GetBarcode());
            mem->SetMediumRec(medRec);
        }
        // The record number must fit 1 to 255. The exception is caught by the handler below and so
        // becomes an event, not an error for the caller.
        if (m_volNumber == 0 || m_volNumber > 255)
        {
            throw zyn_Error(ie_INVALID_ARG,
                            "Volume " + std::to_string(m_volNumber) + " has no MIC record.");
        }
        df_TCMMediaVolume_t rec;
        rec.flags = a_volInfo.sysVol ? df_volFlagSystem_c : 0;
        rec.blockSize = a_volInfo.blockSize;
        std::memcpy(rec.volID, a_volInfo.medVolID.GetBytes(), 16);
        std::memcpy(rec.poolID, a_volInfo.poolID.GetBytes(), 16);
        std::memcpy(rec.partID, a_volInfo.partID.GetBytes(), 16);
        rec.initTime = zyn_Time_t(std::time(nullptr));
        mem->SetMedVolumeRec(UInt8_t(m_volNumber), rec);
    }
    catch (const zyn_Exception& e)
    {
        log_WriteEvent(evt_ERROR, "Writing to MIC FAILED (" + e.GetFriendly() + ").", "", 0,
                       m_medium_p->GetBarcode());
    }
    catch (...)
    {
        log_WriteEvent(evt_ERROR, "Writing to MIC FAILED.", "", 0, m_medium_p->GetBarcode());
    }
}

void bea_Volume::Write(const UInt8_t* a_buf)
{
    // Dropped before the write, so a failed write also forces the remaining space to be read
    // again.
    m_validSizes = false;
    try
    {
        WriteRaw(a_buf, m_volInfo.blockSize);
    }
    catch (const zyn_Error& e)
    {
        // End of medium (early warning), spare area running low: the block is on the medium.
        if (bea_WrittenAtEnd_c.Has(e.GetError()))
        {
            // The position must count this block although the call still throws. From position 10,
            // a write that meets the early warning leaves 11, while any other error leaves 10.
            ++m_calcPos;
            m_atEOD = true;
        }
        throw;
    }
    ++m_calcPos;
    m_atEOD = true;
}

// An end of medium comes back through a_failure with a count of 1, so the caller knows that the
// block must not be written again. Other errors are thrown, as no block was written.
unsigned bea_Volume::WriteBlocks(const UInt8_t* const* a_bufs, unsigned,
                                 std::exception_ptr& a_failure)
{
    a_failure = nullptr;
    try
    {
        Write(a_bufs[0]);
    }
    catch (const zyn_Error& e)
    {
        if (!bea_WrittenAtEnd_c.Has(e.GetError()))
            throw;
        a_failure = std::current_exception();
    }
    return 1;
}

void bea_Volume::WriteVolHdr(const UInt8_t* a_buf)
{
    m_validSizes = false;
    // The header has a fixed length because the volume's block size is itself stored in it, so a
    // reader cannot know that size beforehand.
    WriteRaw(a_buf, s_hdrSize);
    ++m_calcPos;
    m_atEOD = true;
}

void bea_Volume::Read(UInt8_t* a_buf)
{
    ReadRaw(a_buf, m_volInfo.blockSize);
    // Reached only when the read succeeded; after an exception the calculated position is
    // unchanged.
    ++m_calcPos;
}

unsigned bea_Volume::ReadBlocks(UInt8_t* const* a_bufs, unsigned, std::exception_ptr& a_failure)
{
    a_failure = nullptr;
    // A failure here concerns the first block and is therefore thrown; a_failure stays null.
    Read(a_bufs[0]);
    return 1;
}

void bea_Volume::ReadVolHdr(UInt8_t* a_buf)
{
    ReadRaw(a_buf, s_hdrSize);
    ++m_calcPos;
}

void bea_Volume::AppendCloseTimeRec(zyn_Time_t) {}

void bea_Volume::WriteMediaSetID(cmn_UUID_t&) {}

// Starts from the calculated position and does not ask the device. The family's overload does the
// arithmetic.
UInt32_t bea_Volume::GetPrevBlockPosition()
{
    return GetPrevBlockPosition(UInt32_t(m_calcPos));
}

UInt32_t bea_Volume::GetNextBlockPosition()
{
    return GetNextBlockPosition(UInt32_t(m_calcPos));
}

void bea_Volume::SetEOD(UInt32_t) {}

UInt32_t bea_Volume::GetEOD()
{
    return 0;
}

void bea_Volume::MarkEOD() {}

bool bea_Volume::IsVolFull()
{
    return false;
}

bool bea_Volume::AtLastBlankSector()
{
    log_FUNC_CLS_m(bea_Volume, AtLastBlankSector);
    log_DBG_m(dbg_NORM, "Not supported at bea_Volume class level");
    return false;
}

// Raises an error instead of guessing an answer, so this may be called only on a family that
// overrides it.
bool bea_Volume::IsClosed()
{
    throw zyn_Error(ie_NYI, "");
}

bool bea_Volume::SeekFRI()
{
    throw zyn_Error(ie_NYI, "");
}

void bea_Volume::Init(bea_VolInfo_t& a_volInfo)
{
    static const log_FunctionID s_fnID_("Init", "bea_Volume", __FILE__, __LINE__);
    log_FunctionTracer tracer_(s_fnID_, "a_volNum: " + std::to_string(m_volNumber));
    log_DBG_m(dbg_LOW, "** Initializing medium volume "
                           << "\nVolume ID: " << a_volInfo.medVolID.ToString()
                           << "\nPart ID  : " << a_volInfo.partID.ToString() << "\nPool ID  : "
                           << a_volInfo.poolID.ToString() << "\nVol #    : " << m_volNumber
                           << "\nSysVol on: " << a_volInfo.sysVolNum
                           << "\nBlk size : " << a_volInfo.blockSize);
    try
    {
        // Rewind acts on the current volume, so another one must first be made current. On a new
        // volume either step may report a blank read, which is expected here and ignored.
        if (m_medium_p->GetCurVolNumber() == m_volNumber)
            Rewind();
        else
            m_medium_p->ChangeVolume(m_volNumber, 0);
    }
    catch (const zyn_Error& e)
    {
        if (!bea_BlankRead_c.Has(e.GetError()))
        {
            log_DBG_m(dbg_NORM, "Init volume: Got error on seek: " << e);
            throw;
        }
        log_DBG_m(dbg_NORM, "Blank volume. Just proceed.");
    }
    const bool writeOnce = m_medium_p->IsWORM() || m_medium_p->IsCWO();
    if (writeOnce)
    {
        // VOL_OTHER may only mean that the cartridge memory told nothing, so the header decides. A
        // VOL_ZYN answer from the memory already rules the volume out and needs no read.
        if (GetVolumeType() == VOL_OTHER)
            ReadVolInfoFromHeader();
        if (m_volInfo.type != VOL_BLANK)
            throw zyn_Error(ie_BEA_INIT, "WORM/CWO medium: volume is not blank.");
    }
    // Clearing the flag makes SetBlockSize take the branch that sets VOL_ZYN. Otherwise a volume
    // just found to be VOL_BLANK would keep that type, and accessors such as GetVolumeID would
    // throw.
    m_validVolInfo = false;
    // Must come before the reserved block below, because Write takes its length from this value.
    SetBlockSize(a_volInfo.blockSize);
    if (writeOnce)
    {
        log_DBG_m(dbg_NORM, "WORM/CWO medium. Won't use Erase(). Position to EOD.");
        SeekEOD();
    }
    else
    {
        Erase();
    }
    std::vector<UInt8_t> header(s_hdrSize, 0);
    const std::string appID = std::string(df_appName_c) + " " + df_verMaj_c + "." + df_verMin_c;
    // The system flag is set only on the system volume itself, while its index goes into every
    // header. With sysVolNum 2, volume 1 stores index 2 without the flag, and volume 2 stores
    // index 2 with it.
    df_Packer::WriteRecMedVolHdr(a_volInfo.medVolID, a_volInfo.poolID, a_volInfo.partID,
                                 m_volNumber, a_volInfo.blockSize, a_volInfo.accessNum,
                                 a_volInfo.appendNum, a_volInfo.owriteNum, a_volInfo.accessTime,
                                 a_volInfo.appendTime, a_volInfo.owriteTime, appID,
                                 a_volInfo.sysVolNum == m_volNumber ? df_volFlagSystem_c : 0,
                                 UInt8_t(a_volInfo.sysVolNum & 0xFF), header.data(), s_hdrSize);
    log_DBG_m(dbg_DETAIL, "headerblock " << HexDump(header.data(), 160));
    WriteVolHdr(header.data());
    log_DBG_m(dbg_NORM, "TLX: Writing second header block for future use.");
    const std::vector<UInt8_t> reserved(a_volInfo.blockSize, 0);
    Write(reserved.data());
    log_DBG_m(dbg_NORM, "TLX: Writing filemark after reserved block.");
    WriteFileMarks(1);
    // The position the device reports after the filemark replaces the counted one, so later
    // counting starts from the true place.
    m_calcPos = GetPosition();
    log_DBG_m(dbg_NORM, "Position on medium after volume header: " << m_calcPos);
    // Done last, so the cartridge memory is not given a description of a header whose writing
    // failed.
    UpdateMediumMem(a_volInfo);
    log_DBG_m(dbg_LOW, "Medium volume initialized");
}

void bea_Volume::ReadVolInfoFromHeader()
{
    log_FUNC_CLS_m(bea_Volume, ReadVolInfoFromHeader);
    // The raw reads act on the current volume, so another volume's header would otherwise be
    // stored as this one's.
    if (m_medium_p->GetCurVolNumber() != m_volNumber)
        throw zyn_Error(ie_INVALID_ARG, "Volume info can only be read for current volume.");
    m_validVolInfo = false;
    m_volInfo = bea_VolInfo_t();
    m_volInfo.volNum = m_volNumber;
    m_volInfo.size = m_size;
    std::vector<UInt8_t> buf(s_hdrSize, 0);
    try
    {
        Rewind();
        ReadVolHdr(buf.data());
    }
    catch (const zyn_Error& e)
    {
        const int code = e.GetError();
        // A blank read is a result, not a failure: VOL_BLANK is marked valid, and accessors do not
        // look again.
        if (bea_BlankRead_c.Has(code))
        {
            log_DBG_m(dbg_LOW, "Assuming blank volume. "
                                   << "Error: " << e);
            m_volInfo.type = VOL_BLANK;
            m_validVolInfo = true;
            return;
        }
        // A block of another length may still hold a known label, so the code goes on to the
        // parsing below. The buffer was zeroed beforehand, so bytes that were not filled read as
        // zeros.
        if (code == ie_MEDIUM_ILENGTH)
        {
            log_DBG_m(dbg_LOW, "Different block size than TLXs. Will try to parse it."
                                   << "Error: " << e);
        }
        else if (code == ie_MEDIUM_FILEMARK)
        {
            // A filemark in place of a header marks a foreign volume. VOL_OTHER is valid here,
            // unlike the VOL_OTHER left by a failed read.
            log_DBG_m(dbg_LOW, "Unknown volume type - filemark detected. "
                                   << "Error: " << e);
            m_volInfo.type = VOL_OTHER;
            m_validVolInfo = true;
            return;
        }
        else
        {
            log_DBG_m(dbg_LOW, "Got Error during medvol scan. Don't assume anything. "
                                   << "Error: " << e);
            throw;
        }
    }
    catch (const zyn_SysError& e)
    {
        log_DBG_m(dbg_LOW, "Got SysError during medvol scan. Unknown volume type. "
                               << "Error: " << e);
        throw;
    }
    const df_ECMAVolumeLabel_t* label = nullptr;
    const df_RecVolHdr_t* hdr = nullptr;
    df_BlockScanner::GetVolumeID(buf.data(), label, hdr);
    if (label != nullptr)
    {
        m_volInfo.sysVol = false;
        log_DBG_m(dbg_NORM, "Got ECMA header.");
        m_volInfo.type = VOL_ECMA;
        // The label number is accepted both as the binary value 1 and as the character '1'. The ID
        // is a fixed-size field, so its length is given instead of relying on a terminator.
        if (label->number == 1 || label->number == '1')
            m_volInfo.implID = std::string(label->implID, sizeof(label->implID));
        if (hdr != nullptr)
        {
            log_DBG_m(dbg_NORM, "Got TLX header. Reading parameters.");
            // VOL_ZYN is a refinement of VOL_ECMA: the system's own header counts only behind an
            // ECMA label.
            m_volInfo.type = VOL_ZYN;
            m_volInfo.medVolID = cmn_UUID_t(hdr->volID);
            m_volInfo.poolID = cmn_UUID_t(hdr->poolID);
            m_volInfo.partID = cmn_UUID_t(hdr->partID);
            m_volInfo.blockSize = df_Ntoh32(hdr->blockSize);
            m_volInfo.accessNum = df_Ntoh32(hdr->numAccess);
            m_volInfo.appendNum = df_Ntoh32(hdr->numAppends);
            m_volInfo.owriteNum = df_Ntoh32(hdr->numOverwrites);
            m_volInfo.accessTime = df_Ntoh64(hdr->timeAccess);
            m_volInfo.appendTime = df_Ntoh64(hdr->timeWrite);
            m_volInfo.owriteTime = df_Ntoh64(hdr->timeOverwrite);
            const UInt32_t flags = df_Ntoh32(hdr->flags);
            // If the index is marked valid, sysVol follows from comparing it: index 2 read on
            // volume 1 gives sysVolNum 2 and sysVol false. Without it, only this volume's own flag
            // is known and sysVolNum stays 0.
            if (flags & df_volFlagSysVolValid_c)
            {
                m_volInfo.sysVolNum = hdr->sysVolIndex;
                m_volInfo.sysVol = m_volInfo.sysVolNum == m_volNumber;
            }
            else
            {
                m_volInfo.sysVol = (flags & df_volFlagSystem_c) != 0;
                log_ERR_m(log_WARNING, m_medium_p->GetBarcode()
                                           << ":" << m_volNumber << ": Detected data format 01.00."
                                           << " Can't determine the index of system volume.");
            }
            // Passes the header's IDs and block size on to the cartridge memory, from which later
            // refreshes read.
            UpdateMediumMem(m_volInfo);
        }
    }
    else if (std::memcmp(buf.data() + 257, "ustar", 5) == 0)
    {
        log_DBG_m(dbg_NORM, "Detected TAR header.");
        m_volInfo.type = VOL_TAR;
    }
    // A volume with neither a label nor the tar magic ends here as a valid VOL_OTHER.
    m_validVolInfo = true;
}

// Returns true when the FRI and its margin no longer fit in the remaining space, and then leaves
// a_checkOffset untouched. Otherwise it gives the distance to the next check, so that the sizes
// need not be examined at every block.
bool bea_Volume::MustDumpFRI(UInt32_t* a_checkOffset)
{
    log_FUNC_CLS_m(bea_Volume, MustDumpFRI);
    const UInt32_t margin =
        m_medium_p->GetRMFamily() == mf_DISK ? bea_FRI_SAFETY_DISK_KB_c : bea_FRI_SAFETY_KB_c;
    UInt64_t friKB = 0;
    try
    {
        zyn_FileInfo_t info;
        // The file is named after the volume ID, so a volume that is not VOL_ZYN raises an error
        // here.
        cmn_File(g_cmn.dirs.fri + GetVolumeID().ToString()).StatF(info);
        friKB = UInt64_t(info.size) / 1024;
    }
    catch (const zyn_SysError& e)
    {
        // A missing file just means that no FRI exists yet and counts as 0 KB. Other errors are
        // passed on, since the size would be unknown.
        if (e.GetError() != ENOENT)
            throw;
        log_DBG_m(dbg_DETAIL, "No FRI yet.");
    }
    const UInt64_t remaining = GetEstimRemainingSize();
    const UInt64_t total = GetEstimTotalSize();
    log_DBG_m(dbg_LOW, "FRI Capacity Check:\nRemaining  = " << remaining << " KB  "
                                                            << "FRISize   = " << friKB << " KB  "
                                                            << "SafetyBuf = " << margin << " KB");
    // 64-bit sums: large volumes and FRI files must not wrap.
    const UInt64_t needed = friKB + margin;
    // An exact fit is still enough. With an FRI of 2048 KB and a margin of 51200 KB, 53248 KB
    // remaining gives no dump and 53247 KB gives one.
    if (needed > remaining)
    {
        log_DBG_m(dbg_LOW, "FRI must be dumped.");
        return true;
    }
    if (a_checkOffset != nullptr)
    {
        UInt64_t offset;
        if (remaining < 102400)
            offset = 1;
        else if (remaining < 307200)
            offset = 4;
        else
        {
            // Blocks below 1 KiB count as 1 KiB, so the division never is by zero.
            const UInt64_t blockKB = std::max<UInt64_t>(1, GetBlockSize() / 1024);
            // The subtraction cannot wrap, because the case of needed above remaining has already
            // returned.
            const UInt64_t blocksInMargin = (remaining - needed) / blockKB;
            // The fuller the volume, the larger the divisor and the sooner the next check. With
            // total 1000000, remaining 500000, needed 53248 and 256 KB blocks, 1745 blocks fit;
            // fill is 1, doubled to 2, and the offset is 1745 / 2 + 1 = 873. With nearly all space
            // free the quotient can be 0, hence the minimum of 1.
            UInt64_t fill = total / (remaining + 1);
            if (fill == 0)
                fill = 1;
            fill *= 2;
            offset = blocksInMargin / fill + 1;
        }
        *a_checkOffset = UInt32_t(std::min<UInt64_t>(offset, UINT32_MAX));
        log_DBG_m(dbg_LOW, "Next capacity check offset: " << *a_checkOffset);
    }
    return false;
}
