// Mounting, unmounting and eject of ODA cartridges.
#include "i_lif_impl.h"

#include "oda_paths.h"
#include "odadrivesdk.h"
#include "vuv_rules.h"
#include "vuv_system.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <sstream>

namespace
{
// Stops at the first NUL or after a_max bytes, whichever comes first, so a fixed-size SDK field
// that is filled to its end without a terminator is still read within its bounds.
std::string Text(const char* a_text, std::size_t a_max)
{
    return std::string(a_text, strnlen(a_text, a_max));
}

// Gives lower-case digits without a "0x" prefix, so 0x80000030 becomes "80000030".
std::string Hex(std::uint64_t a_value)
{
    std::ostringstream os;
    os << std::hex << a_value;
    return os.str();
}

// The temporary mount directory of a freshly loaded cartridge, as clients name it and as it lies
// below the root.
const char* const s_tempDir = "/media/tempdrive1";
// The name is appended with no separator, so the media root has to end in a slash.
// vuv_UnmountTarget joins its names in the same way.
std::string TempDir()
{
    return oda_MediaRoot() + "tempdrive1";
}
} // namespace

// Matches the whole code, not single bits, so a value that combines two of these codes comes out
// as "unknown". The text only serves the event written when a mount is not usable; it decides
// nothing.
std::string vuv_MountStatusText(std::uint32_t a_status)
{
    switch (a_status)
    {
    case 0:
        return "no error";
    case 0x80000001:
        return "drive error";
    case 0x80000002:
        return "device error";
    case 0x80000003:
        return "SYSTEM_GUARD error";
    case 0x80000004:
        return "not ready error";
    case 0x80000010:
        return "blank media error";
    case 0x80000020:
        return "unsupported media error";
    case 0x80000030:
        return "corrupt media error";
    case 0x80000100:
        return "unsupported volume error";
    case 0x80000200:
        return "unknown volume error";
    case 0x80000300:
        return "inconsisted volume unrecoverable version error";
    case 0x80000400:
        return "inconsisted volume unrecoverable error";
    default:
        return "unknown";
    }
}

// Clients may pass an identifier with padding or punctuation at its end, which is cut before the
// directory is built: "AB12-  " becomes "AB12". Characters at the front or in the middle are left
// for oda_MountDir to judge. An empty result means there is no directory to unmount, and the
// caller must stop there.
std::string vuv_UnmountDirOfId(const std::string& a_id)
{
    std::string id = a_id;
    // The cast is needed because std::isalnum is undefined for negative values, which a plain char
    // above 127 can have.
    while (!id.empty() && !std::isalnum(static_cast<unsigned char>(id.back())))
        id.pop_back();
    return oda_MountDir(id);
}

// Turns a client's target into the path handed to the unmount tool, or into an empty string when
// it is refused. Only one name directly below "/dev/" or "/media/" is accepted: "/media/x/" gives
// x below the media root, while "/etc" and "/media/../home" give nothing.
std::string vuv_UnmountTarget(const std::string& a_target)
{
    std::string t = a_target;
    // Trailing slashes go first, since the rest after the prefix must be a single name. The size
    // test keeps a lone "/" from being emptied; it then fails both prefixes.
    while (t.size() > 1 && t.back() == '/')
        t.pop_back();
    // Device paths are returned as given, whereas "/media/" paths are moved below the configured
    // media root.
    if (t.compare(0, 5, "/dev/") == 0)
        return vuv_IsNamePart(t.substr(5)) ? t : std::string();
    if (t.compare(0, 7, "/media/") == 0)
    {
        const std::string name = t.substr(7);
        return vuv_IsNamePart(name) ? oda_MediaRoot() + name : std::string();
    }
    return std::string();
}

