// The resource manager's start-up over a large catalogue, as an operator starts it: the real
// tlx-rm process (with its stand-in peers) over a catalogue of N media with one volume each, a
// few of them marked for background recall. Prints, per size, the time from the start to the
// first answer (GetVersion), to the end of the start-up (the management daemon asked to restart
// background recall), and the daemon's resident memory then; the goal (over 10^6 media: served
// within 1 s, at most 300 MiB resident) as met or not.
//   tlx_bench_rm_startup [media ...]   (default 1000 1000000; each 1..10000000)

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_calls.h"
#include "rm_rig.h"
#include "rm_seed.h"
#include "rmdb.h"

namespace
{

const char* const c_host = "starthost";
constexpr int c_flagged = 20; // media marked for background recall

std::string Barcode(int a_i)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "S%07d", a_i);
    return buf;
}

// a_media media with one volume each, a few marked for background recall.
void Seed(const std::string& a_file, int a_media)
{
    rm_DBThread db(a_file);
    db.Start();
    bench_SeedMedia(db, a_media, Barcode);
    for (int k = 0; k < c_flagged; ++k)
        dbo_MediumStatusSet(Barcode(a_media / c_flagged * k), rmdb_MEDIUM_BG_RECALL, db).Execute();
    db.Shutdown();
}

long ResidentKiB(pid_t a_pid)
{
    std::ifstream in("/proc/" + std::to_string(a_pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i)
    {
        int n = 0;
        if (!bench_ParseCount(argv[i], 10000000, n))
        {
            std::fprintf(stderr, "usage: %s [media (1..10000000) ...]\n", argv[0]);
            return 10;
        }
        sizes.push_back(n);
    }
    if (sizes.empty())
        sizes = {1000, 1000000};
    int rc = 0;
    try
    {
        bench_RMRig rig("tlx_rm_startup.", c_host);
        std::printf("tlx-rm start-up over a catalogue of N media (one volume each, %d marked for "
                    "background recall)\n",
                    c_flagged);
        std::printf("| media | seeding s | first answer s | start-up ended s | resident MiB |\n"
                    "|---:|---:|---:|---:|---:|\n");
        bool met = true, judged = false;
        for (int n : sizes)
        {
            rig.DropCatalogue();
            const auto t0 = std::chrono::steady_clock::now();
            Seed((rig.Dirs().db + "tlx-rm.db").Str(), n);
            const double seedSecs =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            double answer = 0, ended = 0;
            tlx::i_ResourceManager_var rm = rig.StartRM({}, 60000, &answer, &ended);
            const long kib = ResidentKiB(rig.RMPid());
            std::printf("| %d | %.1f | %.3f | %.3f | %.0f |\n", n, seedSecs, answer, ended,
                        double(kib) / 1024);
            std::fflush(stdout);
            if (n >= 1000000)
            {
                judged = true;
                met = met && ended <= 1.0 && kib >= 0 && kib <= 300 * 1024;
            }
        }
        if (judged)
            std::printf("goal: over 10^6 media the start-up ends within 1 s and the daemon holds "
                        "at most 300 MiB: %s\n",
                        met ? "met" : "NOT met");
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "failed: %s\n", e.what());
        rc = 1;
    }
    return rc;
}
