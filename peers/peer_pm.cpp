#include "peer_pm.h"

#include "ipc.h"

tlx::i_FSC_ptr peer_PM_i::GetFSC() {
    static const log_FunctionID s_fnID_("GetFSC", "peer_PM_i", __FILE__, __LINE__);
    return ipc_ServantFrame(s_fnID_, [&] {
        CORBA::Object_var obj = m_script.Play<CORBA::Object_var>("GetFSC", {}, CORBA::Object::_nil());
        return tlx::i_FSC::_narrow(obj.in());
    });
}

tlx::i_FileID_t peer_PM_i::GetLastRecoveredFileID() {
    static const log_FunctionID s_fnID_("GetLastRecoveredFileID", "peer_PM_i", __FILE__, __LINE__);
    return ipc_ServantFrame(s_fnID_, [&] {
        return m_script.Play<tlx::i_FileID_t>("GetLastRecoveredFileID", {}, m_lastFileID.load());
    });
}
