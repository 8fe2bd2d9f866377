// Library operations: the inventory of all libraries through their agents into the catalogue,
// and the library status bits.

#include "i_rm_impl.h"
#include "rm_agentthread.h"
#include "rm_cat.h"
#include "rm_libops.h"

namespace
{

// This bit and the next share the value 0x4 but belong to different status words, the library's
// and the drive's, so one must not be tested against the other's status.
constexpr uint32_t c_libDisabled = 0x4;   // lst_DISABLED
constexpr uint32_t c_driveDisabled = 0x4; // dst_DISABLED

// Puts the separator before each name but the first, so no trailing comma has to be cut: {"A",
// "B"} gives "A, B", and an empty list gives an empty string.
std::string Joined(const std::vector<std::string>& a_names)
{
    std::string out;
    for (size_t i = 0; i < a_names.size(); ++i)
    {
        out += (i > 0 ? ", " : "") + a_names[i];
    }
    return out;
}

} // namespace

// Binds a reference to one of the manager's two activity flags and raises it for the life of the
// object. A value other than INVENTORY picks the autoconfiguration flag. The manager must outlive
// the mark.
i_ResourceManager_i::RunMark::RunMark(i_ResourceManager_i& a_rm, Run_e a_run)
    : m_flag(a_run == Run_e::INVENTORY ? a_rm.m_inventoryActive : a_rm.m_autocfgActive)
{
    m_flag = true;
}

// Lowers the flag on every way out of the scope, exceptions included. It writes false and does not
// restore an earlier value, so two marks of the same run must not be nested.
i_ResourceManager_i::RunMark::~RunMark()
{
    m_flag = false;
}

