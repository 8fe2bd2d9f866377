/*
 * Turns exceptions into other exceptions at the two sides of a remote call, and broker failures
 * into readable text. ipc_MapServantException converts what a servant threw into what its client
 * receives; ipc_MapRemoteException converts what a client call threw into the local zyn types.
 * Both rethrow the exception in flight, so they may be called only from inside a catch block. The
 * handlers set by ipc_WatchFailedCalls note operation and peer of a failed call in a per-thread
 * record, and ipc_CORBAExceptionToString adds them to its text when record and exception match.
 * ipc_CallScope clears that record before a new call.
 */
#include "ipc_convert.h"
#include "ipc_reply.h"

#include <omniORB4/IIOP.h>
#include <omniORB4/minorCode.h>
#include <omniORB4/omniIOR.h>
#include <omniORB4/omniORB.h>
#include <omnithread.h>

#include <cstring>
#include <mutex>
#include <sstream>

const char* const ipc_iZYNExcLiteral_c = "tlx::i_ZynException: ";
const char* const ipc_corbaFatalExcLiteral_c = "Fatal omniORB exception";
const char* const ipc_unknownExcLiteral_c = "Unknown exception";

namespace
{

// The last remote call of this thread that failed with a broker exception, as the broker's
// exception handlers saw it: the exception's identity, the operation and the peer.
struct FailedCall
{
    bool set = false;
    std::string name;
    CORBA::ULong minor = 0;
    CORBA::CompletionStatus completed = CORBA::COMPLETED_NO;
    std::string op;
    std::string peer;
};
// One record per thread needs no lock, but the text must be built on the thread that made the
// call. A later failure on the same thread overwrites it.
thread_local FailedCall t_failed;
// Points at the log_FunctionID of the innermost live ipc_CallScope of this thread, or is null
// outside of one. It is not owned.
thread_local const log_FunctionID* t_scope = nullptr;

struct RoleName
{
    const char* repoId;
    const char* role;
};
// Ids are compared as whole strings, version included, so an interface with another version shows
// its raw repository id. Both naming context interfaces need their own row for the same reason.
const RoleName c_roles[] = {
    {"IDL:tlx/i_ResourceManager:1.0", "resource manager"},
    {"IDL:tlx/i_BackEndAgent:1.0", "back-end agent"},
    {"IDL:tlx/i_Job:1.0", "job"},
    {"IDL:tlx/i_Service:1.0", "service daemon"},
    {"IDL:tlx/i_ManagementInterface:1.0", "management daemon"},
    {"IDL:tlx/i_LibraryAgent:1.0", "library agent"},
    {"IDL:tlx/i_libsdkinterface:1.0", "optical interface daemon"},
    {"IDL:tlx/i_PartitionManager:1.0", "partition manager"},
    {"IDL:tlx/i_CloudAgent:1.0", "key cloud agent"},
    {"IDL:tlx/i_DataCloudAgent:1.0", "data cloud agent"},
    {"IDL:tlx/i_FSC:1.0", "file-system catalogue"},
    {"IDL:tlx/i_UIMessageServer:1.0", "user-message server"},
    {"IDL:tlx/i_Component:1.0", "component"},
    {"IDL:omg.org/CosNaming/NamingContext:1.0", "naming service"},
    {"IDL:omg.org/CosNaming/NamingContextExt:1.0", "naming service"},
};

// The new record is completed in a local first and then moved over t_failed, so the thread never
// holds a mix of two failures. The minor code and completion status are kept because they later
// decide whether the record belongs to an exception.
void NoteFailure(const CORBA::SystemException& a_ex, CORBA::Object_ptr a_obj, const char* a_op)
{
    FailedCall f;
    f.set = true;
    f.name = a_ex._name();
    f.minor = a_ex.minor();
    f.completed = a_ex.completed();
    f.op = a_op ? a_op : "";
    f.peer = ipc_PeerText(a_obj);
    t_failed = std::move(f);
}

// The broker's own behaviour is kept: a call on a forwarded location that failed is retried
// with a growing pause, every other failure goes to the caller.
CORBA::Boolean OnTransient(void*, CORBA::ULong a_retries, const CORBA::TRANSIENT& a_ex,
                           CORBA::Object_ptr a_obj, const char* a_op)
{
    NoteFailure(a_ex, a_obj, a_op);
    if (a_ex.minor() != omni::TRANSIENT_FailedOnForwarded)
        return false;
    // The first retry (a_retries 0) goes out at once, the next ones wait 1, 2, 3 and so on up to
    // 30 seconds. The sleep blocks the calling thread.
    if (a_retries > 0)
        omni_thread::sleep(a_retries < 30 ? a_retries : 30, 0);
    return true;
}
CORBA::Boolean OnTimeout(void*, CORBA::ULong, const CORBA::TIMEOUT& a_ex, CORBA::Object_ptr a_obj,
                         const char* a_op)
{
    NoteFailure(a_ex, a_obj, a_op);
    return false;
}
CORBA::Boolean OnCommFailure(void*, CORBA::ULong, const CORBA::COMM_FAILURE& a_ex,
                             CORBA::Object_ptr a_obj, const char* a_op)
{
    NoteFailure(a_ex, a_obj, a_op);
    return false;
}
CORBA::Boolean OnSystem(void*, CORBA::ULong, const CORBA::SystemException& a_ex,
                        CORBA::Object_ptr a_obj, const char* a_op)
{
    NoteFailure(a_ex, a_obj, a_op);
    return false;
}

} // namespace

