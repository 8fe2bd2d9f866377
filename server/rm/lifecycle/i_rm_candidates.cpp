// Offline and misplaced media candidates: the database picks them; the open offline candidate
// and the misplaced medium are then unloaded to their own slot (job id 1) and released.
#include <map>

#include "i_rm_impl.h"
#include "literals.h"
#include "rm_cat.h"
#include "zyn_rmcodes.h"

namespace
{

// The text of the exception being handled, for an event. Call only inside a catch block.
std::string CurrentFailureText()
{
    try
    {
        // Rethrows the exception in progress so that the handlers below can sort it by type. With
        // no exception in progress this statement would end the process through std::terminate.
        throw;
    }
    catch (const zyn_BaseException& e)
    {
        return e.GetFriendly();
    }
    catch (const tlx::i_ZynException& e)
    {
        // This handler must stand before the one for CORBA::Exception, the base class of IDL
        // exceptions; otherwise the context and text of the error would be lost to the general
        // description.
        return std::string(e.errorContext.in()) + ": " + e.errorText.in();
    }
    catch (const CORBA::Exception& e)
    {
        return ipc_CORBAExceptionToString(e);
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    catch (...)
    {
        // Callers treat a non-empty text as the sign that something failed, so this fallback must
        // not be empty.
        return "Unknown exception.";
    }
}

} // namespace

// Shared unload step of GetOpenOMMCandidate and GetMisplacedMedium. It lets failures through as
// exceptions and does not touch the in-use mark; catching the one and clearing the other is up to
// the caller. A null a_lib means that the library is looked up from the medium.
void i_ResourceManager_i::UnloadToOwnSlot(const tlx::i_Medium_t& a_medium,
                                          const tlx::i_Library_t* a_lib, bool a_flipAboveSide1)
{
    log_FUNC_CLS_m(i_ResourceManager_i, UnloadToOwnSlot);
    // A medium in no drive has nothing to unload; returning normally makes the caller treat it as
    // done.
    if (a_medium.driveName.in()[0] == '\0')
    {
        log_DBG_m(dbg_DETAIL, "Medium " << a_medium.barcode.in() << " is in no drive: no unload.");
        return;
    }
    tlx::i_Drive_t_var drive = SelectDrive(a_medium.driveName.in());
    // Declared outside the branch because a_lib may point into it until the Unload call below has
    // finished.
    tlx::i_Library_t_var ownLib;
    if (a_lib == nullptr)
    {
        ownLib = SelectLibrary(a_medium.libraryName.in());
        a_lib = &ownLib.in();
    }
    log_DBG_m(dbg_LOW, "RM unload");
    // Single-sided media are never flipped. For double-sided ones the two rules differ above
    // volume 2: volume 2 is flipped under both, volume 3 just with a_flipAboveSide1, and volume 1
    // under neither.
    const bool flip = zyn_IsMediumDoubleSided(drive->mediaFamily) &&
                      (a_flipAboveSide1 ? a_medium.currentVolume > 1 : a_medium.currentVolume == 2);
    Unload(a_lib->host.in(), a_lib->libraryName.in(), drive->driveIndex.in(),
           a_medium.slotAddr.in(), a_medium.slotType, flip, a_medium.barcode.in(), 1);
}

// Asks the database for one candidate of the pool, with the retention time from the system state.
// Barcode and status are handed to the operation by reference and filled in by Execute.
tlx::i_CompletionStatus_e i_ResourceManager_i::GetOMMCandidate(const char* a_mediaPoolUUID,
                                                               CORBA::String_out a_barcode)
{
    rm_OP_ID_m(GetOMMCandidate);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                const std::string pool = rm_CatText(a_mediaPoolUUID, "pool UUID");
                                log_DBG_m(dbg_LOW, "GetOMMCandidate for pool " << pool);
                                std::string barcode;
                                // Starts as failed, so an operation that ends without setting a
                                // status is not reported as success.
                                uint32_t status = tlx::i_FAILED;
                                dbo_GetOMMCandidate op(
                                    pool,
                                    static_cast<int32_t>(m_queue.m_SysState.GetOMMRetentionTime()),
                                    barcode, status, *m_DBThread);
                                op.Execute();
                                // The out string takes over this copy, since the local barcode
                                // ends with the body. Without a candidate the caller gets an empty
                                // string and not a null pointer, which CORBA forbids here.
                                a_barcode = CORBA::string_dup(barcode.c_str());
                                return static_cast<tlx::i_CompletionStatus_e>(status);
                            });
}

