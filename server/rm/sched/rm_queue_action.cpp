// The operator-action step of a pass without library agents: looks at the waiting requests and
// the medium in the drive and raises the one alert that lets the next request go on.
#include <sstream>
#include <utility>
#include <vector>

#include "cmn_media.h"
#include "rm_queue.h"
#include "rm_schedhost.h"
#include "tlx_alert.h"

namespace
{

// Medium status bits that keep an open volume's medium from being offered for migration.
constexpr uint32_t c_notFreeMed = 0x1FC;
// Volume status bits that make a volume not open.
constexpr uint32_t c_notOpenVol = 0x3E;
// Bit 0 is the one status bit an open volume may carry together with a clear c_notOpenVol mask;
// see the test in MigrationOf.
constexpr uint32_t c_volInUse = 0x1;
// Tested against a medium's status. The bit lies inside c_notFreeMed (0x1FC), so a closed medium
// is never offered for migration.
constexpr uint32_t c_mstClosed = 0x10;
// Tested against a volume's status. The bit lies inside c_notOpenVol (0x3E), so a full volume
// never counts as open.
constexpr uint32_t c_mvstFull = 0x2;
constexpr int32_t c_poolTypeBackup = 2;

// Mutes repeated NO_ACTION alerts; read and written only by the executor thread.
bool s_throttleNoAction = false;

using Params_t = std::vector<std::pair<std::string, std::string>>;

// Volume 1 is shown as side A and every other non-zero number as B; 0 stays "0", the value of a
// request without a volume number.
std::string SideText(uint32_t a_vol)
{
    return a_vol == 0 ? "0" : (a_vol == 1 ? "A" : "B");
}

// Pads to at least three digits and never cuts: 7 gives "007", 1234 stays "1234".
std::string SeqText(uint32_t a_seq)
{
    std::string s = cmn_Num2Str(a_seq);
    if (s.size() < 3)
    {
        s.insert(0, 3 - s.size(), '0');
    }
    return s;
}

std::string SeqTextOf(const std::string& a_barcode)
{
    return SeqText(tlx_GetMediaSequenceNr(a_barcode));
}

// The cartridge barcode an operator is shown.
std::string ShownBarcode(const std::string& a_barcode)
{
    // An empty answer falls back to the barcode as stored, so the operator is not shown an empty
    // text.
    const std::string shown = tlx_GetMediaBarcodeODA(a_barcode);
    if (shown == "0")
    {
        return "BLANK";
    }
    return shown.empty() ? a_barcode : shown;
}

// Sends at once and leaves the mute alone: a NO_ACTION raised through here directly goes out on
// every pass, unlike one from RaiseThrottledNoAction.
void Raise(tlx_Alert::NotificationType a_type, const Params_t& a_params)
{
    tlx_Alert::CAlert alert(a_type);
    for (const auto& p : a_params)
    {
        alert.mf_AddParameter(p.first, p.second);
    }
    tlx_Alert::Notify(alert);
}

// An operator action: raised on every pass while the situation lasts; it unmutes NO_ACTION.
void RaiseAction(tlx_Alert::NotificationType a_type, const Params_t& a_params)
{
    Raise(a_type, a_params);
    // Cleared only after the alert went out. Once the operator has been asked for something, the
    // next NO_ACTION is news again and must get through.
    s_throttleNoAction = false;
}

// The muted NO_ACTION; true when it was raised.
bool RaiseThrottledNoAction()
{
    if (s_throttleNoAction)
    {
        return false;
    }
    Raise(tlx_Alert::NO_ACTION, {});
    // Set after Raise has returned: if sending fails with an exception, the flag stays clear and a
    // later pass tries again.
    s_throttleNoAction = true;
    return true;
}

// Brings the signed 64-bit catalogue and drive values to the 32-bit form in which keys, volume
// numbers and status bits are compared here; higher bits are dropped. Both sides of a comparison
// must go through it.
uint32_t U32(int64_t a_v)
{
    return static_cast<uint32_t>(a_v);
}

// What a phase tells the walk.
enum Outcome_e
{
    // Nothing to do for this request or phase: Walk takes the next request, Run the next phase.
    o_NEXT,
    // Ends the walk and the whole step, whether an alert was raised, nothing can be decided in
    // this pass, or a phase failed.
    o_DONE
};

// Lives for one pass. It keeps references to the queue and the host, so the queue must not change
// while it runs; the lock held by the executor sees to that.
class rm_ActionStep
{
public:
    rm_ActionStep(const rm_AllocQueue_t& a_queue, rm_SchedHost& a_host)
        : m_queue(a_queue), m_host(a_host), m_kvl(g_cmn.envVar.isKVL)
    {
    }

