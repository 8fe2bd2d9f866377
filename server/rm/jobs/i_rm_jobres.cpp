// The jobs' way into resource scheduling: requests, exchanges, cancellation and release of
// resources, and the copy-status and drive-host queries.
#include <ctime>

#include "i_mif.h"
#include "i_rm_impl.h"

namespace
{

// Turns the jobs' resource requests into queue entries and gives resources back in the database
// and in the queue. The get and exchange operations build rm_JobParams entries from the IDL data
// and insert them into m_queue. The exchanges queue the new request first and then call
// ReleaseResource for the old resources, which also wakes the queue for them. ReleaseResource
// updates the database before the queue. The other operations cancel a request, wake the queue or
// run a single database operation.
void ResetForExchange(rm_Resource_t& a_r, bool a_recall)
{
    // The drive is forgotten in both modes; otherwise the new request would still name the drive
    // that the exchange is about to release.
    a_r.driveKey = 0;
    a_r.driveCtrlDevice.clear();
    a_r.driveIndex.clear();
    // A recall goes on with a given medium, other exchanges leave the medium open. Medium 12,
    // volume 1 stays 12/1 with a_recall set and becomes 0/0 without it, where the two progress
    // flags are reset as well.
    if (!a_recall)
    {
        a_r.mediumKey = 0;
        a_r.medVolNr = 0;
        a_r.resProcessed = false;
        a_r.resMedOpComplete = false;
    }
    // Load and unload details belong to the earlier allocation and go even for a recall, whose
    // medium is still identified by mediumKey and medVolNr.
    a_r.barcode.clear();
    a_r.load = false;
    a_r.loadSlotAddr.clear();
    a_r.loadSlotType = 0;
    a_r.unloadSlotAddr.clear();
    a_r.unloadSlotType = 0;
    a_r.unloadBarcode.clear();
    a_r.unloadMedVolNr = 0;
    // The copied resource may carry the state of the allocation being given up; the new entry has
    // to start as neither allocated, assigned nor released.
    a_r.resAllocated = false;
    a_r.resAssigned = false;
    a_r.resReleased = false;
}

rm_Resource_t FromCorba(const tlx::i_Resource_t& a_r)
{
    rm_Resource_t r;
    r = a_r;
    return r;
}

} // namespace

void i_ResourceManager_i::GetResources(tlx::i_Job_ptr a_job, const tlx::i_JobParams& a_jobParams,
                                       const tlx::i_ResourceList_t& a_resources)
{
    rm_OP_ID_m(GetResources);
    ipc_ServantFrame(
        s_fnID_,
        [&]
        {
            log_DBG_m(dbg_LOW, "RM GetResources invoked for Job:\n"
                                   << ipc_Log::LogJobParams(a_jobParams) << "\n"
                                   << ipc_Log::LogResources(a_resources));
            // Refused before anything is queued. The test also makes the later access to
            // a_resources[0] valid.
            if (a_resources.length() == 0)
            {
                throw zyn_Error(ie_INVALID_TBL_SIZE, "Resource table empty");
            }
            // A migration gets one queue entry per resource, other jobs one entry holding them
            // all. With three resources a migration inserts three entries with the same job ID, a
            // recall one entry with three resources.
            if (a_jobParams.jobType == tlx::job_MIGRATION)
            {
                for (CORBA::ULong i = 0; i < a_resources.length(); ++i)
                {
                    rm_JobParams entry(a_jobParams, a_job);
                    entry.m_resources.push_back(FromCorba(a_resources[i]));
                    m_queue.Insert(entry);
                }
            }
            else
            {
                rm_JobParams entry(a_jobParams, a_job);
                // The priority sent by the job is only an input here: the queue's system state
                // derives the one that is stored from it and the job type.
                entry.jobPriority = m_queue.m_SysState.GetSystemPriority(a_jobParams.jobType,
                                                                         a_jobParams.jobPriority);
                for (CORBA::ULong i = 0; i < a_resources.length(); ++i)
                {
                    entry.m_resources.push_back(FromCorba(a_resources[i]));
                }
                m_queue.Insert(entry);
            }
            // One activation after the last insert covers all entries of the request.
            m_queue.Activate();

            // In this mode a request also asks the management daemon to stop polling for a medium;
            // inventory jobs leave the polling alone.
            if (g_cmn.envVar.GetOperationMode() == TLX_NO_LA_MODE &&
                a_jobParams.jobType != tlx::job_INVENTORY)
            {
                log_DBG_m(dbg_LOW, "Aborting polling for medium.");
                try
                {
                    CORBA::Object_var obj = ipc_Corba::ResolveMIF(g_cmn.si.hostName, true);
                    tlx::i_ManagementInterface_var mif =
                        tlx::i_ManagementInterface::_narrow(obj.in());
                    // _narrow yields nil when the object does not support the interface. The
                    // exception thrown here is caught just below, so it ends the attempt but not
                    // the request.
                    if (CORBA::is_nil(mif.in()))
                    {
                        throw zyn_Error(ie_IPC_ORB_EXCEPTION, "No management daemon");
                    }
                    mif->AbortPolling();
                }
                catch (...)
                {
                    // The request is already queued and the queue awake, so a failed abort is
                    // logged and the job does not see it.
                    log_DBG_m(dbg_LOW, "Failed to abort polling for medium.");
                }
            }

            const tlx::i_JobType_e t = a_jobParams.jobType;
            // For these three job types the first resource's number decides: a job_MIGCOPY list
            // starting with resNum 0 counts as the read side, one starting with resNum 1 does not.
            // A job_RECALL qualifies whatever the number.
            const bool readSide =
                (t == tlx::job_REPLACE || t == tlx::job_MIGCOPY || t == tlx::job_BCKGRND_RECALL) &&
                a_resources[0].resNum == 0;
            if (t == tlx::job_RECALL || readSide)
            {
                for (CORBA::ULong i = 0; i < a_resources.length(); ++i)
                {
                    // Key 0 means that the request names no medium, so there is no volume whose
                    // request time could be set.
                    if (a_resources[i].mediumKey == 0)
                    {
                        continue;
                    }
                    // The try block sits inside the loop so that a failed update of one volume
                    // does not keep the others from being updated.
                    try
                    {
                        dbo_MediumVol_SetLastRequestTime op(
                            static_cast<int32_t>(a_resources[i].mediumKey),
                            static_cast<int32_t>(a_resources[i].medVolNr),
                            static_cast<int32_t>(time(nullptr)), *m_DBThread);
                        op.Execute();
                    }
                    catch (const zyn_Exception& e)
                    {
                        // The database record raises own exceptions where the servant operation
                        // would raise the IDL one; both mean the same failed update.
                        log_WriteEvent(evt_WARNING, "Unable to update resource request time: " +
                                                        e.GetContext() + e.GetDetailed());
                    }
                }
            }
        });
}

