/*
 * Keeps count of the drives a partition has in use, in total and per job class, and grants or
 * refuses further ones against the configured limits. Reserve and Release turn the job type into a
 * drive class and find its counter, limit and texts through SlotOf. Both make their checks before
 * they touch a counter, so a refusal or an exception leaves the counts as they were. Update brings
 * in a new configuration without disturbing the drives in use.
 */
#include "rm_partitionstatus.h"

#include <iomanip>
#include <sstream>

#include "cmn.h"
#include "rm_driveclass.h"
#include "rm_schedhost.h"
#include "rmdb.h"

rm_PartitionStatus::rm_PartitionStatus(
    const std::string& a_partName, uint32_t a_maxDrives, uint32_t a_maxDrivesRecall,
    uint32_t a_maxDrivesMig, uint32_t a_maxDrivesReorg, uint32_t a_maxDrivesRecovery,
    uint32_t a_maxDrivesMaint, uint32_t a_reservedDrives, uint32_t a_reservedDrivesRecall,
    uint32_t a_reservedDrivesMig, uint32_t a_reservedDrivesReorg, uint32_t a_reservedDrivesRecovery,
    uint32_t a_reservedDrivesMaint, uint32_t a_partitionPriority, uint32_t a_migrationPriority,
    uint32_t a_migCopyPriority, uint32_t a_recallPriority, uint32_t a_reorgPriority,
    uint32_t a_recoveryPriority, uint32_t a_maintPriority, uint32_t a_maxNumJobs,
    bool a_nemLockEnabled, const std::string& a_nemLockPwd, rm_SchedHost* a_iRMi)
    : m_partName(a_partName), m_maxDrives(a_maxDrives), m_maxDrivesRecall(a_maxDrivesRecall),
      m_maxDrivesMig(a_maxDrivesMig), m_maxDrivesReorg(a_maxDrivesReorg),
      m_maxDrivesRecovery(a_maxDrivesRecovery), m_maxDrivesMaint(a_maxDrivesMaint),
      m_reservedDrives(a_reservedDrives), m_reservedDrivesRecall(a_reservedDrivesRecall),
      m_reservedDrivesMig(a_reservedDrivesMig), m_reservedDrivesReorg(a_reservedDrivesReorg),
      m_reservedDrivesRecovery(a_reservedDrivesRecovery),
      m_reservedDrivesMaint(a_reservedDrivesMaint), m_partitionPriority(a_partitionPriority),
      m_migrationPriority(a_migrationPriority), m_migCopyPriority(a_migCopyPriority),
      m_recallPriority(a_recallPriority), m_reorgPriority(a_reorgPriority),
      m_recoveryPriority(a_recoveryPriority), m_maintPriority(a_maintPriority),
      m_maxNumJobs(a_maxNumJobs), m_nemLockEnabled(a_nemLockEnabled), m_nemLockPwd(a_nemLockPwd),
      m_iRMi(a_iRMi)
{
    m_part.partitionName = a_partName;
    // Without a host, or when the host has no database thread, the operation is skipped and the
    // name set above is all this constructor puts into m_part.
    rm_DBThread* db = (m_iRMi != nullptr) ? m_iRMi->GetDBThread() : nullptr;
    if (db != nullptr)
    {
        dbo_InitPartition op(a_partName, m_part, *db);
        op.Execute();
    }
}

// Runs no database operation and doesn't put the name into m_part. The class limits, reserved
// drives, remaining priorities and job limit aren't set here and keep what their declarations give
// them.
rm_PartitionStatus::rm_PartitionStatus(const std::string& a_partName, uint32_t a_maxDrives,
                                       uint32_t a_partitionPriority,
                                       const std::string& a_nemLockPwd, rm_SchedHost* a_iRMi)
    : m_partName(a_partName), m_maxDrives(a_maxDrives), m_partitionPriority(a_partitionPriority),
      m_nemLockPwd(a_nemLockPwd), m_iRMi(a_iRMi)
{
}

