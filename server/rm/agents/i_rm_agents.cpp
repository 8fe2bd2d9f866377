// Agent control: library agents found or started through the service daemon of the library's
// host, registered with the drive limits, stopped with their drives unloaded, verified and
// enabled around an inventory, reconfigured.

#include "cfg_records.h"
#include "cfg_repository.h"
#include "i_rm_impl.h"
#include "i_service.h"
#include "literals.h"
#include "rm_agentargs.h"
#include "rm_cat.h"
#include "rm_libops.h"
#include "tlx_alert.h"
#include "zyn_rmcodes.h"

namespace
{

// Both flags are single bits tested with &, so other status bits may be set at the same time: a
// library status of 0x5 still counts as disabled, and a drive status of 0x3 still counts as in
// use.
constexpr uint32_t c_libDisabled = 0x4; // lst_DISABLED
constexpr uint32_t c_driveInUse = 0x1;  // dst_IN_USE
// StartLA sleeps one second after each of these tries, so an agent that stays absent costs about
// five seconds before a new one is started.
constexpr int c_lookUpAttempts = 5;

// The service daemon's program of a library type; false for a type without agent program.
bool LAProgram(int32_t a_type, tlx::i_Binaries_e& a_program)
{
    switch (a_type)
    {
    case lt_SCSI:
    case lt_TCPIP:
        a_program = tlx::i_ZYNLAS;
        return true;
    case lt_MANUAL:
        a_program = tlx::i_ZYNLAM;
        return true;
    default:
        // a_program is left untouched here, so a caller must test the result before using it.
        return false;
    }
}

// The agent registered for the library; nil when none is registered or the entry is left over from
// an agent that no longer answers (it ended without unregistering).
tlx::i_LibraryAgent_ptr LookUpLA(const std::string& a_host, const std::string& a_name, bool a_wait)
{
    // a_wait is passed on to ResolveLA: StartLA's first look-ups and VerifyLibraryAgents pass
    // false, and only the look-up after a start passes true.
    CORBA::Object_var o = rm_ResolveAnswering(
        [&](bool a_w) { return ipc_Corba::ResolveLA(a_host, a_name, a_w); }, a_wait);
    // _narrow gives the caller a reference of its own, which outlives o; the callers keep it in a
    // _var, which releases it. An object that is not a library agent also narrows to nil, so nil
    // is the one result to test for.
    return CORBA::is_nil(o) ? tlx::i_LibraryAgent::_nil() : tlx::i_LibraryAgent::_narrow(o);
}

} // namespace

void i_ResourceManager_i::AgentSleep(unsigned a_seconds)
{
    // All waits of the agent control go through this method. With m_agentSleep set, the hook
    // decides how long a wait lasts, so the counters in the wait loops count calls rather than
    // measured seconds.
    if (m_agentSleep)
    {
        m_agentSleep(a_seconds);
        return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(a_seconds));
}

