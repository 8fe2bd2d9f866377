// Disk-buffer and FRI-buffer accounting of the servant, with the file-system sizes scripted;
// the CORBA cases call the servant through its reference.

#include <unistd.h>

#include <chrono>
#include <limits>
#include <thread>
#include <vector>

#include "i_rm_impl.h"
#include "ipc_corba.h"
#include "peer_job.h"
#include "rm_test_util.h"

namespace
{

constexpr uint64_t c_max = std::numeric_limits<uint64_t>::max();
constexpr uint64_t c_MiB = 1024 * 1024;

const std::vector<tlx::i_JobType_e> c_guarded = {
    tlx::job_MIGRATION, tlx::job_ADMIN,   tlx::job_INIT,       tlx::job_RESYNC,
    tlx::job_SCAN,      tlx::job_REPLACE, tlx::job_READSECTOR, tlx::job_MIGCOPY};
const std::vector<tlx::i_JobType_e> c_recall = {tlx::job_RECALL, tlx::job_BCKGRND_RECALL};
const std::vector<tlx::i_JobType_e> c_refused = {
    tlx::job_UNKNOWN,        tlx::job_REORG,        tlx::job_BACKUP,  tlx::job_KEYPAGE,
    tlx::job_KEYPAGE_RESYNC, tlx::job_RECOVERY,     tlx::job_MAINT,   tlx::job_INVENTORY,
    tlx::job_REPLICATION,    tlx::job_CLOSEARCHIVE, tlx::job_MAG_FILL};

class BuffersTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        rm_test_StartBroker();
        ipc_Corba::Detach(); // a servant destroyed earlier marked the broker as shutting down
        m_rm = new i_ResourceManager_i();
        ASSERT_TRUE(m_rm->IsStarted());
        m_rm->SetFSSizeProbe(
            [this](const cmn_Path& a_dir)
            {
                if (a_dir.Str() == g_cmn.dirs.diskbuf.Str())
                {
                    if (m_dbFails)
                    {
                        throw zyn_SysError(ENOENT, "statvfs", a_dir.Str());
                    }
                    return m_db;
                }
                if (m_friFails)
                {
                    throw zyn_SysError(ENOENT, "statvfs", a_dir.Str());
                }
                return m_fri;
            });
    }
    void TearDown() override
    {
        ipc_Corba::Detach();
        m_rm->StopThreads();
        m_rm->_remove_ref();
        ipc_Corba::Detach();
    }
    // A new servant over the same catalogue: what a restart of the resource manager finds.
    void Restart()
    {
        TearDown();
        SetUp();
    }
    // A new servant over a new catalogue.
    void Fresh()
    {
        TearDown();
        for (const char* tail : {"", "-wal", "-shm"})
        {
            ::unlink(((g_cmn.dirs.db + rm_DB_FILE).Str() + tail).c_str());
        }
        SetUp();
    }
    // Total T with U in use at start-up gives the capacity T / 100 * 95 - U.
    void DiskFS(uint64_t a_total, uint64_t a_avail)
    {
        m_db.bytesTotal = a_total;
        m_db.bytesAvail = a_avail;
        m_db.bytesFree = a_avail;
    }
    void Capacity100()
    {
        DiskFS(200, 110);
        m_rm->SetDBFSSize(true);
        ASSERT_EQ(m_rm->GetDBTotal(), 100u);
    }
    void FriAvail(uint64_t a_avail)
    {
        m_fri.bytesTotal = a_avail;
        m_fri.bytesAvail = a_avail;
        m_fri.bytesFree = a_avail;
    }
    // Reserves and returns the error code, or -1 for false and -2 for true.
    int Reserve(tlx::i_JobType_e a_type, uint64_t a_size)
    {
        try
        {
            return m_rm->ReserveDiskBuffer(7, a_size, a_type) ? -2 : -1;
        }
        catch (const tlx::i_ZynException& e)
        {
            return static_cast<int>(e.errorCode);
        }
    }

    rm_TestRoot m_root;
    i_ResourceManager_i* m_rm = nullptr;
    zyn_FileSystemSize_t m_db;
    zyn_FileSystemSize_t m_fri;
    bool m_dbFails = false;
    bool m_friFails = false;
};

