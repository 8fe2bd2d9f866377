// Stand-in for the drive half of the hardware-information cache: the entries follow the
// catalogue's drives.
#include <string>

#include "i_rm_impl.h"
#include "rm_hwinfo_standin.h"

// Merges in two passes: entries whose drive is still in the catalogue are kept with their
// readings, then drives without an entry get a blank one. The lock is held throughout, the
// database read included, so readers see the old list or the new one, never a mix.
void rm_HWInfoCache_t::RefreshConfig()
{
    log_FUNC_CLS_m(rm_HWInfoCache_t, RefreshConfig);
    cmn_MutexLock l(m_x);
    // Thrown before anything is changed: the old entries and m_configured stay as they were, as
    // they do when the database read throws.
    if (m_failRefresh)
    {
        throw zyn_Error(ie_RMDB_ERROR, "Refresh of the hardware-information cache failed (test).");
    }
    tlx::i_DriveSeq_t drives;
    dbo_SelectAllDrives op(drives, m_iRM->DB());
    op.Execute();

    std::vector<tlx::i_DriveHWInfo_t> kept;
    for (const tlx::i_DriveHWInfo_t& e : m_drives)
    {
        bool found = false;
        for (CORBA::ULong i = 0; i < drives.length() && !found; ++i)
        {
            // Key and library must both match. If drive 7 moves from library A to B, its entry is
            // dropped here and the second pass adds a new one for B with valid false, so old
            // readings don't follow the drive.
            found = drives[i].driveKey == e.drvKey &&
                    std::string(drives[i].libraryName.in()) == e.libName.in();
        }
        if (found)
        {
            kept.push_back(e);
        }
        else
        {
            log_DBG_m(dbg_DETAIL,
                      "Removing drive " << e.drvName.in() << " lib name " << e.libName.in());
        }
    }
    for (CORBA::ULong i = 0; i < drives.length(); ++i)
    {
        bool found = false;
        for (const tlx::i_DriveHWInfo_t& e : kept)
        {
            found = found || e.drvKey == drives[i].driveKey;
        }
        if (!found)
        {
            tlx::i_DriveHWInfo_t e{};
            e.drvKey = drives[i].driveKey;
            e.drvName = drives[i].driveName;
            e.libName = drives[i].libraryName;
            e.temperature = 0;
            e.overTemp = false;
            e.updateTime = 0;
            e.valid = false;
            log_DBG_m(dbg_DETAIL, "Adding drive " << drives[i].driveName.in() << " lib name "
                                                  << drives[i].libraryName.in());
            kept.push_back(e);
        }
    }
    m_drives = kept;
    m_configured = true;
    // Wakes all callers that wait in GetDriveHWInfo or SetDriveHWInfo for the first configuration.
    m_c.Broadcast();
}

std::vector<tlx::i_DriveHWInfo_t> rm_HWInfoCache_t::Drives() const
{
    cmn_MutexLock l(m_x);
    return m_drives;
}

tlx::i_DriveHWInfoSeq_t rm_HWInfoCache_t::GetDriveHWInfo() const
{
    cmn_MutexLock l(m_x);
    // Blocks for as long as no RefreshConfig has succeeded; an empty catalogue still counts as
    // configured and yields an empty sequence.
    while (!m_configured)
    {
        m_c.Wait();
    }
    tlx::i_DriveHWInfoSeq_t seq;
    seq.length(static_cast<CORBA::ULong>(m_drives.size()));
    for (size_t i = 0; i < m_drives.size(); ++i)
    {
        seq[static_cast<CORBA::ULong>(i)] = m_drives[i];
    }
    return seq;
}

void rm_HWInfoCache_t::SetDriveHWInfo(const tlx::i_DriveHWInfo_t& a_entry)
{
    cmn_MutexLock l(m_x);
    while (!m_configured)
    {
        m_c.Wait();
    }
    for (tlx::i_DriveHWInfo_t& e : m_drives)
    {
        if (e.drvKey == a_entry.drvKey)
        {
            e.currMedSide = a_entry.currMedSide;
            e.lastMedSide = a_entry.lastMedSide;
            e.valid = a_entry.valid;
            return;
        }
    }
}

// After a failure caught here, callers of GetDriveHWInfo keep waiting until a later RefreshConfig
// succeeds. Exceptions not derived from zyn_BaseException pass through to the caller.
void rm_HWInfoCache_t::ConfigureAtStartup()
{
    log_FUNC_CLS_m(rm_HWInfoCache_t, ConfigureAtStartup);
    if (IsConfigured())
    {
        return;
    }
    try
    {
        RefreshConfig();
    }
    catch (const zyn_BaseException& e)
    {
        log_WriteEvent(evt_WARNING, "Hardware information not read: " + e.GetFriendly());
    }
}
