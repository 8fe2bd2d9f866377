// The replication-copy read of the recall thread on tapes (tgtd and the scripted model): the
// listed files of a migration picked into <diskbuf>/<migration id>, the change of medium, and
// the migration copy's salvage after a damaged block.

#include "bea_fri_testenv.h"
#include "bea_recall.h"
#include "bea_unpack_testenv.h"

#include "df_pack.h"
#include "df_recover.h"
#include "scsi_fault.h"
#include "tlx_alert.h"

#include <unistd.h>

#include <fstream>
#include <map>
#include <utility>

using namespace bea_test;
using namespace fri_test;

namespace
{

constexpr UInt64_t c_migId = 99; // the migration id the fixture installs

Copied Unpacked(const std::string& a_path)
{
    return bea_test::Unpacked(a_path, s_block);
}

tlx::i_FileList_t FileList(const std::vector<UInt32_t>& a_ids)
{
    tlx::i_FileList_t l;
    l.length(CORBA::ULong(a_ids.size()));
    for (size_t i = 0; i < a_ids.size(); ++i)
    {
        l[CORBA::ULong(i)].name = "";
        l[CORBA::ULong(i)].fileID = a_ids[i];
    }
    return l;
}

// A damaged copy of a block: its payload no longer matches the block's checksum.
Block Damaged(Block a_b)
{
    a_b[100] ^= 0xFF;
    return a_b;
}

const std::vector<std::pair<UInt64_t, size_t>> c_five = {
    {11, 40000}, {12, 50000}, {13, 90000}, {14, 45000}, {15, 20000}};

class ReplCopy : public TapeAgent
{
protected:
    void SetUp() override
    {
        TapeAgent::SetUp();
        ::unlink(Output().c_str());
    }
    void TearDown() override
    {
        ::unlink(Output().c_str());
        TapeAgent::TearDown();
    }
    static std::string Output() { return (g_cmn.dirs.diskbuf + std::to_string(c_migId)).Str(); }

    // Runs the copy on this thread; the own error it raised (code 0: none).
    zyn_Error RunCopy(int a_tape, UInt32_t a_offset, tlx::i_JobType_e a_type, UInt32_t a_fileId = 0)
    {
        m_bea.SetAborted(false);
        Give(a_tape, a_offset, a_fileId, a_type);
        bea_RecallThread t(m_bea, m_tapes[a_tape].drive.get());
        zyn_Error out(0, "");
        try
        {
            t.RecallReplCopy();
        }
        catch (const zyn_Error& e)
        {
            out = e;
        }
        m_bea.SetAborted(true); // no report from the destructor
        return out;
    }
    // Migration a_mig on tape 0 up to block a_split (a file mark behind), the rest on tape 1
    // behind its continuation block.
    std::pair<Written, Written> OverTwoTapes(const std::vector<Block>& a_mig, size_t a_split)
    {
        bea_Volume* a = m_tapes[0].Vol(1);
        bea_Volume* b = m_tapes[1].Vol(1);
        df_FRI fri(m_part, m_pool, s_block, false, a->GetVolumeID());
        const Written wa = WriteMigration(a, fri, c_migId, a_mig, 0, a_split, true);
        a->WriteFileMarks(1);
        a->Flush();
        return {wa, WriteMigration(b, fri, c_migId, a_mig, a_split, a_mig.size(), false)};
    }
    static Block Original(UInt64_t a_id)
    {
        for (const auto& f : c_five)
            if (f.first == a_id)
                return Pattern(f.second, UInt8_t(a_id));
        return Block();
    }
};

} // namespace

TEST_P(ReplCopy, ListedFilesOfAMigrationAreCopied)
{
    const std::vector<Block> mig = MigrationBlocks(c_migId, c_five);
    const Written w = Put(0, mig, true);
    for (tlx::i_JobType_e type : {tlx::job_MIGCOPY, tlx::job_REPLACE})
    {
        ::unlink(Output().c_str());
        m_job->SetFiles(FileList({15, 12, 13}));
        // A foreign disk-buffer file of the job stays untouched.
        std::ofstream(DiskBuffer()) << "other";
        EXPECT_EQ(RunCopy(0, UInt32_t(w.pos[0]), type).GetError(), 0) << type;
        const Copied c = Unpacked(Output());
        ASSERT_EQ(c.complete.size(), 3u) << type;
        for (UInt64_t id : {12, 13, 15})
            EXPECT_EQ(c.complete.at(id), Original(id)) << type << " file " << id;
        EXPECT_EQ(ReadAll(DiskBuffer()), Block({'o', 't', 'h', 'e', 'r'}));
        EXPECT_EQ(m_job->NewResources(), 0u);
    }
}

