// Catalogue selections over the wire: the resource manager's servant runs in a child process
// with a catalogue of N media in one pool; this process selects media by barcode and lists the
// pool's media through IIOP and prints the mean time per call.
//   tlx_bench_rm_catalog [N ...]     (default 1000 10000 100000)

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "cmn.h"
#include "i_rm_impl.h"

#include <omniORB4/CORBA.h>

namespace
{

std::string Barcode(int a_i)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "B%07d", a_i);
    return buf;
}

// The child: a servant over a fresh catalogue of a_media media; writes its reference to a_fd.
[[noreturn]] void Serve(int a_media, int a_fd, const std::string& a_dir)
{
    g_cmn.dirs.SetRoot(a_dir);
    for (const cmn_Path* p : {&g_cmn.dirs.log, &g_cmn.dirs.dbg, &g_cmn.dirs.lock, &g_cmn.dirs.tmp,
                              &g_cmn.dirs.db, &g_cmn.dirs.diskbuf})
        cmn_CreatePath(*p, 0755);
    int argc = 3;
    const char* argv[] = {"bench", "-ORBendPoint", "giop:tcp:127.0.0.1:", nullptr};
    CORBA::ORB_var orb = CORBA::ORB_init(argc, const_cast<char**>(argv));
    CORBA::Object_var obj = orb->resolve_initial_references("RootPOA");
    PortableServer::POA_var poa = PortableServer::POA::_narrow(obj);
    PortableServer::POAManager_var mgr = poa->the_POAManager();
    mgr->activate();
    auto* rm = new i_ResourceManager_i();
    tlx::i_ResourceManager_var ref = rm->_this();

    for (const char* name : {"pool", "other"})
    {
        tlx::i_MediaPool_t p{};
        p.mediaPoolName = name;
        p.mediaPoolType = 4;
        ref->AddMediaPool(p);
        if (std::string(name) == "pool")
        {
            for (int i = 0; i < a_media; ++i)
            {
                tlx::i_Medium_t m{};
                m.barcode = Barcode(i).c_str();
                m.poolUUIDString = p.poolUUIDString;
                // Spread the media over two pools: the listed pool holds a tenth of them.
                if (i % 10 != 0)
                    m.poolUUIDString = "";
                ref->AddMedium(m);
            }
        }
    }
    CORBA::String_var ior = orb->object_to_string(ref);
    const std::string line = std::string(ior.in()) + "\n";
    if (write(a_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        _exit(4);
    close(a_fd);
    orb->run();
    _exit(0);
}

double MeanMicros(const std::chrono::steady_clock::duration& a_d, int a_n)
{
    return std::chrono::duration<double, std::micro>(a_d).count() / a_n;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i)
        sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty())
        sizes = {1000, 10000, 100000};

    std::vector<pid_t> children;
    std::vector<std::string> iors;
    std::vector<std::string> dirs;
    for (int n : sizes)
    {
        char tmpl[] = "/tmp/tlx_cat_bench.XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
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
        std::string ior;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n')
            ior += c;
        close(fds[0]);
        children.push_back(pid);
        iors.push_back(ior);
    }

    int oargc = 0;
    CORBA::ORB_var orb = CORBA::ORB_init(oargc, nullptr);
    std::printf("%10s %18s %18s %12s\n", "media", "SelectMedium us", "pool list us", "pool size");
    int rc = 0;
    for (size_t k = 0; k < sizes.size(); ++k)
    {
        const int n = sizes[k];
        if (iors[k].empty())
        {
            std::fprintf(stderr, "server for %d media did not start\n", n);
            rc = 1;
            continue;
        }
        CORBA::Object_var obj = orb->string_to_object(iors[k].c_str());
        tlx::i_ResourceManager_var rm = tlx::i_ResourceManager::_narrow(obj);
        std::mt19937 rnd(7);
        const int selects = 2000;
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < selects; ++i)
        {
            tlx::i_Medium_t_var m = rm->SelectMedium(Barcode(static_cast<int>(rnd() % n)).c_str());
        }
        const auto selectTime = std::chrono::steady_clock::now() - t0;
        tlx::i_MediaPoolSeq_t_var pools = rm->SelectMediaPoolByType(4);
        const tlx::i_DBKey_t poolKey = pools[0].mediaPoolKey;
        const int lists = 20;
        CORBA::ULong listed = 0;
        t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < lists; ++i)
        {
            tlx::i_MediumSeq_t_var media = rm->SelectMediumByPool(poolKey);
            listed = media->length();
        }
        const auto listTime = std::chrono::steady_clock::now() - t0;
        std::printf("%10d %18.1f %18.1f %12u\n", n, MeanMicros(selectTime, selects),
                    MeanMicros(listTime, lists), listed);
    }
    for (pid_t pid : children)
    {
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