void i_ResourceManager_i::ExchangeResources(tlx::i_Job_ptr a_job,
                                            const tlx::i_JobParams& a_jobParams,
                                            const tlx::i_ResourceList_t& a_resources)
{
    rm_OP_ID_m(ExchangeResources);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         log_DBG_m(dbg_LOW, "RM ExchangeResources invoked for Job:\n"
                                                << ipc_Log::LogJobParams(a_jobParams) << "\n"
                                                << ipc_Log::LogResources(a_resources));
                         // Thrown before anything is queued or released, so a refused exchange
                         // leaves the job's resources as they were.
                         if (a_resources.length() == 0)
                         {
                             throw zyn_Error(ie_INVALID_TBL_SIZE, "Resource table empty");
                         }
                         // A migration takes one entry per resource, as in GetResources, so that no
                         // resource is lost after the old ones were given back.
                         // Each entry is queued as soon as it is made: a request the queue
                         // refuses (its partition unknown) costs one entry, not one per resource.
                         const bool perResource = a_jobParams.jobType == tlx::job_MIGRATION;
                         const CORBA::ULong n = a_resources.length();
                         for (CORBA::ULong first = 0; first < n;)
                         {
                             // The inner loop advances first up to end. With three resources a
                             // migration sees end = 1, 2, 3 and queues three entries; other jobs
                             // see end = 3 at once and queue one entry with all three.
                             const CORBA::ULong end = perResource ? first + 1 : n;
                             rm_JobParams entry(a_jobParams, a_job);
                             entry.jobPriority = m_queue.m_SysState.GetSystemPriority(
                                 a_jobParams.jobType, a_jobParams.jobPriority);
                             for (; first < end; ++first)
                             {
                                 rm_Resource_t r = FromCorba(a_resources[first]);
                                 // Only the copy r is reset. a_resources must keep its drive and
                                 // medium keys, because ReleaseResource needs them below to know
                                 // what to give back.
                                 ResetForExchange(r, false);
                                 entry.m_resources.push_back(r);
                             }
                             m_queue.Insert(entry);
                         }
                         // Comes after the inserts, so an exception from Insert leaves the old
                         // resources with the job. It also activates the queue, which is why there
                         // is no Activate call here.
                         ReleaseResource(a_jobParams, a_resources);
                     });
}

