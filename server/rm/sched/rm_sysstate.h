#pragma once
// The resource manager's picture of what it may hand out: registered libraries and partitions
// with their drive counters, system priorities, health thresholds, cloud connection limits and
// the release counter that makes a running allocation pass start over.
// Locks: m_status_x (libraries, priorities, cloud) and m_partition_x (partitions); never both
// at once, always after the queue's locks. The release counter is atomic (the pass reads it after
// every request).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cmn.h"
#include "rm_jobparams.h"
#include "rm_librarystatus.h"
#include "rm_partitionstatus.h"

class rm_SchedHost;

using rm_LibStateVec_t = std::vector<rm_LibraryStatus>;

class rm_SysState
{
public:
    explicit rm_SysState(rm_SchedHost* a_iRM);
    rm_SysState(const rm_SysState&) = delete;
    rm_SysState& operator=(const rm_SysState&) = delete;

    void Init(int32_t a_maxDrivesRecall, int32_t a_maxDrivesMig, int32_t a_maxDrivesReorg,
              int32_t a_maxDrivesAdmin, int32_t a_maxDrivesRecovery, int32_t a_maxDrivesMaint,
              int32_t a_resDrivesRecall, int32_t a_adminPriority, int32_t a_initPriority,
              int32_t a_resyncPriority, int32_t a_scanPriority, int32_t a_backupPriority,
              uint32_t a_ommRetentionTime, uint32_t a_systemMaxDrivePowerConsumptionratio,
              uint32_t a_systemMaxMediumReadRetryRate, uint32_t a_systemMaxMediumWrtRelocationRate,
              uint32_t a_systemCriticalDriveTemperature, uint32_t a_maxCloudMigrations,
              uint32_t a_maxCloudRecalls, uint32_t a_maxCloudAdmin);
    // Recounts every library's usable drives (outside the lock) and takes the new limits; the
    // read-sector priority and the current cloud counters stay.
    void Refresh(int32_t a_maxDrivesRecall, int32_t a_maxDrivesMig, int32_t a_maxDrivesReorg,
                 int32_t a_maxDrivesAdmin, int32_t a_maxDrivesRecovery, int32_t a_maxDrivesMaint,
                 int32_t a_resDrivesRecall, int32_t a_adminPriority, int32_t a_initPriority,
                 int32_t a_resyncPriority, int32_t a_scanPriority, int32_t a_backupPriority,
                 uint32_t a_ommRetentionTime, uint32_t a_systemMaxDrivePowerConsumptionratio,
                 uint32_t a_systemMaxMediumReadRetryRate,
                 uint32_t a_systemMaxMediumWrtRelocationRate,
                 uint32_t a_systemCriticalDriveTemperature, uint32_t a_maxCloudMigrations,
                 uint32_t a_maxCloudRecalls, uint32_t a_maxCloudAdmin);

    int32_t GetAdminPriority() const { return m_adminPriority; }
    int32_t GetInitPriority() const { return m_initPriority; }
    int32_t GetResyncPriority() const { return m_resyncPriority; }
    int32_t GetScanPriority() const { return m_scanPriority; }
    int32_t GetReadSectorPriority() const { return m_readsectorPriority; }
    int32_t GetBackupPriority() const { return m_backupPriority; }
    // The system priority of a system job type (rm_IsSystemJob); a_own for every other type.
    int32_t GetSystemPriority(tlx::i_JobType_e a_type, int32_t a_own) const;
    uint32_t GetOMMRetentionTime() const { return m_ommRetentionTime; }
    uint32_t GetCriticalDriveTemperature() const { return m_systemCriticalDriveTemperature; }
    uint32_t GetMaxDrivePowerConsumptionratio() const
    {
        return m_systemMaxDrivePowerConsumptionratio;
    }
    uint32_t GetMaxMediumReadRetryRate() const { return m_systemMaxMediumReadRetryRate; }
    uint32_t GetMaxMediumWrtRelocationRate() const { return m_systemMaxMediumWrtRelocationRate; }

