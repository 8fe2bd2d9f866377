/*
 * Appends catalogue entries in arrival order and scans them for the highest file ID, with one
 * mutex over the list that is never held while the script is played.
 */
#include "peer_fsc.h"

#include <algorithm>
#include <string>

#include "ipc_convert.h"

tlx::i_FileID_t peer_FSC_i::GetMaxFileID()
{
    static const log_FunctionID s_fnID_("GetMaxFileID", "peer_FSC_i", __FILE__, __LINE__);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                // Stays 0 for an empty list; entries with the IDs 7, 12 and 9 give
                                // 12, whatever their order.
                                tlx::i_FileID_t highest = 0;
                                {
                                    std::lock_guard<std::mutex> lk(m_mutex);
                                    for (const df_CatalogEntry_t& e : m_entries)
                                        highest = std::max<tlx::i_FileID_t>(
                                            highest, tlx::i_FileID_t(e.idFile));
                                }
                                return m_script.Play<tlx::i_FileID_t>("GetMaxFileID", {}, highest);
                            });
}

void peer_FSC_i::AddEntry(const df_CatalogEntry_t& a_entry)
{
    // Played ahead of the append, so a scripted throw keeps the entry out of the list.
    m_script.Play("AddEntry", {std::to_string(a_entry.idFile), std::to_string(a_entry.migId),
                               std::to_string(a_entry.blockOffset)});
    std::lock_guard<std::mutex> lk(m_mutex);
    m_entries.push_back(a_entry);
}

std::vector<df_CatalogEntry_t> peer_FSC_i::Entries() const
{
    std::lock_guard<std::mutex> lk(m_mutex);
    return m_entries;
}
