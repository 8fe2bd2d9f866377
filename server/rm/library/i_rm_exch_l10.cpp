// Library operations: the cartridge exchange at the RUZ-U10 station of library "Host" through
// the optical interface daemon: the request lights the bin lamps, stops the jobs and unloads the
// drives; the wait unlocks the station, watches the library's status word, locks the station,
// enables the jobs and has the libraries inventoried.

#include "i_mif.h"
#include "i_rm_impl.h"
#include "rm_exchange.h"

namespace
{

constexpr uint32_t c_offlineRequested = 0x4000; // mst_OFFLINE_REQUESTED
constexpr int32_t c_lampBlinking = 0x20000000;
const char* const c_noLibrary = "No Library configured or Library interface started. Exiting";

// The bin lamp of a slot of "Host" as the daemon numbers it: the catalogue counts storage and
// station slots from "1"; storage slot n is 3000 + n, station slot n is 400 + n (n up to 10).
// 0 when the slot names no bin.
CORBA::UShort LampOf(const tlx::i_Slot_t& a_slot)
{
    const std::string addr = a_slot.slotAddr.in();
    if (addr.empty() || addr.size() > 2 ||
        addr.find_first_not_of("0123456789") != std::string::npos)
    {
        return 0;
    }
    const int n = std::stoi(addr);
    if (n < 1 || n > 10)
    {
        return 0;
    }
    if (a_slot.slotType == st_REPOSITORY)
    {
        return static_cast<CORBA::UShort>(3000 + n);
    }
    return a_slot.slotType == st_IMPEXP ? static_cast<CORBA::UShort>(400 + n) : 0;
}

} // namespace

