/*
 * Converts a queued request from the IDL job record and back; the way back is not complete, since
 * the request does not keep migID, copies and status.
 */
#include "rm_jobparams.h"

rm_JobParams::rm_JobParams(const tlx::i_JobParams& a_jp, tlx::i_Job_ptr a_job)
    : jobID(a_jp.jobID), iJob(tlx::i_Job::_duplicate(a_job)), jobPriority(a_jp.jobPriority),
      priorityModifier(a_jp.priorityModifier), partName(a_jp.partName.in()),
      partUUID(a_jp.partUUID.in()), partOptions(a_jp.partOptions), jobType(a_jp.jobType),
      bufType(a_jp.bufType), bufId(a_jp.bufId), startTime(static_cast<time_t>(a_jp.startTime)),
      phase(a_jp.phase)
{
}

tlx::i_JobParams rm_JobParams::ToCorba() const
{
    tlx::i_JobParams jp;
    jp.jobID = jobID;
    // Fields the request does not hold get fixed values, here and for copies and status below,
    // because the IDL record's scalars start uninitialised.
    jp.migID = 0;
    jp.jobPriority = jobPriority;
    jp.priorityModifier = priorityModifier;
    jp.partName = partName.c_str();
    jp.partUUID = partUUID.c_str();
    jp.partOptions = partOptions;
    jp.jobType = jobType;
    jp.bufType = bufType;
    jp.bufId = bufId;
    jp.startTime = static_cast<CORBA::Long>(startTime);
    jp.phase = phase;
    jp.copies = 0;
    jp.status = tlx::job_NA;
    return jp;
}
