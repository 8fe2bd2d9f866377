// One writer per tape across restarts: tlx-rm killed with SIGKILL while a queue-granted migration
// writes to a tgtd tape (at observed points of the tape file's growth), restarted over the same
// catalogue. The live agent keeps its drive and tape: a second job of the pool is not granted
// them until the first job has given them back on the new run, the first migration ends well and
// its tape reads back whole. With the agent killed too, the job's grant stays until the job gives
// it back; then the next agent takes the drive (its iSCSI reservation ended with the session).
// After the new run's Remove no agent of either run is left. Two agents handed the same drive: the
// second meets the first's reservation before any tape motion. An agent the killed run started and
// that had not registered takes no drive, whenever it registers with the new run.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>

#include <optional>
#include <thread>

#include "cfg_records.h"
#include "i_rmadmin.h"
#include "peer_cloud.h"
#include "pf_file.h"
#include "sys_road_fixture.h"
#include "sys_tape_read.h"

namespace
{

off_t FileSize(const std::string& a_path)
{
    struct stat st
    {
    };
    return ::stat(a_path.c_str(), &st) == 0 ? st.st_size : -1;
}

class RmRestartHoldTest : public sys_RoadFixture
{
protected:
    // The resource manager again over the same catalogue: started, its start-up ended (the
    // a_startUps-th), the library registered and inventoried anew.
    tlx::i_ResourceManager_ptr Restart(size_t a_startUps,
                                       const std::map<std::string, std::string>& a_env = {})
    {
        std::map<std::string, std::string> env = Env();
        for (const auto& [k, v] : a_env)
            env[k] = v;
        tlx::i_ResourceManager_var rm = StartRM(TLX_RM_PATH, env, c_timeout);
        if (CORBA::is_nil(rm) ||
            !sys_WaitUntil([&]
                           { return m_mifScript.Count("RestartBackgroundRecall") >= a_startUps; },
                           c_timeout))
            return tlx::i_ResourceManager::_nil();
        peer_RegisterTapeLibrary(
            rm, m_lib, [&] { return Resolve(ipc_Corba::PathLA(c_host, m_lib.library)); },
            Recorder());
        return rm._retn();
    }
    // The first job's migration: granted by the queue, its agent writing.
    struct Writer
    {
        tlx::i_ResourceList_t held;
        tlx::i_Resource_t grant;
        std::string tapeFile; // the granted tape's backing file in tgtd
        off_t start = 0;      // its size before the migration
        tlx::i_BackEndAgent_var bea;
        bool Grown(off_t a_mb) const { return FileSize(tapeFile) >= start + (a_mb << 20); }
    };
    // tlx-rm with the library and every tape initialised, the disk buffer holding files of
    // a_sizes (its blocks in a_blocks); nil when the start failed.
    tlx::i_ResourceManager_ptr StartWithBuffer(const std::vector<size_t>& a_sizes,
                                               std::vector<std::string>& a_blocks)
    {
        tlx::i_ResourceManager_var rm = Start(256);
        if (CORBA::is_nil(rm))
            return rm._retn();
        InitAll(rm);
        WriteDiskBuffer(a_sizes, &a_blocks);
        return rm._retn();
    }
    Writer BeginMigration(peer_QueueJob& a_job)
    {
        Writer w;
        w.held = a_job.Get(OneRequest());
        w.grant = w.held[0];
        w.tapeFile = m_tgt.GetDir() + "/" + w.grant.barcode.in();
        w.start = FileSize(w.tapeFile);
        w.bea = StartMigration(a_job, w.grant);
        return w;
    }
    // The job's grant placed, an agent daemon reserved and handed the grant, the migration
    // started; a new reference to the agent.
    tlx::i_BackEndAgent_ptr StartMigration(peer_QueueJob& a_job, const tlx::i_Resource_t& a_grant)
    {
        a_job.Place(a_grant);
        tlx::i_BackEndAgent_ptr bea = a_job.Reserve(a_grant);
        bea->UseResources(a_grant, false);
        bea->Migrate();
        return tlx::i_BackEndAgent::_duplicate(bea);
    }
    std::string Url(const tlx::i_Resource_t& a_grant) const
    {
        for (const peer_TapeLibrary::Drive& d : m_lib.drives)
        {
            if (d.index == a_grant.driveIndex.in())
                return d.url;
        }
        return "";
    }
    bool InUse(tlx::i_ResourceManager_ptr a_rm, const tlx::i_Resource_t& a_grant)
    {
        tlx::i_Drive_t_var d = a_rm->SelectDriveByKey(a_grant.driveKey);
        tlx::i_Medium_t_var m = a_rm->SelectMedium(a_grant.barcode.in());
        const bool drive = (d->status & dst_IN_USE) != 0;
        const bool medium = (m->status & rmdb_MEDIUM_IN_USE) != 0;
        EXPECT_EQ(drive, medium) << a_grant.barcode.in();
        return drive && medium;
    }
    // The tape behind its readable header holds the disk buffer's first blocks (the volume UUID
    // stamped in), all of them when a_whole; then a file mark and the fast recovery information.
    // Without a_whole, at least one block and no more than the buffer: what a migration stopped
    // midway had written.
    void ExpectTape(const tlx::i_Resource_t& a_grant, const std::vector<std::string>& a_blocks,
                    bool a_whole)
    {
        const sys_TapeContent c = sys_ReadTape(Url(a_grant), a_grant.barcode.in(), c_blockSize);
        EXPECT_EQ(c.volID, std::string(a_grant.medVolId.in()));
        if (a_whole)
        {
            ASSERT_EQ(c.data.size(), a_blocks.size()) << a_grant.barcode.in();
        }
        EXPECT_FALSE(c.data.empty()) << a_grant.barcode.in();
        ASSERT_LE(c.data.size(), a_blocks.size()) << a_grant.barcode.in();
        cmn_UUID_t vol;
        vol.Parse(a_grant.medVolId.in());
        for (size_t i = 0; i < c.data.size(); ++i)
        {
            std::string want = a_blocks[i];
            std::memcpy(&want[32], vol.GetBytes(), 16);
            ASSERT_TRUE(c.data[i] == want) << a_grant.barcode.in() << " block " << i;
        }
        if (a_whole)
        {
            EXPECT_TRUE(c.fileMark) << a_grant.barcode.in();
            EXPECT_FALSE(c.behindMark.empty()) << "no fast recovery information behind the mark";
        }
    }
    void ExpectWhole(const tlx::i_Resource_t& a_grant, const std::vector<std::string>& a_blocks)
    {
        ExpectTape(a_grant, a_blocks, true);
    }
    // The reason the restarted queue gives for a_job's request, "" while it is not queued.
    std::string Reason(tlx::i_JobID_t a_job)
    {
        tlx::i_RMAdmin_var admin = tlx::i_RMAdmin::_narrow(Resolve(ipc_Corba::PathRMAdmin()));
        tlx::i_QueueEntrySeq_t_var q = admin->GetQueue();
        for (CORBA::ULong i = 0; i < q->length(); ++i)
        {
            if (q[i].jobID == a_job)
                return q[i].reason.in();
        }
        return "";
    }
    // A request for the medium of a_grant alone (any drive).
    static tlx::i_ResourceList_t SameTape(const tlx::i_Resource_t& a_grant)
    {
        tlx::i_Resource_t req{};
        req.resNum = 1;
        req.mediumKey = a_grant.mediumKey;
        req.barcode = a_grant.barcode;
        req.mediumFamily = 3;
        req.resRequested = true;
        tlx::i_ResourceList_t one;
        one.length(1);
        one[0] = req;
        return one;
    }
    // A pass of the queue has looked at a_job's request and left it waiting.
    bool Considered(tlx::i_JobID_t a_job)
    {
        return sys_WaitUntil(
            [&]
            {
                const std::string r = Reason(a_job);
                return !r.empty() && r.find("not yet considered") == std::string::npos;
            },
            c_timeout);
    }
    // A second grant of the writer's job resource (another request of its job, a_again): another
    // drive and another tape, given back at once in the job's own list; empty when it is not so.
    tlx::i_ResourceList_t AnotherGrant(peer_QueueJob& a_again, const Writer& a_w)
    {
        tlx::i_Resource_t tape{};
        for (const peer_TapeLibrary::Tape& t : m_lib.tapes)
        {
            if (t.barcode != a_w.grant.barcode.in())
            {
                tape.mediumKey = t.key;
                tape.barcode = t.barcode.c_str();
                break;
            }
        }
        tlx::i_ResourceList_t other = a_again.Get(SameTape(tape));
        if (other.length() != 1 || other[0].resNum != a_w.grant.resNum || other[0].driveKey <= 0 ||
            other[0].driveKey == a_w.grant.driveKey || other[0].mediumKey == a_w.grant.mediumKey)
            return tlx::i_ResourceList_t();
        a_again.Job().Released(other);
        return other;
    }
    // The writer's migration ends well on the new run, its grant held until its job gives it
    // back; its tape reads whole; Remove.
    void EndWriter(tlx::i_ResourceManager_ptr a_rm, peer_QueueJob& a_job, const Writer& a_w,
                   const std::vector<std::string>& a_blocks)
    {
        tlx::i_CompletionStatus_e status = tlx::i_UNKNOWN;
        ASSERT_TRUE(a_job.Job().WaitComplete(status, c_timeout)) << Output();
        EXPECT_EQ(status, tlx::i_SUCCEDED) << Output();
        EXPECT_TRUE(InUse(a_rm, a_w.grant)) << Output();
        a_w.bea->CloseMediumVolume(a_w.grant.medVolNr);
        a_w.bea->ReleaseResources();
        a_job.Release(a_w.held);
        a_job.ReleaseAgent();
        EXPECT_FALSE(InUse(a_rm, a_w.grant)) << Output();
        ExpectWhole(a_w.grant, a_blocks);
        RemoveRM(a_rm);
    }
    // The operator view's state of agent daemon a_num ("" when it lists none).
    std::string AgentState(uint32_t a_num)
    {
        tlx::i_RMAdmin_var admin = tlx::i_RMAdmin::_narrow(Resolve(ipc_Corba::PathRMAdmin()));
        tlx::i_AgentEntrySeq_t_var agents = admin->GetAgents();
        for (CORBA::ULong i = 0; i < agents->length(); ++i)
        {
            if (agents[i].daemonNum == a_num)
                return agents[i].state.in();
        }
        return "";
    }
    // The agent daemon process started with number a_num.
    pid_t AgentPid(uint32_t a_num) const
    {
        for (const peer_Service_i::Child& c : m_svc->Children())
        {
            if (c.binary == tlx::i_ZYNBEA && !c.ended && !c.args.empty() &&
                c.args[0] == std::to_string(a_num))
                return c.pid;
        }
        return -1;
    }
};

struct KillCase
{
    const char* name;
    off_t afterMB; // the tape file has grown by this much when tlx-rm is killed
    bool agentToo; // the agent is killed as well before the restart
};

class RmRestartKillTest : public RmRestartHoldTest, public ::testing::WithParamInterface<KillCase>
{
};

TEST_P(RmRestartKillTest, WhatALiveAgentHoldsOutlivesTheRestart)
{
    SKIP_WITHOUT_TGT_m();
    const KillCase kc = GetParam();
    Guard(
        [&]
        {
            std::vector<std::string> blocks;
            tlx::i_ResourceManager_var rm = StartWithBuffer({30 << 20, 40 << 20, 26 << 20}, blocks);
            ASSERT_FALSE(CORBA::is_nil(rm)) << Output();
            peer_QueueJob first(Job(rm, 931, tlx::job_MIGRATION));
            const Writer w = BeginMigration(first);
            const tlx::i_ResourceList_t& held = w.held;
            const tlx::i_Resource_t& grant = w.grant;
            const std::string& tapeFile = w.tapeFile;
            const off_t start = w.start;
            tlx::i_BackEndAgent_ptr bea = w.bea.in();
            // The init job's daemon, free again, serves the migration.
            const pid_t agent = AgentPid(0);
            ASSERT_GT(agent, 0);

            // Killed while the tape grows: at the observed point, never after a fixed time.
            ASSERT_TRUE(sys_WaitUntil([&] { return w.Grown(kc.afterMB); }, c_timeout)) << Output();
            m_rm->Kill();
            if (kc.agentToo)
                ::kill(agent, SIGKILL);
            tlx::i_CompletionStatus_e status = tlx::i_UNKNOWN;
            EXPECT_FALSE(first.Job().WaitComplete(status, 0)) << "ended before the kill";
            std::cout << "[ kill     ] " << kc.name << ": tape at "
                      << ((FileSize(tapeFile) - start) >> 20) << " MB" << std::endl;

            rm = Restart(2);
            ASSERT_FALSE(CORBA::is_nil(rm)) << Output();
            // The job holds its grant, also when its agent is gone.
            EXPECT_TRUE(InUse(rm, grant)) << Output();

            peer_QueueJob second(Job(rm, 932, tlx::job_MIGRATION));
            rm->GetResources(second.Ref(), second.Params(), OneRequest());
            tlx::i_ResourceList_t got;
            int code = 0;
            if (kc.agentToo)
            {
                // The job gives its grant back once its agent is gone; then the drive and tape
                // are free for the next job, whose agent is not blocked by the dead agent's
                // reservation.
                first.Rebind(rm);
                first.Release(held);
                ASSERT_TRUE(second.Job().WaitAssigned(got, code, c_timeout)) << code << Output();
                WriteDiskBuffer({3 << 20});
                tlx::i_BackEndAgent_var next = StartMigration(second, got[0]);
                tlx::i_CompletionStatus_e st = tlx::i_UNKNOWN;
                ASSERT_TRUE(second.Job().WaitComplete(st, c_timeout)) << Output();
                EXPECT_EQ(st, tlx::i_SUCCEDED) << Output();
                next->ReleaseResources();
                rm->ReleaseResource(second.Params(), got);
                rm->ReleaseDaemon(tlx::i_ZYNBEA, second.Params().jobID, got[0].resNum);
            }
            else
            {
                // The first job still writes: the second is granted neither its drive nor its
                // tape while it runs.
                bool assigned = false;
                ASSERT_TRUE(sys_WaitUntil(
                    [&]
                    {
                        assigned = second.Job().WaitAssigned(got, code, 0);
                        tlx::i_CompletionStatus_e st = tlx::i_UNKNOWN;
                        return assigned || first.Job().WaitComplete(st, 0);
                    },
                    c_timeout));
                if (assigned)
                {
                    EXPECT_NE(got[0].driveKey, grant.driveKey) << "granted the busy drive";
                    EXPECT_STRNE(got[0].barcode.in(), grant.barcode.in())
                        << "granted the busy tape";
                }
                ASSERT_TRUE(first.Job().WaitComplete(status, c_timeout)) << Output();
                EXPECT_EQ(status, tlx::i_SUCCEDED) << Output();
                EXPECT_TRUE(InUse(rm, grant)) << "released before the job gave it back";
                if (!assigned)
                {
                    EXPECT_FALSE(second.Job().WaitAssigned(got, code, 0));
                }

                // The first job closes its volume (file mark and fast recovery information) and
                // gives everything back on the new run; then the second job is granted.
                bea->CloseMediumVolume(grant.medVolNr);
                bea->ReleaseResources();
                rm->ReleaseResource(first.Params(), held);
                rm->ReleaseDaemon(tlx::i_ZYNBEA, first.Params().jobID, grant.resNum);
                if (!assigned)
                {
                    ASSERT_TRUE(second.Job().WaitAssigned(got, code, c_timeout))
                        << code << Output();
                }
                tlx::i_Medium_t_var m = rm->SelectMedium(grant.barcode.in());
                EXPECT_EQ(m->status & rmdb_MEDIUM_IN_USE, 0u) << "the tape stays held";
                tlx::i_Drive_t_var d = rm->SelectDriveByKey(grant.driveKey);
                EXPECT_EQ((d->status & dst_IN_USE) != 0, got[0].driveKey == grant.driveKey)
                    << "the drive stays held";
                ExpectWhole(grant, blocks);
                rm->ReleaseResource(second.Params(), got);
            }
            RemoveRM(rm);
            // No agent of either run is left.
            for (const peer_Service_i::Child& c : m_svc->Children())
                EXPECT_TRUE(c.ended) << "pid " << c.pid << " still runs";
        });
}

INSTANTIATE_TEST_SUITE_P(KillPoints, RmRestartKillTest,
                         ::testing::Values(KillCase{"early", 4, false},
                                           KillCase{"middle", 40, false},
                                           KillCase{"late", 80, false},
                                           KillCase{"agent too", 24, true}),
                         [](const ::testing::TestParamInfo<KillCase>& a_info)
                         {
                             std::string n = a_info.param.name;
                             std::replace(n.begin(), n.end(), ' ', '_');
                             return n;
                         });

// How the first job stands when the restarted resource manager asks it.
enum class FirstJob
{
    lives,        // goes on with its grant after the restart
    ends,         // its object is gone before the restart
    holdsNothing, // answers that it holds nothing
};

struct HandOverCase
{
    const char* name;
    FirstJob first;
};

const HandOverCase s_firstJobs[] = {{"lives", FirstJob::lives},
                                    {"ends", FirstJob::ends},
                                    {"holds_nothing", FirstJob::holdsNothing}};

template <class C> std::string CaseName(const ::testing::TestParamInfo<C>& a_info)
{
    return a_info.param.name;
}

class RmRestartHandOverTest : public RmRestartHoldTest,
                              public ::testing::WithParamInterface<HandOverCase>
{
};

// tlx-rm killed after the queue's grant reached its job (AssignResources) and before any agent
// was handed it: the restart keeps the grant while the job holds it, and frees it when the job
// is gone or answers that it holds nothing. The second job asks for the very tape.
TEST_P(RmRestartHandOverTest, AGrantNotHandedOverYetOutlivesTheRestart)
{
    SKIP_WITHOUT_TGT_m();
    const HandOverCase hc = GetParam();
    Guard(
        [&]
        {
            std::vector<std::string> blocks;
            tlx::i_ResourceManager_var rm = StartWithBuffer({6 << 20}, blocks);
            ASSERT_FALSE(CORBA::is_nil(rm)) << Output();
            std::optional<peer_QueueJob> first;
            first.emplace(Job(rm, 951, tlx::job_MIGRATION));
            const tlx::i_ResourceList_t held = first->Get(OneRequest());
            const tlx::i_Resource_t grant = held[0];
            m_rm->Kill();
            if (hc.first == FirstJob::ends)
                first.reset();
            if (hc.first == FirstJob::holdsNothing)
                first->Job().HoldNothing(true);

            rm = Restart(2);
            ASSERT_FALSE(CORBA::is_nil(rm)) << Output();
            const bool kept = hc.first == FirstJob::lives;
            EXPECT_EQ(InUse(rm, grant), kept) << Output();

            peer_QueueJob second(Job(rm, 952, tlx::job_ADMIN));
            rm->GetResources(second.Ref(), second.Params(), SameTape(grant));
            tlx::i_ResourceList_t got;
            int code = 0;
            if (!kept)
            {
                ASSERT_TRUE(second.Job().WaitAssigned(got, code, c_timeout)) << code << Output();
                EXPECT_STREQ(got[0].barcode.in(), grant.barcode.in());
                rm->ReleaseResource(second.Params(), got);
                RemoveRM(rm);
                return;
            }
            ASSERT_TRUE(Considered(952)) << Output();
            EXPECT_FALSE(second.Job().WaitAssigned(got, code, 0)) << "granted the held tape";

            // The first job goes on with its grant on the new run, and gives it back.
            first->Rebind(rm);
            tlx::i_BackEndAgent_var bea = StartMigration(*first, grant);
            tlx::i_CompletionStatus_e status = tlx::i_UNKNOWN;
            ASSERT_TRUE(first->Job().WaitComplete(status, c_timeout)) << Output();
            EXPECT_EQ(status, tlx::i_SUCCEDED) << Output();
            EXPECT_FALSE(second.Job().WaitAssigned(got, code, 0)) << "granted the held tape";
            bea->CloseMediumVolume(grant.medVolNr);
            bea->ReleaseResources();
            first->Release(held);
            first->ReleaseAgent();
            ASSERT_TRUE(second.Job().WaitAssigned(got, code, c_timeout)) << code << Output();
            EXPECT_STREQ(got[0].barcode.in(), grant.barcode.in());
            ExpectWhole(grant, blocks);
            rm->ReleaseResource(second.Params(), got);
            RemoveRM(rm);
        });
}

INSTANTIATE_TEST_SUITE_P(FirstJobs, RmRestartHandOverTest, ::testing::ValuesIn(s_firstJobs),
                         CaseName<HandOverCase>);

// How the first job gives back the grant the restart kept.
enum class GiveBack
{
    release,  // ReleaseResource
    exchange, // ExchangeResources for its next tape, then ReleaseResource of that one
};

struct CountCase
{
    const char* name;
    GiveBack how;
};

class RmRestartCountTest : public RmRestartHoldTest, public ::testing::WithParamInterface<CountCase>
{
};

// tlx-rm killed while a migration job holds the queue's grant of the only migration drive the
// library allows: the new run counts the kept grant as the allocation did, so a second migration
// job waits, the first job's give-back is taken, and the second is granted once the first holds
// nothing.
TEST_P(RmRestartCountTest, AKeptGrantCountsInTheDriveLimit)
{
    SKIP_WITHOUT_TGT_m();
    const CountCase cc = GetParam();
    Guard(
        [&]
        {
            std::vector<std::string> blocks;
            tlx::i_ResourceManager_var rm = StartWithBuffer({1 << 20}, blocks);
            ASSERT_FALSE(CORBA::is_nil(rm)) << Output();
            peer_QueueJob first(Job(rm, 971, tlx::job_MIGRATION));
            tlx::i_ResourceList_t held = first.Get(OneRequest());
            m_rm->Kill();

            rm = Restart(2);
            ASSERT_FALSE(CORBA::is_nil(rm)) << Output();
            first.Rebind(rm);
            EXPECT_TRUE(InUse(rm, held[0])) << Output();
            peer_QueueJob second(Job(rm, 972, tlx::job_MIGRATION));
            rm->GetResources(second.Ref(), second.Params(), OneRequest());
            tlx::i_ResourceList_t got;
            int code = 0;
            // Granted, refused, or left waiting by a pass of the queue.
            bool assigned = false;
            ASSERT_TRUE(sys_WaitUntil(
                [&]
                {
                    assigned = second.Job().WaitAssigned(got, code, 0);
                    const std::string r = Reason(972);
                    return assigned || code != 0 ||
                           (!r.empty() && r.find("not yet considered") == std::string::npos);
                },
                c_timeout))
                << Output();
            ASSERT_FALSE(assigned) << "a second migration drive (" << got[0].driveIndex.in()
                                   << ") granted while the first job holds the only one";
            ASSERT_EQ(code, 0) << Output();
            if (cc.how == GiveBack::exchange)
            {
                tlx::i_ResourceList_t next = first.Exchange(held);
                ASSERT_EQ(held.length(), 0u) << "the exchange did not give the kept grant back";
                held = next;
                EXPECT_FALSE(second.Job().WaitAssigned(got, code, 0))
                    << "a second migration drive granted while the first job holds the only one";
            }
            first.Release(held);
            ASSERT_TRUE(second.Job().WaitAssigned(got, code, c_timeout)) << code << Output();
            rm->ReleaseResource(second.Params(), got);
            for (const peer_TapeLibrary::Drive& d : m_lib.drives)
            {
                tlx::i_Drive_t_var rec = rm->SelectDrive(d.name.c_str());
                EXPECT_EQ(rec->status & dst_IN_USE, 0u) << d.name;
            }
            RemoveRM(rm);
        });
}

INSTANTIATE_TEST_SUITE_P(GiveBacks, RmRestartCountTest,
                         ::testing::Values(CountCase{"release", GiveBack::release},
                                           CountCase{"exchange", GiveBack::exchange}),
                         [](const ::testing::TestParamInfo<CountCase>& a_info)
                         { return std::string(a_info.param.name); });

// What becomes of the agent stopped (SIGSTOP) while it migrates, tlx-rm killed and restarted.
enum class Stopped
{
    letGo,         // SIGCONT on the new run: adopted, the migration ends and is given back
    removedAfter,  // SIGCONT, then the new run's Remove ends it
    removedBefore, // the new run's Remove while it is stopped names it and stays; SIGCONT: that
                   // run ends it, then exits; the next run keeps the job's grant
    givenBack,     // the job gives its grant and its agent back meanwhile; SIGCONT: the agent,
                   // still reserved at its end, is told to end, and what it held is granted
    givenBackRestarted, // the same, with tlx-rm killed and started again once more before SIGCONT
};

struct StopCase
{
    const char* name;
    Stopped then;
};

class RmRestartStopTest : public RmRestartHoldTest, public ::testing::WithParamInterface<StopCase>
{
protected:
    std::string Events() const { return sys_ReadFile(m_root + "/var/opt/tlx/log/tlx_events.log"); }
    // Agent daemon processes started with number a_num that still run.
    size_t Running(uint32_t a_num) const
    {
        size_t n = 0;
        for (const peer_Service_i::Child& c : m_svc->Children())
        {
            if (c.binary == tlx::i_ZYNBEA && !c.ended && !c.args.empty() &&
                c.args[0] == std::to_string(a_num))
                ++n;
        }
        return n;
    }
};

// Not answering is not gone: the stopped agent keeps what it held and its number, nothing it
// held is granted while it is unknown, and it is adopted once it answers, or ended by Remove.
TEST_P(RmRestartStopTest, AStoppedAgentKeepsWhatItHolds)
{
    SKIP_WITHOUT_TGT_m();
    const StopCase sc = GetParam();
    Guard(
        [&]
        {
            std::vector<std::string> blocks;
            tlx::i_ResourceManager_var rm = StartWithBuffer({30 << 20, 30 << 20}, blocks);
            ASSERT_FALSE(CORBA::is_nil(rm)) << Output();
            peer_QueueJob first(Job(rm, 961, tlx::job_MIGRATION));
            const Writer w = BeginMigration(first);
            const pid_t agent = AgentPid(0);
            ASSERT_GT(agent, 0);
            ASSERT_TRUE(sys_WaitUntil([&] { return w.Grown(4); }, c_timeout)) << Output();
            ::kill(agent, SIGSTOP);
            m_rm->Kill();

            rm = Restart(2);
            ASSERT_FALSE(CORBA::is_nil(rm)) << Output();
            EXPECT_TRUE(InUse(rm, w.grant)) << Output();
            EXPECT_NE(Events().find("Back-end agent daemon (0) of the last run does not answer"),
                      std::string::npos)
                << Output();
            EXPECT_EQ(AgentState(0), "not answering");

            // Another job asking for the very tape waits; a new agent gets a number of its own.
            peer_QueueJob second(Job(rm, 962, tlx::job_ADMIN));
            rm->GetResources(second.Ref(), second.Params(), SameTape(w.grant));
            ASSERT_TRUE(Considered(962)) << Output();
            tlx::i_ResourceList_t got;
            int code = 0;
            EXPECT_FALSE(second.Job().WaitAssigned(got, code, 0)) << "granted the held tape";
            {
                peer_QueueJob probe(Job(rm, 963, tlx::job_MIGRATION));
                tlx::i_Resource_t r{};
                r.resNum = 1;
                r.driveHost = c_host;
                probe.Reserve(r);
                probe.ReleaseAgent();
            }
            EXPECT_EQ(Running(0), 1u) << "a second agent of the stopped one's number";

            if (sc.then == Stopped::givenBack || sc.then == Stopped::givenBackRestarted)
            {
                first.Rebind(rm);
                first.Release(w.held);
                first.ReleaseAgent();
                // Given back by its job, the tape is still the stopped agent's: once a request
                // that comes now has been considered, neither it nor the one waiting before it
                // has been granted the tape.
                {
                    peer_QueueJob now(Job(rm, 965, tlx::job_ADMIN));
                    rm->GetResources(now.Ref(), now.Params(), SameTape(w.grant));
                    ASSERT_TRUE(Considered(965))
                        << "the tape the stopped agent holds was granted" << Output();
                    EXPECT_NE(Reason(962), "") << "the tape the stopped agent holds was granted";
                    EXPECT_FALSE(now.Job().WaitAssigned(got, code, 0));
                    EXPECT_TRUE(InUse(rm, w.grant));
                    rm->CancelGetResource(965);
                }
                std::optional<peer_QueueJob> later;
                peer_QueueJob* asking = &second;
                if (sc.then == Stopped::givenBackRestarted)
                {
                    // The mark of the given-back agent outlives a restart before it answers.
                    m_rm->Kill();
                    rm = Restart(3);
                    ASSERT_FALSE(CORBA::is_nil(rm)) << Output();
                    EXPECT_EQ(AgentState(0), "not answering");
                    later.emplace(Job(rm, 964, tlx::job_ADMIN));
                    rm->GetResources(later->Ref(), later->Params(), SameTape(w.grant));
                    asking = &*later;
                }
                ::kill(agent, SIGCONT);
                EXPECT_TRUE(sys_WaitUntil([&] { return Running(0) == 0; }, c_timeout))
                    << "the agent its job gave back is held for it again" << Output();
                EXPECT_NE(AgentState(0), "reserved");
                EXPECT_NE(Events().find("Back-end agent daemon (0) answers again; its job gave it "
                                        "back meanwhile, it was told to end."),
                          std::string::npos)
                    << Output();
                ASSERT_TRUE(asking->Job().WaitAssigned(got, code, c_timeout)) << code << Output();
                EXPECT_STREQ(got[0].barcode.in(), w.grant.barcode.in());
                rm->ReleaseResource(asking->Params(), got);
                RemoveRM(rm);
                return;
            }
            if (sc.then == Stopped::removedBefore)
            {
                // Remove names the stopped agent as not reached and stays, its catalogue with
                // it, to end it. Its answer may come after the call's time-out: the library
                // agent's stop waits for the drive the stopped agent holds.
                try
                {
                    rm->Remove();
                }
                catch (const CORBA::TIMEOUT&)
                {
                }
                EXPECT_NE(Events().find("Back-end agent daemon(s) 0 could not be reached"),
                          std::string::npos)
                    << Output();
                EXPECT_TRUE(m_rm->IsRunning()) << "tlx-rm ended beside the stopped agent";
                EXPECT_EQ(AgentState(0), "to be ended") << Output();
                EXPECT_TRUE(InUse(rm, w.grant)) << Output();
                // Let go on: tlx-rm ends it without another call, and only then exits.
                ::kill(agent, SIGCONT);
                ASSERT_TRUE(sys_WaitUntil(
                    [&]
                    {
                        return Events().find("Back-end agent daemon (0) that Remove could not "
                                             "reach has ended") != std::string::npos;
                    },
                    c_timeout))
                    << Output();
                int rmExit = -1;
                ASSERT_TRUE(m_rm->Wait(c_timeout, rmExit)) << Output();
                EXPECT_EQ(rmExit, 0) << Output();
                EXPECT_TRUE(sys_WaitUntil([&] { return Running(0) == 0; }, c_timeout))
                    << "the stopped agent outlives Remove" << Output();
                // It stopped as aborted, with its tape whole up to where it stopped; nothing it
                // held was granted meanwhile.
                tlx::i_CompletionStatus_e status = tlx::i_UNKNOWN;
                ASSERT_TRUE(first.Job().WaitComplete(status, c_timeout)) << Output();
                EXPECT_EQ(status, tlx::i_ABORTED) << Output();
                EXPECT_FALSE(second.Job().WaitAssigned(got, code, 0)) << "granted the held tape";
                ExpectTape(w.grant, blocks, false);
                // The next run keeps the grant for the job, which still holds it.
                rm = Restart(3);
                ASSERT_FALSE(CORBA::is_nil(rm)) << Output();
                EXPECT_EQ(AgentState(0), "") << "the row of the ended agent outlives it";
                EXPECT_TRUE(InUse(rm, w.grant)) << Output();
                first.Rebind(rm);
                first.Release(w.held);
                EXPECT_FALSE(InUse(rm, w.grant)) << Output();
                RemoveRM(rm);
                return;
            }
            ::kill(agent, SIGCONT);
            first.Rebind(rm);
            ASSERT_TRUE(sys_WaitUntil([&] { return AgentState(0) == "reserved"; }, c_timeout))
                << Output();
            EXPECT_FALSE(second.Job().WaitAssigned(got, code, 0)) << "granted the held tape";
            if (sc.then == Stopped::removedAfter)
            {
                RemoveRM(rm);
                return;
            }
            tlx::i_CompletionStatus_e status = tlx::i_UNKNOWN;
            ASSERT_TRUE(first.Job().WaitComplete(status, c_timeout)) << Output();
            EXPECT_EQ(status, tlx::i_SUCCEDED) << Output();
            w.bea->CloseMediumVolume(w.grant.medVolNr);
            w.bea->ReleaseResources();
            first.Release(w.held);
            first.ReleaseAgent();
            ASSERT_TRUE(second.Job().WaitAssigned(got, code, c_timeout)) << code << Output();
            EXPECT_STREQ(got[0].barcode.in(), w.grant.barcode.in());
            ExpectWhole(w.grant, blocks);
            rm->ReleaseResource(second.Params(), got);
            RemoveRM(rm);
        });
}

INSTANTIATE_TEST_SUITE_P(Then, RmRestartStopTest,
                         ::testing::Values(StopCase{"let_go", Stopped::letGo},
                                           StopCase{"removed_after", Stopped::removedAfter},
                                           StopCase{"removed_before", Stopped::removedBefore},
                                           StopCase{"given_back", Stopped::givenBack},
                                           StopCase{"given_back_restarted",
                                                    Stopped::givenBackRestarted}),
                         CaseName<StopCase>);

// A cloud volume's grant, held from the grant on: tlx-rm killed after the queue's grant of the
// cloud volume reached its job, one cloud migration at a time. While the first job may act on it
// (it lives and holds it), a second job of the cloud pool is not granted; once the first is gone,
// holds nothing or gives it back, the second is.
class RmRestartCloudTest : public RmRestartHoldTest,
                           public ::testing::WithParamInterface<HandOverCase>
{
protected:
    void SetUp() override
    {
        RmRestartHoldTest::SetUp();
        pf_File file;
        cfg_Server cfg;
        cfg.maxDrivesMigration = 1;
        cfg.maxCloudMigrations = 1;
        cfg.Revert(file, "test");
        file.Write(m_dirs.cfgSys + "latest");
    }
    void TearDown() override
    {
        for (peer_Cloud_i* c :
             {static_cast<peer_Cloud_i*>(m_key), static_cast<peer_Cloud_i*>(m_data)})
        {
            if (c == nullptr)
                continue;
            PortableServer::ObjectId_var id = RootPoa()->servant_to_id(c);
            RootPoa()->deactivate_object(id.in());
            c->_remove_ref();
        }
        RmRestartHoldTest::TearDown();
    }
    // The cloud agent stand-ins (in this process), a data provider with its credentials, a cloud
    // pool of the library's partition and its volume.
    void AddCloudPool(tlx::i_ResourceManager_ptr a_rm)
    {
        m_key = new peer_Cloud_i(m_keyScript);
        m_data = new peer_DataCloud_i(m_dataScript);
        for (peer_Cloud_i* c :
             {static_cast<peer_Cloud_i*>(m_key), static_cast<peer_Cloud_i*>(m_data)})
        {
            PortableServer::ObjectId_var id = RootPoa()->activate_object(c);
            CORBA::Object_var ref = RootPoa()->id_to_reference(id.in());
            Bind(c == m_key ? ipc_Corba::PathKeyCloud() : ipc_Corba::PathDataCloud(), ref);
        }
        tlx::i_CloudProvider_t prov{};
        prov.cloudKey = 3;
        prov.vendorid = 2;
        prov.type = tlx::i_DATA_PROVIDER;
        prov.UUIDString = "road-provider";
        prov.name = "roadstore";
        prov.status = tlx::cs_DISABLED;
        prov.username = "archiver";
        prov.password = "road-secret";
        prov.params = "";
        a_rm->UpdateCloudProvider(prov);
        tlx::i_MediaPool_t pool{};
        pool.mediaPoolName = "roadcloud";
        pool.poolUUIDString = pool.sourceLibrary = "";
        pool.partitionUUIDString = m_lib.partUUID.c_str();
        pool.mediaPoolType = 1;
        pool.mediaFamily = 8;
        pool.blockSize = c_blockSize;
        a_rm->AddMediaPool(pool);
        m_cloudPool = pool.poolUUIDString.in();
        tlx::i_CloudVolume_t vol{};
        vol.poolKey = pool.mediaPoolKey;
        vol.providerId = prov.cloudKey;
        vol.cloudVolUUID = cmn_UUID_t::New().ToString().c_str();
        a_rm->AddCloudVolume(vol);
    }
    tlx::i_ResourceList_t CloudRequest() const
    {
        tlx::i_ResourceList_t one = OneRequest();
        one[0].poolUUID = m_cloudPool.c_str();
        return one;
    }
    std::string m_cloudPool;
    peer_Script m_keyScript;
    peer_Script m_dataScript;
    peer_Cloud_i* m_key = nullptr;
    peer_DataCloud_i* m_data = nullptr;
};

TEST_P(RmRestartCloudTest, AGrantOfACloudVolumeOutlivesTheRestart)
{
    SKIP_WITHOUT_TGT_m();
    const HandOverCase hc = GetParam();
    Guard(
        [&]
        {
            tlx::i_ResourceManager_var rm = Start(64);
            ASSERT_FALSE(CORBA::is_nil(rm)) << Output();
            AddCloudPool(rm);
            std::optional<peer_QueueJob> first;
            first.emplace(Job(rm, 955, tlx::job_MIGRATION));
            const tlx::i_ResourceList_t held = first->Get(CloudRequest());
            ASSERT_GT(held[0].cloudVolKey, 0) << Output();
            m_rm->Kill();
            if (hc.first == FirstJob::ends)
                first.reset();
            if (hc.first == FirstJob::holdsNothing)
                first->Job().HoldNothing(true);

            rm = Restart(2);
            ASSERT_FALSE(CORBA::is_nil(rm)) << Output();
            peer_QueueJob second(Job(rm, 956, tlx::job_MIGRATION));
            rm->GetResources(second.Ref(), second.Params(), CloudRequest());
            tlx::i_ResourceList_t got;
            int code = 0;
            if (hc.first != FirstJob::lives)
            {
                ASSERT_TRUE(second.Job().WaitAssigned(got, code, c_timeout)) << code << Output();
                EXPECT_EQ(got[0].cloudVolKey, held[0].cloudVolKey);
                rm->ReleaseResource(second.Params(), got);
                RemoveRM(rm);
                return;
            }
            ASSERT_TRUE(Considered(956)) << Output();
            EXPECT_FALSE(second.Job().WaitAssigned(got, code, 0))
                << "granted the cloud volume a live job holds";

            // The first job gives it back on the new run; then the second is granted.
            first->Rebind(rm);
            first->Release(held);
            ASSERT_TRUE(second.Job().WaitAssigned(got, code, c_timeout)) << code << Output();
            EXPECT_EQ(got[0].cloudVolKey, held[0].cloudVolKey);
            rm->ReleaseResource(second.Params(), got);
            // Every release found its connection: a third job is granted at once.
            peer_QueueJob third(Job(rm, 957, tlx::job_MIGRATION));
            const tlx::i_ResourceList_t again = third.Get(CloudRequest());
            EXPECT_EQ(again[0].cloudVolKey, held[0].cloudVolKey);
            third.Release(again);
            RemoveRM(rm);
        });
}

INSTANTIATE_TEST_SUITE_P(FirstJobs, RmRestartCloudTest, ::testing::ValuesIn(s_firstJobs),
                         CaseName<HandOverCase>);

// tlx-rm killed at the commit of a cloud volume's release (the crash sweep's shim, once the
// release has run and before its answer goes out), one cloud migration at a time. The job makes
// its release again on the new run, where a second job holds the connection meanwhile: the retry
// is known as given back and gives nothing back, so a third job waits for the second's release.
class RmRestartCloudReleaseTest : public RmRestartCloudTest
{
protected:
    std::map<std::string, std::string> RMEnv() const override
    {
        std::map<std::string, std::string> env = Env();
        env["LD_PRELOAD"] = TLX_CRASH_SHIM;
        env["TLX_CRASH_LOG"] = m_root + "/crash.log";
        env["TLX_CRASH_ARM"] = m_root + "/crash.arm";
        env["TLX_CRASH_AT"] = "call ReleaseResource 1 unanswered";
        // The shim comes ahead of the sanitizer's runtime in an instrumented build.
        const char* asan = std::getenv("ASAN_OPTIONS");
        env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
        return env;
    }
};

TEST_F(RmRestartCloudReleaseTest, AReleaseRetriedAfterTheKillGivesTheConnectionBackOnce)
{
    SKIP_WITHOUT_TGT_m();
    Guard(
        [&]
        {
            tlx::i_ResourceManager_var rm = Start(64);
            ASSERT_FALSE(CORBA::is_nil(rm)) << Output();
            AddCloudPool(rm);
            peer_QueueJob first(Job(rm, 958, tlx::job_MIGRATION));
            const tlx::i_ResourceList_t held = first.Get(CloudRequest());
            ASSERT_GT(held[0].cloudVolKey, 0) << Output();
            std::ofstream(m_root + "/crash.arm").put('1');
            EXPECT_THROW(first.Release(held), CORBA::SystemException);
            int status = 0;
            ASSERT_TRUE(m_rm->Wait(c_timeout, status)) << Output();
            ASSERT_NE(
                sys_ReadFile(m_root + "/crash.log").find("kill call ReleaseResource 1 unanswered"),
                std::string::npos)
                << Output();

            rm = Restart(2);
            ASSERT_FALSE(CORBA::is_nil(rm)) << Output();
            // The release stands: the connection is free for the second job.
            peer_QueueJob second(Job(rm, 959, tlx::job_MIGRATION));
            const tlx::i_ResourceList_t got = second.Get(CloudRequest());
            EXPECT_EQ(got[0].cloudVolKey, held[0].cloudVolKey);
            first.Rebind(rm);
            first.Release(held);

            peer_QueueJob third(Job(rm, 960, tlx::job_MIGRATION));
            rm->GetResources(third.Ref(), third.Params(), CloudRequest());
            tlx::i_ResourceList_t next;
            int code = 0;
            bool granted = false;
            ASSERT_TRUE(sys_WaitUntil(
                [&]
                {
                    granted = third.Job().WaitAssigned(next, code, 0);
                    const std::string r = Reason(960);
                    return granted ||
                           (!r.empty() && r.find("not yet considered") == std::string::npos);
                },
                c_timeout))
                << Output();
            ASSERT_FALSE(granted) << "granted the connection the second job holds";
            second.Release(got);
            ASSERT_TRUE(third.Job().WaitAssigned(next, code, c_timeout)) << code << Output();
            rm->ReleaseResource(third.Params(), next);
            RemoveRM(rm);
        });
}

// What the job of a kept grant does once it answers again, after the restarted resource manager
// found it silent.
enum class Silent
{
    holds,   // answers that it still holds the grant
    nothing, // answers that it holds nothing
    gone,    // its object is not there any more
};

struct SilentCase
{
    const char* name;
    Silent then;
};

class RmRestartSilentJobTest : public RmRestartHoldTest,
                               public ::testing::WithParamInterface<SilentCase>
{
protected:
    // The job does not answer from now on; however the test ends, the calls waiting in it end
    // before it goes.
    struct Silence
    {
        explicit Silence(peer_MigJob_i& a_job) : job(a_job) { job.Unanswering(true); }
        ~Silence() { job.Unanswering(false); }
        Silence(const Silence&) = delete;
        Silence& operator=(const Silence&) = delete;
        peer_MigJob_i& job;
    };
    std::string Events() const { return sys_ReadFile(m_root + "/var/opt/tlx/log/tlx_events.log"); }
    // a_job is granted the tape of a_grant, and gives it back.
    void ExpectGrantedTheTape(tlx::i_ResourceManager_ptr a_rm, peer_QueueJob& a_job,
                              const tlx::i_Resource_t& a_grant)
    {
        tlx::i_ResourceList_t got;
        int code = 0;
        ASSERT_TRUE(a_job.Job().WaitAssigned(got, code, c_timeout)) << code << Output();
        EXPECT_STREQ(got[0].barcode.in(), a_grant.barcode.in());
        a_rm->ReleaseResource(a_job.Params(), got);
    }
};

// A job that does not answer keeps its grant and is asked again with back-off; its grant ends only
// once it is known gone or answers that it holds nothing.
TEST_P(RmRestartSilentJobTest, AJobThatDoesNotAnswerIsAskedAgain)
{
    SKIP_WITHOUT_TGT_m();
    const SilentCase sc = GetParam();
    Guard(
        [&]
        {
            std::vector<std::string> blocks;
            tlx::i_ResourceManager_var rm = StartWithBuffer({6 << 20}, blocks);
            ASSERT_FALSE(CORBA::is_nil(rm)) << Output();
            peer_QueueJob first(Job(rm, 971, tlx::job_MIGRATION));
            const tlx::i_ResourceList_t held = first.Get(OneRequest());
            const tlx::i_Resource_t grant = held[0];
            const Silence silence(first.Job());
            m_rm->Kill();

            rm = Restart(2, {{"TLX_CORBA_PROBE_TIMEOUT", "1000"}, {"TLX_AGENT_RECHECK_MS", "200"}});
            ASSERT_FALSE(CORBA::is_nil(rm)) << Output();
            EXPECT_TRUE(InUse(rm, grant)) << Output();
            peer_QueueJob second(Job(rm, 972, tlx::job_ADMIN));
            rm->GetResources(second.Ref(), second.Params(), SameTape(grant));
            ASSERT_TRUE(Considered(972)) << Output();
            // Asked at the start-up and twice more since, still silent: the grant stays.
            ASSERT_TRUE(sys_WaitUntil([&] { return first.Job().Asked() >= 3; }, c_timeout))
                << Output();
            tlx::i_ResourceList_t got;
            int code = 0;
            EXPECT_FALSE(second.Job().WaitAssigned(got, code, 0)) << "granted the held tape";
            EXPECT_TRUE(InUse(rm, grant)) << Output();

            if (sc.then == Silent::nothing)
                first.Job().HoldNothing(true);
            first.Job().Unanswering(false, sc.then == Silent::gone);
            if (sc.then == Silent::holds)
            {
                ASSERT_TRUE(sys_WaitUntil(
                    [&]
                    {
                        return Events().find("Job 971 of the last run answers again; 0 of its 1 "
                                             "kept grant(s) given back.") != std::string::npos;
                    },
                    c_timeout))
                    << Output();
                EXPECT_FALSE(second.Job().WaitAssigned(got, code, 0)) << "granted the held tape";
                first.Rebind(rm);
                first.Release(held);
            }
            ExpectGrantedTheTape(rm, second, grant);
            RemoveRM(rm);
        });
}

INSTANTIATE_TEST_SUITE_P(Then, RmRestartSilentJobTest,
                         ::testing::Values(SilentCase{"holds", Silent::holds},
                                           SilentCase{"holds_nothing", Silent::nothing},
                                           SilentCase{"gone", Silent::gone}),
                         CaseName<SilentCase>);

// The job's answer to the background check takes its time: meanwhile the job gives its kept grant
// back and the queue grants the tape to a second job, whose grant row gets the very id (the
// table's highest row was deleted). The job then answers that it holds nothing: the row that is
// no longer the one the check read stays, and the second job keeps its drive and tape.
TEST_F(RmRestartSilentJobTest, AGrantMadeAnewUnderTheSameIdOutlivesTheAnswer)
{
    SKIP_WITHOUT_TGT_m();
    Guard(
        [&]
        {
            std::vector<std::string> blocks;
            tlx::i_ResourceManager_var rm = StartWithBuffer({6 << 20}, blocks);
            ASSERT_FALSE(CORBA::is_nil(rm)) << Output();
            peer_QueueJob first(Job(rm, 975, tlx::job_MIGRATION));
            const tlx::i_ResourceList_t held = first.Get(OneRequest());
            const tlx::i_Resource_t grant = held[0];
            const Silence silence(first.Job());
            m_rm->Kill();

            // The call's time-out leaves the hook below ample time; the start-up waits it out once.
            rm =
                Restart(2, {{"TLX_CORBA_PROBE_TIMEOUT", "20000"}, {"TLX_AGENT_RECHECK_MS", "200"}});
            ASSERT_FALSE(CORBA::is_nil(rm)) << Output();
            EXPECT_TRUE(InUse(rm, grant)) << Output();

            peer_QueueJob second(Job(rm, 976, tlx::job_ADMIN));
            tlx::i_ResourceList_t got;
            int code = 0;
            bool assigned = false;
            first.Rebind(rm);
            first.Job().BeforeNextAnswer(
                [&]
                {
                    first.Release(held);
                    first.Job().HoldNothing(true);
                    rm->GetResources(second.Ref(), second.Params(), SameTape(grant));
                    assigned = second.Job().WaitAssigned(got, code, c_timeout);
                });
            first.Job().Unanswering(false);
            ASSERT_TRUE(sys_WaitUntil(
                [&] {
                    return Events().find("Job 975 of the last run answers again; ") !=
                           std::string::npos;
                },
                c_timeout))
                << Output();
            ASSERT_TRUE(assigned) << code << Output();
            EXPECT_STREQ(got[0].barcode.in(), grant.barcode.in());
            EXPECT_NE(Events().find("Job 975 of the last run answers again; 0 of its 1 kept "
                                    "grant(s) given back."),
                      std::string::npos)
                << Output();
            EXPECT_TRUE(InUse(rm, got[0])) << "the second job's grant was given back";

            // What the second job holds is not granted to a third until it gives it back.
            peer_QueueJob third(Job(rm, 977, tlx::job_ADMIN));
            rm->GetResources(third.Ref(), third.Params(), SameTape(grant));
            ASSERT_TRUE(Considered(977)) << Output();
            tlx::i_ResourceList_t next;
            EXPECT_FALSE(third.Job().WaitAssigned(next, code, 0)) << "granted the held tape";
            rm->ReleaseResource(second.Params(), got);
            ExpectGrantedTheTape(rm, third, grant);
            RemoveRM(rm);
        });
}

// An adopted agent speaks for the drive and tape of its hand-over alone: a grant row of its job
// resource that names another drive and tape (given back by the job, the release lost with the
// kill) ends with the restart, and that tape is granted to the next job while the agent writes on.
TEST_F(RmRestartHoldTest, AnAdoptedAgentKeepsOnlyTheGrantOfWhatItHolds)
{
    SKIP_WITHOUT_TGT_m();
    Guard(
        [&]
        {
            std::vector<std::string> blocks;
            tlx::i_ResourceManager_var rm = StartWithBuffer({30 << 20, 30 << 20}, blocks);
            ASSERT_FALSE(CORBA::is_nil(rm)) << Output();
            peer_QueueJob first(Job(rm, 981, tlx::job_MIGRATION));
            const Writer w = BeginMigration(first);
            ASSERT_TRUE(sys_WaitUntil([&] { return w.Grown(4); }, c_timeout)) << Output();
            peer_QueueJob again(Job(rm, 981, tlx::job_ADMIN));
            const tlx::i_ResourceList_t other = AnotherGrant(again, w);
            ASSERT_EQ(other.length(), 1u);
            m_rm->Kill();

            rm = Restart(2);
            ASSERT_FALSE(CORBA::is_nil(rm)) << Output();
            EXPECT_TRUE(InUse(rm, w.grant)) << Output();
            EXPECT_FALSE(InUse(rm, other[0])) << "kept a grant its adopted agent does not hold";
            peer_QueueJob second(Job(rm, 982, tlx::job_ADMIN));
            rm->GetResources(second.Ref(), second.Params(), SameTape(other[0]));
            tlx::i_ResourceList_t got;
            int code = 0;
            ASSERT_TRUE(second.Job().WaitAssigned(got, code, c_timeout)) << code << Output();
            EXPECT_STREQ(got[0].barcode.in(), other[0].barcode.in());
            rm->ReleaseResource(second.Params(), got);

            first.Rebind(rm);
            EndWriter(rm, first, w, blocks);
        });
}

// The same for an agent stopped at the kill: while it does not answer, every grant of its job
// resource stays; once it answers, the one that names neither the drive nor the tape of its
// hand-over (made for the job and never told to it, as the queue's grant of an exchange the kill
// cut off) ends, and its tape, drive and count in the drive limit go to the next job.
TEST_F(RmRestartStopTest, AStoppedAgentKeepsOnlyTheGrantOfWhatItHoldsOnceItAnswers)
{
    SKIP_WITHOUT_TGT_m();
    Guard(
        [&]
        {
            std::vector<std::string> blocks;
            tlx::i_ResourceManager_var rm = StartWithBuffer({30 << 20, 30 << 20}, blocks);
            ASSERT_FALSE(CORBA::is_nil(rm)) << Output();
            peer_QueueJob first(Job(rm, 991, tlx::job_MIGRATION));
            const Writer w = BeginMigration(first);
            const pid_t agent = AgentPid(0);
            ASSERT_GT(agent, 0);
            ASSERT_TRUE(sys_WaitUntil([&] { return w.Grown(4); }, c_timeout)) << Output();
            peer_QueueJob again(Job(rm, 991, tlx::job_ADMIN));
            const tlx::i_ResourceList_t other = AnotherGrant(again, w);
            ASSERT_EQ(other.length(), 1u);
            ::kill(agent, SIGSTOP);
            m_rm->Kill();

            rm = Restart(2);
            ASSERT_FALSE(CORBA::is_nil(rm)) << Output();
            EXPECT_EQ(AgentState(0), "not answering");
            EXPECT_TRUE(InUse(rm, w.grant)) << Output();
            EXPECT_TRUE(InUse(rm, other[0])) << "a grant of the silent agent's job resource ended";
            peer_QueueJob second(Job(rm, 992, tlx::job_ADMIN));
            rm->GetResources(second.Ref(), second.Params(), SameTape(other[0]));
            ASSERT_TRUE(Considered(992)) << Output();
            tlx::i_ResourceList_t got;
            int code = 0;
            EXPECT_FALSE(second.Job().WaitAssigned(got, code, 0)) << "granted while unknown";

            ::kill(agent, SIGCONT);
            first.Rebind(rm);
            ASSERT_TRUE(second.Job().WaitAssigned(got, code, c_timeout))
                << "the grant neither the agent nor its job holds outlives its answer " << code
                << Output();
            EXPECT_STREQ(got[0].barcode.in(), other[0].barcode.in());
            EXPECT_EQ(AgentState(0), "reserved");
            EXPECT_TRUE(InUse(rm, w.grant)) << Output();
            rm->ReleaseResource(second.Params(), got);

            EndWriter(rm, first, w, blocks);
        });
}

// An exchange cut off by the kill: its release committed and the queue's grant of the job's next
// tape made on the job's own drive, which the job never heard of; the agent still holds that drive
// and the tape before. Alive at the restart, or stopped across it and answering again before the
// job retries: the grant ends, its tape and its count in the migration-drive limit go back, its
// drive stays the agent's. The job's retried exchange lets the drive go and is granted.
struct ExchangeCutCase
{
    const char* name;
    bool stopped; // SIGSTOP before the exchange, SIGCONT on the new run
};

class RmRestartExchangeCutTest : public RmRestartHoldTest,
                                 public ::testing::WithParamInterface<ExchangeCutCase>
{
};

TEST_P(RmRestartExchangeCutTest, TheNextTapeTheJobNeverHeardOfGoesBack)
{
    SKIP_WITHOUT_TGT_m();
    const ExchangeCutCase ec = GetParam();
    Guard(
        [&]
        {
            std::vector<std::string> blocks;
            tlx::i_ResourceManager_var rm = StartWithBuffer({1 << 20}, blocks);
            ASSERT_FALSE(CORBA::is_nil(rm)) << Output();
            peer_QueueJob first(Job(rm, 1001, tlx::job_MIGRATION));
            const tlx::i_ResourceList_t held = first.Get(OneRequest());
            const tlx::i_Resource_t grant = held[0];
            first.Place(grant);
            tlx::i_BackEndAgent_var bea = tlx::i_BackEndAgent::_duplicate(first.Reserve(grant));
            bea->UseResources(grant, false);
            const pid_t agent = AgentPid(0);
            ASSERT_GT(agent, 0);
            // The other drive is taken, so that the next tape goes to the job's own drive; the
            // tape it has is full.
            tlx::i_Resource_t last{};
            last.mediumKey = m_lib.tapes.back().key;
            last.barcode = m_lib.tapes.back().barcode.c_str();
            peer_QueueJob blocker(Job(rm, 1002, tlx::job_ADMIN));
            const tlx::i_ResourceList_t blocked = blocker.Get(SameTape(last));
            ASSERT_NE(blocked[0].driveKey, grant.driveKey);
            rm->VolumeFull(grant.medVolId);
            if (ec.stopped)
                ::kill(agent, SIGSTOP);
            rm->ExchangeResources(first.Ref(), first.Params(), held);
            tlx::i_ResourceList_t next;
            int code = 0;
            ASSERT_TRUE(first.Job().WaitAssigned(next, code, c_timeout)) << code << Output();
            ASSERT_EQ(next[0].driveKey, grant.driveKey);
            ASSERT_NE(next[0].mediumKey, grant.mediumKey);
            first.Job().Released(next);
            m_rm->Kill();

            rm = Restart(2, {{"TLX_AGENT_RECHECK_MS", "200"}});
            ASSERT_FALSE(CORBA::is_nil(rm)) << Output();
            if (ec.stopped)
            {
                EXPECT_EQ(AgentState(0), "not answering");
                EXPECT_TRUE(InUse(rm, next[0])) << Output();
                ::kill(agent, SIGCONT);
            }
            ASSERT_TRUE(sys_WaitUntil([&] { return AgentState(0) == "reserved"; }, c_timeout))
                << Output();
            ASSERT_TRUE(sys_WaitUntil(
                [&]
                {
                    tlx::i_Medium_t_var m = rm->SelectMedium(next[0].barcode.in());
                    return (m->status & rmdb_MEDIUM_IN_USE) == 0;
                },
                c_timeout))
                << "the tape the job never heard of stays held" << Output();
            tlx::i_Drive_t_var d = rm->SelectDriveByKey(grant.driveKey);
            EXPECT_NE(d->status & dst_IN_USE, 0u) << "the drive the agent holds was given back";

            // The job retries its exchange: the release before the kill stands, the request is
            // granted within the limit.
            first.Rebind(rm);
            rm->ExchangeResources(first.Ref(), first.Params(), held);
            tlx::i_ResourceList_t again;
            ASSERT_TRUE(first.Job().WaitAssigned(again, code, c_timeout))
                << "the retried exchange waits " << code << Output();
            bea->ReleaseResources();
            first.Release(again);
            first.ReleaseAgent();
            blocker.Rebind(rm);
            blocker.Release(blocked);
            RemoveRM(rm);
        });
}

INSTANTIATE_TEST_SUITE_P(Agent, RmRestartExchangeCutTest,
                         ::testing::Values(ExchangeCutCase{"alive", false},
                                           ExchangeCutCase{"stopped", true}),
                         CaseName<ExchangeCutCase>);

TEST_F(RmRestartHoldTest, ASecondAgentHandedTheSameDriveMeetsTheReservation)
{
    SKIP_WITHOUT_TGT_m();
    Guard(
        [&]
        {
            std::vector<std::string> blocks;
            tlx::i_ResourceManager_var rm = StartWithBuffer({24 << 20, 24 << 20}, blocks);
            ASSERT_FALSE(CORBA::is_nil(rm)) << Output();
            peer_QueueJob first(Job(rm, 941, tlx::job_MIGRATION));
            const Writer w = BeginMigration(first);
            const tlx::i_Resource_t& grant = w.grant;
            tlx::i_BackEndAgent_ptr bea = w.bea.in();
            ASSERT_TRUE(sys_WaitUntil([&] { return w.Grown(4); }, c_timeout));

            // A second agent daemon, for another job, handed the same drive and tape.
            peer_QueueJob intruder(Job(rm, 942, tlx::job_MIGRATION));
            tlx::i_BackEndAgent_var other =
                tlx::i_BackEndAgent::_duplicate(intruder.Reserve(grant));
            try
            {
                other->UseResources(grant, false);
                ADD_FAILURE() << "the second hand-over took the drive";
            }
            catch (const tlx::i_ZynException& e)
            {
                const std::string text = std::string(e.errorContext.in()) + " " + e.errorText.in();
                EXPECT_EQ(e.errorCode, ie_SCSI_RESERVATION_CONFLICT) << text;
                EXPECT_NE(text.find("reserved by another agent"), std::string::npos) << text;
            }
            intruder.ReleaseAgent();

            tlx::i_CompletionStatus_e status = tlx::i_UNKNOWN;
            ASSERT_TRUE(first.Job().WaitComplete(status, c_timeout)) << Output();
            EXPECT_EQ(status, tlx::i_SUCCEDED) << Output();
            bea->CloseMediumVolume(grant.medVolNr);
            bea->ReleaseResources();
            // The conflict marked nothing unusable.
            tlx::i_Drive_t_var d = rm->SelectDriveByKey(grant.driveKey);
            tlx::i_Medium_t_var m = rm->SelectMedium(grant.barcode.in());
            EXPECT_EQ(d->status & dst_UNAVAILABLE, 0u);
            EXPECT_EQ(m->status & rmdb_MEDIUM_UNUSABLE, 0u);
            first.Release(w.held);
            first.ReleaseAgent();
            ExpectWhole(grant, blocks);
            RemoveRM(rm);
        });
}

// An agent daemon the killed run had started for a job and that had not registered yet holds
// nothing: no row names it, it was reserved for no job and handed nothing. Its job gives back
// the grant (it answers that it holds nothing), the restart frees the drive and a third job is
// granted it. Whenever the old process registers, before the new run starts an agent of its
// number, between that start and the new agent's registration, or after it, one process of the
// number serves the third job and the other ends; the third job's hand-over of the drive is the
// only one.
enum class OldAgent
{
    first,   // registers before the new run started its number: a number never started
    between, // registers after the new run started its number, before the new process does
    last,    // registers after the new process of its number: a second process
};

struct UnregisteredCase
{
    const char* name;
    OldAgent old;
};

class RmRestartUnregisteredTest : public RmRestartHoldTest,
                                  public ::testing::WithParamInterface<UnregisteredCase>
{
protected:
    // The agent daemons started from now on wait at a_fifo, before tlx-bea runs, until the test
    // opens it (Open); "" starts them at once.
    void Gate(const std::string& a_fifo)
    {
        peer_Service_i::Program bea;
        bea.path = TLX_BEA_PATH;
        if (!a_fifo.empty())
        {
            ASSERT_EQ(::mkfifo(a_fifo.c_str(), 0600), 0) << a_fifo;
            bea.path = "/bin/sh";
            bea.leadingArgs = {"-c", "read go < '" + a_fifo + "'; exec \"$0\" \"$@\"",
                               TLX_BEA_PATH};
        }
        bea.trailingArgs = {"--no-daemon"};
        bea.env = Env();
        bea.outFile = m_root + "/bea.out";
        m_svc->SetProgram(tlx::i_ZYNBEA, bea);
    }
    // Lets the agent waiting at a_fifo go on, once it waits there.
    bool Open(const std::string& a_fifo)
    {
        int fd = -1;
        if (!sys_WaitUntil(
                [&]
                {
                    fd = ::open(a_fifo.c_str(), O_WRONLY | O_NONBLOCK);
                    return fd >= 0;
                },
                c_timeout))
            return false;
        const bool written = ::write(fd, "go\n", 3) == 3;
        ::close(fd);
        return written;
    }
    // The processes started with agent number a_num, in the order of their start.
    std::vector<peer_Service_i::Child> Started(uint32_t a_num) const
    {
        std::vector<peer_Service_i::Child> out;
        for (const peer_Service_i::Child& c : m_svc->Children())
        {
            if (c.binary == tlx::i_ZYNBEA && !c.args.empty() && c.args[0] == std::to_string(a_num))
                out.push_back(c);
        }
        return out;
    }
    // a_pid has ended with a failure status (its registration refused).
    bool EndedRefused(pid_t a_pid)
    {
        int status = 0;
        return m_svc->WaitEnded(a_pid, c_timeout, status) && status != 0;
    }
};

TEST_P(RmRestartUnregisteredTest, TheUnregisteredAgentOfTheKilledRunTakesNoDrive)
{
    SKIP_WITHOUT_TGT_m();
    const UnregisteredCase uc = GetParam();
    Guard(
        [&]
        {
            std::vector<std::string> blocks;
            tlx::i_ResourceManager_var rm = StartWithBuffer({1 << 20}, blocks);
            ASSERT_FALSE(CORBA::is_nil(rm)) << Output();
            // The first job holds one drive and the only agent; the second is granted the other
            // drive and asks for an agent, which the run starts and which waits to register.
            peer_QueueJob first(Job(rm, 1021, tlx::job_MIGRATION));
            const tlx::i_ResourceList_t held = first.Get(OneRequest());
            first.Reserve(held[0]);
            tlx::i_Resource_t other{};
            for (const peer_TapeLibrary::Tape& t : m_lib.tapes)
            {
                if (t.barcode != held[0].barcode.in())
                {
                    other.mediumKey = t.key;
                    other.barcode = t.barcode.c_str();
                    break;
                }
            }
            peer_QueueJob second(Job(rm, 1022, tlx::job_ADMIN));
            const tlx::i_ResourceList_t granted = second.Get(SameTape(other));
            ASSERT_NE(granted[0].driveKey, held[0].driveKey);
            const std::string oldGate = m_root + "/old.gate";
            Gate(oldGate);
            std::thread reserving(
                [&]
                {
                    try
                    {
                        second.Reserve(granted[0]);
                    }
                    catch (const CORBA::Exception&)
                    {
                        // the kill cuts the call off
                    }
                });
            const bool started = sys_WaitUntil([&] { return Started(1).size() == 1; }, c_timeout);
            m_rm->Kill();
            reserving.join();
            ASSERT_TRUE(started) << Output();
            const pid_t old = Started(1)[0].pid;
            second.Job().HoldNothing(true);

            rm = Restart(2);
            ASSERT_FALSE(CORBA::is_nil(rm)) << Output();
            EXPECT_EQ(AgentState(1), "") << "the run knows an agent it never heard from";
            EXPECT_FALSE(InUse(rm, granted[0])) << "the grant its job gave back is held";
            EXPECT_TRUE(InUse(rm, held[0])) << Output();

            peer_QueueJob third(Job(rm, 1023, tlx::job_ADMIN));
            const tlx::i_ResourceList_t got = third.Get(SameTape(other));
            ASSERT_EQ(got[0].driveKey, granted[0].driveKey);
            third.Place(got[0]);
            tlx::i_BackEndAgent_var bea;
            if (uc.old == OldAgent::first)
            {
                ASSERT_TRUE(Open(oldGate)) << Output();
                ASSERT_TRUE(EndedRefused(old)) << "an agent of a number never started registered";
                Gate("");
                bea = tlx::i_BackEndAgent::_duplicate(third.Reserve(got[0]));
            }
            else
            {
                const std::string newGate = m_root + "/new.gate";
                Gate(newGate);
                std::thread reserve(
                    [&]
                    {
                        try
                        {
                            bea = tlx::i_BackEndAgent::_duplicate(third.Reserve(got[0]));
                        }
                        catch (const CORBA::Exception& e)
                        {
                            ADD_FAILURE() << ipc_CORBAExceptionToString(e);
                        }
                    });
                const bool both = sys_WaitUntil([&] { return Started(1).size() == 2; }, c_timeout);
                const pid_t young = both ? Started(1)[1].pid : -1;
                const std::string& before = uc.old == OldAgent::between ? oldGate : newGate;
                const std::string& after = uc.old == OldAgent::between ? newGate : oldGate;
                const bool opened = both && Open(before);
                reserve.join();
                ASSERT_TRUE(opened) << Output();
                ASSERT_TRUE(Open(after)) << Output();
                EXPECT_TRUE(EndedRefused(uc.old == OldAgent::between ? young : old))
                    << "two processes of one number";
            }
            ASSERT_FALSE(CORBA::is_nil(bea)) << Output();
            size_t running = 0;
            for (const peer_Service_i::Child& c : Started(1))
                running += c.ended ? 0 : 1;
            EXPECT_EQ(running, 1u) << Output();
            // The third job's hand-over of the drive (its tape's first volume) is the only one.
            tlx::i_Resource_t handOver = got[0];
            handOver.medVolNr = 1;
            bea->UseResources(handOver, false);
            EXPECT_TRUE(InUse(rm, got[0]));
            bea->ReleaseResources();
            third.Release(got);
            third.ReleaseAgent();
            first.Rebind(rm);
            first.Release(held);
            first.ReleaseAgent();
            RemoveRM(rm);
        });
}

INSTANTIATE_TEST_SUITE_P(OldAgents, RmRestartUnregisteredTest,
                         ::testing::Values(UnregisteredCase{"first", OldAgent::first},
                                           UnregisteredCase{"between", OldAgent::between},
                                           UnregisteredCase{"last", OldAgent::last}),
                         CaseName<UnregisteredCase>);

} // namespace
