// The fault plan over the scripted tape and disk models: what each answer reports through
// scsi_IO and what the device did with the command.

#include "scsi_fault.h"
#include "scsi_io.h"

#include "zyn_errorcode.h"
#include "zyn_exception.h"

#include <gtest/gtest.h>

#include <memory>

namespace
{

using Bytes = std::vector<std::uint8_t>;

template <class F> int CodeOf(F a_f)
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

enum Command
{
    c_WRITE, // WRITE(6) of 1024 bytes behind two blocks
    c_MARKS, // WRITE FILEMARKS 2 behind two blocks
    c_READ,  // READ(6) of 1024 bytes at block 1
    c_TUR,   // TEST UNIT READY, tape at block 2
};

struct Case
{
    scsi_Fault_e fault;
    Command command;
    int code;               // what scsi_IO raises (0: none)
    bool ran;               // the device carried the command out
    std::size_t objects;    // objects on the tape after it
    std::size_t pos;        // the tape's position after it
    std::uint32_t lastSize; // bytes of the last object (a file mark: 0)
};

const Case s_cases[] = {
    {flt_EW_NO_SENSE, c_WRITE, ie_MEDIUM_EOM, true, 3, 3, 1024},
    {flt_EW_RECOVERED, c_WRITE, ie_MEDIUM_EOM, true, 3, 3, 1024},
    {flt_EW_NO_SENSE, c_MARKS, ie_MEDIUM_EOM, true, 4, 4, 0},
    // Only what was transferred counts: nothing is the hard end's code, a part a position lost.
    {flt_EOM_RESIDUE_WHOLE, c_WRITE, ie_MEDIUM_OVERFLOW, false, 2, 2, 1024},
    {flt_EOM_RESIDUE_PART, c_WRITE, ie_SCSI_HOST, true, 3, 3, 512},
    {flt_EOM_RESIDUE_PART, c_MARKS, ie_SCSI_HOST, true, 3, 3, 0},
    {flt_VOLUME_OVERFLOW, c_WRITE, ie_MEDIUM_OVERFLOW, false, 2, 2, 1024},
    {flt_VOLUME_OVERFLOW, c_MARKS, ie_MEDIUM_OVERFLOW, false, 2, 2, 1024},
    {flt_MEDIUM_ERROR, c_WRITE, ie_SCSI_MEDERR, false, 2, 2, 1024},
    {flt_MEDIUM_ERROR, c_READ, ie_SCSI_MEDERR, false, 2, 1, 1024},
    {flt_HARDWARE_ERROR, c_WRITE, ie_SCSI_HWERR, false, 2, 2, 1024},
    {flt_NOT_READY, c_TUR, ie_SCSI_NOT_READY, false, 2, 2, 1024},
    {flt_BUSY, c_WRITE, 0, true, 3, 3, 1024}, // asked again: the second attempt runs
    {flt_ABORTED_COMMAND, c_WRITE, ie_SCSI_HOST, false, 2, 2, 1024},
    {flt_RESERVATION_CONFLICT, c_WRITE, ie_SCSI_RESERVATION_CONFLICT, false, 2, 2, 1024},
    {flt_DATA_PROTECT, c_WRITE, ie_SCSI_PROTECTED, false, 2, 2, 1024},
    {flt_BLANK_CHECK, c_READ, ie_MEDIUM_EOD, false, 2, 1, 1024},
    {flt_UA_RESET, c_WRITE, ie_SCSI_UNIT_ATT, false, 2, 0, 1024},
    {flt_UA_MEDIUM_CHANGED, c_TUR, ie_SCSI_UNIT_ATT, false, 2, 0, 1024},
    {flt_READ_FILEMARK, c_READ, ie_MEDIUM_FILEMARK, true, 2, 2, 1024},
    {flt_READ_ILI, c_READ, ie_MEDIUM_ILENGTH, true, 2, 2, 1024},
    {flt_SESSION_LOST_RUN, c_WRITE, ie_SCSI_HOST, true, 3, 3, 1024},
    {flt_SESSION_LOST_NOT_RUN, c_WRITE, ie_SCSI_HOST, false, 2, 2, 1024},
    {flt_REPLY_LOST, c_WRITE, ie_SCSI_HOST, true, 3, 3, 1024},
    {flt_TIMEOUT, c_WRITE, ie_SCSI_HOST, true, 3, 3, 1024},
};

class ScsiFaultPlan : public ::testing::TestWithParam<Case>
{
protected:
    void SetUp() override
    {
        scsi_TapeModel::Options o;
        o.partitionsMB = {4};
        m_model = std::make_shared<scsi_TapeModel>(o);
        m_dev = std::make_shared<scsi_ScriptedDevice>();
        m_plan = scsi_FaultPlan::Install(m_model, *m_dev);
        scsi_ScriptedDevice::Register("faulttape", m_dev);
        m_io.Open(false);
        Write(1);
        Write(2);
    }
    void TearDown() override { scsi_ScriptedDevice::Unregister("faulttape"); }

