// Migration copy, catalogue recovery and volume duplication on real processes: tapes on tgtd
// filled by a migration through an agent daemon reserved through the resource manager
// (tlx-sys-rmhost), then a job stand-in of its own with tlx-bea in job mode; the partition
// manager and its catalogue are stand-ins in the test process, the partition record is the
// resource manager's.

#include "bea_unpack_testenv.h"
#include "peer_fsc.h"
#include "peer_pm.h"
#include "peer_script.h"
#include "sys_migration_fixture.h"

#include <filesystem>

namespace
{

class BeaMediaRoadTest : public sys_MigrationFixture
{
protected:
    void TearDown() override
    {
        m_agent.reset();
        if (m_ownJob != nullptr)
        {
            PortableServer::ObjectId_var id = RootPoa()->servant_to_id(m_ownJob);
            RootPoa()->deactivate_object(id);
            m_ownJob->_remove_ref();
        }
        if (m_pm != nullptr)
        {
            Unbind(ipc_Corba::PathPM("dh", "part1"));
            for (PortableServer::ServantBase* s : {static_cast<PortableServer::ServantBase*>(m_fsc),
                                                   static_cast<PortableServer::ServantBase*>(m_pm)})
            {
                PortableServer::ObjectId_var id = RootPoa()->servant_to_id(s);
                RootPoa()->deactivate_object(id);
                s->_remove_ref();
            }
        }
        sys_MigrationFixture::TearDown();
    }
    // A 2 MB tape filled and closed by a migration of three files, the rest on a second tape.
    void FillAndClose(tlx::i_ResourceManager_var& a_rm, tlx::i_BackEndAgent_var& a_bea)
    {
        a_bea = Begin(a_rm);
        const tlx::i_Resource_t spare = m_tapes[1].res;
        m_job->SetNext([spare]() -> std::optional<tlx::i_Resource_t> { return spare; });
        WriteDiskBuffer({1500000, 900000, 1200000});
        EXPECT_EQ(Migrate(a_bea, m_tapes[0]), tlx::i_SUCCEDED) << Output();
        a_bea->ReleaseResources();
    }
    // The partition manager of "part1" and its catalogue, where the agent resolves them.
    void BindPartitionManager()
    {
        m_fsc = new peer_FSC_i(m_script);
        PortableServer::ObjectId_var fid = RootPoa()->activate_object(m_fsc);
        CORBA::Object_var fobj = RootPoa()->id_to_reference(fid);
        tlx::i_FSC_var fsc = tlx::i_FSC::_narrow(fobj);
        m_pm = new peer_PM_i(m_script);
        m_pm->SetFSC(fsc);
        PortableServer::ObjectId_var pid = RootPoa()->activate_object(m_pm);
        CORBA::Object_var pobj = RootPoa()->id_to_reference(pid);
        Bind(ipc_Corba::PathPM("dh", "part1"), pobj);
    }
    // The highest file id the FRI behind a closed tape's data records.
    uint64_t MaxFileIdInFRI(const Content& a_closed)
    {
        const std::string path = m_root + "/fri-read-back";
        {
            std::ofstream f(path, std::ios::binary);
            for (const std::string& blk : a_closed.behindMark)
                f.write(blk.data(), std::streamsize(blk.size()));
        }
        uint64_t max = 0;
        df_ForEachFRIRecord(path, c_blockSize,
                            [&](uint32_t a_type, const uint8_t* a_body, uint32_t)
                            {
                                if (a_type == rec_FRIFile_c)
                                    max = std::max(max, df_DecodeCatalogEntry(a_body, 0, 1).idFile);
                            });
        std::remove(path.c_str());
        return max;
    }
    // One recovery through the agent, the partition record's highest recovered id reset first.
    tlx::i_CompletionStatus_e Recover(tlx::i_ResourceManager_ptr a_rm,
                                      tlx::i_BackEndAgent_ptr a_bea, const sys_Tape& a_t,
                                      bool a_fromData, CORBA::Long& a_stored)
    {
        a_rm->MaxRecoveredFileIdSet("part1", 0);
        a_bea->UseResources(a_t.res, false);
        const tlx::i_CompletionStatus_e st = a_bea->RecoverFSC("part1", a_fromData);
        a_bea->ReleaseResources();
        tlx::i_Partition_t_var part = a_rm->SelectPartition("part1");
        a_stored = part->maxRecoveredFileID;
        return st;
    }

