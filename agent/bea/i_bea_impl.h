#pragma once
// The servant of a tlx-bea process (tlx::i_BackEndAgent): the agent's job, its resources and
// drive object, the locks the work threads share, registration with the job or the resource
// manager, reservation, hand-over, reports and the synchronous volume operations.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "bea_drive.h"
#include "bea_types.h"
#include "cmn.h"
#include "cmn_posix_ipc.h"
#include "cmn_thread.h"
#include "i_bea.h"
#include "i_cloud.h"
#include "i_component_impl.h"
#include "i_job.h"
#include "i_rm.h"
#include "zyn_rmcodes.h"

enum zyn_HWOperationType_e
{
    hwop_SENTINEL = -1,
    hwop_ADMIN = 0,
    hwop_READ = 1,
    hwop_WRITE = 2,
    hwop_LOAD = 3,
    hwop_UNLOAD = 4,
    hwop_READSECTOR = 5
};

enum bea_DriveEvent_e
{
    eWriteStart = 0,
    eWriteStop = 1,
    eWriteException = 2
};

// The job a work thread was started for and the agent's number then: the thread's completion
// goes there, whatever a Release or a new Reserve changes meanwhile.
struct bea_CloudVolume;

struct bea_JobRef
{
    tlx::i_Job_var job;
    UInt32_t beaNumber = 0;
};

class i_BackEndAgent_i : public virtual POA_tlx::i_BackEndAgent, public virtual i_Component_i
{
public:
    // Job mode: registers with the job behind a_jobIOR as agent a_beaNum.
    i_BackEndAgent_i(const char* a_jobIOR, UInt32_t a_beaNum);
    // Daemon mode: registers with the resource manager as daemon a_daemonNum.
    explicit i_BackEndAgent_i(UInt32_t a_daemonNum);
    // An agent registered nowhere and never activated: for tests of the device layer; its
    // destruction leaves the broker alone.
    i_BackEndAgent_i();
    ~i_BackEndAgent_i() override;

    // tlx::i_Component
    void Remove() override;

    // tlx::i_BackEndAgent
    tlx::i_VolSize_t GetMediumSize() override;
    tlx::i_VolSizes_t* GetVolumeSizes() override;
    tlx::i_VolInfo_t* GetVolInfo(tlx::i_Index_t a_volNum) override;
    void Format(const tlx::i_VolSizes_t& a_volSizes) override;
    void ReadSector(tlx::i_Index_t a_medVolNr, tlx::i_BlkOffset_t a_blockOffset) override;
    void Init(tlx::i_VolInfo_t& a_volume) override;
    void UseResources(const tlx::i_Resource_t& a_res, CORBA::Boolean a_scanMedium) override;
    void ReleaseResources() override;
    void UpdateResources(const tlx::i_Resource_t& a_res) override;
    void ReportHWOperation(tlx::i_CompletionStatus_e a_status) override;
    void Migrate() override;
    void Recall() override;
    void CloseMediumVolume(tlx::i_Index_t a_volNum) override;
    void ReadFastRecoveryInfo(const tlx::i_VolInfoList_t& a_volumes,
                              tlx::i_Index_t a_sysVolNum) override;
    void RecreateFastRecoveryInfo(const tlx::i_VolInfoList_t& a_volumes, CORBA::Boolean a_recovery,
                                  const tlx::i_BoolList_t& a_openVolList,
                                  tlx::i_SysVolAction_e a_svAction) override;
    void CheckFastRecoveryInfo(const tlx::i_VolInfoList_t& a_volumes, CORBA::Boolean a_recovery,
                               const tlx::i_BoolList_t& a_openVolList,
                               tlx::i_SysVolAction_e a_svAction) override;
    void VolDupRead() override;
    void VolDupWrite(tlx::i_VolSize_t a_volSize, CORBA::Boolean a_appendVolume) override;
    void RecreateMIC(const tlx::i_VolInfo_t& a_volume) override;
    void Reserve(const char* a_jobIOR, tlx::i_Count_t a_copyNum) override;
    void Release() override;
    void AbortJob() override;
    void WaitJobEnd() override;
    tlx::i_CompletionStatus_e RecoverFSC(const char* a_partitionName,
                                         CORBA::Boolean a_fromData) override;
    tlx::i_CompletionStatus_e RecoverFSCCloud(tlx::i_UIMessageServer_ptr a_uims,
                                              const char* a_partUUID, const char* a_poolUUID,
                                              tlx::i_UInt32_t a_blockSize,
                                              const tlx::StringList& a_migList,
                                              const tlx::StringList& a_copyMigList,
                                              tlx::StringList_out a_failedResyncList) override;
    void AbortPolling() override;
    char* GetUniqueID() override;
    // Takes no lock: a restarted resource manager asks it while a work thread runs.
    tlx::i_AgentHold_t* GetHold() override;
    void WriteMediaSetID(const char* a_mediaSetId) override;

