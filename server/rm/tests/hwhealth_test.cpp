// Hardware configuration and health on the servant in this process: the hardware-information
// cache (first refresh, entries, alerts, bounded wait), hardware operation reports and their
// reactions, the health and error queries, and the verification run over a scripted device
// list. Peers (service daemon, management daemon, library agent) are scripted servants found
// through an in-memory naming registry.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "agent_test_util.h"
#include "catalog_test_util.h"
#include "hw_test_util.h"
#include "life_test_util.h"
#include "peer_la.h"
#include "peer_mif.h"
#include "rm_test_clock.h"
#include "tlx_alert.h"

namespace
{

using namespace std::chrono_literals;
using S = std::string;

// The servant with a scripted catalogue reaction and recorded library disabling.
class hw_RM : public hw_CountingRM
{
public:
    // The base fills a_fit first, so the scripted reaction can add to its flags or overwrite them.
    // If the base throws, the reaction doesn't run.
    void RecordHWOperation(const tlx::i_HWOperation_t& a_op, rm_OpFitback& a_fit) override
    {
        i_ResourceManager_i::RecordHWOperation(a_op, a_fit);
        if (m_reaction)
        {
            m_reaction(a_fit);
        }
    }
    // Records the request and doesn't call the base, so the library isn't really disabled. An
    // entry reads like "L1 notUnload".
    void DisableFailedLib(const std::string& a_libName, bool a_notUnload) override
    {
        std::lock_guard<std::mutex> l(m_x);
        m_disabled.push_back(a_libName + (a_notUnload ? " notUnload" : " unload"));
    }
    // Returns a copy made under the lock, so the caller can compare it while another thread still
    // adds entries.
    std::vector<S> Disabled()
    {
        std::lock_guard<std::mutex> l(m_x);
        return m_disabled;
    }
    // Not guarded by m_x: set it while no report is running. When it is empty, the base behaviour
    // stands alone.
    std::function<void(rm_OpFitback&)> m_reaction;

private:
    std::mutex m_x;
    std::vector<S> m_disabled;
};

// Holds the thread that writes a debug line containing a text until the test opens it.
class hw_HoldLine : public log_DebugCapture
{
public:
    explicit hw_HoldLine(std::string a_text) : log_DebugCapture(dbg_LOW), m_text(std::move(a_text))
    {
    }
    // The line is captured before the check, so a held line is already visible to the test. Lines
    // without the text pass straight through. A matching one blocks its writer until Open, and
    // after Open further matches no longer block.
    void WriteLine(int a_level, const std::string& a_line) override
    {
        log_DebugCapture::WriteLine(a_level, a_line);
        if (a_line.find(m_text) == std::string::npos)
        {
            return;
        }
        std::unique_lock<std::mutex> l(m_x);
        m_held = true;
        m_cv.notify_all();
        // The wait gives up m_x, which is what lets WaitHeld and Open take it. It has no time
        // limit, so a test that has seen a thread held must go on to call Open.
        m_cv.wait(l, [&] { return m_open; });
    }
    bool WaitHeld()
    {
        std::unique_lock<std::mutex> l(m_x);
        // The predicate is checked first, so a thread that was held before this call is noticed at
        // once. The limit turns a line that is never written into a false result instead of a
        // hang.
        return m_cv.wait_for(l, std::chrono::seconds(20), [&] { return m_held; });
    }
    void Open()
    {
        std::lock_guard<std::mutex> l(m_x);
        // Stays true for the rest of the object's life; holding a second time needs a new object.
        m_open = true;
        m_cv.notify_all();
    }

private:
    const std::string m_text;
    std::mutex m_x;
    std::condition_variable m_cv;
    bool m_held = false;
    bool m_open = false;
};

// Builds a report whose status follows from the sense key: 0 is a success and anything else a
// failure. The name D1 and barcode M1 are fixed, even when a_driveKey belongs to another drive.
// The library key stays 0 until a test sets it.
tlx::i_HWOperation_t hw_Report(uint32_t a_driveKey, uint32_t a_mediumKey, uint32_t a_sense,
                               uint32_t a_scsiOp, uint32_t a_temperature)
{
    tlx::i_HWOperation_t op;
    op.operation = 1;
    // Same path as driveCtrlDevice below. DriveTemperatureAlerts changes this one alone to make a
    // report that must not touch the cache.
    op.originCtrlDevice = "/dev/sg1";
    op.SCSIOperation = a_scsiOp;
    op.status = a_sense == 0 ? tlx::i_SUCCEDED : tlx::i_FAILED;
    op.senseKey = a_sense;
    op.asc = op.ascq = 0;
    op.driveCtrlDevice = "/dev/sg1";
    op.hwId = "";
    op.barcode = "M1";
    op.driveName = "D1";
    op.powerConsumptionRatio = op.readRetryRate = op.writeRelocRate = 0;
    op.temperature = a_temperature;
    op.libraryKey = 0;
    op.driveKey = a_driveKey;
    op.mediumKey = a_mediumKey;
    op.mediumFamily = 3;
    op.medVolNr = 1;
    // ReportReactionsOfTheCatalogue expects this value as the third argument of the read-sector
    // request.
    op.blockOffset = 77;
    // A fixed time, so a test can compare the cached updateTime exactly.
    op.time = 1700000000;
    return op;
}

// Each test starts with a fresh servant and scripted peers but an empty catalogue and an
// unconfigured cache. A test calls Seed for the catalogue and then, in most cases, RefreshConfig,
// because cache readers and reports wait until the first refresh has succeeded.
class HwTest : public agent_Fixture
{
public:
    void SetUp() override
    {
        life_WriteLatest(1);
        // The broker and the ORB come before the servants, whose _this() calls need a running ORB.
        // The registry is put in place before the peers are bound in it.
        rm_test_StartBroker();
        ipc_Corba::Init(false, false, 0, nullptr);
        ipc_Corba::SetResolveWait(2, 10);
        m_previous = ipc_Corba::SetRegistry(&m_registry);
        // Taken before a test can change the environment settings, as LibraryHealthAnswers does
        // with operMode.
        m_saved = g_cmn.envVar;
        m_hw = new hw_RM();
        // Both pointers name one object: m_rm is what the fixture works with, and m_hw gives
        // access to the scripted reaction and the recorded disabling.
        m_rm = m_hw;
        ASSERT_TRUE(m_rm->IsStarted());
        m_hwSvc = Own(new hw_Service(m_svcScript));
        CORBA::Object_var svc = m_hwSvc->_this();
        m_registry.Bind(ipc_Corba::PathSvc(g_cmn.si.hostName), svc);
        m_mif = Own(new peer_MIF_i(m_mifScript));
        CORBA::Object_var mif = m_mif->_this();
        m_registry.Bind(ipc_Corba::PathMIF(g_cmn.si.hostName), mif);
        m_la = Own(new peer_LA_i(m_laScript));
        // The library agent isn't bound in the registry here; SeedCatalogue hands its reference to
        // the servant when it registers L1.
        m_laRef = m_la->_this();
        m_ref = m_rm->_this();
    }
    void TearDown() override
    {
        // The references are dropped before the base fixture takes down what they point to.
        m_ref = tlx::i_ResourceManager::_nil();
        m_laRef = tlx::i_LibraryAgent::_nil();
        agent_Fixture::TearDown();
    }
    // Library L1 (agent registered) with drives D1, D2 and medium M1 in D1.
    void Seed()
    {
        // As during an automatic configuration: the cache stays unconfigured.
        i_ResourceManager_i::RunMark verification(*m_rm, i_ResourceManager_i::Run_e::VERIFICATION);
        // Turns a catalogue exception into a failure that shows its context and text. The failure
        // isn't fatal, so the test body still runs on after Seed.
        try
        {
            SeedCatalogue();
        }
        catch (const tlx::i_ZynException& e)
        {
            ADD_FAILURE() << e.errorContext.in() << ": " << e.errorText.in();
        }
    }
    // The order follows the dependencies: the library comes first because its key is needed for
    // the agent's registration and its name by the drives. The pool and the slot come before the
    // medium that refers to them.
    void SeedCatalogue()
    {
        tlx::i_Library_t l1 = cat_Library("L1");
        m_rm->AddLibrary(l1);
        // AddLibrary fills the key into the record passed to it, so it can be read only after the
        // call; the drive keys below work the same way.
        m_l1Key = l1.libraryKey;
        for (const char* n : {"D1", "D2"})
        {
            // n + 1 skips the first letter of the name: "D1" passes "1" and "D2" passes "2".
            tlx::i_Drive_t d = cat_Drive(n, "L1", n + 1);
            m_rm->AddDrive(d);
            m_driveKeys[n] = d.driveKey;
        }
        cat_RegisterLib(*m_rm, static_cast<int32_t>(m_l1Key), "L1", 2, m_laRef.in());
        const S pool = AddPool();
        tlx::i_Slot_t slot = life_Slot("L1", "M1");
        m_rm->AddSlot(slot);
        tlx::i_Medium_t m = life_Medium("M1", pool, "L1", "SN1");
        m_mediumKey = m_rm->AddMedium(m);
    }
    S AddPool()
    {
        tlx::i_MediaPool_t p = life_Pool("Pool1", 1, "", "");
        m_rm->AddMediaPool(p);
        // Read from the record after AddMediaPool, since the medium needs the identifier the pool
        // has in the catalogue.
        return p.poolUUIDString.in();
    }
    void SetCritical(uint32_t a_temp)
    {
        // Everything but the critical temperature is set to 0, so each call also resets the other
        // state values. The position of a_temp in the list matters.
        m_rm->Queue().m_SysState.Init(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, a_temp, 0, 0,
                                      0);
    }
    uint32_t DriveStatus(const S& a_name) { return life_DriveStatus(m_rm->DB(), a_name); }
    // Returns a copy, so it doesn't follow later changes; call it again after each report. A
    // missing key fails the test but still returns an empty entry, so the checks after it run on
    // default values.
    tlx::i_DriveHWInfo_t Entry(uint32_t a_key)
    {
        for (const auto& e : m_rm->HWInfoCache().Drives())
        {
            if (e.drvKey == a_key)
            {
                return e;
            }
        }
        ADD_FAILURE() << "no entry " << a_key;
        return tlx::i_DriveHWInfo_t();
    }

