// Media lifecycle on the servant over a fresh catalogue, called by reference: medium, volume,
// drive and pool state with their wake-ups, location events with the pool-library check, and
// the background-recall list. A library agent stand-in sits in the system state.

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "life_test_util.h"
#include "peer_job.h"
#include "tlx_alert.h"
#include "tlx_naming_fixture.h"

namespace
{

using S = std::string;

class LifeTest : public tlx_NamingFixture
{
protected:
    void SetUp() override
    {
        tlx_NamingFixture::SetUp();
        ipc_Corba::Init(false, true, 0, nullptr);
        m_savedEnv = g_cmn.envVar;
        life_WriteLatest(1);
        m_rm = new life_RM();
        ASSERT_TRUE(m_rm->IsStarted());
        m_ref = m_rm->_this();
        m_la = new peer_LA_i(m_script);
        m_laRef = m_la->_this();

        tlx::i_Library_t lib1 = cat_Library("LIB1");
        lib1.host = "h1";
        m_ref->AddLibrary(lib1);
        m_lib1Key = static_cast<int32_t>(lib1.libraryKey);
        tlx::i_Library_t host = cat_Library("Host");
        m_ref->AddLibrary(host);
        for (const auto& d : std::vector<std::vector<S>>{{"D1", "LIB1", "1"},
                                                         {"D2", "LIB1", "2"},
                                                         {"D3", "LIB1", "3"},
                                                         {"HD1", "Host", "1"},
                                                         {"HD2", "Host", "2"}})
        {
            tlx::i_Drive_t drv = cat_Drive(d[0], d[1], d[2]);
            if (d[0] == "D3")
            {
                drv.mediaFamily = 6; // UDO: double-sided
            }
            m_ref->AddDrive(drv);
        }
        cat_RegisterLib(*m_rm, m_lib1Key, "LIB1", 3, m_laRef.in());

        m_p1 = life_AddPartition(DB(), "P1");
        m_p2 = life_AddPartition(DB(), "P2");
        m_pool1 = AddPool(life_Pool("Pool1", 1, m_p1, ""));
        m_pool2 = AddPool(life_Pool("Pool2", 1, m_p2, ""));
        m_poolNP = AddPool(life_Pool("PoolNP", 1, "", ""));
        AddMedium(life_Medium("M1", m_pool1, "LIB1", "SN1"));
        m_rm->ResetWakes();
    }
    void TearDown() override
    {
        m_ref = tlx::i_ResourceManager::_nil();
        m_laRef = tlx::i_LibraryAgent::_nil();
        m_rm->StopThreads();
        ipc_Corba::Detach();
        Deactivate(m_la);
        m_la->_remove_ref();
        m_rm->_remove_ref();
        g_cmn.envVar = m_savedEnv;
    }
    static void Deactivate(PortableServer::ServantBase* a_servant)
    {
        PortableServer::ObjectId_var id = RootPoa()->servant_to_id(a_servant);
        RootPoa()->deactivate_object(id.in());
    }
    rm_DBThread& DB() { return m_rm->DB(); }
    S AddPool(tlx::i_MediaPool_t a_pool)
    {
        m_ref->AddMediaPool(a_pool);
        return a_pool.poolUUIDString.in();
    }
    // The medium with its slot (named after the barcode) and one volume "<barcode>-v1".
    tlx::i_DBKey_t AddMedium(tlx::i_Medium_t a_m)
    {
        if (a_m.slotAddr.in()[0] != '\0')
        {
            dbo_AddSlot(life_Slot(a_m.libraryName.in(), a_m.slotAddr.in()), DB()).Execute();
        }
        dbo_AddMedium(a_m, DB()).Execute();
        tlx::i_MediumVol_t v{};
        v.mediumBarcode = a_m.barcode;
        v.medVolNr = 1;
        v.medVolId = (S(a_m.barcode.in()) + "-v1").c_str();
        v.udoID = "";
        v.volSize = 1000;
        dbo_AddMediumVol(v, DB()).Execute();
        return a_m.mediumKey;
    }
    tlx::i_DBKey_t KeyOf(const char* a_barcode)
    {
        tlx::i_Medium_t_var m = m_ref->SelectMedium(a_barcode);
        return m->mediumKey;
    }
    int32_t Available() { return cat_DrivesAvailable(*m_rm, m_lib1Key); }
    std::vector<tlx::i_DBKey_t> ListKeys()
    {
        std::vector<tlx::i_DBKey_t> keys;
        for (const auto& e : m_rm->GetBgRecallState().media)
        {
            keys.push_back(e.m_mediaKey);
        }
        return keys;
    }