constexpr int T = -2; // granted
constexpr int F = -1; // refused for lack of space
constexpr int E1010 = ie_RM_ALLOC_DISKBUFF;
constexpr int E9 = ie_IMPOSSIBLE;

// One step of a disk-buffer script: a reservation (type, size, expected answer) or a release.
struct DiskStep
{
    bool release;
    tlx::i_JobType_e type;
    uint64_t size;
    int expected;
    uint64_t reservedAfter;
};
DiskStep Res(tlx::i_JobType_e a_t, uint64_t a_size, int a_exp, uint64_t a_after)
{
    return {false, a_t, a_size, a_exp, a_after};
}
DiskStep Rel(uint64_t a_size, uint64_t a_after)
{
    return {true, tlx::job_UNKNOWN, a_size, 0, a_after};
}

struct DiskCase
{
    const char* name;
    std::vector<DiskStep> steps;
};

TEST_F(BuffersTest, DiskBufferScriptsWithCapacity100)
{
    const auto MIG = tlx::job_MIGRATION;
    const auto REC = tlx::job_RECALL;
    const DiskCase cases[] = {
        {"free space must be larger than the request",
         {Res(MIG, 40, T, 40), Res(MIG, 60, F, 40), Res(MIG, 59, T, 99)}},
        {"whole capacity: guarded refused, recall granted",
         {Res(MIG, 100, F, 0), Res(REC, 100, T, 100)}},
        {"capacity + 1 fails for guarded, recall and refused types",
         {Res(MIG, 101, E1010, 0), Res(REC, 101, E1010, 0), Res(tlx::job_BACKUP, 101, E1010, 0)}},
        {"recalls overbook; guarded refused until releases bring the sum back",
         {Res(REC, 80, T, 80), Res(tlx::job_BCKGRND_RECALL, 80, T, 160), Res(MIG, 0, F, 160),
          Rel(60, 100), Res(MIG, 0, F, 100), Rel(1, 99), Res(MIG, 0, T, 99)}},
        {"zero bytes granted while space is free", {Res(tlx::job_INIT, 0, T, 0)}},
        {"refused types within the capacity",
         {Res(tlx::job_REORG, 10, E9, 0), Res(tlx::job_BACKUP, 10, E9, 0),
          Res(tlx::job_RECOVERY, 10, E9, 0)}},
        {"release of more than reserved leaves zero", {Res(MIG, 30, T, 30), Rel(50, 0), Rel(1, 0)}},
        {"exact release", {Res(REC, 30, T, 30), Res(MIG, 20, T, 50), Rel(20, 30), Rel(30, 0)}},
    };
    for (const DiskCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        Fresh();
        Capacity100();
        for (size_t i = 0; i < c.steps.size(); ++i)
        {
            const DiskStep& s = c.steps[i];
            if (s.release)
            {
                m_rm->ReleaseDiskBuffer(7, s.size);
            }
            else
            {
                EXPECT_EQ(Reserve(s.type, s.size), s.expected) << "step " << i;
            }
            EXPECT_EQ(m_rm->GetDBReserved(), s.reservedAfter) << "step " << i;
        }
    }
}

TEST_F(BuffersTest, EveryJobTypeFallsInItsClass)
{
    struct ClassCase
    {
        const std::vector<tlx::i_JobType_e>* types;
        int withinFree; // 10 of 100 free
        int overFree;   // 60 when 50 are reserved
    };
    const ClassCase cases[] = {{&c_guarded, T, F}, {&c_recall, T, T}, {&c_refused, E9, E9}};
    for (const ClassCase& c : cases)
    {
        for (tlx::i_JobType_e t : *c.types)
        {
            SCOPED_TRACE(static_cast<int>(t));
            Fresh();
            Capacity100();
            EXPECT_EQ(Reserve(t, 10), c.withinFree);
            m_rm->ReleaseDiskBuffer(7, m_rm->GetDBReserved());
            ASSERT_EQ(Reserve(tlx::job_RECALL, 50), T);
            EXPECT_EQ(Reserve(t, 60), c.overFree);
            EXPECT_EQ(Reserve(t, 101), E1010);
        }
    }
}

