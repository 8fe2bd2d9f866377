// Configuration revisions of libraries and drives (rm_cfgrev.h).

#include "rm_cfgrev.h"

#include <set>
#include <utility>
#include <vector>

#include "cmn.h"
#include "ipc.h"
#include "zyn_rmcodes.h"

namespace
{

// Keeps the stored configuration of a library or drive in line with its record and tells the
// operator how each step went. ReadWith remembers the last revision number and the parsed file;
// WriteWith later changes that same file and uploads it, so a write builds on an earlier read by
// the same object. In between, rm_LibCfgInLine or rm_DriveCfgInLine adjusts the configuration
// record and returns whether anything differed, which lets a caller skip a needless revision.
const char* const c_category = "INVENTORY";

// "Library" / "Drive" for the texts that begin with the kind.
std::string KindTitle(zyn_CfgFileType_e a_kind)
{
    // Every kind other than cft_DRIVE is worded as a library.
    return a_kind == cft_DRIVE ? "Drive" : "Library";
}

std::string KindLower(zyn_CfgFileType_e a_kind)
{
    return a_kind == cft_DRIVE ? "drive" : "library";
}

} // namespace

std::string rm_CfgRevisionUser()
{
    return "tlx-rm@" + g_cmn.si.hostName;
}

rm_CfgPass::rm_CfgPass(zyn_CfgFileType_e a_kind, std::string a_name)
    : m_kind(a_kind), m_name(std::move(a_name))
{
}

void rm_CfgPass::ReadWith(const std::function<void(const pf_File&)>& a_refresh)
{
    cfg_Repository repo(m_kind, m_name, "");
    // Stored before anything below can raise, so that ReportFailure can already choose between
    // "update" and "add" when reading or parsing fails.
    m_lastRev = repo.GetLastRevNum();
    const bool fromRevision = m_lastRev != 0;
    const std::string path = fromRevision ? repo.GetCfgFile(0) : repo.GetCfgTemplate();
    tlx::i_DataBlock_t block = ipc_ReadFromFile(path);
    // The template is parsed into m_file as well, because a first Write needs a file to put the
    // record into.
    repo.ParseToFile(block, m_file);
    if (fromRevision)
    {
        a_refresh(m_file);
    }
}

void rm_CfgPass::WriteWith(const std::function<void(pf_File&, const std::string&)>& a_revert)
{
    try
    {
        const std::string user = rm_CfgRevisionUser();
        cfg_Repository repo(m_kind, m_name, "");
        // Runs inside the try block, so an exception from the record's own Revert also ends as a
        // failure event and does not reach the caller.
        a_revert(m_file, user);
        const uint32_t rev = repo.UploadCfg(m_file, user);
        // The wording follows the number the upload returned: revision 1 reads "added", revision 2
        // "updated". The failure text goes by m_lastRev instead, since a failed upload returns no
        // number.
        log_WriteEvent(evt_INFO,
                       KindTitle(m_kind) + " configuration " + (rev <= 1 ? "added " : "updated ") +
                           "(rev. " + std::to_string(rev) + ").",
                       c_category, 0, m_name);
    }
    catch (...)
    {
        ReportFailure(std::current_exception());
    }
}

void rm_CfgPass::ReportFailure(const std::exception_ptr& a_ex) const
{
    const std::string head = std::string("Failed to ") + (m_lastRev != 0 ? "update " : "add ") +
                             KindLower(m_kind) + " configuration: ";
    log_WriteEvent(evt_ERROR, head + rm_Friendly(a_ex, "Unknown exception."), c_category, 0,
                   m_name);
}

void rm_CfgPass::Delete(zyn_CfgFileType_e a_kind, const std::string& a_name)
{
    try
    {
        cfg_Repository repo(a_kind, a_name, "");
        repo.RemoveCfg();
        log_WriteEvent(evt_INFO, KindTitle(a_kind) + " configuration deleted.", c_category, 0,
                       a_name);
    }
    catch (...)
    {
        log_WriteEvent(evt_WARNING,
                       "Failed to delete " + KindLower(a_kind) + " configuration: " +
                           rm_Friendly(std::current_exception(), "Unknown exception"),
                       c_category, 0, a_name);
    }
}

void rm_InvEvent(evt_Status_e a_status, const std::string& a_text, const std::string& a_object)
{
    log_WriteEvent(a_status, a_text, c_category, 0, a_object);
}

namespace
{

// Assigns only on a difference and never resets a_changed, so one flag can collect the result of a
// whole series of calls.
template <class F, class V> void SetIfDiffers(F& a_field, const V& a_value, bool& a_changed)
{
    if (!(a_field == a_value))
    {
        a_field = a_value;
        a_changed = true;
    }
}

} // namespace

