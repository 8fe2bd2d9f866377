// Medium location events: loads, unloads, ejects, entries, pool moves, unusable media, and the
// check that media of data pools lie in their pool's library.
#include "i_rm_impl.h"
#include "literals.h"
#include "rm_cat.h"
#include "tlx_alert.h"

// Records in the database where media are and reacts to the consequences. Most events go through
// rm_CatChange: a first lambda builds the operation's arguments, the operation runs, and an
// optional second lambda does the follow-up, such as waking m_queue, correcting the drive cache or
// checking free media. Results the follow-up needs travel through variables declared outside both
// lambdas. VerifyMediaPoolLibraries, also run from MediumEntered, compares each data pool's
// library with that of its media and corrects one status bit.
void i_ResourceManager_i::MediumLoaded(const char* a_libName, const char* a_medBarcode,
                                       const char* a_driveAddr, CORBA::Boolean a_flip)
{
    rm_OP_ID_m(MediumLoaded);
    rm_CatChange<dbo_MediumLoaded>(
        s_fnID_, *m_DBThread,
        [&]
        {
            const std::string lib = rm_CatText(a_libName, "library name");
            const std::string bc = rm_CatText(a_medBarcode, "barcode");
            const std::string drive = rm_CatText(a_driveAddr, "drive address");
            log_DBG_m(dbg_LOW, "Medium " << bc << " loaded in drive " << drive << " of " << lib
                                         << (a_flip ? " (flipped)" : ""));
            return std::make_tuple(lib, bc, drive, static_cast<bool>(a_flip));
        });
}

void i_ResourceManager_i::MediumUnLoaded(const char* a_libName, const char* a_medBarcode,
                                         const char* a_slotAddr, tlx::i_Type_t a_slotType)
{
    rm_OP_ID_m(MediumUnLoaded);
    // The follow-up wakes the queue after the change is recorded, because an unload can leave a
    // drive free for waiting work. A load has no such step.
    rm_CatChange<dbo_MediumUnloaded>(
        s_fnID_, *m_DBThread,
        [&]
        {
            const std::string lib = rm_CatText(a_libName, "library name");
            const std::string bc = rm_CatText(a_medBarcode, "barcode");
            const std::string slot = rm_CatText(a_slotAddr, "slot address");
            log_DBG_m(dbg_LOW, "Medium " << bc << " unloaded to slot " << slot << " type "
                                         << a_slotType << " of " << lib);
            return std::make_tuple(lib, bc, slot, static_cast<uint32_t>(a_slotType));
        },
        [&] { m_queue.Activate(); });
}

void i_ResourceManager_i::MediumEjected(const char* a_barcode)
{
    rm_OP_ID_m(MediumEjected);
    // Shared by both lambdas: the operation fills it through a reference and the follow-up reads
    // it. It stays 0 if no drive is reported.
    int32_t driveKey = 0;
    rm_CatChange<dbo_MediumEjected>(
        s_fnID_, *m_DBThread,
        [&]
        {
            const std::string bc = rm_CatText(a_barcode, "barcode");
            log_DBG_m(dbg_LOW, "Medium " << bc << " ejected");
            // The tuple type is spelled out to keep int32_t&. std::make_tuple would store a copy
            // of driveKey, and the follow-up would then see 0 every time.
            return std::tuple<std::string, int32_t&>(bc, driveKey);
        },
        [&]
        {
            // Only a medium that was in a drive leaves a stale entry in the hardware cache.
            if (driveKey > 0)
            {
                const tlx::i_DriveHWInfoSeq_t drives = m_hwInfoCache.GetDriveHWInfo();
                for (CORBA::ULong i = 0; i < drives.length(); ++i)
                {
                    if (drives[i].drvKey == static_cast<tlx::i_DBKey_t>(driveKey))
                    {
                        // The entry is changed in a copy and takes effect only when SetDriveHWInfo
                        // hands it back to the cache.
                        tlx::i_DriveHWInfo_t e = drives[i];
                        // The current side must be saved before it is zeroed. A drive with medium
                        // key 17, volume 2 ends with 17 and 2 as its last side and 0 and 0 as its
                        // current one.
                        e.lastMedSide = e.currMedSide;
                        e.currMedSide.mediumKey = 0;
                        e.currMedSide.medVolNr = 0;
                        m_hwInfoCache.SetDriveHWInfo(e);
                        break;
                    }
                }
            }
            // Without library agents the cache is still corrected, but the queue is not woken and
            // free media are not checked.
            if (g_cmn.envVar.GetOperationMode() != TLX_NO_LA_MODE)
            {
                m_queue.Activate();
                CheckFreeMedia(0);
            }
        });
}

