#pragma once
// Helpers of the resource manager's unit tests: a temporary root, the broker, scripted peers.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "cmn.h"
#include "i_types.h"

#include "tlx_test_tmp.h"
#include <omniORB4/CORBA.h>

// A temporary root with the system's directories; g_cmn points there while it lives.
class rm_TestRoot
{
public:
    rm_TestRoot()
    {
        m_dir = tlx_TestTempDir("tlx_rm_test.");
        g_cmn.dirs.SetRoot(m_dir);
        for (const cmn_Path* p :
             {&g_cmn.dirs.log, &g_cmn.dirs.dbg, &g_cmn.dirs.lock, &g_cmn.dirs.tmp, &g_cmn.dirs.db,
              &g_cmn.dirs.diskbuf, &g_cmn.dirs.cfgSys, &g_cmn.dirs.etc})
        {
            cmn_CreatePath(*p, 0755);
        }
    }
    ~rm_TestRoot()
    {
        g_cmn.dirs.SetRoot("/");
        const std::string cmd = "rm -rf '" + m_dir + "'";
        if (std::system(cmd.c_str()) != 0)
        {
            ADD_FAILURE() << "could not remove " << m_dir;
        }
    }
    const std::string& Dir() const { return m_dir; }

private:
    std::string m_dir;
};

// The process's broker with an active root POA; servants of the tests live there.
inline void rm_test_StartBroker()
{
    static CORBA::ORB_var s_orb;
    if (!CORBA::is_nil(s_orb))
    {
        // A test that let a servant's destructor shut this broker down (by joining it with
        // ipc_Corba::Init and not detaching) leaves no root adapter; the next _this() makes a new
        // one whose manager holds every call. Say so here instead of hanging in that call.
        std::string fault;
        try
        {
            CORBA::Object_var obj = s_orb->resolve_initial_references("RootPOA");
            PortableServer::POA_var poa = PortableServer::POA::_narrow(obj);
            PortableServer::POAManager_var mgr = poa->the_POAManager();
            if (mgr->get_state() != PortableServer::POAManager::ACTIVE)
            {
                fault = "its adapter is not active";
            }
        }
        catch (const CORBA::Exception& e)
        {
            fault = e._name();
        }
        if (!fault.empty())
        {
            throw std::logic_error("the broker of the test was shut down by an earlier test: " +
                                   fault);
        }
        return;
    }
    int argc = 0;
    s_orb = CORBA::ORB_init(argc, nullptr);
    CORBA::Object_var obj = s_orb->resolve_initial_references("RootPOA");
    PortableServer::POA_var poa = PortableServer::POA::_narrow(obj);
    PortableServer::POAManager_var mgr = poa->the_POAManager();
    mgr->activate();
}

// The code of the tlx::i_ZynException a call raises; -1 when it raises nothing, -2 for a broker
// exception.
template <class F> int rm_test_CodeOf(F&& a_call)
{
    try
    {
        a_call();
    }
    catch (const tlx::i_ZynException& e)
    {
        return static_cast<int>(e.errorCode);
    }
    catch (const CORBA::Exception&)
    {
        return -2;
    }
    return -1;
}

// Helper of the generated bases of scripted peers: an operation the test did not script.
[[noreturn]] inline void rm_test_NotScripted(const char* a_operation)
{
    throw tlx::i_ZynException(tlx::et_ZYN_ERROR, ie_NYI, a_operation, "not scripted", 0);
}
