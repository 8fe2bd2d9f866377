/*
 * Drives a direct-access SCSI optical drive through one device object, from opening to the
 * recognition of the medium in it. Open reserves the device, waits for readiness, sets the caching
 * page and builds the medium object; Poll does that last step on its own when a medium arrives
 * later. Both meet media-lock errors while testing readiness and send them to the same Nemlock
 * recovery methods, which fetch keys from the resource manager, so SetRM has to come first. The
 * recovery leaves its outcome in m_volGuarded and m_KeyNumForUnlock, which are cleared as they are
 * read. The medium object uses the device object of the drive and must be dropped before it.
 */
#include "bea_dadrive.h"

#include "bea_damedium.h"
#include "bea_settings.h"

#include "cmn.h"
#include "ipc.h"
#include "scsi_io.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

const char* const bea_DADrive::s_className = "bea_DADrive";

// Shared by the whole process: each bea_DADrive constructor overwrites it from bea_Settings, and
// Open reads it when it sets up the caching page.
int g_beaDrvCache = 2;

namespace
{

// The status value handed to both MediumStatusSet and MediumStatusClear; the two calls must use
// the same one, or a status set after a failed unlock would not be removed by a later success.
const tlx::i_Status_t s_cannotUnlock = 0x2000;

const char* YesNo(bool a_v)
{
    return a_v ? "yes" : "no";
}

const char* TrueFalse(bool a_v)
{
    return a_v ? "true" : "false";
}

// Text for the settings log; a value other than 2 or 1 reads as "none".
const char* CacheText(int a_mode)
{
    return a_mode == 2 ? "on" : a_mode == 1 ? "off" : "none";
}

} // namespace

// The device object exists from here on, with an empty id until OpenDevice names the device, so
// methods can use m_scsiIO_ap without waiting for an open.
bea_DADrive::bea_DADrive() : m_scsiIO_ap(new scsi_LnxSG("", true, false))
{
    log_FUNC_CLS_m(bea_DADrive, bea_DADrive);
    std::memset(&m_drvSense, 0, sizeof(m_drvSense));
    std::memset(&m_stat, 0, sizeof(m_stat));
    m_openRetryCount = bea_Settings::OpenRetryCount();
    m_openRetrySleep = bea_Settings::OpenRetrySleep();
    const std::string cache = cmn_GetEnvVariable("TLX_BEA_DRV_CACHE");
    g_beaDrvCache = bea_Settings::DriveCache();
    if (cache != "on" && cache != "off" && cache != "none")
    {
        log_DBG_m(dbg_DETAIL, "TLX_BEA_DRV_CACHE invalid value. Setting caching mode to on");
    }
    log_DBG_m(dbg_LOW, "Global settings from environment:"
                           << "\nBEA Open Retry Count: " << m_openRetryCount
                           << "\nBEA Open Retry Sleep: " << m_openRetrySleep
                           << "\nBEA Drive Caching is: " << CacheText(g_beaDrvCache));
    m_locked = false;
    m_volGuarded = false;
}

bea_DADrive::~bea_DADrive()
{
    // The medium and its volumes borrow the device object: they go first.
    SetMedium(nullptr);
    m_scsiIO_ap.reset();
}

// Sleeps a_seconds units of m_msPerSecond: Pause(2) takes 2000 ms by default and 20 ms after
// SetPauseScale(10). The product is formed in 64 bits so that a long pause cannot overflow. The
// busy retries of OpenDevice do not go through here and keep real seconds.
void bea_DADrive::Pause(unsigned a_seconds) const
{
    std::this_thread::sleep_for(std::chrono::milliseconds(UInt64_t(a_seconds) * m_msPerSecond));
}

// Names, opens and reserves the device. Only EBUSY is retried; another system error, or EBUSY on
// the last attempt, becomes ie_SCSI_OPEN. On return the device is open and reserved; when the
// reservation fails it has been closed again.
void bea_DADrive::OpenDevice(const std::string& a_scsiID)
{
    log_FUNC_CLS_m(bea_DADrive, OpenDevice);
    if (a_scsiID.empty())
        throw zyn_InternalError(ie_INVALID_ARG, "BUG: Job assigned empty SCSI id.", true);
    m_scsiIO_ap->SetDeviceID(a_scsiID);
    // Stays set while the device is in use; Close resets it to the empty string.
    log_EventLogger::SetQualifier(a_scsiID);

    for (unsigned n = 0;;)
    {
        try
        {
            m_scsiIO_ap->Open(false);
            break;
        }
        catch (const zyn_SysError& e)
        {
            ++n;
            // n counts failed attempts, so m_openRetryCount is the total number of attempts, not
            // of extra ones. With 150 and a sleep of 1 second there are up to 150 opens and 149
            // sleeps, about two and a half minutes; with 0 or 1 the first EBUSY is final.
            if (e.GetError() == EBUSY && n < m_openRetryCount)
            {
                log_DBG_m(dbg_LOW, "Cannot open drive device " << a_scsiID << ": BUSY -> retry in "
                                                               << m_openRetrySleep << "seconds...");
                std::this_thread::sleep_for(std::chrono::seconds(m_openRetrySleep));
                continue;
            }
            throw zyn_Error(ie_SCSI_OPEN, e.GetFriendly(), false);
        }
    }
    // Held before any command that moves, reads or writes the medium, as a tape drive's.
    try
    {
        m_scsiIO_ap->Reserve(scsi_ReservationKey(), scsi_IsGoneLocalHolder);
    }
    catch (const zyn_Error& e)
    {
        // The device is closed before the error leaves, so a caller that gets an exception from
        // OpenDevice has no open device to clean up. A conflict is reworded to name the drive;
        // other errors pass unchanged.
        m_scsiIO_ap->Close();
        if (e.GetError() == ie_SCSI_RESERVATION_CONFLICT)
            throw zyn_Error(ie_SCSI_RESERVATION_CONFLICT,
                            "Drive " + a_scsiID + " is reserved by another agent.",
                            e.GetDetailed());
        throw;
    }
}

