/*
 * Opens a Blu-ray drive: it opens the device, waits for readiness, checks the device type and then
 * creates the medium object, unless the drive is empty.
 */
#include "bea_bddrive.h"

#include "bea_bdmedium.h"

#include "cmn.h"
#include "scsi_io.h"

const char* const bea_BDDrive::s_className = "bea_BDDrive";

bea_BDDrive::bea_BDDrive() = default;

bea_BDDrive::~bea_BDDrive() = default;

bea_DAMedium* bea_BDDrive::NewMedium()
{
    return new bea_BDMedium(m_scsiIO_ap.get());
}

void bea_BDDrive::Open(const std::string& a_scsiID, bool a_resetMedium,
                       const std::string& a_barcode, bool a_force)
{
    static const log_FunctionID s_fnID_("Open", "bea_BDDrive", __FILE__, __LINE__);
    log_FunctionTracer tracer_(
        s_fnID_, "a_scsiID: " + a_scsiID + " a_resetMedium: " + (a_resetMedium ? "true" : "false") +
                     " a_bc: " + a_barcode + " a_force: " + (a_force ? "true" : "false"));
    OpenDevice(a_scsiID);

    bool empty = false;
    log_DBG_m(dbg_NORM, "Waiting the drive to become ready.");
    try
    {
        m_scsiIO_ap->WaitToBecomeReady(true);
    }
    catch (const zyn_Error& e)
    {
        // Without a_force a drive that is not ready is closed again and the error goes to the
        // caller. With it the error is swallowed, and just ie_SCSI_NO_MEDIUM marks the drive as
        // empty.
        if (!a_force)
        {
            log_WriteEvent(evt_ERROR, "Drive not ready.", "", 0, DeviceAddress());
            Close();
            throw;
        }
        if (e.GetError() == ie_SCSI_NO_MEDIUM)
            empty = true;
    }

    const scsi_DeviceType_e type = m_scsiIO_ap->GetDeviceType();
    if (type != dt_ROM)
        RefuseDeviceType(type, a_scsiID);

    // An empty drive counts as opened, but no new medium is created.
    if (empty)
    {
        log_DBG_m(dbg_DETAIL, "Drive empty - medium not set.");
        return;
    }
    // An existing medium object is kept unless a reset is requested.
    if (GetMedium() == nullptr || a_resetMedium)
        CreateMedium(a_barcode, a_force);
}
