/*
 * Builds one ordered list of failures, each pairing a function that throws with the fields
 * expected at the other end of the call. The servant takes the octet passed to StartDebug as an
 * index into the list and runs that row's function inside its frame. A row is known by its
 * position alone, so both programs have to be built from the same list.
 */
#pragma once

// The frame's mapping table as test cases: what a servant operation raises and what its caller
// receives. Shared by the servant program and the client test.
#include <omniORB4/CORBA.h>
#include <omniORB4/omniORB.h>
#include <omnithread.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ipc.h"

// Rows are filled by position, so adding or moving a field means changing every row.
struct ipc_TableCase
{
    const char* name;
    // Ends by throwing in every row; the frame around the call turns the exception into what the
    // caller gets.
    std::function<void()> raise;
    // Received as tlx::i_ZynException; false: as a broker system exception (CORBA::UNKNOWN).
    bool idl;
    // With idl false, this and the four fields after it hold just 0 or empty text.
    int kind;
    int code;
    std::string context;
    std::string detailed;
    // Nonzero only in the rows that arrive as a data-format error: 4711 and 99.
    uint32_t blockOffset;
    // The own exception the remote-call ladder makes of it.
    const char* ownClass;
};

inline const std::vector<ipc_TableCase>& ipc_TableCases()
{
    // Built once, at the first call. Indexes run from 0 to 12: StartDebug(2) raises the
    // data-format error, which arrives with code 7017 and offset 4711, while StartDebug(13) fails
    // the servant's size check and gives ie_INVALID_ARG instead.
    static const std::vector<ipc_TableCase> s_cases = {
        {"internal error",
         [] { throw zyn_InternalError(ie_NULLPTR, "internal ctx", "internal det"); }, true,
         tlx::et_ZYN_INTERNAL_ERROR, 15, "internal ctx", "internal det", 0, "zyn_InternalError"},
        {"system error", [] { throw zyn_SysError(2, "sys ctx", "sys det"); }, true,
         tlx::et_SYS_ERROR, 2, "sys ctx", "sys det", 0, "zyn_SysError"},
        {"data-format error", [] { throw zyn_DFError(ie_DF_DIRTY_BLK, "df ctx", "df det", 4711); },
         true, tlx::et_ZYN_DF_ERROR, 7017, "df ctx", "df det", 4711, "zyn_DFError"},
        {"error", [] { throw zyn_Error(ie_NO_RESOURCE_FOUND, "err ctx", "err det"); }, true,
         tlx::et_ZYN_ERROR, 9001, "err ctx", "err det", 0, "zyn_Error"},
        {"exception", [] { throw zyn_Exception(ie_DATA_CORRUPTION, "exc ctx", "exc det"); }, true,
         tlx::et_ZYN_EXCEPTION, 5, "exc ctx", "exc det", 0, "zyn_Exception"},
        {"base exception", [] { throw zyn_BaseException(ie_PRECONDITION, "base ctx", "base det"); },
         true, tlx::et_ZYN_EXCEPTION, 22, "base ctx", "base det", 0, "zyn_Exception"},
        {"std exception", [] { throw std::runtime_error("std what"); }, true, tlx::et_ZYN_ERROR, 18,
         "std what", "", 0, "zyn_Error"},
        {"nested IDL exception",
         []
         { throw tlx::i_ZynException(tlx::et_ZYN_DF_ERROR, 7002, "nested ctx", "nested det", 99); },
         true, tlx::et_ZYN_DF_ERROR, 7002, "nested ctx", "nested det", 99, "zyn_DFError"},
        {"broker exception", [] { throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO); }, true,
         tlx::et_ZYN_ERROR, 6004,
         ipc_CORBAExceptionToString(CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO)), "", 0, "zyn_Error"},
        {"fatal broker exception",
         [] { throw omniORB::fatalException(__FILE__, __LINE__, "test"); }, false, 0, 0, "", "", 0,
         "zyn_Error"},
        {"thread fatal", [] { throw omni_thread_fatal(16); }, false, 0, 0, "", "", 0, "zyn_Error"},
        {"thread invalid", [] { throw omni_thread_invalid(); }, false, 0, 0, "", "", 0,
         "zyn_Error"},
        {"no known kind", [] { throw 42; }, false, 0, 0, "", "", 0, "zyn_Error"},
    };
    return s_cases;
}

// Naming path of the table servant.
inline std::vector<std::string> ipc_TablePath()
{
    return {"TLX", "test", "table"};
}
