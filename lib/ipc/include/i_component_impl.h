#pragma once

#include "i_component.h"

// Servant base of every daemon's main servant (tlx::i_Component). Its operations run in the
// servant frame. Remove ends ipc_Corba::Run, after which the broker releases the servant.
class i_Component_i : public virtual POA_tlx::i_Component
{
public:
    // a_status: where SetCompletionStatus stores; nullptr keeps the status in the servant.
    explicit i_Component_i(tlx::i_CompletionStatus_e* a_status = nullptr);
    ~i_Component_i() override;

    // The process's module version record, as text.
    char* GetVersion() override;
    // Debug output at a_level (1-4) into a_output, a plain file name in the debug directory
    // ("" = the default trace file). a_flags and a_options are reserved.
    void StartDebug(CORBA::Octet a_level, const char* a_output, const char* a_flags,
                    CORBA::ULong a_options) override;
    void StopDebug() override;
    void SetCompletionStatus(tlx::i_CompletionStatus_e a_status) override;
    void Remove() override;
    tlx::i_CompletionStatus_e GetCompletionStatus() override;

    static const char* const s_className;

private:
    tlx::i_CompletionStatus_e m_ownStatus;
    tlx::i_CompletionStatus_e* m_status;
};