    // Where the first migration of a tape begins (behind the header's file mark).
    UInt64_t DataBegin(const sys_Tape& a_t)
    {
        std::unique_ptr<bea_Drive> drive(bea_Drive::CreateDrive(3));
        drive->Open(a_t.url, false, a_t.barcode, false);
        bea_Volume* vol = drive->GetMedium()->GetVolume(1);
        vol->Rewind();
        vol->SeekFileMark(1);
        const UInt64_t pos = vol->GetPosition();
        drive->Close();
        return pos;
    }

    // A job of its own (a_type, listing a_files) and tlx-bea in job mode registered with it;
    // the migration's agent daemon released first.
    tlx::i_BackEndAgent_ptr StartJobAgent(tlx::i_ResourceManager_ptr a_rm, tlx::i_JobType_e a_type,
                                          const std::vector<uint64_t>& a_files = {})
    {
        a_rm->ReleaseDaemon(tlx::i_ZYNBEA, 4800, 1);
        tlx::i_JobParams jp = JobParams();
        jp.jobID = 4801;
        jp.jobType = a_type;
        m_ownJob = new peer_MigJob_i(jp);
        tlx::i_FileList_t files;
        files.length(CORBA::ULong(a_files.size()));
        for (CORBA::ULong i = 0; i < files.length(); ++i)
        {
            files[i].name = "";
            files[i].fileID = a_files[i];
        }
        m_ownJob->SetFiles(files);
        PortableServer::ObjectId_var id = RootPoa()->activate_object(m_ownJob);
        tlx::i_Job_var jobRef = m_ownJob->_this();
        CORBA::String_var ior = Orb()->object_to_string(jobRef);
        m_agent = std::make_unique<sys_Process>(
            TLX_BEA_PATH, std::vector<std::string>{ior.in(), "2", "--no-daemon"}, m_beaProgram.env,
            m_root + "/bea2.out", m_root + "/bea2.err");
        return m_ownJob->WaitAgent(c_timeout);
    }
    // Removes the job-mode agent and waits for its end.
    void EndJobAgent(tlx::i_BackEndAgent_ptr a_agent)
    {
        a_agent->Remove();
        int status = -1;
        EXPECT_TRUE(m_agent->Wait(c_timeout, status)) << Output();
    }
    // Runs one medium operation of the job-mode agent on a_res; the status reported to the job.
    template <class F>
    tlx::i_CompletionStatus_e Operate(tlx::i_BackEndAgent_ptr a_agent,
                                      const tlx::i_Resource_t& a_res, F&& a_op)
    {
        m_ownJob->ResetComplete();
        a_agent->UseResources(a_res, false);
        a_op();
        tlx::i_CompletionStatus_e st = tlx::i_UNKNOWN;
        EXPECT_TRUE(m_ownJob->WaitComplete(st, c_timeout)) << Output();
        return st;
    }

    std::unique_ptr<sys_Process> m_agent;
    peer_MigJob_i* m_ownJob = nullptr;
    peer_Script m_script;
    peer_FSC_i* m_fsc = nullptr;
    peer_PM_i* m_pm = nullptr;
};

} // namespace

TEST_F(BeaMediaRoadTest, ACatalogueIsRecoveredFromAClosedTapesFRIAndFromItsData)
{
    SKIP_WITHOUT_TGT_m();
    Guard(
        [&]
        {
            const sys_Tape closed = AddTape("RSY001L5", 1, 2);
            AddTape("RSY002L5", 2, 64);
            tlx::i_ResourceManager_var rm;
            tlx::i_BackEndAgent_var bea;
            FillAndClose(rm, bea);
            const Content c = ReadTape(closed);
            ASSERT_TRUE(c.fileMark) << Output();
            const uint64_t onTape = MaxFileIdInFRI(c);
            ASSERT_GE(onTape, 1001u);
            BindPartitionManager();
            tlx::i_BackEndAgent_var agent = StartJobAgent(rm, tlx::job_RESYNC);
            ASSERT_FALSE(CORBA::is_nil(agent)) << Output();

            // The closed tape: from its FRI and from its data the same highest file id reaches
            // the partition record.
            CORBA::Long stored = 0;
            EXPECT_EQ(Recover(rm, agent, m_tapes[0], false, stored), tlx::i_SUCCEDED) << Output();
            EXPECT_EQ(uint64_t(stored), onTape);
            EXPECT_EQ(Recover(rm, agent, m_tapes[0], true, stored), tlx::i_SUCCEDED) << Output();
            EXPECT_EQ(uint64_t(stored), onTape);
            // The open tape holds the last file: no FRI on it, its data give the highest id.
            EXPECT_EQ(Recover(rm, agent, m_tapes[1], false, stored), tlx::i_NO_FRI) << Output();
            EXPECT_EQ(stored, 0);
            EXPECT_EQ(Recover(rm, agent, m_tapes[1], true, stored), tlx::i_SUCCEDED) << Output();
            EXPECT_EQ(stored, 1003);
            EXPECT_EQ(Output().find("FAILED to recover FSC"), std::string::npos) << Output();
            EndJobAgent(agent);
            ASSERT_TRUE(RemoveAndWait(rm));
        });
}

