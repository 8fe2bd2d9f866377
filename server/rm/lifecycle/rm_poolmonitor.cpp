/*
 * Runs a background thread that keeps usable media available, and holds the servant methods that
 * start, wake and stop it. Each pass waits for a running inventory, finds the management
 * interface, and then either handles one stored initialization request or has the media chosen by
 * the database formatted, depending on the operation mode. The flags for wake-up and shutdown and
 * the allocated-medium value are shared under m_finish_x, while m_wakeup_x belongs to the
 * condition the thread sleeps on. Where locks are nested, the order is m_poolMonitor_x,
 * m_wakeup_x, m_finish_x. The thread must be joined before the object goes away.
 */
#include "rm_poolmonitor.h"

#include <sstream>

#include "i_rm_impl.h"
#include "ipc.h"
#include "zyn_rmcodes.h"

const char* const rm_PoolMonitor::s_className = "rm_PoolMonitor";

namespace
{

// In seconds; WaitInventory counts it down in steps of one second.
constexpr uint32_t rm_INVENTORY_WAIT = 60;
constexpr uint32_t rm_DEFAULT_RESOLVE_WAIT = 120;

} // namespace

// Only prepares the object; the thread begins with Start. The value -1 stands until a first
// wake-up delivers one, which keeps it apart from the 0 that callers pass when no particular
// medium is meant.
rm_PoolMonitor::rm_PoolMonitor(i_ResourceManager_i* a_iRM, rm_DBThread& a_pDBThread,
                               uint32_t a_waitTime, uint32_t a_minScratchPoolSize,
                               std::shared_ptr<rm_Clock> a_clock)
    : cmn_Thread(nullptr, PRIO_NORM), m_shutdown(false), m_awoken(false), m_waitTime(a_waitTime),
      m_minMedia(a_minScratchPoolSize), m_medAlloc(-1), m_wakeup_c(m_wakeup_x),
      m_finish_c(m_finish_x), m_DBThread(a_pDBThread), m_iRMi(a_iRM), m_joinable(false),
      m_passes(0), m_passesDone(0), m_clock(std::move(a_clock)), m_lastMedAlloc(-1)
{
}

// The caller must hold m_wakeup_x, the mutex of the condition. The end time is fixed once, so
// broadcasts that do not satisfy a_done do not lengthen the wait. The condition is tested before
// sleeping, so an event that came earlier ends the wait at once.
template <class Done> void rm_PoolMonitor::WaitFor(uint32_t a_seconds, Done a_done)
{
    const rm_Clock::TimePoint until = m_clock->Now() + std::chrono::seconds(a_seconds);
    while (!a_done() && m_clock->Now() < until)
    {
        m_clock->WaitUntil(m_wakeup_c, until);
    }
}

rm_PoolMonitor::~rm_PoolMonitor()
{
    // The thread uses the members of this object, so it has to end before they are destroyed.
    // After an earlier StopAndJoin this finds nothing left to join.
    StopAndJoin();
}

void rm_PoolMonitor::Start()
{
    // Holding the lock makes the start and m_joinable one step for StopAndJoin. The new thread
    // waits at its first IsShutdown until the lock is released.
    cmn_MutexLock l(m_finish_x);
    StartUndetached();
    m_joinable = true;
}

void rm_PoolMonitor::WakeUp(int32_t a_mediaAllocated)
{
    log_FUNC_CLS_m(rm_PoolMonitor, WakeUp);
    log_DBG_m(dbg_DETAIL, "mediaAllocated: " << a_mediaAllocated);
    // The thread tests its wait condition while holding this mutex, so the flag cannot change
    // between that test and its going to sleep, and the broadcast is not lost.
    cmn_MutexLock w(m_wakeup_x);
    {
        cmn_MutexLock f(m_finish_x);
        m_awoken = true;
        // Only the latest value is kept: two wake-ups before the next pass lead to one pass with
        // the second value.
        m_medAlloc = a_mediaAllocated;
    }
    m_wakeup_c.Broadcast();
}

void rm_PoolMonitor::Stop()
{
    cmn_MutexLock w(m_wakeup_x);
    cmn_MutexLock f(m_finish_x);
    if (!m_shutdown)
    {
        m_shutdown = true;
        m_wakeup_c.Broadcast();
    }
}

