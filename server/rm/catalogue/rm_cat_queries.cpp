// Catalogue queries on media pools, magazines, media, medium volumes, pool usage and slots.
#include "i_rm_impl.h"
#include "ipc_log.h"
#include "rm_cat.h"

namespace
{

// The single-medium queries write the record they got at level 4.
#define rm_CAT_LOG_MEDIUM_m(a_rec)                                                                 \
    log_DBG_m(dbg_DETAIL, "Selected Medium:\n" << ipc_Log::LogMedium(a_rec))

} // namespace

tlx::i_MediaPoolSeq_t* i_ResourceManager_i::SelectAllMediaPools()
{
    rm_OP_ID_m(SelectAllMediaPools);
    return rm_CatSelect<dbo_SelectAllMediaPool, tlx::i_MediaPoolSeq_t>(
        s_fnID_, *m_DBThread,
        [&]
        {
            log_DBG_m(dbg_LOW, "Select All MediaPools");
            // No search values are passed, so the choice by type or partition is left to
            // SelectMediaPoolByType and SelectMediaPoolByPartition.
            return std::make_tuple();
        });
}

tlx::i_MediaMagazineList_t* i_ResourceManager_i::ListAllMagazines()
{
    rm_OP_ID_m(ListAllMagazines);
    return rm_CatSelect<dbo_SelectAllMagazines, tlx::i_MediaMagazineList_t>(
        s_fnID_, *m_DBThread,
        [&]
        {
            log_DBG_m(dbg_LOW, "Select All MediaMagazines");
            // The operation takes nothing to narrow the magazines by, neither a library nor a
            // pool.
            return std::make_tuple();
        });
}

// Looks a medium up by barcode and logs at two points. The first lambda writes the value searched
// for, so a lookup that fails still shows what was asked; the second receives the filled record
// and writes it at detail level. The other single-medium queries below follow the same scheme,
// except that SelectMediumByVolList logs only the result.
tlx::i_Medium_t* i_ResourceManager_i::SelectMedium(const char* a_mediumBarcode)
{
    rm_OP_ID_m(SelectMedium);
    return rm_CatSelect<dbo_SelectMedium, tlx::i_Medium_t>(
        s_fnID_, *m_DBThread,
        [&]
        {
            const std::string barcode = rm_CatText(a_mediumBarcode, "barcode");
            log_DBG_m(dbg_LOW, "Select Medium  " << barcode);
            // The barcode is copied into the tuple because the local string ends with this lambda,
            // before the operation can use it.
            return std::make_tuple(barcode);
        },
        [&](const tlx::i_Medium_t& a_rec) { rm_CAT_LOG_MEDIUM_m(a_rec); });
}

tlx::i_Medium_t* i_ResourceManager_i::SelectMediumByDrive(const char* a_driveName)
{
    rm_OP_ID_m(SelectMediumByDrive);
    return rm_CatSelect<dbo_SelectMediumByDrive, tlx::i_Medium_t>(
        s_fnID_, *m_DBThread,
        [&]
        {
            const std::string drive = rm_CatText(a_driveName, "drive name");
            log_DBG_m(dbg_LOW, "Select Medium by Drive " << drive);
            // The drive's name is the whole search value; no host is passed with it, unlike in
            // SelectDriveHost, which needs both.
            return std::make_tuple(drive);
        },
        [&](const tlx::i_Medium_t& a_rec) { rm_CAT_LOG_MEDIUM_m(a_rec); });
}

// Finds one medium from a list of volumes. The sequence is copied into the tuple whole and is not
// examined here, so an empty list reaches the operation like any other.
tlx::i_Medium_t* i_ResourceManager_i::SelectMediumByVolList(const tlx::i_MediumVolSeq_t& a_volList)
{
    rm_OP_ID_m(SelectMediumByVolList);
    return rm_CatSelect<dbo_SelectMediumByVolList, tlx::i_Medium_t>(
        s_fnID_, *m_DBThread, [&] { return std::make_tuple(a_volList); },
        [&](const tlx::i_Medium_t& a_rec) { rm_CAT_LOG_MEDIUM_m(a_rec); });
}

