/*
 * Checks names and addresses before they are used as start arguments or in look-ups, and examines
 * object references. The text checks return silently or throw ie_INVALID_ARG, so callers run them
 * before storing or passing on a value. The reference test reads the addresses inside the
 * reference instead of calling the object, while the resolver repeats a caller-supplied look-up
 * until it yields an object that answers. None of the functions keeps state between calls.
 */
#include "rm_agentargs.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "cmn.h"
#include "ipc_access.h"
#include "ipc_corba.h"

#include <omniORB4/IIOP.h>
#include <omniORB4/omniIOR.h>
#include <omniORB4/omniObjRef.h>

void rm_CheckAgentName(const std::string& a_name, const char* a_what)
{
    // Throws, so each check below can rely on the ones before it; a_name[0] is read only once the
    // name is known not to be empty.
    auto refuse = [&](const char* a_why)
    { throw zyn_Error(ie_INVALID_ARG, std::string("Invalid ") + a_what + ": " + a_why + "."); };
    if (a_name.empty())
    {
        refuse("empty");
    }
    if (a_name.size() > rm_AGENT_NAME_MAX)
    {
        refuse("too long");
    }
    if (a_name[0] == '-')
    {
        refuse("starts with '-'");
    }
    for (const char c : a_name)
    {
        // As a signed char, a byte from 0x80 up would be negative and be refused as a control
        // character; unsigned, UTF-8 names pass.
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f)
        {
            refuse("holds a control character");
        }
        if (c == '/')
        {
            refuse("holds '/'");
        }
    }
}

namespace
{

bool IsIPv4(const std::string& a_text)
{
    in_addr a{};
    return inet_pton(AF_INET, a_text.c_str(), &a) == 1;
}

bool IsHostName(const std::string& a_text)
{
    if (a_text.empty() || a_text.size() > 253)
    {
        return false;
    }
    size_t start = 0;
    // The "<=" gives a trailing dot one more pass: for "a." start is 2, equal to the size, and the
    // empty label is refused.
    while (start <= a_text.size())
    {
        size_t end = a_text.find('.', start);
        if (end == std::string::npos)
        {
            end = a_text.size();
        }
        const size_t len = end - start;
        // The length is tested first, so a_text[end - 1] is read only for a label with at least
        // one character.
        if (len == 0 || len > 63 || a_text[start] == '-' || a_text[end - 1] == '-')
        {
            return false;
        }
        for (size_t i = start; i < end; ++i)
        {
            const unsigned char c = static_cast<unsigned char>(a_text[i]);
            if (!std::isalnum(c) && c != '-')
            {
                return false;
            }
        }
        start = end + 1;
    }
    return true;
}

} // namespace

void rm_CheckHostName(const std::string& a_host, const char* a_what, bool a_allowEmpty)
{
    if (a_host.empty() && a_allowEmpty)
    {
        return;
    }
    if (!IsIPv4(a_host) && !IsHostName(a_host))
    {
        throw zyn_Error(ie_INVALID_ARG,
                        std::string("Invalid ") + a_what + ": not an IPv4 address or host name.");
    }
}

bool rm_RefOnThisHost(CORBA::Object_ptr a_ref)
{
    if (CORBA::is_nil(a_ref) || a_ref->_PR_getobj() == nullptr)
    {
        return false;
    }
    omniIOR* ior = a_ref->_PR_getobj()->_getIOR();
    // Starting from all alone would accept a reference without an IIOP profile; any demands at
    // least one.
    bool any = false;
    bool all = true;
    try
    {
        const IOP::TaggedProfileList& profiles = ior->iopProfiles();
        for (CORBA::ULong i = 0; i < profiles.length() && all; ++i)
        {
            if (profiles[i].tag != IOP::TAG_INTERNET_IOP)
            {
                continue;
            }
            IIOP::ProfileBody body;
            IIOP::unmarshalProfile(profiles[i], body);
            any = true;
            all = ipc_HostIsLocal(std::string(body.address.host.in()));
        }
    }
    catch (...)
    {
        all = false;
    }
    // _getIOR hands out a counted reference. The handler above swallows every exception, so this
    // release is always reached.
    ior->release();
    return any && all;
}

CORBA::Object_ptr rm_ResolveAnswering(const std::function<CORBA::Object_ptr(bool)>& a_resolve,
                                      bool a_wait)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;)
    {
        CORBA::Object_var o = a_resolve(a_wait);
        if (ipc_Corba::IsValidRef(o.in()))
        {
            return o._retn();
        }
        // The deadline is tested between look-ups only, so one that is itself slow can run past
        // it.
        if (!a_wait || ipc_Corba::IsInShutdown() || std::chrono::steady_clock::now() >= end)
        {
            return CORBA::Object::_nil();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}
