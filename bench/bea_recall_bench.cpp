// Recalls one file of N MiB (default 1024) from a tgtd virtual tape through the back-end agent's
// recall thread, to the disk buffer and to shared memory, against the SCSI layer's raw read of
// the same blocks from the same tape (one READ at a time, and 8 in flight as the agent's queued
// reads), against write+fsync of as many bytes to the disk buffer's disk, and against the
// queued raw read and that write running at once. All are measured in rounds (default 3), raw
// first in each, so that every figure meets the same load; each is reported as its best and its
// spread over the rounds, and the ratios of the best figures are printed with the goals as met
// or not: the shared-memory recall against the queued raw read, the disk-buffer recall against
// the queued raw read and the disk write at once (what this host can do for that pair of
// streams), each >= 0.95. CPU seconds per GiB are printed for the agent's recall (the process's
// CPU time during the recall, less the job side's reader thread) and for the raw read loops
// (the reading thread's).
// Usage: tlx_bench_bea_recall [MiB] [rounds]

#include "bea_drive.h"
#include "bea_medium.h"
#include "bea_recall.h"
#include "bea_volume.h"
#include "bench_tape.h"
#include "i_bea_impl.h"
#include "scsi_io.h"
#include "scsi_tape.h"
#include "tgt_target.h"

#include "cmn.h"
#include "df_pack.h"
#include "df_threads.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include "tlx_test_tmp.h"
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace
{

constexpr std::uint32_t s_block = 256 * 1024;

double Seconds(std::chrono::steady_clock::time_point a_from)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - a_from).count();
}

