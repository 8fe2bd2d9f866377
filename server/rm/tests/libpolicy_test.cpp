// The library role policy read from "library.cfg" in a temporary etc directory.

#include <fstream>
#include <string>
#include <vector>

#include "rm_libpolicy.h"
#include "rm_test_util.h"

namespace
{

using Pairs = std::vector<std::string>; // "vendor/product" in list order

// Turns both lists into plain strings, so that one comparison covers content and order and a
// failure prints readable names.
Pairs Flat(const rm_libEntList_t& a_list)
{
    Pairs out;
    for (const rm_LibEnt_t& e : a_list)
    {
        out.push_back(e.m_vendorID + "/" + e.m_productID);
    }
    return out;
}

// IDE/MULTI stands in both built-in lists, so one library can hold both roles.
const Pairs c_builtInMasters = {"IDE/MULTI", "Quenlar/Pont-Ostra", "Quenlar/Ostra-Grande"};
const Pairs c_builtInSlaves = {"IDE/MULTI", "Quenlar/Halvik-Pont", "Quenlar/Halvik-Grande"};

TEST(LibPolicy, ListsFromTheFileOrBuiltIn)
{
    struct Case
    {
        const char* name;
        const char* file; // nullptr: no file
        Pairs masters, slaves;
    };
    // The fallback is for both lists together: a file with a valid host but no overflow gives the
    // built-in lists, and A/B is dropped. A key that is present but empty counts as given and
    // yields an empty list.
    const Case cases[] = {
        {"no file", nullptr, c_builtInMasters, c_builtInSlaves},
        {"unparsable", "host {\n vendor_id = A\n", c_builtInMasters, c_builtInSlaves},
        {"a list missing", "host {\n vendor_id = A\n product_id = B\n}\n", c_builtInMasters,
         c_builtInSlaves},
        {"empty lists", "host =\noverflow =\n", {}, {}},
        {"file order",
         "overflow {\n vendor_id = S1\n product_id = P1\n}\n"
         "host {\n vendor_id = M2\n product_id = \"Two Words\"\n}\n"
         "host {\n vendor_id = M1\n product_id = P1\n}\n",
         {"M2/Two Words", "M1/P1"},
         {"S1/P1"}},
    };
    for (const Case& c : cases)
    {
        // A new directory per case, so no library.cfg of the case before is found.
        rm_TestRoot root;
        if (c.file != nullptr)
        {
            // The temporary stream is closed at the end of the statement, so the text is on disk
            // before the table is built.
            std::ofstream(g_cmn.dirs.etc + "library.cfg") << c.file;
        }
        rm_LibPolicyTable table;
        EXPECT_EQ(c.masters, Flat(table.Lists().m_masterList)) << c.name;
        EXPECT_EQ(c.slaves, Flat(table.Lists().m_slaveList)) << c.name;
    }
}

TEST(LibPolicy, TestsAreExact)
{
    rm_TestRoot root;
    std::ofstream(g_cmn.dirs.etc + "library.cfg")
        << "host {\n vendor_id = ACME\n product_id = Changer\n}\n"
           "host {\n vendor_id = BOTH\n product_id = X\n}\n"
           "overflow {\n vendor_id = BOTH\n product_id = X\n}\n";
    const rm_LibPolicyTable table;
    struct Case
    {
        const char* vendor;
        const char* product;
        bool master, slave;
    };
    // A trailing blank or other case is enough for no match. IDE/MULTI fails as well, because
    // lists from the file replace the built-in ones.
    const Case cases[] = {
        {"ACME", "Changer", true, false},
        {"BOTH", "X", true, true},
        {"ACME", "Changer ", false, false},
        {"acme", "Changer", false, false},
        {"ACME", "CHANGER", false, false},
        {"IDE", "MULTI", false, false},
        {"", "", false, false},
        {nullptr, nullptr, false, false},
    };
    for (const Case& c : cases)
    {
        // A std::string must not be built from a null pointer, hence the substitute text.
        const std::string what =
            std::string(c.vendor ? c.vendor : "(null)") + "/" + (c.product ? c.product : "(null)");
        EXPECT_EQ(c.master, table.IsMaster(c.vendor, c.product)) << what;
        EXPECT_EQ(c.slave, table.IsSlave(c.vendor, c.product)) << what;
    }

    // A second root without library.cfg, so the next table falls back to the built-in lists.
    rm_TestRoot bare;
    const rm_LibPolicyTable builtIn;
    EXPECT_TRUE(builtIn.IsMaster("IDE", "MULTI"));
    EXPECT_TRUE(builtIn.IsSlave("IDE", "MULTI"));
    EXPECT_TRUE(builtIn.IsMaster("Quenlar", "Pont-Ostra"));
    EXPECT_FALSE(builtIn.IsSlave("Quenlar", "Pont-Ostra"));
    EXPECT_TRUE(builtIn.IsSlave("Quenlar", "Halvik-Grande"));
}

} // namespace
