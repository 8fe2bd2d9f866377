// Migrations that reach the end of a medium: the scripted tape model with an early-warning zone
// and a hard end (tgtd never overflows), a UDO model refusing a write, the agent servant
// migrating and recalling, the job stand-in in this process.

#include "bea_fri_testenv.h"
#include "bea_frithread.h"
#include "bea_recall.h"
#include "bea_tapedrive.h"
#include "bea_tapevolume.h"
#include "scsi_fault.h"
#include "scsi_io.h"
#include "scsi_script.h"

#include "df_records.h"

#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <thread>

using namespace bea_test;
using namespace fri_test;

namespace
{

constexpr UInt64_t s_migId = 4711;
constexpr UInt64_t s_header = 65536 + s_block; // header record and reserved block

constexpr UInt64_t s_k = 6; // data blocks that reach the first tape

// Where the first tape ends (its physical end, the early-warning zone before it) and what the
// migration then leaves.
struct Case
{
    const char* what;
    UInt64_t endBytes;
    UInt64_t warningBytes;
    bool success;   // the job succeeds (the migration goes on on the second tape)
    bool friOnTape; // the close's FRI lies behind the file mark
    tlx::i_CompletionStatus_e status;
};

const Case s_cases[] = {
    // Block k enters a zone with room for the file mark and the FRI.
    {"RoomForTheClose", s_header + s_k* s_block + 20 * s_block - 1, 20 * s_block, true, true,
     tlx::i_SUCCEDED},
    // No early warning: block k + 1 meets the hard end (11005, the block not written); the file
    // mark does not fit either. The job hears that the medium's resources are used up.
    {"DataBlockAtTheHardEnd", s_header + s_k* s_block, 0, false, false, tlx::i_RESOURCE_ERROR},
    // Block k enters the zone, the file mark fits, the first FRI block does not.
    {"FRIAtTheHardEnd", s_header + s_k* s_block + 100, 200, true, false, tlx::i_SUCCEDED},
};

// A case name ending in "_queue": the tapes take several commands at once, and their nominal
// size leaves the capacity check far behind, so the data blocks go out in sets that run into
// the end unannounced.
const std::string s_queued = "_queue";

bool QueuedCase(const std::string& a_name)
{
    return a_name.size() > s_queued.size() &&
           a_name.compare(a_name.size() - s_queued.size(), s_queued.size(), s_queued) == 0;
}

const Case& CaseOf(const std::string& a_name)
{
    const std::string name =
        QueuedCase(a_name) ? a_name.substr(0, a_name.size() - s_queued.size()) : a_name;
    for (const Case& c : s_cases)
        if (name == c.what)
            return c;
    throw std::invalid_argument(a_name);
}

// The agent migrating from the disk buffer to tape 0 and on to tape 1 when asked for more.
class MigrationAgent : public TapeAgent
{
protected:
    void SetUp() override
    {
        TapeAgent::SetUp();
        s_rm->Reset();
    }
    void TearDown() override
    {
        s_rm->Reset();
        TapeAgent::TearDown();
    }
    // The check of tape 0's on-disk FRI against its data up to the end: its code (0: in step).
    int CheckAtTheEnd()
    {
        Ensure(0);
        bea_Medium* med = m_tapes[0].Medium();
        med->ChangeVolume(1, 0);
        med->GetCurrentVolume()->ReadVolInfoFromHeader();
        med->GetCurrentVolume()->SeekEOD();
        return CodeOf([&] { bea_FRIThread::CheckOnDiskFRIConsistency(*med); });
    }

    // Migrates a_blocks from the disk buffer to tape 0, tape 1 handed over on request; the
    // completion status. The on-disk FRI of each volume is kept as it was when its close began.
    tlx::i_CompletionStatus_e Migrate(const std::vector<Block>& a_blocks,
                                      std::function<void()> a_onNewResources = nullptr)
    {
        {
            std::ofstream f(DiskBuffer(), std::ios::binary);
            for (const Block& b : a_blocks)
                f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
        }
        s_rm->onFull = [this](const std::string& a_vol)
        { m_friAtClose[a_vol] = ReadAll(df_FRIPath(a_vol, false)); };
        m_job->onNewResources = a_onNewResources ? a_onNewResources
                                                 : [this]
        {
            Ensure(1);
            m_bea.InstallResources(m_tapes[1].drive, Resource(1, 0, 0, m_tapes[1].barcode),
                                   tlx::job_MIGRATION, m_bufId, s_migId);
        };
        for (Tape& t : m_tapes)
            t.drive->Close(); // the agent opens what it is handed
        Ensure(0);
        m_bea.InstallResources(m_tapes[0].drive, Resource(1, 0, 0, m_tapes[0].barcode),
                               tlx::job_MIGRATION, m_bufId, s_migId);
        m_bea.Migrate();
        const auto done = m_job->WaitDone(1);
        m_bea.ThreadCounter().WaitAllEnd(30);
        m_job->onNewResources = nullptr;
        return done.empty() ? tlx::i_UNKNOWN : done[0];
    }

    std::vector<Block> Objects(int a_tape) const { return m_scripts[a_tape]->model->GetObjects(0); }
    std::string VolID(int a_tape)
    {
        Ensure(a_tape);
        return m_tapes[a_tape].Vol(1)->GetVolumeID().ToString();
    }

    // Recalls a file into its own disk-buffer file; the blocks delivered.
    Block RecallFile(UInt64_t a_fileId)
    {
        for (int t = 0; t < 2; ++t)
        {
            const int at = BlockWith(Objects(t), rec_FileHdr_c, a_fileId);
            if (at < 0)
                continue;
            m_bufId += 100;
            m_job->onNewResources = [this, a_fileId] { Give(1, 3, UInt32_t(a_fileId)); };
            m_bea.SetAborted(false);
            const zyn_Error e = RunRecall(t, UInt32_t(at), UInt32_t(a_fileId));
            m_job->onNewResources = nullptr;
            EXPECT_EQ(e.GetError(), 0) << "file " << a_fileId << ": " << e;
            return ReadAll(DiskBuffer());
        }
        ADD_FAILURE() << "file " << a_fileId << " is on no tape";
        return {};
    }

