// tlx-peer-cloud: the cloud agent stand-in as a program, as the service daemon starts it:
//   tlx-peer-cloud [--record FILE] start|stop [broker arguments]
// "start" serves one agent registered as both the key-cloud and the data-cloud agent until its
// Shutdown; "stop" asks the registered agents to shut down and ends. Exit status: 0, 3 when it
// cannot start, 10 for wrong arguments.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cmn.h"
#include "ipc.h"
#include "peer_cloud.h"

namespace
{

int Stop()
{
    for (bool key : {true, false})
    {
        try
        {
            CORBA::Object_var o =
                key ? ipc_Corba::ResolveKeyCloud(false) : ipc_Corba::ResolveDataCloud(false);
            tlx::i_CloudAgent_var agent =
                CORBA::is_nil(o) ? tlx::i_CloudAgent::_nil() : tlx::i_CloudAgent::_narrow(o);
            if (!CORBA::is_nil(agent))
            {
                agent->Shutdown(0);
            }
        }
        catch (...)
        {
            // Already gone.
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::string record;
    int i = 1;
    if (i + 1 < argc && std::strcmp(argv[i], "--record") == 0)
    {
        record = argv[i + 1];
        i += 2;
    }
    if (i >= argc || (std::strcmp(argv[i], "start") != 0 && std::strcmp(argv[i], "stop") != 0))
    {
        std::fprintf(stderr, "usage: tlx-peer-cloud [--record FILE] start|stop\n");
        return 10;
    }
    const bool start = std::strcmp(argv[i], "start") == 0;
    std::vector<char*> orbArgs{argv[0]};
    for (int k = i + 1; k < argc; ++k)
        orbArgs.push_back(argv[k]);
    orbArgs.push_back(nullptr);
    try
    {
        ipc_Corba::Init(true, true, static_cast<int>(orbArgs.size()) - 1, orbArgs.data());
        if (!start)
        {
            return Stop();
        }
        ipc_Corba::ActivatePOA();
        peer_Script script;
        peer_Cloud_i* servant = new peer_Cloud_i(script, record);
        servant->SetOnShutdown([] { ipc_Corba::Shutdown(); });
        PortableServer::ObjectId_var id =
            ipc_Corba::Singleton().RootPOA()->activate_object(servant);
        servant->_remove_ref();
        CORBA::Object_var ref = ipc_Corba::Singleton().RootPOA()->id_to_reference(id.in());
        ipc_Corba::Register(ipc_Corba::PathKeyCloud(), ref.in());
        ipc_Corba::Register(ipc_Corba::PathDataCloud(), ref.in());
        ipc_Corba::Run(
            []
            {
                for (const auto& path : {ipc_Corba::PathKeyCloud(), ipc_Corba::PathDataCloud()})
                {
                    try
                    {
                        ipc_Corba::Unregister(path);
                    }
                    catch (...)
                    {
                        // The naming service may be gone first.
                    }
                }
            });
    }
    catch (const zyn_BaseException& e)
    {
        std::fprintf(stderr, "tlx-peer-cloud: %s\n", e.GetFriendly().c_str());
        return 3;
    }
    catch (const CORBA::Exception& e)
    {
        std::fprintf(stderr, "tlx-peer-cloud: %s\n", ipc_CORBAExceptionToString(e).c_str());
        return 3;
    }
    return 0;
}
