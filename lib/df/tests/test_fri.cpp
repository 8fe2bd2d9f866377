#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <thread>

#include "df_fri.h"
#include "df_recover.h"
#include "df_testenv.h"
#include "df_threads.h"
#include "tlx_test_umask.h"
#include "zyn_exception.h"

namespace
{
const uint32_t s_bs = 4096;
const uint32_t s_begin = 3; // first data position (as on tape)

using Block = std::vector<uint8_t>;

std::vector<Block> Split(const std::vector<uint8_t>& a_file)
{
    std::vector<Block> out;
    for (size_t i = 0; i < a_file.size(); i += s_bs)
        out.emplace_back(a_file.begin() + long(i), a_file.begin() + long(i + s_bs));
    return out;
}

// The volume reader of a volume image: fills a_mgr with its blocks, their positions as block ids.
std::thread Feed(df_BlockManager& a_mgr, const std::map<uint32_t, Block>& a_vol)
{
    return std::thread(
        [&a_mgr, &a_vol]
        {
            df_MgrWriter mw(a_mgr);
            for (const auto& kv : a_vol)
            {
                df_DataBlock* b = mw.GetFree();
                if (b == nullptr)
                    return;
                std::memcpy(b->GetPosition(), kv.second.data(), s_bs);
                b->Move(s_bs);
                b->SetBlockID(kv.first);
                mw.Flush();
            }
        });
}

class DfFRI : public DfTempRoot
{
protected:
    void SetUp() override
    {
        DfTempRoot::SetUp();
        m_vol = cmn_UUID_t::New();
        m_vol2 = cmn_UUID_t::New();
        m_pool = cmn_UUID_t::New();
        m_part = cmn_UUID_t::New();
    }

    // Writes the disk-buffer blocks to the volume as the migration thread does; returns the end
    // position.
    uint32_t Migrate(df_FRI& a_fri, std::map<uint32_t, Block>& a_vol, uint32_t a_pos,
                     const std::vector<Block>& a_blocks, const cmn_UUID_t& a_volID,
                     size_t a_first = 0, size_t a_last = SIZE_MAX)
    {
        for (size_t i = a_first; i < a_blocks.size() && i < a_last; ++i)
        {
            Block b = a_blocks[i];
            df_BlockHeader_t* h = a_fri.BlockScan(b.data());
            if (h)
                std::memcpy(h->volUUID, a_volID.GetBytes(), 16);
            a_vol[a_pos] = b;
            bool flush = false;
            a_fri.BlockWritten(a_pos, flush);
            if (flush)
                a_fri.DataFlushed();
            ++a_pos;
        }
        return a_pos;
    }

    void WriteCont(df_FRI& a_fri, std::map<uint32_t, Block>& a_vol, uint32_t& a_pos,
                   uint8_t* a_cont)
    {
        Block b(a_cont, a_cont + s_bs);
        delete[] a_cont;
        a_fri.BlockScan(b.data());
        a_vol[a_pos] = b;
        bool flush = false;
        a_fri.BlockWritten(a_pos++, flush);
        if (flush)
            a_fri.DataFlushed();
    }

    // Distils the FRI of a volume image into <tmp>/fri/<name>.
    std::string Distil(const std::map<uint32_t, Block>& a_vol, const cmn_UUID_t& a_volID,
                       uint32_t a_endPos, const std::string& a_name, uint32_t a_volNum = 1)
    {
        df_Writer w(blk_FRI_c, bbt_DISK_FRI, s_bs);
        w.NewFRIBuffer(a_name, true, true, false);
        w.Go();
        df_BlockReader rd(blk_Data_c, bbt_TAPE_READ, s_bs, a_vol.begin()->first);
        df_FRIDistiller dist(rd, 42, a_volNum, a_volID, m_pool, m_part, a_vol.begin()->first, &w);
        std::thread volumeReader = Feed(rd.GetMgr(), a_vol);
        dist.Unpack();
        volumeReader.join();
        dist.ImportEOD(a_endPos, true); // the volume's close
        w.EndOfData();
        return w.GetPath();
    }

    // Runs the verifier over an on-disk FRI file.
    void Verify(const std::string& a_uuidText, bool a_tmp, const cmn_UUID_t& a_vol,
                uint32_t a_begin, uint64_t a_cur, uint8_t a_family = 1)
    {
        df_BlockReader rd(blk_FRI_c, bbt_DISK_FRI, s_bs, 0);
        df_FRIVerifier v(rd, a_vol, m_pool, m_part, a_begin, a_cur, a_family);
        (new blk_DiskFRIReader(rd.GetMgr(), a_uuidText, a_tmp, false, false))->Start();
        v.Unpack();
        v.VerifyFRIComplete();
    }

