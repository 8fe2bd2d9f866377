// The FRI jobs (read, check, recreate) on tapes written through lib/df and the device layer, the
// tape's FRI search, and the volume reader against a volume that fails on cue.

#include "bea_fri_testenv.h"
#include "bea_frithread.h"
#include "bea_volumereader.h"

#include "df_pipe.h"
#include "scsi_fault.h"

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

using namespace bea_test;
using namespace fri_test;

namespace
{

// Scripted answer of a block that a second read gives whole (a drive's transient answer).
constexpr int s_once = 1000000;

// A volume whose reads are scripted: a block, or an error code, per block; s_once + code answers
// the code once and then the block.
class FakeVolume : public bea_Volume
{
public:
    FakeVolume(bea_Medium* a_medium, std::vector<int> a_script)
        : bea_Volume(a_medium, 1, 0), m_script(a_script)
    {
        SetBlockSize(4096);
    }
    std::atomic<bool> blockInRead{false};
    std::atomic<bool> releaseRead{true};
    std::atomic<int> reads{0};

    void Read(UInt8_t* a_buf) override
    {
        ++reads;
        const size_t i = size_t(m_calcPos);
        int what = i < m_script.size() ? m_script[i] : ie_MEDIUM_EOD;
        if (what >= s_once)
        {
            what -= s_once;
            m_script[i] = 0;
        }
        if (what == -1)
        {
            blockInRead = true;
            while (!releaseRead)
                cmn_Thread::Sleep(0, 1000000);
        }
        if (what > 0)
            throw zyn_Error(what, "scripted", "");
        std::memset(a_buf, int(i + 1), 4096);
        ++m_calcPos;
    }
    UInt64_t GetPosition() override { return m_calcPos + 100; }
    UInt32_t GetDataBeginPos() override { return 0; }
    bool IsBlankVolume() override { return false; }
    void SetFileName(std::string) override {}
    void WriteFile(cmn_File*, const UInt8_t*) override {}
    void ReadFile(cmn_File*, UInt8_t*) override {}
    void Erase() override {}
    void EraseAll() override {}
    void WriteFileMarks(UInt32_t) override {}
    void Flush() override {}
    void SeekEOD() override {}
    void Rewind() override {}
    void SeekPosition(UInt64_t a_pos) override { m_calcPos = a_pos - 100; }
    void SeekFileMark(Int32_t) override {}
    UInt32_t GetPrevBlockPosition(UInt32_t a_p) override { return a_p - 1; }
    UInt32_t GetNextBlockPosition(UInt32_t a_p) override { return a_p + 1; }
    using bea_Volume::GetNextBlockPosition;
    using bea_Volume::GetPrevBlockPosition;
    bool IsSideA() override { return false; }
    bool IsSideB() override { return false; }

protected:
    void WriteRaw(const UInt8_t*, UInt32_t) override {}
    void ReadRaw(UInt8_t*, UInt32_t) override {}
    void ReadEstimSizes() override {}

private:
    std::vector<int> m_script;
};

struct ReaderRun
{
    size_t blocks = 0;
    int errorCode = 0;
    uint64_t errorOffset = 0;
    bool fm = false, eom = false;
};

// Runs a reader over the scripted volume with a consumer that takes a_take blocks and leaves.
ReaderRun RunReader(FakeVolume& a_vol, size_t a_take = 1000)
{
    ReaderRun r;
    df_BlockManager mgr(4096, 4, static_cast<bool*>(nullptr));
    auto consumer = std::make_unique<df_MgrReader>(mgr);
    bea_VolumeReader* reader = new bea_VolumeReader(mgr, &a_vol, r.fm, r.eom);
    try
    {
        while (r.blocks < a_take && consumer->GetFull() != nullptr)
            ++r.blocks;
    }
    catch (const zyn_DFError& e)
    {
        r.errorCode = e.GetError();
        r.errorOffset = e.GetBlockOffset();
    }
    consumer.reset();
    bea_VolumeReader::JoinAndFree(reader);
    return r;
}

// A medium for the scripted volumes to belong to (they never ask it anything).
bea_Medium* AnyMedium()
{
    static ScriptedTape* s_tape = new ScriptedTape("reader-medium", scsi_TapeModel::Options());
    static bea_Drive* s_drive = nullptr;
    if (s_drive == nullptr)
    {
        s_drive = bea_Drive::CreateDrive(1);
        s_drive->Open(s_tape->ID(), true, "RDR001", false);
    }
    return s_drive->GetMedium();
}

} // namespace

