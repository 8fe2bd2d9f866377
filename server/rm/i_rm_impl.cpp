#include "i_rm_impl.h"

#include <chrono>
#include <cstdlib>
#include <sstream>

#include "cmn_global.h"
#include "hwstate.h"
#include "i_mif.h"
#include "rm_access.h"
#include "rm_diskbuf.h"

const char* const i_ResourceManager_i::s_className = "i_ResourceManager_i";

namespace
{

// Start and end of the inventory at start-up; "" when nothing is written.
std::string InventoryEventText(bool a_started)
{
    const bool noLA = g_cmn.envVar.GetOperationMode() == TLX_NO_LA_MODE;
    const bool autoCfg = g_cmn.envVar.autocfgHWDevices;
    const char* what = a_started ? "started." : "finished.";
    if (noLA)
    {
        return autoCfg ? std::string("Hardware inventory ") + what : std::string();
    }
    return autoCfg ? std::string("Hardware and media inventory ") + what
                   : std::string("Media inventory ") + what;
}

// The warning event of a failed cloud start; call inside a catch block.
void CloudStartFailed()
{
    try
    {
        throw;
    }
    catch (const zyn_Exception& e)
    {
        std::ostringstream os;
        os << "Error starting cloud service - " << e;
        log_WriteEvent(evt_WARNING, os.str());
    }
    catch (...)
    {
        log_WriteEvent(evt_WARNING, "Unexpected exception starting cloud service.");
    }
}

zyn_FileSystemSize_t DefaultFSSize(const cmn_Path& a_dir)
{
    return cmn_File(a_dir).GetFileSystemSize();
}

} // namespace

i_ResourceManager_i::i_ResourceManager_i()
    : i_Component_i(nullptr), m_queue(this), m_DBThread(nullptr), m_started(true), m_dbTotal(0),
      m_dbUsed(0), m_dbReserved(0), m_pPoolMonitor(nullptr), m_inventoryActive(false),
      m_autocfgActive(false), m_hwInfoCache(this), m_friBufReserved(0),
      m_bgRecallResourceCounterHost(0), m_bgRecallResourceCounterAttached(0), m_maxBgRecallsHost(0),
      m_maxBgRecallsAttached(0), m_cloudStartupComplete(false), m_IELocked(true),
      m_exchSettings(ReadExchangeSettings()), m_exch_c(m_exch_x), m_fsSizeProbe(DefaultFSSize),
      m_startup_c(m_startup_x)
{
    log_FUNC_CLS_m(i_ResourceManager_i, i_ResourceManager_i);
    rm_SetAccess();
    try
    {
        // The catalogue lives in the relocatable data directory; created on first start.
        cmn_CreatePath(g_cmn.dirs.db, 0700);
        m_DBThread = new rm_DBThread(g_cmn.dirs.db + rm_DB_FILE);
        m_DBThread->Start();
        m_beaList.SetCatalogue(m_DBThread);
        // What the jobs of the last run reserved of the disk buffer stays counted until each
        // job's release: they may still hold it.
        uint64_t rows = 0;
        dbo_DiskBufHeld(m_dbReserved, rows, *m_DBThread).Execute();
        if (rows != 0)
        {
            log_DBG_m(dbg_LOW, "Disk-buffer reservations of the last run still counted: "
                                   << rows << " (" << m_dbReserved << " bytes)");
        }
        const cmn_Path fri = g_cmn.dirs.tmp + rm_FRI_DIR;
        cmn_CreatePath(g_cmn.dirs.tmp, 0700);
        rm_MakePrivateDir(fri);
        m_friBuf.SetFullPath(fri);
    }
    catch (const zyn_Exception& e)
    {
        log_ERR_m(log_ERROR, e);
        m_started = false;
        m_startFailure = "the catalogue " + (g_cmn.dirs.db + rm_DB_FILE).Str() +
                         " or the FRI area " + (g_cmn.dirs.tmp + rm_FRI_DIR).Str() +
                         " cannot be used: " + e.GetFriendly();
    }
}

i_ResourceManager_i::~i_ResourceManager_i()
{
    log_FUNC_CLS_m(i_ResourceManager_i, ~i_ResourceManager_i);
    // The monitor's thread ends before the database thread goes (Remove has stopped it already).
    StopPoolMonitor();
    StopAgentRecheck();
    // Back-end agent daemons were removed by Remove while the broker still ran.
    ipc_Corba::Shutdown();
    delete m_DBThread;
}

