#pragma once
// Stand-in for the request queue and the system state of resource scheduling: keeps the tuning
// values and limits, runs an executor thread that wakes on Activate and on its period but
// allocates nothing. The scheduling subsystem replaces this file with rm_queue / rm_sysstate.

#include <cstdint>

#include "cmn.h"

class i_ResourceManager_i;
class rm_QueueExecutor;

class rm_SysState
{
public:
    explicit rm_SysState(i_ResourceManager_i* a_iRM);

    void Init(int32_t a_maxDrivesRecall, int32_t a_maxDrivesMig, int32_t a_maxDrivesReorg,
              int32_t a_maxDrivesAdmin, int32_t a_maxDrivesRecovery, int32_t a_maxDrivesMaint,
              int32_t a_resDrivesRecall, int32_t a_adminPriority, int32_t a_initPriority,
              int32_t a_resyncPriority, int32_t a_scanPriority, int32_t a_backupPriority,
              uint32_t a_ommRetentionTime, uint32_t a_systemMaxDrivePowerConsumptionratio,
              uint32_t a_systemMaxMediumReadRetryRate, uint32_t a_systemMaxMediumWrtRelocationRate,
              uint32_t a_systemCriticalDriveTemperature, uint32_t a_maxCloudMigrations,
              uint32_t a_maxCloudRecalls, uint32_t a_maxCloudAdmin);
    void Refresh(int32_t a_maxDrivesRecall, int32_t a_maxDrivesMig, int32_t a_maxDrivesReorg,
                 int32_t a_maxDrivesAdmin, int32_t a_maxDrivesRecovery, int32_t a_maxDrivesMaint,
                 int32_t a_resDrivesRecall, int32_t a_adminPriority, int32_t a_initPriority,
                 int32_t a_resyncPriority, int32_t a_scanPriority, int32_t a_backupPriority,
                 uint32_t a_ommRetentionTime, uint32_t a_systemMaxDrivePowerConsumptionratio,
                 uint32_t a_systemMaxMediumReadRetryRate,
                 uint32_t a_systemMaxMediumWrtRelocationRate,
                 uint32_t a_systemCriticalDriveTemperature, uint32_t a_maxCloudMigrations,
                 uint32_t a_maxCloudRecalls, uint32_t a_maxCloudAdmin);

    uint32_t GetOMMRetentionTime() const;
    int32_t GetAdminPriority() const;
    int32_t GetBackupPriority() const;
    uint32_t GetCriticalDriveTemperature() const;
    int32_t GetMaxDrivesRecall() const;

private:
    mutable cmn_Mutex m_status_x;
    i_ResourceManager_i* m_iRM;
    int32_t m_maxDrivesRecall = 0;
    int32_t m_maxDrivesMig = 0;
    int32_t m_maxDrivesReorg = 0;
    int32_t m_maxDrivesAdmin = 0;
    int32_t m_maxDrivesRecovery = 0;
    int32_t m_maxDrivesMaint = 0;
    int32_t m_resDrivesRecall = 0;
    int32_t m_adminPriority = 0;
    int32_t m_initPriority = 0;
    int32_t m_resyncPriority = 0;
    int32_t m_scanPriority = 0;
    int32_t m_readsectorPriority = 0;
    int32_t m_backupPriority = 0;
    uint32_t m_ommRetentionTime = 0;
    uint32_t m_systemMaxDrivePowerConsumptionratio = 0;
    uint32_t m_systemMaxMediumReadRetryRate = 0;
    uint32_t m_systemMaxMediumWrtRelocationRate = 0;
    uint32_t m_systemCriticalDriveTemperature = 0;
    uint32_t m_maxCloudMigrations = 0;
    uint32_t m_maxCloudRecalls = 0;
    uint32_t m_maxCloudAdmin = 0;
};

class rm_Queue
{
public:
    explicit rm_Queue(i_ResourceManager_i* a_iRM);
    // Stops the executor if it still runs and waits until it has ended.
    ~rm_Queue();
    rm_Queue(const rm_Queue&) = delete;
    rm_Queue& operator=(const rm_Queue&) = delete;

    // Sets the tuning values and starts the executor thread.
    void Init(int32_t a_rATreshold, int32_t a_timeStep, int32_t a_phaseFactor);
    void Refresh(int32_t a_rATreshold, int32_t a_timeStep, int32_t a_phaseFactor);
    // Wakes the executor.
    void Activate();
    // Makes the executor leave its loop; does not wait.
    void Disable();
    // Waits until the executor thread has ended (at once when it never started).
    void WaitExecutorEnded();

    bool IsActive() const;
    uint64_t GetPassCount() const;
    int32_t GetResourceAllocationTreshold() const;

    rm_SysState m_SysState;

private:
    friend class rm_QueueExecutor;
    void ExecutorLoop();

    mutable cmn_Mutex m_params_x;
    int32_t m_resourceAllocationTreshold = 0;
    int32_t m_timeStep = 0;
    int32_t m_phaseFactor = 0;
    i_ResourceManager_i* m_iRM;

    mutable cmn_Mutex m_state_x;
    cmn_Condition m_state_c;
    rm_QueueExecutor* m_queueExec = nullptr;
    bool m_disable = false;
    bool m_queueActive = false;
    uint64_t m_passes = 0;
    cmn_AccessCounter m_actQueueCnt;
    uint32_t m_reactivationTimeout = 60;
};
