/*
 * Runs one migration on a worker thread, copying the blocks of a disk buffer to the volume of the
 * medium in the drive. Run calls Migrate, which waits for resources, settles the volume in
 * CheckResources, compares the on-disk FRI with the medium and hands over to WriteAll. There each
 * set of blocks is checked, stamped with the volume ID, written, and then entered in the FRI by
 * BlockDone. A full volume leads to ChangeVolume, or to RefuseSplit when the job may not continue
 * on another medium. The methods share m_medium, m_vol_p, migFile and m_status, so CheckResources
 * has to come before anything that writes. The destructor reports m_status to the job.
 */
#include "bea_migration.h"

#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <deque>
#include <vector>

#include "bea_drive.h"
#include "bea_frithread.h"
#include "bea_medium.h"
#include "bea_mediumend.h"
#include "bea_odsdrive.h"
#include "bea_odslif.h"
#include "bea_tapevolume.h"
#include "bea_volume.h"
#include "cmn.h"
#include "df_fri.h"
#include "df_pipe.h"
#include "df_threads.h"
#include "i_bea_impl.h"
#include "ipc.h"
#include "ipc_log.h"
#include "oda_paths.h"

const char* const bea_MigrationThread::s_className = "bea_MigrationThread";

namespace
{

// A write that reports the end of the medium with the data on it.
bool IsEndOfMedium(zyn_ErrorCode_e a_code)
{
    return bea_WrittenAtEnd_c.Has(a_code);
}

// A block write the medium refused: the block is not on it and is never counted.
bool IsRefusedWrite(zyn_ErrorCode_e a_code)
{
    return bea_RefusedWrite_c.Has(a_code);
}

// The directory setting and the volume ID are joined directly, so the setting has to end with its
// own separator.
std::string FriPathOf(bea_Volume& a_vol)
{
    return g_cmn.dirs.fri + a_vol.GetVolumeID().ToString();
}

} // namespace

std::string bea_MigrationThread::ODAMountDir(const std::string& a_serial)
{
    return oda_MountDir(a_serial);
}

// An empty mount directory gives an empty path instead of "/42", which would point into the root
// of the file system. With the directory "/mnt/a" and migration 42 the result is "/mnt/a/42".
std::string bea_MigrationThread::ODAMigrationFile(const std::string& a_serial, UInt64_t a_migID)
{
    const std::string dir = ODAMountDir(a_serial);
    return dir.empty() ? dir : dir + "/" + std::to_string(a_migID);
}

// Copy and replace jobs find their buffer under the migration ID, all other job types under the
// buffer ID. With migration 7 and buffer 9, a job_MIGCOPY reads "7" and another type reads "9".
std::string bea_MigrationThread::DiskBufferName(tlx::i_JobType_e a_type, UInt64_t a_migID,
                                                UInt64_t a_bufferID)
{
    const bool byMigration = a_type == tlx::job_MIGCOPY || a_type == tlx::job_REPLACE;
    return std::to_string(byMigration ? a_migID : a_bufferID);
}

// The plain no-split option wins over everything, also on ODA. The set option counts only off ODA
// and only once the set has reached its limit: with a limit of 3, a set of 3 refuses the split and
// a set of 2 allows it.
bool bea_MigrationThread::SplitRefused(bool a_noSplit, bool a_noSetSplit, bool a_oda,
                                       Int32_t a_setSize, Int32_t a_limit)
{
    if (a_noSplit)
        return true;
    if (a_oda || !a_noSetSplit)
        return false;
    // A limit of 0 or less means media sets have no size limit.
    return a_limit > 0 && a_setSize >= a_limit;
}

// A missing medium or job throws out of the constructor. The destructor does not run then, so no
// completion is reported from here in that case.
bea_MigrationThread::bea_MigrationThread(i_BackEndAgent_i& a_bea,
                                         std::shared_ptr<bea_Drive> a_drive)
    : m_counted(a_bea.ThreadCounter(), true), m_bea(a_bea), m_drive(std::move(a_drive)),
      m_drive_p(m_drive.get())
{
    log_FUNC_CLS_m(bea_MigrationThread, bea_MigrationThread);
    // Taken once: a release during the calls to the job below may take the medium from the drive.
    const std::shared_ptr<bea_Medium> medium =
        m_drive_p == nullptr ? nullptr : m_drive_p->GetMediumShared();
    if (!medium)
        throw zyn_Error(ie_PRECONDITION, "A migration needs a drive with a medium.");
    m_jobRef = m_bea.TakeJobRef();
    // The duplicate gives the local variable a reference of its own to release; m_jobRef keeps its
    // reference for the report in the destructor.
    tlx::i_Job_var job = tlx::i_Job::_duplicate(m_jobRef.job);
    if (CORBA::is_nil(job))
        throw zyn_Error(ie_PRECONDITION, "A migration needs a job.");
    m_fsc = ipc_CALL_m(job->GetFSC());
    m_rm = m_bea.GetRM();
    m_abortOnSplit = ipc_CALL_m(job->NoSplit());
    log_DBG_m(dbg_DETAIL, "m_abortOnSplit = " << (m_abortOnSplit ? 1 : 0));
    m_abortOnSetSplit = ipc_CALL_m(job->NoSetSplit());
    log_DBG_m(dbg_DETAIL, "m_abortOnSetSplit = " << (m_abortOnSetSplit ? 1 : 0));
    // Only the path is set up here. SetMigFilePath sets it again once the medium that is really
    // written is known.
    if (medium->GetMediumFamily() == ::mf_ODA)
    {
        migFile = std::make_unique<cmn_File>(
            cmn_Path(ODAMigrationFile(medium->GetSerialNumber(), m_bea.GetMigrationID())));
    }
}

// Cleanup and the report to the job have separate try blocks, so a failure while closing or
// flushing cannot suppress the report, and the handlers keep such failures from leaving the
// destructor.
bea_MigrationThread::~bea_MigrationThread()
{
    log_FUNC_CLS_m(bea_MigrationThread, ~bea_MigrationThread);
    try
    {
        log_DBG_m(dbg_LOW, "Migration completed device family = "
                               << static_cast<int>(m_drive_p->GetDeviceFamily()));
        if (m_drive_p->GetDeviceFamily() == df_DRV_ODA && migFile)
        {
            if (migFile->IsOpen())
            {
                log_DBG_m(dbg_LOW, "Migration completed closing MigFIle ");
                migFile->CloseF();
            }
            log_DBG_m(dbg_LOW, "Migration completed deleting MigFIle ");
            migFile.reset();
        }
        if (m_bea.IsAborted())
        {
            log_DBG_m(dbg_LOW, "Migration aborted.");
            log_DBG_m(dbg_LOW, "Flushing cache after aborted migration...");
            // m_vol_p was obtained from m_medium, so it is used only while that reference is held.
            // An abort that came before CheckResources leaves nothing to flush here.
            if (m_vol_p != nullptr && m_medium)
            {
                const bea_Medium::Use use(*m_medium);
                m_vol_p->Flush();
            }
        }
    }
    catch (const std::exception& e)
    {
        log_DBG_m(dbg_LOW, "Ignored at the end of the migration: " << e.what());
    }
    catch (...)
    {
        log_DBG_m(dbg_LOW, "Ignored an unknown failure at the end of the migration.");
    }
    try
    {
        m_bea.ReportCompletionToJob(m_jobRef, m_status);
    }
    catch (const std::exception& e)
    {
        log_DBG_m(dbg_LOW, "MediumOperationComplete failed: " << e.what());
    }
    catch (...)
    {
        log_DBG_m(dbg_LOW, "MediumOperationComplete failed.");
    }
}