    cmn_UUID_t m_vol, m_vol2, m_pool, m_part;
};

TEST_F(DfFRI, KeptFRIEqualsFRIDistilledFromTheWrittenData)
{
    std::vector<uint8_t> m1 = Migration(1001, s_bs, 150, 1);
    std::vector<uint8_t> m2 = Migration(1002, s_bs, 80, 500);
    std::map<uint32_t, Block> vol;
    uint32_t pos = s_begin;
    {
        df_FRI fri(m_part, m_pool, s_bs, false, m_vol);
        EXPECT_EQ(nullptr,
                  fri.MediumVolumeStart(m_vol, pos, 1001, 1, 42, 1, nullptr, nullptr, true));
        pos = Migrate(fri, vol, pos, Split(m1), m_vol);
        fri.MediumVolumeEnd(0, pos);
        fri.DataFlushed();
    }
    { // a later migration appends to the volume and to its FRI
        df_FRI fri(m_part, m_pool, s_bs, false, m_vol);
        EXPECT_EQ(nullptr,
                  fri.MediumVolumeStart(m_vol, pos, 1002, 1, 42, 1, nullptr, nullptr, true));
        pos = Migrate(fri, vol, pos, Split(m2), m_vol);
        fri.MediumVolumeEnd(0, pos);
        fri.DataFlushed();
    }
    std::vector<uint8_t> kept = ReadFile(df_FRIPath(m_vol.ToString(), false));
    ASSERT_GT(kept.size(), 2 * s_bs); // several FRI blocks
    EXPECT_EQ(0u, kept.size() % s_bs);
    std::string distilled = Distil(vol, m_vol, pos, m_vol.ToString());
    EXPECT_EQ(kept, ReadFile(distilled));

    Verify(m_vol.ToString(), false, m_vol, s_begin, pos);
    Verify(m_vol.ToString(), false, m_vol, s_begin, pos + 1); // a file mark behind the data
    Verify(m_vol.ToString(), true, m_vol, s_begin, pos);

    // The records say where each file is.
    std::map<uint64_t, uint32_t> where;
    uint32_t migs = 0;
    df_ForEachFRIRecord(distilled, s_bs,
                        [&](uint32_t t, const uint8_t* b, uint32_t)
                        {
                            if (t == rec_FRIFile_c)
                                where[df_Get64(b)] = df_Get32(b + 24);
                            if (t == rec_FRIMigStart_c)
                                ++migs;
                        });
    EXPECT_EQ(2u, migs);
    EXPECT_EQ(230u, where.size());
    EXPECT_EQ(s_begin, where[1]);
}

TEST_F(DfFRI, DistilledFRIFindsAMigrationAppendedBehindATornOne)
{
    // Migration A torn in the middle of a file's byte stream (its agent killed), then
    // migration B appended behind it: B's first block ends A's part and starts a new one; the
    // torn file, whose end is on no medium, is not listed.
    std::vector<uint8_t> a;
    {
        df_MigrationPacker p(41, s_bs,
                             [&](uint8_t* b, uint32_t n) { a.insert(a.end(), b, b + n); });
        const std::vector<uint8_t> small = Pattern(1000, 1), big = Pattern(400000, 2);
        p.AddFile(1, small.data(), small.size());
        p.AddFile(2, big.data(), big.size());
        p.Finish();
    }
    const std::vector<Block> torn = Split(a);
    const std::vector<Block> appended = Split(Migration(42, s_bs, 10, 101));
    std::map<uint32_t, Block> vol;
    uint32_t pos = s_begin;
    for (size_t i = 0; i < torn.size() * 4 / 10; ++i)
        vol[pos++] = torn[i];
    for (const Block& b : appended)
        vol[pos++] = b;

    const std::string distilled = Distil(vol, m_vol, pos, m_vol.ToString());
    std::map<uint64_t, bool> complete;
    std::vector<uint64_t> migs;
    df_ForEachFRIRecord(distilled, s_bs,
                        [&](uint32_t t, const uint8_t* b, uint32_t)
                        {
                            if (t == rec_FRIFile_c)
                                complete[df_Get64(b)] =
                                    (df_Get32(b + 36) & df_friFileComplete_c) != 0;
                            if (t == rec_FRIMigStart_c)
                                migs.push_back(df_Get64(b));
                        });
    EXPECT_EQ(migs, (std::vector<uint64_t>{41, 42}));
    ASSERT_EQ(complete.size(), 11u);
    EXPECT_TRUE(complete[1]);
    EXPECT_EQ(complete.count(2), 0u); // the torn file
    for (uint64_t id = 101; id <= 110; ++id)
        EXPECT_TRUE(complete[id]) << id;
    Verify(m_vol.ToString(), true, m_vol, s_begin, pos);
}

TEST_F(DfFRI, FlushIsAskedBeforeFRIReachesTheDisk)
{
    std::vector<Block> blocks = Split(Migration(7, s_bs, 120));
    std::map<uint32_t, Block> vol;
    df_FRI fri(m_part, m_pool, s_bs, false, m_vol);
    delete[] fri.MediumVolumeStart(m_vol, s_begin, 7, 1, 42, 1, nullptr, nullptr, true);
    const std::string path = df_FRIPath(m_vol.ToString(), false);
    bool asked = false;
    uint32_t pos = s_begin;
    for (Block& b : blocks)
    {
        fri.BlockScan(b.data());
        bool flush = false;
        fri.BlockWritten(pos++, flush);
        if (flush)
        {
            asked = true;
            EXPECT_EQ(0u, ReadFile(path).size()); // nothing on disk before the data is flushed
            break;
        }
    }
    EXPECT_TRUE(asked);
    fri.DataFlushed();
    EXPECT_GT(ReadFile(path).size(), 0u);
}

namespace
{

// A migration of a_files files of a few bytes: their FRI fills its blocks after a few data blocks.
std::vector<Block> SmallFiles(unsigned a_files)
{
    std::vector<uint8_t> buf;
    df_MigrationPacker p(7, s_bs, [&](uint8_t* b, uint32_t n) { buf.insert(buf.end(), b, b + n); });
    for (uint64_t id = 1; id <= a_files; ++id)
    {
        const uint8_t d[8] = {uint8_t(id), 1, 2, 3, 4, 5, 6, 7};
        p.AddFile(id, d, sizeof(d));
    }
    p.Finish();
    return Split(buf);
}

std::vector<uint64_t> ListedFiles(const std::string& a_path)
{
    std::vector<uint64_t> ids;
    df_ForEachFRIRecord(a_path, s_bs,
                        [&](uint32_t a_type, const uint8_t* a_body, uint32_t)
                        {
                            if (a_type == rec_FRIFile_c)
                                ids.push_back(df_Get64(a_body));
                        });
    return ids;
}

// Writes blocks from a_next on until the keeper asks for a flush (or to the end): the block
// after the last one written.
size_t WriteUntilFlush(df_FRI& a_fri, std::vector<Block>& a_blocks, size_t a_next)
{
    bool flush = false;
    while (a_next < a_blocks.size() && !flush)
    {
        a_fri.BlockScan(a_blocks[a_next].data());
        a_fri.BlockWritten(s_begin + uint32_t(a_next), flush);
        ++a_next;
    }
    return a_next;
}

} // namespace

// The overlapped commit takes what waits when it begins, the flushed blocks' records; those of
// the blocks written while it runs wait for the next commit. The files it lists are those the
// commit in line lists at the same point.
TEST_F(DfFRI, AnOverlappedCommitTakesWhatWaitedWhenItBegan)
{
    std::vector<Block> blocks = SmallFiles(600);
    std::vector<Block> copy = blocks;
    df_FRI fri(m_part, m_pool, s_bs, false, m_vol);
    df_FRI inLine(m_part, m_pool, s_bs, false, m_vol2);
    delete[] fri.MediumVolumeStart(m_vol, s_begin, 7, 1, 42, 1, nullptr, nullptr, true);
    delete[] inLine.MediumVolumeStart(m_vol2, s_begin, 7, 1, 42, 1, nullptr, nullptr, true);
    const std::string path = df_FRIPath(m_vol.ToString(), false);
    const std::string inLinePath = df_FRIPath(m_vol2.ToString(), false);

    const size_t flushed = WriteUntilFlush(fri, blocks, 0);
    ASSERT_LT(flushed, blocks.size()) << "no flush asked for";
    ASSERT_EQ(WriteUntilFlush(inLine, copy, 0), flushed);
    fri.DataFlushedAsync();
    // Written while the commit may run; never in it.
    const size_t more = WriteUntilFlush(fri, blocks, flushed);
    fri.WaitFlushed();
    inLine.DataFlushed();
    const std::vector<uint64_t> first = ListedFiles(path);
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(first, ListedFiles(inLinePath));

    ASSERT_EQ(more, WriteUntilFlush(inLine, copy, flushed)) << "the same blocks, the same flushes";
    fri.DataFlushedAsync();
    fri.MediumVolumeEnd(0, s_begin + uint32_t(more)); // waits for the commit
    fri.DataFlushed();
    inLine.MediumVolumeEnd(0, s_begin + uint32_t(more));
    inLine.DataFlushed();
    const std::vector<uint64_t> all = ListedFiles(path);
    EXPECT_GT(all.size(), first.size());
    EXPECT_EQ(all, ListedFiles(inLinePath));
}

// The keeper asks for the flush once as many whole FRI blocks wait as it was told (one by
// default); until the commit nothing of them is on disk, and the commit writes them all with
// the partly filled block behind them.
TEST_F(DfFRI, TheFlushIsAskedOnceTheSetNumberOfFRIBlocksWaits)
{
    for (uint32_t n : {0u, 1u, 3u})
    {
        SCOPED_TRACE(n);
        const uint64_t waiting = std::max(n, 1u);
        std::vector<Block> blocks = SmallFiles(600);
        const cmn_UUID_t vol = cmn_UUID_t::New();
        df_FRI fri(m_part, m_pool, s_bs, false, vol);
        fri.SetFlushBlocks(n);
        delete[] fri.MediumVolumeStart(vol, s_begin, 7, 1, 42, 1, nullptr, nullptr, true);
        const std::string path = df_FRIPath(vol.ToString(), false);
        size_t next = 0;
        for (uint64_t round = 1; round <= 2; ++round)
        {
            next = WriteUntilFlush(fri, blocks, next);
            ASSERT_LT(next, blocks.size()) << "no flush asked for in round " << round;
            // What the commit before wrote, the partly filled block with it.
            const uint64_t before = round == 1 ? 0 : (waiting + 1) * s_bs;
            EXPECT_EQ(before, ReadFile(path).size()) << "on disk before the flush";
            fri.DataFlushed();
            EXPECT_EQ((round * waiting + 1) * s_bs, ReadFile(path).size());
        }
    }
}

// A failed overlapped commit is raised, and so is every later commit and the end of the part;
// nothing of it or behind it reaches the disk.
TEST_F(DfFRI, AFailedOverlappedCommitFailsEveryLaterCommit)
{
    std::vector<Block> blocks = SmallFiles(600);
    df_FRI fri(m_part, m_pool, s_bs, false, m_vol);
    delete[] fri.MediumVolumeStart(m_vol, s_begin, 7, 1, 42, 1, nullptr, nullptr, true);
    const std::string path = df_FRIPath(m_vol.ToString(), false);
    const size_t flushed = WriteUntilFlush(fri, blocks, 0);
    ASSERT_LT(flushed, blocks.size());
    // No byte may be written to any file for a while: the commit's write fails (EFBIG).
    struct rlimit old
    {
    };
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &old));
    void (*oldHandler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit none = old;
    none.rlim_cur = 0;
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &none));
    fri.DataFlushedAsync();
    bool failed = false;
    try
    {
        fri.WaitFlushed();
    }
    catch (const zyn_SysError&)
    {
        failed = true;
    }
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &old));
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_TRUE(failed);
    EXPECT_EQ(0u, ReadFile(path).size());

    bool flush = false;
    fri.BlockScan(blocks[flushed].data());
    EXPECT_THROW(fri.BlockWritten(s_begin + uint32_t(flushed), flush), zyn_SysError);
    EXPECT_THROW(fri.DataFlushed(), zyn_SysError);
    EXPECT_THROW(fri.DataFlushedAsync(), zyn_SysError);
    EXPECT_THROW(fri.MediumVolumeEnd(0, s_begin + uint32_t(flushed)), zyn_SysError);
    EXPECT_EQ(0u, ReadFile(path).size());
}

