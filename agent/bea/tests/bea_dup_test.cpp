// Volume duplication on tapes (tgtd and the scripted model): a volume read into chunk files of
// the disk-buffer directory and written to a second tape reads back identical, block for block
// and mark for mark; the chunk-file rules and the completion mark; reads that fail, are aborted
// or killed; a target that fills or has another block size; the leftovers of killed work; the
// servant's starters; the append size.

#include "bea_fri_testenv.h"
#include "bea_mediumdup.h"

#include "cmn_lifelock.h"
#include "df_pack.h"
#include "df_recover.h"
#include "scsi_fault.h"
#include "scsi_script.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>

using namespace bea_test;
using namespace fri_test;

namespace
{

// A volume as a reader meets it: the header, then each block or file mark in medium order.
std::vector<std::string> Layout(bea_Volume* a_vol)
{
    std::vector<std::string> out;
    a_vol->Rewind();
    std::vector<UInt8_t> buf(bea_Volume::s_hdrSize);
    a_vol->ReadVolHdr(buf.data());
    out.emplace_back(buf.begin(), buf.end());
    for (;;)
    {
        try
        {
            a_vol->Read(buf.data());
            out.emplace_back(buf.begin(), buf.begin() + a_vol->GetBlockSize());
        }
        catch (const zyn_Error& e)
        {
            if (e.GetError() != ie_MEDIUM_FILEMARK)
                break;
            out.emplace_back("FM");
        }
    }
    return out;
}

size_t Marks(const std::vector<std::string>& a_layout)
{
    return size_t(std::count(a_layout.begin(), a_layout.end(), std::string("FM")));
}

std::string Buf(const std::string& a_name)
{
    return (g_cmn.dirs.diskbuf + a_name).Str();
}

bool Exists(const std::string& a_path)
{
    struct stat st;
    return ::lstat(a_path.c_str(), &st) == 0;
}

class Dup : public TapeAgent
{
protected:
    void TearDown() override
    {
        for (const std::string& u : {Src(), Other()})
            RemoveSet(u);
        for (const std::string& f : m_foreign)
            ::unlink(f.c_str());
        TapeAgent::TearDown();
    }
    // The source volume's UUID (the thread's end gives the resources back: the tape is opened
    // again when needed).
    std::string Src()
    {
        Ensure(0);
        return m_tapes[0].Vol(1)->GetVolumeID().ToString();
    }
    bea_Volume* Vol(int a_tape)
    {
        Ensure(a_tape);
        m_tapes[a_tape].Vol(1)->SetBlockSize(s_block);
        return m_tapes[a_tape].Vol(1);
    }
    std::string Other() const { return m_other.ToString(); }
    static void RemoveSet(const std::string& a_uuid)
    {
        for (UInt32_t n : bea_DupListChunks(a_uuid))
            ::unlink(bea_DupChunkPath(a_uuid, n).c_str());
        ::unlink(bea_DupMarkPath(a_uuid).c_str());
    }
    // The resource of tape a_tape carrying the source volume's identity.
    void GiveDup(int a_tape, UInt32_t a_type, const std::string& a_volID = "",
                 UInt32_t a_blockSize = s_block)
    {
        Ensure(a_tape);
        tlx::i_Resource_t r = Resource(1, 0, 0, m_tapes[a_tape].barcode);
        r.blockSize = a_blockSize;
        r.medVolId = (a_volID.empty() ? Src() : a_volID).c_str();
        r.poolUUID = m_pool.ToString().c_str();
        r.medVolType = tlx::i_Type_t(a_type);
        m_bea.SetAborted(false);
        m_bea.InstallResources(m_tapes[a_tape].drive, r, tlx::job_ADMIN, m_bufId, 0);
    }
    zyn_Error ReadTo(int a_tape, UInt32_t a_type = 0)
    {
        GiveDup(a_tape, a_type);
        bea_DupReadThread t(m_bea, m_tapes[a_tape].drive.get());
        return Catch([&] { t.ReadMedVolume(); });
    }
    zyn_Error WriteTo(int a_tape, UInt32_t a_type = 0, UInt32_t* a_chunks = nullptr)
    {
        GiveDup(a_tape, a_type);
        bea_DupWriteThread t(m_bea, m_tapes[a_tape].drive.get(), 0, false);
        const zyn_Error e = Catch([&] { t.WriteMedVolume(); });
        if (a_chunks != nullptr)
            *a_chunks = t.GetVolChunks();
        return e;
    }
    template <class F> zyn_Error Catch(F&& a_f)
    {
        zyn_Error out(0, "");
        try
        {
            a_f();
        }
        catch (const zyn_Error& e)
        {
            out = e;
        }
        m_bea.SetAborted(true); // the destructor neither contacts the job
        return out;
    }
    // A closed data volume on tape 0: a migration, file mark, close-time record and FRI.
    void ClosedDataVolume()
    {
        bea_Volume* v = m_tapes[0].Vol(1);
        df_FRI fri(m_part, m_pool, s_block, false, v->GetVolumeID());
        const std::vector<Block> mig = MigrationBlocks(5, {{11, 100000}, {12, 40000}});
        WriteMigration(v, fri, 5, mig, 0, mig.size(), true);
        CloseByHand(m_tapes[0].Medium(), v, false);
    }
    void Foreign(const std::string& a_name, const std::string& a_text = "x")
    {
        const std::string path = (g_cmn.dirs.diskbuf + a_name).Str();
        std::ofstream(path) << a_text;
        m_foreign.push_back(path);
    }
    cmn_UUID_t m_other = cmn_UUID_t::New();
    std::vector<std::string> m_foreign;
};

} // namespace

