#pragma once
// Post-inventory agent thread: one detached pass that asks the management daemon and the local
// service daemon to act on what an inventory found.

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "cmn.h"
#include "i_mif.h"
#include "i_service.h"
#include "rmdb.h"

class i_ResourceManager_i;

class rm_AgentThread : public cmn_Thread
{
public:
    // Normal form: the four lists of the database's inventory update, copied.
    rm_AgentThread(const std::vector<rm_String>& a_needsScan,
                   const std::vector<rm_String>& a_needsBackup,
                   const std::set<rm_String>& a_nowOnline, const std::set<rm_String>& a_needsCheck);
    // Form without library agents: (re)activates the inventory jobs of all drives of the servant.
    // The thread holds a reference to the servant until it ends.
    rm_AgentThread(i_ResourceManager_i* a_RM, bool a_reload, bool a_force);
    ~rm_AgentThread() override;

    // The pass; public so that tests can run it on their own thread.
    void Run(void* a_arg) override;
    // Agent threads that exist (built and not yet ended).
    static int Alive() { return s_alive.load(); }
    // Shutdown: every pass stops before its next remote call, and WaitAllEnded returns once
    // no agent thread is left (each remote call is bounded by the call time-out).
    static void StopAll();
    static void WaitAllEnded();

protected:
    // Peers of the pass; tests script them.
    virtual tlx::i_ManagementInterface_ptr ResolveMIF();
    virtual tlx::i_Service_ptr ResolveSvc();

private:
    void DrivePass(tlx::i_ManagementInterface_ptr a_mif);
    void ListPass(tlx::i_ManagementInterface_ptr a_mif);

    std::vector<rm_String> m_needsScan;
    std::vector<rm_String> m_needsBackup;
    std::set<rm_String> m_nowOnline;
    std::set<rm_String> m_needsCheck;
    i_ResourceManager_i* m_RM;
    bool m_reload;
    bool m_force;

    static std::atomic<int> s_alive;
    static std::atomic<bool> s_stop;
};