TEST_F(BuffersTest, DiskBufferTexts)
{
    Capacity100();
    {
        log_DebugCapture dbg(dbg_DETAIL);
        EXPECT_EQ(Reserve(tlx::job_MIGRATION, 10), T);
        EXPECT_TRUE(dbg.Contains("[m_dbReserved, m_dbTotal, a_jobID, a_jobSize] \n[0,100,7,10]"));
        EXPECT_TRUE(dbg.Contains("MIG db Allocated for jobID:7"));
        EXPECT_EQ(Reserve(tlx::job_MIGRATION, 90), F);
        EXPECT_TRUE(dbg.Contains("MIG db NOT Allocated for jobID:7"));
    }
    {
        log_ErrorCapture err;
        EXPECT_EQ(Reserve(tlx::job_RECALL, 95), T);
        EXPECT_TRUE(err.Contains("Allocated more space than actually available for Recall Job"));
    }
    {
        log_DebugCapture dbg(dbg_LOW);
        EXPECT_EQ(Reserve(tlx::job_SCAN, 0), F);
        EXPECT_TRUE(dbg.Contains("Already reserved more than available"));
    }
    {
        // Job 99 holds nothing: what job 7 holds stays.
        log_ErrorCapture err;
        m_rm->ReleaseDiskBuffer(99, 1000);
        EXPECT_TRUE(err.Contains("Job released more space then actually allocated. JobID: 99"));
        EXPECT_EQ(m_rm->GetDBReserved(), 105u);
    }
    try
    {
        m_rm->ReserveDiskBuffer(7, 101, tlx::job_RECALL);
        FAIL() << "no exception";
    }
    catch (const tlx::i_ZynException& e)
    {
        EXPECT_EQ(e.exType, tlx::et_ZYN_ERROR);
        EXPECT_EQ(e.errorCode, ie_RM_ALLOC_DISKBUFF);
        EXPECT_STREQ(e.errorText.in(),
                     "Cannot allocate more diskbuffer than size of diskbuffer file system. "
                     "Size of diskbuffer file system: 100,  Job requires: 101");
    }
    try
    {
        m_rm->ReserveDiskBuffer(7, 1, tlx::job_REORG);
        FAIL() << "no exception";
    }
    catch (const tlx::i_ZynException& e)
    {
        EXPECT_EQ(e.exType, tlx::et_ZYN_INTERNAL_ERROR);
        EXPECT_EQ(e.errorCode, ie_IMPOSSIBLE);
        EXPECT_NE(std::string(e.errorContext.in()) + e.errorText.in(), "");
    }
}

TEST_F(BuffersTest, EveryReservationRefreshesTheCapacity)
{
    Capacity100();
    ASSERT_EQ(Reserve(tlx::job_MIGRATION, 50), T);
    DiskFS(300, 10); // the file system grew; the use recorded at start-up (90) stays
    EXPECT_EQ(Reserve(tlx::job_MIGRATION, 140), T);
    EXPECT_EQ(m_rm->GetDBTotal(), 195u);
    EXPECT_EQ(m_rm->GetDBReserved(), 190u);
    // A release does not refresh it.
    DiskFS(200, 200);
    m_rm->ReleaseDiskBuffer(7, 190);
    EXPECT_EQ(m_rm->GetDBTotal(), 195u);
}

TEST_F(BuffersTest, FailedQueryReservesNothing)
{
    Capacity100();
    ASSERT_EQ(Reserve(tlx::job_RECALL, 20), T);
    m_dbFails = true;
    log_ErrorCapture err;
    EXPECT_THROW(m_rm->ReserveDiskBuffer(7, 1, tlx::job_RECALL), tlx::i_ZynException);
    EXPECT_TRUE(err.Contains("GetFileSystemInfo failed: "));
    EXPECT_EQ(m_rm->GetDBReserved(), 20u);
    EXPECT_EQ(m_rm->GetDBTotal(), 100u);
}

