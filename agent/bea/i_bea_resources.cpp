// The agent's servant: resource hand-over and exchange, identity checks, catalogue correction.
#include <cstring>
#include <regex>

#include "bea_mediummemory.h"
#include "bea_volume.h"
#include "i_bea_impl.h"
#include "ipc.h"
#include "ipc_log.h"
#include "tlx_alert.h"

namespace
{

// Null and empty text skip the parse and give back a default-constructed UUID. The result of
// TryParse is not looked at here, because UseResources runs CheckIDTexts on the same two fields
// before FullHandOver converts them.
cmn_UUID_t UUIDOf(const char* a_text)
{
    cmn_UUID_t u;
    if (a_text != nullptr && *a_text != '\0')
        u.TryParse(a_text);
    return u;
}

// Job types for which FullHandOver reads the IDs from the medium but does not compare them with
// the expected ones.
bool IsAdminJob(tlx::i_JobType_e a_type)
{
    return a_type == tlx::job_ADMIN || a_type == tlx::job_INIT || a_type == tlx::job_RESYNC ||
           a_type == tlx::job_SCAN;
}

// A SCSI generic device or an iSCSI logical unit; nothing else is opened for a job.
bool IsDeviceName(const std::string& a_path)
{
    // Both patterns are static, so they are compiled once, on the first call. "/dev/sg3" matches;
    // "/dev/sg3a", "/dev/sg" and "/dev/sda" do not.
    static const std::regex sg("^/dev/sg[0-9]+$");
    static const std::regex iscsi("^iscsi://[A-Za-z0-9.:\\[\\]_-]+/[^/\\s]+/[0-9]+$");
    return std::regex_match(a_path, sg) || std::regex_match(a_path, iscsi);
}

// The expected volume and pool IDs: empty text means "nothing to check against"; any other text
// must be a UUID, or the checks would be skipped for a typing error.
void CheckIDTexts(const tlx::i_Resource_t& a_res)
{
    // The pairs borrow the string pointers from a_res and copy nothing, so they are good only
    // while a_res lives.
    const std::pair<const char*, const char*> ids[] = {{"medVolId", a_res.medVolId.in()},
                                                       {"poolUUID", a_res.poolUUID.in()}};
    for (const auto& id : ids)
    {
        cmn_UUID_t u;
        // The tests must stay in this order: the null test guards the dereference, and empty text
        // must be let through before TryParse can refuse it. The parsed value is dropped; only
        // success counts.
        if (id.second != nullptr && *id.second != '\0' && !u.TryParse(id.second))
        {
            throw zyn_Error(ie_INVALID_ARG, std::string("Job assigned a ") + id.first +
                                                " that is no UUID: '" + id.second + "'.");
        }
    }
}

} // namespace

// The new drive is built and given its resource manager before the lock is taken, so the mutex
// covers only the pointer swap and no other thread can pick up a drive that is still being set up.
// If nobody else holds the old drive, it is destroyed during the assignment, with the lock still
// held.
void i_BackEndAgent_i::ReplaceDrive(UInt32_t a_family)
{
    std::shared_ptr<bea_Drive> drive(bea_Drive::CreateDrive(a_family));
    tlx::i_ResourceManager_var rm = GetRM();
    drive->SetRM(rm);
    // Threads that still use the old drive hold their own shared copy of it.
    std::lock_guard<std::mutex> l(m_drive_x);
    m_drive_ap = drive;
}

// Compares only the fields that decide whether the open drive and volume can be kept. Others, such
// as medEODPos or the barcode, may differ and the result is still true, which is why FullHandOver
// stores the new record even after a match.
bool i_BackEndAgent_i::EqualToCurrResources(const tlx::i_Resource_t& a_res) const
{
    return ReadResources(
        [&](const tlx::i_Resource_t& r)
        {
            return a_res.poolKey == r.poolKey && a_res.mediumKey == r.mediumKey &&
                   a_res.medVolNr == r.medVolNr && a_res.blockSize == r.blockSize &&
                   a_res.medVolType == r.medVolType &&
                   std::strcmp(a_res.driveCtrlDevice.in(), r.driveCtrlDevice.in()) == 0;
        });
}

