/*
 * Passes messages on to a CORBA user-message server; with a nil server, or after a tolerant
 * writer's first failed call, they go only to the debug log.
 */
#include "ui_msgwriter.h"

#include "cmn.h"
#include "ipc_convert.h"

const char* const ui_MsgWriter::s_className = "ui_MsgWriter";

// Duplicating gives the writer a reference of its own, so the caller still releases the one it
// passed.
ui_MsgWriter::ui_MsgWriter(tlx::i_UIMessageServer_ptr a_uims, bool a_tolerant)
    : m_uims(tlx::i_UIMessageServer::_duplicate(a_uims)), m_tolerant(a_tolerant)
{
}

ui_MsgWriter::~ui_MsgWriter() = default;

bool ui_MsgWriter::IsNil() const
{
    return CORBA::is_nil(m_uims.in());
}

void ui_MsgWriter::DisplayMessage(const std::string& a_text, bool a_endLine)
{
    log_FUNC_CLS_m(ui_MsgWriter, DisplayMessage);
    if (IsNil() || m_failed)
    {
        log_DBG_m(dbg_DETAIL, "No user-message server; not shown: " << a_text);
        return;
    }
    try
    {
        // The inner parentheses keep this one macro argument, whose value is 0 whatever the call
        // returns.
        ipc_CALL_m((m_uims->DisplayMessage(a_text.c_str(), a_endLine), 0));
    }
    catch (const zyn_BaseException& e)
    {
        if (!m_tolerant)
            throw;
        // A server known dead is not called again.
        m_failed = true;
        log_ERR_m(log_WARNING, "User-message server cannot be reached; messages are no longer "
                               "shown: "
                                   << e);
    }
}