// Gives a role and an address for messages, such as "job at giop:tcp:[::1]:4000". It reads only
// the reference itself and makes no remote call, so it also works for a peer that is down. A nil
// reference gives just "peer".
std::string ipc_PeerText(CORBA::Object_ptr a_ref)
{
    if (CORBA::is_nil(a_ref) || a_ref->_PR_getobj() == nullptr)
        return "peer";
    omniObjRef* ref = a_ref->_PR_getobj();
    const char* repoId = ref->_mostDerivedRepoId();
    std::string role = repoId && *repoId ? repoId : "peer";
    for (const RoleName& r : c_roles)
        if (repoId && std::strcmp(repoId, r.repoId) == 0)
            role = r.role;
    std::string address;
    omniIOR* ior = ref->_getIOR();
    try
    {
        const IOP::TaggedProfileList& profiles = ior->iopProfiles();
        // The first internet profile that yields an address ends the loop; profiles with other
        // tags are passed over.
        for (CORBA::ULong i = 0; i < profiles.length() && address.empty(); ++i)
        {
            if (profiles[i].tag != IOP::TAG_INTERNET_IOP)
                continue;
            IIOP::ProfileBody body;
            IIOP::unmarshalProfile(profiles[i], body);
            const std::string host = body.address.host.in();
            // An SSL-only profile carries port 0 and the SSL port in its SSL component.
            std::string transport = "giop:tcp:";
            CORBA::UShort port = body.address.port;
            for (CORBA::ULong c = 0; c < body.components.length(); ++c)
            {
                if (body.components[c].tag != IOP::TAG_SSL_SEC_TRANS)
                    continue;
                // The component data is a CDR encapsulation, which brings its own byte order. The
                // three fields must be read in exactly this order, since the stream has no names
                // to find them by.
                cdrEncapsulationStream e(body.components[c].component_data.get_buffer(),
                                         body.components[c].component_data.length(), 1);
                CORBA::UShort supports, requires, sslPort;
                supports <<= e;
                requires <<= e;
                sslPort <<= e;
                // The SSL port replaces the plain one if there is no plain port or if the requires
                // field has a bit of the mask 0x6. With port 0 and sslPort 5001 the result is
                // "giop:ssl:" plus the host and ":5001".
                if (port == 0 || (requires & 0x6) != 0)
                {
                    transport = "giop:ssl:";
                    port = sslPort;
                }
            }
            // An IPv6 host contains colons itself, so it is bracketed to keep the port apart:
            // "::1" and 4000 become "[::1]:4000".
            address = transport + (host.find(':') != std::string::npos ? "[" + host + "]" : host) +
                      ":" + std::to_string(port);
        }
    }
    catch (...)
    {
        // A profile that cannot be decoded only costs the address. This text is built while
        // another failure is being reported, and an exception from here would displace that one.
        address.clear();
    }
    // _getIOR handed over a counted reference. The release stands after the try block so that it
    // also happens when decoding failed.
    ior->release();
    return role + (address.empty() ? " (no TCP address)" : " at " + address);
}

