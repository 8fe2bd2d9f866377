/*
 * Checks which types an exception can be caught as, what its texts contain, how constructor
 * overloads are chosen, and that the error stream is written on request only.
 */
#include <gtest/gtest.h>

#include "cmn.h"

TEST(Exception, HierarchyAndTexts)
{
    try
    {
        throw zyn_Error(ie_BEA_MEDERR, "No valid mount point detected for medium", "SN123");
    }
    catch (const zyn_Exception& e)
    {
        EXPECT_EQ(e.GetError(), ie_BEA_MEDERR);
        EXPECT_EQ(e.GetContext(), "No valid mount point detected for medium");
        EXPECT_EQ(e.GetDetailed(), "SN123");
        EXPECT_NE(e.GetFriendly().find("ie_BEA_MEDERR 14019"), std::string::npos);
        EXPECT_STREQ(e.ClassName(), "zyn_Error");
    }
    zyn_InternalError ie(ie_FATAL_ERROR, "x", true);
    // An internal error is a zyn_Exception but not a zyn_Error, so a handler for zyn_Error lets it
    // pass.
    EXPECT_EQ(dynamic_cast<zyn_Error*>(static_cast<zyn_BaseException*>(&ie)), nullptr);
    EXPECT_NE(dynamic_cast<zyn_Exception*>(static_cast<zyn_BaseException*>(&ie)), nullptr);
}

TEST(Exception, OverloadsKeepLiteralDetailApart)
{
    // Without an overload for literals, "detail" would convert to bool sooner than to std::string
    // and be taken as the log flag.
    zyn_Error a(ie_INVALID_ARG, "ctx", "detail");
    EXPECT_EQ(a.GetDetailed(), "detail");
    zyn_Error b(ie_INVALID_ARG, "ctx", true);
    EXPECT_EQ(b.GetDetailed(), "");
    zyn_SysError s(2, "Cannot open", "/x", false);
    EXPECT_EQ(s.GetError(), 2);
    EXPECT_NE(s.GetFriendly().find("errno 2"), std::string::npos);
}

TEST(Exception, DFErrorCarriesBlockOffsetThroughClone)
{
    zyn_DFError d(ie_DF_DIRTY_BLK, "dirty", "blk", 77);
    // The calls go through the base pointer, so only overrides of Clone and Rethrow can bring
    // block offset 77 back.
    std::unique_ptr<zyn_BaseException> c(d.Clone());
    try
    {
        c->Rethrow();
    }
    catch (const zyn_DFError& e)
    {
        EXPECT_EQ(e.GetBlockOffset(), 77u);
        EXPECT_EQ(e.GetError(), ie_DF_DIRTY_BLK);
        return;
    }
    FAIL();
}

TEST(Exception, FlagWritesErrorStream)
{
    log_ErrorCapture cap;
    zyn_Error quiet(ie_IMPOSSIBLE, "quiet");
    EXPECT_EQ(cap.Count(), 0u);
    zyn_Error loud(ie_IMPOSSIBLE, "loud", true);
    ASSERT_EQ(cap.Count(), 1u);
    // The line names the derived class; 9 is the numeric value of ie_IMPOSSIBLE.
    EXPECT_TRUE(cap.Contains("zyn_Error 9 [loud]"));
}