    std::map<std::string, Block> m_friAtClose;
};

// True while a file descriptor of this process refers to a_path.
bool OpenHere(const std::string& a_path)
{
    char real[PATH_MAX];
    if (::realpath(a_path.c_str(), real) == nullptr)
        return false;
    DIR* d = ::opendir("/proc/self/fd");
    if (d == nullptr)
        return false;
    bool open = false;
    while (dirent* e = ::readdir(d))
    {
        char target[PATH_MAX];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
        if (n > 0 && std::string(target, size_t(n)) == real)
            open = true;
    }
    ::closedir(d);
    return open;
}

class MigrationAtTheEnd : public MigrationAgent
{
protected:
    bool Queuing() const override { return QueuedCase(GetParam()); }
    void SetUp() override
    {
        MigrationAgent::SetUp();
        if (!Queuing() || !m_scripts[0])
            return;
        // The capacity asked for in front of the first set waits until the disk buffer's reader
        // has read it all and let it go: the sets then hold as many blocks as they may, and the
        // first runs past the early warning.
        std::shared_ptr<scsi_TapeModel> model = m_scripts[0]->model;
        m_scripts[0]->dev->SetHandler(
            [this, model](const scsi_Request& a_req, scsi_Reply& a_reply)
            {
                if (a_req.cdb[0] == 0x4D)
                {
                    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                    while (OpenHere(DiskBuffer()) && std::chrono::steady_clock::now() < end)
                        std::this_thread::yield();
                    EXPECT_FALSE(OpenHere(DiskBuffer()))
                        << "the disk buffer was never read to its end";
                }
                return model->Answer(a_req, a_reply);
            });
    }
    scsi_TapeModel::Options ScriptOptions(int a_tape) const override
    {
        scsi_TapeModel::Options o = TapeAgent::ScriptOptions(a_tape);
        o.partitionsMB = {Queuing() ? 600u : 64u};
        if (a_tape == 0)
        {
            o.endBytes = CaseOf(GetParam()).endBytes;
            o.warningBytes = CaseOf(GetParam()).warningBytes;
        }
        return o;
    }
};

class ClosedTape : public MigrationAgent
{
protected:
    // Tape 0 holds one migration and is closed by hand, with a close-time record behind the
    // close's file mark as earlier versions wrote it (a_record) or in today's layout.
    void CloseTape0(bool a_record)
    {
        bea_Volume* v = m_tapes[0].Vol(1);
        df_FRI fri(m_part, m_pool, s_block, false, v->GetVolumeID());
        const std::vector<Block> mig = MigrationBlocks(900, {{1, 5000}, {2, 40000}});
        WriteMigration(v, fri, 900, mig, 0, mig.size(), true);
        if (!a_record)
        {
            CloseByHand(m_tapes[0].Medium(), v, false);
            return;
        }
        Block fri0 = ReadAll(df_FRIPath(v->GetVolumeID().ToString(), false));
        v->WriteFileMarks(1);
        Block vct(s_block, 0);
        df_Packer::WriteRecVCT(s_recordTime, vct.data(), s_block);
        v->Write(vct.data());
        for (size_t off = 0; off + s_block <= fri0.size(); off += s_block)
            v->Write(fri0.data() + off);
        v->Flush();
    }
    // A migration handed the closed tape 0: it asks for another medium and writes there; the
    // close times reported full.
    std::vector<tlx::i_Time_t> MigrateOverTheClosedTape()
    {
        Ensure(0);
        m_tapes[0].Vol(1)->SeekEOD();
        const UInt64_t end0 = m_tapes[0].Vol(1)->GetPosition();
        s_rm->catalogueCloseTime = s_catalogueTime;
        const std::vector<Block> mig = MigrationBlocks(s_migId, {{21, 3000}, {22, 50000}});
        EXPECT_EQ(Migrate(mig), tlx::i_SUCCEDED);
        EXPECT_EQ(m_job->NewResources(), 1u);
        Ensure(0);
        m_tapes[0].Vol(1)->SeekEOD();
        EXPECT_EQ(m_tapes[0].Vol(1)->GetPosition(), end0) << "nothing written to the closed tape";
        Ensure(1);
        m_tapes[1].Medium()->ChangeVolume(1, 0);
        m_tapes[1].Vol(1)->SeekEOD();
        EXPECT_EQ(m_tapes[1].Vol(1)->GetPosition(), 3 + mig.size());
        return s_rm->CloseTimes();
    }
    static constexpr tlx::i_Time_t s_catalogueTime = 1700000123;
    static constexpr UInt64_t s_recordTime = 1765000000;
};

// A block as the migration put it on a volume: the disk-buffer block stamped with the volume.
Block Stamped(Block a_block, const std::string& a_vol)
{
    cmn_UUID_t id;
    id.Parse(a_vol.c_str());
    std::memcpy(a_block.data() + 32, id.GetBytes(), 16);
    return a_block;
}

// The blocks of a file in a migration, from the block with its header to the one with its end.

const std::vector<std::pair<UInt64_t, size_t>> s_files = {
    {11, 1000}, {12, 200000}, {13, 9000}, {14, 160000}, {15, 4000}};

} // namespace

// One table (s_cases): where the first tape ends decides what the migration leaves.
TEST_P(MigrationAtTheEnd, EndOfTheFirstTape)
{
    const Case& c = CaseOf(GetParam());
    const UInt64_t k = s_k;
    const std::vector<Block> mig = MigrationBlocks(s_migId, s_files);
    ASSERT_GE(mig.size(), 10u);
    const std::string vol0 = VolID(0), vol1 = VolID(1);
    const tlx::i_CompletionStatus_e st = Migrate(mig);
    EXPECT_EQ(st == tlx::i_SUCCEDED, c.success) << st;
    EXPECT_EQ(st, c.status);

    // First tape: header, reserved block, file mark, the data blocks, then the close.
    const std::vector<Block> t0 = Objects(0);
    ASSERT_GE(t0.size(), 3 + k);
    EXPECT_TRUE(t0[2].empty());
    for (UInt64_t i = 0; i < k; ++i)
        EXPECT_TRUE(t0[3 + i] == Stamped(mig[i], vol0)) << "block " << i;
    const bool markFits = c.endBytes > s_header + k * s_block;
    ASSERT_EQ(t0.size() > 3 + k, markFits) << t0.size();
    std::vector<Block> friOnTape;
    if (markFits)
    {
        EXPECT_TRUE(t0[3 + k].empty()) << "the close's file mark follows the data";
        friOnTape.assign(t0.begin() + long(4 + k), t0.end());
    }
    ASSERT_EQ(m_friAtClose.count(vol0), 1u);
    const Block& friAtClose = m_friAtClose[vol0];
    ASSERT_FALSE(friAtClose.empty());
    const bool friKept = cmn_File(cmn_Path(df_FRIPath(vol0, false))).Exists();
    if (c.friOnTape)
    {
        // The close's FRI, read back, is the on-disk one (stamped); the disk copy is gone.
        ASSERT_EQ(friOnTape.size() * s_block, friAtClose.size());
        for (size_t i = 0; i < friOnTape.size(); ++i)
        {
            const Block disk(friAtClose.begin() + long(i * s_block),
                             friAtClose.begin() + long((i + 1) * s_block));
            EXPECT_TRUE(friOnTape[i] == Stamped(disk, vol0)) << "FRI block " << i;
        }
        EXPECT_FALSE(friKept);
    }
    else
    {
        EXPECT_TRUE(friOnTape.empty());
        EXPECT_TRUE(friKept) << "unwritten FRI stays on disk";
        EXPECT_EQ(ReadAll(df_FRIPath(vol0, false)), friAtClose);
    }

    if (c.success)
    {
        // Every counted block is on some tape: the rest behind the continuation block.
        EXPECT_EQ(m_job->NewResources(), 1u);
        const std::vector<Block> t1 = Objects(1);
        ASSERT_EQ(t1.size(), 3 + 1 + mig.size() - k);
        for (size_t i = k; i < mig.size(); ++i)
            EXPECT_TRUE(t1[4 + i - k] == Stamped(mig[i], vol1)) << "block " << i;
        for (const auto& f : s_files)
            ExpectSameBlocks(RecallFile(f.first), FileBlocks(mig, f.first), f.first);
    }
    else
    {
        // The refused block is counted nowhere: the kept FRI describes the tape to its end.
        EXPECT_EQ(m_job->NewResources(), 0u);
        EXPECT_EQ(Objects(1).size(), 3u);
        EXPECT_EQ(CheckAtTheEnd(), 0);
    }
}

// The job aborts while the agent waits for the next tape: the first tape is closed as at any
// change, nothing reaches the second, and the job hears i_ABORTED.
class AbortAtTheEnd : public MigrationAtTheEnd
{
};

TEST_P(AbortAtTheEnd, AnAbortDuringTheChangeOfTapeEndsAborted)
{
    const std::vector<Block> mig = MigrationBlocks(s_migId, s_files);
    const std::string vol0 = VolID(0);
    EXPECT_EQ(Migrate(mig, [this] { m_bea.AbortJob(); }), tlx::i_ABORTED);
    EXPECT_EQ(m_job->NewResources(), 1u);
    EXPECT_EQ(Objects(1).size(), 3u);
    const std::vector<Block> t0 = Objects(0);
    ASSERT_GT(t0.size(), 3 + s_k);
    EXPECT_TRUE(t0[3 + s_k].empty()) << "the close's file mark follows the data";
}

// The cases whose first tape ends with a change of tape.
INSTANTIATE_TEST_SUITE_P(Script, AbortAtTheEnd,
                         ::testing::Values("RoomForTheClose", "FRIAtTheHardEnd",
                                           "RoomForTheClose_queue", "FRIAtTheHardEnd_queue"),
                         [](const ::testing::TestParamInfo<std::string>& a_info)
                         { return a_info.param; });

INSTANTIATE_TEST_SUITE_P(Script, MigrationAtTheEnd,
                         ::testing::Values("RoomForTheClose", "DataBlockAtTheHardEnd",
                                           "FRIAtTheHardEnd", "RoomForTheClose_queue",
                                           "DataBlockAtTheHardEnd_queue", "FRIAtTheHardEnd_queue"),
                         [](const ::testing::TestParamInfo<std::string>& a_info)
                         { return a_info.param; });

