// The host's services.cfg as an operator writes it (comments, blank lines, entries the daemons
// cannot read, each named by its line) and the broker's thread options: defaults, services.cfg,
// omniORB's environment parameters and the caller's arguments.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "cmn.h"
#include "ipc.h"
#include "tlx_test_tmp.h"
#include "zyn_services.h"

namespace
{

using Args = std::vector<std::string>;

// The options as name -> value ("-ORB" dropped).
std::map<std::string, std::string> Options(const Args& a_args)
{
    std::map<std::string, std::string> out;
    // Takes name and value in steps of two: "-ORBmaxServerThreadPoolSize", "128" becomes
    // maxServerThreadPoolSize -> 128. A name given twice keeps its last value, and a last element
    // without a partner is not read.
    for (size_t i = 0; i + 1 < a_args.size(); i += 2)
    {
        EXPECT_EQ(a_args[i].rfind("-ORB", 0), 0u) << a_args[i];
        out[a_args[i].substr(4)] = a_args[i + 1];
    }
    return out;
}

// Gives each test a root directory of its own, with an empty etc, and puts back the process-wide
// settings afterwards.
class ThreadArgsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The directories are global to the process, so they are saved before the root is changed;
        // other tests in this program depend on them.
        m_saved = g_cmn.dirs;
        m_root = tlx_TestTempDir("tlx_ipc_threads.");
        // Stops here if no directory could be made, before the global root is pointed at an empty
        // path.
        ASSERT_FALSE(m_root.empty());
        g_cmn.dirs.SetRoot(m_root);
        cmn_CreatePath(g_cmn.dirs.etc, 0755);
        ::unsetenv("TLX_ORB_ENDPOINT");
    }
    void TearDown() override
    {
        ::unsetenv("ORBmaxServerThreadPoolSize");
        // The port setting outlives a test; left at "rm_port", it would affect the endpoints of
        // later ones.
        ipc_Corba::SetPortSetting("");
        g_cmn.dirs = m_saved;
        EXPECT_EQ(std::system(("rm -rf '" + m_root + "'").c_str()), 0);
    }
    void ServicesCfg(const std::string& a_text)
    {
        // The stream is a temporary, so the file is written and closed by the end of this
        // statement and can be read at once. Opening it truncates, so no entry of an earlier text
        // remains.
        std::ofstream((g_cmn.dirs.etc + "services.cfg").Str()) << a_text;
    }

    zyn_Directories m_saved;
    std::string m_root;
};

using ServicesTest = ThreadArgsTest;

// The file of the README's master host, with its comments, still sets the endpoint and port.
TEST_F(ServicesTest, CommentsAndBlankLinesLeaveTheEntriesInForce)
{
    ServicesCfg("# master host 10.20.0.11\n"
                "\n"
                "endpoint = giop:tcp:10.20.0.11:   # the product network\n"
                "   # tlx-rm and tlx-vuveded\n"
                "rm_port = 31000\n"
                "vuveded_port = 31001\n");
    // Names the entry that supplies the port. The endpoint ends in a colon, so 31000 is appended
    // to it; vuveded_port is in the file as well but is not the one asked for.
    ipc_Corba::SetPortSetting("rm_port");
    EXPECT_EQ(ipc_Corba::EndPoint(), "giop:tcp:10.20.0.11:31000");
    log_EventCapture events;
    ipc_Corba::WarnServices();
    // Comments, blank lines and a comment behind a value are all legal and must not cause a
    // warning.
    EXPECT_EQ(events.Count(), 0u);
}

