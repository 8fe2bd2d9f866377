/*
 * Opens a tape drive for a job, holds it against other agents and attaches an object for the
 * loaded tape. Open works in a fixed order: open the device, reserve it, wait until it is ready,
 * check that it is a tape drive, then build the medium, which sends commands of its own. The
 * medium borrows the device object owned here, so it must not outlive it.
 */
#include "bea_tapedrive.h"

#include "bea_tapemedium.h"

#include "cmn.h"
#include "scsi_io.h"

#include <chrono>
#include <thread>

const char* const bea_TapeDrive::s_className = "bea_TapeDrive";

bea_TapeDrive::bea_TapeDrive() : m_scsiIO_ap(new scsi_LnxSG("", true, false)) {}

bea_TapeDrive::~bea_TapeDrive()
{
    // The medium and its volumes borrow the device object: they go first.
    SetMedium(nullptr);
    m_scsiIO_ap.reset();
}

void bea_TapeDrive::Open(const std::string& a_scsiID, bool a_resetMedium,
                         const std::string& a_barcode, bool)
{
    static const log_FunctionID s_fnID_("Open", "bea_TapeDrive", __FILE__, __LINE__);
    log_FunctionTracer tracer_(s_fnID_, "a_scsiID: " + a_scsiID + " a_bc: " + a_barcode);
    if (a_scsiID.empty())
        throw zyn_InternalError(ie_INVALID_ARG, "BUG: Job assigned empty SCSI id.");
    m_scsiIO_ap->SetDeviceID(a_scsiID);
    log_EventLogger::SetQualifier(a_scsiID);
    for (int attempt = 0;; ++attempt)
    {
        try
        {
            m_scsiIO_ap->Open(false);
            // Held before any command that moves or reads the medium: no other agent's
            // commands reach the drive while this one holds it.
            m_scsiIO_ap->Reserve(scsi_ReservationKey(), scsi_IsGoneLocalHolder);
            m_scsiIO_ap->WaitToBecomeReady(true);
            break;
        }
        catch (const zyn_Error& e)
        {
            // Taken before Close, because the event that uses it is written when the device is
            // already closed.
            const std::string address = DeviceAddress();
            Close();
            if (e.GetError() == ie_SCSI_RESERVATION_CONFLICT)
                throw zyn_Error(ie_SCSI_RESERVATION_CONFLICT,
                                "Drive " + a_scsiID + " is reserved by another agent.",
                                e.GetDetailed());
            if (e.GetError() != ie_SCSI_NO_MEDIUM)
                throw;
            // One more attempt is made for a missing medium; the second such failure is reported
            // and thrown. Other errors end the loop at once.
            if (attempt == 0)
            {
                log_DBG_m(dbg_LOW, "ie_SCSI_NO_MEDIUM detected. "
                                       << "\n"
                                       << "Because of possible preceding medium load, "
                                       << "try once more after 10 seconds.");
                std::this_thread::sleep_for(std::chrono::seconds(m_noMediumPause));
                continue;
            }
            // Close has cleared the qualifier, so it is set again for the event below.
            log_EventLogger::SetQualifier(a_scsiID);
            log_WriteEvent(evt_ERROR, "Medium not present in drive.", "", 0, address);
            throw;
        }
    }
    if (m_scsiIO_ap->GetDeviceType() != dt_TAPE)
    {
        const std::string text = "Not a tape drive device, but " +
                                 scsi_GetDeviceTypeText(m_scsiIO_ap->GetDeviceType()) + " for " +
                                 a_scsiID;
        log_WriteEvent(evt_ERROR, text, "", 0, "");
        Close();
        throw zyn_Error(ie_BEA_INVDEVTYPE, text);
    }
    // A medium kept from before stays with its state unless the caller asks for a reset.
    if (GetMedium() == nullptr || a_resetMedium)
    {
        bea_TapeMedium* medium = new bea_TapeMedium(m_scsiIO_ap.get());
        SetMedium(medium);
        // The new medium may have taken a barcode from cartridge memory; where the two differ, the
        // caller's wins.
        if (medium->GetBarcode() != a_barcode)
            medium->SetBarcode(a_barcode);
    }
}

void bea_TapeDrive::Close()
{
    log_FUNC_CLS_m(bea_TapeDrive, Close);
    log_EventLogger::SetQualifier("");
    if (IsDeviceOpen())
        m_scsiIO_ap->Close();
    else
        log_DBG_m(dbg_DETAIL, "Drive not open. Do not perform SCSI close.");
    // Done for an unopened device too, so the next Open builds a new medium.
    SetMedium(nullptr);
}

bool bea_TapeDrive::IsDriveError(tlx::i_CompletionStatus_e a_status)
{
    return a_status == tlx::i_HW_ERROR;
}
