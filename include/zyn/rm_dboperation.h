// The database operation records of the resource manager. Each record is built on the
// caller's stack with its inputs (copied), references to its outputs and the database thread,
// and runs when Execute() is called. Included by rmdb.h.
#pragma once

#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

// A record whose constructor takes (a..., thread); inputs are value types, outputs references.
template <class... A> class rm_OpN : public rm_DBOperation
{
public:
    explicit rm_OpN(A... a_args, rm_DBThread& a_thread)
        : rm_DBOperation(a_thread), m_args(std::forward<A>(a_args)...)
    {
    }

protected:
    template <size_t I> auto& Arg() { return std::get<I>(m_args); }

private:
    std::tuple<A...> m_args;
};

// A record whose constructor takes the thread first: (thread, a...).
template <class... A> class rm_OpT : public rm_DBOperation
{
public:
    explicit rm_OpT(rm_DBThread& a_thread, A... a_args)
        : rm_DBOperation(a_thread), m_args(std::forward<A>(a_args)...)
    {
    }

protected:
    template <size_t I> auto& Arg() { return std::get<I>(m_args); }

private:
    std::tuple<A...> m_args;
};

// A record with one more item after the thread: (a..., thread, tail).
template <class Tail, class... A> class rm_OpTail : public rm_DBOperation
{
public:
    rm_OpTail(A... a_args, rm_DBThread& a_thread, Tail a_tail)
        : rm_DBOperation(a_thread), m_args(std::forward<A>(a_args)..., std::forward<Tail>(a_tail))
    {
    }

protected:
    template <size_t I> auto& Arg() { return std::get<I>(m_args); }

private:
    std::tuple<A..., Tail> m_args;
};

// One line per record: the class, its constructor (inherited), its Run and whether it writes.
#define rm_DBO_CLASS_m(a_name, a_writes, a_base, ...)                                              \
    class a_name : public a_base<__VA_ARGS__>                                                      \
    {                                                                                              \
        using Base_ = a_base<__VA_ARGS__>;                                                         \
                                                                                                   \
    public:                                                                                        \
        using Base_::Base_;                                                                        \
                                                                                                   \
    protected:                                                                                     \
        void Run(rm_SqlDB& a_db) override;                                                         \
        bool Writes() const override { return a_writes; }                                          \
    }

// dbo_X(a..., thread)
#define rm_DBO_m(a_name, ...) rm_DBO_CLASS_m(a_name, true, rm_OpN, __VA_ARGS__)
// dbo_X(thread)
#define rm_DBO0_m(a_name) rm_DBO_CLASS_m(a_name, true, rm_OpN)
// dbo_X(thread, a...)
#define rm_DBO_T_m(a_name, ...) rm_DBO_CLASS_m(a_name, true, rm_OpT, __VA_ARGS__)
// dbo_X(a..., thread, tail)
#define rm_DBO_TAIL_m(a_name, ...) rm_DBO_CLASS_m(a_name, true, rm_OpTail, __VA_ARGS__)
// Records that only read: they run beside the worker on a read-only connection.
#define rm_DBR_m(a_name, ...) rm_DBO_CLASS_m(a_name, false, rm_OpN, __VA_ARGS__)
#define rm_DBR_T_m(a_name, ...) rm_DBO_CLASS_m(a_name, false, rm_OpT, __VA_ARGS__)

using rm_LibKeys_t = std::vector<int32_t>;
using rm_KeyList_t = std::vector<int32_t>;
using rm_StringSeq_t = std::vector<rm_String>;
using rm_StringSet_t = std::set<rm_String>;

