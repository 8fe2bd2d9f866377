// The servant's starters of the volume duplication threads.

#include "bea_mediumdup.h"
#include "i_bea_impl.h"

#include "ipc.h"
#include "log.h"

#include <memory>

// Checks the drive and the resource within the caller's call, so those errors reach the caller,
// and leaves the copying to a thread.
void i_BackEndAgent_i::VolDupRead()
{
    static const log_FunctionID s_fnID_("VolDupRead", s_className, __FILE__, __LINE__);
    ipc_ServantFrame(
        s_fnID_,
        [&]
        {
            std::shared_ptr<bea_Drive> drive = GetDriveShared();
            if (!drive)
                throw zyn_Error(ie_NULLPTR, "No drive for the duplication.");
            // The volume in the drive must be the resource's before a thread exists.
            // A copy: UpdateResources may replace the record meanwhile.
            const tlx::i_Resource_t res = GetResources();
            const std::string volText = res.medVolId.in();
            const std::string poolText = res.poolUUID.in();
            cmn_UUID_t volID, poolID;
            // Both texts must parse before VerifyIDs can compare them; the message quotes both, as
            // either may be the bad one.
            if (!volID.TryParse(volText) || !poolID.TryParse(poolText))
                throw zyn_Error(ie_INVALID_ARG, "Volume ID '" + volText + "' or pool ID '" +
                                                    poolText + "' of the resource is no UUID.");
            VerifyIDs(res.barcode.in(), UInt32_t(res.medVolNr), res.blockSize, volID, poolID);
            // The pointer owns the thread object until Start has succeeded, so a failed start
            // frees it. After that, release keeps this scope from deleting an object whose thread
            // is running.
            auto t = std::make_unique<bea_DupReadThread>(*this, drive.get());
            t->Start();
            t.release();
        });
}

void i_BackEndAgent_i::VolDupWrite(tlx::i_VolSize_t a_volSize, CORBA::Boolean a_appendVolume)
{
    static const log_FunctionID s_fnID_("VolDupWrite", s_className, __FILE__, __LINE__);
    ipc_ServantFrame(
        s_fnID_,
        [&]
        {
            log_DBG_m(dbg_DETAIL, "size: " << a_volSize << " append: " << (a_appendVolume ? 1 : 0));
            std::shared_ptr<bea_Drive> drive = GetDriveShared();
            // Tested before the thread object is built, so a missing drive is reported to the
            // caller.
            if (!drive)
                throw zyn_Error(ie_NULLPTR, "No drive for the duplication.");
            auto t = std::make_unique<bea_DupWriteThread>(*this, drive.get(), UInt32_t(a_volSize),
                                                          a_appendVolume != 0);
            // Same hand-over as in VolDupRead: release must follow Start, or a failed start would
            // leak the object.
            t->Start();
            t.release();
        });
}
