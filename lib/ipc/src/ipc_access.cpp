/*
 * Decides whether the caller of an incoming request may run the operation, before the servant is
 * entered. OnRequest notes the peer's address and, with TLS, its certificate role for the thread;
 * OnUpcall takes that note on the same thread, asks ipc_Access::Check, and either throws or runs
 * the servant with the caller readable through ipc_CurrentCaller. The rules sit in one table under
 * a mutex, while the TLS switch and the event sink are atomics. The address functions serve the
 * check without TLS, where the peer's host stands in for a role.
 */
#include "ipc_access.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <omniORB4/CORBA.h>
#include <omniORB4/callDescriptor.h>
#include <omniORB4/omniInterceptors.h>
#include <omniORB4/omniORB.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "cmn.h"
#include "i_types.h"
#include "ipc_corba.h"
#include "ipc_security.h"

namespace
{

// A name's position is its role's bit: "tlx-rm" at index 0 is 1, "job" at index 3 is 8, "naming"
// at index 11 is 2048. The order must match the role masks in the rules; a name inserted in the
// middle would shift the meaning of those after it.
const char* const c_roleNames[] = {
    "tlx-rm",     "tlx-bea",           "tlx-vuveded",           "job",
    "management", "partition-manager", "file-system-catalogue", "library-agent",
    "service",    "cloud-agent",       "user-messages",         "naming"};
constexpr size_t c_roleCount = sizeof(c_roleNames) / sizeof(c_roleNames[0]);

// The mutex guards the map, which broker threads read while SetRules may be replacing it.
struct Table
{
    std::mutex mutex;
    std::map<std::string, ipc_AccessRule> rules;
};

Table& T()
{
    static Table* t = new Table; // outlives every broker thread at exit
    return *t;
}

std::atomic<bool> s_tls{false};
std::atomic<ipc_AccessEventSink> s_sink{nullptr};

// Interfaces whose operations declare no user exception: a refusal there is NO_PERMISSION, as
// i_ZynException would reach the caller only as UNKNOWN, without its text.
const char* const c_noUserException[] = {"IDL:tlx/i_libsdkinterface:1.0"};

// Compares the servant's most derived interface exactly, so an interface that inherits from a
// listed one needs its own entry. A null servant counts as declaring the exception.
bool DeclaresNoUserException(omniServant* a_servant)
{
    const char* id = a_servant != nullptr ? a_servant->_mostDerivedRepoId() : nullptr;
    for (const char* n : c_noUserException)
    {
        if (id != nullptr && std::strcmp(id, n) == 0)
        {
            return true;
        }
    }
    return false;
}

// The peer the request interceptor saw on this thread, for the upcall that follows it.
thread_local ipc_Caller t_pending;
// Each upcall clears this flag, so one request's note cannot be taken for the peer of a later one.
thread_local bool t_hasPending = false;
// The caller of the upcall this thread runs.
thread_local ipc_Caller t_current;

bool IsLoopback(const sockaddr* a_a)
{
    if (a_a->sa_family == AF_INET)
    {
        return (ntohl(reinterpret_cast<const sockaddr_in*>(a_a)->sin_addr.s_addr) >> 24) == 127;
    }
    return a_a->sa_family == AF_INET6 &&
           IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(a_a)->sin6_addr);
}

// Ports are ignored, as a peer calls from an arbitrary one. Addresses of different families never
// match, which is why mapped IPv4 texts go through Unmapped first.
bool SameAddress(const sockaddr* a_a, const sockaddr* a_b)
{
    if (a_a->sa_family != a_b->sa_family)
    {
        return false;
    }
    if (a_a->sa_family == AF_INET)
    {
        return reinterpret_cast<const sockaddr_in*>(a_a)->sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in*>(a_b)->sin_addr.s_addr;
    }
    return a_a->sa_family == AF_INET6 &&
           std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a_a)->sin6_addr,
                       &reinterpret_cast<const sockaddr_in6*>(a_b)->sin6_addr,
                       sizeof(in6_addr)) == 0;
}

