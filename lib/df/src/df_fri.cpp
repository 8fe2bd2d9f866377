/*
 * Derives FRI records from the data blocks of a volume and keeps them in the volume's FRI file.
 * Each block passes in two steps: BlockScan parses it and collects its file events, then
 * BlockWritten applies them at the position the block got on the medium. The builder's records
 * come back through its sink to AddRecord and wait in m_file until a commit. Cloud keepers commit
 * as blocks are applied, media keepers with DataFlushed or DataFlushedAsync. At most one flusher
 * thread runs at a time, and its failure is raised later on the caller's thread.
 */
#include "df_fri.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "cmn.h"
#include "log.h"

#include "df_fri_file.h"

namespace
{
const char* const s_ctx = "libtlxdf";
} // namespace

using df_detail::MakeDirs;
using df_detail::SysFail;

std::string df_FRIPath(const std::string& a_uuidText, bool a_onTempArea)
{
    return a_onTempArea ? (g_cmn.dirs.tmp + "fri" + a_uuidText).Str()
                        : (g_cmn.dirs.fri + a_uuidText).Str();
}

std::string df_CloudFRIPath(const cmn_UUID_t& a_cloudVolUUID, uint64_t a_migId)
{
    return (g_cmn.dirs.cloudFri + a_cloudVolUUID.ToString() + std::to_string(a_migId)).Str();
}

// Layout: three 16-byte UUIDs at 0, 16 and 32, then the start position at 48. The bytes from 52 on
// stay zero; the cloud form of MediumVolumeStart fills in its block count there.
std::vector<uint8_t> df_FRIStartBody(const cmn_UUID_t& a_vol, const cmn_UUID_t& a_pool,
                                     const cmn_UUID_t& a_part, uint32_t a_startPos)
{
    std::vector<uint8_t> b(sizeof(df_RecFRIStart_t), 0);
    std::memcpy(b.data(), a_vol.GetBytes(), 16);
    std::memcpy(b.data() + 16, a_pool.GetBytes(), 16);
    std::memcpy(b.data() + 32, a_part.GetBytes(), 16);
    df_Put32(b.data() + 48, a_startPos);
    return b;
}

// ---- df_FRIBuilder ------------------------------------------------------------------------
df_FRIBuilder::df_FRIBuilder(uint64_t a_mediumKey, uint32_t a_volNum, Sink_f a_sink)
    : m_mediumKey(a_mediumKey), m_volNum(a_volNum), m_sink(std::move(a_sink))
{
}

void df_FRIBuilder::ResetStream()
{
    m_parser.Reset();
}

void df_FRIBuilder::Scan(const uint8_t* a_block, uint64_t a_blockOffset)
{
    m_events.clear();
    // Without a block there are no events and the sequence number is 0, so Apply still counts the
    // block and moves the position on but never takes it for the start of a migration.
    if (a_block == nullptr)
    {
        m_scannedContinuation = false;
        m_scannedSeq = 0;
        return;
    }
    m_scannedContinuation = (df_Get32(a_block + 12) & df_blkFlagContinuation_c) != 0;
    m_scannedSeq = df_Get32(a_block + 20);
    // A block that begins a migration, or continues one on a new volume, starts a fresh record
    // stream: what a torn migration left unfinished ends here.
    if (m_scannedContinuation || m_scannedSeq == 1)
        m_parser.Reset();
    m_parser.SetBlock(a_block, a_blockOffset);
    for (df_BlockItem_t it = m_parser.Next(); it.kind != df_BlockItem_t::ik_END;
         it = m_parser.Next())
    {
        if (it.kind != df_BlockItem_t::ik_RECORD)
            continue;
        Event ev{it.type, {}, it.offset, {}};
        if (it.type == rec_FileHdr_c)
        {
            ev.file = df_DecodeFile(it.body, it.size);
            // The raw header is kept because MakeContinuationBlock repeats it byte for byte on the
            // next volume.
            ev.raw.assign(it.body, it.body + it.size);
        }
        else if (it.type == rec_FileEnd_c)
        {
            ev.file.idFile = df_DecodeFileEnd(it.body, it.size).idFile;
        }
        else if (it.type == rec_BSStart_c)
        {
            df_RecByteStreamStart_t bs = df_DecodeBSStart(it.body, it.size);
            ev.file.idFile = bs.idFile;
            // For this event fileSize carries the size of the byte stream; Apply moves it to
            // m_streamSize.
            ev.file.fileSize = bs.streamSize;
        }
        else
        {
            continue;
        }
        m_events.push_back(std::move(ev));
    }
}

