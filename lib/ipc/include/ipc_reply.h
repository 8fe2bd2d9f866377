#pragma once

// The size of a reply against the broker's largest message.
#include <omniORB4/CORBA.h>

#include <cstddef>

#include "cmn.h"

// Refuses a reply of a_id's operation that would take a_bytes in its message when that is more
// than the broker's largest message (giopMaxMsgSize): an own error (ie_NOT_SUPPORTED) that says
// so, where the broker would fail the call with MARSHAL after the work was done.
void ipc_CheckReplySize(size_t a_bytes, const log_FunctionID& a_id);

// The same for the result a_reply (a record or a sequence of the IDL), counted as it would be
// marshalled.
template <class T> void ipc_CheckReply(const T& a_reply, const log_FunctionID& a_id)
{
    cdrMemoryStream codeSets; // the broker's code sets, for the strings' sizes
    cdrCountingStream count(codeSets.TCS_C(), codeSets.TCS_W());
    a_reply >>= count;
    ipc_CheckReplySize(count.total(), a_id);
}
