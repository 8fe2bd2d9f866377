#pragma once
// Stand-in for the list of back-end agent daemons of resource scheduling: keeps the agents that
// registered and removes them at shutdown; reservation is not built yet. The scheduling subsystem
// replaces this file with rm_daemonlist.

#include <cstdint>
#include <map>

#include "cmn.h"
#include "i_bea.h"

class rm_DaemonList
{
public:
    rm_DaemonList() = default;
    // Removes the agents that are still listed.
    ~rm_DaemonList();
    rm_DaemonList(const rm_DaemonList&) = delete;
    rm_DaemonList& operator=(const rm_DaemonList&) = delete;

    void Register(uint32_t a_daemonNum, tlx::i_BackEndAgent_ptr a_bea);
    // Calls Remove on every registered agent, logging a failure and going on; empties the list.
    void RemoveAll();
    size_t Count() const;

private:
    mutable cmn_Mutex m_reg_x;
    std::map<uint32_t, tlx::i_BackEndAgent_var> m_daemons;
};
