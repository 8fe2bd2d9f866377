#pragma once
// The frame of the stand-in programs that serve one servant for a library:
//   <program> [--<option> VALUE]... <library name> [<argument>] [broker arguments]
// Options are those the program names (each may repeat); the optional argument is the word after
// the library when it does not start with "-" (broker arguments do). a_serve activates the servant
// and registers it, and answers whether the broker is to run; the broker then runs until the
// process is ended (a_beforeDestroy runs after the loop, while the broker still exists). Exit
// status: 0 after the broker loop (or when a_serve answered false), 3 when the start fails, 10 for
// wrong arguments.
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cmn.h"
#include "ipc.h"

using peer_Options = std::multimap<std::string, std::string>;

inline int
peer_ProgramMain(int argc, char** argv, const std::set<std::string>& a_options,
                 const std::function<bool(const peer_Options& a_opts, const std::string& a_library,
                                          const std::string& a_argument)>& a_serve,
                 const std::function<void()>& a_beforeDestroy = nullptr)
{
    const char* name =
        std::strrchr(argv[0], '/') != nullptr ? std::strrchr(argv[0], '/') + 1 : argv[0];
    peer_Options opts;
    int i = 1;
    for (; i + 1 < argc && a_options.count(argv[i]) > 0; i += 2)
    {
        opts.emplace(argv[i], argv[i + 1]);
    }
    if (i >= argc || argv[i][0] == '\0' || argv[i][0] == '-')
    {
        std::fprintf(stderr, "ERROR: too few arguments!\n");
        return 10;
    }
    const std::string library = argv[i++];
    std::string argument;
    if (i < argc && argv[i][0] != '-')
    {
        argument = argv[i++];
    }
    std::vector<char*> orbArgs{argv[0]};
    for (int k = i; k < argc; ++k)
        orbArgs.push_back(argv[k]);
    orbArgs.push_back(nullptr);
    try
    {
        ipc_Corba::Init(true, true, static_cast<int>(orbArgs.size()) - 1, orbArgs.data());
        ipc_Corba::ActivatePOA();
        if (a_serve(opts, library, argument))
        {
            ipc_Corba::Run(a_beforeDestroy);
        }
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

// The value of an option, "" when it was not given (the last one when it repeats).
inline std::string peer_Option(const peer_Options& a_opts, const std::string& a_name)
{
    auto range = a_opts.equal_range(a_name);
    std::string value;
    for (auto it = range.first; it != range.second; ++it)
        value = it->second;
    return value;
}

// One option and the library: <program> [<option> VALUE] <library name> [broker arguments].
inline int peer_LibraryProgramMain(
    int argc, char** argv, const char* a_option,
    const std::function<void(const std::string& a_value, const std::string& a_library)>& a_serve)
{
    return peer_ProgramMain(
        argc, argv, {a_option},
        [&](const peer_Options& a_opts, const std::string& a_library, const std::string&)
        {
            a_serve(peer_Option(a_opts, a_option), a_library);
            return true;
        });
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