TEST_P(Dup, ClosedDataVolumeReadsBackIdentical)
{
    ClosedDataVolume();
    const std::vector<std::string> src = Layout(Vol(0));
    ASSERT_EQ(Marks(src), 2u);
    ASSERT_EQ(ReadTo(0).GetError(), 0);
    EXPECT_EQ(bea_DupListChunks(Src()), (std::vector<UInt32_t>{0, 1, 2}));
    UInt32_t chunks = 0;
    ASSERT_EQ(WriteTo(1, 0, &chunks).GetError(), 0);
    EXPECT_EQ(chunks, 3u);
    EXPECT_TRUE(bea_DupListChunks(Src()).empty());
    EXPECT_EQ(Layout(Vol(1)), src);
}

TEST_P(Dup, SystemVolumeLayoutWithMoreThanTenSections)
{
    // Header area, then twelve sections of FRI blocks each closed by a file mark, the volume
    // ending behind the last mark: chunks 0 to 12, the last one empty.
    bea_Volume* v = m_tapes[0].Vol(1);
    v->SeekEOD();
    for (int s = 0; s < 12; ++s)
    {
        for (int b = 0; b < 1 + s % 3; ++b)
        {
            Block blk = Pattern(s_block, UInt8_t(s * 16 + b));
            df_SealBlock(blk.data(), blk_FRI_c, 0, s_block, UInt32_t(b + 1));
            v->Write(blk.data());
        }
        v->WriteFileMarks(1);
    }
    v->Flush();
    const std::vector<std::string> src = Layout(v);
    ASSERT_EQ(ReadTo(0, 1).GetError(), 0);
    const std::vector<UInt32_t> chunks = bea_DupListChunks(Src());
    ASSERT_GT(chunks.size(), 10u);
    EXPECT_EQ(chunks.back(), chunks.size() - 1);
    EXPECT_EQ(std::ifstream(bea_DupChunkPath(Src(), chunks.back())).peek(), EOF);
    ASSERT_EQ(WriteTo(1, 1).GetError(), 0);
    EXPECT_EQ(Layout(Vol(1)), src);
}