// Works in two steps: the path must have the form of an allowed device name, then it must equal
// the control device that the resource manager holds for this drive on this host. Either failure
// throws before the hand-over has touched a drive.
void i_BackEndAgent_i::CheckDevicePath(const tlx::i_Resource_t& a_res, const std::string& a_path)
{
    log_FUNC_CLS_m(i_BackEndAgent_i, CheckDevicePath);
    if (!IsDeviceName(a_path))
    {
        throw zyn_Error(ie_INVALID_ARG,
                        "Job assigned a device that is no SCSI generic or iSCSI device: '" +
                            a_path + "'.");
    }
    // Without a drive key there is no catalogue record to compare with, so only the form of the
    // name is checked.
    if (a_res.driveKey == 0)
        return;
    tlx::i_ResourceManager_var rm = GetRM();
    const std::string host = g_cmn.si.hostName;
    std::string known;
    // The control device is recorded per drive and host, so the key is first turned into a drive
    // name and that name is looked up together with the local host name. The result leaves the
    // lambda through the captured string.
    ipc_RemoteCall(s_fnID_, __LINE__,
                   [&]
                   {
                       tlx::i_Drive_t_var drv = rm->SelectDriveByKey(a_res.driveKey);
                       tlx::i_DriveHost_t_var dh =
                           rm->SelectDriveHost(drv->driveName, host.c_str());
                       known = dh->controlDevice.in();
                   });
    if (known != a_path)
    {
        throw zyn_Error(ie_INVALID_ARG, "Job assigned device '" + a_path +
                                            "', but the drive's control device on host " + host +
                                            " is '" + known + "'.");
    }
}

// Entry point for a job's resources. It checks the ID texts first, settles cloud volumes on the
// spot, works out which device path applies, and then passes on to InventoryHandOver or
// FullHandOver according to the job type. The return in the cloud branch leaves only the innermost
// lambda.
void i_BackEndAgent_i::UseResources(const tlx::i_Resource_t& a_res, CORBA::Boolean a_scanMedium)
{
    static const log_FunctionID s_fnID_("UseResources", s_className, __FILE__, __LINE__);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         Completion(
                             [&]
                             {
                                 log_DBG_m(dbg_LOW, "BEA has resources:"
                                                        << std::endl
                                                        << ipc_Log::LogResource(GetResources()));
                                 log_DBG_m(dbg_NORM,
                                           "BEA got resources:" << std::endl
                                                                << ipc_Log::LogResource(a_res));
                                 CheckIDTexts(a_res);
                                 if (a_res.mediumFamily == ::mf_CLOUD)
                                 {
                                     // A cloud volume: no drive, no medium; the threads read the
                                     // record.
                                     SetResources(a_res);
                                     // The record is stored before the flag is set and the flag
                                     // before the waiters are woken, so a woken thread finds both
                                     // in place.
                                     m_resourcesValid = true;
                                     WakeWaiters();
                                     return;
                                 }
                                 const std::string ctrlDevice = a_res.driveCtrlDevice.in();
                                 std::string odaPath;
                                 // For an ODA drive the path to open is read from the drive's
                                 // catalogue record. For other families the job brings the control
                                 // device itself, and that has to pass CheckDevicePath before it
                                 // is used.
                                 if (a_res.mediumFamily == ::mf_ODA)
                                 {
                                     tlx::i_ResourceManager_var rm = GetRM();
                                     ipc_RemoteCall(s_fnID_, __LINE__,
                                                    [&]
                                                    {
                                                        tlx::i_Drive_t_var d =
                                                            rm->SelectDriveByKey(a_res.driveKey);
                                                        odaPath = d->drivePath.in();
                                                    });
                                 }
                                 else
                                 {
                                     CheckDevicePath(a_res, ctrlDevice);
                                 }
                                 if (m_jobType == tlx::job_INVENTORY)
                                     InventoryHandOver(a_res, a_scanMedium, ctrlDevice, odaPath);
                                 else
                                     FullHandOver(a_res, a_scanMedium, ctrlDevice, odaPath);
                             });
                     });
}

