// Agent control: the key-cloud and data-cloud agent of this host, started through the service
// daemon, given a provider's credentials and the partitions' compound keys, validated, stopped.
// No trace, event or error line of this file carries a password or key byte; the broker's
// message dumps, which would show the calls' arguments, are never on (ipc_c_maxOrbTrace).

#include <openssl/crypto.h>

#include <cstring>

#include "cmn_keys.h"
#include "i_cloud.h"
#include "i_mif.h"
#include "i_rm_impl.h"
#include "i_service.h"
#include "rm_agentargs.h"
#include "rm_cat.h"
#include "rm_cloud.h"
#include "tlx_alert.h"

namespace
{

// A refused try is followed by a pause of one second, so ten refusals take about ten seconds.
constexpr int c_credentialTries = 10;
// Archive key, compound key and the key sent to the agent all have this length. GetCompoundKey
// writes into a bare pointer, so its callers must provide this many bytes.
constexpr size_t c_keyLen = 32;

// Overwrites a key buffer so no copy of the key outlives its use.
struct KeyWipe
{
    // Only points at the buffer and does not own it. It must be declared after the buffer, since
    // locals are destroyed in reverse order and the wipe has to run while the buffer still exists.
    // It then also covers exceptions and continue.
    unsigned char* m_buf;
    size_t m_len;
    ~KeyWipe() { OPENSSL_cleanse(m_buf, m_len); }
};

// Waits for the daemon and throws instead of returning nil, so callers can use the result
// directly. The reference belongs to the caller.
tlx::i_Service_ptr ResolveService(const std::string& a_host)
{
    CORBA::Object_var o = ipc_Corba::ResolveSvc(a_host, true);
    tlx::i_Service_ptr svc = CORBA::is_nil(o) ? tlx::i_Service::_nil() : tlx::i_Service::_narrow(o);
    if (CORBA::is_nil(svc))
    {
        throw zyn_Error(ie_IPC_RESOLVE, "No service daemon on host " + a_host + ".");
    }
    return svc;
}

tlx::i_StringList_t OneArg(const char* a_arg)
{
    tlx::i_StringList_t args;
    args.length(1);
    args[0] = a_arg;
    return args;
}

} // namespace

// Turns "not registered" into nil and lets other errors through, so callers can tell an absent
// agent from a failed look-up. Any type other than i_KEY_PROVIDER is looked up as a data cloud.
tlx::i_CloudAgent_ptr rm_ResolveCloudAgent(tlx::i_DBKey_t a_type, bool a_wait)
{
    CORBA::Object_var o;
    try
    {
        o = a_type == tlx::i_KEY_PROVIDER ? ipc_Corba::ResolveKeyCloud(a_wait)
                                          : ipc_Corba::ResolveDataCloud(a_wait);
    }
    catch (const zyn_Error& e)
    {
        // An agent that is not registered (also after the wait) is no agent.
        if (e.GetError() != ie_IPC_RESOLVE)
        {
            throw;
        }
        return tlx::i_CloudAgent::_nil();
    }
    return CORBA::is_nil(o) ? tlx::i_CloudAgent::_nil() : tlx::i_CloudAgent::_narrow(o);
}

// Must be called on the reference in use before the first credential or key is sent through it. It
// throws rather than returning a flag, so a caller cannot carry on by overlooking the result.
void rm_CheckSecretsAgent(tlx::i_CloudAgent_ptr a_agent, const std::string& a_what)
{
    if (!rm_RefOnThisHost(a_agent))
    {
        throw zyn_Error(ie_IMPOSSIBLE, "Cloud agent of " + a_what +
                                           " is not on this host: no credentials or keys sent.");
    }
}

// Reads the partition's wrapped archive key, unwraps it and derives the compound key into a_key.
// On return a_key is filled; when a key is missing or does not fit, a_key is wiped and
// ie_ARGUMENT_MISSING thrown, the code by which ExecStartCloud recognises this case.
void i_ResourceManager_i::GetCompoundKey(const std::string& a_uuid, unsigned char* a_key)
{
    log_FUNC_CLS_m(i_ResourceManager_i, GetCompoundKey);
    rm_Partition part;
    dbo_SelectPartitionByUuid op(a_uuid, part, *m_DBThread);
    op.Execute();
    unsigned char archive[c_keyLen] = {};
    KeyWipe wipeArchive{archive, sizeof(archive)};
    int len = 0;
    // The stored key is unwrapped here, never handed round as text.
    const bool unwrapped =
        !part.archiveKey.empty() && cmn_DecryptKey(part.archiveKey, archive, len);
    // Done before the result is judged, so the wrapped text is wiped on the failing path as well.
    // For an empty string the length is 0 and nothing is written.
    OPENSSL_cleanse(&part.archiveKey[0], part.archiveKey.size());
    // The tests run from left to right, so a compound key is made only from an archive key of the
    // full length; an unwrapped length of 16, for example, is refused before cmn_CreateCompoundKey
    // is called.
    if (!unwrapped || len != static_cast<int>(c_keyLen) || !cmn_CreateCompoundKey(archive, a_key))
    {
        // A derivation that failed may have written part of its result, so the caller's buffer is
        // wiped too.
        OPENSSL_cleanse(a_key, c_keyLen);
        throw zyn_Error(ie_ARGUMENT_MISSING, "Master or Archive key is missing or inconsistent.");
    }
}

