#pragma once
// One registered partition: its database record, drive limits per job class, class priorities
// and the drives its jobs hold now. The system state keeps these by value and locks them.

#include <cstdint>
#include <string>

#include "i_jobdef.h"
#include "rm_driveclass.h"
#include "rmdb.h"

class rm_SchedHost;

class rm_PartitionStatus
{
public:
    rm_PartitionStatus() = default;
    // Full form, used when a partition registers or is updated: loads the partition's record by
    // name through the host's database thread (dbo_InitPartition); without a database thread the
    // record only carries the name.
    rm_PartitionStatus(const std::string& a_partName, uint32_t a_maxDrives,
                       uint32_t a_maxDrivesRecall, uint32_t a_maxDrivesMig,
                       uint32_t a_maxDrivesReorg, uint32_t a_maxDrivesRecovery,
                       uint32_t a_maxDrivesMaint, uint32_t a_reservedDrives,
                       uint32_t a_reservedDrivesRecall, uint32_t a_reservedDrivesMig,
                       uint32_t a_reservedDrivesReorg, uint32_t a_reservedDrivesRecovery,
                       uint32_t a_reservedDrivesMaint, uint32_t a_partitionPriority,
                       uint32_t a_migrationPriority, uint32_t a_migCopyPriority,
                       uint32_t a_recallPriority, uint32_t a_reorgPriority,
                       uint32_t a_recoveryPriority, uint32_t a_maintPriority, uint32_t a_maxNumJobs,
                       bool a_nemLockEnabled, const std::string& a_nemLockPwd,
                       rm_SchedHost* a_iRMi);
    // Short form, for deriving a media-lock key outside any registered partition.
    rm_PartitionStatus(const std::string& a_partName, uint32_t a_maxDrives,
                       uint32_t a_partitionPriority, const std::string& a_nemLockPwd,
                       rm_SchedHost* a_iRMi);

    // Takes over the configured values of a fresh status of the same partition; keeps the
    // in-use counters, the media-lock fields and the host.
    void Update(const rm_PartitionStatus& a_fromPM);
    // False when a limit refuses; zyn_InternalError 9000 for a job type without a class.
    // a_overLimits: counted whatever the limits (a grant an earlier run made).
    bool Reserve(tlx::i_JobType_e a_type, uint32_t a_number, bool a_overLimits = false);
    // zyn_Error 9004 when more would be given back than are counted; nothing changes then.
    void Release(tlx::i_JobType_e a_type, uint32_t a_number);
    void LogCurrentState() const;

    // Longest media-lock password the derivation takes.
    static constexpr size_t s_maxNemLockPwd = 64;
    // Media-lock key derivation (server/rm/partitions/rm_partstate.cpp): derives this status's key
    // from the system and the partition media-lock passwords, fills the media-lock fields and
    // enters the key in the host's key table; returns the key's checksum (0 when no key was
    // derived).
    uint32_t genNemlockKey();
    // The password scrambler: a_length (0..64) input bytes give ceil(a_length / 4) output bytes.
    static void decryptAndPackPassword(const unsigned char* a_cypher, unsigned char* a_plain,
                                       const char* a_key, unsigned a_length);
    bool IsNemLockKeySet() const { return m_nemLockKeySet; }
    const unsigned char* GetNemLockPartitionKey() const { return m_nemLockPartitionKey; }

    const std::string& GetPartName() const { return m_partName; }
    cmn_UUID_t GetPartUUID() const { return m_part.partUUID; }
    const rm_Partition& GetPartition() const { return m_part; }
    // The stored record, whose migration-id state the database's id record moves on.
    rm_Partition& GetPartitionRecord() { return m_part; }
    rm_SchedHost* GetHost() const { return m_iRMi; }
    uint32_t GetMaxNumJobs() const { return m_maxNumJobs; }
    uint32_t GetPartitionPriority() const { return m_partitionPriority; }
    uint32_t GetMigrationPriority() const { return m_migrationPriority; }
    uint32_t GetMigCopyPriority() const { return m_migCopyPriority; }
    uint32_t GetRecallPriority() const { return m_recallPriority; }
    uint32_t GetReorgPriority() const { return m_reorgPriority; }
    uint32_t GetRecoveryPriority() const { return m_recoveryPriority; }
    uint32_t GetMaintPriority() const { return m_maintPriority; }
    uint32_t GetDrivesInUse() const { return m_drivesInUse; }
    uint32_t GetDrivesInUseRecall() const { return m_drivesInUseRecall; }
    uint32_t GetDrivesInUseMig() const { return m_drivesInUseMig; }
    uint32_t GetDrivesInUseReorg() const { return m_drivesInUseReorg; }
    uint32_t GetDrivesInUseRecovery() const { return m_drivesInUseRecovery; }
    uint32_t GetDrivesInUseMaint() const { return m_drivesInUseMaint; }
    bool IsNemLockEnabled() const { return m_nemLockEnabled; }
    const std::string& GetNemLockPwd() const { return m_nemLockPwd; }

private:
    // A drive class's counter and limit, with the texts of its reservation and release.
    struct ClassSlot;
    // nullptr for a class the partition does not count in a class of its own.
    static const ClassSlot* SlotOf(rm_DriveClass_e a_class);

    rm_Partition m_part;
    std::string m_partName;
    uint32_t m_maxDrives = 0;
    uint32_t m_maxDrivesRecall = 0;
    uint32_t m_maxDrivesMig = 0;
    uint32_t m_maxDrivesReorg = 0;
    uint32_t m_maxDrivesRecovery = 0;
    uint32_t m_maxDrivesMaint = 0;
    uint32_t m_drivesInUse = 0;
    uint32_t m_drivesInUseRecall = 0;
    uint32_t m_drivesInUseMig = 0;
    uint32_t m_drivesInUseReorg = 0;
    uint32_t m_drivesInUseRecovery = 0;
    uint32_t m_drivesInUseMaint = 0;
    uint32_t m_reservedDrives = 0;
    uint32_t m_reservedDrivesRecall = 0;
    uint32_t m_reservedDrivesMig = 0;
    uint32_t m_reservedDrivesReorg = 0;
    uint32_t m_reservedDrivesRecovery = 0;
    uint32_t m_reservedDrivesMaint = 0;
    uint32_t m_partitionPriority = 0;
    uint32_t m_migrationPriority = 0;
    uint32_t m_migCopyPriority = 0;
    uint32_t m_recallPriority = 0;
    uint32_t m_reorgPriority = 0;
    uint32_t m_recoveryPriority = 0;
    uint32_t m_maintPriority = 0;
    uint32_t m_maxNumJobs = 0;
    bool m_nemLockKeySet = false;
    bool m_nemLockEnabled = false;
    std::string m_nemLockPwd;
    unsigned char m_nemLockPartitionKey[16] = {};
    rm_SchedHost* m_iRMi = nullptr;
};
