// The start-up sequence and the configuration refresh of the servant, in this process: the broker
// is real, the naming service is an in-memory registry with a scripted management daemon.

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "hwstate.h"
#include "i_ManagementInterface_notimpl.h"
#include "i_rm_impl.h"
#include "rm_agentthread.h"
#include "rm_test_registry.h"
#include "rm_test_util.h"

namespace
{

using MapRegistry = rm_TestRegistry;

// Plays the management daemon that start-up finds in the registry, and counts how often it is
// asked to restart the background recall.
class CountingMIF : public virtual tlx_gen::i_ManagementInterface_NotImpl
{
public:
    void RestartBackgroundRecall() override { ++m_restarts; }
    std::atomic<int> m_restarts{0};
};

// A disk-buffer file system of 1 GB with 100 MB in use.
void FixedFSSize(i_ResourceManager_i& a_rm)
{
    // Replaces the measurement of the real disk, so sizes computed from it are the same on every
    // machine.
    a_rm.SetFSSizeProbe(
        [](const cmn_Path&)
        {
            zyn_FileSystemSize_t s;
            s.bytesTotal = 1000000000ULL;
            s.bytesAvail = 900000000ULL;
            return s;
        });
}

// A servant whose cloud providers are scripted; an empty name list means the list fails.
class ProvidersRM : public i_ResourceManager_i
{
public:
    // i_Component_i is a virtual base, so the most derived class has to initialise it; the
    // initialiser in i_ResourceManager_i is ignored for this object.
    ProvidersRM() : i_Component_i(nullptr) {}
    tlx::i_CloudProviderSeq_t* StoredCloudProviders() override
    {
        rm_OP_ID_m(StoredCloudProviders);
        return ipc_ServantFrame(s_fnID_,
                                [&]
                                {
                                    // This flag alone decides on failure: with it unset, an empty
                                    // m_providers gives an empty sequence and no error.
                                    if (m_fail)
                                    {
                                        throw zyn_Error(ie_RMDB_ERROR, "providers not readable");
                                    }
                                    auto* seq = new tlx::i_CloudProviderSeq_t();
                                    // A new sequence has length 0, so the length must be set
                                    // before the elements are assigned by index. The caller
                                    // becomes the owner of the returned sequence.
                                    seq->length(static_cast<CORBA::ULong>(m_providers.size()));
                                    for (CORBA::ULong i = 0; i < seq->length(); ++i)
                                    {
                                        (*seq)[i].name = m_providers[i].first.c_str();
                                        (*seq)[i].status = m_providers[i].second;
                                    }
                                    return seq;
                                });
    }
    std::vector<std::pair<std::string, tlx::i_CloudStatus_e>> m_providers;
    bool m_fail = false;
};

// Prepares a complete environment for InitForOperation but leaves that call to the tests, which
// first write the configuration and adjust the modes they need.
class StartupTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        rm_test_StartBroker();
        ipc_Corba::Init(false, false, 0, nullptr); // joins the broker of the test
        ipc_Corba::SetResolveWait(5, 10);
        // The registry is process-wide, so the previous one is kept for TearDown. It is replaced
        // before the servant exists, so that every lookup by the servant meets the in-memory one.
        m_previous = ipc_Corba::SetRegistry(&m_registry);
        // Tests change the operating and run modes in this global structure; the copy keeps such
        // changes from leaking into the next test.
        m_saved = g_cmn.envVar;
        m_mif = new CountingMIF();
        CORBA::Object_var mif = m_mif->_this();
        // Bound under this host's name, the path that NoManagementDaemonIsOnlyAWarning later
        // unbinds to make the daemon disappear.
        m_registry.Bind(ipc_Corba::PathMIF(g_cmn.si.hostName), mif);
        m_rm = new i_ResourceManager_i();
        ASSERT_TRUE(m_rm->IsStarted());
        FixedFSSize(*m_rm);
    }
    void TearDown() override
    {
        // A post-inventory thread started by the sequence ends before the peers go.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Polls every 10 ms for at most 60 seconds, so a thread that hangs shows up as a failed
        // check below and does not block the whole run.
        while (rm_AgentThread::Alive() > 0 && std::chrono::steady_clock::now() < end)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(rm_AgentThread::Alive(), 0);
        // The servant's destructor shuts the broker down: the shared broker of the tests stays.
        ipc_Corba::Detach();
        if (m_rm != nullptr)
        {
            m_rm->StopThreads();
            m_rm->_remove_ref();
        }
        m_mif->_remove_ref();
        // m_registry is destroyed with the fixture after TearDown, so the process-wide pointer
        // must be moved away from it here.
        ipc_Corba::SetRegistry(m_previous);
        g_cmn.envVar = m_saved;
    }
    // Writes the configuration that InitForOperation and RefreshCfg read. Settings other than the
    // two parameters keep the defaults of cfg_Server, so two calls differ only in what the test
    // passes.
    void WriteLatest(bool a_poolPerLibrary = false, int32_t a_threshold = 0)
    {
        cfg_Server cfg;
        cfg.poolPerLibrary = a_poolPerLibrary;
        cfg.allocThreshold = a_threshold;
        pf_File file;
        // Revert works from the settings to the file here: it fills the pf_File that is then
        // written out.
        cfg.Revert(file, "test");
        file.Write(g_cmn.dirs.cfgSys + "latest");
    }
    // The library record of the stand-alone drives that the inventory registers.
    void AddSyntheticLibrary()
    {
        tlx::i_Library_t lib{};
        lib.libraryName = "Tovak_Line";
        lib.host = lib.controlDevice = lib.productID = lib.serialNo = lib.vendorID = "";
        lib.firmwareRev = lib.scsiID = lib.IPAddress = "";
        dbo_AddLibrary op(lib, m_rm->DB());
        op.Execute();
    }
    void AddBackupPool()
    {
        // The pool is recorded without any media, which is the condition EmptyBackupPoolIsReported
        // relies on.
        tlx::i_MediaPool_t pool{};
        pool.mediaPoolName = "backup";
        pool.poolUUIDString = "00000000-0000-0000-0000-0000000000b1";
        pool.partitionUUIDString = "";
        pool.mediaPoolType = rm_POOL_TYPE_BACKUP;
        pool.sourceLibrary = "";
        dbo_AddMediaPool op(pool, m_rm->DB());
        op.Execute();
    }
    // Returns the texts in the order of capture, so tests can compare the whole list and thereby
    // also rule out additional warnings.
    std::vector<std::string> Texts(evt_Status_e a_status) const
    {
        std::vector<std::string> out;
        for (const auto& e : m_events.Events())
        {
            if (e.status == a_status)
            {
                out.push_back(e.text);
            }
        }
        return out;
    }
    bool HasText(const std::string& a_text) const
    {
        for (const auto& e : m_events.Events())
        {
            // Compares the whole text; a message with a variable tail has to be matched by prefix
            // through Texts instead.
            if (e.text == a_text)
            {
                return true;
            }
        }
        return false;
    }

    rm_TestRoot m_root;
    MapRegistry m_registry;
    ipc_NameRegistry* m_previous = nullptr;
    tlx_EnvVarCommon m_saved;
    CountingMIF* m_mif = nullptr;
    i_ResourceManager_i* m_rm = nullptr;
    // Captures from the construction of the fixture on, so events written during SetUp are
    // included as well.
    log_EventCapture m_events;
};

