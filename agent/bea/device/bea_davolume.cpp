/*
 * Gives one side of an optical disc the behaviour of a tape: blocks, filemarks and an end of data
 * on top of sector commands. The next sector, m_calcPos, is kept here and sent along with reads
 * and writes. Filemarks are sector numbers in m_virtualFMTbl, which must stay sorted;
 * m_nextFilemark follows the position through it, so jumps go through SeekPosition. Init writes
 * header, first filemark and anchors, and ReadVolInfoFromHeader reads them back to decide the
 * volume type. Write-once media get no end mark, and their filemark table reaches the disc only
 * with the second mark.
 */
#include "bea_davolume.h"

#include "bea_medium.h"
#include "bea_mediumend.h"
#include "bea_settings.h"

#include "cmn.h"
#include "df_pack.h"
#include "ipc.h"
#include "scsi_io.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

const char* const bea_DAVolume::s_className = "bea_DAVolume";

// Sectors that IsAFSVolume probes, in this order. The -1 ends the list and has to stay last.
const int G_logfs_primary_vol_format_sectors[] = {0, 2, 4, 6, 20, 22, 24, 26, 28, 62, -1};

namespace
{

// Bytes in the block of the filemark table and in that of the close time; with 2048-byte sectors
// each takes 4 sectors.
const UInt32_t s_tableBlockSize = 8192;
// Sectors per erase command in EraseAll, which keeps each command within the normal timeout.
const UInt32_t s_eraseChunk = 100000;
// In bytes: AtLastBlankSector divides it by the sector size, so 2048-byte sectors give a window of
// 16384 sectors.
const UInt32_t s_lastBlankWindow = 33554432;

// Size in KB of a file, 0 when it does not exist.
UInt64_t FileKB(const std::string& a_path, bool& a_missing)
{
    a_missing = false;
    try
    {
        zyn_FileInfo_t info;
        cmn_File(a_path).StatF(info);
        return UInt64_t(info.size) / 1024;
    }
    catch (const zyn_SysError& e)
    {
        // Only a file that does not exist counts as size 0. Other errors go up, as MustDumpFRI
        // would otherwise reckon with too little data.
        if (e.GetError() != ENOENT)
            throw;
        a_missing = true;
        return 0;
    }
}

} // namespace

bea_DAVolume::bea_DAVolume(scsi_IO* a_scsiIO_p, bea_Medium* a_medium_p, UInt32_t a_volNumber,
                           UInt32_t a_size, UInt32_t a_sectorSize, UInt32_t a_maxPos,
                           std::string& a_hwID)
    : bea_Volume(a_medium_p, a_volNumber, a_size, a_hwID), m_scsiIO_p(a_scsiIO_p),
      m_ecmaUtil(a_sectorSize, a_maxPos), m_sectorSize(a_sectorSize), m_eodPos(0),
      m_maxPos(a_maxPos), m_nextFilemark(0)
{
    // The sector size is the divisor in nearly all position arithmetic below.
    if (a_sectorSize == 0)
        throw zyn_Error(ie_INVALID_ARG, "Sector size of a direct-access volume may not be 0.");
}

bea_DAVolume::~bea_DAVolume() = default;

bool bea_DAVolume::IsWriteOnce() const
{
    return m_medium_p->IsWORM() || m_medium_p->IsCWO();
}

// A block of 65536 bytes on 8192-byte sectors gives 8. A block size of 0, meaning none has been
// set yet, is refused as well, so callers can rely on a result of at least 1.
UInt32_t bea_DAVolume::SectorsPerBlock()
{
    const UInt32_t bs = VolInfo().blockSize;
    if (bs == 0 || bs % m_sectorSize != 0)
    {
        throw zyn_Error(ie_INVALID_ARG, "Block size " + std::to_string(bs) +
                                            " is not a multiple of the sector size " +
                                            std::to_string(m_sectorSize) + ".");
    }
    return bs / m_sectorSize;
}

void bea_DAVolume::RestartSpindle()
{
    log_FUNC_CLS_m(bea_DAVolume, RestartSpindle);
    log_DBG_m(dbg_NORM, "Spining down/up drive spindle.");
    cdb_StartStopUnit ssu(false);
    m_scsiIO_p->Execute(ssu, bea_SCSI_TIMEOUT_c);
    ssu.SetSpinUp(true);
    m_scsiIO_p->Execute(ssu, bea_SCSI_TIMEOUT_c);
}

// Runs a command and, after a failure, respins the spindle and tries again up to a_threshold
// times. With 0 the first error goes straight to the caller and no respin happens; with 1, as for
// reads, there is one respin and a second attempt. A failing respin leaves with its own error in
// place of the command's.
void bea_DAVolume::SectorCommand(cdb_Command& a_cdb, unsigned a_threshold, const char* a_what,
                                 bool a_write)
{
    log_FUNC_CLS_m(bea_DAVolume, SectorCommand);
    for (unsigned i = 0;; ++i)
    {
        if (i > 0)
        {
            log_DBG_m(dbg_NORM, "Retrying to " << a_what << " after respining drive spindle.");
            m_scsiIO_p->WaitToBecomeReady(true);
        }
        try
        {
            m_scsiIO_p->Execute(a_cdb, bea_SCSI_TIMEOUT_c);
            return;
        }
        catch (const zyn_Error& e)
        {
            const int c = e.GetError();
            // These errors describe the medium and not a passing fault of the drive, so a retry
            // would not change them. The range error ends the attempts at once only for writes.
            if (i >= a_threshold || c == ie_MEDIUM_BLANK || c == ie_SCSI_NO_SPARES ||
                c == ie_SCSI_LOW_SPARES || (a_write && c == ie_MEDIUM_LBA_RANGE))
                throw;
            RestartSpindle();
        }
    }
}

// Writes from m_calcPos on and advances it by the sectors written. The size should be a multiple
// of the sector size, because the division drops a remainder. After errors other than low spares
// the position stays where it was.
void bea_DAVolume::WriteRaw(const UInt8_t* a_buf, UInt32_t a_size)
{
    const UInt32_t count = a_size / m_sectorSize;
    cdb_Write12 cmd(UInt32_t(m_calcPos), a_buf, count, m_sectorSize);
    try
    {
        SectorCommand(cmd, 0, "write", true);
    }
    catch (const zyn_Error& e)
    {
        // Low spares: the data was written all the same.
        if (e.GetError() == ie_SCSI_LOW_SPARES)
            m_calcPos += count;
        throw;
    }
    m_calcPos += count;
}

// Raises the filemark error before any sector is read and without moving the position, so a
// repeated read meets the same mark again. SeekPosition to the mark is what gets the reader past
// it.
void bea_DAVolume::ReadRaw(UInt8_t* a_buf, UInt32_t a_size)
{
    const UInt32_t count = a_size / m_sectorSize;
    if (FilemarkCheck(UInt32_t(m_calcPos), count))
        throw zyn_Error(ie_MEDIUM_FILEMARK, "Got filemark during read!");
    cdb_Read12 cmd(UInt32_t(m_calcPos), a_buf, count, m_sectorSize);
    SectorCommand(cmd, 1, "read", false);
    m_calcPos += count;
}

