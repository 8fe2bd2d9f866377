/*
 * Carries a cartridge from one library slot to another and does the file system work at a drive on
 * either end. moveCartridge checks the slots, finds the drive's device name, runs Unload when the
 * source is a drive, and then lets MoveAndCheck drive the robot, which in turn calls Load when the
 * target is a drive. The element status read back from the library decides whether a move
 * succeeded, not the answer to the move command. Result codes travel as return values, a reference
 * or a MoveFailure exception, and are stored through SetResult at the end of a public call. Much
 * of the run time is waiting, with fixed pauses and bounded polling, so a call can block for many
 * minutes.
 */
#include "DiduServiceFacadeL30.h"

#include "DiduSystem.h"
#include "Log.h"
#include "oda_paths.h"
#include "odadrivesdk.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace Didu
{
namespace
{
// Tests a slot number, not a BinIndex value, and covers the 18 drive addresses 1001 to 1018.
bool IsDrive(std::uint16_t a)
{
    return a >= 1001 && a <= 1018;
}

// Slots a move may end in: the carrier at 1, the drives, 2001 to 2003 and the storage range. Slot
// 3135 passes and 3136 does not.
bool IsValidDestination(std::uint16_t a)
{
    return a == 1 || IsDrive(a) || (a >= 2001 && a <= 2003) || (a >= 3001 && a <= 3135);
}

// "/dev/sd" followed by lower-case letters only.
bool IsDiskName(const std::string& a_name)
{
    // The prefix has 7 characters, so a name needs at least one letter after it: "/dev/sda"
    // passes, while "/dev/sd" and "/dev/sda1" do not.
    if (a_name.size() <= 7 || a_name.compare(0, 7, "/dev/sd") != 0)
        return false;
    for (std::size_t i = 7; i < a_name.size(); ++i)
        if (a_name[i] < 'a' || a_name[i] > 'z')
            return false;
    return true;
}

// A tool by absolute path, after the runner's one-second pause; its output and error.
std::string RunTool(const std::string& a_tool, const std::vector<std::string>& a_args)
{
    Pause(1);
    // No exit status comes back from here. The callers take empty output as success and any text
    // as the error message.
    return GetStdoutFromCommand(a_tool, a_args);
}

// Takes a result code out of MoveAndCheck through the stack. moveCartridge catches it and makes
// the code the result of the move.
struct MoveFailure : std::runtime_error
{
    MoveFailure(std::int32_t a_code, const char* a_what) : std::runtime_error(a_what), code(a_code)
    {
    }
    std::int32_t code;
};

// Gives the log line for a non-zero status of a TEST UNIT READY. Values outside 1 to 11 give a
// null pointer, which the caller must test before logging. The strings are literals and need no
// release.
const char* TurLine(std::uint8_t a_host)
{
    switch (a_host)
    {
    case 1:
        return "<ERR> TUR Couldn't connect before timeout period.";
    case 2:
        return "<ERR> TUR BUS stayed busy through time out period.";
    case 3:
        return "<ERR> TUR TIMED OUT for other reason (often this an unexpected device selection "
               "timeout).";
    case 4:
        return "<ERR> TUR BAD target, device not responding?.";
    case 5:
        return "<ERR> TUR Told to abort for some other reason.";
    case 6:
        return "<ERR> TUR Parity error. Older SCSI parallel buses have a parity bit for error "
               "detection. This probably indicates a cable or termination problem.";
    case 7:
        return "<ERR> TUR Internal error detected in the host adapter. This may not be fatal (and "
               "the command may have succeeded). The aic7xxx and sym53c8xx adapter drivers "
               "sometimes report this for data underruns or overruns.";
    case 8:
        return "<ERR> TUR The SCSI bus (or this device) has been reset. Any SCSI device on a SCSI "
               "bus is capable of instigating a reset..";
    case 9:
        return "<ERR> TUR Got an interrupt we weren't expecting.";
    case 10:
        return "<ERR> TUR Force command past mid-layer.";
    case 11:
        return "<ERR> TUR The low level driver wants a retry";
    default:
        return nullptr;
    }
}

// Pairs a mount status with its log line. Load compares whole values, so a status that combines
// several of them matches no entry and stays a general drive alarm.
struct MountStatusLine
{
    std::uint32_t status;
    const char* line;
};
const MountStatusLine s_mountStatus[] = {
    {0x80000001u, "<ERR> mountStatus: drive error."},
    {0x80000002u, "<ERR> mountStatus: device error."},
    {0x80000003u, "<ERR> mountStatus: SYSTEM_GUARD error."},
    {0x80000004u, "<ERR> mountStatus: not ready error."},
    {0x80000010u, "<ERR> mountStatus: blank media error."},
    {0x80000020u, "<ERR> mountStatus: unsupported media error."},
    {0x80000030u, "<ERR> mountStatus: corrupt media error."},
    {0x80000100u, "<ERR> mountStatus: unsupported volume error."},
    {0x80000200u, "<ERR> mountStatus: unknown volume error."},
    {0x80000300u, "<ERR> mountStatus: inconsisted vloume unrecoverable version error."},
    {0x80000400u, "<ERR> mountStatus: inconsisted volume unrecoverable error."},
};

void StopMountProcesses(const std::string& a_mountDir)
{
    // Processes are matched by the directory they serve, so without a directory nothing is
    // stopped.
    if (!a_mountDir.empty())
        TerminateProcesses(MOUNT_PROCESS_PROGRAM, a_mountDir);
}
} // namespace

// Answers from the system's mount table and does not query the drive. It changes nothing.
bool DiduServiceFacadeL30::checkDriveMounted(const std::string& dev_path)
{
    const bool mounted = IsInMountTable(dev_path);
    if (mounted)
    {
        if (debug)
            std::printf("\nOSDL30: Drive %s is mounted.", dev_path.c_str());
        LOG_OUT(LOG_LEVEL_INFO, "<INFO> Drive %s is mounted.", Log::Escape(dev_path).c_str());
    }
    return mounted;
}

// Polls until the drive reports that it holds no cartridge. With 60 rounds of 5 seconds it gives
// up after at least 300 seconds. The pause comes before the query, so even an empty drive costs 5
// seconds.
std::int32_t DiduServiceFacadeL30::WaitDriveEmpty(const std::string& a_drive, bool a_stopMounts,
                                                  const std::string& a_mountDir)
{
    std::uint32_t exist = ODADriveSDK_CARTRIDGE_EXIST;
    for (int i = 0; i < 60; ++i)
    {
        Pause(5);
        // Both conditions are needed: a failed query says nothing about the cartridge and counts
        // as not yet empty.
        if (ODADriveSDK_CheckMediaExist(a_drive.c_str(), &exist) == 0 &&
            exist == ODADriveSDK_NO_CARTRIDGE)
            return L30_RC_OK;
    }
    // Stopping the mount processes here does not rescue this call, which still reports a failed
    // eject.
    if (a_stopMounts)
        StopMountProcesses(a_mountDir);
    if (debug)
        std::printf("\nRUZU10: Drive was not able to eject media");
    Log::getInstance()->OutputLog(LOG_LEVEL_ERROR, "<ERR> Drive was not able to eject media");
    return L30_RC_EJECT_FAILED;
}

std::int32_t DiduServiceFacadeL30::handleUnloadEssentials(std::uint16_t from, std::uint16_t to,
                                                          const std::string& id,
                                                          const std::string& drive_dev_name)
{
    // Runs the unload on its own and stores its code. moveCartridge calls Unload directly instead,
    // so that it stores a single result for the whole move.
    return SetResult(Unload(from, to, id, drive_dev_name));
}

// Ejects the cartridge and removes its mount directory, then waits until the drive is empty. The
// presence of the directory picks the way: with it the eject can go through the mounted file
// system, without it only through the device name. A source that is not a drive needs no work and
// succeeds at once.
std::int32_t DiduServiceFacadeL30::Unload(std::uint16_t from, std::uint16_t, const std::string& id,
                                          const std::string& drive_dev_name)
{
    if (!IsDrive(from))
        return L30_RC_OK;
    const std::string drive = drive_dev_name.substr(0, 8);
    const std::string& eject = GetSettings().ejectTool;
    const std::string name = oda_MountDirName(id);
    // An identifier that gives no directory name must leave the path empty. The media root alone
    // would otherwise be taken for the cartridge's directory, and ejected and removed as such.
    const std::string path = name.empty() ? std::string() : oda_MediaRoot() + name;
    struct stat st;
    // lstat does not follow links, so a symbolic link with this name does not count as a mount
    // directory.
    const bool found = !path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    auto fail = [](std::int32_t a_rc) { return a_rc; };
    if (found)
    {
        if (debug)
            std::printf("\nODSL30: Checking drive:%s.", path.c_str());
        LOG_OUT(LOG_LEVEL_INFO, "<INFO> Checking drive:%s.", Log::Escape(path).c_str());
        ODADriveSDK_BasicInfo info;
        std::memset(&info, 0, sizeof(info));
        const ODADriveSDK_Status st_info = ODADriveSDK_GetInformation(path.c_str(), &info);
        Pause(1);
        // A failed query or a capacity of zero is taken to mean that nothing is mounted on the
        // directory. The eject then goes through the operating system's tool, which needs the
        // device name.
        if (st_info != 0 || info.usageInfo.capacity == 0)
        {
            if (drive.empty())
            {
                Log::getInstance()->OutputLog(LOG_LEVEL_ERROR, "<ERR> Failed to find valid device");
                return fail(L30_RC_NO_DEVICE);
            }
            if (debug)
                std::printf(
                    "\nODSL30: Device not mounted, ejecting from OS. Please wait..\nODSL30: %.8s.",
                    drive.c_str());
            LOG_OUT(LOG_LEVEL_INFO, "<INFO> Device Name: %s.", drive.c_str());
            const std::string out = RunTool(eject, {drive});
            if (!out.empty())
            {
                LOG_OUT(LOG_LEVEL_ERROR, "<ERR> Failed to eject drive: %s",
                        Log::Escape(out).c_str());
                return fail(L30_RC_EJECT_FAILED);
            }
        }
        else
        {
            if (debug)
                std::printf("\nODSL30: Ejecting drive: %s.", path.c_str());
            LOG_OUT(LOG_LEVEL_INFO, "<INFO> Ejecting drive: %s.", Log::Escape(path).c_str());
            Pause(1);
            // Ejects by mount path, so this first try works without a device name. The retries
            // below need one.
            const ODADriveSDK_Status ej = ODADriveSDK_DoEject(path.c_str());
            Pause(3);
            bool ejected = ej == 0;
            if (!ejected && !drive.empty())
            {
                // Processes that still serve the mount would keep the drive busy, so they are
                // stopped before the tool tries again.
                StopMountProcesses(path);
                // Up to five tries with a minute before each, so about five minutes in the worst
                // case. The first empty output ends the loop.
                for (int i = 0; i < 5 && !ejected; ++i)
                {
                    Pause(60);
                    LOG_OUT(LOG_LEVEL_INFO, "<INFO> Ejecting drive failed. Retrying: %d.", i);
                    const std::string out = RunTool(eject, {drive});
                    if (out.empty())
                        ejected = true;
                    else
                        LOG_OUT(LOG_LEVEL_INFO, "<INFO> Ejecting drive from OS failed. Error: %s.",
                                Log::Escape(out).c_str());
                }
            }
            if (!ejected)
            {
                // The number logged is the status of the first eject through the SDK, not of the
                // retries.
                LOG_OUT(LOG_LEVEL_ERROR, "<ERR> Failed to eject: %d", static_cast<int>(ej));
                return fail(L30_RC_EJECT_FAILED);
            }
            // The wait comes before the directory is removed, because rmdir fails on a directory
            // that is still a mount point.
            if (WaitDriveEmpty(drive, true, path) != 0)
                return fail(L30_RC_EJECT_FAILED);
        }
        Pause(2);
        if (debug)
            std::printf("\nODSL30: %s.", path.c_str());
        LOG_OUT(LOG_LEVEL_INFO, "<INFO> Removing dir: %s.", Log::Escape(path).c_str());
        // rmdir removes only an empty directory, so files left in it are not lost. A failure is
        // logged and the unload goes on, since the cartridge itself can still be moved.
        if (::rmdir(path.c_str()) != 0)
            Log::getInstance()->OutputLog(LOG_LEVEL_ERROR,
                                          "<ERR> Failed to remove directory from /media");
    }
    else
    {
        // The path is missing or is not a directory at this point. Missing is the normal case and
        // stays silent; any other error is logged without ending the unload.
        if (!path.empty() && ::rmdir(path.c_str()) != 0 && errno != ENOENT)
            LOG_OUT(LOG_LEVEL_ERROR, "<ERR> Failed to remove directory from /media: %s",
                    std::strerror(errno));
        if (drive.empty())
        {
            Log::getInstance()->OutputLog(LOG_LEVEL_ERROR, "<ERR> Failed to find valid device");
            return fail(L30_RC_NO_DEVICE);
        }
        if (debug)
            std::printf("\nODSL30: Directory not found in /media, ejecting from OS. Please wait..");
        Log::getInstance()->OutputLog(LOG_LEVEL_INFO,
                                      "<INFO> Directory not found in /media, ejecting from OS.");
        const std::string out = RunTool(eject, {drive});
        Pause(2);
        if (!out.empty())
        {
            LOG_OUT(LOG_LEVEL_ERROR, "<ERR> Failed to eject drive: %s", Log::Escape(out).c_str());
            return fail(L30_RC_EJECT_FAILED);
        }
    }
    // Last check for both ways. After a mounted eject the drive was already seen empty above, so
    // this usually costs one round of 5 seconds. The robot must not reach for a cartridge the
    // drive still holds.
    if (WaitDriveEmpty(drive, false, std::string()) != 0)
        return fail(L30_RC_EJECT_FAILED);
    return L30_RC_OK;
}

std::int32_t DiduServiceFacadeL30::handleLoadEssentials(std::uint16_t from, std::uint16_t to,
                                                        const std::string& id,
                                                        const std::string& drive_dev_name)
{
    // Mounts a cartridge that already lies in the drive and stores the code; no robot move takes
    // place.
    return SetResult(Load(from, to, id, drive_dev_name));
}

// Mounts the cartridge in three stages: wait until the drive sees it, run the mount tool with
// retries on a timeout, then poll the drive for its mount status. The slot numbers are not used.
// The code is returned and not stored, so both callers decide what to do with it.
std::int32_t DiduServiceFacadeL30::Load(std::uint16_t, std::uint16_t, const std::string& id,
                                        const std::string& drive_dev_name)
{
    std::int32_t result = L30_RC_OK;
    const std::string dir = oda_MountDir(id);
    if (drive_dev_name.empty() || id.empty() || dir.empty())
    {
        result = L30_RC_NO_DEVICE;
        return result;
    }
    std::uint32_t exist = ODADriveSDK_NO_CARTRIDGE;
    bool arrived = false;
    // Asks up to 70 times, a second apart. The last failed query is not followed by a pause, so
    // the loop waits 69 seconds at most, plus the time of the queries.
    for (int i = 0; i < 70 && !arrived; ++i)
    {
        if (ODADriveSDK_CheckMediaExist(drive_dev_name.c_str(), &exist) == 0 &&
            exist == ODADriveSDK_CARTRIDGE_EXIST)
            arrived = true;
        else if (i + 1 < 70)
            Pause(1);
    }
    if (!arrived)
    {
        LOG_OUT(LOG_LEVEL_ERROR, "<ERR> SCSI move failed. Media does not exists in drive %s.",
                drive_dev_name.c_str());
        result = L30_RC_MOVE_FAILED;
        return result;
    }
    // A failure does not end the load. A directory left by an earlier mount gives EEXIST, for
    // instance, and can still serve as the mount point.
    if (::mkdir(dir.c_str(), 0755) != 0)
        LOG_OUT(LOG_LEVEL_ERROR, "<ERR> Failed to create mount point: %s", std::strerror(errno));
    const Settings& set = GetSettings();
    // This text is for the log and the debug output. RunMount gets the device and the directory as
    // separate arguments.
    const std::string line = set.mountTool + " -t odaudf " + drive_dev_name + " " + dir;
    LOG_OUT(LOG_LEVEL_INFO, "<INFO> ODSL30: Mount point: %s.", Log::Escape(line).c_str());
    if (debug)
        std::printf("\n<INFO> ODSL30: Mount point: %s.", line.c_str());

    // Repeats only after a timeout. A tool that ended in time leaves the loop whatever its exit
    // code, because the drive's own mount status is checked further down.
    for (int attempt = 1;; ++attempt)
    {
        if (debug)
            std::printf("\nODS-SDK: Call mount and wait for signal");
        LOG_OUT(LOG_LEVEL_INFO, "<INFO> Mount command: %s", Log::Escape(line).c_str());
        const ProgramResult run = RunMount(drive_dev_name, dir);
        // A tool that could not be started is not tried again.
        if (!run.started)
        {
            Log::getInstance()->OutputLog(LOG_LEVEL_ERROR, "<ERR> Failed to start the mount tool.");
            result = L30_RC_MOUNT_START;
            return result;
        }
        if (!run.timedOut)
            break;
        LOG_OUT(LOG_LEVEL_ERROR, "<ERR> Got Segfault during mount, killing child: %d\n",
                static_cast<int>(run.pid));
        std::printf("\nODS-SDK: Got Segfault during mount, killing child: %d\n",
                    static_cast<int>(run.pid));
        // Set before the cleanup so that the return after the last attempt carries the timeout
        // code. A later attempt that ends in time gets a new result from the status check.
        result = L30_RC_MOUNT_TIMEOUT;
        LOG_OUT(LOG_LEVEL_ERROR, "<ERR> Segmentation fault occured. Umount: %s",
                Log::Escape(dir).c_str());
        // Detaches the directory before the processes are killed. The lazy option lets umount
        // return even while the mount is in use, so the next attempt does not find the old mount
        // in its way.
        RunProgram(set.umountTool, {"-lf", dir}, set.toolLimitSeconds);
        for (pid_t p : FindProcesses(MOUNT_PROCESS_PROGRAM, dir))
        {
            std::printf("\nODS-SDK: Hanged mount process found: %d", static_cast<int>(p));
            LOG_OUT(LOG_LEVEL_ERROR, "<ERR> Kill mount hung process: %d", static_cast<int>(p));
            ::kill(p, SIGKILL);
        }
        // Allows 21 attempts in all, with 20 pauses of 15 seconds between them. The cleanup above
        // has run for the last attempt too.
        if (attempt >= 21)
            return result;
        LOG_OUT(LOG_LEVEL_ERROR, "<ERR> Mount retry: %d, after 15 seconds.", attempt);
        Pause(15);
    }

    Log::getInstance()->OutputLog(LOG_LEVEL_INFO, "<INFO> Checking mount status...");
    Pause(15);
    ODADriveSDK_Status st = 0;
    // Polls until the drive answers the query at all. The first answer with status 0 ends the
    // function on every path below, whether the mount is good or not.
    for (int i = 0; i < 70; ++i)
    {
        ODADriveSDK_BasicInfo info;
        std::memset(&info, 0, sizeof(info));
        st = ODADriveSDK_GetInformation(drive_dev_name.c_str(), &info);
        LOG_OUT(LOG_LEVEL_INFO,
                "<INFO> Check if device mounted: drive_dev_name:%s, mresult:%X, capacity:%lld, "
                "status: %d",
                drive_dev_name.c_str(), static_cast<unsigned>(st),
                static_cast<long long>(info.usageInfo.capacity), static_cast<int>(st));
        if (st == 0)
        {
            // This test only picks the log line; the result is decided by the tests that follow.
            if (info.mountStatus != 0 || info.accessMode != 0)
            {
                LOG_OUT(LOG_LEVEL_ERROR,
                        "<ERR> Drive responding but not mounted. Mount status: %X (%d).",
                        info.mountStatus, static_cast<int>(info.mountStatus));
            }
            else
            {
                Log::getInstance()->OutputLog(
                    LOG_LEVEL_INFO, "<INFO> Drive responding and mounted. Mount status: 0 (0).");
            }
            if (info.mountStatus == 0)
            {
                // A drive that answers with mount status 0 but a non-zero access mode has not
                // mounted the file system for use: no success.
                if (info.accessMode != 0)
                {
                    result = L30_RC_DRIVE_ALARM;
                    return result;
                }
                Log::getInstance()->OutputLog(LOG_LEVEL_INFO, "<INFO> mountStatus: no error.");
                result = L30_RC_OK;
                return result;
            }
            // The general alarm is the starting value, and stays when the table has no entry for
            // the status.
            result = L30_RC_DRIVE_ALARM;
            for (const MountStatusLine& m : s_mountStatus)
            {
                if (m.status == info.mountStatus)
                {
                    Log::getInstance()->OutputLog(LOG_LEVEL_ERROR, m.line);
                    // The caller receives the raw status as a signed number, so these results are
                    // negative: 0x80000010 comes back as -2147483632.
                    result = static_cast<std::int32_t>(m.status);
                }
            }
            return result;
        }
        if (i + 1 < 70)
            Pause(1);
    }
    // Reached when all 70 queries failed; the status logged is that of the last one.
    LOG_OUT(
        LOG_LEVEL_ERROR,
        "<ERR> Failed to mount, drive not responsive. ODADriveSDK_GetInformation response: %X (%d)",
        static_cast<unsigned>(st), static_cast<int>(st));
    result = L30_RC_DRIVE_ALARM;
    return result;
}

// Moves the cartridge and proves it by reading both slots, then loads it if the target is a drive.
// Outcomes leave in two ways: a source that is still full or a drive that does not answer throws
// MoveFailure, while the rest is written to the result reference. The caller has to handle both.
void DiduServiceFacadeL30::MoveAndCheck(std::uint16_t from, std::uint16_t to, const std::string& id,
                                        const std::string& drive, std::int32_t& result)
{
    if (debug)
        std::printf("\nODSL30: Moving media from: %d, to: %d.", from, to);
    LOG_OUT(LOG_LEVEL_INFO, "<INFO> Moving media from: %d, to: %d.", from, to);
    // Reduced to 0 or 1. A failure here does not end the move, because the target's element status
    // below has the last word.
    int moveStatus = scsiMove(from, to, "/dev/changer") != 0 ? 1 : 0;
    LOG_OUT(LOG_LEVEL_INFO, "<INFO> Testing new move status: Move Status: %x", moveStatus);
    Pause(5);
    std::uint8_t dest = read_dest_status(to);
    if (dest != ELEMENT_FULL)
    {
        // Other changer devices are tried only when the command itself failed. If it was accepted
        // but the target does not read full, repeating it could disturb a move still under way, so
        // only the status is read again.
        if (moveStatus == 1 && getChanger())
        {
            for (const auto& c : GetChangerCollection())
            {
                if (c.second.empty())
                    continue;
                Log::getInstance()->OutputLog(LOG_LEVEL_INFO, "<INFO> Changing device");
                Pause(5);
                // The target is read again before each retry, so a move that finished late is
                // noticed and not sent a second time.
                dest = read_dest_status(to);
                if (dest == ELEMENT_FULL)
                    break;
                LOG_OUT(LOG_LEVEL_ERROR, "<ERR> Retrying SCSI_MOVE with device: %s",
                        Log::Escape(c.second).c_str());
                moveStatus = scsiMove(from, to, c.second) != 0 ? 1 : 0;
            }
        }
        // Gives a slow robot up to 25 more seconds, and also supplies the first reading after a
        // retry on the last changer device.
        for (int i = 0; i < 5 && dest != ELEMENT_FULL; ++i)
        {
            Pause(5);
            dest = read_dest_status(to);
            if (dest != ELEMENT_FULL)
                LOG_OUT(LOG_LEVEL_ERROR, "<ERR> Read Element Status not successful: %x", dest);
        }
    }
    // Read after the waits for the target, so that the source is judged once the robot has had its
    // time.
    const std::uint8_t src = read_dest_status(from);
    // Checked ahead of the drive test, which would otherwise wait over a minute for a cartridge
    // that has not left its slot.
    if (src == ELEMENT_FULL)
    {
        Log::getInstance()->OutputLog(LOG_LEVEL_ERROR, "<ERR> Failed source still full");
        throw MoveFailure(L30_RC_SOURCE_FULL, "source still full");
    }
    // Without a usable device name there is nothing to send the command to, so the test is
    // skipped.
    if (IsDrive(to) && !drive.empty())
    {
        std::uint8_t tur = 0;
        bool ready = false;
        // Up to 70 tries with a second after each failure, since a drive needs time to take in a
        // new cartridge. The last status is kept for the log line and the decision below.
        for (int i = 0; i < 70 && !ready; ++i)
        {
            tur = scsidriveTUR(drive);
            if (tur == 0)
            {
                Log::getInstance()->OutputLog(LOG_LEVEL_INFO, "<INFO> TUR returned without error.");
                ready = true;
            }
            else
            {
                Pause(1);
            }
        }
        if (!ready)
        {
            if (const char* line = TurLine(tur))
                Log::getInstance()->OutputLog(LOG_LEVEL_ERROR, line);
            // Status 7 is let through because the command may have succeeded in spite of it, as
            // its log line says. Any other status ends the move.
            if (tur != 7)
            {
                throw MoveFailure(L30_RC_TUR_FAILED, "drive does not answer TEST UNIT READY");
            }
            // Provisional: the code for a failed move or the result of Load replaces it. It
            // remains only if an exception ends the function before that.
            result = 7;
        }
    }
    // The source must read as empty and not merely as not full, so an unclear reading counts as a
    // failed move as well.
    if (src != ELEMENT_EMPTY || dest != ELEMENT_FULL)
    {
        LOG_OUT(LOG_LEVEL_ERROR,
                "<ERR> Failed Scsi move. scsi_read_status: %d, scsi_move_status: %d", dest,
                moveStatus);
        result = L30_RC_MOVE_FAILED;
        return;
    }
    LOG_OUT(LOG_LEVEL_INFO, "<INFO> SCSI move ok. from:%d ==> to:%d", from, to);
    // For a target that is not a drive, Load is not called and the result stays as it was.
    // Otherwise the code of the mount becomes the result of the whole move.
    if (IsDrive(to) && (result = Load(from, to, id, drive)) != 0)
    {
        Log::getInstance()->OutputLog(LOG_LEVEL_INFO, "<INFO> Failed to load media.");
        if (debug)
            std::printf("\nODSL30: Failed to load media.");
    }
}

// Public entry for a move. All refusals come before the first action on the hardware, so a
// rejected call leaves cartridge and drives as they were. After that the order is fixed: device
// name, unload, robot move with load, alarm check.
std::int32_t DiduServiceFacadeL30::moveCartridge(std::uint16_t from, std::uint16_t to,
                                                 const std::string& id)
{
    LOG_OUT(LOG_LEVEL_INFO, "<INFO> L30 moveCartridge: from:%d ==> to:%d. id:%s", from, to,
            Log::Escape(id).c_str());
    if (from == 0)
    {
        LOG_OUT(LOG_LEVEL_ERROR, "<ERR> Slot number of source=%d is invalid slot number", from);
        return SetResult(L30_RC_BAD_SLOT);
    }
    if (!IsValidDestination(to))
    {
        LOG_OUT(LOG_LEVEL_ERROR, "<ERR> Slot number of destination=%d is invalid slot number", to);
        return SetResult(L30_RC_BAD_SLOT);
    }
    if (from == to)
    {
        // The refusal applies to every slot moved onto itself; the range only limits which of them
        // are logged.
        if (from >= 3001 && from <= 3531)
            LOG_OUT(LOG_LEVEL_ERROR, "<ERR> Movement from source=%d to dest=%d is not permitted",
                    from, to);
        return SetResult(L30_RC_NOT_PERMITTED);
    }
    if (IsDrive(from) && IsDrive(to))
    {
        LOG_OUT(LOG_LEVEL_ERROR, "<ERR> Movement from source=%d to dest=%d is not permitted", from,
                to);
        return SetResult(L30_RC_NOT_PERMITTED);
    }
    // A load mounts on a directory named after the identifier: it must pass the identifier rule
    // before anything is moved.
    if (IsDrive(to) && (id.empty() || oda_MountDir(id).empty()))
    {
        LOG_OUT(LOG_LEVEL_ERROR, "<ERR> Invalid cartridge identifier for a load: %s",
                Log::Escape(id).c_str());
        return SetResult(L30_RC_NO_DEVICE);
    }
    // Identifier and result belong to this call: moves of other drives run beside it.
    std::int32_t result = L30_RC_OK;

    // A move between two drives was refused above, so at most one end is a drive and a single
    // address is enough. Zero stands for none and leaves the device name empty.
    const std::uint16_t drvAddr = IsDrive(from) ? from : (IsDrive(to) ? to : 0);
    std::string drive;
    if (drvAddr != 0)
    {
        // Room for a name of 8 characters such as "/dev/sda" and the terminating null.
        char sd[9];
        getDriveDeviceName(sd, drvAddr);
        drive = sd;
        LOG_OUT(LOG_LEVEL_INFO, "<INFO> getDriveDeviceName: %d = %s", drvAddr,
                Log::Escape(drive).c_str());
    }
    // A name that is not a plain disk name is dropped before it can reach a tool or the SDK. From
    // here on an empty string means no device, and a load then ends with L30_RC_NO_DEVICE.
    if (!IsDiskName(drive))
        drive.clear();
    if (!drive.empty())
    {
        LOG_OUT(LOG_LEVEL_INFO, "<INFO> Drive dev name:%s", drive.c_str());
        if (drive.size() < 8)
            Log::getInstance()->OutputLog(
                LOG_LEVEL_ERROR,
                "<ERR> Failed to clean drive dev name. Test Unit Ready might fail.");
        drive = drive.substr(0, 8);
    }
    else
    {
        Log::getInstance()->OutputLog(LOG_LEVEL_INFO, "<INFO> Empty  drive_dev_name:");
    }

    if (IsDrive(from))
    {
        // The drive must release the cartridge before the robot can take it. If that fails, the
        // call ends here and no move is sent.
        const std::int32_t rc = Unload(from, to, id, drive);
        if (rc != 0)
        {
            Log::getInstance()->OutputLog(LOG_LEVEL_INFO, "<INFO> Failed to doEject.");
            if (debug)
                std::printf("\nODSL30: Failed to doEject.");
            return SetResult(rc);
        }
    }
    // MoveFailure derives from std::runtime_error, so its handler has to stand before the one for
    // std::exception, or its code would be lost.
    try
    {
        MoveAndCheck(from, to, id, drive, result);
    }
    catch (const MoveFailure& e)
    {
        result = e.code;
        LOG_OUT(LOG_LEVEL_ERROR, "<ERR> Exception occured while performing move: %s", e.what());
        if (debug)
            std::printf("\nODSL30: Exception occured while performing move: %s", e.what());
    }
    catch (const std::exception& e)
    {
        Log::getInstance()->OutputLog(LOG_LEVEL_ERROR,
                                      "<ERR> Unknown Exception occured while performing move.");
        if (debug)
            std::printf("\nODSL30: Unknown Exception occured while performing move.");
        // A code that was already set says more than the general one, so it is kept.
        if (result == L30_RC_OK)
            result = L30_RC_MOVE_FAILED;
    }

    LOG_OUT(LOG_LEVEL_INFO, "<INFO> Latest operation result is: %d", result);
    // Runs after a failed move too, and an alarm then replaces the earlier code. The log line
    // above still shows that code. If the query fails, the result is left alone.
    if (IsDrive(to) && !drive.empty())
    {
        ODADriveSDK_DeviceInfo info;
        std::memset(&info, 0, sizeof(info));
        if (ODADriveSDK_GetDeviceInformation(drive.c_str(), &info) == 0 &&
            info.alarmCode.mainCode != 0)
        {
            LOG_OUT(LOG_LEVEL_INFO, "<INFO> Non zero drive alarm, MainCode:%d, SubCode:%d.",
                    info.alarmCode.mainCode, info.alarmCode.subCode);
            result = L30_RC_DRIVE_ALARM;
        }
    }
    // The one place where the result is stored once the move has been attempted, so a later query
    // sees the final code and no intermediate one.
    return SetResult(result);
}
} // namespace Didu
