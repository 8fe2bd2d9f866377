#pragma once

// Exception conversion at the IDL boundary: the servant frame (own, system, data-format,
// standard-library and broker exceptions to tlx::i_ZynException) and the remote-call ladder
// (whatever a call to a peer raises to own exceptions). The handler order lives here only.
#include <omniORB4/CORBA.h>

#include <string>
#include <utility>

#include "cmn.h"
#include "i_types.h"

extern const char* const ipc_iZYNExcLiteral_c;       // prefix of a passed-on IDL exception
extern const char* const ipc_corbaFatalExcLiteral_c; // fatal broker error
extern const char* const ipc_unknownExcLiteral_c;    // exception of no known kind

// "CORBA::TRANSIENT (TRANSIENT_ConnectFailed, completed NO)", or the exception's name. A broker
// exception of a remote call that failed on this thread names the call and the peer: "...
// completed NO) calling Reserve on the back-end agent at giop:tcp:10.20.0.12:31011".
std::string ipc_CORBAExceptionToString(const CORBA::Exception& a_ex);

// The peer of a reference: its role by interface ("back-end agent") and the address of its
// reference ("at giop:tcp:HOST:PORT").
std::string ipc_PeerText(CORBA::Object_ptr a_ref);
// Installs the broker's exception handlers that note each failed remote call for the texts above
// (once per process; ipc_Corba::Init calls it).
void ipc_WatchFailedCalls();
// The frame's or the ladder's scope on this thread: it starts with no failed call noted, and a
// failure the broker noted without the operation's name (its existence check before the first
// call on a reference) is named by this function: "... in StartLA, reaching the service daemon
// at giop:tcp:10.20.0.12:31020".
class ipc_CallScope
{
public:
    explicit ipc_CallScope(const log_FunctionID& a_id);
    ~ipc_CallScope();
    ipc_CallScope(const ipc_CallScope&) = delete;
    ipc_CallScope& operator=(const ipc_CallScope&) = delete;

private:
    const log_FunctionID* m_previous;
};

// Throws the own exception of the received IDL exception (kinds 0 internal, 1 exception, 2 sys,
// 3 error, 4 data format), with its code, texts and block offset. Returns for other kinds.
void ipc_ConvertIpcExToZynEx(const tlx::i_ZynException& a_ex);

// Maps the exception being handled, as the servant frame does. Call only inside a catch block.
[[noreturn]] void ipc_MapServantException(const log_FunctionID& a_id);
// Maps the exception being handled, as the remote-call ladder does. Call only inside a catch block.
[[noreturn]] void ipc_MapRemoteException(const log_FunctionID& a_id);

// The servant frame around one IDL operation: identity and tracer, the body, the mapping.
//   char* X_i::GetName() {
//       static const log_FunctionID s_fnID_("GetName", s_className, __FILE__, __LINE__);
//       return ipc_ServantFrame(s_fnID_, [&] { ...; return CORBA::string_dup(...); });
//   }
template <typename F>
auto ipc_ServantFrame(const log_FunctionID& a_id, F&& a_body) -> decltype(a_body())
{
    log_FunctionTracer tracer(a_id);
    ipc_CallScope scope(a_id);
    try
    {
        return std::forward<F>(a_body)();
    }
    catch (...)
    {
        ipc_MapServantException(a_id);
    }
}

// The remote-call ladder around a call to another daemon: sets the identity's current line.
template <typename F>
auto ipc_RemoteCall(const log_FunctionID& a_id, int a_line, F&& a_call) -> decltype(a_call())
{
    a_id.SetLine(a_line);
    ipc_CallScope scope(a_id);
    try
    {
        return std::forward<F>(a_call)();
    }
    catch (...)
    {
        ipc_MapRemoteException(a_id);
    }
}

// Macro pair for the frame, for bodies that return directly:
//   ipc_FRAME_BEGIN_m(i_ResourceManager_i, GetName)
//       ...; return ...;
//   ipc_FRAME_END_m
#define ipc_FRAME_BEGIN_m(a_cls, a_fn)                                                             \
    static const log_FunctionID s_fnID_(#a_fn, #a_cls, __FILE__, __LINE__);                        \
    log_FunctionTracer tracer_(s_fnID_);                                                           \
    ipc_CallScope scope_(s_fnID_);                                                                 \
    try                                                                                            \
    {
#define ipc_FRAME_END_m                                                                            \
    }                                                                                              \
    catch (...)                                                                                    \
    {                                                                                              \
        ipc_MapServantException(s_fnID_);                                                          \
    }

// The ladder around one expression, in a function with log_FUNC_m or the frame:
//   ipc_CALL_m(job->AssignResources(res));
#define ipc_CALL_m(a_expr) ipc_RemoteCall(s_fnID_, __LINE__, [&]() { return a_expr; })
