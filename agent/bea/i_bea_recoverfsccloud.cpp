// The servant's catalogue recovery from a cloud volume's FRI (RecoverFSCCloud): per list of
// container names, the cloud agent's list of stored FRI entries, one bea_FRIThreadCloud per
// matching entry, the resync marker cleared for each container taken in.

#include "bea_cloudmovement.h"
#include "i_bea_impl.h"

#include "ipc.h"
#include "log.h"
#include "tlx_alert.h"
#include "ui_msgwriter.h"

#include <memory>
#include <set>
#include <sstream>

namespace
{

// Recovers a partition's FSC from FRI entries kept in the cloud, and tells the log, the user
// interface and the alert system how each container fared. RecoverFSCCloud checks its arguments
// and runs RecoverFSCCloudList once for the migration list and once for the copy list. Each pass
// fetches the agent's list under a handle that ListHolder gives back, runs one bea_FRIThreadCloud
// per requested entry, and strikes settled names from a set of open ones. Names left open at the
// end count as failed, and both passes add to the same failed list.
void PushAlert(tlx_Alert::NotificationType a_type, const std::string& a_name)
{
    tlx_Alert::CAlert alert(a_type);
    alert.mf_AddParameter("FRI", a_name);
    tlx_Alert::Push(alert);
}

template <typename E> std::string Printed(const E& a_e)
{
    std::ostringstream o;
    o << a_e;
    return o.str();
}

// Null and unparsable text both raise ie_INVALID_ARG; null is shown as an empty text in the
// message, since a std::string must not be built from a null pointer.
cmn_UUID_t ParsedUUID(const char* a_what, const char* a_text)
{
    cmn_UUID_t id;
    if (a_text == nullptr || !id.TryParse(a_text))
        throw zyn_Error(ie_INVALID_ARG, std::string("The ") + a_what + " UUID is no UUID: '" +
                                            (a_text != nullptr ? a_text : "") + "'.");
    return id;
}

// The cloud agent's list, released however the run ends; on the regular path Release passes a
// failure on.
class ListHolder
{
public:
    // The holder takes its own reference to the agent, so it can still release the list if the
    // caller's reference goes first.
    ListHolder(tlx::i_DataCloudAgent_ptr a_agent, CORBA::ULong a_providerId, CORBA::ULong a_handle)
        : m_agent(tlx::i_DataCloudAgent::_duplicate(a_agent)), m_providerId(a_providerId),
          m_handle(a_handle)
    {
    }
    // Covers the paths that leave by an exception. Nothing may escape from here, because a
    // throwing destructor would end the process.
    ~ListHolder()
    {
        if (!m_held)
            return;
        try
        {
            Release();
        }
        catch (...)
        {
            log_FUNC_m(ListHolder::~ListHolder);
            log_DBG_m(dbg_LOW, "Releasing list " << m_handle << " failed.");
        }
    }
    void Release()
    {
        log_FUNC_m(ListHolder::Release);
        // Cleared before the remote call, so a release that fails is not tried a second time by
        // the destructor.
        m_held = false;
        ipc_CALL_m((m_agent->ReleaseList(m_providerId, m_handle), 0));
    }

private:
    tlx::i_DataCloudAgent_var m_agent;
    CORBA::ULong m_providerId;
    CORBA::ULong m_handle;
    bool m_held = true;
};

} // namespace

