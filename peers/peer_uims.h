#pragma once

// Stand-in of a user-message server (tlx::i_UIMessageServer): every line is recorded in the
// script ("DisplayMessage", {text, "true"/"false"}) and, with a record file, appended to it as
// one line ("true <text>"); a scripted Throw makes the call fail.
#include <mutex>
#include <string>

#include "i_uims.h"
#include "peer_script.h"

class peer_UIMS_i : public virtual POA_tlx::i_UIMessageServer
{
public:
    explicit peer_UIMS_i(peer_Script& a_script, const std::string& a_record = "")
        : m_script(a_script), m_record(a_record)
    {
    }

    void DisplayMessage(const char* a_text, CORBA::Boolean a_endLine) override;

    // Naming path of a test's user-message server.
    static std::vector<std::string> Path(const std::string& a_name)
    {
        return {"TLX", "test", "uims", a_name};
    }

private:
    peer_Script& m_script;
    std::string m_record;
    std::mutex m_x;
};
