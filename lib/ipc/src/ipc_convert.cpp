#include "ipc_convert.h"

#include <omniORB4/omniORB.h>
#include <omnithread.h>

#include <sstream>

const char* const ipc_iZYNExcLiteral_c = "tlx::i_ZynException: ";
const char* const ipc_corbaFatalExcLiteral_c = "Fatal omniORB exception";
const char* const ipc_unknownExcLiteral_c = "Unknown exception";

std::string ipc_CORBAExceptionToString(const CORBA::Exception& a_ex) {
    std::ostringstream os;
    os << "CORBA::" << a_ex._name();
    if (const CORBA::SystemException* se = CORBA::SystemException::_downcast(&a_ex)) {
        const char* minor = se->NP_minorString();
        os << " (";
        if (minor)
            os << minor;
        else
            os << "minor 0x" << std::hex << se->minor() << std::dec;
        switch (se->completed()) {
        case CORBA::COMPLETED_YES: os << ", completed YES"; break;
        case CORBA::COMPLETED_NO: os << ", completed NO"; break;
        default: os << ", completed MAYBE"; break;
        }
        os << ')';
    } else if (const tlx::i_ZynException* ze = tlx::i_ZynException::_downcast(&a_ex)) {
        os << " (kind " << static_cast<int>(ze->exType) << ", code " << ze->errorCode << ", "
           << static_cast<const char*>(ze->errorContext) << ')';
    }
    return os.str();
}

void ipc_ConvertIpcExToZynEx(const tlx::i_ZynException& a_ex) {
    const int code = a_ex.errorCode;
    const std::string ctx = static_cast<const char*>(a_ex.errorContext);
    const std::string det = static_cast<const char*>(a_ex.errorText);
    switch (a_ex.exType) {
    case tlx::et_ZYN_INTERNAL_ERROR: throw zyn_InternalError(code, ctx, det);
    case tlx::et_ZYN_EXCEPTION: throw zyn_Exception(code, ctx, det);
    case tlx::et_SYS_ERROR: throw zyn_SysError(code, ctx, det);
    case tlx::et_ZYN_ERROR: throw zyn_Error(code, ctx, det);
    case tlx::et_ZYN_DF_ERROR: throw zyn_DFError(code, ctx, det, a_ex.blockOffset);
    default: return;
    }
}

static void DebugLine(const log_FunctionID& a_id, int a_level, const std::string& a_text) {
    if (!g_cmn.dbg.Wants(a_level)) return;
    std::ostringstream os;
    g_cmn.dbg.WriteHeader(os, a_level, a_id, a_id.GetLine());
    os << a_text;
    g_cmn.dbg.Write(a_level, os);
}

static void ErrorLine(const log_FunctionID& a_id, const std::string& a_text) {
    if (!g_cmn.err.IsBroken()) log_Output(g_cmn.err, log_ERROR, log_TO_DEBUG, a_text, a_id, a_id.GetLine());
}

static std::string FatalText(const omniORB::fatalException& a_ex) {
    std::ostringstream os;
    os << "omniORB::fatalException " << (a_ex.file() ? a_ex.file() : "?") << ':' << a_ex.line() << ' '
       << (a_ex.errmsg() ? a_ex.errmsg() : "");
    return os.str();
}

static tlx::i_ZynException ToIdl(tlx::i_ExceptionType_e a_kind, const zyn_BaseException& a_ex, CORBA::ULong a_off) {
    return tlx::i_ZynException(a_kind, a_ex.GetError(), a_ex.GetContext().c_str(), a_ex.GetDetailed().c_str(), a_off);
}

void ipc_MapServantException(const log_FunctionID& a_id) {
    try {
        throw;
    } catch (const zyn_InternalError& e) {
        throw ToIdl(tlx::et_ZYN_INTERNAL_ERROR, e, 0);
    } catch (const zyn_SysError& e) {
        throw ToIdl(tlx::et_SYS_ERROR, e, 0);
    } catch (const zyn_DFError& e) {
        throw ToIdl(tlx::et_ZYN_DF_ERROR, e, e.GetBlockOffset());
    } catch (const zyn_Error& e) {
        throw ToIdl(tlx::et_ZYN_ERROR, e, 0);
    } catch (const zyn_BaseException& e) {
        throw ToIdl(tlx::et_ZYN_EXCEPTION, e, 0);
    } catch (const std::exception& e) {
        DebugLine(a_id, dbg_LOW, std::string("std::exception: ") + e.what());
        throw tlx::i_ZynException(tlx::et_ZYN_ERROR, ie_STD_EXCEPTION, e.what(), "", 0);
    } catch (const tlx::i_ZynException& e) {
        DebugLine(a_id, dbg_LOW, std::string(ipc_iZYNExcLiteral_c) + static_cast<const char*>(e.errorContext));
        throw;
    } catch (const CORBA::Exception& e) {
        const std::string text = ipc_CORBAExceptionToString(e);
        DebugLine(a_id, dbg_LOW, text);
        throw tlx::i_ZynException(tlx::et_ZYN_ERROR, ie_IPC_ORB_EXCEPTION, text.c_str(), "", 0);
    } catch (const omniORB::fatalException& e) {
        ErrorLine(a_id, FatalText(e));
        throw zyn_InternalError(ie_IPC_FATAL, ipc_corbaFatalExcLiteral_c, true);
    } catch (const omni_thread_fatal& e) {
        ErrorLine(a_id, "omni_thread_fatal " + std::to_string(e.error));
        throw zyn_SysError(e.error, "", "", true);
    } catch (const omni_thread_invalid&) {
        ErrorLine(a_id, "omni_thread_invalid");
        throw zyn_InternalError(ie_INVALID_ARG, "", true);
    } catch (...) {
        // Never silent: the operation and the failure are recorded before it leaves.
        ErrorLine(a_id, std::string(ipc_unknownExcLiteral_c) + " in " + a_id.GetName());
        throw zyn_InternalError(ie_FATAL_ERROR, ipc_unknownExcLiteral_c, true);
    }
}

void ipc_MapRemoteException(const log_FunctionID& a_id) {
    try {
        throw;
    } catch (const tlx::i_ZynException& e) {
        DebugLine(a_id, dbg_DETAIL, std::string(ipc_iZYNExcLiteral_c) + static_cast<const char*>(e.errorContext));
        ipc_ConvertIpcExToZynEx(e);
        throw;
    } catch (const CORBA::Exception& e) {
        throw zyn_Error(ie_IPC_ORB_EXCEPTION, ipc_CORBAExceptionToString(e), true);
    } catch (const zyn_BaseException&) {
        throw;
    } catch (const std::exception& e) {
        throw zyn_Error(ie_STD_EXCEPTION, e.what(), true);
    } catch (const omniORB::fatalException& e) {
        ErrorLine(a_id, FatalText(e));
        throw zyn_InternalError(ie_IPC_FATAL, ipc_corbaFatalExcLiteral_c, true);
    } catch (const omni_thread_fatal& e) {
        ErrorLine(a_id, "omni_thread_fatal " + std::to_string(e.error));
        throw zyn_SysError(e.error, "", "", true);
    } catch (const omni_thread_invalid&) {
        ErrorLine(a_id, "omni_thread_invalid");
        throw zyn_InternalError(ie_INVALID_ARG, "", true);
    }
}