    void Run();

private:
    // Walks the queue from the lowest key to the highest; the first o_DONE ends the walk.
    template <typename F> Outcome_e Walk(F&& a_test)
    {
        for (auto it = m_queue.rbegin(); it != m_queue.rend(); ++it)
        {
            const rm_JobParams rmJP = it->second;
            // The tests look at the first resource record, and front() on an empty list is
            // undefined, so a request without resources takes no part in any phase.
            if (rmJP.m_resources.empty())
            {
                continue;
            }
            if (a_test(rmJP, rmJP.m_resources.front()) == o_DONE)
            {
                return o_DONE;
            }
        }
        return o_NEXT;
    }
    // Runs one phase; a failure ends the step with the phase's texts.
    template <typename F>
    Outcome_e Guard(const char* a_ownText, const char* a_otherText, F&& a_phase)
    {
        log_FUNC_CLS_m(rm_Queue, GetRequiredAction);
        try
        {
            // Exceptions stop here and become o_DONE. Later phases are then skipped as well, since
            // they would choose an alert without knowing whether a more urgent one was due.
            return a_phase();
        }
        catch (const zyn_Exception& e)
        {
            log_ERR_m(log_ERROR, a_ownText << e.GetFriendly());
        }
        catch (...)
        {
            log_ERR_m(log_ERROR, a_otherText);
        }
        return o_DONE;
    }

    Outcome_e Prepare();
    Outcome_e BackupFlip();
    Outcome_e LoadedVolume();
    Outcome_e RecallFlip();
    Outcome_e RecallOffline();
    Outcome_e Init();
    Outcome_e NewMedium(const rm_JobParams& a_jp, const rm_Resource_t& a_r);
    Outcome_e Migration();
    Outcome_e MigrationOf(const rm_JobParams& a_jp);
    void End();

    // Compares with the medium really in the drive, not with m_loadedMediumKey, which Init may
    // replace by the ejected medium.
    bool IsCurrent(const rm_Resource_t& a_r) const { return U32(a_r.mediumKey) == m_currKey; }
    std::string JobID(const rm_JobParams& a_jp) const { return cmn_Num2Str(a_jp.jobID); }