TEST_P(ReplCopy, EmptyJobListCopiesTheResourcesFile)
{
    const std::vector<Block> mig = MigrationBlocks(c_migId, c_five);
    const Written w = Put(0, mig, true);
    EXPECT_EQ(RunCopy(0, UInt32_t(w.pos[0]), tlx::job_MIGCOPY, 14).GetError(), 0);
    const Copied c = Unpacked(Output());
    ASSERT_EQ(c.complete.size(), 1u);
    EXPECT_EQ(c.complete.at(14), Original(14));
}

// The job has no further medium: its refusal ends the copy.
void Refuse()
{
    throw tlx::i_ZynException(tlx::et_ZYN_ERROR, ie_PRECONDITION, "job", "no more media", 0);
}

TEST_P(ReplCopy, EndOfVolumeWithListedFilesMissingAsksForTheNextMedium)
{
    // File 16 is listed but not in the migration: the volume ends with the last file closed,
    // and the copy is no success without a medium that holds file 16.
    const std::vector<Block> mig = MigrationBlocks(c_migId, c_five);
    for (bool mark : {true, false})
    {
        const Written w = Put(0, mig, mark);
        m_job->SetFiles(FileList({12, 16}));
        m_job->onNewResources = Refuse;
        const unsigned asked = m_job->NewResources();
        log_DebugCapture dbg(dbg_NORM);
        EXPECT_EQ(RunCopy(0, UInt32_t(w.pos[0]), tlx::job_MIGCOPY).GetError(), ie_PRECONDITION)
            << mark;
        EXPECT_TRUE(dbg.Contains(mark ? "File Mark detected." : "End Of Data detected - no FRI?"))
            << mark;
        EXPECT_TRUE(dbg.Contains("Listed files missing behind the last closed file - request new "
                                 "media."))
            << mark;
        EXPECT_EQ(m_job->NewResources(), asked + 1) << mark;
        const Copied c = Unpacked(Output());
        ASSERT_EQ(c.complete.size(), 1u) << mark;
        EXPECT_EQ(c.complete.at(12), Original(12)) << mark;
    }
    m_job->onNewResources = nullptr;
}

TEST_P(ReplCopy, TapeEndingBetweenTwoFilesContinuesOnTheNextTape)
{
    // File 31's size puts its end record at the end of a block and file 32's header into the
    // next one: the first tape ends outside any file.
    const auto layout = [](size_t a_size) {
        return MigrationBlocks(c_migId, {{31, a_size}, {32, 7000}, {33, 5000}});
    };
    const auto apart = [](const std::vector<Block>& a_mig)
    { return BlockWith(a_mig, rec_FileHdr_c, 32) > BlockWith(a_mig, rec_FileEnd_c, 31); };
    // Within one block's span of sizes there is a window of a few bytes where it is so.
    size_t size = 60000;
    while (size < 60000 + s_block && !apart(layout(size)))
        size += 4;
    const std::vector<Block> mig = layout(size);
    ASSERT_TRUE(apart(mig));
    const size_t split = size_t(BlockWith(mig, rec_FileEnd_c, 31)) + 1;
    ASSERT_EQ(BlockWith(mig, rec_FileHdr_c, 32), int(split));
    const std::pair<Written, Written> w = OverTwoTapes(mig, split);
    const Written &wa = w.first, &wb = w.second;

    for (tlx::i_JobType_e type : {tlx::job_MIGCOPY, tlx::job_REPLACE})
    {
        ::unlink(Output().c_str());
        m_job->SetFiles(FileList({31, 32, 33}));
        m_job->onNewResources = [&, type] { Give(1, UInt32_t(wb.pos[0]), 0, type); };
        const unsigned asked = m_job->NewResources();
        EXPECT_EQ(RunCopy(0, UInt32_t(wa.pos[0]), type).GetError(), 0) << type;
        EXPECT_EQ(m_job->NewResources(), asked + 1) << type;
        const Copied c = Unpacked(Output());
        ASSERT_EQ(c.complete.size(), 3u) << type;
        EXPECT_EQ(c.complete.at(31), Pattern(size, 31)) << type;
        EXPECT_EQ(c.complete.at(32), Pattern(7000, 32)) << type;
        EXPECT_EQ(c.complete.at(33), Pattern(5000, 33)) << type;
    }
    m_job->onNewResources = nullptr;
}