// Tells whether a mark lies in the sectors about to be read. With marks 40 and 900, a read of 8
// sectors from 896 covers 896 to 903 and hits 900. The cursor only moves forward here, which is
// enough for sequential reading; jumps have to reset it.
bool bea_DAVolume::FilemarkCheck(UInt32_t a_pos, UInt32_t a_sectors)
{
    while (m_nextFilemark < m_virtualFMTbl.size() && m_virtualFMTbl[m_nextFilemark] < a_pos)
        ++m_nextFilemark;
    // Summed in 64 bits, so a range near the top of the 32-bit sector numbers does not wrap round.
    return m_nextFilemark < m_virtualFMTbl.size() &&
           UInt64_t(m_virtualFMTbl[m_nextFilemark]) < UInt64_t(a_pos) + a_sectors;
}

// Sends no command; the sector number takes effect with the next read or write. Clearing m_atEOD
// makes ReadEstimSizes look for the end of data again.
void bea_DAVolume::SeekPosition(UInt64_t a_pos)
{
    m_atEOD = false;
    m_calcPos = a_pos;
    ResetFilemarkCursor();
}

// Puts the cursor on the first mark strictly behind the position. With marks 40 and 900, a seek to
// 40 selects 900, so the data starting at 40 can be read, whereas a reader who arrives at 40 by
// reading is stopped there.
void bea_DAVolume::ResetFilemarkCursor()
{
    // No mark can lie beyond 32 bits, and the cast below would cut such a position to a wrong
    // sector.
    if (m_calcPos > UINT32_MAX)
    {
        m_nextFilemark = m_virtualFMTbl.size();
        return;
    }
    m_nextFilemark = std::size_t(
        std::upper_bound(m_virtualFMTbl.begin(), m_virtualFMTbl.end(), UInt32_t(m_calcPos)) -
        m_virtualFMTbl.begin());
}

// Moves a position that m_ecmaUtil rejects to one it accepts: forward to the position it proposes,
// backward one block at a time. Going backward, it gives up when less than a block is left before
// sector 0 and returns the position as it stands.
UInt32_t bea_DAVolume::ValidatePosition(UInt32_t a_pos, bool a_seekForward)
{
    // Before a block size is set, the check works with single sectors.
    const UInt32_t bs = VolInfo().blockSize != 0 ? VolInfo().blockSize : m_sectorSize;
    const UInt32_t spb = std::max<UInt32_t>(1, bs / m_sectorSize);
    UInt32_t next = 0;
    while (!m_ecmaUtil.IsValidPosition(a_pos, bs, next))
    {
        if (a_seekForward)
            a_pos = next;
        else if (a_pos >= spb)
            a_pos -= spb;
        else
            break;
    }
    return a_pos;
}

UInt32_t bea_DAVolume::GetNextBlockPosition(UInt32_t a_pos)
{
    return ValidatePosition(a_pos + SectorsPerBlock(), true);
}

// Stops at sector 0 where a full step back would wrap below zero.
UInt32_t bea_DAVolume::GetPrevBlockPosition(UInt32_t a_pos)
{
    const UInt32_t spb = SectorsPerBlock();
    return ValidatePosition(a_pos >= spb ? a_pos - spb : 0, false);
}

// Writes one block and takes the position behind it as the new end of data, so a write in the
// middle of the volume moves the end back to there. The position is validated right after the
// write so that the next block starts on an allowed sector.
void bea_DAVolume::Write(const UInt8_t* a_buf)
{
    InvalidateSizes();
    WriteRaw(a_buf, SectorsPerBlock() * m_sectorSize);
    m_calcPos = ValidatePosition(UInt32_t(m_calcPos), true);
    m_atEOD = true;
    m_eodPos = UInt32_t(m_calcPos);
}

// Reads one block and checks its owner before stepping to the next valid position. CheckOwnBlock
// needs m_calcPos exactly one block behind the start, so the validation has to come last.
void bea_DAVolume::Read(UInt8_t* a_buf)
{
    log_FUNC_CLS_m(bea_DAVolume, Read);
    const UInt32_t spb = SectorsPerBlock();
    ReadRaw(a_buf, spb * m_sectorSize);
    CheckOwnBlock(a_buf, spb);
    m_calcPos = ValidatePosition(UInt32_t(m_calcPos), true);
}

// Detects leftovers of an earlier use of the disc. A block with a cookie carries its volume's
// stamp in bytes 32 to 47; a foreign stamp is reported as ie_MEDIUM_BLANK, so the caller sees the
// end of the data. Blocks without a cookie are not judged.
void bea_DAVolume::CheckOwnBlock(const UInt8_t* a_buf, UInt32_t a_spb)
{
    if (!df_HasBlockCookie(a_buf))
        return;
    static const UInt8_t s_noStamp[16] = {};
    bool ours = true;
    bool unstamped = false;
    try
    {
        const UInt8_t* own = GetVolumeID().GetBytes();
        ours = std::memcmp(a_buf + 32, own, 16) == 0;
        unstamped = !ours && std::memcmp(a_buf + 32, s_noStamp, 16) == 0;
    }
    catch (...)
    {
        // With no volume ID to compare against, the block is accepted.
        ours = true;
    }
    if (unstamped)
    {
        // Every block this system writes carries its volume's stamp: one without is damaged
        // data of this volume, not the end of its data.
        m_calcPos -= a_spb;
        throw zyn_Error(ie_DF_DIRTY_BLK, "Data block without volume stamp.",
                        "position " + std::to_string(m_calcPos));
    }
    if (!ours)
    {
        // ReadRaw has already advanced by one block; stepping back leaves the position at the
        // start of the rejected block, where SeekFRI picks it up as the point of failure.
        m_calcPos -= a_spb;
        throw zyn_Error(ie_MEDIUM_BLANK, "Got data not belonging to the current volume!");
    }
}

void bea_DAVolume::Erase()
{
    InvalidateSizes();
    cdb_EraseBlock cmd;
    SectorCommand(cmd, 0, "erase", false);
    m_atEOD = false;
}

void bea_DAVolume::Flush()
{
    cdb_SynchronizeCache cmd;
    SectorCommand(cmd, 0, "flush", false);
}

void bea_DAVolume::SetEOD(UInt32_t a_pos)
{
    log_FUNC_CLS_m(bea_DAVolume, SetEOD);
    // The end of data never lies before the data area, so the header cannot be overwritten by
    // appending at the end. It becomes the starting point for the search in SeekEOD.
    m_eodPos = std::max(a_pos, GetDataBeginPos());
    m_atEOD = false;
    log_DBG_m(dbg_NORM, "Setting EOD to " << m_eodPos);
}

