// Broker load on a real tlx-rm: N clients, each with a connection of its own, call
// SelectMedium on a seeded catalogue as fast as they are answered for a fixed time; the rows give
// calls/s, latency (p50, p99, max), failed, timed-out and wrong answers and the resource
// manager's thread count at its peak. Clients run in processes of at most 256 threads each, so
// one client process's broker is not what is measured. Each configuration runs on a fresh
// tlx-rm: "omniORB defaults" (a thread per connection up to 10,000 connections, as the broker
// ran before it took its own settings) and "tlx settings" (what ipc_Corba::Init sets: see
// lib/ipc/README.md). Goal (tlx settings): at 4,096 clients at least 0.8 x the best level's
// calls/s, no call failed or timed out, every answer right.
// With --tls yes the naming service, tlx-rm and the clients run on mutual TLS (certificates made
// with openssl for the run).
//   tlx_bench_rm_broker [--levels 16,256,1024,4096] [--seconds 5] [--configs both|tlx|omniorb]
//                       [--tls yes]
//   (client processes: tlx_bench_rm_broker --client IOR THREADS SECONDS OUTFILE)

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cfg_records.h"
#include "cmn.h"
#include "i_rm.h"
#include "ipc.h"
#include "peer_mif.h"
#include "peer_service.h"
#include "pf_file.h"
#include "rm_catalog_seed.h"
#include "rm_rig.h"
#include "sys_process.h"
#include "sys_rm_wait.h"
#include "tlx_naming_fixture.h"
#include "tlx_test_tmp.h"

#include <omniORB4/minorCode.h>