TEST_F(BuffersTest, CapacityNeverWrapsWhenStartUpUseExceedsTheBuffer)
{
    DiskFS(1000, 10); // 990 in use, more than 95 %
    m_rm->SetDBFSSize(true);
    EXPECT_EQ(m_rm->GetDBTotal(), 0u);
    EXPECT_EQ(Reserve(tlx::job_MIGRATION, 1), E1010);
    EXPECT_EQ(Reserve(tlx::job_RECALL, 1), E1010);
    EXPECT_EQ(Reserve(tlx::job_MIGRATION, 0), F);
    EXPECT_EQ(Reserve(tlx::job_RECALL, 0), T);
    EXPECT_EQ(m_rm->GetDBReserved(), 0u);
}

TEST_F(BuffersTest, BeforeStartUpSizingTheCapacityCountsNoUse)
{
    DiskFS(1000, 10);
    EXPECT_EQ(Reserve(tlx::job_MIGRATION, 900), T);
    EXPECT_EQ(m_rm->GetDBTotal(), 950u);
}

TEST_F(BuffersTest, RecallSumsSaturateInsteadOfWrapping)
{
    DiskFS(c_max, c_max);
    m_rm->SetDBFSSize(true);
    const uint64_t cap = m_rm->GetDBTotal();
    ASSERT_EQ(cap, (c_max / 100) * 95);
    EXPECT_EQ(Reserve(tlx::job_RECALL, cap), T);
    {
        log_ErrorCapture err;
        EXPECT_EQ(Reserve(tlx::job_RECALL, cap), T); // 2 × cap does not fit in 64 bits
        EXPECT_TRUE(err.Contains("largest count"));
    }
    EXPECT_EQ(m_rm->GetDBReserved(), c_max);
    EXPECT_EQ(Reserve(tlx::job_MIGRATION, 0), F);
    m_rm->ReleaseDiskBuffer(7, cap);
    EXPECT_EQ(m_rm->GetDBReserved(), c_max - cap);
    m_rm->ReleaseDiskBuffer(7, cap);
    EXPECT_EQ(m_rm->GetDBReserved(), 0u); // never below zero
    EXPECT_EQ(Reserve(tlx::job_MIGRATION, cap - 1), T);
    EXPECT_EQ(Reserve(tlx::job_MIGRATION, 1), F);
    EXPECT_EQ(m_rm->GetDBReserved(), cap - 1);
}

// The reservations are in the catalogue: a restart counts those of the last run until each job
// releases its own. A release gives back only what its job holds, so the release a job makes again
// after the restart (the kill took its answer) gives back nothing of another job.
TEST_F(BuffersTest, ReservationsOutliveARestartUntilTheirJobsRelease)
{
    const auto MIG = tlx::job_MIGRATION;
    Capacity100();
    ASSERT_TRUE(m_rm->ReserveDiskBuffer(1, 60, MIG));
    ASSERT_TRUE(m_rm->ReserveDiskBuffer(2, 30, tlx::job_RECALL));
    Restart();
    Capacity100();
    EXPECT_EQ(m_rm->GetDBReserved(), 90u);
    EXPECT_FALSE(m_rm->ReserveDiskBuffer(3, 20, MIG))
        << "granted the space the last run's jobs hold";
    {
        log_ErrorCapture err;
        m_rm->ReleaseDiskBuffer(3, 60);
        EXPECT_TRUE(err.Contains("Job released more space then actually allocated. JobID: 3"));
    }
    EXPECT_EQ(m_rm->GetDBReserved(), 90u);
    m_rm->ReleaseDiskBuffer(1, 60);
    EXPECT_EQ(m_rm->GetDBReserved(), 30u);
    EXPECT_TRUE(m_rm->ReserveDiskBuffer(3, 20, MIG));

    Restart();
    Capacity100();
    EXPECT_EQ(m_rm->GetDBReserved(), 50u);
    {
        log_ErrorCapture err;
        m_rm->ReleaseDiskBuffer(1, 60);
        EXPECT_TRUE(err.Contains("JobID: 1"));
    }
    EXPECT_EQ(m_rm->GetDBReserved(), 50u);
    // Parts of a job's reservation, and more than it holds: its own alone.
    m_rm->ReleaseDiskBuffer(2, 10);
    EXPECT_EQ(m_rm->GetDBReserved(), 40u);
    m_rm->ReleaseDiskBuffer(2, 25);
    EXPECT_EQ(m_rm->GetDBReserved(), 20u);
    m_rm->ReleaseDiskBuffer(3, 20);
    EXPECT_EQ(m_rm->GetDBReserved(), 0u);
    Restart();
    EXPECT_EQ(m_rm->GetDBReserved(), 0u);
}