// Never returns: it records the event, closes the device and throws. The event comes before Close,
// which clears the log qualifier that OpenDevice set.
void bea_DADrive::RefuseDeviceType(scsi_DeviceType_e a_type, const std::string& a_scsiID)
{
    const std::string text = "Not a Direct-access drive device, but " +
                             scsi_GetDeviceTypeText(a_type) + " (" + std::to_string(int(a_type)) +
                             ")" + " for " + a_scsiID;
    log_WriteEvent(evt_ERROR, text);
    Close();
    throw zyn_Error(ie_BEA_INVDEVTYPE, text, false);
}

// Both CreateMedium and Poll get their medium here, so an override changes the medium class for
// the two paths at once. The medium receives a plain pointer to the device object, which stays
// owned by the drive.
bea_DAMedium* bea_DADrive::NewMedium()
{
    return new bea_DAMedium(m_scsiIO_ap.get());
}

void bea_DADrive::CreateMedium(const std::string& a_barcode, bool a_force)
{
    log_FUNC_CLS_m(bea_DADrive, CreateMedium);
    try
    {
        bea_DAMedium* medium = NewMedium();
        // Handed to the drive before Init, so that if recognition throws, the handler below can
        // drop it through SetMedium(nullptr).
        SetMedium(medium);
        medium->Init();
        // The name given by the caller wins over the one the medium found for itself; SetBarcode
        // is skipped when they already agree.
        if (medium->GetBarcode() != a_barcode)
            medium->SetBarcode(a_barcode);
    }
    catch (...)
    {
        // A medium that could not be recognised is not kept half-built.
        SetMedium(nullptr);
        if (!a_force)
            throw;
        log_DBG_m(dbg_LOW, "Medium not recognised; forced open goes on without medium.");
    }
}

// Opens the drive in stages: device and reservation, first readiness test, device type, caching
// page, door-close page, second readiness test, medium. Failures of the two mode pages are only
// warnings. The medium object is built only when there is none yet or a_resetMedium asks for a new
// one, because Close leaves the existing one in place.
void bea_DADrive::Open(const std::string& a_scsiID, bool a_resetMedium,
                       const std::string& a_barcode, bool a_force)
{
    static const log_FunctionID s_fnID_("Open", "bea_DADrive", __FILE__, __LINE__);
    log_FunctionTracer tracer_(
        s_fnID_, "a_scsiID: " + a_scsiID + " a_resetMedium: " + TrueFalse(a_resetMedium) +
                     " a_bc: " + a_barcode + " a_force: " + TrueFalse(a_force));
    OpenDevice(a_scsiID);

    bool empty = false;
    log_DBG_m(dbg_NORM, "Waiting the drive to become ready.");
    try
    {
        m_scsiIO_ap->WaitToBecomeReady(true);
    }
    catch (const zyn_Error& e)
    {
        // A media-lock condition gets its recovery here, and a successful one lets Open continue
        // as if the drive had been ready. For ie_SCSI_NO_MEDIUM the handler of this class returns
        // false, so an empty drive fails the open unless a_force is set; with a_force it is
        // remembered in "empty" and Open later returns without a medium.
        const bool ok = HandlNemlockException(e.GetError(), a_barcode);
        if (!a_force && !ok)
        {
            log_DBG_m(dbg_NORM, "Force Flag: " << a_force << ", statusGood: " << ok);
            log_WriteEvent(evt_ERROR, "Drive not ready.", "", 0, DeviceAddress());
            Close();
            throw;
        }
        if (e.GetError() == ie_SCSI_NO_MEDIUM)
            empty = true;
    }

    // The type is checked once the device is open and has been tested for readiness, and before a
    // mode page is touched, so other kinds of device never receive the optical caching settings.
    const scsi_DeviceType_e type = m_scsiIO_ap->GetDeviceType();
    if (type != dt_DISK && type != dt_MOD)
        RefuseDeviceType(type, a_scsiID);

    // The inner handlers log which step failed and rethrow; the outer ones turn the failure into a
    // warning. A drive that rejects the caching page can therefore still be opened.
    try
    {
        data_Mode page(pg_UDO_CACHE, m_scsiIO_ap->GetDeviceFamily());
        try
        {
            cdb_ModeSense sense(page);
            m_scsiIO_ap->Execute(sense, bea_SCSI_TIMEOUT_c);
        }
        catch (const zyn_Error& e)
        {
            log_DBG_m(dbg_NORM, "Failed to read UDO drive caching mode sense page: " << e);
            throw;
        }
        catch (...)
        {
            log_DBG_m(dbg_NORM, "Failed to read UDO drive caching mode sense page!");
            throw;
        }
        const bool enabled = page.GetCaching();
        // Mode 0 leaves the drive as it is and only logs the state just read. Mode 2 enables
        // caching, and another nonzero value disables it.
        if (g_beaDrvCache == 0)
        {
            log_DBG_m(dbg_DETAIL, "bea drive caching set to none. (drive caching is "
                                      << (enabled ? "enabled" : "disabled") << " )");
        }
        else
        {
            const bool on = g_beaDrvCache == 2;
            const char* what = on ? "enable" : "disable";
            try
            {
                // The page still holds what ModeSense returned. It is reset first, so ModeSelect
                // sends a fresh page with the caching choice rather than the data read from the
                // drive.
                page.ResetData();
                page.SetCaching(on);
                cdb_ModeSelect select(page);
                m_scsiIO_ap->Execute(select, bea_SCSI_TIMEOUT_c);
            }
            catch (const zyn_Error& e)
            {
                log_DBG_m(dbg_NORM, "Failed to " << what << " UDO drive caching: " << e);
                throw;
            }
            catch (...)
            {
                log_DBG_m(dbg_NORM, "Failed to " << what << " UDO drive caching!");
                throw;
            }
            log_DBG_m(dbg_DETAIL, "bea drive caching set to " << (on ? "on." : "off."));
        }
    }
    catch (const zyn_Error& e)
    {
        log_ERR_m(log_WARNING, "Failed to (re)set drive caching page: " << e);
    }
    catch (...)
    {
        log_ERR_m(log_WARNING, "Failed to (re)set drive caching page!");
    }

    // Only in this operation mode is the door-close page changed. A drive that does not accept it
    // is still usable, so the failure ends as a warning.
    if (g_cmn.envVar.GetOperationMode() == TLX_NO_LA_MODE)
    {
        log_DBG_m(dbg_DETAIL, "Disabling door close feature...");
        try
        {
            InhibitDoorClose(true);
        }
        catch (const zyn_Error& e)
        {
            log_ERR_m(log_WARNING, "Disabling door close feature failed: " << e);
        }
        catch (...)
        {
            log_ERR_m(log_WARNING, "Disabling door close feature failed!");
        }
    }

    if (empty)
    {
        log_DBG_m(dbg_DETAIL, "Drive empty - medium not set.");
        return;
    }

    log_DBG_m(dbg_NORM, "Waiting the drive to become ready.");
    try
    {
        // Readiness is tested again after the mode pages were written and before the medium is
        // read. Here a_force does not excuse an error: only a successful media-lock recovery lets
        // Open go on.
        m_scsiIO_ap->WaitToBecomeReady(true);
    }
    catch (const zyn_Error& e)
    {
        if (!HandlNemlockException(e.GetError(), a_barcode))
            throw;
    }

    if (GetMedium() == nullptr || a_resetMedium)
        CreateMedium(a_barcode, a_force);
}