// Start-up, modes, identifiers.
rm_DBO0_m(dbo_InitAllResource);
// The start-up's resource state when live agents hold some: clears the in-use marks of every
// drive and medium but the listed keys.
rm_DBO_m(dbo_InitAllResourceKeep, rm_KeyList_t, rm_KeyList_t);
// Back-end agent daemons: stored (insert or replace by number), forgotten, listed by number.
rm_DBO_m(dbo_DaemonStore, rm_DaemonRecord);
rm_DBO_m(dbo_DaemonForget, uint32_t);
// Marks the row of that number given back by its job (its drive and medium stay).
rm_DBO_m(dbo_DaemonGiveBack, uint32_t);
rm_DBR_m(dbo_SelectDaemons, rm_DaemonRecords_t&);
// The queue's grants the catalogue holds (res_grant), by grant id.
rm_DBR_m(dbo_SelectGrants, rm_GrantRecords_t&);
// Forgets the listed grants as they were read (dbo_SelectGrants): each row only while its id,
// job, resource number, drive, medium and cloud volume are still those; a_taken gets the ones
// forgotten, in one transaction.
rm_DBO_m(dbo_ForgetGrants, rm_GrantRecords_t, rm_GrantRecords_t&);
// Clears the in-use marks of the listed drives and media that no grant and no agent row names.
rm_DBO_m(dbo_GiveBackUnnamed, rm_KeyList_t, rm_KeyList_t);
// Start-up of a new run: the end marks of the job releases so far become marks of an earlier run.
rm_DBO0_m(dbo_NewRunGrantEnds);
// The queue's grant of a cloud volume (its record's resource number and cloud volume key) for
// its holder; ended by the job's release of that cloud volume (dbo_ReleaseJobResources).
rm_DBO_m(dbo_RecordCloudGrant, rm_GrantHolder_t, rm_Resource_t);
rm_DBO_T_m(dbo_TogglePoolPerLibrary, bool);
rm_DBR_T_m(dbo_IsPoolPerLibraryOn, bool&);
rm_DBO_m(dbo_SetBackupStatus, uint32_t);
rm_DBR_m(dbo_InitJobIdGen, rm_JobIdGen&);
rm_DBO_m(dbo_NewJobIdGen, rm_JobIdGen&, uint64_t&);
rm_DBO_m(dbo_GetNewMigId, rm_Partition&, int64_t&);
rm_DBO_m(dbo_ReserveNextMedSeqNum, uint32_t&);
rm_DBR_m(dbo_GetLastMedSeqNum, uint32_t&);

// Libraries.
rm_DBO_m(dbo_AddLibrary, tlx::i_Library_t&);
rm_DBO_m(dbo_RemoveLibrary, std::string);
rm_DBO_m(dbo_UpdateLibrary, tlx::i_Library_t);
rm_DBR_m(dbo_SelectLibrary, std::string, tlx::i_Library_t&);
rm_DBR_m(dbo_SelectLibraryByKey, int32_t, tlx::i_Library_t&);
rm_DBR_m(dbo_SelectAllLibraries, tlx::i_LibrarySeq_t&);
// Library status bits (name, bits): status | bits, status & ~bits in one statement each.
rm_DBO_m(dbo_LibraryStatusSet, std::string, uint32_t);
rm_DBO_m(dbo_LibraryStatusClear, std::string, uint32_t);
// (name, bits, added): sets the bits only when one of them is missing; added = this statement
// set them (of concurrent callers exactly one). Not found: 100.
rm_DBO_m(dbo_LibraryStatusAdd, std::string, uint32_t, bool&);
// (name, detached): the library's media leave it and their slots in one statement; a medium's
// drive stays. detached = the number of media.
rm_DBO_m(dbo_LibraryMediaDetach, std::string, int32_t&);

// Drives.
rm_DBO_m(dbo_AddDrive, tlx::i_Drive_t&, int32_t&);
rm_DBO_m(dbo_RemoveDrive, std::string, int32_t&);
rm_DBO_m(dbo_UpdateDrive, tlx::i_Drive_t);
rm_DBR_m(dbo_SelectDriveByKey, int32_t, tlx::i_Drive_t&);
rm_DBR_m(dbo_SelectDriveByAddr, int32_t, std::string, tlx::i_Drive_t&);
rm_DBR_m(dbo_SelectDrive, std::string, tlx::i_Drive_t&);
rm_DBR_m(dbo_SelectDrivesByLibrary, std::string, tlx::i_DriveSeq_t&);
rm_DBR_m(dbo_SelectAllDrives, tlx::i_DriveSeq_t&);