    void Write(std::uint8_t a_fill, std::uint32_t a_len = 1024)
    {
        const Bytes b(a_len, a_fill);
        cdb_Write w;
        w.SetBuffer(b.data(), a_len);
        m_io.Execute(w, 1000);
    }
    void Run(Command a_c)
    {
        switch (a_c)
        {
        case c_WRITE:
            Write(3);
            break;
        case c_MARKS:
        {
            cdb_WriteFilemarks fm(2);
            m_io.Execute(fm, 1000);
            break;
        }
        case c_READ:
        {
            cdb_Locate loc(1);
            m_io.Execute(loc, 1000);
            Bytes b(1024);
            cdb_Read r;
            r.SetBuffer(b.data(), 1024);
            m_io.Execute(r, 1000);
            break;
        }
        case c_TUR:
        {
            cdb_TestUnitReady t;
            m_io.Execute(t, 1000);
            break;
        }
        }
    }

    std::shared_ptr<scsi_TapeModel> m_model;
    std::shared_ptr<scsi_ScriptedDevice> m_dev;
    std::shared_ptr<scsi_FaultPlan> m_plan;
    scsi_LnxSG m_io{"script:faulttape", true, false};
};

} // namespace

TEST_P(ScsiFaultPlan, AnswerAndWhatTheDeviceDid)
{
    const Case& c = GetParam();
    const std::uint8_t op[] = {0x0A, 0x10, 0x08, 0x00};
    m_plan->Arm(1, c.fault, op[c.command]);
    EXPECT_EQ(CodeOf([&] { Run(c.command); }), c.code);
    const scsi_FaultPlan::Outcome out = m_plan->GetOutcome();
    ASSERT_TRUE(out.fired);
    EXPECT_EQ(out.cdb[0], op[c.command]);
    EXPECT_EQ(out.ran, c.ran && c.fault != flt_BUSY);
    const std::vector<std::vector<std::uint8_t>> objs = m_model->GetObjects(0);
    ASSERT_EQ(objs.size(), c.objects);
    EXPECT_EQ(objs.back().size(), c.lastSize);
    EXPECT_EQ(m_model->GetPosition(), c.pos) << out.after;
    EXPECT_TRUE(scsi_FaultApplies(c.fault, out.cdb));
}

std::string CaseName(const ::testing::TestParamInfo<Case>& a_info)
{
    static const char* const s_cmd[] = {"Write", "Marks", "Read", "TUR"};
    return std::string(scsi_FaultName(a_info.param.fault)) + "_" + s_cmd[a_info.param.command];
}

INSTANTIATE_TEST_SUITE_P(Tape, ScsiFaultPlan, ::testing::ValuesIn(s_cases), CaseName);

// A lost session: the next command reports the nexus loss, and the one after runs.
TEST_F(ScsiFaultPlan, ALostSessionIsFollowedByAUnitAttention)
{
    m_plan->Arm(1, flt_SESSION_LOST_NOT_RUN);
    cdb_TestUnitReady t;
    EXPECT_EQ(CodeOf([&] { m_io.Execute(t, 1000); }), ie_SCSI_HOST);
    EXPECT_EQ(CodeOf([&] { m_io.Execute(t, 1000); }), ie_SCSI_UNIT_ATT);
    EXPECT_TRUE(m_io.GetPossibleMediumChange());
    EXPECT_EQ(CodeOf([&] { m_io.Execute(t, 1000); }), 0);
}

// A set handed over at once: a reset aborts the commands behind the failed one, a lost session
// delivers none of them; another answer leaves them to run.
TEST_F(ScsiFaultPlan, TheRestOfASetAfterAResetOrALostSession)
{
    struct Row
    {
        scsi_Fault_e fault;
        std::size_t objects; // on the tape afterwards (two before)
        bool lastRan;
    };
    const Row rows[] = {{flt_UA_RESET, 3, false},
                        {flt_SESSION_LOST_NOT_RUN, 3, false},
                        {flt_RESERVATION_CONFLICT, 3, false},
                        {flt_MEDIUM_ERROR, 4, true}};
    for (const Row& row : rows)
    {
        SetUp();
        const Bytes data(512, 9);
        std::vector<std::uint8_t> cdb = {0x0A, 0x00, 0x00, 0x02, 0x00, 0x00};
        scsi_Request reqs[3];
        for (scsi_Request& r : reqs)
        {
            r.cdb = cdb.data();
            r.cdbLength = 6;
            r.direction = dir_OUT;
            r.data = const_cast<std::uint8_t*>(data.data());
            r.dataLength = 512;
        }
        scsi_Reply reps[3];
        m_plan->Arm(2, row.fault);
        m_dev->AnswerSet(reqs, reps, 3);
        EXPECT_EQ(reps[0].status, st_GOOD) << scsi_FaultName(row.fault);
        EXPECT_EQ(m_model->GetObjects(0).size(), row.objects) << scsi_FaultName(row.fault);
        EXPECT_EQ(reps[2].status == st_GOOD && !reps[2].transportFailed, row.lastRan)
            << scsi_FaultName(row.fault);
        EXPECT_EQ(m_dev->CommandsBehind(), 0u);
        TearDown();
    }
}

