#pragma once
// The fast-recovery-information work of the back-end agent: reading, checking and rebuilding the
// FRI of medium volumes (the jobs, bea_frijob.cpp), and the routines that close a full volume
// and write its FRI out (bea_fri.cpp).

#include <cstdint>
#include <memory>
#include <string>

#include "bea_medium.h"
#include "bea_mediumend.h"
#include "bea_types.h"
#include "cmn_thread.h"
#include "cmn_util.h"
#include "i_bea.h"
#include "i_bea_impl.h"
#include "i_fsc.h"

class i_BackEndAgent_i;
class bea_Drive;
class bea_Volume;
class cmn_DirLst;
class cmn_File;
class df_FRI;
class df_FRIDistiller;
class zyn_DFError;
class zyn_SysError;
class zyn_Error;
class df_CatalogSink;

class bea_FRIThread : public cmn_Thread
{
public:
    // Volume work: reads (neither flag), rebuilds (a_create) or checks (a_check) the FRI of the
    // listed volumes; a_sysVolNum is the system volume (0: the medium's own). The open-volume
    // list is copied: a later request cannot change it under a running job.
    bea_FRIThread(i_BackEndAgent_i& a_bea, bea_Drive* a_drive,
                  const tlx::i_VolInfoList_t& a_volumes, tlx::i_Index_t a_sysVolNum, bool a_create,
                  const tlx::i_BoolList_t* a_openVolList, bool a_recovery,
                  tlx::i_SysVolAction_e a_svAction, bool a_resync, bool a_check);
    // Catalogue recovery from the loaded volume; run with Run(&fileId) on the caller's thread.
    bea_FRIThread(i_BackEndAgent_i& a_bea, bea_Drive* a_drive, bool a_create, tlx::i_FSC_ptr a_fsc);
    ~bea_FRIThread() override;

    // The job on the caller's thread (Start() runs it detached in recovery mode).
    void Run(UInt64_t* a_fileId = nullptr);
    tlx::i_CompletionStatus_e GetStatus() const { return m_status; }
    // Keeps the drive object alive while the job runs.
    void KeepDrive(std::shared_ptr<bea_Drive> a_drive) { m_driveHold = std::move(a_drive); }

    void ReadFromSysVol();
    void ProcessFromDataVol();
    // Positions a_vol at the first block at or after a_pos that begins a migration. A damaged
    // block is skipped and marks the medium dirty; the end of the recorded data raises its
    // medium error (bea_EndsRecordedData), any other failure its own.
    void LocateGoodBlock(bea_Volume* a_vol, UInt32_t a_pos, bool a_gotUnreadableBlk,
                         df_FRIDistiller* a_friDist);
    // Positions the volume behind a data-format error: the search starts behind the error block
    // (the distiller's block id), never before a_passStart; false when the data ended. A device
    // failure the reader handed over (not bea_JudgesTheData) is raised as its zyn_Error.
    bool RecoverFromDFError(bea_Medium* a_med, bea_Volume* a_vol, bool& a_fmDetected,
                            const zyn_DFError& a_err, df_FRIDistiller* a_friDist,
                            UInt32_t a_lastBlockStart, UInt64_t a_passStart);
    // The position behind the last written (not blank) block the last LocateGoodBlock read; 0
    // when it read none. SearchSkippedData: it passed over written blocks (damaged, foreign or
    // inside a migration whose start it did not see) that no pass reads.
    UInt64_t SearchDataEnd() const { return m_searchDataEnd; }
    bool SearchSkippedData() const { return m_searchSkippedData; }
    void SetMediumDirty();
    // After the search behind a data-format error found no further migration: positions a_vol
    // where its data end, behind a_lastGood or the last written block the search read.
    void DataEndsBehind(bea_Volume* a_vol, UInt64_t a_lastGood);
    // Tape: raises ie_BEA_FRI when a data block or another file mark stands behind the file mark
    // at a_mark that a rebuild found the data ending in (a close whose report was lost, written
    // over since): closing the volume again there would overwrite it. An FRI, whole or torn,
    // may stand there.
    void NothingButFRIBehind(bea_Volume* a_vol, UInt64_t a_mark);
    // Catalogue recovery: feeds the FSC from the loaded volume's data (a_fromData) or FRI and
    // rebuilds an open volume's on-disk FRI; a_maxFileID ends as the highest file id met.
    void ResyncFromDataVol(UInt64_t& a_maxFileID, bool a_fromData);

