#include "scsi_tape.h"

#include "cmn_global.h"
#include "log.h"
#include "zyn_exception.h"

#include <algorithm>
#include <exception>
#include <vector>

namespace
{

enum Step_e
{
    st_BLOCK,
    st_FILEMARK,
    st_END
};

// One logical object forward: a READ of one byte, which passes over a block of any length (the
// incorrect length is expected) or a file mark, and stops at the end of data. SPACE is not used:
// some targets answer it with GOOD past file marks and the end of data.
Step_e StepForward(scsi_IO& a_io, std::uint32_t a_timeoutMs)
{
    std::uint8_t byte = 0;
    cdb_Read rd;
    rd.SetBuffer(&byte, 1);
    try
    {
        a_io.Execute(rd, a_timeoutMs);
        return st_BLOCK;
    }
    catch (const zyn_Error& e)
    {
        switch (e.GetError())
        {
        case ie_MEDIUM_ILENGTH:
            return st_BLOCK;
        case ie_MEDIUM_FILEMARK:
            return st_FILEMARK;
        case ie_MEDIUM_EOD:
        case ie_MEDIUM_BLANK:
        case ie_MEDIUM_EOM:
            return st_END;
        default:
            throw;
        }
    }
}

void Rewind(scsi_IO& a_io, std::uint32_t a_timeoutMs)
{
    cdb_Rewind rew;
    a_io.Execute(rew, a_timeoutMs);
}

std::uint64_t Counted(scsi_IO& a_io)
{
    std::uint64_t pos = 0;
    if (!a_io.GetCountedPosition(pos))
    {
        throw zyn_Error(ie_SCSI_HOST, "SCSI READ POSITION failed",
                        "drive does not know its block position");
    }
    return pos;
}

// A one-byte READ that passes over one object and ends well over a block of any length or a file
// mark: a set of them ends well up to the end of data.
class PassRead : public cdb_Read
{
public:
    PassRead() { SetBuffer(&m_byte, 1); }
    int MapError(int a_code, const data_Sense_t& a_sense) const override
    {
        const int code = cdb_Read::MapError(a_code, a_sense);
        return code == ie_MEDIUM_ILENGTH || code == ie_MEDIUM_FILEMARK ? 0 : code;
    }

private:
    std::uint8_t m_byte = 0;
};

// Passes objects in sets where the transport queues (the target runs them in order, a READ at
// the end of data does not move), one at a time elsewhere.
constexpr std::size_t c_passSet = 32;

bool IsEnd(int a_code)
{
    return a_code == ie_MEDIUM_EOD || a_code == ie_MEDIUM_BLANK || a_code == ie_MEDIUM_EOM;
}

// From the counted position a_pos forward to a_block; false when the data end first. A set that
// does not end well leaves the counted position unknown: the data's end ends the positioning,
// a busy reply starts it again from a rewind, anything else is raised.
bool PassForward(scsi_IO& a_io, std::uint64_t a_pos, std::uint64_t a_block,
                 std::uint32_t a_timeoutMs)
{
    const bool queued = a_io.CanQueue();
    while (a_pos < a_block)
    {
        const std::size_t n =
            queued ? std::size_t(std::min<std::uint64_t>(c_passSet, a_block - a_pos)) : 1;
        if (n == 1)
        {
            if (StepForward(a_io, a_timeoutMs) == st_END)
                return false;
            ++a_pos;
            continue;
        }
        PassRead reads[c_passSet];
        cdb_Command* cdbs[c_passSet];
        for (std::size_t i = 0; i < n; ++i)
            cdbs[i] = &reads[i];
        std::exception_ptr failure;
        std::int64_t moved = 0;
        const std::size_t done = a_io.ExecuteQueued(cdbs, n, a_timeoutMs, failure, moved);
        a_pos += done;
        if (done == n)
            continue;
        if (failure)
        {
            try
            {
                std::rethrow_exception(failure);
            }
            catch (const zyn_Error& e)
            {
                if (IsEnd(e.GetError()))
                    return false;
                throw;
            }
        }
        Rewind(a_io, a_timeoutMs);
        a_pos = 0;
    }
    return true;
}

// Back from the counted position a_pos to a_block with one SPACE over blocks. Only a GOOD answer
// counts (the drive passed exactly that many objects); a drive that stops at a file mark or
// fails otherwise leaves the counted position unknown, and the caller rewinds. A position lost
// on the way is raised.
bool SpaceBack(scsi_IO& a_io, std::uint64_t a_pos, std::uint64_t a_block, std::uint32_t a_timeoutMs)
{
    const std::uint64_t back = a_pos - a_block;
    if (back >= (1u << 23))
        return false;
    cdb_Space sp(sp_BLOCKS, -std::int32_t(back));
    try
    {
        a_io.Execute(sp, a_timeoutMs);
    }
    catch (const zyn_Error& e)
    {
        if (scsi_TapePositionLost(e.GetError()))
            throw;
        return false;
    }
    std::uint64_t now = 0;
    return a_io.GetCountedPosition(now) && now == a_block;
}

// To a_block from where the tape is counted to stand: back by a SPACE, forward object by object;
// from a rewind where the position is not known or the SPACE did not end well. False when the
// data end first.
bool ForwardTo(scsi_IO& a_io, std::uint64_t a_block, std::uint32_t a_timeoutMs)
{
    std::uint64_t pos = 0;
    const bool known = a_io.GetCountedPosition(pos);
    if (known && pos > a_block && SpaceBack(a_io, pos, a_block, a_timeoutMs))
        return true;
    if (!known || pos > a_block)
    {
        Rewind(a_io, a_timeoutMs);
        pos = 0;
    }
    return PassForward(a_io, pos, a_block, a_timeoutMs);
}

} // namespace