// Looks for a running agent first, starts one only when none is found, and registers the library
// in either case. Where no agent can be had, the library is still registered with a nil agent and
// the error is then thrown, so the caller learns of the failure while the drive limits are known.
void i_ResourceManager_i::StartLA(const tlx::i_Library_t& a_library)
{
    rm_OP_ID_m(StartLA);
    ipc_ServantFrame(
        s_fnID_,
        [&]
        {
            const std::string name = rm_CatText(a_library.libraryName.in(), "library name");
            const std::string host = rm_CatText(a_library.host.in(), "host");
            const int32_t type = a_library.libraryType;
            rm_CheckAgentName(name, "library name");
            tlx::i_LibraryAgent_var la;
            // A disabled library skips the look-up and the start and goes straight to the
            // registration at the end, with la still nil. Its host name is therefore not checked.
            if ((a_library.status & c_libDisabled) == 0)
            {
                rm_CheckHostName(host, "library host");
                bool start = false;
                try
                {
                    // The tries do not wait inside the look-up itself; the pause between them
                    // comes from AgentSleep. The loop ends early as soon as one try returns a
                    // reference.
                    for (int attempt = 0; attempt < c_lookUpAttempts && CORBA::is_nil(la);
                         ++attempt)
                    {
                        ipc_RemoteCall(s_fnID_, __LINE__,
                                       [&] { la = LookUpLA(host, name, false); });
                        AgentSleep(1);
                    }
                    if (CORBA::is_nil(la))
                    {
                        log_DBG_m(dbg_LOW, "NIL reference to LA of "
                                               << name << ". It shouldn't be running!");
                        start = true;
                    }
                }
                catch (...)
                {
                    log_DBG_m(dbg_LOW, "Look-up of LA of " << name << " failed: "
                                                           << rm_Friendly(std::current_exception(),
                                                                          "unknown exception"));
                    // A look-up that fails is treated like one that finds nothing: the error is
                    // only logged and a start is tried.
                    start = true;
                }
                if (start)
                {
                    tlx::i_Binaries_e program;
                    // For a type without a program ExecStartLA only logs and returns, so the type
                    // has to be tested again below to turn that case into an error for the caller.
                    ExecStartLA(name, host, type);
                    if (!LAProgram(type, program))
                    {
                        // Nothing was started, so nothing can register: no waiting look-up.
                        RegisterLibrary(a_library, la.in());
                        throw zyn_Error(ie_LA_OPERATION, "Library '" + name + "' of type " +
                                                             std::to_string(type) +
                                                             " has no agent program.");
                    }
                    try
                    {
                        // ExecStartLA returns without waiting for the agent to register, so this
                        // look-up is the one that waits. Without it the library would be
                        // registered with a nil agent while the new process is still coming up.
                        ipc_RemoteCall(s_fnID_, __LINE__, [&] { la = LookUpLA(host, name, true); });
                    }
                    catch (...)
                    {
                        // The registration has its own try so that its failure cannot replace the
                        // first error: once the inner handler has ended, the throw below passes on
                        // the look-up's exception.
                        try
                        {
                            RegisterLibrary(a_library, tlx::i_LibraryAgent::_nil());
                        }
                        catch (...)
                        {
                            log_DBG_m(dbg_LOW, "Library " << name << " not registered.");
                        }
                        throw;
                    }
                }
            }
            // Reached with a reference when the agent was found running or has just been started,
            // and with nil when the library is disabled.
            RegisterLibrary(a_library, la.in());
        });
}

// Asks the service daemon on the library's host to run the agent program with the library name as
// its only argument. It neither looks for a running agent nor waits for or registers the new one;
// StartLA does that around this call.
void i_ResourceManager_i::ExecStartLA(const std::string& a_name, const std::string& a_host,
                                      int32_t a_type)
{
    log_FUNC_CLS_m(i_ResourceManager_i, ExecStartLA);
    // StartAllLA comes here without StartLA's checks, so name and host are checked again before
    // they are used for a look-up and as a program argument on another host.
    rm_CheckAgentName(a_name, "library name");
    rm_CheckHostName(a_host, "library host");
    tlx::i_Binaries_e program;
    if (!LAProgram(a_type, program))
    {
        log_ERR_m(log_ERROR, "Invalid LA type: " << a_type);
        return;
    }
    tlx::i_StringList_t args;
    args.length(1);
    args[0] = a_name.c_str();
    ipc_RemoteCall(s_fnID_, __LINE__,
                   [&]
                   {
                       // Here the look-up may wait for the daemon. A nil object and an object of
                       // another type both end as a nil svc and so give the same error.
                       CORBA::Object_var o = ipc_Corba::ResolveSvc(a_host, true);
                       tlx::i_Service_var svc =
                           CORBA::is_nil(o) ? tlx::i_Service::_nil() : tlx::i_Service::_narrow(o);
                       if (CORBA::is_nil(svc))
                       {
                           throw zyn_Error(ie_IPC_RESOLVE,
                                           "No service daemon on host " + a_host + ".");
                       }
                       svc->Execute(program, args);
                   });
}

// Starts the agents without registering their libraries: each turn only hands the start to the
// daemon, and one library's failure does not keep the following ones from being tried.
void i_ResourceManager_i::StartAllLA()
{
    log_FUNC_CLS_m(i_ResourceManager_i, StartAllLA);
    if (g_cmn.envVar.GetOperationMode() == TLX_NO_LA_MODE)
    {
        return;
    }
    tlx::i_LibrarySeq_t libs;
    dbo_SelectAllLibraries op(libs, *m_DBThread);
    op.Execute();
    for (CORBA::ULong i = 0; i < libs.length(); ++i)
    {
        const std::string name = libs[i].libraryName.in();
        try
        {
            // The type is an integer from the database, so it is checked against the enum's range
            // before use. A type within the range but without a program passes here and is then
            // logged by ExecStartLA.
            if (libs[i].libraryType < lt_SENTINEL || libs[i].libraryType > lt_TCPIP)
            {
                throw zyn_InternalError(ie_FATAL_ERROR,
                                        "Conversion to LibraryType_e for unknown int");
            }
            ExecStartLA(name, libs[i].host.in(), libs[i].libraryType);
        }
        catch (const zyn_Exception& e)
        {
            // The internal error of the conversion is a zyn_Exception too: logged, next library.
            log_ERR_m(log_ERROR, "Could not start LA:" << name << " (" << e.GetFriendly() << ")");
        }
    }
}

