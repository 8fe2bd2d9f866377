/*
 * Brings up the omniORB broker of the process, serves calls on it, and binds and finds objects
 * under naming paths. The handles, the registry in use and the waiting times sit in one shared
 * State, guarded by its mutex except for the atomic flags. Init must come first; a server then
 * registers its servant, calls ActivatePOA and blocks in Run until Shutdown is called. Settings
 * made through SetPortSetting or InitDebug have to precede Init, which reads them. Register,
 * Unregister and Resolve go through the current ipc_NameRegistry, by default the CORBA naming
 * service.
 */
#include "ipc_corba.h"

#include <omniORB4/Naming.hh>
#include <omniORB4/omniORB.h>

#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "cmn.h"
#include "i_component_impl.h"
#include "ipc_access.h"
#include "ipc_convert.h"
#include "ipc_security.h"
#include "zyn_endpoint.h"
#include "zyn_services.h"

namespace
{

const log_FileID s_fileID(__FILE__);

// Zero and negative numbers give the default just as an unset variable does, so a setting read
// here cannot be switched off with 0.
unsigned EnvUnsigned(const char* a_name, unsigned a_default)
{
    const std::string v = cmn_GetEnvVariable(a_name);
    if (v.empty())
        return a_default;
    const int64_t n = cmn_Str2Num(v, false);
    return n > 0 ? static_cast<unsigned>(n) : a_default;
}

// Converts the first a_count parts, which must not exceed the path's length:
// {"TLX","mgr","h","svc"} with 2 gives TLX/mgr. The kind is part of a name's identity in
// CosNaming, so it is left empty in the same way for binding, lookup and removal.
CosNaming::Name ToName(const std::vector<std::string>& a_path, size_t a_count)
{
    CosNaming::Name name;
    name.length(static_cast<CORBA::ULong>(a_count));
    for (size_t i = 0; i < a_count; ++i)
    {
        name[static_cast<CORBA::ULong>(i)].id = CORBA::string_dup(a_path[i].c_str());
        name[static_cast<CORBA::ULong>(i)].kind = CORBA::string_dup("");
    }
    return name;
}

// For messages only: the parts joined by slashes, such as "TLX/cloud/key".
std::string PathText(const std::vector<std::string>& a_path)
{
    std::string s;
    for (const auto& p : a_path)
        s += (s.empty() ? "" : "/") + p;
    return s;
}

// The registry on the CosNaming service of the ORB.
class NamingRegistry : public ipc_NameRegistry
{
public:
    // A name can be bound only inside contexts that exist, so the parents are created first, from
    // the outermost inwards. For TLX/mgr/h/svc these are TLX, TLX/mgr and TLX/mgr/h. The path must
    // not be empty, which ipc_Corba::Register checks.
    void Bind(const std::vector<std::string>& a_path, CORBA::Object_ptr a_obj) override
    {
        CosNaming::NamingContext_var ctx = Root();
        for (size_t i = 1; i < a_path.size(); ++i)
        {
            const CosNaming::Name n = ToName(a_path, i);
            try
            {
                // The new context comes back as an owned reference; the _var releases it at once,
                // since the next step names its context from the root again. AlreadyBound is the
                // normal case once another daemon has registered.
                CosNaming::NamingContext_var c = ctx->bind_new_context(n);
            }
            catch (const CosNaming::NamingContext::AlreadyBound&)
            {
            }
        }
        // rebind rather than bind, so that a restarted daemon replaces the reference its former
        // process left behind.
        ctx->rebind(ToName(a_path, a_path.size()), a_obj);
    }
    CORBA::Object_ptr Resolve(const std::vector<std::string>& a_path) override
    {
        CosNaming::NamingContext_var ctx = Root();
        try
        {
            // The caller owns the returned reference. A missing name becomes nil instead of an
            // exception, which is what lets ipc_Corba::Resolve poll for it.
            return ctx->resolve(ToName(a_path, a_path.size()));
        }
        catch (const CosNaming::NamingContext::NotFound&)
        {
            return CORBA::Object::_nil();
        }
    }
    void Unbind(const std::vector<std::string>& a_path) override
    {
        CosNaming::NamingContext_var ctx = Root();
        try
        {
            // Removing a name that is not there counts as done, so an unregister can be repeated.
            // The parent contexts stay, as other objects may be bound in them.
            ctx->unbind(ToName(a_path, a_path.size()));
        }
        catch (const CosNaming::NamingContext::NotFound&)
        {
        }
    }

private:
    static CosNaming::NamingContext_ptr Root();
};

// The mutex guards the handles, the major servant pointer, the registry pointer, the waiting times
// and the port setting. The two flags are atomic because they are read and written without it.
// Neither major nor registry is owned.
struct State
{
    std::mutex mutex;
    CORBA::ORB_var orb;
    PortableServer::POA_var poa;
    std::atomic<bool> shutdown{false};
    std::atomic<bool> running{false};
    i_Component_i* major = nullptr;
    NamingRegistry naming;
    ipc_NameRegistry* registry = nullptr;
    unsigned waitMax = EnvUnsigned("TLX_RESOLVE_WAIT", 120);
    unsigned pollMs = 1000;
    std::string portKey; // the daemon's own port setting in services.cfg
    unsigned long portOffset = 0;
};

State& S()
{
    static State* s = new State; // outlives every user at exit
    return *s;
}

// The reference is duplicated while the lock is held, so Run or Detach may drop the shared one
// while the caller still uses its own. The caller has to release it, normally by storing it in a
// _var.
CORBA::ORB_ptr OrbOrThrow()
{
    std::lock_guard<std::mutex> l(S().mutex);
    if (CORBA::is_nil(S().orb))
        throw zyn_Error(ie_IPC_RESOLVE, "The broker is not initialised");
    return CORBA::ORB::_duplicate(S().orb);
}

// Asks the ORB anew each time and caches nothing. The caller owns the result. A missing
// configuration and a reference of the wrong type get different errors, as they need different
// remedies.
CosNaming::NamingContext_ptr NamingRegistry::Root()
{
    CORBA::ORB_var orb = OrbOrThrow();
    CORBA::Object_var o;
    try
    {
        o = orb->resolve_initial_references("NameService");
    }
    catch (const CORBA::ORB::InvalidName&)
    {
        throw zyn_Error(ie_IPC_RESOLVE, "No naming service configured");
    }
    CosNaming::NamingContext_ptr ctx = CosNaming::NamingContext::_narrow(o);
    if (CORBA::is_nil(ctx))
        throw zyn_Error(ie_IPC_RESOLVE, "The naming service reference is not a naming context");
    return ctx;
}

// The lock is released before the registry is used, because its calls can be remote and slow. A
// registry set through SetRegistry must therefore outlive the calls that are running on it.
ipc_NameRegistry& Registry()
{
    std::lock_guard<std::mutex> l(S().mutex);
    return S().registry ? *S().registry : S().naming;
}

} // namespace

