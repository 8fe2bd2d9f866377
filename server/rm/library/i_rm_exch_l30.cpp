// Library operations: the cartridge exchange at the ZOV-E30 station of library "Host" through its
// library agent: import and removal unlock the station, the wait locks it again and stores what
// the operator put in.

#include <vector>

#include "i_mif.h"
#include "i_rm_impl.h"
#include "rm_exchange.h"

namespace
{

constexpr uint32_t c_offlineRequested = 0x4000; // mst_OFFLINE_REQUESTED

// The result keeps the order of a_slots, and callers take addresses from its front. Its size is
// the number of cartridges that can be stored. Nothing is reserved here, so the count holds only
// for the moment of the read.
std::vector<std::string> FreeHostSlots(const tlx::i_SlotSeq_t& a_slots)
{
    std::vector<std::string> out;
    for (CORBA::ULong i = 0; i < a_slots.length(); ++i)
    {
        if (rm_IsFreeHostSlot(a_slots[i]))
        {
            out.push_back(a_slots[i].slotAddr.in());
        }
    }
    return out;
}

// The station's snapshot, then the unlock and the alert as one step; then the marker.
void UnlockForOperator(i_ResourceManager_i& a_rm, tlx::i_LibraryAgent_ptr a_la)
{
    try
    {
        // The station is read before the unlock because waitForExchangeL30 compares its own reads
        // with this list. Read after the unlock, the list could already hold the operator's
        // cartridge, and that change would go unnoticed.
        tlx::i_UpdateList_t_var elems = a_la->IOElementStatus();
        a_rm.SetIOElems(elems.in());
        a_la->LockUnlockIEStation(false);
        rm_NotifyIEUnlocked();
    }
    catch (...)
    {
        rm_ExchRefuse("Failed to Unlock IE station.\n");
    }
    // This stands outside the try block, so a failure to create the marker reaches the caller as
    // its own error and not as a failed unlock.
    rm_CreateIEMarker();
}

} // namespace

// Returns once the station is unlocked, without waiting for the operator. waitForExchangeL30
// stores the cartridges later and takes the lock of the same name itself, so the lock here covers
// only the slot count and the unlock.
int32_t i_ResourceManager_i::AddCartridgesL30()
{
    log_FUNC_CLS_m(i_ResourceManager_i, AddCartridgesL30);
    std::unique_ptr<lock_File> lock = rm_TakeExchangeLock(rm_LOCK_L30);
    tlx::i_SlotSeq_t_var slots = ipc_CALL_m(SelectAllSlots());
    const size_t slotCount = FreeHostSlots(slots.in()).size();
    // Tested before the unlock, so that the operator is not invited to insert a cartridge for
    // which there is no slot.
    if (slotCount == 0)
    {
        rm_ExchRefuse(std::string("Failed to add Cartridges. ") +
                      "No Empty slot available for adding media. Please remove media first.\n");
    }
    tlx::i_LibraryAgent_var la = GetLA(rm_EXCH_LIB);
    UnlockForOperator(*this, la.in());
    log_WriteEvent(evt_INFO,
                   "IE drawer unlocked. Please close it after adding media. Slots Available: " +
                       std::to_string(slotCount) + "\n",
                   "", 0, "");
    return 0;
}