// Does nothing beyond clearing the log qualifier when the device is not open, so it can be called
// repeatedly. The medium object is not dropped here.
void bea_DADrive::Close()
{
    log_FUNC_CLS_m(bea_DADrive, Close);
    log_EventLogger::SetQualifier("");
    if (!IsDeviceOpen())
    {
        log_DBG_m(dbg_DETAIL, "Drive not open. Do not perform SCSI close.");
        return;
    }
    // The removal lock is released while the device is still open, since Unlock would otherwise
    // have to open it again for its command. A failed unlock does not keep the device from being
    // closed.
    if (g_cmn.envVar.GetOperationMode() == TLX_NORMAL_MODE && bea_Settings::UnlockDriveOnClose())
    {
        try
        {
            Unlock();
        }
        catch (...)
        {
            log_DBG_m(dbg_NORM, "Failed to unlock the drive.");
        }
    }
    m_scsiIO_ap->Close();
}

scsi_DeviceFamily_e bea_DADrive::GetDeviceFamily()
{
    return m_scsiIO_ap ? m_scsiIO_ap->GetDeviceFamily() : df_UNKNOWN;
}

// Returns a pointer to m_drvSense, which the next call overwrites; callers that need the data
// longer must copy it. A failing command throws, and the buffer is then left zeroed.
const data_Sense_t* bea_DADrive::RequestSense()
{
    log_FUNC_CLS_m(bea_DADrive, RequestSense);
    std::memset(&m_drvSense, 0, sizeof(m_drvSense));
    cdb_RequestSense cmd;
    m_scsiIO_ap->Execute(cmd, bea_SCSI_TIMEOUT_c);
    std::memcpy(&m_drvSense, &cmd.GetSense(), sizeof(m_drvSense));
    return &m_drvSense;
}

// Reads the drive statistics log page into m_stat and returns a pointer to it, valid until the
// next call changes it. The result is nullptr for the two MO families, which are not asked, and
// after an error, so callers must check it.
const data_BinDriveStat_t* bea_DADrive::GetStat()
{
    log_FUNC_CLS_m(bea_DADrive, GetStat);
    const scsi_DeviceFamily_e family = m_scsiIO_ap->GetDeviceFamily();
    if (family == df_DRV_MO || family == df_DRV_MO_SMO)
    {
        log_DBG_m(dbg_DETAIL, "Skipping it on SONY MO drive...");
        return nullptr;
    }
    bool opened = false;
    try
    {
        data_Log page(pg_BINDRIVESTAT, 0, family);
        cdb_LogSense cmd(page, pc_CURCUMUL);
        // A closed device is opened just for this command, and "opened" makes sure that both the
        // success and the error path close it again. A device the caller had open stays open.
        if (!IsDeviceOpen())
        {
            m_scsiIO_ap->Open(true);
            opened = true;
        }
        log_DBG_m(dbg_DETAIL, "Reading drive stats.");
        m_scsiIO_ap->Execute(cmd, bea_SCSI_TIMEOUT_c);
        m_stat = page.GetBinDriveStat();
    }
    catch (const zyn_Exception& e)
    {
        log_WriteEvent(evt_ERROR, std::string("Error getting  pg_BINDRIVESTAT ") + e.what());
        if (opened)
            m_scsiIO_ap->Close();
        return nullptr;
    }
    if (opened)
        m_scsiIO_ap->Close();
    return &m_stat;
}

