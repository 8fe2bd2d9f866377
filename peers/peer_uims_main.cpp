// tlx-peer-uims: a user-message server as a program, for tests whose calls must cross the wire:
//   tlx-peer-uims --record FILE <name> [broker arguments]
// It registers under peer_UIMS_i::Path(name) and serves until it is ended; every line it is
// shown is appended to FILE. A line "fail" in FILE + ".fail" makes every call raise zyn_Error 6004.
// Exit status: 3 when it cannot start, 10 for wrong arguments.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "cmn.h"
#include "ipc.h"
#include "peer_uims.h"

int main(int argc, char** argv)
{
    if (argc < 4 || std::strcmp(argv[1], "--record") != 0 || argv[3][0] == '-')
    {
        std::fprintf(stderr, "ERROR: too few arguments!\n");
        return 10;
    }
    const std::string record = argv[2];
    const std::string name = argv[3];
    std::vector<char*> orbArgs{argv[0]};
    for (int k = 4; k < argc; ++k)
        orbArgs.push_back(argv[k]);
    orbArgs.push_back(nullptr);
    try
    {
        ipc_Corba::Init(true, true, static_cast<int>(orbArgs.size()) - 1, orbArgs.data());
        ipc_Corba::ActivatePOA();
        static peer_Script s_script;
        s_script.Always("DisplayMessage",
                        [record]
                        {
                            std::ifstream f(record + ".fail");
                            std::string line;
                            if (std::getline(f, line) && line == "fail")
                                throw zyn_Error(6004, "peer_UIMS_i", "scripted failure");
                        });
        peer_UIMS_i* servant = new peer_UIMS_i(s_script, record);
        PortableServer::ObjectId_var id =
            ipc_Corba::Singleton().RootPOA()->activate_object(servant);
        servant->_remove_ref();
        CORBA::Object_var ref = ipc_Corba::Singleton().RootPOA()->id_to_reference(id.in());
        ipc_Corba::Register(peer_UIMS_i::Path(name), ref.in());
        ipc_Corba::Run();
    }
    catch (const zyn_BaseException& e)
    {
        std::fprintf(stderr, "tlx-peer-uims: %s\n", e.GetFriendly().c_str());
        return 3;
    }
    catch (const CORBA::Exception& e)
    {
        std::fprintf(stderr, "tlx-peer-uims: %s\n", ipc_CORBAExceptionToString(e).c_str());
        return 3;
    }
    return 0;
}