// The list form of GetOMMCandidate, with the same retention time. The caller's list is set at the
// very end, after all entries have been copied.
tlx::i_CompletionStatus_e i_ResourceManager_i::GetOMMCandidates(const char* a_mediaPoolUUID,
                                                                tlx::StringList_out a_barcodes)
{
    rm_OP_ID_m(GetOMMCandidates);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                const std::string pool = rm_CatText(a_mediaPoolUUID, "pool UUID");
                                log_DBG_m(dbg_LOW, "GetOMMCandidates for pool " << pool);
                                tlx::i_StringList_t found;
                                uint32_t status = tlx::i_FAILED;
                                dbo_GetOMMCandidates op(
                                    pool,
                                    static_cast<int32_t>(m_queue.m_SysState.GetOMMRetentionTime()),
                                    found, status, *m_DBThread);
                                op.Execute();
                                // The _var owns the list while it is filled, so an exception in
                                // the loop frees it; _retn() below then gives it up to the out
                                // parameter.
                                tlx::StringList_var list = new tlx::StringList();
                                list->length(found.length());
                                for (CORBA::ULong i = 0; i < found.length(); ++i)
                                {
                                    log_DBG_m(dbg_LOW, "OMM Candidate found: " << found[i].in());
                                    list[i] = CORBA::string_dup(found[i].in());
                                }
                                a_barcodes = list._retn();
                                return static_cast<tlx::i_CompletionStatus_e>(status);
                            });
}

// Returns just the first of the four figures the database delivers; the in-use, in-backup and
// needs-backup counts are fetched but not added. Figures of 5, 2, 1 and 0 give 5, whereas
// GetOpenOMMCandidateCount adds up all four of its figures.
tlx::i_Count_t i_ResourceManager_i::GetOMMCandidateCount(const char* a_mediaPoolUUID)
{
    rm_OP_ID_m(GetOMMCandidateCount);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                const std::string pool = rm_CatText(a_mediaPoolUUID, "pool UUID");
                                log_DBG_m(dbg_LOW, "GetOMMCandidateCount for pool " << pool);
                                uint32_t count = 0, inUse = 0, inBackup = 0, needsBackup = 0;
                                dbo_GetOMMCandidateCount op(
                                    pool, count, inUse, inBackup, needsBackup,
                                    static_cast<int32_t>(m_queue.m_SysState.GetOMMRetentionTime()),
                                    *m_DBThread);
                                op.Execute();
                                return static_cast<tlx::i_Count_t>(count);
                            });
}

// Media without a set (key 0) are not tallied: set 0 names no set.
void i_ResourceManager_i::GetHighestSetOMMCount(const char* a_mediaPoolUUID,
                                                tlx::i_Count_t& a_count, tlx::i_Index_t& a_setKey)
{
    // Tallies the candidates of the pool by media set, then picks the set with the most among
    // those whose own barcode is empty. Each candidate and each tallied set costs one lookup, and
    // a failed one ends the call.
    rm_OP_ID_m(GetHighestSetOMMCount);
    ipc_ServantFrame(
        s_fnID_,
        [&]
        {
            tlx::StringList_var barcodes;
            ipc_RemoteCall(s_fnID_, __LINE__,
                           [&] { GetOMMCandidates(a_mediaPoolUUID, barcodes.out()); });
            // The map is ordered by set key, which settles ties in the selection below.
            std::map<uint32_t, uint32_t> tally;
            for (CORBA::ULong i = 0; i < barcodes->length(); ++i)
            {
                tlx::i_Medium_t_var medium;
                ipc_RemoteCall(s_fnID_, __LINE__, [&] { medium = SelectMedium(barcodes[i].in()); });
                const uint32_t setKey = static_cast<uint32_t>(medium->mediaSetKey);
                if (setKey == 0)
                {
                    log_DBG_m(dbg_DETAIL,
                              "OMM candidate " << barcodes[i].in() << " belongs to no media set.");
                    continue;
                }
                // A set seen for the first time starts at 0 in the map, so this makes it 1.
                ++tally[setKey];
            }
            // These values remain when no set qualifies: count 0 and set 0, a key no tallied set
            // can have.
            a_count = 0;
            a_setKey = 0;
            for (const auto& t : tally)
            {
                tlx::i_MediaSet_t_var set;
                ipc_RemoteCall(s_fnID_, __LINE__, [&] { set = SelectMediaSetByKey(t.first); });
                // Sets with a barcode are passed over however many candidates they hold. The
                // strict comparison keeps the first of equals, hence the lowest key: with set 4
                // holding 3, set 7 holding 3 and set 9 holding 5 but having a barcode, the answer
                // is set 4 with 3.
                if (std::string(set->barcode.in()).empty() && t.second > a_count)
                {
                    a_setKey = static_cast<tlx::i_Index_t>(t.first);
                    a_count = t.second;
                }
            }
            log_DBG_m(dbg_DETAIL, "Highest set OMM count: set " << a_setKey << ", " << a_count
                                                                << " candidates.");
        });
}

