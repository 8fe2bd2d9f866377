// The crash sweep of the resource manager: a migration job's road over two tgtd tapes (the grant,
// the tape placed through the resource manager's Load, an agent daemon reserved and handed the
// grant, the migration with its reports, the exchange for the second tape, the releases) runs once
// to count its steps as tlx-rm sees them (each call that reaches it from the job, the agent or the
// library agent, and each sync of the catalogue), observed from outside by a preloaded shim
// (rm_crash_shim.cpp). Then one case per step: tlx-rm is killed with SIGKILL at that step and
// started again on the same catalogue while the job and the agent live; the job goes on, retrying
// what failed on the new run. A second job asks for a drive and a tape once the new run is up.
// Checked after each case: the second job is granted neither the drive nor the tape the first job
// or its agent holds; once the first job has given everything back, nothing stays held (no
// request queued, drives and tapes free, the agent free for the next reservation); the catalogue
// holds what the clean run left (no acknowledged change lost); after Remove no agent is left.
//
//   tlx_rm_crash_sweep                  a seeded sample (the seed is printed first)
//   tlx_rm_crash_sweep --seed=N         the sample of seed N
//   tlx_rm_crash_sweep --case=NAME      one case (names as printed)
//   tlx_rm_crash_sweep --all            every case, and the table of outcomes
//   --sample=N                          cases per sample (default 4)
//   --shard=I/N                         with --all: the I-th of N shares of the cases

#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "sys_road_fixture.h"

namespace
{

struct Options
{
    bool all = false;
    uint64_t seed = 0;
    size_t sample = 4;
    std::string only;
    size_t shard = 0, shards = 1; // --all split over several processes
};
Options g_opt;

const tlx::i_JobID_t c_roadJob = 7101;
const tlx::i_JobID_t c_probeJob = 7102;
const tlx::i_JobID_t c_agentProbeJob = 7103;
const std::vector<size_t> c_files = {6 << 20, 6 << 20, 6 << 20}; // over two 16 MB tapes

// Faults still open elsewhere: a case whose every violation matches a row here counts as known.
// Patterns are fnmatch patterns over "case name: violation".
struct Known
{
    const char* pattern;
    const char* cause;
};
const std::vector<Known> s_known = {};

// Cases every sample runs: the faults mended, each where it showed. A case with lines to hold
// for starts the new run only once the agent's error stream has one of them (its report met the
// dead resource manager), not as soon as the old run is gone. "sync#<Op#n>" names the first
// catalogue sync after that call came (its number varies from run to run).
struct Regression
{
    const char* name;
    std::vector<std::string> holdFor;
};
const Regression s_regressions[] = {
    // The queue counts a kept grant: the drive limit holds, the job's releases are taken.
    {"migrate/call:ReserveDaemon#1/after", {}},
    // The close's volume-full report waits for the new run.
    {"migrate/call:VolumeFullEx#1/before",
     {"Failed i_RM->VolumeFull(", "the volume-full report is made again"}},
    // The commit of the exchange's release: its retry on the new run is known as given back.
    {"migrate/sync#<ExchangeResources#1>/before", {}},
    {"migrate-stopped/sync#<ExchangeResources#1>/before", {}},
};

// What becomes of the agent daemons when tlx-rm is killed.
enum class Agents
{
    alive,
    stopped, // SIGSTOP at the kill (a hung host), SIGCONT once the new run is up
    killed,  // SIGKILL at the kill
};
const char* const c_roads[] = {"migrate", "migrate-stopped", "migrate-killed"};

// A step of the road as the shim names it, and where in it the kill falls.
struct Case
{
    std::string step; // "call GetResources 1" or "sync 7"
    std::string when; // before, unanswered, after
    Agents agents = Agents::alive;
    std::string Road() const { return c_roads[static_cast<int>(agents)]; }
    std::string Name() const
    {
        std::istringstream in(step);
        std::string kind, op, n;
        in >> kind >> op >> n;
        if (kind == "call")
            return Road() + "/call:" + op + "#" + n + "/" + when;
        return Road() + "/sync#" + op + "/" + when;
    }
    std::string Row() const
    {
        std::istringstream in(step);
        std::string kind, op;
        in >> kind >> op;
        const std::string agent = agents == Agents::alive ? "" : Road().substr(8) + ": ";
        return agent + (kind == "call" ? op : std::string("catalogue sync")) + " " + when;
    }
};

struct Result
{
    bool killed = false;  // the kill fell
    bool success = false; // the migration ended i_SUCCEDED and the job gave everything back
    std::string why;      // the road's failure
    std::vector<std::string> violations, known;
    std::string output;              // the processes' output, for a case with a violation
    std::vector<std::string> grants; // the tapes the road was granted, in order
};

// What the clean run leaves in the catalogue: per tape its status and its volume's use.
struct Baseline
{
    std::vector<std::string> steps;
    std::map<std::string, std::string> media;
    std::vector<std::string> grants;
};

std::string Hex(unsigned long a_v)
{
    char b[32];
    std::snprintf(b, sizeof b, "0x%lx", a_v);
    return b;
}

class Rig : public sys_RoadFixture
{
public:
    void TestBody() override {}
    void Up() { SetUp(); }
    bool TgtUp() const { return m_tgtUp; }
    const std::string& Why() const { return m_why; }
    void Down() { TearDown(); }
    Result Run(const std::string& a_at, const Baseline* a_base, Baseline* a_count);
    void HoldFor(const std::vector<std::string>& a_lines) { m_holdFor = a_lines; }
    void SetAgents(Agents a_agents) { m_agents = a_agents; }

protected:
    std::map<std::string, std::string> RMEnv() const override
    {
        std::map<std::string, std::string> env = Env();
        env["LD_PRELOAD"] = TLX_CRASH_SHIM;
        env["TLX_CRASH_LOG"] = m_root + "/crash.log";
        env["TLX_CRASH_ARM"] = m_root + "/crash.arm";
        env["TLX_CRASH_AT"] = m_at;
        // The shim comes ahead of the sanitizer's runtime in an instrumented build.
        const char* asan = std::getenv("ASAN_OPTIONS");
        env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
        return env;
    }

private:
    using Rm_t = tlx::i_ResourceManager_var;

