/*
 * Provides named POSIX semaphores and a reader for shared memory objects. Semaphore names are
 * built from the identifier and the root directory, which keeps programs under different roots
 * apart. CreateOwned first takes a lock file through cmn_TakeLifeLock and holds it as long as the
 * object lives; having the lock shows that a semaphore still carrying the name has no running
 * owner and may be replaced. The constructor that takes open flags works without this lock.
 */
#include "cmn_posix_ipc.h"
#include "cmn_lifelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "cmn_file.h"
#include "cmn_global.h"
#include "zyn_exception.h"

namespace
{

// The root as the directories are relocated under it; "" for the system's own paths.
std::string RootTag(std::string a_root)
{
    // "/srv/x/" and "/srv/x" must give the same tag, or processes with the same root would not
    // find each other's semaphores.
    while (a_root.size() > 1 && a_root.back() == '/')
        a_root.pop_back();
    if (a_root.empty() || a_root == "/")
        return std::string();
    uint64_t h = 1469598103934665603ULL; // FNV-1a
    for (unsigned char c : a_root)
    {
        h ^= c;
        h *= 1099511628211ULL;
    }
    // "r", 16 hex digits, "_" and the final zero take 19 bytes.
    char buf[20];
    std::snprintf(buf, sizeof(buf), "r%016llx_", static_cast<unsigned long long>(h));
    return buf;
}

} // namespace

// Returns a descriptor that holds the lock until it is closed, or -1 if someone else holds it. The
// kernel drops the lock when the holding process dies, so a crash leaves the file behind but not
// the lock.
int cmn_TakeLifeLock(const std::string& a_path)
{
    for (;;)
    {
        const int fd = ::open(a_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0)
            throw zyn_Error(ie_IPC_SEMAPHORE, "Cannot open lock file " + a_path, strerror(errno));
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        {
            const int err = errno;
            ::close(fd);
            if (err == EWOULDBLOCK)
                return -1;
            throw zyn_Error(ie_IPC_SEMAPHORE, "Cannot lock " + a_path, strerror(err));
        }
        struct stat held
        {
        }, named{};
        // The former owner may have unlinked the file between open() and flock(); this lock would
        // then be on a nameless file while another process locks a new one. The descriptor is
        // returned only if it and the path show the same inode and device, otherwise the loop
        // starts again.
        if (::fstat(fd, &held) == 0 && ::stat(a_path.c_str(), &named) == 0 &&
            held.st_ino == named.st_ino && held.st_dev == named.st_dev)
            return fd;
        ::close(fd);
    }
}

std::string cmn_SemaphorePSX::NameFor(const std::string& a_identifier)
{
    return NameFor(a_identifier, g_cmn.dirs.root.Str());
}