    life_RM* m_rm = nullptr;
    tlx::i_ResourceManager_var m_ref;
    peer_Script m_script;
    peer_LA_i* m_la = nullptr;
    tlx::i_LibraryAgent_var m_laRef;
    int32_t m_lib1Key = 0;
    S m_p1, m_p2, m_pool1, m_pool2, m_poolNP;
    tlx_EnvVarCommon m_savedEnv;
    rm_TestRoot m_root;
};

// ---- medium and volume state ----

TEST_F(LifeTest, StatusOperationsStoreBitsAndWakeWhatTheyName)
{
    struct Case
    {
        const char* name;
        std::function<void(tlx::i_ResourceManager_ptr)> call;
        uint32_t mediumBefore, mediumAfter;
        uint32_t volBefore, volAfter;
        int poolWakes, queueWakes;
        bool listed;
    };
    using R = tlx::i_ResourceManager_ptr;
    const Case cases[] = {
        {"set 0x4|0x8000", [](R r) { r->MediumStatusSet("M1", 0x8004); }, 0, 0x8004, 0, 0, 1, 0,
         true},
        {"set 0x4|0x8|0x100", [](R r) { r->MediumStatusSet("M1", 0x10C); }, 0, 0x10C, 0, 0, 1, 0,
         false},
        {"set 0x1000", [](R r) { r->MediumStatusSet("M1", 0x1000); }, 0, 0x1000, 0, 0, 1, 0, false},
        {"set 0x4 again", [](R r) { r->MediumStatusSet("M1", 0x4); }, 0x4, 0x4, 0, 0, 1, 0, false},
        {"set 0x2000", [](R r) { r->MediumStatusSet("M1", 0x2000); }, 0, 0x2000, 0, 0, 0, 0, false},
        {"set 0x4000", [](R r) { r->MediumStatusSet("M1", 0x4000); }, 0, 0x4000, 0, 0, 0, 0, false},
        {"set 0x10000", [](R r) { r->MediumStatusSet("M1", 0x10000); }, 0, 0x10000, 0, 0, 0, 0,
         false},
        {"clear 0", [](R r) { r->MediumStatusClear("M1", 0); }, 0x5, 0x5, 0, 0, 0, 1, false},
        {"clear 0x8000", [](R r) { r->MediumStatusClear("M1", 0x8000); }, 0x8005, 0x5, 0, 0, 0, 1,
         true},
        {"in use", [](R r) { EXPECT_TRUE(r->MarkMediumInUse("M1")); }, 0x4, 0x5, 0, 0, 0, 0, false},
        {"in use again", [](R r) { EXPECT_FALSE(r->MarkMediumInUse("M1")); }, 0x1, 0x1, 0, 0, 0, 0,
         false},
        {"not in use", [](R r) { EXPECT_TRUE(r->ClearMediumInUse("M1")); }, 0x9, 0x8, 0, 0, 0, 0,
         false},
        {"volume set", [](R r) { r->MediumVolStatusSet("M1-v1", 0xC0); }, 0, 0, 0x2, 0xC2, 0, 0,
         false},
        {"volume clear", [](R r) { r->MediumVolStatusClear("M1-v1", 0x40); }, 0, 0, 0xC2, 0x82, 0,
         1, false},
        {"volume full", [](R r) { r->VolumeFull("M1-v1"); }, 0, 0, 0x10, 0x12, 1, 0, false},
        {"volume full, closed", [](R r) { r->VolumeFullEx("M1-v1", 1700000000); }, 0, 0, 0, 0x2, 1,
         0, false},
        {"volume empty", [](R r) { r->VolumeEmpty("M1-v1"); }, 0, 0, 0x12, 0x10, 0, 0, false},
        {"volume usage", [](R r) { r->VolumeUsage("M1-v1", 5, 6, 7); }, 0, 0, 0x2, 0x2, 0, 0,
         false},
        {"locked", [](R r) { r->MediumVolLockedSet("M1-v1"); }, 0, 0, 0, 0, 0, 0, false},
        {"not locked", [](R r) { r->MediumVolLockedClear("M1-v1"); }, 0, 0, 0, 0, 0, 1, false},
        {"loaded", [](R r) { r->MediumLoaded("LIB1", "M1", "2", false); }, 0, 0, 0, 0, 0, 0, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        life_SetMediumStatus(DB(), "M1", c.mediumBefore);
        dbo_MediumVolStatusChange("M1-v1", ~0u, c.volBefore, DB()).Execute();
        m_rm->InitialiseBackgroundRecall(); // the list follows the stored words: empty here
        m_rm->ResetWakes();
        c.call(m_ref.in());
        EXPECT_EQ(life_MediumStatus(DB(), "M1"), c.mediumAfter);
        EXPECT_EQ(life_Vol(DB(), "M1-v1").status, c.volAfter);
        EXPECT_EQ(m_rm->m_poolWakes.load(), c.poolWakes);
        EXPECT_EQ(m_rm->m_queueWakes.load(), c.queueWakes);
        EXPECT_EQ(ListKeys().size(), c.listed ? 1u : 0u);
    }
    const tlx::i_MediumVol_t v = life_Vol(DB(), "M1-v1");
    EXPECT_FALSE(v.volLocked);
    tlx::i_Medium_t m;
    dbo_SelectMedium("M1", m, DB()).Execute();
    EXPECT_STREQ(m.driveName.in(), "D2");
}

// Usage figures keep their bits (a negative one comes back as the same 32 bits); the close time
// is stored; a cleared 0x8000 leaves the medium in the list.
TEST_F(LifeTest, VolumeFiguresAndTheListAfterAClear)
{
    m_ref->VolumeUsage("M1-v1", -5, 0xFFFFFFF0u, -1);
    tlx::i_MediumVol_t v = life_Vol(DB(), "M1-v1");
    EXPECT_EQ(v.volUsed, 0xFFFFFFFBu);
    EXPECT_EQ(v.endOfData, 0xFFFFFFF0u);
    m_ref->VolumeFullEx("M1-v1", 1234567);
    v = life_Vol(DB(), "M1-v1");
    EXPECT_EQ(v.closeTime, 1234567);
    EXPECT_EQ(v.status & mvst_FULL, mvst_FULL);

    m_ref->MediumStatusSet("M1", rmdb_MEDIUM_BG_RECALL);
    m_ref->MediumStatusClear("M1", rmdb_MEDIUM_BG_RECALL);
    EXPECT_EQ(ListKeys().size(), 1u);
    // Entered twice: one entry, with the names of the first.
    m_ref->MediumStatusSet("M1", rmdb_MEDIUM_BG_RECALL);
    const auto st = m_rm->GetBgRecallState();
    ASSERT_EQ(st.media.size(), 1u);
    EXPECT_EQ(st.media[0].m_partName, "P1");
    EXPECT_EQ(st.media[0].m_libName, "LIB1");
}

// An unknown barcode or volume: not found (100), nothing stored, nothing woken.
TEST_F(LifeTest, UnknownRecordsChangeNothing)
{
    using R = tlx::i_ResourceManager_ptr;
    const std::vector<std::pair<const char*, std::function<void(R)>>> calls = {
        {"MediumStatusSet", [](R r) { r->MediumStatusSet("NOPE", 0x8004); }},
        {"MediumStatusClear", [](R r) { r->MediumStatusClear("NOPE", 1); }},
        {"MarkMediumInUse", [](R r) { r->MarkMediumInUse("NOPE"); }},
        {"ClearMediumInUse", [](R r) { r->ClearMediumInUse("NOPE"); }},
        {"MediumVolStatusSet", [](R r) { r->MediumVolStatusSet("NOPE", 1); }},
        {"MediumVolStatusClear", [](R r) { r->MediumVolStatusClear("NOPE", 1); }},
        {"MediumVolLockedSet", [](R r) { r->MediumVolLockedSet("NOPE"); }},
        {"MediumVolLockedClear", [](R r) { r->MediumVolLockedClear("NOPE"); }},
        {"VolumeFull", [](R r) { r->VolumeFull("NOPE"); }},
        {"VolumeFullEx", [](R r) { r->VolumeFullEx("NOPE", 5); }},
        {"VolumeEmpty", [](R r) { r->VolumeEmpty("NOPE"); }},
        {"VolumeUsage", [](R r) { r->VolumeUsage("NOPE", 1, 2, 3); }},
        {"MediumEjected", [](R r) { r->MediumEjected("NOPE"); }},
        {"MediumUnLoaded", [](R r) { r->MediumUnLoaded("LIB1", "NOPE", "M1", 2); }},
        {"MediumToScratchPool", [](R r) { r->MediumToScratchPool("NOPE"); }},
        {"SetMediumUnusable", [](R r) { r->SetMediumUnusable("NOPE"); }},
        {"DriveStatusSet", [](R r) { r->DriveStatusSet("NOPE", 2); }},
        {"DriveStatusClear", [](R r) { r->DriveStatusClear("NOPE", 2); }},
        {"MediaPoolStatusClear", [](R r) { r->MediaPoolStatusClear("NOPE", 1); }},
    };
    for (const auto& c : calls)
    {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(cat_CodeOf([&] { c.second(m_ref.in()); }), rmdb_NOT_FOUND);
        EXPECT_EQ(m_rm->m_poolWakes.load(), 0);
        EXPECT_EQ(m_rm->m_queueWakes.load(), 0);
        EXPECT_TRUE(ListKeys().empty());
    }
    EXPECT_EQ(life_MediumStatus(DB(), "M1"), 0u);
    EXPECT_EQ(life_Vol(DB(), "M1-v1").status, 0u);
    EXPECT_EQ(Available(), 3);
    EXPECT_EQ(m_script.Calls().size(), 0u);
}

// Concurrent changes of distinct bits of one word lose none of them.
TEST_F(LifeTest, ConcurrentBitChangesOfOneMediumAndOneDriveAreExact)
{
    const int threads = 8;
    const int rounds = 1000;
    std::vector<std::thread> ts;
    for (int i = 0; i < threads; ++i)
    {
        ts.emplace_back(
            [&, i]
            {
                const uint32_t mbit = 1u << (17 + i); // no reaction of their own
                const uint32_t dbit = 1u << (8 + i);  // the drive stays available
                for (int k = 0; k < rounds; ++k)
                {
                    m_ref->MediumStatusSet("M1", mbit);
                    m_ref->DriveStatusSet("D1", dbit);
                    if (k + 1 < rounds || i % 2 == 1)
                    {
                        m_ref->MediumStatusClear("M1", mbit);
                        m_ref->DriveStatusClear("D1", dbit);
                    }
                }
            });
    }
    for (auto& t : ts)
    {
        t.join();
    }
    uint32_t expectM = 0, expectD = 0;
    for (int i = 0; i < threads; i += 2)
    {
        expectM |= 1u << (17 + i);
        expectD |= 1u << (8 + i);
    }
    EXPECT_EQ(life_MediumStatus(DB(), "M1"), expectM);
    EXPECT_EQ(life_DriveStatus(DB(), "D1"), expectD);
    EXPECT_EQ(Available(), 3);
}

// ---- drive and pool state ----

TEST_F(LifeTest, DriveErrorBitAndEmptyDriveDisable)
{
    m_ref->DriveStatusSet("D1", dst_ERROR);
    EXPECT_EQ(life_DriveStatus(DB(), "D1"), dst_ERROR);
    EXPECT_EQ(Available(), 2);
    m_ref->DriveStatusSet("D1", dst_ERROR); // no change of availability: no count
    EXPECT_EQ(Available(), 2);
    m_ref->DriveStatusClear("D1", dst_ERROR);
    EXPECT_EQ(Available(), 3);
    EXPECT_EQ(m_rm->m_queueWakes.load(), 1);
    m_ref->DriveStatusClear("D1", dst_ERROR); // nothing to clear: still a wake-up
    EXPECT_EQ(m_rm->m_queueWakes.load(), 2);
    EXPECT_EQ(Available(), 3);
    EXPECT_EQ(m_script.Calls().size(), 0u);

    m_ref->DriveStatusSet("D2", dst_DISABLED); // empty drive: nothing to unload
    EXPECT_EQ(life_DriveStatus(DB(), "D2"), dst_DISABLED);
    EXPECT_EQ(Available(), 2);
    EXPECT_EQ(m_script.Calls().size(), 0u);
    EXPECT_EQ(m_rm->CountDrivesAvailable("LIB1"), 2);
}

// Service mode on a double-sided drive whose medium shows side 2: unloaded flipped to its own
// slot, then service mode; the drive ends with 0x24; back again with a clear of both.
TEST_F(LifeTest, ServiceModeUnloadsFlippedAndComesBack)
{
    tlx::i_Medium_t m = life_Medium("U1", m_pool1, "LIB1", "SNU1", "D3");
    m.currentVolume = 2;
    AddMedium(m);
    m_ref->DriveStatusSet("D3", dst_SERVICE);
    EXPECT_EQ(life_DriveStatus(DB(), "D3"), dst_DISABLED | dst_SERVICE);
    EXPECT_EQ(Available(), 2);
    const auto calls = m_script.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].op, "Unload");
    EXPECT_EQ(calls[0].args, (std::vector<S>{"3", "U1", "2", "1", "U1", "1"}));
    EXPECT_EQ(calls[1].op, "ServiceDrive");
    EXPECT_EQ(calls[1].args, (std::vector<S>{"3", "1"}));
    m_ref->DriveStatusClear("D3", dst_DISABLED | dst_SERVICE);
    EXPECT_EQ(life_DriveStatus(DB(), "D3"), 0u);
    EXPECT_EQ(Available(), 3);
    EXPECT_EQ(m_rm->CountDrivesAvailable("LIB1"), 3);
    EXPECT_EQ(m_script.Calls().size(), 2u); // the clear asks the agent nothing
}

