/*
 * Runs agent threads against scripted CORBA peers and checks which peer calls and log events one
 * pass produces. A TestAgentThread gets either four lists or a servant with a drive list, and its
 * resolve hooks hand out the scripted peers, which record each call and throw for names in m_fail.
 * All tests but one call Run directly, so the pass is over when Run returns; the other starts a
 * real thread and holds it at a gate. The global operating mode decides whether the lists are
 * worked, so the fixtures set it before the pass and restore it afterwards.
 */
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "i_ManagementInterface_notimpl.h"
#include "i_Service_notimpl.h"
#include "i_rm_impl.h"
#include "rm_agentthread.h"
#include "rm_test_util.h"

namespace
{

tlx::i_ZynException PeerError(const std::string& a_text)
{
    return tlx::i_ZynException(tlx::et_ZYN_ERROR, 4711, a_text.c_str(), "", 0);
}

// Management daemon that records its calls and fails on cue.
class ScriptedMIF : public virtual tlx_gen::i_ManagementInterface_NotImpl
{
public:
    // Recording comes before the failure check, so a refused call still shows up in Calls(). The
    // tests need this to tell "tried and failed" from "not tried".
    void ScanMedium(tlx::i_UIMessageServer_ptr a_uims, const char* a_barcode) override
    {
        Record("ScanMedium " + std::string(a_barcode), CORBA::is_nil(a_uims));
        if (m_fail.count(a_barcode))
            throw PeerError("scan refused");
    }
    // Does not consult m_fail: a partition listed there already fails in TrigMigration, and a
    // missing entry here means the thread did not make the call.
    void CheckProtection(const char* a_partName, const char*,
                         tlx::i_UIMessageServer_ptr a_uims) override
    {
        Record("CheckProtection " + std::string(a_partName), CORBA::is_nil(a_uims));
    }
    void TrigMigration(const char* a_partName, tlx::i_UIMessageServer_ptr a_uims) override
    {
        Record("TrigMigration " + std::string(a_partName), CORBA::is_nil(a_uims));
        if (m_fail.count(a_partName))
            throw PeerError("migration refused");
    }
    void TrigOfflineRecalls(const char* a_barcode) override
    {
        // This call has no message server argument; passing true keeps m_nonNilUims unchanged.
        Record("TrigOfflineRecalls " + std::string(a_barcode), true);
        if (m_fail.count(a_barcode))
            throw PeerError("recall refused");
    }
    void UpdateDriveInventory(const char* a_driveName, CORBA::Boolean a_reload,
                              CORBA::Boolean a_force) override
    {
        // Both flags become part of the recorded text, so an expected "UpdateDriveInventory D1
        // reload" also proves that force was false.
        Record("UpdateDriveInventory " + std::string(a_driveName) + (a_reload ? " reload" : "") +
                   (a_force ? " force" : ""),
               true);
        if (m_fail.count(a_driveName))
            throw PeerError("drive refused");
    }