// The handlers apply to the whole process, not to one broker or thread, so installing them once is
// enough however often the broker is set up. A failure before this call leaves no record.
void ipc_WatchFailedCalls()
{
    static std::once_flag s_once;
    std::call_once(s_once,
                   []
                   {
                       omniORB::installTransientExceptionHandlerExt(nullptr, OnTransient);
                       omniORB::installTimeoutExceptionHandlerExt(nullptr, OnTimeout);
                       omniORB::installCommFailureExceptionHandlerExt(nullptr, OnCommFailure);
                       omniORB::installSystemExceptionHandlerExt(nullptr, OnSystem);
                   });
}

// The previous scope is saved before it is replaced, so scopes can nest. Clearing the record keeps
// an older failure of this thread from being blamed on the new call. Only the address of a_id is
// kept, so a_id must outlive the scope.
ipc_CallScope::ipc_CallScope(const log_FunctionID& a_id) : m_previous(t_scope)
{
    t_scope = &a_id;
    t_failed.set = false;
}

// Only the scope name is restored. The failure record stays, so a handler outside the scope can
// still name operation and peer.
ipc_CallScope::~ipc_CallScope()
{
    t_scope = m_previous;
}

// Builds a text such as "CORBA::TRANSIENT (TRANSIENT_ConnectFailed, completed NO) calling X on the
// job at giop:tcp:h:4000". A minor code without a known name is printed in hexadecimal. The
// completion status matters to the reader: with MAYBE the operation may have taken effect.
std::string ipc_CORBAExceptionToString(const CORBA::Exception& a_ex)
{
    std::ostringstream os;
    os << "CORBA::" << a_ex._name();
    if (const CORBA::SystemException* se = CORBA::SystemException::_downcast(&a_ex))
    {
        const char* minor = se->NP_minorString();
        os << " (";
        if (minor)
            os << minor;
        else
            os << "minor 0x" << std::hex << se->minor() << std::dec;
        switch (se->completed())
        {
        case CORBA::COMPLETED_YES:
            os << ", completed YES";
            break;
        case CORBA::COMPLETED_NO:
            os << ", completed NO";
            break;
        default:
            os << ", completed MAYBE";
            break;
        }
        os << ')';
        const FailedCall& f = t_failed;
        // An exception that did not pass through the handlers, for instance one raised by local
        // code, leaves an older record in place. Name, minor code and completion must all agree
        // before operation and peer are believed.
        if (f.set && f.name == a_ex._name() && f.minor == se->minor() &&
            f.completed == se->completed())
        {
            // Without an operation name the function of the current scope stands in, and without a
            // scope only the peer is named.
            if (!f.op.empty())
                os << " calling " << f.op << " on the " << f.peer;
            else
                os << (t_scope ? std::string(" in ") + t_scope->GetName() + "," : std::string())
                   << " reaching the " << f.peer;
        }
    }
    else if (const tlx::i_ZynException* ze = tlx::i_ZynException::_downcast(&a_ex))
    {
        os << " (kind " << static_cast<int>(ze->exType) << ", code " << ze->errorCode << ", "
           << static_cast<const char*>(ze->errorContext) << ')';
    }
    return os.str();
}

