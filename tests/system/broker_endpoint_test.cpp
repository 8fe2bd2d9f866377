// Where a daemon's broker listens: tlx-rm with nothing configured listens on loopback only and
// publishes only a loopback address; "endpoint" of services.cfg names where it listens, a
// daemon's own port setting the port on that address. An agent whose port is taken says so and
// exits with a status that the service daemon reports.
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "sys_rm_fixture.h"

#include <omniORB4/IIOP.h>
#include <omniORB4/omniIOR.h>

namespace
{

// Local addresses ("0100007F:1F90" as the kernel prints them) of the listening TCP sockets of
// a_pid, IPv4 and IPv6.
std::vector<std::string> ListeningAddresses(pid_t a_pid)
{
    std::set<std::string> inodes;
    const std::string fdDir = "/proc/" + std::to_string(a_pid) + "/fd";
    if (DIR* d = ::opendir(fdDir.c_str()))
    {
        while (dirent* e = ::readdir(d))
        {
            char target[128] = {};
            const ssize_t n =
                ::readlink((fdDir + "/" + e->d_name).c_str(), target, sizeof target - 1);
            const std::string t(target, n > 0 ? std::size_t(n) : 0);
            if (t.rfind("socket:[", 0) == 0)
                inodes.insert(t.substr(8, t.size() - 9));
        }
        ::closedir(d);
    }
    std::vector<std::string> out;
    for (const char* table : {"tcp", "tcp6"})
    {
        std::ifstream in("/proc/" + std::to_string(a_pid) + "/net/" + table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line))
        {
            std::istringstream f(line);
            std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
            f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
                inode;
            if (state == "0A" && inodes.count(inode))
                out.push_back(local);
        }
    }
    return out;
}

bool IsLoopback(const std::string& a_local)
{
    const std::string addr = a_local.substr(0, a_local.find(':'));
    // 127.0.0.0/8 (little-endian hex: last byte 7F) or ::1
    return (addr.size() == 8 && addr.substr(6) == "7F") ||
           addr == "00000000000000000000000001000000";
}

// Host and port of every IIOP profile of a_ref; alternate addresses count as well.
std::vector<std::pair<std::string, int>> PublishedAddresses(CORBA::Object_ptr a_ref)
{
    std::vector<std::pair<std::string, int>> out;
    omniIOR* ior = a_ref->_PR_getobj()->_getIOR();
    const IOP::TaggedProfileList& profiles = ior->iopProfiles();
    for (CORBA::ULong i = 0; i < profiles.length(); ++i)
    {
        if (profiles[i].tag != IOP::TAG_INTERNET_IOP)
            continue;
        IIOP::ProfileBody body;
        IIOP::unmarshalProfile(profiles[i], body);
        out.emplace_back(body.address.host.in(), body.address.port);
        for (CORBA::ULong c = 0; c < body.components.length(); ++c)
            if (body.components[c].tag == IOP::TAG_ALTERNATE_IIOP_ADDRESS)
                out.emplace_back("<alternate>", 0);
    }
    ior->release();
    return out;
}

int FreePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

class BrokerEndPointTest : public sys_RmFixture
{
protected:
    BrokerEndPointTest() : sys_RmFixture("ephost") {}
    // tlx-rm without TLX_ORB_ENDPOINT (empty counts as unset).
    CORBA::Object_ptr Start() { return StartRM(TLX_RM_PATH, Env({{"TLX_ORB_ENDPOINT", ""}}), 120); }
    // tlx-rm with these services.cfg entries listens on a_port of loopback only and publishes it.
    void ExpectListensOn(const std::string& a_services, int a_port)
    {
        cmn_CreatePath(m_dirs.etc, 0755);
        std::ofstream((m_dirs.etc + "services.cfg").Str()) << "hostname = ephost\n" << a_services;
        CORBA::Object_var rm = Start();
        ASSERT_FALSE(CORBA::is_nil(rm)) << RMOutput();
        const auto published = PublishedAddresses(rm);
        ASSERT_EQ(published.size(), 1u);
        EXPECT_EQ(published[0].first, "127.0.0.1");
        EXPECT_EQ(published[0].second, a_port);
        char hex[16];
        std::snprintf(hex, sizeof hex, "0100007F:%04X", a_port);
        EXPECT_EQ(ListeningAddresses(m_rm->Pid()), std::vector<std::string>{hex});
    }
};

TEST_F(BrokerEndPointTest, NothingConfiguredListensAndPublishesLoopbackOnly)
{
    CORBA::Object_var rm = Start();
    ASSERT_FALSE(CORBA::is_nil(rm)) << RMOutput();
    const auto listening = ListeningAddresses(m_rm->Pid());
    ASSERT_FALSE(listening.empty());
    for (const std::string& l : listening)
        EXPECT_TRUE(IsLoopback(l)) << "listens on " << l;
    const auto published = PublishedAddresses(rm);
    ASSERT_FALSE(published.empty());
    for (const auto& p : published)
        EXPECT_EQ(p.first, "127.0.0.1");
}

TEST_F(BrokerEndPointTest, ServicesCfgEndpointIsWhereItListens)
{
    const int port = FreePort();
    ExpectListensOn("endpoint = giop:tcp:127.0.0.1:" + std::to_string(port) + "\n", port);
}

TEST_F(BrokerEndPointTest, TheDaemonsOwnPortReplacesThePortOfTheEndpoint)
{
    const int port = FreePort();
    ExpectListensOn("endpoint = giop:tcp:127.0.0.1:1-2\nrm_port = " + std::to_string(port) +
                        "\nbea_base_port = 1\n",
                    port);
}

// An agent whose port (base port plus its daemon number) is taken by another process.
TEST_F(BrokerEndPointTest, AnAgentThatCannotListenSaysWhereAndTheServiceDaemonReportsItsStatus)
{
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
    const int port = ntohs(a.sin_port);
    const std::string address = "giop:tcp:127.0.0.1:" + std::to_string(port);
    cmn_CreatePath(m_dirs.etc, 0755);
    std::ofstream((m_dirs.etc + "services.cfg").Str())
        << "hostname = ephost\nendpoint = giop:tcp:127.0.0.1:\nbea_base_port = " << port - 3
        << "\n";
    peer_Service_i::Program bea;
    bea.path = TLX_BEA_PATH;
    bea.trailingArgs = {"--no-daemon"};
    bea.env = Env({{"TLX_ORB_ENDPOINT", ""}});
    bea.outFile = m_root + "/bea.out";
    m_svc->SetProgram(tlx::i_ZYNBEA, bea);
    tlx::i_StringList_t args;
    args.length(1);
    args[0] = "3";
    m_svc->Execute(tlx::i_ZYNBEA, args);
    ASSERT_EQ(m_svc->Children().size(), 1u);
    int status = -1;
    ASSERT_TRUE(m_svc->WaitEnded(m_svc->Children()[0].pid, 120, status));
    ::close(holder);
    EXPECT_EQ(status, ie_IPC_ORB_EXCEPTION & 0xff);
    const std::string err = sys_ReadFile(m_dirs.log + "tlx-bea.err");
    EXPECT_NE(err.find("Cannot listen on " + address), std::string::npos)
        << err << sys_ReadFile(m_root + "/bea.out");
}

} // namespace