    // Returns a copy made under the lock, so the caller can look at it while another thread still
    // records.
    std::vector<std::string> Calls()
    {
        std::lock_guard<std::mutex> l(m_x);
        return m_calls;
    }
    // One set serves all calls and is matched against barcodes, partition names and drive names
    // alike. It is read without the lock, so fill it before the thread runs.
    std::set<std::string> m_fail;
    bool m_nonNilUims = false;

private:
    void Record(const std::string& a_call, bool a_nilUims)
    {
        std::lock_guard<std::mutex> l(m_x);
        m_calls.push_back(a_call);
        // Sticky: a single call with a non-nil message server leaves the flag set, whatever
        // follows.
        m_nonNilUims = m_nonNilUims || !a_nilUims;
    }
    std::mutex m_x;
    std::vector<std::string> m_calls;
};

class ScriptedSvc : public virtual tlx_gen::i_Service_NotImpl
{
public:
    CORBA::Long ExecutePy(tlx::i_Binaries_e a_binary, const tlx::i_StringList_t& a_args,
                          CORBA::Boolean a_wait) override
    {
        std::lock_guard<std::mutex> l(m_x);
        ++m_started;
        m_binary = a_binary;
        m_argCount = a_args.length();
        m_wait = a_wait;
        // The number comes back in the debug line "Backup started (pid=4242", which shows that the
        // thread logs the returned value.
        return 4242;
    }
    std::mutex m_x;
    int m_started = 0;
    tlx::i_Binaries_e m_binary = tlx::i_Binaries_e(0);
    // This start value and the one of m_wait differ from what the backup test expects (0 and
    // false), so a service that was not called cannot pass for a correct call.
    CORBA::ULong m_argCount = 99;
    bool m_wait = true;
};

class TestAgentThread : public rm_AgentThread
{
public:
    using rm_AgentThread::rm_AgentThread;
    tlx::i_ManagementInterface_var m_mif;
    tlx::i_Service_var m_svc;

protected:
    tlx::i_ManagementInterface_ptr ResolveMIF() override
    {
        // A nil reference plays the absent daemon. It must throw, because the tests without a
        // daemon check how the pass reacts to a failed resolve.
        if (CORBA::is_nil(m_mif))
            throw zyn_Error(ie_IPC_RESOLVE, "no management daemon");
        // By the CORBA mapping the caller releases what it gets; the duplicate leaves the member's
        // own reference intact.
        return tlx::i_ManagementInterface::_duplicate(m_mif);
    }
    tlx::i_Service_ptr ResolveSvc() override { return tlx::i_Service::_duplicate(m_svc); }
};

// Servant whose drive list is scripted.
class DrivesRM : public i_ResourceManager_i
{
public:
    // i_Component_i is a virtual base, so the most derived class has to construct it, whatever
    // i_ResourceManager_i passes.
    DrivesRM() : i_Component_i(nullptr) {}
    ~DrivesRM() override { s_destroyed = true; }
    // Static, so that it can be read once the object is gone, and atomic, because the destructor
    // may run in the agent thread.
    static std::atomic<bool> s_destroyed;
    tlx::i_DriveSeq_t* SelectAllDrives() override
    {
        ++m_selects;
        // The caller owns the returned sequence. Its length has to be set before elements are
        // assigned by index.
        auto* seq = new tlx::i_DriveSeq_t();
        seq->length(static_cast<CORBA::ULong>(m_drives.size()));
        for (CORBA::ULong i = 0; i < seq->length(); ++i)
        {
            (*seq)[i].driveName = m_drives[i].c_str();
        }
        return seq;
    }
    std::vector<std::string> m_drives;
    int m_selects = 0;
};

std::atomic<bool> DrivesRM::s_destroyed{false};

// An agent thread whose resolve of the management daemon waits until the test opens the gate.
class GatedAgentThread : public TestAgentThread
{
public:
    // The flags are references to variables of the test, since the thread object deletes itself
    // and cannot be asked later. They must outlive the thread.
    GatedAgentThread(i_ResourceManager_i* a_rm, std::atomic<bool>& a_entered,
                     std::atomic<bool>& a_open)
        : TestAgentThread(a_rm, true, false), m_entered(a_entered), m_open(a_open)
    {
    }

protected:
    tlx::i_ManagementInterface_ptr ResolveMIF() override
    {
        // Set before the wait, so that the test knows the thread is inside the resolve. If the
        // gate stays shut, the thread does not end.
        m_entered = true;
        while (!m_open)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return TestAgentThread::ResolveMIF();
    }

private:
    std::atomic<bool>& m_entered;
    std::atomic<bool>& m_open;
};

class AgentThreadTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        rm_test_StartBroker();
        // g_cmn is shared by the whole process; without the restore in TearDown the mode would
        // leak into later tests.
        m_savedMode = g_cmn.envVar.operMode;
        g_cmn.envVar.operMode = TLX_NORMAL_MODE;
        m_mif = new ScriptedMIF();
        m_svc = new ScriptedSvc();
    }
    void TearDown() override
    {
        g_cmn.envVar.operMode = m_savedMode;
        // Gives up the count from new. Activation through _this() can hold another, so the servant
        // is released here and not deleted.
        m_mif->_remove_ref();
        m_svc->_remove_ref();
    }
    // Must run before Run or Start. Without the management daemon m_mif stays nil, which makes
    // ResolveMIF throw.
    void WirePeers(TestAgentThread& a_t, bool a_withMIF)
    {
        if (a_withMIF)
            a_t.m_mif = m_mif->_this();
        a_t.m_svc = m_svc->_this();
    }
    std::vector<log_Event> Warnings() const
    {
        std::vector<log_Event> out;
        for (const auto& e : m_events.Events())
        {
            if (e.status == evt_WARNING)
                out.push_back(e);
        }
        return out;
    }

    tlx_operation_mode_e m_savedMode = TLX_NORMAL_MODE;
    ScriptedMIF* m_mif = nullptr;
    ScriptedSvc* m_svc = nullptr;
    log_EventCapture m_events;
};

