#include "ipc_security.h"

#include <omniORB4/CORBA.h>
#include <omniORB4/callDescriptor.h>
#include <omniORB4/omniInterceptors.h>
#include <omniORB4/sslContext.h>
#include <openssl/x509.h>

// The request's call descriptor (its target's interface) is reached through omniORB's GIOP_C.
#include <omniORB4/internal/giopRope.h>
#include <omniORB4/internal/giopStrand.h>
#include <omniORB4/internal/giopStream.h>

#include <omniORB4/internal/GIOP_C.h>

#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

#include "cmn.h"
#include "ipc_access.h"
#include "zyn_services.h"

namespace
{

struct Secrets
{
    std::mutex mutex;
    std::map<std::string, uint32_t> calls;
};

Secrets& S()
{
    static Secrets* s = new Secrets; // outlives every broker thread at exit
    return *s;
}

void Readable(const std::string& a_file, const char* a_key)
{
    std::ifstream in(a_file);
    if (!in)
    {
        throw zyn_Error(ie_INVALID_ARG, std::string("services.cfg: ") + a_key + " = " + a_file +
                                            " cannot be read.");
    }
}

thread_local std::string t_lastPeer;

std::mutex s_keySettingMutex;
std::string s_keySetting; // the daemon's own key file setting

// On TLS a call to one of the system's interfaces goes only to a peer whose certificate names
// the role that serves it: a name bound to another process is not trusted for what it names.
struct ServerRole
{
    const char* repoId;
    uint32_t role;
};
const ServerRole c_serverRoles[] = {
    {"IDL:tlx/i_ResourceManager:1.0", ipc_ROLE_RM},
    {"IDL:tlx/i_RMAdmin:1.0", ipc_ROLE_RM},
    {"IDL:tlx/i_BackEndAgent:1.0", ipc_ROLE_BEA},
    {"IDL:tlx/i_libsdkinterface:1.0", ipc_ROLE_VUVEDED},
    {"IDL:tlx/i_Job:1.0", ipc_ROLE_JOB},
    {"IDL:tlx/i_ManagementInterface:1.0", ipc_ROLE_MGR},
    {"IDL:tlx/i_PartitionManager:1.0", ipc_ROLE_PM},
    {"IDL:tlx/i_FSC:1.0", ipc_ROLE_FSC},
    {"IDL:tlx/i_LibraryAgent:1.0", ipc_ROLE_LA},
    {"IDL:tlx/i_Service:1.0", ipc_ROLE_SVC},
    {"IDL:tlx/i_CloudAgent:1.0", ipc_ROLE_CLOUD},
    {"IDL:tlx/i_DataCloudAgent:1.0", ipc_ROLE_CLOUD},
    {"IDL:tlx/i_UIMessageServer:1.0", ipc_ROLE_UIMS},
    {"IDL:omg.org/CosNaming/NamingContext:1.0", ipc_ROLE_NAMING},
    {"IDL:omg.org/CosNaming/NamingContextExt:1.0", ipc_ROLE_NAMING},
};

// The role that serves the call's target; 0 when its interface is none of the table's.
uint32_t ServerRoleOf(omni::GIOP_C& a_giop)
{
    omniCallDescriptor* cd = a_giop.calldescriptor();
    omniObjRef* ref = cd != nullptr ? cd->objref() : nullptr;
    const char* repoId = ref != nullptr ? ref->_mostDerivedRepoId() : nullptr;
    for (const ServerRole& r : c_serverRoles)
    {
        if (repoId != nullptr && std::strcmp(repoId, r.repoId) == 0)
        {
            return r.role;
        }
    }
    return 0;
}

// Why the request may not go to the connection's peer; "" when it may. Written as an event.
std::string Refusal(omni::GIOP_C& a_giop, const std::string& a_address, void* a_details)
{
    omniCallDescriptor* cd = a_giop.calldescriptor();
    const char* op = cd != nullptr ? cd->op() : nullptr;
    uint32_t role = 0;
    {
        std::lock_guard<std::mutex> l(S().mutex);
        const auto c = op ? S().calls.find(op) : S().calls.end();
        if (c != S().calls.end())
        {
            role = c->second;
        }
    }
    if (role == 0 && ipc_Access::TLS())
    {
        role = ServerRoleOf(a_giop);
    }
    if (role == 0)
    {
        return "";
    }
    std::string why;
    if (ipc_Access::TLS())
    {
        bool verified = false;
        const std::string got = ipc_PeerRole(a_details, verified);
        if (!verified || ipc_RoleByName(got) != role)
        {
            why = "its certificate names the role \"" + got + "\", not " + ipc_RoleName(role);
        }
    }
    else
    {
        const std::string ip = ipc_AddressHost(a_address);
        if (ip.empty() || !ipc_HostIsLocal(ip))
        {
            why = "it is not on this host and there is no TLS";
        }
    }
    if (!why.empty())
    {
        why = std::string(op ? op : "A request") + " not sent to " + a_address + ": " + why + ".";
        ipc_WriteAccessEvent(why);
    }
    return why;
}

// A request on an open connection: its peer is known now, before any argument is sent. On a new
// connection the check runs when it opens (OnOpen).
CORBA::Boolean OnSend(omni::omniInterceptors::clientSendRequest_T::info_T& a_info)
{
    if (a_info.giop_c.strand().connection == nullptr)
    {
        t_lastPeer.clear();
        return true;
    }
    const char* peer = a_info.peeraddress();
    t_lastPeer = peer ? peer : "";
    if (!Refusal(a_info.giop_c, t_lastPeer, a_info.peerdetails()).empty())
    {
        throw CORBA::NO_PERMISSION(0, CORBA::COMPLETED_NO);
    }
    return true;
}

// A connection opened for a request: refused before the request goes out when its peer is not
// the one meant for it.
CORBA::Boolean OnOpen(omni::omniInterceptors::clientOpenConnection_T::info_T& a_info)
{
    const char* peer = a_info.peeraddress();
    t_lastPeer = peer ? peer : "";
    if (!Refusal(a_info.giop_c, t_lastPeer, a_info.peerdetails()).empty())
    {
        a_info.reject = 1;
        a_info.why = "the peer is not the one the request is meant for";
    }
    return true;
}

} // namespace

