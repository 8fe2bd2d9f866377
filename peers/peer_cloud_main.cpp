// tlx-peer-cloud: the cloud agent stand-in as a program, as the service daemon starts it:
//   tlx-peer-cloud [--record FILE] start|stop [broker arguments]
// "start" serves one agent registered as both the key-cloud and the data-cloud agent until its
// Shutdown; "stop" asks the registered agents to shut down and ends. Exit status: 0, 3 when it
// cannot start or the command is neither, 10 for too few arguments.
#include <cstdio>

#include "peer_cloud.h"
#include "peer_main.h"

namespace
{

void Stop()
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
}

void Unregister()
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
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
    {
        std::fprintf(stderr, "usage: tlx-peer-cloud [--record FILE] start|stop\n");
        return 10;
    }
    peer_Script script;
    return peer_ProgramMain(
        argc, argv, {"--record"},
        [&](const peer_Options& a_opts, const std::string& a_command, const std::string&)
        {
            if (a_command == "stop")
            {
                Stop();
                return false;
            }
            if (a_command != "start")
            {
                throw zyn_Error(ie_INVALID_ARG, "usage: tlx-peer-cloud [--record FILE] start|stop");
            }
            auto* servant = new peer_Cloud_i(script, peer_Option(a_opts, "--record"));
            servant->SetOnShutdown([] { ipc_Corba::Shutdown(); });
            PortableServer::ObjectId_var id =
                ipc_Corba::Singleton().RootPOA()->activate_object(servant);
            servant->_remove_ref();
            CORBA::Object_var ref = ipc_Corba::Singleton().RootPOA()->id_to_reference(id.in());
            ipc_Corba::Register(ipc_Corba::PathKeyCloud(), ref.in());
            ipc_Corba::Register(ipc_Corba::PathDataCloud(), ref.in());
            return true;
        },
        Unregister);
}
