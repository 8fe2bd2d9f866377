/*
 * Rebuilds catalog entries from a medium's data or from FRI blocks, and copies chosen files of one
 * migration into a file in the disk buffer. The recoverer queues decoded entries until the end
 * record of their part arrives, then commits them to its list and to the sink. The copy filter
 * parses data blocks one after another, passes the wanted files' records and stream bytes to a
 * packer, and the packer's callback writes the output. Its constructor takes the lock on a mark
 * file before it touches the output, and the destructor gives that mark up last.
 */
#include "df_recover.h"

#include "df_fri_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cmn.h"
#include "cmn_lifelock.h"
#include "cmn_ownfile.h"
#include "log.h"

namespace
{
const char* const s_ctx = "libtlxdf";
}

// ---- df_FSCRecoverer ----------------------------------------------------------------------
df_FSCRecoverer::df_FSCRecoverer(tlx::i_FSC_ptr, uint64_t& a_maxFileID,
                                 df_BlockReader* a_blockSource, uint64_t a_mediumKey,
                                 uint32_t a_volNum, const cmn_UUID_t& a_volUUID,
                                 const cmn_UUID_t& a_poolUUID, const cmn_UUID_t& a_partUUID,
                                 uint32_t a_startPos, df_Writer* a_writer)
    : df_FRIDistiller(*a_blockSource, a_mediumKey, a_volNum, a_volUUID, a_poolUUID, a_partUUID,
                      a_startPos, a_writer),
      m_ownedSource(a_blockSource), m_maxFileID(a_maxFileID),
      m_fromFRI(a_blockSource->GetBlockType() == blk_FRI_c), m_curKey(a_mediumKey),
      m_curVol(a_volNum)
{
}

// Takes the FRI route in ProcessBlock without asking the reader for its block type. Key and volume
// number given here hold until the first migration start record replaces them.
df_FSCRecoverer::df_FSCRecoverer(tlx::i_FSC_ptr, uint64_t& a_counter, df_BlockReader& a_blockReader,
                                 uint64_t a_cloudVolKey, const cmn_UUID_t& a_cloudVolUUID,
                                 const cmn_UUID_t& a_partUUID, const cmn_UUID_t& a_poolUUID)
    : df_FRIDistiller(a_blockReader, a_cloudVolKey, 0, a_cloudVolUUID, a_poolUUID, a_partUUID, 0,
                      nullptr),
      m_maxFileID(a_counter), m_fromFRI(true), m_curKey(a_cloudVolKey)
{
}

df_FSCRecoverer::~df_FSCRecoverer() = default;

// Only queues the decoded entry; nothing reaches m_entries or the sink before Flush.
void df_FSCRecoverer::Entry(const uint8_t* b, uint64_t a_key, uint32_t a_volNum)
{
    m_pending.push_back(df_DecodeCatalogEntry(b, a_key, a_volNum));
}

// Commits the queued part in the order read. Both routes call it at an end record, and with
// nothing queued it changes nothing.
void df_FSCRecoverer::Flush()
{
    for (const df_CatalogEntry_t& e : m_pending)
    {
        // The maximum only rises: at 7, entries with the IDs 5, 9 and 8 leave it at 9.
        if (e.idFile > m_maxFileID)
            m_maxFileID = e.idFile;
        m_entries.push_back(e);
        if (m_sink != nullptr)
            m_sink->AddEntry(e);
    }
    m_pending.clear();
}

// The route for data read from the medium itself, so entries get the medium's own key and volume
// number, not those of a migration start record. A start record drops what an unfinished part left
// in the queue, and file records too short to decode are passed over.
void df_FSCRecoverer::OnRecord(uint32_t a_type, const uint8_t* a_body, uint32_t a_size)
{
    df_FRIDistiller::OnRecord(a_type, a_body, a_size);
    // The distiller ends a part (its end record) only where the pass read it to its end.
    if (a_type == rec_FRIMigStart_c)
        m_pending.clear();
    else if (a_type == rec_FRIFile_c && a_size >= sizeof(df_RecFRIFile_t))
        Entry(a_body, m_mediumKey, m_volNum);
    else if (a_type == rec_FRIMigEnd_c)
        Flush();
}

