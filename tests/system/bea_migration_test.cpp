// One migration end to end on real processes: tlx-bea started by the service-daemon stand-in and
// reserved through the resource manager (tlx-sys-rmhost), tapes on tgtd, a job stand-in that
// hands over drive, medium and volume and asks for the migration. The tapes are read back block
// by block against the disk-buffer file; a volume that fills up is closed and the migration
// goes on on a second tape; an abort ends with aborted and a readable volume.

#include <arpa/inet.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>

#include "bea_drive.h"
#include "bea_medium.h"
#include "bea_volume.h"
#include "cmn.h"
#include "df_fri.h"
#include "df_pack.h"
#include "ipc.h"
#include "ipc_log.h"
#include "peer_migjob.h"
#include "sys_bea_fixture.h"
#include "tgt_target.h"

namespace
{

const UInt32_t c_blockSize = 65536;
const UInt64_t c_bufID = 77;
const UInt64_t c_migID = 501;

struct Tape
{
    std::string barcode;
    std::string url;
    std::string drive;
    std::string volID;
    tlx::i_Resource_t res;
};

class BeaMigrationTest : public sys_BeaFixture
{
protected:
    void SetUp() override
    {
        sys_BeaFixture::SetUp();
        if (!m_tgt.Start(&m_why))
            return;
        m_tid = m_tgt.AddTarget("mig");
    }
    void TearDown() override
    {
        if (m_job != nullptr)
        {
            PortableServer::ObjectId_var id = RootPoa()->servant_to_id(m_job);
            RootPoa()->deactivate_object(id);
            m_job->_remove_ref();
        }
        m_tgt.Stop();
        sys_BeaFixture::TearDown();
    }

