#pragma once
// Stand-in for the hardware-information cache of the servant. The hardware-configuration
// subsystem replaces this file.

#include <string>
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
