/*
 * Prepares private directories and marker files, and keeps a catalogue to one process with a lock
 * file beside the database. The lock's descriptor ties the steps together: rm_LockCatalogue
 * returns it, rm_NoteCatalogueHolder writes the process id through it, and rm_UnlockCatalogue
 * removes the file and closes it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cmn_lifelock.h"
#include "rm.h"

namespace
{

[[noreturn]] void RaiseSys(const std::string& a_what, const cmn_Path& a_path, int a_errno)
{
    throw zyn_SysError(a_errno, a_what + " " + a_path.Str(), std::strerror(a_errno), true);
}

} // namespace

void rm_MakePrivateDir(const cmn_Path& a_path)
{
    if (::mkdir(a_path.c_str(), 0700) != 0 && errno != EEXIST)
    {
        RaiseSys("Cannot create directory", a_path, errno);
    }
    // O_NOFOLLOW: a symbolic link planted in place of the directory is refused, not followed.
    const int fd = ::open(a_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
    {
        RaiseSys("Cannot open directory", a_path, errno);
    }
    struct stat st
    {
    };
    if (::fstat(fd, &st) != 0)
    {
        // Saved first because close may change errno.
        const int err = errno;
        ::close(fd);
        RaiseSys("Cannot stat directory", a_path, err);
    }
    if (st.st_uid != ::geteuid())
    {
        ::close(fd);
        throw zyn_Error(ie_PRECONDITION,
                        "Directory " + a_path.Str() + " is not owned by this user.", true);
    }
    // The mask 07777 includes the setuid, setgid and sticky bits, so a mode of 01700 is reset to
    // 0700 as well.
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0)
    {
        const int err = errno;
        ::close(fd);
        RaiseSys("Cannot set mode 0700 on directory", a_path, err);
    }
    ::close(fd);
}

void rm_CreateMarker(const cmn_Path& a_path)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO without a reader. An existing regular file
    // is accepted and keeps its content.
    const int fd =
        ::open(a_path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
    {
        RaiseSys("Cannot create marker", a_path, errno);
    }
    struct stat st
    {
    };
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (!regular)
    {
        throw zyn_Error(ie_PRECONDITION, "Marker " + a_path.Str() + " is not a regular file.",
                        true);
    }
}

int rm_LockCatalogue(const std::string& a_dbFile, std::string& a_holder)
{
    const std::string path = a_dbFile + ".lock";
    const int fd = cmn_TakeLifeLock(path);
    if (fd < 0)
    {
        char buf[32] = {};
        const int rd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (rd >= 0)
        {
            const ssize_t n = ::read(rd, buf, sizeof(buf) - 1);
            // A failed or empty read gives an empty holder, and rm_Main then names no process.
            buf[n > 0 ? n : 0] = '\0';
            ::close(rd);
        }
        a_holder = buf;
        while (!a_holder.empty() && (a_holder.back() == '\n' || a_holder.back() == ' '))
            a_holder.pop_back();
        return -1;
    }
    return fd;
}

void rm_NoteCatalogueHolder(int a_fd, const std::string& a_dbFile)
{
    if (a_fd < 0)
        return;
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Emptied before writing: "42" written over "12345" would otherwise leave old digits behind
    // the new line.
    if (::ftruncate(a_fd, 0) != 0 ||
        ::pwrite(a_fd, pid.data(), pid.size(), 0) != ssize_t(pid.size()))
    {
        RaiseSys("Cannot write the catalogue lock", a_dbFile + ".lock", errno);
    }
}

// The name is removed while the descriptor is still open. A negative descriptor, as in a help run,
// means there is nothing to undo.
void rm_UnlockCatalogue(int a_fd, const std::string& a_dbFile)
{
    if (a_fd < 0)
        return;
    ::unlink((a_dbFile + ".lock").c_str());
    ::close(a_fd);
}
