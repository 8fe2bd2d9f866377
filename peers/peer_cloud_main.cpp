// tlx-peer-cloud: the cloud agent stand-ins as a program, as the service daemon starts it:
//   tlx-peer-cloud [--record FILE] [--verify yes|no] [--migrated BYTES] [--exit-in OP]
//   [--store DIR] [--bandwidth BYTES_PER_SECOND] [--temp-names yes|no] start|stop [broker args]
// "start" serves the key-cloud agent and the data-cloud agent (one script, one record file) until
// a Shutdown of either; --verify and --migrated give the answers of VerifyCredentials and
// GetVolumeMigratedDataSize; --exit-in ends the process (status 4, no answer) in the first call
// of that operation, as an agent that dies in it. --store gives the data-cloud agent its object
// store (see peer_DataCloud_i), --bandwidth caps each of its transfers and --temp-names yes has
// it copy to a temporary name and rename; a test may kill the process in the middle of a
// transfer, which it sees by the bytes in the store or the disk buffer. "stop" asks the registered
// agents to shut down and ends. Exit status: 0, 3 when it cannot start or the command is neither,
// 10 for too few arguments.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "peer_cloud.h"
#include "peer_main.h"

namespace
{

const char* const c_usage = "usage: tlx-peer-cloud [--record FILE] [--verify yes|no] "
                            "[--migrated BYTES] [--exit-in OP] [--store DIR] "
                            "[--bandwidth BYTES_PER_SECOND] [--temp-names yes|no] start|stop";

bool IsNumber(const std::string& a_text)
{
    return a_text.find_first_not_of("0123456789") == std::string::npos && a_text.size() <= 20;
}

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

// Activates the servant in the root POA and registers it under a_path.
void Serve(peer_Cloud_i* a_servant, const std::vector<std::string>& a_path)
{
    a_servant->SetOnShutdown([] { ipc_Corba::Shutdown(); });
    PortableServer::ObjectId_var id = ipc_Corba::Singleton().RootPOA()->activate_object(a_servant);
    a_servant->_remove_ref();
    CORBA::Object_var ref = ipc_Corba::Singleton().RootPOA()->id_to_reference(id.in());
    ipc_Corba::Register(a_path, ref.in());
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
    {
        std::fprintf(stderr, "%s\n", c_usage);
        return 10;
    }
    // The digests are taken on the broker's threads; OpenSSL's clean-up at exit would free its
    // state under threads that still hold it, so it keeps its state to the end of the process.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    peer_Script script;
    return peer_ProgramMain(
        argc, argv,
        {"--record", "--verify", "--migrated", "--exit-in", "--store", "--bandwidth",
         "--temp-names"},
        [&](const peer_Options& a_opts, const std::string& a_command, const std::string&)
        {
            if (a_command == "stop")
            {
                Stop();
                return false;
            }
            const std::string verify = peer_Option(a_opts, "--verify");
            const std::string migrated = peer_Option(a_opts, "--migrated");
            const std::string bandwidth = peer_Option(a_opts, "--bandwidth");
            const std::string temp = peer_Option(a_opts, "--temp-names");
            if (a_command != "start" || (!verify.empty() && verify != "yes" && verify != "no") ||
                !IsNumber(migrated) || !IsNumber(bandwidth) ||
                (!temp.empty() && temp != "yes" && temp != "no"))
            {
                throw zyn_Error(ie_INVALID_ARG, c_usage);
            }
            const CORBA::ULongLong size = migrated.empty() ? 0 : std::stoull(migrated);
            const std::string record = peer_Option(a_opts, "--record");
            const std::string exitIn = peer_Option(a_opts, "--exit-in");
            if (!exitIn.empty())
            {
                script.Next(exitIn, [] { std::_Exit(4); });
            }
            auto* key = new peer_Cloud_i(script, record);
            auto* data = new peer_DataCloud_i(script, record, peer_Option(a_opts, "--store"));
            data->SetBandwidth(bandwidth.empty() ? 0 : std::stoull(bandwidth));
            data->SetTempNames(temp == "yes");
            for (peer_Cloud_i* s : {key, static_cast<peer_Cloud_i*>(data)})
            {
                s->SetDefaults(verify != "no", size);
            }
            Serve(key, ipc_Corba::PathKeyCloud());
            Serve(data, ipc_Corba::PathDataCloud());
            return true;
        },
        Unregister);
}
