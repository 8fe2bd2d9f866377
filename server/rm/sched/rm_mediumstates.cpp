/*
 * Answers whether the media a request table names are offline or in a drive, from entries held in
 * memory, reading the catalogue only for what memory lacks. Changed drops the entry of each
 * written row and notes its key; Load and LoadLibraries read with m_x released and afterwards keep
 * only what no change overlapped. Fill completes memory before a pass, while Count makes the tally
 * behind AllOffline and NoneLoaded. Reads are serialised by m_load_x, which is taken before m_x,
 * so no caller may hold m_x when it starts a read.
 */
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

// Leaves m_pending, m_dirty and the loading flags alone: they describe writes and reads still
// under way, which dropping the entries does not end. The contents of m_libs also stay, just
// marked as no longer valid.
void rm_MediumStates::DropAll()
{
    m_filled = false;
    m_entries.clear();
    m_free.clear();
    m_byBarcode.Clear();
    m_byKey.Clear();
    m_unresolved.clear();
    m_absentBarcodes.clear();
    m_absentKeys.clear();
    m_libsValid = false;
}

bool rm_MediumStates::Complete() const
{
    cmn_MutexLock lk(m_x);
    return m_filled;
}

uint32_t rm_MediumStates::PosOf(const std::string& a_barcode) const
{
    // The comparison with the entry itself keeps two barcodes of equal hash apart.
    return m_byBarcode.Find(HashOf(a_barcode),
                            [&](uint32_t a_p) { return m_entries[a_p].barcode == a_barcode; });
}

uint32_t rm_MediumStates::PosOf(int64_t a_key) const
{
    return m_byKey.Find(HashOf(a_key), [&](uint32_t a_p) { return m_entries[a_p].key == a_key; });
}

// The place is emptied and put on m_free, not removed from the vector, so the positions stored in
// both indexes for other entries stay right.
void rm_MediumStates::Forget(uint32_t a_pos)
{
    Entry& e = m_entries[a_pos];
    auto same = [a_pos](uint32_t a_p) { return a_p == a_pos; };
    // Both hashes come from the entry's own barcode and key, so the index places must go before
    // the entry is reset.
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
    // Key 9 was held as "B2" and is now read as "A1": the entry found by key is not the one found
    // by barcode, and it goes. Forget moves no entry, so pos still holds.
    if (byKey != rm_SlotIndex::npos && byKey != pos)
    {
        Forget(byKey);
    }
    if (pos != rm_SlotIndex::npos && m_entries[pos].key != a_r.key)
    {
        // The barcode's former holder changed without a word (or is gone): read it again.
        m_unresolved.insert(m_entries[pos].key);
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
        m_byKey.Put(HashOf(a_r.key), pos,
                    [&](uint32_t a_p) { return m_entries[a_p].key == a_r.key; });
    }
    // Reached for a new entry and for one whose key and barcode both match; the latter needs no
    // index change, just its state renewed.
    Entry& e = m_entries[pos];
    e.libraryKey = a_r.libraryKey;
    e.requested = (a_r.status & rmdb_MEDIUM_OFFLINE_REQUESTED) != 0;
    e.loaded = a_r.driveKey != 0;
}

void rm_MediumStates::Changed(const char* a_table, int /*a_op*/, int64_t a_rowid)
{
    cmn_MutexLock lk(m_x);
    // A null table name ends the open transaction. m_dirty is not cleared with m_pending: a read
    // begun before the commit may have seen the old rows, and its result must still not be kept.
    if (a_table == nullptr)
    {
        m_pending.clear();
        m_libPending = false;
        return;
    }
    if (std::strcmp(a_table, "medium") == 0)
    {
        const uint32_t pos = PosOf(a_rowid);
        if (pos != rm_SlotIndex::npos)
        {
            // With the entry gone Find can't answer from the old state; the key is then a miss
            // until Load has read the row.
            Forget(pos);
        }
        // Whatever the operation (the write may still be rolled back), the row is read again
        // before memory answers for it; until then any barcode memory lacks may be its.
        m_absentBarcodes.clear();
        // The write may have inserted a row under a key that was looked up before and found
        // absent.
        m_absentKeys.erase(a_rowid);
        m_pending.insert(a_rowid);
        if (m_loading)
        {
            m_dirty.insert(a_rowid);
        }
        // While memory is incomplete, a key it lacks is already a miss, so there is no need to
        // note it.
        if (m_filled)
        {
            m_unresolved.insert(a_rowid);
            if (m_unresolved.size() > s_UNRESOLVED_MAX)
            {
                // Too many to read one by one: read alone on demand, walked before the next pass.
                m_filled = false;
                // Dropping the keys loses nothing, because with m_filled false Find no longer
                // takes a lacking entry as proof of absence. The 4097th waiting key leads here.
                m_unresolved.clear();
            }
        }
    }
    else if (std::strcmp(a_table, "library") == 0)
    {
        m_libsValid = false;
        m_libPending = true;
        m_libDirty = m_libDirty || m_libLoading;
    }
    else if (std::strcmp(a_table, "*") == 0)
    {
        // Another connection wrote: nothing held is known to be current.
        DropAll();
        // A read under way may have begun before the other connection's write, so none of its rows
        // may be kept. With no read running there is nothing to mark.
        m_dirtyAll = m_dirtyAll || m_loading;
        m_libDirty = m_libDirty || m_libLoading;
    }
}