// Begins a part at a_pos. With migration id 0 the start record is held back until the first file
// header supplies the id (Apply) or the part ends (EndPart).
void df_FRIBuilder::StartPart(uint32_t a_pos, uint64_t a_migId, bool a_continuation)
{
    m_inPart = true;
    m_partStart = a_pos;
    m_partCont = a_continuation;
    m_migId = a_migId;
    m_numBlocks = 0;
    m_numFiles = 0;
    m_startEmitted = false;
    m_hasOpen = false;
    m_lastPos = a_pos;
    if (a_migId != 0)
        EmitMigStart();
}

void df_FRIBuilder::EmitMigStart()
{
    uint8_t b[sizeof(df_RecFRIMigStart_t)] = {};
    df_Put64(b, m_migId);
    df_Put64(b + 8, m_mediumKey);
    df_Put32(b + 16, m_volNum);
    df_Put32(b + 20, m_partStart);
    df_Put32(b + 24, m_partCont ? df_blkFlagContinuation_c : 0);
    m_sink(rec_FRIMigStart_c, b, sizeof(b));
    m_startEmitted = true;
}

// Writes the record of one file and counts it, complete or not. For a complete file a_endPos is
// the block holding its end record, otherwise the last block known before the file was given up.
void df_FRIBuilder::EmitFile(const OpenFile& a_f, uint32_t a_endPos, bool a_complete)
{
    uint8_t b[sizeof(df_RecFRIFile_t)] = {};
    df_Put64(b, a_f.rec.idFile);
    df_Put64(b + 8, a_f.rec.migId);
    df_Put64(b + 16, a_f.rec.fileSize);
    df_Put32(b + 24, a_f.startPos);
    df_Put32(b + 28, a_f.startOffset);
    df_Put32(b + 32, a_endPos);
    df_Put32(b + 36, a_f.flags | (a_complete ? df_friFileComplete_c : 0));
    m_sink(rec_FRIFile_c, b, sizeof(b));
    ++m_numFiles;
}

void df_FRIBuilder::Apply(uint32_t a_pos, uint64_t a_migId)
{
    // A new migration begins with its first block, or a continued one with its continuation block.
    // The part before it was cut there: a file it left open has no end on the medium.
    if (m_inPart && m_numBlocks > 0 && (m_scannedSeq == 1 || m_scannedContinuation))
        EndPart(a_pos, 0, false);
    if (!m_inPart)
        StartPart(a_pos, a_migId, m_scannedContinuation);
    for (const Event& ev : m_events)
    {
        if (ev.type == rec_FileHdr_c)
        {
            // A new header while a file is still open means that file's end record was not seen,
            // so it is recorded as incomplete, up to the block applied before this one.
            if (m_hasOpen)
                EmitFile(m_open, m_lastPos, false);
            m_open.rec = ev.file;
            m_open.raw = ev.raw;
            m_open.startPos = a_pos;
            m_open.startOffset = ev.offset;
            m_open.flags = m_scannedContinuation ? df_friFileContinued_c : 0;
            m_hasOpen = true;
            m_streamSize = 0;
            if (!m_startEmitted)
            {
                if (m_migId == 0)
                    m_migId = ev.file.migId;
                EmitMigStart();
            }
        }
        else if (ev.type == rec_FileEnd_c)
        {
            // An end record that does not match the open file is ignored, such as one whose header
            // was in a part cut earlier.
            if (m_hasOpen && m_open.rec.idFile == ev.file.idFile)
            {
                EmitFile(m_open, a_pos, true);
                m_hasOpen = false;
            }
        }
        else if (ev.type == rec_BSStart_c)
        {
            m_streamSize = ev.file.fileSize;
        }
    }
    // The events are used up here, so each block needs its own Scan before Apply.
    m_events.clear();
    m_lastPos = a_pos;
    ++m_numBlocks;
}