TEST_P(Dup, ChunkFileRules)
{
    ClosedDataVolume();
    // Stale chunks of this volume go; foreign names stay.
    Foreign(Src() + ".9");
    Foreign(Src() + ".3.tmp");
    Foreign(Src() + ".01");
    Foreign(Src() + ".");
    Foreign(Other() + ".0");
    Foreign(std::to_string(m_bufId), "migration buffer");
    m_foreign.erase(m_foreign.begin()); // the stale chunk is not foreign
    ASSERT_EQ(ReadTo(0).GetError(), 0);
    EXPECT_EQ(bea_DupListChunks(Src()), (std::vector<UInt32_t>{0, 1, 2}));
    for (const std::string& f : m_foreign)
        EXPECT_TRUE(Exists(f)) << f;
    struct stat st;
    ASSERT_EQ(::lstat(bea_DupChunkPath(Src(), 0).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(UInt64_t(st.st_size), UInt64_t(bea_Volume::s_hdrSize) + s_block);

    // A chunk truncated inside a block, a gap and no chunks at all fail before the volume is
    // touched; the set stays.
    const std::vector<std::string> blank = Layout(Vol(1));
    const std::string c1 = bea_DupChunkPath(Src(), 1);
    ASSERT_EQ(::truncate(c1.c_str(), 2 * s_block + 100), 0);
    zyn_Error e = WriteTo(1);
    EXPECT_EQ(e.GetError(), ie_DATA_CORRUPTION);
    EXPECT_EQ(e.GetContext().rfind("Volume chunk " + c1 + " is not as its read wrote it (", 0), 0u)
        << e.GetContext();
    EXPECT_EQ(bea_DupListChunks(Src()), (std::vector<UInt32_t>{0, 1, 2}));
    EXPECT_EQ(Layout(Vol(1)), blank);
    for (const std::string& f : m_foreign)
        EXPECT_TRUE(Exists(f)) << f;
    ::unlink(bea_DupChunkPath(Src(), 0).c_str());
    EXPECT_EQ(WriteTo(1).GetError(), ie_DATA_CORRUPTION); // chunk 0 missing
    ::unlink(bea_DupChunkPath(Src(), 1).c_str());
    ::unlink(bea_DupChunkPath(Src(), 2).c_str());
    EXPECT_EQ(WriteTo(1).GetError(), ie_PRECONDITION);
    EXPECT_EQ(Layout(Vol(1)), blank);

    // A chunk name planted as a link is not followed.
    const std::string target = (g_cmn.dirs.diskbuf + "target").Str();
    Foreign("target", "keep");
    const std::string third = cmn_UUID_t::New().ToString();
    ASSERT_EQ(::symlink(target.c_str(), bea_DupChunkPath(third, 0).c_str()), 0);
    GiveDup(0, 0, third);
    bea_DupReadThread t(m_bea, m_tapes[0].drive.get());
    EXPECT_NO_THROW(Catch([&] { t.ReadMedVolume(); })); // the old "chunk" is removed first
    EXPECT_EQ(ReadAll(target), Block({'k', 'e', 'e', 'p'}));
    RemoveSet(third);

    // A medium volume ID that is no UUID names no chunk file.
    GiveDup(0, 0, "../../etc/passwd");
    bea_DupReadThread bad(m_bea, m_tapes[0].drive.get());
    EXPECT_EQ(Catch([&] { bad.ReadMedVolume(); }).GetError(), ie_INVALID_ARG);
}

TEST_P(Dup, VolDupReadOnAWrongVolumeStartsNoThread)
{
    ClosedDataVolume();
    GiveDup(0, 0, Other());
    const std::string barcode = m_tapes[0].barcode;
    EXPECT_THROW(m_bea.VolDupRead(), tlx::i_ZynException);
    EXPECT_TRUE(bea_DupListChunks(Other()).empty());
    EXPECT_TRUE(m_job->WaitDone(1, 1).empty());
    // The thread of the right volume runs and reports to the job.
    GiveDup(0, 0);
    m_bea.VolDupRead();
    const auto done = m_job->WaitDone(1);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0], tlx::i_SUCCEDED);
    m_bea.ThreadCounter().WaitAllEnd(30);
    EXPECT_EQ(bea_DupListChunks(Src()).size(), 3u);
    // The writer's thread takes the chunks; a second write finds none and reports the failure.
    for (const tlx::i_CompletionStatus_e expected : {tlx::i_SUCCEDED, tlx::i_UNKNOWN})
    {
        const size_t before = m_job->WaitDone(0, 0).size();
        GiveDup(1, 0, Src());
        m_bea.VolDupWrite(0, false);
        const auto all = m_job->WaitDone(before + 1);
        ASSERT_EQ(all.size(), before + 1);
        EXPECT_EQ(all.back(), expected);
        m_bea.ThreadCounter().WaitAllEnd(30);
    }
    EXPECT_TRUE(bea_DupListChunks(Src()).empty());
}

// A copy in another block size than the source's would not read back: refused before the
// target is touched, the set kept.
TEST_P(Dup, WriterRefusesABlockSizeOtherThanTheSources)
{
    ClosedDataVolume();
    const std::vector<std::string> src = Layout(Vol(0));
    ASSERT_EQ(ReadTo(0).GetError(), 0);
    const std::vector<std::string> blank = Layout(Vol(1));
    for (const UInt32_t other : {2 * s_block, s_block / 2})
    {
        GiveDup(1, 0, Src(), other);
        bea_DupWriteThread t(m_bea, m_tapes[1].drive.get(), 0, false);
        const zyn_Error e = Catch([&] { t.WriteMedVolume(); });
        EXPECT_EQ(e.GetError(), ie_INVALID_ARG) << other;
        EXPECT_EQ(Layout(Vol(1)), blank) << other;
        EXPECT_EQ(bea_DupListChunks(Src()), (std::vector<UInt32_t>{0, 1, 2})) << other;
    }
    ASSERT_EQ(WriteTo(1).GetError(), 0);
    EXPECT_EQ(Layout(Vol(1)), src);
}

// On the scripted model alone: the drive of a tape calls a hook with each command of one
// operation code (counted from 1).
class DupScript : public Dup
{
protected:
    void Hook(int a_tape, UInt8_t a_opcode, std::function<void(int)> a_hook)
    {
        auto model = m_scripts[a_tape]->model;
        auto count = std::make_shared<std::atomic<int>>(0);
        m_scripts[a_tape]->dev->SetHandler(
            [model, count, a_opcode, a_hook](const scsi_Request& a_req, scsi_Reply& a_reply)
            {
                if (a_req.cdb[0] == a_opcode)
                    a_hook(++*count);
                return model->Answer(a_req, a_reply);
            });
    }
    // Chunks by hand, as a read that was killed left them: no completion mark.
    void KilledRead(const std::string& a_uuid)
    {
        std::ofstream(bea_DupChunkPath(a_uuid, 0), std::ios::binary)
            << std::string(bea_Volume::s_hdrSize + s_block, 'h');
        std::ofstream(bea_DupChunkPath(a_uuid, 1), std::ios::binary) << std::string(s_block, 'd');
    }
};