// Prevents removal of the medium by the drive's own means. A second call returns true without
// sending a command, because m_locked records the earlier success. Errors are reported as false,
// not thrown.
bool bea_DADrive::Lock()
{
    log_FUNC_CLS_m(bea_DADrive, Lock);
    if (m_locked)
        return true;
    try
    {
        cdb_AllowPreventRemoval cmd(true);
        m_scsiIO_ap->Execute(cmd, bea_SCSI_TIMEOUT_c);
        m_locked = true;
        return true;
    }
    catch (const zyn_Exception& e)
    {
        log_WriteEvent(evt_ERROR, std::string("Error locking drive ") + e.what());
        return false;
    }
}

// Allows removal again. The command is sent even if m_locked is false, so a lock left in the drive
// by someone else is released too. A closed device is opened for the command and closed
// afterwards. Failure returns false and leaves m_locked as it was.
bool bea_DADrive::Unlock()
{
    log_FUNC_CLS_m(bea_DADrive, Unlock);
    bool opened = false;
    try
    {
        if (!IsDeviceOpen())
        {
            m_scsiIO_ap->Open(true);
            opened = true;
        }
        cdb_AllowPreventRemoval cmd(false);
        m_scsiIO_ap->Execute(cmd, bea_SCSI_TIMEOUT_c);
        m_locked = false;
    }
    catch (const zyn_Exception& e)
    {
        // An empty drive is an ordinary situation here and gets no error event, though the result
        // is still false.
        if (e.GetError() != ie_SCSI_NO_MEDIUM)
            log_WriteEvent(evt_ERROR, std::string("Error unlocking drive ") + e.what());
        if (opened)
            m_scsiIO_ap->Close();
        return false;
    }
    if (opened)
        m_scsiIO_ap->Close();
    return true;
}

bool bea_DADrive::Eject()
{
    log_FUNC_CLS_m(bea_DADrive, Eject);
    // A drive that prevents removal refuses to unload, so the lock goes first. The result is not
    // checked; if the lock is still in force, the unload command below reports it.
    if (m_locked)
        Unlock();
    try
    {
        cdb_LoadUnload cmd(false);
        m_scsiIO_ap->Execute(cmd, bea_SCSI_TIMEOUT_c);
    }
    catch (const zyn_Exception& e)
    {
        log_WriteEvent(evt_ERROR, std::string("Error ejection drive ") + e.what());
        return false;
    }
    // The medium object is dropped only after the drive accepted the unload. When the command
    // fails, the medium is still in the drive and the object stays.
    SetMedium(nullptr);
    return true;
}

// Reads the page, changes the door setting and writes it back, so the other fields keep the values
// the drive reported. Errors are thrown; Open turns them into warnings.
void bea_DADrive::InhibitDoorClose(bool a_flag)
{
    static const log_FunctionID s_fnID_("InhibitDoorClose", "bea_DADrive", __FILE__, __LINE__);
    log_FunctionTracer tracer_(s_fnID_, std::string("a_flag: ") + TrueFalse(a_flag));
    data_Mode page(pg_UDO1_VNDUNIQUE, m_scsiIO_ap->GetDeviceFamily());
    cdb_ModeSense sense(page);
    m_scsiIO_ap->Execute(sense, bea_SCSI_TIMEOUT_c);
    page.SetDoorClosed(a_flag);
    cdb_ModeSelect select(page);
    m_scsiIO_ap->Execute(select, bea_SCSI_TIMEOUT_c);
    log_DBG_m(dbg_DETAIL, "bea door close set to: " << (a_flag ? "ON" : "OFF"));
}

// ---- media lock

void bea_DADrive::SetRM(tlx::i_ResourceManager_var& a_rm)
{
    m_rm = tlx::i_ResourceManager::_duplicate(a_rm.in());
}

// Reading consumes the flag: after a successful recovery the first call returns true and the next
// one false, until another recovery sets it.
bool bea_DADrive::IsVolGuarded()
{
    const bool guarded = m_volGuarded;
    m_volGuarded = false;
    return guarded;
}

// Also consumed by reading. A nonzero result is the position, counted from 1, of the key in the
// resource manager's list that opened the medium; 0 means that no list search has supplied a key
// since the last read.
UInt32_t bea_DADrive::GetKeyNumberForUnlock()
{
    const UInt32_t n = m_KeyNumForUnlock;
    m_KeyNumForUnlock = 0;
    return n;
}