// Turns the outcome of Migrate into m_status, then updates the volume usage and gives back or
// keeps the resources. The later steps run after a failure as well, each in its own try block, so
// one failing does not stop the next.
void bea_MigrationThread::Run(void*)
{
    log_FUNC_CLS_m(bea_MigrationThread, Run);
    try
    {
        Migrate();
        // An aborted migration never reports success to its job.
        m_status = m_bea.IsAborted() && AbortStops() ? tlx::i_ABORTED : tlx::i_SUCCEDED;
        log_DBG_m(dbg_LOW, "Reporting HW operation status to RM...");
        m_bea.ReportHWOperation(m_status);
    }
    catch (const zyn_Error& e)
    {
        log_DBG_m(dbg_LOW, "Migration failed: " << e);
        const tlx::i_CompletionStatus_e st = m_bea.HandleError(e);
        // A more exact status set deeper down is kept, such as i_DATA_ERROR from StampBlock or
        // i_FORCED_ABORT from RefuseSplit. Success is replaced because Migrate sets it before its
        // last steps, which can still throw.
        if (m_status == tlx::i_UNKNOWN || m_status == tlx::i_SUCCEDED)
            m_status = st;
    }
    catch (...)
    {
        log_DBG_m(dbg_LOW, "Migration failed with a failure of another kind.");
        // Migrate or the hardware report may fail after success was noted; that must not reach the
        // job as a success.
        if (m_status == tlx::i_SUCCEDED)
            m_status = tlx::i_UNKNOWN;
        try
        {
            m_bea.ReportHWOperation(m_status);
        }
        catch (...)
        {
            log_DBG_m(dbg_LOW, "Hardware report after a failed migration failed.");
        }
    }

    // The agent is asked again instead of using m_medium, because an exchange or a release may
    // have changed the medium meanwhile. The result can be null.
    const std::shared_ptr<bea_Medium> medium = m_bea.GetMediumShared();
    if (m_status == tlx::i_MEDIUM_ERROR || m_status == tlx::i_HW_ERROR)
    {
        log_DBG_m(dbg_NORM, "Won't update VolumeUsed in RM because of medium or hardware error.");
    }
    else if (!medium)
    {
        log_DBG_m(dbg_NORM, "Can't update VolumeUsed in RM because BEA doesn't have valid "
                            "resources.");
    }
    else
    {
        try
        {
            const zyn_Time_t closeTime = medium->GetCurrentVolume()->GetVolumeInfo().closeTime;
            m_bea.UpdateVolumeUsed(closeTime, std::time(nullptr));
        }
        catch (...)
        {
            log_ERR_m(log_WARNING, "Failed to update of volume usage!");
        }
    }
    try
    {
        // A daemon keeps its resources and only updates the volume it stands on; otherwise the
        // resources are released here.
        if (m_bea.IsDaemon())
        {
            if (medium)
            {
                // m_vol_p belongs to m_medium. If the agent now holds another medium, or no volume
                // was ever settled, the current volume of the agent's medium is taken instead.
                const bea_Volume* vol =
                    m_vol_p != nullptr && medium == m_medium ? m_vol_p : medium->GetCurrentVolume();
                m_bea.UpdateVolumeIDs(vol->GetVolumeNumber());
            }
        }
        else
        {
            m_bea.ReleaseResources();
        }
    }
    catch (...)
    {
        log_DBG_m(dbg_DETAIL, "End report of the migration failed; ignored.");
    }
}

bool bea_MigrationThread::AbortStops() const
{
    // An ODA copy or replacement writes all of its data despite an abort.
    const tlx::i_JobType_e t = m_bea.GetJobType();
    return !(m_mediaFamily == ::mf_ODA && (t == tlx::job_MIGCOPY || t == tlx::job_REPLACE));
}

bool bea_MigrationThread::IsODAInDrive() const
{
    return m_medium && m_medium->GetMediumFamily() == ::mf_ODA;
}

// Replacing m_medium may drop the last reference to the old medium. m_vol_p still points to a
// volume of that old medium, so CheckResources fetches it again before it is used.
void bea_MigrationThread::TakeMedium()
{
    m_medium = m_drive_p == nullptr ? nullptr : m_drive_p->GetMediumShared();
    if (!m_medium)
        throw zyn_InternalError(ie_FATAL_ERROR, "Medium not available after exchanging resources");
}

// Does nothing for other media or for a file already closed, so nested error paths can each call
// it.
void bea_MigrationThread::CloseMigFile()
{
    if (m_mediaFamily == ::mf_ODA && migFile && migFile->IsOpen())
        migFile->CloseF();
}

// Has to follow a change of medium, because the mount directory comes from the serial number of
// the medium in the drive. The volume change closes the file first, so the path is not altered
// under an open file.
void bea_MigrationThread::SetMigFilePath()
{
    log_FUNC_CLS_m(bea_MigrationThread, SetMigFilePath);
    if (m_mediaFamily != ::mf_ODA)
        return;
    log_DBG_m(dbg_DETAIL, "media mountpoint = " << ODAMountDir(m_medium->GetSerialNumber()));
    if (!migFile)
        migFile = std::make_unique<cmn_File>();
    migFile->SetFullPath(
        cmn_Path(ODAMigrationFile(m_medium->GetSerialNumber(), m_bea.GetMigrationID())));
}

bool bea_MigrationThread::StopRequested() const
{
    return m_bea.IsAborted() && AbortStops();
}

// The owning pointer and the raw one change together, so m_drive_p never outlives the drive it
// points to. Without a new drive the present one stays.
void bea_MigrationThread::AdoptDrive(const std::shared_ptr<bea_Drive>& a_drive)
{
    if (!a_drive)
        return;
    m_drive = a_drive;
    m_drive_p = a_drive.get();
}

// Returns false only when the job was aborted and no medium is left; a missing medium without an
// abort is an error. This sets m_mediaFamily once for the whole migration, whereas m_medium stays
// unset until CheckResources.
bool bea_MigrationThread::TakeFirstMedium()
{
    log_FUNC_CLS_m(bea_MigrationThread, TakeFirstMedium);
    std::shared_ptr<bea_Medium> medium = m_drive_p->GetMediumShared();
    if (!medium)
    {
        // The resources were withdrawn (abort) before anything was handed over.
        std::shared_ptr<bea_Drive> now = m_bea.GetDriveShared();
        if (now)
        {
            AdoptDrive(now);
            medium = m_drive_p->GetMediumShared();
        }
    }
    if (!medium)
    {
        if (m_bea.IsAborted())
        {
            log_DBG_m(dbg_LOW, "Job aborted (0). Exit.");
            return false;
        }
        throw zyn_InternalError(ie_FATAL_ERROR, "Medium not available after exchanging resources");
    }
    m_mediaFamily = static_cast<UInt8_t>(medium->GetMediumFamily());
    return true;
}

// blocksToCheck is the number of blocks that may be written before the volume is asked about its
// capacity again. At 0 MustDumpFRI is asked: false means writing may go on, true means this volume
// has to be finished. After a change the loop asks the new volume in the same way.
void bea_MigrationThread::CheckCapacity(WriteRun& a_run)
{
    log_FUNC_CLS_m(bea_MigrationThread, CheckCapacity);
    while (a_run.blocksToCheck == 0)
    {
        if (!m_vol_p->MustDumpFRI(&a_run.blocksToCheck))
            return;
        // At position 0 nothing has been written to the file, so there is nothing to compare.
        if (IsODAInDrive() && m_vol_p->GetPosition() != 0)
        {
            try
            {
                ValidateWrite(migFile.get());
            }
            catch (...)
            {
                CloseMigFile();
                throw;
            }
        }
        // RefuseSplit always throws, so the change below is reached only when a split is allowed.
        // The FRI part is ended only if StartVolume began one on this volume.
        if (AbortOnSplit())
            RefuseSplit(a_run.fri, !a_run.newVolume, true, a_run.start);
        ChangeVolume(a_run.fri, a_run.newVolume, true, a_run.start);
        a_run.newVolume = true;
        a_run.blocksToCheck = 0;
        // An abort lets ChangeVolume return without a new medium. newVolume stays true, which
        // keeps Migrate from ending an FRI part that was never begun.
        if (StopRequested())
        {
            log_DBG_m(dbg_LOW, "Job aborted (3). Stop writing to tape.");
            return;
        }
        SetMigFilePath();
        m_bea.LogDriveEvents(eWriteStart);
    }
}