tlx::i_CompletionStatus_e i_BackEndAgent_i::RecoverFSCCloud(
    tlx::i_UIMessageServer_ptr a_uims, const char* a_partUUID, const char* a_poolUUID,
    tlx::i_UInt32_t a_blockSize, const tlx::StringList& a_migList,
    const tlx::StringList& a_copyMigList, tlx::StringList_out a_failedResyncList)
{
    // The out list is allocated before the servant frame starts, so both passes can append to it
    // through one reference.
    a_failedResyncList = new tlx::StringList();
    tlx::StringList& failed = *a_failedResyncList.ptr();
    static const log_FunctionID s_fnID_("RecoverFSCCloud", s_className, __FILE__, __LINE__);
    return ipc_ServantFrame(
        s_fnID_,
        [&]() -> tlx::i_CompletionStatus_e
        {
            // Both UUIDs are parsed before the resource manager or the cloud agent is contacted,
            // so bad arguments fail without having changed anything.
            const cmn_UUID_t part = ParsedUUID("partition", a_partUUID);
            const cmn_UUID_t pool = ParsedUUID("pool", a_poolUUID);
            tlx::i_ResourceManager_var rm = GetRM();
            const bea_CloudVolume vol = bea_LookUpCloudVolume(rm.in(), GetCloudVolKey());
            const tlx::i_CompletionStatus_e first = RecoverFSCCloudList(
                a_uims, part, pool, a_blockSize, a_migList, tlx::FRI, vol, failed);
            // An abort skips the copy list, whereas a plain failure does not: the second list is
            // still tried and the failure shows in the combined status below.
            if (first == tlx::i_ABORTED)
                return first;
            const tlx::i_CompletionStatus_e second = RecoverFSCCloudList(
                a_uims, part, pool, a_blockSize, a_copyMigList, tlx::CopyMarker, vol, failed);
            if (second == tlx::i_ABORTED)
                return second;
            return first == tlx::i_SUCCEDED && second == tlx::i_SUCCEDED ? tlx::i_SUCCEDED
                                                                         : tlx::i_FAILED;
        });
}

