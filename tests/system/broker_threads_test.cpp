// The broker's threads in tlx-rm: a thread per connection only up to the configured number of
// connections, then a bounded pool, so thousands of clients do not become thousands of threads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "sys_rm_fixture.h"

#include <omniORB4/IIOP.h>
#include <omniORB4/omniIOR.h>

namespace
{

int Threads(pid_t a_pid)
{
    std::ifstream in("/proc/" + std::to_string(a_pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Threads:", 0) == 0)
            return std::stoi(line.substr(8));
    return -1;
}

// The port of the first IIOP profile of a_ref.
int PortOf(CORBA::Object_ptr a_ref)
{
    int port = 0;
    omniIOR* ior = a_ref->_PR_getobj()->_getIOR();
    const IOP::TaggedProfileList& profiles = ior->iopProfiles();
    for (CORBA::ULong i = 0; i < profiles.length() && port == 0; ++i)
    {
        if (profiles[i].tag != IOP::TAG_INTERNET_IOP)
            continue;
        IIOP::ProfileBody body;
        IIOP::unmarshalProfile(profiles[i], body);
        port = body.address.port;
    }
    ior->release();
    return port;
}

int Connect(int a_port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(a_port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

class BrokerThreadsTest : public sys_RmFixture
{
protected:
    BrokerThreadsTest() : sys_RmFixture("thrhost") {}
};

TEST_F(BrokerThreadsTest, ConnectionsBeyondTheLimitShareABoundedPool)
{
    cmn_CreatePath(m_dirs.etc, 0755);
    std::ofstream((m_dirs.etc + "services.cfg").Str())
        << "threadPerConnectionUpperLimit = 4\nthreadPerConnectionLowerLimit = 2\n"
           "maxServerThreadPoolSize = 4\n";
    CORBA::Object_var rm = StartRM(TLX_RM_PATH, Env({}), 120);
    ASSERT_FALSE(CORBA::is_nil(rm)) << RMOutput();
    ASSERT_TRUE(sys_WaitStartUpEnd(*m_rm, m_mifScript, 120)) << RMOutput();
    const int port = PortOf(rm);
    ASSERT_GT(port, 0);
    const int before = Threads(m_rm->Pid());
    ASSERT_GT(before, 0);

    constexpr int c_connections = 40;
    std::vector<int> fds;
    for (int i = 0; i < c_connections; ++i)
    {
        fds.push_back(Connect(port));
        ASSERT_GE(fds.back(), 0);
    }
    // A last connection whose bytes the broker answers (a GIOP error, or the end): once that
    // happened, every connection before it was accepted and given what serves it.
    const int probe = Connect(port);
    ASSERT_GE(probe, 0);
    timeval tv{60, 0};
    ::setsockopt(probe, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const char junk[12] = {'X', 'X', 'X', 'X', 1, 2, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(::send(probe, junk, sizeof junk, 0), static_cast<ssize_t>(sizeof junk));
    char buf[64];
    EXPECT_GE(::recv(probe, buf, sizeof buf, 0), 0) << "no answer from the broker";
    const int after = Threads(m_rm->Pid());
    // At most: the threads of the first 4 connections, a pool of 4, and a few of the broker's own.
    EXPECT_LE(after - before, 4 + 4 + 4) << before << " threads before, " << after << " after";
    for (int fd : fds)
        ::close(fd);
    ::close(probe);

    // The resource manager still answers.
    tlx::i_ResourceManager_var ref = tlx::i_ResourceManager::_narrow(rm);
    CORBA::String_var v = ref->GetVersion();
    EXPECT_GT(std::strlen(v.in()), 0u);
}

} // namespace
