/*
 * Building a bench_RMRig prepares directories, configuration and naming service under one root,
 * then serves both peers from an ORB thread in the calling process. StartRM runs the daemon as a
 * child and polls the naming service until a call gets through. It takes the end of start-up from
 * the peers' side: a further RestartBackgroundRecall counted by m_mifScript. Database files stay
 * between starts until DropCatalogue empties their directory, so a bench can drop, seed and start
 * in turn for each size.
 */
#pragma once
// A real tlx-rm process with its stand-in peers (service daemon, management daemon) under one
// temporary root and naming service, for the benches that measure the daemon itself.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cfg_records.h"
#include "cmn.h"
#include "i_rm.h"
#include "ipc.h"
#include "peer_mif.h"
#include "peer_service.h"
#include "pf_file.h"
#include "sys_process.h"
#include "sys_rm_wait.h"
#include "tlx_naming_fixture.h"
#include "tlx_test_tmp.h"

// Construction changes process-wide state (environment variables, g_cmn.dirs, the ORB), so two
// rigs alive at once in a process would overwrite each other's settings.
class bench_RMRig
{
public:
    // a_tag names the temporary root; a_host is the host name the daemon and the peers use.
    bench_RMRig(const std::string& a_tag, const char* a_host)
        : m_host(a_host), m_root(tlx_TestTempDir(a_tag.c_str())), m_svc(m_svcScript),
          m_mif(m_mifScript)
    {
        // With an empty root, the paths built below would start at the file system's root, such as
        // "/self".
        if (m_root.empty())
            throw std::runtime_error("no temporary directory");
        m_dirs.SetRoot(m_root);
        for (const cmn_Path* p : {&m_dirs.log, &m_dirs.dbg, &m_dirs.cfgSys, &m_dirs.diskbuf,
                                  &m_dirs.db, &m_dirs.lock, &m_dirs.etc})
            cmn_CreatePath(*p, 0755);
        pf_File file;
        cfg_Server().Revert(file, "test");
        file.Write(m_dirs.cfgSys + "latest");
        // On TLS the daemon has its role's certificate, this process the operator's.
        std::ofstream((m_dirs.etc + "services.cfg").Str()) << tlx_TestTLS::Services("tlx-rm");
        ::setenv("TLX_NAMING", m_naming.Corbaloc().c_str(), 1);
        ::setenv("TLX_ORB_ENDPOINT", "giop:tcp:127.0.0.1:", 1);
        // This process gets a root of its own below the daemon's, so that the two services.cfg
        // files, written for different roles, don't overwrite each other. Removing m_root removes
        // both.
        const std::string self = m_root + "/self";
        cmn_CreatePath(cmn_Path(self), 0755);
        g_cmn.dirs.SetRoot(self);
        cmn_CreatePath(g_cmn.dirs.etc, 0755);
        std::ofstream((g_cmn.dirs.etc + "services.cfg").Str())
            << tlx_TestTLS::Services(tlx_TestTLS::Role());
        char arg0[] = "tlx_bench";
        char* argv[] = {arg0, nullptr};
        ipc_Corba::Init(true, true, 1, argv);
        ipc_Corba::ActivatePOA();
        // Both peers are registered before any StartRM, so a starting daemon can find them by
        // name.
        Serve(&m_svc, ipc_Corba::PathSvc(m_host));
        Serve(&m_mif, ipc_Corba::PathMIF(m_host));
        // Run blocks while it serves requests, hence the separate thread; the destructor ends it
        // through Shutdown.
        m_orbThread = std::thread([] { ipc_Corba::Run(); });
    }
    // The order matters: the daemon is released while its peers and naming service still work, and
    // the ORB is shut down before the join, which would otherwise wait for ever. The directory
    // goes last, when nothing started here uses it.
    ~bench_RMRig()
    {
        m_rm.reset();
        m_svc.KillAll();
        ipc_Corba::Shutdown();
        m_orbThread.join();
        m_naming.Stop();
        if (std::system(("rm -rf '" + m_root + "'").c_str()) != 0)
            std::fprintf(stderr, "cannot remove %s\n", m_root.c_str());
    }
    bench_RMRig(const bench_RMRig&) = delete;
    bench_RMRig& operator=(const bench_RMRig&) = delete;

