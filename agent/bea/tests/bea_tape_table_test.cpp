// One table of tape cases, run against a tgtd virtual tape over iSCSI and against the scripted
// tape model in the DDS and the AIT configuration.

#include "bea_drive.h"
#include "bea_tapedrive.h"
#include "bea_tapemedium.h"
#include "bea_testenv.h"
#include "bea_volume.h"

#include "df_pack.h"
#include "df_records.h"
#include "scsi_io.h"
#include "tgt_target.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

using namespace bea_test;

namespace
{

::testing::Environment* const s_env = ::testing::AddGlobalTestEnvironment(new RootEnv);

const UInt32_t s_block = 32768;

std::vector<UInt8_t> Block(UInt8_t a_seed)
{
    std::vector<UInt8_t> b(s_block);
    for (std::size_t i = 0; i < b.size(); ++i)
        b[i] = UInt8_t(a_seed + i * 13 + (i >> 9));
    return b;
}

// One FRI block as the data-format library builds it.
std::vector<UInt8_t> FRIBlock()
{
    std::vector<UInt8_t> out;
    df_BlockPacker p(
        blk_FRI_c, s_block, [&](UInt8_t* b, UInt32_t n) { out.assign(b, b + n); }, 1);
    UInt8_t body[16] = {};
    p.AddRecord(rec_FRIStart_c, body, sizeof(body));
    p.Finish();
    return out;
}

// A tgtd with one tape, started once for the process.
struct TgtTape
{
    TgtTape()
    {
        if (!tgt.Start(&why))
            return;
        const int tid = tgt.AddTarget("beatape");
        tgt.AddTape(tid, 1, "BEA001", 64);
        tgt.AddTape(tid, 2, "BEA002", 8); // never written
        tgt.Bind(tid);
        url = tgt.URL(tid, 1);
        blankURL = tgt.URL(tid, 2);
    }
    tgt_Target tgt;
    std::string why, url, blankURL;
};

// Stopped at the end of the process, which removes its directory and image files.
TgtTape& Tgt()
{
    static TgtTape s_t;
    return s_t;
}

class TapeTable : public ::testing::TestWithParam<std::string>
{
protected:
    void SetUp() override
    {
        if (GetParam() == "tgt")
        {
            if (Tgt().url.empty())
                GTEST_SKIP() << "tgtd cannot start: " << Tgt().why;
            m_id = Tgt().url;
        }
        else
        {
            scsi_TapeModel::Options o;
            if (GetParam() == "dds")
            {
                o.density = 0x25;
                o.partitionsMB = {6, 6};
                o.mic = false;
            }
            else
            {
                o.partitionsMB = {8, 8};
            }
            m_script = std::make_unique<ScriptedTape>("table-" + GetParam(), o);
            m_id = m_script->ID();
        }
        m_drive.reset(bea_Drive::CreateDrive(GetParam() == "dds" ? 2 : 1));
        m_drive->Open(m_id, true, "BEA001", false);
    }
    void TearDown() override
    {
        if (m_drive)
            m_drive->Close();
    }

    bea_Medium* Medium() { return m_drive->GetMedium(); }
    bea_Volume* Vol1() { return Medium()->GetVolume(1); }

    // Volume 1 initialised, then a_blocks data blocks and a file mark after each a_perFile.
    bea_VolInfo_t InitAndWrite(unsigned a_blocks, unsigned a_perFile)
    {
        Medium()->ChangeVolume(1, 0);
        bea_VolInfo_t vi = NewVolInfo(s_block, 1);
        Vol1()->Init(vi);
        for (unsigned i = 0; i < a_blocks; ++i)
        {
            Vol1()->Write(Block(UInt8_t(i)).data());
            if (a_perFile != 0 && (i + 1) % a_perFile == 0)
                Vol1()->WriteFileMarks(1);
        }
        Vol1()->Flush();
        return vi;
    }

    void Reopen()
    {
        m_drive->Close();
        m_drive->Open(m_id, true, "BEA001", false);
    }

    std::string m_id;
    std::unique_ptr<ScriptedTape> m_script;
    std::unique_ptr<bea_Drive> m_drive;
};

} // namespace

