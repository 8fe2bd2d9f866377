#pragma once
// Calls from the queue to jobs and to the servant: whatever the call raises arrives as an own
// exception (the IDL exception as its own kind, a broker failure as zyn_Error 6004).

#include <omniORB4/CORBA.h>

#include <utility>

#include "cmn.h"
#include "i_types.h"

[[noreturn]] void rm_MapRemoteException();

template <typename F>
auto rm_RemoteCall(F&& a_call) -> decltype(a_call()) {
    try {
        return std::forward<F>(a_call)();
    } catch (...) {
        rm_MapRemoteException();
    }
}