    // The resource manager of the current run.
    Rm_t Ref()
    {
        std::lock_guard<std::mutex> l(m_mx);
        return tlx::i_ResourceManager::_duplicate(m_ref.in());
    }
    unsigned Gen()
    {
        std::lock_guard<std::mutex> l(m_mx);
        return m_gen;
    }
    bool KillSeen() const
    {
        return sys_ReadFile(m_root + "/crash.log").find("\nkill ") != std::string::npos;
    }
    // The step of the kill is in the shim's count.
    bool StepSeen() const
    {
        if (m_at.empty())
            return false;
        const std::string step = m_at.substr(0, m_at.rfind(' '));
        return (sys_ReadFile(m_root + "/crash.log") + "\n").find("\n" + step + "\n") !=
               std::string::npos;
    }
    // After a failed call made on run a_gen: true once the next run is up, false when the
    // resource manager was not killed (the failure is the call's own) or did not come back.
    bool AwaitRestart(unsigned a_gen)
    {
        if (!KillSeen())
            return false;
        std::unique_lock<std::mutex> l(m_mx);
        m_cv.wait_for(l, std::chrono::seconds(c_timeout),
                      [&] { return m_gen != a_gen || m_restartFailed; });
        return m_gen != a_gen;
    }
    // A call of the job to the resource manager; a broker failure caused by the kill is retried
    // on the new run, as a job does once the resource manager is back.
    template <class F> auto Rm(const std::string& a_what, F a_f)
    {
        for (int attempt = 0;; ++attempt)
        {
            const unsigned gen = Gen();
            Rm_t rm = Ref();
            try
            {
                return a_f(rm.in());
            }
            catch (const CORBA::SystemException&)
            {
                if (attempt > 2 || !AwaitRestart(gen))
                    throw;
                Recorder()("job: " + a_what + " again on the new run");
            }
        }
    }
    // A call of the job to its agent that fails because the agent's own call to the resource
    // manager met the kill (6004) is made again once the new run is up.
    void AgentCall(const std::string& a_what, const std::function<void()>& a_f)
    {
        const unsigned gen = Gen();
        try
        {
            a_f();
        }
        catch (const tlx::i_ZynException& e)
        {
            if (e.errorCode != ie_IPC_ORB_EXCEPTION || !AwaitRestart(gen))
                throw;
            Recorder()("job: " + a_what + " again on the new run");
            a_f();
        }
    }
    // Waits for the queue's answer to a_ask (made once here); a new run that came up meanwhile
    // lost the request, so it is made again there.
    tlx::i_ResourceList_t AwaitGrant(peer_MigJob_i& a_job, const std::string& a_what,
                                     const std::function<void(tlx::i_ResourceManager_ptr)>& a_ask,
                                     const std::function<void(tlx::i_ResourceManager_ptr)>& a_again)
    {
        Rm(a_what, [&](tlx::i_ResourceManager_ptr a_rm) { a_ask(a_rm); });
        unsigned gen = Gen();
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(c_timeout);
        while (std::chrono::steady_clock::now() < end)
        {
            if (m_giveUp && &a_job != static_cast<peer_MigJob_i*>(m_probe))
                throw zyn_Error(ie_TIMEOUT, a_what + ": the job gave up");
            tlx::i_ResourceList_t got;
            int code = 0;
            if (a_job.WaitAssigned(got, code, 1))
            {
                for (CORBA::ULong i = 0; i < got.length(); ++i)
                {
                    if (got[i].mediumFamily == 0)
                        got[i].mediumFamily = 3;
                }
                return got;
            }
            if (code != 0)
                throw zyn_Error(code, a_what + " refused with " + std::to_string(code));
            if (Gen() != gen)
            {
                if (!AwaitRestart(gen))
                    throw zyn_Error(ie_TIMEOUT, "the resource manager did not come back");
                gen = Gen();
                Recorder()("job: " + a_what + " again on the new run");
                Rm(a_what, [&](tlx::i_ResourceManager_ptr a_rm) { a_again(a_rm); });
            }
        }
        throw zyn_Error(ie_TIMEOUT,
                        a_what + ": no grant within " + std::to_string(c_timeout) + " s");
    }
    // The drive's catalogue name of a grant.
    std::string DriveName(const tlx::i_Resource_t& a_grant) const
    {
        for (const peer_TapeLibrary::Drive& d : m_lib.drives)
        {
            if (d.index == a_grant.driveIndex.in())
                return d.name;
        }
        return "";
    }
    // The grant's tape put into its drive; after a restart what the catalogue (its inventory
    // taken anew) shows as done is not done again.
    void Place(tlx::i_Resource_t a_grant, tlx::i_JobID_t a_job)
    {
        Rm("the load of " + std::string(a_grant.barcode.in()),
           [&](tlx::i_ResourceManager_ptr a_rm)
           {
               const std::string drive = DriveName(a_grant);
               tlx::i_Medium_t_var m = a_rm->SelectMedium(a_grant.barcode.in());
               if (drive == m->driveName.in())
               {
                   a_rm->MediumLoaded(a_grant.libraryName.in(), a_grant.barcode.in(),
                                      a_grant.driveIndex.in(), false);
                   return;
               }
               if (a_grant.unloadBarcode.in()[0] != '\0')
               {
                   tlx::i_Medium_t_var out = a_rm->SelectMedium(a_grant.unloadBarcode.in());
                   if (drive != out->driveName.in())
                       a_grant.unloadBarcode = "";
               }
               peer_PlaceMedium(a_rm, a_grant, a_job, m_lib.Home(), Recorder());
           });
    }
    void Hold(const tlx::i_Resource_t& a_grant)
    {
        std::lock_guard<std::mutex> l(m_mx);
        m_heldDrives.insert(a_grant.driveKey);
        m_heldTapes.insert(a_grant.barcode.in());
    }
    void Unhold()
    {
        std::lock_guard<std::mutex> l(m_mx);
        m_heldDrives.clear();
        m_heldTapes.clear();
    }
    void Violation(const std::string& a_text)
    {
        std::lock_guard<std::mutex> l(m_mx);
        m_violations.push_back(a_text);
    }

