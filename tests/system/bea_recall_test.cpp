// The recall road end to end on real processes: a migration over two tgtd tapes (the first fills
// up, one file spans both), then the job stand-in's recall road through the resource manager
// (tlx-sys-rmhost) and the tlx-bea daemon: the FRI of both volumes rebuilt into the temporary
// area, every file located from it, recalled and compared byte for byte with its original. The
// spanning file asks for the second tape once, its continuation block is checked by the agent
// and not delivered, and the agent logs its statistics once per tape.

#include <signal.h>
#include <unistd.h>

#include "sys_recall_fixture.h"

namespace
{

class BeaRecallTest : public sys_RecallFixture
{
protected:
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
            const tlx::i_Resource_t spare = m_tapes[1].res;
            m_job->SetNext([spare]() -> std::optional<tlx::i_Resource_t> { return spare; });
            // Files ending inside a block, so that most file records follow the end of another
            // file's byte stream; one of them runs past the end of the 2 MB tape.
            WriteDiskBuffer({200000, 65536 - 200, 500000, 1800000, 300000, 1});
            ASSERT_EQ(Migrate(bea, m_tapes[0]), tlx::i_SUCCEDED) << Output();
            ASSERT_EQ(m_job->NewResourceCalls(), 1u);
            // The tapes stay in their drives; the catalogue learns where they are, as from a
            // library agent. The first agent writes to the disk buffer whatever the test's
            // environment says.
            std::vector<peer_RecallVolume> volumes;
            std::unique_ptr<peer_RecallRoad> road = DiskRoadAfterMigration(rm, bea, volumes);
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

