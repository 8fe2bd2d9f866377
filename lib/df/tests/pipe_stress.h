#pragma once

// 100,000 numbered blocks through a 4-block pool: shared by the plain and the ThreadSanitizer run.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "df_pipe.h"

inline void FillNumbered(uint8_t* a_p, uint32_t a_size, uint64_t a_n)
{
    for (uint32_t i = 0; i < a_size; i += 8)
    {
        uint64_t v = a_n * 0x9E3779B97F4A7C15ull + i;
        std::memcpy(a_p + i, &v, 8);
    }
}

// a_refill: df_MgrWriter::SetRefill of the producer.
inline void RunNumberedBlocks(uint64_t a_count, uint32_t a_blockSize, uint32_t a_pool,
                              uint32_t a_refill = 1)
{
    df_BlockManager mgr(a_blockSize, a_pool, nullptr);
    std::thread producer(
        [&]
        {
            df_MgrWriter w(mgr);
            w.SetRefill(a_refill);
            for (uint64_t n = 0; n < a_count; ++n)
            {
                df_DataBlock* b = w.GetFree();
                ASSERT_NE(nullptr, b);
                FillNumbered(b->GetPosition(), a_blockSize, n);
                b->Move(a_blockSize);
                b->SetBlockID(n);
                w.Flush();
            }
        });
    df_MgrReader r(mgr);
    std::unique_ptr<uint8_t[]> expect(new uint8_t[a_blockSize]);
    uint64_t n = 0, bad = 0;
    while (df_DataBlock* b = r.GetFull())
    {
        FillNumbered(expect.get(), a_blockSize, n);
        if (b->GetBlockID() != n || b->GetSize() != a_blockSize ||
            std::memcmp(expect.get(), b->GetData(), a_blockSize) != 0)
        {
            ++bad;
        }
        ++n;
        r.Release();
    }
    producer.join();
    EXPECT_EQ(a_count, n);
    EXPECT_EQ(0u, bad);
}
