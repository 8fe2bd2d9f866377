#pragma once
// The fast-recovery-information work of the back-end agent: reading, checking and rebuilding the
// FRI of medium volumes, and the routines that close a full volume and write its FRI out
// (bea_fri.cpp). The FRI work itself is not built yet: Run and ProcessFromDataVol raise
// zyn_Error ie_NYI, so every caller takes its failure path.

#include <cstdint>

#include "bea_types.h"
#include "cmn_thread.h"
#include "i_bea.h"
#include "i_fsc.h"

class i_BackEndAgent_i;
class bea_Drive;
class bea_Medium;
class bea_Volume;
class df_FRI;

class bea_FRIThread
{
public:
    // Volume work: reads (neither flag), rebuilds (a_create) or checks (a_check) the FRI of the
    // listed volumes; a_sysVolNum is the system volume (0: the medium's own).
    bea_FRIThread(i_BackEndAgent_i& a_bea, bea_Drive* a_drive, const tlx::i_VolInfoList_t& a_volumes,
                  tlx::i_Index_t a_sysVolNum, bool a_create, const tlx::i_BoolList_t* a_openVolList,
                  bool a_recovery, tlx::i_SysVolAction_e a_svAction, bool a_resync, bool a_check);
    // Catalogue recovery from the loaded volume; run with Run(&fileId) on the caller's thread.
    bea_FRIThread(i_BackEndAgent_i& a_bea, bea_Drive* a_drive, bool a_create, tlx::i_FSC_ptr a_fsc);
    ~bea_FRIThread();
    bea_FRIThread(const bea_FRIThread&) = delete;
    bea_FRIThread& operator=(const bea_FRIThread&) = delete;

    void Run(UInt64_t* a_fileId = nullptr);
    tlx::i_CompletionStatus_e GetStatus() const { return m_status; }

    // Closes a full data volume: flush, usage, full report, file mark, close-time record, FRI.
    static void CloseMediumVolume(i_BackEndAgent_i& a_bea, bea_Medium& a_medium, bea_Volume& a_vol,
                                  df_FRI* a_fri);
    // Writes the on-disk FRI of a_volToClose to the medium's current volume (the closed volume
    // itself, or the system volume); checks it first and rebuilds it once when it is corrupt.
    static void FRIWriteToTape(i_BackEndAgent_i& a_bea, bea_Medium& a_medium,
                               bea_Volume& a_volToClose);
    // Returns when the on-disk FRI of the medium's current volume describes its data.
    static void CheckOnDiskFRIConsistency(bea_Medium& a_medium);
    // The process-wide FRI recover mode (a rebuild of a corrupt FRI is running).
    static void SetFRIRecoverMode() { ++m_FRIRetryCount; }
    static void ClearFRIRecoverMode() { m_FRIRetryCount = 0; }
    static bool IsFRIRecoverMode() { return m_FRIRetryCount != 0; }

    static const char* const s_className;

    // Rebuilds the FRI of the listed volumes from their data (body of the FRI work).
    void ProcessFromDataVol();

private:
    static UInt32_t m_FRIRetryCount;

    i_BackEndAgent_i& m_bea;
    bea_Drive* m_drive;
    tlx::i_VolInfoList_t m_volumes;
    tlx::i_Index_t m_sysVolNum;
    bool m_create;
    bool m_recovery;
    tlx::i_SysVolAction_e m_svAction;
    bool m_resync;
    bool m_check;
    tlx::i_FSC_var m_fsc;
    tlx::i_CompletionStatus_e m_status = tlx::i_UNKNOWN;
};