// A failed unload: error event, 15007, and the drive as it was, so that record and count agree
// also after a later clear.
TEST_F(LifeTest, FailedUnloadLeavesDriveAndCountAsTheyWere)
{
    AddMedium(life_Medium("T1", m_pool1, "LIB1", "SNT1", "D1"));
    // Found by name, the agent answers the re-inventory of all libraries that follows each
    // failure.
    ipc_Corba::Register(ipc_Corba::PathLA("h1", "LIB1"), m_laRef.in());
    ipc_Corba::Register(ipc_Corba::PathLA("host1", "Host"), m_laRef.in());
    m_script.Throw("Unload", tlx::i_ZynException(tlx::et_ZYN_ERROR, 15001, "robot", "jammed", 0));
    log_EventCapture ev;
    EXPECT_EQ(cat_CodeOf([&] { m_ref->DriveStatusSet("D1", dst_DISABLE_UNLOAD | dst_ERROR); }),
              ie_LA_OPERATION);
    bool evented = false;
    for (const log_Event& e : ev.Events())
    {
        evented =
            evented || (e.text == "Failed to change drive state - 18" && e.status == evt_ERROR);
    }
    EXPECT_TRUE(evented);
    EXPECT_EQ(m_script.Count("Unload"), 1u);
    // The remaining bit (0x2) is written; 0x4 of the first step is gone again.
    EXPECT_EQ(life_DriveStatus(DB(), "D1"), dst_ERROR);
    EXPECT_EQ(Available(), 2);
    EXPECT_EQ(m_rm->CountDrivesAvailable("LIB1"), 2);
    m_ref->DriveStatusClear("D1", dst_DISABLED | dst_DISABLE_UNLOAD | dst_ERROR);
    EXPECT_EQ(Available(), 3);
    EXPECT_EQ(m_rm->CountDrivesAvailable("LIB1"), 3);

    // Only 0x10: the drive ends with nothing, the count unchanged.
    m_script.Throw("Unload", tlx::i_ZynException(tlx::et_ZYN_ERROR, 15001, "robot", "jammed", 0));
    EXPECT_EQ(cat_CodeOf([&] { m_ref->DriveStatusSet("D1", dst_DISABLE_UNLOAD); }),
              ie_LA_OPERATION);
    EXPECT_EQ(life_DriveStatus(DB(), "D1"), 0u);
    EXPECT_EQ(Available(), 3);
    m_ref->DriveStatusClear("D1", dst_DISABLED);
    EXPECT_EQ(Available(), 3);
    EXPECT_EQ(m_rm->CountDrivesAvailable("LIB1"), 3);
    EXPECT_EQ(m_script.Count("IncFailedOp"), 2u);
    EXPECT_EQ(m_script.Count("Inventory"), 4u);
    ipc_Corba::Unregister(ipc_Corba::PathLA("h1", "LIB1"));
    ipc_Corba::Unregister(ipc_Corba::PathLA("host1", "Host"));
}