// Answers from m_SysState, which RegisterLibrary fills, and makes no look-up of its own. A nil
// entry becomes an exception, so callers get either a usable reference or an error; they hold the
// result in a _var.
tlx::i_LibraryAgent_ptr i_ResourceManager_i::GetLA(const char* a_libraryName)
{
    rm_OP_ID_m(GetLA);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                const std::string name = rm_CatText(a_libraryName, "library name");
                                tlx::i_LibraryAgent_ptr la = m_queue.m_SysState.GetLA(name);
                                if (CORBA::is_nil(la))
                                {
                                    throw zyn_Error(ie_LA_OPERATION,
                                                    "LA for " + name + " not accessible.");
                                }
                                return la;
                            });
}

// Combines the library's drive count with the limits of the current server configuration and hands
// both to m_SysState together with the agent, which may be nil. StartLA uses nil for disabled
// libraries and failed starts.
void i_ResourceManager_i::RegisterLibrary(const tlx::i_Library_t& a_library,
                                          tlx::i_LibraryAgent_ptr a_agent)
{
    rm_OP_ID_m(RegisterLibrary);
    ipc_ServantFrame(
        s_fnID_,
        [&]
        {
            const std::string name = rm_CatText(a_library.libraryName.in(), "library name");
            cfg_Repository repo(cft_SYSTEM, "", "");
            const std::string user = g_cmn.si.progName + "@" + g_cmn.si.hostName;
            pf_File file;
            // The configuration is read again at each registration, so limits changed since the
            // last one take effect here.
            file.Parse(g_cmn.dirs.cfgSys + "latest");
            cfg_Server cfg(file);
            const int32_t drives = CountDrivesAvailable(name);
            // Only a count of exactly one changes the reserve. With two drives and a reserve of 1
            // the 1 stands, and with no drive available the configured value is left as it is.
            if (drives == 1)
            {
                // One drive cannot be kept back for recalls.
                cfg.resDrivesRecall = 0;
                // The changed record goes back into file before file is uploaded; in the other
                // order the upload would carry the text as it was parsed.
                cfg.Revert(file, user);
                repo.UploadCfg(file, user);
            }
            // The limits are passed by position and are mostly plain numbers, so a swapped pair
            // would still compile. MaxDrivesReorg() fills two neighbouring places.
            m_queue.m_SysState.RegisterLib(rm_LibraryStatus(
                rm_CatKey(a_library.libraryKey), name, cfg.maxDrivesRecall, cfg.maxDrivesMigration,
                cfg.MaxDrivesReorg(), cfg.MaxDrivesReorg(), cfg.maxDrivesRecovery,
                cfg.maxDrivesMaint, cfg.resDrivesRecall, drives, a_agent, m_queue.Host()));
        });
}

