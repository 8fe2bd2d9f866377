#pragma once
// The frame of the stand-in programs that serve one servant for a library:
//   <program> [<option> VALUE] <library name> [broker arguments]
// a_serve gets the option's value ("" without it) and the library, activates its servant and
// registers it; then the broker runs until the process is ended. Exit status: 0 after the broker
// loop, 3 when the start fails, 10 for wrong arguments.
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cmn.h"
#include "ipc.h"

inline int peer_LibraryProgramMain(
    int argc, char** argv, const char* a_option,
    const std::function<void(const std::string& a_value, const std::string& a_library)>& a_serve)
{
    const char* name =
        std::strrchr(argv[0], '/') != nullptr ? std::strrchr(argv[0], '/') + 1 : argv[0];
    std::string value;
    int i = 1;
    if (i + 1 < argc && std::strcmp(argv[i], a_option) == 0)
    {
        value = argv[i + 1];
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
        a_serve(value, library);
        ipc_Corba::Run();
    }
    catch (const zyn_BaseException& e)
    {
        std::fprintf(stderr, "%s: %s\n", name, e.GetFriendly().c_str());
        return 3;
    }
    catch (const CORBA::Exception& e)
    {
        std::fprintf(stderr, "%s: %s\n", name, ipc_CORBAExceptionToString(e).c_str());
        return 3;
    }
    return 0;
}

// Activates a_servant on the root POA (the POA keeps it) and registers it under a_path.
inline void peer_ActivateAndRegister(PortableServer::ServantBase* a_servant,
                                     const std::vector<std::string>& a_path)
{
    PortableServer::ObjectId_var id = ipc_Corba::Singleton().RootPOA()->activate_object(a_servant);
    a_servant->_remove_ref();
    CORBA::Object_var ref = ipc_Corba::Singleton().RootPOA()->id_to_reference(id.in());
    ipc_Corba::Register(a_path, ref.in());
}
