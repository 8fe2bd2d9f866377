// The pool monitor of the servant over a fresh catalogue: wake-ups, shutdown and what a pass asks
// of the management-daemon stand-in, in both operation modes.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "life2_test_util.h"
#include "peer_job.h"
#include "rm_test_clock.h"

namespace
{

using Clock = std::chrono::steady_clock;

// Holds the scripted step of a peer until the test opens it.
class Latch
{
public:
    void Hold()
    {
        std::unique_lock<std::mutex> l(m_mx);
        m_held = true;
        m_cv.notify_all();
        m_cv.wait(l, [&] { return m_open; });
    }
    bool WaitHeld(int a_seconds = 20)
    {
        std::unique_lock<std::mutex> l(m_mx);
        return m_cv.wait_for(l, std::chrono::seconds(a_seconds), [&] { return m_held; });
    }
    void Open()
    {
        std::lock_guard<std::mutex> l(m_mx);
        m_open = true;
        m_cv.notify_all();
    }

private:
    std::mutex m_mx;
    std::condition_variable m_cv;
    bool m_held = false;
    bool m_open = false;
};

template <class F> bool WaitUntil(F&& a_cond, int a_seconds = 20)
{
    const auto end = Clock::now() + std::chrono::seconds(a_seconds);
    while (!a_cond())
    {
        if (Clock::now() > end)
        {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class PoolMonitorTest : public Life2Test
{
protected:
    void SetUp() override
    {
        Life2Test::SetUp();
        m_part = life_AddPartition(DB(), "P1");
        m_data = AddPool(life_Pool("Data", 1, m_part, ""));
        m_scratch = AddPool(life_Pool("Scratch", 4, "", ""));
    }
    void TearDown() override
    {
        for (auto& j : m_jobs)
        {
            PortableServer::ObjectId_var id = RootPoa()->servant_to_id(j.get());
            RootPoa()->deactivate_object(id.in());
        }
        Life2Test::TearDown();
    }
    // Scratch media without volumes in LIB1: what the pool check lists.
    void AddScratch(int a_count)
    {
        for (int i = 1; i <= a_count; ++i)
        {
            const S bc = "S" + std::to_string(i);
            AddMedium(life_Medium(bc, m_scratch, "LIB1", "SN" + bc), {});
        }
    }
    rm_PoolMonitor& PM() { return *m_rm->GetPoolMonitor(); }
    bool WaitDone(uint64_t a_passes)
    {
        return WaitUntil([&] { return PM().GetPassesDone() >= a_passes; });
    }
    size_t Formats() { return m_mifScript.Count("FormatAndInitMedium"); }
    // An admin job of the management daemon (type, first resource's pool and medium; no
    // resource when a_pool is 0).
    tlx::i_Job_ptr Job(tlx::i_JobType_e a_type, uint64_t a_id, uint32_t a_pool, uint32_t a_medium)
    {
        tlx::i_JobParams p{};
        p.jobID = a_id;
        p.jobType = a_type;
        p.partName = p.partUUID = "";
        m_jobs.emplace_back(new peer_Job_i(p));
        tlx::i_ResourceList_t res;
        if (a_pool != 0)
        {
            res.length(1);
            res[0] = tlx::i_Resource_t{};
            res[0].poolKey = a_pool;
            res[0].mediumKey = a_medium;
        }
        m_jobs.back()->SetResources(res);
        return m_jobs.back()->_this();
    }
    uint32_t Key(const S& a_barcode)
    {
        tlx::i_Medium_t_var m = m_ref->SelectMedium(a_barcode.c_str());
        return m->mediumKey;
    }
    uint32_t PoolKey(const S& a_uuid)
    {
        tlx::i_MediaPool_t_var p = m_ref->SelectMediaPoolbyUUID(a_uuid.c_str());
        return p->mediaPoolKey;
    }
    std::vector<S> Args(const S& a_op)
    {
        std::vector<S> out;
        for (const auto& c : m_mifScript.Calls(a_op))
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
    std::vector<std::unique_ptr<peer_Job_i>> m_jobs;
    S m_part, m_data, m_scratch;
};

// First pass at once with -1 (no limit: all three media), then one per period; a wake-up's value
// stays for every later pass, timed ones too.
TEST_F(PoolMonitorTest, PassesAtStartPerPeriodAndOnWakeUp)
{
    AddScratch(3);
    m_rm->StartPoolMonitor(1, 5);
    ASSERT_TRUE(WaitDone(1));
    EXPECT_EQ(PM().GetLastPassMedAlloc(), -1);
    EXPECT_EQ(Formats(), 3u);
    EXPECT_EQ(Args("FormatAndInitMedium")[0], "false true false S1 0");
    ASSERT_TRUE(WaitDone(2)); // the period
    EXPECT_EQ(Formats(), 6u);

    m_ref->CheckFreeMedia(1);
    ASSERT_TRUE(WaitUntil([&] { return PM().GetLastPassMedAlloc() == 1; }));
    const uint64_t woken = PM().GetPassCount();
    ASSERT_TRUE(WaitDone(woken));
    const size_t before = Formats();
    ASSERT_TRUE(WaitDone(woken + 1)); // a timed pass keeps the value
    EXPECT_EQ(PM().GetLastPassMedAlloc(), 1);
    EXPECT_EQ(Formats(), before + 3);
}

// The allocated-medium value is a medium key: whatever key the queue passes, a pass formats
// every medium the scratch pool lacks.
TEST_F(PoolMonitorTest, AllocatedKeyLimitsNothing)
{
    AddScratch(3);
    m_rm->StartPoolMonitor(3600, 3);
    ASSERT_TRUE(WaitDone(1));
    EXPECT_EQ(Formats(), 3u);
    uint64_t passes = 1;
    for (const int32_t key : {0, 1, 2, 7})
    {
        SCOPED_TRACE(key);
        m_mifScript.Clear();
        m_ref->CheckFreeMedia(key);
        ASSERT_TRUE(WaitDone(++passes));
        EXPECT_EQ(PM().GetLastPassMedAlloc(), key);
        EXPECT_EQ(Args("FormatAndInitMedium"),
                  (std::vector<S>{"false true false S1 0", "false true false S2 0",
                                  "false true false S3 0"}));
    }
}

// Period of an hour: only wake-ups give passes. In a wait a wake-up starts one; during a held
// pass it returns at once and exactly one pass follows, with its value.
TEST_F(PoolMonitorTest, WakeUpsNeverWaitForAPass)
{
    AddScratch(1);
    m_rm->StartPoolMonitor(3600, 5);
    ASSERT_TRUE(WaitDone(1));
    m_ref->CheckFreeMedia(0);
    ASSERT_TRUE(WaitDone(2));
    EXPECT_EQ(PM().GetLastPassMedAlloc(), 0);

    Latch latch;
    m_mifScript.Next("CheckForJobAborts", [&] { latch.Hold(); });
    m_ref->CheckFreeMedia(0);
    ASSERT_TRUE(latch.WaitHeld());
    auto wake = std::async(std::launch::async, [&] { m_ref->CheckFreeMedia(7); });
    EXPECT_EQ(wake.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(PM().GetPassesDone(), 2u);
    latch.Open();
    ASSERT_TRUE(WaitDone(4));
    EXPECT_EQ(PM().GetLastPassMedAlloc(), 7);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(PM().GetPassCount(), 4u);
}

// A management-daemon step that reports a full volume back (VolumeFull wakes the monitor from
// inside its own pass) completes, and gives one more pass.
TEST_F(PoolMonitorTest, CallBackFromAPassCompletes)
{
    AddScratch(1);
    AddMedium(life_Medium("D1M", m_data, "LIB1", "SND1"), {{100, 0, 0}});
    m_mifScript.Next("FormatAndInitMedium", [&] { m_ref->VolumeFull("D1M-v1"); });
    m_rm->StartPoolMonitor(3600, 5);
    ASSERT_TRUE(WaitDone(2));
    EXPECT_EQ(life_Vol(DB(), "D1M-v1").status & mvst_FULL, mvst_FULL);
}

TEST_F(PoolMonitorTest, WithoutMonitorOnlyADebugLine)
{
    log_DebugCapture dbg(dbg_DETAIL);
    m_ref->CheckFreeMedia(3);
    EXPECT_TRUE(dbg.Contains("Pool monitor thread not running!"));
    m_rm->StartPoolMonitor(3600, 0);
    m_rm->StopPoolMonitor();
    dbg.Clear();
    m_ref->CheckFreeMedia(3);
    EXPECT_TRUE(dbg.Contains("Pool monitor thread not running!"));
}

// Stop in a wait ends the thread without a pass; in an inventory wait it ends the wait.
TEST_F(PoolMonitorTest, StopInAWaitEndsWithoutAPass)
{
    m_rm->StartPoolMonitor(3600, 0);
    ASSERT_TRUE(WaitDone(1));
    const auto t0 = Clock::now();
    rm_PoolMonitor* pm = m_rm->GetPoolMonitor();
    EXPECT_EQ(pm->GetPassCount(), 1u);
    m_rm->StopPoolMonitor();
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(m_rm->GetPoolMonitor(), nullptr);
    EXPECT_EQ(m_mifScript.Count("CheckForJobAborts"), 1u);

    std::optional<i_ResourceManager_i::RunMark> inventory;
    inventory.emplace(*m_rm, i_ResourceManager_i::Run_e::INVENTORY);
    m_rm->StartPoolMonitor(3600, 0);
    ASSERT_TRUE(WaitUntil([&] { return PM().GetPassCount() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto t1 = Clock::now();
    m_rm->StopPoolMonitor();
    EXPECT_LT(Clock::now() - t1, std::chrono::seconds(5));
    EXPECT_EQ(m_mifScript.Count("CheckForJobAborts"), 1u);
    inventory.reset();
}

// Shutdown in a held pass waits for the call it is in, and the pass then ends without its
// further steps: nothing is formatted; the database goes only afterwards.
TEST_F(PoolMonitorTest, ShutdownInAHeldPassWaitsForItsCallOnly)
{
    AddScratch(2);
    Latch latch;
    m_mifScript.Next("CheckForJobAborts", [&] { latch.Hold(); });
    log_ErrorCapture err;
    m_rm->StartPoolMonitor(3600, 5);
    ASSERT_TRUE(latch.WaitHeld());
    auto stop = std::async(std::launch::async, [&] { m_rm->StopThreads(); });
    EXPECT_EQ(stop.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
    latch.Open();
    EXPECT_EQ(stop.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(Formats(), 0u);
    EXPECT_FALSE(err.Contains("Could not verify available storage"));
    EXPECT_FALSE(err.Contains("shut down"));
    m_ref->CheckFreeMedia(0); // after shutdown: only its debug line
}

// A stop while the pool check formats its barcodes ends the loop after the call in progress.
TEST_F(PoolMonitorTest, StopEndsTheFormatLoopAfterTheCallInProgress)
{
    AddScratch(3);
    Latch latch;
    m_mifScript.Next("FormatAndInitMedium", [&] { latch.Hold(); });
    m_rm->StartPoolMonitor(3600, 5);
    ASSERT_TRUE(latch.WaitHeld());
    rm_PoolMonitor* pm = m_rm->GetPoolMonitor(); // lives until the held call returns
    auto stop = std::async(std::launch::async, [&] { m_rm->StopPoolMonitor(); });
    ASSERT_TRUE(WaitUntil([&] { return pm->IsShutdown(); }));
    latch.Open();
    EXPECT_EQ(stop.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(Formats(), 1u);
}

// The same in the mode without library agents: a stop while the admin jobs are asked for starts
// no INIT job.
TEST_F(PoolMonitorTest, StopWhileAskingForJobsStartsNoInit)
{
    g_cmn.envVar.operMode = TLX_NO_LA_MODE;
    AddMedium(life_Medium("I1", m_data, "LIB1", "SNI1"), {{0, 0, 0}});
    Latch latch;
    m_mifScript.Next("GetAllAdminJobs", [&] { latch.Hold(); });
    m_rm->StartPoolMonitor(3600, 0);
    ASSERT_TRUE(latch.WaitHeld());
    rm_PoolMonitor* pm = m_rm->GetPoolMonitor();
    auto stop = std::async(std::launch::async, [&] { m_rm->StopPoolMonitor(); });
    ASSERT_TRUE(WaitUntil([&] { return pm->IsShutdown(); }));
    latch.Open();
    EXPECT_EQ(stop.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(m_mifScript.Count("InitMediumVol"), 0u);
}

// On the lifecycle's clock: the 60 one-second waits pass at once, the hour's period does not.
TEST_F(PoolMonitorTest, InventoryTimeOutIsAWarning)
{
    auto clock = std::make_shared<rm_TestClock>();
    clock->m_maxJump = 1;
    m_rm->SetLifecycleClock(clock);
    std::optional<i_ResourceManager_i::RunMark> inventory;
    inventory.emplace(*m_rm, i_ResourceManager_i::Run_e::INVENTORY);
    m_rm->StartPoolMonitor(3600, 0);
    ASSERT_TRUE(WaitDone(1));
    EXPECT_GE(clock->m_waits.load(), 60u);
    inventory.reset();
    EXPECT_EQ(Events(evt_WARNING),
              std::vector<S>{"PoolMonitor: Inventory timeout elapsed. Resource Manager database "
                             "could contain invalid data."});
    // The pass went on.
    EXPECT_EQ(m_mifScript.Count("CheckForJobAborts"), 1u);
}

// Normal mode: the pool check asks the database with the last value and the minimum, formats
// each barcode (the ODA flag from the first library), and one failing barcode stops no other.
TEST_F(PoolMonitorTest, PoolCheckPass)
{
    AddScratch(3);
    m_mifScript.Throw("FormatAndInitMedium", zyn_Error(6004, "mif", "down"));
    log_ErrorCapture err;
    m_rm->StartPoolMonitor(3600, 5);
    ASSERT_TRUE(WaitDone(1));
    EXPECT_TRUE(err.Contains("Could not initialize medium S1"));
    EXPECT_EQ(Formats(), 3u);
    const std::vector<S> info = Events(evt_INFO);
    EXPECT_EQ(std::count(info.begin(), info.end(), "Verifying available storage in media pools..."),
              1);

    tlx::i_Library_t_var lib = m_ref->SelectLibrary("LIB1");
    lib->mediaFamily = mf_ODA;
    m_ref->UpdateLibrary(lib.in());
    g_cmn.envVar.reuseMedia = true;
    m_ref->CheckFreeMedia(1);
    ASSERT_TRUE(WaitDone(2));
    EXPECT_EQ(Args("FormatAndInitMedium")[3], "true true true S1 0");
    EXPECT_EQ(Formats(), 6u);

    PM().Refresh(0); // a full pool now: nothing to format
    m_ref->CheckFreeMedia(0);
    ASSERT_TRUE(WaitDone(3));
    EXPECT_EQ(Formats(), 6u);
    EXPECT_EQ(PM().GetMinMedia(), 0u);
}

TEST_F(PoolMonitorTest, NoLibraryNoPoolCheck)
{
    m_ref->RemoveDrive("D1");
    m_ref->RemoveDrive("D2");
    m_ref->RemoveLibrary("LIB1");
    AddMedium(life_Medium("S1", m_scratch, "", "SNS1"), {});
    m_rm->StartPoolMonitor(3600, 5);
    ASSERT_TRUE(WaitDone(1));
    EXPECT_EQ(m_mifScript.Count("CheckForJobAborts"), 1u);
    EXPECT_EQ(Formats(), 0u);
}

// The mode without library agents: only the first initialisation request is served, after the
// running INIT jobs were looked at.
TEST_F(PoolMonitorTest, InitRequestPass)
{
    g_cmn.envVar.operMode = TLX_NO_LA_MODE;
    for (const S bc : {"I1", "I2", "I3"})
    {
        AddMedium(life_Medium(bc, m_data, "LIB1", "SN" + bc), {{0, 0, 0}});
    }
    const uint32_t pool = PoolKey(m_data);
    const uint32_t i1 = Key("I1"), i2 = Key("I2");
    struct Case
    {
        const char* name;
        std::function<tlx::i_JobList_t()> jobs;
        std::function<void()> script;
        bool kvl;
        std::vector<S> aborts;
        bool init;
        uint32_t closed; // status of I2 afterwards
    };
    auto list = [](std::vector<tlx::i_Job_ptr> a_jobs)
    {
        tlx::i_JobList_t l;
        l.length(static_cast<CORBA::ULong>(a_jobs.size()));
        for (CORBA::ULong i = 0; i < l.length(); ++i)
        {
            l[i] = a_jobs[i];
        }
        return l;
    };
    const Case cases[] = {
        {"no jobs", [&] { return list({}); }, nullptr, false, {}, true, rmdb_MEDIUM_CLOSED},
        {"edition with ODA drives", [&] { return list({}); }, nullptr, true, {}, true, 0},
        {"INIT without resources",
         [&] { return list({Job(tlx::job_INIT, 11, 0, 0)}); },
         nullptr,
         false,
         {"11"},
         true,
         rmdb_MEDIUM_CLOSED},
        {"INIT, same pool",
         [&] { return list({Job(tlx::job_INIT, 12, pool, i2)}); },
         nullptr,
         false,
         {"12"},
         true,
         rmdb_MEDIUM_CLOSED},
        {"INIT, other pool; not INIT",
         [&] {
             return list(
                 {Job(tlx::job_INIT, 13, pool + 100, i2), Job(tlx::job_MIGRATION, 14, 0, 0)});
         },
         nullptr,
         false,
         {},
         true,
         rmdb_MEDIUM_CLOSED},
        {"INIT, same medium",
         [&] {
             return list({Job(tlx::job_INIT, 15, pool, i1), Job(tlx::job_INIT, 16, 0, 0)});
         },
         nullptr,
         false,
         {},
         false,
         0},
        {"AbortJob fails: next job",
         [&] {
             return list({Job(tlx::job_INIT, 17, 0, 0), Job(tlx::job_INIT, 18, 0, 0)});
         },
         [&] { m_mifScript.Throw("AbortJob", zyn_Error(9, "mif", "job gone")); },
         false,
         {"17", "18"},
         true,
         rmdb_MEDIUM_CLOSED},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        life_SetMediumStatus(DB(), "I2", 0);
        m_mifScript.Clear();
        g_cmn.envVar.isKVL = c.kvl;
        m_mifScript.Answer("GetAllAdminJobs", c.jobs());
        if (c.script)
        {
            c.script();
        }
        m_rm->StartPoolMonitor(3600, 0);
        ASSERT_TRUE(WaitDone(1));
        m_rm->StopPoolMonitor();
        std::vector<S> aborts;
        for (const auto& a : m_mifScript.Calls("AbortJob"))
        {
            aborts.push_back(a.args[0]);
        }
        EXPECT_EQ(aborts, c.aborts);
        EXPECT_EQ(Args("InitMediumVol"),
                  c.init ? std::vector<S>{"false " + std::to_string(i1) + " 1"} : std::vector<S>{});
        EXPECT_EQ(life_MediumStatus(DB(), "I2") & rmdb_MEDIUM_CLOSED, c.closed);
        EXPECT_EQ(life_MediumStatus(DB(), "I1") & rmdb_MEDIUM_CLOSED, 0u);
        EXPECT_EQ(m_mifScript.Count("CheckForJobAborts"), 0u);
    }
}

TEST_F(PoolMonitorTest, FailedInitNamesTheBarcode)
{
    g_cmn.envVar.operMode = TLX_NO_LA_MODE;
    AddMedium(life_Medium("I1", m_data, "LIB1", "SNI1"), {{0, 0, 0}});
    m_mifScript.Throw("InitMediumVol", zyn_Error(6004, "mif", "down"));
    log_ErrorCapture err;
    m_rm->StartPoolMonitor(3600, 0);
    ASSERT_TRUE(WaitDone(1));
    EXPECT_TRUE(err.Contains("Failed to initialize medium I1"));
    EXPECT_FALSE(err.Contains("Could not verify"));

    // A job whose broker fails ends the pass ("Unknown exception"), the monitor lives on.
    m_mifScript.Answer("GetAllAdminJobs", tlx::i_JobList_t());
    tlx::i_JobList_t jobs;
    jobs.length(1);
    jobs[0] = Job(tlx::job_INIT, 21, 0, 0);
    m_jobs.back()->FailQueries(1);
    m_mifScript.Answer("GetAllAdminJobs", jobs);
    m_ref->CheckFreeMedia(0);
    ASSERT_TRUE(WaitDone(2));
    m_ref->CheckFreeMedia(0);
    ASSERT_TRUE(WaitDone(3));
    EXPECT_TRUE(
        err.Contains("Could not verify available storage in media pools: Unknown exception."));
}

} // namespace
