/*
 * Moves blocks between a producer and a consumer thread through a small df_BlockManager pool, with
 * disk-buffer files, a plain file or shared memory at the ends. A df_MgrWriter takes a free block,
 * fills it, moves its position and flushes it; a df_MgrReader gets the full blocks until it
 * receives null. An error on the producing side has to come out of GetFull on the consuming side,
 * with the block offset where one is known. The writer proxies sit in inner scopes because their
 * destruction ends the stream, so a thread is joined only after that scope closes.
 */
#include <fstream>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "df_testenv.h"
#include "df_threads.h"
#include "zyn_exception.h"

namespace
{
// A volume stand-in on a file that fails on cue.
class FakeVolume
{
public:
    FakeVolume(const std::string& a_path, uint32_t a_blockSize)
        : m_path(a_path), m_blockSize(a_blockSize)
    {
        // Truncation gives each volume an empty start, so a Read after Rewind sees only what this
        // object wrote.
        m_fd = ::open(a_path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    }
    ~FakeVolume() { ::close(m_fd); }
    // a_block counts blocks, not bytes. Both setters store into the same m_code, so the code given
    // last serves either failure.
    void FailWriteAt(uint64_t a_block, int a_code) { m_failWrite = a_block, m_code = a_code; }
    void FailReadAt(uint64_t a_block, int a_code) { m_failRead = a_block, m_code = a_code; }
    void Write(const uint8_t* a_buf)
    {
        // Checked before the write and before m_pos moves, so the failing block is neither stored
        // nor counted: after FailWriteAt(5), blocks 0 to 4 are in the file and Pos() stays 5.
        if (m_pos == m_failWrite)
            throw zyn_Error(m_code, "FakeVolume", "write failed on cue");
        // A short write fails the test and returns at once, so m_pos counts only whole blocks.
        ASSERT_EQ(ssize_t(m_blockSize),
                  pwrite(m_fd, a_buf, m_blockSize, off_t(m_pos * m_blockSize)));
        ++m_pos;
    }
    // false at the end of data
    bool Read(uint8_t* a_buf)
    {
        if (m_pos == m_failRead)
            throw zyn_Error(m_code, "FakeVolume", "read failed on cue");
        ssize_t n = pread(m_fd, a_buf, m_blockSize, off_t(m_pos * m_blockSize));
        if (n <= 0)
            return false;
        ++m_pos;
        return true;
    }
    void Rewind() { m_pos = 0; }
    uint64_t Pos() const { return m_pos; }

private:
    std::string m_path;
    uint32_t m_blockSize;
    int m_fd;
    // Next block to transfer. Reading and writing share it, hence the Rewind between filling a
    // volume and reading it back.
    uint64_t m_pos = 0;
    // UINT64_MAX is a position no test reaches, so nothing fails until a setter is called.
    uint64_t m_failWrite = UINT64_MAX, m_failRead = UINT64_MAX;
    int m_code = 0;
};

class DfThreads : public DfTempRoot
{
};

const uint32_t s_bs = 16384;

TEST_F(DfThreads, DiskBufferToVolumeEndToEnd)
{
    std::vector<uint8_t> mig = Migration(5, s_bs, 40);
    WriteFile((g_cmn.dirs.diskbuf + "1001").Str(), mig);
    FakeVolume vol(m_root + "/vol", s_bs);
    {
        df_BlockManager mgr(s_bs, df_DISKBUF_BLOCKS_c, nullptr);
        df_MgrReader r(mgr);
        (new blk_DiskBufferReader(mgr, "1001"))->Start();
        // The reader has to number the blocks from 0 without a gap or a repeat.
        uint64_t expectId = 0;
        while (df_DataBlock* b = r.GetFull())
        {
            ASSERT_FALSE(b->IsEmpty());
            EXPECT_EQ(expectId++, b->GetBlockID());
            df_BlockProxy::VerifiedBlock(b->GetData(), blk_Data_c, s_bs, b->GetBlockID());
            vol.Write(b->GetData());
            r.Release();
        }
    }
    // Comparing the whole file also catches blocks that were lost, repeated or swapped on the way.
    EXPECT_EQ(mig, ReadFile(m_root + "/vol"));
}

TEST_F(DfThreads, VolumeFailureStopsTheConsumerAndTheReaderEnds)
{
    WriteFile((g_cmn.dirs.diskbuf + "1002").Str(), Migration(6, s_bs, 60));
    FakeVolume vol(m_root + "/vol", s_bs);
    vol.FailWriteAt(5, ie_MEDIUM_EOM);
    // Declared outside the inner scope so that the reader object outlives the manager and can
    // still be joined afterwards.
    std::unique_ptr<blk_DiskBufferReader> reader;
    {
        df_BlockManager mgr(s_bs, 4, nullptr);
        df_MgrReader r(mgr);
        reader.reset(new blk_DiskBufferReader(mgr, "1002"));
        // StartUndetached keeps the thread joinable and the object with the test, unlike the
        // Start() calls elsewhere, after which the test holds no pointer.
        reader->StartUndetached();
        try
        {
            // There is no Release here: six blocks pass through a pool of four before the failure,
            // so GetFull itself has to give the previous block back.
            while (df_DataBlock* b = r.GetFull())
                vol.Write(b->GetData());
            ADD_FAILURE() << "no failure";
        }
        catch (const zyn_Error& e)
        {
            EXPECT_EQ(ie_MEDIUM_EOM, e.GetError());
        }
    } // consumer and manager go while the reader may still be running
    // Returns only if the reader notices that its consumer has gone; one still waiting for a free
    // block would hang the test here.
    reader->Join();
    EXPECT_EQ(5u, vol.Pos());
}

TEST_F(DfThreads, VolumeReadErrorReachesTheConsumerWithItsOffset)
{
    std::vector<uint8_t> mig = Migration(7, s_bs, 30);
    FakeVolume vol(m_root + "/vol", s_bs);
    // Each Write takes s_bs bytes from the pointer, so mig has to be a whole number of blocks.
    for (size_t i = 0; i < mig.size(); i += s_bs)
        vol.Write(mig.data() + i);
    vol.Rewind();
    vol.FailReadAt(3, ie_MEDIUM_MEDERR);
    df_BlockManager mgr(s_bs, 4, nullptr);
    df_MgrReader r(mgr);
    std::thread volumeReader(
        [&]
        {
            // Lives on the producer thread, so every return below destroys it and ends the stream
            // for the consumer.
            df_MgrWriter w(mgr);
            for (;;)
            {
                df_DataBlock* b = w.GetFree();
                if (b == nullptr)
                    return;
                try
                {
                    if (!vol.Read(b->GetPosition()))
                        return;
                }
                catch (const zyn_Error& e)
                {
                    // A failing Read does not advance the position, so Pos() is still 3 here, and
                    // this is the number the consumer finds in GetBlockOffset().
                    w.SetError(e, vol.Pos());
                    return;
                }
                // Read has already stepped past the block: after the first one Pos() is 1 and the
                // ID is 0.
                b->SetBlockID(vol.Pos() - 1);
                // The position has to cover the filled bytes before Flush passes the block on.
                b->Move(s_bs);
                w.Flush();
            }
        });
    int blocks = 0;
    try
    {
        // Blocks flushed before the error are still delivered: three calls give blocks 0 to 2 and
        // the fourth throws.
        while (r.GetFull() != nullptr)
            ++blocks;
        ADD_FAILURE() << "no error";
    }
    catch (const zyn_DFError& e)
    {
        // The producer caught a plain zyn_Error; it arrives as a zyn_DFError with the same code
        // and the offset added.
        EXPECT_EQ(ie_MEDIUM_MEDERR, e.GetError());
        EXPECT_EQ(3u, e.GetBlockOffset());
    }
    // An ASSERT that returned before the join would destroy a joinable std::thread, which
    // terminates the process, so the checks here are EXPECTs.
    EXPECT_EQ(3, blocks);
    volumeReader.join();
}

TEST_F(DfThreads, TruncatedDiskBufferIsReportedWithTheBlockOffset)
{
    std::vector<uint8_t> mig = Migration(8, s_bs, 20);
    // Makes sure that the resize below cuts real data; on a shorter vector it would append zeros
    // instead.
    ASSERT_GT(mig.size(), 4 * s_bs);
    // Leaves 3 * 16384 + 100 = 49252 bytes: blocks 0 to 2 are whole and block 3 has only its first
    // 100 bytes.
    mig.resize(3 * s_bs + 100); // block 3 cut inside its used bytes
    WriteFile((g_cmn.dirs.diskbuf + "1003").Str(), mig);
    df_BlockManager mgr(s_bs, 4, nullptr);
    df_MgrReader r(mgr);
    (new blk_DiskBufferReader(mgr, "1003"))->Start();
    int blocks = 0;
    try
    {
        while (r.GetFull() != nullptr)
            ++blocks;
        ADD_FAILURE() << "truncation not reported";
    }
    catch (const zyn_DFError& e)
    {
        EXPECT_EQ(ie_DF_DIRTY_BLK, e.GetError());
        EXPECT_EQ(3u, e.GetBlockOffset());
    }
    // The whole blocks ahead of the cut must reach the consumer before the error does.
    EXPECT_EQ(3, blocks);
}

TEST_F(DfThreads, ShortTailWithAllUsedBytesIsAccepted)
{
    std::vector<uint8_t> mig = Migration(9, s_bs, 1); // one small block
    // The block's used-byte count is the 32-bit value at byte 16 of its header.
    uint32_t used = df_Get32(mig.data() + 16);
    // Drops only what lies beyond the used bytes. The file ends inside the block, as in the
    // truncation test, but here no used byte is lost.
    mig.resize(used);
    WriteFile((g_cmn.dirs.diskbuf + "1004").Str(), mig);
    df_BlockManager mgr(s_bs, 2, nullptr);
    df_MgrReader r(mgr);
    (new blk_DiskBufferReader(mgr, "1004"))->Start();
    df_DataBlock* b = r.GetFull();
    ASSERT_NE(nullptr, b);
    // The short block still has to verify as a full one of s_bs bytes.
    df_BlockProxy::VerifiedBlock(b->GetData(), blk_Data_c, s_bs, 0);
    EXPECT_EQ(nullptr, r.GetFull());
}

TEST_F(DfThreads, MissingFilesGiveSystemError2)
{
    df_BlockManager mgr(s_bs, 2, nullptr);
    {
        // This reader has its own scope so that its failed stream is closed before the manager is
        // used again below.
        df_MgrReader r(mgr);
        (new blk_DiskBufferReader(mgr, "nosuchbuffer"))->Start();
        try
        {
            // The open fails on the reader's thread, so the error shows up only when the consumer
            // asks for a block.
            r.GetFull();
            ADD_FAILURE();
        }
        catch (const zyn_SysError& e)
        {
            // 2 is ENOENT, the system's code for a missing file.
            EXPECT_EQ(2, e.GetError());
        }
    }
    try
    {
        // Unlike the disk-buffer reader, this one reports the missing file from its constructor,
        // before any thread is started.
        blk_DiskFRIReader fri(mgr, "0b7a3f2e-0000-4000-8000-000000000001", false, false, false);
        ADD_FAILURE();
    }
    catch (const zyn_SysError& e)
    {
        EXPECT_EQ(2, e.GetError());
    }
    EXPECT_THROW(blk_DiskFRIReader(mgr, "7", cmn_UUID_t::New()), zyn_SysError);
}

TEST_F(DfThreads, DiskBufferWriterWritesEveryFlushedBlock)
{
    std::vector<uint8_t> expect;
    {
        df_BlockManager mgr(s_bs, 4, nullptr);
        blk_DiskBufferWriter* wt = new blk_DiskBufferWriter(mgr, "2001", false);
        wt->StartUndetached();
        {
            df_MgrWriter w(mgr);
            for (int i = 0; i < 50; ++i)
            {
                df_DataBlock* b = w.GetFree();
                ASSERT_NE(nullptr, b);
                std::vector<uint8_t> d = Pattern(s_bs, uint8_t(i));
                std::memcpy(b->GetPosition(), d.data(), s_bs);
                b->Move(s_bs);
                expect.insert(expect.end(), d.begin(), d.end());
                w.Flush();
            }
        } // end of stream; the manager may go before the writer has drained
        // The writer may still be draining flushed blocks, so both the delete and the comparison
        // with the file wait for this join.
        wt->Join();
        delete wt;
    }
    EXPECT_EQ(expect, ReadFile((g_cmn.dirs.diskbuf + "2001").Str()));
}

// Appended output longer than two write-behind windows: every byte lands after what the file held.
TEST_F(DfThreads, DiskBufferWriterAppendsPastSeveralWriteBehindWindows)
{
    const uint32_t bs = 256 * 1024;
    const std::string path = (g_cmn.dirs.diskbuf + "2002").Str();
    std::vector<uint8_t> expect = Pattern(4096, 0xEE);
    {
        // The inner scope closes the stream, so these 4096 bytes are in the file before the writer
        // opens it.
        std::ofstream head(path, std::ios::binary);
        head.write(reinterpret_cast<const char*>(expect.data()), std::streamsize(expect.size()));
    }
    {
        df_BlockManager mgr(bs, 4, nullptr);
        blk_DiskBufferWriter* wt = new blk_DiskBufferWriter(mgr, "2002", true);
        wt->StartUndetached();
        {
            df_MgrWriter w(mgr);
            for (int i = 0; i < 90; ++i) // 22.5 MiB
            {
                df_DataBlock* b = w.GetFree();
                ASSERT_NE(nullptr, b);
                std::vector<uint8_t> d = Pattern(bs, uint8_t(i));
                std::memcpy(b->GetPosition(), d.data(), bs);
                b->Move(bs);
                expect.insert(expect.end(), d.begin(), d.end());
                w.Flush();
            }
        }
        wt->Join();
        EXPECT_TRUE(wt->IsSynced());
        // Counts only the appended bytes, 90 * 262144 = 23592960, without the 4096 the file
        // already held.
        EXPECT_EQ(wt->GetBytesWritten(), 90ull * bs);
        delete wt;
    }
    EXPECT_TRUE(expect == ReadFile(path));
}

TEST_F(DfThreads, SharedMemoryWriterNeverMakesTheAgentsSemaphore)
{
    // The agent owns its semaphore; a writer whose agent has none fails and creates nothing.
    const std::string bufId = "3002" + std::to_string(getpid());
    // The process ID keeps the system-wide names of parallel test runs apart.
    const std::string agent = "TLX:BEA:gone" + std::to_string(getpid());
    {
        df_BlockManager mgr(4096, 3, nullptr);
        blk_ShMemWriter* wt = new blk_ShMemWriter(mgr, bufId, agent);
        wt->StartUndetached();
        {
            // Created and destroyed at once: the stream ends without a block, so the missing
            // semaphore is the only thing that can go wrong.
            df_MgrWriter w(mgr);
        }
        wt->Join();
        EXPECT_EQ(wt->GetBlocksDelivered(), 0u);
        // The stream did end, but IsEnded must stay false because the delivery did not succeed.
        EXPECT_FALSE(wt->IsEnded());
        delete wt;
    }
    // Without O_CREAT, sem_open only finds an existing semaphore, so a failure shows that the
    // writer made none.
    EXPECT_EQ(sem_open(cmn_SemaphorePSX::NameFor(agent).c_str(), 0), SEM_FAILED);
    EXPECT_THROW(blk_ShMemReader(bufId, agent), zyn_Error);
    shm_unlink(blk_ShMemWriter::ShmName(bufId).c_str());
}

// Two installations on one host (two roots) name their segments apart; a segment that exists
// under the name (another recall's) is neither truncated nor written, and the delivery fails.
TEST_F(DfThreads, SharedMemoryIsNamedUnderTheRootAndNeverTakesAForeignSegment)
{
    // An empty root adds no tag to the name.
    EXPECT_EQ(blk_ShMemWriter::ShmName("77", ""), "/tlx_shm_77");
    EXPECT_NE(blk_ShMemWriter::ShmName("77", "/a/x"), blk_ShMemWriter::ShmName("77", "/a/y"));
    EXPECT_EQ(blk_ShMemWriter::ShmName("77"),
              blk_ShMemWriter::ShmName("77", g_cmn.dirs.root.Str()));
    // rfind with position 0 matches only at the start, so this tests the prefix.
    EXPECT_EQ(blk_ShMemWriter::ShmName("77").rfind("/tlx_", 0), 0u);
    EXPECT_EQ(blk_ShMemWriter::ShmName("77"), cmn_SemaphorePSX::NameFor("shm_77")); // its root tag

    const std::string bufId = "3003" + std::to_string(getpid());
    const std::string agent = "TLX:BEA:own" + std::to_string(getpid());
    const std::string name = blk_ShMemWriter::ShmName(bufId);
    const std::string foreign = "another recall's";
    // O_EXCL guarantees that the test itself made the segment. Its descriptor stays open for
    // checking the content afterwards.
    const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, foreign.data(), foreign.size()), ssize_t(foreign.size()));
    {
        // With the semaphore in place, the existing segment is the only reason left for the
        // delivery to fail.
        cmn_SemaphorePSX recallSem(agent, O_CREAT, 0600, 0, true);
        df_BlockManager mgr(4096, 3, nullptr);
        blk_ShMemWriter* wt = new blk_ShMemWriter(mgr, bufId, agent);
        wt->StartUndetached();
        {
            df_MgrWriter w(mgr);
        }
        wt->Join();
        EXPECT_FALSE(wt->IsEnded());
        EXPECT_EQ(wt->GetBlocksDelivered(), 0u);
        delete wt;
    }
    struct stat st
    {
    };
    ASSERT_EQ(fstat(fd, &st), 0);
    // An unchanged size rules out truncation, and the comparison below rules out overwriting.
    EXPECT_EQ(size_t(st.st_size), foreign.size());
    std::string back(foreign.size(), '\0');
    EXPECT_EQ(pread(fd, &back[0], back.size(), 0), ssize_t(back.size()));
    EXPECT_EQ(back, foreign);
    ::close(fd);
    shm_unlink(name.c_str());
}

