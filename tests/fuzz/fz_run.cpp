/*
 * Drives a pass of seeded calls against one target object and turns each outcome into counters.
 * fz_Run filters the interface's operations through the skip list, sets the broker's time-out and
 * lets one or more client threads draw call indexes from a shared counter. For each index CallOne
 * derives operation and arguments, makes a prelude call where one is listed, and classifies the
 * answer by exception, liveness of the daemon and load-scaled time. Clients count into results of
 * their own, which are merged under the output lock when they end. fz_MakeBadRefs has to fill the
 * pools before a run that is to use its references.
 */
#include "fz_run.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <omniORB4/minorCode.h>
#include <ostream>
#include <sstream>
#include <thread>

namespace
{

// Each entry says why the pass may not call it; everything else is called.
const std::vector<fz_Skip> s_rmSkips = {
    {"Remove", "shuts the daemon down"},
    {"WaitForJobsToComplete", "waits by design until every running job has ended"},
    {"waitForExchange", "waits by design for an operator's cartridge exchange"},
    {"InventoryUpdateAll",
     "asks the agent of every library in turn, waiting for each to register, while it holds the "
     "inventory lock that catalogue writes wait for: seconds per library the pass adds"},
    {"HandleLAError",
     "restarts the library's agent through the service daemon and then runs the inventory of "
     "every library under the inventory lock, as InventoryUpdateAll does"},
    {"WaitInventoryComplete",
     "sleeps as long as the caller asks while an inventory runs: a_waitTime steps of a_timeUnit "
     "seconds each"},
};
const std::vector<fz_Skip> s_beaSkips = {
    {"Remove", "shuts the agent down"},
    {"Release", "a job-mode agent ends its process when its job releases it"},
};
const std::vector<fz_Skip> s_lifSkips = {};

const char* const c_waitsForResources =
    "waits without a time limit until the job hands over its resources or aborts";
// The first name is matched against the operation drawn in CallOne, the second is looked up in the
// same interface's list and called just before it.
const std::vector<fz_Prelude> s_beaPreludes = {
    {"Format", "AbortJob", c_waitsForResources},
    {"WriteMediaSetID", "AbortJob", c_waitsForResources},
    {"ReadSector", "AbortJob", c_waitsForResources},
    {"RecreateFastRecoveryInfo", "AbortJob", c_waitsForResources},
    {"CheckFastRecoveryInfo", "AbortJob", c_waitsForResources},
    {"WaitJobEnd", "AbortJob", "waits until every work thread has ended; those wait for resources"},
};
const std::vector<fz_Prelude> s_noPreludes = {};

// The result points into a_ops, so that list must outlive it. An unknown name gives null, which
// CallOne treats as no prelude.
const fz_Op* FindOp(const std::vector<fz_Op>& a_ops, const char* a_name)
{
    for (const fz_Op& op : a_ops)
        if (std::string(op.name) == a_name)
            return &op;
    return nullptr;
}
const std::vector<fz_Skip> s_none = {};

// Names must match exactly; an entry that matches no operation has no effect.
bool Skipped(const std::vector<fz_Skip>& a_skips, const char* a_op)
{
    for (const fz_Skip& s : a_skips)
        if (std::string(s.op) == a_op)
            return true;
    return false;
}

// Alive unless the process is gone or a zombie (a child of ours that ended).
bool ProcessAlive(pid_t a_pid)
{
    // Signal 0 delivers nothing and only checks that the process can be signalled. A zombie still
    // passes this check, hence the look at its state below.
    if (::kill(a_pid, 0) != 0)
        return false;
    std::ifstream stat("/proc/" + std::to_string(a_pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The state letter follows the command name, which stands in parentheses and may itself hold
    // spaces or parentheses. In "42 (a) b) Z 1" the last ')' is the one after b, and two
    // characters on stands Z.
    const std::size_t close = text.rfind(')');
    // Text that is missing or too short counts as alive, since the signal check has just
    // succeeded.
    return close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z';
}

bool TargetAlive(CORBA::Object_ptr a_target, pid_t a_pid)
{
    // With a known process id the system is asked and no further call goes to the daemon.
    if (a_pid > 0)
        return ProcessAlive(a_pid);
    try
    {
        CORBA::Object_var probe = CORBA::Object::_duplicate(a_target);
        omniORB::setClientCallTimeout(probe, 5000);
        return !probe->_non_existent();
    }
    catch (const CORBA::Exception&)
    {
        // Any CORBA exception from the probe counts as gone, a time-out included. Without a
        // process id, a daemon that no longer answers the probe is therefore reported as a crash,
        // not as a hang.
        return false;
    }
}

std::string Factor(double a_factor)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", a_factor);
    return text;
}

std::string ExceptionName(const CORBA::Exception& a_e)
{
    return a_e._name();
}

} // namespace

const std::vector<fz_Skip>& fz_Skips(const std::string& a_interface)
{
    if (a_interface == "rm")
        return s_rmSkips;
    if (a_interface == "bea")
        return s_beaSkips;
    if (a_interface == "lif")
        return s_lifSkips;
    return s_none;
}

const std::vector<fz_Prelude>& fz_Preludes(const std::string& a_interface)
{
    return a_interface == "bea" ? s_beaPreludes : s_noPreludes;
}

const std::vector<fz_Op>& fz_OpsOf(const std::string& a_interface)
{
    static const std::vector<fz_Op> s_empty;
    if (a_interface == "rm")
        return fz_Ops_tlx_i_ResourceManager();
    if (a_interface == "bea")
        return fz_Ops_tlx_i_BackEndAgent();
    if (a_interface == "lif")
        return fz_Ops_tlx_i_libsdkinterface();
    return s_empty;
}

namespace
{

// Threads runnable at this moment (this one among them), from /proc/stat; 0 when unknown.
double RunnableNow()
{
    std::ifstream in("/proc/stat");
    std::string key;
    double n = 0;
    while (in >> key)
    {
        if (key == "procs_running" && in >> n)
            return n;
        // Drops the rest of the line so that the next word read is again a key and not one of this
        // line's values.
        in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return 0;
}

} // namespace

double fz_LoadFactor()
{
    double load = 0;
    const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    // Without a load reading or a core count the factor is 1, which is the strictest limit.
    if (::getloadavg(&load, 1) != 1 || cores <= 0)
        return 1;
    // The minute's average lags a sudden rise: the threads runnable now count too.
    load = std::max(load, RunnableNow() - 1);
    // With 8 cores, a load average of 4 and 25 runnable threads, load is max(4, 24) = 24 and the
    // factor 3. An unknown thread count gives -1 above, so the average stands.
    return std::clamp(load / double(cores), 1.0, fz_c_maxLoadFactor);
}

std::uint64_t fz_CallSeed(std::uint64_t a_seed, std::uint64_t a_index)
{
    // splitmix64 over the pair
    std::uint64_t z = a_seed * 0x9e3779b97f4a7c15ULL + a_index + 0x632be59bd9b4e019ULL;
    // The shifts and multiplications spread each input bit, so neighbouring indexes get unrelated
    // seeds. Unsigned overflow wraps by definition, which keeps the result the same on every
    // machine.
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

namespace
{

// One call: its outcome is added to a_r; true when the pass must stop (the daemon is gone).
bool CallOne(CORBA::Object_ptr a_target, const std::vector<const fz_Op*>& a_ops,
             const fz_Options& a_opt, const fz_Pools& a_pools, std::uint64_t a_index,
             fz_Result& a_r, std::string& a_line)
{
    const std::uint64_t seed = fz_CallSeed(a_opt.seed, a_index);
    // The remainder picks the operation, so the same seed and index give the same call only while
    // the filtered list keeps its length and order. a_ops must not be empty.
    const fz_Op& op = *a_ops[seed % a_ops.size()];
    fz_Ctx c(seed >> 8, a_pools);
    std::string outcome;
    // Taken before the prelude, so the time per operation includes it; the hang limit below counts
    // from c.SentAt() instead.
    const auto start = std::chrono::steady_clock::now();
    bool failed = false;
    bool stop = false;
    const fz_Op* first = nullptr;
    for (const fz_Prelude& p : fz_Preludes(a_opt.interface))
        if (std::string(p.op) == op.name)
            first = FindOp(fz_OpsOf(a_opt.interface), p.first);
    enum class Kind
    {
        ok,
        user,
        local,
        crash,
        hang,
        system
    } kind = Kind::ok;
    std::string exception;
    try
    {
        if (first != nullptr)
        {
            // The prelude gets a context of its own, so that c's sent flag, send time and
            // description concern only the operation under test. Its fixed seed 0 keeps it the
            // same in a replay.
            fz_Ctx none(0, a_pools);
            first->call(none, a_target);
        }
        op.call(c, a_target);
        outcome = "ok";
    }
    catch (const CORBA::UserException& e)
    {
        kind = Kind::user;
        exception = ExceptionName(e);
        outcome = exception;
    }
    catch (const CORBA::SystemException& e)
    {
        exception = ExceptionName(e);
        outcome = exception + " minor " + std::to_string(e.minor());
        // omniORB can report an expired call either as TIMEOUT or as TRANSIENT with this minor
        // code, so both are checked.
        const bool timedOut = dynamic_cast<const CORBA::TIMEOUT*>(&e) != nullptr ||
                              e.minor() == omni::TRANSIENT_CallTimedout;
        // Only these exceptions can mean that the daemon died, so only they lead to the liveness
        // check. A broken connection with the daemon still alive ends as an ordinary system
        // exception.
        const bool lost = dynamic_cast<const CORBA::COMM_FAILURE*>(&e) != nullptr ||
                          dynamic_cast<const CORBA::TRANSIENT*>(&e) != nullptr || timedOut;
        if (!c.WasSent())
            kind = Kind::local;
        else if (lost && !TargetAlive(a_target, a_opt.pid))
        {
            kind = Kind::crash;
            outcome += ": the daemon is gone";
        }
        else if (timedOut)
        {
            kind = Kind::hang;
            outcome += ": no answer within " +
                       std::to_string(std::uint64_t(a_opt.timeoutMs * fz_c_maxLoadFactor)) + " ms";
        }
        else
            kind = Kind::system;
    }
    // An answer counts only within the limit the machine's load allows now.
    if (c.WasSent() && kind != Kind::local && kind != Kind::crash && kind != Kind::hang)
    {
        // Late answers are hangs even when they are successes or clean exceptions. With timeoutMs
        // 10000 the broker waits up to 120000 ms; an answer after 15000 ms is a hang at factor 1
        // (limit 10000) but passes at factor 2 (limit 20000).
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - c.SentAt())
                              .count();
        const double factor = fz_LoadFactor();
        const auto limit = std::int64_t(a_opt.timeoutMs * factor);
        if (took > limit)
        {
            kind = Kind::hang;
            outcome += ": answered after " + std::to_string(took) + " ms, over the limit of " +
                       std::to_string(limit) + " ms (" + std::to_string(a_opt.timeoutMs) +
                       " ms at load factor " + Factor(factor) + ")";
        }
    }
    switch (kind)
    {
    case Kind::ok:
        ++a_r.ok;
        break;
    case Kind::user:
        ++a_r.userExceptions;
        ++a_r.byException[exception];
        break;
    case Kind::local:
        ++a_r.local;
        ++a_r.byException[exception + " (local)"];
        break;
    case Kind::crash:
        ++a_r.crashes;
        failed = true;
        // Only a crash ends the pass; after a hang the client goes on with the next index.
        stop = true;
        break;
    case Kind::hang:
        ++a_r.hangs;
        failed = true;
        break;
    case Kind::system:
        ++a_r.systemExceptions;
        ++a_r.byException[exception];
        break;
    }
    ++a_r.calls;
    a_r.msByOp[op.name] += std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - start)
                                             .count());
    // The caller reuses this string, and an empty one tells it that there is nothing to print.
    a_line.clear();
    if (a_opt.verbose || failed)
    {
        a_line = "call " + std::to_string(a_index) + " " + op.name + "(" + c.Description() +
                 " ) -> " + outcome;
        if (failed)
        {
            a_line += "\n  replay: --interface " + a_opt.interface + " --seed " +
                      std::to_string(a_opt.seed) + " --from " + std::to_string(a_index) +
                      " --calls 1";
            if (a_r.firstFailure.empty())
                a_r.firstFailure = a_line;
        }
    }
    return stop;
}

// Leaves out firstFailure, because the clients settle it among themselves by the lowest index.
void Merge(fz_Result& a_to, const fz_Result& a_from)
{
    a_to.calls += a_from.calls;
    a_to.ok += a_from.ok;
    a_to.userExceptions += a_from.userExceptions;
    a_to.systemExceptions += a_from.systemExceptions;
    a_to.local += a_from.local;
    a_to.crashes += a_from.crashes;
    a_to.hangs += a_from.hangs;
    for (const auto& e : a_from.byException)
        a_to.byException[e.first] += e.second;
    for (const auto& e : a_from.msByOp)
        a_to.msByOp[e.first] += e.second;
}

} // namespace

