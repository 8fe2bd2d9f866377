// A job asks the running servant for resources through its IDL interface and is answered on its
// own reference; the catalogue is a real SQLite file seeded through the database records.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "i_ManagementInterface_notimpl.h"
#include "i_rm_impl.h"
#include "peer_job.h"
#include "rm_test_registry.h"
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

    static tlx::i_JobParams Params(uint64_t a_id, tlx::i_JobType_e a_type, const char* a_part)
    {
        tlx::i_JobParams jp{};
        jp.jobID = a_id;
        jp.partName = a_part;
        jp.partUUID = "";
        jp.jobType = a_type;
        jp.bufType = tlx::i_DISK_BUF;
        jp.startTime = static_cast<CORBA::Long>(time(nullptr));
        return jp;
    }
    static tlx::i_ResourceList_t OneRequest(const rm_Resource_t& a_r)
    {
        tlx::i_ResourceList_t res;
        res.length(1);
        res[0] = a_r.Convert2Corba();
        return res;
    }

    std::vector<int64_t> Counters()
    {
        rm_LibraryStatus l = m_rm->Queue().m_SysState.GetLibStatus("L1");
        rm_PartitionStatus p = m_rm->Queue().m_SysState.GetPartStatus("part1");
        return {l.GetDrivesInUseAll(), l.GetDrivesInUseMig(), p.GetDrivesInUse(),
                p.GetDrivesInUseMig()};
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
    tlx::i_JobParams jp = Params(4711, tlx::job_MIGRATION, "part1");
    auto* job = new peer_Job_i(jp);
    tlx::i_Job_var jobRef = job->_this();
    rm_Resource_t r;
    r.poolUUID = m_poolUUID;
    r.resRequested = true;
    const tlx::i_ResourceList_t res = OneRequest(r);

    m_ref->GetResources(jobRef.in(), jp, res);
    ASSERT_TRUE(job->WaitFor(1));
    ASSERT_TRUE(job->FailCodes().empty()) << job->FailCodes()[0];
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

// tlx-rm killed at the catalogue commit of an exchange's release: the release stands in the
// catalogue, the counters of that run and its answer are lost. The job makes its exchange again
// on the new run, which counts only what the catalogue still grants: what was given back is not
// released or counted again, and the new request is granted. A job that releases twice on one
// run is refused with 9004 as before.
TEST_F(JobResTest, AnExchangeRetriedAfterARestartGoesOnAndASecondReleaseIsRefused)
{
    const std::vector<int64_t> start = Counters();
    const tlx::i_JobParams jp = Params(4721, tlx::job_ADMIN, "");
    auto* job = new peer_Job_i(jp);
    tlx::i_Job_var jobRef = job->_this();
    rm_Resource_t r;
    r.barcode = "M0001L5";
    r.resNum = 1;
    r.resRequested = true;
    m_ref->GetResources(jobRef.in(), jp, OneRequest(r));
    ASSERT_TRUE(job->WaitFor(1));
    ASSERT_TRUE(job->FailCodes().empty()) << job->FailCodes()[0];
    const tlx::i_ResourceList_t got = job->Assigned().at(0);
    ASSERT_TRUE(got[0].resAllocated);
    ASSERT_NE(Counters(), start);

    // The killed run's release, committed; the new run's counters hold nothing of the job.
    std::vector<uint32_t> earlier;
    dbo_ReleaseJobResources(jp.jobID, jp.jobType, got, earlier, {}, m_rm->DB()).Execute();
    m_rm->Queue().ReleaseJobResources(jp, got);
    ASSERT_EQ(Counters(), start);
    dbo_NewRunGrantEnds(m_rm->DB()).Execute();

    m_ref->ExchangeResources(jobRef.in(), jp, got);
    ASSERT_TRUE(job->WaitFor(2));
    ASSERT_TRUE(job->FailCodes().empty()) << job->FailCodes()[0];
    const tlx::i_ResourceList_t next = job->Assigned().at(1);
    ASSERT_TRUE(next[0].resAllocated);
    EXPECT_NE(Counters(), start);
    m_ref->ReleaseResource(jp, next);
    EXPECT_EQ(Counters(), start);

    try
    {
        m_ref->ReleaseResource(jp, next);
        ADD_FAILURE() << "a second release on one run was taken";
    }
    catch (const tlx::i_ZynException& e)
    {
        EXPECT_EQ(e.errorCode, ie_RELEASEERR);
    }
    EXPECT_EQ(Counters(), start);
    job->_remove_ref();
}

// A job that calls back into the resource manager from AssignResources (another of its threads
// inspects the queue while the hand-over waits for it) is served at once: the queue is not
// locked while a job is called.
class CallingBackJob : public peer_Job_i
{
public:
    CallingBackJob(const tlx::i_JobParams& a_params, tlx::i_ResourceManager_ptr a_rm)
        : peer_Job_i(a_params), m_rm(tlx::i_ResourceManager::_duplicate(a_rm))
    {
    }
    void AssignResources(const tlx::i_ResourceList_t& a_resources) override
    {
        std::promise<bool> served;
        std::future<bool> answer = served.get_future();
        std::thread other(
            [&]
            {
                try
                {
                    tlx::i_JobParamsSeq_t_var jobs = m_rm->GetAllJobs();
                    served.set_value(true);
                }
                catch (...)
                {
                    served.set_value(false);
                }
            });
        // Bounded only so that a queue that waits on the job fails the test instead of hanging.
        m_served =
            answer.wait_for(std::chrono::seconds(60)) == std::future_status::ready && answer.get();
        other.join();
        peer_Job_i::AssignResources(a_resources);
    }
    std::atomic<bool> m_served{false};

private:
    tlx::i_ResourceManager_var m_rm;
};

TEST_F(JobResTest, AJobCallingBackFromAssignResourcesIsServed)
{
    tlx::i_JobParams jp{};
    jp.jobID = 4713;
    jp.partName = "part1";
    jp.partUUID = "";
    jp.jobType = tlx::job_MIGRATION;
    jp.bufType = tlx::i_DISK_BUF;
    jp.startTime = static_cast<CORBA::Long>(time(nullptr));
    auto* job = new CallingBackJob(jp, m_ref.in());
    tlx::i_Job_var jobRef = job->_this();
    tlx::i_ResourceList_t res;
    res.length(1);
    rm_Resource_t r;
    r.poolUUID = m_poolUUID;
    r.resRequested = true;
    res[0] = r.Convert2Corba();
    m_ref->GetResources(jobRef.in(), jp, res);
    ASSERT_TRUE(job->WaitFor(1, 120));
    EXPECT_TRUE(job->m_served.load()) << "the call back waited for the queue";
    ASSERT_EQ(job->Assigned().size(), 1u);
    m_ref->ReleaseResource(jp, job->Assigned().at(0));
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

TEST_F(JobResTest, QueueInspectionAndPriorityChange)
{
    // A partition without drives: its requests wait.
    rm_Partition part0;
    part0.partitionName = "part0";
    dbo_InsertPartition(part0, m_rm->DB()).Execute();
    m_rm->Queue().UpdatePM(rm_PartitionStatus("part0", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1,
                                              1, 1, 1, 1, 4, false, "", m_rm->Queue().Host()));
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

// The executor stopped: what each operation queues stays in the queue to be looked at.
class JobResQueueTest : public JobResTest
{
protected:
    void SetUp() override
    {
        JobResTest::SetUp();
        m_rm->Queue().Disable();
        m_rm->Queue().WaitExecutorEnded();
        m_job = new peer_Job_i(tlx::i_JobParams{});
        m_jobRef = m_job->_this();
    }
    void TearDown() override
    {
        m_jobRef = tlx::i_Job::_nil();
        m_job->_remove_ref();
        JobResTest::TearDown();
    }
    static tlx::i_JobParams Params(uint64_t a_id, tlx::i_JobType_e a_type, int32_t a_priority = 3)
    {
        tlx::i_JobParams jp{};
        jp.jobID = a_id;
        jp.partName = "part1";
        jp.partUUID = "";
        jp.jobType = a_type;
        jp.jobPriority = a_priority;
        jp.startTime = static_cast<CORBA::Long>(time(nullptr));
        return jp;
    }
    // A resource with every field the exchange operations reset or keep set.
    static tlx::i_Resource_t Held(uint32_t a_resNum = 0)
    {
        rm_Resource_t r;
        r.resNum = a_resNum;
        r.poolUUID = "pool";
        r.libraryName = "L1";
        r.driveKey = 5;
        r.driveCtrlDevice = "/dev/D1";
        r.driveIndex = "1";
        r.mediumKey = 6;
        r.medVolNr = 2;
        r.barcode = "B1";
        r.barcode2 = "B2";
        r.load = true;
        r.loadSlotAddr = "s1";
        r.loadSlotType = 2;
        r.unloadSlotAddr = "s2";
        r.unloadSlotType = 2;
        r.unloadBarcode = "U1";
        r.unloadMedVolNr = 3;
        r.mediumFamily = 4; // a disk recall: its release has no database step
        r.resAllocated = true;
        r.resAssigned = r.resReleased = false;
        r.resProcessed = r.resMedOpComplete = true;
        return r.Convert2Corba();
    }
    std::vector<rm_JobParams> Queued(uint64_t a_id) { return m_rm->Queue().GetJob(a_id); }

    peer_Job_i* m_job = nullptr;
    tlx::i_Job_var m_jobRef;
};

TEST_F(JobResQueueTest, CancelRemovesEveryEntryOfTheJob)
{
    tlx::i_ResourceList_t res;
    res.length(3);
    for (CORBA::ULong i = 0; i < 3; ++i)
    {
        res[i] = Held(i);
    }
    m_ref->GetResources(m_jobRef.in(), Params(9, tlx::job_MIGRATION), res);
    m_ref->GetResources(m_jobRef.in(), Params(10, tlx::job_MIGRATION), res);
    ASSERT_EQ(Queued(9).size(), 3u);
    m_ref->CancelGetResource(9);
    EXPECT_EQ(Queued(9).size(), 0u);
    EXPECT_EQ(Queued(10).size(), 3u);
}

// System job types take the system priority of their type, every other type its own; the
// recall operations always keep the job's own.
TEST_F(JobResQueueTest, SystemPrioritySubstitution)
{
    rm_SysState& st = m_rm->Queue().m_SysState;
    st.Init(0, 0, 0, 0, 0, 0, 0, 41, 42, 43, 44, 45, 0, 0, 0, 0, 0, 1, 1, 1);
    struct Case
    {
        tlx::i_JobType_e type;
        int32_t expected;
    };
    const Case cases[] = {{tlx::job_ADMIN, 41},    {tlx::job_INIT, 42},   {tlx::job_RESYNC, 43},
                          {tlx::job_SCAN, 44},     {tlx::job_BACKUP, 45}, {tlx::job_READSECTOR, 41},
                          {tlx::job_INVENTORY, 77}};
    uint64_t id = 20;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.type);
        tlx::i_ResourceList_t res;
        res.length(1);
        res[0] = Held();
        for (bool exchange : {false, true})
        {
            const tlx::i_JobParams jp = Params(id, c.type, 77);
            if (exchange)
            {
                res[0].resAllocated = false; // nothing to give back
                res[0].mediumKey = res[0].driveKey = 0;
                m_ref->ExchangeResources(m_jobRef.in(), jp, res);
            }
            else
            {
                m_ref->GetResources(m_jobRef.in(), jp, res);
            }
            const std::vector<rm_JobParams> q = Queued(id++);
            ASSERT_EQ(q.size(), 1u);
            EXPECT_EQ(q[0].jobPriority, c.expected);
        }
    }
    // A recall request through GetRecallResources keeps its own priority and its resource as
    // passed.
    const tlx::i_Resource_t r = Held();
    m_ref->GetRecallResources(m_jobRef.in(), Params(90, tlx::job_INVENTORY, 66), r);
    const std::vector<rm_JobParams> q = Queued(90);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].jobPriority, 66);
    ASSERT_EQ(q[0].m_resources.size(), 1u);
    EXPECT_EQ(q[0].m_resources[0].driveKey, 5);
    EXPECT_EQ(q[0].m_resources[0].barcode, "B1");
    EXPECT_TRUE(q[0].m_resources[0].resAllocated);
}