// Today's layout keeps no close time on the tape: the catalogue's stays.
TEST_P(ClosedTape, WithoutCloseTimeRecordIsReportedFullKeepingTheCatalogueCloseTime)
{
    CloseTape0(false);
    EXPECT_EQ(MigrateOverTheClosedTape(), std::vector<tlx::i_Time_t>{s_catalogueTime});
}

// A tape closed by an earlier version: the close-time record gives the time.
TEST_P(ClosedTape, WithCloseTimeRecordIsReportedFullWithItsTime)
{
    CloseTape0(true);
    EXPECT_EQ(MigrateOverTheClosedTape(), std::vector<tlx::i_Time_t>{tlx::i_Time_t(s_recordTime)});
}

INSTANTIATE_TEST_SUITE_P(Tapes, ClosedTape, ::testing::Values("tgt", "script"));

namespace
{

class TapeSizes : public TapeAgent
{
protected:
    scsi_TapeModel::Options ScriptOptions(int a_tape) const override
    {
        scsi_TapeModel::Options o = TapeAgent::ScriptOptions(a_tape);
        o.partitionsMB = {600, 64};
        return o;
    }
};

} // namespace

// The device layer keeps volume sizes in KB; the servant reports MB.
TEST_P(TapeSizes, VolumeSizesAreReportedInMB)
{
    Give(0, 0, 0, tlx::job_MIGRATION);
    tlx::i_VolSizes_t_var sizes = m_bea.GetVolumeSizes();
    ASSERT_EQ(sizes->length(), 2u);
    EXPECT_EQ(sizes[0], 600u);
    EXPECT_EQ(sizes[1], 64u);
    tlx::i_VolInfo_t_var info = m_bea.GetVolInfo(1);
    EXPECT_EQ(info->size, 600u);
}

INSTANTIATE_TEST_SUITE_P(Script, TapeSizes, ::testing::Values("script"));

namespace
{

// Another initiator takes tape 0's reservation in the middle of the migration.
class MigrationLosesTheDrive : public MigrationAgent
{
protected:
    scsi_TapeModel::Options ScriptOptions(int a_tape) const override
    {
        scsi_TapeModel::Options o = TapeAgent::ScriptOptions(a_tape);
        if (a_tape == 0)
            o.reservationLostAfterWrites = 4;
        return o;
    }
};

} // namespace

// RESERVATION CONFLICT in the middle of a migration stops it with an error the job hears; no
// other tape is asked for and the drive is not reported broken.
TEST_P(MigrationLosesTheDrive, ReservationConflictMidwayFailsTheJob)
{
    const std::vector<Block> mig = MigrationBlocks(s_migId, {{1, 300000}, {2, 400000}});
    ASSERT_GE(mig.size(), 6u);
    const tlx::i_CompletionStatus_e st = Migrate(mig);
    EXPECT_NE(st, tlx::i_SUCCEDED);
    EXPECT_NE(st, tlx::i_HW_ERROR);
    EXPECT_EQ(m_job->NewResources(), 0u) << "the conflict is no end of the tape";
    EXPECT_LT(Objects(0).size(), 3 + mig.size());
    EXPECT_TRUE(Objects(1).size() <= 3u) << "nothing written to another tape";
}

INSTANTIATE_TEST_SUITE_P(Script, MigrationLosesTheDrive, ::testing::Values("script"));

namespace
{

// A UDO drive (scripted model) that refuses a data write with LBA out of range.
class RefusedDAWrite : public MigrationAgent
{
protected:
    void SetUp() override
    {
        MigrationAgent::SetUp();
        scsi_DiskModel::Options o;
        m_udo = std::make_unique<ScriptedDisk>("udo-refuse-" + std::to_string(::getpid()), o);
        m_udoDrive.reset(bea_Drive::CreateDrive(6));
        m_udoDrive->Open(m_udo->ID(), true, "UDO001", false);
        bea_Medium* med = m_udoDrive->GetMedium();
        med->SetMediumKey(UInt32_t(s_mediumKey));
        med->ChangeVolume(1, 0);
        bea_VolInfo_t vi = bea_test::NewVolInfo(s_block);
        vi.poolID = m_pool;
        vi.partID = m_part;
        med->GetVolume(1)->Init(vi);
        med->GetVolume(1)->ReadVolInfoFromHeader();
    }
    void TearDown() override
    {
        if (m_udoDrive && m_udoDrive->GetMedium() != nullptr)
            m_udoDrive->Close();
        MigrationAgent::TearDown();
    }
    std::unique_ptr<ScriptedDisk> m_udo;
    std::shared_ptr<bea_Drive> m_udoDrive;
};

} // namespace

// LBA out of range on a data write: the block is not on the side and counted nowhere. The job
// ends with an error without asking for another medium; the close finds the on-disk FRI in line
// with the side (no rebuild) and writes it right behind the three blocks that are there.
TEST_P(RefusedDAWrite, LBAOutOfRangeOnADataWriteIsNotCounted)
{
    const std::vector<Block> mig = MigrationBlocks(s_migId, s_files);
    {
        std::ofstream f(DiskBuffer(), std::ios::binary);
        for (const Block& b : mig)
            f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    }
    // The data blocks are WRITE(12)s of 16 sectors; the fourth is refused.
    m_udo->dev->Fail({0xAA}, 0x05, 0x21, 0x00, 3, 1);
    m_job->onNewResources = [this] { m_bea.AbortJob(); };
    log_EventCapture events;
    tlx::i_Resource_t res = Resource(1, 0, 0, "UDO001");
    res.mediumFamily = ::mf_UDO;
    m_bea.InstallResources(m_udoDrive, res, tlx::job_MIGRATION, m_bufId, s_migId);
    m_bea.Migrate();
    const auto done = m_job->WaitDone(1);
    m_bea.ThreadCounter().WaitAllEnd(30);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_NE(done[0], tlx::i_SUCCEDED);
    EXPECT_EQ(m_job->NewResources(), 0u) << "no change of medium after a refused block";
    for (const log_Event& e : events.Events())
        EXPECT_EQ(e.text.find("FRI corruption detected"), std::string::npos) << e.text;

    m_udoDrive->Open(m_udo->ID(), true, "UDO001", false); // the release closed it
    bea_Medium* med = m_udoDrive->GetMedium();
    med->ChangeVolume(1, 0);
    bea_Volume* side = med->GetCurrentVolume();
    side->ReadVolInfoFromHeader();
    EXPECT_TRUE(side->IsClosed());
    ASSERT_TRUE(side->SeekFRI());
    EXPECT_EQ(side->GetPosition(), side->GetDataBeginPos() + 3 * (s_block / 2048));
}

INSTANTIATE_TEST_SUITE_P(Script, RefusedDAWrite, ::testing::Values("script"));

namespace
{

// Tapes with room: the capacity check runs every block only on the last 100 MB.
class MigrationStream : public MigrationAgent
{
protected:
    scsi_TapeModel::Options ScriptOptions(int a_tape) const override
    {
        scsi_TapeModel::Options o = TapeAgent::ScriptOptions(a_tape);
        o.partitionsMB = {600};
        return o;
    }
};

// A data block's WRITE (fixed-block bit clear).
bool IsDataWrite(const std::vector<std::uint8_t>& a_cdb)
{
    return a_cdb.at(0) == 0x0A && a_cdb.at(1) == 0;
}

// WRITE FILEMARKS with a count of 0: the flush.
bool IsFlush(const std::vector<std::uint8_t>& a_cdb)
{
    return a_cdb.at(0) == 0x10 && a_cdb.at(2) == 0 && a_cdb.at(3) == 0 && a_cdb.at(4) == 0;
}

} // namespace

// The stream of data blocks sends the drive nothing but the blocks: any further command per
// block (a position query, a log page) is a round trip that the tape's rate pays for.
TEST_P(MigrationStream, WritesItsBlocksWithoutACommandBetweenThem)
{
    const std::vector<Block> mig = MigrationBlocks(s_migId, {{41, 1000}, {42, 40 * s_block}});
    ASSERT_GE(mig.size(), 40u);
    m_scripts[0]->dev->ClearLog();
    ASSERT_EQ(Migrate(mig), tlx::i_SUCCEDED);
    size_t writes = 0, others = 0;
    bool inData = false;
    for (const auto& cdb : m_scripts[0]->dev->GetCommands())
    {
        const bool write = IsDataWrite(cdb);
        if (write && inData)
            ++writes;
        else if (inData && writes < mig.size() - 1)
            ++others; // a command between two data blocks
        inData = inData || write;
    }
    EXPECT_GE(writes, mig.size() - 1);
    EXPECT_LE(others, 2u);
}

