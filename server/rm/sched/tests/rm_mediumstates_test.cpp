// The media memory keeps only what no change overlapped: a row written and not yet committed, or
// written while a read runs, is read again the next time; after the commit it is kept. A library
// change re-reads the library table and drops no medium; no answer walks the catalogue.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include <sqlite3.h>

#include "rm_mediumstates.h"

namespace
{

struct Catalogue
{
    std::map<int64_t, rm_MediumOffline_t> rows;
    std::map<int64_t, int64_t> libraries{{1, 0}, {2, 0}};
    int reads = 0;
    int libraryReads = 0;
    std::function<void()> duringRead; // a change made while a read runs
    rm_MediumStates states{
        [this](int64_t a_key, const std::string& a_bc, std::vector<rm_MediumOffline_t>& a_out)
        {
            ++reads;
            for (const auto& r : rows)
            {
                if ((a_key <= 0 && a_bc.empty()) || r.first == a_key ||
                    (a_key <= 0 && r.second.barcode == a_bc))
                {
                    a_out.push_back(r.second);
                }
            }
            if (duringRead)
            {
                auto fn = std::move(duringRead);
                duringRead = nullptr;
                fn();
            }
        },
        [this](std::vector<rm_LibraryState_t>& a_out)
        {
            ++libraryReads;
            for (const auto& l : libraries)
            {
                a_out.push_back({l.first, l.second});
            }
        }};
    void Write(const char* a_table, int a_op, int64_t a_key)
    {
        states.Changed(a_table, a_op, a_key);
        states.Changed(nullptr, 0, 0);
    }
    // What the catalogue's offline check says of one record.
    void Truth(const rm_ResourceTable_t& a_t, bool& a_allOffline, bool& a_noneLoaded) const
    {
        size_t known = 0, offline = 0;
        bool loaded = false;
        for (const rm_Resource_t& r : a_t)
        {
            for (const auto& row : rows)
            {
                if (r.mediumKey > 0 ? row.first == r.mediumKey : row.second.barcode == r.barcode)
                {
                    const rm_MediumOffline_t& m = row.second;
                    auto lib = libraries.find(m.libraryKey);
                    const bool off = rmdb_IsOffline(m.libraryKey, m.driveKey, m.status,
                                                    lib == libraries.end() ? 0 : lib->second);
                    ++known;
                    offline += off ? 1 : 0;
                    loaded = loaded || (!off && m.driveKey != 0);
                    break;
                }
            }
        }
        a_allOffline = known > 0 && offline == known;
        a_noneLoaded = known > 0 && offline < known && !loaded;
    }
};

rm_ResourceTable_t Table(const std::string& a_bc)
{
    rm_Resource_t r;
    r.barcode = a_bc;
    return {r};
}

rm_ResourceTable_t KeyTable(int64_t a_key)
{
    rm_Resource_t r;
    r.mediumKey = static_cast<int32_t>(a_key);
    return {r};
}

rm_MediumOffline_t Online(int64_t a_key, const std::string& a_bc, int64_t a_lib = 1)
{
    return {a_key, a_bc, 0, a_lib, 0};
}

rm_MediumOffline_t Offline(int64_t a_key, const std::string& a_bc)
{
    return {a_key, a_bc, 0, 0, 0};
}

} // namespace