namespace
{

const char* const c_host = "loadhost";
// A client thread picks its barcode by index modulo 3, so thread 4 asks for DEMO02L6. The
// catalogue that main seeds has to hold all three, because the reply's barcode is compared with
// the one asked for.
const char* const c_barcodes[] = {"DEMO01L6", "DEMO02L6", "DEMO03L6"};
// RunLevel fills processes up to this size and gives the rest to a last one: 4,096 clients make 16
// processes, 300 make one of 256 and one of 44.
constexpr int c_threadsPerProcess = 256;
constexpr unsigned c_callTimeoutMs = 60000;

using Clock = std::chrono::steady_clock;

// The failure counts include the warm-up call, which is not added to calls, so failed, timedOut
// and wrong are not strictly a share of calls. A wrong answer is still a completed call.
struct ClientTotals
{
    uint64_t calls = 0, failed = 0, timedOut = 0, wrong = 0;
};

// One client process: a_threads threads, each with its own connection (one call per connection,
// no bound on connections), first one call each, then "R" on stdout; after "G" on stdin every
// thread calls for a_seconds. Writes the totals and every latency (microseconds) to a_out.
int Client(const char* a_ior, int a_threads, double a_seconds, const char* a_out)
{
    // Has to stay alive until the ORB is initialised, since argv holds a pointer into this string;
    // the same goes for the tls strings below.
    const std::string timeout = std::to_string(c_callTimeoutMs);
    std::vector<const char*> argv = {"client",
                                     "-ORBmaxGIOPConnectionPerServer",
                                     "100000",
                                     "-ORBoneCallPerConnection",
                                     "1",
                                     "-ORBclientCallTimeOutPeriod",
                                     timeout.c_str(),
                                     "-ORBclientConnectTimeOutPeriod",
                                     timeout.c_str()};
    const std::vector<std::string> tls =
        tlx_TestTLS::On() ? tlx_TestTLS::OrbArgs(tlx_TestTLS::Role()) : std::vector<std::string>();
    for (const std::string& a : tls)
        argv.push_back(a.c_str());
    // Counted before the closing null pointer is appended, so argc covers the real arguments alone
    // while argv still ends in null as the C convention wants.
    int argc = static_cast<int>(argv.size());
    argv.push_back(nullptr);
    CORBA::ORB_var orb = tlx_OrbInit(argc, const_cast<char**>(argv.data()));
    CORBA::Object_var obj = orb->string_to_object(a_ior);
    tlx::i_ResourceManager_var rm = tlx::i_ResourceManager::_narrow(obj);

    // mx guards warm, go and end. The main thread writes end before it sets go under the same
    // lock, so a thread that has seen go true can read end afterwards without locking.
    std::mutex mx;
    std::condition_variable cv;
    int warm = 0;
    bool go = false;
    Clock::time_point end;
    // One slot per thread in both vectors, sized before any thread starts. The threads therefore
    // write without a lock, and the main thread reads the slots after joining them.
    std::vector<ClientTotals> totals(a_threads);
    std::vector<std::vector<uint32_t>> lat(a_threads);
    auto call = [&](int a_t) -> bool
    {
        ClientTotals& t = totals[a_t];
        const char* bc = c_barcodes[a_t % 3];
        try
        {
            tlx::i_Medium_t_var m = rm->SelectMedium(bc);
            if (std::strcmp(m->barcode.in(), bc) != 0)
                ++t.wrong;
            return true;
        }
        catch (const CORBA::TRANSIENT& e)
        {
            // omniORB can report an expired call as TRANSIENT with this minor code, so the code
            // decides between a time-out and a plain failure such as a refused connection.
            if (e.minor() == omni::TRANSIENT_CallTimedout)
                ++t.timedOut;
            else
                ++t.failed;
        }
        catch (const CORBA::TIMEOUT&)
        {
            ++t.timedOut;
        }
        catch (...)
        {
            ++t.failed;
        }
        return false;
    };
    std::vector<std::thread> ts;
    for (int t = 0; t < a_threads; ++t)
        ts.emplace_back(
            [&, t]
            {
                // The warm-up call makes the thread connect before the clock starts, which keeps
                // connection set-up out of the latencies. If it fails, the failure is still
                // counted and the thread goes on.
                call(t);
                {
                    std::unique_lock<std::mutex> l(mx);
                    ++warm;
                    cv.notify_all();
                    // The predicate covers both a spurious wake-up and a go that was set before
                    // this thread began to wait.
                    cv.wait(l, [&] { return go; });
                }
                lat[t].reserve(4096);
                // The deadline is tested between calls, so a call begun just before end runs to
                // its finish and is counted. A client can thus overrun the period by the length of
                // one call.
                while (Clock::now() < end)
                {
                    const auto c0 = Clock::now();
                    call(t);
                    ++totals[t].calls;
                    // Failed and timed-out calls leave a sample too, so the samples match calls. A
                    // 60 s time-out is 60,000,000 microseconds, far below the 32-bit limit of
                    // about 4.29 billion.
                    lat[t].push_back(static_cast<uint32_t>(
                        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - c0)
                            .count()));
                }
            });
    {
        std::unique_lock<std::mutex> l(mx);
        cv.wait(l, [&] { return warm == a_threads; });
    }
    // The flush is needed because stdout is a pipe here and would otherwise be buffered, leaving
    // the parent waiting for this line while this process waits for its answer.
    std::printf("R\n");
    std::fflush(stdout);
    char line[8] = {};
    if (!std::fgets(line, sizeof line, stdin))
        return 3;
    {
        std::lock_guard<std::mutex> l(mx);
        end = Clock::now() + std::chrono::microseconds(static_cast<int64_t>(a_seconds * 1e6));
        go = true;
        cv.notify_all();
    }
    for (std::thread& t : ts)
        t.join();
    ClientTotals sum;
    uint64_t samples = 0;
    for (int t = 0; t < a_threads; ++t)
    {
        sum.calls += totals[t].calls;
        sum.failed += totals[t].failed;
        sum.timedOut += totals[t].timedOut;
        sum.wrong += totals[t].wrong;
        samples += lat[t].size();
    }
    // The file is one text line of five numbers, the last being the sample count, followed
    // directly by the raw 32-bit latencies in host byte order. RunLevel reads exactly this layout,
    // so the two must change together.
    std::ofstream out(a_out, std::ios::binary);
    out << sum.calls << ' ' << sum.failed << ' ' << sum.timedOut << ' ' << sum.wrong << ' '
        << samples << '\n';
    for (const auto& l : lat)
        out.write(reinterpret_cast<const char*>(l.data()),
                  static_cast<std::streamsize>(l.size() * sizeof(uint32_t)));
    orb->destroy();
    // Any status other than 0 makes RunLevel mark the row as incomplete.
    return out ? 0 : 4;
}

