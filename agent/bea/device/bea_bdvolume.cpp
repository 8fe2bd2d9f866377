/*
 * Reads and writes a volume on a Blu-ray disc, with the header, media set ID, file mark table and
 * close time in blocks at fixed offsets ahead of the data. Init lays this out and
 * ReadVolInfoFromHeader recognises it later. The end of data is found in two ways: a rewritable
 * disc carries a marker block written by MarkEOD, while a write-once disc is asked for its next
 * writable address.
 */
#include "bea_bdvolume.h"

#include "bea_medium.h"

#include "cmn.h"
#include "df_pack.h"
#include "scsi_io.h"

#include <cstring>

const char* const bea_BDVolume::s_className = "bea_BDVolume";

bea_BDVolume::bea_BDVolume(scsi_IO* a_scsiIO_p, bea_Medium* a_medium_p, UInt32_t a_volNumber,
                           UInt32_t a_size, UInt32_t a_sectorSize, UInt32_t a_maxPos,
                           std::string& a_hwID)
    : bea_DAVolume(a_scsiIO_p, a_medium_p, a_volNumber, a_size, a_sectorSize, a_maxPos, a_hwID)
{
}

bea_BDVolume::~bea_BDVolume() = default;

bool bea_BDVolume::IsFormatted()
{
    log_FUNC_CLS_m(bea_BDVolume, IsFormatted);
    cdb_ReadFormatCapacities cmd;
    m_scsiIO_p->Execute(cmd, bea_SCSI_TIMEOUT_c);
    return cmd.GetFormatCapacities().IsFormatted();
}

bool bea_BDVolume::IsMarkerBlock(const UInt8_t* a_buf) const
{
    // Just the first eight bytes decide; MarkEOD leaves the rest of the marker zero.
    return std::memcmp(a_buf, df_BDBLANKSECTOR_c, 8) == 0;
}

void bea_BDVolume::Read(UInt8_t* a_buf)
{
    log_FUNC_CLS_m(bea_BDVolume, Read);
    // MarkEOD writes no marker on write-once discs, so the base class read is enough there.
    if (m_medium_p->IsWORM())
    {
        bea_DAVolume::Read(a_buf);
        return;
    }
    const UInt64_t back = m_calcPos;
    const UInt32_t spb = SectorsPerBlock();
    ReadRaw(a_buf, spb * m_sectorSize);
    if (IsMarkerBlock(a_buf))
    {
        // Going back to the start of the marker lets a following write replace it with data.
        SeekPosition(back);
        throw zyn_Error(ie_MEDIUM_BLANK, "Got test blank sector on BD-RE.");
    }
    CheckOwnBlock(a_buf, spb);
}

void bea_BDVolume::WriteFileMarks(UInt32_t a_count)
{
    static const log_FunctionID s_fnID_("WriteFileMarks", "bea_BDVolume", __FILE__, __LINE__);
    log_FunctionTracer tracer_(s_fnID_, "a_count: " + std::to_string(a_count));
    RecordFileMarks(a_count);
    // The table's block on a write-once disc can be recorded just once, so the table stays in
    // memory until it holds at least two marks. Rewritable discs get the updated table on each
    // call.
    if (m_medium_p->IsWORM() && m_virtualFMTbl.size() < 2)
    {
        log_DBG_m(dbg_NORM, "WORM/CWO medium! Won't write VFMT until media is closed.");
        return;
    }
    std::vector<UInt8_t> block(s_blockSize, 0);
    df_Packer::WriteRecVFMT(m_virtualFMTbl, block.data(), s_blockSize);
    WriteTableBlock(block, s_vfmtOffset);
}

void bea_BDVolume::AppendCloseTimeRec(zyn_Time_t a_closeTime)
{
    log_FUNC_CLS_m(bea_BDVolume, AppendCloseTimeRec);
    // Same rule as in WriteFileMarks: the close time waits for the second mark.
    if (IsWriteOnce() && m_virtualFMTbl.size() < 2)
    {
        log_DBG_m(dbg_NORM, "WORM/CWO medium! Won't append volume close time until media is "
                            "closed.");
        return;
    }
    std::vector<UInt8_t> block(s_blockSize, 0);
    df_Packer::WriteRecVCT(a_closeTime, block.data(), s_blockSize);
    WriteTableBlock(block, s_vctOffset);
}

void bea_BDVolume::WriteMediaSetID(cmn_UUID_t& a_setID)
{
    static const log_FunctionID s_fnID_("WriteMediaSetID", "bea_BDVolume", __FILE__, __LINE__);
    log_FunctionTracer tracer_(s_fnID_, "a_setID: " + a_setID.ToString());
    std::vector<UInt8_t> block(s_blockSize, 0);
    df_Packer::WriteRecSetId(a_setID, block.data(), s_blockSize);
    WriteTableBlock(block, s_setIDOffset);
}

