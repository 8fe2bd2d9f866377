// Cartridge moves: slot rules, the eject before an unload and the mount after a load.
#include "DiduServiceFacade.h"

#include "DiduSystem.h"
#include "Log.h"
#include "oda_paths.h"
#include "odadrivesdk.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace Didu
{
namespace
{
// Uses lstat rather than stat, so a symbolic link that points to a directory is not accepted. An
// empty path gives false without a system call.
bool IsDirectory(const std::string& a_path)
{
    struct stat st;
    return !a_path.empty() && ::lstat(a_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Gives a reference, so HandleLoad can store the identifier of a loaded cartridge here and
// PrepareUnload can later derive the mount directory from it. DRIVE1 maps to drive0_id and
// everything else to drive1_id, so callers must pass a drive index.
std::string& DriveId(BinIndex::Enum a_drive)
{
    return a_drive == BinIndex::DRIVE1 ? drive0_id : drive1_id;
}

// Device name after "ODA-" of a getDriveDeviceName answer.
std::string DeviceOf(const char* a_sdstring)
{
    // An answer of "ODA-sg3" gives "sg3". A text shorter than four characters makes substr throw
    // std::out_of_range, so callers first check that getDriveDeviceName succeeded.
    return std::string(a_sdstring).substr(4);
}
} // namespace

// Turns the outcome of the last move request into one of the RC_ values and logs the reason. The
// table is searched only after the success and connection tests. Two codes, 403 and 481, share
// RC_MOVE_REFUSED, so a caller can tell them apart only in the log.
std::int32_t DiduServiceFacade::MoveResult(const StatusCache& a_cache)
{
    struct Row
    {
        std::uint32_t code;
        const char* message;
        std::int32_t result;
    };
    static const Row rows[] = {
        {400, "<ERR> Response code is 400 at 0", RC_HTTP_400},
        {403, "<ERR> Response code is 403, Not Finised carrier movement", RC_MOVE_REFUSED},
        {409, "<ERR> Response code is 409, can not get carrier", RC_HTTP_409},
        {481, "<ERR> Response code is 481, no source or exsisted in target", RC_MOVE_REFUSED},
        {482, "<ERR> Response code is 482, no source or exsisted in target", RC_HTTP_482},
        {483, "<ERR> Response code is 483, can not inject to drive", RC_HTTP_483},
        {484, "<ERR> Response code is 484, can not eject or carrier fails to grab cartridge",
         RC_HTTP_484},
        {492, "<ERR> Response code is 492, fais to eject cartrdge", RC_HTTP_492},
        {500, "<ERR> Response code is 500, Internal Server error", RC_HTTP_500},
    };
    if (a_cache.IsLastOperationSucceed())
        return RC_OK;
    if (a_cache.IsHttpRequestSucceed())
    {
        Log::getInstance()->OutputLog(LOG_LEVEL_ERROR, "<ERR> Server is not connected");
        return RC_NO_RESPONSE;
    }
    for (const Row& r : rows)
        if (r.code == a_cache.GetErrorCode())
        {
            Log::getInstance()->OutputLog(LOG_LEVEL_ERROR, r.message);
            return r.result;
        }
    // A code outside the table becomes RC_NO_ANSWER, the one result on which moveCartridge posts
    // the request again.
    LOG_OUT(LOG_LEVEL_WARN, "<RTN> Unknown response code=%d at %d", a_cache.GetErrorCode(),
            __LINE__);
    return RC_NO_ANSWER;
}

// Fetches a new status and checks library, station and slots against it. CheckSlots must have run
// first, because both indexes are used here without a test for _INVALID_. The original slot
// numbers are passed along only for the log messages.
std::int32_t DiduServiceFacade::StateCheck(std::uint16_t a_from, std::uint16_t a_to,
                                           BinIndex::Enum a_source, BinIndex::Enum a_dest)
{
    std::int32_t rc =
        Requested([this]() -> const StatusCache& { return m_proxy->HttpGetStatus(); },
                  "<ERR> Server is not connected", "<ERR> Response code is 500 at &d", true);
    if (rc == RC_NO_ANSWER)
        Log::getInstance()->OutputLog(LOG_LEVEL_ERROR, "<ERR> Unknown error");
    if (rc != RC_OK)
        return rc;
    // A library that is not ready is still accepted while it reports a conflict. conflictRecovery
    // depends on this, since it goes through moveCartridge and so through this check.
    if (!m_cache->m_isLibraryReady && !m_cache->IsLibraryConflict())
    {
        Log::getInstance()->OutputLog(LOG_LEVEL_ERROR, "<ERR> Library is not ready");
        return Result(RC_NOT_READY);
    }
    if (m_cache->m_isIEStaionOpen)
    {
        Log::getInstance()->OutputLog(LOG_LEVEL_ERROR, "<ERR> IE Station is opened");
        return Result(RC_STATION_OPEN);
    }
    // A source that is a drive is not tested for a cartridge; emptying it is the task of
    // PrepareUnload.
    if (!BinIndex::IsDrive(a_source) && !m_cache->IsSlotFilled(a_source))
    {
        LOG_OUT(LOG_LEVEL_ERROR, "<ERR> Srouce=%d is no cartridge", a_from);
        return Result(RC_SOURCE_EMPTY);
    }
    // Only a destination outside the drives is tested here. An occupied drive has already been
    // refused in CheckSlots with its own code, RC_DRIVE_FILLED.
    if (!BinIndex::IsDrive(a_dest) && m_cache->IsSlotFilled(a_dest))
    {
        LOG_OUT(LOG_LEVEL_ERROR, "<ERR> Destination=%d cartridge is exist", a_to);
        return Result(RC_DEST_FILLED);
    }
    return Result(RC_OK);
}

// Translates the two slot numbers and refuses pairs that cannot be moved, before anything is
// ejected or posted. On RC_OK the three reference parameters are filled; after a failure they may
// be only partly set.
std::int32_t DiduServiceFacade::CheckSlots(std::uint16_t a_from, std::uint16_t a_to,
                                           BinIndex::Enum& a_source, BinIndex::Enum& a_dest,
                                           std::string& a_id)
{
    m_opResult = RC_NO_ANSWER;
    if (!Ready())
        return Result(RC_BAD_ARGUMENT);
    a_source = BinIndex::ToMovableSlotIndex(a_from);
    a_dest = BinIndex::ToMovableSlotIndex(a_to);
    // The reply is not examined here; the call is made to renew m_cache, from which the identifier
    // is read below. StateCheck evaluates the outcome of its own request later.
    m_proxy->HttpGetStatus();
    Pause(1);
    if (a_source == BinIndex::_INVALID_)
    {
        LOG_OUT(LOG_LEVEL_ERROR, "<ERR> Slot number of source=%d is invalid slot number", a_from);
        return Result(RC_BAD_SLOT);
    }
    // Must follow the test of a_source, as the index is used for the lookup.
    a_id = m_cache->GetSlotInfo(a_source).id;
    Pause(1);
    if (a_dest == BinIndex::_INVALID_)
    {
        LOG_OUT(LOG_LEVEL_ERROR, "<ERR> Slot number of destination=%d is invalid slot number",
                a_to);
        return Result(RC_BAD_SLOT);
    }
    bool srcDrive = BinIndex::IsDrive(a_source), dstDrive = BinIndex::IsDrive(a_dest);
    // Refuses a move between two different drives and a move of a non-drive slot onto itself.
    // Moves between a slot and a drive, or between two different slots, pass.
    if ((srcDrive && dstDrive && a_source != a_dest) ||
        (!srcDrive && !dstDrive && a_source == a_dest))
    {
        LOG_OUT(LOG_LEVEL_ERROR, "<ERR> Movement from source=%d to dest=%d is not permitted",
                a_from, a_to);
        return Result(RC_BAD_ARGUMENT);
    }
    if (dstDrive)
    {
        // The status is requested again after the pauses, so that the drive test and the
        // identifier rest on a newer reply than the first one.
        m_proxy->HttpGetStatus();
        if (m_cache->IsSlotFilled(a_dest))
            return Result(RC_DRIVE_FILLED);
        // This form of test, also used by moveCartridge on CheckSlots, works only as long as RC_OK
        // is zero.
        if (std::int32_t rc = FreshIdentifier(a_source, a_id))
            return rc;
    }
    return RC_OK;
}

// Sends no request itself: it reads the identifier from the last parsed status, so the caller must
// have renewed m_cache. An identifier from which oda_MountDirName cannot build a name is refused,
// and it is escaped before it reaches the log.
std::int32_t DiduServiceFacade::FreshIdentifier(BinIndex::Enum a_source, std::string& a_id)
{
    a_id = m_cache->GetSlotInfo(a_source).id;
    // The identifier names the mount directory: it must pass before anything moves.
    if (oda_MountDirName(a_id).empty())
    {
        LOG_OUT(LOG_LEVEL_ERROR, "<ERR> Failed to create mount point: %s",
                Log::Escape(a_id).c_str());
        return Result(RC_BAD_ARGUMENT);
    }
    return RC_OK;
}

// Runs a whole move in a fixed order: check the slots, check the state, eject if the source is a
// drive, post the move, then mount if the destination is a drive. The first step that fails ends
// the move, and earlier steps are not undone. The cached barcode and drive status are adjusted at
// the end.
std::int32_t DiduServiceFacade::moveCartridge(std::uint16_t a_from, std::uint16_t a_to)
{
    BinIndex::Enum source, dest;
    std::string id;
    if (std::int32_t rc = CheckSlots(a_from, a_to, source, dest, id))
        return rc;
    const bool srcDrive = BinIndex::IsDrive(source), dstDrive = BinIndex::IsDrive(dest);
    std::int32_t rc = StateCheck(a_from, a_to, source, dest);
    if (rc != RC_OK)
        return rc;
    // The mount directory is named after the identifier of the status that StateCheck just
    // parsed, not of an earlier reply.
    if (dstDrive && (rc = FreshIdentifier(source, id)) != RC_OK)
        return rc;
    // The cartridge has to be out of the drive mechanism before the library is asked to fetch it.
    // If the eject fails, no move request is posted.
    if (srcDrive && (rc = PrepareUnload(a_from, source)) != RC_OK)
        return Result(rc);
    if (debug)
        std::printf("\nRUZU10: Moving media from: %d, to: %d.", a_from, a_to);
    if (debug)
        LOG_OUT(LOG_LEVEL_INFO, "<INFO> Moving media from: %d, to: %d.", a_from, a_to);
    rc = RC_NO_ANSWER;
    // Only RC_NO_ANSWER leads to another attempt; a recognised error code ends the loop at once.
    // With m_retryCnt at 0 nothing is posted and RC_NO_ANSWER is returned.
    for (std::uint32_t i = 0; i < m_retryCnt && rc == RC_NO_ANSWER; ++i)
        rc = MoveResult(m_proxy->HttpPostMoveCartridge(source, dest));
    if (rc != RC_OK)
        return Result(rc);
    m_proxy->HttpGetStatus();
    BinIndex::Enum fromEntry = BinIndex::ToBinIndex(a_from), toEntry = BinIndex::ToBinIndex(a_to);
    // Zero filled, so if no barcode is written the first character is neither '1' nor '2' and
    // nothing is copied to the destination.
    char barcode[25] = {0};
    m_cache->GetSlotBarcode(fromEntry, barcode);
    if (barcode[0] == '1' || barcode[0] == '2')
        m_cache->SetSlotBarcode(toEntry, barcode);
    // By now the library has carried out the move, so a failed load leaves the cartridge in the
    // drive. The return also skips the drive status and barcode updates below.
    if (dstDrive && (rc = HandleLoad(a_to, dest, id)) != RC_OK)
        return Result(rc);
    m_cache->SetDriveStatus(toEntry, true);
    if (srcDrive)
        m_cache->SetDriveStatus(fromEntry, false);
    // Comes last because the barcode had to be read from this entry first. The blanks also fail
    // the '1' or '2' test above, so a later move would not copy them.
    m_cache->SetSlotBarcode(fromEntry, "          ");
    return Result(RC_OK);
}

// Polls the drive until it reports no cartridge. Of at most 60 steps, only 0, 5, 10 and so on up
// to 55 ask the drive, which makes 12 queries. A query that fails leaves the cartridge counted as
// present, so an unresponsive drive ends in false.
bool DiduServiceFacade::WaitCartridgeGone(const std::string& a_devPath)
{
    bool present = true;
    for (int step = 0; step < 60 && present; ++step)
    {
        Pause(1);
        if (step % 5 != 0)
            continue;
        std::uint32_t exist = ODADriveSDK_CARTRIDGE_EXIST;
        if (ODADriveSDK_CheckMediaExist(a_devPath.c_str(), &exist) == 0)
            present = exist != ODADriveSDK_NO_CARTRIDGE;
    }
    return !present;
}

// Frees the drive in one of three ways. If the mount directory exists and reports a capacity, the
// SDK ejects it, with the system tool as fallback; if it exists without a capacity, or does not
// exist, the system tool is used directly. Each way counts as done only when WaitCartridgeGone has
// seen the drive empty.
std::int32_t DiduServiceFacade::PrepareUnload(std::uint16_t a_from, BinIndex::Enum a_source)
{
    // This is the identifier that HandleLoad stored for the drive; the mount directory is derived
    // from it and not from the library status.
    const std::string id = DriveId(a_source);
    const std::string mountDir = oda_MountDir(id);
    // Leaves room for "ODA-", a device name of up to 11 characters and the terminator.
    char sd[16] = {0};
    // Acts only on a path that oda_MountDirOf accepts. rmdir removes nothing but an empty
    // directory, so one that is still mounted or holds files stays, and the result is ignored.
    auto removeDir = [&]()
    {
        if (oda_MountDirOf(mountDir).empty())
            return;
        if (debug)
            std::printf("\nRUZU10: %s.", mountDir.c_str());
        if (debug)
            LOG_OUT(LOG_LEVEL_INFO, "<INFO> Removing dir: %s.", Log::Escape(mountDir).c_str());
        ::rmdir(mountDir.c_str());
    };
    auto stopMounts = [&]()
    {
        // Processes are selected by mount directory, so without one there is nothing to select by.
        if (!mountDir.empty())
            TerminateProcesses(MOUNT_PROCESS_PROGRAM, mountDir);
    };
    auto notEjected = [&]()
    {
        if (debug)
            std::printf("\nRUZU10: Drive was not able to eject media");
        Log::getInstance()->OutputLog(LOG_LEVEL_ERROR, "<ERR> Drive was not able to eject media");
        return RC_EJECT_FAILED;
    };
    std::string devPath;
    bool gone = false;
    if (IsDirectory(mountDir))
    {
        if (debug)
            std::printf("\nRUZU10: Checking drive:%s.", mountDir.c_str());
        if (debug)
            LOG_OUT(LOG_LEVEL_INFO, "<INFO> Checking drive:%s.", Log::Escape(mountDir).c_str());
        ODADriveSDK_BasicInfo info;
        ODADriveSDK_Status st = ODADriveSDK_GetInformation(mountDir.c_str(), &info);
        Pause(2);
        // A capacity of 0 in a successful answer is treated as not mounted, the same rule that
        // MountLoaded applies after a load.
        if (st == 0 && info.usageInfo.capacity != 0)
        {
            if (debug)
                std::printf("\nRUZU10: Ejecting drive: %s.", mountDir.c_str());
            if (debug)
                LOG_OUT(LOG_LEVEL_INFO, "<INFO> Ejecting drive: %s.",
                        Log::Escape(mountDir).c_str());
            // Looked up before the eject, so an unknown device ends the unload with the drive
            // untouched. The path is then used by the fallback tool and by the wait.
            if (!getDriveDeviceName(sd, a_from))
            {
                Log::getInstance()->OutputLog(LOG_LEVEL_ERROR, "<ERR> Failed to find valid device");
                return RC_NO_DEVICE;
            }
            devPath = "/dev/" + DeviceOf(sd);
            ODADriveSDK_Status ej = ODADriveSDK_DoEject(mountDir.c_str());
            Pause(2);
            bool ejected = ej == 0;
            if (!ejected)
            {
                // Mount processes for this directory are ended before the retries, as they could
                // keep the device busy. Up to five attempts follow, each after a Pause(60).
                stopMounts();
                for (int t = 0; t < 5 && !ejected; ++t)
                {
                    Pause(60);
                    LOG_OUT(LOG_LEVEL_INFO, "<INFO> Ejecting drive failed. Retrying: %d.", t);
                    std::string out = GetStdoutFromCommand(GetSettings().ejectTool, {devPath});
                    // No output from the tool is taken as success. WaitCartridgeGone below
                    // supplies the actual proof.
                    if (out.empty())
                        ejected = true;
                    else
                        LOG_OUT(LOG_LEVEL_INFO, "<INFO> Ejecting drive from OS failed. Error: %s.",
                                Log::Escape(out).c_str());
                }
                if (!ejected)
                {
                    LOG_OUT(LOG_LEVEL_ERROR, "<ERR> Failed to eject: %d", static_cast<int>(ej));
                    return RC_EJECT_FAILED;
                }
            }
            if (!WaitCartridgeGone(devPath))
            {
                stopMounts();
                return notEjected();
            }
            // Keeps the common check at the end from waiting a second time. The directory is
            // removed only after this point, once the cartridge is out.
            gone = true;
            Pause(2);
            removeDir();
        }
        else
        {
            if (!getDriveDeviceName(sd, a_from))
            {
                Log::getInstance()->OutputLog(LOG_LEVEL_ERROR, "<ERR> Failed to find valid device");
                return RC_NO_DEVICE;
            }
            devPath = "/dev/" + DeviceOf(sd);
            Print("\nRUZU10: Device not mounted, ejecting from OS. Please wait..");
            if (debug)
                Log::getInstance()->OutputLog(LOG_LEVEL_INFO,
                                              "<INFO> Device not mounted, ejecting from OS.");
            Pause(1);
            if (debug)
                LOG_OUT(LOG_LEVEL_INFO, "<INFO> Device: %s.", devPath.c_str());
            std::string out = GetStdoutFromCommand(GetSettings().ejectTool, {devPath});
            // A complaint from the tool is logged but does not end the unload; the wait at the end
            // decides.
            if (!out.empty())
            {
                Print("\nODS-SDK: Failed to eject");
                Log::getInstance()->OutputLog(LOG_LEVEL_ERROR,
                                              "<ERR> Failed to eject: " + Log::Escape(out));
            }
            Pause(2);
            removeDir();
        }
    }
    else
    {
        Pause(2);
        removeDir();
        if (!getDriveDeviceName(sd, a_from))
        {
            Log::getInstance()->OutputLog(LOG_LEVEL_ERROR, "<ERR> Failed to find valid device");
            return RC_NO_DEVICE;
        }
        devPath = "/dev/" + DeviceOf(sd);
        Print("\nRUZU10: Directory not found in /media, ejecting from OS. Please wait..");
        if (debug)
            Log::getInstance()->OutputLog(
                LOG_LEVEL_INFO, "<INFO> Directory not found in /media, ejecting from OS.");
        Pause(1);
        // The output is dropped here, since the wait that follows settles whether the eject
        // worked.
        GetStdoutFromCommand(GetSettings().ejectTool, {devPath});
    }
    // Reached with gone still false by the two ways that use only the system tool.
    if (!gone && !WaitCartridgeGone(devPath))
    {
        std::printf("\nRUZU10: Drive was not able to eject media");
        Log::getInstance()->OutputLog(LOG_LEVEL_ERROR, "<ERR> Drive was not able to eject media");
        return RC_EJECT_FAILED;
    }
    Pause(10);
    return RC_OK;
}

// Starts the mount tool and then lets the drive decide whether the mount worked: RC_OK needs an
// answer with a capacity other than 0. a_timedOut tells the caller that the tool exceeded its
// time, even when the result is RC_OK.
std::int32_t DiduServiceFacade::MountLoaded(const std::string& a_devPath,
                                            const std::string& a_mountDir, bool& a_timedOut)
{
    a_timedOut = false;
    if (debug)
        std::printf("\nODS-SDK: Call mount and wait for signal");
    if (debug)
        Log::getInstance()->OutputLog(LOG_LEVEL_INFO, "<INFO> Call mount and wait for signal.");
    ProgramResult run = RunMount(a_devPath, a_mountDir);
    if (!run.started)
    {
        Log::getInstance()->OutputLog(LOG_LEVEL_ERROR, "<ERR> Failed to start the mount tool.");
        return RC_MOUNT_START;
    }
    // Does not return, because the file system may be up although the tool did not finish in time.
    // The query below can still turn this into RC_OK.
    if (run.timedOut)
    {
        LOG_OUT(LOG_LEVEL_ERROR, "<ERR> Got Segfault during mount, killing child: %d\n",
                static_cast<int>(run.pid));
        std::printf("\nODS-SDK: Got Segfault during mount, killing child: %d\n",
                    static_cast<int>(run.pid));
        a_timedOut = true;
        m_opResult = RC_MOUNT_TIMEOUT;
    }
    ODADriveSDK_BasicInfo info;
    ODADriveSDK_Status st = ODADriveSDK_GetInformation(a_devPath.c_str(), &info);
    Pause(1);
    if (st == 0 && info.usageInfo.capacity != 0)
    {
        Log::getInstance()->OutputLog(LOG_LEVEL_INFO, "<INFO> Drive responding and mounted.");
        return RC_OK;
    }
    // The drive answers but shows no capacity, so whatever the attempt left behind is unmounted
    // and its processes are ended. Both use the mount directory, not the device.
    if (st == 0)
    {
        LOG_OUT(LOG_LEVEL_INFO, "<INFO> Drive responding but not mounted. Umount: %s",
                Log::Escape(a_mountDir).c_str());
        RunProgram(GetSettings().umountTool, {a_mountDir}, GetSettings().toolLimitSeconds);
        std::string ids;
        // Builds a list separated by spaces, for example "812 815" for two processes.
        for (pid_t p : TerminateProcesses(MOUNT_PROCESS_PROGRAM, a_mountDir))
            ids += (ids.empty() ? "" : " ") + std::to_string(p);
        std::printf("\nODS-SDK: ps_found: %s", ids.c_str());
    }
    if (a_timedOut)
    {
        Log::getInstance()->OutputLog(LOG_LEVEL_ERROR, "<ERR> Failed to mount, segfault occurred.");
        return RC_MOUNT_TIMEOUT;
    }
    // Also reached when the drive did answer but with a capacity of 0, as long as the tool kept
    // its time.
    Log::getInstance()->OutputLog(LOG_LEVEL_ERROR, "<ERR> Failed to mount, drive not responsive.");
    return RC_MOUNT_NO_ANSWER;
}

// Called after the library has put the cartridge into the drive. It creates the mount directory,
// waits for the drive to answer and mounts it. a_id must have passed FreshIdentifier, because the
// directory is named after it.
std::int32_t DiduServiceFacade::HandleLoad(std::uint16_t a_to, BinIndex::Enum a_dest,
                                           const std::string& a_id)
{
    const std::string mountDir = oda_MountDir(a_id);
    // An existing directory is reused. Other failures are only logged, and MountLoaded later shows
    // whether the mount worked.
    if (::mkdir(mountDir.c_str(), 0755) != 0 && errno != EEXIST)
        Log::getInstance()->OutputLog(LOG_LEVEL_ERROR,
                                      std::string("<ERR> Failed to create mount point: ") +
                                          std::strerror(errno));
    char sd[16] = {0};
    if (!getDriveDeviceName(sd, a_to))
    {
        Log::getInstance()->OutputLog(LOG_LEVEL_ERROR, "<ERR> Failed to find valid device");
        return RC_NO_DEVICE;
    }
    const std::string dev = DeviceOf(sd), devPath = "/dev/" + dev;
    // Stored before the wait and the mount, so a later PrepareUnload can find this directory even
    // if the rest of the load fails.
    DriveId(a_dest) = a_id;
    Print("\nRUZU10: Moving cartridge to drive. New media will be mounted within 15 seconds. "
          "Please wait..");
    if (debug)
        Log::getInstance()->OutputLog(LOG_LEVEL_INFO,
                                      "<INFO> Moving cartridge to drive. Mounting media");
    bool answered = false;
    // The first 15 steps only pause, to give the drive time to take the cartridge in. After that
    // it is asked at steps 15, 20 and so on up to 175, at most 33 times, and the first answer ends
    // the loop.
    for (int step = 0; step < 180 && !answered; ++step)
    {
        Pause(1);
        if (step < 15 || step % 5 != 0)
            continue;
        ODADriveSDK_BasicInfo info;
        answered = ODADriveSDK_GetInformation(devPath.c_str(), &info) == 0;
        Pause(1);
    }
    if (!answered)
    {
        Log::getInstance()->OutputLog(LOG_LEVEL_ERROR, "<ERR> Failed to get dev-info timeout");
        return RC_DRIVE_TIMEOUT;
    }
    Pause(20);
    if (debug)
        std::printf("\nRUZU10: %s.", mountDir.c_str());
    if (debug)
        LOG_OUT(LOG_LEVEL_INFO, "<INFO> Mount point name: %s.", Log::Escape(mountDir).c_str());
    bool timedOut = false;
    std::int32_t rc = MountLoaded(devPath, mountDir, timedOut);
    if (rc != RC_OK)
        return rc;
    // Written only after a successful mount. Index 0 is DRIVE1, in line with DriveId.
    drive_dev[a_dest == BinIndex::DRIVE1 ? 0 : 1] = dev;
    return RC_OK;
}

// Posts a single move with no slot or state checks, no eject, no mount and no retry, so the caller
// must know that the move is possible. Every failure, exceptions included, comes back as -1.
std::int32_t DiduServiceFacade::simpleMove(std::uint16_t a_from, std::uint16_t a_to)
{
    if (!Ready())
        return -1;
    try
    {
        BinIndex::Enum source = BinIndex::ToMovableSlotIndex(a_from),
                       dest = BinIndex::ToMovableSlotIndex(a_to);
        Pause(5);
        bool ok = m_proxy->HttpPostMoveCartridge(source, dest).IsLastOperationSucceed();
        Pause(20);
        return ok ? 0 : -1;
    }
    catch (...)
    {
        return -1;
    }
}

// Clears a conflict by moving the cartridge from the carrier slot to an empty storage slot. The
// station is locked around the move, and the unlock follows whichever result code moveCartridge
// returns, as that code is not examined.
void DiduServiceFacade::conflictRecovery()
{
    if (!isLibraryConflict(0))
        return;
    Log::getInstance()->OutputLog(LOG_LEVEL_INFO, "<INF> ConflictRecovery");
    std::uint16_t empty =
        m_cache->GetEmptySlotFirstOrDefault(STORAGE_SLOT_START_INDEX, STORAGE_SLOT_COUNTS);
    lockIEStation();
    moveCartridge(CARRIER_SLOT_START_INDEX, empty);
    unlockIEStation();
}
} // namespace Didu
