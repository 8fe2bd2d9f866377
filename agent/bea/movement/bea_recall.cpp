/*
 * Brings one migrated file back from its volume, block by block, and hands the blocks whole to a
 * shared-memory segment or a disk-buffer file. Run picks the kind of job and settles the status;
 * Recall repeats the cycle of free block, read, scan and hand-over; the destructor reports the
 * status to the job. Position has to set drive, medium and volume before a block can be read. When
 * the volume ends before the file does, ChangeMedium moves to the next medium and
 * CheckContinuation proves that the byte stream goes on exactly where it broke off. On ODA media
 * the blocks come from a package file.
 */
#include "bea_recall.h"

#include "bea_drive.h"
#include "bea_frithread.h"
#include "bea_medium.h"
#include "bea_mediumend.h"
#include "bea_mediummemory.h"
#include "bea_odslif.h"
#include "bea_odsvolume.h"
#include "bea_readahead.h"
#include "bea_volume.h"
#include "bea_volumereader.h"
#include "i_bea_impl.h"

#include "cmn.h"
#include "df_pack.h"
#include "df_pipe.h"
#include "df_records.h"
#include "df_threads.h"
#include "ipc.h"
#include "log.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

const char* const bea_RecallThread::s_className = "bea_RecallThread";

namespace
{

// Blocks read ahead of the scan: the device's next read overlaps the scan and the hand-over.
constexpr unsigned s_readAhead = 16;
// A file that needs at most this many blocks more is read on the recall thread itself: for a
// small file, starting the read-ahead's thread and handing each block across costs more than
// the overlap gains.
constexpr UInt64_t s_readInline = 2;

// Blocks still to read after a block of the file whose byte stream has a_left bytes to go, as
// the migration packs it: the stream fills the payload of the blocks that follow, the file's
// end record goes behind it or into the next block. Only a bound for the read-ahead: a file
// laid out otherwise asks for its blocks one by one beyond it.
UInt64_t BlocksLeft(UInt64_t a_left, UInt32_t a_blockSize)
{
    const UInt64_t payload = a_blockSize - df_BLKHDR_SIZE_c;
    // The stream is finished but its end record has not been seen, since the caller asks only
    // while the file is still open, so one more block must follow.
    if (a_left == 0)
        return 1;
    // Rounded up. With made-up sizes of 1000 for the block and 100 for its header, the payload is
    // 900, and 1900 bytes to go need (1900 + 899) / 900 = 3 blocks.
    const UInt64_t blocks = (a_left + payload - 1) / payload;
    // Bytes used in the last stream block, header included. In the same example 1900 bytes give
    // 100 + 99 + 1 = 200, which leaves 800 for the end record. With 1800 bytes to go the second
    // block is full at 1000, so the end record needs a third one.
    const UInt64_t lastUsed = df_BLKHDR_SIZE_c + (a_left - 1) % payload + 1;
    return lastUsed + df_RECHDR_SIZE_c + sizeof(df_RecFileEnd_t) > a_blockSize ? blocks + 1
                                                                               : blocks;
}

// Tells read errors that mean "go on with the next medium" from real failures. Recall rethrows a
// code outside this set, which fails the recall.
bool IsEndOfVolume(int a_code)
{
    return bea_RecallVolumeEnd_c.Has(a_code);
}

// A 64-bit file id of a record carries the 32-bit recall file id.
bool Carries(const UInt8_t* a_body, UInt32_t a_fileId)
{
    // Copied out because a record body need not be aligned for a 64-bit access. The whole 64 bits
    // are compared, so an id that matches only in its low 32 bits is not taken for the file.
    UInt64_t id;
    std::memcpy(&id, a_body, 8);
    return df_Ntoh64(id) == UInt64_t(a_fileId);
}

// a_index counts 8-byte fields, not bytes: index 1 reads bytes 8 to 15 of the body. The caller
// must know that the record is long enough.
UInt64_t Field64(const UInt8_t* a_body, unsigned a_index)
{
    UInt64_t v;
    std::memcpy(&v, a_body + 8 * a_index, 8);
    return df_Ntoh64(v);
}

// A barcode names the cache directory: it must be one harmless path component.
bool IsSafeComponent(const std::string& a_name)
{
    if (a_name.empty() || a_name == "." || a_name == ".." || a_name.size() > 64)
        return false;
    // Unsigned on purpose: where char is signed, a byte such as 0xC3 would be negative, fall below
    // 0x20 and be refused as a control character.
    for (unsigned char c : a_name)
    {
        if (c == '/' || c < 0x20 || c == 0x7f)
            return false;
    }
    return true;
}

// Callback of the depth-first walk: a directory arrives as FTW_DP after its contents, so rmdir
// finds it empty if these could be removed. Returning 0 keeps the walk going even when an entry
// could not be removed.
int RemoveEntry(const char* a_path, const struct stat*, int a_type, struct FTW*)
{
    if (a_type == FTW_DP)
        ::rmdir(a_path);
    else
        ::unlink(a_path);
    return 0;
}

// Accepts regular files only; lstat reports a symbolic link as itself, so a link gives false.
// a_size is left untouched on false.
bool StatSize(const std::string& a_path, UInt64_t& a_size)
{
    struct stat st;
    if (::lstat(a_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    a_size = UInt64_t(st.st_size);
    return true;
}

} // namespace

// Where the blocks of one recall go.
class bea_RecallThread::Output
{
public:
    virtual ~Output() = default;
    // The empty block to read the next one into, or null when nobody takes blocks any more.
    virtual df_DataBlock* GetFree() = 0;
    // Hands the block taken last over.
    virtual void Flush() = 0;
    // The normal end of the stream: when it returns, what was handed over is delivered or not.
    virtual void End() = 0;
    // Every one of a_flushed blocks of a_blockSize delivered (shared memory) or written and
    // synced (disk buffer).
    virtual bool Complete(UInt64_t a_flushed, UInt32_t a_blockSize) const = 0;
};

namespace
{

// Shared memory, written on the recall thread: a block goes into the ring as it is handed over,
// waiting for a slot the job frees. A failure (or the job's abort while it waits) is logged and
// ends the taking of blocks. Any way out but End (failure, abort) ends the segment failed, so the
// job sees a failed delivery, never a whole file.
class ShMemOutput : public bea_RecallThread::Output
{
public:
    ShMemOutput(UInt32_t a_blockSize, const std::atomic<bool>& a_aborted,
                const std::string& a_bufId, const std::string& a_agentId)
        : m_segment(a_bufId, a_agentId, a_blockSize, df_MEMBUF_BLOCKS_c), m_aborted(a_aborted),
          m_blk(a_blockSize)
    {
        // A failed creation does not throw out of the constructor: it sets m_failed, the first
        // GetFree returns null, and Recall ends with its "output incomplete" error.
        Try([&] { m_segment.Create(); });
    }
    // The same block is lent out each time, so its content is gone after the next call; Flush must
    // come before it.
    df_DataBlock* GetFree() override
    {
        if (m_failed || m_aborted.load())
            return nullptr;
        m_blk.Reset();
        return &m_blk;
    }
    void Flush() override
    {
        if (m_failed)
            return;
        // Stays false when Put throws as well as when it gives up, so both ways end in m_failed
        // and no later block can follow a gap.
        bool put = false;
        Try(
            [&] {
                put = m_segment.Put(m_blk.GetData(), m_blk.GetSize(),
                                    [&] { return m_aborted.load(); });
            });
        if (!put)
            m_failed = true;
    }
    // Tells the segment whether the stream is whole. m_whole needs both that and the segment's own
    // agreement, and Complete relies on it, so End has to run first.
    void End() override
    {
        // A stream the abort cut is not whole.
        const bool whole = !m_failed && !m_aborted.load();
        m_whole = m_segment.End(whole) && whole;
    }
    bool Complete(UInt64_t a_flushed, UInt32_t) const override
    {
        return m_whole && m_segment.GetBlocksDelivered() == a_flushed;
    }

private:
    template <class F> bool Try(F a_step)
    {
        try
        {
            a_step();
            return true;
        }
        catch (const std::exception& e)
        {
            log_FUNC_m(ShMemOutput);
            log_ERR_m(log_ERROR, "Shared-memory delivery failed: " << e.what());
        }
        m_failed = true;
        return false;
    }
    df_ShMemSegment m_segment;
    const std::atomic<bool>& m_aborted;
    df_DataBlock m_blk;
    bool m_failed = false, m_whole = false;
};

// The disk-buffer file, written on the recall thread: a block goes to the file as it is handed
// over (the write-behind of df_DiskBufferFile hands it on to the disk), and End syncs the file.
// A failure is logged and ends the taking of blocks, so that the recall ends incomplete. Any
// other way out keeps what was handed over, synced.
class DiskOutput : public bea_RecallThread::Output
{
public:
    // Opening is tried here, and a failure is only remembered: GetFree then returns null at once
    // and the recall ends as incomplete.
    DiskOutput(UInt32_t a_blockSize, const std::string& a_bufId)
        : m_file(a_bufId, false), m_blk(a_blockSize)
    {
        Try([&] { m_file.Open(); });
    }
    // Covers the ways out of Recall that skip End, such as an abort or an exception. m_ended
    // prevents a second sync and close after a normal end.
    ~DiskOutput() override
    {
        if (!m_ended && !m_failed)
            End();
    }
    df_DataBlock* GetFree() override
    {
        if (m_failed)
            return nullptr;
        m_blk.Reset();
        return &m_blk;
    }
    // Does not tell the caller about a failed write. The next GetFree returns null, or, if it was
    // the last block, End skips the sync and Complete returns false.
    void Flush() override
    {
        if (!m_failed)
            Try([&] { m_file.Write(m_blk.GetData(), m_blk.GetSize()); });
    }
    void End() override
    {
        m_ended = true;
        if (!m_failed)
            m_synced = Try([&] { m_file.Sync(); });
        m_file.Close();
    }
    // Compares bytes, not blocks: 3 blocks of 262144 bytes must have put 786432 bytes into the
    // file. Without a successful sync the amount does not count.
    bool Complete(UInt64_t a_flushed, UInt32_t a_blockSize) const override
    {
        return m_synced && m_file.GetBytesWritten() == a_flushed * UInt64_t(a_blockSize);
    }

private:
    template <class F> bool Try(F a_step)
    {
        try
        {
            a_step();
            return true;
        }
        catch (const zyn_BaseException& e)
        {
            Failed(e.GetFriendly());
        }
        catch (const std::exception& e)
        {
            Failed(e.what());
        }
        return false;
    }
    // Shared by both handlers of Try. Setting m_failed is what stops further writes and the sync.
    void Failed(const std::string& a_why)
    {
        log_FUNC_m(DiskOutput);
        log_ERR_m(log_ERROR, "Disk buffer " << m_file.GetPath() << " not written: " << a_why);
        m_failed = true;
    }
    df_DiskBufferFile m_file;
    df_DataBlock m_blk;
    bool m_failed = false, m_ended = false, m_synced = false;
};

} // namespace

// Does nothing without a medium or without valid medium memory. A failed update is only logged, so
// it cannot turn a recall whose data was delivered into a failed one.
void bea_UpdateMediumAccess(bea_Medium* a_med, UInt32_t a_volNum)
{
    log_FUNC_m(bea_UpdateMediumAccess);
    if (a_med == nullptr || !a_med->IsMediumMemValid())
        return;
    try
    {
        a_med->GetMediumMem()->UpdateAccess(a_volNum);
    }
    catch (const zyn_Exception& e)
    {
        log_DBG_m(dbg_LOW, "Error updating MIC. Ignored: " << e);
    }
}

// Removes a file or a whole directory tree, and returns quietly if the path does not exist.
// Nothing is reported when entries remain; a caller that needs the path gone finds out by its next
// step, as the mkdir in CachedPackage does.
void bea_RemoveTree(const std::string& a_path)
{
    struct stat st;
    if (::lstat(a_path.c_str(), &st) != 0)
        return;
    if (!S_ISDIR(st.st_mode))
    {
        ::unlink(a_path.c_str());
        return;
    }
    ::nftw(a_path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// Copies into a ".part" file beside the target and renames it at the very end, so a_target never
// appears half written. Returns false on any failure, after removing the partial file.
bool copyMigrationPackageToDiskBuffer(const char* a_src, const char* a_target)
{
    log_FUNC_m(copyMigrationPackageToDiskBuffer);
    const int in = ::open(a_src, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0)
        return false;
    const std::string tmp = std::string(a_target) + ".part";
    // O_EXCL makes a left-over ".part" file a failure instead of writing into it. CachedPackage
    // empties the directory beforehand, so none is in the way there.
    const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0)
    {
        ::close(in);
        return false;
    }
    bool ok = true;
    UInt64_t copied = 0;
    char buf[8192];
    for (;;)
    {
        const ssize_t n = ::read(in, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
        {
            ok = false;
            break;
        }
        if (n == 0)
            break;
        // write may take less than asked: if 5000 of 8192 bytes go out, the next round writes the
        // remaining 3192 from buf + 5000.
        ssize_t done = 0;
        while (done < n)
        {
            const ssize_t w = ::write(out, buf + done, size_t(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
            {
                ok = false;
                break;
            }
            done += w;
        }
        if (!ok)
            break;
        copied += UInt64_t(n);
    }
    struct stat st;
    // The copy must be as long as the source is now; a source that grew or shrank during the
    // copying is refused.
    if (ok && (::fstat(in, &st) != 0 || UInt64_t(st.st_size) != copied))
        ok = false;
    // Synced before the rename, so that the final name does not stand for data that has not
    // reached the disk.
    if (ok && ::fsync(out) != 0)
        ok = false;
    // A write error may show up only at close, so its result counts too.
    if (::close(out) != 0)
        ok = false;
    ::close(in);
    if (ok && ::rename(tmp.c_str(), a_target) != 0)
        ok = false;
    if (!ok)
    {
        log_DBG_m(dbg_NORM, "Copying " << a_src << " failed: " << std::strerror(errno));
        ::unlink(tmp.c_str());
    }
    return ok;
}

bea_RecallThread::bea_RecallThread(i_BackEndAgent_i& a_bea, bea_Drive* a_drive_p)
    : bea_RecallThread(a_bea, a_drive_p, a_bea.TakeJobRef())
{
}

// Takes over the job reference that the destructor needs for its report. The family of the drive
// decides here whether a package file object is needed; Position decides again by the medium
// actually loaded. A null drive is allowed.
bea_RecallThread::bea_RecallThread(i_BackEndAgent_i& a_bea, bea_Drive* a_drive_p, bea_JobRef a_job)
    : cmn_Thread(nullptr, PRIO_NORM), m_counted(a_bea.ThreadCounter(), false), m_bea(a_bea),
      m_jobRef(std::move(a_job)), m_drive_p(a_drive_p)
{
    log_FUNC_CLS_m(bea_RecallThread, bea_RecallThread);
    m_oda = a_drive_p != nullptr && a_drive_p->GetDeviceFamily() == df_DRV_ODA;
    if (m_oda)
    {
        migPackage = std::make_unique<cmn_File>();
        log_DBG_m(dbg_LOW, "Mig ID " << m_bea.GetMigrationID());
    }
}

// Sends the final status to the job, so m_status must be settled by the time Run returns. An
// aborted recall sends nothing. Every exception is caught, because one leaving a destructor would
// end the process.
bea_RecallThread::~bea_RecallThread()
{
    log_FUNC_CLS_m(bea_RecallThread, ~bea_RecallThread);
    try
    {
        const bool aborted = m_bea.IsAborted();
        if (aborted)
            log_DBG_m(dbg_LOW, "Recall aborted. Won't contact job.");
        if (m_oda && migPackage)
        {
            if (!aborted)
            {
                log_DBG_m(dbg_LOW, "Recall completed device family = " << ::mf_ODA);
                log_DBG_m(dbg_LOW, "Recall completed Closing file ");
            }
            if (migPackage->IsOpen())
                migPackage->CloseF();
            if (!aborted)
                log_DBG_m(dbg_LOW, "Recall completed deallocating memory ");
            migPackage.reset();
        }
        if (!aborted)
        {
            m_bea.ReportCompletionToJob(m_jobRef, m_status);
        }
    }
    catch (...)
    {
        log_DBG_m(dbg_LOW, "Reporting the completion to the job failed. Ignored.");
    }
}

// Runs the job, then gives the resources back in a try block of its own, so that they are also
// given back after a failed recall and a failure there does not change the status.
void bea_RecallThread::Run(void*)
{
    log_FUNC_CLS_m(bea_RecallThread, Run);
    const tlx::i_JobType_e type = m_bea.GetJobType();
    try
    {
        if (type == tlx::job_REPLACE || type == tlx::job_MIGCOPY)
            RecallReplCopy();
        else
            Recall();
        m_status = tlx::i_SUCCEDED;
        if (type != tlx::job_BCKGRND_RECALL)
        {
            log_DBG_m(dbg_LOW, "Reporting HW operation status to RM...");
            m_bea.ReportHWOperation(m_status);
        }
    }
    catch (const zyn_Error& e)
    {
        const tlx::i_CompletionStatus_e st = m_bea.HandleError(e);
        // A more specific status set on the way is kept. Success can be overwritten because the
        // step after it, the report of the hardware operation, may be the one that threw.
        if (m_status == tlx::i_UNKNOWN || m_status == tlx::i_SUCCEDED)
            m_status = st;
    }
    catch (...)
    {
        if (m_status == tlx::i_SUCCEDED)
            m_status = tlx::i_UNKNOWN;
        m_bea.ReportHWOperation(m_status);
    }
    try
    {
        if (!m_bea.IsDaemon())
        {
            log_DBG_m(dbg_DETAIL, "Releasing resources...");
            m_bea.ReleaseResources();
        }
        else if (m_vol_p != nullptr)
        {
            // A daemon keeps its resources. m_vol_p is null if no volume was ever selected, or if
            // the recall ended between two media.
            m_bea.UpdateVolumeIDs(m_vol_p->GetVolumeNumber());
        }
        else
        {
            log_DBG_m(dbg_DETAIL, "Noting to update (m_vol_p is NULL).");
        }
    }
    catch (...)
    {
        log_DBG_m(dbg_DETAIL, "Giving the resources back failed. Ignored.");
    }
}

// Needs m_drive_p and m_vol_p, so Position may call it only after selecting the volume. The
// package file is named by the migration id alone.
std::string bea_RecallThread::PackagePath() const
{
    return bea_CheckedMountPoint(m_drive_p->GetMedium(), m_vol_p) +
           cmn_Num2Str(m_bea.GetMigrationID(), false);
}

// Returns the path of a disk copy of the package, or an empty string when the caller should read
// a_package itself. Caching is optional: its failures are logged and turned into the empty string,
// so they do not fail the recall.
std::string bea_RecallThread::CachedPackage(const std::string& a_package)
{
    log_FUNC_CLS_m(bea_RecallThread, CachedPackage);
    const std::string barcode = m_drive_p->GetMedium()->GetBarcode();
    const auto info = [](const std::string& a_text) { log_WriteEvent(evt_INFO, a_text); };
    if (!IsSafeComponent(barcode))
    {
        info("Failed to cache the migration package. Barcode '" + barcode +
             "' cannot name a cache directory.");
        return std::string();
    }
    const std::string dir = (g_cmn.dirs.diskbuf + ("job_BCKGRND_RECALL_" + barcode)).Str() + "/";
    const std::string cached = dir + cmn_Num2Str(m_bea.GetMigrationID(), false);
    try
    {
        UInt64_t packageSize = 0, cachedSize = 0;
        const bool havePackage = StatSize(a_package, packageSize);
        if (StatSize(cached, cachedSize))
        {
            // Only the size is compared. With a package of 1000 bytes, a cached file of 600 is
            // thrown away and this recall reads from the medium; a new copy can be made by a later
            // call. The same happens if the package's size cannot be read.
            if (havePackage && cachedSize == packageSize)
            {
                log_DBG_m(dbg_NORM, "Using cached package " << cached);
                return cached;
            }
            info("Cached migration package " + cached + " has the wrong size. Removed.");
            bea_RemoveTree(dir);
            return std::string();
        }
        tlx::i_libsdkinterface_var lif = bea_ResolveLIF(g_cmn.envVar.isKVL);
        tlx::i_ODAFileRecordingInfo_v_t_var discs;
        ipc_CALL_m(lif->GetODAFileRecordingInfo(a_package.c_str(), discs.out()));
        // A package recorded on at most one disc is not copied; only one that spans several is.
        if (discs->length() <= 1)
            return std::string();
        // The directory is per barcode, so this also drops the copies of other migrations from the
        // same medium. If something remains, mkdir fails and no copy is made.
        bea_RemoveTree(dir);
        if (::mkdir(dir.c_str(), 0700) != 0)
            throw zyn_SysError(errno, "Cannot create the cache directory", dir);
        UInt64_t size = 0;
        if (copyMigrationPackageToDiskBuffer(a_package.c_str(), cached.c_str()) &&
            StatSize(cached, size))
            return cached;
        info("Failed to cache the migration package: " + cached);
        log_DBG_m(dbg_NORM, "Failed to cache the migration package: " << cached);
    }
    catch (const std::exception& e)
    {
        info(std::string("Failed to cache the migration package. Exception: ") + e.what());
        log_DBG_m(dbg_NORM, "Failed to cache the migration package. Exception: " << e.what());
    }
    catch (...)
    {
        info("UNKNOWN EXCEPTION, failed to cache the migration package.");
        log_DBG_m(dbg_NORM, "UNKNOWN EXCEPTION, failed to cache the migration package.");
    }
    // Reached only after a failure; it removes whatever the attempt left behind, so that no later
    // recall finds it.
    bea_RemoveTree(dir);
    return std::string();
}

// Selects drive, medium and volume in that order, each taken from the one before, and on ODA opens
// the package at the start block. Called for the first medium and again after each change of
// medium; a_firstMedium only decides whether the disk cache may be used.
void bea_RecallThread::Position(bool a_firstMedium)
{
    log_FUNC_CLS_m(bea_RecallThread, Position);
    // The shared holds keep drive and medium alive while m_drive_p and m_vol_p, plain pointers,
    // are in use. They are replaced together here.
    m_driveHold = m_bea.GetDriveShared();
    m_drive_p = m_driveHold.get();
    m_mediumHold = m_drive_p != nullptr ? m_drive_p->GetMediumShared() : nullptr;
    bea_Medium* med = m_mediumHold.get();
    if (med == nullptr)
        throw zyn_Error(ie_PRECONDITION, "No medium loaded for the recall.");
    med->ChangeVolume(m_bea.GetMedVolNumber(), UInt32_t(m_bea.GetMedVolPosition()));
    m_vol_p = med->GetCurrentVolume();
    m_oda = med->GetMediumFamily() == ::mf_ODA;
    if (!m_oda)
        return;
    if (!migPackage)
        migPackage = std::make_unique<cmn_File>();
    std::string path = PackagePath();
    log_DBG_m(dbg_LOW, "File to be read " << path);
    if (a_firstMedium && m_bea.GetJobType() == tlx::job_BCKGRND_RECALL)
    {
        const std::string cached = CachedPackage(path);
        if (!cached.empty())
            path = cached;
    }
    // After a change of medium the object is reused, so a file still open must be closed before it
    // gets its new path.
    if (migPackage->IsOpen())
        migPackage->CloseF();
    migPackage->SetFullPath(cmn_Path(path));
    // The position counts blocks, the file wants bytes: position 3 with blocks of 262144 bytes
    // seeks to 786432.
    const UInt64_t offset = m_bea.GetMedVolPosition() * m_vol_p->GetBlockSize();
    try
    {
        migPackage->OpenF(cmn_FOM_READ | cmn_FOM_NOFOLLOW);
        log_DBG_m(dbg_DETAIL, "Seek to position pos = " << offset);
        migPackage->SeekF(int64_t(offset));
    }
    catch (const zyn_SysError& e)
    {
        // 2 is ENOENT. The distinction only picks the log text; both cases are rethrown and fail
        // the recall.
        if (e.GetError() == 2)
            log_DBG_m(dbg_DETAIL, "No requested migration file found on media.");
        else
            log_DBG_m(dbg_DETAIL,
                      "Not able to seek to requested position. Error = " << e.GetError());
        throw;
    }
}

// Reads one block of the current volume into a_buf, which must hold a full block. The medium is
// marked as in use for the length of the read, so Position must have set m_mediumHold.
void bea_RecallThread::ReadBlock(UInt8_t* a_buf)
{
    const bea_Medium::Use use(*m_mediumHold);
    if (m_oda)
        m_vol_p->ReadFile(migPackage.get(), a_buf);
    else
        m_vol_p->Read(a_buf);
}

// Like ReadBlock, but on tape the counted position goes along as the one the block is expected at.
// A package file has no such check and takes the plain read.
void bea_RecallThread::ReadBlockConfirmed(UInt8_t* a_buf)
{
    if (m_oda)
    {
        ReadBlock(a_buf);
        return;
    }
    const bea_Medium::Use use(*m_mediumHold);
    bea_ReadBlockConfirmed(*m_vol_p, a_buf, m_vol_p->GetCalcPosition());
}

// Batch form for the read-ahead; returns how many buffers were filled. A package file is read one
// block per call, and its failure leaves as an exception instead of through a_failure. a_n must be
// at least 1.
unsigned bea_RecallThread::ReadBlocks(UInt8_t* const* a_bufs, unsigned a_n,
                                      std::exception_ptr& a_failure)
{
    if (m_oda)
    {
        ReadBlock(a_bufs[0]);
        return 1;
    }
    const bea_Medium::Use use(*m_mediumHold);
    return m_vol_p->ReadBlocks(a_bufs, a_n, a_failure);
}

// Reads from the file's header block to its end record, changing media as needed. Each round
// borrows a block from the output, fills it and lets ScanBlock hand it over. It returns early on
// an abort and throws if the output did not deliver every block handed over.
void bea_RecallThread::Recall()
{
    log_FUNC_CLS_m(bea_RecallThread, Recall);
    log_DBG_m(dbg_LOW, "Starting recall. Job ID: " << m_bea.GetJobID());
    m_bea.WaitForResources();
    if (m_bea.IsAborted())
    {
        log_DBG_m(dbg_LOW, "Job aborted (1). Exit.");
        return;
    }
    Position(true);
    m_clockStart = UInt64_t(cmn_MicroTime().GetMicroSec());
    const UInt32_t blockSize = m_vol_p->GetBlockSize();
    const tlx::i_JobType_e type = m_bea.GetJobType();
    // Each of the two job types has its own switch for shared memory; any other type goes to the
    // disk buffer.
    const bool shm = (type == tlx::job_BCKGRND_RECALL && g_cmn.envVar.shMemBgRecall) ||
                     (type == tlx::job_RECALL && g_cmn.envVar.shMemRecall);
    const std::string bufId = cmn_Num2Str(m_bea.GetBufferID(), false);
    std::unique_ptr<Output> output;
    if (shm)
    {
        CORBA::String_var id = m_bea.GetUniqueID();
        output = std::make_unique<ShMemOutput>(blockSize, *m_bea.GetAborted(), bufId, id.in());
    }
    else
    {
        output = std::make_unique<DiskOutput>(blockSize, bufId);
    }
    m_output = output.get();
    m_flushed = 0;
    df_BlockScanner scanner(blk_Data_c, blockSize);
    bool found = false;
    bool done = false;
    // Declared after the output, so that its reads end before the output on every way out.
    std::unique_ptr<bea_ReadAhead> ahead;
    // Blocks taken from the read-ahead, and those still needed after the last one scanned
    // (the first: the block of the file's header), so that a file's last block is handed over
    // as soon as it is read and nothing is read past it.
    UInt64_t taken = 0;
    UInt64_t left = 1;
    do
    {
        if (m_bea.IsAborted())
        {
            log_DBG_m(dbg_LOW, "Job aborted (2). Exit.");
            return;
        }
        df_DataBlock* blk = m_output->GetFree();
        // Leaving the loop here is no success: the output has failed or seen the abort, and
        // without an abort the Complete check below throws.
        if (blk == nullptr)
        {
            log_DBG_m(dbg_LOW, "Nobody reads from buffer. Exit");
            break;
        }
        // The first block is always read here, as left starts at 1. What its scan leaves to read
        // then decides: 2 more blocks stay inline, 3 start the read-ahead, which then serves the
        // rest of this medium.
        const bool inlineRead = !ahead && left <= s_readInline;
        if (!ahead && !inlineRead)
        {
            ahead = std::make_unique<bea_ReadAhead>(
                blockSize, s_readAhead,
                bea_ReadAhead::ReadBatch_f(
                    [this](UInt8_t* const* a_bufs, unsigned a_n, std::uint64_t* a_pos,
                           std::exception_ptr& a_failure)
                    {
                        const unsigned got = ReadBlocks(a_bufs, a_n, a_failure);
                        // Counted, not asked: a tape drive's position query is a round trip
                        // per block; each read advances the counted position by one block.
                        const UInt64_t end = m_vol_p->GetCalcPosition();
                        // The last block gets the counted position and the earlier ones count back
                        // from it: with 4 blocks and an end of 103 they get 100, 101, 102 and 103,
                        // the values single reads would have reported.
                        for (unsigned i = 0; i < got; ++i)
                            a_pos[i] = end - (got - 1 - i);
                        return got;
                    }),
                m_bea.GetAborted(), left);
            // The bound given to Need counts from the start of this read-ahead, so blocks read
            // inline or from an earlier medium must not be included.
            taken = 0;
        }
        UInt64_t pos = 0;
        try
        {
            if (inlineRead)
            {
                ReadBlock(blk->GetPosition());
                pos = m_vol_p->GetCalcPosition();
            }
            else
            {
                if (!ahead->Next(*blk, pos))
                {
                    log_DBG_m(dbg_LOW, "Job aborted (2). Exit.");
                    return;
                }
                ++taken;
            }
            // Only after a successful read, so that on an end of volume the block's position is
            // unchanged and ChangeMedium can read into the same place.
            blk->Move(blockSize);
            m_dataAmount += blockSize;
        }
        catch (const zyn_Error& e)
        {
            if (!IsEndOfVolume(e.GetError()))
                throw;
            // Its thread reads through m_vol_p, m_mediumHold and migPackage, which ChangeMedium
            // clears or replaces, so it has to be gone before the call.
            ahead.reset(); // its reads ended at the failure; the new medium gets its own
            if (!ChangeMedium(e, scanner, *blk))
                return;
            pos = m_vol_p->GetPosition();
        }
        done = ScanBlock(scanner, *blk, found, pos);
        if (found && !done)
        {
            // The need is a running total: with 5 blocks taken and 7 still to come, the read-ahead
            // may go up to block 12. It is worked out anew after each block, so a wrong estimate
            // corrects itself.
            left = BlocksLeft(scanner.GetStreamLeft(), blockSize);
            if (ahead)
                ahead->Need(taken + left);
        }
    } while (found && !done && !m_bea.IsAborted());
    ahead.reset(); // the reads past the file's end stop before the output ends
    if (m_bea.IsAborted())
        log_DBG_m(dbg_LOW, "Job aborted. Stop reading from tape.");
    m_output = nullptr;
    output->End();
    // Measured after End, so the time includes the delivery or the sync. After a change of medium
    // it covers the last medium only.
    if (type != tlx::job_BCKGRND_RECALL)
        m_bea.LogStats(UInt64_t(cmn_MicroTime().GetMicroSec()) - m_clockStart, m_dataAmount);
    if (m_oda && migPackage->IsOpen())
        migPackage->CloseF();
    bea_UpdateMediumAccess(m_drive_p->GetMedium(), m_vol_p->GetVolumeNumber());
    // The recall is done only when the output delivered (and synced) every flushed block.
    if (!m_bea.IsAborted() && !output->Complete(m_flushed, blockSize))
        throw zyn_Error(ie_BEA_DBUF_ERR, "Recall output incomplete: " + std::to_string(m_flushed) +
                                             " blocks handed over, not all delivered to " +
                                             (shm ? "shared memory " : "disk buffer ") + bufId);
    m_status = tlx::i_SUCCEDED;
}

// The argument is unused: the output hands over the block it lent last, which is the one being
// scanned. m_flushed is the count that Complete is checked against.
void bea_RecallThread::Flush(df_DataBlock&)
{
    m_output->Flush();
    ++m_flushed;
}

// Looks for the file's header, then for its end record, and returns true once the end is found. A
// scanned block is handed over exactly once and whole, including records of other files; on an
// abort it is not handed over. As long as the header is not found, the block is an error, because
// the position given should point to it.
bool bea_RecallThread::ScanBlock(df_BlockScanner& a_scanner, df_DataBlock& a_blk, bool& a_found,
                                 UInt64_t a_pos)
{
    log_FUNC_CLS_m(bea_RecallThread, ScanBlock);
    const UInt32_t fileId = m_bea.GetRecallFileID();
    const std::string offset = std::to_string(m_bea.GetMedVolPosition());
    // A null header means a raw block, one without records. Within the file it is passed on as it
    // is; as the first block it cannot hold the file's header.
    if (a_scanner.SetBlock(a_blk.GetData(), a_pos) == nullptr)
    {
        if (!a_found)
            throw zyn_Error(ie_BEA_INVPOS, "File ID " + std::to_string(fileId) +
                                               " not found in RAW block " + offset);
        Flush(a_blk);
        return false;
    }
    if (!a_found)
    {
        // The first block may begin with the end of another file's byte stream.
        const UInt32_t at = df_FindRecord(a_blk.GetData(), rec_FileHdr_c, fileId);
        if (at == 0)
            throw zyn_Error(ie_BEA_INVPOS,
                            "File ID " + std::to_string(fileId) + " not found in block " + offset);
        // Scanning starts at the header record itself, so the scanner does not have to make sense
        // of what lies before it.
        a_scanner.StartAt(at);
    }
    while (!m_bea.IsAborted())
    {
        const df_RecCmn_t* rec = nullptr;
        try
        {
            rec = a_scanner.GetNextRecord();
        }
        catch (const zyn_DFError& e)
        {
            // A block that begins inside another file's byte stream holds no header either.
            if (a_found)
                throw;
            log_DBG_m(dbg_NORM, "No records readable in the first block: " << e);
        }
        // The block has no further records and the file is not finished, so it goes to the output
        // and the caller reads the next one.
        if (rec == nullptr)
        {
            if (!a_found)
                throw zyn_Error(ie_BEA_INVPOS, "File ID " + std::to_string(fileId) +
                                                   " not found in block " + offset);
            Flush(a_blk);
            return false;
        }
        const UInt32_t type = a_scanner.GetRecordType();
        const UInt8_t* body = a_scanner.GetRecordBody();
        if (type == rec_FileHdr_c && Carries(body, fileId))
        {
            log_DBG_m(dbg_LOW, "Found File Header -> OK");
            a_found = true;
        }
        else if (a_found && type == rec_FileEnd_c)
        {
            // Files are not interleaved, so the first end record after the header must belong to
            // this file; another id means that the data does not fit together.
            if (!Carries(body, fileId))
                throw zyn_Error(ie_IMPOSSIBLE, "Got FileEnd, but different File ID: got=" +
                                                   std::to_string(Field64(body, 0)) +
                                                   ", expected=" + std::to_string(fileId));
            log_DBG_m(dbg_LOW, "Found File End -> OK");
            Flush(a_blk);
            a_found = false;
            return true;
        }
    }
    return false;
}

// Reads on after the end of a volume. Returns true with the next data block in a_blk, ready to be
// scanned, and false only on an abort; other failures throw. The caller must have stopped the
// read-ahead.
bool bea_RecallThread::ChangeMedium(const zyn_Error& a_end, df_BlockScanner& a_scanner,
                                    df_DataBlock& a_blk)
{
    log_FUNC_CLS_m(bea_RecallThread, ChangeMedium);
    const tlx::i_JobType_e type = m_bea.GetJobType();
    switch (a_end.GetError())
    {
    case ie_MEDIUM_FILEMARK:
        log_DBG_m(dbg_LOW, "File Mark detected -> go to new medium");
        break;
    case ie_MEDIUM_EOD:
        log_DBG_m(dbg_LOW, "End Of Data detected -> no FRI?");
        break;
    case ie_MEDIUM_EOM:
        log_DBG_m(dbg_LOW, "End Of Media detected -> no FRI?");
        break;
    default:
        log_DBG_m(dbg_LOW, "LBA went out of range -> no FRI?");
        log_WriteEvent(evt_WARNING, "Read failed on volume " + m_vol_p->GetVolumeID().ToString() +
                                        " at position " + std::to_string(m_vol_p->GetPosition()) +
                                        ". Assuming end of medium. Error: " + a_end.GetFriendly());
    }
    if (type != tlx::job_BCKGRND_RECALL)
        m_bea.LogStats(UInt64_t(cmn_MicroTime().GetMicroSec()) - m_clockStart, m_dataAmount);
    // Taken before the scanner is reset: it is the number of bytes the next medium must claim to
    // continue with.
    const UInt64_t left = a_scanner.GetStreamLeft();
    log_DBG_m(dbg_NORM, "Current Stream Left: " << left);
    if (m_oda && migPackage->IsOpen())
        migPackage->CloseF();
    a_scanner.Reset();
    // The volume belongs to the medium being given back. If the wait is aborted or fails, Run sees
    // the null pointer and does not touch it.
    m_vol_p = nullptr;
    m_bea.RequestNewResources();
    m_bea.WaitForResources();
    if (m_bea.IsAborted())
    {
        log_DBG_m(dbg_LOW, "Job aborted (5). Exit.");
        return false;
    }
    Position(false);
    if (m_bea.IsAborted())
    {
        log_DBG_m(dbg_LOW, "Job aborted (5). Exit.");
        return false;
    }
    m_clockStart = UInt64_t(cmn_MicroTime().GetMicroSec());
    // Time and amount start again for each medium, as the statistics of the old one were logged
    // above.
    m_dataAmount = 0;
    const UInt32_t blockSize = m_vol_p->GetBlockSize();
    // The first block on the new medium is only the proof of continuation. It is not handed over,
    // and a_blk is not moved, so the next read overwrites it in the same buffer.
    ReadBlock(a_blk.GetPosition());
    m_dataAmount += blockSize;
    CheckContinuation(a_scanner, a_blk.GetPosition(), left);
    if (m_bea.IsAborted())
    {
        log_DBG_m(dbg_LOW, "Job aborted (6). Exit.");
        return false;
    }
    ReadBlock(a_blk.GetPosition());
    a_blk.Move(blockSize);
    m_dataAmount += blockSize;
    return true;
}

// Throws unless a_block continues this file with exactly a_left bytes to go. It walks through all
// records, and a_left doubles as the mark for "stream record still to be found". An abort ends the
// walk without a verdict, so the caller must check for it afterwards.
void bea_RecallThread::CheckContinuation(df_BlockScanner& a_scanner, const UInt8_t* a_block,
                                         UInt64_t a_left)
{
    log_FUNC_CLS_m(bea_RecallThread, CheckContinuation);
    const UInt32_t fileId = m_bea.GetRecallFileID();
    const df_BlockHeader_t* hdr = a_scanner.SetBlock(a_block, m_vol_p->GetPosition());
    if (hdr == nullptr)
        throw zyn_Error(ie_BEA_INVPOS, "Expected continuation block but got RAW");
    // The lowest flag bit, stored in network byte order, marks a continuation block.
    if ((df_Ntoh32(hdr->flags) & 1u) == 0)
        throw zyn_Error(ie_BEA_INVPOS, "Expected continuation block but got regular");
    while (!m_bea.IsAborted())
    {
        if (a_scanner.GetNextRecord() == nullptr)
        {
            // With nothing left of the stream when the old volume ended, a block without a stream
            // record is accepted; otherwise one had to turn up.
            if (a_left != 0)
                throw zyn_Error(ie_BEA_INVPOS, "Continuation block, but no File record");
            return;
        }
        const UInt32_t type = a_scanner.GetRecordType();
        const UInt8_t* body = a_scanner.GetRecordBody();
        if (type == rec_FileHdr_c && !Carries(body, fileId))
            throw zyn_Error(ie_IMPOSSIBLE, "Continuation File, but different File ID: got=" +
                                               std::to_string(Field64(body, 0)) +
                                               ", expected=" + std::to_string(fileId));
        if (type == rec_BSStart_c)
        {
            if (!Carries(body, fileId))
                throw zyn_Error(ie_IMPOSSIBLE, "Continuation BSSt, but different File ID: got=" +
                                                   std::to_string(Field64(body, 0)) +
                                                   ", expected=" + std::to_string(fileId));
            // The second field minus the third is what remains of the stream: 5000 and 3200 leave
            // 1800, which must equal the amount open when the old volume ended. A difference would
            // mean lost or repeated bytes.
            const UInt64_t rest = Field64(body, 1) - Field64(body, 2);
            if (rest != a_left)
                throw zyn_Error(ie_IMPOSSIBLE, "Continuation BSSt, but size mismatch: got=" +
                                                   std::to_string(rest) +
                                                   ", expected=" + std::to_string(a_left));
            a_left = 0;
        }
    }
}
