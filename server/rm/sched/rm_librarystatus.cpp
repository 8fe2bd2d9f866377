/*
 * Counts the drives in use in one library, in total and per drive class, and decides whether a job
 * may take more. Reserve and Release map the job type to a class through rm_DriveClassOf, and
 * SlotOf finds that class's counter and limit. What Reserve adds, Release must take back under a
 * type of the same class. Refresh replaces the limits while drives stay in use. LogCurrentState,
 * run by both, also raises the alert for missing drives and leaves a notice that TakeNotice hands
 * out.
 */
#include "rm_librarystatus.h"

#include <iomanip>
#include <sstream>

#include "cmn.h"
#include "ipc.h"
#include "rm_driveclass.h"
#include "rm_schedhost.h"
#include "tlx_alert.h"

std::string rm_JobTypeName(int a_type)
{
    // Names are found by position, so their order has to follow the numeric values of the job
    // types. With 21 names, 20 gives MAG_FILL, while 21 or -1 gives JOBTYPE(21) or JOBTYPE(-1)
    // instead of reading outside the table.
    static const char* const s_names[] = {
        "UNKNOWN",      "RECALL",         "MIGRATION",  "REORG",     "ADMIN",   "BACKUP",
        "KEYPAGE",      "KEYPAGE_RESYNC", "RECOVERY",   "MAINT",     "INIT",    "RESYNC",
        "SCAN",         "REPLACE",        "READSECTOR", "INVENTORY", "MIGCOPY", "REPLICATION",
        "CLOSEARCHIVE", "BCKGRND_RECALL", "MAG_FILL"};
    if (a_type >= 0 && a_type < static_cast<int>(sizeof(s_names) / sizeof(s_names[0])))
    {
        return s_names[a_type];
    }
    return "JOBTYPE(" + std::to_string(a_type) + ")";
}

rm_LibraryStatus::rm_LibraryStatus(int32_t a_libKey, const std::string& a_libName,
                                   int32_t a_maxDrivesRecall, int32_t a_maxDrivesMig,
                                   int32_t a_maxDrivesReorg, int32_t a_maxDrivesAdmin,
                                   int32_t a_maxDrivesRecovery, int32_t a_maxDrivesMaint,
                                   int32_t a_resDrivesRecall, int32_t a_drivesAvailable,
                                   tlx::i_LibraryAgent_ptr a_libraryAgent, rm_SchedHost* a_iRM)
    : m_libName(a_libName), m_libKey(a_libKey), m_maxDrivesRecall(a_maxDrivesRecall),
      m_maxDrivesMig(a_maxDrivesMig), m_maxDrivesReorg(a_maxDrivesReorg),
      m_maxDrivesAdmin(a_maxDrivesAdmin), m_maxDrivesRecovery(a_maxDrivesRecovery),
      m_maxDrivesMaint(a_maxDrivesMaint), m_resDrivesRecall(a_resDrivesRecall),
      m_drivesAvailable(a_drivesAvailable), m_LA(tlx::i_LibraryAgent::_duplicate(a_libraryAgent)),
      m_iRM(a_iRM)
{
    log_FUNC_CLS_m(rm_LibraryStatus, rm_LibraryStatus);
    log_DBG_m(dbg_DETAIL, "Initializing LibState (lib: "
                              << m_libName << ") " << m_drivesAvailable << " " << m_maxDrivesRecall
                              << " " << m_maxDrivesMig << " " << m_maxDrivesReorg << " "
                              << m_maxDrivesAdmin << " " << m_maxDrivesRecovery << " "
                              << m_maxDrivesMaint << " " << m_resDrivesRecall);
    LogAgent();
}

