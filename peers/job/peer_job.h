#pragma once
// Stand-in for a job process's i_Job object: records the resource manager's answers and can be
// told to fail AssignResources. Thread-safe; WaitFor blocks until enough answers arrived.

#include <omniORB4/CORBA.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "i_job.h"

class peer_Job_i : public POA_tlx::i_Job
{
public:
    explicit peer_Job_i(const tlx::i_JobParams& a_params);

    // Recorded calls.
    std::vector<tlx::i_ResourceList_t> Assigned() const;
    std::vector<int32_t> FailCodes() const;
    uint32_t OfflineReports() const;
    // Waits until assignments plus failures reach a_count (up to a_seconds); true when they did.
    bool WaitFor(size_t a_count, unsigned a_seconds = 30) const;

    // Script: the next a_times AssignResources calls raise a broker exception (COMM_FAILURE).
    void FailAssign(unsigned a_times);
    // Script: GetAllResource answers this list (instead of what was assigned).
    void SetResources(const tlx::i_ResourceList_t& a_resources);
    // Script: the next a_times GetJobParams or GetAllResource calls raise a broker exception.
    void FailQueries(unsigned a_times);
    // Script: the files GetFiles answers (empty until set) and the partition options of
    // GetJobParams.
    void SetFiles(const tlx::i_FileList_t& a_files);
    void SetPartOptions(uint32_t a_options);

    tlx::i_JobParams* GetJobParams() override;
    tlx::i_JobID_t GetJobId() override;
    tlx::i_ResourceList_t* GetAllResource() override;
    void AssignResources(const tlx::i_ResourceList_t& a_resources) override;
    void ResourceAllocFailed(CORBA::Long a_errorCode) override;
    void ReportResourcesOffline() override;
    void RegisterBEA(tlx::i_BackEndAgent_ptr a_bea, CORBA::Long a_beaNum) override;
    tlx::i_FileList_t* GetFiles() override;
    tlx::i_FSC_ptr GetFSC() override;
    CORBA::Boolean NoSplit() override;
    CORBA::Boolean NoSetSplit() override;
    void GetNewResources(CORBA::Long a_beaNum) override;
    void MediumOperationComplete(CORBA::Long a_beaNum, tlx::i_CompletionStatus_e a_status) override;
    void CloudOperationComplete(CORBA::Long a_beaNum, tlx::i_CompletionStatus_e a_status) override;
    void SetStatus(tlx::i_JobStatus_e a_status) override;

    // Agents that registered with RegisterBEA.
    std::vector<int32_t> RegisteredAgents() const;

private:
    mutable std::mutex m_mx;
    mutable std::condition_variable m_cv;
    tlx::i_JobParams m_params;
    std::vector<tlx::i_ResourceList_t> m_assigned;
    std::vector<int32_t> m_failCodes;
    std::vector<int32_t> m_beas;
    uint32_t m_offline = 0;
    unsigned m_failAssign = 0;
    bool m_ownResources = false;
    tlx::i_ResourceList_t m_resources;
    unsigned m_failQueries = 0;
    tlx::i_FileList_t m_files;
    void FailQueryOnCue();
};
