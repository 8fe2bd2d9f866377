/*
 * Stands between a scripted device and its tape or disk model and lets chosen commands fail in a
 * scripted way. Install wires the device's handler to Answer, which numbers a command, serves what
 * an earlier fault left pending, then either passes the command to the model or has Fire make the
 * scripted reply. Arm sets the first fault and ArmAlso further ones, so Arm has to come first
 * because it clears them. The counters, pending answers and outcomes are guarded by m_x, which is
 * held through the model's own work too.
 */
#include "scsi_fault.h"

#include "scsi_be.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace
{

// The answers that leave the command not run: sense (key, ASC, ASCQ, flags; key 0xFF: a status
// byte of its own in asc).
struct FaultRow
{
    // Fire reads a row in three ways. A key other than 0xFF gives a check condition with this
    // sense; key 0xFF with a nonzero asc gives asc as the status byte; key 0xFF with asc 0 means
    // the row only carries the name and the switch in Fire makes the answer.
    scsi_Fault_e fault;
    const char* name;
    std::uint8_t key = 0xFF, asc = 0, ascq = 0, flags = 0;
};

// Nonzero flags also make Fire report the whole length of the command as residue, so
// VOLUME_OVERFLOW carries one and HARDWARE_ERROR reports 0. A new fault needs a row for its name,
// and either sense or status values here or a case in Fire.
const FaultRow s_rows[] = {
    {flt_EW_NO_SENSE, "EW_NO_SENSE"},
    {flt_EW_RECOVERED, "EW_RECOVERED"},
    {flt_EOM_RESIDUE_WHOLE, "EOM_RESIDUE_WHOLE", 0x00, 0x00, 0x02, 0x40},
    {flt_EOM_RESIDUE_PART, "EOM_RESIDUE_PART"},
    {flt_VOLUME_OVERFLOW, "VOLUME_OVERFLOW", 0x0D, 0x00, 0x02, 0x40},
    {flt_MEDIUM_ERROR, "MEDIUM_ERROR"},
    {flt_HARDWARE_ERROR, "HARDWARE_ERROR", 0x04, 0x44, 0x00},
    {flt_NOT_READY, "NOT_READY", 0x02, 0x04, 0x01},
    {flt_BUSY, "BUSY", 0xFF, st_BUSY},
    {flt_ABORTED_COMMAND, "ABORTED_COMMAND", 0x0B, 0x47, 0x00},
    {flt_RESERVATION_CONFLICT, "RESERVATION_CONFLICT", 0xFF, st_RESERVATION_CONFLICT},
    {flt_DATA_PROTECT, "DATA_PROTECT", 0x07, 0x27, 0x00},
    {flt_BLANK_CHECK, "BLANK_CHECK", 0x08, 0x00, 0x05, 0x40},
    {flt_UA_RESET, "UA_RESET"},
    {flt_UA_MEDIUM_CHANGED, "UA_MEDIUM_CHANGED"},
    {flt_READ_FILEMARK, "READ_FILEMARK"},
    {flt_READ_ILI, "READ_ILI"},
    {flt_SESSION_LOST_RUN, "SESSION_LOST_RUN"},
    {flt_SESSION_LOST_NOT_RUN, "SESSION_LOST_NOT_RUN"},
    {flt_REPLY_LOST, "REPLY_LOST"},
    {flt_TIMEOUT, "TIMEOUT"},
};

// The order of the commands of every plan of the process.
std::atomic<std::uint64_t> s_order{0};

const FaultRow* RowOf(scsi_Fault_e a_fault)
{
    for (const FaultRow& r : s_rows)
        if (r.fault == a_fault)
            return &r;
    // flt_COUNT and other values without a row end here; scsi_FaultName turns that into "?".
    return nullptr;
}

constexpr std::uint8_t op_READ6 = 0x08, op_WRITE6 = 0x0A, op_WFM = 0x10, op_SPACE = 0x11,
                       op_LOCATE = 0x2B, op_READ12 = 0xA8, op_WRITE12 = 0xAA;

bool IsTapeWrite(std::uint8_t a_op)
{
    // For both commands bytes 2 to 4 hold the count, of data or of file marks, which the residue
    // faults halve.
    return a_op == op_WRITE6 || a_op == op_WFM;
}

bool IsWriting(std::uint8_t a_op)
{
    // Decides where flt_DATA_PROTECT applies and which additional code flt_MEDIUM_ERROR reports.
    return IsTapeWrite(a_op) || a_op == op_WRITE12 || a_op == 0x2C || a_op == 0xAC ||
           a_op == 0x19 || a_op == 0x4C || a_op == 0x8D || a_op == 0x04 || a_op == 0x53;
}

void SetCheck(scsi_Reply& a_reply, std::uint8_t a_key, std::uint8_t a_asc, std::uint8_t a_ascq,
              std::uint8_t a_flags = 0, std::uint32_t a_info = 0)
{
    // Only status and sense are set. The transferred count stays as it was, so a caller that
    // claims a residue sets it to match.
    const std::vector<std::uint8_t> s =
        scsi_ScriptedDevice::Sense(a_key, a_asc, a_ascq, a_flags, a_info);
    a_reply.status = st_CHECK_CONDITION;
    std::memcpy(a_reply.sense, s.data(), s.size());
    a_reply.senseLength = std::uint32_t(s.size());
}

void LoseTransport(scsi_Reply& a_reply, std::uint8_t a_host, const char* a_text)
{
    // Starts from an empty reply, so status, sense and count from a model that did run are
    // dropped. It therefore has to come after the run, not before it.
    a_reply = scsi_Reply();
    a_reply.transportFailed = true;
    a_reply.hostStatus = a_host;
    a_reply.transportText = a_text;
}

// Sends a command block straight to a model (the plan's own commands: no count, no log).
bool Direct(const std::function<bool(const scsi_Request&, scsi_Reply&)>& a_model,
            std::vector<std::uint8_t> a_cdb)
{
    // The block is taken by value, which keeps r.cdb valid during the call. Calling the model and
    // not Answer matters: Fire gets here with m_x held, and a std::mutex locked again by the same
    // thread would hang.
    scsi_Request r;
    r.cdb = a_cdb.data();
    r.cdbLength = std::uint8_t(a_cdb.size());
    scsi_Reply rep;
    return a_model(r, rep) && rep.status == st_GOOD;
}

} // namespace