// Turns a readiness error into a recovery attempt; true means the caller may go on as if the drive
// were ready. The no-key and wrong-key recoveries report failure by throwing, which becomes false
// here, and ie_MEDIUM_CANNOT_UNLOCK also sets the status of the medium in the resource manager.
// Codes unrelated to the media lock return false untouched.
bool bea_DADrive::HandlNemlockException(int a_zynErrorCode, const std::string& a_barcode)
{
    static const log_FunctionID s_fnID_("HandlNemlockException", "bea_DADrive", __FILE__, __LINE__);
    log_FunctionTracer tracer_(s_fnID_, "zynErrorCode: " + std::to_string(a_zynErrorCode));
    switch (a_zynErrorCode)
    {
    case ie_SCSI_NO_NL_KEY_USED:
    case ie_SCSI_NO_NL_WRONG_KEY:
        try
        {
            const bool ok = a_zynErrorCode == ie_SCSI_NO_NL_KEY_USED ? NemlockRecoverNoKey()
                                                                     : NemlockRecoverWrongKey();
            if (ok)
            {
                m_volGuarded = true;
                SetClearMediaCannotUnlockFlag(true, a_barcode);
            }
            return ok;
        }
        catch (const zyn_Error& e)
        {
            if (e.GetError() == ie_MEDIUM_CANNOT_UNLOCK)
            {
                // The key that was reported as wrong is removed from the drive before the medium
                // is marked as not unlockable.
                if (a_zynErrorCode == ie_SCSI_NO_NL_WRONG_KEY)
                    NemlockClearKey();
                SetClearMediaCannotUnlockFlag(false, a_barcode);
            }
            log_DBG_m(dbg_NORM, "Media-lock recovery failed: " << e);
            return false;
        }
    case ie_SCSI_NO_NL_KEY_NEEDED:
        // Outside the try block: an error while clearing the key passes to the caller instead of
        // becoming false.
        return NemlockRecoverClrKey();
    case ie_SCSI_SECURITY_FAULT:
        SetClearMediaCannotUnlockFlag(false, a_barcode);
        return false;
    default:
        return false;
    }
}

// Starts the medium and waits for it. After a key was sent, this is where its effect shows: the
// recovery methods read from the exception of this wait whether the key was wrong, not needed, or
// the medium failed otherwise.
void bea_DADrive::SpinUpAndWait()
{
    cdb_StartStopUnit start(true);
    m_scsiIO_ap->Execute(start, bea_SCSI_TIMEOUT_c);
    m_scsiIO_ap->WaitToBecomeReady(false);
}

// Sends the key and nothing more; the caller must follow with SpinUpAndWait to learn whether it
// fits. Exactly 16 bytes are used, and a shorter item is refused before its buffer is read.
void bea_DADrive::UnlockWithKey(const tlx::i_nlKeyItem_t& a_item)
{
    if (a_item.nlKey.length() < 16)
        throw zyn_Error(ie_MEDIUM_CANNOT_UNLOCK, "Media-lock key item holds no key.");
    cdb_Nemlock unlock(1, 1);
    unlock.SetKey(a_item.nlKey.get_buffer(), 16);
    m_scsiIO_ap->Execute(unlock, bea_SCSI_TIMEOUT_c);
}

// An empty result covers three cases alike: the medium is unknown, no partition came back, or the
// query failed. NemlockRecoverNoKey answers it by trying the key list, NemlockRecoverWrongKey by
// giving up.
std::string bea_DADrive::OwnerPartition(const std::string& a_serial)
{
    log_FUNC_CLS_m(bea_DADrive, OwnerPartition);
    try
    {
        CORBA::Boolean found = false;
        tlx::i_Partition_t_var part;
        ipc_CALL_m((part = m_rm->RMSelectPartitionByMediaSN(a_serial.c_str(), found), 0));
        log_DBG_m(dbg_DETAIL, "Nemlock: Query Status = " << (found ? 1 : 0));
        if (found && part.operator->() != nullptr)
            return std::string(part->partitionUUIDString.in());
    }
    catch (const zyn_BaseException& e)
    {
        log_DBG_m(dbg_DETAIL,
                  "Nemlock: Caught base exception " << e.GetError() << " on RMDB query.");
    }
    catch (const tlx::i_ZynException& e)
    {
        log_DBG_m(dbg_DETAIL, "Nemlock: Caught exception " << e.errorCode << " on RMDB query.");
    }
    return std::string();
}

// Recovery when the medium needs a key and the drive has none: it sends the key of the owning
// partition, or key 1 of the list if no owner is known. It returns true or throws. If the key
// turns out wrong, it goes on into the list search of NemlockRecoverWrongKey.
bool bea_DADrive::NemlockRecoverNoKey()
{
    log_FUNC_CLS_m(bea_DADrive, NemlockRecoverNoKey);
    m_KeyNumForUnlock = 0;
    // Without a single key nothing can be tried, so the method stops before it touches the drive.
    if (m_rm->GetNumNemlockKeys() == 0)
    {
        const std::string text = "Attempt to unlock Nemlocked media failed -- No Keys!";
        log_DBG_m(dbg_DETAIL, "RECOVERY: No Nemlock key used, one required");
        log_ERR_m(log_WARNING, "SCSI RECOVERY: No Nemlock key used, one required");
        log_WriteEvent(evt_ERROR, text);
        throw zyn_Error(ie_MEDIUM_CANNOT_UNLOCK, text, false);
    }
    Pause(1);
    const std::string serial = NemlockGetMediaSerialNumber();
    const std::string part = OwnerPartition(serial);
    m_resyncModeActive = part.empty();
    tlx::i_nlKeyItem_t item;
    ipc_Init::NlKeyItemInit(item);
    if (m_resyncModeActive)
    {
        m_startKeyInList = 2;
        ipc_CALL_m((m_rm->GetNemlockKeyItemNumber(1, item), 0));
    }
    else
    {
        ipc_CALL_m((m_rm->GetNemlockKeyItemUUID(part.c_str(), item), 0));
    }
    log_DBG_m(dbg_DETAIL, "Nemlock: Unlocking with the real Key");
    UnlockWithKey(item);
    try
    {
        SpinUpAndWait();
        // Recorded only for a key from the list; the key of a known owner leaves the number at 0.
        if (m_resyncModeActive)
            m_KeyNumForUnlock = 1;
    }
    catch (const zyn_Error& e)
    {
        switch (e.GetError())
        {
        case ie_SCSI_NO_NL_KEY_NEEDED:
            NemlockRecoverClrKey();
            break;
        case ie_SCSI_NO_NL_WRONG_KEY:
            log_DBG_m(dbg_DETAIL, "Nemlock: Oops, the key didn't work, we must be\n"
                                  "Nemlock: resyncing the media.  Try all of the\n"
                                  "Nemlock: available keys until one works or we fail.");
            // These two members are the input of NemlockRecoverWrongKey: the flag selects its list
            // search and the start value makes it begin at key 1. With three keys it tries 1, 2
            // and 3 until one fits.
            m_resyncModeActive = true;
            m_startKeyInList = 1;
            NemlockRecoverWrongKey();
            break;
        default:
            // The medium did not come ready after the key: it is not unlocked.
            NemlockClearKey();
            throw zyn_Error(ie_MEDIUM_CANNOT_UNLOCK,
                            "Attempt to unlock Nemlocked media failed! " + e.GetFriendly(), false);
        }
    }
    // Cleared on success so that a later wrong-key condition looks up the owner first instead of
    // running through the list.
    m_resyncModeActive = false;
    return true;
}