tlx::i_Medium_t* i_ResourceManager_i::SelectMediumByKey(tlx::i_DBKey_t a_mediumKey)
{
    rm_OP_ID_m(SelectMediumByKey);
    return rm_CatSelect<dbo_SelectMediumByKey, tlx::i_Medium_t>(
        s_fnID_, *m_DBThread,
        [&]
        {
            log_DBG_m(dbg_LOW, "Select Medium by Key " << a_mediumKey);
            // The log line shows the key as received, while the operation gets what rm_CatKey
            // makes of it.
            return std::make_tuple(rm_CatKey(a_mediumKey));
        },
        [&](const tlx::i_Medium_t& a_rec) { rm_CAT_LOG_MEDIUM_m(a_rec); });
}

// Returns a sequence, since a media set can hold several media. Neither the key nor the result is
// logged by this method.
tlx::i_MediumSeq_t* i_ResourceManager_i::SelectMediumByMediaSetKey(tlx::i_DBKey_t a_MediaSetKey)
{
    rm_OP_ID_m(SelectMediumByMediaSetKey);
    return rm_CatSelect<dbo_SelectMediumByMediaSetKey, tlx::i_MediumSeq_t>(
        s_fnID_, *m_DBThread, [&] { return std::make_tuple(rm_CatKey(a_MediaSetKey)); });
}

// Stands among the queries but changes the catalogue, and so goes through rm_CatChange. Nothing
// comes back to the caller, who has to select the medium again to see its new state.
void i_ResourceManager_i::ForceCloseMedia(tlx::i_DBKey_t a_mediumKey)
{
    rm_OP_ID_m(ForceCloseMedia);
    rm_CatChange<dbo_MediumForceClosed>(s_fnID_, *m_DBThread,
                                        [&]
                                        {
                                            log_DBG_m(dbg_LOW, "Force to close medium by Key "
                                                                   << a_mediumKey);
                                            return std::make_tuple(rm_CatKey(a_mediumKey));
                                        });
}

tlx::i_MediumSeq_t* i_ResourceManager_i::SelectMediumByPool(tlx::i_DBKey_t a_poolKey)
{
    rm_OP_ID_m(SelectMediumByPool);
    return rm_CatSelect<dbo_SelectMediumByPool, tlx::i_MediumSeq_t>(
        s_fnID_, *m_DBThread, [&] { return std::make_tuple(a_poolKey); });
}

tlx::i_Medium_t* i_ResourceManager_i::SelectMediumBySerialNo(const char* a_serialNo)
{
    rm_OP_ID_m(SelectMediumBySerialNo);
    return rm_CatSelect<dbo_SelectMediumBySerialNo, tlx::i_Medium_t>(
        s_fnID_, *m_DBThread,
        [&]
        {
            const std::string serial = rm_CatText(a_serialNo, "serial number");
            log_DBG_m(dbg_LOW, "Select medium by serial Number: " << serial);
            // The serial number is passed as text and copied, so leading zeros and letters in it
            // are kept.
            return std::make_tuple(serial);
        },
        [&](const tlx::i_Medium_t& a_rec) { rm_CAT_LOG_MEDIUM_m(a_rec); });
}

