// The operator step without library agents on the real servant: its adapter reads the SQLite
// catalogue through the servant's own operations and the hardware-information cache, and the
// step never waits for drive information that has not been configured.

#include <chrono>
#include <future>

#include "i_rm_impl.h"
#include "rm_test_util.h"
#include "tlx_alert.h"

// Reaches the queue's pass internals, as the executor does.
class rm_QueueTest
{
public:
    // Writes straight into the queue's map under the queue lock. Nothing here wakes the executor;
    // the tests start the step themselves through RequiredAction.
    static void Put(rm_Queue& a_q, int32_t a_key, const rm_JobParams& a_j)
    {
        cmn_MutexLock l(a_q.m_queue_x);
        a_q.m_allocQueue_p->emplace(a_key, a_j);
    }
    static void RequiredAction(rm_Queue& a_q)
    {
        cmn_MutexLock l(a_q.m_queue_x);
        a_q.GetRequiredAction();
    }
};

namespace
{

// Each test gets its own servant over a catalogue with one library, one drive, one pool and three
// media in different states. The drive cache starts out unconfigured, so a test chooses how far to
// fill it.
class QueueActionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        rm_test_StartBroker();
        // g_cmn is shared by the whole test process, so the flag is saved here and put back in
        // TearDown; otherwise the value would leak into later tests.
        m_savedKVL = g_cmn.envVar.isKVL;
        g_cmn.envVar.isKVL = false;
        // The throttle is reset through a static call, so its state does not belong to one
        // servant. Clearing it before and after each test keeps an action raised by one test from
        // affecting the next.
        rm_Queue::ResetActionThrottle();
        m_rm = new i_ResourceManager_i();
        ASSERT_TRUE(m_rm->IsStarted());
        Seed();
    }
    void TearDown() override
    {
        // The threads stop before the reference is dropped, because the servant is reference
        // counted and the last _remove_ref may destroy it while a thread still uses it.
        m_rm->StopThreads();
        m_rm->_remove_ref();
        g_cmn.envVar.isKVL = m_savedKVL;
        rm_Queue::ResetActionThrottle();
    }

    // Adds a medium to the seeded pool and returns the key that the insert wrote back into the
    // record. m_poolUUID must be set already, so Seed adds the pool first.
    uint32_t AddMedium(const char* a_barcode, uint32_t a_status)
    {
        tlx::i_Medium_t m{};
        m.barcode = a_barcode;
        m.barcode2 = m.diskSubsysName = m.driveName = m.location = m.mediumSerialNo =
            m.initDriveName = "";
        m.libraryName = "Tovak_Line";
        m.slotAddr = "";
        m.poolUUIDString = m_poolUUID.c_str();
        m.mediumType = 20;
        m.status = a_status;
        dbo_AddMedium(m, m_rm->DB()).Execute();
        return static_cast<uint32_t>(m.mediumKey);
    }
    void AddVol(const char* a_barcode, uint32_t a_nr, uint32_t a_status, uint32_t a_init,
                uint32_t a_close)
    {
        tlx::i_MediumVol_t v{};
        v.mediumBarcode = a_barcode;
        v.mediumBarcode2 = "";
        v.medVolNr = a_nr;
        // Builds an ID such as "MED007U1-2". The string member copies the characters, so the
        // temporary std::string may go at the end of the statement.
        v.medVolId = (std::string(a_barcode) + "-" + std::to_string(a_nr)).c_str();
        v.udoID = "";
        v.status = a_status;
        v.initTime = a_init;
        v.closeTime = a_close;
        dbo_AddMediumVol(v, m_rm->DB()).Execute();
    }
    // The order matters: the drive and media name the library, the media carry the pool's UUID,
    // and the volumes name their medium's barcode.
    void Seed()
    {
        rm_DBThread& T = m_rm->DB();
        tlx::i_Library_t l{};
        l.libraryName = "Tovak_Line";
        l.host = "h";
        l.controlDevice = l.productID = l.serialNo = l.vendorID = l.firmwareRev = l.scsiID =
            l.IPAddress = "";
        dbo_AddLibrary(l, T).Execute();
        tlx::i_Drive_t d{};
        d.driveName = "UDO1";
        d.libraryName = "Tovak_Line";
        d.driveIndex = "1";
        d.mediaFamily = 4;
        d.firmwareRev = d.scsiID = d.vendorID = d.productID = d.serialNo = d.drivePath = "";
        int32_t k = 0;
        dbo_AddDrive(d, k, T).Execute();
        tlx::i_MediaPool_t p{};
        p.mediaPoolName = "Data";
        p.poolUUIDString = p.partitionUUIDString = p.sourceLibrary = "";
        p.mediaPoolType = 1;
        p.mediaFamily = 4;
        dbo_AddMediaPool(p, T).Execute();
        // The record went in with an empty UUID; the value read here is the one the insert filled
        // in.
        m_poolUUID = p.poolUUIDString.in();
        // Side 2 of MED001U1 has no close time, so it can still be the target of a flip. MED007U1
        // has both sides closed, the second at 700, the latest close time in the catalogue.
        // MED050U1 has no volumes at all.
        m_loaded = AddMedium("MED001U1", 0x2);
        AddVol("MED001U1", 1, 0x2, 100, 200);
        AddVol("MED001U1", 2, 0x1, 300, 0);
        m_offline = AddMedium("MED007U1", 0x10);
        AddVol("MED007U1", 1, 0x2, 400, 500);
        AddVol("MED007U1", 2, 0x2, 600, 700);
        m_new = AddMedium("MED050U1", 0);
        // Uses up 41 sequence numbers, so that the next one is 42 and the new-medium alert must
        // show "042".
        for (int i = 0; i < 41; ++i)
        {
            uint32_t n = 0;
            dbo_ReserveNextMedSeqNum(n, T).Execute();
        }
    }
    // The drive reports MED001U1 side A.
    void DriveReady()
    {
        // RefreshConfig brings in the seeded drive, but its entry is not valid yet. The entry is
        // then copied, changed and stored back; changing the copy alone would leave the cache as
        // it was.
        m_rm->HWInfoCache().RefreshConfig();
        tlx::i_DriveHWInfo_t e = m_rm->HWInfoCache().Drives().front();
        e.currMedSide = tlx::i_MediaSide_t{m_loaded, 1};
        e.lastMedSide = tlx::i_MediaSide_t{0, 0};
        e.valid = true;
        m_rm->HWInfoCache().SetDriveHWInfo(e);
    }
    // Builds a job with exactly one resource. Key 0 with an empty barcode means that the request
    // names no medium, as in the migration test.
    rm_JobParams Request(uint64_t a_id, tlx::i_JobType_e a_type, uint32_t a_key,
                         const char* a_barcode, uint32_t a_vol)
    {
        rm_JobParams j;
        j.jobID = a_id;
        j.jobType = a_type;
        j.partName = "part1";
        rm_Resource_t r;
        r.mediumKey = static_cast<int32_t>(a_key);
        r.barcode = a_barcode;
        r.medVolNr = a_vol;
        j.m_resources.push_back(r);
        return j;
    }

    // As a member it is constructed before SetUp creates the servant and destroyed only after
    // TearDown has released it.
    rm_TestRoot m_root;
    i_ResourceManager_i* m_rm = nullptr;
    bool m_savedKVL = false;
    std::string m_poolUUID;
    uint32_t m_loaded = 0;
    uint32_t m_offline = 0;
    uint32_t m_new = 0;
};

