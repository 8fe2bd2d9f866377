#pragma once
// Waiting for a resource-manager process to register and answer.

#include <chrono>
#include <thread>

#include "i_rm.h"
#include "sys_process.h"

// The resource manager's reference once a_resolve gives one that answers; nil when the process
// ended or a_seconds passed first.
template <class Resolve>
tlx::i_ResourceManager_ptr sys_WaitRM(sys_Process& a_proc, unsigned a_seconds, Resolve&& a_resolve)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(a_seconds);
    while (std::chrono::steady_clock::now() < end && a_proc.IsRunning())
    {
        try
        {
            CORBA::Object_var obj = a_resolve();
            tlx::i_ResourceManager_var rm = tlx::i_ResourceManager::_narrow(obj);
            if (!CORBA::is_nil(rm) && !rm->_non_existent())
                return rm._retn();
        }
        catch (const CORBA::Exception&)
        {
            // not registered yet, or not answering yet
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return tlx::i_ResourceManager::_nil();
}

// Polls a_done every 50 ms for up to a_seconds; true once it holds.
template <class Pred> bool sys_WaitUntil(Pred a_done, unsigned a_seconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(a_seconds);
    while (!a_done())
    {
        if (std::chrono::steady_clock::now() >= end)
        {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// Waits until the start-up of a_proc has ended: its last step asks the management-daemon
// stand-in (a_mifScript, its peer_Script) to restart background recall. False when the process
// ended or a_seconds passed first.
template <class Script>
bool sys_WaitStartUpEnd(sys_Process& a_proc, const Script& a_mifScript, unsigned a_seconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(a_seconds);
    while (a_mifScript.Count("RestartBackgroundRecall") == 0 &&
           std::chrono::steady_clock::now() < end && a_proc.IsRunning())
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return a_mifScript.Count("RestartBackgroundRecall") > 0;
}

// Asks the resource manager to end (Remove) and waits up to a_seconds for the process to end;
// true with its exit status when it did.
inline bool sys_RemoveAndWait(tlx::i_ResourceManager_ptr a_rm, sys_Process& a_proc,
                              unsigned a_seconds, int& a_status)
{
    try
    {
        a_rm->Remove();
    }
    catch (const CORBA::Exception&)
    {
        // the process may end before its answer is sent
    }
    return a_proc.Wait(a_seconds, a_status);
}
