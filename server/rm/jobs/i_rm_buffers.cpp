// Disk-buffer and FRI-buffer accounting: byte sums against the sizes the file systems report.
// Sums saturate instead of wrapping, so a huge request can never turn into a small one. Each
// disk-buffer reservation is in the catalogue before its job hears of it (rm_diskbuf.h): a restart
// counts what the jobs of the last run may still hold.
#include <limits>
#include <sstream>

#include "i_rm_impl.h"
#include "rm_diskbuf.h"

namespace
{

// Margin kept free on the FRI file system.
constexpr uint64_t c_friMargin = 2ULL * 1024 * 1024;

// Tests against the room left before adding, so the addition itself cannot wrap. With a_y = 10, an
// a_x of max - 10 still gives exactly max, and anything larger is held at max.
uint64_t SatAdd(uint64_t a_x, uint64_t a_y)
{
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    return a_x > max - a_y ? max : a_x + a_y;
}

// How a disk-buffer request is treated: guarded jobs are turned away when space is short,
// unconditional ones are counted even past the capacity, and refused ones end in an exception.
enum DiskBufClass_e
{
    dbc_GUARDED,
    dbc_UNCONDITIONAL,
    dbc_REFUSED
};

// A job type not listed here falls to dbc_REFUSED, so a new type that needs disk buffer has to be
// added to one of the two groups before it can reserve.
DiskBufClass_e DiskBufClass(tlx::i_JobType_e a_type)
{
    switch (a_type)
    {
    case tlx::job_MIGRATION:
    case tlx::job_ADMIN:
    case tlx::job_INIT:
    case tlx::job_RESYNC:
    case tlx::job_SCAN:
    case tlx::job_REPLACE:
    case tlx::job_READSECTOR:
    case tlx::job_MIGCOPY:
        return dbc_GUARDED;
    case tlx::job_RECALL:
    case tlx::job_BCKGRND_RECALL:
        return dbc_UNCONDITIONAL;
    default:
        return dbc_REFUSED;
    }
}

} // namespace

// A false result means a guarded job found too little room; a request larger than the whole
// capacity, or a job type without a class, throws instead. The mutex is held from the capacity
// refresh through the catalogue write to the new sum, so two jobs cannot both be granted the same
// free bytes.
CORBA::Boolean i_ResourceManager_i::ReserveDiskBuffer(tlx::i_JobID_t a_jobID,
                                                      tlx::i_FileSize_t a_jobSize,
                                                      tlx::i_JobType_e a_jobType)
{
    rm_OP_ID_m(ReserveDiskBuffer);
    cmn_MutexLock l(m_diskBuf_x);
    return ipc_ServantFrame(
        s_fnID_,
        [&]() -> CORBA::Boolean
        {
            const uint64_t size = a_jobSize;
            log_DBG_m(dbg_NORM, "[m_dbReserved, m_dbTotal, a_jobID, a_jobSize] \n["
                                    << m_dbReserved << "," << m_dbTotal << "," << a_jobID << ","
                                    << size << "]");
            // Re-reads the file system size but keeps the usage measured at start-up. If the probe
            // fails it throws, and nothing has been reserved yet.
            SetDBFSSizeLocked(false);
            // Applies to recalls too: their sum may exceed the capacity, but no single request
            // may. A size equal to m_dbTotal passes here, yet a guarded job of that size still
            // fails the strict comparison below.
            if (size > m_dbTotal)
            {
                std::ostringstream os;
                os << "Cannot allocate more diskbuffer than size of diskbuffer file system. "
                   << "Size of diskbuffer file system: " << m_dbTotal
                   << ",  Job requires: " << size;
                throw zyn_Error(ie_RM_ALLOC_DISKBUFF, "ReserveDiskBuffer", os.str(), true);
            }
            switch (DiskBufClass(a_jobType))
            {
            case dbc_GUARDED:
                // Unconditional reservations or a shrunken file system can push the sum past the
                // capacity. This has to be tested before the unsigned subtraction below, which
                // would otherwise wrap to a huge amount of free space.
                if (m_dbReserved > m_dbTotal)
                {
                    log_DBG_m(dbg_LOW, "Already reserved more than available");
                    return false;
                }
                // The comparison is strict, so at least one byte stays free. With m_dbTotal 1000
                // and m_dbReserved 600, a request for 399 is granted and one for 400 is not.
                if (m_dbTotal - m_dbReserved > size)
                {
                    // Runs before the sum changes: if the catalogue write throws, m_dbReserved
                    // still matches what was recorded.
                    dbo_DiskBufReserve(a_jobID, size, a_jobType, *m_DBThread).Execute();
                    m_dbReserved += size; // below m_dbTotal: cannot wrap
                    log_DBG_m(dbg_DETAIL, "MIG db Allocated for jobID:" << a_jobID);
                    return true;
                }
                log_DBG_m(dbg_DETAIL, "MIG db NOT Allocated for jobID:" << a_jobID);
                return false;
            case dbc_UNCONDITIONAL:
                dbo_DiskBufReserve(a_jobID, size, a_jobType, *m_DBThread).Execute();
                // Checked before the addition, because afterwards a saturated sum looks the same
                // as one that reached the limit exactly.
                if (m_dbReserved > std::numeric_limits<uint64_t>::max() - size)
                {
                    log_ERR_ID_m(s_fnID_, log_WARNING,
                                 "Disk-buffer reservations reached the largest count; job "
                                     << a_jobID << " is counted at that limit.");
                }
                m_dbReserved = SatAdd(m_dbReserved, size);
                // Only a warning, the recall goes ahead. While the sum stays above the capacity,
                // guarded jobs are turned away.
                if (m_dbReserved > m_dbTotal)
                {
                    log_ERR_ID_m(s_fnID_, log_WARNING,
                                 "Allocated more space than actually available for Recall Job");
                }
                return true;
            case dbc_REFUSED:
                break;
            }
            throw zyn_InternalError(ie_IMPOSSIBLE, "Invalid job type.", true);
        });
}

