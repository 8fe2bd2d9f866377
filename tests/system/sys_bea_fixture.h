#pragma once
// The frame of the agent's process tests: a naming service, a temporary root, a service-daemon
// stand-in that starts tlx-bea, and the resource manager's servant in a process of its own
// (tlx-sys-rmhost). On mutual TLS (TLX_TEST_TLS=job: the test process is the job) the service
// daemon is a process of its own with the service's certificate (tlx-peer-job --part service),
// and the operator's calls are tlx-rm-client's with a management certificate.

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmn.h"
#include "i_bea.h"
#include "i_rm.h"
#include "ipc_corba.h"
#include "peer_script.h"
#include "peer_service.h"
#include "sys_process.h"
#include "tlx_naming_fixture.h"
#include "tlx_test_tmp.h"

inline constexpr unsigned c_timeout = 120;
// The programs of the service daemon and the operator on TLS, in the test programs that run so.
#if defined(TLX_PEER_JOB_PATH) && defined(TLX_RM_CLIENT_PATH)
inline const char* const c_serviceProgram = TLX_PEER_JOB_PATH;
inline const char* const c_operatorProgram = TLX_RM_CLIENT_PATH;
#else
inline const char* const c_serviceProgram = nullptr;
inline const char* const c_operatorProgram = nullptr;
#endif
inline const char* const c_probePath = "TLX/test/rmprobe";

