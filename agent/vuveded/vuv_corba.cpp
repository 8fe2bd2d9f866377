/*
 * Runs the daemon's CORBA broker from configuration to naming entry. Init reads services.cfg,
 * turns it and the environment into broker options, starts the ORB and fetches the root POA and
 * the naming context. Registration, ActivatePOA and Run build on that and need Init first. The
 * settings are kept in the object Init is called on, while the ORB, POA and naming context are
 * kept in the singleton.
 */
#include "vuv_corba.h"

#include "vuv_access.h"

#include "oda_paths.h"
#include "vuv_log.h"
#include "vuv_system.h"
#include "zyn_endpoint.h"
#include "zyn_services.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <thread>

namespace
{
// An unset variable and an empty one give the same result, so callers test only for empty.
std::string Env(const char* a_name)
{
    const char* v = std::getenv(a_name);
    return v ? v : "";
}

// Takes a whole positive decimal number below 0x7FFFFFFF; anything else, such as "0" or "5000ms",
// gives the default. Zero must not pass, because omniORB reads a time-out of 0 as no limit.
unsigned EnvMs(const char* a_name, unsigned a_default)
{
    const std::string v = Env(a_name);
    if (v.empty())
        return a_default;
    char* end = nullptr;
    const unsigned long n = std::strtoul(v.c_str(), &end, 10);
    return end && *end == '\0' && n > 0 && n < 0x7FFFFFFF ? unsigned(n) : a_default;
}

// Builds the name from the first a_count pieces, so that one split path serves for each parent
// context and for the full name. The kind is always empty and has to be, since naming compares id
// and kind together.
CosNaming::Name NameOf(const std::vector<std::string>& a_pieces, std::size_t a_count)
{
    CosNaming::Name name;
    name.length(CORBA::ULong(a_count));
    for (std::size_t i = 0; i < a_count; ++i)
    {
        name[CORBA::ULong(i)].id = CORBA::string_dup(a_pieces[i].c_str());
        name[CORBA::ULong(i)].kind = CORBA::string_dup("");
    }
    return name;
}
} // namespace

corba::~corba()
{
    Destroy();
}

// May be called repeatedly: the reference becomes nil even if destroy() throws, and the next call
// then does nothing. The destructor comes here too, so no exception from the broker may get out.
void corba::Destroy()
{
    if (!CORBA::is_nil(m_orb))
    {
        VUV_DBG(dbg_EXTAPI, "Destroying ORB.");
        try
        {
            m_orb->destroy();
        }
        catch (...)
        {
            // The process is ending.
        }
        VUV_DBG(dbg_EXTAPI, "ORB destroyed.");
        m_orb = CORBA::ORB::_nil();
    }
    else
        VUV_DBG(dbg_NORM, "ORB not initialized, no need to destroy.");
}

corba& corba::Singleton()
{
    static corba s_instance;
    return s_instance;
}

std::string corba::ServicesPath()
{
    return oda_Path("/etc/opt/tlx/services.cfg");
}

// Fills the settings from the text; when a key appears twice, the later line usually wins. The
// daemon's own TLS key is the exception described below.
void corba::ParseServicesText(const std::string& a_text)
{
    const zyn_Services cfg = zyn_ParseServices(a_text, ServicesPath());
    m_servicesWarnings = cfg.warnings;
    for (const zyn_ServicesEntry& e : cfg.entries)
    {
        // A value longer than the host fields hold sets nothing.
        if (e.value.size() > 207)
        {
            m_servicesWarnings.push_back(ServicesPath() + " line " + std::to_string(e.line) +
                                         ": the value of \"" + e.key +
                                         "\" is longer than 207 characters; the line is ignored");
            continue;
        }
        // A non-empty vuveded_tls_key_file beats tls_key_file in either order: coming later it
        // overwrites the common key, coming first it makes the common key be ignored.
        if (e.key == "hostname")
            m_hostName = e.value;
        else if (e.key == "server")
            m_serverHost = e.value;
        else if (e.key == "masterserver")
            m_masterHost = e.value;
        else if (e.key == "endpoint")
            m_endPoint = e.value;
        else if (e.key == "vuveded_port")
            m_port = e.value;
        else if (e.key == "tls_ca_file")
            m_tlsCA = e.value;
        else if (e.key == "tls_key_file" && m_ownTlsKey.empty())
            m_tlsKey = e.value;
        else if (e.key == "vuveded_tls_key_file")
            m_tlsKey = m_ownTlsKey = e.value;
        else if (e.key == "tls_verify")
            m_tlsVerify = e.value;
    }
    // Done after the loop, so the order of the hostname and masterserver lines does not matter.
    if (m_masterHost.empty())
        m_masterHost = m_hostName;
}

