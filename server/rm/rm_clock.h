#pragma once
// Time and timed waits of one room of the resource manager: the steady clock by default; tests
// give a room one they drive.

#include <chrono>

#include "cmn.h"

class rm_Clock
{
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    virtual ~rm_Clock() = default;
    virtual TimePoint Now();
    // Waits on a_cond, whose mutex the caller holds, until a broadcast or a_until; returns at
    // once when a_until has passed.
    virtual void WaitUntil(cmn_Condition& a_cond, TimePoint a_until);
};
