#pragma once
// An open-addressing index from a 64-bit hash to a position in a caller's array: one probe of a
// flat array instead of a chain of nodes, for the lookups a queue pass makes per request. The
// caller compares its own key (a_match(pos)), so equal hashes of different keys stay apart.
// Linear probing; an erased slot is a tombstone until the next growth rebuilds the array.

#include <cstdint>
#include <vector>

class rm_SlotIndex
{
public:
    static constexpr uint32_t npos = UINT32_MAX;

    template <class Match> uint32_t Find(uint64_t a_hash, Match a_match) const
    {
        if (m_slots.empty())
        {
            return npos;
        }
        const size_t mask = m_slots.size() - 1;
        for (size_t i = a_hash & mask;; i = (i + 1) & mask)
        {
            const Slot& s = m_slots[i];
            if (s.pos == EMPTY)
            {
                return npos;
            }
            if (s.pos != TOMB && s.hash == a_hash && a_match(s.pos))
            {
                return s.pos;
            }
        }
    }

    // Points the key (a_match) at a_pos, replacing the position it had.
    template <class Match> void Put(uint64_t a_hash, uint32_t a_pos, Match a_match)
    {
        if ((m_used + 1) * 4 > m_slots.size() * 3)
        {
            Rebuild(m_live + 1);
        }
        const size_t mask = m_slots.size() - 1;
        size_t free = SIZE_MAX;
        for (size_t i = a_hash & mask;; i = (i + 1) & mask)
        {
            Slot& s = m_slots[i];
            if (s.pos == EMPTY)
            {
                if (free == SIZE_MAX)
                {
                    free = i;
                    ++m_used;
                }
                break;
            }
            if (s.pos == TOMB)
            {
                free = (free == SIZE_MAX) ? i : free;
                continue;
            }
            if (s.hash == a_hash && a_match(s.pos))
            {
                s.pos = a_pos;
                return;
            }
        }
        m_slots[free] = Slot{a_hash, a_pos};
        ++m_live;
    }

    template <class Match> void Erase(uint64_t a_hash, Match a_match)
    {
        if (m_slots.empty())
        {
            return;
        }
        const size_t mask = m_slots.size() - 1;
        for (size_t i = a_hash & mask;; i = (i + 1) & mask)
        {
            Slot& s = m_slots[i];
            if (s.pos == EMPTY)
            {
                return;
            }
            if (s.pos != TOMB && s.hash == a_hash && a_match(s.pos))
            {
                s.pos = TOMB;
                --m_live;
                return;
            }
        }
    }

    // Room for a_n keys without a rebuild.
    void Reserve(size_t a_n)
    {
        if ((a_n + 1) * 4 > m_slots.size() * 3)
        {
            Rebuild(a_n);
        }
    }

    void Clear()
    {
        m_slots.clear();
        m_used = m_live = 0;
    }

    size_t Size() const { return m_live; }

private:
    static constexpr uint32_t EMPTY = npos;
    static constexpr uint32_t TOMB = npos - 1;
    struct Slot
    {
        uint64_t hash = 0;
        uint32_t pos = EMPTY;
    };

    // A new array for at least a_n keys at most half full; the tombstones go.
    void Rebuild(size_t a_n)
    {
        size_t size = 16;
        while (size < a_n * 2)
        {
            size *= 2;
        }
        std::vector<Slot> old;
        old.swap(m_slots);
        m_slots.assign(size, Slot());
        m_used = m_live = 0;
        const size_t mask = size - 1;
        for (const Slot& s : old)
        {
            if (s.pos == EMPTY || s.pos == TOMB)
            {
                continue;
            }
            size_t i = s.hash & mask;
            while (m_slots[i].pos != EMPTY)
            {
                i = (i + 1) & mask;
            }
            m_slots[i] = s;
            ++m_used;
            ++m_live;
        }
    }

    std::vector<Slot> m_slots; // a power of two long, or empty
    size_t m_used = 0;         // slots not empty (live and tombstones)
    size_t m_live = 0;
};
