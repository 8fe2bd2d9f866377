#pragma once
// The cloud agents of this system, found anew in every call.

#include "i_cloud.h"
#include "i_rmtypes.h"

// The agent of a provider type (1: key-cloud agent, otherwise data-cloud agent) narrowed to
// tlx::i_CloudAgent; nil when none is registered.
tlx::i_CloudAgent_ptr rm_ResolveCloudAgent(tlx::i_DBKey_t a_type, bool a_wait);

// Passwords and keys go only to an agent on this host: zyn_Error 9 (ie_IMPOSSIBLE) naming a_what
// otherwise, before anything is sent.
void rm_CheckSecretsAgent(tlx::i_CloudAgent_ptr a_agent, const std::string& a_what);