TEST_F(DfThreads, SharedMemoryDeliversEveryBlockInOrder)
{
    const std::string bufId = "3001" + std::to_string(getpid());
    const std::string agent = "TLX:BEA:test" + std::to_string(getpid());
    std::vector<std::string> got;
    {
        // Has to exist before the writer starts, since the writer does not create it.
        cmn_SemaphorePSX recallSem(agent, O_CREAT, 0600, 0,
                                   true); // the agent's, as the servant makes it
        df_BlockManager mgr(4096, 3, nullptr);
        blk_ShMemWriter* wt = new blk_ShMemWriter(mgr, bufId, agent);
        wt->StartUndetached();
        // Reads while the blocks are still being produced; 20 blocks do not fit into a pool of
        // three at once.
        std::thread job(
            [&]
            {
                blk_ShMemReader rd(bufId, agent);
                std::string blk;
                while (rd.Next(blk, 30))
                    got.push_back(blk);
            });
        {
            df_MgrWriter w(mgr);
            for (int i = 0; i < 20; ++i)
            {
                df_DataBlock* b = w.GetFree();
                ASSERT_NE(nullptr, b);
                // Each block holds one letter, 'a' for block 0 up to 't' for block 19, so the
                // content alone shows the order.
                std::memset(b->GetPosition(), 'a' + i, 4096);
                b->Move(4096);
                w.Flush();
            }
        }
        wt->Join();
        delete wt;
        // The job thread fills got without a lock, so got is read only after this join.
        job.join();
    }
    shm_unlink(blk_ShMemWriter::ShmName(bufId).c_str());
    sem_unlink(cmn_SemaphorePSX::NameFor(agent).c_str());
    ASSERT_EQ(20u, got.size());
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(std::string(4096, char('a' + i)), got[size_t(i)]);
}
// A block larger than a slot is refused: none of it reaches the ring, nothing is counted, and
// the blocks around it are delivered.
TEST_F(DfThreads, SharedMemoryRefusesABlockLargerThanItsSlots)
{
    const std::string bufId = "3004" + std::to_string(getpid());
    const std::string agent = "TLX:BEA:big" + std::to_string(getpid());
    std::vector<std::string> got;
    {
        cmn_SemaphorePSX recallSem(agent, O_CREAT, 0600, 0, true);
        {
            // Uses the segment directly, without a writer thread. Nobody reads yet, so the
            // accepted blocks have to fit into its three slots.
            df_ShMemSegment seg(bufId, agent, 4096, 3);
            seg.Create();
            const auto never = [] { return false; };
            // big is one byte over the slot size, the smallest block to be refused.
            const std::string a(4096, 'a'), big(4097, 'x'), b(100, 'b');
            ASSERT_TRUE(seg.Put(reinterpret_cast<const uint8_t*>(a.data()), 4096, never));
            try
            {
                seg.Put(reinterpret_cast<const uint8_t*>(big.data()), 4097, never);
                ADD_FAILURE() << "a block larger than its slot was put";
            }
            catch (const zyn_Error& e)
            {
                EXPECT_EQ(e.GetError(), ie_IPC_SHMEM);
            }
            EXPECT_EQ(seg.GetBlocksDelivered(), 1u);
            ASSERT_TRUE(seg.Put(reinterpret_cast<const uint8_t*>(b.data()), 100, never));
            EXPECT_TRUE(seg.End(true));
        }
        // The segment object is already gone; the shared memory keeps its content until
        // shm_unlink, so a late reader still gets everything.
        blk_ShMemReader rd(bufId, agent);
        std::string blk;
        while (rd.Next(blk, 30))
            got.push_back(blk);
    }
    shm_unlink(blk_ShMemWriter::ShmName(bufId).c_str());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], std::string(4096, 'a'));
    // The reader returns the length that was put, 100 bytes, not the whole slot.
    EXPECT_EQ(got[1], std::string(100, 'b'));
}
} // namespace
