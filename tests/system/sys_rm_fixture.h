#pragma once
// A process test of tlx-rm: a temporary TLX_ROOT holding the system configuration, the host's
// service-daemon and management-daemon stand-ins served from the test process, and the
// resource-manager process itself.

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cfg_records.h"
#include "cmn.h"
#include "ipc_corba.h"
#include "peer_mif.h"
#include "peer_service.h"
#include "pf_file.h"
#include "sys_process.h"
#include "sys_rm_wait.h"
#include "tlx_naming_fixture.h"
#include "tlx_test_tmp.h"

class sys_RmFixture : public tlx_NamingFixture
{
protected:
    // a_host: the host name the process runs as (TLX_HOSTNAME); the stand-ins serve it.
    explicit sys_RmFixture(std::string a_host) : m_host(std::move(a_host)) {}

    void SetUp() override
    {
        tlx_NamingFixture::SetUp();
        m_root = tlx_TestTempDir("tlx_rm_sys.");
        ASSERT_FALSE(m_root.empty());
        m_dirs.SetRoot(m_root);
        for (const cmn_Path* p :
             {&m_dirs.log, &m_dirs.dbg, &m_dirs.cfgSys, &m_dirs.diskbuf, &m_dirs.db, &m_dirs.lock})
        {
            cmn_CreatePath(*p, 0755);
        }
        pf_File file;
        cfg_Server().Revert(file, "test");
        file.Write(m_dirs.cfgSys + "latest");
        Unbind(ipc_Corba::PathRM());
        m_svc = new peer_Service_i(m_svcScript);
        Serve(m_svc, ipc_Corba::PathSvc(m_host));
        m_mif = new peer_MIF_i(m_mifScript);
        Serve(m_mif, ipc_Corba::PathMIF(m_host));
    }
    void TearDown() override
    {
        m_rm.reset();
        m_svc->KillAll();
        for (PortableServer::ServantBase* s : m_served)
        {
            PortableServer::ObjectId_var id = RootPoa()->servant_to_id(s);
            RootPoa()->deactivate_object(id);
            s->_remove_ref();
        }
        m_served.clear();
        EXPECT_EQ(std::system(("rm -rf '" + m_root + "'").c_str()), 0);
    }
    // Activates a_servant (taking its reference) and binds it at a_path until the test ends.
    void Serve(PortableServer::ServantBase* a_servant, const std::vector<std::string>& a_path)
    {
        PortableServer::ObjectId_var id = RootPoa()->activate_object(a_servant);
        CORBA::Object_var ref = RootPoa()->id_to_reference(id);
        Bind(a_path, ref);
        m_served.push_back(a_servant);
    }
    // The environment of the process; a_extra adds to it and overrides it.
    std::map<std::string, std::string> Env(const std::map<std::string, std::string>& a_extra) const
    {
        std::map<std::string, std::string> env = a_extra;
        env.insert({{"TLX_ROOT", m_root},
                    {"TLX_HOSTNAME", m_host},
                    {"TLX_NAMING", Naming().Corbaloc()},
                    {"TLX_ORB_ENDPOINT", "giop:tcp:127.0.0.1:"},
                    {"TLX_CORBA_CALL_TIMEOUT", "60000"},
                    {"TLX_RESOLVE_WAIT", "30"}});
        return env;
    }
    // Starts tlx-rm with a_env; the reference once it answers, nil when it ended or a_seconds
    // passed first.
    tlx::i_ResourceManager_ptr StartRM(const std::string& a_program,
                                       const std::map<std::string, std::string>& a_env,
                                       unsigned a_seconds)
    {
        m_rm = std::make_unique<sys_Process>(a_program, std::vector<std::string>{"--no-daemon"},
                                             a_env, m_root + "/rm.out", m_root + "/rm.err");
        return sys_WaitRM(*m_rm, a_seconds, [&] { return Resolve(ipc_Corba::PathRM()); });
    }
    std::string RMOutput() const
    {
        return sys_ReadFile(m_root + "/rm.out") + sys_ReadFile(m_root + "/rm.err");
    }

    const std::string m_host;
    std::string m_root;
    zyn_Directories m_dirs;
    peer_Script m_svcScript;
    peer_Service_i* m_svc = nullptr;
    peer_Script m_mifScript;
    peer_MIF_i* m_mif = nullptr;
    std::unique_ptr<sys_Process> m_rm;

private:
    std::vector<PortableServer::ServantBase*> m_served;
};