// Copies the counts in use along with the limits, so the copy starts as loaded as its source. The
// agent reference is duplicated because each object's _var releases its own; a pending m_notice
// stays with the source.
rm_LibraryStatus::rm_LibraryStatus(const rm_LibraryStatus& a_o)
    : m_libName(a_o.m_libName), m_libKey(a_o.m_libKey), m_maxDrivesRecall(a_o.m_maxDrivesRecall),
      m_maxDrivesMig(a_o.m_maxDrivesMig), m_maxDrivesReorg(a_o.m_maxDrivesReorg),
      m_maxDrivesAdmin(a_o.m_maxDrivesAdmin), m_maxDrivesRecovery(a_o.m_maxDrivesRecovery),
      m_maxDrivesMaint(a_o.m_maxDrivesMaint), m_resDrivesRecall(a_o.m_resDrivesRecall),
      m_drivesAvailable(a_o.m_drivesAvailable), m_drivesInUseAll(a_o.m_drivesInUseAll),
      m_drivesInUseRecall(a_o.m_drivesInUseRecall), m_drivesInUseMig(a_o.m_drivesInUseMig),
      m_drivesInUseReorg(a_o.m_drivesInUseReorg), m_drivesInUseAdmin(a_o.m_drivesInUseAdmin),
      m_drivesInUseRecovery(a_o.m_drivesInUseRecovery), m_drivesInUseMaint(a_o.m_drivesInUseMaint),
      m_LA(tlx::i_LibraryAgent::_duplicate(a_o.m_LA.in())), m_iRM(a_o.m_iRM)
{
}

rm_LibraryStatus& rm_LibraryStatus::operator=(const rm_LibraryStatus& a_o)
{
    if (this != &a_o)
    {
        m_libName = a_o.m_libName;
        m_libKey = a_o.m_libKey;
        m_maxDrivesRecall = a_o.m_maxDrivesRecall;
        m_maxDrivesMig = a_o.m_maxDrivesMig;
        m_maxDrivesReorg = a_o.m_maxDrivesReorg;
        m_maxDrivesAdmin = a_o.m_maxDrivesAdmin;
        m_maxDrivesRecovery = a_o.m_maxDrivesRecovery;
        m_maxDrivesMaint = a_o.m_maxDrivesMaint;
        m_resDrivesRecall = a_o.m_resDrivesRecall;
        m_drivesAvailable = a_o.m_drivesAvailable;
        m_drivesInUseAll = a_o.m_drivesInUseAll;
        m_drivesInUseRecall = a_o.m_drivesInUseRecall;
        m_drivesInUseMig = a_o.m_drivesInUseMig;
        m_drivesInUseReorg = a_o.m_drivesInUseReorg;
        m_drivesInUseAdmin = a_o.m_drivesInUseAdmin;
        m_drivesInUseRecovery = a_o.m_drivesInUseRecovery;
        m_drivesInUseMaint = a_o.m_drivesInUseMaint;
        m_LA = tlx::i_LibraryAgent::_duplicate(a_o.m_LA.in());
        m_iRM = a_o.m_iRM;
    }
    return *this;
}

// One row per drive class. It holds pointers to members instead of addresses, so a single static
// table serves all libraries and is applied to an object with this->*.
struct rm_LibraryStatus::ClassSlot
{
    rm_DriveClass_e cls;
    int32_t rm_LibraryStatus::*inUse;
    int32_t rm_LibraryStatus::*limit;
    const char* label; // nullptr: the job type's own name
    const char* releaseLine;
};

// Yields nullptr for NONE and ALL_ONLY, which have no row; callers have to handle ALL_ONLY before
// and treat nullptr as a type that is not counted here.
const rm_LibraryStatus::ClassSlot* rm_LibraryStatus::SlotOf(rm_DriveClass_e a_class)
{
    using L = rm_LibraryStatus;
    using C = rm_DriveClass_e;
    static const ClassSlot s_slots[] = {
        {C::RECALL, &L::m_drivesInUseRecall, &L::m_maxDrivesRecall, "Recall",
         "LibState: Releasing recall resources."},
        {C::MIGRATION, &L::m_drivesInUseMig, &L::m_maxDrivesMig, "Migration",
         "LibState: Releasing migration resources."},
        {C::REORG, &L::m_drivesInUseReorg, &L::m_maxDrivesReorg, "Reorg",
         "LibState:Releasing reorg resources"},
        {C::ADMIN, &L::m_drivesInUseAdmin, &L::m_maxDrivesAdmin, nullptr,
         "LibState: Releasing admin resources"},
        {C::RECOVERY, &L::m_drivesInUseRecovery, &L::m_maxDrivesRecovery, "Recovery",
         "LibState: Releasing recovery resources"},
        {C::MAINT, &L::m_drivesInUseMaint, &L::m_maxDrivesMaint, "Maint",
         "LibState: Releasing maint resources"},
    };
    return rm_ClassRow(s_slots, a_class);
}

