// The crash sweep of the resource manager: a job's road over tgtd tapes runs once to count its
// steps as tlx-rm sees them (each call that reaches it from the jobs, the agents or the library
// agent, and each sync of the catalogue), observed from outside by a preloaded shim
// (rm_crash_shim.cpp). Then one case per step: tlx-rm is killed with SIGKILL at that step and
// started again on the same catalogue while the jobs and the agents live (or are stopped or
// killed with it); the jobs go on, retrying what failed on the new run. A second job asks for
// what the road holds once the new run is up. Checked after each case: no job is granted a drive
// or tape another job or its agent holds, nor a migration drive beyond the limit; once the jobs
// have given everything back, nothing stays held (no request queued, drives and tapes free, the
// agent free for the next reservation); the catalogue holds what the clean run left (no
// acknowledged change lost); a recall told success delivered its files; after Remove no agent is
// left. The roads:
//
//   migrate    a migration over two tapes (grant, load, agent, hand-over, exchange, close,
//   releases) recall     the recall of two files of one tape a migration wrote before (grant, load,
//   agent,
//              hand-over, the recalls, releases)
//   migrate2   two migrations at once on two drives, one tape each (two jobs, two agents)
//
//   tlx_rm_crash_sweep                  a seeded sample of each road (the seed is printed first)
//   tlx_rm_crash_sweep --seed=N         the sample of seed N
//   tlx_rm_crash_sweep --case=NAME      one case (names as printed)
//   tlx_rm_crash_sweep --all            every case, and the table of outcomes
//   --sample=N                          cases per sample of the migration road (default 4; the
//                                       other roads take half as many)
//   --shard=I/N                         with --all: the I-th of N shares of the cases
//   --cases=P,Q,...                     only the cases whose names match one of these fnmatch
//                                       patterns ("<Op#n>" as in s_regressions)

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

#include "df_fri.h"
#include "df_records.h"
#include "peer_recall.h"
#include "sys_road_fixture.h"