TEST_F(AgentThreadTest, EmptyListsResolveAndEndWithoutEvent)
{
    // The lists are, in order: media to scan, media lacking backup, media for offline recall, and
    // partitions to check for missing migration copies.
    TestAgentThread t(std::vector<rm_String>{}, std::vector<rm_String>{}, std::set<rm_String>{},
                      std::set<rm_String>{});
    WirePeers(t, true);
    t.Run(nullptr);
    EXPECT_EQ(m_events.Count(), 0u);
    EXPECT_TRUE(m_mif->Calls().empty());
    EXPECT_EQ(m_svc->m_started, 0);
}

TEST_F(AgentThreadTest, NoManagementDaemonCountsListsAndStillStartsBackup)
{
    TestAgentThread t(std::vector<rm_String>{"S1", "S2", "S3"}, std::vector<rm_String>{"A1", "B2"},
                      std::set<rm_String>{"O1", "O2"}, std::set<rm_String>{"P1", "P2"});
    WirePeers(t, false);
    t.Run(nullptr);
    const auto events = m_events.Events();
    // One event for the three scans together, one for the backup, one for each of two partitions
    // and one for both recalls: 1 + 1 + 2 + 1 = 5. The assertion stops the test before a shorter
    // list is indexed.
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[0].status, evt_WARNING);
    EXPECT_EQ(events[0].text, "Unable to initialize scanning of 3 discovered media: Management "
                              "Interface not accessible.");
    EXPECT_EQ(events[1].status, evt_INFO);
    EXPECT_EQ(events[1].text, "Detected media lacking backup: A1 B2. Starting backup...");
    EXPECT_EQ(events[2].text, "Unable to check missing migration copies of files on partition P1: "
                              "Management Interface not accessible.");
    EXPECT_EQ(events[3].text, "Unable to check missing migration copies of files on partition P2: "
                              "Management Interface not accessible.");
    EXPECT_EQ(events[4].text, "Unable to initialize offline recall from 2 discovered media: "
                              "Management Interface not accessible.");
    for (const auto& e : events)
    {
        EXPECT_EQ(e.category, "");
        EXPECT_EQ(e.jobId, 0u);
        EXPECT_EQ(e.object, "");
    }
    // The backup goes through the service, not the management daemon, so it starts all the same.
    EXPECT_EQ(m_svc->m_started, 1);
}