// The set counts only when its read ended: a failed or aborted read takes its chunks with it,
// and the writer refuses the chunks a killed read left.
TEST_P(DupScript, OnlyAReadThatEndedLeavesAChunkSet)
{
    ClosedDataVolume();
    const std::vector<std::string> blank = Layout(Vol(1));
    // A medium error in the data section.
    m_scripts[0]->dev->Fail({0x08}, 0x03, 0x11, 0x00, 3, 1);
    EXPECT_EQ(ReadTo(0).GetError(), ie_MEDIUM_MEDERR);
    EXPECT_TRUE(bea_DupListChunks(Src()).empty());
    EXPECT_FALSE(Exists(bea_DupMarkPath(Src())));
    EXPECT_EQ(WriteTo(1).GetError(), ie_PRECONDITION);

    // An abort in the middle of the data section.
    Hook(0, 0x08,
         [this](int a_n)
         {
             if (a_n == 4)
                 m_bea.SetAborted(true);
         });
    EXPECT_EQ(ReadTo(0).GetError(), 0);
    EXPECT_TRUE(bea_DupListChunks(Src()).empty());
    EXPECT_FALSE(Exists(bea_DupMarkPath(Src())));

    // Leftovers of a killed read: refused, the target untouched.
    KilledRead(Src());
    EXPECT_EQ(WriteTo(1).GetError(), ie_PRECONDITION);
    EXPECT_EQ(Layout(Vol(1)), blank);
    EXPECT_EQ(bea_DupListChunks(Src()), (std::vector<UInt32_t>{0, 1}));
    // The next read of the volume replaces them.
    Hook(0, 0x08, [](int) {});
    ASSERT_EQ(ReadTo(0).GetError(), 0);
    EXPECT_TRUE(Exists(bea_DupMarkPath(Src())));
    ASSERT_EQ(WriteTo(1).GetError(), 0);
    EXPECT_EQ(Layout(Vol(1)), Layout(Vol(0)));
}

// A target that fills keeps the set whole: the job hears the medium-full status and a retry onto
// a tape with room writes the whole copy.
TEST_P(DupScript, AFullTargetKeepsTheChunksForAnotherTarget)
{
    ClosedDataVolume();
    const std::vector<std::string> src = Layout(Vol(0));
    ASSERT_EQ(ReadTo(0).GetError(), 0);
    m_scripts[1]->dev->SetWriteLimit(bea_Volume::s_hdrSize + 2 * s_block);
    const size_t before = m_job->WaitDone(0, 0).size();
    GiveDup(1, 0);
    m_bea.VolDupWrite(0, false);
    const auto done = m_job->WaitDone(before + 1);
    ASSERT_EQ(done.size(), before + 1);
    EXPECT_EQ(done.back(), bea_DupFullTargetStatus);
    m_bea.ThreadCounter().WaitAllEnd(30);
    EXPECT_EQ(bea_DupListChunks(Src()), (std::vector<UInt32_t>{0, 1, 2}));
    EXPECT_TRUE(Exists(bea_DupMarkPath(Src())));
    // What the full target held is erased: it passes for no volume, least of all the source.
    Ensure(1);
    m_scripts[1]->dev->SetWriteLimit(0);
    m_tapes[1].Medium()->ChangeVolume(1, 0);
    m_tapes[1].Vol(1)->ReadVolInfoFromHeader();
    EXPECT_EQ(m_tapes[1].Vol(1)->GetVolumeType(), VOL_BLANK);
    ASSERT_EQ(WriteTo(2).GetError(), 0);
    EXPECT_EQ(Layout(Vol(2)), src);
    EXPECT_TRUE(bea_DupListChunks(Src()).empty());
    EXPECT_FALSE(Exists(bea_DupMarkPath(Src())));
}

