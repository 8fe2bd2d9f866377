// Recall of many small files from one mounted tgtd tape through the road a job uses, on real
// processes: N files (default 1,000) of 4-64 KiB are migrated by tlx-bea to one tape, located
// from the rebuilt FRI, and recalled one by one through the job stand-in's recall road (the
// resource manager's queue in tlx-sys-rmhost, the agent daemon), to the disk buffer and then to
// shared memory. The time per file is split into the queue (request to assignment), the
// hand-over (UseResources), the recall (Recall to the completion, the file taken from the disk
// buffer or the segment) and the release (ReleaseResources of agent and resource manager).
// Each road runs twice: with a hand-over per file (request, UseResources, Recall, release), and
// with the medium kept for the next file of the same tape (UpdateResources, Recall), as a job
// with many files of one tape does. Beside it, the SCSI layer's raw positioning and READs of
// each file's blocks on the same tape (scsi_TapeLocate, as the agent's positioning does): from
// the tape's beginning on a new session, as after a hand-over, and from where the last file
// left it, as with the medium kept. Per road also the agent processes' CPU time per file. Goals
// printed as met or not, per road: the recall's share <= 2 x the raw positioning and READs of
// the file, the whole road <= 5 ms per file. Usage:
// tlx_bench_bea_smallfiles [FILES] [gtest options] Exit 2: tgtd cannot start here.

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include "scsi_io.h"
#include "scsi_tape.h"
#include "sys_recall_fixture.h"

namespace
{

unsigned s_files = 1000;
bool s_skipped = false;
bool s_met = true;

double Seconds(std::chrono::steady_clock::time_point a_from)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - a_from).count();
}

// Fields of /proc/<pid>/stat after the command's name: the state is field 3.
std::vector<std::string> StatFields(const std::string& a_pid)
{
    std::ifstream f("/proc/" + a_pid + "/stat");
    const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    std::vector<std::string> out;
    if (close == std::string::npos)
        return out;
    std::istringstream rest(text.substr(close + 2));
    for (std::string field; rest >> field;)
        out.push_back(field);
    return out;
}

// User and system CPU seconds of the agent processes (tlx-bea) below this process, their ended
// threads included.
double AgentCpuSeconds()
{
    double ticks = 0;
    DIR* d = ::opendir("/proc");
    if (d == nullptr)
        return 0;
    char exe[4096];
    while (dirent* e = ::readdir(d))
    {
        const std::string pid = e->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const ssize_t n = ::readlink(("/proc/" + pid + "/exe").c_str(), exe, sizeof(exe) - 1);
        if (n <= 0 || std::string(exe, size_t(n)) != TLX_BEA_PATH)
            continue;
        // One of ours: this process is among its ancestors.
        bool ours = false;
        for (std::string up = pid; !ours && up != "0" && up != "1";)
        {
            const std::vector<std::string> f = StatFields(up);
            if (f.size() < 2)
                break;
            up = f[1];
            ours = up == std::to_string(::getpid());
        }
        const std::vector<std::string> f = StatFields(pid);
        if (ours && f.size() > 12)
            ticks += std::stod(f[11]) + std::stod(f[12]);
    }
    ::closedir(d);
    return ticks / double(::sysconf(_SC_CLK_TCK));
}

// Sums of a road's parts over its files, in seconds.
struct Split
{
    double queue = 0, handOver = 0, recall = 0, release = 0, whole = 0;
    double agentCpu = 0; // CPU seconds of the agents over the road
    unsigned files = 0;
    void Add(const peer_Recalled& a_r)
    {
        queue += a_r.queueSeconds;
        handOver += a_r.handOverSeconds;
        recall += a_r.recallSeconds;
        release += a_r.releaseSeconds;
        whole += a_r.seconds;
        ++files;
    }
};

class SmallFiles : public sys_RecallFixture
{
protected:
    // The road's recall of every file; each must come back whole.
    Split RecallAll(peer_RecallRoad& a_road, const std::vector<peer_MediaFile>& a_files,
                    std::vector<unsigned>& a_blocks)
    {
        Split s;
        a_blocks.assign(a_files.size(), 0);
        const double cpu0 = AgentCpuSeconds();
        for (size_t i = 0; i < a_files.size(); ++i)
        {
            const peer_Recalled r = a_road.Recall(a_files[i]);
            if (r.status != tlx::i_SUCCEDED || !r.ended || r.data != m_files[a_files[i].id])
                throw std::runtime_error("file " + std::to_string(a_files[i].id) +
                                         " not recalled whole: " + r.error);
            a_blocks[i] = r.blocks;
            s.Add(r);
        }
        s.agentCpu = AgentCpuSeconds() - cpu0;
        return s;
    }
};

