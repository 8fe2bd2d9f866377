/*
 * Checks how rm_PartitionStatus counts drives against one overall limit and the limits of the job
 * classes. Part builds a partition where only the overall, recall and migration limits vary; the
 * cases then reserve and release and look at the answers and counters. The overall check comes
 * first and the job type is looked at after it. A refused reservation or a failing release leaves
 * the counters as they were.
 */
#include <gtest/gtest.h>

#include "rm_sched_test_util.h"

namespace
{

rm_PartitionStatus Part(uint32_t a_max, uint32_t a_recall, uint32_t a_mig)
{
    return rm_PartitionStatus("p", a_max, a_recall, a_mig, 5, 5, 5, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5,
                              6, 7, 10, false, "", nullptr);
}

TEST(rm_PartitionStatus, OverallLimitRefusesBeforeClass)
{
    rm_PartitionStatus p = Part(2, 4, 4);
    EXPECT_TRUE(p.Reserve(tlx::job_RECALL, 2));
    EXPECT_FALSE(p.Reserve(tlx::job_RECALL, 1));
    EXPECT_EQ(p.GetDrivesInUse(), 2u);
    EXPECT_EQ(p.GetDrivesInUseRecall(), 2u);
}

TEST(rm_PartitionStatus, LimitReachedOnlyWhenExceeded)
{
    rm_PartitionStatus p = Part(10, 2, 2);
    EXPECT_TRUE(p.Reserve(tlx::job_MIGRATION, 1));
    EXPECT_TRUE(p.Reserve(tlx::job_MIGRATION, 1));
    // 1 + 1 reached the limit of 2 exactly and was accepted; a third drive would make 3.
    EXPECT_FALSE(p.Reserve(tlx::job_MIGRATION, 1));
}

TEST(rm_PartitionStatus, BackgroundRecallCountsOverallOnly)
{
    rm_PartitionStatus p = Part(3, 0, 0);
    EXPECT_TRUE(p.Reserve(tlx::job_BCKGRND_RECALL, 1));
    EXPECT_EQ(p.GetDrivesInUse(), 1u);
    EXPECT_EQ(p.GetDrivesInUseRecall(), 0u);
    p.Release(tlx::job_BCKGRND_RECALL, 1);
    EXPECT_EQ(p.GetDrivesInUse(), 0u);
}

TEST(rm_PartitionStatus, UnknownTypeRaisesOnlyWithRoom)
{
    rm_PartitionStatus p = Part(1, 1, 1);
    try
    {
        p.Reserve(tlx::job_MIGCOPY, 1);
        FAIL();
    }
    catch (const zyn_InternalError& e)
    {
        EXPECT_EQ(e.GetError(), ie_NOJOBTYPE);
    }
    EXPECT_TRUE(p.Reserve(tlx::job_RECALL, 1));
    // The overall limit of 1 is used up, so the unknown type is not examined and no error is
    // raised.
    EXPECT_FALSE(p.Reserve(tlx::job_MIGCOPY, 1));
}

TEST(rm_PartitionStatus, ReleaseMoreThanHeldRaises9004AndChangesNothing)
{
    struct Case
    {
        tlx::i_JobType_e type;
        uint32_t number;
        const char* text;
    };
    // One drive of the class plus two background recalls make three in use. Releasing 2 passes the
    // overall check and fails against the class count of 1; releasing 4 fails the overall check.
    // The texts differ in a leading blank and are compared exactly.
    const Case cases[] = {
        {tlx::job_RECALL, 2, "Partition Status:Can not release more drives than allocated"},
        {tlx::job_MIGRATION, 2, " Partition Status:Can not release more drives than allocated"},
        {tlx::job_RECALL, 4, " Partition Status:Can not release more drives than allocated"},
    };
    for (const Case& c : cases)
    {
        rm_PartitionStatus p = Part(10, 5, 5);
        ASSERT_TRUE(p.Reserve(c.type, 1));
        ASSERT_TRUE(p.Reserve(tlx::job_BCKGRND_RECALL, 2));
        try
        {
            p.Release(c.type, c.number);
            FAIL();
        }
        catch (const zyn_Error& e)
        {
            EXPECT_EQ(e.GetError(), ie_RELEASEERR);
            EXPECT_EQ(e.GetContext(), c.text);
        }
        EXPECT_EQ(p.GetDrivesInUse(), 3u);
    }
}

TEST(rm_PartitionStatus, UpdateKeepsCountersTakesLimits)
{
    rm_PartitionStatus p = Part(10, 5, 5);
    ASSERT_TRUE(p.Reserve(tlx::job_RECALL, 3));
    p.Update(Part(2, 1, 1));
    EXPECT_EQ(p.GetDrivesInUseRecall(), 3u);
    // Three held exceed the new limits, which blocks further reservations but not the release.
    EXPECT_FALSE(p.Reserve(tlx::job_RECALL, 1));
    p.Release(tlx::job_RECALL, 3);
    EXPECT_TRUE(p.Reserve(tlx::job_RECALL, 1));
}

TEST(rm_PartitionStatus, ShortFormHasNoClassLimits)
{
    rm_PartitionStatus p("dummyName", 255, 255, "pw", nullptr);
    EXPECT_FALSE(p.Reserve(tlx::job_RECALL, 1));
    EXPECT_FALSE(p.Reserve(tlx::job_MAINT, 1));
    EXPECT_TRUE(p.Reserve(tlx::job_BCKGRND_RECALL, 1));
    EXPECT_EQ(p.GetPartitionPriority(), 255u);
}

} // namespace
