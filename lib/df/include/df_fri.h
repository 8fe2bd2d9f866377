#pragma once

// Fast recovery information (FRI): one FRI stream per volume, a sequence of FRI blocks
// (blk_FRI_c) holding, in order, one FRI start record, then per migration part written to the
// volume a migration start record, one file record per file and a migration end record.
// The keeper (df_FRI) builds it while a migration writes; the distiller builds the same stream
// from the data blocks read back; the verifier checks a stream against its volume.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cmn_util.h"
#include "df_pack.h"
#include "df_pipe.h"
#include "i_fsc.h"
#include "i_rm.h"

// Path of the on-disk FRI of a volume: <fri>/<uuid>, or <tmp>/fri/<uuid> on the temporary area.
std::string df_FRIPath(const std::string& a_uuidText, bool a_onTempArea);
// Path of a cloud FRI file: <cloudFri>/<cloud volume uuid>/<migration id>.
std::string df_CloudFRIPath(const cmn_UUID_t& a_cloudVolUUID, uint64_t a_migId);

// Turns data blocks and their positions into FRI records. Shared by keeper and distiller so
// that both give the same stream for the same data.
class df_FRIBuilder
{
public:
    using Sink_f = std::function<void(uint32_t a_type, const uint8_t* a_body, uint32_t a_size)>;
    df_FRIBuilder(uint64_t a_mediumKey, uint32_t a_volNum, Sink_f a_sink);

    // Parses a verified data block; its effects apply with Apply(position).
    void Scan(const uint8_t* a_block, uint64_t a_blockOffset);
    // The block scanned last lies at a_pos. Without an open part, one is started there
    // (a_migId 0: taken from the first file record).
    void Apply(uint32_t a_pos, uint64_t a_migId = 0);
    void StartPart(uint32_t a_pos, uint64_t a_migId, bool a_continuation);
    // Ends the open part. A file still open is recorded as not complete when a_keepOpenFile
    // (the part ends where the volume was closed: the file goes on on the next volume), and is
    // left out otherwise (the part was cut: its end is on no medium).
    void EndPart(uint32_t a_endPos, uint32_t a_status, bool a_keepOpenFile = true);
    bool InPart() const { return m_inPart; }
    // Forgets the byte-stream state (a new volume, or a restart after damaged data).
    void ResetStream();
    // A continuation block (new[], one block) for the file open at the end of the last part,
    // or null when no file is open.
    uint8_t* MakeContinuationBlock(uint32_t a_blockSize) const;

private:
    struct Event
    {
        uint32_t type;
        df_RecFile_t file;
        uint32_t offset;
        std::vector<uint8_t> raw;
    };
    struct OpenFile
    {
        df_RecFile_t rec;
        std::vector<uint8_t> raw;
        uint32_t startPos;
        uint32_t startOffset;
        uint32_t flags;
    };
    void EmitMigStart();
    void EmitFile(const OpenFile& a_f, uint32_t a_endPos, bool a_complete);

    uint64_t m_mediumKey;
    uint32_t m_volNum;
    Sink_f m_sink;
    df_RecParser m_parser;
    std::vector<Event> m_events;
    bool m_scannedContinuation = false;
    uint32_t m_scannedSeq = 0;
    bool m_inPart = false;
    bool m_startEmitted = false;
    uint32_t m_partStart = 0;
    bool m_partCont = false;
    uint64_t m_migId = 0;
    uint32_t m_lastPos = 0;
    uint32_t m_numBlocks = 0;
    uint32_t m_numFiles = 0;
    bool m_hasOpen = false;
    OpenFile m_open{};
    uint64_t m_streamSize = 0; // of the open file's current byte stream
};

// Encodes the FRI start record body.
std::vector<uint8_t> df_FRIStartBody(const cmn_UUID_t& a_vol, const cmn_UUID_t& a_pool,
                                     const cmn_UUID_t& a_part, uint32_t a_startPos);

class df_FRIFile;

// Calls a_fn for every record of an FRI file (blocks verified on the way).
void df_ForEachFRIRecord(
    const std::string& a_path, uint32_t a_blockSize,
    const std::function<void(uint32_t a_type, const uint8_t* a_body, uint32_t a_size)>& a_fn);