// The in-use counters are deliberately absent from the list: drives granted earlier are still to
// be released against them. Host and nem lock settings stay as well. A limit may drop below the
// use: with 5 drives in use and m_maxDrives lowered to 3, Reserve refuses (5 + 1 > 3) until enough
// are released. A new configuration member has to be added here, or an update won't carry it over.
void rm_PartitionStatus::Update(const rm_PartitionStatus& a_fromPM)
{
    m_partName = a_fromPM.m_partName;
    m_part = a_fromPM.m_part;
    m_maxDrives = a_fromPM.m_maxDrives;
    m_maxDrivesRecall = a_fromPM.m_maxDrivesRecall;
    m_maxDrivesMig = a_fromPM.m_maxDrivesMig;
    m_maxDrivesReorg = a_fromPM.m_maxDrivesReorg;
    m_maxDrivesRecovery = a_fromPM.m_maxDrivesRecovery;
    m_maxDrivesMaint = a_fromPM.m_maxDrivesMaint;
    m_reservedDrives = a_fromPM.m_reservedDrives;
    m_reservedDrivesRecall = a_fromPM.m_reservedDrivesRecall;
    m_reservedDrivesMig = a_fromPM.m_reservedDrivesMig;
    m_reservedDrivesReorg = a_fromPM.m_reservedDrivesReorg;
    m_reservedDrivesRecovery = a_fromPM.m_reservedDrivesRecovery;
    m_reservedDrivesMaint = a_fromPM.m_reservedDrivesMaint;
    m_partitionPriority = a_fromPM.m_partitionPriority;
    m_migrationPriority = a_fromPM.m_migrationPriority;
    m_migCopyPriority = a_fromPM.m_migCopyPriority;
    m_recallPriority = a_fromPM.m_recallPriority;
    m_reorgPriority = a_fromPM.m_reorgPriority;
    m_recoveryPriority = a_fromPM.m_recoveryPriority;
    m_maintPriority = a_fromPM.m_maintPriority;
    m_maxNumJobs = a_fromPM.m_maxNumJobs;
}

namespace
{
// 64-bit sums, so that no count can wrap past a limit.
bool Exceeds(uint32_t a_inUse, uint32_t a_number, uint32_t a_limit)
{
    // Reaching the limit exactly is allowed: 3 in use and 1 more against a limit of 4 gives 4 > 4,
    // false. In 32 bits 4294967295 + 1 would become 0 and pass under any limit.
    return static_cast<uint64_t>(a_inUse) + a_number > a_limit;
}

// Serves both as log text and as exception text. The recall row below has its own wording without
// the leading blank.
const char* const s_blankText = " Partition Status:Can not release more drives than allocated";
} // namespace

// What differs between the job classes, so that Reserve and Release need no branch per class.
// Counter and limit are member pointers, not addresses, which lets one static table serve all
// partitions.
struct rm_PartitionStatus::ClassSlot
{
    rm_DriveClass_e cls;
    uint32_t rm_PartitionStatus::*inUse;
    uint32_t rm_PartitionStatus::*limit;
    const char* reserveLine; // nullptr: none
    // Logged directly in front of the limit's value.
    const char* refusal;
    const char* releaseLine;
    const char* counterName;
    const char* releaseError;
};

