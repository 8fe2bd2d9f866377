// The back-end agent's two most frequent reports over the wire: VolumeUsage and MediumStatusSet
// from 1, 8 and 32 client threads against the resource manager's servant in a child process over
// a catalogue of N media with one volume each; beside them the same database records
// (dbo_VolumeUsage, dbo_MediumStatusSet) run directly on an rm_DBThread of this process over a
// catalogue of the same size, in the same run. Prints calls/s, p50 and p99 per call and the ratios
// wire / direct.
//   tlx_bench_rm_life [media [calls per configuration]]   (default 100000 4000)

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_calls.h"
#include "cmn.h"
#include "i_rm_impl.h"
#include "rm_seed.h"

#include "tlx_test_tmp.h"
#include <omniORB4/CORBA.h>

namespace
{

// Pads to seven digits, so index 42 gives B0000042. main accepts at most 10,000,000 media, so the
// highest index, 9999999, still fits the width.
std::string Barcode(int a_i)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "B%07d", a_i);
    return buf;
}

// Index 42 gives B0000042-v1. The wire and the direct calls both name their volumes through this
// function.
std::string VolId(int a_i)
{
    return Barcode(a_i) + "-v1";
}

// Both processes seed through here with the same barcode function, so an index drawn at random
// names the same medium in either catalogue.
void Seed(rm_DBThread& a_db, int a_media)
{
    bench_SeedMedia(a_db, a_media, Barcode);
}