TEST(rm_MediumStates, KeepsOnlyReadsNoChangeOverlapped)
{
    Catalogue c;
    c.rows[1] = Online(1, "A");
    c.rows[2] = Offline(2, "B");
    c.states.Fill();
    EXPECT_FALSE(c.states.AllOffline(Table("A")));
    EXPECT_TRUE(c.states.AllOffline(Table("B")));
    EXPECT_FALSE(c.states.AllOffline(Table("NONE"))); // unknown: not offline
    EXPECT_EQ(1, c.reads);                            // the walk answered all three
    EXPECT_EQ(1, c.libraryReads);

    // Written, not committed: the reads see the old row, answer with it, do not keep it.
    c.states.Changed("medium", SQLITE_UPDATE, 1);
    EXPECT_FALSE(c.states.AllOffline(Table("A")));
    const int pendingReads = c.reads;
    EXPECT_FALSE(c.states.AllOffline(Table("A")));
    EXPECT_LT(pendingReads, c.reads);
    c.rows[1].status = rmdb_MEDIUM_OFFLINE_REQUESTED;
    c.states.Changed(nullptr, 0, 0); // committed
    EXPECT_TRUE(c.states.AllOffline(Table("A")));
    const int committedReads = c.reads;
    EXPECT_TRUE(c.states.AllOffline(Table("A")));
    EXPECT_EQ(committedReads, c.reads); // kept

    // Written and committed while the read of the written row runs: that read is not kept.
    c.Write("medium", SQLITE_UPDATE, 2);
    c.duringRead = [&]
    {
        c.rows[2].libraryKey = 1;
        c.Write("medium", SQLITE_UPDATE, 2);
    };
    EXPECT_FALSE(c.states.AllOffline(Table("B")));
    EXPECT_FALSE(c.states.AllOffline(Table("B")));
    EXPECT_TRUE(c.states.NoneLoaded(Table("B")));

    // A new medium: what was known absent is read again.
    c.rows[3] = Offline(3, "NONE");
    c.Write("medium", SQLITE_INSERT, 3);
    EXPECT_TRUE(c.states.AllOffline(Table("NONE")));

    // A library change reads the library table again and drops no medium: no walk.
    c.libraries[1] = lst_DISABLED;
    c.Write("library", SQLITE_UPDATE, 1);
    const int before = c.reads;
    EXPECT_TRUE(c.states.AllOffline(Table("B")));
    EXPECT_EQ(before, c.reads);
    EXPECT_EQ(2, c.libraryReads);
    EXPECT_TRUE(c.states.Complete());
    // Uncommitted when the library table is read: read again next time.
    c.libraries[1] = 0;
    c.states.Changed("library", SQLITE_UPDATE, 1);
    c.states.Changed(nullptr, 0, 0);
    c.states.Changed("library", SQLITE_UPDATE, 1);
    EXPECT_FALSE(c.states.AllOffline(Table("B")));
    c.states.Changed(nullptr, 0, 0);
    EXPECT_FALSE(c.states.AllOffline(Table("B")));
    EXPECT_EQ(4, c.libraryReads);
    EXPECT_EQ(1u, c.states.BulkReads());

    // A change by another connection drops everything; the next fill walks again.
    c.states.Changed("*", 0, 0);
    EXPECT_FALSE(c.states.Complete());
    c.states.Fill();
    EXPECT_TRUE(c.states.Complete());
    EXPECT_EQ(2u, c.states.BulkReads());
}

TEST(rm_MediumStates, AnAnswerNeverWalksTheCatalogue)
{
    // Memory incomplete (never filled, or dropped): each record is read alone.
    Catalogue c;
    for (int64_t k = 1; k <= 50; ++k)
    {
        c.rows[k] =
            k % 2 == 0 ? Online(k, "M" + std::to_string(k)) : Offline(k, "M" + std::to_string(k));
    }
    for (int64_t k = 1; k <= 50; ++k)
    {
        EXPECT_EQ(k % 2 != 0, c.states.AllOffline(Table("M" + std::to_string(k))));
    }
    EXPECT_EQ(0u, c.states.BulkReads());
    EXPECT_EQ(50u, c.states.SingleReads());
    // Kept: asked again, no read.
    EXPECT_TRUE(c.states.AllOffline(Table("M7")));
    EXPECT_EQ(50u, c.states.SingleReads());
    c.states.Changed("*", 0, 0);
    EXPECT_TRUE(c.states.AllOffline(Table("M7")));
    EXPECT_EQ(0u, c.states.BulkReads());
    EXPECT_EQ(51u, c.states.SingleReads());
    c.states.Fill();
    EXPECT_EQ(1u, c.states.BulkReads());
}

