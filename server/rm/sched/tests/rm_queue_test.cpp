/*
 * Exercises the resource manager's request queue: how a request's key is computed and ordered,
 * which requests a pass offers to the allocator, and how grants, refusals and releases move the
 * drive and cloud counters. A typical test registers libraries and partitions in the queue's
 * system state, scripts the allocator's answer, and then drives the queue through rm_QueueTest on
 * a thread of its own choosing. Results are read back from the job servant, the host stub and the
 * queue. Only the executor test calls Init and lets the queue run passes by itself. State must be
 * registered and the allocator scripted before the pass that is to see them.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "rm_queueexecutor.h"
#include "rm_sched_test_util.h"

namespace
{

// Fixed at start; the queue takes its last long-wait report time from the real clock.
const time_t s_now = time(nullptr);

// Fixture with a queue wired to a host stub and a scripted allocator, on a clock frozen at s_now
// so that waiting times, and the keys built from them, are exact. No library or partition is
// registered here; a test that needs one adds it.
class QueueTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The host points back at the queue; tests that must keep a release from ending a running
        // pass set this to nullptr.
        host.queue = &q;
        q.SetClock([] { return s_now; });
        // The keys expected below rest on these values: an ADMIN request starts from 5000 and a
        // MAG_FILL request gets 300.
        q.m_SysState.Init(0, 0, 0, 0, 0, 0, 0, 5000, 100, 300, 400, 500, 0, 0, 0, 0, 0, 2, 2, 2);
        q.Refresh(100, 1, 10);
        alloc.libNames = {{1, "L1"}, {2, "L2"}};
    }
    // Turns a waiting time into a start time relative to s_now, so a negative a_waited puts the
    // start in the future. The partition is "P" for every type, but P is not registered by this
    // call: partition types such as RECALL need UpdatePM first, while ADMIN gets its key without
    // it.
    rm_JobParams Req(uint64_t a_id, tlx::i_JobType_e a_t, time_t a_waited = 0, int32_t a_phase = 0,
                     size_t a_res = 1, tlx::i_Job_ptr a_job = tlx::i_Job::_nil())
    {
        rm_JobParams j = rm_TestRequest(a_id, a_t, "P", a_res, a_job);
        j.startTime = s_now - a_waited;
        j.phase = a_phase;
        return j;
    }
    rm_TestHost host;
    rm_ScriptAllocator alloc;
    // Declared last because it takes the addresses of host and alloc: it is built after them and
    // destroyed before them.
    rm_Queue q{&host, &alloc};
};

// System types weigh waiting time by one half: 5000 + 100 * 1 / 2 = 5050. The key is both returned
// and stored in jobPriority.
TEST_F(QueueTest, SystemPriority)
{
    rm_JobParams j = Req(1, tlx::job_ADMIN, 100);
    EXPECT_EQ(q.CalcPriority(j), 5050);
    EXPECT_EQ(j.jobPriority, 5050);
    q.Refresh(100, 3, 10);
    // With time step 3 and phase 2 the key is 5000 + 2 * 10 + 100 * 3 / 2 = 5170; the modifier is
    // then added on top unscaled.
    rm_JobParams k = Req(1, tlx::job_ADMIN, 100, 2);
    EXPECT_EQ(q.CalcPriority(k), 5170);
    k.priorityModifier = 7;
    EXPECT_EQ(q.CalcPriority(k), 5177);
}

TEST_F(QueueTest, PartitionPriorityTable)
{
    struct Case
    {
        uint32_t P, K;
        int32_t phase, phaseFactor, timeStep;
        time_t waited;
        int32_t base;
    };
    // The expected keys follow P * K + phase * phaseFactor + waited * timeStep * K / 100. The
    // second row gives 3 * 50 + 1 * 10 + 360 * 2 * 50 / 100 = 150 + 10 + 360 = 520; the first
    // gives 2 + 0 + 1 = 3.
    const Case cases[] = {
        {2, 1, 0, 10, 1, 100, 3}, {3, 50, 1, 10, 2, 360, 520}, {10, 20, 0, 10, 1, 0, 200}};
    for (const Case& c : cases)
    {
        q.m_SysState.UpdatePM(rm_TestPartition("P", 10, 10, c.P, c.K));
        q.Refresh(100, c.timeStep, c.phaseFactor);
        rm_JobParams j = Req(1, tlx::job_RECALL, c.waited, c.phase);
        EXPECT_EQ(q.CalcPriority(j), c.base);
    }
}

// Two types bypass the formula and ignore priorityModifier: INVENTORY keeps the jobPriority it
// came with, and MAG_FILL takes the configured 300 without writing it back, so its jobPriority
// stays 1.
TEST_F(QueueTest, InventoryAndMagFillKeys)
{
    rm_JobParams inv = Req(1, tlx::job_INVENTORY);
    inv.jobPriority = 42;
    inv.priorityModifier = 9;
    EXPECT_EQ(q.CalcPriority(inv), 42);
    rm_JobParams mf = Req(2, tlx::job_MAG_FILL);
    mf.jobPriority = 1;
    mf.priorityModifier = 9;
    EXPECT_EQ(q.CalcPriority(mf), 300);
    EXPECT_EQ(mf.jobPriority, 1);
}

TEST_F(QueueTest, NegativeTruncatesTowardZeroAndHugeSaturates)
{
    q.m_SysState.UpdatePM(rm_TestPartition("P", 10, 10, 1, 1));
    q.Refresh(100, 1, 1);
    // The sum is -0.5, which must become 0; rounding down would give -1.
    rm_JobParams j = Req(1, tlx::job_RECALL, -50, -1); // 1 - 1 - 0.5
    EXPECT_EQ(q.CalcPriority(j), 0);
    // The phase term alone is 2000000000 * 2000000000 = 4e18, far beyond int32_t, so the key must
    // be clamped to the maximum instead of wrapping to a low or negative value.
    q.Refresh(100, 2000000000, 2000000000);
    rm_JobParams h = Req(2, tlx::job_ADMIN, 2000000000, 2000000000);
    h.priorityModifier = 2000000000;
    EXPECT_EQ(q.CalcPriority(h), std::numeric_limits<int32_t>::max());
}

// The refusal has to come before the request is stored, hence the size check after the throw.
TEST_F(QueueTest, UnschedulableTypeIsRefused)
{
    rm_JobParams j = Req(1, tlx::job_REPLICATION);
    EXPECT_THROW(q.Insert(j), zyn_InternalError);
    EXPECT_EQ(q.Size(), 0u);
}

// Equal keys are served in order of insertion, and a recount must keep that order, or a waiting
// request could lose its place each time the keys are recomputed. Keys returns pairs of key and
// job id, highest key first.
TEST_F(QueueTest, FifoAmongEqualKeysAcrossRecalc)
{
    for (uint64_t id : {1, 2, 3})
    {
        rm_JobParams j = Req(id, tlx::job_ADMIN);
        q.Insert(j);
    }
    rm_JobParams hi = Req(9, tlx::job_BACKUP);
    // The large modifier lifts the last arrival above the three equal ADMIN keys, so the order
    // tested is by key first and by arrival second.
    hi.priorityModifier = 10000;
    q.Insert(hi);
    auto keys = rm_QueueTest::Keys(q);
    ASSERT_EQ(keys.size(), 4u);
    EXPECT_EQ(keys[0].second, 9u);
    rm_QueueTest::RecalcLocked(q);
    keys = rm_QueueTest::Keys(q);
    EXPECT_EQ(keys[1].second, 1u);
    EXPECT_EQ(keys[2].second, 2u);
    EXPECT_EQ(keys[3].second, 3u);
    EXPECT_EQ(q.GetJob(2).size(), 1u);
    EXPECT_THROW(q.Find(77), zyn_Error);
}

// Insert accepts several requests with the same job id; Remove works by id and takes all three of
// them, leaving only job 6.
TEST_F(QueueTest, RemoveErasesEveryEntryOfTheJob)
{
    for (int i = 0; i < 3; ++i)
    {
        rm_JobParams j = Req(5, tlx::job_ADMIN);
        q.Insert(j);
    }
    rm_JobParams other = Req(6, tlx::job_ADMIN);
    q.Insert(other);
    q.Remove(5);
    EXPECT_EQ(q.Size(), 1u);
}

// The threshold is 70 percent of a partition's job limit, cut to a whole number. With limits 10
// and 20 the smaller one counts: 10 * 0.7 = 7.
TEST_F(QueueTest, LoadThresholdFromSmallestMaxJobs)
{
    q.UpdatePM(rm_TestPartition("A", 10, 10, 1, 1, 10));
    q.UpdatePM(rm_TestPartition("B", 10, 10, 1, 1, 20));
    EXPECT_EQ(q.GetLoadTreshold(), 7u);
    rm_Queue q2(&host, &alloc);
    q2.UpdatePM(rm_TestPartition("A", 10, 10, 1, 1, 1));
    // A limit of 1 gives 0.7, cut to 0.
    EXPECT_EQ(q2.GetLoadTreshold(), 0u);
    q2.UpdatePM(rm_TestPartition("B", 10, 10, 1, 1, 20));
    // A threshold of 0 does not hold as the minimum: the next partition replaces it, giving 20 *
    // 0.7 = 14 although A's limit is smaller.
    EXPECT_EQ(q2.GetLoadTreshold(), 14u);
}

// A recall cannot get a key once its partition is gone, so the recount at the start of a pass
// removes it and answers the job with ie_PARTSTATNF. The ADMIN request does not depend on P and
// stays.
TEST_F(QueueTest, RecalcDropsRequestOfUnregisteredPartitionAndTellsJob)
{
    rm_TestJob job(1);
    q.m_SysState.UpdatePM(rm_TestPartition("P"));
    rm_JobParams j = Req(1, tlx::job_RECALL, 0, 0, 1, job.ref.in());
    q.Insert(j);
    rm_JobParams a = Req(2, tlx::job_ADMIN);
    q.Insert(a);
    q.m_SysState.UnRegisterPM("P");
    // With the station unlocked the pass allocates nothing, so the ADMIN request surely remains
    // and the only change comes from the recount.
    host.ieLocked = false;
    rm_QueueTest::Pass(q);
    EXPECT_EQ(q.Size(), 1u);
    EXPECT_EQ(job.servant->FailCodes(), std::vector<int32_t>{ie_PARTSTATNF});
}

TEST_F(QueueTest, ThresholdWalk)
{
    q.m_SysState.RegisterLib(rm_TestLibrary(1, "L1", 10));
    alloc.next = scr_NONE;
    // ADMIN starts from 5000, so these modifiers give the keys 200, 150 and 100, and each job id
    // equals its key.
    for (int32_t mod : {200 - 5000, 150 - 5000, 100 - 5000})
    {
        rm_JobParams j = Req(static_cast<uint64_t>(5000 + mod), tlx::job_ADMIN);
        j.priorityModifier = mod;
        q.Insert(j);
    }
    // The limit is a percentage of the highest key: 75 percent of 200 is 150, so the group at 150
    // is still served and the one at 100 is not.
    q.Refresh(75, 1, 10);
    rm_QueueTest::Pass(q);
    EXPECT_EQ(alloc.calls, 4); // groups 200 and 150, passes 1 and 2
    alloc.calls = 0;
    // At 100 percent only the group at 200 qualifies, tried once in each pass; the requests that
    // got nothing all stay queued.
    q.Refresh(100, 1, 10);
    rm_QueueTest::Pass(q);
    EXPECT_EQ(alloc.calls, 2);
    EXPECT_EQ(q.Size(), 3u);
}

TEST_F(QueueTest, LoadThresholdLeavesPassOneEarly)
{
    q.m_SysState.RegisterLib(rm_TestLibrary(1, "L1", 10));
    q.UpdatePM(rm_TestPartition("P", 10, 10, 1, 1, 1)); // threshold 0
    // The 0 from the limit of 1 gives way here to 3 * 0.7 = 2.1, cut to 2.
    q.UpdatePM(rm_TestPartition("P", 10, 10, 1, 1, 3)); // 2
    ASSERT_EQ(q.GetLoadTreshold(), 2u);
    alloc.next = scr_NEED_LOAD;
    for (uint64_t id : {1, 2, 3, 4})
    {
        rm_JobParams j = Req(id, tlx::job_RECALL);
        j.m_resources[0].barcode = "B" + std::to_string(id); // each its own medium
        q.Insert(j);
    }
    rm_QueueTest::Pass(q);
    // Pass 1 stops after the third request needing a load; pass 2 tries all four.
    ASSERT_EQ(alloc.loadedOnlySeen.size(), 7u);
    // Index 2 is the last attempt of pass 1, which asks for loaded media only; index 3 is the
    // first of pass 2, which also allows a load. Three attempts and then four make the seven.
    EXPECT_TRUE(alloc.loadedOnlySeen[2]);
    EXPECT_FALSE(alloc.loadedOnlySeen[3]);
}

// Even a queued request with a registered library is not offered to the allocator while the
// station is unlocked, except when isKVL is set.
TEST_F(QueueTest, UnlockedStationAllocatesNothing)
{
    q.m_SysState.RegisterLib(rm_TestLibrary(1, "L1", 10));
    host.ieLocked = false;
    rm_JobParams j = Req(1, tlx::job_ADMIN);
    q.Insert(j);
    rm_QueueTest::Pass(q);
    EXPECT_EQ(alloc.calls, 0);
    g_cmn.envVar.isKVL = true;
    rm_QueueTest::Pass(q);
    // The flag is global and outlives the fixture, so it is put back for the tests that follow.
    g_cmn.envVar.isKVL = false;
    EXPECT_GT(alloc.calls, 0);
}

// An allocator that wakes the queue from inside the first attempt.
class ActivatingAllocator : public rm_ScriptAllocator
{
public:
    rm_Queue* q = nullptr;
    void AllocateAdmin(const rm_LibKeys_t& k, bool lo, rm_ResourceTable_t& t) override
    {
        // Checked before the base class call, which counts the attempt; the queue is therefore
        // woken once, during the first attempt.
        if (calls == 0)
        {
            q->Activate();
        }
        rm_ScriptAllocator::AllocateAdmin(k, lo, t);
    }
};

// An Activate during a pass means the state has changed, so the pass stops after the current
// attempt. Without that, three requests tried in both passes would make 6 calls instead of 1.
TEST(rm_QueuePass, ActivationEndsThePass)
{
    rm_TestHost host;
    ActivatingAllocator alloc;
    alloc.next = scr_NONE;
    rm_Queue q(&host, &alloc);
    // Set after construction because queue and allocator each need the other's address.
    alloc.q = &q;
    q.m_SysState.Init(0, 0, 0, 0, 0, 0, 0, 10, 10, 10, 10, 10, 0, 0, 0, 0, 0, 0, 0, 0);
    q.Refresh(0, 1, 1);
    q.m_SysState.RegisterLib(rm_TestLibrary(1, "L1", 10));
    for (uint64_t id : {1, 2, 3})
    {
        rm_JobParams j = rm_TestRequest(id, tlx::job_ADMIN, "");
        q.Insert(j);
    }
    rm_QueueTest::Pass(q);
    EXPECT_EQ(alloc.calls, 1);
}

// Init starts the executor, which runs one pass unasked and further ones when activated.
TEST(rm_QueueExecutor, RunsAPassAtStartAndOnActivate)
{
    rm_TestHost host;
    rm_ScriptAllocator alloc;
    alloc.next = scr_NONE;
    rm_Queue q(&host, &alloc);
    q.m_SysState.RegisterLib(rm_TestLibrary(1, "L1", 10));
    q.Init(100, 1, 1);
    EXPECT_TRUE(q.IsActive());
    // Polls for up to 3000 * 10 ms = 30 s, so a slow machine does not fail the test while a fast
    // one leaves at once.
    for (int i = 0; i < 3000 && q.GetPassCount() < 1; ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(q.GetPassCount(), 1u);
    // Read before Activate, so that the pass it causes is sure to raise the count above this
    // value.
    const uint64_t before = q.GetPassCount();
    q.Activate();
    for (int i = 0; i < 3000 && q.GetPassCount() <= before; ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GT(q.GetPassCount(), before);
    q.Disable();
    // The executor uses the queue, the host and the allocator, all local to this test, so it must
    // have ended before they are destroyed.
    q.WaitExecutorEnded();
    EXPECT_FALSE(q.IsActive());
}

// --- One request's allocation, answered to a job servant.

TEST_F(QueueTest, SurplusRecallGrantIsReleased)
{
    // The scripted allocator grants two drives, one in each library, for a request that may keep
    // one. The first goes to the job, the second is handed back through the host and its
    // reservation undone.
    q.m_SysState.RegisterLib(rm_TestLibrary(1, "L1", 4));
    q.m_SysState.RegisterLib(rm_TestLibrary(2, "L2", 4));
    q.m_SysState.UpdatePM(rm_TestPartition("P"));
    rm_TestJob job(1);
    rm_JobParams j = Req(1, tlx::job_RECALL, 0, 0, 2, job.ref.in());
    alloc.next = scr_GRANT_TWO;
    // Must exist before the allocation, since it collects the errors logged during it.
    log_ErrorCapture err;
    EXPECT_TRUE(rm_QueueTest::AllocateOne(q, j, 2));
    ASSERT_EQ(job.servant->Assigned().size(), 1u);
    EXPECT_EQ(job.servant->Assigned()[0].length(), 1u);
    ASSERT_EQ(host.redundant.size(), 1u);
    EXPECT_EQ(host.redundant[0][0].driveKey, 0u);
    EXPECT_TRUE(err.Contains(
        "Got allocated more resources than expected... Releasing redundant resources."));
    // Only the granted drive's library keeps its reservation.
    EXPECT_EQ(q.m_SysState.GetLibStatus("L1").GetDrivesInUseAll(), 1);
    EXPECT_EQ(q.m_SysState.GetLibStatus("L2").GetDrivesInUseAll(), 0);
}

// AllocateOne returns true when the request is finished, whether granted or refused, and false
// when it must go on waiting. Here the pool's status makes it finished with a failure code, and no
// drive stays reserved.
TEST_F(QueueTest, AbortedMigrationIsAnswered9008)
{
    q.m_SysState.RegisterLib(rm_TestLibrary(1, "L1", 4));
    q.m_SysState.UpdatePM(rm_TestPartition("P"));
    tlx::i_MediaPool_t pool{};
    pool.status = 0x1;
    host.pools["pool-1"] = pool;
    rm_TestJob job(1);
    rm_JobParams j = Req(1, tlx::job_MIGRATION, 0, 0, 1, job.ref.in());
    EXPECT_TRUE(rm_QueueTest::AllocateOne(q, j, 2));
    EXPECT_EQ(job.servant->FailCodes(), std::vector<int32_t>{ie_RESOURCE_OFFLINE});
    EXPECT_EQ(q.m_SysState.GetLibStatus("L1").GetDrivesInUseAll(), 0);
}

// A pass that finds nothing for a migration leaves the request waiting without an answer, and any
// count raised during the attempt must be back at zero in both the library and the partition.
// Otherwise each failed attempt would use up capacity.
TEST_F(QueueTest, NoMigrationGrantKeepsRequestAndReservations)
{
    q.m_SysState.RegisterLib(rm_TestLibrary(1, "L1", 4));
    q.m_SysState.UpdatePM(rm_TestPartition("P"));
    host.pools["pool-1"] = tlx::i_MediaPool_t{};
    rm_JobParams j = Req(1, tlx::job_MIGRATION);
    alloc.next = scr_NONE;
    EXPECT_FALSE(rm_QueueTest::AllocateOne(q, j, 2));
    EXPECT_EQ(q.m_SysState.GetLibStatus("L1").GetDrivesInUseAll(), 0);
    EXPECT_EQ(q.m_SysState.GetPartStatus("P").GetDrivesInUse(), 0u);
}

// The hand-over comes after the grant, outside the queue's locks: a job that fails it gets
// nothing, and what it was given goes back.
TEST_F(QueueTest, FailedAssignmentIsReleased)
{
    q.m_SysState.RegisterLib(rm_TestLibrary(1, "L1", 4));
    q.m_SysState.UpdatePM(rm_TestPartition("P"));
    rm_TestJob job(1);
    job.servant->FailAssign(1);
    rm_JobParams j = Req(1, tlx::job_RECALL, 0, 0, 1, job.ref.in());
    EXPECT_TRUE(rm_QueueTest::AllocateOne(q, j, 2));
    EXPECT_TRUE(job.servant->Assigned().empty());
    // The grant itself succeeded, so the request counts as finished; what has to be undone is the
    // drive, given back once through the host, and the counters of library and partition.
    ASSERT_EQ(host.released.size(), 1u);
    EXPECT_EQ(q.m_SysState.GetLibStatus("L1").GetDrivesInUseAll(), 0);
    EXPECT_EQ(q.m_SysState.GetPartStatus("P").GetDrivesInUse(), 0u);
}

TEST_F(QueueTest, DroppedRequestsAreAnsweredWithTheirCode)
{
    q.m_SysState.RegisterLib(rm_TestLibrary(1, "L1", 4));
    q.m_SysState.UpdatePM(rm_TestPartition("P"));
    host.ieLocked = true;
    struct Case
    {
        tlx::i_JobType_e type;
        rm_Script_e script;
        int32_t code;
    };
    // Each row ends with the request gone from the queue and one code sent to its job. REORG is
    // refused as ie_NYI although the allocator is scripted to grant.
    const Case cases[] = {{tlx::job_RECALL, scr_9001, ie_NO_RESOURCE_FOUND},
                          {tlx::job_RECALL, scr_9008, ie_RESOURCE_OFFLINE},
                          {tlx::job_REORG, scr_GRANT, ie_NYI}};
    uint64_t id = 1;
    for (const Case& c : cases)
    {
        rm_TestJob job(id);
        alloc.next = c.script;
        // The servant was built with the same id, so the increment must stay here, in the later of
        // the two uses.
        rm_JobParams j = Req(id++, c.type, 0, 0, 1, job.ref.in());
        q.Insert(j);
        rm_QueueTest::Pass(q);
        EXPECT_EQ(q.Size(), 0u);
        EXPECT_EQ(job.servant->FailCodes(), std::vector<int32_t>{c.code}) << c.type;
    }
}

// The recall's grant is stamped with the queue's clock, at s_now. Three seconds later the
// inventory still has to wait; at five seconds it is granted.
TEST_F(QueueTest, InventoryWaitsFourSecondsAfterARecall)
{
    q.m_SysState.RegisterLib(rm_TestLibrary(1, "L1", 4));
    q.m_SysState.UpdatePM(rm_TestPartition("P"));
    rm_TestJob job(1);
    rm_JobParams rec = Req(1, tlx::job_RECALL, 0, 0, 1, job.ref.in());
    ASSERT_TRUE(rm_QueueTest::AllocateOne(q, rec, 2));
    rm_TestJob invJob(2);
    rm_JobParams inv = Req(2, tlx::job_INVENTORY, 0, 0, 1, invJob.ref.in());
    inv.m_resources[0].libraryName = "L1";
    q.SetClock([] { return s_now + 3; });
    EXPECT_FALSE(rm_QueueTest::AllocateOne(q, inv, 2));
    q.SetClock([] { return s_now + 5; });
    EXPECT_TRUE(rm_QueueTest::AllocateOne(q, inv, 2));
}

// The hourly limit belongs to the queue, not to a job: job 2 has waited just as long, but its
// report is held back because job 1's came first.
TEST_F(QueueTest, LongWaitReportedOncePerHour)
{
    q.m_SysState.RegisterLib(rm_TestLibrary(1, "L1", 0));
    alloc.next = scr_NONE;
    // The last report time starts at the real clock, so the queue's clock is moved two hours ahead
    // to let the first report through. Both jobs have then waited 7 + 2 = 9 hours, over the 6 hour
    // mark.
    q.SetClock([] { return s_now + 7200; });
    log_EventCapture ev;
    rm_JobParams a = Req(1, tlx::job_ADMIN, 7 * 3600);
    rm_JobParams b = Req(2, tlx::job_ADMIN, 7 * 3600);
    EXPECT_FALSE(rm_QueueTest::AllocateOne(q, a, 2));
    EXPECT_FALSE(rm_QueueTest::AllocateOne(q, b, 2));
    ASSERT_EQ(ev.Count(), 1u);
    EXPECT_EQ(ev.Events()[0].text, "Job:1 waiting for resources longer than 6h");
    // One second more than an hour after the first report, so the next one is due.
    q.SetClock([] { return s_now + 7200 + 3601; });
    EXPECT_FALSE(rm_QueueTest::AllocateOne(q, b, 2));
    EXPECT_EQ(ev.Count(), 2u);
}

// For every job type: grant, then release; every counter is back where it started.
TEST_F(QueueTest, CountersReturnToStartForEveryJobType)
{
    q.m_SysState.RegisterLib(rm_TestLibrary(1, "L1", 4));
    q.m_SysState.RegisterLib(rm_TestLibrary(2, "L2", 4));
    q.m_SysState.UpdatePM(rm_TestPartition("P"));
    host.pools["pool-1"] = tlx::i_MediaPool_t{};
    tlx::i_MediaPool_t cloudPool{};
    cloudPool.mediaFamily = 8;
    host.pools["pool-cloud"] = cloudPool;
    struct Case
    {
        tlx::i_JobType_e type;
        // Some types ask for more than one resource and count them differently by position, which
        // is why REPLACE and MIGCOPY appear with a second resNum.
        uint32_t resNum;
        bool cloud;
        bool partGone = false;
    };
    std::vector<Case> cases = {
        {tlx::job_RECALL, 0, false},        {tlx::job_RECALL, 0, true},
        {tlx::job_MIGRATION, 0, false},     {tlx::job_MIGRATION, 0, true},
        {tlx::job_ADMIN, 0, false},         {tlx::job_ADMIN, 0, true},
        {tlx::job_BACKUP, 0, false},        {tlx::job_BACKUP, 0, true},
        {tlx::job_INIT, 0, false},          {tlx::job_RESYNC, 0, true},
        {tlx::job_SCAN, 0, false},          {tlx::job_READSECTOR, 0, false},
        {tlx::job_RECOVERY, 0, false},      {tlx::job_MAINT, 0, false},
        {tlx::job_REPLACE, 0, false},       {tlx::job_REPLACE, 1, false},
        {tlx::job_MIGCOPY, 0, false},       {tlx::job_MIGCOPY, 2, false},
        {tlx::job_INVENTORY, 0, false},     {tlx::job_BCKGRND_RECALL, 0, false},
        {tlx::job_BCKGRND_RECALL, 0, true}, {tlx::job_MAG_FILL, 0, false},
    };
    // Repeats the types that can be charged to a partition with partGone set, so the partition is
    // unregistered between grant and release.
    for (tlx::i_JobType_e t :
         {tlx::job_RECALL, tlx::job_BCKGRND_RECALL, tlx::job_MIGRATION, tlx::job_RECOVERY,
          tlx::job_MAINT, tlx::job_REPLACE, tlx::job_MIGCOPY})
    {
        cases.push_back({t, t == tlx::job_MIGCOPY ? 2u : 0u, false, true});
    }
    // Collects six counters for each of two libraries, five for the partition and three for the
    // cloud, 20 in all. A counter added to the status classes is covered by this test only once it
    // is listed here.
    auto snapshot = [&]
    {
        std::vector<int64_t> v;
        for (const char* lib : {"L1", "L2"})
        {
            rm_LibraryStatus l = q.m_SysState.GetLibStatus(lib);
            v.insert(v.end(), {l.GetDrivesInUseAll(), l.GetDrivesInUseRecall(),
                               l.GetDrivesInUseMig(), l.GetDrivesInUseAdmin(),
                               l.GetDrivesInUseRecovery(), l.GetDrivesInUseMaint()});
        }
        rm_PartitionStatus p = q.m_SysState.GetPartStatus("P");
        v.insert(v.end(), {p.GetDrivesInUse(), p.GetDrivesInUseRecall(), p.GetDrivesInUseMig(),
                           p.GetDrivesInUseRecovery(), p.GetDrivesInUseMaint()});
        v.insert(v.end(),
                 {q.m_SysState.GetCurrentCloudMigrations(), q.m_SysState.GetCurrentCloudRecalls(),
                  q.m_SysState.GetCurrentCloudAdmin()});
        return v;
    };
    const std::vector<int64_t> start = snapshot();
    uint64_t id = 100;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.type) + (c.cloud ? " cloud" : "") + " res " +
                     std::to_string(c.resNum) + (c.partGone ? " partition gone" : ""));
        rm_TestJob job(id);
        rm_JobParams j = Req(id++, c.type, 0, 0, 1, job.ref.in());
        j.m_resources[0].resNum = c.resNum;
        j.m_resources[0].libraryName = "L1";
        if (c.cloud)
        {
            j.m_resources[0].cloudVolKey = 5;
            j.m_resources[0].mediumFamily = 8;
            j.m_resources[0].poolUUID = "pool-cloud";
        }
        alloc.next = scr_GRANT;
        rm_QueueTest::Reset(q); // the last release would make a recall start the pass over
        if (c.type == tlx::job_INVENTORY)
        {
            // The moved clock stays for the cases after this one. An inventory added behind a
            // later recall would need the clock moved on again.
            q.SetClock([] { return s_now + 5; }); // inventories wait 4 s after a recall
        }
        ASSERT_TRUE(rm_QueueTest::AllocateOne(q, j, 2));
        ASSERT_EQ(job.servant->Assigned().size(), 1u);
        // Shows that the grant did count something, since a grant and a release that both did
        // nothing would pass the final comparison too. MAG_FILL is left out of this check.
        if (c.type != tlx::job_MAG_FILL)
        {
            EXPECT_NE(snapshot(), start);
        }
        if (c.partGone)
        {
            // The partition went away while the job held its drive: the library gets it back.
            q.m_SysState.UnRegisterPM("P");
            EXPECT_NO_THROW(q.ReleaseJobResources(j.ToCorba(), job.servant->Assigned()[0]));
            // Registered again for the next snapshot and the next case. The new entry starts with
            // zero counts, so in these cases the comparison bears on the library's counters.
            q.m_SysState.UpdatePM(rm_TestPartition("P"));
        }
        else
        {
            q.ReleaseJobResources(j.ToCorba(), job.servant->Assigned()[0]);
        }
        EXPECT_EQ(snapshot(), start);
    }
}

// A cloud volume is granted only with its grant recorded: a record that fails gives the
// connection back and leaves the request waiting; the next pass grants it.
TEST_F(QueueTest, ACloudGrantIsMadeOnlyWithItsRecord)
{
    q.m_SysState.UpdatePM(rm_TestPartition("P"));
    tlx::i_MediaPool_t cloudPool{};
    cloudPool.mediaFamily = 8;
    cloudPool.mediaPoolKey = 3;
    host.pools["pool-cloud"] = cloudPool;
    struct Case
    {
        tlx::i_JobType_e type;
        int32_t cloudVolKey; // asked for (a migration gets its pool's)
        int32_t granted;
    };
    // The migration asks with key 0 and is granted 103, taken from its pool; the recall and the
    // admin job get the 5 they asked for.
    const Case cases[] = {
        {tlx::job_MIGRATION, 0, 103}, {tlx::job_RECALL, 5, 5}, {tlx::job_ADMIN, 5, 5}};
    uint64_t id = 300;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.type));
        rm_TestJob job(id);
        rm_JobParams j = Req(id++, c.type, 0, 0, 1, job.ref.in());
        j.m_resources[0].cloudVolKey = c.cloudVolKey;
        j.m_resources[0].mediumFamily = 8;
        j.m_resources[0].poolUUID = "pool-cloud";
        // Cleared before the failing attempt, so the single entry expected at the end also shows
        // that the failure recorded no grant.
        alloc.cloudGrants.clear();
        alloc.failCloudGrant = true;
        rm_QueueTest::Reset(q);
        EXPECT_FALSE(rm_QueueTest::AllocateOne(q, j, 2));
        EXPECT_TRUE(job.servant->Assigned().empty());
        EXPECT_EQ(q.m_SysState.GetCurrentCloudMigrations() + q.m_SysState.GetCurrentCloudRecalls() +
                      q.m_SysState.GetCurrentCloudAdmin(),
                  0u);
        alloc.failCloudGrant = false;
        // The resource must be marked as not allocated before the same request is offered a second
        // time.
        j.m_resources[0].resAllocated = false;
        ASSERT_TRUE(rm_QueueTest::AllocateOne(q, j, 2));
        ASSERT_EQ(job.servant->Assigned().size(), 1u);
        EXPECT_EQ(alloc.cloudGrants, std::vector<int32_t>{c.granted});
        q.ReleaseJobResources(j.ToCorba(), job.servant->Assigned()[0]);
    }
}

// --- Calls to jobs and the queue lock.

// A job that did not answer its assignment is not called again: not told of the drop, and its
// other request is left for the next pass.
TEST_F(QueueTest, JobThatDidNotAnswerIsNotCalledAgainInThePass)
{
    q.m_SysState.RegisterLib(rm_TestLibrary(1, "L1", 4));
    q.m_SysState.UpdatePM(rm_TestPartition("P"));
    rm_TestJob job(1);
    job.servant->FailAssign(1);
    rm_JobParams a = Req(1, tlx::job_RECALL, 0, 0, 1, job.ref.in());
    rm_JobParams b = Req(1, tlx::job_RECALL, 0, 0, 1, job.ref.in());
    // Put stores the request under the given key without computing one, so both requests of job 1
    // fall into one group and are met in the same pass.
    rm_QueueTest::Put(q, 100, a);
    rm_QueueTest::Put(q, 100, b);
    host.queue = nullptr; // the release after the failed assignment does not end the pass
    rm_QueueTest::Pass(q);
    // The first request is gone after its failed hand-over, but the job hears nothing more in this
    // pass. FailAssign(1) covers one call, so the next pass can hand over the second request.
    EXPECT_TRUE(job.servant->FailCodes().empty());
    EXPECT_TRUE(job.servant->Assigned().empty());
    EXPECT_EQ(q.Size(), 1u);
    EXPECT_EQ(host.released.size(), 1u);
    rm_QueueTest::Pass(q);
    EXPECT_EQ(job.servant->Assigned().size(), 1u);
    EXPECT_EQ(q.Size(), 0u);
}

// A job whose answer to a drop never comes back: the queue lock is free meanwhile.
class rm_SilentJob : public peer_Job_i
{
public:
    explicit rm_SilentJob(const tlx::i_JobParams& a_jp) : peer_Job_i(a_jp) {}
    // Announces its entry, then blocks until the test clears hold. The wait gives up mx, which
    // lets the test take it and change hold; the base class records the code only after that.
    void ResourceAllocFailed(CORBA::Long a_code) override
    {
        {
            std::unique_lock<std::mutex> l(mx);
            entered = true;
            cv.notify_all();
            cv.wait(l, [this] { return !hold; });
        }
        peer_Job_i::ResourceAllocFailed(a_code);
    }
    std::mutex mx;
    std::condition_variable cv;
    bool entered = false;
    bool hold = true;
};

// While the job sits on the failure call, another thread must be able to use the queue. The pass
// runs on its own thread for this reason, and GetAllJobs on a third.
TEST_F(QueueTest, DroppedRequestIsToldWithTheQueueLockReleased)
{
    q.m_SysState.RegisterLib(rm_TestLibrary(1, "L1", 4));
    q.m_SysState.UpdatePM(rm_TestPartition("P"));
    tlx::i_JobParams jp{};
    jp.jobID = 7;
    rm_SilentJob* servant = new rm_SilentJob(jp);
    PortableServer::POA_ptr poa = rm_TestPOA();
    PortableServer::ObjectId_var oid = poa->activate_object(servant);
    CORBA::Object_var o = poa->id_to_reference(oid.in());
    tlx::i_Job_var ref = tlx::i_Job::_narrow(o.in());
    rm_JobParams reorg = Req(7, tlx::job_REORG, 0, 0, 1, ref.in());
    rm_JobParams waiting = Req(8, tlx::job_ADMIN);
    q.Insert(reorg);
    q.Insert(waiting);
    alloc.next = scr_NONE;
    // A threshold of 0 lets the pass reach both requests whatever their keys.
    q.Refresh(0, 1, 10); // both groups are served
    std::thread pass([&] { rm_QueueTest::Pass(q); });
    {
        std::unique_lock<std::mutex> l(servant->mx);
        // EXPECT, not ASSERT: returning here would destroy a joinable std::thread, which
        // terminates the program.
        EXPECT_TRUE(
            servant->cv.wait_for(l, std::chrono::seconds(30), [&] { return servant->entered; }));
    }
    auto all = std::async(std::launch::async, [&] { return q.GetAllJobs(); });
    // The result is kept and checked only after the join. hold has to be cleared in either case,
    // or the pass would stay blocked and the join would hang.
    const bool answered = all.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    {
        std::lock_guard<std::mutex> l(servant->mx);
        servant->hold = false;
        servant->cv.notify_all();
    }
    pass.join();
    EXPECT_TRUE(answered);
    // The dropped request had already left the queue when its job was told, so the snapshot holds
    // only the waiting ADMIN request.
    ASSERT_EQ(all.get().size(), 1u);
    EXPECT_EQ(servant->FailCodes(), std::vector<int32_t>{ie_NYI});
    poa->deactivate_object(oid.in());
    // Gives up the reference from new; deactivate_object lets the object adapter give up its own.
    servant->_remove_ref();
}

// A job whose AssignResources waits (for a call back into the queue, say): the queue lock is
// free meanwhile, and the job's other request waits for the next pass, which follows.
class rm_HoldingJob : public peer_Job_i
{
public:
    explicit rm_HoldingJob(const tlx::i_JobParams& a_jp) : peer_Job_i(a_jp) {}
    void AssignResources(const tlx::i_ResourceList_t& a_r) override
    {
        {
            std::unique_lock<std::mutex> l(mx);
            ++entered;
            cv.notify_all();
            // hold stays false once cleared, so the hand-over in the second pass goes straight
            // through.
            cv.wait(l, [this] { return !hold; });
        }
        peer_Job_i::AssignResources(a_r);
    }
    std::mutex mx;
    std::condition_variable cv;
    int entered = 0;
    bool hold = true;
};

// The same arrangement as for a dropped request, but with the job blocking in the hand-over of a
// grant. The pass must leave the job's second request alone rather than call a job that is still
// busy.
TEST_F(QueueTest, GrantIsHandedOverWithTheQueueLockReleased)
{
    q.m_SysState.RegisterLib(rm_TestLibrary(1, "L1", 4));
    q.m_SysState.UpdatePM(rm_TestPartition("P"));
    tlx::i_JobParams jp{};
    jp.jobID = 9;
    rm_HoldingJob* servant = new rm_HoldingJob(jp);
    PortableServer::POA_ptr poa = rm_TestPOA();
    PortableServer::ObjectId_var oid = poa->activate_object(servant);
    CORBA::Object_var o = poa->id_to_reference(oid.in());
    tlx::i_Job_var ref = tlx::i_Job::_narrow(o.in());
    rm_QueueTest::Put(q, 100, Req(9, tlx::job_RECALL, 0, 0, 1, ref.in()));
    rm_QueueTest::Put(q, 100, Req(9, tlx::job_RECALL, 0, 0, 1, ref.in()));
    // Keeps the host stub from calling back into the queue while the pass runs.
    host.queue = nullptr;
    std::thread pass([&] { rm_QueueTest::Pass(q); });
    {
        std::unique_lock<std::mutex> l(servant->mx);
        EXPECT_TRUE(servant->cv.wait_for(l, std::chrono::seconds(30),
                                         [&] { return servant->entered > 0; }));
    }
    auto all = std::async(std::launch::async, [&] { return q.GetAllJobs(); });
    const bool answered = all.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    {
        std::lock_guard<std::mutex> l(servant->mx);
        servant->hold = false;
        servant->cv.notify_all();
    }
    pass.join();
    EXPECT_TRUE(answered) << "a queue call waited for the job's hand-over";
    // The granted request is off the queue before the hand-over starts, so only the second one is
    // seen.
    EXPECT_EQ(all.get().size(), 1u) << "the job's other request waits for the next pass";
    EXPECT_EQ(servant->Assigned().size(), 1u);
    rm_QueueTest::Pass(q);
    EXPECT_EQ(servant->Assigned().size(), 2u);
    EXPECT_EQ(q.Size(), 0u);
    poa->deactivate_object(oid.in());
    servant->_remove_ref();
}

} // namespace

// Checks the recount against CalcPriority, request by request, after partitions have changed. The
// list of types and partitions changes at nearly every step, so values carried over from one run
// to the next would show up as wrong keys.
TEST_F(QueueTest, RecountReadsEveryRunOfPartitionAndTypeAfresh)
{
    // Class priorities differ by type and partition, so a key computed with the priorities of
    // the request before it (another type or partition) would differ from its own.
    auto part = [](const std::string& a_name, uint32_t a_p, uint32_t a_base)
    {
        return rm_PartitionStatus(a_name, 10, 10, 10, 10, 10, 10, 0, 0, 0, 0, 0, 0, a_p, a_base + 1,
                                  a_base + 2, a_base + 3, a_base + 4, a_base + 5, a_base + 6, 10,
                                  false, "", nullptr);
    };
    q.m_SysState.UpdatePM(part("P", 2, 10));
    q.m_SysState.UpdatePM(part("Q", 3, 40));
    q.Refresh(0, 7, 10);
    struct Spec
    {
        const char* part;
        tlx::i_JobType_e type;
    };
    const Spec specs[] = {
        {"P", tlx::job_RECALL},    {"P", tlx::job_RECALL},  {"P", tlx::job_MIGRATION},
        {"Q", tlx::job_MIGRATION}, {"Q", tlx::job_RECALL},  {"GONE", tlx::job_RECALL},
        {"Q", tlx::job_RECALL},    {"P", tlx::job_MIGCOPY}, {"P", tlx::job_RECALL}};
    std::vector<rm_JobParams> jobs;
    uint64_t id = 1;
    for (const Spec& s : specs)
    {
        rm_JobParams j = rm_TestRequest(id, s.type, s.part);
        // Waiting times run from 100 to 900 seconds, so requests of the same partition and type
        // still get different keys.
        j.startTime = s_now - static_cast<time_t>(100 * id);
        ++id;
        // GONE is not registered yet, so no key could be computed for this request; it is put into
        // the queue by hand below.
        if (std::string(s.part) != "GONE")
        {
            q.Insert(j);
        }
        jobs.push_back(j);
    }
    // A request of a partition unregistered since it was queued sits between two of "Q".
    q.m_SysState.UpdatePM(part("GONE", 1, 1));
    // Index 5 is the GONE request, job 6. It enters under key 0, and the recount has to drop it,
    // since the comparison below expects no entry for it.
    rm_QueueTest::Put(q, 0, jobs[5]);
    q.m_SysState.UnRegisterPM("GONE");
    q.m_SysState.UpdatePM(part("P", 5, 20)); // the recount must read the new values
    rm_QueueTest::RecalcLocked(q);
    auto check = [&]
    {
        std::map<uint64_t, int32_t> want;
        for (rm_JobParams& j : jobs)
        {
            if (j.partName != "GONE")
            {
                // Computed afresh from the current system state on the test's own copies, so it is
                // the reference for what the recount stored. The map can be keyed by job id
                // because each id is used once.
                want[j.jobID] = q.CalcPriority(j);
            }
        }
        std::map<uint64_t, int32_t> got;
        // Starts at the largest value so that the first key passes; equal neighbours are allowed.
        int32_t last = std::numeric_limits<int32_t>::max();
        for (const auto& k : rm_QueueTest::Keys(q))
        {
            got[k.second] = k.first;
            EXPECT_LE(k.first, last); // still ordered by key
            last = k.first;
        }
        EXPECT_EQ(got, want);
    };
    check();
    // Keys change and no request goes: the queue is still rebuilt in the new order.
    q.m_SysState.UpdatePM(part("Q", 1, 1));
    // Only Q's keys change here, which moves its requests relative to those of P. The order check
    // fails if new keys are stored without sorting again.
    rm_QueueTest::RecalcLocked(q);
    check();
}
