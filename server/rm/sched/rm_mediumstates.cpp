#include "rm_mediumstates.h"

#include <cstring>
#include <functional>

#include <sqlite3.h>

namespace
{

uint64_t HashOf(const std::string& a_barcode)
{
    return std::hash<std::string>()(a_barcode);
}

uint64_t HashOf(int64_t a_key)
{
    // splitmix64's finaliser: consecutive keys spread over the whole index.
    uint64_t z = static_cast<uint64_t>(a_key) + 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

} // namespace

void rm_MediumStates::DropAll()
{
    m_complete = false;
    m_entries.clear();
    m_free.clear();
    m_byBarcode.Clear();
    m_byKey.Clear();
    m_absentBarcodes.clear();
    m_absentKeys.clear();
}

uint32_t rm_MediumStates::PosOf(const std::string& a_barcode) const
{
    return m_byBarcode.Find(HashOf(a_barcode),
                            [&](uint32_t a_p) { return m_entries[a_p].barcode == a_barcode; });
}

uint32_t rm_MediumStates::PosOf(int64_t a_key) const
{
    return m_byKey.Find(HashOf(a_key), [&](uint32_t a_p) { return m_entries[a_p].key == a_key; });
}

void rm_MediumStates::Forget(uint32_t a_pos)
{
    Entry& e = m_entries[a_pos];
    auto same = [a_pos](uint32_t a_p) { return a_p == a_pos; };
    m_byBarcode.Erase(HashOf(e.barcode), same);
    m_byKey.Erase(HashOf(e.key), same);
    e = Entry();
    m_free.push_back(a_pos);
}

void rm_MediumStates::Keep(const rm_MediumOffline_t& a_r)
{
    // One entry per barcode and per key: an entry that holds either under another pairing goes.
    uint32_t pos = PosOf(a_r.barcode);
    const uint32_t byKey = PosOf(a_r.key);
    if (byKey != rm_SlotIndex::npos && byKey != pos)
    {
        Forget(byKey);
    }
    if (pos != rm_SlotIndex::npos && m_entries[pos].key != a_r.key)
    {
        Forget(pos);
        pos = rm_SlotIndex::npos;
    }
    if (pos == rm_SlotIndex::npos)
    {
        if (m_free.empty())
        {
            pos = static_cast<uint32_t>(m_entries.size());
            m_entries.emplace_back();
        }
        else
        {
            pos = m_free.back();
            m_free.pop_back();
        }
        m_entries[pos].key = a_r.key;
        m_entries[pos].barcode = a_r.barcode;
        m_byBarcode.Put(HashOf(a_r.barcode), pos,
                        [&](uint32_t a_p) { return m_entries[a_p].barcode == a_r.barcode; });
        m_byKey.Put(HashOf(a_r.key), pos, [&](uint32_t a_p) { return m_entries[a_p].key == a_r.key; });
    }
    m_entries[pos].offline = a_r.offline;
    m_entries[pos].loaded = a_r.loaded;
}

void rm_MediumStates::Changed(const char* a_table, int a_op, int64_t a_rowid)
{
    cmn_MutexLock lk(m_x);
    if (a_table == nullptr)
    {
        m_pending.clear();
        m_pendingAll = m_pendingNew = false;
        return;
    }
    if (std::strcmp(a_table, "medium") == 0)
    {
        const uint32_t pos = PosOf(static_cast<int64_t>(a_rowid));
        if (pos != rm_SlotIndex::npos)
        {
            Forget(pos);
        }
        // A written row may carry a new barcode: nothing is known absent any more.
        m_complete = false;
        m_absentBarcodes.clear();
        m_absentKeys.clear();
        m_pending.insert(a_rowid);
        m_pendingNew = m_pendingNew || a_op == SQLITE_INSERT;
        if (m_loading)
        {
            m_dirty.insert(a_rowid);
            m_dirtyNew = m_dirtyNew || a_op == SQLITE_INSERT;
        }
    }
    else if (std::strcmp(a_table, "library") == 0 ||
             (std::strcmp(a_table, "drive") == 0 && a_op == SQLITE_DELETE))
    {
        // The libraries' states and removed drives reach media the rows do not name.
        DropAll();
        m_pendingAll = true;
        m_dirtyAll = m_dirtyAll || m_loading;
    }
}

std::vector<rm_MediumOffline_t> rm_MediumStates::Load(int64_t a_key, const std::string& a_barcode)
{
    cmn_MutexLock ll(m_load_x);
    {
        cmn_MutexLock lk(m_x);
        m_loading = true;
        m_dirty = m_pending;
        m_dirtyAll = m_pendingAll;
        m_dirtyNew = m_pendingNew;
    }
    std::vector<rm_MediumOffline_t> rows;
    auto done = [&]
    {
        cmn_MutexLock lk(m_x);
        m_loading = false;
        m_dirty.clear();
    };
    try
    {
        m_load(a_key, a_barcode, rows);
    }
    catch (...)
    {
        done();
        throw;
    }
    cmn_MutexLock lk(m_x);
    const bool all = a_key <= 0 && a_barcode.empty();
    (all ? m_bulkReads : m_singleReads) += 1;
    if (!m_dirtyAll)
    {
        if (all)
        {
            m_entries.reserve(m_entries.size() + rows.size());
            m_byBarcode.Reserve(m_byBarcode.Size() + rows.size());
            m_byKey.Reserve(m_byKey.Size() + rows.size());
        }
        for (const rm_MediumOffline_t& r : rows)
        {
            if (m_dirty.count(r.key) == 0)
            {
                Keep(r);
            }
        }
        if (rows.empty() && !m_dirtyNew && m_dirty.empty())
        {
            if (a_key > 0)
            {
                m_absentKeys.insert(a_key);
            }
            else if (!a_barcode.empty())
            {
                m_absentBarcodes.insert(a_barcode);
            }
        }
        if (all && m_dirty.empty() && !m_dirtyNew)
        {
            m_complete = true;
        }
    }
    m_loading = false;
    m_dirty.clear();
    return rows;
}

rm_MediumStates::Look rm_MediumStates::Find(const rm_Resource_t& a_r)
{
    uint32_t pos = rm_SlotIndex::npos;
    if (a_r.mediumKey > 0)
    {
        pos = PosOf(static_cast<int64_t>(a_r.mediumKey));
        if (pos == rm_SlotIndex::npos)
        {
            return (m_complete || m_absentKeys.count(a_r.mediumKey) != 0) ? lk_UNKNOWN : lk_MISS;
        }
    }
    else if (a_r.barcode.empty())
    {
        return lk_UNKNOWN;
    }
    else
    {
        pos = PosOf(a_r.barcode);
        if (pos == rm_SlotIndex::npos)
        {
            return (m_complete || m_absentBarcodes.count(a_r.barcode) != 0) ? lk_UNKNOWN : lk_MISS;
        }
    }
    const Entry& e = m_entries[pos];
    return e.offline ? lk_OFFLINE : (e.loaded ? lk_LOADED : lk_ONLINE);
}

void rm_MediumStates::Fill()
{
    bool empty = false;
    {
        cmn_MutexLock lk(m_x);
        empty = m_byBarcode.Size() == 0 && !m_complete;
    }
    if (empty)
    {
        Load(0, "");
    }
}

void rm_MediumStates::Tally(Look a_l, size_t& a_known, size_t& a_offline, bool& a_loaded)
{
    ++a_known;
    a_offline += a_l == lk_OFFLINE ? 1 : 0;
    a_loaded = a_loaded || a_l == lk_LOADED;
}

void rm_MediumStates::Count(const rm_ResourceTable_t& a_table, size_t& a_known, size_t& a_offline,
                            bool& a_loaded)
{
    a_known = a_offline = 0;
    a_loaded = false;
    // One lock for the whole table; what memory lacks is read after it is released.
    std::vector<const rm_Resource_t*> missing;
    auto scan = [&]
    {
        for (const rm_Resource_t& r : a_table)
        {
            if (r.cloudVolKey > 0)
            {
                continue;
            }
            const Look l = Find(r);
            if (l == lk_MISS)
            {
                missing.push_back(&r);
            }
            else if (l != lk_UNKNOWN)
            {
                Tally(l, a_known, a_offline, a_loaded);
            }
        }
    };
    bool empty = false;
    {
        cmn_MutexLock lk(m_x);
        empty = m_byBarcode.Size() == 0 && !m_complete;
        if (!empty)
        {
            scan();
        }
    }
    if (empty)
    {
        Load(0, "");
        cmn_MutexLock lk(m_x);
        scan();
    }
    for (const rm_Resource_t* r : missing)
    {
        const std::vector<rm_MediumOffline_t> rows =
            Load(r->mediumKey > 0 ? r->mediumKey : 0, r->mediumKey > 0 ? std::string() : r->barcode);
        if (!rows.empty())
        {
            Tally(rows[0].offline ? lk_OFFLINE : (rows[0].loaded ? lk_LOADED : lk_ONLINE), a_known,
                  a_offline, a_loaded);
        }
    }
}

bool rm_MediumStates::AllOffline(const rm_ResourceTable_t& a_table)
{
    size_t known = 0, offline = 0;
    bool loaded = false;
    Count(a_table, known, offline, loaded);
    return known > 0 && offline == known;
}

bool rm_MediumStates::NoneLoaded(const rm_ResourceTable_t& a_table)
{
    size_t known = 0, offline = 0;
    bool loaded = false;
    Count(a_table, known, offline, loaded);
    return known > 0 && offline < known && !loaded;
}
