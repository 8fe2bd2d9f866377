// Cloud records, recovery and resync against a tlx-rm process: a client stores a provider and a
// cloud volume, the cloud agent stand-ins (in this process, reached over IIOP) receive the
// credentials, resync markers written under the root are counted, listed and cleared and hold
// the partition in recovery until they are gone, a restarted tlx-rm starts the stored provider,
// and no password shows in any output or in the catalogue file.

#include <stdlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "cfg_records.h"
#include "cmn.h"
#include "i_rm.h"
#include "ipc_corba.h"
#include "peer_cloud.h"
#include "peer_mif.h"
#include "peer_service.h"
#include "pf_file.h"
#include "sys_process.h"
#include "sys_rm_wait.h"
#include "tlx_naming_fixture.h"
#include "tlx_test_tmp.h"

namespace
{

const char* const c_host = "tlxcloud";
const char* const c_password = "Pr0vider-Secret-77";
const unsigned c_timeout = 120;

// Data provider 5 of user "archiver", not yet in service.
tlx::i_CloudProvider_t DataProvider(const char* a_password)
{
    tlx::i_CloudProvider_t prov{};
    prov.cloudKey = 5;
    prov.vendorid = 2;
    prov.type = tlx::i_DATA_PROVIDER;
    prov.UUIDString = "provider-uuid";
    prov.name = "store";
    prov.status = tlx::cs_DISABLED;
    prov.username = "archiver";
    prov.password = a_password;
    prov.params = "bucket=b1";
    return prov;
}

int CodeOf(const std::function<void()>& a_call)
{
    try
    {
        a_call();
    }
    catch (const tlx::i_ZynException& e)
    {
        return static_cast<int>(e.errorCode);
    }
    catch (const CORBA::Exception&)
    {
        return -2; // a broker exception: never expected
    }
    return -1;
}

class CloudProcessTest : public tlx_NamingFixture
{
protected:
    void SetUp() override
    {
        tlx_NamingFixture::SetUp();
        m_root = tlx_TestTempDir("tlx_cloud_sys.");
        ASSERT_FALSE(m_root.empty());
        m_dirs.SetRoot(m_root);
        for (const cmn_Path* p :
             {&m_dirs.log, &m_dirs.dbg, &m_dirs.cfgSys, &m_dirs.diskbuf, &m_dirs.cfgPart})
            cmn_CreatePath(*p, 0755);
        cfg_Server sys;
        pf_File f;
        sys.Revert(f, "test");
        f.Write(m_dirs.cfgSys + "latest");
        m_mif = new peer_MIF_i(m_mifScript);
        CORBA::Object_var mif = m_mif->_this();
        Bind(ipc_Corba::PathMIF(c_host), mif);
        m_key = new peer_Cloud_i(m_keyScript);
        m_data = new peer_DataCloud_i(m_dataScript);
        for (peer_Cloud_i* s :
             {static_cast<peer_Cloud_i*>(m_key), static_cast<peer_Cloud_i*>(m_data)})
        {
            PortableServer::ObjectId_var id = RootPoa()->activate_object(s);
            CORBA::Object_var ref = RootPoa()->id_to_reference(id.in());
            Bind(s == m_key ? ipc_Corba::PathKeyCloud() : ipc_Corba::PathDataCloud(), ref);
        }
    }
    void TearDown() override
    {
        m_rm.reset();
        for (PortableServer::ServantBase* s : {static_cast<PortableServer::ServantBase*>(m_mif),
                                               static_cast<PortableServer::ServantBase*>(m_key),
                                               static_cast<PortableServer::ServantBase*>(m_data)})
        {
            PortableServer::ObjectId_var id = RootPoa()->servant_to_id(s);
            RootPoa()->deactivate_object(id);
            s->_remove_ref();
        }
        EXPECT_EQ(std::system(("rm -rf '" + m_root + "'").c_str()), 0);
    }
    tlx::i_ResourceManager_ptr StartRM(const char* a_resolveWait = "2",
                                       const std::map<std::string, std::string>& a_more = {})
    {
        std::map<std::string, std::string> env = {{"TLX_ROOT", m_root},
                                                  {"TLX_HOSTNAME", c_host},
                                                  {"TLX_NAMING", Naming().Corbaloc()},
                                                  {"TLX_ORB_ENDPOINT", "giop:tcp:127.0.0.1:"},
                                                  {"TLX_RESOLVE_WAIT", a_resolveWait},
                                                  {"TLX_DEBUG", "4"}};
        for (const auto& kv : a_more)
            env[kv.first] = kv.second;
        m_rm = std::make_unique<sys_Process>(TLX_RM_PATH, std::vector<std::string>{"--no-daemon"},
                                             env, m_root + "/rm.out", m_root + "/rm.err");
        return sys_WaitRM(*m_rm, c_timeout, [&] { return Resolve(ipc_Corba::PathRM()); });
    }
    void StopRM(tlx::i_ResourceManager_ptr a_rm)
    {
        a_rm->Remove();
        int status = -1;
        ASSERT_TRUE(m_rm->Wait(c_timeout, status));
        EXPECT_EQ(status, 0) << Output();
    }
    std::string Output() const
    {
        return sys_ReadFile(m_root + "/rm.out") + sys_ReadFile(m_root + "/rm.err") +
               sys_ReadFile(m_dirs.log + "tlx_events.log") +
               sys_ReadFile(m_dirs.dbg + "tlx-rm.trc") + sys_ReadFile(m_dirs.log + "tlx-rm.err");
    }
    void Marker(const std::string& a_uuid, const char* a_sub, const char* a_name)
    {
        const cmn_Path dir = m_dirs.cloudResync + a_uuid + a_sub;
        cmn_CreatePath(dir, 0755);
        std::ofstream((dir + a_name).Str()) << "x";
    }

