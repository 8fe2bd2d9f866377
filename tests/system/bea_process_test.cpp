// The back-end agent as a process: tlx-bea started by the service daemon stand-in in daemon
// mode, reserved by a job through the resource manager (tlx-sys-rmhost, its own process), handed
// a tape on tgtd, formatted, initialised, queried and released; removed at the resource
// manager's shutdown. Job mode: tlx-bea registers with its job. The exit values of start-up.

#include <dirent.h>
#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>

#include "bea_fixture.h"
#include "bea_main.h"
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

namespace
{

using namespace bea_sys;

TEST_F(BeaProcessTest, JobReservesAgentAndFormatsInitialisesAndReadsATape)
{
    try
    {
        Road();
    }
    catch (const tlx::i_ZynException& e)
    {
        FAIL() << e.errorCode << " " << e.errorContext.in() << " " << e.errorText.in() << "\n"
               << Output();
    }
}

} // namespace

void bea_sys::BeaProcessTest::Road()
{
    tgt_Target tgt;
    tlx::i_ResourceManager_var rm;
    tlx::i_Resource_t res;
    StartTapeRoad(tgt, "bea", rm, res);
    if (IsSkipped() || HasFatalFailure())
        return;
    tlx::i_Drive_t_var drive = rm->SelectDrive("D1");

    const tlx::i_JobParams jp = InitJob(4713);
    ReservedJob job(RootPoa(), rm, jp);
    tlx::i_BackEndAgent_var bea = job.bea;
    ASSERT_FALSE(CORBA::is_nil(bea)) << Output();
    CORBA::String_var uid = bea->GetUniqueID();
    EXPECT_STREQ(uid.in(), "TLX:BEA:0");

    // A device that is not the drive's on this host is refused before anything is opened.
    tlx::i_Resource_t wrong = res;
    wrong.driveCtrlDevice = "/dev/sg7";
    try
    {
        bea->UseResources(wrong, false);
        ADD_FAILURE() << "a foreign device was accepted";
    }
    catch (const tlx::i_ZynException& e)
    {
        EXPECT_EQ(e.errorCode, ie_INVALID_ARG);
    }
    wrong.driveCtrlDevice = "/etc/passwd";
    EXPECT_THROW(bea->UseResources(wrong, false), tlx::i_ZynException);

    bea->UseResources(res, false);
    // The catalogue now holds what the drive reports about itself.
    tlx::i_Drive_t_var corrected = rm->SelectDriveByKey(drive->driveKey);
    EXPECT_STRNE(corrected->vendorID.in(), drive->vendorID.in());
    EXPECT_STRNE(corrected->serialNo.in(), "");

    tlx::i_VolSizes_t sizes;
    sizes.length(1);
    sizes[0] = 60;
    // tgtd's tape reports density code 0 (the drive's default): one partition, formatted like
    // an LTO tape.
    bea->Format(sizes);
    tlx::i_VolSizes_t_var formatted = bea->GetVolumeSizes();
    EXPECT_EQ(formatted->length(), 1u);

    tlx::i_VolInfo_t info{};
    info.volNum = 1;
    info.size = 60 * 1024;
    info.sysVolNum = 0;
    const std::string volID = cmn_UUID_t::New().ToString();
    const std::string poolID = cmn_UUID_t::New().ToString();
    const std::string partID = cmn_UUID_t::New().ToString();
    info.medVolID = volID.c_str();
    info.poolID = poolID.c_str();
    info.partID = partID.c_str();
    info.blockSize = 65536;
    info.partname = "part1";
    info.status = 77;
    bea->Init(info);
    EXPECT_EQ(info.status, 0u);

    tlx::i_VolInfo_t_var got = bea->GetVolInfo(1);
    EXPECT_EQ(got->type, tlx::i_VOL_ZYN);
    EXPECT_STREQ(got->medVolID.in(), volID.c_str());
    EXPECT_STREQ(got->poolID.in(), poolID.c_str());
    EXPECT_STREQ(got->partID.in(), partID.c_str());
    EXPECT_EQ(got->blockSize, 65536u);
    EXPECT_STREQ(got->mediaSetID.in(), ipc_nilStr);
    tlx::i_VolSizes_t_var volSizes = bea->GetVolumeSizes();
    EXPECT_EQ(volSizes->length(), 1u);

    bea->ReleaseResources();
    job.End();
    // Without resources the operations fail clearly.
    EXPECT_THROW(bea->GetMediumSize(), tlx::i_ZynException);

    ASSERT_TRUE(RemoveAndWait(rm));
    EXPECT_EQ(AgentsStarted(), 1u);
}

