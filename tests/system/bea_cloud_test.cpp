// Cloud data movement end to end: a tlx-rm process with a provider, a partition and a cloud
// volume stored as an operator would, the data-cloud agent stand-in over a temporary object
// store (in this process, reached over IIOP), a job stand-in and tlx-bea in job mode. A file set
// is migrated to the cloud volume twice and recalled from it.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include <arpa/inet.h>

#include "bea_cloudmovement.h"
#include "cfg_records.h"
#include "cmn.h"
#include "df_fri.h"
#include "df_pack.h"
#include "i_bea.h"
#include "i_bea_impl.h"
#include "peer_fsc.h"
#include "i_rm.h"
#include "ipc.h"
#include "ipc_corba.h"
#include "peer_cloud.h"
#include "peer_migjob.h"
#include "peer_mif.h"
#include "pf_file.h"
#include "sys_process.h"
#include "sys_rm_wait.h"
#include "tlx_naming_fixture.h"
#include "tlx_test_tmp.h"

namespace
{

const char* const c_host = "tlxcloud";
const unsigned c_timeout = 120;
const uint32_t c_blockSize = 65536;
const uint32_t c_provider = 5;

class BeaCloudTest : public tlx_NamingFixture
{
protected:
    void SetUp() override
    {
        tlx_NamingFixture::SetUp();
        m_root = tlx_TestTempDir("tlx_bea_cloud.");
        ASSERT_FALSE(m_root.empty());
        // The stand-in copies from and to the agent's directories: the same root here.
        g_cmn.dirs.SetRoot(m_root);
        for (const cmn_Path* p : {&g_cmn.dirs.log, &g_cmn.dirs.dbg, &g_cmn.dirs.cfgSys,
                                  &g_cmn.dirs.diskbuf, &g_cmn.dirs.cfgPart, &g_cmn.dirs.cloudFri})
            cmn_CreatePath(*p, 0755);
        cfg_Server sys;
        pf_File f;
        sys.Revert(f, "test");
        f.Write(g_cmn.dirs.cfgSys + "latest");
        m_mif = new peer_MIF_i(m_mifScript);
        CORBA::Object_var mif = m_mif->_this();
        Bind(ipc_Corba::PathMIF(c_host), mif);
        m_key = new peer_Cloud_i(m_keyScript);
        m_data = new peer_DataCloud_i(m_dataScript, "", m_root + "/store");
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
        for (auto& b : m_beas)
            b->Kill();
        m_beas.clear();
        if (!CORBA::is_nil(m_rmRef))
        {
            try
            {
                m_rmRef->Remove();
                int status = -1;
                m_rm->Wait(c_timeout, status);
            }
            catch (const CORBA::Exception&)
            {
            }
        }
        m_rm.reset();
        std::vector<PortableServer::ServantBase*> servants = {m_mif, m_key, m_data};
        for (peer_MigJob_i* j : m_jobs)
            servants.push_back(j);
        for (PortableServer::ServantBase* s : servants)
        {
            PortableServer::ObjectId_var id = RootPoa()->servant_to_id(s);
            RootPoa()->deactivate_object(id);
            s->_remove_ref();
        }
        g_cmn.dirs.SetRoot("");
        EXPECT_EQ(std::system(("rm -rf '" + m_root + "'").c_str()), 0);
    }
    std::map<std::string, std::string> Env() const
    {
        return {{"TLX_ROOT", m_root},
                {"TLX_HOSTNAME", c_host},
                {"TLX_NAMING", Naming().Corbaloc()},
                {"TLX_ORB_ENDPOINT", "giop:tcp:127.0.0.1:"},
                {"TLX_RESOLVE_WAIT", "5"},
                {"TLX_DEBUG", "4"}};
    }
    std::string Output() const
    {
        std::string out = sys_ReadFile(m_root + "/rm.out") + sys_ReadFile(m_root + "/rm.err") +
                          sys_ReadFile(g_cmn.dirs.log + "tlx_events.log");
        for (size_t i = 0; i < m_beas.size(); ++i)
            out += sys_ReadFile(m_root + "/bea" + std::to_string(i) + ".err");
        return out;
    }
    std::string Trace(const char* a_prog) const
    {
        return sys_ReadFile(g_cmn.dirs.dbg + (std::string(a_prog) + ".trc"));
    }
    // tlx-rm with the provider, partition, cloud pool and cloud volume.
    void Seed()
    {
        m_rm = std::make_unique<sys_Process>(TLX_RM_PATH, std::vector<std::string>{"--no-daemon"},
                                             Env(), m_root + "/rm.out", m_root + "/rm.err");
        m_rmRef = sys_WaitRM(*m_rm, c_timeout, [&] { return Resolve(ipc_Corba::PathRM()); });
        ASSERT_FALSE(CORBA::is_nil(m_rmRef)) << Output();
        tlx::i_CloudProvider_t prov{};
        prov.cloudKey = c_provider;
        prov.vendorid = 2;
        prov.type = tlx::i_DATA_PROVIDER;
        prov.UUIDString = "provider-uuid";
        prov.name = "store";
        prov.status = tlx::cs_DISABLED;
        prov.username = "archiver";
        prov.password = "Secret-of-the-provider";
        prov.params = "";
        m_rmRef->UpdateCloudProvider(prov);
        tlx::i_Partition_t p{};
        p.partitionName = "arch";
        p.fsHost = p.fsMountpoint = p.fsID = p.nemlockPasswd = p.archiveKey =
            p.partitionUUIDString = "";
        CORBA::String_var partUUID = m_rmRef->AddPartition(p);
        m_partUUID = partUUID.in();
        tlx::i_MediaPool_t pool{};
        pool.mediaPoolName = "cloudpool";
        pool.poolUUIDString = pool.sourceLibrary = "";
        pool.partitionUUIDString = partUUID.in();
        pool.mediaPoolType = 1;
        pool.mediaFamily = 8;
        m_rmRef->AddMediaPool(pool);
        m_poolUUID = pool.poolUUIDString.in();
        tlx::i_CloudVolume_t vol{};
        vol.poolKey = pool.mediaPoolKey;
        vol.providerId = c_provider;
        vol.cloudVolUUID = m_volUUID.c_str();
        m_rmRef->AddCloudVolume(vol);
        tlx::i_CloudVolume_t_var byPool = m_rmRef->SelectCloudVolumeByPoolKey(pool.mediaPoolKey);
        m_volKey = byPool->cloudVolKey;
    }
    // A job of a_type and tlx-bea in job mode registered with it.
    tlx::i_BackEndAgent_ptr StartAgent(tlx::i_JobType_e a_type, uint64_t a_migID, uint64_t a_bufID,
                                       peer_MigJob_i*& a_job)
    {
        tlx::i_JobParams jp{};
        ipc_Init::JobParamsInit(jp);
        jp.jobID = 4900 + m_jobs.size();
        jp.partName = "arch";
        jp.partUUID = m_partUUID.c_str();
        jp.jobType = a_type;
        jp.migID = a_migID;
        jp.bufId = a_bufID;
        a_job = new peer_MigJob_i(jp);
        m_jobs.push_back(a_job);
        PortableServer::ObjectId_var id = RootPoa()->activate_object(a_job);
        tlx::i_Job_var ref = a_job->_this();
        CORBA::String_var ior = Orb()->object_to_string(ref);
        const std::string n = std::to_string(m_beas.size());
        m_beas.push_back(std::make_unique<sys_Process>(
            TLX_BEA_PATH, std::vector<std::string>{ior.in(), std::to_string(2 + m_beas.size()),
                                                   "--no-daemon"},
            Env(), m_root + "/bea" + n + ".out", m_root + "/bea" + n + ".err"));
        return a_job->WaitAgent(c_timeout);
    }
    tlx::i_Resource_t CloudResource() const
    {
        tlx::i_Resource_t r{};
        r.resNum = 1;
        r.mediumFamily = 8;
        r.cloudVolKey = m_volKey;
        r.poolUUID = m_poolUUID.c_str();
        r.blockSize = c_blockSize;
        return r;
    }
    // A second cloud volume of its own pool, under the record's UUID text a_uuid.
    tlx::i_Index_t AddVolume(const std::string& a_pool, const std::string& a_uuid)
    {
        tlx::i_MediaPool_t pool{};
        pool.mediaPoolName = a_pool.c_str();
        pool.poolUUIDString = pool.sourceLibrary = "";
        pool.partitionUUIDString = m_partUUID.c_str();
        pool.mediaPoolType = 1;
        pool.mediaFamily = 8;
        m_rmRef->AddMediaPool(pool);
        tlx::i_CloudVolume_t vol{};
        vol.poolKey = pool.mediaPoolKey;
        vol.providerId = c_provider;
        vol.cloudVolUUID = a_uuid.c_str();
        m_rmRef->AddCloudVolume(vol);
        tlx::i_CloudVolume_t_var got = m_rmRef->SelectCloudVolumeByPoolKey(pool.mediaPoolKey);
        return got->cloudVolKey;
    }
    tlx::i_CompletionStatus_e Run(tlx::i_BackEndAgent_ptr a_bea, peer_MigJob_i* a_job,
                                  bool a_migrate)
    {
        return Run(a_bea, a_job, a_migrate, CloudResource());
    }
    tlx::i_CompletionStatus_e Run(tlx::i_BackEndAgent_ptr a_bea, peer_MigJob_i* a_job,
                                  bool a_migrate, const tlx::i_Resource_t& a_res)
    {
        a_job->ResetComplete();
        a_bea->UseResources(a_res, false);
        if (a_migrate)
            a_bea->Migrate();
        else
            a_bea->Recall();
        tlx::i_CompletionStatus_e st = tlx::i_UNKNOWN;
        EXPECT_TRUE(a_job->WaitComplete(st, c_timeout)) << Output();
        return st;
    }
    // The disk-buffer file <diskbuf>/<a_name> of migration a_migID with files of the sizes.
    void WriteDiskBuffer(const std::string& a_name, uint64_t a_migID,
                         const std::vector<size_t>& a_sizes)
    {
        std::ofstream f((g_cmn.dirs.diskbuf + a_name).Str(), std::ios::binary);
        df_MigrationPacker p(a_migID, c_blockSize,
                             [&](uint8_t* a_b, uint32_t a_n)
                             { f.write(reinterpret_cast<char*>(a_b), std::streamsize(a_n)); });
        std::mt19937 rnd(11);
        uint64_t id = 1000;
        for (size_t n : a_sizes)
        {
            std::string data(n, '\0');
            for (char& c : data)
                c = static_cast<char>(rnd());
            p.AddFile(++id, data.data(), data.size());
            m_files[id] = data;
        }
        p.Finish();
    }
    std::string VolDir() const { return m_data->VolumeDir(c_provider, m_volUUID); }
    static size_t Count(const std::string& a_text, const std::string& a_what)
    {
        size_t n = 0;
        for (size_t at = a_text.find(a_what); at != std::string::npos;
             at = a_text.find(a_what, at + 1))
            ++n;
        return n;
    }
    // Calls of the resource manager's operation a_op: its trace's entry lines.
    size_t RMCalls(const std::string& a_op) const
    {
        std::istringstream in(Trace("tlx-rm"));
        size_t n = 0;
        for (std::string line; std::getline(in, line);)
        {
            const size_t at = line.find("i_ResourceManager_i::" + a_op + "(");
            if (at != std::string::npos && line.find(") >", at) != std::string::npos)
                ++n;
        }
        return n;
    }