// Holds m_load_x for the whole read, so m_loading, m_dirty and m_dirtyAll belong to one read at a
// time. The rows are returned even when a change prevents keeping them.
std::vector<rm_MediumOffline_t> rm_MediumStates::Load(int64_t a_key, const std::string& a_barcode)
{
    cmn_MutexLock ll(m_load_x);
    {
        cmn_MutexLock lk(m_x);
        m_loading = true;
        // Rows written but not yet committed count as changed from the start, since the write may
        // be rolled back after the read.
        m_dirty = m_pending;
        m_dirtyAll = false;
    }
    std::vector<rm_MediumOffline_t> rows;
    try
    {
        // Called without m_x, so that Changed can get in and add to m_dirty while the read runs.
        m_load(a_key, a_barcode, rows);
    }
    catch (...)
    {
        cmn_MutexLock lk(m_x);
        // Without this reset Changed would go on collecting rows in m_dirty for a read that has
        // ended.
        m_loading = false;
        m_dirty.clear();
        throw;
    }
    cmn_MutexLock lk(m_x);
    const bool all = a_key <= 0 && a_barcode.empty();
    (all ? m_bulkReads : m_singleReads) += 1;
    // After a "*" change neither branch runs: the rows answer this one call and memory stays
    // dropped.
    if (!m_dirtyAll && all)
    {
        // The walk replaces everything: the rows a change overlapped are read again later.
        const bool libsValid = m_libsValid;
        // DropAll also invalidates the library states, about which a walk of the media says
        // nothing, so their flag is carried over.
        DropAll();
        m_libsValid = libsValid;
        m_entries.reserve(rows.size());
        m_byBarcode.Reserve(rows.size());
        m_byKey.Reserve(rows.size());
        for (const rm_MediumOffline_t& r : rows)
        {
            if (m_dirty.count(r.key) == 0)
            {
                Keep(r);
            }
        }
        // Too many rows overlapped (a bulk write): kept as read alone, walked again next time.
        m_filled = m_dirty.size() <= s_UNRESOLVED_MAX;
        if (m_filled)
        {
            m_unresolved.insert(m_dirty.begin(), m_dirty.end());
        }
    }
    else if (!m_dirtyAll)
    {
        for (const rm_MediumOffline_t& r : rows)
        {
            if (m_dirty.count(r.key) == 0)
            {
                Keep(r);
                m_unresolved.erase(r.key);
            }
        }
        // An empty result for a key proves that the row is gone, unless that very row was written
        // meanwhile.
        if (rows.empty() && a_key > 0 && m_dirty.count(a_key) == 0)
        {
            m_unresolved.erase(a_key);
            m_absentKeys.insert(a_key);
        }
        else if (rows.empty() && !a_barcode.empty() && m_dirty.empty())
        {
            m_absentBarcodes.insert(a_barcode);
        }
    }
    m_loading = false;
    m_dirty.clear();
    return rows;
}

rm_MediumStates::LibMap rm_MediumStates::LoadLibraries()
{
    cmn_MutexLock ll(m_load_x);
    {
        cmn_MutexLock lk(m_x);
        m_libLoading = true;
        // A library write still uncommitted makes the result unfit to keep, as for the media; the
        // caller gets the map either way.
        m_libDirty = m_libPending;
    }
    std::vector<rm_LibraryState_t> rows;
    try
    {
        m_loadLibraries(rows);
    }
    catch (...)
    {
        cmn_MutexLock lk(m_x);
        m_libLoading = false;
        throw;
    }
    LibMap libs;
    for (const rm_LibraryState_t& l : rows)
    {
        libs[l.key] = l.status;
    }
    cmn_MutexLock lk(m_x);
    ++m_libraryReads;
    if (!m_libDirty)
    {
        m_libs = libs;
        m_libsValid = true;
    }
    m_libLoading = false;
    return libs;
}

void rm_MediumStates::Resolve()
{
    std::vector<int64_t> keys;
    {
        cmn_MutexLock lk(m_x);
        // Works on a copy, because Load takes m_x itself and changes m_unresolved. Rows of an open
        // transaction remain in the set and are read again at the next call.
        keys.assign(m_unresolved.begin(), m_unresolved.end());
    }
    for (int64_t k : keys)
    {
        Load(k, std::string());
    }
}

rm_MediumStates::Look rm_MediumStates::LookOf(int64_t a_libraryKey, bool a_loaded, bool a_requested,
                                              const LibMap& a_libs)
{
    int64_t libStatus = 0;
    if (a_libraryKey != 0)
    {
        auto it = a_libs.find(a_libraryKey);
        // A library key that is not in the map counts as status 0, the same as no library.
        libStatus = it == a_libs.end() ? 0 : it->second;
    }
    // The check takes catalogue values, so the flags are turned back into them: 1 stands for
    // whichever drive holds the medium. Offline is decided first, so an offline medium in a drive
    // is not reported as loaded.
    if (rmdb_IsOffline(a_libraryKey, a_loaded ? 1 : 0,
                       a_requested ? rmdb_MEDIUM_OFFLINE_REQUESTED : 0, libStatus))
    {
        return lk_OFFLINE;
    }
    return a_loaded ? lk_LOADED : lk_ONLINE;
}