// Opens the drive for an inventory job and, if asked, ejects the medium and polls for the next
// one. Here a_res.load means "change the medium", a_scanMedium means "eject it first", and
// unloadBarcode names the medium that is leaving. m_resourcesValid is left as it was and no
// waiters are woken.
void i_BackEndAgent_i::InventoryHandOver(const tlx::i_Resource_t& a_res, bool a_scanMedium,
                                         const std::string& a_ctrlDevice,
                                         const std::string& a_odaPath)
{
    log_FUNC_CLS_m(i_BackEndAgent_i, InventoryHandOver);
    log_DBG_m(dbg_NORM, "BEA got resources:" << std::endl << ipc_Log::LogResource(a_res));
    // Refused before any state is changed, so a call in another operation mode leaves the current
    // drive and record alone.
    if (g_cmn.envVar.GetOperationMode() != TLX_NO_LA_MODE)
        throw zyn_Error(ie_NOT_SUPPORTED, "System is not running in no library mode.");
    bool changeMedium = a_res.load;
    bool autoEject = a_scanMedium;
    std::string removal = a_res.unloadBarcode.in();
    // A missing drive object counts as a change too: with stored key 5 and job key 5 but no drive
    // yet, the result is still true and a drive is created.
    const bool driveChanged =
        ReadResources([](const tlx::i_Resource_t& r) { return r.driveKey; }) != a_res.driveKey ||
        !GetDriveShared();
    if (driveChanged)
        ReplaceDrive(static_cast<UInt32_t>(a_res.mediumFamily));
    std::shared_ptr<bea_Drive> drive = GetDriveShared();
    tlx::i_ResourceManager_var rm = GetRM();
    const std::string barcode = a_res.barcode.in();
    // Reports the removed medium at most once, because the barcode is cleared even when the report
    // fails. The lambda works on the outer variable, so a Poll after a report gets an empty
    // barcode, while a Poll without one still gets the unloadBarcode of the job.
    auto reportEjected = [&]
    {
        if (removal.empty())
            return;
        try
        {
            // The comma expression gives the macro an int to work with, whatever the remote call
            // itself returns.
            ipc_CALL_m((rm->MediumEjected(removal.c_str()), 0));
        }
        catch (...)
        {
            log_DBG_m(dbg_NORM, "MediumEjected report failed; ignored.");
        }
        removal.clear();
    };
    // In this branch Poll runs on each call, and load and scan together decide only about the
    // eject. In the other branch the poll depends on changeMedium as well.
    if (g_cmn.envVar.isKVL)
    {
        try
        {
            {
                // The inner block ends the lock before the poll below. Holding m_inventory_x
                // through Poll would shut out its other users for as long as the poll lasts.
                std::lock_guard<std::mutex> l(m_inventory_x);
                drive->Open(a_odaPath, true, barcode, false);
            }
            if (autoEject && changeMedium)
            {
                {
                    std::lock_guard<std::mutex> l(m_inventory_x);
                    log_DBG_m(dbg_LOW, "Ejecting medium.");
                    drive->Eject();
                }
                log_DBG_m(dbg_NORM, "Medium Ejected..");
                reportEjected();
            }
            log_DBG_m(dbg_LOW, "Polling for medium (loaded: " << removal << ").");
            drive->Poll(this, m_rm, removal);
        }
        catch (...)
        {
            log_DBG_m(dbg_LOW, "Failed to open ODA drive");
            throw;
        }
    }
    else
    {
        try
        {
            // The guard lives in the try block and is released while the exception unwinds. That
            // is what lets the handler below take the same mutex again without blocking itself.
            std::lock_guard<std::mutex> l(m_inventory_x);
            drive->Open(a_ctrlDevice, true, barcode, false);
            log_DBG_m(dbg_LOW, "Drive opened -> Unlocking drive.");
            drive->Unlock();
        }
        catch (const zyn_Error& e)
        {
            log_DBG_m(dbg_LOW, "Caught exception: " << e.GetFriendly());
            // A medium that cannot be read is to be exchanged even if the job asked for no change.
            // Both flags are forced on, so the code after the handler ejects it and polls for
            // another.
            if (e.GetError() == ie_MEDIUM_MEDERR || e.GetError() == ie_MEDIUM_HWERR)
            {
                log_DBG_m(dbg_LOW, "SCSI media/HW error while opening the drive."
                                       << "Mark medium for eject.");
                changeMedium = true;
                autoEject = true;
            }
            else if (e.GetError() == ie_SCSI_NO_MEDIUM)
            {
                log_DBG_m(dbg_LOW, "Drive empty while opening the drive. "
                                       << "Do force open...");
                changeMedium = true;
                autoEject = false;
                reportEjected();
            }
            else
            {
                throw;
            }
            // Only the two cases above get this far; other errors have been rethrown. If this
            // second Open fails, its exception leaves the method, since it is thrown inside the
            // handler.
            std::lock_guard<std::mutex> l(m_inventory_x);
            log_DBG_m(dbg_LOW, "Forcing drive opening.");
            drive->Open(a_ctrlDevice, false, barcode, true);
        }
        // Done before a possible medium exchange, and only for a newly created drive; a drive that
        // was kept had its catalogue record compared when it was created.
        if (driveChanged)
            UpdateDriveIDs(static_cast<Int32_t>(a_res.driveKey));
        // With load set and scan not set there is no eject, and Poll is told which barcode is
        // leaving. After a medium error the medium is ejected, its removal reported, and Poll
        // starts with an empty barcode.
        if (changeMedium)
        {
            if (autoEject)
            {
                {
                    std::lock_guard<std::mutex> l(m_inventory_x);
                    log_DBG_m(dbg_LOW, "Ejecting medium.");
                    drive->Eject();
                }
                reportEjected();
            }
            log_DBG_m(dbg_LOW, "Polling for medium (loaded: " << removal << ").");
            drive->Poll(this, m_rm, removal);
        }
        // Locks the drive again after the Unlock above, once the exchange, if there was one, is
        // over.
        std::lock_guard<std::mutex> l(m_inventory_x);
        log_DBG_m(dbg_LOW, "Locking drive.");
        drive->Lock();
    }
    if (g_cmn.envVar.isKVL && driveChanged)
        UpdateDriveIDs(static_cast<Int32_t>(a_res.driveKey));
    // Stored last on purpose of order: the driveChanged test compares with the stored record, so
    // after a hand-over that threw, a different drive key still counts as a change on the next
    // call.
    SetResources(a_res);
}