// Catalogue entries the recoverers produce (one per file part on a volume).
struct df_CatalogEntry_t
{
    uint64_t idFile;
    uint64_t migId;
    uint64_t fileSize;
    uint64_t mediumKey; // or the cloud volume key
    uint32_t volNum;
    uint32_t blockOffset; // position of the block holding the file record
    uint32_t recOffset;   // byte offset of the file record in that block
    bool continued;
    bool complete;
};

// The entry of an FRI file record body (40 bytes).
df_CatalogEntry_t df_DecodeCatalogEntry(const uint8_t* a_fileBody, uint64_t a_key,
                                        uint32_t a_volNum);

// Receives the catalogue entries; the catalogue peer adapter implements it.
class df_CatalogSink
{
public:
    virtual ~df_CatalogSink() = default;
    virtual void AddEntry(const df_CatalogEntry_t& a_entry) = 0;
};

// The FRI keeper of one migration.
class df_FRI
{
public:
    df_FRI(const cmn_UUID_t& a_partUUID, const cmn_UUID_t& a_poolUUID, uint32_t a_blockSize,
           bool a_isCloud, const cmn_UUID_t& a_volUUID);
    ~df_FRI();
    df_FRI(const df_FRI&) = delete;
    df_FRI& operator=(const df_FRI&) = delete;

    // The block's header, or null for a block without one (raw data). Raises zyn_DFError for a
    // damaged disk-buffer block. a_checkedAt: the block size at which the block already passed
    // df_VerifyBlock as a data block (df_DataBlock::GetCheckedAt); at this keeper's block size
    // the check is not repeated.
    df_BlockHeader_t* BlockScan(uint8_t* a_block, uint32_t a_checkedAt = 0);
    // The check of BlockScan alone, for blocks checked before they are written and scanned
    // once the medium took them: the header or null, the keeper's state unchanged.
    df_BlockHeader_t* BlockCheck(uint8_t* a_block, uint32_t a_checkedAt = 0) const;
    // The block scanned last was written at a_pos. a_flushNeeded becomes true when FRI is
    // waiting for the data to reach the medium (call the volume's Flush, then DataFlushed):
    // once as many whole FRI blocks wait as SetFlushBlocks says.
    void BlockWritten(uint32_t a_pos, bool& a_flushNeeded);
    // Whole FRI blocks that wait in memory before BlockWritten asks for the flush (default 1;
    // 0 counts as 1). What waits is not on disk, so a caller that sizes the volume's room by
    // the on-disk FRI keeps this within its margin.
    void SetFlushBlocks(uint32_t a_blocks);
    // Everything written so far is on the medium: the waiting FRI goes to the on-disk file.
    void DataFlushed();
    // DataFlushed on a thread of its own, so that the medium is written meanwhile: what waits
    // now goes to the on-disk file, what is added meanwhile waits for the next commit. Every
    // later call of the keeper that writes or reopens its file waits for it first. Its failure
    // is raised by WaitFlushed, RaiseFlushFailure and every later commit, never forgotten.
    void DataFlushedAsync();
    // Waits for the commit of DataFlushedAsync; raises its failure.
    void WaitFlushed();
    // Raises the failure of an ended commit; does not wait for one that runs.
    void RaiseFlushFailure();

    // Media form: opens (or continues) the on-disk FRI of the volume and starts this
    // migration's part at a_startPos. The FSC and resource-manager references are not used by
    // the keeper. a_keepOnDisk false keeps the FRI in memory until MediumVolumeEnd.
    // Returns a continuation block (new[]; the caller writes it first and frees it) or null.
    uint8_t* MediumVolumeStart(const cmn_UUID_t& a_volUUID, uint32_t a_startPos, uint64_t a_migId,
                               uint32_t a_beaNum, uint64_t a_mediumKey, uint32_t a_volNum,
                               tlx::i_FSC_ptr a_fsc, tlx::i_ResourceManager_ptr a_rm,
                               bool a_keepOnDisk);
    // Cloud form: the FRI goes to <cloudFri>/<cloud volume>/<migration id>; positions are the
    // blocks' sequence numbers.
    void MediumVolumeStart(const cmn_UUID_t& a_cloudVolUUID, uint64_t a_migId, uint32_t a_beaNum,
                           uint64_t a_cloudVolKey, uint32_t a_blocks, tlx::i_FSC_ptr a_fsc,
                           tlx::i_ResourceManager_ptr a_rm);
    // Ends this migration's part on the volume at a_endPos. a_cut: the migration failed there, so
    // a file it left open is left out (its end is on no medium) instead of recorded incomplete.
    void MediumVolumeEnd(uint32_t a_status, uint32_t a_endPos, bool a_cut = false);
    // The part on the volume is open (MediumVolumeStart without its MediumVolumeEnd).
    bool IsVolumeOpen() const { return m_volumeOpen; }
    // Cloud: closes the cloud FRI file and gives its size in bytes.
    void CloseTmpFRI(uint64_t& a_size);
    // Cloud: hands the catalogue entries of the closed cloud FRI to the catalogue sink.
    void FlushTmpFRIToFSC();
    void SetCatalogSink(df_CatalogSink* a_sink) { m_sink = a_sink; }