    const rm_AllocQueue_t& m_queue;
    rm_SchedHost& m_host;
    const bool m_kvl;
    // The medium and volume in the drive as Prepare read them, unchanged for the rest of the pass;
    // 0 means no medium.
    uint32_t m_currKey = 0;
    uint32_t m_currVol = 0;
    // Starts equal to m_currKey, but Init fills it from the ejected medium when the drive is
    // empty. Phases that run before Init see the drive's own value.
    uint32_t m_loadedMediumKey = 0;
    uint32_t m_loadedVolume = 0;
    uint32_t m_ejectedMediumKey = 0;
    uint32_t m_ejectedVolume = 0;
    // Read from the catalogue only when m_currKey is not 0; otherwise it stays value-initialised
    // and must not be used.
    tlx::i_Medium_t m_currMedium{};
};

void rm_ActionStep::Run()
{
    // Has to come first: the other phases compare requests with the keys and volumes it stores.
    if (Guard("Failed to get drive HW info: ",
              "Caught unhandled exception, while getting drive info!",
              [&] { return Prepare(); }) == o_DONE)
    {
        return;
    }
    // With m_kvl set, the phases that compare the sides of the loaded medium for backups and
    // recalls are left out.
    if (!m_kvl)
    {
        // The order of the operands is the order of urgency: || stops at the first o_DONE, so at
        // most one phase of the chain gets to raise its alert.
        if (Guard("Failed to process BACKUP job queue: ",
                  "Caught unhandled exception, while sending notification for flip recall!",
                  [&] { return BackupFlip(); }) == o_DONE ||
            Guard("Failed to process RECALL job queue: ",
                  "Caught unhandled exception, while sending recall notification!",
                  [&] { return LoadedVolume(); }) == o_DONE ||
            Guard("Failed to process RECALL job queue: ",
                  "Caught unhandled exception, while sending notification for flip recall!",
                  [&] { return RecallFlip(); }) == o_DONE)
        {
            return;
        }
    }
    // Recalls come before new media, and these before migration. Init ends the step for any INIT
    // request it sees, so Migration runs only when no such request waits.
    if (Guard("Failed to process RECALL job queue: ",
              "Caught unhandled exception, while sending notification for regular recall!",
              [&] { return RecallOffline(); }) == o_DONE ||
        Guard("Failed to process INIT job queue: ",
              "Caught unhandled exception, while sending init notification!",
              [&] { return Init(); }) == o_DONE ||
        Guard("Failed to process MIGRATION job queue: ",
              "Caught unhandled exception, while sending migration notification!",
              [&] { return Migration(); }) == o_DONE)
    {
        return;
    }
    // Reached only when every phase that ran returned o_NEXT, that is, when nobody was asked for
    // anything.
    End();
}

Outcome_e rm_ActionStep::Prepare()
{
    log_FUNC_CLS_m(rm_Queue, GetRequiredAction);
    std::vector<tlx::i_DriveHWInfo_t> drives;
    // Never wait here: the executor holds the queue lock.
    if (!m_host.TryGetDriveHWInfo(drives))
    {
        log_DBG_m(dbg_DETAIL,
                  "Drive information not configured yet; operator step skipped for this pass.");
        return o_DONE;
    }
    if (drives.empty())
    {
        // Raised directly, past the mute, so it is repeated on each pass while no drive is
        // configured.
        Raise(tlx_Alert::NO_ACTION, {});
        log_DBG_m(dbg_DETAIL, "No drive configured! Ending!");
        log_ERR_m(log_WARNING, "No drive configured! Ending!");
        return o_DONE;
    }
    // The step decides by the first drive alone; further entries of the list are not looked at.
    const tlx::i_DriveHWInfo_t& d = drives.front();
    // Without valid drive data a flip or return request could name the wrong medium, so the pass
    // ends without an alert.
    if (!d.valid)
    {
        log_DBG_m(dbg_DETAIL, "Drive info cache no valid yet!");
        return o_DONE;
    }
    // Both pairs start from the same drive data. They part only in Init, and only when the drive
    // is empty.
    m_currKey = m_loadedMediumKey = U32(d.currMedSide.mediumKey);
    m_currVol = m_loadedVolume = U32(d.currMedSide.medVolNr);
    m_ejectedMediumKey = U32(d.lastMedSide.mediumKey);
    m_ejectedVolume = U32(d.lastMedSide.medVolNr);
    if (m_currKey != 0)
    {
        m_currMedium = m_host.SelectMediumByKey(m_currKey);
    }
    log_DBG_m(dbg_DETAIL, "Got current and ejected media info!"
                              << " current: " << m_currKey << "/" << m_currVol
                              << ", ejected: " << m_ejectedMediumKey << "/" << m_ejectedVolume);
    return o_NEXT;
}

Outcome_e rm_ActionStep::BackupFlip()
{
    log_FUNC_CLS_m(rm_Queue, GetRequiredAction);
    log_DBG_m(dbg_DETAIL, "Find backup jobs that require media flip!");
    return Walk(
        [&](const rm_JobParams& a_jp, const rm_Resource_t& a_r)
        {
            if (a_jp.jobType != tlx::job_BACKUP)
            {
                return o_NEXT;
            }
            const uint32_t med = U32(a_r.mediumKey);
            // Volume 0 on the loaded medium means the target side is not chosen yet, so no flip
            // can be named. The step ends here, before a later phase could ask for another medium
            // while the backup runs.
            if (med == m_loadedMediumKey && a_r.medVolNr == 0)
            {
                log_DBG_m(dbg_DETAIL,
                          "Backup job up&running for "
                              << "loaded medium but it's target side isn't assigned yet!");
                Raise(tlx_Alert::NO_ACTION, {});
                return o_DONE;
            }
            // A key 0 names no medium: nothing was ejected.
            if ((med == m_loadedMediumKey && a_r.medVolNr != m_loadedVolume) ||
                (m_ejectedMediumKey != 0 && med == m_ejectedMediumKey))
            {
                // With 12/1 loaded, a request for 12/2 asks for a flip to side B. The medium
                // ejected last is matched by its key alone, whatever its volume. SEQNR carries the
                // fixed word "Backup" instead of a number.
                RaiseAction(tlx_Alert::FLIP_MEDIUM, {{"JOBID", JobID(a_jp)},
                                                     {"JOBTYPE", "BACKUP"},
                                                     {"SEQNR", "Backup"},
                                                     {"TARGETVOL", SideText(a_r.medVolNr)}});
                log_DBG_m(dbg_DETAIL, "Flip medium (BACKUP)");
                return o_DONE;
            }
            return o_NEXT;
        });
}

// Used by the two phases that deal with the loaded medium. RecallOffline tests for job_RECALL
// only, so a background recall never makes an operator fetch a medium.
bool IsRecall(tlx::i_JobType_e a_t)
{
    return a_t == tlx::job_RECALL || a_t == tlx::job_BCKGRND_RECALL;
}

Outcome_e rm_ActionStep::LoadedVolume()
{
    log_FUNC_CLS_m(rm_Queue, GetRequiredAction);
    log_DBG_m(dbg_DETAIL, "Finding jobs for already loaded volume!!");
    return Walk(
        [&](const rm_JobParams& a_jp, const rm_Resource_t& a_r)
        {
            // The alert is the last operand, so it is tried only for a request that matches the
            // loaded volume. While NO_ACTION is muted the call returns false, the request counts
            // as no match, and the walk and the later phases go on.
            if (IsRecall(a_jp.jobType) && IsCurrent(a_r) && a_r.medVolNr == m_currVol &&
                RaiseThrottledNoAction())
            {
                log_DBG_m(dbg_DETAIL, "No action required.");
                return o_DONE;
            }
            return o_NEXT;
        });
}

Outcome_e rm_ActionStep::RecallFlip()
{
    log_FUNC_CLS_m(rm_Queue, GetRequiredAction);
    log_DBG_m(dbg_DETAIL, "Find jobs for recall media flip!");
    return Walk(
        [&](const rm_JobParams& a_jp, const rm_Resource_t& a_r)
        {
            // Leaves recalls for the loaded medium but its other volume: with 12/1 in the drive, a
            // request for 12/2 gives TARGETVOL "B".
            if (!IsRecall(a_jp.jobType) || !IsCurrent(a_r) || a_r.medVolNr == m_currVol)
            {
                return o_NEXT;
            }
            RaiseAction(tlx_Alert::FLIP_MEDIUM, {{"JOBID", JobID(a_jp)},
                                                 {"JOBTYPE", "RECALL"},
                                                 {"SEQNR", SeqTextOf(a_r.barcode)},
                                                 {"TARGETVOL", SideText(a_r.medVolNr)}});
            log_DBG_m(dbg_DETAIL, "Flip medium (RECALL)");
            return o_DONE;
        });
}

Outcome_e rm_ActionStep::RecallOffline()
{
    log_FUNC_CLS_m(rm_Queue, GetRequiredAction);
    log_DBG_m(dbg_DETAIL, "Find jobs for recall from offline media!");
    return Walk(
        [&](const rm_JobParams& a_jp, const rm_Resource_t& a_r)
        {
            // Requests for the medium in the drive are left to the phases before this one; what
            // remains needs a medium from outside.
            if (a_jp.jobType != tlx::job_RECALL || IsCurrent(a_r))
            {
                return o_NEXT;
            }
            // Read for the START and END times of the alert. If the read fails, Guard ends the
            // step and no alert is sent.
            const tlx::i_MediumVol_t vol = m_host.SelectMediumVol(a_r.barcode, a_r.medVolNr);
            Params_t p = {{"JOBID", JobID(a_jp)}, {"JOBTYPE", "RECALL"}};
            // With m_kvl the operator finds the medium by its barcode, otherwise by sequence
            // number and side.
            if (m_kvl)
            {
                p.emplace_back("BARCODE", a_r.barcode);
            }
            else
            {
                p.emplace_back("SEQNR", SeqTextOf(a_r.barcode));
                p.emplace_back("TARGETVOL", SideText(a_r.medVolNr));
            }
            p.emplace_back("START", cmn_Num2Str(vol.initTime));
            p.emplace_back("END", cmn_Num2Str(vol.closeTime));
            RaiseAction(tlx_Alert::RETURN_MEDIUM, p);
            log_DBG_m(dbg_DETAIL, "Return medium (RECALL)");
            return o_DONE;
        });
}

Outcome_e rm_ActionStep::Init()
{
    log_FUNC_CLS_m(rm_Queue, GetRequiredAction);
    log_DBG_m(dbg_DETAIL, "Find init jobs!");
    return Walk(
        [&](const rm_JobParams& a_jp, const rm_Resource_t& a_r)
        {
            // With an empty drive the medium ejected last stands in for the loaded one, so that
            // its other side can still be asked for. This precedes the job type test and so
            // happens at the first request walked; m_currKey stays 0.
            if (m_loadedMediumKey == 0)
            {
                m_loadedMediumKey = m_ejectedMediumKey;
                m_loadedVolume = m_ejectedVolume;
            }
            if (a_jp.jobType != tlx::job_INIT)
            {
                return o_NEXT;
            }
            // Example: the drive is empty and 12/1 was ejected last; an INIT request for 12/2 asks
            // for a flip to side B.
            if (U32(a_r.mediumKey) == m_loadedMediumKey && a_r.medVolNr != 0 &&
                a_r.medVolNr != m_loadedVolume)
            {
                RaiseAction(tlx_Alert::FLIP_MEDIUM, {{"JOBID", JobID(a_jp)},
                                                     {"JOBTYPE", "INIT"},
                                                     {"SEQNR", SeqTextOf(a_r.barcode)},
                                                     {"TARGETVOL", SideText(a_r.medVolNr)}});
                log_DBG_m(dbg_DETAIL,
                          "INIT job for flip found!. THIS SHOULD HAVE NOT HAPPENED IN KVL!!!");
                return o_DONE;
            }
            // A volume number without a flip asks for the medium to be returned. Volume 0 is the
            // case of a new medium, handled by NewMedium.
            if (a_r.medVolNr != 0)
            {
                Params_t p = {{"JOBID", JobID(a_jp)}, {"JOBTYPE", "INIT"}};
                if (m_kvl)
                {
                    p.emplace_back("BARCODE", a_r.barcode);
                }
                else
                {
                    p.emplace_back("SEQNR", SeqTextOf(a_r.barcode));
                    p.emplace_back("TARGETVOL", SideText(a_r.medVolNr));
                }
                RaiseAction(tlx_Alert::RETURN_MEDIUM, p);
                log_DBG_m(dbg_DETAIL, "INIT jobs for return medium found!");
                return o_DONE;
            }
            // NewMedium returns o_DONE on every path, so the first INIT request without a volume
            // number ends the walk.
            return NewMedium(a_jp, a_r);
        });
}

Outcome_e rm_ActionStep::NewMedium(const rm_JobParams& a_jp, const rm_Resource_t& a_r)
{
    log_FUNC_CLS_m(rm_Queue, GetRequiredAction);
    log_DBG_m(dbg_DETAIL, "Found new init job!");
    const tlx::i_Medium_t newMedium = m_host.SelectMedium(a_r.barcode);
    const uint32_t newKey = U32(newMedium.mediumKey);
    // When a medium is in the drive, m_loadedMediumKey equals m_currKey, since Init replaces only
    // a 0. With an empty drive this test is skipped and the operator is asked for a medium.
    if (m_currKey != 0)
    {
        const tlx::i_MediaPool_t pool =
            m_host.SelectMediaPoolbyUUID(m_currMedium.poolUUIDString.in());
        const bool backupMedLoaded = pool.mediaPoolType == c_poolTypeBackup;
        // A medium of a backup pool in the drive never counts as the required medium.
        if (newKey <= m_loadedMediumKey && !backupMedLoaded)
        {
            // Key order decides: with 12 loaded, a required key 11 or 12 needs no action, while 13
            // goes on to ADD_MEDIUM.
            log_DBG_m(dbg_DETAIL, "Required medium already loaded! (required: "
                                      << newKey << ", loaded: " << m_loadedMediumKey << ")"
                                      << "Exiting!");
            Raise(tlx_Alert::NO_ACTION, {});
            return o_DONE;
        }
    }

    // The last closed medium, in the catalogue's order from the end, and its last full volume.
    tlx::i_Medium_t lastClosed{};
    tlx::i_MediumVol_t lastClosedVol{};
    int64_t lastClosedMedVolIndex = -1;
    // Stays 0 until a full volume with a close time is found; 0 later selects the alert without
    // the LAST values.
    uint64_t lastClosedTime = 0;
    try
    {
        const std::vector<tlx::i_Medium_t> media = m_host.SelectAllMedia();
        for (auto m = media.rbegin(); m != media.rend(); ++m)
        {
            log_DBG_m(dbg_DETAIL, "Closed media barcode: " << m->barcode.in());
            if ((U32(m->status) & c_mstClosed) == 0)
            {
                continue;
            }
            lastClosed = *m;
            const std::vector<tlx::i_MediumVol_t> vols =
                m_host.SelectAllMediumVolByBarcode(m->barcode.in());
            // The test compares before it decrements, so the unsigned index runs from the last
            // element down to 0 without wrapping, and an empty list gives no round.
            for (size_t i = vols.size(); i-- > 0;)
            {
                log_DBG_m(dbg_DETAIL, "Closetime of media volume : " << vols[i].closeTime);
                if ((U32(vols[i].status) & c_mvstFull) != 0)
                {
                    lastClosedMedVolIndex = static_cast<int64_t>(i);
                    lastClosedVol = vols[i];
                    lastClosedTime = static_cast<uint64_t>(vols[i].closeTime);
                    break;
                }
            }
            // Only the first closed medium from the end is examined. If it has no full volume,
            // older media are not searched and lastClosedTime stays 0.
            break;
        }
    }
    catch (const zyn_Exception& e)
    {
        log_ERR_m(log_ERROR, "Failed to retrieve last closed medium volume! " << e);
        // Ends the step without an alert rather than announcing a first medium because the
        // catalogue could not be read.
        return o_DONE;
    }

    uint32_t lastMedSeqNum = 0;
    try
    {
        lastMedSeqNum = m_host.GetLastMedSeqNum();
        log_DBG_m(dbg_LOW, "Last medium sequence number: " << lastMedSeqNum);
        // The operator is shown the number the new medium will follow on with: a last number of 41
        // gives 42, shown as "042".
        ++lastMedSeqNum;
    }
    catch (const zyn_Exception& e)
    {
        log_ERR_m(log_ERROR, "Caught exception while trying to retrieve lastMedSeqNum: " << e);
        return o_DONE;
    }
    // After the increment, 0 can only come from a wrapped 4294967295, which is no usable last
    // number.
    if (lastMedSeqNum == 0)
    {
        log_ERR_m(log_ERROR, "Invalid last seq. number read from RMDB !?");
        return o_DONE;
    }

    const std::string barcode = newMedium.barcode.in();
    Params_t p = {{"JOBID", JobID(a_jp)}, {"TYPE", tlx_GetMediaType(barcode)}};
    if (m_kvl)
    {
        p.emplace_back("BARCODE", ShownBarcode(barcode));
    }
    else
    {
        p.emplace_back("SEQNR", SeqText(lastMedSeqNum));
    }
    // A close time of 0 is treated like no full volume at all: the alert goes out without the data
    // of a previous medium.
    if (lastClosedTime != 0)
    {
        const std::string lastBarcode = lastClosed.barcode.in();
        if (m_kvl)
        {
            p.emplace_back("LAST_BARCODE", ShownBarcode(lastBarcode));
        }
        else
        {
            p.emplace_back("LASTSEQNR", SeqTextOf(lastBarcode));
        }
        p.emplace_back("LASTSTART", cmn_Num2Str(lastClosedVol.initTime));
        p.emplace_back("LASTEND", cmn_Num2Str(lastClosedVol.closeTime));
        RaiseAction(tlx_Alert::ADD_MEDIUM, p);
        log_DBG_m(dbg_DETAIL, "INIT jobs found!"
                                  << " (last full volume at index " << lastClosedMedVolIndex
                                  << ")");
    }
    else
    {
        RaiseAction(tlx_Alert::ADD_MEDIUM, p);
        log_DBG_m(dbg_DETAIL, "INIT job for first medium found!");
    }
    return o_DONE;
}

Outcome_e rm_ActionStep::Migration()
{
    log_FUNC_CLS_m(rm_Queue, GetRequiredAction);
    log_DBG_m(dbg_DETAIL, "Find migration jobs!");
    // The resource record is not used, but Walk still passes over migration requests that have
    // none.
    return Walk([&](const rm_JobParams& a_jp, const rm_Resource_t&)
                { return a_jp.jobType == tlx::job_MIGRATION ? MigrationOf(a_jp) : o_NEXT; });
}

// The volume is chosen from the catalogue alone; the request only supplies the JOBID. It returns
// o_NEXT only when the chosen volume is in the drive.
Outcome_e rm_ActionStep::MigrationOf(const rm_JobParams& a_jp)
{
    log_FUNC_CLS_m(rm_Queue, GetRequiredAction);
    log_DBG_m(dbg_DETAIL, "Searching migration jobs!");
    std::vector<tlx::i_MediumVol_t> vols;
    try
    {
        vols = m_host.SelectAllMediumVol();
    }
    catch (...)
    {
        log_ERR_m(log_ERROR, "Failed to get media volume list!");
        return o_DONE;
    }
    if (vols.empty())
    {
        log_DBG_m(dbg_DETAIL, "Media volume list is empty!");
        log_ERR_m(log_ERROR, "No open volumes found!");
        log_DBG_m(dbg_DETAIL, "Media volume list empty!");
        // Ends the step before End, so a catalogue without volumes raises no NO_ACTION either.
        return o_DONE;
    }

    log_DBG_m(dbg_DETAIL, "Searching for open volume!");
    bool openVolFound = false;
    size_t openVolIndex = 0;
    // Takes the first fitting volume in the order the host lists them and then stops reading media
    // records.
    for (size_t i = 0; i < vols.size() && !openVolFound; ++i)
    {
        const uint32_t st = U32(vols[i].status);
        log_DBG_m(dbg_DETAIL,
                  "Checking volume '" << vols[i].medVolId.in() << "' with status: " << st);
        // Status 0 and 0x1 are open, and so is 0x41, because 0x40 is outside the mask. 0x3 is not
        // open, as 0x2 is in the mask, nor is 0x40 alone, as bit 0 is missing.
        const bool open = st == 0 || ((st & c_volInUse) != 0 && (st & c_notOpenVol) == 0);
        if (!open)
        {
            log_DBG_m(dbg_DETAIL, "Volume '" << vols[i].medVolId.in() << "' is closed.");
            continue;
        }
        log_DBG_m(dbg_DETAIL,
                  "Volume '" << vols[i].medVolId.in() << "' is open. Checking its media record...");
        const tlx::i_Medium_t med = m_host.SelectMedium(vols[i].mediumBarcode.in());
        log_DBG_m(dbg_DETAIL, "Got media status: " << med.status);
        // An open volume is of use only on a medium with none of the bits 2 to 8 set; a medium
        // status of 0x3 passes, 0x4 does not.
        if ((U32(med.status) & c_notFreeMed) == 0)
        {
            openVolFound = true;
            openVolIndex = i;
            log_DBG_m(dbg_DETAIL, "Open volume found at index: " << openVolIndex);
        }
        else
        {
            log_DBG_m(dbg_DETAIL, "Open volume found on 'bad' medium with status: " << med.status);
        }
    }
    if (!openVolFound)
    {
        log_DBG_m(dbg_DETAIL, "No open volumes found!");
        return o_DONE;
    }

    const tlx::i_MediumVol_t& openVol = vols[openVolIndex];
    const tlx::i_Medium_t openMedium = m_host.SelectMedium(openVol.mediumBarcode.in());
    // A record with key 0 names no medium, so there is nothing an operator could fetch.
    if (openMedium.mediumKey == 0)
    {
        log_ERR_m(log_ERROR, "No open volumes found!");
        log_DBG_m(dbg_DETAIL, "No open volumes! Ending!");
        return o_DONE;
    }
    const std::string barcode = openMedium.barcode.in();
    // A barcode that yields no real number ("0" or sequence number 0) could not be found on a
    // shelf, so the step ends without asking for it.
    const bool isVirtual =
        m_kvl ? tlx_GetMediaBarcodeODA(barcode) == "0" : tlx_GetMediaSequenceNr(barcode) == 0;
    if (isVirtual)
    {
        log_DBG_m(dbg_DETAIL,
                  "Open volume with virtual barcode " << barcode << " detected ?! Ending!");
        return o_DONE;
    }
    const uint32_t openVolNr = U32(openVol.medVolNr);
    if (U32(openMedium.mediumKey) == m_currKey)
    {
        if (openVolNr == m_currVol)
        {
            // If this holds for all migration requests, the step reaches End and its muted
            // NO_ACTION.
            return o_NEXT; // the open volume is in the drive already
        }
        RaiseAction(tlx_Alert::FLIP_MEDIUM, {{"JOBID", JobID(a_jp)},
                                             {"JOBTYPE", "MIGRATION"},
                                             {"SEQNR", SeqTextOf(barcode)},
                                             {"TARGETVOL", SideText(openVolNr)}});
        log_DBG_m(dbg_DETAIL, "Found migration flip job!. THIS SHOULD HAVE NOT HAPPENED IN KVL!!!");
        return o_DONE;
    }
    Params_t p = {{"JOBID", JobID(a_jp)}, {"JOBTYPE", "MIGRATION"}};
    if (m_kvl)
    {
        p.emplace_back("BARCODE", barcode);
    }
    else
    {
        p.emplace_back("SEQNR", SeqTextOf(barcode));
        p.emplace_back("TARGETVOL", SideText(openVolNr));
    }
    RaiseAction(tlx_Alert::RETURN_MEDIUM, p);
    log_DBG_m(dbg_DETAIL, "Found migration return job!");
    return o_DONE;
}

void rm_ActionStep::End()
{
    log_FUNC_CLS_m(rm_Queue, GetRequiredAction);
    RaiseThrottledNoAction();
    log_DBG_m(dbg_DETAIL, "No action required. Ending ");
}

} // namespace