            // With the medium kept, in reverse order: each file from where the last one left the
            // tape (back over blocks), the spanning one from the first tape to the second, the
            // file before it from the first tape again.
            road->KeepMedium(true);
            for (auto f = files.rbegin(); f != files.rend(); ++f)
            {
                SCOPED_TRACE("medium kept, file " + std::to_string(f->id));
                ExpectRecalled(*road, *f);
            }
            road->KeepMedium(false);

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

TEST_F(BeaRecallTest, AMigrationKilledMidFileIsRebuiltFirstAndWhatFollowsItIsFound)
{
    SKIP_WITHOUT_TGT_m();
    Guard(
        [&]
        {
            const sys_Tape t = AddTape("REC003L5", 1, 256);
            tlx::i_ResourceManager_var rm;
            tlx::i_BackEndAgent_var bea = Begin(rm);
            // Migration A, its agent killed with some 40 % of it on the tape: the data run on
            // behind what the on-disk FRI describes.
            const std::vector<std::string> a = WriteDiskBuffer(std::vector<size_t>(40, 4000000));
            bea->UseResources(m_tapes[0].res, false);
            bea->Migrate();
            const std::string cartridge = m_tgt.GetDir() + "/" + t.barcode;
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(c_timeout);
            zyn_FileInfo_t info{};
            while (std::chrono::steady_clock::now() < end && info.size < 64 * 1048576)
            {
                cmn_File(cmn_Path(cartridge)).StatF(info);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            ASSERT_EQ(m_svc->Children().size(), 1u);
            const pid_t killed = m_svc->Children()[0].pid;
            ASSERT_EQ(::kill(killed, SIGKILL), 0);
            int status = 0;
            ASSERT_TRUE(m_svc->WaitEnded(killed, c_timeout, status));
            const size_t tornBlocks = ReadTape(t).data.size();
            ASSERT_GT(tornBlocks, 0u);
            ASSERT_LT(tornBlocks, a.size());

            // Migration B to the same volume through an agent of the job.
            const std::vector<std::string> b =
                WriteDiskBuffer({300000, 65536 - 100, 700000, 1, 250000}, 2001);
            m_job->SetAgent(tlx::i_BackEndAgent::_nil());
            tlx::i_Job_var jobRef = m_job->_this();
            CORBA::String_var ior = Orb()->object_to_string(jobRef);
            std::map<std::string, std::string> env = Env();
            env["TLX_HOSTNAME"] = "dh";
            sys_Process jobAgent(TLX_BEA_PATH, {ior.in(), "2", "--no-daemon"}, env,
                                 m_root + "/bea2.out", m_root + "/bea2.err");
            tlx::i_BackEndAgent_var bea2 = m_job->WaitAgent(c_timeout);
            ASSERT_FALSE(CORBA::is_nil(bea2)) << Output();
            m_job->ResetComplete();
            ASSERT_EQ(Migrate(bea2, m_tapes[0]), tlx::i_SUCCEDED) << Output();
            // The FRI was rebuilt before B was appended: warning, FRI from the data begin on,
            // A's part without its torn file, then B.
            EXPECT_EQ(Count("Vol 1: Volume contains data that the FRI on the disk does not "
                            "describe."),
                      1u)
                << Output();
            std::vector<uint32_t> partStarts;
            std::map<uint64_t, bool> complete;
            df_ForEachFRIRecord(m_root + "/var/opt/tlx/fri/" + t.volID, c_blockSize,
                                [&](uint32_t a_type, const uint8_t* a_body, uint32_t)
                                {
                                    if (a_type == rec_FRIMigStart_c)
                                        partStarts.push_back(df_Get32(a_body + 20));
                                    if (a_type == rec_FRIFile_c)
                                        complete[df_Get64(a_body)] =
                                            (df_Get32(a_body + 36) & df_friFileComplete_c) != 0;
                                });
            ASSERT_EQ(partStarts.size(), 2u);
            EXPECT_EQ(partStarts[0], 3u);
            for (uint64_t id = 2001; id <= 2005; ++id)
                EXPECT_TRUE(complete[id]) << id;
            // A further migration finds the FRI in step with the data: no second rebuild.
            const std::vector<std::string> c3 = WriteDiskBuffer({5000}, 3001);
            m_job->ResetComplete();
            ASSERT_EQ(Migrate(bea2, m_tapes[0]), tlx::i_SUCCEDED) << Output();
            EXPECT_EQ(Count("does not describe"), 1u) << Output();
            // No corruption at the close: the check passes, the FRI goes behind the data.
            bea2->UseResources(m_tapes[0].res, false);
            bea2->CloseMediumVolume(1);
            bea2->ReleaseResources();
            EXPECT_EQ(Count("FRI corruption detected"), 0u) << Output();
            EXPECT_EQ(Count("Vol 1: FRI written to data volume."), 1u) << Output();
            const Content c = ReadTape(t);
            EXPECT_TRUE(c.fileMark);
            ASSERT_EQ(c.data.size(), tornBlocks + b.size() + c3.size());
            ExpectBlocks(std::vector<std::string>(c.data.begin() + long(tornBlocks),
                                                  c.data.begin() + long(tornBlocks + b.size())),
                         b, 0, t);

            // A rebuild from the data lists the whole files of A (its torn last file, whose end
            // is on no medium, left out) and every file of B behind it; they come back equal.
            tlx::i_Drive_t_var d = rm->SelectDrive(t.drive.c_str());
            m_driveIndex[t.barcode] = d->driveIndex.in();
            rm->MediumLoaded("L1", t.barcode.c_str(), d->driveIndex.in(), false);
            SetAgentSetting("TLX_SHMEM_RECALL", "no", "bea.out");
            std::unique_ptr<peer_RecallRoad> road = Road(rm, 4801, false);
            road->Reserve();
            const std::vector<peer_MediaFile> files =
                road->LocateFiles({{t.barcode, t.res.mediumKey, 1, t.volID}});
            std::map<uint64_t, const peer_MediaFile*> byId;
            for (const peer_MediaFile& f : files)
                byId[f.id] = &f;
            uint64_t lastOfA = 0;
            for (const auto& kv : byId)
                lastOfA = kv.first < 2000 ? kv.first : lastOfA;
            ASSERT_GT(lastOfA, 1000u) << Output();
            EXPECT_TRUE(byId[lastOfA]->parts.back().complete);
            ExpectRecalled(*road, *byId[lastOfA]);
            for (uint64_t id = 2001; id <= 2005; ++id)
            {
                SCOPED_TRACE("file " + std::to_string(id));
                ASSERT_EQ(byId.count(id), 1u) << Output();
                EXPECT_TRUE(byId[id]->parts.back().complete);
                ExpectRecalled(*road, *byId[id]);
            }
            road.reset();
            try
            {
                bea2->Remove();
            }
            catch (const CORBA::Exception&)
            {
                // the agent may end before it answers
            }
            EXPECT_TRUE(jobAgent.Wait(c_timeout, status));
            try
            {
                rm->Remove();
            }
            catch (const CORBA::Exception&)
            {
                // the resource manager may end before it answers
            }
            m_host->Wait(c_timeout, status);
        });
}

} // namespace