// Takes one of three ways. An agent that is no daemon accepts resources once. A daemon whose
// resources match keeps its drive object and returns early. Otherwise old resources are released
// and a new drive is opened, the catalogue corrected, the pool rules applied and the IDs verified,
// and only then are the resources declared valid.
void i_BackEndAgent_i::FullHandOver(const tlx::i_Resource_t& a_res, bool a_scanMedium,
                                    const std::string& a_ctrlDevice, const std::string& a_odaPath)
{
    log_FUNC_CLS_m(i_BackEndAgent_i, FullHandOver);
    const bool oda = a_res.mediumFamily == ::mf_ODA;
    const std::string barcode = a_res.barcode.in();
    if (!m_isDaemon && m_resourcesValid)
    {
        throw zyn_Error(ie_PRECONDITION, "BUG: Back end agent already has valid resources.",
                        "Current: \n" + ipc_Log::LogResource(GetResources()) + "New: \n" +
                            ipc_Log::LogResource(a_res),
                        true);
    }
    if (m_resourcesValid)
    {
        // A forced rescan releases even matching resources, then falls through to the full
        // hand-over below.
        if (a_scanMedium)
        {
            log_DBG_m(dbg_NORM, "BEA daemon already has resources, but "
                                    << "medium rescan was forced. Releasing current resources!");
            DoReleaseResources();
        }
        else if (EqualToCurrResources(a_res) && GetDriveShared())
        {
            log_DBG_m(dbg_NORM, "Current resources match given ones!");
            SetResources(a_res);
            std::shared_ptr<bea_Drive> drive = GetDriveShared();
            tlx::i_ResourceManager_var rm = GetRM();
            drive->SetRM(rm);
            if (oda)
            {
                std::lock_guard<std::mutex> l(m_inventory_x);
                try
                {
                    drive->Open(a_odaPath, true, barcode, false);
                }
                catch (...)
                {
                    log_DBG_m(dbg_LOW, "Failed to open the drive");
                    // Failing to reopen an ODA drive on this path also marks the medium unusable
                    // in the catalogue. The first open further down only passes the error on.
                    ipc_CALL_m((rm->SetMediumUnusable(barcode.c_str()), 0));
                    throw;
                }
                log_DBG_m(dbg_LOW, "ODA Drive opened ");
                ReadIDs(static_cast<UInt32_t>(a_res.medVolNr));
            }
            else
            {
                drive->Open(a_ctrlDevice, false, barcode, false);
            }
            WakeWaiters();
            return;
        }
        else
        {
            log_DBG_m(dbg_NORM, "Current resources don't match given ones."
                                    << " Releasing current resources!");
            DoReleaseResources();
        }
    }

    // New resources may bring another medium, so UpdateVolumeIDs must be allowed to write once
    // more when they are released.
    m_RMResUpdated = false;
    // The record has to be in place before VerifyIDs runs, because its error path takes the
    // barcode from the stored record. m_resourcesValid is still false here, so the record does not
    // yet count as accepted.
    SetResources(a_res);
    if (a_res.mediumKey == 0)
        throw zyn_InternalError(ie_INVALID_ARG, "BUG: Job assigned medium key == 0.", true);
    ReplaceDrive(static_cast<UInt32_t>(a_res.mediumFamily));
    // This shared copy keeps the drive alive until the method ends, even if m_drive_ap is replaced
    // meanwhile.
    std::shared_ptr<bea_Drive> drive = GetDriveShared();
    tlx::i_ResourceManager_var rm = GetRM();
    if (oda)
    {
        try
        {
            drive->Open(a_odaPath, true, barcode, false);
        }
        catch (...)
        {
            log_DBG_m(dbg_LOW, "Failed to open the drive");
            throw;
        }
        log_DBG_m(dbg_LOW, "ODA Drive opened ");
    }
    else
    {
        drive->Open(a_ctrlDevice, true, barcode, false);
    }
    // The drive opened without an error, yet it may still hold no medium; everything below needs
    // one.
    bea_Medium* medium = drive->GetMedium();
    if (medium == nullptr)
    {
        throw zyn_Error(ie_PRECONDITION,
                        "BUG: Drive is empty which should not be the case if we came here.", "",
                        true);
    }
    medium->SetMediumKey(a_res.mediumKey);
    const UInt32_t volNr = static_cast<UInt32_t>(a_res.medVolNr);
    // The end of data is known from two places, the catalogue and the job, and the larger one
    // wins: 1200 from the catalogue and 1000 from the job give 1200. If the catalogue cannot be
    // read, the job's value is used alone and the hand-over goes on.
    if (!oda)
    {
        log_DBG_m(dbg_NORM, "Setting Volume EOD from database.");
        try
        {
            UInt32_t eod = 0;
            ipc_RemoteCall(s_fnID_, __LINE__,
                           [&]
                           {
                               tlx::i_MediumVol_t_var mv =
                                   rm->SelectMediumVol(barcode.c_str(), a_res.medVolNr);
                               eod = mv->endOfData;
                           });
            log_DBG_m(dbg_NORM, "SelectMediumVol SetEOD endOfData: " << eod << " a_res.medEODPos:"
                                                                     << a_res.medEODPos);
            medium->GetVolume(volNr)->SetEOD(std::max<UInt32_t>(eod, a_res.medEODPos));
        }
        catch (...)
        {
            log_DBG_m(dbg_NORM, "Failed to set EOD of " << barcode << " volume " << volNr
                                                        << "from database.");
            medium->GetVolume(volNr)->SetEOD(a_res.medEODPos);
        }
    }
    if (a_res.load)
    {
        log_DBG_m(dbg_NORM, "About to increase load count.");
        // The load count is kept in the medium memory, so without a valid one the load is simply
        // not counted.
        if (medium->IsMediumMemValid())
            medium->GetMediumMem()->IncLoadCount();
    }
    // Both catalogue updates catch their own errors, so a failed correction does not stop the
    // hand-over. Key 0 means there is no drive record to correct.
    if (a_res.driveKey != 0)
        UpdateDriveIDs(static_cast<Int32_t>(a_res.driveKey));
    UpdateMediumIDs();
    if (a_res.poolKey != 0)
        ApplyPoolRules(a_res, *medium);
    else
        log_DBG_m(dbg_LOW, "Medium not assigned to any pool: " << barcode);
    const cmn_UUID_t volID = UUIDOf(a_res.medVolId.in());
    const cmn_UUID_t poolID = UUIDOf(a_res.poolUUID.in());
    // Must come before VerifyIDs, which only compares what the volume object already holds.
    // ReadIDs fills it from the volume header if the IDs are not there yet.
    ReadIDs(volNr);
    if (IsAdminJob(m_jobType))
        log_DBG_m(dbg_LOW, "BEA won't verify IDs for ADMIN job yet.");
    else
        VerifyIDs(barcode, volNr, a_res.blockSize, volID, poolID);
    log_DBG_m(dbg_NORM, "Resources checked and assigned.");
    // Set only after each check has passed. If something above throws, the flag stays false, so
    // the next hand-over takes the full path and a release closes the drive without writing volume
    // IDs.
    m_resourcesValid = true;
    WakeWaiters();
}

