// Counted tape positions and the positioning fall-backs, on the tape model with READ POSITION and
// LOCATE taken away as tgtd does, and with them present.

#include "scsi_io.h"
#include "scsi_model.h"
#include "scsi_tape.h"

#include "zyn_exception.h"

#include <gtest/gtest.h>

#include <memory>

namespace
{

using Bytes = std::vector<std::uint8_t>;

class ScsiTapePos : public ::testing::TestWithParam<bool>
{
protected:
    void SetUp() override
    {
        m_model = std::make_shared<scsi_TapeModel>(scsi_TapeModel::Options());
        m_dev = std::make_shared<scsi_ScriptedDevice>();
        scsi_TapeModel::Install(m_model, *m_dev);
        if (Lacking())
        {
            Bytes bpu(20, 0);
            bpu[0] = 0x04;
            m_dev->Reply({0x34}, bpu);
            m_dev->Fail({0x2B}, 0x05, 0x20, 0x00, 0, -1);
        }
        scsi_ScriptedDevice::Register("pos", m_dev);
        m_io.Open(false);
        // File 1: 3 blocks, mark; file 2: 2 blocks, mark; 1 block.  Positions: marks at 3 and 6.
        Rewind();
        for (int i = 0; i < 6; ++i)
        {
            Write(std::uint8_t(i));
            if (i == 2 || i == 4)
                Mark();
        }
    }
    void TearDown() override { scsi_ScriptedDevice::Unregister("pos"); }
    bool Lacking() const { return GetParam(); }

    void Rewind()
    {
        cdb_Rewind r;
        m_io.Execute(r, 1000);
    }
    void Write(std::uint8_t a_fill)
    {
        const Bytes b(512 + a_fill, a_fill);
        cdb_Write w;
        w.SetBuffer(b.data(), std::uint32_t(b.size()));
        m_io.Execute(w, 1000);
    }
    void Mark()
    {
        cdb_WriteFilemarks fm(1);
        m_io.Execute(fm, 1000);
    }
    std::uint64_t Pos() { return scsi_TapeReadPosition(m_io, 1000); }
    template <class F> static int CodeOf(F a_f)
    {
        try
        {
            a_f();
        }
        catch (const zyn_BaseException& e)
        {
            return e.GetError();
        }
        return 0;
    }
    unsigned Sent(std::uint8_t a_op)
    {
        unsigned n = 0;
        for (const Bytes& c : m_dev->GetCommands())
            n += c[0] == a_op;
        return n;
    }

    std::shared_ptr<scsi_TapeModel> m_model;
    std::shared_ptr<scsi_ScriptedDevice> m_dev;
    scsi_LnxSG m_io{"script:pos", true, false};
};

} // namespace

TEST_P(ScsiTapePos, PositionsAgreeWithTheTape)
{
    EXPECT_EQ(Pos(), 8u);
    EXPECT_EQ(scsi_TapeLacksPosition(m_io, 1000), Lacking());
    std::uint64_t counted = 0;
    EXPECT_TRUE(m_io.GetCountedPosition(counted));
    EXPECT_EQ(counted, 8u);

    scsi_TapeLocate(m_io, 4, -1, 1000);
    EXPECT_EQ(m_model->GetPosition(), 4u);
    EXPECT_EQ(Pos(), 4u);
    scsi_TapeLocate(m_io, 1, -1, 1000); // backwards
    EXPECT_EQ(Pos(), 1u);
    EXPECT_EQ(CodeOf([&] { scsi_TapeLocate(m_io, 20, -1, 1000); }), ie_MEDIUM_EOD);

    scsi_TapeLocate(m_io, 1, -1, 1000);
    scsi_TapeSpaceEOD(m_io, 1000);
    EXPECT_EQ(m_model->GetPosition(), 8u);
    EXPECT_EQ(Pos(), 8u);

    scsi_TapeSpaceFilemarks(m_io, -1, 1000); // in front of the mark at 6
    EXPECT_EQ(m_model->GetPosition(), 6u);
    EXPECT_EQ(Pos(), 6u);
    scsi_TapeSpaceFilemarks(m_io, -1, 1000);
    EXPECT_EQ(Pos(), 3u);
    EXPECT_EQ(CodeOf([&] { scsi_TapeSpaceFilemarks(m_io, -2, 1000); }), ie_MEDIUM_EOM);
    Rewind();
    scsi_TapeSpaceFilemarks(m_io, 2, 1000); // behind the mark at 6
    EXPECT_EQ(m_model->GetPosition(), 7u);
    EXPECT_EQ(Pos(), 7u);
    EXPECT_EQ(CodeOf([&] { scsi_TapeSpaceFilemarks(m_io, 1, 1000); }), ie_MEDIUM_EOD);

    // The fall-backs are used only on the drive that lacks the commands: it is never asked to
    // SPACE over file marks or to the end of data.
    EXPECT_EQ(Sent(0x2B) != 0, true);
    unsigned marksOrEnd = 0;
    for (const Bytes& c : m_dev->GetCommands())
        marksOrEnd += c[0] == 0x11 && (c[1] & 0x0F) != sp_BLOCKS;
    EXPECT_EQ(marksOrEnd == 0, Lacking());
}