rm_PoolMonitor* i_ResourceManager_i::GetPoolMonitor()
{
    cmn_MutexLock l(m_poolMonitor_x);
    return m_pPoolMonitor;
}

uint64_t i_ResourceManager_i::GetDBTotal() const
{
    cmn_MutexLock l(const_cast<cmn_Mutex&>(m_diskBuf_x));
    return m_dbTotal;
}

uint64_t i_ResourceManager_i::GetDBUsed() const
{
    cmn_MutexLock l(const_cast<cmn_Mutex&>(m_diskBuf_x));
    return m_dbUsed;
}

bool i_ResourceManager_i::BeginStartup()
{
    cmn_MutexLock l(m_startup_x);
    m_startupRunning = !m_stopStartup;
    return m_startupRunning;
}

bool i_ResourceManager_i::StartupStopped()
{
    cmn_MutexLock l(m_startup_x);
    return m_stopStartup;
}

void i_ResourceManager_i::EndStartup()
{
    cmn_MutexLock l(m_startup_x);
    m_startupRunning = false;
    m_startup_c.Broadcast();
}

void i_ResourceManager_i::StopStartup()
{
    cmn_MutexLock l(m_startup_x);
    m_stopStartup = true;
    while (m_startupRunning)
    {
        m_startup_c.Wait();
    }
}

namespace
{

// Ends the start-up however InitForOperation leaves.
class StartupScope
{
public:
    explicit StartupScope(std::function<void()> a_end) : m_end(std::move(a_end)) {}
    ~StartupScope() { m_end(); }
    StartupScope(const StartupScope&) = delete;
    StartupScope& operator=(const StartupScope&) = delete;

private:
    std::function<void()> m_end;
};

} // namespace

void i_ResourceManager_i::InitForOperation()
{
    log_FUNC_CLS_m(i_ResourceManager_i, InitForOperation);
    if (!BeginStartup())
    {
        log_DBG_m(dbg_LOW, "Start-up not run: the resource manager is being removed.");
        return;
    }
    const StartupScope scope([this] { EndStartup(); });
    InitIEStationFiles();
    // From the naming registration on, Remove may arrive: the sequence then stops at its next
    // step, so that Remove shuts nothing down that it still uses.
    const auto stopped = [&]
    {
        if (!StartupStopped())
        {
            return false;
        }
        log_DBG_m(dbg_LOW, "Start-up stopped: the resource manager is being removed.");
        return true;
    };
    const bool noLA = g_cmn.envVar.GetOperationMode() == TLX_NO_LA_MODE;
    const tlx_run_mode_e runMode = g_cmn.envVar.GetRunMode();

    // 1. System configuration.
    const cfg_Server cfg = ReadServerCfg();
    log_DBG_m(dbg_DETAIL, "Server Cfg Treshhold " << cfg.allocThreshold);

    // 2. Resource state of the new run.
    StartupResetResources();

    // 3. Pool-per-library mode.
    StartupPoolPerLibrary(cfg.poolPerLibrary);

    // 4. Queue tuning values; starts the executor.
    m_queue.Init(cfg.allocThreshold, cfg.timeStep, cfg.phaseFactor);

    // 5. System state; the cloud grants the restart kept count again, and the background check
    // of the peers that did not answer starts.
    ApplySysStateCfg(cfg, true);
    HoldKeptCloudGrants();
    if (m_recheckAfterStart)
    {
        StartAgentRecheck();
    }

    // 6. Hardware state bookkeeping.
    InitHWStateM(&m_queue.m_SysState);

    // 7. Job-id generator.
    {
        dbo_InitJobIdGen op(m_jobIdGen, *m_DBThread);
        op.Execute();
    }

    // 8. Naming service.
    log_DBG_m(dbg_LOW, "Registering RM to NamingService.");
    ipc_RemoteCall(s_fnID_, __LINE__,
                   [&]
                   {
                       tlx::i_ResourceManager_var ref = _this();
                       ipc_Corba::RegisterRM(ref.in());
                   });

    if (stopped())
    {
        return;
    }

    // 9. Disk buffer.
    SetDBFSSize(true);
    log_DBG_m(dbg_LOW, "Space for Disk Buffer " << (GetDBTotal() / 1024) << "kB");

    if (stopped())
    {
        return;
    }

    // 10. - 12. Inventory.
    StartupInventory(s_fnID_, noLA);

    if (stopped())
    {
        return;
    }

    // 13. Backup pool.
    if (!noLA)
    {
        StartupCheckBackupPool();
    }

    if (stopped())
    {
        return;
    }

    // 14. Pool monitor.
    if (runMode == MODE_NORMAL || (!noLA && runMode != MODE_RECOVERY_SCRATCH))
    {
        try
        {
            StartPoolMonitor(rm_POOL_MONITOR_PERIOD, cfg.minScratchPoolSize);
        }
        catch (const zyn_Exception& e)
        {
            log_ERR_m(log_ERROR, e);
        }
    }

    if (stopped())
    {
        return;
    }

    // 15. Blank media records after a recovery from backup without library agents.
    if (noLA && runMode == MODE_RECOVERY_BACKUP)
    {
        log_DBG_m(dbg_DETAIL, "TVL recovery from backup detected...");
        RemoveBlankMedia();
    }

    if (stopped())
    {
        return;
    }

    // 16. Background recall.
    StartupBackgroundRecall(s_fnID_);

    if (stopped())
    {
        return;
    }

    // 17. Cloud providers.
    StartupCloudProviders(s_fnID_);

    if (stopped())
    {
        return;
    }

    // 18. Full operation.
    m_cloudStartupComplete = true;
    m_queue.Activate();
}