ipc_Corba& ipc_Corba::Singleton()
{
    static ipc_Corba s_instance;
    return s_instance;
}

// Gives a borrowed reference that the caller must not release; it is nil before Init and after Run
// or Detach.
CORBA::ORB_ptr ipc_Corba::ORB() const
{
    std::lock_guard<std::mutex> l(S().mutex);
    return S().orb.in();
}

// Throws where ORB() would give nil, so that a call through the arrow never works on a nil broker.
CORBA::ORB_ptr ipc_Corba::operator->() const
{
    CORBA::ORB_ptr orb = ORB();
    if (CORBA::is_nil(orb))
        throw zyn_Error(ie_IPC_RESOLVE, "The broker is not initialised");
    return orb;
}

PortableServer::POA_ptr ipc_Corba::RootPOA() const
{
    std::lock_guard<std::mutex> l(S().mutex);
    return S().poa.in();
}

// Only stores the values; EndPoint uses them when Init builds the arguments, so a change after
// Init has no effect on a broker that is already listening.
void ipc_Corba::SetPortSetting(const std::string& a_key, unsigned long a_offset)
{
    std::lock_guard<std::mutex> l(S().mutex);
    S().portKey = a_key;
    S().portOffset = a_offset;
}

// Returns a warning for a TCP endpoint without a port, or an empty string if there is nothing to
// say. "giop:tcp:host:5000" does not end in a colon and passes, while "giop:tcp::" is reported.
std::string ipc_Corba::EndPointWarning(const std::string& a_endPoint)
{
    static const std::string c_tcp = "giop:tcp:";
    // The prefix test comes first and also rejects an empty string, for which back() would be
    // undefined.
    if (a_endPoint.compare(0, c_tcp.size(), c_tcp) != 0 || a_endPoint.back() != ':')
        return "";
    const std::string address =
        a_endPoint.substr(c_tcp.size(), a_endPoint.size() - c_tcp.size() - 1);
    if (address == "127.0.0.1" || address == "localhost" || address == "[::1]")
        return "";
    return "The broker listens on " + a_endPoint +
           " with a port the system chooses: no firewall rule can name it; give \"endpoint\" "
           "of services.cfg a port range, or set the daemon's own port";
}

std::string ipc_Corba::ServicesPath()
{
    return (g_cmn.dirs.etc + "services.cfg").Str();
}

void ipc_Corba::WarnServices()
{
    static const log_FunctionID s_fnID_("WarnServices", "ipc_Corba", s_fileID, __LINE__);
    for (const std::string& w : zyn_ReadServices(ServicesPath()).warnings)
    {
        log_WriteEvent(evt_WARNING, w);
        if (!g_cmn.err.IsBroken())
            log_Output(g_cmn.err, log_WARNING, 0, w, s_fnID_, __LINE__);
    }
}