// The exchange operations queue the new request with the fields of their table reset and give
// the old resources back (counters as before the grant).
TEST_F(JobResQueueTest, ExchangesResetTheRequestAndReleaseTheOld)
{
    rm_SysState& st = m_rm->Queue().m_SysState;
    const std::vector<int64_t> start = Counters();
    for (bool recallOp : {false, true})
    {
        SCOPED_TRACE(recallOp ? "ExchangeRecallResources" : "ExchangeResources");
        ASSERT_TRUE(st.Reserve("part1", "L1", tlx::job_RECALL, 1));
        const uint64_t id = recallOp ? 41 : 40;
        const tlx::i_JobParams jp = Params(id, tlx::job_RECALL);
        if (recallOp)
        {
            m_ref->ExchangeRecallResources(m_jobRef.in(), jp, Held(), Held());
        }
        else
        {
            tlx::i_ResourceList_t res;
            res.length(1);
            res[0] = Held();
            m_ref->ExchangeResources(m_jobRef.in(), jp, res);
        }
        rm_LibraryStatus l = st.GetLibStatus("L1");
        EXPECT_EQ(l.GetDrivesInUseRecall(), 0);
        EXPECT_EQ(st.GetPartStatus("part1").GetDrivesInUseRecall(), 0u);
        const std::vector<rm_JobParams> q = Queued(id);
        ASSERT_EQ(q.size(), 1u);
        ASSERT_EQ(q[0].m_resources.size(), 1u);
        const rm_Resource_t& r = q[0].m_resources[0];
        EXPECT_EQ(r.driveKey, 0);
        EXPECT_EQ(r.driveCtrlDevice, "");
        EXPECT_EQ(r.driveIndex, "");
        EXPECT_EQ(r.barcode, "");
        EXPECT_FALSE(r.load);
        EXPECT_EQ(r.loadSlotAddr, "");
        EXPECT_EQ(r.loadSlotType, 0);
        EXPECT_EQ(r.unloadSlotAddr, "");
        EXPECT_EQ(r.unloadSlotType, 0);
        EXPECT_EQ(r.unloadBarcode, "");
        EXPECT_EQ(r.unloadMedVolNr, 0);
        EXPECT_FALSE(r.resAllocated || r.resAssigned || r.resReleased);
        // Kept by both.
        EXPECT_EQ(r.barcode2, "B2");
        EXPECT_EQ(r.libraryName, "L1");
        EXPECT_EQ(r.poolUUID, "pool");
        // Kept only by the recall exchange.
        EXPECT_EQ(r.mediumKey, recallOp ? 6 : 0);
        EXPECT_EQ(r.medVolNr, recallOp ? 2 : 0);
        EXPECT_EQ(r.resProcessed, recallOp);
        EXPECT_EQ(r.resMedOpComplete, recallOp);
    }
    EXPECT_EQ(Counters(), start);
}

