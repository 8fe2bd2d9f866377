// Offline, misplaced and cleaning candidates, old generations and duplicates on the servant over
// a fresh catalogue; the resource manager's own unloads reach the library agent stand-in.

#include <atomic>
#include <cstdlib>

#include "life2_test_util.h"

namespace
{

class CandidatesTest : public Life2Test
{
protected:
    void SetUp() override
    {
        Life2Test::SetUp();
        m_part = life_AddPartition(DB(), "P1");
        m_pool = AddPool(life_Pool("Pool1", 1, m_part, ""));
        m_misplacedPool = AddPool(life_Pool("Away", 1, "", "OTHER"));
    }
    void TearDown() override
    {
        unsetenv("TLX_EMULATE_BD_MEDIA");
        Life2Test::TearDown();
    }
    // A closed medium of the pool in LIB1 with one full volume closed long ago.
    void AddClosed(const S& a_barcode, const S& a_pool, int32_t a_set, uint32_t a_extra = 0)
    {
        tlx::i_Medium_t m = life_Medium(a_barcode, a_pool, "LIB1", "SN" + a_barcode, "",
                                        rmdb_MEDIUM_CLOSED | a_extra);
        m.mediaSetKey = a_set;
        AddMedium(m, {{100, 1000, mvst_FULL}});
    }
    std::vector<S> Unloads()
    {
        std::vector<S> out;
        for (const auto& c : m_laScript.Calls("Unload"))
        {
            S line;
            for (const S& a : c.args)
            {
                line += (line.empty() ? "" : " ") + a;
            }
            out.push_back(line);
        }
        return out;
    }
    S m_part, m_pool, m_misplacedPool;
};

TEST_F(CandidatesTest, CandidatesOfAPoolAndTheirCounts)
{
    AddClosed("C1", m_pool, 0);
    AddClosed("C2", m_pool, 0);
    AddClosed("CU", m_pool, 0, rmdb_MEDIUM_IN_USE);
    AddMedium(life_Medium("O1", m_pool, "LIB1", "SNO1", "", rmdb_MEDIUM_OPEN), {{100, 0, 0}});
    AddMedium(life_Medium("O2", m_pool, "LIB1", "SNO2", "", rmdb_MEDIUM_OPEN | rmdb_MEDIUM_IN_USE),
              {{100, 0, 0}});

    tlx::StringList_var list;
    EXPECT_EQ(m_ref->GetOMMCandidates(m_pool.c_str(), list.out()), tlx::i_SUCCEDED);
    ASSERT_EQ(list->length(), 2u);
    EXPECT_STREQ(list[0].in(), "C1");
    EXPECT_STREQ(list[1].in(), "C2");
    CORBA::String_var one;
    EXPECT_EQ(m_ref->GetOMMCandidate(m_pool.c_str(), one.out()), tlx::i_SUCCEDED);
    EXPECT_STREQ(one.in(), "C1");
    // The first of the four counts only (the in-use candidate is the second) ...
    EXPECT_EQ(m_ref->GetOMMCandidateCount(m_pool.c_str()), 2u);
    // ... while the open candidates are the sum of all four (one free, one in use).
    EXPECT_EQ(m_ref->GetOpenOMMCandidateCount("P1"), 2u);

    const S empty = AddPool(life_Pool("Empty", 1, m_part, ""));
    EXPECT_EQ(m_ref->GetOMMCandidates(empty.c_str(), list.out()), tlx::i_SUCCEDED);
    EXPECT_EQ(list->length(), 0u);
    m_ref->GetOMMCandidate(empty.c_str(), one.out());
    EXPECT_STREQ(one.in(), "");
    tlx::i_Count_t count = 9;
    tlx::i_Index_t key = 9;
    m_ref->GetHighestSetOMMCount(empty.c_str(), count, key);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(key, 0);
}

// The set without a barcode holding the most candidates; equal tallies: the lowest key; media of
// no set are not tallied (set 0 is never looked up, which would fail the call).
TEST_F(CandidatesTest, HighestSetOfAPool)
{
    struct Case
    {
        const char* name;
        std::vector<std::pair<int, S>> sets; // (candidates, set barcode); -1: media of no set
        int wantSet;                         // index into sets, -1 for none
        uint32_t wantCount;
    };
    const Case cases[] = {
        {"3 and 3", {{3, ""}, {3, ""}}, 0, 3},
        {"4 with barcode, 2", {{4, "SETBC"}, {2, ""}}, 1, 2},
        {"no set and 1", {{-5, ""}, {1, ""}}, 1, 1},
        {"only barcoded", {{2, "X"}}, -1, 0},
    };
    int n = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const S pool = AddPool(life_Pool(S("HP") + c.name, 1, m_part, ""));
        std::vector<tlx::i_DBKey_t> keys;
        for (const auto& s : c.sets)
        {
            const bool noSet = s.first < 0;
            const tlx::i_DBKey_t key = noSet ? 0 : AddSet(s.second);
            keys.push_back(key);
            for (int i = 0; i < std::abs(s.first); ++i)
            {
                AddClosed("H" + std::to_string(n++), pool, static_cast<int32_t>(key));
            }
        }
        tlx::i_Count_t count = 99;
        tlx::i_Index_t setKey = 99;
        m_ref->GetHighestSetOMMCount(pool.c_str(), count, setKey);
        EXPECT_EQ(count, c.wantCount);
        EXPECT_EQ(setKey, c.wantSet < 0 ? 0 : static_cast<tlx::i_Index_t>(keys[c.wantSet]));
    }
}

