// The service-daemon stand-in starts its programs with no signal blocked and the terminating
// signals at their defaults, whatever its caller blocked or ignored (a thread waiting for
// signals, a shell's background job): such a child can be ended with SIGTERM or SIGINT.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "peer_script.h"
#include "peer_service.h"
#include "tlx_test_tmp.h"

namespace
{

// The signal mask line ("SigBlk:", "SigIgn:") of /proc/<pid>/status as a number.
uint64_t Mask(const std::string& a_status, const std::string& a_key)
{
    std::istringstream in(a_status);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(a_key, 0) == 0)
            return std::stoull(line.substr(a_key.size()), nullptr, 16);
    ADD_FAILURE() << "no " << a_key << " in " << a_status;
    return ~0ull;
}

TEST(PeerServiceTest, ChildrenStartWithNoSignalBlockedOrIgnored)
{
    const std::string dir = tlx_TestTempDir("peer-service-");
    const std::string out = dir + "/status";
    peer_Script script;
    std::string status;
    // The caller's thread blocks SIGTERM and SIGINT and ignores SIGINT, as the demo's job does.
    std::thread caller(
        [&]
        {
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGTERM);
            sigaddset(&set, SIGINT);
            pthread_sigmask(SIG_BLOCK, &set, nullptr);
            struct sigaction old
            {
            }, ign{};
            ign.sa_handler = SIG_IGN;
            sigaction(SIGINT, &ign, &old);
            {
                peer_Service_i svc(script);
                peer_Service_i::Program p;
                p.path = "/bin/cat";
                p.leadingArgs = {"/proc/self/status"};
                p.outFile = out;
                svc.SetProgram(tlx::i_ZYNBEA, p);
                svc.Execute(tlx::i_ZYNBEA, tlx::i_StringList_t());
                EXPECT_TRUE(svc.WaitAllEnded(60));
            }
            sigaction(SIGINT, &old, nullptr);
        });
    caller.join();
    std::ifstream in(out);
    status.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    const uint64_t bit = 1;
    for (int sig : {SIGINT, SIGTERM})
    {
        EXPECT_EQ(Mask(status, "SigBlk:") & (bit << (sig - 1)), 0u) << "signal " << sig;
        EXPECT_EQ(Mask(status, "SigIgn:") & (bit << (sig - 1)), 0u) << "signal " << sig;
    }
    std::system(("rm -rf '" + dir + "'").c_str());
}

} // namespace
