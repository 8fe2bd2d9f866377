/*
 * Runs an optical disc drive through the library's CORBA interface: it identifies the drive,
 * creates the medium object for a mounted cartridge, and unmounts, ejects or waits for cartridges.
 * Open comes first, since it stores the device path that the other calls pass to the library.
 * Unlock, Eject and Poll work only with isKVL set; Poll then mounts what it finds and builds the
 * medium as Open does. The polling flag, guarded by m_poll_x, lets another thread end a running
 * Poll.
 */
#include "bea_odsdrive.h"

#include "bea_abort.h"
#include "bea_odslif.h"
#include "bea_odsmedium.h"

#include "cmn.h"
#include "ipc.h"

#include <exception>

const char* const bea_ODSDrive::s_className = "bea_ODSDrive";

namespace
{

const char* YesNo(bool a_v)
{
    return a_v ? "yes" : "no";
}

} // namespace

bea_ODSDrive::bea_ODSDrive() = default;

bea_ODSDrive::~bea_ODSDrive() = default;

std::string bea_ODSDrive::BarcodeOf(const std::string& a_serial)
{
    if (a_serial.size() < 9)
        throw zyn_Error(ie_INVALID_ARG, "Cartridge serial number too short for a barcode",
                        "serial number '" + a_serial + "'");
    return a_serial.substr(9, 10);
}

const std::string& bea_ODSDrive::GetVendorID() const
{
    static const std::string s_unknown("Unknown vendor ID");
    return m_devicePath.empty() ? s_unknown : m_vendorID;
}

const std::string& bea_ODSDrive::GetProductID() const
{
    // Static because the method returns a reference: a temporary text would be gone when the
    // caller reads it. The placeholder is returned as long as Open has not stored a product ID.
    static const std::string s_unknown("Unknown product ID");
    return m_productID.empty() ? s_unknown : m_productID;
}

const std::string& bea_ODSDrive::GetProductRevision() const
{
    static const std::string s_unknown("Unknown product revision");
    return m_productRev.empty() ? s_unknown : m_productRev;
}

const std::string& bea_ODSDrive::GetSerialNumber() const
{
    static const std::string s_unknown("Unknown serial number");
    return m_productSeNo.empty() ? s_unknown : m_productSeNo;
}

void bea_ODSDrive::Close()
{
    log_FUNC_CLS_m(bea_ODSDrive, Close);
}

// Makes the medium the drive's current one before Init runs, so an Init that throws leaves it in
// place; a forced Open carries on in that state. The barcode is settled after Init: with isKVL set
// it is derived from the cartridge's serial number and a_barcode is ignored, otherwise a_barcode
// replaces a differing one.
void bea_ODSDrive::NewMedium(const std::string& a_barcode)
{
    SetMedium(new bea_ODSMedium(m_devicePath));
    bea_Medium* medium = GetMedium();
    medium->Init();
    if (g_cmn.envVar.isKVL)
        medium->SetBarcode(BarcodeOf(medium->GetSerialNumber()));
    else if (medium->GetBarcode() != a_barcode)
        medium->SetBarcode(a_barcode);
}

