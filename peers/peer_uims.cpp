/*
 * Runs each display call inside a servant frame, script first: a scripted throw leaves before the
 * record file is touched, so that call adds no line.
 */
#include "peer_uims.h"

#include <fstream>

#include "ipc_convert.h"

void peer_UIMS_i::DisplayMessage(const char* a_text, CORBA::Boolean a_endLine)
{
    static const log_FunctionID s_fnID_("DisplayMessage", "peer_UIMS_i", __FILE__, __LINE__);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         const std::string text = a_text ? a_text : "";
                         const std::string flag = a_endLine ? "true" : "false";
                         m_script.Play("DisplayMessage", {text, flag});
                         if (!m_record.empty())
                         {
                             // The temporary stream closes at the end of the statement, still
                             // under the lock, so concurrent calls cannot mix their lines.
                             std::lock_guard<std::mutex> lock(m_x);
                             std::ofstream(m_record, std::ios::app) << flag << " " << text << "\n";
                         }
                     });
}