    const std::string& GetFRIPath() const { return m_path; }

private:
    void AddRecord(uint32_t a_type, const uint8_t* a_body, uint32_t a_size);

    cmn_UUID_t m_partUUID, m_poolUUID, m_volUUID;
    uint32_t m_blockSize;
    bool m_isCloud;
    uint64_t m_migId = 0;
    uint64_t m_mediumKey = 0;
    uint32_t m_volNum = 0;
    std::string m_path;
    bool m_keepOnDisk = true;
    std::unique_ptr<df_FRIFile> m_file;
    std::unique_ptr<df_FRIBuilder> m_builder;
    bool m_volumeOpen = false;
    uint32_t m_flushBlocks = 1;
    df_CatalogSink* m_sink = nullptr;
    // The commit of DataFlushedAsync; m_flushEnded is set when it has ended.
    std::thread m_flusher;
    std::atomic<bool> m_flushEnded{false};
    std::exception_ptr m_flushFailure;
};

// A block source: owns the block manager that the producer (volume reader, FRI file reader)
// fills and the consumer (a df_RecReader) drains. Optionally copies every block it passes to
// an FRI file (NewFRIBuffer).
class df_BlockReader : public df_BlockProxy
{
public:
    df_BlockReader(uint32_t a_blockType, bbt_BufType_t a_bufType, uint32_t a_blockSize,
                   uint32_t a_startPos);
    ~df_BlockReader() override;

    df_BlockManager& GetMgr() { return *m_mgr; }
    uint32_t GetBlockType() const { return m_blockType; }
    bbt_BufType_t GetBufType() const { return m_bufType; }
    uint32_t GetStartPos() const { return m_startPos; }
    // Copies the blocks to <fri or tmp/fri>/<name> (see df_Writer::NewFRIBuffer for the flags).
    void NewFRIBuffer(const std::string& a_name, bool a_create, bool a_onTempArea, bool a_atomic);
    const std::string& GetCopyPath() const { return m_copyPath; }

    // Used by df_RecReader.
    void CopyBlock(const uint8_t* a_block);
    void CopyDone();

private:
    uint32_t m_blockType;
    bbt_BufType_t m_bufType;
    uint32_t m_startPos;
    std::unique_ptr<df_BlockManager> m_mgr;
    std::string m_copyPath, m_copyTmp;
    int m_copyFd = -1;
};

// Writes an FRI stream to a file.
class df_Writer
{
public:
    df_Writer(uint32_t a_blockType, bbt_BufType_t a_bufType, uint32_t a_blockSize);
    ~df_Writer();
    // a_create: start a new file (an existing one is replaced); false appends to an existing
    // stream. a_onTempArea: <tmp>/fri instead of <fri>. a_atomic: write to "<name>.new" and
    // rename over the name at EndOfData, so that a reader never sees half a stream.
    void NewFRIBuffer(const std::string& a_name, bool a_create, bool a_onTempArea, bool a_atomic);
    void Go();
    void AddRecord(uint32_t a_type, const uint8_t* a_body, uint32_t a_size);
    uint32_t GetRecordCount() const;
    bool IsEmpty() const;
    void EndOfData();
    const std::string& GetPath() const { return m_path; }

private:
    uint32_t m_blockType;
    uint32_t m_blockSize;
    std::string m_path, m_writePath;
    bool m_create = true, m_atomic = false;
    std::unique_ptr<df_FRIFile> m_file;
};

// Consumer base: takes the blocks of its block reader's manager one by one and checks them.
class df_RecReader
{
public:
    explicit df_RecReader(df_BlockReader& a_source);
    virtual ~df_RecReader();