// Settles whether the medium suits its pool. In a backup pool a WORM or CWO medium raises an alert
// and is moved to a scratch pool, without an error. In other pools, WORM medium and WORM pool must
// go together, and a mismatch throws and ends the hand-over.
void i_BackEndAgent_i::ApplyPoolRules(const tlx::i_Resource_t& a_res, bea_Medium& a_medium)
{
    log_FUNC_CLS_m(i_BackEndAgent_i, ApplyPoolRules);
    const std::string barcode = a_res.barcode.in();
    const tlx::i_PoolType_e type = static_cast<tlx::i_PoolType_e>(a_res.poolType);
    if (type == tlx::i_pt_Backup)
    {
        if (!a_medium.IsWORM() && !a_medium.IsCWO())
            return;
        // If a medium reports both properties, WORM takes precedence in the alert.
        const bool worm = a_medium.IsWORM();
        tlx_Alert::CAlert alert(tlx_Alert::MEDIUM_TO_SPAREPOOL);
        alert.mf_AddParameter("MEDIUM_TYPE", worm ? "WORM" : "CWO");
        alert.mf_AddParameter("BARCODE", barcode);
        alert.mf_AddParameter("POOL_TYPE", worm ? "SpareWORM" : "SpareCWO");
        tlx_Alert::Notify(alert);
        tlx::i_ResourceManager_var rm = GetRM();
        ipc_CALL_m((rm->MediumToScratchPool(barcode.c_str()), 0));
        return;
    }
    // The three pool types that demand a WORM medium. Any other type reaching this point refuses
    // one.
    const bool wormPool =
        type == tlx::i_pt_WORM || type == tlx::i_pt_ScratchWORM || type == tlx::i_pt_TemplateWORM;
    if (wormPool && !a_medium.IsWORM())
        throw zyn_Error(ie_BEA_WORM, "Non-WORM medium in WORM pool.");
    if (!wormPool && a_medium.IsWORM())
        throw zyn_Error(ie_BEA_WORM, "WORM medium in non-WORM pool.");
}

// Replaces the stored record only. The drive stays as it is, m_resourcesValid does not change and
// nobody is woken.
void i_BackEndAgent_i::UpdateResources(const tlx::i_Resource_t& a_res)
{
    log_FUNC_CLS_m(i_BackEndAgent_i, UpdateResources);
    log_DBG_m(dbg_LOW, "BEA given updated resources:" << std::endl << ipc_Log::LogResource(a_res));
    SetResources(a_res);
}

// The remote entry only adds the servant frame. FullHandOver calls DoReleaseResources directly, as
// it already runs inside the frame of UseResources.
void i_BackEndAgent_i::ReleaseResources()
{
    static const log_FunctionID s_fnID_("ReleaseResources", s_className, __FILE__, __LINE__);
    ipc_ServantFrame(s_fnID_, [&] { DoReleaseResources(); });
}

