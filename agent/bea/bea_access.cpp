// The back-end agent's access table (on TLS, by the caller certificate's role): the resource
// manager reserves and releases it, jobs and the operator format media and read sectors, and the
// agent is removed by its resource manager, its job, the operator or the service daemon. Every
// other operation answers every role of the system.

#include "bea_access.h"

std::vector<ipc_AccessRule> bea_AccessRules()
{
    constexpr uint32_t c_ops = ipc_ROLE_MGR | ipc_ROLE_JOB;
    return {
        {"Reserve", ipc_ROLE_RM, 0},
        {"Release", ipc_ROLE_RM, 0},
        {"Format", c_ops, 0},
        {"ReadSector", c_ops | ipc_ROLE_RM, 0},
        {"WriteMediaSetID", c_ops, 0},
        {"Remove", ipc_ROLE_RM | c_ops | ipc_ROLE_SVC, 0},
        {"StartDebug", ipc_ROLE_MGR | ipc_ROLE_SVC, 0},
        {"StopDebug", ipc_ROLE_MGR | ipc_ROLE_SVC, 0},
    };
}

void bea_SetAccess()
{
    ipc_Access::SetRules(bea_AccessRules());
}
