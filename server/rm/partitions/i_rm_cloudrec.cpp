// Cloud providers and cloud volumes in the catalogue, the credential check and the migrated size
// asked of the cloud agents, and the providers' transfer rates. Traces name a provider by its key
// and user name only: no password reaches a trace, an event or an error line of this file. The
// password crosses the broker in UpdateCloudProvider, VerifyCloudCredentials and the agents'
// SetCredentials and VerifyCredentials, whose message dumps are never on (ipc_c_maxOrbTrace).

#include <algorithm>
#include <limits>

#include "i_rm_impl.h"
#include "ipc_log.h"
#include "rm_cat.h"
#include "rm_cloud.h"

namespace
{

// Transfers below this size, or reported with no duration, say nothing about a rate.
constexpr uint64_t c_minStatBytes = 52428800;

// The agent of the provider type, waited for; none registered is the cloud error 19000.
tlx::i_CloudAgent_ptr CloudAgentOrFail(const log_FunctionID& a_id, tlx::i_DBKey_t a_type)
{
    // The var releases the reference if the nil test throws; otherwise _retn passes it to the
    // caller, who must keep it in a var of its own.
    tlx::i_CloudAgent_var agent =
        ipc_RemoteCall(a_id, __LINE__, [&] { return rm_ResolveCloudAgent(a_type, true); });
    if (CORBA::is_nil(agent))
    {
        throw zyn_Error(ie_CLOUD_FATAL_ERROR, a_id.GetName(), "No agent in corba namespace.",
                        false);
    }
    return agent._retn();
}

// Bytes per second of a qualifying transfer, saturated at the largest 32-bit rate.
uint32_t TransferRate(uint64_t a_size, int32_t a_secs)
{
    // a_secs must be above zero, which AddTransferStat ensures. 8589934592 bytes in one second
    // exceed 32 bits: the cap gives 4294967295, where a bare cast would give 0.
    const uint64_t q = a_size / static_cast<uint64_t>(a_secs);
    return static_cast<uint32_t>(std::min<uint64_t>(q, std::numeric_limits<uint32_t>::max()));
}

// A provider record as it may leave the process: no password.
void WithoutPassword(tlx::i_CloudProvider_t& a_rec)
{
    // An empty string and not null, because CORBA cannot send a null string. The member takes over
    // the copy and frees the old text.
    a_rec.password = CORBA::string_dup("");
}

} // namespace

// Gives the records with their passwords, for use inside the process: UpdateCloudProvider needs
// the stored password to carry it over. SelectAllCloudProviders blanks the same list for clients.
// The caller owns the returned sequence.
tlx::i_CloudProviderSeq_t* i_ResourceManager_i::StoredCloudProviders()
{
    rm_OP_ID_m(StoredCloudProviders);
    return rm_CatSelect<dbo_SelectAllCloudProviders, tlx::i_CloudProviderSeq_t>(
        s_fnID_, *m_DBThread,
        [&]
        {
            log_DBG_m(dbg_LOW, "Select All Cloud Providers");
            return std::make_tuple();
        });
}

// Keeps the password in the record, unlike SelectCloudProvider, which wraps this method.
// GetCloudVolumeMigratedDataSize passes the full record on to ExecStartCloud.
tlx::i_CloudProvider_t* i_ResourceManager_i::StoredCloudProvider(tlx::i_DBKey_t a_providerId)
{
    rm_OP_ID_m(StoredCloudProvider);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                return rm_CatResult<tlx::i_CloudProvider_t>(
                                    [&](tlx::i_CloudProvider_t& a_rec)
                                    {
                                        dbo_SelectCloudProvider op(a_rec, rm_CatKey(a_providerId),
                                                                   *m_DBThread);
                                        op.Execute();
                                    });
                            });
}

// Blanks the passwords in the fetched list before _retn gives it away. Until then the var owns the
// list, so an exception on the way frees it.
tlx::i_CloudProviderSeq_t* i_ResourceManager_i::SelectAllCloudProviders()
{
    rm_OP_ID_m(SelectAllCloudProviders);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                tlx::i_CloudProviderSeq_t_var all = StoredCloudProviders();
                                for (CORBA::ULong i = 0; i < all->length(); ++i)
                                    WithoutPassword(all[i]);
                                return all._retn();
                            });
}

tlx::i_CloudProvider_t* i_ResourceManager_i::SelectCloudProvider(tlx::i_DBKey_t a_providerId)
{
    rm_OP_ID_m(SelectCloudProvider);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                tlx::i_CloudProvider_t_var rec = StoredCloudProvider(a_providerId);
                                WithoutPassword(rec.inout());
                                return rec._retn();
                            });
}