// Asks the drive up to 21 times and stops at the first answer that shows a mounted cartridge. A
// negative answer therefore costs 21 pauses, which every caller has to allow for. It does not
// touch m_lif_x, so it can be used by methods that already hold that lock.
bool i_Libsdkinterface_i::MountCheck(const char* a_drive, const char* a_label)
{
    ODADriveSDK_Status st = 0;
    bool mounted = false;
    for (int i = 0; i < 21; ++i)
    {
        ODADriveSDK_BasicInfo info;
        // Cleared on each round so that a capacity from an earlier answer cannot be taken for a
        // new one.
        std::memset(&info, 0, sizeof info);
        st = ODADriveSDK_GetInformation(a_drive, &info);
        // A good status alone is not enough: a loaded but unmounted cartridge also answers with
        // status 0, and its capacity is then 0.
        mounted = st == 0 && info.usageInfo.capacity != 0;
        // The pause comes before the result is looked at, so even an immediate success takes one
        // pause.
        vuv_Pause(1);
        if (mounted)
            break;
    }
    VUV_DBG(dbg_LOW, a_label << " DrivePath: " << vuv_Esc(a_drive) << " DriveStatus: " << st);
    return mounted;
}

// Differs from IsCartridgeMounted_ODA only in not taking m_lif_x. It still polls, and can take all
// 21 rounds.
bool i_Libsdkinterface_i::IsCartridgeMounted_ODA_NoWait(const char* drive_dev_name)
{
    VUV_TRACKER("IsCartridgeMounted_ODA_NoWait");
    return MountCheck(drive_dev_name, "IsCartridgeMounted_ODA_NoWait");
}

CORBA::Boolean i_Libsdkinterface_i::IsCartridgeMounted_ODA(const char* drive_dev_name)
{
    VUV_TRACKER("IsCartridgeMounted_ODA");
    VUV_TAKE_LOCK(dbg_LOW, m_lif_x, "m_lif_x");
    return MountCheck(drive_dev_name, "IsCartridgeMounted_ODA");
}

// Runs the unmount tool with "-l" (detach now, clean up when no longer busy) and "-f" (force) and
// returns the tool's status, 0 for success. The target may be a device or a mount directory, and
// callers check or build it before they come here. Each run leaves one event with the command and
// its status.
CORBA::Long i_Libsdkinterface_i::Unmount(const std::string& a_target)
{
    const std::vector<std::string> args = {"-lf", a_target};
    const vuv_ToolResult r = vuv_RunTool(vuv_UmountTool(), args);
    const std::string text = "Command: " + vuv_Esc(vuv_Words(vuv_UmountTool(), args)) +
                             " status: " + std::to_string(r.status);
    WriteEvent(evt_INFO, text);
    VUV_DBG(dbg_NORM, text);
    return r.status;
}

// Returns the tool's status, or -1 when the target is refused or an exception is caught. The mount
// directory is left in place, unlike in UnmountCartridgeByID_ODA, which removes it.
CORBA::Long i_Libsdkinterface_i::UnmountCartridge_ODA(const char* drive_dev_name)
{
    VUV_TRACKER("UnmountCartridge_ODA");
    try
    {
        // A null name becomes an empty string, which vuv_UnmountTarget refuses, so both end in the
        // same branch.
        const std::string target = vuv_UnmountTarget(drive_dev_name ? drive_dev_name : "");
        if (target.empty())
        {
            WriteEvent(evt_INFO, "Refused to umount: \"" + vuv_Esc(drive_dev_name) + "\"");
            return -1;
        }
        return Unmount(target);
    }
    catch (const std::exception& e)
    {
        WriteEvent(evt_INFO, std::string("Exception while umount: ") + vuv_Esc(e.what()));
        VUV_DBG(dbg_NORM, "Exception in umount: " << vuv_Esc(e.what()));
    }
    catch (...)
    {
        WriteEvent(evt_INFO, "Unknown exception in umount");
        VUV_DBG(dbg_NORM, "Unknown exception in umount");
    }
    return -1;
}