void rm_PoolMonitor::StopAndJoin()
{
    Stop();
    bool join = false;
    {
        cmn_MutexLock f(m_finish_x);
        // The swap hands the right to join to one caller, so a thread is not joined twice. The
        // join itself happens outside the lock, because the thread needs m_finish_x to see the
        // shutdown.
        std::swap(join, m_joinable);
    }
    if (join)
    {
        Join();
    }
}

bool rm_PoolMonitor::IsAwoken()
{
    cmn_MutexLock f(m_finish_x);
    return m_awoken;
}

bool rm_PoolMonitor::IsShutdown()
{
    cmn_MutexLock f(m_finish_x);
    return m_shutdown;
}

// A pass holds no lock that WakeUp or Stop need: it takes the wake-up and the allocated-medium
// value at its start, so a wake-up that arrives during a pass gives the next pass at once.
void* rm_PoolMonitor::RunUndetached(void*)
{
    log_FUNC_CLS_m(rm_PoolMonitor, Run);
    tlx::i_ManagementInterface_var mif;
    bool first = true;
    while (!IsShutdown())
    {
        // The first pass runs at once after the start; later ones wait for a wake-up, the shutdown
        // or the end of m_waitTime.
        if (!first)
        {
            cmn_MutexLock w(m_wakeup_x);
            WaitFor(m_waitTime, [&] { return IsAwoken() || IsShutdown(); });
        }
        first = false;
        int32_t medAlloc = -1;
        {
            cmn_MutexLock f(m_finish_x);
            if (m_shutdown)
            {
                break;
            }
            // Cleared before the pass, not after it, or a wake-up that arrives during the pass
            // would be wiped out. The value in m_medAlloc stays, so a pass begun by time-out gets
            // the last one delivered.
            m_awoken = false;
            medAlloc = m_medAlloc;
        }
        // Raised before the pass, and m_passesDone after it even when the pass failed, so the two
        // differ exactly while a pass is under way.
        ++m_passes;
        m_lastMedAlloc = medAlloc;
        // An error ends this pass but not the thread; the next wake-up or time-out tries again.
        try
        {
            Pass(mif, medAlloc);
        }
        catch (const zyn_BaseException& e)
        {
            log_ERR_m(log_ERROR,
                      "Could not verify available storage in media pools: " << e.GetFriendly());
        }
        catch (...)
        {
            log_ERR_m(log_ERROR,
                      "Could not verify available storage in media pools: Unknown exception.");
        }
        ++m_passesDone;
    }
    log_DBG_m(dbg_NORM, "Pool monitor thread ended.");
    return nullptr;
}

void rm_PoolMonitor::Pass(tlx::i_ManagementInterface_var& a_mif, int32_t a_medAlloc)
{
    log_FUNC_CLS_m(rm_PoolMonitor, Pass);
    const std::string text = "Verifying available storage in media pools...";
    log_DBG_m(dbg_DETAIL, text);
    log_WriteEvent(text, "", 0, "");
    WaitInventory();
    if (IsShutdown())
    {
        log_DBG_m(dbg_NORM, "Pool monitor stopped during the pass.");
        return;
    }
    // The reference belongs to the thread's loop and is kept from pass to pass, so the naming
    // service is asked again only when the reference is not valid.
    if (!ipc_Corba::IsValidRef(a_mif.in()))
    {
        ResolveManagement(a_mif);
    }
    if (g_cmn.envVar.GetOperationMode() == TLX_NO_LA_MODE)
    {
        InitRequestPart(a_mif.in());
    }
    else
    {
        PoolCheckPart(a_mif.in(), a_medAlloc);
    }
}