    // A tape in its own drive (LUN), recorded in the catalogue with a fresh volume UUID.
    Tape AddTape(const std::string& a_barcode, int a_lun, unsigned a_sizeMB)
    {
        Tape t;
        t.barcode = a_barcode;
        m_tgt.AddTape(m_tid, a_lun, a_barcode, a_sizeMB);
        t.url = m_tgt.URL(m_tid, a_lun);
        t.drive = "D" + std::to_string(a_lun);
        t.volID = cmn_UUID_t::New().ToString();
        m_tapes.push_back(t);
        return t;
    }
    void Catalogue(tlx::i_ResourceManager_ptr a_rm)
    {
        tlx::i_MediaPoolSeq_t_var pools = a_rm->SelectAllMediaPools();
        for (CORBA::ULong i = 0; i < pools->length(); ++i)
        {
            if (std::string(pools[i].mediaPoolName.in()) == "Data")
                m_poolID = pools[i].poolUUIDString.in();
        }
        tlx::i_Drive_t_var d1 = a_rm->SelectDrive("D1");
        for (Tape& t : m_tapes)
        {
            if (t.drive != "D1")
            {
                tlx::i_Drive_t d = d1.in();
                d.driveName = t.drive.c_str();
                d.driveIndex = t.drive.c_str();
                a_rm->AddDrive(d);
                tlx::i_DriveHost_t h{};
                h.host = "dh";
                h.driveName = t.drive.c_str();
                h.controlDevice = t.url.c_str();
                a_rm->AddDriveHost(h);
            }
            else
            {
                tlx::i_DriveHost_t h{};
                h.host = "dh";
                h.driveName = "D1";
                h.controlDevice = t.url.c_str();
                a_rm->UpdateDriveHost(h);
            }
            tlx::i_Medium_t m{};
            m.barcode = t.barcode.c_str();
            m.poolUUIDString = m_poolID.c_str();
            m.libraryName = "L1";
            m.slotAddr = "";
            m.mediumType = 31;
            m.numOfVolumes = 1;
            a_rm->AddMedium(m);
            tlx::i_MediumVol_t v{};
            v.mediumBarcode = t.barcode.c_str();
            v.medVolNr = 1;
            v.medVolId = t.volID.c_str();
            v.volSize = 1000;
            a_rm->AddMediumVol(v);
            tlx::i_Drive_t_var drive = a_rm->SelectDrive(t.drive.c_str());
            tlx::i_Medium_t_var medium = a_rm->SelectMedium(t.barcode.c_str());
            t.res = tlx::i_Resource_t{};
            t.res.resNum = 1;
            t.res.libraryName = "L1";
            t.res.driveKey = drive->driveKey;
            t.res.driveCtrlDevice = t.url.c_str();
            t.res.driveHost = "dh";
            t.res.mediumKey = medium->mediumKey;
            t.res.barcode = t.barcode.c_str();
            t.res.mediumFamily = 3;
            t.res.medVolNr = 1;
            t.res.medVolId = t.volID.c_str();
            t.res.poolUUID = m_poolID.c_str();
            t.res.blockSize = c_blockSize;
        }
    }
    // Starts the road: resource manager, catalogue, job, agent; every tape initialised.
    tlx::i_BackEndAgent_ptr Begin(tlx::i_ResourceManager_var& a_rm)
    {
        m_tgt.Bind(m_tid);
        EXPECT_TRUE(StartHost(a_rm)) << Output();
        // The volume reports need the resource manager's usage operations.
        try
        {
            a_rm->VolumeUsage("", 0, 0, 0);
        }
        catch (const tlx::i_ZynException& e)
        {
            m_noUsage = e.errorCode == ie_NYI;
        }
        catch (const CORBA::Exception&)
        {
            // answered: the operation exists
        }
        if (m_noUsage)
            return tlx::i_BackEndAgent::_nil();
        Catalogue(a_rm);
        tlx::i_JobParams jp{};
        ipc_Init::JobParamsInit(jp);
        jp.jobID = 4800;
        jp.partName = "part1";
        jp.partUUID = m_partID.c_str();
        jp.jobType = tlx::job_MIGRATION;
        jp.migID = c_migID;
        jp.bufId = c_bufID;
        m_job = new peer_MigJob_i(jp);
        PortableServer::ObjectId_var id = RootPoa()->activate_object(m_job);
        tlx::i_Job_var jobRef = m_job->_this();
        tlx::i_BackEndAgent_var bea = a_rm->ReserveDaemon(tlx::i_ZYNBEA, "dh", jobRef.in(), jp, 1);
        m_job->SetAgent(bea);
        for (const Tape& t : m_tapes)
        {
            tlx::i_Resource_t blank = t.res;
            blank.medVolId = "";
            bea->UseResources(blank, false);
            tlx::i_VolInfo_t info{};
            info.volNum = 1;
            info.medVolID = t.volID.c_str();
            info.poolID = m_poolID.c_str();
            info.partID = m_partID.c_str();
            info.blockSize = c_blockSize;
            info.partname = "part1";
            bea->Init(info);
            bea->ReleaseResources();
        }
        return bea._retn();
    }
    // The disk-buffer file of the migration: files of the given sizes; its blocks.
    std::vector<std::string> WriteDiskBuffer(const std::vector<size_t>& a_sizes)
    {
        std::vector<std::string> blocks;
        df_MigrationPacker p(c_migID, c_blockSize,
                             [&](uint8_t* a_b, uint32_t a_n)
                             { blocks.emplace_back(reinterpret_cast<char*>(a_b), a_n); });
        std::mt19937 rnd(7);
        uint64_t id = 1000;
        for (size_t n : a_sizes)
        {
            std::string data(n, '\0');
            for (char& c : data)
                c = static_cast<char>(rnd());
            p.AddFile(++id, data.data(), data.size());
        }
        p.Finish();
        const std::string dir = m_root + "/var/opt/tlx/diskbuf";
        EXPECT_EQ(std::system(("mkdir -p '" + dir + "' '" + m_root + "/var/opt/tlx/fri'").c_str()),
                  0);
        std::ofstream f(dir + "/" + std::to_string(c_bufID), std::ios::binary);
        for (const std::string& b : blocks)
            f.write(b.data(), std::streamsize(b.size()));
        return blocks;
    }
    tlx::i_CompletionStatus_e Migrate(tlx::i_BackEndAgent_ptr a_bea, const Tape& a_first)
    {
        a_bea->UseResources(a_first.res, false);
        a_bea->Migrate();
        tlx::i_CompletionStatus_e st = tlx::i_UNKNOWN;
        EXPECT_TRUE(m_job->WaitComplete(st, c_timeout)) << Output();
        return st;
    }
    // What lies on a tape behind its header: data blocks up to a file mark or the end of data,
    // then (closed volume) the blocks behind the mark.
    struct Content
    {
        std::vector<std::string> data;
        std::vector<std::string> behindMark;
        bool fileMark = false;
        int end = 0; // the code that ended the reading
    };
    Content ReadTape(const Tape& a_t)
    {
        Content c;
        std::unique_ptr<bea_Drive> drive(bea_Drive::CreateDrive(3));
        drive->Open(a_t.url, false, a_t.barcode, false);
        bea_Volume* vol = drive->GetMedium()->GetVolume(1);
        vol->Rewind();
        vol->ReadVolInfoFromHeader();
        EXPECT_EQ(vol->GetVolumeID().ToString(), a_t.volID);
        vol->Rewind();
        vol->SeekFileMark(1);
        std::vector<UInt8_t> b(c_blockSize);
        std::vector<std::string>* into = &c.data;
        for (;;)
        {
            try
            {
                vol->Read(b.data());
                into->emplace_back(reinterpret_cast<char*>(b.data()), b.size());
            }
            catch (const zyn_Error& e)
            {
                if (e.GetError() == ie_MEDIUM_FILEMARK && !c.fileMark)
                {
                    c.fileMark = true;
                    into = &c.behindMark;
                    continue;
                }
                c.end = e.GetError();
                break;
            }
        }
        drive->Close();
        return c;
    }
    // a_onTape equals the disk-buffer blocks from a_from on, but for the stamped volume UUID.
    void ExpectBlocks(const std::vector<std::string>& a_onTape,
                      const std::vector<std::string>& a_buf, size_t a_from, const Tape& a_t)
    {
        cmn_UUID_t vol;
        vol.Parse(a_t.volID.c_str());
        ASSERT_LE(a_from + a_onTape.size(), a_buf.size());
        for (size_t i = 0; i < a_onTape.size(); ++i)
        {
            const std::string& got = a_onTape[i];
            std::string want = a_buf[a_from + i];
            std::memcpy(&want[32], vol.GetBytes(), 16);
            ASSERT_TRUE(got == want) << a_t.barcode << " block " << i;
        }
    }

