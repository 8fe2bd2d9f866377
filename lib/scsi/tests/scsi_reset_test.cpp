// Where a tape stands after what the layer cannot count: a reset of the target inside a set of
// queued commands or between two commands, a lost session, and writes whose residue says that
// (part of) the block was not transferred.

#include "scsi_io.h"
#include "scsi_model.h"

#include "zyn_exception.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<std::uint8_t>;

class ScsiReset : public ::testing::Test
{
protected:
    void SetUp() override
    {
        scsi_TapeModel::Options o;
        o.partitionsMB = {8};
        m_model = std::make_shared<scsi_TapeModel>(o);
        m_dev = std::make_shared<scsi_ScriptedDevice>();
        scsi_TapeModel::Install(m_model, *m_dev);
        m_dev->SetQueuing(true);
        scsi_ScriptedDevice::Register("reset", m_dev);
        m_io.Open(false);
        cdb_Rewind rew;
        m_io.Execute(rew, 1000);
    }
    void TearDown() override { scsi_ScriptedDevice::Unregister("reset"); }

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
    static int CodeOf(const std::exception_ptr& a_e)
    {
        return a_e ? CodeOf([&] { std::rethrow_exception(a_e); }) : 0;
    }
    void Write(std::uint8_t a_fill, std::uint32_t a_len = 512)
    {
        const Bytes b(a_len, a_fill);
        cdb_Write w;
        w.SetBuffer(b.data(), a_len);
        m_io.Execute(w, 1000);
    }
    // A set of a_n WRITEs of 512 bytes filled 0x10, 0x11, …; how many ended well.
    std::size_t WriteSet(unsigned a_n, std::exception_ptr& a_failure, std::int64_t& a_moved)
    {
        m_blocks.assign(a_n, Bytes(512, 0));
        std::vector<cdb_Write> writes(a_n);
        std::vector<cdb_Command*> cdbs;
        for (unsigned i = 0; i < a_n; ++i)
        {
            m_blocks[i].assign(512, std::uint8_t(0x10 + i));
            writes[i].SetBuffer(m_blocks[i].data(), 512);
            cdbs.push_back(&writes[i]);
        }
        return m_io.ExecuteQueued(cdbs.data(), a_n, 1000, a_failure, a_moved);
    }

    std::shared_ptr<scsi_TapeModel> m_model;
    std::shared_ptr<scsi_ScriptedDevice> m_dev;
    scsi_LnxSG m_io{"script:reset", true, false};
    std::vector<Bytes> m_blocks;
};

} // namespace

// A reset inside a set aborts the task set: the WRITE it meets and those behind it are not run;
// the tape then stands at the beginning (power on) or where it stood (bus reset), the next
// command hears the unit attention, and nobody counts the position any more.
TEST_F(ScsiReset, AResetInsideASetAbortsTheRestAndTheNextCommandHearsIt)
{
    const struct
    {
        scsi_ScriptedDevice::ResetKind_e kind;
        std::size_t positionAfter;
        std::uint8_t ascq;
    } cases[] = {{scsi_ScriptedDevice::rk_POWER_ON, 0, 0x01},
                 {scsi_ScriptedDevice::rk_BUS_RESET, 5, 0x02}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.ascq);
        cdb_Rewind rew;
        m_io.Execute(rew, 1000);
        cdb_Erase erase(false);
        m_io.Execute(erase, 1000);
        Write(0x01);
        Write(0x02);
        m_dev->ResetAt({0x0A}, 3, c.kind); // in front of the 4th WRITE of the set
        std::exception_ptr failure;
        std::int64_t moved = 0;
        EXPECT_EQ(WriteSet(8, failure, moved), 3u);
        EXPECT_EQ(CodeOf(failure), ie_SCSI_HOST);
        EXPECT_TRUE(scsi_TapePositionLost(CodeOf(failure)));
        EXPECT_EQ(m_model->GetLayout(0).size(), 5u) << "a WRITE behind the reset ran";
        EXPECT_EQ(m_model->GetPosition(), c.positionAfter);
        std::uint64_t pos = 0;
        EXPECT_FALSE(m_io.GetCountedPosition(pos));
        cdb_TestUnitReady tur;
        EXPECT_EQ(CodeOf([&] { m_io.Execute(tur, 1000); }), ie_SCSI_UNIT_ATT);
        EXPECT_EQ(m_io.GetReportSense()->asc, 0x29);
        EXPECT_EQ(m_io.GetReportSense()->ascq, c.ascq);
        EXPECT_EQ(CodeOf([&] { m_io.Execute(tur, 1000); }), 0) << "the attention is told once";
    }
}

// A reset between two commands aborts nothing; the next command hears it and is not run.
TEST_F(ScsiReset, AResetBetweenCommandsIsHeardByTheNext)
{
    Write(0x01);
    Write(0x02);
    m_dev->Reset(scsi_ScriptedDevice::rk_BUS_RESET);
    EXPECT_EQ(m_model->GetPosition(), 2u);
    EXPECT_EQ(CodeOf([&] { Write(0x03); }), ie_SCSI_UNIT_ATT);
    EXPECT_EQ(m_model->GetLayout(0).size(), 2u);
    std::uint64_t pos = 0;
    EXPECT_FALSE(m_io.GetCountedPosition(pos));
    m_dev->Reset(scsi_ScriptedDevice::rk_POWER_ON);
    EXPECT_EQ(m_model->GetPosition(), 0u);
    cdb_Inquiry inq(inq_STANDARD);
    EXPECT_EQ(CodeOf([&] { m_io.Execute(inq, 1000); }), 0) << "INQUIRY reports no attention";
    cdb_ReadPosition rp;
    EXPECT_EQ(CodeOf([&] { m_io.Execute(rp, 1000); }), ie_SCSI_UNIT_ATT);
}