    // The probe job: asks for a drive and a tape of the pool once a new run is up; whatever it is
    // granted it gives back at once. A grant of what the road's job holds is a violation.
    class Probe : public peer_MigJob_i
    {
    public:
        Probe(Rig& a_rig, const tlx::i_JobParams& a_params) : peer_MigJob_i(a_params), m_rig(a_rig)
        {
        }
        void AssignResources(const tlx::i_ResourceList_t& a_resources) override
        {
            {
                std::lock_guard<std::mutex> l(m_rig.m_mx);
                for (CORBA::ULong i = 0; i < a_resources.length(); ++i)
                {
                    const tlx::i_Resource_t& r = a_resources[i];
                    if (m_rig.m_heldDrives.count(r.driveKey) != 0)
                        m_rig.m_violations.push_back("the second job was granted drive " +
                                                     std::string(r.driveIndex.in()) +
                                                     " while the first job holds it");
                    if (m_rig.m_heldTapes.count(r.barcode.in()) != 0)
                        m_rig.m_violations.push_back("the second job was granted tape " +
                                                     std::string(r.barcode.in()) +
                                                     " while the first job holds it");
                    // One drive for migrations: none for the second job while the first holds it.
                    if (!m_rig.m_heldDrives.empty() && m_rig.m_heldDrives.count(r.driveKey) == 0)
                        m_rig.m_violations.push_back(
                            "the second job was granted a second migration drive (" +
                            std::string(r.driveIndex.in()) +
                            ") while the first holds the only one");
                }
            }
            peer_MigJob_i::AssignResources(a_resources);
        }

    private:
        Rig& m_rig;
    };

    // The road's job: once it has given up, a grant that reaches it still is given back.
    class RoadJob : public peer_MigJob_i
    {
    public:
        RoadJob(Rig& a_rig, const tlx::i_JobParams& a_params)
            : peer_MigJob_i(a_params), m_rig(a_rig), m_params(a_params)
        {
        }
        void AssignResources(const tlx::i_ResourceList_t& a_resources) override
        {
            std::lock_guard<std::mutex> l(m_giveUpMx);
            if (!m_rig.m_giveUp)
            {
                peer_MigJob_i::AssignResources(a_resources);
                return;
            }
            m_rig.Recorder()("job: a grant after it gave up goes back");
            m_rig.Rm("the late grant's release", [&](tlx::i_ResourceManager_ptr a_rm)
                     { a_rm->ReleaseResource(m_params, a_resources); });
        }
        // From now on grants go back; one that came before is given back here.
        void GiveUp()
        {
            std::lock_guard<std::mutex> l(m_giveUpMx);
            m_rig.m_giveUp = true;
            tlx::i_ResourceList_t late;
            int code = 0;
            if (WaitAssigned(late, code, 0))
            {
                m_rig.Recorder()("job: a grant it did not take goes back");
                m_rig.Rm("the late grant's release", [&](tlx::i_ResourceManager_ptr a_rm)
                         { a_rm->ReleaseResource(m_params, late); });
            }
        }

    private:
        Rig& m_rig;
        const tlx::i_JobParams m_params;
        std::mutex m_giveUpMx;
    };

    size_t RunningAgents() const
    {
        size_t n = 0;
        for (const peer_Service_i::Child& c : m_svc->Children())
        {
            if (c.binary == tlx::i_ZYNBEA && !c.ended)
                ++n;
        }
        return n;
    }
    void Restarter();
    void ProbeRun();
    std::map<std::string, std::string> Media(tlx::i_ResourceManager_ptr a_rm);
    void Road(Result& a_out);