// The disk buffer's blocks are checked on the reader's thread: a damaged one still ends the
// migration with a data error before it reaches the tape, and the blocks before it are written.
TEST_P(MigrationStream, ADamagedDiskBufferBlockNeverReachesTheTape)
{
    std::vector<Block> mig = MigrationBlocks(s_migId, {{41, 1000}, {42, 12 * s_block}});
    ASSERT_GE(mig.size(), 10u);
    const size_t bad = 6;
    mig[bad][df_BLKHDR_SIZE_c + 100] ^= 0x5a; // the payload no longer matches its checksum
    m_scripts[0]->dev->ClearLog();
    EXPECT_EQ(Migrate(mig), tlx::i_DATA_ERROR);
    size_t writes = 0;
    bool seenBad = false;
    for (const auto& cdb : m_scripts[0]->dev->GetCommands())
        writes += IsDataWrite(cdb) ? 1 : 0;
    // A written block carries the volume's UUID (bytes 32-47) where the disk buffer has none.
    auto sameBut = [](const std::vector<std::uint8_t>& a, const Block& b)
    {
        return a.size() == b.size() && std::equal(a.begin(), a.begin() + 32, b.begin()) &&
               std::equal(a.begin() + 48, a.end(), b.begin() + 48);
    };
    for (const auto& data : m_scripts[0]->dev->GetDataOut())
        seenBad = seenBad || sameBut(data, mig[bad]);
    EXPECT_FALSE(seenBad) << "the damaged block was written";
    EXPECT_GE(writes, bad) << "the blocks before the damaged one go to the tape";
    // The kept FRI describes the tape to its end, the cut file left out: the next migration or
    // close takes it as it is.
    EXPECT_EQ(CheckAtTheEnd(), 0);
    std::vector<UInt64_t> listed;
    df_ForEachFRIRecord(df_FRIPath(VolID(0), false), s_block,
                        [&](uint32_t a_type, const uint8_t* a_body, uint32_t)
                        {
                            if (a_type == rec_FRIFile_c)
                                listed.push_back(df_Get64(a_body));
                        });
    EXPECT_EQ(listed, (std::vector<UInt64_t>{41}));
}