bool rm_LibCfgInLine(cfg_RMLibrary& a_cfg, const tlx::i_Library_t& a_lib, uint32_t a_numSlots,
                     bool a_withAddress)
{
    bool changed = false;
    SetIfDiffers(a_cfg.name, std::string(a_lib.libraryName.in()), changed);
    if (a_withAddress)
    {
        SetIfDiffers(a_cfg.IPAddress, std::string(a_lib.IPAddress.in()), changed);
    }
    SetIfDiffers(a_cfg.host, std::string(a_lib.host.in()), changed);
    SetIfDiffers(a_cfg.controlDevice, std::string(a_lib.controlDevice.in()), changed);
    SetIfDiffers(a_cfg.libType, static_cast<int32_t>(a_lib.libraryType), changed);
    SetIfDiffers(a_cfg.mediaFamily, static_cast<int32_t>(a_lib.mediaFamily), changed);

    // For a library with lopt_PRIMARY, options lacking that bit are dropped and the others stay as
    // they are; the plain option is added only if nothing is left. Without the bit the list must
    // be empty.
    if ((a_lib.options & lopt_PRIMARY) != 0)
    {
        for (auto it = a_cfg.options.begin(); it != a_cfg.options.end();)
        {
            if ((it->Val() & lopt_PRIMARY) == 0)
            {
                it = a_cfg.options.erase(it);
                changed = true;
            }
            else
            {
                ++it;
            }
        }
        if (a_cfg.options.empty())
        {
            a_cfg.options.emplace_back(static_cast<int32_t>(lopt_PRIMARY));
            changed = true;
        }
    }
    else if (!a_cfg.options.empty())
    {
        a_cfg.options.clear();
        changed = true;
    }

    // Order does not matter, only the set of addresses. With a_numSlots 3, the list "3", "1", "2"
    // stays untouched, while "1", "2", "2" has the right size but lacks "3" and is rebuilt. Equal
    // size plus every address present also rules out duplicates and extras.
    bool same = a_cfg.slots.size() == a_numSlots;
    if (same)
    {
        std::set<std::string> listed;
        for (const auto& el : a_cfg.slots)
        {
            listed.insert(el.Val());
        }
        for (uint32_t i = 1; i <= a_numSlots && same; ++i)
        {
            same = listed.count(std::to_string(i)) != 0;
        }
    }
    if (!same)
    {
        a_cfg.slots.clear();
        for (uint32_t i = 1; i <= a_numSlots; ++i)
        {
            a_cfg.slots.emplace_back(std::to_string(i));
        }
        changed = true;
    }
    return changed;
}

bool rm_DriveCfgInLine(cfg_RMDrive& a_cfg, const tlx::i_Drive_t& a_drive,
                       const tlx::i_DriveHost_t& a_host)
{
    bool changed = false;
    SetIfDiffers(a_cfg.name, std::string(a_drive.driveName.in()), changed);
    SetIfDiffers(a_cfg.library, std::string(a_drive.libraryName.in()), changed);
    SetIfDiffers(a_cfg.mediaFamily, static_cast<int32_t>(a_drive.mediaFamily), changed);
    SetIfDiffers(a_cfg.driveIndex,
                 static_cast<int32_t>(cmn_Str2Num(a_drive.driveIndex.in(), false)), changed);

    const uint32_t bits = a_drive.capabilities;
    // Works on a copy, so the comparison at the end still sees the old list and a rebuild that
    // gives the same list does not count as a change.
    std::vector<val_Element<int32_t>> caps = a_cfg.capabilities;
    for (const auto& el : caps)
    {
        const uint32_t v = static_cast<uint32_t>(el.Val());
        // One listed value the drive does not fully cover discards the whole list. With bits 0x2,
        // a listed 0x1 leads to a rebuild as 0x2; with bits 0x3, a listed 0x1 is covered and stays
        // alone, without 0x2 being added.
        if ((bits & v) != v)
        {
            caps.clear();
            // Needed because clear() has invalidated the loop's iterators.
            break;
        }
    }
    if (caps.empty())
    {
        if ((bits & dc_WORM) != 0)
        {
            caps.emplace_back(static_cast<int32_t>(dc_WORM));
        }
        if ((bits & dc_CWO) != 0)
        {
            caps.emplace_back(static_cast<int32_t>(dc_CWO));
        }
    }
    SetIfDiffers(a_cfg.capabilities, caps, changed);

    if (a_cfg.hosts.size() == 1)
    {
        SetIfDiffers(a_cfg.hosts[0].name, std::string(a_host.host.in()), changed);
        SetIfDiffers(a_cfg.hosts[0].controlDevice, std::string(a_host.controlDevice.in()), changed);
    }
    else
    {
        // No host or several hosts are replaced by the one from the host record, which counts as a
        // change even if that host was among them.
        a_cfg.hosts.clear();
        a_cfg.hosts.push_back(cfg_RMHost{a_host.host.in(), a_host.controlDevice.in()});
        changed = true;
    }
    return changed;
}