// Begins the FRI part of the volume and writes the block that FRIVolumeStart may return in front
// of the data. newVolume is cleared first, so that a failure from here on is treated as one with
// an open part.
void bea_MigrationThread::StartVolume(WriteRun& a_run)
{
    log_FUNC_CLS_m(bea_MigrationThread, StartVolume);
    a_run.newVolume = false;
    std::unique_ptr<unsigned char[]> cont(FRIVolumeStart(a_run.fri));
    if (!cont)
        return;
    log_DBG_m(dbg_DETAIL, "Parse & write cont block...");
    try
    {
        if (WriteBlock(a_run.fri, cont.get()) && AbortOnSplit())
            RefuseSplit(a_run.fri, true, false, a_run.start);
    }
    catch (...)
    {
        // CheckResources repeats the ODA checks here. If they find a write-protected or badly
        // mounted medium, that error leaves this handler in place of the write failure.
        if (m_mediaFamily == ::mf_ODA)
        {
            CloseMigFile();
            CheckResources();
        }
        throw;
    }
    // The block just written used up one of the places granted by the capacity check.
    if (a_run.blocksToCheck > 0)
        --a_run.blocksToCheck;
}

// Expects a non-empty block at the front of a_held, hence the count starts at 1. The return value
// is the number of blocks at the front that can go out together; blocks held beyond it stay for
// the next round.
unsigned bea_MigrationThread::GatherSet(df_MgrReader& a_reader, std::deque<df_DataBlock*>& a_held,
                                        UInt32_t a_blocksToCheck)
{
    unsigned n = 1;
    if (!m_vol_p->CanQueue())
        return n;
    // The set must not run past the next capacity check. If the queue took 8 blocks and 3 were
    // left to check, the limit is 3; with 0 left it is 1, so the front block still goes out.
    const size_t limit = std::min<size_t>(s_writeQueue, std::max<UInt32_t>(a_blocksToCheck, 1));
    while (a_held.size() < limit)
    {
        df_DataBlock* b = a_reader.Hold(false);
        if (b == nullptr)
            break;
        a_held.push_back(b);
    }
    // An empty block ends the set, because WriteAll drops it without writing it.
    while (n < limit && n < a_held.size() && !a_held[n]->IsEmpty())
        ++n;
    return n;
}

// Returns how many blocks from the front are on the medium, which can be 0 when WriteBlocks meets
// the end of the medium at once. A single block counts as written even then, since WriteFailed
// returns only for codes that report the data on the medium.
unsigned bea_MigrationThread::PutSet(df_FRI& a_fri, const std::deque<df_DataBlock*>& a_held,
                                     unsigned a_n, bool& a_eom)
{
    try
    {
        if (a_n == 1)
        {
            a_eom = WriteBlock(a_fri, a_held.front()->GetData(), a_held.front()->GetCheckedAt());
            return 1;
        }
        // A deque does not keep its elements in one array, which WriteBlocks needs, so the
        // pointers are copied.
        const std::vector<df_DataBlock*> set(a_held.begin(), a_held.begin() + long(a_n));
        return WriteBlocks(a_fri, set.data(), a_n, a_eom);
    }
    catch (const zyn_Error& e)
    {
        // The volume is closed while its FRI part is still open and the medium attached. The
        // refusal itself is thrown on afterwards, so the migration fails all the same.
        if (IsRefusedWrite(e.GetError()) && !m_medium->IsDetached())
            CloseAfterRefusedWrite(a_fri, e);
        throw;
    }
}

// The part of the old volume is still open here, so ValidateWrite has to run first, while m_vol_p
// and migFile still belong to it. The count of 0 makes CheckCapacity ask the new volume before its
// first block.
void bea_MigrationThread::NextVolumeAtEOM(WriteRun& a_run)
{
    if (IsODAInDrive())
        ValidateWrite(migFile.get());
    if (AbortOnSplit())
        RefuseSplit(a_run.fri, true, false, a_run.start);
    ChangeVolume(a_run.fri, false, false, a_run.start);
    a_run.newVolume = true;
    a_run.blocksToCheck = 0;
    SetMigFilePath();
    m_bea.LogDriveEvents(eWriteStart);
}

// Returns the number of blocks the caller may release, also when the volume was changed on the
// way. Blocks that did not reach the old volume are not in the count and are written to the next
// one.
unsigned bea_MigrationThread::WriteSet(WriteRun& a_run, const std::deque<df_DataBlock*>& a_held,
                                       unsigned a_n)
{
    bool eom = false;
    unsigned written = 1;
    try
    {
        written = PutSet(a_run.fri, a_held, a_n, eom);
    }
    catch (...)
    {
        CloseMigFile();
        throw;
    }
    if (!eom)
    {
        // The minimum keeps the unsigned count from wrapping below 0. With 5 left and 3 written, 2
        // remain; with 2 left and 3 written, it becomes 0.
        if (a_run.blocksToCheck > 0)
            a_run.blocksToCheck -= std::min(a_run.blocksToCheck, UInt32_t(written));
        return written;
    }
    try
    {
        NextVolumeAtEOM(a_run);
    }
    catch (const zyn_Error& e)
    {
        CloseMigFile();
        // An overflow during the change closes the volume here, and the job is aborted as well if
        // it may not split. The error is thrown on in both cases.
        if (e.GetError() == ie_MEDIUM_OVERFLOW && !m_medium->IsDetached())
        {
            bea_FRIThread::CloseMediumVolume(m_bea, *m_medium, *m_vol_p, &a_run.fri);
            if (AbortOnSplit())
                m_bea.ForceAbort();
        }
        throw;
    }
    catch (...)
    {
        CloseMigFile();
        throw;
    }
    return written;
}

void bea_MigrationThread::WriteAll(WriteRun& a_run, df_MgrReader& a_reader)
{
    log_FUNC_CLS_m(bea_MigrationThread, WriteAll);
    // The blocks taken from the disk buffer and not yet on a medium, in order; where the volume
    // queues commands, those at hand go to the drive together.
    std::deque<df_DataBlock*> held;
    // Each block popped is matched by one ReleaseHeld, so the deque and the reader stay in step. A
    // block must not be used after this.
    auto done = [&](unsigned a_n)
    {
        for (unsigned i = 0; i < a_n; ++i)
        {
            held.pop_front();
            a_reader.ReleaseHeld();
        }
    };
    for (;;)
    {
        // Hold(true) is called only when no block is left over from the last set. If the deque is
        // still empty afterwards, the data have ended.
        if (held.empty())
        {
            if (df_DataBlock* b = a_reader.Hold(true))
                held.push_back(b);
        }
        df_DataBlock* blk = held.empty() ? nullptr : held.front();
        if (blk == nullptr || StopRequested())
            return;
        // Empty blocks are released before the capacity check, so they neither use up the count
        // nor cause a change of volume.
        if (blk->IsEmpty())
        {
            done(1);
            continue;
        }
        CheckCapacity(a_run);
        // The change of volume was cut short by an abort. The block is released unwritten, and the
        // stop check above ends the loop in the next round.
        if (StopRequested())
        {
            done(1);
            continue;
        }
        if (a_run.newVolume)
            StartVolume(a_run);
        // The set: the full blocks at hand, up to the next capacity check.
        const unsigned n = GatherSet(a_reader, held, a_run.blocksToCheck);
        const unsigned written = WriteSet(a_run, held, n);
        if (StopRequested())
            log_DBG_m(dbg_LOW, "Job aborted. Stop writing to tape.");
        // Released only after WriteSet is through, since the write and the FRI scan read the block
        // memory. With 0 written the same blocks are gathered again and stamped with the ID of the
        // new volume.
        done(written);
    }
}

// The order matters: the FRI part is ended, the data are flushed, and only then is the FRI told
// that they are on the medium and the end of data marked. Low spares are not a failure of the
// migration; the volume is closed and Migrate goes on as after a normal end.
void bea_MigrationThread::EndLastVolume(df_FRI& a_fri)
{
    try
    {
        const bea_Medium::Use use(*m_medium);
        FRIVolumeEnd(a_fri, 0);
        CloseMigFile();
        FlushOrMark();
        if (IsODAInDrive())
            ValidateWrite(migFile.get());
        m_bea.UpdateVolumeUsed(0, 0);
        a_fri.DataFlushed();
        m_vol_p->MarkEOD();
    }
    catch (const zyn_Error& e)
    {
        if (e.GetError() != ie_SCSI_LOW_SPARES)
            throw;
        log_WriteEvent(evt_WARNING,
                       "Low spare sectors condition reported. Will try append FRI and close it.");
        CloseMigFile();
        bea_FRIThread::CloseMediumVolume(m_bea, *m_medium, *m_vol_p, &a_fri);
    }
}

