// Writes 1 GiB in 256 KiB blocks to a tgtd virtual tape through the iSCSI transport, then the
// same bytes with dd to a file beside the tape's backing file, and prints both rates.
// Usage: tlx_bench_scsi_tape [MiB]   (default 1024)

#include "scsi_io.h"
#include "tgt_target.h"

#include "zyn_exception.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{

double Seconds(std::chrono::steady_clock::time_point a_from)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - a_from).count();
}

} // namespace

int main(int argc, char** argv)
{
    const unsigned mib = argc > 1 ? unsigned(std::strtoul(argv[1], nullptr, 10)) : 1024;
    const std::uint32_t block = 256 * 1024;
    const unsigned blocks = mib * 4;
    // Rates are in decimal megabytes, although the argument is in MiB: 1024 MiB makes 4096 blocks,
    // or 1073.7 MB.
    const double mb = double(blocks) * block / 1e6;

    tgt_Target tgt;
    std::string why;
    if (!tgt.Start(&why))
    {
        std::fprintf(stderr, "tgtd cannot start: %s\n", why.c_str());
        return 2;
    }
    try
    {
        const int tid = tgt.AddTarget("bench");
        // The tape is 256 MiB larger than the data, so the writes don't run into its end.
        tgt.AddTape(tid, 1, "BENCH1", mib + 256);
        tgt.Bind(tid);

        scsi_LnxSG tape(tgt.URL(tid, 1), true, false);
        tape.Open(false);
        tape.WaitToBecomeReady(true);
        cdb_Rewind rew;
        // Opening, waiting and rewinding all happen before the clock starts, so only writing is
        // measured.
        tape.Execute(rew, 1200000);

        // Zeros, to match what dd reads from /dev/zero.
        const std::vector<std::uint8_t> data(block, 0);
        const auto t0 = std::chrono::steady_clock::now();
        for (unsigned i = 0; i < blocks; ++i)
        {
            cdb_Write w;
            w.SetBuffer(data.data(), block);
            tape.Execute(w, 1200000);
        }
        // A count of zero writes no filemark but makes the drive write out what it has buffered.
        // It stays inside the timed part so that buffered blocks are paid for.
        cdb_WriteFilemarks flush(0);
        tape.Execute(flush, 1200000);
        const double tapeSec = Seconds(t0);
        tape.Close();

        const std::string ddFile = tgt.GetDir() + "/dd.out";
        const auto t1 = std::chrono::steady_clock::now();
        std::string out;
        // Block size and count equal those of the tape run, so mb holds for both rates. The time
        // includes starting the dd process.
        const int rc = tgt_Run({"/bin/dd", "if=/dev/zero", "of=" + ddFile, "bs=256K",
                                "count=" + std::to_string(blocks)},
                               &out);
        const double ddSec = Seconds(t1);
        if (rc != 0)
        {
            std::fprintf(stderr, "dd failed: %s\n", out.c_str());
            return 1;
        }
        const double tapeRate = mb / tapeSec;
        const double ddRate = mb / ddSec;
        std::printf("bytes: %u x %u KiB = %.0f MB\n", blocks, block / 1024, mb);
        std::printf("iSCSI tape (tgtd): %.2f s, %.1f MB/s\n", tapeSec, tapeRate);
        std::printf("dd to file:        %.2f s, %.1f MB/s\n", ddSec, ddRate);
        // Above 1 the tape was faster; 100 MB/s against 200 MB/s prints 0.50.
        std::printf("ratio tape/dd:     %.2f\n", tapeRate / ddRate);
    }
    catch (const zyn_BaseException& e)
    {
        std::fprintf(stderr, "failed: %s\n", e.what());
        return 1;
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
