#pragma once
// Helper of the generated servant bases of the stand-ins: an operation the stand-in does not
// serve answers with the own "not implemented" error.

#include <string>

#include "i_types.h"
#include "zyn_errorcode.h"

[[noreturn]] inline void peer_NotImplemented(const char* a_operation)
{
    throw tlx::i_ZynException(tlx::et_ZYN_ERROR, ie_NYI, a_operation, "not served by the stand-in",
                              0);
}

// The same for interfaces that declare no user exception (the optical interface daemon).
[[noreturn]] inline void peer_NoImplement(const char* a_operation)
{
    (void)a_operation;
    throw CORBA::NO_IMPLEMENT();
}