TEST_F(DfFRI, VerifierRejectsFRIWithAnyChangedByte)
{
    std::map<uint32_t, Block> vol;
    uint32_t pos = s_begin;
    {
        df_FRI fri(m_part, m_pool, s_bs, false, m_vol);
        delete[] fri.MediumVolumeStart(m_vol, pos, 9, 1, 42, 1, nullptr, nullptr, true);
        pos = Migrate(fri, vol, pos, Split(Migration(9, s_bs, 100)), m_vol);
        fri.MediumVolumeEnd(0, pos);
        fri.DataFlushed();
    }
    const std::string path = df_FRIPath(m_vol.ToString(), false);
    const std::vector<uint8_t> good = ReadFile(path);
    ASSERT_NO_THROW(Verify(m_vol.ToString(), false, m_vol, s_begin, pos));
    std::vector<size_t> offsets;
    for (size_t i = 0; i < 64; ++i)
        offsets.push_back(i); // the whole first header
    for (size_t i = 64; i < good.size(); i += 61)
        offsets.push_back(i);
    offsets.push_back(good.size() - 1);
    size_t accepted = 0;
    for (size_t off : offsets)
    {
        std::vector<uint8_t> bad = good;
        bad[off] ^= 0x10;
        WriteFile(path, bad);
        try
        {
            Verify(m_vol.ToString(), false, m_vol, s_begin, pos);
            ++accepted;
            ADD_FAILURE() << "changed byte at " << off << " accepted";
        }
        catch (const zyn_Exception&)
        {
        }
    }
    EXPECT_EQ(0u, accepted);
}

