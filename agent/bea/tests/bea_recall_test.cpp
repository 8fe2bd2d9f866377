// The recall thread, the volume reader and the FRI jobs on tapes written through lib/df and the
// device layer: a tgtd virtual tape library over iSCSI ("tgt") and the scripted tape model
// ("script"), with the job stand-in in this process.

#include "bea_fri_testenv.h"
#include "bea_frithread.h"
#include "bea_mediumdup.h"
#include "bea_recall.h"
#include "bea_volumereader.h"

#include "df_pipe.h"
#include "df_recover.h"
#include "df_threads.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

using namespace bea_test;
using namespace fri_test;

namespace
{

::testing::Environment* const s_env = ::testing::AddGlobalTestEnvironment(new RootEnv);

// A handcrafted data block: records of the given types and file ids.
Block Crafted(const std::vector<std::pair<UInt32_t, UInt64_t>>& a_recs, UInt32_t a_flags = 0,
              UInt32_t a_seq = 1)
{
    Block out;
    df_BlockPacker p(
        blk_Data_c, s_block, [&](UInt8_t* b, UInt32_t n) { out.assign(b, b + n); }, a_seq);
    p.SetNextFlags(a_flags);
    for (const auto& r : a_recs)
    {
        UInt8_t body[32] = {};
        df_Put64(body, r.second);
        const UInt32_t size = r.first == rec_FileHdr_c ? 32 : r.first == rec_BSStart_c ? 24 : 16;
        p.AddRecord(r.first, body, size);
    }
    p.Finish();
    return out;
}

class Recall : public TapeAgent
{
};

// The job's side of a shared-memory recall on a thread of its own: takes every block until the
// end of the stream, or notes that the delivery failed.
struct ShmJob
{
    ShmJob(const std::string& a_bufId, const std::string& a_agentId)
        : thread(
              [this, a_bufId, a_agentId]
              {
                  for (int i = 0; i < 200; ++i)
                  {
                      std::unique_ptr<blk_ShMemReader> r;
                      try
                      {
                          r = std::make_unique<blk_ShMemReader>(a_bufId, a_agentId);
                          std::string blk;
                          while (r->Next(blk, 20))
                              got += blk;
                          return;
                      }
                      catch (const zyn_BaseException& e)
                      {
                          if (e.GetFriendly().find("delivery failed") != std::string::npos)
                          {
                              failed = true;
                              return;
                          }
                          cmn_Thread::Sleep(0, 20000000); // not there yet
                      }
                  }
              })
    {
    }
    std::string Join()
    {
        thread.join();
        return got;
    }
    std::string got;
    bool failed = false;
    std::thread thread;
};

} // namespace

// The READs a recall sent to the scripted drive.
static size_t ReadsSent(const scsi_ScriptedDevice& a_dev)
{
    size_t reads = 0;
    for (const auto& cdb : a_dev.GetCommands())
        reads += cdb.at(0) == 0x08 ? 1 : 0;
    return reads;
}

TEST_P(Recall, FileEndInTheFirstBlockDeliversThatBlockOnly)
{
    const std::vector<Block> mig = MigrationBlocks(5, {{11, 1000}, {12, 2000}, {13, 90000}});
    const Written w = Put(0, mig);
    ASSERT_EQ(BlockWith(mig, rec_FileEnd_c, 12), 0);
    if (GetParam() == "script")
        m_scripts[0]->dev->ClearLog();
    EXPECT_EQ(RunRecall(0, UInt32_t(w.pos[0]), 12).GetError(), 0);
    EXPECT_EQ(ReadAll(DiskBuffer()), mig[0]);
    // Nothing read past the file's only block.
    if (GetParam() == "script")
    {
        EXPECT_EQ(ReadsSent(*m_scripts[0]->dev), 1u);
    }
}

