#pragma once
// Stand-in for the job of one migration (tlx::i_Job): gives the agent its parameters, hands over
// the next medium when the agent asks for new resources (on a call of its own, as a job does),
// records a forced abort and waits for the agent's MediumOperationComplete. The resources the
// resource manager assigns (or its refusal) are queued for WaitAssigned. Thread-safe.
#include <omniORB4/CORBA.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "i_bea.h"
#include "i_job.h"

class peer_MigJob_i : public POA_tlx::i_Job
{
public:
    // Gives the next resource to hand over, or nothing when no medium is left.
    using Next_f = std::function<std::optional<tlx::i_Resource_t>()>;

    explicit peer_MigJob_i(const tlx::i_JobParams& a_params);
    ~peer_MigJob_i() override;

    void SetAgent(tlx::i_BackEndAgent_ptr a_bea);
    void SetNext(Next_f a_next);
    void SetNoSplit(bool a_noSplit) { m_noSplit = a_noSplit; }
    // The files GetFiles lists (a replication copy's selection); none at first. SetFileIds
    // numbers the given ids in order.
    void SetFiles(const tlx::i_FileList_t& a_files);
    void SetFileIds(const std::vector<tlx::i_FileID_t>& a_ids);
    // The catalogue GetFSC answers (nil at first).
    void SetFSC(tlx::i_FSC_ptr a_fsc);
    // Waits for MediumOperationComplete; false after a_seconds.
    bool WaitComplete(tlx::i_CompletionStatus_e& a_status, unsigned a_seconds);
    // As WaitComplete, asking the agent every second whether it is there, as a job does: false
    // with a_agentLost set as soon as a call to the agent fails.
    bool WaitCompleteWatching(tlx::i_CompletionStatus_e& a_status, unsigned a_seconds,
                              bool& a_agentLost);
    unsigned NewResourceCalls() const { return m_newRes; }
    // Waits for a job-mode agent's registration; nil after a_seconds.
    tlx::i_BackEndAgent_ptr WaitAgent(unsigned a_seconds);
    // Ready for the next migration of the same job.
    void ResetComplete();
    bool ForcedAbort() const { return m_forced; }
    // Takes the next assignment of the resource manager; false after a_seconds or when the
    // allocation failed (a_failCode set, else 0).
    bool WaitAssigned(tlx::i_ResourceList_t& a_resources, int& a_failCode, unsigned a_seconds);

    // What GetAllResource answers: every resource assigned and not given back (Released), or
    // nothing at all once HoldNothing(true) (a job that has dropped its grants).
    void Released(const tlx::i_ResourceList_t& a_resources);
    void HoldNothing(bool a_nothing) { m_holdNothing = a_nothing; }
    // A job that does not answer: while on, GetJobId and GetAllResource wait (the caller's time-out
    // ends its call); let go with a_gone, they and every later one answer OBJECT_NOT_EXIST, as
    // for a job whose process ended. Asked() counts the GetJobId calls.
    void Unanswering(bool a_on, bool a_gone = false);
    unsigned Asked() const { return m_asked; }
    // Runs a_hook once, in the next GetAllResource before it answers: what happens while the
    // caller waits for the answer.
    void BeforeNextAnswer(std::function<void()> a_hook);

    tlx::i_JobParams* GetJobParams() override;
    tlx::i_JobID_t GetJobId() override;
    tlx::i_ResourceList_t* GetAllResource() override;
    void AssignResources(const tlx::i_ResourceList_t& a_resources) override;
    void ResourceAllocFailed(CORBA::Long a_code) override;
    void ReportResourcesOffline() override {}
    // A job-mode agent registers here; it becomes the agent (WaitAgent).
    void RegisterBEA(tlx::i_BackEndAgent_ptr a_bea, CORBA::Long a_beaNum) override;
    tlx::i_FileList_t* GetFiles() override;
    tlx::i_FSC_ptr GetFSC() override;
    CORBA::Boolean NoSplit() override { return m_noSplit; }
    CORBA::Boolean NoSetSplit() override { return false; }
    void GetNewResources(CORBA::Long a_beaNum) override;
    void MediumOperationComplete(CORBA::Long a_beaNum, tlx::i_CompletionStatus_e a_status) override;
    // A cloud agent's end counts as the medium operation's (WaitComplete).
    void CloudOperationComplete(CORBA::Long a_beaNum, tlx::i_CompletionStatus_e a_status) override
    {
        MediumOperationComplete(a_beaNum, a_status);
    }
    void SetStatus(tlx::i_JobStatus_e a_status) override;

private:
    tlx::i_JobParams m_params;
    tlx::i_FileList_t m_files;
    tlx::i_BackEndAgent_var m_bea;
    Next_f m_next;
    std::thread m_handOver;
    std::mutex m_mx;
    std::condition_variable m_cv;
    bool m_done = false;
    tlx::i_CompletionStatus_e m_status = tlx::i_UNKNOWN;
    std::deque<tlx::i_ResourceList_t> m_assigned;
    std::vector<tlx::i_Resource_t> m_held; // assigned and not released
    std::atomic<bool> m_holdNothing{false};
    bool m_unanswering = false; // guarded by m_mx
    bool m_gone = false;        // guarded by m_mx
    std::atomic<unsigned> m_asked{0};
    std::function<void()> m_beforeAnswer; // guarded by m_mx
    std::deque<int> m_allocFailed;
    tlx::i_FSC_var m_fsc;
    std::atomic<unsigned> m_newRes{0};
    std::atomic<bool> m_forced{false};
    std::atomic<bool> m_noSplit{false};
};
