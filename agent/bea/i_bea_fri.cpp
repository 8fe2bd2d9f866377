// The servant's starters of the FRI jobs and of the recall from a medium.

#include "bea_cloudmovement.h"
#include "bea_frithread.h"
#include "bea_recall.h"
#include "i_bea_impl.h"

#include "ipc.h"
#include "log.h"

#include <memory>

namespace
{

// Starts a detached worker; an object whose start fails is freed (its destructor deregisters).
template <class T> void StartDetached(std::unique_ptr<T> a_thread)
{
    // The order matters: if Start throws, the pointer still owns the object and frees it. Once
    // started, the object must not be deleted from here.
    a_thread->Start();
    a_thread.release();
}

} // namespace

// The common path of reading, recreating and checking the FRI. With a_recovery the job runs in a
// detached worker and the call returns at once; otherwise it runs on the calling thread and the
// call lasts until it is done.
void i_BackEndAgent_i::StartFRIJob(const tlx::i_VolInfoList_t& a_volumes,
                                   tlx::i_Index_t a_sysVolNum, bool a_create, bool a_check,
                                   bool a_recovery, const tlx::i_BoolList_t* a_openVolList,
                                   tlx::i_SysVolAction_e a_svAction)
{
    std::shared_ptr<bea_Drive> drive = GetDriveShared();
    tlx::i_BoolList_t open;
    {
        // One lock covers both replacing and copying the list, so the job gets one consistent
        // state even if another call changes it. A null list means the one from an earlier call is
        // used again.
        std::lock_guard<std::mutex> l(m_openVol_x);
        if (a_openVolList != nullptr)
            m_openVolList = *a_openVolList;
        open = m_openVolList;
    }
    auto fri = std::make_unique<bea_FRIThread>(*this, drive.get(), a_volumes, a_sysVolNum, a_create,
                                               &open, a_recovery, a_svAction, false, a_check);
    // The constructor receives only a plain pointer. Handing over the shared pointer as well lets
    // the job hold on to the drive after this function has returned.
    fri->KeepDrive(drive);
    if (a_recovery)
        StartDetached(std::move(fri));
    else
        fri->Run();
}

void i_BackEndAgent_i::StartFRITwin(bool a_create, const tlx::i_VolInfoList_t& a_volumes,
                                    bool a_recovery, const tlx::i_BoolList_t& a_openVolList,
                                    tlx::i_SysVolAction_e a_svAction)
{
    log_FUNC_CLS_m(i_BackEndAgent_i, StartFRITwin);
    log_DBG_m(dbg_DETAIL, "volumes.length(): " << a_volumes.length()
                                               << " recovery: " << (a_recovery ? "Yes" : "No")
                                               << " svAction: " << int(a_svAction));
    // Creating and checking exclude each other, so one flag sets both: a_create true gives create
    // without check, false the reverse. The system volume number is passed as 0.
    StartFRIJob(a_volumes, 0, a_create, !a_create, a_recovery, &a_openVolList, a_svAction);
}

void i_BackEndAgent_i::ReadFastRecoveryInfo(const tlx::i_VolInfoList_t& a_volumes,
                                            tlx::i_Index_t a_sysVolNum)
{
    static const log_FunctionID s_fnID_("ReadFastRecoveryInfo", s_className, __FILE__, __LINE__);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         log_DBG_m(dbg_DETAIL, "volumes.length(): " << a_volumes.length()
                                                                    << " sysvol: " << a_sysVolNum);
                         // Neither creates nor checks. Recovery is true, so the work is detached,
                         // and the null list keeps the open volumes already stored.
                         StartFRIJob(a_volumes, a_sysVolNum, false, false, true, nullptr,
                                     tlx::i_SV_NOTHING);
                     });
}

void i_BackEndAgent_i::RecreateFastRecoveryInfo(const tlx::i_VolInfoList_t& a_volumes,
                                                CORBA::Boolean a_recovery,
                                                const tlx::i_BoolList_t& a_openVolList,
                                                tlx::i_SysVolAction_e a_svAction)
{
    static const log_FunctionID s_fnID_("RecreateFastRecoveryInfo", s_className, __FILE__,
                                        __LINE__);
    ipc_ServantFrame(s_fnID_,
                     [&] { StartFRITwin(true, a_volumes, a_recovery, a_openVolList, a_svAction); });
}

void i_BackEndAgent_i::CheckFastRecoveryInfo(const tlx::i_VolInfoList_t& a_volumes,
                                             CORBA::Boolean a_recovery,
                                             const tlx::i_BoolList_t& a_openVolList,
                                             tlx::i_SysVolAction_e a_svAction)
{
    static const log_FunctionID s_fnID_("CheckFastRecoveryInfo", s_className, __FILE__, __LINE__);
    ipc_ServantFrame(s_fnID_, [&]
                     { StartFRITwin(false, a_volumes, a_recovery, a_openVolList, a_svAction); });
}

