// Recovery flags of medium volumes, the recovery state of partitions and the resync candidates.
// A cloud volume holds its partition in recovery while it has cloud FRI waiting for resync.

#include "i_rm_impl.h"
#include "rm_cat.h"

namespace
{

// Compared with a pool's mediaFamily in ExitPartRecovery; pools with another value are skipped
// there, and no cloud volume is looked up for them.
constexpr int32_t c_mfCloud = 8;

} // namespace

// Asks GetCloudResyncCandidates for both lists and answers true when either has an entry. A null
// UUID is turned into an empty name there and matches no directory, so it gives false, as does a
// resync directory that cannot be read.
bool i_ResourceManager_i::HasCloudFRIWaiting(const char* a_cloudVolUUID)
{
    // The _var holders own the two lists that the call allocates and free them on return.
    tlx::StringList_var mig;
    tlx::StringList_var copyMig;
    GetCloudResyncCandidates(a_cloudVolUUID, mig.out(), copyMig.out());
    return mig->length() > 0 || copyMig->length() > 0;
}

void i_ResourceManager_i::SetRecoveryFlag(const char* a_medVolId)
{
    rm_OP_ID_m(SetRecoveryFlag);
    // The text check is passed inside the lambda, so it runs when rm_CatChange calls it and not
    // before.
    rm_CatChange<dbo_SetRecoveryFlag>(
        s_fnID_, *m_DBThread,
        [&] { return std::make_tuple(rm_CatText(a_medVolId, "medium volume id")); });
}

void i_ResourceManager_i::ClearRecoveryFlag(const char* a_medVolId)
{
    rm_OP_ID_m(ClearRecoveryFlag);
    rm_CatChange<dbo_ClearRecoveryFlag>(
        s_fnID_, *m_DBThread,
        [&] { return std::make_tuple(rm_CatText(a_medVolId, "medium volume id")); });
}

void i_ResourceManager_i::MarkFSCRebuildFromMedia(const char* a_partName,
                                                  CORBA::Boolean a_skipBlank)
{
    rm_OP_ID_m(MarkFSCRebuildFromMedia);
    // The trace text is built before the try block, so a null name is replaced by "" here:
    // appending a null pointer to a std::string is undefined.
    const std::string args = std::string(" partName = ") + (a_partName ? a_partName : "") +
                             " a_skipBlank = " + (a_skipBlank ? "true" : "false");
    log_FunctionTracer tracer_(s_fnID_, args);
    try
    {
        // The name check stands inside the try block, so a rejected argument takes the same
        // mapping as a failed database operation.
        dbo_MarkFSCRebuildFromMedia(rm_CatText(a_partName, "partition name"), a_skipBlank != 0,
                                    *m_DBThread)
            .Execute();
    }
    catch (...)
    {
        ipc_MapServantException(s_fnID_);
    }
}

// Follows each cloud volume with waiting FRI to its pool and from there to its partition, then
// hands all names found to one database operation.
void i_ResourceManager_i::RefreshAllPartRecoveryStatus()
{
    rm_OP_ID_m(RefreshAllPartRecoveryStatus);
    ipc_ServantFrame(
        s_fnID_,
        [&]
        {
            // Every nested call is wrapped like a call to another daemon; any failure ends the
            // operation before the database is asked to change anything.
            tlx::i_CloudVolumeSeq_t_var vols = ipc_CALL_m(SelectAllCloudVolumes());
            // A set, because several volumes can lead to the same partition: two waiting volumes
            // of one partition leave a single name.
            std::set<std::string> cloudPartRecoveryList;
            for (CORBA::ULong i = 0; i < vols->length(); ++i)
            {
                const tlx::i_CloudVolume_t& v = vols[i];
                if (!ipc_CALL_m(HasCloudFRIWaiting(v.cloudVolUUID.in())))
                {
                    continue;
                }
                tlx::i_MediaPool_t_var pool = ipc_CALL_m(SelectMediaPoolByKey(v.poolKey));
                tlx::i_Partition_t_var part =
                    ipc_CALL_m(SelectPartitionByUUID(pool->partitionUUIDString.in()));
                cloudPartRecoveryList.insert(part->partitionName.in());
            }
            // Runs with an empty set too, when no volume has anything waiting.
            dbo_RefreshAllPartRecoveryStatus(cloudPartRecoveryList, *m_DBThread).Execute();
        });
}

// Goes from the partition to its pools and from each cloud pool to its volume; the first volume
// with waiting FRI ends the call with an error, before the database is changed.
void i_ResourceManager_i::ExitPartRecovery(const char* a_partName)
{
    rm_OP_ID_m(ExitPartRecovery);
    const std::string args = std::string(" partName = ") + (a_partName ? a_partName : "");
    log_FunctionTracer tracer_(s_fnID_, args);
    try
    {
        // Nested calls are plain: their IDL exceptions reach the caller unchanged.
        const std::string name = rm_CatText(a_partName, "partition name");
        tlx::i_Partition_t_var part = SelectPartition(name.c_str());
        tlx::i_MediaPoolSeq_t_var pools =
            SelectMediaPoolByPartition(part->partitionUUIDString.in());
        for (CORBA::ULong i = 0; i < pools->length(); ++i)
        {
            if (pools[i].mediaFamily != c_mfCloud)
            {
                continue;
            }
            tlx::i_CloudVolume_t_var vol = SelectCloudVolumeByPoolKey(pools[i].mediaPoolKey);
            if (HasCloudFRIWaiting(vol->cloudVolUUID.in()))
            {
                // Thrown inside the try block, so it too passes through ipc_MapServantException.
                throw zyn_Error(
                    ie_PRECONDITION, s_fnID_.GetName(),
                    "Found cloud FRI needing resync. Partition must remain in recovery mode!",
                    true);
            }
        }
        // Reached only when no cloud pool's volume reported waiting FRI; a partition without cloud
        // pools gets here directly.
        dbo_ExitPartRecoveryMode(name, *m_DBThread).Execute();
    }
    catch (...)
    {
        ipc_MapServantException(s_fnID_);
    }
}

tlx::i_MediumSeqByVol_t* i_ResourceManager_i::GetAllResyncCandidates()
{
    rm_OP_ID_m(GetAllResyncCandidates);
    return rm_CatSelect<dbo_SelectAllResyncCandidates, tlx::i_MediumSeqByVol_t>(
        s_fnID_, *m_DBThread,
        [&]
        {
            log_DBG_m(dbg_LOW, "Select all FSC/RMDB resync candidates");
            // The tuple is empty because this selection takes no argument from the caller.
            return std::make_tuple();
        });
}

tlx::i_MediumSeq_t* i_ResourceManager_i::GetMediaPendingForResync(const char* a_part)
{
    rm_OP_ID_m(GetMediaPendingForResync);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                // Copied into a std::string before the result is built, so a
                                // rejected name ends the call without a query.
                                std::string part = rm_CatText(a_part, "partition");
                                return rm_CatResult<tlx::i_MediumSeq_t>(
                                    [&](tlx::i_MediumSeq_t& a_result)
                                    {
                                        // The operation gets a_result by reference and
                                        // rm_CatResult supplies that sequence, so nothing is
                                        // copied out here after Execute.
                                        dbo_SelectMediaPendingForResync op(a_result, part,
                                                                           *m_DBThread);
                                        op.Execute();
                                    });
                            });
}