// Merges the client's fields with the stored record, writes the result, then starts the cloud
// agent and gives it the credentials. The catalogue write comes first and is not undone here: when
// the agent cannot be found or throws, the call fails although the new settings were already
// written.
void i_ResourceManager_i::UpdateCloudProvider(const tlx::i_CloudProvider_t& a_cloudI)
{
    rm_OP_ID_m(UpdateCloudProvider);
    ipc_ServantFrame(
        s_fnID_,
        [&]
        {
            log_DBG_m(dbg_LOW, "Select All cloud providers");
            tlx::i_CloudProviderSeq_t_var stored = ipc_CALL_m(StoredCloudProviders());

            // Client fields over the stored provider; vendor, type and rates stay as stored.
            tlx::i_CloudProvider_t merged{};
            // These values hold for a key that is not in the catalogue; a match in the loop below
            // replaces vendor, type, status and password and marks the provider as not new.
            merged.cloudKey = a_cloudI.cloudKey;
            merged.vendorid = a_cloudI.vendorid;
            merged.type = a_cloudI.type;
            merged.status = tlx::cs_DISABLED;
            merged.password = "";
            bool isNew = true;
            for (CORBA::ULong i = 0; i < stored->length(); ++i)
            {
                const tlx::i_CloudProvider_t& s = stored[i];
                if (s.cloudKey == a_cloudI.cloudKey)
                {
                    merged.vendorid = s.vendorid;
                    merged.type = s.type;
                    merged.status = s.status;
                    merged.password = s.password;
                    merged.avgDownload = s.avgDownload;
                    merged.avgUpload = s.avgUpload;
                    isNew = false;
                    break;
                }
            }
            merged.UUIDString = a_cloudI.UUIDString;
            merged.name = a_cloudI.name;
            // An empty password means no change. A client that read the provider through
            // SelectCloudProvider has a blank password and can send the record back without losing
            // the stored one; for a new provider it stays empty.
            if (a_cloudI.password.in()[0] != '\0')
            {
                merged.password = a_cloudI.password;
            }
            merged.params = a_cloudI.params;
            merged.username = a_cloudI.username;

            if (isNew)
            {
                // A new provider starts disabled with both rates at zero, whatever status and
                // rates the client sent.
                merged.status = tlx::cs_DISABLED;
                merged.avgUpload = 0;
                merged.avgDownload = 0;
                log_DBG_m(dbg_LOW, "Insert new cloud provider record: "
                                       << a_cloudI.cloudKey << " - " << merged.username.in() << ", "
                                       << merged.username.in());
                dbo_InsertCloudProvider(merged, *m_DBThread).Execute();
            }
            else
            {
                log_DBG_m(dbg_LOW, "Update existing cloud provider record: " << a_cloudI.cloudKey);
                // Only for a provider already stored does the client's status count; it replaces
                // the one copied from the catalogue in the merge.
                merged.status = a_cloudI.status;
                dbo_UpdateCloudProvider(merged, *m_DBThread).Execute();
            }

            // The start has to come before the look-up, since CloudAgentOrFail waits for an agent
            // of this type and throws when there is none.
            ExecStartCloud(g_cmn.si.hostName, merged);
            tlx::i_CloudAgent_var agent = CloudAgentOrFail(s_fnID_, merged.type);

            tlx::i_ParamList_t params;
            params.length(1);
            params[0] = merged.params;
            if (merged.status != tlx::cs_DISABLED || merged.cloudKey != 0)
            {
                log_DBG_m(dbg_LOW, "Setting credentials: " << merged.username.in());
                // Without a user name there are no credentials to set, so the work ends here, with
                // the record stored and its status as written above.
                if (merged.username.in()[0] == '\0')
                {
                    return;
                }
                // Has to stay ahead of SetCredentials, the call that hands the agent the password.
                rm_CheckSecretsAgent(agent.in(), "provider " + std::string(merged.name.in()));
                ipc_RemoteCall(s_fnID_, __LINE__,
                               [&]
                               {
                                   agent->SetCredentials(merged.cloudKey, merged.username,
                                                         merged.password, merged.UUIDString,
                                                         params);
                               });
                log_DBG_m(dbg_LOW, "Updating cloud provider details: " << merged.username.in());
                // Runs only after SetCredentials has returned without an exception. A disabled
                // provider is then raised to cs_VALIDATED and written a second time, as the first
                // write still had the old status.
                if (merged.status == tlx::cs_DISABLED)
                {
                    merged.status = tlx::cs_VALIDATED;
                    dbo_UpdateCloudProvider(merged, *m_DBThread).Execute();
                }
                else if (merged.status != tlx::cs_VALIDATED)
                {
                    dbo_UpdateCloudProvider(merged, *m_DBThread).Execute();
                }
                return;
            }
            ipc_RemoteCall(s_fnID_, __LINE__, [&] { agent->Shutdown(merged.cloudKey); });
            log_DBG_m(dbg_LOW, "Update  provider: " << merged.cloudKey << " - "
                                                    << static_cast<int>(merged.status));
            dbo_UpdateCloudProvider(merged, *m_DBThread).Execute();
        });
}