TEST_F(DfFRI, VerifierRejectsFRIOfAnotherVolumeOrIncompleteFRI)
{
    std::map<uint32_t, Block> vol;
    uint32_t pos = s_begin;
    {
        df_FRI fri(m_part, m_pool, s_bs, false, m_vol);
        delete[] fri.MediumVolumeStart(m_vol, pos, 9, 1, 42, 1, nullptr, nullptr, true);
        pos = Migrate(fri, vol, pos, Split(Migration(9, s_bs, 20)), m_vol);
        fri.MediumVolumeEnd(0, pos);
        fri.DataFlushed();
    }
    const std::string id = m_vol.ToString();
    EXPECT_THROW(Verify(id, false, m_vol2, s_begin, pos), zyn_Error);    // another volume
    EXPECT_THROW(Verify(id, false, m_vol, s_begin + 1, pos), zyn_Error); // data begin elsewhere
    EXPECT_THROW(Verify(id, false, m_vol, s_begin, pos + 5), zyn_Error); // data behind the FRI
    EXPECT_THROW(Verify(id, false, m_vol, s_begin, pos - 1), zyn_Error); // FRI beyond the data
    EXPECT_NO_THROW(Verify(id, false, m_vol, s_begin, 0, 9)); // ODA: positions not compared
    EXPECT_NO_THROW(
        Verify(id, false, m_vol, s_begin, df_FRIVerifier::s_posUnknown)); // copy on a system volume
    // Cut after the first block: the last migration is not closed.
    std::vector<uint8_t> f = ReadFile(df_FRIPath(id, false));
    if (f.size() > s_bs)
    {
        f.resize(s_bs);
        WriteFile(df_FRIPath(id, false), f);
        EXPECT_THROW(Verify(id, false, m_vol, s_begin, pos), zyn_Exception);
    }
    // An open migration (no end record yet) is incomplete.
    df_FRI open(m_part, m_pool, s_bs, false, m_vol2);
    delete[] open.MediumVolumeStart(m_vol2, s_begin, 10, 1, 42, 1, nullptr, nullptr, true);
    Migrate(open, vol, s_begin, Split(Migration(10, s_bs, 5)), m_vol2);
    open.DataFlushed();
    EXPECT_THROW(Verify(m_vol2.ToString(), false, m_vol2, s_begin, s_begin + 20), zyn_Error);
}

