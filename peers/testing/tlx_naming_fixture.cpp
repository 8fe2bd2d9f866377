/*
 * Starts a private omniNames process on loopback, waits until it really serves, and connects this
 * process's ORB to it. A free port is picked first and passed to the child, whose readiness is
 * judged from its socket and its error log; a failed attempt is repeated on another port. The TLS
 * state, kept once per process, decides at each step between plain TCP and SSL arguments, so the
 * role has to be chosen before the first service or ORB is made. The fixture shares one service
 * and one ORB across a suite and takes them down in reverse order.
 */
#include "tlx_naming_fixture.h"

#include <omniORB4/Naming.hh>
#include <omniORB4/sslContext.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{

// With a limit of 30 seconds per attempt, a service that hangs each time holds the constructor for
// about 150 seconds before it throws.
const int c_startAttempts = 5;
// Generous: a loaded build machine can be slow to start a process.
const std::chrono::seconds c_startWait(30);
// Time between SIGTERM and SIGKILL in Stop.
const std::chrono::seconds c_stopWait(10);

// A variable that is set but empty counts as unset, so the path fixed at build time is used then
// too.
std::string OmniNamesPath()
{
    const char* env = std::getenv("TLX_OMNINAMES");
    return (env != nullptr && *env != '\0') ? env : TLX_OMNINAMES_PATH;
}