// Files of up to three blocks are read on the recall thread, longer ones through the
// read-ahead: a failed READ of any block of either fails that recall, and the next recall of the
// same file, in the same grant, delivers exactly its blocks.
TEST_P(Recall, AFailedReadFailsThatRecallOnlyAndTheNextDeliversTheFileWhole)
{
    if (GetParam() == "tgt")
        GTEST_SKIP() << "tgtd reads never fail on cue";
    const std::vector<UInt64_t> ids = {31, 32, 33, 34};
    const std::vector<Block> mig =
        MigrationBlocks(5, {{31, 1000}, {32, s_block}, {33, 2 * s_block}, {34, 6 * s_block}});
    const Written w = Put(0, mig);
    const auto recall = [&](UInt64_t a_id, int a_first)
    {
        m_bea.SetAborted(false);
        ::unlink(DiskBuffer().c_str());
        return RunRecall(0, UInt32_t(w.pos[size_t(a_first)]), UInt32_t(a_id)).GetError();
    };
    for (const UInt64_t id : ids)
    {
        const int first = BlockWith(mig, rec_FileHdr_c, id);
        const int last = BlockWith(mig, rec_FileEnd_c, id);
        const Block whole = Join(std::vector<Block>(mig.begin() + first, mig.begin() + last + 1));
        for (int k = 0; k <= last - first; ++k)
        {
            SCOPED_TRACE("file " + std::to_string(id) + ", READ " + std::to_string(k) + " of " +
                         std::to_string(last - first + 1) + " fails");
            m_scripts[0]->dev->Fail({0x08}, 0x03, 0x11, 0x00, unsigned(k), 1);
            EXPECT_NE(recall(id, first), 0);
            EXPECT_EQ(recall(id, first), 0);
            EXPECT_EQ(ReadAll(DiskBuffer()), whole);
        }
    }
}

TEST_P(Recall, FileAcrossBlocksOfOneTape)
{
    const std::vector<Block> mig = MigrationBlocks(5, {{11, 1000}, {12, 100000}, {13, 5000}});
    const Written w = Put(0, mig);
    const int first = BlockWith(mig, rec_FileHdr_c, 12);
    const int last = BlockWith(mig, rec_FileEnd_c, 12);
    ASSERT_GT(last, first);
    EXPECT_EQ(RunRecall(0, UInt32_t(w.pos[size_t(first)]), 12).GetError(), 0);
    EXPECT_EQ(ReadAll(DiskBuffer()),
              Join(std::vector<Block>(mig.begin() + first, mig.begin() + last + 1)));
}

TEST_P(Recall, FileWhoseFirstBlockBeginsInsideAnotherFilesStream)
{
    const std::vector<Block> mig = MigrationBlocks(5, {{11, 1000}, {12, 100000}, {13, 5000}});
    const Written w = Put(0, mig);
    const int first = BlockWith(mig, rec_FileHdr_c, 13);
    ASSERT_EQ(first, BlockWith(mig, rec_FileEnd_c, 12));
    EXPECT_EQ(RunRecall(0, UInt32_t(w.pos[size_t(first)]), 13).GetError(), 0);
    const int last = BlockWith(mig, rec_FileEnd_c, 13);
    EXPECT_EQ(ReadAll(DiskBuffer()),
              Join(std::vector<Block>(mig.begin() + first, mig.begin() + last + 1)));
}

TEST_P(Recall, ErrorsOfTheBlockScan)
{
    // The wanted file's header is not in the first block read.
    const std::vector<Block> mig = MigrationBlocks(5, {{11, 1000}, {12, 100000}});
    const Written w = Put(0, mig);
    const int second = 1;
    ASSERT_NE(BlockWith(mig, rec_FileHdr_c, 11), second);
    zyn_Error e = RunRecall(0, UInt32_t(w.pos[second]), 11);
    EXPECT_EQ(e.GetError(), ie_BEA_INVPOS);
    EXPECT_EQ(e.GetContext(), "File ID 11 not found in block " + std::to_string(w.pos[second]));
    EXPECT_EQ(m_bea.HandleError(e), tlx::i_UNKNOWN);

    // A file end of another file after the wanted header.
    m_bea.SetAborted(false);
    const Written w2 = Put(0, {Crafted({{rec_FileHdr_c, 21}, {rec_FileEnd_c, 22}})});
    e = RunRecall(0, UInt32_t(w2.pos[0]), 21);
    EXPECT_EQ(e.GetError(), ie_IMPOSSIBLE);
    EXPECT_EQ(e.GetContext(), "Got FileEnd, but different File ID: got=22, expected=21");

    // A raw block where the file should begin.
    m_bea.SetAborted(false);
    const Written w3 = Put(0, {Pattern(s_block, 3)});
    e = RunRecall(0, UInt32_t(w3.pos[0]), 21);
    EXPECT_EQ(e.GetError(), ie_BEA_INVPOS);
    EXPECT_EQ(e.GetContext(), "File ID 21 not found in RAW block " + std::to_string(w3.pos[0]));
}

