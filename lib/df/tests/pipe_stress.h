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

// a_refill: df_MgrWriter::SetRefill of the producer; a_checks: how often the consumer builds the
// expected block and compares (more makes it the slower side); a_waits (may be null) gets the
// producer's waits for a free block.
inline void RunNumberedBlocks(uint64_t a_count, uint32_t a_blockSize, uint32_t a_pool,
                              uint32_t a_refill = 1, unsigned a_checks = 1,
                              uint64_t* a_waits = nullptr)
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
            if (a_waits != nullptr)
                *a_waits = w.GetWaits();
        });
    df_MgrReader r(mgr);
    std::unique_ptr<uint8_t[]> expect(new uint8_t[a_blockSize]);
    uint64_t n = 0, bad = 0;
    while (df_DataBlock* b = r.GetFull())
    {
        bool good = b->GetBlockID() == n && b->GetSize() == a_blockSize;
        for (unsigned c = 0; c < a_checks; ++c)
        {
            FillNumbered(expect.get(), a_blockSize, n);
            good = std::memcmp(expect.get(), b->GetData(), a_blockSize) == 0 && good;
        }
        bad += good ? 0 : 1;
        ++n;
        r.Release();
    }
    producer.join();
    EXPECT_EQ(a_count, n);
    EXPECT_EQ(0u, bad);
}
