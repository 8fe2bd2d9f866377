// The recall road end to end on real processes: a migration over two tgtd tapes (the first fills
// up, one file spans both), then the job stand-in's recall road through the resource manager
// (tlx-sys-rmhost) and the tlx-bea daemon: the FRI of both volumes rebuilt into the temporary
// area, every file located from it, recalled and compared byte for byte with its original. The
// spanning file asks for the second tape once, its continuation block is checked by the agent
// and not delivered, and the agent logs its statistics once per tape.

#include <unistd.h>

#include "peer_recall.h"
#include "sys_migration_fixture.h"

namespace
{

class BeaRecallTest : public sys_MigrationFixture
{
protected:
    // The job reads the rebuilt FRI and the disk buffer below the processes' root; the agents
    // write their events to the event log there.
    void SetUp() override
    {
        sys_MigrationFixture::SetUp();
        g_cmn.dirs.SetRoot(m_root);
        cmn_CreatePath(g_cmn.dirs.log, 0700);
    }
    void TearDown() override
    {
        sys_MigrationFixture::TearDown();
        g_cmn.dirs.SetRoot(cmn_GetEnvVariable("TLX_ROOT"));
    }
    size_t Count(const std::string& a_text) const
    {
        const std::string events = sys_ReadFile(m_root + "/var/opt/tlx/log/tlx_events.log");
        size_t n = 0;
        for (size_t at = events.find(a_text); at != std::string::npos;
             at = events.find(a_text, at + 1))
            ++n;
        return n;
    }
    // One file recalled equal to its original; one tape change and one statistics line per
    // further tape; no continuation block delivered.
    void ExpectRecalled(peer_RecallRoad& a_road, const peer_MediaFile& a_file)
    {
        const size_t stats = Count("Data read: ");
        const peer_Recalled r = a_road.Recall(a_file);
        EXPECT_EQ(r.status, tlx::i_SUCCEDED) << r.error << "\n" << Output();
        EXPECT_TRUE(r.error.empty()) << r.error;
        EXPECT_TRUE(r.ended);
        EXPECT_TRUE(r.data == m_files[a_file.id])
            << r.data.size() << " bytes recalled of " << m_files[a_file.id].size();
        EXPECT_EQ(r.continuationBlocks, 0u);
        EXPECT_EQ(r.newResources, a_file.parts.size() - 1);
        EXPECT_EQ(Count("Data read: ") - stats, a_file.parts.size());
    }
    // A recall road of job a_jobID through the agent daemon; the tapes stay in their drives.
    std::unique_ptr<peer_RecallRoad> Road(tlx::i_ResourceManager_ptr a_rm, tlx::i_JobID_t a_jobID,
                                          bool a_shm)
    {
        peer_RecallRoad::Setup s;
        s.rm = tlx::i_ResourceManager::_duplicate(a_rm);
        s.poa = PortableServer::POA::_duplicate(RootPoa());
        s.host = "dh";
        s.jobID = a_jobID;
        s.partName = "part1";
        s.partUUID = m_partID;
        // Shared-memory names are machine-wide: the buffer id carries the test's process id.
        s.bufId = 1000000 + UInt64_t(::getpid() % 100000) * 10 + a_jobID % 10;
        s.blockSize = c_blockSize;
        s.sharedMemory = a_shm;
        s.mediumFamily = 3;
        s.timeout = c_timeout;
        s.place = [this](const tlx::i_Resource_t& a_r)
        {
            // No changer: the resource manager must name the drive the tape sits in.
            EXPECT_FALSE(a_r.load) << a_r.barcode.in();
            EXPECT_EQ(m_driveIndex[a_r.barcode.in()], a_r.driveIndex.in());
        };
        return std::make_unique<peer_RecallRoad>(std::move(s));
    }
    std::map<std::string, std::string> m_driveIndex; // barcode -> index of the drive it is in
};

TEST_F(BeaRecallTest, EveryMigratedFileComesBackEqualAndTheSpanningFileAsksForTheSecondTape)
{
    SKIP_WITHOUT_TGT_m();
    Guard(
        [&]
        {
            AddTape("REC001L5", 1, 2);
            AddTape("REC002L5", 2, 64);
            tlx::i_ResourceManager_var rm;
            tlx::i_BackEndAgent_var bea = Begin(rm);
            if (m_noUsage)
                GTEST_SKIP() << "the resource manager does not answer VolumeUsage yet";
            const tlx::i_Resource_t spare = m_tapes[1].res;
            m_job->SetNext([spare]() -> std::optional<tlx::i_Resource_t> { return spare; });
            // Files ending inside a block, so that most file records follow the end of another
            // file's byte stream; one of them runs past the end of the 2 MB tape.
            WriteDiskBuffer({200000, 65536 - 200, 500000, 1800000, 300000, 1});
            ASSERT_EQ(Migrate(bea, m_tapes[0]), tlx::i_SUCCEDED) << Output();
            ASSERT_EQ(m_job->NewResourceCalls(), 1u);
            bea->ReleaseResources();
            rm->ReleaseDaemon(tlx::i_ZYNBEA, 4800, 1);
            // The tapes stay in their drives; the catalogue learns where they are, as from a
            // library agent.
            std::vector<peer_RecallVolume> volumes;
            for (const sys_Tape& t : m_tapes)
            {
                tlx::i_Drive_t_var d = rm->SelectDrive(t.drive.c_str());
                m_driveIndex[t.barcode] = d->driveIndex.in();
                rm->MediumLoaded("L1", t.barcode.c_str(), d->driveIndex.in(), false);
                volumes.push_back({t.barcode, t.res.mediumKey, 1, t.volID});
            }

            // The first agent writes to the disk buffer whatever the test's environment says.
            SetAgentSetting("TLX_SHMEM_RECALL", "no", "bea.out");
            std::unique_ptr<peer_RecallRoad> road = Road(rm, 4801, false);
            road->Reserve();
            const std::vector<peer_MediaFile> files = road->LocateFiles(volumes);
            for (const sys_Tape& t : m_tapes)
                EXPECT_TRUE(cmn_File(cmn_Path(df_FRIPath(t.volID, true))).Exists()) << t.barcode;
            ASSERT_EQ(files.size(), m_files.size()) << Output();
            size_t spanning = 0;
            for (const peer_MediaFile& f : files)
            {
                SCOPED_TRACE("file " + std::to_string(f.id));
                ASSERT_EQ(m_files.count(f.id), 1u);
                ASSERT_FALSE(f.parts.empty());
                EXPECT_FALSE(f.parts.front().continued);
                EXPECT_TRUE(f.parts.back().complete);
                spanning += f.parts.size() == 2 ? 1 : 0;
                if (f.parts.size() == 2)
                {
                    EXPECT_EQ(f.parts[0].volume, 0u);
                    EXPECT_EQ(f.parts[1].volume, 1u);
                    EXPECT_TRUE(f.parts[1].continued);
                }
                ExpectRecalled(*road, f);
            }
            EXPECT_EQ(spanning, 1u);

            // The same files through shared memory: a second agent, started with shMemRecall
            // while the first is still reserved.
            SetAgentSetting("TLX_SHMEM_RECALL", "yes", "bea2.out");
            std::unique_ptr<peer_RecallRoad> shm = Road(rm, 4802, true);
            shm->Reserve();
            road.reset();
            shm->SetVolumes(volumes);
            for (const peer_MediaFile& f : files)
            {
                SCOPED_TRACE("shared memory, file " + std::to_string(f.id));
                ExpectRecalled(*shm, f);
            }
            shm.reset();
            ASSERT_TRUE(RemoveAndWait(rm));
        });
}

} // namespace
