// One peer of an earlier run asked whether it lives: alive, gone or unknown.
#pragma once

#include <chrono>
#include <string>

#include "ipc.h"
#include "ipc_convert.h"
#include "rm_daemonlist.h"

// What a peer of an earlier run is, after one call.
enum Known
{
    k_ALIVE,
    k_GONE,   // its process ended: nothing listens at its address, or another object answers
    k_UNKNOWN // no answer in time, or a failure that does not tell
};

// Runs a_call (the calls to one peer of an earlier run; it answers what it learnt) and tells
// what the peer is. A connection the broker kept from before and finds broken is given up once
// for a new one; the failure of that try decides between gone and unknown. a_ref is read after
// a_call ran (it names the peer).
template <class F>
Known AskPeer(const std::string& a_who, const CORBA::Object_ptr& a_ref, F&& a_call)
{
    log_FUNC_m(AskPeer);
    for (int attempt = 0;; ++attempt)
    {
        const auto start = std::chrono::steady_clock::now();
        try
        {
            return a_call();
        }
        catch (const CORBA::SystemException& e)
        {
            if (attempt == 0 && CORBA::COMM_FAILURE::_downcast(&e) != nullptr)
            {
                continue;
            }
            const bool gone = rm_KnownGone(a_ref, e, std::chrono::steady_clock::now() - start);
            log_DBG_m(dbg_LOW, a_who << (gone ? " gone: " : " does not answer: ")
                                     << ipc_CORBAExceptionToString(e));
            return gone ? k_GONE : k_UNKNOWN;
        }
        catch (const CORBA::Exception& e)
        {
            // An answer of its own (a user exception): the process lives but tells nothing.
            log_DBG_m(dbg_LOW,
                      a_who << " answers with an error: " << ipc_CORBAExceptionToString(e));
            return k_UNKNOWN;
        }
    }
}