void bea_BDVolume::SeekEOD()
{
    log_FUNC_CLS_m(bea_BDVolume, SeekEOD);
    // A position beyond the last sector means the disc is full, and it is pinned to one past the
    // end: with m_maxPos 999 it becomes 1000. This is tested first, so a full write-once disc is
    // not asked for a writable address.
    if (m_eodPos > m_maxPos)
    {
        m_eodPos = m_maxPos + 1;
    }
    else if (m_medium_p->IsWORM())
    {
        // The drive knows where the data track ends. A rewritable disc skips this branch and uses
        // the m_eodPos already held.
        cdb_ReadTrackInfo info(s_dataTrack);
        m_scsiIO_p->Execute(info, bea_SCSI_TIMEOUT_c);
        if (!info.NextWritableAddressValid())
            throw zyn_Error(ie_BEA_INIT, "NWA invalid");
        m_eodPos = info.NextWritableAddress();
    }
    log_DBG_m(dbg_NORM, "New position:" << m_eodPos);
    SeekPosition(m_eodPos);
    m_atEOD = true;
}

void bea_BDVolume::ReadEstimSizes()
{
    // The estimate needs a current m_eodPos, so this call may move the position to the end of
    // data.
    if (!m_atEOD)
        SeekEOD();
    UInt64_t freeKB = 0;
    // The test keeps the unsigned subtraction from wrapping when m_eodPos is m_maxPos + 1. With
    // m_maxPos 999, m_eodPos 199 and 2048-byte sectors, 800 * 2048 / 1024 gives 1600 KB.
    if (m_eodPos < m_maxPos)
        freeKB = UInt64_t(m_maxPos - m_eodPos) * m_sectorSize / 1024;
    SetEstimatedSizes(GetSize(), freeKB);
}

void bea_BDVolume::MarkEOD()
{
    log_FUNC_CLS_m(bea_BDVolume, MarkEOD);
    if (m_medium_p->IsWORM())
    {
        log_DBG_m(dbg_NORM, "WORM medium; EOD cannot be marked!");
        return;
    }
    // The position is saved before the marker is written, because both the seek back and the final
    // m_eodPos need the marker's start.
    const UInt32_t pos = UInt32_t(m_calcPos);
    const UInt32_t spb = SectorsPerBlock();
    m_eodPos = pos;
    // With 32 sectors per block and m_maxPos 999, a marker at 968 ends at 999 and fits, while one
    // at 969 would end at 1000 and is left out. The sum is taken in 64 bits so that it cannot
    // wrap.
    m_atEOD = true;
    // The marker is one whole block: it needs room up to the last sector.
    if (UInt64_t(pos) + spb - 1 > m_maxPos)
    {
        log_DBG_m(dbg_NORM, "Data was written up to the last block. No need to mark EOD "
                                << " (m_eodPos=" << m_eodPos << ", m_maxPos=" << m_maxPos << ")");
        return;
    }
    log_DBG_m(dbg_NORM, "Mark EOD at position: " << pos);
    std::vector<UInt8_t> marker(std::size_t(spb) * m_sectorSize, 0);
    std::memcpy(marker.data(), df_BDBLANKSECTOR_c, 8);
    Write(marker.data());
    // The next block written overwrites the marker.
    SeekPosition(pos);
    // Set again so that the end of data is the marker's start, whatever the write and the seek did
    // to these fields.
    m_eodPos = pos;
    m_atEOD = true;
}

void bea_BDVolume::ReadVolHdr(std::vector<UInt8_t>& a_buf)
{
    ReadHeaderArea(a_buf, s_setIDOffset);
}

bool bea_BDVolume::ReadTLXVolHdr(const std::vector<UInt8_t>& a_hdr, bea_VolInfo_t& a_volInfo)
{
    log_FUNC_CLS_m(bea_BDVolume, ReadTLXVolHdr);
    // A buffer shorter than the header area is refused before the fixed offsets are used.
    if (a_hdr.size() < s_dataOffset)
        return false;
    const UInt8_t* rec = a_hdr.data() + s_hdrRecOffset;
    // The cookie in bytes 4 to 7 of the record is a cheap test that rejects foreign data before
    // the full decoding.
    if (df_Get32(rec + 4) != df_recCookie_c)
    {
        log_DBG_m(dbg_NORM, "Invalid volume header cookie: " << cmn_HexToString(rec + 4, 4));
        return false;
    }
    df_VolHdrValues_t v;
    if (!df_BlockScanner::ReadVolHdr(rec, s_blockSize - s_hdrRecOffset, v))
    {
        log_DBG_m(dbg_NORM, "Failed to recognize the volume header record!");
        return false;
    }
    CopyHdrValues(v, a_volInfo);
    // A missing set ID does not make the volume unrecognised; the ID is reset to a default one and
    // reading goes on.
    try
    {
        df_BlockScanner::GetMediaSetId(a_hdr.data() + s_setIDOffset, a_volInfo.mediaSetID,
                                       s_blockSize);
    }
    catch (const zyn_Error&)
    {
        log_DBG_m(dbg_NORM, "Failed to find media set id. Assuming not assigned yet");
        a_volInfo.mediaSetID = cmn_UUID_t();
    }
    // The table must be loaded before its size is tested: with fewer than two marks the volume is
    // not closed and closeTime stays 0.
    LoadFilemarkTable(a_hdr.data() + s_vfmtOffset, s_blockSize);
    a_volInfo.closeTime = 0;
    if (m_virtualFMTbl.size() > 1)
        a_volInfo.closeTime = ReadCloseTime(a_hdr.data() + s_vctOffset, s_blockSize);
    return true;
}