// Runs under the inventory lock: optional hardware check, refresh of the hardware cache, check of
// the library agents, then one Inventory() call and one InventoryStep() per library. A failing
// library does not stop the others; the names are gathered and thrown as one error at the end.
// a_libNames is also an output: it is overwritten with the names VerifyLibraryAgents() returns.
void i_ResourceManager_i::InventoryUpdateAll(tlx::i_StringList_t& a_libNames,
                                             CORBA::Boolean a_physical, CORBA::Boolean a_enforce,
                                             CORBA::Boolean a_initLAsInv,
                                             CORBA::Boolean a_autoConfig,
                                             CORBA::Boolean a_refreshCache, CORBA::Boolean a_scan)
{
    rm_OP_ID_m(InventoryUpdateAll);
    ipc_ServantFrame(
        s_fnID_,
        [&]
        {
            log_DBG_m(dbg_LOW, "Inventory: " << a_libNames.length() << " named libraries, physical "
                                             << a_physical << " enforce " << a_enforce
                                             << " initLAsInv " << a_initLAsInv << " autoConfig "
                                             << a_autoConfig << " refreshCache " << a_refreshCache
                                             << " scan " << a_scan);
            if (m_inventoryActive)
            {
                // Taking the lock is how the running inventory is waited for. This lock ends with
                // the block, because the same thread could not take it a second time below.
                rm_InventoryLock wait(m_inventory_x);
                // The run just waited for answers a plain request. Named libraries, enforcement or
                // autoconfiguration ask for more than that, so such a request goes on to a run of
                // its own.
                if (!a_enforce && !a_autoConfig && a_libNames.length() == 0)
                {
                    log_DBG_m(dbg_NORM, "Inventory just ended; nothing asked beyond it.");
                    return;
                }
            }
            // Held to the end of the operation, through all the agent calls as well, so status
            // changes and pushed inventory answers wait until this run is over.
            rm_InventoryLock lock(m_inventory_x);
            try
            {
                // A flush that fails with a zyn_BaseException is only logged, and the inventory
                // goes on.
                rm_dbCacheFlush();
            }
            catch (const zyn_BaseException& e)
            {
                log_DBG_m(dbg_LOW, "Database cache not flushed: " << e);
            }
            // Declared after the lock and so destroyed before it: the flag is down again by the
            // time a waiting thread gets the lock.
            RunMark inventory(*this, Run_e::INVENTORY);

            if (a_autoConfig)
            {
                // Both flags are up during the hardware check; this one falls at the end of the
                // block, before the libraries are asked.
                RunMark verification(*this, Run_e::VERIFICATION);
                try
                {
                    CfgVerifyHardware(a_refreshCache);
                }
                catch (const zyn_Exception& e)
                {
                    // A failed check is reported as an event and does not end the inventory, which
                    // goes on with the configuration as it stands.
                    log_WriteEvent(evt_ERROR,
                                   "Failed to verify SCSI devices configuration: " +
                                       e.GetFriendly(),
                                   "", 0, "");
                }
                catch (...)
                {
                    log_WriteEvent(evt_ERROR,
                                   "Failed to verify SCSI devices configuration: "
                                   " Unknown exception.",
                                   "", 0, "");
                }
            }
            try
            {
                // Comes after the optional hardware check, not before it. A failure here is logged
                // and the run continues.
                m_hwInfoCache.RefreshConfig();
            }
            catch (...)
            {
                log_DBG_m(dbg_LOW, "Failed to refresh HW info cache.");
            }

            // Without library agents there is nobody to ask: one library with a fixed name is
            // registered with a nil agent reference and the work is handed to an rm_AgentThread.
            // This branch returns before the agent loop, so a_libNames stays as it came and the
            // queue is not activated here.
            if (g_cmn.envVar.GetOperationMode() == TLX_NO_LA_MODE)
            {
                const char* name = g_cmn.envVar.isKVL ? "Korvoline" : "Tovak_Line";
                tlx::i_Library_t_var lib = SelectLibrary(name);
                RegisterLibrary(lib.in(), tlx::i_LibraryAgent::_nil());
                try
                {
                    rm_AgentThread* t = new rm_AgentThread(this, a_physical, a_enforce);
                    t->Start();
                }
                catch (...)
                {
                    // The caller gets a normal return even when the thread could not be started;
                    // the log line is the sole trace.
                    log_DBG_m(dbg_NORM, "Failed to start rm_AgentThread.");
                }
                return;
            }

            // Declared outside the try block because the handler below needs it for EnableAllLA()
            // too. If the select fails, it may still be empty there.
            tlx::i_LibrarySeq_t libs;
            try
            {
                dbo_SelectAllLibraries op(libs, *m_DBThread);
                op.Execute();
                // The requested names go in here before the same list is overwritten below with
                // the result. With three names asked for and one returned, the list comes back
                // with length 1.
                const std::vector<std::string> notInitiated =
                    VerifyLibraryAgents(libs, a_libNames, a_physical, a_initLAsInv, a_autoConfig);
                a_libNames.length(static_cast<CORBA::ULong>(notInitiated.size()));
                for (CORBA::ULong i = 0; i < a_libNames.length(); ++i)
                {
                    // Assigning a const char* to a CORBA string element copies the text, so the
                    // list does not depend on the local vector.
                    a_libNames[i] = notInitiated[i].c_str();
                }

                std::vector<std::string> failed;
                for (CORBA::ULong i = 0; i < libs.length(); ++i)
                {
                    // Shutdown ends the loop without an error of its own. The libraries left out
                    // do not count as failed, but those that failed earlier are still reported
                    // below.
                    if (ipc_Corba::IsInShutdown())
                    {
                        log_DBG_m(dbg_LOW, "Shutdown: the libraries from "
                                               << libs[i].libraryName.in() << " on are left.");
                        break;
                    }
                    const std::string name = libs[i].libraryName.in();
                    tlx::i_UpdateList_t_var elems;
                    try
                    {
                        // With autoconfiguration a library that has the disabled bit is counted as
                        // failed without a call to its agent: status 0x5 & 0x4 is not zero.
                        // Without autoconfiguration a disabled library is asked like the others.
                        if (a_autoConfig && (libs[i].status & c_libDisabled) != 0)
                        {
                            throw zyn_Error(ie_LA_OPERATION, "Library not detected on SCSI bus.");
                        }
                        tlx::i_LibraryAgent_var la;
                        try
                        {
                            la = GetLA(name.c_str());
                        }
                        catch (...)
                        {
                            // Replaces whatever GetLA() threw by one error with a readable text,
                            // which the handler below can log together with the library name.
                            throw zyn_Error(ie_LA_OPERATION, "Library Agent not accessible.");
                        }
                        // The _var takes ownership of the returned sequence and frees it at the
                        // end of this pass.
                        elems = ipc_RemoteCall(s_fnID_, __LINE__, [&] { return la->Inventory(); });
                    }
                    catch (const zyn_Error& e)
                    {
                        log_ERR_ID_m(s_fnID_, log_ERROR,
                                     "Failed to get inventory update from library '"
                                         << name << "': " << e.GetFriendly());
                        failed.push_back(name);
                        continue;
                    }
                    catch (...)
                    {
                        log_ERR_ID_m(s_fnID_, log_ERROR,
                                     "Failed to get inventory update from library '"
                                         << name << "': Unknown exception.");
                        failed.push_back(name);
                        continue;
                    }
                    // An empty answer counts as a failure and is not passed to InventoryStep(), so
                    // the catalogue is not updated from a list without elements.
                    if (elems->length() == 0)
                    {
                        log_ERR_ID_m(s_fnID_, log_ERROR,
                                     "Got empty inventory update list from '" << name << "'!?!");
                        failed.push_back(name);
                        continue;
                    }
                    log_DBG_m(dbg_NORM, name << " answered " << elems->length() << " elements.");
                    try
                    {
                        // The lock this step relies on is already held. An exception can also come
                        // from its last action, the free media check, and then the library is
                        // listed as failed although its catalogue update has been executed.
                        InventoryStep(name, elems.in(), a_scan);
                    }
                    catch (const zyn_BaseException& e)
                    {
                        log_WriteEvent(evt_ERROR,
                                       "Caught exception while updating database: " +
                                           e.GetFriendly(),
                                       "", 0, "");
                        failed.push_back(name);
                    }
                    catch (...)
                    {
                        log_WriteEvent(evt_ERROR,
                                       "Caught unknnown exception while updating database.", "", 0,
                                       "");
                        failed.push_back(name);
                    }
                }
                if (!failed.empty())
                {
                    // Thrown after the loop, so the other libraries have had their turn. The
                    // handler below catches it, enables the agents and passes it on.
                    throw zyn_Error(ie_LA_OPERATION,
                                    "Failed to execute inventory on the following libraries: " +
                                        Joined(failed));
                }
            }
            catch (...)
            {
                // The agents are enabled on failure as on success. The queue is not activated on
                // this path, and the run mark lowers the flag.
                EnableAllLA(libs);
                throw;
            }
            EnableAllLA(libs);
            // Lowered by hand because the run mark would do so only after Activate(); whatever the
            // queue starts then finds no inventory marked as active. The mark's own write of false
            // later changes nothing.
            m_inventoryActive = false;
            log_DBG_m(dbg_NORM, "Inventory done; waking the queue.");
            m_queue.Activate();
        });
}