// Drive hosts and disk subsystems.
rm_DBO_m(dbo_AddDriveHost, tlx::i_DriveHost_t);
rm_DBO_m(dbo_RemoveDriveHost, std::string, std::string);
rm_DBO_m(dbo_UpdateDriveHost, tlx::i_DriveHost_t);
rm_DBR_m(dbo_SelectDriveHost, std::string, std::string, tlx::i_DriveHost_t&);
rm_DBR_m(dbo_SelectAllDriveHosts, tlx::i_DriveHostSeq_t&);
rm_DBO_m(dbo_AddDiskSubsys, tlx::i_DiskSubsys_t);
rm_DBO_m(dbo_RemoveDiskSubsys, std::string);
rm_DBO_m(dbo_UpdateDiskSubsys, tlx::i_DiskSubsys_t);
rm_DBR_m(dbo_SelectDiskSubsys, std::string, tlx::i_DiskSubsys_t&);
rm_DBR_m(dbo_SelectAllDiskSubsys, tlx::i_DssSeq_t&);

// Slots.
rm_DBO_m(dbo_AddSlot, tlx::i_Slot_t);
rm_DBO_TAIL_m(dbo_RemoveSlot, bool, std::string, std::string, int32_t);
rm_DBO_m(dbo_UpdateSlot, tlx::i_Slot_t);
rm_DBR_m(dbo_SelectSlot, std::string, std::string, int32_t, tlx::i_Slot_t&);
rm_DBR_m(dbo_SelectAllSlots, tlx::i_SlotSeq_t&);
rm_DBR_m(dbo_SelectNextFreeSlot, std::string, int32_t, tlx::i_Slot_t&);
rm_DBR_m(dbo_SelectSlotsByStatus, uint32_t, tlx::i_SlotSeq_t&);
rm_DBR_m(dbo_SelectFirstBadBarcodeSlot, std::string, tlx::i_Slot_t&);
rm_DBR_m(dbo_SlotEmpty, tlx::i_Slot_t, bool&);

// Media pools and pool templates.
rm_DBO_m(dbo_AddMediaPool, tlx::i_MediaPool_t&);
rm_DBO_m(dbo_AddMediaPoolTemplate, tlx::i_MediaPool_t);
rm_DBO_m(dbo_RemoveMediaPool, std::string);
rm_DBO_m(dbo_UpdateMediaPool, tlx::i_MediaPool_t);
rm_DBR_m(dbo_SelectMediaPool, std::string, std::string, tlx::i_MediaPool_t&);
rm_DBR_m(dbo_SelectMediaPoolbyUUID, std::string, tlx::i_MediaPool_t&);
rm_DBR_m(dbo_SelectMediaPoolByType, int32_t, tlx::i_MediaPoolSeq_t&);
rm_DBR_m(dbo_SelectMediaPoolByPartition, std::string, tlx::i_MediaPoolSeq_t&);
rm_DBR_m(dbo_SelectMediaPoolByKey, int32_t, tlx::i_MediaPool_t&);
rm_DBR_m(dbo_SelectAllMediaPool, tlx::i_MediaPoolSeq_t&);
rm_DBO_m(dbo_MediaPoolStatusSet, std::string, uint32_t);
rm_DBO_m(dbo_MediaPoolStatusClear, std::string, uint32_t);