// The flip flag of the resource manager's own unloads: side 2 of a double-sided family for the
// open candidate, any side above 1 for a misplaced medium; never with TLX_EMULATE_BD_MEDIA.
TEST_F(CandidatesTest, OwnUnloadsFlipByFamilySideAndEmulation)
{
    AddMedium(life_Medium("OC", m_pool, "LIB1", "SNOC", "D1", rmdb_MEDIUM_OPEN), {{100, 0, 0}});
    AddMedium(life_Medium("MP", m_misplacedPool, "LIB1", "SNMP", "D1"), {{100, 0, 0}});
    struct Case
    {
        const char* drive;
        int32_t side;
        bool emulate;
        const char* openFlip;
        const char* misplacedFlip;
    };
    const Case cases[] = {
        {"D1", 1, false, "0", "0"}, {"D1", 2, false, "0", "0"}, {"D1", 3, false, "0", "0"},
        {"D2", 1, false, "0", "0"}, {"D2", 2, false, "1", "1"}, {"D2", 3, false, "0", "1"},
        {"D2", 2, true, "0", "0"},  {"D2", 3, true, "0", "0"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(S(c.drive) + " side " + std::to_string(c.side) + (c.emulate ? " bd" : ""));
        if (c.emulate)
        {
            setenv("TLX_EMULATE_BD_MEDIA", "1", 1);
        }
        else
        {
            unsetenv("TLX_EMULATE_BD_MEDIA");
        }
        for (const char* bc : {"OC", "MP"})
        {
            tlx::i_Medium_t_var m = m_ref->SelectMedium(bc);
            m->driveName = c.drive;
            m->currentVolume = c.side;
            m->status |= rmdb_MEDIUM_IN_USE;
            m_ref->UpdateMedium(m.in());
        }
        m_laScript.Clear();
        // The choice skips media in use: the open candidate is released first.
        m_ref->MediumStatusClear("OC", rmdb_MEDIUM_IN_USE);
        tlx::i_Medium_t cand = life_Medium("", "", "", "");
        EXPECT_EQ(m_ref->GetOpenOMMCandidate("P1", cand), tlx::i_SUCCEDED);
        EXPECT_STREQ(cand.barcode.in(), "OC");
        tlx::i_Medium_t mis = life_Medium("", "", "", "");
        EXPECT_EQ(m_ref->GetMisplacedMedium("LIB1", mis), tlx::i_SUCCEDED);
        EXPECT_STREQ(mis.barcode.in(), "MP");
        const S drive = S(c.drive) == "D1" ? "1" : "2";
        EXPECT_EQ(Unloads(), (std::vector<S>{drive + " OC 2 " + c.openFlip + " OC 1",
                                             drive + " MP 2 " + c.misplacedFlip + " MP 1"}));
        EXPECT_EQ(life_MediumStatus(DB(), "OC") & rmdb_MEDIUM_IN_USE, 0u);
        EXPECT_EQ(life_MediumStatus(DB(), "MP") & rmdb_MEDIUM_IN_USE, 0u);
    }
}

// A refused unload leaves the medium where it is: it is released, an error event names it, and
// the caller hears i_FAILED; a medium in no drive needs no unload.
TEST_F(CandidatesTest, RefusedUnloadReleasesAndFails)
{
    // A refused robot command re-inventories the library, whose agent look-ups pause: counted
    // on the agents' sleeper, not slept; no service daemon is registered, its look-up does not
    // wait.
    std::atomic<unsigned> slept{0};
    m_rm->SetAgentPause([&](unsigned a_seconds) { slept += a_seconds; });
    ipc_Corba::SetResolveWait(0, 10);
    AddMedium(life_Medium("OC", m_pool, "LIB1", "SNOC", "D1", rmdb_MEDIUM_OPEN), {{100, 0, 0}});
    AddMedium(life_Medium("MP", m_misplacedPool, "LIB1", "SNMP", "D1", rmdb_MEDIUM_IN_USE),
              {{100, 0, 0}});
    for (int i = 0; i < 2; ++i)
    {
        m_laScript.Throw("Unload", zyn_Error(15007, "robot", "refused"));
    }
    tlx::i_Medium_t cand = life_Medium("", "", "", "");
    EXPECT_EQ(m_ref->GetOpenOMMCandidate("P1", cand), tlx::i_FAILED);
    tlx::i_Medium_t mis = life_Medium("", "", "", "");
    EXPECT_EQ(m_ref->GetMisplacedMedium("LIB1", mis), tlx::i_FAILED);
    EXPECT_EQ(m_laScript.Count("Unload"), 2u);
    EXPECT_GT(slept.load(), 0u);
    EXPECT_EQ(life_MediumStatus(DB(), "OC"), rmdb_MEDIUM_OPEN);
    EXPECT_EQ(life_MediumStatus(DB(), "MP"), 0u);
    const std::vector<S> errors = Events(evt_ERROR);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_NE(errors[0].find("Failed to unload offline candidate OC"), S::npos);
    EXPECT_NE(errors[1].find("Failed to unload misplaced medium MP"), S::npos);

    // Back in its slot (no drive): released, no unload, success.
    tlx::i_Medium_t_var m = m_ref->SelectMedium("OC");
    m->driveName = "";
    m_ref->UpdateMedium(m.in());
    m_laScript.Clear();
    EXPECT_EQ(m_ref->GetOpenOMMCandidate("P1", cand), tlx::i_SUCCEDED);
    EXPECT_EQ(m_laScript.Count("Unload"), 0u);

    // No candidate: nothing unloaded, the database's status; an unknown library fails.
    EXPECT_EQ(m_ref->GetOpenOMMCandidate("NOPART", cand), tlx::i_FAILED);
    EXPECT_EQ(cand.mediumKey, 0u);
    EXPECT_EQ(cat_CodeOf([&] { m_ref->GetMisplacedMedium("NOLIB", mis); }), rmdb_NOT_FOUND);
}

// Exactly the media with 0x4000, whatever their other bits, in the catalogue's order.
TEST_F(CandidatesTest, OfflineCandidatesAreTheRequestedOnes)
{
    const std::vector<std::pair<S, uint32_t>> media = {
        {"A", rmdb_MEDIUM_OFFLINE_REQUESTED},
        {"B", 0x3FFF},
        {"C", 0xFFFFFFFF},
        {"D", 0},
        {"E", rmdb_MEDIUM_OFFLINE_REQUESTED | rmdb_MEDIUM_UNUSABLE}};
    for (const auto& m : media)
    {
        AddMedium(life_Medium(m.first, m_pool, "", "SN" + m.first, "", m.second), {});
    }
    tlx::StringList_var list;
    m_ref->GetOfflineCandidates(list.out());
    ASSERT_EQ(list->length(), 3u);
    EXPECT_STREQ(list[0].in(), "A");
    EXPECT_STREQ(list[1].in(), "C");
    EXPECT_STREQ(list[2].in(), "E");
}

// A failed read leaves through the frame: an empty list would say nothing is requested offline.
TEST_F(CandidatesTest, OfflineCandidatesOfAnUnreadableCatalogueFail)
{
    DB().Shutdown();
    tlx::StringList_var list;
    EXPECT_EQ(cat_CodeOf([&] { m_ref->GetOfflineCandidates(list.out()); }), ie_RMDB_ERROR);
}

TEST_F(CandidatesTest, CleaningCandidatesAndDuplicates)
{
    AddMedium(life_Medium("CLN001", "", "LIB1", "SNC1"), {});
    AddMedium(life_Medium("CLN002", "", "LIB1", "SNC2", "", rmdb_MEDIUM_UNUSABLE), {});
    AddMedium(life_Medium("CLN003", "", "", "SNC3"), {});
    tlx::i_Medium_t_var m = m_ref->GetCleaningCandidate();
    EXPECT_STREQ(m->barcode.in(), "CLN001");
    EXPECT_EQ(m_ref->GetCleaningCandidateCount(), 1u);
    EXPECT_EQ(m_ref->GetCleaningCandidateCountForLib("LIB1"), 1u);
    EXPECT_EQ(m_ref->GetCleaningCandidateCountForLib("OTHER"), 0u);
    EXPECT_TRUE(m_ref->BarcodeIsDuplicate("CLN001", ""));
    EXPECT_TRUE(m_ref->BarcodeIsDuplicate("", "CLN003"));
    EXPECT_FALSE(m_ref->BarcodeIsDuplicate("NEW1", "NEW2"));
}

// UDO media of every generation below the newest are counted and their volumes marked full,
// unless closed (0x10) or 0x20; other families and the edition with ODA drives are untouched.
TEST_F(CandidatesTest, OldGenerationUdoMediaAreClosed)
{
    auto add = [&](const S& a_bc, int32_t a_type, uint32_t a_status)
    {
        tlx::i_Medium_t m = life_Medium(a_bc, m_pool, "LIB1", "SN" + a_bc, "", a_status);
        m.mediumType = a_type;
        AddMedium(m, {{100, 0, 0}, {100, 0, mvst_FULL | 0x10}});
    };
    add("G1A", 60, 0);                  // UDO 1
    add("G1B", 62, rmdb_MEDIUM_OPEN);   // UDO 1 CWO
    add("G1C", 61, rmdb_MEDIUM_CLOSED); // closed: untouched
    add("G1D", 60, 0x20);               // 0x20: untouched
    add("G2A", 63, 0);                  // UDO 2: newest
    add("G2B", 65, 0);
    add("L1", 31, 0); // LTO

    g_cmn.envVar.isKVL = true;
    EXPECT_EQ(m_ref->CloseOldGenMedia(), 0u);
    EXPECT_EQ(life_Vol(DB(), "G1A-v1").status, 0u);
    g_cmn.envVar.isKVL = false;

    EXPECT_EQ(m_ref->CloseOldGenMedia(), 2u);
    for (const char* bc : {"G1A", "G1B"})
    {
        EXPECT_EQ(life_Vol(DB(), S(bc) + "-v1").status, mvst_FULL) << bc;
        EXPECT_EQ(life_Vol(DB(), S(bc) + "-v2").status, mvst_FULL | 0x10) << bc;
    }
    for (const char* bc : {"G1C", "G1D", "G2A", "G2B", "L1"})
    {
        EXPECT_EQ(life_Vol(DB(), S(bc) + "-v1").status, 0u) << bc;
    }
    // Again: the same media are counted, nothing more to mark; medium words are unchanged.
    EXPECT_EQ(m_ref->CloseOldGenMedia(), 2u);
    EXPECT_EQ(life_MediumStatus(DB(), "G1B"), rmdb_MEDIUM_OPEN);
}

TEST_F(CandidatesTest, OneUdoGenerationClosesNothing)
{
    tlx::i_Medium_t m = life_Medium("U1", m_pool, "LIB1", "SNU1");
    m.mediumType = 63;
    AddMedium(m, {{100, 0, 0}});
    EXPECT_EQ(m_ref->CloseOldGenMedia(), 0u);
    EXPECT_EQ(life_Vol(DB(), "U1-v1").status, 0u);
}

} // namespace