// A migration's exchange queues one request per resource, any other job one request with every
// resource, in list order; a partition the system state does not know is refused before anything
// is queued or given back.
TEST_F(JobResQueueTest, ExchangeQueuesAMigrationPerResourceAndRefusesAnUnknownPartition)
{
    tlx::i_ResourceList_t res;
    res.length(3);
    for (CORBA::ULong i = 0; i < 3; ++i)
    {
        res[i] = Held(i + 1);
        res[i].resAllocated = false; // nothing to give back
        res[i].mediumKey = res[i].driveKey = 0;
    }
    m_ref->ExchangeResources(m_jobRef.in(), Params(60, tlx::job_MIGRATION), res);
    const std::vector<rm_JobParams> mig = Queued(60);
    ASSERT_EQ(mig.size(), 3u);
    std::vector<uint32_t> nums;
    for (const rm_JobParams& e : mig)
    {
        ASSERT_EQ(e.m_resources.size(), 1u);
        EXPECT_EQ(e.partName, "part1");
        nums.push_back(e.m_resources[0].resNum);
    }
    std::sort(nums.begin(), nums.end());
    EXPECT_EQ(nums, (std::vector<uint32_t>{1, 2, 3}));

    m_ref->ExchangeResources(m_jobRef.in(), Params(61, tlx::job_RECALL), res);
    const std::vector<rm_JobParams> rec = Queued(61);
    ASSERT_EQ(rec.size(), 1u);
    ASSERT_EQ(rec[0].m_resources.size(), 3u);
    for (CORBA::ULong i = 0; i < 3; ++i)
        EXPECT_EQ(rec[0].m_resources[i].resNum, i + 1);

    const size_t before = m_rm->Queue().Size();
    const std::vector<int64_t> counters = Counters();
    tlx::i_JobParams unknown = Params(62, tlx::job_MIGRATION);
    unknown.partName = std::string(4096, 'p').c_str();
    try
    {
        m_ref->ExchangeResources(m_jobRef.in(), unknown, res);
        ADD_FAILURE() << "an unknown partition was queued";
    }
    catch (const tlx::i_ZynException& e)
    {
        EXPECT_EQ(e.errorCode, ie_PARTSTATNF);
    }
    EXPECT_EQ(m_rm->Queue().Size(), before);
    EXPECT_TRUE(Queued(62).empty());
    EXPECT_EQ(Counters(), counters);
}