// Media.
rm_DBO_m(dbo_AddMedium, tlx::i_Medium_t&);
rm_DBO_m(dbo_RemoveMedium, std::string);
rm_DBO_m(dbo_UpdateMedium, tlx::i_Medium_t);
rm_DBO_m(dbo_InventoryUpdateMedium, tlx::i_Medium_t);
rm_DBO_m(dbo_ChangeMediumBarcodes, tlx::i_Medium_t, std::string, std::string);
rm_DBR_m(dbo_SelectMedium, std::string, tlx::i_Medium_t&);
rm_DBR_m(dbo_SelectMediumByDrive, std::string, tlx::i_Medium_t&);
rm_DBR_m(dbo_SelectMediumByVolList, tlx::i_MediumVolSeq_t, tlx::i_Medium_t&);
rm_DBR_m(dbo_SelectMediumByKey, int32_t, tlx::i_Medium_t&);
rm_DBR_m(dbo_SelectMediumByMediaSetKey, int32_t, tlx::i_MediumSeq_t&);
rm_DBR_m(dbo_SelectMediumByPool, uint32_t, tlx::i_MediumSeq_t&);
rm_DBR_m(dbo_SelectMediumBySerialNo, std::string, tlx::i_Medium_t&);
rm_DBR_m(dbo_SelectAllMedium, tlx::i_MediumSeq_t&);
rm_DBR_m(dbo_SelectAllMediumOrderedBySet, tlx::i_MediumSeq_t&);
// A page of media by key: pool key (0: any pool), first and last key, at most that many rows.
rm_DBR_m(dbo_SelectMediaPage, uint32_t, uint32_t, uint32_t, uint32_t, tlx::i_MediumSeq_t&);
// The media marked for background recall (status bit rmdb_MEDIUM_BG_RECALL), by key.
rm_DBR_m(dbo_SelectBgRecallMedia, tlx::i_MediumSeq_t&);
rm_DBR_m(dbo_GetMediaSetSize, int32_t, uint32_t&);
rm_DBO_m(dbo_MediumForceClosed, int32_t);

// Medium volumes.
rm_DBO_m(dbo_AddMediumVol, tlx::i_MediumVol_t);
rm_DBO_m(dbo_RemoveMediumVol, std::string, int32_t);
rm_DBO_m(dbo_UpdateMediumVol, tlx::i_MediumVol_t);
rm_DBR_m(dbo_SelectMediumVol, std::string, int32_t, tlx::i_MediumVol_t&);
rm_DBR_m(dbo_SelectMediumVolByKey, int32_t, int32_t, tlx::i_MediumVol_t&);
rm_DBR_m(dbo_SelectMediumVolByUUID, std::string, tlx::i_MediumVol_t&);
rm_DBR_m(dbo_SelectMediumVolByUdoId, std::string, tlx::i_MediumVol_t&);
rm_DBR_m(dbo_SelectAllMediumVol, tlx::i_MediumVolSeq_t&);
rm_DBR_m(dbo_SelectAllMediumVolByBarcode, std::string, tlx::i_MediumVolSeq_t&);
rm_DBO_m(dbo_MediumVol_SetLastRequestTime, int32_t, int32_t, int32_t);
// (barcode, volume number, close time, filled): sets the close time only where it is still 0.
rm_DBO_m(dbo_FillCloseTime, std::string, int32_t, int32_t, bool&);

// Media sets.
rm_DBO_m(dbo_AddMediaSet, tlx::i_MediaSet_t&);
rm_DBR_m(dbo_SelectMediaSetByKey, int32_t, tlx::i_MediaSet_t&);
rm_DBR_m(dbo_SelectMediaSetById, std::string, tlx::i_MediaSet_t&);
rm_DBR_m(dbo_SelectAllMediaSet, tlx::i_MediaSetSeq_t&);
rm_DBO_T_m(dbo_SetMediasetStatus, int32_t, int32_t);
// (key, barcode, written, stored): writes only over an empty or the same barcode, in one
// statement; otherwise written is false and stored holds the set's barcode.
rm_DBO_m(dbo_AssignSetBarcode, int32_t, std::string, bool&, std::string&);

