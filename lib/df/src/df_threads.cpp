/*
 * Carries blocks between the block manager and files or POSIX shared memory, one Body per
 * direction. Readers fill free blocks from a disk buffer or FRI file; writers take full blocks and
 * put them into a disk buffer file or into a ring of shared-memory slots. Each Body ends by
 * resetting its manager reader or writer, after any error has been reported, so that the other
 * side sees the end. The ring is governed by two running counts, written and consumed, and a
 * semaphore post announces a block or the end of the delivery.
 */
#include "df_threads.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "cmn.h"
#include "cmn_ownfile.h"
#include "df_fri_file.h"
#include "df_pack.h"
#include "df_records.h"
#include "log.h"

namespace
{
const char* const s_ctx = "libtlxdf";

// An absolute name is used as it stands; other names lie in the disk buffer directory.
std::string DiskBufPath(const std::string& a_name)
{
    if (!a_name.empty() && a_name[0] == '/')
        return a_name;
    return (g_cmn.dirs.diskbuf + a_name).Str();
}

int OpenOrThrow(const std::string& a_path, int a_flags)
{
    int fd = cmn_OpenOwnFile(a_path, a_flags);
    if (fd < 0)
    {
        // Kept before the message is built, since building it may change errno.
        int e = errno;
        throw zyn_SysError(e, s_ctx, "Cannot open " + a_path + ": " + std::strerror(e));
    }
    return fd;
}

// Reads up to a_len bytes; returns the count (short only at the end of the file).
size_t ReadFull(int a_fd, uint8_t* a_buf, size_t a_len, const std::string& a_path)
{
    // A read may return fewer bytes than asked for or be interrupted, so the loop goes on until
    // the buffer is full or the file ends.
    size_t got = 0;
    while (got < a_len)
    {
        ssize_t n = ::read(a_fd, a_buf + got, a_len - got);
        if (n == 0)
            break;
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            int e = errno;
            throw zyn_SysError(e, s_ctx, "Read failed on " + a_path + ": " + std::strerror(e));
        }
        got += size_t(n);
    }
    return got;
}

// Shared-memory layout: see README.
const uint8_t s_shmMagic[8] = {'Z', 'Y', 'N', 'S', 'H', 'M', '0', '1'};
// Header offsets: magic 0, block size 8, slot count 12, state 16, written count 24, consumed count
// 32. Both 64-bit counts lie on multiples of 8, as their atomic access needs.
const size_t s_shmHdr = 64;
// The first four bytes of a slot's header hold the size of its block.
const size_t s_slotHdr = 8;
// These values pass between processes, so the two sides must agree on them.
enum
{
    shm_RUNNING = 0,
    shm_END = 1,
    shm_ERROR = 2
};
// Counts all blocks put so far and is never wrapped; the slot is the count modulo the number of
// slots.
uint64_t* Written(uint8_t* a_map)
{
    return reinterpret_cast<uint64_t*>(a_map + 24);
}
uint64_t* Consumed(uint8_t* a_map)
{
    return reinterpret_cast<uint64_t*>(a_map + 32);
}
uint32_t* State(uint8_t* a_map)
{
    return reinterpret_cast<uint32_t*>(a_map + 16);
}
} // namespace

// ---- blk_DiskBufferReader -----------------------------------------------------------------
blk_DiskBufferReader::blk_DiskBufferReader(df_BlockManager& a_mgr,
                                           const std::string& a_diskBufferName)
    : m_writer(new df_MgrWriter(a_mgr)), m_path(DiskBufPath(a_diskBufferName)),
      m_blockSize(a_mgr.GetBlockSize())
{
    m_writer->SetRefill(a_mgr.GetBlockCount() / 4);
}

// Takes over a_fd, which the destructor closes. The FRI readers open their file before this runs,
// so a missing file throws from their constructor and not in the thread.
blk_DiskBufferReader::blk_DiskBufferReader(df_BlockManager& a_mgr, const std::string& a_path,
                                           int a_fd)
    : m_writer(new df_MgrWriter(a_mgr)), m_path(a_path), m_blockSize(a_mgr.GetBlockSize()),
      m_fd(a_fd)
{
    m_writer->SetRefill(a_mgr.GetBlockCount() / 4);
}

