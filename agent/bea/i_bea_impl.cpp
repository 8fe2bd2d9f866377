// The agent's servant: construction and registration, peers, teardown, reservation and abort.
#include "i_bea_impl.h"

#include "bea_dadrive.h"
#include "bea_mediumdup.h"

#include <fcntl.h>
#include <unistd.h>

#include "ipc.h"
#include "ipc_log.h"

// Carries one agent through its life: it is built for a single job or as a daemon, registers with
// its peer, and on destruction waits for its work threads before the broker goes down. A daemon is
// taken by Reserve, which loads the job's data for the work threads to read, and freed by Release,
// which clears it. An abort is a flag plus a wake-up: AbortJob sets it, WaitForResources and the
// device layer's probe see it, and the next Reserve clears it. Reserve and Release exclude each
// other through m_job_x, which is taken before m_ref_x; references, drive and assignment are
// handed out as copies made under their own locks.
const char* const i_BackEndAgent_i::s_className = "i_BackEndAgent_i";

namespace
{

// Job-mode agents have no daemon number; their semaphore identifier uses the process id, which
// no other agent running on the host has at the same time.
UInt32_t JobModeNumber()
{
    return static_cast<UInt32_t>(::getpid());
}

void LogJobData(const log_FunctionID& s_fnID_, UInt64_t a_jobID, UInt64_t a_migID,
                const cmn_UUID_t& a_partID)
{
    log_DBG_m(dbg_LOW, std::endl
                           << "** Job ID : " << a_jobID << std::endl
                           << "** Mig ID : " << a_migID << std::endl
                           << "** Part ID: " << a_partID.ToString());
}

// Null or empty text skips the parse and gives a default-constructed UUID. The result of TryParse
// is not looked at, so malformed text raises nothing here.
cmn_UUID_t UUIDOf(const char* a_text)
{
    cmn_UUID_t u;
    if (a_text != nullptr && *a_text != '\0')
        u.TryParse(a_text);
    return u;
}

// The reference kept in a_ref while it answers; otherwise a fresh one from a_resolve, kept for
// the next call. The probe and the resolve run outside a_x.
template <class T, class Resolve>
typename T::_ptr_type CachedOrResolved(std::mutex& a_x, typename T::_var_type& a_ref,
                                       const log_FunctionID& a_fnID, int a_line, Resolve a_resolve)
{
    {
        // The probe works on its own duplicate, because another thread may replace a_ref, and so
        // release the old reference, while the probe is under way.
        typename T::_var_type cached;
        {
            std::lock_guard<std::mutex> l(a_x);
            cached = T::_duplicate(a_ref);
        }
        if (ipc_Corba::IsValidRef(cached))
            return cached._retn();
    }
    // The narrow belongs inside the remote call: it may have to ask the object for its type, so it
    // can fail like any other call. Narrowing a nil object gives nil, which is then stored and
    // returned like a good reference.
    typename T::_var_type fresh = ipc_RemoteCall(a_fnID, a_line,
                                                 [&]
                                                 {
                                                     CORBA::Object_var obj = a_resolve();
                                                     return T::_narrow(obj);
                                                 });
    // Two threads may both find the cached reference dead and resolve at once. The later store
    // wins and the _var releases the earlier one; each caller still owns the reference it got.
    std::lock_guard<std::mutex> l(a_x);
    a_ref = T::_duplicate(fresh);
    return fresh._retn();
}

// The drive polling of the device layer sees the job's abort through the agent it is given.
void InstallAbortProbe()
{
    // The probe uses the pointer untested, so the device layer has to pass a live agent. Each
    // constructor installs it, including the one that registers nowhere.
    bea_SetAbortProbe([](i_BackEndAgent_i* a_bea) { return a_bea->IsAborted(); });
}

} // namespace

i_BackEndAgent_i::i_BackEndAgent_i(const char* a_jobIOR, UInt32_t a_beaNum)
    : m_resources(), m_beaNumber(a_beaNum), m_daemonNumber(JobModeNumber())
{
    log_FUNC_CLS_m(i_BackEndAgent_i, i_BackEndAgent_i);
    InstallAbortProbe();
    // The job's data is complete before RegisterWithPeer, since the job may call the agent as soon
    // as it knows it, and the registration itself sends m_beaNumber.
    ipc_RemoteCall(s_fnID_, __LINE__,
                   [&]
                   {
                       SetJob(a_jobIOR, s_fnID_);
                       tlx::i_JobParams_var jp = m_job->GetJobParams();
                       m_jobID = jp->jobID;
                       m_migrationID = jp->migID;
                       std::lock_guard<std::mutex> r(m_ref_x);
                       m_partID = UUIDOf(jp->partUUID.in());
                       m_jobType = jp->jobType;
                       m_bufferID = jp->bufId;
                   });
    LogJobData(s_fnID_, m_jobID, m_migrationID, m_partID);
    InitForOperation();
    RegisterWithPeer(true);
}