void corba::ParseServices()
{
    std::string text;
    // A file that cannot be read is treated as an empty one, so the warnings are still replaced
    // and the master host default still applies.
    if (oda_ReadFile(ServicesPath(), text))
        ParseServicesText(text);
    else
        ParseServicesText("");
    for (const std::string& w : m_servicesWarnings)
    {
        WriteEvent(evt_WARNING, w);
        std::cerr << "WARNING: " << w << std::endl;
    }
}

std::vector<std::pair<std::string, std::string>> corba::OrbOptions() const
{
    std::vector<std::pair<std::string, std::string>> o;
    const std::string naming = Env("TLX_NAMING");
    // On TLS the naming service of the master host is reached on SSL as well.
    const std::string iiop = TLS() ? "ssliop:" : "iiop:";
    // TLX_NAMING replaces the whole reference. Without it, a master host srv1 gives
    // "NameService=corbaname:iiop:srv1:2809", or ssliop in place of iiop on TLS.
    o.emplace_back("InitRef", naming.empty()
                                  ? "NameService=corbaname:" + iiop + m_masterHost + ":2809"
                                  : "NameService=" + naming);
    o.emplace_back("DefaultInitRef", "corbaloc:" + iiop + m_masterHost + ":2809");
    o.emplace_back("maxGIOPConnectionPerServer", "64");
    // Loopback unless the environment or services.cfg says where to listen.
    std::string endpoint = Env("TLX_ORB_ENDPOINT");
    // The environment wins over services.cfg as a whole: when it gives an endpoint, vuveded_port
    // is not applied either.
    if (endpoint.empty())
    {
        endpoint = m_endPoint.empty() ? "giop:tcp:127.0.0.1:" : m_endPoint;
        // "vuveded_port" is the daemon's own port on that address.
        if (!m_port.empty())
        {
            const std::string own = zyn_EndPointOnPort(endpoint, zyn_PortSetting(m_port, 0));
            // An empty result means that no usable port came out. Start-up stops here, as the
            // daemon would otherwise listen somewhere other than configured.
            if (own.empty())
                throw std::runtime_error("services.cfg: vuveded_port = " + m_port +
                                         " gives no TCP port on endpoint " + endpoint);
            endpoint = own;
        }
    }
    // Must come between settling the endpoint and adding it to the options, because on TLS the
    // call rewrites the endpoint to its SSL form.
    const auto tls = vuv_TLSOptions(m_tlsCA, m_tlsKey, m_tlsVerify, endpoint);
    o.emplace_back("endPoint", endpoint);
    o.insert(o.end(), tls.begin(), tls.end());
    return o;
}

