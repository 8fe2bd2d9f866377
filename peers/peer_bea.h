#pragma once

// Stand-in of a back-end agent in daemon mode (tlx::i_BackEndAgent): it answers what the resource
// manager calls on an agent - Reserve (for a job's reference string and copy number), Release and
// the component operation Remove, which ends its broker loop. Every call is recorded in the script
// and, when a record file is given, appended to it as one line ("Reserve job=7 copy=1", "Release",
// "Remove", after the record prefix), so that a test can read what a separate agent process was
// asked. GetUniqueID and GetHold answer as the agent does (the daemon number; the reservation,
// without a resource). The other operations answer "not implemented".
#include <cstdint>
#include <mutex>
#include <string>

#include "i_component_impl.h"
#include "peer_BEA_NotImpl.h"
#include "peer_script.h"

class peer_BEA_i : public virtual tlx_gen::peer_BEA_NotImpl, public virtual i_Component_i
{
public:
    // a_recordPrefix starts every line of the record file (a process puts its daemon number there).
    explicit peer_BEA_i(peer_Script& a_script, const std::string& a_recordFile = "",
                        const std::string& a_recordPrefix = "");

    // The daemon number GetUniqueID names.
    void SetDaemonNumber(uint32_t a_number) { m_number = a_number; }
    // Reserve raises an own error from now on (an agent that cannot take a job).
    void SetRefuseReserve(bool a_refuse);
    // Job id of the reservation, 0 when free.
    uint64_t ReservedJob() const;

    // Reads the job's id through the reference string and keeps it; an agent that is reserved
    // already refuses.
    void Reserve(const char* a_jobIOR, tlx::i_Count_t a_copyNum) override;
    void Release() override;
    void Remove() override;
    char* GetUniqueID() override;
    tlx::i_AgentHold_t* GetHold() override;

    static const char* const s_className;

private:
    void Record(const std::string& a_line);

    peer_Script& m_script;
    std::string m_recordFile;
    std::string m_recordPrefix;
    mutable std::mutex m_mutex;
    bool m_refuse = false;
    uint64_t m_jobID = 0;
    uint32_t m_copy = 0;
    bool m_reserved = false;
    uint32_t m_number = 0;
};