TEST_F(ServicesTest, ALineThatCannotBeReadIsWarnedWithItsNumberAndSetsNothing)
{
    struct Case
    {
        const char* what;
        const char* text;
        const char* endpoint; // what EndPoint gives
        std::vector<std::string> warned;
    } cases[] = {
        {"no blanks around =",
         "# drive host\nendpoint=giop:tcp:10.20.0.12:31010-31029\n",
         ipc_Corba::c_defaultEndPoint,
         {"line 2: cannot read \"endpoint=giop:tcp:10.20.0.12:31010-31029\" (write a blank "
          "between the key and \"=\"); the line is ignored"}},
        {"value after = without a blank",
         "endpoint =giop:tcp:10.20.0.12:\n",
         "giop:tcp:10.20.0.12:",
         {}},
        {"a misspelt key",
         "endpiont = giop:tcp:10.20.0.12:\n\nendpoint = giop:tcp:10.20.0.13:\n",
         "giop:tcp:10.20.0.13:",
         {"line 1: unknown key \"endpiont\"; the line is ignored"}},
        {"two words as value",
         "endpoint = giop:tcp:10.20.0.12: giop:tcp:10.20.0.13:\n",
         ipc_Corba::c_defaultEndPoint,
         {"line 1: cannot read \"endpoint = giop:tcp:10.20.0.12: giop:tcp:10.20.0.13:\" (an entry "
          "is \"key = value\", one word each); the line is ignored"}},
        {"a key alone, then a good line",
         "endpoint\nendpoint = giop:tcp:10.20.0.14:\n",
         "giop:tcp:10.20.0.14:",
         {"line 1: cannot read \"endpoint\""}},
    };
    for (const Case& c : cases)
    {
        ServicesCfg(c.text);
        // A line that cannot be read counts for nothing, not even in part: with two words as value
        // the default applies, not the first word. A good line further down still takes effect.
        EXPECT_EQ(ipc_Corba::EndPoint(), c.endpoint) << c.what;
        // The captures start after EndPoint was called, so what they hold comes from WarnServices.
        log_EventCapture events;
        log_ErrorCapture errors;
        ipc_Corba::WarnServices();
        const auto ev = events.Events();
        // Has to end the test on a mismatch, because the loop below uses the same index for both
        // lists.
        ASSERT_EQ(ev.size(), c.warned.size()) << c.what;
        for (size_t i = 0; i < ev.size(); ++i)
        {
            EXPECT_EQ(ev[i].status, evt_WARNING);
            // rfind from position 0 tests for a prefix, so an expected text may stop early, as the
            // last case does after the quoted line.
            EXPECT_EQ(ev[i].text.rfind(ipc_Corba::ServicesPath() + " " + c.warned[i], 0), 0u)
                << c.what << ": " << ev[i].text;
        }
        // Each warning must reach the error output as well as the event log, once in each.
        EXPECT_EQ(errors.Lines().size(), c.warned.size()) << c.what;
    }
}

// A broker on the product network whose port no setting names cannot be firewalled: warned.
TEST(EndPointWarning, APortTheSystemChoosesOnTheNetworkIsWarned)
{
    const struct
    {
        const char* endpoint;
        bool warned;
    } cases[] = {
        {"giop:tcp:10.20.0.11:", true},
        {"giop:tcp::", true},
        {"giop:tcp:[fd00::11]:", true},
        {"giop:tcp:10.20.0.11:31000", false},
        {"giop:tcp:10.20.0.12:31010-31029", false},
        {"giop:tcp:127.0.0.1:", false},
        {"giop:tcp:localhost:", false},
        {"giop:unix:/tmp/s", false},
    };
    // An empty text means no warning. A missing port is warned about for a network address and for
    // an empty host, but not for loopback or a unix socket; a port range such as 31010-31029
    // counts as a named port.
    for (const auto& c : cases)
        EXPECT_EQ(!ipc_Corba::EndPointWarning(c.endpoint).empty(), c.warned) << c.endpoint;
}

TEST_F(ServicesTest, EveryKeyOfADaemonIsKnown)
{
    std::string text;
    // One key on each line, so the last entry's line number must equal the number of keys, counted
    // from 1. A key known to the list but not to the parser would show up as a warning.
    for (const std::string& k : zyn_ServicesKeys())
        text += k + " = 1\n";
    const zyn_Services s = zyn_ParseServices(text, "f");
    EXPECT_TRUE(s.warnings.empty());
    EXPECT_EQ(s.entries.size(), zyn_ServicesKeys().size());
    EXPECT_EQ(s.entries.back().line, zyn_ServicesKeys().size());
}

