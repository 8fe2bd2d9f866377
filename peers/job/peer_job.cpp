/*
 * Plays the job end of the tlx::i_Job interface in memory: incoming calls are recorded, and
 * queries are answered from values scripted beforehand. Scripts, records and answers share state
 * guarded by m_mx, which is not recursive, so code that holds it must not call another method that
 * locks. Assignments and allocation failures also signal m_cv, on which WaitFor sleeps. Getters
 * return copies, so a result stays fixed while later calls arrive.
 */
#include "peer_job.h"

#include <chrono>

peer_Job_i::peer_Job_i(const tlx::i_JobParams& a_params) : m_params(a_params) {}

std::vector<tlx::i_ResourceList_t> peer_Job_i::Assigned() const
{
    std::lock_guard<std::mutex> l(m_mx);
    return m_assigned;
}

std::vector<int32_t> peer_Job_i::FailCodes() const
{
    std::lock_guard<std::mutex> l(m_mx);
    return m_failCodes;
}

uint32_t peer_Job_i::OfflineReports() const
{
    std::lock_guard<std::mutex> l(m_mx);
    return m_offline;
}

std::vector<int32_t> peer_Job_i::RegisteredAgents() const
{
    std::lock_guard<std::mutex> l(m_mx);
    return m_beas;
}

bool peer_Job_i::WaitFor(size_t a_count, unsigned a_seconds) const
{
    std::unique_lock<std::mutex> l(m_mx);
    // Successes and failures count alike: one assignment plus one failure satisfies a_count 2.
    // Offline reports and agent registrations do not count.
    return m_cv.wait_for(l, std::chrono::seconds(a_seconds),
                         [&] { return m_assigned.size() + m_failCodes.size() >= a_count; });
}

void peer_Job_i::FailAssign(unsigned a_times)
{
    std::lock_guard<std::mutex> l(m_mx);
    // Replaces whatever is left of an earlier script instead of adding to it; 0 cancels it.
    m_failAssign = a_times;
}

void peer_Job_i::SetResources(const tlx::i_ResourceList_t& a_resources)
{
    std::lock_guard<std::mutex> l(m_mx);
    // The flag, not the list's length, selects the scripted answer, so an empty list can be
    // scripted too.
    m_ownResources = true;
    m_resources = a_resources;
}

void peer_Job_i::FailQueries(unsigned a_times)
{
    std::lock_guard<std::mutex> l(m_mx);
    m_failQueries = a_times;
}

// Caller holds m_mx.
void peer_Job_i::FailQueryOnCue()
{
    // GetJobParams and GetAllResource draw on one countdown: after FailQueries(2), one call to
    // each uses it up.
    if (m_failQueries > 0)
    {
        --m_failQueries;
        throw CORBA::COMM_FAILURE(0, CORBA::COMPLETED_NO);
    }
}

tlx::i_JobParams* peer_Job_i::GetJobParams()
{
    std::lock_guard<std::mutex> l(m_mx);
    FailQueryOnCue();
    return new tlx::i_JobParams(m_params);
}

tlx::i_JobID_t peer_Job_i::GetJobId()
{
    std::lock_guard<std::mutex> l(m_mx);
    return m_params.jobID;
}

tlx::i_ResourceList_t* peer_Job_i::GetAllResource()
{
    std::lock_guard<std::mutex> l(m_mx);
    FailQueryOnCue();
    if (m_ownResources)
    {
        return new tlx::i_ResourceList_t(m_resources);
    }
    // Without a scripted list, the recorded assignments are joined in arrival order, duplicates
    // included: lists of 2 and 1 entries give 3.
    auto* all = new tlx::i_ResourceList_t;
    for (const tlx::i_ResourceList_t& list : m_assigned)
    {
        for (CORBA::ULong i = 0; i < list.length(); ++i)
        {
            const CORBA::ULong n = all->length();
            all->length(n + 1);
            (*all)[n] = list[i];
        }
    }
    return all;
}

void peer_Job_i::AssignResources(const tlx::i_ResourceList_t& a_resources)
{
    std::lock_guard<std::mutex> l(m_mx);
    // A scripted failure throws before anything is recorded, so it neither shows in Assigned nor
    // counts for WaitFor. After FailAssign(2), the third call is the first one stored.
    if (m_failAssign > 0)
    {
        --m_failAssign;
        throw CORBA::COMM_FAILURE(0, CORBA::COMPLETED_NO);
    }
    m_assigned.push_back(a_resources);
    m_cv.notify_all();
}

void peer_Job_i::ResourceAllocFailed(CORBA::Long a_errorCode)
{
    std::lock_guard<std::mutex> l(m_mx);
    m_failCodes.push_back(a_errorCode);
    m_cv.notify_all();
}

void peer_Job_i::ReportResourcesOffline()
{
    std::lock_guard<std::mutex> l(m_mx);
    ++m_offline;
}

void peer_Job_i::RegisterBEA(tlx::i_BackEndAgent_ptr, CORBA::Long a_beaNum)
{
    std::lock_guard<std::mutex> l(m_mx);
    m_beas.push_back(a_beaNum);
    m_cv.notify_all();
}

tlx::i_FileList_t* peer_Job_i::GetFiles()
{
    std::lock_guard<std::mutex> l(m_mx);
    return new tlx::i_FileList_t(m_files);
}

void peer_Job_i::SetFiles(const tlx::i_FileList_t& a_files)
{
    std::lock_guard<std::mutex> l(m_mx);
    m_files = a_files;
}

void peer_Job_i::SetPartOptions(uint32_t a_options)
{
    std::lock_guard<std::mutex> l(m_mx);
    m_params.partOptions = a_options;
}
tlx::i_FSC_ptr peer_Job_i::GetFSC()
{
    return tlx::i_FSC::_nil();
}
CORBA::Boolean peer_Job_i::NoSplit()
{
    return false;
}
CORBA::Boolean peer_Job_i::NoSetSplit()
{
    return false;
}
void peer_Job_i::GetNewResources(CORBA::Long) {}
void peer_Job_i::MediumOperationComplete(CORBA::Long, tlx::i_CompletionStatus_e) {}
void peer_Job_i::CloudOperationComplete(CORBA::Long, tlx::i_CompletionStatus_e) {}
void peer_Job_i::SetStatus(tlx::i_JobStatus_e) {}