// The order matters: UpdateVolumeIDs needs the loaded medium and returns at once if
// m_resourcesValid is false, so it must run before the drive is closed and the flag cleared.
// Without a drive only the flag is reset. The closed drive object stays in place for a later
// hand-over to reuse or replace.
void i_BackEndAgent_i::DoReleaseResources()
{
    std::shared_ptr<bea_Drive> drive = GetDriveShared();
    if (m_resourcesValid && g_cmn.envVar.GetOperationMode() != TLX_NO_LA_MODE && drive &&
        drive->GetDeviceFamily() != df_DRV_ODA && drive->GetMedium() != nullptr)
    {
        UpdateVolumeIDs(drive->GetMedium()->GetCurVolNumber());
    }
    if (drive)
        drive->Close();
    m_resourcesValid = false;
}

// Makes sure that the volume object holds its IDs. They are taken as known only for a VOL_ZYN
// volume with both volume ID and pool ID set; if one is null, the header is read. Volume number 0
// means there is nothing to read.
void i_BackEndAgent_i::ReadIDs(UInt32_t a_medVolNum)
{
    log_FUNC_CLS_m(i_BackEndAgent_i, ReadIDs);
    if (a_medVolNum == 0)
        return;
    bea_Medium& medium = LoadedMedium(false);
    bea_Volume* vol = medium.GetVolume(a_medVolNum);
    log_DBG_m(dbg_NORM, "Reading IDs on volume: " << a_medVolNum);
    bool known = false;
    if (vol->GetVolumeType() == VOL_ZYN)
        known = !vol->GetVolumeID().IsNull() && !vol->GetPoolID().IsNull();
    if (!known)
    {
        log_DBG_m(dbg_NORM, "IDs not present in medium memory or medium memory not detected. "
                            "Fallback to volume header.");
        // The medium has to be switched to the volume before its header can be read. The volume is
        // then fetched anew instead of going on with the pointer from before the switch.
        medium.ChangeVolume(a_medVolNum, 0);
        medium.GetVolume(a_medVolNum)->ReadVolInfoFromHeader();
    }
}

// Compares the loaded volume with what the job expects, stopping at the first difference: type,
// volume ID, pool ID, partition, block size and, in TLX_NO_LA_MODE, the side. Any failure also
// sets a status on the medium in the catalogue before it reaches the caller.
void i_BackEndAgent_i::VerifyIDs(const std::string& a_barcode, UInt32_t a_medVolNum,
                                 UInt32_t a_blockSize, const cmn_UUID_t& a_volID,
                                 const cmn_UUID_t& a_poolID)
{
    log_FUNC_CLS_m(i_BackEndAgent_i, VerifyIDs);
    // One null ID is enough to skip all the comparisons, those of block size and side included.
    if (a_volID.IsNull() || a_poolID.IsNull())
    {
        log_DBG_m(dbg_LOW, "Volume or pool ID is null. IDs won't be verified.");
        return;
    }
    bea_Volume* vol = LoadedMedium(false).GetVolume(a_medVolNum);
    log_DBG_m(dbg_NORM, "Verifying IDs on volume: " << a_medVolNum);
    const bea_VolumeType type = vol->GetVolumeType();
    cmn_UUID_t volID, poolID, partID;
    UInt32_t blockSize = 0;
    if (type == VOL_ZYN)
    {
        volID = vol->GetVolumeID();
        poolID = vol->GetPoolID();
        partID = vol->GetPartitionID();
        blockSize = vol->GetBlockSize();
    }
    try
    {
        const std::string prefix = "Vol " + std::to_string(vol->GetVolumeNumber()) + ": ";
        // The readable text goes into the event log together with job and barcode. The exception
        // carries only the code, so a caller cannot get the details from it.
        auto fail = [&](int a_code, const std::string& a_msg)
        {
            log_WriteEvent(evt_WARNING, a_msg, "", m_jobID, a_barcode);
            throw zyn_Error(a_code, "");
        };
        // Has to be the first test: IDs and block size were read only for VOL_ZYN, so for another
        // type the comparisons below would report misleading differences.
        if (type != VOL_ZYN)
            fail(ie_BEA_INVVOLFMT, prefix + "medium volume type in drive is not TLX but " +
                                       std::to_string(static_cast<int>(type)));
        if (volID != a_volID)
            fail(ie_BEA_INVVOLID,
                 prefix + "medium volume in drive does not match expected: " + volID.ToString() +
                     " (expected: " + a_volID.ToString() + ").");
        if (poolID != a_poolID)
            fail(ie_BEA_INVVOLID,
                 prefix + "pool ID of medium volume in drive does not match expected: " +
                     poolID.ToString() + " (expected: " + a_poolID.ToString() + ").");
        const cmn_UUID_t jobPart = GetPartUUID();
        if (!IsAdminJob(m_jobType) && partID != jobPart)
            fail(ie_BEA_INVVOLID,
                 prefix + "partition ID of medium volume in drive does not match expected: " +
                     partID.ToString() + " (expected: " + jobPart.ToString() + ").");
        if (blockSize != a_blockSize)
            fail(ie_BEA_INVVOLID,
                 prefix + "block size of medium volume in drive does not match expected: " +
                     std::to_string(blockSize) + " (expected: " + std::to_string(a_blockSize) +
                     ").");
        // Volume 1 belongs to side A and volume 2 to side B. Expecting 1 with side B loaded gives
        // "Loaded side: B(2) does not match expected: 1". Other volume numbers are not tested.
        if (g_cmn.envVar.GetOperationMode() == TLX_NO_LA_MODE &&
            ((a_medVolNum == 1 && vol->IsSideB()) || (a_medVolNum == 2 && vol->IsSideA())))
        {
            fail(ie_BEA_INVVOLID, std::string("Wrong orientation of loaded medium!") +
                                      "Loaded side: " + (vol->IsSideA() ? "A(1)" : "B(2)") +
                                      " does not match expected: " + std::to_string(a_medVolNum) +
                                      ".");
        }
    }
    catch (...)
    {
        tlx::i_ResourceManager_var rm = GetRM();
        // Takes the barcode from the stored record, not from the parameter; FullHandOver has
        // stored that record before it calls here.
        const std::string held =
            ReadResources([](const tlx::i_Resource_t& r) { return std::string(r.barcode.in()); });
        ipc_CALL_m((rm->MediumStatusSet(held.c_str(), 0x4), 0));
        throw;
    }
}

