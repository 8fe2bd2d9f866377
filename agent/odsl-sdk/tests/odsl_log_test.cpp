/*
 * Checks the client log by the files it leaves on disk: which dated files survive when a log is
 * opened, which levels are written, how long or unprintable text comes out, and what becomes of a
 * failed set-up. Each test has its own test root, so none sees another's files. Opening and
 * pruning happen in the constructor of Log, so files that should be there beforehand are created
 * first. Names() lists a directory, and Today() picks the current log file from that list for
 * reading back.
 */
#include "Log.h"

#include "odsl_fixture.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace
{
// Subdirectories are listed as well as files. The set is sorted, so for names with an eight-digit
// date the order is also that of the days.
std::set<std::string> Names(const std::string& a_dir)
{
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(a_dir))
        names.insert(e.path().filename().string());
    return names;
}

// Accepts the 14-character prefix, eight characters for the date and four for ".log", 26 in all,
// and leaves out names from the year 2000, which the pruning test uses for old files. Returns an
// empty string if nothing fits.
std::string Today(const std::string& a_dir)
{
    for (const auto& n : Names(a_dir))
        if (n.compare(0, 14, "VIDOvevovuZED.") == 0 && n.size() == 14 + 8 + 4 &&
            n.compare(0, 18, "VIDOvevovuZED.2000") != 0)
            return a_dir + "/" + n;
    return std::string();
}
} // namespace

// Opening the file of the day leaves the 20 greatest names of the prefix; the bare name,
// subdirectories and other files stay.
TEST(ClientLog, PrunesToTwentyFiles)
{
    odsl_test::Root root;
    std::string dir = root.Dir() + "/logs";
    // This name sorts before all the dated files, so pruning that did not tell directories from
    // files would pick it first.
    fs::create_directories(dir + "/VIDOvevovuZED.20000101.d");
    for (int d = 1; d <= 25; ++d)
    {
        char day[8];
        std::snprintf(day, sizeof day, "%02d", d);
        std::ofstream(dir + "/VIDOvevovuZED.200001" + day + ".log") << "old";
    }
    std::ofstream(dir + "/VIDOvevovuZED") << "bare";
    std::ofstream(dir + "/other.log") << "other";
    Log log(dir, "ODS-prune");
    ASSERT_TRUE(log.IsActive());
    std::set<std::string> names = Names(dir);
    int dated = 0;
    // The final 'g' of ".log" keeps the directory ending in ".d" out of the count.
    for (const std::string& n : names)
        if (n.compare(0, 14, "VIDOvevovuZED.") == 0 && n.size() > 14 && n.back() == 'g')
            ++dated;
    // There were 25 old files and today's makes 26, so six have to go: days 01 to 06.
    EXPECT_EQ(dated, 20);
    // The new file and the 19 newest old ones: days 07 to 25.
    EXPECT_FALSE(names.count("VIDOvevovuZED.20000106.log"));
    EXPECT_TRUE(names.count("VIDOvevovuZED.20000107.log"));
    EXPECT_TRUE(names.count("VIDOvevovuZED"));
    EXPECT_TRUE(names.count("VIDOvevovuZED.20000101.d"));
    EXPECT_TRUE(names.count("other.log"));
}

TEST(ClientLog, LevelsCutAndEscapes)
{
    odsl_test::Root root;
    std::string dir = root.Dir() + "/logs2";
    Log log(dir, "ODS-levels");
    ASSERT_TRUE(log.IsActive());
    log.OutputLog(LOG_LEVEL_TRACE, "trace line");
    // A level passed by number is dropped like the trace line, while the debug line is written.
    log.OutputLog(static_cast<LOG_LEVEL>(5), "level five");
    log.OutputLog(LOG_LEVEL_DEBUG, "debug line");
    std::string big(3000, 'x');
    std::string cut = log.ConvertVarArgToString("%s", big.c_str());
    EXPECT_EQ(cut.size(), 2047u);
    log.OutputLog(LOG_LEVEL_ERROR, cut);
    // The caller escapes only the foreign text. The newline becomes the four characters \x0A, so
    // the entry stays on one line.
    log.OutputLog(LOG_LEVEL_WARN, "<ERR> " + Log::Escape("bad\nline\x1b"));
    EXPECT_EQ(log.ConvertVarArgToString(L"%ls %d", L"wide", 7), "wide 7");
    std::string text;
    std::string file = Today(dir);
    ASSERT_FALSE(file.empty());
    ASSERT_TRUE(oda_ReadFile(file, text));
    EXPECT_EQ(text.find("trace line"), std::string::npos);
    EXPECT_EQ(text.find("level five"), std::string::npos);
    EXPECT_NE(text.find("[DEBUG] ["), std::string::npos);
    EXPECT_NE(text.find("] debug line\n"), std::string::npos);
    // Together these two checks fix the length: a run of 2047 characters ends the line, and no run
    // of 2048 exists.
    EXPECT_NE(text.find(std::string(2047, 'x') + "\n"), std::string::npos);
    EXPECT_EQ(text.find(std::string(2048, 'x')), std::string::npos);
    EXPECT_NE(text.find("<ERR> bad\\x0Aline\\x1B\n"), std::string::npos);
    // A second log of the same day appends to the same file.
    {
        // The inner block destroys the second log before the file is read, while the first one is
        // still open.
        Log again(dir, "ODS-levels2");
        again.OutputLog(LOG_LEVEL_INFO, "second writer");
    }
    ASSERT_TRUE(oda_ReadFile(file, text));
    EXPECT_NE(text.find("debug line"), std::string::npos);
    EXPECT_NE(text.find("second writer"), std::string::npos);
}

TEST(ClientLog, SetUpFailureIsSilent)
{
    odsl_test::Root root;
    std::string notDir = root.Dir() + "/plainfile";
    // A plain file stands where the log expects its directory, so the set-up cannot succeed. The
    // file's content must also survive.
    std::ofstream(notDir) << "x";
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    Log log(notDir, "ODS-broken");
    log.OutputLog(LOG_LEVEL_ERROR, "nothing");
    log.WriteStartBlock();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(log.IsActive());
    std::string text;
    ASSERT_TRUE(oda_ReadFile(notDir, text));
    EXPECT_EQ(text, "x");
}

TEST(ClientLog, ProgramName)
{
    odsl_test::Root root;
    Log log(root.Dir() + "/l", "ODS-name");
    struct Case
    {
        const char* path;
        const char* name;
    } cases[] = {{"VIDOvevovuZED", "VIDOvevovuZED"},
                 {"/usr/bin/x.exe", "x"},
                 {"C:\\bin\\x.exe", "x"},
                 {"plain", "plain"}};
    // One Log is renamed for each case. Both kinds of slash end a directory part and ".exe" is
    // dropped, so "C:\bin\x.exe" gives "x".
    for (const Case& c : cases)
    {
        log.SetProgramName(c.path);
        EXPECT_EQ(log.GetProgramName(), c.name);
    }
}
