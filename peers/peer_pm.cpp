/*
 * Answers two partition-manager calls from stored values unless the script has an answer. The
 * stored reference has its own mutex and the file ID is atomic, so the setters may run while calls
 * are served.
 */
#include "peer_pm.h"

#include "ipc.h"

tlx::i_FSC_ptr peer_PM_i::GetFSC()
{
    static const log_FunctionID s_fnID_("GetFSC", "peer_PM_i", __FILE__, __LINE__);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                CORBA::Object_var fallback;
                                {
                                    // The lock ends before Play, because a scripted action may
                                    // call SetFSC, which takes the same mutex.
                                    std::lock_guard<std::mutex> l(m_fsc_x);
                                    fallback = tlx::i_FSC::_duplicate(m_fsc.in());
                                }
                                CORBA::Object_var obj =
                                    m_script.Play<CORBA::Object_var>("GetFSC", {}, fallback);
                                // _narrow yields a new reference that the caller owns; nil stays
                                // nil.
                                return tlx::i_FSC::_narrow(obj.in());
                            });
}

tlx::i_FileID_t peer_PM_i::GetLastRecoveredFileID()
{
    static const log_FunctionID s_fnID_("GetLastRecoveredFileID", "peer_PM_i", __FILE__, __LINE__);
    return ipc_ServantFrame(s_fnID_,
                            [&] {
                                return m_script.Play<tlx::i_FileID_t>("GetLastRecoveredFileID", {},
                                                                      m_lastFileID.load());
                            });
}

void peer_PM_i::SetFSC(tlx::i_FSC_ptr a_fsc)
{
    std::lock_guard<std::mutex> l(m_fsc_x);
    // The _var member takes ownership, so it gets its own duplicate.
    m_fsc = tlx::i_FSC::_duplicate(a_fsc);
}