CORBA::Boolean i_ResourceManager_i::MediumEntered(const char* a_barcode, const char* a_barcode2,
                                                  const tlx::i_Slot_t& a_slot,
                                                  tlx::i_Type_t a_poolType,
                                                  CORBA::Boolean& a_trigMig)
{
    rm_OP_ID_m(MediumEntered);
    // Plain bool variables are used because the operation's tuple takes bool&, while the method's
    // own types are CORBA::Boolean.
    bool result = false;
    bool trigMig = false;
    // Gives the out parameter a defined value before anything can throw; the real answer is copied
    // in only after the change.
    a_trigMig = false;
    rm_CatChange<dbo_MediumEntered>(
        s_fnID_, *m_DBThread,
        [&]
        {
            const std::string bc = rm_CatText(a_barcode, "barcode");
            const std::string bc2 = rm_CatText(a_barcode2, "second barcode");
            log_DBG_m(dbg_LOW, "Medium " << bc << " entered into slot " << a_slot.slotAddr.in()
                                         << " of " << a_slot.libraryName.in());
            // As with the ejected medium, the explicit type keeps the last two elements as
            // references, so the operation's answers reach result and trigMig.
            return std::tuple<std::string, std::string, tlx::i_Slot_t, int32_t, bool&, bool&>(
                bc, bc2, a_slot, a_poolType, result, trigMig);
        },
        [&]
        {
            a_trigMig = trigMig;
            // The pool libraries are verified only when the operation leaves result false, and
            // then ahead of the free-media check, so the status bits are corrected first.
            if (!result)
            {
                VerifyMediaPoolLibraries();
            }
            CheckFreeMedia(0);
        });
    return result;
}

namespace
{

// A medium moved to a pool by Op (none in the mode without library agents); the pool monitor is
// woken afterwards.
template <class Op>
void MediumToPool(i_ResourceManager_i& a_rm, rm_DBThread& a_db, const log_FunctionID& s_fnID_,
                  const char* a_barcode, const char* a_pool)
{
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         const std::string bc = rm_CatText(a_barcode, "barcode");
                         // The return leaves only the lambda: neither Op nor the free-media check
                         // runs, and the caller sees a normal end.
                         if (g_cmn.envVar.GetOperationMode() == TLX_NO_LA_MODE)
                         {
                             log_DBG_m(dbg_NORM, "In TLX_NO_LA_MODE mode. Exiting...");
                             return;
                         }
                         log_DBG_m(dbg_LOW, "Medium " << bc << " to " << a_pool);
                         // Op alone determines the target pool and must be constructible from a
                         // barcode and the database thread. The text in a_pool serves the log line
                         // only.
                         Op op(bc, a_db);
                         op.Execute();
                         // Reached only if Execute did not throw, so the monitor is not woken for
                         // a move that failed.
                         a_rm.CheckFreeMedia(0);
                     });
}

} // namespace

void i_ResourceManager_i::MediumToScratchPool(const char* a_barcode)
{
    rm_OP_ID_m(MediumToScratchPool);
    // The template argument is what picks the pool; the last argument only describes it.
    MediumToPool<dbo_MediumToScratchPool>(*this, *m_DBThread, s_fnID_, a_barcode,
                                          "its scratch pool");
}

void i_ResourceManager_i::MediumToBackupPool(const char* a_barcode)
{
    rm_OP_ID_m(MediumToBackupPool);
    MediumToPool<dbo_MediumToBackupPool>(*this, *m_DBThread, s_fnID_, a_barcode, "the backup pool");
}

