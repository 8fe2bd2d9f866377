// Agent control: the agent reference that the system state keeps for a registered library.
#include "i_rm_impl.h"
#include "rm_cat.h"

// Turns the nil that the system state returns for a missing or silent agent into an
// ie_LA_OPERATION error, so callers can use the result without a nil check. The caller owns the
// returned reference and should hold it in a _var.
tlx::i_LibraryAgent_ptr i_ResourceManager_i::GetLA(const char* a_libraryName)
{
    rm_OP_ID_m(GetLA);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                const std::string name = rm_CatText(a_libraryName, "library name");
                                tlx::i_LibraryAgent_ptr la = m_queue.m_SysState.GetLA(name);
                                if (CORBA::is_nil(la))
                                {
                                    throw zyn_Error(ie_LA_OPERATION,
                                                    "LA for " + name + " not accessible.");
                                }
                                return la;
                            });
}