void rm_Queue::GetRequiredAction()
{
    log_FUNC_CLS_m(rm_Queue, GetRequiredAction);
    log_DBG_m(dbg_DETAIL, "Looping job Queue, sending notifications...");
    // The queue is printed only at exactly this debug level, not at others.
    if (g_cmn.dbg.IsActive() && g_cmn.dbg.GetLevel() == dbg_DETAIL)
    {
        Print();
    }
    // A new object for each pass: between passes only the mute flag is remembered.
    rm_ActionStep step(*m_allocQueue_p, *m_host);
    step.Run();
}

void rm_Queue::ResetActionThrottle()
{
    // The flag belongs to the process, not to one queue, so a test that leaves it set would mute
    // the first NO_ACTION of the next.
    s_throttleNoAction = false;
}

// Hosts without a media-lock key table.
void rm_SchedHost::UpdateNemlockKey(const cmn_nlInfo_t&)
{
    throw zyn_InternalError(ie_NYI, "No media-lock key table on this host");
}

void rm_SchedHost::CheckNemlockChecksum(uint32_t, const std::string&)
{
    throw zyn_InternalError(ie_NYI, "No media-lock checksum test on this host");
}

// Hosts without a catalogue: the step skips its pass; the reads are not available.
bool rm_SchedHost::TryGetDriveHWInfo(std::vector<tlx::i_DriveHWInfo_t>&)
{
    // Prepare ends the step on false, so on such a host the step makes none of the catalogue reads
    // below.
    return false;
}

