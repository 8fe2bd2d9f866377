// The media memory keeps only what no change overlapped: a row written and not yet committed, or
// written while a read runs, is read again the next time; after the commit it is kept.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "rm_mediumstates.h"

namespace
{

struct Catalogue
{
    std::map<int64_t, rm_MediumOffline_t> rows;
    int reads = 0;
    std::function<void()> duringRead; // a change made while a read runs
    rm_MediumStates states{[this](int64_t a_key, const std::string& a_bc,
                                  std::vector<rm_MediumOffline_t>& a_out)
                           {
                               ++reads;
                               for (const auto& r : rows)
                               {
                                   if ((a_key <= 0 && a_bc.empty()) || r.first == a_key ||
                                       r.second.barcode == a_bc)
                                   {
                                       a_out.push_back(r.second);
                                   }
                               }
                               if (duringRead)
                               {
                                   duringRead();
                                   duringRead = nullptr;
                               }
                           }};
};

rm_ResourceTable_t Table(const std::string& a_bc)
{
    rm_Resource_t r;
    r.barcode = a_bc;
    return {r};
}

} // namespace

TEST(rm_MediumStates, KeepsOnlyReadsNoChangeOverlapped)
{
    Catalogue c;
    c.rows[1] = {1, "A", false, false};
    c.rows[2] = {2, "B", true, false};
    EXPECT_FALSE(c.states.AllOffline(Table("A")));
    EXPECT_TRUE(c.states.AllOffline(Table("B")));
    EXPECT_FALSE(c.states.AllOffline(Table("NONE"))); // unknown: not offline
    EXPECT_EQ(1, c.reads);                             // one walk answered all three

    // Written, not committed: the read sees the old row, answers with it, does not keep it.
    c.states.Changed("medium", SQLITE_UPDATE, 1);
    EXPECT_FALSE(c.states.AllOffline(Table("A")));
    EXPECT_FALSE(c.states.AllOffline(Table("A")));
    EXPECT_EQ(3, c.reads);
    c.rows[1].offline = true;
    c.states.Changed(nullptr, 0, 0); // committed
    EXPECT_TRUE(c.states.AllOffline(Table("A")));
    EXPECT_TRUE(c.states.AllOffline(Table("A")));
    EXPECT_EQ(4, c.reads);

    // Written and committed while the read runs: the read's row is not kept.
    c.states.Changed("medium", SQLITE_UPDATE, 2);
    c.states.Changed(nullptr, 0, 0);
    c.duringRead = [&]
    {
        c.rows[2].offline = false;
        c.states.Changed("medium", SQLITE_UPDATE, 2);
        c.states.Changed(nullptr, 0, 0);
    };
    EXPECT_TRUE(c.states.AllOffline(Table("B"))); // the read's answer, once
    EXPECT_FALSE(c.states.AllOffline(Table("B")));
    EXPECT_EQ(6, c.reads);

    // A new medium: what was known absent is read again; the library table drops everything.
    c.rows[3] = {3, "NONE", true, false};
    c.states.Changed("medium", SQLITE_INSERT, 3);
    c.states.Changed(nullptr, 0, 0);
    EXPECT_TRUE(c.states.AllOffline(Table("NONE")));
    c.states.Changed("library", SQLITE_UPDATE, 1);
    c.states.Changed(nullptr, 0, 0);
    const int before = c.reads;
    EXPECT_FALSE(c.states.AllOffline(Table("B")));
    EXPECT_EQ(before + 1, c.reads);
    EXPECT_EQ(1u + 1u, c.states.BulkReads());
}
