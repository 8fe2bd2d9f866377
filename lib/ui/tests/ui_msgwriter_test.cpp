// The user-message writer against a user-message server in its own process (tlx-peer-uims) over a
// naming service, and against a servant in this process for scripted failures.

#include "ui_msgwriter.h"

#include "cmn.h"
#include "ipc.h"
#include "peer_uims.h"
#include "tlx_naming_fixture.h"

#include <gtest/gtest.h>

#include "tlx_test_tmp.h"
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

// Gives the error code of the exception that a_f raises, or 0 when it returns normally. Exceptions
// not derived from zyn_BaseException pass through and fail the test.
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

// Each test that needs a separate server forks one with Start and reads what it received with
// Lines. The record directory is shared by the suite, while the process id and record path belong
// to one test.
class UIWriter : public tlx_NamingFixture
{
public:
    static void SetUpTestSuite()
    {
        tlx_NamingFixture::SetUpTestSuite();
        s_dir = tlx_TestTempDir("tlx_ui_test.");
        if (!CORBA::is_nil(Orb()))
            ipc_Corba::Init(false, true, 0, nullptr);
    }
    static void TearDownTestSuite()
    {
        ipc_Corba::Detach();
        tlx_NamingFixture::TearDownTestSuite();
        std::system(("rm -rf '" + s_dir + "'").c_str());
    }

protected:
    void TearDown() override
    {
        // The id stays at -1 when no server was started or the test has already reaped it. Without
        // this check, kill with -1 would signal every process the user may signal.
        if (m_pid > 0)
        {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    // Starts a server program named a_name; its reference, or nil when it did not come up.
    tlx::i_UIMessageServer_var Start(const std::string& a_name)
    {
        m_record = s_dir + "/" + a_name;
        std::vector<std::string> args = tlx_OrbArgs(Naming());
        // The program path must come first because execv below runs argv[0]; the ORB arguments end
        // up after the server's name.
        args.insert(args.begin(), {TLX_PEER_UIMS, "--record", m_record, a_name});
        m_pid = fork();
        if (m_pid == 0)
        {
            // The kernel kills the server when its parent dies, so an aborted test run leaves no
            // server behind.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            std::vector<char*> argv;
            // The pointers refer into the strings of args, which must stay unchanged until execv
            // has copied them.
            for (auto& a : args)
                argv.push_back(&a[0]);
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only when execv fails. _exit keeps the forked copy from running the test
            // program's exit handlers or carrying on with the tests.
            _exit(127);
        }
        CORBA::Object_var obj = ipc_Corba::Resolve(peer_UIMS_i::Path(a_name), true);
        return tlx::i_UIMessageServer::_narrow(obj.in());
    }
    // Reads the whole record again on each call; a file that cannot be opened gives an empty list.
    std::vector<std::string> Lines() const
    {
        std::ifstream in(m_record);
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        return lines;
    }

    static std::string s_dir;
    pid_t m_pid = -1;
    std::string m_record;
};

std::string UIWriter::s_dir;

} // namespace

TEST_F(UIWriter, LinesReachTheServerInOrder)
{
    tlx::i_UIMessageServer_var uims = Start("lines");
    ASSERT_FALSE(CORBA::is_nil(uims.in()));
    ui_MsgWriter w(uims.in(), true);
    EXPECT_FALSE(w.IsNil());
    w.DisplayMessage("FRI 17: Started incremental FSC recovery on partition part1", true);
    w.DisplayMessage("Progress: ", false);
    w.DisplayMessage("50%", true);
    w.DisplayMessage("", true);
    // A recorded line is the end-of-line flag, a space and the text, so the empty message leaves
    // "true " with its trailing space.
    EXPECT_EQ(Lines(), (std::vector<std::string>{
                           "true FRI 17: Started incremental FSC recovery on partition part1",
                           "false Progress: ", "true 50%", "true "}));
    EXPECT_FALSE(w.HasFailed());
}

TEST_F(UIWriter, ServerThatIsGoneOrFails)
{
    tlx::i_UIMessageServer_var uims = Start("gone");
    ASSERT_FALSE(CORBA::is_nil(uims.in()));
    ui_MsgWriter strict(uims.in(), false);
    ui_MsgWriter tolerant(uims.in(), true);

    // The server raises: the strict writer passes its own exception on.
    std::ofstream(m_record + ".fail") << "fail\n";
    EXPECT_EQ(CodeOf([&] { strict.DisplayMessage("refused", true); }), 6004);
    // Truncating leaves an empty file in place, and the next message is accepted. The refused one
    // never reaches the record.
    std::ofstream(m_record + ".fail", std::ios::trunc);
    strict.DisplayMessage("accepted", true);
    EXPECT_EQ(Lines(), std::vector<std::string>{"true accepted"});

    // The server's process ends: the strict writer raises every time, the tolerant one warns
    // once and then calls no more.
    kill(m_pid, SIGKILL);
    // Waiting makes sure the process has ended before the next call is made.
    waitpid(m_pid, nullptr, 0);
    // Keeps TearDown from signalling an id that the system may have given to another process.
    m_pid = -1;
    EXPECT_NE(CodeOf([&] { strict.DisplayMessage("lost", true); }), 0);
    // Created after the strict writer's failure, so it captures only what the tolerant writer
    // logs.
    log_ErrorCapture err;
    EXPECT_EQ(CodeOf([&] { tolerant.DisplayMessage("lost", true); }), 0);
    EXPECT_TRUE(tolerant.HasFailed());
    EXPECT_TRUE(err.Contains("User-message server cannot be reached"));
    err.Clear();
    EXPECT_EQ(CodeOf([&] { tolerant.DisplayMessage("lost again", true); }), 0);
    EXPECT_EQ(err.Count(), 0u);
}

TEST_F(UIWriter, NilServerShowsNothing)
{
    // Even an intolerant writer raises nothing here, because the nil check returns before any
    // remote call.
    ui_MsgWriter w(tlx::i_UIMessageServer::_nil(), false);
    EXPECT_TRUE(w.IsNil());
    log_DebugCapture dbg(dbg_DETAIL);
    w.DisplayMessage("nobody listens", true);
    EXPECT_TRUE(dbg.Contains("nobody listens"));
}

TEST_F(UIWriter, ServantInTheProcessRecordsAndRaisesAsScripted)
{
    peer_Script script;
    peer_UIMS_i* servant = new peer_UIMS_i(script);
    PortableServer::POA_var poa = servant->_default_POA();
    PortableServer::ObjectId_var id = poa->activate_object(servant);
    // The POA holds its own reference since the activation, so dropping the creator's leaves the
    // servant alive until it is deactivated.
    servant->_remove_ref();
    CORBA::Object_var obj = poa->id_to_reference(id.in());
    tlx::i_UIMessageServer_var uims = tlx::i_UIMessageServer::_narrow(obj.in());

    ui_MsgWriter w(uims.in(), false);
    w.DisplayMessage("one", true);
    script.Throw("DisplayMessage", zyn_Error(ie_INVALID_ARG, "peer", "no terminal"));
    EXPECT_EQ(CodeOf([&] { w.DisplayMessage("two", false); }), ie_INVALID_ARG);
    const auto calls = script.Calls("DisplayMessage");
    // The call that raised is recorded too, hence two entries.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"one", "true"}));
    EXPECT_EQ(calls[1].args, (std::vector<std::string>{"two", "false"}));
    poa->deactivate_object(id.in());
}
