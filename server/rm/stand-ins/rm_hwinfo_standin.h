#pragma once
// Stand-ins for the hardware-configuration members of the servant: the hardware-information
// cache (empty, never configured) and the library role table (no rules). The
// hardware-configuration subsystem replaces this file.

#include <string>
#include <utility>
#include <vector>

#include "cmn.h"
#include "i_rmtypes.h"

class i_ResourceManager_i;

class rm_HWInfoCache_t
{
public:
    explicit rm_HWInfoCache_t(i_ResourceManager_i* a_iRM) : m_iRM(a_iRM), m_c(m_x) {}
    bool IsConfigured() const
    {
        cmn_MutexLock l(m_x);
        return m_configured;
    }

    // Brings the drive entries in line with the catalogue's drives (rm_hwinfo_standin.cpp);
    // a failure of the database read reaches the caller.
    void RefreshConfig();
    // A copy of the entries.
    std::vector<tlx::i_DriveHWInfo_t> Drives() const;
    // Waits until the cache has been configured once, then a copy of all drive entries.
    tlx::i_DriveHWInfoSeq_t GetDriveHWInfo() const;
    // Waits until configured, then replaces the sides and the validity flag of the entry with
    // the same drive key; a key the cache does not hold changes nothing.
    void SetDriveHWInfo(const tlx::i_DriveHWInfo_t& a_entry);
    // Start-up: configures the cache from the catalogue's drives unless it is configured already;
    // a failure is a warning event and leaves the cache unconfigured.
    void ConfigureAtStartup();
    // Tests: what the first drive reports (current and last side, valid).
    void SetSidesForTest(const tlx::i_MediaSide_t& a_curr, const tlx::i_MediaSide_t& a_last,
                         bool a_valid)
    {
        cmn_MutexLock l(m_x);
        if (!m_drives.empty())
        {
            m_drives.front().currMedSide = a_curr;
            m_drives.front().lastMedSide = a_last;
            m_drives.front().valid = a_valid;
        }
    }
    // Tests: the next refreshes fail with an own error.
    void FailRefreshForTest(bool a_fail)
    {
        cmn_MutexLock l(m_x);
        m_failRefresh = a_fail;
    }

private:
    i_ResourceManager_i* m_iRM;
    bool m_configured = false;
    bool m_failRefresh = false;
    std::vector<tlx::i_DriveHWInfo_t> m_drives;
    mutable cmn_Mutex m_x;
    mutable cmn_Condition m_c;
};

class rm_LibPolicyTable
{
public:
    using Entry_t = std::pair<std::string, std::string>; // vendor id, product id

    rm_LibPolicyTable() = default;
    rm_LibPolicyTable(std::vector<Entry_t> a_masters, std::vector<Entry_t> a_slaves)
        : m_masters(std::move(a_masters)), m_slaves(std::move(a_slaves))
    {
    }

    bool IsMaster(const char* a_vendorID, const char* a_productID) const
    {
        return Contains(m_masters, a_vendorID, a_productID);
    }
    bool IsSlave(const char* a_vendorID, const char* a_productID) const
    {
        return Contains(m_slaves, a_vendorID, a_productID);
    }

private:
    static bool Contains(const std::vector<Entry_t>& a_list, const char* a_vendorID,
                         const char* a_productID)
    {
        const std::string v = a_vendorID ? a_vendorID : "";
        const std::string p = a_productID ? a_productID : "";
        for (const auto& e : a_list)
        {
            if (e.first == v && e.second == p)
            {
                return true;
            }
        }
        return false;
    }

    std::vector<Entry_t> m_masters;
    std::vector<Entry_t> m_slaves;
};