// Picks the endpoint by rank: TLX_ORB_ENDPOINT as it stands, then "endpoint" of services.cfg or
// the built-in default, with the daemon's own port put in if one is configured. The environment
// value is not combined with the port setting.
std::string ipc_Corba::EndPoint()
{
    const std::string env = cmn_GetEnvVariable("TLX_ORB_ENDPOINT");
    if (!env.empty())
        return env;
    std::string portKey;
    unsigned long portOffset;
    {
        // Copied under the lock and used after it, so the file is not read while other threads
        // wait for the state.
        std::lock_guard<std::mutex> l(S().mutex);
        portKey = S().portKey;
        portOffset = S().portOffset;
    }
    const std::string path = ServicesPath();
    const zyn_Services cfg = zyn_ReadServices(path);
    std::string endpoint = cfg.Get("endpoint");
    const std::string port = portKey.empty() ? "" : cfg.Get(portKey);
    if (endpoint.empty())
        endpoint = c_defaultEndPoint;
    if (port.empty())
        return endpoint;
    // An empty result means the port could not be applied. That is an error and not a fallback,
    // since a daemon listening elsewhere than configured would be hard to find.
    const std::string own = zyn_EndPointOnPort(endpoint, zyn_PortSetting(port, portOffset));
    if (own.empty())
        throw zyn_Error(ie_INVALID_ARG,
                        path + ": " + portKey + " = " + port + " gives no TCP port on endpoint " +
                            endpoint +
                            (portOffset ? " (plus " + std::to_string(portOffset) + ")" : ""));
    return own;
}

namespace
{

// The broker's thread settings (omniORB parameters) and their defaults: a thread per connection
// up to 64 connections, then a pool of at most 128 threads for all of them; back to a thread per
// connection below 48. A pool thread does not stay on the connection it served, so thousands of
// clients are served in turn. A call that waits long (an exchange, a slow agent) holds a thread
// either way, so the pool is not smaller than a busy host's long calls.
struct ThreadSetting
{
    const char* name;
    const char* value; // nullptr: omniORB's own default unless configured
};
const ThreadSetting c_threadSettings[] = {
    {"threadPerConnectionPolicy", "1"},      {"threadPerConnectionUpperLimit", "64"},
    {"threadPerConnectionLowerLimit", "48"}, {"maxServerThreadPoolSize", "128"},
    {"threadPoolWatchConnection", "0"},      {"maxServerThreadPerConnection", nullptr},
};

// At most nine digits, so the largest value is 999999999 and std::stoul cannot fail on it, even
// where unsigned long has 32 bits. Signs, blanks and an empty value are refused.
bool IsCount(const std::string& a_value)
{
    return !a_value.empty() && a_value.size() <= 9 &&
           a_value.find_first_not_of("0123456789") == std::string::npos;
}

} // namespace

// Returns pairs of option and value to append to a_args, in the order of c_threadSettings. For
// each setting services.cfg comes before the built-in default, and a value that is not a count is
// reported and replaced by the default.
std::vector<std::string> ipc_Corba::ThreadArgs(const std::vector<std::string>& a_args)
{
    std::map<std::string, std::string> cfg;
    // If a key occurs more than once in the file, the last entry counts.
    for (const zyn_ServicesEntry& e : zyn_ReadServices(ServicesPath()).entries)
        cfg[e.key] = e.value;
    std::map<std::string, std::string> chosen;
    for (const ThreadSetting& t : c_threadSettings)
    {
        const std::string option = std::string("-ORB") + t.name;
        // The caller's argument and omniORB's own environment parameter come first.
        bool given = !cmn_GetEnvVariable(std::string("ORB") + t.name).empty();
        for (const std::string& a : a_args)
            given = given || a == option;
        // A setting given elsewhere never enters chosen, so the comparison of the limits below is
        // made only when both are decided here.
        if (given)
            continue;
        const auto c = cfg.find(t.name);
        if (c != cfg.end() && IsCount(c->second))
            chosen[t.name] = c->second;
        else if (c != cfg.end())
            log_WriteEvent(evt_WARNING, std::string("services.cfg: ") + t.name + " = " + c->second +
                                            " is not a count; the default is used.");
        // A setting whose default is nullptr and that is not configured stays out of chosen, so no
        // option is passed for it.
        if (chosen.count(t.name) == 0 && t.value != nullptr)
            chosen[t.name] = t.value;
    }
    // omniORB leaves thread-per-connection only above the upper limit and returns below the lower.
    const auto up = chosen.find("threadPerConnectionUpperLimit");
    const auto low = chosen.find("threadPerConnectionLowerLimit");
    if (up != chosen.end() && low != chosen.end() &&
        std::stoul(low->second) >= std::stoul(up->second))
    {
        log_WriteEvent(evt_WARNING, "services.cfg: threadPerConnectionLowerLimit " + low->second +
                                        " is not below threadPerConnectionUpperLimit " +
                                        up->second +
                                        "; the lower limit is set to three quarters of the upper.");
        // If only the upper limit is configured, say as 40, the default lower limit of 48 would
        // lie above it; it becomes 40 * 3 / 4 = 30.
        low->second = std::to_string(std::stoul(up->second) * 3 / 4);
    }
    std::vector<std::string> out;
    for (const ThreadSetting& t : c_threadSettings)
    {
        const auto c = chosen.find(t.name);
        if (c == chosen.end())
            continue;
        out.push_back(std::string("-ORB") + t.name);
        out.push_back(c->second);
    }
    return out;
}

