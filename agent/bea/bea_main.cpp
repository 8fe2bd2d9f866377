#include "bea_main.h"

#include <cstdlib>
#include <iostream>

#include "bea_access.h"
#include "i_bea_impl.h"
#include "ipc.h"
#include "ipc_security.h"

void PrintUsage()
{
    std::cout << "TLX Back-End Agent Daemon: no help available." << std::endl;
}

int bea_ExitValue(long a_code)
{
    return (a_code & 0xff) == 0 ? 1 : static_cast<int>(a_code);
}

namespace
{

// Broker start-up, the servant and the broker loop; what fails comes out as an own exception.
void RunAgent(bool a_jobMode, const char* a_jobIOR, UInt32_t a_number, bool& a_ready)
{
    log_FUNC_m(main);
    ipc_RemoteCall(s_fnID_, __LINE__,
                   [&]
                   {
                       // A daemon-mode agent listens on the base port plus its number.
                       if (!a_jobMode)
                           ipc_Corba::SetPortSetting("bea_base_port", a_number);
                       ipc_SetTLSKeySetting("bea_tls_key_file");
                       bea_SetAccess();
                       ipc_Corba::Init(true, true, 0, nullptr);
                       ipc_Corba::ActivatePOA();
                       // The constructor registers the servant with the adapter, which owns it
                       // from then on; the broker releases it after Remove.
                       if (a_jobMode)
                           new i_BackEndAgent_i(a_jobIOR, a_number);
                       else
                           new i_BackEndAgent_i(a_number);
                       // The start-up ended: a caller waiting for the detached daemon goes.
                       a_ready = true;
                       cmn_DaemonReady();
                       ipc_Corba::Run();
                       log_DBG_m(dbg_LOW, "Shutting down.");
                   });
}

} // namespace

int bea_Main(int argc, char** argv)
{
    log_FUNC_m(main);
    ipc_Corba::InitDebug();
    int exitCode = 0;
    if (!cmn_StartFromCmnArgs(argc, argv, PrintUsage, exitCode))
        return exitCode;
    dbg_On();
    log_EventLog eventLog(cmp_BEA, "", true);
    if (argc <= 1)
    {
        std::cerr << "ERROR: too few arguments!" << std::endl;
        return bea_EXIT_NO_ARGS;
    }
    const bool jobMode = argc > 2 && argv[2][0] != '-';
    const UInt32_t number = static_cast<UInt32_t>(std::atol(jobMode ? argv[2] : argv[1]));
    log_DBG_m(dbg_LOW, "NUM: " << number);
    bool ready = false;
    // A start that fails says why on the error stream and in the system log.
    const auto failed = [&](const std::string& a_why)
    {
        if (!ready)
            cmn_StartFailure("did not start: " + a_why);
    };
    try
    {
        try
        {
            RunAgent(jobMode, argv[1], number, ready);
        }
        catch (const tlx::i_ZynException& e)
        {
            log_WriteEvent(evt_ERROR, "Exiting with error code: " + std::to_string(e.errorCode));
            failed(std::string(e.errorContext.in()) + ": " + e.errorText.in() + " (error " +
                   std::to_string(e.errorCode) + ")");
            return bea_ExitValue(e.errorCode);
        }
        catch (const zyn_BaseException& e)
        {
            log_WriteEvent(evt_ERROR, "Exiting with error code: " + std::to_string(e.GetError()));
            failed(e.GetFriendly());
            return bea_ExitValue(e.GetError());
        }
    }
    catch (const std::exception& e)
    {
        log_WriteEvent(evt_ERROR, std::string("Exiting because of std::exception : ") + e.what());
        failed(e.what());
        return -1;
    }
    catch (...)
    {
        log_WriteEvent(evt_ERROR, "Exiting because of unknown exception.");
        failed("unknown exception");
        return -1;
    }
    return 0;
}