    // Runs a_body; an IDL exception fails the test with its texts and the processes' output.
    template <typename F> void Guard(F&& a_body)
    {
        try
        {
            a_body();
        }
        catch (const tlx::i_ZynException& e)
        {
            FAIL() << e.errorCode << " " << e.errorContext.in() << " " << e.errorText.in() << "\n"
                   << Output();
        }
        catch (const CORBA::Exception& e)
        {
            FAIL() << ipc_CORBAExceptionToString(e) << "\n" << Output();
        }
        catch (const zyn_BaseException& e)
        {
            FAIL() << e.GetFriendly() << "\n" << Output();
        }
    }

    tgt_Target m_tgt;
    std::string m_why;
    int m_tid = 0;
    std::vector<Tape> m_tapes;
    std::string m_poolID;
    std::string m_partID = cmn_UUID_t::New().ToString();
    peer_MigJob_i* m_job = nullptr;
    bool m_noUsage = false;
};

#define SKIP_WITHOUT_TGT_m()                                                                       \
    if (!m_tgt.IsRunning())                                                                        \
    GTEST_SKIP() << "tgtd cannot start: " << m_why

TEST_F(BeaMigrationTest, FilesReachTheTapeBlockByBlockAndTheCatalogueLearnsTheUsage)
{
    SKIP_WITHOUT_TGT_m();
    Guard(
        [&]
        {
            const Tape t = AddTape("MIG001L5", 1, 64);
            tlx::i_ResourceManager_var rm;
            tlx::i_BackEndAgent_var bea = Begin(rm);
            if (m_noUsage)
                GTEST_SKIP() << "the resource manager does not answer VolumeUsage yet";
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
            if (m_noUsage)
                GTEST_SKIP() << "the resource manager does not answer VolumeUsage yet";
            const tlx::i_Resource_t spare = m_tapes[1].res;
            m_job->SetNext([spare]() -> std::optional<tlx::i_Resource_t> { return spare; });
            const std::vector<std::string> buf = WriteDiskBuffer({1500000, 900000, 1200000});
            EXPECT_EQ(Migrate(bea, m_tapes[0]), tlx::i_SUCCEDED) << Output();
            EXPECT_EQ(m_job->NewResourceCalls(), 1u);
            bea->ReleaseResources();

            // First tape: data, file mark, close-time record, FRI blocks; its on-disk FRI is gone.
            const Content first = ReadTape(small);
            ASSERT_TRUE(first.fileMark) << Output();
            ASSERT_GE(first.behindMark.size(), 2u);
            ExpectBlocks(first.data, buf, 0, small);
            UInt64_t closeTime = 0;
            df_BlockScanner::GetVolCloseTime(
                reinterpret_cast<const UInt8_t*>(first.behindMark[0].data()), closeTime,
                c_blockSize);
            EXPECT_GT(closeTime, 0u);
            EXPECT_EQ(first.behindMark[1].compare(0, 8, "ZYNBLK01"), 0);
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
            if (m_noUsage)
                GTEST_SKIP() << "the resource manager does not answer VolumeUsage yet";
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

} // namespace
