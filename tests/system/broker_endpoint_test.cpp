// Where a daemon's broker listens: tlx-rm with nothing configured listens on loopback only and
// publishes only a loopback address; "endpoint" of services.cfg names where it listens.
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
    CORBA::Object_ptr Start()
    {
        return StartRM(TLX_RM_PATH, Env({{"TLX_ORB_ENDPOINT", ""}}), 120);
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
    cmn_CreatePath(m_dirs.etc, 0755);
    std::ofstream((m_dirs.etc + "services.cfg").Str())
        << "hostname = ephost\nendpoint = giop:tcp:127.0.0.1:" << port << "\n";
    CORBA::Object_var rm = Start();
    ASSERT_FALSE(CORBA::is_nil(rm)) << RMOutput();
    const auto published = PublishedAddresses(rm);
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].first, "127.0.0.1");
    EXPECT_EQ(published[0].second, port);
    char hex[16];
    std::snprintf(hex, sizeof hex, "0100007F:%04X", port);
    EXPECT_EQ(ListeningAddresses(m_rm->Pid()), std::vector<std::string>{hex});
}

} // namespace
