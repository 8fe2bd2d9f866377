/*
 * Acts as a job that drives a back-end agent through medium operations and lets the controlling
 * code wait for each result. Calls from outside store resources, failures, the agent reference and
 * the completion status under m_mx, then signal m_cv, where the Wait methods sleep. When the agent
 * asks for another medium, a separate thread obtains it from the m_next callback and delivers it
 * or aborts the job. Queries about the job can be held back, or made to report the object as gone,
 * through Unanswering. Between two operations ResetComplete must clear the old result.
 */
#include "peer_migjob.h"

#include <algorithm>

#include <chrono>

#include "zyn_errorcode.h"

peer_MigJob_i::peer_MigJob_i(const tlx::i_JobParams& a_params) : m_params(a_params) {}

peer_MigJob_i::~peer_MigJob_i()
{
    // Calls parked in GetJobId or GetAllResource are let go first. The join is needed because
    // destroying a joinable std::thread terminates the process.
    Unanswering(false);
    if (m_handOver.joinable())
        m_handOver.join();
}

void peer_MigJob_i::SetAgent(tlx::i_BackEndAgent_ptr a_bea)
{
    std::lock_guard<std::mutex> l(m_mx);
    // The argument still belongs to the caller, so the member takes a reference of its own.
    m_bea = tlx::i_BackEndAgent::_duplicate(a_bea);
}

void peer_MigJob_i::SetNext(Next_f a_next)
{
    std::lock_guard<std::mutex> l(m_mx);
    m_next = std::move(a_next);
}

bool peer_MigJob_i::WaitComplete(tlx::i_CompletionStatus_e& a_status, unsigned a_seconds)
{
    std::unique_lock<std::mutex> l(m_mx);
    // On a timeout a_status is left untouched. m_done stays set after a success, so a further wait
    // returns at once with the same status until ResetComplete.
    if (!m_cv.wait_for(l, std::chrono::seconds(a_seconds), [&] { return m_done; }))
        return false;
    a_status = m_status;
    return true;
}

bool peer_MigJob_i::WaitCompleteWatching(tlx::i_CompletionStatus_e& a_status, unsigned a_seconds,
                                         bool& a_agentLost)
{
    // Tells three outcomes apart: true means completed, false with a_agentLost set means the agent
    // is gone, and false without it means the time ran out.
    a_agentLost = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(a_seconds);
    while (std::chrono::steady_clock::now() < end)
    {
        tlx::i_BackEndAgent_var bea;
        {
            std::unique_lock<std::mutex> l(m_mx);
            // Waiting in slices of one second lets the agent be probed between them; a completion
            // still wakes the wait immediately.
            if (m_cv.wait_for(l, std::chrono::seconds(1), [&] { return m_done; }))
            {
                a_status = m_status;
                return true;
            }
            // The reference is copied so that the probe, possibly a remote call, runs without
            // m_mx. Otherwise MediumOperationComplete could not get in to report the result
            // meanwhile.
            bea = tlx::i_BackEndAgent::_duplicate(m_bea);
        }
        try
        {
            // A nil reference counts as lost, so the agent has to be known by the end of the first
            // slice. A system exception from the probe counts as lost too.
            a_agentLost = CORBA::is_nil(bea) || bea->_non_existent();
        }
        catch (const CORBA::SystemException&)
        {
            a_agentLost = true;
        }
        if (a_agentLost)
            return false;
    }
    return false;
}

void peer_MigJob_i::RegisterBEA(tlx::i_BackEndAgent_ptr a_bea, CORBA::Long)
{
    std::lock_guard<std::mutex> l(m_mx);
    m_bea = tlx::i_BackEndAgent::_duplicate(a_bea);
    m_cv.notify_all();
}

tlx::i_BackEndAgent_ptr peer_MigJob_i::WaitAgent(unsigned a_seconds)
{
    std::unique_lock<std::mutex> l(m_mx);
    m_cv.wait_for(l, std::chrono::seconds(a_seconds), [&] { return !CORBA::is_nil(m_bea); });
    // After a timeout this yields nil, since duplicating a nil reference gives nil. The caller
    // owns the returned reference.
    return tlx::i_BackEndAgent::_duplicate(m_bea);
}