void i_BackEndAgent_i::Recall()
{
    static const log_FunctionID s_fnID_("Recall", s_className, __FILE__, __LINE__);
    ipc_ServantFrame(
        s_fnID_,
        [&]
        {
            log_DBG_m(dbg_DETAIL, "Trying to lock recall mutex.");
            // Held until the worker has been started, not until the recall ends. It keeps two
            // calls from mixing their writes to the migration and buffer IDs.
            std::lock_guard<std::mutex> l(m_recallJob_x);
            log_DBG_m(dbg_DETAIL, "Recall mutex locked.");
            tlx::i_Job_var job = GetJob();
            if (CORBA::is_nil(job))
                throw zyn_Error(ie_PRECONDITION, "No job to recall for.");
            const Int32_t family = GetResourceFamily();
            // Only these need the job's parameters: a tape recall makes no call
            // to the job before its completion.
            if (family == ::mf_CLOUD || family == ::mf_ODA || m_jobType == tlx::job_REPLACE ||
                m_jobType == tlx::job_MIGCOPY)
            {
                // Stored before a worker is started, so the worker finds the IDs of its own job.
                // Other recalls leave both members as they were.
                tlx::i_JobParams_var params = job->GetJobParams();
                m_migrationID = params->migID;
                log_DBG_m(dbg_DETAIL, "Migration ID " << m_migrationID);
                m_bufferID = params->bufId;
            }
            if (family == ::mf_CLOUD)
            {
                // A cloud recall is started without a drive, so it branches off before one is
                // fetched. The return leaves only the lambda.
                StartDetached(std::make_unique<bea_CloudRecallThread>(*this));
                return;
            }
            std::shared_ptr<bea_Drive> drive = GetDriveShared();
            bea_JobRef ref;
            // _retn hands the reference over without duplicating it and leaves job nil, so job
            // must not be used below this line.
            ref.job = job._retn(); // checked above: not asked again
            ref.beaNumber = m_beaNumber;
            StartDetached(std::make_unique<bea_RecallThread>(*this, drive.get(), std::move(ref)));
        });
}

// Pairs the job with this agent's number at one moment, so a worker can still report to its own
// job after SetJobRef has installed another. The job may be nil; ReportCompletionToJob tests for
// that.
bea_JobRef i_BackEndAgent_i::TakeJobRef() const
{
    bea_JobRef r;
    r.job = GetJob();
    r.beaNumber = m_beaNumber;
    return r;
}

void i_BackEndAgent_i::ReportCompletionToJob(const bea_JobRef& a_job,
                                             tlx::i_CompletionStatus_e a_status)
{
    log_FUNC_CLS_m(i_BackEndAgent_i, ReportCompletionToJob);
    // Without a valid reference there is nobody to tell, so the completion is dropped silently.
    if (!ipc_Corba::IsValidRef(a_job.job))
        return;
    log_DBG_m(dbg_LOW, "Completion status: " << a_status);
    // The comma operator gives the macro a value of 0, whatever the remote call itself returns.
    ipc_CALL_m(
        (a_job.job->MediumOperationComplete(static_cast<CORBA::Long>(a_job.beaNumber), a_status),
         0));
}

// The order is the point: drive, resource record and IDs are stored first, then the valid flag is
// raised, and the waiters are woken last. A waiter that sees the flag thus finds everything in
// place.
void i_BackEndAgent_i::InstallResources(std::shared_ptr<bea_Drive> a_drive,
                                        const tlx::i_Resource_t& a_res, tlx::i_JobType_e a_jobType,
                                        UInt64_t a_bufferID, UInt64_t a_migID)
{
    {
        // Each lock has its own short block, so the two are not nested and SetResources runs with
        // neither held by this function.
        std::lock_guard<std::mutex> l(m_drive_x);
        m_drive_ap = std::move(a_drive);
    }
    SetResources(a_res);
    m_jobType = a_jobType;
    m_bufferID = a_bufferID;
    m_migrationID = a_migID;
    m_RMResUpdated = true;
    {
        std::lock_guard<std::mutex> l(m_res_x);
        m_resourcesValid = true;
    }
    WakeWaiters();
}

void i_BackEndAgent_i::SetJobRef(tlx::i_Job_ptr a_job)
{
    std::lock_guard<std::mutex> l(m_ref_x);
    // Duplicating takes a reference of its own, so the caller keeps and releases the one it passed
    // in.
    m_job = tlx::i_Job::_duplicate(a_job);
}