// Takes an element list handed in by the caller instead of asking the agent for it, and runs the
// same step with scanning on. It waits for a running inventory through the lock but does not raise
// the activity flag.
void i_ResourceManager_i::InventoryUpdate(const char* a_libName,
                                          const tlx::i_UpdateList_t& a_elemStatus)
{
    rm_OP_ID_m(InventoryUpdate);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         const std::string name = rm_CatText(a_libName, "library name");
                         log_DBG_m(dbg_LOW, "Inventory answer of " << name << ": "
                                                                   << a_elemStatus.length()
                                                                   << " elements.");
                         rm_InventoryLock lock(m_inventory_x);
                         InventoryStep(name, a_elemStatus, true);
                     });
}

// Updates the catalogue from one library's element list, then does the follow-up work on the lists
// which that update fills. It does not take the inventory lock itself; both callers here hold it.
// A failed update ends the step, while failed cleaning, pool checks and thread starts are just
// logged.
void i_ResourceManager_i::InventoryStep(const std::string& a_libName,
                                        const tlx::i_UpdateList_t& a_elemStatus, bool a_scan)
{
    log_FUNC_CLS_m(i_ResourceManager_i, InventoryStep);
    rm_StringSeq_t needsScan;
    rm_StringSeq_t lacksBackup;
    rm_StringSet_t nowOnline;
    rm_StringSet_t trigMig;
    {
        // The four lists are filled by this operation and must not be used before it has run. The
        // block ends the operation object before the next database work begins.
        dbo_InventoryUpdate op(a_libName, a_elemStatus, needsScan, lacksBackup, nowOnline, trigMig,
                               *m_DBThread);
        op.Execute();
    }
    log_DBG_m(dbg_NORM, a_libName << ": " << needsScan.size() << " to scan, " << lacksBackup.size()
                                  << " lacking backup, " << nowOnline.size() << " back online, "
                                  << trigMig.size() << " partitions to check.");
    // Outside normal mode the catalogue is up to date at this point, but nothing is cleaned,
    // scanned or checked.
    if (g_cmn.envVar.GetRunMode() != MODE_NORMAL)
    {
        log_DBG_m(dbg_NORM, "Run mode " << g_cmn.envVar.GetRunMode() << ": no follow-up work.");
        return;
    }
    if (a_scan)
    {
        try
        {
            // Regular pools are cleaned only when a scan was asked for; the scratch pools below
            // are cleaned in both cases.
            dbo_CleanRegularPools op(*m_DBThread);
            op.Execute();
        }
        catch (const zyn_BaseException& e)
        {
            log_DBG_m(dbg_LOW, "Regular pools not cleaned: " << e);
        }
    }
    try
    {
        dbo_InventoryCleanScratch op(lacksBackup, *m_DBThread);
        op.Execute();
    }
    catch (const zyn_BaseException& e)
    {
        log_DBG_m(dbg_LOW, "Scratch pools not cleaned: " << e);
    }
    try
    {
        VerifyMediaPoolLibraries();
    }
    catch (...)
    {
        log_DBG_m(dbg_LOW, "Media outside their pool's library not verified.");
    }
    // The re-inventory after a failed agent operation passes false and so ends here, without a new
    // thread or a free media check.
    if (!a_scan)
    {
        return;
    }
    try
    {
        rm_AgentThread* t = new rm_AgentThread(needsScan, lacksBackup, nowOnline, trigMig);
        t->Start();
    }
    catch (...)
    {
        log_DBG_m(dbg_NORM, "Failed to start rm_AgentThread.");
    }
    // Not guarded like the steps above: an exception goes to the caller.
    ipc_RemoteCall(s_fnID_, __LINE__, [&] { CheckFreeMedia(0); });
}