TEST_F(DfFRI, MigrationContinuesOnTheNextVolumeWithAContinuationBlock)
{
    std::vector<uint8_t> mig = Migration(11, s_bs, 10);
    std::vector<Block> blocks = Split(mig);
    ASSERT_GT(blocks.size(), 8u);
    std::map<uint32_t, Block> vol1, vol2;
    df_FRI fri(m_part, m_pool, s_bs, false, m_vol);
    delete[] fri.MediumVolumeStart(m_vol, s_begin, 11, 1, 42, 1, nullptr, nullptr, true);
    const size_t split = 5;
    uint32_t end1 = Migrate(fri, vol1, s_begin, blocks, m_vol, 0, split);
    fri.MediumVolumeEnd(0, end1);
    fri.DataFlushed();

    // What the recall expects of the continuation block.
    df_BlockScanner sc(blk_Data_c, s_bs);
    for (size_t i = 0; i < split; ++i)
    {
        sc.SetBlock(blocks[i].data());
        while (sc.GetNextRecord())
        {
        }
    }
    const uint64_t left = sc.GetStreamLeft();
    ASSERT_GT(left, 0u);
    uint8_t* cont = fri.MediumVolumeStart(m_vol2, s_begin, 11, 1, 42, 2, nullptr, nullptr, true);
    ASSERT_NE(nullptr, cont);
    sc.Reset();
    const df_BlockHeader_t* h = sc.SetBlock(cont);
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(df_blkFlagContinuation_c, df_Ntoh32(h->flags) & df_blkFlagContinuation_c);
    ASSERT_NE(nullptr, sc.GetNextRecord());
    EXPECT_EQ(rec_FileHdr_c, sc.GetRecordType());
    ASSERT_NE(nullptr, sc.GetNextRecord());
    EXPECT_EQ(rec_BSStart_c, sc.GetRecordType());
    df_RecByteStreamStart_t bs = df_DecodeBSStart(sc.GetRecordBody(), sc.GetRecordSize());
    EXPECT_EQ(left, bs.streamSize - bs.streamOffset);

    uint32_t pos = s_begin;
    WriteCont(fri, vol2, pos, cont);
    pos = Migrate(fri, vol2, pos, blocks, m_vol2, split);
    fri.MediumVolumeEnd(0, pos);
    fri.DataFlushed();

    EXPECT_EQ(ReadFile(df_FRIPath(m_vol.ToString(), false)),
              ReadFile(Distil(vol1, m_vol, end1, m_vol.ToString())));
    EXPECT_EQ(ReadFile(df_FRIPath(m_vol2.ToString(), false)),
              ReadFile(Distil(vol2, m_vol2, pos, m_vol2.ToString(), 2)));
    Verify(m_vol2.ToString(), false, m_vol2, s_begin, pos);
}

struct Collect : df_CatalogSink
{
    void AddEntry(const df_CatalogEntry_t& a_e) override { entries.push_back(a_e); }
    std::vector<df_CatalogEntry_t> entries;
};

TEST_F(DfFRI, CloudFRIIsWrittenPerMigrationAndFlushedToTheCatalogue)
{
    std::vector<Block> blocks = Split(Migration(77, s_bs, 40));
    cmn_UUID_t cloud = cmn_UUID_t::New();
    df_FRI fri(m_part, m_pool, s_bs, true, cloud);
    fri.MediumVolumeStart(cloud, 77, 1, 5, uint32_t(blocks.size()), nullptr, nullptr);
    df_test_CloudScan(fri, blocks);
    uint64_t size = 0;
    fri.CloseTmpFRI(size);
    EXPECT_EQ(df_CloudFRIPath(cloud, 77), fri.GetFRIPath());
    EXPECT_EQ(ReadFile(df_CloudFRIPath(cloud, 77)).size(), size);
    Collect sink;
    fri.SetCatalogSink(&sink);
    fri.FlushTmpFRIToFSC();
    ASSERT_EQ(40u, sink.entries.size());
    EXPECT_EQ(1u, sink.entries[0].idFile);
    EXPECT_EQ(5u, sink.entries[0].mediumKey);
    EXPECT_TRUE(sink.entries[39].complete);
}

TEST_F(DfFRI, BlockReaderCopiesTheFRIItPasses)
{
    std::map<uint32_t, Block> vol;
    uint32_t pos = s_begin;
    {
        df_FRI fri(m_part, m_pool, s_bs, false, m_vol);
        delete[] fri.MediumVolumeStart(m_vol, pos, 3, 1, 42, 1, nullptr, nullptr, true);
        pos = Migrate(fri, vol, pos, Split(Migration(3, s_bs, 60)), m_vol);
        fri.MediumVolumeEnd(0, pos);
        fri.DataFlushed();
    }
    df_BlockReader rd(blk_FRI_c, bbt_DISK_FRI, s_bs, 0);
    rd.NewFRIBuffer(m_vol.ToString(), true, true, true);
    df_FRIVerifier v(rd, m_vol, m_pool, m_part, s_begin, pos, 1);
    (new blk_DiskFRIReader(rd.GetMgr(), m_vol.ToString(), false, false, false))->Start();
    v.Unpack();
    v.VerifyFRIComplete();
    EXPECT_EQ(60u, v.GetFileCount());
    EXPECT_EQ(ReadFile(df_FRIPath(m_vol.ToString(), false)),
              ReadFile(df_FRIPath(m_vol.ToString(), true)));
}

TEST_F(DfFRI, DamagedDiskBufferBlockIsRefusedByTheKeeper)
{
    std::vector<Block> blocks = Split(Migration(4, s_bs, 3));
    df_FRI fri(m_part, m_pool, s_bs, false, m_vol);
    delete[] fri.MediumVolumeStart(m_vol, s_begin, 4, 1, 42, 1, nullptr, nullptr, true);
    blocks[0][300] ^= 1;
    EXPECT_THROW(fri.BlockScan(blocks[0].data()), zyn_DFError);
    Block raw(s_bs, 0x77);
    EXPECT_EQ(nullptr, fri.BlockScan(raw.data()));
}