// On rewritable media erases the sector behind the last data, so that reading on meets a blank
// sector instead of old data. It is a best effort: a zyn_Error is logged, or ignored if it is
// ie_MEDIUM_BLANK, and does not reach the caller.
void bea_DAVolume::MarkEOD()
{
    log_FUNC_CLS_m(bea_DAVolume, MarkEOD);
    if (m_medium_p->IsWORM())
    {
        log_DBG_m(dbg_NORM, "WORM medium; EOD cannot be marked!");
        return;
    }
    if (m_medium_p->IsCWO())
    {
        log_DBG_m(dbg_NORM, "CWO medium; EOD cannot be marked!");
        return;
    }
    try
    {
        m_calcPos = ValidatePosition(UInt32_t(m_calcPos), true);
        m_eodPos = UInt32_t(m_calcPos);
        m_atEOD = true;
        // The data reaches the end of the side, so there is no sector left to erase. The end of
        // data stays one past the last sector or beyond.
        if (m_eodPos > m_maxPos)
        {
            log_DBG_m(dbg_NORM, "Data was written up to the last block. No need to mark EOD "
                                    << " (m_eodPos=" << m_eodPos << ", m_maxPos=" << m_maxPos
                                    << ")");
            return;
        }
        log_DBG_m(dbg_NORM, "Mark EOD (erase sector) at position:" << m_eodPos);
        cdb_EraseBlock cmd(m_eodPos, 1);
        try
        {
            m_scsiIO_p->Execute(cmd, bea_SCSI_TIMEOUT_c);
        }
        catch (const zyn_Error&)
        {
            try
            {
                // The command went out without SectorCommand, so the respin is done here. If it
                // fails as well, that is only logged, and the throw below still passes on the
                // erase error.
                RestartSpindle();
            }
            catch (const zyn_Exception& e2)
            {
                log_DBG_m(dbg_NORM, "Spindle restart failed: " << e2);
            }
            throw;
        }
    }
    catch (const zyn_Error& e)
    {
        if (e.GetError() != ie_MEDIUM_BLANK)
            log_ERR_m(log_WARNING, "Got an error while attempting to mark EOD position." << e);
    }
}

// Binary search over sectors that are written up to some point and blank from there on. In 100 to
// 108 with 104 the first blank one, it reads 100, finds 104 blank, reads 102 and 103, and ends
// with low and high both at 104. The first probe is a_low itself, so an empty volume is settled
// quickly. a_high is not probed; if no blank sector turns up, ie_MEDIUM_OVERFLOW is thrown.
UInt32_t bea_DAVolume::FindFirstBlankSector(UInt32_t a_low, UInt32_t a_high)
{
    log_FUNC_CLS_m(bea_DAVolume, FindFirstBlankSector);
    const std::vector<UInt32_t>& anchors = m_ecmaUtil.GetAnchorPointers();
    std::vector<UInt8_t> sector(m_sectorSize);
    UInt32_t low = a_low, high = a_high, probe = a_low;
    bool found = false;
    while (low < high)
    {
        // An anchor sector is written whatever the data around it: the sector behind it tells
        // whether the data goes on.
        while (probe + 1 < high && std::binary_search(anchors.begin(), anchors.end(), probe))
            ++probe;
        cdb_Read12 cmd(probe, sector.data(), 1, m_sectorSize);
        try
        {
            m_scsiIO_p->Execute(cmd, bea_SCSI_TIMEOUT_c);
            low = probe + 1;
        }
        catch (const zyn_Error& e)
        {
            // Blank is the one error that steers the search. Other failures say nothing about
            // where the data ends and go to the caller.
            if (e.GetError() != ie_MEDIUM_BLANK)
                throw;
            found = true;
            high = probe;
        }
        probe = UInt32_t((UInt64_t(low) + high) / 2);
    }
    log_DBG_m(dbg_NORM, "First blank sector in range is at position " << probe);
    if (!found)
        throw zyn_Error(ie_MEDIUM_OVERFLOW, "Failed to find any blank area on volume.");
    return probe;
}

// Rewritable media trust the remembered m_eodPos; write-once media carry no end mark and are
// searched from there on. A full side is expressed as m_maxPos + 1.
void bea_DAVolume::SeekEOD()
{
    log_FUNC_CLS_m(bea_DAVolume, SeekEOD);
    if (m_eodPos > m_maxPos)
    {
        m_eodPos = m_maxPos + 1;
    }
    else if (IsWriteOnce())
    {
        try
        {
            m_eodPos = FindFirstBlankSector(m_eodPos, m_maxPos);
        }
        catch (const zyn_Error& e)
        {
            // No blank sector up to the end means a full side and is no failure.
            if (e.GetError() != ie_MEDIUM_OVERFLOW && e.GetError() != ie_MEDIUM_LBA_RANGE)
                throw;
            m_eodPos = m_maxPos + 1;
        }
    }
    m_eodPos = ValidatePosition(m_eodPos, true);
    log_DBG_m(dbg_NORM, "New position:" << m_eodPos);
    SeekPosition(m_eodPos);
    // Must follow SeekPosition, which clears the flag.
    m_atEOD = true;
}

bool bea_DAVolume::IsVolFull()
{
    return m_eodPos >= m_maxPos || IsClosed();
}

// Moves by filemarks relative to the position and lands on the mark itself. With marks 40 and 900,
// +2 from 0 gives 900, +1 from 40 gives 900 and -1 from 950 gives 900. If there are too few marks,
// ie_MEDIUM_EOM is thrown and the position stays.
void bea_DAVolume::SeekFileMark(Int32_t a_relativeFM)
{
    log_FUNC_CLS_m(bea_DAVolume, SeekFileMark);
    InvalidateSizes();
    m_atEOD = false;
    std::int64_t n = a_relativeFM;
    if (n == 0)
        return;
    const UInt64_t p = m_calcPos;
    // Index of the first mark at or behind the position, compared in 64 bits because m_calcPos is
    // wider than the table entries.
    std::size_t cur = std::size_t(std::lower_bound(m_virtualFMTbl.begin(), m_virtualFMTbl.end(), p,
                                                   [](UInt32_t a_e, UInt64_t a_p)
                                                   { return UInt64_t(a_e) < a_p; }) -
                                  m_virtualFMTbl.begin());
    const bool atP = cur < m_virtualFMTbl.size() && UInt64_t(m_virtualFMTbl[cur]) == p;
    if (n < 0)
    {
        // Standing on a mark means it has just been passed, so it counts as the first one
        // backward: -1 from 900 stays at 900.
        if (atP)
            ++n;
        while (n < 0 && cur > 0)
        {
            --cur;
            ++n;
        }
    }
    else
    {
        // cur already points at the next mark, which uses up one step. When the position is on a
        // mark, that mark does not count and the full number of steps is taken.
        if (!atP)
            --n;
        while (n > 0 && cur < m_virtualFMTbl.size())
        {
            ++cur;
            --n;
        }
    }
    if (n != 0 || cur >= m_virtualFMTbl.size())
        throw zyn_Error(ie_MEDIUM_EOM, "Filemark not found.");
    SeekPosition(m_virtualFMTbl[cur]);
}

// Free space runs from the end of data to the last sector, less the anchor sectors in between,
// which data cannot use. 1001 sectors of 512 bytes make 500 KB. Without m_atEOD the end is sought
// first, and that moves the position.
void bea_DAVolume::ReadEstimSizes()
{
    if (!m_atEOD)
        SeekEOD();
    UInt64_t freeKB = 0;
    if (m_eodPos < m_maxPos)
    {
        const UInt64_t sectors =
            UInt64_t(m_maxPos - m_eodPos) - m_ecmaUtil.CountAnchorPointsFollowingPos(m_eodPos);
        // In bytes first: sectors of 512 bytes are half a KB each.
        freeKB = sectors * m_sectorSize / 1024;
    }
    SetEstimatedSizes(GetSize(), freeKB);
}