TEST_P(ReplCopy, FileSpanningTwoTapes)
{
    const std::vector<Block> mig = MigrationBlocks(c_migId, {{31, 3000}, {32, 200000}, {33, 7000}});
    const int first = BlockWith(mig, rec_FileHdr_c, 32);
    ASSERT_GE(BlockWith(mig, rec_FileEnd_c, 32) - first, 3);
    const size_t split = size_t(first) + 2;
    const std::pair<Written, Written> w = OverTwoTapes(mig, split);
    const Written &wa = w.first, &wb = w.second;

    m_job->SetFiles(FileList({32, 33}));
    m_job->onNewResources = [&] { Give(1, UInt32_t(wb.pos[0]), 0, tlx::job_MIGCOPY); };
    log_EventCapture events;
    EXPECT_EQ(RunCopy(0, UInt32_t(wa.pos[0]), tlx::job_MIGCOPY).GetError(), 0);
    EXPECT_EQ(m_job->NewResources(), 1u);
    const Copied c = Unpacked(Output());
    ASSERT_EQ(c.complete.size(), 2u);
    EXPECT_EQ(c.complete.at(32), Pattern(200000, 32));
    EXPECT_EQ(c.complete.at(33), Pattern(7000, 33));
    size_t stats = 0;
    for (const log_Event& ev : events.Events())
        stats += ev.text.find("Data read: ") != std::string::npos ? 1 : 0;
    EXPECT_EQ(stats, 2u); // one at the change of medium, one at the end
}

TEST_P(ReplCopy, MigrationCopySalvagesWhatPrecedesADamagedBlock)
{
    std::vector<Block> mig = MigrationBlocks(c_migId, c_five);
    const int end12 = BlockWith(mig, rec_FileEnd_c, 12);
    ASSERT_LT(end12 + 1, BlockWith(mig, rec_FileEnd_c, 13));
    mig[size_t(end12) + 1] = Damaged(mig[size_t(end12) + 1]);
    const Written w = Put(0, mig, true);
    m_job->SetFiles(FileList({11, 12, 13}));
    std::ofstream(DiskBuffer()) << "other";

    log_EventCapture events;
    log_DebugCapture dbg(dbg_NORM);
    const zyn_Error e = RunCopy(0, UInt32_t(w.pos[0]), tlx::job_MIGCOPY);
    EXPECT_EQ(e.GetError(), ie_DF_DIRTY_BLK);
    EXPECT_TRUE(
        dbg.Contains("Terminated read at block " + std::to_string(w.pos[size_t(end12)] + 1)));
    std::vector<std::string> warnings;
    for (const log_Event& ev : events.Events())
        if (ev.status == evt_WARNING)
            warnings.push_back(ev.text);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].rfind("Read failed with data format error on volume " +
                                    m_tapes[0].Vol(1)->GetVolumeID().ToString() + " at position ",
                                0),
              0u);
    EXPECT_NE(warnings[1].find("2 of 3 files copied"), std::string::npos) << warnings[1];
    const Copied c = Unpacked(Output());
    ASSERT_EQ(c.complete.size(), 2u);
    EXPECT_EQ(c.complete.at(11), Original(11));
    EXPECT_EQ(c.complete.at(12), Original(12));
    // Only the copy's own output was restarted.
    EXPECT_EQ(ReadAll(DiskBuffer()), Block({'o', 't', 'h', 'e', 'r'}));
}

