/*
 * Reads FRI streams back, from a file or from a block source, and writes them through df_Writer.
 * df_RecReader::Unpack drives the reading: it takes blocks from the df_BlockReader's manager,
 * verifies each, appends it to an optional copy file and hands it to ProcessBlock. There
 * df_FRIVerifier checks the records against the volume, while df_FRIDistiller feeds the block to a
 * builder whose records come back through OnRecord into a df_Writer. Both the copy file and the
 * writer can work on a ".new" file that takes the final name at the very end. A df_Writer needs
 * NewFRIBuffer, Go, AddRecord and EndOfData in that order.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cmn.h"
#include "cmn_ownfile.h"
#include "df_fri.h"
#include "df_fri_file.h"
#include "log.h"

namespace
{
const char* const s_ctx = "libtlxdf";
// Media family for which df_FRIVerifier skips its position checks; identities, sequence numbers
// and nesting are still checked.
const uint8_t s_mfODA = 9;
} // namespace

// The loop index is both the file offset in blocks and the block ID that df_VerifyBlock expects.
// The body pointer given to a_fn points into a buffer reused for the next block, so a_fn must copy
// what it keeps. Records of earlier blocks have already been delivered when a later block throws.
// An empty file gives no calls.
void df_ForEachFRIRecord(const std::string& a_path, uint32_t a_blockSize,
                         const std::function<void(uint32_t, const uint8_t*, uint32_t)>& a_fn)
{
    int fd = ::open(a_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        int e = errno;
        throw zyn_SysError(e, s_ctx, "Cannot open FRI file " + a_path + ": " + std::strerror(e));
    }
    std::vector<uint8_t> b(a_blockSize);
    df_RecParser p;
    try
    {
        for (uint64_t i = 0;; ++i)
        {
            ssize_t n = ::pread(fd, b.data(), a_blockSize, off_t(i * a_blockSize));
            if (n == 0)
                break;
            // A read of 0 bytes ends the stream at a block boundary; a shorter read means a cut
            // block. With 4096-byte blocks, a 10000-byte file gives blocks 0 and 1, then a read of
            // 1808 bytes that throws for block 2.
            if (n != ssize_t(a_blockSize))
                throw zyn_DFError(ie_DF_DIRTY_BLK, s_ctx, "Truncated FRI block.", uint32_t(i));
            df_VerifyBlock(b.data(), blk_FRI_c, a_blockSize, i);
            p.SetBlock(b.data(), i);
            for (df_BlockItem_t it = p.Next(); it.kind != df_BlockItem_t::ik_END; it = p.Next())
            {
                if (it.kind == df_BlockItem_t::ik_RECORD)
                    a_fn(it.type, it.body, it.size);
            }
        }
    }
    catch (...)
    {
        ::close(fd);
        // Exceptions from a_fn pass through here as well, so the descriptor is closed whichever
        // side failed.
        throw;
    }
    ::close(fd);
}

// Reads up to byte 39 of the body, so the caller must check the record size first. The medium key
// and volume number are not taken from the body and come from the caller. The word at offset 32,
// which df_FRIVerifier reads as the file's end position, is not carried over.
df_CatalogEntry_t df_DecodeCatalogEntry(const uint8_t* a_fileBody, uint64_t a_key,
                                        uint32_t a_volNum)
{
    df_CatalogEntry_t e{};
    e.idFile = df_Get64(a_fileBody);
    e.migId = df_Get64(a_fileBody + 8);
    e.fileSize = df_Get64(a_fileBody + 16);
    e.mediumKey = a_key;
    e.volNum = a_volNum;
    e.blockOffset = df_Get32(a_fileBody + 24);
    e.recOffset = df_Get32(a_fileBody + 28);
    const uint32_t f = df_Get32(a_fileBody + 36);
    e.continued = (f & df_friFileContinued_c) != 0;
    e.complete = (f & df_friFileComplete_c) != 0;
    return e;
}

void df_FRI::FlushTmpFRIToFSC()
{
    log_FUNC_m(df_FRI::FlushTmpFRIToFSC);
    if (m_path.empty())
        throw zyn_Error(ie_PRECONDITION, s_ctx, "No cloud FRI to flush.");
    uint32_t n = 0;
    df_ForEachFRIRecord(m_path, m_blockSize,
                        [&](uint32_t t, const uint8_t* b, uint32_t sz)
                        {
                            // Start and migration records pass by here too and are ignored. The
                            // size test keeps the decoder from reading behind a short body.
                            if (t != rec_FRIFile_c || sz < sizeof(df_RecFRIFile_t))
                                return;
                            df_CatalogEntry_t e = df_DecodeCatalogEntry(b, m_mediumKey, 0);
                            if (m_sink != nullptr)
                                m_sink->AddEntry(e);
                            ++n;
                        });
    log_DBG_m(dbg_LOW,
              n << " catalogue entries of " << m_path
                << (m_sink ? " handed to the catalogue." : " found; no catalogue sink set."));
}

// ---- df_BlockReader -----------------------------------------------------------------------
df_BlockReader::df_BlockReader(uint32_t a_blockType, bbt_BufType_t a_bufType, uint32_t a_blockSize,
                               uint32_t a_startPos)
    : df_BlockProxy(a_blockSize), m_blockType(a_blockType), m_bufType(a_bufType),
      m_startPos(a_startPos),
      m_mgr(new df_BlockManager(
          a_blockSize, a_bufType == bbt_DISK_FRI ? df_DISKFRI_BLOCKS_c : df_DISKBUF_BLOCKS_c,
          nullptr))
{
}

// Closes without sync or rename: an atomic copy that never reached CopyDone stays under its ".new"
// name and the target file is untouched.
df_BlockReader::~df_BlockReader()
{
    if (m_copyFd >= 0)
        ::close(m_copyFd);
}

// Must run before Unpack if the blocks are to be copied. With a_atomic the blocks go to a ".new"
// file beside the target, which CopyDone renames; without a_create they are appended.
void df_BlockReader::NewFRIBuffer(const std::string& a_name, bool a_create, bool a_onTempArea,
                                  bool a_atomic)
{
    m_copyPath = df_FRIPath(a_name, a_onTempArea);
    m_copyTmp = a_atomic ? m_copyPath + ".new" : m_copyPath;
    m_copyFd = cmn_OpenOwnFile(m_copyTmp, O_WRONLY | O_CREAT | (a_create ? O_TRUNC : O_APPEND));
    if (m_copyFd < 0)
    {
        int e = errno;
        throw zyn_SysError(e, s_ctx,
                           "Cannot create FRI file " + m_copyTmp + ": " + std::strerror(e));
    }
}

// Does nothing unless NewFRIBuffer opened a file, so Unpack can call it unconditionally. a_block
// must hold a full block.
void df_BlockReader::CopyBlock(const uint8_t* a_block)
{
    if (m_copyFd >= 0)
        df_detail::WriteFull(m_copyFd, a_block, m_blockSize, m_copyTmp);
}

void df_BlockReader::CopyDone()
{
    if (m_copyFd < 0)
        return;
    // The data must be on disk before the rename, or the final name could point to incomplete
    // content after a crash. The result is kept so that the descriptor gets closed either way; if
    // the sync failed, the rename is not tried and the old file keeps its name.
    int rc = ::fdatasync(m_copyFd);
    ::close(m_copyFd);
    m_copyFd = -1;
    if (rc != 0 ||
        (m_copyTmp != m_copyPath && ::rename(m_copyTmp.c_str(), m_copyPath.c_str()) != 0))
    {
        int e = errno;
        throw zyn_SysError(e, s_ctx,
                           "Cannot complete FRI file " + m_copyPath + ": " + std::strerror(e));
    }
}

// ---- df_Writer ----------------------------------------------------------------------------
df_Writer::df_Writer(uint32_t a_blockType, bbt_BufType_t, uint32_t a_blockSize)
    : m_blockType(a_blockType), m_blockSize(a_blockSize)
{
    if (a_blockType != blk_FRI_c)
        throw zyn_Error(ie_NOT_SUPPORTED, s_ctx, "df_Writer writes FRI streams only.");
}

// Does not commit. Without EndOfData the records of the last, partly filled block are lost and an
// atomic stream is not renamed to its final name.
df_Writer::~df_Writer() = default;

// Just notes the settings; no file is opened or changed before Go.
void df_Writer::NewFRIBuffer(const std::string& a_name, bool a_create, bool a_onTempArea,
                             bool a_atomic)
{
    m_path = df_FRIPath(a_name, a_onTempArea);
    m_create = a_create;
    m_atomic = a_atomic;
    m_writePath = a_atomic ? m_path + ".new" : m_path;
}

void df_Writer::Go()
{
    if (m_path.empty())
        throw zyn_Error(ie_PRECONDITION, s_ctx, "df_Writer::Go without an FRI buffer.");
    // Appending atomically needs the old blocks in the ".new" file first, so that the existing
    // stream stays whole under its own name until EndOfData. If there is no existing file yet, the
    // copy stays empty and a new stream begins.
    if (m_atomic && !m_create)
    {
        // Continue a copy of the existing stream.
        int in = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
        // O_TRUNC drops what an earlier, unfinished run may have left under the ".new" name.
        int out = cmn_OpenOwnFile(m_writePath, O_WRONLY | O_CREAT | O_TRUNC);
        if (out < 0)
        {
            if (in >= 0)
                ::close(in);
            throw zyn_SysError(errno, s_ctx, "Cannot create " + m_writePath);
        }
        std::vector<uint8_t> buf(1 << 16);
        for (ssize_t n; in >= 0 && (n = ::read(in, buf.data(), buf.size())) > 0;)
        {
            if (::write(out, buf.data(), size_t(n)) != n)
            {
                ::close(in);
                ::close(out);
                throw zyn_SysError(errno, s_ctx, "Cannot copy to " + m_writePath);
            }
        }
        if (in >= 0)
            ::close(in);
        ::close(out);
    }
    m_file.reset(new df_FRIFile(m_blockSize));
    // When not creating, Open reads the last block back and resumes in it, so block and record
    // numbers run on from the existing stream.
    m_file->Open(m_writePath, m_create);
}

void df_Writer::AddRecord(uint32_t a_type, const uint8_t* a_body, uint32_t a_size)
{
    if (!m_file)
        throw zyn_Error(ie_PRECONDITION, s_ctx, "df_Writer not started.");
    // Finished blocks go to the file at once; the partial block stays in memory, and nothing is
    // flushed to disk until EndOfData.
    if (m_file->Add(a_type, a_body, a_size))
        m_file->Commit(false);
}

uint32_t df_Writer::GetRecordCount() const
{
    return m_file ? m_file->RecordCount() : 0;
}

// Also true before Go and after EndOfData, when there is no file object, whatever the file itself
// holds.
bool df_Writer::IsEmpty() const
{
    return !m_file || m_file->IsEmpty();
}

void df_Writer::EndOfData()
{
    if (!m_file)
        return;
    // Writes the partial block too, cuts the file behind it and flushes it. This has to precede
    // the rename, so that the final name only ever gets a finished stream.
    m_file->Commit(true);
    m_file->Close();
    if (m_atomic && ::rename(m_writePath.c_str(), m_path.c_str()) != 0)
    {
        throw zyn_SysError(errno, s_ctx, "Cannot rename " + m_writePath + " to " + m_path);
    }
    m_file.reset();
}

// ---- df_RecReader -------------------------------------------------------------------------
df_RecReader::df_RecReader(df_BlockReader& a_source)
    : m_source(a_source), m_reader(new df_MgrReader(a_source.GetMgr()))
{
}

df_RecReader::~df_RecReader() = default;

// A block that fails verification or processing ends the loop by exception, so CopyDone and
// StreamEnded are skipped and an atomic copy is not put in place.
void df_RecReader::Unpack()
{
    const uint32_t bs = m_source.GetBlockSize();
    for (;;)
    {
        df_DataBlock* b = m_reader->GetFull();
        if (b == nullptr)
            break;
        if (b->IsEmpty())
            continue;
        // Set before the checks: after an exception m_blockID names the failing block and
        // m_lastGoodID the last one fully processed.
        m_blockID = b->GetBlockID();
        df_VerifyBlock(b->GetData(), m_source.GetBlockType(), bs, m_blockID);
        // Copied after verification but before processing, so a block that ProcessBlock rejects is
        // already in the copy file.
        m_source.CopyBlock(b->GetData());
        ProcessBlock(b->GetData(), m_blockID);
        m_lastGoodID = m_blockID;
    }
    m_reader->Release();
    m_source.CopyDone();
    StreamEnded();
}

// Distinguishes two outcomes: a bad cookie, version or checksum throws, while a well-formed header
// of another type returns nullptr. In the latter case a_foundType still gets the type found, but
// the body checksum has not been checked.
const df_RecCmn_t* df_RecReader::VerifiedRecCmn(const uint8_t* a_rec, uint32_t a_type,
                                                uint32_t* a_foundType)
{
    if (a_rec == nullptr || df_Get32(a_rec + 4) != df_recCookie_c ||
        df_Get16(a_rec) != df_recVerMajor_c)
    {
        throw zyn_DFError(ie_DF_DIRTY_BLK, s_ctx, "No valid record.", 0);
    }
    uint32_t t = df_Get32(a_rec + 8);
    if (a_foundType)
        *a_foundType = t;
    if (t != a_type)
        return nullptr;
    if (df_Crc32(a_rec + df_RECHDR_SIZE_c, df_Get32(a_rec + 20)) != df_Get32(a_rec + 24))
    {
        throw zyn_DFError(ie_DF_DIRTY_BLK, s_ctx, "Record checksum mismatch.", 0);
    }
    return reinterpret_cast<const df_RecCmn_t*>(a_rec);
}

// ---- df_FRIVerifier -----------------------------------------------------------------------
df_FRIVerifier::df_FRIVerifier(df_BlockReader& a_reader, const cmn_UUID_t& a_volUUID,
                               const cmn_UUID_t& a_poolUUID, const cmn_UUID_t& a_partUUID,
                               uint32_t a_dataBegin, uint64_t a_curPos, uint8_t a_family)
    : df_RecReader(a_reader), m_vol(a_volUUID), m_pool(a_poolUUID), m_part(a_partUUID),
      m_dataBegin(a_dataBegin), m_curPos(a_curPos), m_family(a_family)
{
}

// Always throws; the checks below rely on that and go on as if their condition held.
void df_FRIVerifier::Inconsistent(const std::string& a_what) const
{
    throw zyn_Error(ie_DATA_CORRUPTION, "df_FRIVerifier",
                    "FRI of volume " + m_vol.ToString() + ": " + a_what);
}

void df_FRIVerifier::ProcessBlock(const uint8_t* a_block, uint64_t a_blockID)
{
    // Block numbers must run without a gap across the stream: after block 3, a block numbered 5 is
    // refused with "FRI block 5 where 4 was due".
    if (df_Get32(a_block + 20) != ++m_seq)
    {
        throw zyn_DFError(ie_DF_DIRTY_BLK, s_ctx,
                          "FRI block " + std::to_string(df_Get32(a_block + 20)) + " where " +
                              std::to_string(m_seq) + " was due.",
                          uint32_t(a_blockID));
    }
    const bool positions = m_family != s_mfODA;
    // Outside the CRC: the stamped volume (zero or this volume), the reserved word, the padding.
    if (!std::all_of(a_block + 32, a_block + 48, [](uint8_t c) { return c == 0; }) &&
        std::memcmp(a_block + 32, m_vol.GetBytes(), 16) != 0)
    {
        Inconsistent("block " + std::to_string(m_seq) + " is stamped for another volume");
    }
    // Number of bytes in use, header included. With 1000 used of 4096, bytes 1000 to 4095 must all
    // be zero.
    const uint32_t used = df_Get32(a_block + 16);
    if (df_Get32(a_block + 12) != 0 || df_Get32(a_block + 28) != 0 ||
        !std::all_of(a_block + used, a_block + m_source.GetBlockSize(),
                     [](uint8_t c) { return c == 0; }))
    {
        throw zyn_DFError(ie_DF_DIRTY_BLK, s_ctx,
                          "FRI block " + std::to_string(m_seq) + " damaged outside its data.",
                          uint32_t(a_blockID));
    }
    df_RecParser p;
    p.SetBlock(a_block, a_blockID);
    for (df_BlockItem_t it = p.Next(); it.kind != df_BlockItem_t::ik_END; it = p.Next())
    {
        if (it.kind != df_BlockItem_t::ik_RECORD)
            Inconsistent("byte-stream data in an FRI block");
        // m_recSeq is not reset per block, so a record lost between two blocks shows up as well.
        // The message names the number that was due.
        if (df_Ntoh32(it.rec->seqNum) != ++m_recSeq)
            Inconsistent("record " + std::to_string(m_recSeq) + " missing");
        const uint8_t* b = it.body;
        // Call before reading fixed offsets of a body; it keeps the reads below inside the record.
        auto need = [&](size_t n)
        {
            if (it.size < n)
                Inconsistent("short " + df_TypeText(it.type) + " record");
        };
        if (it.type == rec_FRIStart_c)
        {
            need(sizeof(df_RecFRIStart_t));
            if (m_started)
                Inconsistent("second FRI start");
            if (std::memcmp(b, m_vol.GetBytes(), 16) != 0)
                Inconsistent("it names volume " + cmn_UUID_t(b).ToString());
            if (std::memcmp(b + 16, m_pool.GetBytes(), 16) != 0 ||
                std::memcmp(b + 32, m_part.GetBytes(), 16) != 0)
            {
                Inconsistent("pool or partition differ");
            }
            uint32_t start = df_Get32(b + 48);
            if (positions && start != m_dataBegin)
            {
                Inconsistent("incomplete, it describes data from position " +
                             std::to_string(start) + " on, the data begin at " +
                             std::to_string(m_dataBegin));
            }
            m_started = true;
            // Positions are chained from here. With a start of 3, the first migration must start
            // at 3; if it ends at 10, the next one must start at 10.
            m_expectStart = start;
            continue;
        }
        if (!m_started)
            Inconsistent("no FRI start record");
        if (it.type == rec_FRIMigStart_c)
        {
            need(sizeof(df_RecFRIMigStart_t));
            if (m_inMig)
                Inconsistent("migration " + std::to_string(m_migId) + " not closed");
            m_migId = df_Get64(b);
            m_migStart = df_Get32(b + 20);
            if (positions && m_migStart != m_expectStart)
            {
                Inconsistent("migration " + std::to_string(m_migId) + " starts at " +
                             std::to_string(m_migStart) + ", the previous data end at " +
                             std::to_string(m_expectStart));
            }
            // ID 0 passes the checks but is not collected, so it can't satisfy a lookup in
            // VerifyFRIComplete.
            if (m_migId != 0)
                m_migIds.insert(m_migId);
            m_inMig = true;
        }
        else if (it.type == rec_FRIFile_c)
        {
            need(sizeof(df_RecFRIFile_t));
            if (!m_inMig)
                Inconsistent("file record outside a migration");
            // A file may end where it starts but not earlier, and may not start before its
            // migration. In a migration from 10 on, 12 to 15 passes and 8 to 15 fails.
            uint32_t s = df_Get32(b + 24), e = df_Get32(b + 32);
            if (positions && (s < m_migStart || e < s))
                Inconsistent("file " + std::to_string(df_Get64(b)) + " out of place");
            ++m_files;
        }
        else if (it.type == rec_FRIMigEnd_c)
        {
            need(sizeof(df_RecFRIMigEnd_t));
            if (!m_inMig || df_Get64(b) != m_migId)
                Inconsistent("migration end without its start");
            uint32_t end = df_Get32(b + 8);
            if (positions && end < m_migStart)
                Inconsistent("migration ends before it starts");
            m_expectStart = end;
            m_inMig = false;
        }
        else
        {
            // A new record type has to be handled above before writers emit it, or streams holding
            // it are refused.
            Inconsistent("unknown record " + df_TypeText(it.type));
        }
    }
}

// Call after Unpack. ProcessBlock can't notice a stream that merely stops early; an unclosed
// migration or a gap up to the volume's position is found here.
void df_FRIVerifier::VerifyFRIComplete()
{
    if (!m_ended)
        Inconsistent("stream not read to its end");
    if (!m_started)
        Inconsistent("no FRI start record");
    if (m_inMig)
        Inconsistent("migration " + std::to_string(m_migId) + " not closed");
    if (m_family == s_mfODA || m_curPos == s_posUnknown)
        return;
    // The FRI ends where the data end; a file mark behind them may count one position.
    if (m_curPos < m_expectStart)
    {
        Inconsistent("it describes data up to " + std::to_string(m_expectStart) +
                     ", beyond the position " + std::to_string(m_curPos));
    }
    // With data described up to 100, positions 100 and 101 pass while 99 and 102 fail. The sum is
    // 64-bit so that it can't wrap at the largest 32-bit position.
    if (m_curPos > uint64_t(m_expectStart) + 1)
    {
        Inconsistent("incomplete, it describes data up to " + std::to_string(m_expectStart) +
                     ", the volume is at " + std::to_string(m_curPos));
    }
}

// Migrations in the stream that a_migIds doesn't list are no error.
void df_FRIVerifier::VerifyFRIComplete(const std::set<uint64_t>& a_migIds)
{
    VerifyFRIComplete();
    for (uint64_t id : a_migIds)
    {
        if (m_migIds.count(id) == 0)
            Inconsistent("migration " + std::to_string(id) + " is not described");
    }
}

// ---- df_FRIDistiller ----------------------------------------------------------------------
df_FRIDistiller::df_FRIDistiller(df_BlockReader& a_reader, uint64_t a_mediumKey, uint32_t a_volNum,
                                 const cmn_UUID_t& a_volUUID, const cmn_UUID_t& a_poolUUID,
                                 const cmn_UUID_t& a_partUUID, uint32_t a_startPos,
                                 df_Writer* a_writer)
    : df_RecReader(a_reader),
      m_builder(a_mediumKey, a_volNum,
                [this](uint32_t t, const uint8_t* b, uint32_t n) { OnRecord(t, b, n); }),
      m_mediumKey(a_mediumKey), m_volNum(a_volNum), m_writer(a_writer)
{
    // A continued stream already begins with its start record, and the verifier refuses a second
    // one. The writer must have been started with Go before: an unstarted one reports empty, and
    // AddRecord then throws.
    if (m_writer != nullptr && m_writer->IsEmpty())
    {
        std::vector<uint8_t> b = df_FRIStartBody(a_volUUID, a_poolUUID, a_partUUID, a_startPos);
        m_writer->AddRecord(rec_FRIStart_c, b.data(), uint32_t(b.size()));
    }
}

df_FRIDistiller::~df_FRIDistiller() = default;

// Receives the builder's records; without a writer they are dropped.
void df_FRIDistiller::OnRecord(uint32_t a_type, const uint8_t* a_body, uint32_t a_size)
{
    if (m_writer != nullptr)
        m_writer->AddRecord(a_type, a_body, a_size);
}

void df_FRIDistiller::ProcessBlock(const uint8_t* a_block, uint64_t a_blockID)
{
    m_builder.Scan(a_block, a_blockID);
    m_builder.Apply(uint32_t(a_blockID), 0);
}

// Call before the writer's EndOfData: a record the builder emits after that would make AddRecord
// throw.
void df_FRIDistiller::ImportEOD(uint32_t a_pos, bool a_closedEnd)
{
    m_builder.EndPart(a_pos, 0, a_closedEnd);
}

// Leaves the writer alone, so records already added stay in its stream.
void df_FRIDistiller::ResetRawStream()
{
    m_rawBlocks = 0;
    m_builder.ResetStream();
}