// Asks the kernel for a free loopback port. Another process may take it before omniNames binds
// it; the caller then retries with a new port.
int FreeLoopbackPort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
    {
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 makes the kernel choose at bind; getsockname then tells which port it was.
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    {
        // Saved before close, which may overwrite errno.
        int err = errno;
        ::close(fd);
        throw std::runtime_error(std::string("bind/getsockname: ") + std::strerror(err));
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Tells only that somebody listens on the port, not who; TryStart therefore pairs it with
// OwnsListener.
bool Accepts(int a_port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
    {
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(a_port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return ok;
}

// True when process a_pid holds the socket listening on a_port. A port that accepts
// connections may belong to another program that took it between FreeLoopbackPort and
// omniNames' bind; then omniNames fails and the caller retries.
bool OwnsListener(pid_t a_pid, int a_port)
{
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    // The first line holds the column titles.
    std::getline(tcp, line);
    std::vector<std::string> inodes;
    while (std::getline(tcp, line))
    {
        std::istringstream in(line);
        std::string sl, local, remote, state, txrx, tr, retr, uid, timeout, inode;
        if (!(in >> sl >> local >> remote >> state >> txrx >> tr >> retr >> uid >> timeout >>
              inode))
        {
            continue;
        }
        // The local address is hexadecimal, as in "0100007F:1F90": the part after the colon is the
        // port, here 0x1F90 = 8080. State 0A is a listening socket, so established connections on
        // the same port are passed over.
        const std::string::size_type colon = local.find(':');
        if (state == "0A" && colon != std::string::npos &&
            std::stoi(local.substr(colon + 1), nullptr, 16) == a_port)
        {
            // This is the form in which the links under /proc/PID/fd name a socket, so the two can
            // be compared as text below.
            inodes.push_back("socket:[" + inode + "]");
        }
    }
    // With the error code, a process directory that is gone or unreadable gives an empty
    // iteration, and the answer is false instead of an exception.
    std::error_code ec;
    for (const auto& fd :
         std::filesystem::directory_iterator("/proc/" + std::to_string(a_pid) + "/fd", ec))
    {
        const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
        for (const std::string& i : inodes)
        {
            if (target == i)
            {
                return true;
            }
        }
    }
    return false;
}

// True once omniNames logged its root context. It listens before it has made the context, and a
// call arriving in between gets OBJECT_NOT_EXIST; after the line the calls are served (or held
// until its adapters are active).
bool ServesRootContext(const std::string& a_errlog)
{
    std::ifstream in(a_errlog);
    std::string line;
    while (std::getline(in, line))
    {
        if (line.find("Root context is ") != std::string::npos)
        {
            return true;
        }
    }
    return false;
}

// Empty segments are dropped: "/TLX//mgr/" gives {"TLX", "mgr"}. A path with nothing but slashes
// throws, so the result has at least one part, which Bind relies on when it takes the last one.
std::vector<std::string> SplitPath(const std::string& a_path)
{
    std::vector<std::string> parts;
    std::string cur;
    for (char c : a_path)
    {
        if (c == '/')
        {
            if (!cur.empty())
            {
                parts.push_back(cur);
            }
            cur.clear();
        }
        else
        {
            cur += c;
        }
    }
    if (!cur.empty())
    {
        parts.push_back(cur);
    }
    if (parts.empty())
    {
        throw std::invalid_argument("empty naming path");
    }
    return parts;
}

// A name of one component, for walking context by context. The kind is part of what a naming
// service matches, so it has to be the same here as in FullName, or entries bound by Bind would
// not be found by Resolve. The name takes over the strings from string_dup and frees them.
CosNaming::Name OneName(const std::string& a_id)
{
    CosNaming::Name name;
    name.length(1);
    name[0].id = CORBA::string_dup(a_id.c_str());
    name[0].kind = CORBA::string_dup("");
    return name;
}

// The reference comes from the -ORBInitRef argument the ORB was started with. The caller owns the
// result and has to release it, which the callers below do by holding it in a _var.
CosNaming::NamingContext_ptr RootContext(CORBA::ORB_ptr a_orb)
{
    CORBA::Object_var obj = a_orb->resolve_initial_references("NameService");
    CosNaming::NamingContext_var ctx = CosNaming::NamingContext::_narrow(obj);
    if (CORBA::is_nil(ctx))
    {
        throw std::runtime_error("NameService is not a naming context");
    }
    return ctx._retn();
}

// One per process, reached through TLS(). An empty role means no TLS; an empty directory means
// that no certificates have been made or inherited yet.
struct TLSState
{
    std::string role;
    std::string dir;
    pid_t maker = -1; // the process that made the certificates removes them
    bool read = false;
};

TLSState& TLS()
{
    static TLSState* s = new TLSState; // outlives the clean-up at exit
    // The environment is read once, at the first access of any kind. Use also comes through here,
    // so a role it sets is not overwritten by the variable later.
    if (!s->read)
    {
        s->read = true;
        const char* env = std::getenv("TLX_TEST_TLS");
        if (env != nullptr)
        {
            s->role = env;
        }
        // A process started by the one that made the certificates uses them.
        const char* dir = std::getenv("TLX_TEST_TLS_DIR");
        if (dir != nullptr)
        {
            s->dir = dir;
        }
    }
    return *s;
}

// Removes the certificates at the end of the process that made them (not in a forked child).
struct TLSCleanup
{
    ~TLSCleanup()
    {
        // A forked child has a copy of this state, but its own pid differs from the maker's. A
        // process that got the directory from the environment still has maker -1. Neither of them
        // removes files that the maker may still need.
        if (!TLS().dir.empty() && TLS().maker == ::getpid())
        {
            std::error_code ec;
            std::filesystem::remove_all(TLS().dir, ec);
        }
    }
} s_tlsCleanup;

// Dir makes one certificate for each of these, with the file named after the role. A role passed
// to Use or a name passed to Cert needs an entry here, apart from the two extra certificates Dir
// adds.
const char* const c_roles[] = {
    "tlx-rm",     "tlx-bea",           "tlx-vuveded",           "job",
    "management", "partition-manager", "file-system-catalogue", "library-agent",
    "service",    "cloud-agent",       "user-messages",         "naming"};

} // namespace

// A TLX_TEST_TLS that is set but empty leaves TLS off.
bool tlx_TestTLS::On()
{
    return !TLS().role.empty();
}

void tlx_TestTLS::Use(const std::string& a_role)
{
    TLS().role = a_role;
}

std::string tlx_TestTLS::Role()
{
    return TLS().role;
}

// The first call makes the certificates and the later ones return the same directory. In a process
// that inherited TLX_TEST_TLS_DIR, nothing is made at all.
std::string tlx_TestTLS::Dir()
{
    TLSState& t = TLS();
    if (!t.dir.empty())
    {
        return t.dir;
    }
    std::string base = std::filesystem::temp_directory_path().string() + "/tlx-certs-XXXXXX";
    // mkdtemp replaces the six X in place, so it needs a writable copy that ends in a null
    // character.
    std::vector<char> tmpl(base.begin(), base.end());
    tmpl.push_back('\0');
    if (::mkdtemp(tmpl.data()) == nullptr)
    {
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    }
    t.dir = tmpl.data();
    // Marks this process as the one whose exit removes the directory.
    t.maker = ::getpid();
    ::setenv("TLX_TEST_TLS_DIR", t.dir.c_str(), 1);
    // Builds a single shell command, with the paths in single quotes and then a name:role pair per
    // certificate, such as "job:job". Its output goes to certs.out, which the exception below
    // points to.
    std::string cmd = std::string("'") + TLX_MAKE_CERTS + "' '" + t.dir + "'";
    for (const char* r : c_roles)
    {
        cmd += std::string(" ") + r + ":" + r;
    }
    cmd += " other:tlx-rm:other unnamed:- >'" + t.dir + "/certs.out' 2>&1";
    if (std::system(cmd.c_str()) != 0)
    {
        throw std::runtime_error("the test certificates could not be made (see " + t.dir +
                                 "/certs.out)");
    }
    return t.dir;
}

std::string tlx_TestTLS::Services(const std::string& a_name)
{
    if (!On())
    {
        return "";
    }
    // The daemons' own entries: a root shared by several daemons gives each its role.
    return "tls_ca_file = " + Dir() + "/ca.pem\ntls_key_file = " + Cert(a_name) +
           "\nrm_tls_key_file = " + Cert("tlx-rm") + "\nbea_tls_key_file = " + Cert("tlx-bea") +
           "\nvuveded_tls_key_file = " + Cert("tlx-vuveded") + "\n";
}

std::vector<std::string> tlx_TestTLS::OrbArgs(const std::string& a_name)
{
    // The key files are not encrypted: omniORB is given an empty password.
    sslContext::key_file_password = "";
    // Both transport rules admit only SSL, so a plain TCP peer is refused in either direction.
    // "peer,fail" makes a peer without a certificate fail the handshake; a process given no key
    // file here therefore cannot reach such a server, although it still checks the server against
    // the CA.
    std::vector<std::string> a = {
        "-ORBsslCAFile",           Dir() + "/ca.pem", "-ORBsslVerifyMode",       "peer,fail",
        "-ORBserverTransportRule", "* ssl",           "-ORBclientTransportRule", "* ssl"};
    if (!a_name.empty())
    {
        a.push_back("-ORBsslKeyFile");
        a.push_back(Cert(a_name));
    }
    return a;
}

std::string tlx_TestTLS::TransportLibrary()
{
    return TLX_OMNISSL_PATH;
}

tlx_NamingService::tlx_NamingService()
{
    std::string base = std::filesystem::temp_directory_path().string() + "/tlx-naming-XXXXXX";
    std::vector<char> tmpl(base.begin(), base.end());
    tmpl.push_back('\0');
    if (::mkdtemp(tmpl.data()) == nullptr)
    {
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    }
    m_dataDir = tmpl.data();

    // Each failed attempt overwrites the reason, so the exception carries the last one.
    std::string why;
    for (int attempt = 0; attempt < c_startAttempts; ++attempt)
    {
        if (TryStart(FreeLoopbackPort(), why))
        {
            return;
        }
    }
    // The destructor does not run when a constructor throws, so the directory has to be removed
    // here.
    std::error_code ec;
    std::filesystem::remove_all(m_dataDir, ec);
    throw std::runtime_error("omniNames did not start: " + why);
}

tlx_NamingService::~tlx_NamingService()
{
    // The process has to be gone first, since it keeps its data and logs in this directory.
    Stop();
    std::error_code ec;
    std::filesystem::remove_all(m_dataDir, ec);
}

// Makes one attempt on the given port. On success it stores the pid and port; on failure the child
// has been reaped, the members are unchanged and a_why tells the reason, so the constructor can
// simply call it again.
bool tlx_NamingService::TryStart(int a_port, std::string& a_why)
{
    const std::string exe = OmniNamesPath();
    const std::string port = std::to_string(a_port);
    const std::string errlog = m_dataDir + "/omniNames.err";
    const std::string outlog = m_dataDir + "/omniNames.out";
    // The line waited for below is this attempt's.
    std::error_code ec;
    std::filesystem::remove(errlog, ec);
    std::string preload;
    std::vector<std::string> args = Command(a_port, m_dataDir, preload);
    // The pointers refer to the strings in args, which must stay unchanged until execv. The array
    // is built before the fork and ends with a null pointer, as execv requires.
    std::vector<char*> argv;
    for (std::string& a : args)
    {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid < 0)
    {
        a_why = std::string("fork: ") + std::strerror(errno);
        return false;
    }
    if (pid == 0)
    {
        // The service must not outlive a test program that dies before its destructor runs.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // Opened for appending, so the output of all attempts stays in one file. If it cannot be
        // opened, the child keeps this process's output streams.
        int fd = ::open(outlog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0)
        {
            ::dup2(fd, STDOUT_FILENO);
            ::dup2(fd, STDERR_FILENO);
            ::close(fd);
        }
        if (!preload.empty())
        {
            ::setenv("LD_PRELOAD", preload.c_str(), 1);
        }
        ::execv(exe.c_str(), argv.data());
        ::_exit(127);
    }

    const auto deadline = std::chrono::steady_clock::now() + c_startWait;
    while (std::chrono::steady_clock::now() < deadline)
    {
        int status = 0;
        // Looks for an early exit, such as a port that was taken meanwhile. The status is the raw
        // wait value: when execv fails, _exit(127) shows up as 127 * 256 = 32512.
        if (::waitpid(pid, &status, WNOHANG) == pid)
        {
            a_why = exe + " exited with status " + std::to_string(status) + " on port " + port +
                    " (see " + errlog + ")";
            return false;
        }
        // All three are needed: the port answers, it is this child that answers, and its root
        // context exists. The inexpensive connection test comes first and spares the /proc scan
        // while nothing listens.
        if (Accepts(a_port) && OwnsListener(pid, a_port) && ServesRootContext(errlog))
        {
            m_pid = pid;
            m_port = a_port;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    a_why = exe + " did not serve its root context on port " + port + " (see " + errlog + ")";
    return false;
}

void tlx_NamingService::Stop()
{
    // Covers a service already stopped or never started. It also keeps -1 away from kill, which
    // would signal every process this one may signal.
    if (m_pid <= 0)
    {
        return;
    }
    ::kill(m_pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + c_stopWait;
    bool gone = false;
    while (std::chrono::steady_clock::now() < deadline)
    {
        if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid)
        {
            gone = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // SIGKILL cannot be ignored, so the blocking waitpid that follows does return and no zombie is
    // left.
    if (!gone)
    {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    // Makes a second call, such as the destructor's after an explicit Stop, return at once; the
    // pid may belong to another process by then.
    m_pid = -1;
}

std::string tlx_NamingService::Corbaloc() const
{
    return CorbalocOn(m_port);
}

std::string tlx_NamingService::CorbalocOn(int a_port)
{
    return std::string(tlx_TestTLS::On() ? "corbaloc:ssliop:" : "corbaloc:iiop:") +
           "127.0.0.1:" + std::to_string(a_port) + "/NameService";
}

std::vector<std::string> tlx_NamingService::Command(int a_port, const std::string& a_dataDir,
                                                    std::string& a_preload)
{
    const std::string port = std::to_string(a_port);
    // The -errlog path must stay the same as the one TryStart builds, because ServesRootContext
    // waits for its line in that file. The list ends with -ORBendPoint, whose value is added in
    // one of the two branches below.
    std::vector<std::string> a = {OmniNamesPath(), "-start",      port,
                                  "-always",       "-nohostname", "-datadir",
                                  a_dataDir,       "-errlog",     a_dataDir + "/omniNames.err",
                                  "-ORBendPoint"};
    // Cleared first, so that without TLS the caller sees an empty value and sets no LD_PRELOAD.
    a_preload.clear();
    if (!tlx_TestTLS::On())
    {
        a.push_back("giop:tcp:127.0.0.1:" + port);
        return a;
    }
    // The packaged omniNames links no SSL transport: it is loaded into it.
    a_preload = tlx_TestTLS::TransportLibrary();
    a.push_back("giop:ssl:127.0.0.1:" + port);
    for (const std::string& x : tlx_TestTLS::OrbArgs("naming"))
    {
        a.push_back(x);
    }
    // OrbArgs sets the key password only inside this process; omniNames is a separate one and has
    // to get it as an argument.
    a.push_back("-ORBsslKeyPassword");
    a.push_back("");
    return a;
}

std::string tlx_NamingService::InitRef() const
{
    return "NameService=" + Corbaloc();
}

std::vector<std::string> tlx_OrbArgs(const tlx_NamingService& a_naming, unsigned a_callTimeoutMs)
{
    // The endpoint names no port, so the ORB picks a free one and several test processes can run
    // side by side. The time-out is in milliseconds.
    std::vector<std::string> a = {"-ORBInitRef",
                                  a_naming.InitRef(),
                                  "-ORBendPoint",
                                  tlx_TestTLS::On() ? "giop:ssl:127.0.0.1:" : "giop:tcp:127.0.0.1:",
                                  "-ORBclientCallTimeOutPeriod",
                                  std::to_string(a_callTimeoutMs)};
    if (tlx_TestTLS::On())
    {
        for (const std::string& x : tlx_TestTLS::OrbArgs(tlx_TestTLS::Role()))
        {
            a.push_back(x);
        }
    }
    return a;
}

CORBA::ORB_ptr tlx_InitOrb(const tlx_NamingService& a_naming, unsigned a_callTimeoutMs)
{
    // ORB_init may keep pointers into argv, so the strings live as long as the process.
    static std::vector<std::vector<std::string>> s_keep;
    // When s_keep grows, the inner vectors are moved and keep their buffers, so the strings stay
    // where they are and pointers handed to an earlier ORB remain valid. The same holds for
    // s_argv.
    s_keep.push_back(tlx_OrbArgs(a_naming, a_callTimeoutMs));
    std::vector<std::string>& args = s_keep.back();
    static std::vector<std::vector<char*>> s_argv;
    s_argv.emplace_back();
    std::vector<char*>& argv = s_argv.back();
    static char s_prog[] = "tlx-test";
    argv.push_back(s_prog);
    for (std::string& a : args)
    {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    // The closing null pointer is not counted: without TLS there are the program name and six
    // arguments, so argc is 7 while the array has 8 entries.
    int argc = static_cast<int>(argv.size()) - 1;
    return tlx_OrbInit(argc, argv.data());
}

CORBA::ORB_ptr tlx_OrbInit(int& a_argc, char** a_argv)
{
    // Only the level 1 is lowered; a level set to anything else stays as it is. With TLS nothing
    // is hidden, since messages about SSL matter then.
    const bool quiet = !tlx_TestTLS::On() && omniORB::traceLevel == 1;
    if (quiet)
    {
        omniORB::traceLevel = 0;
    }
    CORBA::ORB_ptr orb = CORBA::ORB_init(a_argc, a_argv);
    // The level is put back only if it is still 0, so one that ORB_init took from its arguments is
    // kept.
    if (quiet && omniORB::traceLevel == 0)
    {
        omniORB::traceLevel = 1;
    }
    return orb;
}

// Null and nil until a suite is set up; SetUp takes a nil ORB as the sign that the start failed.
tlx_NamingService* tlx_NamingFixture::s_naming = nullptr;
CORBA::ORB_ptr tlx_NamingFixture::s_orb = CORBA::ORB::_nil();
PortableServer::POA_ptr tlx_NamingFixture::s_poa = PortableServer::POA::_nil();

void tlx_NamingFixture::SetUpTestSuite()
{
    try
    {
        // The service comes first because the ORB's arguments contain its port. If it throws,
        // s_orb stays nil; the failure is recorded here and each test then stops in SetUp.
        s_naming = new tlx_NamingService();
        s_orb = tlx_InitOrb(*s_naming);
        CORBA::Object_var obj = s_orb->resolve_initial_references("RootPOA");
        s_poa = PortableServer::POA::_narrow(obj);
        PortableServer::POAManager_var mgr = s_poa->the_POAManager();
        // A new POA manager holds requests back; without this, calls to servants of the suite
        // would wait until they time out.
        mgr->activate();
    }
    catch (const std::exception& e)
    {
        ADD_FAILURE() << "naming fixture: " << e.what();
    }
    catch (const CORBA::Exception& e)
    {
        ADD_FAILURE() << "naming fixture: CORBA exception " << e._name();
    }
}

void tlx_NamingFixture::TearDownTestSuite()
{
    // The ORB is nil when the set-up failed early; the releases and the delete further down accept
    // nil and null, so they need no such check.
    if (!CORBA::is_nil(s_orb))
    {
        try
        {
            s_orb->destroy();
        }
        catch (const CORBA::Exception& e)
        {
            ADD_FAILURE() << "ORB destroy: " << e._name();
        }
    }
    CORBA::release(s_poa);
    CORBA::release(s_orb);
    // Reset so that the next suite starts afresh and does not mistake released references for a
    // running ORB.
    s_poa = PortableServer::POA::_nil();
    s_orb = CORBA::ORB::_nil();
    // Deleted after the ORB is destroyed, so the service is still there while the ORB shuts down.
    delete s_naming;
    s_naming = nullptr;
}

void tlx_NamingFixture::Bind(const std::string& a_path, CORBA::Object_ptr a_obj)
{
    Bind(SplitPath(a_path), a_obj);
}

void tlx_NamingFixture::Bind(const std::vector<std::string>& a_path, CORBA::Object_ptr a_obj)
{
    CosNaming::NamingContext_var ctx = RootContext(s_orb);
    // All parts but the last are contexts: {"TLX", "mgr", "host", "name"} walks through three and
    // binds "name" in the third. Writing i + 1 on the left avoids the wrap-around of size() - 1 on
    // an empty vector.
    for (size_t i = 0; i + 1 < a_path.size(); ++i)
    {
        CosNaming::Name name = OneName(a_path[i]);
        CosNaming::NamingContext_var next;
        try
        {
            // Creating first and resolving only on AlreadyBound lets bindings share a prefix, and
            // it also works when another process makes the same context in between.
            next = ctx->bind_new_context(name);
        }
        catch (const CosNaming::NamingContext::AlreadyBound&)
        {
            CORBA::Object_var obj = ctx->resolve(name);
            next = CosNaming::NamingContext::_narrow(obj);
        }
        ctx = next;
    }
    // rebind replaces an existing entry, so a test can bind the same path again.
    ctx->rebind(OneName(a_path.back()), a_obj);
}

namespace
{
// Puts the whole path into one compound name, so the service walks the contexts itself in a single
// call, unlike Bind, which has to create them one at a time.
CosNaming::Name FullName(const std::vector<std::string>& a_path)
{
    CosNaming::Name name;
    name.length(static_cast<CORBA::ULong>(a_path.size()));
    for (size_t i = 0; i < a_path.size(); ++i)
    {
        name[static_cast<CORBA::ULong>(i)].id = CORBA::string_dup(a_path[i].c_str());
        name[static_cast<CORBA::ULong>(i)].kind = CORBA::string_dup("");
    }
    return name;
}
} // namespace

CORBA::Object_ptr tlx_NamingFixture::Resolve(const std::string& a_path)
{
    return Resolve(SplitPath(a_path));
}

CORBA::Object_ptr tlx_NamingFixture::Resolve(const std::vector<std::string>& a_path)
{
    CosNaming::NamingContext_var root = RootContext(s_orb);
    // The caller owns the returned reference. Exceptions of the naming service pass through
    // unchanged, so tests can expect them.
    return root->resolve(FullName(a_path));
}

void tlx_NamingFixture::Unbind(const std::vector<std::string>& a_path)
{
    CosNaming::NamingContext_var root = RootContext(s_orb);
    try
    {
        // Removes only the last entry and leaves the contexts above it in place. NotFound is also
        // raised when one of those contexts is missing, which counts as already removed; other
        // exceptions reach the caller.
        root->unbind(FullName(a_path));
    }
    catch (const CosNaming::NamingContext::NotFound&)
    {
    }
}