// Low spares are left out of the marking because EndLastVolume answers them by closing the volume.
// The error is thrown on in every case.
void bea_MigrationThread::FlushOrMark()
{
    try
    {
        m_vol_p->Flush();
    }
    catch (const zyn_Error& e)
    {
        // The FRI part is ended: a failed flush leaves blocks the on-disk FRI cannot describe.
        if (e.GetError() != ie_SCSI_LOW_SPARES && !IsODAInDrive())
            MarkUnreliable("Volume " + m_vol_p->GetVolumeID().ToString() +
                           ": the data of the migration are not flushed (" + e.GetFriendly() + ")");
        throw;
    }
}

// The FRI positions come from the counted position, so a difference means the FRI points to the
// wrong blocks. A count of 1200 with the drive at 1199 fails the migration even though every write
// succeeded.
void bea_MigrationThread::CheckCountedPosition()
{
    const bea_Medium::Use use(*m_medium);
    const UInt64_t actual = m_vol_p->GetPosition();
    const UInt64_t counted = m_vol_p->GetCalcPosition();
    if (actual != counted)
    {
        throw zyn_InternalError(ie_DATA_CORRUPTION,
                                "Counted medium position (" + std::to_string(counted) + ")" +
                                    " is different from actual (" + std::to_string(actual) + ").");
    }
}

// Sets up the volume, the FRI and the reader thread, runs the write loop and ends the last volume.
// It returns early without an error when the job is aborted before writing starts; Run then works
// out the status.
void bea_MigrationThread::Migrate()
{
    log_FUNC_CLS_m(bea_MigrationThread, Migrate);
    log_DBG_m(dbg_LOW, "Starting migration. Job ID: " << m_bea.GetJobID());
    m_bea.WaitForResources();
    if (!TakeFirstMedium())
        return;
    log_EventLogger::SetQualifier("");

    // A closed volume cannot take the data, so others are requested until one can. Both ways end
    // at the end of data unless an abort came in between.
    if (CheckResources())
        m_vol_p->SeekEOD();
    else
        ExchangeResources();

    SetMigFilePath();
    const std::string bufName =
        DiskBufferName(m_bea.GetJobType(), m_bea.GetMigrationID(), m_bea.GetBufferID());
    if (m_bea.IsAborted())
    {
        log_DBG_m(dbg_LOW, "Job aborted (1). Exit.");
        return;
    }
    // Has to come after the seek, whose position it takes as the end of data, and before the first
    // write, because afterwards the old end of data is no longer known.
    CheckFRIBeforeWriting();

    cmn_MicroTime volStart;
    // The block manager and the FRI keep the block size of this first volume for the whole run,
    // also after a change of volume.
    const UInt32_t blockSize = m_vol_p->GetBlockSize();
    df_BlockManager mgr(blockSize, df_DISKBUF_BLOCKS_c, nullptr);
    df_FRI fri(m_vol_p->GetPartitionID(), m_vol_p->GetPoolID(), blockSize, false,
               m_vol_p->GetVolumeID());
    WriteRun run{fri, volStart};
    // Declared after the manager it reads from, so an exception destroys it first. It is held by
    // pointer so that it can also be ended early, before the last volume is finished.
    auto reader = std::make_unique<df_MgrReader>(mgr);
    // The reader thread deletes itself; it ends when the manager or this reader goes away.
    auto* dbr = new blk_DiskBufferReader(mgr, bufName);
    // The blocks' checksums are checked on the reader's thread, beside the drive's writes.
    dbr->CheckDataBlocks();
    dbr->Start();
    m_bea.LogDriveEvents(eWriteStart);
    // An ODA migration writes a file of its own, so counting starts at the beginning of the data
    // and not at the end of earlier migrations.
    if (m_mediaFamily == ::mf_ODA)
        m_vol_p->SetCalcPosition(m_vol_p->GetDataBeginPos());
    try
    {
        WriteAll(run, *reader);
    }
    catch (...)
    {
        // The lost position is dealt with first, because the second call writes the end of the FRI
        // and flushes behind the data already on the medium.
        EndDataAfterFailure();
        EndFRIAfterFailure(fri, run.newVolume);
        throw;
    }
    reader.reset();
    log_DBG_m(dbg_NORM, "End of data.");
    // If newVolume is still true, no FRI part was begun on the current volume and there is none to
    // end.
    if (!run.newVolume)
        EndLastVolume(fri);
    // Aborted during a change of volume: the closed volume is checked and given back; the next
    // one was never handed over.
    const bool abortedInChange = run.newVolume && StopRequested();
    if (!IsODAInDrive() && !abortedInChange)
        CheckCountedPosition();
    m_status = tlx::i_SUCCEDED;
    m_bea.LogStats(UInt64_t(volStart.Elapsed().GetMicroSec()), m_dataAmount);
    CloseMigFile();
    log_DBG_m(dbg_LOW, "Migration complete. Job ID: " << m_bea.GetJobID());
}

// Acts only on a tape whose position is unknown after a failed write. FindLostPosition is tried on
// the present session and, if the transport itself had failed, once more on a new one. Only a
// failure of that second attempt marks the medium unreliable.
void bea_MigrationThread::EndDataAfterFailure()
{
    auto* tape = dynamic_cast<bea_TapeVolume*>(m_vol_p);
    // A reference of its own keeps the medium alive throughout, even if m_medium were replaced
    // meanwhile.
    const std::shared_ptr<bea_Medium> med = m_medium;
    if (tape == nullptr || !med || med->IsDetached() || !tape->IsPositionUnknown())
        return;
    log_FUNC_CLS_m(bea_MigrationThread, EndDataAfterFailure);
    const std::string counted = std::to_string(tape->GetCalcPosition());
    try
    {
        const bea_Medium::Use use(*med);
        tape->FindLostPosition();
        return;
    }
    catch (const zyn_Exception& e)
    {
        log_DBG_m(dbg_LOW, "The data behind block " << counted << " not ended: " << e);
        // A new session helps only against a lost transport. After any other failure the first
        // attempt is the last.
        if (!tape->TransportFailed())
            return;
    }
    catch (...)
    {
        log_DBG_m(dbg_LOW, "The data behind block " << counted << " not ended.");
        return;
    }
    std::string why;
    try
    {
        m_drive_p->OpenNewSession(*med);
        const bea_Medium::Use use(*med);
        tape->FindLostPosition();
        log_DBG_m(dbg_LOW, "The data end behind block " << counted << " on a new session.");
        return;
    }
    catch (const zyn_Exception& e)
    {
        why = e.GetFriendly();
    }
    catch (const std::exception& e)
    {
        why = e.what();
    }
    catch (...)
    {
        why = "failure of an unknown kind";
    }
    MarkUnreliable("Volume " + m_vol_p->GetVolumeID().ToString() +
                   ": what the drive wrote behind block " + counted + " is not erased (" + why +
                   ")");
}

void bea_MigrationThread::MarkUnreliable(const std::string& a_text)
{
    bea_FRIThread::MarkUnreliable(m_bea, m_medium ? m_medium->GetBarcode() : std::string(), a_text);
}