// Status bits, volume use and drive availability.
rm_DBO_m(dbo_MediumStatusSet, std::string, uint32_t);
rm_DBO_m(dbo_MediumStatusClear, std::string, uint32_t);
rm_DBO_m(dbo_MediumVolStatusSet, std::string, uint32_t);
rm_DBO_m(dbo_MediumVolStatusClear, std::string, uint32_t);
// (barcode | volume id, bits to clear, bits to set): status = (status & ~clear) | set.
rm_DBO_m(dbo_MediumStatusChange, std::string, uint32_t, uint32_t);
rm_DBO_m(dbo_MediumVolStatusChange, std::string, uint32_t, uint32_t);
rm_DBO_m(dbo_MediumVolLockedSet, std::string);
rm_DBO_m(dbo_MediumVolLockedClear, std::string);
rm_DBO_m(dbo_MediumInUseSet, std::string, bool&);
rm_DBO_m(dbo_MediumInUseClear, std::string, bool&);
rm_DBO_m(dbo_VolumeEmpty, std::string);
rm_DBO_m(dbo_VolumeUsage, std::string, uint32_t, uint32_t, int32_t);
rm_DBO_m(dbo_DriveStatusSet, std::string, uint32_t, bool&, int32_t&);
rm_DBO_m(dbo_DriveStatusClear, std::string, uint32_t, bool&, int32_t&);
rm_DBR_m(dbo_CountDrivesAvailable, std::string, int32_t&);

// Marks the volume full; the second form also stores its close time.
class dbo_VolumeFull : public rm_DBOperation
{
public:
    dbo_VolumeFull(std::string a_volId, rm_DBThread& a_thread);
    dbo_VolumeFull(std::string a_volId, rm_TimeStamp a_closeTime, rm_DBThread& a_thread);

protected:
    void Run(rm_SqlDB& a_db) override;

private:
    std::string m_volId;
    rm_TimeStamp m_closeTime;
    bool m_withTime;
};

// Partitions.
rm_DBO_m(dbo_InsertPartition, rm_Partition);
rm_DBO_m(dbo_AddPartitionTemplate, tlx::i_Partition_t&);
rm_DBO_m(dbo_RemovePartition, rm_Partition);
rm_DBR_m(dbo_SelectPartition, std::string, rm_Partition&);
rm_DBR_m(dbo_SelectPartitionByUuid, std::string, rm_Partition&);
rm_DBR_m(dbo_SelectPartitionByMediaSN, std::string, rm_Partition&);
rm_DBR_m(dbo_SelectAllPartition, tlx::i_PartSeq_t&);
rm_DBO_m(dbo_UpdatePartition, rm_Partition);
rm_DBR_m(dbo_InitPartition, std::string, rm_Partition&);

// Migration exclusions.
rm_DBR_m(dbo_SelectMigExclusionByPartUuid, std::string, tlx::i_MigExclusionList_t&);
rm_DBO_TAIL_m(dbo_AddMigExclusion, bool&, tlx::i_MigExclusion_t);
rm_DBO_TAIL_m(dbo_UpdateMigExclusion, bool&, tlx::i_MigExclusion_t);
rm_DBO_TAIL_m(dbo_RemoveMigExclusion, bool&, int32_t);

// Cloud volumes and providers.
rm_DBO_m(dbo_InsertCloudVolume, tlx::i_CloudVolume_t);
rm_DBR_m(dbo_SelectCloudVolume, tlx::i_CloudVolume_t&, int32_t);
rm_DBR_m(dbo_SelectCloudVolumeByPoolKey, int32_t, tlx::i_CloudVolume_t&);
rm_DBR_m(dbo_SelectAllCloudVolumes, tlx::i_CloudVolumeSeq_t&);
rm_DBR_m(dbo_SelectAllCloudProviders, tlx::i_CloudProviderSeq_t&);
rm_DBR_m(dbo_SelectCloudProvider, tlx::i_CloudProvider_t&, int32_t);
rm_DBO_m(dbo_InsertCloudProvider, tlx::i_CloudProvider_t);
rm_DBO_m(dbo_UpdateCloudProvider, tlx::i_CloudProvider_t);
rm_DBO_m(dbo_RemoveCloudProvider, int32_t);
// One rate of a provider (upload when the flag is true, else download); the other fields stay.
rm_DBO_m(dbo_SetCloudTransferRate, int32_t, bool, uint32_t);

