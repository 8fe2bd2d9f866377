#pragma once
// The host's TLS settings (services.cfg), the role a peer's certificate names, and the client
// checks that let a secret go only to the peer meant for it.

#include <cstdint>
#include <string>
#include <vector>

namespace omni
{
class omniInterceptors;
}

// The last value of a_key in the host's services.cfg (zyn_services.h); "" when it has none.
std::string ipc_ServicesSetting(const std::string& a_key);

// Mutual TLS of the host: tls_ca_file (the authority's certificate, PEM), tls_key_file (this
// host's certificate and its unencrypted key in one PEM file), tls_verify (omniORB's verify mode,
// default "peer,fail"). TLS is on when either file is named; one without the other raises
// zyn_Error ie_INVALID_ARG, as does a file that cannot be read. A daemon's own key setting
// (a_ownKey: "rm_tls_key_file", "bea_tls_key_file", "vuveded_tls_key_file"), when services.cfg has
// it, names the key file instead of tls_key_file: the daemons of one host hold different roles.
struct ipc_TLSSettings
{
    std::string caFile;
    std::string keyFile;
    std::string verify;
    bool On() const { return !caFile.empty(); }
};
ipc_TLSSettings ipc_ReadTLSSettings(const std::string& a_ownKey = "");
// The daemon's own key file setting ("rm_tls_key_file", "bea_tls_key_file"), named before
// ipc_Corba::Init, which reads the TLS settings with it.
void ipc_SetTLSKeySetting(const std::string& a_key);
std::string ipc_TLSKeySetting();
// The same checks on settings a daemon read itself: both files or none, each readable, the verify
// mode "peer,fail" when none is given.
ipc_TLSSettings ipc_CheckTLSSettings(ipc_TLSSettings a_tls);

// The broker arguments of TLS: the files, the verify mode, listening on SSL only and calling
// peers over SSL only. a_endpoint (giop:tcp:...) becomes its giop:ssl form.
std::vector<std::string> ipc_TLSArgs(const ipc_TLSSettings& a_tls, std::string& a_endpoint);

// The role (organizationalUnitName of the subject) of the certificate in omniORB's peer details
// of an SSL connection; a_verified tells whether its chain was verified. "" without one.
std::string ipc_PeerRole(void* a_peerDetails, bool& a_verified);

// Operations whose arguments carry a secret, and the role of the only peer that may receive it.
struct ipc_SecretCall
{
    const char* op;
    uint32_t role; // ipc_Role_e
};
// The process's secret calls; a request of one of them goes out only when the connection's peer
// is that role's (TLS) or, without TLS, on this host. On TLS every request to one of the system's
// interfaces goes out only to a peer whose certificate names the role that serves it (the
// resource manager's "tlx-rm", a cloud agent's "cloud-agent", the naming service's "naming" ...).
// Otherwise, before any argument is sent, an error event says why and the call fails:
// CORBA::NO_PERMISSION on an open connection, CORBA::TRANSIENT when the connection opened for it
// is refused.
void ipc_SetSecretCalls(const std::vector<ipc_SecretCall>& a_calls);
void ipc_InstallClientChecks(omni::omniInterceptors* a_interceptors);
