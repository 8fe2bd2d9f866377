/*
 * Loads the server configuration into the running resource manager, works out the disk-buffer
 * capacity and answers a few state queries. A refresh parses the configuration anew and passes it
 * to the queue, the system state and the pool monitor, then brings the pool-per-library mode into
 * line. The capacity comes from a file system probe and the usage recorded at start-up, so the
 * start-up call has to come before later ones can subtract a real figure. The capacity fields
 * share m_diskBuf_x with the reservation code, which refreshes them before each decision.
 */
#include <cmath>
#include <sstream>

#include "i_rm_impl.h"

// Disk-buffer capacity: 95 % of the file system (whole hundredths first) less what was in use
// at start-up; never below zero.
uint64_t rm_DiskBufferCapacity(uint64_t a_bytesTotal, uint64_t a_usedAtStartUp)
{
    // Dividing first keeps the multiplication from overflowing. For 1099 bytes in total and 200 in
    // use, 10 * 95 = 950 leaves 750.
    const uint64_t usable = (a_bytesTotal / 100) * 95;
    return usable > a_usedAtStartUp ? usable - a_usedAtStartUp : 0;
}

cfg_Server i_ResourceManager_i::ReadServerCfg()
{
    pf_File file;
    file.Parse(g_cmn.dirs.cfgSys + "latest");
    return cfg_Server(file);
}

// Serves both first set-up and refresh through one argument list. The arguments are positional and
// many share a type, so a swapped pair could compile unnoticed. Thresholds are rounded to the
// nearest whole number, 2.5 to 3 and 0.4 to 0.
void i_ResourceManager_i::ApplySysStateCfg(const cfg_Server& a_cfg, bool a_init)
{
    // The health thresholds are fractions in the configuration and whole numbers in the state.
    auto whole = [](double a_v) { return a_v <= 0 ? 0u : static_cast<uint32_t>(std::lround(a_v)); };
    // A negative setting becomes zero; a plain cast would turn -1 into the largest unsigned value.
    auto nonNeg = [](int32_t a_v) { return a_v < 0 ? 0u : static_cast<uint32_t>(a_v); };
    auto apply = a_init ? &rm_SysState::Init : &rm_SysState::Refresh;
    (m_queue.m_SysState.*apply)(
        a_cfg.maxDrivesRecall, a_cfg.maxDrivesMigration, a_cfg.MaxDrivesReorg(),
        a_cfg.maxDrivesAdmin, a_cfg.maxDrivesRecovery, a_cfg.maxDrivesMaint, a_cfg.resDrivesRecall,
        a_cfg.prioAdmin, a_cfg.prioInit, a_cfg.prioResync, a_cfg.prioScan, a_cfg.prioBackup,
        nonNeg(a_cfg.ommRetentionTime), whole(a_cfg.maxDrivePowerRatio),
        whole(a_cfg.maxMedReadRetryRate), whole(a_cfg.maxMedWriteRelocRate),
        nonNeg(a_cfg.criticalDriveTemp), nonNeg(a_cfg.maxCloudMigrations),
        nonNeg(a_cfg.maxCloudRecalls), nonNeg(a_cfg.maxCloudAdmin));
}

// The configuration is read before anything is changed, so a file that fails to parse leaves the
// running settings as they were.
void i_ResourceManager_i::RefreshCfg()
{
    rm_OP_ID_m(RefreshCfg);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         const cfg_Server cfg = ReadServerCfg();
                         m_queue.Refresh(cfg.allocThreshold, cfg.timeStep, cfg.phaseFactor);
                         ApplySysStateCfg(cfg, false);
                         {
                             cmn_MutexLock l(m_poolMonitor_x);
                             // The monitor may not exist, so the pointer is tested under its own
                             // mutex.
                             if (m_pPoolMonitor != nullptr)
                             {
                                 m_pPoolMonitor->Refresh(cfg.minScratchPoolSize);
                             }
                         }
                         // The catalogue is written only when the stored mode differs from the
                         // configured one. A failed toggle is just logged, and the library check
                         // and UseNewResource still run.
                         if (static_cast<bool>(IsPoolPerLibraryOn()) != cfg.poolPerLibrary)
                         {
                             try
                             {
                                 dbo_TogglePoolPerLibrary op(*m_DBThread, cfg.poolPerLibrary);
                                 op.Execute();
                             }
                             catch (...)
                             {
                                 log_DBG_m(dbg_DETAIL, "Failed to toggle PoolPerLibrary mode.");
                             }
                             VerifyMediaPoolLibraries();
                         }
                         UseNewResource();
                     });
}