const char* scsi_FaultName(scsi_Fault_e a_fault)
{
    const FaultRow* r = RowOf(a_fault);
    return r != nullptr ? r->name : "?";
}

bool scsi_FaultApplies(scsi_Fault_e a_fault, const std::vector<std::uint8_t>& a_cdb)
{
    // Judges by the command block alone. Arm and ArmAlso do not ask this function, so whoever
    // picks the faults does.
    if (a_cdb.empty())
        return false;
    const std::uint8_t op = a_cdb[0];
    if (op == 0x12 || op == 0x03)
        return false; // INQUIRY and REQUEST SENSE answer whatever the device's state
    switch (a_fault)
    {
    case flt_EW_NO_SENSE:
    case flt_EW_RECOVERED:
    case flt_EOM_RESIDUE_WHOLE:
    case flt_VOLUME_OVERFLOW:
        return IsTapeWrite(op);
    case flt_EOM_RESIDUE_PART:
        // A length of 1 has no half: 1 / 2 is 0, so nothing would be written and the case would
        // equal the whole residue. With 3 file marks, 1 is written and 2 are reported missing.
        return a_cdb.size() >= 5 && IsTapeWrite(op) && scsi_GetBE24(&a_cdb[2]) >= 2;
    case flt_DATA_PROTECT:
        return IsWriting(op);
    case flt_BLANK_CHECK:
        return op == op_READ6 || op == op_SPACE || op == op_LOCATE || op == op_READ12 || op == 0x2F;
    case flt_READ_FILEMARK:
    case flt_READ_ILI:
        // From length 2 on the halved read of flt_READ_ILI has a nonzero residue to report.
        return op == op_READ6 && a_cdb.size() >= 5 && scsi_GetBE24(&a_cdb[2]) >= 2;
    case flt_COUNT:
        return false;
    // Busy, attentions, lost sessions and the like do not depend on what the command asks for.
    default:
        return true;
    }
}

