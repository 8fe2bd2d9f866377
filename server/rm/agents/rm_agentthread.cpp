/*
 * Runs one follow-up pass after an inventory on a thread of its own and turns what was found into
 * remote calls. Run resolves the management interface once, then takes one of two routes: without
 * library agents it asks for an inventory job per drive, otherwise it works through the four lists
 * given at construction. A failure on one medium, partition or drive is logged and the pass goes
 * on with the next. The threads share two static atomics, a count of living objects and a stop
 * flag; at shutdown StopAll has to come before WaitAllEnded, or the wait lasts as long as the
 * passes do.
 */
#include "rm_agentthread.h"

#include <sstream>

#include "i_rm_impl.h"

namespace
{
const char* const c_noMIF = "Management Interface not accessible.";
} // namespace

std::atomic<int> rm_AgentThread::s_alive{0};
std::atomic<bool> rm_AgentThread::s_stop{false};

// The flag is not reset here, so a pass started later still resolves the management interface but
// then makes no call for its items.
void rm_AgentThread::StopAll()
{
    s_stop = true;
}

void rm_AgentThread::WaitAllEnded()
{
    // The count falls in the destructor and not at the end of Run, so the wait also covers the
    // return of the servant reference.
    while (s_alive.load() > 0)
    {
        cmn_Thread::Sleep(0, 20000000);
    }
}

// Leaves the servant null. Run picks the pass by operation mode and not by the constructor used,
// which is why DrivePass has to cope with a null servant.
rm_AgentThread::rm_AgentThread(const std::vector<rm_String>& a_needsScan,
                               const std::vector<rm_String>& a_needsBackup,
                               const std::set<rm_String>& a_nowOnline,
                               const std::set<rm_String>& a_needsCheck)
    : cmn_Thread(nullptr, PRIO_NORM), m_needsScan(a_needsScan), m_needsBackup(a_needsBackup),
      m_nowOnline(a_nowOnline), m_needsCheck(a_needsCheck), m_RM(nullptr), m_reload(false),
      m_force(false)
{
    // Counted at construction, so a thread that is built but has not begun to run already holds up
    // WaitAllEnded.
    ++s_alive;
}

// The four lists stay empty in this form, so ListPass would find nothing to do if the operation
// mode led there.
rm_AgentThread::rm_AgentThread(i_ResourceManager_i* a_RM, bool a_reload, bool a_force)
    : cmn_Thread(nullptr, PRIO_NORM), m_RM(a_RM), m_reload(a_reload), m_force(a_force)
{
    if (m_RM != nullptr)
    {
        m_RM->_add_ref();
    }
    ++s_alive;
}

rm_AgentThread::~rm_AgentThread()
{
    // The reference goes back before the count drops: once WaitAllEnded sees zero, no agent thread
    // will touch the servant any more.
    if (m_RM != nullptr)
    {
        m_RM->_remove_ref();
    }
    --s_alive;
}

// The caller owns the returned reference, while obj releases the one before narrowing. An object
// of another type narrows to nil without an exception, so the passes test for nil.
tlx::i_ManagementInterface_ptr rm_AgentThread::ResolveMIF()
{
    CORBA::Object_var obj = ipc_Corba::ResolveMIF(g_cmn.si.hostName, true);
    return tlx::i_ManagementInterface::_narrow(obj);
}

tlx::i_Service_ptr rm_AgentThread::ResolveSvc()
{
    CORBA::Object_var obj = ipc_Corba::ResolveSvc(g_cmn.si.hostName, true);
    return tlx::i_Service::_narrow(obj);
}

void rm_AgentThread::Run(void*)
{
    log_FUNC_CLS_m(rm_AgentThread, Run);
    tlx::i_ManagementInterface_var mif;
    try
    {
        ipc_RemoteCall(s_fnID_, __LINE__, [&] { mif = ResolveMIF(); });
    }
    catch (...)
    {
        log_DBG_m(dbg_NORM, "Failed to acquire reference to MIF.");
        // The pass still runs with a nil reference: each route reports in its own words what could
        // not be done, and the backup does not need this interface at all.
        mif = tlx::i_ManagementInterface::_nil();
    }
    if (g_cmn.envVar.GetOperationMode() == TLX_NO_LA_MODE)
    {
        DrivePass(mif.in());
    }
    else
    {
        ListPass(mif.in());
    }
}