void df_FSCRecoverer::ProcessBlock(const uint8_t* a_block, uint64_t a_blockID)
{
    if (!m_fromFRI)
    {
        df_FRIDistiller::ProcessBlock(a_block, a_blockID);
        return;
    }
    // The parser is new for every block, so no record can run from one FRI block into the next.
    // What must outlast a block, such as the open migration and its key, is kept in members.
    df_RecParser p;
    p.SetBlock(a_block, a_blockID);
    for (df_BlockItem_t it = p.Next(); it.kind != df_BlockItem_t::ik_END; it = p.Next())
    {
        if (it.kind != df_BlockItem_t::ik_RECORD)
        {
            throw zyn_DFError(ie_DF_DIRTY_BLK, s_ctx, "Byte-stream data in an FRI block.",
                              uint32_t(a_blockID));
        }
        // The size is tested before the body is read at fixed offsets. A record shorter than its
        // structure matches no branch and is skipped.
        if (it.type == rec_FRIStart_c && it.size >= sizeof(df_RecFRIStart_t))
        {
            m_friStart = true;
            m_friStartPos = df_Get32(it.body + 48);
        }
        else if (it.type == rec_FRIMigStart_c && it.size >= sizeof(df_RecFRIMigStart_t))
        {
            // File records that follow belong to this key and volume until the next migration
            // start, so one FRI can describe several volumes.
            m_curKey = df_Get64(it.body + 8);
            m_curVol = df_Get32(it.body + 16);
            m_migOpen = true;
            m_pending.clear(); // a part that never ended gives no entries
        }
        else if (it.type == rec_FRIFile_c && it.size >= sizeof(df_RecFRIFile_t))
        {
            Entry(it.body, m_curKey, m_curVol);
        }
        else if (it.type == rec_FRIMigEnd_c)
        {
            m_migOpen = false;
            Flush();
        }
    }
}

// To be called once the last FRI block has been processed. The start record is checked first,
// because m_friStartPos means nothing without it.
void df_FSCRecoverer::VerifyEOD(uint32_t a_pos) const
{
    if (!m_friStart)
        throw zyn_Error(ie_DATA_CORRUPTION, "df_FSCRecoverer", "No FRI start record read.");
    if (m_friStartPos != a_pos)
    {
        throw zyn_Error(ie_DATA_CORRUPTION, "df_FSCRecoverer",
                        "FRI describes data from " + std::to_string(m_friStartPos) +
                            ", expected from " + std::to_string(a_pos) + ".");
    }
    // Entries of an open migration still sit in the queue and were not committed, so the result
    // would lack them without notice.
    if (m_migOpen)
        throw zyn_Error(ie_DATA_CORRUPTION, "df_FSCRecoverer", "FRI ends inside a migration.");
}

// ---- df_ReplCopyFilter --------------------------------------------------------------------
namespace
{
// A failure of the copy's output file is the disk buffer's.
[[noreturn]] void DiskBufferFailure(const std::string& a_what, int a_errno)
{
    throw zyn_Error(ie_BEA_DBUF_ERR, s_ctx, a_what + ": " + std::strerror(a_errno));
}
} // namespace

std::string df_ReplCopyFilter::MarkPath(const std::string& a_migIdText)
{
    return (g_cmn.dirs.diskbuf + (a_migIdText + s_markSuffix)).Str();
}