scsi_FaultPlan::scsi_FaultPlan(Model a_model, std::function<void()> a_reset,
                               std::function<void()> a_change, std::function<std::string()> a_where)
    : m_model(std::move(a_model)), m_reset(std::move(a_reset)), m_change(std::move(a_change)),
      m_where(std::move(a_where))
{
}

std::shared_ptr<scsi_FaultPlan>
scsi_FaultPlan::Install(const std::shared_ptr<scsi_TapeModel>& a_model, scsi_ScriptedDevice& a_dev)
{
    scsi_TapeModel::Install(a_model, a_dev);
    // The model is held weakly, so the plan does not keep it alive. Once it is gone the model
    // function returns false and the position text becomes "gone".
    std::weak_ptr<scsi_TapeModel> weak = a_model;
    Model model = [weak](const scsi_Request& a_req, scsi_Reply& a_reply)
    {
        const std::shared_ptr<scsi_TapeModel> m = weak.lock();
        return m && m->Answer(a_req, a_reply);
    };
    // A reset or a new medium leaves the tape at the beginning of partition 0; a reset also ends
    // the RESERVE(6) reservation.
    const std::vector<std::uint8_t> toStart = {0x2B, 0x02, 0, 0, 0, 0, 0, 0, 0, 0};
    // The lambda owns copies of the model function and the block, as it runs long after Install
    // has returned. The results are ignored: the reply to the failed command is the attention,
    // however these two end.
    auto reset = [model, toStart]
    {
        Direct(model, toStart);
        Direct(model, {0x17, 0, 0, 0, 0, 0});
    };
    auto change = [model, toStart] { Direct(model, toStart); };
    auto where = [weak]() -> std::string
    {
        const std::shared_ptr<scsi_TapeModel> m = weak.lock();
        if (!m)
            return "gone";
        const unsigned p = m->GetPartition();
        // For example "partition 0, object 5 of 12": the position in the current partition and the
        // number of objects in it.
        return "partition " + std::to_string(p) + ", object " + std::to_string(m->GetPosition()) +
               " of " + std::to_string(m->GetLayout(p).size());
    };
    std::shared_ptr<scsi_FaultPlan> plan(new scsi_FaultPlan(model, reset, change, where));
    // A plain pointer, read in Answer to learn how many commands were handed over behind the
    // failed one. The device has to be alive whenever its handler runs.
    plan->m_dev = &a_dev;
    // The handler shares ownership of the plan, so the plan stays alive with it even when the
    // caller drops the returned pointer.
    a_dev.SetHandler([plan](const scsi_Request& a_req, scsi_Reply& a_reply)
                     { return plan->Answer(a_req, a_reply); });
    return plan;
}

std::shared_ptr<scsi_FaultPlan>
scsi_FaultPlan::Install(const std::shared_ptr<scsi_DiskModel>& a_model, scsi_ScriptedDevice& a_dev)
{
    scsi_DiskModel::Install(a_model, a_dev);
    std::weak_ptr<scsi_DiskModel> weak = a_model;
    Model model = [weak](const scsi_Request& a_req, scsi_Reply& a_reply)
    {
        const std::shared_ptr<scsi_DiskModel> m = weak.lock();
        return m && m->Answer(a_req, a_reply);
    };
    auto change = [weak]
    {
        // A medium put in again: the key presented to the drive is gone.
        if (const std::shared_ptr<scsi_DiskModel> m = weak.lock())
            m->SetLoaded(true);
    };
    auto where = [] { return std::string("random access"); };
    // The reset is empty: on a disk a reset shows only as its unit attention. m_dev stays null, so
    // no command counts as handed over behind a failed one.
    std::shared_ptr<scsi_FaultPlan> plan(new scsi_FaultPlan(
        model, [] {}, change, where));
    a_dev.SetHandler([plan](const scsi_Request& a_req, scsi_Reply& a_reply)
                     { return plan->Answer(a_req, a_reply); });
    return plan;
}

