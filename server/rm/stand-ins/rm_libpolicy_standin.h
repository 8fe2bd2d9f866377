/*
 * Answers whether a vendor and product pair is listed as master or as slave, by a linear search
 * through two lists fixed at construction. The lists are independent: a pair in both is master and
 * slave, and a default-constructed table answers false to both questions.
 */
#pragma once
// Stand-in for the library role table (no rules). The hardware-configuration subsystem's role
// policy replaces this file.

#include <string>
#include <utility>
#include <vector>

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
        // A std::string must not be built from a null pointer, so a null id is replaced first.
        const std::string v = a_vendorID ? a_vendorID : "";
        const std::string p = a_productID ? a_productID : "";
        for (const auto& e : a_list)
        {
            // Both parts must be equal in full and in case: an entry ("AB", "X1") does not match
            // product "X10" or "x1".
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
