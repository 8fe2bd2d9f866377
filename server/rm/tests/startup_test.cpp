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

class CountingMIF : public virtual tlx_gen::i_ManagementInterface_NotImpl
{
public:
    void RestartBackgroundRecall() override { ++m_restarts; }
    std::atomic<int> m_restarts{0};
};

class StartupTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        rm_test_StartBroker();
        ipc_Corba::Init(false, false, 0, nullptr); // joins the broker of the test
        ipc_Corba::SetResolveWait(5, 10);
        m_previous = ipc_Corba::SetRegistry(&m_registry);
        m_saved = g_cmn.envVar;
        m_mif = new CountingMIF();
        CORBA::Object_var mif = m_mif->_this();
        m_registry.Bind(ipc_Corba::PathMIF(g_cmn.si.hostName), mif);
        m_rm = new i_ResourceManager_i();
        ASSERT_TRUE(m_rm->IsStarted());
        m_rm->SetFSSizeProbe(
            [](const cmn_Path&)
            {
                zyn_FileSystemSize_t s;
                s.bytesTotal = 1000000000ULL;
                s.bytesAvail = 900000000ULL;
                return s;
            });
    }
    void TearDown() override
    {
        // A post-inventory thread started by the sequence ends before the peers go.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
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
        ipc_Corba::SetRegistry(m_previous);
        g_cmn.envVar = m_saved;
    }
    void WriteLatest(bool a_poolPerLibrary = false, int32_t a_threshold = 0)
    {
        cfg_Server cfg;
        cfg.poolPerLibrary = a_poolPerLibrary;
        cfg.allocThreshold = a_threshold;
        pf_File file;
        cfg.Revert(file, "test");
        file.Write(g_cmn.dirs.cfgSys + "latest");
    }
    void AddBackupPool()
    {
        tlx::i_MediaPool_t pool{};
        pool.mediaPoolName = "backup";
        pool.poolUUIDString = "00000000-0000-0000-0000-0000000000b1";
        pool.partitionUUIDString = "";
        pool.mediaPoolType = rm_POOL_TYPE_BACKUP;
        pool.sourceLibrary = "";
        dbo_AddMediaPool op(pool, m_rm->DB());
        op.Execute();
    }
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
    log_EventCapture m_events;
};

TEST_F(StartupTest, NormalModeRunsEveryStep)
{
    WriteLatest();
    m_rm->InitForOperation();
    EXPECT_TRUE(m_registry.Has(ipc_Corba::PathRM()));
    EXPECT_TRUE(m_rm->Queue().IsActive());
    EXPECT_EQ(hws_SystemState(), &m_rm->Queue().m_SysState);
    EXPECT_EQ(m_rm->GetDBTotal(), 850000000ULL);
    EXPECT_NE(m_rm->GetPoolMonitor(), nullptr);
    EXPECT_EQ(m_mif->m_restarts.load(), 1);
    EXPECT_TRUE(m_rm->IsCloudStartupComplete());
    EXPECT_TRUE(HasText("Media inventory started."));
    EXPECT_TRUE(HasText("Media inventory finished."));
    EXPECT_EQ(Texts(evt_WARNING), std::vector<std::string>{"Backup pool not created."});
}

TEST_F(StartupTest, EmptyBackupPoolIsReported)
{
    WriteLatest();
    AddBackupPool();
    m_rm->InitForOperation();
    EXPECT_EQ(Texts(evt_WARNING), std::vector<std::string>{"There is no media in backup pool."});
}

TEST_F(StartupTest, WithoutLibraryAgentsNoBackupCheckAndNoEventWithoutAutoConfig)
{
    g_cmn.envVar.operMode = TLX_NO_LA_MODE;
    g_cmn.envVar.autocfgHWDevices = false;
    WriteLatest();
    m_rm->InitForOperation();
    EXPECT_FALSE(HasText("Hardware inventory started."));
    EXPECT_FALSE(HasText("Media inventory started."));
    EXPECT_TRUE(Texts(evt_WARNING).empty());
    EXPECT_NE(m_rm->GetPoolMonitor(), nullptr); // run mode normal
}

TEST_F(StartupTest, WithoutLibraryAgentsAutoConfigWritesHardwareEvents)
{
    g_cmn.envVar.operMode = TLX_NO_LA_MODE;
    g_cmn.envVar.autocfgHWDevices = true;
    WriteLatest();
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
    EXPECT_THROW(m_rm->InitForOperation(), zyn_Exception);
    EXPECT_FALSE(m_rm->Queue().IsActive());
    EXPECT_FALSE(m_registry.Has(ipc_Corba::PathRM()));
    EXPECT_EQ(m_events.Count(), 0u);
}

TEST_F(StartupTest, NoManagementDaemonIsOnlyAWarning)
{
    m_registry.Unbind(ipc_Corba::PathMIF(g_cmn.si.hostName));
    ipc_Corba::SetResolveWait(0, 10);
    WriteLatest();
    m_rm->InitForOperation();
    bool warned = false;
    for (const auto& t : Texts(evt_WARNING))
    {
        warned = warned || t.rfind("Error starting background recall - ", 0) == 0;
    }
    EXPECT_TRUE(warned);
    EXPECT_TRUE(m_rm->IsCloudStartupComplete());
}

TEST_F(StartupTest, RefreshCfgTakesNewValuesAndWakesTheQueue)
{
    WriteLatest(false, 10);
    m_rm->InitForOperation();
    EXPECT_EQ(m_rm->Queue().GetResourceAllocationTreshold(), 10);
    const uint64_t passes = m_rm->Queue().GetPassCount();
    WriteLatest(false, 70);
    log_DebugCapture dbg(dbg_DETAIL);
    tlx::i_ResourceManager_var ref = m_rm->_this();
    ref->RefreshCfg();
    EXPECT_EQ(m_rm->Queue().GetResourceAllocationTreshold(), 70);
    // The pool-per-library setting did not change: neither toggled nor verified.
    EXPECT_FALSE(dbg.Contains("Media pool libraries not verified"));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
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
    WriteLatest(true);
    log_DebugCapture dbg(dbg_DETAIL);
    tlx::i_ResourceManager_var ref = m_rm->_this();
    ref->RefreshCfg();
    EXPECT_TRUE(ref->IsPoolPerLibraryOn());
    EXPECT_TRUE(dbg.Contains("Media pool libraries not verified"));
}

TEST_F(StartupTest, RefreshCfgWithUnreadableLatestChangesNothing)
{
    WriteLatest(false, 10);
    m_rm->InitForOperation();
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
    m_rm->SetInventoryActive(true);
    EXPECT_EQ(m_rm->WaitInventoryComplete(2, 0), 3u);
    m_rm->SetInventoryActive(false);
}

} // namespace