i_BackEndAgent_i::i_BackEndAgent_i(UInt32_t a_daemonNum)
    : m_resources(), m_daemonNumber(a_daemonNum), m_isDaemon(true)
{
    log_FUNC_CLS_m(i_BackEndAgent_i, i_BackEndAgent_i);
    InstallAbortProbe();
    // The semaphore and the disk buffer clean-up come before the registration: once the resource
    // manager knows the daemon, a job can reserve it.
    InitForOperation();
    // What killed work of this host left in the disk buffer, and nobody holds.
    bea_RemoveDiskBufferLeftovers();
    RegisterWithPeer(false);
}

i_BackEndAgent_i::i_BackEndAgent_i() : m_resources(), m_daemonNumber(JobModeNumber())
{
    InstallAbortProbe();
}

void i_BackEndAgent_i::RegisterWithPeer(bool a_withJob)
{
    log_FUNC_CLS_m(i_BackEndAgent_i, RegisterWithPeer);
    ipc_Corba::RegisterMajorServant(this);
    m_registered = true;
    // From here on the adapter owns the servant. Should a registration fail, the servant is taken
    // back from the adapter, so that the constructor's failure frees it once.
    try
    {
        // Resolved in job mode too, although only a daemon registers there. A job agent therefore
        // also fails to start when no valid resource manager reference is found; otherwise the
        // reference is cached for later calls.
        tlx::i_ResourceManager_var rm = GetRM();
        tlx::i_BackEndAgent_var self = _this();
        ipc_RemoteCall(s_fnID_, __LINE__,
                       [&]
                       {
                           if (a_withJob)
                               m_job->RegisterBEA(self.in(), static_cast<CORBA::Long>(m_beaNumber));
                           else
                               rm->RegisterDaemon(self.in(), m_daemonNumber);
                       });
    }
    catch (...)
    {
        // Deactivation makes the adapter drop its reference. Without this extra one the count
        // could reach zero and delete the object while its constructor is still unwinding, and the
        // failed new expression would then free the memory again.
        _add_ref();
        try
        {
            PortableServer::POA_var poa = _default_POA();
            PortableServer::ObjectId_var id = poa->servant_to_id(this);
            poa->deactivate_object(id);
        }
        catch (const CORBA::Exception& e)
        {
            // A failed deactivation is only logged, so that the rethrow below passes on the
            // registration's own error, which tells why the agent did not start.
            log_DBG_m(dbg_LOW, "Servant not deactivated: " << ipc_CORBAExceptionToString(e));
        }
        throw;
    }
    log_DBG_m(dbg_LOW, "BEA created and registered.");
}

// Takes no lock itself: Reserve calls it with m_ref_x held, and the constructor before anyone else
// knows the agent. m_job is overwritten before the nil check, so after the error it holds nil and
// not the former job.
void i_BackEndAgent_i::SetJob(const char* a_jobIOR, const log_FunctionID& s_fnID_)
{
    CORBA::Object_var obj = ipc_Corba::Singleton()->string_to_object(a_jobIOR);
    m_job = tlx::i_Job::_narrow(obj);
    if (CORBA::is_nil(m_job))
    {
        log_ERR_ID_m(s_fnID_, log_ERROR, "Can't narrow passed IOR to i_Job (wrong IOR or nil)");
        throw zyn_Error(ie_INVALID_ARG, "Invalid i_Job reference.");
    }
}

void i_BackEndAgent_i::InitForOperation()
{
    log_FUNC_CLS_m(i_BackEndAgent_i, InitForOperation);
    // Without shMemRecall no semaphore is made and m_sem stays null.
    if (!g_cmn.envVar.shMemRecall)
        return;
    log_DBG_m(dbg_LOW, "Creating BEA semaphore for shared memory access control...");
    CORBA::String_var id = GetUniqueID();
    log_DBG_m(dbg_LOW, "BEA IPC ID: '" << id.in() << "'");
    // Owned for the agent's life: a killed agent's leftover is made anew, a running agent's
    // semaphore is never taken.
    m_sem = cmn_SemaphorePSX::CreateOwned(id.in(), 0600);
}

