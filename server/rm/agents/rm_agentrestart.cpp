// Start-up: the grants and agent daemons an earlier run of the resource manager left behind.

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>

#include "i_rm_impl.h"
#include "ipc.h"
#include "ipc_convert.h"
#include "rm_askpeer.h"
#include "rm_diskbuf.h"

namespace
{

// What one recorded agent answered.
struct Probe
{
    tlx::i_BackEndAgent_var agent;
    Known known = k_UNKNOWN;
    tlx::i_AgentHold_t hold{};
};

Probe Ask(const rm_DaemonRecord& a_rec, CORBA::ULong a_timeoutMs)
{
    log_FUNC_m(Ask);
    Probe p;
    if (a_rec.ior.empty())
    {
        // Rows are written at a registration, with its reference; one without has nothing to ask.
        p.known = k_GONE;
        return p;
    }
    CORBA::Object_ptr ref = CORBA::Object::_nil();
    p.known = AskPeer(
        "Daemon (" + std::to_string(a_rec.daemonNum) + ")", ref,
        [&]
        {
            CORBA::Object_var obj = ipc_Corba::Singleton()->string_to_object(a_rec.ior.c_str());
            p.agent = tlx::i_BackEndAgent::_unchecked_narrow(obj);
            ref = p.agent.in();
            if (CORBA::is_nil(p.agent))
            {
                return k_GONE;
            }
            // The call time-out bounds the connection too.
            omniORB::setClientCallTimeout(p.agent, a_timeoutMs);
            CORBA::String_var id = p.agent->GetUniqueID();
            const std::string want = "TLX:BEA:" + std::to_string(a_rec.daemonNum);
            if (want != id.in())
            {
                log_DBG_m(dbg_LOW, "Daemon (" << a_rec.daemonNum << "): another process answers ("
                                              << id.in() << ")");
                return k_GONE;
            }
            tlx::i_AgentHold_t_var hold = p.agent->GetHold();
            p.hold = hold.in();
            return k_ALIVE;
        });
    return p;
}

// Ends a free agent of an earlier run; a failure is noted.
void RemoveFree(const rm_DaemonRecord& a_rec, Probe& a_p)
{
    log_FUNC_m(RemoveFree);
    log_DBG_m(dbg_LOW, "Removing free daemon (" << a_rec.daemonNum << ") of an earlier run.");
    try
    {
        a_p.agent->Remove();
    }
    catch (const CORBA::Exception& e)
    {
        log_ERR_m(log_NOTE, "Failed to remove daemon ("
                                << a_rec.daemonNum << ") of an "
                                << "earlier run: " << ipc_CORBAExceptionToString(e));
    }
}

// What the job of a grant answered: whether it still holds the grant's drive or medium.
enum JobHold
{
    j_HOLDS,
    j_NOTHING, // it answers and holds neither
    j_GONE,
    j_UNKNOWN
};

// Whether the job's list names the grant's drive or medium (a_mediumOnly: its medium).
bool Names(const tlx::i_ResourceList_t& a_list, const rm_GrantRecord& a_g,
           bool a_mediumOnly = false)
{
    for (CORBA::ULong i = 0; i < a_list.length(); ++i)
    {
        const tlx::i_Resource_t& r = a_list[i];
        if (r.resReleased)
        {
            continue;
        }
        // A cloud volume serves several jobs at once: its grant is the job resource's.
        if (a_g.cloudVolKey > 0)
        {
            if (static_cast<int32_t>(r.cloudVolKey) == a_g.cloudVolKey &&
                static_cast<uint32_t>(r.resNum) == a_g.resNum)
            {
                return true;
            }
            continue;
        }
        if ((!a_mediumOnly && a_g.driveKey > 0 &&
             static_cast<int64_t>(r.driveKey) == a_g.driveKey) ||
            (a_g.mediumKey > 0 && static_cast<int64_t>(r.mediumKey) == a_g.mediumKey))
        {
            return true;
        }
    }
    return false;
}

// Asks the grant's job once per job (a_answers keeps the job's list or its failure).
struct JobAnswer
{
    Known known = k_UNKNOWN;
    tlx::i_ResourceList_t held;
};

JobAnswer AskJob(const rm_GrantRecord& a_g, CORBA::ULong a_timeoutMs)
{
    log_FUNC_m(AskJob);
    JobAnswer a;
    if (a_g.jobIOR.empty())
    {
        return a;
    }
    tlx::i_Job_var job;
    CORBA::Object_ptr ref = CORBA::Object::_nil();
    a.known = AskPeer("Job " + std::to_string(a_g.jobID), ref,
                      [&]
                      {
                          CORBA::Object_var obj =
                              ipc_Corba::Singleton()->string_to_object(a_g.jobIOR.c_str());
                          job = tlx::i_Job::_unchecked_narrow(obj);
                          ref = job.in();
                          if (CORBA::is_nil(job))
                          {
                              return k_UNKNOWN;
                          }
                          omniORB::setClientCallTimeout(job, a_timeoutMs);
                          if (job->GetJobId() != a_g.jobID)
                          {
                              return k_GONE;
                          }
                          tlx::i_ResourceList_t_var held = job->GetAllResource();
                          a.held = held.in();
                          return k_ALIVE;
                      });
    return a;
}

rm_GrantRecords_t Grants(rm_DBThread& a_db)
{
    rm_GrantRecords_t grants;
    dbo_SelectGrants op(grants, a_db);
    op.Execute();
    return grants;
}

rm_DaemonRecords_t Daemons(rm_DBThread& a_db)
{
    rm_DaemonRecords_t records;
    dbo_SelectDaemons op(records, a_db);
    op.Execute();
    return records;
}

// Forgets a_grants as they were read; a row changed since (released, or another holder's grant
// under a reused id) stays. Returns the rows forgotten: only what they held may be given back.
rm_GrantRecords_t ForgetAsRead(const rm_GrantRecords_t& a_grants, rm_DBThread& a_db)
{
    log_FUNC_m(ForgetAsRead);
    rm_GrantRecords_t taken;
    if (a_grants.empty())
    {
        return taken;
    }
    dbo_ForgetGrants op(a_grants, taken, a_db);
    op.Execute();
    if (taken.size() != a_grants.size())
    {
        log_DBG_m(dbg_LOW, a_grants.size() - taken.size()
                               << " grant row(s) changed since they were read: left as they are");
    }
    return taken;
}

void Keep(rm_KeyList_t& a_drives, rm_KeyList_t& a_media, int32_t a_drive, int32_t a_medium)
{
    if (a_drive > 0)
    {
        a_drives.push_back(a_drive);
    }
    if (a_medium > 0)
    {
        a_media.push_back(a_medium);
    }
}

} // namespace