// Tells whether the FRI has to go to the medium now, while the file on disk, its buffer and a
// margin still fit into the remaining space. If not, a_checkOffset receives the number of blocks
// that may pass before the next check; it is left untouched when the answer is true and may be
// null.
bool bea_DAVolume::MustDumpFRI(UInt32_t* a_checkOffset)
{
    log_FUNC_CLS_m(bea_DAVolume, MustDumpFRI);
    // The margin follows this volume's block size: volumes of one process may differ.
    const UInt64_t blockSize = GetBlockSize();
    const UInt64_t margin = (df_DISKFRI_BLOCKS_c + 1) * blockSize / 1024;
    const std::string uuid = GetVolumeID().ToString();
    bool missing = false;
    const UInt64_t friKB = FileKB(g_cmn.dirs.fri + uuid, missing);
    if (missing)
        log_DBG_m(dbg_DETAIL, "No FRI yet.");
    const UInt64_t bufKB = FileKB((g_cmn.dirs.tmp + "fri") + uuid, missing);
    if (missing)
        log_DBG_m(dbg_DETAIL, "No FRI buffer at the moment.");
    const UInt64_t remaining = GetEstimRemainingSize();
    const UInt64_t total = GetEstimTotalSize();
    log_DBG_m(dbg_LOW, "FRI Capacity Check:\nRemaining  = " << remaining << " KB\n"
                                                            << "FRISize   = " << friKB + bufKB
                                                            << " KB\n"
                                                            << "SafetyBuf = " << margin << " KB");
    const UInt64_t needed = friKB + bufKB + margin;
    if (remaining < needed)
    {
        log_DBG_m(dbg_LOW, "FRI must be dumped.");
        return true;
    }
    if (a_checkOffset != nullptr)
    {
        // Blocks under 1 KB would give 0 and a division by zero.
        const UInt64_t blockKB = std::max<UInt64_t>(1, blockSize / 1024);
        const UInt64_t blocksLeft = (remaining - needed) / blockKB;
        // The fuller the volume, the sooner the next check. With 28000000 KB in total, 7000000 KB
        // remaining, 600000 KB needed and 64 KB blocks, 100000 blocks are left and fill is 3, so
        // the offset is 100000 / 6 + 1 = 16667. The + 1 in the divisor guards against nothing
        // remaining, the one in the offset keeps it above 0.
        UInt64_t fill = total / (remaining + 1);
        if (fill == 0)
            fill = 1;
        const UInt64_t offset = blocksLeft / (2 * fill) + 1;
        *a_checkOffset = UInt32_t(std::min<UInt64_t>(offset, UINT32_MAX));
        log_DBG_m(dbg_LOW, "Next capacity check offset: " << *a_checkOffset);
    }
    return false;
}

// Erases the side in one long command or in chunks, depending on the settings. The capacity is
// read anew, with up to four attempts, because the loop needs the last address as the drive
// reports it now.
void bea_DAVolume::EraseAll()
{
    log_FUNC_CLS_m(bea_DAVolume, EraseAll);
    cdb_ReadCapacity cap;
    for (unsigned attempt = 0;; ++attempt)
    {
        try
        {
            if (attempt > 0)
            {
                log_DBG_m(dbg_NORM, "Retrying after failed atempt (#:" << attempt << ")...");
                m_scsiIO_p->WaitToBecomeReady(true);
            }
            m_scsiIO_p->Execute(cap, bea_SCSI_TIMEOUT_c);
            break;
        }
        catch (...)
        {
            if (attempt >= 3)
            {
                log_ERR_m(log_ERROR, "Failed to read medium capacity!");
                throw;
            }
        }
    }
    const UInt32_t n = cap.GetMaxLogBlkAddr();
    const UInt64_t mb = UInt64_t(cap.GetBlockLenght()) * n / 1048576;
    const auto start = std::chrono::steady_clock::now();
    InvalidateSizes();
    // One command for the side runs far longer than the others and so has a timeout of its own.
    if (bea_Settings::EraseSideAtOnce())
    {
        log_DBG_m(dbg_NORM, "Erasing whole medium side (" << mb << " MB) in one go...");
        cdb_EraseBlock cmd;
        try
        {
            m_scsiIO_p->Execute(cmd, bea_ERASE_SIDE_TIMEOUT_c);
        }
        catch (...)
        {
            log_ERR_m(log_WARNING, "Erase of whole medium side failed!");
            throw;
        }
    }
    else
    {
        log_DBG_m(dbg_NORM, "Erasing whole medium side (" << mb << " MB) from sector offset 0 to "
                                                          << n << "...");
        UInt32_t offset = 0;
        try
        {
            // With n = 250000 the loop runs for chunks 0, 1 and 2, with 100000, 100000 and 50000
            // sectors.
            for (UInt32_t chunk = 0; chunk <= n / s_eraseChunk; ++chunk)
            {
                UInt32_t count = s_eraseChunk;
                if (UInt64_t(offset) + count > n)
                    count = n - offset;
                cdb_EraseBlock12 cmd(offset, count);
                m_scsiIO_p->Execute(cmd, bea_SCSI_TIMEOUT_c);
                offset += count;
            }
        }
        catch (const zyn_Error& e)
        {
            // A range error ends the chunks with a warning; other errors are passed on.
            if (e.GetError() != ie_MEDIUM_LBA_RANGE)
                throw;
            log_ERR_m(log_WARNING, "LBA reported during erase. Review sector boundaries!");
        }
    }
    m_atEOD = false;
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
            .count();
    log_DBG_m(dbg_NORM, "Medium side erased after " << secs / 60 << "min (" << secs << "s).");
}