// The addresses of this host's interfaces, loopback included.
std::vector<sockaddr_storage> LocalAddresses()
{
    std::vector<sockaddr_storage> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
    {
        // With an empty list, IsLocal still recognises loopback addresses.
        return out;
    }
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next)
    {
        // An interface without an address has a null ifa_addr, and other families such as
        // link-layer entries cannot be compared here.
        if (i->ifa_addr == nullptr ||
            (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6))
        {
            continue;
        }
        sockaddr_storage s{};
        // Copies just the family's own size, since the source may be smaller than a
        // sockaddr_storage.
        std::memcpy(&s, i->ifa_addr,
                    i->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
        out.push_back(s);
    }
    freeifaddrs(list);
    return out;
}

bool IsLocal(const sockaddr* a_a, const std::vector<sockaddr_storage>& a_local)
{
    if (IsLoopback(a_a))
    {
        return true;
    }
    for (const sockaddr_storage& l : a_local)
    {
        if (SameAddress(a_a, reinterpret_cast<const sockaddr*>(&l)))
        {
            return true;
        }
    }
    return false;
}

// The addresses a host text stands for; empty when it resolves to none.
std::vector<sockaddr_storage> Resolve(const std::string& a_host, bool a_numericOnly)
{
    std::vector<sockaddr_storage> out;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICHOST accepts only a literal address, so checking a peer's IP never waits for a
    // name lookup.
    hints.ai_flags = a_numericOnly ? AI_NUMERICHOST : 0;
    addrinfo* res = nullptr;
    if (a_host.empty() || getaddrinfo(a_host.c_str(), nullptr, &hints, &res) != 0)
    {
        return out;
    }
    for (addrinfo* r = res; r != nullptr; r = r->ai_next)
    {
        sockaddr_storage s{};
        std::memcpy(&s, r->ai_addr, std::min<size_t>(r->ai_addrlen, sizeof(s)));
        out.push_back(s);
    }
    freeaddrinfo(res);
    return out;
}

// An IPv4 address mapped into IPv6 ("::ffff:10.0.0.2") compares as the IPv4 address.
std::string Unmapped(const std::string& a_ip)
{
    const std::string prefix = "::ffff:";
    // The dot is required, so only the dotted form is shortened; "::ffff:a00:2" stays as it is.
    if (a_ip.size() > prefix.size() && a_ip.compare(0, prefix.size(), prefix) == 0 &&
        a_ip.find('.') != std::string::npos)
    {
        return a_ip.substr(prefix.size());
    }
    return a_ip;
}

bool IsOwnName(const std::string& a_host)
{
    if (a_host == "localhost" || a_host == g_cmn.si.hostName)
    {
        return true;
    }
    // One byte is held back from gethostname, so a truncated name still ends in a null.
    char name[256] = {};
    return ::gethostname(name, sizeof(name) - 1) == 0 && a_host == name;
}

bool IpIsLocal(const std::string& a_ip)
{
    const std::vector<sockaddr_storage> a = Resolve(Unmapped(a_ip), true);
    if (a.empty())
    {
        return false;
    }
    const std::vector<sockaddr_storage> local = LocalAddresses();
    // A literal address resolves to one address, so the first entry is enough.
    return IsLocal(reinterpret_cast<const sockaddr*>(&a[0]), local);
}

CORBA::Boolean OnRequest(omni::omniInterceptors::serverReceiveRequest_T::info_T& a_info)
{
    ipc_Caller c;
    c.remote = true;
    const char* peer = a_info.peeraddress();
    c.address = peer ? peer : "";
    c.ip = ipc_AddressHost(c.address);
    if (s_tls)
    {
        c.role = ipc_PeerRole(a_info.peerdetails(), c.tls);
    }
    t_pending = std::move(c);
    t_hasPending = true;
    // True lets the request go on; the decision falls in OnUpcall, where the refusal can be raised
    // as the exception the interface declares.
    return true;
}

void OnUpcall(omniCallDescriptor* a_cd, omniServant* a_servant)
{
    static const log_FunctionID s_fnID_("OnUpcall", "ipc_Access", __FILE__, __LINE__);
    ipc_Caller c;
    if (a_cd->is_upcall())
    {
        // A request from another process; a peer the interceptor did not see stays unknown.
        c.remote = true;
        if (t_hasPending)
        {
            c = std::move(t_pending);
        }
    }
    t_hasPending = false;
    t_pending = ipc_Caller();
    const std::string refusal = a_cd->op() ? ipc_Access::Check(a_cd->op(), c) : std::string();
    if (!refusal.empty())
    {
        log_DBG_m(dbg_LOW, refusal);
        ipc_WriteAccessEvent(refusal);
        if (DeclaresNoUserException(a_servant))
        {
            throw CORBA::NO_PERMISSION(0, CORBA::COMPLETED_NO);
        }
        throw tlx::i_ZynException(tlx::et_ZYN_ERROR, ipc_c_accessRefused, refusal.c_str(), "", 0);
    }
    // The scope must span the call below, so that the servant sees this caller. If the servant
    // causes a nested upcall on this thread, the outer caller is back when that one ends.
    ipc_CallerScope scope(std::move(c));
    // Passes the call on towards the servant; without this line the operation would not run.
    a_cd->interceptedCall(a_servant);
}

} // namespace