    // Libraries.
    void RegisterLib(const rm_LibraryStatus& a_libState);
    void UnRegisterLib(const std::string& a_libName);
    int32_t GetLibraryKey(const std::string& a_libName);
    std::vector<std::string> GetLibraryNames();
    tlx::i_LibraryAgent_ptr GetLA(const std::string& a_libName);
    void ReleaseLA(const std::string& a_libName);
    void IncDrivesAvailable(int32_t a_libKey);
    void DecDrivesAvailable(int32_t a_libKey);
    void UpdateDrivesAvailable(const char* a_libName, int32_t a_number);
    int32_t GetDrivesAvailable(int32_t a_libKey);
    int32_t GetDrivesAvailable(const std::string& a_libName);
    // The sum of every registered library's available drives.
    int64_t GetDrivesAvailableInAll();
    bool IsAnyDriveFree();
    // A copy of a registered library's status (zyn_Error 9001 when not registered).
    rm_LibraryStatus GetLibStatus(const std::string& a_libName);

    // Drives.
    bool Reserve(const std::string& a_partName, const std::string& a_libName,
                 tlx::i_JobType_e a_type, int32_t a_number);
    bool Reserve(const std::string& a_libName, tlx::i_JobType_e a_type, int32_t a_number);
    void Release(const std::string& a_partName, const std::string& a_libName,
                 tlx::i_JobType_e a_type, int32_t a_number, bool a_notifyNewRes);
    void Release(const std::string& a_libName, tlx::i_JobType_e a_type, int32_t a_number,
                 bool a_notifyNewRes);
    bool ReserveLib(const std::string& a_libName, tlx::i_JobType_e a_type, int32_t a_number);
    bool ReservePart(const std::string& a_partName, tlx::i_JobType_e a_type, int32_t a_number);
    void ReleaseLib(const std::string& a_libName, tlx::i_JobType_e a_type, int32_t a_number,
                    bool a_notifyNewRes);
    void ReleaseLib(int32_t a_libKey, tlx::i_JobType_e a_type, int32_t a_number,
                    bool a_notifyNewRes);
    void ReleasePart(const std::string& a_partName, tlx::i_JobType_e a_type, int32_t a_number);
    std::vector<std::string> ReserveInAllLibs(tlx::i_JobType_e a_type, int32_t a_number,
                                              std::vector<int32_t>& a_libKeys);
    // The same without the names (the queue's allocations use only the keys).
    void ReserveKeysInAllLibs(tlx::i_JobType_e a_type, int32_t a_number,
                              std::vector<int32_t>& a_libKeys);
    // A grant of an earlier run that the restart keeps: its drive counted in the library's and,
    // unless a_partName is empty, the partition's counters of class a_type, over the limits;
    // where one is not registered yet, once it registers. A release that comes first ends it.
    void KeepCounted(const std::string& a_libName, const std::string& a_partName,
                     tlx::i_JobType_e a_type);
    int32_t GetReleaseCnt();
    void ResetReleaseCnt();

    // The recall-reserve event of a library is written when its agent answers a probe; the
    // answer is kept this long (seconds; 0: every event probes), so a pass that reserves many
    // times waits at most once for an agent that is gone.
    void SetProbeInterval(unsigned a_seconds) { m_probeInterval = a_seconds; }

    // Partitions.
    void UpdatePM(const rm_PartitionStatus& a_pmStat);
    void UnRegisterPM(const std::string& a_partName);
    rm_PartitionStatus GetPartStatus(const std::string& a_partName);
    // Raises as GetPartStatus when the partition is not registered; copies nothing.
    void CheckPartRegistered(const std::string& a_partName);
    std::vector<rm_PartitionStatus> GetAllPartStatus();
    int32_t GetRecallPriority(const std::string& a_partName);
    int32_t GetMigrationPriority(const std::string& a_partName);
    int32_t GetMigCopyPriority(const std::string& a_partName);
    int32_t GetReorgPriority(const std::string& a_partName);
    int32_t GetRecoveryPriority(const std::string& a_partName);
    int32_t GetMaintPriority(const std::string& a_partName);
    int32_t GetPartitionPriority(const std::string& a_partName);
    // The partition's next migration id from the database (under the partition lock).
    tlx::i_MigID_t GetNewMigID(const std::string& a_partName);