// Names and UUIDs of the medium's pool and of its partition; a pool or partition that is not
// found leaves the location as filled so far.
tlx::i_MediaLocation_t* i_ResourceManager_i::GetMediaLocation(const tlx::i_Medium_t& a_medium)
{
    rm_OP_ID_m(GetMediaLocation);
    // Two operations contribute to one result, which rm_CatSelect with its single operation type
    // does not cover. The method therefore sets up the servant frame and the result record itself
    // and runs the lookups inside them.
    return ipc_ServantFrame(
        s_fnID_,
        [&]
        {
            return rm_CatResult<tlx::i_MediaLocation_t>(
                [&](tlx::i_MediaLocation_t& a_loc)
                {
                    // The fields get their values before the first lookup, because an incomplete
                    // location is an accepted answer. Each member takes over the buffer that
                    // string_dup allocates and frees it later, so nothing is released here.
                    a_loc.mediaPoolName = CORBA::string_dup("");
                    // The UUID the medium carries is kept when the pool is not found. The caller
                    // then gets that UUID with an empty pool name and empty partition fields.
                    a_loc.mediaPoolUUID = a_medium.poolUUIDString;
                    a_loc.partitionName = CORBA::string_dup("");
                    a_loc.partitionUUID = CORBA::string_dup("");
                    try
                    {
                        tlx::i_MediaPool_t pool;
                        dbo_SelectMediaPoolbyUUID poolOp(a_medium.poolUUIDString.in(), pool,
                                                         *m_DBThread);
                        poolOp.Execute();
                        // Copied before the partition is looked up, so a missing partition does
                        // not cost the caller the pool. A medium whose pool exists but whose
                        // partition does not yields the pool's name and UUID and two empty
                        // partition fields.
                        a_loc.mediaPoolName = pool.mediaPoolName;
                        a_loc.mediaPoolUUID = pool.poolUUIDString;
                        rm_Partition part;
                        // The partition's UUID comes from the pool just read, not from the medium,
                        // so this lookup cannot be moved ahead of the first one.
                        dbo_SelectPartitionByUuid partOp(pool.partitionUUIDString.in(), part,
                                                         *m_DBThread);
                        partOp.Execute();
                        // The partition record holds std::string values, so they are duplicated
                        // into CORBA buffers; the pool's members are CORBA strings already and are
                        // copied by plain assignment.
                        a_loc.partitionName = CORBA::string_dup(part.partitionName.c_str());
                        a_loc.partitionUUID = CORBA::string_dup(part.partitionUUIDString.c_str());
                    }
                    catch (const zyn_DBException& e)
                    {
                        // Only a missing row is tolerated. Any other database error is thrown on
                        // unchanged, so that a failed read is not presented as a medium without a
                        // pool.
                        if (e.GetError() != rmdb_NOT_FOUND)
                        {
                            throw;
                        }
                        log_DBG_m(dbg_NORM, "Location incomplete: " << e.GetFriendly());
                    }
                    catch (const zyn_Error& e)
                    {
                        // A missing row can also arrive as a zyn_Error with its own code. Both
                        // handlers must treat it alike, or the answer would depend on which
                        // exception type was thrown.
                        if (e.GetError() != ie_RMDB_NOTFOUND)
                        {
                            throw;
                        }
                        log_DBG_m(dbg_NORM, "Location incomplete: " << e.GetFriendly());
                    }
                });
        });
}

tlx::i_MediumSeq_t* i_ResourceManager_i::SelectAllMedia()
{
    rm_OP_ID_m(SelectAllMedia);
    return rm_CatSelect<dbo_SelectAllMedium, tlx::i_MediumSeq_t>(
        s_fnID_, *m_DBThread,
        [&]
        {
            log_DBG_m(dbg_LOW, "Select All Mediums");
            // The result is not limited in any way here, so its size grows with the number of
            // media in the catalogue.
            return std::make_tuple();
        });
}

// Differs from SelectAllMedia only in the operation used. The order by set comes from that
// operation; nothing is sorted on this side, and a caller that groups media by set relies on it.
tlx::i_MediumSeq_t* i_ResourceManager_i::SelectAllMediaOrderedBySet()
{
    rm_OP_ID_m(SelectAllMediaOrderedBySet);
    return rm_CatSelect<dbo_SelectAllMediumOrderedBySet, tlx::i_MediumSeq_t>(
        s_fnID_, *m_DBThread, [&] { return std::make_tuple(); });
}

