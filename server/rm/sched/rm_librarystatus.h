#pragma once
// Drive accounting of one registered library: usable drives, drives in use per job class, class
// limits, drives kept for recalls, and the library agent's reference. No lock of its own: the
// system state holds its status lock around every call.

#include <cstdint>
#include <string>

#include "i_jobdef.h"
#include "i_la.h"
#include "rm_driveclass.h"

class rm_SchedHost;

class rm_LibraryStatus
{
public:
    rm_LibraryStatus(int32_t a_libKey, const std::string& a_libName, int32_t a_maxDrivesRecall,
                     int32_t a_maxDrivesMig, int32_t a_maxDrivesReorg, int32_t a_maxDrivesAdmin,
                     int32_t a_maxDrivesRecovery, int32_t a_maxDrivesMaint,
                     int32_t a_resDrivesRecall, int32_t a_drivesAvailable,
                     tlx::i_LibraryAgent_ptr a_libraryAgent, rm_SchedHost* a_iRM);
    rm_LibraryStatus(const rm_LibraryStatus& a_o);
    rm_LibraryStatus& operator=(const rm_LibraryStatus& a_o);
    ~rm_LibraryStatus() = default;

    // False when refused (nothing changed); zyn_InternalError 9000 for a job type without a class
    // once the availability checks have passed. a_overLimits: counted whatever the usable drives
    // and class limits (a grant an earlier run made).
    bool Reserve(tlx::i_JobType_e a_type, int32_t a_number, bool a_overLimits = false);
    // zyn_Error 9004 when more would be given back than are counted; nothing changes then.
    void Release(tlx::i_JobType_e a_type, int32_t a_number);

    void Refresh(int32_t a_drivesAvailable, int32_t a_maxDrivesRecall, int32_t a_maxDrivesMig,
                 int32_t a_maxDrivesReorg, int32_t a_maxDrivesAdmin, int32_t a_maxDrivesRecovery,
                 int32_t a_maxDrivesMaint, int32_t a_resDrivesRecall);
    // A repeated registration: takes over name, limits, usable drives, agent and host; keeps the
    // key and the in-use counters.
    void Refresh(const rm_LibraryStatus& a_newLibStatus);
    // Debug lines and the recall-reserve alert. The warning event needs a valid agent, which
    // takes a remote probe: the event is noted here, and the system state probes the agent and
    // writes it after its status lock is released.
    void LogCurrentState();
    // Hands over the event LogCurrentState noted, with the agent to probe; false when none.
    bool TakeNotice(std::string& a_text, tlx::i_LibraryAgent_var& a_agent);
    bool HasNotice() const { return !m_notice.empty(); }

    void SetDrivesAvailable(int32_t a_number) { m_drivesAvailable = a_number; }
    void IncDrivesAvailable();
    void DecDrivesAvailable();

    const std::string& GetLibName() const { return m_libName; }
    int32_t GetLibKey() const { return m_libKey; }
    int32_t GetDrivesAvailable() const { return m_drivesAvailable; }
    int32_t GetDrivesInUseAll() const { return m_drivesInUseAll; }
    int32_t GetDrivesInUseRecall() const { return m_drivesInUseRecall; }
    int32_t GetDrivesInUseMig() const { return m_drivesInUseMig; }
    int32_t GetDrivesInUseReorg() const { return m_drivesInUseReorg; }
    int32_t GetDrivesInUseAdmin() const { return m_drivesInUseAdmin; }
    int32_t GetDrivesInUseRecovery() const { return m_drivesInUseRecovery; }
    int32_t GetDrivesInUseMaint() const { return m_drivesInUseMaint; }
    // A new reference owned by the caller; nil when the library has no agent that answers
    // (ipc_Corba::IsValidRef, a remote probe: not under the system state's locks).
    tlx::i_LibraryAgent_ptr GetAgent() const;
    // The agent reference as registered, not probed (owned by the caller; may be nil).
    tlx::i_LibraryAgent_ptr AgentRef() const { return tlx::i_LibraryAgent::_duplicate(m_LA.in()); }
    void ReleaseLA();

private:
    // A drive class's counter and limit, its name for a refusal line and its release line.
    struct ClassSlot;
    // nullptr for a class the library does not count in a class of its own.
    static const ClassSlot* SlotOf(rm_DriveClass_e a_class);
    void LogAgent() const;

    std::string m_libName;
    int32_t m_libKey;
    int32_t m_maxDrivesRecall;
    int32_t m_maxDrivesMig;
    int32_t m_maxDrivesReorg;
    int32_t m_maxDrivesAdmin;
    int32_t m_maxDrivesRecovery;
    int32_t m_maxDrivesMaint;
    int32_t m_resDrivesRecall;
    int32_t m_drivesAvailable;
    int32_t m_drivesInUseAll = 0;
    int32_t m_drivesInUseRecall = 0;
    int32_t m_drivesInUseMig = 0;
    int32_t m_drivesInUseReorg = 0;
    int32_t m_drivesInUseAdmin = 0;
    int32_t m_drivesInUseRecovery = 0;
    int32_t m_drivesInUseMaint = 0;
    tlx::i_LibraryAgent_var m_LA;
    rm_SchedHost* m_iRM;
    // The event of the last LogCurrentState, not yet written; not copied.
    std::string m_notice;
};

// Name of a job type as the event log and the debug lines show it.
std::string rm_JobTypeName(int a_type);