// Ends the part, first giving it a start record if none was written, so that the two come in
// pairs. a_keepOpenFile decides whether an unfinished file is recorded as incomplete or left out.
// m_hasOpen is deliberately not cleared: MakeContinuationBlock still needs the open file after the
// part has ended.
void df_FRIBuilder::EndPart(uint32_t a_endPos, uint32_t a_status, bool a_keepOpenFile)
{
    if (!m_inPart)
        return;
    if (!m_startEmitted)
        EmitMigStart();
    if (m_hasOpen && a_keepOpenFile)
        EmitFile(m_open, m_lastPos, false);
    uint8_t b[sizeof(df_RecFRIMigEnd_t)] = {};
    df_Put64(b, m_migId);
    df_Put32(b + 8, a_endPos);
    df_Put32(b + 12, a_status);
    df_Put32(b + 16, m_numBlocks);
    df_Put32(b + 20, m_numFiles);
    m_sink(rec_FRIMigEnd_c, b, sizeof(b));
    m_inPart = false;
}

// Builds the block that opens the next volume when a file spans two: the file's header again and,
// inside a byte stream, where it resumes. Returns null when no file is open; otherwise the caller
// owns the array and frees it with delete[].
uint8_t* df_FRIBuilder::MakeContinuationBlock(uint32_t a_blockSize) const
{
    if (!m_hasOpen)
        return nullptr;
    std::unique_ptr<uint8_t[]> out(new uint8_t[a_blockSize]());
    df_BlockPacker p(
        blk_Data_c, a_blockSize, [&](uint8_t* b, uint32_t n) { std::memcpy(out.get(), b, n); }, 0);
    p.SetNextFlags(df_blkFlagContinuation_c);
    p.AddRecord(rec_FileHdr_c, m_open.raw.data(), uint32_t(m_open.raw.size()));
    uint64_t left = m_parser.GetStreamLeft();
    if (left > 0)
    {
        uint8_t bs[sizeof(df_RecByteStreamStart_t)];
        df_Put64(bs, m_open.rec.idFile);
        df_Put64(bs + 8, m_streamSize);
        // The resume offset is the part of the stream already passed: with 1000 bytes in all and
        // 300 left, the stream goes on at 700.
        df_Put64(bs + 16, m_streamSize - left);
        p.AddRecord(rec_BSStart_c, bs, sizeof(bs));
    }
    p.Finish();
    return out.release();
}

// ---- df_FRI -------------------------------------------------------------------------------
df_FRI::df_FRI(const cmn_UUID_t& a_partUUID, const cmn_UUID_t& a_poolUUID, uint32_t a_blockSize,
               bool a_isCloud, const cmn_UUID_t& a_volUUID)
    : m_partUUID(a_partUUID), m_poolUUID(a_poolUUID), m_volUUID(a_volUUID),
      m_blockSize(a_blockSize), m_isCloud(a_isCloud)
{
    if (a_blockSize < 1024)
        throw zyn_Error(ie_INVALID_ARG, s_ctx,
                        "FRI block size " + std::to_string(a_blockSize) + " too small.");
}

// The flusher uses this object and its file, and destroying a joinable std::thread ends the
// process, so it is joined first. A failure it left is not raised here.
df_FRI::~df_FRI()
{
    if (m_flusher.joinable())
        m_flusher.join();
}

void df_FRI::AddRecord(uint32_t a_type, const uint8_t* a_body, uint32_t a_size)
{
    m_file->Add(a_type, a_body, a_size);
}

df_BlockHeader_t* df_FRI::BlockScan(uint8_t* a_block, uint32_t a_checkedAt)
{
    df_BlockHeader_t* h = BlockCheck(a_block, a_checkedAt);
    m_builder->Scan(h != nullptr ? a_block : nullptr, h != nullptr ? df_Get32(a_block + 20) : 0);
    return h;
}

// Returns null for a block without the cookie. When a_checkedAt equals the block size the block
// counts as already checked and df_VerifyBlock is skipped; any other value has it verified here.
df_BlockHeader_t* df_FRI::BlockCheck(uint8_t* a_block, uint32_t a_checkedAt) const
{
    if (!m_builder)
        throw zyn_Error(ie_PRECONDITION, s_ctx, "BlockScan before MediumVolumeStart.");
    if (!df_HasBlockCookie(a_block))
        return nullptr;
    const df_BlockHeader_t* h =
        a_checkedAt == m_blockSize
            ? reinterpret_cast<const df_BlockHeader_t*>(a_block)
            : df_VerifyBlock(a_block, blk_Data_c, m_blockSize, df_Get32(a_block + 20));
    return const_cast<df_BlockHeader_t*>(h);
}

