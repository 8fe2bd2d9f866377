// Inspection of the request queue and changes of a job's priority modifier and phase.
#include "i_rm_impl.h"

namespace
{

// Serves queries about the request queue and passes priority and phase changes on to it. The
// queries read entries from m_queue, and Fill and Convert turn them into an IDL sequence that the
// caller then owns; the query by medium selects entries itself and so calls Fill directly. The two
// setters hand their values to m_queue, and of these only the priority change also activates the
// queue. The operations run their bodies inside ipc_ServantFrame.
void Fill(tlx::i_JobParams& a_rec, const rm_JobParams& a_e)
{
    ipc_Init::JobParamsInit(a_rec);
    a_rec.jobID = a_e.jobID;
    a_rec.jobPriority = a_e.jobPriority;
    a_rec.priorityModifier = a_e.priorityModifier;
    // Assigning a const char* to a CORBA string member copies the text, so the record does not
    // depend on how long a_e lives.
    a_rec.partName = a_e.partName.c_str();
    a_rec.partUUID = a_e.partUUID.c_str();
    a_rec.partOptions = a_e.partOptions;
    a_rec.jobType = a_e.jobType;
    a_rec.bufType = a_e.bufType;
    a_rec.bufId = a_e.bufId;
    a_rec.startTime = static_cast<tlx::i_Time_t>(a_e.startTime);
    a_rec.phase = a_e.phase;
}

tlx::i_JobParamsSeq_t* Convert(const std::vector<rm_JobParams>& a_entries)
{
    // The _var owns the sequence until _retn() hands it over, so an exception in Fill does not
    // leak it.
    tlx::i_JobParamsSeq_t_var seq = new tlx::i_JobParamsSeq_t;
    seq->length(static_cast<CORBA::ULong>(a_entries.size()));
    for (size_t i = 0; i < a_entries.size(); ++i)
    {
        Fill(seq[static_cast<CORBA::ULong>(i)], a_entries[i]);
    }
    return seq._retn();
}

} // namespace

tlx::i_JobParamsSeq_t* i_ResourceManager_i::GetAllJobs()
{
    rm_OP_ID_m(GetAllJobs);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                const std::vector<rm_JobParams> all = m_queue.GetAllJobs();
                                // An empty queue is no error here: the caller gets an empty
                                // sequence, whereas GetJob throws.
                                if (all.empty())
                                {
                                    log_DBG_m(dbg_DETAIL, "No Jobs found");
                                }
                                return Convert(all);
                            });
}

tlx::i_JobParamsSeq_t* i_ResourceManager_i::GetJob(tlx::i_JobID_t a_jobID)
{
    rm_OP_ID_m(GetJob);
    return ipc_ServantFrame(
        s_fnID_,
        [&]
        {
            const std::vector<rm_JobParams> jobs = m_queue.GetJob(a_jobID);
            // One job ID can have several entries, because GetResources inserts one per resource
            // for a migration; none at all is an error.
            if (jobs.empty())
            {
                log_DBG_m(dbg_DETAIL, "No Jobs with ID " << a_jobID << " in RM queue");
                throw zyn_Error(ie_JOBNOTFOUND, "No such job in Queue");
            }
            log_DBG_m(dbg_DETAIL, "Found " << jobs.size() << " jobs in rm->queue");
            return Convert(jobs);
        });
}

tlx::i_JobParamsSeq_t* i_ResourceManager_i::GetJobByMedium(const char* a_barcode)
{
    rm_OP_ID_m(GetJobByMedium);
    return ipc_ServantFrame(
        s_fnID_,
        [&]
        {
            tlx::i_JobParamsSeq_t_var seq = new tlx::i_JobParamsSeq_t;
            // Building a std::string from a null pointer is undefined, so null becomes an empty
            // barcode.
            const std::string barcode = (a_barcode != nullptr) ? a_barcode : "";
            tlx::i_Medium_t medium;
            try
            {
                dbo_SelectMedium op(barcode, medium, *m_DBThread);
                op.Execute();
            }
            catch (const zyn_Exception& e)
            {
                log_DBG_m(dbg_DETAIL,
                          "Select medium " << barcode << " failed: " << e.GetFriendly());
                // A failed lookup is answered with an empty sequence, the same answer as for a
                // medium that no entry refers to.
                return seq._retn();
            }
            catch (...)
            {
                log_DBG_m(dbg_DETAIL, "Select medium " << barcode << " failed: Unknown exception");
                return seq._retn();
            }
            for (const rm_JobParams& e : m_queue.GetAllJobs())
            {
                for (const rm_Resource_t& r : e.m_resources)
                {
                    if (static_cast<tlx::i_DBKey_t>(r.mediumKey) == medium.mediumKey)
                    {
                        const CORBA::ULong n = seq->length();
                        // The old length is the index of the new element: with n = 2 the sequence
                        // grows to 3 and seq[2] is filled.
                        seq->length(n + 1);
                        Fill(seq[n], e);
                    }
                }
            }
            return seq._retn();
        });
}

void i_ResourceManager_i::SetPriorityModifier(tlx::i_JobID_t a_jobID, CORBA::Long a_modifier)
{
    rm_OP_ID_m(SetPriorityModifier);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         log_DBG_m(dbg_DETAIL, "Setting Priority mofifier for Job "
                                                   << a_jobID << " to " << a_modifier);
                         m_queue.ModifyPriority(a_jobID, a_modifier);
                         // Wakes the queue at once, so the new modifier need not wait for the next
                         // request or release.
                         m_queue.Activate();
                     });
}

void i_ResourceManager_i::SetPhase(tlx::i_JobID_t a_jobID, tlx::i_Index_t a_phase)
{
    rm_OP_ID_m(SetPhase);
    ipc_ServantFrame(s_fnID_, [&] { m_queue.SetPhase(a_jobID, static_cast<uint32_t>(a_phase)); });
}
