// Unit tables of the servant's error completion: the completion status and hardware report of
// every error code, the error raised in its place, and a failed report.

#include "i_bea_impl.h"

#include "bea_testenv.h"

#include <gtest/gtest.h>

#include <vector>

using namespace bea_test;

namespace
{

// An agent registered nowhere whose hardware reports are recorded (or fail on request).
class RecordingAgent : public i_BackEndAgent_i
{
public:
    // Stands in for the real report so that HandleError runs without a resource manager.
    void ReportHWOperation(tlx::i_CompletionStatus_e a_status) override
    {
        // Recorded before the throw, so a failed report still counts as an attempt;
        // FailedReportLeavesTheStatus relies on finding one entry.
        reports.push_back(a_status);
        if (failReport)
            throw zyn_Error(ie_BEA_HWERR, "report", "resource manager gone");
    }
    std::vector<tlx::i_CompletionStatus_e> reports;
    bool failReport = false;
};

struct Row
{
    int code;
    tlx::i_CompletionStatus_e status;
    // Whether HandleError is expected to report the status; the reported value must equal the
    // returned one.
    bool report;
};

// Codes with the same status can differ in the report: 11009 and 14018 both give i_HW_ERROR, but
// only 11009 is reported. 14018 and 14019 are what ThrowBEAError raises in place of an error, so a
// report for them would be a second one for the same failure.
const Row s_rows[] = {
    {11006, tlx::i_MEDIUM_ERROR, true},
    {11008, tlx::i_MEDIUM_ERROR, true},
    {12028, tlx::i_MEDIUM_ERROR, true},
    {12029, tlx::i_MEDIUM_ERROR, true},
    {14024, tlx::i_MEDIUM_ERROR, true},
    {11009, tlx::i_HW_ERROR, true},
    {12054, tlx::i_HW_ERROR, true},
    {14003, tlx::i_HW_ERROR, true},
    {11012, tlx::i_MEDIUM_NL_UNLOCK, true},
    {12030, tlx::i_MEDIUM_NL_UNLOCK, true},
    {12032, tlx::i_MEDIUM_NL_UNLOCK, true},
    {12033, tlx::i_MEDIUM_NL_UNLOCK, true},
    {12051, tlx::i_DEV_OPEN_ERROR, true},
    {14002, tlx::i_INV_MEDVOLID, true},
    {14017, tlx::i_INV_MEDVOLID, true},
    {11005, tlx::i_RESOURCE_ERROR, false},
    {14018, tlx::i_HW_ERROR, false},
    {14019, tlx::i_MEDIUM_ERROR, false},
    {14023, tlx::i_DBUF_ERROR, false},
    {6010, tlx::i_UNKNOWN, false},
    {6011, tlx::i_UNKNOWN, false},
    {14000, tlx::i_UNKNOWN, false},
    {14012, tlx::i_UNKNOWN, false},
    {14016, tlx::i_UNKNOWN, false},
    {14020, tlx::i_UNKNOWN, false},
    {14021, tlx::i_UNKNOWN, false},
    // Every other code: unknown, reported.
    {12031, tlx::i_UNKNOWN, true},
    {11001, tlx::i_UNKNOWN, true},
    {4, tlx::i_UNKNOWN, true},
    {999, tlx::i_UNKNOWN, true},
    {14022, tlx::i_UNKNOWN, true},
};

} // namespace

TEST(BeaErrorCompletion, StatusAndReportOfEveryCode)
{
    for (const Row& r : s_rows)
    {
        // A new agent for each row keeps the reports of earlier rows out of the comparison.
        RecordingAgent bea;
        EXPECT_EQ(bea.HandleError(zyn_Error(r.code, "ctx", "text")), r.status) << r.code;
        // Comparing whole vectors also catches a status reported twice, not just a missing or
        // wrong one.
        EXPECT_EQ(bea.reports, r.report ? std::vector<tlx::i_CompletionStatus_e>{r.status}
                                        : std::vector<tlx::i_CompletionStatus_e>{})
            << r.code;
    }
}