TEST_F(BeaMediaRoadTest, AClosedTapeIsDuplicatedToASecondTapeThatReadsBackIdentical)
{
    SKIP_WITHOUT_TGT_m();
    Guard(
        [&]
        {
            const sys_Tape src = AddTape("DUP001L5", 1, 2);
            AddTape("DUP002L5", 2, 64);
            const sys_Tape dst = AddTape("DUP003L5", 3, 64);
            tlx::i_ResourceManager_var rm;
            tlx::i_BackEndAgent_var bea;
            FillAndClose(rm, bea);

            tlx::i_BackEndAgent_var agent = StartJobAgent(rm, tlx::job_MAINT);
            ASSERT_FALSE(CORBA::is_nil(agent)) << Output();
            EXPECT_EQ(Operate(agent, m_tapes[0].res, [&] { agent->VolDupRead(); }), tlx::i_SUCCEDED)
                << Output();
            // The copy is handed over as the source's volume (its chunks carry that UUID),
            // without a pool: the target still holds its own header until it is written.
            tlx::i_Resource_t target = m_tapes[2].res;
            target.medVolId = src.volID.c_str();
            target.poolUUID = "";
            EXPECT_EQ(Operate(agent, target, [&] { agent->VolDupWrite(0, false); }),
                      tlx::i_SUCCEDED)
                << Output();

            // Block for block and mark for mark; the copy carries the source's header.
            sys_Tape copy = dst;
            copy.volID = src.volID;
            const Content a = ReadTape(src);
            const Content b = ReadTape(copy);
            ASSERT_TRUE(a.fileMark);
            EXPECT_EQ(b.fileMark, a.fileMark);
            EXPECT_EQ(b.end, a.end);
            EXPECT_TRUE(b.data == a.data) << a.data.size() << " / " << b.data.size();
            EXPECT_TRUE(b.behindMark == a.behindMark)
                << a.behindMark.size() << " / " << b.behindMark.size();
            // The chunk files went with the write.
            for (const auto& e :
                 std::filesystem::directory_iterator(m_root + "/var/opt/tlx/diskbuf"))
                EXPECT_NE(e.path().filename().string().rfind(src.volID, 0), 0u) << e.path();
            EndJobAgent(agent);
            ASSERT_TRUE(RemoveAndWait(rm));
        });
}

TEST_F(BeaMediaRoadTest, AMigrationCopyTakesTheListedFilesOfAMigrationOffATape)
{
    SKIP_WITHOUT_TGT_m();
    Guard(
        [&]
        {
            const sys_Tape t = AddTape("MCP001L5", 1, 64);
            tlx::i_ResourceManager_var rm;
            tlx::i_BackEndAgent_var bea = Begin(rm);
            WriteDiskBuffer({1000, 70000, 300000, 65536 - 200, 1000000});
            EXPECT_EQ(Migrate(bea, m_tapes[0]), tlx::i_SUCCEDED) << Output();
            bea->ReleaseResources();

            // A migration-copy job of its own lists three of the five files.
            const std::vector<uint64_t> listed = {1002, 1004, 1005};
            tlx::i_BackEndAgent_var copier = StartJobAgent(rm, tlx::job_MIGCOPY, listed);
            ASSERT_FALSE(CORBA::is_nil(copier)) << Output();
            tlx::i_Resource_t res = m_tapes[0].res;
            res.blockOffset = DataBegin(t);
            EXPECT_EQ(Operate(copier, res, [&] { copier->Recall(); }), tlx::i_SUCCEDED) << Output();

            // <diskbuf>/<migration id> holds exactly the listed files, equal to the originals.
            const bea_test::Copied c = bea_test::Unpacked(
                m_root + "/var/opt/tlx/diskbuf/" + std::to_string(c_migID), c_blockSize);
            EXPECT_EQ(c.started, 3u) << Output();
            ASSERT_EQ(c.complete.size(), 3u) << Output();
            for (uint64_t f : listed)
            {
                const std::string& want = m_files.at(f);
                ASSERT_EQ(c.complete.count(f), 1u) << f;
                EXPECT_TRUE(std::string(c.complete.at(f).begin(), c.complete.at(f).end()) == want)
                    << "file " << f;
            }
            EndJobAgent(copier);
            ASSERT_TRUE(RemoveAndWait(rm));
        });
}