    // Consumes the stream until its end; raises zyn_DFError for a damaged block (with its
    // block id) and passes on the producer's errors.
    void Unpack();
    // Checks the record header at a_rec: null when it is of another type (a_foundType tells
    // which); zyn_DFError ie_DF_DIRTY_BLK when it is no valid record.
    static const df_RecCmn_t* VerifiedRecCmn(const uint8_t* a_rec, uint32_t a_type,
                                             uint32_t* a_foundType = nullptr);
    uint64_t GetBlockID() const { return m_blockID; }
    uint64_t GetLastKnownGoodBlockID() const { return m_lastGoodID; }

protected:
    // One verified block of the source's type.
    virtual void ProcessBlock(const uint8_t* a_block, uint64_t a_blockID) = 0;
    virtual void StreamEnded() {}
    df_BlockReader& m_source;
    uint64_t m_blockID = 0;
    uint64_t m_lastGoodID = 0;

private:
    std::unique_ptr<df_MgrReader> m_reader;
};

// Checks an FRI stream against its volume (rules in the README).
class df_FRIVerifier : public df_RecReader
{
public:
    // As current position: the position is not comparable (an FRI copy read from a system
    // volume describes another volume); the end-position rule is skipped.
    static constexpr uint64_t s_posUnknown = ~uint64_t(0);

    df_FRIVerifier(df_BlockReader& a_reader, const cmn_UUID_t& a_volUUID,
                   const cmn_UUID_t& a_poolUUID, const cmn_UUID_t& a_partUUID, uint32_t a_dataBegin,
                   uint64_t a_curPos, uint8_t a_family);
    // zyn_Error ie_DATA_CORRUPTION when the FRI does not describe the volume's data completely.
    void VerifyFRIComplete();
    // ODA: every migration id of the set must be described.
    void VerifyFRIComplete(const std::set<uint64_t>& a_migIds);
    const std::set<uint64_t>& GetMigIds() const { return m_migIds; }
    uint32_t GetFileCount() const { return m_files; }

protected:
    void ProcessBlock(const uint8_t* a_block, uint64_t a_blockID) override;
    void StreamEnded() override { m_ended = true; }

private:
    [[noreturn]] void Inconsistent(const std::string& a_what) const;
    cmn_UUID_t m_vol, m_pool, m_part;
    uint32_t m_dataBegin;
    uint64_t m_curPos;
    uint8_t m_family;
    uint32_t m_seq = 0, m_recSeq = 0;
    bool m_started = false, m_inMig = false, m_ended = false;
    uint64_t m_migId = 0;
    uint32_t m_expectStart = 0, m_migStart = 0;
    uint32_t m_files = 0;
    std::set<uint64_t> m_migIds;
};

// Builds the FRI of a volume from its data blocks (block ids = volume positions).
class df_FRIDistiller : public df_RecReader
{
public:
    df_FRIDistiller(df_BlockReader& a_reader, uint64_t a_mediumKey, uint32_t a_volNum,
                    const cmn_UUID_t& a_volUUID, const cmn_UUID_t& a_poolUUID,
                    const cmn_UUID_t& a_partUUID, uint32_t a_startPos, df_Writer* a_writer);
    ~df_FRIDistiller() override;
    // The data ends at a_pos: the open migration part is closed there. a_closedEnd: the data
    // end where the volume was closed (a file mark, the end of an ODA migration file), so a
    // file left open goes on on another volume and is recorded incomplete; otherwise (a blank
    // stretch, the end of data, a damaged or short block) the part was cut and its open file,
    // whose end is on no medium, is left out.
    void ImportEOD(uint32_t a_pos, bool a_closedEnd);
    // Raw (foreign) blocks before the next migration: counted, not described.
    void AddRawBlk() { ++m_rawBlocks; }
    void ResetRawStream();
    uint32_t GetRawBlockCount() const { return m_rawBlocks; }

protected:
    void ProcessBlock(const uint8_t* a_block, uint64_t a_blockID) override;
    virtual void OnRecord(uint32_t a_type, const uint8_t* a_body, uint32_t a_size);
    df_FRIBuilder m_builder;
    uint64_t m_mediumKey;
    uint32_t m_volNum;

private:
    df_Writer* m_writer;
    uint32_t m_rawBlocks = 0;
};