// With an archive name the media come from the policy candidates of the pool, otherwise from the
// media whose status asks for offline. Either way each medium takes one free station element until
// media or elements run out, and then the station is unlocked.
int32_t i_ResourceManager_i::RemoveCartridgesL30(const char* a_archive, const char* a_poolName)
{
    log_FUNC_CLS_m(i_ResourceManager_i, RemoveCartridgesL30);
    std::unique_ptr<lock_File> lock = rm_TakeExchangeLock(rm_LOCK_L30);
    // The removal needs the optical interface daemon of "Host" registered.
    tlx::i_libsdkinterface_var lif = HostLIF();
    tlx::i_LibraryAgent_var la = GetLA(rm_EXCH_LIB);
    tlx::i_UpdateList_t_var elems = ipc_CALL_m(la->IOElementStatus());
    std::vector<std::string> freeAddrs;
    for (CORBA::ULong i = 0; i < elems->length(); ++i)
    {
        if (!elems[i].isFull)
        {
            freeAddrs.push_back(elems[i].slot.in());
        }
    }
    size_t next = 0;
    // A full station is unlocked so that the operator can empty it.
    bool mediaAvailable = freeAddrs.empty();
    // Uses up one free element per call without checking next, so the caller must first make sure
    // that next < freeAddrs.size(). With two free elements, two calls use indexes 0 and 1 and
    // leave next at 2, where both loops below stop.
    auto move = [&](const tlx::i_Medium_t& a_medium)
    {
        const std::string dest = freeAddrs[next++];
        std::string src = a_medium.slotAddr.in();
        CORBA::Long srcType = st_REPOSITORY;
        // A medium with a drive name is fetched from that drive, so both the source address and
        // its type change: the drive's index with st_DRIVE replaces the slot address with
        // st_REPOSITORY.
        if (*a_medium.driveName.in() != '\0')
        {
            tlx::i_Drive_t_var drive = SelectDrive(a_medium.driveName);
            src = drive->driveIndex.in();
            srcType = st_DRIVE;
        }
        log_DBG_m(dbg_LOW, "Moving " << a_medium.barcode.in() << " from " << src << " type "
                                     << srcType << " to I/E element " << dest);
        // The first failed move ends the whole request before the unlock. Moves that already
        // succeeded are not taken back here.
        try
        {
            la->moveMedium(src.c_str(), srcType, dest.c_str(), st_IMPEXP, a_medium.barcode);
        }
        catch (...)
        {
            rm_ExchRefuse("Failed to move Cartridges to I/E station.\n");
        }
        mediaAvailable = true;
    };
    if (a_archive != nullptr && *a_archive != '\0')
    {
        tlx::StringList_var barcodes;
        ipc_RemoteCall(s_fnID_, __LINE__,
                       [&]
                       {
                           tlx::i_MediaPool_t_var pool = SelectMediaPool(a_poolName, a_archive);
                           GetOMMCandidates(pool->poolUUIDString, barcodes.out());
                       });
        if (barcodes->length() == 0)
        {
            rm_ExchRefuse(std::string("Failed to remove Cartridges.") +
                          "No media can be marked offline for this pool as per policy.\n");
        }
        for (CORBA::ULong i = 0; i < barcodes->length(); ++i)
        {
            tlx::i_Medium_t_var medium = SelectMedium(barcodes[i]);
            // With a full station this ends the loop at the first candidate. mediaAvailable was
            // true from the start in that case, so the unlock still follows.
            if (next >= freeAddrs.size())
            {
                break;
            }
            // A medium of another library leaves next unchanged, so the element stays free for the
            // following candidate.
            if (std::string(medium->libraryName.in()) != rm_EXCH_LIB)
            {
                log_DBG_m(dbg_LOW, "Candidate " << barcodes[i].in() << " is not in " << rm_EXCH_LIB
                                                << ": skipped.");
                continue;
            }
            move(medium.in());
        }
    }
    else
    {
        tlx::i_MediumSeq_t_var media;
        try
        {
            media = ipc_CALL_m(SelectAllMedia());
        }
        catch (...)
        {
            log_DBG_m(dbg_NORM, "Exception caught in SelectallMedia");
            // After the failure media holds no sequence, and media->length() below would go
            // through a null pointer. The empty list leads to the refusal further down, unless the
            // station was already full.
            media = new tlx::i_MediumSeq_t();
        }
        for (CORBA::ULong i = 0; i < media->length(); ++i)
        {
            const tlx::i_Medium_t& m = media[i];
            if (std::string(m.libraryName.in()) != rm_EXCH_LIB)
            {
                continue;
            }
            if (next >= freeAddrs.size())
            {
                break;
            }
            // Other status bits do not matter: 0x4001 & 0x4000 gives 0x4000 and the medium is
            // moved, while 0x0001 & 0x4000 gives 0 and it stays.
            if ((m.status & c_offlineRequested) != 0)
            {
                move(m);
            }
        }
    }
    // True only if the station had free elements and nothing was moved into them, so an unlock
    // would give the operator nothing to take out.
    if (!mediaAvailable)
    {
        rm_ExchRefuse(std::string("Failed to remove Cartridges.") +
                      "No media selected for offline. \n");
    }
    // The new snapshot is taken after the moves, so it includes the cartridges just moved, and
    // their removal by the operator counts as a change.
    UnlockForOperator(*this, la.in());
    return 0;
}

