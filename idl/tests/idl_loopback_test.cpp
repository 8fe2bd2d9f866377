// One real call over loopback: a servant in another process, found through omniNames.
#include "i_component.h"
#include "tlx_naming_fixture.h"

#include <omniORB4/CORBA.h>
#include <omniORB4/Naming.hh>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

extern char** environ;

namespace
{

// Holds at most one server process; m_pid is positive while that child has still to be reaped, and
// -1 otherwise.
class LoopbackTest : public tlx_NamingFixture
{
protected:
    void TearDown() override
    {
        // Cleans up after a test that stopped early at a failed assertion. The check matters: kill
        // with -1 would signal every process the user may signal.
        if (m_pid > 0)
        {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }

    void StartServer(const std::string& a_name)
    {
        std::vector<std::string> args = {TLX_IDL_TEST_SERVER, a_name};
        for (const std::string& a : tlx_OrbArgs(Naming()))
        {
            args.push_back(a);
        }
        // The pointers are taken only once args is complete, since a later push_back could move
        // the strings and leave them dangling.
        std::vector<char*> argv;
        for (std::string& a : args)
        {
            argv.push_back(a.data());
        }
        // posix_spawn finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);
        ASSERT_EQ(0, ::posix_spawn(&m_pid, argv[0], nullptr, nullptr, argv.data(), environ));
    }

    // Waits (generously) until the server has bound its name.
    CORBA::Object_ptr ResolveWhenBound(const std::string& a_name)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (true)
        {
            try
            {
                // Only NotFound leads to another try; other exceptions go straight to the test.
                // The caller owns the returned reference.
                return Resolve(a_name);
            }
            catch (const CosNaming::NamingContext::NotFound&)
            {
                if (std::chrono::steady_clock::now() > deadline)
                {
                    throw;
                }
                int status = 0;
                // WNOHANG makes this a poll: it gives 0 while the server runs and its pid once it
                // has ended. An early exit is thus reported at once instead of after 60 s.
                if (::waitpid(m_pid, &status, WNOHANG) == m_pid)
                {
                    // The child is reaped here, and its pid may be reused, so TearDown must not
                    // signal it.
                    m_pid = -1;
                    // ASSERT macros need a void function, so the failure is recorded and the nil
                    // reference stops the test at its own assertion.
                    ADD_FAILURE() << "server exited early, status " << status;
                    return CORBA::Object::_nil();
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
    }

    // Blocks until the server ends and returns the raw wait status, to be read with WIFEXITED and
    // WEXITSTATUS.
    int WaitServer()
    {
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        return status;
    }

    pid_t m_pid = -1;
};

TEST_F(LoopbackTest, CallsAServantInAnotherProcess)
{
    StartServer("idl-test-component");
    CORBA::Object_var obj = ResolveWhenBound("idl-test-component");
    ASSERT_FALSE(CORBA::is_nil(obj));
    tlx::i_Component_var comp = tlx::i_Component::_narrow(obj);
    ASSERT_FALSE(CORBA::is_nil(comp));
    EXPECT_STREQ("IDL:tlx/i_Component:1.0", tlx::i_Component::_PD_repoId);

    CORBA::String_var version = comp->GetVersion();
    EXPECT_STREQ("idl-test-server 1", version.in());

    // The first read shows the servant's initial value, and the read after the set shows that it
    // keeps state between calls.
    EXPECT_EQ(tlx::i_UNKNOWN, comp->GetCompletionStatus());
    comp->SetCompletionStatus(tlx::i_CLOUD_RECALL_IN_PROGRESS);
    EXPECT_EQ(tlx::i_CLOUD_RECALL_IN_PROGRESS, comp->GetCompletionStatus());

    try
    {
        // The exception should bring the arguments back unchanged, including an empty string and
        // the largest 32-bit unsigned value.
        comp->StartDebug(4, "where", "", 0xFFFFFFFFu);
        ADD_FAILURE() << "StartDebug did not raise";
    }
    catch (const tlx::i_ZynException& e)
    {
        EXPECT_EQ(tlx::et_ZYN_DF_ERROR, e.exType);
        EXPECT_EQ(4, e.errorCode);
        EXPECT_STREQ("where", e.errorContext.in());
        EXPECT_STREQ("", e.errorText.in());
        EXPECT_EQ(0xFFFFFFFFu, e.blockOffset);
    }

    comp->Remove();
    // Waiting first ensures that the process is gone before the final call, which must fail.
    int status = WaitServer();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));

    // The servant is gone; its naming entry is stale, and a call fails with a system exception.
    EXPECT_THROW(comp->GetVersion(), CORBA::SystemException);
}

// The fixture's own helpers: nested bind and resolve, and a missing name.
TEST_F(LoopbackTest, BindCreatesContextsAndResolveFindsThem)
{
    // The naming service's own root context serves as the object to bind, so this test needs no
    // server.
    CORBA::Object_var root = Orb()->resolve_initial_references("NameService");
    Bind("TLX/mgr/host@a/lif_Lib1", root);
    CORBA::Object_var back = Resolve("TLX/mgr/host@a/lif_Lib1");
    EXPECT_TRUE(back->_is_equivalent(root));
    // Binding a name already in use must replace the entry, not throw.
    Bind("TLX/mgr/host@a/lif_Lib1", root);
    // The _var would release the reference if Resolve returned one after all.
    EXPECT_THROW(CORBA::Object_var(Resolve("TLX/mgr/host@a/none")),
                 CosNaming::NamingContext::NotFound);
}

// A second suite in the same program gets a fresh service and a re-initialised ORB.
class SecondSuiteTest : public tlx_NamingFixture
{
};

TEST_F(SecondSuiteTest, FreshServiceHasNoEntries)
{
    EXPECT_THROW(CORBA::Object_var(Resolve("TLX")), CosNaming::NamingContext::NotFound);
    // Signal 0 delivers nothing and only checks that the process exists.
    EXPECT_EQ(0, ::kill(Naming().Pid(), 0));
}

// The service ends with its owner and leaves no data directory behind.
TEST(NamingServiceTest, StopEndsTheProcessAndRemovesItsDirectory)
{
    std::string dir;
    pid_t pid = -1;
    {
        tlx_NamingService ns;
        // Directory and pid are copied out, as they are checked after ns is destroyed.
        dir = ns.DataDir();
        pid = ns.Pid();
        EXPECT_EQ("NameService=corbaloc:iiop:127.0.0.1:" + std::to_string(ns.Port()) +
                      "/NameService",
                  ns.InitRef());
        EXPECT_TRUE(std::filesystem::is_directory(dir));
    }
    EXPECT_FALSE(std::filesystem::exists(dir));
    // A process that has ended but not been reaped still accepts signal 0, so this also shows that
    // the service was waited for.
    EXPECT_NE(0, ::kill(pid, 0));
}

} // namespace