// What the drive is handed is final: every data block reaches the tape as the disk buffer holds
// it, stamped with the volume's UUID and nothing else changed, in order, also when the pool's
// blocks are reused many times over while the reader runs ahead.
TEST_P(MigrationStream, EveryBlockReachesTheTapeAsTheDiskBufferHoldsIt)
{
    const std::vector<Block> mig =
        MigrationBlocks(s_migId, {{41, 1000}, {42, 150 * s_block}, {43, 5000}});
    ASSERT_GE(mig.size(), 4 * df_DISKBUF_BLOCKS_c);
    m_scripts[0]->dev->ClearLog();
    ASSERT_EQ(Migrate(mig), tlx::i_SUCCEDED);
    const cmn_UUID_t vol(VolID(0));
    std::vector<Block> expected = mig;
    for (Block& b : expected)
        std::memcpy(b.data() + 32, vol.GetBytes(), 16);
    std::vector<Block> written;
    for (const auto& data : m_scripts[0]->dev->GetDataOut())
    {
        if (data.size() == s_block)
            written.emplace_back(data.begin(), data.end());
    }
    const auto first = std::find(written.begin(), written.end(), expected.front());
    ASSERT_NE(first, written.end()) << "the first block was not written as it is";
    ASSERT_GE(size_t(written.end() - first), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_TRUE(first[std::ptrdiff_t(i)] == expected[i]) << "block " << i;
}

// Data without an on-disk FRI: the migration rebuilds the FRI from the tape first. A rebuild
// whose READ inside the data is refused fails the migration before it writes: it would write
// where the failed read left the tape, over the earlier migration, or behind data no FRI lists.
TEST_P(MigrationStream, AFailedRebuildOfTheFRIFailsTheMigrationUnwritten)
{
    const std::vector<Block> first = MigrationBlocks(s_migId, {{51, 1000}, {52, 3 * s_block}});
    ASSERT_EQ(Migrate(first), tlx::i_SUCCEDED);
    const std::vector<Block> before = Objects(0);
    ASSERT_GE(before.size(), 3 + first.size());
    ASSERT_EQ(::unlink(df_FRIPath(VolID(0), false).c_str()), 0);
    const std::shared_ptr<scsi_FaultPlan> plan =
        scsi_FaultPlan::Install(m_scripts[0]->model, *m_scripts[0]->dev);
    // The header's reads, then the rebuild's read of the second data block (object 4).
    plan->Arm(4, flt_MEDIUM_ERROR, 0x08);
    m_job->Reset();
    const tlx::i_CompletionStatus_e st =
        Migrate(MigrationBlocks(s_migId + 1, {{53, 1000}, {54, 2 * s_block}}));
    EXPECT_TRUE(plan->GetOutcome().fired);
    plan->Disarm();
    EXPECT_NE(st, tlx::i_SUCCEDED);
    EXPECT_TRUE(Objects(0) == before) << "the tape changed";
}

// A usage report that a resource manager shutting down has recorded and answered with 10009
// stops the migration there: no data block goes to the tape behind it, and the job hears that it
// was aborted.
TEST_P(MigrationStream, AUsageReportAnsweredAsShuttingDownStopsTheMigration)
{
    std::vector<std::pair<UInt64_t, size_t>> files;
    // Many small files: their FRI fills blocks, and every eighth full one flushes and reports
    // midway.
    for (UInt64_t id = 41; id < 6041; ++id)
        files.push_back({id, 100});
    const std::vector<Block> mig = MigrationBlocks(s_migId, files);
    std::atomic<unsigned> reports{0};
    std::atomic<size_t> atFirst{0};
    s_rm->onUsage = [&]
    {
        if (reports++ == 0)
            atFirst = Objects(0).size();
        throw zyn_Error(ie_NOT_RUNNING, "The resource manager shuts down.", false);
    };
    EXPECT_EQ(Migrate(mig), tlx::i_ABORTED);
    ASSERT_GT(reports.load(), 0u);
    EXPECT_LT(atFirst.load(), 3 + mig.size()) << "no usage report before the end of the data";
    EXPECT_EQ(Objects(0).size(), atFirst.load()) << "written behind the refused report";
    EXPECT_EQ(m_job->NewResources(), 0u);
}

// Small files fill FRI blocks as they go: the tape is flushed, and the volume's use reported,
// once per s_friBlocksPerFlush of them, not per block; the on-disk FRI holds them all at the end.
TEST_P(MigrationStream, SmallFilesFlushOncePerSetOfFRIBlocks)
{
    std::vector<std::pair<UInt64_t, size_t>> files;
    for (UInt64_t id = 41; id < 9041; ++id)
        files.push_back({id, 100});
    const std::vector<Block> mig = MigrationBlocks(s_migId, files);
    std::atomic<unsigned> reports{0};
    s_rm->onUsage = [&] { ++reports; };
    m_scripts[0]->dev->ClearLog();
    ASSERT_EQ(Migrate(mig), tlx::i_SUCCEDED);
    // WRITE FILEMARKS 0 behind the first data block: those while writing and the end's.
    size_t written = 0, flushes = 0;
    for (const auto& cdb : m_scripts[0]->dev->GetCommands())
    {
        if (IsDataWrite(cdb))
            ++written;
        else if (IsFlush(cdb) && written > 0)
            ++flushes;
    }
    EXPECT_EQ(written, mig.size());
    size_t listed = 0;
    df_ForEachFRIRecord(df_FRIPath(VolID(0), false), s_block,
                        [&](uint32_t a_type, const uint8_t*, uint32_t)
                        { listed += a_type == rec_FRIFile_c ? 1 : 0; });
    EXPECT_EQ(listed, files.size());
    const std::ifstream::pos_type friBytes =
        std::ifstream(df_FRIPath(VolID(0), false), std::ios::binary | std::ios::ate).tellg();
    const size_t friBlocks = size_t(friBytes) / s_block;
    ASSERT_GE(friBlocks, 2 * bea_TapeVolume::s_friBlocksPerFlush);
    EXPECT_GE(flushes, 2u) << "no flush while writing";
    EXPECT_LE(flushes, friBlocks / bea_TapeVolume::s_friBlocksPerFlush + 1);
    EXPECT_EQ(reports.load(), flushes + 1)
        << "a usage report per flush, and the thread's at its end";
}

// A migration of small files that fails while FRI blocks wait in memory for the next flush: the
// end of its part flushes the tape and commits them, so the on-disk FRI names every file whose
// end reached the tape and no other, and the volume's check takes it.
TEST_P(MigrationStream, AFailureWithFRIBlocksWaitingCommitsThemBehindAFlush)
{
    std::vector<std::pair<UInt64_t, size_t>> files;
    for (UInt64_t id = 41; id < 9041; ++id)
        files.push_back({id, 100});
    std::vector<Block> mig = MigrationBlocks(s_migId, files);
    // Behind the first flush (8 FRI blocks of about 4 data blocks each), before the second.
    const size_t bad = 50;
    ASSERT_GT(mig.size(), 64u);
    size_t ended = 0;
    df_RecParser parser;
    for (size_t i = 0; i < bad; ++i)
    {
        parser.SetBlock(mig[i].data(), i);
        for (df_BlockItem_t it = parser.Next(); it.kind != df_BlockItem_t::ik_END;
             it = parser.Next())
            ended += it.kind == df_BlockItem_t::ik_RECORD && it.type == rec_FileEnd_c ? 1 : 0;
    }
    mig[bad][df_BLKHDR_SIZE_c + 100] ^= 0x5a; // the payload no longer matches its checksum
    m_scripts[0]->dev->ClearLog();
    EXPECT_EQ(Migrate(mig), tlx::i_DATA_ERROR);
    size_t flushes = 0;
    for (const auto& cdb : m_scripts[0]->dev->GetCommands())
        flushes += IsFlush(cdb) ? 1 : 0;
    EXPECT_GE(flushes, 2u) << "one while writing, and the failed part's";
    std::vector<UInt64_t> listed;
    df_ForEachFRIRecord(df_FRIPath(VolID(0), false), s_block,
                        [&](uint32_t a_type, const uint8_t* a_body, uint32_t)
                        {
                            if (a_type == rec_FRIFile_c)
                                listed.push_back(df_Get64(a_body));
                        });
    ASSERT_EQ(listed.size(), ended);
    for (size_t i = 0; i < listed.size(); ++i)
        EXPECT_EQ(listed[i], 41 + i);
    EXPECT_EQ(CheckAtTheEnd(), 0);
}

INSTANTIATE_TEST_SUITE_P(Script, MigrationStream, ::testing::Values("script", "queue"));

namespace
{

// Tapes that take several commands at once, each ending its own way: tape 0 in an early-warning
// zone (from data block 8) before its hard end (behind data block 11), tape 1 at a hard end
// behind data block 5 without a warning, tape 2 with room.
class QueuedWrites : public MigrationAgent
{
protected:
    scsi_TapeModel::Options ScriptOptions(int a_tape) const override
    {
        scsi_TapeModel::Options o = TapeAgent::ScriptOptions(a_tape);
        o.partitionsMB = {64};
        if (a_tape == 0)
        {
            o.endBytes = s_header + 12 * s_block;
            o.warningBytes = 4 * s_block - 1;
        }
        else if (a_tape == 1)
        {
            o.endBytes = s_header + 6 * s_block;
            o.warningBytes = 0;
        }
        return o;
    }

    static Block Numbered(unsigned a_n)
    {
        Block b(s_block, UInt8_t(0x40 + a_n));
        b[0] = UInt8_t(a_n);
        return b;
    }
    // A set of 8 blocks numbered from a_first, and where they are.
    static std::vector<Block> Set(unsigned a_first)
    {
        std::vector<Block> set;
        for (unsigned i = 0; i < 8; ++i)
            set.push_back(Numbered(a_first + i));
        return set;
    }
    static std::vector<const UInt8_t*> Pointers(const std::vector<Block>& a_set)
    {
        std::vector<const UInt8_t*> bufs;
        for (const Block& b : a_set)
            bufs.push_back(b.data());
        return bufs;
    }

    // The data start of tape a_tape, which holds data blocks 0 .. a_n - 1 (an end of medium
    // on the way is the tape's).
    UInt64_t Fill(int a_tape, unsigned a_n)
    {
        bea_Volume* v = m_tapes[a_tape].Vol(1);
        v->SeekEOD();
        const UInt64_t start = v->GetPosition();
        for (unsigned i = 0; i < a_n; ++i)
        {
            const Block b = Numbered(i);
            try
            {
                v->Write(b.data());
            }
            catch (const zyn_Error& e)
            {
                if (e.GetError() != ie_MEDIUM_EOM)
                    throw;
            }
        }
        return start;
    }
};

int CodeOfFailure(const std::exception_ptr& a_failure)
{
    if (!a_failure)
        return 0;
    try
    {
        std::rethrow_exception(a_failure);
    }
    catch (const zyn_Error& e)
    {
        return e.GetError();
    }
    catch (...)
    {
        return -2;
    }
}

// Writes a set of 8 at once: the blocks counted, a_code the failure expected behind them (-1:
// raised, none counted).
unsigned PutSet(bea_Volume* a_v, const std::vector<const UInt8_t*>& a_bufs, int a_code)
{
    std::exception_ptr failure;
    if (a_code < 0)
    {
        EXPECT_THROW(a_v->WriteBlocks(a_bufs.data(), 8, failure), zyn_Error);
        return 0;
    }
    const unsigned counted = a_v->WriteBlocks(a_bufs.data(), 8, failure);
    EXPECT_EQ(CodeOfFailure(failure), a_code);
    return counted;
}

} // namespace

// WRITEs handed to the drive at once: only what the drive confirmed counts (a block written into
// the early warning too), and the tape goes back right behind it although the drive ran the WRITEs
// behind the one that stopped the set, so the next write lands there and nothing of theirs stays.
TEST_P(QueuedWrites, OnlyTheConfirmedBlocksCountAndTheTapeGoesBackBehindThem)
{
    const std::vector<std::uint8_t> mediumError = scsi_ScriptedDevice::Sense(0x03, 0x0C, 0x00);
    const std::vector<std::uint8_t> lowSpares = scsi_ScriptedDevice::Sense(0x01, 0x32, 0x80);
    // End of medium whose information field says the whole block was not transferred.
    const std::vector<std::uint8_t> notTransferred =
        scsi_ScriptedDevice::Sense(0x00, 0x00, 0x02, 0x40, s_block);
    const struct
    {
        const char* what;
        int tape;
        unsigned from;   // data block the set of 8 begins with
        unsigned failAt; // WRITE of the set failing by script (0: none)
        bool busy;       // ... with a busy drive, else with the sense below
        const std::vector<std::uint8_t>* sense;
        unsigned counted; // blocks on the medium
        int code;         // the failure behind them (-1: raised, nothing counted)
    } cases[] = {
        // In descending order per tape: each needs the blocks in front of its start.
        {"the first block beyond the hard end", 0, 12, 0, false, nullptr, 0, -1},
        {"the first block in the warning, the next at the hard end", 0, 11, 0, false, nullptr, 1,
         ie_MEDIUM_EOM},
        {"the first block in the warning", 0, 10, 0, false, nullptr, 1, ie_MEDIUM_EOM},
        {"the warning inside the set", 0, 4, 0, false, nullptr, 5, ie_MEDIUM_EOM},
        {"the hard end inside the set", 1, 2, 0, false, nullptr, 4, ie_MEDIUM_OVERFLOW},
        {"low spares at the last WRITE (the block written)", 2, 10, 8, false, &lowSpares, 8,
         ie_SCSI_LOW_SPARES},
        {"an end of medium that transferred nothing", 2, 8, 4, false, &notTransferred, 3,
         ie_MEDIUM_OVERFLOW},
        {"a medium error at the first WRITE", 2, 6, 1, false, &mediumError, 0, -1},
        {"a medium error inside the set", 2, 4, 3, false, &mediumError, 2, ie_SCSI_MEDERR},
        {"a busy drive inside the set", 2, 2, 3, true, nullptr, 2, 0},
    };
    const UInt64_t start[3] = {Fill(0, 12), Fill(1, 6), Fill(2, 12)};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        bea_Volume* v = m_tapes[c.tape].Vol(1);
        scsi_ScriptedDevice& dev = *m_scripts[c.tape]->dev;
        const UInt64_t at = start[c.tape] + c.from;
        // The block in front of the set read: the volume knows it again should the set lose
        // the position.
        v->SeekPosition(at - 1);
        Block front(s_block);
        v->Read(front.data());
        if (c.failAt != 0 && c.sense == &lowSpares)
        {
            // The drive writes the block and then reports its spare area low.
            std::shared_ptr<scsi_TapeModel> model = m_scripts[c.tape]->model;
            auto writes = std::make_shared<unsigned>(0);
            const unsigned failAt = c.failAt;
            dev.SetHandler(
                [model, writes, failAt, lowSpares](const scsi_Request& a_req, scsi_Reply& a_reply)
                {
                    const bool answered = model->Answer(a_req, a_reply);
                    if (a_req.cdb[0] == 0x0A && ++*writes == failAt)
                    {
                        a_reply.status = st_CHECK_CONDITION;
                        std::memcpy(a_reply.sense, lowSpares.data(), lowSpares.size());
                        a_reply.senseLength = std::uint32_t(lowSpares.size());
                    }
                    return answered;
                });
        }
        else if (c.failAt != 0)
        {
            scsi_ScriptedDevice::Rule r;
            r.match = {0x0A};
            r.skip = c.failAt - 1;
            r.times = 1;
            if (c.busy)
                r.status = st_BUSY;
            else
            {
                r.status = st_CHECK_CONDITION;
                r.sense = *c.sense;
            }
            dev.Add(r);
        }
        dev.ClearLog();
        const std::vector<Block> set = Set(100 + c.from);
        const std::vector<const UInt8_t*> bufs = Pointers(set);
        unsigned counted = PutSet(v, bufs, c.code);
        if (c.code >= 0)
        {
            EXPECT_EQ(counted, c.counted);
        }
        EXPECT_EQ(v->GetCalcPosition(), at + counted);
        EXPECT_EQ(v->GetPosition(), at + counted) << "not put back behind the confirmed blocks";
        EXPECT_EQ(Objects(c.tape).size(), at + counted) << "the data does not end behind them";
        size_t writes = 0, locates = 0;
        for (const auto& cdb : dev.GetCommands())
        {
            writes += cdb.at(0) == 0x0A ? 1 : 0;
            locates += cdb.at(0) == 0x2B ? 1 : 0;
        }
        EXPECT_EQ(writes, 8u) << "the drive runs the whole set";
        // The rest of a set stopped by a busy drive goes again, into the place it was meant for.
        if (c.busy)
        {
            std::exception_ptr again;
            EXPECT_EQ(v->WriteBlocks(bufs.data() + counted, 8 - counted, again), 8 - counted);
            EXPECT_FALSE(again);
            counted = 8;
        }
        // A block written next lands right behind the counted ones and ends the tape's data.
        const Block next = Numbered(200);
        bool nextKept = true;
        try
        {
            v->Write(next.data());
        }
        catch (const zyn_Error& e)
        {
            nextKept = e.GetError() == ie_MEDIUM_EOM;
        }
        const std::vector<Block> objects = Objects(c.tape);
        ASSERT_EQ(objects.size(), at + counted + (nextKept ? 1 : 0))
            << "blocks of the set left behind";
        for (unsigned i = 0; i < counted; ++i)
            EXPECT_TRUE(objects[at + i] == set[i]) << "block " << i;
        if (nextKept)
        {
            EXPECT_TRUE(objects.back() == next);
        }
        EXPECT_GE(locates, c.counted < 8 || c.code > 0 ? 1u : 0u);
    }
}