TEST_F(StartupTest, NormalModeRunsEveryStep)
{
    // InitForOperation throws if this file is missing, so every test that expects a start-up
    // writes it first.
    WriteLatest();
    m_rm->InitForOperation();
    EXPECT_TRUE(m_registry.Has(ipc_Corba::PathRM()));
    EXPECT_TRUE(m_rm->Queue().IsActive());
    // Compares addresses: the global system state has to be the queue's own object and not a copy
    // of it.
    EXPECT_EQ(hws_SystemState(), &m_rm->Queue().m_SysState);
    // Rests on the fixed probe, with 1,000,000,000 bytes in total and 900,000,000 available.
    EXPECT_EQ(m_rm->GetDBTotal(), 850000000ULL);
    EXPECT_NE(m_rm->GetPoolMonitor(), nullptr);
    EXPECT_EQ(m_mif->m_restarts.load(), 1);
    EXPECT_TRUE(m_rm->IsCloudStartupComplete());
    EXPECT_TRUE(HasText("Media inventory started."));
    EXPECT_TRUE(HasText("Media inventory finished."));
    // Comparing the whole list proves that the missing backup pool is the only warning of a normal
    // start.
    EXPECT_EQ(Texts(evt_WARNING), std::vector<std::string>{"Backup pool not created."});
}

TEST_F(StartupTest, EmptyBackupPoolIsReported)
{
    WriteLatest();
    AddBackupPool();
    m_rm->InitForOperation();
    // With the pool present but empty, this warning takes the place of "Backup pool not created."
    EXPECT_EQ(Texts(evt_WARNING), std::vector<std::string>{"There is no media in backup pool."});
}

