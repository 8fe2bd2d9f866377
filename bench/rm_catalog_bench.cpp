// Catalogue selections over the wire: the resource manager's servant runs in a child process
// with a catalogue of N media (seeded by 64 threads at once, so the database thread commits them
// in groups; a few of them cleaning media, flagged for a resync or marked for background
// recall); this process selects media by barcode and lists a pool's media through IIOP (a list
// too long for one reply is refused with the system's own error, shown as -1), and prints the
// mean time per call beside two calls that touch no database: the servant's
// GetVersion and a bare echo of the benchmark's own servant in the same child, with the ratios.
// A second table gives the candidate queries (cleaning candidate and count, resync candidates)
// and PoolInfo, each against its time at the smallest catalogue (goal: <= 2 x), and the start-up
// row: a new
// process over the seeded file runs the start-up's catalogue steps (open, resource state of the
// new run, background-recall list); its time from exec and its resident memory after.
//   tlx_bench_rm_catalog [N ...]     (default 1000 100000 1000000)
//   tlx_bench_rm_catalog --startup DIR   (the start-up row's process)

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_calls.h"
#include "cfg_records.h"
#include "cmn.h"
#include "i_component.h"
#include "i_rm_impl.h"
#include "pf_file.h"
#include "rm_dboperation.h"
#include "rmdb.h"

#include "tlx_test_tmp.h"
#include <omniORB4/CORBA.h>

namespace
{

const int c_few = 10; // cleaning media, flagged volumes, background-recall media

std::string Barcode(int a_i)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "B%07d", a_i);
    return buf;
}

// The bare call: a servant of the benchmark's own that answers at once.
class BenchEcho : public POA_tlx::i_Component
{
public:
    char* GetVersion() override { return CORBA::string_dup("bench"); }
    void StartDebug(CORBA::Octet, const char*, const char*, CORBA::ULong) override {}
    void StopDebug() override {}
    void SetCompletionStatus(tlx::i_CompletionStatus_e) override {}
    void Remove() override {}
    tlx::i_CompletionStatus_e GetCompletionStatus() override { return tlx::i_CompletionStatus_e(); }
};

// The child: a servant over a fresh catalogue of a_media media; writes to a_fd one line with the
// servant's reference, the echo servant's reference and the seconds the seeding took.
[[noreturn]] void ServeCatalogue(int a_media, int a_fd, const std::string& a_dir);

// The child; a refused seeding call is printed and ends it.
[[noreturn]] void Serve(int a_media, int a_fd, const std::string& a_dir)
{
    try
    {
        ServeCatalogue(a_media, a_fd, a_dir);
    }
    catch (const tlx::i_ZynException& e)
    {
        std::fprintf(stderr, "seeding failed: %s %s\n", e.errorContext.in(), e.errorText.in());
    }
    catch (const CORBA::Exception& e)
    {
        std::fprintf(stderr, "seeding failed: %s\n", e._name());
    }
    _exit(3);
}