// The order matters: polling stops first so that a thread waiting on the drive can end, the
// threads end before the drive is unlocked and its resources go, and the broker is shut down last
// because the steps before it may still need it. Nothing may leave a destructor, which would
// terminate the process, hence the outer catch.
i_BackEndAgent_i::~i_BackEndAgent_i()
{
    log_FUNC_CLS_m(i_BackEndAgent_i, ~i_BackEndAgent_i);
    try
    {
        const bool noLA = g_cmn.envVar.GetOperationMode() == TLX_NO_LA_MODE;
        if (noLA)
        {
            log_DBG_m(dbg_NORM, "Abort polling...");
            try
            {
                AbortPolling();
            }
            catch (...)
            {
                // a drive that cannot stop polling does not stop the teardown
            }
        }
        log_DBG_m(dbg_NORM, "Waiting for all threads to complete...");
        m_threadCounter.WaitAllEnd(0);
        log_DBG_m(dbg_NORM, "All threads finished.");
        if (noLA)
        {
            log_DBG_m(dbg_NORM, "Unlocking drive...");
            std::shared_ptr<bea_Drive> drive = GetDriveShared();
            if (drive)
            {
                try
                {
                    drive->Unlock();
                }
                catch (...)
                {
                    log_DBG_m(dbg_LOW, "Failed to unlock drive.");
                }
            }
        }
        DoReleaseResources();
        if (m_registered)
            ipc_Corba::Shutdown();
    }
    catch (...)
    {
        log_DBG_m(dbg_LOW, "Ignored exception in dtor.");
    }
}

void i_BackEndAgent_i::Remove()
{
    static const log_FunctionID s_fnID_("Remove", s_className, __FILE__, __LINE__);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         m_aborted = true;
                         // The flag is set before the lock is taken, so a thread in
                         // WaitForResources either sees it when testing its condition or is
                         // already asleep and gets the notification.
                         std::lock_guard<std::mutex> l(m_res_x);
                         m_res_c.notify_all();
                         i_Component_i::Remove();
                     });
}

char* i_BackEndAgent_i::GetUniqueID()
{
    // The broker frees the returned string, so it must come from string_dup and not point into the
    // temporary. Daemon 3 gives "TLX:BEA:3"; a job agent with process id 4711 gives
    // "TLX:BEA:4711". InitForOperation names the semaphore with the same text.
    return CORBA::string_dup(("TLX:BEA:" + std::to_string(m_daemonNumber)).c_str());
}

tlx::i_AgentHold_t* i_BackEndAgent_i::GetHold()
{
    static const log_FunctionID s_fnID_("GetHold", s_className, __FILE__, __LINE__);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                // The _var frees the record should a later step throw; _retn hands
                                // it to the caller. The fields are read one after another without
                                // m_job_x, so a Reserve or Release running meanwhile can show in
                                // some of them and not yet in others.
                                tlx::i_AgentHold_t_var h = new tlx::i_AgentHold_t();
                                h->reserved = m_reserved.load();
                                h->jobID = m_jobID;
                                h->copyNum = m_beaNumber;
                                h->resourcesValid = m_resourcesValid;
                                h->working = m_threadCounter.Count() != 0;
                                h->res = GetResources();
                                return h._retn();
                            });
}

tlx::i_Job_ptr i_BackEndAgent_i::GetJob() const
{
    tlx::i_Job_var job;
    {
        std::lock_guard<std::mutex> l(m_ref_x);
        job = tlx::i_Job::_duplicate(m_job);
    }
    // The probe may reach out to the job process, so it runs on the duplicate after m_ref_x is
    // released. A job that does not answer is returned as nil, and callers have to test for that.
    if (!ipc_Corba::IsValidRef(job))
        return tlx::i_Job::_nil();
    return job._retn();
}

tlx::i_ResourceManager_ptr i_BackEndAgent_i::GetRM()
{
    log_FUNC_CLS_m(i_BackEndAgent_i, GetRM);
    tlx::i_ResourceManager_var rm = CachedOrResolved<tlx::i_ResourceManager>(
        m_ref_x, m_rm, s_fnID_, __LINE__, [] { return ipc_Corba::ResolveRM(true); });
    // Callers of GetRM can use the result without a nil test; GetCloudAgent has no such check and
    // passes a nil on.
    if (CORBA::is_nil(rm))
        throw zyn_Error(ie_IPC_ORB_EXCEPTION, "The resource manager's reference is not valid.");
    return rm._retn();
}