// The amount taken off the sum is what the catalogue operation reports in given, not what the
// caller claims in a_jobSize.
void i_ResourceManager_i::ReleaseDiskBuffer(tlx::i_JobID_t a_jobID, tlx::i_FileSize_t a_jobSize)
{
    rm_OP_ID_m(ReleaseDiskBuffer);
    ipc_ServantFrame(
        s_fnID_,
        [&]
        {
            // Sampled before waiting for the mutex, so a shutdown that begins later does not hide
            // a catalogue failure from the caller.
            const bool down = ipc_Corba::IsInShutdown();
            const uint64_t size = a_jobSize;
            cmn_MutexLock l(m_diskBuf_x);
            log_DBG_m(dbg_NORM, "[m_dbReserved, m_dbTotal, a_jobID, a_jobSize] \n["
                                    << m_dbReserved << "," << m_dbTotal << "," << a_jobID << ","
                                    << size << "]");
            // The job's own reservations end, nobody else's: a release the job makes again after
            // a restart (its answer lost) gives back nothing another job holds.
            uint64_t given = 0;
            try
            {
                dbo_DiskBufRelease(a_jobID, size, given, *m_DBThread).Execute();
            }
            catch (const zyn_Exception& e)
            {
                if (!down)
                {
                    throw;
                }
                // The next run counts it: the catalogue keeps the reservation.
                log_DBG_m(dbg_DETAIL,
                          "RM is going down - release not recorded: " << e.GetFriendly());
                // Leaves before the sum is touched, so m_dbReserved goes on counting the
                // reservation just as the catalogue does.
                return;
            }
            // Clamped at zero because a sum that once saturated can be smaller than the
            // reservations behind it.
            m_dbReserved = given > m_dbReserved ? 0 : m_dbReserved - given;
            // Reported after the sum is lowered, so a partial release still counts. If 500 is
            // asked for and 300 given, the sum drops by 300, the error is logged and the call
            // returns normally.
            if (given < size)
            {
                log_ERR_ID_m(s_fnID_, log_ERROR,
                             "Job released more space then actually allocated. JobID: " << a_jobID);
                return;
            }
            log_DBG_m(dbg_DETAIL, "Released DiskBuffer: " << m_dbReserved);
        });
}

