// Cloud data movement end to end: a tlx-rm process with a provider, a partition and a cloud
// volume stored as an operator would, the data-cloud agent stand-in over a temporary object
// store (in this process, reached over IIOP), a job stand-in and tlx-bea in job mode. A file set
// is migrated to the cloud volume twice and recalled from it; listed files are copied out of a
// migration by replication copies, and a partition's catalogue is rebuilt from the cloud FRI.

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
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
#include "df_records.h"
#include "i_bea.h"
#include "i_bea_impl.h"
#include "i_rm.h"
#include "ipc.h"
#include "ipc_corba.h"
#include "peer_cloud.h"
#include "peer_fsc.h"
#include "peer_mif.h"
#include "peer_migjob.h"
#include "peer_pm.h"
#include "peer_uims.h"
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
        std::map<std::string, std::string> env = {{"TLX_ROOT", m_root},
                                                  {"TLX_HOSTNAME", c_host},
                                                  {"TLX_NAMING", Naming().Corbaloc()},
                                                  {"TLX_ORB_ENDPOINT", "giop:tcp:127.0.0.1:"},
                                                  {"TLX_RESOLVE_WAIT", "5"},
                                                  {"TLX_DEBUG", "4"}};
        for (const auto& kv : m_agentEnv)
            env[kv.first] = kv.second;
        return env;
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
        tlx::i_Job_var ref = NewJob(a_type, a_migID, a_bufID, a_job);
        CORBA::String_var ior = Orb()->object_to_string(ref);
        const std::string n = std::to_string(m_beas.size());
        m_beas.push_back(std::make_unique<sys_Process>(
            TLX_BEA_PATH,
            std::vector<std::string>{ior.in(), std::to_string(2 + m_beas.size()), "--no-daemon"},
            Env(), m_root + "/bea" + n + ".out", m_root + "/bea" + n + ".err"));
        return a_job->WaitAgent(c_timeout);
    }
    // A job stand-in of a_type, active in this process.
    tlx::i_Job_ptr NewJob(tlx::i_JobType_e a_type, uint64_t a_migID, uint64_t a_bufID,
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
        return a_job->_this();
    }
    // The resource manager ends (a peer that goes away in the middle of an operation).
    void StopRM()
    {
        m_rmRef->Remove();
        int status = -1;
        EXPECT_TRUE(m_rm->Wait(c_timeout, status));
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
                         const std::vector<size_t>& a_sizes, uint64_t a_firstID = 1001)
    {
        std::ofstream f((g_cmn.dirs.diskbuf + a_name).Str(), std::ios::binary);
        df_MigrationPacker p(a_migID, c_blockSize,
                             [&](uint8_t* a_b, uint32_t a_n)
                             { f.write(reinterpret_cast<char*>(a_b), std::streamsize(a_n)); });
        std::mt19937 rnd(11);
        uint64_t id = a_firstID - 1;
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
    // The cloud FRI of migration a_migID (files of a_sizes from file id a_firstID), built as the
    // migration builds it, stored in the volume's fri/<a_label>.
    void StoreCloudFRI(const std::string& a_label, uint64_t a_migID,
                       const std::vector<size_t>& a_sizes, uint64_t a_firstID,
                       const cmn_UUID_t& a_part, const cmn_UUID_t& a_pool)
    {
        const cmn_UUID_t vol(m_volUUID);
        const std::string name = std::to_string(a_migID);
        WriteDiskBuffer(name, a_migID, a_sizes, a_firstID);
        df_FRI fri(a_part, a_pool, c_blockSize, true, vol);
        const std::string buf = sys_ReadFile(g_cmn.dirs.diskbuf + name);
        fri.MediumVolumeStart(vol, a_migID, 1, 8, uint32_t(buf.size() / c_blockSize),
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
        std::filesystem::rename(df_CloudFRIPath(vol, a_migID), VolDir() + "/fri/" + a_label);
        std::filesystem::remove_all((g_cmn.dirs.cloudFri + m_volUUID).Str());
        std::filesystem::remove((g_cmn.dirs.diskbuf + name).Str());
    }
    std::string VolDir() const { return m_data->VolumeDir(c_provider, m_volUUID); }
    // The complete files (file id -> bytes) of the disk-buffer migration file at a_path.
    static std::map<uint64_t, std::string> Unpacked(const std::string& a_path)
    {
        const std::string all = sys_ReadFile(a_path);
        std::map<uint64_t, std::string> out;
        df_RecParser p;
        uint64_t cur = 0;
        std::string data;
        for (size_t off = 0; off + c_blockSize <= all.size(); off += c_blockSize)
        {
            const uint8_t* b = reinterpret_cast<const uint8_t*>(all.data()) + off;
            df_VerifyBlock(b, blk_Data_c, c_blockSize, off / c_blockSize);
            p.SetBlock(b, off / c_blockSize);
            for (df_BlockItem_t it = p.Next(); it.kind != df_BlockItem_t::ik_END; it = p.Next())
            {
                if (it.kind == df_BlockItem_t::ik_STREAM)
                    data.append(reinterpret_cast<const char*>(it.body), it.size);
                else if (it.type == rec_FileHdr_c)
                {
                    cur = df_DecodeFile(it.body, it.size).idFile;
                    data.clear();
                }
                else if (it.type == rec_FileEnd_c)
                    out[cur] = data;
            }
        }
        return out;
    }
    std::map<uint64_t, std::string> FilesOf(const std::vector<uint64_t>& a_ids) const
    {
        std::map<uint64_t, std::string> out;
        for (uint64_t id : a_ids)
            out[id] = m_files.at(id);
        return out;
    }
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

    // The stand-ins of a catalogue recovery (catalogue, partition manager of "arch", user-message
    // server) and an agent servant in this process over the fixture's ORB, so that the
    // catalogue stand-in takes the entries.
    struct RecoveryRig
    {
        explicit RecoveryRig(const tlx::i_Resource_t& a_res)
        {
            fsc = new peer_FSC_i(fscScript);
            fscId = RootPoa()->activate_object(fsc);
            tlx::i_FSC_var fscRef = fsc->_this();
            pm = new peer_PM_i(pmScript);
            pm->SetFSC(fscRef);
            pmId = RootPoa()->activate_object(pm);
            CORBA::Object_var pmRef = pm->_this();
            Bind(ipc_Corba::PathPM(g_cmn.si.pmHostName, "arch"), pmRef);
            ui = new peer_UIMS_i(uiScript);
            uiId = RootPoa()->activate_object(ui);
            uiRef = ui->_this();
            ipc_Corba::Init(false, true, 0, nullptr);
            bea = std::make_unique<i_BackEndAgent_i>();
            bea->InstallResources(nullptr, a_res, tlx::job_RESYNC, 0, 0);
        }
        ~RecoveryRig()
        {
            for (PortableServer::ObjectId* id : {&fscId.inout(), &pmId.inout(), &uiId.inout()})
                RootPoa()->deactivate_object(*id);
            bea.reset();
            ipc_Corba::Detach();
            fsc->_remove_ref();
            pm->_remove_ref();
            ui->_remove_ref();
        }
        peer_Script fscScript, pmScript, uiScript;
        peer_FSC_i* fsc;
        peer_PM_i* pm;
        peer_UIMS_i* ui;
        PortableServer::ObjectId_var fscId, pmId, uiId;
        tlx::i_UIMessageServer_var uiRef;
        std::unique_ptr<i_BackEndAgent_i> bea;
    };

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
    std::map<std::string, std::string> m_agentEnv; // settings of the agents started from now on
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
    WriteDiskBuffer("big", migID, {50u << 20}, 3001);
    const std::string big = sys_ReadFile(g_cmn.dirs.diskbuf + "big");
    std::filesystem::rename((g_cmn.dirs.diskbuf + "big").Str(),
                            dir + "/containers/" + std::to_string(migID));
    m_dataScript.Next("GetMigration", [] { cmn_Thread::Sleep(1, 100000000); });
    ASSERT_EQ(Run(rbea, rjob, false), tlx::i_SUCCEDED) << Output();
    EXPECT_EQ(sys_ReadFile(g_cmn.dirs.diskbuf + "88").size(), big.size());
    prov = m_rmRef->SelectCloudProvider(c_provider);
    EXPECT_GT(prov->avgDownload, 0u);
    EXPECT_LE(prov->avgDownload, big.size());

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
    auto exists = [&](const std::string& a_rel)
    { return cmn_File(cmn_Path(dir + a_rel)).Exists(); };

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
    EXPECT_EQ(m_dataScript.Calls("PutMigration")[0].args[0], "5 601 601 " + m_volUUID + " copy");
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
    // The agent reports the download done but no file is there.
    m_data->SetMissing(1);
    EXPECT_EQ(Run(cbea, job, false), tlx::i_UNKNOWN);
    EXPECT_FALSE(cmn_File(g_cmn.dirs.diskbuf + "90").Exists());
    EXPECT_NE(Output().find("Downloaded file not in diskbuffer. "), std::string::npos);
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
    m_dataScript.Next("PutMigration", [&] { StopRM(); });
    EXPECT_EQ(Run(bea, job, true), tlx::i_SUCCEDED) << Output();
    m_rmRef = tlx::i_ResourceManager::_nil();
    EXPECT_EQ(m_dataScript.Count("PutFRI"), 2u);
    EXPECT_FALSE(cmn_File(cmn_Path(VolDir() + "/markers/604")).Exists());
    EXPECT_EQ(Count(sys_ReadFile(g_cmn.dirs.log + "tlx_events.log"),
                    "Failed to store upload statistics."),
              2u)
        << Output();
}

// Download statistics that cannot be stored (the resource manager ends during the download) are
// only a warning: the recall ends as successful with the whole download.
TEST_F(BeaCloudTest, DownloadStatisticsNotStoredIsOnlyAWarning)
{
    Seed();
    ASSERT_FALSE(CORBA::is_nil(m_rmRef));
    WriteDiskBuffer("82", 605, {150000});
    peer_MigJob_i* job = nullptr;
    tlx::i_BackEndAgent_var bea = StartAgent(tlx::job_MIGRATION, 605, 82, job);
    ASSERT_FALSE(CORBA::is_nil(bea)) << Output();
    ASSERT_EQ(Run(bea, job, true), tlx::i_SUCCEDED) << Output();
    tlx::i_BackEndAgent_var rbea = StartAgent(tlx::job_RECALL, 605, 83, job);
    ASSERT_FALSE(CORBA::is_nil(rbea)) << Output();
    m_dataScript.Next("GetMigration", [&] { StopRM(); });
    EXPECT_EQ(Run(rbea, job, false), tlx::i_SUCCEDED) << Output();
    m_rmRef = tlx::i_ResourceManager::_nil();
    EXPECT_EQ(sys_ReadFile(g_cmn.dirs.diskbuf + "83"), sys_ReadFile(g_cmn.dirs.diskbuf + "82"));
    EXPECT_EQ(Count(sys_ReadFile(g_cmn.dirs.log + "tlx_events.log"),
                    "Failed to store download statistics."),
              1u)
        << Output();
}

// A cloud migration hands the entries of its cloud FRI to the job's catalogue when that is a
// catalogue servant of the agent's process (here the agent's servant runs in the test process).
TEST_F(BeaCloudTest, MigrationFlushesItsFRIIntoAnInProcessCatalogue)
{
    Seed();
    ASSERT_FALSE(CORBA::is_nil(m_rmRef));
    WriteDiskBuffer("84", 606, {90000, 200, 65536}, 6001);
    peer_Script fscScript;
    auto* fsc = new peer_FSC_i(fscScript);
    PortableServer::ObjectId_var fscId = RootPoa()->activate_object(fsc);
    tlx::i_FSC_var fscRef = fsc->_this();
    peer_MigJob_i* job = nullptr;
    tlx::i_Job_var jobRef = NewJob(tlx::job_MIGRATION, 606, 84, job);
    job->SetFSC(fscRef);

    ipc_Corba::Init(false, true, 0, nullptr);
    struct Detach
    {
        ~Detach() { ipc_Corba::Detach(); }
    } detach;
    {
        i_BackEndAgent_i bea;
        CORBA::String_var ior = Orb()->object_to_string(jobRef);
        bea.Reserve(ior.in(), 2); // the job's data, as a daemon agent takes it
        bea.InstallResources(nullptr, CloudResource(), tlx::job_MIGRATION, 84, 606);
        bea.Migrate();
        tlx::i_CompletionStatus_e st = tlx::i_UNKNOWN;
        ASSERT_TRUE(job->WaitComplete(st, c_timeout)) << Output();
        EXPECT_EQ(st, tlx::i_SUCCEDED) << Output();
        // The thread leaves the counter after its report (without a signal to waiters).
        for (int i = 0; i < 1000 && bea.ThreadCounter().Count() != 0; ++i)
            cmn_Thread::Sleep(0, 10000000);
        EXPECT_EQ(bea.ThreadCounter().Count(), 0u);
    }
    std::set<uint64_t> ids;
    for (const df_CatalogEntry_t& e : fsc->Entries())
    {
        EXPECT_EQ(e.migId, 606u);
        ids.insert(e.idFile);
    }
    EXPECT_EQ(ids, (std::set<uint64_t>{6001, 6002, 6003}));
    RootPoa()->deactivate_object(fscId);
    fsc->_remove_ref();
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
    for (const Case& c :
         {Case{tlx::FRI, 800, {"900", "1200_1350"}}, Case{tlx::FRI, 0, {"700", "900", "1200_1350"}},
          Case{tlx::CopyMarker, 0, {"1400"}}, Case{tlx::Migration, 0, {"900", "1400"}},
          Case{tlx::CopyMigration, 0, {"1400"}}, Case{tlx::Marker, 0, {"900"}}})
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
    StoreCloudFRI("55", 55, {90000, 20000, 1}, 1001, part, pool);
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

// The replication copy from a cloud volume: the migration is downloaded as <buffer>_<migration>,
// the listed files are picked out into <diskbuf>/<migration> and the download is deleted. A
// download that ends before every listed file was found, or a block that cannot be read, ends
// the copy with an error and keeps the download; an abort deletes it and reports nothing.
TEST_F(BeaCloudTest, ReplicationCopyFromACloudVolume)
{
    Seed();
    ASSERT_FALSE(CORBA::is_nil(m_rmRef));
    const uint64_t migID = 701;
    WriteDiskBuffer("70", migID, {100000, 300000, 70000, 1, 65536});
    peer_MigJob_i* job = nullptr;
    tlx::i_BackEndAgent_var mbea = StartAgent(tlx::job_MIGRATION, migID, 70, job);
    ASSERT_FALSE(CORBA::is_nil(mbea)) << Output();
    ASSERT_EQ(Run(mbea, job, true), tlx::i_SUCCEDED) << Output();
    const cmn_Path out = g_cmn.dirs.diskbuf + "701";
    auto exists = [](const std::string& a_name)
    { return cmn_File(g_cmn.dirs.diskbuf + a_name).Exists(); };

    struct Case
    {
        tlx::i_JobType_e type;
        uint64_t buf;
        std::vector<tlx::i_FileID_t> files; // the job's list
        tlx::i_FileID_t resourceFile;       // the resource's file id
        std::vector<uint64_t> copied;
    };
    for (const Case& c : {Case{tlx::job_MIGCOPY, 95, {1002, 1004, 1005}, 0, {1002, 1004, 1005}},
                          Case{tlx::job_REPLACE, 96, {1005, 1001, 1003}, 0, {1001, 1003, 1005}},
                          Case{tlx::job_MIGCOPY, 97, {}, 1003, {1003}}})
    {
        SCOPED_TRACE(c.buf);
        tlx::i_BackEndAgent_var bea = StartAgent(c.type, migID, c.buf, job);
        ASSERT_FALSE(CORBA::is_nil(bea)) << Output();
        job->SetFileIds(c.files);
        tlx::i_Resource_t res = CloudResource();
        res.fileId = c.resourceFile;
        ASSERT_EQ(Run(bea, job, false, res), tlx::i_SUCCEDED) << Output();
        EXPECT_EQ(Unpacked(out.Str()), FilesOf(c.copied));
        EXPECT_FALSE(exists(std::to_string(c.buf) + "_701"));
        // Downloaded under a name of the attempt's own, renamed once checked.
        const std::string got = m_dataScript.Calls("GetMigration").back().args[0];
        EXPECT_EQ(got.rfind("5 701 " + std::to_string(c.buf) + "_701.dl", 0), 0u) << got;
        EXPECT_EQ(got.substr(got.rfind(' ') + 1), m_volUUID);
        cmn_File(out).DeleteF();
    }

    // A listed file the migration does not hold: the whole download is read, then the error.
    tlx::i_BackEndAgent_var bea = StartAgent(tlx::job_MIGCOPY, migID, 98, job);
    ASSERT_FALSE(CORBA::is_nil(bea)) << Output();
    job->SetFileIds({1001, 4242});
    EXPECT_EQ(Run(bea, job, false), tlx::i_UNKNOWN);
    EXPECT_TRUE(exists("98_701"));
    EXPECT_NE(Output().find("1 of 2 listed files not found"), std::string::npos) << Output();

    // A download cut inside its third block is no copy of the migration: nothing is filtered
    // and the whole download of before stays as it was.
    job->SetFileIds({1002, 1005});
    const std::string whole = sys_ReadFile(g_cmn.dirs.diskbuf + "98_701");
    m_data->SetTruncate(2 * c_blockSize + 100);
    EXPECT_EQ(Run(bea, job, false), tlx::i_UNKNOWN);
    EXPECT_EQ(sys_ReadFile(g_cmn.dirs.diskbuf + "98_701"), whole);
    EXPECT_NE(Output().find("Downloaded migration 701 is not the stored one. "), std::string::npos);
    // A block that is damaged in the store itself (its listed size and digest are the stored
    // bytes'): the block chain's check finds it.
    const std::string stored = VolDir() + "/containers/701";
    const std::string good = sys_ReadFile(stored);
    std::string bad = good;
    bad[c_blockSize + 5000] ^= 0x20;
    std::ofstream(stored, std::ios::binary | std::ios::trunc) << bad;
    EXPECT_EQ(Run(bea, job, false), tlx::i_UNKNOWN);
    EXPECT_EQ(sys_ReadFile(g_cmn.dirs.diskbuf + "98_701"), whole);
    std::ofstream(stored, std::ios::binary | std::ios::trunc) << good;

    // A link planted under the copy's output name is removed, never followed: the copy is made
    // anew and the link's target stays as it was.
    cmn_File(g_cmn.dirs.diskbuf + "98_701").DeleteF();
    std::filesystem::remove(out.Str());
    const std::string target = (g_cmn.dirs.diskbuf + "target").Str();
    std::ofstream(target) << "keep";
    std::filesystem::create_symlink(target, out.Str());
    job->SetFileIds({1002});
    EXPECT_EQ(Run(bea, job, false), tlx::i_SUCCEDED) << Output();
    EXPECT_FALSE(std::filesystem::is_symlink(out.Str()));
    std::string kept;
    std::getline(std::ifstream(target), kept);
    EXPECT_EQ(kept, "keep");
    std::filesystem::remove(target);
    // An output that cannot be made (a directory under its name) ends the copy with an error;
    // the download stays.
    std::filesystem::remove(out.Str());
    std::filesystem::create_directory(out.Str());
    EXPECT_EQ(Run(bea, job, false), tlx::i_UNKNOWN);
    EXPECT_TRUE(exists("98_701"));
    std::filesystem::remove(out.Str());

    // Aborted during the download: the download is read no further and deleted; no report.
    cmn_File(g_cmn.dirs.diskbuf + "98_701").DeleteF();
    tlx::i_BackEndAgent_var abea = StartAgent(tlx::job_REPLACE, migID, 99, job);
    ASSERT_FALSE(CORBA::is_nil(abea)) << Output();
    job->SetFileIds({1005});
    m_dataScript.Next("GetMigration", [&] { abea->AbortJob(); });
    job->ResetComplete();
    abea->UseResources(CloudResource(), false);
    abea->Recall();
    tlx::i_CompletionStatus_e st = tlx::i_UNKNOWN;
    EXPECT_FALSE(job->WaitComplete(st, 5));
    EXPECT_FALSE(exists("99_701"));

    // Aborted before the start: no download at all.
    const size_t gets = m_dataScript.Count("GetMigration");
    tlx::i_BackEndAgent_var xbea = StartAgent(tlx::job_MIGCOPY, migID, 100, job);
    ASSERT_FALSE(CORBA::is_nil(xbea)) << Output();
    job->ResetComplete();
    xbea->UseResources(CloudResource(), false);
    xbea->AbortJob();
    xbea->Recall();
    EXPECT_FALSE(job->WaitComplete(st, 3));
    EXPECT_EQ(m_dataScript.Count("GetMigration"), gets);
    EXPECT_FALSE(exists("100_701"));
    if (cmn_File(out).Exists())
        cmn_File(out).DeleteF();
}

// The catalogue of a partition rebuilt from the FRI of its cloud volume by RecoverFSCCloud, in
// an agent servant of this process (so that the catalogue stand-in takes the entries): the list
// starts, matching, failing and missing entries, the out list, alerts, markers, user messages,
// the highest file id, the result rule, an abort and failures that still release the list.
TEST_F(BeaCloudTest, CatalogueRecoveredFromTheCloudFRI)
{
    Seed();
    ASSERT_FALSE(CORBA::is_nil(m_rmRef));
    const cmn_UUID_t part(m_partUUID), pool(m_poolUUID);
    // 900 migrated by an agent process, the others stored as a migration stores them.
    WriteDiskBuffer("86", 900, {90000, 5}, 9001);
    peer_MigJob_i* job = nullptr;
    tlx::i_BackEndAgent_var mbea = StartAgent(tlx::job_MIGRATION, 900, 86, job);
    ASSERT_FALSE(CORBA::is_nil(mbea)) << Output();
    ASSERT_EQ(Run(mbea, job, true), tlx::i_SUCCEDED) << Output();
    std::filesystem::remove_all((g_cmn.dirs.cloudFri + m_volUUID).Str());
    StoreCloudFRI("1000", 1000, {10}, 10001, part, pool);              // not asked for
    StoreCloudFRI("1200_1350", 1200, {70000, 300}, 12001, part, pool); // consolidated
    StoreCloudFRI("1400", 1400, {20}, 14001, part, pool);              // a migration copy
    cmn_CreatePath(cmn_Path(VolDir() + "/containers"), 0755);
    std::ofstream(VolDir() + "/containers/1400.copy") << "c";
    cmn_CreatePath(cmn_Path(VolDir() + "/fri"), 0755);
    std::ofstream(VolDir() + "/fri/1500") << std::string(c_blockSize, 'x'); // no FRI at all
    const cmn_Path resync = g_cmn.dirs.cloudResync + m_volUUID;
    const cmn_Path fri = g_cmn.dirs.cloudFri + m_volUUID;
    auto marker = [&](const char* a_kind, const char* a_name)
    { return (resync + a_kind + a_name).Str(); };
    auto writeMarkers = [&]
    {
        for (const char* n : {"900", "1200_1350", "1500", "1700"})
        {
            cmn_CreatePath(resync + "migrations", 0755);
            std::ofstream(marker("migrations", n)) << "";
        }
        cmn_CreatePath(resync + "copyMigrations", 0755);
        std::ofstream(marker("copyMigrations", "1400")) << "";
    };
    writeMarkers();

    RecoveryRig rig(CloudResource());
    i_BackEndAgent_i& bea = *rig.bea;
    peer_FSC_i* fsc = rig.fsc;
    peer_Script& uiScript = rig.uiScript;
    tlx::i_UIMessageServer_var& uiRef = rig.uiRef;
    auto list = [](const std::vector<std::string>& a_names)
    {
        tlx::StringList l;
        l.length(CORBA::ULong(a_names.size()));
        for (size_t i = 0; i < a_names.size(); ++i)
            l[CORBA::ULong(i)] = a_names[i].c_str();
        return l;
    };
    std::vector<std::string> failed;
    auto recover =
        [&](const std::vector<std::string>& a_mig, const std::vector<std::string>& a_copy)
    {
        tlx::StringList_var out;
        const tlx::i_CompletionStatus_e st =
            bea.RecoverFSCCloud(uiRef.in(), m_partUUID.c_str(), m_poolUUID.c_str(), c_blockSize,
                                list(a_mig), list(a_copy), out.out());
        failed.clear();
        for (CORBA::ULong i = 0; i < out->length(); ++i)
            failed.emplace_back(out[i].in());
        return st;
    };
    auto starts = [&](size_t a_from)
    {
        std::vector<std::string> got;
        const std::vector<peer_Script::Call> calls = m_dataScript.Calls("GetList");
        for (size_t i = a_from; i < calls.size(); ++i)
            got.push_back(calls[i].args[0].substr(calls[i].args[0].rfind(' ') + 1));
        return got;
    };
    size_t alertsRead = 0; // the alert log is appended to by an open file: read on from here
    auto alerts = [&]
    {
        std::vector<std::string> got;
        const std::string all = sys_ReadFile(g_cmn.dirs.log + "tlx_alerts.log");
        std::istringstream in(all.substr(std::min(alertsRead, all.size())));
        alertsRead = all.size();
        for (std::string line; std::getline(in, line);)
            if (line.find("CLOUD_RESYNC_") != std::string::npos)
                got.push_back(line.substr(line.find("CLOUD_RESYNC_") + 13));
        return got;
    };
    auto exists = [](const std::string& a_path) { return std::filesystem::exists(a_path); };

    // Both lists: 900 and the consolidated 1200_1350 are taken in, 1500 fails, 1700 and abc are
    // not in the agent's list; 1400 is taken in from the copy list.
    // (The migration of 900 listed the volume too, to confirm its upload.)
    const size_t listed = m_dataScript.Count("GetList");
    EXPECT_EQ(recover({"1200_1350", "900", "abc", "1500", "1700"}, {"1400"}), tlx::i_FAILED);
    EXPECT_EQ(starts(listed), (std::vector<std::string>{"900", "1400"}));
    EXPECT_EQ(failed, (std::vector<std::string>{"1500", "1700", "abc"}));
    std::set<uint64_t> ids;
    for (const df_CatalogEntry_t& e : fsc->Entries())
        ids.insert(e.idFile);
    EXPECT_EQ(ids, (std::set<uint64_t>{9001, 9002, 12001, 12002, 14001}));
    EXPECT_EQ(alerts(), (std::vector<std::string>{
                            "STARTED(76) FRI=\"900\"", "SUCCEEDED(77) FRI=\"900\"",
                            "STARTED(76) FRI=\"1200_1350\"", "SUCCEEDED(77) FRI=\"1200_1350\"",
                            "STARTED(76) FRI=\"1500\"", "FAILED(78) FRI=\"1500\"",
                            "FAILED(78) FRI=\"1700\"", "FAILED(78) FRI=\"abc\"",
                            "STARTED(76) FRI=\"1400\"", "SUCCEEDED(77) FRI=\"1400\""}));
    // The copy flag picks the marker tree, the consolidated flag removes the local FRI file.
    EXPECT_FALSE(exists(marker("migrations", "900")));
    EXPECT_FALSE(exists(marker("migrations", "1200_1350")));
    EXPECT_FALSE(exists(marker("copyMigrations", "1400")));
    EXPECT_TRUE(exists(marker("migrations", "1500")));
    EXPECT_TRUE(exists(marker("migrations", "1700")));
    EXPECT_TRUE(exists((fri + "900").Str()));
    EXPECT_FALSE(exists((fri + "1200_1350").Str()));
    std::vector<std::string> lines;
    for (const peer_Script::Call& c : uiScript.Calls("DisplayMessage"))
    {
        EXPECT_EQ(c.args[1], "true");
        lines.push_back(c.args[0]);
    }
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[0], "FRI 900: Started incremental FSC recovery on partition arch");
    EXPECT_EQ(lines[1], "FRI 900: FSC data recovered for partition arch");
    EXPECT_EQ(lines[5].rfind("FRI 1500: Recovery error for partition arch - ", 0), 0u) << lines[5];
    EXPECT_EQ(lines[7], "FRI 1400: FSC data recovered for partition arch");
    tlx::i_Partition_t_var rec = m_rmRef->SelectPartition("arch");
    EXPECT_EQ(rec->maxRecoveredFileID, 14001);
    EXPECT_EQ(m_data->OpenLists(), 0u);
    const std::string events = sys_ReadFile(g_cmn.dirs.log + "tlx_events.log");
    EXPECT_NE(events.find("FRI 1200_1350: Started incremental FSC recovery on partition arch"),
              std::string::npos);

    // The result rule: i_SUCCEDED only when every requested name was taken in; an empty list
    // asks for nothing. The starts: the smallest leading number, 0 counting.
    struct Case
    {
        std::vector<std::string> mig, copy;
        tlx::i_CompletionStatus_e result;
        std::vector<std::string> starts, failed;
    };
    for (const Case& c :
         {Case{{"900", "1200_1350"}, {"1400"}, tlx::i_SUCCEDED, {"900", "1400"}, {}},
          Case{{"900"}, {}, tlx::i_SUCCEDED, {"900", "0"}, {}},
          Case{{}, {"1400"}, tlx::i_SUCCEDED, {"0", "1400"}, {}},
          Case{{"1500", "900"}, {"1400"}, tlx::i_FAILED, {"900", "1400"}, {"1500"}},
          Case{{"0", "500"}, {"1400"}, tlx::i_FAILED, {"0", "1400"}, {"0", "500"}}})
    {
        SCOPED_TRACE(::testing::PrintToString(c.mig));
        writeMarkers();
        const size_t from = m_dataScript.Count("GetList");
        EXPECT_EQ(recover(c.mig, c.copy), c.result);
        EXPECT_EQ(starts(from), c.starts);
        EXPECT_EQ(failed, c.failed);
        EXPECT_EQ(m_data->OpenLists(), 0u);
    }
    alerts();

    // An abort: the entry is not recovered, the copy list is not asked for, every open name is
    // in the out list.
    bea.SetAborted(true);
    const size_t lists = m_dataScript.Count("GetList");
    EXPECT_EQ(recover({"900", "1200_1350"}, {"1400"}), tlx::i_ABORTED);
    EXPECT_EQ(m_dataScript.Count("GetList"), lists + 1);
    EXPECT_EQ(failed, (std::vector<std::string>{"1200_1350", "900"}));
    EXPECT_EQ(uiScript.Calls("DisplayMessage").back().args[0],
              "FRI 900: Recovery aborted for partition arch");
    bea.SetAborted(false);
    EXPECT_EQ(m_data->OpenLists(), 0u);

    // A list that cannot be had: a failed alert per name, raised. A UUID that does not parse is
    // refused before any call.
    alerts();
    m_dataScript.Throw("GetList", zyn_Error(ie_FATAL_ERROR, "provider down"));
    EXPECT_THROW(recover({"900", "abc"}, {}), tlx::i_ZynException);
    EXPECT_EQ(alerts(),
              (std::vector<std::string>{"FAILED(78) FRI=\"900\"", "FAILED(78) FRI=\"abc\""}));
    tlx::StringList_var out;
    const size_t before = m_dataScript.Count("GetList");
    EXPECT_THROW(bea.RecoverFSCCloud(uiRef.in(), "../arch", m_poolUUID.c_str(), c_blockSize,
                                     list({"900"}), list({}), out.out()),
                 tlx::i_ZynException);
    EXPECT_EQ(m_dataScript.Count("GetList"), before);

    // The marker of a container taken in cannot be cleared (the resource manager is gone): the
    // run ends with the failure and the list is released all the same.
    m_dataScript.Next("DownloadEntry", [&] { StopRM(); });
    EXPECT_THROW(recover({"900"}, {}), tlx::i_ZynException);
    m_rmRef = tlx::i_ResourceManager::_nil();
    EXPECT_EQ(m_data->OpenLists(), 0u);
}

// An upload counts only when the agent lists the container and its FRI whole: an upload that
// breaks off after part of the object, an object damaged or cut in the store after its upload, a
// listing that never shows it: each ends the migration with an error before any FRI is uploaded,
// and the marker stays. A listing that shows the object late is asked again; an upload that
// takes longer than the general call time-out ends within the transfer's own time-out.
TEST_F(BeaCloudTest, MigrationCountsOnlyAnObjectStoredWhole)
{
    m_agentEnv = {{"TLX_CORBA_CALL_TIMEOUT", "2000"}, {"TLX_CLOUD_LIST_PAUSE", "100"}};
    Seed();
    ASSERT_FALSE(CORBA::is_nil(m_rmRef));
    const std::string dir = VolDir();
    auto exists = [&](const std::string& a_rel) { return std::filesystem::exists(dir + a_rel); };
    uint64_t migID = 800;
    uint64_t size = 0;
    struct Case
    {
        const char* what;
        std::function<void()> arm;
        bool migrated;
        const char* event; // the error event of a failed migration
    };
    const std::vector<Case> cases = {
        {"part written, then the upload fails", [&] { m_data->SetFailAfter(100000); }, false,
         "Error uploading migration 800 to cloud provider. "},
        {"a byte flipped in the stored container", [&] { m_data->SetFlipByte(70000); }, false,
         "Stored migration 801 is not the one uploaded. "},
        {"the container cut to 70,000 bytes after its upload",
         [&]
         {
             m_dataScript.Next("GetList",
                               [&] {
                                   std::filesystem::resize_file(
                                       dir + "/containers/" + std::to_string(migID), 70000);
                               });
         },
         false, "Stored migration 802 is not the one uploaded. "},
        {"a listing that never shows the container", [&] { m_data->SetListingLag(1000); }, false,
         "Stored migration 803 is not the one uploaded. "},
        {"a listing that shows the objects late", [&] { m_data->SetListingLag(2); }, true, nullptr},
        {"an upload longer than the general call time-out", [&] { m_data->SetBandwidth(150000); },
         true, nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const uint64_t buf = migID - 600;
        WriteDiskBuffer(std::to_string(buf), migID, {300000, 200000});
        const std::string local = sys_ReadFile(g_cmn.dirs.diskbuf + std::to_string(buf));
        size = local.size();
        peer_MigJob_i* job = nullptr;
        tlx::i_BackEndAgent_var bea = StartAgent(tlx::job_MIGRATION, migID, buf, job);
        ASSERT_FALSE(CORBA::is_nil(bea)) << Output();
        const size_t fris = m_dataScript.Count("PutFRI");
        c.arm();
        const tlx::i_CompletionStatus_e st = Run(bea, job, true);
        m_data->SetFailAfter(0, 0);
        m_data->SetFlipByte(0, 0);
        m_data->SetListingLag(0);
        m_data->SetBandwidth(0);
        const std::string id = std::to_string(migID);
        EXPECT_TRUE(sys_ReadFile(g_cmn.dirs.diskbuf + std::to_string(buf)) == local);
        if (c.migrated)
        {
            EXPECT_EQ(st, tlx::i_SUCCEDED) << Output();
            EXPECT_TRUE(sys_ReadFile(dir + "/containers/" + id) == local);
            EXPECT_TRUE(exists("/fri/" + id));
            EXPECT_FALSE(exists("/markers/" + id));
        }
        else
        {
            EXPECT_EQ(st, tlx::i_UNKNOWN);
            EXPECT_NE(Output().find(c.event), std::string::npos) << Output();
            EXPECT_EQ(m_dataScript.Count("PutFRI"), fris);
            EXPECT_FALSE(exists("/fri/" + id));
            EXPECT_TRUE(exists("/markers/" + id));
        }
        ++migID;
    }
    // The long upload was timed by its progress, not by the general call time-out.
    EXPECT_NE(Trace("tlx-bea").find("Upload of migration " + std::to_string(migID - 1) +
                                    ": stall time-out 120000 ms, limit none"),
              std::string::npos);
    EXPECT_GT(size, 0u);
}

// A plain recall takes only a download that is the listed object whole: cut at a block boundary
// or inside a block, broken off after part of it (into the target or into the agent's part
// file), or not written at all, it ends with an error and leaves no file of the name in the disk
// buffer. A download that the agent ends after the attempt gave up writes only that attempt's
// name, never the file that a later attempt received whole.
TEST_F(BeaCloudTest, RecallTakesOnlyAWholeCheckedDownload)
{
    Seed();
    ASSERT_FALSE(CORBA::is_nil(m_rmRef));
    const uint64_t migID = 820;
    WriteDiskBuffer("190", migID, {300000, 150000, 20000});
    peer_MigJob_i* job = nullptr;
    tlx::i_BackEndAgent_var mbea = StartAgent(tlx::job_MIGRATION, migID, 190, job);
    ASSERT_FALSE(CORBA::is_nil(mbea)) << Output();
    ASSERT_EQ(Run(mbea, job, true), tlx::i_SUCCEDED) << Output();
    const std::string stored = sys_ReadFile(VolDir() + "/containers/820");
    ASSERT_EQ(stored.size(), 8 * c_blockSize);
    auto named = [](const std::string& a_prefix)
    {
        std::vector<std::string> names;
        for (const auto& f : std::filesystem::directory_iterator(g_cmn.dirs.diskbuf.Str()))
            if (f.path().filename().string().rfind(a_prefix, 0) == 0)
                names.push_back(f.path().filename().string());
        return names;
    };

    tlx::i_BackEndAgent_var bea = StartAgent(tlx::job_RECALL, migID, 191, job);
    ASSERT_FALSE(CORBA::is_nil(bea)) << Output();
    struct Case
    {
        const char* what;
        std::function<void()> arm;
        const char* event;
    };
    const std::vector<Case> cases = {
        {"cut at 131,072 of 524,288 bytes", [&] { m_data->SetTruncate(131072); },
         "Downloaded migration 820 is not the stored one. "},
        {"cut inside a block", [&] { m_data->SetTruncate(131072 + 3000); },
         "Downloaded migration 820 is not the stored one. "},
        {"part written, then the download fails", [&] { m_data->SetFailAfter(200000); },
         "Error downloading migration 820 from cloud provider. "},
        {"part written into the agent's part file, then it fails",
         [&]
         {
             m_data->SetTempNames(true);
             m_data->SetFailAfter(200000);
         },
         "Error downloading migration 820 from cloud provider. "},
        {"reported done, nothing written", [&] { m_data->SetMissing(1); },
         "Downloaded file not in diskbuffer. "},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const size_t stats = RMCalls("AddDownloadStat");
        const size_t events = Count(Output(), c.event);
        c.arm();
        EXPECT_EQ(Run(bea, job, false), tlx::i_UNKNOWN);
        m_data->SetTempNames(false);
        EXPECT_EQ(Count(Output(), c.event), events + 1) << Output();
        EXPECT_EQ(named("191"), std::vector<std::string>{});
        EXPECT_EQ(RMCalls("AddDownloadStat"), stats);
    }
    ASSERT_EQ(Run(bea, job, false), tlx::i_SUCCEDED) << Output();
    EXPECT_TRUE(sys_ReadFile(g_cmn.dirs.diskbuf + "191") == stored);
    std::filesystem::remove((g_cmn.dirs.diskbuf + "191").Str());

    // An attempt that outlives its stall time-out: the agent holds the first download (no byte
    // moves) until the retry
    // has the whole file, then writes 1,000 bytes under the first attempt's name.
    m_agentEnv = {{"TLX_CLOUD_STALL_TIMEOUT", "1000"}};
    tlx::i_BackEndAgent_var tbea = StartAgent(tlx::job_RECALL, migID, 192, job);
    ASSERT_FALSE(CORBA::is_nil(tbea)) << Output();
    std::atomic<bool> release{false};
    m_dataScript.Next("GetMigration",
                      [&]
                      {
                          sys_WaitUntil([&] { return release.load(); }, c_timeout);
                          m_data->SetTruncate(1000);
                      });
    const unsigned long long done = m_data->Completed();
    EXPECT_EQ(Run(tbea, job, false), tlx::i_UNKNOWN);
    EXPECT_EQ(named("192"), std::vector<std::string>{});
    ASSERT_EQ(Run(tbea, job, false), tlx::i_SUCCEDED) << Output();
    release = true;
    EXPECT_TRUE(sys_WaitUntil([&] { return m_data->Completed() == done + 2; }, c_timeout));
    EXPECT_TRUE(sys_ReadFile(g_cmn.dirs.diskbuf + "192") == stored);
    const std::vector<std::string> late = named("192.dl");
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(sys_ReadFile(g_cmn.dirs.diskbuf + late[0]).size(), 1000u);
    // The next download of the name clears what the late one left.
    ASSERT_EQ(Run(tbea, job, false), tlx::i_SUCCEDED) << Output();
    EXPECT_EQ(named("192"), std::vector<std::string>{"192"});
    EXPECT_TRUE(sys_ReadFile(g_cmn.dirs.diskbuf + "192") == stored);
}

// Transfers run side by side: two recalls meet inside the stand-in's copies, which a stand-in
// (or an agent) holding one lock over its copies could never do.
TEST_F(BeaCloudTest, TransfersRunSideBySide)
{
    Seed();
    ASSERT_FALSE(CORBA::is_nil(m_rmRef));
    WriteDiskBuffer("193", 830, {400000});
    peer_MigJob_i* job = nullptr;
    tlx::i_BackEndAgent_var mbea = StartAgent(tlx::job_MIGRATION, 830, 193, job);
    ASSERT_FALSE(CORBA::is_nil(mbea)) << Output();
    ASSERT_EQ(Run(mbea, job, true), tlx::i_SUCCEDED) << Output();
    peer_MigJob_i* j1 = nullptr;
    peer_MigJob_i* j2 = nullptr;
    tlx::i_BackEndAgent_var b1 = StartAgent(tlx::job_RECALL, 830, 194, j1);
    tlx::i_BackEndAgent_var b2 = StartAgent(tlx::job_RECALL, 830, 195, j2);
    ASSERT_FALSE(CORBA::is_nil(b1) || CORBA::is_nil(b2)) << Output();
    m_data->SetRendezvous(2);
    for (auto [b, j] : {std::make_pair(b1.in(), j1), std::make_pair(b2.in(), j2)})
    {
        j->ResetComplete();
        b->UseResources(CloudResource(), false);
        b->Recall();
    }
    for (peer_MigJob_i* j : {j1, j2})
    {
        tlx::i_CompletionStatus_e st = tlx::i_UNKNOWN;
        ASSERT_TRUE(j->WaitComplete(st, c_timeout)) << Output();
        EXPECT_EQ(st, tlx::i_SUCCEDED) << Output();
    }
    m_data->SetRendezvous(0);
    EXPECT_EQ(m_data->MaxInFlight(), 2u);
    const std::string buf = sys_ReadFile(g_cmn.dirs.diskbuf + "193");
    EXPECT_TRUE(sys_ReadFile(g_cmn.dirs.diskbuf + "194") == buf);
    EXPECT_TRUE(sys_ReadFile(g_cmn.dirs.diskbuf + "195") == buf);
}

// The catalogue recovery takes an entry in only when its download is the listed object whole
// and the FRI read from its start to a closed migration: an empty download, one cut after its
// first block, one broken off half-way and an FRI stored cut each fail the entry (marker kept,
// name in the out list, the failed alert); the whole one is then taken in.
TEST_F(BeaCloudTest, CutOrEmptyFRIDownloadIsNoRecovery)
{
    Seed();
    ASSERT_FALSE(CORBA::is_nil(m_rmRef));
    const cmn_UUID_t part(m_partUUID), pool(m_poolUUID);
    StoreCloudFRI("900", 900, std::vector<size_t>(3000, 10), 90001, part, pool);
    const std::string storedFRI = VolDir() + "/fri/900";
    const std::string whole = sys_ReadFile(storedFRI);
    ASSERT_GT(whole.size(), 2 * c_blockSize);
    const std::string marker = (g_cmn.dirs.cloudResync + m_volUUID + "migrations" + "900").Str();
    cmn_CreatePath(g_cmn.dirs.cloudResync + m_volUUID + "migrations", 0755);
    std::ofstream(marker) << "";

    RecoveryRig rig(CloudResource());
    i_BackEndAgent_i& bea = *rig.bea;
    peer_FSC_i* fsc = rig.fsc;
    tlx::i_UIMessageServer_var& uiRef = rig.uiRef;
    std::vector<std::string> failed;
    auto recover = [&]
    {
        tlx::StringList names, none;
        names.length(1);
        names[0] = "900";
        tlx::StringList_var out;
        const tlx::i_CompletionStatus_e st =
            bea.RecoverFSCCloud(uiRef.in(), m_partUUID.c_str(), m_poolUUID.c_str(), c_blockSize,
                                names, none, out.out());
        failed.clear();
        for (CORBA::ULong i = 0; i < out->length(); ++i)
            failed.emplace_back(out[i].in());
        return st;
    };
    struct Case
    {
        const char* what;
        std::function<void()> arm;
        bool fed; // entries reach the catalogue before the failure shows
    };
    const std::vector<Case> cases = {
        {"an empty download", [&] { m_data->SetTruncate(0); }, false},
        {"a download cut after its first block", [&] { m_data->SetTruncate(c_blockSize); }, false},
        {"a download broken off half-way", [&] { m_data->SetFailAfter(whole.size() / 2); }, false},
        {"an FRI stored cut after its first block",
         [&] { std::filesystem::resize_file(storedFRI, c_blockSize); }, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const size_t fed = fsc->Entries().size();
        const size_t alerts = Count(sys_ReadFile(g_cmn.dirs.log + "tlx_alerts.log"),
                                    "CLOUD_RESYNC_FAILED(78) FRI=\"900\"");
        c.arm();
        EXPECT_EQ(recover(), tlx::i_FAILED);
        std::ofstream(storedFRI, std::ios::binary | std::ios::trunc) << whole;
        EXPECT_EQ(failed, std::vector<std::string>{"900"});
        EXPECT_TRUE(std::filesystem::exists(marker));
        EXPECT_EQ(Count(sys_ReadFile(g_cmn.dirs.log + "tlx_alerts.log"),
                        "CLOUD_RESYNC_FAILED(78) FRI=\"900\""),
                  alerts + 1);
        if (!c.fed)
        {
            EXPECT_EQ(fsc->Entries().size(), fed);
        }
        EXPECT_EQ(m_data->OpenLists(), 0u);
    }
    const size_t fed = fsc->Entries().size();
    EXPECT_EQ(recover(), tlx::i_SUCCEDED);
    EXPECT_EQ(failed, std::vector<std::string>{});
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_EQ(fsc->Entries().size(), fed + 3000);
}

// The data-cloud agent as a program over a directory store, killed while it uploads and while it
// downloads (seen by the bytes in its store and in the disk buffer): the job hears an error each
// time, nothing is taken as migrated (no FRI, the marker stays, no statistics) or recalled (no
// file of the name left), the disk-buffer file of the migration is untouched, and a later recall
// of the object the kill left cut is refused.
TEST_F(BeaCloudTest, CloudAgentKilledInTheMiddleOfTransfers)
{
    Seed();
    ASSERT_FALSE(CORBA::is_nil(m_rmRef));
    Unbind(ipc_Corba::PathDataCloud());
    const std::string store = m_root + "/pstore";
    const std::string dir = store + "/" + std::to_string(c_provider) + "/" + m_volUUID;
    std::unique_ptr<sys_Process> agent;
    size_t starts = 0;
    auto startAgent = [&](const char* a_bandwidth)
    {
        const std::string n = std::to_string(starts++);
        agent = std::make_unique<sys_Process>(
            TLX_PEER_CLOUD_PATH,
            std::vector<std::string>{"--store", store, "--bandwidth", a_bandwidth, "start"}, Env(),
            m_root + "/cloud" + n + ".out", m_root + "/cloud" + n + ".err");
        return sys_WaitUntil(
            [&]
            {
                try
                {
                    CORBA::Object_var o = Resolve(ipc_Corba::PathDataCloud());
                    return !o->_non_existent();
                }
                catch (...)
                {
                    return false;
                }
            },
            c_timeout);
    };
    auto sizeOf = [](const std::string& a_path)
    {
        std::error_code ec;
        const auto n = std::filesystem::file_size(a_path, ec);
        return ec ? 0 : uint64_t(n);
    };
    auto attemptFiles = [](const std::string& a_prefix)
    {
        std::vector<std::string> names;
        for (const auto& f : std::filesystem::directory_iterator(g_cmn.dirs.diskbuf.Str()))
            if (f.path().filename().string().rfind(a_prefix, 0) == 0)
                names.push_back(f.path().string());
        return names;
    };
    // Starts the operation, waits for a_progress, kills the agent; the job's status.
    auto killDuring = [&](tlx::i_BackEndAgent_ptr a_bea, peer_MigJob_i* a_job, bool a_migrate,
                          const std::function<bool()>& a_progress)
    {
        a_job->ResetComplete();
        a_bea->UseResources(CloudResource(), false);
        a_migrate ? a_bea->Migrate() : a_bea->Recall();
        EXPECT_TRUE(sys_WaitUntil(a_progress, c_timeout)) << Output();
        agent->Kill();
        int status = 0;
        agent->Wait(c_timeout, status);
        tlx::i_CompletionStatus_e st = tlx::i_SUCCEDED;
        EXPECT_TRUE(a_job->WaitComplete(st, c_timeout)) << Output();
        return st;
    };

    ASSERT_TRUE(startAgent("400000")) << Output();
    // A migration that completes, then one whose upload is cut by the kill.
    WriteDiskBuffer("196", 840, {900000, 600000});
    peer_MigJob_i* job = nullptr;
    tlx::i_BackEndAgent_var bea = StartAgent(tlx::job_MIGRATION, 840, 196, job);
    ASSERT_FALSE(CORBA::is_nil(bea)) << Output();
    ASSERT_EQ(Run(bea, job, true), tlx::i_SUCCEDED) << Output();
    const std::string first = sys_ReadFile(g_cmn.dirs.diskbuf + "196");
    const size_t uploads = RMCalls("AddUploadStat");

    WriteDiskBuffer("197", 841, {900000, 600000}, 5001);
    const std::string second = sys_ReadFile(g_cmn.dirs.diskbuf + "197");
    tlx::i_BackEndAgent_var ubea = StartAgent(tlx::job_MIGRATION, 841, 197, job);
    ASSERT_FALSE(CORBA::is_nil(ubea)) << Output();
    EXPECT_EQ(killDuring(ubea, job, true, [&] { return sizeOf(dir + "/containers/841") > 0; }),
              tlx::i_UNKNOWN);
    EXPECT_LT(sizeOf(dir + "/containers/841"), second.size());
    EXPECT_TRUE(std::filesystem::exists(dir + "/markers/841"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/fri/841"));
    EXPECT_EQ(RMCalls("AddUploadStat"), uploads);
    EXPECT_TRUE(sys_ReadFile(g_cmn.dirs.diskbuf + "197") == second);

    // A recall whose download is cut by the kill.
    ASSERT_TRUE(startAgent("400000")) << Output();
    tlx::i_BackEndAgent_var rbea = StartAgent(tlx::job_RECALL, 840, 198, job);
    ASSERT_FALSE(CORBA::is_nil(rbea)) << Output();
    EXPECT_EQ(killDuring(rbea, job, false,
                         [&]
                         {
                             const std::vector<std::string> f = attemptFiles("198.dl");
                             return !f.empty() && sizeOf(f[0]) > 0;
                         }),
              tlx::i_UNKNOWN);
    EXPECT_EQ(attemptFiles("198"), std::vector<std::string>{});
    EXPECT_EQ(RMCalls("AddDownloadStat"), 0u);

    // Afterwards: the whole object is recalled, the one the kill cut is refused.
    ASSERT_TRUE(startAgent("0")) << Output();
    ASSERT_EQ(Run(rbea, job, false), tlx::i_SUCCEDED) << Output();
    EXPECT_TRUE(sys_ReadFile(g_cmn.dirs.diskbuf + "198") == first);
    tlx::i_BackEndAgent_var cbea = StartAgent(tlx::job_RECALL, 841, 199, job);
    ASSERT_FALSE(CORBA::is_nil(cbea)) << Output();
    EXPECT_EQ(Run(cbea, job, false), tlx::i_UNKNOWN);
    EXPECT_EQ(attemptFiles("199"), std::vector<std::string>{});
    agent->Kill();
}

// Without a digest from the agent (an agent without GetEntryDigest, or one that keeps none) a
// stored object is proven by reading it back: a flipped byte, an upload reported done that
// stored nothing (over an older container of the same size) and a container cut after its
// confirmation each fail the migration and keep its marker; with digests the cut after the
// confirmation fails too. A whole migration has its container (twice: after its upload and after
// the last call) and its FRI read back, and nothing of the read-backs is left.
TEST_F(BeaCloudTest, StoredObjectsAreProvenWithOrWithoutADigest)
{
    m_agentEnv = {{"TLX_CLOUD_LIST_PAUSE", "100"}, {"TLX_CLOUD_LIST_TRIES", "2"}};
    Seed();
    ASSERT_FALSE(CORBA::is_nil(m_rmRef));
    const std::string dir = VolDir();
    auto exists = [&](const std::string& a_rel) { return std::filesystem::exists(dir + a_rel); };
    const std::vector<size_t> sizes = {300000, 200000};
    uint64_t migID = 850;
    struct Case
    {
        const char* what;
        peer_DataCloud_i::DigestMode digests;
        std::function<void()> arm;
        bool migrated;
    };
    const std::vector<Case> cases = {
        {"no digest operation, whole", peer_DataCloud_i::dg_NONE, [] {}, true},
        {"empty digests, whole", peer_DataCloud_i::dg_EMPTY, [] {}, true},
        {"no digest, a byte flipped in the stored container", peer_DataCloud_i::dg_NONE,
         [&] { m_data->SetFlipByte(70000); }, false},
        {"empty digests, a byte flipped in the stored container", peer_DataCloud_i::dg_EMPTY,
         [&] { m_data->SetFlipByte(70000); }, false},
        {"no digest, an upload dropped over an older container of the same size",
         peer_DataCloud_i::dg_NONE,
         [&]
         {
             WriteDiskBuffer("older", migID, sizes, 7001);
             cmn_CreatePath(cmn_Path(dir + "/containers"), 0755);
             std::filesystem::rename((g_cmn.dirs.diskbuf + "older").Str(),
                                     dir + "/containers/" + std::to_string(migID));
             m_data->SetDropUploads(1);
         },
         false},
        {"no digest, the container cut after its confirmation", peer_DataCloud_i::dg_NONE,
         [&] { m_data->SetCutOnPutFRI(70000); }, false},
        {"digests, the container cut after its confirmation", peer_DataCloud_i::dg_STORED,
         [&] { m_data->SetCutOnPutFRI(70000); }, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const uint64_t buf = migID - 500;
        const std::string id = std::to_string(migID);
        WriteDiskBuffer(std::to_string(buf), migID, sizes);
        const std::string local = sys_ReadFile(g_cmn.dirs.diskbuf + std::to_string(buf));
        peer_MigJob_i* job = nullptr;
        tlx::i_BackEndAgent_var bea = StartAgent(tlx::job_MIGRATION, migID, buf, job);
        ASSERT_FALSE(CORBA::is_nil(bea)) << Output();
        m_data->SetDigestMode(c.digests);
        c.arm();
        if (exists("/containers/" + id))
        {
            EXPECT_EQ(std::filesystem::file_size(dir + "/containers/" + id), local.size());
        }
        const size_t gets = m_dataScript.Count("GetMigration");
        const size_t downloads = m_dataScript.Count("DownloadEntry");
        const tlx::i_CompletionStatus_e st = Run(bea, job, true);
        m_data->SetDigestMode(peer_DataCloud_i::dg_STORED);
        m_data->SetFlipByte(0, 0);
        m_data->SetDropUploads(0);
        const bool readBack = c.digests != peer_DataCloud_i::dg_STORED;
        if (c.migrated)
        {
            EXPECT_EQ(st, tlx::i_SUCCEDED) << Output();
            EXPECT_TRUE(sys_ReadFile(dir + "/containers/" + id) == local);
            EXPECT_FALSE(exists("/markers/" + id));
            EXPECT_EQ(m_dataScript.Count("GetMigration"), gets + (readBack ? 2 : 0));
            EXPECT_EQ(m_dataScript.Count("DownloadEntry"), downloads + (readBack ? 1 : 0));
        }
        else
        {
            EXPECT_EQ(st, tlx::i_UNKNOWN);
            EXPECT_NE(Output().find("Stored migration " + id + " is not the one uploaded. "),
                      std::string::npos)
                << Output();
            EXPECT_TRUE(exists("/markers/" + id));
        }
        // The read-backs leave nothing; the local FRI is in its place.
        for (const auto& f : std::filesystem::directory_iterator(g_cmn.dirs.diskbuf.Str()))
            EXPECT_EQ(f.path().filename().string().find(".proof"), std::string::npos) << f.path();
        EXPECT_FALSE(std::filesystem::exists(
            (g_cmn.dirs.cloudFri + m_volUUID + (std::to_string(migID) + ".sent")).Str()));
        if (c.migrated)
        {
            EXPECT_TRUE(std::filesystem::exists((g_cmn.dirs.cloudFri + m_volUUID + id).Str()));
        }
        ++migID;
    }
}

// A recall takes only the container of the migration it asked for: migration 871's container
// stored under 870's name (listing and digest agree with the stored bytes) is refused. A copy
// migration is proven against its own object: a damaged copy stored beside its whole primary
// fails and keeps its marker; a whole copy is migrated. A lying digest is caught at the recall.
TEST_F(BeaCloudTest, RecallAndCopyAreCheckedAgainstTheirOwnObject)
{
    m_agentEnv = {{"TLX_CLOUD_LIST_PAUSE", "100"}, {"TLX_CLOUD_LIST_TRIES", "2"}};
    Seed();
    ASSERT_FALSE(CORBA::is_nil(m_rmRef));
    const std::string dir = VolDir();
    const std::vector<size_t> sizes = {300000, 100000};
    WriteDiskBuffer("300", 870, sizes);
    WriteDiskBuffer("301", 871, sizes, 5001);
    peer_MigJob_i* job = nullptr;
    tlx::i_BackEndAgent_var m0 = StartAgent(tlx::job_MIGRATION, 870, 300, job);
    ASSERT_FALSE(CORBA::is_nil(m0)) << Output();
    ASSERT_EQ(Run(m0, job, true), tlx::i_SUCCEDED) << Output();
    tlx::i_BackEndAgent_var m1 = StartAgent(tlx::job_MIGRATION, 871, 301, job);
    ASSERT_FALSE(CORBA::is_nil(m1)) << Output();
    m_data->SetMisfile(871, 870);
    EXPECT_EQ(Run(m1, job, true), tlx::i_UNKNOWN);
    EXPECT_TRUE(sys_ReadFile(dir + "/containers/870") == sys_ReadFile(g_cmn.dirs.diskbuf + "301"));
    tlx::i_BackEndAgent_var r = StartAgent(tlx::job_RECALL, 870, 302, job);
    ASSERT_FALSE(CORBA::is_nil(r)) << Output();
    EXPECT_EQ(Run(r, job, false), tlx::i_UNKNOWN);
    EXPECT_FALSE(std::filesystem::exists((g_cmn.dirs.diskbuf + "302").Str()));
    EXPECT_NE(Output().find("holds a file of migration 871, not of 870"), std::string::npos)
        << Output();

    // The copy of 880 beside its primary: the same bytes, uploaded with one flipped.
    WriteDiskBuffer("303", 880, sizes, 8001);
    WriteDiskBuffer("880", 880, sizes, 8001);
    tlx::i_BackEndAgent_var p = StartAgent(tlx::job_MIGRATION, 880, 303, job);
    ASSERT_FALSE(CORBA::is_nil(p)) << Output();
    ASSERT_EQ(Run(p, job, true), tlx::i_SUCCEDED) << Output();
    tlx::i_BackEndAgent_var c = StartAgent(tlx::job_MIGCOPY, 880, 304, job);
    ASSERT_FALSE(CORBA::is_nil(c)) << Output();
    m_data->SetFlipByte(70000);
    EXPECT_EQ(Run(c, job, true), tlx::i_UNKNOWN);
    EXPECT_TRUE(std::filesystem::exists(dir + "/markers/880"));
    EXPECT_NE(Output().find("Stored migration 880 is not the one uploaded. "), std::string::npos);
    ASSERT_EQ(Run(c, job, true), tlx::i_SUCCEDED) << Output();
    EXPECT_TRUE(sys_ReadFile(dir + "/containers/880.copy") ==
                sys_ReadFile(g_cmn.dirs.diskbuf + "880"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/markers/880"));

    // An agent that lies: its digest is of the bytes sent, the stored ones have a byte flipped.
    // The migration cannot tell; the recall's download does not match the digest and is refused.
    WriteDiskBuffer("305", 890, sizes, 9001);
    tlx::i_BackEndAgent_var l = StartAgent(tlx::job_MIGRATION, 890, 305, job);
    ASSERT_FALSE(CORBA::is_nil(l)) << Output();
    m_data->SetDigestMode(peer_DataCloud_i::dg_SENT);
    m_data->SetFlipByte(70000);
    EXPECT_EQ(Run(l, job, true), tlx::i_SUCCEDED) << Output();
    tlx::i_BackEndAgent_var lr = StartAgent(tlx::job_RECALL, 890, 306, job);
    ASSERT_FALSE(CORBA::is_nil(lr)) << Output();
    EXPECT_EQ(Run(lr, job, false), tlx::i_UNKNOWN);
    m_data->SetDigestMode(peer_DataCloud_i::dg_STORED);
    EXPECT_FALSE(std::filesystem::exists((g_cmn.dirs.diskbuf + "306").Str()));
    EXPECT_NE(Output().find("differs from the listed digest"), std::string::npos) << Output();
}

// A migration held in a consolidated container is recalled through the agent (GetMigration of
// the migration) with the same checks: the container of 1200 and 1201 consolidated as
// "1200_1201" gives either migration; a migration outside every range is not listed; a
// consolidated container damaged in the store is refused.
TEST_F(BeaCloudTest, MigrationInAConsolidatedContainerIsRecalled)
{
    Seed();
    ASSERT_FALSE(CORBA::is_nil(m_rmRef));
    const std::string dir = VolDir();
    peer_MigJob_i* job = nullptr;
    for (uint64_t m : {1200, 1201})
    {
        const uint64_t buf = m - 900;
        WriteDiskBuffer(std::to_string(buf), m, {200000, 70000}, m * 10);
        tlx::i_BackEndAgent_var b = StartAgent(tlx::job_MIGRATION, m, buf, job);
        ASSERT_FALSE(CORBA::is_nil(b)) << Output();
        ASSERT_EQ(Run(b, job, true), tlx::i_SUCCEDED) << Output();
    }
    m_data->Consolidate(c_provider, m_volUUID, 1200, 1201);
    ASSERT_FALSE(std::filesystem::exists(dir + "/containers/1200"));
    const std::string stored = sys_ReadFile(dir + "/containers/1200_1201");
    ASSERT_EQ(stored,
              sys_ReadFile(g_cmn.dirs.diskbuf + "300") + sys_ReadFile(g_cmn.dirs.diskbuf + "301"));
    struct Case
    {
        uint64_t mig, buf;
        tlx::i_CompletionStatus_e st;
    };
    for (const Case& c : {Case{1200, 310, tlx::i_SUCCEDED}, Case{1201, 311, tlx::i_SUCCEDED},
                          Case{1202, 312, tlx::i_UNKNOWN}})
    {
        SCOPED_TRACE(c.mig);
        tlx::i_BackEndAgent_var r = StartAgent(tlx::job_RECALL, c.mig, c.buf, job);
        ASSERT_FALSE(CORBA::is_nil(r)) << Output();
        ASSERT_EQ(Run(r, job, false), c.st) << Output();
        if (c.st == tlx::i_SUCCEDED)
        {
            EXPECT_TRUE(sys_ReadFile(g_cmn.dirs.diskbuf + std::to_string(c.buf)) == stored);
            const std::string got = m_dataScript.Calls("GetMigration").back().args[0];
            EXPECT_EQ(got.rfind("5 " + std::to_string(c.mig) + " " + std::to_string(c.buf), 0), 0u)
                << got;
        }
    }
    std::string bad = stored;
    bad[100000] ^= 0x10;
    std::ofstream(dir + "/containers/1200_1201", std::ios::binary | std::ios::trunc) << bad;
    tlx::i_BackEndAgent_var r = StartAgent(tlx::job_RECALL, 1201, 313, job);
    ASSERT_FALSE(CORBA::is_nil(r)) << Output();
    EXPECT_EQ(Run(r, job, false), tlx::i_UNKNOWN);
    EXPECT_FALSE(std::filesystem::exists((g_cmn.dirs.diskbuf + "313").Str()));
}

// Transfers are timed by their progress: a slow transfer that moves all the time runs to its end
// however long it takes (here longer than the general call time-out plus its size at 1 MiB/s),
// up and down; one that stalls after part of the object fails once it has moved nothing for
// TLX_CLOUD_STALL_TIMEOUT, up and down, and leaves nothing of the download; a digest the agent
// takes long to give is waited for beyond the general call time-out.
TEST_F(BeaCloudTest, TransfersAreTimedByTheirProgress)
{
    m_agentEnv = {{"TLX_CORBA_CALL_TIMEOUT", "3000"},
                  {"TLX_CLOUD_CALL_TIMEOUT", "1000"},
                  {"TLX_CLOUD_STALL_TIMEOUT", "2000"}};
    Seed();
    ASSERT_FALSE(CORBA::is_nil(m_rmRef));
    const std::string dir = VolDir();
    WriteDiskBuffer("320", 890, {900000, 600000});
    const std::string local = sys_ReadFile(g_cmn.dirs.diskbuf + "320");
    peer_MigJob_i* mjob = nullptr;
    peer_MigJob_i* rjob = nullptr;
    tlx::i_BackEndAgent_var m = StartAgent(tlx::job_MIGRATION, 890, 320, mjob);
    ASSERT_FALSE(CORBA::is_nil(m)) << Output();
    tlx::i_BackEndAgent_var r = StartAgent(tlx::job_RECALL, 890, 321, rjob);
    ASSERT_FALSE(CORBA::is_nil(r)) << Output();

    // Slow: 1.5 MB at 300,000 bytes per second, both ways.
    m_data->SetBandwidth(300000);
    EXPECT_EQ(Run(m, mjob, true), tlx::i_SUCCEDED) << Output();
    EXPECT_EQ(Run(r, rjob, false), tlx::i_SUCCEDED) << Output();
    m_data->SetBandwidth(0);
    EXPECT_TRUE(sys_ReadFile(g_cmn.dirs.diskbuf + "321") == local);
    EXPECT_EQ(Trace("tlx-bea").find("moved nothing"), std::string::npos);
    std::filesystem::remove((g_cmn.dirs.diskbuf + "321").Str());

    // Stalled after 200,000 bytes, both ways: the stall is seen, the transfer given up.
    struct Case
    {
        bool migrate;
        const char* event;
    };
    for (const Case& c : {Case{true, "Error uploading migration 890 to cloud provider. "},
                          Case{false, "Error downloading migration 890 from cloud provider. "}})
    {
        SCOPED_TRACE(c.event);
        const size_t events = Count(Output(), c.event);
        m_data->SetStallAfter(200000);
        EXPECT_EQ(Run(c.migrate ? m.in() : r.in(), c.migrate ? mjob : rjob, c.migrate),
                  tlx::i_UNKNOWN);
        EXPECT_EQ(m_data->Stalled(), 1u);
        m_data->ReleaseStalls();
        EXPECT_TRUE(sys_WaitUntil([&] { return m_data->Stalled() == 0; }, c_timeout));
        EXPECT_EQ(Count(Output(), c.event), events + 1) << Output();
        EXPECT_NE(Output().find("moved nothing for 2000 ms"), std::string::npos);
    }
    EXPECT_FALSE(std::filesystem::exists((g_cmn.dirs.diskbuf + "321").Str()));
    for (const auto& f : std::filesystem::directory_iterator(g_cmn.dirs.diskbuf.Str()))
        EXPECT_NE(f.path().filename().string().rfind("321", 0), 0u) << f.path();

    // A digest that takes 4 s, beyond the general call time-out of 3 s.
    m_agentEnv = {{"TLX_CORBA_CALL_TIMEOUT", "3000"}};
    WriteDiskBuffer("322", 891, {200000});
    tlx::i_BackEndAgent_var d = StartAgent(tlx::job_MIGRATION, 891, 322, mjob);
    ASSERT_FALSE(CORBA::is_nil(d)) << Output();
    m_data->SetDigestDelay(4000);
    EXPECT_EQ(Run(d, mjob, true), tlx::i_SUCCEDED) << Output();
    m_data->SetDigestDelay(0);
    EXPECT_FALSE(std::filesystem::exists(dir + "/markers/891"));
}

TEST(BeaCloudListRules, StartAndEntryNames)
{
    struct Case
    {
        std::vector<std::string> names;
        uint64_t start;
    };
    for (const Case& c :
         {Case{{"1200_1350", "900", "abc"}, 900}, Case{{"0", "500"}, 0}, Case{{"500", "0"}, 0},
          Case{{"abc", "1200", "900"}, 900}, Case{{"900", "abc", "1200"}, 900}, Case{{"abc"}, 0},
          Case{{}, 0}, Case{{"99999999999999999999", "7x"}, 7}})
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