// Throws when the drive cannot be reached or is of another kind, but an empty drive is no error:
// Open then returns without creating a medium. The device path is stored before the checks, the
// identity strings only after all of them passed.
void bea_ODSDrive::Open(const std::string& a_devicePath, bool a_resetMedium,
                        const std::string& a_barcode, bool a_force)
{
    static const log_FunctionID s_fnID_("Open", s_className, __FILE__, __LINE__);
    log_FunctionTracer tracer_(
        s_fnID_, "a_devicePath: " + a_devicePath +
                     " a_resetMedium: " + (a_resetMedium ? "true" : "false") +
                     " a_bc: " + a_barcode + " a_force: " + (a_force ? "true" : "false"));
    if (a_devicePath.empty())
        throw zyn_InternalError(ie_INVALID_ARG, "BUG: Job assigned empty drive device");
    m_devicePath = a_devicePath;

    tlx::i_libsdkinterface_var lif;
    CORBA::Boolean present = false;
    try
    {
        log_DBG_m(dbg_DETAIL, "Resolving Sony library Interface");
        lif = bea_ResolveLIF(false);
        log_DBG_m(dbg_DETAIL, "Checking for medium in the drive.");
        if (ipc_CALL_m(lif->IsMediumPresentinDrive_ODA(m_devicePath.c_str(), present)) != 0)
            throw zyn_Error(ie_FATAL_ERROR, "presence check failed");
    }
    catch (...)
    {
        throw zyn_Error(ie_FATAL_ERROR, "BEA not able to Connect to ODA Drive");
    }
    tlx::i_ODADriveInfo_t_var info;
    try
    {
        if (ipc_CALL_m(lif->GetODAdriveInfo(m_devicePath.c_str(), info.out())) != 0)
            throw zyn_Error(ie_FATAL_ERROR, "drive information failed");
    }
    catch (...)
    {
        throw zyn_Error(ie_FATAL_ERROR, "BEA not able to Connect to ODA Drive to get Driveinfo");
    }
    const std::string model = info->driveModel.in();
    // A case-sensitive search anywhere in the model text, so the letters need not stand at its
    // start.
    if (model.find("ODS") == std::string::npos)
    {
        const std::string text = "Not a ODA drive device, but " + model + " for " + m_devicePath;
        log_WriteEvent(evt_ERROR, text);
        Close();
        throw zyn_Error(ie_BEA_INVDEVTYPE, text);
    }
    log_DBG_m(dbg_DETAIL, "Setting drive information.");
    m_vendorID = "SONY";
    m_productID = model;
    m_productRev = info->firmwareVer.in();
    m_productSeNo = info->serialNo.in();

    // The mounted query goes out only when a cartridge is present. A cartridge that is present but
    // not mounted is treated like an empty drive.
    if (present && lif->IsCartridgeMounted_ODA(m_devicePath.c_str()))
    {
        // An existing medium object is kept unless a reset is asked for; a_barcode is then not
        // looked at.
        if (GetMedium() == nullptr || a_resetMedium)
        {
            try
            {
                NewMedium(a_barcode);
            }
            catch (...)
            {
                // a_force lets the drive open although its medium could not be initialised.
                // Otherwise the cause is replaced by a general fatal error.
                if (!a_force)
                    throw zyn_Error(ie_FATAL_ERROR, "Cannot Initialize ODS Medium");
                log_DBG_m(dbg_LOW, "Medium initialisation failed; ignored (forced open).");
            }
        }
        return;
    }
    log_DBG_m(dbg_DETAIL, "Drive empty OR (not mounted - KVL). Medium not set/init.");
}

// Gives two kinds of failure: the isKVL test stands outside the try and throws to the caller,
// while whatever goes wrong in the unmounting is written as an event and returned as false.
bool bea_ODSDrive::Unlock()
{
    log_FUNC_CLS_m(bea_ODSDrive, Unlock);
    if (!g_cmn.envVar.isKVL)
        throw zyn_Error(ie_NOT_SUPPORTED, "System is not running in no library mode.");
    try
    {
        tlx::i_libsdkinterface_var lif = ipc_CALL_m(bea_ResolveLIF(true));
        CORBA::Long status = 0;
        // A known medium is unmounted by its serial number. Without one, as after an earlier
        // successful Unlock, the device path has to identify the cartridge.
        if (GetMedium() != nullptr)
        {
            const std::string serial = GetMedium()->GetSerialNumber();
            status = ipc_CALL_m(lif->UnmountCartridgeByID_ODA(serial.c_str()));
            if (status != 0)
                throw zyn_Error(ie_FATAL_ERROR, "Unmount failed",
                                "cartridge " + serial + ", status " + std::to_string(status));
            // Reached only after status 0, so a failed unmount keeps the medium object and a retry
            // can again go by the serial number.
            SetMedium(nullptr);
        }
        else
        {
            status = ipc_CALL_m(lif->UnmountCartridge_ODA(m_devicePath.c_str()));
            if (status != 0)
                throw zyn_Error(ie_FATAL_ERROR, "Unmount failed",
                                "drive " + m_devicePath + ", status " + std::to_string(status));
        }
        return true;
    }
    catch (const zyn_BaseException& e)
    {
        log_WriteEvent(evt_ERROR, "Error while unlocking cartridge in drive " + e.GetFriendly());
    }
    catch (const std::exception& e)
    {
        log_WriteEvent(evt_ERROR,
                       std::string("Error while unlocking cartridge in drive ") + e.what());
    }
    catch (...)
    {
        log_WriteEvent(evt_ERROR, "Unknown exception while unlocking the cartridge in drive.");
    }
    return false;
}

// Unmounts before it ejects and never throws; even the exception Unlock raises without isKVL ends
// here as an event and false. If only the eject fails, the cartridge is already unmounted and the
// medium dropped, so a repeated call unmounts by device path.
bool bea_ODSDrive::Eject()
{
    log_FUNC_CLS_m(bea_ODSDrive, Eject);
    try
    {
        tlx::i_libsdkinterface_var lif = ipc_CALL_m(bea_ResolveLIF(true));
        if (!Unlock())
            throw zyn_Error(ie_FATAL_ERROR, "Failed to unlock");
        // This call answers true for success, unlike the unmount calls, where 0 is success.
        if (!ipc_CALL_m(lif->EjectCartridge_ODA(m_devicePath.c_str(), false)))
            throw zyn_Error(ie_FATAL_ERROR, "Failed to eject");
        return true;
    }
    catch (const zyn_BaseException& e)
    {
        log_WriteEvent(evt_ERROR, "Error ejection drive " + e.GetFriendly());
    }
    catch (const std::exception& e)
    {
        log_WriteEvent(evt_ERROR, std::string("Error ejection drive ") + e.what());
    }
    catch (...)
    {
        log_WriteEvent(evt_ERROR, "Unknown exception in ejecting cartridge from drive.");
    }
    return false;
}