// Finds or starts the agent, checks that it is local, then sends credentials, then partition keys,
// and validates last. The order matters: nothing secret leaves before the host check, and the last
// Validate runs with all that was set. Refused credentials and a failed validation are only
// reported; missing partition keys are thrown at the very end.
void i_ResourceManager_i::ExecStartCloud(const std::string& a_host,
                                         const tlx::i_CloudProvider_t& a_provider)
{
    static const log_FunctionID s_fnID_("ExecStartCloud", s_className, __FILE__, __LINE__);
    log_FunctionTracer tracer_(s_fnID_, "cloudKey: " + std::to_string(a_provider.cloudKey) +
                                            " name: " + a_provider.name.in());
    rm_CheckHostName(a_host, "host");
    const tlx::i_DBKey_t cloudKey = a_provider.cloudKey;
    tlx::i_CloudAgent_var agent;
    bool startNeeded = false;
    try
    {
        agent = ipc_RemoteCall(s_fnID_, __LINE__,
                               [&] { return rm_ResolveCloudAgent(a_provider.type, false); });
    }
    catch (...)
    {
        startNeeded = true;
    }

    // Stays true if the mode cannot be read, so that a failed validation is then reported rather
    // than passed over. It matters only for cloudKey 0, the one case in which it is read.
    bool keyProtection = true;
    if (cloudKey == 0)
    {
        try
        {
            ipc_RemoteCall(s_fnID_, __LINE__,
                           [&]
                           {
                               CORBA::Object_var o = ipc_Corba::ResolveMIF(g_cmn.si.hostName, true);
                               tlx::i_ManagementInterface_var mif =
                                   tlx::i_ManagementInterface::_narrow(o);
                               if (CORBA::is_nil(mif))
                               {
                                   throw zyn_Error(ie_IPC_RESOLVE, "No management daemon.");
                               }
                               tlx::i_CfgServerGUI_t_var cfg = mif->ShowSystemCfgGUI(0);
                               keyProtection = cfg->keyProtectionMode == tlx::i_kpm_share;
                           });
        }
        catch (...)
        {
            log_ERR_m(log_ERROR, "Failed to get protection mode");
        }
    }

    if (CORBA::is_nil(agent))
    {
        startNeeded = true;
    }
    else
    {
        log_WriteEvent(evt_INFO, "About to call first Validate.", "", 0, "");
        try
        {
            // Serves as a probe of the agent, so its result is not reported as a connection
            // failure. The call is made directly so that exType can be read in the handler.
            agent->Validate(cloudKey);
        }
        catch (const tlx::i_ZynException& e)
        {
            // A cloud error shows that the agent itself answered, so a restart is not needed for
            // it. Other exception types lead to a start.
            startNeeded = startNeeded || e.exType != tlx::et_CLOUD_ERROR;
        }
        catch (...)
        {
            startNeeded = true;
        }
        log_WriteEvent(evt_INFO, "First Validate completed.", "", 0, "");
    }

    if (startNeeded)
    {
        log_WriteEvent(evt_INFO, "Starting Cloud Agent", "", 0, "");
        ipc_RemoteCall(s_fnID_, __LINE__,
                       [&]
                       {
                           tlx::i_Service_var svc = ResolveService(a_host);
                           svc->Execute(tlx::i_CLOUDAGENT, OneArg("start"));
                       });
        AgentSleep(1);
        // Replaces the earlier reference, which may point to an agent that no longer answers. It
        // can still be nil after the wait, which is tested further down.
        agent = ipc_RemoteCall(s_fnID_, __LINE__,
                               [&] { return rm_ResolveCloudAgent(a_provider.type, true); });
    }

    tlx::i_PartSeq_t parts;
    try
    {
        dbo_SelectAllPartition op(parts, *m_DBThread);
        op.Execute();
    }
    catch (const zyn_BaseException& e)
    {
        // Drops whatever was read before the failure, so the key loop below has nothing to do;
        // credentials and validation still go ahead.
        parts.length(0);
        log_WriteEvent(evt_ERROR, "Error while selecting all the partitions: " + e.GetFriendly(),
                       "", 0, "");
    }
    catch (...)
    {
        parts.length(0);
        log_WriteEvent(evt_ERROR, "Error while selecting all the partitions!", "", 0, "");
    }

    if (CORBA::is_nil(agent))
    {
        log_WriteEvent(evt_WARNING, "Failed to start Cloud Agent.", "", 0, "");
        return;
    }
    // Placed where the paths of the found and the newly started agent have joined, so both are
    // checked before the first secret is sent.
    rm_CheckSecretsAgent(agent.in(), "provider " + std::string(a_provider.name.in()));

    log_WriteEvent(evt_INFO, "Setting Credentials", "", 0, "");
    tlx::i_ParamList_t params;
    params.length(1);
    params[0] = a_provider.params;
    bool credentialsSet = false;
    // Running out of tries does not end the start: an event is written, and the keys and the
    // validation still follow.
    for (int t = 0; t < c_credentialTries && !credentialsSet; ++t)
    {
        try
        {
            ipc_RemoteCall(s_fnID_, __LINE__,
                           [&]
                           {
                               agent->SetCredentials(cloudKey, a_provider.username,
                                                     a_provider.password, a_provider.UUIDString,
                                                     params);
                           });
            credentialsSet = true;
        }
        catch (...)
        {
            log_DBG_m(dbg_NORM, "SetCredentials refused (try " << (t + 1) << ").");
            AgentSleep(1);
        }
    }
    if (!credentialsSet)
    {
        log_WriteEvent(evt_WARNING,
                       "Cloud agent refused the credentials of provider " +
                           std::string(a_provider.name.in()) + " " +
                           std::to_string(c_credentialTries) + " times.",
                       "", 0, "");
    }

    std::string failedParts;
    for (CORBA::ULong i = 0; i < parts.length(); ++i)
    {
        // A partition without an archive key has nothing to derive from. It is skipped and not
        // counted as failed.
        if (parts[i].archiveKey.in()[0] == '\0')
        {
            continue;
        }
        const std::string uuid = parts[i].partitionUUIDString.in();
        unsigned char compound[c_keyLen] = {};
        // The buffer and its wipe belong to one turn of the loop, so each partition's key is gone
        // before the next is made, also when the turn ends by continue or throw.
        KeyWipe wipeCompound{compound, sizeof(compound)};
        try
        {
            GetCompoundKey(uuid, compound);
        }
        catch (const zyn_BaseException& e)
        {
            // Only a key that cannot be made is the missing key; a failed read keeps its code.
            if (e.GetError() != ie_ARGUMENT_MISSING)
            {
                throw;
            }
            log_DBG_m(dbg_LOW, "Compound key of partition " << uuid << " not made: " << e);
            failedParts += (failedParts.empty() ? "" : ", ") + uuid;
            continue;
        }
        tlx::i_CryptKey_t key;
        // The length is set first because it provides the buffer; wipeKey keeps a pointer to it,
        // so the sequence must not be resized afterwards.
        key.length(c_keyLen);
        KeyWipe wipeKey{key.get_buffer(), c_keyLen};
        std::memcpy(key.get_buffer(), compound, c_keyLen);
        log_WriteEvent(evt_INFO, "Setting Compound key", "", 0, "");
        // A refusing or dead agent ends the start with its own code.
        ipc_RemoteCall(s_fnID_, __LINE__,
                       [&] { agent->SetCompoundKey(cloudKey, uuid.c_str(), key); });
    }

    try
    {
        // This is the validation that counts, since credentials and keys have been sent by now,
        // whereas the first one only decided about a start.
        ipc_RemoteCall(s_fnID_, __LINE__, [&] { agent->Validate(cloudKey); });
    }
    catch (...)
    {
        // Only cloudKey 0 with a mode other than i_kpm_share stays silent. Any other cloudKey,
        // such as 7, is reported whatever the mode.
        if (cloudKey != 0 || keyProtection)
        {
            log_WriteEvent(evt_WARNING, "Failed to validate cloud connection in ExecStartCloud.",
                           "", 0, "");
            tlx_Alert::CAlert alert(tlx_Alert::CLOUD_VALIDATE_FAILED);
            alert.mf_AddParameter("PROVIDER", a_provider.name.in());
            tlx_Alert::Notify(alert);
        }
    }
    // Held back until here so that one bad partition does not cost the others their keys: if the
    // second of three fails, the first and third are sent and the error then names the second.
    if (!failedParts.empty())
    {
        throw zyn_Error(ie_ARGUMENT_MISSING,
                        "Master or Archive key is missing or inconsistent (partitions " +
                            failedParts + ").");
    }
}