blk_DiskBufferReader::~blk_DiskBufferReader()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

// No exception listed here leaves the thread: the consumer gets it through SetError, which must
// come before the reset that ends the stream.
void blk_DiskBufferReader::Body()
{
    log_FUNC_m(blk_DiskBufferReader::Body);
    try
    {
        // Opened only when the thread runs, so a missing disk buffer reaches the consumer as a
        // stream error.
        if (m_fd < 0)
            m_fd = OpenOrThrow(m_path, O_RDONLY);
        StreamFile(true);
    }
    catch (const zyn_BaseException& e)
    {
        log_DBG_m(dbg_LOW, "Disk buffer " << m_path << " not read to the end: " << e);
        m_writer->SetError(e);
    }
    catch (const std::exception& e)
    {
        m_writer->SetError(
            zyn_Error(ie_STD_EXCEPTION, s_ctx, std::string("Reading ") + m_path + ": " + e.what()));
    }
    m_writer.reset(); // end of stream
}

// Reads whole blocks until the file ends, a stop is asked for or no free block is given.
// a_acceptShortTail tells whether the last block may be cut short behind its used part.
void blk_DiskBufferReader::StreamFile(bool a_acceptShortTail)
{
    for (uint64_t id = 0;; ++id)
    {
        if (StopAsked())
            return;
        df_DataBlock* blk = m_writer->GetFree();
        if (blk == nullptr)
            return;
        // Clears the check mark that an earlier use of this block may have left.
        blk->SetCheckedAt(0);
        size_t got = ReadFull(m_fd, blk->GetData(), m_blockSize, m_path);
        if (got == 0)
            return;
        if (got < m_blockSize)
        {
            // Zeroes replace what an earlier use left behind the data. The tail is intact if the
            // length at header offset 16 lies within the bytes read: with 40000 bytes read, a
            // length of 38000 passes and 41000 is reported as truncated.
            std::memset(blk->GetData() + got, 0, m_blockSize - got);
            bool intact = a_acceptShortTail && df_HasBlockCookie(blk->GetData()) &&
                          got >= df_BLKHDR_SIZE_c && df_Get32(blk->GetData() + 16) <= got;
            if (!intact)
            {
                m_writer->SetError(zyn_DFError(ie_DF_DIRTY_BLK, s_ctx,
                                               "Truncated block (" + std::to_string(got) + " of " +
                                                   std::to_string(m_blockSize) + " bytes) in " +
                                                   m_path,
                                               uint32_t(id)));
                return;
            }
        }
        blk->Move(m_blockSize);
        blk->SetBlockID(id);
        // Checking here spares the consumer nothing unless it succeeds: on failure the mark stays
        // at 0 and the block still goes on.
        if (m_checkBlocks && df_HasBlockCookie(blk->GetData()))
        {
            try
            {
                df_VerifyBlock(blk->GetData(), blk_Data_c, m_blockSize, id);
                blk->SetCheckedAt(m_blockSize);
            }
            catch (const zyn_BaseException&)
            {
                // the consumer's own check reports it
            }
        }
        m_writer->Flush();
    }
}

// ---- blk_DiskFRIReader --------------------------------------------------------------------
namespace
{
// In the temporary directory the name gets the prefix "fri"; in the FRI directory it is the bare
// UUID text.
std::string FriPath(const std::string& a_uuid, bool a_tmp)
{
    return a_tmp ? (g_cmn.dirs.tmp + "fri" + a_uuid).Str() : (g_cmn.dirs.fri + a_uuid).Str();
}
std::string CloudFriPath(const std::string& a_label, const cmn_UUID_t& a_uuid)
{
    return (g_cmn.dirs.cloudFri + a_uuid.ToString() + a_label).Str();
}
} // namespace

