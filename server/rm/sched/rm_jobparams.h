#pragma once
// A queued resource request and the queue's container.

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <string>

#include "i_job.h"
#include "rmdb.h"

class rm_JobParams
{
public:
    // Scalars start at 0 (the builder sets them); the job reference is nil.
    rm_JobParams() = default;
    rm_JobParams(const rm_JobParams&) = default;
    rm_JobParams& operator=(const rm_JobParams&) = default;
    ~rm_JobParams() = default;

    // Takes the request fields of the IDL record (not migID, copies, status) and a duplicate
    // of the job's reference; no resources.
    rm_JobParams(const tlx::i_JobParams& a_jp, tlx::i_Job_ptr a_job);
    // The job record the release operations take.
    tlx::i_JobParams ToCorba() const;

    uint64_t jobID = 0;
    tlx::i_Job_var iJob;
    int32_t jobPriority = 0;
    int32_t priorityModifier = 0;
    std::string partName;
    std::string partUUID;
    uint32_t partOptions = 0;
    tlx::i_JobType_e jobType = tlx::job_UNKNOWN;
    tlx::i_BufType_t bufType = tlx::i_NA;
    uint64_t bufId = 0;
    time_t startTime = 0;
    int32_t phase = 0;
    rm_ResourceTable_t m_resources;
    rm_CopiesPos_v_t m_copiesPosVec;
    // Why the last allocation pass left the request waiting ("" before its first pass).
    std::string waitReason;
    // iJob in string form, for the catalogue's grant rows; made at the request's first allocation.
    std::string jobIOR;
};

// The system job types: they take the system priority of their type and reserve no partition.
inline bool rm_IsSystemJob(tlx::i_JobType_e a_t)
{
    return a_t == tlx::job_ADMIN || a_t == tlx::job_BACKUP || a_t == tlx::job_INIT ||
           a_t == tlx::job_RESYNC || a_t == tlx::job_SCAN || a_t == tlx::job_READSECTOR;
}

// Highest key first; equal keys keep their insertion order.
using rm_AllocQueue_t = std::multimap<int32_t, rm_JobParams, std::greater<int32_t>>;
using rm_AllocQueue_it = rm_AllocQueue_t::iterator;