// What live agents of an earlier run hold stays in use, the rest is cleared. Without the agents'
// answers nothing may be cleared that one of them could still hold, so a failed reconciliation
// keeps every mark.
void i_ResourceManager_i::StartupResetResources()
{
    log_FUNC_CLS_m(i_ResourceManager_i, StartupResetResources);
    try
    {
        // The releases of the last run are an earlier run's from now on.
        dbo_NewRunGrantEnds ends(*m_DBThread);
        ends.Execute();
    }
    catch (const zyn_Exception& e)
    {
        log_ERR_m(log_ERROR, "End marks of the last run's releases not taken over: " << e);
    }
    try
    {
        rm_KeyList_t drives;
        rm_KeyList_t media;
        bool known = true;
        try
        {
            ReconcileAgents(drives, media);
        }
        catch (const zyn_Exception& e)
        {
            known = false;
            log_ERR_m(log_ERROR, "Agent daemons of the last run not reconciled; the drives and "
                                 "media in use stay reserved: "
                                     << e.GetFriendly());
            // So do the cloud connections of every recorded grant.
            rm_GrantRecords_t grants;
            dbo_SelectGrants op(grants, *m_DBThread);
            op.Execute();
            m_toHold.clear();
            for (const rm_GrantRecord& g : grants)
            {
                if (g.cloudVolKey > 0)
                {
                    m_toHold.push_back(g);
                }
            }
        }
        if (known)
        {
            dbo_InitAllResourceKeep op(drives, media, *m_DBThread);
            op.Execute();
            m_recheckAfterStart = true;
        }
    }
    catch (const zyn_Exception& e)
    {
        log_DBG_m(dbg_LOW, e);
    }
}

void i_ResourceManager_i::StartupPoolPerLibrary(bool a_on)
{
    log_FUNC_CLS_m(i_ResourceManager_i, StartupPoolPerLibrary);
    try
    {
        dbo_TogglePoolPerLibrary op(*m_DBThread, a_on);
        op.Execute();
    }
    catch (...)
    {
        log_DBG_m(dbg_DETAIL,
                  "Failed to " << (a_on ? "enable" : "disable") << " PoolPerLibrary mode.");
    }
}

// The start-up inventory of every library, between its start and end events. Remote calls are
// made under a_id, the start-up's.
void i_ResourceManager_i::StartupInventory(const log_FunctionID& a_id, bool a_noLA)
{
    log_FUNC_CLS_m(i_ResourceManager_i, StartupInventory);
    const std::string started = InventoryEventText(true);
    if (!started.empty())
    {
        log_WriteEvent(started);
    }
    log_DBG_m(dbg_DETAIL, "Updating inventory result(s)...");
    try
    {
        tlx::i_StringList_t libNames;
        libNames.length(0);
        ipc_RemoteCall(a_id, __LINE__,
                       [&] {
                           InventoryUpdateAll(libNames, !a_noLA, true, true,
                                              g_cmn.envVar.autocfgHWDevices, false, true);
                       });
        if (libNames.length() > 0)
        {
            std::string text = "Failed to initiate inventory rescan on the following libraries: ";
            for (CORBA::ULong i = 0; i < libNames.length(); ++i)
            {
                text += (i > 0 ? ", " : "") + std::string(libNames[i].in());
            }
            log_WriteEvent(evt_WARNING, text);
        }
    }
    catch (const zyn_Error& e)
    {
        log_WriteEvent(evt_WARNING, "Unable to update inventory data: " + e.GetFriendly());
    }
    const std::string finished = InventoryEventText(false);
    if (!finished.empty())
    {
        log_WriteEvent(finished);
    }
}

