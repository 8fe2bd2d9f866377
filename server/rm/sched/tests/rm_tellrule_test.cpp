#include <gtest/gtest.h>

#include "rm_queue.h"

// The one rule for telling a job that its request failed, at each place a request can fail.
TEST(TellRule, EveryFailureIsToldOnceAndNeverToAJobThatDidNotAnswer)
{
    const rm_FailedAt_e all[] = {rm_FailedAt_e::REQUEST, rm_FailedAt_e::PASS,
                                 rm_FailedAt_e::HANDOVER};
    for (rm_FailedAt_e at : all)
    {
        const rm_TellRule silent = rm_TellRule::Of(ie_IPC_ORB_EXCEPTION, at);
        EXPECT_FALSE(silent.tell);
        // Only a failure inside the pass marks the job for the rest of the pass.
        EXPECT_EQ(silent.notAnswering, at != rm_FailedAt_e::HANDOVER);

        const rm_TellRule other = rm_TellRule::Of(ie_PARTSTATNF, at);
        EXPECT_TRUE(other.tell);
        EXPECT_FALSE(other.notAnswering);
    }
    // The allocation tells 9001 and 9008 itself; the pass that drops the request then does not.
    for (int code : {ie_NO_RESOURCE_FOUND, ie_RESOURCE_OFFLINE})
    {
        EXPECT_TRUE(rm_TellRule::Of(code, rm_FailedAt_e::REQUEST).tell) << code;
        EXPECT_FALSE(rm_TellRule::Of(code, rm_FailedAt_e::PASS).tell) << code;
        EXPECT_TRUE(rm_TellRule::Of(code, rm_FailedAt_e::HANDOVER).tell) << code;
    }
}
