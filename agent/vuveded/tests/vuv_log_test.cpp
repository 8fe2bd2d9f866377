// The daemon's trace, event log and text helpers.
#include "vuv_fixture.h"
#include "vuv_log.h"

#include <sstream>
#include <vector>

namespace
{
using vuv_test::Root;

// Writes trace and event lines into a private root and reads the files back as lines. The options
// live in the process-wide _dbg_, which Parse fills from a made-up command line and the fixture
// resets at the end. A test that tries several option sets on one file must remove the file and
// reset _dbg_ between them, or old lines and flags would mix with the new ones.
std::vector<std::string> Lines(const std::string& a_text)
{
    return oda_SplitLines(a_text);
}

class Log : public ::testing::Test
{
protected:
    // The last event is remembered across tests, so without this the first event of a test could
    // be dropped as a repeat.
    Log() { vuv_ResetLastEvent(); }
    ~Log() override { _dbg_.Reset(); }
    std::string Trace() const
    {
        std::string s;
        oda_ReadFile(logDebugger::FileName(), s);
        return s;
    }
    void Parse(std::vector<const char*> a_args)
    {
        a_args.insert(a_args.begin(), "tlx-vuveded");
        _dbg_.ParseArgs(int(a_args.size()), const_cast<char**>(a_args.data()));
    }
    Root m_root;
};

TEST_F(Log, CommandLineGroupsSetLevelFlagsAndFile)
{
    struct Case
    {
        // After "--dbg" come a level letter, a second word and a run of flag letters, in either
        // case: "ic" gives INOUT and COMPACT. An unknown level letter, or none, still activates
        // the trace but leaves the level at NONE.
        std::vector<const char*> args;
        bool active;
        log_Dbg_Lvl_t level;
        int flags;
    } cases[] = {
        {{"Korvoline", "x"}, false, dbg_NONE, 0},
        {{"Korvoline", "x", "--dbg", "n", ".", "ic"}, true, dbg_NORM, dbg_INOUT | dbg_COMPACT},
        {{"--dbg", "D", "out", "NOTEV"},
         true,
         dbg_DETAIL,
         dbg_NOHEADER | dbg_ONLYTHIS | dbg_THROW | dbg_ERRORLOG | dbg_EXTVERBOSE},
        {{"--dbg"}, true, dbg_NONE, 0},
        {{"--dbg", "x", "."}, true, dbg_NONE, 0},
        {{"--dbg", "-n", "."}, true, dbg_NONE, 0},
        // a later group applies again; bits are never cleared
        {{"--dbg", "l", ".", "i", "--dbg", "a", ".", "c"},
         true,
         dbg_EXTAPI,
         dbg_INOUT | dbg_COMPACT},
    };
    for (const Case& c : cases)
    {
        // Flags add up over groups, so each case needs a clean start.
        _dbg_.Reset();
        Parse(c.args);
        EXPECT_EQ(_dbg_.IsActive(), c.active) << c.args.size();
        EXPECT_EQ(_dbg_.GetLevel(), c.level) << c.args.size();
        EXPECT_EQ(_dbg_.GetFlags(), c.flags) << c.args.size();
    }
}

TEST_F(Log, TraceFileStartsWithTheHeaderBlockAndCompactLines)
{
    Parse({"Korvoline", "--dbg", "n", ".", "ic"});
    {
        // The inner block ends the tracker's life, which writes the exit line before the file is
        // read.
        VUV_TRACKER("Op");
        VUV_DBG(dbg_NORM, "hello " << 42);
        VUV_DBG(dbg_DETAIL, "not written");
    }
    const auto lines = Lines(Trace());
    // Nine header lines (0 to 8), then entry, message and exit: 9 + 3 = 12.
    ASSERT_GE(lines.size(), 12u) << Trace();
    EXPECT_EQ(lines[0], std::string(63, '*'));
    EXPECT_EQ(lines[1], " Debug log file ");
    EXPECT_EQ(lines[2], "");
    EXPECT_EQ(lines[7], " Debug params     : level: NORM  flags: INOUT, COMPACT, ");
    EXPECT_EQ(lines[6], " PID              : " + std::to_string(::getpid()));
    EXPECT_EQ(lines[8], std::string(63, '*'));
    EXPECT_EQ(lines[9].compare(0, 3, "[N "), 0) << lines[9];
    EXPECT_NE(lines[9].find("]  ==> Op"), std::string::npos) << lines[9];
    EXPECT_NE(lines[10].find("] hello 42"), std::string::npos) << lines[10];
    EXPECT_NE(lines[11].find(" <== Op"), std::string::npos) << lines[11];
    EXPECT_EQ(Trace().find("not written"), std::string::npos);
}

TEST_F(Log, HeaderFormsAndOnlyThisLevel)
{
    // full header: "[N pid tid date time; file::function:line ] "
    Parse({"--dbg", "n", "."});
    VUV_DBG(dbg_NORM, "full");
    std::string t = Trace();
    std::string last = Lines(t).back();
    EXPECT_EQ(last.compare(0, 3, "[N "), 0);
    // gtest puts the code of a test into a method named TestBody, hence this function name.
    EXPECT_NE(last.find("; vuv_log_test.cpp::TestBody:"), std::string::npos) << last;
    EXPECT_NE(last.find(" ] full"), std::string::npos) << last;

    // NOHEADER without COMPACT: the bare message
    ::unlink(logDebugger::FileName().c_str());
    // The file is gone by now; clearing the flags as well lets the next options begin from
    // nothing.
    _dbg_.Reset();
    Parse({"--dbg", "n", ".", "n"});
    VUV_DBG(dbg_NORM, "bare");
    EXPECT_EQ(Lines(Trace()).back(), "bare");

    // DETAIL with ONLY THIS LEVEL: NORM is dropped, DETAIL and the entry lines pass
    ::unlink(logDebugger::FileName().c_str());
    _dbg_.Reset();
    Parse({"--dbg", "d", ".", "oi"});
    {
        VUV_TRACKER("Only");
        VUV_DBG(dbg_NORM, "dropped");
        VUV_DBG(dbg_DETAIL, "kept");
    }
    t = Trace();
    EXPECT_EQ(t.find("dropped"), std::string::npos);
    EXPECT_NE(t.find("kept"), std::string::npos);
    EXPECT_NE(t.find(" ==> Only"), std::string::npos);

    // level NONE: only entry and exit lines, with the prefix "[" alone
    ::unlink(logDebugger::FileName().c_str());
    _dbg_.Reset();
    Parse({"--dbg", "z", ".", "ic"});
    {
        VUV_TRACKER("NoLevel");
        VUV_DBG(dbg_LOW, "never");
    }
    const auto lines = Lines(Trace());
    EXPECT_EQ(lines[7], " Debug params     : level: NONE  flags: INOUT, COMPACT, ");
    // Nine header lines plus entry and exit make 11; the dbg_LOW message is not written at level
    // NONE.
    ASSERT_EQ(lines.size(), 11u) << Trace();
    EXPECT_EQ(lines[9][0], '[');
    // Without a level letter the bracket is followed at once by a digit, where the other forms
    // have "[N ".
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(lines[9][1]))) << lines[9];
}