// Works in two ways. With m_resyncModeActive set, it tries the listed keys in order from
// m_startKeyInList; otherwise it replaces the wrong key in the drive with that of the owning
// partition. Either way it returns true or throws ie_MEDIUM_CANNOT_UNLOCK once the possibilities
// are used up.
bool bea_DADrive::NemlockRecoverWrongKey()
{
    log_FUNC_CLS_m(bea_DADrive, NemlockRecoverWrongKey);
    const UInt32_t n = m_rm->GetNumNemlockKeys();
    log_DBG_m(dbg_DETAIL, "Nemlock: number of keys: " << n);
    if (m_resyncModeActive)
    {
        bool unlocked = false;
        // Keys count from 1, so the test k >= 1 keeps an unset start value of 0 from asking for
        // key 0. With no keys the loop is skipped and the search counts as failed.
        for (UInt32_t k = m_startKeyInList; k >= 1 && k <= n; ++k)
        {
            Pause(1);
            // Each attempt begins with the key cleared, so the one that failed before is gone when
            // the next is sent.
            NemlockClearKey();
            tlx::i_nlKeyItem_t item;
            ipc_Init::NlKeyItemInit(item);
            ipc_CALL_m((m_rm->GetNemlockKeyItemNumber(k, item), 0));
            log_DBG_m(dbg_DETAIL, "Nemlock: Unlocking with the real Key");
            UnlockWithKey(item);
            try
            {
                SpinUpAndWait();
            }
            catch (const zyn_Error& e)
            {
                log_DBG_m(dbg_DETAIL, "Nemlock: key " << k << " failed: " << e.GetError());
                // Whatever the readiness error was, the search moves on to the next key; only
                // running out of keys makes it a failure.
                continue;
            }
            m_KeyNumForUnlock = k;
            unlocked = true;
            break;
        }
        // Reset before the outcome is examined, so the flag is also down when the search ends in
        // the exception.
        m_resyncModeActive = false;
        if (!unlocked)
        {
            NemlockClearKey();
            const std::string text = "Attempt to unlock Nemlocked media failed!";
            log_WriteEvent(evt_ERROR, text);
            throw zyn_Error(ie_MEDIUM_CANNOT_UNLOCK, text, false);
        }
        return true;
    }
    Pause(1);
    const std::string serial = NemlockGetMediaSerialNumber();
    NemlockClearKey();
    const std::string part = OwnerPartition(serial);
    if (part.empty())
    {
        NemlockClearKey();
        const std::string text = std::string("Attempt to unlock Nemlocked media failed! ") +
                                 "No partition assigned to media";
        log_WriteEvent(evt_ERROR, text);
        throw zyn_Error(ie_MEDIUM_CANNOT_UNLOCK, text, false);
    }
    tlx::i_nlKeyItem_t item;
    ipc_Init::NlKeyItemInit(item);
    ipc_CALL_m((m_rm->GetNemlockKeyItemUUID(part.c_str(), item), 0));
    log_DBG_m(dbg_DETAIL, "Nemlock: WooHoo!! Unlocking with the real Key!!!");
    UnlockWithKey(item);
    try
    {
        SpinUpAndWait();
    }
    catch (const zyn_Error& e)
    {
        // The key did not make the medium ready, so it is not left in the drive. Both cases below
        // throw the same code; only a wrong key also writes an event.
        NemlockClearKey();
        if (e.GetError() == ie_SCSI_NO_NL_WRONG_KEY)
        {
            const std::string text = "Attempt to unlock Nemlocked media " + serial + " failed!";
            log_WriteEvent(evt_ERROR, text);
            throw zyn_Error(ie_MEDIUM_CANNOT_UNLOCK, text, false);
        }
        // The medium did not come ready after the key: it is not unlocked.
        throw zyn_Error(
            ie_MEDIUM_CANNOT_UNLOCK,
            "Attempt to unlock Nemlocked media " + serial + " failed! " + e.GetFriendly(), false);
    }
    return true;
}

// For a medium that needs no key while the drive holds one: the key is cleared and the medium
// started again. Returns true or throws what the commands throw.
bool bea_DADrive::NemlockRecoverClrKey()
{
    log_FUNC_CLS_m(bea_DADrive, NemlockRecoverClrKey);
    Pause(1);
    NemlockClearKey();
    SpinUpAndWait();
    return true;
}

void bea_DADrive::NemlockClearKey()
{
    cdb_Nemlock clear(1, 3);
    m_scsiIO_ap->Execute(clear, bea_SCSI_TIMEOUT_c);
}

