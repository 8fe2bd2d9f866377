// Formatting a cartridge: the SDK's erase, the remount, and the clean-up of what a failed or
// interrupted format leaves behind.
#include "i_lif_impl.h"

#include "oda_paths.h"
#include "odadrivesdk.h"
#include "vuv_rules.h"
#include "vuv_system.h"

#include <signal.h>
#include <unistd.h>

#include <cstring>

namespace
{
// Handed to the erase as the callback's user pointer, so it has to outlive the call;
// FormatMedium_ODA sets it to 0 on entry.
std::int32_t format_continue_param = 0;

// Writes 1 through the pointer it is given, which must therefore point to a 32-bit integer, and
// returns the continue code to the SDK.
std::int32_t notifyDiskNumCallback(std::uint32_t, void* a_param)
{
    *static_cast<std::int32_t*>(a_param) = 1;
    return ODADriveSDK_REQUEST_CONTINUE;
}

// These two texts, together with the block device, select processes in vuv_FindProcesses.
const char* const s_fsMarker = "/tmp/odaudfsg";
const char* const s_formatMarker = "DoAllDelete";

// Sends SIGTERM to each listed process and returns without waiting, so a process may still be
// running afterwards.
void Terminate(const std::vector<vuv_Process>& a_procs, const char* a_found, const char* a_cannot)
{
    for (const vuv_Process& p : a_procs)
    {
        // To kill, 0 means the caller's own process group and -1 every process it may signal; 1 is
        // init. Skipping these and the own pid keeps a bad entry from taking down the service.
        if (p.pid <= 1 || p.pid == ::getpid())
            continue;
        VUV_DBG(dbg_NORM, a_found << p.pid);
        // ESRCH means that the process ended between the search and the signal, which is the
        // wanted result and not an error.
        if (::kill(p.pid, SIGTERM) != 0 && errno != ESRCH)
            VUV_DBG(dbg_NORM, a_cannot);
    }
}
} // namespace

// Unmounts the directory and then removes it. A failed umount does not stop the removal, but rmdir
// takes only an empty directory that is not a mount point, so files are not deleted.
void i_Libsdkinterface_i::UnmountLeftover(const std::string& a_dir)
{
    // Only a directory directly below the mount root, with a valid name, is touched.
    if (a_dir.empty() || oda_MountDirOf(a_dir).empty() || !dirExists(a_dir.c_str()))
        return;
    const vuv_ToolResult r = vuv_RunTool(vuv_UmountTool(), {a_dir});
    // Status -1 without output is logged as a failed umount; otherwise whatever the tool printed
    // is logged line by line.
    if (r.status == -1 && r.output.empty())
        VUV_DBG(dbg_NORM, "Cannot unmount oda mount point: " << vuv_Esc(a_dir));
    for (const std::string& line : oda_SplitLines(r.output))
        VUV_DBG(dbg_NORM, "umount result: " << vuv_Esc(line));
    ::rmdir(a_dir.c_str());
}

// Stops the processes that work on a_block and notes their mount point in a_leftover, which keeps
// its old value when none is found. a_failed merely picks the wording of a log line; a_last says
// whether the mount point is removed here or left to the caller.
void i_Libsdkinterface_i::FormatCleanup(const std::string& a_block, std::string& a_leftover,
                                        bool a_failed, bool a_last)
{
    std::vector<vuv_Process> fs;
    if (vuv_FindProcesses(s_fsMarker, a_block, fs))
    {
        // The path is read before any signal is sent, since it comes from the running process's
        // second argument and is lost once that process ends.
        if (!fs.empty())
            a_leftover = fs.front().arg2;
    }
    else
        VUV_DBG(dbg_NORM, "Cannot get device mount: " << vuv_Esc(a_leftover));

    std::vector<vuv_Process> fmt;
    if (vuv_FindProcesses(s_formatMarker, a_block, fmt))
        Terminate(fmt, "Find DoAllDelete result: ", "Cannot kill the DoAllDelete process:");
    else
        VUV_DBG(dbg_NORM, "Cannot find the DoAllDelete process:");

    // Searched again, because the list from above may be out of date after the erase process was
    // signalled.
    if (vuv_FindProcesses(s_fsMarker, a_block, fs))
        Terminate(fs, "Find oda mount result: ", "Cannot kill the DoAllDelete process");
    else
        VUV_DBG(dbg_NORM, (a_failed ? "Cannot kill the oda mount process:"
                                    : "Cannot kill the oda mount process"));
    if (!a_last)
        return;
    VUV_DBG(dbg_NORM, "Checking for oda mount point: " << vuv_Esc(a_leftover));
    UnmountLeftover(a_leftover);
}

