// Stand-in for library removal of the hardware run. Owner: hardware configuration (library
// records).
#include "i_rm_impl.h"

bool i_ResourceManager_i::CfgDelLibrary(const tlx::i_Library_t& a_library)
{
    log_FUNC_CLS_m(i_ResourceManager_i, CfgDelLibrary);
    try
    {
        ipc_CALL_m(RemoveLibrary(a_library.libraryName.in()));
        return true;
    }
    catch (const zyn_Exception& e)
    {
        log_WriteEvent(evt_WARNING, "Failed to remove library: " + e.GetFriendly(), "INVENTORY",
                       0, a_library.libraryName.in());
        return false;
    }
}
