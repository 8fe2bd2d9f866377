#include "DiduHttp.h"
#include "DiduServiceProxy.h"

#include "odsl_fixture.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Didu;

namespace
{
class Http : public ::testing::Test
{
protected:
    Http()
    {
        m_sim.Start();
        m_client.reset(HttpClient::CreateInstance(nullptr, m_sim.Address()));
    }
    Response Get(const std::string& a_path, std::int32_t a_timeout = 3)
    {
        Request req;
        m_client->ConfigureRequest(req, m_client->CreateHttpHeader("GET", a_path, 0), "");
        Response resp;
        return m_client->Connect(resp, req, a_timeout);
    }
    odsl_test::Root m_root;
    ruz_Simulator m_sim;
    std::unique_ptr<HttpClient> m_client;
};

// A loopback port where nothing listens.
std::uint16_t ClosedPort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}
} // namespace

// By length, one chunk, several chunks and to the close: the same decoded body.
TEST_F(Http, ReplyForms)
{
    const std::string expected = m_sim.StatusXml();
    for (ruz_Action::Kind form :
         {ruz_Action::CODE, ruz_Action::ONE_CHUNK, ruz_Action::CHUNKS, ruz_Action::TO_CLOSE})
    {
        if (form != ruz_Action::CODE)
            m_sim.Script("/webapi/jstatus.php", ruz_Action{form, 0, 0});
        Response r = Get("/webapi/jstatus.php");
        EXPECT_EQ(r.GetStatusCode(), 200u) << form;
        EXPECT_EQ(r.GetBody(), expected) << form;
        EXPECT_NE(r.GetHeader().find("Content-Type: text/xml\r"), std::string::npos) << form;
        EXPECT_EQ(r.GetHeader().find('\n'), std::string::npos) << form;
    }
    // The request went out byte for byte.
    std::string raw = m_sim.Requests().front();
    EXPECT_EQ(raw, m_client->CreateHttpHeader("GET", "/webapi/jstatus.php", 0));
}

TEST_F(Http, FailuresGiveStatusOrZero)
{
    Response r = Get("/webapi/nothing");
    EXPECT_EQ(r.GetStatusCode(), 404u);
    EXPECT_EQ(r.GetBody(), "");
    EXPECT_EQ(r.GetHeader(), "");
    // A status line that is not HTTP never passes as 200.
    m_sim.Script("/webapi/jstatus.php", ruz_Action{ruz_Action::NON_HTTP, 0, 0});
    EXPECT_EQ(Get("/webapi/jstatus.php").GetStatusCode(), 0u);
    // A body above 1 MiB fails the exchange, whatever its form.
    for (ruz_Action::Kind form : {ruz_Action::CODE, ruz_Action::ONE_CHUNK, ruz_Action::TO_CLOSE})
    {
        ruz_Action big{ruz_Action::OVERSIZED, 0, 0};
        big.form = form;
        m_sim.Script("/webapi/jstatus.php", big);
        EXPECT_EQ(Get("/webapi/jstatus.php").GetStatusCode(), 0u) << form;
    }
    // A delay within the time-out is waited for, one past it fails.
    m_sim.Script("/webapi/jstatus.php", ruz_Action{ruz_Action::DELAY, 0, 300});
    EXPECT_EQ(Get("/webapi/jstatus.php", 2).GetStatusCode(), 200u);
    m_sim.Script("/webapi/jstatus.php", ruz_Action{ruz_Action::DELAY, 0, 2500});
    EXPECT_EQ(Get("/webapi/jstatus.php", 1).GetStatusCode(), 0u);
    EXPECT_EQ(Get("/webapi/jstatus.php", 0).GetStatusCode(), 0u);

    HttpClient* refused =
        HttpClient::CreateInstance(nullptr, "127.0.0.1:" + std::to_string(ClosedPort()));
    Request req;
    Response resp;
    EXPECT_EQ(refused->Connect(resp, req, 3).GetStatusCode(), 0u);
    delete refused;
    HttpClient* unknown = HttpClient::CreateInstance(nullptr, "no-such-host.invalid");
    Response resp2;
    EXPECT_EQ(unknown->Connect(resp2, req, 3).GetStatusCode(), 0u);
    delete unknown;
}