TEST_F(SmallFiles, RecallRoadAgainstRawPositioningAndReads)
{
    if (!m_tgt.IsRunning())
    {
        s_skipped = true;
        GTEST_SKIP() << "tgtd cannot start: " << m_why;
    }
    Guard(
        [&]
        {
            std::mt19937 rnd(73);
            std::vector<size_t> sizes(s_files);
            uint64_t bytes = 0;
            for (size_t& n : sizes)
            {
                n = 4096 + rnd() % (60 * 1024 + 1);
                bytes += n;
            }
            AddTape("SMALL1L5", 1, unsigned(2 * bytes / 1000000 + 64));
            tlx::i_ResourceManager_var rm;
            tlx::i_BackEndAgent_var bea = Begin(rm);
            WriteDiskBuffer(sizes);
            ASSERT_EQ(Migrate(bea, m_tapes[0]), tlx::i_SUCCEDED) << Output();
            std::vector<peer_RecallVolume> volumes;
            std::unique_ptr<peer_RecallRoad> road = DiskRoadAfterMigration(rm, bea, volumes);
            const std::vector<peer_MediaFile> files = road->LocateFiles(volumes);
            ASSERT_EQ(files.size(), sizes.size()) << Output();
            std::vector<unsigned> blocks;
            const Split disk = RecallAll(*road, files, blocks);
            road->KeepMedium(true);
            const Split diskKept = RecallAll(*road, files, blocks);
            road->KeepMedium(false);

            // A second agent, started with shMemRecall while the first is still reserved.
            SetAgentSetting("TLX_SHMEM_RECALL", "yes", "bea2.out");
            std::unique_ptr<peer_RecallRoad> shmRoad = Road(rm, 4802, true);
            shmRoad->Reserve();
            road.reset();
            shmRoad->SetVolumes(volumes);
            const Split shm = RecallAll(*shmRoad, files, blocks);
            shmRoad->KeepMedium(true);
            const Split shmKept = RecallAll(*shmRoad, files, blocks);
            shmRoad.reset();
            ASSERT_TRUE(RemoveAndWait(rm));

            // The same positioning and READs by the SCSI layer alone, file by file: from the
            // tape's beginning, as after a hand-over (a new session, the position not known),
            // and from where the last file's READs left the tape, as with the medium kept.
            scsi_LnxSG tape(m_tapes[0].url, true, false);
            tape.Open(false);
            tape.WaitToBecomeReady(true);
            std::vector<std::uint8_t> buf(c_blockSize);
            const auto rawLoop = [&](bool a_fromStart)
            {
                double secs = 0;
                auto t0 = std::chrono::steady_clock::now();
                for (size_t i = 0; i < files.size(); ++i)
                {
                    if (a_fromStart)
                    {
                        // A new session, as after a hand-over (not timed: the hand-over's
                        // share): neither the position nor the drive's refusals are known.
                        tape.Close();
                        tape.Open(false);
                        tape.WaitToBecomeReady(true);
                        t0 = std::chrono::steady_clock::now();
                        cdb_Rewind rew;
                        tape.Execute(rew, 1200000);
                    }
                    scsi_TapeLocate(tape, files[i].parts[0].block, -1, 1200000);
                    for (unsigned k = 0; k < blocks[i]; ++k)
                    {
                        cdb_Read r;
                        r.SetBuffer(buf.data(), c_blockSize);
                        tape.Execute(r, 1200000);
                    }
                    if (a_fromStart)
                        secs += Seconds(t0);
                }
                if (!a_fromStart)
                    secs = Seconds(t0);
                return secs / double(files.size());
            };
            const double rawStart = rawLoop(true);
            const double rawOn = rawLoop(false);
            tape.Close();

            unsigned blockSum = 0;
            for (unsigned b : blocks)
                blockSum += b;
            std::printf("%u files of 4-64 KiB (%.1f MB) on one tgtd tape in blocks of %u KiB, "
                        "%.2f blocks per file\n",
                        s_files, double(bytes) / 1e6, c_blockSize / 1024,
                        double(blockSum) / double(files.size()));
            std::printf("| ms per file | queue | hand-over | recall | release | whole road | "
                        "raw positioning and READs | recall x raw | agent CPU |\n"
                        "|---|---:|---:|---:|---:|---:|---:|---:|---:|\n");
            const auto row = [&](const char* a_what, const Split& a_s, double a_raw)
            {
                const double n = a_s.files;
                std::printf("| %s | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f |\n",
                            a_what, 1e3 * a_s.queue / n, 1e3 * a_s.handOver / n,
                            1e3 * a_s.recall / n, 1e3 * a_s.release / n, 1e3 * a_s.whole / n,
                            1e3 * a_raw, a_s.recall / n / a_raw, 1e3 * a_s.agentCpu / n);
            };
            row("to the disk buffer, a hand-over per file", disk, rawStart);
            row("to shared memory, a hand-over per file", shm, rawStart);
            row("to the disk buffer, the medium kept", diskKept, rawOn);
            row("to shared memory, the medium kept", shmKept, rawOn);
            const auto goal = [&](const std::string& a_what, double a_value, double a_bound)
            {
                const bool ok = a_value <= a_bound;
                std::printf("goal: %s <= %.2f: %.2f, %s\n", a_what.c_str(), a_bound, a_value,
                            ok ? "met" : "NOT met");
                s_met = s_met && ok;
            };
            struct Row
            {
                const char* what;
                const Split& split;
                double raw;
            };
            for (const Row& r : {Row{"disk buffer, a hand-over per file", disk, rawStart},
                                 Row{"shared memory, a hand-over per file", shm, rawStart},
                                 Row{"disk buffer, the medium kept", diskKept, rawOn},
                                 Row{"shared memory, the medium kept", shmKept, rawOn}})
            {
                const double n = r.split.files;
                goal(std::string("recall x raw positioning and READs, ") + r.what,
                     r.split.recall / n / r.raw, 2.0);
                goal(std::string("whole road ms per file, ") + r.what, 1e3 * r.split.whole / n,
                     5.0);
            }
        });
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (argc > 1)
        s_files = unsigned(std::max(1ul, std::strtoul(argv[1], nullptr, 10)));
    const int rc = RUN_ALL_TESTS();
    if (rc != 0)
        return 1;
    if (s_skipped)
        return 2;
    std::printf("goals: %s\n", s_met ? "met" : "NOT met");
    return 0;
}