// Warns when the backup pool is missing, empty or has no medium online.
void i_ResourceManager_i::StartupCheckBackupPool()
{
    try
    {
        tlx::i_MediaPoolSeq_t_var pools = SelectMediaPoolByType(rm_POOL_TYPE_BACKUP);
        if (pools->length() == 0)
        {
            log_WriteEvent(evt_WARNING, "Backup pool not created.");
        }
        else
        {
            tlx::i_MediumSeq_t media;
            dbo_SelectMediumByPool op(pools[0].mediaPoolKey, media, *m_DBThread);
            op.Execute();
            if (media.length() == 0)
            {
                log_WriteEvent(evt_WARNING, "There is no media in backup pool.");
            }
            else
            {
                bool online = false;
                for (CORBA::ULong i = 0; i < media.length() && !online; ++i)
                {
                    online =
                        media[i].libraryName.in()[0] != '\0' || media[i].driveName.in()[0] != '\0';
                }
                if (!online)
                {
                    log_WriteEvent(evt_WARNING, "No media from backup pool online.");
                }
            }
        }
    }
    catch (const tlx::i_ZynException& e)
    {
        log_WriteEvent(evt_WARNING, std::string("Unable to check presence of backup media: ") +
                                        e.errorContext.in() + e.errorText.in());
    }
    catch (const zyn_Error& e)
    {
        log_WriteEvent(evt_WARNING, "Unable to check presence of backup media: " + e.GetFriendly());
    }
}

// Remote calls are made under a_id, the start-up's.
void i_ResourceManager_i::StartupBackgroundRecall(const log_FunctionID& a_id)
{
    try
    {
        InitialiseBackgroundRecall();
        ipc_RemoteCall(a_id, __LINE__,
                       [&]
                       {
                           CORBA::Object_var obj = ipc_Corba::ResolveMIF(g_cmn.si.hostName, true);
                           tlx::i_ManagementInterface_var mif =
                               tlx::i_ManagementInterface::_narrow(obj);
                           if (CORBA::is_nil(mif))
                           {
                               throw zyn_Error(ie_IPC_RESOLVE, "Management interface not found.");
                           }
                           mif->RestartBackgroundRecall();
                       });
    }
    catch (const zyn_Exception& e)
    {
        std::ostringstream os;
        os << "Error starting background recall - " << e;
        log_WriteEvent(evt_WARNING, os.str());
    }
    catch (...)
    {
        log_WriteEvent(evt_WARNING, "Unexpected exception starting background recall.");
    }
}

// One provider that fails does not keep the others from starting. Remote calls are made under
// a_id, the start-up's.
void i_ResourceManager_i::StartupCloudProviders(const log_FunctionID& a_id)
{
    try
    {
        tlx::i_CloudProviderSeq_t_var providers;
        ipc_RemoteCall(a_id, __LINE__, [&] { providers = StoredCloudProviders(); });
        for (CORBA::ULong i = 0; i < providers->length(); ++i)
        {
            if (providers[i].status == tlx::cs_DISABLED)
            {
                log_WriteEvent(evt_WARNING, "Provider not enabled.");
                continue;
            }
            try
            {
                ExecStartCloud(g_cmn.si.hostName, providers[i]);
            }
            catch (...)
            {
                CloudStartFailed();
            }
        }
    }
    catch (...)
    {
        CloudStartFailed();
    }
}

void i_ResourceManager_i::RemoveBlankMedia()
{
    log_FUNC_CLS_m(i_ResourceManager_i, RemoveBlankMedia);
    if (g_cmn.envVar.GetOperationMode() != TLX_NO_LA_MODE)
    {
        log_WriteEvent(evt_WARNING, "Routine RemoveBlankMedia() invoked in non-TVL mode!");
    }
    try
    {
        tlx::i_MediumSeq_t_var media;
        ipc_RemoteCall(s_fnID_, __LINE__, [&] { media = SelectAllMedia(); });
        // Outside the ladder: a failing removal arrives as the frame's tlx::i_ZynException.
        for (CORBA::ULong i = 0; i < media->length(); ++i)
        {
            const std::string barcode = media[i].barcode.in();
            if (tlx_IsBlankBarcode(barcode))
            {
                log_DBG_m(dbg_LOW, "Removing blank medium record: '" << barcode << "'...");
                RemoveMedium(barcode.c_str());
            }
        }
    }
    catch (const zyn_Exception& e)
    {
        std::ostringstream os;
        os << "Error while removing blank media records: " << e;
        log_WriteEvent(evt_ERROR, os.str());
    }
    catch (...)
    {
        log_WriteEvent(evt_ERROR, "Unknow error detected while removing blank media records!");
    }
}