// Asks for an inventory job on each drive the servant lists. The order of the checks matters for
// the reports: a missing interface is written as an event even during shutdown, whereas shutdown
// and a missing servant leave just a debug line.
void rm_AgentThread::DrivePass(tlx::i_ManagementInterface_ptr a_mif)
{
    log_FUNC_CLS_m(rm_AgentThread, DrivePass);
    if (CORBA::is_nil(a_mif))
    {
        log_DBG_m(dbg_DETAIL, "Failed to resolve MIF");
        log_WriteEvent(evt_ERROR,
                       std::string("Unable to (re)activate inventory job(s): ") + c_noMIF);
        return;
    }
    if (s_stop)
    {
        log_DBG_m(dbg_NORM, "Shutdown: inventory jobs are not (re)activated.");
        return;
    }
    if (m_RM == nullptr)
    {
        // Built from inventory lists: there is no servant to list the drives from.
        log_DBG_m(dbg_NORM, "No resource manager given; inventory jobs are not (re)activated.");
        return;
    }
    tlx::i_DriveSeq_t_var drives;
    try
    {
        ipc_RemoteCall(s_fnID_, __LINE__, [&] { drives = m_RM->SelectAllDrives(); });
    }
    catch (const zyn_Exception& e)
    {
        log_DBG_m(dbg_LOW, "Failed to (re)activate inventory job(s): " << e.GetFriendly());
        return;
    }
    catch (...)
    {
        log_DBG_m(dbg_LOW, "Failed to (re)activate inventory job(s):  Unknown exception.");
        return;
    }
    for (CORBA::ULong i = 0; i < drives->length() && !s_stop; ++i)
    {
        const std::string name = static_cast<const char*>(drives[i].driveName);
        std::string text;
        try
        {
            ipc_RemoteCall(s_fnID_, __LINE__,
                           [&] { a_mif->UpdateDriveInventory(name.c_str(), m_reload, m_force); });
            // Success leaves the round here; the lines after the catch blocks are the common
            // report of both kinds of failure.
            continue;
        }
        catch (const zyn_Exception& e)
        {
            text = "Failed to (re)activate inventory job (" + e.GetFriendly() + ").";
        }
        catch (...)
        {
            text = "Failed to (re)activate inventory job (Unknown exception).";
        }
        log_WriteEvent(evt_WARNING, text, "INVENTORY", 0, name);
        log_DBG_m(dbg_DETAIL, "Drive " << name << ": " << text);
    }
}

