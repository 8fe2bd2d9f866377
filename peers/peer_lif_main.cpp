// tlx-peer-lif: the optical interface daemon stand-in as a program, for tests whose calls must
// cross the wire:
//   tlx-peer-lif [--record FILE] <library name> [broker arguments]
// It registers under the naming path of the library on this host (the "hostname" of the common
// settings, TLX_HOSTNAME) and serves until it is ended. The drive backend and the mount root are
// those of the environment (TLX_ODA_BACKEND, TLX_ROOT). Exit status: 3 when it cannot start, 10 for
// wrong arguments.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cmn.h"
#include "ipc.h"
#include "peer_lif.h"

int main(int argc, char** argv)
{
    std::string record;
    int i = 1;
    if (i + 1 < argc && std::strcmp(argv[i], "--record") == 0)
    {
        record = argv[i + 1];
        i += 2;
    }
    if (i >= argc || argv[i][0] == '\0' || argv[i][0] == '-')
    {
        std::fprintf(stderr, "ERROR: too few arguments!\n");
        return 10;
    }
    const std::string library = argv[i];
    std::vector<char*> orbArgs{argv[0]};
    for (int k = i + 1; k < argc; ++k)
        orbArgs.push_back(argv[k]);
    orbArgs.push_back(nullptr);
    try
    {
        ipc_Corba::Init(true, true, static_cast<int>(orbArgs.size()) - 1, orbArgs.data());
        ipc_Corba::ActivatePOA();
        peer_LIF_i* servant = new peer_LIF_i(record);
        PortableServer::ObjectId_var id =
            ipc_Corba::Singleton().RootPOA()->activate_object(servant);
        servant->_remove_ref();
        CORBA::Object_var ref = ipc_Corba::Singleton().RootPOA()->id_to_reference(id.in());
        ipc_Corba::Register(ipc_Corba::PathLIF(g_cmn.si.hostName, library), ref.in());
        ipc_Corba::Run();
    }
    catch (const zyn_BaseException& e)
    {
        std::fprintf(stderr, "tlx-peer-lif: %s\n", e.GetFriendly().c_str());
        return 3;
    }
    catch (const CORBA::Exception& e)
    {
        std::fprintf(stderr, "tlx-peer-lif: %s\n", ipc_CORBAExceptionToString(e).c_str());
        return 3;
    }
    return 0;
}
