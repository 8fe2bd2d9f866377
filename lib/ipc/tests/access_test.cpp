// Who may call: the verdicts of the access table with and without TLS, the host checks on the
// connection's peer address, and the names of broker addresses.
#include <gtest/gtest.h>

#include <fstream>

#include "cmn.h"
#include "ipc_access.h"
#include "ipc_security.h"
#include "tlx_test_tmp.h"

namespace
{

// A host root of its own, with its etc directory, for the test's services.cfg.
class HostRoot
{
public:
    // The initializers copy the directories in force before the body points g_cmn.dirs at the new
    // root. After SetRoot the old values could no longer be saved.
    HostRoot() : m_saved(g_cmn.dirs), m_dir(tlx_TestTempDir("tlx_ipc_access."))
    {
        g_cmn.dirs.SetRoot(m_dir);
        cmn_CreatePath(g_cmn.dirs.etc, 0755);
    }
    // The saved directories go back first, so nothing resolves a path under a tree that is being
    // deleted. A failed removal marks the test as failed without throwing from the destructor.
    ~HostRoot()
    {
        g_cmn.dirs = m_saved;
        if (std::system(("rm -rf '" + m_dir + "'").c_str()) != 0)
        {
            ADD_FAILURE() << "cannot remove " << m_dir;
        }
    }
    const std::string& Dir() const { return m_dir; }

private:
    zyn_Directories m_saved;
    std::string m_dir;
};

// Builds a caller from outside the process; a default ipc_Caller stands for one inside it. a_tls
// says whether the role counts as verified, so a role with a_tls false plays an unverified
// certificate.
ipc_Caller Remote(const std::string& a_ip, const std::string& a_role = "", bool a_tls = false)
{
    ipc_Caller c;
    c.remote = true;
    c.ip = a_ip;
    // An unknown peer has neither ip nor address. Otherwise the address always reads giop:tcp with
    // port 4000, on TLS too, and the expected refusal texts repeat it.
    c.address = a_ip.empty() ? "" : "giop:tcp:" + a_ip + ":4000";
    c.role = a_role;
    c.tls = a_tls;
    return c;
}

class Access : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Each row gives an operation, the roles that may call it as a bit mask, and flags. Remove
        // accepts two roles; only ShowKey carries the flag that the host checks without TLS depend
        // on.
        ipc_Access::SetRules({{"ShowKey", ipc_ROLE_MGR, ipc_ACC_KEYS},
                              {"RegisterDaemon", ipc_ROLE_BEA, 0},
                              {"Remove", ipc_ROLE_MGR | ipc_ROLE_SVC, 0}});
    }
    void TearDown() override
    {
        // The TLS switch and the rules are static and outlive the fixture, so both are put back
        // for the tests that run later in this process.
        ipc_Access::SetTLS(false);
        ipc_Access::SetRules({});
    }
    // Opening the stream truncates the file, so each call replaces all settings. The temporary
    // stream closes at the end of the statement, which puts the text on disk before the next
    // check.
    void Services(const std::string& a_text)
    {
        std::ofstream((g_cmn.dirs.etc + "services.cfg").Str()) << a_text;
    }
    HostRoot m_root;
};

