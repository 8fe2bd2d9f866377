#include <gtest/gtest.h>

#include "rm_sched_test_util.h"

namespace {

void InitState(rm_SysState& a_s, int32_t a_admin, uint32_t a_cloudMig = 2, uint32_t a_cloudRec = 2,
               uint32_t a_cloudAdmin = 1) {
    a_s.Init(0, 0, 0, 0, 0, 0, 0, a_admin, 2, 3, 4, 5, 0, 0, 0, 0, 0, a_cloudMig, a_cloudRec, a_cloudAdmin);
}

void RefreshState(rm_SysState& a_s, int32_t a_admin, uint32_t a_cloudRec) {
    a_s.Refresh(4, 4, 4, 4, 4, 4, 0, a_admin, 2, 3, 4, 5, 0, 0, 0, 0, 0, 2, a_cloudRec, 1);
}

TEST(rm_SysState, RefreshKeepsReadSectorPriorityAndCloudCounters) {
    rm_SysState s(nullptr);
    InitState(s, 30);
    ASSERT_TRUE(s.ReserveCloud(tlx::job_RECALL, 1));
    ASSERT_TRUE(s.ReserveCloud(tlx::job_RECALL, 1));
    RefreshState(s, 50, 1);
    EXPECT_EQ(s.GetAdminPriority(), 50);
    EXPECT_EQ(s.GetReadSectorPriority(), 30);
    EXPECT_FALSE(s.ReserveCloud(tlx::job_RECALL, 1));
    s.ReleaseCloud(tlx::job_RECALL, 2);
    EXPECT_TRUE(s.ReserveCloud(tlx::job_RECALL, 1));
}

TEST(rm_SysState, CloudLimitsAndBelowZero) {
    rm_SysState s(nullptr);
    InitState(s, 1);
    EXPECT_TRUE(s.ReserveCloud(tlx::job_MIGRATION, 1));
    EXPECT_TRUE(s.ReserveCloud(tlx::job_MIGRATION, 1));
    EXPECT_FALSE(s.ReserveCloud(tlx::job_MIGRATION, 1));
    EXPECT_THROW(s.ReserveCloud(tlx::job_RESYNC, 1), zyn_InternalError);
    log_EventCapture ev;
    s.ReleaseCloud(tlx::job_MIGRATION, 3);
    ASSERT_EQ(ev.Count(), 1u);
    EXPECT_EQ(ev.Events()[0].text, "Trying to release cloud migration connections below zero");
    EXPECT_EQ(s.GetCurrentCloudMigrations(), 0u);
}

TEST(rm_SysState, AdminCloudSlotsComeBackForEveryAdminType) {
    const tlx::i_JobType_e types[] = {tlx::job_ADMIN, tlx::job_BACKUP, tlx::job_INIT,
                                      tlx::job_RESYNC, tlx::job_SCAN, tlx::job_READSECTOR};
    rm_SysState s(nullptr);
    InitState(s, 1);
    for (tlx::i_JobType_e t : types) {
        ASSERT_TRUE(s.ReserveCloud(tlx::job_ADMIN, 1));
        s.ReleaseCloud(t, 1);
        EXPECT_EQ(s.GetCurrentCloudAdmin(), 0u) << t;
    }
}

TEST(rm_SysState, ReserveLibAndPartAllOrNothing) {
    rm_SysState s(nullptr);
    s.RegisterLib(rm_TestLibrary(1, "L1", 4));
    s.UpdatePM(rm_TestPartition("P", 1));
    EXPECT_TRUE(s.Reserve("P", "L1", tlx::job_RECALL, 1));
    EXPECT_FALSE(s.Reserve("P", "L1", tlx::job_RECALL, 1));
    EXPECT_EQ(s.GetLibStatus("L1").GetDrivesInUseAll(), 1);
    EXPECT_EQ(s.GetReleaseCnt(), 0);
    try {
        s.Reserve("Q", "L1", tlx::job_RECALL, 1);
        FAIL();
    } catch (const zyn_Error& e) {
        EXPECT_EQ(e.GetError(), ie_PARTSTATNF);
    }
    EXPECT_EQ(s.GetLibStatus("L1").GetDrivesInUseAll(), 1);
}

TEST(rm_SysState, ReserveInAllLibsSkipsRefusers) {
    rm_SysState s(nullptr);
    s.RegisterLib(rm_TestLibrary(1, "L1", 2));
    s.RegisterLib(rm_TestLibrary(2, "L2", 0));
    s.RegisterLib(rm_TestLibrary(3, "L3", 2));
    std::vector<int32_t> keys{99};
    auto names = s.ReserveInAllLibs(tlx::job_ADMIN, 1, keys);
    EXPECT_EQ(names, (std::vector<std::string>{"L1", "L3"}));
    EXPECT_EQ(keys, (std::vector<int32_t>{99, 1, 3}));
}

TEST(rm_SysState, ReleaseCountsOnlyValidNotifiedReleases) {
    rm_SysState s(nullptr);
    s.RegisterLib(rm_TestLibrary(1, "L1", 2));
    EXPECT_THROW(s.ReleaseLib("L1", tlx::job_RECALL, 1, true), zyn_Error);
    EXPECT_EQ(s.GetReleaseCnt(), 0);
    ASSERT_TRUE(s.ReserveLib("L1", tlx::job_RECALL, 1));
    s.ReleaseLib("L1", tlx::job_RECALL, 1, true);
    EXPECT_EQ(s.GetReleaseCnt(), 1);
    s.ResetReleaseCnt();
    EXPECT_EQ(s.GetReleaseCnt(), 0);
}

TEST(rm_SysState, ReleaseBothStepsAlwaysRun) {
    rm_SysState s(nullptr);
    s.RegisterLib(rm_TestLibrary(1, "L1", 2));
    s.UpdatePM(rm_TestPartition("P"));
    ASSERT_TRUE(s.ReservePart("P", tlx::job_MIGRATION, 1));
    log_ErrorCapture err;
    s.Release("P", "L1", tlx::job_MIGRATION, 1, true);
    EXPECT_EQ(s.GetPartStatus("P").GetDrivesInUseMig(), 0u);
    EXPECT_GE(err.Count(), 1u);
    s.Release("P", "nolib", tlx::job_MIGRATION, 1, true);
}

TEST(rm_SysState, PartitionRegistry) {
    rm_SysState s(nullptr);
    s.UpdatePM(rm_TestPartition("P", 2, 2));
    ASSERT_TRUE(s.ReservePart("P", tlx::job_RECALL, 2));
    s.UpdatePM(rm_TestPartition("P", 5, 5, 7));
    EXPECT_EQ(s.GetPartitionPriority("P"), 7);
    EXPECT_EQ(s.GetPartStatus("P").GetDrivesInUseRecall(), 2u);
    try {
        s.UnRegisterPM("X");
        FAIL();
    } catch (const zyn_Error& e) {
        EXPECT_EQ(e.GetError(), ie_PARTSTATNF);
        EXPECT_EQ(e.GetContext(), "Can not Un-Register non-existing partition");
    }
    s.UnRegisterPM("P");
    EXPECT_THROW(s.GetRecallPriority("P"), zyn_Error);
}

TEST(rm_SysState, LibraryRegistry) {
    rm_SysState s(nullptr);
    s.UnRegisterLib("none");
    try {
        s.GetLibraryKey("none");
        FAIL();
    } catch (const zyn_Error& e) {
        EXPECT_EQ(e.GetError(), ie_NO_RESOURCE_FOUND);
        EXPECT_EQ(e.GetContext(), "SysState: Did not found library 'none' in active library list.");
    }
    s.RegisterLib(rm_TestLibrary(1, "L1", 2));
    ASSERT_TRUE(s.ReserveLib("L1", tlx::job_RECALL, 1));
    s.RegisterLib(rm_TestLibrary(1, "L1new", 3));
    EXPECT_EQ(s.GetLibraryNames(), std::vector<std::string>{"L1new"});
    EXPECT_EQ(s.GetLibStatus("L1new").GetDrivesInUseAll(), 1);
    log_EventCapture ev;
    s.DecDrivesAvailable(42);
    ASSERT_EQ(ev.Count(), 1u);
    EXPECT_NE(ev.Events()[0].text.find("Failed to decrease number of available drives in library '(libkey = 42): "),
              std::string::npos);
    EXPECT_TRUE(s.IsAnyDriveFree());
}

TEST(rm_SysState, RefreshRecountsDrives) {
    rm_TestHost host;
    host.drivesAvailable["L1"] = 7;
    rm_SysState s(&host);
    s.RegisterLib(rm_TestLibrary(1, "L1", 2));
    RefreshState(s, 1, 1);
    EXPECT_EQ(s.GetDrivesAvailable("L1"), 7);
}

}  // namespace