void peer_MigJob_i::ResetComplete()
{
    std::lock_guard<std::mutex> l(m_mx);
    m_done = false;
    m_status = tlx::i_UNKNOWN;
}

void peer_MigJob_i::AssignResources(const tlx::i_ResourceList_t& a_resources)
{
    std::lock_guard<std::mutex> l(m_mx);
    // Each assignment is stored twice: m_assigned is a queue that WaitAssigned consumes, while
    // m_held keeps the single resources until Released removes them.
    m_assigned.push_back(a_resources);
    for (CORBA::ULong i = 0; i < a_resources.length(); ++i)
        m_held.push_back(a_resources[i]);
    m_cv.notify_all();
}

void peer_MigJob_i::ResourceAllocFailed(CORBA::Long a_code)
{
    std::lock_guard<std::mutex> l(m_mx);
    m_allocFailed.push_back(static_cast<int>(a_code));
    m_cv.notify_all();
}

bool peer_MigJob_i::WaitAssigned(tlx::i_ResourceList_t& a_resources, int& a_failCode,
                                 unsigned a_seconds)
{
    std::unique_lock<std::mutex> l(m_mx);
    a_failCode = 0;
    if (!m_cv.wait_for(l, std::chrono::seconds(a_seconds),
                       [&] { return !m_assigned.empty() || !m_allocFailed.empty(); }))
        return false;
    // Failures are served before assignments, whatever their order of arrival. With one of each
    // queued, the first call returns false with the code and the second returns the list. A false
    // with code 0 is a timeout.
    if (!m_allocFailed.empty())
    {
        a_failCode = m_allocFailed.front();
        m_allocFailed.pop_front();
        return false;
    }
    a_resources = m_assigned.front();
    m_assigned.pop_front();
    return true;
}

tlx::i_JobParams* peer_MigJob_i::GetJobParams()
{
    return new tlx::i_JobParams(m_params);
}

void peer_MigJob_i::Unanswering(bool a_on, bool a_gone)
{
    std::lock_guard<std::mutex> l(m_mx);
    // Unanswering(true) parks queries; Unanswering(false, true) wakes them to end in
    // OBJECT_NOT_EXIST.
    m_unanswering = a_on;
    m_gone = a_gone;
    m_cv.notify_all();
}

tlx::i_JobID_t peer_MigJob_i::GetJobId()
{
    // Counted before the wait, so a query that is still parked is already included.
    ++m_asked;
    std::unique_lock<std::mutex> l(m_mx);
    m_cv.wait(l, [this] { return !m_unanswering; });
    if (m_gone)
        throw CORBA::OBJECT_NOT_EXIST();
    return m_params.jobID;
}

void peer_MigJob_i::BeforeNextAnswer(std::function<void()> a_hook)
{
    std::lock_guard<std::mutex> l(m_mx);
    m_beforeAnswer = std::move(a_hook);
}

tlx::i_ResourceList_t* peer_MigJob_i::GetAllResource()
{
    std::function<void()> hook;
    {
        std::unique_lock<std::mutex> l(m_mx);
        m_cv.wait(l, [this] { return !m_unanswering; });
        if (m_gone)
            throw CORBA::OBJECT_NOT_EXIST();
        // Swapping with an empty function makes the hook run for one answer only. A call that ends
        // in OBJECT_NOT_EXIST leaves it in place.
        hook.swap(m_beforeAnswer);
    }
    // Runs without m_mx, so the hook may itself call Released or AssignResources; the list is
    // built afterwards and shows such changes.
    if (hook)
        hook();
    std::lock_guard<std::mutex> l(m_mx);
    auto* all = new tlx::i_ResourceList_t;
    if (m_holdNothing)
        return all;
    all->length(CORBA::ULong(m_held.size()));
    for (size_t i = 0; i < m_held.size(); ++i)
        (*all)[CORBA::ULong(i)] = m_held[i];
    return all;
}

