#pragma once
// Checks of the texts that become start arguments of agents and components of naming paths, and
// the test whether a reference points at this host (secrets go to such agents only).

#include <functional>
#include <string>

#include <omniORB4/CORBA.h>

// Longest library or host name taken as a start argument or naming component.
constexpr size_t rm_AGENT_NAME_MAX = 128;

// A library name: not empty, at most rm_AGENT_NAME_MAX bytes, no control character, no "/", not
// starting with "-". Raises zyn_Error 4 (ie_INVALID_ARG) naming a_what otherwise.
void rm_CheckAgentName(const std::string& a_name, const char* a_what);

// A host name: an IPv4 address or a host name of letters, digits, "-" and "." (labels of at most
// 63 characters that neither start nor end with "-"), at most 253 characters. zyn_Error 4
// otherwise; a_allowEmpty lets the empty text pass (an absent address).
void rm_CheckHostName(const std::string& a_host, const char* a_what, bool a_allowEmpty = false);

// True when every IIOP profile of the reference names an address of this host (loopback, an
// address of one of its interfaces, or a name that resolves only to such addresses). False for a
// nil reference and for one without an IIOP profile.
bool rm_RefOnThisHost(CORBA::Object_ptr a_ref);

// The agent an entry of the naming service names, looked up through a_resolve(a_wait); nil when
// none is registered or the entry's object does not answer (an agent that ended without
// unregistering). Waiting, such an entry is passed by until a started agent has replaced it, for
// at most 30 s.
CORBA::Object_ptr rm_ResolveAnswering(const std::function<CORBA::Object_ptr(bool)>& a_resolve,
                                      bool a_wait);