// Checks come before any count changes, so a refusal or an exception leaves the counts as they
// were. a_overLimits lifts the total, the recall reserve and the class limit, but neither a
// negative number nor a job type without a class gets through with it.
bool rm_LibraryStatus::Reserve(tlx::i_JobType_e a_type, int32_t a_number, bool a_overLimits)
{
    log_FUNC_CLS_m(rm_LibraryStatus, Reserve);
    LogCurrentState();
    // Summed in 64 bits so that a large a_number cannot wrap to a small total and pass the check.
    const int64_t want = static_cast<int64_t>(m_drivesInUseAll) + a_number;
    if (a_number < 0 || (!a_overLimits && m_drivesAvailable < want))
    {
        log_DBG_m(dbg_NORM, "Not enough drives for " << rm_JobTypeName(a_type)
                                                     << " Available: " << m_drivesAvailable
                                                     << " InUse:     " << m_drivesInUseAll);
        return false;
    }
    const rm_DriveClass_e cls = rm_DriveClassOf(a_type, rm_Counter_e::LIBRARY);
    if (cls != rm_DriveClass_e::ALL_ONLY && !a_overLimits)
    {
        int64_t avail = m_drivesAvailable;
        // In normal run mode the part of the recall reserve not yet used by recalls is withheld
        // from other job types. With 10 drives, 3 reserved and 1 recall running, avail is 10 - (3
        // - 1) = 8: at 6 in use, a migration passes this check for 2 more drives, but not for 3.
        if (g_cmn.envVar.GetRunMode() == MODE_NORMAL && m_drivesInUseRecall < m_resDrivesRecall)
        {
            avail -= static_cast<int64_t>(m_resDrivesRecall) - m_drivesInUseRecall;
        }
        // Only job_RECALL itself may use the reserve; a background recall is held to avail like
        // the others, and its drives count as administration.
        if (a_type != tlx::job_RECALL && want > avail)
        {
            log_DBG_m(dbg_NORM, "Not enough drives for " << rm_JobTypeName(a_type)
                                                         << " Available: " << avail
                                                         << " InUse:     " << m_drivesInUseAll
                                                         << " Reserved: " << m_resDrivesRecall);
            return false;
        }
    }
    if (cls == rm_DriveClass_e::ALL_ONLY)
    {
        if (a_overLimits || want <= m_drivesAvailable)
        {
            m_drivesInUseAll += a_number;
            return true;
        }
        log_DBG_m(dbg_NORM, "Not enough drives for " << rm_JobTypeName(a_type)
                                                     << " Cfg:" << m_drivesAvailable
                                                     << " InUse:" << m_drivesInUseAll);
        return false;
    }
    const ClassSlot* slot = SlotOf(cls);
    if (slot == nullptr)
    {
        throw zyn_InternalError(ie_NOJOBTYPE,
                                "LibState: Can not reserve drives for unknown job type", "", true);
    }
    int32_t& counter = this->*slot->inUse;
    const int32_t limit = this->*slot->limit;
    // With a limit of 4 and 3 in use, one more drive is granted and two are refused. The class
    // counter and the total rise together, as Release takes both down.
    if (a_overLimits || static_cast<int64_t>(counter) + a_number <= limit)
    {
        counter += a_number;
        m_drivesInUseAll += a_number;
        return true;
    }
    log_DBG_m(dbg_NORM,
              "Not enough drives for "
                  << (slot->label != nullptr ? std::string(slot->label) : rm_JobTypeName(a_type))
                  << " Cfg:" << limit << " InUse:" << counter);
    return false;
}