std::string bea_DADrive::NemlockGetMediaSerialNumber()
{
    log_FUNC_CLS_m(bea_DADrive, NemlockGetMediaSerialNumber);
    auto read = [this]
    {
        cdb_Inquiry inq(inq_MEDID);
        m_scsiIO_ap->Execute(inq, bea_SCSI_TIMEOUT_c);
        // The identifier is taken from this page, so an answer shorter than 12 bytes is refused
        // instead of being read past its end.
        if (inq.GetInquiry().GetLength() < 12)
            throw zyn_Error(ie_SCSI_HOST, "Medium identification page is too short.");
        return bea_UDOIDOf(inq.GetInquiry().GetInquiryData());
    };
    std::string id = read();
    // An identifier of sixteen zeros is read once more after a pause; the second answer is taken
    // as it is.
    if (id == "0000000000000000")
    {
        Pause(2);
        id = read();
    }
    // The last character is left out, so "0123456789ABCDEF" gives "0123456789ABCDE". This
    // shortened form is what OwnerPartition passes to the resource manager.
    const std::string serial = id.substr(0, id.size() - 1);
    log_DBG_m(dbg_NORM, "Medium Serial #: '" << serial << "'");
    return serial;
}

// True removes the cannot-unlock status in the resource manager, false sets it. The status is kept
// by barcode, so without one the call only writes a warning and changes nothing.
void bea_DADrive::SetClearMediaCannotUnlockFlag(bool a_ClearFlag, std::string a_barcode)
{
    log_FUNC_CLS_m(bea_DADrive, SetClearMediaCannotUnlockFlag);
    if (a_ClearFlag)
    {
        if (a_barcode.empty())
        {
            log_WriteEvent(evt_WARNING, std::string("Unable to clear media ") +
                                            "status rmdb_MEDIUM_CANNOT_UNLOCK." +
                                            " Warning: " + "No Barcode");
            return;
        }
        m_rm->MediumStatusClear(a_barcode.c_str(), s_cannotUnlock);
        log_WriteEvent(evt_INFO, "Guarded media unlocked successfully.");
        return;
    }
    if (a_barcode.empty())
    {
        log_WriteEvent(evt_WARNING, std::string("Unable to set media ") +
                                        "status rmdb_MEDIUM_CANNOT_UNLOCK." +
                                        " Warning: " + "No Barcode");
        return;
    }
    m_rm->MediumStatusSet(a_barcode.c_str(), s_cannotUnlock);
    log_WriteEvent(evt_INFO, std::string("Set media ") + "status rmdb_MEDIUM_CANNOT_UNLOCK!!");
}

// ---- polling

bool bea_DADrive::IsPolling()
{
    cmn_MutexLock lock(m_poll_x);
    return m_polling;
}

void bea_DADrive::EnablePoll()
{
    cmn_MutexLock lock(m_poll_x);
    m_polling = true;
}

// Tests the drive before switching polling off. If it reports no medium, the exception leaves with
// m_polling still true, so polling stays on; other errors are ignored. The mutex is held during
// the command, so a concurrent IsPolling waits for it.
void bea_DADrive::DisablePoll()
{
    log_FUNC_CLS_m(bea_DADrive, DisablePoll);
    cmn_MutexLock lock(m_poll_x);
    if (!m_polling)
        return;
    if (IsDeviceOpen())
    {
        try
        {
            m_scsiIO_ap->TestUnitReady(true);
        }
        catch (const zyn_Error& e)
        {
            if (e.GetError() == ie_SCSI_NO_MEDIUM)
                throw;
        }
    }
    m_polling = false;
}