    // The catalogue's medium status bit that keeps a medium from being written (mst_UNRELIABLE).
    static constexpr UInt32_t s_mediumUnreliable = 0x8;
    // Marks a medium unreliable in the catalogue (error event a_text), so that no migration
    // builds on what the agent cannot vouch for; a failed mark is told in the event. Never raises.
    static void MarkUnreliable(i_BackEndAgent_i& a_bea, const std::string& a_barcode,
                               const std::string& a_text);
    // Closes a full data volume: flush, usage, full report, file mark, close-time record, FRI.
    // A migration's close (a_fri) whose flush fails marks the medium unreliable: it may hold
    // blocks its on-disk FRI does not describe.
    static void CloseMediumVolume(i_BackEndAgent_i& a_bea, bea_Medium& a_medium, bea_Volume& a_vol,
                                  df_FRI* a_fri);
    // Writes the on-disk FRI of a_volToClose to the medium's current volume (the closed volume
    // itself, or the system volume); checks it first and rebuilds it once when it is corrupt.
    static void FRIWriteToTape(i_BackEndAgent_i& a_bea, bea_Medium& a_medium,
                               bea_Volume& a_volToClose);
    // Returns when the on-disk FRI of the medium's current volume describes its data.
    static void CheckOnDiskFRIConsistency(bea_Medium& a_medium);
    // The same for the on-disk FRI of a_vol, its data ending at a_curPos
    // (df_FRIVerifier::s_posUnknown: the end is not compared).
    static void CheckOnDiskFRIOf(bea_Medium& a_medium, bea_Volume& a_vol, UInt64_t a_curPos);
    // The process-wide FRI recover mode (a rebuild of a corrupt FRI is running).
    static void SetFRIRecoverMode() { ++m_FRIRetryCount; }
    static void ClearFRIRecoverMode() { m_FRIRetryCount = 0; }
    static bool IsFRIRecoverMode() { return m_FRIRetryCount != 0; }

    static const char* const s_className;

protected:
    void Run(void* a_arg) override { Run(static_cast<UInt64_t*>(a_arg)); }

private:
    friend class bea_ResyncRun;  // the steps of ResyncFromDataVol
    friend class bea_FRIRebuild; // the steps of CreateOneFRI

    static UInt32_t m_FRIRetryCount;

    void ReadOneFRI(const cmn_UUID_t& a_volID, UInt32_t a_entry);
    void CreateOneFRI(UInt32_t a_currentVol);
    // Closes the volume again behind its rebuilt FRI (built into the temporary area or not).
    void ReClose(bea_Medium& a_med, bea_Volume& a_vol, bool a_builtOnTemp);
    // The drive's medium, held from the first call for the rest of the job: a release that
    // closes the drive meanwhile cannot free the volumes the job works on; zyn_Error 22 once
    // the drive let go of it.
    bea_Medium* Medium();
    // One device operation of the job on its medium (bea_Medium::Use).
    bea_Medium::Use Guard() { return bea_Medium::Use(*Medium()); }
    bool OnTempArea(UInt32_t a_entry) const;
    void NoFRI(UInt32_t a_entry, const std::string& a_why);

    // First member, released last: the agent counts this thread until it is wholly gone.
    cmn_ThreadCountHold m_counted;
    i_BackEndAgent_i& m_bea;
    bea_JobRef m_jobRef;
    bea_Drive* m_drive;
    std::shared_ptr<bea_Drive> m_driveHold;
    std::shared_ptr<bea_Medium> m_mediumHold;
    tlx::i_VolInfoList_t m_volumes;
    tlx::i_Index_t m_sysVolNum;
    bool m_create;
    tlx::i_BoolList_t m_openVolList;
    bool m_recovery;
    bool m_check;
    tlx::i_SysVolAction_e m_svAction;
    tlx::i_CompletionStatus_e m_status = tlx::i_UNKNOWN;
    bool m_resync;
    tlx::i_FSC_var m_fsc;
    bool m_missedFRI = false;
    UInt64_t m_searchDataEnd = 0;
    bool m_searchSkippedData = false;
};

// A failure of a file of the agent's disk areas (disk buffer, FRI) as the agent reports it:
// zyn_Error ie_BEA_DBUF_ERR (i_DBUF_ERROR), the system error in its text.
zyn_Error bea_DiskFailure(const zyn_SysError& a_err, const std::string& a_what);

// The mount directory of an ODA cartridge ("/"-terminated), built by the device layer's checked
// mount-path function; zyn_Error ie_BEA_MEDERR unless it is a directory (or not an ODA volume).
std::string bea_CheckedMountPoint(bea_Medium* a_med, bea_Volume* a_vol);

// Whether an error met in a read pass is a verdict on what the medium holds (a data-format error,
// a short block), which the pass may skip, rather than a failure of the device.
inline bool bea_JudgesTheData(int a_code)
{
    return a_code == ie_DF_INV_BLK || a_code == ie_DF_INVBLKCOOKIE || a_code == ie_DF_DIRTY_BLK ||
           a_code == ie_MEDIUM_ILENGTH;
}

// A read pass after a blank stretch or a data-format error starts only strictly behind the
// previous pass's start; otherwise the data ends there.
bool bea_PassRestartsBehind(UInt64_t a_newStart, UInt64_t a_passStart);

// The next usable entry of a cartridge listing as mountPoint + name; mountPoint alone at the end.
std::string GetNextDIREntry(cmn_DirLst& a_dir, const std::string& a_mountPoint,
                            const std::string& a_friFileName);
// Replaces a_file by the cartridge's next migration file (GetNextDIREntry); false, a_file
// empty, when none is left.
bool bea_NextCartridgeFile(cmn_DirLst& a_dir, const std::string& a_mountPoint,
                           const std::string& a_friFileName, std::unique_ptr<cmn_File>& a_file);

// The catalogue entries' receiver behind a_fsc: a catalogue servant of this process that takes
// them (df_CatalogSink); null for a remote catalogue, whose interface carries no entries.
df_CatalogSink* bea_CatalogSinkOf(tlx::i_FSC_ptr a_fsc);