TEST_P(TapeTable, OpenDescribesTheMedium)
{
    EXPECT_EQ(Medium()->GetBarcode(), "BEA001");
    EXPECT_GE(Medium()->GetVolumeCount(), 1u);
    EXPECT_EQ(Medium()->GetCurVolNumber(), 1u);
    EXPECT_NE(m_drive->GetVendorID(), "Unknown vendor ID");
    EXPECT_EQ(m_drive->GetSCSIID(), m_id);
    if (GetParam() == "dds")
    {
        EXPECT_EQ(Medium()->GetMediumFamily(), UInt32_t(bmf_DDS));
        EXPECT_EQ(Medium()->GetMediumType(), 0x25u);
        EXPECT_EQ(Medium()->GetRMFamily(), 2);
        EXPECT_EQ(Medium()->GetRMType(), 23);
        EXPECT_EQ(Medium()->GetVolumeCount(), 2u);
        EXPECT_EQ(Medium()->GetSize(), 12u);
    }
    if (GetParam() == "ait")
    {
        EXPECT_EQ(Medium()->GetRMFamily(), 1);
        EXPECT_EQ(Medium()->GetRMType(), 11);
        EXPECT_TRUE(Medium()->IsMediumMemDetected());
    }
}

TEST_P(TapeTable, InitWritesHeaderReservedBlockAndFileMark)
{
    InitAndWrite(0, 0);
    EXPECT_EQ(Vol1()->GetCalcPosition(), 3u);
    EXPECT_EQ(Vol1()->GetPosition(), 3u);
    EXPECT_EQ(Vol1()->GetDataBeginPos(), 3u);
    EXPECT_EQ(Vol1()->GetVolumeType(), VOL_ZYN);
    EXPECT_EQ(Vol1()->GetBlockSize(), s_block);
    if (m_script)
    {
        const std::vector<bool> layout = m_script->model->GetLayout(0);
        EXPECT_EQ(layout, (std::vector<bool>{false, false, true}));
    }
}

TEST_P(TapeTable, DataBlocksFileMarksAndCountedPositions)
{
    InitAndWrite(10, 0);
    EXPECT_EQ(Vol1()->GetCalcPosition(), 13u);
    Vol1()->WriteFileMarks(1);
    EXPECT_EQ(Vol1()->GetCalcPosition(), 14u);
    Vol1()->Flush();
    EXPECT_EQ(Vol1()->GetCalcPosition(), 14u);
    EXPECT_EQ(Vol1()->GetPosition(), 14u);

    Vol1()->SeekPosition(3);
    EXPECT_EQ(Vol1()->GetPosition(), 3u);
    std::vector<UInt8_t> buf(s_block);
    Vol1()->Read(buf.data());
    EXPECT_EQ(buf, Block(0));
    Vol1()->SeekPosition(8);
    Vol1()->Read(buf.data());
    EXPECT_EQ(buf, Block(5));
    EXPECT_EQ(Vol1()->GetCalcPosition(), 9u);
    EXPECT_EQ(Vol1()->GetPosition(), 9u);
}

TEST_P(TapeTable, ReopenRecognisesTheHeader)
{
    const bea_VolInfo_t vi = InitAndWrite(4, 2);
    Reopen();
    Medium()->ChangeVolume(1, 0);
    Vol1()->ReadVolInfoFromHeader();
    const bea_VolInfo_t& got = Vol1()->GetVolumeInfo();
    EXPECT_EQ(got.type, VOL_ZYN);
    EXPECT_EQ(got.volNum, 1u);
    EXPECT_EQ(got.medVolID, vi.medVolID);
    EXPECT_EQ(got.poolID, vi.poolID);
    EXPECT_EQ(got.partID, vi.partID);
    EXPECT_EQ(got.blockSize, s_block);
    EXPECT_EQ(got.sysVolNum, 1u);
    EXPECT_TRUE(got.sysVol);
    EXPECT_EQ(got.implID.substr(0, 9), "tlx-media");
    EXPECT_EQ(Medium()->GetSysVolNumber(), 1u);

    // Data read back after the header area.
    Vol1()->SeekPosition(Vol1()->GetDataBeginPos());
    std::vector<UInt8_t> buf(s_block);
    Vol1()->Read(buf.data());
    EXPECT_EQ(buf, Block(0));
}