// Throws the zyn exception that corresponds to exType, with code, context and detail carried over.
// An unknown kind makes it return normally, so a caller must have something to do after it.
void ipc_ConvertIpcExToZynEx(const tlx::i_ZynException& a_ex)
{
    const int code = a_ex.errorCode;
    const std::string ctx = static_cast<const char*>(a_ex.errorContext);
    const std::string det = static_cast<const char*>(a_ex.errorText);
    switch (a_ex.exType)
    {
    case tlx::et_ZYN_INTERNAL_ERROR:
        throw zyn_InternalError(code, ctx, det);
    case tlx::et_ZYN_EXCEPTION:
        throw zyn_Exception(code, ctx, det);
    case tlx::et_SYS_ERROR:
        throw zyn_SysError(code, ctx, det);
    case tlx::et_ZYN_ERROR:
        throw zyn_Error(code, ctx, det);
    case tlx::et_ZYN_DF_ERROR:
        // The only kind whose blockOffset is passed on; ToIdl fills that field with 0 for the
        // others.
        throw zyn_DFError(code, ctx, det, a_ex.blockOffset);
    default:
        return;
    }
}

static void DebugLine(const log_FunctionID& a_id, int a_level, const std::string& a_text)
{
    if (!g_cmn.dbg.Wants(a_level))
        return;
    std::ostringstream os;
    g_cmn.dbg.WriteHeader(os, a_level, a_id, a_id.GetLine());
    os << a_text;
    g_cmn.dbg.Write(a_level, os);
}

static void ErrorLine(const log_FunctionID& a_id, const std::string& a_text)
{
    if (!g_cmn.err.IsBroken())
        log_Output(g_cmn.err, log_ERROR, log_TO_DEBUG, a_text, a_id, a_id.GetLine());
}

static std::string FatalText(const omniORB::fatalException& a_ex)
{
    std::ostringstream os;
    os << "omniORB::fatalException " << (a_ex.file() ? a_ex.file() : "?") << ':' << a_ex.line()
       << ' ' << (a_ex.errmsg() ? a_ex.errmsg() : "");
    return os.str();
}

static tlx::i_ZynException ToIdl(tlx::i_ExceptionType_e a_kind, const zyn_BaseException& a_ex,
                                 CORBA::ULong a_off)
{
    return tlx::i_ZynException(a_kind, a_ex.GetError(), a_ex.GetContext().c_str(),
                               a_ex.GetDetailed().c_str(), a_off);
}

// Never returns normally. The handlers are tried from top to bottom, so the specific zyn types
// must stay above zyn_BaseException, or they would all reach the client as et_ZYN_EXCEPTION. What
// a handler throws is not caught by the handlers beside it, so each failure is converted once.
// Fatal broker, thread and unknown failures are logged and leave as zyn exceptions, not as
// i_ZynException.
void ipc_MapServantException(const log_FunctionID& a_id)
{
    try
    {
        throw;
    }
    catch (const zyn_InternalError& e)
    {
        throw ToIdl(tlx::et_ZYN_INTERNAL_ERROR, e, 0);
    }
    catch (const zyn_SysError& e)
    {
        throw ToIdl(tlx::et_SYS_ERROR, e, 0);
    }
    catch (const zyn_DFError& e)
    {
        throw ToIdl(tlx::et_ZYN_DF_ERROR, e, e.GetBlockOffset());
    }
    catch (const zyn_Error& e)
    {
        throw ToIdl(tlx::et_ZYN_ERROR, e, 0);
    }
    catch (const zyn_BaseException& e)
    {
        throw ToIdl(tlx::et_ZYN_EXCEPTION, e, 0);
    }
    catch (const std::exception& e)
    {
        DebugLine(a_id, dbg_LOW, std::string("std::exception: ") + e.what());
        // The what() text travels as errorContext, because that is the field the receiving side
        // shows first; errorText stays empty.
        throw tlx::i_ZynException(tlx::et_ZYN_ERROR, ie_STD_EXCEPTION, e.what(), "", 0);
    }
    catch (const tlx::i_ZynException& e)
    {
        DebugLine(a_id, dbg_LOW,
                  std::string(ipc_iZYNExcLiteral_c) + static_cast<const char*>(e.errorContext));
        // An error received from a further remote call passes on with its kind, code and offset
        // intact. This handler must stay above the one for CORBA::Exception, the base class, which
        // would reduce it to a plain ORB error.
        throw;
    }
    catch (const CORBA::Exception& e)
    {
        const std::string text = ipc_CORBAExceptionToString(e);
        DebugLine(a_id, dbg_LOW, text);
        throw tlx::i_ZynException(tlx::et_ZYN_ERROR, ie_IPC_ORB_EXCEPTION, text.c_str(), "", 0);
    }
    catch (const omniORB::fatalException& e)
    {
        ErrorLine(a_id, FatalText(e));
        throw zyn_InternalError(ie_IPC_FATAL, ipc_corbaFatalExcLiteral_c, true);
    }
    catch (const omni_thread_fatal& e)
    {
        ErrorLine(a_id, "omni_thread_fatal " + std::to_string(e.error));
        throw zyn_SysError(e.error, "", "", true);
    }
    catch (const omni_thread_invalid&)
    {
        ErrorLine(a_id, "omni_thread_invalid");
        throw zyn_InternalError(ie_INVALID_ARG, "", true);
    }
    catch (...)
    {
        // Never silent: the operation and the failure are recorded before it leaves.
        ErrorLine(a_id, std::string(ipc_unknownExcLiteral_c) + " in " + a_id.GetName());
        throw zyn_InternalError(ie_FATAL_ERROR, ipc_unknownExcLiteral_c, true);
    }
}