// Polls the naming service once a second for at most TLX_RESOLVE_WAIT seconds, as a waiting
// look-up does, but Stop ends the wait: shutdown never waits for a management daemon.
void rm_PoolMonitor::ResolveManagement(tlx::i_ManagementInterface_var& a_mif)
{
    log_FUNC_CLS_m(rm_PoolMonitor, ResolveManagement);
    const std::string wait = cmn_GetEnvVariable("TLX_RESOLVE_WAIT");
    const int64_t n = wait.empty() ? 0 : cmn_Str2Num(wait, false);
    // An unset, zero or negative setting gives the default of 120.
    const uint32_t tries = n > 0 ? static_cast<uint32_t>(n) : rm_DEFAULT_RESOLVE_WAIT;
    // The bound is inclusive: a setting of 120 allows 121 look-ups with 120 waits of a second
    // between them. The test for the last try below avoids a wait that no look-up would follow.
    for (uint32_t i = 0; i <= tries && !IsShutdown(); ++i)
    {
        ipc_RemoteCall(s_fnID_, __LINE__,
                       [&]
                       {
                           CORBA::Object_var obj = ipc_Corba::ResolveMIF(g_cmn.si.hostName, false);
                           a_mif = tlx::i_ManagementInterface::_narrow(obj);
                       });
        if (!CORBA::is_nil(a_mif.in()) || i == tries)
        {
            break;
        }
        cmn_MutexLock w(m_wakeup_x);
        // Only the shutdown is tested, so wake-ups do not shorten the pause between look-ups; they
        // stay noted for the next pass.
        WaitFor(1, [&] { return IsShutdown(); });
    }
    // Also true when the shutdown ended the loop early. The exception is then logged by
    // RunUndetached, whose loop ends at its next test.
    if (CORBA::is_nil(a_mif.in()))
    {
        throw zyn_Error(ie_IPC_RESOLVE, "Management interface not found.");
    }
}

void rm_PoolMonitor::InitRequestPart(tlx::i_ManagementInterface_ptr a_mif)
{
    log_FUNC_CLS_m(rm_PoolMonitor, InitRequestPart);
    InitRequestVec_t requests;
    {
        dbo_GetInitRequests op(requests, m_DBThread);
        op.Execute();
    }
    tlx::i_JobList_t_var jobs;
    ipc_RemoteCall(s_fnID_, __LINE__, [&] { jobs = a_mif->GetAllAdminJobs(); });
    if (requests.empty())
    {
        log_DBG_m(dbg_DETAIL, "No initialization request.");
        return;
    }
    // One pass handles the first request only; further requests are left to later passes.
    const InitRequest_t& req = requests.front();
    log_DBG_m(dbg_NORM, "Processing initialization request (poolKey = "
                            << req.poolKey << ", mediumKey = " << req.mediumKey
                            << ", vol = " << req.vol << ").");
    // Stop ends every loop of a pass at its next step: Remove waits for one remote call at most.
    for (CORBA::ULong i = 0; i < jobs->length() && !IsShutdown(); ++i)
    {
        try
        {
            tlx::i_JobParams_var params = jobs[i]->GetJobParams();
            if (params->jobType != tlx::job_INIT)
            {
                continue;
            }
            tlx::i_ResourceList_t_var res = jobs[i]->GetAllResource();
            if (res->length() == 0)
            {
                log_DBG_m(dbg_NORM,
                          "Running INIT job without resources found. Will abort the job.");
                ipc_RemoteCall(s_fnID_, __LINE__, [&] { a_mif->AbortJob(params->jobID); });
                continue;
            }
            // Jobs are judged by their first resource. For a request with pool 4 and medium 12, a
            // job on pool 5 is left alone, one on pool 4 and medium 12 makes a new job needless,
            // and one on pool 4 and medium 9 is aborted.
            if (res[0].poolKey != req.poolKey)
            {
                continue;
            }
            if (res[0].mediumKey == req.mediumKey)
            {
                log_DBG_m(dbg_NORM, "Found another INIT job running on the same media. Won't "
                                    "start another INIT.");
                return;
            }
            log_DBG_m(dbg_NORM,
                      "Found another INIT job running on the same pool. Will abort the job.");
            ipc_RemoteCall(s_fnID_, __LINE__, [&] { a_mif->AbortJob(params->jobID); });
        }
        catch (const zyn_BaseException& e)
        {
            // A job can end between the listing and these calls, so such an error is traced and
            // the next job is examined.
            log_DBG_m(dbg_DETAIL, "Job probably finished meanwhile " << e);
        }
    }
    if (!g_cmn.envVar.isKVL)
    {
        try
        {
            tlx::i_MediumSeq_t media;
            dbo_SelectMediumByPool(req.poolKey, media, m_DBThread).Execute();
            for (CORBA::ULong i = 0; i < media.length() && !IsShutdown(); ++i)
            {
                // The requested medium must be spared, as it is about to be initialized; the
                // operation below is run for the pool's other media.
                if (media[i].mediumKey == req.mediumKey)
                {
                    continue;
                }
                log_DBG_m(dbg_NORM,
                          "Found another open media in the same pool. Will close the open media.");
                dbo_MediumForceClosed(static_cast<int32_t>(media[i].mediumKey), m_DBThread)
                    .Execute();
            }
        }
        catch (const zyn_BaseException& e)
        {
            // A failure here does not hold back the request: the INIT job is still started.
            log_ERR_m(log_ERROR, "Failed to force-close open media in pool "
                                     << " (poolKey = " << req.poolKey << "):" << e.GetFriendly());
        }
    }
    // The loops above also end on shutdown, with their work incomplete, so the flag has to be
    // tested again before a new job is started.
    if (IsShutdown())
    {
        log_DBG_m(dbg_NORM, "Pool monitor stopped: no INIT job started.");
        return;
    }
    log_DBG_m(dbg_NORM, "Starting INIT job.");
    try
    {
        ipc_RemoteCall(s_fnID_, __LINE__,
                       [&]
                       {
                           a_mif->InitMediumVol(tlx::i_UIMessageServer::_nil(),
                                                g_cmn.envVar.reuseMedia, req.mediumKey,
                                                static_cast<CORBA::Long>(req.vol));
                       });
    }
    catch (...)
    {
        // The barcode is looked up just to make the message readable. If that fails as well, the
        // medium key is logged instead, and neither error leaves the method.
        try
        {
            tlx::i_Medium_t medium;
            dbo_SelectMediumByKey(static_cast<int32_t>(req.mediumKey), medium, m_DBThread)
                .Execute();
            log_ERR_m(log_ERROR, "Failed to initialize medium " << medium.barcode.in());
        }
        catch (...)
        {
            log_ERR_m(log_ERROR, "Failed to initialize medium " << req.mediumKey);
        }
    }
}

