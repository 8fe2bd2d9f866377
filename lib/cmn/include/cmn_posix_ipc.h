#pragma once

#include <semaphore.h>

#include <cstddef>
#include <string>

// A named POSIX semaphore. The identifier becomes the name "/tlx_<identifier>" (characters other
// than letters, digits, '.', '-' and '_' become '_'). Failures raise zyn_Error ie_IPC_SEMAPHORE.
class cmn_SemaphorePSX {
public:
    // a_flags: O_CREAT (64) and O_EXCL as for sem_open; a_mode e.g. 0600 (384).
    cmn_SemaphorePSX(const std::string& a_identifier, int a_flags, int a_mode, unsigned a_initial,
                     bool a_destroyOnExit);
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
    static std::string NameFor(const std::string& a_identifier);

private:
    std::string m_name;
    sem_t* m_sem;
    bool m_destroy;
};

// Reads the first a_len bytes of the POSIX shared-memory object a_name ("/name"); false when the
// object is missing or shorter.
bool cmn_ReadSharedMemory(const std::string& a_name, void* a_buf, size_t a_len);
