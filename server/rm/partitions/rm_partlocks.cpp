/*
 * A Hold waits in its constructor until no other Hold has the same key; other keys do not block
 * it.
 */
#include "rm_partlocks.h"

rm_PartLocks::Hold::Hold(rm_PartLocks& a_locks, const std::string& a_key)
    : m_locks(a_locks), m_key(a_key)
{
    std::unique_lock<std::mutex> l(m_locks.m_x);
    Entry& e = m_locks.m_entries[m_key];
    // Counted before the wait, so a departing holder cannot erase the entry this thread waits on.
    ++e.users;
    m_locks.m_freed.wait(l, [&e] { return !e.held; });
    e.held = true;
}

rm_PartLocks::Hold::~Hold()
{
    {
        std::lock_guard<std::mutex> l(m_locks.m_x);
        auto it = m_locks.m_entries.find(m_key);
        it->second.held = false;
        if (--it->second.users == 0)
        {
            m_locks.m_entries.erase(it);
        }
    }
    m_locks.m_freed.notify_all();
}