TEST(VolumeReader, EndsOfTheVolume)
{
    struct Case
    {
        const char* name;
        std::vector<int> script;
        size_t blocks;
        bool fm, eom;
        int error;
        uint64_t offset;
        size_t events;
    };
    const Case cases[] = {
        {"leading file mark", {ie_MEDIUM_FILEMARK}, 0, true, false, 0, 0, 0},
        {"two blocks, file mark", {0, 0, ie_MEDIUM_FILEMARK}, 2, true, false, 0, 0, 0},
        {"end of data", {0, ie_MEDIUM_EOD}, 1, false, true, 0, 0, 0},
        {"end of medium", {0, 0, 0, ie_MEDIUM_EOM}, 3, false, true, 0, 0, 0},
        {"blank", {0, ie_MEDIUM_BLANK}, 1, false, false, 0, 0, 0},
        {"LBA out of range", {0, ie_MEDIUM_LBA_RANGE}, 1, false, true, 0, 0, 1},
        {"read error", {0, 0, ie_MEDIUM_MEDERR}, 2, false, false, ie_MEDIUM_MEDERR, 102, 1},
        // A short block read short again reaches the consumer as such.
        {"short block", {0, ie_MEDIUM_ILENGTH}, 1, false, false, ie_MEDIUM_ILENGTH, 101, 1},
        // An end or a short block that a second read does not confirm ends nothing: the
        // consumer gets the agent's medium error (the block unknown, not damaged).
        {"end of data once",
         {0, s_once + ie_MEDIUM_EOD, 0},
         1,
         false,
         false,
         ie_BEA_MEDERR,
         102,
         1},
        // Not a tape: its file marks are its own table's, taken as they come.
        {"file mark of the volume's table",
         {0, s_once + ie_MEDIUM_FILEMARK, 0},
         1,
         true,
         false,
         0,
         0,
         0},
        {"blank once", {s_once + ie_MEDIUM_BLANK, 0}, 0, false, false, ie_BEA_MEDERR, 101, 1},
        {"short block once",
         {0, s_once + ie_MEDIUM_ILENGTH, 0},
         1,
         false,
         false,
         ie_BEA_MEDERR,
         102,
         1},
    };
    for (const Case& c : cases)
    {
        FakeVolume vol(AnyMedium(), c.script);
        log_EventCapture events;
        const ReaderRun r = RunReader(vol);
        EXPECT_EQ(r.blocks, c.blocks) << c.name;
        EXPECT_EQ(r.fm, c.fm) << c.name;
        EXPECT_EQ(r.eom, c.eom) << c.name;
        EXPECT_EQ(r.errorCode, c.error) << c.name;
        EXPECT_EQ(r.errorOffset, c.offset) << c.name;
        EXPECT_EQ(events.Count(), c.events) << c.name;
    }
}

TEST(VolumeReader, ConsumerGoneAndStopDuringARead)
{
    // The consumer leaves after two blocks: the reader ends without error.
    FakeVolume many(AnyMedium(), std::vector<int>(100, 0));
    const ReaderRun r = RunReader(many, 2);
    EXPECT_EQ(r.blocks, 2u);
    EXPECT_EQ(r.errorCode, 0);
    EXPECT_LT(many.reads.load(), 100);

    // StopReading while a read is in progress: that block is still handed over, no other is read.
    FakeVolume vol(AnyMedium(), {0, -1, 0, 0});
    vol.releaseRead = false;
    bool fm = false, eom = false;
    df_BlockManager mgr(4096, 8, static_cast<bool*>(nullptr));
    auto consumer = std::make_unique<df_MgrReader>(mgr);
    bea_VolumeReader* reader = new bea_VolumeReader(mgr, &vol, fm, eom);
    while (!vol.blockInRead)
        cmn_Thread::Sleep(0, 1000000);
    std::thread stopper([&] { reader->StopReading(); });
    cmn_Thread::Sleep(0, 50000000);
    vol.releaseRead = true;
    stopper.join();
    size_t got = 0;
    while (consumer->GetFull() != nullptr)
        ++got;
    bea_VolumeReader::JoinAndFree(reader);
    EXPECT_EQ(got, 2u);
    EXPECT_EQ(vol.reads.load(), 2);
    EXPECT_FALSE(fm || eom);
}

