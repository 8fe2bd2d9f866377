// Stand-in for HandleLAError of the library operations: the failed operation is counted at the
// library's agent.
#include "i_rm_impl.h"
#include "rm_cat.h"

void i_ResourceManager_i::HandleLAError(const char* a_libName)
{
    rm_OP_ID_m(HandleLAError);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         tlx::i_LibraryAgent_var la =
                             GetLA(rm_CatText(a_libName, "library name").c_str());
                         la->IncFailedOp();
                     });
}
