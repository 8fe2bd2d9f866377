#pragma once
// Files and directories of this process with fixed modes, whatever the umask.

#include <sys/types.h>

#include <string>

// open(2) with O_CLOEXEC; with O_CREAT the file (new, or an existing one of this user) gets
// a_mode whatever the umask. The descriptor, or -1 with errno set.
int cmn_OpenOwnFile(const std::string& a_path, int a_flags, mode_t a_mode = 0600);
// cmn_CreatePath and cmn_CreateDir (cmn_file.h) give each directory they make its mode whatever
// the umask as well.
