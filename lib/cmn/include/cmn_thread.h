#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

class cmn_Mutex
{
public:
    cmn_Mutex() = default;
    cmn_Mutex(const cmn_Mutex&) = delete;
    cmn_Mutex& operator=(const cmn_Mutex&) = delete;
    void Lock() { m_mutex.lock(); }
    void Unlock() { m_mutex.unlock(); }
    bool TryLock() { return m_mutex.try_lock(); }
    std::mutex& Native() { return m_mutex; }

private:
    std::mutex m_mutex;
};

// Holds the mutex for its scope.
class cmn_MutexLock
{
public:
    explicit cmn_MutexLock(cmn_Mutex& a_mutex) : m_mutex(a_mutex) { m_mutex.Lock(); }
    ~cmn_MutexLock() { m_mutex.Unlock(); }
    cmn_MutexLock(const cmn_MutexLock&) = delete;
    cmn_MutexLock& operator=(const cmn_MutexLock&) = delete;

private:
    cmn_Mutex& m_mutex;
};

// Condition on a cmn_Mutex; the caller holds the mutex around Wait and TimedWait.
class cmn_Condition
{
public:
    explicit cmn_Condition(cmn_Mutex& a_mutex) : m_mutex(a_mutex) {}
    void Wait();
    // Waits until the absolute time (seconds and nanoseconds since the epoch, as
    // cmn_Thread::GetTime gives it). Returns 0 when the time ran out, 1 when woken.
    int TimedWait(unsigned long a_absSec, unsigned long a_absNsec);
    void Signal() { m_cond.notify_one(); }
    void Broadcast() { m_cond.notify_all(); }

private:
    cmn_Mutex& m_mutex;
    std::condition_variable m_cond;
};

// A thread. Start() runs Run() detached on an object created with new, and deletes the object
// when Run returns. StartUndetached() runs RunUndetached(); Join() waits for it and gives its
// result; the owner deletes the object afterwards.
class cmn_Thread
{
public:
    enum ThPriority_e
    {
        PRIO_LOW = 0,
        PRIO_NORM = 1,
        PRIO_HIGH = 2
    };

    explicit cmn_Thread(void* a_arg = nullptr, ThPriority_e a_prio = PRIO_NORM);
    virtual ~cmn_Thread();
    cmn_Thread(const cmn_Thread&) = delete;
    cmn_Thread& operator=(const cmn_Thread&) = delete;

    // Thread-library failures raise zyn_SysError(errno); starting twice raises zyn_InternalError 4.
    void Start();
    void StartUndetached();
    void* Join();

    ThPriority_e GetPriority() const { return m_prio; }
    bool IsRunning() const;

    // Absolute time a_relSec seconds (plus nanoseconds) from now.
    static void GetTime(unsigned long& a_absSec, unsigned long& a_absNsec,
                        unsigned long a_relSec = 0, unsigned long a_relNsec = 0);
    static void Sleep(unsigned long a_sec, unsigned long a_nsec = 0);
    // Small number of the calling thread, as the log lines show it.
    static unsigned long SelfNumber();

protected:
    virtual void Run(void* a_arg);
    virtual void* RunUndetached(void* a_arg);

private:
    enum State_e
    {
        st_NEW,
        st_RUNNING,
        st_DONE
    };
    static void DetachedMain(cmn_Thread* a_self);

    void* m_arg;
    ThPriority_e m_prio;
    std::thread m_thread;
    void* m_result;
    mutable std::mutex m_stateMutex;
    State_e m_state;
    bool m_detached;
};

// Counts accesses; Inc wakes a waiter.
class cmn_AccessCounter
{
public:
    void Inc();
    // Waits until the count is non-zero or the time is up; returns the count.
    uint64_t WaitAccessed(unsigned long a_seconds);
    // Read without the lock: the allocation pass asks after every request.
    uint64_t Count() const { return m_count.load(std::memory_order_acquire); }
    void Reset();

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::atomic<uint64_t> m_count{0}; // written under m_mutex
};

// Counts running threads; WaitAllEnd waits until none is left.
class cmn_ThreadCounter
{
public:
    void Inc();
    // The count reaching zero wakes WaitAllEnd whatever a_signal says (the agent's threads pass
    // false); a_signal true wakes the waiters on every decrement.
    void Dec(bool a_signal = true);
    // a_seconds 0: no time limit. Returns true when the count reached zero.
    bool WaitAllEnd(unsigned long a_seconds = 0);
    uint32_t Count() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cond;
    uint32_t m_count = 0;
};

// A thread object's place in a cmn_ThreadCounter, from its construction to its destruction.
// Declared as the object's first member, it is destroyed after every other one: a waiter on the
// counter then finds the whole object released (its object references, its drive), not only its
// destructor's body run.
class cmn_ThreadCountHold
{
public:
    cmn_ThreadCountHold(cmn_ThreadCounter& a_counter, bool a_signal)
        : m_counter(a_counter), m_signal(a_signal)
    {
        m_counter.Inc();
    }
    ~cmn_ThreadCountHold() { m_counter.Dec(m_signal); }
    cmn_ThreadCountHold(const cmn_ThreadCountHold&) = delete;
    cmn_ThreadCountHold& operator=(const cmn_ThreadCountHold&) = delete;

private:
    cmn_ThreadCounter& m_counter;
    const bool m_signal;
};
