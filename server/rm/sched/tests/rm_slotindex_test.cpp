// The flat index against a map over random puts, replacements, erasures and look-ups, with a
// hash that collides often, so probing past other keys and tombstones and the rebuilds are all
// exercised.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "rm_slotindex.h"

TEST(rm_SlotIndex, AnswersLikeAMapThroughCollisionsErasuresAndRebuilds)
{
    for (uint64_t buckets : {1u, 7u, 1000003u})
    {
        std::mt19937 rng(static_cast<unsigned>(buckets));
        std::vector<int> keyAt;       // position -> key (the caller's array)
        std::map<int, uint32_t> want; // key -> position
        rm_SlotIndex idx;
        auto hashOf = [&](int a_k) { return static_cast<uint64_t>(a_k) % buckets; };
        auto find = [&](int a_k)
        { return idx.Find(hashOf(a_k), [&](uint32_t a_p) { return keyAt[a_p] == a_k; }); };
        for (int step = 0; step < 20000; ++step)
        {
            const int k = static_cast<int>(rng() % 600);
            switch (rng() % 4)
            {
            case 0:
            case 1:
            {
                // A key gets a new position (the old one's slot in the array is not reused).
                const uint32_t pos = static_cast<uint32_t>(keyAt.size());
                keyAt.push_back(k);
                idx.Put(hashOf(k), pos, [&](uint32_t a_p) { return keyAt[a_p] == k; });
                want[k] = pos;
                break;
            }
            case 2:
                idx.Erase(hashOf(k), [&](uint32_t a_p) { return keyAt[a_p] == k; });
                want.erase(k);
                break;
            default:
                break;
            }
            const auto w = want.find(k);
            ASSERT_EQ(find(k), w == want.end() ? rm_SlotIndex::npos : w->second) << "step " << step;
            ASSERT_EQ(idx.Size(), want.size());
            if (step % 5000 == 4999)
            {
                for (int key = 0; key < 600; ++key)
                {
                    const auto e = want.find(key);
                    ASSERT_EQ(find(key), e == want.end() ? rm_SlotIndex::npos : e->second);
                }
            }
        }
        idx.Clear();
        EXPECT_EQ(find(1), rm_SlotIndex::npos);
    }
}