TEST_F(AgentThreadTest, BackupStartsOnceWithoutArguments)
{
    TestAgentThread t(std::vector<rm_String>{}, std::vector<rm_String>{"A1", "B2"},
                      std::set<rm_String>{}, std::set<rm_String>{});
    WirePeers(t, true);
    log_DebugCapture dbg(dbg_NORM);
    t.Run(nullptr);
    // Two media but one start: the media are named in the event only, and the program gets no
    // arguments.
    EXPECT_EQ(m_svc->m_started, 1);
    EXPECT_EQ(m_svc->m_binary, tlx::i_ZYNBCK);
    EXPECT_EQ(m_svc->m_argCount, 0u);
    EXPECT_FALSE(m_svc->m_wait);
    EXPECT_TRUE(dbg.Contains("Backup started (pid=4242"));
    ASSERT_EQ(m_events.Count(), 1u);
    EXPECT_EQ(m_events.Events()[0].text,
              "Detected media lacking backup: A1 B2. Starting backup...");
}

TEST_F(AgentThreadTest, FailingScanDoesNotStopTheNextMedium)
{
    m_mif->m_fail = {"S1"};
    TestAgentThread t(std::vector<rm_String>{"S1", "S2"}, std::vector<rm_String>{},
                      std::set<rm_String>{}, std::set<rm_String>{});
    WirePeers(t, true);
    t.Run(nullptr);
    EXPECT_EQ(m_mif->Calls(), (std::vector<std::string>{"ScanMedium S1", "ScanMedium S2"}));
    const auto w = Warnings();
    ASSERT_EQ(w.size(), 1u);
    // rfind with position 0 can match only at the start, so this tests the prefix; the peer's own
    // text is searched for separately.
    EXPECT_EQ(w[0].text.rfind("Failed to initialize scanning of medium S1: ", 0), 0u) << w[0].text;
    EXPECT_NE(w[0].text.find("scan refused"), std::string::npos) << w[0].text;
    EXPECT_FALSE(m_mif->m_nonNilUims);
}

TEST_F(AgentThreadTest, PartitionsInSetOrderOnceAndFailedMigrationSkipsCheck)
{
    m_mif->m_fail = {"PA"};
    std::vector<rm_String> found = {"PB", "PA", "PB"};
    // The set turns PB, PA, PB into PA, PB. PA fails in TrigMigration, so its CheckProtection is
    // left out, while PB gets both calls.
    TestAgentThread t(std::vector<rm_String>{}, std::vector<rm_String>{}, std::set<rm_String>{},
                      std::set<rm_String>(found.begin(), found.end()));
    WirePeers(t, true);
    t.Run(nullptr);
    EXPECT_EQ(m_mif->Calls(), (std::vector<std::string>{"TrigMigration PA", "TrigMigration PB",
                                                        "CheckProtection PB"}));
    const auto w = Warnings();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(
        w[0].text.rfind("Check for missing migration copies of files on partition PA failed: ", 0),
        0u)
        << w[0].text;
}

TEST_F(AgentThreadTest, OfflineRecallsGoOnAfterAFailure)
{
    m_mif->m_fail = {"O1"};
    TestAgentThread t(std::vector<rm_String>{}, std::vector<rm_String>{},
                      std::set<rm_String>{"O2", "O1"}, std::set<rm_String>{});
    WirePeers(t, true);
    t.Run(nullptr);
    EXPECT_EQ(m_mif->Calls(),
              (std::vector<std::string>{"TrigOfflineRecalls O1", "TrigOfflineRecalls O2"}));
    const auto w = Warnings();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].text.rfind("Failed to trig recall for O1: ", 0), 0u) << w[0].text;
}

class NoLAAgentThreadTest : public AgentThreadTest
{
protected:
    void SetUp() override
    {
        // The base goes first: it saves the real mode and sets the normal one, which would
        // otherwise overwrite the mode chosen here.
        AgentThreadTest::SetUp();
        g_cmn.envVar.operMode = TLX_NO_LA_MODE;
        m_rm = new DrivesRM();
        ASSERT_TRUE(m_rm->IsStarted());
    }
    void TearDown() override
    {
        // Null when a test has already given up its reference; a second release would be one too
        // many.
        if (m_rm != nullptr)
        {
            m_rm->StopThreads();
            m_rm->_remove_ref();
        }
        AgentThreadTest::TearDown();
    }
    // As a member it exists before SetUp creates the servant and goes only after TearDown has
    // released it.
    rm_TestRoot m_root;
    DrivesRM* m_rm = nullptr;
};

