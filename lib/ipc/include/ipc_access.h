#pragma once
// Who calls: the peer of the connection a request came on (its address and, on TLS, the role its
// certificate names), the process's table of which callers may call which operations, checked
// for every request in one interceptor, and the host checks that look at the connection's peer.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zyn_errorcode.h"

// The error code of a refused caller (kind 3, zyn_Error).
constexpr int ipc_c_accessRefused = ie_PRECONDITION;

// Roles a certificate names (in the subject's organizationalUnitName), as bits.
enum ipc_Role_e : uint32_t
{
    ipc_ROLE_RM = 1u << 0,      // "tlx-rm"
    ipc_ROLE_BEA = 1u << 1,     // "tlx-bea"
    ipc_ROLE_VUVEDED = 1u << 2, // "tlx-vuveded"
    ipc_ROLE_JOB = 1u << 3,     // "job"
    ipc_ROLE_MGR = 1u << 4,     // "management"
    ipc_ROLE_PM = 1u << 5,      // "partition-manager"
    ipc_ROLE_FSC = 1u << 6,     // "file-system-catalogue"
    ipc_ROLE_LA = 1u << 7,      // "library-agent"
    ipc_ROLE_SVC = 1u << 8,     // "service"
    ipc_ROLE_CLOUD = 1u << 9,   // "cloud-agent"
    ipc_ROLE_UIMS = 1u << 10,   // "user-messages"
    ipc_ROLE_NAMING = 1u << 11, // "naming"
    ipc_ROLE_ALL = (1u << 12) - 1
};

// The role's text in a certificate; "" for anything but one role bit.
const char* ipc_RoleName(uint32_t a_role);
// The role bit of a certificate's text; 0 when it names none.
uint32_t ipc_RoleByName(const std::string& a_name);

enum ipc_AccessFlag_e : uint32_t
{
    // Reveals or changes keys and passwords: without TLS only callers on this host or on a host
    // of the "key_hosts" setting may call it.
    ipc_ACC_KEYS = 1u << 0
};

// One row of a daemon's table: the operation, the roles that may call it on TLS, the flags.
struct ipc_AccessRule
{
    const char* op;
    uint32_t roles;
    uint32_t flags;
};

// The caller of the request a broker thread serves.
struct ipc_Caller
{
    bool remote = false; // false: no request from another process (a call inside the process)
    std::string address; // the connection's peer as the broker names it ("giop:tcp:1.2.3.4:5")
    std::string ip;      // the peer's numeric address; "" when not known
    std::string role;    // the role its certificate names; "" without TLS
    bool tls = false;    // the connection is TLS with a verified certificate
};

class ipc_Access
{
public:
    // The process's table (each daemon's own, before its broker serves); operations not in it
    // may be called by every role of the system.
    static void SetRules(const std::vector<ipc_AccessRule>& a_rules);
    // Whether the brokers run on TLS (Init sets it from the host's settings).
    static void SetTLS(bool a_on);
    static bool TLS();
    // "" when a_caller may call a_op, else the refusal's text naming the role and the operation.
    static std::string Check(const std::string& a_op, const ipc_Caller& a_caller);
    // Adds the request interceptors to the process's broker (Init calls it).
    static void Install();
};

// Where refusals are written: by default the event log of lib/cmn (category "access"); a daemon
// with an event log of its own names its writer before its broker serves.
using ipc_AccessEventSink = void (*)(const std::string& a_text);
void ipc_SetAccessEventSink(ipc_AccessEventSink a_sink);
void ipc_WriteAccessEvent(const std::string& a_text);

// The caller of the request this thread serves (remote false outside a remote request).
ipc_Caller ipc_CurrentCaller();
// The caller of the upcall this thread runs, for a scope (the request interceptor; tests).
class ipc_CallerScope
{
public:
    explicit ipc_CallerScope(ipc_Caller a_caller);
    ~ipc_CallerScope();
    ipc_CallerScope(const ipc_CallerScope&) = delete;
    ipc_CallerScope& operator=(const ipc_CallerScope&) = delete;

private:
    ipc_Caller m_old;
};

// The peer address of the last request this thread sent to another process ("" when none was
// sent since ipc_ForgetLastCallPeer(), e.g. a call to a servant of this process).
std::string ipc_LastCallPeer();
void ipc_ForgetLastCallPeer();

// Every address a_host stands for is one of this host's (loopback, an interface's).
bool ipc_HostIsLocal(const std::string& a_host);
// a_ip (numeric) is one of the addresses a_host stands for; for this host's own names also
// loopback and the interface addresses.
bool ipc_AddressOfHost(const std::string& a_ip, const std::string& a_host);
// The numeric host part of a broker address ("giop:tcp:10.0.0.2:4000", "giop:ssl:[::1]:4000").
std::string ipc_AddressHost(const std::string& a_address);
// Only this host reaches the endpoint: loopback or a local socket.
bool ipc_IsLoopbackEndPoint(const std::string& a_endpoint);

// The "key_hosts" setting of the host's services.cfg: hosts besides this one whose callers may
// call the operations flagged ipc_ACC_KEYS without TLS (comma-separated names or addresses).
std::vector<std::string> ipc_KeyHosts();