// The status word alone becomes 0x4, in one statement: what other threads change in the record
// meanwhile (its location, say) is kept.
void i_ResourceManager_i::SetMediumUnusable(const char* a_barcode)
{
    rm_OP_ID_m(SetMediumUnusable);
    // Declared out here because the first lambda fills it and the event text in the second one
    // uses it.
    std::string barcode;
    rm_CatChange<dbo_MediumStatusChange>(
        s_fnID_, *m_DBThread,
        [&]
        {
            barcode = rm_CatText(a_barcode, "barcode");
            log_DBG_m(dbg_DETAIL, "barcode =  " << barcode);
            // The arguments are barcode, bits to clear and bits to set. Clearing with all ones
            // wipes the old word, so a status of 0x1020 first becomes 0 and then 0x4.
            return std::make_tuple(barcode, ~uint32_t(0), rmdb_MEDIUM_UNUSABLE);
        },
        [&] {
            log_WriteEvent(evt_WARNING, "Marking medium as Unusable. Barcode : " + barcode, "", 0,
                           "");
        });
}

// Each change writes bit 0x1000 alone, so concurrent changes of the medium survive.
void i_ResourceManager_i::VerifyMediaPoolLibraries()
{
    log_FUNC_CLS_m(i_ResourceManager_i, VerifyMediaPoolLibraries);
    const std::string bitText = tlx_MediaStatusToText(rmdb_MEDIUM_NOT_IN_POOL_LIBRARY);
    // Read once, so the whole pass judges all media by the same setting.
    const bool perLibrary = IsPoolPerLibraryOn();
    tlx::i_MediaPoolSeq_t_var pools = SelectAllMediaPools();
    for (CORBA::ULong p = 0; p < pools->length(); ++p)
    {
        const tlx::i_MediaPool_t& pool = pools[p];
        // Media of other pools are not examined, and a mark they may carry stays.
        if (!tlx_IsDataPool(pool.mediaPoolType))
        {
            continue;
        }
        const std::string source = pool.sourceLibrary.in();
        tlx::i_MediumSeq_t_var media = SelectMediumByPool(pool.mediaPoolKey);
        for (CORBA::ULong i = 0; i < media->length(); ++i)
        {
            const tlx::i_Medium_t& m = media[i];
            const std::string lib = m.libraryName.in();
            const std::string barcode = m.barcode.in();
            // An empty library name on either side counts as not outside, since there is nothing
            // to compare. With the per-library setting off, outside is false for each medium, so
            // marks left from earlier are removed.
            const bool outside = perLibrary && !source.empty() && !lib.empty() && source != lib;
            const bool marked = (m.status & rmdb_MEDIUM_NOT_IN_POOL_LIBRARY) != 0;
            // Work is needed only when fact and mark differ. A pool of library A with an unmarked
            // medium in B gets the bit set; once that medium is back in A, outside is false,
            // marked is true and the bit is cleared.
            if (outside == marked)
            {
                continue;
            }
            // Exactly one of the two becomes nonzero below, so the statement either clears the bit
            // or sets it.
            uint32_t clear = 0;
            uint32_t set = 0;
            tlx_Alert::NotificationType alert;
            if (marked)
            {
                log_WriteEvent("Clearing media status flags : " + bitText, "", 0, barcode);
                clear = rmdb_MEDIUM_NOT_IN_POOL_LIBRARY;
                alert = tlx_Alert::MEDIUM_STATUS_RESET;
            }
            else
            {
                log_WriteEvent("Setting media status flags : " + bitText, "", 0, barcode);
                set = rmdb_MEDIUM_NOT_IN_POOL_LIBRARY;
                alert = tlx_Alert::MEDIUM_STATUS_SET;
            }
            // The try block covers one medium, so a failed change is logged and the loop goes on
            // with the next.
            try
            {
                dbo_MediumStatusChange op(barcode, clear, set, *m_DBThread);
                op.Execute();
                tlx_Alert::CAlert a(alert);
                a.mf_AddParameter("BARCODE", barcode);
                a.mf_AddParameter("STATUS", bitText);
                // By now the status is already changed; a failed notification is logged and does
                // not undo it.
                if (tlx_Alert::Notify(a) != 0)
                {
                    log_DBG_m(dbg_LOW,
                              "Failed to set/clear " << bitText << " flag on/from medium.");
                }
            }
            catch (...)
            {
                log_DBG_m(dbg_LOW, "Failed to set/clear " << bitText << " flag on/from medium.");
            }
        }
    }
}