// Polls the station through three steps: ready1 means a read succeeded, notready that the station
// was then opened or its contents changed, ready2 that a later read succeeded again. Only all
// three together lead to an import; a wait that is given up just locks the station.
void i_ResourceManager_i::waitForExchangeL30()
{
    log_FUNC_CLS_m(i_ResourceManager_i, waitForExchangeL30);
    std::unique_ptr<lock_File> lock = rm_TakeExchangeLock(rm_LOCK_L30);
    const ExchangeSettings cfg = m_exchSettings;
    // Without a request since the start (no snapshot), the first good read is the snapshot.
    tlx::i_UpdateList_t snapshot = GetIOElems();
    bool haveSnapshot = snapshot.length() > 0;
    bool ready1 = false;
    bool notready = false;
    bool ready2 = false;
    // Counts seconds in steps of pollPeriod, not by the clock: the time spent in the station reads
    // is not included.
    int32_t timeCount = 0;
    int32_t seenAt = 0;
    tlx::i_UpdateList_t ioElems;
    auto seen = [&]
    {
        notready = true;
        seenAt = timeCount;
    };
    for (;;)
    {
        try
        {
            tlx::i_LibraryAgent_var la = GetLA(rm_EXCH_LIB);
            tlx::i_UpdateList_t_var elems = ipc_CALL_m(la->IOElementStatus());
            // The copy outlives this pass, because the import after the loop works from the last
            // successful read.
            ioElems = elems.in();
            if (!haveSnapshot)
            {
                snapshot = ioElems;
                haveSnapshot = true;
            }
            if (!ready1)
            {
                ready1 = true;
                log_DBG_m(dbg_NORM, "IE station is in closed state.");
            }
            // This test stands before the comparison on purpose: a change found in this pass sets
            // notready too late for it, so one more successful read is needed. The list that gets
            // imported is therefore newer than the one that revealed the change.
            if (ready1 && notready)
            {
                ready2 = true;
                log_DBG_m(dbg_NORM, "IE station closed after accessing.");
            }
            for (CORBA::ULong i = 0; i < ioElems.length() && !notready; ++i)
            {
                // An element the snapshot does not hold counts as a change.
                if (i >= snapshot.length() ||
                    std::string(snapshot[i].barcode.in()) != ioElems[i].barcode.in())
                {
                    log_DBG_m(dbg_NORM, "Media change detected in the IO slots.");
                    seen();
                }
            }
        }
        catch (const zyn_Error& e)
        {
            // An open station makes the read fail with this error, so here the exception is a
            // normal state of the wait. It counts as an opening only after a successful read; a
            // station that is open from the start must first be closed once.
            if (e.GetError() == ie_SCSI_IE_OPEN)
            {
                log_DBG_m(dbg_NORM, "IE station is in opened state.");
                if (ready1 && !notready)
                {
                    log_DBG_m(dbg_NORM, "Wait For Exchange IE Opened.");
                    seen();
                }
            }
            else
            {
                log_DBG_m(dbg_NORM, "Station read failed: " << e);
            }
        }
        catch (...)
        {
            log_WriteEvent(evt_WARNING, "Failed to get IO Element status.", "", 0, "");
        }
        if (ready1 && notready && ready2)
        {
            break;
        }
        // Throws at shutdown. As it stands outside the try block above, that ends the wait at once
        // instead of being logged as a failed read.
        ExchangeSleep(cfg.pollPeriod);
        log_WriteEvent(evt_WARNING,
                       "Waiting for IE station Access. Time count = " + std::to_string(timeCount),
                       "", 0, "");
        // Checked after the pause. With pollPeriod 5 and giveUp 60, timeCount reaches 60 in the
        // 13th pass, so the wait ends after 13 pauses, or 65 seconds plus the reads.
        if (!notready && timeCount >= static_cast<int32_t>(cfg.giveUp))
        {
            break;
        }
        // The limit runs from the moment the access was seen, not from the start: with seenAt 20
        // and openLimit 30, the refusal comes when timeCount is 50.
        if (notready && timeCount - seenAt >= static_cast<int32_t>(cfg.openLimit))
        {
            rm_ExchRefuse("IE station is in opened State. Not able to proceed furthur.");
        }
        timeCount += static_cast<int32_t>(cfg.pollPeriod);
    }
    if (!notready)
    {
        log_WriteEvent(evt_INFO, "IE drawer not opened. Locking the IE station.", "", 0, "");
    }
    // The lock asks for the agent anew; a failed lock is retried a few times.
    tlx::i_LibraryAgent_var la;
    bool locked = false;
    for (uint32_t attempt = 1; !locked && attempt <= cfg.lockAttempts; ++attempt)
    {
        try
        {
            la = GetLA(rm_EXCH_LIB);
            la->LockUnlockIEStation(true);
            // The marker goes only after the lock succeeded, so it does not vanish from a station
            // that is still unlocked. If its removal fails, the attempt counts as failed and the
            // lock is repeated.
            rm_DeleteIEMarker();
            locked = true;
        }
        catch (...)
        {
            log_WriteEvent(evt_ERROR, "Failed to lock IE station.", "", 0, "");
            // No pause follows the last attempt: three attempts have two pauses between them.
            if (attempt < cfg.lockAttempts)
            {
                ExchangeSleep(cfg.pollPeriod);
            }
        }
    }
    if (!locked)
    {
        throw zyn_Error(ie_IMPOSSIBLE, "Failed to lock IE station.");
    }
    if (!(ready1 && notready && ready2))
    {
        return;
    }
    // The slots are read again here, since their number may have changed between the request and
    // the operator's closing of the station.
    tlx::i_SlotSeq_t_var slots = ipc_CALL_m(SelectAllSlots());
    const std::vector<std::string> freeAddrs = FreeHostSlots(slots.in());
    uint32_t fullCount = 0;
    for (CORBA::ULong i = 0; i < ioElems.length(); ++i)
    {
        fullCount += ioElems[i].isFull ? 1 : 0;
    }
    if (freeAddrs.size() < fullCount)
    {
        try
        {
            ipc_CALL_m(la->LockUnlockIEStation(false));
        }
        catch (...)
        {
            log_WriteEvent(evt_ERROR, "Failed to Unlock IE station.", "", 0, "");
            // An error of HandleLAError must be caught here, so that the throw below passes on the
            // failed unlock and not this second error.
            try
            {
                HandleLAError(rm_EXCH_LIB);
            }
            catch (...)
            {
                log_DBG_m(dbg_NORM, "HandleLAError failed.");
            }
            throw;
        }
        rm_CreateIEMarker();
        log_WriteEvent(evt_ERROR,
                       std::string("Insufficient free slots for Media Import.") +
                           "Please insert less number of media.\n",
                       "", 0, "");
    }
    log_WriteEvent(evt_INFO, "IE station is opened and then Closed. Loading media.", "", 0, "");
    size_t next = 0;
    // Empty elements are skipped without using a slot, so next counts the cartridges tried and i
    // the elements visited.
    for (CORBA::ULong i = 0; i < ioElems.length() && next < freeAddrs.size(); ++i)
    {
        const tlx::i_SlotUpdate_t& e = ioElems[i];
        if (!e.isFull)
        {
            continue;
        }
        // The slot is used up before the load is tried, so after a failure the next cartridge goes
        // to the next slot and not to this one.
        const std::string dest = freeAddrs[next++];
        try
        {
            ipc_CALL_m(LoadSlot(rm_EXCH_LIB, e.slot, dest.c_str(), e.barcode));
            tlx::i_ManagementInterface_var mif = rm_ExchMIF();
            // The slot record is read after the load and handed to MarkMediumEntered together with
            // both barcodes of the element.
            tlx::i_Slot_t_var slot =
                ipc_CALL_m(SelectSlot(dest.c_str(), rm_EXCH_LIB, st_REPOSITORY));
            ipc_CALL_m(mif->MarkMediumEntered(e.barcode, e.barcode2, slot.in(), 0));
        }
        catch (const zyn_Exception& ex)
        {
            // An error with one cartridge does not stop the others. ie_RMDB_ERROR is passed over
            // without an event here; other codes are logged with their text.
            if (ex.GetError() != ie_RMDB_ERROR)
            {
                log_WriteEvent(evt_ERROR, " FAILED (" + ex.GetFriendly() + ").", "", 0, "");
            }
        }
        catch (...)
        {
            log_WriteEvent(evt_ERROR, " Failed to Load Storage Slots.", "", 0, "");
        }
    }
    log_WriteEvent(evt_INFO, "Media Added/Removed. Triggering inventory.", "", 0, "");
    rm_ExchInventory(*this, false, false);
}
