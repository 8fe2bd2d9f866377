// Start-up: the agent daemons an earlier run of the resource manager left behind.

#include <algorithm>

#include "i_rm_impl.h"
#include "ipc.h"
#include "ipc_convert.h"

namespace
{

// Bound of each call to an agent of an earlier run, milliseconds.
CORBA::ULong ProbeTimeoutMs()
{
    const std::string v = cmn_GetEnvVariable("TLX_CORBA_PROBE_TIMEOUT");
    const unsigned long ms = v.empty() ? 0 : std::strtoul(v.c_str(), nullptr, 10);
    return ms == 0 ? 10000 : static_cast<CORBA::ULong>(ms);
}

// What one recorded agent answered.
struct Probe
{
    tlx::i_BackEndAgent_var agent;
    bool alive = false;
    tlx::i_AgentHold_t hold{};
};

Probe Ask(const rm_DaemonRecord& a_rec, CORBA::ULong a_timeoutMs)
{
    log_FUNC_m(Ask);
    Probe p;
    if (a_rec.ior.empty())
    {
        return p;
    }
    try
    {
        CORBA::Object_var obj = ipc_Corba::Singleton()->string_to_object(a_rec.ior.c_str());
        p.agent = tlx::i_BackEndAgent::_unchecked_narrow(obj);
        if (CORBA::is_nil(p.agent))
        {
            return p;
        }
        // The call time-out bounds the connection too: an agent that is gone answers no call.
        omniORB::setClientCallTimeout(p.agent, a_timeoutMs);
        CORBA::String_var id = p.agent->GetUniqueID();
        const std::string want = "TLX:BEA:" + std::to_string(a_rec.daemonNum);
        if (want != id.in())
        {
            log_DBG_m(dbg_LOW, "Daemon (" << a_rec.daemonNum << "): another process answers ("
                                          << id.in() << ")");
            return p;
        }
        tlx::i_AgentHold_t_var hold = p.agent->GetHold();
        p.hold = hold.in();
        p.alive = true;
    }
    catch (const CORBA::Exception& e)
    {
        log_DBG_m(dbg_LOW,
                  "Daemon (" << a_rec.daemonNum << ") gone: " << ipc_CORBAExceptionToString(e));
    }
    return p;
}

} // namespace

void i_ResourceManager_i::ReconcileAgents(rm_KeyList_t& a_drives, rm_KeyList_t& a_media)
{
    log_FUNC_CLS_m(i_ResourceManager_i, ReconcileAgents);
    rm_DaemonRecords_t records;
    {
        dbo_SelectDaemons op(records, *m_DBThread);
        op.Execute();
    }
    const CORBA::ULong timeoutMs = ProbeTimeoutMs();
    std::vector<rm_Daemon*> adopted;
    for (const rm_DaemonRecord& rec : records)
    {
        Probe p = Ask(rec, timeoutMs);
        const tlx::i_Binaries_e binary = static_cast<tlx::i_Binaries_e>(rec.binary);
        if (p.alive && p.hold.reserved)
        {
            rm_DaemonRecord kept = rec;
            kept.jobID = p.hold.jobID;
            kept.resNum = p.hold.copyNum;
            // The resource of the last hand-over is held while it is valid or a work thread runs
            // on it (a migration between two volumes holds its drive).
            const bool holds = p.hold.resourcesValid || p.hold.working;
            kept.driveKey = holds ? p.hold.res.driveKey : 0;
            kept.mediumKey = holds ? p.hold.res.mediumKey : 0;
            if (kept.driveKey > 0)
            {
                a_drives.push_back(kept.driveKey);
            }
            if (kept.mediumKey > 0)
            {
                a_media.push_back(kept.mediumKey);
            }
            log_WriteEvent(evt_INFO,
                           "Back-end agent daemon (" + std::to_string(rec.daemonNum) + ") of job " +
                               std::to_string(kept.jobID) +
                               " still runs; its resources stay reserved.",
                           "", kept.jobID, "");
            log_DBG_m(dbg_LOW, "Adopting daemon (" << rec.daemonNum << ") job " << kept.jobID
                                                   << ", resource " << kept.resNum << ", drive "
                                                   << kept.driveKey << ", medium "
                                                   << kept.mediumKey);
            dbo_DaemonStore store(kept, *m_DBThread);
            store.Execute();
            adopted.push_back(new rm_Daemon(binary, rec.host, rec.daemonNum, p.agent.in(), rec.ior,
                                            kept.jobID, kept.resNum));
            continue;
        }
        if (p.alive)
        {
            log_DBG_m(dbg_LOW, "Removing free daemon (" << rec.daemonNum << ") of an earlier run.");
            try
            {
                p.agent->Remove();
            }
            catch (const CORBA::Exception& e)
            {
                log_ERR_m(log_NOTE, "Failed to remove daemon ("
                                        << rec.daemonNum << ") of an "
                                        << "earlier run: " << ipc_CORBAExceptionToString(e));
            }
        }
        dbo_DaemonForget forget(rec.daemonNum, *m_DBThread);
        forget.Execute();
    }
    m_beaList.Adopt(std::move(adopted));
}
