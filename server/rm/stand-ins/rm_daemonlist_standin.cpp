/*
 * Keeps one agent reference per daemon number in a map guarded by m_reg_x. Register fills the map,
 * and RemoveAll empties it and then calls Remove on what it took out, which the destructor also
 * relies on.
 */
#include "rm_daemonlist_standin.h"

#include <vector>

rm_DaemonList::~rm_DaemonList()
{
    RemoveAll();
}

void rm_DaemonList::Register(uint32_t a_daemonNum, tlx::i_BackEndAgent_ptr a_bea)
{
    log_FUNC_CLS_m(rm_DaemonList, Register);
    if (CORBA::is_nil(a_bea))
    {
        throw zyn_Error(ie_INVALID_ARG, "Back-end agent daemon registered a nil reference.", true);
    }
    // The list takes its own reference, so the caller keeps a_bea. Registering a number again
    // replaces the earlier reference without calling Remove on that agent.
    cmn_MutexLock l(m_reg_x);
    m_daemons[a_daemonNum] = tlx::i_BackEndAgent::_duplicate(a_bea);
    log_DBG_m(dbg_NORM, "Registered back-end agent daemon " << a_daemonNum);
}

void rm_DaemonList::RemoveAll()
{
    log_FUNC_CLS_m(rm_DaemonList, RemoveAll);
    std::map<uint32_t, tlx::i_BackEndAgent_var> daemons;
    {
        cmn_MutexLock l(m_reg_x);
        // Swapping under the lock lets the remote calls below run without it. An agent that
        // registers meanwhile lands in the emptied map and stays listed.
        daemons.swap(m_daemons);
    }
    for (auto& d : daemons)
    {
        try
        {
            d.second->Remove();
            log_DBG_m(dbg_NORM, "Removed back-end agent daemon " << d.first);
        }
        catch (const CORBA::Exception& e)
        {
            log_ERR_m(log_WARNING,
                      "Could not remove back-end agent daemon " << d.first << ": " << e._name());
        }
        catch (const std::exception& e)
        {
            log_ERR_m(log_WARNING,
                      "Could not remove back-end agent daemon " << d.first << ": " << e.what());
        }
    }
}

size_t rm_DaemonList::Count() const
{
    cmn_MutexLock l(m_reg_x);
    return m_daemons.size();
}
