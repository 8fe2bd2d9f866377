// Stand-ins for the services of later subsystems that start-up and shutdown call: each does the
// least that keeps the sequence running. The subsystem that owns a service replaces it here.

#include "i_rm_impl.h"
#include "rm_agentthread.h"

// Library operations: the optical library's import/export station.
CORBA::Boolean i_ResourceManager_i::IsIEStationLocked()
{
    return m_IELocked.load();
}

// Media lifecycle: wakes the pool monitor.
void i_ResourceManager_i::CheckFreeMedia(tlx::i_DBKey_t a_mediaAllocated)
{
    log_FUNC_CLS_m(i_ResourceManager_i, CheckFreeMedia);
    cmn_MutexLock l(m_poolMonitor_x);
    if (m_pPoolMonitor == nullptr)
    {
        log_DBG_m(dbg_DETAIL, "Pool monitor thread not running!");
        return;
    }
    m_pPoolMonitor->Wake(a_mediaAllocated);
}

// Library operations: inventory of all libraries. No library is inventoried by the stand-in; it
// runs the hardware verification when asked and refreshes the hardware-information cache;
// without library agents the post-inventory thread (re)activates the drives' inventory jobs.
void i_ResourceManager_i::InventoryUpdateAll(tlx::i_StringList_t& a_libNames,
                                             CORBA::Boolean a_physical, CORBA::Boolean a_enforce,
                                             CORBA::Boolean, CORBA::Boolean a_autoConfig,
                                             CORBA::Boolean a_refreshCache, CORBA::Boolean)
{
    rm_OP_ID_m(InventoryUpdateAll);
    ipc_ServantFrame(
        s_fnID_,
        [&]
        {
            cmn_MutexLock l(m_inventory_x);
            m_inventoryActive = true;
            m_autocfgActive = a_autoConfig;
            if (a_autoConfig)
            {
                try
                {
                    CfgVerifyHardware(a_refreshCache);
                }
                catch (const zyn_Exception& e)
                {
                    log_WriteEvent(evt_ERROR,
                                   "Failed to verify SCSI devices configuration: " +
                                       e.GetFriendly(),
                                   "", 0, "");
                }
                catch (...)
                {
                    log_WriteEvent(evt_ERROR,
                                   "Failed to verify SCSI devices configuration:  Unknown "
                                   "exception.",
                                   "", 0, "");
                }
            }
            try
            {
                m_hwInfoCache.RefreshConfig();
            }
            catch (...)
            {
                log_DBG_m(dbg_LOW, "Failed to refresh HW info cache.");
            }
            if (g_cmn.envVar.GetOperationMode() == TLX_NO_LA_MODE)
            {
                try
                {
                    rm_AgentThread* t = new rm_AgentThread(this, a_physical, a_enforce);
                    t->Start();
                }
                catch (...)
                {
                    log_DBG_m(dbg_NORM, "Failed to start rm_AgentThread.");
                }
            }
            log_DBG_m(dbg_DETAIL, "Inventory of " << a_libNames.length()
                                                  << " named libraries: none registered.");
            m_autocfgActive = false;
            m_inventoryActive = false;
        });
}