TEST_P(ReplCopy, DataFormatErrorsThatAreNotSalvaged)
{
    std::vector<Block> mig = MigrationBlocks(c_migId, c_five);
    const int end12 = BlockWith(mig, rec_FileEnd_c, 12);
    std::vector<Block> bad = mig;
    bad[size_t(end12) + 1] = Damaged(bad[size_t(end12) + 1]);
    m_job->SetFiles(FileList({11, 12, 13}));

    // A replacement does not retry.
    {
        const Written w = Put(0, bad, true);
        log_DebugCapture dbg(dbg_NORM);
        log_EventCapture events;
        EXPECT_EQ(RunCopy(0, UInt32_t(w.pos[0]), tlx::job_REPLACE).GetError(), ie_DF_DIRTY_BLK);
        EXPECT_FALSE(dbg.Contains("Terminated read at block "));
        EXPECT_EQ(events.Count(), 0u);
    }
    // The first block damaged on a medium the catalogue marks unreliable: the operator is told.
    {
        s_rm->SetMediumStatus(m_tapes[0].barcode, 0x8);
        std::vector<Block> first = mig;
        first[0] = Damaged(first[0]);
        const Written w = Put(0, first, true);
        log_ErrorCapture err;
        // The alert file stays open in the process: only what is appended counts.
        const std::string alerts = (g_cmn.dirs.log + "tlx_alerts.log").Str();
        const auto appended = [&, before = ReadAll(alerts).size()]
        {
            const Block all = ReadAll(alerts);
            return std::string(all.begin() + long(std::min(before, all.size())), all.end());
        };
        EXPECT_EQ(RunCopy(0, UInt32_t(w.pos[0]), tlx::job_MIGCOPY).GetError(), ie_DF_DIRTY_BLK);
        EXPECT_TRUE(
            err.Contains("Migration copy has no readable source? Failed to read migration 99 "
                         "from medium " +
                         m_tapes[0].barcode + "."));
        const std::string text = appended();
        EXPECT_NE(text.find("MIGCOPY_SOURCE_UNREADABLE(37)"), std::string::npos) << text;
        EXPECT_NE(text.find("BARCODE=\"" + m_tapes[0].barcode + "\""), std::string::npos) << text;
        EXPECT_NE(text.find("MIGRATION=\"99\""), std::string::npos) << text;
        // The same medium in good standing: no alert.
        s_rm->SetMediumStatus(m_tapes[0].barcode, 0);
        const auto again = [&, before = ReadAll(alerts).size()]
        { return ReadAll(alerts).size() - before; };
        const Written w2 = Put(0, first, true);
        EXPECT_EQ(RunCopy(0, UInt32_t(w2.pos[0]), tlx::job_MIGCOPY).GetError(), ie_DF_DIRTY_BLK);
        EXPECT_EQ(again(), 0u);
    }
    // A damaged block on the second medium ends the copy without a second pass.
    {
        const std::vector<Block> big =
            MigrationBlocks(c_migId, {{31, 3000}, {32, 200000}, {33, 7000}});
        bea_Volume* a = m_tapes[0].Vol(1);
        bea_Volume* b = m_tapes[1].Vol(1);
        a->SeekEOD();
        df_FRI fri(m_part, m_pool, s_block, false, a->GetVolumeID());
        const Written wa = WriteMigration(a, fri, c_migId, big, 0, 3, true);
        a->WriteFileMarks(1);
        a->Flush();
        // The continuation block and one block through the FRI keeper, then a damaged block.
        const Written wb = WriteMigration(b, fri, c_migId, big, 3, 4, false);
        std::vector<Block> rest(big.begin() + 4, big.end());
        rest[0] = Damaged(rest[0]);
        Put(1, rest);
        m_job->SetFiles(FileList({31, 32, 33}));
        m_job->onNewResources = [&] { Give(1, UInt32_t(wb.pos[0]), 0, tlx::job_MIGCOPY); };
        log_DebugCapture dbg(dbg_NORM);
        EXPECT_EQ(RunCopy(0, UInt32_t(wa.pos[0]), tlx::job_MIGCOPY).GetError(), ie_DF_DIRTY_BLK);
        EXPECT_EQ(m_job->NewResources(), 1u);
        EXPECT_FALSE(dbg.Contains("Terminated read at block "));
    }
}

// A release that closes the drive before the copy reads: the read fails, and the source check
// of the migration copy names the medium it held (the drive has none any more).
TEST_P(ReplCopy, AReleaseBeforeTheReadFailsTheCopyAndTheSourceCheckKeepsItsMedium)
{
    const std::vector<Block> mig = MigrationBlocks(c_migId, c_five);
    const Written w = Put(0, mig, true);
    m_job->SetFiles(FileList({11}));
    s_rm->SetMediumStatus(m_tapes[0].barcode, 0x8);
    m_job->onGetFiles = [&] { m_bea.ReleaseResources(); };
    log_ErrorCapture err;
    EXPECT_EQ(RunCopy(0, UInt32_t(w.pos[0]), tlx::job_MIGCOPY).GetError(), ie_PRECONDITION);
    m_job->onGetFiles = nullptr;
    s_rm->SetMediumStatus(m_tapes[0].barcode, 0);
    EXPECT_EQ(m_tapes[0].Medium(), nullptr);
    EXPECT_TRUE(err.Contains("Migration copy has no readable source? Failed to read migration 99 "
                             "from medium " +
                             m_tapes[0].barcode + "."));
}