    // Peer references; each a new reference the caller releases.
    tlx::i_Job_ptr GetJob() const;
    tlx::i_ResourceManager_ptr GetRM();
    tlx::i_DataCloudAgent_ptr GetCloudAgent();

    // Resource exchange.
    void RequestNewResources();
    void WaitForResources();
    void ForceAbort();

    // Identity checks and catalogue correction.
    void ReadIDs(UInt32_t a_medVolNum);
    void VerifyIDs(const std::string& a_barcode, UInt32_t a_medVolNum, UInt32_t a_blockSize,
                   const cmn_UUID_t& a_volID, const cmn_UUID_t& a_poolID);
    void UpdateDriveIDs(Int32_t a_driveKey);
    void UpdateMediumIDs();
    void UpdateVolumeIDs(UInt32_t a_volNum);

    // Reports and error completion.
    // Runs a_report (calls to the resource manager) until it gets through: while the manager is
    // not reachable (restarting: 6004, or 6002 while it is not named yet) it runs again 500 ms
    // apart, up to TLX_BEA_RM_WAIT seconds; then, and at once on any other failure, it raises.
    void ReportToRM(const std::string& a_what, const std::function<void()>& a_report);
    // Runs a usage report (a_report); one a shutting-down resource manager recorded and answered
    // with 10009 aborts the job (AbortJob) instead of failing.
    void ReportUsage(const std::function<void()>& a_report);
    void UpdateVolumeUsed(zyn_Time_t a_closeTime, zyn_Time_t a_appendTime);
    // One volume report of UpdateVolumeUsed; an unreachable resource manager's failure passes
    // unwrapped (6004, 6002), so that the report is made again.
    void ReportVolumeUsed(bea_Medium& a_medium, zyn_Time_t a_closeTime, zyn_Time_t a_appendTime,
                          std::string& a_uuid, bea_Volume*& a_vol);
    void UpdateVolumeFull(zyn_Time_t a_closeTime);
    tlx::i_CompletionStatus_e HandleError(const zyn_Error& a_ie);
    [[noreturn]] void ThrowBEAError(tlx::i_CompletionStatus_e a_status, const zyn_Error& a_ie);
    bool MediaEmpty(const std::string& a_barcode);
    void LogStats(UInt64_t a_microSeconds, UInt64_t a_bytes);
    void LogDriveEvents(bea_DriveEvent_e a_event);

