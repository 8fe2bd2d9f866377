#pragma once
// Rules of the servant that tests check on their own: move classes, mount status texts, the
// unmount targets and the log output names.
#include <cstdint>
#include <string>

enum class vuv_MoveClass
{
    SUCCESS,
    TO_EJECT_DRV,
    INVALID_DEV,
    DRIVE_FULL,
    SOURCE_FULL_ON_MOVE,
    DRIVE_NOT_RESPONSIVE,
    SEG_FAULT_MOUNT,
    MOUNT_ERROR,
    DEFAULT
};

vuv_MoveClass vuv_ClassifyMove(std::int32_t a_result);

// The text of the SDK's mount status.
std::string vuv_MountStatusText(std::uint32_t a_status);

// The mount directory an identifier names for an unmount: trailing characters that are neither
// letters nor digits stripped, then the one mount-directory rule; empty when none.
std::string vuv_UnmountDirOfId(const std::string& a_id);

// An unmount target as the umount tool gets it: "/dev/<name>" as is, "/media/<name>" below the
// mount root; empty for anything else ("/media/../home", "/etc", "/media/a/b").
std::string vuv_UnmountTarget(const std::string& a_target);

// The log output file of GetDriveLog / GetDriverLog: a_name must be one file name (no "/", not
// "." or "..", no control character, at most 255 bytes); the path inside the log directory,
// empty when refused.
std::string vuv_LogOutputPath(const std::string& a_name);