// An end answered once inside the data (end of data, a file mark, a short block) ends neither
// the volume nor a file: the block is read again, and an answer the second read does not give
// again fails the copy with 14019, no further medium asked for.
TEST_P(ReplCopy, AnEndAnsweredOnceInsideTheDataIsReadAgain)
{
    if (GetParam() != "script")
        GTEST_SKIP() << "the fault plan needs the scripted model";
    const std::vector<Block> mig = MigrationBlocks(c_migId, c_five);
    const Written w = Put(0, mig, true);
    m_job->SetFiles(FileList({11, 12, 13, 14, 15}));
    m_job->onNewResources = Refuse;
    const std::shared_ptr<scsi_FaultPlan> plan =
        scsi_FaultPlan::Install(m_scripts[0]->model, *m_scripts[0]->dev);
    for (scsi_Fault_e fault : {flt_BLANK_CHECK, flt_READ_FILEMARK, flt_READ_ILI})
    {
        SCOPED_TRACE(scsi_FaultName(fault));
        ::unlink(Output().c_str());
        const unsigned asked = m_job->NewResources();
        plan->Arm(3, fault, 0x08);
        const zyn_Error e = RunCopy(0, UInt32_t(w.pos[0]), tlx::job_MIGCOPY);
        EXPECT_TRUE(plan->GetOutcome().fired);
        plan->Disarm();
        EXPECT_EQ(e.GetError(), ie_BEA_MEDERR) << e;
        EXPECT_EQ(m_job->NewResources(), asked);
        Ensure(0);
    }
    m_job->onNewResources = nullptr;
    ::unlink(Output().c_str());
    ASSERT_EQ(RunCopy(0, UInt32_t(w.pos[0]), tlx::job_MIGCOPY).GetError(), 0);
    EXPECT_EQ(Unpacked(Output()).complete.size(), 5u);
}

INSTANTIATE_TEST_SUITE_P(Tapes, ReplCopy, ::testing::Values("tgt", "script"));

// The copy's output: a full disk buffer ends the copy with the disk-buffer error (the status
// i_DBUF_ERROR without a hardware report); a link planted under the output's name is replaced,
// never followed; the output and lock file a killed copy left are replaced.
TEST_P(ReplCopy, OutputFileOfTheCopy)
{
    const std::vector<Block> mig = MigrationBlocks(c_migId, c_five);
    const Written w = Put(0, mig, true);
    m_job->SetFiles(FileList({12, 13}));
    {
        const FileSizeLimit full(s_block);
        const zyn_Error e = RunCopy(0, UInt32_t(w.pos[0]), tlx::job_MIGCOPY);
        EXPECT_EQ(e.GetError(), ie_BEA_DBUF_ERR) << e;
        EXPECT_EQ(m_bea.HandleError(e), tlx::i_DBUF_ERROR);
    }
    EXPECT_FALSE(std::ifstream(df_ReplCopyFilter::MarkPath(std::to_string(c_migId))).good());

    const std::string foreign = (g_cmn.dirs.diskbuf + "foreign").Str();
    std::ofstream(foreign) << "keep";
    ::unlink(Output().c_str()); // what the failed copy wrote
    ASSERT_EQ(::symlink(foreign.c_str(), Output().c_str()), 0);
    std::ofstream(df_ReplCopyFilter::MarkPath(std::to_string(c_migId))) << ""; // a killed copy's
    EXPECT_EQ(RunCopy(0, UInt32_t(w.pos[0]), tlx::job_MIGCOPY).GetError(), 0);
    EXPECT_EQ(ReadAll(foreign), Block({'k', 'e', 'e', 'p'}));
    const Copied c = Unpacked(Output());
    ASSERT_EQ(c.complete.size(), 2u);
    EXPECT_EQ(c.complete.at(12), Original(12));
    EXPECT_FALSE(std::ifstream(df_ReplCopyFilter::MarkPath(std::to_string(c_migId))).good());
    ::unlink(foreign.c_str());
}
