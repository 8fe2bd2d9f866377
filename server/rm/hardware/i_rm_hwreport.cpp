// Hardware operation reports of the back-end agents: the drive's temperature into the cache,
// the report into the catalogue, then the reaction the catalogue returns. Once the report is
// stored every reaction step runs: a failing step is one warning event and the next one runs.
#include <string>
#include <utility>

#include "cmn_media.h"
#include "i_mif.h"
#include "i_rm_impl.h"
#include "rm_cat.h"

namespace
{

// One reaction step: any failure (converted by the ladder) is the warning event
// a_what + "! Error: " + context + detailed text.
template <class F>
void rm_ReactionStep(const log_FunctionID& a_fnID, const std::string& a_what, F&& a_step)
{
    try
    {
        // The step runs inside the remote-call wrapper so that its failures reach the handlers
        // below as zyn_BaseException where they can be converted; neither handler rethrows, which
        // is what lets the caller go on to its next step.
        ipc_RemoteCall(a_fnID, __LINE__, std::forward<F>(a_step));
    }
    catch (const zyn_BaseException& e)
    {
        log_WriteEvent(evt_WARNING, a_what + "! Error: " + e.GetContext() + e.GetDetailed(), "", 0,
                       "");
    }
    catch (...)
    {
        log_WriteEvent(evt_WARNING, a_what + "! Error: unknown", "", 0, "");
    }
}

std::string rm_StatusUnit(const char* a_prefix, uint32_t a_key, const std::string& a_flags)
{
    // The prefix must end in a space: "Unable to set drive " with key 12 gives "Unable to set
    // drive 12 status flags " followed by the flag text.
    return a_prefix + std::to_string(a_key) + " status flags " + a_flags;
}

} // namespace

void i_ResourceManager_i::RecordHWOperation(const tlx::i_HWOperation_t& a_operation,
                                            rm_OpFitback& a_fitback)
{
    // The operation takes a_fitback at construction, so the caller may read the requested
    // reactions only after Execute has returned. A failure is not caught here and goes to the
    // caller.
    dbo_ReportHWOperation op(a_operation, a_fitback, *m_DBThread);
    op.Execute();
}

void i_ResourceManager_i::ReportHWOperation(const tlx::i_HWOperation_t& a_operation)
{
    rm_OP_ID_m(ReportHWOperation);
    ipc_ServantFrame(
        s_fnID_,
        [&]
        {
            // Both names are turned into std::string so that their contents are compared, not
            // their pointers. The cache is updated only when the two devices are the same, and
            // before the catalogue is written, so it keeps the new values even if the recording
            // below fails.
            if (std::string(a_operation.originCtrlDevice.in()) ==
                std::string(a_operation.driveCtrlDevice.in()))
            {
                m_hwInfoCache.SetDriveHWInfo(a_operation);
            }
            rm_OpFitback fit;
            // This call stands outside rm_ReactionStep on purpose: if it throws, the lambda is
            // left and no reaction runs on an unfilled rm_OpFitback.
            RecordHWOperation(a_operation, fit);

            if (fit.actionRequested != eNoAction)
            {
                rm_ReactionStep(
                    s_fnID_,
                    "Unable to read failed sector of medium " +
                        std::string(a_operation.barcode.in()) + " volume " +
                        std::to_string(a_operation.medVolNr) + " block " +
                        std::to_string(a_operation.blockOffset),
                    [&]
                    {
                        CORBA::Object_var obj = ipc_Corba::ResolveMIF(g_cmn.si.hostName, true);
                        tlx::i_ManagementInterface_var mif =
                            tlx::i_ManagementInterface::_narrow(obj);
                        // _narrow yields nil when the object is not a management interface, and a
                        // nil reference cannot be called. The throw stays within this step and
                        // ends as its warning event.
                        if (CORBA::is_nil(mif))
                        {
                            throw zyn_Error(ie_IPC_RESOLVE, "ReportHWOperation",
                                            "Management daemon not found.");
                        }
                        mif->ReadSector(tlx::i_UIMessageServer::_nil(), a_operation.barcode,
                                        a_operation.medVolNr, a_operation.blockOffset);
                    });
            }
            // The name lookup is a lambda called inside the steps below, so a failed lookup
            // becomes a warning of that step instead of ending the report. This is also why the
            // event texts carry the key: the name is not known yet when they are built.
            const auto driveName = [&]
            {
                tlx::i_Drive_t drive;
                dbo_SelectDriveByKey(rm_CatKey(a_operation.driveKey), drive, *m_DBThread).Execute();
                return std::string(drive.driveName.in());
            };
            // Works like driveName: the barcode comes from the catalogue record of mediumKey, read
            // anew for each step that needs it.
            const auto barcode = [&]
            {
                tlx::i_Medium_t medium;
                dbo_SelectMediumByKey(rm_CatKey(a_operation.mediumKey), medium, *m_DBThread)
                    .Execute();
                return std::string(medium.barcode.in());
            };
            // For drives and media alike the set call comes before the clear call, so for a flag
            // present in both masks the clear is the later request.
            if (fit.setDriveStatusFlag != 0)
            {
                rm_ReactionStep(s_fnID_,
                                rm_StatusUnit("Unable to set drive ", a_operation.driveKey,
                                              tlx_DriveStatusToText(fit.setDriveStatusFlag)),
                                [&]
                                { DriveStatusSet(driveName().c_str(), fit.setDriveStatusFlag); });
            }
            if (fit.clearDriveStatusFlag != 0)
            {
                rm_ReactionStep(
                    s_fnID_,
                    rm_StatusUnit("Unable to clear drive ", a_operation.driveKey,
                                  tlx_DriveStatusToText(fit.clearDriveStatusFlag)),
                    [&] { DriveStatusClear(driveName().c_str(), fit.clearDriveStatusFlag); });
            }
            if (fit.setMediaStatusFlag != 0)
            {
                rm_ReactionStep(s_fnID_,
                                rm_StatusUnit("Unable to set media ", a_operation.mediumKey,
                                              tlx_MediaStatusToText(fit.setMediaStatusFlag)),
                                [&]
                                { MediumStatusSet(barcode().c_str(), fit.setMediaStatusFlag); });
            }
            if (fit.clearMediaStatusFlag != 0)
            {
                rm_ReactionStep(
                    s_fnID_,
                    rm_StatusUnit("Unable to clear media ", a_operation.mediumKey,
                                  tlx_MediaStatusToText(fit.clearMediaStatusFlag)),
                    [&] { MediumStatusClear(barcode().c_str(), fit.clearMediaStatusFlag); });
            }
            log_DBG_m(dbg_NORM, "rm_OpFitback.setLibraryStatusFlag = " << fit.setLibraryStatusFlag);
            if (fit.setLibraryStatusFlag != 0)
            {
                rm_ReactionStep(
                    s_fnID_, "Unable to disable library " + std::to_string(a_operation.libraryKey),
                    [&]
                    {
                        // DisableFailedLib takes a name while the report carries a key, so the
                        // library is read first; if that read fails, nothing is disabled and the
                        // event names the key.
                        tlx::i_Library_t lib;
                        dbo_SelectLibraryByKey(rm_CatKey(a_operation.libraryKey), lib, *m_DBThread)
                            .Execute();
                        DisableFailedLib(lib.libraryName.in(), true);
                    });
            }
        });
}
