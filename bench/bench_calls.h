#pragma once
// Helpers of the resource manager's benchmarks: the system's directories under a temporary root,
// a serving broker, calls timed from several client threads, and a count argument.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cmn.h"

#include <omniORB4/CORBA.h>

// The system's directories under a_dir; g_cmn points there.
inline void bench_MakeDirs(const std::string& a_dir)
{
    g_cmn.dirs.SetRoot(a_dir);
    for (const cmn_Path* p :
         {&g_cmn.dirs.log, &g_cmn.dirs.dbg, &g_cmn.dirs.lock, &g_cmn.dirs.tmp, &g_cmn.dirs.db,
          &g_cmn.dirs.diskbuf, &g_cmn.dirs.cfgSys, &g_cmn.dirs.etc})
        cmn_CreatePath(*p, 0755);
}

// A broker listening on the loopback with its root adapter active; a_options are more broker
// options ("-ORB<name>", value, ...).
struct bench_Broker
{
    CORBA::ORB_var orb;
    PortableServer::POA_var poa;
};
inline bench_Broker bench_StartBroker(std::vector<const char*> a_options = {})
{
    std::vector<const char*> argv = {"bench", "-ORBendPoint", "giop:tcp:127.0.0.1:"};
    argv.insert(argv.end(), a_options.begin(), a_options.end());
    int argc = static_cast<int>(argv.size());
    argv.push_back(nullptr);
    bench_Broker b;
    b.orb = CORBA::ORB_init(argc, const_cast<char**>(argv.data()));
    CORBA::Object_var obj = b.orb->resolve_initial_references("RootPOA");
    b.poa = PortableServer::POA::_narrow(obj);
    PortableServer::POAManager_var mgr = b.poa->the_POAManager();
    mgr->activate();
    return b;
}

// Calls per second and latencies in microseconds.
struct bench_Figures
{
    double callsPerSec = 0, p50 = 0, p99 = 0, max = 0;
};

// a_calls calls of a_fn(thread, i) spread over a_threads threads.
inline bench_Figures bench_Run(int a_threads, int a_calls,
                               const std::function<void(int, int)>& a_fn)
{
    const int per = std::max(1, a_calls / a_threads);
    std::vector<std::vector<double>> lat(a_threads);
    std::vector<std::thread> ts;
    const auto t0 = std::chrono::steady_clock::now();
    for (int t = 0; t < a_threads; ++t)
        ts.emplace_back(
            [&, t]
            {
                lat[t].reserve(per);
                for (int i = 0; i < per; ++i)
                {
                    const auto c0 = std::chrono::steady_clock::now();
                    a_fn(t, i);
                    lat[t].push_back(std::chrono::duration<double, std::micro>(
                                         std::chrono::steady_clock::now() - c0)
                                         .count());
                }
            });
    for (std::thread& t : ts)
        t.join();
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::vector<double> all;
    for (const auto& l : lat)
        all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    bench_Figures f;
    f.callsPerSec = all.size() / secs;
    f.p50 = all[all.size() / 2];
    f.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    f.max = all.back();
    return f;
}

// A decimal count from 1 to a_max.
inline bool bench_ParseCount(const char* a_text, long a_max, int& a_out)
{
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(a_text, &end, 10);
    if (errno != 0 || end == a_text || *end != '\0' || n < 1 || n > a_max)
        return false;
    a_out = static_cast<int>(n);
    return true;
}
