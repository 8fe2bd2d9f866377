#include "cmn_posix_ipc.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <cstring>
#include <ctime>

#include "zyn_exception.h"

std::string cmn_SemaphorePSX::NameFor(const std::string& a_identifier) {
    std::string n = "/tlx_";
    for (char c : a_identifier)
        n += (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_') ? c : '_';
    return n;
}

cmn_SemaphorePSX::cmn_SemaphorePSX(const std::string& a_identifier, int a_flags, int a_mode, unsigned a_initial,
                                   bool a_destroyOnExit)
    : m_name(NameFor(a_identifier)), m_sem(SEM_FAILED), m_destroy(a_destroyOnExit) {
    if (a_identifier.empty()) throw zyn_Error(ie_IPC_SEMAPHORE, "Semaphore without identifier");
    m_sem = sem_open(m_name.c_str(), a_flags, static_cast<mode_t>(a_mode), a_initial);
    if (m_sem == SEM_FAILED) throw zyn_Error(ie_IPC_SEMAPHORE, "Cannot open semaphore " + m_name, strerror(errno));
}

cmn_SemaphorePSX::~cmn_SemaphorePSX() {
    if (m_sem != SEM_FAILED) sem_close(m_sem);
    if (m_destroy) sem_unlink(m_name.c_str());
}

void cmn_SemaphorePSX::Post() {
    if (sem_post(m_sem) != 0) throw zyn_Error(ie_IPC_SEMAPHORE, "Cannot post semaphore " + m_name, strerror(errno));
}

void cmn_SemaphorePSX::Wait() {
    while (sem_wait(m_sem) != 0) {
        if (errno != EINTR) throw zyn_Error(ie_IPC_SEMAPHORE, "Cannot wait on semaphore " + m_name, strerror(errno));
    }
}

bool cmn_SemaphorePSX::TryWait() {
    while (sem_trywait(m_sem) != 0) {
        if (errno == EAGAIN) return false;
        if (errno != EINTR) throw zyn_Error(ie_IPC_SEMAPHORE, "Cannot wait on semaphore " + m_name, strerror(errno));
    }
    return true;
}

bool cmn_SemaphorePSX::TimedWait(unsigned long a_seconds) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_sec += static_cast<time_t>(a_seconds);
    while (sem_timedwait(m_sem, &ts) != 0) {
        if (errno == ETIMEDOUT) return false;
        if (errno != EINTR) throw zyn_Error(ie_IPC_SEMAPHORE, "Cannot wait on semaphore " + m_name, strerror(errno));
    }
    return true;
}

int cmn_SemaphorePSX::GetValue() const {
    int v = 0;
    if (sem_getvalue(m_sem, &v) != 0) throw zyn_Error(ie_IPC_SEMAPHORE, "Cannot read semaphore " + m_name, strerror(errno));
    return v;
}

bool cmn_ReadSharedMemory(const std::string& a_name, void* a_buf, size_t a_len) {
    if (a_name.empty() || !a_buf) return false;
    const int fd = shm_open(a_name.c_str(), O_RDONLY, 0);
    if (fd < 0) return false;
    size_t done = 0;
    auto* p = static_cast<char*>(a_buf);
    while (done < a_len) {
        const ssize_t r = pread(fd, p + done, a_len - done, static_cast<off_t>(done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        done += static_cast<size_t>(r);
    }
    close(fd);
    return done == a_len;
}
