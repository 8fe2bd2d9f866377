#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "df_pipe.h"
#include "pipe_stress.h"
#include "zyn_exception.h"

namespace
{
TEST(DfPipe, HundredThousandBlocksArriveInOrderAndIntact)
{
    RunNumberedBlocks(100000, 1024, 4);
}

// A producer that waits for a batch of free blocks never stalls the stream, whatever the pool
// and the batch (beyond half the pool it is cut to half).
TEST(DfPipe, BlocksArriveInOrderWhenTheProducerWaitsForABatch)
{
    const struct
    {
        uint32_t pool, refill;
    } cases[] = {{1, 1}, {1, 4},  {2, 1},   {2, 2},     {3, 2}, {4, 2},
                 {4, 4}, {32, 8}, {32, 16}, {32, 1000}, {5, 0}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE("pool " + std::to_string(c.pool) + ", refill " + std::to_string(c.refill));
        RunNumberedBlocks(20000, 256, c.pool, c.refill);
    }
}

// Once it found the pool full, the producer waits until a batch of blocks is free, so it is
// woken at most once per batch and not for every block the consumer gives back. The consumer
// here checks every block eight times over and is the slower side, so the producer runs into
// a full pool again and again.
TEST(DfPipe, AProducerAheadIsWokenOncePerBatch)
{
    const uint64_t count = 3000;
    for (uint32_t refill : {1u, 8u, 16u})
    {
        SCOPED_TRACE("refill " + std::to_string(refill));
        uint64_t waits = 0;
        RunNumberedBlocks(count, 64 * 1024, 32, refill, 8, &waits);
        if (refill == 1)
            EXPECT_GT(waits, count / 4) << "the consumer is not the slower side";
        else
            EXPECT_LE(waits, count / refill + 1);
    }
}

// The block the consumer gave back last is the next one the producer gets: a stream that keeps
// ahead of its consumer by a block or two reuses the same few buffers, still in the cache,
// instead of turning over the whole pool.
TEST(DfPipe, TheBlockGivenBackLastIsHandedOutNext)
{
    df_BlockManager mgr(512, 8, nullptr);
    df_MgrWriter w(mgr);
    df_MgrReader r(mgr);
    std::set<const df_DataBlock*> used;
    for (int i = 0; i < 100; ++i)
    {
        df_DataBlock* blk = w.GetFree();
        ASSERT_NE(blk, nullptr);
        used.insert(blk);
        w.Flush();
        ASSERT_EQ(r.GetFull(), blk);
        r.Release();
    }
    EXPECT_EQ(used.size(), 1u);

    // Two in flight: two buffers in turn, the other six never touched.
    used.clear();
    df_DataBlock* ahead = w.GetFree();
    w.Flush();
    used.insert(ahead);
    for (int i = 0; i < 100; ++i)
    {
        df_DataBlock* blk = w.GetFree();
        ASSERT_NE(blk, nullptr);
        used.insert(blk);
        w.Flush();
        ASSERT_NE(r.GetFull(), nullptr);
        r.Release();
    }
    EXPECT_EQ(used.size(), 2u);
}

TEST(DfPipe, WriterErrorReachesReaderWithItsOffsetAfterEarlierBlocks)
{
    df_BlockManager mgr(512, 4, nullptr);
    df_MgrReader r(mgr);
    std::thread producer(
        [&]
        {
            df_MgrWriter w(mgr);
            for (int i = 0; i < 3; ++i)
            {
                df_DataBlock* b = w.GetFree();
                b->Move(512);
                b->SetBlockID(uint64_t(i));
                w.Flush();
            }
            w.SetError(zyn_Error(ie_MEDIUM_MEDERR, "vol", "read failed"), 1234);
        });
    int got = 0;
    try
    {
        while (r.GetFull() != nullptr)
            ++got;
        ADD_FAILURE() << "no error";
    }
    catch (const zyn_DFError& e)
    {
        EXPECT_EQ(ie_MEDIUM_MEDERR, e.GetError());
        EXPECT_EQ(1234u, e.GetBlockOffset());
        EXPECT_EQ("read failed", e.GetDetailed());
    }
    EXPECT_EQ(3, got);
    producer.join();
}

// A consumer holding several blocks: a look without waiting takes only what is full now and
// leaves the writer's error to the next waiting call, behind every block flushed before it;
// held blocks go back oldest first.
TEST(DfPipe, HeldBlocksComeInOrderAndTheErrorWaitsForTheWaitingCall)
{
    df_BlockManager mgr(512, 4, nullptr);
    df_MgrReader reader(mgr);
    df_MgrWriter w(mgr);
    EXPECT_EQ(reader.Hold(false), nullptr) << "nothing is full yet";
    for (int i = 0; i < 3; ++i)
    {
        df_DataBlock* b = w.GetFree();
        b->Move(512);
        b->SetBlockID(uint64_t(i));
        w.Flush();
    }
    df_DataBlock* held[3] = {reader.Hold(true), reader.Hold(false), reader.Hold(false)};
    for (int i = 0; i < 3; ++i)
    {
        ASSERT_NE(held[i], nullptr);
        EXPECT_EQ(held[i]->GetBlockID(), uint64_t(i));
    }
    // The block given back is the oldest held, and the next handed out.
    reader.ReleaseHeld();
    df_DataBlock* next = w.GetFree();
    EXPECT_EQ(next, held[0]);
    next->Move(512);
    next->SetBlockID(3);
    w.Flush();
    w.SetError(zyn_Error(ie_MEDIUM_MEDERR, "vol", "read failed"), 77);
    df_DataBlock* last = reader.Hold(false);
    ASSERT_NE(last, nullptr) << "the block flushed before the error";
    EXPECT_EQ(last->GetBlockID(), 3u);
    EXPECT_EQ(reader.Hold(false), nullptr) << "the error is not raised by a look";
    EXPECT_THROW(reader.Hold(true), zyn_DFError);
}

TEST(DfPipe, OneArgumentErrorKeepsItsType)
{
    df_BlockManager mgr(512, 2, nullptr);
    df_MgrReader r(mgr);
    {
        df_MgrWriter w(mgr);
        mgr.SetWriterError(zyn_SysError(5, "disk", "EIO"));
    }
    EXPECT_THROW(r.GetFull(), zyn_SysError);
}

TEST(DfPipe, EarlyConsumerExitEndsTheProducer)
{
    df_BlockManager mgr(512, 4, nullptr);
    std::atomic<int> produced{0};
    std::unique_ptr<df_MgrReader> r(new df_MgrReader(mgr));
    std::thread producer(
        [&]
        {
            df_MgrWriter w(mgr);
            while (df_DataBlock* b = w.GetFree())
            {
                b->Move(10);
                w.Flush();
                ++produced;
            }
        });
    for (int i = 0; i < 3; ++i)
    {
        ASSERT_NE(nullptr, r->GetFull());
    }
    r.reset(); // the consumer leaves with blocks still coming
    producer.join();
    EXPECT_GE(produced.load(), 3);
}

TEST(DfPipe, ProducerThatOutlivesTheManagerEndsCleanly)
{
    std::unique_ptr<df_BlockManager> mgr(new df_BlockManager(512, 2, nullptr));
    std::shared_ptr<df_PipeState> keep = mgr->GetState();
    std::atomic<bool> ended{false};
    std::thread producer(
        [state = mgr->GetState(), &ended]
        {
            df_MgrWriter w(state);
            while (df_DataBlock* b = w.GetFree())
            {
                b->Move(1);
                w.Flush(); // nobody reads: the pool fills and GetFree waits
            }
            ended = true;
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    mgr.reset();
    producer.join();
    EXPECT_TRUE(ended.load());
}

TEST(DfPipe, WriterGoneWithoutBlocksIsAnEmptyStream)
{
    df_BlockManager mgr(512, 2, nullptr);
    df_MgrReader r(mgr);
    std::thread([&] { df_MgrWriter w(mgr); }).join();
    EXPECT_EQ(nullptr, r.GetFull());
    EXPECT_EQ(nullptr, r.GetFull());
}

TEST(DfPipe, StopFlagEndsBothSidesBetweenBlocks)
{
    bool stop = false;
    df_BlockManager mgr(512, 2, &stop);
    df_MgrReader r(mgr);
    std::thread producer(
        [&]
        {
            df_MgrWriter w(mgr);
            while (df_DataBlock* b = w.GetFree())
            {
                b->Move(1);
                w.Flush();
            }
        });
    ASSERT_NE(nullptr, r.GetFull());
    __atomic_store_n(&stop, true, __ATOMIC_RELEASE);
    while (r.GetFull() != nullptr)
    {
    }
    producer.join();
}

TEST(DfPipe, BlockMoveIsBounded)
{
    df_DataBlock b(100);
    b.Move(60);
    EXPECT_EQ(40u, b.GetFreeSize());
    EXPECT_THROW(b.Move(41), zyn_Error);
    uint8_t u[16] = {7, 7, 7};
    b.SetVolumeUUID(u); // too small for a header: ignored
    df_DataBlock big(4096);
    big.SetVolumeUUID(u);
    EXPECT_EQ(7, big.GetData()[32]);
    EXPECT_THROW(df_BlockManager(0, 1, nullptr), zyn_Error);
}

// A block's buffer is zero-filled whichever way it is first reached, so that what a short fill
// leaves of it is never another stream's data; an exchange hands over a whole buffer.
TEST(DfPipe, AFreshBlockIsZeroFilledHoweverItIsFirstUsed)
{
    const uint32_t size = 256 * 1024;
    const std::vector<uint8_t> zeros(size, 0);
    {
        df_DataBlock b(size);
        EXPECT_EQ(0, std::memcmp(b.GetPosition(), zeros.data(), size));
    }
    {
        const df_DataBlock b(size);
        EXPECT_EQ(0, std::memcmp(b.GetData(), zeros.data(), size));
    }
    {
        df_DataBlock b(size);
        std::unique_ptr<uint8_t[]> other(new uint8_t[size]);
        std::memset(other.get(), 0xAB, size);
        b.ExchangeData(other);
        ASSERT_TRUE(other);
        EXPECT_EQ(0, std::memcmp(other.get(), zeros.data(), size));
        EXPECT_EQ(0xAB, b.GetData()[size - 1]);
    }
    {
        df_DataBlock b(size);
        uint8_t u[16] = {9};
        b.SetVolumeUUID(u);
        EXPECT_EQ(9, b.GetData()[32]);
        EXPECT_EQ(0, std::memcmp(b.GetData(), zeros.data(), 32));
    }
    df_BlockManager mgr(size, 32, nullptr);
    df_MgrWriter w(mgr);
    df_DataBlock* blk = w.GetFree();
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(0, std::memcmp(blk->GetData(), zeros.data(), size));
}
} // namespace
