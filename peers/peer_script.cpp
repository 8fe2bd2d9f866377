/*
 * Keeps a log of calls, a queue of one-time steps per operation and a standing action per
 * operation, all under one mutex. PlayStep logs the call, then takes the oldest queued step, or
 * else the standing action, and runs it unlocked.
 */
#include "peer_script.h"

void peer_Script::Next(const std::string& a_op, std::function<void()> a_action)
{
    Push(a_op, Step{std::move(a_action), std::any()});
}

void peer_Script::Always(const std::string& a_op, std::function<void()> a_action)
{
    std::lock_guard<std::mutex> l(m_mutex);
    // An empty function can't be called, so it removes the entry instead of being stored.
    if (a_action)
        m_always[a_op] = std::move(a_action);
    else
        m_always.erase(a_op);
}

void peer_Script::Push(const std::string& a_op, Step a_step)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_steps[a_op].push_back(std::move(a_step));
}

std::any peer_Script::PlayStep(const std::string& a_op, std::vector<std::string> a_args)
{
    Step step;
    bool scripted = false;
    {
        std::lock_guard<std::mutex> l(m_mutex);
        // Logged before the action runs, so a call that throws is still counted.
        m_calls.push_back(Call{a_op, std::move(a_args)});
        auto it = m_steps.find(a_op);
        if (it != m_steps.end() && !it->second.empty())
        {
            step = std::move(it->second.front());
            it->second.pop_front();
            scripted = true;
        }
        else
        {
            auto al = m_always.find(a_op);
            // Copied, since Always may replace the entry while the action runs.
            if (al != m_always.end())
                step.action = al->second;
        }
    }
    // Run outside the lock: an action may call back into the servant.
    if (step.action)
        step.action();
    // An empty result makes Play use its default. This also holds for steps queued by Next, which
    // carry no answer.
    return scripted ? step.answer : std::any();
}

std::vector<peer_Script::Call> peer_Script::Calls() const
{
    std::lock_guard<std::mutex> l(m_mutex);
    return m_calls;
}

std::vector<peer_Script::Call> peer_Script::Calls(const std::string& a_op) const
{
    std::lock_guard<std::mutex> l(m_mutex);
    std::vector<Call> r;
    for (const auto& c : m_calls)
        if (c.op == a_op)
            r.push_back(c);
    return r;
}

size_t peer_Script::Count(const std::string& a_op) const
{
    return Calls(a_op).size();
}

size_t peer_Script::Pending() const
{
    std::lock_guard<std::mutex> l(m_mutex);
    size_t n = 0;
    for (const auto& s : m_steps)
        n += s.second.size();
    return n;
}

void peer_Script::Clear()
{
    // Forgets the recorded calls as well as the scripted behaviour.
    std::lock_guard<std::mutex> l(m_mutex);
    m_calls.clear();
    m_steps.clear();
    m_always.clear();
}