std::string ipc_LastCallPeer()
{
    return t_lastPeer;
}

void ipc_ForgetLastCallPeer()
{
    t_lastPeer.clear();
}

std::string ipc_ServicesSetting(const std::string& a_key)
{
    return zyn_ReadServices((g_cmn.dirs.etc + "services.cfg").Str()).Get(a_key);
}

void ipc_SetTLSKeySetting(const std::string& a_key)
{
    std::lock_guard<std::mutex> l(s_keySettingMutex);
    s_keySetting = a_key;
}

std::string ipc_TLSKeySetting()
{
    std::lock_guard<std::mutex> l(s_keySettingMutex);
    return s_keySetting;
}

ipc_TLSSettings ipc_ReadTLSSettings(const std::string& a_ownKey)
{
    ipc_TLSSettings t;
    t.caFile = ipc_ServicesSetting("tls_ca_file");
    t.keyFile = a_ownKey.empty() ? std::string() : ipc_ServicesSetting(a_ownKey);
    if (t.keyFile.empty())
    {
        t.keyFile = ipc_ServicesSetting("tls_key_file");
    }
    t.verify = ipc_ServicesSetting("tls_verify");
    return ipc_CheckTLSSettings(t);
}

ipc_TLSSettings ipc_CheckTLSSettings(ipc_TLSSettings a_tls)
{
    if (a_tls.caFile.empty() != a_tls.keyFile.empty())
    {
        throw zyn_Error(ie_INVALID_ARG,
                        "services.cfg: TLS needs both tls_ca_file and tls_key_file.");
    }
    if (!a_tls.On())
    {
        return a_tls;
    }
    Readable(a_tls.caFile, "tls_ca_file");
    Readable(a_tls.keyFile, "tls_key_file");
    if (a_tls.verify.empty())
    {
        a_tls.verify = "peer,fail";
    }
    return a_tls;
}

std::vector<std::string> ipc_TLSArgs(const ipc_TLSSettings& a_tls, std::string& a_endpoint)
{
    const std::string tcp = "giop:tcp:";
    if (a_endpoint.compare(0, tcp.size(), tcp) == 0)
    {
        a_endpoint = "giop:ssl:" + a_endpoint.substr(tcp.size());
    }
    // The peer details of an SSL connection carry the certificate and whether it was verified.
    sslContext::full_peerdetails = 1;
    // omniORB loads the key only with a password; the key file is not encrypted (it is the
    // owner's alone), so the password is empty and none appears in the arguments.
    sslContext::key_file_password = "";
    return {"-ORBsslCAFile",           a_tls.caFile, "-ORBsslKeyFile",          a_tls.keyFile,
            "-ORBsslVerifyMode",       a_tls.verify, "-ORBserverTransportRule", "* ssl",
            "-ORBclientTransportRule", "* ssl"};
}

std::string ipc_PeerRole(void* a_peerDetails, bool& a_verified)
{
    a_verified = false;
    if (a_peerDetails == nullptr)
    {
        return "";
    }
    sslContext::PeerDetails* pd = static_cast<sslContext::PeerDetails*>(a_peerDetails);
    X509* cert = pd->cert();
    if (cert == nullptr)
    {
        return "";
    }
    X509_NAME* subject = X509_get_subject_name(cert);
    // Exactly one organizational unit: a certificate naming two roles names none.
    const int at = X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, -1);
    if (at < 0 || X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, at) >= 0)
    {
        return "";
    }
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
    unsigned char* utf8 = nullptr;
    const int len = ASN1_STRING_to_UTF8(&utf8, data);
    if (len < 0)
    {
        return "";
    }
    std::string role(reinterpret_cast<char*>(utf8), size_t(len));
    OPENSSL_free(utf8);
    a_verified = pd->verified();
    return role;
}

void ipc_SetSecretCalls(const std::vector<ipc_SecretCall>& a_calls)
{
    std::lock_guard<std::mutex> l(S().mutex);
    S().calls.clear();
    for (const ipc_SecretCall& c : a_calls)
    {
        S().calls[c.op] = c.role;
    }
}

void ipc_InstallClientChecks(omni::omniInterceptors* a_interceptors)
{
    a_interceptors->clientOpenConnection.remove(OnOpen);
    a_interceptors->clientSendRequest.remove(OnSend);
    a_interceptors->clientOpenConnection.add(OnOpen);
    a_interceptors->clientSendRequest.add(OnSend);
}