TEST_F(NoLAAgentThreadTest, OneFailingDriveGivesOneInventoryWarning)
{
    m_rm->m_drives = {"D1", "D2", "D3"};
    m_mif->m_fail = {"D2"};
    TestAgentThread t(m_rm, true, false);
    WirePeers(t, true);
    t.Run(nullptr);
    EXPECT_EQ(m_mif->Calls(), (std::vector<std::string>{"UpdateDriveInventory D1 reload",
                                                        "UpdateDriveInventory D2 reload",
                                                        "UpdateDriveInventory D3 reload"}));
    const auto w = Warnings();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].category, "INVENTORY");
    // The event names the drive in its object field, so D2 is identified without parsing the text.
    // D3 is still called after the failure.
    EXPECT_EQ(w[0].object, "D2");
    EXPECT_EQ(w[0].text.rfind("Failed to (re)activate inventory job (", 0), 0u) << w[0].text;
    EXPECT_EQ(w[0].text.substr(w[0].text.size() - 2), ").");
}

TEST_F(NoLAAgentThreadTest, NoManagementDaemonGivesErrorAndListsNoDrives)
{
    m_rm->m_drives = {"D1"};
    TestAgentThread t(m_rm, false, true);
    WirePeers(t, false);
    t.Run(nullptr);
    // The daemon is resolved before the drives are listed, so a failed resolve ends the pass with
    // one error for all drives, not one per drive.
    EXPECT_EQ(m_rm->m_selects, 0);
    const auto events = m_events.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].status, evt_ERROR);
    EXPECT_EQ(events[0].text,
              "Unable to (re)activate inventory job(s): Management Interface not accessible.");
}

TEST_F(NoLAAgentThreadTest, ServantLivesUntilTheThreadEndsThoughRemoveRan)
{
    m_rm->m_drives = {"D1"};
    // Servants of earlier tests leave the flag true.
    DrivesRM::s_destroyed = false;
    std::atomic<bool> entered{false};
    std::atomic<bool> open{false};
    auto* t = new GatedAgentThread(m_rm, entered, open);
    WirePeers(*t, true);
    t->Start(); // deletes itself when it ends
    // Waiting here makes sure that Remove falls into the middle of the pass, not before it.
    while (!entered)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Shutdown while the thread resolves the management daemon; then the last outside reference
    // to the servant goes, as when the broker releases it.
    m_rm->Remove();
    m_rm->_remove_ref();
    // Keeps TearDown from stopping and releasing the servant again.
    m_rm = nullptr;
    // The test's count is gone, so what keeps the servant alive now is the reference held for the
    // running thread.
    EXPECT_FALSE(DrivesRM::s_destroyed.load());

    // The gate must open before the wait below, or neither thread would get on. The wait must also
    // end before entered and open leave scope.
    open = true;
    rm_AgentThread::WaitAllEnded();
    // The pass listed the drives of a servant that was still there, and released it at its end.
    EXPECT_EQ(m_mif->Calls(), (std::vector<std::string>{"UpdateDriveInventory D1 reload"}));
    EXPECT_TRUE(DrivesRM::s_destroyed.load());
}

TEST_F(NoLAAgentThreadTest, ListsAreNotWorkedWithoutLibraryAgents)
{
    // Each list has an entry and both peers are wired, so the silence comes from the operating
    // mode alone.
    TestAgentThread t(std::vector<rm_String>{"S1"}, std::vector<rm_String>{"A1"},
                      std::set<rm_String>{"O1"}, std::set<rm_String>{"P1"});
    WirePeers(t, true);
    t.Run(nullptr);
    EXPECT_TRUE(m_mif->Calls().empty());
    EXPECT_EQ(m_svc->m_started, 0);
    EXPECT_EQ(m_events.Count(), 0u);
}

} // namespace
