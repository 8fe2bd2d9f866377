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

namespace {

class FrameTable : public tlx_NamingFixture {
public:
    static void SetUpTestSuite() {
        tlx_NamingFixture::SetUpTestSuite();
        if (CORBA::is_nil(Orb())) return;
        ipc_Corba::Init(false, true, 0, nullptr);  // joins the fixture's ORB
        ipc_Corba::SetResolveWait(60, 50);
    }
    static void TearDownTestSuite() {
        ipc_Corba::Detach();
        tlx_NamingFixture::TearDownTestSuite();
    }

protected:
    void SetUp() override {
        tlx_NamingFixture::SetUp();
        ipc_Corba::Singleton();
        std::vector<std::string> args = tlx_OrbArgs(Naming());
        args.insert(args.begin(), IPC_TEST_SERVANT);
        m_pid = fork();
        ASSERT_GE(m_pid, 0);
        if (m_pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(&a[0]);
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        CORBA::Object_var obj = ipc_Corba::Resolve(ipc_TablePath(), true);
        m_comp = tlx::i_Component::_narrow(obj);
        ASSERT_FALSE(CORBA::is_nil(m_comp));
    }
    void TearDown() override {
        ipc_Corba::Unregister(ipc_TablePath());
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    // Waits for the servant process to end; true when it exited normally.
    bool WaitExit() {
        int status = 0;
        const pid_t r = waitpid(m_pid, &status, 0);
        m_pid = -1;
        return r > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    pid_t m_pid = -1;
    tlx::i_Component_var m_comp;
};

const log_FunctionID s_fnID_("Client", "FrameTable", __FILE__, __LINE__);

}  // namespace

TEST_F(FrameTable, EachKindArrivesAsTheTableSays) {
    const auto& cases = ipc_TableCases();
    for (size_t i = 0; i < cases.size(); ++i) {
        const ipc_TableCase& c = cases[i];
        SCOPED_TRACE(c.name);
        try {
            m_comp->StartDebug(static_cast<CORBA::Octet>(i), "", "", 0);
            ADD_FAILURE() << "no exception";
        } catch (const tlx::i_ZynException& e) {
            EXPECT_TRUE(c.idl);
            EXPECT_EQ(static_cast<int>(e.exType), c.kind);
            EXPECT_EQ(e.errorCode, c.code);
            EXPECT_EQ(std::string(e.errorContext), c.context);
            EXPECT_EQ(std::string(e.errorText), c.detailed);
            EXPECT_EQ(e.blockOffset, c.blockOffset);
        } catch (const CORBA::UNKNOWN&) {
            // Own exceptions of the fatal rows leave the operation unconverted.
            EXPECT_FALSE(c.idl);
        }
    }
    // The servant survived every case, and each call arrived once.
    CORBA::String_var v = m_comp->GetVersion();
    EXPECT_EQ(std::string(v), "calls=" + std::to_string(cases.size()));
}

TEST_F(FrameTable, LadderTurnsEachAnswerIntoTheOwnException) {
    const auto& cases = ipc_TableCases();
    for (size_t i = 0; i < cases.size(); ++i) {
        const ipc_TableCase& c = cases[i];
        SCOPED_TRACE(c.name);
        try {
            ipc_CALL_m(m_comp->StartDebug(static_cast<CORBA::Octet>(i), "", "", 0));
            ADD_FAILURE() << "no exception";
        } catch (const zyn_BaseException& e) {
            EXPECT_STREQ(e.ClassName(), c.ownClass);
            if (c.idl) {
                EXPECT_EQ(e.GetError(), c.code);
                EXPECT_EQ(e.GetContext(), c.context);
                EXPECT_EQ(e.GetDetailed(), c.detailed);
                if (const auto* df = dynamic_cast<const zyn_DFError*>(&e)) {
                    EXPECT_EQ(df->GetBlockOffset(), c.blockOffset);
                }
            } else {
                EXPECT_EQ(e.GetError(), ie_IPC_ORB_EXCEPTION);
                EXPECT_NE(e.GetContext().find("CORBA::UNKNOWN"), std::string::npos) << e.GetContext();
            }
        }
    }
}

TEST_F(FrameTable, DeadReferenceBecomes6004) {
    log_ErrorCapture quiet;
    EXPECT_TRUE(ipc_Corba::IsValidRef(m_comp));
    m_comp->Remove();  // ends the servant's broker loop; the process exits
    EXPECT_TRUE(WaitExit());
    EXPECT_FALSE(ipc_Corba::IsValidRef(m_comp));
    try {
        ipc_CALL_m(m_comp->GetVersion());
        FAIL() << "call on a dead reference succeeded";
    } catch (const zyn_Error& e) {
        EXPECT_EQ(e.GetError(), ie_IPC_ORB_EXCEPTION);
        EXPECT_NE(e.GetContext().find("CORBA::"), std::string::npos);
    }
    EXPECT_FALSE(ipc_Corba::IsValidRef(tlx::i_Component::_nil()));
}

TEST_F(FrameTable, ValidityProbeLeavesTheCallersTimeOut) {
    setenv("TLX_CORBA_PROBE_TIMEOUT", "1000", 1);
    EXPECT_TRUE(ipc_Corba::IsValidRef(m_comp));
    unsetenv("TLX_CORBA_PROBE_TIMEOUT");
    // The reference itself keeps the process's call time-out (20 s here), so a slow answer arrives.
    EXPECT_EQ(m_comp->GetCompletionStatus(), tlx::i_IDLE);
}