void scsi_FaultPlan::StartCounting()
{
    // Counting goes on until Disarm; Arm does not end it. The order numbers are not restarted, as
    // they are shared by the plans of the process.
    std::lock_guard<std::mutex> lock(m_x);
    m_counting = true;
    m_counted.clear();
}

std::vector<std::vector<std::uint8_t>> scsi_FaultPlan::Counted() const
{
    std::lock_guard<std::mutex> lock(m_x);
    std::vector<std::vector<std::uint8_t>> out;
    out.reserve(m_counted.size());
    for (const Sent& s : m_counted)
        out.push_back(s.cdb);
    return out;
}

std::vector<scsi_FaultPlan::Sent> scsi_FaultPlan::CountedSent() const
{
    std::lock_guard<std::mutex> lock(m_x);
    return m_counted;
}

void scsi_FaultPlan::Arm(std::size_t a_k, scsi_Fault_e a_fault, int a_opcode)
{
    // Starts both counts anew and drops the further faults with their outcomes. What an earlier
    // fault left pending, such as a nexus loss, is kept and still answered first. With a_k 0 the
    // fault does not fire, since m_seen is at least 1 when it is compared.
    std::lock_guard<std::mutex> lock(m_x);
    m_armed = true;
    m_k = a_k;
    m_seen = 0;
    m_opcode = a_opcode;
    m_fault = a_fault;
    m_outcome = Outcome();
    m_origin = true;
    m_all = 0;
    m_more.clear();
    m_moreOutcomes.clear();
}

void scsi_FaultPlan::ArmAlso(std::size_t a_k, scsi_Fault_e a_fault)
{
    std::lock_guard<std::mutex> lock(m_x);
    // After Arm the numbering goes on from there, so the call may come later and still mean the
    // same command. Without Arm the first call starts the numbering, and further calls join it.
    if (!m_origin)
    {
        m_origin = true;
        m_all = 0;
        m_moreOutcomes.clear();
    }
    m_more.emplace_back(a_k, a_fault);
}

void scsi_FaultPlan::Disarm()
{
    // The outcomes and the counted commands stay readable. Pending answers of a fault that has
    // fired stay due as well.
    std::lock_guard<std::mutex> lock(m_x);
    m_armed = false;
    m_counting = false;
    m_origin = false;
    m_more.clear();
}

scsi_FaultPlan::Outcome scsi_FaultPlan::GetOutcome() const
{
    std::lock_guard<std::mutex> lock(m_x);
    return m_outcome;
}

std::vector<scsi_FaultPlan::Outcome> scsi_FaultPlan::GetFurtherOutcomes() const
{
    std::lock_guard<std::mutex> lock(m_x);
    return m_moreOutcomes;
}

