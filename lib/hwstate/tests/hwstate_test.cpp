/*
 * Checks that a null state is refused both before and after a valid one, that the refusal leaves
 * the stored pointer alone, and that a later call replaces it.
 */
#include <gtest/gtest.h>

#include "cmn.h"
#include "hwstate.h"

// The type is only ever passed by address here.
class rm_SysState
{
};

TEST(HWStateTest, KeepsTheStateHandedOverAndRefusesNone)
{
    EXPECT_THROW(InitHWStateM(nullptr), zyn_InternalError);
    rm_SysState first;
    rm_SysState second;
    InitHWStateM(&first);
    EXPECT_EQ(hws_SystemState(), &first);
    EXPECT_THROW(InitHWStateM(nullptr), zyn_InternalError);
    EXPECT_EQ(hws_SystemState(), &first);
    InitHWStateM(&second);
    EXPECT_EQ(hws_SystemState(), &second);
}