namespace
{

// The naming service must answer now; the error says what is missing in an operator's words.
void CheckNaming(const std::string& a_naming)
{
    const std::string env = cmn_GetEnvVariable("ORBInitRef");
    // Names the source the reference was taken from, so the message points at the setting to
    // correct.
    const std::string where =
        !a_naming.empty() ? "TLX_NAMING=" + a_naming
                          : (!env.empty() ? "ORBInitRef=" + env : "omniORB's configuration");
    CORBA::ORB_var orb = OrbOrThrow();
    CORBA::Object_var ns;
    try
    {
        ns = orb->resolve_initial_references("NameService");
    }
    catch (const CORBA::ORB::InvalidName&)
    {
        ns = CORBA::Object::_nil();
    }
    catch (const CORBA::NO_RESOURCES&)
    {
        ns = CORBA::Object::_nil();
    }
    if (CORBA::is_nil(ns))
        throw zyn_Error(ie_IPC_RESOLVE, "No naming service configured",
                        "set TLX_NAMING to the master host's naming service "
                        "(corbaloc:iiop:HOST:2809/NameService)");
    try
    {
        // The first real message to the service: resolving the initial reference alone does not
        // prove that anybody is there. An answer of true means the host replied but does not know
        // the object, which leads to the last error.
        if (!ns->_non_existent())
            return;
    }
    catch (const CORBA::SystemException& e)
    {
        throw zyn_Error(ie_IPC_RESOLVE, "No naming service reachable",
                        where + ": " + ipc_CORBAExceptionToString(e));
    }
    throw zyn_Error(ie_IPC_RESOLVE, "No naming service reachable", where + ": no such object");
}

} // namespace

void ipc_Corba::InitDebug()
{
    const unsigned level = EnvUnsigned("TLX_ORB_TRACE", 0);
    // Capped by Init, after ORB_init: no message crosses before.
    if (level > 0)
        omniORB::traceLevel = level;
}

// Changes omniORB's trace level for the whole process. It has to run after ORB_init, which may
// raise the level from its own settings, and before the first remote call.
void ipc_Corba::CapOrbTrace()
{
    static const log_FunctionID s_fnID_("CapOrbTrace", "ipc_Corba", s_fileID, __LINE__);
    if (omniORB::traceLevel <= ipc_c_maxOrbTrace)
        return;
    const std::string text = "Broker trace level " + std::to_string(omniORB::traceLevel) +
                             " lowered to " + std::to_string(ipc_c_maxOrbTrace) +
                             ": its message dumps would show passwords and keys.";
    omniORB::traceLevel = ipc_c_maxOrbTrace;
    if (!g_cmn.err.IsBroken())
        log_Output(g_cmn.err, log_WARNING, log_TO_DEBUG, text, s_fnID_, __LINE__);
}

