#include "bea_mediumdup.h"

#include "bea_drive.h"
#include "bea_medium.h"
#include "bea_mediumend.h"
#include "bea_tapevolume.h"
#include "bea_volume.h"
#include "bea_volumereader.h"
#include "i_bea_impl.h"

#include "cmn.h"
#include "cmn_lifelock.h"
#include "df_pack.h"
#include "df_recover.h"
#include "ipc.h"
#include "log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

const char* const bea_DupReadThread::s_className = "bea_DupReadThread";
const char* const bea_DupWriteThread::s_className = "bea_DupWriteThread";

namespace
{

constexpr UInt32_t c_hdrSize = bea_Volume::s_hdrSize;
// The catalogue's medium status bit of a medium that must not be used.
constexpr UInt32_t c_mediumUnusable = 0x4;

// One chunk file, closed on every way out.
class Chunk
{
public:
    // a_create: a new file (exclusive, no link followed, owner only); else opened for reading.
    Chunk(const std::string& a_path, bool a_create) : m_path(a_path)
    {
        m_fd = a_create ? ::open(a_path.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)
                        : ::open(a_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (m_fd < 0)
            Fail(a_create ? "Cannot create chunk file " : "Cannot open chunk file ");
    }
    ~Chunk()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Chunk(const Chunk&) = delete;
    Chunk& operator=(const Chunk&) = delete;

    void Write(const UInt8_t* a_buf, size_t a_n)
    {
        while (a_n > 0)
        {
            const ssize_t w = ::write(m_fd, a_buf, a_n);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                Fail("Cannot write chunk file ");
            a_buf += w;
            a_n -= size_t(w);
            m_bytes += UInt64_t(w);
        }
    }
    // Bytes written so far.
    UInt64_t Bytes() const { return m_bytes; }
    // Bytes read: a_n unless the file ends first.
    size_t Read(UInt8_t* a_buf, size_t a_n)
    {
        size_t got = 0;
        while (got < a_n)
        {
            const ssize_t r = ::read(m_fd, a_buf + got, a_n - got);
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0)
                Fail("Cannot read chunk file ");
            if (r == 0)
                break;
            got += size_t(r);
        }
        return got;
    }
    // Synced to disk and closed.
    void Close()
    {
        const int fd = m_fd;
        m_fd = -1;
        const bool synced = ::fsync(fd) == 0;
        const int err = errno;
        if (::close(fd) != 0 || !synced)
        {
            errno = synced ? errno : err;
            Fail("Cannot sync chunk file ");
        }
    }
    const std::string& Path() const { return m_path; }

private:
    // A chunk file that cannot be made, written or read is the disk buffer's failure.
    [[noreturn]] void Fail(const char* a_what)
    {
        const int e = errno;
        throw zyn_Error(ie_BEA_DBUF_ERR, a_what + m_path + ": " + std::strerror(e), m_path);
    }
    std::string m_path;
    int m_fd = -1;
    UInt64_t m_bytes = 0;
};

const char* const c_markTag = "tlx-voldup 1";

std::string DiskBufferPath(const std::string& a_name)
{
    return (g_cmn.dirs.diskbuf + a_name).Str();
}

// Removes a_path; a missing file is no failure.
void RemoveFile(const std::string& a_path)
{
    if (::unlink(a_path.c_str()) != 0 && errno != ENOENT)
    {
        const int e = errno;
        throw zyn_Error(ie_BEA_DBUF_ERR, "Cannot delete " + a_path + ": " + std::strerror(e),
                        a_path);
    }
}

// The whole chunk set of a_uuid: the completion mark first, so that no writer takes what
// remains for complete.
void RemoveChunkSet(const std::string& a_uuid)
{
    RemoveFile(bea_DupMarkPath(a_uuid));
    RemoveFile(bea_DupMarkPath(a_uuid) + ".tmp");
    for (UInt32_t n : bea_DupListChunks(a_uuid))
        RemoveFile(bea_DupChunkPath(a_uuid, n));
}

// One volume's chunk set, held by the read that writes it or the writer that copies it (a
// lock file) while it runs: one owner per set.
class SetLock
{
public:
    explicit SetLock(const std::string& a_uuid)
        : m_path(DiskBufferPath(a_uuid + bea_DupReadingSuffix()))
    {
        m_fd = cmn_TakeLifeLock(m_path);
        if (m_fd < 0)
            throw zyn_Error(ie_PRECONDITION,
                            "A duplication read or write of the volume chunks of " + a_uuid +
                                " runs already.");
    }
    ~SetLock()
    {
        ::unlink(m_path.c_str());
        ::close(m_fd);
    }
    SetLock(const SetLock&) = delete;
    SetLock& operator=(const SetLock&) = delete;

private:
    std::string m_path;
    int m_fd = -1;
};

// The completion mark: written last, after every chunk is on disk, renamed into place.
void WriteMark(const std::string& a_uuid, UInt32_t a_blockSize,
               const std::vector<UInt64_t>& a_sizes)
{
    std::ostringstream os;
    os << c_markTag << "\nblock " << a_blockSize << "\nchunks " << a_sizes.size() << "\n";
    for (UInt64_t n : a_sizes)
        os << n << "\n";
    const std::string text = os.str();
    const std::string path = bea_DupMarkPath(a_uuid);
    const std::string tmp = path + ".tmp";
    RemoveFile(tmp);
    {
        Chunk c(tmp, true);
        c.Write(reinterpret_cast<const UInt8_t*>(text.data()), text.size());
        c.Close();
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0)
    {
        const int e = errno;
        throw zyn_Error(ie_BEA_DBUF_ERR, "Cannot rename " + tmp + ": " + std::strerror(e), tmp);
    }
    const int dir = ::open(g_cmn.dirs.diskbuf.Str().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0)
    {
        ::fsync(dir);
        ::close(dir);
    }
}

struct Mark
{
    UInt32_t blockSize = 0;
    std::vector<UInt64_t> sizes;
};

// The completion mark of a_uuid; false when there is none or it does not parse (an incomplete
// set).
bool ReadMark(const std::string& a_uuid, Mark& a_mark)
{
    const std::string path = bea_DupMarkPath(a_uuid);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string text;
    char buf[4096];
    for (ssize_t r; (r = ::read(fd, buf, sizeof(buf))) > 0 && text.size() < (1u << 24);)
        text.append(buf, size_t(r));
    ::close(fd);
    std::istringstream in(text);
    std::string tag, word;
    size_t count = 0;
    if (!std::getline(in, tag) || tag != c_markTag || !(in >> word >> a_mark.blockSize) ||
        word != "block" || !(in >> word >> count) || word != "chunks" || count > 100000000)
        return false;
    a_mark.sizes.resize(count);
    for (UInt64_t& n : a_mark.sizes)
        if (!(in >> n))
            return false;
    return !(in >> word);
}

// The checks of a chunk set's contents before they go to the target. The header chunk's TLX
// volume header names the source volume and its block size. Every block that carries the block
// cookie passes the data-format check at the set's block size (checksum, used size) and stands
// in its stream's chain: sequence numbers one after the other, a stream beginning with block 1
// or a continuation block (at a chunk's start a stream may go on from the chunk before). Behind
// the header chunk (whose trailing blocks may be the reserved block) every block carries the
// cookie, but for a bare close-time record at a section's start (older tape closes).
class BlockCheck
{
public:
    BlockCheck(const std::string& a_uuid, UInt32_t a_blockSize)
        : m_uuid(a_uuid), m_blockSize(a_blockSize)
    {
    }
    void StartChunk(UInt32_t a_n)
    {
        m_chunk = a_n;
        m_index = 0;
        m_prevType = 0;
        m_prevSeq = 0;
    }
    void Header(const UInt8_t* a_hdr)
    {
        const df_ECMAVolumeLabel_t* label = nullptr;
        const df_RecVolHdr_t* hdr = nullptr;
        df_BlockScanner::GetVolumeID(a_hdr, label, hdr);
        if (hdr == nullptr)
            return; // a header this layer does not parse (direct access): the blocks tell
        if (cmn_UUID_t(hdr->volID).ToString() != m_uuid)
            Fail("its volume header names volume " + cmn_UUID_t(hdr->volID).ToString());
        if (df_Ntoh32(hdr->blockSize) != m_blockSize)
            Fail("its volume header gives the block size " +
                 std::to_string(df_Ntoh32(hdr->blockSize)) + ", the set " +
                 std::to_string(m_blockSize));
    }
    void Block(const UInt8_t* a_block)
    {
        const UInt64_t at = m_index++;
        if (!df_HasBlockCookie(a_block))
        {
            if (m_chunk == 0)
                return;
            if (at == 0 && IsCloseTimeRecord(a_block))
                return;
            Fail("block " + std::to_string(at) + " carries no block header");
        }
        const UInt32_t type = df_Get32(a_block + 8);
        if (type != blk_Data_c && type != blk_FRI_c)
            Fail("block " + std::to_string(at) + " is of no known block type");
        try
        {
            df_VerifyBlock(a_block, type, m_blockSize, at);
        }
        catch (const zyn_BaseException& e)
        {
            Fail("block " + std::to_string(at) + ": " + e.GetFriendly());
        }
        const UInt32_t seq = df_Get32(a_block + 20);
        const bool begins =
            seq == 1 || (type == blk_Data_c && (df_Get32(a_block + 12) & df_blkFlagContinuation_c));
        if (!begins && at != 0 && !(type == m_prevType && seq == m_prevSeq + 1))
            Fail("block " + std::to_string(at) + " (number " + std::to_string(seq) +
                 " of its stream) is out of its stream's order");
        m_prevType = type;
        m_prevSeq = seq;
    }

private:
    bool IsCloseTimeRecord(const UInt8_t* a_block) const
    {
        try
        {
            uint64_t t = 0;
            df_BlockScanner::GetVolCloseTime(a_block, t, m_blockSize);
            return true;
        }
        catch (const zyn_BaseException&)
        {
            return false;
        }
    }
    [[noreturn]] void Fail(const std::string& a_why) const
    {
        throw zyn_Error(ie_DATA_CORRUPTION, "Volume chunk " + bea_DupChunkPath(m_uuid, m_chunk) +
                                                " does not check: " + a_why +
                                                ". Possible disk buffer file system corruption.");
    }
    std::string m_uuid;
    UInt32_t m_blockSize;
    UInt32_t m_chunk = 0;
    UInt64_t m_index = 0;
    UInt32_t m_prevType = 0;
    UInt32_t m_prevSeq = 0;
};

// n of "<a_uuid>.<n>", false for any other name.
bool ChunkNumber(const std::string& a_name, const std::string& a_uuid, UInt32_t& a_n)
{
    if (a_name.size() <= a_uuid.size() + 1 || a_name.compare(0, a_uuid.size(), a_uuid) != 0 ||
        a_name[a_uuid.size()] != '.')
        return false;
    const std::string num = a_name.substr(a_uuid.size() + 1);
    if (num.size() > 10 || (num.size() > 1 && num[0] == '0') ||
        !std::all_of(num.begin(), num.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    const unsigned long long v = std::stoull(num);
    if (v > 0xFFFFFFFFull)
        return false;
    a_n = UInt32_t(v);
    return true;
}

// Ends a duplication thread's Run: the status of an own error from the servant's error
// completion, anything else i_UNKNOWN with a hardware report. No report on success.
template <class F>
void RunDup(i_BackEndAgent_i& a_bea, tlx::i_CompletionStatus_e& a_status, const char* a_done,
            F&& a_work)
{
    log_FUNC_m(RunDup);
    try
    {
        a_work();
        a_status = tlx::i_SUCCEDED;
        log_DBG_m(dbg_LOW, a_done);
    }
    catch (const zyn_Error& e)
    {
        // A target that filled: the medium is sound, the job takes another one.
        if (e.GetError() == ie_MEDIUM_OVERFLOW)
            a_status = bea_DupFullTargetStatus;
        else
            a_status = a_bea.HandleError(e);
    }
    catch (...)
    {
        log_DBG_m(dbg_LOW, "Error while duplicating medium volume.");
        if (a_status == tlx::i_SUCCEDED)
            a_status = tlx::i_UNKNOWN;
        try
        {
            a_bea.ReportHWOperation(a_status);
        }
        catch (...)
        {
            log_DBG_m(dbg_LOW, "Reporting the hardware operation failed. Ignored.");
        }
    }
}

// The end of a duplication thread: resources back, the completion to the job unless aborted.
void EndDup(i_BackEndAgent_i& a_bea, const bea_JobRef& a_job, tlx::i_CompletionStatus_e a_status)
{
    log_FUNC_m(EndDup);
    try
    {
        a_bea.ReleaseResources();
    }
    catch (...)
    {
        log_DBG_m(dbg_LOW, "Giving the resources back failed. Ignored.");
    }
    try
    {
        if (a_bea.IsAborted())
            log_DBG_m(dbg_LOW, "Duplication aborted. Won't contact job.");
        else
            a_bea.ReportCompletionToJob(a_job, a_status);
    }
    catch (...)
    {
        log_DBG_m(dbg_LOW, "Reporting the completion to the job failed. Ignored.");
    }
}

// The resource's volume of the medium in the servant's current drive.
bea_Volume* ResourceVolume(i_BackEndAgent_i& a_bea, std::shared_ptr<bea_Drive>& a_hold)
{
    a_hold = a_bea.GetDriveShared();
    bea_Medium* med = a_hold ? a_hold->GetMedium() : nullptr;
    if (med == nullptr)
        throw zyn_Error(ie_NULLPTR, "No medium loaded for the duplication.");
    const UInt32_t volNr = a_bea.GetMedVolNumber();
    if (volNr != med->GetCurVolNumber())
        med->ChangeVolume(volNr, 0);
    return med->GetCurrentVolume();
}

// The start of a duplication: the resources waited for, the chunks' UUID, the resource's
// volume (the drive held); nullptr when the job was aborted.
bea_Volume* StartDup(i_BackEndAgent_i& a_bea, const char* a_start,
                     std::shared_ptr<bea_Drive>& a_hold, bea_Drive*& a_drive_p, std::string& a_uuid)
{
    log_FUNC_m(StartDup);
    log_DBG_m(dbg_LOW, a_start << a_bea.GetJobID());
    a_bea.WaitForResources();
    if (a_bea.IsAborted())
    {
        log_DBG_m(dbg_LOW, "Job aborted. Exit.");
        return nullptr;
    }
    a_uuid = bea_DupChunkUUID(a_bea.GetMedVolID());
    bea_Volume* vol = ResourceVolume(a_bea, a_hold);
    // The header chunk is a tape's 64 KiB header block; a side's header area is larger and
    // written as sectors, so a copy of it would neither be whole nor the source's.
    if (dynamic_cast<bea_TapeVolume*>(vol) == nullptr)
        throw zyn_Error(ie_INVALID_ARG,
                        "Volume " + a_uuid + " is not on tape: duplication copies tape volumes.");
    a_drive_p = a_hold.get();
    return vol;
}

} // namespace

std::string bea_DupChunkUUID(const std::string& a_medVolID)
{
    cmn_UUID_t id;
    if (!id.TryParse(a_medVolID) || id.IsNull())
        throw zyn_Error(ie_INVALID_ARG, "Medium volume ID '" + a_medVolID +
                                            "' is not a UUID: it cannot name chunk files.");
    return id.ToString();
}

std::string bea_DupChunkPath(const std::string& a_uuid, UInt32_t a_n)
{
    return DiskBufferPath(a_uuid + "." + std::to_string(a_n));
}

std::string bea_DupMarkPath(const std::string& a_uuid)
{
    return DiskBufferPath(a_uuid + ".done");
}

const char* bea_DupReadingSuffix()
{
    return ".reading";
}

std::vector<UInt32_t> bea_DupListChunks(const std::string& a_uuid)
{
    std::vector<UInt32_t> out;
    const std::string dir = g_cmn.dirs.diskbuf.Str();
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr)
    {
        const int e = errno;
        throw zyn_Error(ie_BEA_DBUF_ERR,
                        "Cannot list the disk-buffer directory " + dir + ": " + std::strerror(e),
                        dir);
    }
    while (const dirent* ent = ::readdir(d))
    {
        UInt32_t n = 0;
        if (ChunkNumber(ent->d_name, a_uuid, n))
            out.push_back(n);
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// ---- reader ---------------------------------------------------------------------------------
bea_DupReadThread::bea_DupReadThread(i_BackEndAgent_i& a_bea, bea_Drive* a_drive_p)
    : cmn_Thread(nullptr, PRIO_NORM), m_counted(a_bea.ThreadCounter(), false), m_bea(a_bea),
      m_jobRef(a_bea.TakeJobRef()), m_drive_p(a_drive_p)
{
    log_FUNC_CLS_m(bea_DupReadThread, bea_DupReadThread);
}

bea_DupReadThread::~bea_DupReadThread()
{
    log_FUNC_CLS_m(bea_DupReadThread, ~bea_DupReadThread);
    EndDup(m_bea, m_jobRef, m_status);
}

void bea_DupReadThread::Run(void*)
{
    log_FUNC_CLS_m(bea_DupReadThread, Run);
    RunDup(m_bea, m_status, "Completed duplication reading task.", [this] { ReadMedVolume(); });
}

void bea_DupReadThread::ReadMedVolume()
{
    log_FUNC_CLS_m(bea_DupReadThread, ReadMedVolume);
    std::string uuid;
    bea_Volume* vol =
        StartDup(m_bea, "Started reading medium. Job ID: ", m_driveHold, m_drive_p, uuid);
    if (vol == nullptr)
        return;
    const SetLock owner(uuid);
    vol->Rewind();
    // Chunks of an earlier read of this volume (complete or left by a killed one) would mix
    // with this one.
    RemoveChunkSet(uuid);
    // The set counts only once the completion mark is written; a read that fails or is aborted
    // takes its chunks with it.
    bool complete = false;
    try
    {
        complete = DumpChunks(vol, uuid);
    }
    catch (...)
    {
        try
        {
            RemoveChunkSet(uuid);
        }
        catch (const zyn_Error& e)
        {
            log_DBG_m(dbg_LOW, "Removing the chunks of the failed read failed: " << e);
        }
        throw;
    }
    if (!complete)
    {
        log_DBG_m(dbg_LOW, "Read aborted: its chunks are removed.");
        RemoveChunkSet(uuid);
        return;
    }
    log_DBG_m(dbg_LOW, "Successfully completed reading medium volume.");
}

bool bea_DupReadThread::DumpChunks(bea_Volume* a_vol, const std::string& a_uuid)
{
    log_FUNC_CLS_m(bea_DupReadThread, DumpChunks);
    const UInt32_t blockSize = a_vol->GetBlockSize();
    std::vector<UInt8_t> buf(std::max(c_hdrSize, blockSize));
    std::vector<UInt64_t> sizes;
    bool finished = false;
    // true: the section ended at a file mark; the volume's end sets finished.
    const auto sectionEnd = [&](const zyn_Error& a_e, const char* a_mark)
    {
        switch (a_e.GetError())
        {
        case ie_MEDIUM_FILEMARK:
            log_DBG_m(dbg_LOW, a_mark);
            return;
        case ie_MEDIUM_EOM:
            log_DBG_m(dbg_LOW, "End of volume detected ==> Stop reading");
            finished = true;
            return;
        case ie_MEDIUM_EOD:
            log_DBG_m(dbg_LOW, "End of data detected ==> Stop reading.");
            finished = true;
            return;
        default:
            log_DBG_m(dbg_LOW, "Unexpected exception while reading volume ==> re-throw.");
            throw;
        }
    };

    // An answer that ends a section or the volume counts only when it comes again: a one-off
    // one would make a whole set of a cut volume. at: the block the next read meets, taken from
    // the drive at each section's start.
    UInt64_t at = 0;
    const auto read = [&]
    {
        bea_ReadBlockConfirmed(*a_vol, buf.data(), at);
        ++at;
    };

    log_DBG_m(dbg_LOW, "Dumping medium volume header.");
    UInt32_t n = 0;
    {
        Chunk c(bea_DupChunkPath(a_uuid, n), true);
        a_vol->ReadVolHdr(buf.data());
        c.Write(buf.data(), c_hdrSize);
        at = a_vol->GetPosition();
        try
        {
            for (int i = 0; i < 2; ++i)
            {
                read();
                c.Write(buf.data(), blockSize);
            }
        }
        catch (const zyn_Error& e)
        {
            sectionEnd(e, "File mark detected ==> End of header.");
        }
        log_DBG_m(dbg_NORM, "Dumped " << c.Path());
        c.Close();
        sizes.push_back(c.Bytes());
        ++n;
    }
    log_DBG_m(dbg_LOW, "Dumping rest of medium volume chunks.");
    while (!finished && !m_bea.IsAborted())
    {
        Chunk c(bea_DupChunkPath(a_uuid, n), true);
        at = a_vol->GetPosition();
        try
        {
            while (!m_bea.IsAborted())
            {
                read();
                c.Write(buf.data(), blockSize);
            }
        }
        catch (const zyn_Error& e)
        {
            sectionEnd(e, "File mark detected ==> End of volume part.");
        }
        log_DBG_m(dbg_NORM, "Dumped " << c.Path());
        c.Close();
        sizes.push_back(c.Bytes());
        if (!finished)
            ++n;
    }
    if (!finished)
        return false;
    WriteMark(a_uuid, blockSize, sizes);
    return true;
}

// ---- writer ---------------------------------------------------------------------------------
bea_DupWriteThread::bea_DupWriteThread(i_BackEndAgent_i& a_bea, bea_Drive* a_drive_p,
                                       UInt32_t a_volSize, bool a_appendVol)
    : cmn_Thread(nullptr, PRIO_NORM), m_counted(a_bea.ThreadCounter(), false), m_bea(a_bea),
      m_jobRef(a_bea.TakeJobRef()), m_drive_p(a_drive_p), m_volSize(a_volSize),
      m_appendVol(a_appendVol)
{
    static const log_FunctionID s_fnID_("bea_DupWriteThread", s_className, __FILE__, __LINE__);
    log_FunctionTracer tracer_(s_fnID_, " size: " + std::to_string(a_volSize) +
                                            " append: " + (a_appendVol ? "YES" : "NO"));
}

bea_DupWriteThread::~bea_DupWriteThread()
{
    log_FUNC_CLS_m(bea_DupWriteThread, ~bea_DupWriteThread);
    EndDup(m_bea, m_jobRef, m_status);
}

void bea_DupWriteThread::Run(void*)
{
    log_FUNC_CLS_m(bea_DupWriteThread, Run);
    RunDup(m_bea, m_status, "Completed duplication writing task.",
           [this]
           {
               WriteMedVolume();
               // An aborted copy is no copy: nothing is appended behind it.
               if (m_appendVol && !m_bea.IsAborted())
                   AppendVolume();
           });
}

void bea_DupWriteThread::WriteMedVolume()
{
    log_FUNC_CLS_m(bea_DupWriteThread, WriteMedVolume);
    std::string uuid;
    bea_Volume* vol =
        StartDup(m_bea, "Started writing medium volume. Job ID: ", m_driveHold, m_drive_p, uuid);
    if (vol == nullptr)
        return;
    // No read may replace the set, nor another writer take its chunks, while this one copies it.
    const SetLock owner(uuid);
    const std::vector<UInt32_t> chunks = bea_DupListChunks(uuid);
    m_volChunks = UInt32_t(chunks.size());
    log_DBG_m(dbg_LOW, "Number of chunks to be written: " << m_volChunks);
    if (chunks.empty())
    {
        log_DBG_m(dbg_LOW, "No volume chunks found.");
        throw zyn_Error(ie_PRECONDITION, "No volume chunks found for " + uuid + ".");
    }
    Mark mark;
    if (!ReadMark(uuid, mark))
        throw zyn_Error(ie_PRECONDITION, "The volume chunks of " + uuid +
                                             " are incomplete: their read did not end.");
    // Chunk numbers come from the reader one after the other: a gap is a lost section.
    for (UInt32_t i = 0; i < m_volChunks; ++i)
    {
        if (chunks[i] != i)
            throw zyn_Error(ie_DATA_CORRUPTION, "Volume chunk " + bea_DupChunkPath(uuid, i) +
                                                    " is missing. Possible disk buffer file "
                                                    "system corruption.");
    }
    if (mark.sizes.size() != chunks.size())
        throw zyn_Error(ie_DATA_CORRUPTION,
                        "The read of " + uuid + " wrote " + std::to_string(mark.sizes.size()) +
                            " volume chunks, " + std::to_string(chunks.size()) +
                            " are there. Possible disk buffer file system corruption.");
    // Every chunk as its read wrote it, before the volume is touched.
    for (UInt32_t i = 0; i < m_volChunks; ++i)
    {
        const std::string path = bea_DupChunkPath(uuid, i);
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            UInt64_t(st.st_size) != mark.sizes[i])
            throw zyn_Error(ie_DATA_CORRUPTION,
                            "Volume chunk " + path + " is not as its read wrote it (" +
                                std::to_string(mark.sizes[i]) +
                                " bytes). Possible disk buffer file system corruption.");
    }
    const UInt32_t blockSize = m_bea.GetMedVolBlockSize();
    if (blockSize == 0)
        throw zyn_Error(ie_INVALID_ARG, "The resource's block size is 0.");
    // A copy in another block size would not read back: refused before the volume is touched.
    if (blockSize != mark.blockSize)
        throw zyn_Error(ie_INVALID_ARG, "The target's block size " + std::to_string(blockSize) +
                                            " differs from the source volume's " +
                                            std::to_string(mark.blockSize) + ".");
    // Every block checked before the target is touched; a chunk changed behind the check is
    // met again as each block is written.
    CopyChunks(nullptr, uuid, blockSize, nullptr);
    vol->SetBlockSize(blockSize);
    vol->Rewind();
    // Within the early warning the drive keeps what it is given; past the physical end
    // (or beyond the medium's blocks) the target is full and the copy incomplete.
    UInt64_t written = 0;
    bool touched = false;
    const OnTarget_f onTarget = [&](const std::function<void()>& a_op, bool a_block)
    {
        touched = true;
        try
        {
            a_op();
            written += a_block ? 1 : 0;
        }
        catch (const zyn_Error& e)
        {
            if (e.GetError() == ie_MEDIUM_EOM)
            {
                log_DBG_m(dbg_NORM,
                          "Early warning on the target after " << written << " blocks: " << e);
                return;
            }
            if (bea_RefusedWrite_c.Has(e.GetError()))
                throw zyn_Error(ie_MEDIUM_OVERFLOW,
                                "The target medium is full after " + std::to_string(written) +
                                    " blocks of the copy of " + uuid +
                                    ": the volume chunks stay for another target.");
            throw;
        }
    };
    try
    {
        CopyChunks(vol, uuid, blockSize, onTarget);
        if (!m_bea.IsAborted())
            onTarget([&] { vol->Flush(); }, false);
    }
    catch (const std::exception& e)
    {
        if (touched)
            ErasePartialCopy(vol, uuid, e);
        throw;
    }
    if (m_bea.IsAborted())
    {
        log_DBG_m(dbg_LOW, "Writing aborted: the volume chunks stay.");
        if (touched)
            ErasePartialCopy(vol, uuid, zyn_Error(ie_NOT_RUNNING, "The copy was aborted."));
        return;
    }
    // Only the whole copy on the medium frees the chunks: mark first, then the chunks.
    RemoveChunkSet(uuid);
    log_DBG_m(dbg_LOW, "Sucessfully completed writing medium volume.");
}

void bea_DupWriteThread::ErasePartialCopy(bea_Volume* a_vol, const std::string& a_uuid,
                                          const std::exception& a_why)
{
    log_FUNC_CLS_m(bea_DupWriteThread, ErasePartialCopy);
    // What the target holds carries the source's header and identity: erased from its start, so
    // that no rebuild, resync or recall takes it for the source volume.
    const auto* own = dynamic_cast<const zyn_BaseException*>(&a_why);
    log_WriteEvent(evt_WARNING,
                   "The copy of volume " + a_uuid + " did not complete (" +
                       (own != nullptr ? own->GetFriendly() : std::string(a_why.what())) +
                       "); the target volume is erased.",
                   "", m_bea.GetJobID(), "");
    // Held so that a failed open, which lets go of the medium, frees nothing in use here.
    const std::shared_ptr<bea_Medium> med = m_driveHold->GetMediumShared();
    if (!med)
    {
        MarkTargetUnusable(a_uuid, "the drive let go of the medium");
        throw zyn_Error(ie_PRECONDITION, "The partial copy of volume " + a_uuid +
                                             " on the target cannot be erased: the drive let go "
                                             "of the medium.");
    }
    try
    {
        a_vol->Rewind();
        a_vol->Erase();
        return;
    }
    catch (const zyn_Error& e)
    {
        log_DBG_m(dbg_LOW, "Erasing the partial copy failed: " << e);
    }
    // The failure that ended the copy may have taken the session with it, and no command goes
    // out on a lost session: the drive is opened again (a new session). The copy was written
    // from the volume's start, so its start is where the erase begins.
    int code = ie_SCSI_OPEN;
    std::string why;
    try
    {
        m_driveHold->OpenNewSession(*med);
        code = ie_BEA_HWERR;
        med->ChangeVolume(a_vol->GetVolumeNumber(), 0);
        a_vol->Rewind();
        a_vol->Erase();
        log_DBG_m(dbg_LOW, "The partial copy of " << a_uuid << " is erased on a new session.");
        return;
    }
    catch (const zyn_Error& e)
    {
        code = e.GetError();
        why = e.GetFriendly();
    }
    catch (const zyn_BaseException& e)
    {
        why = e.GetFriendly();
    }
    // Fail closed: a partial copy that keeps the source's identity must pass for no volume.
    MarkTargetUnusable(a_uuid, why);
    throw zyn_Error(code, "The partial copy of volume " + a_uuid +
                              " on the target cannot be erased: " + why);
}

void bea_DupWriteThread::MarkTargetUnusable(const std::string& a_uuid, const std::string& a_why)
{
    log_FUNC_CLS_m(bea_DupWriteThread, MarkTargetUnusable);
    const std::string barcode = m_bea.GetResources().barcode.in();
    try
    {
        tlx::i_ResourceManager_var rm = m_bea.GetRM();
        ipc_CALL_m((rm->MediumStatusSet(barcode.c_str(), c_mediumUnusable), 0));
        log_WriteEvent(evt_ERROR,
                       "Medium " + barcode + " keeps a partial copy of volume " + a_uuid +
                           " that cannot be erased (" + a_why + "): marked unusable.",
                       "", m_bea.GetJobID(), barcode);
    }
    catch (const zyn_BaseException& e)
    {
        log_WriteEvent(evt_ERROR,
                       "Medium " + barcode + " keeps a partial copy of volume " + a_uuid +
                           " that cannot be erased (" + a_why +
                           "), and marking it unusable failed: " + e.GetFriendly(),
                       "", m_bea.GetJobID(), barcode);
    }
}

void bea_DupWriteThread::CopyChunks(bea_Volume* a_vol, const std::string& a_uuid,
                                    UInt32_t a_blockSize, const OnTarget_f& a_onTarget)
{
    log_FUNC_CLS_m(bea_DupWriteThread, CopyChunks);
    BlockCheck check(a_uuid, a_blockSize);
    std::vector<UInt8_t> buf(std::max(c_hdrSize, a_blockSize));
    const auto corrupt = [](size_t a_got, UInt32_t a_want)
    {
        return zyn_Error(ie_DATA_CORRUPTION, "Read " + std::to_string(a_got) +
                                                 "bytes but expecting " + std::to_string(a_want) +
                                                 " bytes. " +
                                                 "Possible disk buffer file system corruption.");
    };
    for (UInt32_t i = 0; i < m_volChunks && !m_bea.IsAborted(); ++i)
    {
        const std::string path = bea_DupChunkPath(a_uuid, i);
        log_DBG_m(dbg_NORM, "Reading file " << path);
        Chunk c(path, false);
        check.StartChunk(i);
        if (i == 0)
        {
            log_DBG_m(dbg_NORM, "Writing volume header.");
            const size_t got = c.Read(buf.data(), c_hdrSize);
            if (got != c_hdrSize)
                throw corrupt(got, c_hdrSize);
            check.Header(buf.data());
            if (a_vol != nullptr)
                a_onTarget([&] { a_vol->WriteVolHdr(buf.data()); }, true);
        }
        while (!m_bea.IsAborted())
        {
            const size_t got = c.Read(buf.data(), a_blockSize);
            if (got == 0)
                break;
            if (got != a_blockSize)
                throw corrupt(got, a_blockSize);
            check.Block(buf.data());
            if (a_vol != nullptr)
                a_onTarget([&] { a_vol->Write(buf.data()); }, true);
        }
        if (m_bea.IsAborted())
            break;
        // A file mark stood behind every section the reader ended at one: all but the last.
        if (a_vol != nullptr && i + 1 < m_volChunks)
            a_onTarget([&] { a_vol->WriteFileMarks(1); }, false);
    }
}

UInt32_t bea_DupWriteThread::AppendSize(UInt32_t a_volSize, UInt32_t a_size, UInt64_t a_total,
                                        UInt64_t a_remaining)
{
    if (a_total == 0)
        throw zyn_Error(ie_BEA_FORMAT,
                        "Estimated total size of the volume is 0: the used size is not known.");
    if (a_remaining > a_total)
        throw zyn_Error(ie_BEA_FORMAT, "Estimated remaining size " + std::to_string(a_remaining) +
                                           " kB exceeds the estimated total " +
                                           std::to_string(a_total) + " kB.");
    // The share of the written volume that the estimate says is used, in kB of a_size.
    const unsigned __int128 used128 = (unsigned __int128)a_size * (a_total - a_remaining) / a_total;
    const UInt64_t used = UInt64_t(used128);
    if (used > a_volSize)
        throw zyn_Error(ie_BEA_FORMAT, "Used size " + std::to_string(used) +
                                           " kB exceeds the source volume size " +
                                           std::to_string(a_volSize) + " kB.");
    return UInt32_t(a_volSize - used);
}

void bea_DupWriteThread::AppendVolume()
{
    log_FUNC_CLS_m(bea_DupWriteThread, AppendVolume);
    if (!m_driveHold)
        m_driveHold = m_bea.GetDriveShared();
    bea_Medium* med = m_driveHold ? m_driveHold->GetMedium() : nullptr;
    if (med == nullptr)
        throw zyn_Error(ie_NULLPTR, "No medium loaded for the duplication.");
    UInt32_t appendSize = 0;
    if (m_bea.GetMedVolType() == 1 || m_volChunks <= 2)
    {
        bea_Volume* vol = med->GetCurrentVolume();
        const UInt64_t total = vol->GetEstimTotalSize();
        const UInt64_t remaining = vol->GetEstimRemainingSize();
        appendSize = AppendSize(m_volSize, vol->GetSize(), total, remaining);
        const UInt64_t used = UInt64_t(m_volSize) - appendSize;
        log_DBG_m(dbg_NORM,
                  "Estimated total : " << total << std::endl
                                       << "Estimated used  : " << (total - remaining) << std::endl
                                       << "Compressed used : " << used << std::endl
                                       << "Append size     : " << appendSize << std::endl
                                       << "New volume size : " << used + appendSize << std::endl
                                       << "Src volume size : " << m_volSize);
    }
    log_DBG_m(dbg_LOW, "Appending volume: " << appendSize << " kB");
    med->AppendVolume(appendSize);
}

// ---- leftovers of killed work ---------------------------------------------------------------
void bea_RemoveDiskBufferLeftovers()
{
    log_FUNC_m(bea_RemoveDiskBufferLeftovers);
    const std::string dir = g_cmn.dirs.diskbuf.Str();
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str()))
    {
        while (const dirent* ent = ::readdir(d))
            names.emplace_back(ent->d_name);
        ::closedir(d);
    }
    else
    {
        log_DBG_m(dbg_LOW,
                  "No disk-buffer directory " << dir << " to clean: " << std::strerror(errno));
        return;
    }
    std::vector<std::string> sets, copies;
    for (const std::string& n : names)
    {
        const size_t dot = n.find('.');
        if (dot == std::string::npos || dot == 0)
            continue;
        const std::string stem = n.substr(0, dot);
        const std::string rest = n.substr(dot);
        cmn_UUID_t id;
        UInt32_t chunk = 0;
        if (id.TryParse(stem) && id.ToString() == stem)
        {
            if (rest == ".done.tmp" || rest == bea_DupReadingSuffix() ||
                ChunkNumber(n, stem, chunk))
                sets.push_back(stem);
        }
        else if (rest == df_ReplCopyFilter::s_markSuffix &&
                 std::all_of(stem.begin(), stem.end(), [](char c) { return c >= '0' && c <= '9'; }))
        {
            copies.push_back(stem);
        }
    }
    std::sort(sets.begin(), sets.end());
    sets.erase(std::unique(sets.begin(), sets.end()), sets.end());
    // Each is taken by its lock file, so that work a live process holds is never touched.
    const auto takeStale = [](const std::string& a_lock, const auto& a_remove)
    {
        try
        {
            const int fd = cmn_TakeLifeLock(a_lock);
            if (fd < 0)
            {
                log_DBG_m(dbg_NORM, "Held by a live process: " << a_lock);
                return;
            }
            try
            {
                a_remove(fd);
            }
            catch (const zyn_BaseException& e)
            {
                log_DBG_m(dbg_LOW, "Cannot remove the leftovers of " << a_lock << ": " << e);
            }
            ::unlink(a_lock.c_str());
            ::close(fd);
        }
        catch (const zyn_BaseException& e)
        {
            log_DBG_m(dbg_LOW, "Cannot take " << a_lock << ": " << e);
        }
    };
    for (const std::string& uuid : sets)
    {
        takeStale(DiskBufferPath(uuid + bea_DupReadingSuffix()),
                  [&](int)
                  {
                      // A complete set waits for its writer.
                      struct stat st;
                      if (::lstat(bea_DupMarkPath(uuid).c_str(), &st) == 0)
                          return;
                      log_WriteEvent(evt_WARNING,
                                     "Removing the volume chunks of " + uuid +
                                         " left by a duplication read that did not end.");
                      RemoveChunkSet(uuid);
                  });
    }
    for (const std::string& mig : copies)
    {
        takeStale(
            df_ReplCopyFilter::MarkPath(mig),
            [&](int a_markFd)
            {
                // Migration and buffer ids share the names: only the file this copy made,
                // and one no live job writes, is its output.
                const std::string out = DiskBufferPath(mig);
                const int fd = ::open(out.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
                if (fd < 0)
                    return;
                const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
                const bool ours = !held && df_ReplCopyFilter::IsCopyOutput(a_markFd, fd);
                if (ours)
                {
                    log_WriteEvent(evt_WARNING, "Removing the output of the replication copy of "
                                                "migration " +
                                                    mig + " left by a copy that did not end.");
                    try
                    {
                        RemoveFile(out);
                    }
                    catch (...)
                    {
                        ::close(fd);
                        throw;
                    }
                }
                else
                {
                    log_DBG_m(dbg_NORM, out << (held ? " is written by a live job"
                                                     : " is not the copy's output")
                                            << ": kept.");
                }
                ::close(fd);
            });
    }
}
