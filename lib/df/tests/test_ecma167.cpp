/*
 * Checks the volume header and anchor code by building structures in memory and reading them back
 * through the same object. The parameterised tests run once per sector size, since sector numbers
 * and descriptor spacing depend on it. Damaged bytes and wrong positions must be refused, not only
 * good input accepted.
 */
#include <gtest/gtest.h>

#include <vector>

#include "df_pack.h"
#include "ecma167.h"
#include "zyn_exception.h"

namespace
{
const uint8_t s_vol[16] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8,
                           0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0xB0};
const uint8_t s_pool[16] = {1}, s_part[16] = {2};

class Ecma : public ::testing::TestWithParam<uint32_t>
{
};

TEST_P(Ecma, HeaderCarriesRecognitionSequenceDescriptorsAndArea)
{
    const uint32_t sector = GetParam();
    ecma167_Util u(sector, 1000000);
    std::vector<uint8_t> hdr(ecma167_Util::GetVolHdrSize(), 0);
    EXPECT_FALSE(u.HdrHasVolRecognSeq(hdr.data()));
    // In a zeroed header the tag checksum of 0 matches, so it is the tag id 0 that gets it
    // refused.
    EXPECT_EQ(nullptr, u.GetTLXImplUseArea(hdr.data()));
    u.MakeVolHeader(hdr.data(), s_vol, 0x1234, s_pool, s_part, 2);
    EXPECT_TRUE(u.HdrHasVolRecognSeq(hdr.data()));
    EXPECT_EQ(0, std::memcmp(hdr.data() + 32769, "BEA01", 5));
    uint8_t got[16] = {};
    EXPECT_TRUE(u.HdrHasTLXPrimVolDesc(hdr.data(), got));
    EXPECT_EQ(0, std::memcmp(got, s_vol, 16));
    uint8_t* area = u.GetTLXImplUseArea(hdr.data());
    ASSERT_NE(nullptr, area);
    // Everything lies before the filemark table block.
    EXPECT_LE(size_t(area - hdr.data()) + 460, size_t(ecma167_Util::GetTLXVFMTOffset()));

    // The product record fills the area without spoiling the descriptor.
    df_VolHdrValues_t v;
    std::memcpy(v.volID, s_vol, 16);
    v.appID = df_AppIDText();
    // The position is in sectors, so the byte offset is divided by the sector size.
    v.posVFMT = ecma167_Util::GetTLXVFMTOffset() / sector;
    df_Packer::WriteRecTLXVolHdr(v, area, ecma167_Util::GetTLXImplUseAreaSize());
    EXPECT_EQ(area, u.GetTLXImplUseArea(hdr.data()));
    df_VolHdrValues_t r;
    ASSERT_TRUE(df_BlockScanner::ReadVolHdr(area, 460, r));
    EXPECT_EQ(v.posVFMT, r.posVFMT);

    // Byte 100 lies in the body, outside the tag: the checksum still holds and only the CRC shows
    // the damage.
    hdr[ecma167_Util::s_vdsOffset + 100] ^= 1; // damaged primary descriptor
    EXPECT_FALSE(u.HdrHasTLXPrimVolDesc(hdr.data(), nullptr));
}

TEST_P(Ecma, AnchorsAreBuiltCheckedAndSkipped)
{
    const uint32_t sector = GetParam();
    const uint32_t maxLBA = 100000;
    ecma167_Util u(sector, maxLBA);
    EXPECT_EQ(0x18000u / sector, u.GetDataBeginPos());
    EXPECT_EQ(sector, u.GetAnchorPointerSize());
    std::vector<uint32_t> expect = {256, maxLBA - 256, maxLBA};
    EXPECT_EQ(expect, u.GetAnchorPointers());
    for (uint32_t a : u.GetAnchorPointers())
    {
        std::vector<uint8_t> s(sector, 0);
        u.MakeAnchorPointer(s.data(), a);
        EXPECT_TRUE(u.BufHasAnchorPointer(s.data(), a));
        // The bytes are unchanged; only the location in the tag disagrees.
        EXPECT_FALSE(u.BufHasAnchorPointer(s.data(), a + 1));
        // Byte 17 belongs to the extent length, which the CRC covers.
        s[17] ^= 1;
        EXPECT_FALSE(u.BufHasAnchorPointer(s.data(), a));
    }
    const uint32_t blk = 65536, spb = blk / sector;
    uint32_t next = 0;
    // With 512-byte sectors spb is 128: a block at 128 ends at 255, just in front of the anchor,
    // while one at 129 reaches 256.
    EXPECT_TRUE(u.IsValidPosition(256 - spb, blk, next));
    EXPECT_FALSE(u.IsValidPosition(256 - spb + 1, blk, next));
    EXPECT_EQ(257u, next);
    EXPECT_FALSE(u.IsValidPosition(256, blk, next));
    EXPECT_TRUE(u.IsValidPosition(257, blk, next));
    EXPECT_EQ(3, u.CountAnchorPointsFollowingPos(0));
    // From 257 on, the anchor at 256 is behind and the two at the end remain.
    EXPECT_EQ(2, u.CountAnchorPointsFollowingPos(257));
    EXPECT_EQ(1, u.CountAnchorPointsFollowingPos(maxLBA));
    EXPECT_EQ(0, u.CountAnchorPointsFollowingPos(maxLBA + 1));
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, Ecma, ::testing::Values(512u, 1024u, 2048u, 4096u));

TEST(Ecma167, SmallSidesAndBadSectorSizes)
{
    ecma167_Util u(2048, 300);
    // The third candidate, 300 - 256 = 44, lies in front of the data area, which begins at sector
    // 0x18000 / 2048 = 48.
    EXPECT_EQ((std::vector<uint32_t>{256, 300}), u.GetAnchorPointers());
    EXPECT_THROW(ecma167_Util(1000, 300), zyn_Error);
    EXPECT_THROW(ecma167_Util(0, 300), zyn_Error);
}
} // namespace
