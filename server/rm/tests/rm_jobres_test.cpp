// A job asks the running servant for resources through its IDL interface and is answered on its
// own reference; the catalogue is a real SQLite file seeded through the database records.

#include <thread>

#include "i_rm_impl.h"
#include "peer_job.h"
#include "rm_test_seed.h"
#include "rm_test_util.h"

namespace
{

using S = std::string;

class JobResTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        rm_test_StartBroker();
        m_rm = new i_ResourceManager_i();
        ASSERT_TRUE(m_rm->IsStarted());
        m_ref = m_rm->_this();
        const rm_test_Seed seed = rm_test_SeedMigration(*m_rm);
        m_libKey = seed.libKey;
        m_poolUUID = seed.poolUUID;
        rm_test_RegisterMigrationState(*m_rm, m_libKey);
        rm_Queue& q = m_rm->Queue();
        q.Init(100, 1, 1);
    }
    void TearDown() override
    {
        m_ref = tlx::i_ResourceManager::_nil();
        m_rm->StopThreads();
        m_rm->_remove_ref();
    }

    std::vector<int64_t> Counters()
    {
        rm_LibraryStatus l = m_rm->Queue().m_SysState.GetLibStatus("L1");
        rm_PartitionStatus p = m_rm->Queue().m_SysState.GetPartStatus("part1");
        return {l.GetDrivesInUseAll(), l.GetDrivesInUseMig(), p.GetDrivesInUse(), p.GetDrivesInUseMig()};
    }

    rm_TestRoot m_root;
    i_ResourceManager_i* m_rm = nullptr;
    tlx::i_ResourceManager_var m_ref;
    int32_t m_libKey = 0;
    S m_poolUUID;
};

TEST_F(JobResTest, MigrationGetsDriveMediumAndVolumeAndGivesThemBack)
{
    const std::vector<int64_t> start = Counters();
    tlx::i_JobParams jp{};
    jp.jobID = 4711;
    jp.partName = "part1";
    jp.partUUID = "";
    jp.jobType = tlx::job_MIGRATION;
    jp.bufType = tlx::i_DISK_BUF;
    jp.startTime = static_cast<CORBA::Long>(time(nullptr));
    auto* job = new peer_Job_i(jp);
    tlx::i_Job_var jobRef = job->_this();
    tlx::i_ResourceList_t res;
    res.length(1);
    rm_Resource_t r;
    r.poolUUID = m_poolUUID;
    r.resRequested = true;
    res[0] = r.Convert2Corba();

    m_ref->GetResources(jobRef.in(), jp, res);
    ASSERT_TRUE(job->WaitFor(1));
    ASSERT_TRUE(job->FailCodes().empty());
    const tlx::i_ResourceList_t got = job->Assigned().at(0);
    ASSERT_EQ(got.length(), 1u);
    EXPECT_TRUE(got[0].resAllocated);
    EXPECT_STREQ(got[0].barcode.in(), "M0001L5");
    EXPECT_EQ(got[0].medVolNr, 1);
    EXPECT_STREQ(got[0].driveCtrlDevice.in(), "/dev/D1");
    EXPECT_STREQ(got[0].libraryName.in(), "L1");
    EXPECT_NE(Counters(), start);

    m_ref->ReleaseResource(jp, got);
    EXPECT_EQ(Counters(), start);
    // The drive and medium are free again: a second migration is granted the same.
    jp.jobID = 4712;
    m_ref->GetResources(jobRef.in(), jp, res);
    ASSERT_TRUE(job->WaitFor(2));
    EXPECT_STREQ(job->Assigned().at(1)[0].barcode.in(), "M0001L5");
    m_ref->ReleaseResource(jp, job->Assigned().at(1));
    EXPECT_EQ(Counters(), start);
    job->_remove_ref();
}

TEST_F(JobResTest, EmptyRequestAndEmptyReleaseAreHandled)
{
    tlx::i_JobParams jp{};
    jp.jobID = 1;
    jp.partName = "part1";
    jp.partUUID = "";
    jp.jobType = tlx::job_RECALL;
    auto* job = new peer_Job_i(jp);
    tlx::i_Job_var jobRef = job->_this();
    tlx::i_ResourceList_t none;
    try
    {
        m_ref->GetResources(jobRef.in(), jp, none);
        FAIL();
    }
    catch (const tlx::i_ZynException& e)
    {
        EXPECT_EQ(e.errorCode, ie_INVALID_TBL_SIZE);
        EXPECT_EQ(e.exType, tlx::et_ZYN_ERROR);
    }
    EXPECT_NO_THROW(m_ref->ReleaseResource(jp, none));
    EXPECT_EQ(m_rm->Queue().Size(), 0u);
    job->_remove_ref();
}