// Reads the drive record, corrects it in memory from what the hardware reports, and writes it back
// once if something differed. Errors are logged and go no further, so callers cannot tell whether
// the update worked.
void i_BackEndAgent_i::UpdateDriveIDs(Int32_t a_driveKey)
{
    log_FUNC_CLS_m(i_BackEndAgent_i, UpdateDriveIDs);
    try
    {
        std::shared_ptr<bea_Drive> drive = GetDriveShared();
        if (!drive)
            throw zyn_Error(ie_PRECONDITION, "No drive object.");
        // May be null for an empty drive; then only the medium family is left out and the drive's
        // own fields are still compared.
        bea_Medium* medium = drive->GetMedium();
        tlx::i_ResourceManager_var rm = GetRM();
        tlx::i_Drive_t_var rec =
            ipc_CALL_m(rm->SelectDriveByKey(static_cast<tlx::i_DBKey_t>(a_driveKey)));
        const std::string name = rec->driveName.in();
        bool changed = false;
        auto event = [&](const std::string& a_text)
        { log_WriteEvent(evt_WARNING, name + ": " + a_text, "", m_jobID, name); };
        // A family the medium does not tell (0) never replaces a known one.
        if (medium != nullptr && medium->GetRMFamily() != 0 &&
            rec->mediaFamily != medium->GetRMFamily())
        {
            // Replacing a known family is worth an event. Filling in a missing one, stored as 0,
            // is only logged.
            if (rec->mediaFamily != 0)
                event("RMDB contained wrong medium family (" + std::to_string(rec->mediaFamily) +
                      "). Corrected to " + std::to_string(medium->GetRMFamily()) + ".");
            else
                log_DBG_m(dbg_LOW, "Updating medium family: " << medium->GetRMFamily());
            rec->mediaFamily = medium->GetRMFamily();
            changed = true;
        }
        // The reference points into rec, so assigning through it changes the record that
        // UpdateDrive sends. The array must therefore not outlive rec.
        struct Field
        {
            CORBA::String_member& field;
            std::string hw;
            const char* debug;
            int kind; // 0 wrong vendor/product, 1 changed revision/SCSI ID/serial number
            const char* label;
        };
        Field fields[] = {
            {rec->vendorID, drive->GetVendorID(), "Updating vendor ID: ", 0, "vendor ID"},
            {rec->productID, drive->GetProductID(), "Updating product ID: ", 0, "product ID"},
            {rec->firmwareRev, drive->GetProductRevision(), "Updating product revision: ", 1,
             "product revision"},
            {rec->scsiID, drive->GetSCSIID(), "Updating SCSI ID: ", 1, "SCSI ID"},
            {rec->serialNo, drive->GetSerialNumber(), "Updating s/n: ", 1, "serial number"},
        };
        for (Field& f : fields)
        {
            // Copied because the assignment below frees the string that the field holds, while the
            // old value is still needed for the event text.
            const std::string old = f.field.in();
            // An empty value from the drive means it told nothing, so it must not wipe out what
            // the catalogue knows.
            if (f.hw.empty() || f.hw == old)
                continue;
            // With "A10" stored and "A12" reported, the event reads "Changed product revision from
            // A10 to A12." With nothing stored, the field is filled without an event.
            if (!old.empty())
            {
                if (f.kind == 0)
                    event(std::string("Wrong ") + f.label + ": " + f.hw + " Expected (RM): " + old +
                          ".");
                else
                    event(std::string("Changed ") + f.label + " from " + old + " to " + f.hw + ".");
            }
            log_DBG_m(dbg_LOW, f.debug << f.hw);
            // Assigning a const char* makes the CORBA string member take its own copy, so the
            // record does not depend on f.hw.
            f.field = f.hw.c_str();
            changed = true;
        }
        if (changed)
            ipc_CALL_m((rm->UpdateDrive(rec.in()), 0));
    }
    catch (const zyn_Exception& e)
    {
        log_DBG_m(dbg_NORM, "Error updating RMDB: " << e.GetFriendly());
    }
    catch (...)
    {
        log_DBG_m(dbg_NORM, "Error updating RMDB. ");
    }
}