namespace
{

class FRI : public TapeAgent
{
protected:
    // Volume 1 of tape a_tape with one migration; its FRI kept on disk as the migration does.
    Written Migrate(int a_tape, UInt64_t a_migId = 101)
    {
        bea_Volume* v = m_tapes[a_tape].Vol(1);
        m_tapes[a_tape].Medium()->ChangeVolume(1, 0);
        v->SeekEOD();
        df_FRI fri(m_part, m_pool, s_block, false, v->GetVolumeID());
        const std::vector<Block> mig = MigrationBlocks(a_migId, {{1, 1000}, {2, 70000}, {3, 9000}});
        return WriteMigration(v, fri, a_migId, mig, 0, mig.size(), true);
    }
    std::string OnDisk(int a_tape) const
    {
        return df_FRIPath(m_tapes[a_tape].Vol(1)->GetVolumeID().ToString(), false);
    }
    std::string Copied(const cmn_UUID_t& a_vol) const { return df_FRIPath(a_vol.ToString(), true); }
    // The on-disk FRI at a_path with one byte of a record changed (its check fails); its bytes.
    static Block Corrupt(const std::string& a_path)
    {
        Block fri = ReadAll(a_path);
        fri[48 + 40] ^= 0x55;
        std::ofstream(a_path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(fri.data()), std::streamsize(fri.size()));
        return fri;
    }
    tlx::i_VolInfoList_t List(std::initializer_list<bea_Volume*> a_vols)
    {
        tlx::i_VolInfoList_t l;
        l.length(CORBA::ULong(a_vols.size()));
        CORBA::ULong i = 0;
        for (bea_Volume* v : a_vols)
            l[i++] = VolInfoOf(v);
        return l;
    }
    // Runs an FRI job on this thread (direct mode); its status, or the own error it raised.
    int RunJob(int a_tape, const tlx::i_VolInfoList_t& a_list, bool a_create, bool a_check,
               const tlx::i_BoolList_t* a_open = nullptr,
               tlx::i_SysVolAction_e a_sv = tlx::i_SV_NOTHING, bool a_recovery = false)
    {
        m_bea.InstallResources(m_tapes[a_tape].drive, Resource(1, 0, 0, m_tapes[a_tape].barcode),
                               tlx::job_RESYNC, 1, 1);
        bea_FRIThread job(m_bea, m_tapes[a_tape].drive.get(), a_list, 0, a_create, a_open,
                          a_recovery, a_sv, false, a_check);
        try
        {
            job.Run();
        }
        catch (const zyn_Error& e)
        {
            return -int(e.GetError());
        }
        return int(job.GetStatus());
    }
    // Makes volume 2 the system volume of tape a_tape (scripted AIT tapes only).
    void WithSystemVolume(int a_tape)
    {
        bea_Medium* med = m_tapes[a_tape].Medium();
        med->ChangeVolume(1, 0);
        bea_VolInfo_t data = NewVolInfo(s_block, 2);
        data.poolID = m_pool;
        data.partID = m_part;
        med->GetVolume(1)->Init(data);
        med->ChangeVolume(2, 0);
        bea_VolInfo_t sys = NewVolInfo(s_block, 2);
        sys.sysVol = true;
        sys.poolID = m_pool;
        sys.partID = m_part;
        med->GetVolume(2)->Init(sys);
        med->GetVolume(2)->ReadVolInfoFromHeader();
        med->ChangeVolume(1, 0);
        med->GetVolume(1)->ReadVolInfoFromHeader();
    }
};

// An FRI stream of a volume that is not on the list: only its FRI start record.
std::vector<Block> ForeignFRI(const cmn_UUID_t& a_vol, const cmn_UUID_t& a_pool,
                              const cmn_UUID_t& a_part)
{
    df_Writer w(blk_FRI_c, bbt_DISK_FRI, s_block);
    w.NewFRIBuffer(a_vol.ToString(), true, true, false);
    w.Go();
    std::vector<uint8_t> b = df_FRIStartBody(a_vol, a_pool, a_part, 3);
    w.AddRecord(rec_FRIStart_c, b.data(), uint32_t(b.size()));
    w.EndOfData();
    const Block all = ReadAll(w.GetPath());
    std::vector<Block> out;
    for (size_t off = 0; off + s_block <= all.size(); off += s_block)
        out.emplace_back(all.begin() + long(off), all.begin() + long(off + s_block));
    ::unlink(w.GetPath().c_str());
    return out;
}

} // namespace

TEST_P(FRI, ReadFromTheDataVolume)
{
    Migrate(0);
    const std::vector<std::string> original = Records(OnDisk(0));
    ASSERT_FALSE(original.empty());
    const cmn_UUID_t id = m_tapes[0].Vol(1)->GetVolumeID();
    CloseByHand(m_tapes[0].Medium(), m_tapes[0].Vol(1), false);
    ::unlink(OnDisk(0).c_str());

    // The tape's FRI search finds the FRI behind the close-time record.
    m_tapes[0].Medium()->ChangeVolume(1, 0);
    EXPECT_TRUE(m_tapes[0].Vol(1)->SeekFRI());

    EXPECT_EQ(RunJob(0, List({m_tapes[0].Vol(1)}), false, false), int(tlx::i_SUCCEDED));
    EXPECT_EQ(Records(Copied(id)), original);
}

TEST_P(FRI, VolumesWithoutReadableFRIGiveNoFRI)
{
    // An open volume (no FRI behind its data) and a listed UUID that the header does not carry.
    Migrate(0);
    tlx::i_VolInfoList_t list = List({m_tapes[0].Vol(1)});
    log_EventCapture events;
    EXPECT_EQ(RunJob(0, list, false, false), int(tlx::i_NO_FRI));
    EXPECT_FALSE(cmn_File(cmn_Path(Copied(m_tapes[0].Vol(1)->GetVolumeID()))).Exists());
    m_tapes[0].Medium()->ChangeVolume(1, 0);
    EXPECT_FALSE(m_tapes[0].Vol(1)->SeekFRI());

    list[0].medVolID = cmn_UUID_t::New().ToString().c_str();
    EXPECT_EQ(RunJob(0, list, false, false), int(tlx::i_NO_FRI));
    size_t warnings = 0;
    for (const log_Event& e : events.Events())
        warnings += e.status == evt_WARNING && e.text.find("No FRI read for") != std::string::npos;
    EXPECT_EQ(warnings, 2u);
}

TEST_P(FRI, CheckOfTheOnDiskFRI)
{
    Migrate(0);
    tlx::i_BoolList_t open;
    open.length(1);
    open[0] = true;
    EXPECT_EQ(RunJob(0, List({m_tapes[0].Vol(1)}), false, true, &open), int(tlx::i_SUCCEDED));

    // A flipped byte in a record: the check fails.
    Block fri = ReadAll(OnDisk(0));
    fri[48 + 40] ^= 0x55;
    std::ofstream(OnDisk(0), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(fri.data()), std::streamsize(fri.size()));
    EXPECT_EQ(RunJob(0, List({m_tapes[0].Vol(1)}), false, true, &open), -int(ie_BEA_FRI));
}