    // Accessors of the work threads.
    bool IsAborted() const { return m_aborted.load(); }
    void SetAborted(bool a_aborted) { m_aborted.store(a_aborted); }
    const std::atomic<bool>* GetAborted() const { return &m_aborted; }
    UInt32_t GetBEANumber() const { return m_beaNumber; }
    UInt64_t GetJobID() const { return m_jobID; }
    tlx::i_JobType_e GetJobType() const { return m_jobType; }
    UInt64_t GetMigrationID() const { return m_migrationID; }
    UInt64_t GetBufferID() const { return m_bufferID; }
    cmn_UUID_t GetPartUUID() const;
    bool IsDaemon() const { return m_isDaemon; }
    bool IsReserved() const { return m_reserved; }
    bool AreResourcesValid() const { return m_resourcesValid.load(); }
    // The drive object; a thread that uses it across a hand-over keeps the shared copy, so a
    // replaced drive lives until its last user lets go.
    bea_Drive* GetDrive() const;
    std::shared_ptr<bea_Drive> GetDriveShared() const;
    bea_Medium* GetMedium() const;
    // The drive's medium, shared: it outlives a close or hand-over of the drive while held.
    std::shared_ptr<bea_Medium> GetMediumShared() const;
    // The assignment as the job handed it: a copy, taken under the lock that every hand-over and
    // UpdateResources take, so a reader never sees a record being replaced.
    tlx::i_Resource_t GetResources() const;
    UInt32_t GetMediumKey() const
    {
        return ReadResources([](const auto& r) { return r.mediumKey; });
    }
    UInt32_t GetMedVolNumber() const
    {
        return ReadResources([](const auto& r) { return static_cast<UInt32_t>(r.medVolNr); });
    }
    UInt32_t GetMedVolBlockSize() const
    {
        return ReadResources([](const auto& r) { return r.blockSize; });
    }
    std::string GetMedVolID() const
    {
        return ReadResources([](const auto& r) { return std::string(r.medVolId.in()); });
    }
    UInt32_t GetMedVolType() const
    {
        return ReadResources([](const auto& r) { return static_cast<UInt32_t>(r.medVolType); });
    }
    UInt64_t GetMedVolPosition() const
    {
        return ReadResources([](const auto& r) { return UInt64_t(UInt32_t(r.blockOffset)); });
    }
    UInt32_t GetRecallFileID() const
    {
        return ReadResources([](const auto& r) { return r.fileId; });
    }
    cmn_UUID_t GetPoolUUID() const;
    Int32_t GetResourceFamily() const
    {
        return ReadResources([](const auto& r) { return r.mediumFamily; });
    }
    tlx::i_Index_t GetCloudVolKey() const
    {
        return ReadResources([](const auto& r) { return r.cloudVolKey; });
    }
    tlx::i_BoolList_t GetOpenVolList() const;
    cmn_ThreadCounter& ThreadCounter() { return m_threadCounter; }

    // FRI jobs and recall: starts the FRI thread detached (a_recovery) or runs it here.
    void StartFRIJob(const tlx::i_VolInfoList_t& a_volumes, tlx::i_Index_t a_sysVolNum,
                     bool a_create, bool a_check, bool a_recovery,
                     const tlx::i_BoolList_t* a_openVolList, tlx::i_SysVolAction_e a_svAction);
    // RecreateFastRecoveryInfo (a_create) and CheckFastRecoveryInfo.
    void StartFRITwin(bool a_create, const tlx::i_VolInfoList_t& a_volumes, bool a_recovery,
                      const tlx::i_BoolList_t& a_openVolList, tlx::i_SysVolAction_e a_svAction);
    // The current job and agent number, for a work thread to keep.
    bea_JobRef TakeJobRef() const;
    // MediumOperationComplete to a_job, when it is a valid reference.
    void ReportCompletionToJob(const bea_JobRef& a_job, tlx::i_CompletionStatus_e a_status);
    // Tests without a job process: hands the agent its drive and resources as a hand-over would.
    void InstallResources(std::shared_ptr<bea_Drive> a_drive, const tlx::i_Resource_t& a_res,
                          tlx::i_JobType_e a_jobType, UInt64_t a_bufferID, UInt64_t a_migID);
    // Tests: the job reference the agent reports to.
    void SetJobRef(tlx::i_Job_ptr a_job);

