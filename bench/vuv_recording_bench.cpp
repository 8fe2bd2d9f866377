// Calls per second of the optical interface daemon's file recording list (one call per recalled
// file) with 1 and 9 entries, beside FlushBufferToMedia_ODA (one SDK call, no event) in the same
// run: the servant in a child process over IIOP, the SDK over the directory backend, 4 threads.
//   tlx_bench_vuv_recording [seconds per measurement, default 3]
#include "i_lif_impl.h"
#include "oda_backend.h"
#include "oda_paths.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tlx_test_tmp.h"
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace
{
const char* const ID = "001 BENCHCARTRIDGE1";

// Four threads repeat a_call, each starting its next call when the last returns, and the completed
// calls are divided by the elapsed time: 30000 calls in 3 s give 10000. All threads share the one
// a_call, so it must bear concurrent use.
double PerSecond(double a_seconds, const std::function<void()>& a_call)
{
    std::atomic<long> calls{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    const auto start = std::chrono::steady_clock::now();
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(
            [&]
            {
                // The flag is looked at only between calls, so a call under way at the end is
                // still finished and counted.
                while (!stop.load())
                {
                    a_call();
                    ++calls;
                }
            });
    std::this_thread::sleep_for(std::chrono::duration<double>(a_seconds));
    stop = true;
    for (std::thread& t : threads)
        t.join();
    // Taken after the joins, so that the time of those last calls is in the divisor too.
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return double(calls.load()) / elapsed;
}
} // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    // The root and the environment are set before the fork, so the servant's process inherits the
    // same paths.
    const std::string root = tlx_TestTempDir("tlx-vuvbench-");
    ::setenv("TLX_ROOT", root.c_str(), 1);
    ::setenv("TLX_ODA_BACKEND", (root + "/backend").c_str(), 1);
    for (const char* d : {"/media", "/dev", "/var/opt/tlx/log"})
        std::filesystem::create_directories(root + d);
    oda_Backend backend;
    backend.AddDrive("sdb", "BENCH-SDB");
    backend.AddCartridge(ID, 0xE2, 1000000000);
    backend.Load("sdb", ID);
    const std::string dir = oda_MountDir(ID);
    ::mkdir(dir.c_str(), 0755);
    backend.Mount("sdb", dir);
    std::vector<std::pair<std::uint32_t, std::uint64_t>> nine;
    // Gives nine pairs, from (1, 4096) to (9, 36864); the length 9 is what the client later
    // expects back.
    for (std::uint32_t i = 1; i <= 9; ++i)
        nine.emplace_back(i, 4096 * i);
    backend.SetDiscs(ID, "one", {{1, 4096}});
    backend.SetDiscs(ID, "nine", nine);

    // The pipe carries the servant's object reference to the parent, so no naming service is
    // needed.
    int pipeFd[2];
    if (::pipe(pipeFd) != 0)
        return 1;
    // The fork comes before any thread or ORB exists here: only the forking thread lives on in a
    // child, so each process initialises an ORB of its own.
    const pid_t child = ::fork();
    if (child == 0)
    {
        ::close(pipeFd[0]);
        int oargc = 3;
        const char* oargv[] = {"vuv", "-ORBendPoint", "giop:tcp:127.0.0.1:", nullptr};
        CORBA::ORB_var orb = CORBA::ORB_init(oargc, const_cast<char**>(oargv));
        CORBA::Object_var o = orb->resolve_initial_references("RootPOA");
        PortableServer::POA_var poa = PortableServer::POA::_narrow(o);
        // A POA manager starts in the holding state, where requests are queued; it is activated
        // before the parent can learn the reference.
        poa->the_POAManager()->activate();
        auto* servant = new i_Libsdkinterface_i("Korvoline");
        // _this() also activates the servant in the root POA, so no explicit activation is needed.
        tlx::i_libsdkinterface_var ref = servant->_this();
        CORBA::String_var ior = orb->object_to_string(ref);
        // The newline tells the parent where the reference ends.
        const std::string line = std::string(ior.in()) + "\n";
        if (::write(pipeFd[1], line.data(), line.size()) != ssize_t(line.size()))
            ::_exit(1);
        ::close(pipeFd[1]);
        // Serves until the parent's SIGTERM.
        orb->run();
        ::_exit(0);
    }
    ::close(pipeFd[1]);
    std::string ior;
    char c;
    // Stops at the newline or at end of file. The latter can only arrive because the parent has
    // closed its own write end.
    while (::read(pipeFd[0], &c, 1) == 1 && c != '\n')
        ior += c;
    ::close(pipeFd[0]);

    int oargc = 1;
    const char* oargv[] = {"bench", nullptr};
    CORBA::ORB_var orb = CORBA::ORB_init(oargc, const_cast<char**>(oargv));
    CORBA::Object_var obj = orb->string_to_object(ior.c_str());
    tlx::i_libsdkinterface_var lif = tlx::i_libsdkinterface::_narrow(obj);
    const std::string one = dir + "/one", nineFile = dir + "/nine";
    auto recording = [&](const std::string& a_file, CORBA::ULong a_expect)
    {
        // The file name and count are copied because the parameters are gone once this returns;
        // lif is taken by reference and lives in main until the end.
        return [&, a_file, a_expect]
        {
            tlx::i_ODAFileRecordingInfo_v_t_var v;
            // A failed or wrong answer ends the run, so that it can't pass for a fast call.
            if (lif->GetODAFileRecordingInfo(a_file.c_str(), v.out()) != 0 ||
                v->length() != a_expect)
                std::abort();
        };
    };
    // Measured first because it is the divisor of both ratios: 20000 calls/s against 25000 here
    // prints 0.800.
    const double flush = PerSecond(seconds, [&] { lif->FlushBufferToMedia_ODA("/dev/sdb"); });
    const double rec1 = PerSecond(seconds, recording(one, 1));
    const double rec9 = PerSecond(seconds, recording(nineFile, 9));
    std::printf("FlushBufferToMedia_ODA           %10.0f calls/s\n", flush);
    std::printf("GetODAFileRecordingInfo 1 entry  %10.0f calls/s  ratio %.3f\n", rec1,
                rec1 / flush);
    std::printf("GetODAFileRecordingInfo 9 entries%10.0f calls/s  ratio %.3f\n", rec9,
                rec9 / flush);

    ::kill(child, SIGTERM);
    int st = 0;
    ::waitpid(child, &st, 0);
    orb->destroy();
    // With an error code remove_all doesn't throw, so a failed clean-up leaves the exit status
    // alone. The child has been reaped by then and no longer uses the directory.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return 0;
}
