/*
 * Builds names and paths for cartridges below a relocatable root, and reads and writes whole files
 * without following a link in the last path component. Serial numbers become path parts only after
 * passing the character check, and a rejected one comes back as an empty string, so callers must
 * test for empty before using a result. The root is read from the environment on each call, so
 * nothing here is cached or shared.
 */
#include "oda_paths.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Explicit ranges keep the result independent of the locale, which isalnum would not.
bool IsNameChar(char a_c)
{
    return (a_c >= 'A' && a_c <= 'Z') || (a_c >= 'a' && a_c <= 'z') || (a_c >= '0' && a_c <= '9') ||
           a_c == ' ' || a_c == '-' || a_c == '_';
}
} // namespace

bool oda_IsValidName(const std::string& a_name)
{
    bool alnum = false;
    for (char c : a_name)
    {
        if (!IsNameChar(c))
            return false;
        if (c != ' ' && c != '-' && c != '_')
            alnum = true;
    }
    return alnum;
}

std::string oda_MountDirName(const std::string& a_serial)
{
    // With exactly four characters substr(4, 15) is still valid and gives an empty tail; with
    // fewer it would throw.
    if (a_serial.size() < 4)
        return std::string();
    std::string name = a_serial.substr(0, 3) + " " + a_serial.substr(4, 15);
    return oda_IsValidName(name) ? name : std::string();
}

std::string oda_Root()
{
    const char* root = std::getenv("TLX_ROOT");
    std::string r = (root && *root) ? root : "/";
    if (r.back() != '/')
        r += '/';
    return r;
}

std::string oda_Path(const std::string& a_fixed)
{
    std::string rest = a_fixed;
    while (!rest.empty() && rest.front() == '/')
        rest.erase(0, 1);
    return oda_Root() + rest;
}

std::string oda_MediaRoot()
{
    return oda_Path("/media/");
}

std::string oda_MountDir(const std::string& a_serial)
{
    std::string name = oda_MountDirName(a_serial);
    return name.empty() ? name : oda_MediaRoot() + name;
}

std::string oda_MountDirOf(const std::string& a_path)
{
    std::string root = oda_MediaRoot();
    if (a_path.compare(0, root.size(), root) != 0)
        return std::string();
    // A deeper path or a trailing slash leaves a "/" in the name, which the name check turns into
    // an empty result.
    std::string name = a_path.substr(root.size());
    return oda_IsValidName(name) ? name : std::string();
}

int oda_OpenNoFollow(const std::string& a_path, int a_flags, unsigned a_mode)
{
    int fd;
    do
        fd = ::open(a_path.c_str(), a_flags | O_NOFOLLOW | O_CLOEXEC, a_mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

bool oda_ReadFile(const std::string& a_path, std::string& a_content)
{
    int fd = oda_OpenNoFollow(a_path, O_RDONLY);
    if (fd < 0)
        return false;
    // Checking the open descriptor rather than the path ensures that the file tested is the file
    // read.
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    {
        ::close(fd);
        return false;
    }
    a_content.clear();
    char buf[4096];
    for (;;)
    {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
        {
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        a_content.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

bool oda_WriteFileAtomic(const std::string& a_path, const std::string& a_content, bool a_sync)
{
    // A leftover of an earlier process with the same id would make O_EXCL fail, so it is removed
    // first.
    std::string tmp = a_path + ".tmp." + std::to_string(::getpid());
    ::unlink(tmp.c_str());
    int fd = oda_OpenNoFollow(tmp, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0)
        return false;
    ::fchmod(fd, 0644);
    size_t done = 0;
    while (done < a_content.size())
    {
        ssize_t n = ::write(fd, a_content.data() + done, a_content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            ::close(fd);
            ::unlink(tmp.c_str());
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the final name on
    // incomplete content.
    bool synced = !a_sync || ::fsync(fd) == 0;
    if (::close(fd) != 0 || !synced || ::rename(tmp.c_str(), a_path.c_str()) != 0)
    {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

// "a\n\nb\n" gives "a", "" and "b": empty lines inside count, but the final line feed adds none.
std::vector<std::string> oda_SplitLines(const std::string& a_text)
{
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < a_text.size())
    {
        size_t end = a_text.find('\n', pos);
        if (end == std::string::npos)
            end = a_text.size();
        lines.push_back(a_text.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}