namespace
{

struct Options
{
    bool all = false;
    uint64_t seed = 0;
    size_t sample = 4;
    std::string only;
    std::vector<std::string> cases; // --cases: fnmatch patterns over case names
    size_t shard = 0, shards = 1;   // --all split over several processes
};
Options g_opt;

const tlx::i_JobID_t c_roadJob = 7101;
const tlx::i_JobID_t c_probeJob = 7102;
const tlx::i_JobID_t c_agentProbeJob = 7103;
const tlx::i_JobID_t c_otherJob = 7104;  // the second migration of the two at once
const tlx::i_JobID_t c_recallJob = 7105; // the recall; the road's migration before it is 7101
const std::vector<size_t> c_files = {6 << 20, 6 << 20, 6 << 20}; // over two 16 MB tapes
const std::vector<size_t> c_twoFiles = {3 << 20, 3 << 20};       // one tape of each of two jobs
const std::vector<size_t> c_recallFiles = {2 << 20, 1 << 20};    // one tape, both recalled
const uint64_t c_otherBuf = 62, c_otherMig = 602, c_otherFirstFile = 6001;
const uint64_t c_recallBuf = 63;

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
// dead resource manager), not as soon as the old run is gone. A case with a recheck time starts
// the new run's background check of the agents it did not hear from that much later (ms), so
// that the road's releases come before it. "sync#<Op#n>" names the first catalogue sync after
// that call came (its number varies from run to run).
struct Regression
{
    const char* name;
    std::vector<std::string> holdFor;
    unsigned recheckMs = 0;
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
    // A job's ReleaseDaemon of an agent that has not answered since the restart is not lost: the
    // agent, answering later still reserved, is ended as a free one.
    {"recall-stopped/call:ReleaseResource#1/after", {}},
    // An agent the killed run started and never heard from registers with the new run beside the
    // one the new run started under its number: the second of them is refused and ends.
    {"migrate2-stopped/call:SelectDriveByKey#1/unanswered", {}},
    // A job's ReleaseDaemon that comes while the background check asks its unanswered agent is not
    // overridden by the agent's reservation: the agent is ended as a free one.
    {"migrate2-stopped/call:VolumeUsage#4/unanswered", {}},
    // What the stopped agents hold stays in use after the jobs gave it back, until the background
    // check hears them: the check of what is left waits for that, and fails only on what stays.
    {"migrate2-stopped/call:VolumeUsage#4/after", {}, 15000},
};

// The road of a case.
enum class RoadKind
{
    migrate,  // one migration over two tapes
    recall,   // the recall of two files of one tape
    migrate2, // two migrations at once on two drives
};
const char* const c_roadNames[] = {"migrate", "recall", "migrate2"};

// What becomes of the agent daemons when tlx-rm is killed.
enum class Agents
{
    alive,
    stopped, // SIGSTOP at the kill (a hung host), SIGCONT once the new run is up
    killed,  // SIGKILL at the kill
};
const char* const c_agentNames[] = {"", "-stopped", "-killed"};

// A step of the road as the shim names it, and where in it the kill falls. On the road of two
// jobs the steps of both count together (the n-th GetResources is whichever job's came n-th).
struct Case
{
    std::string step; // "call GetResources 1" or "sync 7"
    std::string when; // before, unanswered, after
    RoadKind road = RoadKind::migrate;
    Agents agents = Agents::alive;
    std::string Road() const
    {
        return std::string(c_roadNames[static_cast<int>(road)]) +
               c_agentNames[static_cast<int>(agents)];
    }
    std::string Name() const
    {
        std::istringstream in(step);
        std::string kind, op, n;
        in >> kind >> op >> n;
        if (kind == "call")
            return Road() + "/call:" + op + "#" + n + "/" + when;
        return Road() + "/sync#" + op + "/" + when;
    }
    // "<road> <step> <point>", the step possibly of two words.
    std::string Row() const
    {
        std::istringstream in(step);
        std::string kind, op;
        in >> kind >> op;
        return Road() + " " + (kind == "call" ? op : std::string("catalogue sync")) + " " + when;
    }
};

struct Result
{
    bool killed = false;  // the kill fell
    bool success = false; // every job's migration or recall ended i_SUCCEDED, all given back
    std::string why;      // the road's failure
    std::vector<std::string> violations, known;
    std::string output; // the processes' output, for a case with a violation
    // The tapes the road was granted, in order (of two jobs: the first one's, then the other's).
    std::vector<std::string> grants;
};

std::string Hex(unsigned long a_v)
{
    char b[32];
    std::snprintf(b, sizeof b, "0x%lx", a_v);
    return b;
}

// A tape's catalogue record: its status and its volume's status and use.
struct TapeRecord
{
    unsigned long status = 0, volStatus = 0;
    uint64_t used = 0, endOfData = 0;
    std::string Text() const
    {
        return "status " + Hex(status) + ", volume status " + Hex(volStatus) + ", used " +
               std::to_string(used) + ", end of data " + std::to_string(endOfData);
    }
};

// What the clean run leaves in the catalogue: per tape its record.
struct Baseline
{
    std::vector<std::string> steps;
    std::map<std::string, TapeRecord> media;
    std::vector<std::string> grants;
};

class Rig : public sys_RoadFixture
{
public:
    void TestBody() override {}
    // The road of two migrations at once has two migration drives.
    void Up(RoadKind a_road)
    {
        m_road = a_road;
        m_migrationDrives = a_road == RoadKind::migrate2 ? 2 : 1;
        SetUp();
    }
    bool TgtUp() const { return m_tgtUp; }
    const std::string& Why() const { return m_why; }
    void Down() { TearDown(); }
    // The processes' output, for a case that fails outside its road.
    std::string Processes() const
    {
        return "steps seen: " + sys_ReadFile(m_root + "/crash.log") + "\n" + Output();
    }
    Result Run(const std::string& a_at, const Baseline* a_base, Baseline* a_count);
    void HoldFor(const std::vector<std::string>& a_lines) { m_holdFor = a_lines; }
    void RecheckAfter(unsigned a_ms) { m_recheckMs = a_ms; }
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
            if (GaveUp(&a_job))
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
    // A grant to job a_job: a violation when it names a drive or tape another job holds, or a
    // migration drive beyond the limit while other migrations hold it; held by the job from now
    // on when a_hold.
    void Granted(tlx::i_JobID_t a_job, bool a_migration, const tlx::i_ResourceList_t& a_resources,
                 bool a_hold)
    {
        const auto name = [](tlx::i_JobID_t a_j) {
            return a_j == c_probeJob ? std::string("the second job") : "job " + std::to_string(a_j);
        };
        std::lock_guard<std::mutex> l(m_mx);
        for (CORBA::ULong i = 0; i < a_resources.length(); ++i)
        {
            const tlx::i_Resource_t& r = a_resources[i];
            const std::string tape = r.barcode.in();
            const auto d = m_heldDrives.find(r.driveKey);
            if (r.driveKey != 0 && d != m_heldDrives.end() && d->second.job != a_job)
                m_violations.push_back(name(a_job) + " was granted drive " +
                                       std::string(r.driveIndex.in()) + " while " +
                                       name(d->second.job) + " holds it");
            const auto t = m_heldTapes.find(tape);
            if (!tape.empty() && t != m_heldTapes.end() && t->second.job != a_job)
                m_violations.push_back(name(a_job) + " was granted tape " + tape + " while " +
                                       name(t->second.job) + " holds it");
            if (a_migration && r.driveKey != 0)
            {
                std::set<tlx::i_DBKey_t> others;
                for (const auto& h : m_heldDrives)
                {
                    if (h.second.migration && h.second.job != a_job)
                        others.insert(h.first);
                }
                if (others.count(r.driveKey) == 0 && others.size() >= m_migrationDrives)
                    m_violations.push_back(name(a_job) + " was granted a migration drive (" +
                                           std::string(r.driveIndex.in()) +
                                           ") while others hold the " +
                                           std::to_string(m_migrationDrives) + " allowed");
            }
            if (a_hold)
            {
                if (r.driveKey != 0)
                    m_heldDrives[r.driveKey] = {a_job, a_migration};
                if (!tape.empty())
                    m_heldTapes[tape] = {a_job, a_migration};
            }
        }
    }
    // Job a_job holds nothing from now on.
    void Unhold(tlx::i_JobID_t a_job)
    {
        std::lock_guard<std::mutex> l(m_mx);
        for (auto it = m_heldDrives.begin(); it != m_heldDrives.end();)
            it = it->second.job == a_job ? m_heldDrives.erase(it) : std::next(it);
        for (auto it = m_heldTapes.begin(); it != m_heldTapes.end();)
            it = it->second.job == a_job ? m_heldTapes.erase(it) : std::next(it);
    }
    bool GaveUp(const peer_MigJob_i* a_job)
    {
        std::lock_guard<std::mutex> l(m_mx);
        return m_gaveUp.count(a_job) != 0;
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
            m_rig.Granted(c_probeJob, m_rig.m_road != RoadKind::recall, a_resources, false);
            peer_MigJob_i::AssignResources(a_resources);
        }

