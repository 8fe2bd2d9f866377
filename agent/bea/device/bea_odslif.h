#pragma once
// The optical interface daemon as the ODA family reaches it: resolved anew for every use, never
// kept between operations.

#include "i_lif.h"

#include <string>

// The library name the daemon is registered under: "Korvoline" when a_korvoline or in the
// edition with stand-alone ODA drives, "Host" otherwise.
std::string bea_LIFLibrary(bool a_korvoline);

// The daemon of the agent's host (naming path of ipc_Corba::ResolveLIF), not waited for.
// zyn_Error ie_IPC_RESOLVE when it is not registered; broker failures converted as for every
// call to another daemon. The caller owns the reference.
tlx::i_libsdkinterface_ptr bea_ResolveLIF(bool a_korvoline);