// A command whose reply never came may have run: the counted position is lost with it, one
// command at a time and in a set.
TEST_F(ScsiReset, ALostReplyLosesTheCountedPosition)
{
    Write(0x01);
    std::uint64_t pos = 0;
    ASSERT_TRUE(m_io.GetCountedPosition(pos));
    EXPECT_EQ(pos, 1u);
    scsi_ScriptedDevice::Rule lost;
    lost.match = {0x0A};
    lost.transportFail = true;
    lost.hostStatus = 1;
    lost.times = 1;
    m_dev->Add(lost);
    EXPECT_EQ(CodeOf([&] { Write(0x02); }), ie_SCSI_HOST);
    EXPECT_FALSE(m_io.GetCountedPosition(pos));

    cdb_Rewind rew;
    m_io.Execute(rew, 1000);
    lost.skip = 2;
    m_dev->Add(lost);
    std::exception_ptr failure;
    std::int64_t moved = 0;
    EXPECT_EQ(WriteSet(8, failure, moved), 2u);
    EXPECT_EQ(CodeOf(failure), ie_SCSI_HOST);
    EXPECT_EQ(moved, -1);
    EXPECT_FALSE(m_io.GetCountedPosition(pos));
}

// Only what was transferred counts: the information field of an end of medium, a file mark or a
// wrong length tells how much of a WRITE (of the file marks) did not reach the tape.
TEST_F(ScsiReset, TheResidueOfAWriteDecidesWhatCounts)
{
    const struct
    {
        const char* what;
        std::uint8_t flags;
        std::uint32_t info; // the residue; VALID set when not 0
        int code;
        std::int64_t moved; // the block counted (1) or not (0); -1: the position lost
    } cases[] = {
        {"early warning, the block written", 0x40, 0, ie_MEDIUM_EOM, 1},
        {"end of medium, nothing transferred", 0x40, 512, ie_MEDIUM_OVERFLOW, 0},
        {"end of medium, a part transferred", 0x40, 100, ie_SCSI_HOST, -1},
        {"file mark, nothing transferred", 0x80, 512, ie_MEDIUM_OVERFLOW, 0},
        {"wrong length, nothing transferred", 0x20, 512, ie_MEDIUM_OVERFLOW, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // One WRITE at a time.
        cdb_Rewind rew;
        m_io.Execute(rew, 1000);
        scsi_ScriptedDevice::Rule r;
        r.match = {0x0A};
        r.status = st_CHECK_CONDITION;
        r.sense = scsi_ScriptedDevice::Sense(0x00, 0x00, 0x02, c.flags, c.info);
        r.times = 1;
        m_dev->Add(r);
        EXPECT_EQ(CodeOf([&] { Write(0x01); }), c.code);
        std::uint64_t pos = 0;
        EXPECT_EQ(m_io.GetCountedPosition(pos), c.moved >= 0);
        if (c.moved >= 0)
        {
            EXPECT_EQ(pos, std::uint64_t(c.moved));
        }
        // The same at the 4th WRITE of a set: what the WRITEs up to it moved.
        m_io.Execute(rew, 1000);
        r.skip = 3;
        m_dev->Add(r);
        std::exception_ptr failure;
        std::int64_t moved = 0;
        EXPECT_EQ(WriteSet(8, failure, moved), 3u);
        EXPECT_EQ(CodeOf(failure), c.code);
        EXPECT_EQ(moved, c.moved < 0 ? -1 : 3 + c.moved);
    }
    // File marks: the residue counts marks.
    cdb_Rewind rew;
    m_io.Execute(rew, 1000);
    scsi_ScriptedDevice::Rule r;
    r.match = {0x10};
    r.status = st_CHECK_CONDITION;
    r.sense = scsi_ScriptedDevice::Sense(0x00, 0x00, 0x02, 0x40, 2);
    r.times = 1;
    m_dev->Add(r);
    cdb_WriteFilemarks fm(2);
    EXPECT_EQ(CodeOf([&] { m_io.Execute(fm, 1000); }), ie_MEDIUM_OVERFLOW);
    std::uint64_t pos = 9;
    EXPECT_TRUE(m_io.GetCountedPosition(pos));
    EXPECT_EQ(pos, 0u);
}

// A spare area running low still wrote the block: it counts, one at a time and in a set.
TEST_F(ScsiReset, LowSparesOnAWriteCountTheBlock)
{
    scsi_ScriptedDevice::Rule r;
    r.match = {0x0A};
    r.status = st_CHECK_CONDITION;
    r.sense = scsi_ScriptedDevice::Sense(0x01, 0x32, 0x80);
    r.times = 1;
    m_dev->Add(r);
    EXPECT_EQ(CodeOf([&] { Write(0x01); }), ie_SCSI_LOW_SPARES);
    std::uint64_t pos = 0;
    ASSERT_TRUE(m_io.GetCountedPosition(pos));
    EXPECT_EQ(pos, 1u);
    r.skip = 7;
    m_dev->Add(r);
    std::exception_ptr failure;
    std::int64_t moved = 0;
    EXPECT_EQ(WriteSet(8, failure, moved), 7u);
    EXPECT_EQ(CodeOf(failure), ie_SCSI_LOW_SPARES);
    EXPECT_EQ(moved, 8);
}