// The child: a servant over a seeded catalogue; writes its reference to a_fd, then serves.
[[noreturn]] void Serve(int a_media, int a_fd, const std::string& a_dir)
{
    bench_MakeDirs(a_dir);
    const bench_Broker broker = bench_StartBroker();
    CORBA::ORB_ptr orb = broker.orb.in();
    auto* rm = new i_ResourceManager_i();
    tlx::i_ResourceManager_var ref = rm->_this();
    // Seeding finishes before the reference is written. The parent blocks on the pipe until then,
    // so no call can reach a half-filled catalogue.
    Seed(rm->DB(), a_media);
    CORBA::String_var ior = orb->object_to_string(ref);
    const std::string line = std::string(ior.in()) + "\n";
    // The newline tells the parent that the reference is complete. _exit leaves without running
    // the exit handlers and stdio flushes inherited from the parent through fork.
    if (write(a_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        _exit(4);
    close(a_fd);
    orb->run();
    _exit(0);
}

} // namespace

int main(int argc, char** argv)
{
    int media = 100000, calls = 4000;
    if (argc > 3 || (argc > 1 && !bench_ParseCount(argv[1], 10000000, media)) ||
        (argc > 2 && !bench_ParseCount(argv[2], 10000000, calls)))
    {
        std::fprintf(stderr, "usage: %s [media (1..10000000) [calls per configuration]]\n",
                     argv[0]);
        return 2;
    }
    const std::string wireDir = tlx_TestTempDir("tlx_life_bench.");
    const std::string directDir = tlx_TestTempDir("tlx_life_bench.");
    if (wireDir.empty() || directDir.empty())
        return 1;
    const char* const wireTmpl = wireDir.c_str();
    const char* const directTmpl = directDir.c_str();
    int fds[2];
    if (pipe(fds) != 0)
        return 1;
    // The fork comes before this process starts its ORB or database thread, because a child
    // inherits only the calling thread and would be left with the state of threads that do not
    // exist there.
    const pid_t pid = fork();
    if (pid == 0)
    {
        close(fds[0]);
        // Serve does not return, so the child never falls through into the parent's code.
        Serve(media, fds[1], wireTmpl);
    }
    // While the parent held this write end open, the read loop below would never see end of file
    // if the child died early.
    close(fds[1]);
    std::string ior;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n')
        ior += c;
    close(fds[0]);

    // After the fork each process has its own copy of g_cmn, so this leaves the child's
    // directories alone. It has to precede the next line, which builds the database path from
    // them.
    bench_MakeDirs(directTmpl);
    auto* db = new rm_DBThread(g_cmn.dirs.db + "tlx-rm.db");
    db->Start();
    Seed(*db, media);

    int rc = 0;
    int oargc = 0;
    CORBA::ORB_var orb = CORBA::ORB_init(oargc, nullptr);
    CORBA::Object_var obj = orb->string_to_object(ior.c_str());
    tlx::i_ResourceManager_var rm = tlx::i_ResourceManager::_narrow(obj);
    if (CORBA::is_nil(rm))
    {
        std::fprintf(stderr, "the servant did not start\n");
        rc = 1;
    }
    else
    {
        std::printf("%d media, %d calls per configuration\n", media, calls);
        std::printf("%-16s %7s %12s %9s %9s %12s %9s %9s %8s %8s %8s\n", "operation", "threads",
                    "wire call/s", "p50 us", "p99 us", "direct c/s", "p50 us", "p99 us", "c/s w/d",
                    "p50 w/d", "p99 w/d");
        for (const char* op : {"VolumeUsage", "MediumStatusSet"})
        {
            const bool usage = std::string(op) == "VolumeUsage";
            for (int threads : {1, 8, 32})
            {
                // One generator per client thread, since std::mt19937 must not be shared without a
                // lock. The fixed seeds 1, 2, 3 and so on make the draws repeatable. Wire and
                // direct runs draw from the same generators in turn, so each continues the
                // sequence where the other left it.
                std::vector<std::mt19937> rnd;
                for (int t = 0; t < threads; ++t)
                    rnd.emplace_back(static_cast<unsigned>(t + 1));
                auto wire = [&](int t, int i)
                {
                    const int k = static_cast<int>(rnd[t]() % media);
                    if (usage)
                        rm->VolumeUsage(VolId(k).c_str(), i, static_cast<CORBA::ULong>(i), i);
                    else
                        rm->MediumStatusSet(Barcode(k).c_str(), 0x2000);
                };
                auto direct = [&](int t, int i)
                {
                    const int k = static_cast<int>(rnd[t]() % media);
                    if (usage)
                        dbo_VolumeUsage(VolId(k), static_cast<uint32_t>(i),
                                        static_cast<uint32_t>(i), i, *db)
                            .Execute();
                    else
                        dbo_MediumStatusSet(Barcode(k), 0x2000, *db).Execute();
                };
                // Alternate the two, so a change of the machine's load meets both alike.
                bench_Figures w, d;
                for (int half = 0; half < 2; ++half)
                {
                    // With 4000 calls each side runs twice with 2000, in the order wire, direct,
                    // wire, direct. An odd count loses one call per side to the integer division.
                    const bench_Figures w1 = bench_Run(threads, calls / 2, wire);
                    const bench_Figures d1 = bench_Run(threads, calls / 2, direct);
                    w.callsPerSec += w1.callsPerSec / 2;
                    // The printed percentile is the mean of the two halves' percentiles, not the
                    // percentile of all calls together: halves of 100 and 140 us print as 120.
                    w.p50 += w1.p50 / 2;
                    w.p99 += w1.p99 / 2;
                    d.callsPerSec += d1.callsPerSec / 2;
                    d.p50 += d1.p50 / 2;
                    d.p99 += d1.p99 / 2;
                }
                // The ratios read in opposite directions: a calls/s ratio below 1 means the wire
                // is slower, while for p50 and p99 a value above 1 means that.
                std::printf("%-16s %7d %12.0f %9.0f %9.0f %12.0f %9.0f %9.0f %8.2f %8.2f %8.2f\n",
                            op, threads, w.callsPerSec, w.p50, w.p99, d.callsPerSec, d.p50, d.p99,
                            w.callsPerSec / d.callsPerSec, w.p50 / d.p50, w.p99 / d.p99);
            }
        }
    }
    // The child sits in orb->run and is not asked to stop, so it is killed. Waiting for it reaps
    // the process and ensures it no longer writes to its directory when that is removed below.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    // The database thread is stopped before its object is deleted and before its files are
    // removed.
    db->Shutdown();
    delete db;
    for (const char* d : {wireTmpl, directTmpl})
    {
        const std::string cmd = std::string("rm -rf '") + d + "'";
        if (std::system(cmd.c_str()) != 0)
            rc = 1;
    }
    return rc;
}