void rm_PoolMonitor::PoolCheckPart(tlx::i_ManagementInterface_ptr a_mif, int32_t a_medAlloc)
{
    log_FUNC_CLS_m(rm_PoolMonitor, PoolCheckPart);
    ipc_RemoteCall(s_fnID_, __LINE__, [&] { a_mif->CheckForJobAborts(); });
    if (IsShutdown())
    {
        return;
    }
    tlx::i_LibrarySeq_t_var libs = m_iRMi->SelectAllLibraries();
    // Beyond saving work, this guards libs[0] below.
    if (libs->length() == 0)
    {
        log_DBG_m(dbg_DETAIL, "No library: no pool check.");
        return;
    }
    tlx::i_StringList_t barcodes;
    {
        // The operation fills barcodes with the media to prepare, from the allocated medium and
        // the wanted minimum. The minimum is loaded anew in each pass, so a changed value counts
        // from the next pass on.
        dbo_PoolMonitor op(barcodes, a_medAlloc, m_minMedia.load(), m_DBThread);
        op.Execute();
    }
    // The family of the first library decides the flag for all media of this pass.
    const bool oda = libs[0].mediaFamily == mf_ODA;
    for (CORBA::ULong i = 0; i < barcodes.length() && !IsShutdown(); ++i)
    {
        // Each medium has its own try block, so one that cannot be initialized does not keep the
        // others from being prepared.
        try
        {
            ipc_RemoteCall(s_fnID_, __LINE__,
                           [&]
                           {
                               a_mif->FormatAndInitMedium(tlx::i_UIMessageServer::_nil(), oda, true,
                                                          g_cmn.envVar.reuseMedia, barcodes[i].in(),
                                                          tlx::i_VolNumList_t());
                           });
        }
        catch (...)
        {
            log_ERR_m(log_ERROR, "Could not initialize medium " << barcodes[i].in());
        }
    }
}