TEST_F(JobResTest, CancelRemovesEveryEntryOfTheJob)
{
    tlx::i_JobParams jp{};
    jp.jobID = 9;
    jp.partName = "part1";
    jp.partUUID = "";
    jp.jobType = tlx::job_MIGRATION;
    jp.startTime = static_cast<CORBA::Long>(time(nullptr));
    auto* job = new peer_Job_i(jp);
    tlx::i_Job_var jobRef = job->_this();
    tlx::i_ResourceList_t res;
    res.length(3);
    rm_Resource_t r;
    r.poolUUID = "no-such-pool";
    for (CORBA::ULong i = 0; i < 3; ++i)
    {
        r.resNum = i;
        res[i] = r.Convert2Corba();
    }
    m_ref->GetResources(jobRef.in(), jp, res);
    m_ref->CancelGetResource(9);
    EXPECT_EQ(m_rm->Queue().GetJob(9).size(), 0u);
    job->_remove_ref();
}

TEST_F(JobResTest, QueueInspectionAndPriorityChange)
{
    // A partition without drives: its requests wait.
    rm_Partition part0;
    part0.partitionName = "part0";
    dbo_InsertPartition(part0, m_rm->DB()).Execute();
    m_rm->Queue().UpdatePM(rm_PartitionStatus("part0", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1,
                                              4, false, "", m_rm->Queue().Host()));
    tlx::i_JobParams jp{};
    jp.partName = "part0";
    jp.partUUID = "";
    jp.jobType = tlx::job_MIGRATION;
    jp.startTime = static_cast<CORBA::Long>(time(nullptr));
    auto* job = new peer_Job_i(jp);
    tlx::i_Job_var jobRef = job->_this();
    tlx::i_ResourceList_t res;
    res.length(1);
    rm_Resource_t r;
    r.poolUUID = m_poolUUID;
    res[0] = r.Convert2Corba();
    for (CORBA::ULongLong id : {1ULL, 2ULL})
    {
        jp.jobID = id;
        m_ref->GetResources(jobRef.in(), jp, res);
    }
    tlx::i_JobParamsSeq_t_var all = m_ref->GetAllJobs();
    ASSERT_EQ(all->length(), 2u);
    EXPECT_EQ(all[0].jobID, 1u);
    EXPECT_EQ(all[1].jobID, 2u);
    EXPECT_STREQ(all[0].partName.in(), "part0");

    // Let the passes the requests caused go by, then a priority change wakes the executor.
    const auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    uint64_t passes = m_rm->Queue().GetPassCount();
    while (std::chrono::steady_clock::now() < settle)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    passes = m_rm->Queue().GetPassCount();
    m_ref->SetPriorityModifier(2, 1000);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (m_rm->Queue().GetPassCount() == passes && std::chrono::steady_clock::now() < end)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GT(m_rm->Queue().GetPassCount(), passes);
    all = m_ref->GetAllJobs();
    ASSERT_EQ(all->length(), 2u);
    EXPECT_EQ(all[0].jobID, 2u);
    EXPECT_EQ(all[0].priorityModifier, 1000);

    tlx::i_JobParamsSeq_t_var one = m_ref->GetJob(1);
    EXPECT_EQ(one->length(), 1u);
    try
    {
        tlx::i_JobParamsSeq_t_var none = m_ref->GetJob(3);
        FAIL();
    }
    catch (const tlx::i_ZynException& e)
    {
        EXPECT_EQ(e.errorCode, ie_JOBNOTFOUND);
        EXPECT_EQ(e.exType, tlx::et_ZYN_ERROR);
    }
    tlx::i_JobParamsSeq_t_var byMedium = m_ref->GetJobByMedium("UNKNOWN1");
    EXPECT_EQ(byMedium->length(), 0u);
    m_ref->CancelGetResource(1);
    m_ref->CancelGetResource(2);
    job->_remove_ref();
}

}  // namespace
