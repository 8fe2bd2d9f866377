#include "DiduHttp.h"
#include "DiduServiceProxy.h"

#include "odsl_fixture.h"

#include <arpa/inet.h>
#include <chrono>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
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
    m_sim.Script("/webapi/jstatus.php", ruz_Action{ruz_Action::BAD_XML, 0, 0});
    EXPECT_EQ(proxy.HttpGetStatus().GetErrorCode(), 200u);
    m_sim.Script("/webapi/jstatus.php", ruz_Action{ruz_Action::PARTIAL_XML, 0, 0});
    EXPECT_EQ(proxy.HttpGetStatus().GetErrorCode(), 200u);
    EXPECT_EQ(cache.GetLibraryVersionNo(), "01.02.03");
    m_sim.Script("/webapi/errorwarning.php", ruz_Action{ruz_Action::CODE, 500, 0});
    EXPECT_EQ(proxy.HttpGetErrorWarningStatus().GetErrorCode(), 500u);
    EXPECT_TRUE(proxy.HttpGetErrorWarningStatus().IsLastOperationSucceed());
}
