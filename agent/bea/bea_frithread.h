#pragma once
// The fast-recovery-information work of the back-end agent: reading, checking and rebuilding the
// FRI of medium volumes, and the routine that closes a full volume. The FRI work itself is not
// built yet: Run raises zyn_Error ie_NYI, so every caller takes its failure path.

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

    static const char* const s_className;

private:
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