// "Threads:" of /proc/<pid>/status; 0 when unreadable.
int Threads(pid_t a_pid)
{
    std::ifstream in("/proc/" + std::to_string(a_pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Threads:", 0) == 0)
            return std::atoi(line.c_str() + 8);
    // The 8 above is the length of "Threads:", and atoi skips the blank that follows, so a line
    // with 42 after the tab gives 42.
    return 0;
}

struct Row
{
    int clients = 0;
    // The latencies are in milliseconds, converted from the clients' microseconds, and stay 0 when
    // no sample came back.
    double callsPerSec = 0, p50 = 0, p99 = 0, max = 0;
    ClientTotals totals;
    int rmThreads = 0;
    bool complete = true; // every client process ran to its end
};

// The parent's handle on one client process. RunLevel reaps pid, closes both streams and removes
// the file, so a ChildProc must not be used after that.
struct ChildProc
{
    pid_t pid = -1;
    FILE* in = nullptr;  // its stdin
    FILE* out = nullptr; // its stdout
    std::string file;
};

// Starts this same binary again in client mode, with its stdin and stdout on two pipes. It returns
// without waiting for the client to be ready; RunLevel does that by reading a line from out.
ChildProc SpawnClient(const std::string& a_ior, int a_threads, double a_seconds,
                      const std::string& a_file)
{
    int toChild[2], fromChild[2];
    if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0)
        throw std::runtime_error("pipe failed");
    // Formatted before the fork, so that the child makes nothing but system calls between fork and
    // exec. That matters when the parent has other threads, whose locks could be held at the
    // moment of the fork.
    const std::string threads = std::to_string(a_threads);
    const std::string seconds = std::to_string(a_seconds);
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0)
    {
        ::dup2(toChild[0], 0);
        ::dup2(fromChild[1], 1);
        // The duplicates on 0 and 1 remain. Were the child to keep toChild[1], it would hold the
        // write end of its own stdin and could not see end of file there.
        for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]})
            ::close(fd);
        // Six arguments before the null, in the order main expects for its argc == 6 test. If the
        // exec fails, exit status 127 shows up in RunLevel as an incomplete row.
        const char* argv[] = {"tlx_bench_rm_broker", "--client",     a_ior.c_str(), threads.c_str(),
                              seconds.c_str(),       a_file.c_str(), nullptr};
        ::execv("/proc/self/exe", const_cast<char**>(argv));
        ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    ChildProc c;
    c.pid = pid;
    c.in = ::fdopen(toChild[1], "w");
    c.out = ::fdopen(fromChild[0], "r");
    c.file = a_file;
    return c;
}

