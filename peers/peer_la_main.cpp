// tlx-peer-la: a library agent over a SCSI medium changer, for the demo and the process tests:
//   tlx-peer-la [--changer DEVICE] <library name> [broker arguments]
// The changer is the library's control device in the resource manager's catalogue unless
// --changer names it. It registers as "la_<library>" under this host (TLX_HOSTNAME) and serves
// until it is ended. Exit status: 3 when it cannot start, 10 for wrong arguments.
#include "i_rm.h"
#include "peer_la_changer.h"
#include "peer_main.h"

int main(int argc, char** argv)
{
    return peer_LibraryProgramMain(
        argc, argv, "--changer",
        [](const std::string& a_changer, const std::string& a_library)
        {
            std::string changer = a_changer;
            if (changer.empty())
            {
                CORBA::Object_var obj = ipc_Corba::ResolveRM(true);
                tlx::i_ResourceManager_var rm = tlx::i_ResourceManager::_narrow(obj);
                tlx::i_Library_t_var lib = rm->SelectLibrary(a_library.c_str());
                changer = lib->controlDevice.in();
            }
            peer_ActivateAndRegister(new peer_ChangerLA_i(a_library, changer),
                                     ipc_Corba::PathLA(g_cmn.si.hostName, a_library));
        });
}