    hw_RM* m_hw = nullptr;
    hw_Service* m_hwSvc = nullptr;
    peer_Script m_mifScript;
    peer_MIF_i* m_mif = nullptr;
    peer_Script m_laScript;
    peer_LA_i* m_la = nullptr;
    tlx::i_LibraryAgent_var m_laRef;
    tlx::i_ResourceManager_var m_ref;
    uint32_t m_l1Key = 0;
    uint32_t m_mediumKey = 0;
    // Filled by SeedCatalogue under the names "D1" and "D2". Indexing with another name would add
    // key 0 without a complaint.
    std::map<S, uint32_t> m_driveKeys;
};

// ---- cache

TEST_F(HwTest, ReadersAndWritersWaitForTheFirstRefreshThenAllGo)
{
    Seed();
    // The waiters below prove something only if the cache is still unconfigured here.
    ASSERT_FALSE(m_rm->HWInfoCache().IsConfigured());
    std::vector<std::future<void>> waiters;
    // Two readers and one writer, each forced onto its own thread by launch::async; a deferred
    // call would not start until get.
    waiters.push_back(std::async(std::launch::async,
                                 [&] { tlx::i_DriveHWInfoSeq_t_var v = m_ref->GetDriveHWInfo(); }));
    waiters.push_back(
        std::async(std::launch::async, [&] { tlx::i_HWInfo_t_var v = m_ref->GetHWInfo("L1"); }));
    waiters.push_back(
        std::async(std::launch::async,
                   [&] { m_ref->ReportHWOperation(hw_Report(m_driveKeys["D1"], 0, 0, 0, 5)); }));
    for (auto& w : waiters)
    {
        // A timeout here means the call is still blocked. One that returned or threw early would
        // be ready and fail the check.
        EXPECT_EQ(w.wait_for(300ms), std::future_status::timeout);
    }
    m_rm->HWInfoCache().RefreshConfig();
    for (auto& w : waiters)
    {
        ASSERT_EQ(w.wait_for(10s), std::future_status::ready);
        // get passes on an exception from the waiter; being ready doesn't yet mean that the call
        // succeeded.
        w.get();
    }
    // The report that had been waiting was applied after the refresh and not dropped: 5 is the
    // temperature it carried.
    EXPECT_EQ(Entry(m_driveKeys["D1"]).temperature, 5u);
}

// Both drives get a marker in their entries before the catalogue changes. D1 is renamed within L1:
// its entry survives with medium key 9 and still shows the old name. D2 moves to L2: its entry is
// built anew, so medium key 8 becomes 0.
TEST_F(HwTest, RefreshKeepsARenamedDriveAndRenewsAMovedOne)
{
    Seed();
    tlx::i_Library_t l2 = cat_Library("L2");
    m_rm->AddLibrary(l2);
    m_rm->HWInfoCache().RefreshConfig();
    tlx::i_DriveHWInfo_t side = Entry(m_driveKeys["D1"]);
    side.currMedSide.mediumKey = 9;
    side.currMedSide.medVolNr = 1;
    side.valid = true;
    m_ref->SetDriveHWInfo(side);
    tlx::i_DriveHWInfo_t d2 = Entry(m_driveKeys["D2"]);
    d2.currMedSide.mediumKey = 8;
    m_ref->SetDriveHWInfo(d2);

    // The whole record is read, changed in one field and written back, so the other fields keep
    // their catalogue values. The cache learns of it at the next RefreshConfig.
    tlx::i_Drive_t_var d1 = m_rm->SelectDrive("D1");
    d1->driveName = "D1new";
    m_rm->UpdateDrive(d1.in());
    tlx::i_Drive_t_var moved = m_rm->SelectDrive("D2");
    moved->libraryName = "L2";
    m_rm->UpdateDrive(moved.in());
    m_rm->HWInfoCache().RefreshConfig();

    const auto drives = m_rm->HWInfoCache().Drives();
    // Fatal on purpose: the checks below index the first two entries.
    ASSERT_EQ(drives.size(), 2u);
    EXPECT_EQ(drives[0].drvKey, m_driveKeys["D1"]);
    EXPECT_STREQ(drives[0].drvName.in(), "D1");
    EXPECT_EQ(drives[0].currMedSide.mediumKey, 9u);
    EXPECT_TRUE(drives[0].valid);
    EXPECT_EQ(drives[1].drvKey, m_driveKeys["D2"]);
    EXPECT_STREQ(drives[1].libName.in(), "L2");
    EXPECT_EQ(drives[1].currMedSide.mediumKey, 0u);
}

// Reaching the limit already counts as over: with 50 critical, 49 is fine and 50 raises an alert.
// A limit of 0 doesn't switch the check off, since a reading of 0 reaches it.
TEST_F(HwTest, DriveTemperatureAlerts)
{
    Seed();
    m_rm->HWInfoCache().RefreshConfig();
    const uint32_t d1 = m_driveKeys["D1"];
    struct Case
    {
        uint32_t critical, reported;
        bool over;
    };
    // The cases share one cache entry, so their order matters: 50/10 directly after 50/70 shows
    // that a cooler report clears the flag. The last case leaves the temperature at 0, which the
    // checks after the loop rely on.
    for (const Case& c : {Case{50, 49, false}, Case{50, 50, true}, Case{50, 70, true},
                          Case{50, 10, false}, Case{0, 0, true}})
    {
        SCOPED_TRACE(std::to_string(c.critical) + "/" + std::to_string(c.reported));
        // Set before the report, because the comparison happens when the report arrives.
        SetCritical(c.critical);
        // A new capture for each case, so the count below covers one report.
        tlx_Alert::AlertCapture alerts;
        m_ref->ReportHWOperation(hw_Report(d1, 0, 0, 0, c.reported));
        EXPECT_EQ(Entry(d1).overTemp, c.over);
        EXPECT_EQ(Entry(d1).temperature, c.reported);
        EXPECT_EQ(Entry(d1).updateTime, 1700000000);
        ASSERT_EQ(alerts.Count(), c.over ? 1u : 0u);
        if (c.over)
        {
            EXPECT_EQ(alerts.Alerts()[0].type, tlx_Alert::DRIVE_TEMP_CRITICAL);
            EXPECT_EQ(alerts.Alerts()[0].Get("DRIVE"), "D1");
            EXPECT_EQ(alerts.Alerts()[0].Get("TEMPERATURE"), std::to_string(c.reported));
        }
    }
    // A report from another device, or for an unknown drive, leaves the cache alone.
    tlx::i_HWOperation_t other = hw_Report(d1, 0, 0, 0, 99);
    other.originCtrlDevice = "/dev/sg9";
    m_ref->ReportHWOperation(other);
    // 0 is what the last case of the loop left; an accepted report would have made it 99.
    EXPECT_EQ(Entry(d1).temperature, 0u);
    // No seeded drive has key 4711: the report is ignored without an exception and D1's entry
    // keeps its value.
    m_ref->ReportHWOperation(hw_Report(4711, 0, 0, 0, 99));
    EXPECT_EQ(Entry(d1).temperature, 0u);
}

// The library part of the answer comes from the agent when it can be asked, and otherwise from a
// fixed record: the requested name, temperature 0, no overheating and both fans at 2. The drive
// part comes from the cache in either case.
TEST_F(HwTest, LibraryHealthAnswers)
{
    Seed();
    tlx::i_Library_t oda = cat_Library("Host");
    oda.mediaFamily = 9;
    m_rm->AddLibrary(oda);
    tlx::i_Library_t off = cat_Library("OFF");
    off.status = 0x4;
    m_rm->AddLibrary(off);
    m_rm->HWInfoCache().RefreshConfig();

    tlx::i_LibHWInfo_t hot;
    // Differs from the catalogue name on purpose, so the answer and the alert show that they carry
    // the agent's own data. The rear fan value 0 likewise can't be mistaken for the fixed record's
    // 2.
    hot.libName = "L1-agent";
    hot.intCabTemp = 61;
    hot.overTemp = true;
    hot.frontFan = 1;
    hot.rearFan = 0;
    hot.updateTime = 5;
    m_la->SetHWInfo(hot);
    {
        tlx_Alert::AlertCapture alerts;
        tlx::i_HWInfo_t_var info = m_ref->GetHWInfo("L1");
        EXPECT_STREQ(info->library.libName.in(), "L1-agent");
        EXPECT_EQ(info->library.rearFan, 0u);
        ASSERT_EQ(info->drives.length(), 2u);
        EXPECT_STREQ(info->drives[0].drvName.in(), "D1");
        EXPECT_STREQ(info->drives[1].drvName.in(), "D2");
        // The one alert stems from the agent's overTemp flag; the drives have had no reports yet.
        ASSERT_EQ(alerts.Count(), 1u);
        EXPECT_EQ(alerts.Alerts()[0].type, tlx_Alert::LIB_TEMP_CRITICAL);
        EXPECT_EQ(alerts.Alerts()[0].Get("LIBRARY"), "L1-agent");
        EXPECT_EQ(alerts.Alerts()[0].Get("TEMPERATURE"), "61");
    }
    // The fixed record: without library agents, disabled, family 9 (no event), unknown (one
    // error event); names are matched exactly.
    struct Case
    {
        const char* lib;
        bool noLA;
        size_t events;
    };
    // "Host" and "host" differ in case alone: the first is the family 9 library and stays quiet,
    // the second is unknown and logs an error.
    for (const Case& c : {Case{"L1", true, 0}, Case{"OFF", false, 0}, Case{"Host", false, 0},
                          Case{"host", false, 1}, Case{"NOPE", false, 1}})
    {
        SCOPED_TRACE(c.lib);
        // Set anew in each round, so the mode of the L1 case doesn't carry over to the libraries
        // after it.
        g_cmn.envVar.operMode = c.noLA ? TLX_NO_LA_MODE : TLX_NORMAL_MODE;
        m_events.Clear();
        // Taken before the query and compared after it, which shows that the agent wasn't asked,
        // whatever calls came earlier.
        const size_t laCalls = m_laScript.Count("GetHWInfo");
        tlx::i_HWInfo_t_var info = m_ref->GetHWInfo(c.lib);
        EXPECT_STREQ(info->library.libName.in(), c.lib);
        EXPECT_EQ(info->library.intCabTemp, 0u);
        EXPECT_FALSE(info->library.overTemp);
        EXPECT_EQ(info->library.frontFan, 2u);
        EXPECT_EQ(info->library.rearFan, 2u);
        EXPECT_EQ(m_laScript.Count("GetHWInfo"), laCalls);
        EXPECT_EQ(Texts(evt_ERROR).size(), c.events);
        if (c.events > 0)
        {
            // rfind with position 0 can match only at the start, so a result of 0 means the text
            // begins with this prefix. The rest of the message is left open.
            EXPECT_EQ(
                Texts(evt_ERROR)[0].rfind(
                    S("Failed to get hardware state information from library ") + c.lib + " : ", 0),
                0u);
        }
        // L1's drives are listed even when library agents are switched off.
        EXPECT_EQ(info->drives.length(), S(c.lib) == "L1" ? 2u : 0u);
    }
    // Makes the next step independent of the table's last row: the agent must be asked again for
    // its failure to show.
    g_cmn.envVar.operMode = TLX_NORMAL_MODE;
    // A failing agent: the fixed record and an error event.
    m_events.Clear();
    m_laScript.Throw("GetHWInfo", zyn_Error(ie_LA_OPERATION, "agent broken"));
    tlx::i_HWInfo_t_var info = m_ref->GetHWInfo("L1");
    // The agent was last given a front fan value of 1, so 2 proves that the fixed record was used.
    EXPECT_EQ(info->library.frontFan, 2u);
    EXPECT_EQ(Texts(evt_ERROR).size(), 1u);
}

// A slow library agent holds up neither reports nor the other cache readers.
TEST_F(HwTest, SlowAgentHoldsUpNoReport)
{
    Seed();
    m_rm->HWInfoCache().RefreshConfig();
    std::promise<void> release;
    // Shared so that the scripted step can hold its own copy of the future and wait on it from the
    // agent's thread.
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> entered;
    // Tells the test that the agent call has begun, then blocks until the test releases it. A
    // promise can be fulfilled once, so this step must run for a single call.
    m_laScript.Next("GetHWInfo",
                    [&, released]
                    {
                        entered.set_value();
                        released.wait();
                    });
    auto slow =
        std::async(std::launch::async, [&] { tlx::i_HWInfo_t_var v = m_ref->GetHWInfo("L1"); });
    // Without this wait the report and the read could finish before the agent is called, and the
    // test would prove nothing.
    entered.get_future().wait();
    auto report =
        std::async(std::launch::async,
                   [&] { m_ref->ReportHWOperation(hw_Report(m_driveKeys["D1"], 0, 0, 0, 7)); });
    auto read = std::async(std::launch::async,
                           [&] { tlx::i_DriveHWInfoSeq_t_var v = m_ref->GetDriveHWInfo(); });
    // Had the cache been locked during the agent call, these two would still be waiting and would
    // time out.
    EXPECT_EQ(report.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(read.wait_for(10s), std::future_status::ready);
    // A zero wait just polls. The slow query is still inside the agent, so the report and the read
    // finished during that call and not after it.
    EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);
    // Must come before slow.get(), which would otherwise wait for ever on the blocked agent.
    release.set_value();
    slow.get();
    report.get();
    read.get();
    EXPECT_EQ(Entry(m_driveKeys["D1"]).temperature, 7u);
}

// A failing first refresh: an error event; readers retry it (once a minute) and give up after
// the wait (600 s), on the cache's clock.
TEST_F(HwTest, FailingFirstRefreshHoldsNoReaderPastTheWait)
{
    Seed();
    auto clock = std::make_shared<rm_TestClock>();
    // Retry period and wait limit are measured on the cache's clock, so the test clock replaces it
    // before any reader starts to wait.
    m_rm->HWInfoCache().SetClock(clock);
    // Throws each time it is called, so the readers' retries fail as well, until the source is
    // replaced further down.
    m_rm->HWInfoCache().SetDriveSource(
        [](tlx::i_DriveSeq_t&)
        { throw zyn_Error(ie_RMDB_ERROR, "drive source", "Catalogue unreadable."); });
    EXPECT_ANY_THROW(m_rm->HWInfoCache().RefreshConfig());
    // Counted before any reader runs, so the one event belongs to this direct refresh and not to a
    // retry.
    ASSERT_EQ(Texts(evt_ERROR).size(), 1u);
    EXPECT_EQ(Texts(evt_ERROR)[0].rfind("Failed to refresh hardware information cache: ", 0), 0u);

    // The reader reports ie_TIMEOUT, not the ie_RMDB_ERROR of the source that caused it.
    const int code = cat_CodeOf([&] { tlx::i_DriveHWInfoSeq_t_var v = m_ref->GetDriveHWInfo(); });
    EXPECT_EQ(code, ie_TIMEOUT);
    std::string text;
    tlx::i_DriveHWInfo_t none;
    none.drvKey = 1;
    none.valid = false;
    // Writers wait under the same limit. This one fails with a text that names the unconfigured
    // cache; the entry's content doesn't matter here.
    cat_CodeOf([&] { m_ref->SetDriveHWInfo(none); }, &text);
    EXPECT_NE(text.find("Hardware information cache is not configured."), std::string::npos)
        << text;
    EXPECT_FALSE(m_rm->HWInfoCache().IsConfigured());

    // Once the catalogue answers, a waiting reader's retry configures the cache.
    m_rm->HWInfoCache().SetDriveSource(nullptr);
    // No RefreshConfig is called here: the reader itself triggers the refresh, which now finds the
    // two seeded drives.
    tlx::i_DriveHWInfoSeq_t_var v = m_ref->GetDriveHWInfo();
    EXPECT_EQ(v->length(), 2u);
    EXPECT_TRUE(m_rm->HWInfoCache().IsConfigured());
}

// A reader beside a retry that runs past the retry period waits for that retry's end: a
// handful of wake-ups, no spinning.
TEST_F(HwTest, ReaderBesideALongRetryWaitsForIt)
{
    Seed();
    auto clock = std::make_shared<rm_TestClock>();
    m_rm->HWInfoCache().SetClock(clock);
    clock->Advance(std::chrono::seconds(61)); // the first retry is due
    // The line is written as a retry begins, so holding its writer keeps that retry in progress.
    // The object is declared before the futures and so destroyed after them, when their threads
    // have ended.
    hw_HoldLine hold("Hardware information cache not configured: refreshing.");
    auto retrier = std::async(std::launch::async,
                              [&] { tlx::i_DriveHWInfoSeq_t_var v = m_ref->GetDriveHWInfo(); });
    ASSERT_TRUE(hold.WaitHeld());
    clock->Advance(std::chrono::seconds(90)); // the retry runs past the period
    clock->m_maxJump = 0;
    // Read before the second reader starts, so the difference covers its waits and those of the
    // first thread from here on.
    const uint64_t before = clock->m_waits.load();
    auto reader = std::async(std::launch::async,
                             [&] { tlx::i_DriveHWInfoSeq_t_var v = m_ref->GetDriveHWInfo(); });
    // 300 ms of real time: long enough for a spinning reader to collect far more waits than the
    // limit checked below.
    EXPECT_EQ(reader.wait_for(300ms), std::future_status::timeout);
    // Lets the held retry go on; both get calls below depend on it.
    hold.Open();
    EXPECT_EQ(retrier.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(reader.wait_for(20s), std::future_status::ready);
    retrier.get();
    reader.get();
    // A small bound instead of an exact number, since the count of wake-ups depends on how the
    // threads are scheduled.
    EXPECT_LE(clock->m_waits.load() - before, 5u);
    EXPECT_TRUE(m_rm->HWInfoCache().IsConfigured());
}

// ---- reports

TEST_F(HwTest, ReportReactionsOfTheCatalogue)
{
    Seed();
    m_rm->HWInfoCache().RefreshConfig();
    const uint32_t d1 = m_driveKeys["D1"];

    // Sense key 3 on a READ: the medium is unreliable and one read-sector request goes out.
    m_ref->ReportHWOperation(hw_Report(d1, m_mediumKey, 3, 0x28, 20));
    EXPECT_NE(life_MediumStatus(m_rm->DB(), "M1") & rmdb_MEDIUM_UNRELIABLE, 0u);
    ASSERT_EQ(m_mifScript.Count("ReadSector"), 1u);
    // The arguments come from the report: barcode M1, volume number 1 and block offset 77.
    const auto rs = m_mifScript.Calls("ReadSector")[0].args;
    ASSERT_GE(rs.size(), 3u);
    EXPECT_EQ(rs[0], "M1");
    EXPECT_EQ(rs[1], "1");
    EXPECT_EQ(rs[2], "77");

    // Sense key 4: the drive goes to error; no read-sector request.
    m_ref->ReportHWOperation(hw_Report(d1, m_mediumKey, 4, 0x2A, 20));
    EXPECT_NE(DriveStatus("D1") & dst_ERROR, 0u);
    // Still 1 from the first report, so sense key 4 added no request.
    EXPECT_EQ(m_mifScript.Count("ReadSector"), 1u);

    // A failing read-sector request is a warning; the medium bit is still set.
    life_SetMediumStatus(m_rm->DB(), "M1", 0);
    // The first report had already set the unreliable bit. Without this reset the check below
    // would pass even if the new report set nothing.
    m_events.Clear();
    m_mifScript.Throw("ReadSector", zyn_Error(ie_IPC_ORB_EXCEPTION, "mif down"));
    // Operation 0x08 here and 0x28 in the first report both lead to a read-sector request. The
    // request fails this time, and the reporting caller must not notice it.
    EXPECT_NO_THROW(m_ref->ReportHWOperation(hw_Report(d1, m_mediumKey, 3, 0x08, 20)));
    EXPECT_NE(life_MediumStatus(m_rm->DB(), "M1") & rmdb_MEDIUM_UNRELIABLE, 0u);
    ASSERT_EQ(Texts(evt_WARNING).size(), 1u);
    EXPECT_EQ(Texts(evt_WARNING)[0].rfind("Unable to read failed sector of medium M1", 0), 0u);

    // The error records.
    tlx::i_HWOperationSeq_t_var errs = m_ref->GetErrorByDrive("D1");
    // The reports above had sense keys 3, 4 and 3. Each named D1 and M1, so both queries find
    // three records; the failed read-sector request didn't cost the last one its record.
    EXPECT_EQ(errs->length(), 3u);
    errs = m_ref->GetErrorByMedium("M1");
    EXPECT_EQ(errs->length(), 3u);
    m_ref->ClearErrorByDrive("D1");
    errs = m_ref->GetErrorByDrive("D1");
    EXPECT_EQ(errs->length(), 0u);
    // An unknown medium name gives an empty list, not an error.
    errs = m_ref->GetErrorByMedium("nobody");
    EXPECT_EQ(errs->length(), 0u);
}

// The reactions are scripted through m_reaction, so flags can be combined that one real report
// need not produce. Each part is a separate step: drive, medium and library are handled even if an
// earlier one fails.
TEST_F(HwTest, ScriptedReactionsRunInOrderAndEachStepRuns)
{
    Seed();
    m_rm->HWInfoCache().RefreshConfig();
    const uint32_t d2 = m_driveKeys["D2"];
    // Set beforehand so that the clear mask has a bit to remove; otherwise the check on 0x100
    // would pass without any clearing.
    m_rm->DriveStatusSet("D2", 0x100);

    // Set before clear, each on a fresh record: a bit both set and cleared ends cleared.
    m_hw->m_reaction = [](rm_OpFitback& f)
    {
        // The error bit is set and then cleared along with 0x100, leaving both at 0. In the
        // opposite order the error bit would remain. The medium bit 0x2000 follows the same
        // pattern.
        f.setDriveStatusFlag = dst_ERROR;
        f.clearDriveStatusFlag = dst_ERROR | 0x100;
        f.setMediaStatusFlag = 0x2000;
        f.clearMediaStatusFlag = 0x2000;
    };
    tlx::i_HWOperation_t op = hw_Report(d2, m_mediumKey, 0, 0, 0);
    m_ref->ReportHWOperation(op);
    EXPECT_EQ(DriveStatus("D2") & (dst_ERROR | 0x100), 0u);
    EXPECT_EQ(life_MediumStatus(m_rm->DB(), "M1") & 0x2000, 0u);
    EXPECT_TRUE(Texts(evt_WARNING).empty());

    // A failing unit (unknown drive key) warns with its key; the medium step and the library
    // step still run.
    m_events.Clear();
    m_hw->m_reaction = [](rm_OpFitback& f)
    {
        f.setDriveStatusFlag = dst_ERROR;
        f.setMediaStatusFlag = 0x2000;
        f.setLibraryStatusFlag = 1;
    };
    // The drive key matches nothing while the medium and library keys are real, so exactly one of
    // the three steps can fail.
    op = hw_Report(4711, m_mediumKey, 0, 0, 0);
    // hw_Report leaves the library key at 0, so it is filled in here for the library step to find
    // L1.
    op.libraryKey = m_l1Key;
    EXPECT_NO_THROW(m_ref->ReportHWOperation(op));
    const auto w = Texts(evt_WARNING);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].rfind("Unable to set drive 4711 status flags ", 0), 0u) << w[0];
    EXPECT_NE(w[0].find("! Error: "), std::string::npos);
    EXPECT_NE(life_MediumStatus(m_rm->DB(), "M1") & 0x2000, 0u);
    // The key has been turned into the library's name and the call asks not to unload. The
    // override just records it, so L1 stays usable for the step below.
    EXPECT_EQ(m_hw->Disabled(), std::vector<S>{"L1 notUnload"});