    // Removes the catalogue: the next start makes a new one.
    void DropCatalogue()
    {
        // The daemon must let go of the database before its files are deleted.
        m_rm.reset();
        if (std::system(("rm -rf '" + m_dirs.db.Str() + "'").c_str()) != 0)
            throw std::runtime_error("cannot remove the catalogue");
        cmn_CreatePath(m_dirs.db, 0755);
    }
    // Starts tlx-rm over the catalogue there is, with a_env added (and a_callTimeoutMs as its
    // call time-out); returns once it answers and its start-up has ended (the management daemon
    // was asked to restart background recall), with the time each took from the start.
    tlx::i_ResourceManager_ptr StartRM(const std::map<std::string, std::string>& a_env,
                                       unsigned a_callTimeoutMs, double* a_answerSecs = nullptr,
                                       double* a_startupSecs = nullptr)
    {
        m_rm.reset();
        std::map<std::string, std::string> env = a_env;
        // insert keeps keys that are already there, so a_env wins: with TLX_RESOLVE_WAIT "5" in
        // a_env, the "30" here is ignored. The same holds for a_callTimeoutMs.
        env.insert({{"TLX_ROOT", m_root},
                    {"TLX_HOSTNAME", m_host},
                    {"TLX_NAMING", m_naming.Corbaloc()},
                    {"TLX_ORB_ENDPOINT", "giop:tcp:127.0.0.1:"},
                    {"TLX_CORBA_CALL_TIMEOUT", std::to_string(a_callTimeoutMs)},
                    {"TLX_RESOLVE_WAIT", "30"}});
        // Without this, the loop below could resolve the reference left by the previous daemon.
        ipc_Corba::Unregister(ipc_Corba::PathRM());
        // The script's count runs on across starts, so only an increase tells of this one: after
        // two earlier calls, the wait is for the third.
        const size_t starts = m_mifScript.Count("RestartBackgroundRecall");
        const auto t0 = std::chrono::steady_clock::now();
        m_rm = std::make_unique<sys_Process>(TLX_RM_PATH, std::vector<std::string>{"--no-daemon"},
                                             env, m_root + "/rm.out", m_root + "/rm.err");
        // Both waits measure from the same t0, so the 600 s limit covers them together.
        const auto since = [&]
        { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
        tlx::i_ResourceManager_var rm = tlx::i_ResourceManager::_nil();
        while (CORBA::is_nil(rm) && m_rm->IsRunning() && since() < 600)
        {
            try
            {
                CORBA::Object_var obj = ipc_Corba::Resolve(ipc_Corba::PathRM(), false);
                tlx::i_ResourceManager_var r = tlx::i_ResourceManager::_narrow(obj);
                if (!CORBA::is_nil(r))
                {
                    // A reference in the naming service doesn't prove that the daemon serves; a
                    // completed call does. The version itself is not used.
                    CORBA::String_var v = r->GetVersion();
                    rm = r._retn();
                    break;
                }
            }
            catch (const CORBA::Exception&)
            {
                // not registered or not answering yet
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (a_answerSecs != nullptr)
            *a_answerSecs = since();
        // Polling every 2 ms bounds the resolution of the measured times. The loop also ends if
        // the daemon exits, so a crash doesn't cost the full 600 s.
        while (!CORBA::is_nil(rm) && m_rm->IsRunning() &&
               m_mifScript.Count("RestartBackgroundRecall") <= starts && since() < 600)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (a_startupSecs != nullptr)
            *a_startupSecs = since();
        // Both times have been stored by now, even when this throws.
        if (CORBA::is_nil(rm) || m_mifScript.Count("RestartBackgroundRecall") <= starts)
            throw std::runtime_error("tlx-rm did not start: " + sys_ReadFile(m_root + "/rm.err"));
        // Ownership passes to the caller, who should hold the result in a _var.
        return rm._retn();
    }
    // Valid only after StartRM: before it, and after DropCatalogue, m_rm is null.
    pid_t RMPid() const { return m_rm->Pid(); }
    const std::string& Root() const { return m_root; }
    const zyn_Directories& Dirs() const { return m_dirs; }

private:
    void Serve(PortableServer::ServantBase* a_servant, const std::vector<std::string>& a_path)
    {
        PortableServer::POA_ptr poa = ipc_Corba::Singleton().RootPOA();
        PortableServer::ObjectId_var id = poa->activate_object(a_servant);
        CORBA::Object_var ref = poa->id_to_reference(id);
        ipc_Corba::Register(a_path, ref);
    }

    // Only the pointer is kept, so the caller's string must outlive the rig.
    const char* m_host;
    tlx_NamingService m_naming;
    std::string m_root;
    zyn_Directories m_dirs;
    // Declared before the servants that are constructed with them, since members are initialised
    // in declaration order.
    peer_Script m_svcScript, m_mifScript;
    peer_Service_i m_svc;
    peer_MIF_i m_mif;
    std::thread m_orbThread;
    std::unique_ptr<sys_Process> m_rm;
};