TEST_P(FRI, RecreateOfAnOpenVolume)
{
    const Written w = Migrate(0);
    const std::vector<std::string> original = Records(OnDisk(0));
    ::unlink(OnDisk(0).c_str());
    tlx::i_BoolList_t open;
    open.length(1);
    open[0] = true;
    EXPECT_EQ(RunJob(0, List({m_tapes[0].Vol(1)}), true, false, &open), int(tlx::i_SUCCEDED));
    // Rebuilt where the migration keeps extending it, record for record; the medium untouched.
    EXPECT_EQ(Records(OnDisk(0)), original);
    m_tapes[0].Vol(1)->SeekEOD();
    EXPECT_EQ(m_tapes[0].Vol(1)->GetPosition(), w.endPos);

    // A recovery job rebuilds into the temporary area.
    EXPECT_EQ(RunJob(0, List({m_tapes[0].Vol(1)}), true, false, nullptr, tlx::i_SV_NOTHING, true),
              int(tlx::i_SUCCEDED));
    EXPECT_EQ(Records(Copied(m_tapes[0].Vol(1)->GetVolumeID())), original);
}

TEST_P(FRI, RecreateGoesOnBehindADamagedBlockOncePerMigration)
{
    // Migration 21, a damaged copy of one of its blocks, migration 22.
    const Written first = Migrate(0, 21);
    Block bad = first.blocks.at(1);
    bad[200] ^= 0x5a; // the payload checksum no longer matches
    Put(0, {bad});
    Migrate(0, 22);
    ::unlink(OnDisk(0).c_str());
    tlx::i_BoolList_t open;
    open.length(1);
    open[0] = true;
    EXPECT_EQ(RunJob(0, List({m_tapes[0].Vol(1)}), true, false, &open), int(tlx::i_SUCCEDED));
    // The second pass starts at migration 22, behind the first pass's start: each migration
    // is described once, in the order of the volume.
    std::vector<UInt64_t> starts;
    df_ForEachFRIRecord(OnDisk(0), s_block,
                        [&](uint32_t a_type, const uint8_t* a_body, uint32_t)
                        {
                            if (a_type == rec_FRIMigStart_c)
                                starts.push_back(df_Get64(a_body));
                        });
    EXPECT_EQ(starts, (std::vector<UInt64_t>{21, 22}));
}

// A rebuild from the data of an open volume whose drive fails one command of its read, or gives
// once an answer that would end the data or cut a block there (scripted tapes): the job fails
// with the device's answer on the agent's ladder (a medium or hardware error), the tape and the
// kept FRI stay as they were, and the same rebuild
// without the fault lists every file.
TEST_P(FRI, ARebuildWhoseReadFailsFailsWithTheDevicesAnswer)
{
    if (GetParam() != "script")
        GTEST_SKIP() << "faults are scripted";
    Migrate(0, 21);
    Migrate(0, 22);
    const std::string onDisk = OnDisk(0);
    const std::vector<std::string> original = Records(onDisk);
    const tlx::i_VolInfoList_t list = List({m_tapes[0].Vol(1)});
    tlx::i_BoolList_t open;
    open.length(1);
    open[0] = true;
    struct Case
    {
        const char* what;
        std::size_t k; // of the commands of the code
        int opcode;
        scsi_Fault_e fault;
        int code;
    };
    // The first READ is the volume header's; the data of migration 22 begins at the fifth.
    const Case cases[] = {
        {"medium error on a READ", 6, 0x08, flt_MEDIUM_ERROR, ie_BEA_MEDERR},
        {"hardware error on a READ", 3, 0x08, flt_HARDWARE_ERROR, ie_BEA_HWERR},
        {"end of data once", 3, 0x08, flt_BLANK_CHECK, ie_BEA_MEDERR},
        {"file mark once", 6, 0x08, flt_READ_FILEMARK, ie_BEA_MEDERR},
        {"short block once", 3, 0x08, flt_READ_ILI, ie_BEA_MEDERR},
        {"READ POSITION of the reader", 6, 0x34, flt_HARDWARE_ERROR, ie_BEA_HWERR},
        // The header then names no volume: the listed one is not rebuilt.
        {"file mark once at the header", 1, 0x08, flt_READ_FILEMARK, ie_BEA_FRI},
    };
    const std::shared_ptr<scsi_FaultPlan> plan =
        scsi_FaultPlan::Install(m_scripts[0]->model, *m_scripts[0]->dev);
    const auto objects = m_scripts[0]->model->GetObjects(0);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        plan->Arm(c.k, c.fault, c.opcode);
        EXPECT_EQ(RunJob(0, list, true, false, &open), -c.code);
        EXPECT_TRUE(plan->GetOutcome().fired);
        plan->Disarm();
        EXPECT_EQ(Records(onDisk), original);
        EXPECT_FALSE(cmn_File(cmn_Path(onDisk + ".new")).Exists());
        EXPECT_EQ(m_scripts[0]->model->GetObjects(0), objects);
        Ensure(0);
    }
    ::unlink(onDisk.c_str());
    EXPECT_EQ(RunJob(0, list, true, false, &open), int(tlx::i_SUCCEDED));
    EXPECT_EQ(Records(onDisk), original);
}