// The values trace back to the seed: MED007U1 gives sequence number 007, volume 2 gives side B,
// and 600 and 700 are that volume's init and close times.
TEST_F(QueueActionTest, RecallFromAnOfflineMediumOverTheCatalogue)
{
    DriveReady();
    rm_QueueTest::Put(m_rm->Queue(), 5, Request(901, tlx::job_RECALL, m_offline, "MED007U1", 2));
    tlx_Alert::AlertCapture cap;
    rm_QueueTest::RequiredAction(m_rm->Queue());
    const auto alerts = cap.Alerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].type, tlx_Alert::RETURN_MEDIUM);
    // Comparing whole vectors checks the order and number of the parameters as well as their
    // values.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"JOBID", "901"},   {"JOBTYPE", "RECALL"}, {"SEQNR", "007"},
        {"TARGETVOL", "B"}, {"START", "600"},      {"END", "700"}};
    EXPECT_EQ(alerts[0].parameters, expected);
}

// The last closed medium is found by close time: 700 on MED007U1 beats 500 on its first side and
// 200 on MED001U1, whose second side is not closed.
TEST_F(QueueActionTest, NewMediumCarriesTheNextSequenceNumberAndTheLastClosedMedium)
{
    DriveReady();
    rm_QueueTest::Put(m_rm->Queue(), 5, Request(902, tlx::job_INIT, m_new, "MED050U1", 0));
    tlx_Alert::AlertCapture cap;
    rm_QueueTest::RequiredAction(m_rm->Queue());
    const auto alerts = cap.Alerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].type, tlx_Alert::ADD_MEDIUM);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"JOBID", "902"},     {"TYPE", "UDO1"},     {"SEQNR", "042"},
        {"LASTSEQNR", "007"}, {"LASTSTART", "600"}, {"LASTEND", "700"}};
    EXPECT_EQ(alerts[0].parameters, expected);
}

