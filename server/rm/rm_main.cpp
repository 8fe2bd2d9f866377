#include "rm_main.h"

#include <iostream>

#include "i_rm_impl.h"
#include "ipc_security.h"
#include "rm_admin.h"
#include "rm_agentthread.h"

void PrintUsage()
{
    std::cout << "TLX Resource Manager Daemon: no help available." << std::endl;
}

namespace
{

// Post-inventory threads stop at their next step (their resolves stop on shutdown) and are
// waited for before the broker and the servant they use are destroyed.
void WaitAgentThreads()
{
    rm_AgentThread::StopAll();
    rm_AgentThread::WaitAllEnded();
}

// Start-up and the broker loop; own exceptions come out of here, others are turned into own ones
// by the ladder. a_registered: the adapter owns the servant.
void RunResourceManager(i_ResourceManager_i*& a_rm, bool& a_registered)
{
    log_FUNC_m(main);
    ipc_RemoteCall(s_fnID_, __LINE__,
                   [&]
                   {
                       a_rm = new i_ResourceManager_i();
                       ipc_Corba::SetPortSetting("rm_port");
                       ipc_SetTLSKeySetting("rm_tls_key_file");
                       ipc_Corba::Init(true, true, 0, nullptr);
                       ipc_Corba::ActivatePOA();
                       log_DBG_m(dbg_DETAIL, "rm New finished");
                       if (!a_rm->IsStarted())
                       {
                           throw zyn_Error(ie_FATAL_ERROR, "Could not start RM",
                                           a_rm->StartFailure(), false);
                       }
                       // From here on the adapter keeps the servant alive; main never deletes it.
                       ipc_Corba::RegisterMajorServant(a_rm);
                       a_registered = true;
                       tlx::i_ResourceManager_var ref = a_rm->_this();
                       if (CORBA::is_nil(ref))
                       {
                           throw zyn_Error(ie_FATAL_ERROR, "Could not start RM", false);
                       }
                       // The operator's view answers from here on, also during the start-up.
                       i_RMAdmin_i::Serve(a_rm);

                       const cmn_Path marker = g_cmn.dirs.lock + rm_INVENTORY_MARKER;
                       try
                       {
                           cmn_CreatePath(g_cmn.dirs.lock, 0755);
                           rm_CreateMarker(marker);
                       }
                       catch (const zyn_BaseException& e)
                       {
                           log_DBG_m(dbg_LOW, "Inventory marker not created: " << e);
                       }
                       a_rm->InitForOperation();
                       try
                       {
                           cmn_File(marker).DeleteF();
                       }
                       catch (const zyn_BaseException& e)
                       {
                           log_DBG_m(dbg_LOW, "Inventory marker not deleted: " << e);
                       }

                       a_rm->SetOperational();
                       // The start-up ended: a caller waiting for the detached daemon goes.
                       cmn_DaemonReady();
                       log_DBG_m(dbg_LOW, "Resource Manager Running...");
                       ipc_Corba::Run(WaitAgentThreads);
                       log_DBG_m(dbg_LOW, "Shutting down...");
                   });
}

// After a failed start-up: ends the servant's threads and the broker, so that the process exits
// cleanly and with nothing left running.
void CleanUpAfterFailure(i_ResourceManager_i* a_rm, bool a_registered)
{
    log_FUNC_m(CleanUpAfterFailure);
    try
    {
        if (a_rm != nullptr)
        {
            a_rm->StopThreads();
            if (!a_registered)
            {
                a_rm->_remove_ref();
            }
        }
        if (ipc_Corba::IsInitialised())
        {
            ipc_Corba::Shutdown();
            // Does not serve after Shutdown; destroys the broker and the servant.
            ipc_Corba::Run(WaitAgentThreads);
        }
    }
    catch (const zyn_BaseException& e)
    {
        log_DBG_m(dbg_LOW, "Clean-up after a failed start-up: " << e);
    }
    catch (...)
    {
        log_DBG_m(dbg_LOW, "Clean-up after a failed start-up raised an unknown exception.");
    }
}

} // namespace

int rm_Main(int argc, char** argv)
{
    log_FUNC_m(main);
    ipc_Corba::InitDebug();
    int exitCode = 0;
    // One resource manager per catalogue: taken before daemonising (the daemon inherits it) and
    // before anything is changed, so that a second one leaves with its own status.
    const std::string dbFile = (g_cmn.dirs.db + rm_DB_FILE).Str();
    int catalogueLock = -1;
    if (zyn_ParseCmnArgs(argc, argv) != ica_HELP)
    {
        try
        {
            cmn_CreatePath(g_cmn.dirs.db, 0700);
            std::string holder;
            catalogueLock = rm_LockCatalogue(dbFile, holder);
            if (catalogueLock < 0)
            {
                cmn_StartFailure("did not start: Another resource manager" +
                                 (holder.empty() ? std::string() : " (process " + holder + ")") +
                                 " runs on the catalogue " + dbFile + ".");
                return rm_EXIT_CATALOGUE_IN_USE;
            }
        }
        catch (const zyn_BaseException& e)
        {
            cmn_StartFailure("did not start: Could not start RM: the catalogue " + dbFile +
                             " cannot be used: " + e.GetFriendly());
            return rm_EXIT_START_FAILED;
        }
    }
    if (!cmn_StartFromCmnArgs(argc, argv, PrintUsage, exitCode))
    {
        rm_UnlockCatalogue(catalogueLock, dbFile);
        return exitCode;
    }
    dbg_On();

    log_EventLog eventLog(cmp_RM, "", false);
    i_ResourceManager_i* rm = nullptr;
    bool registered = false;
    int status = 0;
    std::string failure;
    try
    {
        rm_NoteCatalogueHolder(catalogueLock, dbFile);
        RunResourceManager(rm, registered);
    }
    catch (const zyn_BaseException& e)
    {
        log_WriteEvent(evt_ERROR, "Exiting with error: " + e.GetFriendly());
        status = rm_EXIT_START_FAILED;
        failure = e.GetFriendly();
    }
    catch (const std::exception& e)
    {
        log_WriteEvent(evt_ERROR, std::string("Exiting because of std::exception : ") + e.what());
        status = -1;
        failure = e.what();
    }
    catch (...)
    {
        log_WriteEvent(evt_ERROR, "Exiting because of unknown exception.");
        status = -1;
        failure = "unknown exception";
    }
    if (status != 0 && (rm == nullptr || !rm->IsOperational()))
    {
        cmn_StartFailure("did not start: " + failure);
    }
    if (status != 0)
    {
        CleanUpAfterFailure(rm, registered);
    }
    rm_UnlockCatalogue(catalogueLock, dbFile);
    return status;
}