    std::string m_root;
    std::unique_ptr<sys_Process> m_rm;
    tlx::i_ResourceManager_var m_rmRef;
    std::vector<std::unique_ptr<sys_Process>> m_beas;
    std::vector<peer_MigJob_i*> m_jobs;
    peer_Script m_mifScript, m_keyScript, m_dataScript;
    peer_MIF_i* m_mif = nullptr;
    peer_Cloud_i* m_key = nullptr;
    peer_DataCloud_i* m_data = nullptr;
    std::string m_partUUID, m_poolUUID;
    std::string m_volUUID = cmn_UUID_t::New().ToString();
    tlx::i_Index_t m_volKey = 0;
    std::map<uint64_t, std::string> m_files;
};

TEST_F(BeaCloudTest, MigrationToACloudVolumeAndRecallFromIt)
{
    Seed();
    ASSERT_FALSE(CORBA::is_nil(m_rmRef));
    const uint64_t migID = 501, bufID = 77;
    WriteDiskBuffer(std::to_string(bufID), migID, {100000, 300000, 70000, 1, 65536});
    peer_MigJob_i* job = nullptr;
    tlx::i_BackEndAgent_var bea = StartAgent(tlx::job_MIGRATION, migID, bufID, job);
    ASSERT_FALSE(CORBA::is_nil(bea)) << Output();

    // First migration: the empty volume gets its header.
    ASSERT_EQ(Run(bea, job, true), tlx::i_SUCCEDED) << Output();
    ASSERT_EQ(m_dataScript.Count("SetHeader"), 1u);
    const std::vector<std::string> set = m_dataScript.Calls("SetHeader")[0].args;
    ASSERT_EQ(set.size(), 6u);
    EXPECT_EQ(set[1], m_volUUID);
    EXPECT_EQ(set[2], m_partUUID);
    EXPECT_EQ(set[3], m_poolUUID);
    EXPECT_EQ(set[4], std::to_string(c_blockSize));
    EXPECT_EQ(set[5], "arch");
    const std::string buf = sys_ReadFile(g_cmn.dirs.diskbuf + std::to_string(bufID));
    ASSERT_FALSE(buf.empty());
    const std::string dir = VolDir();
    EXPECT_EQ(sys_ReadFile(dir + "/containers/" + std::to_string(migID)), buf);
    EXPECT_FALSE(cmn_File(cmn_Path(dir + "/containers/501.copy")).Exists());
    std::set<uint64_t> described;
    df_ForEachFRIRecord(dir + "/fri/" + std::to_string(migID), c_blockSize,
                        [&](uint32_t a_type, const uint8_t* a_body, uint32_t)
                        {
                            if (a_type != rec_FRIFile_c)
                                return;
                            const df_CatalogEntry_t e = df_DecodeCatalogEntry(a_body, 0, 0);
                            EXPECT_EQ(e.migId, migID);
                            EXPECT_EQ(e.fileSize, m_files.at(e.idFile).size());
                            EXPECT_TRUE(e.complete);
                            described.insert(e.idFile);
                        });
    EXPECT_EQ(described.size(), m_files.size());
    EXPECT_FALSE(cmn_File(cmn_Path(dir + "/markers/501")).Exists());
    // Container and FRI statistics.
    EXPECT_EQ(RMCalls("AddUploadStat"), 2u);

    // Second migration: the header is kept.
    ASSERT_EQ(Run(bea, job, true), tlx::i_SUCCEDED) << Output();
    EXPECT_EQ(m_dataScript.Count("SetHeader"), 1u);
    EXPECT_EQ(m_dataScript.Count("GetHeader"), 2u);
    EXPECT_EQ(RMCalls("AddUploadStat"), 4u);

    // Recall into another buffer: byte-identical, no statistics stored below 50 MiB.
    peer_MigJob_i* rjob = nullptr;
    tlx::i_BackEndAgent_var rbea = StartAgent(tlx::job_RECALL, migID, 88, rjob);
    ASSERT_FALSE(CORBA::is_nil(rbea)) << Output();
    ASSERT_EQ(Run(rbea, rjob, false), tlx::i_SUCCEDED) << Output();
    EXPECT_EQ(sys_ReadFile(g_cmn.dirs.diskbuf + "88"), buf);
    tlx::i_CloudProvider_t_var prov = m_rmRef->SelectCloudProvider(c_provider);
    EXPECT_EQ(prov->avgDownload, 0u);
    EXPECT_EQ(RMCalls("AddDownloadStat"), 1u);

    // A download of 50 MiB that takes a second is stored.
    const std::string big(50u << 20, 'B');
    std::ofstream(dir + "/containers/" + std::to_string(migID)) << big;
    m_dataScript.Next("GetMigration", [] { cmn_Thread::Sleep(1, 100000000); });
    ASSERT_EQ(Run(rbea, rjob, false), tlx::i_SUCCEDED) << Output();
    EXPECT_EQ(sys_ReadFile(g_cmn.dirs.diskbuf + "88").size(), big.size());
    prov = m_rmRef->SelectCloudProvider(c_provider);
    EXPECT_GT(prov->avgDownload, 0u);
    EXPECT_LE(prov->avgDownload, (50u << 20));

    // The provider's credentials show in no event, trace or output of the agents.
    std::string logs;
    for (const std::string& d : {g_cmn.dirs.log.Str(), g_cmn.dirs.dbg.Str(), m_root})
        for (const auto& f : std::filesystem::directory_iterator(d))
            if (f.is_regular_file())
                logs += sys_ReadFile(f.path().string());
    EXPECT_NE(logs.find("Migration upload size: "), std::string::npos); // the agent's trace
    EXPECT_EQ(logs.find("Secret-of-the-provider"), std::string::npos);
}

// Container name and copy flag by job type; a block size of 0 and a cloud volume UUID that does
// not parse are refused before anything reaches the cloud; a failing DeleteMarker is tolerated;
// an abort during the FRI scan uploads no FRI and keeps the marker; failed and aborted recalls.
TEST_F(BeaCloudTest, CasesOfTheCloudMigrationAndRecall)
{
    Seed();
    ASSERT_FALSE(CORBA::is_nil(m_rmRef));
    const std::string dir = VolDir();
    auto exists = [&](const std::string& a_rel) { return cmn_File(cmn_Path(dir + a_rel)).Exists(); };

    // A migration copy: the file and the container are named by the migration id.
    WriteDiskBuffer("601", 601, {200000, 5000});
    peer_MigJob_i* job = nullptr;
    tlx::i_BackEndAgent_var bea = StartAgent(tlx::job_MIGCOPY, 601, 77, job);
    ASSERT_FALSE(CORBA::is_nil(bea)) << Output();
    tlx::i_Resource_t zero = CloudResource();
    zero.blockSize = 0;
    EXPECT_EQ(Run(bea, job, true, zero), tlx::i_UNKNOWN);
    tlx::i_Resource_t bad = CloudResource();
    bad.cloudVolKey = AddVolume("badpool", "cvol-1");
    EXPECT_EQ(Run(bea, job, true, bad), tlx::i_UNKNOWN);
    EXPECT_EQ(m_dataScript.Count("GetHeader"), 0u);
    EXPECT_EQ(m_dataScript.Count("PutMigration"), 0u);
    ASSERT_EQ(Run(bea, job, true), tlx::i_SUCCEDED) << Output();
    ASSERT_EQ(m_dataScript.Count("PutMigration"), 1u);
    EXPECT_EQ(m_dataScript.Calls("PutMigration")[0].args[0],
              "5 601 601 " + m_volUUID + " copy");
    EXPECT_EQ(sys_ReadFile(dir + "/containers/601.copy"), sys_ReadFile(g_cmn.dirs.diskbuf + "601"));
    EXPECT_FALSE(exists("/containers/601"));

    // A replacement: named by the migration id, no copy flag; the marker's removal fails.
    WriteDiskBuffer("602", 602, {70000});
    tlx::i_BackEndAgent_var rbea = StartAgent(tlx::job_REPLACE, 602, 78, job);
    ASSERT_FALSE(CORBA::is_nil(rbea)) << Output();
    m_dataScript.Throw("DeleteMarker", zyn_Error(ie_FATAL_ERROR, "marker store down"));
    EXPECT_EQ(Run(rbea, job, true), tlx::i_SUCCEDED) << Output();
    EXPECT_EQ(m_dataScript.Calls("PutMigration")[1].args[0], "5 602 602 " + m_volUUID + " primary");
    EXPECT_TRUE(exists("/containers/602"));
    EXPECT_TRUE(exists("/fri/602"));
    EXPECT_TRUE(exists("/markers/602"));

    // A plain migration aborted while its container is uploaded: no FRI, the marker stays.
    WriteDiskBuffer("79", 603, {300000, 300000});
    tlx::i_BackEndAgent_var abea = StartAgent(tlx::job_MIGRATION, 603, 79, job);
    ASSERT_FALSE(CORBA::is_nil(abea)) << Output();
    m_dataScript.Next("PutMigration", [&] { abea->AbortJob(); });
    EXPECT_EQ(Run(abea, job, true), tlx::i_ABORTED) << Output();
    EXPECT_TRUE(exists("/containers/603"));
    EXPECT_FALSE(exists("/fri/603"));
    EXPECT_TRUE(exists("/markers/603"));
    EXPECT_EQ(m_dataScript.Count("PutFRI"), 2u);

    // Recalls: a failed download and an unknown migration end as unknown; an abort before the
    // start calls nobody and reports nothing.
    tlx::i_BackEndAgent_var cbea = StartAgent(tlx::job_RECALL, 602, 90, job);
    ASSERT_FALSE(CORBA::is_nil(cbea)) << Output();
    m_dataScript.Throw("GetMigration", zyn_Error(ie_FATAL_ERROR, "provider down"));
    EXPECT_EQ(Run(cbea, job, false), tlx::i_UNKNOWN);
    EXPECT_FALSE(cmn_File(g_cmn.dirs.diskbuf + "90").Exists());
    tlx::i_BackEndAgent_var ubea = StartAgent(tlx::job_RECALL, 777, 91, job);
    ASSERT_FALSE(CORBA::is_nil(ubea)) << Output();
    EXPECT_EQ(Run(ubea, job, false), tlx::i_UNKNOWN);
    const size_t gets = m_dataScript.Count("GetMigration");
    tlx::i_BackEndAgent_var xbea = StartAgent(tlx::job_RECALL, 602, 92, job);
    ASSERT_FALSE(CORBA::is_nil(xbea)) << Output();
    job->ResetComplete();
    xbea->UseResources(CloudResource(), false);
    xbea->AbortJob();
    xbea->Recall();
    tlx::i_CompletionStatus_e st = tlx::i_UNKNOWN;
    EXPECT_FALSE(job->WaitComplete(st, 3));
    EXPECT_EQ(m_dataScript.Count("GetMigration"), gets);
    EXPECT_FALSE(cmn_File(g_cmn.dirs.diskbuf + "92").Exists());
}

// An abort during a recall's download lets the download finish but reports nothing to the job.
// Statistics that cannot be reported (the resource manager is gone after the container's upload)
// are only warnings: the migration ends as successful.
TEST_F(BeaCloudTest, AbortDuringTheDownloadAndStatisticsNotReported)
{
    Seed();
    ASSERT_FALSE(CORBA::is_nil(m_rmRef));
    WriteDiskBuffer("80", 604, {400000, 3000});
    peer_MigJob_i* job = nullptr;
    tlx::i_BackEndAgent_var bea = StartAgent(tlx::job_MIGRATION, 604, 80, job);
    ASSERT_FALSE(CORBA::is_nil(bea)) << Output();
    ASSERT_EQ(Run(bea, job, true), tlx::i_SUCCEDED) << Output();

    peer_MigJob_i* rjob = nullptr;
    tlx::i_BackEndAgent_var rbea = StartAgent(tlx::job_RECALL, 604, 81, rjob);
    ASSERT_FALSE(CORBA::is_nil(rbea)) << Output();
    m_dataScript.Next("GetMigration", [&] { rbea->AbortJob(); });
    rjob->ResetComplete();
    rbea->UseResources(CloudResource(), false);
    rbea->Recall();
    tlx::i_CompletionStatus_e st = tlx::i_UNKNOWN;
    EXPECT_FALSE(rjob->WaitComplete(st, 5));
    const std::string buf = sys_ReadFile(g_cmn.dirs.diskbuf + "80");
    EXPECT_TRUE(sys_ReadFile(g_cmn.dirs.diskbuf + "81") == buf);
    EXPECT_EQ(RMCalls("AddDownloadStat"), 1u);

    // The resource manager ends while the container is uploaded.
    m_dataScript.Next("PutMigration",
                      [&]
                      {
                          m_rmRef->Remove();
                          int status = -1;
                          EXPECT_TRUE(m_rm->Wait(c_timeout, status));
                      });
    EXPECT_EQ(Run(bea, job, true), tlx::i_SUCCEDED) << Output();
    m_rmRef = tlx::i_ResourceManager::_nil();
    EXPECT_EQ(m_dataScript.Count("PutFRI"), 2u);
    EXPECT_FALSE(cmn_File(cmn_Path(VolDir() + "/markers/604")).Exists());
    EXPECT_EQ(Count(sys_ReadFile(g_cmn.dirs.log + "tlx_events.log"),
                    "Failed to store upload statistics."),
              2u)
        << Output();
}

// The stand-in's lists over its store: FRI and copy-marker lists apart, consolidated containers
// as "start_end", the start asked, downloads into the cloud FRI directory, handles checked.
TEST_F(BeaCloudTest, DataCloudStandInListsItsStore)
{
    const std::string dir = VolDir();
    for (const char* f : {"/fri/900", "/fri/1200_1350", "/fri/1400", "/fri/700", "/fri/abc",
                          "/containers/1400.copy", "/containers/900", "/markers/900"})
    {
        cmn_CreatePath(cmn_Path(dir + f).GetParent(), 0755);
        std::ofstream(dir + f) << f;
    }
    CORBA::Object_var o = Resolve(ipc_Corba::PathDataCloud());
    tlx::i_CloudAgent_var agent = tlx::i_CloudAgent::_narrow(o);
    struct Case
    {
        tlx::i_ListType_e type;
        CORBA::ULongLong start;
        std::vector<std::string> names;
    };
    for (const Case& c : {Case{tlx::FRI, 800, {"900", "1200_1350"}},
                          Case{tlx::FRI, 0, {"700", "900", "1200_1350"}},
                          Case{tlx::CopyMarker, 0, {"1400"}},
                          Case{tlx::Migration, 0, {"900", "1400"}},
                          Case{tlx::Marker, 0, {"900"}}})
    {
        CORBA::ULong n = 0, handle = 0;
        agent->GetList(c_provider, m_volUUID.c_str(), c.type, c.start, n, handle);
        std::vector<std::string> names;
        for (CORBA::ULong i = 0; i < n; ++i)
        {
            tlx::i_ListEntry_t e{};
            agent->GetEntry(c_provider, handle, i, e);
            names.push_back(e.isContainer ? std::to_string(e.start) + "_" + std::to_string(e.end)
                                          : std::to_string(e.start));
        }
        EXPECT_EQ(names, c.names) << int(c.type);
        if (c.type == tlx::FRI && c.start == 800)
        {
            agent->DownloadEntry(c_provider, handle, 1);
            EXPECT_EQ(sys_ReadFile(g_cmn.dirs.cloudFri + m_volUUID + "1200_1350"),
                      "/fri/1200_1350");
            tlx::i_ListEntry_t past{};
            EXPECT_THROW(agent->GetEntry(c_provider, handle, 2, past), tlx::i_ZynException);
        }
        agent->ReleaseList(c_provider, handle);
        EXPECT_THROW(agent->ReleaseList(c_provider, handle), tlx::i_ZynException);
    }
    EXPECT_EQ(m_data->OpenLists(), 0u);
    CORBA::ULong n = 0, handle = 0;
    EXPECT_THROW(agent->GetList(c_provider, "../x", tlx::FRI, 0, n, handle), tlx::i_ZynException);
}

// One cloud FRI list entry recovered into a catalogue: downloaded into the cloud FRI directory,
// the file-id counter raised to the highest file id; an aborted job downloads nothing; a failed
// download raises.
TEST_F(BeaCloudTest, CloudFRIEntryRecoveredIntoTheCatalogue)
{
    const cmn_UUID_t vol(m_volUUID), part = cmn_UUID_t::New(), pool = cmn_UUID_t::New();
    WriteDiskBuffer("55", 55, {90000, 20000, 1});
    { // the cloud FRI of the migration, as the migration builds it, into the store
        df_FRI fri(part, pool, c_blockSize, true, vol);
        const std::string buf = sys_ReadFile(g_cmn.dirs.diskbuf + "55");
        fri.MediumVolumeStart(vol, 55, 1, 8, uint32_t(buf.size() / c_blockSize),
                              tlx::i_FSC::_nil(), tlx::i_ResourceManager::_nil());
        for (size_t at = 0; at + c_blockSize <= buf.size(); at += c_blockSize)
        {
            std::string blk = buf.substr(at, c_blockSize);
            df_BlockHeader_t* h = fri.BlockScan(reinterpret_cast<uint8_t*>(&blk[0]));
            bool flush = false;
            fri.BlockWritten(h != nullptr ? ntohl(h->seqNum) : 0, flush);
        }
        uint64_t size = 0;
        fri.CloseTmpFRI(size);
        cmn_CreatePath(cmn_Path(VolDir() + "/fri"), 0755);
        std::filesystem::rename(df_CloudFRIPath(vol, 55), VolDir() + "/fri/55");
        std::filesystem::remove((g_cmn.dirs.cloudFri + m_volUUID).Str());
    }
    peer_Script fscScript;
    auto* fsc = new peer_FSC_i(fscScript);
    PortableServer::ObjectId_var fscId = RootPoa()->activate_object(fsc);
    tlx::i_FSC_var fscRef = fsc->_this();
    CORBA::Object_var o = Resolve(ipc_Corba::PathDataCloud());
    tlx::i_CloudAgent_var agent = tlx::i_CloudAgent::_narrow(o);
    CORBA::ULong n = 0, handle = 0;
    agent->GetList(c_provider, m_volUUID.c_str(), tlx::FRI, 55, n, handle);
    ASSERT_EQ(n, 1u);

    // The agent's broker side in this process, over the fixture's ORB.
    ipc_Corba::Init(false, true, 0, nullptr);
    struct Detach
    {
        ~Detach() { ipc_Corba::Detach(); }
    } detach;
    i_BackEndAgent_i bea;
    UInt64_t counter = 0;
    auto run = [&]
    {
        bea_FRIThreadCloud t(bea, "55", c_provider, 8, vol, part, pool, c_blockSize, handle, 0,
                             fscRef.in());
        t.Run(&counter);
        return t.GetStatus();
    };
    bea.SetAborted(true);
    EXPECT_EQ(run(), tlx::i_UNKNOWN);
    EXPECT_EQ(m_dataScript.Count("DownloadEntry"), 0u);
    EXPECT_FALSE(cmn_File(g_cmn.dirs.cloudFri + m_volUUID).Exists());
    bea.SetAborted(false);
    m_dataScript.Throw("DownloadEntry", zyn_Error(ie_FATAL_ERROR, "provider down"));
    EXPECT_THROW(run(), zyn_Exception);
    EXPECT_EQ(counter, 0u);
    EXPECT_EQ(run(), tlx::i_SUCCEDED);
    EXPECT_TRUE(cmn_File(g_cmn.dirs.cloudFri + m_volUUID + "55").Exists());
    EXPECT_EQ(counter, 1003u);
    agent->ReleaseList(c_provider, handle);
    RootPoa()->deactivate_object(fscId);
    fsc->_remove_ref();
}

TEST(BeaCloudListRules, StartAndEntryNames)
{
    struct Case
    {
        std::vector<std::string> names;
        uint64_t start;
    };
    for (const Case& c : {Case{{"1200_1350", "900", "abc"}, 900}, Case{{"0", "500"}, 0},
                          Case{{"500", "0"}, 0}, Case{{"abc", "1200", "900"}, 900},
                          Case{{"900", "abc", "1200"}, 900}, Case{{"abc"}, 0}, Case{{}, 0},
                          Case{{"99999999999999999999", "7x"}, 7}})
    {
        EXPECT_EQ(bea_CloudListStart(c.names), c.start) << ::testing::PrintToString(c.names);
    }
    tlx::i_ListEntry_t e{};
    e.start = 1200;
    e.end = 1350;
    e.isContainer = true;
    EXPECT_EQ(bea_CloudEntryName(e), "1200_1350");
    e.isContainer = false;
    EXPECT_EQ(bea_CloudEntryName(e), "1200");
}

} // namespace
