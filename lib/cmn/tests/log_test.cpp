#include <gtest/gtest.h>

#include <fstream>

#include "cmn.h"
#include "test_root.h"

static int s_built = 0;
static std::string Costly() {
    ++s_built;
    return "costly";
}

static void TracedFunction() {
    log_FUNC_m(TracedFunction);
    log_DBG_m(dbg_LOW, "low " << 1);
    log_DBG_m(dbg_NORM, "norm " << Costly());
    log_DBG_m(dbg_DETAIL, "detail " << Costly());
}

TEST(Debug, LinesOnlyAtActiveLevels) {
    struct Case { int level; size_t lines; int built; };
    // Level 4 adds the tracer's entry and exit lines.
    const Case cases[] = {{0, 0, 0}, {1, 1, 0}, {2, 2, 1}, {3, 2, 1}, {4, 5, 2}};
    for (const Case& c : cases) {
        s_built = 0;
        log_DebugCapture cap(c.level);
        TracedFunction();
        EXPECT_EQ(cap.Count(), c.lines) << "level " << c.level;
        EXPECT_EQ(s_built, c.built) << "level " << c.level;
    }
}

TEST(Debug, LineFormat) {
    log_DebugCapture cap(dbg_LOW);
    TracedFunction();
    ASSERT_EQ(cap.Count(), 1u);
    const std::string l = cap.Lines()[0].line;
    EXPECT_NE(l.find(" D1 TracedFunction(log_test.cpp:"), std::string::npos) << l;
    EXPECT_NE(l.find(") low 1"), std::string::npos) << l;
}

TEST(Debug, WritesTraceFile) {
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

TEST(ErrorStream, OutputCarriesFunctionAndLineUnlessBroken) {
    static const log_FunctionID fid("Op", "i_Test_i", __FILE__, __LINE__);
    log_FunctionTracer tr(fid);
    log_ErrorCapture cap;
    log_Output(g_cmn.err, log_WARNING, 1, "disk full", tr, 42);
    ASSERT_EQ(cap.Count(), 1u);
    EXPECT_EQ(cap.Lines()[0].level, log_WARNING);
    EXPECT_NE(cap.Lines()[0].line.find("WARNING i_Test_i::Op(log_test.cpp:42) disk full"), std::string::npos);
    g_cmn.err.SetBroken(true);
    log_Output(g_cmn.err, log_ERROR, 1, "lost", tr, 43);
    g_cmn.err.SetBroken(false);
    EXPECT_EQ(cap.Count(), 1u);
}

TEST(ErrorStream, WritesFileInLogDirectory) {
    cmn_TestRoot root;
    g_cmn.err.Write(log_ERROR, "to file", nullptr, 0);
    std::ifstream in((g_cmn.dirs.log + (g_cmn.si.progName + ".err")).Str());
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_NE(line.find("ERROR - to file"), std::string::npos);
}

TEST(Event, CaptureHoldsFieldsAndQualifier) {
    log_EventCapture cap;
    log_EventLogger::SetQualifier("drive0");
    log_WriteEvent(evt_WARNING, "Read failed", "INVENTORY", 17, "BC0001");
    log_WriteEvent("Plain event");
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

TEST(Event, WrittenToEventFile) {
    cmn_TestRoot root;
    {
        log_EventLog evlog(cmp_RM, "", false);
        log_WriteEvent(evt_ERROR, "Exiting with error: x|y", "", 0, "");
    }
    std::ifstream in((g_cmn.dirs.log + "tlx_events.log").Str());
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_NE(line.find("|RM|"), std::string::npos) << line;
    EXPECT_NE(line.find("|ERROR|||0||Exiting with error: x/y"), std::string::npos) << line;
}

TEST(Event, LineShowsControlCharactersOfOutsideText) {
    log_Event e;
    e.status = evt_WARNING;
    e.category = "CAT\x1b[31m";
    e.object = std::string("obj\x01\x1f") + '\x7f';
    e.text = "line\nbreak\rand\tan \x1b]0;title\x07 escape|bar";
    const std::string line = log_EventLogger::FormatLine(e);
    // One line, no byte a terminal would act on.
    for (unsigned char c : line) EXPECT_TRUE(c >= 0x20 && c != 0x7f) << int(c);
    EXPECT_NE(line.find("|CAT\\x1B[31m|"), std::string::npos) << line;
    EXPECT_NE(line.find("|obj\\x01\\x1F\\x7F|"), std::string::npos) << line;
    EXPECT_NE(line.find("|line break and\\x09an \\x1B]0;title\\x07 escape/bar"), std::string::npos) << line;
}

TEST(Event, FilesFollowANewRoot) {
    for (int round = 0; round < 2; ++round) {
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
