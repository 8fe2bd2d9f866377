// Stand-in for the robot command LoadSlot of the library operations: the library's agent
// (GetLA) is asked directly, without agent-error handling.
#include "i_rm_impl.h"
#include "rm_cat.h"

void i_ResourceManager_i::LoadSlot(const char* a_libName, const char* a_magSlot,
                                   const char* a_destSlot, const char* a_srcBarcode)
{
    rm_OP_ID_m(LoadSlot);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         const std::string lib = rm_CatText(a_libName, "library name");
                         tlx::i_LibraryAgent_var la = GetLA(lib.c_str());
                         la->LoadSlot(rm_CatText(a_magSlot, "slot").c_str(),
                                      rm_CatText(a_destSlot, "slot").c_str(),
                                      rm_CatText(a_srcBarcode, "barcode").c_str());
                     });
}