// A drive that is disabled already: no count changes; unload and service still run.
TEST_F(LifeTest, ServiceModeOnADisabledDriveAndWithoutAgent)
{
    AddMedium(life_Medium("T2", m_pool1, "LIB1", "SNT2", "D2"));
    m_ref->DriveStatusSet("D2", dst_DISABLED);
    ASSERT_EQ(Available(), 2);
    m_script.Clear();
    m_ref->DriveStatusSet("D2", dst_DISABLED | dst_SERVICE);
    EXPECT_EQ(life_DriveStatus(DB(), "D2"), dst_DISABLED | dst_SERVICE);
    EXPECT_EQ(Available(), 2);
    EXPECT_EQ(m_script.Count("Unload"), 1u);
    EXPECT_EQ(m_script.Count("ServiceDrive"), 1u);

    // No agent: the unload fails, nothing else changes.
    m_rm->Queue().m_SysState.UnRegisterLib("LIB1");
    cat_RegisterLib(*m_rm, m_lib1Key, "LIB1", 2, tlx::i_LibraryAgent::_nil());
    AddMedium(life_Medium("T3", m_pool1, "LIB1", "SNT3", "D1"));
    log_EventCapture ev;
    EXPECT_EQ(cat_CodeOf([&] { m_ref->DriveStatusSet("D1", dst_DISABLED); }), ie_LA_OPERATION);
    EXPECT_EQ(life_DriveStatus(DB(), "D1"), 0u);
    EXPECT_EQ(Available(), 2);
    bool evented = false;
    for (const log_Event& e : ev.Events())
    {
        evented = evented || e.text == "Failed to change drive state - 4";
    }
    EXPECT_TRUE(evented);
}

TEST_F(LifeTest, PoolOfflineClearWakesThePoolMonitor)
{
    m_ref->MediaPoolStatusSet(m_pool1.c_str(), 0x3);
    EXPECT_EQ(m_rm->m_poolWakes.load(), 0);
    m_ref->MediaPoolStatusClear(m_pool1.c_str(), 0x2);
    EXPECT_EQ(m_rm->m_poolWakes.load(), 0);
    tlx::i_MediaPool_t_var p = m_ref->SelectMediaPoolbyUUID(m_pool1.c_str());
    EXPECT_EQ(p->status, pst_OFFLINE);
    m_ref->MediaPoolStatusSet(m_pool1.c_str(), 0x2);
    m_ref->MediaPoolStatusClear(m_pool1.c_str(), 0x3);
    EXPECT_EQ(m_rm->m_poolWakes.load(), 1);
    p = m_ref->SelectMediaPoolbyUUID(m_pool1.c_str());
    EXPECT_EQ(p->status, 0u);
}

// ---- location events ----

TEST_F(LifeTest, EjectedMediumLeavesItsDriveInTheCache)
{
    tlx::i_Drive_t_var d1 = m_ref->SelectDrive("D1");
    AddMedium(life_Medium("E1", m_pool1, "LIB1", "SNE1", "D1"));
    // The cache holds the side now in D1.
    tlx::i_DriveHWInfoSeq_t info = m_rm->HWInfoCache().GetDriveHWInfo();
    for (CORBA::ULong i = 0; i < info.length(); ++i)
    {
        if (info[i].drvKey == d1->driveKey)
        {
            info[i].currMedSide.mediumKey = 77;
            info[i].currMedSide.medVolNr = 2;
            m_rm->HWInfoCache().SetDriveHWInfo(info[i]);
        }
    }
    m_ref->MediumEjected("E1");
    info = m_rm->HWInfoCache().GetDriveHWInfo();
    bool seen = false;
    for (CORBA::ULong i = 0; i < info.length(); ++i)
    {
        if (info[i].drvKey == d1->driveKey)
        {
            seen = true;
            EXPECT_EQ(info[i].lastMedSide.mediumKey, 77u);
            EXPECT_EQ(info[i].lastMedSide.medVolNr, 2);
            EXPECT_EQ(info[i].currMedSide.mediumKey, 0u);
            EXPECT_EQ(info[i].currMedSide.medVolNr, 0);
        }
        else
        {
            EXPECT_EQ(info[i].lastMedSide.mediumKey, 0u);
        }
    }
    EXPECT_TRUE(seen);
    EXPECT_EQ(m_rm->m_poolWakes.load(), 1);
    tlx::i_Medium_t_var e = m_ref->SelectMedium("E1");
    EXPECT_STREQ(e->driveName.in(), "");
    EXPECT_STREQ(e->libraryName.in(), "");

    // In no drive (key 0): the cache stays, the pool monitor is woken all the same.
    m_ref->MediumEjected("M1");
    const tlx::i_DriveHWInfoSeq_t after = m_rm->HWInfoCache().GetDriveHWInfo();
    for (CORBA::ULong i = 0; i < after.length(); ++i)
    {
        EXPECT_EQ(after[i].lastMedSide.mediumKey, info[i].lastMedSide.mediumKey);
    }
    EXPECT_EQ(m_rm->m_poolWakes.load(), 2);

    // A drive the cache does not hold: nothing changes there.
    tlx::i_Drive_t extra = cat_Drive("DX", "LIB1", "9");
    {
        // the cache is not refreshed for this drive
        i_ResourceManager_i::RunMark verification(*m_rm, i_ResourceManager_i::Run_e::VERIFICATION);
        m_ref->AddDrive(extra);
    }
    AddMedium(life_Medium("E2", m_pool1, "LIB1", "SNE2", "DX"));
    m_ref->MediumEjected("E2");
    EXPECT_EQ(m_rm->HWInfoCache().GetDriveHWInfo().length(), after.length());

    // Without library agents neither the queue nor the pool monitor is woken.
    g_cmn.envVar.operMode = TLX_NO_LA_MODE;
    m_ref->MediumEjected("E2");
    EXPECT_EQ(m_rm->m_poolWakes.load(), 3);
}

