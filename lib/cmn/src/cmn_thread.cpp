/*
 * Wraps the standard thread facilities as a thread that runs once, a condition on a caller-held
 * mutex and two counters to wait on. A thread object goes one of two ways: Start runs Run detached
 * and the object deletes itself at the end, while StartUndetached runs RunUndetached and Join
 * collects its result. Both ways share the state under m_stateMutex, which allows one successful
 * start. Exceptions that leave the thread's work are reported to the error stream.
 */
#include "cmn_thread.h"

#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <sstream>
#include <system_error>

#include "cmn_global.h"
#include "zyn_exception.h"

// The caller must hold m_mutex: adopt_lock takes it over without locking, and release() hands it
// back still locked instead of letting lk unlock it. A wake-up can be spurious, so the caller
// checks its condition again.
void cmn_Condition::Wait()
{
    std::unique_lock<std::mutex> lk(m_mutex.Native(), std::adopt_lock);
    m_cond.wait(lk);
    lk.release();
}

// Waits until an absolute wall-clock time such as GetTime computes, under the same mutex rule as
// Wait. Returns 0 when that time has passed and 1 after a wake-up, spurious ones included.
int cmn_Condition::TimedWait(unsigned long a_absSec, unsigned long a_absNsec)
{
    using namespace std::chrono;
    const system_clock::time_point until = system_clock::time_point(
        duration_cast<system_clock::duration>(seconds(a_absSec) + nanoseconds(a_absNsec)));
    std::unique_lock<std::mutex> lk(m_mutex.Native(), std::adopt_lock);
    const std::cv_status st = m_cond.wait_until(lk, until);
    lk.release();
    return st == std::cv_status::timeout ? 0 : 1;
}

cmn_Thread::cmn_Thread(void* a_arg, ThPriority_e a_prio)
    : m_arg(a_arg), m_prio(a_prio), m_result(nullptr), m_state(st_NEW), m_detached(false)
{
}

cmn_Thread::~cmn_Thread()
{
    // An undetached thread that was never joined must not take the process down.
    if (m_thread.joinable())
        m_thread.detach();
}

void cmn_Thread::Run(void*) {}

void* cmn_Thread::RunUndetached(void*)
{
    return nullptr;
}

static void LogThreadFailure(const std::string& a_what)
{
    if (!g_cmn.err.IsBroken())
        g_cmn.err.Write(log_ERROR, "Thread ended by exception: " + a_what, nullptr, 0);
}

// Body of a detached thread. It owns the object and ends with delete, so an object given to Start
// must come from new, and nobody may touch it once Start has returned.
void cmn_Thread::DetachedMain(cmn_Thread* a_self)
{
    // Start() holds the state lock until it returns; the object may only go after that.
    {
        std::lock_guard<std::mutex> g(a_self->m_stateMutex);
    }
    try
    {
        a_self->Run(a_self->m_arg);
    }
    catch (const zyn_BaseException& e)
    {
        std::ostringstream os;
        os << e;
        LogThreadFailure(os.str());
    }
    catch (const std::exception& e)
    {
        LogThreadFailure(e.what());
    }
    catch (...)
    {
        LogThreadFailure("unknown exception");
    }
    delete a_self;
}

void cmn_Thread::Start()
{
    std::lock_guard<std::mutex> l(m_stateMutex);
    if (m_state != st_NEW)
        throw zyn_InternalError(ie_INVALID_ARG, "Thread already started", true);
    try
    {
        m_detached = true;
        m_state = st_RUNNING;
        std::thread t(&cmn_Thread::DetachedMain, this);
        t.detach();
    }
    catch (const std::system_error& e)
    {
        m_state = st_NEW;
        throw zyn_SysError(e.code().value(), "Cannot start thread", e.what(), true);
    }
}

// After an exception in RunUndetached m_result keeps its nullptr, so Join returns the same as for
// a thread whose result is null.
void cmn_Thread::StartUndetached()
{
    std::lock_guard<std::mutex> l(m_stateMutex);
    if (m_state != st_NEW)
        throw zyn_InternalError(ie_INVALID_ARG, "Thread already started", true);
    try
    {
        m_state = st_RUNNING;
        m_thread = std::thread(
            [this]
            {
                try
                {
                    m_result = RunUndetached(m_arg);
                }
                catch (const zyn_BaseException& e)
                {
                    std::ostringstream os;
                    os << e;
                    LogThreadFailure(os.str());
                }
                catch (const std::exception& e)
                {
                    LogThreadFailure(e.what());
                }
                catch (...)
                {
                    LogThreadFailure("unknown exception");
                }
                // Waits until StartUndetached has released the lock, so m_thread is set before
                // st_DONE can appear.
                std::lock_guard<std::mutex> g(m_stateMutex);
                m_state = st_DONE;
            });
    }
    catch (const std::system_error& e)
    {
        m_state = st_NEW;
        throw zyn_SysError(e.code().value(), "Cannot start thread", e.what(), true);
    }
}

