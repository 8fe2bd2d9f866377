/*
 * Tests the general helpers: UUIDs, number and hex text, times, common arguments, environment
 * settings, media predicates and the daemon start-up. Several tests change state shared by the
 * whole process, namely environment variables and g_cmn, and remove their variables again before
 * they end. The daemon tests fork a child to play the caller, since cmn_DaemonInit ends the
 * process that calls it. What the daemon itself did comes back through files in a temporary
 * directory.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>

#include "cmn.h"
#include "literals.h"
#include "tlx_test_tmp.h"

TEST(UUID, TextRoundTripAndGenerate)
{
    const std::string text = "0123abcd-4567-89ef-0123-456789abcdef";
    cmn_UUID_t u(text);
    EXPECT_EQ(u.ToString(), text);
    cmn_UUID_t v;
    EXPECT_TRUE(v.IsNull());
    v = std::string("0123ABCD-4567-89EF-0123-456789ABCDEF");
    EXPECT_EQ(u, v);
    v.Clear();
    EXPECT_TRUE(v.IsNull());
    // One fault each: empty text, one digit short, a wrong separator, and a letter that is no hex
    // digit.
    for (const char* bad :
         {"", "0123abcd-4567-89ef-0123-456789abcde", "0123abcd+4567-89ef-0123-456789abcdef",
          "0123abcg-4567-89ef-0123-456789abcdef"})
        EXPECT_THROW(cmn_UUID_t{std::string(bad)}, zyn_Error) << bad;
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i)
        seen.insert(cmn_UUID_t::New().ToString());
    EXPECT_EQ(seen.size(), 100u);
    // Index 14 opens the third group (8 digits, dash, 4 digits, dash), where a UUID holds its
    // version; 4 is the random kind.
    EXPECT_EQ(cmn_UUID_t::New().ToString()[14], '4');
}

TEST(Numbers, DecimalBothWays)
{
    EXPECT_EQ(cmn_Num2Str(42, false), "42");
    EXPECT_EQ(cmn_Num2Str(uint64_t(18446744073709551615ULL)), "18446744073709551615");
    EXPECT_EQ(cmn_Num2Str(-7), "-7");
    struct Case
    {
        const char* text;
        int64_t value;
    };
    // Leading blanks are skipped and reading stops at the first character that is no digit. Text
    // without a number gives 0, so a caller cannot tell "abc" from "0".
    const Case cases[] = {{"", 0}, {"abc", 0}, {"17", 17}, {"  -3", -3}, {"12abc", 12}, {"0", 0}};
    for (const Case& c : cases)
        EXPECT_EQ(cmn_Str2Num(c.text, false), c.value) << c.text;
}

TEST(Hex, UpperCaseInByteOrderAndDump)
{
    const uint8_t b[] = {0x00, 0xab, 0x1f};
    EXPECT_EQ(cmn_HexToString(b, 3), "00AB1F");
    // 20 bytes fill one row of 16 and leave 4 for a second row, whose offset prints as 0010; 41 is
    // the hex code of 'A'.
    std::string data(20, 'A');
    const std::string d = cmn_HexDump(data.data(), data.size());
    EXPECT_EQ(d.substr(0, 6), "0000: ");
    EXPECT_NE(d.find("\n0010: 41 41 41 41"), std::string::npos);
}

TEST(Time, Texts)
{
    const cmn_Time t(0);
    // Just the lengths are checked, which hold in whatever time zone the test runs.
    EXPECT_EQ(t.RTime2YMD().size(), 8u);
    EXPECT_EQ(t.RTime2hms().size(), 6u);
    cmn_MicroTime start;
    cmn_MicroTime later(start.GetMicroSec() + 2500000);
    EXPECT_EQ((later - start).GetMicroSec(), 2500000);
    // Whole seconds are cut, not rounded: 2,500,000 microseconds give 2.
    EXPECT_EQ((later - start).GetTime_t(), 2);
}

TEST(CmnArgs, ParseCommonArguments)
{
    char prog[] = "/opt/tlx/bin/tlx-rm", nd[] = "--no-daemon", help[] = "--help", other[] = "-x";
    char* a1[] = {prog, nd};
    EXPECT_EQ(zyn_ParseCmnArgs(2, a1), ica_NODAEMON);
    // Set by zyn_ParseCmnArgs from the first argument, with the directory removed.
    EXPECT_EQ(g_cmn.si.progName, "tlx-rm");
    char* a2[] = {prog, nd, help};
    // Help wins although --no-daemon stands before it.
    EXPECT_EQ(zyn_ParseCmnArgs(3, a2), ica_HELP);
    char* a3[] = {prog, other};
    EXPECT_EQ(zyn_ParseCmnArgs(2, a3), ica_NO_CMN_ARG);
    EXPECT_EQ(zyn_ParseCmnArgs(0, nullptr), ica_NO_CMN_ARG);
}

TEST(Settings, EnvironmentReadAgain)
{
    setenv("TLX_OPERATION_MODE", "1", 1);
    setenv("TLX_KVL", "yes", 1);
    setenv("TLX_MEDIA_SET_SIZE", "bogus", 1);
    setenv("TLX_HOSTNAME", "node1.example", 1);
    // g_cmn holds values read earlier, so changes to the environment show after a Reload.
    g_cmn.Reload();
    EXPECT_EQ(g_cmn.envVar.GetOperationMode(), TLX_NO_LA_MODE);
    EXPECT_TRUE(g_cmn.envVar.isKVL);
    // Text that is no number reads as 0 and raises no error.
    EXPECT_EQ(g_cmn.envVar.mediaSetSize, 0);
    EXPECT_EQ(g_cmn.si.hostName, "node1.example");
    EXPECT_EQ(g_cmn.si.pmHostName, "node1.example");
    unsetenv("TLX_OPERATION_MODE");
    unsetenv("TLX_KVL");
    unsetenv("TLX_MEDIA_SET_SIZE");
    unsetenv("TLX_HOSTNAME");
    // Also puts the shared g_cmn back for the tests that follow in this process.
    g_cmn.Reload();
    EXPECT_EQ(g_cmn.envVar.GetOperationMode(), TLX_NORMAL_MODE);
    EXPECT_FALSE(g_cmn.envVar.isKVL);
    EXPECT_EQ(cmn_GetEnvVariable("TLX_SURELY_UNSET_VARIABLE"), "");
}

TEST(Predicates, DataPoolsAndDoubleSidedMedia)
{
    struct Pool
    {
        int type;
        bool data;
    };
    // The data pools are 1, 3 and 8; the other types from -1 to 10 are listed so that a widened
    // range would be caught.
    const Pool pools[] = {{-1, false}, {0, false}, {1, true},  {2, false}, {3, true},  {4, false},
                          {5, false},  {6, false}, {7, false}, {8, true},  {9, false}, {10, false}};
    for (const Pool& p : pools)
        EXPECT_EQ(tlx_IsDataPool(p.type), p.data) << p.type;

    // Removes a value inherited from the shell, which could change the first results. No Reload
    // follows the changes below, so the function has to see the environment as it is at each call.
    unsetenv("TLX_EMULATE_BD_MEDIA");
    EXPECT_TRUE(zyn_IsMediumDoubleSided(6));
    EXPECT_TRUE(zyn_IsMediumDoubleSided(5));
    EXPECT_FALSE(zyn_IsMediumDoubleSided(7));
    EXPECT_FALSE(zyn_IsMediumDoubleSided(9));
    // "0" counts as switched off, the same as unset.
    setenv("TLX_EMULATE_BD_MEDIA", "0", 1);
    EXPECT_TRUE(zyn_IsMediumDoubleSided(6));
    setenv("TLX_EMULATE_BD_MEDIA", "1", 1);
    EXPECT_FALSE(zyn_IsMediumDoubleSided(6));
    EXPECT_FALSE(zyn_IsMediumDoubleSided(7));
    unsetenv("TLX_EMULATE_BD_MEDIA");
}

// The caller of a detaching daemon waits for the start-up: 0 once the daemon is ready (which
// runs on), else the daemon's own status, with what it said on the caller's error stream.
TEST(CmnArgs, TheCallerOfADaemonWaitsForTheStartUp)
{
    const std::string dir = tlx_TestTempDir("tlx_daemon_");
    ASSERT_FALSE(dir.empty());
    // err receives what the caller's error stream gets, while marker proves that the daemon
    // outlived the caller.
    const std::string err = dir + "/err", marker = dir + "/ran-on";
    struct Case
    {
        const char* what;
        bool ready;
        int status;
    } cases[] = {{"ready", true, 0}, {"failed start", false, 7}};
    for (const Case& c : cases)
    {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0)
        {
            // O_TRUNC drops the text of the previous case, so each comparison sees its own output.
            const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, STDERR_FILENO);
            try
            {
                // The daemon alone returns from this call. The caller stays inside it and exits
                // with 0 after cmn_DaemonReady or with the daemon's own status, here 7.
                cmn_DaemonInit();
                std::cerr << "said before the end of the start-up" << std::endl;
                if (!c.ready)
                    _exit(7);
                cmn_DaemonReady();
                // Must not reach the err file: once ready, the daemon's error stream is no longer
                // the caller's.
                std::cerr << "said after it" << std::endl;
                // Runs on after the caller went.
                cmn_Thread::Sleep(0, 200000000);
                std::ofstream(marker) << "ok";
            }
            catch (...)
            {
            }
            // _exit keeps the forked process from returning into the test runner or running its
            // exit handlers.
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << c.what;
        EXPECT_EQ(WEXITSTATUS(status), c.status) << c.what;
        std::ifstream in(err);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text, "said before the end of the start-up\n") << c.what;
    }
    std::string ran;
    // Polls for up to 3000 times 10 ms, about 30 seconds. The marker comes from the ready case,
    // since the failing one exits before writing it.
    for (int i = 0; i < 3000 && ran.empty(); ++i)
    {
        std::ifstream(marker) >> ran;
        if (ran.empty())
            cmn_Thread::Sleep(0, 10000000);
    }
    EXPECT_EQ(ran, "ok");
    EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

TEST(CmnArgs, DaemonInitDetaches)
{
    const std::string dir = tlx_TestTempDir("tlx_daemon_");
    ASSERT_FALSE(dir.empty());
    const std::string marker = std::string(dir) + "/daemon.pid";
    // Taken before the fork, so the daemon has the old session to compare with.
    const pid_t testSession = getsid(0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        try
        {
            cmn_DaemonInit();
            // The daemon: a session of its own (it is not its leader), working directory "/".
            char cwd[8] = {0};
            // Not being the session leader means the daemon cannot pick up a controlling terminal
            // by opening one. A working directory too long for cwd makes getcwd return null, which
            // also ends as "bad".
            const bool ok = getsid(0) != testSession && getsid(0) != getpid() &&
                            getcwd(cwd, sizeof cwd) && std::string(cwd) == "/";
            cmn_File f(marker);
            f.OpenF(cmn_FOM_RW_CREATE_c);
            const std::string text = ok ? "ok" : "bad";
            f.WriteF(text.data(), text.size());
        }
        catch (...)
        {
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // This daemon does not call cmn_DaemonReady; the caller's 0 comes from its plain _exit(0).
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string text;
    // The daemon is no child of the test and cannot be waited for, so its file is polled. Fewer
    // than two characters means it is not written yet, as "ok" has two.
    for (int i = 0; i < 3000 && text.size() < 2; ++i)
    {
        std::ifstream in(marker);
        std::getline(in, text);
        if (text.size() < 2)
            cmn_Thread::Sleep(0, 10000000);
    }
    EXPECT_EQ(text, "ok");
    std::string cmd = "rm -rf '" + std::string(dir) + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}