// The writer checks every block of the set before the target is touched: a chunk changed
// behind its read (its size unchanged), a block out of its stream's order, and a mark whose block
// size was edited to match another target fail with a data error; the target stays as it was
// and the set stays for another try.
TEST_P(Dup, AChunkSetThatDoesNotCheckIsRefusedBeforeTheTargetIsTouched)
{
    ClosedDataVolume();
    const std::vector<std::string> src = Layout(Vol(0));
    ASSERT_EQ(ReadTo(0).GetError(), 0);
    const std::vector<std::string> blank = Layout(Vol(1));
    const std::string c1 = bea_DupChunkPath(Src(), 1), mark = bea_DupMarkPath(Src());
    const Block chunk = ReadAll(c1), marked = ReadAll(mark);
    const auto put = [](const std::string& a_path, const Block& a_bytes)
    {
        std::ofstream(a_path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(a_bytes.data()), std::streamsize(a_bytes.size()));
        ::chmod(a_path.c_str(), 0600);
    };
    struct Case
    {
        const char* what;
        std::function<void()> change;
        UInt32_t blockSize;
    };
    const Case cases[] = {
        {"1024 bytes overwritten in a block",
         [&]
         {
             Block b = chunk;
             std::fill(b.begin() + long(s_block) + 5000, b.begin() + long(s_block) + 6024, 0x5A);
             put(c1, b);
         },
         s_block},
        {"two blocks swapped",
         [&]
         {
             Block b = chunk;
             std::swap_ranges(b.begin(), b.begin() + long(s_block), b.begin() + long(s_block));
             put(c1, b);
         },
         s_block},
        {"the mark's block size edited to another target's",
         [&]
         {
             std::string text(marked.begin(), marked.end());
             const std::string from = "block " + std::to_string(s_block);
             text.replace(text.find(from), from.size(), "block " + std::to_string(s_block / 2));
             put(mark, Block(text.begin(), text.end()));
         },
         s_block / 2},
    };
    ASSERT_GE(chunk.size(), 2u * s_block);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        c.change();
        GiveDup(1, 0, "", c.blockSize);
        bea_DupWriteThread t(m_bea, m_tapes[1].drive.get(), 0, false);
        const zyn_Error e = Catch([&] { t.WriteMedVolume(); });
        EXPECT_EQ(e.GetError(), ie_DATA_CORRUPTION) << e.GetContext();
        EXPECT_EQ(Layout(Vol(1)), blank);
        EXPECT_EQ(bea_DupListChunks(Src()), (std::vector<UInt32_t>{0, 1, 2}));
        put(c1, chunk);
        put(mark, marked);
    }
    ASSERT_EQ(WriteTo(1).GetError(), 0);
    EXPECT_EQ(Layout(Vol(1)), src);
}

// One owner per chunk set: while a writer copies the set, a read of its source volume and a
// second writer fail with 22 and take nothing of it; the copy is whole.
TEST_P(DupScript, AWriterOwnsItsChunkSet)
{
    ClosedDataVolume();
    const std::vector<std::string> src = Layout(Vol(0));
    ASSERT_EQ(ReadTo(0).GetError(), 0);
    const std::string uuid = Src();
    Ensure(2);
    // The others run on an agent of their own, the source's identity handed over.
    i_BackEndAgent_i other;
    const auto runOther = [&](int a_tape, bool a_write)
    {
        tlx::i_Resource_t r = Resource(1, 0, 0, m_tapes[a_tape].barcode);
        r.blockSize = s_block;
        r.medVolId = uuid.c_str();
        r.poolUUID = m_pool.ToString().c_str();
        other.SetAborted(false);
        other.InstallResources(m_tapes[a_tape].drive, r, tlx::job_ADMIN, m_bufId, 0);
        int code = 0;
        try
        {
            if (a_write)
            {
                bea_DupWriteThread w(other, m_tapes[a_tape].drive.get(), 0, false);
                w.WriteMedVolume();
            }
            else
            {
                bea_DupReadThread rd(other, m_tapes[a_tape].drive.get());
                rd.ReadMedVolume();
            }
        }
        catch (const zyn_Error& e)
        {
            code = e.GetError();
        }
        other.SetAborted(true);
        return code;
    };
    int readCode = -1, writeCode = -1;
    Hook(1, 0x0A,
         [&](int a_n)
         {
             if (a_n != 2)
                 return;
             readCode = runOther(0, false);
             writeCode = runOther(2, true);
         });
    ASSERT_EQ(WriteTo(1).GetError(), 0);
    EXPECT_EQ(readCode, int(ie_PRECONDITION));
    EXPECT_EQ(writeCode, int(ie_PRECONDITION));
    Hook(1, 0x0A, [](int) {});
    EXPECT_EQ(Layout(Vol(1)), src);
    EXPECT_TRUE(bea_DupListChunks(uuid).empty());
    EXPECT_FALSE(Exists(bea_DupMarkPath(uuid)));
    // The second writer's target was not touched.
    Ensure(2);
    m_tapes[2].Medium()->ChangeVolume(1, 0);
    m_tapes[2].Vol(1)->ReadVolInfoFromHeader();
    EXPECT_NE(m_tapes[2].Vol(1)->GetVolumeID().ToString(), uuid);
}

