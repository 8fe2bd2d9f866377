#pragma once
// What the daemon needs of the system: pauses through the library client's sleeper seam, the
// tools by absolute path (no shell, no search path), the generic-device relation of the device
// provider, and the process finder of the format clean-up.

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

// A pause of the daemon (the library client's sleeper: virtual in tests, scaled in process tests).
void vuv_Pause(unsigned a_seconds);
// Installs a sleeper that scales every pause by a_scale (process tests); 1 keeps real time.
void vuv_ScalePauses(double a_scale);

// The tool settings from the environment (TLX_MOUNT_TOOL, TLX_UMOUNT_TOOL, TLX_EJECT_TOOL; only
// absolute paths are taken) over the library client's settings.
void vuv_ToolSettingsFromEnv();
std::string vuv_MountTool();
std::string vuv_UmountTool();
std::string vuv_EjectTool();

struct vuv_ToolResult
{
    int status = -1; // wait status, -1 when the tool did not start
    std::string output;
};
// Runs a tool by its absolute path with an argument vector.
vuv_ToolResult vuv_RunTool(const std::string& a_path, const std::vector<std::string>& a_args);
// The words of an invocation, separated by blanks (for events and traces).
std::string vuv_Words(const std::string& a_path, const std::vector<std::string>& a_args);

// The generic SCSI node of a block device path ("/dev/sdb" -> "/dev/sg1"), at most 19
// characters; empty when the provider lists none.
std::string vuv_GenericOf(const std::string& a_block);
// The block device of a generic node, at most 19 characters; empty when none.
std::string vuv_BlockOf(const std::string& a_generic);
// False when the provider's listing cannot be had (the map tool failing to start).
bool vuv_DeviceMapReadable();

// A drive path handed to a tool or the SDK: "/dev/" and one valid name part.
bool vuv_IsDrivePath(const std::string& a_path);
// A name part: not empty, no "/", neither "." nor "..", no control character.
bool vuv_IsNamePart(const std::string& a_name);

// Processes from "/proc" whose command line contains a_marker and whose first argument is
// a_device; their ids and second arguments. False when "/proc" cannot be read.
struct vuv_Process
{
    pid_t pid;
    std::string arg2;
};
bool vuv_FindProcesses(const std::string& a_marker, const std::string& a_device,
                       std::vector<vuv_Process>& a_found);

// mkdir with missing parents, mode 0755; true when the directory exists afterwards.
bool vuv_MakeDirs(const std::string& a_dir);