TEST_P(Recall, FileSpanningTwoTapes)
{
    const std::vector<Block> mig = MigrationBlocks(77, {{31, 3000}, {32, 200000}, {33, 7000}});
    const int first = BlockWith(mig, rec_FileHdr_c, 32);
    const int last = BlockWith(mig, rec_FileEnd_c, 32);
    ASSERT_GE(last - first, 3);
    const size_t split = size_t(first) + 2;
    bea_Volume* a = m_tapes[0].Vol(1);
    bea_Volume* b = m_tapes[1].Vol(1);
    df_FRI fri(m_part, m_pool, s_block, false, a->GetVolumeID());
    const Written wa = WriteMigration(a, fri, 77, mig, 0, split, true);
    a->WriteFileMarks(1);
    a->Flush();
    const Written wb = WriteMigration(b, fri, 77, mig, split, mig.size(), false);
    ASSERT_EQ(wb.blocks.size(), mig.size() - split + 1); // the continuation block first

    m_job->onNewResources = [&] { Give(1, UInt32_t(wb.pos[0]), 32); };
    log_EventCapture events;
    Give(0, UInt32_t(wa.pos[size_t(first)]), 32);
    (new bea_RecallThread(m_bea, m_tapes[0].drive.get()))->Start();
    const auto done = m_job->WaitDone(1);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0], tlx::i_SUCCEDED);
    EXPECT_EQ(m_job->NewResources(), 1u);
    // Tape A from the header on, tape B behind its continuation block up to the file end.
    std::vector<Block> expected(mig.begin() + first, mig.begin() + last + 1);
    EXPECT_EQ(ReadAll(DiskBuffer()), Join(expected));
    size_t stats = 0;
    for (const log_Event& ev : events.Events())
        stats += ev.text.find("Data read: ") != std::string::npos ? 1 : 0;
    EXPECT_EQ(stats, 2u);
    m_bea.ThreadCounter().WaitAllEnd(30);
}

TEST_P(Recall, ContinuationBlockChecks)
{
    // Tape A: the file's header and a byte stream of 1000 bytes of which 100 are on A.
    Block a;
    {
        df_BlockPacker p(blk_Data_c, s_block, [&](UInt8_t* b, UInt32_t n) { a.assign(b, b + n); });
        UInt8_t fh[32] = {};
        df_Put64(fh, 41);
        p.AddRecord(rec_FileHdr_c, fh, 32);
        UInt8_t bs[24] = {};
        df_Put64(bs, 41);
        df_Put64(bs + 8, 1000);
        p.AddRecord(rec_BSStart_c, bs, 24);
        Block d = Pattern(100, 1);
        p.AddStream(d.data(), d.size());
        p.Finish();
    }
    struct Case
    {
        const char* name;
        UInt64_t size, offset, id;
        bool continuation;
        int code;
        std::string text;
    };
    const Case cases[] = {
        {"size off by one", 1001, 100, 41, true, ie_IMPOSSIBLE,
         "Continuation BSSt, but size mismatch: got=901, expected=900"},
        {"other file", 1000, 100, 42, true, ie_IMPOSSIBLE,
         "Continuation File, but different File ID: got=42, expected=41"},
        {"not a continuation", 1000, 100, 41, false, ie_BEA_INVPOS,
         "Expected continuation block but got regular"},
    };
    for (const Case& c : cases)
    {
        m_bea.SetAborted(false);
        const Written wa = Put(0, {a}, true);
        Block cont;
        {
            df_BlockPacker p(
                blk_Data_c, s_block, [&](UInt8_t* b, UInt32_t n) { cont.assign(b, b + n); }, 0);
            p.SetNextFlags(c.continuation ? 1 : 0);
            UInt8_t fh[32] = {};
            df_Put64(fh, c.id);
            p.AddRecord(rec_FileHdr_c, fh, 32);
            UInt8_t bs[24] = {};
            df_Put64(bs, c.id);
            df_Put64(bs + 8, c.size);
            df_Put64(bs + 16, c.offset);
            p.AddRecord(rec_BSStart_c, bs, 24);
            p.Finish();
        }
        const Written wb = Put(1, {cont, Crafted({{rec_FileEnd_c, 41}})});
        m_job->onNewResources = [&] { Give(1, UInt32_t(wb.pos[0]), 41); };
        zyn_Error e = RunRecall(0, UInt32_t(wa.pos[0]), 41);
        EXPECT_EQ(e.GetError(), c.code) << c.name;
        EXPECT_EQ(e.GetContext(), c.text) << c.name;
    }
}