// Ends the open FRI part so that the blocks written before the failure stay described. Skipped
// when no part is open, on ODA, and on a detached medium.
void bea_MigrationThread::EndFRIAfterFailure(df_FRI& a_fri, bool a_newVolume)
{
    log_FUNC_CLS_m(bea_MigrationThread, EndFRIAfterFailure);
    // A close on the way (a full or refusing medium) ended the part already.
    if (a_newVolume || !a_fri.IsVolumeOpen() || IsODAInDrive() || m_medium == nullptr ||
        m_medium->IsDetached())
        return;
    // The counted position is used and not the drive's own, which may be unknown after the
    // failure. Refused blocks are not counted, so the FRI ends behind the last block known to be
    // on the medium.
    const UInt32_t endPos = UInt32_t(m_vol_p->GetCalcPosition());
    std::string why;
    try
    {
        const bea_Medium::Use use(*m_medium);
        a_fri.MediumVolumeEnd(0, endPos, true);
        m_vol_p->Flush();
        a_fri.DataFlushed();
        log_DBG_m(dbg_LOW, "FRI of the failed migration ended at " << endPos << ".");
        // A direct-access side's next migration starts at the catalogue's end of data.
        if (dynamic_cast<bea_TapeVolume*>(m_vol_p) == nullptr)
            m_bea.UpdateVolumeUsed(0, 0);
        return;
    }
    catch (const std::exception& e)
    {
        why = e.what();
        log_DBG_m(dbg_LOW, "FRI of the failed migration not written: " << why);
    }
    // A lost session takes no command: the flush is made once more on a new one.
    auto* tape = dynamic_cast<bea_TapeVolume*>(m_vol_p);
    if (tape != nullptr && tape->TransportFailed())
    {
        // MediumVolumeEnd is not called again, as the part was ended in the first attempt; only
        // the flush and the commit behind it are repeated.
        try
        {
            m_drive_p->OpenNewSession(*m_medium);
            const bea_Medium::Use use(*m_medium);
            m_vol_p->Flush();
            a_fri.DataFlushed();
            log_DBG_m(dbg_LOW,
                      "FRI of the failed migration ended at " << endPos << " on a new session.");
            return;
        }
        catch (const std::exception& e)
        {
            why = e.what();
        }
    }
    // Fail closed: the medium may hold blocks the on-disk FRI does not describe, and the
    // catalogue keeps it from the next writer.
    MarkUnreliable("Volume " + m_vol_p->GetVolumeID().ToString() +
                   ": the data of the failed migration are not flushed to block " +
                   std::to_string(endPos) + " (" + why + ")");
}

// Compares three things: whether the volume holds data, whether the FRI file exists, and whether
// it has content. If data begin at block 3, an end of data at 3 means an empty volume and one at
// 500 means data. A mismatch goes to RecreateFRI, which throws if the rebuild fails.
void bea_MigrationThread::CheckFRIBeforeWriting()
{
    log_FUNC_CLS_m(bea_MigrationThread, CheckFRIBeforeWriting);
    const UInt64_t eod = m_vol_p->GetCalcPosition();
    UInt64_t friSize = 0;
    bool friEmpty = false;
    bool friExists = false;
    try
    {
        zyn_FileInfo_t info;
        cmn_File(cmn_Path(FriPathOf(*m_vol_p))).StatF(info);
        friSize = UInt64_t(info.size);
        // Kept apart from the size, because a missing file and an empty one both leave friSize at
        // 0 but take different ways on a volume that is not ODA.
        friEmpty = friSize == 0;
        friExists = true;
        log_DBG_m(dbg_DETAIL, "FRI size " << friSize);
    }
    catch (const zyn_Exception& e)
    {
        log_DBG_m(dbg_DETAIL, "Can't get FRI size. " << e.GetFriendly());
    }
    const std::string vol = "Vol " + std::to_string(m_vol_p->GetVolumeNumber());
    const std::string dataNoFRI = vol + ": Volume contains data, but there is no FRI on the disk.";
    const std::string friNoData = vol + ": Volume is empty, but there is FRI on the disk.";
    const std::string friBehind =
        vol + ": Volume contains data that the FRI on the disk does not describe.";
    if (IsODAInDrive())
    {
        const std::string dir = ODAMountDir(m_medium->GetSerialNumber());
        DIR* d = dir.empty() ? nullptr : opendir(dir.c_str());
        // Without a readable mount directory it is unknown whether there are data, so the
        // comparison is skipped.
        if (d == nullptr)
            return;
        unsigned names = 0;
        while (struct dirent64* e = readdir64(d))
        {
            log_DBG_m(dbg_DETAIL, "Directory Entry: " << e->d_name);
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0 ||
                std::strcmp(e->d_name, ".header") == 0)
                continue;
            // Whether there is any name decides the result; the further ones, up to eight, are
            // read for the log only.
            if (++names >= 8)
                break;
        }
        closedir(d);
        const bool hasData = names > 0;
        // Here an empty FRI file counts like a missing one, unlike in the tape case below.
        if (hasData && friSize == 0)
            RecreateFRI(dataNoFRI);
        else if (!hasData && friSize > 0)
            RecreateFRI(friNoData);
        else if (hasData && !OnDiskFRIMatches())
            RecreateFRI(friBehind);
        return;
    }
    const bool hasData = UInt64_t(m_vol_p->GetDataBeginPos()) < eod;
    // A missing file is rebuilt at once. An empty one falls through to the last case, where
    // OnDiskFRIMatches decides.
    if (hasData && friSize == 0 && !friEmpty)
        RecreateFRI(dataNoFRI);
    else if (!hasData && friSize > 0)
        RecreateFRI(friNoData);
    else if (hasData && friExists && !OnDiskFRIMatches())
        RecreateFRI(friBehind);
}

bool bea_MigrationThread::OnDiskFRIMatches()
{
    log_FUNC_CLS_m(bea_MigrationThread, OnDiskFRIMatches);
    // A migration killed before its FRI reached the disk leaves data behind the FRI's end (or
    // an empty FRI file); the close's check finds it before anything is appended behind it.
    try
    {
        bea_FRIThread::CheckOnDiskFRIConsistency(*m_medium);
        return true;
    }
    catch (const zyn_Exception& e)
    {
        // A check that could not be carried out counts as a mismatch too, so the FRI is rebuilt
        // before anything is appended.
        log_DBG_m(dbg_LOW, "On-disk FRI check failed: " << e.GetFriendly());
        return false;
    }
}

// Rebuilds the FRI of the current volume through the agent, as a list of one volume. Returning
// means the rebuild succeeded; failures of the call are logged and thrown as ie_BEA_FRI, which
// stops the migration before its first write.
void bea_MigrationThread::RecreateFRI(const std::string& a_text)
{
    log_FUNC_CLS_m(bea_MigrationThread, RecreateFRI);
    const std::string barcode = m_medium->GetBarcode();
    log_DBG_m(dbg_LOW, a_text << " Recreating FRI.");
    log_WriteEvent(evt_WARNING, a_text, "", m_bea.GetJobID(), barcode);
    const std::string failed = "Vol " + std::to_string(m_vol_p->GetVolumeNumber()) +
                               ": Failed to recreate FRI for this medium volume.";
    std::string why;
    try
    {
        tlx::i_VolInfoList_t list;
        list.length(1);
        tlx::i_VolInfo_t_var one = m_bea.GetVolInfo(m_vol_p->GetVolumeNumber());
        list[0] = one.in();
        tlx::i_BoolList_t open;
        m_bea.RecreateFastRecoveryInfo(list, false, open, tlx::i_SV_NOTHING);
    }
    catch (const tlx::i_ZynException& e)
    {
        // This handler has to stand before the one for CORBA::Exception, the base class, which
        // would otherwise take the exception. The code and the blank keep the text from being
        // empty, and an empty text means success below.
        why = std::to_string(e.errorCode) + " " + e.errorText.in();
    }
    catch (const CORBA::Exception& e)
    {
        why = ipc_CORBAExceptionToString(e);
    }
    if (why.empty())
        return;
    log_WriteEvent(evt_WARNING, failed, "", m_bea.GetJobID(), barcode);
    log_DBG_m(dbg_LOW, failed << " Error: " << why);
    // Fail closed: without an FRI that describes the data the migration does not know where they
    // end, and the failed rebuild left the drive anywhere in them.
    throw zyn_Error(ie_BEA_FRI, failed + " " + why);
}

// Checks a block and puts the ID of the current volume into its header. With a_scan the block is
// also scanned into the FRI at once; without it WriteBlocks scans it later, when the medium has
// taken it.
void bea_MigrationThread::StampBlock(df_FRI& a_fri, unsigned char* a_block, UInt32_t a_checkedAt,
                                     bool a_scan)
{
    log_FUNC_CLS_m(bea_MigrationThread, StampBlock);
    log_DBG_m(dbg_DETAIL, "Parse block & update fields...");
    try
    {
        df_BlockHeader_t* hdr =
            a_scan ? a_fri.BlockScan(a_block, a_checkedAt) : a_fri.BlockCheck(a_block, a_checkedAt);
        if (hdr != nullptr)
            std::memcpy(hdr->volUUID, m_vol_p->GetVolumeID().GetBytes(), sizeof(hdr->volUUID));
    }
    catch (...)
    {
        log_DBG_m(dbg_LOW, "*** Input disk buffer is not OK. ****");
        // Set before the error goes on, because Run keeps this status in preference to the one
        // derived from the exception.
        m_status = tlx::i_DATA_ERROR;
        throw;
    }
}

