/*
 * Exercises waiting and thread lifetime with real threads: conditions, the access counter,
 * detached and joined threads, and the thread counter. Long limits such as 60 seconds bound a wait
 * that should end early, so they cost time just when something fails. The detached thread reports
 * through file-wide atomics because its object is gone by the time the test looks, and these are
 * reset at the start of that test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "cmn.h"

TEST(Condition, TimedWaitRunsOut)
{
    cmn_Mutex m;
    cmn_Condition c(m);
    unsigned long s, ns;
    // TimedWait takes a point in time, not a duration, so the deadline is computed first: now plus
    // 50,000,000 ns, or 50 ms.
    cmn_Thread::GetTime(s, ns, 0, 50000000);
    cmn_MutexLock l(m);
    EXPECT_EQ(c.TimedWait(s, ns), 0);
}

TEST(Condition, SignalWakesWaiter)
{
    cmn_Mutex m;
    cmn_Condition c(m);
    bool ready = false;
    std::thread t(
        [&]
        {
            cmn_MutexLock l(m);
            ready = true;
            c.Signal();
        });
    {
        cmn_MutexLock l(m);
        unsigned long s, ns;
        cmn_Thread::GetTime(s, ns, 60);
        // The flag is tested under the lock before waiting. If the thread signalled first, ready
        // is already true and the wait is skipped, so no wake-up is lost.
        while (!ready)
            ASSERT_EQ(c.TimedWait(s, ns), 1);
    }
    t.join();
}

TEST(AccessCounter, IncWakesWaiter)
{
    cmn_AccessCounter ac;
    EXPECT_EQ(ac.WaitAccessed(0), 0u);
    std::thread t([&] { ac.Inc(); });
    // Gives 1 whether Inc runs before or during the wait.
    EXPECT_EQ(ac.WaitAccessed(60), 1u);
    t.join();
    ac.Reset();
    EXPECT_EQ(ac.Count(), 0u);
}

namespace
{
std::atomic<int> s_deleted{0};
std::atomic<int> s_ran{0};

class SelfDeleting : public cmn_Thread
{
public:
    // Counts the thread before it starts, so a wait right after Start cannot find zero too early.
    // The matching Dec is in the destructor of Guard.
    SelfDeleting(cmn_ThreadCounter& a_tc) : cmn_Thread(&a_tc, PRIO_LOW) { a_tc.Inc(); }
    ~SelfDeleting() override { ++s_deleted; }

protected:
    void Run(void* a_arg) override
    {
        ++s_ran;
        counter = static_cast<cmn_ThreadCounter*>(a_arg);
        // Leaves Run by an exception to show that the object is still deleted and the message
        // reaches the error log.
        throw zyn_Error(ie_IMPOSSIBLE, "a thread failure is logged, not fatal");
    }

public:
    cmn_ThreadCounter* counter = nullptr;
};

class Joinable : public cmn_Thread
{
protected:
    void* RunUndetached(void* a_arg) override { return a_arg; }

public:
    using cmn_Thread::cmn_Thread;
};
} // namespace

TEST(Thread, DetachedThreadDeletesItself)
{
    log_ErrorCapture cap;
    cmn_ThreadCounter tc;
    s_deleted = 0;
    s_ran = 0;
    struct Guard : SelfDeleting
    {
        using SelfDeleting::SelfDeleting;
        // Runs before the base destructor, so WaitAllEnd may return while s_deleted is still 0;
        // this is why the test polls afterwards.
        ~Guard() override { static_cast<cmn_ThreadCounter*>(counter)->Dec(); }
    };
    // The thread owns the object once started, so the test neither deletes it nor uses t after
    // Start.
    auto* t = new Guard(tc);
    t->Start();
    ASSERT_TRUE(tc.WaitAllEnd(60));
    // The destructor ran (it decremented the counter); the base destructor follows at once.
    for (int i = 0; i < 6000 && s_deleted.load() == 0; ++i)
        cmn_Thread::Sleep(0, 10000000);
    EXPECT_EQ(s_ran.load(), 1);
    EXPECT_EQ(s_deleted.load(), 1);
    EXPECT_TRUE(cap.Contains("a thread failure is logged"));
}

// The agent's threads end with Dec(false); a WaitAllEnd without a time limit must still wake.
TEST(Thread, CounterReachingZeroWakesAWaiterWithoutLimit)
{
    cmn_ThreadCounter tc;
    tc.Inc();
    std::promise<void> done;
    std::thread waiter(
        [&]
        {
            tc.WaitAllEnd(0);
            done.set_value();
        });
    // Gives the waiter time to be inside WaitAllEnd, so that Dec has to wake it and not merely
    // leave a zero count to find.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    tc.Dec(false);
    const bool woke =
        done.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!woke)
        tc.Dec(true); // lets the waiter go, so the test ends
    waiter.join();
    EXPECT_TRUE(woke);
}

TEST(Thread, UndetachedJoinGivesResult)
{
    int value = 5;
    Joinable j(&value);
    j.StartUndetached();
    EXPECT_EQ(j.Join(), &value);
    // A joined thread object cannot be started a second time.
    EXPECT_THROW(j.StartUndetached(), zyn_InternalError);
}

TEST(Thread, JoinOfUnstartedIsInternalError4)
{
    Joinable j(nullptr);
    try
    {
        j.Join();
        FAIL();
    }
    catch (const zyn_InternalError& e)
    {
        EXPECT_EQ(e.GetError(), ie_INVALID_ARG);
    }
}

// A waiter on the counter must find a thread object wholly released: the hold, declared first,
// leaves the count only after every later member has been destroyed.
TEST(Thread, CountHoldLeavesTheCounterAfterTheOtherMembers)
{
    cmn_ThreadCounter tc;
    // A value the count cannot take here, so a destructor that did not run would show.
    uint32_t seenByMember = 99;
    struct Member
    {
        cmn_ThreadCounter& c;
        uint32_t& seen;
        ~Member() { seen = c.Count(); }
    };
    struct Counted
    {
        // Members are destroyed in reverse order, so ~Member still reads 1. Declared after member,
        // the hold would go first and ~Member would read 0.
        cmn_ThreadCountHold hold;
        Member member;
    };
    {
        Counted c{{tc, false}, {tc, seenByMember}};
        EXPECT_EQ(tc.Count(), 1u);
    }
    EXPECT_EQ(seenByMember, 1u);
    EXPECT_EQ(tc.Count(), 0u);
    EXPECT_TRUE(tc.WaitAllEnd(1));
}