// Unloads the library's drives, takes the agent out of m_SysState and then tells it to end. Each
// step is best effort: failures are logged and not thrown, so a caller cannot tell from the return
// whether all went well. It takes no lock itself; StopLA and StopAllLA hold m_inventory_x around
// it.
void i_ResourceManager_i::ExecStopLA(const std::string& a_lib, const std::string& a_host,
                                     bool a_force, bool a_notUnload)
{
    static const log_FunctionID s_fnID_("ExecStopLA", s_className, __FILE__, __LINE__);
    log_FunctionTracer tracer_(s_fnID_, "lib: " + a_lib + " host: " + a_host +
                                            " force unload: " + (a_force ? "true" : "false"));
    tlx::i_LibraryAgent_var la;
    try
    {
        // An agent that cannot be got ends the stop at once, as without it there is nobody to
        // unload the drives or to be removed.
        la = ipc_RemoteCall(s_fnID_, __LINE__, [&] { return GetLA(a_lib.c_str()); });
    }
    catch (...)
    {
        log_DBG_m(dbg_DETAIL, "LA already stopped or not accessible.");
        return;
    }
    if (!a_notUnload)
    {
        try
        {
            tlx::i_DriveSeq_t_var drives;
            ipc_RemoteCall(s_fnID_, __LINE__,
                           [&]
                           {
                               // The agent is enabled before any unload is sent to it. If this or
                               // the reading of the drives fails, no drive is unloaded, but the
                               // agent is still stopped below.
                               la->Enable();
                               drives = SelectAllDrives();
                           });
            for (CORBA::ULong i = 0; i < drives->length(); ++i)
            {
                const tlx::i_Drive_t& d = drives[i];
                // The list holds the drives of all libraries, so those of other libraries are
                // passed over.
                if (a_lib != d.libraryName.in())
                {
                    continue;
                }
                const std::string where = a_lib + ":" + d.driveName.in();
                // Each drive has its own try, so one that has no medium record or refuses the
                // unload does not keep the next ones from being unloaded.
                try
                {
                    tlx::i_Medium_t_var m = ipc_RemoteCall(
                        s_fnID_, __LINE__, [&] { return SelectMediumByDrive(d.driveName.in()); });
                    // StopLA forces the unload even for drives in use, while StopAllLA does not.
                    // Unforced, a drive with status 0x2 is unloaded and one with 0x3 keeps its
                    // medium.
                    if (a_force || (d.status & c_driveInUse) == 0)
                    {
                        // The flip is asked for only when the medium has two sides and the second
                        // volume is current: a double-sided medium with currentVolume 1 gives
                        // false, as does a single-sided one whatever its volume.
                        const bool flip =
                            zyn_IsMediumDoubleSided(zyn_MediaTypeToFamily(m->mediumType)) &&
                            m->currentVolume == 2;
                        ipc_RemoteCall(s_fnID_, __LINE__,
                                       [&] {
                                           la->Unload(d.driveIndex.in(), m->slotAddr.in(),
                                                      m->slotType, flip, m->barcode.in(), 1);
                                       });
                    }
                    else
                    {
                        log_WriteEvent(evt_WARNING,
                                       "Drive '" + where + "' in use - could not unload medium.",
                                       "", 0, "");
                    }
                }
                catch (const zyn_Exception& e)
                {
                    log_DBG_m(dbg_DETAIL, "Caught exception '" << e.GetFriendly()
                                                               << "' while unloading (" << where
                                                               << ").");
                }
                catch (...)
                {
                    log_DBG_m(dbg_DETAIL,
                              "Caught unknown exception while unloading (" << where << ").");
                }
            }
        }
        catch (const zyn_Exception& e)
        {
            log_DBG_m(dbg_DETAIL,
                      "Failed to unload media (lib=" << a_lib << "):" << e.GetFriendly());
        }
        catch (...)
        {
            log_DBG_m(dbg_DETAIL,
                      "Failed to unload media (lib=" << a_lib << "): Unknown exception");
        }
    }
    try
    {
        // The entry in m_SysState is released before the agent is told to end, so that others are
        // not handed an agent that is going away. The local la still holds a reference for the
        // Remove call.
        m_queue.m_SysState.ReleaseLA(a_lib);
        log_DBG_m(dbg_DETAIL, "Stopping LA: " << a_lib);
        ipc_RemoteCall(s_fnID_, __LINE__, [&] { la->Remove(); });
    }
    catch (...)
    {
        log_DBG_m(dbg_DETAIL, "Failed to stop LA (lib=" << a_lib << ").");
    }
}

void i_ResourceManager_i::StopLA(const tlx::i_Library_t& a_library)
{
    rm_OP_ID_m(StopLA);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         const std::string name =
                             rm_CatText(a_library.libraryName.in(), "library name");
                         const std::string host = rm_CatText(a_library.host.in(), "host");
                         // Taken after the arguments are checked and held until the agent has been
                         // stopped, so this stop cannot overlap another holder of m_inventory_x,
                         // such as StopAllLA.
                         rm_InventoryLock l(m_inventory_x);
                         ExecStopLA(name, host, true, false);
                     });
}