// A recall records when each of its volumes was last asked for; a volume that is not in the
// catalogue gives a warning event and the others are still updated.
TEST_F(JobResQueueTest, RecallUpdatesLastRequestTime)
{
    tlx::i_Medium_t m;
    dbo_SelectMedium("M0001L5", m, m_rm->DB()).Execute();
    const time_t before = time(nullptr);
    struct Case
    {
        tlx::i_JobType_e type;
        uint32_t firstResNum;
        bool updated;
    };
    const Case cases[] = {{tlx::job_MIGRATION, 0, false}, {tlx::job_REPLACE, 1, false},
                          {tlx::job_RECALL, 0, true},     {tlx::job_REPLACE, 0, true},
                          {tlx::job_MIGCOPY, 0, true},    {tlx::job_BCKGRND_RECALL, 0, true}};
    uint64_t id = 50;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.type);
        dbo_MediumVol_SetLastRequestTime(static_cast<int32_t>(m.mediumKey), 1, 0, m_rm->DB())
            .Execute();
        tlx::i_ResourceList_t res;
        res.length(3);
        for (CORBA::ULong i = 0; i < 3; ++i)
        {
            res[i] = Held(i == 0 ? c.firstResNum : i + 1);
        }
        res[0].mediumKey = 0;
        res[1].mediumKey = 9999;
        res[1].medVolNr = 1;
        res[2].mediumKey = m.mediumKey;
        res[2].medVolNr = 1;
        log_EventCapture ev;
        m_ref->GetResources(m_jobRef.in(), Params(id++, c.type), res);
        tlx::i_MediumVol_t v;
        dbo_SelectMediumVol("M0001L5", 1, v, m_rm->DB()).Execute();
        if (c.updated)
        {
            EXPECT_GE(static_cast<time_t>(v.lastRequestTime), before);
            ASSERT_EQ(ev.Count(), 1u);
            EXPECT_EQ(ev.Events()[0].text.rfind("Unable to update resource request time: ", 0), 0u);
        }
        else
        {
            EXPECT_EQ(static_cast<int64_t>(v.lastRequestTime), 0);
            EXPECT_EQ(ev.Count(), 0u);
        }
    }
}