// A file mark inside the data of a volume listed open with a migration behind it (a close whose
// report was lost, written on since): the rebuild does not close the volume again over that
// migration; it fails and the tape stays as it was.
TEST_P(FRI, ARebuildNeverClosesAVolumeOverDataBehindAFileMark)
{
    Migrate(0, 21);
    m_tapes[0].Vol(1)->WriteFileMarks(1);
    Migrate(0, 22);
    const std::vector<std::string> original = Records(OnDisk(0));
    bea_Volume* vol = m_tapes[0].Vol(1);
    vol->SeekEOD();
    const UInt64_t end = vol->GetPosition();
    tlx::i_BoolList_t open;
    open.length(1);
    open[0] = true;
    EXPECT_EQ(RunJob(0, List({vol}), true, false, &open), -int(ie_BEA_FRI));
    EXPECT_EQ(Records(OnDisk(0)), original);
    Ensure(0);
    vol = m_tapes[0].Vol(1);
    vol->SeekEOD();
    EXPECT_EQ(vol->GetPosition(), end);
    if (GetParam() == "script")
    {
        const std::vector<bool> layout = m_scripts[0]->model->GetLayout(0);
        EXPECT_EQ(std::count(layout.begin(), layout.end(), true), 2);
    }
}

TEST_P(FRI, RecreateOfAClosedVolumeClosesItAgain)
{
    Migrate(0);
    const std::vector<std::string> original = Records(OnDisk(0));
    bea_Medium* med = m_tapes[0].Medium();
    bea_Volume* vol = m_tapes[0].Vol(1);
    const cmn_UUID_t id = vol->GetVolumeID();
    m_bea.InstallResources(m_tapes[0].drive, Resource(1, 0, 0, m_tapes[0].barcode), tlx::job_RESYNC,
                           1, 1);
    bea_FRIThread::CloseMediumVolume(m_bea, *med, *vol, nullptr);
    ASSERT_FALSE(cmn_File(cmn_Path(OnDisk(0))).Exists());
    // Without an open-volume list the FRI is rebuilt into the FRI directory; a volume listed
    // closed has it rebuilt into the temporary area. Either way the new FRI lies behind the data.
    tlx::i_BoolList_t listedClosed;
    listedClosed.length(1);
    listedClosed[0] = false;
    for (const tlx::i_BoolList_t* open : {static_cast<const tlx::i_BoolList_t*>(nullptr),
                                          static_cast<const tlx::i_BoolList_t*>(&listedClosed)})
    {
        SCOPED_TRACE(open == nullptr ? "no open-volume list" : "listed closed");
        const size_t fullBefore = s_rm->Full().size();
        EXPECT_EQ(RunJob(0, List({vol}), true, false, open), int(tlx::i_SUCCEDED));
        // Closed once more: reported full, the new FRI behind the data, the on-disk copy gone.
        EXPECT_GT(s_rm->Full().size(), fullBefore);
        EXPECT_FALSE(cmn_File(cmn_Path(OnDisk(0))).Exists());
        ::unlink(Copied(id).c_str());
        EXPECT_EQ(RunJob(0, List({vol}), false, false), int(tlx::i_SUCCEDED));
        EXPECT_EQ(Records(Copied(id)), original);
    }
}

// A corrupt on-disk FRI whose rebuild meets a full disk, met by the write-out and by a close:
// recover mode ends, the rebuild leaves no half file, the old FRI is as it was (rebuilt beside
// it, never over it), and the close fails (no FRI reached the medium).
TEST_P(FRI, ARebuildThatMeetsAFullDiskKeepsTheOldFRI)
{
    struct Case
    {
        const char* what;
        std::function<void(bea_Medium&, bea_Volume&)> run;
        int code; // -1: any failure
    };
    const Case cases[] = {
        {"write-out",
         [&](bea_Medium& m, bea_Volume& v) { bea_FRIThread::FRIWriteToTape(m_bea, m, v); }, -1},
        {"close",
         [&](bea_Medium& m, bea_Volume& v)
         { bea_FRIThread::CloseMediumVolume(m_bea, m, v, nullptr); },
         int(ie_BEA_DBUF_ERR)},
    };
    for (const Case& c : cases)
    {
        Migrate(0);
        bea_Medium* med = m_tapes[0].Medium();
        bea_Volume* vol = m_tapes[0].Vol(1);
        m_bea.InstallResources(m_tapes[0].drive, Resource(1, 0, 0, m_tapes[0].barcode),
                               tlx::job_RESYNC, 1, 1);
        const Block corrupt = Corrupt(OnDisk(0));
        int code = 0;
        {
            const FileSizeLimit full(4096);
            code = CodeOf([&] { c.run(*med, *vol); });
        }
        if (c.code < 0)
            EXPECT_NE(code, 0) << c.what;
        else
            EXPECT_EQ(code, c.code) << c.what;
        EXPECT_FALSE(bea_FRIThread::IsFRIRecoverMode()) << c.what;
        bea_FRIThread::ClearFRIRecoverMode();
        EXPECT_EQ(ReadAll(OnDisk(0)), corrupt) << c.what;
        EXPECT_FALSE(cmn_File(cmn_Path(OnDisk(0) + ".new")).Exists()) << c.what;
        ::unlink(OnDisk(0).c_str());
    }
}