tlx::i_MediumSeq_t* i_ResourceManager_i::SelectAllIOMagMedia(const char* a_libraryName)
{
    rm_OP_ID_m(SelectAllIOMagMedia);
    return rm_CatSelect<dbo_SelectAllIOMagMedia, tlx::i_MediumSeq_t>(
        s_fnID_, *m_DBThread,
        [&]
        {
            std::string lib = rm_CatText(a_libraryName, "library name");
            // The library name is the only value passed; which media count as lying in an I/O
            // magazine is settled by the operation.
            return std::make_tuple(lib);
        });
}

tlx::i_Count_t i_ResourceManager_i::GetMediaSetSize(tlx::i_Index_t a_mediaSetKey)
{
    rm_OP_ID_m(GetMediaSetSize);
    // The answer is a number and not a record, so the operation is built and run directly within
    // the servant frame.
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                // Handed to the operation as the place for its result, so it must
                                // be declared before the operation and outlive Execute. It is
                                // converted to the interface's count type only on return.
                                uint32_t count = 0;
                                dbo_GetMediaSetSize op(a_mediaSetKey, count, *m_DBThread);
                                op.Execute();
                                return static_cast<tlx::i_Count_t>(count);
                            });
}

tlx::i_MediumVol_t* i_ResourceManager_i::SelectMediumVol(const char* a_mediumBarcode,
                                                         tlx::i_Index_t a_mediumVolNr)
{
    rm_OP_ID_m(SelectMediumVol);
    return rm_CatSelect<dbo_SelectMediumVol, tlx::i_MediumVol_t>(
        s_fnID_, *m_DBThread,
        [&]
        {
            const std::string barcode = rm_CatText(a_mediumBarcode, "barcode");
            log_DBG_m(dbg_LOW, "Select MediumVolume:  " << barcode << " " << a_mediumVolNr);
            // A volume is identified by its medium's barcode and its number on that medium; the
            // number alone would fit volumes on many media.
            return std::make_tuple(barcode, a_mediumVolNr);
        });
}

// The counterpart of SelectMediumVol for callers that hold the medium's key. It does not depend on
// the barcode, which ChangeMediumBarcodes can alter.
tlx::i_MediumVol_t* i_ResourceManager_i::SelectMediumVolByKey(tlx::i_DBKey_t a_mediumKey,
                                                              tlx::i_Index_t a_mediumVolNr)
{
    rm_OP_ID_m(SelectMediumVolByKey);
    return rm_CatSelect<dbo_SelectMediumVolByKey, tlx::i_MediumVol_t>(
        s_fnID_, *m_DBThread,
        [&]
        {
            log_DBG_m(dbg_LOW, "Select MediumVolume:  " << a_mediumKey << " " << a_mediumVolNr);
            return std::make_tuple(rm_CatKey(a_mediumKey), a_mediumVolNr);
        });
}

tlx::i_MediumVol_t* i_ResourceManager_i::SelectMediumVolByUUID(const char* a_medVolUUID)
{
    rm_OP_ID_m(SelectMediumVolByUUID);
    return rm_CatSelect<dbo_SelectMediumVolByUUID, tlx::i_MediumVol_t>(
        s_fnID_, *m_DBThread,
        [&]
        {
            const std::string uuid = rm_CatText(a_medVolUUID, "volume UUID");
            log_DBG_m(dbg_LOW, "Select MediumVolume:  " << uuid);
            // The UUID identifies the volume by itself, so neither a medium nor a volume number
            // goes with it.
            return std::make_tuple(uuid);
        });
}

tlx::i_MediumVol_t* i_ResourceManager_i::SelectMediumVolByUdoId(const char* a_medVolUdoId)
{
    rm_OP_ID_m(SelectMediumVolByUdoId);
    return rm_CatSelect<dbo_SelectMediumVolByUdoId, tlx::i_MediumVol_t>(
        s_fnID_, *m_DBThread,
        [&]
        {
            const std::string id = rm_CatText(a_medVolUdoId, "volume identifier");
            log_DBG_m(dbg_LOW, "Select MediumVolume:  " << id);
            // This identifier is a different search value from the UUID and has an operation of
            // its own; both are plain strings, so a caller that mixes them up gets no help from
            // the compiler.
            return std::make_tuple(id);
        });
}