TEST(rm_MediumStates, AWalkAWriteOverlapsKeepsTheOtherRows)
{
    Catalogue c;
    for (int64_t k = 1; k <= 20; ++k)
    {
        c.rows[k] = Online(k, "M" + std::to_string(k));
    }
    c.duringRead = [&]
    {
        c.rows[5].libraryKey = 0;
        c.Write("medium", SQLITE_UPDATE, 5);
        c.libraries[1] = 0;
        c.Write("library", SQLITE_UPDATE, 1);
    };
    c.states.Fill();
    EXPECT_TRUE(c.states.Complete());
    EXPECT_EQ(1u, c.states.BulkReads());
    EXPECT_EQ(1u, c.states.SingleReads()); // the overlapped row, read again by the fill
    for (int64_t k = 1; k <= 20; ++k)
    {
        EXPECT_EQ(k == 5, c.states.AllOffline(Table("M" + std::to_string(k))));
    }
    EXPECT_EQ(1u, c.states.SingleReads());
    EXPECT_EQ(1u, c.states.BulkReads());
}

TEST(rm_MediumStates, ReplacedRowsAndChangedKeysAreCheckedByTheirBarcode)
{
    // As the update hook tells them: a REPLACE that deletes the row holding the barcode tells only
    // the insertion, an UPDATE that changes a key only the new key.
    Catalogue c;
    c.rows[1] = Online(1, "A");
    c.rows[2] = Online(2, "B");
    c.states.Fill();
    ASSERT_FALSE(c.states.AllOffline(Table("A")));
    c.rows.erase(1);
    c.rows[3] = Offline(3, "A");
    c.Write("medium", SQLITE_INSERT, 3);
    EXPECT_TRUE(c.states.AllOffline(Table("A")));
    bool allOffline = true, noneLoaded = true;
    c.Truth(KeyTable(1), allOffline, noneLoaded);
    EXPECT_EQ(allOffline, c.states.AllOffline(KeyTable(1))); // the row is gone
    EXPECT_EQ(noneLoaded, c.states.NoneLoaded(KeyTable(1)));

    c.rows.erase(2);
    c.rows[4] = Offline(4, "B");
    c.Write("medium", SQLITE_UPDATE, 4);
    EXPECT_TRUE(c.states.AllOffline(Table("B")));
    EXPECT_FALSE(c.states.NoneLoaded(KeyTable(2)));
    EXPECT_FALSE(c.states.AllOffline(KeyTable(2)));

    // A write rolled back: told, never committed as changed; memory answers as the row stands.
    c.Write("medium", SQLITE_DELETE, 4);
    EXPECT_TRUE(c.states.AllOffline(KeyTable(4)));
    EXPECT_TRUE(c.states.AllOffline(Table("B")));
}