TEST_P(Recall, AbortWhileWaitingForTheNextMedium)
{
    const std::vector<Block> mig = MigrationBlocks(9, {{51, 200000}});
    const Written wa = Put(0, std::vector<Block>(mig.begin(), mig.begin() + 2), true);
    const UInt64_t untouched = m_tapes[1].Vol(1)->GetPosition();
    // The abort comes from a thread of its own, joined before the agent goes with the fixture.
    std::thread aborter;
    m_job->onNewResources = [&] { aborter = std::thread([&] { m_bea.AbortJob(); }); };
    Give(0, UInt32_t(wa.pos[0]), 51);
    log_LineCapture lines;
    {
        bea_RecallThread t(m_bea, m_tapes[0].drive.get());
        EXPECT_NO_THROW(t.Recall());
    }
    m_job->onNewResources = nullptr;
    if (aborter.joinable())
        aborter.join();
    EXPECT_TRUE(m_job->WaitDone(0, 0).empty());
    EXPECT_EQ(m_job->NewResources(), 1u);
    EXPECT_EQ(m_tapes[1].Vol(1)->GetPosition(), untouched);
    // The blocks of the first tape reached the disk buffer.
    EXPECT_EQ(ReadAll(DiskBuffer()), Join(std::vector<Block>(mig.begin(), mig.begin() + 2)));
}

TEST_P(Recall, OutputByJobTypeAndSettings)
{
    const std::vector<Block> mig = MigrationBlocks(5, {{61, 500}});
    struct Case
    {
        tlx::i_JobType_e type;
        bool shm, shmBg, toShm;
    };
    const Case cases[] = {
        {tlx::job_RECALL, false, false, false},        {tlx::job_RECALL, true, false, true},
        {tlx::job_RECALL, false, true, false},         {tlx::job_BCKGRND_RECALL, false, true, true},
        {tlx::job_BCKGRND_RECALL, true, false, false}, {tlx::job_RESYNC, true, true, false},
    };
    // The agent's semaphore, as the servant makes it with shared-memory recall on.
    CORBA::String_var semId = m_bea.GetUniqueID();
    const std::unique_ptr<cmn_SemaphorePSX> sem = cmn_SemaphorePSX::CreateOwned(semId.in(), 0600);
    for (const Case& c : cases)
    {
        const std::string what =
            std::to_string(int(c.type)) + "/" + std::to_string(c.shm) + std::to_string(c.shmBg);
        m_bea.SetAborted(false);
        ::unlink(DiskBuffer().c_str());
        const Written w = Put(0, mig);
        g_cmn.envVar.shMemRecall = c.shm;
        g_cmn.envVar.shMemBgRecall = c.shmBg;
        CORBA::String_var agentId = m_bea.GetUniqueID();
        std::unique_ptr<ShmJob> reader;
        if (c.toShm)
            reader = std::make_unique<ShmJob>(std::to_string(m_bufId), agentId.in());
        EXPECT_EQ(RunRecall(0, UInt32_t(w.pos[0]), 61, c.type).GetError(), 0) << what;
        if (c.toShm)
        {
            const std::string got = reader->Join();
            EXPECT_FALSE(reader->failed) << what;
            EXPECT_EQ(Block(got.begin(), got.end()), mig[0]) << what;
            EXPECT_FALSE(cmn_File(cmn_Path(DiskBuffer())).Exists()) << what;
            ::shm_unlink(blk_ShMemWriter::ShmName(std::to_string(m_bufId)).c_str());
        }
        else
        {
            EXPECT_EQ(ReadAll(DiskBuffer()), mig[0]) << what;
        }
    }
    g_cmn.envVar.shMemRecall = false;
    g_cmn.envVar.shMemBgRecall = false;
}