// Splits the request: the disabled bit goes through DisableFailedLib(), the other bits are written
// directly. With 0x5 the library is disabled first and 0x1 is left to be set.
void i_ResourceManager_i::LibraryStatusSet(const char* a_libName, tlx::i_Status_t a_status)
{
    rm_OP_ID_m(LibraryStatusSet);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         const std::string name = rm_CatText(a_libName, "library name");
                         log_DBG_m(dbg_LOW, "Library " << name << ": set status bits 0x" << std::hex
                                                       << a_status);
                         rm_InventoryLock lock(m_inventory_x);
                         uint32_t bits = a_status;
                         if ((bits & c_libDisabled) != 0)
                         {
                             DisableFailedLib(name, false);
                             bits &= ~c_libDisabled;
                             if (bits == 0)
                             {
                                 // The disabled bit was the whole request, so there is nothing
                                 // more to read or write.
                                 return;
                             }
                         }
                         tlx::i_Library_t lib;
                         dbo_SelectLibrary sel(name, lib, *m_DBThread);
                         sel.Execute();
                         // True when all the requested bits are present, whatever else is set:
                         // status 0x3 with request 0x1 skips the write. A request of 0 ends here
                         // as well.
                         if ((lib.status & bits) == bits)
                         {
                             log_DBG_m(dbg_NORM, "Bits set already.");
                             return;
                         }
                         dbo_LibraryStatusSet op(name, bits, *m_DBThread);
                         op.Execute();
                     });
}

// Clears the bits in the catalogue and, if the disabled bit is among them, also enables the
// library's disabled drives. The library comes first; a failure with the drives does not bring its
// bits back.
void i_ResourceManager_i::LibraryStatusClear(const char* a_libName, tlx::i_Status_t a_status)
{
    rm_OP_ID_m(LibraryStatusClear);
    ipc_ServantFrame(
        s_fnID_,
        [&]
        {
            const std::string name = rm_CatText(a_libName, "library name");
            log_DBG_m(dbg_LOW,
                      "Library " << name << ": clear status bits 0x" << std::hex << a_status);
            rm_InventoryLock lock(m_inventory_x);
            {
                dbo_LibraryStatusClear op(name, a_status, *m_DBThread);
                op.Execute();
            }
            log_WriteEvent("Library status cleared.", "", 0, name);
            // Clearing 0x1 ends here, while 0x5 contains the disabled bit and goes on to the
            // drives.
            if ((a_status & c_libDisabled) == 0)
            {
                return;
            }
            tlx::i_DriveSeq_t drives;
            try
            {
                dbo_SelectDrivesByLibrary op(name, drives, *m_DBThread);
                op.Execute();
            }
            catch (...)
            {
                log_DBG_m(dbg_LOW, "No drives to enable in library " << name << "?");
                // The library's own bits are already cleared, so a failed drive query ends the
                // operation without an error to the caller.
                return;
            }
            for (CORBA::ULong i = 0; i < drives.length(); ++i)
            {
                // Drives without the bit need no write. Those that have it are enabled without
                // regard to why they were disabled.
                if ((drives[i].status & c_driveDisabled) == 0)
                {
                    continue;
                }
                const std::string drive = drives[i].driveName.in();
                try
                {
                    // The bit alone, so that a concurrent change of the drive is kept.
                    bool incAvail = false;
                    int32_t libKey = 0;
                    dbo_DriveStatusClear op(drive, c_driveDisabled, incAvail, libKey, *m_DBThread);
                    op.Execute();
                }
                catch (...)
                {
                    // One drive that cannot be enabled does not keep the rest from being tried.
                    log_DBG_m(dbg_LOW, "Failed to enable drive " << name << ":" << drive);
                }
            }
        });
}