// The client side counterpart of ipc_MapServantException, which also never returns normally. There
// is no catch-all here, so an exception of a type not listed leaves unchanged.
void ipc_MapRemoteException(const log_FunctionID& a_id)
{
    try
    {
        throw;
    }
    catch (const tlx::i_ZynException& e)
    {
        DebugLine(a_id, dbg_DETAIL,
                  std::string(ipc_iZYNExcLiteral_c) + static_cast<const char*>(e.errorContext));
        ipc_ConvertIpcExToZynEx(e);
        // Reached only when ipc_ConvertIpcExToZynEx did not know the kind; the original exception
        // then goes on rather than being lost.
        throw;
    }
    catch (const CORBA::Exception& e)
    {
        throw zyn_Error(ie_IPC_ORB_EXCEPTION, ipc_CORBAExceptionToString(e), true);
    }
    catch (const zyn_BaseException&)
    {
        // Already a local exception, so it keeps its type and code. It can come from code that
        // runs inside the same try block as the call.
        throw;
    }
    catch (const std::exception& e)
    {
        throw zyn_Error(ie_STD_EXCEPTION, e.what(), true);
    }
    catch (const omniORB::fatalException& e)
    {
        ErrorLine(a_id, FatalText(e));
        throw zyn_InternalError(ie_IPC_FATAL, ipc_corbaFatalExcLiteral_c, true);
    }
    catch (const omni_thread_fatal& e)
    {
        ErrorLine(a_id, "omni_thread_fatal " + std::to_string(e.error));
        throw zyn_SysError(e.error, "", "", true);
    }
    catch (const omni_thread_invalid&)
    {
        ErrorLine(a_id, "omni_thread_invalid");
        throw zyn_InternalError(ie_INVALID_ARG, "", true);
    }
}

// Lets a servant refuse a reply before it is sent, with an error that says why. With a limit of
// 2097152 bytes, 2096128 bytes still pass and 2096129 throw.
void ipc_CheckReplySize(size_t a_bytes, const log_FunctionID& a_id)
{
    // Room for the message and reply headers and their service contexts.
    constexpr size_t s_headerRoom = 1024;
    const size_t limit = omniORB::giopMaxMsgSize();
    if (a_bytes + s_headerRoom <= limit)
        return;
    throw zyn_Error(ie_NOT_SUPPORTED, a_id.GetFunction(),
                    "The reply of " + a_id.GetFunction() + " would take " +
                        std::to_string(a_bytes) + " bytes, more than the " + std::to_string(limit) +
                        " of one message: too many records for one reply.");
}