// A controller that takes the request and never answers: the real 5-second deadline of status
// reads.
TEST_F(Http, BlackHoleEndsAtTheDeadline)
{
    m_sim.Script("/webapi/jstatus.php", ruz_Action{ruz_Action::BLACK_HOLE, 0, 0});
    auto start = std::chrono::steady_clock::now();
    Response r = Get("/webapi/jstatus.php", HttpClient::HTTP_TIMEOUT_5_SECONDS);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.GetStatusCode(), 0u);
    EXPECT_GE(took, 4.9);
    EXPECT_LT(took, 8.0);
}

TEST_F(Http, ProxyFillsTheCache)
{
    StatusCache cache;
    ServiceProxy proxy;
    proxy.ConfigureServiceProxy(m_client.get(), &cache);
    proxy.ConfigureServiceProxy(m_client.get(), &cache);
    EXPECT_EQ(proxy.MethodCount(), 6u);
    EXPECT_TRUE(proxy.HttpGetStatus().IsLastOperationSucceed());
    EXPECT_EQ(proxy.Timeout(), GetSettings().shortTimeout);
    EXPECT_EQ(cache.GetLibraryVersionNo(), "01.02.03");
    proxy.HttpPostShutdown(DiduCommands::REBOOT);
    EXPECT_EQ(proxy.Timeout(), GetSettings().longTimeout);
    EXPECT_EQ(m_sim.Bodies("/webapi/jshutdown.php"),
              std::vector<std::string>{ServiceProxy::ShutdownBody(DiduCommands::REBOOT)});
    // A status reply that does not parse keeps its code but is no status; the next good one is.
    for (ruz_Action::Kind k : {ruz_Action::BAD_XML, ruz_Action::PARTIAL_XML})
    {
        m_sim.Script("/webapi/jstatus.php", ruz_Action{k, 0, 0});
        const StatusCache& c = proxy.HttpGetStatus();
        EXPECT_EQ(c.GetErrorCode(), 200u) << k;
        EXPECT_FALSE(c.IsLastOperationSucceed()) << k;
        EXPECT_FALSE(c.IsHttpRequestSucceed()) << k;
    }
    EXPECT_EQ(cache.GetLibraryVersionNo(), "01.02.03");
    EXPECT_TRUE(proxy.HttpGetStatus().IsLastOperationSucceed());
    // Lamp and lock replies count by their code.
    m_sim.Script("/webapi/binlamp.php", ruz_Action{ruz_Action::BAD_XML, 0, 0});
    EXPECT_TRUE(
        proxy.HttpPostBinLampStatus(BinIndex::A01, BinLampStatus::OFF).IsLastOperationSucceed());
    m_sim.Script("/webapi/bintraylock.php", ruz_Action{ruz_Action::BAD_XML, 0, 0});
    EXPECT_TRUE(proxy.HttpPostBinTrayLockStatus(TrayLockStatus::LOCK).IsLastOperationSucceed());
    m_sim.Script("/webapi/errorwarning.php", ruz_Action{ruz_Action::CODE, 500, 0});
    EXPECT_EQ(proxy.HttpGetErrorWarningStatus().GetErrorCode(), 500u);
    EXPECT_TRUE(proxy.HttpGetErrorWarningStatus().IsLastOperationSucceed());
}

// The status line decides: a reply without reason phrase is read, and any code other than 200
// comes back at once, without waiting for a body that is held open or reading one of 2 MiB.
TEST_F(Http, TheStatusLineDecides)
{
    struct Case
    {
        ruz_Action action;
        std::uint32_t status;
    };
    const Case cases[] = {
        {ruz_Action{ruz_Action::NO_REASON, 0, 0}, 200},
        {ruz_Action{ruz_Action::HELD_OPEN, 503, 0}, 503},
        {ruz_Action{ruz_Action::LARGE_ERROR, 500, 0}, 500},
    };
    for (const Case& c : cases)
    {
        m_sim.Script("/webapi/jstatus.php", c.action);
        const auto start = std::chrono::steady_clock::now();
        Response r = Get("/webapi/jstatus.php", 5);
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(r.GetStatusCode(), c.status) << c.action.kind;
        EXPECT_LT(took, 2.5) << c.action.kind << ": the deadline is 5 s";
        if (c.status == 200)
            EXPECT_EQ(r.GetBody(), m_sim.StatusXml());
        else
            EXPECT_EQ(r.GetBody() + r.GetHeader(), "") << c.action.kind;
    }
}

