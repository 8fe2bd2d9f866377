// Mutual TLS between processes: a servant and its callers, each with the TLS settings of its own
// host root and a certificate made here with openssl. Who may call is the access table's answer
// for the role the caller's certificate names; a caller without a certificate of the authority,
// or without TLS, does not get through; a secret goes only to the role meant for it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "cmn.h"
#include "tlx_test_tmp.h"

namespace
{

// A file that cannot be opened reads as an empty string, so a search for expected text in it fails
// the check and nothing is thrown.
std::string ReadFile(const std::string& a_path)
{
    std::ifstream in(a_path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Each test gets a fresh directory with one root per host. Serve forks the servant and waits for
// its reference file, Call runs one caller process against that reference, and ServerEnded
// collects the servant after a Remove call; TearDown kills a servant that a test left running.
class TLSTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_dir = tlx_TestTempDir("tlx_ipc_tls.");
        ASSERT_FALSE(m_dir.empty());
        const std::string certs = m_dir + "/certs";
        // Each argument is a name and its role. The rogue certificate claims management just as
        // mgr's does but comes from another authority, and unnamed carries no role, so the cases
        // can tell the check of the authority from the check of the role.
        ASSERT_EQ(0, std::system(("'" TLX_MAKE_CERTS "' '" + certs +
                                  "' servant:tlx-rm mgr:management job:job rogue:management:other"
                                  " unnamed:- >'" +
                                  m_dir + "/certs.out' 2>&1")
                                     .c_str()))
            << ReadFile(m_dir + "/certs.out");
        // Rogue is given the same ca.pem as the others, so only its own certificate sets it apart.
        for (const char* name : {"servant", "mgr", "job", "rogue", "unnamed"})
            Host(name, "tls_ca_file = " + certs + "/ca.pem\ntls_key_file = " + certs + "/" + name +
                           ".pem\n");
        // These two roots have no TLS settings at all. The nocert host gets TLS from ORB options
        // passed with the call; plain stays without it.
        Host("plain", "");
        Host("nocert", "");
        m_ca = certs + "/ca.pem";
    }
    void TearDown() override
    {
        // A pid of -1 would make kill signal every process the user may signal, so the initial
        // value and the one ServerEnded leaves must not get past this test.
        if (m_server > 0)
        {
            ::kill(m_server, SIGKILL);
            ::waitpid(m_server, nullptr, 0);
        }
        if (!m_dir.empty())
        {
            EXPECT_EQ(0, std::system(("rm -rf '" + m_dir + "'").c_str()));
        }
    }

    // A host root with its services.cfg.
    void Host(const std::string& a_name, const std::string& a_services)
    {
        zyn_Directories d;
        d.SetRoot(m_dir + "/" + a_name);
        for (const cmn_Path* p : {&d.etc, &d.log, &d.dbg, &d.lock, &d.tmp})
            cmn_CreatePath(*p, 0700);
        // The temporary stream closes at the end of the statement, so the file is complete before
        // a servant or caller starts.
        std::ofstream((d.etc + "services.cfg").Str()) << a_services;
    }
    std::string Root(const std::string& a_name) const { return m_dir + "/" + a_name; }
    std::string Events(const std::string& a_host) const
    {
        zyn_Directories d;
        d.SetRoot(Root(a_host));
        return ReadFile((d.log + "tlx_events.log").Str());
    }

    // Starts the servant on host a_host; waits for its reference.
    void Serve(const std::string& a_host, const std::string& a_endpoint = "")
    {
        m_ior = m_dir + "/servant.ior";
        m_server = ::fork();
        ASSERT_GE(m_server, 0);
        if (m_server == 0)
        {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::setenv("TLX_ROOT", Root(a_host).c_str(), 1);
            // An endpoint inherited from the environment of the test run would otherwise decide
            // where the servant listens.
            if (a_endpoint.empty())
                ::unsetenv("TLX_ORB_ENDPOINT");
            else
                ::setenv("TLX_ORB_ENDPOINT", a_endpoint.c_str(), 1);
            const std::string err = m_dir + "/servant.err";
            std::freopen(err.c_str(), "w", stderr);
            ::execl(TLX_TLS_PEER, TLX_TLS_PEER, "serve", m_ior.c_str(), nullptr);
            ::_exit(127);
        }
        // There is no time limit: the wait ends when the reference file appears, or when waitpid
        // stops returning 0 because the servant has ended.
        for (;;)
        {
            if (std::ifstream(m_ior).good())
                return;
            int status = 0;
            ASSERT_EQ(::waitpid(m_server, &status, WNOHANG), 0)
                << "the servant ended: " << ReadFile(m_dir + "/servant.err");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // One call from host a_host; its printed outcome.
    std::string Call(const std::string& a_host, const std::string& a_op,
                     const std::string& a_extra = "")
    {
        const std::string out = m_dir + "/call.out";
        // a_extra stands unquoted so that it can carry several arguments with quotes of their own,
        // as the nocert options do.
        const std::string cmd = "env -u TLX_ORB_ENDPOINT TLX_ROOT='" + Root(a_host) + "' '" +
                                TLX_TLS_PEER + "' call '" + m_ior + "' " + a_op + " " + a_extra +
                                " >'" + out + "' 2>'" + out + ".err'";
        // The caller process has to exit with 0 for refused and failed calls too; the tests judge
        // the outcome by the printed text.
        EXPECT_EQ(0, std::system(cmd.c_str())) << ReadFile(out) << ReadFile(out + ".err");
        return ReadFile(out);
    }
    bool ServerEnded()
    {
        int status = 0;
        // This waits until the servant exits, so it belongs after a Remove call. Ending by a
        // signal counts as failure.
        const bool ended = ::waitpid(m_server, &status, 0) == m_server && WIFEXITED(status) &&
                           WEXITSTATUS(status) == 0;
        m_server = -1;
        return ended;
    }

    std::string m_dir;
    std::string m_ca;
    std::string m_ior;
    pid_t m_server = -1;
};

TEST_F(TLSTest, TheRoleOfTheCertificateDecidesAndOthersDoNotGetThrough)
{
    Serve("servant");
    EXPECT_NE(ReadFile(m_ior).find("IOR:"), std::string::npos);
    // The options name an authority to check the servant against but no key file, so the caller
    // speaks TLS and has no certificate to show.
    const std::string nocert =
        "-ORBsslCAFile '" + m_ca + "' -ORBclientTransportRule '* ssl' -ORBsslVerifyMode peer,fail";
    // The order matters, because all cases share one servant and its count of debug calls. The
    // first management call makes it 1, and the refused job call does not add to it; of the later
    // StartDebug calls only the one with the tlx-rm secret arrives, so the last case expects 2.
    const struct
    {
        const char* what;
        const char* host;
        const char* op;
        std::string extra;
        const char* expected; // the outcome starts so
    } cases[] = {
        {"management calls the key operation", "mgr", "StartDebug", "", "answered: StartDebug"},
        {"a job calls it", "job", "StartDebug", "",
         "refused: 22 The role job may not call StartDebug from giop:ssl:127.0.0.1:"},
        {"a job calls another operation", "job", "GetVersion", "", "answered: debug calls=1"},
        {"a certificate that names no role", "unnamed", "GetVersion", "",
         "refused: 22 A caller without a certificate of a system role (\"\") may not call "
         "GetVersion from giop:ssl:127.0.0.1:"},
        {"a certificate of another authority", "rogue", "StartDebug", "", "broker: CORBA::"},
        {"TLS without a certificate", "nocert", "StartDebug", nocert, "broker: CORBA::"},
        {"plain IIOP", "plain", "StartDebug", "", "broker: CORBA::"},
        {"a secret for the cloud agent not sent to the servant", "mgr", "StartDebug", "cloud-agent",
         "broker: CORBA::"},
        {"a secret for the servant's role sent", "mgr", "StartDebug", "tlx-rm",
         "answered: StartDebug"},
        {"only the two calls of management arrived", "job", "GetVersion", "",
         "answered: debug calls=2"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::string got = Call(c.host, c.op, c.extra);
        // rfind from position 0 matches only at the start, which leaves the changing port after
        // the address out of the comparison.
        EXPECT_EQ(got.rfind(c.expected, 0), 0u) << got;
    }
    // A failed call names the peer by its SSL address.
    const std::string plain = Call("plain", "GetVersion");
    EXPECT_NE(plain.find("on the component at giop:ssl:127.0.0.1:"), std::string::npos) << plain;
    EXPECT_EQ(plain.find("127.0.0.1:0"), std::string::npos) << plain;
    // Each refusal is an event of the servant's host; the secret's, of the caller's.
    EXPECT_NE(Events("servant").find("The role job may not call StartDebug"), std::string::npos)
        << Events("servant");
    EXPECT_NE(Events("mgr").find("StartDebug not sent to giop:ssl:127.0.0.1:"), std::string::npos)
        << Events("mgr");
    // The servant's certificate names tlx-rm, so a caller whose secret is meant for cloud-agent
    // withholds the call and logs that on its own host.
    EXPECT_NE(Events("mgr").find("names the role \"tlx-rm\", not cloud-agent"), std::string::npos)
        << Events("mgr");
    EXPECT_EQ(Call("mgr", "Remove").rfind("answered: Remove", 0), 0u);
    EXPECT_TRUE(ServerEnded());
}

TEST_F(TLSTest, WithoutTLSBeyondLoopbackTheBrokerSaysSo)
{
    Serve("plain", "giop:tcp::");
    // Plain TCP is still answered here; listening beyond loopback is only logged as an event.
    EXPECT_EQ(Call("plain", "GetVersion").rfind("answered: ", 0), 0u);
    EXPECT_NE(Events("plain").find("The broker listens on giop:tcp:: beyond loopback without TLS"),
              std::string::npos)
        << Events("plain");
    EXPECT_EQ(Events("plain").find("The broker listens on giop:tcp:127.0.0.1:"), std::string::npos);
    EXPECT_EQ(Call("plain", "Remove").rfind("answered: Remove", 0), 0u);
    EXPECT_TRUE(ServerEnded());
}

} // namespace
