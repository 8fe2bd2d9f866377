// Broker calls that replace or close what a running migration uses: a release of the resources
// or of the reservation mid-migration, and UpdateResources in a loop while the migration runs and
// while its error completion reads the assignment. On the scripted tape, with the agent's servant
// and a job stand-in in this process; run under the sanitizers too.

#include "bea_fri_testenv.h"
#include "bea_migration.h"
#include "bea_tapedrive.h"
#include "df_fri.h"
#include "df_records.h"
#include "scsi_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <functional>
#include <thread>

namespace fri_test
{
namespace
{

#ifdef BEA_TEST_OWN_ROOT
// Built alone (the ThreadSanitizer binary): the process works below its own root.
::testing::Environment* const s_env = ::testing::AddGlobalTestEnvironment(new bea_test::RootEnv);
#endif

// Holds the scripted tape's a_holdAt-th WRITE until Open, so that a broker call lands while the
// migration is inside a block write.
class WriteGate
{
public:
    WriteGate(bea_test::ScriptedTape& a_tape, unsigned a_holdAt)
        : m_tape(a_tape), m_holdAt(a_holdAt)
    {
        std::shared_ptr<scsi_TapeModel> model = a_tape.model;
        a_tape.dev->SetHandler(
            [this, model](const scsi_Request& a_req, scsi_Reply& a_rep)
            {
                if (a_req.cdb[0] == 0x0A)
                {
                    std::unique_lock<std::mutex> l(m_x);
                    if (++m_writes == m_holdAt)
                    {
                        m_held = true;
                        m_c.notify_all();
                        m_c.wait(l, [&] { return m_open; });
                    }
                }
                return model->Answer(a_req, a_rep);
            });
    }
    ~WriteGate()
    {
        Open();
        std::shared_ptr<scsi_TapeModel> model = m_tape.model;
        m_tape.dev->SetHandler([model](const scsi_Request& a_req, scsi_Reply& a_rep)
                               { return model->Answer(a_req, a_rep); });
    }
    bool WaitHeld(unsigned a_sec)
    {
        std::unique_lock<std::mutex> l(m_x);
        return m_c.wait_for(l, std::chrono::seconds(a_sec), [&] { return m_held; });
    }
    void Open()
    {
        std::lock_guard<std::mutex> l(m_x);
        m_open = true;
        m_c.notify_all();
    }
    unsigned Writes()
    {
        std::lock_guard<std::mutex> l(m_x);
        return m_writes;
    }

private:
    bea_test::ScriptedTape& m_tape;
    unsigned m_holdAt;
    std::mutex m_x;
    std::condition_variable m_c;
    unsigned m_writes = 0;
    bool m_held = false;
    bool m_open = false;
};

class MigrationUnderBrokerCalls : public TapeAgent
{
protected:
    // A migration of two files (about 80 blocks) in the disk buffer; the agent holds tape 0.
    void PrepareMigration()
    {
        const std::vector<Block> blocks =
            MigrationBlocks(99, {{1, 40 * size_t(s_block)}, {2, 40 * size_t(s_block) + 77}});
        std::ofstream f(DiskBuffer(), std::ios::binary);
        for (const Block& b : blocks)
            f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
        f.close();
        m_blocks = blocks.size();
        Give(0, 0, 0, tlx::job_MIGRATION);
    }
    // The same migration through a FIFO as its disk buffer: the first a_first blocks are fed at
    // once, the rest only after FeedRest, so the migration waits for data (not for the drive)
    // once it has written them.
    void PrepareFedMigration(size_t a_first)
    {
        m_fed = MigrationBlocks(99, {{1, 40 * size_t(s_block)}, {2, 40 * size_t(s_block) + 77}});
        m_blocks = m_fed.size();
        ::signal(SIGPIPE, SIG_IGN); // the feeder's write once the migration stopped reading
        ::unlink(DiskBuffer().c_str());
        ASSERT_EQ(::mkfifo(DiskBuffer().c_str(), 0600), 0);
        m_feedRest = false;
        m_feeder = std::thread(
            [this, a_first]
            {
                // Non-blocking until the migration opens its end: one that never does ends this.
                int fd = -1;
                for (int i = 0; i < 120000 && fd < 0; ++i)
                {
                    fd = ::open(DiskBuffer().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                    if (fd < 0)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                if (fd < 0)
                    return;
                ::fcntl(fd, F_SETFL, 0);
                const auto put = [&](const Block& a_b)
                { return ::write(fd, a_b.data(), a_b.size()) == ssize_t(a_b.size()); };
                bool open = true;
                for (size_t i = 0; i < a_first && i < m_fed.size() && open; ++i)
                    open = put(m_fed[i]);
                {
                    std::unique_lock<std::mutex> l(m_feed_x);
                    m_feed_c.wait(l, [&] { return m_feedRest; });
                }
                for (size_t i = a_first; i < m_fed.size() && open; ++i)
                    open = put(m_fed[i]); // EPIPE once the migration has stopped reading
                ::close(fd);
            });
        Give(0, 0, 0, tlx::job_MIGRATION);
    }
    void FeedRest()
    {
        {
            std::lock_guard<std::mutex> l(m_feed_x);
            m_feedRest = true;
        }
        m_feed_c.notify_all();
        if (m_feeder.joinable())
            m_feeder.join();
        ::unlink(DiskBuffer().c_str());
    }
    void TearDown() override
    {
        FeedRest();
        TapeAgent::TearDown();
    }
    void StartMigration()
    {
        auto* t = new bea_MigrationThread(m_bea, m_bea.GetDriveShared());
        t->Start();
    }
    // The completion the job received, after the last work thread has ended.
    std::vector<tlx::i_CompletionStatus_e> Completion()
    {
        std::vector<tlx::i_CompletionStatus_e> done = m_job->WaitDone(1, 120);
        m_bea.WaitJobEnd();
        return done;
    }

    size_t m_blocks = 0;
    std::vector<Block> m_fed;
    std::thread m_feeder;
    std::mutex m_feed_x;
    std::condition_variable m_feed_c;
    bool m_feedRest = false;
};

TEST_P(MigrationUnderBrokerCalls, AReleaseMidMigrationEndsItWithAnErrorTheJobReceives)
{
    struct Case
    {
        const char* name;
        bool reserve;
        std::function<void(i_BackEndAgent_i&)> release;
    };
    const Case cases[] = {
        {"ReleaseResources", false, [](i_BackEndAgent_i& a) { a.ReleaseResources(); }},
        {"Release", true, [](i_BackEndAgent_i& a) { a.Release(); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        if (c.reserve)
        {
            CORBA::String_var ior = Orb()->object_to_string(m_jobRef);
            m_bea.Reserve(ior.in(), 1);
        }
        // The disk buffer holds back all but the first 20 blocks until the release has returned.
        PrepareFedMigration(20);
        WriteGate gate(*m_scripts[0], 10);
        StartMigration();
        ASSERT_TRUE(gate.WaitHeld(60));
        // The release comes while the thread is inside its tenth block write: the gate opens
        // once the release waits for the device behind that write.
        auto* tape = dynamic_cast<bea_TapeDrive*>(m_bea.GetDriveShared().get());
        ASSERT_NE(tape, nullptr);
        const scsi_IO* io = tape->GetSCSIIO();
        ASSERT_NE(io, nullptr);
        std::thread broker([&] { c.release(m_bea); });
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (io->GetWaiters() == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_GT(io->GetWaiters(), 0u);
        gate.Open();
        broker.join();
        const unsigned written = gate.Writes();
        FeedRest();
        const std::vector<tlx::i_CompletionStatus_e> done = Completion();
        ASSERT_EQ(done.size(), 1u);
        EXPECT_NE(done[0], tlx::i_SUCCEDED);
        EXPECT_NE(done[0], tlx::i_ABORTED);
        // Nothing was written through the closed drive once the release had returned.
        EXPECT_EQ(gate.Writes(), written);
        EXPECT_LT(written, m_blocks);
        EXPECT_EQ(m_tapes[0].Medium(), nullptr);
        m_job->Reset();
        m_bea.SetAborted(false);
    }
}

// The release takes the medium from the drive while the migration's thread is built (its calls
// to the job): the thread is built all the same, writes nothing while nothing is handed over, and
// migrates on the medium of the job's next hand-over.
TEST_P(MigrationUnderBrokerCalls, AReleaseWhileTheMigrationAsksItsJobLeavesItWaitingForResources)
{
    PrepareMigration();
    WriteGate gate(*m_scripts[0], ~0u);
    m_job->onNoSetSplit = [&] { m_bea.ReleaseResources(); };
    StartMigration();
    m_job->onNoSetSplit = nullptr;
    EXPECT_EQ(m_tapes[0].Medium(), nullptr);
    EXPECT_EQ(gate.Writes(), 0u);
    Give(0, 0, 0, tlx::job_MIGRATION);
    const std::vector<tlx::i_CompletionStatus_e> done = Completion();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0], tlx::i_SUCCEDED);
    EXPECT_GT(gate.Writes(), 0u);
}

TEST_P(MigrationUnderBrokerCalls, UpdateResourcesInALoopWhileTheMigrationAndItsCompletionRun)
{
    struct Case
    {
        const char* name;
        unsigned failFrom; // a WRITE failing with a medium error from this one on; 0: none
        tlx::i_CompletionStatus_e status;
    };
    for (const Case& c : {Case{"success", 0, tlx::i_SUCCEDED},
                          Case{"write error at the end", 60, tlx::i_MEDIUM_ERROR}})
    {
        SCOPED_TRACE(c.name);
        PrepareMigration();
        if (c.failFrom != 0)
            m_scripts[0]->dev->Fail({0x0A}, 0x03, 0x0C, 0x00, c.failFrom - 1, -1);
        std::atomic<bool> stop{false};
        std::atomic<unsigned> updates{0};
        const tlx::i_Resource_t held = Resource(1, 0, 0, m_tapes[0].barcode);
        std::thread job(
            [&]
            {
                for (unsigned i = 0; !stop; ++i)
                {
                    tlx::i_Resource_t r = held;
                    // The same record, and one whose texts all change (and so are freed).
                    if (i % 2 == 1)
                    {
                        const std::string n = std::to_string(i);
                        r.barcode = ("UPD" + n).c_str();
                        r.libraryName = ("LIB" + n).c_str();
                        r.driveCtrlDevice = ("script:none" + n).c_str();
                        r.medVolId = cmn_UUID_t::New().ToString().c_str();
                    }
                    m_bea.UpdateResources(r);
                    ++updates;
                }
            });
        StartMigration();
        const std::vector<tlx::i_CompletionStatus_e> done = Completion();
        stop = true;
        job.join();
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0], c.status);
        EXPECT_GT(updates.load(), 1u);
        m_job->Reset();
        m_scripts[0]->dev->ClearLog();
    }
}

namespace
{

// The files the on-disk FRI of volume a_vol lists, in order (none without a file).
std::vector<UInt64_t> ListedFiles(const std::string& a_vol)
{
    std::vector<UInt64_t> ids;
    const std::string path = df_FRIPath(a_vol, false);
    if (::access(path.c_str(), F_OK) != 0)
        return ids;
    df_ForEachFRIRecord(path, s_block,
                        [&](uint32_t a_type, const uint8_t* a_body, uint32_t)
                        {
                            if (a_type == rec_FRIFile_c)
                                ids.push_back(df_Get64(a_body));
                        });
    return ids;
}

} // namespace

// Many small files: their FRI fills a block every few data blocks, and each full one is
// committed to the disk beside the next writes. The on-disk FRI then lists a file only when
// the tape holds its end: every file on a whole run, and on a run whose WRITEs fail from one on
// only files whose blocks the drive confirmed before.
TEST_P(MigrationUnderBrokerCalls, TheFRICommittedBesideTheWritesListsOnlyConfirmedFiles)
{
    std::vector<std::pair<UInt64_t, size_t>> files;
    for (UInt64_t id = 1; id <= 1500; ++id)
        files.push_back({id, 100 + size_t(id % 7) * 40});
    const std::vector<Block> mig = MigrationBlocks(99, files);
    ASSERT_GT(mig.size(), 8u);
    for (const unsigned failFrom : {0u, unsigned(mig.size() / 2)})
    {
        SCOPED_TRACE(failFrom == 0 ? "whole" : "WRITEs failing");
        {
            std::ofstream f(DiskBuffer(), std::ios::binary);
            for (const Block& b : mig)
                f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
        }
        Give(0, 0, 0, tlx::job_MIGRATION);
        const std::string vol = m_tapes[0].Vol(1)->GetVolumeID().ToString();
        const size_t before = m_scripts[0]->model->GetObjects(0).size();
        // The FRI of the tape goes on behind what the last run left in it.
        const size_t listedBefore = ListedFiles(vol).size();
        if (failFrom != 0)
            m_scripts[0]->dev->Fail({0x0A}, 0x03, 0x0C, 0x00, failFrom - 1, -1);
        StartMigration();
        const std::vector<tlx::i_CompletionStatus_e> done = Completion();
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0], failFrom == 0 ? tlx::i_SUCCEDED : tlx::i_MEDIUM_ERROR);
        const std::vector<Block> all = m_scripts[0]->model->GetObjects(0);
        const std::vector<Block> onTape(all.begin() + long(before), all.end());
        std::vector<UInt64_t> listed = ListedFiles(vol);
        ASSERT_GE(listed.size(), listedBefore);
        listed.erase(listed.begin(), listed.begin() + long(listedBefore));
        if (failFrom == 0)
            EXPECT_EQ(listed.size(), files.size());
        else
            EXPECT_FALSE(listed.empty());
        for (const UInt64_t id : listed)
            EXPECT_GE(BlockWith(onTape, rec_FileEnd_c, id), 0) << "file " << id;
        m_job->Reset();
        m_scripts[0]->dev->ClearLog();
    }
}

// VolDupRead checks the volume in the drive against a copy of the resource record, which
// UpdateResources replaces (and whose texts it frees) in a loop meanwhile.
TEST_P(MigrationUnderBrokerCalls, VolDupReadWhileUpdateResourcesReplacesTheRecord)
{
    Give(0, 0, 0, tlx::job_RECALL);
    const tlx::i_Resource_t held = Resource(1, 0, 0, m_tapes[0].barcode);
    std::atomic<bool> stop{false};
    std::atomic<unsigned> updates{0};
    std::thread job(
        [&]
        {
            for (unsigned i = 0; !stop; ++i)
            {
                tlx::i_Resource_t r = held;
                r.barcode = ("UPD" + std::to_string(i)).c_str();
                r.medVolId = cmn_UUID_t::New().ToString().c_str();
                r.poolUUID = cmn_UUID_t::New().ToString().c_str();
                m_bea.UpdateResources(r);
                ++updates;
            }
        });
    while (updates.load() == 0)
        std::this_thread::yield();
    for (int i = 0; i < 300; ++i)
    {
        try
        {
            m_bea.VolDupRead();
            ADD_FAILURE() << "a volume of another UUID was taken";
        }
        catch (const tlx::i_ZynException& e)
        {
            // Never a torn text (4: "no UUID"): the drive's volume is not the record's.
            ASSERT_EQ(e.errorCode, ie_BEA_INVVOLID) << e.errorContext.in();
        }
    }
    stop = true;
    job.join();
}

INSTANTIATE_TEST_SUITE_P(Tapes, MigrationUnderBrokerCalls, ::testing::Values("script"));

} // namespace
} // namespace fri_test
