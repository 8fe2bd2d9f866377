#pragma once
// The cloud agents of this system, found anew in every call.

#include "i_cloud.h"
#include "i_rmtypes.h"

// The agent of a provider type (1: key-cloud agent, otherwise data-cloud agent) narrowed to
// tlx::i_CloudAgent; nil when none is registered.
tlx::i_CloudAgent_ptr rm_ResolveCloudAgent(tlx::i_DBKey_t a_type, bool a_wait);