// A chunk changed while the copy is written (behind the check before it): the block is met again
// as it is written, the job hears a data error, and what the target got is erased; the set stays.
TEST_P(DupScript, AChunkChangedDuringTheCopyFailsItAndErasesTheTarget)
{
    ClosedDataVolume();
    const std::vector<std::string> src = Layout(Vol(0));
    ASSERT_EQ(ReadTo(0).GetError(), 0);
    const std::string c2 = bea_DupChunkPath(Src(), 2);
    const Block fri = ReadAll(c2);
    ASSERT_GE(fri.size(), size_t(s_block));
    Hook(1, 0x0A,
         [&](int a_n)
         {
             if (a_n != 2)
                 return;
             const int fd = ::open(c2.c_str(), O_WRONLY);
             const Block junk(100, 0x5A);
             EXPECT_EQ(::pwrite(fd, junk.data(), 100, 60), ssize_t(100));
             ::close(fd);
         });
    EXPECT_EQ(WriteTo(1).GetError(), ie_DATA_CORRUPTION);
    Hook(1, 0x0A, [](int) {});
    Ensure(1);
    m_tapes[1].Medium()->ChangeVolume(1, 0);
    m_tapes[1].Vol(1)->ReadVolInfoFromHeader();
    EXPECT_EQ(m_tapes[1].Vol(1)->GetVolumeType(), VOL_BLANK);
    EXPECT_EQ(bea_DupListChunks(Src()), (std::vector<UInt32_t>{0, 1, 2}));
    std::ofstream(c2, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(fri.data()), std::streamsize(fri.size()));
    ASSERT_EQ(WriteTo(1).GetError(), 0);
    EXPECT_EQ(Layout(Vol(1)), src);
}

// A copy that loses the drive's session, on a drive that then takes no command of that session
// (as over iSCSI): the partial copy is erased on a new session, from the target's start, and the
// job hears the copy's failure. When the drive cannot be opened again either, the catalogue marks
// the medium unusable and the job hears the failure. The set stays for another try.
TEST_P(DupScript, ALostSessionErasesThePartialCopyOnANewSession)
{
    ClosedDataVolume();
    const std::vector<std::string> src = Layout(Vol(0));
    ASSERT_EQ(ReadTo(0).GetError(), 0);
    m_scripts[1]->dev->SetLosesSessions(true);
    const std::shared_ptr<scsi_FaultPlan> plan =
        scsi_FaultPlan::Install(m_scripts[1]->model, *m_scripts[1]->dev);
    const std::string barcode = m_tapes[1].barcode;
    const auto status = [&]
    {
        tlx::i_Medium_t_var m = s_rm->SelectMedium(barcode.c_str());
        return UInt32_t(m->status);
    };
    const auto blank = [&]
    {
        Ensure(1);
        m_tapes[1].Medium()->ChangeVolume(1, 0);
        m_tapes[1].Vol(1)->ReadVolInfoFromHeader();
        return m_tapes[1].Vol(1)->GetVolumeType() == VOL_BLANK;
    };
    struct Case
    {
        const char* what;
        std::size_t k; // of the commands of the code
        int opcode;
        scsi_Fault_e fault;
    };
    const Case cases[] = {
        {"the header's WRITE, run", 1, 0x0A, flt_SESSION_LOST_RUN},
        {"a data WRITE, not run", 3, 0x0A, flt_SESSION_LOST_NOT_RUN},
        {"the first file mark, run", 1, 0x10, flt_SESSION_LOST_RUN},
        {"a data WRITE's reply lost", 4, 0x0A, flt_REPLY_LOST},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        plan->Arm(c.k, c.fault, c.opcode);
        EXPECT_EQ(WriteTo(1).GetError(), ie_SCSI_HOST);
        EXPECT_TRUE(plan->GetOutcome().fired);
        plan->Disarm();
        EXPECT_TRUE(blank());
        EXPECT_EQ(bea_DupListChunks(Src()), (std::vector<UInt32_t>{0, 1, 2}));
        EXPECT_EQ(status() & 0x4, 0u);
    }

    // The drive refuses the new open as well.
    Ensure(1);
    m_scripts[1]->dev->SetOpenError(EIO);
    plan->Arm(3, flt_SESSION_LOST_RUN, 0x0A);
    log_EventCapture events;
    const zyn_Error e = WriteTo(1);
    m_scripts[1]->dev->SetOpenError(0);
    plan->Disarm();
    EXPECT_EQ(e.GetError(), ie_SCSI_OPEN) << e;
    EXPECT_EQ(m_bea.HandleError(e), tlx::i_DEV_OPEN_ERROR);
    EXPECT_NE(status() & 0x4, 0u);
    bool told = false;
    for (const log_Event& ev : events.Events())
        told = told || (ev.status == evt_ERROR && ev.text.find("Medium " + barcode) == 0 &&
                        ev.text.find("marked unusable") != std::string::npos);
    EXPECT_TRUE(told);
    EXPECT_EQ(bea_DupListChunks(Src()), (std::vector<UInt32_t>{0, 1, 2}));
    s_rm->SetMediumStatus(barcode, 0);
    // A drive that can be reached takes the whole copy.
    ASSERT_EQ(WriteTo(1).GetError(), 0);
    EXPECT_EQ(Layout(Vol(1)), src);
}

