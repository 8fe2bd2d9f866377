/*
 * Holds the agent's thread counter up by one for as long as an FRI work object exists: both
 * constructors raise it and the destructor lowers it. Run and ProcessFromDataVol raise ie_NYI, so
 * control returns to the caller as an exception and the status keeps its initial i_UNKNOWN.
 */
#include "bea_frithread.h"

#include "i_bea_impl.h"

const char* const bea_FRIThread::s_className = "bea_FRIThread";

bea_FRIThread::bea_FRIThread(i_BackEndAgent_i& a_bea, bea_Drive* a_drive,
                             const tlx::i_VolInfoList_t& a_volumes, tlx::i_Index_t a_sysVolNum,
                             bool a_create, const tlx::i_BoolList_t*, bool a_recovery,
                             tlx::i_SysVolAction_e a_svAction, bool a_resync, bool a_check)
    : m_bea(a_bea), m_drive(a_drive), m_volumes(a_volumes), m_sysVolNum(a_sysVolNum),
      m_create(a_create), m_recovery(a_recovery), m_svAction(a_svAction), m_resync(a_resync),
      m_check(a_check)
{
    log_FUNC_CLS_m(bea_FRIThread, bea_FRIThread);
    log_DBG_m(dbg_LOW, "FRI check: " << m_check);
    log_DBG_m(dbg_LOW, "FRI Recreate: " << m_create);
    m_bea.ThreadCounter().Inc();
}

// The volume list stays empty here and the system volume number is 0. The catalogue reference is
// duplicated because m_fsc releases its own on destruction, leaving the caller's untouched.
bea_FRIThread::bea_FRIThread(i_BackEndAgent_i& a_bea, bea_Drive* a_drive, bool a_create,
                             tlx::i_FSC_ptr a_fsc)
    : m_bea(a_bea), m_drive(a_drive), m_sysVolNum(0), m_create(a_create), m_recovery(false),
      m_svAction(tlx::i_SV_NOTHING), m_resync(true), m_check(false),
      m_fsc(tlx::i_FSC::_duplicate(a_fsc))
{
    m_bea.ThreadCounter().Inc();
}

bea_FRIThread::~bea_FRIThread()
{
    m_bea.ThreadCounter().Dec();
}

void bea_FRIThread::ProcessFromDataVol()
{
    log_FUNC_CLS_m(bea_FRIThread, ProcessFromDataVol);
    throw zyn_Error(ie_NYI, "Rebuilding FRI from the data is not implemented yet.");
}

void bea_FRIThread::Run(UInt64_t*)
{
    log_FUNC_CLS_m(bea_FRIThread, Run);
    throw zyn_Error(ie_NYI, "Fast recovery information work is not implemented yet.");
}
