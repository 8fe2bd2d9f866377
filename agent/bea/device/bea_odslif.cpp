/*
 * Picks the library name, has the broker look that name up on the agent's own host, and hands over
 * the narrowed reference or refuses a nil one.
 */
#include "bea_odslif.h"

#include "cmn.h"
#include "ipc.h"

std::string bea_LIFLibrary(bool a_korvoline)
{
    return (a_korvoline || g_cmn.envVar.isKVL) ? "Korvoline" : "Host";
}

tlx::i_libsdkinterface_ptr bea_ResolveLIF(bool a_korvoline)
{
    log_FUNC_m(bea_ResolveLIF);
    const std::string library = bea_LIFLibrary(a_korvoline);
    CORBA::Object_var obj = ipc_CALL_m(ipc_Corba::ResolveLIF(g_cmn.si.hostName, library, false));
    tlx::i_libsdkinterface_var lif = ipc_CALL_m(tlx::i_libsdkinterface::_narrow(obj.in()));
    if (CORBA::is_nil(lif.in()))
        throw zyn_Error(ie_IPC_RESOLVE, "Optical interface daemon not registered",
                        "host " + g_cmn.si.hostName + ", library " + library);
    // _retn takes the reference out of the _var, whose destructor would otherwise release it.
    return lif._retn();
}
