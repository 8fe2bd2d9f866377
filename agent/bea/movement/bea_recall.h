#pragma once
// The recall of one file from a medium: positions the volume at the block holding the file's
// header record, streams the blocks from there to the job through a writer thread (shared
// memory or a disk-buffer file), asks for the next medium when the volume ends before the
// file's end record, and stops after that record.

#include "bea_types.h"
#include "cmn_file.h"
#include "cmn_thread.h"
#include "i_bea_impl.h"
#include "i_types.h"

#include <memory>
#include <string>
#include <vector>

class i_BackEndAgent_i;
class bea_Drive;
class bea_Medium;
class bea_Volume;
class df_BlockScanner;
class df_MgrWriter;
class df_DataBlock;
class zyn_Error;

// The files a replication copy picks out of a migration: the job's file list, or the agent's
// one recall file id when the list is empty; cwo from the job's partition options.
struct bea_ReplCopyFiles
{
    std::vector<UInt32_t> ids;
    bool cwo = false;
};
bea_ReplCopyFiles bea_GetReplCopyFiles(tlx::i_Job_ptr a_job, UInt32_t a_recallFileID);

class bea_RecallThread : public cmn_Thread
{
public:
    bea_RecallThread(i_BackEndAgent_i& a_bea, bea_Drive* a_drive_p);
    // The completion goes to a_job (the agent's job, already looked up).
    bea_RecallThread(i_BackEndAgent_i& a_bea, bea_Drive* a_drive_p, bea_JobRef a_job);
    ~bea_RecallThread() override;

    void Recall();
    void RecallReplCopy();
    tlx::i_CompletionStatus_e GetStatus() const { return m_status; }

    static const char* const s_className;

    class Output;

protected:
    void Run(void*) override;

private:
    // Positions the medium of the current resources; opens the ODA package.
    void Position(bool a_firstMedium);
    void ReadBlock(UInt8_t* a_buf);
    // The same, an end or a short block taken only when a second read gives it again
    // (bea_ReadBlockConfirmed).
    void ReadBlockConfirmed(UInt8_t* a_buf);
    // Up to a_n blocks at once where the volume can (see bea_Volume::ReadBlocks).
    unsigned ReadBlocks(UInt8_t* const* a_bufs, unsigned a_n, std::exception_ptr& a_failure);
    void Flush(df_DataBlock& a_blk);
    // true: the file's end record was found (its block flushed). a_pos: the volume position
    // after the block.
    bool ScanBlock(df_BlockScanner& a_scanner, df_DataBlock& a_blk, bool& a_found, UInt64_t a_pos);
    // false when the job was aborted meanwhile.
    bool ChangeMedium(const zyn_Error& a_end, df_BlockScanner& a_scanner, df_DataBlock& a_blk);
    void CheckContinuation(df_BlockScanner& a_scanner, const UInt8_t* a_block, UInt64_t a_left);
    std::string PackagePath() const;
    // Background recall from ODA: the cached copy of a package spread over several discs.
    std::string CachedPackage(const std::string& a_package);

    // First member, released last: the agent counts this thread until it is wholly gone.
    cmn_ThreadCountHold m_counted;
    i_BackEndAgent_i& m_bea;
    bea_JobRef m_jobRef;
    bea_Drive* m_drive_p;
    std::shared_ptr<bea_Drive> m_driveHold;
    // The medium read: kept while m_vol_p points into it (a release may close the drive).
    std::shared_ptr<bea_Medium> m_mediumHold;
    bea_Volume* m_vol_p = nullptr;
    std::unique_ptr<cmn_File> migPackage;
    UInt64_t m_dataAmount = 0;
    tlx::i_CompletionStatus_e m_status = tlx::i_UNKNOWN;
    bool m_oda = false;
    UInt64_t m_flushed = 0;
    UInt64_t m_clockStart = 0;
    Output* m_output = nullptr;
};

// Copies a_src to a_target through a new temporary file beside it (exclusive, no links
// followed), synced and size-checked before the rename; false on any failure (nothing left).
bool copyMigrationPackageToDiskBuffer(const char* a_src, const char* a_target);

// Counts an access to volume a_volNum in the medium's cartridge memory, when it has a valid one;
// an own error is logged and ignored.
void bea_UpdateMediumAccess(bea_Medium* a_med, UInt32_t a_volNum);

// Removes a directory and everything below it without following symbolic links; a link in
// its place is removed itself.
void bea_RemoveTree(const std::string& a_path);