tlx::i_MediumVolSeq_t* i_ResourceManager_i::SelectAllMediumVol()
{
    rm_OP_ID_m(SelectAllMediumVol);
    return rm_CatSelect<dbo_SelectAllMediumVol, tlx::i_MediumVolSeq_t>(
        s_fnID_, *m_DBThread,
        [&]
        {
            log_DBG_m(dbg_LOW, "Select All MediumVol");
            // Takes the volumes of all media; SelectAllMediumVolByBarcode is the narrower choice
            // for a single medium.
            return std::make_tuple();
        });
}

tlx::i_MediumVolSeq_t* i_ResourceManager_i::SelectAllMediumVolByBarcode(const char* a_mediumBarcode)
{
    rm_OP_ID_m(SelectAllMediumVolByBarcode);
    return rm_CatSelect<dbo_SelectAllMediumVolByBarcode, tlx::i_MediumVolSeq_t>(
        s_fnID_, *m_DBThread,
        [&]
        {
            const std::string barcode = rm_CatText(a_mediumBarcode, "barcode");
            log_DBG_m(dbg_LOW, "Select All MediumVol by Barcode" << barcode);
            // Only the barcode is passed and no volume number, hence a sequence where
            // SelectMediumVol returns a single volume.
            return std::make_tuple(barcode);
        });
}

tlx::i_MediumSeqByVol_t* i_ResourceManager_i::SelectAllMediumVolByPart(const char* a_partName)
{
    rm_OP_ID_m(SelectAllMediumVolByPart);
    return rm_CatSelect<dbo_SelectAllMediumVolByPart, tlx::i_MediumSeqByVol_t>(
        s_fnID_, *m_DBThread,
        [&]
        {
            const std::string part = rm_CatText(a_partName, "partition name");
            log_DBG_m(dbg_LOW, "Select All MediumVols By Partiton:" << part);
            // The flag is what separates this method from SelectAllUnrecoveredMedVol, which uses
            // the same operation: false asks for the partition's volumes without the limit to
            // unrecovered ones.
            return std::make_tuple(part, false);
        });
}

tlx::i_MediumSeqByVol_t* i_ResourceManager_i::SelectAllUnrecoveredMedVol(const char* a_partName)
{
    rm_OP_ID_m(SelectAllUnrecoveredMedVol);
    return rm_CatSelect<dbo_SelectAllMediumVolByPart, tlx::i_MediumSeqByVol_t>(
        s_fnID_, *m_DBThread,
        [&]
        {
            const std::string part = rm_CatText(a_partName, "partition name");
            log_DBG_m(dbg_LOW, "Select All Unrecovered MediumVols By Partiton:" << part);
            // With true the shared operation returns only the unrecovered volumes. A change to
            // dbo_SelectAllMediumVolByPart therefore affects both methods.
            return std::make_tuple(part, true);
        });
}

CORBA::Boolean i_ResourceManager_i::IsSomeVolumeUsed(const char* a_partName)
{
    rm_OP_ID_m(IsSomeVolumeUsed);
    // A yes or no answer has no record to fill, so the operation runs directly in the servant
    // frame, as in GetMediaSetSize. The name is converted inside the frame too, so an exception
    // from that step is thrown within it.
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                const std::string part = rm_CatText(a_partName, "partition name");
                                log_DBG_m(dbg_LOW, "Is some volume used for Partiton:" << part);
                                // The operation writes its answer into this bool. CORBA::Boolean
                                // can be a different type, so the conversion waits until the
                                // return.
                                bool used = false;
                                dbo_IsSomeVolumeUsed op(part, used, *m_DBThread);
                                op.Execute();
                                return static_cast<CORBA::Boolean>(used);
                            });
}