// Unmounts by the directory derived from the identifier and then removes that directory. Returns
// -1 for an identifier that yields no directory, otherwise the unmount tool's status.
CORBA::Long i_Libsdkinterface_i::UnmountCartridgeByID_ODA(const char* a_cartridge_id)
{
    VUV_TRACKER("UnmountCartridgeByID_ODA");
    VUV_TAKE_LOCK(dbg_LOW, m_lif_x, "m_lif_x");
    const std::string dir = vuv_UnmountDirOfId(a_cartridge_id ? a_cartridge_id : "");
    if (dir.empty())
    {
        WriteEvent(evt_INFO, "Invalid cartridge to umount. Exit.");
        VUV_DBG(dbg_NORM, "Invalid cartridge to umount. Exit.");
        return -1;
    }
    const CORBA::Long st = Unmount(dir);
    // The directory is removed only after a successful unmount. rmdir deletes empty directories
    // only, and its failure is logged without changing the result, since the cartridge is
    // unmounted by then.
    if (st == 0 && ::rmdir(dir.c_str()) != 0)
    {
        const std::string text = "Could not delete mount directory(" + std::to_string(errno) +
                                 "): \"" + vuv_Esc(dir) + "\"";
        WriteEvent(evt_INFO, text);
        VUV_DBG(dbg_NORM, text);
    }
    return st;
}

