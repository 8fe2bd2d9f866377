// The road over two hosts: a master host (naming service, management-daemon stand-in, tlx-rm)
// and a drive host (tgtd library, library agent, job with its service-daemon stand-in, tlx-bea
// daemons) in two network namespaces joined by a veth pair, each with its own host name, root
// and broker address (two_hosts_road.sh runs them and checks the sockets). The hosts'
// configuration is written here as an installer would: services.cfg and the system
// configuration in each host's root.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <regex>

#include "cfg_records.h"
#include "cmn.h"
#include "pf_file.h"
#include "sys_process.h"
#include "tlx_test_tmp.h"

namespace
{

// Seconds for the whole road, within the test's own time-out, so that a hung road still shows its
// output; only a hung process reaches it.
const unsigned c_timeout = TLX_TEST_TIMEOUT_S > 60 ? TLX_TEST_TIMEOUT_S - 40 : 30;

class TwoHostsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "network namespaces need root";
        m_work = tlx_TestTempDir("tlx_two_hosts.");
        ASSERT_FALSE(m_work.empty());
    }
    void TearDown() override
    {
        if (!m_work.empty())
        {
            EXPECT_EQ(std::system(("rm -rf '" + m_work + "'").c_str()), 0);
        }
    }

    // A host's root: the directories, the system configuration and services.cfg.
    std::string Root(const std::string& a_name, const std::string& a_host,
                     const std::string& a_services)
    {
        const std::string root = m_work + "/" + a_name;
        zyn_Directories d;
        d.SetRoot(root);
        for (const cmn_Path* p : {&d.etc, &d.log, &d.dbg, &d.cfgSys, &d.diskbuf, &d.db, &d.lock})
            cmn_CreatePath(*p, 0755);
        pf_File file;
        cfg_Server().Revert(file, "test");
        file.Write(d.cfgSys + "latest");
        std::ofstream((d.etc + "services.cfg").Str()) << "hostname = " << a_host << "\n"
                                                      << a_services;
        return root;
    }

    // Runs the road in a_mode with the two hosts' services.cfg entries; the script's status.
    int Run(const std::string& a_mode, const std::string& a_master, const std::string& a_drive)
    {
        const std::string master = Root("master", "tlxmaster", a_master);
        const std::string drive = Root("drive", "tlxdrive", a_drive);
        const std::string work = m_work + "/work";
        cmn_CreatePath(work, 0755);
        sys_Process p("/bin/bash", {TLX_TWO_HOSTS_SCRIPT, a_mode, master, drive, work},
                      {{"TLX_OMNINAMES", TLX_OMNINAMES_PATH},
                       {"TLX_RM", TLX_RM_PATH},
                       {"TLX_RM_CLIENT", TLX_RM_CLIENT_PATH},
                       {"TLX_BEA", TLX_BEA_PATH},
                       {"TLX_PEER_LA", TLX_PEER_LA_PATH},
                       {"TLX_PEER_JOB", TLX_PEER_JOB_PATH},
                       {"TLX_MAKE_CERTS", TLX_MAKE_CERTS_PATH},
                       {"TLX_OMNISSL", TLX_OMNISSL_PATH}},
                      m_work + "/road.out", m_work + "/road.err");
        int status = -1;
        if (!p.Wait(c_timeout, status))
        {
            // The script's clean-up ends what it started.
            ::kill(p.Pid(), SIGTERM);
            p.Wait(120, status);
            ADD_FAILURE() << "the road did not end in " << c_timeout << " s";
        }
        m_output = sys_ReadFile(m_work + "/road.out") + sys_ReadFile(m_work + "/road.err");
        for (const char* f : {"job.out", "rm.out", "la.out", "mif.out", "svc.out", "seed.out"})
            m_logs += std::string("--- ") + f + "\n" + sys_ReadFile(work + "/" + f);
        m_logs += "--- agents\n" + sys_ReadFile(drive + "/var/opt/tlx/log/tlx-bea.out") +
                  sys_ReadFile(drive + "/var/opt/tlx/log/tlx-bea-shm.out");
        return status;
    }
    // The callers' script of access_hosts.sh against a master host with a_master's services.cfg.
    int RunAccess(const std::string& a_master)
    {
        const std::string master = Root("master", "tlxkeys", a_master);
        const std::string work = m_work + "/work";
        cmn_CreatePath(work, 0755);
        sys_Process p("/bin/bash", {TLX_ACCESS_SCRIPT, master, work},
                      {{"TLX_OMNINAMES", TLX_OMNINAMES_PATH},
                       {"TLX_RM", TLX_RM_PATH},
                       {"TLX_RM_CLIENT", TLX_RM_CLIENT_PATH},
                       {"TLX_TLS_PEER", TLX_TLS_PEER_PATH}},
                      m_work + "/road.out", m_work + "/road.err");
        int status = -1;
        if (!p.Wait(c_timeout, status))
        {
            ::kill(p.Pid(), SIGTERM);
            p.Wait(120, status);
            ADD_FAILURE() << "the callers did not end in " << c_timeout << " s";
        }
        m_output = sys_ReadFile(m_work + "/road.out") + sys_ReadFile(m_work + "/road.err");
        for (const char* f : {"rm.out", "mif.out", "call.out"})
            m_logs += std::string("--- ") + f + "\n" + sys_ReadFile(work + "/" + f);
        return status;
    }
    // The attacks of access_tls.sh on a resource manager on mutual TLS (loopback).
    int RunTLS()
    {
        const std::string rm = Root("rm", "tlxtls", "");
        const std::string rogue = Root("rogue-rm", "tlxtls", "");
        const std::string work = m_work + "/work";
        cmn_CreatePath(work, 0755);
        sys_Process p("/bin/bash", {TLX_ACCESS_TLS_SCRIPT, rm, rogue, work},
                      {{"TLX_OMNINAMES", TLX_OMNINAMES_PATH},
                       {"TLX_RM", TLX_RM_PATH},
                       {"TLX_RM_CLIENT", TLX_RM_CLIENT_PATH},
                       {"TLX_MAKE_CERTS", TLX_MAKE_CERTS_PATH},
                       {"TLX_OMNISSL", TLX_OMNISSL_PATH},
                       {"TLX_PEER_CLOUD", TLX_PEER_CLOUD_PATH}},
                      m_work + "/road.out", m_work + "/road.err");
        int status = -1;
        if (!p.Wait(c_timeout, status))
        {
            ::kill(p.Pid(), SIGTERM);
            p.Wait(120, status);
            ADD_FAILURE() << "the attacks did not end in " << c_timeout << " s";
        }
        m_output = sys_ReadFile(m_work + "/road.out") + sys_ReadFile(m_work + "/road.err");
        for (const char* f :
             {"rm.out", "rogue-rm.out", "mif.out", "roguecloud.out", "call.out", "call.err"})
            m_logs += std::string("--- ") + f + "\n" + sys_ReadFile(work + "/" + f);
        return status;
    }
    // The script's verdict: skipped when namespaces cannot be made, else passed.
    void Expect(int a_status)
    {
        if (a_status == 77)
            GTEST_SKIP() << m_output;
        std::cout << m_output;
        EXPECT_EQ(a_status, 0) << m_output << m_logs;
        EXPECT_EQ(m_output.find("FAILED"), std::string::npos) << m_output;
        EXPECT_NE(m_output.find("removed"), std::string::npos) << m_output;
    }

    std::string m_work;
    std::string m_output;
    std::string m_logs;
};