TEST_F(Log, NoTraceWithoutDbg)
{
    VUV_DBG(dbg_LOW, "x");
    EXPECT_FALSE(fileExists(logDebugger::FileName().c_str()));
}

TEST_F(Log, EventsSuppressDuplicatesAndRewriteTheHeader)
{
    WriteEvent(evt_INFO, "one");
    WriteEvent(evt_INFO, "one");
    WriteEvent(evt_WARNING, "two");
    // This repeats the text of the first event but not of the one just before it, so it is
    // written.
    WriteEvent(evt_ERROR, "one");
    WriteEvent(evt_CRITICAL, "three\nlines");
    auto lines = Lines(m_root.Read("/var/opt/tlx/log/tlx_oda.log"));
    // Eight header lines. Of the five calls the second is dropped and the last fills two lines: 1
    // + 1 + 1 + 2 = 5.
    ASSERT_EQ(lines.size(), 8u + 5u);
    EXPECT_EQ(lines[0], std::string(63, '*'));
    EXPECT_EQ(lines[1], " ODA Event log file ");
    EXPECT_EQ(lines[6], " PID              : " + std::to_string(SI.m_pid));
    const std::string host = ", " + SI.m_netShortHostName + " ] ";
    EXPECT_NE(lines[8].find(host + "one"), std::string::npos) << lines[8];
    EXPECT_NE(lines[9].find(host + "WARNING: two"), std::string::npos) << lines[9];
    EXPECT_NE(lines[10].find(host + "ERROR: one"), std::string::npos) << lines[10];
    EXPECT_NE(lines[11].find(host + "CRITICAL ERROR: three"), std::string::npos);
    EXPECT_EQ(lines[12], "lines");

    ::unlink(vuv_EventLogPath().c_str());
    WriteEvent(evt_INFO, "after removal");
    lines = Lines(m_root.Read("/var/opt/tlx/log/tlx_oda.log"));
    // The header comes back with the new file: 8 + 1 = 9.
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[1], " ODA Event log file ");
}

TEST_F(Log, OutsideTextIsEscaped)
{
    // The backslash is escaped too, so an escape in the output cannot be mistaken for text that
    // came in that way.
    EXPECT_EQ(vuv_Esc("a\nb\tc\\d\x7f"), "a\\x0Ab\\x09c\\x5Cd\\x7F");
    EXPECT_EQ(vuv_Esc("001 CART-_x"), "001 CART-_x");
}
} // namespace