// Collects the arguments, creates the broker, stores its handles and then turns on access control,
// the call time-out and, if wanted, the naming check. The order matters: each of the later steps
// relies on the earlier ones. The caller's arguments come first, and the endpoint and thread
// settings are added only where those leave a gap.
void ipc_Corba::Init(bool a_useNaming, bool a_callTimeouts, int a_argc, char** a_argv)
{
    static const log_FunctionID s_fnID_("Init", "ipc_Corba", s_fileID, __LINE__);
    log_FunctionTracer tracer(s_fnID_);
    WarnServices();
    std::vector<std::string> args;
    // Takes the place of argv[0], which is why the caller's arguments are copied from index 1.
    args.push_back(g_cmn.si.progName);
    for (int i = 1; i < a_argc && a_argv; ++i)
        if (a_argv[i])
            args.push_back(a_argv[i]);
    const std::string naming = cmn_GetEnvVariable("TLX_NAMING");
    if (!naming.empty())
    {
        args.push_back("-ORBInitRef");
        args.push_back("NameService=" + naming);
    }
    std::string endpoint;
    // Finds the value behind the last -ORBendPoint. The bound i + 1 keeps an option without a
    // value at the very end from reading past the vector.
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "-ORBendPoint")
            endpoint = args[i + 1];
    if (endpoint.empty())
    {
        endpoint = EndPoint();
        args.push_back("-ORBendPoint");
        args.push_back(endpoint);
    }
    const std::string open = EndPointWarning(endpoint);
    if (!open.empty())
    {
        log_WriteEvent(evt_WARNING, open);
        if (!g_cmn.err.IsBroken())
            log_Output(g_cmn.err, log_WARNING, 0, open, s_fnID_, __LINE__);
    }
    for (std::string& a : ThreadArgs(args))
        args.push_back(std::move(a));
    // Mutual TLS of the host: the broker listens on SSL only and calls its peers over SSL.
    const ipc_TLSSettings tls = ipc_ReadTLSSettings(ipc_TLSKeySetting());
    if (tls.On())
    {
        for (std::string& a : ipc_TLSArgs(tls, endpoint))
            args.push_back(std::move(a));
        // The arguments already hold an endpoint from before TLS was considered, so the current
        // one is written back. Every -ORBendPoint pair receives the same value.
        for (size_t i = 0; i + 1 < args.size(); ++i)
            if (args[i] == "-ORBendPoint")
                args[i + 1] = endpoint;
    }
    else if (!ipc_IsLoopbackEndPoint(endpoint))
        log_WriteEvent(evt_WARNING, "The broker listens on " + endpoint +
                                        " beyond loopback without TLS: every host that reaches "
                                        "it may call. See \"Who may call\" in the README.");
    ipc_Access::SetTLS(tls.On());
    // No existence check before the first call on a reference: a peer that cannot be reached
    // fails the call itself, so the error names the operation.
    args.push_back("-ORBverifyObjectExistsAndType");
    args.push_back("0");
    // The broker may keep pointers into its argument vector: the strings live as long as the
    // process.
    static std::mutex s_argsMutex;
    static std::vector<std::vector<std::string>> s_args;
    static std::vector<std::vector<char*>> s_argv;
    char** argvData;
    int argc;
    {
        std::lock_guard<std::mutex> l(s_argsMutex);
        // Pointers are taken from the stored copy and not from args, which ends with this
        // function. A later Init may make the outer vectors grow, but that only moves the inner
        // ones and leaves their buffers, and so these pointers, where they are.
        s_args.push_back(args);
        s_argv.emplace_back();
        for (auto& a : s_args.back())
            s_argv.back().push_back(&a[0]);
        // argv ends with a null pointer by convention; it is not counted in argc.
        s_argv.back().push_back(nullptr);
        argvData = s_argv.back().data();
        argc = static_cast<int>(s_args.back().size());
    }

    ipc_RemoteCall(
        s_fnID_, __LINE__,
        [&]
        {
            CORBA::ORB_var orb;
            PortableServer::POA_var poa;
            try
            {
                // The root adapter opens the endpoints.
                // Without TLS the SSL transport is not set up, and says so at trace level 1 in
                // every process; only that message is kept out (a trace level asked for stays).
                const bool quiet = !tls.On() && omniORB::traceLevel == 1;
                if (quiet)
                    omniORB::traceLevel = 0;
                orb = CORBA::ORB_init(argc, argvData);
                // Level 1 is put back only if ORB_init left the 0 alone. Another value means it
                // read a level from its own settings, and that one is kept.
                if (quiet && omniORB::traceLevel == 0)
                    omniORB::traceLevel = 1;
                CORBA::Object_var o = orb->resolve_initial_references("RootPOA");
                poa = PortableServer::POA::_narrow(o);
            }
            catch (const CORBA::INITIALIZE& e)
            {
                // Only a failure to open the endpoint gets the explanation below; other
                // initialisation errors go on unchanged.
                if (e.minor() != omni::INITIALIZE_TransportError)
                    throw;
                // Said on the error stream as well: a daemon started by a service daemon has no
                // other.
                const std::string text =
                    "Cannot listen on " + endpoint + " (" + ipc_CORBAExceptionToString(e) +
                    "): the address is not one of this host's, or the port is taken";
                if (!g_cmn.err.IsBroken())
                    log_Output(g_cmn.err, log_ERROR, log_TO_DEBUG, text, s_fnID_, __LINE__);
                throw zyn_Error(ie_IPC_ORB_EXCEPTION, text, true);
            }
            // omniORB's own settings (ORBtraceLevel in the environment, the arguments or its
            // configuration file) are read by ORB_init: capped as TLX_ORB_TRACE is.
            CapOrbTrace();
            // Installed before the first remote call, which is the one in CheckNaming, so that its
            // error can name the operation and the address.
            ipc_WatchFailedCalls();
            {
                // Ownership passes to the state only when both handles exist, so a failed start
                // leaves IsInitialised false. The flag is reset so that a broker started after an
                // earlier shutdown can run.
                std::lock_guard<std::mutex> l(S().mutex);
                S().orb = orb._retn();
                S().poa = poa._retn();
                S().shutdown = false;
            }
            ipc_Access::Install();
            if (a_callTimeouts)
                omniORB::setClientCallTimeout(EnvUnsigned("TLX_CORBA_CALL_TIMEOUT", 120000));
            if (a_useNaming)
                CheckNaming(naming);
        });
}

bool ipc_Corba::IsInitialised()
{
    std::lock_guard<std::mutex> l(S().mutex);
    return !CORBA::is_nil(S().orb);
}

