// tlx-fuzz: seeded calls with hostile arguments on one running daemon.
//
//   tlx-fuzz --interface rm|bea|lif (--ior IOR | --ior-file FILE) [--seed N] [--calls N]
//            [--from N] [--pid PID] [--timeout MS] [--clients N] [--seconds N]
//            [--word TEXT]... [--verbose]
//
// Exit value: 0 without crash and hang, 1 with one, 2 on bad usage.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "fz_run.h"

namespace
{

int Usage()
{
    std::cerr << "usage: tlx-fuzz --interface rm|bea|lif (--ior IOR | --ior-file FILE) [--seed N]"
                 " [--calls N] [--from N] [--pid PID] [--timeout MS] [--clients N] [--seconds N]"
                 " [--word TEXT]... [--verbose]\n";
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    fz_Options opt;
    fz_Pools pools;
    std::string ior;
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--verbose")
            opt.verbose = true;
        else if (!hasValue)
            return Usage();
        else if (a == "--interface")
            opt.interface = argv[++i];
        else if (a == "--ior")
            ior = argv[++i];
        else if (a == "--ior-file")
        {
            std::ifstream in(argv[++i]);
            std::getline(in, ior);
        }
        else if (a == "--seed")
            opt.seed = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--calls")
            opt.calls = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--from")
            opt.from = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--pid")
            opt.pid = pid_t(std::atol(argv[++i]));
        else if (a == "--timeout")
            opt.timeoutMs = unsigned(std::strtoul(argv[++i], nullptr, 10));
        else if (a == "--clients")
            opt.clients = unsigned(std::max(1L, std::atol(argv[++i])));
        else if (a == "--seconds")
            opt.maxSeconds = unsigned(std::strtoul(argv[++i], nullptr, 10));
        else if (a == "--word")
            pools.words.push_back(argv[++i]);
        else
            return Usage();
    }
    if (fz_OpsOf(opt.interface).empty() || ior.empty())
        return Usage();

    // Messages up to 8 MiB go out, so the daemon's own limit is what refuses larger arguments.
    int oargc = 5;
    const char* oargv[] = {"tlx-fuzz",     "-ORBgiopMaxMsgSize",  "8388608",
                           "-ORBendPoint", "giop:tcp:127.0.0.1:", nullptr};
    CORBA::ORB_var orb = CORBA::ORB_init(oargc, const_cast<char**>(oargv));
    CORBA::Object_var poaObj = orb->resolve_initial_references("RootPOA");
    PortableServer::POA_var poa = PortableServer::POA::_narrow(poaObj);
    PortableServer::POAManager_var mgr = poa->the_POAManager();
    mgr->activate();
    fz_MakeBadRefs(orb, pools);
    CORBA::Object_var target = orb->string_to_object(ior.c_str());
    const fz_Result r = fz_Run(target, opt, pools, std::cout);
    std::cout << opt.interface << " seed " << opt.seed << ": " << fz_Summary(r) << "\n";
    if (!r.firstFailure.empty())
        std::cout << "first failing call: " << r.firstFailure << "\n";
    orb->destroy();
    return r.crashes + r.hangs == 0 ? 0 : 1;
}