rm_MediumStates::Look rm_MediumStates::LookOf(const rm_MediumOffline_t& a_r, const LibMap& a_libs)
{
    return LookOf(a_r.libraryKey, a_r.driveKey != 0,
                  (a_r.status & rmdb_MEDIUM_OFFLINE_REQUESTED) != 0, a_libs);
}

// A key takes precedence, and the barcode is then not looked at. lk_UNKNOWN means the catalogue
// has no such medium; lk_MISS means memory can't tell and a read is needed.
rm_MediumStates::Look rm_MediumStates::Find(const rm_Resource_t& a_r, const LibMap& a_libs) const
{
    uint32_t pos = rm_SlotIndex::npos;
    if (a_r.mediumKey > 0)
    {
        const int64_t key = a_r.mediumKey;
        pos = PosOf(key);
        if (pos == rm_SlotIndex::npos)
        {
            const bool absent =
                (m_filled && m_unresolved.count(key) == 0) || m_absentKeys.count(key) != 0;
            return absent ? lk_UNKNOWN : lk_MISS;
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
            // Stricter than for a key: with just key 7 unresolved, a lacking key 8 is known to be
            // absent, but a lacking barcode may be that of key 7 and must be read.
            const bool absent =
                (m_filled && m_unresolved.empty()) || m_absentBarcodes.count(a_r.barcode) != 0;
            return absent ? lk_UNKNOWN : lk_MISS;
        }
    }
    const Entry& e = m_entries[pos];
    return LookOf(e.libraryKey, e.loaded, e.requested, a_libs);
}

void rm_MediumStates::Fill()
{
    bool walk = false;
    {
        cmn_MutexLock lk(m_x);
        walk = !m_filled;
    }
    if (walk)
    {
        Load(0, "");
    }
    // Comes after the walk, which replaces m_unresolved with the rows that changed during it; the
    // other way round, rows the walk covers would first be read one by one.
    Resolve();
    bool libs = false;
    {
        cmn_MutexLock lk(m_x);
        libs = m_libsValid;
    }
    if (!libs)
    {
        LoadLibraries();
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
    // Never a walk here (a pass calls it under the queue lock): the rows written since the last
    // call and the library table when it changed are read, and what memory lacks request by
    // request.
    bool resolve = false, libsValid = false;
    {
        cmn_MutexLock lk(m_x);
        resolve = !m_unresolved.empty();
        libsValid = m_libsValid;
    }
    if (resolve)
    {
        Resolve();
    }
    LibMap once;
    if (!libsValid)
    {
        once = LoadLibraries();
    }
    // One lock for the whole table; what memory lacks is read after it is released.
    std::vector<const rm_Resource_t*> missing;
    {
        cmn_MutexLock lk(m_x);
        // If the states were valid at the start, m_libs is used even when a change has invalidated
        // them since: once is empty in that case and would give each library status 0.
        const LibMap& libs = (libsValid || m_libsValid) ? m_libs : once;
        for (const rm_Resource_t& r : a_table)
        {
            if (r.cloudVolKey > 0)
            {
                continue;
            }
            const Look l = Find(r, libs);
            if (l == lk_MISS)
            {
                missing.push_back(&r);
            }
            else if (l != lk_UNKNOWN)
            {
                Tally(l, a_known, a_offline, a_loaded);
            }
        }
        if (!missing.empty() && (libsValid || m_libsValid))
        {
            // The reads below run without m_x, so they need a copy of the library states used so
            // far.
            once = m_libs;
        }
    }
    for (const rm_Resource_t* r : missing)
    {
        const std::vector<rm_MediumOffline_t> rows = Load(
            r->mediumKey > 0 ? r->mediumKey : 0, r->mediumKey > 0 ? std::string() : r->barcode);
        // No row means an unknown medium, which counts neither as known nor as offline.
        if (!rows.empty())
        {
            Tally(LookOf(rows[0], once), a_known, a_offline, a_loaded);
        }
    }
}

bool rm_MediumStates::AllOffline(const rm_ResourceTable_t& a_table)
{
    size_t known = 0, offline = 0;
    bool loaded = false;
    Count(a_table, known, offline, loaded);
    // Unknown media don't stand in the way: of three records with one unknown and two offline,
    // known and offline are both 2 and the result is true. A table without known media gives
    // false.
    return known > 0 && offline == known;
}

bool rm_MediumStates::NoneLoaded(const rm_ResourceTable_t& a_table)
{
    size_t known = 0, offline = 0;
    bool loaded = false;
    Count(a_table, known, offline, loaded);
    // With two known media, one offline and one online outside a drive, the result is true. When
    // all are offline it is false, which leaves that case to AllOffline.
    return known > 0 && offline < known && !loaded;
}