// Ends whatever a vanished job still holds and then recounts the sum. A zyn_Exception is logged
// here and not passed on to the caller.
void i_ResourceManager_i::EndDiskBufOf(uint64_t a_jobID)
{
    log_FUNC_CLS_m(i_ResourceManager_i, EndDiskBufOf);
    cmn_MutexLock l(m_diskBuf_x);
    const uint64_t before = m_dbReserved;
    try
    {
        dbo_DiskBufEndJob(a_jobID, *m_DBThread).Execute();
        // The sum is the catalogue's: counted again, so that saturation leaves nothing behind.
        uint64_t rows = 0;
        uint64_t now = 0;
        dbo_DiskBufHeld(now, rows, *m_DBThread).Execute();
        // Assigned once both catalogue operations have succeeded; a failure in either leaves the
        // old sum in place.
        m_dbReserved = now;
    }
    catch (const zyn_Exception& e)
    {
        // What the catalogue still holds stays counted.
        log_ERR_m(log_ERROR, "Disk-buffer reservation of job "
                                 << a_jobID << ", which is gone, not ended: " << e.GetFriendly());
        return;
    }
    // Without a drop there is nothing to announce, and the subtraction in the event text would
    // wrap.
    if (m_dbReserved >= before)
    {
        return;
    }
    log_WriteEvent(evt_INFO,
                   "Job " + std::to_string(a_jobID) +
                       " of the last run is gone; its disk-buffer reservation is given back (" +
                       std::to_string(before - m_dbReserved) + " bytes).",
                   "", a_jobID, "");
}

// Grants the request when the free space exceeds the reserved bytes, the new size and the margin
// together. With 10 MiB available, 6 MiB reserved and 2 MiB asked for, 10 > 6 + 2 + 2 fails;
// a_shouldWait becomes true because the 6 MiB held covers the 4 MiB needed.
CORBA::Boolean i_ResourceManager_i::ReserveFRIBuffer(tlx::i_FileSize_t a_size,
                                                     CORBA::Boolean& a_shouldWait)
{
    rm_OP_ID_m(ReserveFRIBuffer);
    cmn_MutexLock l(m_friBuf_x);
    return ipc_ServantFrame(
        s_fnID_,
        [&]() -> CORBA::Boolean
        {
            const uint64_t size = a_size;
            // Probed on each call, since no FRI capacity is cached between calls.
            const uint64_t avail = m_fsSizeProbe(m_friBuf.GetFullPathRef()).bytesAvail;
            a_shouldWait = false;
            log_DBG_m(dbg_NORM, "\nFS available     : " << avail << "\nAlready reserved : "
                                                        << m_friBufReserved
                                                        << "\nRequired         : " << size);
            const uint64_t withMargin = SatAdd(size, c_friMargin);
            // A saturated sum equals the largest value, which avail cannot exceed, so an oversized
            // request is refused.
            if (avail > SatAdd(m_friBufReserved, withMargin))
            {
                m_friBufReserved += size; // below avail: cannot wrap
                log_DBG_m(dbg_NORM, "Reserved.");
                return true;
            }
            log_DBG_m(dbg_NORM, "Failed to reserve.");
            // Waiting makes sense if the reservations now held, once released, would cover this
            // size plus the margin. Otherwise the caller is told not to wait.
            a_shouldWait = m_friBufReserved >= withMargin;
            return false;
        });
}

// There is no catalogue behind this sum: the caller's size is taken as given, so it should match
// what was reserved. Releasing more than is held stops at zero instead of wrapping.
void i_ResourceManager_i::ReleaseFRIBuffer(tlx::i_FileSize_t a_size)
{
    rm_OP_ID_m(ReleaseFRIBuffer);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         const uint64_t size = a_size;
                         cmn_MutexLock l(m_friBuf_x);
                         log_DBG_m(dbg_NORM, "Releasing  : " << size);
                         m_friBufReserved = m_friBufReserved > size ? m_friBufReserved - size : 0;
                     });
}

// The method is const but locking changes the mutex, hence the cast. The value is consistent when
// read and may be outdated once the lock is gone.
uint64_t i_ResourceManager_i::GetDBReserved() const
{
    cmn_MutexLock l(const_cast<cmn_Mutex&>(m_diskBuf_x));
    return m_dbReserved;
}

uint64_t i_ResourceManager_i::GetFRIBufReserved() const
{
    cmn_MutexLock l(const_cast<cmn_Mutex&>(m_friBuf_x));
    return m_friBufReserved;
}