TEST(rm_MediumStates, AnswersAsTheCatalogueThroughRenamesRemovalsAndReusedBarcodes)
{
    // Thousands of media, then random changes (state bits, locations, library states, a barcode
    // renamed or handed to another medium, media removed and added, rolled-back writes, silent
    // replacements, changes by another connection), each announced and committed as the database
    // thread does, and a fill now and then as before a pass; every answer, by barcode and by key,
    // is the one the rows give.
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
    auto place = [&](rm_MediumOffline_t& a_m)
    {
        a_m.status = rng() % 4 == 0 ? rmdb_MEDIUM_OFFLINE_REQUESTED : 0;
        a_m.libraryKey = static_cast<int64_t>(rng() % 3);
        a_m.driveKey = rng() % 4 == 0 ? 1 + static_cast<int64_t>(rng() % 8) : 0;
    };
    for (int i = 0; i < 3000; ++i)
    {
        const int64_t k = nextKey++;
        c.rows[k] = {k, newBarcode(), 0, 0, 0};
        place(c.rows[k]);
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
    c.states.Fill();
    for (int step = 0; step < 4000; ++step)
    {
        switch (rng() % 10)
        {
        case 0:
        case 1:
        {
            rm_MediumOffline_t& m = anyRow();
            place(m);
            c.Write("medium", SQLITE_UPDATE, m.key);
            break;
        }
        case 2:
        {
            rm_MediumOffline_t& m = anyRow();
            freed.push_back(m.barcode);
            m.barcode = "M" + std::to_string(nextBarcode++);
            c.Write("medium", SQLITE_UPDATE, m.key);
            break;
        }
        case 3:
        {
            const int64_t k = anyRow().key;
            freed.push_back(c.rows[k].barcode);
            c.rows.erase(k);
            c.Write("medium", SQLITE_DELETE, k);
            break;
        }
        case 4:
        {
            const int64_t k = nextKey++;
            c.rows[k] = {k, newBarcode(), 0, 0, 0};
            place(c.rows[k]);
            c.Write("medium", SQLITE_INSERT, k);
            break;
        }
        case 5:
        {
            const int64_t lib = 1 + static_cast<int64_t>(rng() % 2);
            c.libraries[lib] =
                (rng() % 2 == 0 ? lst_DISABLED : 0) | (rng() % 3 == 0 ? lst_ERROR : 0);
            c.Write("library", SQLITE_UPDATE, lib);
            break;
        }
        case 6:
        {
            // Rolled back: told, nothing changed.
            c.Write("medium", rng() % 2 == 0 ? SQLITE_DELETE : SQLITE_UPDATE, anyRow().key);
            break;
        }
        case 7:
        {
            // A replacement the update hook tells as one insertion: the row of the barcode goes.
            rm_MediumOffline_t old = anyRow();
            c.rows.erase(old.key);
            const int64_t k = nextKey++;
            c.rows[k] = {k, old.barcode, 0, 0, 0};
            place(c.rows[k]);
            c.Write("medium", SQLITE_INSERT, k);
            break;
        }
        case 8:
        {
            if (rng() % 20 == 0)
            {
                anyRow().libraryKey = 2;
                c.states.Changed("*", 0, 0);
            }
            break;
        }
        default:
            if (rng() % 10 == 0)
            {
                c.states.Fill();
            }
            break;
        }
        rm_ResourceTable_t t(1 + rng() % 3);
        for (rm_Resource_t& r : t)
        {
            record(r);
        }
        bool allOffline = false, noneLoaded = false;
        c.Truth(t, allOffline, noneLoaded);
        ASSERT_EQ(c.states.AllOffline(t), allOffline) << "step " << step;
        ASSERT_EQ(c.states.NoneLoaded(t), noneLoaded) << "step " << step;
    }
    EXPECT_LT(c.states.BulkReads(), 100u);
}

TEST(rm_MediumStates, ABulkWriteMakesMemoryIncompleteUntilTheNextWalk)
{
    // More written rows than are read again one by one: answers read what memory lacks, and the
    // next fill walks; also when the bulk write overlaps the walk itself.
    Catalogue c;
    const int64_t n = static_cast<int64_t>(rm_MediumStates::s_UNRESOLVED_MAX) + 10;
    for (int64_t k = 1; k <= n; ++k)
    {
        c.rows[k] = Online(k, "M" + std::to_string(k));
    }
    c.states.Fill();
    ASSERT_TRUE(c.states.Complete());
    for (int64_t k = 1; k <= n; ++k)
    {
        c.rows[k].libraryKey = 0;
        c.states.Changed("medium", SQLITE_UPDATE, k);
    }
    c.states.Changed(nullptr, 0, 0);
    EXPECT_FALSE(c.states.Complete());
    const uint64_t singles = c.states.SingleReads();
    EXPECT_TRUE(c.states.AllOffline(Table("M7")));
    EXPECT_TRUE(c.states.AllOffline(KeyTable(n)));
    EXPECT_EQ(singles + 2, c.states.SingleReads());
    c.duringRead = [&]
    {
        for (int64_t k = 1; k <= n; ++k)
        {
            c.rows[k].libraryKey = 1;
            c.states.Changed("medium", SQLITE_UPDATE, k);
        }
        c.states.Changed(nullptr, 0, 0);
    };
    c.states.Fill();
    EXPECT_FALSE(c.states.Complete());
    EXPECT_FALSE(c.states.AllOffline(Table("M9")));
    c.states.Fill();
    EXPECT_TRUE(c.states.Complete());
    EXPECT_FALSE(c.states.AllOffline(Table("M11")));
    EXPECT_EQ(3u, c.states.BulkReads());
}
