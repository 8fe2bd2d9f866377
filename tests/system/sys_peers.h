#pragma once
// Scripted peers of the process tests.

#include "i_types.h"
#include "zyn_errorcode.h"

// An operation the test did not script.
[[noreturn]] inline void sys_NotScripted(const char* a_operation)
{
    throw tlx::i_ZynException(tlx::et_ZYN_ERROR, ie_NYI, a_operation, "not scripted", 0);
}