blk_DiskFRIReader::blk_DiskFRIReader(df_BlockManager& a_mgr, const std::string& a_volUUIDText,
                                     bool a_fromTmpArea, bool, bool)
    : blk_DiskBufferReader(a_mgr, FriPath(a_volUUIDText, a_fromTmpArea),
                           OpenOrThrow(FriPath(a_volUUIDText, a_fromTmpArea), O_RDONLY))
{
}

blk_DiskFRIReader::blk_DiskFRIReader(df_BlockManager& a_mgr, const std::string& a_friLabel,
                                     const cmn_UUID_t& a_cloudVolUUID)
    : blk_DiskBufferReader(a_mgr, CloudFriPath(a_friLabel, a_cloudVolUUID),
                           OpenOrThrow(CloudFriPath(a_friLabel, a_cloudVolUUID), O_RDONLY))
{
}

// Unlike a disk buffer, an FRI file must end on a block boundary; any short tail is reported as
// truncated.
void blk_DiskFRIReader::Body()
{
    log_FUNC_m(blk_DiskFRIReader::Body);
    try
    {
        StreamFile(false);
    }
    catch (const zyn_BaseException& e)
    {
        log_DBG_m(dbg_LOW, "FRI file " << m_path << " not read to the end: " << e);
        m_writer->SetError(e);
    }
    catch (const std::exception& e)
    {
        m_writer->SetError(
            zyn_Error(ie_STD_EXCEPTION, s_ctx, std::string("Reading ") + m_path + ": " + e.what()));
    }
    m_writer.reset();
}

// ---- blk_DiskBufferWriter -----------------------------------------------------------------
namespace
{
const uint64_t s_writeBehind = 8u << 20; // bytes per write-behind window
} // namespace

// Does not wait: a lock held elsewhere throws at once. The lock belongs to the open file and lasts
// until that is closed.
void df_HoldWrittenFile(int a_fd, const std::string& a_path)
{
    if (::flock(a_fd, LOCK_EX | LOCK_NB) != 0)
    {
        const int e = errno;
        throw zyn_SysError(
            e, s_ctx, "Cannot hold " + a_path + " (another job writes it?): " + std::strerror(e));
    }
}

// lstat does not follow links, so a link put in place of the file counts as a different one.
// Device and inode must both match, since inode numbers are unique only within one device.
bool df_NamesOpenFile(const std::string& a_path, int a_fd)
{
    struct stat named
    {
    }, held{};
    return ::lstat(a_path.c_str(), &named) == 0 && ::fstat(a_fd, &held) == 0 &&
           named.st_ino == held.st_ino && named.st_dev == held.st_dev && held.st_nlink > 0;
}

df_DiskBufferFile::df_DiskBufferFile(const std::string& a_bufIdText, bool a_append)
    : m_path(DiskBufPath(a_bufIdText)), m_append(a_append)
{
}

df_DiskBufferFile::~df_DiskBufferFile()
{
    Close();
}

void df_DiskBufferFile::Close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

void df_DiskBufferFile::Open()
{
    m_fd = OpenOrThrow(m_path, O_WRONLY | O_CREAT | (m_append ? O_APPEND : O_TRUNC));
    df_HoldWrittenFile(m_fd, m_path);
    // When appending, the windows start at the old end: after 100 existing bytes the first one
    // ends at 8388708.
    m_start = m_append ? int64_t(::lseek(m_fd, 0, SEEK_END)) : 0;
    m_windowEnd = m_start + int64_t(s_writeBehind);
    m_written = m_start;
}