TEST_F(LifeTest, PoolMovesAndUnusableMedia)
{
    AddPool(life_Pool("Scratch", 4, "", ""));
    m_ref->MediumToScratchPool("M1");
    tlx::i_Medium_t_var m = m_ref->SelectMedium("M1");
    EXPECT_STRNE(m->poolUUIDString.in(), m_pool1.c_str());
    EXPECT_EQ(m_rm->m_poolWakes.load(), 1);
    g_cmn.envVar.operMode = TLX_NO_LA_MODE;
    m_ref->MediumToBackupPool("M1"); // no backup pool: never asked in this mode
    EXPECT_EQ(m_rm->m_poolWakes.load(), 1);
    g_cmn.envVar.operMode = TLX_NORMAL_MODE;

    life_SetMediumStatus(DB(), "M1", 0x8001 | rmdb_MEDIUM_NOT_IN_POOL_LIBRARY);
    log_EventCapture ev;
    m_ref->SetMediumUnusable("M1");
    EXPECT_EQ(life_MediumStatus(DB(), "M1"), rmdb_MEDIUM_UNUSABLE);
    ASSERT_EQ(ev.Count(), 1u);
    EXPECT_EQ(ev.Events()[0].text, "Marking medium as Unusable. Barcode : M1");
    EXPECT_EQ(ev.Events()[0].status, evt_WARNING);
    EXPECT_EQ(m_rm->m_poolWakes.load(), 1);
    EXPECT_EQ(m_rm->m_queueWakes.load(), 0);
}

// SetMediumUnusable racing loads of the same medium: the word ends 0x4, the last location stays.
TEST_F(LifeTest, UnusableRacingLoadsKeepsTheLastLocation)
{
    life_SetMediumStatus(DB(), "M1", 0x8001);
    std::atomic<bool> stop{false};
    std::atomic<int> lost{0};
    std::thread loader(
        [&]
        {
            int k = 0;
            while (!stop)
            {
                const bool first = (k++ % 2) == 0;
                m_ref->MediumLoaded("LIB1", "M1", first ? "1" : "2", false);
                tlx::i_Medium_t_var m = m_ref->SelectMedium("M1");
                if (S(m->driveName.in()) != (first ? "D1" : "D2"))
                {
                    ++lost;
                }
            }
            m_ref->MediumLoaded("LIB1", "M1", "2", false);
        });
    for (int i = 0; i < 50; ++i)
    {
        m_ref->SetMediumUnusable("M1");
    }
    stop = true;
    loader.join();
    m_ref->SetMediumUnusable("M1");
    tlx::i_Medium_t_var m = m_ref->SelectMedium("M1");
    EXPECT_EQ(m->status, rmdb_MEDIUM_UNUSABLE);
    EXPECT_STREQ(m->driveName.in(), "D2");
    EXPECT_EQ(lost.load(), 0);
}

TEST_F(LifeTest, EnteredMediumChecksPoolLibrariesOnlyWhenTheDatabaseSaysSo)
{
    tlx::i_MediaPool_t_var pool = m_ref->SelectMediaPoolbyUUID(m_pool1.c_str());
    pool->sourceLibrary = "Host";
    m_ref->UpdateMediaPool(pool.in());
    dbo_TogglePoolPerLibrary(DB(), true).Execute();
    // Known and in its pool's library: result true, no check.
    AddMedium(life_Medium("N1", m_pool1, "", "SNN1"));
    dbo_AddSlot(life_Slot("Host", "h5"), DB()).Execute();
    tlx::i_Slot_t s = life_Slot("Host", "h5");
    CORBA::Boolean trig = true;
    EXPECT_TRUE(m_ref->MediumEntered("N1", "", s, 1, trig));
    EXPECT_EQ(m_rm->m_poolWakes.load(), 1);
    EXPECT_EQ(life_MediumStatus(DB(), "M1"), 0u); // M1 lies in LIB1 but was not checked
    // Entered into another library: false, and the check marks both media outside.
    dbo_AddSlot(life_Slot("LIB1", "l7"), DB()).Execute();
    tlx_Alert::AlertCapture alerts;
    EXPECT_FALSE(m_ref->MediumEntered("N1", "", life_Slot("LIB1", "l7"), 1, trig));
    EXPECT_EQ(life_MediumStatus(DB(), "M1") & rmdb_MEDIUM_NOT_IN_POOL_LIBRARY,
              rmdb_MEDIUM_NOT_IN_POOL_LIBRARY);
    EXPECT_EQ(life_MediumStatus(DB(), "N1") & rmdb_MEDIUM_NOT_IN_POOL_LIBRARY,
              rmdb_MEDIUM_NOT_IN_POOL_LIBRARY);
    EXPECT_EQ(alerts.Count(), 2u);
    EXPECT_EQ(m_rm->m_poolWakes.load(), 2);
}

