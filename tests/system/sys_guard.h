#pragma once
// Runs a test body; an IDL, broker or own exception fails the test with its texts and the
// processes' output (a_output()).
#include <gtest/gtest.h>

#include <string>

#include "cmn.h"
#include "i_types.h"
#include "ipc.h"

template <typename F, typename O> void sys_Guard(F&& a_body, O&& a_output)
{
    try
    {
        a_body();
    }
    catch (const tlx::i_ZynException& e)
    {
        FAIL() << e.errorCode << " " << e.errorContext.in() << " " << e.errorText.in() << "\n"
               << a_output();
    }
    catch (const CORBA::Exception& e)
    {
        FAIL() << ipc_CORBAExceptionToString(e) << "\n" << a_output();
    }
    catch (const zyn_BaseException& e)
    {
        FAIL() << e.GetFriendly() << "\n" << a_output();
    }
}
