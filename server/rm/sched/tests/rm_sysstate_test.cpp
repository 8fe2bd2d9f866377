/*
 * Checks the scheduler's in-memory count of drives and cloud connections: what a reservation takes
 * per library, partition and job type, when it is refused, and what a release gives back.
 * Libraries and partitions must be registered with the rm_SysState before they can be reserved, so
 * the cases set up their registry first. Many cases pass a null host and work on status objects
 * alone, while those that recount drives or draw migration ids supply an rm_TestHost. The agent
 * cases activate a CORBA servant, so that a probe runs through the broker and can be held in the
 * middle. Events and errors are seen through capture objects, which have to exist before the call
 * they observe.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <thread>

#include "ipc.h"
#include "rmdb.h"

#include "rm_sched_test_util.h"
#include "tlx_test_tmp.h"

namespace
{

// The eighth value is the admin priority. The defaults allow two cloud migrations, two cloud
// recalls and one cloud admin job at a time, and the cloud cases below count against these
// numbers.
void InitState(rm_SysState& a_s, int32_t a_admin, uint32_t a_cloudMig = 2, uint32_t a_cloudRec = 2,
               uint32_t a_cloudAdmin = 1)
{
    a_s.Init(0, 0, 0, 0, 0, 0, 0, a_admin, 2, 3, 4, 5, 0, 0, 0, 0, 0, a_cloudMig, a_cloudRec,
             a_cloudAdmin);
}

// Keeps the cloud migration and admin limits at the defaults of InitState, so only the admin
// priority and the cloud recall limit differ for a case that calls both.
void RefreshState(rm_SysState& a_s, int32_t a_admin, uint32_t a_cloudRec)
{
    a_s.Refresh(4, 4, 4, 4, 4, 4, 0, a_admin, 2, 3, 4, 5, 0, 0, 0, 0, 0, 2, a_cloudRec, 1);
}

TEST(rm_SysState, RefreshKeepsReadSectorPriorityAndCloudCounters)
{
    rm_SysState s(nullptr);
    InitState(s, 30);
    ASSERT_TRUE(s.ReserveCloud(tlx::job_RECALL, 1));
    ASSERT_TRUE(s.ReserveCloud(tlx::job_RECALL, 1));
    // Lowers the recall limit to 1 while two recall connections are held, so the count is now
    // above the limit.
    RefreshState(s, 50, 1);
    EXPECT_EQ(s.GetAdminPriority(), 50);
    // Init took this priority from the admin value 30; a refresh moves the admin priority to 50
    // and leaves this one alone.
    EXPECT_EQ(s.GetReadSectorPriority(), 30);
    // The two connections survived the refresh: 2 held against a limit of 1 refuses. Had the
    // refresh cleared the counter, this would succeed.
    EXPECT_FALSE(s.ReserveCloud(tlx::job_RECALL, 1));
    s.ReleaseCloud(tlx::job_RECALL, 2);
    EXPECT_TRUE(s.ReserveCloud(tlx::job_RECALL, 1));
}

TEST(rm_SysState, CloudLimitsAndBelowZero)
{
    rm_SysState s(nullptr);
    InitState(s, 1);
    EXPECT_TRUE(s.ReserveCloud(tlx::job_MIGRATION, 1));
    EXPECT_TRUE(s.ReserveCloud(tlx::job_MIGRATION, 1));
    EXPECT_FALSE(s.ReserveCloud(tlx::job_MIGRATION, 1));
    // Resync has no cloud limit of its own to reserve under and is rejected as an internal error,
    // although ReleaseCloud accepts the type as an admin job.
    EXPECT_THROW(s.ReserveCloud(tlx::job_RESYNC, 1), zyn_InternalError);
    log_EventCapture ev;
    // Gives back three with two held. The counter is unsigned, so it has to stop at 0 rather than
    // wrap, and the excess is reported by one event.
    s.ReleaseCloud(tlx::job_MIGRATION, 3);
    ASSERT_EQ(ev.Count(), 1u);
    EXPECT_EQ(ev.Events()[0].text, "Trying to release cloud migration connections below zero");
    EXPECT_EQ(s.GetCurrentCloudMigrations(), 0u);
}

TEST(rm_SysState, AdminCloudSlotsComeBackForEveryAdminType)
{
    const tlx::i_JobType_e types[] = {tlx::job_ADMIN,  tlx::job_BACKUP, tlx::job_INIT,
                                      tlx::job_RESYNC, tlx::job_SCAN,   tlx::job_READSECTOR};
    rm_SysState s(nullptr);
    InitState(s, 1);
    for (tlx::i_JobType_e t : types)
    {
        // The admin limit is 1, so a slot that the previous round failed to give back would
        // already make this reservation fail.
        ASSERT_TRUE(s.ReserveCloud(tlx::job_ADMIN, 1));
        // The release uses the type under test while the reservation was made as plain admin: all
        // these types share the one admin counter.
        s.ReleaseCloud(t, 1);
        EXPECT_EQ(s.GetCurrentCloudAdmin(), 0u) << t;
    }
}

TEST(rm_SysState, ReserveLibAndPartAllOrNothing)
{
    rm_SysState s(nullptr);
    s.RegisterLib(rm_TestLibrary(1, "L1", 4));
    s.UpdatePM(rm_TestPartition("P", 1));
    EXPECT_TRUE(s.Reserve("P", "L1", tlx::job_RECALL, 1));
    // The library still has three of its four drives free, but the partition's limit of 1 is used
    // up. The refusal must leave the library at one drive in use.
    EXPECT_FALSE(s.Reserve("P", "L1", tlx::job_RECALL, 1));
    EXPECT_EQ(s.GetLibStatus("L1").GetDrivesInUseAll(), 1);
    // A refused reservation does not count as a release either.
    EXPECT_EQ(s.GetReleaseCnt(), 0);
    try
    {
        // An unregistered partition is an error and not a refusal, so it throws instead of
        // returning false, again without keeping a drive of L1.
        s.Reserve("Q", "L1", tlx::job_RECALL, 1);
        FAIL();
    }
    catch (const zyn_Error& e)
    {
        EXPECT_EQ(e.GetError(), ie_PARTSTATNF);
    }
    EXPECT_EQ(s.GetLibStatus("L1").GetDrivesInUseAll(), 1);
}

TEST(rm_SysState, ReserveInAllLibsSkipsRefusers)
{
    rm_SysState s(nullptr);
    s.RegisterLib(rm_TestLibrary(1, "L1", 2));
    // With no drive, L2 refuses, which must not stop the walk before L3.
    s.RegisterLib(rm_TestLibrary(2, "L2", 0));
    s.RegisterLib(rm_TestLibrary(3, "L3", 2));
    // The 99 already in the vector shows that the keys of the reserved libraries are appended and
    // earlier entries kept.
    std::vector<int32_t> keys{99};
    auto names = s.ReserveInAllLibs(tlx::job_ADMIN, 1, keys);
    EXPECT_EQ(names, (std::vector<std::string>{"L1", "L3"}));
    EXPECT_EQ(keys, (std::vector<int32_t>{99, 1, 3}));
}

TEST(rm_SysState, ReleaseCountsOnlyValidNotifiedReleases)
{
    rm_SysState s(nullptr);
    s.RegisterLib(rm_TestLibrary(1, "L1", 2));
    // Nothing is reserved, so the release throws, and it must not raise the release count even
    // though the last argument asks for notification.
    EXPECT_THROW(s.ReleaseLib("L1", tlx::job_RECALL, 1, true), zyn_Error);
    EXPECT_EQ(s.GetReleaseCnt(), 0);
    ASSERT_TRUE(s.ReserveLib("L1", tlx::job_RECALL, 1));
    s.ReleaseLib("L1", tlx::job_RECALL, 1, true);
    EXPECT_EQ(s.GetReleaseCnt(), 1);
    s.ResetReleaseCnt();
    EXPECT_EQ(s.GetReleaseCnt(), 0);
}

TEST(rm_SysState, ReleaseBothStepsAlwaysRun)
{
    rm_SysState s(nullptr);
    s.RegisterLib(rm_TestLibrary(1, "L1", 2));
    s.UpdatePM(rm_TestPartition("P"));
    // Only the partition is reserved, so in the release below the library step fails. The
    // partition step must still bring its count from 1 to 0, with the failure logged rather than
    // thrown.
    ASSERT_TRUE(s.ReservePart("P", tlx::job_MIGRATION, 1));
    log_ErrorCapture err;
    s.Release("P", "L1", tlx::job_MIGRATION, 1, true);
    EXPECT_EQ(s.GetPartStatus("P").GetDrivesInUseMig(), 0u);
    EXPECT_GE(err.Count(), 1u);
    // Here the library is unknown and the partition has nothing left to give back; the test passes
    // only if no exception gets out.
    s.Release("P", "nolib", tlx::job_MIGRATION, 1, true);
}

// A grant a restart keeps counts over the limits, in a library and partition registered now or
// once each registers; given back before it registered, it is never counted.
TEST(rm_SysState, KeptGrantsCountOnceTheirLibraryAndPartitionRegister)
{
    rm_SysState s(nullptr);
    s.RegisterLib(rm_TestLibrary(1, "L1", 1, 1));
    ASSERT_TRUE(s.ReserveLib("L1", tlx::job_MIGRATION, 1));
    s.KeepCounted("L1", "", tlx::job_MIGRATION); // over the library's one drive
    EXPECT_EQ(s.GetLibStatus("L1").GetDrivesInUseMig(), 2);

    // Neither registered yet: counted at registration, the limits refuse the next one.
    s.KeepCounted("L2", "P", tlx::job_MIGRATION);
    s.KeepCounted("L2", "P", tlx::job_RECALL);
    s.RegisterLib(rm_TestLibrary(2, "L2", 2, 1));
    EXPECT_EQ(s.GetLibStatus("L2").GetDrivesInUseMig(), 1);
    EXPECT_EQ(s.GetLibStatus("L2").GetDrivesInUseRecall(), 1);
    // The kept migration and the kept recall fill both drives of L2, so a normal reservation finds
    // no room.
    EXPECT_FALSE(s.Reserve("L2", tlx::job_MIGRATION, 1));
    s.UpdatePM(rm_TestPartition("P", 2, 1));
    EXPECT_EQ(s.GetPartStatus("P").GetDrivesInUseMig(), 1u);
    EXPECT_EQ(s.GetPartStatus("P").GetDrivesInUseRecall(), 1u);
    // A second registration counts nothing again.
    s.RegisterLib(rm_TestLibrary(2, "L2", 2, 1));
    s.UpdatePM(rm_TestPartition("P", 2, 1));
    EXPECT_EQ(s.GetLibStatus("L2").GetDrivesInUseAll(), 2);
    EXPECT_EQ(s.GetPartStatus("P").GetDrivesInUseMig(), 1u);
    // The holder's release gives them back.
    s.Release("P", "L2", tlx::job_MIGRATION, 1, true);
    // Only the migration is given back; the kept recall was not released.
    EXPECT_EQ(s.GetLibStatus("L2").GetDrivesInUseMig(), 0);
    EXPECT_EQ(s.GetPartStatus("P").GetDrivesInUseMig(), 0u);

    // Released before its library and partition registered: nothing is counted then.
    s.KeepCounted("L3", "Q", tlx::job_MIGRATION);
    log_ErrorCapture err;
    // The grant is still waiting for its registration, so the release cancels it there and logs no
    // error, unlike a release of something that was not granted.
    s.Release("Q", "L3", tlx::job_MIGRATION, 1, true);
    EXPECT_EQ(err.Count(), 0u);
    s.RegisterLib(rm_TestLibrary(3, "L3", 1, 1));
    s.UpdatePM(rm_TestPartition("Q", 1, 1));
    EXPECT_EQ(s.GetLibStatus("L3").GetDrivesInUseAll(), 0);
    EXPECT_EQ(s.GetPartStatus("Q").GetDrivesInUseMig(), 0u);
    // The single drive is free, which shows that the cancelled grant left nothing behind.
    EXPECT_TRUE(s.Reserve("Q", "L3", tlx::job_MIGRATION, 1));
}

TEST(rm_SysState, PartitionRegistry)
{
    rm_SysState s(nullptr);
    s.UpdatePM(rm_TestPartition("P", 2, 2));
    ASSERT_TRUE(s.ReservePart("P", tlx::job_RECALL, 2));
    // UpdatePM on a known partition replaces limits and priority but carries over the drives in
    // use, otherwise the running recalls could no longer be released.
    s.UpdatePM(rm_TestPartition("P", 5, 5, 7));
    EXPECT_EQ(s.GetPartitionPriority("P"), 7);
    EXPECT_EQ(s.GetPartStatus("P").GetDrivesInUseRecall(), 2u);
    try
    {
        s.UnRegisterPM("X");
        FAIL();
    }
    catch (const zyn_Error& e)
    {
        EXPECT_EQ(e.GetError(), ie_PARTSTATNF);
        EXPECT_EQ(e.GetContext(), "Can not Un-Register non-existing partition");
    }
    s.UnRegisterPM("P");
    // After removal the name is unknown again, and a lookup throws instead of returning a default
    // priority.
    EXPECT_THROW(s.GetRecallPriority("P"), zyn_Error);
}

TEST(rm_SysState, LibraryRegistry)
{
    rm_SysState s(nullptr);
    // Removing an unknown library is silently accepted, whereas UnRegisterPM throws for an unknown
    // partition.
    s.UnRegisterLib("none");
    try
    {
        s.GetLibraryKey("none");
        FAIL();
    }
    catch (const zyn_Error& e)
    {
        EXPECT_EQ(e.GetError(), ie_NO_RESOURCE_FOUND);
        EXPECT_EQ(e.GetContext(), "SysState: Did not found library 'none' in active library list.");
    }
    s.RegisterLib(rm_TestLibrary(1, "L1", 2));
    ASSERT_TRUE(s.ReserveLib("L1", tlx::job_RECALL, 1));
    // The key identifies the library, so the same key 1 with a new name renames the entry. The old
    // name disappears and the drive in use moves along.
    s.RegisterLib(rm_TestLibrary(1, "L1new", 3));
    EXPECT_EQ(s.GetLibraryNames(), std::vector<std::string>{"L1new"});
    EXPECT_EQ(s.GetLibStatus("L1new").GetDrivesInUseAll(), 1);
    log_EventCapture ev;
    // An unknown key is only reported by an event; no exception reaches the caller.
    s.DecDrivesAvailable(42);
    ASSERT_EQ(ev.Count(), 1u);
    EXPECT_NE(ev.Events()[0].text.find(
                  "Failed to decrease number of available drives in library '(libkey = 42): "),
              std::string::npos);
    // L1new has three drives with one in use, so some are free.
    EXPECT_TRUE(s.IsAnyDriveFree());
}

TEST(rm_SysState, RefreshRecountsDrives)
{
    // Declared before the state that keeps a pointer to it, so it is destroyed after it.
    rm_TestHost host;
    host.drivesAvailable["L1"] = 7;
    rm_SysState s(&host);
    s.RegisterLib(rm_TestLibrary(1, "L1", 2));
    RefreshState(s, 1, 1);
    // The library registered with 2 drives; the refresh asks the host again and takes over its 7.
    EXPECT_EQ(s.GetDrivesAvailable("L1"), 7);
}

} // namespace

// Migration ids come from the partition's record in the database, one after the other.
TEST(rm_SysStateDB, NewMigIdsFromThePartitionRecord)
{
    const std::string dir = tlx_TestTempDir("rm_sysstate_test.");
    ASSERT_FALSE(dir.empty());
    {
        // The inner scope destroys the database object before the directory that holds its file is
        // removed.
        rm_DBThread db(std::string(dir) + "/rm.db");
        db.Start();
        rm_Partition p;
        p.partitionName = "P";
        // The id counter lives in the partition's record, so the record must exist before an id is
        // drawn.
        dbo_InsertPartition(p, db).Execute();
        rm_TestHost host;
        host.db = &db;
        rm_SysState s(&host);
        rm_PartitionStatus ps("P", 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 4,
                              false, "", &host);
        // The database record alone is not enough: GetNewMigID also needs the partition registered
        // here, as the case of Q shows.
        s.UpdatePM(ps);
        const tlx::i_MigID_t first = s.GetNewMigID("P");
        const tlx::i_MigID_t second = s.GetNewMigID("P");
        EXPECT_NE(first, 0u);
        EXPECT_GT(second, first);
        rm_Partition stored;
        dbo_SelectPartition("P", stored, db).Execute();
        // The id holds migIdTime in the upper 32 bits and migIdCount in the lower: time 5 and
        // count 2 give 5 * 4294967296 + 2 = 21474836482. Casting to 32 bits unsigned first keeps a
        // negative value from spreading its sign into the other half. The record holds the id
        // handed out last.
        EXPECT_EQ(second, (static_cast<uint64_t>(static_cast<uint32_t>(stored.migIdTime)) << 32) |
                              static_cast<uint32_t>(stored.migIdCount));
        try
        {
            s.GetNewMigID("Q");
            // Unlike FAIL, this does not return from the test, so the shutdown and the removal of
            // the directory still run.
            ADD_FAILURE() << "unregistered partition";
        }
        catch (const zyn_Error& e)
        {
            EXPECT_EQ(e.GetError(), ie_PARTSTATNF);
        }
        db.Shutdown();
    }
    EXPECT_EQ(std::system(("rm -rf '" + std::string(dir) + "'").c_str()), 0);
}

// A job servant standing in for a library agent; its probe can be held until released.
class rm_ProbedAgent : public peer_Job_i
{
public:
    rm_ProbedAgent() : peer_Job_i(tlx::i_JobParams{}) {}
    // Answers the broker's existence probe. It counts the call and wakes the test before it
    // blocks, so the test can tell that a probe is in progress; false means that the object
    // exists.
    CORBA::Boolean _non_existent() override
    {
        std::unique_lock<std::mutex> l(mx);
        ++probes;
        cv.notify_all();
        // The wait gives up mx, which lets the test take it to clear hold.
        cv.wait(l, [this] { return !hold; });
        return false;
    }
    // Guards hold and probes, which the test and the thread serving the probe both use.
    std::mutex mx;
    // Serves both directions: the test waits for a probe to arrive, the probe waits for hold to
    // clear.
    std::condition_variable cv;
    bool hold = false;
    int probes = 0;
};

// Keeps a probed agent active for the lifetime of the object, or until Deactivate, after which ref
// still exists but nothing answers behind it.
struct rm_AgentRef
{
    rm_AgentRef()
    {
        servant = new rm_ProbedAgent;
        PortableServer::POA_ptr poa = rm_TestPOA();
        ipc_Corba::Init(false, false, 0, nullptr); // the probe runs on the broker of the test
        oid = poa->activate_object(servant);
        CORBA::Object_var o = poa->id_to_reference(oid.in());
        // The servant implements a job and not a library agent, so a checked narrow would refuse
        // it. The unchecked one works because the existence probe is an operation of every CORBA
        // object.
        ref = tlx::i_LibraryAgent::_unchecked_narrow(o.in());
        // Drops the reference from new; the object adapter's own reference keeps the servant alive
        // until it is deactivated, so servant must not be used after that.
        servant->_remove_ref();
    }
    void Deactivate()
    {
        // The destructor calls this again after an explicit Deactivate, and deactivating the same
        // id twice would raise an exception.
        if (active)
        {
            rm_TestPOA()->deactivate_object(oid.in());
            active = false;
        }
    }
    ~rm_AgentRef() { Deactivate(); }
    rm_ProbedAgent* servant;
    PortableServer::ObjectId_var oid;
    tlx::i_LibraryAgent_var ref;
    bool active = true;
};

// The limits of 10 stay out of the way, so the available drives and the number reserved for
// recalls decide the outcome.
rm_LibraryStatus LibWithAgent(int32_t a_key, const std::string& a_name,
                              tlx::i_LibraryAgent_ptr a_la, int32_t a_avail = 4,
                              int32_t a_resRecall = 0)
{
    return rm_LibraryStatus(a_key, a_name, 10, 10, 10, 10, 10, 10, a_resRecall, a_avail, a_la,
                            nullptr);
}

// GetLA hands out only an agent that answers: none registered, or one that is gone, is nil.
TEST(rm_SysStateAgents, GetLAProbesTheAgent)
{
    rm_AgentRef live;
    rm_AgentRef gone;
    gone.Deactivate();
    rm_SysState s(nullptr);
    s.RegisterLib(LibWithAgent(1, "live", live.ref.in()));
    s.RegisterLib(LibWithAgent(2, "gone", gone.ref.in()));
    s.RegisterLib(LibWithAgent(3, "none", tlx::i_LibraryAgent::_nil()));
    tlx::i_LibraryAgent_var la = s.GetLA("live");
    EXPECT_FALSE(CORBA::is_nil(la.in()));
    la = s.GetLA("gone");
    EXPECT_TRUE(CORBA::is_nil(la.in()));
    la = s.GetLA("none");
    EXPECT_TRUE(CORBA::is_nil(la.in()));
    // An unknown library throws; nil is kept for a known library without a reachable agent.
    EXPECT_THROW(s.GetLA("unknown"), zyn_Error);
}

// The recall-reserve event is written for an agent that answers only, and its probe runs
// after the status lock is released: a broker thread reading the registry is not held up.
TEST(rm_SysStateAgents, ProbeRunsOutsideTheStatusLock)
{
    rm_AgentRef live;
    rm_AgentRef gone;
    gone.Deactivate();
    rm_SysState s(nullptr);
    // Without a kept answer each check probes anew, which the rounds below rely on to see a probe
    // arrive.
    s.SetProbeInterval(0);
    s.RegisterLib(LibWithAgent(1, "live", live.ref.in(), 2, 2));
    s.RegisterLib(LibWithAgent(2, "gone", gone.ref.in(), 2, 2));
    {
        log_EventCapture ev;
        // An agent that is gone suppresses only the event; the reservation itself succeeds.
        EXPECT_TRUE(s.Reserve("gone", tlx::job_RECALL, 1));
        EXPECT_EQ(ev.Count(), 0u);
        EXPECT_TRUE(s.Reserve("live", tlx::job_RECALL, 1));
        ASSERT_EQ(ev.Count(), 1u);
        EXPECT_EQ(ev.Events()[0].text,
                  "Library live: All available drives are reserved for recalls.");
    }
    for (bool reserve : {false, true})
    {
        SCOPED_TRACE(reserve ? "Reserve" : "GetLA");
        {
            std::lock_guard<std::mutex> l(live.servant->mx);
            live.servant->hold = true;
            live.servant->probes = 0;
        }
        std::thread prober(
            [&]
            {
                if (reserve)
                {
                    // Gives back the recall drive taken above. A release checks the recall reserve
                    // as well, so it probes the agent like a reservation does.
                    s.Release("live", tlx::job_RECALL, 1, false);
                }
                else
                {
                    tlx::i_LibraryAgent_var la = s.GetLA("live");
                }
            });
        {
            std::unique_lock<std::mutex> l(live.servant->mx);
            // The predicate also covers a probe that arrived before the wait began.
            ASSERT_TRUE(live.servant->cv.wait_for(l, std::chrono::seconds(30),
                                                  [&] { return live.servant->probes > 0; }));
        }
        // Runs on its own thread so that a registry lock held during the probe shows up as a
        // timeout and does not hang the test here.
        auto names = std::async(std::launch::async, [&] { return s.GetLibraryNames(); });
        // The result is only stored, because the probe must be let go and the prober joined before
        // a check may end the test.
        const bool answered = names.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        {
            std::lock_guard<std::mutex> l(live.servant->mx);
            live.servant->hold = false;
            live.servant->cv.notify_all();
        }
        prober.join();
        EXPECT_TRUE(answered);
        EXPECT_EQ(names.get().size(), 2u);
    }
}

// Every reservation while the reserve holds writes the event, but the agent is probed once per
// probe interval: a pass that reserves many times waits at most once for an agent.
TEST(rm_SysStateAgents, ProbeAnswerIsKeptForTheInterval)
{
    rm_AgentRef live;
    rm_SysState s(nullptr);
    s.RegisterLib(LibWithAgent(1, "live", live.ref.in(), 2, 2));
    log_EventCapture ev;
    for (int i = 0; i < 5; ++i)
    {
        ASSERT_TRUE(s.Reserve("live", tlx::job_RECALL, 1));
        s.Release("live", tlx::job_RECALL, 1, false);
    }
    // The reservation and the release each write the event, so five rounds give ten.
    EXPECT_EQ(ev.Count(), 10u);
    std::lock_guard<std::mutex> l(live.servant->mx);
    EXPECT_EQ(live.servant->probes, 1);
}