// The order matters: lock the mark, test the old output, remove it, create the new one, lock it,
// and write its identity into the mark. The failure branches release the mark by hand, since no
// destructor runs for an object whose constructor throws.
df_ReplCopyFilter::df_ReplCopyFilter(uint64_t a_migId, const std::vector<uint32_t>& a_fileIds,
                                     const std::string& a_migIdText, uint32_t a_blockSize, bool)
    : m_migId(a_migId), m_wanted(a_fileIds.begin(), a_fileIds.end()), m_blockSize(a_blockSize)
{
    m_path = (g_cmn.dirs.diskbuf + a_migIdText).Str();
    m_markPath = MarkPath(a_migIdText);
    m_markFd = cmn_TakeLifeLock(m_markPath);
    if (m_markFd < 0)
        throw zyn_Error(ie_PRECONDITION, s_ctx,
                        "A replication copy into " + m_path + " runs already.");
    // The output of an earlier copy is this copy's to replace; a link planted under the name is
    // removed, never followed; a file of the name that another job writes is left alone.
    const int old = ::open(m_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    // A failed open is no error yet: the name may be free or a link, and the unlink below deals
    // with both.
    if (old >= 0)
    {
        const bool held = ::flock(old, LOCK_EX | LOCK_NB) != 0;
        ::close(old);
        if (held)
        {
            ReleaseMark();
            throw zyn_Error(ie_PRECONDITION, s_ctx, m_path + " is written by another job.");
        }
    }
    if (::unlink(m_path.c_str()) != 0 && errno != ENOENT)
    {
        // Saved first, because the calls in ReleaseMark may change errno.
        const int e = errno;
        ReleaseMark();
        DiskBufferFailure("Cannot remove " + m_path, e);
    }
    // O_EXCL makes this fail if somebody created the name again since the unlink, instead of
    // sharing that file.
    m_fd = cmn_OpenOwnFile(m_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW);
    if (m_fd < 0)
    {
        const int e = errno;
        ReleaseMark();
        DiskBufferFailure("Cannot create " + m_path, e);
    }
    // The mark names the file created here: the clean-up removes no other file of the name.
    struct stat st
    {
    };
    const std::string id = ::fstat(m_fd, &st) == 0
                               ? std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + "\n"
                               : std::string();
    // Evaluated left to right: the output is locked before the mark names it, and the mark is
    // emptied first so that a longer old text leaves no tail. An empty id means that fstat failed.
    if (::flock(m_fd, LOCK_EX | LOCK_NB) != 0 || id.empty() || ::ftruncate(m_markFd, 0) != 0 ||
        ::pwrite(m_markFd, id.data(), id.size(), 0) != ssize_t(id.size()))
    {
        const int e = errno;
        ::close(m_fd);
        m_fd = -1;
        ::unlink(m_path.c_str());
        ReleaseMark();
        DiskBufferFailure("Cannot hold " + m_path, e);
    }
    // The callback reads m_fd when it is called, not now, so the descriptor must stay open until
    // the packer has finished.
    m_out.reset(new df_BlockPacker(blk_Data_c, a_blockSize,
                                   [this](uint8_t* b, uint32_t n)
                                   {
                                       try
                                       {
                                           df_detail::WriteFull(m_fd, b, n, m_path);
                                       }
                                       catch (const zyn_SysError& e)
                                       {
                                           DiskBufferFailure("Cannot write " + m_path,
                                                             e.GetError());
                                       }
                                   }));
}

df_ReplCopyFilter::~df_ReplCopyFilter()
{
    // Close does nothing if Process has already closed the output. A failure is logged here
    // because an exception must not leave a destructor.
    try
    {
        Close();
    }
    catch (const zyn_BaseException& e)
    {
        log_FUNC_m(df_ReplCopyFilter::~df_ReplCopyFilter);
        log_ERR_m(log_ERROR,
                  "Replication copy " << m_path << " not completed: " << e.GetFriendly());
    }
    ReleaseMark();
}

// Compares the mark's whole text, newline included, with the device and inode of a_outFd. A mark
// of "2049 131" therefore does not match inode 1311, and an empty mark matches nothing.
bool df_ReplCopyFilter::IsCopyOutput(int a_markFd, int a_outFd)
{
    char buf[64] = {};
    const ssize_t n = ::pread(a_markFd, buf, sizeof(buf) - 1, 0);
    struct stat st
    {
    };
    if (n <= 0 || ::fstat(a_outFd, &st) != 0)
        return false;
    return std::string(buf, size_t(n)) ==
           std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + "\n";
}

void df_ReplCopyFilter::ReleaseMark()
{
    if (m_markFd < 0)
        return;
    ::unlink(m_markPath.c_str()); // while locked: nobody else holds the name being removed
    ::close(m_markFd);
    m_markFd = -1;
}

// Runs when the last wanted file is complete and again from the destructor; m_fd at -1 makes the
// second call return at once.
void df_ReplCopyFilter::Close()
{
    if (m_fd < 0)
        return;
    const int fd = m_fd;
    try
    {
        m_out->Finish(); // writes through m_fd
    }
    catch (...)
    {
        // Cleared before the exception goes on, so that the destructor's Close neither finishes
        // the packer again nor closes the descriptor twice.
        m_fd = -1;
        ::close(fd);
        throw;
    }
    m_fd = -1;
    const int rc = ::fdatasync(fd);
    const int e = errno;
    ::close(fd);
    if (rc != 0)
        DiskBufferFailure("Cannot flush " + m_path, e);
}

// Takes the next block in sequence and returns how many wanted files are still incomplete.
uint32_t df_ReplCopyFilter::Unpack(const uint8_t* a_block)
{
    return Process(a_block, false);
}

// Starts again at a_block after a break in reading: a half-parsed record is dropped, and the block
// is treated as a continuation even without the flag.
uint32_t df_ReplCopyFilter::Reset(const uint8_t* a_block)
{
    m_parser.Reset();
    return Process(a_block, true);
}

// A file without a byte stream passes, as both counts are 0. With 4096 of 10000 bytes copied it
// throws.
void df_ReplCopyFilter::CheckStreamWhole(uint32_t a_seq) const
{
    if (m_streamCopied != m_streamSize)
        throw zyn_DFError(ie_DF_DIRTY_BLK, s_ctx,
                          "The byte stream of file " + std::to_string(m_curFile) + " ends after " +
                              std::to_string(m_streamCopied) + " of its " +
                              std::to_string(m_streamSize) + " bytes: data are missing.",
                          a_seq);
}

uint32_t df_ReplCopyFilter::Process(const uint8_t* a_block, bool a_resync)
{
    const uint32_t seq = df_HasBlockCookie(a_block) ? df_Get32(a_block + 20) : 0;
    df_VerifyBlock(a_block, blk_Data_c, m_blockSize, seq);
    const bool cont = a_resync || (df_Get32(a_block + 12) & df_blkFlagContinuation_c) != 0;
    if (cont)
        m_parser.Reset();
    m_parser.SetBlock(a_block, seq);
    for (df_BlockItem_t it = m_parser.Next(); it.kind != df_BlockItem_t::ik_END;
         it = m_parser.Next())
    {
        if (it.kind == df_BlockItem_t::ik_STREAM)
        {
            if (m_copying && m_fd >= 0)
                m_out->AddStream(it.body, it.size);
            m_streamCopied += it.size;
            continue;
        }
        if (it.type == rec_FileHdr_c)
        {
            df_RecFile_t f = df_DecodeFile(it.body, it.size);
            // If file 12 runs over a block end and its header comes again in a continuation block,
            // the counts and m_copying stay as they are and the second header is not written.
            bool again =
                cont && m_inFile && f.idFile == m_curFile; // the continuation repeats the header
            m_inFile = true;
            m_curFile = f.idFile;
            if (!again)
            {
                m_streamCopied = 0;
                m_streamSize = 0;
                // A file that is already complete is not copied twice, even if the medium holds it
                // again.
                m_copying = m_wanted.count(f.idFile) != 0 && m_done.count(f.idFile) == 0 &&
                            f.migId == m_migId;
                if (m_copying && m_fd >= 0)
                    m_out->AddRecord(it.type, it.body, it.size);
            }
        }
        else if (it.type == rec_BSStart_c)
        {
            df_RecByteStreamStart_t bs = df_DecodeBSStart(it.body, it.size);
            // A stream goes on only where the copy stands: a medium read short or cut makes a
            // file of pieces otherwise.
            if (m_copying && bs.streamOffset == 0)
                CheckStreamWhole(seq);
            // With 65536 bytes counted, a stream start at offset 65536 goes on, while one at
            // 131072 throws.
            if (m_copying && bs.streamOffset != 0 && bs.streamOffset != m_streamCopied)
                throw zyn_DFError(ie_DF_DIRTY_BLK, s_ctx,
                                  "The byte stream of file " + std::to_string(m_curFile) +
                                      " goes on at byte " + std::to_string(bs.streamOffset) +
                                      ", the copy holds " + std::to_string(m_streamCopied) +
                                      " bytes of it: data are missing.",
                                  seq);
            if (bs.streamOffset == 0)
            {
                m_streamCopied = 0;
                m_streamSize = bs.streamSize;
            }
            // Start records of later pieces are not passed on, so a stream split on the medium
            // gets a single start record here.
            if (m_copying && m_fd >= 0 && bs.streamOffset == 0)
                m_out->AddRecord(it.type, it.body, it.size);
        }
        else if (it.type == rec_FileEnd_c)
        {
            // Checked before the end record is written, so a short file never counts as done.
            if (m_copying)
                CheckStreamWhole(seq);
            if (m_copying && m_fd >= 0)
            {
                m_out->AddRecord(it.type, it.body, it.size);
                m_done.insert(m_curFile);
            }
            m_copying = false;
            m_inFile = false;
        }
    }
    // m_done holds only wanted IDs, so the difference cannot fall below zero. At zero the output
    // is closed and later blocks write nothing.
    uint32_t left = uint32_t(m_wanted.size() - m_done.size());
    if (left == 0)
        Close();
    return left;
}
