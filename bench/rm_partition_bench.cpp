// Migration ids against job ids: GetNewMigId ids per second from 1, 8 and 32 client threads on 1
// and 16 registered partitions, each beside GetNewJobID from the same number of threads in the
// same run (one database statement per id each), with the ratio. Every id must be distinct
// (exit 1 otherwise). The servant runs in this process; calls go through its object reference.
//   tlx_bench_rm_partition [ids per measurement]     (default 4000)

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cfg_records.h"
#include "cmn.h"
#include "i_rm_impl.h"
#include "pf_file.h"

#include "tlx_test_tmp.h"
#include <omniORB4/CORBA.h>

namespace
{

// Ids per second of a_total calls of a_next spread over a_threads threads; false on a repeat.
// Call i draws from sequence i % a_sequences (a partition's migration ids are its own: two
// partitions may hand out the same number).
bool Measure(int a_threads, int a_total, int a_sequences,
             const std::function<uint64_t(int)>& a_next, double& a_perSec)
{
    std::vector<std::vector<std::pair<uint64_t, int>>> got(static_cast<size_t>(a_threads));
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> th;
    for (int t = 0; t < a_threads; ++t)
        th.emplace_back(
            [&, t]
            {
                for (int i = t; i < a_total; i += a_threads)
                    got[static_cast<size_t>(t)].emplace_back(a_next(i), i % a_sequences);
            });
    for (auto& x : th)
        x.join();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    a_perSec = a_total / s;
    std::set<std::pair<uint64_t, int>> all;
    for (const auto& v : got)
        all.insert(v.begin(), v.end());
    return all.size() == static_cast<size_t>(a_total);
}

} // namespace

int main(int argc, char** argv)
{
    const int total = argc > 1 ? std::atoi(argv[1]) : 4000;
    if (total <= 0)
    {
        std::fprintf(stderr, "usage: tlx_bench_rm_partition [ids per measurement]\n");
        return 2;
    }
    const std::string tmpl = tlx_TestTempDir("tlx_bench_part.");
    if (tmpl.empty())
        return 2;
    g_cmn.dirs.SetRoot(tmpl);
    for (const cmn_Path* p :
         {&g_cmn.dirs.log, &g_cmn.dirs.dbg, &g_cmn.dirs.lock, &g_cmn.dirs.tmp, &g_cmn.dirs.db,
          &g_cmn.dirs.diskbuf, &g_cmn.dirs.cfgSys, &g_cmn.dirs.cfgPart})
        cmn_CreatePath(*p, 0755);
    {
        pf_File f;
        cfg_Server().Revert(f, "bench");
        f.Write(g_cmn.dirs.cfgSys + "latest");
    }
    int orbArgc = 0;
    CORBA::ORB_var orb = CORBA::ORB_init(orbArgc, nullptr);
    CORBA::Object_var obj = orb->resolve_initial_references("RootPOA");
    PortableServer::POA_var poa = PortableServer::POA::_narrow(obj);
    PortableServer::POAManager_var mgr = poa->the_POAManager();
    mgr->activate();
    auto* servant = new i_ResourceManager_i();
    tlx::i_ResourceManager_var rm = servant->_this();
    std::vector<std::string> parts;
    for (int i = 0; i < 16; ++i)
    {
        const std::string name = "part" + std::to_string(i);
        tlx::i_Partition_t p = rm_Partition().Convert2Corba();
        p.partitionName = name.c_str();
        CORBA::String_var u = rm->AddPartition(p);
        cfg_PMCfg cfg;
        cfg.name = name;
        cmn_CreatePath(g_cmn.dirs.cfgPart + name, 0755);
        pf_File f;
        cfg.Revert(f, "bench");
        f.Write(g_cmn.dirs.cfgPart + name + "latest");
        CORBA::String_var r = rm->RegisterPartition(name.c_str());
        parts.push_back(name);
    }
    std::printf(
        "| client threads | partitions | GetNewMigId ids/s | GetNewJobID ids/s | ratio |\n");
    std::printf("|---:|---:|---:|---:|---:|\n");
    bool unique = true;
    for (int partitions : {1, 16})
        for (int threads : {1, 8, 32})
        {
            double mig = 0, job = 0;
            unique =
                Measure(
                    threads, total, partitions,
                    [&](int i)
                    { return rm->GetNewMigId(parts[static_cast<size_t>(i % partitions)].c_str()); },
                    mig) &&
                unique;
            unique = Measure(
                         threads, total, 1, [&](int) { return rm->GetNewJobID(); }, job) &&
                     unique;
            std::printf("| %d | %d | %.0f | %.0f | %.2f |\n", threads, partitions, mig, job,
                        mig / job);
            std::fflush(stdout);
        }
    rm = tlx::i_ResourceManager::_nil();
    servant->StopThreads();
    servant->_remove_ref();
    orb->destroy();
    std::system((std::string("rm -rf '") + tmpl + "'").c_str());
    if (!unique)
    {
        std::fprintf(stderr, "a migration or job id was handed out twice\n");
        return 1;
    }
    return 0;
}