TEST_F(StartupTest, WithoutLibraryAgentsNoBackupCheckAndNoEventWithoutAutoConfig)
{
    g_cmn.envVar.operMode = TLX_NO_LA_MODE;
    g_cmn.envVar.autocfgHWDevices = false;
    WriteLatest();
    AddSyntheticLibrary();
    m_rm->InitForOperation();
    EXPECT_FALSE(HasText("Hardware inventory started."));
    EXPECT_FALSE(HasText("Media inventory started."));
    // No backup pool exists in this test either, so an empty list shows that the check itself was
    // left out.
    EXPECT_TRUE(Texts(evt_WARNING).empty());
    EXPECT_NE(m_rm->GetPoolMonitor(), nullptr); // run mode normal
}

TEST_F(StartupTest, WithoutLibraryAgentsAutoConfigWritesHardwareEvents)
{
    g_cmn.envVar.operMode = TLX_NO_LA_MODE;
    // The only difference in set-up from the test before, so the hardware events can be put down
    // to this setting.
    g_cmn.envVar.autocfgHWDevices = true;
    WriteLatest();
    AddSyntheticLibrary();
    m_rm->InitForOperation();
    EXPECT_TRUE(HasText("Hardware inventory started."));
    EXPECT_TRUE(HasText("Hardware inventory finished."));
}

TEST_F(StartupTest, RecoveryFromScratchHasNoPoolMonitor)
{
    g_cmn.envVar.runMode = MODE_RECOVERY_SCRATCH;
    WriteLatest();
    m_rm->InitForOperation();
    EXPECT_EQ(m_rm->GetPoolMonitor(), nullptr);
}

TEST_F(StartupTest, MissingLatestFailsBeforeAnyOtherStep)
{
    // No configuration has been written. The checks below show that the failure comes before the
    // queue starts, the name is registered or any event is written.
    EXPECT_THROW(m_rm->InitForOperation(), zyn_Exception);
    EXPECT_FALSE(m_rm->Queue().IsActive());
    EXPECT_FALSE(m_registry.Has(ipc_Corba::PathRM()));
    EXPECT_EQ(m_events.Count(), 0u);
}

TEST_F(StartupTest, NoManagementDaemonIsOnlyAWarning)
{
    m_registry.Unbind(ipc_Corba::PathMIF(g_cmn.si.hostName));
    // This setting is process-wide and not restored by TearDown; the next SetUp sets it to 5 and
    // 10 again.
    ipc_Corba::SetResolveWait(0, 10);
    WriteLatest();
    m_rm->InitForOperation();
    bool warned = false;
    for (const auto& t : Texts(evt_WARNING))
    {
        // rfind with position 0 can match only at the start, so this is a prefix test; the text
        // after the dash depends on the error.
        warned = warned || t.rfind("Error starting background recall - ", 0) == 0;
    }
    EXPECT_TRUE(warned);
    EXPECT_TRUE(m_rm->IsCloudStartupComplete());
}