// A corrupt on-disk FRI whose rebuild meets a full disk, on a medium with a system volume: the
// system-volume pass checks the FRI it would copy and copies none of it; the close fails with
// the disk's status and the FRI stays on disk, so no medium carries a damaged FRI as the
// volume's and nothing is lost. Once the disk has room, the close succeeds with a whole FRI in
// both places.
TEST_P(FRI, ACloseWhoseRebuildFailsCopiesNoDamagedFRIToTheSystemVolume)
{
    if (GetParam() == "tgt")
        GTEST_SKIP() << "tgtd's tapes have one partition";
    WithSystemVolume(0);
    bea_Medium* med = m_tapes[0].Medium();
    Migrate(0);
    const std::string onDisk = OnDisk(0); // the resources' release closes the drive
    const std::vector<std::string> original = Records(onDisk);
    bea_Volume* vol = med->GetVolume(1);
    bea_Volume* sys = med->GetVolume(2);
    const cmn_UUID_t id = vol->GetVolumeID();
    med->ChangeVolume(2, 0);
    sys->SeekEOD();
    const UInt64_t sysEnd = sys->GetPosition();
    med->ChangeVolume(1, 0);
    vol->SeekEOD();
    m_bea.InstallResources(m_tapes[0].drive, Resource(1, 0, 0, m_tapes[0].barcode), tlx::job_RESYNC,
                           1, 1);
    const Block corrupt = Corrupt(onDisk);
    int code = 0;
    {
        const FileSizeLimit full(4096);
        code = CodeOf([&] { bea_FRIThread::CloseMediumVolume(m_bea, *med, *vol, nullptr); });
    }
    EXPECT_EQ(code, int(ie_BEA_DBUF_ERR));
    EXPECT_FALSE(bea_FRIThread::IsFRIRecoverMode());
    EXPECT_EQ(ReadAll(onDisk), corrupt);
    med->ChangeVolume(2, 0);
    sys->SeekEOD();
    EXPECT_EQ(sys->GetPosition(), sysEnd);

    // The IDL close of the volume, with room on the disk: rebuilt, closed, FRI in both places.
    m_bea.SetAborted(false);
    m_bea.InstallResources(m_tapes[0].drive, Resource(1, 0, 0, m_tapes[0].barcode), tlx::job_ADMIN,
                           1, 1);
    EXPECT_NO_THROW(m_bea.CloseMediumVolume(1));
    EXPECT_FALSE(cmn_File(cmn_Path(onDisk)).Exists());
    Ensure(0);
    ::unlink(Copied(id).c_str());
    EXPECT_EQ(RunJob(0, List({m_tapes[0].Vol(1)}), false, false), int(tlx::i_SUCCEDED));
    EXPECT_EQ(Records(Copied(id)), original);
}

// A close killed while it wrote its FRI left the file mark and a part of the FRI (here none of
// it); the next close writes the on-disk FRI behind the mark again and completes the close. A
// volume whose whole FRI follows the mark stays as it is (14016).
TEST_P(FRI, ACloseKilledDuringItsFRIWriteIsCompletedByTheNextClose)
{
    Migrate(0);
    const std::string onDisk = OnDisk(0); // the resources' release closes the drive
    const std::vector<std::string> original = Records(onDisk);
    bea_Volume* vol = m_tapes[0].Vol(1);
    const cmn_UUID_t id = vol->GetVolumeID();
    vol->WriteFileMarks(1);
    vol->Flush();
    const auto close = [&]
    {
        Ensure(0);
        m_bea.SetAborted(false);
        m_bea.InstallResources(m_tapes[0].drive, Resource(1, 0, 0, m_tapes[0].barcode),
                               tlx::job_ADMIN, 1, 1);
        try
        {
            m_bea.CloseMediumVolume(1);
        }
        catch (const tlx::i_ZynException& e)
        {
            return int(e.errorCode);
        }
        return 0;
    };
    {
        log_EventCapture events;
        EXPECT_EQ(close(), 0);
        bool rewritten = false;
        for (const log_Event& e : events.Events())
            rewritten |=
                e.text.find(": FRI behind the close incomplete (0 of ") != std::string::npos;
        EXPECT_TRUE(rewritten);
    }
    EXPECT_FALSE(cmn_File(cmn_Path(onDisk)).Exists());
    Ensure(0);
    ::unlink(Copied(id).c_str());
    EXPECT_EQ(RunJob(0, List({m_tapes[0].Vol(1)}), false, false), int(tlx::i_SUCCEDED));
    EXPECT_EQ(Records(Copied(id)), original);
    // The layout of a closed volume: header area, data, one file mark, the FRI.
    if (GetParam() == "script")
    {
        const std::vector<bool> layout = m_scripts[0]->model->GetLayout(0);
        EXPECT_EQ(std::count(layout.begin(), layout.end(), true), 2);
        EXPECT_FALSE(layout.back());
    }
    // Closed whole: a further close refuses.
    std::ofstream(onDisk, std::ios::binary) << std::string(s_block, 'x'); // stale copy
    EXPECT_EQ(close(), int(ie_BEA_FRI));
    ::unlink(onDisk.c_str());
}

