/*
 * Tests debug lines, the error stream and event lines, either through capture objects that hold
 * what was logged or by reading the files written under a temporary root. The event format tests
 * call FormatLine directly and compare how separators, control characters, invalid UTF-8 and
 * overlong fields appear. The streams are shared through g_cmn, so a test that starts tracing or
 * marks the error stream broken undoes that itself.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "cmn.h"
#include "log_limits.h"
#include "test_root.h"

// Counts how often Costly ran, which shows whether a macro evaluated its text at an inactive
// level.
static int s_built = 0;
static std::string Costly()
{
    ++s_built;
    return "costly";
}

static void TracedFunction()
{
    log_FUNC_m(TracedFunction);
    log_DBG_m(dbg_LOW, "low " << 1);
    log_DBG_m(dbg_NORM, "norm " << Costly());
    log_DBG_m(dbg_DETAIL, "detail " << Costly());
}

TEST(Debug, LinesOnlyAtActiveLevels)
{
    struct Case
    {
        int level;
        size_t lines;
        int built;
    };
    // Level 4 adds the tracer's entry and exit lines.
    const Case cases[] = {{0, 0, 0}, {1, 1, 0}, {2, 2, 1}, {3, 2, 1}, {4, 5, 2}};
    // Level 2 gives low and norm with one Costly call; 3 adds nothing; 4 gives low, norm and
    // detail plus two tracer lines, five in all, with two calls.
    for (const Case& c : cases)
    {
        s_built = 0;
        log_DebugCapture cap(c.level);
        TracedFunction();
        EXPECT_EQ(cap.Count(), c.lines) << "level " << c.level;
        EXPECT_EQ(s_built, c.built) << "level " << c.level;
    }
}

TEST(Debug, LineFormat)
{
    log_DebugCapture cap(dbg_LOW);
    TracedFunction();
    ASSERT_EQ(cap.Count(), 1u);
    const std::string l = cap.Lines()[0].line;
    // The search stops at the colon, leaving the line number open, so the test survives edits
    // above TracedFunction.
    EXPECT_NE(l.find(" D1 TracedFunction(log_test.cpp:"), std::string::npos) << l;
    EXPECT_NE(l.find(") low 1"), std::string::npos) << l;
}

TEST(Debug, WritesTraceFile)
{
    cmn_TestRoot root;
    const std::string file = root.Dir() + "/trace.trc";
    g_cmn.dbg.Start(dbg_LOW, file);
    TracedFunction();
    g_cmn.dbg.Stop();
    std::ifstream in(file);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_NE(line.find("low 1"), std::string::npos);
}

TEST(ErrorStream, OutputCarriesFunctionAndLineUnlessBroken)
{
    static const log_FunctionID fid("Op", "i_Test_i", __FILE__, __LINE__);
    log_FunctionTracer tr(fid);
    log_ErrorCapture cap;
    log_Output(g_cmn.err, log_WARNING, 1, "disk full", tr, 42);
    ASSERT_EQ(cap.Count(), 1u);
    EXPECT_EQ(cap.Lines()[0].level, log_WARNING);
    // The number shown is the 42 passed in, not the line stored in fid.
    EXPECT_NE(cap.Lines()[0].line.find("WARNING i_Test_i::Op(log_test.cpp:42) disk full"),
              std::string::npos);
    // A broken stream drops the line, so the count stays at 1; the flag must be cleared again for
    // the tests that follow.
    g_cmn.err.SetBroken(true);
    log_Output(g_cmn.err, log_ERROR, 1, "lost", tr, 43);
    g_cmn.err.SetBroken(false);
    EXPECT_EQ(cap.Count(), 1u);
}

TEST(ErrorStream, WritesFileInLogDirectory)
{
    cmn_TestRoot root;
    g_cmn.err.Write(log_ERROR, "to file", nullptr, 0);
    std::ifstream in((g_cmn.dirs.log + (g_cmn.si.progName + ".err")).Str());
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_NE(line.find("ERROR - to file"), std::string::npos);
}

TEST(Event, CaptureHoldsFieldsAndQualifier)
{
    log_EventCapture cap;
    log_EventLogger::SetQualifier("drive0");
    log_WriteEvent(evt_WARNING, "Read failed", "INVENTORY", 17, "BC0001");
    log_WriteEvent("Plain event");
    // Set without an owning object, the qualifier would otherwise outlast this test.
    log_EventLogger::SetQualifier("");
    const auto ev = cap.Events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].status, evt_WARNING);
    EXPECT_EQ(ev[0].text, "Read failed");
    EXPECT_EQ(ev[0].category, "INVENTORY");
    EXPECT_EQ(ev[0].jobId, 17u);
    EXPECT_EQ(ev[0].object, "BC0001");
    EXPECT_EQ(ev[0].qualifier, "drive0");
    EXPECT_EQ(ev[1].status, evt_INFO);
}

TEST(Event, WrittenToEventFile)
{
    cmn_TestRoot root;
    {
        log_EventLog evlog(cmp_RM, "", false);
        // '|' separates the fields, so one inside the text must come out as '/', or the line would
        // gain a field.
        log_WriteEvent(evt_ERROR, "Exiting with error: x|y", "", 0, "");
    }
    std::ifstream in((g_cmn.dirs.log + "tlx_events.log").Str());
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_NE(line.find("|RM|"), std::string::npos) << line;
    EXPECT_NE(line.find("|ERROR|||0||Exiting with error: x/y"), std::string::npos) << line;
}

TEST(Event, LineShowsControlCharactersOfOutsideText)
{
    log_Event e;
    e.status = evt_WARNING;
    e.category = "CAT\x1b[31m";
    e.object = std::string("obj\x01\x1f") + '\x7f';
    e.text = "line\nbreak\rand\tan \x1b]0;title\x07 escape|bar";
    const std::string line = log_EventLogger::FormatLine(e);
    // One line, no byte a terminal would act on.
    for (unsigned char c : line)
        EXPECT_TRUE(c >= 0x20 && c != 0x7f) << int(c);
    // Line feed and carriage return become a space each, the separator a slash, and the other
    // control bytes \x with two upper-case hex digits.
    EXPECT_NE(line.find("|CAT\\x1B[31m|"), std::string::npos) << line;
    EXPECT_NE(line.find("|obj\\x01\\x1F\\x7F|"), std::string::npos) << line;
    EXPECT_NE(line.find("|line break and\\x09an \\x1B]0;title\\x07 escape/bar"), std::string::npos)
        << line;
}

// Hostile text: invalid UTF-8, 8-bit and UTF-8 C1 controls, a 64 KiB text. Valid UTF-8 stays.
TEST(Event, LineEscapesInvalidUtf8AndC1ControlsAndIsCapped)
{
    struct Case
    {
        const char* what;
        std::string text, shown;
    };
    // Some literals are split because a hex escape swallows each hex digit that follows: "\x9B31"
    // would be one oversized character.
    const Case cases[] = {
        {"8-bit CSI",
         "a\x9B"
         "31mb",
         "a\\x9B31mb"},
        {"C1 control as UTF-8",
         "a\xC2\x9B"
         "2Jb",
         "a\\xC2\\x9B2Jb"},
        {"C1 NEL as UTF-8", "\xC2\x85", "\\xC2\\x85"},
        {"valid two-byte", "gr\xC3\xBC\xC3\x9F", "gr\xC3\xBC\xC3\x9F"},
        {"valid NBSP", "\xC2\xA0", "\xC2\xA0"},
        {"valid three- and four-byte", "\xE2\x82\xAC \xF0\x9F\x98\x80",
         "\xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"lone continuation", "\x80x", "\\x80x"},
        {"cut sequence", "\xE2\x82", "\\xE2\\x82"},
        {"overlong", "\xC0\xAF", "\\xC0\\xAF"},
        {"surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
        {"0xFF", "\xFF", "\\xFF"},
    };
    for (const Case& c : cases)
    {
        log_Event e;
        e.text = c.text;
        e.object = c.text;
        const std::string line = log_EventLogger::FormatLine(e);
        // The text ends the line, so its shown form must be the tail; the object is found between
        // two separators.
        EXPECT_EQ(line.substr(line.size() - c.shown.size()), c.shown) << c.what;
        EXPECT_NE(line.find("|" + c.shown + "|"), std::string::npos) << c.what << ": " << line;
    }

    log_Event big;
    big.text = std::string(64 * 1024, 'x');
    big.object = std::string(5000, '\x9B');
    // 198 + 3 bytes make 201, one over the 200 that fit; the 5-byte marker then leaves room for
    // 195, so three of the c go as well.
    big.category = std::string(198, 'c') + "\xE2\x82\xAC"; // the character does not fit whole
    const std::string line = log_EventLogger::FormatLine(big);
    EXPECT_LT(line.size(), 4096u);
    // The marker counts towards the limit, so five characters less than log_EVENT_TEXT_MAX remain.
    EXPECT_NE(line.find("|" + std::string(log_EVENT_TEXT_MAX - 5, 'x') + "[...]"),
              std::string::npos);
    EXPECT_EQ(line.substr(line.size() - 5), "[...]");
    EXPECT_NE(line.find("|" + std::string(195, 'c') + "[...]|"), std::string::npos) << line;
    // 48 escapes of 4 bytes fit before the marker.
    std::string objShown;
    // 48 * 4 + 5 = 197; a 49th escape would make 201 and is left out whole instead of being cut.
    for (int i = 0; i < 48; ++i)
        objShown += "\\x9B";
    EXPECT_NE(line.find("|" + objShown + "[...]|"), std::string::npos);
    // Exactly the limit is not cut.
    log_Event exact;
    exact.text = std::string(log_EVENT_TEXT_MAX, 'y');
    const std::string whole = log_EventLogger::FormatLine(exact);
    // The extra character in front is the separator, which proves that the text was neither cut
    // nor marked.
    EXPECT_EQ(whole.substr(whole.size() - log_EVENT_TEXT_MAX - 1), "|" + exact.text);
}

TEST(Event, FilesFollowANewRoot)
{
    for (int round = 0; round < 2; ++round)
    {
        // Each round has a fresh root while the logging objects live on; a file kept open from
        // round 0 would leave nothing to read under the root of round 1.
        cmn_TestRoot root;
        log_WriteEvent(evt_INFO, "round " + std::to_string(round));
        g_cmn.err.Write(log_NOTE, "err round " + std::to_string(round), nullptr, 0);
        std::ifstream ev((g_cmn.dirs.log + "tlx_events.log").Str());
        std::string line;
        ASSERT_TRUE(std::getline(ev, line)) << round;
        EXPECT_NE(line.find("round " + std::to_string(round)), std::string::npos);
        std::ifstream er((g_cmn.dirs.log + (g_cmn.si.progName + ".err")).Str());
        ASSERT_TRUE(std::getline(er, line)) << round;
        EXPECT_NE(line.find("err round " + std::to_string(round)), std::string::npos);
    }
}