// A failed read of the media leaves through the frame: an empty list would say that no medium
// is requested offline.
void i_ResourceManager_i::GetOfflineCandidates(tlx::StringList_out a_barcodes)
{
    // Reads all media and keeps the barcodes of those with the offline-requested bit, in the order
    // in which they were read. Nothing is reserved or changed.
    rm_OP_ID_m(GetOfflineCandidates);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         tlx::i_MediumSeq_t_var media = SelectAllMedia();
                         tlx::StringList_var list = new tlx::StringList();
                         for (CORBA::ULong i = 0; i < media->length(); ++i)
                         {
                             if ((media[i].status & rmdb_MEDIUM_OFFLINE_REQUESTED) == 0)
                             {
                                 continue;
                             }
                             log_DBG_m(dbg_LOW,
                                       "Offline Candidate found: " << media[i].barcode.in());
                             const CORBA::ULong n = list->length();
                             list->length(n + 1);
                             list[n] = CORBA::string_dup(media[i].barcode.in());
                         }
                         // Handed over once complete; until then the _var frees the list if
                         // anything throws.
                         a_barcodes = list._retn();
                     });
}

// A refused unload leaves the medium where it is: it is released all the same, and the caller
// hears i_FAILED with an error event, not success.
tlx::i_CompletionStatus_e
i_ResourceManager_i::GetOpenOMMCandidate(const char* a_partitionName,
                                         tlx::i_Medium_t& a_offlineCandidate)
{
    rm_OP_ID_m(GetOpenOMMCandidate);
    return ipc_ServantFrame(
        s_fnID_,
        [&]
        {
            const std::string part = rm_CatText(a_partitionName, "partition name");
            log_DBG_m(dbg_LOW, "GetOpenOMMCandidate for partition " << part);
            // Key 0 stands for "no medium picked". It must be set before the query, because the
            // caller's structure may hold an old key, and both the error path and the check after
            // the query rely on it.
            a_offlineCandidate.mediumKey = 0;
            uint32_t status = tlx::i_FAILED;
            try
            {
                dbo_GetOpenOMMCandidate op(part, a_offlineCandidate, status, *m_DBThread);
                op.Execute();
            }
            catch (...)
            {
                // The operation can fail after it has filled in a medium. The in-use mark is then
                // cleared before the exception goes on, so that the medium is not left blocked for
                // others.
                if (a_offlineCandidate.mediumKey != 0)
                {
                    MediumStatusClear(a_offlineCandidate.barcode.in(), rmdb_MEDIUM_IN_USE);
                }
                throw;
            }
            log_DBG_m(dbg_DETAIL, "Offline candidate status: " << a_offlineCandidate.status);
            // Without a medium there is nothing to unload or release, and the database's status is
            // returned as it is; success with key 0 is therefore possible and means that no
            // candidate was delivered.
            if (status != tlx::i_SUCCEDED || a_offlineCandidate.mediumKey == 0)
            {
                return static_cast<tlx::i_CompletionStatus_e>(status);
            }
            // Serves as text and flag at once: empty means that the unload raised nothing.
            std::string failure;
            try
            {
                // No library is at hand here, so null makes UnloadToOwnSlot look it up; false
                // limits the flip to volume 2.
                UnloadToOwnSlot(a_offlineCandidate, nullptr, false);
            }
            catch (...)
            {
                failure = CurrentFailureText();
            }
            // Reached after a good and a failed unload alike, since the handler above swallows the
            // exception. It must follow the unload, so that the medium stays marked in use while
            // it is being moved. If the clearing itself throws, the call ends through the frame.
            MediumStatusClear(a_offlineCandidate.barcode.in(), rmdb_MEDIUM_IN_USE);
            log_DBG_m(dbg_DETAIL, "Offline candidate status: " << a_offlineCandidate.status);
            if (!failure.empty())
            {
                log_WriteEvent(evt_ERROR,
                               "Failed to unload offline candidate " +
                                   std::string(a_offlineCandidate.barcode.in()) + ": " + failure,
                               "RM", 1, a_offlineCandidate.barcode.in());
                // The candidate stays filled in although the call reports failure, so a caller has
                // to go by the status and not by the key.
                return tlx::i_FAILED;
            }
            return static_cast<tlx::i_CompletionStatus_e>(status);
        });
}