void i_ResourceManager_i::StopAllLA()
{
    log_FUNC_CLS_m(i_ResourceManager_i, StopAllLA);
    if (g_cmn.envVar.GetOperationMode() == TLX_NO_LA_MODE)
    {
        log_DBG_m(dbg_DETAIL, "In TLX_NO_LA_MODE mode. Exiting...");
        return;
    }
    // A drive in use belongs to a job that is still ending: it gets TLX_LA_STOP_WAIT seconds
    // (default 30) to give it back; then only free drives are unloaded, a drive in use keeps its
    // medium (the in-use warning).
    uint32_t wait = rm_Setting("TLX_LA_STOP_WAIT", 30);
    // The drives are read at least once and again after each pause: with a wait of 30 and a drive
    // that stays in use there are 31 reads and 30 pauses. One drive in use is enough to go on
    // waiting, so the inner loop stops at the first.
    for (;;)
    {
        std::string inUse;
        try
        {
            tlx::i_DriveSeq_t drives;
            dbo_SelectAllDrives(drives, *m_DBThread).Execute();
            for (CORBA::ULong i = 0; i < drives.length() && inUse.empty(); ++i)
            {
                if ((drives[i].status & c_driveInUse) != 0)
                {
                    inUse = drives[i].driveName.in();
                }
            }
        }
        catch (const zyn_BaseException& e)
        {
            // A failed read leaves inUse empty, which ends the wait below instead of repeating a
            // read that may go on failing.
            log_DBG_m(dbg_NORM, "Drives not read: " << e);
        }
        if (inUse.empty() || wait == 0)
        {
            break;
        }
        log_DBG_m(dbg_NORM, "Drive " << inUse << " in use; waiting " << wait << " s at most.");
        AgentSleep(1);
        --wait;
    }
    // The lock is taken only after the wait, so other holders are not kept out while the drives
    // finish. The libraries are read under it.
    rm_InventoryLock l(m_inventory_x);
    tlx::i_LibrarySeq_t libs;
    dbo_SelectAllLibraries op(libs, *m_DBThread);
    op.Execute();
    for (CORBA::ULong i = 0; i < libs.length(); ++i)
    {
        try
        {
            // Unlike StopLA this does not force, so a drive that came into use again after the
            // wait keeps its medium.
            ExecStopLA(libs[i].libraryName.in(), libs[i].host.in(), false, false);
        }
        catch (const zyn_Error&)
        {
            log_ERR_m(log_ERROR, "Could not stop LA:" << libs[i].libraryName.in());
        }
    }
}

// For each library it tries to reach and register the running agent, starts one if that fails, and
// then passes on the inventory or reconfiguration order. The result holds the names of the
// libraries where the second part failed; an empty result means no library failed.
std::vector<std::string>
i_ResourceManager_i::VerifyLibraryAgents(const tlx::i_LibrarySeq_t& a_rmdbLibs,
                                         const tlx::i_StringList_t& a_rescanBCs, bool a_physical,
                                         bool a_initLAInv, bool a_autocfg)
{
    log_FUNC_CLS_m(i_ResourceManager_i, VerifyLibraryAgents);
    std::vector<std::string> failed;
    for (CORBA::ULong i = 0; i < a_rmdbLibs.length(); ++i)
    {
        const tlx::i_Library_t& lib = a_rmdbLibs[i];
        const std::string name = lib.libraryName.in();
        tlx::i_LibraryAgent_var la;
        try
        {
            bool reached = false;
            try
            {
                // A bad name or host only counts as not reached here. StartLA then makes its own
                // checks, and an error from there puts the library on the failed list.
                rm_CheckAgentName(name, "library name");
                rm_CheckHostName(lib.host.in(), "library host");
                ipc_RemoteCall(s_fnID_, __LINE__,
                               [&]
                               {
                                   // Asked without waiting, because an absent agent is the normal
                                   // reason to go on to StartLA.
                                   la = LookUpLA(lib.host.in(), name, false);
                                   if (CORBA::is_nil(la))
                                   {
                                       throw zyn_Error(ie_NULLPTR,
                                                       "LA of " + name + " is not registered.");
                                   }
                                   // A running agent is registered again with the reference just
                                   // found, which refreshes the drive count and limits along with
                                   // it.
                                   RegisterLibrary(lib, la.in());
                                   if (a_autocfg)
                                   {
                                       m_queue.m_SysState.UpdateDrivesAvailable(
                                           name.c_str(), CountDrivesAvailable(name));
                                   }
                               });
                reached = true;
            }
            catch (...)
            {
                log_DBG_m(dbg_NORM,
                          "LA of " << name << " not reached: "
                                   << rm_Friendly(std::current_exception(), "unknown exception"));
            }
            ipc_RemoteCall(s_fnID_, __LINE__,
                           [&]
                           {
                               if (!reached)
                               {
                                   // StartLA registers the agent itself and does not fill the la
                                   // of this method. A library whose look-up found nothing
                                   // therefore leaves at the nil test below and gets neither of
                                   // the two orders; where the look-up succeeded but the
                                   // registration failed, la is set and the orders follow.
                                   StartLA(lib);
                               }
                               if (CORBA::is_nil(la))
                               {
                                   return;
                               }
                               // A physical inventory rescans the barcodes of every library,
                               // otherwise only of those named in the list: with a_physical false
                               // and a list holding just L1, L1 gets true and L2 false.
                               bool rescan = a_physical;
                               for (CORBA::ULong k = 0; k < a_rescanBCs.length() && !rescan; ++k)
                               {
                                   rescan = name == a_rescanBCs[k].in();
                               }
                               // Reconfigure takes the rescan flag along, so it replaces the
                               // separate BarcodeRescan even if a_initLAInv is set too. With
                               // neither flag set the agent is only verified and registered.
                               if (a_autocfg)
                               {
                                   la->Reconfigure(lib, rescan);
                               }
                               else if (a_initLAInv)
                               {
                                   la->BarcodeRescan(rescan);
                               }
                           });
        }
        catch (const zyn_Exception& e)
        {
            log_WriteEvent(evt_WARNING, "Failed to initiate inventory: " + e.GetFriendly(),
                           "INVENTORY", 0, name);
            // The library is noted and the loop goes on, so one broken library does not end the
            // inventory start for the others.
            failed.push_back(name);
        }
        catch (...)
        {
            log_WriteEvent(evt_WARNING, "Failed to initiate inventory: Unknown exception.",
                           "INVENTORY", 0, name);
            failed.push_back(name);
        }
    }
    return failed;
}