// Returns 0 when the cartridge is erased and mounted again, 2 when only the mount failed, 3 when
// the serial, device or cartridge is refused or the directory cannot be made, and otherwise the
// SDK's status. All checks come before the erase, so a refusal leaves the cartridge as it was.
CORBA::LongLong i_Libsdkinterface_i::FormatMedium_ODA(const char* path, const char* serialNum)
{
    VUV_TRACKER("FormatMedium_ODA");
    const std::string drive = path ? path : "";
    const std::string serial = serialNum ? serialNum : "";
    VUV_DBG(dbg_NORM, "Format serialNum : " << vuv_Esc(serial));
    format_continue_param = 0;
    VUV_TAKE_LOCK(dbg_NORM, m_lifFormat_x, "m_lifFormat_x");
    const std::string dir = oda_MountDir(serial);
    if (dir.empty())
    {
        WriteEvent(evt_INFO, "Invalid serial number to format: \"" + vuv_Esc(serial) + "\"");
        return 3;
    }
    std::string block = drive;
    // The erase and the mount work on the block device, so a generic node is translated first; the
    // information query below still uses the path as given.
    if (drive.compare(0, 7, "/dev/sg") == 0)
    {
        block = vuv_BlockOf(drive);
        if (!vuv_DeviceMapReadable())
            VUV_DBG(dbg_NORM, "Cannot map generic devices : sg_map");
    }
    // The SDK takes at most 8 characters of device name; a shortened name would be another
    // device.
    if (!vuv_IsDrivePath(block) || block.size() > 8)
    {
        // /dev/sdb has exactly 8 characters and passes, while /dev/sdaa has 9 and is refused.
        WriteEvent(evt_INFO,
                   "No usable block device for " + vuv_Esc(drive) + ": \"" + vuv_Esc(block) + "\"");
        return 3;
    }
    if (block != drive)
        VUV_DBG(dbg_NORM, "ODA devname : " << block);
    VUV_DBG(dbg_NORM, "Dev : " << vuv_Esc(drive));

    ODADriveSDK_BasicInfo info;
    std::memset(&info, 0, sizeof info);
    const ODADriveSDK_Status infoSt = ODADriveSDK_GetInformation(drive.c_str(), &info);
    // A failed query counts as not mounted, just like a capacity of 0, and the erase then goes by
    // device name.
    const bool mounted = infoSt == 0 && info.usageInfo.capacity != 0;
    // Both serials pass through oda_MountDir, so they are compared in the same form. strnlen is
    // needed because a serial that fills its field has no terminating zero.
    if (mounted &&
        oda_MountDir(std::string(info.serialNumber,
                                 strnlen(info.serialNumber, sizeof info.serialNumber))) != dir)
    {
        WriteEvent(evt_INFO, "Mounted cartridge is not " + vuv_Esc(serial) + ": nothing erased");
        return 3;
    }

    std::string leftover;
    bool failed = false;
    ODADriveSDK_Status st = 0;
    try
    {
        if (!mounted)
        {
            VUV_DBG(dbg_NORM, "Format Started with device name");
            st = ODADriveSDK_DoAllDelete(block.c_str(), ODADriveSDK_BACKTRACK,
                                         ODADriveSDK_VOLUME_TYPE_PARITY_ON, notifyDiskNumCallback,
                                         &format_continue_param);
            if (st != 0)
            {
                failed = true;
                VUV_DBG(dbg_NORM, "Failed to Format Media : " << st);
            }
        }
        else
        {
            VUV_DBG(dbg_NORM, "Format Started with mount point");
            WriteEvent(evt_INFO, "Mount Point: " + vuv_Esc(dir));
            st = ODADriveSDK_DoAllDelete(dir.c_str(), ODADriveSDK_BACKTRACK,
                                         ODADriveSDK_VOLUME_TYPE_PARITY_ON, notifyDiskNumCallback,
                                         &format_continue_param);
            // The cartridge was mounted when the erase began, so after a failure its mount point
            // is released here.
            if (st != 0)
            {
                const std::vector<std::string> args = {dir};
                WriteEvent(evt_INFO, "umount_cmd: " + vuv_Esc(vuv_Words(vuv_UmountTool(), args)));
                const vuv_ToolResult r = vuv_RunTool(vuv_UmountTool(), args);
                if (r.status == -1 && r.output.empty())
                {
                    VUV_DBG(dbg_NORM, "Cannot unmount media: " << vuv_Esc(dir));
                    WriteEvent(evt_INFO, "Cannot unmount media: " + vuv_Esc(dir));
                }
                else
                    for (const std::string& line : oda_SplitLines(r.output))
                    {
                        VUV_DBG(dbg_NORM, "Unmount media result: " << vuv_Esc(line));
                        WriteEvent(evt_INFO, "Unmount media result: ");
                    }
                failed = true;
                VUV_DBG(dbg_NORM, "Failed to Format Media : " << st);
            }
        }
    }
    catch (...)
    {
        VUV_DBG(dbg_NORM, "Unknown Exeption: Format Failed : " << st);
        VUV_DBG(dbg_NORM, "Cleaning the DoAllDelete Process: ");
        // With a_last set, the mount point is removed at once. The failure branch further down
        // runs a second pass after its pause.
        FormatCleanup(block, leftover, false, true);
        failed = true;
        // If the exception came before a status was assigned, st is still 0 and the caller would
        // read it as success.
        if (st == 0)
            st = ODADriveSDK_ERR_IO;
    }

    CORBA::LongLong result = CORBA::LongLong(st);
    if (!failed)
    {
        bool exists = !leftover.empty() && dirExists(leftover.c_str());
        VUV_DBG(dbg_NORM, "Checking for oda mount point: " << vuv_Esc(leftover)
                                                           << "Mounted: " << (exists ? 1 : 0));
        for (int i = 0; i < 60 && exists; ++i)
        {
            vuv_Pause(5);
            exists = dirExists(leftover.c_str());
            if (exists && i == 59)
                VUV_DBG(dbg_NORM,
                        "The format process did not clear oda mount point: " << vuv_Esc(leftover));
        }
        WriteEvent(evt_INFO, "command prepared " + vuv_Esc(dir));
        // The mount point has to exist before the mount tool runs.
        if (!vuv_MakeDirs(dir))
        {
            VUV_DBG(dbg_NORM, "Failed to Create media directory");
            WriteEvent(evt_INFO, "Failed to Create media directory" + vuv_Esc(dir));
            result = 3;
        }
        else
        {
            const std::vector<std::string> args = {"-t", "odaudf", block, dir};
            const std::string words = vuv_Esc(vuv_Words(vuv_MountTool(), args));
            WriteEvent(evt_INFO, "Command prepared for mount : " + words);
            // At this point the erase has succeeded, so the 2 tells the caller that the cartridge
            // is blank but not mounted.
            if (vuv_RunTool(vuv_MountTool(), args).status != 0)
            {
                VUV_DBG(dbg_NORM, "Failed to mount Directory");
                WriteEvent(evt_INFO, "Failed to mount Directory" + words);
                result = 2;
            }
            else
            {
                VUV_DBG(dbg_NORM, "Format Media Done");
                WriteEvent(evt_INFO, "Format Media Done");
                result = 0;
            }
        }
    }
    else
    {
        vuv_Pause(30);
        VUV_DBG(dbg_NORM, "Handling format failure : " << st);
        VUV_DBG(dbg_NORM, "Checking for failed oda mount point: " << vuv_Esc(leftover));
        const bool existed = !leftover.empty() && dirExists(leftover.c_str());
        // a_last is false, so this call only signals processes, and the unmount is left to the
        // lines below.
        FormatCleanup(block, leftover, true, false);
        if (existed)
            UnmountLeftover(leftover);
        // st is nonzero here: either the erase reported it or the catch block put in
        // ODADriveSDK_ERR_IO.
        result = CORBA::LongLong(st);
    }
    return result;
}