void* cmn_Thread::Join()
{
    {
        // The lock covers only the checks: the ending thread needs m_stateMutex to set st_DONE, so
        // joining under it would deadlock.
        std::lock_guard<std::mutex> l(m_stateMutex);
        if (m_detached || m_state == st_NEW || !m_thread.joinable())
            throw zyn_InternalError(ie_INVALID_ARG, "Join of a thread that is not joinable", true);
        if (m_thread.get_id() == std::this_thread::get_id())
            throw zyn_InternalError(ie_INVALID_ARG, "Thread cannot join itself", true);
    }
    try
    {
        m_thread.join();
    }
    catch (const std::system_error& e)
    {
        throw zyn_SysError(e.code().value(), "Cannot join thread", e.what(), true);
    }
    return m_result;
}

bool cmn_Thread::IsRunning() const
{
    std::lock_guard<std::mutex> l(m_stateMutex);
    return m_state == st_RUNNING;
}

void cmn_Thread::GetTime(unsigned long& a_absSec, unsigned long& a_absNsec, unsigned long a_relSec,
                         unsigned long a_relNsec)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // Nanoseconds are carried into seconds: 900000000 + 200000000 gives 1100000000, so one second
    // is added and 100000000 remains.
    unsigned long nsec = static_cast<unsigned long>(ts.tv_nsec) + a_relNsec;
    a_absSec = static_cast<unsigned long>(ts.tv_sec) + a_relSec + nsec / 1000000000UL;
    a_absNsec = nsec % 1000000000UL;
}

void cmn_Thread::Sleep(unsigned long a_sec, unsigned long a_nsec)
{
    std::this_thread::sleep_for(std::chrono::seconds(a_sec) + std::chrono::nanoseconds(a_nsec));
}

// Numbers threads from 1 in the order of their first call here; thread_local keeps the number for
// the thread's life.
unsigned long cmn_Thread::SelfNumber()
{
    static std::atomic<unsigned long> s_next{1};
    thread_local unsigned long t_number = s_next.fetch_add(1);
    return t_number;
}

void cmn_AccessCounter::Inc()
{
    std::lock_guard<std::mutex> l(m_mutex);
    ++m_count;
    m_cond.notify_all();
}

// The predicate is tested before waiting, so an earlier Inc returns at once. A return of 0 means
// the time ran out without a counted access.
uint64_t cmn_AccessCounter::WaitAccessed(unsigned long a_seconds)
{
    std::unique_lock<std::mutex> l(m_mutex);
    m_cond.wait_for(l, std::chrono::seconds(a_seconds), [this] { return m_count.load() != 0; });
    return m_count.load();
}

void cmn_AccessCounter::Reset()
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_count = 0;
}

void cmn_ThreadCounter::Inc()
{
    std::lock_guard<std::mutex> l(m_mutex);
    ++m_count;
}

void cmn_ThreadCounter::Dec(bool a_signal)
{
    std::lock_guard<std::mutex> l(m_mutex);
    if (m_count > 0)
        --m_count;
    // The count reaching zero always wakes WaitAllEnd: a waiter must not miss the last end.
    if (m_count == 0 || a_signal)
        m_cond.notify_all();
}

// Zero seconds means no time limit here; otherwise false means that threads were still counted
// when the time ran out.
bool cmn_ThreadCounter::WaitAllEnd(unsigned long a_seconds)
{
    std::unique_lock<std::mutex> l(m_mutex);
    if (a_seconds == 0)
    {
        m_cond.wait(l, [this] { return m_count == 0; });
        return true;
    }
    return m_cond.wait_for(l, std::chrono::seconds(a_seconds), [this] { return m_count == 0; });
}

uint32_t cmn_ThreadCounter::Count() const
{
    std::lock_guard<std::mutex> l(m_mutex);
    return m_count;
}