// Takes exactly one bit: 8 gives "job", while a mask of several roles such as 9 gives "".
const char* ipc_RoleName(uint32_t a_role)
{
    for (size_t i = 0; i < c_roleCount; ++i)
    {
        if (a_role == (1u << i))
        {
            return c_roleNames[i];
        }
    }
    return "";
}

uint32_t ipc_RoleByName(const std::string& a_name)
{
    for (size_t i = 0; i < c_roleCount; ++i)
    {
        if (a_name == c_roleNames[i])
        {
            return 1u << i;
        }
    }
    // No role has the value 0, so Check can read it as "no system role".
    return 0;
}

// Replaces the whole table under one lock, so no request sees it half filled. When an operation is
// listed twice, the later rule wins.
void ipc_Access::SetRules(const std::vector<ipc_AccessRule>& a_rules)
{
    std::lock_guard<std::mutex> l(T().mutex);
    T().rules.clear();
    for (const ipc_AccessRule& r : a_rules)
    {
        T().rules[r.op] = r;
    }
}

void ipc_Access::SetTLS(bool a_on)
{
    s_tls = a_on;
}

bool ipc_Access::TLS()
{
    return s_tls;
}

// Returns "" when the call is allowed, otherwise the reason, which OnUpcall uses as both event
// text and exception text. Calls from within the process pass at once.
std::string ipc_Access::Check(const std::string& a_op, const ipc_Caller& a_caller)
{
    if (!a_caller.remote)
    {
        return "";
    }
    // This stands for an operation without a rule: with TLS any system role may call it, and
    // without TLS no key restriction applies.
    ipc_AccessRule rule{nullptr, ipc_ROLE_ALL, 0};
    {
        std::lock_guard<std::mutex> l(T().mutex);
        const auto r = T().rules.find(a_op);
        if (r != T().rules.end())
        {
            // The rule is copied so that the lock is released before the host lookups below, which
            // can take long.
            rule = r->second;
        }
    }
    const std::string from =
        " from " + (a_caller.address.empty() ? std::string("an unknown peer") : a_caller.address);
    if (s_tls)
    {
        // A role counts only when the certificate's chain was verified; otherwise it is treated
        // like an unknown name.
        const uint32_t role = a_caller.tls ? ipc_RoleByName(a_caller.role) : 0;
        if (role == 0)
        {
            return "A caller without a certificate of a system role (\"" + a_caller.role +
                   "\") may not call " + a_op + from + ".";
        }
        // With roles 9 ("tlx-rm" and "job"), a "job" caller gives 9 & 8 = 8 and passes, while
        // "tlx-bea" gives 9 & 2 = 0 and is refused.
        if ((rule.roles & role) == 0)
        {
            return "The role " + a_caller.role + " may not call " + a_op + from + ".";
        }
        return "";
    }
    // Without TLS there is no role to test, so only rules flagged ipc_ACC_KEYS go on to look at
    // the address.
    if ((rule.flags & ipc_ACC_KEYS) == 0)
    {
        return "";
    }
    if (!a_caller.ip.empty() && IpIsLocal(a_caller.ip))
    {
        return "";
    }
    for (const std::string& h : ipc_KeyHosts())
    {
        if (!a_caller.ip.empty() && ipc_AddressOfHost(a_caller.ip, h))
        {
            return "";
        }
    }
    return "A caller without TLS that is not on this host or on a host of key_hosts may not call " +
           a_op + from + ".";
}