// Waits for a cartridge, then tries up to six times to mount it and have the drive confirm the
// mount. Returns 0 when mounted, -1 for refused input, a missing cartridge or a silent drive, the
// tool's status when the last attempt failed there, or the drive's mount status. Such a status
// turns negative in a CORBA::Long: 0x80000030 becomes -2147483600. The method does not take
// m_lif_x; MountCartridgeByDriveName_ODA calls it while holding that lock.
CORBA::Long i_Libsdkinterface_i::MountCartridgeByID_ODA(const char* a_drive_dev_name,
                                                        const char* a_cartridge_id)
{
    VUV_TRACKER("MountCartridgeByID_ODA");
    try
    {
        const std::string drive = a_drive_dev_name ? a_drive_dev_name : "";
        const std::string id = a_cartridge_id ? a_cartridge_id : "";
        if (drive.empty())
        {
            VUV_DBG(dbg_NORM, "drive name empty, exit mount.");
            return -1;
        }
        if (!vuv_IsDrivePath(drive))
        {
            WriteEvent(evt_ERROR, "Invalid drive path to mount: \"" + vuv_Esc(drive) + "\"");
            return -1;
        }
        // An existing mount counts as success, though it is logged as an error. On a drive that is
        // not mounted this check uses up its full 21 rounds before anything else happens.
        if (IsCartridgeMounted_ODA_NoWait(drive.c_str()))
        {
            WriteEvent(evt_ERROR, "Cartridge already mounted");
            return 0;
        }
        std::uint32_t exist = 0;
        // Gives a cartridge that is still loading up to 70 pauses to appear. The flag is reset on
        // each round so that an old answer cannot carry over.
        for (int i = 0; i < 70; ++i)
        {
            exist = 0;
            const ODADriveSDK_Status st = ODADriveSDK_CheckMediaExist(drive.c_str(), &exist);
            if (st == 0 && exist == ODADriveSDK_CARTRIDGE_EXIST)
                break;
            vuv_Pause(1);
        }
        if (exist != ODADriveSDK_CARTRIDGE_EXIST)
        {
            WriteEvent(evt_ERROR, "Media does not exists in drive: " + vuv_Esc(drive));
            return -1;
        }
        // The temporary directory is asked for by its full client path in place of an identifier.
        // It is matched as a whole before oda_MountDir sees it, and an identifier for which that
        // function returns an empty path is refused.
        const std::string dir = id == s_tempDir ? TempDir() : oda_MountDir(id);
        if (dir.empty())
        {
            WriteEvent(evt_ERROR, "Invalid cartridge identifier to mount: \"" + vuv_Esc(id) + "\"");
            return -1;
        }
        // The mount tool needs an existing mount point, so the directory is made before the first
        // attempt.
        vuv_MakeDirs(dir);
        const std::vector<std::string> args = {"-t", "odaudf", drive, dir};
        const std::string words = vuv_Esc(vuv_Words(vuv_MountTool(), args));
        WriteEvent(evt_INFO, "mount point: " + words);
        VUV_DBG(dbg_NORM, "mount point: " << words);
        CORBA::Long result = -1;
        // Each attempt that fails records its reason in result and unmounts the drive before the
        // next one starts, so after six failures the caller gets the reason of the last.
        for (int attempt = 1; attempt <= 6; ++attempt)
        {
            WriteEvent(evt_INFO, "mount attempt: " + std::to_string(attempt));
            VUV_DBG(dbg_NORM, "mount attempt: " << attempt);
            const vuv_ToolResult r = vuv_RunTool(vuv_MountTool(), args);
            // The pause follows every run of the tool, failed or not, before its status is used.
            vuv_Pause(10);
            WriteEvent(evt_INFO, "mount_status: " + std::to_string(r.status));
            VUV_DBG(dbg_NORM, "mount_status: " << r.status);
            if (r.status != 0)
            {
                VUV_DBG(dbg_NORM, "Mount command failed.");
                WriteEvent(evt_INFO, "Mount command failed.");
                result = r.status;
                Unmount(drive);
                continue;
            }
            ODADriveSDK_BasicInfo info;
            ODADriveSDK_Status st = 0;
            // The tool's success does not mean the drive is ready, so it gets up to 70 tries to
            // answer with status 0. The record from the last call is what the checks below read.
            for (int i = 0; i < 70; ++i)
            {
                std::memset(&info, 0, sizeof info);
                st = ODADriveSDK_GetInformation(drive.c_str(), &info);
                VUV_DBG(dbg_NORM, "Check if device mounted: drive_dev_name:"
                                      << vuv_Esc(drive) << ", mresult:" << std::uint32_t(st)
                                      << ", capacity:" << info.usageInfo.capacity
                                      << ", status: " << Hex(st));
                if (st == 0)
                    break;
                vuv_Pause(1);
            }
            if (st != 0)
            {
                WriteEvent(evt_ERROR, "Failed to mount, drive not responsive. "
                                      "ODADriveSDK_GetInformation response: " +
                                          std::to_string(st));
                result = -1;
                Unmount(drive);
                continue;
            }
            // Both fields must be 0 for a usable mount. Status 0 with access mode 2, for instance,
            // counts as a failed attempt and gives -1.
            if (info.mountStatus == 0 && info.accessMode == 0)
            {
                WriteEvent(evt_INFO, "Drive responding and mounted. Mount status: " +
                                         std::to_string(info.mountStatus));
                return 0;
            }
            WriteEvent(evt_ERROR, "Drive responding but not mounted. Mount status: " +
                                      std::to_string(info.mountStatus) + "/" +
                                      Hex(info.mountStatus) + " (" +
                                      vuv_MountStatusText(info.mountStatus) + ").");
            // Mounted with a non-zero access mode is not a usable mount either.
            result = info.mountStatus != 0 ? CORBA::Long(info.mountStatus) : -1;
            // The tool did mount something here, so it has to be undone before the next attempt or
            // before giving up.
            Unmount(drive);
        }
        return result;
    }
    catch (const std::exception& e)
    {
        WriteEvent(evt_INFO, std::string("Exception in MountCartridge_ODA: ") + vuv_Esc(e.what()));
        VUV_DBG(dbg_NORM, "Exception in MountCartridge_ODA: " << vuv_Esc(e.what()));
    }
    catch (...)
    {
        WriteEvent(evt_INFO, "Unknown exception in MountCartridge_ODA");
        VUV_DBG(dbg_NORM, "Unknown exception in MountCartridge_ODA");
    }
    return -1;
}

