// One migration end to end on real processes: tlx-bea started by the service-daemon stand-in and
// reserved through the resource manager (tlx-sys-rmhost), tapes on tgtd, a job stand-in that
// hands over drive, medium and volume and asks for the migration. The tapes are read back block
// by block against the disk-buffer file; a volume that fills up is closed and the migration
// goes on on a second tape; an abort ends with aborted and a readable volume.

#include <atomic>
#include <thread>

#include "sys_migration_fixture.h"

namespace
{

using Tape = sys_Tape;
class BeaMigrationTest : public sys_MigrationFixture
{
protected:
    // A closed tape: header record, reserved block of zeros, file mark, the data, file mark, the
    // FRI (every block an FRI block stamped with the volume, the stream starting with the FRI
    // start record); the device layer finds it closed and its FRI behind the data.
    void ExpectClosedLayout(const Tape& a_t, const Content& a_content)
    {
        std::unique_ptr<bea_Drive> drive(bea_Drive::CreateDrive(3));
        drive->Open(a_t.url, false, a_t.barcode, false);
        bea_Volume* vol = drive->GetMedium()->GetVolume(1);
        vol->Rewind();
        std::vector<UInt8_t> hdr(65536), b(c_blockSize);
        vol->ReadVolHdr(hdr.data());
        vol->ReadVolInfoFromHeader();
        vol->Rewind();
        vol->ReadVolHdr(hdr.data());
        vol->Read(b.data());
        EXPECT_EQ(b, std::vector<UInt8_t>(c_blockSize, 0)) << "reserved block";
        int code = 0;
        try
        {
            vol->Read(b.data());
        }
        catch (const zyn_Error& e)
        {
            code = e.GetError();
        }
        EXPECT_EQ(code, ie_MEDIUM_FILEMARK);
        EXPECT_TRUE(vol->IsClosed());
        ASSERT_TRUE(vol->SeekFRI());
        EXPECT_EQ(vol->GetPosition(), 3 + a_content.data.size() + 1);
        drive->Close();

        const std::string path = m_root + "/fri-read-back";
        {
            std::ofstream f(path, std::ios::binary);
            for (const std::string& blk : a_content.behindMark)
            {
                EXPECT_EQ(blk.compare(0, 8, "ZYNBLK01"), 0);
                cmn_UUID_t id;
                id.Parse(a_t.volID.c_str());
                EXPECT_EQ(std::memcmp(blk.data() + 32, id.GetBytes(), 16), 0);
                f.write(blk.data(), std::streamsize(blk.size()));
            }
        }
        std::vector<uint32_t> types;
        df_ForEachFRIRecord(path, c_blockSize,
                            [&](uint32_t a_type, const uint8_t*, uint32_t)
                            { types.push_back(a_type); });
        ASSERT_FALSE(types.empty());
        EXPECT_EQ(types.front(), rec_FRIStart_c);
        std::remove(path.c_str());
    }
};

TEST_F(BeaMigrationTest, FilesReachTheTapeBlockByBlockAndTheCatalogueLearnsTheUsage)
{
    SKIP_WITHOUT_TGT_m();
    Guard(
        [&]
        {
            const Tape t = AddTape("MIG001L5", 1, 64);
            tlx::i_ResourceManager_var rm;
            tlx::i_BackEndAgent_var bea = Begin(rm);
            const std::vector<std::string> buf =
                WriteDiskBuffer({1, 70000, 300000, 65536 - 200, 1000000});
            EXPECT_EQ(Migrate(bea, m_tapes[0]), tlx::i_SUCCEDED) << Output();
            bea->ReleaseResources();

            const Content c = ReadTape(t);
            EXPECT_FALSE(c.fileMark);
            EXPECT_EQ(c.end, ie_MEDIUM_EOD);
            ASSERT_EQ(c.data.size(), buf.size());
            ExpectBlocks(c.data, buf, 0, t);
            // The open volume's FRI describes the five files; the catalogue holds the usage.
            unsigned files = 0;
            df_ForEachFRIRecord(m_root + "/var/opt/tlx/fri/" + t.volID, c_blockSize,
                                [&](uint32_t a_type, const uint8_t*, uint32_t)
                                { files += a_type == rec_FRIFile_c ? 1 : 0; });
            EXPECT_EQ(files, 5u);
            tlx::i_MediumVol_t_var vol = rm->SelectMediumVol(t.barcode.c_str(), 1);
            EXPECT_GE(vol->volUsed, 1);

            // Without its on-disk FRI the volume's FRI is rebuilt from the tape first, and the
            // migration goes on behind the data.
            cmn_File(cmn_Path(m_root + "/var/opt/tlx/fri/" + t.volID)).DeleteF();
            m_job->ResetComplete();
            EXPECT_EQ(Migrate(bea, m_tapes[0]), tlx::i_SUCCEDED) << Output();
            bea->ReleaseResources();
            EXPECT_EQ(Output().find("Vol 1: Failed to recreate FRI for this medium volume."),
                      std::string::npos)
                << Output();
            files = 0;
            df_ForEachFRIRecord(m_root + "/var/opt/tlx/fri/" + t.volID, c_blockSize,
                                [&](uint32_t a_type, const uint8_t*, uint32_t)
                                { files += a_type == rec_FRIFile_c ? 1 : 0; });
            EXPECT_EQ(files, 10u);
            EXPECT_EQ(ReadTape(t).data.size(), 2 * buf.size());
            rm->ReleaseDaemon(tlx::i_ZYNBEA, 4800, 1);
            ASSERT_TRUE(RemoveAndWait(rm));
        });
}

TEST_F(BeaMigrationTest, AFullVolumeIsClosedAndTheMigrationEndsOnASecondTape)
{
    SKIP_WITHOUT_TGT_m();
    Guard(
        [&]
        {
            const Tape small = AddTape("MIG002L5", 1, 2);
            const Tape next = AddTape("MIG003L5", 2, 64);
            tlx::i_ResourceManager_var rm;
            tlx::i_BackEndAgent_var bea = Begin(rm);
            const tlx::i_Resource_t spare = m_tapes[1].res;
            m_job->SetNext([spare]() -> std::optional<tlx::i_Resource_t> { return spare; });
            const std::vector<std::string> buf = WriteDiskBuffer({1500000, 900000, 1200000});
            EXPECT_EQ(Migrate(bea, m_tapes[0]), tlx::i_SUCCEDED) << Output();
            EXPECT_EQ(m_job->NewResourceCalls(), 1u);
            bea->ReleaseResources();

            // First tape as a close leaves it: header, reserved block, file mark, data, file
            // mark, FRI; the FRI reads back; its on-disk copy is gone.
            const Content first = ReadTape(small);
            ASSERT_TRUE(first.fileMark) << Output();
            ASSERT_GE(first.behindMark.size(), 1u);
            ExpectBlocks(first.data, buf, 0, small);
            ExpectClosedLayout(small, first);
            EXPECT_FALSE(cmn_File(cmn_Path(m_root + "/var/opt/tlx/fri/" + small.volID)).Exists());
            // Second tape: the continuation block, then the rest of the disk buffer.
            const Content second = ReadTape(next);
            ASSERT_FALSE(second.data.empty());
            const uint32_t flags = ntohl(*reinterpret_cast<const uint32_t*>(&second.data[0][12]));
            EXPECT_EQ(flags & 1u, 1u);
            const std::vector<std::string> rest(second.data.begin() + 1, second.data.end());
            EXPECT_EQ(first.data.size() + rest.size(), buf.size());
            ExpectBlocks(rest, buf, first.data.size(), next);
            rm->ReleaseDaemon(tlx::i_ZYNBEA, 4800, 1);
            ASSERT_TRUE(RemoveAndWait(rm));
        });
}

TEST_F(BeaMigrationTest, AnAbortedMigrationReportsAbortedAndLeavesAReadableVolume)
{
    SKIP_WITHOUT_TGT_m();
    Guard(
        [&]
        {
            const Tape t = AddTape("MIG004L5", 1, 256);
            tlx::i_ResourceManager_var rm;
            tlx::i_BackEndAgent_var bea = Begin(rm);
            std::vector<size_t> sizes(40, 4000000);
            const std::vector<std::string> buf = WriteDiskBuffer(sizes);
            bea->UseResources(m_tapes[0].res, false);
            bea->Migrate();
            // Abort once some megabytes reached the tape (tgtd's cartridge file grows with the
            // data).
            const std::string cartridge = m_tgt.GetDir() + "/" + t.barcode;
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(c_timeout);
            zyn_FileInfo_t info{};
            while (std::chrono::steady_clock::now() < end)
            {
                cmn_File(cmn_Path(cartridge)).StatF(info);
                if (info.size > 8 * 1048576)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            bea->AbortJob();
            tlx::i_CompletionStatus_e st = tlx::i_UNKNOWN;
            ASSERT_TRUE(m_job->WaitComplete(st, c_timeout)) << Output();
            EXPECT_EQ(st, tlx::i_ABORTED);
            bea->ReleaseResources();
            const Content c = ReadTape(t);
            EXPECT_FALSE(c.data.empty());
            EXPECT_LT(c.data.size(), buf.size());
            ExpectBlocks(c.data, buf, 0, t);
            rm->ReleaseDaemon(tlx::i_ZYNBEA, 4800, 1);
            ASSERT_TRUE(RemoveAndWait(rm));
        });
}

// A job keeps updating the agent's assignment (UpdateResources, the same record and one whose
// texts all change) from a second thread while a migration runs, and while its error completion
// reads the record (the tape goes offline mid-migration). The migration ends with a completion
// the job receives; an agent built with the sanitizers reports nothing.
TEST_F(BeaMigrationTest, UpdateResourcesInALoopWhileAMigrationAndItsErrorCompletionRun)
{
    SKIP_WITHOUT_TGT_m();
    Guard(
        [&]
        {
            const Tape t = AddTape("MIG005L5", 1, 256);
            tlx::i_ResourceManager_var rm;
            tlx::i_BackEndAgent_var bea = Begin(rm);
            struct Case
            {
                const char* name;
                bool offline; // the tape's unit goes offline once 4 MB reached it
            };
            for (const Case& c : {Case{"success", false}, Case{"tape offline", true}})
            {
                SCOPED_TRACE(c.name);
                WriteDiskBuffer(std::vector<size_t>(6, c.offline ? 5000000 : 1500000));
                m_job->ResetComplete();
                std::atomic<bool> stop{false};
                std::atomic<unsigned> updates{0};
                std::string failure;
                const tlx::i_Resource_t held = m_tapes[0].res;
                std::thread job(
                    [&]
                    {
                        for (unsigned i = 0; !stop; ++i)
                        {
                            tlx::i_Resource_t r = held;
                            if (i % 2 == 1)
                            {
                                const std::string n = std::to_string(i);
                                r.barcode = ("UPD" + n + "L5").c_str();
                                r.libraryName = ("LIB" + n).c_str();
                                r.driveHost = ("host" + n).c_str();
                            }
                            try
                            {
                                bea->UpdateResources(r);
                                ++updates;
                            }
                            catch (const CORBA::Exception& e)
                            {
                                failure = ipc_CORBAExceptionToString(e);
                                return;
                            }
                        }
                    });
                bea->UseResources(m_tapes[0].res, false);
                bea->Migrate();
                if (c.offline)
                {
                    const std::string cartridge = m_tgt.GetDir() + "/" + t.barcode;
                    const auto end =
                        std::chrono::steady_clock::now() + std::chrono::seconds(c_timeout);
                    zyn_FileInfo_t info{};
                    while (std::chrono::steady_clock::now() < end)
                    {
                        cmn_File(cmn_Path(cartridge)).StatF(info);
                        if (info.size > 4 * 1048576)
                            break;
                        std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    }
                    m_tgt.Tgtadm({"--lld", "iscsi", "--mode", "logicalunit", "--op", "update",
                                  "--tid", std::to_string(m_tid), "--lun", "1", "--params",
                                  "online=0"});
                }
                tlx::i_CompletionStatus_e st = tlx::i_UNKNOWN;
                const bool completed = m_job->WaitComplete(st, c_timeout);
                stop = true;
                job.join();
                ASSERT_TRUE(completed) << Output();
                EXPECT_EQ(failure, "");
                EXPECT_GT(updates.load(), 1u);
                if (c.offline)
                    EXPECT_NE(st, tlx::i_SUCCEDED) << Output();
                else
                    EXPECT_EQ(st, tlx::i_SUCCEDED) << Output();
                bea->WaitJobEnd();
                EXPECT_EQ(Output().find("Sanitizer"), std::string::npos) << Output();
                EXPECT_EQ(Output().find("runtime error"), std::string::npos) << Output();
                bea->ReleaseResources();
            }
            rm->ReleaseDaemon(tlx::i_ZYNBEA, 4800, 1);
            ASSERT_TRUE(RemoveAndWait(rm));
        });
}

} // namespace