// Takes drives back without looking at the limits, which may have been lowered since. The type
// must map to the class used at reservation: a job_BACKUP may be released as job_ADMIN, as both
// count as administration, but a recall may not.
void rm_LibraryStatus::Release(tlx::i_JobType_e a_type, int32_t a_number)
{
    log_FUNC_CLS_m(rm_LibraryStatus, Release);
    static const char* const s_text = "LibState: Can not release more drives than allocated.";
    LogCurrentState();
    if (a_number < 0 || static_cast<int64_t>(m_drivesInUseAll) - a_number < 0)
    {
        throw zyn_Error(ie_RELEASEERR, s_text, "", true);
    }
    const rm_DriveClass_e cls = rm_DriveClassOf(a_type, rm_Counter_e::LIBRARY);
    if (cls == rm_DriveClass_e::ALL_ONLY)
    {
        log_DBG_m(dbg_DETAIL, "LibState: Releasing inventory resources");
    }
    else
    {
        const ClassSlot* slot = SlotOf(cls);
        if (slot == nullptr)
        {
            throw zyn_InternalError(
                ie_NOJOBTYPE, "LibState: Can not release drives for unknown job type", "", true);
        }
        log_DBG_m(dbg_DETAIL, slot->releaseLine);
        int32_t& counter = this->*slot->inUse;
        // The total can suffice while the class does not: with 3 in use, 1 of them a recall,
        // releasing 2 recalls passes the first check and fails here with 1 - 2 = -1. Both counts
        // are still untouched then.
        if (counter - a_number < 0)
        {
            log_DBG_m(dbg_DETAIL, s_text);
            throw zyn_Error(ie_RELEASEERR, s_text, "", true);
        }
        counter -= a_number;
    }
    m_drivesInUseAll -= a_number;
}

// Keeps the counts in use, so a limit may end up below what is running; Reserve then refuses until
// enough is released. a_drivesAvailable comes first here but after the limits in the constructor,
// and as all are int32_t the compiler does not notice a mix-up.
void rm_LibraryStatus::Refresh(int32_t a_drivesAvailable, int32_t a_maxDrivesRecall,
                               int32_t a_maxDrivesMig, int32_t a_maxDrivesReorg,
                               int32_t a_maxDrivesAdmin, int32_t a_maxDrivesRecovery,
                               int32_t a_maxDrivesMaint, int32_t a_resDrivesRecall)
{
    log_FUNC_CLS_m(rm_LibraryStatus, Refresh);
    m_drivesAvailable = a_drivesAvailable;
    m_maxDrivesRecall = a_maxDrivesRecall;
    m_maxDrivesMig = a_maxDrivesMig;
    m_maxDrivesReorg = a_maxDrivesReorg;
    m_maxDrivesAdmin = a_maxDrivesAdmin;
    m_maxDrivesRecovery = a_maxDrivesRecovery;
    m_maxDrivesMaint = a_maxDrivesMaint;
    m_resDrivesRecall = a_resDrivesRecall;
    log_DBG_m(dbg_DETAIL, "Refreshing LibState (lib: "
                              << m_libName << ") " << m_drivesAvailable << " " << m_maxDrivesRecall
                              << " " << m_maxDrivesMig << " " << m_maxDrivesReorg << " "
                              << m_maxDrivesAdmin << " " << m_maxDrivesRecovery << " "
                              << m_maxDrivesMaint << " " << m_resDrivesRecall);
}

// Unlike the assignment, keeps this object's counts in use and its m_libKey: running jobs still
// release the drives they hold here, while the counts of a_n are ignored.
void rm_LibraryStatus::Refresh(const rm_LibraryStatus& a_n)
{
    log_FUNC_CLS_m(rm_LibraryStatus, Refresh);
    m_libName = a_n.m_libName;
    m_maxDrivesRecall = a_n.m_maxDrivesRecall;
    m_maxDrivesMig = a_n.m_maxDrivesMig;
    m_maxDrivesReorg = a_n.m_maxDrivesReorg;
    m_maxDrivesAdmin = a_n.m_maxDrivesAdmin;
    m_maxDrivesRecovery = a_n.m_maxDrivesRecovery;
    m_maxDrivesMaint = a_n.m_maxDrivesMaint;
    m_resDrivesRecall = a_n.m_resDrivesRecall;
    m_drivesAvailable = a_n.m_drivesAvailable;
    m_LA = tlx::i_LibraryAgent::_duplicate(a_n.m_LA.in());
    m_iRM = a_n.m_iRM;
    LogAgent();
    LogCurrentState();
}