std::string cmn_SemaphorePSX::NameFor(const std::string& a_identifier, const std::string& a_root)
{
    // The name gets one leading slash, and characters outside the set become "_", further slashes
    // included: "a/b c" ends as "a_b_c". Different identifiers can therefore share a name.
    std::string n = "/tlx_" + RootTag(a_root);
    for (char c : a_identifier)
        n += (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')
                 ? c
                 : '_';
    return n;
}

std::unique_ptr<cmn_SemaphorePSX> cmn_SemaphorePSX::CreateOwned(const std::string& a_identifier,
                                                                int a_mode)
{
    if (a_identifier.empty())
        throw zyn_Error(ie_IPC_SEMAPHORE, "Semaphore without identifier");
    const std::string name = NameFor(a_identifier);
    cmn_CreatePath(g_cmn.dirs.lock, 0700);
    const std::string lockPath = (g_cmn.dirs.lock + (name.substr(1) + ".lock")).Str();
    const int fd = cmn_TakeLifeLock(lockPath);
    if (fd < 0)
        throw zyn_Error(ie_IPC_SEMAPHORE,
                        "Semaphore " + name + " belongs to a process that still runs.");
    // If the constructor throws, the destructor does not run, so the lock has to be released here,
    // with the file removed before the descriptor is closed.
    try
    {
        return std::unique_ptr<cmn_SemaphorePSX>(
            new cmn_SemaphorePSX(a_identifier, fd, lockPath, a_mode));
    }
    catch (...)
    {
        ::unlink(lockPath.c_str());
        ::close(fd);
        throw;
    }
}

cmn_SemaphorePSX::cmn_SemaphorePSX(const std::string& a_identifier, int a_lockFd,
                                   const std::string& a_lockPath, int a_mode)
    : m_name(NameFor(a_identifier)), m_sem(SEM_FAILED), m_destroy(true)
{
    // Whatever carries the name now was left by a process that is gone (the lock says so).
    ::sem_unlink(m_name.c_str());
    // The count starts at 0, so the first Wait blocks until someone posts.
    m_sem = sem_open(m_name.c_str(), O_CREAT | O_EXCL, static_cast<mode_t>(a_mode), 0u);
    if (m_sem == SEM_FAILED)
        throw zyn_Error(ie_IPC_SEMAPHORE, "Cannot create semaphore " + m_name, strerror(errno));
    m_lockFd = a_lockFd;
    m_lockPath = a_lockPath;
}

cmn_SemaphorePSX::cmn_SemaphorePSX(const std::string& a_identifier, int a_flags, int a_mode,
                                   unsigned a_initial, bool a_destroyOnExit)
    : m_name(NameFor(a_identifier)), m_sem(SEM_FAILED), m_destroy(a_destroyOnExit)
{
    if (a_identifier.empty())
        throw zyn_Error(ie_IPC_SEMAPHORE, "Semaphore without identifier");
    m_sem = sem_open(m_name.c_str(), a_flags, static_cast<mode_t>(a_mode), a_initial);
    if (m_sem == SEM_FAILED)
        throw zyn_Error(ie_IPC_SEMAPHORE, "Cannot open semaphore " + m_name, strerror(errno));
}

cmn_SemaphorePSX::~cmn_SemaphorePSX()
{
    if (m_sem != SEM_FAILED)
        sem_close(m_sem);
    // For an owned semaphore this happens while the lock is still held. Released earlier, the lock
    // could go to a new owner whose fresh semaphore of the same name would then be unlinked here.
    if (m_destroy)
        sem_unlink(m_name.c_str());
    if (m_lockFd >= 0)
    {
        // Removed while still locked, so no other process locks the name being removed.
        ::unlink(m_lockPath.c_str());
        ::close(m_lockFd);
    }
}

void cmn_SemaphorePSX::Post()
{
    if (sem_post(m_sem) != 0)
        throw zyn_Error(ie_IPC_SEMAPHORE, "Cannot post semaphore " + m_name, strerror(errno));
}

void cmn_SemaphorePSX::Wait()
{
    while (sem_wait(m_sem) != 0)
    {
        if (errno != EINTR)
            throw zyn_Error(ie_IPC_SEMAPHORE, "Cannot wait on semaphore " + m_name,
                            strerror(errno));
    }
}

bool cmn_SemaphorePSX::TryWait()
{
    while (sem_trywait(m_sem) != 0)
    {
        // EAGAIN means that the count is zero; an interrupting signal just leads to another try.
        if (errno == EAGAIN)
            return false;
        if (errno != EINTR)
            throw zyn_Error(ie_IPC_SEMAPHORE, "Cannot wait on semaphore " + m_name,
                            strerror(errno));
    }
    return true;
}

bool cmn_SemaphorePSX::TimedWait(unsigned long a_seconds)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // sem_timedwait takes an absolute time on the realtime clock. It is worked out once before the
    // loop, so repeated signals do not lengthen the wait.
    ts.tv_sec += static_cast<time_t>(a_seconds);
    while (sem_timedwait(m_sem, &ts) != 0)
    {
        if (errno == ETIMEDOUT)
            return false;
        if (errno != EINTR)
            throw zyn_Error(ie_IPC_SEMAPHORE, "Cannot wait on semaphore " + m_name,
                            strerror(errno));
    }
    return true;
}

int cmn_SemaphorePSX::GetValue() const
{
    int v = 0;
    if (sem_getvalue(m_sem, &v) != 0)
        throw zyn_Error(ie_IPC_SEMAPHORE, "Cannot read semaphore " + m_name, strerror(errno));
    // Only a snapshot: other processes may have changed the count before the caller looks at it.
    return v;
}

// Returns true only if all a_len bytes were read; on false a_buf may already hold part of them.
// Reading goes on at offset done after a short read, and a result of 0 means that the object is
// smaller than a_len.
bool cmn_ReadSharedMemory(const std::string& a_name, void* a_buf, size_t a_len)
{
    if (a_name.empty() || !a_buf)
        return false;
    const int fd = shm_open(a_name.c_str(), O_RDONLY, 0);
    if (fd < 0)
        return false;
    size_t done = 0;
    auto* p = static_cast<char*>(a_buf);
    while (done < a_len)
    {
        const ssize_t r = pread(fd, p + done, a_len - done, static_cast<off_t>(done));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        done += static_cast<size_t>(r);
    }
    close(fd);
    return done == a_len;
}
