#pragma once
// Writes lines of text for a user to a user-message server (tlx::i_UIMessageServer).

#include "i_uims.h"

#include <string>

class ui_MsgWriter
{
public:
    // a_tolerant: a server that cannot be reached costs the caller nothing: the failure is
    // written to the error stream once and the writer then stays silent. Otherwise every failure
    // is raised as the system's own exception. A nil server: the writer shows nothing.
    ui_MsgWriter(tlx::i_UIMessageServer_ptr a_uims, bool a_tolerant);
    ~ui_MsgWriter();
    ui_MsgWriter(const ui_MsgWriter&) = delete;
    ui_MsgWriter& operator=(const ui_MsgWriter&) = delete;

    // Shows a_text; a_endLine ends the line (false: more text of the same line follows).
    void DisplayMessage(const std::string& a_text, bool a_endLine);

    bool IsNil() const;
    // A tolerant writer whose server failed.
    bool HasFailed() const { return m_failed; }

    static const char* const s_className;

private:
    tlx::i_UIMessageServer_var m_uims;
    bool m_tolerant;
    bool m_failed = false;
};