void i_ResourceManager_i::GetRecallResources(tlx::i_Job_ptr a_job,
                                             const tlx::i_JobParams& a_jobParams,
                                             const tlx::i_Resource_t& a_resources)
{
    rm_OP_ID_m(GetRecallResources);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         // LogResources takes a list, so the single resource is wrapped in one of
                         // length 1 for the log.
                         tlx::i_ResourceList_t one;
                         one.length(1);
                         one[0] = a_resources;
                         log_DBG_m(dbg_LOW, "RM GetRecallResources invoked for Job:\n"
                                                << ipc_Log::LogJobParams(a_jobParams) << "\n"
                                                << ipc_Log::LogResources(one));
                         rm_JobParams entry(a_jobParams, a_job);
                         // Queued as the job sent it: this is a first request, so there is no
                         // earlier allocation to reset as in ExchangeRecallResources.
                         entry.m_resources.push_back(FromCorba(a_resources));
                         m_queue.Insert(entry);
                         m_queue.Activate();
                     });
}

void i_ResourceManager_i::ExchangeRecallResources(tlx::i_Job_ptr a_job,
                                                  const tlx::i_JobParams& a_jobParams,
                                                  const tlx::i_Resource_t& a_relResources,
                                                  const tlx::i_Resource_t& a_getResources)
{
    rm_OP_ID_m(ExchangeRecallResources);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         // This list serves both the log and the ReleaseResource call at the end;
                         // the second one, get, is only logged.
                         tlx::i_ResourceList_t rel;
                         rel.length(1);
                         rel[0] = a_relResources;
                         tlx::i_ResourceList_t get;
                         get.length(1);
                         get[0] = a_getResources;
                         log_DBG_m(dbg_LOW, "RM ExchangeRecallResources invoked for Job:\n"
                                                << ipc_Log::LogJobParams(a_jobParams) << "\n"
                                                << ipc_Log::LogResources(rel) << "\n"
                                                << ipc_Log::LogResources(get));
                         rm_JobParams entry(a_jobParams, a_job);
                         rm_Resource_t r = FromCorba(a_getResources);
                         // With true the medium key and volume survive, so the recall asks again
                         // for the medium named in a_getResources while the drive is left open.
                         ResetForExchange(r, true);
                         entry.m_resources.push_back(r);
                         m_queue.Insert(entry);
                         // Same order as in ExchangeResources: the new request is queued before
                         // the old resource is given back, and the release wakes the queue.
                         ReleaseResource(a_jobParams, rel);
                     });
}

void i_ResourceManager_i::CancelGetResource(tlx::i_JobID_t a_jobId)
{
    rm_OP_ID_m(CancelGetResource);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         m_queue.Remove(a_jobId);
                         // Requests that waited behind the removed one can be looked at now
                         // instead of at the next request or release.
                         m_queue.Activate();
                     });
}

// Gives the resources back first in the database, then in the queue, and wakes the queue last. The
// database operation reports through givenBack what an earlier run had already released, and the
// queue is handed that list so as not to count it twice. If the database step fails, the queue
// still releases the resources and is woken before the caller gets the exception. The exchange
// operations call this method directly, after queuing the new request.
void i_ResourceManager_i::ReleaseResource(const tlx::i_JobParams& a_jobParams,
                                          const tlx::i_ResourceList_t& a_resources)
{
    rm_OP_ID_m(ReleaseResource);
    ipc_ServantFrame(
        s_fnID_,
        [&]
        {
            log_DBG_m(dbg_LOW, "RM ReleaseResources invoked for Job:\n"
                                   << ipc_Log::LogJobParams(a_jobParams) << "\n"
                                   << ipc_Log::LogResources(a_resources));
            // An empty list releases nothing, but still wakes the queue.
            const bool diskRecall = a_jobParams.jobType == tlx::job_RECALL &&
                                    (a_resources.length() == 0 || a_resources[0].mediumFamily == 4);
            // What this job's release gave back in an earlier run (the kill came before its
            // answer) is neither released nor counted again: the job's retry goes on from there.
            std::vector<uint32_t> givenBack;
            // What an agent not heard from since the restart may still write on is not free.
            std::vector<uint32_t> agentHeld;
            // A recall with an empty list, or whose first resource has mediumFamily 4, has no
            // database step; givenBack then stays empty. The length is tested before element 0 is
            // read, so an empty list is never indexed.
            if (!diskRecall)
            {
                try
                {
                    // Must run before the release is built, since the operation takes the result
                    // as input. It stands inside the try so that a failure here also reaches the
                    // queue release in the handler.
                    agentHeld = HeldByUnansweredAgent(a_jobParams.jobID, a_resources);
                    dbo_ReleaseJobResources op(a_jobParams.jobID, a_jobParams.jobType, a_resources,
                                               givenBack, agentHeld, *m_DBThread);
                    op.Execute();
                }
                catch (...)
                {
                    log_ERR_ID_m(s_fnID_, log_WARNING, "Failed to dbo_ReleaseResources()!");
                    givenBack.clear(); // the failed record changed nothing
                    // The queue lets go of the resources even though the database did not, so its
                    // entries do not go on holding them for a job that has given them up.
                    m_queue.ReleaseJobResources(a_jobParams, a_resources, givenBack);
                    m_queue.Activate();
                    // Rethrows the original exception to the caller and leaves before the common
                    // release below, so the queue is not released twice.
                    throw;
                }
                // Runs only once the release has been recorded, and with the same agentHeld list
                // that the record was given.
                GiveBackIfAnswered(a_jobParams.jobID, a_resources, agentHeld);
            }
            for (uint32_t i : givenBack)
            {
                log_DBG_m(dbg_LOW, "Resource " << i << " of job " << a_jobParams.jobID
                                               << " was given back before the restart.");
            }
            m_queue.ReleaseJobResources(a_jobParams, a_resources, givenBack);
            // Woken last, when both the database and the queue's own entries show the release.
            m_queue.Activate();
        });
}

