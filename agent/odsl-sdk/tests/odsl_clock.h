#pragma once
// A test's virtual clock for both the library client's pauses and the drive backend (a drive's
// "not ready" time after a load). The client itself never sets the backend's clock: the SDK and
// its backend stand in for Sony's library, which has no such hook.

#include "DiduSystem.h"
#include "oda_backend.h"

namespace odsl_test
{
// a_clock null: both back to real time.
inline void UseClock(Didu::VirtualSleeper* a_clock)
{
    Didu::SetSleeper(a_clock);
    if (a_clock != nullptr)
        oda_SetClock([a_clock] { return a_clock->NowMs(); });
    else
        oda_SetClock(nullptr);
}
} // namespace odsl_test
