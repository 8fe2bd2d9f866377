#pragma once
// The back-end agent's servant as the device layer sees it: the job's aborted flag, which the
// polling drives test between passes. AbortJob sets it from a broker thread; it is read and
// written atomically, without a lock.

#include <atomic>

class i_BackEndAgent_i
{
public:
    bool IsAborted() const { return m_aborted.load(); }
    void SetAborted(bool a_aborted) { m_aborted.store(a_aborted); }

private:
    std::atomic<bool> m_aborted{false};
};
