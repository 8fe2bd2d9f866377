#pragma once
// A room clock the test drives (rm_Clock): every wait is counted. A wait no longer than
// m_maxJump that no broadcast ends within 20 ms lets the time jump to its end; a longer one
// ends only by a broadcast (or after a second of real time, the time unchanged); a wait whose
// end has passed returns after a real millisecond without the mutex.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>

#include "rm_clock.h"

class rm_TestClock : public rm_Clock
{
public:
    TimePoint Now() override
    {
        std::lock_guard<std::mutex> l(m_x);
        return m_now;
    }
    void Advance(std::chrono::seconds a_by)
    {
        std::lock_guard<std::mutex> l(m_x);
        m_now += a_by;
    }
    void WaitUntil(cmn_Condition& a_cond, TimePoint a_until) override
    {
        ++m_waits;
        const TimePoint now = Now();
        unsigned long sec = 0;
        unsigned long nsec = 0;
        if (a_until <= now)
        {
            // A caller that loops on such waits spins; a real millisecond without the mutex
            // lets the others run meanwhile.
            cmn_Thread::GetTime(sec, nsec, 0, 1000000);
            a_cond.TimedWait(sec, nsec);
            return;
        }
        const bool jump = a_until - now <= std::chrono::seconds(m_maxJump.load());
        cmn_Thread::GetTime(sec, nsec, jump ? 0 : 1, jump ? 20000000 : 0);
        if (a_cond.TimedWait(sec, nsec) == 0 && jump)
        {
            std::lock_guard<std::mutex> l(m_x);
            m_now = std::max(m_now, a_until);
        }
    }
    std::atomic<uint64_t> m_waits{0};
    std::atomic<int64_t> m_maxJump{std::numeric_limits<int32_t>::max()}; // seconds

private:
    std::mutex m_x;
    TimePoint m_now = TimePoint() + std::chrono::hours(1);
};