class AbortingMIF : public virtual tlx_gen::i_ManagementInterface_NotImpl
{
public:
    void AbortPolling() override { ++m_aborts; }
    std::atomic<int> m_aborts{0};
};

// Without library agents every request but an inventory tells the management daemon to stop
// polling, once per request; a management daemon that is not there does not fail the request.
TEST_F(JobResQueueTest, AbortPollingWithoutLibraryAgents)
{
    const tlx_EnvVarCommon saved = g_cmn.envVar;
    g_cmn.envVar.operMode = TLX_NO_LA_MODE;
    rm_TestRegistry registry;
    ipc_NameRegistry* previous = ipc_Corba::SetRegistry(&registry);
    ipc_Corba::SetResolveWait(1, 10);
    auto* mif = new AbortingMIF();
    CORBA::Object_var mifRef = mif->_this();
    registry.Bind(ipc_Corba::PathMIF(g_cmn.si.hostName), mifRef.in());
    tlx::i_ResourceList_t res;
    res.length(2);
    res[0] = Held();
    res[1] = Held(1);
    res[0].mediumKey = res[1].mediumKey = 0;
    m_ref->GetResources(m_jobRef.in(), Params(60, tlx::job_ADMIN), res);
    EXPECT_EQ(mif->m_aborts, 1);
    m_ref->GetResources(m_jobRef.in(), Params(61, tlx::job_INVENTORY), res);
    EXPECT_EQ(mif->m_aborts, 1);
    m_ref->GetResources(m_jobRef.in(), Params(62, tlx::job_MIGRATION), res);
    EXPECT_EQ(mif->m_aborts, 2);
    registry.Unbind(ipc_Corba::PathMIF(g_cmn.si.hostName));
    log_DebugCapture dbg(dbg_LOW);
    EXPECT_NO_THROW(m_ref->GetResources(m_jobRef.in(), Params(63, tlx::job_ADMIN), res));
    EXPECT_TRUE(dbg.Contains("Failed to abort polling for medium."));
    EXPECT_EQ(Queued(63).size(), 1u);
    ipc_Corba::SetRegistry(previous);
    g_cmn.envVar = saved;
    mif->_remove_ref();
}

} // namespace