// Gives the position the next block gets in the FRI. ODA counts bytes, so the count is divided:
// with blocks of 262144 bytes, 1048576 becomes block 4. Elsewhere the count is in blocks already,
// and one in front of the data area stops the write.
UInt32_t bea_MigrationThread::WritePosition()
{
    log_FUNC_CLS_m(bea_MigrationThread, WritePosition);
    const UInt64_t counted = m_vol_p->GetCalcPosition();
    if (!IsODAInDrive() && counted < m_vol_p->GetDataBeginPos())
    {
        throw zyn_InternalError(ie_DATA_CORRUPTION, "m_mediumPos = " + std::to_string(counted) +
                                                        ", but should be >= " +
                                                        std::to_string(m_vol_p->GetDataBeginPos()));
    }
    log_DBG_m(dbg_DETAIL, "Writing block to medium on position: " << counted);
    return IsODAInDrive() ? UInt32_t(counted / m_vol_p->GetBlockSize()) : UInt32_t(counted);
}

// Only logs; the caller has already decided to treat the error as the end of the medium. Codes
// without a case of their own are reported as low spares.
void bea_MigrationThread::EndOfMedium(const zyn_Error& a_e, const char* a_what)
{
    log_FUNC_CLS_m(bea_MigrationThread, EndOfMedium);
    switch (a_e.GetError())
    {
    case ie_MEDIUM_EOM:
        log_DBG_m(dbg_LOW, "End of media detected. Will append FRI.");
        break;
    case ie_MEDIUM_LBA_RANGE:
        log_DBG_m(dbg_LOW, "LBA went out of range.");
        log_WriteEvent(evt_WARNING, std::string(a_what) + m_vol_p->GetVolumeID().ToString() +
                                        " at position " + std::to_string(m_vol_p->GetPosition()) +
                                        ". Assuming end of medium. Error: " + a_e.GetFriendly());
        break;
    default:
        log_WriteEvent(evt_WARNING,
                       "Low spare sectors condition reported. Will try append FRI and close it.");
    }
}

// Must be called from inside a catch handler, since the bare throw at its end passes on the
// exception being handled and would end the program without one. It returns only for codes that
// mean the block is on the medium but the medium is full.
void bea_MigrationThread::WriteFailed(const zyn_Error& a_e)
{
    log_FUNC_CLS_m(bea_MigrationThread, WriteFailed);
    // LBA out of range is refused here (the block is not on the medium), unlike at a flush.
    if (IsEndOfMedium(a_e.GetError()))
    {
        EndOfMedium(a_e, "Write failed on volume ");
        return;
    }
    log_DBG_m(dbg_LOW, "Write failed.");
    log_WriteEvent(evt_WARNING, "Write failed on volume " + m_vol_p->GetVolumeID().ToString() +
                                    "Error: " + a_e.GetFriendly());
    throw;
}

// Called once for each block on the medium. It enters the block in the FRI and, when the FRI asks
// for it, flushes the volume and commits. Returns true if that flush met the end of the medium.
bool bea_MigrationThread::BlockDone(df_FRI& a_fri, UInt32_t a_pos)
{
    log_FUNC_CLS_m(bea_MigrationThread, BlockDone);
    m_dataAmount += m_vol_p->GetBlockSize();
    log_DBG_m(dbg_DETAIL, "Block written. Append to FRI...");
    bool eom = false;
    bool flush = false;
    std::unique_ptr<zyn_Error> saved;
    try
    {
        a_fri.BlockWritten(a_pos, flush);
    }
    catch (const zyn_Exception& e)
    {
        log_ERR_m(log_ERROR, e.GetFriendly());
        // A failure of the FRI is put off: the volume is flushed and the blocks so far are
        // committed first, and then the saved error is thrown.
        flush = true;
        saved = std::make_unique<zyn_Error>(e.GetError(), e.GetContext(), e.GetDetailed());
    }
    if (flush)
    {
        try
        {
            m_vol_p->Flush();
        }
        catch (const zyn_Error& e)
        {
            // At a flush an address out of range counts as the end of the medium too, because no
            // single block was refused.
            if (!IsEndOfMedium(e.GetError()) && e.GetError() != ie_MEDIUM_LBA_RANGE)
                throw;
            EndOfMedium(e, "Write flush failed on volume ");
            eom = true;
        }
        m_bea.UpdateVolumeUsed(0, 0);
        // The medium holds the blocks and the resource manager their use: the FRI's commit
        // goes to the disk beside the next writes. The keeper's next commit (or the end of the
        // volume's part) waits for it and raises its failure.
        if (saved || eom)
            a_fri.DataFlushed();
        else
            a_fri.DataFlushedAsync();
    }
    if (saved)
        throw *saved;
    return eom;
}

// Returns true when the medium is full; the block is on it even so. A refused or failed block
// leaves by exception and is not entered as written.
bool bea_MigrationThread::WriteBlock(df_FRI& a_fri, unsigned char* a_block, UInt32_t a_checkedAt)
{
    log_FUNC_CLS_m(bea_MigrationThread, WriteBlock);
    // A release or hand-over that closed the drive meanwhile ends the migration here.
    const bea_Medium::Use use(*m_medium);
    StampBlock(a_fri, a_block, a_checkedAt, true);
    // Taken before the write, which moves the counted position on to the next block.
    const UInt32_t pos = WritePosition();
    bool eom = false;
    try
    {
        if (IsODAInDrive())
            m_vol_p->WriteFile(migFile.get(), a_block);
        else
            m_vol_p->Write(a_block);
    }
    catch (const zyn_Error& e)
    {
        WriteFailed(e);
        eom = true;
    }
    catch (...)
    {
        log_DBG_m(dbg_LOW, "Write failed...");
        log_WriteEvent(evt_WARNING,
                       "Write failed on volume.. " + m_vol_p->GetVolumeID().ToString());
        throw;
    }
    // BlockDone has to stay on the left: with eom first, the short-circuit would skip it, and the
    // last block of a full volume would be missing from the FRI.
    return BlockDone(a_fri, pos) || eom;
}

// Returns how many blocks from the front reached the medium, and sets a_eom when it is full. A
// return of 0 with a_eom set means the whole set goes to the next volume.
unsigned bea_MigrationThread::WriteBlocks(df_FRI& a_fri, df_DataBlock* const* a_blocks,
                                          unsigned a_n, bool& a_eom)
{
    log_FUNC_CLS_m(bea_MigrationThread, WriteBlocks);
    const bea_Medium::Use use(*m_medium);
    a_eom = false;
    const UInt32_t blockSize = m_vol_p->GetBlockSize();
    // Checked and stamped first, scanned into the FRI once the medium took them; a damaged block
    // ends the set in front of it (it is written alone, and refused, next).
    std::vector<const UInt8_t*> bufs;
    bufs.reserve(a_n);
    for (unsigned i = 0; i < a_n; ++i)
    {
        const tlx::i_CompletionStatus_e status = m_status;
        try
        {
            StampBlock(a_fri, a_blocks[i]->GetData(), a_blocks[i]->GetCheckedAt(), false);
        }
        catch (...)
        {
            if (i == 0)
                throw;
            // StampBlock has set i_DATA_ERROR, but the blocks in front are good and are still
            // written. The status is put back until the damaged block comes up as the first of its
            // set and fails there.
            m_status = status;
            break;
        }
        // Stamped with this volume: a later check (on the next volume) need not repeat it.
        a_blocks[i]->SetCheckedAt(blockSize);
        bufs.push_back(a_blocks[i]->GetData());
    }
    const UInt32_t pos = WritePosition();
    std::exception_ptr failure;
    unsigned written = 0;
    try
    {
        // An error in the middle of the set comes back in failure, together with the number of
        // blocks written before it, so those can still be entered in the FRI.
        written = m_vol_p->WriteBlocks(bufs.data(), unsigned(bufs.size()), failure);
    }
    catch (const zyn_Error& e)
    {
        WriteFailed(e);
        // An end of medium that left no block on it: the blocks go to the next volume.
        a_eom = true;
        return 0;
    }
    catch (...)
    {
        log_DBG_m(dbg_LOW, "Write failed...");
        log_WriteEvent(evt_WARNING,
                       "Write failed on volume.. " + m_vol_p->GetVolumeID().ToString());
        throw;
    }
    // The blocks lie one behind the other: with pos 100 and 3 written they are entered at 100, 101
    // and 102. This happens before the failure is looked at, so blocks on the medium are not lost
    // from the FRI.
    for (unsigned i = 0; i < written; ++i)
    {
        a_fri.BlockScan(a_blocks[i]->GetData(), blockSize);
        if (BlockDone(a_fri, pos + i))
            a_eom = true;
    }
    if (failure)
    {
        try
        {
            // Thrown again so that WriteFailed runs inside a handler and can pass it on. With 3 of
            // 5 blocks written, an end of medium returns 3 and sets a_eom, while another error
            // leaves from here.
            std::rethrow_exception(failure);
        }
        catch (const zyn_Error& e)
        {
            WriteFailed(e);
            a_eom = true;
        }
    }
    return written;
}

