// The read-ahead of the recall: order, failures in their place, the depth bound, stopping, and
// blocks announced in batches but never held back behind a read in progress.

#include "bea_readahead.h"

#include "df_pipe.h"
#include "zyn_exception.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace
{

constexpr std::uint32_t s_bs = 4096;

// A volume of numbered blocks: block i is filled with byte i; the read numbered a_failAt (from
// 0) fails with a_code. Counts its reads.
struct Volume
{
    int failAt = -1;
    int code = 0;
    std::atomic<int> reads{0};
    std::atomic<bool> slow{false};
    bea_ReadAhead::Read_f Reader()
    {
        return [this](std::uint8_t* a_buf)
        {
            const int n = reads++;
            if (slow)
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            if (n == failAt)
                throw zyn_Error(code, "test", "read " + std::to_string(n) + " failed");
            std::memset(a_buf, n & 0xFF, s_bs);
            return std::uint64_t(100 + n + 1);
        };
    }
};

bool WaitFor(const std::function<bool()>& a_cond)
{
    for (int i = 0; i < 200 && !a_cond(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return a_cond();
}

} // namespace

TEST(ReadAhead, BlocksArriveInReadOrderWithTheirPositionsAndNoMoreThanTheDepthAhead)
{
    Volume v;
    bea_ReadAhead ra(s_bs, 3, v.Reader(), nullptr);
    ASSERT_TRUE(WaitFor([&] { return v.reads == 3; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(v.reads, 3) << "read past the depth before anything was taken";
    df_DataBlock blk(s_bs);
    for (int i = 0; i < 10; ++i)
    {
        std::uint64_t pos = 0;
        ASSERT_TRUE(ra.Next(blk, pos));
        EXPECT_EQ(pos, std::uint64_t(101 + i));
        EXPECT_TRUE(blk.IsEmpty());
        EXPECT_EQ(blk.GetData()[0], i);
        EXPECT_EQ(blk.GetData()[s_bs - 1], i);
        EXPECT_LE(v.reads, i + 1 + 3 + 1);
    }
    df_DataBlock wrong(s_bs * 2);
    std::uint64_t pos = 0;
    EXPECT_THROW(ra.Next(wrong, pos), zyn_Error);
}

TEST(ReadAhead, AFailureArrivesInItsPlaceAndEndsTheReads)
{
    for (const int code : {ie_MEDIUM_FILEMARK, ie_MEDIUM_EOD, ie_IMPOSSIBLE})
    {
        Volume v;
        v.failAt = 5;
        v.code = code;
        bea_ReadAhead ra(s_bs, 4, v.Reader(), nullptr);
        df_DataBlock blk(s_bs);
        std::uint64_t pos = 0;
        for (int i = 0; i < 5; ++i)
        {
            ASSERT_TRUE(ra.Next(blk, pos));
            EXPECT_EQ(blk.GetData()[0], i);
        }
        try
        {
            ra.Next(blk, pos);
            ADD_FAILURE() << "no failure for code " << code;
        }
        catch (const zyn_Error& e)
        {
            EXPECT_EQ(e.GetError(), code);
        }
        EXPECT_TRUE(blk.IsEmpty());
        EXPECT_FALSE(ra.Next(blk, pos)) << "a block after the failure";
        EXPECT_EQ(v.reads, 6) << "a read after the failure";
    }
}

TEST(ReadAhead, TheStopFlagEndsTheReadsAndTheDestructorWaitsForTheReadInProgress)
{
    Volume v;
    std::atomic<bool> stop{false};
    {
        bea_ReadAhead ra(s_bs, 2, v.Reader(), &stop);
        df_DataBlock blk(s_bs);
        std::uint64_t pos = 0;
        ASSERT_TRUE(ra.Next(blk, pos));
        stop = true;
        std::uint64_t more = 0;
        while (ra.Next(blk, pos))
        {
            blk.Reset();
            ++more;
        }
        EXPECT_LE(more, 3u);
        const int reads = v.reads;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(v.reads, reads);
    }
    Volume slow;
    slow.slow = true;
    const auto t0 = std::chrono::steady_clock::now();
    {
        bea_ReadAhead ra(s_bs, 2, slow.Reader(), nullptr);
        ASSERT_TRUE(WaitFor([&] { return slow.reads == 1; }));
    }
    // Left only after the read it had begun, and none begun after the stop.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150));
    EXPECT_EQ(slow.reads, 1);
}

TEST(ReadAhead, BlocksReadReachAWaitingConsumerWhileTheNextReadDoesNotEnd)
{
    // Fewer blocks than one announcement holds, each read only once the consumer took the
    // block before (so that it waits for this one), then a read that ends only when the test
    // says: the blocks before it are not held back for it.
    for (const unsigned depth : {2u, 8u})
    {
        std::atomic<bool> release{false};
        std::atomic<int> reads{0};
        std::atomic<int> taken{0};
        bea_ReadAhead ra(
            s_bs, depth,
            [&](std::uint8_t* a_buf)
            {
                const int n = reads++;
                while ((n < 3 && taken < n) || (n == 3 && !release))
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                std::memset(a_buf, n & 0xFF, s_bs);
                return std::uint64_t(n + 1);
            },
            nullptr);
        std::thread consumer(
            [&]
            {
                df_DataBlock blk(s_bs);
                std::uint64_t pos = 0;
                for (int i = 0; i < 5 && ra.Next(blk, pos); ++i)
                {
                    EXPECT_EQ(blk.GetData()[0], i);
                    EXPECT_EQ(pos, std::uint64_t(i + 1));
                    ++taken;
                }
            });
        // Polled up to 10 s, so that a block held back fails the test instead of hanging it.
        for (int i = 0; i < 2000 && (taken < 3 || reads < 4); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(taken, 3) << "depth " << depth << ": blocks held back behind a read in progress";
        EXPECT_EQ(reads, 4);
        release = true;
        consumer.join();
        EXPECT_EQ(taken, 5);
    }
}

// Takes a_n blocks in order on a thread of its own, the first of them block a_first; true when
// it got them all before a_ra was given up on (the reader is stopped then, so that the thread
// ends).
static bool TakesInOrder(std::unique_ptr<bea_ReadAhead>& a_ra, std::uint64_t a_n,
                         std::uint64_t a_first = 0)
{
    std::atomic<std::uint64_t> taken{0};
    std::thread consumer(
        [&]
        {
            df_DataBlock blk(s_bs);
            std::uint64_t pos = 0;
            while (taken < a_n && a_ra->Next(blk, pos))
            {
                EXPECT_EQ(blk.GetData()[0], a_first + taken);
                EXPECT_EQ(pos, 100 + a_first + taken + 1);
                ++taken;
            }
        });
    const bool got = WaitFor([&] { return taken == a_n; });
    if (!got)
        a_ra.reset();
    consumer.join();
    return got;
}

// What the consumer needs is handed over by the read that fills it, and nothing is read past
// it until it asks for more: the look interval is made too long to matter, so a block that
// waited for a look would not arrive.
TEST(ReadAhead, TheReadThatFillsTheNeedHandsTheBlocksOverAndNothingIsReadPastIt)
{
    struct Case
    {
        unsigned depth;
        std::uint64_t need; // blocks asked for in all
        bool queued;        // read as many at once as are free
    };
    for (const Case c : {Case{16, 1, false}, Case{16, 1, true}, Case{16, 3, false},
                         Case{16, 3, true}, Case{2, 5, false}})
    {
        Volume v;
        bea_ReadAhead::Read_f one = v.Reader();
        std::unique_ptr<bea_ReadAhead> ra;
        if (c.queued)
            ra = std::make_unique<bea_ReadAhead>(s_bs, c.depth,
                                                 bea_ReadAhead::ReadBatch_f(
                                                     [&](std::uint8_t* const* a_bufs, unsigned a_n,
                                                         std::uint64_t* a_pos, std::exception_ptr&)
                                                     {
                                                         for (unsigned i = 0; i < a_n; ++i)
                                                             a_pos[i] = one(a_bufs[i]);
                                                         return a_n;
                                                     }),
                                                 nullptr, c.need, std::chrono::hours(1));
        else
            ra = std::make_unique<bea_ReadAhead>(s_bs, c.depth, v.Reader(), nullptr, c.need,
                                                 std::chrono::hours(1));
        ASSERT_TRUE(TakesInOrder(ra, c.need))
            << "depth " << c.depth << ", need " << c.need << ": blocks held for a look";
        EXPECT_EQ(ra->GetReadsIssued(), c.need) << "read past the need";
        EXPECT_EQ(v.reads, int(c.need));
        // Asking for more goes on reading.
        ra->Need(c.need + 2);
        ASSERT_TRUE(WaitFor([&] { return v.reads == int(c.need) + 2; }));
        EXPECT_EQ(ra->GetReadsIssued(), c.need + 2);
    }
}

// A block taken beyond the need is read for the consumer all the same.
TEST(ReadAhead, ABlockTakenBeyondTheNeedIsReadForIt)
{
    Volume v;
    auto ra =
        std::make_unique<bea_ReadAhead>(s_bs, 8, v.Reader(), nullptr, 1, std::chrono::hours(1));
    ASSERT_TRUE(TakesInOrder(ra, 3));
    EXPECT_EQ(v.reads, 3);
}

// A reader that reads fewer blocks than asked (a busy drive) counts only those: the need is
// still filled.
TEST(ReadAhead, FewerBlocksReadThanAskedStillFillTheNeed)
{
    Volume v;
    bea_ReadAhead::Read_f one = v.Reader();
    auto ra = std::make_unique<bea_ReadAhead>(
        s_bs, 16,
        bea_ReadAhead::ReadBatch_f(
            [&](std::uint8_t* const* a_bufs, unsigned, std::uint64_t* a_pos, std::exception_ptr&)
            {
                a_pos[0] = one(a_bufs[0]);
                return 1u;
            }),
        nullptr, 4, std::chrono::hours(1));
    ASSERT_TRUE(TakesInOrder(ra, 4));
    EXPECT_EQ(ra->GetReadsIssued(), 4u);
}

// A consumer that hands the buffers back one by one, while the reader had nothing free, gets
// its next blocks read in whole sets (half the depth at once), not one READ per buffer.
TEST(ReadAhead, BuffersHandedBackOneByOneAreReadIntoWholeSets)
{
    constexpr unsigned s_depth = 6; // sets of 3
    Volume v;
    bea_ReadAhead::Read_f one = v.Reader();
    std::mutex mx;
    std::vector<unsigned> sets;
    auto ra = std::make_unique<bea_ReadAhead>(s_bs, s_depth,
                                              bea_ReadAhead::ReadBatch_f(
                                                  [&](std::uint8_t* const* a_bufs, unsigned a_n,
                                                      std::uint64_t* a_pos, std::exception_ptr&)
                                                  {
                                                      {
                                                          std::lock_guard<std::mutex> l(mx);
                                                          sets.push_back(a_n);
                                                      }
                                                      for (unsigned i = 0; i < a_n; ++i)
                                                          a_pos[i] = one(a_bufs[i]);
                                                      return a_n;
                                                  }),
                                              nullptr, s_depth, std::chrono::hours(1));
    // Every buffer read and the need filled.
    ASSERT_TRUE(WaitFor([&] { return v.reads == int(s_depth); }));
    df_DataBlock blk(s_bs);
    std::uint64_t pos = 0;
    ASSERT_TRUE(ra->Next(blk, pos));
    // One buffer free, more needed: the reader has seen it before the next buffer comes back.
    ra->Need(3 * s_depth);
    const std::uint64_t looks = ra->GetReaderLooks();
    ASSERT_TRUE(WaitFor([&] { return ra->GetReaderLooks() > looks; }));
    ASSERT_TRUE(TakesInOrder(ra, 3 * s_depth - 1, 1));
    std::lock_guard<std::mutex> l(mx);
    for (size_t i = 0; i < sets.size(); ++i)
        EXPECT_EQ(sets[i], 3u) << "set " << i << " of " << sets.size();
    EXPECT_EQ(v.reads, int(3 * s_depth));
}
