// tlx-peer-pm: a partition-manager stand-in as a program:
//   tlx-peer-pm [--ids N] [--record FILE] <partition> [broker arguments]
// It serves i_PartitionManager under the partition's naming path, registers the partition with
// the resource manager found through TLX_NAMING (RegisterPartition), asks N migration ids
// (GetNewMigId), and serves until SIGTERM or SIGINT; then it unregisters the partition
// (UnRegisterPartition) and its naming entry. Record lines (to FILE, else standard output):
// "registered <uuid>", "migid <id>" per id, "unregistered". Exit status: 0 after unregistering,
// 3 when registering or an id failed, 4 when unregistering failed, 10 for wrong arguments.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "i_rm.h"
#include "ipc.h"
#include "peer_args.h"
#include "peer_pm.h"

namespace
{

int Refused(const char* a_what, const tlx::i_ZynException& a_e)
{
    std::fprintf(stderr, "tlx-peer-pm: %s refused: %d %s\n", a_what,
                 static_cast<int>(a_e.errorCode), a_e.errorContext.in());
    return 3;
}

} // namespace

int main(int argc, char** argv)
{
    unsigned long ids = 0;
    std::string record;
    int i = 1;
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i)
    {
        const std::string opt = argv[i];
        if (opt == "--ids" && i + 1 < argc)
        {
            if (!peer_ParseNumber(argv[++i], ids))
                return peer_Usage("bad id count");
        }
        else if (opt == "--record" && i + 1 < argc)
        {
            record = argv[++i];
        }
        else
        {
            return peer_Usage(("unknown option " + opt).c_str());
        }
    }
    if (i >= argc || argv[i][0] == '\0')
        return peer_Usage("no partition given");
    const std::string partition = argv[i];
    std::vector<char*> orbArgs{argv[0]};
    for (int k = i + 1; k < argc; ++k)
        orbArgs.push_back(argv[k]);
    orbArgs.push_back(nullptr);

    // The broker's threads inherit the blocked signals; the main thread waits for them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    std::ofstream file;
    if (!record.empty())
        file.open(record, std::ios::app);
    std::ostream& out = record.empty() ? std::cout : file;
    try
    {
        ipc_Corba::Init(true, true, static_cast<int>(orbArgs.size()) - 1, orbArgs.data());
        ipc_Corba::ActivatePOA();
        peer_Script script;
        auto* servant = new peer_PM_i(script);
        tlx::i_PartitionManager_var ref = servant->_this();
        servant->_remove_ref();
        const auto path = ipc_Corba::PathPM(g_cmn.si.hostName, partition);
        ipc_Corba::Register(path, ref.in());
        CORBA::Object_var obj = ipc_Corba::ResolveRM(true);
        tlx::i_ResourceManager_var rm = tlx::i_ResourceManager::_narrow(obj);
        try
        {
            CORBA::String_var uuid = rm->RegisterPartition(partition.c_str());
            out << "registered " << uuid.in() << std::endl;
            for (unsigned long n = 0; n < ids; ++n)
                out << "migid " << rm->GetNewMigId(partition.c_str()) << std::endl;
        }
        catch (const tlx::i_ZynException& e)
        {
            ipc_Corba::Unregister(path);
            return Refused("registration", e);
        }
        int sig = 0;
        sigwait(&stop, &sig);
        ipc_Corba::Unregister(path);
        try
        {
            rm->UnRegisterPartition(partition.c_str());
        }
        catch (const tlx::i_ZynException& e)
        {
            Refused("unregistration", e);
            return 4;
        }
        out << "unregistered" << std::endl;
    }
    catch (const zyn_BaseException& e)
    {
        std::fprintf(stderr, "tlx-peer-pm: %s\n", e.GetFriendly().c_str());
        return 3;
    }
    catch (const CORBA::Exception& e)
    {
        std::fprintf(stderr, "tlx-peer-pm: %s\n", ipc_CORBAExceptionToString(e).c_str());
        return 3;
    }
    return 0;
}