namespace
{

TEST_F(BeaProcessTest, JobModeAgentRegistersWithItsJob)
{
    const tlx::i_JobParams jp = InitJob(91);
    auto* job = new peer_Job_i(jp);
    PortableServer::ObjectId_var jobId = RootPoa()->activate_object(job);
    tlx::i_Job_var jobRef = job->_this();
    CORBA::String_var ior = Orb()->object_to_string(jobRef);
    // A resource manager for the agent's reference; the job-mode agent registers with the job.
    tlx::i_ResourceManager_var rm;
    ASSERT_TRUE(StartHost(rm)) << Output();

    sys_Process bea(TLX_BEA_PATH, {ior.in(), "2", "--no-daemon"}, Env(), m_root + "/job.out",
                    m_root + "/job.err");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(c_timeout);
    while (job->RegisteredAgents().empty() && std::chrono::steady_clock::now() < end &&
           bea.IsRunning())
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(job->RegisteredAgents(), std::vector<int32_t>{2})
        << sys_ReadFile(m_root + "/job.err");
    ASSERT_TRUE(RemoveAndWait(rm));
    RootPoa()->deactivate_object(jobId);
    job->_remove_ref();
}

TEST_F(BeaProcessTest, StartUpFailuresGiveTheirExitValues)
{
    EXPECT_EQ(RunBea({"--help"}), 0);
    // A reference of another interface is no job: 4.
    CORBA::Object_var svc = Resolve(ipc_Corba::PathSvc("dh"));
    CORBA::String_var svcIor = Orb()->object_to_string(svc);
    EXPECT_EQ(RunBea({svcIor.in(), "1", "--no-daemon"}), ie_INVALID_ARG);
    // Text the broker cannot parse: a broker failure, 6004, exits with its low byte.
    EXPECT_EQ(RunBea({"IOR:nonsense", "1", "--no-daemon"}), 6004 & 0xff);

    // A daemon number the resource manager never started: 999, exit 999 & 0xff.
    tlx::i_ResourceManager_var rm;
    ASSERT_TRUE(StartHost(rm)) << Output();
    EXPECT_EQ(RunBea({"7", "--no-daemon"}), 999 & 0xff);
    ASSERT_TRUE(RemoveAndWait(rm));
}

// The count of the named semaphore, -1 when it does not exist.
int SemaphoreValue(const std::string& a_name)
{
    sem_t* s = sem_open(a_name.c_str(), 0);
    if (s == SEM_FAILED)
        return -1;
    int v = -1;
    sem_getvalue(s, &v);
    sem_close(s);
    return v;
}

TEST_F(BeaProcessTest, AKilledDaemonsNumberIsReusedAndItsSemaphoreMadeAnew)
{
    tlx::i_ResourceManager_var rm;
    ASSERT_TRUE(StartHost(rm)) << Output();
    SetAgentSetting("TLX_SHMEM_RECALL", "1", "bea.out");
    const std::string name = cmn_SemaphorePSX::NameFor("TLX:BEA:0", m_root);
    const std::string lockDir = m_root + "/var/opt/tlx/lock";
    {
        ReservedJob job(RootPoa(), rm, InitJob(4801));
        ASSERT_FALSE(CORBA::is_nil(job.bea)) << Output();
        ASSERT_EQ(SemaphoreValue(name), 0) << name;
        // A second agent of the number while the first runs is refused at once; the running
        // agent's semaphore stays.
        sys_Process second(TLX_BEA_PATH, {"0", "--no-daemon"}, m_beaProgram.env,
                           m_root + "/run.out", m_root + "/run.err");
        int status = -1;
        ASSERT_TRUE(second.Wait(c_timeout, status));
        EXPECT_EQ(status, 6011 & 0xff) << sys_ReadFile(m_root + "/run.out");
        EXPECT_EQ(SemaphoreValue(name), 0);
        job.End();
    }
    ASSERT_EQ(m_svc->Children().size(), 1u);
    const pid_t first = m_svc->Children()[0].pid;
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    int status = -1;
    ASSERT_TRUE(m_svc->WaitEnded(first, c_timeout, status));
    // The killed agent's leftover, with a count a new semaphore would not have.
    ASSERT_EQ(SemaphoreValue(name), 0);
    sem_t* left = sem_open(name.c_str(), 0);
    ASSERT_NE(left, SEM_FAILED);
    sem_post(left);
    sem_close(left);
    ASSERT_EQ(SemaphoreValue(name), 1);

    // The number started again: the agent makes its semaphore anew and registers. Its trace
    // says when the registration was taken; only a registered agent is removed at the shutdown.
    std::map<std::string, std::string> env = m_beaProgram.env;
    const std::string trace = m_root + "/bea2.trc";
    env["TLX_DEBUG_FILE"] = trace;
    if (env.count("TLX_DEBUG") == 0)
        env["TLX_DEBUG"] = "1";
    sys_Process again(TLX_BEA_PATH, {"0", "--no-daemon"}, env, m_root + "/bea2.out",
                      m_root + "/bea2.err");
    const auto registered = [&]
    { return sys_ReadFile(trace).find("BEA created and registered.") != std::string::npos; };
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(c_timeout);
    while (!registered() && again.IsRunning() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(registered()) << Output() << sys_ReadFile(m_root + "/bea2.err");
    EXPECT_EQ(SemaphoreValue(name), 0) << Output();
    ASSERT_TRUE(again.IsRunning()) << Output();

    // Removed at the resource manager's shutdown (it registered), the agent leaves neither
    // semaphore nor lock.
    try
    {
        rm->Remove();
    }
    catch (const CORBA::Exception&)
    {
        // the resource manager may end before it answers
    }
    ASSERT_TRUE(m_host->Wait(c_timeout, status));
    ASSERT_TRUE(again.Wait(c_timeout, status)) << Output();
    EXPECT_EQ(status, 0) << Output();
    EXPECT_EQ(SemaphoreValue(name), -1);
    EXPECT_EQ(::access(("/dev/shm/sem." + name.substr(1)).c_str(), F_OK), -1);
    unsigned entries = 0;
    if (DIR* d = ::opendir(lockDir.c_str()))
    {
        while (const dirent* e = ::readdir(d))
            entries += e->d_name[0] == '.' ? 0 : 1;
        ::closedir(d);
    }
    EXPECT_EQ(entries, 0u) << lockDir;
}

TEST(BeaExitValue, CodesThatWouldWrapToSuccessExitNonZero)
{
    struct Case
    {
        long code;
        int exit;
    };
    for (const Case& c : {Case{4, 4}, Case{999, 999}, Case{6004, 6004}, Case{256, 1},
                          Case{14080, 1}, Case{0, 1}, Case{257, 257}})
    {
        EXPECT_EQ(bea_ExitValue(c.code), c.exit) << c.code;
        EXPECT_NE(bea_ExitValue(c.code) & 0xff, 0) << c.code;
    }
}

} // namespace
