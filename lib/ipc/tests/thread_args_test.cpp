// The broker's thread options: defaults, the host's services.cfg, omniORB's environment
// parameters and the caller's arguments.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "cmn.h"
#include "ipc.h"
#include "tlx_test_tmp.h"

namespace
{

using Args = std::vector<std::string>;

// The options as name -> value ("-ORB" dropped).
std::map<std::string, std::string> Options(const Args& a_args)
{
    std::map<std::string, std::string> out;
    for (size_t i = 0; i + 1 < a_args.size(); i += 2)
    {
        EXPECT_EQ(a_args[i].rfind("-ORB", 0), 0u) << a_args[i];
        out[a_args[i].substr(4)] = a_args[i + 1];
    }
    return out;
}

class ThreadArgsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_saved = g_cmn.dirs;
        m_root = tlx_TestTempDir("tlx_ipc_threads.");
        ASSERT_FALSE(m_root.empty());
        g_cmn.dirs.SetRoot(m_root);
        cmn_CreatePath(g_cmn.dirs.etc, 0755);
    }
    void TearDown() override
    {
        ::unsetenv("ORBmaxServerThreadPoolSize");
        g_cmn.dirs = m_saved;
        EXPECT_EQ(std::system(("rm -rf '" + m_root + "'").c_str()), 0);
    }
    void ServicesCfg(const std::string& a_text)
    {
        std::ofstream((g_cmn.dirs.etc + "services.cfg").Str()) << a_text;
    }

    zyn_Directories m_saved;
    std::string m_root;
};

TEST_F(ThreadArgsTest, DefaultsBoundThreadsPerConnectionThenAPool)
{
    const auto o = Options(ipc_Corba::ThreadArgs({"prog"}));
    const std::map<std::string, std::string> want = {{"threadPerConnectionPolicy", "1"},
                                                     {"threadPerConnectionUpperLimit", "64"},
                                                     {"threadPerConnectionLowerLimit", "48"},
                                                     {"maxServerThreadPoolSize", "128"},
                                                     {"threadPoolWatchConnection", "0"}};
    EXPECT_EQ(o, want);
}

TEST_F(ThreadArgsTest, HostConfigurationArgumentsAndEnvironment)
{
    struct Case
    {
        const char* what;
        std::string cfg;
        Args args;
        const char* env;                         // ORBmaxServerThreadPoolSize, nullptr: unset
        std::map<std::string, std::string> want; // the options checked (absent: "")
    };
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
        for (const auto& [name, value] : c.want)
        {
            const auto it = o.find(name);
            EXPECT_EQ(it == o.end() ? std::string() : it->second, value) << c.what << ": " << name;
        }
    }
}

} // namespace