// A LOCATE back that fails after a failure inside a set: the set's own failure decides (an early
// warning stays one, so the migration changes the volume), the put-back's rides on it, and the
// volume writes nothing until it found its position on the tape again.
TEST_P(QueuedWrites, AFailedPutBackKeepsTheFirstFailureAndThePositionMustBeFoundAgain)
{
    for (const bool foundAgain : {true, false})
    {
        SCOPED_TRACE(foundAgain ? "found again" : "not found again");
        bea_TapeVolume* v = dynamic_cast<bea_TapeVolume*>(m_tapes[0].Vol(1));
        ASSERT_NE(v, nullptr);
        scsi_ScriptedDevice& dev = *m_scripts[0]->dev;
        const UInt64_t start = Fill(0, 6);
        const UInt64_t at = v->GetCalcPosition();
        scsi_ScriptedDevice::Rule r;
        r.match = {0x2B};
        r.status = st_CHECK_CONDITION;
        r.sense = scsi_ScriptedDevice::Sense(0x04, 0x44, 0x00);
        r.times = foundAgain ? 1 : 3;
        dev.Add(r);
        const std::vector<Block> set = Set(100);
        const std::vector<const UInt8_t*> bufs = Pointers(set);
        std::exception_ptr failure;
        // Data blocks 6 and 7 before the warning, 8 into it.
        EXPECT_EQ(v->WriteBlocks(bufs.data(), 8, failure), 3u);
        EXPECT_EQ(CodeOfFailure(failure), ie_MEDIUM_EOM);
        try
        {
            std::rethrow_exception(failure);
        }
        catch (const zyn_Error& e)
        {
            EXPECT_NE(e.GetFriendly().find("putting the tape back"), std::string::npos)
                << e.GetFriendly();
        }
        EXPECT_TRUE(v->IsPositionUnknown());
        const size_t before = Objects(0).size();
        const Block next = Numbered(200);
        if (foundAgain)
        {
            EXPECT_EQ(CodeOf([&] { v->Write(next.data()); }), ie_MEDIUM_EOM);
            EXPECT_FALSE(v->IsPositionUnknown());
            const std::vector<Block> objects = Objects(0);
            ASSERT_EQ(objects.size(), at + 4);
            for (unsigned i = 0; i < 3; ++i)
                EXPECT_TRUE(objects[at + i] == set[i]) << "block " << i;
            EXPECT_TRUE(objects.back() == next);
        }
        else
        {
            dev.ClearLog();
            EXPECT_EQ(CodeOf([&] { v->Write(next.data()); }), ie_BEA_INVPOS);
            EXPECT_EQ(CodeOf([&] { v->WriteFileMarks(1); }), ie_BEA_INVPOS);
            EXPECT_EQ(Objects(0).size(), before) << "written where the position is not known";
            EXPECT_TRUE(v->IsPositionUnknown());
            for (const auto& c : dev.GetCommands())
                EXPECT_TRUE(c.at(0) != 0x0A && c.at(0) != 0x10) << "written to the drive";
        }
        v->Rewind();
        EXPECT_FALSE(v->IsPositionUnknown());
        // Both runs start from the same tape.
        v->SeekPosition(start);
        v->Erase();
    }
}