void ipc_Access::Install()
{
    // At every Init: a broker made anew after one was destroyed gets them again, and remove
    // before add keeps them from running twice.
    static std::mutex s_mutex;
    // Keeps two concurrent calls from interleaving their removes and adds, which could register a
    // function twice.
    std::lock_guard<std::mutex> l(s_mutex);
    omni::omniInterceptors* i = omniORB::getInterceptors();
    i->serverReceiveRequest.remove(OnRequest);
    i->invokeLocalCall.remove(OnUpcall);
    i->serverReceiveRequest.add(OnRequest);
    i->invokeLocalCall.add(OnUpcall);
    ipc_InstallClientChecks(i);
}

void ipc_SetAccessEventSink(ipc_AccessEventSink a_sink)
{
    s_sink = a_sink;
}

void ipc_WriteAccessEvent(const std::string& a_text)
{
    // Reads the sink once, so the pointer tested is the one called even if another thread replaces
    // it meanwhile.
    const ipc_AccessEventSink sink = s_sink;
    if (sink != nullptr)
    {
        sink(a_text);
        return;
    }
    log_WriteEvent(evt_ERROR, a_text, "access");
}

ipc_Caller ipc_CurrentCaller()
{
    return t_current;
}

// Saves the thread's previous caller for the destructor to restore, so scopes must end in reverse
// order on the thread that made them.
ipc_CallerScope::ipc_CallerScope(ipc_Caller a_caller) : m_old(std::move(t_current))
{
    t_current = std::move(a_caller);
}

ipc_CallerScope::~ipc_CallerScope()
{
    t_current = std::move(m_old);
}

// Demands that every address of the host is local: a name that resolves to one local and one
// foreign address is not, and neither is one that cannot be resolved.
bool ipc_HostIsLocal(const std::string& a_host)
{
    const std::vector<sockaddr_storage> all = Resolve(a_host, false);
    if (all.empty())
    {
        return false;
    }
    const std::vector<sockaddr_storage> local = LocalAddresses();
    for (const sockaddr_storage& a : all)
    {
        if (!IsLocal(reinterpret_cast<const sockaddr*>(&a), local))
        {
            return false;
        }
    }
    return true;
}

bool ipc_AddressOfHost(const std::string& a_ip, const std::string& a_host)
{
    const std::vector<sockaddr_storage> ip = Resolve(Unmapped(a_ip), true);
    if (ip.empty())
    {
        return false;
    }
    const sockaddr* peer = reinterpret_cast<const sockaddr*>(&ip[0]);
    if (IsOwnName(a_host) && IsLocal(peer, LocalAddresses()))
    {
        return true;
    }
    // One matching address is enough here, unlike in ipc_HostIsLocal.
    for (const sockaddr_storage& a : Resolve(a_host, false))
    {
        if (SameAddress(peer, reinterpret_cast<const sockaddr*>(&a)))
        {
            return true;
        }
    }
    return false;
}

bool ipc_IsLoopbackEndPoint(const std::string& a_endpoint)
{
    const std::string host = ipc_AddressHost(a_endpoint);
    // A Unix socket has no host part, so its ten-character prefix is tested on the endpoint
    // itself.
    return a_endpoint.compare(0, 10, "giop:unix:") == 0 || host.compare(0, 4, "127.") == 0 ||
           host == "::1" || host == "localhost";
}

std::string ipc_AddressHost(const std::string& a_address)
{
    // giop:<transport>:<host>:<port>; an IPv6 host stands in brackets.
    size_t start = a_address.find(':');
    start = start == std::string::npos ? start : a_address.find(':', start + 1);
    if (start == std::string::npos)
    {
        return "";
    }
    const std::string rest = a_address.substr(start + 1);
    if (!rest.empty() && rest[0] == '[')
    {
        const size_t close = rest.find(']');
        return close == std::string::npos ? "" : Unmapped(rest.substr(1, close - 1));
    }
    const size_t colon = rest.rfind(':');
    return colon == std::string::npos ? "" : rest.substr(0, colon);
}

std::vector<std::string> ipc_KeyHosts()
{
    std::vector<std::string> out;
    const std::string v = ipc_ServicesSetting("key_hosts");
    size_t start = 0;
    // The bound includes v.size(), where the last round finds no comma and start then moves past
    // the end. "a,,b," gives "a" and "b"; an absent setting gives an empty list.
    while (start <= v.size())
    {
        size_t end = v.find(',', start);
        if (end == std::string::npos)
        {
            end = v.size();
        }
        if (end > start)
        {
            out.push_back(v.substr(start, end - start));
        }
        start = end + 1;
    }
    return out;
}
