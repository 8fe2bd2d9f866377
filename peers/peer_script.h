#pragma once

// Scriptable behaviour for test servants: every operation records its call and plays what the
// test scripted for it - an answer, or an action that may throw any exception.
//
//   class LA_i : public POA_tlx::i_LibraryAgent {
//       peer_Script& m_script;
//       CORBA::Long Mount(const char* a_bc) override {
//           return m_script.Play<CORBA::Long>("Mount", {a_bc}, 0);
//       }
//   };
//   script.Throw("Mount", tlx::i_ZynException(...));   // next call raises
//   script.Answer("Mount", CORBA::Long(7));             // next call returns 7
//   script.Calls("Mount")                               // what arrived
//
// Operations run in the servant frame of the servant, so scripted own exceptions reach the
// caller as a real daemon would send them.
#include <any>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class peer_Script
{
public:
    struct Call
    {
        std::string op;
        std::vector<std::string> args;
    };

    // The next call of the operation runs the action (after recording).
    void Next(const std::string& a_op, std::function<void()> a_action);
    // The next call raises a copy of the exception.
    template <typename E> void Throw(const std::string& a_op, const E& a_ex)
    {
        Next(a_op, [a_ex] { throw a_ex; });
    }
    // The next call returns the value.
    template <typename T> void Answer(const std::string& a_op, const T& a_value)
    {
        Push(a_op, Step{nullptr, std::any(a_value)});
    }
    // Every call without a scripted step runs this (nullptr removes it).
    void Always(const std::string& a_op, std::function<void()> a_action);

    // For the servant: records the call, runs the scripted step, returns its answer or a_default.
    template <typename T>
    T Play(const std::string& a_op, std::vector<std::string> a_args, T a_default)
    {
        std::any answer = PlayStep(a_op, std::move(a_args));
        if (answer.has_value())
            return std::any_cast<T>(answer);
        return a_default;
    }
    void Play(const std::string& a_op, std::vector<std::string> a_args = {})
    {
        PlayStep(a_op, std::move(a_args));
    }

    std::vector<Call> Calls() const;
    std::vector<Call> Calls(const std::string& a_op) const;
    size_t Count(const std::string& a_op) const;
    // Scripted steps not played yet.
    size_t Pending() const;
    void Clear();

private:
    struct Step
    {
        std::function<void()> action;
        std::any answer;
    };
    void Push(const std::string& a_op, Step a_step);
    std::any PlayStep(const std::string& a_op, std::vector<std::string> a_args);

    mutable std::mutex m_mutex;
    std::vector<Call> m_calls;
    std::map<std::string, std::deque<Step>> m_steps;
    std::map<std::string, std::function<void()>> m_always;
};