// Allocation, release and scheduling queries (rules in lib/rmdb/README.md). Each allocation
// records what it grants for its holder in the same transaction (res_grant).
rm_DBO_T_m(dbo_AllocateRecall, rm_GrantHolder_t, rm_LibKeys_t, bool, bool, rm_ResourceTable_t&,
           uint32_t&, bool);
rm_DBR_m(dbo_OfflineResCheck, rm_ResourceTable_t);
// (key, barcode, out): the medium of that key (> 0) or barcode, or every medium when neither is
// given.
rm_DBR_m(dbo_SelectMediaOffline, int64_t, std::string, std::vector<rm_MediumOffline_t>&);
// The key and status of every library.
rm_DBR_m(dbo_SelectLibraryStates, std::vector<rm_LibraryState_t>&);
rm_DBO_T_m(dbo_AllocateMigration, rm_GrantHolder_t, rm_LibKeys_t, bool, bool, bool,
           rm_ResourceTable_t&, bool&, bool&);
rm_DBO_T_m(dbo_AllocateAdmin, rm_GrantHolder_t, rm_LibKeys_t, bool, rm_ResourceTable_t&);
rm_DBO_T_m(dbo_AllocateMaint, rm_GrantHolder_t, rm_LibKeys_t, rm_ResourceTable_t&);
rm_DBO_T_m(dbo_AllocateMagFill, rm_ResourceTable_t&);
rm_DBO_m(dbo_AllocateInventory, rm_GrantHolder_t, rm_ResourceTable_t&);
rm_DBO_TAIL_m(dbo_ReleaseResources, bool, tlx::i_JobType_e, tlx::i_ResourceList_t);
// A job's release (job id, job type, list, out): as dbo_ReleaseResources, and each grant row of
// the job it ends leaves an end mark. A listed record that this job's release ended in an earlier
// run of the process (its mark, no grant row of the job naming it) is not released again; its
// index goes to the out list, and an agent row of the job resource still naming it lets it go.
// A cloud record ends the oldest grant row of its job resource and cloud volume, with its mark.
// The records of the last list (indices) are held by an agent not heard from since the restart:
// the job's grant rows and marks are as above, but the drive and medium stay in use, and the
// agent's row keeps naming them, until that agent has ended or is known gone.
rm_DBO_m(dbo_ReleaseJobResources, uint64_t, tlx::i_JobType_e, tlx::i_ResourceList_t,
         std::vector<uint32_t>&, std::vector<uint32_t>);
rm_DBO_m(dbo_ReleaseMagazineResources, std::string);
rm_DBR_m(dbo_GetCopyStatus, std::vector<rm_MediumPos_t>, uint32_t&);
rm_DBR_m(dbo_GetHost, int32_t, tlx::i_DriveHost_t&);

// Medium location events.
rm_DBO_m(dbo_MediumLoaded, std::string, std::string, std::string, bool);
rm_DBO_m(dbo_MediumUnloaded, std::string, std::string, std::string, uint32_t);
rm_DBO_m(dbo_MediumEjected, std::string, int32_t&);
rm_DBO_m(dbo_MediumEntered, std::string, std::string, tlx::i_Slot_t, int32_t, bool&, bool&);
rm_DBO_m(dbo_MediumToScratchPool, std::string);
rm_DBO_m(dbo_MediumToBackupPool, std::string);

// Pools in figures, magazines, volumes of a partition.
rm_DBR_m(dbo_PoolInfo, std::string, tlx::i_PoolInfoSeq_t&);
rm_DBR_m(dbo_SelectAllMagazines, tlx::i_MediaMagazineList_t&);
rm_DBR_m(dbo_SelectAllIOMagMedia, std::string, tlx::i_MediumSeq_t&);
rm_DBR_m(dbo_SelectAllMediumVolByPart, std::string, bool, tlx::i_MediumSeqByVol_t&);
rm_DBR_m(dbo_IsSomeVolumeUsed, std::string, bool&);