int32_t i_ResourceManager_i::ExchangeCartridges(bool a_add, const char* a_archive,
                                                const char* a_poolName)
{
    log_FUNC_CLS_m(i_ResourceManager_i, ExchangeCartridges);
    std::unique_ptr<lock_File> lock = rm_TakeExchangeLock(rm_LOCK_L10);
    const bool removeByPolicy = !a_add && a_archive != nullptr && *a_archive != '\0';
    tlx::i_ManagementInterface_var mif = rm_ExchMIF();
    // The lamps go to the daemon of "Host", resolved and checked first.
    tlx::i_libsdkinterface_var lif = HostLIF();
    tlx::i_SlotStatusSeq_t slots;
    if (a_add)
    {
        tlx::i_SlotSeq_t_var all;
        try
        {
            all = ipc_CALL_m(SelectAllSlots());
        }
        catch (...)
        {
            log_DBG_m(dbg_NORM, "Exception caught in SelectAllSlots.");
            all = new tlx::i_SlotSeq_t();
        }
        // Any free slot of the catalogue will do: every library, every slot type.
        bool slotsAvailable = false;
        for (CORBA::ULong i = 0; i < all->length() && !slotsAvailable; ++i)
        {
            slotsAvailable = all[i].status == 0;
        }
        if (!slotsAvailable)
        {
            rm_ExchRefuse(std::string("Failed to add Cartridges.") +
                          "No Empty slot available for adding media. Please remove media first.\n");
        }
    }
    tlx::i_MediumSeq_t_var media;
    try
    {
        media = ipc_CALL_m(SelectAllMedia());
    }
    catch (...)
    {
        log_DBG_m(dbg_NORM, "Exception caught in SelectAllMedia.");
        media = new tlx::i_MediumSeq_t();
    }
    ExchangeSleep(1);
    bool mediaAvailable = false;
    bool candidatesRead = false;
    tlx::StringList_var candidates;
    for (CORBA::ULong i = 0; i < media->length(); ++i)
    {
        const tlx::i_Medium_t& m = media[i];
        // A medium requested offline counts wherever it is; only those of "Host" get a lamp.
        const bool offline = (m.status & c_offlineRequested) != 0;
        mediaAvailable = mediaAvailable || offline;
        if (std::string(m.libraryName.in()) != rm_EXCH_LIB)
        {
            continue;
        }
        if (*m.slotAddr.in() == '\0')
        {
            // No slot of its own (not yet placed, or in transit): no bin to light.
            log_DBG_m(dbg_NORM, "Medium " << m.barcode.in() << " of " << rm_EXCH_LIB
                                          << " has no slot address: no lamp.");
            continue;
        }
        tlx::i_Slot_t_var slot = SelectSlot(m.slotAddr, m.libraryName, m.slotType);
        unsigned entries = 0;
        if (removeByPolicy)
        {
            if (!candidatesRead)
            {
                ipc_RemoteCall(s_fnID_, __LINE__,
                               [&]
                               {
                                   tlx::i_MediaPool_t_var pool =
                                       SelectMediaPool(a_poolName, a_archive);
                                   GetOMMCandidates(pool->poolUUIDString, candidates.out());
                               });
                candidatesRead = true;
                if (candidates->length() == 0)
                {
                    rm_ExchRefuse(std::string("Failed to remove Cartridges.") +
                                  "No media can be marked offline for this pool as per policy.\n");
                }
            }
            for (CORBA::ULong c = 0; c < candidates->length(); ++c)
            {
                entries += std::string(candidates[c].in()) == m.barcode.in() ? 1 : 0;
            }
        }
        else if (offline)
        {
            entries = 1;
        }
        if (entries == 0)
        {
            continue;
        }
        const CORBA::UShort lamp = LampOf(slot.in());
        if (lamp == 0)
        {
            log_WriteEvent(evt_WARNING,
                           std::string("Slot ") + slot->slotAddr.in() + " of library " +
                               rm_EXCH_LIB + " has no bin lamp; medium " + m.barcode.in() +
                               " is not marked.",
                           "", 0, "");
            continue;
        }
        for (unsigned e = 0; e < entries; ++e)
        {
            const CORBA::ULong n = slots.length();
            slots.length(n + 1);
            slots[n] = tlx::i_SlotStatus_t();
            slots[n].slotNo = lamp;
            slots[n].slotstatus = c_lampBlinking;
        }
    }
    if (!a_add && !removeByPolicy && !mediaAvailable)
    {
        rm_ExchRefuse(std::string("Failed to remove Media") + "No media selected as offline. \n");
    }
    const CORBA::Long lamps = ipc_CALL_m(lif->SetSlotStatus_ODA(slots));
    if (lamps == 0 && !a_add && slots.length() != 0)
    {
        log_WriteEvent(evt_INFO, "Media selected for offline.", "", 0, "");
    }
    else if (lamps != 0)
    {
        log_WriteEvent(evt_WARNING,
                       "The bin lamps were not set (result " + std::to_string(lamps) + ").", "", 0,
                       "");
    }
    // From the disabling on, every exit but the hand-over to WaitForJobsToComplete gives the jobs
    // back.
    rm_ExchOnExit enable([this] { EnableExchangeJobs(); });
    tlx::i_Count_t curJobs = 0;
    try
    {
        log_DBG_m(dbg_NORM, "Disabling jobs.");
        ipc_CALL_m(mif->AbortAllPendingJobs());
        ExchangeSleep(2);
        ipc_CALL_m(mif->DisableJobs(ipc_nilStr, rm_EXCH_JOB_TYPE, tlx::i_UIMessageServer::_nil()));
        curJobs = ipc_CALL_m(mif->GetAllJobsCount());
    }
    catch (...)
    {
        throw zyn_Error(ie_FATAL_ERROR, "Failed to Abort and Disable Jobs");
    }
    if (curJobs != 0)
    {
        enable.Dismiss();
        rm_ExchRefuse(
            "There are currently running jobs. We will notify over mail once jobs are completed.\n",
            ie_JOBS_RUNNING, evt_WARNING);
    }
    try
    {
        UnloadMediaFromDrive();
    }
    catch (...)
    {
        rm_ExchRefuse("Failed to unload media from Drives. Aborting.");
    }
    enable.Dismiss();
    return 0;
}

bool i_ResourceManager_i::LockStationL10(tlx::i_libsdkinterface_ptr a_lif)
{
    log_FUNC_CLS_m(i_ResourceManager_i, LockStationL10);
    const uint32_t attempts = m_exchSettings.lockAttempts;
    for (uint32_t attempt = 1; attempt <= attempts; ++attempt)
    {
        std::string why;
        try
        {
            const CORBA::Long r = ipc_CALL_m(a_lif->LockIEStation_ODA());
            if (r == 0)
            {
                m_IELocked = true;
                return true;
            }
            why = "result " + std::to_string(r);
        }
        catch (const zyn_BaseException& e)
        {
            why = e.GetFriendly();
        }
        log_WriteEvent(evt_ERROR, "Failed to lock IE station (" + why + ").", "", 0, "");
        if (attempt < attempts)
        {
            try
            {
                ExchangeSleep(m_exchSettings.pollPeriod);
            }
            catch (const zyn_Error&)
            {
                // Shutting down: one more attempt, no more pauses.
                attempt = attempts - 1;
            }
        }
    }
    return false;
}