// The root adapter starts in the holding state, where requests are queued and not answered.
// Servants registered before this call are therefore in place when the first request is served.
void ipc_Corba::ActivatePOA()
{
    static const log_FunctionID s_fnID_("ActivatePOA", "ipc_Corba", s_fileID, __LINE__);
    PortableServer::POA_var poa;
    {
        std::lock_guard<std::mutex> l(S().mutex);
        if (CORBA::is_nil(S().poa))
            throw zyn_Error(ie_IPC_FATAL, "The broker is not initialised");
        poa = PortableServer::POA::_duplicate(S().poa);
    }
    ipc_RemoteCall(s_fnID_, __LINE__,
                   [&]
                   {
                       PortableServer::POAManager_var mgr = poa->the_POAManager();
                       mgr->activate();
                   });
}

// Blocks the calling thread until the ORB is shut down, then takes the broker apart.
// a_beforeDestroy runs while the ORB and the shared handles still exist.
void ipc_Corba::Run(const std::function<void()>& a_beforeDestroy)
{
    static const log_FunctionID s_fnID_("Run", "ipc_Corba", s_fileID, __LINE__);
    CORBA::ORB_var orb = OrbOrThrow();
    S().running = true;
    ipc_RemoteCall(s_fnID_, __LINE__,
                   [&]
                   {
                       // A Shutdown that came before Run must not be followed by a wait for
                       // another one, so the loop is skipped and only the teardown is done.
                       if (!S().shutdown)
                           orb->run();
                       S().running = false;
                       if (a_beforeDestroy)
                           a_beforeDestroy();
                       // Destroying the broker etherealises the adapter and releases the servants.
                       {
                           // The shared handles are cleared first, so other threads find no broker
                           // instead of a destroyed one. destroy() follows outside the lock: a
                           // servant released by it that asks this class for anything would
                           // otherwise block on the mutex its own thread holds. The local orb
                           // keeps the object alive until then.
                           std::lock_guard<std::mutex> l(S().mutex);
                           S().poa = PortableServer::POA::_nil();
                           S().orb = CORBA::ORB::_nil();
                           S().major = nullptr;
                       }
                       orb->destroy();
                   });
}

// Drops the shared references without shutting down or destroying the broker, and clears the
// shutdown flag. Afterwards IsInitialised is false, as before Init.
void ipc_Corba::Detach()
{
    std::lock_guard<std::mutex> l(S().mutex);
    S().poa = PortableServer::POA::_nil();
    S().orb = CORBA::ORB::_nil();
    S().major = nullptr;
    S().shutdown = false;
}

void ipc_Corba::Shutdown()
{
    // Set before looking for a broker, so that a Resolve that is waiting gives up even if there is
    // none.
    S().shutdown = true;
    CORBA::ORB_var orb;
    {
        std::lock_guard<std::mutex> l(S().mutex);
        if (CORBA::is_nil(S().orb))
            return;
        orb = CORBA::ORB::_duplicate(S().orb);
    }
    try
    {
        // With false the call does not wait for running requests to end. Waiting would not be
        // allowed here when the shutdown is itself asked for by a remote call this process is
        // serving.
        orb->shutdown(false);
    }
    catch (const CORBA::Exception& e)
    {
        if (!g_cmn.err.IsBroken())
            g_cmn.err.Write(log_WARNING, "Broker shutdown: " + ipc_CORBAExceptionToString(e),
                            nullptr, 0);
    }
}

bool ipc_Corba::IsInShutdown()
{
    return S().shutdown.load();
}

// The servant must be on the heap and carry the reference it was created with, because this method
// takes that reference over. A null servant or a missing broker is refused before anything is
// changed.
void ipc_Corba::RegisterMajorServant(i_Component_i* a_servant)
{
    static const log_FunctionID s_fnID_("RegisterMajorServant", "ipc_Corba", s_fileID, __LINE__);
    if (!a_servant)
        throw zyn_InternalError(ie_NULLPTR, "No servant to register");
    PortableServer::POA_var poa;
    {
        std::lock_guard<std::mutex> l(S().mutex);
        if (CORBA::is_nil(S().poa))
            throw zyn_Error(ie_IPC_FATAL, "The broker is not initialised");
        poa = PortableServer::POA::_duplicate(S().poa);
        S().major = a_servant;
    }
    ipc_RemoteCall(s_fnID_, __LINE__,
                   [&]
                   {
                       PortableServer::ObjectId_var id = poa->activate_object(a_servant);
                       // The adapter holds its own reference since the activation. Giving up the
                       // first one lets the servant be deleted when the adapter lets go of it, so
                       // the caller must not delete it.
                       a_servant->_remove_ref();
                   });
}

// A borrowed pointer, null until a servant is registered and again once Run has begun the
// teardown.
i_Component_i* ipc_Corba::GetMajorServant()
{
    std::lock_guard<std::mutex> l(S().mutex);
    return S().major;
}