void df_DiskBufferFile::Write(const uint8_t* a_data, uint32_t a_size)
{
    // Write-behind: each finished window is handed to the disk at once and not waited for, so
    // the data reach the disk while the stream goes on and a slow moment of the disk does not
    // hold up the medium's reads; the kernel's dirty-page limit holds the writer back when the
    // disk is slower for long. Sync makes the file durable.
    df_detail::WriteFull(m_fd, a_data, a_size, m_path);
    m_bytes += a_size;
    m_written += int64_t(a_size);
    // From an empty file, the eighth write of 1 MiB reaches 8388608, starts write-out of the first
    // 8 MiB and moves the window end to 16777216. A negative m_start, from a failed lseek, turns
    // this off; Sync still covers the data.
    if (m_start >= 0 && m_written >= m_windowEnd)
    {
        ::sync_file_range(m_fd, off_t(m_windowEnd) - off_t(s_writeBehind), off_t(s_writeBehind),
                          SYNC_FILE_RANGE_WRITE);
        m_windowEnd += int64_t(s_writeBehind);
    }
}

void df_DiskBufferFile::Sync()
{
    // EINVAL means that the target cannot be synced at all, as with some special files, and is let
    // pass.
    if (::fsync(m_fd) != 0 && errno != EINVAL)
    {
        int e = errno;
        throw zyn_SysError(e, s_ctx, "Flush failed on " + m_path + ": " + std::strerror(e));
    }
    // Written into a file that is no longer the disk buffer's is not written.
    if (!df_NamesOpenFile(m_path, m_fd))
        throw zyn_SysError(ENOENT, s_ctx, "Disk buffer " + m_path + " was removed or replaced.");
}

blk_DiskBufferWriter::blk_DiskBufferWriter(df_BlockManager& a_mgr, const std::string& a_bufIdText,
                                           bool a_append)
    : m_reader(new df_MgrReader(a_mgr)), m_file(a_bufIdText, a_append)
{
}

blk_DiskBufferWriter::~blk_DiskBufferWriter() = default;

void blk_DiskBufferWriter::Body()
{
    log_FUNC_m(blk_DiskBufferWriter::Body);
    try
    {
        m_file.Open();
        while (!StopAsked())
        {
            df_DataBlock* blk = m_reader->GetFull();
            if (blk == nullptr)
                break;
            m_file.Write(blk->GetData(), blk->GetSize());
            m_bytes += blk->GetSize();
        }
        m_file.Sync();
        // Stays unset when an exception cuts the work short, and becomes false after a stop
        // request although the bytes written so far were synced.
        m_synced = !StopAsked();
    }
    catch (const zyn_BaseException& e)
    {
        log_ERR_m(log_ERROR, "Disk buffer " << GetPath() << " not written: " << e.GetFriendly());
    }
    catch (const std::exception& e)
    {
        log_ERR_m(log_ERROR, "Disk buffer " << GetPath() << " not written: " << e.what());
    }
    // Closed before the reader is given up, so the file and its lock are already released when the
    // producer sees the end.
    m_file.Close();
    m_reader.reset(); // the producer's GetFree returns null from now on
}

namespace
{
// True when a_name names the segment open as a_fd, or no segment (the job may remove the name
// once it has mapped the segment).
bool NamesSegment(const std::string& a_name, int a_fd)
{
    const int fd = shm_open(a_name.c_str(), O_RDONLY, 0);
    // A removed name is accepted; any other failure to open counts as a different segment.
    if (fd < 0)
        return errno == ENOENT;
    struct stat named
    {
    }, held{};
    const bool same = ::fstat(fd, &named) == 0 && ::fstat(a_fd, &held) == 0 &&
                      named.st_ino == held.st_ino && named.st_dev == held.st_dev;
    ::close(fd);
    return same;
}
} // namespace

// ---- df_ShMemSegment ----------------------------------------------------------------------
df_ShMemSegment::df_ShMemSegment(const std::string& a_bufIdText, const std::string& a_agentUniqueId,
                                 uint32_t a_blockSize, uint32_t a_slots)
    : m_shmName(blk_ShMemWriter::ShmName(a_bufIdText)), m_agentId(a_agentUniqueId),
      m_blockSize(a_blockSize), m_slots(a_slots)
{
}

df_ShMemSegment::~df_ShMemSegment()
{
    // A segment given up without End is marked as failed, so that a waiting job does not take the
    // blocks so far for the whole stream.
    if (!m_ended && m_map != nullptr)
        End(false);
    if (m_map != nullptr)
        munmap(m_map, m_size);
    if (m_fd >= 0)
        ::close(m_fd);
}