// Looks for the FRI from the second filemark on, reading block by block until one has the FRI type
// in bytes 8 to 11. True means that it starts with an FRI start record whose data begins at the
// data area; false means an FRI was found but is incomplete or malformed, and the position is then
// at its first block. If none is found, the read error that ended the search is thrown.
bool bea_DAVolume::SeekFRI()
{
    log_FUNC_CLS_m(bea_DAVolume, SeekFRI);
    bool knownMark = false;
    UInt32_t markPos = 0;
    std::vector<UInt8_t> block;
    try
    {
        Rewind();
        SeekFileMark(2);
        markPos = UInt32_t(m_calcPos);
        knownMark = true;
        block.assign(SectorsPerBlock() * m_sectorSize, 0);
        UInt32_t blockPos = 0;
        for (;;)
        {
            blockPos = UInt32_t(m_calcPos);
            Read(block.data());
            if (df_HasBlockCookie(block.data()) &&
                df_Ntoh32(*reinterpret_cast<const UInt32_t*>(block.data() + 8)) == blk_FRI_c)
                break;
        }
        // The block found is taken as the truth and the mark is moved to it. This changes the
        // table in memory only.
        if (blockPos != markPos)
        {
            log_ERR_m(log_WARNING, "FRI found at position "
                                       << blockPos << " but second filemark points to position "
                                       << markPos << "! Updating the filemark...");
            m_virtualFMTbl.back() = blockPos;
        }
        SeekPosition(blockPos);
        // The first record begins at byte 48 of the block, its type 8 bytes further on. The start
        // position read below is at byte 128, from 48 + 32 + 48.
        const UInt8_t* rec = block.data() + 48;
        UInt32_t type;
        std::memcpy(&type, rec + 8, 4);
        if (df_Ntoh32(type) == rec_FRIStart_c)
        {
            UInt32_t startPos;
            std::memcpy(&startPos, rec + 32 + 48, 4);
            startPos = df_Ntoh32(startPos);
            // An FRI that begins later describes only part of the volume and cannot stand for all
            // of it.
            if (startPos == GetDataBeginPos())
                return true;
            log_ERR_m(log_ERROR, "FRI start found at position "
                                     << blockPos
                                     << " but it only references migrated data from position "
                                     << startPos << " on. Assuming incomplete FRI.");
            return false;
        }
        log_ERR_m(log_ERROR, "FRI found at position "
                                 << blockPos << " but it starts with unexpected record type "
                                 << std::string(reinterpret_cast<const char*>(rec + 8), 4) << ". ");
        return false;
    }
    catch (const zyn_Error& e)
    {
        const UInt32_t failPos = UInt32_t(m_calcPos);
        // Some blocks were read before the failure, so the data goes on past the recorded mark,
        // which is moved to where the reading stopped. A failure right at the mark leaves the
        // table as it is.
        if (knownMark && failPos != markPos && !m_virtualFMTbl.empty())
        {
            log_ERR_m(log_WARNING, "No FRI found up to read failure at position "
                                       << failPos << " but second filemark points to position "
                                       << markPos << "! Updating the filemark...");
            m_virtualFMTbl.back() = failPos;
        }
        std::string vol;
        // The ID only serves the event text; failing to get it must not replace the read error
        // rethrown below.
        try
        {
            vol = GetVolumeID().ToString();
        }
        catch (...)
        {
        }
        log_WriteEvent(evt_ERROR, "Read failed at position " + std::to_string(failPos) +
                                      " while searching for FRI on volume '" + vol +
                                      ". Error: " + e.GetFriendly());
        throw;
    }
}

// A range of 100000 sectors is verified as 65535 and then 34465. An empty range counts as blank.
bool bea_DAVolume::RangeIsBlank(UInt32_t a_first, UInt32_t a_count)
{
    log_FUNC_CLS_m(bea_DAVolume, RangeIsBlank);
    log_DBG_m(dbg_DETAIL, "Start: " << a_first << " range: " << a_count);
    // VERIFY(10) counts 16 bits: a wider range goes in pieces.
    while (a_count > 0)
    {
        const UInt16_t n = UInt16_t(std::min<UInt32_t>(a_count, 0xFFFF));
        cdb_Verify10 cmd(a_first, n, true);
        try
        {
            m_scsiIO_p->Execute(cmd, bea_SCSI_TIMEOUT_c);
        }
        catch (const zyn_Error& e)
        {
            // For this check ie_MEDIUM_BLANK is the answer that the range is not blank, the
            // reverse of its meaning after a read.
            if (e.GetError() == ie_MEDIUM_BLANK)
                return false;
            throw;
        }
        a_first += n;
        a_count -= n;
    }
    return true;
}

// Checks that nothing is written from the position up to the end of the window, leaving out
// anchors, which are written even where no data is. From 100 with an anchor at 256 it verifies 100
// to 255 and goes on at 257. The position does not move.
bool bea_DAVolume::AtLastBlankSector()
{
    log_FUNC_CLS_m(bea_DAVolume, AtLastBlankSector);
    UInt64_t start = m_calcPos;
    // The window ends at the side's last sector.
    const UInt64_t end =
        std::min<UInt64_t>(start + s_lastBlankWindow / m_sectorSize, UInt64_t(m_maxPos) + 1);
    for (UInt32_t anchor : m_ecmaUtil.GetAnchorPointers())
    {
        if (anchor < start)
            continue;
        if (anchor >= end)
            break;
        // With the anchor right at the start there is nothing before it to verify.
        if (anchor > start && !RangeIsBlank(UInt32_t(start), UInt32_t(anchor - start)))
            return false;
        start = UInt64_t(anchor) + 1;
    }
    if (start < end)
        return RangeIsBlank(UInt32_t(start), UInt32_t(end - start));
    return true;
}

// Takes 16 bytes from a_key, so the caller has to check the length first, as Init does.
void bea_DAVolume::GuardMediaWithKey(const UInt8_t* a_key)
{
    log_FUNC_CLS_m(bea_DAVolume, GuardMediaWithKey);
    cdb_Nemlock cmd(1, 2);
    cmd.SetKey(a_key, 16);
    m_scsiIO_p->Execute(cmd, bea_SCSI_TIMEOUT_c);
}

void bea_DAVolume::GetRM()
{
    log_FUNC_CLS_m(bea_DAVolume, GetRM);
    // The reference is resolved once and kept for later calls.
    if (ipc_Corba::IsValidRef(m_rm.in()))
        return;
    ipc_CALL_m(
        [&]
        {
            CORBA::Object_var obj = ipc_Corba::ResolveRM(true);
            m_rm = tlx::i_ResourceManager::_narrow(obj.in());
            return 0;
        }());
}

// ---- layout

void bea_DAVolume::WriteVolHdr(const UInt8_t* a_buf)
{
    log_FUNC_CLS_m(bea_DAVolume, WriteVolHdr);
    InvalidateSizes();
    WriteRaw(a_buf, ecma167_Util::GetTLXVFMTOffset());
    SeekPosition(ecma167_Util::GetTLXReservedOffset() / m_sectorSize);
    if (ecma167_Util::GetTLXReservedSize() == 0)
    {
        log_DBG_m(dbg_DETAIL, "Skipping 0 byte write!");
        return;
    }
    WriteRaw(a_buf + ecma167_Util::GetTLXReservedOffset(), ecma167_Util::GetTLXReservedSize());
}

// Writes a descriptor to each anchor sector, made for that sector's own number, and then returns
// to the former position, on which Init relies for MarkEOD.
void bea_DAVolume::WriteAnchorDescriptors()
{
    log_FUNC_CLS_m(bea_DAVolume, WriteAnchorDescriptors);
    const UInt64_t back = m_calcPos;
    InvalidateSizes();
    std::vector<UInt8_t> sector(m_ecmaUtil.GetAnchorPointerSize());
    for (UInt32_t anchor : m_ecmaUtil.GetAnchorPointers())
    {
        std::fill(sector.begin(), sector.end(), 0);
        m_ecmaUtil.MakeAnchorPointer(sector.data(), anchor);
        SeekPosition(anchor);
        WriteRaw(sector.data(), UInt32_t(sector.size()));
    }
    SeekPosition(back);
}