// The request names no medium, so the step must work from the drive: side 1 of MED001U1 is loaded
// and closed, side 2 is open, hence a flip to B.
TEST_F(QueueActionTest, MigrationToTheOtherSideOfTheLoadedMedium)
{
    DriveReady();
    rm_QueueTest::Put(m_rm->Queue(), 5, Request(903, tlx::job_MIGRATION, 0, "", 0));
    tlx_Alert::AlertCapture cap;
    rm_QueueTest::RequiredAction(m_rm->Queue());
    ASSERT_EQ(cap.Count(), 1u);
    EXPECT_EQ(cap.Alerts()[0].type, tlx_Alert::FLIP_MEDIUM);
    EXPECT_EQ(cap.Alerts()[0].Get("TARGETVOL"), "B");
}

// The failed lookup must end inside the step as a log line; an exception leaving RequiredAction
// would fail the test.
TEST_F(QueueActionTest, UnknownBarcodeIsAnErrorLineAndNoAlert)
{
    DriveReady();
    rm_QueueTest::Put(m_rm->Queue(), 5, Request(904, tlx::job_INIT, 0, "NOSUCH9U1", 0));
    tlx_Alert::AlertCapture cap;
    log_ErrorCapture err;
    rm_QueueTest::RequiredAction(m_rm->Queue());
    EXPECT_EQ(cap.Count(), 0u);
    EXPECT_TRUE(err.Contains("Failed to process INIT job queue: "));
}

// RefreshConfig runs without the SetDriveHWInfo call of DriveReady, so the drive is known but its
// entry is not valid. The only trace allowed is the debug text.
TEST_F(QueueActionTest, ConfiguredButNotValidIsSilent)
{
    m_rm->HWInfoCache().RefreshConfig();
    rm_QueueTest::Put(m_rm->Queue(), 5, Request(905, tlx::job_RECALL, m_offline, "MED007U1", 1));
    tlx_Alert::AlertCapture cap;
    log_ErrorCapture err;
    log_DebugCapture dbg(dbg_DETAIL);
    rm_QueueTest::RequiredAction(m_rm->Queue());
    EXPECT_EQ(cap.Count(), 0u);
    EXPECT_TRUE(err.Lines().empty());
    EXPECT_TRUE(dbg.Contains("Drive info cache no valid yet!"));
}

// The cache is never configured (no inventory ran): the step, run on another thread with the
// queue lock held as the executor does, returns without waiting, and the lock is free again.
TEST_F(QueueActionTest, DriveInformationNeverConfiguredDoesNotHoldTheQueue)
{
    // Guards the premise: if starting the servant had configured the cache, the passes below would
    // test nothing.
    ASSERT_FALSE(m_rm->HWInfoCache().IsConfigured());
    rm_QueueTest::Put(m_rm->Queue(), 5, Request(906, tlx::job_RECALL, m_offline, "MED007U1", 1));
    tlx_Alert::AlertCapture cap;
    log_DebugCapture dbg(dbg_DETAIL);
    // Repeated passes show that a skipped step leaves the lock free for the next one and keeps the
    // request queued.
    for (int i = 0; i < 3; ++i)
    {
        auto pass =
            std::async(std::launch::async, [&] { rm_QueueTest::RequiredAction(m_rm->Queue()); });
        // Generous: only a step that waits for the drive information ever reaches it.
        ASSERT_EQ(pass.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_EQ(m_rm->Queue().GetAllJobs().size(), 1u);
    }
    EXPECT_EQ(cap.Count(), 0u);
    EXPECT_TRUE(dbg.Contains("operator step skipped for this pass"));

    // Once the inventory has configured it, the next pass decides.
    DriveReady();
    // The request put in before the skipped passes is still there and is decided now, so the
    // single alert comes from this pass.
    rm_QueueTest::RequiredAction(m_rm->Queue());
    ASSERT_EQ(cap.Count(), 1u);
    EXPECT_EQ(cap.Alerts()[0].type, tlx_Alert::RETURN_MEDIUM);
}

} // namespace