// Takes in one list of names. A container that fails is noted and the loop goes on; an abort stops
// the loop; errors of the list calls themselves leave as exceptions.
tlx::i_CompletionStatus_e i_BackEndAgent_i::RecoverFSCCloudList(
    tlx::i_UIMessageServer_ptr a_uims, const cmn_UUID_t& a_partUUID, const cmn_UUID_t& a_poolUUID,
    UInt32_t a_blockSize, const tlx::StringList& a_FRIList, tlx::i_ListType_e a_listType,
    const bea_CloudVolume& a_vol, tlx::StringList& a_failedResyncList)
{
    log_FUNC_CLS_m(i_BackEndAgent_i, RecoverFSCCloudList);
    const auto fail = [&](const std::string& a_name)
    {
        // A CORBA sequence has no append: it is lengthened by one, which keeps the earlier
        // elements, and the new last slot is then filled.
        const CORBA::ULong n = a_failedResyncList.length();
        a_failedResyncList.length(n + 1);
        a_failedResyncList[n] = a_name.c_str();
        PushAlert(tlx_Alert::CLOUD_RESYNC_FAILED, a_name);
    };

    // The set holds the names still to be settled and merges duplicates, so a name given twice is
    // recovered once. The vector keeps the full input for working out the start index.
    std::set<std::string> open;
    std::vector<std::string> names;
    for (CORBA::ULong i = 0; i < a_FRIList.length(); ++i)
    {
        names.emplace_back(a_FRIList[i].in());
        open.insert(names.back());
        log_DBG_m(dbg_NORM, "Added " << names.back() << " to FRI list.");
    }
    const UInt64_t startIndex = bea_CloudListStart(names);
    log_DBG_m(dbg_NORM, "Start FRI is " << startIndex);

    ui_MsgWriter ui(a_uims, true);
    tlx::i_DataCloudAgent_var agent;
    CORBA::ULong numEntries = 0, handle = 0;
    try
    {
        agent = GetCloudAgent();
        ipc_CALL_m((agent->GetList(a_vol.providerId, a_vol.uuidText.c_str(), a_listType, startIndex,
                                   numEntries, handle),
                    0));
    }
    catch (const zyn_Exception& e)
    {
        // The exception carries the failure to the caller here, so the names only raise alerts and
        // are not added to the failed list.
        for (const std::string& name : open)
            PushAlert(tlx_Alert::CLOUD_RESYNC_FAILED, name);
        log_WriteEvent(evt_ERROR, "Error getting list from the cloud provider. " + Printed(e), "",
                       0, "");
        throw;
    }
    // Set up as soon as the handle exists, so that an exception from any later step still gives
    // the list back.
    ListHolder list(agent.in(), a_vol.providerId, handle);
    log_DBG_m(dbg_LOW, "Got " << numEntries << " entries from agent");

    UInt64_t maxFileID = 0;
    std::string partName;
    {
        // The request names the partition by UUID, but the catalogue lookup, the file id record
        // and the messages need its name.
        tlx::i_ResourceManager_var rm = GetRM();
        tlx::i_Partition_t_var p =
            ipc_CALL_m(rm->SelectPartitionByUUID(a_partUUID.ToString().c_str()));
        partName = p->partitionName.in();
    }
    // One FSC reference and one file id serve all entries, so each run starts from the id the run
    // before it left.
    tlx::i_FSC_var fsc = RecoveryCatalogue(partName, maxFileID);

    bool aborted = false;
    bool anyFailed = false;
    for (CORBA::ULong i = 0; i < numEntries; ++i)
    {
        tlx::i_ListEntry_t entry{};
        ipc_CALL_m((agent->GetEntry(a_vol.providerId, handle, i, entry), 0));
        // Only the numbers the agent's entry carries name a container from here on.
        const std::string name = bea_CloudEntryName(entry);
        log_DBG_m(dbg_NORM, "Got container name " << name);
        // Settled names have been erased, so a second entry of the same name is skipped just like
        // one nobody asked for.
        if (open.count(name) == 0)
        {
            log_DBG_m(dbg_NORM, "No match, continue");
            continue;
        }
        tlx::i_CompletionStatus_e status = tlx::i_FAILED;
        {
            // The inner scope destroys the thread object before the resync marker is cleared or
            // the failure is noted.
            bea_FRIThreadCloud fri(*this, name, a_vol.providerId, UInt32_t(GetCloudVolKey()),
                                   a_vol.uuid, a_partUUID, a_poolUUID, a_blockSize, handle, i,
                                   fsc.in());
            const std::string started =
                "FRI " + name + ": Started incremental FSC recovery on partition " + partName;
            log_WriteEvent(started, "RESYNC", GetJobID(), "");
            ui.DisplayMessage(started, true);
            PushAlert(tlx_Alert::CLOUD_RESYNC_STARTED, name);
            std::string error;
            // Errors are turned into text instead of being passed on, so one bad container does
            // not keep the others from being recovered. The status then stays i_FAILED.
            try
            {
                fri.Run(&maxFileID);
                status = IsAborted() ? tlx::i_ABORTED : tlx::i_SUCCEDED;
            }
            catch (const zyn_Exception& e)
            {
                error = "FRI " + name + ": Recovery error for partition " + partName + " - " +
                        Printed(e);
            }
            catch (...)
            {
                error = "FRI " + name + ": Unknown recovery error for partition " + partName;
            }
            if (!error.empty())
            {
                log_WriteEvent(evt_ERROR, error, "", 0, "");
                ui.DisplayMessage(error, true);
            }
        }
        if (status == tlx::i_SUCCEDED)
        {
            // The marker is cleared only after a complete run; a container that failed or was
            // aborted keeps it. The flag for copies is true when this pass works on the CopyMarker
            // list.
            tlx::i_ResourceManager_var rm = GetRM();
            ipc_CALL_m((rm->ClearCloudResync(a_vol.uuidText.c_str(), name.c_str(),
                                             a_listType == tlx::CopyMarker, entry.isContainer),
                        0));
            open.erase(name);
            const std::string done =
                "FRI " + name + ": FSC data recovered for partition " + partName;
            log_WriteEvent(done, "RESYNC", GetJobID(), "");
            ui.DisplayMessage(done, true);
            PushAlert(tlx_Alert::CLOUD_RESYNC_SUCCEEDED, name);
        }
        else if (status == tlx::i_ABORTED)
        {
            const std::string text = "FRI " + name + ": Recovery aborted for partition " + partName;
            log_WriteEvent(evt_INFO, text, "", 0, "");
            ui.DisplayMessage(text, true);
            // The name stays in the open set, so the loop after this one lists it as failed
            // together with those never reached.
            aborted = true;
            break;
        }
        else
        {
            anyFailed = true;
            // Erased first, or the closing loop would report the same name again.
            open.erase(name);
            fail(name);
        }
    }
    // An empty set is not enough, because failed names leave it too. If A is taken in and B fails,
    // the set is empty but anyFailed is true, and the result is i_FAILED.
    const bool allTaken = open.empty() && !anyFailed;
    for (const std::string& name : open)
        fail(name);
    // Released by hand on the regular path so that a failure reaches the caller; the destructor
    // would only log it.
    list.Release();
    if (aborted)
        return tlx::i_ABORTED;
    StoreMaxRecoveredFileID(partName, maxFileID);
    // Success only when every requested name was taken in (an empty list asks for nothing).
    return allTaken ? tlx::i_SUCCEDED : tlx::i_FAILED;
}