// Puts a block at a byte offset of the header area and flushes it, then returns to the former
// position, so the tables can be updated in the middle of appending.
void bea_DAVolume::WriteTableBlock(const std::vector<UInt8_t>& a_block, UInt32_t a_offset)
{
    const UInt64_t back = m_calcPos;
    SeekPosition(a_offset / m_sectorSize);
    WriteRaw(a_block.data(), UInt32_t(a_block.size()));
    Flush();
    SeekPosition(back);
}

// Keeps the first mark and replaces the second. Marks 40 and 900 with the position at 1200 become
// 40 and 1200, so the table holds two entries at most. Sorting and removing duplicates keep it fit
// for the binary searches; a mark made twice at the same place stays one entry.
void bea_DAVolume::RecordFileMarks(UInt32_t a_count)
{
    for (UInt32_t i = 0; i < a_count; ++i)
    {
        while (m_virtualFMTbl.size() > 1)
            m_virtualFMTbl.pop_back();
        m_virtualFMTbl.push_back(UInt32_t(m_calcPos));
        std::sort(m_virtualFMTbl.begin(), m_virtualFMTbl.end());
        m_virtualFMTbl.erase(std::unique(m_virtualFMTbl.begin(), m_virtualFMTbl.end()),
                             m_virtualFMTbl.end());
    }
    // The position does not move; the mark just made lies behind the reader.
    ResetFilemarkCursor();
}

// Records the marks in memory, then writes the table to the header area. Write-once media can take
// the table just once, so it is held back until the second mark exists; until then
// LoadFilemarkTable supplies the first mark when the volume is read again.
void bea_DAVolume::WriteFileMarks(UInt32_t a_count)
{
    static const log_FunctionID s_fnID_("WriteFileMarks", "bea_DAVolume", __FILE__, __LINE__);
    log_FunctionTracer tracer_(s_fnID_, "a_count: " + std::to_string(a_count));
    // Taken before the new mark is recorded, as the check below asks about the state before this
    // call.
    const bool closedBefore = IsClosed();
    RecordFileMarks(a_count);
    if (IsWriteOnce() && m_virtualFMTbl.size() < 2)
    {
        log_DBG_m(dbg_NORM, "WORM/CWO medium! Won't write VFMT until media is closed.");
        return;
    }
    // A medium that is write-once only by setting would let the table be overwritten, so the
    // refusal comes from here.
    if (m_medium_p->IsMedTypeForced() && closedBefore && IsWriteOnce())
    {
        throw zyn_Error(ie_MEDIUM_BLANK,
                        "Blank Check:", "WORM/CWO simulation won't allow overwrite of VFM table.");
    }
    std::vector<UInt8_t> block(s_tableBlockSize, 0);
    df_Packer::WriteRecVFMT(m_virtualFMTbl, block.data(), s_tableBlockSize);
    WriteTableBlock(block, ecma167_Util::GetTLXVFMTOffset());
}

// Follows the same rule as the table: on write-once media nothing is written before the second
// mark, so WriteFileMarks has to come first.
void bea_DAVolume::AppendCloseTimeRec(zyn_Time_t a_closeTime)
{
    log_FUNC_CLS_m(bea_DAVolume, AppendCloseTimeRec);
    if (IsWriteOnce() && m_virtualFMTbl.size() < 2)
    {
        log_DBG_m(dbg_NORM, "WORM/CWO medium! Won't append volume close time until media is "
                            "closed.");
        return;
    }
    std::vector<UInt8_t> block(s_tableBlockSize, 0);
    df_Packer::WriteRecVCT(a_closeTime, block.data(), s_tableBlockSize);
    WriteTableBlock(block, ecma167_Util::GetTLXVCTOffset());
}

void bea_DAVolume::ReadVolHdr(std::vector<UInt8_t>& a_buf)
{
    ReadHeaderArea(a_buf, ecma167_Util::GetTLXVFMTOffset());
}

// Fills the buffer sector by sector from sector 0. Blank sectors from byte a_blankFrom on are
// normal, because write-once media have no table there before they are closed; they are delivered
// as zeros. Blank sectors before that mean there is no header, and the error goes up.
void bea_DAVolume::ReadHeaderArea(std::vector<UInt8_t>& a_buf, UInt32_t a_blankFrom)
{
    SeekPosition(0);
    while (m_calcPos * m_sectorSize + m_sectorSize <= a_buf.size())
    {
        const UInt64_t offset = m_calcPos * m_sectorSize;
        try
        {
            ReadRaw(a_buf.data() + offset, m_sectorSize);
        }
        catch (const zyn_Error& e)
        {
            if (e.GetError() != ie_MEDIUM_BLANK || offset < a_blankFrom)
                throw;
            std::memset(a_buf.data() + offset, 0, m_sectorSize);
            // A failed ReadRaw does not advance, so without this step the loop would stay on the
            // same sector.
            ++m_calcPos;
        }
    }
}

// Needs the recognition sequence in the header and a matching descriptor at each anchor. Once the
// anchors are being read, the position ends at the start of the data area for either result.
bool bea_DAVolume::IsECMACompliantVolume(const std::vector<UInt8_t>& a_hdr)
{
    log_FUNC_CLS_m(bea_DAVolume, IsECMACompliantVolume);
    if (!m_ecmaUtil.HdrHasVolRecognSeq(a_hdr.data()))
        return false;
    std::vector<UInt8_t> sector(m_ecmaUtil.GetAnchorPointerSize(), 0);
    for (UInt32_t anchor : m_ecmaUtil.GetAnchorPointers())
    {
        SeekPosition(anchor);
        try
        {
            ReadRaw(sector.data(), UInt32_t(sector.size()));
        }
        catch (const zyn_Error& e)
        {
            // A read error is not final by itself; the check of the buffer below decides.
            log_DBG_m(dbg_NORM, "Failed to read anchor point descritpor: " << e);
        }
        if (!m_ecmaUtil.BufHasAnchorPointer(sector.data(), anchor))
        {
            SeekPosition(GetDataBeginPos());
            return false;
        }
    }
    SeekPosition(GetDataBeginPos());
    return true;
}

// Leaves a_volInfo and the filemark table alone when it returns false, since both are filled only
// after the descriptors have been accepted. The caller can then go on to try other volume types
// with the same info.
bool bea_DAVolume::ReadTLXVolHdr(const std::vector<UInt8_t>& a_hdr, bea_VolInfo_t& a_volInfo)
{
    log_FUNC_CLS_m(bea_DAVolume, ReadTLXVolHdr);
    if (a_hdr.size() < ecma167_Util::GetVolHdrSize())
        return false;
    if (!m_ecmaUtil.HdrHasTLXPrimVolDesc(a_hdr.data(), nullptr))
    {
        log_DBG_m(dbg_NORM, "Failed to recognize primary volume descriptor!");
        return false;
    }
    const UInt8_t* area = m_ecmaUtil.GetTLXImplUseArea(a_hdr.data());
    df_VolHdrValues_t v;
    if (area == nullptr ||
        !df_BlockScanner::ReadVolHdr(area, ecma167_Util::GetTLXImplUseAreaSize(), v))
    {
        log_DBG_m(dbg_NORM, "Failed to recognize implementation use volume descriptor!");
        return false;
    }
    CopyHdrValues(v, a_volInfo);
    LoadFilemarkTable(a_hdr.data() + ecma167_Util::GetTLXVFMTOffset(), s_tableBlockSize);
    a_volInfo.closeTime = 0;
    // The close time is written only once there are two marks, so with fewer there is none to
    // read.
    if (m_virtualFMTbl.size() > 1)
        a_volInfo.closeTime =
            ReadCloseTime(a_hdr.data() + ecma167_Util::GetTLXVCTOffset(), s_tableBlockSize);
    return true;
}