// Besides the road: from a third host without TLS a key read and a registration of the drive
// host's agent 0 are refused (the connection's address counts).
TEST_F(TwoHostsTest, EachHostsDaemonsListenOnItsPortRange)
{
    Expect(Run("range", "endpoint = giop:tcp:10.231.0.1:31000-31009\n",
               "endpoint = giop:tcp:10.231.0.2:31010-31019\n"));
}

// The same road on mutual TLS, each role in a process of its own with its certificate; from a
// third host a job's certificate reading keys, a tlx-bea certificate registering the drive
// host's agent, a certificate of another authority and plain IIOP are refused.
TEST_F(TwoHostsTest, TheRoadOnTLS)
{
    Expect(Run("tls", "endpoint = giop:tcp:10.231.0.1:31000-31009\n",
               "endpoint = giop:tcp:10.231.0.2:31010-31019\n"));
}

TEST_F(TwoHostsTest, FixedPortsWithTwoAgentsAtOnceOnTheDriveHost)
{
    Expect(Run("fixed", "endpoint = giop:tcp:10.231.0.1:\nrm_port = 31000\n",
               "endpoint = giop:tcp:10.231.0.2:\nbea_base_port = 31010\n"));
}

TEST_F(TwoHostsTest, ADriveHostOnLoopbackFailsWithTheCallAndThePeerNamed)
{
    const int status = Run("loopback", "endpoint = giop:tcp:10.231.0.1:31000-31009\n", "");
    Expect(status);
    if (IsSkipped())
        return;
    const std::regex named("calling [A-Za-z_]+ on the [a-z -]+ at giop:tcp:127\\.0\\.0\\.1:[0-9]+");
    EXPECT_TRUE(std::regex_search(m_logs, named)) << m_logs;
}

// Without TLS, the key reads and updates answer only callers whose connection comes from the
// master host or from a host of key_hosts, whatever reference or name the caller uses.
TEST_F(TwoHostsTest, KeysAnswerOnlyTheMasterHostAndTheKeyHosts)
{
    Expect(RunAccess("endpoint = giop:tcp:10.233.0.1:\n"));
}

// On mutual TLS, each attack on the resource manager is refused: a job's certificate by role
// (archive keys, cloud provider, agent registration, catalogue removal, the daemon's Remove), a
// certificate of another authority and plain IIOP at the connection, and a rogue resource
// manager with a product certificate of another role gets no call of the operator's client.
TEST_F(TwoHostsTest, OnTLSEveryAttackOnTheResourceManagerIsRefused)
{
    const int status = RunTLS();
    std::cout << m_output;
    EXPECT_EQ(status, 0) << m_output << m_logs;
    EXPECT_EQ(m_output.find("FAILED"), std::string::npos) << m_output;
    EXPECT_NE(m_output.find("access-tls: passed"), std::string::npos) << m_output;
}

} // namespace