// Works in a fixed order: scans, one backup, migration checks, offline recalls. With a nil
// interface the scan and recall loops write one summary event and stop, the partition loop writes
// one event per partition, and the backup is still started because it goes through the service
// daemon.
void rm_AgentThread::ListPass(tlx::i_ManagementInterface_ptr a_mif)
{
    log_FUNC_CLS_m(rm_AgentThread, ListPass);
    const bool noMIF = CORBA::is_nil(a_mif);

    for (const auto& barcode : m_needsScan)
    {
        if (s_stop)
        {
            return;
        }
        // One event stands for the whole list: three media give a single text with the number 3.
        // The loop is left with break and not return, so that the backup below still gets its
        // turn.
        if (noMIF)
        {
            std::ostringstream os;
            os << "Unable to initialize scanning of " << m_needsScan.size()
               << " discovered media: " << c_noMIF;
            log_WriteEvent(evt_WARNING, os.str());
            break;
        }
        log_DBG_m(dbg_DETAIL, "Starting scan job on medium " << barcode);
        try
        {
            ipc_RemoteCall(s_fnID_, __LINE__,
                           [&]
                           { a_mif->ScanMedium(tlx::i_UIMessageServer::_nil(), barcode.c_str()); });
        }
        catch (const zyn_Exception& e)
        {
            log_WriteEvent(evt_WARNING, "Failed to initialize scanning of medium " + barcode +
                                            ": " + e.GetFriendly());
        }
        catch (...)
        {
            log_WriteEvent(evt_WARNING, "Failed to initialize scanning of medium " + barcode +
                                            ": Unknown exception.");
        }
    }

    // One backup run serves the entire list. The barcodes go into the event text alone; the
    // argument list of the call stays empty.
    if (!m_needsBackup.empty() && !s_stop)
    {
        std::string text = "Detected media lacking backup:";
        for (const auto& barcode : m_needsBackup)
        {
            text += " " + barcode;
        }
        text += ". Starting backup...";
        log_WriteEvent(evt_INFO, text);
        try
        {
            CORBA::Long pid = 0;
            ipc_RemoteCall(s_fnID_, __LINE__,
                           [&]
                           {
                               tlx::i_Service_var svc = ResolveSvc();
                               // A missing service daemon is turned into an exception so that it
                               // ends in the same catch block as a failed call.
                               if (CORBA::is_nil(svc))
                               {
                                   throw zyn_Error(ie_IPC_RESOLVE, "Service daemon not found.");
                               }
                               tlx::i_StringList_t args;
                               pid = svc->ExecutePy(tlx::i_ZYNBCK, args, false);
                           });
            log_DBG_m(dbg_NORM, "Backup started (pid=" << pid);
        }
        catch (...)
        {
            log_DBG_m(dbg_LOW, "Failed to start backup.");
        }
    }

    for (const auto& part : m_needsCheck)
    {
        if (s_stop)
        {
            return;
        }
        log_DBG_m(dbg_NORM,
                  "Checking for missing migration copies of files on partition: " << part);
        if (noMIF)
        {
            log_WriteEvent(evt_WARNING,
                           "Unable to check missing migration copies of files on partition " +
                               part + ": " + c_noMIF);
            // Goes on to the next partition, unlike the scan loop, because the event names the
            // partition and so has to be written for each.
            continue;
        }
        try
        {
            ipc_RemoteCall(s_fnID_, __LINE__,
                           [&]
                           {
                               // Both requests share one try block: if the first throws, the
                               // second is not made for this partition, and one event covers the
                               // two.
                               a_mif->TrigMigration(part.c_str(), tlx::i_UIMessageServer::_nil());
                               a_mif->CheckProtection(part.c_str(), ipc_nilStr,
                                                      tlx::i_UIMessageServer::_nil());
                           });
        }
        catch (const zyn_Exception& e)
        {
            log_WriteEvent(evt_WARNING,
                           "Check for missing migration copies of files on partition " + part +
                               " failed: " + e.GetFriendly());
        }
        catch (...)
        {
            log_WriteEvent(evt_WARNING,
                           "Check for missing migration copies of files on partition " + part +
                               " failed: Unknown exception.");
        }
    }

    for (const auto& barcode : m_nowOnline)
    {
        if (s_stop)
        {
            return;
        }
        if (noMIF)
        {
            std::ostringstream os;
            os << "Unable to initialize offline recall from " << m_nowOnline.size()
               << " discovered media: " << c_noMIF;
            log_WriteEvent(evt_WARNING, os.str());
            break;
        }
        log_DBG_m(dbg_DETAIL, "Got returned media " << barcode);
        log_DBG_m(dbg_DETAIL, "Triggering offline recall for " << barcode);
        try
        {
            ipc_RemoteCall(s_fnID_, __LINE__, [&] { a_mif->TrigOfflineRecalls(barcode.c_str()); });
        }
        catch (const zyn_Exception& e)
        {
            log_WriteEvent(evt_WARNING,
                           "Failed to trig recall for " + barcode + ": " + e.GetFriendly());
        }
        catch (...)
        {
            log_WriteEvent(evt_WARNING,
                           "Failed to trig recall for " + barcode + ": Unknown exception.");
        }
    }
}
