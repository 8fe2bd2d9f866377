// Media sets, media sequence numbers, close times and the copy-generation check on the servant
// over a fresh catalogue.

#include <atomic>
#include <cstdlib>
#include <thread>

#include "life2_test_util.h"

namespace
{

class SetsTest : public Life2Test
{
protected:
    void SetUp() override
    {
        Life2Test::SetUp();
        m_part = life_AddPartition(DB(), "P1");
        m_pool = AddPool(life_Pool("Pool1", 1, m_part, ""));
    }
    void TearDown() override
    {
        unsetenv("TLX_RM_MAX_SKIPPED_SEQ");
        Life2Test::TearDown();
    }
    S SetBarcode(tlx::i_DBKey_t a_key)
    {
        tlx::i_MediaSet_t_var set = m_ref->SelectMediaSetByKey(a_key);
        return set->barcode.in();
    }
    // Media named by their sequence numbers ("000001L5" carries 1); 0 is a blank medium.
    static S Barcode(uint32_t a_seq, const S& a_prefix = "")
    {
        if (a_seq == 0)
        {
            return "BLANK" + a_prefix + std::to_string(s_blank++);
        }
        char buf[16];
        snprintf(buf, sizeof buf, "%06uL5", a_seq);
        return a_prefix + buf;
    }
    static inline int s_blank = 0;
    S m_part, m_pool;
};

using MediaSetSeq = tlx::i_MediaSetSeq_t_var;

TEST_F(SetsTest, ReadsAndStatus)
{
    MediaSetSeq all = m_ref->SelectAllMediaSets();
    EXPECT_EQ(all->length(), 0u);
    const tlx::i_DBKey_t k = AddSet("");
    tlx::i_MediaSet_t_var byKey = m_ref->SelectMediaSetByKey(k);
    tlx::i_MediaSet_t_var byId = m_ref->SelectMediaSetById(byKey->mediaSetId.in());
    EXPECT_EQ(byId->mediaSetKey, k);
    m_ref->UpdateMediasetStatus(k, -7);
    byKey = m_ref->SelectMediaSetByKey(k);
    EXPECT_EQ(static_cast<int32_t>(byKey->status), -7);
    all = m_ref->SelectAllMediaSets();
    EXPECT_EQ(all->length(), 1u);
    EXPECT_EQ(cat_CodeOf([&] { m_ref->SelectMediaSetByKey(k + 100); }), rmdb_NOT_FOUND);
    EXPECT_EQ(cat_CodeOf([&] { m_ref->UpdateMediasetStatus(k + 100, 1); }), rmdb_NOT_FOUND);
}

// A set's barcode is given once: the same again is accepted, another (the empty one too) is
// refused with 5 and the stored one stays.
TEST_F(SetsTest, BarcodeIsGivenOnce)
{
    struct Case
    {
        const char* stored;
        const char* given;
        int code; // -1: accepted
        const char* after;
    };
    const Case cases[] = {
        {"", "A", -1, "A"}, {"A", "A", -1, "A"}, {"A", "B", 5, "A"},
        {"A", "", 5, "A"},  {"", "", -1, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(S(c.stored) + " <- " + c.given);
        const tlx::i_DBKey_t k = AddSet(c.stored);
        S text;
        EXPECT_EQ(cat_CodeOf([&] { m_ref->AssignSetBarcode(k, c.given); }, &text), c.code);
        EXPECT_EQ(SetBarcode(k), c.after);
        if (c.code == 5)
        {
            EXPECT_NE(text.find("Barcode for media set " + std::to_string(k) +
                                " is already set to " + c.stored + ". Cannot reset to " + c.given),
                      S::npos)
                << text;
        }
    }
    EXPECT_EQ(cat_CodeOf([&] { m_ref->AssignSetBarcode(9999, "X"); }), rmdb_NOT_FOUND);
}

TEST_F(SetsTest, TextOfTheRefusal)
{
    // Keys 1..6 first, so that the set of the example is 7.
    for (int i = 0; i < 6; ++i)
    {
        AddSet("");
    }
    const tlx::i_DBKey_t k = AddSet("A");
    ASSERT_EQ(k, 7u);
    try
    {
        m_ref->AssignSetBarcode(k, "B");
        ADD_FAILURE() << "accepted";
    }
    catch (const tlx::i_ZynException& e)
    {
        EXPECT_EQ(static_cast<int>(e.exType), 3);
        EXPECT_EQ(e.errorCode, 5);
        EXPECT_STREQ(e.errorContext.in(),
                     "Barcode for media set 7 is already set to A. Cannot reset to B");
    }
}

// Eight callers give a fresh set eight barcodes at once: one wins, the others hear 5.
TEST_F(SetsTest, ConcurrentCallersOneWinner)
{
    for (int round = 0; round < 5; ++round)
    {
        const tlx::i_DBKey_t k = AddSet("");
        std::atomic<int> won{0}, refused{0}, other{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
        {
            threads.emplace_back(
                [&, t]
                {
                    const int code = cat_CodeOf(
                        [&] { m_ref->AssignSetBarcode(k, ("BC" + std::to_string(t)).c_str()); });
                    (code == -1 ? won : code == 5 ? refused : other)++;
                });
        }
        for (auto& t : threads)
        {
            t.join();
        }
        EXPECT_EQ(won.load(), 1);
        EXPECT_EQ(refused.load(), 7);
        EXPECT_EQ(other.load(), 0);
        EXPECT_EQ(SetBarcode(k).substr(0, 2), "BC");
    }
}

// ---- sequence numbers ----

TEST_F(SetsTest, SkippedSequenceNumbers)
{
    struct Case
    {
        const char* name;
        std::vector<std::pair<uint32_t, bool>> media; // (number, has a volume), catalogue order
        std::vector<int32_t> want;
    };
    const Case cases[] = {
        {"empty", {}, {}},
        {"consecutive", {{1, true}, {2, true}, {3, true}}, {}},
        {"1 4 5", {{1, true}, {4, true}, {5, true}}, {2, 3}},
        {"3 without volume", {{1, true}, {2, true}, {3, false}}, {3}},
        {"1, 3 without volume", {{1, true}, {3, false}}, {2, 3}},
        {"single without volume", {{7, false}}, {7}},
        {"single", {{7, true}}, {}},
        {"descending", {{5, true}, {3, true}}, {}},
        {"blank ends the scan", {{1, true}, {0, true}, {7, true}}, {}},
        {"blank first", {{0, true}, {4, true}}, {1, 2, 3}},
        {"equal numbers", {{2, true}, {2, true}}, {}},
    };
    int round = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A fresh catalogue per case: the scan sees all media.
        tlx::i_MediumSeq_t_var all = m_ref->SelectAllMedia();
        for (CORBA::ULong i = 0; i < all->length(); ++i)
        {
            m_ref->RemoveMedium(all[i].barcode.in());
        }
        const S prefix = S("R") + static_cast<char>('A' + round++);
        char letter = 'A';
        for (const auto& m : c.media)
        {
            const S bc = Barcode(m.first, prefix + letter++);
            AddMedium(life_Medium(bc, m_pool, "", "SN" + bc),
                      m.second ? std::vector<std::vector<int64_t>>{{1, 0, 0}}
                               : std::vector<std::vector<int64_t>>{});
        }
        tlx::i_MedSeqNumSeq_t_var list = m_ref->GetSkippedMedSeqList();
        std::vector<int32_t> got;
        for (CORBA::ULong i = 0; i < list->length(); ++i)
        {
            got.push_back(list[i].medSeqNum);
        }
        EXPECT_EQ(got, c.want);
    }
}

TEST_F(SetsTest, SkippedNumbersAboveTheCapAreRefused)
{
    AddMedium(life_Medium(Barcode(1), m_pool, "", "SN1"), {{1, 0, 0}});
    AddMedium(life_Medium(Barcode(12), m_pool, "", "SN12"), {{1, 0, 0}});
    setenv("TLX_RM_MAX_SKIPPED_SEQ", "10", 1);
    EXPECT_EQ(tlx::i_MedSeqNumSeq_t_var(m_ref->GetSkippedMedSeqList())->length(), 10u);
    setenv("TLX_RM_MAX_SKIPPED_SEQ", "9", 1);
    S text;
    EXPECT_EQ(cat_CodeOf([&] { m_ref->GetSkippedMedSeqList(); }, &text), ie_DATA_CORRUPTION);
    EXPECT_NE(text.find("TLX_RM_MAX_SKIPPED_SEQ"), S::npos) << text;
    // The default cap (1,000,000) stops a barcode that claims four billion.
    unsetenv("TLX_RM_MAX_SKIPPED_SEQ");
    AddMedium(life_Medium("4000000000L5", m_pool, "", "SNBIG"), {{1, 0, 0}});
    EXPECT_EQ(cat_CodeOf([&] { m_ref->GetSkippedMedSeqList(); }), ie_DATA_CORRUPTION);
}

TEST_F(SetsTest, ReservedNumbersGrow)
{
    const tlx::i_Count_t a = m_ref->ReserveNextMediaSeqNumber();
    EXPECT_GT(a, 0u);
    EXPECT_EQ(m_ref->ReserveNextMediaSeqNumber(), a + 1);
}

// ---- close times ----

class CloseTimesTest : public SetsTest
{
protected:
    void SetUp() override
    {
        SetsTest::SetUp();
        g_cmn.envVar.operMode = TLX_NO_LA_MODE;
    }
};

// Media 3, 1, 2 in catalogue order: 1 and 2 close (words by field: medium -0x600 +0x10, volume
// keeps 0x30 and gains mvst_FULL, a volume type with bit 0x1 keeps its word), 3 stays open.
// The close-time pass then gives each full volume the next volume's init time.
TEST_F(CloseTimesTest, ArchiveMediaCloseButTheLast)
{
    AddMedium(life_Medium(Barcode(3), m_pool, "", "SN3", "", 0x601), {{300, 0, 0x31}});
    AddMedium(life_Medium(Barcode(1), m_pool, "", "SN1", "", 0x601),
              {{100, 0, 0x31}, {150, 0, 0x1, 1}});
    AddMedium(life_Medium(Barcode(2), m_pool, "", "SN2", "", 0x2), {{200, 0, 0x1}});
    log_DebugCapture dbg(dbg_DETAIL);
    // 100 -> 150 is not full (type bit 1), 150 is skipped, 200 -> 300 is filled; 300 is not full.
    EXPECT_EQ(m_ref->CorrectCloseTimes(), 2u);
    EXPECT_EQ(life_MediumStatus(DB(), Barcode(1)), 0x11u);
    EXPECT_EQ(life_MediumStatus(DB(), Barcode(2)), 0x12u);
    EXPECT_EQ(life_MediumStatus(DB(), Barcode(3)), 0x601u);
    EXPECT_EQ(life_Vol(DB(), Barcode(1) + "-v1").status, 0x32u);
    EXPECT_EQ(life_Vol(DB(), Barcode(1) + "-v2").status, 0x1u);
    EXPECT_EQ(life_Vol(DB(), Barcode(2) + "-v1").status, 0x2u);
    EXPECT_EQ(life_Vol(DB(), Barcode(3) + "-v1").status, 0x31u);
    EXPECT_EQ(life_Vol(DB(), Barcode(1) + "-v1").closeTime, 150);
    EXPECT_EQ(life_Vol(DB(), Barcode(2) + "-v1").closeTime, 300);
    EXPECT_EQ(life_Vol(DB(), Barcode(3) + "-v1").closeTime, 0);
    EXPECT_TRUE(dbg.Contains("Skipping closure of last medium."));
    const std::vector<S> warnings = Events(evt_WARNING);
    EXPECT_TRUE(warnings.empty());

    // Closed media are left alone; the volume figures written meanwhile survive.
    m_ref->VolumeUsage((Barcode(1) + "-v1").c_str(), 77, 5, 9);
    EXPECT_EQ(m_ref->CorrectCloseTimes(), 0u);
    EXPECT_EQ(life_Vol(DB(), Barcode(1) + "-v1").volUsed, 77u);
    // The catalogue's first data medium (3) is open: nothing is backed up.
    EXPECT_EQ(m_ref->GetMaxBackupedSeqNum(), 0);
}

// Closing writes status fields and missing close times only: what another caller changes
// between the correction's reads and its writes survives.
TEST_F(CloseTimesTest, ConcurrentChangesSurvive)
{
    AddMedium(life_Medium(Barcode(1), m_pool, "", "SN1"), {{100, 0, 0}});
    AddMedium(life_Medium(Barcode(2), m_pool, "", "SN2"), {{200, 0, 0}});
    const S vol = Barcode(1) + "-v1";
    int reads = 0;
    m_rm->m_afterRead = [&]
    {
        ++reads;
        dbo_MediumStatusSet(Barcode(1), rmdb_MEDIUM_IN_USE, DB()).Execute();
        dbo_VolumeUsage(vol, 40 + reads, 5, 9, DB()).Execute();
    };
    EXPECT_EQ(m_ref->CorrectCloseTimes(), 1u);
    m_rm->m_afterRead = nullptr;
    EXPECT_EQ(reads, 3); // the pool's media, the medium's volumes, all volumes
    EXPECT_EQ(life_MediumStatus(DB(), Barcode(1)), rmdb_MEDIUM_CLOSED | rmdb_MEDIUM_IN_USE);
    const tlx::i_MediumVol_t v = life_Vol(DB(), vol);
    EXPECT_EQ(v.status, mvst_FULL);
    EXPECT_EQ(v.volUsed, 43u);
    EXPECT_EQ(v.closeTime, 200);
}

TEST_F(CloseTimesTest, CloseTimesOnlyWhereMissing)
{
    // Full volumes initialised at 100, 200, 300: two get close times; one already set keeps it;
    // init time 0 and not full never get one.
    AddMedium(life_Medium("VA", m_pool, "", "SNA"), {{100, 0, mvst_FULL}, {200, 0, mvst_FULL}});
    AddMedium(life_Medium("VB", m_pool, "", "SNB"), {{300, 0, mvst_FULL}, {400, 77, mvst_FULL}});
    AddMedium(life_Medium("VC", m_pool, "", "SNC"), {{0, 0, mvst_FULL}, {500, 0, 0}});
    g_cmn.envVar.isKVL = true; // only the close-time pass runs
    EXPECT_EQ(m_ref->CorrectCloseTimes(), 3u);
    EXPECT_EQ(life_Vol(DB(), "VA-v1").closeTime, 200);
    EXPECT_EQ(life_Vol(DB(), "VA-v2").closeTime, 300);
    EXPECT_EQ(life_Vol(DB(), "VB-v1").closeTime, 400);
    EXPECT_EQ(life_Vol(DB(), "VB-v2").closeTime, 77);
    EXPECT_EQ(life_Vol(DB(), "VC-v1").closeTime, 0);
    EXPECT_EQ(life_Vol(DB(), "VC-v2").closeTime, 0);
    EXPECT_EQ(life_MediumStatus(DB(), "VA"), 0u);
    EXPECT_EQ(m_ref->CorrectCloseTimes(), 0u);
}

TEST_F(CloseTimesTest, ArchiveLookupEndsEarly)
{
    struct Case
    {
        const char* name;
        std::function<void()> seed;
        evt_Status_e status;
        const char* event; // "" none
    };
    // The fixture's P1 with Pool1 is the archive; each case changes that.
    const Case cases[] = {
        {"two pools", [&] { AddPool(life_Pool("Pool1b", 1, m_part, "")); }, evt_ERROR,
         "More than one pool assigned to partition 'P1' in TVL mode!"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        c.seed();
        AddMedium(life_Medium(Barcode(1), m_pool, "", "SN1"), {{100, 0, mvst_FULL}});
        AddMedium(life_Medium(Barcode(2), m_pool, "", "SN2"), {{200, 0, 0}});
        m_events.Clear();
        EXPECT_EQ(m_ref->CorrectCloseTimes(), 0u);
        EXPECT_EQ(Events(c.status), std::vector<S>{c.event});
        // Nothing closed, and no close-time pass.
        EXPECT_EQ(life_MediumStatus(DB(), Barcode(1)), 0u);
        EXPECT_EQ(life_Vol(DB(), Barcode(1) + "-v1").closeTime, 0);
    }
}

// Outside the mode without library agents: a warning, then as there; a blank medium with the
// highest number lets every data medium before it close.
TEST_F(CloseTimesTest, NormalModeWarnsAndBlankLastClosesAll)
{
    g_cmn.envVar.operMode = TLX_NORMAL_MODE;
    AddMedium(life_Medium(Barcode(1), m_pool, "", "SN1"), {});
    AddMedium(life_Medium(Barcode(2), m_pool, "", "SN2"), {});
    AddMedium(life_Medium(Barcode(0), m_pool, "", "SN0"), {});
    EXPECT_EQ(m_ref->CorrectCloseTimes(), 0u);
    EXPECT_EQ(Events(evt_WARNING),
              std::vector<S>{"Routine CorrectCloseTimes() invoked in non-TVL mode!"});
    // The blank medium sorts first (number 0) and is never closed; the last, 2, stays open.
    EXPECT_EQ(life_MediumStatus(DB(), Barcode(1)), rmdb_MEDIUM_CLOSED);
    EXPECT_EQ(life_MediumStatus(DB(), Barcode(2)), 0u);
}

TEST_F(CloseTimesTest, MaxBackedUpSequenceNumber)
{
    AddMedium(life_Medium(Barcode(1), m_pool, "", "SN1", "", rmdb_MEDIUM_CLOSED), {});
    AddMedium(life_Medium(Barcode(0), m_pool, "", "SN0"), {});
    AddMedium(life_Medium(Barcode(2), m_pool, "", "SN2", "", rmdb_MEDIUM_CLOSED), {});
    AddMedium(life_Medium(Barcode(3), m_pool, "", "SN3"), {});
    AddMedium(life_Medium(Barcode(4), m_pool, "", "SN4", "", rmdb_MEDIUM_CLOSED), {});
    EXPECT_EQ(m_ref->GetMaxBackupedSeqNum(), 2);
}

// ---- copy-generation check ----

class CopGenTest : public SetsTest
{
protected:
    // One copy: the sector position of the volume's medium.
    static tlx::i_MediumPos_v_t Copy(tlx::i_DBKey_t a_key)
    {
        tlx::i_MediumPos_v_t copy;
        copy.length(1);
        tlx::i_SectorPos_t s{};
        s.medVolNum = 1;
        s.mediumKey = a_key;
        copy[0].position.sectorPos(s);
        return copy;
    }
    static tlx::i_CopiesPos_v_t Copies(const std::vector<tlx::i_MediumPos_v_t>& a_copies)
    {
        tlx::i_CopiesPos_v_t all;
        all.length(static_cast<CORBA::ULong>(a_copies.size()));
        for (size_t i = 0; i < a_copies.size(); ++i)
        {
            all[static_cast<CORBA::ULong>(i)] = a_copies[i];
        }
        return all;
    }
    tlx::i_DBKey_t Medium(const S& a_bc, const S& a_pool)
    {
        return AddMedium(life_Medium(a_bc, a_pool, "", "SN" + a_bc), {{100, 0, 0}});
    }
    bool ErrorHas(const log_ErrorCapture& a_err, const S& a_text) { return a_err.Contains(a_text); }
};

TEST_F(CopGenTest, PoolsOfTheLastGeneration)
{
    const S poolB = AddPool(life_Pool("PoolB", 1, m_part, ""));
    const S poolC = AddPool(life_Pool("PoolC", 1, m_part, ""));
    const tlx::i_DBKey_t a = Medium("CA", m_pool);
    const tlx::i_DBKey_t a2 = Medium("CA2", m_pool);
    {
        // Three pools, copies in one of them (twice): the two others are named, in pool order.
        log_ErrorCapture err;
        m_ref->CheckCopGen(42, Copies({Copy(a), Copy(a2)}));
        EXPECT_TRUE(ErrorHas(err, "Partition 'P1' pool(s) without fileID=42's last migration "
                                  "copies: \nPoolB\nPoolC\n"));
    }
    {
        // Every pool holds a copy: nothing on the error stream.
        log_ErrorCapture err;
        m_ref->CheckCopGen(43,
                           Copies({Copy(a), Copy(Medium("CB", poolB)), Copy(Medium("CC", poolC))}));
        EXPECT_EQ(err.Count(), 0u);
    }
    {
        // Pools of two partitions.
        const S p2 = life_AddPartition(DB(), "P2");
        const S pool2 = AddPool(life_Pool("PoolP2", 1, p2, ""));
        log_ErrorCapture err;
        m_ref->CheckCopGen(44, Copies({Copy(a), Copy(Medium("CD", pool2))}));
        EXPECT_TRUE(ErrorHas(err, "All the pools with last migration generation are not assigned "
                                  "to the same partition !?!"));
        EXPECT_FALSE(ErrorHas(err, "pool(s) without"));
    }
}

// A copy without positions or on a cloud volume is skipped with a line; no usable copy at all:
// one line and nothing else.
TEST_F(CopGenTest, CopiesThatNameNoMedium)
{
    const tlx::i_DBKey_t a = Medium("CA", m_pool);
    tlx::i_MediumPos_v_t cloud;
    cloud.length(1);
    tlx::i_CloudPos_t cp{};
    cloud[0].position.cloudPos(cp);
    {
        log_ErrorCapture err;
        m_ref->CheckCopGen(7, Copies({tlx::i_MediumPos_v_t(), cloud, Copy(a)}));
        EXPECT_TRUE(ErrorHas(err, "copy 0 of fileID=7 has no position; skipped."));
        EXPECT_TRUE(ErrorHas(err, "copy 1 of fileID=7 is not on a medium; skipped."));
        EXPECT_FALSE(ErrorHas(err, "pool(s) without"));
    }
    {
        log_ErrorCapture err;
        m_ref->CheckCopGen(8, Copies({}));
        EXPECT_EQ(err.Count(), 1u);
        EXPECT_TRUE(ErrorHas(err, "fileID=8 has no copy on a medium."));
    }
    // A volume that does not exist ends the check through the frame.
    EXPECT_EQ(cat_CodeOf([&] { m_ref->CheckCopGen(9, Copies({Copy(a + 100)})); }), rmdb_NOT_FOUND);
}

} // namespace