bool scsi_FaultPlan::Answer(const scsi_Request& a_req, scsi_Reply& a_reply)
{
    // One command at a time through the plan, so the count is the device's order.
    std::lock_guard<std::mutex> lock(m_x);
    // The block is copied because the outcome and the counted list outlive the request.
    std::vector<std::uint8_t> cdb(a_req.cdb, a_req.cdb + a_req.cdbLength);
    const std::uint64_t order = ++s_order;
    if (m_counting) // answered by the plan until the device gets it (below)
        m_counted.push_back({cdb, order, true});
    // Counted ahead of the early returns, so m_all numbers commands as the counting run lists
    // them, including those the plan answers itself. m_seen below counts only commands that get
    // past those returns.
    ++m_all;
    // The rest of a set handed over together with the failed command.
    if (m_lostLeft > 0)
    {
        --m_lostLeft;
        LoseTransport(a_reply, 1, "scripted session lost");
        return true;
    }
    if (m_abortLeft > 0)
    {
        --m_abortLeft;
        a_reply.status = st_TASK_ABORTED;
        return true;
    }
    if (m_conflictLeft > 0)
    {
        --m_conflictLeft;
        a_reply.status = st_RESERVATION_CONFLICT;
        return true;
    }
    // Comes after the rest of the set, so with two commands behind a lost session both fail in
    // transport and the third gets 06/29/07. INQUIRY and REQUEST SENSE pass without using up the
    // pending attention.
    if (m_nexusLost && cdb[0] != 0x12 && cdb[0] != 0x03)
    {
        m_nexusLost = false;
        SetCheck(a_reply, 0x06, 0x29, 0x07);
        return true;
    }
    if (m_counting)
        m_counted.back().byPlan = false;
    bool hit = false;
    // Counts only matching commands while armed. With Arm(2, fault, 0x0A) and the codes 00, 0A,
    // 0A, m_seen goes 0, 1, 2 and the third command is hit.
    if (m_armed && (m_opcode < 0 || cdb[0] == m_opcode))
        hit = ++m_seen == m_k;
    scsi_Fault_e fault = m_fault;
    Outcome* outcome = &m_outcome;
    if (hit)
    {
        // The fault fires once, and m_seen stays at its number for the outcome. A further fault
        // set for the same command is passed by, as m_all has moved on at the next one.
        m_armed = false;
    }
    else if (m_origin)
    {
        const auto more = std::find_if(m_more.begin(), m_more.end(),
                                       [&](const auto& a_m) { return a_m.first == m_all; });
        if (more != m_more.end())
        {
            hit = true;
            // Read before the erase, which invalidates the iterator. The pointer to the new
            // outcome stays good because nothing is added to the vector until the next command,
            // and m_x is held.
            fault = more->second;
            m_more.erase(more);
            m_moreOutcomes.emplace_back();
            outcome = &m_moreOutcomes.back();
        }
    }
    if (!hit)
        return m_model(a_req, a_reply);
    outcome->fired = true;
    // The first fault is numbered by its own count, which may be of one operation code; further
    // faults by the count of every command.
    outcome->command = outcome == &m_outcome ? m_seen : m_all;
    outcome->cdb = cdb;
    outcome->order = order;
    bool ran = false;
    const bool answered = Fire(fault, a_req, a_reply, ran);
    outcome->ran = ran;
    // Taken after Fire, so the text includes the movement of a partial run or a reset.
    outcome->after = m_where();
    // A reset aborts the whole task set; a lost session delivers nothing more of it; another
    // initiator's reservation holds for the rest of it too.
    const std::size_t behind = m_dev != nullptr ? m_dev->CommandsBehind() : 0;
    // The pending counts can be set rather than added to: a command gets this far only when all
    // three are 0.
    if (fault == flt_UA_RESET || fault == flt_UA_MEDIUM_CHANGED)
        m_abortLeft = behind;
    else if (fault == flt_RESERVATION_CONFLICT)
        m_conflictLeft = behind;
    else if (fault == flt_SESSION_LOST_RUN || fault == flt_SESSION_LOST_NOT_RUN)
        m_lostLeft = behind;
    return answered;
}

