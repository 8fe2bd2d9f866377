// tlx-bea killed with SIGKILL in the middle of a migration to a tgtd tape, reserved through the
// resource manager (tlx-sys-rmhost) by the job stand-in: the job notices through its own calls to
// the agent and releases it; the next reservation gets a working agent at once; the disk-buffer
// file is as the job wrote it; the next migration on the volume leaves every file on the tape
// referenced by the volume's FRI (checked against an FRI the agent rebuilds from the tape alone).

#include <semaphore.h>
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <random>
#include <set>

#include "cmn_posix_ipc.h"
#include "df_threads.h"
#include "sys_recall_fixture.h"
#include "sys_rm_wait.h"

namespace
{

const unsigned c_noticeWithin = 30;  // seconds the job may take to notice a dead agent
const unsigned c_reserveWithin = 60; // seconds for the next reservation (the start of an agent)
const int c_kills = 5;

using Clock = std::chrono::steady_clock;

// Polls a_reached every millisecond and, once it holds, stops a_pid with SIGSTOP: the operation
// then stands where it was observed until the kill. False when a_ended holds first or nothing is
// reached within a_seconds.
bool StopWhen(pid_t a_pid, const std::function<bool()>& a_reached,
              const std::function<bool()>& a_ended, unsigned a_seconds)
{
    const auto end = Clock::now() + std::chrono::seconds(a_seconds);
    while (!a_reached())
    {
        if (a_ended() || Clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ::kill(a_pid, SIGSTOP) == 0;
}

// The smallest and largest of a series of figures, for the printed line.
struct Span
{
    uint64_t lo = UINT64_MAX;
    uint64_t hi = 0;
    void Add(uint64_t a_v)
    {
        lo = std::min(lo, a_v);
        hi = std::max(hi, a_v);
    }
    std::string Text() const
    {
        return hi == 0 ? "-" : std::to_string(lo) + "-" + std::to_string(hi);
    }
};

// The figures of a series of kills: the processes killed, the kills whose checks all held, the
// longest time the job took to notice one (ms) and the longest next reservation (s).
struct KillTally
{
    std::set<pid_t> killed;
    unsigned clean = 0;
    long noticedMs = 0;
    long reservedS = 0;
    Span into; // where the kills fell: KiB on the tape, or blocks recalled

    // Notes how long after a_killedAt the job noticed (a_noticedAt); the time in ms.
    long Noticed(Clock::time_point a_killedAt, Clock::time_point a_noticedAt)
    {
        const long ms =
            long(std::chrono::duration_cast<std::chrono::milliseconds>(a_noticedAt - a_killedAt)
                     .count());
        noticedMs = std::max(noticedMs, ms);
        return ms;
    }
    // Notes how long the reservation begun at a_begun took until now; the time in s.
    long Reserved(Clock::time_point a_begun)
    {
        const long sec =
            long(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - a_begun).count());
        reservedS = std::max(reservedS, sec);
        return sec;
    }
};

class BeaKillTest : public sys_RecallFixture
{
protected:
    std::string FRIPath(const sys_Tape& a_t) const
    {
        return m_root + "/var/opt/tlx/fri/" + a_t.volID;
    }
    unsigned FRIFiles(const sys_Tape& a_t) const
    {
        unsigned files = 0;
        df_ForEachFRIRecord(FRIPath(a_t), c_blockSize,
                            [&](uint32_t a_type, const uint8_t*, uint32_t)
                            { files += a_type == rec_FRIFile_c ? 1 : 0; });
        return files;
    }
    // The agent processes the service-daemon stand-in started that still run.
    std::vector<pid_t> RunningAgents() const
    {
        std::vector<pid_t> pids;
        for (const auto& c : m_svc->Children())
            if (c.binary == tlx::i_ZYNBEA && !c.ended)
                pids.push_back(c.pid);
        return pids;
    }
    // Removes the resource manager; every process but the killed ones must end with status 0.
    void RemoveAndWaitAllBut(tlx::i_ResourceManager_ptr a_rm, const std::set<pid_t>& a_killed)
    {
        try
        {
            a_rm->Remove();
        }
        catch (const CORBA::Exception&)
        {
            // the resource manager may end before it answers
        }
        int status = -1;
        ASSERT_TRUE(m_host->Wait(c_timeout, status)) << Output();
        EXPECT_EQ(status, 0) << Output();
        ASSERT_TRUE(m_svc->WaitAllEnded(c_timeout)) << Output();
        for (const auto& c : m_svc->Children())
        {
            if (a_killed.count(c.pid) == 0)
            {
                EXPECT_EQ(c.status, 0) << "agent " << c.pid << "\n" << Output();
            }
            else if (!c.args.empty())
            {
                // A killed agent leaves its semaphore until its number runs again.
                ::sem_unlink(cmn_SemaphorePSX::NameFor("TLX:BEA:" + c.args[0], m_root).c_str());
            }
        }
    }
    unsigned Seed() const
    {
        const char* s = std::getenv("TLX_KILL_SEED");
        return s ? unsigned(std::strtoul(s, nullptr, 10)) : 46u;
    }
};

TEST_F(BeaKillTest, KilledMidMigrationIsNoticedReplacedAndLeavesTheTapeReferenced)
{
    SKIP_WITHOUT_TGT_m();
    Guard(
        [&]
        {
            const sys_Tape t = AddTape("KIL001L5", 1, 1024);
            tlx::i_ResourceManager_var rm;
            tlx::i_BackEndAgent_var bea = Begin(rm);
            std::mt19937 rng(Seed());
            const std::string bufPath = m_root + "/var/opt/tlx/diskbuf/" + std::to_string(c_bufID);
            tlx::i_Job_var jobRef = m_job->_this();
            KillTally tally;
            for (int round = 0; round < c_kills; ++round)
            {
                SCOPED_TRACE("kill " + std::to_string(round + 1));
                const std::vector<size_t> sizes(48, 1 << 20);
                WriteDiskBuffer(sizes, 1001 + 100 * uint64_t(round));
                const std::string bufBefore = sys_ReadFile(bufPath);
                ASSERT_FALSE(bufBefore.empty());
                const std::string tape = m_tgt.GetDir() + "/" + t.barcode;
                const auto tapeBefore = std::filesystem::file_size(tape);

                // Killed at a random point of the migration, observed on the tape: once a
                // random number of its bytes are there (at most half of the migration).
                const uint64_t into = std::uniform_int_distribution<uint64_t>(
                    c_blockSize, sizes.size() * sizes[0] / 2)(rng);
                const std::vector<pid_t> agents = RunningAgents();
                ASSERT_EQ(agents.size(), 1u);
                m_job->ResetComplete();
                bea->UseResources(m_tapes[0].res, false);
                bea->Migrate();
                tlx::i_CompletionStatus_e st = tlx::i_UNKNOWN;
                ASSERT_TRUE(StopWhen(
                    agents[0],
                    [&] { return std::filesystem::file_size(tape) >= tapeBefore + into; },
                    [&] { return m_job->WaitComplete(st, 0); }, c_timeout))
                    << "the migration ended or stalled before " << into << " bytes\n"
                    << Output();
                ASSERT_FALSE(m_job->WaitComplete(st, 0)) << "the migration ended before the kill";
                tally.into.Add((std::filesystem::file_size(tape) - tapeBefore) >> 10);
                ASSERT_EQ(::kill(agents[0], SIGKILL), 0);
                tally.killed.insert(agents[0]);

                // The job notices through its own calls and releases the agent.
                const auto killedAt = Clock::now();
                bool lost = false;
                EXPECT_FALSE(m_job->WaitCompleteWatching(st, c_noticeWithin, lost));
                EXPECT_TRUE(lost) << "the job did not notice the dead agent";
                tally.Noticed(killedAt, Clock::now());
                rm->ReleaseDaemon(tlx::i_ZYNBEA, JobParams().jobID, 1);
                EXPECT_TRUE(sys_ReadFile(bufPath) == bufBefore) << "the disk-buffer file changed";

                // The next reservation gets a working agent without waiting for a registration
                // time-out.
                const auto reserveAt = Clock::now();
                bea = rm->ReserveDaemon(tlx::i_ZYNBEA, "dh", jobRef.in(), JobParams(), 1);
                EXPECT_LT(tally.Reserved(reserveAt), long(c_reserveWithin));
                ASSERT_FALSE(CORBA::is_nil(bea));
                EXPECT_FALSE(bea->_non_existent());
                m_job->SetAgent(bea);
                if (!HasFailure())
                    ++tally.clean;
            }

            // The next migration on the volume: afterwards its FRI names every file on the tape,
            // as many as an FRI rebuilt from the tape alone (the file of one more migration aside).
            m_job->ResetComplete();
            EXPECT_EQ(Migrate(bea, m_tapes[0]), tlx::i_SUCCEDED) << Output();
            bea->ReleaseResources();
            const unsigned afterNext = FRIFiles(t);
            cmn_File(cmn_Path(FRIPath(t))).DeleteF();
            WriteDiskBuffer({1000}, 9001);
            m_job->ResetComplete();
            EXPECT_EQ(Migrate(bea, m_tapes[0]), tlx::i_SUCCEDED) << Output();
            bea->ReleaseResources();
            const unsigned rebuilt = FRIFiles(t);
            EXPECT_EQ(afterNext + 1, rebuilt)
                << "files on the tape that the volume's FRI did not name after the kills";
            std::cout << "[ figures  ] seed " << Seed() << ": " << tally.clean << " of " << c_kills
                      << " kills mid-migration clean (at " << tally.into.Text()
                      << " KiB on the tape), noticed within " << tally.noticedMs
                      << " ms, next agent within " << tally.reservedS << " s, FRI names "
                      << afterNext << " files, the tape holds " << rebuilt - 1 << std::endl;
            rm->ReleaseDaemon(tlx::i_ZYNBEA, JobParams().jobID, 1);
            RemoveAndWaitAllBut(rm, tally.killed);
        });
}

TEST_F(BeaKillTest, KilledMidRecallIsNoticedAndTheNextAgentRecallsTheFile)
{
    SKIP_WITHOUT_TGT_m();
    Guard(
        [&]
        {
            const sys_Tape t = AddTape("KIL002L5", 1, 1024);
            SetAgentSetting("TLX_SHMEM_RECALL", "1", "bea.out");
            tlx::i_ResourceManager_var rm;
            tlx::i_BackEndAgent_var bea = Begin(rm);
            std::mt19937 rng(Seed());
            WriteDiskBuffer({64 << 20, 1000});
            ASSERT_EQ(Migrate(bea, m_tapes[0]), tlx::i_SUCCEDED) << Output();
            bea->ReleaseResources();
            rm->ReleaseDaemon(tlx::i_ZYNBEA, JobParams().jobID, 1);
            const std::vector<peer_RecallVolume> volumes = TapesInDrives(rm);

            std::vector<peer_MediaFile> files;
            peer_MediaFile big;
            KillTally tally;
            for (int round = 0; round < c_kills; ++round)
            {
                SCOPED_TRACE("kill " + std::to_string(round + 1));
                const tlx::i_JobID_t jobID = 4801 + round;
                const auto reserveAt = Clock::now();
                std::unique_ptr<peer_RecallRoad> road = Road(rm, jobID, true);
                road->Reserve();
                EXPECT_LT(tally.Reserved(reserveAt), long(c_reserveWithin));
                if (files.empty())
                {
                    files = road->LocateFiles(volumes);
                    ASSERT_EQ(files.size(), 2u) << Output();
                    big = files[0].id == 1001 ? files[0] : files[1];
                }
                else
                {
                    road->SetVolumes(volumes);
                }
                const std::vector<pid_t> agents = RunningAgents();
                ASSERT_EQ(agents.size(), 1u);

                // Killed while it reads the large file into shared memory.
                std::string error;
                Clock::time_point ended;
                std::atomic<bool> recallEnded{false};
                std::thread recall(
                    [&]
                    {
                        try
                        {
                            road->Recall(big);
                        }
                        catch (const zyn_BaseException& e)
                        {
                            error = e.GetFriendly();
                        }
                        catch (const CORBA::Exception& e)
                        {
                            error = ipc_CORBAExceptionToString(e);
                        }
                        ended = Clock::now();
                        recallEnded = true;
                    });
                // Killed once the job has taken a random number of the file's blocks out of
                // shared memory (at most half of them; the agent runs a few blocks ahead).
                const uint64_t into =
                    std::uniform_int_distribution<uint64_t>(1, (64 << 20) / c_blockSize / 2)(rng);
                const bool stopped = StopWhen(
                    agents[0], [&] { return road->BlocksTaken() >= into; },
                    [&] { return recallEnded.load(); }, c_timeout);
                EXPECT_TRUE(stopped) << "the recall ended or stalled before block " << into;
                tally.into.Add(road->BlocksTaken());
                const auto killedAt = Clock::now();
                EXPECT_EQ(::kill(agents[0], SIGKILL), 0);
                tally.killed.insert(agents[0]);
                recall.join();
                EXPECT_NE(error, "") << "the recall ended before the kill";
                EXPECT_LT(tally.Noticed(killedAt, ended), long(c_noticeWithin) * 1000) << error;
                road->Release();
                road.reset();
                if (!HasFailure())
                    ++tally.clean;
            }

            // The next road gets a working agent at once and recalls the file whole.
            std::unique_ptr<peer_RecallRoad> next = Road(rm, 4809, true);
            next->Reserve();
            next->SetVolumes(volumes);
            const peer_Recalled r = next->Recall(big);
            EXPECT_EQ(r.status, tlx::i_SUCCEDED) << r.error << "\n" << Output();
            EXPECT_TRUE(r.data == m_files[big.id])
                << r.data.size() << " bytes recalled of " << m_files[big.id].size();
            next->Release();
            next.reset();
            std::cout << "[ figures  ] seed " << Seed() << ": " << tally.clean << " of " << c_kills
                      << " kills mid-recall clean (after " << tally.into.Text()
                      << " blocks taken), noticed within " << tally.noticedMs
                      << " ms, next agent within " << tally.reservedS << " s" << std::endl;
            RemoveAndWaitAllBut(rm, tally.killed);
        });
}

} // namespace
