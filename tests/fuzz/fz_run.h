#pragma once
// The fuzz loop: seeded calls of an interface's operations on a running daemon, sorted into
// successes, clean exceptions, crashes (daemon gone) and hangs (no answer within the time-out,
// scaled by the machine's load).

#include <sys/types.h>

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "fz_ctx.h"

struct fz_Skip
{
    const char* op;
    const char* reason;
};

// The operations each interface's pass leaves out, with the reason (README "Reliability").
const std::vector<fz_Skip>& fz_Skips(const std::string& a_interface);

// Operations that wait without a time limit by design, until the job hands over its resources
// or aborts: the pass calls a_first (which ends the wait) right before each of them.
struct fz_Prelude
{
    const char* op;
    const char* first;
    const char* reason;
};
const std::vector<fz_Prelude>& fz_Preludes(const std::string& a_interface);
// The generated operations of "rm", "bea" or "lif" (empty for another name).
const std::vector<fz_Op>& fz_OpsOf(const std::string& a_interface);

struct fz_Options
{
    std::string interface; // "rm", "bea", "lif"
    std::uint64_t seed = 1;
    std::uint64_t calls = 1000;
    std::uint64_t from = 0;     // index of the first call (a replay of call N: from N, calls 1)
    pid_t pid = -1;             // the daemon's process; -1: a probe call decides if it lives
    unsigned timeoutMs = 10000; // no answer by then (times fz_LoadFactor) is a hang
    bool verbose = false;       // every call on the output
    unsigned clients = 1;       // calls at once, each from its own thread
    unsigned maxSeconds = 0;    // stop after this time (0: no limit); the result counts the calls
};

struct fz_Result
{
    std::uint64_t calls = 0; // calls made (sent or refused by the local stub)
    std::uint64_t ok = 0;
    std::uint64_t userExceptions = 0;
    std::uint64_t systemExceptions = 0;
    std::uint64_t local = 0; // refused by our own stub before sending (message too long …)
    std::uint64_t crashes = 0;
    std::uint64_t hangs = 0;
    std::map<std::string, std::uint64_t> byException;
    std::string firstFailure;                    // the first crash or hang, in full
    std::map<std::string, std::uint64_t> msByOp; // time spent per operation
};

// How many times slower than on an idle machine a call may answer: the load average of the
// last minute or the threads runnable now (whichever is higher) per core, at least 1, at most
// fz_c_maxLoadFactor.
constexpr double fz_c_maxLoadFactor = 12;
double fz_LoadFactor();

// The per-call seed of call a_index: a replay needs only the run's seed and the index.
std::uint64_t fz_CallSeed(std::uint64_t a_seed, std::uint64_t a_index);

fz_Result fz_Run(CORBA::Object_ptr a_target, const fz_Options& a_opt, const fz_Pools& a_pools,
                 std::ostream& a_out);

// The two bad references of the pools: a deactivated object of this process's root adapter and
// a loopback port that nobody listens on. The root adapter's manager must be active.
void fz_MakeBadRefs(CORBA::ORB_ptr a_orb, fz_Pools& a_pools);

// One line: "calls N, ok N, exceptions N (…), crashes N, hangs N".
std::string fz_Summary(const fz_Result& a_r);

// The a_n operations that took the most time altogether: "Op N ms, ...".
std::string fz_Slowest(const fz_Result& a_r, std::size_t a_n);