// Reserve and Release take a null result as a job type they can't count and throw ie_NOJOBTYPE. A
// further class with a counter of its own therefore needs a row here.
const rm_PartitionStatus::ClassSlot* rm_PartitionStatus::SlotOf(rm_DriveClass_e a_class)
{
    using P = rm_PartitionStatus;
    using C = rm_DriveClass_e;
    // The initialisers are positional: a field added to ClassSlot or moved within it has to be
    // followed in each row, above all among the neighbouring strings, where the compiler would not
    // notice a swap.
    static const ClassSlot s_slots[] = {
        {C::RECALL, &P::m_drivesInUseRecall, &P::m_maxDrivesRecall,
         "Partition Status:Reserving regular recall resources", "Not enough drives for recall Cfg:",
         "Partition Status: Releasing regular recall resources", "m_drivesInUseRecall ",
         "Partition Status:Can not release more drives than allocated"},
        {C::MIGRATION, &P::m_drivesInUseMig, &P::m_maxDrivesMig, nullptr,
         "Not enough drives for Mig Cfg:", "Partition Status: Releasing migration resources",
         "m_drivesInUseMig ", s_blankText},
        {C::REORG, &P::m_drivesInUseReorg, &P::m_maxDrivesReorg, nullptr,
         "Not enough drives for Reorg", "Partition Status:Releasing reorg resources",
         "m_drivesInUseReorg ", s_blankText},
        {C::RECOVERY, &P::m_drivesInUseRecovery, &P::m_maxDrivesRecovery, nullptr,
         "Not enough drives for Recovery", "Partition Status:Releasing recovery resources",
         "m_drivesInUseRecovery ", s_blankText},
        {C::MAINT, &P::m_drivesInUseMaint, &P::m_maxDrivesMaint, nullptr,
         "Not enough drives for Maint", "Partition Status:Releasing maint resources",
         "m_drivesInUseMaint ", s_blankText},
    };
    return rm_ClassRow(s_slots, a_class);
}

// The total is checked before the job type is looked at, so a type without a class gets false in a
// full partition and an exception otherwise. a_overLimits skips both limit checks, but not the
// class lookup, and the drives are still counted.
bool rm_PartitionStatus::Reserve(tlx::i_JobType_e a_type, uint32_t a_number, bool a_overLimits)
{
    log_FUNC_CLS_m(rm_PartitionStatus, Reserve);
    if (g_cmn.dbg.IsActive() && g_cmn.dbg.GetLevel() == dbg_DETAIL)
    {
        // Logged ahead of the checks, so the lines show the counts the decision was based on.
        LogCurrentState();
    }
    if (!a_overLimits && Exceeds(m_drivesInUse, a_number, m_maxDrives))
    {
        log_DBG_m(dbg_NORM, "Not enough drives Cfg:" << m_maxDrives << " InUse:" << m_drivesInUse);
        return false;
    }
    const rm_DriveClass_e cls = rm_DriveClassOf(a_type, rm_Counter_e::PARTITION);
    // This class has no counter or limit of its own; m_maxDrives alone bounds it. Release has the
    // matching branch, and the two must stay in step or the total drifts.
    if (cls == rm_DriveClass_e::ALL_ONLY)
    {
        log_DBG_m(dbg_DETAIL, "Partition Status:Reserving background recall resources");
        m_drivesInUse += a_number;
        return true;
    }
    const ClassSlot* slot = SlotOf(cls);
    if (slot == nullptr)
    {
        throw zyn_InternalError(ie_NOJOBTYPE, "Can not reserve drives in SysStae w/o job type");
    }
    if (slot->reserveLine != nullptr)
    {
        log_DBG_m(dbg_DETAIL, slot->reserveLine);
    }
    // A reference into this object, so the addition below changes the member itself; the limit is
    // just read and is copied.
    uint32_t& counter = this->*slot->inUse;
    const uint32_t limit = this->*slot->limit;
    // Second check, still before either counter moves. With 2 of 4 drives in use, both by recalls
    // whose limit is 2, one more recall passes the total (3 > 4 is false) and is refused here (3 >
    // 2).
    if (!a_overLimits && Exceeds(counter, a_number, limit))
    {
        log_DBG_m(dbg_NORM, slot->refusal << limit << " InUse:" << counter);
        return false;
    }
    // Total and class counter grow by the same number, so the total covers the class counters plus
    // the drives counted in the total alone.
    m_drivesInUse += a_number;
    counter += a_number;
    return true;
}