TEST_P(Recall, SharedMemoryOfAnAbortedRecallEndsFailedWhileTheJobDoesNotRead)
{
    // More blocks than the ring has slots; the job takes none, then the job is aborted.
    const std::vector<Block> mig = MigrationBlocks(5, {{81, 20 * s_block}});
    const Written w = Put(0, mig);
    g_cmn.envVar.shMemRecall = true;
    CORBA::String_var agentId = m_bea.GetUniqueID();
    cmn_SemaphorePSX sem(agentId.in(), O_CREAT, 0600, 0, true); // removed with the test
    const std::string bufId = std::to_string(m_bufId);
    Give(0, UInt32_t(w.pos[0]), 81);
    (new bea_RecallThread(m_bea, m_tapes[0].drive.get()))->Start();
    while (sem.GetValue() < int(df_MEMBUF_BLOCKS_c)) // every slot filled
        cmn_Thread::Sleep(0, 5000000);
    m_bea.AbortJob();
    const auto endedWithin = [&](int a_seconds)
    {
        for (int i = 0; i < a_seconds * 100 && m_bea.ThreadCounter().Count() != 0; ++i)
            cmn_Thread::Sleep(0, 10000000);
        return m_bea.ThreadCounter().Count() == 0;
    };
    const bool ended = endedWithin(20);
    EXPECT_TRUE(ended) << "the recall hangs after AbortJob";
    // The job finds the blocks delivered so far, then the failure, not an end of the stream.
    blk_ShMemReader r(bufId, agentId.in());
    std::string blk;
    size_t blocks = 0;
    int code = 0;
    try
    {
        while (r.Next(blk, 5))
            ++blocks;
    }
    catch (const zyn_Error& e)
    {
        code = e.GetError();
    }
    if (!ended)
        endedWithin(20); // the blocks taken let it end
    EXPECT_EQ(code, ie_IPC_SHMEM);
    EXPECT_EQ(blocks, size_t(df_MEMBUF_BLOCKS_c));
    ::shm_unlink(blk_ShMemWriter::ShmName(bufId).c_str());
    g_cmn.envVar.shMemRecall = false;
}

TEST_P(Recall, SharedMemoryOfARecallWhoseReadFailsMidFileEndsFailed)
{
    if (GetParam() == "tgt")
        GTEST_SKIP() << "tgtd reads never fail on cue";
    const std::vector<Block> mig = MigrationBlocks(5, {{91, 6 * s_block}});
    const Written w = Put(0, mig);
    g_cmn.envVar.shMemRecall = true;
    CORBA::String_var agentId = m_bea.GetUniqueID();
    cmn_SemaphorePSX sem(agentId.in(), O_CREAT, 0600, 0, true);
    const std::string bufId = std::to_string(m_bufId);
    ShmJob job(bufId, agentId.in());
    m_scripts[0]->dev->Fail({0x08}, 0x03, 0x11, 0x00, 3, 1); // the fourth READ: medium error
    const zyn_Error e = RunRecall(0, UInt32_t(w.pos[0]), 91);
    EXPECT_NE(e.GetError(), 0);
    const std::string got = job.Join();
    EXPECT_TRUE(job.failed) << "a cut file delivered as a whole one";
    EXPECT_EQ(got.size(), 3 * size_t(s_block));
    EXPECT_EQ(Block(got.begin(), got.end()),
              Join(std::vector<Block>(mig.begin(), mig.begin() + 3)));
    ::shm_unlink(blk_ShMemWriter::ShmName(bufId).c_str());
    g_cmn.envVar.shMemRecall = false;
}