bool scsi_TapeLacksPosition(scsi_IO& a_io, std::uint32_t a_timeoutMs)
{
    if (a_io.GetPositionReport() == scsi_IO::pr_UNKNOWN)
    {
        cdb_ReadPosition rp;
        a_io.Execute(rp, a_timeoutMs);
        a_io.SetPositionReport(rp.IsPositionKnown() ? scsi_IO::pr_REPORTED
                                                    : scsi_IO::pr_NOT_REPORTED);
    }
    return a_io.GetPositionReport() == scsi_IO::pr_NOT_REPORTED;
}

std::uint64_t scsi_TapeReadPosition(scsi_IO& a_io, std::uint32_t a_timeoutMs)
{
    cdb_ReadPosition rp;
    a_io.Execute(rp, a_timeoutMs);
    if (rp.IsPositionKnown())
    {
        a_io.SetPositionReport(scsi_IO::pr_REPORTED);
        return rp.GetBlockPosition();
    }
    a_io.SetPositionReport(scsi_IO::pr_NOT_REPORTED);
    return Counted(a_io);
}

void scsi_TapeLocate(scsi_IO& a_io, std::uint32_t a_block, int a_partition,
                     std::uint32_t a_timeoutMs)
{
    cdb_Locate loc(a_block);
    if (a_partition >= 0)
        loc.SetPartition(std::uint8_t(a_partition));
    // A drive that refused the command since the open refuses it again: not sent once more.
    if (a_partition >= 0 || !a_io.GetLocateRefused())
    {
        try
        {
            a_io.Execute(loc, a_timeoutMs);
            return;
        }
        catch (const zyn_Error& e)
        {
            const bool refused =
                e.GetError() == ie_NOT_SUPPORTED && a_io.GetReportSense()->GetASC() == 0x20;
            if (refused)
                a_io.SetLocateRefused();
            if (!refused || a_partition >= 0)
                throw;
        }
    }
    if (!ForwardTo(a_io, a_block, a_timeoutMs))
    {
        throw zyn_Error(ie_MEDIUM_EOD, "SCSI LOCATE(10) failed",
                        "end of data before block " + std::to_string(a_block) + " on " +
                            a_io.GetDeviceID());
    }
}

void scsi_TapeSpaceEOD(scsi_IO& a_io, std::uint32_t a_timeoutMs)
{
    std::uint64_t pos = 0;
    if (!scsi_TapeLacksPosition(a_io, a_timeoutMs))
    {
        cdb_Space eod(sp_EOD, 0);
        a_io.Execute(eod, a_timeoutMs);
        return;
    }
    if (!a_io.GetCountedPosition(pos))
        Rewind(a_io, a_timeoutMs);
    while (StepForward(a_io, a_timeoutMs) != st_END)
    {
    }
}

void scsi_TapeSpaceFilemarks(scsi_IO& a_io, std::int32_t a_count, std::uint32_t a_timeoutMs)
{
    std::uint64_t pos = 0;
    if (!scsi_TapeLacksPosition(a_io, a_timeoutMs) || !a_io.GetCountedPosition(pos) || a_count == 0)
    {
        cdb_Space sp(sp_FILEMARKS, a_count);
        a_io.Execute(sp, a_timeoutMs);
        return;
    }
    const std::string where = " on " + a_io.GetDeviceID();
    if (a_count > 0)
    {
        for (std::int32_t passed = 0; passed < a_count;)
        {
            const Step_e s = StepForward(a_io, a_timeoutMs);
            if (s == st_END)
                throw zyn_Error(ie_MEDIUM_EOD, "SCSI SPACE(6) failed", "end of data" + where);
            if (s == st_FILEMARK)
                ++passed;
        }
        return;
    }
    // Backward: the positions of the file marks in front of the current position.
    const std::uint64_t here = pos;
    std::vector<std::uint64_t> marks;
    Rewind(a_io, a_timeoutMs);
    for (std::uint64_t p = 0; p < here; ++p)
    {
        const Step_e s = StepForward(a_io, a_timeoutMs);
        if (s == st_END)
            break;
        if (s == st_FILEMARK)
            marks.push_back(p);
    }
    const std::size_t back = std::size_t(-std::int64_t(a_count));
    if (marks.size() < back)
    {
        Rewind(a_io, a_timeoutMs);
        throw zyn_Error(ie_MEDIUM_EOM, "SCSI SPACE(6) failed", "beginning of partition" + where);
    }
    if (!ForwardTo(a_io, marks[marks.size() - back], a_timeoutMs))
    {
        throw zyn_Error(ie_MEDIUM_EOD, "SCSI SPACE(6) failed", "end of data" + where);
    }
}

void scsi_TapeErase(scsi_IO& a_io, bool a_long, std::uint32_t a_timeoutMs)
{
    cdb_Erase erase(a_long);
    try
    {
        a_io.Execute(erase, a_timeoutMs);
    }
    catch (const zyn_Error& e)
    {
        if (e.GetError() != ie_NOT_SUPPORTED || a_io.GetReportSense()->GetASC() != 0x20)
            throw;
        log_FUNC_m(scsi_TapeErase);
        log_DBG_m(dbg_NORM,
                  "ERASE refused by " << a_io.GetDeviceID() << "; the next write ends the data.");
    }
}
