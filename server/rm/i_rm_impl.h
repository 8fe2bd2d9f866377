#pragma once
// The resource manager's one servant.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cfg_records.h"
#include "cmn_Nemlock.h"
#include "i_ResourceManager_notimpl.h"
#include "i_lif.h"
#include "i_rm.h"
#include "rm.h"
#include "rm_hwcollect.h"
#include "rm_hwinfocache.h"
#include "rm_libpolicy.h"
#include "rm_partlocks.h"
#include "rm_poolmonitor.h"

class i_ResourceManager_i : public virtual tlx_gen::i_ResourceManager_NotImpl,
                            public virtual i_Component_i
{
public:
    static const char* const s_className;

    // A medium waiting for background recall.
    struct bgRecallMedia
    {
        bgRecallMedia() = default;
        bgRecallMedia(const bgRecallMedia& a_o) = default;
        bgRecallMedia(tlx::i_DBKey_t a_key, std::string a_libName, std::string a_partName)
            : m_mediaKey(a_key), m_libName(std::move(a_libName)), m_partName(std::move(a_partName))
        {
        }
        bool operator<(const bgRecallMedia& a_o) const { return m_mediaKey < a_o.m_mediaKey; }
        tlx::i_DBKey_t m_mediaKey = 0;
        std::string m_libName;
        std::string m_partName;
    };

    // Size of the file system that holds a directory; tests replace it.
    using FSSizeProbe_t = std::function<zyn_FileSystemSize_t(const cmn_Path&)>;

    // A failure to start the database thread or to make the FRI area is recorded in IsStarted().
    i_ResourceManager_i();
    ~i_ResourceManager_i() override;

    bool IsStarted() const { return m_started; }
    // Why the constructor failed ("" when IsStarted()).
    const std::string& StartFailure() const { return m_startFailure; }
    // The start-up (InitForOperation) ended and the broker loop serves.
    void SetOperational() { m_operational = true; }
    bool IsOperational() const { return m_operational.load(); }
    // Remove began.
    bool IsRemoving() const { return m_removing.load(); }
    // After a usage report is stored: once Remove began, raises 10009 through the servant frame
    // (a_fnID), which tells the reporting agent to stop.
    void AnswerReportWhileRemoving(const log_FunctionID& a_fnID);
    bool IsAutoCfgActive() const { return m_autocfgActive; }
    bool IsCloudStartupComplete() const { return m_cloudStartupComplete; }

    // The start-up sequence, run once by main before the broker loop.
    void InitForOperation();
    void RemoveBlankMedia();
    // Start-up, before the queue runs: asks each agent daemon of the catalogue (bounded calls)
    // whether it lives and what it holds. Reserved ones are adopted into the daemon list, free
    // ones removed, gone ones forgotten; a_drives and a_media get the keys that live agents hold.
    void ReconcileAgents(rm_KeyList_t& a_drives, rm_KeyList_t& a_media);
    // The agents that did not answer at start-up are asked again in the background, with
    // back-off, until each has answered or is known gone: one reserved is adopted, one free is
    // told to end; what an agent no longer holds is given back unless its job holds it.
    void StartAgentRecheck();
    void StopAgentRecheck();

    // Sizes the disk buffer (capacity m_dbTotal); a_startUp also records the space in use.
    void SetDBFSSize(bool a_startUp);
    uint64_t GetDBTotal() const;
    uint64_t GetDBUsed() const;
    void SetFSSizeProbe(FSSizeProbe_t a_probe) { m_fsSizeProbe = std::move(a_probe); }

    // Disk-buffer and FRI-buffer accounting (i_rm_buffers.cpp): disk-buffer reservations in the
    // catalogue, FRI sums in memory.
    CORBA::Boolean ReserveDiskBuffer(tlx::i_JobID_t a_jobID, tlx::i_FileSize_t a_jobSize,
                                     tlx::i_JobType_e a_jobType) override;
    void ReleaseDiskBuffer(tlx::i_JobID_t a_jobID, tlx::i_FileSize_t a_jobSize) override;
    CORBA::Boolean ReserveFRIBuffer(tlx::i_FileSize_t a_size,
                                    CORBA::Boolean& a_shouldWait) override;
    void ReleaseFRIBuffer(tlx::i_FileSize_t a_size) override;
    uint64_t GetDBReserved() const;
    uint64_t GetFRIBufReserved() const;

    // Stops the servant's own threads: queue executor (waited for), pool monitor, database thread.
    // Used by Remove and by main when start-up failed.
    void StopThreads();

    // Component operation: stops everything the resource manager runs and ends the broker loop.
    // A start-up that still runs is asked to stop at its next step and waited for first. A
    // back-end agent daemon it cannot reach keeps what it holds and is asked again with back-off
    // (EndAgentsOnce); the database thread and the broker loop end once each such agent ended.
    void Remove() override;

    // Operations of this part.
    void RefreshCfg() override;
    void SetBackupStatus(tlx::i_Status_t a_status) override;
    CORBA::Boolean IsPoolPerLibraryOn() override;
    CORBA::Boolean IsMasterLibrary(const tlx::i_LibId_t& a_libId) override;
    CORBA::Boolean IsSlaveLibrary(const tlx::i_LibId_t& a_libId) override;
    CORBA::Boolean IsInventoryActive() override;
    tlx::i_Count_t WaitInventoryComplete(tlx::i_Count_t a_waitTime,
                                         tlx::i_UInt32_t a_timeUnit) override;

    // Resource scheduling: job resource requests and release (i_rm_jobres.cpp).
    void GetResources(tlx::i_Job_ptr a_job, const tlx::i_JobParams& a_jobParams,
                      const tlx::i_ResourceList_t& a_resources) override;
    void ExchangeResources(tlx::i_Job_ptr a_job, const tlx::i_JobParams& a_jobParams,
                           const tlx::i_ResourceList_t& a_resources) override;
    void GetRecallResources(tlx::i_Job_ptr a_job, const tlx::i_JobParams& a_jobParams,
                            const tlx::i_Resource_t& a_resources) override;
    void ExchangeRecallResources(tlx::i_Job_ptr a_job, const tlx::i_JobParams& a_jobParams,
                                 const tlx::i_Resource_t& a_relResources,
                                 const tlx::i_Resource_t& a_getResources) override;
    void CancelGetResource(tlx::i_JobID_t a_jobId) override;
    void ReleaseResource(const tlx::i_JobParams& a_jobParams,
                         const tlx::i_ResourceList_t& a_resources) override;
    void ReleaseRedundantResources(const tlx::i_ResourceList_t& a_resources) override;
    void ReleaseMagazineResources(const char* a_libraryName) override;
    tlx::i_Status_t GetCopyStatus(const tlx::i_MediumPos_v_t& a_copyPos) override;
    tlx::i_DriveHost_t* GetHost(tlx::i_DBKey_t a_driveKey) override;

    // Resource scheduling: queue inspection and priority changes (i_rm_jobqueue.cpp).
    tlx::i_JobParamsSeq_t* GetAllJobs() override;
    tlx::i_JobParamsSeq_t* GetJob(tlx::i_JobID_t a_jobID) override;
    tlx::i_JobParamsSeq_t* GetJobByMedium(const char* a_barcode) override;
    void SetPriorityModifier(tlx::i_JobID_t a_jobID, CORBA::Long a_modifier) override;
    void SetPhase(tlx::i_JobID_t a_jobID, tlx::i_Index_t a_phase) override;

    // Resource scheduling: back-end agent daemons (i_rm_daemons.cpp).
    void RegisterDaemon(tlx::i_BackEndAgent_ptr a_daemon, tlx::i_Count_t a_daemonNum) override;
    tlx::i_BackEndAgent_ptr ReserveDaemon(tlx::i_Binaries_e a_daemonBinary, const char* a_hostName,
                                          tlx::i_Job_ptr a_job, const tlx::i_JobParams& a_jobParams,
                                          tlx::i_Count_t a_resNum) override;
    void ReleaseDaemon(tlx::i_Binaries_e a_daemonBinary, tlx::i_JobID_t a_jobID,
                       tlx::i_Count_t a_resNum) override;

    // Services of other subsystems that start-up and shutdown use.
    void UseNewResource() override;
    void CheckFreeMedia(tlx::i_DBKey_t a_mediaAllocated) override; // rm_poolmonitor.cpp

    // Library operations: inventory and library status bits (i_rm_inventory.cpp), robot
    // commands, library-agent failures and drive unloading (i_rm_robot.cpp), station state
    // (i_rm_iestation.cpp). No robot command or HandleLAError runs under m_inventory_x.
    void InventoryUpdateAll(tlx::i_StringList_t& a_libNames, CORBA::Boolean a_physical,
                            CORBA::Boolean a_enforce, CORBA::Boolean a_initLAsInv,
                            CORBA::Boolean a_autoConfig, CORBA::Boolean a_refreshCache,
                            CORBA::Boolean a_scan) override;
    // Takes the inventory lock, so that it never interleaves with a run.
    void InventoryUpdate(const char* a_libName, const tlx::i_UpdateList_t& a_elemStatus) override;
    void LibraryStatusSet(const char* a_libName, tlx::i_Status_t a_status) override;
    void LibraryStatusClear(const char* a_libName, tlx::i_Status_t a_status) override;
    void Load(const char* a_libHost, const char* a_libName, const char* a_srcSlot,
              tlx::i_Type_t a_srcType, CORBA::Boolean a_srcFlip, const char* a_drive,
              const char* a_barcode, tlx::i_JobID_t a_jobID) override;
    void Unload(const char* a_libHost, const char* a_libName, const char* a_drive,
                const char* a_dstSlot, tlx::i_Type_t a_dstType, CORBA::Boolean a_dstFlip,
                const char* a_barcode, tlx::i_JobID_t a_jobID) override;
    void Exchange(const char* a_libHost, const char* a_libName, const char* a_srcSlot,
                  tlx::i_Type_t a_srcType, CORBA::Boolean a_srcFlip, const char* a_drive,
                  const char* a_dstSlot, tlx::i_Type_t a_dstType, CORBA::Boolean a_dstFlip,
                  const char* a_srcBarcode, const char* a_dstBarcode,
                  tlx::i_JobID_t a_jobID) override;
    void ExchangeMagazine(const char* a_libHost, const char* a_libName, const char* a_srcSlot,
                          tlx::i_Type_t a_srcType, const char* a_magSlot, const char* a_destSlot,
                          tlx::i_Type_t a_destType, const char* a_srcBarcode,
                          const char* a_magBarcode, tlx::i_JobID_t a_jobID) override;
    void LoadSlot(const char* a_libName, const char* a_magSlot, const char* a_destSlot,
                  const char* a_srcBarcode) override;
    virtual void ServiceDrive(const char* a_libHost, const char* a_libName, const char* a_drive,
                              tlx::i_JobID_t a_jobID);
    void HandleLAError(const char* a_libName) override;
    // Every medium the catalogue has in a drive back to its own slot; any failure ends it.
    void UnloadMediaFromDrive();
    CORBA::Boolean IsIEStationLocked() override;
    // The ZOV-E30 station's elements before an unlock, replaced and read whole under one lock;
    // empty until the first snapshot.
    void SetIOElems(const tlx::i_UpdateList_t& a_elems);
    tlx::i_UpdateList_t GetIOElems();
    // Start-up: the lock directory is not world-writable, and the exchange lock files left by an
    // earlier process are removed (warning event); ".IE_Unlocked" is kept.
    void InitIEStationFiles();
    // The steps of InitForOperation.
    void StartupResetResources();
    void StartupPoolPerLibrary(bool a_on);
    void StartupInventory(const log_FunctionID& a_id, bool a_noLA);
    void StartupCheckBackupPool();
    void StartupBackgroundRecall(const log_FunctionID& a_id);
    void StartupCloudProviders(const log_FunctionID& a_id);
    // Hardware configuration's verification run (i_rm_hwverify.cpp).
    virtual void CfgVerifyHardware(bool a_refreshSCSICache);

    // Agent control (i_rm_agents.cpp library agents, i_rm_lif.cpp optical interface daemon and
    // device records, i_rm_cloud.cpp cloud agents). Every pause goes through AgentSleep.
    void StartLA(const tlx::i_Library_t& a_library) override;
    void ExecStartLA(const std::string& a_name, const std::string& a_host, int32_t a_type);
    void StartAllLA();
    tlx::i_LibraryAgent_ptr GetLA(const char* a_libraryName) override;
    void RegisterLibrary(const tlx::i_Library_t& a_library, tlx::i_LibraryAgent_ptr a_agent);
    void ExecStopLA(const std::string& a_lib, const std::string& a_host, bool a_force,
                    bool a_notUnload);
    void StopLA(const tlx::i_Library_t& a_library) override;
    void StopAllLA();
    std::vector<std::string> VerifyLibraryAgents(const tlx::i_LibrarySeq_t& a_rmdbLibs,
                                                 const tlx::i_StringList_t& a_rescanBCs,
                                                 bool a_physical, bool a_initLAInv, bool a_autocfg);
    void EnableAllLA(const tlx::i_LibrarySeq_t& a_libs);
    void ReconfigureLibrary(const char* a_libName) override;
    // Hardware configuration: a library, a drive of the catalogue brought in line with one device
    // (i_rm_hwlib.cpp, i_rm_hwdrive.cpp); no servant frame, every failure an event, unless a
    // configuration cannot be read during a verification. DisableFailedLib never raises
    // (i_rm_disablelib.cpp).
    void CfgVerifyLibrary(const tlx::i_Device_t& a_device, bool& a_hostLibFound,
                          tlx::i_Library_t& a_library, rm_SlotCollection_t& a_slotColl);
    bool CfgAddLibrary(const tlx::i_Device_t& a_device, bool& a_hostLibFound,
                       uint32_t& a_nameIndexMask, tlx::i_Library_t& a_library);
    bool CfgDelLibrary(const tlx::i_Library_t& a_library);
    bool CfgVerifyDrive(const std::string& a_libName, const std::string& a_driveIndex,
                        const tlx::i_Device_t& a_device, tlx::i_Drive_t& a_drive);
    bool CfgAddDrive(const std::string& a_libName, uint32_t a_driveIndex, uint32_t a_nameIndex,
                     const tlx::i_Device_t& a_device);
    bool CfgDelDrive(const tlx::i_Drive_t& a_drive);
    virtual void DisableFailedLib(const std::string& a_libName, bool a_notUnload);
    const rm_LibPolicyTable& LibPolicy() const { return m_libPolicyTable; }

    void StartVuveded(const std::string& a_libName, const std::string& a_IPAddress);
    void VerifyOdsAgents();
    void GetLIF();
    CORBA::Boolean ValidateL10IPAddress(const char* a_ipaddress) override;
    void SetODAIPAddress(const char* a_ipaddress) override;
    char* GetODAIPAddress() override;
    void ParseL10IPaddress();
    void GetODAL10device(tlx::i_Device_t& a_device);
    void GetODADrives(tlx::i_DeviceSeq_t& a_devices);
    // A duplicate of the cached optical-daemon reference and the library it was resolved for.
    tlx::i_libsdkinterface_ptr LIFRef(std::string* a_libName = nullptr);

    void ExecStartCloud(const std::string& a_host, const tlx::i_CloudProvider_t& a_provider);
    // The stored provider records with their passwords, for this process's own callers; the
    // interface's SelectCloudProvider and SelectAllCloudProviders answer without passwords.
    virtual tlx::i_CloudProviderSeq_t* StoredCloudProviders();
    tlx::i_CloudProvider_t* StoredCloudProvider(tlx::i_DBKey_t a_providerId);
    void GetCompoundKey(const std::string& a_uuid, unsigned char* a_key);
    // The stop's look-ups wait only while a cloud agent is registered, at most
    // TLX_CA_STOP_WAIT seconds (default 10) for both together; a_wait is what is left.
    void StopAllCA();
    void ExecStopCloud(uint32_t& a_wait);
    // a_lookUp (a look-up that does not wait) again after a pause while it gives nil and a_wait
    // seconds are left; each pause takes one.
    CORBA::Object_ptr LookUpWithin(const std::function<CORBA::Object_ptr()>& a_lookUp,
                                   uint32_t& a_wait);

    // The pauses of the agents' and cloud agents' start and stop loops: a real sleep unless
    // a_sleep is set in its place.
    void AgentSleep(unsigned a_seconds);
    void SetAgentPause(std::function<void(unsigned)> a_sleep) { m_agentSleep = std::move(a_sleep); }

    // Resource catalogue (rm_cat_*.cpp): libraries, drives, drive hosts, disk subsystems, slots,
    // media pools and templates, media, volumes, media sets, and the catalogue queries.
    void AddLibrary(tlx::i_Library_t& a_library) override;
    void RemoveLibrary(const char* a_libraryName) override;
    void UpdateLibrary(const tlx::i_Library_t& a_library) override;
    tlx::i_Library_t* SelectLibrary(const char* a_libraryName) override;
    tlx::i_LibrarySeq_t* SelectAllLibraries() override;

    void AddDrive(tlx::i_Drive_t& a_drive) override;
    void RemoveDrive(const char* a_driveName) override;
    void UpdateDrive(const tlx::i_Drive_t& a_drive) override;
    void UpdateDriveIDs(tlx::i_Drive_t& a_drive) override;
    tlx::i_Drive_t* SelectDriveByKey(tlx::i_DBKey_t a_driveKey) override;
    tlx::i_Drive_t* SelectDriveByAddr(tlx::i_DBKey_t a_libKey, const char* a_drvAddr) override;
    tlx::i_Drive_t* SelectDrive(const char* a_driveName) override;
    tlx::i_DriveSeq_t* SelectDrivesByLibrary(const char* a_libraryName) override;
    tlx::i_DriveSeq_t* SelectAllDrives() override;

    void AddDriveHost(tlx::i_DriveHost_t& a_driveHost) override;
    void AddDiskSubsys(tlx::i_DiskSubsys_t& a_dss) override;
    void RemoveDriveHost(const char* a_driveName, const char* a_host) override;
    void RemoveDSS(const char* a_dssName) override;
    void UpdateDriveHost(const tlx::i_DriveHost_t& a_driveHost) override;
    void UpdateDiskSubsys(const tlx::i_DiskSubsys_t& a_dss) override;
    tlx::i_DriveHost_t* SelectDriveHost(const char* a_driveName, const char* a_host) override;
    tlx::i_DriveHostSeq_t* SelectAllDriveHosts() override;
    tlx::i_DiskSubsys_t* SelectDSS(const char* a_dssName) override;
    tlx::i_DssSeq_t* SelectAllDSS() override;

    void AddSlot(tlx::i_Slot_t& a_slot) override;
    void RemoveSlot(const char* a_slotAddr, const char* a_libraryName,
                    tlx::i_Type_t a_slotType) override;
    void UpdateSlot(const tlx::i_Slot_t& a_slot) override;
    tlx::i_Slot_t* SelectSlot(const char* a_slotAddr, const char* a_libraryName,
                              tlx::i_Type_t a_slotType) override;
    tlx::i_SlotSeq_t* SelectAllSlots() override;
    tlx::i_Slot_t* SelectNextFreeSlot(const char* a_libraryName,
                                      tlx::i_Type_t a_mediaPoolType) override;
    tlx::i_SlotSeq_t* SelectSlotsByStatus(tlx::i_Status_t a_status) override;
    tlx::i_Slot_t* SelectFirstBadBarcodeSlot(const char* a_libraryName) override;

    void AddMediaPool(tlx::i_MediaPool_t& a_mediaPool) override;
    void AddMediaPoolTemplate(tlx::i_MediaPool_t& a_mediaPool) override;
    void RemoveMediaPool(const char* a_poolUUID) override;
    void UpdateMediaPool(const tlx::i_MediaPool_t& a_mediaPool) override;
    tlx::i_MediaPool_t* SelectMediaPool(const char* a_mediaPoolName,
                                        const char* a_partName) override;
    tlx::i_MediaPool_t* SelectMediaPoolbyUUID(const char* a_mediaPoolUUID) override;
    tlx::i_MediaPoolSeq_t* SelectMediaPoolByType(tlx::i_Type_t a_poolType) override;
    tlx::i_MediaPoolSeq_t* SelectMediaPoolByPartition(const char* a_partitionUUID) override;
    tlx::i_MediaPool_t* SelectMediaPoolByKey(tlx::i_DBKey_t a_poolKey) override;

    tlx::i_DBKey_t AddMedium(tlx::i_Medium_t& a_medium) override;
    void AddMediumVol(tlx::i_MediumVol_t& a_mediumVol) override;
    void AddMediaSet(tlx::i_MediaSet_t& a_mediaSet) override;
    void RemoveMedium(const char* a_mediumBarcode) override;
    void RemoveMediumVol(const char* a_mediumBarcode, tlx::i_Index_t a_mediumVolNr) override;
    void UpdateMedium(const tlx::i_Medium_t& a_medium) override;
    void InventoryUpdateMedium(const tlx::i_Medium_t& a_medium) override;
    void ChangeMediumBarcodes(const tlx::i_Medium_t& a_medium, const char* a_newBarcode1,
                              const char* a_newBarcode2) override;
    void UpdateMediumVol(const tlx::i_MediumVol_t& a_mediumVol) override;

    tlx::i_MediaPoolSeq_t* SelectAllMediaPools() override;
    tlx::i_MediaMagazineList_t* ListAllMagazines() override;
    tlx::i_Medium_t* SelectMedium(const char* a_mediumBarcode) override;
    tlx::i_Medium_t* SelectMediumByDrive(const char* a_driveName) override;
    tlx::i_Medium_t* SelectMediumByVolList(const tlx::i_MediumVolSeq_t& a_volList) override;
    tlx::i_Medium_t* SelectMediumByKey(tlx::i_DBKey_t a_mediumKey) override;
    tlx::i_MediumSeq_t* SelectMediumByMediaSetKey(tlx::i_DBKey_t a_MediaSetKey) override;
    void ForceCloseMedia(tlx::i_DBKey_t a_mediumKey) override;
    tlx::i_MediumSeq_t* SelectMediumByPool(tlx::i_DBKey_t a_poolKey) override;
    tlx::i_Medium_t* SelectMediumBySerialNo(const char* a_serialNo) override;
    tlx::i_MediaLocation_t* GetMediaLocation(const tlx::i_Medium_t& a_medium) override;
    tlx::i_MediumSeq_t* SelectAllMedia() override;
    tlx::i_MediumSeq_t* SelectAllMediaOrderedBySet() override;
    tlx::i_MediumSeq_t* SelectAllIOMagMedia(const char* a_libraryName) override;
    tlx::i_Count_t GetMediaSetSize(tlx::i_Index_t a_mediaSetKey) override;

    tlx::i_MediumVol_t* SelectMediumVol(const char* a_mediumBarcode,
                                        tlx::i_Index_t a_mediumVolNr) override;
    tlx::i_MediumVol_t* SelectMediumVolByKey(tlx::i_DBKey_t a_mediumKey,
                                             tlx::i_Index_t a_mediumVolNr) override;
    tlx::i_MediumVol_t* SelectMediumVolByUUID(const char* a_medVolUUID) override;
    tlx::i_MediumVol_t* SelectMediumVolByUdoId(const char* a_medVolUdoId) override;
    tlx::i_MediumVolSeq_t* SelectAllMediumVol() override;
    tlx::i_MediumVolSeq_t* SelectAllMediumVolByBarcode(const char* a_mediumBarcode) override;
    tlx::i_MediumSeqByVol_t* SelectAllMediumVolByPart(const char* a_partName) override;
    tlx::i_MediumSeqByVol_t* SelectAllUnrecoveredMedVol(const char* a_partName) override;
    CORBA::Boolean IsSomeVolumeUsed(const char* a_partName) override;
    tlx::i_PoolInfoSeq_t* PoolInfo(const char* a_partName) override;
    CORBA::Boolean SlotEmpty(const tlx::i_Slot_t& a_slot) override;
    tlx::i_MediaInfo_v_t* NamespaceSearch(tlx::i_MediaLocation_e a_location,
                                          tlx::i_Status_t a_status, tlx::i_Time_t a_startOpened,
                                          tlx::i_Time_t a_endOpened, tlx::i_Time_t a_startClosed,
                                          tlx::i_Time_t a_endClosed) override;
    // Media lifecycle: medium and volume state (i_rm_medstate.cpp).
    void VolumeFull(const char* a_medVolId) override;
    void VolumeFullEx(const char* a_medVolId, tlx::i_Time_t a_closeTime) override;
    void VolumeEmpty(const char* a_medVolId) override;
    void VolumeUsage(const char* a_medVolId, CORBA::Long a_percentage,
                     tlx::i_BlkOffset_t a_medEODPos, tlx::i_Time_t a_appendTime) override;
    CORBA::Boolean MarkMediumInUse(const char* a_barcode) override;
    CORBA::Boolean ClearMediumInUse(const char* a_barcode) override;
    void MediumStatusSet(const char* a_barcode, tlx::i_Status_t a_status) override;
    void MediumStatusClear(const char* a_barcode, tlx::i_Status_t a_status) override;
    void MediumVolStatusSet(const char* a_medVolId, tlx::i_Status_t a_status) override;
    void MediumVolStatusClear(const char* a_medVolId, tlx::i_Status_t a_status) override;
    void MediumVolLockedSet(const char* a_medVolId) override;
    void MediumVolLockedClear(const char* a_medVolId) override;
    // Media lifecycle: drive and pool state (i_rm_drvstate.cpp).
    void DriveStatusSet(const char* a_drvName, tlx::i_Status_t a_status) override;
    void DriveStatusClear(const char* a_drvName, tlx::i_Status_t a_status) override;
    void MediaPoolStatusSet(const char* a_UUID, tlx::i_Status_t a_status) override;
    void MediaPoolStatusClear(const char* a_UUID, tlx::i_Status_t a_status) override;
    // Media lifecycle: location events (i_rm_location.cpp).
    void MediumLoaded(const char* a_libName, const char* a_medBarcode, const char* a_driveAddr,
                      CORBA::Boolean a_flip) override;
    void MediumUnLoaded(const char* a_libName, const char* a_medBarcode, const char* a_slotAddr,
                        tlx::i_Type_t a_slotType) override;
    void MediumEjected(const char* a_barcode) override;
    CORBA::Boolean MediumEntered(const char* a_barcode, const char* a_barcode2,
                                 const tlx::i_Slot_t& a_slot, tlx::i_Type_t a_poolType,
                                 CORBA::Boolean& a_trigMig) override;
    void MediumToScratchPool(const char* a_barcode) override;
    void MediumToBackupPool(const char* a_barcode) override;
    void SetMediumUnusable(const char* a_barcode) override;
    // Marks media of data pools that lie outside their pool's library (0x1000), and clears the
    // mark of those back in place; trace only, no exception mapping.
    void VerifyMediaPoolLibraries();
    // Media lifecycle: background recall (i_rm_bgrecall.cpp); trace only, no exception mapping.
    void InitialiseBackgroundRecall() override;
    CORBA::Boolean ReserveBckgrndRecallResource(const char* a_partName, tlx::i_DBKey_t& a_mediaKey,
                                                tlx::i_Index_t& a_loadedVolNr) override;
    void ReleaseBckgrndRecallResource(const char* a_partName, tlx::i_DBKey_t a_mediaKey) override;
    void SelectBackgroundRecallMediaPart(const char* a_partName,
                                         tlx::StringList_out a_reservedOnline,
                                         tlx::StringList_out a_reservedOffline,
                                         tlx::StringList_out a_complete) override;
    void SelectBackgroundRecallMedia(tlx::StringList_out a_reservedOnline,
                                     tlx::StringList_out a_reservedOffline,
                                     tlx::StringList_out a_complete) override;
    void ResetBackgroundRecall() override;
    // Enters one medium (takes the background-recall lock; limits first when the list is empty).
    void AddBackgroundRecallMedium(const bgRecallMedia& a_entry);
    // The list, the counters and the limits, read under the background-recall lock.
    struct BgRecallState
    {
        std::vector<bgRecallMedia> media;
        int32_t counterHost, counterAttached, maxHost, maxAttached;
    };
    BgRecallState GetBgRecallState();
    // Media lifecycle: offline and misplaced candidates (i_rm_candidates.cpp).
    tlx::i_CompletionStatus_e GetOMMCandidate(const char* a_mediaPoolUUID,
                                              CORBA::String_out a_barcode) override;
    tlx::i_CompletionStatus_e GetOMMCandidates(const char* a_mediaPoolUUID,
                                               tlx::StringList_out a_barcodes) override;
    tlx::i_Count_t GetOMMCandidateCount(const char* a_mediaPoolUUID) override;
    void GetHighestSetOMMCount(const char* a_mediaPoolUUID, tlx::i_Count_t& a_count,
                               tlx::i_Index_t& a_setKey) override;
    void GetOfflineCandidates(tlx::StringList_out a_barcodes) override;
    tlx::i_CompletionStatus_e GetOpenOMMCandidate(const char* a_partitionName,
                                                  tlx::i_Medium_t& a_offlineCandidate) override;
    tlx::i_Count_t GetOpenOMMCandidateCount(const char* a_partName) override;
    tlx::i_CompletionStatus_e GetMisplacedMedium(const char* a_libName,
                                                 tlx::i_Medium_t& a_misplacedMedium) override;
    // The resource manager's own unload of a loaded medium to its own slot, job id 1 (a medium in
    // no drive needs none); a_lib null:
    // the medium's library. Flipped for a double-sided family in side 2 (a_flipAboveSide1: in
    // any side above 1).
    void UnloadToOwnSlot(const tlx::i_Medium_t& a_medium, const tlx::i_Library_t* a_lib,
                         bool a_flipAboveSide1);
    // Media lifecycle: cleaning candidates, duplicates, old generations (i_rm_cleaning.cpp).
    tlx::i_Medium_t* GetCleaningCandidate() override;
    tlx::i_Count_t GetCleaningCandidateCount() override;
    tlx::i_Count_t GetCleaningCandidateCountForLib(const char* a_libraryName) override;
    CORBA::Boolean BarcodeIsDuplicate(const char* a_barcode, const char* a_barcode2) override;
    tlx::i_Count_t CloseOldGenMedia() override;
    // Media lifecycle: media sets (i_rm_mediasets.cpp).
    tlx::i_MediaSet_t* SelectMediaSetByKey(tlx::i_DBKey_t a_mediaSetKey) override;
    tlx::i_MediaSet_t* SelectMediaSetById(const char* a_mediaSetId) override;
    tlx::i_MediaSetSeq_t* SelectAllMediaSets() override;
    void UpdateMediasetStatus(tlx::i_DBKey_t a_mediaSetKey, tlx::i_Index_t a_status) override;
    void AssignSetBarcode(tlx::i_DBKey_t a_mediaSetKey, const char* a_setBarcode) override;
    // Media lifecycle: sequence numbers and close times (i_rm_seqnum.cpp).
    tlx::i_Count_t ReserveNextMediaSeqNumber() override;
    tlx::i_MedSeqNumSeq_t* GetSkippedMedSeqList() override;
    tlx::i_Count_t CorrectCloseTimes() override;
    tlx::i_Index_t GetMaxBackupedSeqNum() override;
    // Media lifecycle: the copy-generation check (i_rm_copgen.cpp).
    void CheckCopGen(tlx::i_FileID_t a_fileID, const tlx::i_CopiesPos_v_t& a_copiesPos) override;
    // Usable drives of a library; 0 (with an error line) when they cannot be counted.
    int32_t CountDrivesAvailable(std::string a_libName);

    // Library operations: the operator's cartridge exchange on library "Host" (i_rm_exchange.cpp
    // front and station, i_rm_exch_l30.cpp ZOV-E30, i_rm_exch_l10.cpp RUZ-U10, i_rm_exch_kvl.cpp
    // stand-alone ODA drives). Every pause goes through ExchangeSleep, which ends at shutdown.
    void AddCartridges() override;
    void RemoveCartridges() override;
    void RemoveCartridgesByPolicy(const char* a_archive, const char* a_poolName) override;
    void WaitForJobsToComplete() override;
    void waitForExchange() override;
    int32_t AddCartridgesL30();
    int32_t RemoveCartridgesL30(const char* a_archive, const char* a_poolName);
    void waitForExchangeL30();
    int32_t ExchangeCartridges(bool a_add, const char* a_archive, const char* a_poolName);
    void waitForExchangeL10();
    void RemoveCartridgeKVL();
    // Exchange settings (seconds): poll period, give-up value while the operator has not come,
    // limit once the operator has been seen, limit of WaitForJobsToComplete, lock attempts.
    struct ExchangeSettings
    {
        uint32_t pollPeriod = 10;
        uint32_t giveUp = 600;
        uint32_t openLimit = 3600;
        uint32_t jobsLimit = 86400;
        uint32_t lockAttempts = 3;
    };
    // From TLX_IE_POLL_PERIOD, TLX_IE_GIVE_UP, TLX_IE_OPEN_LIMIT, TLX_JOBS_WAIT_LIMIT,
    // TLX_IE_LOCK_ATTEMPTS (unset or 0: the default).
    static ExchangeSettings ReadExchangeSettings();
    void SetExchangeSettings(const ExchangeSettings& a_settings) { m_exchSettings = a_settings; }
    const ExchangeSettings& GetExchangeSettings() const { return m_exchSettings; }
    // Sleeps, or raises zyn_Error 10009 once the servant is being removed. The wait is the
    // exchange's own (StopExchanges ends it) unless a_sleep is set in its place.
    void ExchangeSleep(uint32_t a_seconds);
    void SetExchangePause(std::function<void(uint32_t)> a_sleep)
    {
        m_exchSleep = std::move(a_sleep);
    }
    // Ends every exchange wait (Remove).
    void StopExchanges();

    // Partitions and keys (i_rm_part.cpp, i_rm_archkey.cpp, i_rm_nlkeys.cpp): records and
    // templates, registration and status, identifiers, exclusions, archive keys and passwords,
    // the media-lock key tables.
    char* AddPartition(const tlx::i_Partition_t& a_part) override;
    void AddPartitionTemplate(tlx::i_Partition_t& a_partition) override;
    void RemovePartition(const char* a_partName) override;
    void UpdatePartition(const char* a_partName) override;
    void UpdatePartTemplate(const char* a_templateName, const char* a_partitionName) override;
    tlx::i_Partition_t* SelectPartition(const char* a_partName) override;
    tlx::i_Partition_t* SelectPartitionByUUID(const char* a_partUuid) override;
    tlx::i_PartSeq_t* SelectAllPartition() override;
    tlx::i_Partition_t* RMSelectPartitionByMediaSN(const char* a_mediaSerialNum,
                                                   CORBA::Boolean& a_success) override;
    char* RegisterPartition(const char* a_partName) override;
    void UnRegisterPartition(const char* a_partName) override;
    void PartitionStatusSet(const char* a_partName, tlx::i_Status_t a_status) override;
    void PartitionStatusClear(const char* a_partName, tlx::i_Status_t a_status) override;
    void UpdatePartitionPasswdByUuid(const char* a_partUUID, const char* a_nemlock,
                                     const char* a_archiveKey) override;
    void ShowPartitionPasswordByUuid(const char* a_partUUID, CORBA::String_out a_nemLock,
                                     CORBA::String_out a_archiveKey) override;
    tlx::i_JobID_t GetNewJobID() override;
    tlx::i_MigID_t GetNewMigId(const char* a_partName) override;
    void MaxRecoveredFileIdSet(const char* a_partName, CORBA::Long a_fileID) override;
    tlx::i_MigExclusionList_t* SelectMigExclusionByPartitionUuid(const char* a_partUuid) override;
    CORBA::Boolean AddMigExclusion(const tlx::i_MigExclusion_t& a_migExclusion) override;
    CORBA::Boolean UpdateMigExclusion(const tlx::i_MigExclusion_t& a_migExclusion) override;
    CORBA::Boolean RemoveMigExclusion(tlx::i_Index_t a_idx) override;
    void GetNemlockKeyItemUUID(const char* a_partId, tlx::i_nlKeyItem_t& a_item) override;
    void GetNemlockKeyItemNumber(tlx::i_Count_t a_number, tlx::i_nlKeyItem_t& a_item) override;
    tlx::i_Count_t GetNumNemlockKeys() override;
    void SetNemlockResyncKey(const tlx::i_nlKeyItem_t& a_item) override;
    void GetNemlockResyncKeyByNum(tlx::i_Count_t a_number, tlx::i_nlKeyItem_t& a_item) override;
    tlx::i_Count_t GetNumResyncedKeys() override;
    void HandleNemlockChecksum(tlx::i_UInt32_t a_checksum, const char* a_partID) override;
    void CreateResyncPartitionKey(const char* a_partPasswd) override;
    // Wraps a 44-character archive key under the management daemon's wrapper key; false when
    // the wrapper key or the salt is missing. Unwraps a stored key: false unless 32 bytes.
    bool EncryptKey(const std::string& a_plain, std::string& a_wrapped);
    bool DecryptKey(const std::string& a_wrapped, unsigned char* a_key);
    // The checksum test of a derived media-lock key, raising the own 1011 on a mismatch.
    void CheckNemlockChecksum(uint32_t a_checksum, const std::string& a_partUUID);
    // Enters an entry in the key table; zyn_Error 9 when the table is full.
    void UpdateNemlockKey(const cmn_nlInfo_t& a_info);
    const cmn_NemlockKeys& NemlockKeys() const { return m_nlKeyInfo; }

    // Hardware configuration and health: the verification run (i_rm_hwverify.cpp), hardware
    // operation reports (i_rm_hwreport.cpp) and the health and error queries (i_rm_hwquery.cpp).
    // CfgVerifyHardware is declared with the inventory (virtual, so tests can make it fail).
    void CfgCollectData(bool a_refreshSCSICache, rm_LibraryKeys_t& a_libraryKeys,
                        rm_LibraryCollection_t& a_libraryColl, rm_DriveCollection_t& a_driveColl,
                        rm_SlotCollection_t& a_slotColl);
    bool CfgIsMatch(const tlx::i_Device_t& a_device, const tlx::i_Library_t& a_library);
    void ReportHWOperation(const tlx::i_HWOperation_t& a_operation) override;
    void ClearErrorByDrive(const char* a_driveName) override;
    tlx::i_HWOperationSeq_t* GetErrorByDrive(const char* a_driveName) override;
    tlx::i_HWOperationSeq_t* GetErrorByMedium(const char* a_barcode) override;
    CORBA::Boolean CheckMedDriveCombValid(tlx::i_DBKey_t a_medKey,
                                          tlx::i_DBKey_t a_drvKey) override;
    tlx::i_HWInfo_t* GetHWInfo(const char* a_library) override;
    tlx::i_DriveHWInfoSeq_t* GetDriveHWInfo() override;
    void SetDriveHWInfo(const tlx::i_DriveHWInfo_t& a_drvInfo) override;
    // Records a report in the catalogue and gives its reaction; tests supply other reactions.
    virtual void RecordHWOperation(const tlx::i_HWOperation_t& a_operation,
                                   rm_OpFitback& a_fitback);
    // Cloud records (i_rm_cloudrec.cpp): providers, volumes, the questions asked of the cloud
    // agents, the providers' transfer rates.
    tlx::i_CloudProviderSeq_t* SelectAllCloudProviders() override;
    tlx::i_CloudProvider_t* SelectCloudProvider(tlx::i_DBKey_t a_providerId) override;
    void UpdateCloudProvider(const tlx::i_CloudProvider_t& a_cloudI) override;
    void RemoveCloudProvider(tlx::i_Index_t a_id) override;
    void AddCloudVolume(tlx::i_CloudVolume_t& a_cloudVolume) override;
    tlx::i_CloudVolume_t* SelectCloudVolume(tlx::i_DBKey_t a_cloudVolKey) override;
    tlx::i_CloudVolume_t* SelectCloudVolumeByPoolKey(tlx::i_DBKey_t a_poolKey) override;
    tlx::i_CloudVolumeSeq_t* SelectAllCloudVolumes() override;
    CORBA::Boolean VerifyCloudCredentials(tlx::i_UInt32_t a_type, tlx::i_UInt32_t a_vendorId,
                                          const char* a_cloudUser,
                                          const char* a_cloudPasswd) override;
    char* GetCloudVolumeMigratedDataSize(const char* a_cloudVolUUID,
                                         tlx::i_Index_t a_providerId) override;
    void AddUploadStat(tlx::i_Index_t a_providerId, tlx::i_FileSize_t a_uploadSize,
                       tlx::i_Time_t a_timeSecs) override;
    void AddDownloadStat(tlx::i_Index_t a_providerId, tlx::i_FileSize_t a_downloadSize,
                         tlx::i_Time_t a_timeSecs) override;
    // Recovery state and resync candidates (i_rm_recovery.cpp).
    void SetRecoveryFlag(const char* a_medVolId) override;
    void ClearRecoveryFlag(const char* a_medVolId) override;
    void MarkFSCRebuildFromMedia(const char* a_partName, CORBA::Boolean a_skipBlank) override;
    void RefreshAllPartRecoveryStatus() override;
    void ExitPartRecovery(const char* a_partName) override;
    tlx::i_MediumSeqByVol_t* GetAllResyncCandidates() override;
    tlx::i_MediumSeq_t* GetMediaPendingForResync(const char* a_part) override;
    // The cloud resync markers and the consolidated FRI files (i_rm_resync.cpp).
    tlx::i_Count_t GetCloudResyncCount() override;
    void GetCloudResyncCandidates(const char* a_cloudVolUUID, tlx::StringList_out a_migFRI,
                                  tlx::StringList_out a_copyMigFRI) override;
    void ClearCloudResync(const char* a_cloudVolUUID, const char* a_cloudFRI,
                          CORBA::Boolean a_isCopyMig, CORBA::Boolean a_isConsolidated) override;
    // The cloud volume has markers waiting for resync (GetCloudResyncCandidates).
    bool HasCloudFRIWaiting(const char* a_cloudVolUUID);
    // Appends the entry names of one marker directory; a directory that cannot be read for its
    // information gives none.
    void PopulateFRIList(const cmn_Path& a_path, tlx::StringList& a_list,
                         const std::string& a_cloudVolUUID);

    // Tests: the servant's hardware-information cache.
    rm_HWInfoCache_t& HWInfoCache() { return m_hwInfoCache; }

    // Marks a run for its scope. During an inventory (InventoryUpdateAll) a removed medium does
    // not wake the pool monitor and WaitInventoryComplete waits; during the verification of the
    // hardware configuration inside it, drive changes leave the drive counts and the cache alone.
    // Tests mark a run the same way to act inside one.
    enum class Run_e
    {
        INVENTORY,
        VERIFICATION
    };
    class RunMark
    {
    public:
        RunMark(i_ResourceManager_i& a_rm, Run_e a_run);
        ~RunMark();
        RunMark(const RunMark&) = delete;
        RunMark& operator=(const RunMark&) = delete;

    private:
        std::atomic<bool>& m_flag;
    };

    rm_DBThread& DB() { return *m_DBThread; }
    rm_Queue& Queue() { return m_queue; }
    rm_DaemonList& DaemonList() { return m_beaList; }
    rm_PoolMonitor* GetPoolMonitor();
    // Media lifecycle: the pool monitor (rm_poolmonitor.cpp). Start-up creates it (period
    // 3600 s); StopPoolMonitor takes it out under the lock, then stops, joins and deletes it.
    void StartPoolMonitor(uint32_t a_waitTime, uint32_t a_minMedia);
    void StopPoolMonitor();
    // The media lifecycle's clock (the pool monitor's waits): the steady clock unless replaced
    // before the monitor starts.
    void SetLifecycleClock(std::shared_ptr<rm_Clock> a_clock)
    {
        m_lifecycleClock = std::move(a_clock);
    }

private:
    // The system configuration "latest"; a missing or unreadable file raises.
    static cfg_Server ReadServerCfg();
    // Hands the configuration's limits, priorities and thresholds to the system state.
    void ApplySysStateCfg(const cfg_Server& a_cfg, bool a_init);
    // Start-up against Remove. BeginStartup: false when Remove came first. StartupStopped: Remove
    // asked the running start-up to stop (checked between its steps). EndStartup wakes Remove.
    bool BeginStartup();
    bool StartupStopped();
    void EndStartup();
    // Remove: asks a running start-up to stop and waits until it has returned.
    void StopStartup();
    void StopQueue();
    void ShutdownDB();
    // CorrectCloseTimes: closes the archive's media but the last; false: the operation ends.
    bool CloseArchiveMedia();
    // SetDBFSSize with m_diskBuf_x held by the caller.
    void SetDBFSSizeLocked(bool a_startUp);
    // One library's inventory answer into the catalogue, with the follow-up work (a_scan: pool
    // cleaning, follow-up thread and pool-monitor wake-up too). The caller holds m_inventory_x.
    void InventoryStep(const std::string& a_libName, const tlx::i_UpdateList_t& a_elemStatus,
                       bool a_scan);
    // The robot family: the agent of a_libName, the call, HandleLAError when the call fails.
    void RobotCommand(const log_FunctionID& a_id, const char* a_libName, const std::string& a_what,
                      const std::function<void(tlx::i_LibraryAgent_ptr)>& a_call);
    // The verification run: a library without a device and its drives disabled; the drive
    // devices of a library assigned (a_unmatched: its catalogue drives, nullptr for a new one).
    void CfgDisableLibrary(tlx::i_Library_t& a_library, std::vector<tlx::i_Drive_t>& a_drives);
    void CfgAssignDrives(const std::string& a_libName, const tlx::i_Device_t& a_libDevice,
                         rm_DriveCollection_t& a_driveColl, const tlx::i_driveNameSeq_t& a_map,
                         std::vector<tlx::i_Drive_t>* a_unmatched);
    // Background recall: the limits from the usable drives and "latest" (lock held by caller).
    void SetBackgroundRecallLimit();
    // The partition that owns a medium, "" when none does (then a warning event).
    std::string BgRecallPartitionOf(const tlx::i_Medium_t& a_medium, bool a_byPool);
    std::string BgRecallPoolPartition(const std::string& a_poolUUID);
    // One rate of a provider from a transfer report (i_rm_cloudrec.cpp).
    void AddTransferStat(const log_FunctionID& s_fnID_, tlx::i_Index_t a_providerId,
                         uint64_t a_size, int32_t a_timeSecs, bool a_upload);

    // One round of the background check; true when no agent and no job is left unanswered.
    bool RecheckAgentsOnce();
    // The background check's loop: a_pass first after TLX_AGENT_RECHECK_MS (1000 ms), then after
    // twice the wait each time, up to 60 s, until it answers true or the check is stopped.
    void RecheckLoop(const std::function<bool()>& a_pass);
    // Shutdown: the agents Remove did not reach, told to end once more; each that ended or is gone
    // has its row forgotten and gives back what it held unless its job holds it. True when none
    // is left.
    bool EndAgentsOnce();
    // The last steps of Remove: the database thread, then the broker loop.
    void EndRemove();
    // How long Remove waits for the agents it did not reach (TLX_REMOVE_AGENT_WAIT_S, 60 s).
    static std::chrono::seconds RemoveAgentWait();
    // One step of Remove with its own handler and debug line.
    void RemoveStep(const char* a_what, const std::function<void()>& a_fn);
    // The jobs whose grants were kept because they did not answer: asked again; their grants end
    // once a job is gone or answers that it holds them no more. True when none is left.
    bool RecheckJobsOnce();
    // Gives back the drive and medium an earlier run's agent held (a_rec), unless its job still
    // holds the grant of that job resource or does not answer.
    void EndAgentHold(const rm_DaemonRecord& a_rec);
    // An agent of an earlier run that answers again, reserved for its record's job resource
    // (a_hold): the kept grants of that resource that name neither the drive nor the medium of
    // its hand-over, and that its job does not name, and those on its hand-over's drive with
    // another medium that its job does not name, are forgotten, each only while its row is
    // still the one read (the job's answer takes time), and the forgotten ones returned (their
    // drives, media and counts to give back). None while it holds no hand-over, nor one this run
    // granted.
    std::vector<rm_GrantRecord> ForgetGrantsNotHeld(const rm_DaemonRecord& a_rec,
                                                    const tlx::i_AgentHold_t& a_hold);
    // Ends grants a restart kept (a_ended as they were read; their holders are known gone), each
    // only while its row is still the one read, and gives back what the forgotten ones held;
    // answers how many were forgotten.
    size_t EndKeptGrants(const std::vector<rm_GrantRecord>& a_ended, int32_t a_drive,
                         int32_t a_medium);
    // Gives back the drives and media of grants forgotten (a_ended) and a_drive and a_medium, each
    // unless another grant or an agent row still names it, their counted drives and their cloud
    // connections.
    void GiveBackForgotten(const std::vector<rm_GrantRecord>& a_ended, int32_t a_drive,
                           int32_t a_medium);
    // The records of a job's release (their indices) whose drive or medium the job resource's
    // agent still names while it has not answered since the restart: they stay in use until that
    // agent has ended or is known gone.
    std::vector<uint32_t> HeldByUnansweredAgent(uint64_t a_jobID,
                                                const tlx::i_ResourceList_t& a_resources);
    // After such a release: the records of a_held whose agent answered meanwhile are given back
    // now (its end did not find them released yet).
    void GiveBackIfAnswered(uint64_t a_jobID, const tlx::i_ResourceList_t& a_resources,
                            const std::vector<uint32_t>& a_held);
    // A kept grant's job that did not answer, asked again in the background.
    void AddUnansweredJob(uint64_t a_jobID);
    // A job of the last run known gone, no agent of it left that may still run: its disk-buffer
    // reservations, which nobody can release any more, end (i_rm_buffers.cpp).
    void EndDiskBufOf(uint64_t a_jobID);
    // After the system state's start: the cloud grants the restart kept count again.
    void HoldKeptCloudGrants();

    rm_Queue m_queue;
    rm_DaemonList m_beaList;
    std::thread m_recheck;
    std::mutex m_recheck_x;
    std::condition_variable m_recheck_c;
    bool m_recheckStop = false;           // guarded by m_recheck_x
    std::set<uint64_t> m_unansweredJobs;  // guarded by m_recheck_x
    std::set<int64_t> m_keptCloud;        // grant ids counted again; guarded by m_recheck_x
    std::vector<rm_GrantRecord> m_toHold; // the start-up's kept cloud grants, not counted yet
    bool m_recheckAfterStart = false;     // the start-up's reconciliation ended well
    rm_JobIdGen m_jobIdGen;
    rm_DBThread* m_DBThread;
    bool m_started;
    std::atomic<bool> m_operational{false};
    std::atomic<bool> m_removing{false};
    std::string m_startFailure;
    cmn_Mutex m_diskBuf_x;
    uint64_t m_dbTotal;
    uint64_t m_dbUsed;
    uint64_t m_dbReserved;
    tlx::i_UpdateList_t m_ioElems;
    cmn_Mutex m_ioElems_x;
    rm_PoolMonitor* m_pPoolMonitor;
    cmn_Mutex m_poolMonitor_x; // guards m_pPoolMonitor against Remove
    std::shared_ptr<rm_Clock> m_lifecycleClock = std::make_shared<rm_Clock>();
    cmn_Mutex m_inventory_x;
    std::atomic<bool> m_inventoryActive;
    std::atomic<bool> m_autocfgActive;
    std::string m_L10IPAddress;
    std::string m_L10FromCatalogue; // the address the hardware collection took from a library
    rm_HWInfoCache_t m_hwInfoCache;
    tlx::i_libsdkinterface_var m_lif;
    cmn_File m_friBuf;
    uint64_t m_friBufReserved;
    cmn_Mutex m_friBuf_x;
    rm_LibPolicyTable m_libPolicyTable;
    cmn_Mutex m_bgRecallResourceCounter_x;
    int32_t m_bgRecallResourceCounterHost;
    int32_t m_bgRecallResourceCounterAttached;
    std::set<bgRecallMedia> m_bgRecallMedia;
    int32_t m_maxBgRecallsHost;
    int32_t m_maxBgRecallsAttached;
    // Background-recall reservations made and not released: medium key -> (partition, counter
    // it raised).
    enum rm_BgRecallClass_e
    {
        rm_BG_UNCOUNTED,
        rm_BG_HOST,
        rm_BG_ATTACHED
    };
    std::map<tlx::i_DBKey_t, std::pair<std::string, rm_BgRecallClass_e>> m_bgRecallReserved;
    std::atomic<bool> m_cloudStartupComplete;
    std::atomic<bool> m_IELocked;
    // Cartridge exchange: settings, sleep seam and the stop of every wait.
    ExchangeSettings m_exchSettings;
    std::function<void(uint32_t)> m_exchSleep;
    cmn_Mutex m_exch_x;
    cmn_Condition m_exch_c; // on m_exch_x: StopExchanges
    bool m_exchStop = false;
    bool HostIsL30();
    tlx::i_libsdkinterface_ptr HostLIF();
    void EnableExchangeJobs();
    bool LockStationL10(tlx::i_libsdkinterface_ptr a_lif);

    FSSizeProbe_t m_fsSizeProbe;

    // Partitions and keys.
    cmn_NemlockKeys m_nlKeyInfo;
    cmn_NemlockKeys m_resyncNlKeyInfo;
    rm_PartLocks m_partLocks;
    cmn_Mutex m_resyncKey_x; // one CreateResyncPartitionKey at a time
    // Agent control: m_lif, m_lifLib, m_lifStartAddr and m_L10IPAddress, never held across a
    // remote call.
    cmn_Mutex m_lif_x;
    std::string m_lifLib;
    // The controller address each optical interface daemon was started with, by library name.
    std::map<std::string, std::string> m_lifStartAddr;
    std::function<void(unsigned)> m_agentSleep;
    void SetLIF(tlx::i_libsdkinterface_ptr a_lif, const std::string& a_libName);
    std::string L10IPAddress();

    cmn_Mutex m_startup_x;
    cmn_Condition m_startup_c; // on m_startup_x: start-up ended
    bool m_startupRunning = false;
    bool m_stopStartup = false;
};