TEST_P(TapeTable, SeekEndOfDataAndFileMarks)
{
    InitAndWrite(6, 2); // H R F d d F d d F d d F
    Vol1()->Rewind();
    Vol1()->SeekEOD();
    EXPECT_EQ(Vol1()->GetCalcPosition(), 12u);
    EXPECT_EQ(Vol1()->GetPosition(), 12u);

    // Back in front of the last file mark, then forward behind it again.
    Vol1()->SeekFileMark(-1);
    EXPECT_EQ(Vol1()->GetCalcPosition(), 11u);
    Vol1()->SeekFileMark(1);
    EXPECT_EQ(Vol1()->GetCalcPosition(), 12u);

    Vol1()->Rewind();
    Vol1()->SeekFileMark(2); // past the header's mark and the first file
    EXPECT_EQ(Vol1()->GetCalcPosition(), 6u);
    std::vector<UInt8_t> buf(s_block);
    Vol1()->Read(buf.data());
    EXPECT_EQ(buf, Block(2));
    EXPECT_EQ(CodeOf([&] { Vol1()->SeekFileMark(5); }), ie_MEDIUM_EOD);
}

// A closed volume: data, the close's file mark, the FRI; tapes closed by earlier versions hold a
// close-time record between the mark and the FRI. Both read as closed, SeekFRI finds the FRI.
TEST_P(TapeTable, ClosedVolumeLayoutsAreClosedAndHoldTheirFRI)
{
    struct Case
    {
        const char* what;
        bool record;
    };
    const Case cases[] = {{"data, file mark, FRI", false},
                          {"data, file mark, close-time record, FRI", true}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        InitAndWrite(3, 0);
        EXPECT_FALSE(Vol1()->IsClosed());
        Vol1()->WriteFileMarks(1);
        // Nothing on tape: the close time goes to the catalogue only.
        Vol1()->AppendCloseTimeRec(1765000000);
        EXPECT_EQ(Vol1()->GetCalcPosition(), 7u);
        if (c.record)
        {
            std::vector<UInt8_t> vct(s_block, 0);
            df_Packer::WriteRecVCT(1765000000, vct.data(), s_block);
            Vol1()->Write(vct.data());
        }
        const UInt64_t friPos = Vol1()->GetCalcPosition();
        const std::vector<UInt8_t> fri = FRIBlock();
        Vol1()->Write(fri.data());
        Vol1()->Write(fri.data());
        Vol1()->Flush();

        Reopen();
        Medium()->ChangeVolume(1, 0);
        Vol1()->ReadVolInfoFromHeader();
        // Read back: header area, the data, the mark, then the FRI (or the record first).
        Vol1()->Rewind();
        Vol1()->SeekFileMark(2);
        EXPECT_EQ(Vol1()->GetPosition(), 7u);
        std::vector<UInt8_t> buf(s_block);
        Vol1()->Read(buf.data());
        EXPECT_EQ(buf == fri, !c.record);

        Medium()->ChangeVolume(1, 0);
        Vol1()->ReadVolInfoFromHeader();
        EXPECT_TRUE(Vol1()->IsClosed());
        EXPECT_EQ(Vol1()->GetVolumeInfo().closeTime, c.record ? 1765000000u : 0u);
        // It leaves the volume at its end of data.
        EXPECT_EQ(Vol1()->GetPosition(), friPos + 2);
        ASSERT_TRUE(Vol1()->SeekFRI());
        EXPECT_EQ(Vol1()->GetPosition(), friPos);
        EXPECT_EQ(Vol1()->GetCalcPosition(), friPos);
        Vol1()->Read(buf.data());
        EXPECT_EQ(buf, fri);
    }
}

TEST_P(TapeTable, OpenVolumeIsNotClosed)
{
    InitAndWrite(4, 0);
    EXPECT_FALSE(Vol1()->IsClosed());
    EXPECT_EQ(Vol1()->GetPosition(), 7u);
    EXPECT_FALSE(Vol1()->SeekFRI());
    // A freshly initialised volume is not closed either.
    InitAndWrite(0, 0);
    EXPECT_FALSE(Vol1()->IsClosed());
    // Data ending in a file mark (a close that wrote no FRI) is closed, without FRI.
    InitAndWrite(2, 2);
    EXPECT_TRUE(Vol1()->IsClosed());
    EXPECT_FALSE(Vol1()->SeekFRI());
}

