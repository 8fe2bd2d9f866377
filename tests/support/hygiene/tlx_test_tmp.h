#pragma once
// Temporary directories of tests: below $TMPDIR (the test run's own directory under ctest, see
// README.md), else /tmp. Each directory made is noted in the run's list of roots when the run
// keeps one, so that the check at the end of the run can find the semaphores named after it.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

// The file, inside the run's directory, that lists the roots made during the run.
inline const char* const tlx_c_runRoots = ".tlx_roots";

inline std::string tlx_TestTempBase()
{
    const char* env = std::getenv("TMPDIR");
    std::string base = (env != nullptr && *env == '/') ? env : "/tmp";
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    return base;
}

// Makes "<base>/<a_prefix>XXXXXX" with mkdtemp; the path, "" when it could not be made.
inline std::string tlx_TestTempDir(const std::string& a_prefix)
{
    const std::string base = tlx_TestTempBase();
    std::string path = base + "/" + a_prefix + "XXXXXX";
    std::vector<char> buf(path.begin(), path.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr)
        return std::string();
    path = buf.data();
    const int fd = ::open((base + "/" + tlx_c_runRoots).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0)
    {
        const std::string line = path + "\n";
        if (::write(fd, line.data(), line.size()) != ssize_t(line.size()))
        {
            // the check then misses only this root's semaphores
        }
        ::close(fd);
    }
    return path;
}