// Asks an agent to shut down a provider and then has the service daemon stop the agent program.
// All look-ups draw on one shared wait, so the waiting as a whole stays within the setting. Errors
// are logged and the next step is still taken.
void i_ResourceManager_i::StopAllCA()
{
    log_FUNC_CLS_m(i_ResourceManager_i, StopAllCA);
    log_WriteEvent(evt_WARNING, "Stopping cloud providers ....", "", 0, "");
    // Without a registered agent nothing is waited for: each look-up is asked once.
    uint32_t wait = 0;
    try
    {
        ipc_RemoteCall(s_fnID_, __LINE__,
                       [&]
                       {
                           tlx::i_CloudAgent_var key =
                               rm_ResolveCloudAgent(tlx::i_KEY_PROVIDER, false);
                           tlx::i_CloudAgent_var data =
                               rm_ResolveCloudAgent(tlx::i_DATA_PROVIDER, false);
                           // One registered agent of either kind is enough to allow waiting;
                           // otherwise the wait stays 0.
                           if (!CORBA::is_nil(key) || !CORBA::is_nil(data))
                           {
                               wait = rm_Setting("TLX_CA_STOP_WAIT", 10);
                           }
                       });
    }
    catch (...)
    {
        log_DBG_m(dbg_NORM, "Cloud agents not looked up; the stop waits for nothing.");
    }
    try
    {
        tlx::i_CloudProviderSeq_t_var providers = ipc_CALL_m(SelectAllCloudProviders());
        for (CORBA::ULong i = 0; i < providers->length(); ++i)
        {
            if (providers[i].status == tlx::cs_DISABLED)
            {
                continue;
            }
            try
            {
                ipc_RemoteCall(s_fnID_, __LINE__,
                               [&]
                               {
                                   const tlx::i_DBKey_t type = providers[i].type;
                                   // The inner look-up does not wait itself, as LookUpWithin
                                   // repeats it and takes the seconds off wait.
                                   CORBA::Object_var o = LookUpWithin(
                                       [&] { return rm_ResolveCloudAgent(type, false); }, wait);
                                   tlx::i_CloudAgent_var agent =
                                       CORBA::is_nil(o) ? tlx::i_CloudAgent::_nil()
                                                        : tlx::i_CloudAgent::_narrow(o);
                                   if (!CORBA::is_nil(agent))
                                   {
                                       agent->Shutdown(providers[i].cloudKey);
                                   }
                               });
            }
            catch (...)
            {
                log_DBG_m(dbg_NORM,
                          "Shutdown of cloud provider " << providers[i].name.in() << " failed.");
            }
            // The loop ends after the first provider that is not disabled, whether its Shutdown
            // succeeded or not.
            break;
        }
    }
    catch (const zyn_BaseException& e)
    {
        log_WriteEvent(evt_WARNING, "Error stopping cloud service - " + e.GetFriendly(), "", 0, "");
    }
    catch (...)
    {
        log_WriteEvent(evt_WARNING, "Unexpected exception stoppping cloud service.", "", 0, "");
    }
    AgentSleep(1);
    // Gets what is left of the wait: if 4 of 10 seconds were used above, 6 remain for finding the
    // daemon.
    ExecStopCloud(wait);
}