void i_ResourceManager_i::waitForExchangeL10()
{
    log_FUNC_CLS_m(i_ResourceManager_i, waitForExchangeL10);
    const ExchangeSettings cfg = m_exchSettings;
    std::unique_ptr<lock_File> lock = rm_TakeExchangeLock(rm_LOCK_L10);
    // The request left the jobs disabled; every exit that gives the exchange up gives them back.
    rm_ExchOnExit enable([this] { EnableExchangeJobs(); });
    tlx::i_libsdkinterface_var lif;
    try
    {
        tlx::i_Library_t_var lib = SelectLibrary(rm_EXCH_LIB);
        lif = HostLIF();
    }
    catch (...)
    {
        rm_ExchRefuse(c_noLibrary);
    }
    {
        tlx::i_LibraryAgent_var la;
        try
        {
            la = GetLA(rm_EXCH_LIB);
        }
        catch (...)
        {
            throw zyn_Error(ie_LA_OPERATION, "Library Agent not accessible.");
        }
    }
    const CORBA::Long unlocked = ipc_CALL_m(lif->UnLockIEStation_ODA());
    if (unlocked != 0)
    {
        rm_ExchRefuse("Failed to unlock IE station.\n", ie_IMPOSSIBLE, evt_INFO);
    }
    m_IELocked = false;
    // The marker goes at the end of the wait even when an earlier process left it behind.
    rm_CreateIEMarker();
    rm_ExchOnExit marker(
        []
        {
            try
            {
                rm_DeleteIEMarker();
            }
            catch (const zyn_BaseException& e)
            {
                log_WriteEvent(evt_WARNING, "Station marker not removed: " + e.GetFriendly(), "", 0,
                               "");
            }
        });
    // Until the end of the watch, a failure relocks the station before the jobs are enabled.
    rm_ExchOnExit relock([this, &lif] { LockStationL10(lif.in()); });
    log_WriteEvent(evt_INFO, "IE station ready to open. Will wait for 10 Mins. \n", "", 0, "");
    rm_NotifyIEUnlocked();
    log_DBG_m(dbg_NORM, "IE unlock notified");
    bool ready1 = false;
    bool notready = false;
    bool ready2 = false;
    int32_t timeCount = 0;
    int32_t seenAt = 0;
    for (;;)
    {
        CORBA::ULong status = 0;
        ipc_CALL_m(lif->GetLibraryStatus_ODA(status));
        log_DBG_m(dbg_DETAIL, "Library status word " << status);
        if (status == 0 && !ready1)
        {
            ready1 = true;
        }
        else if ((status & 1) != 0 && ready1 && !notready)
        {
            notready = true;
            seenAt = timeCount;
            log_WriteEvent(evt_INFO, "IE station opened. Close after performing operations.", "", 0,
                           "");
        }
        else if (status == 0 && ready1 && notready)
        {
            ready2 = true;
            log_WriteEvent(evt_INFO, "IE station Closed.", "", 0, "");
        }
        if (ready1 && notready && ready2)
        {
            break;
        }
        ExchangeSleep(cfg.pollPeriod);
        timeCount += static_cast<int32_t>(cfg.pollPeriod);
        log_WriteEvent(evt_WARNING,
                       "Waiting for IE station Access. Time count =" + std::to_string(timeCount),
                       "", 0, "");
        if (!notready && timeCount >= static_cast<int32_t>(cfg.giveUp))
        {
            break;
        }
        if (notready && timeCount - seenAt >= static_cast<int32_t>(cfg.openLimit))
        {
            rm_ExchRefuse("I/E station is in opened State. Not able to proceed further.");
        }
    }
    relock.Dismiss();
    if (!notready)
    {
        log_WriteEvent(evt_INFO, "I/E drawer not opened. Locking the IE station.", "", 0, "");
    }
    const bool locked = LockStationL10(lif.in());
    enable.Dismiss();
    EnableExchangeJobs();
    if (notready && ready2)
    {
        log_WriteEvent(evt_INFO, "IE station is opened and then Closed. Updating media.", "", 0,
                       "");
        rm_ExchInventory(*this, g_cmn.envVar.autocfgHWDevices, true);
    }
    if (!locked)
    {
        throw zyn_Error(ie_IMPOSSIBLE, "Failed to lock IE station.");
    }
}