    std::string m_at;
    std::vector<std::string> m_holdFor; // the restart waits for one of these agent lines
    Agents m_agents = Agents::alive;
    std::vector<pid_t> m_stopped; // agents stopped at the kill
    std::mutex m_mx;
    std::condition_variable m_cv;
    Rm_t m_ref;
    unsigned m_gen = 0;
    bool m_restartFailed = false;
    std::atomic<bool> m_stop{false};   // no kill to watch for any more
    std::atomic<bool> m_giveUp{false}; // the road failed: its job waits for no grant any more
    bool m_end = false;                // the case is over
    std::set<tlx::i_DBKey_t> m_heldDrives;
    std::set<std::string> m_heldTapes;
    std::vector<std::string> m_violations;
    size_t m_starts = 1;
    tlx::i_JobParams m_probeParams{};
    Probe* m_probe = nullptr;
    tlx::i_Job_var m_probeRef;
    bool m_probeDone = false; // the second job had its answer (or none came)
    std::atomic<bool> m_probeGranted{false};
    std::atomic<bool> m_probeRefused{false};
};

void Rig::Restarter()
{
    while (!m_stop)
    {
        if (m_rm->IsRunning())
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        if (m_agents != Agents::alive)
        {
            for (const peer_Service_i::Child& c : m_svc->Children())
            {
                if (c.binary != tlx::i_ZYNBEA || c.ended)
                    continue;
                ::kill(c.pid, m_agents == Agents::stopped ? SIGSTOP : SIGKILL);
                if (m_agents == Agents::stopped)
                    m_stopped.push_back(c.pid);
                Recorder()("agent " + std::to_string(c.pid) +
                           (m_agents == Agents::stopped ? " stopped" : " killed"));
            }
        }
        if (!m_holdFor.empty() && !sys_WaitUntil(
                                      [&]
                                      {
                                          const std::string err =
                                              sys_ReadFile(m_root + "/var/opt/tlx/log/tlx-bea.err");
                                          for (const std::string& l : m_holdFor)
                                          {
                                              if (err.find(l) != std::string::npos)
                                                  return true;
                                          }
                                          return false;
                                      },
                                      c_timeout))
            Violation("the agent did not meet the stopped resource manager");
        // The new run: the same catalogue, no kill, the library registered and inventoried again
        // as its agent does when the resource manager comes back.
        tlx::i_ResourceManager_var rm = StartRM(TLX_RM_PATH, Env(), c_timeout);
        ++m_starts;
        const bool up =
            !CORBA::is_nil(rm) &&
            sys_WaitUntil([&] { return m_mifScript.Count("RestartBackgroundRecall") >= m_starts; },
                          c_timeout);
        if (up)
        {
            try
            {
                peer_RegisterTapeLibrary(
                    rm, m_lib, [&] { return Resolve(ipc_Corba::PathLA(c_host, m_lib.library)); },
                    Recorder());
            }
            catch (const CORBA::Exception& e)
            {
                Violation("the library cannot be registered on the new run: " +
                          ipc_CORBAExceptionToString(e));
            }
        }
        // A stopped agent goes on once the new run has decided on it.
        for (pid_t pid : m_stopped)
            ::kill(pid, SIGCONT);
        m_stopped.clear();
        {
            std::lock_guard<std::mutex> l(m_mx);
            if (up)
            {
                m_ref = rm._retn();
                ++m_gen;
            }
            else
            {
                m_restartFailed = true;
                m_violations.push_back("the resource manager does not start again: " + RMOutput());
            }
        }
        m_cv.notify_all();
        if (up)
            ProbeRun();
        {
            std::lock_guard<std::mutex> l(m_mx);
            m_probeDone = true;
        }
        m_cv.notify_all();
        break;
    }
    // The new run dies with the thread that started it: this one lives until the case ends.
    std::unique_lock<std::mutex> l(m_mx);
    m_cv.wait(l, [&] { return m_end; });
}

void Rig::ProbeRun()
{
    try
    {
        tlx::i_ResourceList_t got = AwaitGrant(
            *m_probe, "the second job's request",
            [&](tlx::i_ResourceManager_ptr a_rm)
            { a_rm->GetResources(m_probeRef.in(), m_probeParams, OneRequest()); },
            [&](tlx::i_ResourceManager_ptr a_rm)
            { a_rm->GetResources(m_probeRef.in(), m_probeParams, OneRequest()); });
        m_probeGranted = true;
        Rm("the second job's release",
           [&](tlx::i_ResourceManager_ptr a_rm) { a_rm->ReleaseResource(m_probeParams, got); });
    }
    catch (const zyn_BaseException& e)
    {
        m_probeRefused = true;
        Violation("the second job is not granted after the first gave everything back: " +
                  e.GetFriendly());
    }
    catch (const CORBA::Exception& e)
    {
        Violation("the second job's request failed: " + ipc_CORBAExceptionToString(e));
    }
}

std::map<std::string, std::string> Rig::Media(tlx::i_ResourceManager_ptr a_rm)
{
    std::map<std::string, std::string> out;
    for (const peer_TapeLibrary::Tape& t : m_lib.tapes)
    {
        tlx::i_Medium_t_var m = a_rm->SelectMedium(t.barcode.c_str());
        tlx::i_MediumVol_t_var v = a_rm->SelectMediumVol(t.barcode.c_str(), 1);
        out[t.barcode] = "status " + Hex(m->status) + ", volume status " + Hex(v->status) +
                         ", used " + std::to_string(v->volUsed) + ", end of data " +
                         std::to_string(v->endOfData);
    }
    return out;
}

void Rig::Road(Result& a_out)
{
    tlx::i_ResourceManager_var rm0 = Ref();
    const tlx::i_JobParams params = Job(rm0, c_roadJob, tlx::job_MIGRATION).params;
    const uint64_t bufSize = 20 << 20;
    const uint64_t friSize = 1 << 20;
    auto* job = new RoadJob(*this, params);
    PortableServer::ObjectId_var oid = RootPoa()->activate_object(job);
    tlx::i_Job_var ref = job->_this();
    tlx::i_BackEndAgent_var bea;
    std::mutex heldMx;
    tlx::i_ResourceList_t held;
    std::vector<std::string> grants;
    bool released = false; // the job gave everything back
    try
    {
        Rm("ReserveDiskBuffer", [&](tlx::i_ResourceManager_ptr a_rm)
           { return a_rm->ReserveDiskBuffer(params.jobID, bufSize, tlx::job_MIGRATION); });
        Rm("ReserveFRIBuffer",
           [&](tlx::i_ResourceManager_ptr a_rm)
           {
               CORBA::Boolean wait = false;
               return a_rm->ReserveFRIBuffer(friSize, wait);
           });
        const auto ask = [&](tlx::i_ResourceManager_ptr a_rm)
        { a_rm->GetResources(ref.in(), params, OneRequest()); };
        held = AwaitGrant(*job, "the request", ask, ask);
        Hold(held[0]);
        grants.push_back(held[0].barcode.in());
        Place(held[0], params.jobID);
        bea = Rm("ReserveDaemon",
                 [&](tlx::i_ResourceManager_ptr a_rm)
                 {
                     return a_rm->ReserveDaemon(tlx::i_ZYNBEA, held[0].driveHost.in(), ref.in(),
                                                params, held[0].resNum);
                 });
        job->SetAgent(bea);
        job->SetNext(
            [&]() -> std::optional<tlx::i_Resource_t>
            {
                std::lock_guard<std::mutex> l(heldMx);
                try
                {
                    tlx::i_ResourceList_t old = held;
                    // The agent gave the full tape up when it asked; the exchange gives it back.
                    Unhold();
                    held = AwaitGrant(
                        *job, "the exchange",
                        [&](tlx::i_ResourceManager_ptr a_rm)
                        {
                            a_rm->ExchangeResources(ref.in(), params, old);
                            held.length(0); // given back
                        },
                        [&](tlx::i_ResourceManager_ptr a_rm)
                        { a_rm->GetResources(ref.in(), params, OneRequest()); });
                    Hold(held[0]);
                    grants.push_back(held[0].barcode.in());
                    Place(held[0], params.jobID);
                    return held[0];
                }
                catch (const zyn_BaseException& e)
                {
                    if (!m_giveUp) // else the road's own reason stands
                        a_out.why = "no next tape: " + e.GetFriendly();
                }
                catch (const CORBA::Exception& e)
                {
                    a_out.why = "no next tape: " + ipc_CORBAExceptionToString(e);
                }
                held.length(0);
                return std::nullopt;
            });
        AgentCall("the hand-over", [&] { bea->UseResources(held[0], false); });
        bea->Migrate();
        tlx::i_CompletionStatus_e status = tlx::i_UNKNOWN;
        bool lost = false;
        const bool ended = job->WaitCompleteWatching(status, c_timeout, lost);
        if (!a_out.why.empty())
            ; // the exchange's reason stands
        else if (!ended)
            a_out.why = lost ? "the agent is gone" : "the migration did not end";
        else if (status != tlx::i_SUCCEDED)
            a_out.why = "the migration ended with status " + std::to_string(status);
        job->SetNext(nullptr);
        bea->ReleaseResources();
        tlx::i_ResourceList_t give;
        {
            std::lock_guard<std::mutex> l(heldMx);
            give = held;
            held.length(0);
        }
        Unhold();
        if (give.length() > 0)
            Rm("ReleaseResource",
               [&](tlx::i_ResourceManager_ptr a_rm) { a_rm->ReleaseResource(params, give); });
        Rm("ReleaseDaemon", [&](tlx::i_ResourceManager_ptr a_rm)
           { a_rm->ReleaseDaemon(tlx::i_ZYNBEA, params.jobID, 1); });
        Rm("ReleaseFRIBuffer",
           [&](tlx::i_ResourceManager_ptr a_rm) { a_rm->ReleaseFRIBuffer(friSize); });
        Rm("ReleaseDiskBuffer", [&](tlx::i_ResourceManager_ptr a_rm)
           { a_rm->ReleaseDiskBuffer(params.jobID, bufSize); });
        released = true;
        a_out.grants = grants;
        a_out.success = a_out.why.empty();
        if (a_out.success && grants.size() != 2)
            a_out.why = "the migration used " + std::to_string(grants.size()) + " tapes";
    }
    catch (const tlx::i_ZynException& e)
    {
        a_out.why =
            std::to_string(e.errorCode) + " " + e.errorContext.in() + " " + e.errorText.in();
    }
    catch (const CORBA::Exception& e)
    {
        a_out.why = ipc_CORBAExceptionToString(e);
    }
    catch (const zyn_BaseException& e)
    {
        a_out.why = e.GetFriendly();
    }
    job->SetNext(nullptr);
    Unhold();
    if (a_out.why.find("9004") != std::string::npos)
        Violation("the job's release of what it holds is refused after the restart: " + a_out.why);
    if (!a_out.why.empty() && !released)
    {
        // The job ends: it waits for no exchange any more, and what it still holds goes back.
        job->GiveUp();
        std::lock_guard<std::mutex> l(heldMx);
        a_out.success = false;
        try
        {
            if (!CORBA::is_nil(bea))
                bea->ReleaseResources();
        }
        catch (const CORBA::Exception&)
        {
        }
        // Made again on the new run when the road failed before it was up.
        using Call = std::function<void(tlx::i_ResourceManager_ptr)>;
        for (const Call& f :
             std::vector<Call>{
                 [&](tlx::i_ResourceManager_ptr a_rm)
                 {
                     if (held.length() > 0)
                         a_rm->ReleaseResource(params, held);
                 },
                 [&](tlx::i_ResourceManager_ptr a_rm)
                 { a_rm->ReleaseDaemon(tlx::i_ZYNBEA, params.jobID, 1); },
                 [&](tlx::i_ResourceManager_ptr a_rm) { a_rm->CancelGetResource(params.jobID); },
                 [&](tlx::i_ResourceManager_ptr a_rm) { a_rm->ReleaseFRIBuffer(friSize); },
                 [&](tlx::i_ResourceManager_ptr a_rm)
                 { a_rm->ReleaseDiskBuffer(params.jobID, bufSize); }})
        {
            try
            {
                Rm("the clean-up", f);
            }
            catch (const CORBA::Exception&)
            {
                // what the job did not hold
            }
        }
    }
    RootPoa()->deactivate_object(oid);
    job->_remove_ref();
}

Result Rig::Run(const std::string& a_at, const Baseline* a_base, Baseline* a_count)
{
    Result out;
    m_at = a_at;
    tlx::i_ResourceManager_var rm = Start(16);
    if (CORBA::is_nil(rm))
    {
        out.violations.push_back("tlx-rm does not start: " + Output());
        return out;
    }
    InitAll(rm);
    WriteDiskBuffer(c_files);
    m_ref = tlx::i_ResourceManager::_duplicate(rm);
    m_probeParams = Job(rm, c_probeJob, tlx::job_MIGRATION).params;
    m_probe = new Probe(*this, m_probeParams);
    PortableServer::ObjectId_var probeOid = RootPoa()->activate_object(m_probe);
    m_probeRef = m_probe->_this();

    // From here on the shim counts.
    std::ofstream(m_root + "/crash.arm").put('1');
    std::thread restarter([this] { Restarter(); });
    Road(out);
    // The step came when the shim counted it; its kill may fall after the road's end (the last
    // answer) and is waited for then.
    out.killed = StepSeen();
    if (out.killed)
    {
        std::unique_lock<std::mutex> l(m_mx);
        m_cv.wait_for(l, std::chrono::seconds(2 * c_timeout), [&] { return m_probeDone; });
    }
    // Else the step did not come in this run (a count of catalogue syncs varies): no kill.
    m_stop = true;
    ::unlink((m_root + "/crash.arm").c_str());

    tlx::i_ResourceManager_var now = Ref();
    if (m_gen > 0 && !m_probeGranted && !m_probeRefused)
        Violation("the second job was never granted");
    // Nothing held: no request queued, no drive or tape in use, the agent free.
    try
    {
        tlx::i_JobParamsSeq_t_var jobs = now->GetAllJobs();
        if (jobs->length() != 0)
            Violation(std::to_string(jobs->length()) + " requests stay queued");
        for (const peer_TapeLibrary::Drive& d : m_lib.drives)
        {
            tlx::i_Drive_t_var rec = now->SelectDrive(d.name.c_str());
            if ((rec->status & dst_IN_USE) != 0)
                Violation("drive " + d.index + " stays in use");
        }
        for (const peer_TapeLibrary::Tape& t : m_lib.tapes)
        {
            tlx::i_Medium_t_var m = now->SelectMedium(t.barcode.c_str());
            if ((m->status & rmdb_MEDIUM_IN_USE) != 0)
                Violation("tape " + t.barcode + " stays in use");
        }
        const size_t started = m_svcScript.Count("Execute");
        const size_t running = RunningAgents();
        tlx::i_JobParams p = Job(now, c_agentProbeJob, tlx::job_MIGRATION).params;
        auto* j = new peer_MigJob_i(p);
        PortableServer::ObjectId_var jid = RootPoa()->activate_object(j);
        tlx::i_Job_var jref = j->_this();
        tlx::i_BackEndAgent_var a = now->ReserveDaemon(tlx::i_ZYNBEA, c_host, jref.in(), p, 1);
        now->ReleaseDaemon(tlx::i_ZYNBEA, p.jobID, 1);
        RootPoa()->deactivate_object(jid);
        j->_remove_ref();
        // A new start is right when the restart ended the free agent of the earlier run; with
        // one still running beside the new one, that one is held for nobody.
        if (m_svcScript.Count("Execute") != started && running > 0 &&
            !sys_WaitUntil([&] { return RunningAgents() <= 1; }, c_timeout))
            Violation("after the job gave its agent back a new agent was started while " +
                      std::to_string(running) + " agents run");
        // The close's full report is an acknowledged change too: the queue never grants for
        // writing a volume the agent closed (the agent would find it closed).
        if (sys_ReadFile(m_root + "/var/opt/tlx/log/tlx_events.log")
                .find("it appears to be closed!") != std::string::npos)
            Violation("a volume the agent had closed was granted for writing again (the catalogue "
                      "lost its full report)");
        // No acknowledged change lost: the tapes as the clean run left them.
        const std::map<std::string, std::string> media = Media(now);
        if (a_count != nullptr)
        {
            a_count->media = media;
            a_count->grants = out.grants;
        }
        else if (out.success && a_base != nullptr && out.grants.size() == a_base->grants.size())
        {
            // The n-th tape granted as the clean run's n-th (the queue may pick another one
            // after a restart), the others as one the clean run did not use.
            std::string unused;
            for (const auto& m : a_base->media)
            {
                if (std::find(a_base->grants.begin(), a_base->grants.end(), m.first) ==
                    a_base->grants.end())
                    unused = m.second;
            }
            for (const auto& m : media)
            {
                const auto it = std::find(out.grants.begin(), out.grants.end(), m.first);
                const std::string want =
                    it == out.grants.end()
                        ? unused
                        : a_base->media.at(a_base->grants[size_t(it - out.grants.begin())]);
                if (m.second != want)
                    Violation("tape " + m.first + ": " + m.second + " where the clean run left " +
                              want);
            }
        }
    }
    catch (const tlx::i_ZynException& e)
    {
        Violation("the checks after the road fail: " + std::string(e.errorText.in()));
    }
    catch (const CORBA::Exception& e)
    {
        Violation("the checks after the road fail: " + ipc_CORBAExceptionToString(e));
    }
    if (a_count != nullptr)
    {
        std::istringstream in(sys_ReadFile(m_root + "/crash.log"));
        for (std::string line; std::getline(in, line);)
            a_count->steps.push_back(line);
    }

    // No agent of either run is left after Remove.
    int status = -1;
    if (!sys_RemoveAndWait(now, *m_rm, c_timeout, status) || status != 0)
        Violation("Remove does not end the resource manager (status " + std::to_string(status) +
                  ")");
    if (!m_svc->WaitAllEnded(c_timeout))
    {
        for (const peer_Service_i::Child& c : m_svc->Children())
        {
            if (!c.ended)
                Violation("after Remove the agent (pid " + std::to_string(c.pid) + ") still runs");
        }
    }
    {
        std::lock_guard<std::mutex> l(m_mx);
        m_end = true;
    }
    m_cv.notify_all();
    restarter.join();
    RootPoa()->deactivate_object(probeOid);
    m_probe->_remove_ref();
    std::lock_guard<std::mutex> l(m_mx);
    out.violations = m_violations;
    if (!out.violations.empty() || !g_opt.only.empty())
        out.output = "steps seen: " + sys_ReadFile(m_root + "/crash.log") + "\n" + Output();
    return out;
}

} // namespace

