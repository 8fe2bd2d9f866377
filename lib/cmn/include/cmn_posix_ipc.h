#pragma once

#include <semaphore.h>

#include <cstddef>
#include <memory>
#include <string>

// A named POSIX semaphore. The identifier becomes the name "/tlx_<identifier>" (characters other
// than letters, digits, '.', '-' and '_' become '_'); under a relocated root (g_cmn.dirs.root
// other than "/") "/tlx_r<16 hex digits of the root>_<identifier>", since names are host-wide.
// Failures raise zyn_Error ie_IPC_SEMAPHORE.
class cmn_SemaphorePSX
{
public:
    // a_flags: O_CREAT (64) and O_EXCL as for sem_open; a_mode e.g. 0600 (384).
    cmn_SemaphorePSX(const std::string& a_identifier, int a_flags, int a_mode, unsigned a_initial,
                     bool a_destroyOnExit);
    // The semaphore of one process for its life, made anew with value 0. The process holds a lock
    // (flock on "<lock dir>/<name>.lock") as long as the object lives: a semaphore left by a
    // process that is gone is replaced; one whose owner still runs raises ie_IPC_SEMAPHORE at
    // once. Removed, with the lock file, when the object is destroyed.
    static std::unique_ptr<cmn_SemaphorePSX> CreateOwned(const std::string& a_identifier,
                                                         int a_mode);
    ~cmn_SemaphorePSX();
    cmn_SemaphorePSX(const cmn_SemaphorePSX&) = delete;
    cmn_SemaphorePSX& operator=(const cmn_SemaphorePSX&) = delete;

    void Post();
    void Wait();
    // False when the count is 0.
    bool TryWait();
    // False when the time ran out.
    bool TimedWait(unsigned long a_seconds);
    int GetValue() const;
    const std::string& GetName() const { return m_name; }
    // The name under the current root, and under a_root.
    static std::string NameFor(const std::string& a_identifier);
    static std::string NameFor(const std::string& a_identifier, const std::string& a_root);

private:
    cmn_SemaphorePSX(const std::string& a_identifier, int a_lockFd, const std::string& a_lockPath,
                     int a_mode);

    std::string m_name;
    sem_t* m_sem;
    bool m_destroy;
    int m_lockFd = -1;
    std::string m_lockPath;
};

// Reads the first a_len bytes of the POSIX shared-memory object a_name ("/name"); false when the
// object is missing or shorter.
bool cmn_ReadSharedMemory(const std::string& a_name, void* a_buf, size_t a_len);