// ---- catalogue recovery and replication copy -----------------------------------------------
TEST_F(DfFRI, RecovererFromDataAndFromFRIGivesTheSameCatalogue)
{
    std::map<uint32_t, Block> vol;
    uint32_t pos = s_begin;
    {
        df_FRI fri(m_part, m_pool, s_bs, false, m_vol);
        delete[] fri.MediumVolumeStart(m_vol, pos, 21, 1, 42, 1, nullptr, nullptr, true);
        pos = Migrate(fri, vol, pos, Split(Migration(21, s_bs, 30, 100)), m_vol);
        fri.MediumVolumeEnd(0, pos);
        fri.DataFlushed();
    }
    // From the data, rebuilding the FRI on the way.
    uint64_t maxFromData = 5;
    df_Writer w(blk_FRI_c, bbt_DISK_FRI, s_bs);
    w.NewFRIBuffer(m_vol.ToString(), true, true, false);
    w.Go();
    std::vector<df_CatalogEntry_t> fromData;
    {
        df_BlockReader* rd = new df_BlockReader(blk_Data_c, bbt_TAPE_READ, s_bs, s_begin);
        df_FSCRecoverer rec(nullptr, maxFromData, rd, 42, 1, m_vol, m_pool, m_part, s_begin, &w);
        std::thread producer = Feed(rd->GetMgr(), vol);
        rec.Unpack();
        producer.join();
        rec.ImportEOD(pos, true);
        EXPECT_FALSE(rec.ExistsFRSt());
        fromData = rec.GetEntries();
    }
    w.EndOfData();
    EXPECT_EQ(ReadFile(df_FRIPath(m_vol.ToString(), false)), ReadFile(w.GetPath()));
    EXPECT_EQ(129u, maxFromData);
    ASSERT_EQ(30u, fromData.size());

    // From the FRI.
    uint64_t maxFromFRI = 0;
    df_BlockReader* rd = new df_BlockReader(blk_FRI_c, bbt_DISK_FRI, s_bs, 0);
    df_FSCRecoverer rec(nullptr, maxFromFRI, rd, 42, 1, m_vol, m_pool, m_part, s_begin, nullptr);
    (new blk_DiskFRIReader(rd->GetMgr(), m_vol.ToString(), false, false, false))->Start();
    rec.Unpack();
    EXPECT_TRUE(rec.ExistsFRSt());
    EXPECT_NO_THROW(rec.VerifyEOD(s_begin));
    EXPECT_THROW(rec.VerifyEOD(s_begin + 1), zyn_Error);
    EXPECT_EQ(129u, maxFromFRI);
    ASSERT_EQ(fromData.size(), rec.GetEntries().size());
    for (size_t i = 0; i < fromData.size(); ++i)
    {
        EXPECT_EQ(fromData[i].idFile, rec.GetEntries()[i].idFile);
        EXPECT_EQ(fromData[i].blockOffset, rec.GetEntries()[i].blockOffset);
        EXPECT_EQ(42u, rec.GetEntries()[i].mediumKey);
        EXPECT_TRUE(rec.GetEntries()[i].complete);
    }
}

// The recoverer's entries of a volume image read from its data; a_closedEnd as ImportEOD's.
std::vector<uint64_t> RecoveredIds(const std::map<uint32_t, Block>& a_vol, const cmn_UUID_t& a_id,
                                   const cmn_UUID_t& a_pool, const cmn_UUID_t& a_part,
                                   uint32_t a_end, bool a_closedEnd,
                                   std::vector<df_CatalogEntry_t>* a_all = nullptr)
{
    uint64_t max = 0;
    df_BlockReader* rd = new df_BlockReader(blk_Data_c, bbt_TAPE_READ, s_bs, s_begin);
    df_FSCRecoverer rec(nullptr, max, rd, 42, 1, a_id, a_pool, a_part, s_begin, nullptr);
    std::thread producer = Feed(rd->GetMgr(), a_vol);
    rec.Unpack();
    producer.join();
    const size_t beforeEnd = rec.GetEntries().size();
    rec.ImportEOD(a_end, a_closedEnd);
    std::vector<uint64_t> ids;
    for (const df_CatalogEntry_t& e : rec.GetEntries())
        ids.push_back(e.idFile);
    if (a_all != nullptr)
        *a_all = rec.GetEntries();
    // Nothing of the last part is handed on before its end.
    EXPECT_LE(beforeEnd, ids.size());
    return ids;
}

// A migration cut inside a file, then another migration: the cut file is listed by no rebuild
// from the data (its end is on no medium), the files before it and the later migration's are;
// the entries of a part reach the catalogue only once the part is read to its end. At the
// volume's close (a file mark) the open file is listed incomplete: it goes on on the next volume.
TEST_F(DfFRI, ACutFileIsLeftOutAndEntriesWaitForTheirPartsEnd)
{
    const std::vector<Block> m1 = Split(Migration(31, s_bs, 12, 100));
    const std::vector<Block> m2 = Split(Migration(32, s_bs, 3, 200));
    ASSERT_GT(m1.size(), 4u);
    const size_t cut = m1.size() / 2;
    std::map<uint32_t, Block> whole, torn;
    uint32_t pos = s_begin;
    for (size_t i = 0; i < m1.size(); ++i)
    {
        whole[pos] = m1[i];
        if (i < cut)
            torn[pos] = m1[i];
        ++pos;
    }
    // The files of m1 whose end lies in front of the cut, from the whole migration's entries.
    std::vector<df_CatalogEntry_t> all;
    RecoveredIds(whole, m_vol, m_pool, m_part, pos, false, &all);
    ASSERT_EQ(all.size(), 12u);
    std::vector<uint64_t> before;
    df_ForEachFRIRecord(Distil(whole, m_vol, pos, "whole"), s_bs,
                        [&](uint32_t a_type, const uint8_t* a_body, uint32_t)
                        {
                            if (a_type == rec_FRIFile_c && df_Get32(a_body + 32) < s_begin + cut)
                                before.push_back(df_Get64(a_body));
                        });
    ASSERT_FALSE(before.empty());
    ASSERT_LT(before.size(), 12u);

    // Cut at the end of the data, or by a later migration.
    EXPECT_EQ(RecoveredIds(torn, m_vol, m_pool, m_part, uint32_t(s_begin + cut), false), before);
    std::map<uint32_t, Block> behind = torn;
    uint32_t p2 = uint32_t(s_begin + cut);
    for (const Block& b : m2)
        behind[p2++] = b;
    std::vector<uint64_t> want = before;
    want.insert(want.end(), {200, 201, 202});
    EXPECT_EQ(RecoveredIds(behind, m_vol, m_pool, m_part, p2, false), want);

    // At the volume's close the open file stays, recorded incomplete.
    std::vector<df_CatalogEntry_t> closed;
    RecoveredIds(torn, m_vol, m_pool, m_part, uint32_t(s_begin + cut), true, &closed);
    ASSERT_EQ(closed.size(), before.size() + 1);
    EXPECT_FALSE(closed.back().complete);
    EXPECT_TRUE(closed.front().complete);
}

