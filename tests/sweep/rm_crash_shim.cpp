// Preloaded into tlx-rm by the crash sweep (LD_PRELOAD): counts, from outside the product, the
// steps of a job's road that reach the process and kills it with SIGKILL at a chosen one.
//
//   TLX_CRASH_ARM   a path; steps count only while a file exists there
//   TLX_CRASH_LOG   each counted step appended as one line ("call GetResources 1", "sync 3")
//   TLX_CRASH_AT    the step that kills: "call <operation> <n> before|unanswered|after" or
//                   "sync <n> before|after" (n counts from 1, per operation for calls)
//
// A call is a request from another process: "before" kills ahead of the servant's code,
// "unanswered" once it has run and before the reply goes out, "after" once the whole reply has
// been handed to the kernel. A sync is an fdatasync or fsync of the catalogue ("tlx-rm.db") or
// its WAL: "before" kills ahead of it, "after" once it returned (durable, nobody told yet).

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <omniORB4/CORBA.h>
#include <omniORB4/callDescriptor.h>
#include <omniORB4/omniInterceptors.h>
#include <omniORB4/omniORB.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace
{

struct Target
{
    bool call = false; // else a sync
    std::string op;
    unsigned n = 0;
    std::string when;
};

// Read from the environment at the first use: the shim's constructor may run before the
// static objects of this file are built.
struct Config
{
    std::mutex mx;
    std::string arm, log;
    Target at;
    bool haveTarget = false;
    std::map<std::string, unsigned> calls;
    unsigned syncs = 0;
    Config();
};

Config& Cfg()
{
    static Config* c = new Config;
    return *c;
}

// The reply being sent on this thread after the target call: bytes still to go (0: none).
thread_local int64_t t_replyLeft = -1;
thread_local bool t_watchReply = false;

bool Armed()
{
    return !Cfg().arm.empty() && ::access(Cfg().arm.c_str(), F_OK) == 0;
}

void Line(const std::string& a_text)
{
    if (Cfg().log.empty())
        return;
    const int fd = ::open(Cfg().log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    const std::string l = a_text + "\n";
    ssize_t ignored = ::write(fd, l.data(), l.size());
    (void)ignored;
    ::close(fd);
}

[[noreturn]] void Die(const std::string& a_step)
{
    Line("kill " + a_step);
    ::raise(SIGKILL);
    std::abort();
}

// Counts a call of a_op; true when it is the target (its point then in Cfg().at.when).
bool CountCall(const std::string& a_op, std::string& a_step)
{
    Config& c = Cfg();
    std::lock_guard<std::mutex> l(c.mx);
    if (!Armed())
        return false;
    const unsigned n = ++c.calls[a_op];
    a_step = "call " + a_op + " " + std::to_string(n);
    Line(a_step);
    return c.haveTarget && c.at.call && c.at.op == a_op && c.at.n == n;
}

void OnUpcall(omniCallDescriptor* a_cd, omniServant* a_servant)
{
    const char* op = a_cd->op();
    if (!a_cd->is_upcall() || op == nullptr || op[0] == '_')
    {
        a_cd->interceptedCall(a_servant);
        return;
    }
    std::string step;
    const bool target = CountCall(op, step);
    if (target && Cfg().at.when == "before")
        Die(step + " before");
    if (!target)
    {
        a_cd->interceptedCall(a_servant);
        return;
    }
    try
    {
        a_cd->interceptedCall(a_servant);
    }
    catch (...)
    {
        if (Cfg().at.when == "unanswered")
            Die(step + " unanswered");
        t_watchReply = true;
        throw;
    }
    if (Cfg().at.when == "unanswered")
        Die(step + " unanswered");
    t_watchReply = true;
}

// The reply of the target call leaves through send() on the same thread: its GIOP header says
// how long it is; once all of it is sent, the process dies.
using send_f = ssize_t (*)(int, const void*, size_t, int);
send_f RealSend()
{
    static send_f s = reinterpret_cast<send_f>(::dlsym(RTLD_NEXT, "send"));
    return s;
}

void Install()
{
    omni::omniInterceptors* i = omniORB::getInterceptors();
    i->invokeLocalCall.add(OnUpcall);
    Line("watching the broker");
}

using init_f = CORBA::ORB_ptr (*)(int&, char**, const char*, const char*[][2]);

} // namespace

extern "C" ssize_t send(int a_fd, const void* a_buf, size_t a_len, int a_flags)
{
    const ssize_t n = RealSend()(a_fd, a_buf, a_len, a_flags);
    if (!t_watchReply || n <= 0)
        return n;
    const auto* b = static_cast<const unsigned char*>(a_buf);
    if (t_replyLeft < 0)
    {
        if (n < 12 || std::memcmp(b, "GIOP", 4) != 0)
            return n;
        const bool little = (b[6] & 1) != 0;
        uint32_t size = 0;
        for (int k = 0; k < 4; ++k)
            size |= uint32_t(b[8 + (little ? k : 3 - k)]) << (8 * k);
        t_replyLeft = int64_t(size) + 12;
    }
    t_replyLeft -= n;
    if (t_replyLeft <= 0)
    {
        std::lock_guard<std::mutex> l(Cfg().mx);
        Die("call " + Cfg().at.op + " " + std::to_string(Cfg().at.n) + " after");
    }
    return n;
}

namespace
{

bool IsCatalogue(int a_fd)
{
    char link[64], path[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", a_fd);
    const ssize_t n = ::readlink(link, path, sizeof path - 1);
    if (n <= 0)
        return false;
    path[n] = '\0';
    const std::string p(path);
    for (const char* end : {"/tlx-rm.db", "/tlx-rm.db-wal"})
    {
        const size_t l = std::strlen(end);
        if (p.size() >= l && p.compare(p.size() - l, l, end) == 0)
            return true;
    }
    return false;
}

template <class F> int Sync(int a_fd, F a_real)
{
    if (!IsCatalogue(a_fd))
        return a_real(a_fd);
    std::string step;
    bool target = false;
    {
        Config& c = Cfg();
        std::lock_guard<std::mutex> l(c.mx);
        if (Armed())
        {
            const unsigned n = ++c.syncs;
            step = "sync " + std::to_string(n);
            Line(step);
            target = c.haveTarget && !c.at.call && c.at.n == n;
            if (target && Cfg().at.when == "before")
                Die(step + " before");
        }
    }
    const int r = a_real(a_fd);
    if (target)
    {
        std::lock_guard<std::mutex> l(Cfg().mx);
        Die(step + " after");
    }
    return r;
}

using sync_f = int (*)(int);

} // namespace

extern "C" int fdatasync(int a_fd)
{
    static sync_f real = reinterpret_cast<sync_f>(::dlsym(RTLD_NEXT, "fdatasync"));
    return Sync(a_fd, real);
}

extern "C" int fsync(int a_fd)
{
    static sync_f real = reinterpret_cast<sync_f>(::dlsym(RTLD_NEXT, "fsync"));
    return Sync(a_fd, real);
}

// The interceptor goes in once the broker exists.
CORBA::ORB_ptr CORBA::ORB_init(int& a_argc, char** a_argv, const char* a_id,
                               const char* a_options[][2])
{
    static init_f real =
        reinterpret_cast<init_f>(::dlsym(RTLD_NEXT, "_ZN5CORBA8ORB_initERiPPcPKcPA2_S4_"));
    if (real == nullptr)
    {
        std::fprintf(stderr, "crash shim: ORB_init not found\n");
        std::abort();
    }
    CORBA::ORB_ptr orb = real(a_argc, a_argv, a_id, a_options);
    static std::once_flag once;
    std::call_once(once, Install);
    return orb;
}

Config::Config()
{
    const char* a = std::getenv("TLX_CRASH_ARM");
    const char* l = std::getenv("TLX_CRASH_LOG");
    const char* t = std::getenv("TLX_CRASH_AT");
    arm = a ? a : "";
    log = l ? l : "";
    if (t == nullptr || t[0] == '\0')
        return;
    char kind[16] = {}, x[256] = {}, y[32] = {}, z[32] = {};
    const int got = std::sscanf(t, "%15s %255s %31s %31s", kind, x, y, z);
    if (std::strcmp(kind, "call") == 0 && got == 4)
    {
        at.call = true;
        at.op = x;
        at.n = unsigned(std::strtoul(y, nullptr, 10));
        at.when = z;
        haveTarget = true;
    }
    else if (std::strcmp(kind, "sync") == 0 && got == 3)
    {
        at.n = unsigned(std::strtoul(x, nullptr, 10));
        at.when = y;
        haveTarget = true;
    }
}

__attribute__((constructor)) static void ShimStart()
{
    Cfg();
    Line("loaded");
    // The processes tlx-rm starts run without it.
    ::unsetenv("LD_PRELOAD");
}