// An aborted copy appends no volume behind it.
TEST_P(DupScript, AnAbortedWriteAppendsNoVolume)
{
    Ensure(2);
    const std::string id = m_tapes[2].Vol(1)->GetVolumeID().ToString();
    {
        GiveDup(2, 0, id);
        bea_DupReadThread r(m_bea, m_tapes[2].drive.get());
        ASSERT_EQ(Catch([&] { r.ReadMedVolume(); }).GetError(), 0);
    }
    Ensure(1);
    const UInt32_t volumes = m_tapes[1].Medium()->GetVolumeCount();
    Hook(1, 0x0A,
         [this](int a_n)
         {
             if (a_n == 1)
                 m_bea.SetAborted(true);
         });
    GiveDup(1, 0, id);
    m_bea.VolDupWrite(40 * 1024, true);
    m_bea.ThreadCounter().WaitAllEnd(30);
    Ensure(1);
    EXPECT_EQ(m_tapes[1].Medium()->GetVolumeCount(), volumes);
    EXPECT_EQ(bea_DupListChunks(id), (std::vector<UInt32_t>{0, 1})); // kept for another try
    RemoveSet(id);
}

// A full disk buffer ends the read with the disk-buffer status; nothing of it is left.
TEST_P(Dup, AFullDiskBufferEndsTheReadWithTheDiskBufferStatus)
{
    ClosedDataVolume();
    GiveDup(0, 0);
    const size_t before = m_job->WaitDone(0, 0).size();
    {
        const FileSizeLimit full(bea_Volume::s_hdrSize + s_block / 2);
        m_bea.VolDupRead();
        const auto done = m_job->WaitDone(before + 1);
        ASSERT_EQ(done.size(), before + 1);
        EXPECT_EQ(done.back(), tlx::i_DBUF_ERROR);
        m_bea.ThreadCounter().WaitAllEnd(30);
    }
    EXPECT_TRUE(bea_DupListChunks(Src()).empty());
    EXPECT_FALSE(Exists(bea_DupMarkPath(Src())));
}

// What killed work left in the disk buffer goes at the daemon's start: chunk sets without a
// completion mark and replication-copy outputs whose lock nobody holds. Work a live process
// holds, complete sets and every other name stay.
TEST_P(DupScript, DaemonStartRemovesLeftoversOfKilledWork)
{
    const std::string killed = cmn_UUID_t::New().ToString();
    const std::string live = cmn_UUID_t::New().ToString();
    const std::string complete = Src();
    KilledRead(killed);
    std::ofstream(Buf(killed + ".reading"));
    KilledRead(live);
    const int liveRead = cmn_TakeLifeLock(Buf(live + ".reading"));
    ASSERT_GE(liveRead, 0);
    ClosedDataVolume();
    ASSERT_EQ(ReadTo(0).GetError(), 0);
    const std::string orphan = cmn_UUID_t::New().ToString(); // chunks, neither mark nor lock
    KilledRead(orphan);

    const std::string deadCopy = std::to_string(m_bufId + 1),
                      liveCopy = std::to_string(m_bufId + 2);
    // The mark of a copy names the file it made.
    const auto identity = [](const std::string& a_path)
    {
        struct stat st
        {
        };
        ::stat(a_path.c_str(), &st);
        return std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + "\n";
    };
    Foreign(deadCopy, "half a copy");
    Foreign(deadCopy + ".replcopy", identity(Buf(deadCopy)));
    Foreign(liveCopy, "copy in progress");
    // Stale marks whose number is now another job's file: one names no file (the copy was
    // killed before it made one), one names the job's file (a file id reused) that its writer
    // holds.
    const std::string unnamed = std::to_string(m_bufId + 3), held = std::to_string(m_bufId + 4);
    Foreign(unnamed, "a recall's file");
    Foreign(unnamed + ".replcopy", "");
    Foreign(held, "a recall's file");
    Foreign(held + ".replcopy", identity(Buf(held)));
    const int writer = ::open(Buf(held).c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::flock(writer, LOCK_EX | LOCK_NB), 0);
    const int liveLock = cmn_TakeLifeLock(df_ReplCopyFilter::MarkPath(liveCopy));
    ASSERT_GE(liveLock, 0);
    Foreign(std::to_string(m_bufId), "migration buffer");
    Foreign(Other() + ".7.tmp");
    Foreign(Other() + ".reading.x");

    bea_RemoveDiskBufferLeftovers();
    EXPECT_TRUE(bea_DupListChunks(killed).empty());
    EXPECT_FALSE(Exists(Buf(killed + ".reading")));
    EXPECT_TRUE(bea_DupListChunks(orphan).empty());
    EXPECT_EQ(bea_DupListChunks(live), (std::vector<UInt32_t>{0, 1}));
    EXPECT_EQ(bea_DupListChunks(complete), (std::vector<UInt32_t>{0, 1, 2}));
    EXPECT_TRUE(Exists(bea_DupMarkPath(complete)));
    EXPECT_FALSE(Exists(Buf(deadCopy)));
    EXPECT_FALSE(Exists(df_ReplCopyFilter::MarkPath(deadCopy)));
    EXPECT_TRUE(Exists(Buf(liveCopy)));
    EXPECT_TRUE(Exists(df_ReplCopyFilter::MarkPath(liveCopy)));
    EXPECT_TRUE(Exists(Buf(unnamed)));
    EXPECT_TRUE(Exists(Buf(held)));
    ::close(writer);
    for (const std::string& f :
         {std::to_string(m_bufId), Other() + ".7.tmp", Other() + ".reading.x"})
        EXPECT_TRUE(Exists(Buf(f))) << f;

    // A read of a volume whose read still runs is refused and leaves the live one's chunks.
    GiveDup(0, 0, live);
    bea_DupReadThread t(m_bea, m_tapes[0].drive.get());
    EXPECT_EQ(Catch([&] { t.ReadMedVolume(); }).GetError(), ie_PRECONDITION);
    EXPECT_EQ(bea_DupListChunks(live), (std::vector<UInt32_t>{0, 1}));

    ::unlink(df_ReplCopyFilter::MarkPath(liveCopy).c_str());
    ::close(liveLock);
    ::unlink((Buf(live + ".reading")).c_str());
    ::close(liveRead);
    m_foreign.push_back(Buf(deadCopy + ".replcopy"));
    RemoveSet(live);
}