// Which media the pool-library check marks and clears, with its events and alerts.
TEST_F(LifeTest, PoolLibraryCheckTable)
{
    tlx::i_MediaPool_t_var pool = m_ref->SelectMediaPoolbyUUID(m_pool1.c_str());
    pool->sourceLibrary = "Host";
    m_ref->UpdateMediaPool(pool.in());
    const S scratch = AddPool(life_Pool("ScratchX", 4, "", "Host"));
    AddMedium(life_Medium("A1", m_pool1, "Host", "SA1"));             // in place
    AddMedium(life_Medium("A2", m_pool1, "LIB1", "SA2"));             // outside
    AddMedium(life_Medium("A3", m_pool1, "LIB1", "SA3", "", 0x1001)); // marked
    AddMedium(life_Medium("A4", m_pool1, "", "SA4", "", 0x1000));     // offline
    AddMedium(life_Medium("A5", m_pool2, "LIB1", "SA5", "", 0x1000)); // no source
    AddMedium(life_Medium("A6", scratch, "LIB1", "SA6", "", 0x1000)); // not data
    struct Case
    {
        bool perLibrary;
        std::vector<std::pair<S, uint32_t>> after;
        size_t sets, resets;
    };
    const Case cases[] = {
        {true,
         {{"M1", 0x1000},
          {"A1", 0},
          {"A2", 0x1000},
          {"A3", 0x1001},
          {"A4", 0},
          {"A5", 0},
          {"A6", 0x1000}},
         2,
         2},
        {false,
         {{"M1", 0}, {"A1", 0}, {"A2", 0}, {"A3", 0x1}, {"A4", 0}, {"A5", 0}, {"A6", 0x1000}},
         0,
         3},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.perLibrary);
        dbo_TogglePoolPerLibrary(DB(), c.perLibrary).Execute();
        tlx_Alert::AlertCapture alerts;
        log_EventCapture ev;
        m_rm->VerifyMediaPoolLibraries();
        for (const auto& a : c.after)
        {
            EXPECT_EQ(life_MediumStatus(DB(), a.first), a.second) << a.first;
        }
        size_t sets = 0, resets = 0;
        for (const auto& a : alerts.Alerts())
        {
            EXPECT_EQ(a.Get("STATUS"), tlx_MediaStatusToText(0x1000));
            (a.type == tlx_Alert::MEDIUM_STATUS_SET ? sets : resets)++;
        }
        EXPECT_EQ(sets, c.sets);
        EXPECT_EQ(resets, c.resets);
        EXPECT_EQ(ev.Count(), c.sets + c.resets);
        for (const log_Event& e : ev.Events())
        {
            EXPECT_TRUE(e.text == "Setting media status flags : " + tlx_MediaStatusToText(0x1000) ||
                        e.text == "Clearing media status flags : " + tlx_MediaStatusToText(0x1000))
                << e.text;
        }
        // Once more: everything in place, nothing to do.
        tlx_Alert::AlertCapture again;
        m_rm->VerifyMediaPoolLibraries();
        EXPECT_EQ(again.Count(), 0u);
    }
}

// ---- background recall ----

// Limits from the usable drives and the reserved recall drives of "latest".
TEST_F(LifeTest, BackgroundRecallLimits)
{
    struct Case
    {
        int32_t reserved;
        uint32_t hostDriveBits; // set on HD2
        int32_t maxHost, maxAttached;
    };
    const Case cases[] = {{1, 0, 1, 2},
                          {1, dst_ERROR, 0, 2},
                          {3, 0, -1, 0},
                          {1, dst_DISABLED, 0, 2},
                          {2, dst_DISABLE_UNLOAD, -1, 1},
                          {0, dst_SERVICE, 1, 3},
                          {1, dst_IN_USE, 1, 2}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.reserved);
        SCOPED_TRACE(c.hostDriveBits);
        life_WriteLatest(c.reserved);
        bool dec = false;
        int32_t key = 0;
        dbo_DriveStatusClear("HD2", ~0u, dec, key, DB()).Execute();
        dbo_DriveStatusSet("HD2", c.hostDriveBits, dec, key, DB()).Execute();
        m_rm->InitialiseBackgroundRecall();
        m_ref->MediumStatusSet("M1", rmdb_MEDIUM_BG_RECALL);
        const auto st = m_rm->GetBgRecallState();
        EXPECT_EQ(st.maxHost, c.maxHost);
        EXPECT_EQ(st.maxAttached, c.maxAttached);
        // Not computed again while the list holds an entry.
        life_WriteLatest(0);
        m_ref->MediumStatusSet("M1", rmdb_MEDIUM_BG_RECALL);
        EXPECT_EQ(m_rm->GetBgRecallState().maxHost, c.maxHost);
        life_SetMediumStatus(DB(), "M1", 0);
    }
}

// Two usable "Host" drives and one reserved: one "Host" medium at a time; others of other
// libraries count apart; keys are served in ascending order; scans, offline media and other
// partitions are passed over.
TEST_F(LifeTest, ReservationsFollowKeyOrderLimitsAndStates)
{
    // Entered in this order; keys ascend with the order of adding.
    const tlx::i_DBKey_t h1 = AddMedium(life_Medium("H1", m_pool1, "Host", "SH1"));
    const tlx::i_DBKey_t h2 = AddMedium(life_Medium("H2", m_pool1, "Host", "SH2"));
    const tlx::i_DBKey_t scan = AddMedium(life_Medium("SC", m_pool1, "Host", "SSC", "", 0x40));
    const tlx::i_DBKey_t off = AddMedium(life_Medium("OF", m_pool1, "", "SOF"));
    const tlx::i_DBKey_t other = AddMedium(life_Medium("O2", m_pool2, "LIB1", "SO2"));
    for (const char* bc : {"OF", "SC", "H2", "O2", "H1", "M1"})
    {
        m_ref->MediumStatusSet(bc, rmdb_MEDIUM_BG_RECALL);
    }
    const tlx::i_DBKey_t m1 = KeyOf("M1");
    EXPECT_EQ(ListKeys(), (std::vector<tlx::i_DBKey_t>{m1, h1, h2, scan, off, other}));

    tlx::i_DBKey_t key = 9;
    tlx::i_Index_t vol = 9;
    EXPECT_FALSE(m_ref->ReserveBckgrndRecallResource("P1", key, vol));
    EXPECT_EQ(key, m1); // attached: limit 2
    EXPECT_FALSE(m_ref->ReserveBckgrndRecallResource("P1", key, vol));
    EXPECT_EQ(key, h1);
    EXPECT_EQ(vol, 1);
    // "Host" at its limit, the rest awaits a scan or is offline.
    EXPECT_FALSE(m_ref->ReserveBckgrndRecallResource("P1", key, vol));
    EXPECT_EQ(key, 0u);
    auto st = m_rm->GetBgRecallState();
    EXPECT_EQ(st.counterHost, 1);
    EXPECT_EQ(st.counterAttached, 1);
    // A partition without entries: "list empty".
    EXPECT_TRUE(m_ref->ReserveBckgrndRecallResource("P9", key, vol));
    EXPECT_EQ(key, 0u);
    EXPECT_EQ(vol, -1);

    m_ref->ReleaseBckgrndRecallResource("P1", h1);
    EXPECT_FALSE(m_ref->ReserveBckgrndRecallResource("P1", key, vol));
    EXPECT_EQ(key, h2);
    EXPECT_FALSE(m_ref->ReserveBckgrndRecallResource("P2", key, vol));
    EXPECT_EQ(key, other);
    st = m_rm->GetBgRecallState();
    EXPECT_EQ(st.counterHost, 1);
    EXPECT_EQ(st.counterAttached, 2);
    EXPECT_EQ(ListKeys(), (std::vector<tlx::i_DBKey_t>{scan, off}));
}