// An FRI whose last migration part lacks its end (a torn FRI): only the parts read to their end
// give entries.
TEST_F(DfFRI, AnFRIPartWithoutItsEndGivesNoEntries)
{
    std::map<uint32_t, Block> vol;
    uint32_t pos = s_begin;
    for (uint64_t mig : {41u, 42u})
    {
        df_FRI fri(m_part, m_pool, s_bs, false, m_vol);
        delete[] fri.MediumVolumeStart(m_vol, pos, mig, 1, 42, 1, nullptr, nullptr, true);
        pos = Migrate(fri, vol, pos, Split(Migration(mig, s_bs, 2, mig * 10)), m_vol);
        fri.MediumVolumeEnd(0, pos);
        fri.DataFlushed();
    }
    // The FRI's records up to (not including) the last part's end, written anew.
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> recs;
    df_ForEachFRIRecord(
        df_FRIPath(m_vol.ToString(), false), s_bs,
        [&](uint32_t a_type, const uint8_t* a_body, uint32_t a_size)
        { recs.emplace_back(a_type, std::vector<uint8_t>(a_body, a_body + a_size)); });
    ASSERT_EQ(recs.back().first, rec_FRIMigEnd_c);
    recs.pop_back();
    {
        df_Writer w(blk_FRI_c, bbt_DISK_FRI, s_bs);
        w.NewFRIBuffer(m_vol2.ToString(), true, false, false);
        w.Go();
        for (const auto& r : recs)
            w.AddRecord(r.first, r.second.data(), uint32_t(r.second.size()));
        w.EndOfData();
    }
    uint64_t max = 0;
    df_BlockReader* rd = new df_BlockReader(blk_FRI_c, bbt_DISK_FRI, s_bs, 0);
    df_FSCRecoverer rec(nullptr, max, rd, 42, 1, m_vol, m_pool, m_part, s_begin, nullptr);
    (new blk_DiskFRIReader(rd->GetMgr(), m_vol2.ToString(), false, false, false))->Start();
    rec.Unpack();
    EXPECT_THROW(rec.VerifyEOD(s_begin), zyn_Error);
    std::vector<uint64_t> ids;
    for (const df_CatalogEntry_t& e : rec.GetEntries())
        ids.push_back(e.idFile);
    EXPECT_EQ(ids, (std::vector<uint64_t>{410, 411}));
    EXPECT_EQ(max, 411u);
}

// Reads the files of a disk-buffer file: id -> bytes.
std::map<uint64_t, std::vector<uint8_t>> FilesOf(const std::vector<uint8_t>& a_file)
{
    std::map<uint64_t, std::vector<uint8_t>> out;
    df_RecParser p;
    uint64_t cur = 0;
    for (size_t i = 0; i < a_file.size(); i += s_bs)
    {
        df_VerifyBlock(a_file.data() + i, blk_Data_c, s_bs, i / s_bs);
        p.SetBlock(a_file.data() + i, i / s_bs);
        for (df_BlockItem_t it = p.Next(); it.kind != df_BlockItem_t::ik_END; it = p.Next())
        {
            if (it.kind == df_BlockItem_t::ik_STREAM)
            {
                out[cur].insert(out[cur].end(), it.body, it.body + it.size);
            }
            else if (it.type == rec_FileHdr_c)
            {
                cur = df_DecodeFile(it.body, it.size).idFile;
                out[cur];
            }
        }
    }
    return out;
}