// User and system CPU seconds of the process (RUSAGE_SELF) or the calling thread.
double CpuSeconds(int a_who)
{
    rusage u{};
    ::getrusage(a_who, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Writes one migration with one file of a_bytes to volume 1, in the layout of a job's disk
// buffer (file record, one byte stream, file end), streamed without holding the file.
unsigned WriteMigration(bea_Volume* a_vol, std::uint64_t a_bytes)
{
    unsigned blocks = 0;
    df_BlockPacker p(blk_Data_c, s_block,
                     [&](std::uint8_t* b, std::uint32_t)
                     {
                         a_vol->Write(b);
                         ++blocks;
                     });
    std::uint8_t fh[32] = {};
    df_Put64(fh, 7);
    df_Put64(fh + 8, 1);
    df_Put64(fh + 16, a_bytes);
    p.AddRecord(rec_FileHdr_c, fh, sizeof(fh));
    std::uint8_t bs[24] = {};
    df_Put64(bs, 7);
    df_Put64(bs + 8, a_bytes);
    p.AddRecord(rec_BSStart_c, bs, sizeof(bs));
    std::vector<std::uint8_t> chunk(8 * 1024 * 1024);
    for (size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = std::uint8_t(i * 31 + (i >> 12));
    for (std::uint64_t done = 0; done < a_bytes;)
    {
        const std::uint64_t n = std::min<std::uint64_t>(chunk.size(), a_bytes - done);
        p.AddStream(chunk.data(), n);
        done += n;
    }
    std::uint8_t fe[16] = {};
    df_Put64(fe, 7);
    p.AddRecord(rec_FileEnd_c, fe, sizeof(fe));
    p.Finish();
    a_vol->WriteFileMarks(1);
    a_vol->Flush();
    return blocks;
}

// Commands the agent keeps in flight where the transport queues them.
constexpr unsigned s_inFlight = 8;

// Reads a_blocks blocks behind the header area's file mark with plain SCSI READs, a_inFlight
// at once (ExecuteQueued, as the agent's queued reads) or one at a time; a_cpu (may be null)
// gets the CPU seconds of the read loop.
double RawRead(const std::string& a_url, unsigned a_blocks, double* a_cpu = nullptr,
               unsigned a_inFlight = 1)
{
    scsi_LnxSG tape(a_url, true, false);
    tape.Open(false);
    tape.WaitToBecomeReady(true);
    cdb_Rewind rew;
    tape.Execute(rew, 1200000);
    scsi_TapeSpaceFilemarks(tape, 1, 1200000);
    std::vector<std::vector<std::uint8_t>> bufs(a_inFlight, std::vector<std::uint8_t>(s_block));
    const double cpu0 = CpuSeconds(RUSAGE_THREAD);
    const auto t0 = std::chrono::steady_clock::now();
    bench_TapeLoop<cdb_Read>(tape, a_blocks, a_inFlight, s_block,
                             [&](unsigned a_k) { return bufs[a_k].data(); });
    const double sec = Seconds(t0);
    if (a_cpu != nullptr)
        *a_cpu = CpuSeconds(RUSAGE_THREAD) - cpu0;
    tape.Close();
    return sec;
}

// write() of a_bytes in blocks of the tape's size to a new file, then fsync: the disk's own
// pace for what a disk-buffer recall writes.
double DiskWrite(const std::string& a_path, std::uint64_t a_bytes)
{
    std::vector<std::uint8_t> buf(s_block, 0x5A);
    const auto t0 = std::chrono::steady_clock::now();
    const int fd = ::open(a_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error("cannot create " + a_path);
    for (std::uint64_t done = 0; done < a_bytes; done += s_block)
        if (::write(fd, buf.data(), s_block) != ssize_t(s_block))
        {
            ::close(fd);
            throw std::runtime_error("cannot write " + a_path);
        }
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    const double sec = Seconds(t0);
    ::unlink(a_path.c_str());
    if (!synced)
        throw std::runtime_error("cannot sync " + a_path);
    return sec;
}

// Best (lowest) time of a series and the spread of its rates, in MB/s.
struct Series
{
    std::vector<double> sec;
    std::vector<double> cpu; // CPU seconds of the rounds, where measured
    double Best() const { return *std::min_element(sec.begin(), sec.end()); }
    double Worst() const { return *std::max_element(sec.begin(), sec.end()); }
    double LeastCpu() const { return *std::min_element(cpu.begin(), cpu.end()); }
    double MostCpu() const { return *std::max_element(cpu.begin(), cpu.end()); }
};

// One recall of file 7 from block 3 of volume 1; its time in seconds. a_cpu gets the CPU
// seconds the agent spent on it: the process's, less the job side's reader thread.
double Recall(i_BackEndAgent_i& a_bea, std::shared_ptr<bea_Drive> a_drive, UInt64_t a_bufId,
              bool a_shm, double& a_cpu)
{
    // As the hand-over does: the volume's identity read from its header.
    a_drive->GetMedium()->ChangeVolume(1, 0);
    a_drive->GetMedium()->GetVolume(1)->ReadVolInfoFromHeader();
    g_cmn.envVar.shMemRecall = a_shm;
    tlx::i_Resource_t res{};
    res.medVolNr = 1;
    res.blockOffset = 3;
    res.fileId = 7;
    res.mediumFamily = 1;
    res.blockSize = s_block;
    a_bea.SetAborted(false);
    a_bea.InstallResources(a_drive, res, tlx::job_RECALL, a_bufId, 1);
    std::thread reader;
    std::uint64_t got = 0;
    double readerCpu = 0;
    // The agent's semaphore, as the servant makes it with shared-memory recall on.
    std::unique_ptr<cmn_SemaphorePSX> sem;
    if (a_shm)
    {
        CORBA::String_var id = a_bea.GetUniqueID();
        const std::string agent = id.in();
        sem = cmn_SemaphorePSX::CreateOwned(agent, 0600);
        reader = std::thread(
            [&got, &readerCpu, a_bufId, agent]
            {
                for (int i = 0; i < 500; ++i)
                {
                    try
                    {
                        blk_ShMemReader r(std::to_string(a_bufId), agent);
                        std::string blk;
                        while (r.Next(blk, 60))
                            got += blk.size();
                        readerCpu = CpuSeconds(RUSAGE_THREAD);
                        return;
                    }
                    catch (const zyn_BaseException&)
                    {
                        cmn_Thread::Sleep(0, 10000000);
                    }
                }
            });
    }
    const double cpu0 = CpuSeconds(RUSAGE_SELF);
    const auto t0 = std::chrono::steady_clock::now();
    {
        bea_RecallThread t(a_bea, a_drive.get());
        t.Recall();
        a_bea.SetAborted(true); // the destructor reports to no job
    }
    const double sec = Seconds(t0);
    if (reader.joinable())
        reader.join();
    a_cpu = CpuSeconds(RUSAGE_SELF) - cpu0 - readerCpu;
    if (a_shm)
        ::shm_unlink(blk_ShMemWriter::ShmName(std::to_string(a_bufId)).c_str());
    return sec;
}

} // namespace

int main(int argc, char** argv)
{
    const unsigned mib = argc > 1 ? unsigned(std::strtoul(argv[1], nullptr, 10)) : 1024;
    const unsigned rounds =
        argc > 2 ? std::max(1u, unsigned(std::strtoul(argv[2], nullptr, 10))) : 3;
    const std::uint64_t bytes = std::uint64_t(mib) * 1024 * 1024;
    constexpr double s_goal = 0.95;

    tgt_Target tgt;
    std::string why;
    if (!tgt.Start(&why))
    {
        std::fprintf(stderr, "tgtd cannot start: %s\n", why.c_str());
        return 2;
    }
    const std::string root = tlx_TestTempDir("tlx_bench_recall.");
    g_cmn.dirs.SetRoot(root);
    cmn_CreatePath(g_cmn.dirs.diskbuf);
    int rc = 0;
    try
    {
        const int tid = tgt.AddTarget("recallbench");
        tgt.AddTape(tid, 1, "RBENCH1", mib + 256);
        tgt.Bind(tid);
        const std::string url = tgt.URL(tid, 1);

        std::shared_ptr<bea_Drive> drive(bea_Drive::CreateDrive(1));
        drive->Open(url, true, "RBENCH1", false);
        drive->GetMedium()->ChangeVolume(1, 0);
        bea_VolInfo_t vi;
        vi.medVolID.Generate();
        vi.poolID.Generate();
        vi.partID.Generate();
        vi.blockSize = s_block;
        bea_Volume* vol = drive->GetMedium()->GetVolume(1);
        vol->Init(vi);
        vol->ReadVolInfoFromHeader();
        vol->SeekEOD();
        const unsigned blocks = WriteMigration(vol, bytes);
        drive->Close();

        const double mb = double(blocks) * s_block / 1e6;
        i_BackEndAgent_i bea;
        Series raw, queued, disk, shm, dd, both;
        UInt64_t bufId = 4711;
        for (unsigned r = 0; r < rounds; ++r)
        {
            double cpu = 0;
            raw.sec.push_back(RawRead(url, blocks, &cpu));
            raw.cpu.push_back(cpu);
            queued.sec.push_back(RawRead(url, blocks, &cpu, s_inFlight));
            queued.cpu.push_back(cpu);
            drive->Open(url, true, "RBENCH1", false);
            disk.sec.push_back(Recall(bea, drive, bufId, false, cpu));
            disk.cpu.push_back(cpu);
            ::unlink((g_cmn.dirs.diskbuf + std::to_string(bufId)).Str().c_str());
            ++bufId;
            drive->Close();
            drive->Open(url, true, "RBENCH1", false);
            shm.sec.push_back(Recall(bea, drive, bufId++, true, cpu));
            shm.cpu.push_back(cpu);
            drive->Close();
            dd.sec.push_back(
                DiskWrite((g_cmn.dirs.diskbuf + "ddtest").Str(), std::uint64_t(blocks) * s_block));
            // The raw read and the disk write at once: what a disk-buffer recall can reach here.
            const auto t0 = std::chrono::steady_clock::now();
            std::thread w(
                [&] {
                    DiskWrite((g_cmn.dirs.diskbuf + "ddboth").Str(),
                              std::uint64_t(blocks) * s_block);
                });
            RawRead(url, blocks, nullptr, s_inFlight);
            w.join();
            both.sec.push_back(Seconds(t0));
        }

        const double rawBest = mb / queued.Best();
        std::printf("file: %u MiB in %u blocks of %u KiB (%.0f MB), %u rounds\n", mib, blocks,
                    s_block / 1024, mb, rounds);
        std::printf("| what | best MB/s | spread MB/s | best x best raw (8 in flight) |\n"
                    "|---|---:|---:|---:|\n");
        const auto row = [&](const char* a_what, const Series& a_s)
        {
            std::printf("| %s | %.0f | %.0f-%.0f | %.2f |\n", a_what, mb / a_s.Best(),
                        mb / a_s.Worst(), mb / a_s.Best(), mb / a_s.Best() / rawBest);
        };
        row("SCSI raw read (tgtd), one at a time", raw);
        row("SCSI raw read (tgtd), 8 in flight", queued);
        row("recall to disk buffer", disk);
        row("recall to shared memory", shm);
        row("write+fsync to the disk buffer's disk", dd);
        row("raw read (8 in flight) and write+fsync at once", both);
        const double gib = double(blocks) * s_block / double(1u << 30);
        std::printf("| CPU s per GiB | least | most |\n|---|---:|---:|\n");
        const auto cpuRow = [&](const char* a_what, const Series& a_s) {
            std::printf("| %s | %.2f | %.2f |\n", a_what, a_s.LeastCpu() / gib,
                        a_s.MostCpu() / gib);
        };
        cpuRow("SCSI raw read loop, one at a time", raw);
        cpuRow("SCSI raw read loop, 8 in flight", queued);
        cpuRow("agent: recall to disk buffer", disk);
        cpuRow("agent: recall to shared memory", shm);
        bool met = true;
        const auto goal = [&](const char* a_what, double a_ratio)
        {
            std::printf("goal: %s >= %.2f: %.2f, %s\n", a_what, s_goal, a_ratio,
                        a_ratio >= s_goal ? "met" : "NOT met");
            met = met && a_ratio >= s_goal;
        };
        goal("recall to shared memory x raw read, 8 in flight", queued.Best() / shm.Best());
        // A disk-buffer recall reads the tape and writes the disk at once: where the two share
        // the machine (tgtd, the initiator and the disk on one host), that pair is its bound.
        goal("recall to disk buffer x raw read and disk write at once", both.Best() / disk.Best());
        std::printf("recall to disk buffer x raw read, 8 in flight: %.2f\n",
                    queued.Best() / disk.Best());
        std::printf("recall to shared memory x raw read, one at a time: %.2f\n",
                    raw.Best() / shm.Best());
        std::printf("goals: %s\n", met ? "met" : "NOT met");
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "failed: %s\n", e.what());
        rc = 1;
    }
    std::system(("rm -rf '" + root + "'").c_str());
    return rc;
}