namespace
{

class RmCrashSweep : public tlx_NamingFixture
{
};

struct Tally
{
    unsigned cases = 0, notReached = 0, successes = 0, failures = 0, violations = 0, known = 0;
};
std::map<std::string, Tally> g_table;

void Classify(const Case& a_c, Result& a_r)
{
    std::vector<std::string> open;
    for (const std::string& v : a_r.violations)
    {
        const std::string text = a_c.Name() + ": " + v;
        bool known = false;
        for (const Known& k : s_known)
        {
            if (k.pattern[0] != '\0' && ::fnmatch(k.pattern, text.c_str(), 0) == 0)
                known = true;
        }
        (known ? a_r.known : open).push_back(v);
    }
    a_r.violations = open;
}

void Count(const Case& a_c, const Result& a_r)
{
    Tally& t = g_table[a_c.Row()];
    ++t.cases;
    if (!a_r.violations.empty())
        ++t.violations;
    else if (!a_r.known.empty())
        ++t.known;
    else if (!a_r.killed)
        ++t.notReached;
    else if (a_r.success)
        ++t.successes;
    else
        ++t.failures;
}

// Every step of the count run, three kill points per call and two per sync.
std::vector<Case> CasesOf(const Baseline& a_b)
{
    std::vector<Case> out;
    for (Agents a : {Agents::alive, Agents::stopped, Agents::killed})
    {
        for (const std::string& s : a_b.steps)
        {
            if (s.rfind("call ", 0) == 0)
            {
                for (const char* w : {"before", "unanswered", "after"})
                    out.push_back({s, w, a});
            }
            else if (s.rfind("sync ", 0) == 0)
            {
                for (const char* w : {"before", "after"})
                    out.push_back({s, w, a});
            }
        }
    }
    return out;
}

// A regression's case name with its "<Op#n>" made the number of the sync that follows that call.
std::string Resolved(const std::string& a_name, const std::vector<Case>& a_all)
{
    const size_t open = a_name.find('<');
    const size_t close = a_name.find('>');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return a_name;
    const std::string call = a_name.substr(open + 1, close - open - 1);
    const std::string step =
        "call " + call.substr(0, call.find('#')) + " " + call.substr(call.find('#') + 1);
    bool seen = false;
    for (const Case& c : a_all)
    {
        if (c.agents != Agents::alive)
            break;
        if (c.step == step)
            seen = true;
        else if (seen && c.step.rfind("sync ", 0) == 0)
            return a_name.substr(0, open) + c.step.substr(5) + a_name.substr(close + 1);
    }
    return a_name;
}

std::vector<Case> Pick(const std::vector<Case>& a_all)
{
    std::vector<Case> out;
    if (g_opt.all)
    {
        // By name, so that shards whose count runs differ a little still split one list.
        for (const Case& c : a_all)
        {
            if (std::hash<std::string>()(c.Name()) % g_opt.shards == g_opt.shard)
                out.push_back(c);
        }
        return out;
    }
    if (!g_opt.only.empty())
    {
        for (const Case& c : a_all)
        {
            if (c.Name() == g_opt.only)
                out.push_back(c);
        }
        if (out.empty())
        {
            // A case the count run of this machine did not meet (a sync count varies).
            Case c;
            const std::string& whole = g_opt.only;
            const size_t road = whole.find('/');
            for (Agents a : {Agents::alive, Agents::stopped, Agents::killed})
            {
                if (whole.substr(0, road) == c_roads[static_cast<int>(a)])
                    c.agents = a;
            }
            const std::string n = "migrate" + whole.substr(road);
            const size_t slash = n.rfind('/');
            c.when = n.substr(slash + 1);
            if (n.rfind("migrate/call:", 0) == 0)
            {
                const std::string opn = n.substr(13, slash - 13);
                c.step =
                    "call " + opn.substr(0, opn.find('#')) + " " + opn.substr(opn.find('#') + 1);
            }
            else if (n.rfind("migrate/sync#", 0) == 0)
                c.step = "sync " + n.substr(13, slash - 13);
            if (!c.step.empty())
                out.push_back(c);
        }
        return out;
    }
    std::vector<size_t> idx(a_all.size());
    for (size_t i = 0; i < idx.size(); ++i)
        idx[i] = i;
    std::mt19937_64 rng(g_opt.seed);
    std::shuffle(idx.begin(), idx.end(), rng);
    idx.resize(std::min(g_opt.sample, idx.size()));
    std::sort(idx.begin(), idx.end());
    for (size_t i : idx)
        out.push_back(a_all[i]);
    for (const Regression& r : s_regressions)
    {
        const std::string name = Resolved(r.name, a_all);
        for (const Case& c : a_all)
        {
            if (c.Name() == name &&
                std::none_of(out.begin(), out.end(),
                             [&](const Case& a_o) { return a_o.Name() == name; }))
                out.push_back(c);
        }
    }
    return out;
}

std::string At(const Case& a_c)
{
    return a_c.step + " " + a_c.when;
}

} // namespace