// Removes a provider unless it is active. An id that matches nothing is ignored without an error.
// The list without passwords is enough, since only key and status are read.
void i_ResourceManager_i::RemoveCloudProvider(tlx::i_Index_t a_id)
{
    rm_OP_ID_m(RemoveCloudProvider);
    ipc_ServantFrame(
        s_fnID_,
        [&]
        {
            tlx::i_CloudProviderSeq_t_var stored = ipc_CALL_m(SelectAllCloudProviders());
            bool found = false;
            for (CORBA::ULong i = 0; i < stored->length(); ++i)
            {
                if (stored[i].cloudKey != static_cast<uint32_t>(a_id))
                {
                    continue;
                }
                // Relies on the order of the status enum: a value above cs_VALIDATED counts as
                // active and blocks the removal.
                if (stored[i].status > tlx::cs_VALIDATED)
                {
                    throw zyn_Error(ie_IMPOSSIBLE, s_fnID_.GetName(), "Cloud provider is active.");
                }
                found = true;
            }
            if (found)
            {
                dbo_RemoveCloudProvider(a_id, *m_DBThread).Execute();
            }
        });
}

void i_ResourceManager_i::AddCloudVolume(tlx::i_CloudVolume_t& a_cloudVolume)
{
    rm_OP_ID_m(AddCloudVolume);
    // The insert checks pool and provider first and stores nothing when either is missing.
    rm_CatChange<dbo_InsertCloudVolume>(
        s_fnID_, *m_DBThread,
        [&]
        {
            log_DBG_m(dbg_LOW, "Adding CloudVolume:" << std::endl
                                                     << ipc_Log::LogCloudVolume(a_cloudVolume));
            // make_tuple copies the volume, so the insert works on its own copy and a_cloudVolume
            // stays as the caller sent it.
            return std::make_tuple(a_cloudVolume);
        });
}

tlx::i_CloudVolume_t* i_ResourceManager_i::SelectCloudVolume(tlx::i_DBKey_t a_cloudVolKey)
{
    rm_OP_ID_m(SelectCloudVolume);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                // The select writes into the record passed to the lambda, which
                                // rm_CatResult then returns; ownership goes to the caller.
                                return rm_CatResult<tlx::i_CloudVolume_t>(
                                    [&](tlx::i_CloudVolume_t& a_rec)
                                    {
                                        dbo_SelectCloudVolume op(a_rec, rm_CatKey(a_cloudVolKey),
                                                                 *m_DBThread);
                                        op.Execute();
                                    });
                            });
}

tlx::i_CloudVolume_t* i_ResourceManager_i::SelectCloudVolumeByPoolKey(tlx::i_DBKey_t a_poolKey)
{
    rm_OP_ID_m(SelectCloudVolumeByPoolKey);
    return rm_CatSelect<dbo_SelectCloudVolumeByPoolKey, tlx::i_CloudVolume_t>(
        s_fnID_, *m_DBThread, [&] { return std::make_tuple(rm_CatKey(a_poolKey)); });
}

tlx::i_CloudVolumeSeq_t* i_ResourceManager_i::SelectAllCloudVolumes()
{
    rm_OP_ID_m(SelectAllCloudVolumes);
    return rm_CatSelect<dbo_SelectAllCloudVolumes, tlx::i_CloudVolumeSeq_t>(
        s_fnID_, *m_DBThread,
        [&]
        {
            log_DBG_m(dbg_LOW, "Select All Cloud Volume");
            return std::make_tuple();
        });
}

