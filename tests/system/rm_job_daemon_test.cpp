// One job's road on loopback, every call across the wire: the resource manager runs in a process
// of its own (tlx-sys-rmhost), the job and the drive host's service daemon live here, and the
// service daemon starts a real agent process (tlx-peer-bea) that registers with the resource
// manager. The job reserves disk-buffer space, gets its drive and medium, reserves an agent
// daemon on the drive's host, gives everything back, and every figure is where it started.
// The daemon tlx-rm itself starts, lends and, at its shutdown, removes agent daemons the same way.

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "cfg_records.h"
#include "cmn.h"
#include "i_rm.h"
#include "ipc_corba.h"
#include "ipc_log.h"
#include "peer_job.h"
#include "peer_mif.h"
#include "peer_script.h"
#include "peer_service.h"
#include "pf_file.h"
#include "sys_process.h"
#include "tlx_naming_fixture.h"
#include "tlx_test_tmp.h"

namespace
{

const unsigned c_timeout = 120; // seconds; generous, only a hung process reaches it
const char* const c_probePath = "TLX/test/rmprobe";

// The figures of the probe without the agent daemons (" daemon0=..." and after).
std::string Counters(const std::string& a_probe)
{
    return a_probe.substr(0, a_probe.find(" daemon"));
}

class RmJobDaemonTest : public tlx_NamingFixture
{
protected:
    void SetUp() override
    {
        tlx_NamingFixture::SetUp();
        m_root = tlx_TestTempDir("tlx_rm_job.");
        ASSERT_FALSE(m_root.empty());
        m_svc = new peer_Service_i(m_svcScript);
        PortableServer::ObjectId_var id = RootPoa()->activate_object(m_svc);
        CORBA::Object_var svcRef = RootPoa()->id_to_reference(id);
        Bind(ipc_Corba::PathSvc("dh"), svcRef);
        peer_Service_i::Program bea;
        bea.path = TLX_PEER_BEA_PATH;
        bea.leadingArgs = {"--record", m_root + "/bea.rec"};
        bea.env = Env();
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
               sys_ReadFile(m_root + "/bea.out");
    }
    // Starts the resource manager's process; its reference and its probe once both answer.
    bool StartHost(tlx::i_ResourceManager_var& a_rm, tlx::i_Component_var& a_probe)
    {
        m_host = std::make_unique<sys_Process>(TLX_SYS_RMHOST_PATH, std::vector<std::string>{},
                                               Env(), m_root + "/host.out", m_root + "/host.err");
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(c_timeout);
        while (std::chrono::steady_clock::now() < end && m_host->IsRunning())
        {
            try
            {
                CORBA::Object_var probe = Resolve(c_probePath);
                a_probe = tlx::i_Component::_narrow(probe);
                CORBA::Object_var rm = Resolve(ipc_Corba::PathRM());
                a_rm = tlx::i_ResourceManager::_narrow(rm);
                if (!a_probe->_non_existent() && !a_rm->_non_existent())
                    return true;
            }
            catch (const CORBA::Exception&)
            {
                // not registered yet, or not answering yet
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    // Starts tlx-rm itself over an empty catalogue; its reference once it answers.
    tlx::i_ResourceManager_ptr StartRm()
    {
        zyn_Directories dirs;
        dirs.SetRoot(m_root);
        for (const cmn_Path* p : {&dirs.log, &dirs.dbg, &dirs.cfgSys, &dirs.diskbuf})
            cmn_CreatePath(*p, 0755);
        pf_File file;
        cfg_Server().Revert(file, "test");
        file.Write(dirs.cfgSys + "latest");
        m_events = dirs.log + "tlx_events.log";
        m_host = std::make_unique<sys_Process>(TLX_RM_PATH, std::vector<std::string>{"--no-daemon"},
                                               Env(), m_root + "/host.out", m_root + "/host.err");
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(c_timeout);
        while (std::chrono::steady_clock::now() < end && m_host->IsRunning())
        {
            try
            {
                CORBA::Object_var obj = Resolve(ipc_Corba::PathRM());
                tlx::i_ResourceManager_var rm = tlx::i_ResourceManager::_narrow(obj);
                if (!rm->_non_existent())
                    return rm._retn();
            }
            catch (const CORBA::Exception&)
            {
                // not registered yet, or not answering yet
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return tlx::i_ResourceManager::_nil();
    }
    // Removes the resource manager; true when its process and every agent process ended, each
    // with status 0.
    bool RemoveAndWait(tlx::i_ResourceManager_ptr a_rm)
    {
        try
        {
            a_rm->Remove();
        }
        catch (const CORBA::Exception&)
        {
            // the resource manager may end before its answer is sent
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
    size_t RecordCount(const std::string& a_text) const
    {
        std::istringstream in(sys_ReadFile(m_root + "/bea.rec"));
        size_t n = 0;
        for (std::string line; std::getline(in, line);)
            n += line == a_text ? 1 : 0;
        return n;
    }

    std::string m_root;
    peer_Script m_svcScript;
    peer_Service_i* m_svc = nullptr;
    std::unique_ptr<sys_Process> m_host;
    std::string m_events;
};

// The disk-buffer half of the road: reserves the job's space and checks that a second job of the
// same size does not fit beside it (the buffer is 95,000,000 bytes).
void ReserveDiskBufferStep(tlx::i_ResourceManager_ptr a_rm, tlx::i_JobID_t a_jobID,
                           tlx::i_FileSize_t a_size)
{
    EXPECT_TRUE(a_rm->ReserveDiskBuffer(a_jobID, a_size, tlx::job_MIGRATION));
    EXPECT_FALSE(a_rm->ReserveDiskBuffer(a_jobID + 1, a_size, tlx::job_MIGRATION));
}

TEST_F(RmJobDaemonTest, JobReservesAgentAndResourcesAndGivesEverythingBack)
{
    tlx::i_ResourceManager_var rm;
    tlx::i_Component_var probe;
    ASSERT_TRUE(StartHost(rm, probe)) << Output();
    CORBA::String_var start = probe->GetVersion();

    tlx::i_MediaPoolSeq_t_var pools = rm->SelectAllMediaPools();
    ASSERT_EQ(pools->length(), 1u);
    tlx::i_JobParams jp{};
    ipc_Init::JobParamsInit(jp);
    jp.jobID = 4711;
    jp.partName = "part1";
    jp.jobType = tlx::job_MIGRATION;
    jp.bufType = tlx::i_DISK_BUF;
    jp.startTime = static_cast<CORBA::Long>(time(nullptr));
    auto* job = new peer_Job_i(jp);
    PortableServer::ObjectId_var jobId = RootPoa()->activate_object(job);
    tlx::i_Job_var jobRef = job->_this();

    const tlx::i_FileSize_t size = 60000000;
    ReserveDiskBufferStep(rm, jp.jobID, size);
    const tlx::i_FileSize_t friSize = 1048576;
    CORBA::Boolean shouldWait = true;
    EXPECT_TRUE(rm->ReserveFRIBuffer(friSize, shouldWait));
    EXPECT_FALSE(shouldWait);

    tlx::i_ResourceList_t res;
    res.length(1);
    res[0] = tlx::i_Resource_t{};
    res[0].poolUUID = pools[0].poolUUIDString;
    res[0].resRequested = true;
    rm->GetResources(jobRef.in(), jp, res);
    ASSERT_TRUE(job->WaitFor(1, c_timeout)) << Output();
    ASSERT_TRUE(job->FailCodes().empty());
    const tlx::i_ResourceList_t got = job->Assigned().at(0);
    ASSERT_EQ(got.length(), 1u);
    EXPECT_STREQ(got[0].barcode.in(), "M0001L5");
    EXPECT_STREQ(got[0].driveHost.in(), "dh");

    // An agent on the drive's host: started by the service daemon, registered, reserved.
    tlx::i_BackEndAgent_var bea =
        rm->ReserveDaemon(tlx::i_ZYNBEA, got[0].driveHost.in(), jobRef.in(), jp, got[0].resNum);
    ASSERT_FALSE(CORBA::is_nil(bea));
    ASSERT_EQ(m_svcScript.Calls("Execute").size(), 1u);
    EXPECT_EQ(m_svcScript.Calls("Execute")[0].args.back(), "0");
    EXPECT_EQ(RecordCount("0 Reserve job=4711 copy=" + std::to_string(got[0].resNum)), 1u);
    CORBA::String_var busy = probe->GetVersion();
    EXPECT_NE(Counters(busy.in()), Counters(start.in()));
    EXPECT_NE(std::string(busy.in()).find(" dbReserved=60000000 friReserved=1048576"),
              std::string::npos)
        << busy.in();
    EXPECT_NE(
        std::string(busy.in()).find(" daemon0=2/4711/" + std::to_string(got[0].resNum) + "@dh"),
        std::string::npos)
        << busy.in();

    rm->ReleaseResource(jp, got);
    rm->ReleaseDaemon(tlx::i_ZYNBEA, jp.jobID, got[0].resNum);
    rm->ReleaseDiskBuffer(jp.jobID, size);
    rm->ReleaseFRIBuffer(friSize);
    EXPECT_EQ(RecordCount("0 Release"), 1u);

    CORBA::String_var end = probe->GetVersion();
    EXPECT_EQ(Counters(end.in()), Counters(start.in()));
    EXPECT_NE(std::string(end.in()).find(" daemon0=1/0/0@dh"), std::string::npos) << end.in();
    EXPECT_EQ(std::string(end.in()).find(" daemon1"), std::string::npos) << end.in();
    EXPECT_NE(std::string(start.in()).find(" dbTotal=95000000 dbReserved=0 friReserved=0"),
              std::string::npos)
        << start.in();
    // The whole reservation came back: the same job fits again.
    EXPECT_TRUE(rm->ReserveDiskBuffer(jp.jobID, size, tlx::job_MIGRATION));
    rm->ReleaseDiskBuffer(jp.jobID, size);
    tlx::i_JobParamsSeq_t_var queued = rm->GetAllJobs();
    EXPECT_EQ(queued->length(), 0u);

    // Shutdown removes the agent; both processes end cleanly and nothing is left behind.
    ASSERT_TRUE(RemoveAndWait(rm));
    EXPECT_EQ(m_svc->Children().size(), 1u);
    EXPECT_EQ(RecordCount("0 Remove"), 1u);

    RootPoa()->deactivate_object(jobId);
    job->_remove_ref();
}

TEST_F(RmJobDaemonTest, ResourceManagerRemovesItsAgentDaemonsWhenItEnds)
{
    peer_Script mifScript;
    auto* mif = new peer_MIF_i(mifScript);
    PortableServer::ObjectId_var mifId = RootPoa()->activate_object(mif);
    CORBA::Object_var mifRef = RootPoa()->id_to_reference(mifId);
    Bind(ipc_Corba::PathMIF("rmhost"), mifRef);
    tlx::i_ResourceManager_var rm = StartRm();
    ASSERT_FALSE(CORBA::is_nil(rm)) << Output();

    tlx::i_JobParams jp{};
    ipc_Init::JobParamsInit(jp);
    jp.jobID = 31;
    jp.jobType = tlx::job_RECALL;
    auto* job = new peer_Job_i(jp);
    PortableServer::ObjectId_var jobId = RootPoa()->activate_object(job);
    tlx::i_Job_var jobRef = job->_this();

    tlx::i_BackEndAgent_var first = rm->ReserveDaemon(tlx::i_ZYNBEA, "dh", jobRef.in(), jp, 1);
    tlx::i_BackEndAgent_var second = rm->ReserveDaemon(tlx::i_ZYNBEA, "dh", jobRef.in(), jp, 2);
    rm->ReleaseDaemon(tlx::i_ZYNBEA, jp.jobID, 1);
    tlx::i_BackEndAgent_var again = rm->ReserveDaemon(tlx::i_ZYNBEA, "dh", jobRef.in(), jp, 3);
    EXPECT_TRUE(again->_is_equivalent(first));
    ASSERT_EQ(m_svc->Children().size(), 2u);
    EXPECT_EQ(RecordCount("0 Reserve job=31 copy=3"), 1u);
    EXPECT_EQ(RecordCount("1 Reserve job=31 copy=2"), 1u);

    // Remove ends tlx-rm; both agents were removed before its broker went down.
    ASSERT_TRUE(RemoveAndWait(rm));
    EXPECT_EQ(RecordCount("1 Remove"), 1u);
    EXPECT_EQ(RecordCount("0 Remove"), 1u);
    EXPECT_EQ(sys_ReadFile(m_events).find("|ERROR|"), std::string::npos) << sys_ReadFile(m_events);

    RootPoa()->deactivate_object(jobId);
    job->_remove_ref();
    RootPoa()->deactivate_object(mifId);
    mif->_remove_ref();
}

} // namespace