// A reset of the drive or a lost session inside a set: what the drive ran behind it ran where
// nobody knows. The set counts what the drive confirmed and hands 14000 behind it, the volume
// writes nothing until it found its position on the tape (the last counted block read back and
// checked), the end of data goes back behind the counted blocks, and the header and every counted
// block stay.
TEST_P(QueuedWrites, AResetOrALostSessionInsideASetLeavesThePositionUnknown)
{
    enum Fault
    {
        f_POWER_ON,
        f_BUS_RESET,
        f_SESSION_LOST
    };
    for (const Fault f : {f_POWER_ON, f_BUS_RESET, f_SESSION_LOST})
    {
        SCOPED_TRACE(int(f));
        bea_TapeVolume* v = dynamic_cast<bea_TapeVolume*>(m_tapes[2].Vol(1));
        ASSERT_NE(v, nullptr);
        scsi_ScriptedDevice& dev = *m_scripts[2]->dev;
        Fill(2, 4);
        const UInt64_t at = v->GetCalcPosition();
        const std::vector<Block> before = Objects(2);
        if (f == f_SESSION_LOST)
        {
            scsi_ScriptedDevice::Rule r;
            r.match = {0x0A};
            r.skip = 3;
            r.times = 1;
            r.transportFail = true;
            r.hostStatus = 1;
            dev.Add(r);
        }
        else
        {
            dev.ResetAt({0x0A}, 3,
                        f == f_POWER_ON ? scsi_ScriptedDevice::rk_POWER_ON
                                        : scsi_ScriptedDevice::rk_BUS_RESET);
        }
        const std::vector<Block> set = Set(100);
        const std::vector<const UInt8_t*> bufs = Pointers(set);
        std::exception_ptr failure;
        EXPECT_EQ(v->WriteBlocks(bufs.data(), 8, failure), 3u) << "the blocks confirmed count";
        EXPECT_EQ(CodeOfFailure(failure), ie_BEA_INVPOS);
        EXPECT_TRUE(v->IsPositionUnknown());
        dev.ClearLog();
        // The next migration positions at the end of data: behind the counted blocks.
        v->SeekEOD();
        EXPECT_FALSE(v->IsPositionUnknown());
        EXPECT_EQ(v->GetCalcPosition(), at + 3);
        const Block next = Numbered(200);
        v->Write(next.data());
        const std::vector<Block> objects = Objects(2);
        ASSERT_EQ(objects.size(), at + 4);
        for (UInt64_t i = 0; i < at; ++i)
            EXPECT_TRUE(objects[i] == before[i]) << "object " << i << " in front of the set";
        for (unsigned i = 0; i < 3; ++i)
            EXPECT_TRUE(objects[at + i] == set[i]) << "block " << i;
        EXPECT_TRUE(objects.back() == next);
        // Nothing was written before the position was found.
        bool located = false;
        for (const auto& c : dev.GetCommands())
        {
            located = located || c.at(0) == 0x2B;
            if (c.at(0) == 0x0A)
            {
                EXPECT_TRUE(located) << "a WRITE before the tape was positioned";
            }
        }
        v->SeekPosition(at);
        v->Erase();
    }
}

// A set that lost the position where the drive went on behind the failed WRITE (an aborted
// command, a block cut short by the end of medium, an early warning whose LOCATE back failed):
// once the position is found on the tape the data end right behind the counted blocks, and the
// position read for the FRI is that one, not where the drive's own WRITEs left it. Without a
// record of the block in front of the set (right after a positioning) its first block goes
// alone, so nothing runs behind it.
TEST_P(QueuedWrites, ASetThatLostThePositionEndsTheDataBehindTheCountedBlocks)
{
    const std::vector<std::uint8_t> aborted = scsi_ScriptedDevice::Sense(0x0B, 0x47, 0x00);
    const std::vector<std::uint8_t> halfWritten =
        scsi_ScriptedDevice::Sense(0x00, 0x00, 0x02, 0x40, s_block / 2);
    const std::vector<std::uint8_t> hardware = scsi_ScriptedDevice::Sense(0x04, 0x44, 0x00);
    const struct
    {
        const char* what;
        int tape;
        bool positioned; // SeekPosition right before the set: no record in front of it
        std::uint8_t op; // the command failing once
        unsigned failAt; // ... the how-manieth of its code
        const std::vector<std::uint8_t>* sense;
        unsigned counted;
        int code; // behind the counted blocks (-1: raised)
    } cases[] = {
        {"an aborted command at the first WRITE", 2, false, 0x0A, 1, &aborted, 0, -1},
        {"an aborted command inside the set", 2, false, 0x0A, 3, &aborted, 2, ie_BEA_INVPOS},
        {"half the first block written at the end of medium", 2, false, 0x0A, 1, &halfWritten, 0,
         -1},
        {"an aborted first WRITE right after a positioning", 2, true, 0x0A, 1, &aborted, 0, -1},
        {"the early warning inside the set, the LOCATE back failing", 0, false, 0x2B, 1, &hardware,
         3, ie_MEDIUM_EOM},
    };
    Fill(0, 6);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        bea_TapeVolume* v = dynamic_cast<bea_TapeVolume*>(m_tapes[c.tape].Vol(1));
        ASSERT_NE(v, nullptr);
        scsi_ScriptedDevice& dev = *m_scripts[c.tape]->dev;
        if (c.tape == 2)
            Fill(2, 2);
        const UInt64_t at = v->GetCalcPosition();
        if (c.positioned)
            v->SeekPosition(at);
        scsi_ScriptedDevice::Rule r;
        r.match = {c.op};
        r.skip = c.failAt - 1;
        r.times = 1;
        r.status = st_CHECK_CONDITION;
        r.sense = *c.sense;
        dev.Add(r);
        const std::vector<Block> set = Set(100);
        const unsigned counted = PutSet(v, Pointers(set), c.code);
        EXPECT_EQ(counted, c.counted);
        if (c.positioned)
        {
            EXPECT_EQ(Objects(c.tape).size(), at) << "WRITEs ran behind the failed first one";
        }
        else
        {
            EXPECT_TRUE(v->IsPositionUnknown());
            EXPECT_EQ(v->GetPosition(), at + counted) << "the position of the drive's own WRITEs";
            EXPECT_FALSE(v->IsPositionUnknown());
            const std::vector<Block> objects = Objects(c.tape);
            EXPECT_EQ(objects.size(), at + counted) << "blocks of the set left behind the data";
            for (unsigned i = 0; i < counted && at + i < objects.size(); ++i)
                EXPECT_TRUE(objects[at + i] == set[i]) << "block " << i;
        }
        v->SeekPosition(at);
        v->Erase();
    }
}

INSTANTIATE_TEST_SUITE_P(Script, QueuedWrites, ::testing::Values("queue"));

namespace
{

// The tapes of tgtd, whose target is killed and started again during a migration.
class TargetRestart : public MigrationAgent
{
protected:
    // The bytes tgtd has written so far (its data to the tape files among them). The size of a
    // tape's file is no count of a migration's writes: a tape written anew from its start keeps
    // the file as long as it was until its writes pass the old end.
    static UInt64_t WrittenByTgtd()
    {
        std::ifstream io("/proc/" + std::to_string(Tgt().tgt.GetPid()) + "/io");
        std::string key;
        UInt64_t value = 0;
        while (io >> key >> value)
            if (key == "wchar:")
                return value;
        return 0;
    }
};

} // namespace

// tgtd killed (SIGKILL) and started again while a migration's sets of WRITEs are out: the job
// hears an error, and the tape reads back whole: its header, then the migration's blocks in order
// up to where it ends, nothing written where the restarted target stood (its beginning).
TEST_P(TargetRestart, ATargetRestartedDuringAMigrationLeavesTheTapeWhole)
{
    const std::vector<Block> mig = MigrationBlocks(s_migId, {{41, 1000}, {42, 500 * s_block}});
    const std::string uuid = VolID(0);
    const UInt64_t before = WrittenByTgtd();
    // The job runs on a thread of its own; tgtd is restarted from this one, which it outlives
    // (tgtd ends with the thread that started it).
    std::atomic<bool> ended{false};
    tlx::i_CompletionStatus_e status = tlx::i_SUCCEDED;
    std::thread job(
        [&]
        {
            status = Migrate(mig);
            ended = true;
        });
    bool restarted = false;
    std::string why;
    // At an observed point: once tgtd has written 60 blocks.
    while (!ended)
    {
        if (WrittenByTgtd() >= before + 60 * UInt64_t(s_block))
        {
            restarted = Tgt().tgt.Restart(&why);
            break;
        }
        std::this_thread::yield();
    }
    job.join();
    ASSERT_TRUE(restarted) << "the migration ended before the target was restarted: " << why;
    EXPECT_NE(status, tlx::i_SUCCEDED) << "the job was not told of the failure";

    // Read back on a new session.
    Tape t;
    t.id = m_tapes[0].id;
    t.barcode = m_tapes[0].barcode;
    t.Open();
    t.Medium()->ChangeVolume(1, 0);
    bea_Volume* v = t.Vol(1);
    v->ReadVolInfoFromHeader();
    ASSERT_EQ(v->GetVolumeType(), VOL_ZYN) << "the volume header is gone";
    EXPECT_EQ(v->GetVolumeID().ToString(), uuid);
    v->SeekPosition(v->GetDataBeginPos());
    const cmn_UUID_t vol(uuid);
    // The last object may be the block the target was writing when it was killed (never
    // confirmed, cut short); every other one is the migration's block of its place.
    size_t n = 0;
    for (bool torn = false;; ++n)
    {
        Block b(s_block);
        int code = 0;
        try
        {
            v->Read(b.data());
        }
        catch (const zyn_Error& e)
        {
            code = e.GetError();
        }
        if (code == ie_MEDIUM_EOD)
            break;
        ASSERT_FALSE(torn) << "block " << n - 1 << " is not the migration's and not the last";
        ASSERT_LT(n, mig.size()) << "more blocks than the migration wrote";
        Block expected = mig[n];
        std::memcpy(expected.data() + 32, vol.GetBytes(), 16);
        torn = code != 0 || !(b == expected);
    }
    EXPECT_GE(n, 50u) << "the blocks before the restart are gone";
    EXPECT_LT(n, mig.size());
    t.drive->Close();
}