// The job type must map to the class the drives were reserved under, since nothing records which
// grant is being given back; another type would lower the wrong class counter.
void rm_PartitionStatus::Release(tlx::i_JobType_e a_type, uint32_t a_number)
{
    log_FUNC_CLS_m(rm_PartitionStatus, Release);
    if (g_cmn.dbg.IsActive() && g_cmn.dbg.GetLevel() == dbg_DETAIL)
    {
        LogCurrentState();
    }
    // The counters are unsigned: giving back 3 of 2 would wrap to a huge number in use and block
    // later reservations, hence the exception.
    if (m_drivesInUse < a_number)
    {
        log_DBG_m(dbg_LOW, s_blankText << "\n"
                                       << "m_drivesInUse " << m_drivesInUse
                                       << "a_numberFor Release " << a_number);
        throw zyn_Error(ie_RELEASEERR, s_blankText);
    }
    const rm_DriveClass_e cls = rm_DriveClassOf(a_type, rm_Counter_e::PARTITION);
    if (cls == rm_DriveClass_e::ALL_ONLY)
    {
        log_DBG_m(dbg_DETAIL, "Partition Status:Releasing background recall resources");
        m_drivesInUse -= a_number;
        return;
    }
    const ClassSlot* slot = SlotOf(cls);
    if (slot == nullptr)
    {
        throw zyn_InternalError(
            ie_NOJOBTYPE, "Partition Status:Can not unreserve drives in SysState w/o job type");
    }
    log_DBG_m(dbg_DETAIL, slot->releaseLine);
    uint32_t& counter = this->*slot->inUse;
    // The total can suffice when the class doesn't: with 1 recall and 2 migration drives in use,
    // releasing 2 recall drives passes the first check (3 < 2 is false) and fails here (1 < 2).
    if (counter < a_number)
    {
        log_DBG_m(dbg_LOW, s_blankText << "\n"
                                       << slot->counterName << counter << "a_numberFor Release "
                                       << a_number);
        throw zyn_Error(ie_RELEASEERR, slot->releaseError);
    }
    // Subtracted only after both checks, so an exception never leaves the total lowered and the
    // class counter not.
    m_drivesInUse -= a_number;
    counter -= a_number;
}

void rm_PartitionStatus::LogCurrentState() const
{
    log_FUNC_CLS_m(rm_PartitionStatus, LogCurrentState);
    // Returns before the text is built, which spares the formatting at lower debug levels.
    if (!g_cmn.dbg.IsActive() || g_cmn.dbg.GetLevel() <= 3)
    {
        return;
    }
    std::ostringstream s;
    auto line = [&s](const char* a_label, const auto& a_value, bool a_last = false)
    {
        // setw applies just to the next item, the label, so values start in the 24th column as
        // long as labels have at most 23 characters. The generic value parameter takes strings and
        // numbers alike.
        s << std::left << std::setw(23) << a_label << a_value;
        if (!a_last)
        {
            s << "\n";
        }
    };
    line("PartName", m_partName);
    line("m_part.partitionName", m_part.partitionName);
    line("m_part.options", m_part.options);
    line("PartUUIDString", m_part.partitionUUIDString);
    line("PartUUID", m_part.partUUID.ToString());
    line("m_drivesInUse", m_drivesInUse);
    line("m_drivesInUseRecall", m_drivesInUseRecall);
    line("m_drivesInUseMig", m_drivesInUseMig);
    line("m_drivesInUseReorg", m_drivesInUseReorg);
    line("m_drivesInUseRecovery", m_drivesInUseRecovery);
    line("m_drivesInUseMaint", m_drivesInUseMaint);
    line("m_maxDrives", m_maxDrives);
    line("m_maxDrivesRecall", m_maxDrivesRecall);
    line("m_maxDrivesMig", m_maxDrivesMig);
    line("m_maxDrivesReorg", m_maxDrivesReorg);
    line("m_maxDrivesRecovery", m_maxDrivesRecovery);
    line("m_maxDrivesMaint", m_maxDrivesMaint);
    line("m_partitionPriority", m_partitionPriority);
    line("m_migrationPriority", m_migrationPriority);
    line("m_migCopyPriority", m_migCopyPriority);
    line("m_recallPriority", m_recallPriority);
    line("m_reorgPriority", m_reorgPriority);
    line("m_recoveryPriority", m_recoveryPriority);
    line("m_maintPriority", m_maintPriority);
    // The nem lock password is not among the values and should stay out of the log. The last line
    // goes without a line break, because the whole text is written as one debug entry.
    line("m_maxNumJobs", m_maxNumJobs, true);
    log_DBG_m(dbg_DETAIL, s.str());
}