TEST_P(Recall, AReadFailurePastTheFilesEndLeavesTheRecallWhole)
{
    if (GetParam() == "tgt")
        GTEST_SKIP() << "tgtd reads never fail on cue";
    const std::vector<Block> mig = MigrationBlocks(5, {{81, 3 * s_block}, {82, 6 * s_block}});
    const Written w = Put(0, mig);
    const int first = BlockWith(mig, rec_FileHdr_c, 81);
    const int last = BlockWith(mig, rec_FileEnd_c, 81);
    ASSERT_LT(last + 1, int(mig.size()));
    // The READ of the block behind the file's end block: medium error, for every retry.
    m_scripts[0]->dev->Fail({0x08}, 0x03, 0x11, 0x00, unsigned(last - first + 1), -1);
    EXPECT_EQ(RunRecall(0, UInt32_t(w.pos[size_t(first)]), 81).GetError(), 0);
    EXPECT_EQ(ReadAll(DiskBuffer()),
              Join(std::vector<Block>(mig.begin() + first, mig.begin() + last + 1)));
}

// The stream of blocks asks the drive for nothing but the blocks: no position query per block
// (each is a round trip to the drive that halves the rate of the read).
TEST_P(Recall, StreamsBlocksWithoutAskingThePositionOfEach)
{
    if (GetParam() == "tgt")
        GTEST_SKIP() << "the commands are counted on the scripted drive";
    const std::vector<Block> mig = MigrationBlocks(5, {{91, 1000}, {92, 12 * s_block}});
    const Written w = Put(0, mig);
    const int first = BlockWith(mig, rec_FileHdr_c, 92);
    const int last = BlockWith(mig, rec_FileEnd_c, 92);
    ASSERT_GE(last - first, 10);
    m_scripts[0]->dev->ClearLog();
    EXPECT_EQ(RunRecall(0, UInt32_t(w.pos[size_t(first)]), 92).GetError(), 0);
    EXPECT_EQ(ReadAll(DiskBuffer()),
              Join(std::vector<Block>(mig.begin() + first, mig.begin() + last + 1)));
    size_t positions = 0;
    for (const auto& cdb : m_scripts[0]->dev->GetCommands())
        positions += cdb.at(0) == 0x34 ? 1 : 0;
    // The file's blocks and none past its end.
    EXPECT_EQ(ReadsSent(*m_scripts[0]->dev), size_t(last - first + 1));
    EXPECT_LE(positions, 2u);
}

// Before a recall positions, the drive is asked which partition it is in on a tape of two
// partitions, and not on a tape of one (there is no other).
class PartitionAsked : public TapeAgent
{
protected:
    void RecallCountingModeSenses(UInt32_t a_partitions, size_t a_expected)
    {
        ASSERT_EQ(m_tapes[0].Medium()->GetVolumeCount(), a_partitions);
        const std::vector<Block> mig = MigrationBlocks(5, {{91, 1000}, {92, 3 * s_block}});
        const Written w = Put(0, mig);
        const int first = BlockWith(mig, rec_FileHdr_c, 92);
        const int last = BlockWith(mig, rec_FileEnd_c, 92);
        m_scripts[0]->dev->ClearLog();
        EXPECT_EQ(RunRecall(0, UInt32_t(w.pos[size_t(first)]), 92).GetError(), 0);
        EXPECT_EQ(ReadAll(DiskBuffer()),
                  Join(std::vector<Block>(mig.begin() + first, mig.begin() + last + 1)));
        size_t modeSenses = 0;
        for (const auto& cdb : m_scripts[0]->dev->GetCommands())
            modeSenses += cdb.at(0) == 0x1A || cdb.at(0) == 0x5A ? 1 : 0;
        EXPECT_EQ(modeSenses, a_expected);
    }
};

class RecallOnTwoPartitions : public PartitionAsked
{
};

class RecallOnOnePartition : public PartitionAsked
{
protected:
    scsi_TapeModel::Options ScriptOptions(int) const override
    {
        scsi_TapeModel::Options o;
        o.partitionsMB = {64};
        return o;
    }
};

TEST_P(RecallOnTwoPartitions, AsksThePartitionBeforePositioning)
{
    RecallCountingModeSenses(2, 1);
}

TEST_P(RecallOnOnePartition, PositionsWithoutAskingThePartition)
{
    RecallCountingModeSenses(1, 0);
}