TEST_P(ScsiTapePos, CountedPositionFollowsReadsAndIsLostOnUnknownMoves)
{
    Rewind();
    Bytes buf(4096);
    cdb_Read r;
    r.SetBuffer(buf.data(), std::uint32_t(buf.size()));
    EXPECT_EQ(CodeOf([&] { m_io.Execute(r, 1000); }), ie_MEDIUM_ILENGTH); // short block read
    std::uint64_t counted = 0;
    ASSERT_TRUE(m_io.GetCountedPosition(counted));
    EXPECT_EQ(counted, 1u);
    scsi_TapeLocate(m_io, 3, -1, 1000);
    cdb_Read overMark;
    overMark.SetBuffer(buf.data(), std::uint32_t(buf.size()));
    EXPECT_EQ(CodeOf([&] { m_io.Execute(overMark, 1000); }), ie_MEDIUM_FILEMARK);
    ASSERT_TRUE(m_io.GetCountedPosition(counted));
    EXPECT_EQ(counted, 4u);

    cdb_Space eod(sp_EOD, 0);
    m_io.Execute(eod, 1000);
    EXPECT_FALSE(m_io.GetCountedPosition(counted));
    if (Lacking())
    {
        EXPECT_EQ(CodeOf([&] { Pos(); }), ie_SCSI_HOST);
    }
    else
    {
        EXPECT_EQ(Pos(), 8u);
    }
    m_io.Close();
    EXPECT_FALSE(m_io.GetCountedPosition(counted));
    EXPECT_EQ(m_io.GetPositionReport(), scsi_IO::pr_UNKNOWN);
}

TEST_P(ScsiTapePos, EraseRefusedByTheDriveSendsNothingElse)
{
    m_dev->Fail({0x19}, 0x05, 0x20, 0x00);
    scsi_TapeErase(m_io, false, 1000);
    EXPECT_EQ(m_model->GetLayout(0).size(), 8u);
    m_dev->Fail({0x19}, 0x05, 0x24, 0x00); // another refusal is an error
    EXPECT_EQ(CodeOf([&] { scsi_TapeErase(m_io, false, 1000); }), ie_NOT_SUPPORTED);
    scsi_TapeLocate(m_io, 4, -1, 1000);
    scsi_TapeErase(m_io, false, 1000);
    EXPECT_EQ(m_model->GetLayout(0).size(), 4u);
}

// Where LOCATE is refused, a positioning starts from the counted position when it is known: back
// by one SPACE over blocks, forward object by object (in sets where the device queues); from a
// rewind when the position is not known or the SPACE stopped at a file mark.
TEST_P(ScsiTapePos, PositioningStartsFromTheCountedPositionWhenItIsKnown)
{
    if (!Lacking())
        GTEST_SKIP() << "the drive locates";
    struct Case
    {
        const char* what;
        bool reopen;        // a new session first: the position is not known
        std::uint32_t from; // where the tape is counted to stand (unless reopened)
        std::uint32_t to;
        bool rewinds;    // a REWIND is sent
        unsigned spaces; // SPACE commands sent
    };
    const Case cases[] = {
        {"back over one block", false, 8, 7, false, 1},
        {"back over blocks", false, 6, 4, false, 1},
        {"back across a file mark: the drive stops at it", false, 5, 1, true, 1},
        {"forward from a known position", false, 1, 7, false, 0},
        {"after a new session", true, 0, 5, true, 0},
        {"back after a new session", true, 0, 1, true, 0},
    };
    for (const bool queuing : {false, true})
    {
        m_dev->SetQueuing(queuing);
        for (const Case& c : cases)
        {
            SCOPED_TRACE(std::string(c.what) + (queuing ? ", queued" : ""));
            if (c.reopen)
            {
                m_io.Open(false);
            }
            else
            {
                Rewind();
                scsi_TapeLocate(m_io, c.from, -1, 1000);
            }
            const unsigned rewinds = Sent(0x01), spaces = Sent(0x11);

            scsi_TapeLocate(m_io, c.to, -1, 1000);
            EXPECT_EQ(m_model->GetPosition(), c.to);
            std::uint64_t counted = 0;
            ASSERT_TRUE(m_io.GetCountedPosition(counted));
            EXPECT_EQ(counted, c.to);
            EXPECT_EQ(Sent(0x01) > rewinds, c.rewinds);
            EXPECT_EQ(Sent(0x11) - spaces, c.spaces);
        }
        // Past the end of data: 11002, inside a set as one at a time.
        Rewind();
        EXPECT_EQ(CodeOf([&] { scsi_TapeLocate(m_io, 40, -1, 1000); }), ie_MEDIUM_EOD);
        EXPECT_EQ(m_model->GetPosition(), 8u);
    }
}

// LOCATE refused once is not sent again on the same open; a new open tries it once more.
TEST_P(ScsiTapePos, ARefusedLocateIsNotSentAgainUntilTheNextOpen)
{
    if (!Lacking())
        GTEST_SKIP() << "the drive locates";
    for (const std::uint32_t to : {4u, 1u, 5u})
    {
        scsi_TapeLocate(m_io, to, -1, 1000);
        EXPECT_EQ(m_model->GetPosition(), to);
        EXPECT_EQ(Sent(0x2B), 1u) << "to " << to;
    }
    m_io.Open(false);
    scsi_TapeLocate(m_io, 2, -1, 1000);
    EXPECT_EQ(m_model->GetPosition(), 2u);
    EXPECT_EQ(Sent(0x2B), 2u);
    // A partition change still asks the drive, and fails with its refusal.
    EXPECT_EQ(CodeOf([&] { scsi_TapeLocate(m_io, 2, 0, 1000); }), ie_NOT_SUPPORTED);
    EXPECT_EQ(Sent(0x2B), 3u);
}

INSTANTIATE_TEST_SUITE_P(Drives, ScsiTapePos, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& a_i)
                         { return a_i.param ? "lacking" : "full"; });
