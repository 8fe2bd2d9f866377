#pragma once
// Names and paths of ODA cartridges shared by the optical daemon, the optical library client and
// the back-end agent: the identifier rule, the one mount-directory name, the relocatable fixed
// paths, and opening files without following links.

#include <string>
#include <vector>

// A cartridge identifier (serial number) may become a directory name when it is not empty, holds
// only letters, digits, blanks, "-" and "_" (so never "/" or ".") and at least one letter or digit.
bool oda_IsValidName(const std::string& a_name);

// The mount directory name of a cartridge: the serial number's characters 1 to 3, a blank, and
// characters 5 to 19 (what there is of them). For the serial numbers the system's cartridges
// carry (fourth character a blank) this is also the first 19 characters. Empty when the serial
// number has fewer than four characters or its used characters fail oda_IsValidName.
std::string oda_MountDirName(const std::string& a_serial);

// The system root: TLX_ROOT, "/" when unset or empty; always ends with "/".
std::string oda_Root();
// A fixed absolute path ("/media/", "/etc/mtab" ...) below the root.
std::string oda_Path(const std::string& a_fixed);
// The mount root, "/media/" below the root (ends with "/").
std::string oda_MediaRoot();
// The mount directory of a cartridge below the mount root; empty when the name is not valid.
std::string oda_MountDir(const std::string& a_serial);
// The name below the mount root that a_path names directly ("/media/x" gives "x"), or empty.
std::string oda_MountDirOf(const std::string& a_path);

// The lines of a text (without their line feeds; a last line without one counts).
std::vector<std::string> oda_SplitLines(const std::string& a_text);

// open(2) that never follows a symbolic link in the last component (O_NOFOLLOW, O_CLOEXEC).
int oda_OpenNoFollow(const std::string& a_path, int a_flags, unsigned a_mode = 0644);
// Reads a whole regular file opened without following links; false when it cannot.
bool oda_ReadFile(const std::string& a_path, std::string& a_content);
// Writes a whole file: a temporary file beside it (0644), synced when a_sync, renamed over it.
bool oda_WriteFileAtomic(const std::string& a_path, const std::string& a_content,
                         bool a_sync = true);