INSTANTIATE_TEST_SUITE_P(Tapes, DupScript, ::testing::Values("script"));

INSTANTIATE_TEST_SUITE_P(Tapes, Dup, ::testing::Values("tgt", "script"));

TEST(DupAppend, AppendSize)
{
    struct Case
    {
        UInt32_t volSize, size;
        UInt64_t total, remaining;
        int64_t append; // -1: error
    };
    const Case cases[] = {
        {1000, 800, 4000, 3000, 800},            // a quarter used: 200 kB of 800
        {1000, 800, 4000, 4000, 1000},           // nothing used
        {1000, 800, 4000, 0, 200},               // all used
        {500, 800, 4000, 0, -1},                 // used above the source size
        {1000, 800, 0, 0, -1},                   // no total
        {1000, 800, 100, 200, -1},               // more remaining than total
        {0xFFFFFFFFu, 0xFFFFFFFFu, ~0ull, 1, 1}, // 64-bit product
    };
    for (const Case& c : cases)
    {
        const std::string what = std::to_string(c.volSize) + "/" + std::to_string(c.total) + "/" +
                                 std::to_string(c.remaining);
        if (c.append < 0)
        {
            try
            {
                bea_DupWriteThread::AppendSize(c.volSize, c.size, c.total, c.remaining);
                ADD_FAILURE() << what;
            }
            catch (const zyn_Error& e)
            {
                EXPECT_EQ(e.GetError(), ie_BEA_FORMAT) << what;
            }
        }
        else
        {
            EXPECT_EQ(bea_DupWriteThread::AppendSize(c.volSize, c.size, c.total, c.remaining),
                      UInt32_t(c.append))
                << what;
        }
    }
}

// The append behind a written volume on the scripted AIT: the medium gets a further volume of
// the source's size less the written volume's used share.
TEST_P(Dup, AppendVolumeOnTheScriptedAIT)
{
    if (GetParam() != "script")
        GTEST_SKIP() << "appending volumes needs AIT partitions";
    // A volume with its header section only: two chunks, so the used share is computed.
    Ensure(2);
    const std::string id = m_tapes[2].Vol(1)->GetVolumeID().ToString();
    GiveDup(2, 0, id);
    bea_DupReadThread r(m_bea, m_tapes[2].drive.get());
    ASSERT_EQ(Catch([&] { r.ReadMedVolume(); }).GetError(), 0);
    GiveDup(1, 0, id);
    const UInt32_t srcKB = 40 * 1024; // the source volume's size, kB like the volume sizes
    bea_DupWriteThread t(m_bea, m_tapes[1].drive.get(), srcKB, true);
    ASSERT_EQ(Catch([&] { t.WriteMedVolume(); }).GetError(), 0);
    ASSERT_EQ(t.GetVolChunks(), 2u);
    m_bea.SetAborted(false);
    bea_Medium* med = m_tapes[1].Medium();
    bea_Volume* v = med->GetCurrentVolume();
    const UInt32_t expected = bea_DupWriteThread::AppendSize(
        srcKB, v->GetSize(), v->GetEstimTotalSize(), v->GetEstimRemainingSize());
    const UInt32_t before = med->GetVolumeCount();
    EXPECT_EQ(Catch([&] { t.AppendVolume(); }).GetError(), 0);
    ASSERT_EQ(med->GetVolumeCount(), before + 1);
    // The partition is made in whole MB, rounded up.
    EXPECT_EQ(med->GetVolume(before + 1)->GetSize(), (expected + 1023) / 1024 * 1024);
}