tlx::i_PoolInfoSeq_t* i_ResourceManager_i::PoolInfo(const char* a_partName)
{
    rm_OP_ID_m(PoolInfo);
    return rm_CatSelect<dbo_PoolInfo, tlx::i_PoolInfoSeq_t>(
        s_fnID_, *m_DBThread,
        [&]
        {
            const std::string part = rm_CatText(a_partName, "partition name");
            log_DBG_m(dbg_LOW, "PoolInfo " << part);
            // The partition name is the single search value, and the usage of its pools comes back
            // as one sequence.
            return std::make_tuple(part);
        });
}

CORBA::Boolean i_ResourceManager_i::SlotEmpty(const tlx::i_Slot_t& a_slot)
{
    rm_OP_ID_m(SlotEmpty);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                // Starts as false, and is returned only if Execute comes back
                                // without throwing; a failed query leaves through the frame and is
                                // not reported as an occupied slot.
                                bool empty = false;
                                dbo_SlotEmpty op(a_slot, empty, *m_DBThread);
                                op.Execute();
                                return static_cast<CORBA::Boolean>(empty);
                            });
}

// Unlike the methods around it, this one has no servant frame and takes a std::string. It handles
// the failure of its query itself: a zyn_Exception is logged and answered with 0, so a caller
// reads 0 as no drive to use, whether none is available or the count could not be made.
int32_t i_ResourceManager_i::CountDrivesAvailable(std::string a_libName)
{
    log_FUNC_CLS_m(i_ResourceManager_i, CountDrivesAvailable);
    int32_t count = 0;
    try
    {
        dbo_CountDrivesAvailable op(a_libName, count, *m_DBThread);
        op.Execute();
    }
    catch (const zyn_Exception& e)
    {
        // Set back to 0 because the operation works directly on this variable and could have
        // written to it before it failed.
        count = 0;
        log_ERR_m(log_ERROR,
                  "Failed to count available drives in library " << a_libName << ": " << e);
    }
    return count;
}

// Searches media by location, status and two time ranges, one for opening and one for closing. The
// values are passed on as they come, so a range whose start lies after its end is not caught here.
tlx::i_MediaInfo_v_t*
i_ResourceManager_i::NamespaceSearch(tlx::i_MediaLocation_e a_location, tlx::i_Status_t a_status,
                                     tlx::i_Time_t a_startOpened, tlx::i_Time_t a_endOpened,
                                     tlx::i_Time_t a_startClosed, tlx::i_Time_t a_endClosed)
{
    // The database makes the selection.
    rm_OP_ID_m(NamespaceSearch);
    return ipc_ServantFrame(
        s_fnID_,
        [&]
        {
            // The location is cast to int so that the log shows the enumerator's number.
            log_DBG_m(dbg_DETAIL, "a_MediaLocation_e: " << static_cast<int>(a_location)
                                                        << ", a_MediaStatus: " << a_status
                                                        << ", startDateOpened: " << a_startOpened
                                                        << ", endDateOpened: " << a_endOpened
                                                        << ", startDateClosed: " << a_startClosed
                                                        << ", endDateClosed: " << a_endClosed);
            return rm_CatResult<tlx::i_MediaInfo_v_t>(
                [&](tlx::i_MediaInfo_v_t& a_seq)
                {
                    // The result sequence is the first argument here, whereas operations such as
                    // dbo_SelectMedium take it after their search values. The operation is
                    // therefore built by hand inside rm_CatResult. The four times share one type,
                    // so their order has to be kept with care: opened from and to, then closed
                    // from and to.
                    dbo_NamespaceSearch op(a_seq, a_location, a_status, a_startOpened, a_endOpened,
                                           a_startClosed, a_endClosed, *m_DBThread);
                    op.Execute();
                });
        });
}