// Delays the pass while the inventory runs, but does not prevent it: after the time limit a
// warning is written, after an exception a trace, and Pass goes on in both cases unless it was
// stopped.
void rm_PoolMonitor::WaitInventory()
{
    log_FUNC_CLS_m(rm_PoolMonitor, WaitInventory);
    try
    {
        if (m_iRMi == nullptr || !m_iRMi->IsInventoryActive())
        {
            return;
        }
        log_DBG_m(dbg_NORM, "PoolMonitor: Waiting up to " << rm_INVENTORY_WAIT
                                                          << " seconds for hardware and media "
                                                             "inventory to finish.");
        // One second at a time, as WaitInventoryComplete(60, 1) counts, but Stop ends it.
        uint32_t count = 0;
        {
            cmn_MutexLock w(m_wakeup_x);
            while (count < rm_INVENTORY_WAIT && m_iRMi->IsInventoryActive() && !IsShutdown())
            {
                // The wait ends early for a shutdown but not for a wake-up, so each round lasts a
                // full second and count stands for elapsed seconds.
                WaitFor(1, [&] { return IsShutdown(); });
                ++count;
            }
            if (count >= rm_INVENTORY_WAIT && m_iRMi->IsInventoryActive())
            {
                ++count;
            }
        }
        if (count >= rm_INVENTORY_WAIT && !IsShutdown())
        {
            log_WriteEvent(evt_WARNING,
                           "PoolMonitor: Inventory timeout elapsed. Resource "
                           "Manager database could contain invalid data.",
                           "", 0, "");
        }
    }
    catch (...)
    {
        log_DBG_m(dbg_NORM, "PoolMonitor: inventory wait failed.");
    }
}

// The servant's side: start, wake-up and stop of its one monitor.

void i_ResourceManager_i::StartPoolMonitor(uint32_t a_waitTime, uint32_t a_minMedia)
{
    log_FUNC_CLS_m(i_ResourceManager_i, StartPoolMonitor);
    log_DBG_m(dbg_DETAIL, "Creating pool monitor thread...");
    rm_PoolMonitor* pm =
        new rm_PoolMonitor(this, *m_DBThread, a_waitTime, a_minMedia, m_lifecycleClock);
    {
        cmn_MutexLock l(m_poolMonitor_x);
        if (m_pPoolMonitor != nullptr)
        {
            // This monitor was not started, so its destructor has no thread to join and deleting
            // it under the lock does not block.
            delete pm;
            throw zyn_Error(ie_PRECONDITION, "Pool monitor is running already.");
        }
        m_pPoolMonitor = pm;
        // Started under the lock, so a StopPoolMonitor that takes it out always joins a thread
        // that has started.
        pm->Start();
    }
}

void i_ResourceManager_i::StopPoolMonitor()
{
    log_FUNC_CLS_m(i_ResourceManager_i, StopPoolMonitor);
    rm_PoolMonitor* pm = nullptr;
    {
        cmn_MutexLock l(m_poolMonitor_x);
        // Taking the pointer out under the lock makes this call the owner. A second stop finds
        // null and does nothing, and CheckFreeMedia no longer reaches the monitor.
        std::swap(pm, m_pPoolMonitor);
    }
    if (pm != nullptr)
    {
        // Outside the lock: a pass may wake the monitor through CheckFreeMedia meanwhile.
        log_DBG_m(dbg_DETAIL, "Shutting down pool monitor thread.");
        pm->StopAndJoin();
        delete pm;
    }
}

// Never waits for a pass: the queue executor calls it holding the queue's lock, and a pass may
// need the queue. The servant's lock is held only while the monitor is woken, so StopPoolMonitor
// cannot delete it meanwhile.
void i_ResourceManager_i::CheckFreeMedia(tlx::i_DBKey_t a_mediaAllocated)
{
    log_FUNC_CLS_m(i_ResourceManager_i, CheckFreeMedia);
    cmn_MutexLock l(m_poolMonitor_x);
    if (m_pPoolMonitor == nullptr)
    {
        log_DBG_m(dbg_DETAIL, "Pool monitor thread not running!");
        return;
    }
    // Sets the flags and returns; the pass itself runs in the monitor's thread.
    m_pPoolMonitor->WakeUp(static_cast<int32_t>(a_mediaAllocated));
}
