// Byte-level pins of every layout the callers rely on byte by byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "df_fri.h"
#include "df_pack.h"
#include "df_records.h"

namespace
{
using Bytes = std::vector<uint8_t>;

// One expected run of bytes in a built buffer. Bytes that no pin covers are not compared, so a
// case can leave out fields such as the block checksum at offset 24.
struct Pin
{
    // Counted from the start of the whole buffer, not of the record, so a record body inside a
    // block starts at 48 + 32 = 80.
    uint32_t offset;
    Bytes bytes;
};

// A named layout: a function that produces the bytes and the pins they must satisfy. The function
// runs inside the test loop, so a failure in it is reported under the case's name.
struct LayoutCase
{
    const char* name;
    std::function<Bytes()> build;
    std::vector<Pin> pins;
};

// The expected bytes are built by shifting rather than with the library's own conversions, so an
// error in those cannot cancel itself out. 0x01020304 gives 01 02 03 04 on any host.
Bytes Be32(uint32_t v)
{
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}
Bytes Be16(uint16_t v)
{
    return {uint8_t(v >> 8), uint8_t(v)};
}
Bytes Be64(uint64_t v)
{
    Bytes b;
    // Counts down from the top byte: i = 7 shifts by 56 and yields the most significant byte
    // first.
    for (int i = 7; i >= 0; --i)
        b.push_back(uint8_t(v >> (8 * i)));
    return b;
}
// No terminating zero is included, so a pin made from text says nothing about the byte that
// follows it.
Bytes Text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}
// Sixteen consecutive values from the seed. Seeds 0x10, 0x40 and 0x70 give ranges that do not
// overlap, so ids written in each other's place fail the comparison.
Bytes Uuid(uint8_t seed)
{
    Bytes b(16);
    for (int i = 0; i < 16; ++i)
        b[i] = uint8_t(seed + i);
    return b;
}

// The ids, counters and times all differ from each other, so that two fields swapped by the writer
// show up in the pins.
df_VolHdrValues_t Values()
{
    df_VolHdrValues_t v;
    Bytes a = Uuid(0x10), b = Uuid(0x40), c = Uuid(0x70);
    std::copy(a.begin(), a.end(), v.volID);
    std::copy(b.begin(), b.end(), v.poolID);
    std::copy(c.begin(), c.end(), v.partID);
    v.blockSize = 262144;
    v.numAccess = 5;
    v.numAppends = 6;
    v.numOverwrites = 7;
    v.timeInit = 0x1111111122222222ull;
    v.timeAccess = 0x3333333344444444ull;
    v.timeWrite = 0x5555555566666666ull;
    v.timeOverwrite = 0x7777777788888888ull;
    // 15 characters long. The text follows the 200 fixed bytes of the body, which gives the record
    // length 200 + 15 and puts the text at offset 32 + 200 = 232.
    v.appID = "tlx-media 02.00";
    v.flags = df_volFlagSystem_c;
    v.sysVolIndex = 3;
    // 81920 / 2048 = 40, the value pinned at offset 144.
    v.posVFMT = 0x14000 / 2048;
    v.medSeq = 0xABCD;
    return v;
}