// The block returned, if there is one, belongs to the caller and is freed with delete[]. On ODA
// the part starts at the beginning of the data, matching the reset of the counted position;
// elsewhere it starts where the drive stands.
unsigned char* bea_MigrationThread::FRIVolumeStart(df_FRI& a_fri)
{
    log_FUNC_CLS_m(bea_MigrationThread, FRIVolumeStart);
    const UInt32_t startPos =
        m_mediaFamily == ::mf_ODA ? m_vol_p->GetDataBeginPos() : UInt32_t(m_vol_p->GetPosition());
    const std::string uuid = m_vol_p->GetVolumeID().ToString();
    log_DBG_m(dbg_LOW, "Start Pos: " << startPos << "  Remaining Capacity: "
                                     << m_vol_p->GetEstimRemainingSize() << " kB");
    log_DBG_m(dbg_NORM, "Start FRI for volume: " << uuid << ", startPos=" << startPos);
    a_fri.SetFlushBlocks(m_vol_p->FRIBlocksPerFlush());
    return a_fri.MediumVolumeStart(m_vol_p->GetVolumeID(), startPos, m_bea.GetMigrationID(),
                                   m_jobRef.beaNumber, m_bea.GetMediumKey(),
                                   m_vol_p->GetVolumeNumber(), m_fsc.in(), m_rm.in(), true);
}

// Takes the end from the real position of m_vol_p, so it has to run before the volume is closed or
// exchanged.
void bea_MigrationThread::FRIVolumeEnd(df_FRI& a_fri, UInt32_t a_status)
{
    log_FUNC_CLS_m(bea_MigrationThread, FRIVolumeEnd);
    const UInt32_t endPos = UInt32_t(m_vol_p->GetPosition());
    log_DBG_m(dbg_LOW, "Finishing FRI for this medium volume."
                           << "End Pos: " << endPos << "  Remaining Capacity: "
                           << m_vol_p->GetEstimRemainingSize() << " kB");
    log_DBG_m(dbg_NORM,
              "End FRI for volume: " << m_vol_p->GetVolumeID().ToString() << ", endPos=" << endPos);
    a_fri.MediumVolumeEnd(a_status, endPos);
}

// Takes over the drive, medium and volume now assigned to the agent, replacing those held before.
// Returns false when the volume is closed already, and the caller then has to ask for other
// resources.
bool bea_MigrationThread::CheckResources()
{
    log_FUNC_CLS_m(bea_MigrationThread, CheckResources);
    AdoptDrive(m_bea.GetDriveShared());
    TakeMedium();
    bea_Medium* medium = m_medium.get();
    if (m_mediaFamily == ::mf_ODA)
        ODAChecks();
    const UInt32_t assigned = m_bea.GetMedVolNumber();
    // The medium may still stand on another of its volumes than the one assigned.
    if (assigned != medium->GetCurVolNumber())
        medium->ChangeVolume(assigned, 0);
    m_vol_p = medium->GetCurrentVolume();
    if (m_vol_p == nullptr)
        throw zyn_Error(ie_INVALID_ARG,
                        "The medium has no volume " + std::to_string(assigned) + ".");
    if (m_vol_p->IsClosed())
    {
        log_WriteEvent(evt_WARNING,
                       "Cannot migrate to volume " + std::to_string(m_vol_p->GetVolumeNumber()) +
                           " - it appears to be closed!",
                       "", m_bea.GetJobID(), medium->GetBarcode());
        // Reports the closed volume as full, with its own close time, before another is requested.
        m_bea.UpdateVolumeFull(m_vol_p->GetVolumeInfo().closeTime);
        return false;
    }
    return true;
}

// Asks the library interface about the medium. Only write protection and mount errors leave as
// errors, after the medium was marked unreliable. If the interface is missing, gives no usable
// answer or fails with a zyn_Exception, the migration goes on without the checks.
void bea_MigrationThread::ODAChecks()
{
    log_FUNC_CLS_m(bea_MigrationThread, ODAChecks);
    bea_Medium* medium = m_medium.get();
    std::string library;
    try
    {
        tlx::i_LibrarySeq_t_var libs = ipc_CALL_m(m_rm->SelectAllLibraries());
        if (libs->length() > 0)
            library = libs[0].libraryName.in();
    }
    catch (...)
    {
        library.clear();
    }
    if (library.empty())
    {
        log_DBG_m(dbg_LOW, "Failed to get Library list from RMDB. Setting it to default values.");
        library = bea_LIFLibrary(false);
    }
    const std::string barcode = medium->GetBarcode();
    // Always throws, so nothing behind a call to it runs. The empty context marks the exception as
    // its own for the handler below.
    auto unreliable = [&](zyn_ErrorCode_e a_code)
    {
        log_DBG_m(dbg_DETAIL, (a_code == ie_MEDIUM_PROTECTED
                                   ? "Medium is write protected ,Marking it unreliable: "
                                   : "Mounting error with Medium ,Marking it unreliable: ")
                                  << barcode);
        CloseMigFile();
        throw zyn_Error(a_code, "");
    };
    try
    {
        CORBA::Object_var obj = ipc_Corba::ResolveLIF(g_cmn.si.hostName, library, false);
        tlx::i_libsdkinterface_var lif = tlx::i_libsdkinterface::_narrow(obj);
        if (CORBA::is_nil(lif))
            return;
        tlx::i_ODAMediumInfo_t_var info;
        auto* oda = dynamic_cast<bea_ODSDrive*>(m_drive_p);
        const std::string path = oda == nullptr ? std::string() : oda->GetDevicePath();
        const CORBA::LongLong rc = ipc_CALL_m(lif->GetODAMediumInfo(path.c_str(), info.out()));
        if (rc != 0 || info->capacity == 0)
            return;
        if (info->writeProtectReason != 0)
        {
            log_WriteEvent(evt_WARNING,
                           "Medium is write protected : Marking it unreliable " + barcode);
            ipc_CALL_m(
                (m_rm->MediumStatusSet(barcode.c_str(), bea_FRIThread::s_mediumUnreliable), 0));
            unreliable(ie_MEDIUM_PROTECTED);
        }
        if (info->mountStatus != 0)
        {
            log_WriteEvent(evt_WARNING,
                           "Mounting error with medium : Marking it unreliable" + barcode);
            ipc_CALL_m(
                (m_rm->MediumStatusSet(barcode.c_str(), bea_FRIThread::s_mediumUnreliable), 0));
            unreliable(ie_MEDIUM_MEDERR);
        }
    }
    catch (const zyn_Exception& e)
    {
        if (e.GetError() == ie_MEDIUM_PROTECTED || e.GetError() == ie_MEDIUM_MEDERR)
        {
            // An empty context means the exception came from the lambda and the file is closed
            // already. The same code from another source still goes through the lambda, which
            // closes the file and throws anew.
            if (e.GetContext().empty())
                throw;
            unreliable(e.GetError());
        }
        log_DBG_m(dbg_NORM, "ODA checks ended: " << e);
    }
}