    // Cloud connections.
    // a_overLimit: a connection a restart found held; it counts whatever the limit.
    bool ReserveCloud(tlx::i_JobType_e a_type, uint32_t a_number, bool a_overLimit = false);
    void ReleaseCloud(tlx::i_JobType_e a_type, uint32_t a_number);
    uint32_t GetCurrentCloudMigrations();
    uint32_t GetCurrentCloudRecalls();
    uint32_t GetCurrentCloudAdmin();

private:
    // A cloud connection class's counter and limit, with its refusal and release texts.
    struct CloudSlot;
    // nullptr for a class without cloud connections of its own.
    static const CloudSlot* CloudSlotOf(rm_DriveClass_e a_class);

    // The status lock; on leaving it writes the libraries' noted events (their agent probe is
    // a remote call, so it runs after the lock is released).
    class StatusScope;
    // The agent's answer to a probe, kept for the probe interval (no lock of this class held).
    bool AgentAnswers(const std::string& a_lib, tlx::i_LibraryAgent_ptr a_la);

    void ReserveInAll(tlx::i_JobType_e a_type, int32_t a_number, std::vector<int32_t>& a_libKeys,
                      std::vector<std::string>* a_names);
    // Callers hold the matching lock.
    size_t GetLibraryIndex(const std::string& a_libName) const;
    size_t GetLibraryIndex(int32_t a_libKey) const;
    size_t GetPartitionNr(const std::string& a_partName) const;
    void StoreValues(int32_t a_adminPriority, int32_t a_initPriority, int32_t a_resyncPriority,
                     int32_t a_scanPriority, int32_t a_backupPriority, uint32_t a_ommRetentionTime,
                     uint32_t a_power, uint32_t a_readRetry, uint32_t a_wrtReloc, uint32_t a_temp,
                     uint32_t a_maxCloudMigrations, uint32_t a_maxCloudRecalls,
                     uint32_t a_maxCloudAdmin);

    // A kept grant's count not yet taken; true when one of a_kept was there (and is gone now).
    struct Kept
    {
        std::string name; // library or partition
        tlx::i_JobType_e type;
    };
    static bool TakeKept(std::vector<Kept>& a_kept, const std::string& a_name,
                         tlx::i_JobType_e a_type);
    // Counts (a_count(type)) and ends every kept count of a_name.
    template <class F>
    static void CountKept(std::vector<Kept>& a_kept, const std::string& a_name, F&& a_count);

    cmn_Mutex m_partition_x;
    cmn_Mutex m_status_x;
    std::vector<Kept> m_keptLibs;  // under m_status_x
    std::vector<Kept> m_keptParts; // under m_partition_x
    std::vector<rm_PartitionStatus> m_partitions;
    rm_LibStateVec_t m_libraries;
    rm_SchedHost* m_iRM;
    // Written by Init and Refresh under the status lock, read without one.
    std::atomic<int32_t> m_adminPriority{0};
    std::atomic<int32_t> m_initPriority{0};
    std::atomic<int32_t> m_resyncPriority{0};
    std::atomic<int32_t> m_scanPriority{0};
    std::atomic<int32_t> m_readsectorPriority{0};
    std::atomic<int32_t> m_backupPriority{0};
    std::atomic<uint32_t> m_ommRetentionTime{0};
    std::atomic<uint32_t> m_systemMaxDrivePowerConsumptionratio{0};
    std::atomic<uint32_t> m_systemMaxMediumReadRetryRate{0};
    std::atomic<uint32_t> m_systemMaxMediumWrtRelocationRate{0};
    std::atomic<uint32_t> m_systemCriticalDriveTemperature{0};
    uint32_t m_maxCloudMigrations = 0;
    uint32_t m_maxCloudRecalls = 0;
    uint32_t m_maxCloudAdmin = 0;
    uint32_t m_currentCloudMigrations = 0;
    uint32_t m_currentCloudRecalls = 0;
    uint32_t m_currentCloudAdmin = 0;
    std::atomic<uint64_t> m_releaseCnt{0};
    struct Probe
    {
        tlx::i_LibraryAgent_var agent;
        std::chrono::steady_clock::time_point at;
        bool answers = false;
    };
    std::mutex m_probe_x; // guards m_probes only; never held across a call
    std::map<std::string, Probe> m_probes;
    std::atomic<unsigned> m_probeInterval{30};
};