[[noreturn]] void ServeCatalogue(int a_media, int a_fd, const std::string& a_dir)
{
    bench_MakeDirs(a_dir);
    {
        pf_File f;
        cfg_Server().Revert(f, "bench");
        f.Write(g_cmn.dirs.cfgSys + "latest");
    }
    const bench_Broker broker = bench_StartBroker();
    CORBA::ORB_ptr orb = broker.orb.in();
    PortableServer::POA_ptr poa = broker.poa.in();
    auto* rm = new i_ResourceManager_i();
    tlx::i_ResourceManager_var ref = rm->_this();

    auto* echo = new BenchEcho();
    PortableServer::ObjectId_var echoId = poa->activate_object(echo);
    CORBA::Object_var echoRef = poa->id_to_reference(echoId);

    const auto t0 = std::chrono::steady_clock::now();
    std::string poolUUID, partUUID;
    try
    {
        tlx::i_Partition_t part = rm_Partition().Convert2Corba();
        part.partitionName = "benchpart";
        CORBA::String_var uuid = ref->AddPartition(part);
        partUUID = uuid.in();
    }
    catch (const CORBA::Exception&)
    {
        // PoolInfo then lists nothing: its column shows the empty answer's time
    }
    std::string dataUUID;
    for (const char* name : {"pool", "data"})
    {
        const bool data = std::string(name) == "data";
        tlx::i_MediaPool_t p{};
        p.mediaPoolName = name;
        p.mediaPoolType = data && !partUUID.empty() ? 1 : 4;
        if (data)
            p.partitionUUIDString = partUUID.c_str();
        ref->AddMediaPool(p);
        (data ? dataUUID : poolUUID) = p.poolUUIDString.in();
    }
    std::atomic<int> next{0};
    std::vector<std::thread> seeders;
    for (int s = 0; s < 64; ++s)
        seeders.emplace_back(
            [&]
            {
                for (int i = next++; i < a_media; i = next++)
                {
                    tlx::i_Medium_t m{};
                    m.barcode = Barcode(i).c_str();
                    // The listed pool holds a tenth of the media, the partition's data pool
                    // (PoolInfo) another tenth.
                    m.poolUUIDString = i % 10 == 0   ? poolUUID.c_str()
                                       : i % 10 == 1 ? dataUUID.c_str()
                                                     : "";
                    ref->AddMedium(m);
                }
            });
    for (std::thread& s : seeders)
        s.join();
    // The few rows the candidate queries and the start-up look for among the many.
    tlx::i_Library_t lib{};
    lib.libraryName = "BENCHLIB";
    ref->AddLibrary(lib);
    for (int i = 0; i < c_few; ++i)
    {
        tlx::i_Medium_t m{};
        m.barcode = ("CLN" + std::to_string(1000 + i)).c_str();
        m.poolUUIDString = "";
        m.libraryName = "BENCHLIB";
        ref->AddMedium(m);
        const std::string flagged = Barcode(a_media / c_few * i);
        tlx::i_MediumVol_t v{};
        v.mediumBarcode = flagged.c_str();
        v.medVolNr = 1;
        v.medVolId = ("vol-" + flagged).c_str();
        v.udoID = "";
        v.volSize = 1000;
        ref->AddMediumVol(v);
        ref->SetRecoveryFlag(v.medVolId);
        ref->MediumStatusSet(Barcode(a_media / c_few * i + 1).c_str(), rmdb_MEDIUM_BG_RECALL);
    }
    const double seedSecs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    CORBA::String_var ior = orb->object_to_string(ref);
    CORBA::String_var echoIor = orb->object_to_string(echoRef);
    const std::string line =
        std::string(ior.in()) + " " + echoIor.in() + " " + std::to_string(seedSecs) + "\n";
    if (write(a_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        _exit(4);
    close(a_fd);
    orb->run();
    _exit(0);
}

// The start-up row's process: the start-up's catalogue steps over the file under a_dir. Prints
// the seconds since a_execNs (steady clock, from the parent) and the resident memory in KiB.
int StartupRow(const std::string& a_dir, long long a_execNs)
{
    bench_MakeDirs(a_dir);
    const bench_Broker broker = bench_StartBroker();
    auto* rm = new i_ResourceManager_i();
    dbo_InitAllResource(rm->DB()).Execute();
    rm->InitialiseBackgroundRecall();
    const long long now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count();
    long rssKiB = 0;
    std::FILE* f = std::fopen("/proc/self/status", "r");
    char line[256];
    while (f && std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmRSS: %ld", &rssKiB) == 1)
            break;
    if (f)
        std::fclose(f);
    std::printf("%.3f %ld\n", double(now - a_execNs) / 1e9, rssKiB);
    std::fflush(stdout);
    _exit(0);
}

// Runs the start-up row's process over a_dir; false when it fails.
bool RunStartup(const char* a_self, const std::string& a_dir, double& a_secs, long& a_rssKiB)
{
    const long long t0 = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count();
    const std::string cmd =
        "'" + std::string(a_self) + "' --startup '" + a_dir + "' " + std::to_string(t0);
    std::FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return false;
    const bool ok = std::fscanf(p, "%lf %ld", &a_secs, &a_rssKiB) == 2;
    return pclose(p) == 0 && ok;
}

double MeanMicros(const std::chrono::steady_clock::duration& a_d, int a_n)
{
    return std::chrono::duration<double, std::micro>(a_d).count() / a_n;
}

// Mean microseconds of a_calls calls of a_fn, after a few to warm up.
template <class F> double TimeCalls(int a_calls, F a_fn)
{
    for (int i = 0; i < a_calls / 10 + 1; ++i)
        a_fn(i);
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < a_calls; ++i)
        a_fn(i);
    return MeanMicros(std::chrono::steady_clock::now() - t0, a_calls);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::string(argv[1]) == "--startup")
        return StartupRow(argv[2], std::atoll(argv[3]));
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i)
    {
        char* end = nullptr;
        errno = 0;
        const long n = std::strtol(argv[i], &end, 10);
        if (errno != 0 || end == argv[i] || *end != '\0' || n < 1 || n > 10000000)
        {
            std::fprintf(stderr, "usage: %s [media count (1..10000000) ...]; not a count: '%s'\n",
                         argv[0], argv[i]);
            return 2;
        }
        sizes.push_back(static_cast<int>(n));
    }
    if (sizes.empty())
        sizes = {1000, 100000, 1000000};

    std::vector<pid_t> children;
    std::vector<std::string> lines;
    std::vector<std::string> dirs;
    for (int n : sizes)
    {
        const std::string tmpl = tlx_TestTempDir("tlx_cat_bench.");
        if (tmpl.empty())
            return 1;
        dirs.push_back(tmpl);
        int fds[2];
        if (pipe(fds) != 0)
            return 1;
        const pid_t pid = fork();
        if (pid == 0)
        {
            close(fds[0]);
            Serve(n, fds[1], dirs.back());
        }
        close(fds[1]);
        std::string line;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n')
            line += c;
        close(fds[0]);
        children.push_back(pid);
        lines.push_back(line);
    }

    int oargc = 0;
    CORBA::ORB_var orb = CORBA::ORB_init(oargc, nullptr);
    std::printf("%9s %8s %10s %10s %10s %10s %9s %12s %11s\n", "media", "seed s", "select us",
                "version us", "echo us", "list us", "listed", "sel/version", "sel/echo");
    int rc = 0;
    struct Queries
    {
        double cleanUs = 0, cleanCountUs = 0, resyncUs = 0, poolInfoUs = 0, startSecs = 0;
        long rssKiB = 0;
        bool started = false;
        double selectUs = 0, echoUs = 0;
    };
    std::vector<Queries> queries(sizes.size());
    for (size_t k = 0; k < sizes.size(); ++k)
    {
        const int n = sizes[k];
        std::istringstream in(lines[k]);
        std::string ior, echoIor;
        double seedSecs = 0;
        if (!(in >> ior >> echoIor >> seedSecs))
        {
            std::fprintf(stderr, "server for %d media did not start\n", n);
            rc = 1;
            continue;
        }
        CORBA::Object_var obj = orb->string_to_object(ior.c_str());
        tlx::i_ResourceManager_var rm = tlx::i_ResourceManager::_narrow(obj);
        CORBA::Object_var eobj = orb->string_to_object(echoIor.c_str());
        tlx::i_Component_var echo = tlx::i_Component::_narrow(eobj);
        std::mt19937 rnd(7);
        auto select = [&](int)
        { tlx::i_Medium_t_var m = rm->SelectMedium(Barcode(static_cast<int>(rnd() % n)).c_str()); };
        auto version = [&](int) { CORBA::String_var v = rm->GetVersion(); };
        auto bare = [&](int) { CORBA::String_var v = echo->GetVersion(); };
        // Warm the servant's caches over the whole catalogue, then measure the three calls in
        // turns, so a change of the machine's load meets all three alike.
        TimeCalls(std::min(n, 20000), select);
        double selectUs = 0, versionUs = 0, echoUs = 0;
        const int rounds = 5, calls = 2000;
        for (int r = 0; r < rounds; ++r)
        {
            selectUs += TimeCalls(calls, select) / rounds;
            versionUs += TimeCalls(calls, version) / rounds;
            echoUs += TimeCalls(calls, bare) / rounds;
        }
        tlx::i_MediaPoolSeq_t_var pools = rm->SelectMediaPoolByType(4);
        const tlx::i_DBKey_t poolKey = pools[0].mediaPoolKey;
        CORBA::ULong listed = 0;
        double listUs = 0;
        std::string refusal; // the answer to a list too long for one reply
        try
        {
            listUs = TimeCalls(20,
                               [&](int)
                               {
                                   tlx::i_MediumSeq_t_var media = rm->SelectMediumByPool(poolKey);
                                   listed = media->length();
                               });
        }
        catch (const tlx::i_ZynException& e)
        {
            // The list is longer than a message may be (omniORB's 2 MiB limit): refused.
            listUs = -1;
            if (refusal.empty())
                refusal = e.errorText.in();
        }
        catch (const CORBA::SystemException& e)
        {
            listUs = -2; // failed by the broker instead
            refusal = e._name();
        }
        std::printf("%9d %8.2f %10.1f %10.1f %10.1f %10.1f %9u %12.2f %11.2f\n", n, seedSecs,
                    selectUs, versionUs, echoUs, listUs, listed, selectUs / versionUs,
                    selectUs / echoUs);
        if (!refusal.empty())
            std::printf("          the pool's listing refused: %s\n", refusal.c_str());
        std::fflush(stdout);

        Queries& q = queries[k];
        q.selectUs = selectUs;
        q.echoUs = echoUs;
        q.cleanUs =
            TimeCalls(200, [&](int) { tlx::i_Medium_t_var m = rm->GetCleaningCandidate(); });
        q.cleanCountUs = TimeCalls(200, [&](int) { rm->GetCleaningCandidateCount(); });
        q.resyncUs = TimeCalls(200, [&](int)
                               { tlx::i_MediumSeqByVol_t_var v = rm->GetAllResyncCandidates(); });
        q.poolInfoUs =
            TimeCalls(20, [&](int) { tlx::i_PoolInfoSeq_t_var p = rm->PoolInfo("benchpart"); });
        // The start-up row over this catalogue, its server stopped first.
        kill(children[k], SIGKILL);
        waitpid(children[k], nullptr, 0);
        children[k] = -1;
        q.started = RunStartup(argv[0], dirs[k], q.startSecs, q.rssKiB);
        if (!q.started)
        {
            std::fprintf(stderr, "start-up row for %d media failed\n", n);
            rc = 1;
        }
    }
    bool met = true;
    // The keyed select over IIOP: at most 1.5 x the bare echo at every size, and flat from the
    // first size on (at most 1.2 x its time there).
    bool selectMet = true;
    for (const Queries& q : queries)
    {
        if (q.echoUs <= 0 || q.selectUs > 1.5 * q.echoUs || q.selectUs > 1.2 * queries[0].selectUs)
            selectMet = false;
    }
    std::printf("goal: select <= 1.5 x the bare echo at every size and <= 1.2 x its time at %d "
                "media: %s\n\n",
                sizes[0], selectMet ? "met" : "not met");
    if (!selectMet)
        met = false;
    std::printf("%9s %10s %11s %10s %11s %9s %10s %9s %11s %10s\n", "media", "clean us", "count us",
                "resync us", "poolinfo us", "x clean", "x count", "x resync", "x poolinfo",
                "start s");
    for (size_t k = 0; k < sizes.size(); ++k)
    {
        const Queries& q = queries[k];
        const Queries& base = queries[0];
        std::printf("%9d %10.1f %11.1f %10.1f %11.1f %9.2f %10.2f %9.2f %11.2f %10.3f (%ld MiB "
                    "resident)\n",
                    sizes[k], q.cleanUs, q.cleanCountUs, q.resyncUs, q.poolInfoUs,
                    q.cleanUs / base.cleanUs, q.cleanCountUs / base.cleanCountUs,
                    q.resyncUs / base.resyncUs, q.poolInfoUs / base.poolInfoUs, q.startSecs,
                    q.rssKiB / 1024);
        if (q.cleanUs > 2 * base.cleanUs || q.cleanCountUs > 2 * base.cleanCountUs ||
            q.resyncUs > 2 * base.resyncUs || q.poolInfoUs > 2 * base.poolInfoUs)
            met = false;
        if (sizes[k] >= 1000000 && (!q.started || q.startSecs > 1.0 || q.rssKiB > 300 * 1024))
            met = false;
    }
    std::printf("goals: the select above; the candidate queries and PoolInfo <= 2 x their time at "
                "%d media; "
                "start-up over 10^6 media "
                "<= 1 s and <= 300 MiB resident: %s\n",
                sizes[0], met ? "met" : "not met");
    for (pid_t pid : children)
    {
        if (pid <= 0)
            continue;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    for (const std::string& d : dirs)
    {
        const std::string cmd = "rm -rf '" + d + "'";
        if (std::system(cmd.c_str()) != 0)
            rc = 1;
    }
    return rc;
}