// For callers that do not hold m_diskBuf_x. ReserveDiskBuffer already holds it and calls the
// Locked variant directly.
void i_ResourceManager_i::SetDBFSSize(bool a_startUp)
{
    cmn_MutexLock l(m_diskBuf_x);
    SetDBFSSizeLocked(a_startUp);
}

// The query, the listing and the update run under m_diskBuf_x, so a reservation never sees a
// half-written capacity.
void i_ResourceManager_i::SetDBFSSizeLocked(bool a_startUp)
{
    log_FUNC_CLS_m(i_ResourceManager_i, SetDBFSSize);
    const cmn_Path& dir = g_cmn.dirs.diskbuf;
    try
    {
        const zyn_FileSystemSize_t info = m_fsSizeProbe(dir);
        log_DBG_m(dbg_NORM, "g_cmn.dirs.diskbuf:" << dir << ", info.bytesTotal: " << info.bytesTotal
                                                  << ", info.bytesAvail: " << info.bytesAvail);
        if (a_startUp)
        {
            // Measured at start-up only. Files that jobs write later are covered by their
            // reservations, so measuring again would count them twice.
            m_dbUsed = info.bytesTotal > info.bytesAvail ? info.bytesTotal - info.bytesAvail : 0;
            log_DBG_m(dbg_LOW, "g_cmn.dirs.diskbuf:" << dir << ", m_dbUsed: " << m_dbUsed);
            cmn_FastDirLst lst(dir, 65536);
            // An empty name ends the listing. One unexpected entry is enough for the warning, so
            // the loop stops there.
            for (std::string name = lst.GetNextName(); !name.empty(); name = lst.GetNextName())
            {
                if (name == "." || name == ".." || name == "lost+found")
                {
                    continue;
                }
                log_DBG_m(dbg_LOW, "File found: [" << name << "]");
                log_ERR_m(log_WARNING,
                          "Filesystem: " << dir << " contains some files. "
                                         << "This filesystem should be empty on TLX startup");
                break;
            }
        }
        // Recomputed on each call, so a resized file system is noticed. With 1000 bytes in total
        // and 900 available at start-up, m_dbUsed is 100 and the capacity 950 - 100 = 850.
        m_dbTotal = rm_DiskBufferCapacity(info.bytesTotal, m_dbUsed);
        log_DBG_m(dbg_LOW, "Space for Disk Buffer " << (m_dbTotal >> 10) << "kB");
    }
    catch (const zyn_Exception& e)
    {
        log_ERR_m(log_ERROR, "GetFileSystemInfo failed: " << e);
        // Passed on so that a reservation stops instead of deciding on an old capacity.
        throw;
    }
}

void i_ResourceManager_i::SetBackupStatus(tlx::i_Status_t a_status)
{
    rm_OP_ID_m(SetBackupStatus);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         dbo_SetBackupStatus op(a_status, *m_DBThread);
                         op.Execute();
                     });
}

CORBA::Boolean i_ResourceManager_i::IsPoolPerLibraryOn()
{
    rm_OP_ID_m(IsPoolPerLibraryOn);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                bool flag = false;
                                dbo_IsPoolPerLibraryOn op(*m_DBThread, flag);
                                op.Execute();
                                return static_cast<CORBA::Boolean>(flag);
                            });
}

CORBA::Boolean i_ResourceManager_i::IsMasterLibrary(const tlx::i_LibId_t& a_libId)
{
    return m_libPolicyTable.IsMaster(a_libId.vendId.in(), a_libId.prodId.in());
}

CORBA::Boolean i_ResourceManager_i::IsSlaveLibrary(const tlx::i_LibId_t& a_libId)
{
    return m_libPolicyTable.IsSlave(a_libId.vendId.in(), a_libId.prodId.in());
}

CORBA::Boolean i_ResourceManager_i::IsInventoryActive()
{
    return m_inventoryActive.load();
}

// Polls until the inventory ends or a_waitTime sleeps of a_timeUnit have passed. A result above
// a_waitTime means it was still active: with a_waitTime 3 it sleeps three times, finds it active a
// fourth time and returns 4. An end seen after the third sleep returns 3, and no active inventory
// returns 0.
tlx::i_Count_t i_ResourceManager_i::WaitInventoryComplete(tlx::i_Count_t a_waitTime,
                                                          tlx::i_UInt32_t a_timeUnit)
{
    log_FUNC_CLS_m(i_ResourceManager_i, WaitInventoryComplete);
    tlx::i_Count_t count = 0;
    while (m_inventoryActive.load())
    {
        // Compared before count is raised, so a wait time of zero returns 1 without sleeping if an
        // inventory is active.
        const bool more = static_cast<uint32_t>(count) < static_cast<uint32_t>(a_waitTime);
        ++count;
        if (!more)
        {
            break;
        }
        cmn_Thread::Sleep(a_timeUnit);
    }
    return count;
}