// The close's file mark refused past the medium's end (VOLUME OVERFLOW, or an end of medium
// whose residue is the whole mark): the volume is not closed on the tape, so no FRI goes behind
// its data; the FRI stays on disk and the close fails with the overflow. Once the medium takes
// the mark, the close completes.
TEST_P(FRI, ACloseWhoseFileMarkIsRefusedKeepsTheFRIOnDiskAndFails)
{
    if (GetParam() != "script")
        GTEST_SKIP() << "the refusal is scripted";
    const struct
    {
        const char* what;
        int tape;
        std::vector<std::uint8_t> sense;
    } cases[] = {
        {"volume overflow", 0, scsi_ScriptedDevice::Sense(0x0D, 0x00, 0x02, 0x40, 1)},
        {"end of medium, nothing written", 1,
         scsi_ScriptedDevice::Sense(0x00, 0x00, 0x02, 0x40, 1)},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        Migrate(c.tape);
        const std::string onDisk = OnDisk(c.tape);
        const Block fri = ReadAll(onDisk);
        const std::vector<bool> before = m_scripts[c.tape]->model->GetLayout(0);
        scsi_ScriptedDevice::Rule r;
        r.match = {0x10, 0x00, 0x00, 0x00, 0x01};
        r.times = 1;
        r.status = st_CHECK_CONDITION;
        r.sense = c.sense;
        m_scripts[c.tape]->dev->Add(r);
        bea_Medium* med = m_tapes[c.tape].Medium();
        bea_Volume* vol = m_tapes[c.tape].Vol(1);
        m_bea.InstallResources(m_tapes[c.tape].drive, Resource(1, 0, 0, m_tapes[c.tape].barcode),
                               tlx::job_ADMIN, 1, 1);
        EXPECT_EQ(CodeOf([&] { bea_FRIThread::CloseMediumVolume(m_bea, *med, *vol, nullptr); }),
                  int(ie_MEDIUM_OVERFLOW));
        EXPECT_EQ(m_scripts[c.tape]->model->GetLayout(0), before) << "written behind the data";
        EXPECT_EQ(ReadAll(onDisk), fri) << "the on-disk FRI changed";
        EXPECT_FALSE(vol->IsClosed());
        bea_FRIThread::CloseMediumVolume(m_bea, *med, *vol, nullptr);
        EXPECT_TRUE(vol->IsClosed());
        EXPECT_FALSE(cmn_File(cmn_Path(onDisk)).Exists());
    }
}

TEST_P(FRI, CorruptOnDiskFRIFoundAtACloseIsRebuilt)
{
    Migrate(0);
    const std::vector<std::string> original = Records(OnDisk(0));
    bea_Medium* med = m_tapes[0].Medium();
    bea_Volume* vol = m_tapes[0].Vol(1);
    const cmn_UUID_t id = vol->GetVolumeID();
    Block fri = ReadAll(OnDisk(0));
    fri[48 + 40] ^= 0x55;
    std::ofstream(OnDisk(0), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(fri.data()), std::streamsize(fri.size()));
    m_bea.InstallResources(m_tapes[0].drive, Resource(1, 0, 0, m_tapes[0].barcode), tlx::job_RESYNC,
                           1, 1);
    log_EventCapture events;
    bea_FRIThread::CloseMediumVolume(m_bea, *med, *vol, nullptr);
    bool rebuilt = false;
    for (const log_Event& e : events.Events())
        rebuilt |= e.text.find("On-disk FRI corruption deteced") != std::string::npos;
    EXPECT_TRUE(rebuilt);
    if (!rebuilt)
        for (const log_Event& e : events.Events())
            ADD_FAILURE() << e.text;
    EXPECT_FALSE(bea_FRIThread::IsFRIRecoverMode());
    EXPECT_EQ(RunJob(0, List({vol}), false, false), int(tlx::i_SUCCEDED));
    EXPECT_EQ(Records(Copied(id)), original);
}

TEST_P(FRI, StartersOfTheServant)
{
    Migrate(0);
    const std::vector<std::string> original = Records(OnDisk(0));
    const cmn_UUID_t id = m_tapes[0].Vol(1)->GetVolumeID();
    CloseByHand(m_tapes[0].Medium(), m_tapes[0].Vol(1), false);
    m_bea.InstallResources(m_tapes[0].drive, Resource(1, 0, 0, m_tapes[0].barcode), tlx::job_RESYNC,
                           1, 1);
    // Asynchronous: the job hears of the end through MediumOperationComplete.
    m_bea.ReadFastRecoveryInfo(List({m_tapes[0].Vol(1)}), 0);
    const auto done = m_job->WaitDone(1);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0], tlx::i_SUCCEDED);
    m_bea.ThreadCounter().WaitAllEnd(30);
    EXPECT_EQ(Records(Copied(id)), original);

    // Synchronous: returns when done, the failure as the IDL exception, no report to the job.
    tlx::i_BoolList_t none;
    tlx::i_VolInfoList_t wrong = List({m_tapes[0].Vol(1)});
    wrong[0].volNum = 9;
    try
    {
        m_bea.CheckFastRecoveryInfo(wrong, false, none, tlx::i_SV_NOTHING);
        ADD_FAILURE() << "no exception";
    }
    catch (const tlx::i_ZynException& e)
    {
        EXPECT_EQ(e.errorCode, ie_INVALID_ARG);
    }
    EXPECT_EQ(m_job->WaitDone(2, 1).size(), 1u);
}