void i_ResourceManager_i::EnableAllLA(const tlx::i_LibrarySeq_t& a_libs)
{
    log_FUNC_CLS_m(i_ResourceManager_i, EnableAllLA);
    // The shutdown flag is tested before each library, so a long list does not hold up the end of
    // the process.
    for (CORBA::ULong i = 0; i < a_libs.length() && !ipc_Corba::IsInShutdown(); ++i)
    {
        const std::string name = a_libs[i].libraryName.in();
        try
        {
            tlx::i_LibraryAgent_var la =
                ipc_RemoteCall(s_fnID_, __LINE__, [&] { return GetLA(name.c_str()); });
            // The agent's own state is asked first: a failed library is disabled rather than
            // enabled, and no alert about enabling is sent for it.
            const bool isFailed = ipc_RemoteCall(s_fnID_, __LINE__, [&] { return la->IsFailed(); });
            if (isFailed)
            {
                DisableFailedLib(name, false);
                continue;
            }
            ipc_RemoteCall(s_fnID_, __LINE__, [&] { la->Enable(); });
            // Built only after Enable has returned, so the alert is not sent for a library whose
            // enabling threw.
            tlx_Alert::CAlert alert(tlx_Alert::LIBRARY_ENABLED);
            alert.mf_AddParameter("LIBRARY", name);
            tlx_Alert::Notify(alert);
        }
        catch (const zyn_BaseException& e)
        {
            log_ERR_m(log_ERROR,
                      "Failed to enable/disable library '" << name << "': " << e.GetFriendly());
        }
        catch (...)
        {
            log_ERR_m(log_ERROR,
                      "Failed to enable/disable library '" << name << "': Unknown exception.");
        }
    }
}

// Passes the library's present database record to its agent, or starts an agent if none can be
// got. Both ways end with Enable.
void i_ResourceManager_i::ReconfigureLibrary(const char* a_libName)
{
    rm_OP_ID_m(ReconfigureLibrary);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         const std::string name = rm_CatText(a_libName, "library name");
                         tlx::i_Library_t lib;
                         dbo_SelectLibrary op(name, lib, *m_DBThread);
                         op.Execute();
                         tlx::i_LibraryAgent_var la;
                         try
                         {
                             la = ipc_RemoteCall(s_fnID_, __LINE__,
                                                 [&] { return GetLA(name.c_str()); });
                         }
                         catch (...)
                         {
                             log_DBG_m(dbg_NORM, "No agent of " << name << ": starting it.");
                         }
                         if (CORBA::is_nil(la))
                         {
                             StartLA(lib);
                             // This second GetLA has no handler: if the library still has no
                             // agent, for instance because it is disabled and was registered with
                             // nil, the error goes to the caller and Enable is not reached.
                             la = GetLA(name.c_str());
                         }
                         else
                         {
                             // Only an agent that was already running is sent the changed record;
                             // one started above was started from that same record.
                             la->Reconfigure(lib, false);
                         }
                         la->Enable();
                     });
}
