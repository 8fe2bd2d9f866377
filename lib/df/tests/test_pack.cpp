/*
 * Packs files and header records into blocks, reads them back through the scanner, the parser and
 * the block check, and then damages bytes at known offsets to see how the readers react. File
 * contents come from a repeatable pattern, and the packer hands each finished block to a callback
 * that keeps a copy, so tests can compare or alter blocks freely. A stream is complete only after
 * Finish, which therefore comes before any reading. Readers answer in two ways, which the tests
 * keep apart: some return false or null for input that is not theirs, others throw with an error
 * code and the block's offset.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <map>
#include <vector>

#include "df.h"
#include "zyn_exception.h"

namespace
{
using Bytes = std::vector<uint8_t>;

// i * 7 alone repeats every 256 bytes. The i >> 9 term shifts the pattern by one every 512 bytes,
// so pieces of a long file that are lost, doubled or swapped are more likely to show.
Bytes Pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(seed + i * 7 + (i >> 9));
    return b;
}

// The map yields files in ascending id order, so the same input gives the same blocks each time.
// The callback copies every block, which keeps the result independent of what the packer does with
// its buffer afterwards.
std::vector<Bytes> PackMigration(uint32_t blockSize, const std::map<uint64_t, Bytes>& files,
                                 uint64_t migId = 77)
{
    std::vector<Bytes> blocks;
    df_MigrationPacker p(migId, blockSize,
                         [&](uint8_t* b, uint32_t n) { blocks.emplace_back(b, b + n); });
    for (const auto& f : files)
        p.AddFile(f.first, f.second.data(), f.second.size());
    p.Finish();
    return blocks;
}

// A file streamed in pieces (BeginFile, AddBytes, EndFile) packs into the same blocks as one
// AddFile of the whole file, whatever the pieces.
TEST(DfPack, MigrationStreamedInPiecesPacksAsWholeFiles)
{
    const uint32_t bs = 65536;
    const std::map<uint64_t, Bytes> files{
        {1, Pattern(0, 1)}, {2, Pattern(1, 2)}, {3, Pattern(200000, 3)}, {4, Pattern(bs - 100, 4)}};
    const std::vector<Bytes> whole = PackMigration(bs, files);
    // One byte at a time, a length that does not divide the block size, exactly one block, and 1
    // MiB, which is more than any of the files and so passes each in a single call.
    for (size_t piece : {size_t(1), size_t(4093), size_t(bs), size_t(1) << 20})
    {
        std::vector<Bytes> blocks;
        // The migration id has to equal PackMigration's default of 77, since it is stored in each
        // file record and would make the blocks differ.
        df_MigrationPacker p(77, bs,
                             [&](uint8_t* b, uint32_t n) { blocks.emplace_back(b, b + n); });
        for (const auto& f : files)
        {
            // The full size is needed up front because it is stored in the file record, which
            // precedes the data.
            p.BeginFile(f.first, f.second.size());
            // For the empty file the loop does not run at all, so EndFile directly follows
            // BeginFile.
            for (size_t at = 0; at < f.second.size(); at += piece)
                p.AddBytes(f.second.data() + at, std::min(piece, f.second.size() - at));
            p.EndFile(f.first);
        }
        p.Finish();
        EXPECT_EQ(blocks, whole) << "pieces of " << piece << " bytes";
    }
}

TEST(DfPack, VolumeHeaderRoundTrip)
{
    df_VolHdrValues_t v;
    for (int i = 0; i < 16; ++i)
        v.volID[i] = uint8_t(i), v.poolID[i] = uint8_t(100 + i), v.partID[i] = uint8_t(200 + i);
    v.blockSize = 131072;
    v.timeInit = 1700000000;
    v.appID = df_AppIDText();
    v.posVFMT = 0x20000;
    v.medSeq = 9;
    Bytes area(57344);
    df_Packer::WriteRecTLXVolHdr(v, area.data(), uint32_t(area.size()));
    df_VolHdrValues_t r;
    ASSERT_TRUE(df_BlockScanner::ReadVolHdr(area.data(), uint32_t(area.size()), r));
    EXPECT_EQ(0, std::memcmp(r.volID, v.volID, 16));
    EXPECT_EQ(0, std::memcmp(r.partID, v.partID, 16));
    EXPECT_EQ(131072u, r.blockSize);
    EXPECT_EQ(1700000000u, r.timeInit);
    EXPECT_EQ("tlx-media 02.00", r.appID);
    EXPECT_EQ(0x20000u, r.posVFMT);
    EXPECT_EQ(9u, r.medSeq);
    // The body starts at 32, so this byte lies in the volume id. The damage is reported as false,
    // not as an exception.
    area[40] ^= 0xFF; // damaged body
    EXPECT_FALSE(df_BlockScanner::ReadVolHdr(area.data(), uint32_t(area.size()), r));
}

// Null input is handled by role: functions that write or stamp throw, the block check throws its
// own error type, and lookups return null or false. The casts on nullptr pick the raw-pointer
// overload.
TEST(DfPack, MissingBuffersGiveClearErrors)
{
    uint8_t buf[64] = {};
    EXPECT_THROW(df_WriteRecord(buf, 64, rec_VCT_c, nullptr, 8), zyn_Error);
    EXPECT_THROW(df_WriteRecord(nullptr, 64, rec_VCT_c, buf, 8), zyn_Error);
    EXPECT_THROW(df_Packer::WriteRecSetId(static_cast<const uint8_t*>(nullptr), buf, 64),
                 zyn_Error);
    EXPECT_THROW(df_BlockProxy::VerifiedBlock(nullptr, blk_Data_c), zyn_DFError);
    df_BlockScanner sc(blk_Data_c, 4096);
    EXPECT_EQ(nullptr, sc.SetBlock(nullptr));
    // A scanner that was given no block must still answer, with no record.
    EXPECT_EQ(nullptr, sc.GetNextRecord());
    const df_ECMAVolumeLabel_t* l = nullptr;
    const df_RecVolHdr_t* r = nullptr;
    EXPECT_FALSE(df_BlockScanner::GetVolumeID(nullptr, l, r));
    ecma167_Util u(2048, 10000);
    EXPECT_THROW(u.MakeVolHeader(nullptr, buf, 1, buf, buf, 1), zyn_Error);
    EXPECT_THROW(u.MakeAnchorPointer(nullptr, 256), zyn_Error);
    EXPECT_FALSE(u.HdrHasVolRecognSeq(nullptr));
    EXPECT_EQ(nullptr, u.GetTLXImplUseArea(static_cast<const uint8_t*>(nullptr)));
    df_DataBlock b(4096);
    EXPECT_THROW(b.SetVolumeUUID(static_cast<const uint8_t*>(nullptr)), zyn_Error);
}

TEST(DfPack, RecordTooLargeForAreaIsRefused)
{
    df_VolHdrValues_t v;
    v.appID = std::string(400, 'x');
    Bytes area(460);
    // The record would need 32 + 200 + 400 = 632 bytes, and the area has 460.
    EXPECT_THROW(df_Packer::WriteRecTLXVolHdr(v, area.data(), 460), zyn_Error);
}

TEST(DfPack, TapeHeaderIsFoundInFullAndShortReads)
{
    Bytes hdr(65536);
    uint8_t id[16] = {1, 2, 3}, pool[16] = {4}, part[16] = {5};
    df_Packer::WriteRecMedVolHdr(id, pool, part, 1, 262144, 1, 2, 3, 4, 5, 6, df_AppIDText(), 0, 1,
                                 hdr.data(), 65536);
    const df_ECMAVolumeLabel_t* lbl = nullptr;
    const df_RecVolHdr_t* rec = nullptr;
    ASSERT_TRUE(df_BlockScanner::GetVolumeID(hdr.data(), lbl, rec));
    ASSERT_NE(nullptr, lbl);
    EXPECT_EQ('1', lbl->number);
    EXPECT_EQ(262144u, df_Ntoh32(rec->blockSize));
    EXPECT_EQ(0, std::memcmp(rec->volID, id, 16));
    // The header was written with flags 0, so this bit was set by the writer.
    EXPECT_EQ(df_volFlagSysVolValid_c, df_Ntoh32(rec->flags) & df_volFlagSysVolValid_c);

    Bytes shortRead(hdr.begin(), hdr.begin() + 32768);
    // Stands for a read that returned half the block. Label and record lie at the front, so both
    // are still found; the buffer keeps its full size because GetVolumeID is not told a length.
    shortRead.resize(65536, 0);
    EXPECT_TRUE(df_BlockScanner::GetVolumeID(shortRead.data(), lbl, rec));

    Bytes foreign(65536, 0);
    std::memcpy(foreign.data(), hdr.data(), 80); // label only
    // A label without a record gives false but still sets lbl, so a caller can tell a labelled
    // tape of another kind. rec is reset to null and does not keep the pointer from the call
    // before.
    EXPECT_FALSE(df_BlockScanner::GetVolumeID(foreign.data(), lbl, rec));
    EXPECT_NE(nullptr, lbl);
    EXPECT_EQ(nullptr, rec);
}

TEST(DfPack, TableBlocksRoundTripAndRejectDamage)
{
    Bytes b(8192);
    std::list<uint32_t> fm = {48, 9000};
    df_Packer::WriteRecVFMT(fm, b.data(), 8192);
    std::list<uint32_t> back;
    df_BlockScanner::GetFilemarks(b.data(), back);
    EXPECT_EQ(fm, back);
    // Byte 41 belongs to the first filemark entry (offsets 40 to 43), so the header stays intact
    // and only the contents are damaged.
    b[41] ^= 1;
    EXPECT_THROW(df_BlockScanner::GetFilemarks(b.data(), back), zyn_Error);

    Bytes t(8192);
    df_Packer::WriteRecVCT(1234567890123ull, t.data(), 8192);
    uint64_t tm = 0;
    df_BlockScanner::GetVolCloseTime(t.data(), tm);
    EXPECT_EQ(1234567890123ull, tm);
    Bytes zero(8192, 0);
    EXPECT_THROW(df_BlockScanner::GetVolCloseTime(zero.data(), tm), zyn_Error);
    try
    {
        // Repeated to look at the error code: a block without a valid header counts as an invalid
        // block, not as a damaged one. That it throws at all is checked by the line above.
        df_BlockScanner::GetVolCloseTime(zero.data(), tm);
    }
    catch (const zyn_Error& e)
    {
        EXPECT_EQ(ie_DF_INV_BLK, e.GetError());
    }

    Bytes u(65536);
    cmn_UUID_t setId = cmn_UUID_t::New(), back2;
    df_Packer::WriteRecSetId(setId, u.data(), 65536);
    df_BlockScanner::GetMediaSetId(u.data(), back2);
    EXPECT_EQ(setId, back2);

    Bytes s(65536);
    uint8_t set[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
    // The same round trip through the overloads that take raw 16-byte arrays instead of
    // cmn_UUID_t.
    df_Packer::WriteRecSetId(set, s.data(), 65536);
    uint8_t got[16] = {};
    df_BlockScanner::GetMediaSetId(s.data(), got);
    EXPECT_EQ(0, std::memcmp(set, got, 16));
    EXPECT_THROW(df_BlockScanner::GetMediaSetId(zero.data(), got), zyn_Error);
}

// Files of several sizes, some spanning blocks, come back record by record and byte by byte.
TEST(DfPack, MigrationRoundTripThroughScannerAndParser)
{
    const uint32_t bs = 4096;
    // An empty file, a tiny one, two that cross block borders, and one of 4048 bytes, the space a
    // block has after its header. The last id needs more than 32 bits, so a cut-off id would be
    // noticed.
    std::map<uint64_t, Bytes> files = {{1, Pattern(0, 1)},
                                       {2, Pattern(10, 2)},
                                       {3, Pattern(4000, 3)},
                                       {4, Pattern(20000, 4)},
                                       {0x100000005ull, Pattern(4096 - 48, 5)}};
    std::vector<Bytes> blocks = PackMigration(bs, files);
    ASSERT_GT(blocks.size(), 6u);

    df_RecParser parser;
    std::map<uint64_t, Bytes> got;
    // Declared outside the loop because stream data carries no file id: it belongs to the last
    // file record seen, which may be in an earlier block.
    uint64_t cur = 0;
    std::vector<uint32_t> types;
    for (size_t i = 0; i < blocks.size(); ++i)
    {
        uint32_t seq = 0;
        df_BlockProxy::VerifiedBlock(blocks[i].data(), blk_Data_c, bs, i, &seq);
        // Sequence numbers in the blocks start at 1, while the offset passed in starts at 0.
        EXPECT_EQ(i + 1, seq);
        parser.SetBlock(blocks[i].data(), i);
        for (df_BlockItem_t it = parser.Next(); it.kind != df_BlockItem_t::ik_END;
             it = parser.Next())
        {
            if (it.kind == df_BlockItem_t::ik_STREAM)
            {
                got[cur].insert(got[cur].end(), it.body, it.body + it.size);
                continue;
            }
            types.push_back(it.type);
            if (it.type == rec_FileHdr_c)
            {
                df_RecFile_t f = df_DecodeFile(it.body, it.size);
                cur = f.idFile;
                // Creates the entry even if no data follows; without it the empty file would be
                // missing from the comparison at the end.
                got[cur];
                EXPECT_EQ(77u, f.migId);
                EXPECT_EQ(files[cur].size(), f.fileSize);
            }
        }
    }
    EXPECT_EQ(files, got);
    // Three records per file, the empty one included: file header, stream start and file end, so 5
    // * 3 = 15.
    EXPECT_EQ(15u, types.size());

    // The scanner passes the data over and counts what is left of a stream.
    df_BlockScanner sc(blk_Data_c, bs);
    uint32_t records = 0;
    for (size_t i = 0; i < blocks.size(); ++i)
    {
        ASSERT_NE(nullptr, sc.SetBlock(blocks[i].data(), i));
        while (sc.GetNextRecord() != nullptr)
            ++records;
    }
    EXPECT_EQ(15u, records);
    EXPECT_EQ(0u, sc.GetStreamLeft());
}

TEST(DfPack, StreamLeftCountsTheBytesNotYetSeen)
{
    const uint32_t bs = 4096;
    std::vector<Bytes> blocks = PackMigration(bs, {{9, Pattern(10000, 9)}});
    df_BlockScanner sc(blk_Data_c, bs);
    sc.SetBlock(blocks[0].data());
    // The count is meaningful only once the block has been read to its end, hence the loop with no
    // body.
    while (sc.GetNextRecord() != nullptr)
    {
    }
    // header 48, file record 64, stream start 56: the rest of block 1 holds stream data.
    EXPECT_EQ(10000u - (bs - 48 - 64 - 56), sc.GetStreamLeft());
    sc.Reset();
    EXPECT_EQ(0u, sc.GetStreamLeft());
}

// One way to spoil a valid block, with the error code the check must give for it. apply changes
// the copy in place.
struct Damage
{
    const char* name;
    std::function<void(Bytes&)> apply;
    int code;
};

// A reader never takes a truncated or corrupt block as data.
TEST(DfPack, DamagedBlocksAreDetectedWithTheirOffset)
{
    const uint32_t bs = 4096;
    // The file and its records use 3216 bytes, so all of it is in one block and offsets 168 to
    // 3167 are file data. The damage at 1000 and the cut at 2048 both hit that data.
    Bytes good = PackMigration(bs, {{1, Pattern(3000, 1)}})[0];
    std::vector<Damage> cases = {
        {"payload byte", [](Bytes& b) { b[1000] ^= 0x40; }, ie_DF_DIRTY_BLK},
        {"used beyond block", [](Bytes& b) { df_Put32(b.data() + 16, 5000); }, ie_DF_DIRTY_BLK},
        {"used below header", [](Bytes& b) { df_Put32(b.data() + 16, 20); }, ie_DF_DIRTY_BLK},
        {"truncated block", [](Bytes& b) { std::fill(b.begin() + 2048, b.end(), 0); },
         ie_DF_DIRTY_BLK},
        {"checksum field", [](Bytes& b) { b[25] ^= 1; }, ie_DF_DIRTY_BLK},
        {"cookie", [](Bytes& b) { b[3] = 'x'; }, ie_DF_INVBLKCOOKIE},
        {"type", [](Bytes& b) { df_Put32(b.data() + 8, blk_FRI_c); }, ie_DF_INV_BLK},
    };
    for (const Damage& d : cases)
    {
        SCOPED_TRACE(d.name);
        Bytes b = good;
        d.apply(b);
        try
        {
            // The offset is the caller's and is not read from the block, so it can be reported
            // even when the header itself is spoilt.
            df_BlockProxy::VerifiedBlock(b.data(), blk_Data_c, bs, 4711);
            ADD_FAILURE() << "accepted";
        }
        catch (const zyn_DFError& e)
        {
            EXPECT_EQ(d.code, e.GetError());
            EXPECT_EQ(4711u, e.GetBlockOffset());
        }
    }
    // The scanner treats foreign blocks as raw, but raises on a damaged data block.
    df_BlockScanner sc(blk_Data_c, bs);
    Bytes raw(bs, 0x5A);
    EXPECT_EQ(nullptr, sc.SetBlock(raw.data()));
    Bytes bad = good;
    // Cookie and type are still right, so the block is recognised as data, and only the checksum
    // gives the damage away.
    bad[700] ^= 1;
    EXPECT_THROW(sc.SetBlock(bad.data(), 3), zyn_DFError);
}

TEST(DfPack, MalformedRecordInsideAValidBlockIsDetected)
{
    const uint32_t bs = 4096;
    Bytes b = PackMigration(bs, {{1, Pattern(10, 1)}})[0];
    b[48 + 4] = 'X'; // record cookie of the first record
    // Must follow the change above. The checksum covers the used bytes after the header, so its
    // length is the used size minus 48. With it renewed, SetBlock accepts the block, and the bad
    // cookie is left for GetNextRecord to find.
    df_Put32(b.data() + 24,
             df_Crc32(b.data() + 48, df_Get32(b.data() + 16) - 48)); // block CRC made valid
    df_BlockScanner sc(blk_Data_c, bs);
    ASSERT_NE(nullptr, sc.SetBlock(b.data(), 12));
    try
    {
        sc.GetNextRecord();
        ADD_FAILURE() << "accepted";
    }
    catch (const zyn_DFError& e)
    {
        EXPECT_EQ(ie_DF_DIRTY_BLK, e.GetError());
        EXPECT_EQ(12u, e.GetBlockOffset());
    }
}
} // namespace
