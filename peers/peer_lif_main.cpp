// tlx-peer-lif: the optical interface daemon stand-in as a program, for tests whose calls must
// cross the wire:
//   tlx-peer-lif [--record FILE] [--reachable ADDRESS]... [--drive SLOT:DEVICE:SG]...
//                <library name> [<controller address>] [broker arguments]
// as the service daemon starts it (library name and address). GetLibInfo_ODA answers 0 only for
// a reachable address; --drive adds an entry of the drive map (SG may be empty). It registers
// under the naming path of the library on this host (the "hostname" of the common settings,
// TLX_HOSTNAME) and serves until it is ended. The drive backend and the mount root are
// those of the environment (TLX_ODA_BACKEND, TLX_ROOT). Exit status: 3 when it cannot start, 10 for
// wrong arguments.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cmn.h"
#include "ipc.h"
#include "peer_lif.h"

int main(int argc, char** argv)
{
    std::string record;
    peer_LIF_i::Library lib;
    int i = 1;
    for (; i + 1 < argc && argv[i][0] == '-' && argv[i][1] == '-'; i += 2)
    {
        const std::string opt = argv[i];
        const std::string val = argv[i + 1];
        if (opt == "--record")
        {
            record = val;
        }
        else if (opt == "--reachable")
        {
            lib.reachable.insert(val);
        }
        else if (opt == "--drive")
        {
            const size_t a = val.find(':');
            const size_t b = a == std::string::npos ? a : val.find(':', a + 1);
            if (b == std::string::npos)
            {
                std::fprintf(stderr, "ERROR: --drive SLOT:DEVICE:SG\n");
                return 10;
            }
            lib.drives.push_back({static_cast<unsigned short>(std::atoi(val.substr(0, a).c_str())),
                                  val.substr(a + 1, b - a - 1), val.substr(b + 1)});
        }
        else
        {
            std::fprintf(stderr, "ERROR: unknown option %s\n", opt.c_str());
            return 10;
        }
    }
    if (i >= argc || argv[i][0] == '\0' || argv[i][0] == '-')
    {
        std::fprintf(stderr, "ERROR: too few arguments!\n");
        return 10;
    }
    const std::string library = argv[i];
    if (i + 1 < argc && argv[i + 1][0] != '-')
    {
        lib.address = argv[++i];
    }
    std::vector<char*> orbArgs{argv[0]};
    for (int k = i + 1; k < argc; ++k)
        orbArgs.push_back(argv[k]);
    orbArgs.push_back(nullptr);
    try
    {
        ipc_Corba::Init(true, true, static_cast<int>(orbArgs.size()) - 1, orbArgs.data());
        ipc_Corba::ActivatePOA();
        peer_LIF_i* servant = new peer_LIF_i(record);
        servant->SetLibrary(lib);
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