TEST_P(Recall, FullDiskBufferIsADiskBufferError)
{
    const std::vector<Block> mig = MigrationBlocks(5, {{71, 300000}});
    const Written w = Put(0, mig);
    ASSERT_EQ(::symlink("/dev/full", DiskBuffer().c_str()), 0);
    zyn_Error e = RunRecall(0, UInt32_t(w.pos[0]), 71);
    EXPECT_EQ(e.GetError(), ie_BEA_DBUF_ERR);
    EXPECT_EQ(m_bea.HandleError(e), tlx::i_DBUF_ERROR);
}

// Migration and buffer ids share the disk buffer's names. A stale lock of a replication copy
// killed long ago whose number is a running recall's buffer id, met by an agent starting
// meanwhile, even when it names the recall's file as the copy's (a file id reused): the clean-up
// leaves the recall's file, which the recall holds while it writes, and the recall delivers it
// whole. A recall whose file is removed while it writes fails with the disk-buffer status.
TEST_P(Recall, AStartUpCleanUpNeverTakesALiveRecallsFile)
{
    if (GetParam() != "script")
        GTEST_SKIP() << "the reads are hooked on the scripted drive";
    const std::vector<Block> mig = MigrationBlocks(5, {{71, 300000}});
    const Written w = Put(0, mig);
    const std::string out = DiskBuffer(), mark = out + df_ReplCopyFilter::s_markSuffix;
    ASSERT_EQ(RunRecall(0, UInt32_t(w.pos[0]), 71).GetError(), 0);
    const Block whole = ReadAll(out);
    ASSERT_GT(whole.size(), 300000u);
    struct Case
    {
        const char* what;
        bool remove; // the file removed instead
        int code;
    };
    for (const Case c : {Case{"an agent's start-up clean-up", false, 0},
                         Case{"the file removed", true, int(ie_BEA_DBUF_ERR)}})
    {
        SCOPED_TRACE(c.what);
        ::unlink(out.c_str());
        auto model = m_scripts[0]->model;
        auto reads = std::make_shared<std::atomic<int>>(0);
        bool met = false;
        m_scripts[0]->dev->SetHandler(
            [&, model, reads](const scsi_Request& a_req, scsi_Reply& a_reply)
            {
                if (a_req.cdb[0] == 0x08 && ++*reads == 6)
                {
                    for (int i = 0; i < 10000 && ::access(out.c_str(), F_OK) != 0; ++i)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    met = ::access(out.c_str(), F_OK) == 0;
                    if (c.remove)
                    {
                        ::unlink(out.c_str());
                    }
                    else
                    {
                        struct stat st
                        {
                        };
                        ::stat(out.c_str(), &st);
                        std::ofstream(mark) << st.st_dev << " " << st.st_ino << "\n";
                        bea_RemoveDiskBufferLeftovers();
                    }
                }
                return model->Answer(a_req, a_reply);
            });
        m_bea.SetAborted(false);
        const zyn_Error e = RunRecall(0, UInt32_t(w.pos[0]), 71);
        m_scripts[0]->dev->SetHandler([model](const scsi_Request& a_req, scsi_Reply& a_reply)
                                      { return model->Answer(a_req, a_reply); });
        EXPECT_TRUE(met);
        EXPECT_EQ(e.GetError(), c.code) << e;
        if (!c.remove)
        {
            EXPECT_EQ(ReadAll(out), whole);
        }
        ::unlink(mark.c_str());
    }
}

