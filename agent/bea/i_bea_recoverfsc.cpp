// The servant's catalogue recovery from the loaded volume (RecoverFSC).

#include "bea_frithread.h"
#include "i_bea_impl.h"

#include "i_pm.h"
#include "ipc.h"
#include "log.h"

#include <limits>
#include <memory>

// Rebuilds a partition's FSC from the loaded medium, from its data or from its FRI, and turns the
// outcome into a completion status. RecoverFSC gets the FSC reference and a starting file id from
// RecoveryCatalogue, lets a bea_FRIThread do the reading, and after a success has
// StoreMaxRecoveredFileID raise the id in the partition record. One file id variable travels by
// reference through these steps, so the store step sees what the run left in it. Errors leave
// RecoverFSC as exceptions when data is read, but mostly become a status when the FRI is read.
tlx::i_FSC_ptr i_BackEndAgent_i::RecoveryCatalogue(const std::string& a_partition,
                                                   UInt64_t& a_maxFileID)
{
    log_FUNC_CLS_m(i_BackEndAgent_i, RecoveryCatalogue);
    CORBA::Object_var obj = ipc_Corba::ResolvePMByPartID(g_cmn.si.pmHostName, a_partition, true);
    tlx::i_PartitionManager_var pm = tlx::i_PartitionManager::_narrow(obj);
    if (!ipc_Corba::IsValidRef(pm))
        throw zyn_Error(ie_NOT_RUNNING, "Partition not ready.");
    tlx::i_FSC_var fsc = ipc_CALL_m(pm->GetFSC());
    if (CORBA::is_nil(fsc))
        throw zyn_Error(ie_NOT_RUNNING, "FSC not accessible.");
    // The id stays 0 unless an earlier recovery left one and the FSC already holds a higher id.
    // With a last id of 500, an FSC maximum of 800 hands out 500, while a maximum of 500 or 300
    // hands out 0.
    a_maxFileID = 0;
    const tlx::i_FileID_t last = ipc_CALL_m(pm->GetLastRecoveredFileID());
    if (last != 0)
    {
        const tlx::i_FileID_t fscMax = ipc_CALL_m(fsc->GetMaxFileID());
        if (fscMax > last)
            a_maxFileID = last;
    }
    // Ownership of the reference passes to the caller, who has to keep it in a _var to release it.
    return fsc._retn();
}

// Raises the recorded id and does not lower it. A zyn_Exception ends here as a warning, so a
// recovery that has already succeeded is not turned into a failure by the bookkeeping after it.
void i_BackEndAgent_i::StoreMaxRecoveredFileID(const std::string& a_partition, UInt64_t a_maxFileID)
{
    log_FUNC_CLS_m(i_BackEndAgent_i, StoreMaxRecoveredFileID);
    try
    {
        tlx::i_ResourceManager_var rm = GetRM();
        tlx::i_Partition_t_var rec = ipc_CALL_m(rm->SelectPartition(a_partition.c_str()));
        // With 700 on record, an id of 650 or 700 makes no update call.
        if (UInt64_t(rec->maxRecoveredFileID) < a_maxFileID)
        {
            // The record takes a signed 32-bit id: a larger one is refused, not wrapped.
            if (a_maxFileID > UInt64_t(std::numeric_limits<CORBA::Long>::max()))
                throw zyn_Error(ie_INVALID_ARG, "File ID " + std::to_string(a_maxFileID) +
                                                    " does not fit the partition record.");
            ipc_CALL_m(
                (rm->MaxRecoveredFileIdSet(a_partition.c_str(), CORBA::Long(a_maxFileID)), 0));
        }
    }
    catch (const zyn_Exception& e)
    {
        log_WriteEvent(evt_WARNING, "Failed to update last recovered file ID (" +
                                        std::to_string(a_maxFileID) + ") for partition " +
                                        a_partition + ". Error: " + e.GetFriendly());
    }
}

tlx::i_CompletionStatus_e i_BackEndAgent_i::RecoverFSC(const char* a_partitionName,
                                                       CORBA::Boolean a_fromData)
{
    static const log_FunctionID s_fnID_("RecoverFSC", s_className, __FILE__, __LINE__);
    return ipc_ServantFrame(
        s_fnID_,
        [&]() -> tlx::i_CompletionStatus_e
        {
            const std::string partition = a_partitionName;
            const bool fromData = a_fromData != 0;
            // Failure is the starting value because the FRI branches below that only log rely on
            // it as their result.
            tlx::i_CompletionStatus_e status = tlx::i_FAILED;
            UInt64_t maxFileID = 0;
            // This share keeps the drive object alive for the whole call. The thread is built with
            // the bare pointer, so it gets a share of its own through KeepDrive before it runs.
            std::shared_ptr<bea_Drive> drive = GetDriveShared();
            if (!drive || drive->GetMedium() == nullptr)
                throw zyn_Error(ie_NULLPTR, "Failed to get loaded medium reference!");

            tlx::i_FSC_var fsc = RecoveryCatalogue(partition, maxFileID);
            log_DBG_m(dbg_LOW, "Recovering FSC of " << partition << " from "
                                                    << (fromData ? "data" : "FRI")
                                                    << ", file id handed in: " << maxFileID);

            try
            {
                auto fri = std::make_unique<bea_FRIThread>(*this, drive.get(), fromData, fsc.in());
                fri->KeepDrive(drive);
                fri->Run(&maxFileID);
                // An abort can also end Run without an exception, so a normal return alone does
                // not prove success.
                status = IsAborted() ? tlx::i_ABORTED : tlx::i_SUCCEDED;
            }
            catch (const zyn_DFError&)
            {
                // A failed data read goes to the caller as the original exception. A failed FRI
                // read falls through and is returned as i_FAILED.
                if (fromData)
                {
                    log_DBG_m(dbg_LOW, "DF Error reported while reading data!");
                    throw;
                }
                log_DBG_m(dbg_LOW, "DF Error reported while reading FRI!");
            }
            catch (const zyn_Error& e)
            {
                if (fromData)
                {
                    log_DBG_m(dbg_LOW,
                              "Got unexpected error while reading data: " << e.GetFriendly());
                    throw;
                }
                // A medium without FRI gets a status of its own, so the caller can tell it from an
                // FRI that could not be read.
                if (e.GetError() == ie_BEA_FRI)
                {
                    log_DBG_m(dbg_LOW, "Medium has no FRI.");
                    status = tlx::i_NO_FRI;
                }
                else
                {
                    log_DBG_m(dbg_LOW, "Error while reading FRI: " << e.GetFriendly());
                }
            }
            catch (...)
            {
                if (fromData)
                {
                    log_DBG_m(dbg_LOW, "Got unexpected error while reading data.");
                    throw;
                }
                log_DBG_m(dbg_LOW, "Unknown error while reading FRI!");
            }
            // Past this point the run was complete; an aborted or failed one must not move the
            // recorded file id.
            if (status != tlx::i_SUCCEDED)
                return status;

            StoreMaxRecoveredFileID(partition, maxFileID);
            // The medium is asked for again after the run and may be null by now. A dirty medium
            // replaces the success status, but the file id has been stored by then.
            bea_Medium* med = drive->GetMedium();
            if (med != nullptr && med->IsDirty())
                status = tlx::i_RES_DIRTY;
            return status;
        });
}
