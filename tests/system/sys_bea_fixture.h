#pragma once
// The frame of the agent's process tests: a naming service, a temporary root, a service-daemon
// stand-in that starts tlx-bea, and the resource manager's servant in a process of its own
// (tlx-sys-rmhost).

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "i_bea.h"
#include "i_rm.h"
#include "ipc_corba.h"
#include "peer_script.h"
#include "peer_service.h"
#include "sys_process.h"
#include "tlx_naming_fixture.h"
#include "tlx_test_tmp.h"

inline constexpr unsigned c_timeout = 120;
inline const char* const c_probePath = "TLX/test/rmprobe";

class sys_BeaFixture : public tlx_NamingFixture
{
protected:
    void SetUp() override
    {
        tlx_NamingFixture::SetUp();
        m_root = tlx_TestTempDir("tlx_bea_proc.");
        ASSERT_FALSE(m_root.empty());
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
        m_beaProgram.env[a_name] = a_value;
        m_beaProgram.outFile = m_root + "/" + a_outFile;
        m_svc->SetProgram(tlx::i_ZYNBEA, m_beaProgram);
    }
    void TearDown() override
    {
        m_host.reset();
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

    std::string m_root;
    peer_Script m_svcScript;
    peer_Service_i* m_svc = nullptr;
    peer_Service_i::Program m_beaProgram;
    std::unique_ptr<sys_Process> m_host;
    // Settings of the resource manager's process only.
    std::map<std::string, std::string> m_hostEnv;
};