void corba::Init(bool a_waitNamingSvc, bool, int a_argc, char** a_argv)
{
    VUV_TRACKER("Init");
    ParseServices();
    const auto opts = OrbOptions();
    // ORB_init finds the end of the table by a null row. All rows start null and at most 15 are
    // filled, so the last one remains the end mark. The rows point into the strings of opts, which
    // must therefore live until ORB_init has returned.
    const char* table[16][2] = {};
    for (std::size_t i = 0; i < opts.size() && i < 15; ++i)
    {
        table[i][0] = opts[i].first.c_str();
        table[i][1] = opts[i].second.c_str();
        if (opts[i].first == "endPoint" && !TLS() && !ipc_IsLoopbackEndPoint(opts[i].second))
            WriteEvent(evt_WARNING, "The broker listens on " + vuv_Esc(opts[i].second) +
                                        " beyond loopback without TLS: every host that reaches "
                                        "it may call. See \"Who may call\" in the README.");
    }
    // The caller's role is checked from the first request on.
    vuv_SetAccess(TLS());
    // ORB_init removes the arguments it recognises and changes the count, so it gets a copy of the
    // count; the caller's argument array itself is rearranged.
    int argc = a_argc;
    static char* s_noArgs[] = {nullptr};
    char** argv = a_argv ? a_argv : s_noArgs;
    corba& s = Singleton();
    s.m_orb = CORBA::ORB_init(argc, argv, "omniORB4", table);
    vuv_InstallAccess();
    // In milliseconds: without the variable a call may take two minutes.
    omniORB::setClientCallTimeout(EnvMs("TLX_CORBA_CALL_TIMEOUT", 120000));

    VUV_DBG(dbg_EXTAPI, "Obtaining reference to RootPOA.");
    CORBA::Object_var poaObj = s.m_orb->resolve_initial_references("RootPOA");
    s.m_poa = PortableServer::POA::_narrow(poaObj);

    VUV_DBG(dbg_EXTAPI, "Getting reference to NameService.");
    // Start of the wait for the naming service, which at boot may come up later than this daemon.
    const std::time_t start = std::time(nullptr);
    for (;;)
    {
        try
        {
            CORBA::Object_var ns = s.m_orb->resolve_initial_references("NameService");
            CosNaming::NamingContext_var ctx = CosNaming::NamingContext::_narrow(ns);
            // The reference may be one the broker has not asked yet: make it answer now.
            if (!CORBA::is_nil(ctx) && ctx->_non_existent())
                throw CORBA::OBJECT_NOT_EXIST();
            // _retn() passes ownership on, so ctx does not release the context when it leaves the
            // block.
            s.m_rootContext = ctx._retn();
            break;
        }
        catch (const CORBA::ORB::InvalidName&)
        {
            // Without a configured naming service Init still succeeds, with no root context; a
            // later Register then throws.
            return;
        }
        catch (const CORBA::SystemException& e)
        {
            // These three are what a naming service that is not yet up, or has just restarted, can
            // cause. Other system exceptions would not go away by waiting.
            const bool retryable = dynamic_cast<const CORBA::TRANSIENT*>(&e) ||
                                   dynamic_cast<const CORBA::COMM_FAILURE*>(&e) ||
                                   dynamic_cast<const CORBA::OBJECT_NOT_EXIST*>(&e);
            // The limit is tested only after a failed attempt, so one slow attempt can carry the
            // total wait beyond 30 seconds.
            if (!retryable || !a_waitNamingSvc || std::time(nullptr) - start > 30)
                throw;
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }
}

// The root POA's manager starts in the holding state, where requests queue up. They are served
// only after this call.
void corba::ActivatePOA()
{
    VUV_TRACKER("ActivatePOA");
    corba& s = Singleton();
    if (CORBA::is_nil(s.m_poa))
        throw std::runtime_error("The root POA is not available");
    PortableServer::POAManager_var mgr = s.m_poa->the_POAManager();
    mgr->activate();
}

// Lower case makes the entry independent of how the host is spelt, and "." becomes "@": "Srv1.Lab"
// gives "srv1@lab". The cast is needed because tolower is undefined for negative char values.
std::string corba::MangledHostName(const std::string& a_hostName)
{
    std::string h = a_hostName;
    for (char& c : h)
    {
        c = char(std::tolower(static_cast<unsigned char>(c)));
        if (c == '.')
            c = '@';
    }
    return h;
}

// For host "Srv1.Lab" and library "lib1" the result is "TLX/mgr/srv1@lab/lif_lib1", four
// components once Register splits it.
std::string corba::GetLIF_NSEntry(const std::string& a_serverHost, const std::string& a_libName)
{
    const std::string entry = std::string("TLX") + "/" + "mgr" + "/" +
                              MangledHostName(a_serverHost) + "/" + "lif" + "_" + a_libName;
    VUV_DBG(dbg_NORM, vuv_Esc(entry));
    return entry;
}

void corba::RegisterLIF(CORBA::Object_ptr a_objref, const std::string& a_libName)
{
    VUV_TRACKER("RegisterLIF");
    // The library name is one naming component: a "/" would make contexts of its own.
    if (!vuv_IsNamePart(a_libName))
        throw std::runtime_error("Invalid library name for the naming entry");
    Singleton().Register(a_objref, GetLIF_NSEntry(m_hostName, a_libName));
}

// Works in three steps: create the parent contexts, make sure that no live daemon holds the name,
// then bind. A dead entry left by an earlier run is replaced.
void corba::Register(CORBA::Object_ptr a_objref, const std::string& a_objectName)
{
    VUV_TRACKER("Register");
    if (CORBA::is_nil(m_orb))
        throw std::runtime_error("The broker is not initialised");
    if (CORBA::is_nil(m_rootContext))
        throw std::runtime_error("No naming service");
    std::string path = a_objectName;
    if (!path.empty() && path[0] == '/')
        path.erase(0, 1);
    std::vector<std::string> pieces;
    std::size_t pos = 0;
    for (;;)
    {
        const std::size_t slash = path.find('/', pos);
        pieces.push_back(
            path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos));
        if (slash == std::string::npos)
            break;
        pos = slash + 1;
    }
    // Goes from the shortest prefix to the longest, since a context can be created only inside an
    // existing one. Four pieces give three contexts, and the last piece is left for the object
    // itself.
    for (std::size_t i = 1; i < pieces.size(); ++i)
    {
        const CosNaming::Name name = NameOf(pieces, i);
        try
        {
            CosNaming::NamingContext_var ctx = m_rootContext->bind_new_context(name);
        }
        catch (const CosNaming::NamingContext::AlreadyBound&)
        {
            CORBA::Object_var o = m_rootContext->resolve(name);
            CosNaming::NamingContext_var ctx = CosNaming::NamingContext::_narrow(o);
            // An existing context is simply used. A nil result means that the name belongs to some
            // other object, under which nothing can be bound, so the exception goes on.
            if (CORBA::is_nil(ctx))
                throw;
        }
    }
    const CosNaming::Name full = NameOf(pieces, pieces.size());
    bool live = false;
    try
    {
        CORBA::Object_var existing = m_rootContext->resolve(full);
        live = IsValidRef(existing);
    }
    catch (...)
    {
        // Missing, dead or unreadable: the registration goes on.
    }
    if (live)
    {
        WriteEvent(evt_ERROR, "Another live daemon is registered as " + vuv_Esc(a_objectName));
        throw std::runtime_error("A live daemon is registered under " + a_objectName);
    }
    try
    {
        m_rootContext->bind(full, a_objref);
    }
    catch (const CosNaming::NamingContext::AlreadyBound&)
    {
        // Reached when the name is taken by an entry that did not answer the probe; rebind puts
        // the new reference in its place.
        m_rootContext->rebind(full, a_objref);
    }
}

// Blocks the calling thread until the ORB is shut down.
void corba::Run()
{
    VUV_TRACKER("Run");
    Singleton().m_orb->run();
}

// Asks the object itself, as a reference can outlive its process. Every failure counts as not
// live, including no answer within the probe time-out of 5000 ms by default.
bool corba::IsValidRef(CORBA::Object_ptr a_objref)
{
    if (CORBA::is_nil(a_objref))
        return false;
    try
    {
        // A private copy of the reference carries the short probe time-out.
        CORBA::ORB_var orb = CORBA::ORB::_duplicate(Singleton().m_orb);
        // Going through the string form yields a separate reference, so the short time-out set on
        // it does not touch later calls through a_objref.
        CORBA::String_var ior = orb->object_to_string(a_objref);
        CORBA::Object_var probe = orb->string_to_object(ior);
        omniORB::setClientCallTimeout(probe, EnvMs("TLX_CORBA_PROBE_TIMEOUT", 5000));
        return !probe->_non_existent();
    }
    catch (...)
    {
        return false;
    }
}