Bytes DataBlock()
{
    Bytes out;
    // assign replaces what an earlier call stored, so only the last block would survive. That is
    // enough here, as the single record fits in one block.
    df_BlockPacker p(blk_Data_c, 4096, [&](uint8_t* b, uint32_t n) { out.assign(b, b + n); });
    uint8_t body[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    p.AddRecord(rec_FileEnd_c, body, sizeof(body));
    p.Finish();
    Bytes u = Uuid(0xA0);
    // The block checksum covers the bytes from offset 48 on, so putting the id at 32 after Finish
    // leaves it valid.
    std::copy(u.begin(), u.end(), out.begin() + 32); // stamped before the write
    return out;
}

// Offsets within blocks build on a 48-byte block header and a 32-byte record header. Sums such as
// 80 + 32 + 48 keep the parts visible: label, record header, field in the body. A changed pin
// means that data written earlier no longer reads the same way.
const std::vector<LayoutCase> s_cases = {
    {"block header",
     DataBlock,
     {{0, Text("ZYNBLK01")},
      {8, Text("DATA")},
      {12, Be32(0)},
      {16, Be32(48 + 32 + 8)},
      {20, Be32(1)},
      {28, Be32(0)},
      {32, Uuid(0xA0)}}},
    {"common record header",
     []
     {
         Bytes b(64);
         uint8_t body[4] = {9, 9, 9, 9};
         // The last two arguments land in reverse order: 0x55 at offset 12 and 7 at offset 16.
         df_WriteRecord(b.data(), 64, rec_FileHdr_c, body, 4, 7, 0x55);
         return b;
     },
     {{0, Be16(2)},
      {2, Be16(0)},
      {4, Text("ZREC")},
      {8, Text("FHDR")},
      {12, Be32(0x55)},
      {16, Be32(7)},
      {20, Be32(4)},
      {28, Be32(0)},
      {32, {9, 9, 9, 9}}}},
    {"volume header record in the 460-byte area",
     []
     {
         Bytes b(460);
         // The record takes 32 + 215 = 247 bytes, so it fits the area with room to spare. The
         // flags are written as given, without the valid bit that the tape header adds.
         df_Packer::WriteRecTLXVolHdr(Values(), b.data(), 460);
         return b;
     },
     {{4, Text("ZREC")},
      {8, Text("VHDR")},
      {20, Be32(200 + 15)},
      {32, Uuid(0x10)},
      {48, Uuid(0x40)},
      {64, Uuid(0x70)},
      {80, Be32(262144)},
      {84, Be32(5)},
      {88, Be32(6)},
      {92, Be32(7)},
      {96, Be64(0x1111111122222222ull)},
      {104, Be64(0x3333333344444444ull)},
      {112, Be64(0x5555555566666666ull)},
      {120, Be64(0x7777777788888888ull)},
      {128, Be32(200)},
      {132, Be32(15)},
      {136, Be32(1)},
      {140, {3, 0, 0, 0}},
      {144, Be32(40)},
      {148, Be16(0xABCD)},
      {150, Be16(0)},
      {232, Text("tlx-media 02.00")}}},
    {"tape volume header block with ECMA label",
     []
     {
         Bytes b(65536);
         df_VolHdrValues_t v = Values();
         // Only the three ids come from Values(). An 80-byte label comes first, so every record
         // offset is shifted by 80. The caller passes just the system flag, and the writer adds
         // df_volFlagSysVolValid_c itself, as the flags pin shows.
         df_Packer::WriteRecMedVolHdr(v.volID, v.poolID, v.partID, 2, 262144, 5, 6, 7, 1, 2, 3,
                                      df_AppIDText(), df_volFlagSystem_c, 2, b.data(), 65536);
         return b;
     },
     {{0, Text("VOL1")},
      {4, Text("000002")},
      {24, Text("tlx-media    ")},
      {79, Text("4")},
      {80 + 4, Text("ZREC")},
      {80 + 8, Text("VHDR")},
      {80 + 32, Uuid(0x10)},
      {80 + 32 + 48, Be32(262144)},
      {80 + 32 + 72, Be64(1)},
      {80 + 32 + 104, Be32(df_volFlagSystem_c | df_volFlagSysVolValid_c)},
      {80 + 32 + 108, {2}}}},
    {"FRI block starting with the FRI start record",
     []
     {
         Bytes out;
         df_BlockPacker p(blk_FRI_c, 4096, [&](uint8_t* b, uint32_t n) { out.assign(b, b + n); });
         Bytes v = Uuid(0x10), o = Uuid(0x40), a = Uuid(0x70);
         // The body is 64 bytes: three ids of 16 bytes each, then the value 48 at offset 128 and a
         // zero word at 132.
         std::vector<uint8_t> body =
             df_FRIStartBody(cmn_UUID_t(v.data()), cmn_UUID_t(o.data()), cmn_UUID_t(a.data()), 48);
         p.AddRecord(rec_FRIStart_c, body.data(), uint32_t(body.size()));
         p.Finish();
         return out;
     },
     {{8, Text("FRIB")},
      {48 + 8, Text("FRIS")},
      {48 + 16, Be32(1)},
      {48 + 20, Be32(64)},
      {80, Uuid(0x10)},
      {96, Uuid(0x40)},
      {112, Uuid(0x70)},
      {128, Be32(48)},
      {132, Be32(0)}}},
    {"disk-buffer records of one file",
     []
     {
         Bytes out;
         df_MigrationPacker p(0x0102030405060708ull, 4096,
                              [&](uint8_t* b, uint32_t n) { out.assign(b, b + n); });
         uint8_t data[3] = {0xD1, 0xD2, 0xD3};
         // Traced through the block: the file record takes 48 to 112 (32 + 32), the stream start
         // 112 to 168 (32 + 24), the data 168 to 171 and the end record 171 to 219 (32 + 16).
         // Nothing is padded, so a record may start at an odd offset, and 219 is the used size in
         // the block header.
         p.AddFile(0x99, data, 3);
         p.Finish();
         return out;
     },
     {{48 + 8, Text("FHDR")},
      {48 + 20, Be32(32)},
      {80, Be64(0x99)},
      {88, Be64(0x0102030405060708ull)},
      {96, Be64(3)},
      {112 + 8, Text("BSST")},
      {112 + 20, Be32(24)},
      {144, Be64(0x99)},
      {152, Be64(3)},
      {160, Be64(0)},
      {168, {0xD1, 0xD2, 0xD3}},
      {171 + 8, Text("FEND")},
      {171 + 20, Be32(16)},
      {203, Be64(0x99)},
      {16, Be32(219)}}},
    {"Blu-ray blank sector marker",
     [] { return Bytes(df_BDBLANKSECTOR_c, df_BDBLANKSECTOR_c + 8); },
     {{0, {0x3C, 0x69, 0x39, 0x65, 0x5E, 0x32, 0x64, 0x44}}}},
    {"virtual filemark table block",
     []
     {
         Bytes b(8192);
         // The body is a count, a zero word and one word per filemark: 4 + 4 + 2 * 4 = 16 bytes.
         df_Packer::WriteRecVFMT(std::vector<uint32_t>{48, 0x01020304}, b.data(), 8192);
         return b;
     },
     {{8, Text("VFMT")},
      {20, Be32(16)},
      {32, Be32(2)},
      {36, Be32(0)},
      {40, Be32(48)},
      {44, Be32(0x01020304)}}},
    {"volume close time block",
     []
     {
         Bytes b(8192);
         df_Packer::WriteRecVCT(0x0102030405060708ull, b.data(), 8192);
         return b;
     },
     {{8, Text("VCTM")}, {20, Be32(8)}, {32, Be64(0x0102030405060708ull)}}},
    {"media-set id block",
     []
     {
         Bytes b(65536);
         Bytes u = Uuid(0x33);
         df_Packer::WriteRecSetId(u.data(), b.data(), 65536);
         return b;
     },
     {{8, Text("MSID")}, {20, Be32(16)}, {32, Uuid(0x33)}}},
    {"AIT medium record",
     []
     {
         df_TCMMedium_t m;
         m.loadCount = 0x01020304;
         // The text is copied without a terminator. The zero pinned at offset 26, right after the
         // six characters, comes from the record's own initial state, as do the cookie and the
         // fields at 8 to 15.
         std::memcpy(m.barcode, "ABC123", 6);
         std::memcpy(m.vendorID, "VENDOR01", 8);
         std::memcpy(m.productID, "PRODUCT", 7);
         std::memcpy(m.revisionID, "R1", 2);
         std::memcpy(m.serialNumber, "SN9", 3);
         // Converts in place, so from here on the numeric members hold network order and are good
         // only for being copied out as bytes.
         m.HostToNet();
         const uint8_t* p = reinterpret_cast<const uint8_t*>(&m);
         return Bytes(p, p + sizeof(m));
     },
     {{0, Text("ZYNTCM01")},
      {8, Be16(1)},
      {10, Be16(0)},
      {12, Be16(208)},
      {14, Be16(112)},
      {16, Be32(0x01020304)},
      {20, Text("ABC123")},
      {26, {0}},
      {52, Text("VENDOR01")},
      {60, Text("PRODUCT")},
      {76, Text("R1")},
      {80, Text("SN9")}}},
    {"AIT volume record",
     []
     {
         df_TCMMediaVolume_t v;
         v.flags = df_volFlagSystem_c;
         v.blockSize = 262144;
         // Neighbouring seeds give overlapping values, but each id is still shifted by one byte
         // against the next, so a swap is noticed.
         Bytes a = Uuid(1), b = Uuid(2), c = Uuid(3);
         std::copy(a.begin(), a.end(), v.volID);
         std::copy(b.begin(), b.end(), v.poolID);
         std::copy(c.begin(), c.end(), v.partID);
         v.numAccesses = 10;
         v.numAppends = 11;
         v.numOverwrites = 12;
         v.initTime = 100;
         v.timeWrite = 101;
         // The times are stored in another order than in the volume header record: here the write
         // time (offset 88) comes before the access time (96), while there the access time comes
         // first.
         v.timeAccess = 102;
         v.timeOverwrite = 103;
         v.HostToNet();
         const uint8_t* p = reinterpret_cast<const uint8_t*>(&v);
         return Bytes(p, p + sizeof(v));
     },
     {{0, Be32(1)},
      {4, Be32(262144)},
      {8, Bytes(8, 0)},
      {16, Uuid(1)},
      {32, Uuid(2)},
      {48, Uuid(3)},
      {64, Be32(10)},
      {68, Be32(11)},
      {72, Be32(12)},
      {76, Be32(0)},
      {80, Be64(100)},
      {88, Be64(101)},
      {96, Be64(102)},
      {104, Be64(103)}}},
};

TEST(DfLayout, EveryLayoutIsPinnedByteByByte)
{
    for (const LayoutCase& c : s_cases)
    {
        SCOPED_TRACE(c.name);
        Bytes b = c.build();
        for (const Pin& p : c.pins)
        {
            // Checked first because the iterators below would otherwise run past the buffer. A
            // failed ASSERT leaves the whole test, so later cases are not run, whereas a wrong
            // byte only marks its pin and the loop goes on.
            ASSERT_LE(p.offset + p.bytes.size(), b.size()) << "offset " << p.offset;
            EXPECT_EQ(Bytes(b.begin() + p.offset, b.begin() + p.offset + p.bytes.size()), p.bytes)
                << "offset " << p.offset;
        }
    }
}

// Converting there and back must restore every byte of the record, including members left at their
// defaults. A new medium record already carries a valid cookie, and one flipped bit is enough to
// make it invalid.
TEST(DfLayout, TcmRecordsRoundTripThroughNetworkOrder)
{
    df_TCMMediaVolume_t v;
    v.blockSize = 65536;
    v.timeOverwrite = 0x0102030405060708ull;
    df_TCMMediaVolume_t w = v;
    w.HostToNet();
    w.NetToHost();
    EXPECT_EQ(0, std::memcmp(&v, &w, sizeof(v)));
    df_TCMMedium_t m;
    EXPECT_TRUE(m.CheckCookie());
    m.magicCookie[0] ^= 1;
    EXPECT_FALSE(m.CheckCookie());
}

TEST(DfLayout, Crc32cKnownValueInHardwareAndSoftware)
{
    // The standard check value of CRC-32C, so both paths are tied to the published checksum and
    // not merely to each other.
    EXPECT_EQ(0xE3069283u, df_Crc32("123456789", 9));
    EXPECT_EQ(0xE3069283u, df_Crc32Soft("123456789", 9));
    // A little longer than the largest round length below, so that the full size is also a length
    // that is no multiple of 8.
    std::vector<uint8_t> big(300007);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = uint8_t(i * 7 + 3 + (i >> 11));
    // Lengths around the hardware path's steps (the folding from 256 bytes on, 64 bytes a step,
    // then 16, then 8 and single bytes), from any start and with any register.
    for (size_t n : {size_t(0), size_t(1), size_t(7), size_t(8), size_t(9), size_t(24575),
                     size_t(24576), size_t(24577), size_t(49152 + 5), size_t(262144), big.size()})
    {
        EXPECT_EQ(df_Crc32Soft(big.data(), n), df_Crc32(big.data(), n)) << n;
        // Starting 3 bytes in leaves 3 fewer to read. Only the full length is cut by this, from
        // 300007 to 300004; the other lengths stay as they are.
        const size_t m = std::min(n, big.size() - 3);
        EXPECT_EQ(df_Crc32Soft(big.data() + 3, m, 0x1234u), df_Crc32(big.data() + 3, m, 0x1234u))
            << m;
    }
    for (size_t n = 0; n < 1100; ++n)
        for (size_t at = 0; at < 3; ++at)
        {
            // A different starting register for each length and start, so that a path which
            // ignores or misplaces the incoming value cannot pass by luck.
            const uint32_t reg = uint32_t(n * 0x9E3779B9u + at);
            ASSERT_EQ(df_Crc32Soft(big.data() + at, n, reg), df_Crc32(big.data() + at, n, reg))
                << n << " bytes from " << at;
        }
    // Chained over pieces equals one pass.
    EXPECT_EQ(df_Crc32(big.data(), big.size()),
              df_Crc32(big.data() + 500, big.size() - 500, df_Crc32(big.data(), 500)));
}
} // namespace