TEST(BeaErrorCompletion, FailedReportLeavesTheStatus)
{
    RecordingAgent bea;
    bea.failReport = true;
    log_DebugCapture dbg(dbg_LOW);
    // The exception from the report must not leave HandleError, which still returns the status of
    // 12032.
    EXPECT_EQ(bea.HandleError(zyn_Error(12032, "ctx", "wrong key")), tlx::i_MEDIUM_NL_UNLOCK);
    EXPECT_EQ(bea.reports.size(), 1u);
    EXPECT_TRUE(dbg.Contains("Caught exception when reporting media/drive operation status."));
}

TEST(BeaErrorCompletion, RaisedErrorTakesTheAgentCodeAndKeepsTheText)
{
    struct Case
    {
        tlx::i_CompletionStatus_e status;
        int raised; // 0: the handled error itself
    };
    // The handled error is 11008 in each case, so the status alone selects the raised code:
    // i_HW_ERROR gives 14018 although 11008 itself maps to i_MEDIUM_ERROR.
    const Case cases[] = {{tlx::i_HW_ERROR, 14018},     {tlx::i_MEDIUM_NL_UNLOCK, 11012},
                          {tlx::i_MEDIUM_ERROR, 14019}, {tlx::i_UNKNOWN, 0},
                          {tlx::i_DEV_OPEN_ERROR, 0},   {tlx::i_INV_MEDVOLID, 0},
                          {tlx::i_SUCCEDED, 0}};
    for (const Case& c : cases)
    {
        RecordingAgent bea;
        const zyn_Error handled(11008, "bea_DAVolume", "Medium error at sector 4711");
        try
        {
            try
            {
                // Thrown for real so that ThrowBEAError is called with an active exception; a bare
                // rethrow without one would terminate the process.
                throw handled;
            }
            catch (const zyn_Error& e)
            {
                bea.ThrowBEAError(c.status, e);
            }
        }
        catch (const zyn_Error& e)
        {
            EXPECT_EQ(e.GetError(), c.raised != 0 ? c.raised : 11008) << c.status;
            EXPECT_EQ(e.GetContext(), handled.GetContext()) << c.status;
            EXPECT_EQ(e.GetDetailed(), handled.GetDetailed()) << c.status;
            // Skips the failure below, which is reached only when ThrowBEAError returns normally.
            continue;
        }
        ADD_FAILURE() << "ThrowBEAError returned for status " << c.status;
    }
}

TEST(BeaErrorCompletion, ReplacedErrorsAreNotReportedTwiceButUnlockIs)
{
    RecordingAgent bea;
    const tlx::i_CompletionStatus_e first = bea.HandleError(zyn_Error(11008, "c", "t"));
    // Stays 0 if nothing is thrown, so the check after the handler fails instead of the test
    // passing with the handler skipped.
    int raised = 0;
    try
    {
        bea.ThrowBEAError(first, zyn_Error(11008, "c", "t"));
    }
    catch (const zyn_Error& e)
    {
        raised = e.GetError();
        // 11008 was reported once as i_MEDIUM_ERROR; its replacement 14019 yields the same status
        // without a report, leaving one entry.
        EXPECT_EQ(bea.HandleError(e), tlx::i_MEDIUM_ERROR);
    }
    EXPECT_EQ(raised, 14019);
    EXPECT_EQ(bea.reports.size(), 1u);

    // An unlock failure comes back as 11012, which is reported again.
    bea.reports.clear();
    try
    {
        // The inner HandleError runs first as an argument and records the first of the two
        // expected reports.
        bea.ThrowBEAError(bea.HandleError(zyn_Error(12030, "c", "t")), zyn_Error(12030, "c", "t"));
    }
    catch (const zyn_Error& e)
    {
        EXPECT_EQ(e.GetError(), 11012);
        EXPECT_EQ(bea.HandleError(e), tlx::i_MEDIUM_NL_UNLOCK);
    }
    // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
    // inside the braces.
    EXPECT_EQ(bea.reports, (std::vector<tlx::i_CompletionStatus_e>{tlx::i_MEDIUM_NL_UNLOCK,
                                                                   tlx::i_MEDIUM_NL_UNLOCK}));
}