// Repeats a look-up once a second until it finds something or a_wait is used up. a_wait is a
// reference and is counted down in place, which is how successive calls share one allowance.
CORBA::Object_ptr
i_ResourceManager_i::LookUpWithin(const std::function<CORBA::Object_ptr()>& a_lookUp,
                                  uint32_t& a_wait)
{
    for (;;)
    {
        // The look-up comes before the tests, so it is made once even with a wait of 0; a wait of
        // 3 allows four look-ups. An exception from it is not caught here and ends the waiting.
        CORBA::Object_var o = a_lookUp();
        if (!CORBA::is_nil(o) || a_wait == 0 || ipc_Corba::IsInShutdown())
        {
            // _retn hands the reference over to the caller; otherwise o would release it on
            // return.
            return o._retn();
        }
        AgentSleep(1);
        --a_wait;
    }
}

void i_ResourceManager_i::ExecStopCloud(uint32_t& a_wait)
{
    log_FUNC_CLS_m(i_ResourceManager_i, ExecStopCloud);
    try
    {
        ipc_RemoteCall(s_fnID_, __LINE__,
                       [&]
                       {
                           CORBA::Object_var o = LookUpWithin(
                               [] { return ipc_Corba::ResolveSvc(g_cmn.si.hostName, false); },
                               a_wait);
                           tlx::i_Service_var svc = CORBA::is_nil(o) ? tlx::i_Service::_nil()
                                                                     : tlx::i_Service::_narrow(o);
                           // Without a daemon on this host there is nothing to pass the stop to,
                           // so the method ends without an error.
                           if (!CORBA::is_nil(svc))
                           {
                               // The same program that ExecStartCloud runs with "start", here told
                               // to stop.
                               svc->Execute(tlx::i_CLOUDAGENT, OneArg("stop"));
                           }
                       });
    }
    catch (...)
    {
        log_DBG_m(dbg_NORM, "Cloud agent not stopped.");
    }
}