    std::string m_root;
    zyn_Directories m_dirs;
    std::unique_ptr<sys_Process> m_rm;
    peer_Script m_mifScript;
    peer_MIF_i* m_mif = nullptr;
    peer_Script m_keyScript;
    peer_Script m_dataScript;
    peer_Cloud_i* m_key = nullptr;
    peer_DataCloud_i* m_data = nullptr;
};

// The credential calls with the broker's trace at its highest documented level (TLX_ORB_TRACE
// 40, omniORB's ORBtraceLevel 40 and its invocation traces as well): the provider stored with
// its password, the password handed to the data-cloud agent, a password checked through the
// resource manager. Not one piece of the password is in any file under the root or in the
// process's output streams; the broker's trace is on, below its message dumps.
TEST_F(CloudProcessTest, NoPasswordInAnyTraceAtTheHighestTraceLevel)
{
    const std::string secret = "Qz7#Kx9!pW-Tr4ce-Pa55";
    tlx::i_ResourceManager_var rm = StartRM("2", {{"TLX_ORB_TRACE", "40"},
                                                  {"ORBtraceLevel", "40"},
                                                  {"ORBtraceInvocations", "1"},
                                                  {"ORBtraceInvocationReturns", "1"}});
    ASSERT_FALSE(CORBA::is_nil(rm)) << Output();
    rm->UpdateCloudProvider(DataProvider(secret.c_str()));
    ASSERT_GE(m_dataScript.Count("SetCredentials"), 1u);
    EXPECT_TRUE(rm->VerifyCloudCredentials(2, 2, "archiver", secret.c_str()));
    m_keyScript.Answer("VerifyCredentials", CORBA::Boolean(false));
    EXPECT_FALSE(rm->VerifyCloudCredentials(1, 2, "archiver", secret.c_str()));
    StopRM(rm);

    std::string all;
    for (const auto& f : std::filesystem::recursive_directory_iterator(m_root))
        if (f.is_regular_file())
            all += sys_ReadFile(f.path().string());
    ASSERT_NE(all.find("omniORB"), std::string::npos) << "the broker traced nothing";
    EXPECT_NE(all.find("Broker trace level 40 lowered to 29"), std::string::npos);
    // Hexadecimal dump lines split a text: every piece of five characters is looked for.
    for (size_t at = 0; at + 5 <= secret.size(); ++at)
        EXPECT_EQ(all.find(secret.substr(at, 5)), std::string::npos) << secret.substr(at, 5);
    EXPECT_EQ(all.find("4749 4f50"), std::string::npos) << "a message dump (GIOP)";
}

TEST_F(CloudProcessTest, ProviderVolumeMarkersAndRecoveryOverTheWire)
{
    tlx::i_ResourceManager_var rm = StartRM();
    ASSERT_FALSE(CORBA::is_nil(rm)) << Output();

    // A provider stored and brought into service: the data-cloud agent gets the credentials.
    rm->UpdateCloudProvider(DataProvider(c_password));
    tlx::i_CloudProvider_t_var stored = rm->SelectCloudProvider(5);
    EXPECT_EQ(stored->status, tlx::cs_VALIDATED);
    // The password never leaves the resource manager over the interface.
    EXPECT_STREQ(stored->password.in(), "");
    tlx::i_CloudProviderSeq_t_var all = rm->SelectAllCloudProviders();
    ASSERT_EQ(all->length(), 1u);
    EXPECT_STREQ(all[0].password.in(), "");
    const std::string creds = "5 archiver password-len=" + std::to_string(std::strlen(c_password)) +
                              " provider-uuid params=1";
    ASSERT_EQ(m_dataScript.Count("SetCredentials"), 2u);
    EXPECT_EQ(m_dataScript.Calls("SetCredentials")[1].args[0], creds);
    EXPECT_EQ(m_keyScript.Count("SetCredentials"), 0u);

    // Partition, cloud pool and cloud volume.
    tlx::i_Partition_t p{};
    p.partitionName = "arch";
    p.fsHost = p.fsMountpoint = p.fsID = p.nemlockPasswd = p.archiveKey = p.partitionUUIDString =
        "";
    CORBA::String_var partUUID = rm->AddPartition(p);
    tlx::i_MediaPool_t pool{};
    pool.mediaPoolName = "cloudpool";
    pool.poolUUIDString = pool.sourceLibrary = "";
    pool.partitionUUIDString = partUUID.in();
    pool.mediaPoolType = 1;
    pool.mediaFamily = 8;
    rm->AddMediaPool(pool);
    tlx::i_CloudVolume_t vol{};
    vol.poolKey = pool.mediaPoolKey;
    vol.providerId = 5;
    vol.cloudVolUUID = "cvol-1";
    rm->AddCloudVolume(vol);
    tlx::i_CloudVolumeSeq_t_var vols = rm->SelectAllCloudVolumes();
    ASSERT_EQ(vols->length(), 1u);
    tlx::i_CloudVolume_t_var byPool = rm->SelectCloudVolumeByPoolKey(pool.mediaPoolKey);
    EXPECT_STREQ(byPool->cloudVolUUID.in(), "cvol-1");

    // Markers hold the partition in recovery until they are cleared.
    Marker("cvol-1", "migrations", "fri-1");
    Marker("cvol-1", "copyMigrations", "fri-2");
    EXPECT_EQ(rm->GetCloudResyncCount(), 2u);
    tlx::StringList_var mig, copy;
    rm->GetCloudResyncCandidates("cvol-1", mig.out(), copy.out());
    ASSERT_EQ(mig->length(), 1u);
    EXPECT_STREQ(mig[0].in(), "fri-1");
    ASSERT_EQ(copy->length(), 1u);
    rm->MarkFSCRebuildFromMedia("arch", true);
    rm->RefreshAllPartRecoveryStatus();
    EXPECT_EQ(CodeOf([&] { rm->ExitPartRecovery("arch"); }), ie_PRECONDITION);
    rm->ClearCloudResync("cvol-1", "fri-1", false, false);
    EXPECT_EQ(CodeOf([&] { rm->ExitPartRecovery("arch"); }), ie_PRECONDITION);
    rm->ClearCloudResync("cvol-1", "fri-2", true, false);
    EXPECT_EQ(rm->GetCloudResyncCount(), 0u);
    rm->ExitPartRecovery("arch");

    // The questions to the agents, and the rates.
    m_dataScript.Answer("GetVolumeMigratedDataSize", CORBA::ULongLong(18446744073709551615ull));
    CORBA::String_var size = rm->GetCloudVolumeMigratedDataSize("cvol-1", 5);
    EXPECT_STREQ(size.in(), "18446744073709551615");
    m_keyScript.Answer("VerifyCredentials", CORBA::Boolean(false));
    EXPECT_FALSE(rm->VerifyCloudCredentials(1, 2, "archiver", c_password));
    EXPECT_TRUE(rm->VerifyCloudCredentials(2, 2, "archiver", c_password));
    rm->AddUploadStat(5, 52428800, 10);
    rm->AddDownloadStat(5, 107374182400ull, 3);
    stored = rm->SelectCloudProvider(5);
    EXPECT_EQ(stored->avgUpload, 5242880u);
    EXPECT_EQ(stored->avgDownload, 4294967295u);

    // Every operation answers (none is "not implemented").
    const std::vector<std::pair<const char*, std::function<void()>>> ops = {
        {"SelectAllCloudProviders",
         [&] { tlx::i_CloudProviderSeq_t_var s = rm->SelectAllCloudProviders(); }},
        {"RemoveCloudProvider", [&] { rm->RemoveCloudProvider(99); }},
        {"SelectCloudVolume",
         [&] { tlx::i_CloudVolume_t_var v = rm->SelectCloudVolume(vols[0].cloudVolKey); }},
        {"SetRecoveryFlag", [&] { rm->SetRecoveryFlag("none"); }},
        {"ClearRecoveryFlag", [&] { rm->ClearRecoveryFlag("none"); }},
        {"GetAllResyncCandidates",
         [&] { tlx::i_MediumSeqByVol_t_var s = rm->GetAllResyncCandidates(); }},
        {"GetMediaPendingForResync",
         [&] { tlx::i_MediumSeq_t_var s = rm->GetMediaPendingForResync("arch"); }},
    };
    for (const auto& op : ops)
    {
        const int code = CodeOf(op.second);
        EXPECT_NE(code, ie_NYI) << op.first;
        EXPECT_NE(code, -2) << op.first;
    }

    // A restarted resource manager starts the stored provider by itself.
    StopRM(rm);
    EXPECT_GE(m_dataScript.Count("Shutdown"), 1u);
    m_dataScript.Clear();
    rm = StartRM();
    ASSERT_FALSE(CORBA::is_nil(rm)) << Output();
    // The providers are started in the last step of start-up, after the broker answers.
    EXPECT_TRUE(sys_WaitUntil([&] { return m_dataScript.Count("SetCredentials") > 0; }, c_timeout));
    ASSERT_EQ(m_dataScript.Count("SetCredentials"), 1u);
    EXPECT_EQ(m_dataScript.Calls("SetCredentials")[0].args[0], creds);
    StopRM(rm);

    // The password shows nowhere but sealed in the catalogue.
    EXPECT_NE(Output().find("UpdateCloudProvider"), std::string::npos);
    EXPECT_EQ(Output().find(c_password), std::string::npos);
    EXPECT_EQ(sys_ReadFile((m_dirs.db + "tlx-rm.db").Str()).find(c_password), std::string::npos);
    EXPECT_EQ(sys_ReadFile((m_dirs.db + "tlx-rm.db-wal").Str()).find(c_password),
              std::string::npos);
}

// Remove answers within a caller's 30 s also when neither the service daemon nor a cloud agent
// is registered (the look-ups then wait for nothing; the naming wait is the default 120 s), with
// and without an enabled provider; the stand-ins that are there get Shutdown and the stop.
TEST_F(CloudProcessTest, RemoveAnswersInTimeWithAndWithoutServiceDaemonAndAgents)
{
    peer_Script svcScript;
    auto* svc = new peer_Service_i(svcScript);
    PortableServer::ObjectId_var svcId = RootPoa()->activate_object(svc);
    CORBA::Object_var svcRef = RootPoa()->id_to_reference(svcId.in());
    CORBA::Object_var keyRef = m_key->_this();
    CORBA::Object_var dataRef = m_data->_this();
    struct Case
    {
        bool provider;
        bool present; // service daemon and cloud agents registered at Remove
    };
    for (const Case& c :
         std::vector<Case>{{false, true}, {false, false}, {true, true}, {true, false}})
    {
        SCOPED_TRACE(std::string("provider ") + (c.provider ? "enabled" : "none") +
                     (c.present ? ", service daemon and agents" : ", nothing registered"));
        Bind(ipc_Corba::PathSvc(c_host), svcRef);
        Bind(ipc_Corba::PathKeyCloud(), keyRef);
        Bind(ipc_Corba::PathDataCloud(), dataRef);
        m_mifScript.Clear();
        tlx::i_ResourceManager_var rm = StartRM("120");
        ASSERT_FALSE(CORBA::is_nil(rm)) << Output();
        ASSERT_TRUE(sys_WaitStartUpEnd(*m_rm, m_mifScript, c_timeout)) << Output();
        if (c.provider)
        {
            tlx::i_CloudProvider_t prov{};
            prov.cloudKey = 5;
            prov.type = tlx::i_DATA_PROVIDER;
            prov.UUIDString = prov.name = prov.params = "";
            prov.status = tlx::cs_VALIDATED;
            prov.username = "archiver";
            prov.password = c_password;
            rm->UpdateCloudProvider(prov);
        }
        svcScript.Clear();
        m_dataScript.Clear();
        m_keyScript.Clear();
        if (!c.present)
        {
            Unbind(ipc_Corba::PathSvc(c_host));
            Unbind(ipc_Corba::PathKeyCloud());
            Unbind(ipc_Corba::PathDataCloud());
        }
        omniORB::setClientCallTimeout(rm.in(), 30000);
        bool timedOut = false;
        try
        {
            rm->Remove();
        }
        catch (const CORBA::TIMEOUT&)
        {
            timedOut = true;
        }
        catch (const CORBA::Exception&)
        {
            // the process may end before its answer is sent
        }
        EXPECT_FALSE(timedOut) << Output();
        int status = -1;
        ASSERT_TRUE(m_rm->Wait(c_timeout, status)) << Output();
        EXPECT_EQ(status, 0);
        EXPECT_EQ(m_dataScript.Count("Shutdown"), c.provider && c.present ? 1u : 0u);
        EXPECT_EQ(m_keyScript.Count("Shutdown"), 0u);
        ASSERT_EQ(svcScript.Count("Execute"), c.present ? 1u : 0u);
        if (c.present)
        {
            EXPECT_EQ(svcScript.Calls("Execute")[0].args,
                      (std::vector<std::string>{std::to_string(tlx::i_CLOUDAGENT), "stop"}));
        }
    }
    Unbind(ipc_Corba::PathSvc(c_host));
    RootPoa()->deactivate_object(svcId.in());
    svc->_remove_ref();
}

} // namespace