// Used when the identifier is not known yet. The cartridge is mounted on the temporary directory,
// its serial number is read from the drive, and it is then unmounted and mounted again under that
// number. m_lif_x is held throughout, so all the waits of both mounts happen under the lock.
CORBA::Long i_Libsdkinterface_i::MountCartridgeByDriveName_ODA(const char* drive_dev_name)
{
    VUV_TRACKER("MountCartridgeByDriveName_ODA");
    VUV_TAKE_LOCK(dbg_LOW, m_lif_x, "m_lif_x");
    const std::string drive = drive_dev_name ? drive_dev_name : "";
    if (!vuv_IsDrivePath(drive))
        return -1;
    if (IsCartridgeMounted_ODA_NoWait(drive.c_str()))
    {
        WriteEvent(evt_ERROR, "Cartridge already mounted");
        return 0;
    }
    const std::string temp = TempDir();
    vuv_MakeDirs(temp);
    // s_tempDir stands in for the identifier; MountCartridgeByID_ODA recognises it and uses
    // TempDir().
    CORBA::Long result = MountCartridgeByID_ODA(drive.c_str(), s_tempDir);
    if (result == 0)
    {
        std::string id;
        for (int i = 0; i < 6; ++i)
        {
            ODADriveSDK_BasicInfo info;
            std::memset(&info, 0, sizeof info);
            // The serial number is accepted only together with a non-zero capacity, the sign of a
            // mounted cartridge. After six tries without one, id stays empty and the call fails.
            if (ODADriveSDK_GetInformation(drive.c_str(), &info) == 0 &&
                info.usageInfo.capacity != 0)
            {
                id = Text(info.serialNumber, sizeof info.serialNumber);
                WriteEvent(evt_INFO, "Medium serial number detected: " + vuv_Esc(id));
                VUV_DBG(dbg_NORM, "Medium serial number detected: " << vuv_Esc(id));
                break;
            }
            vuv_Pause(1);
        }
        // This must come before the second mount. Otherwise MountCartridgeByID_ODA would find the
        // drive mounted and return 0 with the cartridge still on the temporary directory.
        Unmount(temp);
        if (id.empty())
        {
            WriteEvent(evt_INFO, "Mount failed, cartridge id empty.");
            VUV_DBG(dbg_NORM, "Mount failed, cartridge id empty.");
            result = -1;
        }
        else
            result = MountCartridgeByID_ODA(drive.c_str(), id.c_str());
    }
    // Reached after success and failure alike, so the temporary directory does not pile up. rmdir
    // refuses a directory that is still a mount point.
    if (dirExists(temp.c_str()))
        ::rmdir(temp.c_str());
    return result;
}

// Returns true only when the drive itself reports that no cartridge is left. Without force a
// mounted cartridge is refused; with force it is unmounted first.
CORBA::Boolean i_Libsdkinterface_i::EjectCartridge_ODA(const char* drive_dev_name,
                                                       CORBA::Boolean a_forced)
{
    VUV_TRACKER("EjectCartridge_ODA");
    VUV_TAKE_LOCK(dbg_LOW, m_lif_x, "m_lif_x");
    const std::string drive = drive_dev_name ? drive_dev_name : "";
    if (!vuv_IsDrivePath(drive))
        return false;
    // Force skips the mount check, so it also saves the 21 polls that an unmounted drive costs.
    // The unmount status is ignored, because the drive may have had nothing mounted.
    if (a_forced)
    {
        WriteEvent(evt_INFO, "Performing force eject..");
        Unmount(drive);
    }
    else if (IsCartridgeMounted_ODA_NoWait(drive.c_str()))
    {
        WriteEvent(evt_INFO, "Cartridge in drive is mounted, Media might be in use by some "
                             "jobs(migration, recall, etc). Cannot eject media.");
        return false;
    }
    // A failure is only logged here, because the presence query below decides whether the eject
    // tool is needed.
    if (ODADriveSDK_DoEject(drive.c_str()) != 0)
        VUV_DBG(dbg_NORM, "SDK could not eject cartridge.");
    // Starts at 1, meaning present, so a query that fails without setting it cannot pass for a
    // finished eject.
    std::uint32_t exist = 1;
    ODADriveSDK_Status st = ODADriveSDK_CheckMediaExist(drive.c_str(), &exist);
    // Up to three runs of the eject tool, each followed by a pause of 2, so a stuck cartridge adds
    // 6. A failing query ends the loop, as there is then no answer to act on.
    for (int i = 0; i < 3 && st == 0 && exist == 1; ++i)
    {
        VUV_DBG(dbg_NORM, "SDK failed to eject media. Retry with eject command.");
        vuv_RunTool(vuv_EjectTool(), {drive});
        vuv_Pause(2);
        exist = 1;
        st = ODADriveSDK_CheckMediaExist(drive.c_str(), &exist);
    }
    return exist == 0;
}
