#include "rm_mediumstates.h"

#include <cstring>

#include <sqlite3.h>

void rm_MediumStates::DropAll()
{
    m_complete = false;
    m_byBarcode.clear();
    m_barcodeOf.clear();
    m_absentBarcodes.clear();
    m_absentKeys.clear();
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
        auto it = m_barcodeOf.find(a_rowid);
        if (it != m_barcodeOf.end())
        {
            m_byBarcode.erase(it->second);
            m_barcodeOf.erase(it);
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
            m_byBarcode.reserve(m_byBarcode.size() + rows.size());
            m_barcodeOf.reserve(m_barcodeOf.size() + rows.size());
        }
        for (const rm_MediumOffline_t& r : rows)
        {
            if (m_dirty.count(r.key) == 0)
            {
                m_byBarcode[r.barcode] = Entry{r.key, r.offline, r.loaded};
                m_barcodeOf[r.key] = r.barcode;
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
    const std::string* barcode = &a_r.barcode;
    if (a_r.mediumKey > 0)
    {
        auto k = m_barcodeOf.find(a_r.mediumKey);
        if (k == m_barcodeOf.end())
        {
            return (m_complete || m_absentKeys.count(a_r.mediumKey) != 0) ? lk_UNKNOWN : lk_MISS;
        }
        barcode = &k->second;
    }
    else if (a_r.barcode.empty())
    {
        return lk_UNKNOWN;
    }
    auto it = m_byBarcode.find(*barcode);
    if (it == m_byBarcode.end())
    {
        return (m_complete || m_absentBarcodes.count(*barcode) != 0) ? lk_UNKNOWN : lk_MISS;
    }
    return it->second.offline ? lk_OFFLINE : (it->second.loaded ? lk_LOADED : lk_ONLINE);
}

void rm_MediumStates::Fill()
{
    bool empty = false;
    {
        cmn_MutexLock lk(m_x);
        empty = m_byBarcode.empty() && !m_complete;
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
        empty = m_byBarcode.empty() && !m_complete;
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
