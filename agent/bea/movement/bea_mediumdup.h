#pragma once
// Volume duplication through chunk files in the disk-buffer directory: the reader dumps the
// volume of the agent's resource into "<volume UUID>.<n>" (chunk 0: the 64 KiB header and the
// blocks up to the first file mark; chunk n: one file-mark section) and, at its successful end,
// the completion mark "<volume UUID>.done" (block size, each chunk's size); a failed or aborted
// read removes its chunks. The writer takes only a complete set in the source's block size,
// writes it to the volume of its own resource, a file mark behind every chunk but the last,
// deletes the set once the whole copy is written and flushed, and can append a volume behind it.

#include "bea_types.h"
#include "cmn_thread.h"
#include "i_bea_impl.h"
#include "i_types.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class i_BackEndAgent_i;
class bea_Drive;
class bea_Volume;
class cmn_UUID_t;

class bea_DupReadThread : public cmn_Thread
{
public:
    bea_DupReadThread(i_BackEndAgent_i& a_bea, bea_Drive* a_drive_p);
    ~bea_DupReadThread() override;

    void ReadMedVolume();
    tlx::i_CompletionStatus_e GetStatus() const { return m_status; }

    static const char* const s_className;

protected:
    void Run(void*) override;

private:
    // The chunks of a_vol and, when the volume's end was reached, the completion mark; false
    // when the job was aborted first.
    bool DumpChunks(bea_Volume* a_vol, const std::string& a_uuid);

    // First member, released last: the agent counts this thread until it is wholly gone.
    cmn_ThreadCountHold m_counted;
    i_BackEndAgent_i& m_bea;
    bea_JobRef m_jobRef; // the job the completion goes to
    bea_Drive* m_drive_p;
    std::shared_ptr<bea_Drive> m_driveHold;
    tlx::i_CompletionStatus_e m_status = tlx::i_UNKNOWN;
};

class bea_DupWriteThread : public cmn_Thread
{
public:
    bea_DupWriteThread(i_BackEndAgent_i& a_bea, bea_Drive* a_drive_p, UInt32_t a_volSize,
                       bool a_appendVol);
    ~bea_DupWriteThread() override;

    void WriteMedVolume();
    void AppendVolume();
    tlx::i_CompletionStatus_e GetStatus() const { return m_status; }
    UInt32_t GetVolChunks() const { return m_volChunks; }

    // The size to append behind a written volume of a_size (both in the unit of the medium's
    // volume sizes), of which the drive estimates a_total and a_remaining (kB): the source size
    // a_volSize less the written volume's used share.
    // zyn_Error ie_BEA_FORMAT when the share cannot be computed (a total of 0, more remaining
    // than the total) or is above the source size.
    static UInt32_t AppendSize(UInt32_t a_volSize, UInt32_t a_size, UInt64_t a_total,
                               UInt64_t a_remaining);

    static const char* const s_className;

protected:
    void Run(void*) override;

private:
    // Runs one operation on the target (a_block: it writes a block of the copy).
    using OnTarget_f = std::function<void(const std::function<void()>& a_op, bool a_block)>;
    // Checks every block of the chunks and writes them in order to a_vol, a file mark behind
    // every chunk but the last; a_vol null: the check alone.
    void CopyChunks(bea_Volume* a_vol, const std::string& a_uuid, UInt32_t a_blockSize,
                    const OnTarget_f& a_onTarget);
    // A copy that did not complete (a full target, a failure, an abort) is erased from the
    // target's start; an erase that fails is made once more on a new session of the drive
    // (the failure may have lost the session). When that fails too, the medium is marked
    // unusable in the catalogue and the erase's error raised.
    void ErasePartialCopy(bea_Volume* a_vol, const std::string& a_uuid,
                          const std::exception& a_why);
    void MarkTargetUnusable(const std::string& a_uuid, const std::string& a_why);

    // First member, released last: the agent counts this thread until it is wholly gone.
    cmn_ThreadCountHold m_counted;
    i_BackEndAgent_i& m_bea;
    bea_JobRef m_jobRef; // the job the completion goes to
    bea_Drive* m_drive_p;
    std::shared_ptr<bea_Drive> m_driveHold;
    UInt32_t m_volSize;
    bool m_appendVol;
    UInt32_t m_volChunks = 0;
    tlx::i_CompletionStatus_e m_status = tlx::i_UNKNOWN;
};

// The volume UUID that names the chunks: the resource's medium volume ID, which must be a UUID
// (zyn_Error ie_INVALID_ARG otherwise); its canonical text.
std::string bea_DupChunkUUID(const std::string& a_medVolID);
// "<diskbuf><uuid>.<n>".
std::string bea_DupChunkPath(const std::string& a_uuid, UInt32_t a_n);
// "<diskbuf><uuid>.done": the completion mark of a chunk set.
std::string bea_DupMarkPath(const std::string& a_uuid);
// ".reading": "<uuid>.reading" is the lock file a running read holds.
const char* bea_DupReadingSuffix();
// The completion status of a copy whose target filled.
constexpr tlx::i_CompletionStatus_e bea_DupFullTargetStatus = tlx::i_RESOURCE_ERROR;
// Removes the disk-buffer files that killed work left and nobody holds: chunk sets without a
// completion mark whose read no process holds, and the output of a replication copy whose lock
// file (df_ReplCopyFilter::MarkPath) no process holds. Only names of these two kinds are
// touched; failures are traced and skipped. The daemon runs it at its start.
void bea_RemoveDiskBufferLeftovers();
// The numbers of the chunk files of a_uuid in the disk-buffer directory, ascending; only names
// "<uuid>.<n>" with n decimal without leading zeros count.
std::vector<UInt32_t> bea_DupListChunks(const std::string& a_uuid);
