#pragma once

// Catalogue recovery from volumes (data or FRI) and from cloud FRI, and the replication-copy
// filter that picks listed files out of a migration.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "df_fri.h"

// Rebuilds catalogue entries: from data blocks (as a distiller, also writing FRI when a writer
// is given) or from an FRI stream. Every entry goes to the catalogue sink (when one is set) and
// is kept; a_maxFileID ends up as the highest file id seen (never lowered).
class df_FSCRecoverer : public df_FRIDistiller
{
public:
    // Media form; a_blockSource (created with new, for blk_Data_c or blk_FRI_c) is taken over and
    // deleted with the recoverer.
    df_FSCRecoverer(tlx::i_FSC_ptr a_fsc, uint64_t& a_maxFileID, df_BlockReader* a_blockSource,
                    uint64_t a_mediumKey, uint32_t a_volNum, const cmn_UUID_t& a_volUUID,
                    const cmn_UUID_t& a_poolUUID, const cmn_UUID_t& a_partUUID, uint32_t a_startPos,
                    df_Writer* a_writer);
    // Cloud form: the block reader streams a cloud FRI file.
    df_FSCRecoverer(tlx::i_FSC_ptr a_fsc, uint64_t& a_counter, df_BlockReader& a_blockReader,
                    uint64_t a_cloudVolKey, const cmn_UUID_t& a_cloudVolUUID,
                    const cmn_UUID_t& a_partUUID, const cmn_UUID_t& a_poolUUID);
    ~df_FSCRecoverer() override;

    void SetCatalogSink(df_CatalogSink* a_sink) { m_sink = a_sink; }
    // An FRI start record was met (FRI source).
    bool ExistsFRSt() const { return m_friStart; }
    // FRI source: the FRI describes the data from a_pos on and every migration in it is
    // closed; zyn_Error ie_DATA_CORRUPTION otherwise.
    void VerifyEOD(uint32_t a_pos) const;
    // The entries handed on (to the sink, and a_maxFileID raised): those of the migration
    // parts read to their end, in the order read.
    const std::vector<df_CatalogEntry_t>& GetEntries() const { return m_entries; }
    // The read of the part under way failed: the entries read of it so far are dropped, also
    // when the part is then ended (ImportEOD).
    void DropPart() { m_pending.clear(); }

protected:
    void ProcessBlock(const uint8_t* a_block, uint64_t a_blockID) override;
    void OnRecord(uint32_t a_type, const uint8_t* a_body, uint32_t a_size) override;

private:
    // An entry of the migration part being read: kept until the part is read to its end
    // (its end record), then handed on with the others of the part (Flush); a part that never
    // ends (a cut FRI, a failure half-way) gives none.
    void Entry(const uint8_t* a_fileBody, uint64_t a_key, uint32_t a_volNum);
    void Flush();
    std::unique_ptr<df_BlockReader> m_ownedSource;
    df_CatalogSink* m_sink = nullptr;
    uint64_t& m_maxFileID;
    bool m_fromFRI;
    bool m_friStart = false;
    bool m_migOpen = false;
    uint32_t m_friStartPos = 0;
    uint64_t m_curKey = 0;
    uint32_t m_curVol = 0;
    std::vector<df_CatalogEntry_t> m_entries;
    std::vector<df_CatalogEntry_t> m_pending;
};

// Picks the records of the listed files out of a migration's blocks and writes them, as a new
// migration of blocks, to the disk-buffer file <diskbuf>/<migIdText>. a_cwo is accepted for
// the caller's sake and does not change what is picked. While it lives it holds the lock file
// <diskbuf>/<migIdText>.replcopy (MarkPath): an output whose mark nobody holds is the leftover of
// a copy that was killed. The mark records which file the copy created (IsCopyOutput) and the
// copy holds its output (df_HoldWrittenFile) while it writes, so that a file of the same name
// written by another job (a recall whose buffer id is the same number) is never taken for it. An
// output left by such a copy is removed first; a copy of the same migration that still runs, or
// a file of the name another job holds, raises zyn_Error ie_PRECONDITION. Failures of the output
// file (a full disk buffer) raise zyn_Error ie_BEA_DBUF_ERR.
class df_ReplCopyFilter
{
public:
    df_ReplCopyFilter(uint64_t a_migId, const std::vector<uint32_t>& a_fileIds,
                      const std::string& a_migIdText, uint32_t a_blockSize, bool a_cwo);
    ~df_ReplCopyFilter();
    df_ReplCopyFilter(const df_ReplCopyFilter&) = delete;
    df_ReplCopyFilter& operator=(const df_ReplCopyFilter&) = delete;

    // Takes one block; returns how many listed files are not yet complete. A damaged block
    // raises zyn_DFError (offset: the block's sequence number).
    uint32_t Unpack(const uint8_t* a_block);
    // The filter is not inside a file.
    bool LastFileClosed() const { return !m_inFile; }
    // Re-synchronises on the first block (the continuation block) of a further medium.
    uint32_t Reset(const uint8_t* a_block);
    const std::string& GetPath() const { return m_path; }
    // The lock file of the copy into <diskbuf>/<a_migIdText>.
    static std::string MarkPath(const std::string& a_migIdText);
    static constexpr const char* s_markSuffix = ".replcopy";
    // True when the lock file open as a_markFd records the file open as a_outFd as its copy's
    // output.
    static bool IsCopyOutput(int a_markFd, int a_outFd);

private:
    uint32_t Process(const uint8_t* a_block, bool a_continuation);
    // The stream of the file copied ended whole (zyn_DFError otherwise; a_seq: the block).
    void CheckStreamWhole(uint32_t a_seq) const;
    void Close();
    void ReleaseMark();
    uint64_t m_migId;
    std::set<uint64_t> m_wanted, m_done;
    uint32_t m_blockSize;
    std::string m_path;
    std::string m_markPath;
    int m_fd = -1;
    int m_markFd = -1;
    df_RecParser m_parser;
    std::unique_ptr<df_BlockPacker> m_out;
    bool m_inFile = false;
    bool m_copying = false;
    uint64_t m_curFile = 0;
    uint64_t m_streamCopied = 0, m_streamSize = 0; // of the current file's byte stream
};