void rm_LibraryStatus::LogAgent() const
{
    log_FUNC_CLS_m(rm_LibraryStatus, LogAgent);
    if (CORBA::is_nil(m_LA.in()))
    {
        log_DBG_m(dbg_NORM, "LA [" << m_libName << "] not referenced ");
    }
    else
    {
        log_DBG_m(dbg_NORM, "LA [" << m_libName
                                   << "] referenced as: " << static_cast<const void*>(m_LA.in()));
    }
}

// Does more than log: the alert and the notice below do not depend on the debug level. Reserve,
// Release and the changes of available drives pass here, so a lasting shortage raises the alert
// each time.
void rm_LibraryStatus::LogCurrentState()
{
    log_FUNC_CLS_m(rm_LibraryStatus, LogCurrentState);
    if (g_cmn.dbg.Wants(dbg_LOW))
    {
        std::ostringstream s;
        auto line = [&s](const char* a_label, const auto& a_value, bool a_last = false)
        {
            s << std::left << std::setw(20) << a_label << a_value;
            if (!a_last)
            {
                s << "\n";
            }
        };
        line("Library", m_libName);
        line("DrivesAvailable", m_drivesAvailable);
        line("DrivesInUseAll", m_drivesInUseAll);
        line("DrivesInUseRecall", m_drivesInUseRecall);
        line("DrivesInUseMig", m_drivesInUseMig);
        line("DrivesInUseReorg", m_drivesInUseReorg);
        line("DrivesInUseAdmin", m_drivesInUseAdmin);
        line("DrivesInUseRecovery", m_drivesInUseRecovery);
        line("DrivesInUseMaint", m_drivesInUseMaint);
        line("MaxDrivesRecall", m_maxDrivesRecall);
        line("MaxDrivesMig", m_maxDrivesMig);
        line("MaxDrivesReorg", m_maxDrivesReorg);
        line("MaxDrivesAdmin", m_maxDrivesAdmin);
        line("MaxDrivesRecovery", m_maxDrivesRecovery);
        line("MaxDrivesMaint", m_maxDrivesMaint);
        line("ResDrivesRecall", m_resDrivesRecall, true);
        log_DBG_m(dbg_LOW, s.str());
    }
    // The host is asked only when the reserve holds every drive (every reservation comes here).
    if (m_drivesAvailable <= m_resDrivesRecall && !(m_iRM != nullptr && m_iRM->IsAutoCfgActive()))
    {
        tlx_Alert::CAlert alert(tlx_Alert::DRIVES_NOT_AVAILABLE);
        tlx_Alert::Notify(alert);
        if (!CORBA::is_nil(m_LA.in()))
        {
            // Only kept here, not sent: no call to the agent is made, and a newer notice replaces
            // one that was not taken. Without an agent nothing is stored.
            m_notice = "Library " + m_libName + ": " +
                       (m_drivesAvailable > 0 ? "All available drives are reserved for recalls."
                                              : "No drive is available for recalls. ");
        }
    }
}

bool rm_LibraryStatus::TakeNotice(std::string& a_text, tlx::i_LibraryAgent_var& a_agent)
{
    if (m_notice.empty())
    {
        return false;
    }
    // The swap leaves the caller's old string in m_notice, hence the clear: otherwise the next
    // call could hand that out as a notice.
    a_text.swap(m_notice);
    m_notice.clear();
    a_agent = AgentRef();
    return true;
}

void rm_LibraryStatus::IncDrivesAvailable()
{
    ++m_drivesAvailable;
    LogCurrentState();
}

void rm_LibraryStatus::DecDrivesAvailable()
{
    // Stops at 0, so a surplus call is absorbed. The number may fall below the drives in use: with
    // 4 in use and 3 available, Reserve refuses further drives until releases bring the total
    // under 3.
    if (m_drivesAvailable > 0)
    {
        --m_drivesAvailable;
    }
    LogCurrentState();
}

tlx::i_LibraryAgent_ptr rm_LibraryStatus::GetAgent() const
{
    if (!ipc_Corba::IsValidRef(m_LA.in()))
    {
        return tlx::i_LibraryAgent::_nil();
    }
    return AgentRef();
}

void rm_LibraryStatus::ReleaseLA()
{
    // Assigning nil makes the _var release its reference; from then on LogCurrentState can still
    // raise the alert but stores no notice.
    m_LA = tlx::i_LibraryAgent::_nil();
}