// A full disk met by an FRI read that runs as a job of its own: the job hears the disk-buffer
// status, and no half FRI file stays.
TEST_P(FRI, AFullDiskUnderAnFRIReadIsTheDiskBuffersFailure)
{
    Migrate(0);
    const cmn_UUID_t id = m_tapes[0].Vol(1)->GetVolumeID();
    CloseByHand(m_tapes[0].Medium(), m_tapes[0].Vol(1), false);
    ::unlink(OnDisk(0).c_str());
    ::unlink(Copied(id).c_str());
    m_bea.InstallResources(m_tapes[0].drive, Resource(1, 0, 0, m_tapes[0].barcode), tlx::job_RESYNC,
                           1, 1);
    std::vector<tlx::i_CompletionStatus_e> done;
    {
        const FileSizeLimit full(4096);
        m_bea.ReadFastRecoveryInfo(List({m_tapes[0].Vol(1)}), 0);
        done = m_job->WaitDone(1);
        m_bea.ThreadCounter().WaitAllEnd(30);
    }
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0], tlx::i_DBUF_ERROR);
    EXPECT_FALSE(cmn_File(cmn_Path(Copied(id))).Exists());
}

TEST_P(FRI, ReadFromTheSystemVolume)
{
    if (GetParam() == "tgt")
        GTEST_SKIP() << "tgtd's tapes have one partition";
    WithSystemVolume(0);
    bea_Medium* med = m_tapes[0].Medium();
    Migrate(0);
    const std::vector<std::string> original = Records(OnDisk(0));
    bea_Volume* data = med->GetVolume(1);
    const cmn_UUID_t id = data->GetVolumeID();
    CloseByHand(med, data, true);
    // Behind it: a section of a volume not on the list, and the listed one once more.
    bea_Volume* sys = med->GetVolume(2);
    med->ChangeVolume(2, 0);
    sys->SeekEOD();
    for (const Block& b : ForeignFRI(cmn_UUID_t::New(), m_pool, m_part))
        sys->Write(b.data());
    sys->WriteFileMarks(1);
    const Block again = ReadAll(OnDisk(0));
    for (size_t off = 0; off + s_block <= again.size(); off += s_block)
    {
        Block b(again.begin() + long(off), again.begin() + long(off + s_block));
        std::memcpy(b.data() + 32, id.GetBytes(), 16);
        sys->Write(b.data());
    }
    sys->WriteFileMarks(1);
    sys->Flush();
    // The data volume's own FRI is damaged: only the system volume's copy can be read.
    med->ChangeVolume(1, 0);
    ASSERT_TRUE(data->SeekFRI());
    data->Write(Pattern(s_block, 9).data());
    data->Flush();

    log_EventCapture events;
    EXPECT_EQ(RunJob(0, List({data}), false, false), int(tlx::i_SUCCEDED));
    EXPECT_EQ(Records(Copied(id)), original);
    size_t reads = 0;
    for (const log_Event& e : events.Events())
        reads += e.text.find("Reading FRI from") != std::string::npos;
    EXPECT_EQ(reads, 1u);
}

TEST_P(FRI, SystemVolumeActionsOfARecreate)
{
    if (GetParam() == "tgt")
        GTEST_SKIP() << "tgtd's tapes have one partition";
    struct Case
    {
        tlx::i_SysVolAction_e action;
        bool kept;
    };
    for (const Case c : {Case{tlx::i_SV_APPEND, true}, Case{tlx::i_SV_NOTHING, true},
                         Case{tlx::i_SV_OVERWRITE, false}, Case{tlx::i_SV_REPLACE, false}})
    {
        WithSystemVolume(0);
        bea_Medium* med = m_tapes[0].Medium();
        Migrate(0);
        CloseByHand(med, med->GetVolume(1), true);
        ::unlink(OnDisk(0).c_str());
        // Volume 1 is closed, so use a fresh open volume 1 for the rebuild itself.
        med->ChangeVolume(1, 0);
        bea_VolInfo_t data = NewVolInfo(s_block, 2);
        data.poolID = m_pool;
        data.partID = m_part;
        med->GetVolume(1)->Init(data);
        med->GetVolume(1)->ReadVolInfoFromHeader();
        Migrate(0);
        tlx::i_BoolList_t open;
        open.length(1);
        open[0] = true;
        EXPECT_EQ(RunJob(0, List({med->GetVolume(1)}), true, false, &open, c.action),
                  int(tlx::i_SUCCEDED));
        med->ChangeVolume(2, 0);
        med->GetVolume(2)->SeekEOD();
        EXPECT_EQ(med->GetVolume(2)->GetPosition() > 3, c.kept) << int(c.action);
    }
}

INSTANTIATE_TEST_SUITE_P(Tapes, FRI, ::testing::Values("tgt", "script"));
