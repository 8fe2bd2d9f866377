/*
 * Keeps one cmn_nlInfo_t per partition under a mutex: m_entries finds it by the text of its UUID,
 * and m_order lists the keys in order of their first Update, which gives each entry a number.
 */
#include "cmn_Nemlock.h"

uint16_t cmn_NemlockKeys::GetNumEntries() const
{
    std::lock_guard<std::mutex> l(m_mutex);
    return static_cast<uint16_t>(m_order.size());
}

cmn_nlInfo_t cmn_NemlockKeys::GetInfo(const cmn_UUID_t& a_partID) const
{
    std::lock_guard<std::mutex> l(m_mutex);
    auto it = m_entries.find(a_partID.ToString());
    if (it != m_entries.end())
        return it->second;
    cmn_nlInfo_t none;
    none.partID = a_partID;
    return none;
}

cmn_nlInfo_t cmn_NemlockKeys::GetInfoByNumber(unsigned a_number) const
{
    std::lock_guard<std::mutex> l(m_mutex);
    // Numbers run from 1 to the size of m_order; others give a default entry.
    if (a_number < 1 || a_number > m_order.size())
        return cmn_nlInfo_t();
    return m_entries.at(m_order[a_number - 1]);
}

bool cmn_NemlockKeys::Has(const cmn_UUID_t& a_partID) const
{
    std::lock_guard<std::mutex> l(m_mutex);
    return m_entries.count(a_partID.ToString()) != 0;
}

bool cmn_NemlockKeys::Update(const cmn_nlInfo_t& a_info)
{
    const std::string key = a_info.partID.ToString();
    std::lock_guard<std::mutex> l(m_mutex);
    auto it = m_entries.find(key);
    if (it == m_entries.end())
    {
        // The limit applies to new partitions only; a known one is overwritten even when the table
        // is full, and keeps its number.
        if (m_order.size() >= s_maxEntries)
            return false;
        m_entries.emplace(key, a_info);
        m_order.push_back(key);
    }
    else
    {
        it->second = a_info;
    }
    return true;
}
