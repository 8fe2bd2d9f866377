// tlx-peer-bea: a back-end agent stand-in in daemon mode, started by a service daemon with its
// daemon number as the last of its own arguments:
//   tlx-peer-bea [--register-delay-ms N] [--never-register] [--refuse-reserve] [--record FILE]
//                [--report FILE] <daemon number> [broker arguments]
// After the delay it registers with the resource manager (RegisterDaemon, found through the naming
// service of TLX_NAMING), then serves until Remove. Record lines begin with the daemon number.
// --report: after the registration (or at once, with --never-register) it makes the calls of the
// report file on the resource manager (peer_report.h) and records each outcome as a line
// "<n> report <outcome>"; with --never-register it then exits 0. Exit status: 0 after Remove, 3
// when the registration failed, 10 for wrong arguments.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "i_rm.h"
#include "ipc.h"
#include "peer_args.h"
#include "peer_bea.h"
#include "peer_report.h"

int main(int argc, char** argv)
{
    unsigned long delayMs = 0;
    bool never = false;
    bool refuse = false;
    std::string record;
    std::string report;
    int i = 1;
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i)
    {
        const std::string opt = argv[i];
        if (opt == "--never-register")
        {
            never = true;
        }
        else if (opt == "--refuse-reserve")
        {
            refuse = true;
        }
        else if (opt == "--register-delay-ms" && i + 1 < argc)
        {
            if (!peer_ParseNumber(argv[++i], delayMs))
                return peer_Usage("bad delay");
        }
        else if (opt == "--record" && i + 1 < argc)
        {
            record = argv[++i];
        }
        else if (opt == "--report" && i + 1 < argc)
        {
            report = argv[++i];
        }
        else
        {
            return peer_Usage(("unknown option " + opt).c_str());
        }
    }
    unsigned long number = 0;
    if (i >= argc)
        return peer_Usage("too few arguments!");
    if (!peer_ParseNumber(argv[i], number) || number > 0xffffffffUL)
        return peer_Usage("bad daemon number");
    std::vector<char*> orbArgs{argv[0]};
    for (int k = i + 1; k < argc; ++k)
        orbArgs.push_back(argv[k]);
    orbArgs.push_back(nullptr);

    try
    {
        ipc_Corba::Init(true, true, static_cast<int>(orbArgs.size()) - 1, orbArgs.data());
        ipc_Corba::ActivatePOA();
        peer_Script script;
        auto* servant = new peer_BEA_i(script, record, std::to_string(number) + " ");
        servant->SetRefuseReserve(refuse);
        servant->SetDaemonNumber(static_cast<uint32_t>(number));
        ipc_Corba::RegisterMajorServant(servant);
        tlx::i_BackEndAgent_var ref = servant->_this();
        tlx::i_ResourceManager_var rm;
        if (!never)
        {
            const auto until =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs);
            while (std::chrono::steady_clock::now() < until && !ipc_Corba::IsInShutdown())
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            try
            {
                CORBA::Object_var obj = ipc_Corba::ResolveRM(true);
                rm = tlx::i_ResourceManager::_narrow(obj);
                rm->RegisterDaemon(ref.in(), static_cast<tlx::i_Count_t>(number));
            }
            catch (const tlx::i_ZynException& e)
            {
                std::fprintf(stderr, "tlx-peer-bea %lu: registration refused: %d %s\n", number,
                             static_cast<int>(e.errorCode), e.errorContext.in());
                return 3;
            }
        }
        if (!report.empty())
        {
            if (CORBA::is_nil(rm))
            {
                CORBA::Object_var obj = ipc_Corba::ResolveRM(true);
                rm = tlx::i_ResourceManager::_narrow(obj);
            }
            std::ofstream rec;
            if (!record.empty())
            {
                rec.open(record, std::ios::app);
            }
            for (const std::string& line : peer_RunReports(rm.in(), report))
            {
                if (rec.is_open())
                {
                    rec << number << " report " << line << std::endl;
                }
            }
            if (never)
            {
                ipc_Corba::Shutdown(); // Run then only destroys the broker
            }
        }
        ipc_Corba::Run();
    }
    catch (const zyn_BaseException& e)
    {
        std::fprintf(stderr, "tlx-peer-bea %lu: %s\n", number, e.GetFriendly().c_str());
        return 3;
    }
    catch (const CORBA::Exception& e)
    {
        std::fprintf(stderr, "tlx-peer-bea %lu: %s\n", number,
                     ipc_CORBAExceptionToString(e).c_str());
        return 3;
    }
    return 0;
}