// Only its job releases a reservation: the restart ends those of a job known gone (nothing at the
// reference its grant names), at once or once the background check learns it, and keeps those of
// a job that may still run, that no grant lets it ask, or whose agent may still run.
TEST_F(BuffersTest, TheReservationOfAJobKnownGoneEndsWithTheRestart)
{
    Capacity100();
    // The restart asks through the broker of this process (detached again by TearDown).
    ipc_Corba::Init(false, true, 0, nullptr);
    tlx::i_JobParams jp{};
    jp.jobID = 2;
    auto* two = new peer_Job_i(jp);
    tlx::i_Job_var twoRef = two->_this();
    CORBA::String_var twoIOR = ipc_Corba::Singleton()->object_to_string(twoRef);
    const std::string nowhere = "corbaloc::127.0.0.1:1/TLX";
    const std::string silent = "corbaloc::192.0.2.1:7/TLX";
    struct Job
    {
        uint64_t id;
        uint64_t size;
        std::string grantIOR; // "": no grant
    };
    const Job jobs[] = {
        {1, 10, nowhere},     // gone
        {2, 20, twoIOR.in()}, // does not answer at the restart, gone later
        {3, 30, ""},          // cannot be asked
        {4, 15, nowhere},     // gone, its agent does not answer
    };
    for (const Job& j : jobs)
    {
        ASSERT_TRUE(m_rm->ReserveDiskBuffer(j.id, j.size, tlx::job_MIGRATION)) << j.id;
        if (j.grantIOR.empty())
        {
            continue;
        }
        rm_Resource_t cloud;
        cloud.resNum = 1;
        cloud.cloudVolKey = 5;
        dbo_RecordCloudGrant(rm_GrantHolder_t{j.id, j.grantIOR, tlx::job_MIGRATION, ""}, cloud,
                             m_rm->DB())
            .Execute();
    }
    rm_DaemonRecord agent;
    agent.binary = tlx::i_ZYNBEA;
    agent.host = "localhost";
    agent.ior = silent;
    agent.jobID = 4;
    agent.resNum = 1;
    dbo_DaemonStore(agent, m_rm->DB()).Execute();
    two->FailQueries(2); // the call and its retry on a new connection

    ::setenv("TLX_CORBA_PROBE_TIMEOUT", "1000", 1);
    ::setenv("TLX_AGENT_RECHECK_MS", "20", 1);
    Restart();
    ipc_Corba::Init(false, true, 0, nullptr);
    Capacity100();
    EXPECT_EQ(m_rm->GetDBReserved(), 75u);
    rm_KeyList_t drives, media;
    m_rm->ReconcileAgents(drives, media);
    EXPECT_EQ(m_rm->GetDBReserved(), 65u) << "the gone job's reservation is counted";
    EXPECT_TRUE(m_rm->ReserveDiskBuffer(5, 30, tlx::job_MIGRATION));
    m_rm->ReleaseDiskBuffer(5, 30);

    // Job 2 ends; the background check finds it gone.
    PortableServer::POA_var poa = two->_default_POA();
    PortableServer::ObjectId_var id = poa->servant_to_id(two);
    poa->deactivate_object(id.in());
    two->_remove_ref();
    m_rm->StartAgentRecheck();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (m_rm->GetDBReserved() != 45u && std::chrono::steady_clock::now() < end)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(m_rm->GetDBReserved(), 45u) << "the job the background check found gone";
    m_rm->StopAgentRecheck();
    m_rm->DaemonList().RemoveAll();
    ::unsetenv("TLX_CORBA_PROBE_TIMEOUT");
    ::unsetenv("TLX_AGENT_RECHECK_MS");

    // The next run counts what is left; a release made again by a job gone gives nothing back.
    Restart();
    EXPECT_EQ(m_rm->GetDBReserved(), 45u);
    m_rm->ReleaseDiskBuffer(1, 10);
    EXPECT_EQ(m_rm->GetDBReserved(), 45u);
    m_rm->ReleaseDiskBuffer(3, 30);
    m_rm->ReleaseDiskBuffer(4, 15);
    EXPECT_EQ(m_rm->GetDBReserved(), 0u);
}