void i_ResourceManager_i::StopQueue()
{
    m_queue.Disable();
    m_queue.WaitExecutorEnded();
}

void i_ResourceManager_i::ShutdownDB()
{
    if (m_DBThread != nullptr)
    {
        m_DBThread->Shutdown();
    }
}

void i_ResourceManager_i::StopThreads()
{
    StopQueue();
    StopPoolMonitor();
    ShutdownDB();
}

void i_ResourceManager_i::RemoveStep(const char* a_what, const std::function<void()>& a_fn)
{
    log_FUNC_CLS_m(i_ResourceManager_i, RemoveStep);
    log_DBG_m(dbg_LOW, "Remove: " << a_what);
    try
    {
        ipc_RemoteCall(s_fnID_, __LINE__, a_fn);
    }
    catch (const zyn_BaseException& e)
    {
        log_ERR_m(log_ERROR, "Remove: " << a_what << " failed: " << e);
    }
    catch (const std::exception& e)
    {
        log_ERR_m(log_ERROR, "Remove: " << a_what << " failed: " << e.what());
    }
    catch (...)
    {
        log_ERR_m(log_ERROR, "Remove: " << a_what << " failed: unknown exception");
    }
}

void i_ResourceManager_i::Remove()
{
    log_FUNC_CLS_m(i_ResourceManager_i, Remove);
    m_removing = true;
    // Every step has its own handler, so that the broker loop always ends. The queue executor has
    // ended before the database thread goes, and the agent daemons go while the broker still runs.
    RemoveStep("ending exchange waits", [&] { StopExchanges(); });
    RemoveStep("stopping the start-up", [&] { StopStartup(); });
    RemoveStep("disabling the queue", [&] { StopQueue(); });
    RemoveStep("stopping the pool monitor", [&] { StopPoolMonitor(); });
    // The agent daemons go before the library agents: a daemon still writing ends its job first,
    // and only a drive its job has given back is unloaded.
    RemoveStep("stopping the agent checks", [&] { StopAgentRecheck(); });
    RemoveStep("removing back-end agent daemons", [&] { m_beaList.RemoveAll(); });
    RemoveStep("stopping library agents", [&] { StopAllLA(); });
    RemoveStep("stopping cloud agents", [&] { StopAllCA(); });
    // An agent not reached may write on: the process stays, with its catalogue, until each such
    // agent was told to end or is gone, or the wait's bound has passed; then their rows stay for
    // the next run, which asks them again.
    if (!m_beaList.ToEnd().empty())
    {
        std::lock_guard<std::mutex> l(m_recheck_x);
        if (!m_recheck.joinable())
        {
            log_DBG_m(dbg_LOW, "Remove: waiting for the back-end agent daemons not reached");
            m_recheckStop = false;
            m_recheck = std::thread(
                [this]
                {
                    const auto until = std::chrono::steady_clock::now() + RemoveAgentWait();
                    RecheckLoop(
                        [this, until]
                        {
                            if (EndAgentsOnce())
                            {
                                return true;
                            }
                            if (std::chrono::steady_clock::now() < until)
                            {
                                return false;
                            }
                            log_WriteEvent(evt_WARNING,
                                           "Remove ends with " +
                                               std::to_string(m_beaList.ToEnd().size()) +
                                               " back-end agent daemon(s) not reached: their "
                                               "rows are kept for the next run.");
                            return true;
                        });
                    EndRemove();
                });
            return;
        }
    }
    EndRemove();
}

std::chrono::seconds i_ResourceManager_i::RemoveAgentWait()
{
    const std::string v = cmn_GetEnvVariable("TLX_REMOVE_AGENT_WAIT_S");
    const unsigned long s = v.empty() ? 0 : std::strtoul(v.c_str(), nullptr, 10);
    return std::chrono::seconds(s == 0 ? 60 : s);
}

void i_ResourceManager_i::EndRemove()
{
    RemoveStep("shutting down the database thread", [&] { ShutdownDB(); });
    RemoveStep("ending the broker loop", [&] { i_Component_i::Remove(); });
}