TEST_F(RmCrashSweep, MigrationRoadOverTwoTapes)
{
    Baseline base;
    {
        Rig count;
        count.Up();
        if (!count.TgtUp())
        {
            count.Down();
            GTEST_SKIP() << "tgtd cannot start: " << count.Why();
        }
        const Result clean = count.Run("", nullptr, &base);
        count.Down();
        ASSERT_TRUE(clean.success) << "the road without a kill fails: " << clean.why;
        ASSERT_TRUE(clean.violations.empty()) << clean.violations[0];
    }
    const std::vector<Case> all = CasesOf(base);
    std::printf("migrate: %zu cases (%zu steps, the agents alive, stopped or killed)\n", all.size(),
                base.steps.size());
    for (const std::string& s : base.steps)
        std::printf("  %s\n", s.c_str());
    std::fflush(stdout);
    ASSERT_FALSE(all.empty()) << "the shim counted no step";
    for (const Case& c : Pick(all))
    {
        Rig rig;
        rig.SetAgents(c.agents);
        for (const Regression& reg : s_regressions)
        {
            if (c.Name() == Resolved(reg.name, all))
                rig.HoldFor(reg.holdFor);
        }
        rig.Up();
        Result r;
        try
        {
            r = rig.Run(At(c), &base, nullptr);
        }
        catch (const tlx::i_ZynException& e)
        {
            r.violations.push_back(std::string("the case fails outside the road: ") +
                                   e.errorText.in());
        }
        catch (const CORBA::Exception& e)
        {
            r.violations.push_back("the case fails outside the road: " +
                                   ipc_CORBAExceptionToString(e));
        }
        catch (const zyn_BaseException& e)
        {
            r.violations.push_back("the case fails outside the road: " + e.GetFriendly());
        }
        rig.Down();
        Classify(c, r);
        Count(c, r);
        std::printf("case %s: %s%s\n", c.Name().c_str(),
                    !r.killed   ? "not reached"
                    : r.success ? "the job ended well"
                                : "failed: ",
                    r.killed && !r.success ? r.why.c_str() : "");
        for (const std::string& k : r.known)
            std::printf("known     %s: %s\n", c.Name().c_str(), k.c_str());
        std::fflush(stdout);
        for (const std::string& v : r.violations)
            ADD_FAILURE() << "seed " << g_opt.seed << " case " << c.Name() << ": " << v;
        if (!g_opt.only.empty() || (!r.violations.empty() && std::getenv("TLX_CRASH_OUTPUT")))
            std::printf("%s\n", r.output.c_str());
    }
}