class sys_BeaFixture : public tlx_NamingFixture
{
protected:
    void SetUp() override
    {
        tlx_NamingFixture::SetUp();
        m_root = tlx_TestTempDir("tlx_bea_proc.");
        ASSERT_FALSE(m_root.empty());
        if (tlx_TestTLS::On())
        {
            StartServiceProcess();
            return;
        }
        m_svc = new peer_Service_i(m_svcScript);
        PortableServer::ObjectId_var id = RootPoa()->activate_object(m_svc);
        CORBA::Object_var svcRef = RootPoa()->id_to_reference(id);
        Bind(ipc_Corba::PathSvc("dh"), svcRef);
        peer_Service_i::Program bea;
        bea.path = TLX_BEA_PATH;
        bea.trailingArgs = {"--no-daemon"};
        bea.env = Env();
        bea.env["TLX_HOSTNAME"] = "dh";
        bea.outFile = m_root + "/bea.out";
        m_svc->SetProgram(tlx::i_ZYNBEA, bea);
        m_beaProgram = bea;
    }
    // An environment setting of the agents started from now on; their output goes to a_outFile
    // below the root.
    void SetAgentSetting(const std::string& a_name, const std::string& a_value,
                         const std::string& a_outFile)
    {
        ASSERT_NE(m_svc, nullptr) << "agent settings need the service daemon in the test";
        m_beaProgram.env[a_name] = a_value;
        m_beaProgram.outFile = m_root + "/" + a_outFile;
        m_svc->SetProgram(tlx::i_ZYNBEA, m_beaProgram);
    }
    void TearDown() override
    {
        m_host.reset();
        StopServiceProcess();
        if (m_svc != nullptr)
        {
            m_svc->KillAll();
            PortableServer::ObjectId_var id = RootPoa()->servant_to_id(m_svc);
            RootPoa()->deactivate_object(id);
            m_svc->_remove_ref();
        }
        const std::string cmd = "rm -rf '" + m_root + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    // The processes' environment; TLX_DEBUG of the test's own environment passes on, so a
    // failing road can be traced.
    std::map<std::string, std::string> Env() const
    {
        std::map<std::string, std::string> env = {{"TLX_ROOT", m_root},
                                                  {"TLX_HOSTNAME", "rmhost"},
                                                  {"TLX_NAMING", Naming().Corbaloc()},
                                                  {"TLX_ORB_ENDPOINT", "giop:tcp:127.0.0.1:"},
                                                  {"TLX_RESOLVE_WAIT", "30"}};
        for (const char* name : {"TLX_DEBUG", "TLX_DEBUG_FILE"})
        {
            if (const char* v = std::getenv(name))
                env[name] = v;
        }
        return env;
    }
    std::string Output() const
    {
        return sys_ReadFile(m_root + "/host.out") + sys_ReadFile(m_root + "/host.err") +
               sys_ReadFile(m_root + "/bea.out") + sys_ReadFile(m_root + "/bea2.out") +
               sys_ReadFile(m_root + "/svc.out") +
               sys_ReadFile(m_root + "/var/opt/tlx/log/tlx-bea.out") +
               sys_ReadFile(m_root + "/var/opt/tlx/log/tlx_events.log");
    }
    bool StartHost(tlx::i_ResourceManager_var& a_rm)
    {
        std::map<std::string, std::string> env = Env();
        env.insert(m_hostEnv.begin(), m_hostEnv.end());
        m_host = std::make_unique<sys_Process>(TLX_SYS_RMHOST_PATH, std::vector<std::string>{}, env,
                                               m_root + "/host.out", m_root + "/host.err");
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(c_timeout);
        while (std::chrono::steady_clock::now() < end && m_host->IsRunning())
        {
            try
            {
                CORBA::Object_var probe = Resolve(c_probePath);
                CORBA::Object_var rm = Resolve(ipc_Corba::PathRM());
                a_rm = tlx::i_ResourceManager::_narrow(rm);
                if (!probe->_non_existent() && !a_rm->_non_existent())
                    return true;
            }
            catch (const CORBA::Exception&)
            {
                // not registered yet
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    // Removes the resource manager; true when it and every agent ended with status 0.
    bool RemoveAndWait(tlx::i_ResourceManager_ptr a_rm)
    {
        if (m_svc == nullptr)
            return RemoveAndWaitOnTLS();
        try
        {
            a_rm->Remove();
        }
        catch (const CORBA::Exception&)
        {
            // the resource manager may end before it answers
        }
        int status = -1;
        if (!m_host->Wait(c_timeout, status) || !m_svc->WaitAllEnded(c_timeout))
        {
            ADD_FAILURE() << "a process did not end\n" << Output();
            return false;
        }
        bool clean = status == 0;
        for (const auto& c : m_svc->Children())
            clean = clean && c.status == 0;
        EXPECT_TRUE(clean) << "resource manager " << status << "\n" << Output();
        return clean;
    }
    // Runs tlx-bea with a_args in the foreground; its exit status.
    int RunBea(const std::vector<std::string>& a_args)
    {
        sys_Process p(TLX_BEA_PATH, a_args, Env(), m_root + "/run.out", m_root + "/run.err");
        int status = -1;
        EXPECT_TRUE(p.Wait(c_timeout, status));
        return status;
    }

    // The agents the service daemon started.
    size_t AgentsStarted() const
    {
        return m_svc != nullptr ? m_svc->Children().size() : Count("service daemon: start ");
    }

    std::string m_root;
    peer_Script m_svcScript;
    peer_Service_i* m_svc = nullptr;
    peer_Service_i::Program m_beaProgram;
    std::unique_ptr<sys_Process> m_host;
    // Settings of the resource manager's process only.
    std::map<std::string, std::string> m_hostEnv;

private:
    // A root beside the test's whose programs hold certificate a_cert.
    std::string SideRoot(const std::string& a_name, const std::string& a_cert) const
    {
        zyn_Directories d;
        d.SetRoot(m_root + "/" + a_name);
        for (const cmn_Path* p : {&d.etc, &d.log, &d.dbg})
            cmn_CreatePath(*p, 0700);
        std::ofstream((d.etc + "services.cfg").Str()) << tlx_TestTLS::Services(a_cert);
        return m_root + "/" + a_name;
    }
    // The service daemon on TLS; the agents it starts run with the test's root, whose services.cfg
    // names the daemons' certificates.
    void StartServiceProcess()
    {
        zyn_Directories d;
        d.SetRoot(m_root);
        cmn_CreatePath(d.etc, 0700);
        // The agents' output goes to the log directory.
        cmn_CreatePath(d.log, 0755);
        std::ofstream((d.etc + "services.cfg").Str()) << tlx_TestTLS::Services(tlx_TestTLS::Role());
        ASSERT_NE(c_serviceProgram, nullptr) << "this test program does not run on TLS";
        std::map<std::string, std::string> env = Env();
        env["TLX_ROOT"] = SideRoot("service", "service");
        env["TLX_HOSTNAME"] = "dh";
        env["TLX_SHMEM_RECALL"] = "no";
        m_svcProcess = std::make_unique<sys_Process>(
            c_serviceProgram,
            std::vector<std::string>{"--part", "service", "--bea", TLX_BEA_PATH, "--agent-root",
                                     m_root},
            env, m_root + "/svc.out", m_root + "/svc.out");
        m_operatorRoot = SideRoot("operator", "management");
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(c_timeout);
        while (std::chrono::steady_clock::now() < end && m_svcProcess->IsRunning())
        {
            try
            {
                CORBA::Object_var svc = Resolve(ipc_Corba::PathSvc("dh"));
                return;
            }
            catch (const CORBA::Exception&)
            {
                // not registered yet
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        FAIL() << "the service daemon did not register\n" << sys_ReadFile(m_root + "/svc.out");
    }
    // SIGTERM: the service daemon ends the agents still running, then itself.
    void StopServiceProcess()
    {
        if (!m_svcProcess)
            return;
        ::kill(m_svcProcess->Pid(), SIGTERM);
        int status = -1;
        if (!m_svcProcess->Wait(c_timeout, status))
            m_svcProcess->Kill();
        m_svcProcess.reset();
    }
    // Lines of the service daemon's output that hold a_text.
    size_t Count(const std::string& a_text) const
    {
        const std::string out = sys_ReadFile(m_root + "/svc.out");
        size_t n = 0;
        for (size_t at = out.find(a_text); at != std::string::npos; at = out.find(a_text, at + 1))
            ++n;
        return n;
    }
    // Remove as the operator; then every agent the service daemon started must end, each with
    // status 0, as its reaper says.
    bool RemoveAndWaitOnTLS()
    {
        std::map<std::string, std::string> env = Env();
        env["TLX_ROOT"] = m_operatorRoot;
        sys_Process client(c_operatorProgram, {"remove"}, env, m_root + "/operator.out",
                           m_root + "/operator.out");
        int status = -1;
        if (!client.Wait(c_timeout, status) || !m_host->Wait(c_timeout, status))
        {
            ADD_FAILURE() << "a process did not end\n"
                          << sys_ReadFile(m_root + "/operator.out") << Output();
            return false;
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(c_timeout);
        while (Count(" ended with status ") < Count("service daemon: start ") &&
               std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const size_t ended = Count(" ended with status ");
        EXPECT_EQ(ended, Count("service daemon: start ")) << Output();
        const bool clean = status == 0 && ended == Count(" ended with status 0\n");
        EXPECT_TRUE(clean) << "resource manager " << status << "\n" << Output();
        return clean && ended == Count("service daemon: start ");
    }

    std::unique_ptr<sys_Process> m_svcProcess;
    std::string m_operatorRoot;
};
