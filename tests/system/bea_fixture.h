#pragma once
// The fixture of the back-end agent's process tests: a naming service, a service-daemon stand-in
// that starts tlx-bea, the resource manager in its own process (tlx-sys-rmhost), helpers to run
// and end them.

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <thread>

#include "cmn.h"
#include "i_bea.h"
#include "i_rm.h"
#include "ipc_corba.h"
#include "ipc_log.h"
#include "peer_job.h"
#include "peer_script.h"
#include "peer_service.h"
#include "sys_process.h"
#include "tgt_target.h"
#include "tlx_naming_fixture.h"

namespace bea_sys
{

inline const unsigned c_timeout = 120;
inline const char* const c_probePath = "TLX/test/rmprobe";

class BeaProcessTest : public tlx_NamingFixture
{
protected:
    void SetUp() override
    {
        tlx_NamingFixture::SetUp();
        char tmpl[] = "/tmp/tlx_bea_proc.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_root = tmpl;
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
    std::map<std::string, std::string> Env() const
    {
        return {{"TLX_ROOT", m_root},
                {"TLX_HOSTNAME", "rmhost"},
                {"TLX_NAMING", Naming().Corbaloc()},
                {"TLX_ORB_ENDPOINT", "giop:tcp:127.0.0.1:"},
                {"TLX_RESOLVE_WAIT", "30"}};
    }
    std::string Output() const
    {
        return sys_ReadFile(m_root + "/host.out") + sys_ReadFile(m_root + "/host.err") +
               sys_ReadFile(m_root + "/bea.out") +
               sys_ReadFile(m_root + "/var/opt/tlx/log/tlx_events.log");
    }
    bool StartHost(tlx::i_ResourceManager_var& a_rm)
    {
        m_host = std::make_unique<sys_Process>(TLX_SYS_RMHOST_PATH, std::vector<std::string>{},
                                               Env(), m_root + "/host.out", m_root + "/host.err");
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

    // The tape drive "D1" of host "dh" on a tgtd tape "M0001L5" (LUN 1 of target a_target) in
    // the catalogue of a started resource manager; a_res names drive, device and medium (volume
    // 1, 64 KiB blocks). Skips the test when tgtd cannot start.
    void StartTapeRoad(tgt_Target& a_tgt, const std::string& a_target,
                       tlx::i_ResourceManager_var& a_rm, tlx::i_Resource_t& a_res)
    {
        std::string why;
        if (!a_tgt.Start(&why))
            GTEST_SKIP() << "tgtd cannot start: " << why;
        const int tid = a_tgt.AddTarget(a_target);
        a_tgt.AddTape(tid, 1, "M0001L5", 64);
        a_tgt.Bind(tid);
        const std::string url = a_tgt.URL(tid, 1);
        ASSERT_TRUE(StartHost(a_rm)) << Output();
        tlx::i_DriveHost_t dh;
        dh.host = "dh";
        dh.driveName = "D1";
        dh.controlDevice = url.c_str();
        a_rm->UpdateDriveHost(dh);
        tlx::i_Drive_t_var drive = a_rm->SelectDrive("D1");
        tlx::i_Medium_t_var medium = a_rm->SelectMedium("M0001L5");
        a_res = tlx::i_Resource_t{};
        a_res.resNum = 1;
        a_res.libraryName = drive->libraryName;
        a_res.driveKey = drive->driveKey;
        a_res.driveCtrlDevice = url.c_str();
        a_res.driveHost = "dh";
        a_res.mediumKey = medium->mediumKey;
        a_res.barcode = "M0001L5";
        a_res.mediumFamily = 3;
        a_res.medVolNr = 1;
        a_res.blockSize = 65536;
    }

    void Road();
    void HandOverRoad();

    std::string m_root;
    peer_Script m_svcScript;
    peer_Service_i* m_svc = nullptr;
    std::unique_ptr<sys_Process> m_host;
};

// A job stand-in that has reserved agent daemon 1 on host "dh" through the resource manager;
// End (or the destructor) releases the daemon and deactivates the job.
class ReservedJob
{
public:
    ReservedJob(PortableServer::POA_ptr a_poa, tlx::i_ResourceManager_ptr a_rm,
                const tlx::i_JobParams& a_jp)
        : m_poa(PortableServer::POA::_duplicate(a_poa)),
          m_rm(tlx::i_ResourceManager::_duplicate(a_rm)), m_jp(a_jp), m_job(new peer_Job_i(a_jp))
    {
        m_id = m_poa->activate_object(m_job);
        tlx::i_Job_var ref = m_job->_this();
        bea = m_rm->ReserveDaemon(tlx::i_ZYNBEA, "dh", ref.in(), m_jp, 1);
    }
    ~ReservedJob()
    {
        try
        {
            End();
        }
        catch (const CORBA::Exception&)
        {
            // the resource manager may be gone already
        }
    }
    void End()
    {
        if (m_job == nullptr)
            return;
        peer_Job_i* job = m_job;
        m_job = nullptr;
        m_rm->ReleaseDaemon(tlx::i_ZYNBEA, m_jp.jobID, 1);
        m_poa->deactivate_object(m_id);
        job->_remove_ref();
    }

    tlx::i_BackEndAgent_var bea;

private:
    PortableServer::POA_var m_poa;
    tlx::i_ResourceManager_var m_rm;
    tlx::i_JobParams m_jp;
    peer_Job_i* m_job;
    PortableServer::ObjectId_var m_id;
};

inline tlx::i_JobParams InitJob(tlx::i_JobID_t a_id)
{
    tlx::i_JobParams jp{};
    ipc_Init::JobParamsInit(jp);
    jp.jobID = a_id;
    jp.partName = "part1";
    jp.jobType = tlx::job_INIT;
    return jp;
}

} // namespace bea_sys
