#include "bea_tapevolume.h"

#include "bea_medium.h"
#include "bea_mediumend.h"

#include "cmn.h"
#include "df_pack.h"
#include "scsi_io.h"
#include "scsi_tape.h"

#include <algorithm>
#include <vector>

const char* const bea_TapeVolume::s_className = "bea_TapeVolume";

namespace
{

const char s_unknown[] = "Tape position unknown: nothing is written until it is found on the tape";

// The first bytes of a block kept to know it again (its block header).
constexpr std::size_t s_headBytes = 64;

std::string FriendlyOf(const std::exception_ptr& a_e)
{
    try
    {
        std::rethrow_exception(a_e);
    }
    catch (const zyn_Exception& e)
    {
        return e.GetFriendly();
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    catch (...)
    {
        return "failure of an unknown kind";
    }
}

} // namespace

bea_TapeVolume::bea_TapeVolume(scsi_IO* a_scsiIO_p, bea_Medium* a_medium_p, UInt32_t a_volNumber,
                               UInt32_t a_size)
    : bea_Volume(a_medium_p, a_volNumber, a_size), m_scsiIO_p(a_scsiIO_p),
      m_knownLosses(a_scsiIO_p == nullptr ? 0 : a_scsiIO_p->GetPositionLosses())
{
    static const log_FunctionID s_fnID_("bea_TapeVolume", "bea_TapeVolume", __FILE__, __LINE__);
    log_FunctionTracer tracer_(s_fnID_, "num: " + std::to_string(a_volNumber) +
                                            " size: " + std::to_string(a_size));
}

bea_TapeVolume::~bea_TapeVolume() = default;

template <class F> void bea_TapeVolume::RetryNotReady(F a_cmd)
{
    try
    {
        a_cmd();
    }
    catch (const zyn_Error& e)
    {
        if (e.GetError() != ie_SCSI_NOT_READY)
            throw;
        m_scsiIO_p->WaitToBecomeReady(true);
        a_cmd();
    }
}

UInt64_t bea_TapeVolume::GetPosition()
{
    log_FUNC_CLS_m(bea_TapeVolume, GetPosition);
    if (m_writeLost)
        NeedPosition();
    return ReadDrivePosition();
}

UInt64_t bea_TapeVolume::ReadDrivePosition()
{
    UInt64_t pos = 0;
    RetryNotReady([&] { pos = scsi_TapeReadPosition(*m_scsiIO_p, bea_SCSI_TIMEOUT_c); });
    return pos;
}

void bea_TapeVolume::WriteLost()
{
    if (m_posUnknown)
        m_writeLost = true;
}

bool bea_TapeVolume::TransportFailed() const
{
    return m_scsiIO_p->GetLastHostStatus() != 0;
}

void bea_TapeVolume::Failed(int a_code)
{
    if (!scsi_TapePositionLost(a_code))
        return;
    log_FUNC_CLS_m(bea_TapeVolume, Failed);
    if (!m_posUnknown)
        log_DBG_m(dbg_LOW, "Tape position unknown after a failure " << a_code);
    m_posUnknown = true;
    m_atEOD = false;
}

void bea_TapeVolume::Passed(const UInt8_t* a_buf, UInt32_t a_size)
{
    m_lastKnown = true;
    m_lastSize = a_size;
    m_lastHead.assign(a_buf,
                      a_buf + std::min<std::size_t>(a_buf == nullptr ? 0 : a_size, s_headBytes));
}

void bea_TapeVolume::NeedPosition()
{
    // Lost also by a command that did not go through this volume (the cartridge memory, a
    // readiness poll).
    if (m_scsiIO_p->GetPositionLosses() != m_knownLosses && !m_posUnknown)
    {
        log_FUNC_CLS_m(bea_TapeVolume, NeedPosition);
        log_DBG_m(dbg_LOW, "Tape position lost by another command of the drive");
        m_posUnknown = true;
        m_atEOD = false;
    }
    if (m_posUnknown)
        FindPosition();
}

void bea_TapeVolume::Positioned()
{
    m_posUnknown = false;
    m_writeLost = false;
    m_knownLosses = m_scsiIO_p->GetPositionLosses();
}

void bea_TapeVolume::FindPosition()
{
    log_FUNC_CLS_m(bea_TapeVolume, FindPosition);
    const UInt64_t pos = m_calcPos;
    // Without a record of what stands in front of the counted position, nothing tells that the
    // tape still holds it: the caller positions from the tape (SeekEOD, SeekPosition, Rewind).
    if (!m_lastKnown || pos == 0)
        throw zyn_Error(ie_BEA_INVPOS, s_unknown, "no record of block " + std::to_string(pos));
    // The read below records the block it reads: the comparison is with the copy taken here.
    const std::vector<UInt8_t> head = m_lastHead;
    const UInt32_t size = m_lastSize;
    // A reset or a medium change leaves the tape in the first partition.
    const int partition = GetVolumeNumber() > 1 ? int(GetVolumeNumber() - 1) : -1;
    try
    {
        // The attention of the reset that lost the position may still be waiting.
        for (unsigned attempt = 0;; ++attempt)
        {
            try
            {
                RetryNotReady(
                    [&] {
                        scsi_TapeLocate(*m_scsiIO_p, UInt32_t(pos - 1), partition,
                                        bea_SCSI_TIMEOUT_c);
                    });
                break;
            }
            catch (const zyn_Error& e)
            {
                if (e.GetError() != ie_SCSI_UNIT_ATT || attempt >= 2)
                    throw;
            }
        }
        std::vector<UInt8_t> buf(std::max<UInt32_t>(size, 1), 0);
        bool same = false;
        try
        {
            ReadRaw(buf.data(), UInt32_t(buf.size()));
            same = size != 0 && std::equal(head.begin(), head.end(), buf.begin());
        }
        catch (const zyn_Error& e)
        {
            // A file mark is read over with its condition.
            if (size != 0 || e.GetError() != ie_MEDIUM_FILEMARK)
                throw;
            same = true;
        }
        if (!same)
        {
            throw zyn_Error(ie_BEA_INVPOS, s_unknown,
                            "block " + std::to_string(pos - 1) +
                                " on the tape is not the one written there");
        }
        // What the drive wrote behind the counted blocks is no data of this volume.
        if (m_writeLost)
            scsi_TapeErase(*m_scsiIO_p, false, bea_SCSI_TIMEOUT_c);
    }
    catch (const zyn_Error& e)
    {
        if (e.GetError() == ie_BEA_INVPOS)
            throw;
        throw zyn_Error(ie_BEA_INVPOS, s_unknown,
                        "finding block " + std::to_string(pos) + " failed: " + e.GetFriendly());
    }
    m_calcPos = pos;
    Positioned();
    log_DBG_m(dbg_LOW, "Tape position found on the tape again: block " << pos);
}

void bea_TapeVolume::Erase()
{
    log_FUNC_CLS_m(bea_TapeVolume, Erase);
    NeedPosition();
    InvalidateSizes();
    scsi_TapeErase(*m_scsiIO_p, false, bea_SCSI_TIMEOUT_c);
    InvalidateEOD();
}

void bea_TapeVolume::WriteFileMarks(UInt32_t a_count)
{
    static const log_FunctionID s_fnID_("WriteFileMarks", "bea_TapeVolume", __FILE__, __LINE__);
    log_FunctionTracer tracer_(s_fnID_, "count: " + std::to_string(a_count));
    NeedPosition();
    InvalidateSizes();
    cdb_WriteFilemarks fm(a_count);
    InvalidateEOD();
    try
    {
        m_scsiIO_p->Execute(fm, bea_SCSI_TIMEOUT_c);
    }
    catch (const zyn_Error& e)
    {
        Failed(e.GetError());
        WriteLost();
        // End of medium (early warning): the marks are on the medium.
        if (e.GetError() == ie_MEDIUM_EOM)
        {
            m_calcPos += a_count;
            if (a_count != 0)
                Passed(nullptr, 0);
        }
        throw;
    }
    m_calcPos += a_count;
    if (a_count != 0)
        Passed(nullptr, 0);
}

void bea_TapeVolume::Flush()
{
    log_FUNC_CLS_m(bea_TapeVolume, Flush);
    // What the drive holds after the flush (a failed one may have lost buffered blocks) is
    // learnt from the drive again, not from what was written.
    NeedPosition();
    InvalidateSizes();
    InvalidateEOD();
    cdb_WriteFilemarks flush(0);
    try
    {
        m_scsiIO_p->Execute(flush, bea_SCSI_TIMEOUT_c);
    }
    catch (const zyn_Error& e)
    {
        Failed(e.GetError());
        throw;
    }
}

void bea_TapeVolume::SeekEOD()
{
    log_FUNC_CLS_m(bea_TapeVolume, SeekEOD);
    if (m_posUnknown && m_lastKnown)
    {
        // What the drive ran where nobody knew the position is not data: the end of data is
        // put back right behind what this volume counted, so nothing is appended behind it.
        FindPosition();
        scsi_TapeErase(*m_scsiIO_p, false, bea_SCSI_TIMEOUT_c);
        m_atEOD = true;
        return;
    }
    RetryNotReady([&] { scsi_TapeSpaceEOD(*m_scsiIO_p, bea_SCSI_TIMEOUT_c); });
    m_atEOD = true;
    m_calcPos = ReadDrivePosition();
    Positioned();
    m_lastKnown = false;
}

void bea_TapeVolume::Rewind()
{
    log_FUNC_CLS_m(bea_TapeVolume, Rewind);
    InvalidateSizes();
    InvalidateEOD();
    RetryNotReady(
        [&]
        {
            cdb_Rewind rew;
            m_scsiIO_p->Execute(rew, bea_SCSI_TIMEOUT_c);
        });
    m_calcPos = 0;
    Positioned();
    m_lastKnown = false;
}

void bea_TapeVolume::SeekPosition(UInt64_t a_pos)
{
    static const log_FunctionID s_fnID_("SeekPosition", "bea_TapeVolume", __FILE__, __LINE__);
    log_FunctionTracer tracer_(s_fnID_, " position: " + std::to_string(a_pos));
    InvalidateSizes();
    InvalidateEOD();
    RetryNotReady([&] { scsi_TapeLocate(*m_scsiIO_p, UInt32_t(a_pos), -1, bea_SCSI_TIMEOUT_c); });
    m_calcPos = a_pos;
    Positioned();
    m_lastKnown = false;
}

void bea_TapeVolume::SeekFileMark(Int32_t a_relativeFM)
{
    static const log_FunctionID s_fnID_("SeekFileMark", "bea_TapeVolume", __FILE__, __LINE__);
    log_FunctionTracer tracer_(s_fnID_, "relativeFM: " + std::to_string(a_relativeFM));
    InvalidateSizes();
    InvalidateEOD();
    scsi_TapeSpaceFilemarks(*m_scsiIO_p, a_relativeFM, bea_SCSI_TIMEOUT_c);
    m_calcPos = ReadDrivePosition();
    Positioned();
    m_lastKnown = false;
}

bool bea_TapeVolume::IsClosed()
{
    log_FUNC_CLS_m(bea_TapeVolume, IsClosed);
    if (GetVolumeType() != VOL_ZYN)
        return false;
    std::vector<UInt8_t> block(GetBlockSize(), 0);
    SeekEOD();
    if (m_calcPos <= GetDataBeginPos())
        return false;
    bool closed = false;
    try
    {
        // In front of the last file mark: the header area's lies before the data begin.
        SeekFileMark(-1);
        closed = m_calcPos >= GetDataBeginPos();
        log_DBG_m(dbg_NORM, "Last file mark at block " << m_calcPos);
    }
    catch (const zyn_Error& e)
    {
        log_DBG_m(dbg_NORM, "No file mark behind the data: " << e);
    }
    if (closed)
    {
        try
        {
            SeekFileMark(1);
            ReadCloseTimeRec(block);
        }
        catch (const zyn_Error& e)
        {
            log_DBG_m(dbg_NORM, "Nothing behind the close's file mark: " << e);
        }
    }
    SeekEOD();
    return closed;
}

bool bea_TapeVolume::SeekFRI()
{
    log_FUNC_CLS_m(bea_TapeVolume, SeekFRI);
    const UInt32_t blockSize = GetBlockSize();
    std::vector<UInt8_t> block(blockSize, 0);
    try
    {
        Rewind();
        // Past the header area's file mark and the close's.
        SeekFileMark(2);
        UInt64_t friPos = m_calcPos;
        if (ReadCloseTimeRec(block))
        {
            friPos = m_calcPos;
            ReadRaw(block.data(), blockSize);
            ++m_calcPos;
        }
        if (df_BlockProxy::VerifiedBlock(block.data(), blk_FRI_c, blockSize) == nullptr)
        {
            log_DBG_m(dbg_NORM, "No FRI block behind the close's file mark.");
            SeekEOD();
            return false;
        }
        SeekPosition(friPos);
        return true;
    }
    catch (const zyn_Exception& e)
    {
        log_DBG_m(dbg_NORM, "No FRI behind the data: " << e);
    }
    SeekEOD();
    return false;
}

bool bea_TapeVolume::ReadCloseTimeRec(std::vector<UInt8_t>& a_block)
{
    log_FUNC_CLS_m(bea_TapeVolume, ReadCloseTimeRec);
    ReadRaw(a_block.data(), UInt32_t(a_block.size()));
    ++m_calcPos;
    UInt64_t closeTime = 0;
    try
    {
        df_BlockScanner::GetVolCloseTime(a_block.data(), closeTime, UInt32_t(a_block.size()));
    }
    catch (const zyn_Error&)
    {
        return false;
    }
    VolInfo().closeTime = closeTime;
    log_DBG_m(dbg_NORM, "Close-time record found at block " << m_calcPos - 1 << ": " << closeTime);
    return true;
}

void bea_TapeVolume::WriteRaw(const UInt8_t* a_buf, UInt32_t a_size)
{
    NeedPosition();
    cdb_Write w;
    w.SetBuffer(a_buf, a_size);
    try
    {
        m_scsiIO_p->Execute(w, bea_SCSI_TIMEOUT_c);
    }
    catch (const zyn_Error& e)
    {
        Failed(e.GetError());
        WriteLost();
        // Written: into the early warning, or with the spare area running low.
        if (bea_WrittenAtEnd_c.Has(e.GetError()))
            Passed(a_buf, a_size);
        throw;
    }
    Passed(a_buf, a_size);
}

void bea_TapeVolume::ReadRaw(UInt8_t* a_buf, UInt32_t a_size)
{
    cdb_Read r;
    r.SetBuffer(a_buf, a_size);
    try
    {
        m_scsiIO_p->Execute(r, bea_SCSI_TIMEOUT_c);
    }
    catch (const zyn_Error& e)
    {
        Failed(e.GetError());
        // Passed over: a file mark, or a block of another length (not known again).
        if (e.GetError() == ie_MEDIUM_FILEMARK)
            Passed(nullptr, 0);
        else
            m_lastKnown = false;
        throw;
    }
    Passed(a_buf, a_size);
}

bool bea_TapeVolume::CanQueue()
{
    return m_scsiIO_p->CanQueue();
}

auto bea_TapeVolume::RunQueued(cdb_Command* const* a_cdbs, unsigned a_n, bool a_writes) -> QueuedSet
{
    QueuedSet set;
    std::int64_t stopMoved = -1;
    set.good =
        unsigned(m_scsiIO_p->ExecuteQueued(a_cdbs, a_n, bea_SCSI_TIMEOUT_c, set.failed, stopMoved));
    set.moved = stopMoved >= 0 ? UInt64_t(stopMoved) : set.good;
    if (set.good >= a_n)
        return set;
    if (set.failed)
    {
        try
        {
            std::rethrow_exception(set.failed);
        }
        catch (const zyn_Error& e)
        {
            set.lost = scsi_TapePositionLost(e.GetError());
        }
        catch (...)
        {
            set.lost = true;
        }
    }
    // The READs behind the last one ran nowhere; a WRITE's failure leaves the drive's position
    // to the drive, so a stopped set of WRITEs is always put back, and its data ended there.
    if (set.lost || (!a_writes && set.good + 1 >= a_n))
        return set;
    const UInt64_t to = m_calcPos + set.moved;
    try
    {
        RetryNotReady([&] { scsi_TapeLocate(*m_scsiIO_p, UInt32_t(to), -1, bea_SCSI_TIMEOUT_c); });
        if (a_writes)
            scsi_TapeErase(*m_scsiIO_p, false, bea_SCSI_TIMEOUT_c);
    }
    catch (...)
    {
        set.putBack = std::current_exception();
    }
    return set;
}

unsigned bea_TapeVolume::ReadBlocks(UInt8_t* const* a_bufs, unsigned a_n,
                                    std::exception_ptr& a_failure)
{
    a_failure = nullptr;
    if (a_n <= 1 || !m_scsiIO_p->CanQueue())
    {
        Read(a_bufs[0]);
        return 1;
    }
    const UInt32_t blockSize = GetBlockSize();
    std::vector<cdb_Read> reads(a_n);
    std::vector<cdb_Command*> cdbs(a_n);
    for (unsigned i = 0; i < a_n; ++i)
    {
        reads[i].SetBuffer(a_bufs[i], blockSize);
        cdbs[i] = &reads[i];
    }
    const QueuedSet set = RunQueued(cdbs.data(), a_n, false);
    // A file mark read is passed over on the tape but not counted, as by Read.
    m_calcPos += set.good;
    m_lastKnown = false;
    if (set.good != 0)
        Passed(a_bufs[set.good - 1], blockSize);
    if (const unsigned got = Settle(set, set.good, a_failure))
        return got;
    // Stopped by a busy drive before any block: that block by itself, which waits for the drive.
    Read(a_bufs[0]);
    return 1;
}

unsigned bea_TapeVolume::WriteBlocks(const UInt8_t* const* a_bufs, unsigned a_n,
                                     std::exception_ptr& a_failure)
{
    a_failure = nullptr;
    if (a_n <= 1 || !m_scsiIO_p->CanQueue())
        return bea_Volume::WriteBlocks(a_bufs, a_n, a_failure);
    NeedPosition();
    // Nothing known of the block in front of the set: a set that lost the position could not
    // be found again on the tape. The first block goes alone and is that record.
    if (!m_lastKnown)
        return bea_Volume::WriteBlocks(a_bufs, 1, a_failure);
    InvalidateSizes();
    const UInt32_t blockSize = GetBlockSize();
    std::vector<cdb_Write> writes(a_n);
    std::vector<cdb_Command*> cdbs(a_n);
    for (unsigned i = 0; i < a_n; ++i)
    {
        writes[i].SetBuffer(a_bufs[i], blockSize);
        cdbs[i] = &writes[i];
    }
    const QueuedSet set = RunQueued(cdbs.data(), a_n, true);
    // Counted: the blocks the drive confirmed, also the one written into the early warning.
    const unsigned counted = unsigned(set.moved);
    m_calcPos += counted;
    if (counted != 0)
        Passed(a_bufs[counted - 1], blockSize);
    m_atEOD = set.good == a_n;
    if (set.lost || set.putBack)
    {
        m_posUnknown = true;
        WriteLost();
    }
    if (const unsigned written = Settle(set, counted, a_failure))
        return written;
    // Stopped by a busy drive before any block: that block by itself, which waits for the drive.
    return bea_Volume::WriteBlocks(a_bufs, 1, a_failure);
}

UInt32_t bea_TapeVolume::FRIBlocksPerFlush()
{
    const UInt64_t blockKB = std::max<UInt64_t>(1, GetBlockSize() / 1024);
    return UInt32_t(
        std::clamp<UInt64_t>(bea_FRI_SAFETY_KB_c / 4 / blockKB, 1, s_friBlocksPerFlush));
}

unsigned bea_TapeVolume::Settle(const QueuedSet& a_set, unsigned a_counted,
                                std::exception_ptr& a_failure)
{
    std::exception_ptr failure = a_set.failed;
    if (a_set.lost)
    {
        // What the drive confirmed counts; where it stands now nobody knows.
        m_posUnknown = true;
        m_atEOD = false;
        failure = std::make_exception_ptr(zyn_Error(
            ie_BEA_INVPOS, s_unknown,
            "a set of commands from block " + std::to_string(m_calcPos - a_counted) +
                " stopped after " + std::to_string(a_counted) + ": " + FriendlyOf(a_set.failed)));
    }
    if (a_set.putBack)
    {
        // The set's own failure decides what the caller does; the put-back's goes with it.
        m_posUnknown = true;
        m_atEOD = false;
        const std::string putBack = "putting the tape back behind block " +
                                    std::to_string(m_calcPos) +
                                    " failed: " + FriendlyOf(a_set.putBack);
        try
        {
            if (!a_set.failed)
                std::rethrow_exception(a_set.putBack);
            std::rethrow_exception(a_set.failed);
        }
        catch (const zyn_Exception& e)
        {
            failure = std::make_exception_ptr(
                zyn_Error(e.GetError(), e.GetContext(),
                          a_set.failed ? e.GetDetailed() + "; " + putBack : e.GetDetailed()));
        }
        catch (...)
        {
            failure = std::make_exception_ptr(zyn_Error(ie_BEA_INVPOS, s_unknown, putBack));
        }
    }
    if (!failure)
        return a_counted;
    if (a_counted == 0)
        std::rethrow_exception(failure);
    a_failure = failure;
    return a_counted;
}

void bea_TapeVolume::ReadEstimSizes()
{
    log_FUNC_CLS_m(bea_TapeVolume, ReadEstimSizes);
    if (m_medium_p->GetCurVolNumber() != GetVolumeNumber())
        throw zyn_Error(ie_INVALID_ARG, "Estimated sizes can only be read for current volume.");
    // The sizes are read at the end of data; a caller positioned elsewhere (a close that writes
    // over an old one) gets its position back, so the next write lands where it meant.
    const UInt64_t pos = m_calcPos;
    const bool moved = !m_atEOD;
    MeasureAtEOD();
    if (moved && m_calcPos != pos)
    {
        RetryNotReady([&] { scsi_TapeLocate(*m_scsiIO_p, UInt32_t(pos), -1, bea_SCSI_TIMEOUT_c); });
        m_calcPos = pos;
        m_atEOD = false;
    }
}

void bea_TapeVolume::MeasureAtEOD()
{
    log_FUNC_CLS_m(bea_TapeVolume, MeasureAtEOD);
    if (!m_atEOD)
        SeekEOD();
    data_Log log(0x31, 0);
    cdb_LogSense ls(log);
    try
    {
        m_scsiIO_p->Execute(ls, bea_SCSI_TIMEOUT_c);
    }
    catch (const zyn_Error& e)
    {
        // A drive without the tape capacity page (virtual tapes).
        if (e.GetError() != ie_NOT_SUPPORTED)
            throw;
        log_DBG_m(dbg_NORM, "No tape capacity log page: sizes from what was written. " << e);
        EstimateFromWritten();
        return;
    }
    UInt64_t total = log.GetTotalPartCap(GetVolumeNumber() - 1);
    UInt64_t free = log.GetRemainingPartCap(GetVolumeNumber() - 1);
    if (m_medium_p->GetMediumFamily() == bmf_LTO)
    {
        total *= 1024;
        free *= 1024;
    }
    log_DBG_m(dbg_NORM, "Estimated capacity info [KB]:\ntotal: " << total << "\nfree : " << free);
    SetEstimatedSizes(total, free);
}

void bea_TapeVolume::EstimateFromWritten()
{
    log_FUNC_CLS_m(bea_TapeVolume, EstimateFromWritten);
    const UInt64_t begin = GetDataBeginPos();
    const UInt64_t blocks = m_calcPos > begin ? m_calcPos - begin : 0;
    const UInt64_t blockKB = std::max<UInt64_t>(1, UInt64_t(GetBlockSizeOrDefault()) / 1024);
    const UInt64_t used = blocks * blockKB;
    // Declared size in KB when the drive or the catalogue gave one; otherwise the volume is
    // taken as unbounded and the drive's end of medium ends it.
    const UInt64_t total = GetSize() != 0 ? UInt64_t(GetSize()) : s_unboundedKB;
    const UInt64_t free = total > used ? total - used : 0;
    log_DBG_m(dbg_NORM,
              "Estimated capacity info [KB] (written):\ntotal: " << total << "\nfree : " << free);
    SetEstimatedSizes(total, free);
}

UInt32_t bea_TapeVolume::GetBlockSizeOrDefault()
{
    try
    {
        return GetBlockSize();
    }
    catch (const zyn_Error&)
    {
        return 0;
    }
}