INSTANTIATE_TEST_SUITE_P(Tapes, TargetRestart, ::testing::Values("tgt"));

namespace
{

// Tapes that take several commands at once, with room for the whole migration.
class MigrationReset : public MigrationStream
{
};

} // namespace

// A power on of the drive inside a set of the migration's WRITEs: the job hears that the
// position is unknown, and the tape holds its header and the migration's blocks in order behind
// it, ending behind the last block the drive confirmed (nothing of the set behind the reset, no
// FRI, no file mark where nobody knew the position).
TEST_P(MigrationReset, APowerOnInsideASetFailsTheJobAndKeepsTheTapeWhole)
{
    const std::vector<Block> mig = MigrationBlocks(s_migId, {{41, 1000}, {42, 40 * s_block}});
    ASSERT_GE(mig.size(), 30u);
    const std::vector<Block> before = Objects(0);
    const std::string uuid = VolID(0);
    m_scripts[0]->dev->ResetAt({0x0A}, 20, scsi_ScriptedDevice::rk_POWER_ON);
    EXPECT_EQ(Migrate(mig), tlx::i_UNKNOWN);
    const std::vector<Block> objects = Objects(0);
    ASSERT_GE(objects.size(), before.size());
    for (size_t i = 0; i < before.size(); ++i)
        EXPECT_TRUE(objects[i] == before[i]) << "object " << i << " in front of the migration";
    const cmn_UUID_t vol(uuid);
    const size_t data = objects.size() - before.size();
    EXPECT_EQ(data, 20u) << "the tape does not end behind the confirmed blocks";
    for (size_t i = 0; i < data && i < mig.size(); ++i)
    {
        Block expected = mig[i];
        std::memcpy(expected.data() + 32, vol.GetBytes(), 16);
        EXPECT_TRUE(objects[before.size() + i] == expected) << "block " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Script, MigrationReset, ::testing::Values("queue"));

namespace
{

// The migration's WRITE 20 (the first block goes alone, then sets of up to 8) failed with a
// transport failure that loses the session.
struct LostCase
{
    const char* name;
    scsi_Fault_e fault;
    bool reopens;  // the drive can be opened again
    size_t onTape; // data blocks on the tape after the failure
};

const LostCase s_lostCases[] = {
    {"RunLost", flt_SESSION_LOST_RUN, true, 19},
    {"NotRunLost", flt_SESSION_LOST_NOT_RUN, true, 19},
    {"ReplyLost", flt_REPLY_LOST, true, 19},
    {"TimedOut", flt_TIMEOUT, true, 19},
    // The WRITE that ran stays: nothing more reaches the drive.
    {"NoNewSession", flt_SESSION_LOST_RUN, false, 20},
};

class MigrationLosesSession : public MigrationStream
{
protected:
    bool Queuing() const override { return true; }
    const LostCase& Case() const
    {
        for (const LostCase& c : s_lostCases)
            if (GetParam() == c.name)
                return c;
        throw std::invalid_argument(GetParam());
    }
};

} // namespace

// A set of the migration's WRITEs that loses the drive's session, on a drive that then takes no
// command of that session (as over iSCSI): the drive ran the failed WRITE (after a lost reply also
// those behind it), nobody counted them. The failure path ends the data behind the counted blocks
// on a new session, once the last of them is read back; the job hears the failure, the on-disk
// FRI ends where the data do. A drive that cannot be opened again gets nothing more: the blocks
// stay, the operator hears of them and the medium is marked unreliable in the catalogue.
TEST_P(MigrationLosesSession, TheDataEndBehindTheCountedBlocksOnANewSession)
{
    const LostCase& c = Case();
    const std::vector<Block> mig = MigrationBlocks(s_migId, {{41, 1000}, {42, 40 * s_block}});
    ASSERT_GE(mig.size(), 30u);
    const std::vector<Block> before = Objects(0);
    const cmn_UUID_t vol(VolID(0));
    scsi_ScriptedDevice& dev = *m_scripts[0]->dev;
    dev.SetLosesSessions(true);
    const std::shared_ptr<scsi_FaultPlan> plan = scsi_FaultPlan::Install(m_scripts[0]->model, dev);
    if (!c.reopens)
        dev.SetHandler(
            [plan, &dev](const scsi_Request& a_req, scsi_Reply& a_reply)
            {
                const bool answered = plan->Answer(a_req, a_reply);
                if (plan->GetOutcome().fired)
                    dev.SetOpenError(EIO);
                return answered;
            });
    plan->Arm(20, c.fault, 0x0A);
    log_EventCapture events;
    s_rm->ForgetVolumes();
    EXPECT_NE(Migrate(mig), tlx::i_SUCCEDED);
    dev.SetOpenError(0);
    EXPECT_TRUE(plan->GetOutcome().fired);
    plan->Disarm();
    const std::vector<Block> objects = Objects(0);
    ASSERT_GE(objects.size(), before.size());
    for (size_t i = 0; i < before.size(); ++i)
        EXPECT_TRUE(objects[i] == before[i]) << "object " << i << " in front of the migration";
    const size_t data = objects.size() - before.size();
    EXPECT_EQ(data, c.onTape) << "blocks nobody counted stay behind the counted ones";
    for (size_t i = 0; i < data && i < mig.size(); ++i)
    {
        Block expected = mig[i];
        std::memcpy(expected.data() + 32, vol.GetBytes(), 16);
        EXPECT_TRUE(objects[before.size() + i] == expected) << "block " << i;
    }
    bool told = false;
    for (const log_Event& ev : events.Events())
        told =
            told || (ev.status == evt_ERROR && ev.text.find("is not erased") != std::string::npos);
    EXPECT_EQ(told, !c.reopens);
    // Blocks left behind the counted ones keep the medium from the next writer.
    EXPECT_EQ((s_rm->MediumStatus(m_tapes[0].barcode) & 0x8) != 0, !c.reopens)
        << "the medium's unreliable mark";
    if (c.reopens)
    {
        EXPECT_EQ(CheckAtTheEnd(), 0) << "the on-disk FRI does not end where the data do";
    }
}

INSTANTIATE_TEST_SUITE_P(Script, MigrationLosesSession,
                         ::testing::Values("RunLost", "NotRunLost", "ReplyLost", "TimedOut",
                                           "NoNewSession"));

// A reset whose unit attention another command of the drive hears (here a readiness test, in the
// agent the cartridge memory's or a poll's): the volume does not write where the reset left the
// tape, but finds its position on the tape first and writes behind its last block.
TEST_P(QueuedWrites, APositionLostByAnotherCommandIsFoundBeforeTheNextWrite)
{
    bea_TapeVolume* v = dynamic_cast<bea_TapeVolume*>(m_tapes[2].Vol(1));
    auto* drive = dynamic_cast<bea_TapeDrive*>(m_tapes[2].drive.get());
    ASSERT_NE(v, nullptr);
    ASSERT_NE(drive, nullptr);
    Fill(2, 4);
    const UInt64_t at = v->GetCalcPosition();
    const std::vector<Block> before = Objects(2);
    m_scripts[2]->dev->Reset(scsi_ScriptedDevice::rk_POWER_ON);
    EXPECT_FALSE(drive->GetSCSIIO()->TestUnitReady(false)) << "the attention is heard here";
    const Block next = Numbered(200);
    v->Write(next.data());
    const std::vector<Block> objects = Objects(2);
    ASSERT_EQ(objects.size(), at + 1) << "not written behind the last block";
    for (UInt64_t i = 0; i < at; ++i)
        EXPECT_TRUE(objects[i] == before[i]) << "object " << i;
    EXPECT_TRUE(objects.back() == next);
}