    // A failing library selection is a warning too.
    m_events.Clear();
    m_hw->m_reaction = [](rm_OpFitback& f) { f.setLibraryStatusFlag = 1; };
    // No library has this key, so the step fails before anything is disabled. The drive key is
    // still 4711, but this reaction sets no drive flag and the library warning is the only one.
    op.libraryKey = 999;
    EXPECT_NO_THROW(m_ref->ReportHWOperation(op));
    ASSERT_EQ(Texts(evt_WARNING).size(), 1u);
    EXPECT_EQ(Texts(evt_WARNING)[0].rfind("Unable to disable library 999", 0), 0u);
}

// ---- queries

TEST_F(HwTest, QueriesAnswer)
{
    Seed();
    m_rm->HWInfoCache().RefreshConfig();
    tlx::i_DriveHWInfoSeq_t_var all = m_ref->GetDriveHWInfo();
    ASSERT_EQ(all->length(), 2u);
    // A copy of D2's entry with changes both in the fields the call accepts and in fields it must
    // ignore.
    tlx::i_DriveHWInfo_t e = all[1];
    e.currMedSide.mediumKey = 12;
    e.currMedSide.medVolNr = 2;
    e.lastMedSide.mediumKey = 11;
    e.lastMedSide.medVolNr = 1;
    e.valid = true;
    e.temperature = 99;
    e.drvName = "other";
    m_ref->SetDriveHWInfo(e);
    all = m_ref->GetDriveHWInfo();
    EXPECT_EQ(all[1].currMedSide.mediumKey, 12u);
    EXPECT_EQ(all[1].currMedSide.medVolNr, 2);
    EXPECT_EQ(all[1].lastMedSide.mediumKey, 11u);
    EXPECT_TRUE(all[1].valid);
    // Of the changed fields, the medium sides and the valid flag are taken over. The temperature
    // 99 and the name "other" are dropped, so the entry keeps 0 and "D2".
    EXPECT_EQ(all[1].temperature, 0u);
    EXPECT_STREQ(all[1].drvName.in(), "D2");
    // An entry for an unknown drive is ignored without an exception.
    e.drvKey = 4711;
    EXPECT_NO_THROW(m_ref->SetDriveHWInfo(e));

    tlx::i_HWOperationSeq_t_var errs = m_ref->GetErrorByDrive("D1");
    EXPECT_EQ(errs->length(), 0u);

    // Medium family type / 10 against the drive's family.
    tlx::i_Drive_t other = cat_Drive("D9", "L1", "9");
    // M1's type divided by 10 matches the family of D1, so a drive of family 6 must be refused for
    // the same medium.
    other.mediaFamily = 6;
    m_rm->AddDrive(other);
    EXPECT_TRUE(m_ref->CheckMedDriveCombValid(m_mediumKey, m_driveKeys["D1"]));
    EXPECT_FALSE(m_ref->CheckMedDriveCombValid(m_mediumKey, other.driveKey));
    // An unknown medium key is reported as an error and not as a plain false; cat_CodeOf yields
    // the code of that error.
    EXPECT_NE(cat_CodeOf([&] { m_ref->CheckMedDriveCombValid(999, m_driveKeys["D1"]); }), 0);
}

} // namespace