namespace
{
// Being noreturn, it lets the functions below end without a return value.
[[noreturn]] void NoCatalogue(const char* a_what)
{
    throw zyn_InternalError(ie_NYI, a_what, "This scheduling host keeps no catalogue.");
}
} // namespace

tlx::i_Medium_t rm_SchedHost::SelectMediumByKey(uint32_t)
{
    NoCatalogue("SelectMediumByKey");
}
tlx::i_Medium_t rm_SchedHost::SelectMedium(const std::string&)
{
    NoCatalogue("SelectMedium");
}
tlx::i_MediumVol_t rm_SchedHost::SelectMediumVol(const std::string&, uint32_t)
{
    NoCatalogue("SelectMediumVol");
}
// Raises instead of returning an empty list, which NewMedium would take for a catalogue without
// closed media.
std::vector<tlx::i_Medium_t> rm_SchedHost::SelectAllMedia()
{
    NoCatalogue("SelectAllMedia");
}
std::vector<tlx::i_MediumVol_t> rm_SchedHost::SelectAllMediumVolByBarcode(const std::string&)
{
    NoCatalogue("SelectAllMediumVolByBarcode");
}
std::vector<tlx::i_MediumVol_t> rm_SchedHost::SelectAllMediumVol()
{
    NoCatalogue("SelectAllMediumVol");
}
// Raises instead of returning 0, which NewMedium would count up to 1 and show as "001".
uint32_t rm_SchedHost::GetLastMedSeqNum()
{
    NoCatalogue("GetLastMedSeqNum");
}