// Applies the block last scanned at its position. a_flushNeeded is only ever set to true, so the
// caller must clear it beforehand. On media it asks for a flush once m_flushBlocks blocks wait,
// and nothing is written here.
void df_FRI::BlockWritten(uint32_t a_pos, bool& a_flushNeeded)
{
    if (!m_builder || !m_volumeOpen)
        throw zyn_Error(ie_PRECONDITION, s_ctx, "BlockWritten without an open volume.");
    RaiseFlushFailure();
    m_builder->Apply(a_pos, m_migId);
    if (m_isCloud)
    {
        if (m_file->HasPending())
        {
            m_file->Commit(false);
            a_flushNeeded = true;
        }
    }
    else if (m_keepOnDisk && m_file->PendingBlocks() >= m_flushBlocks)
    {
        a_flushNeeded = true; // until DataFlushed has written the waiting blocks
    }
}

void df_FRI::SetFlushBlocks(uint32_t a_blocks)
{
    // At least 1, since with 0 the test in BlockWritten would hold even when nothing waits.
    m_flushBlocks = std::max<uint32_t>(1, a_blocks);
}

void df_FRI::DataFlushed()
{
    // An earlier batch must be in the file before this one, or records would land out of order.
    WaitFlushed();
    if (m_file && m_keepOnDisk)
        m_file->Commit(true);
}

void df_FRI::DataFlushedAsync()
{
    WaitFlushed();
    if (!m_file || !m_keepOnDisk || m_isCloud)
    {
        DataFlushed();
        return;
    }
    // The batch is taken on the caller's thread, so records added from now on belong to the next
    // one. It is shared because the fallback below needs it when the thread cannot be started.
    auto batch = std::make_shared<df_FRIFile::Batch>(m_file->TakeBatch(true));
    const df_FRIFile* file = m_file.get();
    // Reset before the thread starts; afterwards it could overwrite the true the thread sets.
    m_flushEnded = false;
    try
    {
        m_flusher = std::thread(
            [this, file, batch]
            {
                // An exception leaving a thread's function would end the process, so it is stored
                // for WaitFlushed.
                try
                {
                    file->WriteBatch(*batch);
                }
                catch (...)
                {
                    m_flushFailure = std::current_exception();
                }
                m_flushEnded = true;
            });
    }
    catch (const std::system_error&)
    {
        // No thread to be had: the commit is made here.
        file->WriteBatch(*batch);
    }
}

// The join comes before m_flushFailure is read, so the two threads do not touch it at once. The
// failure is not cleared here, so later calls raise it again.
void df_FRI::WaitFlushed()
{
    if (m_flusher.joinable())
        m_flusher.join();
    if (m_flushFailure)
        std::rethrow_exception(m_flushFailure);
}

// Raises a failure of a flusher that has finished, without waiting for one still at work, so
// BlockWritten is not held up by the disk.
void df_FRI::RaiseFlushFailure()
{
    if (m_flushEnded)
        WaitFlushed();
}