fz_Result fz_Run(CORBA::Object_ptr a_target, const fz_Options& a_opt, const fz_Pools& a_pools,
                 std::ostream& a_out)
{
    std::vector<const fz_Op*> ops;
    for (const fz_Op& op : fz_OpsOf(a_opt.interface))
        if (!Skipped(fz_Skips(a_opt.interface), op.name))
            ops.push_back(&op);
    fz_Result total;
    // CallOne takes the seed modulo the list's size, so an empty list must not get that far.
    if (ops.empty())
        return total;
    CORBA::Object_var target = CORBA::Object::_duplicate(a_target);
    // The broker waits as long as the highest load factor allows; each answer is then judged
    // against the load at its arrival.
    omniORB::setClientCallTimeout(
        target, CORBA::ULong(std::min<double>(a_opt.timeoutMs * fz_c_maxLoadFactor,
                                              std::numeric_limits<CORBA::ULong>::max())));

    // Each client takes the next index; a call's arguments depend on its index alone.
    std::atomic<std::uint64_t> next{a_opt.from};
    std::atomic<bool> stop{false};
    std::mutex outMx;
    // Starts at the highest value, so the first failure reported by any client replaces it.
    std::uint64_t firstIndex = ~std::uint64_t(0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(a_opt.maxSeconds);
    auto client = [&]
    {
        fz_Result mine;
        std::string line;
        for (;;)
        {
            // The atomic increment gives each index to one client only. With from 40 and calls 3
            // the indexes 40, 41 and 42 are called, and a client that draws 43 ends.
            const std::uint64_t i = next++;
            if (i >= a_opt.from + a_opt.calls || stop.load() ||
                (a_opt.maxSeconds != 0 && std::chrono::steady_clock::now() >= deadline))
                break;
            // CallOne sets firstFailure once per client, so a change marks that client's first
            // failure. Its indexes only rise, so this is also its lowest one, and comparing these
            // across clients finds the lowest of the run.
            const std::string before = mine.firstFailure;
            if (CallOne(target, ops, a_opt, a_pools, i, mine, line))
                stop = true;
            if (!line.empty())
            {
                std::lock_guard<std::mutex> l(outMx);
                a_out << line << std::endl;
                if (mine.firstFailure != before && i < firstIndex)
                {
                    firstIndex = i;
                    total.firstFailure = mine.firstFailure;
                }
            }
        }
        std::lock_guard<std::mutex> l(outMx);
        const std::string keep = total.firstFailure;
        Merge(total, mine);
        total.firstFailure = keep;
    };
    std::vector<std::thread> clients;
    // Starts at 1 because the calling thread is a client too; with clients at 1 no thread is
    // created.
    for (unsigned t = 1; t < a_opt.clients; ++t)
        clients.emplace_back(client);
    client();
    // The clients use this function's locals by reference, so they must have ended before total is
    // returned.
    for (std::thread& t : clients)
        t.join();
    return total;
}

void fz_MakeBadRefs(CORBA::ORB_ptr a_orb, fz_Pools& a_pools)
{
    CORBA::Object_var obj = a_orb->resolve_initial_references("RootPOA");
    PortableServer::POA_var root = PortableServer::POA::_narrow(obj);
    // A reference of the root adapter with no servant behind it: calls get OBJECT_NOT_EXIST.
    a_pools.deadRef = root->create_reference("IDL:omg.org/CORBA/Object:1.0");
    CORBA::String_var ior = a_orb->object_to_string(a_pools.deadRef);
    a_pools.deadIor = ior.in();
    // A loopback port that was free a moment ago: calls get TRANSIENT.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, which lets the system choose a free one; getsockname then reads it back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 1;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    // The socket never listened, and closing it gives up the port. If no socket could be bound,
    // port 1 is used.
    if (fd >= 0)
        ::close(fd);
    a_pools.unreachableRef = a_orb->string_to_object(
        ("corbaloc:iiop:127.0.0.1:" + std::to_string(port) + "/gone").c_str());
}

std::string fz_Summary(const fz_Result& a_r)
{
    std::ostringstream s;
    // The exception total is the sum of the three kinds that also count in byException, so the
    // figures in the brackets add up to it.
    s << "calls " << a_r.calls << ", ok " << a_r.ok << ", exceptions "
      << a_r.userExceptions + a_r.systemExceptions + a_r.local << " (";
    bool first = true;
    for (const auto& e : a_r.byException)
    {
        s << (first ? "" : ", ") << e.first << " " << e.second;
        first = false;
    }
    s << "), crashes " << a_r.crashes << ", hangs " << a_r.hangs;
    return s.str();
}

std::string fz_Slowest(const fz_Result& a_r, std::size_t a_n)
{
    std::vector<std::pair<std::uint64_t, std::string>> v;
    for (const auto& e : a_r.msByOp)
        v.emplace_back(e.second, e.first);
    // Time stands first in each pair, and sorting through reverse iterators puts the largest
    // first: 5, 90 and 30 ms come out as 90, 30, 5. Equal times are ordered by name, descending.
    std::sort(v.rbegin(), v.rend());
    std::ostringstream s;
    for (std::size_t i = 0; i < v.size() && i < a_n; ++i)
        s << (i ? ", " : "") << v[i].second << " " << v[i].first << " ms";
    return s.str();
}
