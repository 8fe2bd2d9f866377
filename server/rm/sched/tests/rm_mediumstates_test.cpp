// The media memory keeps only what no change overlapped: a row written and not yet committed, or
// written while a read runs, is read again the next time; after the commit it is kept.
#include <gtest/gtest.h>

#include <random>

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

TEST(rm_MediumStates, AnswersAsTheCatalogueThroughRenamesRemovalsAndReusedBarcodes)
{
    // Thousands of media, then random changes (state bits, a barcode renamed or handed to another
    // medium, media removed and added), each announced and committed as the database thread does;
    // every answer, by barcode and by key, is the one the rows give.
    std::mt19937 rng(43);
    Catalogue c;
    int64_t nextKey = 1;
    int nextBarcode = 0;
    std::vector<std::string> freed; // barcodes of removed or renamed media, handed out again
    auto newBarcode = [&]
    {
        if (!freed.empty() && rng() % 2 == 0)
        {
            std::string b = freed.back();
            freed.pop_back();
            return b;
        }
        return "M" + std::to_string(nextBarcode++);
    };
    auto announce = [&](int a_op, int64_t a_key)
    {
        c.states.Changed("medium", a_op, a_key);
        c.states.Changed(nullptr, 0, 0);
    };
    for (int i = 0; i < 3000; ++i)
    {
        const int64_t k = nextKey++;
        c.rows[k] = {k, newBarcode(), rng() % 3 == 0, rng() % 5 == 0};
    }
    auto anyRow = [&]() -> rm_MediumOffline_t&
    {
        auto it = c.rows.lower_bound(static_cast<int64_t>(rng() % static_cast<unsigned>(nextKey)));
        return it == c.rows.end() ? c.rows.begin()->second : it->second;
    };
    auto record = [&](rm_Resource_t& a_r)
    {
        // Known media by key or barcode, and some that are not (or no longer) in the catalogue.
        const unsigned pick = rng() % 6;
        if (pick == 0)
        {
            a_r.barcode = "M" + std::to_string(rng() % static_cast<unsigned>(nextBarcode + 5));
        }
        else if (pick == 1)
        {
            a_r.mediumKey = static_cast<int32_t>(rng() % static_cast<unsigned>(nextKey + 5));
        }
        else if (pick % 2 == 0)
        {
            a_r.barcode = anyRow().barcode;
        }
        else
        {
            a_r.mediumKey = static_cast<int32_t>(anyRow().key);
        }
    };
    auto truth = [&](const rm_ResourceTable_t& a_t, bool& a_allOffline, bool& a_noneLoaded)
    {
        size_t known = 0, offline = 0;
        bool loaded = false;
        for (const rm_Resource_t& r : a_t)
        {
            for (const auto& row : c.rows)
            {
                if (r.mediumKey > 0 ? row.first == r.mediumKey : row.second.barcode == r.barcode)
                {
                    ++known;
                    offline += row.second.offline ? 1 : 0;
                    loaded = loaded || (!row.second.offline && row.second.loaded);
                    break;
                }
            }
        }
        a_allOffline = known > 0 && offline == known;
        a_noneLoaded = known > 0 && offline < known && !loaded;
    };
    for (int step = 0; step < 4000; ++step)
    {
        switch (rng() % 5)
        {
        case 0:
        {
            rm_MediumOffline_t& m = anyRow();
            m.offline = rng() % 2 == 0;
            m.loaded = rng() % 2 == 0;
            announce(SQLITE_UPDATE, m.key);
            break;
        }
        case 1:
        {
            rm_MediumOffline_t& m = anyRow();
            freed.push_back(m.barcode);
            m.barcode = "M" + std::to_string(nextBarcode++);
            announce(SQLITE_UPDATE, m.key);
            break;
        }
        case 2:
        {
            const int64_t k = anyRow().key;
            freed.push_back(c.rows[k].barcode);
            c.rows.erase(k);
            announce(SQLITE_DELETE, k);
            break;
        }
        case 3:
        {
            const int64_t k = nextKey++;
            c.rows[k] = {k, newBarcode(), rng() % 2 == 0, rng() % 4 == 0};
            announce(SQLITE_INSERT, k);
            break;
        }
        default:
            break;
        }
        rm_ResourceTable_t t(1 + rng() % 3);
        for (rm_Resource_t& r : t)
        {
            record(r);
        }
        bool allOffline = false, noneLoaded = false;
        truth(t, allOffline, noneLoaded);
        ASSERT_EQ(c.states.AllOffline(t), allOffline) << "step " << step;
        ASSERT_EQ(c.states.NoneLoaded(t), noneLoaded) << "step " << step;
    }
}
