/*
 * Bridges steady-clock deadlines to the condition's timed wait by converting the time that is
 * left.
 */
#include "rm_clock.h"

rm_Clock::TimePoint rm_Clock::Now()
{
    return std::chrono::steady_clock::now();
}

void rm_Clock::WaitUntil(cmn_Condition& a_cond, TimePoint a_until)
{
    const auto rel = std::chrono::duration_cast<std::chrono::nanoseconds>(a_until - Now());
    if (rel.count() <= 0)
    {
        return;
    }
    // The time left is split into whole seconds and nanoseconds: 1.5 s gives 1 and 500000000.
    unsigned long sec = 0;
    unsigned long nsec = 0;
    cmn_Thread::GetTime(sec, nsec, static_cast<unsigned long>(rel.count() / 1000000000),
                        static_cast<unsigned long>(rel.count() % 1000000000));
    a_cond.TimedWait(sec, nsec);
}