// Releases lower only what a reservation raised, in the class it was counted in.
TEST_F(LifeTest, ReleaseLowersOnlyAReservationMade)
{
    const tlx::i_DBKey_t h1 = AddMedium(life_Medium("H1", m_pool1, "Host", "SH1"));
    m_ref->MediumStatusSet("H1", rmdb_MEDIUM_BG_RECALL);
    tlx::i_DBKey_t key = 0;
    tlx::i_Index_t vol = 0;
    m_ref->ReserveBckgrndRecallResource("P1", key, vol);
    ASSERT_EQ(key, h1);
    const tlx::i_DBKey_t m1 = KeyOf("M1");
    log_ErrorCapture err;
    m_ref->ReleaseBckgrndRecallResource("P1", m1); // never reserved
    m_ref->ReleaseBckgrndRecallResource("P1", 4242);
    auto st = m_rm->GetBgRecallState();
    EXPECT_EQ(st.counterHost, 1);
    EXPECT_EQ(st.counterAttached, 0);
    EXPECT_EQ(err.Lines().size(), 2u);
    // Moved to another library after the reservation: its own class is lowered.
    m_ref->MediumLoaded("LIB1", "H1", "1", false);
    m_ref->ReleaseBckgrndRecallResource("P1", h1);
    st = m_rm->GetBgRecallState();
    EXPECT_EQ(st.counterHost, 0);
    EXPECT_EQ(st.counterAttached, 0);
    m_ref->ReleaseBckgrndRecallResource("P1", h1); // twice: the second changes nothing
    EXPECT_EQ(m_rm->GetBgRecallState().counterHost, 0);
}

// Initialising forgets the reservations with the counters: a release of one made before changes
// no counter (it would go below zero or lower a later reservation).
TEST_F(LifeTest, InitialiseForgetsReservationsMadeBefore)
{
    m_ref->MediumStatusSet("M1", rmdb_MEDIUM_BG_RECALL);
    tlx::i_DBKey_t key = 0;
    tlx::i_Index_t vol = 0;
    EXPECT_FALSE(m_ref->ReserveBckgrndRecallResource("P1", key, vol));
    ASSERT_EQ(key, KeyOf("M1"));
    ASSERT_EQ(m_rm->GetBgRecallState().counterAttached, 1);
    m_rm->InitialiseBackgroundRecall();
    EXPECT_EQ(m_rm->GetBgRecallState().counterAttached, 0);
    // Rebuilt from the stored bit: reserved anew, then the old release arrives twice.
    EXPECT_FALSE(m_ref->ReserveBckgrndRecallResource("P1", key, vol));
    ASSERT_EQ(key, KeyOf("M1"));
    m_ref->ReleaseBckgrndRecallResource("P1", key);
    log_ErrorCapture err;
    m_ref->ReleaseBckgrndRecallResource("P1", key);
    EXPECT_EQ(m_rm->GetBgRecallState().counterAttached, 0);
    EXPECT_EQ(err.Lines().size(), 1u);
}

// A medium removed while in the list is dropped (warning) and blocks its partition no longer;
// the reset empties the list, clears the bits and leaves the counters.
TEST_F(LifeTest, RemovedMediumAndReset)
{
    AddMedium(life_Medium("R1", m_pool1, "LIB1", "SR1"));
    m_ref->MediumStatusSet("R1", rmdb_MEDIUM_BG_RECALL);
    m_ref->MediumStatusSet("M1", rmdb_MEDIUM_BG_RECALL);
    m_ref->RemoveMedium("M1");
    log_ErrorCapture err;
    tlx::i_DBKey_t key = 0;
    tlx::i_Index_t vol = 0;
    EXPECT_FALSE(m_ref->ReserveBckgrndRecallResource("P1", key, vol));
    EXPECT_EQ(key, KeyOf("R1"));
    EXPECT_EQ(err.Lines().size(), 1u);

    AddMedium(life_Medium("R2", m_pool1, "LIB1", "SR2", "", 0x18000));
    dbo_MediumVolStatusChange("R2-v1", 0, 0xC0, DB()).Execute();
    AddMedium(life_Medium("R3", m_pool1, "", "SR3", "", 0x8000));
    AddMedium(life_Medium("R4", m_pool2, "LIB1", "SR4", "", 0x10000));
    tlx::StringList_var on, offl, done;
    m_ref->SelectBackgroundRecallMedia(on.out(), offl.out(), done.out());
    ASSERT_EQ(on->length(), 2u); // R1 is reserved and still has its bit
    EXPECT_STREQ(on[0], "R1");
    EXPECT_STREQ(on[1], "R2");
    ASSERT_EQ(offl->length(), 1u);
    EXPECT_STREQ(offl[0], "R3");
    ASSERT_EQ(done->length(), 1u);
    EXPECT_STREQ(done[0], "R4");
    m_ref->SelectBackgroundRecallMediaPart("P2", on.out(), offl.out(), done.out());
    EXPECT_EQ(on->length() + offl->length(), 0u);
    EXPECT_EQ(done->length(), 1u);
    EXPECT_EQ(
        cat_CodeOf(
            [&]
            { m_ref->SelectBackgroundRecallMediaPart("P9", on.out(), offl.out(), done.out()); }),
        rmdb_NOT_FOUND);

    // Rebuilt from the stored bits: R1 (still 0x8000), R2, R3; a medium of no partition is left
    // out (warning event) and keeps none of the others out.
    AddMedium(life_Medium("R0", m_poolNP, "LIB1", "SR0", "", 0x8000));
    {
        log_EventCapture ev;
        m_rm->InitialiseBackgroundRecall();
        EXPECT_EQ(ev.Count(), 1u);
    }
    EXPECT_EQ(ListKeys().size(), 3u);
    m_ref->ReserveBckgrndRecallResource("P1", key, vol);
    m_rm->ResetWakes();
    m_ref->ResetBackgroundRecall();
    EXPECT_TRUE(ListKeys().empty());
    for (const char* bc : {"R0", "R1", "R2", "R3", "R4"})
    {
        EXPECT_EQ(life_MediumStatus(DB(), bc) & 0x18000, 0u) << bc;
    }
    EXPECT_EQ(life_Vol(DB(), "R2-v1").status, 0u);
    EXPECT_EQ(m_rm->m_queueWakes.load(), 8); // R0, R1, R2 (twice), R3, R4, two volume bits
    EXPECT_EQ(m_rm->GetBgRecallState().counterAttached, 1);
}