bool scsi_FaultPlan::Fire(scsi_Fault_e a_fault, const scsi_Request& a_req, scsi_Reply& a_reply,
                          bool& a_ran)
{
    // Makes the scripted reply; a_ran tells whether the model was given the command. The effect on
    // the model comes before the reply is written, since the model writes into the same reply.
    const std::uint8_t op = a_req.cdb[0];
    const std::uint32_t length = a_req.cdbLength >= 5 ? scsi_GetBE24(a_req.cdb + 2) : 0;
    const FaultRow* row = RowOf(a_fault);
    if (row != nullptr && row->key != 0xFF)
    {
        // Residues are of the whole transfer: nothing was done.
        SetCheck(a_reply, row->key, row->asc, row->ascq, row->flags, row->flags != 0 ? length : 0);
        a_reply.transferred = 0;
        return true;
    }
    if (row != nullptr && row->asc != 0)
    {
        a_reply.status = row->asc;
        return true;
    }
    const auto run = [&]
    {
        a_ran = true;
        return m_model(a_req, a_reply);
    };
    switch (a_fault)
    {
    case flt_EW_NO_SENSE:
    case flt_EW_RECOVERED:
    {
        // Only a success, or a check condition with key NO SENSE, turns into the early warning. A
        // real error of the model reaches the caller unchanged.
        const bool answered = run();
        if (answered && (a_reply.status == st_GOOD ||
                         (a_reply.status == st_CHECK_CONDITION && (a_reply.sense[2] & 0x0F) == 0)))
        {
            const std::uint32_t transferred = a_reply.transferred;
            SetCheck(a_reply, a_fault == flt_EW_NO_SENSE ? 0x00 : 0x01, 0x00, 0x02, 0x40);
            a_reply.transferred = transferred;
        }
        return answered;
    }
    case flt_EOM_RESIDUE_PART:
    {
        // The device took the first half: a shorter block, or fewer file marks.
        const std::uint32_t done = length / 2;
        // The caller's block is const, so the halved count goes into a copy. A WRITE(6) of 1001
        // bytes becomes 500, with residue 501. The block needs at least five bytes, as
        // scsi_FaultApplies demands.
        std::vector<std::uint8_t> cdb(a_req.cdb, a_req.cdb + a_req.cdbLength);
        scsi_PutBE24(&cdb[2], done);
        scsi_Request part = a_req;
        part.cdb = cdb.data();
        if (op == op_WRITE6)
            part.dataLength = std::min(part.dataLength, done);
        a_ran = true;
        scsi_Reply inner;
        m_model(part, inner);
        SetCheck(a_reply, 0x00, 0x00, 0x02, 0x40, length - done);
        a_reply.transferred = op == op_WRITE6 ? inner.transferred : 0;
        return true;
    }
    case flt_MEDIUM_ERROR:
        SetCheck(a_reply, 0x03, IsWriting(op) ? 0x0C : 0x11, 0x00);
        return true;
    case flt_UA_RESET:
        // The state of the model changes first, then the attention is reported. The command itself
        // is not given to the model, so a_ran stays false.
        m_reset();
        SetCheck(a_reply, 0x06, 0x29, 0x00);
        return true;
    case flt_UA_MEDIUM_CHANGED:
        m_change();
        SetCheck(a_reply, 0x06, 0x28, 0x00);
        return true;
    case flt_READ_FILEMARK:
    {
        // The model reads the block so that its tape moves past it; then the reply says that a
        // file mark was met and no data came.
        run();
        SetCheck(a_reply, 0x00, 0x00, 0x01, 0x80, length);
        a_reply.transferred = 0;
        return true;
    }
    case flt_READ_ILI:
    {
        run();
        // A READ of 1001 gives residue 500 and 501 bytes delivered, or fewer if the buffer is
        // smaller. The model has filled the buffer with the full block, so the part behind the
        // reported bytes is zeroed.
        const std::uint32_t residue = length / 2;
        const std::uint32_t got = std::min(a_req.dataLength, length - residue);
        if (a_req.dataLength > got)
            std::memset(a_req.data + got, 0, a_req.dataLength - got);
        SetCheck(a_reply, 0x00, 0x00, 0x00, 0x20, residue);
        a_reply.transferred = got;
        return true;
    }
    case flt_SESSION_LOST_RUN:
    case flt_SESSION_LOST_NOT_RUN:
        // Both cases look the same to the caller; only the model's state and the outcome tell
        // whether the command ran.
        if (a_fault == flt_SESSION_LOST_RUN)
            run();
        LoseTransport(a_reply, 1, "scripted session lost");
        m_nexusLost = true;
        Direct(m_model, {0x17, 0, 0, 0, 0, 0}); // RESERVE(6) ends with the session
        return true;
    case flt_REPLY_LOST:
    case flt_TIMEOUT:
        // Unlike a lost session this leaves m_nexusLost alone, so the next command is answered as
        // usual.
        run();
        LoseTransport(a_reply, a_fault == flt_TIMEOUT ? 3 : 7,
                      a_fault == flt_TIMEOUT ? "scripted time-out" : "scripted reply lost");
        return true;
    default: // the rows of s_rows, answered above
        break;
    }
    return m_model(a_req, a_reply);
}