void i_ResourceManager_i::ReconcileAgents(rm_KeyList_t& a_drives, rm_KeyList_t& a_media)
{
    log_FUNC_CLS_m(i_ResourceManager_i, ReconcileAgents);
    const rm_DaemonRecords_t records = Daemons(*m_DBThread);
    const rm_GrantRecords_t grants = Grants(*m_DBThread);
    const CORBA::ULong timeoutMs = rm_ProbeTimeoutMs();
    std::vector<rm_Daemon*> adopted;
    // Job resources an agent of the earlier run may still act for, with what it reports holding:
    // their grants stay, all of them while the agent does not answer or holds no handed-over
    // resource, else those naming its drive or its medium (the job speaks for any other).
    struct AgentHold
    {
        bool whole = false;
        std::set<std::pair<int32_t, int32_t>> handOvers; // (drive, medium)
    };
    std::map<std::pair<uint64_t, uint32_t>, AgentHold> agentHolds;
    for (const rm_DaemonRecord& rec : records)
    {
        Probe p = Ask(rec, timeoutMs);
        const tlx::i_Binaries_e binary = static_cast<tlx::i_Binaries_e>(rec.binary);
        // An agent its job gave back while it did not answer is ended as a free one, whatever
        // reservation it reports.
        if (p.known == k_ALIVE && p.hold.reserved && !rec.givenBack)
        {
            rm_DaemonRecord kept = rec;
            kept.jobID = p.hold.jobID;
            kept.resNum = p.hold.copyNum;
            // The resource of the last hand-over is held while it is valid or a work thread runs
            // on it (a migration between two volumes holds its drive); before the hand-over the
            // job resource's grant is what it holds.
            const bool holds = p.hold.resourcesValid || p.hold.working;
            kept.driveKey = holds ? p.hold.res.driveKey : 0;
            kept.mediumKey = holds ? p.hold.res.mediumKey : 0;
            Keep(a_drives, a_media, kept.driveKey, kept.mediumKey);
            AgentHold& h = agentHolds[{kept.jobID, kept.resNum}];
            if (kept.driveKey > 0 || kept.mediumKey > 0)
            {
                h.handOvers.insert({kept.driveKey, kept.mediumKey});
            }
            else
            {
                h.whole = true;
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
        if (p.known == k_ALIVE)
        {
            if (p.hold.reserved)
            {
                log_WriteEvent(evt_INFO,
                               "Back-end agent daemon (" + std::to_string(rec.daemonNum) +
                                   ") of the last run answers; its job gave it back, it was told "
                                   "to end.",
                               "", rec.jobID, "");
            }
            RemoveFree(rec, p);
        }
        if (p.known == k_UNKNOWN)
        {
            // Not answering is not gone: what it held and its number stay.
            Keep(a_drives, a_media, rec.driveKey, rec.mediumKey);
            if (rec.jobID != 0)
            {
                agentHolds[{rec.jobID, rec.resNum}].whole = true;
            }
            log_WriteEvent(evt_WARNING,
                           "Back-end agent daemon (" + std::to_string(rec.daemonNum) +
                               ") of the last run does not answer; what it held stays reserved.",
                           "", rec.jobID, "");
            adopted.push_back(new rm_Daemon(binary, rec.host, rec.daemonNum, p.agent.in(), rec.ior,
                                            rec.jobID, rec.resNum, false));
            if (rec.givenBack)
            {
                adopted.back()->GiveBack();
            }
            continue;
        }
        dbo_DaemonForget forget(rec.daemonNum, *m_DBThread);
        forget.Execute();
    }

    // The queue's grants: kept while their agent or job may act on them. A grant made and not yet
    // told to its job when the last run ended names what neither of them holds. One on a
    // hand-over's drive with another medium (the next tape of an exchange the kill cut off) is
    // the agent's by its drive only: whether its medium is held, the job tells.
    const auto onAgentsDrive = [&agentHolds](const rm_GrantRecord& a_g)
    {
        const auto it = agentHolds.find({a_g.jobID, a_g.resNum});
        if (it == agentHolds.end() || a_g.driveKey <= 0 || a_g.mediumKey <= 0)
        {
            return false;
        }
        for (const auto& [drive, medium] : it->second.handOvers)
        {
            if (drive == a_g.driveKey && medium > 0 && medium != a_g.mediumKey)
            {
                return true;
            }
        }
        return false;
    };
    const auto agentHolds_ = [&agentHolds](const rm_GrantRecord& a_g)
    {
        const auto it = agentHolds.find({a_g.jobID, a_g.resNum});
        if (it == agentHolds.end())
        {
            return false;
        }
        if (it->second.whole)
        {
            return true;
        }
        for (const auto& [drive, medium] : it->second.handOvers)
        {
            if ((a_g.mediumKey > 0 && a_g.mediumKey == medium) ||
                (a_g.driveKey > 0 && a_g.driveKey == drive && (medium <= 0 || a_g.mediumKey <= 0)))
            {
                return true;
            }
        }
        return false;
    };
    std::map<uint64_t, JobAnswer> jobs;
    rm_GrantRecords_t forget;
    rm_GrantRecords_t kept;
    for (const rm_GrantRecord& g : grants)
    {
        bool keep = false;
        const char* why = "";
        if (g.driveKey <= 0 && g.mediumKey <= 0 && g.cloudVolKey <= 0)
        {
            why = "holds nothing";
        }
        else if (agentHolds_(g))
        {
            keep = true;
            why = "its agent runs or does not answer";
        }
        else
        {
            auto it = jobs.find(g.jobID);
            if (it == jobs.end())
            {
                it = jobs.emplace(g.jobID, AskJob(g, timeoutMs)).first;
            }
            switch (it->second.known)
            {
            case k_ALIVE:
                keep = Names(it->second.held, g, onAgentsDrive(g));
                why = keep ? "its job holds it" : "its job holds neither its drive nor its medium";
                break;
            case k_GONE:
                why = "its job is gone";
                break;
            case k_UNKNOWN:
                keep = true;
                why = "its job does not answer";
                AddUnansweredJob(g.jobID);
                break;
            }
        }
        log_DBG_m(dbg_LOW, "Grant " << g.grantID << " of job " << g.jobID << ", resource "
                                    << g.resNum << " (drive " << g.driveKey << ", medium "
                                    << g.mediumKey << ", cloud volume " << g.cloudVolKey << ") "
                                    << (keep ? "kept: " : "ended: ") << why);
        if (keep)
        {
            Keep(a_drives, a_media, g.driveKey, g.mediumKey);
            kept.push_back(g);
            if (g.cloudVolKey > 0)
            {
                m_toHold.push_back(g);
            }
        }
        else
        {
            forget.push_back(g);
        }
    }
    ForgetAsRead(forget, *m_DBThread);
    m_beaList.Adopt(std::move(adopted));
    // The queue counts what it keeps as its allocation did, so that the drive limits hold and the
    // holder's release gives back what is counted.
    m_queue.CountKeptGrants(kept, true);
    // A disk-buffer reservation is released by its job alone: one of a job known gone ends,
    // unless an agent of that job may still run. A job no grant names cannot be asked: its
    // reservation stays until its release.
    std::set<uint64_t> agentJobs;
    for (const auto& [key, hold] : agentHolds)
    {
        agentJobs.insert(key.first);
    }
    rm_DiskBufJobs_t held;
    try
    {
        dbo_DiskBufJobs(held, *m_DBThread).Execute();
    }
    catch (const zyn_Exception& e)
    {
        log_ERR_m(log_ERROR, "Disk-buffer reservations of the last run not judged: " << e);
    }
    for (const auto& [jobID, bytes] : held)
    {
        auto it = jobs.find(jobID);
        if (agentJobs.count(jobID) == 0 && it == jobs.end())
        {
            const auto g = std::find_if(grants.begin(), grants.end(),
                                        [&](const rm_GrantRecord& a_g)
                                        { return a_g.jobID == jobID && !a_g.jobIOR.empty(); });
            if (g != grants.end())
            {
                it = jobs.emplace(jobID, AskJob(*g, timeoutMs)).first;
                if (it->second.known == k_UNKNOWN)
                {
                    AddUnansweredJob(jobID);
                }
            }
        }
        const bool gone =
            agentJobs.count(jobID) == 0 && it != jobs.end() && it->second.known == k_GONE;
        log_DBG_m(dbg_LOW, "Disk-buffer reservation of job "
                               << jobID << " (" << bytes << " bytes) "
                               << (gone                          ? "ended: its job is gone"
                                   : agentJobs.count(jobID) != 0 ? "kept: an agent of its job runs "
                                                                   "or does not answer"
                                   : it == jobs.end()            ? "kept: its job cannot be asked"
                                                                 : "kept: its job may still run"));
        if (gone)
        {
            EndDiskBufOf(jobID);
        }
    }
}

void i_ResourceManager_i::AddUnansweredJob(uint64_t a_jobID)
{
    std::lock_guard<std::mutex> l(m_recheck_x);
    m_unansweredJobs.insert(a_jobID);
}

void i_ResourceManager_i::HoldKeptCloudGrants()
{
    log_FUNC_CLS_m(i_ResourceManager_i, HoldKeptCloudGrants);
    std::lock_guard<std::mutex> l(m_recheck_x);
    for (const rm_GrantRecord& g : m_toHold)
    {
        log_DBG_m(dbg_LOW, "Kept grant " << g.grantID << " of job " << g.jobID
                                         << " counts its cloud connection again (cloud volume "
                                         << g.cloudVolKey << ")");
        m_queue.HoldKeptCloud(static_cast<tlx::i_JobType_e>(g.jobType), g.resNum);
        m_keptCloud.insert(g.grantID);
    }
    m_toHold.clear();
}

void i_ResourceManager_i::StartAgentRecheck()
{
    log_FUNC_CLS_m(i_ResourceManager_i, StartAgentRecheck);
    std::lock_guard<std::mutex> l(m_recheck_x);
    if (m_recheck.joinable() || m_recheckStop ||
        (m_unansweredJobs.empty() && m_beaList.Unanswered().empty()))
    {
        return;
    }
    m_recheck = std::thread(
        [this]
        {
            RecheckLoop(
                [this]
                {
                    const bool agents = RecheckAgentsOnce();
                    return RecheckJobsOnce() && agents;
                });
        });
}

void i_ResourceManager_i::RecheckLoop(const std::function<bool()>& a_pass)
{
    log_FUNC_CLS_m(i_ResourceManager_i, RecheckLoop);
    const std::string v = cmn_GetEnvVariable("TLX_AGENT_RECHECK_MS");
    const unsigned long first = v.empty() ? 0 : std::strtoul(v.c_str(), nullptr, 10);
    auto delay = std::chrono::milliseconds(first == 0 ? 1000 : first);
    const auto longest = std::chrono::milliseconds(60000);
    std::unique_lock<std::mutex> l(m_recheck_x);
    while (!m_recheckStop)
    {
        m_recheck_c.wait_for(l, delay, [this] { return m_recheckStop; });
        if (m_recheckStop)
        {
            break;
        }
        l.unlock();
        bool done = false;
        try
        {
            done = a_pass();
        }
        catch (const zyn_Exception& e)
        {
            log_ERR_m(log_ERROR,
                      "Check of the agents that did not answer failed: " << e.GetFriendly());
        }
        l.lock();
        if (done)
        {
            break;
        }
        delay = std::min(delay * 2, longest);
    }
}

void i_ResourceManager_i::StopAgentRecheck()
{
    std::thread t;
    {
        std::lock_guard<std::mutex> l(m_recheck_x);
        m_recheckStop = true;
        m_recheck_c.notify_all();
        t.swap(m_recheck);
    }
    if (t.joinable())
    {
        t.join();
    }
}

bool i_ResourceManager_i::RecheckAgentsOnce()
{
    log_FUNC_CLS_m(i_ResourceManager_i, RecheckAgentsOnce);
    const std::vector<rm_DaemonRecord> unanswered = m_beaList.Unanswered();
    if (unanswered.empty())
    {
        return true;
    }
    const rm_DaemonRecords_t records = Daemons(*m_DBThread);
    const CORBA::ULong timeoutMs = rm_ProbeTimeoutMs();
    size_t left = 0;
    for (const rm_DaemonRecord& u : unanswered)
    {
        rm_DaemonRecord rec = u;
        for (const rm_DaemonRecord& r : records)
        {
            if (r.daemonNum == u.daemonNum)
            {
                rec = r;
            }
        }
        Probe p = Ask(rec, timeoutMs);
        const std::string name = "Back-end agent daemon (" + std::to_string(rec.daemonNum) + ")";
        if (p.known == k_UNKNOWN)
        {
            ++left;
            continue;
        }
        // A reservation its job gave back meanwhile is not taken up again: the agent is ended as
        // a free one.
        bool givenBack = m_beaList.GivenBack(rec.daemonNum);
        if (p.known == k_ALIVE && p.hold.reserved && !givenBack)
        {
            const bool same = p.hold.jobID == rec.jobID && p.hold.copyNum == rec.resNum;
            // It answers as it would have at start-up: adopted for what it reports, the grants of
            // its job resource that neither it nor its job holds forgotten before its row is
            // stored again (the row would name them otherwise).
            const std::vector<rm_GrantRecord> notHeld =
                same ? ForgetGrantsNotHeld(rec, p.hold) : std::vector<rm_GrantRecord>{};
            // Its row names what it holds, as at start-up: the drive of its hand-over stays in
            // use whatever grant of its job resource ended.
            const bool holds = p.hold.resourcesValid || p.hold.working;
            const bool settled =
                m_beaList.Settle(rec.daemonNum, p.hold.jobID, p.hold.copyNum,
                                 holds ? p.hold.res.driveKey : 0, holds ? p.hold.res.mediumKey : 0);
            if (settled)
            {
                log_WriteEvent(evt_INFO,
                               name + " of job " + std::to_string(p.hold.jobID) +
                                   " answers again and still runs; its resources stay reserved.",
                               "", p.hold.jobID, "");
            }
            // Its job's ReleaseDaemon may come while it is asked: then it is ended as a free one
            // below, not reserved for a job that gave it back.
            givenBack = !settled && m_beaList.GivenBack(rec.daemonNum);
            if (same)
            {
                GiveBackForgotten(notHeld, 0, 0);
            }
            else if (!givenBack)
            {
                EndAgentHold(rec);
            }
            if (!givenBack)
            {
                continue;
            }
        }
        if (p.known == k_ALIVE)
        {
            RemoveFree(rec, p);
        }
        if (m_beaList.Settle(rec.daemonNum, 0, 0))
        {
            log_WriteEvent(evt_INFO,
                           name + (p.known != k_ALIVE ? " of the last run is gone."
                                   : givenBack && p.hold.reserved
                                       ? " answers again; its job gave it back meanwhile, it "
                                         "was told to end."
                                       : " answers again, free; it was told to end."),
                           "", rec.jobID, "");
            EndAgentHold(rec);
        }
    }
    return left == 0;
}

std::vector<rm_GrantRecord>
i_ResourceManager_i::ForgetGrantsNotHeld(const rm_DaemonRecord& a_rec,
                                         const tlx::i_AgentHold_t& a_hold)
{
    log_FUNC_CLS_m(i_ResourceManager_i, ForgetGrantsNotHeld);
    std::vector<rm_GrantRecord> ended;
    const bool holds = a_hold.resourcesValid || a_hold.working;
    const int64_t drive = holds ? a_hold.res.driveKey : 0;
    const int64_t medium = holds ? a_hold.res.mediumKey : 0;
    if (drive <= 0 && medium <= 0)
    {
        // No hand-over held: every grant of its job resource may be the next one.
        return ended;
    }
    // What this run's queue granted is the job's whether it has heard of it yet or not.
    const std::map<int64_t, rm_Queue::Holder> thisRun = m_queue.GetDriveHolders();
    const CORBA::ULong timeoutMs = rm_ProbeTimeoutMs();
    std::optional<JobAnswer> job;
    for (const rm_GrantRecord& g : Grants(*m_DBThread))
    {
        if (g.jobID != a_rec.jobID || g.resNum != a_rec.resNum || g.cloudVolKey > 0 ||
            g.driveKey <= 0 || (medium > 0 && g.mediumKey == medium))
        {
            continue;
        }
        // On the agent's own drive with another medium: the queue's next grant of this job
        // resource (an exchange the kill cut off before the job heard of it). Its drive is the
        // agent's whatever becomes of the grant; its medium is the job's only if the job names it.
        const bool agentsDrive = g.driveKey == drive;
        if (agentsDrive && (medium <= 0 || g.mediumKey <= 0))
        {
            continue;
        }
        const auto h = thisRun.find(g.driveKey);
        if (h != thisRun.end() && h->second.jobID == g.jobID)
        {
            continue;
        }
        if (!job)
        {
            job = AskJob(g, timeoutMs);
        }
        if (job->known == k_UNKNOWN)
        {
            AddUnansweredJob(g.jobID);
            continue;
        }
        if (job->known == k_ALIVE && Names(job->held, g, agentsDrive))
        {
            continue;
        }
        log_DBG_m(dbg_LOW, "Grant " << g.grantID << " of job " << g.jobID << ", resource "
                                    << g.resNum << " (drive " << g.driveKey << ", medium "
                                    << g.mediumKey << ") ends: "
                                    << (agentsDrive ? "its drive is its agent's, its medium is "
                                                      "nobody's"
                                                    : "neither its agent nor its job holds it"));
        ended.push_back(g);
    }
    // The job's answer took time: what changed meanwhile is not this judgement's.
    return ForgetAsRead(ended, *m_DBThread);
}

bool i_ResourceManager_i::EndAgentsOnce()
{
    log_FUNC_CLS_m(i_ResourceManager_i, EndAgentsOnce);
    const rm_DaemonRecords_t records = Daemons(*m_DBThread);
    const CORBA::ULong timeoutMs = rm_ProbeTimeoutMs();
    size_t left = 0;
    for (const uint32_t num : m_beaList.ToEnd())
    {
        if (!m_beaList.EndAgain(num, timeoutMs))
        {
            ++left;
            continue;
        }
        log_WriteEvent(evt_INFO, "Back-end agent daemon (" + std::to_string(num) +
                                     ") that Remove could not reach has ended; what it held is "
                                     "given back unless its job holds it.");
        for (const rm_DaemonRecord& r : records)
        {
            if (r.daemonNum == num)
            {
                EndAgentHold(r);
            }
        }
    }
    log_DBG_m(dbg_LOW, left << " back-end agent daemon(s) not reached by Remove left");
    return left == 0;
}

void i_ResourceManager_i::EndAgentHold(const rm_DaemonRecord& a_rec)
{
    log_FUNC_CLS_m(i_ResourceManager_i, EndAgentHold);
    std::vector<rm_GrantRecord> ended;
    if (a_rec.jobID != 0)
    {
        const rm_GrantRecords_t grants = Grants(*m_DBThread);
        const CORBA::ULong timeoutMs = rm_ProbeTimeoutMs();
        std::optional<JobAnswer> job;
        for (const rm_GrantRecord& g : grants)
        {
            if (g.jobID != a_rec.jobID || g.resNum != a_rec.resNum)
            {
                continue;
            }
            if (!job)
            {
                job = AskJob(g, timeoutMs);
            }
            if (job->known == k_UNKNOWN)
            {
                AddUnansweredJob(g.jobID);
            }
            else if (job->known == k_GONE || !Names(job->held, g))
            {
                ended.push_back(g);
            }
        }
    }
    EndKeptGrants(ended, a_rec.driveKey, a_rec.mediumKey);
}

bool i_ResourceManager_i::RecheckJobsOnce()
{
    std::set<uint64_t> jobs;
    {
        std::lock_guard<std::mutex> l(m_recheck_x);
        jobs = m_unansweredJobs;
    }
    if (jobs.empty())
    {
        return true;
    }
    log_FUNC_CLS_m(i_ResourceManager_i, RecheckJobsOnce);
    const rm_GrantRecords_t grants = Grants(*m_DBThread);
    // An agent reserved for a job resource, or one not heard from yet, speaks for its grant.
    std::set<std::pair<uint64_t, uint32_t>> agentHolds;
    for (const rm_DaemonInfo& d : m_beaList.Snapshot())
    {
        if (d.jobID != 0 && (d.status == rm_DAEMON_RESERVED || d.unanswered))
        {
            agentHolds.insert({d.jobID, d.resNum});
        }
    }
    const CORBA::ULong timeoutMs = rm_ProbeTimeoutMs();
    size_t left = 0;
    for (const uint64_t jobID : jobs)
    {
        std::vector<rm_GrantRecord> mine;
        for (const rm_GrantRecord& g : grants)
        {
            if (g.jobID == jobID)
            {
                mine.push_back(g);
            }
        }
        JobAnswer a;
        if (!mine.empty())
        {
            a = AskJob(mine[0], timeoutMs);
            if (a.known == k_UNKNOWN)
            {
                ++left;
                continue;
            }
        }
        std::vector<rm_GrantRecord> ended;
        for (const rm_GrantRecord& g : mine)
        {
            const bool keep = agentHolds.count({g.jobID, g.resNum}) != 0 ||
                              (a.known == k_ALIVE && Names(a.held, g));
            log_DBG_m(dbg_LOW, "Grant "
                                   << g.grantID << " of job " << jobID
                                   << (a.known == k_GONE ? ", which is gone" : ", which answers")
                                   << (keep ? ": kept" : ": ended"));
            if (!keep)
            {
                ended.push_back(g);
            }
        }
        {
            std::lock_guard<std::mutex> l(m_recheck_x);
            m_unansweredJobs.erase(jobID);
        }
        const size_t given = EndKeptGrants(ended, 0, 0);
        if (a.known == k_GONE &&
            std::none_of(agentHolds.begin(), agentHolds.end(),
                         [&](const std::pair<uint64_t, uint32_t>& h) { return h.first == jobID; }))
        {
            EndDiskBufOf(jobID);
        }
        if (!mine.empty())
        {
            log_WriteEvent(evt_INFO,
                           "Job " + std::to_string(jobID) +
                               (a.known == k_GONE ? " of the last run is gone; "
                                                  : " of the last run answers again; ") +
                               std::to_string(given) + " of its " + std::to_string(mine.size()) +
                               " kept grant(s) given back.",
                           "", jobID, "");
        }
    }
    return left == 0;
}

std::vector<uint32_t>
i_ResourceManager_i::HeldByUnansweredAgent(uint64_t a_jobID,
                                           const tlx::i_ResourceList_t& a_resources)
{
    std::vector<uint32_t> held;
    std::vector<rm_DaemonRecord> unanswered = m_beaList.Unanswered();
    unanswered.erase(std::remove_if(unanswered.begin(), unanswered.end(),
                                    [&](const rm_DaemonRecord& u) { return u.jobID != a_jobID; }),
                     unanswered.end());
    if (unanswered.empty())
    {
        return held;
    }
    log_FUNC_CLS_m(i_ResourceManager_i, HeldByUnansweredAgent);
    const rm_DaemonRecords_t rows = Daemons(*m_DBThread);
    for (CORBA::ULong i = 0; i < a_resources.length(); ++i)
    {
        const tlx::i_Resource_t& r = a_resources[i];
        for (const rm_DaemonRecord& u : unanswered)
        {
            const auto row =
                std::find_if(rows.begin(), rows.end(),
                             [&](const rm_DaemonRecord& d) { return d.daemonNum == u.daemonNum; });
            if (row == rows.end() || r.cloudVolKey > 0 ||
                static_cast<int64_t>(r.resNum) != static_cast<int64_t>(u.resNum) ||
                !((r.driveKey > 0 && static_cast<int64_t>(r.driveKey) == row->driveKey) ||
                  (r.mediumKey > 0 && static_cast<int64_t>(r.mediumKey) == row->mediumKey)))
            {
                continue;
            }
            log_DBG_m(dbg_LOW, "Resource " << r.resNum << " of job " << a_jobID << " (drive "
                                           << r.driveKey << ", medium " << r.mediumKey
                                           << ") stays in use: its agent (" << u.daemonNum
                                           << ") has not answered since the restart");
            held.push_back(i);
            break;
        }
    }
    return held;
}

void i_ResourceManager_i::GiveBackIfAnswered(uint64_t a_jobID,
                                             const tlx::i_ResourceList_t& a_resources,
                                             const std::vector<uint32_t>& a_held)
{
    if (a_held.empty())
    {
        return;
    }
    const std::vector<uint32_t> still = HeldByUnansweredAgent(a_jobID, a_resources);
    for (uint32_t i : a_held)
    {
        if (std::find(still.begin(), still.end(), i) == still.end())
        {
            EndKeptGrants({}, static_cast<int32_t>(a_resources[i].driveKey),
                          static_cast<int32_t>(a_resources[i].mediumKey));
        }
    }
}

size_t i_ResourceManager_i::EndKeptGrants(const std::vector<rm_GrantRecord>& a_ended,
                                          int32_t a_drive, int32_t a_medium)
{
    log_FUNC_CLS_m(i_ResourceManager_i, EndKeptGrants);
    const rm_GrantRecords_t taken = ForgetAsRead(a_ended, *m_DBThread);
    GiveBackForgotten(taken, a_drive, a_medium);
    return taken.size();
}

void i_ResourceManager_i::GiveBackForgotten(const std::vector<rm_GrantRecord>& a_ended,
                                            int32_t a_drive, int32_t a_medium)
{
    log_FUNC_CLS_m(i_ResourceManager_i, GiveBackForgotten);
    if (a_ended.empty() && a_drive <= 0 && a_medium <= 0)
    {
        return;
    }
    rm_KeyList_t drives, media;
    Keep(drives, media, a_drive, a_medium);
    for (const rm_GrantRecord& g : a_ended)
    {
        Keep(drives, media, g.driveKey, g.mediumKey);
        if (g.cloudVolKey <= 0)
        {
            continue;
        }
        std::lock_guard<std::mutex> l(m_recheck_x);
        if (m_keptCloud.erase(g.grantID) != 0)
        {
            m_queue.ReleaseKeptCloud(static_cast<tlx::i_JobType_e>(g.jobType), g.resNum);
        }
        m_toHold.erase(std::remove_if(m_toHold.begin(), m_toHold.end(),
                                      [&](const rm_GrantRecord& h)
                                      { return h.grantID == g.grantID; }),
                       m_toHold.end());
    }
    log_DBG_m(dbg_LOW, a_ended.size()
                           << " kept grant(s) ended; " << drives.size() << " drive(s), "
                           << media.size() << " medium record(s) given back unless still named");
    // What another grant or an agent row still names stays in use; decided in the catalogue's
    // transaction, so that a grant the queue makes meanwhile is seen.
    if (!drives.empty() || !media.empty())
    {
        dbo_GiveBackUnnamed op(drives, media, *m_DBThread);
        op.Execute();
    }
    // The restart counted each kept grant's drive: given back with it.
    m_queue.CountKeptGrants(a_ended, false);
    m_queue.Activate();
}