    private:
        Rig& m_rig;
    };

    // A job of the road: what it is granted it holds (checked against what the other jobs
    // hold); once it has given up, a grant that reaches it still is given back.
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
            const bool migration = m_params.jobType == tlx::job_MIGRATION;
            if (!m_rig.GaveUp(this))
            {
                m_rig.Granted(m_params.jobID, migration, a_resources, true);
                peer_MigJob_i::AssignResources(a_resources);
                return;
            }
            m_rig.Granted(m_params.jobID, migration, a_resources, false);
            m_rig.Recorder()("job: a grant after it gave up goes back");
            m_rig.Rm("the late grant's release", [&](tlx::i_ResourceManager_ptr a_rm)
                     { a_rm->ReleaseResource(m_params, a_resources); });
        }
        // From now on grants go back; one that came before is given back here.
        void GiveUp()
        {
            std::lock_guard<std::mutex> l(m_giveUpMx);
            {
                std::lock_guard<std::mutex> r(m_rig.m_mx);
                m_rig.m_gaveUp.insert(this);
            }
            tlx::i_ResourceList_t late;
            int code = 0;
            if (WaitAssigned(late, code, 0))
            {
                m_rig.Recorder()("job: a grant it did not take goes back");
                try
                {
                    m_rig.Rm("the late grant's release", [&](tlx::i_ResourceManager_ptr a_rm)
                             { a_rm->ReleaseResource(m_params, late); });
                }
                catch (const CORBA::Exception& e)
                {
                    m_rig.Violation("the release of a grant the job did not take fails: " +
                                    ipc_CORBAExceptionToString(e));
                }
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
    // A migration of a road: its job, disk buffer and migration, and the tapes it fills.
    struct Migration
    {
        tlx::i_JobID_t job = c_roadJob;
        uint64_t bufId = c_bufID;
        uint64_t migId = c_migID;
        uint64_t bufSize = 20 << 20;
        size_t tapes = 2;
    };
    // A file the recall brings back: the block of its file record (the migration's FRI) and
    // its bytes.
    struct RecallFile
    {
        uint64_t id = 0;
        uint32_t block = 0;
        std::string data;
    };
    using Call_f = std::function<void(tlx::i_ResourceManager_ptr)>;

    void Restarter();
    void ProbeRun();
    std::map<std::string, TapeRecord> Media(tlx::i_ResourceManager_ptr a_rm);
    // What the road needs before the shim counts: the disk buffers; for the recall the
    // migration of its files, the tape back in its slot and the files found in its FRI. An
    // empty answer, or why not.
    std::string Prepare(tlx::i_ResourceManager_ptr a_rm);
    // The road of the case, counted by the shim.
    void RunRoad(Result& a_out);
    void Migrate(Result& a_out, const Migration& a_mig);
    void Recall(Result& a_out);
    tlx::i_Resource_t RecallRequest(const RecallFile& a_file) const;
    // What the recall of a_file left in the disk buffer, against its bytes: empty when whole.
    std::string Delivered(const RecallFile& a_file);
    // The first grant placed in its drive, an agent reserved on its host for the job's resource.
    tlx::i_BackEndAgent_ptr TakeUp(peer_MigJob_i& a_job, tlx::i_Job_ptr a_ref,
                                   const tlx::i_JobParams& a_params,
                                   const tlx::i_Resource_t& a_grant)
    {
        Place(a_grant, a_params.jobID);
        tlx::i_BackEndAgent_var bea =
            Rm("ReserveDaemon",
               [&](tlx::i_ResourceManager_ptr a_rm)
               {
                   return a_rm->ReserveDaemon(tlx::i_ZYNBEA, a_grant.driveHost.in(), a_ref,
                                              a_params, a_grant.resNum);
               });
        a_job.SetAgent(bea);
        return bea._retn();
    }
    // The reason of a road's failure that a_body throws, or "".
    template <class F> static std::string Reason(F a_body)
    {
        try
        {
            a_body();
        }
        catch (const tlx::i_ZynException& e)
        {
            return std::to_string(e.errorCode) + " " + e.errorContext.in() + " " + e.errorText.in();
        }
        catch (const CORBA::Exception& e)
        {
            return ipc_CORBAExceptionToString(e);
        }
        catch (const zyn_BaseException& e)
        {
            return e.GetFriendly();
        }
        return "";
    }
    // After a job's road: a release refused after the restart is a violation. A road that failed
    // before the job gave everything back gives up: the agent's grant, what the job holds
    // (a_held), its agent, its request, its buffers (the FRI buffer when a_friSize) go back,
    // each made again on the new run where the road failed before it was up; a call refused is
    // one for what the job did not hold.
    void End(Result& a_out, RoadJob& a_job, tlx::i_BackEndAgent_ptr a_bea, bool a_released,
             const tlx::i_JobParams& a_params, uint64_t a_bufSize, uint64_t a_friSize,
             const std::function<tlx::i_ResourceList_t()>& a_held);

    std::string m_at;
    std::vector<std::string> m_holdFor; // the restart waits for one of these agent lines
    unsigned m_recheckMs = 0;           // the new run's first background check (0: its default)
    Agents m_agents = Agents::alive;
    std::vector<pid_t> m_stopped; // agents stopped at the kill
    std::mutex m_mx;
    std::condition_variable m_cv;
    Rm_t m_ref;
    unsigned m_gen = 0;
    bool m_restartFailed = false;
    std::atomic<bool> m_stop{false}; // no kill to watch for any more
    bool m_end = false;              // the case is over
    RoadKind m_road = RoadKind::migrate;
    // What the road's jobs hold, from their grant until their release.
    struct Holder
    {
        tlx::i_JobID_t job = 0;
        bool migration = false;
    };
    std::map<tlx::i_DBKey_t, Holder> m_heldDrives;
    std::map<std::string, Holder> m_heldTapes;
    std::set<const peer_MigJob_i*> m_gaveUp; // the road failed: the job waits for no grant any more
    peer_TapeLibrary::Tape m_recallTape;     // the tape holding the recall's files
    std::vector<RecallFile> m_recallFiles;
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
        std::map<std::string, std::string> env = Env();
        if (m_recheckMs != 0)
            env["TLX_AGENT_RECHECK_MS"] = std::to_string(m_recheckMs);
        tlx::i_ResourceManager_var rm = StartRM(TLX_RM_PATH, env, c_timeout);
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

// The second job of a migration road is a migration of the pool; of the recall road, a recall
// of the road's tape.
void Rig::ProbeRun()
{
    try
    {
        const Call_f ask = [&](tlx::i_ResourceManager_ptr a_rm)
        {
            if (m_road == RoadKind::recall)
                a_rm->GetRecallResources(m_probeRef.in(), m_probeParams,
                                         RecallRequest(m_recallFiles.at(0)));
            else
                a_rm->GetResources(m_probeRef.in(), m_probeParams, OneRequest());
        };
        tlx::i_ResourceList_t got = AwaitGrant(*m_probe, "the second job's request", ask, ask);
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

std::map<std::string, TapeRecord> Rig::Media(tlx::i_ResourceManager_ptr a_rm)
{
    std::map<std::string, TapeRecord> out;
    for (const peer_TapeLibrary::Tape& t : m_lib.tapes)
    {
        tlx::i_Medium_t_var m = a_rm->SelectMedium(t.barcode.c_str());
        tlx::i_MediumVol_t_var v = a_rm->SelectMediumVol(t.barcode.c_str(), 1);
        out[t.barcode] = {m->status, v->status, v->volUsed, v->endOfData};
    }
    return out;
}

void Rig::Migrate(Result& a_out, const Migration& a_mig)
{
    tlx::i_ResourceManager_var rm0 = Ref();
    tlx::i_JobParams params = Job(rm0, a_mig.job, tlx::job_MIGRATION).params;
    params.bufId = a_mig.bufId;
    params.migID = a_mig.migId;
    const uint64_t bufSize = a_mig.bufSize;
    const uint64_t friSize = 1 << 20;
    auto* job = new RoadJob(*this, params);
    PortableServer::ObjectId_var oid = RootPoa()->activate_object(job);
    tlx::i_Job_var ref = job->_this();
    tlx::i_BackEndAgent_var bea;
    std::mutex heldMx;
    tlx::i_ResourceList_t held;
    std::vector<std::string> grants;
    bool released = false; // the job gave everything back
    const std::string thrown = Reason(
        [&]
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
            grants.push_back(held[0].barcode.in());
            bea = TakeUp(*job, ref.in(), params, held[0]);
            job->SetNext(
                [&]() -> std::optional<tlx::i_Resource_t>
                {
                    std::lock_guard<std::mutex> l(heldMx);
                    try
                    {
                        tlx::i_ResourceList_t old = held;
                        // The agent gave the full tape up when it asked; the exchange gives it
                        // back.
                        Unhold(params.jobID);
                        held = AwaitGrant(
                            *job, "the exchange",
                            [&](tlx::i_ResourceManager_ptr a_rm)
                            {
                                a_rm->ExchangeResources(ref.in(), params, old);
                                held.length(0); // given back
                            },
                            [&](tlx::i_ResourceManager_ptr a_rm)
                            { a_rm->GetResources(ref.in(), params, OneRequest()); });
                        grants.push_back(held[0].barcode.in());
                        Place(held[0], params.jobID);
                        return held[0];
                    }
                    catch (const zyn_BaseException& e)
                    {
                        if (!GaveUp(job)) // else the road's own reason stands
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
            Unhold(params.jobID);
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
            if (a_out.why.empty() && grants.size() != a_mig.tapes)
                a_out.why = "the migration used " + std::to_string(grants.size()) + " tapes";
            a_out.success = a_out.why.empty();
        });
    if (!thrown.empty())
        a_out.why = thrown;
    job->SetNext(nullptr);
    End(a_out, *job, bea, released, params, bufSize, friSize,
        [&]
        {
            std::lock_guard<std::mutex> l(heldMx);
            return held;
        });
    RootPoa()->deactivate_object(oid);
    job->_remove_ref();
}

void Rig::End(Result& a_out, RoadJob& a_job, tlx::i_BackEndAgent_ptr a_bea, bool a_released,
              const tlx::i_JobParams& a_params, uint64_t a_bufSize, uint64_t a_friSize,
              const std::function<tlx::i_ResourceList_t()>& a_held)
{
    Unhold(a_params.jobID);
    if (a_out.why.find("9004") != std::string::npos)
        Violation("the job's release of what it holds is refused after the restart: " + a_out.why);
    if (a_out.why.empty() || a_released)
        return;
    // The job ends: it waits for no grant any more, and what it still holds goes back.
    a_job.GiveUp();
    a_out.success = false;
    try
    {
        if (!CORBA::is_nil(a_bea))
            a_bea->ReleaseResources();
    }
    catch (const CORBA::Exception&)
    {
    }
    for (const Call_f& f :
         std::vector<Call_f>{[&](tlx::i_ResourceManager_ptr a_rm)
                             {
                                 const tlx::i_ResourceList_t held = a_held();
                                 if (held.length() > 0)
                                     a_rm->ReleaseResource(a_params, held);
                             },
                             [&](tlx::i_ResourceManager_ptr a_rm)
                             { a_rm->ReleaseDaemon(tlx::i_ZYNBEA, a_params.jobID, 1); },
                             [&](tlx::i_ResourceManager_ptr a_rm)
                             { a_rm->CancelGetResource(a_params.jobID); },
                             [&](tlx::i_ResourceManager_ptr a_rm)
                             {
                                 if (a_friSize > 0)
                                     a_rm->ReleaseFRIBuffer(a_friSize);
                             },
                             [&](tlx::i_ResourceManager_ptr a_rm)
                             { a_rm->ReleaseDiskBuffer(a_params.jobID, a_bufSize); }})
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

tlx::i_Resource_t Rig::RecallRequest(const RecallFile& a_file) const
{
    tlx::i_Resource_t r{};
    r.resNum = 1;
    r.mediumKey = m_recallTape.key;
    r.barcode = m_recallTape.barcode.c_str();
    r.medVolNr = 1;
    r.medVolId = m_recallTape.volID.c_str();
    r.blockOffset = a_file.block;
    r.fileId = static_cast<tlx::i_FileID_t>(a_file.id);
    r.blockSize = c_blockSize;
    r.mediumFamily = 3;
    r.resRequested = true;
    return r;
}

std::string Rig::Delivered(const RecallFile& a_file)
{
    const std::string path = (m_dirs.diskbuf + std::to_string(c_recallBuf)).Str();
    const std::string got = sys_ReadFile(path);
    ::unlink(path.c_str());
    peer_FileUnpacker unpack(a_file.id, c_blockSize);
    try
    {
        if (got.size() % c_blockSize != 0)
            return "the disk-buffer file ends inside a block (" + std::to_string(got.size()) +
                   " bytes)";
        for (size_t at = 0; at < got.size(); at += c_blockSize)
            unpack.Add(reinterpret_cast<const uint8_t*>(got.data() + at));
    }
    catch (const zyn_BaseException& e)
    {
        return "its blocks do not give the file: " + e.GetFriendly();
    }
    if (!unpack.Ended())
        return "its end is not delivered (" + std::to_string(unpack.Bytes()) + " of " +
               std::to_string(a_file.data.size()) + " bytes)";
    if (unpack.Data() != a_file.data)
        return "its bytes differ from the file's (" + std::to_string(unpack.Bytes()) + " of " +
               std::to_string(a_file.data.size()) + " bytes)";
    return "";
}

// The recall road: the disk buffer reserved, the tape of the files asked for, loaded, an agent
// reserved and handed the grant; the first file recalled, the second one on the same medium
// (UpdateResources); each recall told success checked by its bytes; the grant, the agent and
// the buffer given back.
void Rig::Recall(Result& a_out)
{
    tlx::i_ResourceManager_var rm0 = Ref();
    tlx::i_JobParams params = Job(rm0, c_recallJob, tlx::job_RECALL).params;
    params.bufType = tlx::i_DISK_BUF;
    params.bufId = c_recallBuf;
    uint64_t bufSize = 0;
    for (const RecallFile& f : m_recallFiles)
        bufSize += f.data.size() + 2 * c_blockSize;
    auto* job = new RoadJob(*this, params);
    PortableServer::ObjectId_var oid = RootPoa()->activate_object(job);
    tlx::i_Job_var ref = job->_this();
    tlx::i_BackEndAgent_var bea;
    tlx::i_ResourceList_t held;
    bool released = false;
    const std::string thrown = Reason(
        [&]
        {
            Rm("ReserveDiskBuffer", [&](tlx::i_ResourceManager_ptr a_rm)
               { return a_rm->ReserveDiskBuffer(params.jobID, bufSize, tlx::job_RECALL); });
            const tlx::i_Resource_t first = RecallRequest(m_recallFiles.at(0));
            const auto ask = [&](tlx::i_ResourceManager_ptr a_rm)
            { a_rm->GetRecallResources(ref.in(), params, first); };
            held = AwaitGrant(*job, "the recall request", ask, ask);
            a_out.grants.push_back(held[0].barcode.in());
            bea = TakeUp(*job, ref.in(), params, held[0]);
            for (size_t i = 0; i < m_recallFiles.size() && a_out.why.empty(); ++i)
            {
                const RecallFile& f = m_recallFiles[i];
                // The copy asked for, whatever the grant carries.
                tlx::i_Resource_t r = held[0];
                const tlx::i_Resource_t want = RecallRequest(f);
                r.blockOffset = want.blockOffset;
                r.fileId = want.fileId;
                r.medVolNr = want.medVolNr;
                r.medVolId = want.medVolId;
                r.blockSize = want.blockSize;
                if (i == 0)
                    AgentCall("the hand-over", [&] { bea->UseResources(r, false); });
                else
                    AgentCall("the next file's hand-over", [&] { bea->UpdateResources(r); });
                bea->Recall();
                tlx::i_CompletionStatus_e status = tlx::i_UNKNOWN;
                bool lost = false;
                const bool ended = job->WaitCompleteWatching(status, c_timeout, lost);
                job->ResetComplete();
                const std::string file = "file " + std::to_string(f.id);
                if (!ended)
                    a_out.why =
                        lost ? "the agent is gone" : "the recall of " + file + " did not end";
                else if (status != tlx::i_SUCCEDED)
                    a_out.why =
                        "the recall of " + file + " ended with status " + std::to_string(status);
                else
                {
                    const std::string bad = Delivered(f);
                    if (!bad.empty())
                        Violation("the recall of " + file + " was told success, but " + bad);
                }
            }
            bea->ReleaseResources();
            Unhold(params.jobID);
            Rm("ReleaseResource",
               [&](tlx::i_ResourceManager_ptr a_rm) { a_rm->ReleaseResource(params, held); });
            held.length(0);
            Rm("ReleaseDaemon", [&](tlx::i_ResourceManager_ptr a_rm)
               { a_rm->ReleaseDaemon(tlx::i_ZYNBEA, params.jobID, 1); });
            Rm("ReleaseDiskBuffer", [&](tlx::i_ResourceManager_ptr a_rm)
               { a_rm->ReleaseDiskBuffer(params.jobID, bufSize); });
            released = true;
            a_out.success = a_out.why.empty();
        });
    if (!thrown.empty())
        a_out.why = thrown;
    End(a_out, *job, bea, released, params, bufSize, 0, [&] { return held; });
    RootPoa()->deactivate_object(oid);
    job->_remove_ref();
}

std::string Rig::Prepare(tlx::i_ResourceManager_ptr a_rm)
{
    if (m_road == RoadKind::migrate)
    {
        WriteDiskBuffer(c_files);
        return "";
    }
    if (m_road == RoadKind::migrate2)
    {
        WriteDiskBuffer(c_twoFiles);
        WriteDiskBuffer(c_twoFiles, nullptr, c_otherBuf, c_otherMig, c_otherFirstFile);
        return "";
    }
    // The recall's files migrated to one tape, the tape taken back to its slot.
    std::vector<std::string> data;
    WriteDiskBuffer(c_recallFiles, nullptr, c_bufID, c_migID, 5001, &data);
    Result mig;
    Migration one;
    one.tapes = 1;
    Migrate(mig, one);
    if (!mig.success)
        return "the migration of the recall's files fails: " + mig.why;
    peer_UnloadAll(a_rm, m_lib.library, m_lib.host, c_roadJob, m_lib.Home(), Recorder());
    for (const peer_TapeLibrary::Tape& t : m_lib.tapes)
    {
        if (t.barcode == mig.grants.at(0))
            m_recallTape = t;
    }
    // Where the files are: the open volume's FRI the migration kept.
    std::map<uint64_t, uint32_t> blocks;
    try
    {
        df_ForEachFRIRecord((m_dirs.fri + m_recallTape.volID).Str(), c_blockSize,
                            [&](uint32_t a_type, const uint8_t* a_body, uint32_t)
                            {
                                if (a_type != rec_FRIFile_c)
                                    return;
                                const df_CatalogEntry_t e =
                                    df_DecodeCatalogEntry(a_body, uint64_t(m_recallTape.key), 1);
                                blocks[e.idFile] = e.blockOffset;
                            });
    }
    catch (const zyn_BaseException& e)
    {
        return "the FRI of " + m_recallTape.barcode + " does not read: " + e.GetFriendly();
    }
    for (size_t i = 0; i < data.size(); ++i)
    {
        const uint64_t id = 5001 + i;
        if (blocks.count(id) == 0)
            return "the FRI of " + m_recallTape.barcode + " does not list file " +
                   std::to_string(id);
        m_recallFiles.push_back({id, blocks[id], std::move(data[i])});
    }
    return "";
}

void Rig::RunRoad(Result& a_out)
{
    if (m_road == RoadKind::migrate)
    {
        Migrate(a_out, Migration{});
        return;
    }
    if (m_road == RoadKind::recall)
    {
        Recall(a_out);
        return;
    }
    // Two migrations at once, each on its own drive and tape.
    Migration first, other;
    first.tapes = other.tapes = 1;
    first.bufSize = other.bufSize = 8 << 20;
    other.job = c_otherJob;
    other.bufId = c_otherBuf;
    other.migId = c_otherMig;
    Result b;
    std::thread second([&] { Migrate(b, other); });
    Migrate(a_out, first);
    second.join();
    a_out.grants.insert(a_out.grants.end(), b.grants.begin(), b.grants.end());
    a_out.success = a_out.success && b.success;
    if (!b.why.empty())
        a_out.why += (a_out.why.empty() ? "" : "; ") + std::string("the other job: ") + b.why;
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
    m_ref = tlx::i_ResourceManager::_duplicate(rm);
    const std::string unprepared = Prepare(rm);
    if (!unprepared.empty())
    {
        out.violations.push_back("the case cannot be prepared: " + unprepared + "\n" + Output());
        return out;
    }
    m_probeParams =
        Job(rm, c_probeJob, m_road == RoadKind::recall ? tlx::job_RECALL : tlx::job_MIGRATION)
            .params;
    m_probe = new Probe(*this, m_probeParams);
    PortableServer::ObjectId_var probeOid = RootPoa()->activate_object(m_probe);
    m_probeRef = m_probe->_this();

    // From here on the shim counts.
    std::ofstream(m_root + "/crash.arm").put('1');
    std::thread restarter([this] { Restarter(); });
    RunRoad(out);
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
        // What an agent the new run has not heard from yet holds stays in use after its job gave
        // it back, until the background check hears the agent and tells it to end (which may come
        // just after the road's last release, or a back-off later): held for good is what is
        // still in use once the time-out has passed.
        std::vector<std::string> busy;
        const auto inUse = [&]
        {
            busy.clear();
            for (const peer_TapeLibrary::Drive& d : m_lib.drives)
            {
                tlx::i_Drive_t_var rec = now->SelectDrive(d.name.c_str());
                if ((rec->status & dst_IN_USE) != 0)
                    busy.push_back("drive " + d.index);
            }
            for (const peer_TapeLibrary::Tape& t : m_lib.tapes)
            {
                tlx::i_Medium_t_var m = now->SelectMedium(t.barcode.c_str());
                if ((m->status & rmdb_MEDIUM_IN_USE) != 0)
                    busy.push_back("tape " + t.barcode);
            }
            return busy.empty();
        };
        if (!sys_WaitUntil(inUse, c_timeout))
        {
            for (const std::string& b : busy)
                Violation(b + " stays in use");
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
        const std::map<std::string, TapeRecord> media = Media(now);
        if (a_count != nullptr)
        {
            a_count->media = media;
            a_count->grants = out.grants;
        }
        else if (out.success && a_base != nullptr && out.grants.size() == a_base->grants.size())
        {
            // The n-th tape granted as the clean run's n-th (the queue may pick another one
            // after a restart), the others as one the clean run did not use. A tape granted
            // more than once (on the road of two jobs, one after the other) holds what each of
            // its grants wrote in the clean run.
            TapeRecord unused;
            for (const auto& m : a_base->media)
            {
                if (std::find(a_base->grants.begin(), a_base->grants.end(), m.first) ==
                    a_base->grants.end())
                    unused = m.second;
            }
            for (const auto& m : media)
            {
                TapeRecord want = unused;
                bool granted = false;
                for (size_t i = 0; i < out.grants.size(); ++i)
                {
                    if (out.grants[i] != m.first)
                        continue;
                    const TapeRecord& clean = a_base->media.at(a_base->grants[i]);
                    if (!granted)
                        want = clean;
                    else
                    {
                        want.used += clean.used;
                        want.endOfData += clean.endOfData;
                    }
                    granted = true;
                }
                if (m.second.Text() != want.Text())
                    Violation("tape " + m.first + ": " + m.second.Text() +
                              " where the clean run left " + want.Text());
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
        out.output = Processes();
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

// Every step of the road's count run, three kill points per call and two per sync.
std::vector<Case> CasesOf(RoadKind a_road, const Baseline& a_b)
{
    std::vector<Case> out;
    for (Agents a : {Agents::alive, Agents::stopped, Agents::killed})
    {
        for (const std::string& s : a_b.steps)
        {
            if (s.rfind("call ", 0) == 0)
            {
                for (const char* w : {"before", "unanswered", "after"})
                    out.push_back({s, w, a_road, a});
            }
            else if (s.rfind("sync ", 0) == 0)
            {
                for (const char* w : {"before", "after"})
                    out.push_back({s, w, a_road, a});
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

// The road and the agents of a case name ("recall-stopped/..."); false for another road.
bool RoadOf(const std::string& a_name, RoadKind a_road, Agents& a_agents)
{
    const std::string road = a_name.substr(0, a_name.find('/'));
    for (Agents a : {Agents::alive, Agents::stopped, Agents::killed})
    {
        if (road ==
            std::string(c_roadNames[static_cast<int>(a_road)]) + c_agentNames[static_cast<int>(a)])
        {
            a_agents = a;
            return true;
        }
    }
    return false;
}

std::vector<Case> Pick(RoadKind a_road, const std::vector<Case>& a_all, size_t a_sample)
{
    std::vector<Case> out;
    if (!g_opt.cases.empty())
    {
        for (const Case& c : a_all)
        {
            const bool match = std::any_of(
                g_opt.cases.begin(), g_opt.cases.end(),
                [&](const std::string& a_p)
                { return ::fnmatch(Resolved(a_p, a_all).c_str(), c.Name().c_str(), 0) == 0; });
            if (match && std::hash<std::string>()(c.Name()) % g_opt.shards == g_opt.shard)
                out.push_back(c);
        }
        return out;
    }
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
        Case c;
        c.road = a_road;
        if (out.empty() && RoadOf(g_opt.only, a_road, c.agents))
        {
            // A case the count run of this machine did not meet (a sync count varies).
            const std::string& whole = g_opt.only;
            const std::string n = whole.substr(whole.find('/') + 1); // "call:Op#n/when"
            const size_t slash = n.rfind('/');
            c.when = n.substr(slash + 1);
            if (n.rfind("call:", 0) == 0 && n.find('#') < slash)
            {
                const std::string opn = n.substr(5, slash - 5);
                c.step =
                    "call " + opn.substr(0, opn.find('#')) + " " + opn.substr(opn.find('#') + 1);
            }
            else if (n.rfind("sync#", 0) == 0)
                c.step = "sync " + n.substr(5, slash - 5);
            if (!c.step.empty())
                out.push_back(c);
        }
        return out;
    }
    std::vector<size_t> idx(a_all.size());
    for (size_t i = 0; i < idx.size(); ++i)
        idx[i] = i;
    // Each road its own draw of the seed.
    std::mt19937_64 rng(g_opt.seed + static_cast<uint64_t>(a_road));
    std::shuffle(idx.begin(), idx.end(), rng);
    idx.resize(std::min(a_sample, idx.size()));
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

// Counts the road's steps in a clean run, then runs its sample (or the case asked for, or all).
void Sweep(RoadKind a_road, size_t a_sample)
{
    const std::string road = c_roadNames[static_cast<int>(a_road)];
    Agents agents = Agents::alive;
    if (!g_opt.only.empty() && !RoadOf(g_opt.only, a_road, agents))
        GTEST_SKIP() << "a case of another road";
    if (!g_opt.cases.empty() &&
        std::none_of(g_opt.cases.begin(), g_opt.cases.end(),
                     [&](const std::string& a_p)
                     {
                         const std::string r = a_p.substr(0, a_p.find('/'));
                         for (const char* a : c_agentNames)
                         {
                             if (::fnmatch(r.c_str(), (road + a).c_str(), 0) == 0)
                                 return true;
                         }
                         return false;
                     }))
        GTEST_SKIP() << "no case of this road asked for";
    Baseline base;
    {
        Rig count;
        count.Up(a_road);
        if (!count.TgtUp())
        {
            count.Down();
            GTEST_SKIP() << "tgtd cannot start: " << count.Why();
        }
        const Result clean = count.Run("", nullptr, &base);
        count.Down();
        ASSERT_TRUE(clean.violations.empty()) << clean.violations[0];
        ASSERT_TRUE(clean.success) << "the road without a kill fails: " << clean.why;
    }
    const std::vector<Case> all = CasesOf(a_road, base);
    std::printf("%s: %zu cases (%zu steps, the agents alive, stopped or killed)\n", road.c_str(),
                all.size(), base.steps.size());
    for (const std::string& s : base.steps)
        std::printf("  %s\n", s.c_str());
    std::fflush(stdout);
    ASSERT_FALSE(all.empty()) << "the shim counted no step";
    for (const Case& c : Pick(a_road, all, a_sample))
    {
        Rig rig;
        rig.SetAgents(c.agents);
        for (const Regression& reg : s_regressions)
        {
            if (c.Name() == Resolved(reg.name, all))
            {
                rig.HoldFor(reg.holdFor);
                rig.RecheckAfter(reg.recheckMs);
            }
        }
        rig.Up(a_road);
        Result r;
        try
        {
            r = rig.Run(At(c), &base, nullptr);
        }
        catch (const tlx::i_ZynException& e)
        {
            r.violations.push_back(std::string("the case fails outside the road: ") +
                                   e.errorText.in());
            r.output = rig.Processes();
        }
        catch (const CORBA::Exception& e)
        {
            r.violations.push_back("the case fails outside the road: " +
                                   ipc_CORBAExceptionToString(e));
            r.output = rig.Processes();
        }
        catch (const zyn_BaseException& e)
        {
            r.violations.push_back("the case fails outside the road: " + e.GetFriendly());
            r.output = rig.Processes();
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

} // namespace

TEST_F(RmCrashSweep, MigrationRoadOverTwoTapes)
{
    Sweep(RoadKind::migrate, g_opt.sample);
}

TEST_F(RmCrashSweep, RecallRoadOfTwoFiles)
{
    Sweep(RoadKind::recall, std::max<size_t>(1, g_opt.sample / 2));
}

TEST_F(RmCrashSweep, TwoMigrationsAtOnceOnTwoDrives)
{
    Sweep(RoadKind::migrate2, std::max<size_t>(1, g_opt.sample / 2));
}

namespace
{

class TablePrinter : public ::testing::EmptyTestEventListener
{
    void OnTestProgramEnd(const ::testing::UnitTest&) override
    {
        if (g_table.empty())
            return;
        std::printf(
            "\n| road | step | point | cases | not reached | jobs ended well | honest "
            "failures | violations | known |\n|---|---|---|---:|---:|---:|---:|---:|---:|\n");
        for (const auto& row : g_table)
        {
            const size_t road = row.first.find(' ');
            const size_t sp = row.first.rfind(' ');
            const Tally& t = row.second;
            std::printf("| %s | %s | %s | %u | %u | %u | %u | %u | %u |\n",
                        row.first.substr(0, road).c_str(),
                        row.first.substr(road + 1, sp - road - 1).c_str(),
                        row.first.substr(sp + 1).c_str(), t.cases, t.notReached, t.successes,
                        t.failures, t.violations, t.known);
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
        else if (a.rfind("--cases=", 0) == 0)
        {
            std::istringstream in(a.substr(8));
            for (std::string p; std::getline(in, p, ',');)
            {
                if (!p.empty())
                    g_opt.cases.push_back(p);
            }
        }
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
