/*
 * Answers a component's version, debug, completion status and removal calls. Each operation runs
 * its body in ipc_ServantFrame, so an exception thrown inside is mapped to the IDL exception the
 * caller receives. The status setter and getter work on one variable through the same pointer, and
 * removal acts on the process's broker, not on this object alone.
 */
#include "i_component_impl.h"

#include <climits>

#include "cmn.h"
#include "ipc_convert.h"
#include "ipc_corba.h"

const char* const i_Component_i::s_className = "i_Component_i";

// With a null a_status the object keeps its own status, which starts as i_SUCCEDED. Otherwise it
// works directly on the caller's variable, which is not reset here and must outlive the servant.
i_Component_i::i_Component_i(tlx::i_CompletionStatus_e* a_status)
    : m_ownStatus(tlx::i_SUCCEDED), m_status(a_status ? a_status : &m_ownStatus)
{
}

i_Component_i::~i_Component_i() = default;

char* i_Component_i::GetVersion()
{
    static const log_FunctionID s_fnID_("GetVersion", s_className, __FILE__, __LINE__);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                const zyn_ModVersion* v = zyn_ModVersion::Current();
                                // The broker frees a returned string, so the result has to be a
                                // string_dup copy, not a pointer into v.
                                return CORBA::string_dup(v ? v->ToString().c_str() : "unknown");
                            });
}

void i_Component_i::StartDebug(CORBA::Octet a_level, const char* a_output, const char* a_flags,
                               CORBA::ULong a_options)
{
    static const log_FunctionID s_fnID_("StartDebug", s_className, __FILE__, __LINE__);
    ipc_ServantFrame(
        s_fnID_,
        [&]
        {
            const std::string output = a_output ? a_output : "";
            if (a_level < dbg_LOW || a_level > dbg_DETAIL)
                throw zyn_Error(ie_INVALID_ARG, "Debug level out of range 1-4",
                                cmn_Num2Str(a_level));
            // A caller names a file, never a place: the trace stays in the debug directory.
            if (output.find('/') != std::string::npos || output == "." || output == "..")
                throw zyn_Error(ie_INVALID_ARG, "Debug output must be a file name", output);
            // Bytes are compared unsigned, so those of a UTF-8 name (0x80 and up) pass.
            for (unsigned char c : output)
                if (c < 0x20 || c == 0x7f)
                    throw zyn_Error(ie_INVALID_ARG, "Debug output name holds a control character");
            const std::string file = output.empty() ? "" : (g_cmn.dirs.dbg + output).Str();
            // A name the file system cannot take would leave the trace unwritten while answering
            // success.
            if (output.size() > NAME_MAX || file.size() >= PATH_MAX)
                throw zyn_Error(ie_INVALID_ARG, "Debug output name is too long",
                                cmn_Num2Str(static_cast<uint64_t>(output.size())) + " bytes");
            // Starting comes after all the checks, so a refused call leaves the present trace
            // untouched.
            g_cmn.dbg.Start(a_level, file);
            log_DBG_m(dbg_LOW, "Debug started at level " << int(a_level) << " flags ["
                                                         << (a_flags ? a_flags : "") << "] options "
                                                         << a_options);
        });
}

void i_Component_i::StopDebug()
{
    static const log_FunctionID s_fnID_("StopDebug", s_className, __FILE__, __LINE__);
    ipc_ServantFrame(s_fnID_, [&] { g_cmn.dbg.Stop(); });
}

void i_Component_i::SetCompletionStatus(tlx::i_CompletionStatus_e a_status)
{
    static const log_FunctionID s_fnID_("SetCompletionStatus", s_className, __FILE__, __LINE__);
    ipc_ServantFrame(s_fnID_, [&] { *m_status = a_status; });
}

void i_Component_i::Remove()
{
    static const log_FunctionID s_fnID_("Remove", s_className, __FILE__, __LINE__);
    // Shutdown makes ipc_Corba::Run return, which destroys the broker and releases its servants.
    ipc_ServantFrame(s_fnID_, [&] { ipc_Corba::Shutdown(); });
}

tlx::i_CompletionStatus_e i_Component_i::GetCompletionStatus()
{
    static const log_FunctionID s_fnID_("GetCompletionStatus", s_className, __FILE__, __LINE__);
    return ipc_ServantFrame(s_fnID_, [&] { return *m_status; });
}
