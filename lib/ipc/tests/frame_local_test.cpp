// The frame's rows that never reach a caller as IDL exceptions, and its debug lines; tested on
// the frame itself.
#include <gtest/gtest.h>

#include "ipc.h"
#include "ipc_table_cases.h"

namespace
{
const log_FunctionID s_opID("Op", "i_Test_i", __FILE__, __LINE__);

void RunFrame(const std::function<void()>& a_raise)
{
    ipc_ServantFrame(s_opID, [&] { a_raise(); });
}
} // namespace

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
        EXPECT_TRUE(err.Contains("i_Test_i::Op(frame_local_test.cpp:"));
    }
}

TEST(FrameLocal, BrokenErrorStreamStaysQuiet)
{
    log_ErrorCapture err;
    g_cmn.err.SetBroken(true);
    EXPECT_THROW(RunFrame([] { throw omni_thread_invalid(); }), zyn_InternalError);
    g_cmn.err.SetBroken(false);
    EXPECT_EQ(err.Count(), 0u);
}

TEST(FrameLocal, DebugLinesAtLevelOne)
{
    {
        log_DebugCapture dbg(dbg_LOW);
        EXPECT_THROW(RunFrame([] { throw std::logic_error("boom"); }), tlx::i_ZynException);
        EXPECT_TRUE(dbg.Contains("std::exception: boom"));
        EXPECT_THROW(
            RunFrame([] { throw tlx::i_ZynException(tlx::et_ZYN_ERROR, 9, "inner", "", 0); }),
            tlx::i_ZynException);
        EXPECT_TRUE(dbg.Contains(std::string(ipc_iZYNExcLiteral_c) + "inner"));
    }
    log_DebugCapture off(0);
    EXPECT_THROW(RunFrame([] { throw std::logic_error("boom"); }), tlx::i_ZynException);
    EXPECT_EQ(off.Count(), 0u);
}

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
        EXPECT_EQ(e.errorCode, 7002);
        EXPECT_EQ(e.blockOffset, 3u);
    }
}

TEST(Ladder, PassesOwnAndUnknownExceptionsAndConvertsStd)
{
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
    EXPECT_EQ(s_opID.GetLine(), line);
}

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