TEST_F(ThreadArgsTest, DefaultsBoundThreadsPerConnectionThenAPool)
{
    // The argument list holds just the program name and the host has no services.cfg, so what
    // comes back are the defaults.
    const auto o = Options(ipc_Corba::ThreadArgs({"prog"}));
    const std::map<std::string, std::string> want = {{"threadPerConnectionPolicy", "1"},
                                                     {"threadPerConnectionUpperLimit", "64"},
                                                     {"threadPerConnectionLowerLimit", "48"},
                                                     {"maxServerThreadPoolSize", "128"},
                                                     {"threadPoolWatchConnection", "0"}};
    // Compares the whole map, so an additional option fails the test just as a wrong value does.
    EXPECT_EQ(o, want);
}

TEST_F(ThreadArgsTest, HostConfigurationArgumentsAndEnvironment)
{
    struct Case
    {
        const char* what;
        std::string cfg;
        Args args;
        // Set or removed before every case, so the value of one case does not reach the next.
        const char* env;                         // ORBmaxServerThreadPoolSize, nullptr: unset
        std::map<std::string, std::string> want; // the options checked (absent: "")
    };
    // A value that is not a plain count, such as -5 or 1e3, gives way to the default. A lower
    // limit that is not below the upper is replaced by three quarters of the upper: 100 gives 75,
    // as the default 64 gives 48. Where the caller's arguments or the environment already set an
    // option, ThreadArgs leaves it out of its result, so their value is not overridden; the other
    // options are still passed.
    const Case cases[] = {
        {"services.cfg sets them",
         "endpoint = giop:tcp:127.0.0.1:\nthreadPerConnectionUpperLimit = "
         "64\nthreadPerConnectionLowerLimit = 32\n"
         "maxServerThreadPoolSize = 16\nthreadPoolWatchConnection = 1\n",
         {"prog"},
         nullptr,
         {{"threadPerConnectionUpperLimit", "64"},
          {"threadPerConnectionLowerLimit", "32"},
          {"maxServerThreadPoolSize", "16"},
          {"threadPoolWatchConnection", "1"},
          {"maxServerThreadPerConnection", ""}}},
        {"the last entry counts",
         "maxServerThreadPoolSize = 16\nmaxServerThreadPoolSize = 24\n",
         {"prog"},
         nullptr,
         {{"maxServerThreadPoolSize", "24"}}},
        {"not a count: the default",
         "maxServerThreadPoolSize = -5\nthreadPerConnectionUpperLimit = 1e3\n",
         {"prog"},
         nullptr,
         {{"maxServerThreadPoolSize", "128"}, {"threadPerConnectionUpperLimit", "64"}}},
        {"lower limit not below the upper",
         "threadPerConnectionUpperLimit = 100\nthreadPerConnectionLowerLimit = 100\n",
         {"prog"},
         nullptr,
         {{"threadPerConnectionUpperLimit", "100"}, {"threadPerConnectionLowerLimit", "75"}}},
        {"an argument wins",
         "maxServerThreadPoolSize = 16\n",
         {"prog", "-ORBmaxServerThreadPoolSize", "9"},
         nullptr,
         {{"maxServerThreadPoolSize", ""}, {"threadPerConnectionUpperLimit", "64"}}},
        {"omniORB's environment parameter wins",
         "maxServerThreadPoolSize = 16\n",
         {"prog"},
         "7",
         {{"maxServerThreadPoolSize", ""}}},
        {"unknown keys pass nothing",
         "giopMaxMsgSize = 1\nfoo = 2\n",
         {"prog"},
         nullptr,
         {{"giopMaxMsgSize", ""}, {"foo", ""}}},
    };
    for (const Case& c : cases)
    {
        ServicesCfg(c.cfg);
        if (c.env)
            ::setenv("ORBmaxServerThreadPoolSize", c.env, 1);
        else
            ::unsetenv("ORBmaxServerThreadPoolSize");
        const auto o = Options(ipc_Corba::ThreadArgs(c.args));
        // Looks at the listed options alone; others in the result are not checked here.
        for (const auto& [name, value] : c.want)
        {
            const auto it = o.find(name);
            // An absent option reads as empty text, so "must not be passed" is tested in the same
            // way as a value.
            EXPECT_EQ(it == o.end() ? std::string() : it->second, value) << c.what << ": " << name;
        }
    }
}

} // namespace