void ipc_Corba::RegisterRM(CORBA::Object_ptr a_ref)
{
    Register(PathRM(), a_ref);
}

// Asks the peer itself, so it can block for up to the probe time-out, 5000 milliseconds by
// default. Every failure counts as not valid, including a missing broker, and none reaches the
// caller.
bool ipc_Corba::IsValidRef(CORBA::Object_ptr a_ref)
{
    if (CORBA::is_nil(a_ref))
        return false;
    try
    {
        // A private proxy carries the short time-out, so the caller's reference keeps its own.
        CORBA::ORB_var orb = OrbOrThrow();
        CORBA::String_var ior = orb->object_to_string(a_ref);
        CORBA::Object_var probe = orb->string_to_object(ior);
        omniORB::setClientCallTimeout(probe, EnvUnsigned("TLX_CORBA_PROBE_TIMEOUT", 5000));
        return !probe->_non_existent();
    }
    catch (const CORBA::Exception&)
    {
        return false;
    }
    catch (const zyn_BaseException&)
    {
        return false;
    }
}

void ipc_Corba::Register(const std::vector<std::string>& a_path, CORBA::Object_ptr a_ref)
{
    static const log_FunctionID s_fnID_("Register", "ipc_Corba", s_fileID, __LINE__);
    if (a_path.empty())
        throw zyn_Error(ie_INVALID_ARG, "Empty naming path");
    try
    {
        Registry().Bind(a_path, a_ref);
    }
    catch (const CosNaming::NamingContext::NotFound&)
    {
        throw zyn_Error(ie_IPC_RESOLVE, "Cannot register", PathText(a_path), true);
    }
    catch (const CosNaming::NamingContext::CannotProceed&)
    {
        throw zyn_Error(ie_IPC_RESOLVE, "Cannot register", PathText(a_path), true);
    }
    catch (const CosNaming::NamingContext::InvalidName&)
    {
        throw zyn_Error(ie_IPC_RESOLVE, "Invalid naming path", PathText(a_path), true);
    }
    catch (...)
    {
        // Failures that are not naming errors, such as an unreachable service, are converted here.
        // This never returns, so the line that reports success below is not reached after a
        // failure.
        ipc_MapRemoteException(s_fnID_);
    }
    log_DBG_m(dbg_NORM, "Registered " << PathText(a_path));
}

// Silent when the name is not bound, since the default registry ignores that case.
void ipc_Corba::Unregister(const std::vector<std::string>& a_path)
{
    static const log_FunctionID s_fnID_("Unregister", "ipc_Corba", s_fileID, __LINE__);
    try
    {
        Registry().Unbind(a_path);
    }
    catch (const CosNaming::NamingContext::CannotProceed&)
    {
        throw zyn_Error(ie_IPC_RESOLVE, "Cannot unregister", PathText(a_path), true);
    }
    catch (const CosNaming::NamingContext::InvalidName&)
    {
        throw zyn_Error(ie_IPC_RESOLVE, "Invalid naming path", PathText(a_path), true);
    }
    catch (...)
    {
        ipc_MapRemoteException(s_fnID_);
    }
}

// Returns an owned reference. Without a_wait a missing name gives nil after one lookup; with it
// the lookup is repeated until the name appears, a shutdown begins or the time is up. Only absence
// is waited for: an error of the naming service ends the wait at once.
CORBA::Object_ptr ipc_Corba::Resolve(const std::vector<std::string>& a_path, bool a_wait)
{
    static const log_FunctionID s_fnID_("Resolve", "ipc_Corba", s_fileID, __LINE__);
    const auto start = std::chrono::steady_clock::now();
    unsigned waitMax, pollMs;
    {
        // Copied once, so a change through SetResolveWait affects only later calls and not a wait
        // that is already going on.
        std::lock_guard<std::mutex> l(S().mutex);
        waitMax = S().waitMax;
        pollMs = S().pollMs;
    }
    for (;;)
    {
        CORBA::Object_var obj;
        try
        {
            obj = Registry().Resolve(a_path);
        }
        catch (const CosNaming::NamingContext::CannotProceed&)
        {
            throw zyn_Error(ie_IPC_RESOLVE, "Cannot resolve", PathText(a_path));
        }
        catch (const CosNaming::NamingContext::InvalidName&)
        {
            throw zyn_Error(ie_IPC_RESOLVE, "Invalid naming path", PathText(a_path));
        }
        catch (...)
        {
            ipc_MapRemoteException(s_fnID_);
        }
        if (!CORBA::is_nil(obj) || !a_wait)
            return obj._retn();
        if (IsInShutdown())
            throw zyn_Error(ie_IPC_RESOLVE, "Shutdown while waiting for", PathText(a_path));
        // Tested after a lookup, so at least one is made even with a limit of 0. With a limit of 2
        // seconds and a pause of 1000 ms the lookups come at about 0, 1 and 2 seconds, and the
        // third failure throws. The steady clock keeps changes of the system time out of it.
        if (std::chrono::steady_clock::now() - start >= std::chrono::seconds(waitMax))
            throw zyn_Error(ie_IPC_RESOLVE, "Not registered in time", PathText(a_path));
        log_DBG_m(dbg_EXTAPI, "Waiting for " << PathText(a_path));
        std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
    }
}

