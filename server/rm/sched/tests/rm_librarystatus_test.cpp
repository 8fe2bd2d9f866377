/*
 * Exercises the drive accounting of rm_LibraryStatus: Reserve takes drives for a job type and
 * answers whether they fitted, Release gives them back, and the getters show what is held. The
 * cases about drives kept for recalls depend on the global run mode, so they pin it with RunMode
 * before building the library. Each case builds its own library, so no counters carry over.
 */
#include <gtest/gtest.h>

#include "rm_sched_test_util.h"
#include "tlx_alert.h"

namespace
{

// Sets the global run mode for one scope and restores it on exit, even when an ASSERT returns
// early. It must be a named local: a temporary would restore the mode at once.
struct RunMode
{
    explicit RunMode(tlx_run_mode_e a_m) : old(g_cmn.envVar.runMode) { g_cmn.envVar.runMode = a_m; }
    ~RunMode() { g_cmn.envVar.runMode = old; }
    tlx_run_mode_e old;
};

TEST(rm_LibraryStatus, RecallReserveWithheldFromOtherClasses)
{
    RunMode m(MODE_NORMAL);
    rm_LibraryStatus l = rm_TestLibrary(1, "L", 4, 4, 1);
    log_DebugCapture dbg(dbg_NORM);
    EXPECT_FALSE(l.Reserve(tlx::job_MIGRATION, 4));
    EXPECT_TRUE(dbg.Contains(" Reserved: 1"));
    EXPECT_TRUE(l.Reserve(tlx::job_MIGRATION, 3));
    rm_LibraryStatus r = rm_TestLibrary(1, "L", 4, 4, 1);
    EXPECT_TRUE(r.Reserve(tlx::job_RECALL, 4));
}

TEST(rm_LibraryStatus, UsedRecallReserveFreesTheRest)
{
    RunMode m(MODE_NORMAL);
    rm_LibraryStatus l = rm_TestLibrary(1, "L", 4, 4, 1);
    ASSERT_TRUE(l.Reserve(tlx::job_RECALL, 1));
    // The recall in use covers the reserve of 1, so the other three drives are open to migration:
    // 1 + 3 = 4.
    EXPECT_TRUE(l.Reserve(tlx::job_MIGRATION, 3));
    EXPECT_EQ(l.GetDrivesInUseAll(), 4);
}

TEST(rm_LibraryStatus, RecoveryRunModeKeepsNoRecallDrives)
{
    RunMode m(MODE_RECOVERY_SCRATCH);
    rm_LibraryStatus l = rm_TestLibrary(1, "L", 4, 4, 1);
    EXPECT_TRUE(l.Reserve(tlx::job_MIGRATION, 4));
}

TEST(rm_LibraryStatus, BackgroundRecallCountsInAdminGroup)
{
    RunMode m(MODE_NORMAL);
    rm_LibraryStatus l(1, "L", 4, 4, 4, 0, 4, 4, 0, 4, tlx::i_LibraryAgent::_nil(), nullptr);
    EXPECT_FALSE(l.Reserve(tlx::job_BCKGRND_RECALL, 1));
    EXPECT_TRUE(l.Reserve(tlx::job_RECALL, 1));
}

TEST(rm_LibraryStatus, InventoryIgnoresReserveAndLimits)
{
    RunMode m(MODE_NORMAL);
    rm_LibraryStatus l(1, "L", 4, 0, 0, 0, 0, 0, 2, 2, tlx::i_LibraryAgent::_nil(), nullptr);
    ASSERT_TRUE(l.Reserve(tlx::job_RECALL, 1));
    EXPECT_TRUE(l.Reserve(tlx::job_INVENTORY, 1));
    EXPECT_EQ(l.GetDrivesInUseAll(), 2);
    l.Release(tlx::job_INVENTORY, 1);
    EXPECT_EQ(l.GetDrivesInUseAll(), 1);
}

TEST(rm_LibraryStatus, UnknownTypeRaisesOnlyWhenDrivesPass)
{
    rm_LibraryStatus l = rm_TestLibrary(1, "L", 1);
    EXPECT_THROW(l.Reserve(tlx::job_MIGCOPY, 1), zyn_InternalError);
    ASSERT_TRUE(l.Reserve(tlx::job_RECALL, 1));
    // With the only drive taken, the drive check answers false before the type is looked at.
    EXPECT_FALSE(l.Reserve(tlx::job_MIGCOPY, 1));
}

TEST(rm_LibraryStatus, ReleaseMoreThanHeldRaisesAndKeepsCounters)
{
    rm_LibraryStatus l = rm_TestLibrary(1, "L", 4);
    ASSERT_TRUE(l.Reserve(tlx::job_RECALL, 1));
    EXPECT_THROW(l.Release(tlx::job_RECALL, 2), zyn_Error);
    ASSERT_TRUE(l.Reserve(tlx::job_MIGRATION, 2));
    // Three drives are held in total now, so a release of two fails only against the single
    // recall.
    EXPECT_THROW(l.Release(tlx::job_RECALL, 2), zyn_Error);
    EXPECT_EQ(l.GetDrivesInUseAll(), 3);
    EXPECT_EQ(l.GetDrivesInUseRecall(), 1);
}

TEST(rm_LibraryStatus, DecAtZeroStaysZero)
{
    rm_LibraryStatus l = rm_TestLibrary(1, "L", 0);
    l.DecDrivesAvailable();
    EXPECT_EQ(l.GetDrivesAvailable(), 0);
}

TEST(rm_LibraryStatus, AlertWhenAllDrivesKeptForRecalls)
{
    tlx_Alert::AlertCapture alerts;
    rm_LibraryStatus l = rm_TestLibrary(1, "L", 2, 4, 2);
    alerts.Clear();
    l.Reserve(tlx::job_RECALL, 1);
    EXPECT_GE(alerts.Count(), 1u);
}

TEST(rm_LibraryStatus, RefreshFromOtherKeepsKeyAndCounters)
{
    rm_LibraryStatus l = rm_TestLibrary(1, "L", 4);
    ASSERT_TRUE(l.Reserve(tlx::job_RECALL, 2));
    l.Refresh(rm_TestLibrary(9, "M", 6, 1));
    EXPECT_EQ(l.GetLibKey(), 1);
    EXPECT_EQ(l.GetLibName(), "M");
    EXPECT_EQ(l.GetDrivesInUseRecall(), 2);
    // Two more drives would fit beside the two in use out of 4 or 6, so the refusal shows that the
    // new limit of 1 was taken over.
    EXPECT_FALSE(l.Reserve(tlx::job_MIGRATION, 2));
}

} // namespace
