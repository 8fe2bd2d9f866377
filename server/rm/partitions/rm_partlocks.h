#pragma once
// Serialises the read-change-write of one partition record (status bits, password, archive key,
// recovered file id, update from the configuration) against the others on the same partition.

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

class rm_PartLocks
{
public:
    // Holds the lock of one partition (its UUID text) while it lives.
    class Hold
    {
    public:
        Hold(rm_PartLocks& a_locks, const std::string& a_key);
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        rm_PartLocks& m_locks;
        std::string m_key;
    };

private:
    struct Entry
    {
        bool held = false;
        unsigned users = 0;
    };
    std::mutex m_x;
    std::condition_variable m_freed;
    std::map<std::string, Entry> m_entries;
};