// Puts another registry in place of the naming service, or goes back to that service with null.
// The former pointer is returned so the caller can restore it; ownership stays with the caller.
ipc_NameRegistry* ipc_Corba::SetRegistry(ipc_NameRegistry* a_registry)
{
    std::lock_guard<std::mutex> l(S().mutex);
    ipc_NameRegistry* old = S().registry;
    S().registry = a_registry;
    return old;
}

void ipc_Corba::SetResolveWait(unsigned a_maxSeconds, unsigned a_pollMs)
{
    std::lock_guard<std::mutex> l(S().mutex);
    S().waitMax = a_maxSeconds;
    // A pause of 0 would make the waiting loop spin without rest, so it becomes 1 millisecond.
    S().pollMs = a_pollMs ? a_pollMs : 1;
}

// "Node1.Example.com" becomes "node1@example@com". The dot is replaced because it separates id and
// kind in the written form of a CosNaming name. Registering and resolving use the same paths, so
// the spelling of upper and lower case in a host name does not matter.
std::string ipc_Corba::MangleHost(const std::string& a_host)
{
    std::string h = a_host;
    for (char& c : h)
    {
        // The cast to unsigned char is needed because tolower is undefined for negative values,
        // which a plain char above 127 can have.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (c == '.')
            c = '@';
    }
    return h;
}

std::vector<std::string> ipc_Corba::PathRM()
{
    return {"TLX", "rm"};
}
std::vector<std::string> ipc_Corba::PathRMAdmin()
{
    return {"TLX", "rm_admin"};
}
// Everything that belongs to one host lies in one context below TLX/mgr, with the last part
// telling the objects apart.
std::vector<std::string> ipc_Corba::PathMIF(const std::string& a_host)
{
    return {"TLX", "mgr", MangleHost(a_host), "mif"};
}
std::vector<std::string> ipc_Corba::PathSvc(const std::string& a_host)
{
    return {"TLX", "mgr", MangleHost(a_host), "svc"};
}
// The prefix keeps this name apart from the one PathLIF gives for the same library. The library
// name itself is used as it is, so its case matters, unlike that of the host.
std::vector<std::string> ipc_Corba::PathLA(const std::string& a_host, const std::string& a_library)
{
    return {"TLX", "mgr", MangleHost(a_host), "la_" + a_library};
}
std::vector<std::string> ipc_Corba::PathLIF(const std::string& a_host, const std::string& a_library)
{
    return {"TLX", "mgr", MangleHost(a_host), "lif_" + a_library};
}
std::vector<std::string> ipc_Corba::PathKeyCloud()
{
    return {"TLX", "cloud", "key"};
}
std::vector<std::string> ipc_Corba::PathDataCloud()
{
    return {"TLX", "cloud", "data"};
}
std::vector<std::string> ipc_Corba::PathPM(const std::string& a_host,
                                           const std::string& a_partition)
{
    return {"TLX", "mgr", MangleHost(a_host), "pm_" + a_partition};
}

// This and the following methods only choose the path; waiting, errors and ownership of the result
// are those of Resolve.
CORBA::Object_ptr ipc_Corba::ResolveRM(bool a_wait)
{
    return Resolve(PathRM(), a_wait);
}
CORBA::Object_ptr ipc_Corba::ResolveMIF(const std::string& a_host, bool a_wait)
{
    return Resolve(PathMIF(a_host), a_wait);
}
CORBA::Object_ptr ipc_Corba::ResolveSvc(const std::string& a_host, bool a_wait)
{
    return Resolve(PathSvc(a_host), a_wait);
}
CORBA::Object_ptr ipc_Corba::ResolveLA(const std::string& a_host, const std::string& a_library,
                                       bool a_wait)
{
    return Resolve(PathLA(a_host, a_library), a_wait);
}
CORBA::Object_ptr ipc_Corba::ResolveLIF(const std::string& a_host, const std::string& a_library,
                                        bool a_wait)
{
    return Resolve(PathLIF(a_host, a_library), a_wait);
}
CORBA::Object_ptr ipc_Corba::ResolveKeyCloud(bool a_wait)
{
    return Resolve(PathKeyCloud(), a_wait);
}
CORBA::Object_ptr ipc_Corba::ResolveDataCloud(bool a_wait)
{
    return Resolve(PathDataCloud(), a_wait);
}
CORBA::Object_ptr ipc_Corba::ResolvePMByPartID(const std::string& a_host,
                                               const std::string& a_partition, bool a_wait)
{
    return Resolve(PathPM(a_host, a_partition), a_wait);
}