// One level: a_clients clients against the resource manager a_rmPid serves at a_ior.
Row RunLevel(const std::string& a_ior, pid_t a_rmPid, int a_clients, double a_seconds,
             const std::string& a_dir)
{
    Row row;
    row.clients = a_clients;
    std::vector<ChildProc> procs;
    for (int left = a_clients, i = 0; left > 0; ++i)
    {
        const int n = std::min(left, c_threadsPerProcess);
        procs.push_back(
            SpawnClient(a_ior, n, a_seconds, a_dir + "/client" + std::to_string(i) + ".out"));
        left -= n;
    }
    // Waits until the processes have reported their warm-up done, so that the load starts with the
    // connections already made. End of file instead of a line means the client ended early: the
    // row is marked, and the level goes on with the others.
    for (ChildProc& c : procs)
    {
        char line[8] = {};
        if (!std::fgets(line, sizeof line, c.out))
            row.complete = false;
    }
    std::atomic<bool> sampling{true};
    // A first sample is taken before the start signal, when the warmed-up clients are connected,
    // so even a very short run has a figure.
    std::atomic<int> peak{Threads(a_rmPid)};
    std::thread sampler(
        [&]
        {
            while (sampling)
            {
                // The sampler is the sole writer once it runs, so the separate load and store
                // cannot lose an update. A spike shorter than the 50 ms pause may go unseen.
                peak = std::max(peak.load(), Threads(a_rmPid));
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    for (ChildProc& c : procs)
    {
        // main ignores SIGPIPE, so writing to a client that has already died fails here instead of
        // ending the benchmark.
        std::fputs("G\n", c.in);
        std::fflush(c.in);
    }
    std::vector<uint32_t> all;
    for (ChildProc& c : procs)
    {
        // The file is read after the process has been reaped, when nothing more can be written to
        // it.
        int status = 0;
        ::waitpid(c.pid, &status, 0);
        std::fclose(c.in);
        std::fclose(c.out);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            row.complete = false;
        std::ifstream in(c.file, std::ios::binary);
        ClientTotals t;
        uint64_t samples = 0;
        in >> t.calls >> t.failed >> t.timedOut >> t.wrong >> samples;
        // Drops the newline that ends the text line, so the binary read starts at the first byte
        // of the samples.
        in.get();
        const size_t at = all.size();
        all.resize(at + samples);
        in.read(reinterpret_cast<char*>(all.data() + at),
                static_cast<std::streamsize>(samples * sizeof(uint32_t)));
        // Covers a missing file, a broken first line and too few samples. The partly filled tail
        // is cut off again so that zeros do not pull the percentiles down; counts that were parsed
        // are still added.
        if (!in)
        {
            row.complete = false;
            all.resize(at);
        }
        row.totals.calls += t.calls;
        row.totals.failed += t.failed;
        row.totals.timedOut += t.timedOut;
        row.totals.wrong += t.wrong;
        ::unlink(c.file.c_str());
    }
    sampling = false;
    sampler.join();
    row.rmThreads = peak;
    // Divides by the nominal period, not by measured time, although calls that ended shortly after
    // the deadline are included.
    row.callsPerSec = static_cast<double>(row.totals.calls) / a_seconds;
    if (!all.empty())
    {
        std::sort(all.begin(), all.end());
        // The sorted samples are indexed directly, without interpolation: of 200 samples, p50 is
        // the one at index 100 and p99 the one at index 198. With a single sample all three
        // figures are that sample.
        row.p50 = all[all.size() / 2] / 1000.0;
        row.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)] / 1000.0;
        row.max = all.back() / 1000.0;
    }
    return row;
}

// Turns a comma-separated list into client counts, keeping their order. One item outside 1 to
// 16384, or one that is not a number (atoi gives 0), rejects the whole list; main takes the empty
// result as a usage error.
std::vector<int> ParseLevels(const std::string& a_text)
{
    std::vector<int> out;
    std::stringstream s(a_text);
    std::string item;
    while (std::getline(s, item, ','))
    {
        const int n = std::atoi(item.c_str());
        if (n < 1 || n > 16384)
            return {};
        out.push_back(n);
    }
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    // Tested before anything else, so a client process neither parses the options nor builds a
    // rig.
    if (argc == 6 && std::strcmp(argv[1], "--client") == 0)
        return Client(argv[2], std::atoi(argv[3]), std::atof(argv[4]), argv[5]);
    std::vector<int> levels = {16, 256, 1024, 4096};
    double seconds = 5;
    std::string configs = "both";
    bool tls = false;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        if (std::strcmp(argv[i], "--levels") == 0)
            levels = ParseLevels(argv[i + 1]);
        else if (std::strcmp(argv[i], "--seconds") == 0)
            seconds = std::atof(argv[i + 1]);
        else if (std::strcmp(argv[i], "--configs") == 0)
            configs = argv[i + 1];
        else if (std::strcmp(argv[i], "--tls") == 0 && std::strcmp(argv[i + 1], "yes") == 0)
            tls = true;
        else
            levels.clear();
    }
    // An emptied level list is how the loop above signals a bad level or an unknown option. A
    // --seconds value that is not a number becomes 0 through atof and is refused here as well.
    if (levels.empty() || seconds <= 0 || seconds > 600 ||
        (configs != "both" && configs != "tlx" && configs != "omniorb"))
    {
        std::fprintf(stderr, "usage: tlx_bench_rm_broker [--levels N,N,...] [--seconds S] "
                             "[--configs both|tlx|omniorb] [--tls yes]\n");
        return 10;
    }
    // Mutual TLS: the clients (processes of their own, which inherit the switch) call with the
    // operator's certificate.
    if (tls)
        ::setenv("TLX_TEST_TLS", "management", 1);
    ::signal(SIGPIPE, SIG_IGN);
    // Gathers the outcome of the rows of both configurations and alone decides the exit status
    // when nothing is thrown.
    bool sound = true;
    try
    {
        bench_RMRig rig("tlx_rm_broker.", c_host);
        // Pairs the name printed in the table with the settings handed to StartRM. With "both",
        // the omniORB defaults run first.
        std::vector<std::pair<std::string, std::map<std::string, std::string>>> runs;
        if (configs != "tlx")
            runs.push_back({"omniORB defaults",
                            {{"ORBthreadPerConnectionUpperLimit", "10000"},
                             {"ORBthreadPerConnectionLowerLimit", "9000"},
                             {"ORBmaxServerThreadPoolSize", "100"}}});
        if (configs != "omniorb")
            runs.push_back({"tlx settings", {}});
        std::printf("SelectMedium from N clients (a connection each) against tlx-rm%s, %.1f s per "
                    "level, %u ms call time-out\n",
                    tlx_TestTLS::On() ? " on mutual TLS" : "", seconds, c_callTimeoutMs);
        std::printf(
            "| broker | clients | calls/s | p50 ms | p99 ms | max ms | failed | timed out "
            "| wrong | tlx-rm threads (peak) |\n|---|---:|---:|---:|---:|---:|---:|---:|---:|"
            "---:|\n");
        for (const auto& [name, env] : runs)
        {
            rig.DropCatalogue(); // a fresh catalogue for each configuration
            tlx::i_ResourceManager_var rm = rig.StartRM(env, c_callTimeoutMs);
            sys_SeedCatalogue(rm);
            // The reference travels as text because the clients are separate processes that
            // receive it on their command line.
            CORBA::String_var iorText = ipc_Corba::Singleton()->object_to_string(rm);
            const std::string ior = iorText.in();
            std::vector<Row> rows;
            for (int n : levels)
            {
                // The levels of one configuration run in turn against the same tlx-rm process, so
                // a level begins with whatever threads and caches the one before it left behind.
                rows.push_back(RunLevel(ior, rig.RMPid(), n, seconds, rig.Root()));
                const Row& r = rows.back();
                std::printf("| %s | %d | %.0f | %.2f | %.2f | %.1f | %llu | %llu | %llu | %d |%s\n",
                            name.c_str(), r.clients, r.callsPerSec, r.p50, r.p99, r.max,
                            static_cast<unsigned long long>(r.totals.failed),
                            static_cast<unsigned long long>(r.totals.timedOut),
                            static_cast<unsigned long long>(r.totals.wrong), r.rmThreads,
                            r.complete ? "" : " (a client process did not finish)");
                // Shows the row as soon as it is measured, even when the output goes to a file or
                // a pipe.
                std::fflush(stdout);
                sound = sound && r.complete && r.totals.failed == 0 && r.totals.timedOut == 0 &&
                        r.totals.wrong == 0;
            }
            // Compares with the name pushed above, so the two strings have to stay identical or
            // the goal is silently skipped.
            if (name == "tlx settings")
            {
                double best = 0;
                for (const Row& r : rows)
                    best = std::max(best, r.callsPerSec);
                // This is the last level in the order given, not necessarily the largest. As best
                // includes it, the ratio is at most 1: levels at 5,000, 8,000 and 7,000 calls/s
                // give 0.875 and meet the goal, while 6,000 at the end gives 0.75 and does not.
                const Row& last = rows.back();
                const bool ok = last.callsPerSec >= 0.8 * best && last.totals.failed == 0 &&
                                last.totals.timedOut == 0 && last.totals.wrong == 0 &&
                                last.complete;
                std::printf("goal (tlx settings, %d clients >= 0.8 x best level, nothing failed, "
                            "timed out or wrong): %.2f x best, %s\n",
                            last.clients, best > 0 ? last.callsPerSec / best : 0.0,
                            ok ? "met" : "NOT met");
            }
        }
    }
    catch (const zyn_BaseException& e)
    {
        std::fprintf(stderr, "load bench failed: %s\n", e.GetFriendly().c_str());
        return 1;
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "load bench failed: %s\n", e.what());
        return 1;
    }
    catch (const CORBA::Exception& e)
    {
        std::fprintf(stderr, "load bench failed: %s\n", ipc_CORBAExceptionToString(e).c_str());
        return 1;
    }
    // A failed, timed-out or wrong call is a fault whatever the speed; the goal is printed.
    return sound ? 0 : 1;
}