// Asks the agent of the given type whether it accepts user and password, and stores nothing.
// Unlike UpdateCloudProvider it calls no ExecStartCloud, so it depends on an agent that
// rm_ResolveCloudAgent can find.
CORBA::Boolean i_ResourceManager_i::VerifyCloudCredentials(tlx::i_UInt32_t a_type,
                                                           tlx::i_UInt32_t a_vendorId,
                                                           const char* a_cloudUser,
                                                           const char* a_cloudPasswd)
{
    rm_OP_ID_m(VerifyCloudCredentials);
    return ipc_ServantFrame(
        s_fnID_,
        [&]() -> CORBA::Boolean
        {
            const std::string user = rm_CatText(a_cloudUser, "cloud user");
            // Called for its check alone: the result is dropped, no named copy of the password is
            // kept, and the original pointer goes to the agent.
            rm_CatText(a_cloudPasswd, "cloud password");
            tlx::i_CloudAgent_var agent = ipc_RemoteCall(
                s_fnID_, __LINE__, [&] { return rm_ResolveCloudAgent(a_type, true); });
            if (CORBA::is_nil(agent))
            {
                log_ERR_ID_m(s_fnID_, log_ERROR, "Cloud agent could not be resolved ");
                throw zyn_Error(ie_CLOUD_FATAL_ERROR, s_fnID_.GetName(),
                                "No agent in corba namespace.", false);
            }
            log_ERR_ID_m(s_fnID_, log_NOTE, " Resolved cloud agent. ");
            rm_CheckSecretsAgent(agent.in(), "type " + std::to_string(a_type));
            return agent->VerifyCredentials(a_vendorId, user.c_str(), a_cloudPasswd);
        });
}

// Returns the byte count as decimal text, for example "5368709120", which would not fit a 32-bit
// number. The string comes from string_dup and belongs to the caller.
char* i_ResourceManager_i::GetCloudVolumeMigratedDataSize(const char* a_cloudVolUUID,
                                                          tlx::i_Index_t a_providerId)
{
    rm_OP_ID_m(GetCloudVolumeMigratedDataSize);
    return ipc_ServantFrame(
        s_fnID_,
        [&]
        {
            const std::string uuid = rm_CatText(a_cloudVolUUID, "cloud volume UUID");
            // Only the provider's key comes in, so the record is read first: ExecStartCloud needs
            // it, and its type selects the agent to ask.
            tlx::i_CloudProvider_t_var provider =
                StoredCloudProvider(static_cast<tlx::i_DBKey_t>(a_providerId));
            ExecStartCloud(g_cmn.si.hostName, provider.in());
            tlx::i_CloudAgent_var agent = CloudAgentOrFail(s_fnID_, provider->type);
            const CORBA::ULongLong size =
                ipc_RemoteCall(s_fnID_, __LINE__,
                               [&]
                               {
                                   return agent->GetVolumeMigratedDataSize(
                                       static_cast<CORBA::ULong>(a_providerId), uuid.c_str());
                               });
            return CORBA::string_dup(std::to_string(static_cast<unsigned long long>(size)).c_str());
        });
}

// The final true selects the upload rate, where AddDownloadStat passes false; the limits on size
// and duration are applied in AddTransferStat.
void i_ResourceManager_i::AddUploadStat(tlx::i_Index_t a_providerId, tlx::i_FileSize_t a_uploadSize,
                                        tlx::i_Time_t a_timeSecs)
{
    rm_OP_ID_m(AddUploadStat);
    ipc_ServantFrame(s_fnID_, [&]
                     { AddTransferStat(s_fnID_, a_providerId, a_uploadSize, a_timeSecs, true); });
}

void i_ResourceManager_i::AddDownloadStat(tlx::i_Index_t a_providerId,
                                          tlx::i_FileSize_t a_downloadSize,
                                          tlx::i_Time_t a_timeSecs)
{
    rm_OP_ID_m(AddDownloadStat);
    ipc_ServantFrame(
        s_fnID_,
        [&] { AddTransferStat(s_fnID_, a_providerId, a_downloadSize, a_timeSecs, false); });
}

// Turns one finished transfer into a rate for the provider. The value passed on comes from this
// transfer alone; no earlier rate is read or averaged in here.
void i_ResourceManager_i::AddTransferStat(const log_FunctionID& s_fnID_,
                                          tlx::i_Index_t a_providerId, uint64_t a_size,
                                          int32_t a_timeSecs, bool a_upload)
{
    // A transfer of exactly 52428800 bytes counts, one byte less is dropped without an error.
    // Testing the time here also keeps a zero divisor, or a negative one cast to a huge value, out
    // of TransferRate.
    if (a_timeSecs <= 0 || a_size < c_minStatBytes)
    {
        return;
    }
    // Whole bytes per second, rounded down: 52428800 bytes in 3 seconds give 17476266.
    const uint32_t rate = TransferRate(a_size, a_timeSecs);
    log_DBG_m(dbg_DETAIL, "Size: " << a_size << " Time: " << a_timeSecs << " avg: " << rate);
    // Only the one rate is written, so a concurrent report or settings update is not undone;
    // a provider that is not stored is not found and nothing is written.
    dbo_SetCloudTransferRate(a_providerId, a_upload, rate, *m_DBThread).Execute();
}