tlx::i_DataCloudAgent_ptr i_BackEndAgent_i::GetCloudAgent()
{
    log_FUNC_CLS_m(i_BackEndAgent_i, GetCloudAgent);
    return CachedOrResolved<tlx::i_DataCloudAgent>(
        m_ref_x, m_cloudAgent, s_fnID_, __LINE__, [] { return ipc_Corba::ResolveDataCloud(true); });
}

bea_Drive* i_BackEndAgent_i::GetDrive() const
{
    // The lock covers only the reading of the pointer. The result stays usable only while
    // m_drive_ap still holds that drive.
    std::lock_guard<std::mutex> l(m_drive_x);
    return m_drive_ap.get();
}

std::shared_ptr<bea_Drive> i_BackEndAgent_i::GetDriveShared() const
{
    std::lock_guard<std::mutex> l(m_drive_x);
    return m_drive_ap;
}

bea_Medium* i_BackEndAgent_i::GetMedium() const
{
    bea_Drive* drive = GetDrive();
    return drive == nullptr ? nullptr : drive->GetMedium();
}

std::shared_ptr<bea_Medium> i_BackEndAgent_i::GetMediumShared() const
{
    std::shared_ptr<bea_Drive> drive = GetDriveShared();
    return drive ? drive->GetMediumShared() : nullptr;
}

tlx::i_Resource_t i_BackEndAgent_i::GetResources() const
{
    std::lock_guard<std::mutex> l(m_resources_x);
    return m_resources;
}

void i_BackEndAgent_i::SetResources(const tlx::i_Resource_t& a_res)
{
    std::lock_guard<std::mutex> l(m_resources_x);
    m_resources = a_res;
}

cmn_UUID_t i_BackEndAgent_i::GetPoolUUID() const
{
    // The parse runs inside the callback, under m_resources_x, because in() points into the record
    // that a hand-over may replace.
    return ReadResources([](const tlx::i_Resource_t& r) { return UUIDOf(r.poolUUID.in()); });
}

cmn_UUID_t i_BackEndAgent_i::GetPartUUID() const
{
    std::lock_guard<std::mutex> l(m_ref_x);
    return m_partID;
}

tlx::i_BoolList_t i_BackEndAgent_i::GetOpenVolList() const
{
    std::lock_guard<std::mutex> l(m_openVol_x);
    return m_openVolList;
}

void i_BackEndAgent_i::WakeWaiters()
{
    // Taking m_res_x closes the gap between a waiter's test of its condition and its falling
    // asleep; a notification sent in that gap would be lost.
    std::lock_guard<std::mutex> l(m_res_x);
    m_res_c.notify_all();
}

void i_BackEndAgent_i::Reserve(const char* a_jobIOR, tlx::i_Count_t a_copyNum)
{
    static const log_FunctionID s_fnID_("Reserve", s_className, __FILE__, __LINE__);
    ipc_ServantFrame(
        s_fnID_,
        [&]
        {
            log_DBG_m(dbg_LOW, "copyNum = " << a_copyNum << "; JobIOR = " << a_jobIOR);
            std::lock_guard<std::mutex> l(m_job_x);
            if (m_reserved)
            {
                std::ostringstream det;
                det << "Current job reservation: " << m_jobID << ", " << m_beaNumber << std::endl
                    << "New job IOR: " << a_jobIOR << ", " << a_copyNum;
                throw zyn_Error(ie_PRECONDITION,
                                "BUG: Back end agent is already reserved by another job",
                                det.str());
            }
            // Cleared only after the reservation check, so that a refused Reserve does not cancel
            // the abort of the job that holds the agent.
            m_aborted = false;
            {
                std::lock_guard<std::mutex> r(m_ref_x);
                SetJob(a_jobIOR, s_fnID_);
            }
            // m_ref_x is not held during GetJobParams, so GetJob and GetPartUUID on other threads
            // need not wait for the job's answer.
            ipc_RemoteCall(s_fnID_, __LINE__,
                           [&]
                           {
                               tlx::i_JobParams_var jp = m_job->GetJobParams();
                               m_jobID = jp->jobID;
                               m_migrationID = jp->migID;
                               {
                                   std::lock_guard<std::mutex> r(m_ref_x);
                                   m_partID = UUIDOf(jp->partUUID.in());
                               }
                               m_jobType = jp->jobType;
                               m_bufferID = jp->bufId;
                               m_beaNumber = a_copyNum;
                           });
            LogJobData(s_fnID_, m_jobID, m_migrationID, m_partID);
            // Set last: if the job cannot be reached or its reference is wrong, the agent stays
            // unreserved and can be reserved again.
            m_reserved = true;
        });
}