void i_ResourceManager_i::ReleaseRedundantResources(const tlx::i_ResourceList_t& a_resources)
{
    rm_OP_ID_m(ReleaseRedundantResources);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         // No job is involved, hence job_UNKNOWN. Only the database is changed:
                         // the queue is neither updated nor woken here.
                         dbo_ReleaseResources op(tlx::job_UNKNOWN, a_resources, *m_DBThread, true);
                         op.Execute();
                     });
}

void i_ResourceManager_i::ReleaseMagazineResources(const char* a_libraryName)
{
    rm_OP_ID_m(ReleaseMagazineResources);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         // A null library name is passed on as an empty string, because
                         // std::string cannot be built from a null pointer.
                         dbo_ReleaseMagazineResources op(
                             std::string(a_libraryName != nullptr ? a_libraryName : ""),
                             *m_DBThread);
                         op.Execute();
                     });
}

void i_ResourceManager_i::UseNewResource()
{
    rm_OP_ID_m(UseNewResource);
    // Changes no entry; it just makes the queue look again at what is waiting.
    ipc_ServantFrame(s_fnID_, [&] { m_queue.Activate(); });
}

tlx::i_Status_t i_ResourceManager_i::GetCopyStatus(const tlx::i_MediumPos_v_t& a_copyPos)
{
    rm_OP_ID_m(GetCopyStatus);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                log_DBG_m(dbg_DETAIL,
                                          "Copying from i_MediumPos_v_t to rm_MediumPos_t");
                                std::vector<rm_MediumPos_t> pos;
                                for (CORBA::ULong i = 0; i < a_copyPos.length(); ++i)
                                {
                                    const tlx::i_MediumPos_t& p = a_copyPos[i];
                                    // position is an IDL union, and sectorPos() may only be read
                                    // when the discriminator says i_Sector. Other kinds are left
                                    // out, so pos can be shorter than the input: three positions,
                                    // one of them of another kind, give two.
                                    if (p.position._d() != tlx::i_Sector)
                                    {
                                        continue;
                                    }
                                    const tlx::i_SectorPos_t& s = p.position.sectorPos();
                                    rm_MediumPos_t m;
                                    m.medVolNr = static_cast<int32_t>(s.medVolNum);
                                    m.mediumKey = static_cast<int32_t>(s.mediumKey);
                                    m.blockOffset = static_cast<int32_t>(s.blockOffset);
                                    m.splitOffset = static_cast<int64_t>(p.splitOffset);
                                    m.splitSize = static_cast<int64_t>(p.splitSize);
                                    pos.push_back(m);
                                }
                                log_DBG_m(dbg_DETAIL, "Copying finished");
                                uint32_t status = 0;
                                // The operation gets status by reference, so the value is read
                                // only after Execute.
                                dbo_GetCopyStatus op(pos, status, *m_DBThread);
                                op.Execute();
                                return static_cast<tlx::i_Status_t>(status);
                            });
}

tlx::i_DriveHost_t* i_ResourceManager_i::GetHost(tlx::i_DBKey_t a_driveKey)
{
    rm_OP_ID_m(GetHost);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                // The _var frees the record if Execute throws. inout() lends it to
                                // the operation to be filled, and _retn() passes ownership to the
                                // caller.
                                tlx::i_DriveHost_t_var host = new tlx::i_DriveHost_t;
                                dbo_GetHost op(static_cast<int32_t>(a_driveKey), host.inout(),
                                               *m_DBThread);
                                op.Execute();
                                return host._retn();
                            });
}