// Blocks its thread until a cartridge is mounted, the job is aborted or DisablePoll clears the
// flag. a_loaded is both input and output: it names the medium last reported as loaded and is
// emptied once its removal has been passed on.
void bea_ODSDrive::Poll(i_BackEndAgent_i* a_bea, tlx::i_ResourceManager_var& a_rm,
                        std::string& a_loaded)
{
    log_FUNC_CLS_m(bea_ODSDrive, Poll);
    if (!g_cmn.envVar.isKVL)
        throw zyn_Error(ie_NOT_SUPPORTED, "System is not running in no library mode.");
    log_DBG_m(dbg_DETAIL, "Resolving Sony library Interface");
    tlx::i_libsdkinterface_var lif = ipc_CALL_m(bea_ResolveLIF(true));
    log_DBG_m(dbg_DETAIL, "Checking for medium in the drive.");
    if (lif->IsCartridgeMounted_ODA(m_devicePath.c_str()))
    {
        log_DBG_m(dbg_DETAIL, "There is already a media mounted for drive: "
                                  << m_devicePath
                                  << ". Perform EJECT and then POLL to change the medium.");
        return;
    }
    CORBA::Boolean present = false;
    do
    {
        const CORBA::LongLong status =
            lif->IsMediumPresentinDrive_ODA(m_devicePath.c_str(), present);
        // Only a successful query that finds no cartridge counts as a removal; a failed query says
        // nothing about the drive.
        if (status == 0 && !present && !a_loaded.empty())
        {
            try
            {
                a_rm->MediumEjected(a_loaded.c_str());
                // Cleared after the call and not before: if the resource manager cannot be
                // reached, the name survives for the next pass. Once cleared, the removal is not
                // reported again.
                a_loaded.clear();
            }
            catch (...)
            {
                log_DBG_m(dbg_LOW,
                          "MediumEjected of " << a_loaded << " failed; next pass retries.");
            }
        }
        // Tested before mounting, so that an aborted job does not still mount a cartridge that has
        // just been inserted.
        if (bea_IsAborted(a_bea))
            return;
        if (present)
        {
            try
            {
                if (lif->MountCartridgeByDriveName_ODA(m_devicePath.c_str()) == 0)
                {
                    // The empty barcode is never used: Poll runs only with isKVL set, where
                    // NewMedium takes the barcode from the serial number.
                    NewMedium(std::string());
                    break;
                }
            }
            catch (...)
            {
                log_DBG_m(dbg_LOW, "Mounting the cartridge failed; polling goes on.");
            }
        }
        // Spaces out the queries to the library. The flag is tested after the pass, so one pass
        // runs even when polling is switched off.
        cmn_Thread::Sleep(s_pollPauseSec);
    } while (!bea_IsAborted(a_bea) && IsPolling());
    if (bea_IsAborted(a_bea))
        return;
    log_DBG_m(dbg_DETAIL, "Polling job complete. (bea_IsAborted(a_bea): "
                              << YesNo(bea_IsAborted(a_bea))
                              << ", GetMedium(): " << YesNo(GetMedium() != nullptr)
                              << ", IsPolling(): " << YesNo(IsPolling()) << ")");
    // Sets the flag again for the next Poll, which a DisablePoll that ended this one had cleared.
    // An aborted job returns earlier and leaves the flag as it is.
    EnablePoll();
}

bool bea_ODSDrive::IsPolling()
{
    cmn_MutexLock lock(m_poll_x);
    return m_polling;
}

void bea_ODSDrive::EnablePoll()
{
    cmn_MutexLock lock(m_poll_x);
    m_polling = true;
}

// Clears the flag only when the library reports a mounted cartridge; otherwise it throws and a
// running Poll goes on. With polling already off it returns without asking the library.
void bea_ODSDrive::DisablePoll()
{
    log_FUNC_CLS_m(bea_ODSDrive, DisablePoll);
    // Held during the library calls as well, so IsPolling in the polling thread waits until the
    // decision is made.
    cmn_MutexLock lock(m_poll_x);
    if (!m_polling)
        return;
    tlx::i_libsdkinterface_var lif = ipc_CALL_m(bea_ResolveLIF(true));
    log_DBG_m(dbg_DETAIL, "Checking for medium in the drive.");
    if (!lif->IsCartridgeMounted_ODA(m_devicePath.c_str()))
        throw zyn_Error(ie_FATAL_ERROR, "Media not in drive or not mounted. Media not ready???");
    m_polling = false;
}
