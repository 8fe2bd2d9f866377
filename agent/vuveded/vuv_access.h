#pragma once
// Who may call the optical interface daemon on TLS (by the caller certificate's role), and the
// broker arguments of the host's TLS settings.

#include <string>
#include <utility>
#include <vector>

#include "ipc_access.h"

// The daemon's table: robot moves, mounting, unmounting, ejecting, formatting, finalising and
// flushing by the resource manager and the back-end agents; the station, the slot marks and the
// library's initialisation also by the operator; the logs also by the service daemon. Every other
// operation (the library's and drives' information) answers every role of the system.
std::vector<ipc_AccessRule> vuv_AccessRules();

// Names the table, the TLS state and the daemon's event log to the broker's interceptor; the
// interceptor itself is added once the broker exists (vuv_InstallAccess).
void vuv_SetAccess(bool a_tls);
void vuv_InstallAccess();

// The TLS settings of services.cfg ("tls_ca_file", "tls_key_file", "tls_verify"): the broker
// options (name, value) that listen on SSL only and call peers over SSL only; a_endpoint becomes
// its giop:ssl form. Empty without TLS. One file without the other, or a file that cannot be
// read, throws.
std::vector<std::pair<std::string, std::string>> vuv_TLSOptions(const std::string& a_caFile,
                                                                const std::string& a_keyFile,
                                                                const std::string& a_verify,
                                                                std::string& a_endpoint);