TEST_F(StartupTest, ProviderLoopSkipsDisabledAndGoesOnAfterAFailingStart)
{
    WriteLatest();
    struct Case
    {
        const char* what;
        std::vector<std::pair<std::string, tlx::i_CloudStatus_e>> providers;
        bool fail;
        std::vector<std::string> cloudWarnings; // prefixes, in order
    };
    const tlx::i_CloudStatus_e on = tlx::cs_ACTIVE;
    // In the first case, P1 gives the "not enabled" warning and P2 and P3 one start error each, so
    // the third warning proves that the loop went on after P2 failed. An unreadable list gives a
    // single warning, an empty one none.
    const Case cases[] = {
        {"disabled, then two that fail to start",
         {{"P1", tlx::cs_DISABLED}, {"P2", on}, {"P3", on}},
         false,
         {"Provider not enabled.", "Error starting cloud service - ",
          "Error starting cloud service - "}},
        {"the list cannot be read", {}, true, {"Error starting cloud service - "}},
        {"no provider", {}, false, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Each case gets a servant of its own, since start-up runs once per servant here; the
        // fixture's m_rm stays uninitialised in this test.
        auto* rm = new ProvidersRM();
        ASSERT_TRUE(rm->IsStarted());
        FixedFSSize(*rm);
        rm->m_providers = c.providers;
        rm->m_fail = c.fail;
        // Drops the events of the previous case, so the warnings counted below belong to this one.
        m_events.Clear();
        rm->InitForOperation();
        std::vector<std::string> cloud;
        for (const std::string& t : Texts(evt_WARNING))
        {
            // Other warnings, such as the one about the backup pool that this test never creates,
            // are left out of the comparison.
            if (t == "Provider not enabled." || t.rfind("Error starting cloud service - ", 0) == 0)
            {
                cloud.push_back(t);
            }
        }
        // Has to end the test on a mismatch, because the loop below uses the same index for both
        // lists.
        ASSERT_EQ(cloud.size(), c.cloudWarnings.size());
        for (size_t i = 0; i < cloud.size(); ++i)
        {
            EXPECT_EQ(cloud[i].rfind(c.cloudWarnings[i], 0), 0u) << cloud[i];
        }
        // Start-up completes whatever the providers did.
        EXPECT_TRUE(rm->IsCloudStartupComplete());
        EXPECT_TRUE(rm->Queue().IsActive());
        // TearDown knows only m_rm, so this servant is stopped and released here.
        rm->StopThreads();
        rm->_remove_ref();
    }
}

TEST_F(StartupTest, RefreshCfgTakesNewValuesAndWakesTheQueue)
{
    WriteLatest(false, 10);
    m_rm->InitForOperation();
    EXPECT_EQ(m_rm->Queue().GetResourceAllocationTreshold(), 10);
    // Read before the refresh, so that a pass following it at once is not missed.
    const uint64_t passes = m_rm->Queue().GetPassCount();
    WriteLatest(false, 70);
    // Opened after start-up, so that lines written by InitForOperation cannot be mistaken for
    // those of the refresh.
    log_DebugCapture dbg(dbg_DETAIL);
    tlx::i_ResourceManager_var ref = m_rm->_this();
    ref->RefreshCfg();
    EXPECT_EQ(m_rm->Queue().GetResourceAllocationTreshold(), 70);
    // The pool-per-library setting did not change: neither toggled nor verified.
    EXPECT_FALSE(dbg.Contains("VerifyMediaPoolLibraries"));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The pass runs on the queue's own thread after RefreshCfg may already have returned, so the
    // test polls for it. If the deadline is reached, the check below fails.
    while (m_rm->Queue().GetPassCount() == passes && std::chrono::steady_clock::now() < end)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GT(m_rm->Queue().GetPassCount(), passes);
}

TEST_F(StartupTest, RefreshCfgTogglesPoolPerLibrary)
{
    WriteLatest(false);
    m_rm->InitForOperation();
    // Only the pool-per-library setting changes, from false to true, and that is what must lead to
    // the verification of the media pools.
    WriteLatest(true);
    log_DebugCapture dbg(dbg_DETAIL);
    tlx::i_ResourceManager_var ref = m_rm->_this();
    ref->RefreshCfg();
    EXPECT_TRUE(ref->IsPoolPerLibraryOn());
    EXPECT_TRUE(dbg.Contains("VerifyMediaPoolLibraries"));
}

TEST_F(StartupTest, RefreshCfgWithUnreadableLatestChangesNothing)
{
    WriteLatest(false, 10);
    m_rm->InitForOperation();
    // The new value 70 stands before the syntax error. That the threshold is still 10 at the end
    // shows that nothing is applied from a file that does not parse to its end.
    std::ofstream(g_cmn.dirs.cfgSys.Str() + "/latest")
        << "queue {\n alloc_threshold = 70\n"; // no closing brace
    tlx::i_ResourceManager_var ref = m_rm->_this();
    try
    {
        ref->RefreshCfg();
        ADD_FAILURE() << "refresh accepted";
    }
    catch (const tlx::i_ZynException& e)
    {
        EXPECT_EQ(e.errorCode, ie_PARSER_ERROR);
    }
    EXPECT_EQ(m_rm->Queue().GetResourceAllocationTreshold(), 10);
}

TEST_F(StartupTest, WaitInventoryCompleteCountsItsSleeps)
{
    EXPECT_EQ(m_rm->WaitInventoryComplete(5, 1), 0u);
    // Makes the inventory count as active for as long as this object lives, that is, to the end of
    // the test.
    i_ResourceManager_i::RunMark inventory(*m_rm, i_ResourceManager_i::Run_e::INVENTORY);
    // The inventory cannot finish while the mark is held, so the wait has to give up by itself. It
    // then returns 3, more than the 2 passed in, whereas a wait that finds no inventory returns 0.
    EXPECT_EQ(m_rm->WaitInventoryComplete(2, 0), 3u);
}

} // namespace