uint8_t* df_FRI::MediumVolumeStart(const cmn_UUID_t& a_volUUID, uint32_t a_startPos,
                                   uint64_t a_migId, uint32_t, uint64_t a_mediumKey,
                                   uint32_t a_volNum, tlx::i_FSC_ptr, tlx::i_ResourceManager_ptr,
                                   bool a_keepOnDisk)
{
    log_FUNC_m(df_FRI::MediumVolumeStart);
    if (m_isCloud)
        throw zyn_Error(ie_PRECONDITION, s_ctx, "Media volume start on a cloud FRI keeper.");
    WaitFlushed();
    if (m_volumeOpen)
        MediumVolumeEnd(0, a_startPos);
    // What still waits for the previous volume has to be committed before m_file is replaced
    // below.
    if (m_file)
        DataFlushed();
    // Must be made while the old builder exists, as it holds the open file and the parser's place
    // in the stream.
    std::unique_ptr<uint8_t[]> cont(m_builder ? m_builder->MakeContinuationBlock(m_blockSize)
                                              : nullptr);
    m_volUUID = a_volUUID;
    m_migId = a_migId;
    m_mediumKey = a_mediumKey;
    m_volNum = a_volNum;
    m_keepOnDisk = a_keepOnDisk;
    m_path = df_FRIPath(a_volUUID.ToString(), false);
    m_file.reset(new df_FRIFile(m_blockSize));
    m_file->Open(m_path, false);
    // A file that already has records keeps its start record, and the new part is appended.
    if (m_file->IsEmpty())
    {
        std::vector<uint8_t> b = df_FRIStartBody(m_volUUID, m_poolUUID, m_partUUID, a_startPos);
        AddRecord(rec_FRIStart_c, b.data(), uint32_t(b.size()));
    }
    m_builder.reset(new df_FRIBuilder(a_mediumKey, a_volNum,
                                      [this](uint32_t t, const uint8_t* b, uint32_t n)
                                      { AddRecord(t, b, n); }));
    // Can emit the migration's start record at once, so the file must be open and its own start
    // record added before.
    m_builder->StartPart(a_startPos, a_migId, cont != nullptr);
    m_volumeOpen = true;
    log_DBG_m(dbg_NORM, "FRI of volume " << m_volUUID.ToString() << " continues at " << a_startPos
                                         << " in " << m_path
                                         << (cont ? " with a continuation block" : ""));
    return cont.release();
}

void df_FRI::MediumVolumeStart(const cmn_UUID_t& a_cloudVolUUID, uint64_t a_migId, uint32_t,
                               uint64_t a_cloudVolKey, uint32_t a_blocks, tlx::i_FSC_ptr,
                               tlx::i_ResourceManager_ptr)
{
    if (!m_isCloud)
        throw zyn_Error(ie_PRECONDITION, s_ctx, "Cloud volume start on a media FRI keeper.");
    m_volUUID = a_cloudVolUUID;
    m_migId = a_migId;
    m_mediumKey = a_cloudVolKey;
    m_path = df_CloudFRIPath(a_cloudVolUUID, a_migId);
    MakeDirs((g_cmn.dirs.cloudFri + a_cloudVolUUID.ToString()).Str());
    m_file.reset(new df_FRIFile(m_blockSize));
    m_file->Open(m_path, true);
    std::vector<uint8_t> b = df_FRIStartBody(m_volUUID, m_poolUUID, m_partUUID, 0);
    df_Put32(b.data() + 52, a_blocks); // migrationSize: the container's blocks
    AddRecord(rec_FRIStart_c, b.data(), uint32_t(b.size()));
    m_builder.reset(new df_FRIBuilder(a_cloudVolKey, 0,
                                      [this](uint32_t t, const uint8_t* d, uint32_t n)
                                      { AddRecord(t, d, n); }));
    m_builder->StartPart(0, a_migId, false);
    m_volumeOpen = true;
}

// Does nothing when no volume is open, so it may be called again. a_cut leaves out the record of a
// file still open, which is otherwise written as incomplete.
void df_FRI::MediumVolumeEnd(uint32_t a_status, uint32_t a_endPos, bool a_cut)
{
    if (!m_volumeOpen)
        return;
    WaitFlushed();
    m_builder->EndPart(a_endPos, a_status, !a_cut);
    m_volumeOpen = false;
    // Media: the records reach the file with the next DataFlushed, after the volume's flush.
    if (m_isCloud || !m_keepOnDisk)
        m_file->Commit(true);
}

void df_FRI::CloseTmpFRI(uint64_t& a_size)
{
    if (!m_file)
        throw zyn_Error(ie_PRECONDITION, s_ctx, "No FRI to close.");
    WaitFlushed();
    // After an earlier MediumVolumeEnd this returns at once and the end position recorded then
    // stands; if the volume is still open, its end is recorded as 0.
    MediumVolumeEnd(0, 0);
    // On media the end records may still be waiting; they must be written before the file is
    // closed and its size taken.
    m_file->Commit(true);
    m_file->Close();
    struct stat st
    {
    };
    if (::stat(m_path.c_str(), &st) != 0)
        SysFail("Cannot stat", m_path);
    a_size = uint64_t(st.st_size);
}