void bea_DAVolume::CopyHdrValues(const df_VolHdrValues_t& a_v, bea_VolInfo_t& a_volInfo)
{
    a_volInfo.medVolID = cmn_UUID_t(a_v.volID);
    a_volInfo.poolID = cmn_UUID_t(a_v.poolID);
    a_volInfo.partID = cmn_UUID_t(a_v.partID);
    a_volInfo.blockSize = a_v.blockSize;
    a_volInfo.accessNum = a_v.numAccess;
    a_volInfo.appendNum = a_v.numAppends;
    a_volInfo.owriteNum = a_v.numOverwrites;
    a_volInfo.initTime = a_v.timeInit;
    a_volInfo.accessTime = a_v.timeAccess;
    a_volInfo.appendTime = a_v.timeWrite;
    a_volInfo.owriteTime = a_v.timeOverwrite;
    a_volInfo.medSeq = a_v.medSeq;
    a_volInfo.sysVol = false;
    a_volInfo.type = VOL_ZYN;
}

df_VolHdrValues_t bea_DAVolume::HdrValuesOf(const bea_VolInfo_t& a_volInfo, UInt32_t a_posVFMT)
{
    df_VolHdrValues_t v;
    std::memcpy(v.volID, a_volInfo.medVolID.GetBytes(), 16);
    std::memcpy(v.poolID, a_volInfo.poolID.GetBytes(), 16);
    std::memcpy(v.partID, a_volInfo.partID.GetBytes(), 16);
    v.blockSize = a_volInfo.blockSize;
    v.numAccess = a_volInfo.accessNum;
    v.numAppends = a_volInfo.appendNum;
    v.numOverwrites = a_volInfo.owriteNum;
    v.timeInit = a_volInfo.initTime;
    v.timeAccess = a_volInfo.accessTime;
    v.timeWrite = a_volInfo.appendTime;
    v.timeOverwrite = a_volInfo.owriteTime;
    v.appID = df_AppIDText();
    // The system flag is set if the system volume number is that of this very volume. The index
    // below keeps the low byte of the number.
    v.flags = a_volInfo.sysVolNum == GetVolumeNumber() ? df_volFlagSystem_c : 0;
    v.sysVolIndex = UInt8_t(a_volInfo.sysVolNum & 0xFF);
    v.posVFMT = a_posVFMT;
    v.medSeq = a_volInfo.medSeq;
    return v;
}

// Replaces the table by the one in the block. Without a readable table one mark is assumed at the
// start of the data area, which is where Init sets the first one; for a write-once volume not yet
// closed this is the normal case.
void bea_DAVolume::LoadFilemarkTable(const UInt8_t* a_block, UInt32_t a_size)
{
    log_FUNC_CLS_m(bea_DAVolume, LoadFilemarkTable);
    std::vector<UInt32_t> table;
    try
    {
        df_BlockScanner::GetFilemarks(a_block, table, a_size);
    }
    catch (const zyn_Error&)
    {
        log_DBG_m(dbg_NORM, "Failed to find Virtual Filemark Table!"
                                << " Assuming 1 FM at hardcoded position.");
        table.assign(1, GetDataBeginPos());
    }
    // The order on the medium is not relied upon: seeking and the cursor need ascending marks
    // without duplicates.
    std::sort(table.begin(), table.end());
    table.erase(std::unique(table.begin(), table.end()), table.end());
    m_virtualFMTbl = table;
    m_nextFilemark = 0;
}

// Returns 0 when the record cannot be read, so a damaged close time does not keep the volume from
// being recognised.
zyn_Time_t bea_DAVolume::ReadCloseTime(const UInt8_t* a_block, UInt32_t a_size)
{
    log_FUNC_CLS_m(bea_DAVolume, ReadCloseTime);
    try
    {
        UInt64_t t = 0;
        df_BlockScanner::GetVolCloseTime(a_block, t, a_size);
        return t;
    }
    catch (const zyn_Error& e)
    {
        log_ERR_m(log_WARNING, "Got an error while attempting to read volume close time." << e);
    }
    catch (...)
    {
        log_ERR_m(log_WARNING, "Got unknown error while attempting to read volume close time.");
    }
    return 0;
}

bool bea_DAVolume::IsAFSVolume()
{
    log_FUNC_CLS_m(bea_DAVolume, IsAFSVolume);
    static const char s_afs[] = "Archive File System";
    static const char s_vafs[] = "Vantrel Archive File System Version ";
    std::vector<UInt8_t> sector(m_sectorSize, 0);
    for (const int* s = G_logfs_primary_vol_format_sectors; *s != -1; ++s)
    {
        SeekPosition(UInt64_t(*s));
        try
        {
            ReadRaw(sector.data(), m_sectorSize);
        }
        catch (const zyn_Exception&)
        {
            // An unreadable sector does not rule out the format; the next one on the list may
            // carry the text.
            continue;
        }
        // The length tests keep the comparisons, of 19 and 36 characters, within the sector
        // buffer.
        if ((m_sectorSize >= 19 && std::memcmp(sector.data(), s_afs, 19) == 0) ||
            (m_sectorSize >= 36 && std::memcmp(sector.data(), s_vafs, 36) == 0))
            return true;
    }
    return false;
}

// Blank means that sectors 0 to 257 all report ie_MEDIUM_BLANK. One readable sector or a different
// error is enough for false, so a drive fault is not mistaken for an empty disc.
bool bea_DAVolume::IsBlankVolume()
{
    log_FUNC_CLS_m(bea_DAVolume, IsBlankVolume);
    std::vector<UInt8_t> sector(m_sectorSize, 0);
    SeekPosition(0);
    for (int i = 0; i < 258; ++i)
    {
        try
        {
            ReadRaw(sector.data(), m_sectorSize);
            return false;
        }
        catch (const zyn_Error& e)
        {
            if (e.GetError() != ie_MEDIUM_BLANK)
                return false;
            ++m_calcPos;
        }
    }
    return true;
}