    static const char* const s_className;

private:
    // The catalogue recovery of one list of cloud FRI containers (RecoverFSCCloud).
    // i_SUCCEDED only when every requested name was taken in, i_ABORTED on abort, else
    // i_FAILED; the names not taken in are appended to a_failedResyncList.
    tlx::i_CompletionStatus_e
    RecoverFSCCloudList(tlx::i_UIMessageServer_ptr a_uims, const cmn_UUID_t& a_partUUID,
                        const cmn_UUID_t& a_poolUUID, UInt32_t a_blockSize,
                        const tlx::StringList& a_FRIList, tlx::i_ListType_e a_listType,
                        const bea_CloudVolume& a_vol, tlx::StringList& a_failedResyncList);
    // The catalogue of a_partition through its partition manager, and the file id a recovery
    // starts from (the manager's last recovered one when the catalogue holds higher ids, else 0).
    tlx::i_FSC_ptr RecoveryCatalogue(const std::string& a_partition, UInt64_t& a_maxFileID);
    // Raises the partition record's highest recovered file id to a_maxFileID; a failure is a
    // warning event.
    void StoreMaxRecoveredFileID(const std::string& a_partition, UInt64_t a_maxFileID);
    void InitForOperation();
    // ReleaseResources for the agent's own callers: own exceptions pass unconverted.
    void DoReleaseResources();
    void RegisterWithPeer(bool a_withJob);
    void SetJob(const char* a_jobIOR, const log_FunctionID& a_id);
    void ClearJobData();
    void WakeWaiters();
    void ReplaceDrive(UInt32_t a_family);
    bool EqualToCurrResources(const tlx::i_Resource_t& a_res) const;
    void CheckDevicePath(const tlx::i_Resource_t& a_res, const std::string& a_path);
    void InventoryHandOver(const tlx::i_Resource_t& a_res, bool a_scanMedium,
                           const std::string& a_ctrlDevice, const std::string& a_odaPath);
    void FullHandOver(const tlx::i_Resource_t& a_res, bool a_scanMedium,
                      const std::string& a_ctrlDevice, const std::string& a_odaPath);
    void ApplyPoolRules(const tlx::i_Resource_t& a_res, bea_Medium& a_medium);
    // The loaded medium for an operation; zyn_Error when the job was aborted or no medium is held.
    bea_Medium& LoadedMedium(bool a_checkAbort);
    // Runs a_body under the error completion of the synchronous operations.
    template <typename F> auto Completion(F&& a_body) -> decltype(a_body());
    // a_f applied to the assignment under its lock.
    template <typename F>
    auto ReadResources(F a_f) const -> decltype(a_f(std::declval<const tlx::i_Resource_t&>()))
    {
        std::lock_guard<std::mutex> l(m_resources_x);
        return a_f(m_resources);
    }
    void SetResources(const tlx::i_Resource_t& a_res);

    cmn_ThreadCounter m_threadCounter;
    tlx::i_Resource_t m_resources;
    mutable std::mutex m_resources_x;
    std::shared_ptr<bea_Drive> m_drive_ap;
    mutable std::mutex m_drive_x;
    std::atomic<bool> m_resourcesValid{false};
    cmn_UUID_t m_partID; // under m_ref_x
    tlx::i_Job_var m_job;
    tlx::i_ResourceManager_var m_rm;
    tlx::i_DataCloudAgent_var m_cloudAgent;
    mutable std::mutex m_ref_x;
    // The job data: written by reservation and hand-over on broker threads, read by work threads.
    std::atomic<UInt32_t> m_beaNumber{0};
    UInt32_t m_daemonNumber = 0;
    std::atomic<UInt64_t> m_jobID{0};
    std::atomic<UInt64_t> m_migrationID{0};
    std::atomic<tlx::i_JobType_e> m_jobType{tlx::job_UNKNOWN};
    std::atomic<UInt64_t> m_bufferID{0};
    std::atomic<bool> m_aborted{false};
    std::atomic<bool> m_reserved{false};
    bool m_isDaemon = false;
    bool m_registered = false;
    std::atomic<bool> m_RMResUpdated{false};
    tlx::i_BoolList_t m_openVolList;
    mutable std::mutex m_openVol_x;
    std::mutex m_res_x;
    std::condition_variable m_res_c;
    std::mutex m_job_x;
    std::mutex m_recallJob_x;
    std::mutex m_inventory_x;
    std::unique_ptr<cmn_SemaphorePSX> m_sem;
};

// The error completion of the synchronous operations: an own error is mapped to a completion
// status (with the hardware report) and raised as its replacement; any other failure is reported
// as i_UNKNOWN and passed on.
template <typename F> auto i_BackEndAgent_i::Completion(F&& a_body) -> decltype(a_body())
{
    try
    {
        return a_body();
    }
    catch (const zyn_Error& e)
    {
        ThrowBEAError(HandleError(e), e);
    }
    catch (...)
    {
        ReportHWOperation(tlx::i_UNKNOWN);
        throw;
    }
}