// Waits in the calling thread until a medium arrives, then builds its object. Ejections are
// reported through a_rm, while the media-lock status goes through m_rm, so both must be usable.
// a_loaded is the caller's barcode of the loaded medium and is emptied once its ejection has been
// reported.
void bea_DADrive::Poll(i_BackEndAgent_i* a_bea, tlx::i_ResourceManager_var& a_rm,
                       std::string& a_loaded)
{
    static const log_FunctionID s_fnID_("Poll", "bea_DADrive", __FILE__, __LINE__);
    log_FunctionTracer tracer_(s_fnID_, "a_loaded: " + a_loaded);
    // Clearing the barcode after the call ensures that one ejection is reported once; with an
    // empty barcode there is nothing to report.
    auto reportEjected = [&]
    {
        if (a_loaded.empty())
            return;
        log_DBG_m(dbg_DETAIL, "Marking medium ejected in RMDB.");
        a_rm->MediumEjected(a_loaded.c_str());
        a_loaded.clear();
    };
    while (!bea_IsAborted(a_bea))
    {
        bool unlockFailure = false;
        // DisablePoll ends the loop only while a medium is set; with no medium the wait goes on.
        if (GetMedium() != nullptr && !IsPolling())
            break;
        int c = 0;
        std::exception_ptr error;
        try
        {
            m_scsiIO_ap->TestUnitReady(true);
            Pause(1);
            // A ready drive alone does not end the loop. It waits for a sign of change, such as a
            // unit attention that indicates a new medium.
            continue;
        }
        catch (const zyn_Error& e)
        {
            c = e.GetError();
            // Kept so that the original error can be logged in detail or thrown at the end of the
            // round, after other handling has taken place.
            error = std::current_exception();
        }
        if (c == ie_SCSI_UNIT_ATT && m_scsiIO_ap->GetPossibleMediumChange())
            break;
        if (!a_loaded.empty() && c == ie_SCSI_NO_MEDIUM)
        {
            try
            {
                a_rm->MediumEjected(a_loaded.c_str());
                // Cleared only after the resource manager accepted the report. If the call throws,
                // the barcode stays and the next round, a Pause later, reports again.
                a_loaded.clear();
            }
            catch (...)
            {
                log_DBG_m(dbg_DETAIL, "MediumEjected failed; the barcode stays.");
            }
        }
        if (c == ie_SCSI_NO_NL_KEY_USED || c == ie_SCSI_NO_NL_WRONG_KEY)
        {
            bool recovered = false;
            try
            {
                // Set here because polling calls the recovery methods directly and not through
                // HandlNemlockException, which does this for Open. When a recovery throws, the
                // flag keeps its value.
                m_volGuarded =
                    c == ie_SCSI_NO_NL_KEY_USED ? NemlockRecoverNoKey() : NemlockRecoverWrongKey();
                if (m_volGuarded)
                    SetClearMediaCannotUnlockFlag(true, a_loaded);
                recovered = true;
            }
            catch (const zyn_Error& e)
            {
                // Only this code leads to the forced eject below. After another recovery failure
                // the round runs on to its end and throws the original media-lock error.
                if (e.GetError() == ie_MEDIUM_CANNOT_UNLOCK)
                {
                    log_DBG_m(dbg_DETAIL, "Cannot find the Nemlock key during polling.");
                    unlockFailure = true;
                }
            }
            if (recovered)
                break;
        }
        else if (c == ie_SCSI_NO_NL_KEY_NEEDED)
        {
            log_DBG_m(dbg_DETAIL, "Nemlock key not needed during polling.");
            NemlockRecoverClrKey();
        }
        else if (c == ie_SCSI_SECURITY_FAULT)
        {
            log_DBG_m(dbg_DETAIL, "Security fault during polling.");
            unlockFailure = true;
        }

        if (unlockFailure)
        {
            try
            {
                // Must come before the eject: reportEjected empties a_loaded, and without a
                // barcode the status could no longer be set.
                SetClearMediaCannotUnlockFlag(false, a_loaded);
            }
            catch (...)
            {
                log_DBG_m(dbg_DETAIL, "Setting the cannot-unlock status failed.");
            }
            log_DBG_m(dbg_DETAIL, "Media unlock failure detected during polling.");
            try
            {
                log_DBG_m(dbg_DETAIL, "Try force eject...");
                Eject();
                reportEjected();
            }
            catch (...)
            {
                log_DBG_m(dbg_DETAIL, "Eject after the unlock failure failed.");
            }
            // An unlock failure ends polling for good: the device is closed and the caller gets an
            // exception, whereas a medium or hardware error below only ejects and polls on.
            Close();
            throw zyn_Error(ie_MEDIUM_CANNOT_UNLOCK, "Giving up, unable to unlock medium", false);
        }
        if (c == ie_SCSI_MEDERR || c == ie_SCSI_HWERR)
        {
            try
            {
                // Rethrown and caught on the spot, only to get the text of the stored error into
                // the log.
                std::rethrow_exception(error);
            }
            catch (const zyn_Error& e)
            {
                log_DBG_m(dbg_DETAIL, "SCSI media/hw error detected during polling: " << e);
            }
            try
            {
                log_DBG_m(dbg_DETAIL, "Try force eject...");
                Eject();
                reportEjected();
            }
            catch (...)
            {
                log_DBG_m(dbg_DETAIL, "Eject after the medium error failed.");
            }
            Pause(1);
            continue;
        }
        // The normal waiting state: no medium, or one that is still coming up.
        if (c == ie_SCSI_NO_MEDIUM || c == ie_SCSI_NOT_READY)
        {
            Pause(1);
            continue;
        }
        try
        {
            // Errors not handled above end Poll with the original exception. This includes a unit
            // attention that does not point to a medium change.
            std::rethrow_exception(error);
        }
        catch (const zyn_Error& e)
        {
            log_DBG_m(dbg_DETAIL, "SCSI error detected during polling: " << e);
            throw;
        }
    }
    log_DBG_m(dbg_DETAIL, "Polling loop complete. "
                              << "(a_bea->IsAborted(): " << YesNo(bea_IsAborted(a_bea))
                              << ", GetMedium(): " << YesNo(GetMedium() != nullptr)
                              << ", IsPolling(): " << YesNo(IsPolling())
                              << ", GetPossibleMediumChange(): "
                              << YesNo(m_scsiIO_ap->GetPossibleMediumChange()) << ")");
    // Recognition follows the same order as CreateMedium, but without a barcode to assign. A
    // failure is only a warning: the half-built medium is dropped and Poll returns normally, so
    // the caller must look at GetMedium() to see whether one was recognised.
    try
    {
        log_DBG_m(dbg_DETAIL, "Wait for device to become ready "
                                  << " before actually reading from it!");
        m_scsiIO_ap->WaitToBecomeReady(true);
        log_DBG_m(dbg_DETAIL, "Device ready for media identification...");
        bea_DAMedium* medium = NewMedium();
        SetMedium(medium);
        medium->Init();
    }
    catch (const zyn_Error& e)
    {
        SetMedium(nullptr);
        log_ERR_m(log_WARNING, "WARNING: SetMedium() failed: " << e);
    }
    catch (...)
    {
        SetMedium(nullptr);
        log_ERR_m(log_WARNING, "WARNING: SetMedium() failed with unknown exception!");
    }
    // Switched on again whatever the outcome. Otherwise the next Poll, finding a medium set and
    // polling off, would leave its loop at once instead of waiting for a change.
    EnablePoll();
}