void bea_BDVolume::ReadVolInfoFromHeader()
{
    log_FUNC_CLS_m(bea_BDVolume, ReadVolInfoFromHeader);
    bea_VolInfo_t info;
    info.volNum = GetVolumeNumber();
    info.size = GetSize();
    // Number and size are stored before the disc is accessed, and the old file marks are dropped,
    // so nothing from an earlier header is mixed into the new result.
    SetVolumeInfo(info, false);
    m_virtualFMTbl.clear();
    m_nextFilemark = 0;
    if (!IsFormatted())
    {
        log_DBG_m(dbg_NORM, "Detected unformatted volume.");
        info.type = VOL_BLANK;
        SetVolumeInfo(info, true);
        return;
    }
    std::vector<UInt8_t> hdr(s_dataOffset, 0);
    // A failed read and an unrecognised header both fall through to the blank check, which
    // separates VOL_BLANK from VOL_OTHER.
    const bool read = ReadHeaderTolerant(hdr, false);
    if (read && ReadTLXVolHdr(hdr, info))
    {
        log_DBG_m(dbg_NORM, "Detected TLX medium volume.");
        info.type = VOL_ZYN;
    }
    else if (IsBlankVolume())
    {
        log_DBG_m(dbg_NORM, "Detected blank medium volume.");
        info.type = VOL_BLANK;
    }
    else
    {
        log_DBG_m(dbg_NORM, "Detected medium volume with unknown format.");
        info.type = VOL_OTHER;
    }
    SetVolumeInfo(info, true);
}

void bea_BDVolume::Init(bea_VolInfo_t& a_volInfo)
{
    static const log_FunctionID s_fnID_("Init", "bea_BDVolume", __FILE__, __LINE__);
    log_FunctionTracer tracer_(s_fnID_, "a_volNum: " + std::to_string(GetVolumeNumber()));
    if (m_medium_p->GetCurVolNumber() == GetVolumeNumber())
        SeekPosition(0);
    else
        m_medium_p->ChangeVolume(GetVolumeNumber(), 0);

    const bool worm = m_medium_p->IsWORM();
    bool format = true;
    // A formatted write-once disc is accepted only while still blank, and then the format command
    // is skipped. Rewritable discs are formatted again each time, whatever they hold.
    if (worm && IsFormatted())
    {
        if (!IsBlankVolume())
            throw zyn_Error(ie_BEA_INIT, "Attempting to initialise already formatted BD-R media.");
        log_ERR_m(log_WARNING, "Attempting init on already formatted media.");
        format = false;
    }
    if (format)
    {
        log_DBG_m(dbg_NORM, "Formatting the disc.");
        cdb_BDFormatUnit cmd;
        m_scsiIO_p->Execute(cmd, bea_SCSI_TIMEOUT_c);
        // The wait keeps the following commands from reaching a drive that is still busy
        // formatting.
        m_scsiIO_p->WaitToBecomeReady(true);
    }
    if (worm)
    {
        // The first track reaches from sector 0 through the set ID block, and two tracks of one
        // block each follow. The command takes sectors, so 65536 bytes would be 32 sectors of
        // 2048.
        for (UInt32_t bytes : {s_setIDOffset + s_blockSize, s_blockSize, s_blockSize})
        {
            cdb_ReserveTrack cmd(bytes / m_sectorSize);
            m_scsiIO_p->Execute(cmd, bea_SCSI_TIMEOUT_c);
        }
    }

    SetVolumeInfo(a_volInfo, false);
    // The block size has to be set before SectorsPerBlock is used, here and in MarkEOD below.
    SetBlockSize(a_volInfo.blockSize);
    SectorsPerBlock();

    std::vector<UInt8_t> block(s_blockSize, 0);
    // The header records where the file mark table lies, and goes to the same s_hdrRecOffset at
    // which ReadTLXVolHdr looks for it.
    const df_VolHdrValues_t v = HdrValuesOf(a_volInfo, s_vfmtOffset);
    df_Packer::WriteRecTLXVolHdr(v, block.data() + s_hdrRecOffset, s_blockSize - s_hdrRecOffset);

    InvalidateSizes();
    // The blank check moved the position: the header belongs at sector 0.
    SeekPosition(0);
    WriteRaw(block.data(), s_blockSize);
    // The table starts empty, so the mark recorded at the first data position is its first entry.
    // On a write-once disc that one mark stays in memory. MarkEOD comes last because it takes the
    // current position as the end of data.
    m_virtualFMTbl.clear();
    SeekPosition(GetDataBeginPos());
    WriteFileMarks(1);
    Flush();
    MarkEOD();
}