// Release calls this with m_job_x held. Assigning nil releases the job reference, so a thread that
// still has to report needs its own copy, taken earlier with TakeJobRef.
void i_BackEndAgent_i::ClearJobData()
{
    {
        std::lock_guard<std::mutex> r(m_ref_x);
        m_job = tlx::i_Job::_nil();
        m_partID.Clear();
    }
    m_jobID = 0;
    m_migrationID = 0;
    m_bufferID = 0;
    m_jobType = tlx::job_UNKNOWN;
    m_beaNumber = 0;
}

void i_BackEndAgent_i::Release()
{
    static const log_FunctionID s_fnID_("Release", s_className, __FILE__, __LINE__);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         std::lock_guard<std::mutex> l(m_job_x);
                         // Releasing an agent that is not reserved does nothing, so a repeated
                         // Release is harmless.
                         if (!m_reserved)
                             return;
                         std::shared_ptr<bea_Drive> drive = GetDriveShared();
                         // The volume's IDs are updated only for a valid assignment with
                         // cloudVolKey 0 and a medium in the drive. This has to precede
                         // ClearJobData and Close, while job data and medium are still there.
                         if (m_resourcesValid && GetCloudVolKey() == 0 && drive &&
                             drive->GetMedium() != nullptr)
                         {
                             UpdateVolumeIDs(drive->GetMedium()->GetCurVolNumber());
                         }
                         ClearJobData();
                         if (drive)
                             drive->Close();
                         m_reserved = false;
                     });
}

// Returns without waiting for the work threads; WaitJobEnd does that. The reservation stays until
// Release.
void i_BackEndAgent_i::AbortJob()
{
    log_FUNC_CLS_m(i_BackEndAgent_i, AbortJob);
    m_aborted = true;
    WakeWaiters();
}

void i_BackEndAgent_i::WaitJobEnd()
{
    log_FUNC_CLS_m(i_BackEndAgent_i, WaitJobEnd);
    log_DBG_m(dbg_NORM, "Waiting for all threads to complete...");
    m_threadCounter.WaitAllEnd(0);
    log_DBG_m(dbg_NORM, "All threads finished.");
}

void i_BackEndAgent_i::AbortPolling()
{
    static const log_FunctionID s_fnID_("AbortPolling", s_className, __FILE__, __LINE__);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         std::shared_ptr<bea_Drive> drive = GetDriveShared();
                         if (!drive)
                             return;
                         // DisablePoll waits for whoever holds m_inventory_x. The shared copy
                         // taken before keeps the drive alive through that wait, even if it is
                         // replaced meanwhile.
                         std::lock_guard<std::mutex> l(m_inventory_x);
                         drive->DisablePoll();
                     });
}

// Leaves the agent's own m_aborted alone and only sets the job's status.
void i_BackEndAgent_i::ForceAbort()
{
    log_FUNC_CLS_m(i_BackEndAgent_i, ForceAbort);
    tlx::i_Job_var job = GetJob();
    if (CORBA::is_nil(job))
        throw zyn_Error(ie_PRECONDITION, "No job to abort.");
    ipc_CALL_m((job->SetStatus(tlx::job_FORCED_ABORT), 0));
}

void i_BackEndAgent_i::RequestNewResources()
{
    log_FUNC_CLS_m(i_BackEndAgent_i, RequestNewResources);
    log_DBG_m(dbg_NORM, "Requesting new resources.");
    // The old resources are given up before the job is looked up, so they are gone even when the
    // missing job raises the error below.
    DoReleaseResources();
    tlx::i_Job_var job = GetJob();
    if (CORBA::is_nil(job))
        throw zyn_Error(ie_PRECONDITION, "No job to ask for new resources.");
    ipc_CALL_m((job->GetNewResources(static_cast<CORBA::Long>(m_beaNumber)), 0));
}

void i_BackEndAgent_i::WaitForResources()
{
    std::unique_lock<std::mutex> l(m_res_x);
    // Returns at once if the resources are already valid, and otherwise sleeps without a time
    // limit. It also returns on an abort, so the caller must check IsAborted before using the
    // drive. Code that makes either flag true has to notify afterwards, as WakeWaiters does.
    m_res_c.wait(l, [this] { return m_resourcesValid.load() || m_aborted.load(); });
}
