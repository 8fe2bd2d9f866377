#pragma once
// Fault plan for the scripted device models: counts the commands a device is sent and fails the
// k-th of them (or the k-th of one operation code) with one answer of a table, saying what the
// device did with it. Sits between a scripted device and its tape or disk model.

#include "scsi_model.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

enum scsi_Fault_e
{
    flt_EW_NO_SENSE,          // early warning, key NO SENSE, EOM 00/02; the write ran
    flt_EW_RECOVERED,         // early warning, key RECOVERED ERROR, EOM 00/02; the write ran
    flt_EOM_RESIDUE_WHOLE,    // NO SENSE, EOM 00/02, residue = the whole transfer; nothing written
    flt_EOM_RESIDUE_PART,     // as above, residue = half: the first half written (a shorter block,
                              // or fewer file marks)
    flt_VOLUME_OVERFLOW,      // VOLUME OVERFLOW, EOM 00/02, residue whole; nothing written
    flt_MEDIUM_ERROR,         // 03/0C/00 on a write, 03/11/00 otherwise; not run
    flt_HARDWARE_ERROR,       // 04/44/00; not run
    flt_NOT_READY,            // 02/04/01 (becoming ready); not run
    flt_BUSY,                 // status BUSY; not run
    flt_ABORTED_COMMAND,      // 0B/47/00; not run
    flt_RESERVATION_CONFLICT, // status RESERVATION CONFLICT; not run
    flt_DATA_PROTECT,         // 07/27/00; not run
    flt_BLANK_CHECK,          // 08/00/05 (end of data), EOM; not run
    flt_UA_RESET,             // a reset before the command: 06/29/00, task set aborted (not run),
                              // the tape at the beginning of partition 0, RESERVE(6) gone
    flt_UA_MEDIUM_CHANGED,    // 06/28/00, not run; the medium at its beginning
    flt_READ_FILEMARK,        // READ: the block passed but answered as a file mark (FILEMARK, no
                              // data, residue = the length asked)
    flt_READ_ILI,             // READ: the block read, answered ILI with residue = half the length
                              // (a block that short; only the first half delivered)
    flt_SESSION_LOST_RUN,     // the command ran, the session was lost before its reply (host
                              // status 1); the next command answers 06/29/07 (nexus loss)
    flt_SESSION_LOST_NOT_RUN, // the session was lost before the command reached the device
    flt_REPLY_LOST,           // the command ran, its reply lost (host status 7); session kept
    flt_TIMEOUT,              // the command ran, its reply never came (host status 3)
    flt_COUNT
};

// "VOLUME_OVERFLOW", …; the names of the sweep's case names.
const char* scsi_FaultName(scsi_Fault_e a_fault);
// Whether a_fault is an answer a device can give to this command block.
bool scsi_FaultApplies(scsi_Fault_e a_fault, const std::vector<std::uint8_t>& a_cdb);

class scsi_FaultPlan
{
public:
    // What the device did with the command the plan failed.
    struct Outcome
    {
        bool fired = false;
        std::size_t command = 0;       // its number, from 1 after Arm
        std::vector<std::uint8_t> cdb; // its command block
        bool ran = false;              // the device carried it out (or part of it)
        std::string after;             // where the device stands after it
        std::uint64_t order = 0;       // its place among the commands of every plan
    };
    // A command of the counting run: its block, its place among the commands of every plan
    // (which came first on two devices), and whether the plan answered it itself (the rest of a
    // set behind a failed command, the nexus loss after a lost session) rather than the device.
    struct Sent
    {
        std::vector<std::uint8_t> cdb;
        std::uint64_t order = 0;
        bool byPlan = false;
    };

    // Puts a plan between a_dev and its model (installs the model too).
    static std::shared_ptr<scsi_FaultPlan> Install(const std::shared_ptr<scsi_TapeModel>& a_model,
                                                   scsi_ScriptedDevice& a_dev);
    static std::shared_ptr<scsi_FaultPlan> Install(const std::shared_ptr<scsi_DiskModel>& a_model,
                                                   scsi_ScriptedDevice& a_dev);

    // Counts from now on (and keeps the command blocks): the run that counts a path's commands.
    void StartCounting();
    std::vector<std::vector<std::uint8_t>> Counted() const;
    std::vector<Sent> CountedSent() const;
    // Fails the a_k-th command from now (from 1); with a_opcode >= 0 the a_k-th of that code.
    void Arm(std::size_t a_k, scsi_Fault_e a_fault, int a_opcode = -1);
    // One more fault: the a_k-th command counted from Arm (every command, as the counting run
    // keeps them; from now when the plan is not armed), unless the plan answers it itself.
    void ArmAlso(std::size_t a_k, scsi_Fault_e a_fault);
    void Disarm();
    // The first fault's outcome; the further ones' in the order they fired.
    Outcome GetOutcome() const;
    std::vector<Outcome> GetFurtherOutcomes() const;

    bool Answer(const scsi_Request& a_req, scsi_Reply& a_reply);

private:
    using Model = std::function<bool(const scsi_Request&, scsi_Reply&)>;
    scsi_FaultPlan(Model a_model, std::function<void()> a_reset, std::function<void()> a_change,
                   std::function<std::string()> a_where);
    bool Fire(scsi_Fault_e a_fault, const scsi_Request& a_req, scsi_Reply& a_reply, bool& a_ran);

    Model m_model;
    std::function<void()> m_reset, m_change;
    std::function<std::string()> m_where;
    mutable std::mutex m_x;
    bool m_counting = false;
    std::vector<Sent> m_counted;
    bool m_armed = false;
    std::size_t m_k = 0, m_seen = 0;
    bool m_origin = false; // counting every command from Arm (m_all) for the further faults
    std::size_t m_all = 0;
    std::vector<std::pair<std::size_t, scsi_Fault_e>> m_more;
    std::vector<Outcome> m_moreOutcomes;
    int m_opcode = -1;
    scsi_Fault_e m_fault = flt_COUNT;
    bool m_nexusLost = false;       // the next command answers the nexus loss
    std::size_t m_lostLeft = 0;     // commands of the set behind a lost session: never delivered
    std::size_t m_abortLeft = 0;    // commands of the set behind a reset: aborted
    std::size_t m_conflictLeft = 0; // commands of the set behind a reservation conflict
    const scsi_ScriptedDevice* m_dev = nullptr;
    Outcome m_outcome;
};
