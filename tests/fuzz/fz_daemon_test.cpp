// The fuzz pass against real daemons under a private omniNames: tlx-rm over a seeded catalogue,
// tlx-bea in job mode beside it, tlx-vuveded over the drive backend. None may crash or hang; the
// catalogue stays intact and a record written before the pass is unchanged after it.
//
// TLX_FUZZ_CALLS (default 20000; 5000 in a sanitizer build; a quarter of it on TLS), TLX_FUZZ_SEED
// (default 1), TLX_FUZZ_CLIENTS (calls at once, default 4), TLX_FUZZ_SECONDS (a time limit, default
// none) and TLX_FUZZ_VERBOSE (1: every call on the output) set the pass. With TLX_TEST_TLS=<role>
// the naming service, the daemons and the fuzzer run on mutual TLS, the fuzzer with that role's
// certificate. The agent's pass runs there with a job's certificate (the agent calls its job
// back): the catalogue's seed, the record and the resource manager's Remove are then the
// operator's, made by tlx-rm-client with a management certificate.
#include <dirent.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "fz_run.h"
#include "i_lif.h"
#include "ipc_log.h"
#include "oda_backend.h"
#include "peer_job.h"
#include "rm_catalog_seed.h"
#include "sys_rm_fixture.h"

namespace
{

std::uint64_t EnvNumber(const char* a_name, std::uint64_t a_default)
{
    const char* v = std::getenv(a_name);
    return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : a_default;
}

// Names the seeded catalogue and the daemons know, so that calls reach real records too.
const std::vector<std::string> s_rmWords = {
    "DEMOLIB",  "DEMO01L6", "DEMO02L6", "DEMO03L6", "scratch", "data", "localhost",
    "fuzzhost", "/dev/sg0", "drive",    "0",        "1",       "2"};

fz_Result Fuzz(CORBA::ORB_ptr a_orb, CORBA::Object_ptr a_target, const std::string& a_iface,
               pid_t a_pid, const std::vector<std::string>& a_words)
{
    fz_Pools pools;
    pools.words = a_words;
    fz_MakeBadRefs(a_orb, pools);
    fz_Options opt;
    opt.interface = a_iface;
    opt.seed = EnvNumber("TLX_FUZZ_SEED", 1);
    // The pass on TLS repeats the plain one, shorter.
    opt.calls = EnvNumber("TLX_FUZZ_CALLS",
                          tlx_TestTLS::On() ? TLX_FUZZ_DEFAULT_CALLS / 4 : TLX_FUZZ_DEFAULT_CALLS);
    opt.pid = a_pid;
    opt.clients = unsigned(EnvNumber("TLX_FUZZ_CLIENTS", 4));
    opt.maxSeconds = unsigned(EnvNumber("TLX_FUZZ_SECONDS", 0));
    opt.verbose = EnvNumber("TLX_FUZZ_VERBOSE", 0) != 0;
    const auto start = std::chrono::steady_clock::now();
    const fz_Result r = fz_Run(a_target, opt, pools, std::cout);
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
            .count();
    std::cout << "fuzz " << a_iface << " seed " << opt.seed << ": " << fz_Summary(r) << " (" << secs
              << " s)\n  slowest: " << fz_Slowest(r, 8) << "\n";
    return r;
}

// "ok" when SQLite finds the file sound.
std::string IntegrityCheck(const std::string& a_dbFile)
{
    sqlite3* db = nullptr;
    std::string result = "cannot open";
    if (sqlite3_open_v2(a_dbFile.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK)
    {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK)
        {
            result.clear();
            while (sqlite3_step(st) == SQLITE_ROW)
                result += reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return result;
}

std::string PartitionText(const tlx::i_Partition_t& a_p)
{
    std::ostringstream s;
    s << a_p.partitionUUIDString.in() << "|" << a_p.partitionName.in() << "|" << a_p.migIdTime
      << "|" << a_p.migIdCount << "|" << a_p.status << "|" << a_p.options << "|" << a_p.fsHost.in()
      << "|" << a_p.fsMountpoint.in() << "|" << a_p.fsID.in() << "|" << a_p.maxRecoveredFileID
      << "|" << bool(a_p.nemlockArchEnable) << "|" << a_p.nemlockKeyChecksum;
    return s.str();
}

// A job stand-in that keeps the agent's reference.
class FuzzJob : public peer_Job_i
{
public:
    using peer_Job_i::peer_Job_i;
    void RegisterBEA(tlx::i_BackEndAgent_ptr a_bea, CORBA::Long a_beaNum) override
    {
        {
            std::lock_guard<std::mutex> l(m_x);
            m_bea = tlx::i_BackEndAgent::_duplicate(a_bea);
        }
        peer_Job_i::RegisterBEA(a_bea, a_beaNum);
    }
    tlx::i_BackEndAgent_ptr Bea()
    {
        std::lock_guard<std::mutex> l(m_x);
        return tlx::i_BackEndAgent::_duplicate(m_bea.in());
    }

private:
    std::mutex m_x;
    tlx::i_BackEndAgent_var m_bea;
};

class FuzzRm : public sys_RmFixture
{
public:
    static void SetUpTestSuite()
    {
        // Our own broker sends messages up to 8 MiB, so the daemons' limit (2 MiB, omniORB's
        // default) is what refuses the largest arguments; the daemons do not inherit it.
        ::setenv("ORBgiopMaxMsgSize", "8388608", 1);
        sys_RmFixture::SetUpTestSuite();
        ::unsetenv("ORBgiopMaxMsgSize");
    }

protected:
    FuzzRm() : sys_RmFixture("fuzzhost") {}

    void SetUp() override
    {
        sys_RmFixture::SetUp();
        if (tlx_TestTLS::On())
        {
            cmn_CreatePath(m_dirs.etc, 0700);
            std::ofstream((m_dirs.etc + "services.cfg").Str()) << tlx_TestTLS::Services("tlx-rm");
            zyn_Directories mgr;
            mgr.SetRoot(m_root + "/operator");
            cmn_CreatePath(mgr.etc, 0700);
            cmn_CreatePath(mgr.dbg, 0755);
            std::ofstream((mgr.etc + "services.cfg").Str()) << tlx_TestTLS::Services("management");
        }
        // The configured waits of the daemons (for a peer to register, to answer, to open a
        // library agent) stay below the fuzzer's hang limit of 10 s.
        m_env = Env({{"TLX_RESOLVE_WAIT", "1"},
                     {"TLX_CORBA_CALL_TIMEOUT", "5000"},
                     {"TLX_CORBA_PROBE_TIMEOUT", "2000"},
                     {"TLX_LA_OPEN_RETRY_COUNT", "1"},
                     {"TLX_LA_OPEN_RETRY_SLEEP", "1"}});
        CORBA::Object_var rm = StartRM(TLX_RM_PATH, m_env, 120);
        m_rmRef = tlx::i_ResourceManager::_narrow(rm);
        ASSERT_FALSE(CORBA::is_nil(m_rmRef)) << RMOutput();
        if (Operator())
        {
            sys_SeedCatalogue(m_rmRef);
            // The record the pass must leave alone: a partition no hostile name can hit.
            tlx::i_Partition_t p{};
            p.partitionName = "fz-sentinel-7f3a";
            p.fsHost = "fuzzhost";
            p.fsMountpoint = "/fs/sentinel";
            p.fsID = "fsid-sentinel";
            p.nemlockPasswd = p.archiveKey = p.partitionUUIDString = "";
            p.options = 5;
            CORBA::String_var uuid = m_rmRef->AddPartition(p);
        }
        else
        {
            ASSERT_EQ(ByOperator({"seed"}), "") << RMOutput();
            ASSERT_EQ(ByOperator({"call", "AddPartition", "fz-sentinel-7f3a"}),
                      "AddPartition: answered\n");
        }
        tlx::i_Partition_t_var stored = m_rmRef->SelectPartition("fz-sentinel-7f3a");
        m_sentinel = PartitionText(stored.in());
    }

    // After a pass: the resource manager serves, the sentinel is unchanged, and once it has
    // ended, the database file passes SQLite's integrity check.
    void CheckCatalogueAfterPass()
    {
        ASSERT_TRUE(m_rm->IsRunning()) << RMOutput();
        tlx::i_Partition_t_var stored = m_rmRef->SelectPartition("fz-sentinel-7f3a");
        EXPECT_EQ(PartitionText(stored.in()), m_sentinel);
        std::cout << "sentinel record unchanged: "
                  << (PartitionText(stored.in()) == m_sentinel ? "yes" : "no") << "\n";
        if (Operator())
        {
            try
            {
                m_rmRef->Remove();
            }
            catch (const CORBA::Exception&)
            {
                // it may end before it answers
            }
        }
        else
            ByOperator({"remove"});
        int status = -1;
        EXPECT_TRUE(m_rm->Wait(120, status)) << RMOutput();
        const std::string check = IntegrityCheck((m_dirs.db + "tlx-rm.db").Str());
        EXPECT_EQ(check, "ok");
        std::cout << "integrity_check: " << check << "\n";
    }

    // Whether this process may make the operator's calls itself.
    static bool Operator() { return !tlx_TestTLS::On() || tlx_TestTLS::Role() == "management"; }
    // tlx-rm-client with a_args as the operator (a management certificate); its output when it
    // failed or for a call, "" when it succeeded otherwise.
    std::string ByOperator(const std::vector<std::string>& a_args)
    {
        std::map<std::string, std::string> env = m_env;
        env["TLX_ROOT"] = m_root + "/operator";
        const std::string out = m_root + "/operator.out";
        sys_Process client(TLX_RM_CLIENT_PATH, a_args, env, out, m_root + "/operator.err");
        int status = -1;
        if (!client.Wait(120, status))
        {
            client.Kill();
            return "tlx-rm-client did not end";
        }
        if (status != 0)
            return "tlx-rm-client exited with " + std::to_string(status) + ": " +
                   sys_ReadFile(out) + sys_ReadFile(m_root + "/operator.err");
        return a_args[0] == "call" ? sys_ReadFile(out) : "";
    }

    std::map<std::string, std::string> m_env;
    tlx::i_ResourceManager_var m_rmRef;
    std::string m_sentinel;
};

TEST_F(FuzzRm, ResourceManagerAnswersHostileCallsWithoutCrashOrHang)
{
    const fz_Result r = Fuzz(Orb(), m_rmRef, "rm", m_rm->Pid(), s_rmWords);
    EXPECT_EQ(r.crashes, 0u) << r.firstFailure << "\n" << RMOutput();
    EXPECT_EQ(r.hangs, 0u) << r.firstFailure;
    EXPECT_GT(r.ok, 0u);
    CheckCatalogueAfterPass();
}

TEST_F(FuzzRm, AgentAnswersHostileCallsWithoutCrashOrHang)
{
    tlx::i_JobParams jp;
    ipc_Init::JobParamsInit(jp);
    jp.jobID = 4711;
    jp.jobType = tlx::job_MIGRATION;
    jp.partName = "fz-sentinel-7f3a";
    auto* job = new FuzzJob(jp);
    PortableServer::ObjectId_var jobId = RootPoa()->activate_object(job);
    tlx::i_Job_var jobRef = job->_this();
    CORBA::String_var ior = Orb()->object_to_string(jobRef);
    sys_Process bea(TLX_BEA_PATH, {ior.in(), "1", "--no-daemon"}, m_env, m_root + "/bea.out",
                    m_root + "/bea.err");
    tlx::i_BackEndAgent_var agent;
    for (int i = 0; i < 1200 && CORBA::is_nil(agent) && bea.IsRunning(); ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        agent = job->Bea();
    }
    ASSERT_FALSE(CORBA::is_nil(agent)) << sys_ReadFile(m_root + "/bea.err");

    const fz_Result r = Fuzz(Orb(), agent, "bea", bea.Pid(), s_rmWords);
    EXPECT_EQ(r.crashes, 0u) << r.firstFailure << "\n" << sys_ReadFile(m_root + "/bea.err");
    EXPECT_EQ(r.hangs, 0u) << r.firstFailure;
    EXPECT_GT(r.ok, 0u);
    EXPECT_TRUE(bea.IsRunning());
    try
    {
        agent->Remove();
    }
    catch (const CORBA::Exception&)
    {
        // it may end before it answers
    }
    int status = -1;
    if (!bea.Wait(60, status))
        bea.Kill();
    CheckCatalogueAfterPass();
    RootPoa()->deactivate_object(jobId);
    job->_remove_ref();
}

// Our children (as subreaper) that are optical daemons.
std::vector<pid_t> VuvededChildren()
{
    std::vector<pid_t> pids;
    if (DIR* d = ::opendir("/proc"))
    {
        while (dirent* e = ::readdir(d))
        {
            if (!std::isdigit(static_cast<unsigned char>(e->d_name[0])))
                continue;
            const std::string stat = sys_ReadFile(std::string("/proc/") + e->d_name + "/stat");
            const std::size_t close = stat.rfind(')');
            unsigned ppid = 0;
            char state = 0;
            if (stat.find("(tlx-vuveded)") == std::string::npos || close == std::string::npos ||
                std::sscanf(stat.c_str() + close + 1, " %c %u", &state, &ppid) != 2)
                continue;
            if (pid_t(ppid) == ::getpid() && state != 'Z')
                pids.push_back(pid_t(std::atoi(e->d_name)));
        }
        ::closedir(d);
    }
    return pids;
}

class FuzzLif : public tlx_NamingFixture
{
public:
    static void SetUpTestSuite()
    {
        ::setenv("ORBgiopMaxMsgSize", "8388608", 1);
        tlx_NamingFixture::SetUpTestSuite();
        ::unsetenv("ORBgiopMaxMsgSize");
        // The detached daemon becomes our child, so its end can be seen.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    }

protected:
    void SetUp() override
    {
        tlx_NamingFixture::SetUp();
        char tmpl[] = "/tmp/tlx_fuzz_lif.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_root = tmpl;
        for (const char* d : {"/media", "/dev", "/etc/opt/tlx", "/var/opt/tlx/log/debug",
                              "/var/opt/tlx/tmp", "/var/log/sony/odaudf", "/opt/tlx/lbin", "/tmp"})
            std::filesystem::create_directories(m_root + d);
        std::ofstream(m_root + "/etc/opt/tlx/services.cfg")
            << "hostname = fuzzhost\nserver = fuzzhost\n"
            << tlx_TestTLS::Services("tlx-vuveded");
        std::ofstream(m_root + "/dev/ODA-sdb");
        m_backend = std::make_unique<oda_Backend>(m_root + "/backend");
        m_backend->AddDrive("sdb", "DRIVE-SDB");
        m_backend->AddCartridge("001 CARTRIDGE0001AB", 0xE2, 1000000, "1000000001");
        Unbind({"TLX", "mgr", "fuzzhost", "lif_Korvoline"});
    }
    void TearDown() override
    {
        for (pid_t p : VuvededChildren())
        {
            ::kill(p, SIGKILL);
            ::waitpid(p, nullptr, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(m_root, ec);
    }

    std::string m_root;
    std::unique_ptr<oda_Backend> m_backend;
};

TEST_F(FuzzLif, OpticalDaemonAnswersHostileCallsWithoutCrashOrHang)
{
    const std::map<std::string, std::string> env = {{"TLX_ROOT", m_root},
                                                    {"TLX_ODA_BACKEND", m_root + "/backend"},
                                                    {"TLX_NAMING", Naming().Corbaloc()},
                                                    {"TLX_ORB_ENDPOINT", "giop:tcp:127.0.0.1:"},
                                                    {"TLX_CORBA_CALL_TIMEOUT", "5000"},
                                                    {"TLX_CORBA_PROBE_TIMEOUT", "2000"},
                                                    {"TLX_VUVEDED_PAUSE_SCALE", "0.001"},
                                                    {"TLX_MOUNT_TOOL", TLX_FAKE_MOUNT},
                                                    {"TLX_UMOUNT_TOOL", TLX_FAKE_UMOUNT},
                                                    {"TLX_EJECT_TOOL", TLX_FAKE_EJECT}};
    {
        sys_Process parent(TLX_VUVEDED, {"Korvoline", ""}, env, m_root + "/vuv.out",
                           m_root + "/vuv.err");
        int status = -1;
        ASSERT_TRUE(parent.Wait(30, status));
        ASSERT_EQ(status, 0) << sys_ReadFile(m_root + "/vuv.err");
    }
    CORBA::Object_var obj;
    for (int i = 0; i < 600 && CORBA::is_nil(obj); ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        try
        {
            obj = Resolve({"TLX", "mgr", "fuzzhost", "lif_Korvoline"});
        }
        catch (const CORBA::Exception&)
        {
            // not bound yet
        }
    }
    ASSERT_FALSE(CORBA::is_nil(obj)) << sys_ReadFile(m_root + "/vuv.err");
    const std::vector<pid_t> daemons = VuvededChildren();
    ASSERT_EQ(daemons.size(), 1u);

    const fz_Result r = Fuzz(Orb(), obj, "lif", daemons[0],
                             {"001 CARTRIDGE0001AB", "1000000001", "sdb", "DRIVE-SDB", "Korvoline",
                              "fuzzhost", "0", "1", "65535"});
    EXPECT_EQ(r.crashes, 0u) << r.firstFailure;
    EXPECT_EQ(r.hangs, 0u) << r.firstFailure;
    EXPECT_GT(r.ok, 0u);
    EXPECT_EQ(VuvededChildren().size(), 1u);
}

} // namespace
