// The servant frame's mapping table over a real CORBA call to a servant in another process, and
// the remote-call ladder on the way back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "ipc.h"
#include "ipc_table_cases.h"

#include "tlx_naming_fixture.h"
#include <omniORB4/IIOP.h>
#include <omniORB4/omniIOR.h>

namespace
{

class FrameTable : public tlx_NamingFixture
{
public:
    static void SetUpTestSuite()
    {
        tlx_NamingFixture::SetUpTestSuite();
        if (CORBA::is_nil(Orb()))
            return;
        ipc_Corba::Init(false, true, 0, nullptr); // joins the fixture's ORB
        ipc_Corba::SetResolveWait(60, 50);
    }
    static void TearDownTestSuite()
    {
        ipc_Corba::Detach();
        tlx_NamingFixture::TearDownTestSuite();
    }

protected:
    void SetUp() override
    {
        tlx_NamingFixture::SetUp();
        ipc_Corba::Singleton();
        std::vector<std::string> args = tlx_OrbArgs(Naming());
        args.insert(args.begin(), IPC_TEST_SERVANT);
        m_pid = fork();
        ASSERT_GE(m_pid, 0);
        if (m_pid == 0)
        {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(&a[0]);
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        CORBA::Object_var obj = ipc_Corba::Resolve(ipc_TablePath(), true);
        m_comp = tlx::i_Component::_narrow(obj);
        ASSERT_FALSE(CORBA::is_nil(m_comp));
    }
    void TearDown() override
    {
        ipc_Corba::Unregister(ipc_TablePath());
        if (m_pid > 0)
        {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    // Waits for the servant process to end; true when it exited normally.
    bool WaitExit()
    {
        int status = 0;
        const pid_t r = waitpid(m_pid, &status, 0);
        m_pid = -1;
        return r > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    pid_t m_pid = -1;
    tlx::i_Component_var m_comp;
};

const log_FunctionID s_fnID_("Client", "FrameTable", __FILE__, __LINE__);

} // namespace

TEST_F(FrameTable, EachKindArrivesAsTheTableSays)
{
    const auto& cases = ipc_TableCases();
    for (size_t i = 0; i < cases.size(); ++i)
    {
        const ipc_TableCase& c = cases[i];
        SCOPED_TRACE(c.name);
        try
        {
            m_comp->StartDebug(static_cast<CORBA::Octet>(i), "", "", 0);
            ADD_FAILURE() << "no exception";
        }
        catch (const tlx::i_ZynException& e)
        {
            EXPECT_TRUE(c.idl);
            EXPECT_EQ(static_cast<int>(e.exType), c.kind);
            EXPECT_EQ(e.errorCode, c.code);
            EXPECT_EQ(std::string(e.errorContext), c.context);
            EXPECT_EQ(std::string(e.errorText), c.detailed);
            EXPECT_EQ(e.blockOffset, c.blockOffset);
        }
        catch (const CORBA::UNKNOWN&)
        {
            // Own exceptions of the fatal rows leave the operation unconverted.
            EXPECT_FALSE(c.idl);
        }
    }
    // The servant survived every case, and each call arrived once.
    CORBA::String_var v = m_comp->GetVersion();
    EXPECT_EQ(std::string(v), "calls=" + std::to_string(cases.size()));
}

TEST_F(FrameTable, LadderTurnsEachAnswerIntoTheOwnException)
{
    const auto& cases = ipc_TableCases();
    for (size_t i = 0; i < cases.size(); ++i)
    {
        const ipc_TableCase& c = cases[i];
        SCOPED_TRACE(c.name);
        try
        {
            ipc_CALL_m(m_comp->StartDebug(static_cast<CORBA::Octet>(i), "", "", 0));
            ADD_FAILURE() << "no exception";
        }
        catch (const zyn_BaseException& e)
        {
            EXPECT_STREQ(e.ClassName(), c.ownClass);
            if (c.idl)
            {
                EXPECT_EQ(e.GetError(), c.code);
                EXPECT_EQ(e.GetContext(), c.context);
                EXPECT_EQ(e.GetDetailed(), c.detailed);
                if (const auto* df = dynamic_cast<const zyn_DFError*>(&e))
                {
                    EXPECT_EQ(df->GetBlockOffset(), c.blockOffset);
                }
            }
            else
            {
                EXPECT_EQ(e.GetError(), ie_IPC_ORB_EXCEPTION);
                EXPECT_NE(e.GetContext().find("CORBA::UNKNOWN"), std::string::npos)
                    << e.GetContext();
            }
        }
    }
}

TEST_F(FrameTable, DeadReferenceBecomes6004)
{
    log_ErrorCapture quiet;
    EXPECT_TRUE(ipc_Corba::IsValidRef(m_comp));
    m_comp->Remove(); // ends the servant's broker loop; the process exits
    EXPECT_TRUE(WaitExit());
    EXPECT_FALSE(ipc_Corba::IsValidRef(m_comp));
    try
    {
        ipc_CALL_m(m_comp->GetVersion());
        FAIL() << "call on a dead reference succeeded";
    }
    catch (const zyn_Error& e)
    {
        EXPECT_EQ(e.GetError(), ie_IPC_ORB_EXCEPTION);
        EXPECT_NE(e.GetContext().find("CORBA::"), std::string::npos);
    }
    EXPECT_FALSE(ipc_Corba::IsValidRef(tlx::i_Component::_nil()));
}

// The address of a reference as the error texts give it.
std::string Address(CORBA::Object_ptr a_ref)
{
    omniIOR* ior = a_ref->_PR_getobj()->_getIOR();
    IIOP::ProfileBody body;
    IIOP::unmarshalProfile(ior->iopProfiles()[0], body);
    ior->release();
    return "giop:tcp:" + std::string(body.address.host.in()) + ":" +
           std::to_string(body.address.port);
}

TEST_F(FrameTable, ABrokerFailureNamesTheCallAndThePeer)
{
    log_ErrorCapture quiet;
    const std::string peer = "on the component at " + Address(m_comp);
    CORBA::String_var ior = Orb()->object_to_string(m_comp);
    m_comp->Remove();
    EXPECT_TRUE(WaitExit());
    // A reference the broker has not used yet (as one fresh from the naming service): this ORB
    // checks that the object exists before the first call, a step without the operation's name,
    // so the ladder's function names the call.
    CORBA::Object_var fresh = Orb()->string_to_object(ior);
    tlx::i_Component_var unused = tlx::i_Component::_narrow(fresh);
    try
    {
        ipc_CALL_m(unused->GetCompletionStatus());
        FAIL() << "call on a dead reference succeeded";
    }
    catch (const zyn_Error& e)
    {
        EXPECT_NE(e.GetContext().find(" in FrameTable::Client, reaching the component at "),
                  std::string::npos)
            << e.GetContext();
    }
    // Through the ladder, and where a caller converts the broker exception itself.
    try
    {
        ipc_CALL_m(m_comp->GetVersion());
        FAIL() << "call on a dead reference succeeded";
    }
    catch (const zyn_Error& e)
    {
        EXPECT_EQ(e.GetError(), ie_IPC_ORB_EXCEPTION);
        EXPECT_NE(e.GetContext().find("calling GetVersion " + peer), std::string::npos)
            << e.GetContext();
    }
    try
    {
        m_comp->StartDebug(1, "", "", 0);
        FAIL() << "call on a dead reference succeeded";
    }
    catch (const CORBA::TRANSIENT& e)
    {
        const std::string text = ipc_CORBAExceptionToString(e);
        EXPECT_NE(text.find("calling StartDebug " + peer), std::string::npos) << text;
        // Another exception than the one the call raised names no call.
        EXPECT_EQ(
            ipc_CORBAExceptionToString(CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO)).find("calling"),
            std::string::npos);
        // A new ladder starts clean: the same exception raised without a remote call names none.
        try
        {
            ipc_RemoteCall(s_fnID_, __LINE__,
                           [&] { throw CORBA::TRANSIENT(e.minor(), e.completed()); });
        }
        catch (const zyn_Error& own)
        {
            EXPECT_EQ(own.GetContext().find("calling"), std::string::npos) << own.GetContext();
        }
    }
    // The peer's role comes from its interface; a reference without one (corbaloc) is a "peer".
    EXPECT_EQ(ipc_PeerText(CORBA::Object::_nil()), "peer");
    CORBA::Object_var ns = Orb()->resolve_initial_references("NameService");
    EXPECT_EQ(ipc_PeerText(ns).rfind("peer at giop:tcp:127.0.0.1:", 0), 0u) << ipc_PeerText(ns);
}

TEST_F(FrameTable, ValidityProbeLeavesTheCallersTimeOut)
{
    setenv("TLX_CORBA_PROBE_TIMEOUT", "1000", 1);
    EXPECT_TRUE(ipc_Corba::IsValidRef(m_comp));
    unsetenv("TLX_CORBA_PROBE_TIMEOUT");
    // The reference itself keeps the process's call time-out (20 s here), so a slow answer arrives.
    EXPECT_EQ(m_comp->GetCompletionStatus(), tlx::i_IDLE);
}