// Must succeed before the other methods that use the header are called. The semaphore is opened
// first, so if it is missing no segment is left behind.
void df_ShMemSegment::Create()
{
    // Only opened: the agent owns its semaphore; a missing one is an error, not made anew.
    m_sem.reset(new cmn_SemaphorePSX(m_agentId, 0, 0600, 0, false));
    // Exclusive: a segment of that name is another recall's (or another installation's); this
    // one writes only into a segment it made.
    m_fd = shm_open(m_shmName.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (m_fd < 0 && errno == EEXIST)
    {
        throw zyn_Error(ie_IPC_SHMEM, s_ctx,
                        "Shared memory " + m_shmName + " exists already: not this recall's.");
    }
    // Four slots for blocks of 65536 bytes make 64 + 4 * 65544 = 262240 bytes.
    if (m_fd < 0 ||
        ftruncate(m_fd, off_t(s_shmHdr + (s_slotHdr + m_blockSize) * size_t(m_slots))) != 0)
        throw zyn_Error(ie_IPC_SHMEM, s_ctx, "Cannot create shared memory " + m_shmName);
    // Only the header is mapped here; the slots are written through the descriptor. Mapping
    // the ring and faulting its pages in, then unmapping it, cost more than a small file's
    // whole recall.
    m_size = s_shmHdr;
    // The destructor unmaps m_size bytes, so m_size must stay the size of this header mapping and
    // not that of the segment.
    void* p = mmap(nullptr, m_size, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, 0);
    if (p == MAP_FAILED)
        throw zyn_Error(ie_IPC_SHMEM, s_ctx, "Cannot map shared memory " + m_shmName);
    m_map = static_cast<uint8_t*>(p);
    // The header is complete before PutNow or End can post the semaphore, and blk_ShMemReader
    // waits for a post before it maps.
    std::memcpy(m_map, s_shmMagic, 8);
    df_Put32(m_map + 8, m_blockSize);
    df_Put32(m_map + 12, m_slots);
    __atomic_store_n(State(m_map), uint32_t(shm_RUNNING), __ATOMIC_RELEASE);
    __atomic_store_n(Written(m_map), uint64_t(0), __ATOMIC_RELEASE);
    __atomic_store_n(Consumed(m_map), uint64_t(0), __ATOMIC_RELEASE);
}

// With 4 slots, 10 written and 7 consumed leave room for one more; at 11 written the ring is full
// until the job consumes a block.
bool df_ShMemSegment::HasRoom() const
{
    // The job frees a slot by counting it consumed.
    return __atomic_load_n(Written(m_map), __ATOMIC_ACQUIRE) -
               __atomic_load_n(Consumed(m_map), __ATOMIC_ACQUIRE) <
           m_slots;
}

// Does not wait or test for room: the caller must have seen HasRoom return true, or an unread slot
// is overwritten. The count is loaded and later stored, not added to atomically, so there may be
// only one writer.
void df_ShMemSegment::PutNow(const uint8_t* a_data, uint32_t a_size)
{
    if (a_size > m_blockSize)
        throw zyn_Error(ie_IPC_SHMEM, s_ctx,
                        "Block of " + std::to_string(a_size) + " bytes for slots of " +
                            std::to_string(m_blockSize) + " in " + m_shmName);
    const uint64_t w = __atomic_load_n(Written(m_map), __ATOMIC_ACQUIRE);
    uint8_t hdr[s_slotHdr] = {};
    df_Put32(hdr, a_size);
    // With 4 slots and 65536-byte blocks, count 10 selects slot 2, at offset 64 + 2 * 65544 =
    // 131152.
    const off_t slot = off_t(s_shmHdr + (w % m_slots) * (s_slotHdr + m_blockSize));
    const size_t total = s_slotHdr + a_size;
    // A write may take only part of the data. For a block of 1000 bytes the total is 1008; if the
    // first call writes 508, the next one starts at byte 500 of the block and asks for the
    // remaining 500.
    for (size_t done = 0; done < total;)
    {
        iovec io[2];
        int parts = 0;
        if (done < s_slotHdr)
        {
            io[parts++] = {hdr + done, s_slotHdr - done};
            io[parts++] = {const_cast<uint8_t*>(a_data), a_size};
        }
        else
        {
            io[parts++] = {const_cast<uint8_t*>(a_data) + (done - s_slotHdr), total - done};
        }
        const ssize_t n = ::pwritev(m_fd, io, parts, slot + off_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            // A call that writes nothing sets no errno, so it is reported as lack of space.
            const int e = n < 0 ? errno : ENOSPC;
            throw zyn_Error(ie_IPC_SHMEM, s_ctx,
                            "Cannot write shared memory " + m_shmName + ": " + std::strerror(e));
        }
        done += size_t(n);
    }
    // The slot is the job's once the count says so: written before (the descriptor's write
    // is in the shared pages when it returns).
    __atomic_store_n(Written(m_map), w + 1, __ATOMIC_RELEASE);
    // Posted after the count is raised, so the reader it wakes finds the block.
    m_sem->Post();
    ++m_delivered;
}

// Returns true only if the stream was whole, the name did not lead to another segment and the post
// succeeded. A second call, or one before the mapping exists, does nothing and returns false, so
// error paths and the destructor may call it freely.
bool df_ShMemSegment::End(bool a_whole)
{
    if (m_map == nullptr || m_ended)
        return false;
    m_ended = true;
    // The name must still lead to this segment: one made anew under it (another process
    // removed and replaced it) never saw these blocks.
    if (a_whole && !NamesSegment(m_shmName, m_fd))
    {
        log_FUNC_m(df_ShMemSegment::End);
        log_ERR_m(log_ERROR, "Shared memory " << m_shmName << " was replaced during the delivery.");
        a_whole = false;
    }
    // The reader looks at the counts before the state, so blocks still in the ring are taken
    // before the end is noticed.
    __atomic_store_n(State(m_map), uint32_t(a_whole ? shm_END : shm_ERROR), __ATOMIC_RELEASE);
    try
    {
        m_sem->Post();
    }
    catch (const zyn_BaseException&)
    {
        // the job then ends on its own wait timeout
        return false;
    }
    return a_whole;
}

// ---- blk_ShMemWriter ----------------------------------------------------------------------
blk_ShMemWriter::blk_ShMemWriter(df_BlockManager& a_mgr, const std::string& a_bufIdText,
                                 const std::string& a_agentUniqueId)
    : m_reader(new df_MgrReader(a_mgr)),
      m_segment(a_bufIdText, a_agentUniqueId, a_mgr.GetBlockSize(), a_mgr.GetBlockCount())
{
}

blk_ShMemWriter::~blk_ShMemWriter() = default;

// The reader builds its name through this same function, so both sides meet at one segment. The
// prefix sets it apart from a semaphore named after the same text.
std::string blk_ShMemWriter::ShmName(const std::string& a_bufIdText)
{
    return cmn_SemaphorePSX::NameFor("shm_" + a_bufIdText);
}

std::string blk_ShMemWriter::ShmName(const std::string& a_bufIdText, const std::string& a_root)
{
    return cmn_SemaphorePSX::NameFor("shm_" + a_bufIdText, a_root);
}

void blk_ShMemWriter::Body()
{
    log_FUNC_m(blk_ShMemWriter::Body);
    try
    {
        m_segment.Create();
        bool whole = true;
        // An aborted job (the manager's stop flag) or a stop request ends the delivery as
        // failed: the job must not take a cut stream for a whole one.
        const auto stopped = [&] { return StopAsked() || m_reader->IsStopped(); };
        for (;;)
        {
            df_DataBlock* blk = m_reader->GetFull();
            // A null block can mean the end of the data or an abort, so the stop flags decide
            // which one the job is told.
            if (blk == nullptr)
            {
                whole = !stopped();
                break;
            }
            // False means that the block was not delivered, so the stream is cut here and must end
            // as failed.
            if (!m_segment.Put(blk->GetData(), blk->GetSize(), stopped))
            {
                whole = false;
                break;
            }
            m_delivered = m_segment.GetBlocksDelivered();
        }
        m_ended = m_segment.End(whole);
    }
    catch (const std::exception& e)
    {
        log_ERR_m(log_ERROR, "Shared-memory delivery failed: " << e.what());
        // Tells the job of the failure if the segment was set up; if End has already run, its
        // result stands.
        m_segment.End(false);
    }
    m_reader.reset();
}

// ---- blk_ShMemReader ----------------------------------------------------------------------
blk_ShMemReader::blk_ShMemReader(const std::string& a_bufIdText, const std::string& a_agentUniqueId)
    : m_shmName(blk_ShMemWriter::ShmName(a_bufIdText)),
      m_sem(new cmn_SemaphorePSX(a_agentUniqueId, 0, 0600, 0, false))
{
}

blk_ShMemReader::~blk_ShMemReader()
{
    if (m_map != nullptr)
        munmap(m_map, m_mapSize);
}

void blk_ShMemReader::Map()
{
    int fd = shm_open(m_shmName.c_str(), O_RDWR, 0600);
    if (fd < 0)
        throw zyn_Error(ie_IPC_SHMEM, s_ctx, "Cannot open shared memory " + m_shmName);
    // The header is read through the descriptor first, because the size to map follows from the
    // block size and slot count in it. The mapping stays valid after the descriptor is closed.
    uint8_t hdr[s_shmHdr];
    ssize_t n = pread(fd, hdr, sizeof(hdr), 0);
    if (n != ssize_t(sizeof(hdr)) || std::memcmp(hdr, s_shmMagic, 8) != 0)
    {
        ::close(fd);
        throw zyn_Error(ie_IPC_SHMEM, s_ctx,
                        "Shared memory " + m_shmName + " has no valid header.");
    }
    m_mapSize = s_shmHdr + (s_slotHdr + df_Get32(hdr + 8)) * size_t(df_Get32(hdr + 12));
    void* p = mmap(nullptr, m_mapSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED)
        throw zyn_Error(ie_IPC_SHMEM, s_ctx, "Cannot map shared memory " + m_shmName);
    m_map = static_cast<uint8_t*>(p);
}

// Returns true with a block, or false when none is left and the delivery did not fail; a timeout
// or a failed delivery throws. One call uses up one semaphore post.
bool blk_ShMemReader::Next(std::string& a_block, unsigned a_timeoutSec)
{
    if (!m_sem->TimedWait(a_timeoutSec))
    {
        throw zyn_Error(ie_IPC_SHMEM, s_ctx,
                        "No block from shared memory " + m_shmName + " in time.");
    }
    // Mapped only after the first post, since the reader may be constructed before the segment
    // exists.
    if (m_map == nullptr)
        Map();
    uint64_t c = __atomic_load_n(Consumed(m_map), __ATOMIC_ACQUIRE);
    if (__atomic_load_n(Written(m_map), __ATOMIC_ACQUIRE) > c)
    {
        uint32_t blockSize = df_Get32(m_map + 8), slots = df_Get32(m_map + 12);
        uint8_t* slot = m_map + s_shmHdr + (c % slots) * (s_slotHdr + blockSize);
        // Copied out before the consumed count is raised: from then on the writer may fill the
        // slot again.
        a_block.assign(reinterpret_cast<const char*>(slot + s_slotHdr), df_Get32(slot));
        __atomic_store_n(Consumed(m_map), c + 1, __ATOMIC_RELEASE);
        return true;
    }
    // Looked at only when no unread block is left, so blocks delivered before a failure still
    // reach the caller.
    if (__atomic_load_n(State(m_map), __ATOMIC_ACQUIRE) == shm_ERROR)
    {
        throw zyn_Error(ie_IPC_SHMEM, s_ctx, "Shared-memory delivery failed.");
    }
    return false;
}
