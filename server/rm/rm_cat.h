#pragma once
// Helpers of the catalogue operations of the servant (rm_cat_*.cpp).

#include <memory>
#include <string>

#include "cmn.h"

#include <omniORB4/CORBA.h>

// The text of an in-string argument; a null pointer (possible only for callers inside the
// process) is refused with an own error instead of crashing.
inline std::string rm_CatText(const char* a_text, const char* a_what)
{
    if (a_text == nullptr)
    {
        throw zyn_Error(ie_INVALID_ARG, std::string("No ") + a_what + " given.");
    }
    return std::string(a_text);
}

// A new empty result that a_fill fills; freed when a_fill raises, handed to the caller otherwise.
template <class R, class F>
R* rm_CatResult(F&& a_fill)
{
    std::unique_ptr<R> result(new R());
    a_fill(*result);
    return result.release();
}

// The IDL key's 32 bits taken as signed, as the database records take keys.
inline int32_t rm_CatKey(uint32_t a_key)
{
    return static_cast<int32_t>(a_key);
}

// Wakes the pool monitor after a catalogue change that has been made: a failing wake-up is
// written as a warning event, never reported as a failure of the change.
template <class F>
void rm_CatWakePoolMonitor(F&& a_wake)
{
    try
    {
        a_wake();
    }
    catch (const zyn_BaseException& e)
    {
        log_WriteEvent(evt_WARNING, "Pool monitor not woken: " + e.GetFriendly());
    }
    catch (const CORBA::Exception& e)
    {
        log_WriteEvent(evt_WARNING, std::string("Pool monitor not woken: ") + e._name());
    }
}