// Counts the open candidates of a partition whatever their state: 3 available, 1 in use, 0 in
// backup and 2 needing backup give 6.
tlx::i_Count_t i_ResourceManager_i::GetOpenOMMCandidateCount(const char* a_partName)
{
    rm_OP_ID_m(GetOpenOMMCandidateCount);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                const std::string part = rm_CatText(a_partName, "partition name");
                                log_DBG_m(dbg_DETAIL, "partName" << part);
                                uint32_t available = 0, inUse = 0, inBackup = 0, needsBackup = 0;
                                dbo_GetOpenOMMCandidateCount op(part, available, inUse, inBackup,
                                                                needsBackup, *m_DBThread);
                                op.Execute();
                                return static_cast<tlx::i_Count_t>(available + inUse + inBackup +
                                                                   needsBackup);
                            });
}

// Finds a misplaced medium of the library, unloads it to its own slot and releases it. It follows
// the pattern of GetOpenOMMCandidate, but a failed search or release is logged and not thrown.
tlx::i_CompletionStatus_e
i_ResourceManager_i::GetMisplacedMedium(const char* a_libName, tlx::i_Medium_t& a_misplacedMedium)
{
    rm_OP_ID_m(GetMisplacedMedium);
    return ipc_ServantFrame(
        s_fnID_,
        [&]
        {
            const std::string libName = rm_CatText(a_libName, "library name");
            log_DBG_m(dbg_DETAIL, "a_libName=" << libName);
            uint32_t status = tlx::i_FAILED;
            // Stands outside the try blocks, so a failed library lookup reaches the caller as an
            // exception, while a failed search below becomes a returned i_FAILED. The record is
            // used again for the unload.
            tlx::i_Library_t_var lib = SelectLibrary(libName.c_str());
            a_misplacedMedium.mediumKey = 0;
            try
            {
                dbo_GetMisplacedMedium op(*m_DBThread, static_cast<int32_t>(lib->libraryKey),
                                          a_misplacedMedium, status);
                op.Execute();
            }
            catch (...)
            {
                log_DBG_m(dbg_NORM, "Caught exception while searching for "
                                        << "misplaced medium in library " << libName << ": "
                                        << CurrentFailureText());
                // The operation may have written a status before it threw, so it is set back to
                // failed; the check below then returns without an unload.
                status = tlx::i_FAILED;
            }
            if (status != tlx::i_SUCCEDED || a_misplacedMedium.mediumKey == 0)
            {
                return static_cast<tlx::i_CompletionStatus_e>(status);
            }
            const std::string barcode = a_misplacedMedium.barcode.in();
            std::string failure;
            try
            {
                // Passes the library already read, which saves a second lookup, and true, so that
                // a double-sided medium is flipped for every volume above 1.
                UnloadToOwnSlot(a_misplacedMedium, &lib.in(), true);
            }
            catch (...)
            {
                // The text has to be taken inside the handler, while the exception is still in
                // progress.
                failure = CurrentFailureText();
                log_DBG_m(dbg_NORM,
                          "Caught exception while unloading misplaced medium " << barcode);
            }
            try
            {
                // A failed release is logged and goes no further, so that it cannot hide the
                // outcome of the unload, which is reported next.
                MediumStatusClear(barcode.c_str(), rmdb_MEDIUM_IN_USE);
            }
            catch (...)
            {
                log_DBG_m(dbg_NORM,
                          "Caught exception while releasing misplaced medium " << barcode);
            }
            // Checked after the release, so that the medium is given back before the failure is
            // reported and the call returns.
            if (!failure.empty())
            {
                log_WriteEvent(evt_ERROR,
                               "Failed to unload misplaced medium " + barcode + ": " + failure,
                               "RM", 1, barcode);
                return tlx::i_FAILED;
            }
            return static_cast<tlx::i_CompletionStatus_e>(status);
        });
}
