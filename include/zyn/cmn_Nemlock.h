#pragma once

// Media-lock key entries and the process's key table. Passwords and keys in here are never
// traced.
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cmn_util.h"

struct cmn_nlInfo_t
{
    std::string partName;
    std::string password;
    cmn_UUID_t partID;
    bool archEnable = false;
    bool systEnable = false;
    bool keyIsSet = false;
    uint8_t nlKey[16] = {0};
};

// Entries filed by the partition UUID's text: Update replaces the entry of the same partition.
// Numbers (from 1) follow the order in which partitions first entered the table. Thread-safe.
// The table holds at most s_maxEntries entries, so its 16-bit count never wraps.
class cmn_NemlockKeys
{
public:
    static constexpr size_t s_maxEntries = 65535;

    uint16_t GetNumEntries() const;
    // A copy; an entry with keyIsSet false and the asked UUID when the table has none.
    cmn_nlInfo_t GetInfo(const cmn_UUID_t& a_partID) const;
    // A copy of entry n (1 .. GetNumEntries()); an empty entry for other numbers.
    cmn_nlInfo_t GetInfoByNumber(unsigned a_number) const;
    bool Has(const cmn_UUID_t& a_partID) const;
    // False (nothing stored) when the entry is new and the table is full.
    bool Update(const cmn_nlInfo_t& a_info);

private:
    mutable std::mutex m_mutex;
    std::map<std::string, cmn_nlInfo_t> m_entries;
    std::vector<std::string> m_order;
};