// The counting run keeps the command blocks; the k-th of an operation code is the one failed.
TEST_F(ScsiFaultPlan, CountsCommandsAndFailsTheKthOfAnOperationCode)
{
    m_plan->StartCounting();
    Write(3);
    Write(4);
    cdb_TestUnitReady t;
    m_io.Execute(t, 1000);
    const std::vector<std::vector<std::uint8_t>> seen = m_plan->Counted();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0][0], 0x0A);
    EXPECT_EQ(seen[2][0], 0x00);
    m_plan->Arm(2, flt_VOLUME_OVERFLOW, 0x0A);
    m_io.Execute(t, 1000);
    Write(5);
    EXPECT_EQ(CodeOf([&] { Write(6); }), ie_MEDIUM_OVERFLOW);
    EXPECT_EQ(m_plan->GetOutcome().command, 2u);
    EXPECT_EQ(m_model->GetObjects(0).size(), 5u);
    Write(7); // the plan fails once
    EXPECT_EQ(m_model->GetObjects(0).size(), 6u);
}

// A further fault counts every command from Arm, those the plan answers itself too; the counting
// run marks those and orders the commands of every plan. A further fault that would fall on one
// of them is not fired.
TEST_F(ScsiFaultPlan, AFurtherFaultCountsEveryCommandFromArm)
{
    m_plan->StartCounting();
    m_plan->Arm(1, flt_SESSION_LOST_NOT_RUN);
    m_plan->ArmAlso(2, flt_HARDWARE_ERROR); // the nexus loss: the plan's own answer
    m_plan->ArmAlso(4, flt_MEDIUM_ERROR);
    cdb_TestUnitReady t;
    EXPECT_EQ(CodeOf([&] { m_io.Execute(t, 1000); }), ie_SCSI_HOST);
    EXPECT_EQ(CodeOf([&] { m_io.Execute(t, 1000); }), ie_SCSI_UNIT_ATT);
    EXPECT_EQ(CodeOf([&] { Write(3); }), 0);
    EXPECT_EQ(CodeOf([&] { Write(4); }), ie_SCSI_MEDERR);
    EXPECT_EQ(CodeOf([&] { Write(5); }), 0);
    const std::vector<scsi_FaultPlan::Sent> sent = m_plan->CountedSent();
    ASSERT_EQ(sent.size(), 5u);
    const bool byPlan[] = {false, true, false, false, false};
    for (std::size_t i = 0; i < sent.size(); ++i)
    {
        EXPECT_EQ(sent[i].byPlan, byPlan[i]) << i;
        if (i > 0)
        {
            EXPECT_GT(sent[i].order, sent[i - 1].order) << i;
        }
    }
    EXPECT_EQ(m_plan->GetOutcome().order, sent[0].order);
    const std::vector<scsi_FaultPlan::Outcome> more = m_plan->GetFurtherOutcomes();
    ASSERT_EQ(more.size(), 1u);
    EXPECT_EQ(more[0].command, 4u);
    EXPECT_EQ(more[0].order, sent[3].order);
    EXPECT_FALSE(more[0].ran);
    EXPECT_EQ(m_model->GetObjects(0).size(), 4u);

    // Not armed: a further fault counts from its own call.
    m_plan->Disarm();
    m_plan->ArmAlso(2, flt_VOLUME_OVERFLOW);
    Write(6);
    EXPECT_EQ(CodeOf([&] { Write(7); }), ie_MEDIUM_OVERFLOW);
    ASSERT_EQ(m_plan->GetFurtherOutcomes().size(), 1u);
    EXPECT_EQ(m_plan->GetFurtherOutcomes()[0].command, 2u);
}

// Which answers a command can get.
TEST(ScsiFaultApplies, AnswersMatchTheCommand)
{
    const Bytes write = {0x0A, 0x00, 0x00, 0x04, 0x00, 0x00};
    const Bytes oneMark = {0x10, 0x00, 0x00, 0x00, 0x01, 0x00};
    const Bytes read = {0x08, 0x00, 0x00, 0x04, 0x00, 0x00};
    const Bytes inquiry = {0x12, 0x00, 0x00, 0x00, 0xFF, 0x00};
    EXPECT_TRUE(scsi_FaultApplies(flt_VOLUME_OVERFLOW, write));
    EXPECT_FALSE(scsi_FaultApplies(flt_VOLUME_OVERFLOW, read));
    EXPECT_FALSE(scsi_FaultApplies(flt_EOM_RESIDUE_PART, oneMark));
    EXPECT_TRUE(scsi_FaultApplies(flt_READ_ILI, read));
    EXPECT_FALSE(scsi_FaultApplies(flt_READ_ILI, write));
    EXPECT_TRUE(scsi_FaultApplies(flt_BLANK_CHECK, read));
    EXPECT_FALSE(scsi_FaultApplies(flt_UA_RESET, inquiry));
    EXPECT_TRUE(scsi_FaultApplies(flt_TIMEOUT, write));
    for (int f = 0; f < flt_COUNT; ++f)
        EXPECT_STRNE(scsi_FaultName(scsi_Fault_e(f)), "?");
}
