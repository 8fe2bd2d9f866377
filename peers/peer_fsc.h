#pragma once

// Stand-in of a partition's file-system catalogue (tlx::i_FSC). It takes the catalogue entries
// that the data-format library's recoverers produce (as their catalogue sink) and answers
// GetMaxFileID from them, unless the script gives an answer.
#include <mutex>
#include <vector>

#include "df_fri.h"
#include "i_fsc.h"
#include "peer_script.h"

class peer_FSC_i : public virtual POA_tlx::i_FSC, public df_CatalogSink
{
public:
    explicit peer_FSC_i(peer_Script& a_script) : m_script(a_script) {}

    tlx::i_FileID_t GetMaxFileID() override;
    void AddEntry(const df_CatalogEntry_t& a_entry) override;
    std::vector<df_CatalogEntry_t> Entries() const;

private:
    peer_Script& m_script;
    mutable std::mutex m_mutex;
    std::vector<df_CatalogEntry_t> m_entries;
};
