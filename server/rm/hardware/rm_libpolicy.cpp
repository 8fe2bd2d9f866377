// The library role policy (rm_libpolicy.h).

#include "rm_libpolicy.h"

#include "cfg_records.h"
#include "cmn.h"
#include "pf_file.h"

namespace
{

// Used when the constructor cannot read the rules file. IDE MULTI stands in both built-in lists,
// so with them IsMaster and IsSlave both answer true for it, whereas Quenlar Pont-Ostra is a
// master only.
const rm_LibEnt_t s_masterList[] = {
    {"IDE", "MULTI"}, {"Quenlar", "Pont-Ostra"}, {"Quenlar", "Ostra-Grande"}};
const rm_LibEnt_t s_slaveList[] = {
    {"IDE", "MULTI"}, {"Quenlar", "Halvik-Pont"}, {"Quenlar", "Halvik-Grande"}};

// Linear search; vendor and product must match within the same entry. Nothing is trimmed, so "IDE
// " with a trailing blank does not match "IDE". An empty list gives false.
bool Find(const rm_libEntList_t& a_list, const char* a_vendorID, const char* a_productID)
{
    static const log_FunctionID s_fnID_("Find", rm_LibPolicyTable::s_className, __FILE__, __LINE__);
    // A null pointer must not reach std::string. It becomes "", which matches just an entry whose
    // own field is empty.
    const std::string vendor = a_vendorID != nullptr ? a_vendorID : "";
    const std::string product = a_productID != nullptr ? a_productID : "";
    for (const rm_LibEnt_t& e : a_list)
    {
        log_DBG_m(dbg_DETAIL, "Checking ('" << e.m_vendorID << "','" << e.m_productID << "') : ('"
                                            << vendor << "',' " << product << "')");
        if (e.m_vendorID == vendor && e.m_productID == product)
        {
            log_DBG_m(dbg_DETAIL, "Bingo!");
            return true;
        }
    }
    return false;
}

} // namespace

const char* const rm_LibPolicyTable::s_className = "rm_LibPolicyTable";

// Null becomes "" here as it does in Find, so both sides of the comparison treat it alike.
rm_LibEnt_t::rm_LibEnt_t(const char* a_vendorID, const char* a_productID)
    : m_vendorID(a_vendorID != nullptr ? a_vendorID : ""),
      m_productID(a_productID != nullptr ? a_productID : "")
{
}

// Runs as a member of the resource manager, before that constructor's own try block, so an
// exception leaving here would abort its construction.
rm_LibPolicyTable::rm_LibPolicyTable()
{
    log_FUNC_CLS_m(rm_LibPolicyTable, rm_LibPolicyTable);
    rm_libEntList_t& masters = m_libAcceptList.m_masterList;
    rm_libEntList_t& slaves = m_libAcceptList.m_slaveList;
    try
    {
        pf_File file;
        file.Parse((g_cmn.dirs.etc + "library.cfg").Str());
        // Parsing and conversion both finish before the first append, so a failure in either
        // leaves the two lists empty for the fallback.
        cfg_LibraryFile rules(file);
        log_DBG_m(dbg_DETAIL, "Populating 'master' candidate list...");
        // The file's entries replace the built-in ones and are not merged with them. A readable
        // file with an empty host list therefore leaves no master candidate at all.
        for (const cfg_LibEntry& e : rules.hostList)
        {
            log_DBG_m(dbg_DETAIL,
                      "Adding master candidate: '" << e.vendorID << "', '" << e.productID << "'");
            masters.emplace_back(e.vendorID.c_str(), e.productID.c_str());
        }
        log_DBG_m(dbg_DETAIL, "Populating 'slave' candidate list...");
        for (const cfg_LibEntry& e : rules.overflowList)
        {
            log_DBG_m(dbg_DETAIL,
                      "Adding slave candidate: '" << e.vendorID << "', '" << e.productID << "'");
            slaves.emplace_back(e.vendorID.c_str(), e.productID.c_str());
        }
    }
    catch (...)
    {
        log_DBG_m(dbg_LOW, "Failed to read library rules from external source!");
        log_DBG_m(dbg_DETAIL, "Populating 'master' candidate list...");
        for (const rm_LibEnt_t& e : s_masterList)
        {
            log_DBG_m(dbg_DETAIL, "Adding master candidate: '" << e.m_vendorID << "', '"
                                                               << e.m_productID << "'");
            masters.push_back(e);
        }
        log_DBG_m(dbg_DETAIL, "Populating 'slave' candidate list...");
        for (const rm_LibEnt_t& e : s_slaveList)
        {
            log_DBG_m(dbg_DETAIL, "Adding slave candidate: '" << e.m_vendorID << "', '"
                                                              << e.m_productID << "'");
            slaves.push_back(e);
        }
        log_DBG_m(dbg_DETAIL, "Using hardcoded library rules...");
    }
}

rm_LibPolicyTable::~rm_LibPolicyTable() = default;

bool rm_LibPolicyTable::IsMaster(const char* a_vendorID, const char* a_productID) const
{
    return Find(m_libAcceptList.m_masterList, a_vendorID, a_productID);
}

// Independent of IsMaster: a changer in neither list gets false from both, so false here does not
// imply a master.
bool rm_LibPolicyTable::IsSlave(const char* a_vendorID, const char* a_productID) const
{
    return Find(m_libAcceptList.m_slaveList, a_vendorID, a_productID);
}