TEST_F(DfFRI, ReplicationCopyPicksTheListedFilesAcrossMedia)
{
    std::vector<uint8_t> mig = Migration(31, s_bs, 12);
    std::vector<Block> blocks = Split(mig);
    std::map<uint64_t, std::vector<uint8_t>> all = FilesOf(mig);
    const std::vector<uint32_t> wanted = {2, 7, 11};
    {
        df_ReplCopyFilter f(31, wanted, "31", s_bs, false);
        uint32_t left = 3;
        size_t i = 0;
        for (; i < blocks.size() && left > 0; ++i)
            left = f.Unpack(blocks[i].data());
        EXPECT_EQ(0u, left);
        for (; i < blocks.size(); ++i)
            f.Unpack(blocks[i].data());
        EXPECT_TRUE(f.LastFileClosed()); // the migration's last file is complete
    }
    std::map<uint64_t, std::vector<uint8_t>> got =
        FilesOf(ReadFile((g_cmn.dirs.diskbuf + "31").Str()));
    ASSERT_EQ(3u, got.size());
    for (uint32_t id : wanted)
        EXPECT_EQ(all[id], got[id]) << id;

    // The same migration split over two volumes: the second begins with a continuation block.
    std::map<uint32_t, Block> vol1, vol2;
    df_FRI fri(m_part, m_pool, s_bs, false, m_vol);
    delete[] fri.MediumVolumeStart(m_vol, s_begin, 31, 1, 42, 1, nullptr, nullptr, true);
    size_t split = 0;
    {
        df_BlockScanner sc(blk_Data_c, s_bs);
        for (; split < blocks.size(); ++split)
        { // split inside file 7
            sc.SetBlock(blocks[split].data());
            bool in7 = false;
            while (sc.GetNextRecord())
            {
                if (sc.GetRecordType() == rec_FileHdr_c)
                    in7 = df_DecodeFile(sc.GetRecordBody(), 32).idFile == 7;
            }
            if (in7 && sc.GetStreamLeft() > 0)
            {
                ++split;
                break;
            }
        }
    }
    uint32_t end1 = Migrate(fri, vol1, s_begin, blocks, m_vol, 0, split);
    fri.MediumVolumeEnd(0, end1);
    fri.DataFlushed();
    uint8_t* cont = fri.MediumVolumeStart(m_vol2, s_begin, 31, 1, 42, 2, nullptr, nullptr, true);
    ASSERT_NE(nullptr, cont);
    {
        df_ReplCopyFilter f(31, wanted, "31b", s_bs, true);
        uint32_t left = 3;
        for (const auto& kv : vol1)
            left = f.Unpack(kv.second.data());
        EXPECT_FALSE(f.LastFileClosed());
        EXPECT_GT(left, 0u);
        left = f.Reset(cont);
        for (size_t i = split; i < blocks.size() && left > 0; ++i)
            left = f.Unpack(blocks[i].data());
        EXPECT_EQ(0u, left);
    }
    got = FilesOf(ReadFile((g_cmn.dirs.diskbuf + "31b").Str()));
    for (uint32_t id : wanted)
        EXPECT_EQ(all[id], got[id]) << id;

    // The first volume read short (its last block not reached, a one-off end answer): the
    // continuation does not go on where the copy stands, and the file is never made of pieces.
    {
        df_ReplCopyFilter f(31, wanted, "31d", s_bs, true);
        for (auto it = vol1.begin(); std::next(it) != vol1.end(); ++it)
            f.Unpack(it->second.data());
        EXPECT_THROW(f.Reset(cont), zyn_DFError);
    }
    // The continuation of a file whose start the copy never saw.
    {
        df_ReplCopyFilter f(31, {7}, "31e", s_bs, true);
        EXPECT_THROW(f.Reset(cont), zyn_DFError);
    }
    delete[] cont;
    for (const char* n : {"31d", "31e"})
        ::unlink((g_cmn.dirs.diskbuf + n).Str().c_str());

    Block bad = blocks[1];
    bad[200] ^= 4;
    df_ReplCopyFilter f(31, wanted, "31c", s_bs, false);
    EXPECT_THROW(f.Unpack(bad.data()), zyn_DFError);
}
} // namespace

// FRI files, their directories and disk-buffer files are the owner's alone, whatever the umask.
TEST_F(DfFRI, FilesAndDirectoriesAreTheOwnersAloneWhateverTheUmask)
{
    for (const mode_t mask : tlx_c_testUmasks)
    {
        SCOPED_TRACE("umask " + std::to_string(mask));
        tlx_UmaskScope um(mask);
        const cmn_UUID_t vol = cmn_UUID_t::New();
        const cmn_UUID_t cloud = cmn_UUID_t::New();
        std::map<uint32_t, Block> image;
        uint32_t pos = s_begin;
        {
            df_FRI fri(m_part, m_pool, s_bs, false, vol);
            delete[] fri.MediumVolumeStart(vol, pos, 5, 1, 42, 1, nullptr, nullptr, true);
            pos = Migrate(fri, image, pos, Split(Migration(5, s_bs, 4)), vol);
            fri.MediumVolumeEnd(0, pos);
            fri.DataFlushed();
        }
        const std::string distilled = Distil(image, vol, pos, vol.ToString() + "d");
        {
            df_FRI fri(m_part, m_pool, s_bs, true, cloud);
            std::vector<Block> blocks = Split(Migration(6, s_bs, 2));
            fri.MediumVolumeStart(cloud, 6, 1, 5, uint32_t(blocks.size()), nullptr, nullptr);
            df_test_CloudScan(fri, blocks);
            uint64_t size = 0;
            fri.CloseTmpFRI(size);
        }
        const std::string buf = (g_cmn.dirs.diskbuf + ("m" + vol.ToString())).Str();
        {
            df_BlockManager mgr(s_bs, 4, nullptr);
            blk_DiskBufferWriter* wt = new blk_DiskBufferWriter(mgr, "m" + vol.ToString(), false);
            wt->StartUndetached();
            {
                df_MgrWriter w(mgr);
                df_DataBlock* b = w.GetFree();
                ASSERT_NE(nullptr, b);
                b->Move(s_bs);
                w.Flush();
            }
            wt->Join();
            delete wt;
        }
        EXPECT_EQ(0600, tlx_ModeOf(df_FRIPath(vol.ToString(), false)));
        EXPECT_EQ(0600, tlx_ModeOf(distilled));
        EXPECT_EQ(0700, tlx_ModeOf((g_cmn.dirs.cloudFri + cloud.ToString()).Str()));
        EXPECT_EQ(0600, tlx_ModeOf(df_CloudFRIPath(cloud, 6)));
        EXPECT_EQ(0600, tlx_ModeOf(buf));
    }
}
