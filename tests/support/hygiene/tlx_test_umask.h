#pragma once
// File-mode tests: the process's umask for a scope, and the permission bits of a path.

#include <sys/stat.h>

#include <string>

class tlx_UmaskScope
{
public:
    explicit tlx_UmaskScope(mode_t a_mask) : m_old(::umask(a_mask)) {}
    ~tlx_UmaskScope() { ::umask(m_old); }
    tlx_UmaskScope(const tlx_UmaskScope&) = delete;
    tlx_UmaskScope& operator=(const tlx_UmaskScope&) = delete;

private:
    mode_t m_old;
};

// The permission bits of a_path (not following a last link); -1 when it does not exist.
inline int tlx_ModeOf(const std::string& a_path)
{
    struct stat st
    {
    };
    return ::lstat(a_path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// The umasks a file-mode test runs under: none, the usual one, and one that takes the owner's
// write and execute bits.
inline const mode_t tlx_c_testUmasks[] = {0, 022, 0377};