void peer_MigJob_i::Released(const tlx::i_ResourceList_t& a_resources)
{
    std::lock_guard<std::mutex> l(m_mx);
    for (CORBA::ULong i = 0; i < a_resources.length(); ++i)
    {
        const tlx::i_Resource_t& r = a_resources[i];
        // Drive and medium must both match. Releasing drive 1 with medium 1 leaves drive 1 with
        // medium 2 held; repeated entries of the pair all go, and an unknown pair is ignored.
        m_held.erase(std::remove_if(m_held.begin(), m_held.end(),
                                    [&](const tlx::i_Resource_t& h) {
                                        return h.driveKey == r.driveKey &&
                                               h.mediumKey == r.mediumKey;
                                    }),
                     m_held.end());
    }
}

void peer_MigJob_i::SetFiles(const tlx::i_FileList_t& a_files)
{
    std::lock_guard<std::mutex> l(m_mx);
    m_files = a_files;
}

void peer_MigJob_i::SetFileIds(const std::vector<tlx::i_FileID_t>& a_ids)
{
    tlx::i_FileList_t list;
    list.length(CORBA::ULong(a_ids.size()));
    for (size_t i = 0; i < a_ids.size(); ++i)
    {
        // The index is the position in a_ids, from 0: three ids get 0, 1 and 2.
        list[CORBA::ULong(i)].fileIdx = tlx::i_Index_t(i);
        list[CORBA::ULong(i)].fileID = a_ids[i];
    }
    // SetFiles takes m_mx itself, so the list is built without holding it.
    SetFiles(list);
}

tlx::i_FileList_t* peer_MigJob_i::GetFiles()
{
    std::lock_guard<std::mutex> l(m_mx);
    return new tlx::i_FileList_t(m_files);
}

void peer_MigJob_i::SetFSC(tlx::i_FSC_ptr a_fsc)
{
    std::lock_guard<std::mutex> l(m_mx);
    m_fsc = tlx::i_FSC::_duplicate(a_fsc);
}

tlx::i_FSC_ptr peer_MigJob_i::GetFSC()
{
    std::lock_guard<std::mutex> l(m_mx);
    return tlx::i_FSC::_duplicate(m_fsc.in());
}

void peer_MigJob_i::GetNewResources(CORBA::Long)
{
    ++m_newRes;
    std::lock_guard<std::mutex> l(m_mx);
    if (!m_next)
        throw tlx::i_ZynException(tlx::et_ZYN_ERROR, ie_PRECONDITION, "peer_MigJob_i",
                                  "no more media", 0);
    // The previous hand-over has to be joined first, because assigning to a joinable std::thread
    // terminates the process.
    if (m_handOver.joinable())
        m_handOver.join();
    // The agent waits for the hand-over; it comes on a call of its own, as from a real job.
    tlx::i_BackEndAgent_var bea = m_bea;
    // The thread gets its own copies of callback and reference, so it needs neither m_mx nor the
    // members, and a later SetNext does not affect it.
    Next_f next = m_next;
    m_handOver = std::thread(
        [bea, next]
        {
            try
            {
                // An empty optional means there is no further medium, and the agent is told to
                // abort instead of being left waiting.
                std::optional<tlx::i_Resource_t> res = next();
                if (res)
                    bea->UseResources(*res, false);
                else
                    bea->AbortJob();
            }
            catch (const CORBA::Exception&)
            {
                // The agent's own wait ends at its abort test; nothing to hand over.
                try
                {
                    // This attempt may fail as well, for instance when the agent is unreachable.
                    // The exception is swallowed because one leaving the thread function would end
                    // the process.
                    bea->AbortJob();
                }
                catch (const CORBA::Exception&)
                {
                }
            }
        });
}

void peer_MigJob_i::MediumOperationComplete(CORBA::Long, tlx::i_CompletionStatus_e a_status)
{
    std::lock_guard<std::mutex> l(m_mx);
    // Status and flag change under one lock, so a woken waiter sees them together.
    m_status = a_status;
    m_done = true;
    m_cv.notify_all();
}

void peer_MigJob_i::SetStatus(tlx::i_JobStatus_e a_status)
{
    // Only a forced abort leaves a trace; other states are dropped and do not clear it.
    if (a_status == tlx::job_FORCED_ABORT)
        m_forced = true;
}