// True means the header was read, false that the error is one of those expected on volumes of
// another kind, so detection may go on. Errors outside that set are rethrown, which keeps a drive
// fault from being turned into a volume type.
bool bea_DAVolume::ReadHeaderTolerant(std::vector<UInt8_t>& a_hdr, bool a_fileMarkTolerated)
{
    log_FUNC_CLS_m(bea_DAVolume, ReadHeaderTolerant);
    try
    {
        ReadVolHdr(a_hdr);
        return true;
    }
    catch (const zyn_Error& e)
    {
        const int c = e.GetError();
        if (!bea_HeaderReadEnd_c.Has(c) || (c == ie_MEDIUM_FILEMARK && !a_fileMarkTolerated))
        {
            log_DBG_m(dbg_NORM, "Got zyn_Error during medvol scan. Don't assume anything. " << e);
            throw;
        }
        log_DBG_m(dbg_NORM, "Got error during header read. Assume non-TLX volume.\nError: "
                                << e << "\nProceeding with detection!");
    }
    catch (const zyn_SysError& e)
    {
        log_DBG_m(dbg_NORM, "Got zyn_SysError during medvol scan. Unknown volume type. " << e);
        throw;
    }
    return false;
}

// Tries the formats from the most specific to the least: own header, other ECMA-167 volume, AFS,
// blank, and unknown as the last resort. The two ECMA-167 cases need a header that was read
// without error. The probes move the position, so callers have to seek afterwards.
void bea_DAVolume::ReadVolInfoFromHeader()
{
    log_FUNC_CLS_m(bea_DAVolume, ReadVolInfoFromHeader);
    bea_VolInfo_t info;
    info.volNum = GetVolumeNumber();
    info.size = GetSize();
    SetVolumeInfo(info, false);
    // The table is the medium's: a side that is not ours has none.
    m_virtualFMTbl.clear();
    m_nextFilemark = 0;
    std::vector<UInt8_t> hdr(ecma167_Util::GetVolHdrSize(), 0);
    const bool read = ReadHeaderTolerant(hdr, true);
    if (read && IsECMACompliantVolume(hdr) && ReadTLXVolHdr(hdr, info))
    {
        log_DBG_m(dbg_NORM, "Detected TLX medium volume.");
        info.type = VOL_ZYN;
    }
    else if (read && IsECMACompliantVolume(hdr))
    {
        log_DBG_m(dbg_NORM, "Detected foreign ECMA-167 compliant medium volume.");
        info.type = VOL_ECMA;
    }
    else if (IsAFSVolume())
    {
        log_DBG_m(dbg_NORM, "Detected AFS medium volume.");
        info.type = VOL_AFS;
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

// Makes the side a new, empty volume. The checks for blank write-once media, block size and media
// lock come before the header is written, so a refusal there leaves no half-written header. Errors
// from the writing steps go to the caller.
void bea_DAVolume::Init(bea_VolInfo_t& a_volInfo)
{
    static const log_FunctionID s_fnID_("Init", "bea_DAVolume", __FILE__, __LINE__);
    log_FunctionTracer tracer_(s_fnID_, "a_volNum: " + std::to_string(GetVolumeNumber()));
    if (m_medium_p->GetCurVolNumber() == GetVolumeNumber())
        SeekPosition(0);
    else
        m_medium_p->ChangeVolume(GetVolumeNumber(), 0);

    if (IsWriteOnce())
    {
        // Only media that are write-once by setting can be erased for reuse. A failed erase is
        // just logged, as the test for a blank volume below then stops the initialisation.
        if (g_cmn.envVar.reuseMedia && m_medium_p->IsMedTypeForced())
        {
            log_ERR_m(log_WARNING, "Reusing WORM/CWO forced medium... This operation may take "
                                   "last up to an hour!");
            try
            {
                EraseAll();
                m_virtualFMTbl.clear();
                ReadVolInfoFromHeader();
                SeekPosition(0);
            }
            catch (const zyn_Error& e)
            {
                log_ERR_m(log_WARNING, "Failed to erase whole medium side: " << e);
            }
            catch (...)
            {
                log_ERR_m(log_WARNING, "Failed to erase whole medium side!");
            }
        }
        // An unknown type may come from an earlier state, so it is determined afresh before the
        // medium is refused.
        if (GetVolumeType() == VOL_OTHER)
            ReadVolInfoFromHeader();
        if (GetVolumeType() != VOL_BLANK)
            throw zyn_Error(ie_BEA_INIT, "WORM/CWO medium: volume is not blank.");
    }
    SetVolumeInfo(a_volInfo, false);
    SetBlockSize(a_volInfo.blockSize);
    // Called for its exception alone: a block size that does not fit the sectors is refused here
    // and not at the first data block.
    SectorsPerBlock();

    GetRM();
    tlx::i_nlKeyItem_t item;
    ipc_Init::NlKeyItemInit(item);
    const std::string part = a_volInfo.partID.ToString();
    ipc_CALL_m((m_rm->GetNemlockKeyItemUUID(part.c_str(), item), 0));
    // The media lock is applied only if all three conditions hold. After that a failure of any
    // kind aborts with ie_BEA_INIT, so no volume is set up without the lock its partition asks
    // for.
    if (item.archEnable && item.keyIsSet && item.systEnable)
    {
        try
        {
            if (item.nlKey.length() < 16)
                throw zyn_Error(ie_INVALID_ARG, "Media-lock key is shorter than 16 bytes.");
            GuardMediaWithKey(item.nlKey.get_buffer());
            log_WriteEvent(evt_INFO, "Media locked/guarded successfully.");
        }
        catch (...)
        {
            throw zyn_Error(ie_BEA_INIT, "Error locking media with Nemlock!");
        }
    }

    std::vector<UInt8_t> hdr(ecma167_Util::GetVolHdrSize(), 0);
    m_ecmaUtil.MakeVolHeader(hdr.data(), a_volInfo.medVolID, m_medium_p->GetMediumKey(),
                             a_volInfo.poolID, a_volInfo.partID,
                             UInt16_t(m_medium_p->GetCurVolNumber()));
    UInt8_t* area = m_ecmaUtil.GetTLXImplUseArea(hdr.data());
    if (area == nullptr)
    {
        throw zyn_Error(ie_IMPOSSIBLE,
                        "Failed to get Implementation Use area in buffer just created.");
    }
    // The header stores the table's place as a sector number: a byte offset of 65536 with
    // 2048-byte sectors would be stored as 32.
    const df_VolHdrValues_t v =
        HdrValuesOf(a_volInfo, ecma167_Util::GetTLXVFMTOffset() / m_sectorSize);
    df_Packer::WriteRecTLXVolHdr(v, area, ecma167_Util::GetTLXImplUseAreaSize());

    // The header reads of a write-once side moved the position: the header belongs at sector 0.
    SeekPosition(0);
    WriteVolHdr(hdr.data());
    // RecordFileMarks keeps the first entry, so an old mark left here would stay as the first and
    // make the new one the second.
    m_virtualFMTbl.clear();
    SeekPosition(GetDataBeginPos());
    // Sets the first mark at the start of the data area. This call and the anchors after it both
    // return to that position, so MarkEOD puts the end of data right there.
    WriteFileMarks(1);
    WriteAnchorDescriptors();
    Flush();
    MarkEOD();
}

// The last digit of the hardware ID tells the side. Without an ID, as on MO media, this and
// IsSideB both return false, so one being false does not imply the other.
bool bea_DAVolume::IsSideA()
{
    const std::string& id = GetHwID();
    return !id.empty() && id.back() == 'A';
}

bool bea_DAVolume::IsSideB()
{
    const std::string& id = GetHwID();
    return !id.empty() && id.back() == 'B';
}