// Asks for resources until a volume comes that is not closed, then moves to its end of data. After
// an abort it returns without a new volume, so callers must test for the abort before they use
// m_vol_p.
void bea_MigrationThread::ExchangeResources()
{
    log_FUNC_CLS_m(bea_MigrationThread, ExchangeResources);
    do
    {
        if (m_bea.IsAborted())
            return;
        m_bea.RequestNewResources();
        m_bea.WaitForResources();
        // An abort ends the wait without resources: the old medium is gone, nothing to check.
        if (m_bea.IsAborted())
        {
            log_DBG_m(dbg_LOW, "Job aborted while waiting for new resources.");
            return;
        }
    } while (!CheckResources());
    m_vol_p->SeekEOD();
}

// Closes the full volume and gets the next one. a_newVolume says that no FRI part was begun on the
// old volume, so none is ended. The statistics are logged first, while the time and amount still
// belong to the old volume.
void bea_MigrationThread::ChangeVolume(df_FRI& a_fri, bool a_newVolume, bool a_capacity,
                                       cmn_MicroTime& a_start)
{
    log_FUNC_CLS_m(bea_MigrationThread, ChangeVolume);
    m_bea.LogStats(UInt64_t(a_start.Elapsed().GetMicroSec()), m_dataAmount);
    if (!a_newVolume)
        FRIVolumeEnd(a_fri, 0);
    CloseMigFile();
    bea_FRIThread::CloseMediumVolume(m_bea, *m_medium, *m_vol_p, &a_fri);
    ExchangeResources();
    // There is no next volume after an abort, so neither the position nor the counters are
    // touched.
    if (m_bea.IsAborted())
        return;
    if (a_capacity && m_mediaFamily == ::mf_ODA)
        m_vol_p->SetCalcPosition(m_vol_p->GetDataBeginPos());
    // The amount and the clock restart together, so each volume's statistics cover its own data
    // only.
    m_dataAmount = 0;
    a_start.Reset();
}

// Ends the volume whose medium refused a block. Failures of the close are only logged, because
// PutSet throws the refusal on afterwards and that is the error the job should see.
void bea_MigrationThread::CloseAfterRefusedWrite(df_FRI& a_fri, const zyn_Error& a_refusal)
{
    log_FUNC_CLS_m(bea_MigrationThread, CloseAfterRefusedWrite);
    log_DBG_m(dbg_LOW, "Block refused by the medium, closing the volume: " << a_refusal);
    // The FRI describes what is on the medium; the close keeps it on disk when the medium
    // takes no copy.
    try
    {
        FRIVolumeEnd(a_fri, 0);
        CloseMigFile();
        bea_FRIThread::CloseMediumVolume(m_bea, *m_medium, *m_vol_p, &a_fri);
        if (AbortOnSplit())
            m_bea.ForceAbort();
    }
    catch (const zyn_Exception& e)
    {
        log_ERR_m(log_ERROR, "Closing the volume after a refused write failed: " << e);
    }
}

// Never returns normally. The volume is closed first, so what was written stays described, and
// then the job is aborted.
void bea_MigrationThread::RefuseSplit(df_FRI& a_fri, bool a_endFRI, bool a_stats,
                                      const cmn_MicroTime& a_start)
{
    log_FUNC_CLS_m(bea_MigrationThread, RefuseSplit);
    if (a_endFRI)
        FRIVolumeEnd(a_fri, 0);
    CloseMigFile();
    bea_FRIThread::CloseMediumVolume(m_bea, *m_medium, *m_vol_p, &a_fri);
    if (a_stats)
        m_bea.LogStats(UInt64_t(a_start.Elapsed().GetMicroSec()), m_dataAmount);
    // Set before the throw, because Run keeps a status already set and would otherwise take the
    // one derived from the exception.
    m_status = tlx::i_FORCED_ABORT;
    m_bea.ForceAbort();
    throw zyn_Error(ie_BEA_TERM_EOM, "");
}

// Tells whether the job must end here and not continue on another medium. The resource manager is
// asked for the set size only when the answer depends on it.
bool bea_MigrationThread::AbortOnSplit()
{
    log_FUNC_CLS_m(bea_MigrationThread, AbortOnSplit);
    Int32_t setSize = 0;
    const bool needSet = !m_abortOnSplit && m_mediaFamily != ::mf_ODA && m_abortOnSetSplit;
    if (needSet)
    {
        const std::string setID = m_vol_p->GetMediaSetID().ToString();
        try
        {
            tlx::i_MediaSet_t_var set = ipc_CALL_m(m_rm->SelectMediaSetById(setID.c_str()));
            // A key of 0 leaves the size at 0, which is below any positive limit, so the split is
            // allowed, just as after a failed query.
            if (set->mediaSetKey != 0)
                setSize = static_cast<Int32_t>(ipc_CALL_m(
                    m_rm->GetMediaSetSize(static_cast<tlx::i_Index_t>(set->mediaSetKey))));
        }
        catch (const zyn_Error&)
        {
            log_WriteEvent(evt_WARNING,
                           "Failed to get set size for set id " + setID + ", will allow split.");
            setSize = 0;
        }
    }
    return SplitRefused(m_abortOnSplit, m_abortOnSetSplit, m_mediaFamily == ::mf_ODA, setSize,
                        g_cmn.envVar.mediaSetSize);
}

// Compares the position of the volume, in bytes, with the size of the file on the medium, then
// asks the drive for an alarm. With 1048576 bytes written and a file of 1048000 the migration
// fails. It needs m_vol_p and m_medium to be those the file was written to.
void bea_MigrationThread::ValidateWrite(cmn_File* a_file)
{
    static const log_FunctionID s_fnID_("ValidateWrite", s_className, __FILE__, __LINE__);
    log_FunctionTracer tracer_(s_fnID_, "FileName=" + std::string(a_file->GetFullPathRef()));
    const std::string path = a_file->GetFullPathRef();
    const std::string dir = ODAMountDir(m_medium->GetSerialNumber());
    log_DBG_m(dbg_LOW, "Mount Point  : " << dir);
    UInt64_t fileBytes = 0;
    try
    {
        zyn_FileInfo_t info;
        a_file->StatF(info);
        fileBytes = UInt64_t(info.size);
        log_DBG_m(dbg_LOW, "File size Bytes : " << fileBytes);
    }
    catch (const zyn_SysError& e)
    {
        if (e.GetError() == ENOENT)
        {
            log_DBG_m(dbg_DETAIL, "No file present on media.");
            throw zyn_Error(ie_FATAL_ERROR, "No Migration package found after write.");
        }
        // The size stays 0 after any other failure, so the comparison below fails unless nothing
        // was written.
        fileBytes = 0;
    }
    // Exact bytes: a write short by less than one KiB is a failed write too.
    const UInt64_t written = m_vol_p->GetPosition();
    log_DBG_m(dbg_LOW, "Filepos File size  : " << written);
    log_DBG_m(dbg_LOW, "Migrated File size : " << fileBytes);
    if (written != fileBytes)
    {
        log_DBG_m(dbg_LOW, "Write failed");
        const std::string text = "Failed to Migrate data. FileName: " + path;
        log_WriteEvent(evt_ERROR, text);
        throw zyn_Error(ie_BEA_MEDCACHE_ERR, text);
    }
    log_DBG_m(dbg_DETAIL, "Resolving Sony library Interface");
    tlx::i_libsdkinterface_var lif = bea_ResolveLIF(false);
    tlx::i_ODADriveInfo_t_var info;
    const CORBA::LongLong rc = ipc_CALL_m(lif->GetODAdriveInfo(dir.c_str(), info.out()));
    if (rc != 0)
        throw zyn_Error(ie_FATAL_ERROR, "BEA not able to Connect to Drive");
    // An alarm fails the migration even when the sizes agree.
    if (info->alarm_mainCode != 0)
    {
        log_DBG_m(dbg_LOW, "Write failed");
        const std::string text = "Got Drive Alarm after write operation. FileName: " + path;
        log_WriteEvent(evt_ERROR, text);
        throw zyn_Error(ie_BEA_MEDCACHE_ERR, text);
    }
}