// No partition for the medium: left out with a warning, the call succeeds. An empty serial
// number is not looked up: the medium's pool names the partition.
TEST_F(LifeTest, PartitionOfAListedMedium)
{
    AddMedium(life_Medium("X1", m_poolNP, "LIB1", "SX1"));
    AddMedium(life_Medium("X2", m_pool2, "LIB1", ""));
    AddMedium(life_Medium("X3", m_poolNP, "LIB1", ""));
    AddMedium(life_Medium("X4", "", "LIB1", "")); // in no pool
    log_EventCapture ev;
    m_ref->MediumStatusSet("X1", rmdb_MEDIUM_BG_RECALL | rmdb_MEDIUM_UNUSABLE);
    EXPECT_EQ(life_MediumStatus(DB(), "X1"), 0x8004u);
    EXPECT_EQ(m_rm->m_poolWakes.load(), 1);
    EXPECT_TRUE(ListKeys().empty());
    ASSERT_EQ(ev.Count(), 1u);
    EXPECT_EQ(ev.Events()[0].status, evt_WARNING);
    m_ref->MediumStatusSet("X2", rmdb_MEDIUM_BG_RECALL);
    const auto st = m_rm->GetBgRecallState();
    ASSERT_EQ(st.media.size(), 1u);
    EXPECT_EQ(st.media[0].m_partName, "P2");
    m_ref->MediumStatusSet("X3", rmdb_MEDIUM_BG_RECALL);
    m_ref->MediumStatusSet("X4", rmdb_MEDIUM_BG_RECALL);
    EXPECT_EQ(ListKeys().size(), 1u);
    EXPECT_EQ(ev.Count(), 3u);
    CORBA::Boolean ok = false;
    tlx::i_Partition_t_var p = m_ref->RMSelectPartitionByMediaSN("SN1", ok);
    EXPECT_TRUE(ok);
    EXPECT_STREQ(p->partitionName.in(), "P1");
    p = m_ref->RMSelectPartitionByMediaSN("none", ok);
    EXPECT_FALSE(ok);
}

// ---- the queue follows the clears ----

class LifeQueueTest : public LifeTest
{
protected:
    void SetUp() override
    {
        LifeTest::SetUp();
        rm_SysState& st = m_rm->Queue().m_SysState;
        st.Init(0, 0, 0, 0, 0, 0, 0, 10, 10, 10, 10, 10, 0, 0, 0, 0, 0, 1, 1, 1);
        st.RegisterLib(rm_LibraryStatus(m_lib1Key, "LIB1", 3, 3, 3, 3, 3, 3, 0, 3, m_laRef.in(),
                                        m_rm->Queue().Host()));
        m_rm->Queue().UpdatePM(rm_PartitionStatus("P1", 2, 2, 2, 2, 2, 2, 0, 0, 0, 0, 0, 0, 1, 1, 1,
                                                  1, 1, 1, 1, 4, false, "", m_rm->Queue().Host()));
        tlx::i_DriveHost_t h{};
        for (const char* d : {"D1", "D2", "D3"})
        {
            h.driveName = d;
            h.host = "dh";
            h.controlDevice = (S("/dev/") + d).c_str();
            m_ref->AddDriveHost(h);
        }
        m_rm->Queue().Init(100, 1, 1);
    }
    // Gives back the first resource assigned to a_job.
    void Release(peer_Job_i& a_job)
    {
        tlx::i_JobParams_var jp = a_job.GetJobParams();
        m_ref->ReleaseResource(jp.in(), a_job.Assigned().at(0));
    }
    // A recall of M1's volume 1; answered on the job's reference.
    peer_Job_i* AskRecall(uint64_t a_id)
    {
        tlx::i_JobParams jp{};
        ipc_Init::JobParamsInit(jp);
        jp.jobID = a_id;
        jp.partName = "P1";
        jp.jobType = tlx::job_RECALL;
        jp.startTime = static_cast<CORBA::Long>(time(nullptr));
        auto* job = new peer_Job_i(jp);
        tlx::i_Job_var ref = job->_this();
        rm_Resource_t r;
        r.barcode = "M1";
        r.medVolNr = 1;
        r.resRequested = true;
        m_ref->GetRecallResources(ref.in(), jp, r.Convert2Corba());
        return job;
    }
};

TEST_F(LifeQueueTest, RecallWaitingOnAnUnusableMediumOrDisabledDrivesIsGrantedAfterTheClear)
{
    m_ref->MediumStatusSet("M1", rmdb_MEDIUM_UNUSABLE);
    peer_Job_i* job = AskRecall(1);
    EXPECT_FALSE(job->WaitFor(1, 2));
    m_ref->MediumStatusClear("M1", rmdb_MEDIUM_UNUSABLE);
    ASSERT_TRUE(job->WaitFor(1, 20)); // the queue's own period is 60 s
    ASSERT_EQ(job->Assigned().size(), 1u);
    Release(*job);

    // Both drives of the medium's family disabled; the library keeps one usable drive (D3, of
    // another family), so the request waits instead of failing for want of online drives.
    for (const char* d : {"D1", "D2"})
    {
        m_ref->DriveStatusSet(d, dst_DISABLED);
    }
    EXPECT_EQ(Available(), 1);
    peer_Job_i* job2 = AskRecall(2);
    EXPECT_FALSE(job2->WaitFor(1, 2)) << (job2->FailCodes().empty() ? 0 : job2->FailCodes()[0]);
    m_ref->DriveStatusClear("D2", dst_DISABLED);
    ASSERT_TRUE(job2->WaitFor(1, 20));
    ASSERT_EQ(job2->Assigned().size(), 1u);
    EXPECT_STREQ(job2->Assigned().at(0)[0].driveCtrlDevice.in(), "/dev/D2");
    Release(*job2);
    for (peer_Job_i* j : {job, job2})
    {
        Deactivate(j);
        j->_remove_ref();
    }
}

} // namespace