// Works like UpdateDriveIDs, but for the medium record. That record is chosen by the barcode the
// loaded medium reports, not by the one in the job. Errors are logged and swallowed here as well.
void i_BackEndAgent_i::UpdateMediumIDs()
{
    log_FUNC_CLS_m(i_BackEndAgent_i, UpdateMediumIDs);
    try
    {
        bea_Medium& medium = LoadedMedium(false);
        const std::string barcode = medium.GetBarcode();
        tlx::i_ResourceManager_var rm = GetRM();
        tlx::i_Medium_t_var rec = ipc_CALL_m(rm->SelectMedium(barcode.c_str()));
        bool changed = false;
        // A type the medium does not tell (0) never replaces a known one.
        if (medium.GetRMType() != 0 && rec->mediumType != medium.GetRMType())
        {
            if (rec->mediumType != 0)
                log_ERR_m(log_WARNING, barcode << ": RMDB contained wrong medium type ("
                                               << rec->mediumType << "). Corrected to "
                                               << medium.GetRMType() << ".");
            else
                log_DBG_m(dbg_LOW, "Updating medium type: " << medium.GetRMType());
            rec->mediumType = medium.GetRMType();
            changed = true;
        }
        const std::string old = rec->mediumSerialNo.in();
        if (old != medium.GetSerialNumber())
        {
            if (!old.empty())
                log_ERR_m(log_WARNING, barcode << ": RMDB contained wrong s/n ('" << old
                                               << "'). Corrected to '" << medium.GetSerialNumber()
                                               << "'.");
            rec->mediumSerialNo = medium.GetSerialNumber().c_str();
            changed = true;
        }
        if (changed)
            ipc_CALL_m((rm->UpdateMedium(rec.in()), 0));
    }
    catch (const zyn_Exception& e)
    {
        log_DBG_m(dbg_NORM, "Error updating RMDB: " << e.GetFriendly());
    }
    catch (...)
    {
        log_DBG_m(dbg_NORM, "Error updating RMDB. ");
    }
}

// Writes the volume's hardware ID to the catalogue, at most once per full hand-over:
// m_RMResUpdated blocks further calls until FullHandOver resets it. DoReleaseResources calls it
// with the number of the current volume.
void i_BackEndAgent_i::UpdateVolumeIDs(UInt32_t a_volNum)
{
    log_FUNC_CLS_m(i_BackEndAgent_i, UpdateVolumeIDs);
    if (!m_resourcesValid)
    {
        log_DBG_m(dbg_DETAIL, "BEA has no valid resources. Nothing to update.");
        return;
    }
    if (m_RMResUpdated)
    {
        log_DBG_m(dbg_DETAIL, "RM resources were already updated. Nothing more to update.");
        return;
    }
    try
    {
        bea_Medium& medium = LoadedMedium(false);
        const std::string hwID = medium.GetVolume(a_volNum)->GetHwID();
        const std::string barcode = medium.GetBarcode();
        // Leaves without setting m_RMResUpdated, so a later call looks at the volume again.
        if (hwID.empty())
        {
            log_DBG_m(dbg_NORM, "Invalid HW ID on volume. Assuming feature not supported!");
            return;
        }
        tlx::i_ResourceManager_var rm = GetRM();
        tlx::i_MediumVol_t_var rec =
            ipc_CALL_m(rm->SelectMediumVol(barcode.c_str(), static_cast<tlx::i_Index_t>(a_volNum)));
        const std::string old = rec->udoID.in();
        if (old != hwID)
        {
            if (!old.empty())
                log_ERR_m(log_WARNING, barcode << ": RMDB contained wrong UDO ID (" << old
                                               << "). Corrected to " << hwID << ".");
            rec->udoID = hwID.c_str();
            ipc_CALL_m((rm->UpdateMediumVol(rec.in()), 0));
        }
        // Also set when the stored ID was already right, since there is then nothing left to do.
        // After an exception it stays false and a later call may try again.
        m_RMResUpdated = true;
    }
    catch (const zyn_Exception& e)
    {
        log_DBG_m(dbg_NORM, "Error updating RMDB: " << e.GetFriendly());
    }
    catch (...)
    {
        log_DBG_m(dbg_NORM, "Error updating RMDB. ");
    }
}