TEST_F(Access, WithoutTLSKeysAnswerOnlyThisHostAndTheKeyHosts)
{
    Services("key_hosts = 10.77.0.5,192.0.2.9\n");
    const struct
    {
        const char* what;
        ipc_Caller caller;
        const char* op;
        bool allowed;
    } cases[] = {
        {"in the process", ipc_Caller(), "ShowKey", true},
        {"loopback", Remote("127.0.0.1"), "ShowKey", true},
        {"IPv6 loopback", Remote("::1"), "ShowKey", true},
        {"another host", Remote("10.77.0.6"), "ShowKey", false},
        {"a key host", Remote("10.77.0.5"), "ShowKey", true},
        {"the other key host", Remote("192.0.2.9"), "ShowKey", true},
        {"a key host mapped into IPv6", Remote("::ffff:10.77.0.5"), "ShowKey", true},
        {"an unknown peer", Remote(""), "ShowKey", false},
        {"another host, an operation without keys", Remote("10.77.0.6"), "Remove", true},
        {"another host, an operation not in the table", Remote("10.77.0.6"), "GetVersion", true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::string verdict = ipc_Access::Check(c.op, c.caller);
        // An empty verdict means allowed; any other text is the reason for the refusal and is
        // printed when the expectation fails.
        EXPECT_EQ(verdict.empty(), c.allowed) << verdict;
        if (!c.allowed)
        {
            EXPECT_NE(verdict.find(std::string("may not call ") + c.op), std::string::npos);
        }
    }
    Services("");
    EXPECT_FALSE(ipc_Access::Check("ShowKey", Remote("10.77.0.5")).empty());
}

TEST_F(Access, OnTLSTheCertificatesRoleDecidesPerOperation)
{
    ipc_Access::SetTLS(true);
    const struct
    {
        const char* what;
        ipc_Caller caller;
        const char* op;
        const char* refusal; // "" when allowed
    } cases[] = {
        {"management reads a key", Remote("10.0.0.2", "management", true), "ShowKey", ""},
        {"a job reads a key", Remote("127.0.0.1", "job", true), "ShowKey",
         "The role job may not call ShowKey from giop:tcp:127.0.0.1:4000."},
        {"an agent registers", Remote("10.0.0.2", "tlx-bea", true), "RegisterDaemon", ""},
        {"a cloud agent registers", Remote("10.0.0.2", "cloud-agent", true), "RegisterDaemon",
         "The role cloud-agent may not call RegisterDaemon from giop:tcp:10.0.0.2:4000."},
        {"the service daemon removes", Remote("10.0.0.2", "service", true), "Remove", ""},
        {"a job removes", Remote("10.0.0.2", "job", true), "Remove",
         "The role job may not call Remove from giop:tcp:10.0.0.2:4000."},
        {"any role, an operation not in the table", Remote("10.0.0.2", "naming", true),
         "GetVersion", ""},
        {"no certificate, loopback", Remote("127.0.0.1"), "GetVersion",
         "A caller without a certificate of a system role (\"\") may not call GetVersion from "
         "giop:tcp:127.0.0.1:4000."},
        {"a role the system does not know", Remote("10.0.0.2", "admin", true), "GetVersion",
         "A caller without a certificate of a system role (\"admin\") may not call GetVersion "
         "from giop:tcp:10.0.0.2:4000."},
        {"an unverified certificate", Remote("10.0.0.2", "management", false), "ShowKey",
         "A caller without a certificate of a system role (\"management\") may not call ShowKey "
         "from giop:tcp:10.0.0.2:4000."},
        {"in the process", ipc_Caller(), "ShowKey", ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // The whole text is compared, so the wording, the quoted role and the address are all part
        // of what is tested.
        EXPECT_EQ(ipc_Access::Check(c.op, c.caller), c.refusal);
    }
}

TEST(AccessNames, RolesAndAddresses)
{
    EXPECT_STREQ(ipc_RoleName(ipc_ROLE_CLOUD), "cloud-agent");
    // A name belongs to a single role bit; a mask of two roles has none.
    EXPECT_STREQ(ipc_RoleName(ipc_ROLE_CLOUD | ipc_ROLE_MGR), "");
    // Walks the bits upward from 1 and stops at the first one outside ipc_ROLE_ALL. It reaches
    // every role only while the role bits have no gap: a mask of 7 tests 1, 2 and 4, but a mask of
    // 5 would stop after 1.
    for (uint32_t bit = 1; bit & ipc_ROLE_ALL; bit <<= 1)
    {
        EXPECT_EQ(ipc_RoleByName(ipc_RoleName(bit)), bit);
    }
    EXPECT_EQ(ipc_RoleByName(""), 0u);
    // The trailing space must make the name unknown, since role names are matched exactly and not
    // trimmed.
    EXPECT_EQ(ipc_RoleByName("tlx-rm "), 0u);
    const struct
    {
        const char* address;
        const char* host;
    } cases[] = {
        {"giop:tcp:10.20.0.12:31010", "10.20.0.12"},
        {"giop:ssl:10.20.0.12:31010", "10.20.0.12"},
        {"giop:tcp:[fd00::12]:7", "fd00::12"},
        {"giop:tcp:[::ffff:10.1.2.3]:7", "10.1.2.3"},
        {"giop:tcp:127.0.0.1:", "127.0.0.1"},
        {"giop:tcp:[fd00::12", ""},
        {"giop:unix:/tmp/x", ""},
        {"", ""},
    };
    // Brackets are taken off an IPv6 host, and an IPv4 address mapped into IPv6 comes out as plain
    // IPv4. An empty port is accepted, but an unclosed bracket or another transport yields "",
    // which the client check treats as not local.
    for (const auto& c : cases)
    {
        EXPECT_EQ(ipc_AddressHost(c.address), c.host) << c.address;
    }
}

TEST(AccessHosts, APeerAddressBelongsToTheHostItNames)
{
    EXPECT_TRUE(ipc_HostIsLocal("127.0.0.1"));
    EXPECT_TRUE(ipc_HostIsLocal("localhost"));
    EXPECT_FALSE(ipc_HostIsLocal("192.0.2.1"));
    EXPECT_FALSE(ipc_HostIsLocal("no-such-host.invalid"));
    EXPECT_TRUE(ipc_AddressOfHost("127.0.0.1", "localhost"));
    // A loopback peer must also count as this host under the machine's own name; localhost steps
    // in when that name is not known.
    EXPECT_TRUE(ipc_AddressOfHost("127.0.0.1",
                                  g_cmn.si.hostName.empty() ? "localhost" : g_cmn.si.hostName));
    // Equal addresses match even when they are not local, while loopback must not pass for another
    // host.
    EXPECT_TRUE(ipc_AddressOfHost("192.0.2.1", "192.0.2.1"));
    EXPECT_FALSE(ipc_AddressOfHost("192.0.2.2", "192.0.2.1"));
    EXPECT_FALSE(ipc_AddressOfHost("127.0.0.1", "192.0.2.1"));
    EXPECT_FALSE(ipc_AddressOfHost("192.0.2.1", "localhost"));
    EXPECT_FALSE(ipc_AddressOfHost("127.0.0.1", "no-such-host.invalid"));
    EXPECT_FALSE(ipc_AddressOfHost("", "localhost"));
}

TEST(AccessSettings, TLSNeedsBothFilesThatCanBeRead)
{
    HostRoot root;
    const std::string cfg = (g_cmn.dirs.etc + "services.cfg").Str();
    const std::string ca = root.Dir() + "/ca.pem";
    // Any content will do, because the settings check only opens the file and does not parse a
    // certificate.
    std::ofstream(ca) << "x";
    // No services.cfg exists yet, so both file settings are empty; that means TLS is off and is
    // not an error.
    EXPECT_FALSE(ipc_ReadTLSSettings().On());
    std::ofstream(cfg) << "tls_ca_file = " << ca << "\n";
    // One of the two settings without the other throws, so a half-finished configuration cannot
    // fall back to running without TLS.
    EXPECT_THROW(ipc_ReadTLSSettings(), zyn_Error);
    std::ofstream(cfg) << "tls_ca_file = " << ca << "\ntls_key_file = " << root.Dir() << "/none\n";
    // Both settings are present now, but the key path names a file that does not exist, so opening
    // it fails.
    EXPECT_THROW(ipc_ReadTLSSettings(), zyn_Error);
    std::ofstream(cfg) << "tls_ca_file = " << ca << "\ntls_key_file = " << ca << "\n";
    ipc_TLSSettings t = ipc_ReadTLSSettings();
    EXPECT_TRUE(t.On());
    // The file sets no tls_verify, so the default is filled in.
    EXPECT_EQ(t.verify, "peer,fail");
    std::string endpoint = "giop:tcp:10.0.0.1:31000-31009";
    // The endpoint is passed by reference and rewritten in place: only the leading giop:tcp:
    // changes, and the host and port range stay. The call also sets static sslContext fields for
    // the whole process.
    const std::vector<std::string> args = ipc_TLSArgs(t, endpoint);
    EXPECT_EQ(endpoint, "giop:ssl:10.0.0.1:31000-31009");
    const std::vector<std::string> expected = {
        "-ORBsslCAFile",           ca,          "-ORBsslKeyFile",          ca,
        "-ORBsslVerifyMode",       "peer,fail", "-ORBserverTransportRule", "* ssl",
        "-ORBclientTransportRule", "* ssl"};
    EXPECT_EQ(args, expected);
    // A daemon's own key file comes before the host's.
    const std::string own = root.Dir() + "/rm.pem";
    std::ofstream(own) << "x";
    std::ofstream(cfg) << "tls_ca_file = " << ca << "\nrm_tls_key_file = " << own
                       << "\ntls_key_file = " << ca << "\n";
    // Three lookups on one file: a daemon setting that is present wins, one that is missing falls
    // back to tls_key_file, and no setting name at all goes straight to tls_key_file.
    EXPECT_EQ(ipc_ReadTLSSettings("rm_tls_key_file").keyFile, own);
    EXPECT_EQ(ipc_ReadTLSSettings("bea_tls_key_file").keyFile, ca);
    EXPECT_EQ(ipc_ReadTLSSettings().keyFile, ca);
}

} // namespace