namespace
{

class TablePrinter : public ::testing::EmptyTestEventListener
{
    void OnTestProgramEnd(const ::testing::UnitTest&) override
    {
        if (g_table.empty())
            return;
        std::printf("\n| step | point | cases | not reached | job ended well | honest failures | "
                    "violations | known |\n|---|---|---:|---:|---:|---:|---:|---:|\n");
        for (const auto& row : g_table)
        {
            const size_t sp = row.first.rfind(' ');
            const Tally& t = row.second;
            std::printf("| %s | %s | %u | %u | %u | %u | %u | %u |\n",
                        row.first.substr(0, sp).c_str(), row.first.substr(sp + 1).c_str(), t.cases,
                        t.notReached, t.successes, t.failures, t.violations, t.known);
        }
        std::printf("seed %llu%s\n", static_cast<unsigned long long>(g_opt.seed),
                    g_opt.all ? " (all cases)" : "");
    }
};

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    g_opt.seed = uint64_t(std::chrono::system_clock::now().time_since_epoch().count());
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        if (a == "--all")
            g_opt.all = true;
        else if (a.rfind("--seed=", 0) == 0)
            g_opt.seed = std::stoull(a.substr(7));
        else if (a.rfind("--sample=", 0) == 0)
            g_opt.sample = std::stoul(a.substr(9));
        else if (a.rfind("--case=", 0) == 0)
            g_opt.only = a.substr(7);
        else if (a.rfind("--shard=", 0) == 0 && a.find('/') != std::string::npos)
        {
            g_opt.shard = std::stoul(a.substr(8));
            g_opt.shards = std::max<size_t>(1, std::stoul(a.substr(a.find('/') + 1)));
        }
        else
        {
            std::fprintf(stderr, "unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    std::printf("crash sweep seed %llu\n", static_cast<unsigned long long>(g_opt.seed));
    ::testing::UnitTest::GetInstance()->listeners().Append(new TablePrinter);
    return RUN_ALL_TESTS();
}