TEST_P(TapeTable, ChangeVolumeToTheStart)
{
    InitAndWrite(2, 0);
    Medium()->ChangeVolume(1, 4);
    EXPECT_EQ(Vol1()->GetCalcPosition(), 4u);
    EXPECT_EQ(Vol1()->GetPosition(), 4u);
    Medium()->ChangeVolume(1, 0);
    EXPECT_EQ(Vol1()->GetPosition(), 0u);
    EXPECT_EQ(Medium()->GetCurVolNumber(), 1u);
    EXPECT_EQ(CodeOf([&] { Medium()->ChangeVolume(0, 0); }), ie_INVALID_ARG);
    EXPECT_EQ(CodeOf([&] { Medium()->ChangeVolume(1, 50); }), ie_MEDIUM_EOD);
}

TEST_P(TapeTable, CapacityEstimatesAndTheFRICheckWorkWithOrWithoutTheCapacityPage)
{
    InitAndWrite(10, 0);
    const UInt64_t total = Vol1()->GetEstimTotalSize();
    const UInt64_t free = Vol1()->GetEstimRemainingSize();
    EXPECT_LE(free, total);
    UInt32_t next = 0;
    EXPECT_NO_THROW(Vol1()->MustDumpFRI(&next));
    if (GetParam() == "tgt")
    {
        // No capacity log page and no declared size: unbounded, less what was written.
        EXPECT_EQ(total, UInt64_t(1) << 40);
        EXPECT_EQ(free, total - 10 * (s_block / 1024));
        EXPECT_GE(next, 1u);
    }
}

// A flush drops the cached end of data: the next capacity reading spaces to the drive's end of
// data instead of taking the written count for it.
TEST_P(TapeTable, FlushInvalidatesTheCachedEndOfData)
{
    if (GetParam() == "tgt")
        GTEST_SKIP() << "the commands sent are seen on the scripted model";
    InitAndWrite(3, 0);
    Vol1()->Write(Block(9).data());
    const auto spacesToEOD = [&]
    {
        for (const std::vector<UInt8_t>& c : m_script->dev->GetCommands())
            if (c.size() >= 2 && c[0] == 0x11 && (c[1] & 0x07) == 0x03)
                return true;
        return false;
    };
    m_script->dev->ClearLog();
    Vol1()->GetEstimRemainingSize();
    EXPECT_FALSE(spacesToEOD()) << "behind its own write the volume is at its end of data";
    Vol1()->Flush();
    m_script->dev->ClearLog();
    Vol1()->GetEstimRemainingSize();
    EXPECT_TRUE(spacesToEOD());
}

TEST_P(TapeTable, OnePartitionFormatSucceedsOnTheDefaultDensity)
{
    if (GetParam() != "tgt")
        GTEST_SKIP() << "the scripted models report a density of their own";
    // tgtd reports density code 0, the drive's default.
    EXPECT_EQ(Medium()->GetMediumFamily(), UInt32_t(bmf_UNKNOWN));
    InitAndWrite(2, 0);
    Medium()->Format({60});
    EXPECT_EQ(Medium()->GetVolumeCount(), 1u);
    Vol1()->Rewind();
    Vol1()->ReadVolInfoFromHeader();
    EXPECT_EQ(Vol1()->GetVolumeType(), VOL_ZYN) << "tgtd refuses ERASE: the data stays until "
                                                   "it is overwritten";
}

TEST_P(TapeTable, NewTapeReadsAsBlank)
{
    if (GetParam() == "tgt")
    {
        m_drive->Close();
        m_id = Tgt().blankURL;
        m_drive->Open(m_id, true, "BEA002", false);
    }
    Medium()->ChangeVolume(1, 0);
    Vol1()->ReadVolInfoFromHeader();
    EXPECT_EQ(Vol1()->GetVolumeType(), VOL_BLANK);
    EXPECT_EQ(CodeOf([&] { Vol1()->GetBlockSize(); }), ie_NOT_SUPPORTED);
    EXPECT_FALSE(Vol1()->IsClosed());
}

INSTANTIATE_TEST_SUITE_P(Transports, TapeTable, ::testing::Values("tgt", "dds", "ait"),
                         [](const ::testing::TestParamInfo<std::string>& a_i)
                         { return a_i.param; });
