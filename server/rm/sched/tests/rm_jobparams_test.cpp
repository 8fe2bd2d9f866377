/*
 * Checks that copies of rm_JobParams hold the job reference independently, that the allocation
 * queue iterates from the highest key down, and that an IDL record's values survive conversion.
 */
#include <gtest/gtest.h>

#include "rm_sched_test_util.h"

namespace
{

TEST(rm_JobParams, CopiesHoldTheirOwnReference)
{
    rm_TestJob job(1);
    {
        rm_JobParams a = rm_TestRequest(1, tlx::job_RECALL, "P", 1, job.ref.in());
        {
            rm_JobParams b = a;
            EXPECT_FALSE(CORBA::is_nil(b.iJob.in()));
        }
        // The copy b is destroyed by now; had its end dropped the reference a holds, this call
        // could fail.
        EXPECT_NO_THROW(a.iJob->ReportResourcesOffline());
    }
    EXPECT_EQ(job.servant->OfflineReports(), 1u);
    rm_JobParams d;
    rm_JobParams e = d;
    EXPECT_TRUE(CORBA::is_nil(e.iJob.in()));
    EXPECT_TRUE(e.partName.empty());
    EXPECT_TRUE(e.m_resources.empty());
}

TEST(rm_JobParams, ContainerOrdersByKeyThenInsertion)
{
    rm_AllocQueue_t q;
    q.emplace(5, rm_TestRequest(1, tlx::job_ADMIN, ""));
    q.emplace(5, rm_TestRequest(2, tlx::job_ADMIN, ""));
    q.emplace(9, rm_TestRequest(3, tlx::job_ADMIN, ""));
    std::vector<uint64_t> ids;
    for (const auto& e : q)
    {
        ids.push_back(e.second.jobID);
    }
    // Job 3 was inserted last but leads with key 9; jobs 1 and 2 share key 5 and keep their
    // insertion order.
    EXPECT_EQ(ids, (std::vector<uint64_t>{3, 1, 2}));
}

TEST(rm_JobParams, FromIdlRecord)
{
    tlx::i_JobParams jp{};
    jp.jobID = 77;
    jp.partName = "P";
    jp.jobType = tlx::job_MIGRATION;
    jp.startTime = 123;
    jp.phase = 2;
    rm_JobParams j(jp, tlx::i_Job::_nil());
    EXPECT_EQ(j.jobID, 77u);
    EXPECT_EQ(j.partName, "P");
    EXPECT_EQ(j.startTime, 123);
    // Reading the type back through ToCorba covers both directions of the conversion.
    EXPECT_EQ(j.ToCorba().jobType, tlx::job_MIGRATION);
}

} // namespace