// A reservation the catalogue cannot take is not granted.
TEST_F(BuffersTest, AReservationTheCatalogueRefusesIsNotGranted)
{
    Capacity100();
    m_rm->DB().Shutdown();
    EXPECT_THROW(m_rm->ReserveDiskBuffer(7, 10, tlx::job_RECALL), tlx::i_ZynException);
    EXPECT_EQ(m_rm->GetDBReserved(), 0u);
}

// Once the broker shuts down a release is still recorded where the catalogue takes it, so that
// the next run does not count it; one it does not take changes nothing and raises nothing.
TEST_F(BuffersTest, ReleaseDuringShutdownIsRecordedWhereTheCatalogueTakesIt)
{
    Capacity100();
    ASSERT_EQ(Reserve(tlx::job_RECALL, 30), T);
    ASSERT_EQ(Reserve(tlx::job_RECALL, 20), T);
    ipc_Corba::Shutdown(); // no broker of ipc_Corba here: only the flag is set
    ASSERT_TRUE(ipc_Corba::IsInShutdown());
    m_rm->ReleaseDiskBuffer(7, 30);
    EXPECT_EQ(m_rm->GetDBReserved(), 20u);
    // Reservations and the FRI buffer work as before.
    EXPECT_EQ(Reserve(tlx::job_RECALL, 10), T);
    FriAvail(100 * c_MiB);
    CORBA::Boolean wait = true;
    EXPECT_TRUE(m_rm->ReserveFRIBuffer(c_MiB, wait));
    m_rm->ReleaseFRIBuffer(c_MiB);
    EXPECT_EQ(m_rm->GetFRIBufReserved(), 0u);
    m_rm->DB().Shutdown();
    log_DebugCapture dbg(dbg_DETAIL);
    m_rm->ReleaseDiskBuffer(7, 20);
    EXPECT_TRUE(dbg.Contains("RM is going down - release not recorded"));
    EXPECT_EQ(m_rm->GetDBReserved(), 30u);
    ipc_Corba::Detach();
    Restart();
    EXPECT_EQ(m_rm->GetDBReserved(), 30u);
}

// One FRI step: set the available bytes, then reserve (expected answer and wait flag) or release.
struct FriStep
{
    uint64_t avail;
    bool release;
    uint64_t size;
    bool granted;
    bool shouldWait;
    uint64_t reservedAfter;
};

TEST_F(BuffersTest, FriBufferScripts)
{
    const uint64_t big = 1000 * c_MiB;
    const std::vector<std::vector<FriStep>> cases = {
        // 8 + 2 is not less than 10; 7 + 2 is.
        {{10 * c_MiB, false, 8 * c_MiB, false, false, 0},
         {10 * c_MiB, false, 7 * c_MiB, true, false, 7 * c_MiB}},
        // 8 reserved is at least 1 + 2: worth waiting.
        {{big, false, 8 * c_MiB, true, false, 8 * c_MiB},
         {10 * c_MiB, false, c_MiB, false, true, 8 * c_MiB}},
        // 2 reserved is less than 5 + 2: not worth waiting.
        {{big, false, 2 * c_MiB, true, false, 2 * c_MiB},
         {9 * c_MiB, false, 5 * c_MiB, false, false, 2 * c_MiB}},
        // Exactly the margin with nothing reserved is refused.
        {{2 * c_MiB, false, 0, false, false, 0}, {2 * c_MiB + 1, false, 0, true, false, 0}},
        // Over-release leaves 0; exact release too.
        {{big, false, 30, true, false, 30},
         {big, true, 50, false, false, 0},
         {big, false, 30, true, false, 30},
         {big, true, 30, false, false, 0}},
        // A request so large that the sum with the margin passes 64 bits is refused, not wrapped.
        {{c_max, false, c_max, false, false, 0},
         {c_max, false, c_max - c_MiB, false, false, 0},
         {c_max, false, 3 * c_MiB, true, false, 3 * c_MiB},
         {c_max, false, c_max - 4 * c_MiB, false, false, 3 * c_MiB}},
    };
    for (size_t n = 0; n < cases.size(); ++n)
    {
        SCOPED_TRACE(n);
        TearDown();
        SetUp();
        for (size_t i = 0; i < cases[n].size(); ++i)
        {
            const FriStep& s = cases[n][i];
            FriAvail(s.avail);
            if (s.release)
            {
                m_rm->ReleaseFRIBuffer(s.size);
            }
            else
            {
                CORBA::Boolean wait = !s.shouldWait;
                EXPECT_EQ(static_cast<bool>(m_rm->ReserveFRIBuffer(s.size, wait)), s.granted)
                    << "step " << i;
                EXPECT_EQ(static_cast<bool>(wait), s.shouldWait) << "step " << i;
            }
            EXPECT_EQ(m_rm->GetFRIBufReserved(), s.reservedAfter) << "step " << i;
        }
    }
}