// READs handed to the drive at once: a failure among them (a file mark, a medium error, the end
// of data) keeps every block read before it, is raised behind them, and leaves the tape where
// reading one block at a time would have left it, although the drive ran the READs behind it.
TEST_P(Recall, AFailureAmongQueuedReadsKeepsTheBlocksBeforeItAndThePositionExact)
{
    // tgtd queues for real, but fails no READ on cue: there only the file mark and the end of
    // data; the scripted drive also runs a set by itself when it does not queue.
    if (GetParam() == "script")
        GTEST_SKIP() << "a drive that takes one command at a time reads one block at a time";
    const bool tgt = GetParam() == "tgt";
    const std::vector<Block> first = MigrationBlocks(6, {{61, 5 * s_block}});
    const std::vector<Block> second = MigrationBlocks(6, {{62, 5 * s_block}});
    const Written a = Put(0, first, true);
    const Written b = Put(0, second);
    bea_Volume* v = m_tapes[0].Vol(1);
    scsi_ScriptedDevice* dev = tgt ? nullptr : m_scripts[0]->dev.get();
    const struct
    {
        const char* what;
        UInt64_t from;     // first block read
        unsigned failAt;   // READ of the set that fails by script (0: none)
        unsigned got;      // blocks read before the failure
        int code;          // the failure raised behind them (0: none)
        const Block* next; // what one READ then reads
    } cases[] = {
        {"file mark in the set", a.pos[2], 0, unsigned(first.size() - 2), ie_MEDIUM_FILEMARK,
         &second[0]},
        {"medium error in the set", b.pos[0], 3, 2, -1, &second[2]},
        {"end of data in the set", b.pos[2], 0, unsigned(second.size() - 2), -1, nullptr},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        if (tgt && c.failAt != 0)
            continue;
        v->SeekPosition(c.from);
        if (c.failAt != 0)
            dev->Fail({0x08}, 0x03, 0x11, 0x00, c.failAt - 1, 1);
        if (dev != nullptr)
            dev->ClearLog();
        std::vector<Block> bufs(8, Block(s_block));
        std::vector<UInt8_t*> ptrs;
        for (Block& x : bufs)
            ptrs.push_back(x.data());
        std::exception_ptr failure;
        const unsigned got = v->ReadBlocks(ptrs.data(), 8, failure);
        ASSERT_EQ(got, c.got);
        for (unsigned i = 0; i < got; ++i)
            EXPECT_EQ(
                bufs[i],
                (c.from < b.pos[0]
                     ? first
                     : second)[size_t(c.from - (c.from < b.pos[0] ? a.pos[0] : b.pos[0])) + i])
                << "block " << i;
        EXPECT_EQ(v->GetCalcPosition(), c.from + got);
        ASSERT_TRUE(failure != nullptr);
        int code = 0;
        try
        {
            std::rethrow_exception(failure);
        }
        catch (const zyn_Error& e)
        {
            code = e.GetError();
        }
        if (c.code > 0)
            EXPECT_EQ(code, c.code);
        else
            EXPECT_NE(code, 0);
        // The drive ran the READs behind the failed one, and was put back.
        if (dev != nullptr)
        {
            size_t reads = 0, locates = 0;
            for (const auto& cdb : dev->GetCommands())
            {
                reads += cdb.at(0) == 0x08 ? 1 : 0;
                locates += cdb.at(0) == 0x2B ? 1 : 0;
            }
            EXPECT_EQ(reads, 8u);
            EXPECT_EQ(locates, 1u);
        }
        Block one(s_block);
        if (c.next == nullptr)
        {
            // Still at the end of data: one READ fails as the one in the set did.
            try
            {
                v->Read(one.data());
                ADD_FAILURE() << "read past the end of data";
            }
            catch (const zyn_Error& e)
            {
                EXPECT_EQ(e.GetError(), code);
            }
        }
        else
        {
            v->Read(one.data());
            EXPECT_EQ(one, *c.next);
        }
    }
    if (tgt)
        return;
    // A failure of the first READ of the set is raised at once.
    v->SeekPosition(b.pos[0]);
    dev->Fail({0x08}, 0x03, 0x11, 0x00, 0, 1);
    std::vector<Block> bufs(4, Block(s_block));
    std::vector<UInt8_t*> ptrs;
    for (Block& x : bufs)
        ptrs.push_back(x.data());
    std::exception_ptr failure;
    EXPECT_THROW(v->ReadBlocks(ptrs.data(), 4, failure), zyn_Error);
    Block one(s_block);
    v->Read(one.data());
    EXPECT_EQ(one, second[0]) << "not put back at the failed block";
}

INSTANTIATE_TEST_SUITE_P(Tapes, Recall, ::testing::Values("tgt", "script", "queue"));
INSTANTIATE_TEST_SUITE_P(Tapes, RecallOnTwoPartitions, ::testing::Values("script", "queue"));
INSTANTIATE_TEST_SUITE_P(Tapes, RecallOnOnePartition, ::testing::Values("script", "queue"));