// Candidates and searches.
rm_DBR_m(dbo_GetInitRequests, InitRequestVec_t&);
rm_DBR_m(dbo_PoolMonitor, tlx::i_StringList_t&, int32_t, uint32_t);
rm_DBR_m(dbo_GetOMMCandidate, std::string, int32_t, std::string&, uint32_t&);
rm_DBR_m(dbo_GetOMMCandidates, std::string, int32_t, tlx::i_StringList_t&, uint32_t&);
rm_DBR_m(dbo_GetOMMCandidateCount, std::string, uint32_t&, uint32_t&, uint32_t&, uint32_t&,
         int32_t);
rm_DBR_T_m(dbo_GetMisplacedMedium, int32_t, tlx::i_Medium_t&, uint32_t&);
rm_DBR_m(dbo_BarcodeIsDuplicate, std::string, std::string, bool&);

// Hardware reports and error records.
rm_DBO_m(dbo_ReportHWOperation, tlx::i_HWOperation_t, rm_OpFitback&);
rm_DBO_m(dbo_RemoveErrorByDrive, std::string);
rm_DBR_m(dbo_GetErrorByDrive, std::string, tlx::i_HWOperationSeq_t&);
rm_DBR_m(dbo_GetErrorByMedium, std::string, tlx::i_HWOperationSeq_t&);
rm_DBR_m(dbo_CheckMedDriveCombValid, int32_t, int32_t, bool&);

// Recovery and resync.
rm_DBO_m(dbo_SetRecoveryFlag, std::string);
rm_DBO_m(dbo_ClearRecoveryFlag, std::string);
rm_DBO_m(dbo_RefreshAllPartRecoveryStatus, std::set<std::string>&);
rm_DBO_m(dbo_MarkFSCRebuildFromMedia, std::string, bool);
rm_DBO_m(dbo_ExitPartRecoveryMode, std::string);
rm_DBR_m(dbo_SelectAllResyncCandidates, tlx::i_MediumSeqByVol_t&);
rm_DBR_m(dbo_SelectMediaPendingForResync, tlx::i_MediumSeq_t&, std::string&);

// Open offline-media candidates, cleaning media, pool clean-ups after an inventory.
rm_DBR_m(dbo_GetOpenOMMCandidate, std::string, tlx::i_Medium_t&, uint32_t&);
rm_DBR_m(dbo_GetOpenOMMCandidateCount, std::string, uint32_t&, uint32_t&, uint32_t&, uint32_t&);
rm_DBR_m(dbo_GetCleaningCandidate, tlx::i_Medium_t&);
rm_DBO0_m(dbo_CleanRegularPools);
rm_DBO_m(dbo_InventoryCleanScratch, rm_StringSeq_t);

// One library's inventory answer into the catalogue: (library, elements, needsScan, lacksBackup,
// nowOnline, trigMig). Rules in lib/rmdb/README.md.
rm_DBO_m(dbo_InventoryUpdate, std::string, tlx::i_UpdateList_t, rm_StringSeq_t&, rm_StringSeq_t&,
         rm_StringSet_t&, rm_StringSet_t&);
// Media by location, status bits and open and close dates: (result, location, status bits,
// opened from, opened to, closed from, closed to).
// The location as its number (tlx::i_MediaLocation_e), so that the record checks an unknown one.
rm_DBR_m(dbo_NamespaceSearch, tlx::i_MediaInfo_v_t&, uint32_t, uint32_t, int32_t, int32_t, int32_t,
         int32_t);

// Number of cleaning media, overall or in one library.
class dbo_GetCleaningCandidateCount : public rm_DBOperation
{
public:
    dbo_GetCleaningCandidateCount(uint32_t& a_count, rm_DBThread& a_thread);
    dbo_GetCleaningCandidateCount(std::string a_libName, uint32_t& a_count, rm_DBThread& a_thread);

protected:
    void Run(rm_SqlDB& a_db) override;
    bool Writes() const override { return false; }

private:
    std::string m_libName;
    bool m_byLibrary;
    uint32_t& m_count;
};