TEST_F(BuffersTest, FriTextsAndSilentOverRelease)
{
    FriAvail(10 * c_MiB);
    log_DebugCapture dbg(dbg_NORM);
    CORBA::Boolean wait = true;
    EXPECT_TRUE(m_rm->ReserveFRIBuffer(100, wait));
    EXPECT_FALSE(wait);
    EXPECT_TRUE(dbg.Contains(
        "\nFS available     : 10485760\nAlready reserved : 0\nRequired         : 100"));
    EXPECT_TRUE(dbg.Contains("Reserved."));
    EXPECT_FALSE(m_rm->ReserveFRIBuffer(9 * c_MiB, wait));
    EXPECT_TRUE(dbg.Contains("Failed to reserve."));
    log_ErrorCapture err;
    m_rm->ReleaseFRIBuffer(1000);
    EXPECT_TRUE(dbg.Contains("Releasing  : 1000"));
    EXPECT_EQ(m_rm->GetFRIBufReserved(), 0u);
    EXPECT_TRUE(err.Lines().empty());
}

TEST_F(BuffersTest, FriFailedQueryReservesNothing)
{
    FriAvail(100 * c_MiB);
    CORBA::Boolean wait = false;
    ASSERT_TRUE(m_rm->ReserveFRIBuffer(c_MiB, wait));
    m_friFails = true;
    EXPECT_THROW(m_rm->ReserveFRIBuffer(c_MiB, wait), tlx::i_ZynException);
    EXPECT_EQ(m_rm->GetFRIBufReserved(), c_MiB);
}

TEST_F(BuffersTest, FriBufferOnTheRealFileSystem)
{
    m_rm->SetFSSizeProbe([](const cmn_Path& a_dir) { return cmn_File(a_dir).GetFileSystemSize(); });
    tlx::i_ResourceManager_var ref = m_rm->_this();
    CORBA::Boolean wait = true;
    EXPECT_TRUE(ref->ReserveFRIBuffer(4096, wait));
    EXPECT_FALSE(wait);
    EXPECT_FALSE(ref->ReserveFRIBuffer(c_max / 2, wait));
    EXPECT_EQ(m_rm->GetFRIBufReserved(), 4096u);
    ref->ReleaseFRIBuffer(4096);
    EXPECT_EQ(m_rm->GetFRIBufReserved(), 0u);
}

TEST_F(BuffersTest, ThroughTheReference)
{
    Capacity100();
    tlx::i_ResourceManager_var ref = m_rm->_this();
    EXPECT_TRUE(ref->ReserveDiskBuffer(1, 40, tlx::job_MIGRATION));
    EXPECT_TRUE(ref->ReserveDiskBuffer(2, 70, tlx::job_RECALL));
    EXPECT_FALSE(ref->ReserveDiskBuffer(3, 0, tlx::job_ADMIN));
    try
    {
        ref->ReserveDiskBuffer(4, 101, tlx::job_MIGRATION);
        ADD_FAILURE() << "no exception";
    }
    catch (const tlx::i_ZynException& e)
    {
        EXPECT_EQ(e.errorCode, ie_RM_ALLOC_DISKBUFF);
    }
    ref->ReleaseDiskBuffer(2, 70);
    ref->ReleaseDiskBuffer(1, 40);
    EXPECT_EQ(m_rm->GetDBReserved(), 0u);
}

} // namespace