namespace
{
class HttpFacade : public odsl_test::Library
{
};
} // namespace

// The same replies through the facade: a 503 held open is an unknown code, retried and ended
// with 0x48300; a 500 with a body of 2 MiB is a 500.
TEST_F(HttpFacade, CodesReachTheFacade)
{
    DiduServiceFacade& f = MakeFacade(3);
    const int before = m_sim->Count("/webapi/jstatus.php");
    m_sim->Script("/webapi/jstatus.php", ruz_Action{ruz_Action::HELD_OPEN, 503, 0}, 3);
    std::uint32_t word = 0;
    EXPECT_EQ(f.getLibraryStatus(word), RC_NO_ANSWER);
    EXPECT_EQ(m_sim->Count("/webapi/jstatus.php") - before, 3);
    m_sim->Script("/webapi/jstatus.php", ruz_Action{ruz_Action::LARGE_ERROR, 500, 0});
    EXPECT_EQ(f.getLibraryStatus(word), RC_HTTP_500);
    EXPECT_EQ(f.getLibraryStatus(word), RC_OK);
}

// A name server that never answers: the exchange still ends at its deadline (name resolution is
// part of it). The exchange runs in a process of its own with its own network and mount
// namespaces, where resolv.conf names a silent server on the namespace's loopback.
TEST(HttpResolve, SilentNameServerEndsAtTheDeadline)
{
    odsl_test::Root root;
    const std::string conf = root.Dir() + "/resolv.conf";
    std::ofstream(conf) << "nameserver 127.0.0.1\noptions timeout:20 attempts:1\n";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
            ::_exit(77);
        ::setenv("TLX_HTTP_NETNS_CHILD", "1", 1);
        ::execl("/proc/self/exe", "odsl_facade_tests",
                "--gtest_filter=HttpResolve.DISABLED_InNamespace",
                "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
        ::_exit(78);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(child, &st, 0), child);
    ASSERT_TRUE(WIFEXITED(st));
    if (WEXITSTATUS(st) == 77)
        GTEST_SKIP() << "no network namespace here";
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

// Run by the test above inside its namespaces.
TEST(HttpResolve, DISABLED_InNamespace)
{
    if (std::getenv("TLX_HTTP_NETNS_CHILD") == nullptr)
        GTEST_SKIP() << "runs inside the namespaces of SilentNameServerEndsAtTheDeadline";
    // The namespace's loopback up, and a name server on it that reads and never answers.
    const int ctl = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    ASSERT_EQ(::ioctl(ctl, SIOCGIFFLAGS, &ifr), 0);
    ifr.ifr_flags |= IFF_UP;
    ASSERT_EQ(::ioctl(ctl, SIOCSIFFLAGS, &ifr), 0);
    ::close(ctl);
    const int dns = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(dns, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

    std::unique_ptr<HttpClient> client(HttpClient::CreateInstance(nullptr, "library.silent.test"));
    Request req;
    client->ConfigureRequest(req, client->CreateHttpHeader("GET", "/webapi/jstatus.php", 0), "");
    Response resp;
    const auto start = std::chrono::steady_clock::now();
    client->Connect(resp, req, 1);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(resp.GetStatusCode(), 0u);
    EXPECT_LT(took, 2.0) << "deadline 1 s; the name server would keep the resolver 20 s";
    // The resolver did ask the silent server.
    char q[512];
    EXPECT_GT(::recv(dns, q, sizeof q, MSG_DONTWAIT), 0);
    // The abandoned resolution thread ends with the process.
    std::fflush(stdout);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
}
