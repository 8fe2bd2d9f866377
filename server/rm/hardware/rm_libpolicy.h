#pragma once
// The library role policy: which medium changers (SCSI vendor and product identification) may be
// the master library "Host" and which are slaves ("Attached..."). Read once from "library.cfg" in
// the etc directory; built-in candidates when that file cannot be read.

#include <string>
#include <vector>

// One candidate: vendor and product identification.
struct rm_LibEnt_t
{
    rm_LibEnt_t(const char* a_vendorID, const char* a_productID);
    std::string m_vendorID;
    std::string m_productID;
};

using rm_libEntList_t = std::vector<rm_LibEnt_t>;

struct rm_libList_t
{
    rm_libEntList_t m_slaveList;
    rm_libEntList_t m_masterList;
};

class rm_LibPolicyTable
{
public:
    static const char* const s_className;

    // Reads "library.cfg" in g_cmn.dirs.etc; never fails (built-in lists instead).
    rm_LibPolicyTable();
    virtual ~rm_LibPolicyTable();

    // Exact, case-sensitive comparison of both identifications.
    bool IsMaster(const char* a_vendorID, const char* a_productID) const;
    bool IsSlave(const char* a_vendorID, const char* a_productID) const;

    const rm_libList_t& Lists() const { return m_libAcceptList; }

private:
    rm_libList_t m_libAcceptList;
};
