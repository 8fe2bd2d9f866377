// The frame's rows that never reach a caller as IDL exceptions, and its debug lines; tested on
// the frame itself.
#include <gtest/gtest.h>

#include "ipc.h"
#include "ipc_reply.h"
#include "ipc_table_cases.h"

namespace
{
// The frame and ladder tests share this object. The frame prints it as class::operation with the
// file name, and ipc_RemoteCall overwrites its line number.
const log_FunctionID s_opID("Op", "i_Test_i", __FILE__, __LINE__);

// Runs the given function inside the servant frame, so whatever it throws leaves through the
// frame's mapping.
void RunFrame(const std::function<void()>& a_raise)
{
    ipc_ServantFrame(s_opID, [&] { a_raise(); });
}
} // namespace

// These exceptions must leave the frame as the program's own classes and not as
// tlx::i_ZynException. The operation is also named on the error stream, because the caller gets no
// IDL exception with the details.
TEST(FrameLocal, FatalRowsLeaveAsOwnExceptions)
{
    struct Case
    {
        const char* name;
        std::function<void()> raise;
        const char* cls;
        int code;
        const char* context;
        const char* errLine; // expected on the error stream, "" for none
    };
    const Case cases[] = {
        {"fatal broker", [] { throw omniORB::fatalException("orb.cc", 7, "bad"); },
         "zyn_InternalError", 6999, ipc_corbaFatalExcLiteral_c,
         "omniORB::fatalException orb.cc:7 bad"},
        {"thread fatal", [] { throw omni_thread_fatal(16); }, "zyn_SysError", 16, "",
         "omni_thread_fatal 16"},
        {"thread invalid", [] { throw omni_thread_invalid(); }, "zyn_InternalError", 4, "",
         "omni_thread_invalid"},
        {"no known kind", [] { throw 42; }, "zyn_InternalError", 999, ipc_unknownExcLiteral_c,
         "Unknown exception in i_Test_i::Op"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new capture for each case keeps a line logged by one case from satisfying the next.
        log_ErrorCapture err;
        try
        {
            RunFrame(c.raise);
            ADD_FAILURE();
        }
        catch (const tlx::i_ZynException&)
        {
            ADD_FAILURE() << "converted to the IDL exception";
        }
        catch (const zyn_BaseException& e)
        {
            EXPECT_STREQ(e.ClassName(), c.cls);
            EXPECT_EQ(e.GetError(), c.code);
            EXPECT_EQ(e.GetContext(), c.context);
        }
        EXPECT_TRUE(err.Contains(c.errLine));
        // The text stops before the line number, so moving the definition of s_opID does not break
        // the test.
        EXPECT_TRUE(err.Contains("i_Test_i::Op(frame_local_test.cpp:"));
    }
}

TEST(FrameLocal, BrokenErrorStreamStaysQuiet)
{
    log_ErrorCapture err;
    // The stream is global to the process, so the flag is cleared again below. While it is set,
    // the frame must still throw its own exception although it cannot log.
    g_cmn.err.SetBroken(true);
    EXPECT_THROW(RunFrame([] { throw omni_thread_invalid(); }), zyn_InternalError);
    g_cmn.err.SetBroken(false);
    EXPECT_EQ(err.Count(), 0u);
}

TEST(FrameLocal, DebugLinesAtLevelOne)
{
    {
        // The block ends this capture before the one at level 0 starts, so the two debug levels do
        // not overlap.
        log_DebugCapture dbg(dbg_LOW);
        EXPECT_THROW(RunFrame([] { throw std::logic_error("boom"); }), tlx::i_ZynException);
        EXPECT_TRUE(dbg.Contains("std::exception: boom"));
        EXPECT_THROW(
            RunFrame([] { throw tlx::i_ZynException(tlx::et_ZYN_ERROR, 9, "inner", "", 0); }),
            tlx::i_ZynException);
        EXPECT_TRUE(dbg.Contains(std::string(ipc_iZYNExcLiteral_c) + "inner"));
    }
    // At level 0 the same exception is still converted, but no debug line may be written.
    log_DebugCapture off(0);
    EXPECT_THROW(RunFrame([] { throw std::logic_error("boom"); }), tlx::i_ZynException);
    EXPECT_EQ(off.Count(), 0u);
}

// The macro pair wraps the whole body: case 0 returns a value from inside the frame, and any other
// case throws through it.
static CORBA::Long MacroFrame(int a_case)
{
    ipc_FRAME_BEGIN_m(i_Test_i, MacroFrame) if (a_case == 0) return 7;
    throw zyn_DFError(ie_DF_INV_BLK, "c", "d", 3);
    ipc_FRAME_END_m
}

TEST(FrameLocal, MacroPairMapsTheSame)
{
    EXPECT_EQ(MacroFrame(0), 7);
    try
    {
        MacroFrame(1);
        FAIL();
    }
    catch (const tlx::i_ZynException& e)
    {
        EXPECT_EQ(e.exType, tlx::et_ZYN_DF_ERROR);
        // The code of ie_DF_INV_BLK and the last constructor argument, 3, must both survive the
        // conversion to the IDL exception.
        EXPECT_EQ(e.errorCode, 7002);
        EXPECT_EQ(e.blockOffset, 3u);
    }
}

TEST(Ladder, PassesOwnAndUnknownExceptionsAndConvertsStd)
{
    // An own exception keeps its class, and one of no known kind, here an int, passes through as
    // it is. Only the standard exception below is converted, to a zyn_Error that keeps its text as
    // the context.
    EXPECT_THROW(ipc_RemoteCall(s_opID, __LINE__, [] { throw zyn_SysError(5, "x"); }),
                 zyn_SysError);
    EXPECT_THROW(ipc_RemoteCall(s_opID, __LINE__, [] { throw 42; }), int);
    log_ErrorCapture err; // flag true: the ladder's own errors are logged
    try
    {
        ipc_RemoteCall(s_opID, __LINE__, [] { throw std::out_of_range("range"); });
        FAIL();
    }
    catch (const zyn_Error& e)
    {
        EXPECT_EQ(e.GetError(), ie_STD_EXCEPTION);
        EXPECT_EQ(e.GetContext(), "range");
    }
    EXPECT_TRUE(err.Contains("zyn_Error 18 [range]"));
    const int line = __LINE__ + 1;
    EXPECT_EQ(ipc_RemoteCall(s_opID, line, [] { return 5; }), 5);
    // The ladder stores the line it was given in the function ID even when the call succeeds and
    // returns its result.
    EXPECT_EQ(s_opID.GetLine(), line);
}

// A cloud error is a kind the ladder has no own class for, so the IDL exception itself must reach
// the caller with its code intact.
TEST(Ladder, UnknownIdlKindPassesUnchanged)
{
    try
    {
        ipc_RemoteCall(s_opID, __LINE__,
                       []
                       { throw tlx::i_ZynException(tlx::et_CLOUD_ERROR, 19000, "cloud", "", 0); });
        FAIL();
    }
    catch (const tlx::i_ZynException& e)
    {
        EXPECT_EQ(e.errorCode, 19000);
    }
}

// A result that one message cannot carry is refused with an own error that says so; one that
// fits, up to the header room, passes.
TEST(ReplySize, AResultBeyondOneMessageIsRefusedWithAnOwnError)
{
    int argc = 0;
    // The size limit is read from omniORB below and not written as a number, so the test follows
    // the limit in force.
    CORBA::ORB_var orb = CORBA::ORB_init(argc, nullptr);
    const size_t limit = omniORB::giopMaxMsgSize();
    const auto list = [](size_t a_strings, size_t a_len)
    {
        tlx::i_StringList_t l;
        l.length(CORBA::ULong(a_strings));
        // Each element takes ownership of the string it is assigned, so it needs a copy from
        // string_dup and not a pointer into the temporary.
        for (CORBA::ULong i = 0; i < l.length(); ++i)
            l[i] = CORBA::string_dup(std::string(a_len, 'x').c_str());
        return l;
    };
    EXPECT_NO_THROW(ipc_CheckReply(list(1, 1000), s_opID));
    // Two strings of limit / 2 - 1024 stay about 2048 bytes under the limit, which leaves room for
    // the lengths and headers. Three of limit / 2 below come to one and a half times the limit.
    EXPECT_NO_THROW(ipc_CheckReply(list(2, limit / 2 - 1024), s_opID));
    try
    {
        ipc_CheckReply(list(3, limit / 2), s_opID);
        ADD_FAILURE() << "no error";
    }
    catch (const zyn_Error& e)
    {
        EXPECT_EQ(e.GetError(), ie_NOT_SUPPORTED);
        EXPECT_NE(e.GetFriendly().find("too many records for one reply"), std::string::npos)
            << e.GetFriendly();
        // The message also names the operation, which tells the user which request returned too
        // much.
        EXPECT_NE(e.GetFriendly().find("Op"), std::string::npos) << e.GetFriendly();
    }
    // The frame hands it on as the IDL exception of an own error.
    try
    {
        ipc_ServantFrame(s_opID, [&] { ipc_CheckReply(list(3, limit / 2), s_opID); });
        ADD_FAILURE() << "no exception";
    }
    catch (const tlx::i_ZynException& e)
    {
        EXPECT_EQ(e.errorCode, ie_NOT_SUPPORTED);
    }
}
