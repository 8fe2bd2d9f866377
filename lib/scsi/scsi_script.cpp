/*
 * Answers SCSI commands from memory in place of a real device. A registry maps names to shared
 * devices, and each open gets its own transport that forwards requests to the device it looked up.
 * The device logs a command, then lets the first stage that applies answer it: reset state, rules,
 * write limit, custom handler, built-in defaults. One mutex guards the device's state and is
 * released around the handlers, while the session-lost flag belongs to the single open. Register a
 * device before opening it.
 */
#include "scsi_script.h"

#include "scsi_be.h"

#include "zyn_exception.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace
{

// Guards the name map only. Device state has its own mutex, and no code here holds both at once.
std::mutex s_regX;
// A function-local static exists from its first use, so registration also works during static
// initialization. Callers hold s_regX while they use the reference.
std::map<std::string, std::shared_ptr<scsi_ScriptedDevice>>& Devices()
{
    static std::map<std::string, std::shared_ptr<scsi_ScriptedDevice>> d;
    return d;
}

const char s_scheme[] = "script:";

// One object per open. Several opens of one name share the device with its rules and log, but each
// loses its session on its own.
class ScriptTransport : public scsi_Transport
{
public:
    explicit ScriptTransport(std::shared_ptr<scsi_ScriptedDevice> a_dev) : m_dev(std::move(a_dev))
    {
    }
    void Send(const scsi_Request& a_req, scsi_Reply& a_reply) override
    {
        // Tested before the device is asked, so a command on a lost session reaches neither the
        // command log nor the rule counters.
        if (Lost(a_reply))
            return;
        m_dev->Answer(a_req, a_reply);
        Seen(&a_reply, 1);
    }
    bool CanQueue() const override { return m_dev->IsQueuing(); }
    void SendQueued(const scsi_Request* a_reqs, scsi_Reply* a_replies, std::size_t a_n) override
    {
        if (m_lost)
        {
            // Each reply of the set must be marked, since the caller gets one result per command.
            for (std::size_t i = 0; i < a_n; ++i)
                Lost(a_replies[i]);
            return;
        }
        m_dev->AnswerSet(a_reqs, a_replies, a_n);
        Seen(a_replies, a_n);
    }
    scsi_Address GetAddress() const override
    {
        scsi_Address a;
        a.port = 9;
        a.channel = 0;
        a.id = 1;
        a.lun = 0;
        return a;
    }

private:
    // A device that loses sessions: once a command met a transport failure, nothing more goes
    // out on this open (true), as not sent.
    bool Lost(scsi_Reply& a_reply) const
    {
        if (!m_lost)
            return false;
        scsi_NotSent(a_reply, "scripted session lost; command not sent");
        return true;
    }
    void Seen(const scsi_Reply* a_replies, std::size_t a_n)
    {
        if (!m_dev->LosesSessions())
            return;
        // The flag only ever goes from false to true. A failure in the middle of a set does not
        // stop that set, which has already run whole; it blocks the next Send or SendQueued.
        for (std::size_t i = 0; i < a_n; ++i)
            m_lost = m_lost || a_replies[i].transportFailed;
    }

    std::shared_ptr<scsi_ScriptedDevice> m_dev;
    bool m_lost = false;
};

// The shared pointer is copied under the registry lock, so a concurrent Unregister cannot destroy
// the device while it is being opened. The open mode has no effect.
std::unique_ptr<scsi_Transport> OpenScripted(const std::string& a_id, const scsi_OpenMode&)
{
    std::shared_ptr<scsi_ScriptedDevice> dev;
    {
        std::lock_guard<std::mutex> lock(s_regX);
        // sizeof counts the terminating zero, so 7 characters are cut: "script:disk0" looks up
        // "disk0".
        auto it = Devices().find(a_id.substr(sizeof(s_scheme) - 1));
        if (it != Devices().end())
            dev = it->second;
    }
    if (!dev)
    {
        throw zyn_SysError(ENOENT, "No scripted SCSI device", a_id);
    }
    if (dev->GetOpenError() != 0)
    {
        throw zyn_SysError(dev->GetOpenError(), "Cannot open SCSI device", a_id);
    }
    return std::make_unique<ScriptTransport>(dev);
}

bool IsWrite(std::uint8_t a_op)
{
    return a_op == 0x0A || a_op == 0x2A || a_op == 0xAA || a_op == 0x8A;
}

// Fills a fixed-width field: longer text is cut, shorter text is padded with blanks, so "TLX" in 8
// bytes gets five blanks. The buffer must already reach a_off + a_len.
void PutText(std::vector<std::uint8_t>& a_buf, std::size_t a_off, std::size_t a_len,
             const std::string& a_s)
{
    for (std::size_t i = 0; i < a_len; ++i)
        a_buf[a_off + i] = i < a_s.size() ? std::uint8_t(a_s[i]) : ' ';
}

} // namespace

scsi_ScriptedDevice::scsi_ScriptedDevice()
{
    SetInquiry(dt_DISK, "TLX", "SCRIPTED", "0001");
}

void scsi_ScriptedDevice::SetQueuing(bool a_on)
{
    std::lock_guard<std::mutex> lock(m_x);
    m_queuing = a_on;
}

void scsi_ScriptedDevice::SetLosesSessions(bool a_on)
{
    std::lock_guard<std::mutex> lock(m_x);
    m_losesSessions = a_on;
}

bool scsi_ScriptedDevice::LosesSessions() const
{
    std::lock_guard<std::mutex> lock(m_x);
    return m_losesSessions;
}

bool scsi_ScriptedDevice::IsQueuing() const
{
    std::lock_guard<std::mutex> lock(m_x);
    return m_queuing;
}

// m_rules and m_seen are parallel: entry i of one counts for entry i of the other, so both must
// grow together. Rules are tried in the order added, so an earlier one hides a later one for the
// same command until it is used up.
void scsi_ScriptedDevice::Add(const Rule& a_rule)
{
    std::lock_guard<std::mutex> lock(m_x);
    m_rules.push_back(a_rule);
    m_seen.push_back(0);
}

void scsi_ScriptedDevice::Reply(const std::vector<std::uint8_t>& a_match,
                                const std::vector<std::uint8_t>& a_data)
{
    // Skip and times keep their defaults, so the rule applies from the first match and never runs
    // out.
    Rule r;
    r.match = a_match;
    r.data = a_data;
    Add(r);
}

void scsi_ScriptedDevice::Fail(const std::vector<std::uint8_t>& a_match, std::uint8_t a_key,
                               std::uint8_t a_asc, std::uint8_t a_ascq, unsigned a_skip,
                               int a_times, std::uint8_t a_flags)
{
    Rule r;
    r.match = a_match;
    r.status = st_CHECK_CONDITION;
    r.sense = Sense(a_key, a_asc, a_ascq, a_flags);
    // With a_skip 2 and a_times 1, the first two matches pass on to later rules, the third fails,
    // and the fourth passes on again.
    r.skip = a_skip;
    r.times = a_times;
    Add(r);
}

void scsi_ScriptedDevice::SetHandler(Handler a_handler)
{
    std::lock_guard<std::mutex> lock(m_x);
    m_handler = std::move(a_handler);
}

void scsi_ScriptedDevice::SetResetHandler(ResetHandler a_handler)
{
    std::lock_guard<std::mutex> lock(m_x);
    m_resetHandler = std::move(a_handler);
}

void scsi_ScriptedDevice::ResetAt(const std::vector<std::uint8_t>& a_match, unsigned a_skip,
                                  ResetKind_e a_kind)
{
    std::lock_guard<std::mutex> lock(m_x);
    m_resets.push_back(ResetCue{a_match, a_skip, a_kind});
}

void scsi_ScriptedDevice::Reset(ResetKind_e a_kind)
{
    ResetHandler handler;
    {
        // The handler is copied and then called without the lock, because it may call back into
        // the device and m_x is not recursive. A second reset before the next command replaces the
        // pending attention.
        std::lock_guard<std::mutex> lock(m_x);
        m_attention = a_kind;
        handler = m_resetHandler;
    }
    if (handler)
        handler(a_kind);
}

// Runs with m_x held by Answer. The order matters: a new reset comes first, then the abort of the
// current set, and the unit attention last, so it waits until the aborted set is over. a_reset is
// written only when a cue fires.
bool scsi_ScriptedDevice::ResetCondition(const scsi_Request& a_req, scsi_Reply& a_reply,
                                         int& a_reset)
{
    for (auto it = m_resets.begin(); it != m_resets.end(); ++it)
    {
        // The counter moves only when the prefix matches, since the tests before it short-circuit.
        // With skip 2, the matches seen at 0 and 1 pass and the third one fires. Commands that end
        // up aborted are counted too.
        if (it->match.size() > a_req.cdbLength ||
            !std::equal(it->match.begin(), it->match.end(), a_req.cdb) || it->seen++ < it->skip)
            continue;
        m_attention = it->kind;
        // Only a queued set has commands behind this one to abort; a command sent alone ends by
        // itself.
        m_aborting = m_inSet;
        // Copied first, because erase invalidates the iterator. Erasing makes each cue fire once.
        const ResetKind_e kind = it->kind;
        m_resets.erase(it);
        a_reply.status = st_TASK_ABORTED;
        a_reset = kind;
        return true;
    }
    if (m_aborting)
    {
        a_reply.status = st_TASK_ABORTED;
        return true;
    }
    // INQUIRY (0x12) is let through and leaves the attention pending for the next other command.
    if (m_attention >= 0 && a_req.cdb[0] != 0x12)
    {
        const std::vector<std::uint8_t> s =
            Sense(0x06, 0x29, m_attention == rk_POWER_ON ? 0x01 : 0x02);
        a_reply.status = st_CHECK_CONDITION;
        std::memcpy(a_reply.sense, s.data(), s.size());
        a_reply.senseLength = std::uint32_t(s.size());
        // Cleared once reported, so a retry of the same command is run.
        m_attention = -1;
        return true;
    }
    return false;
}

// Answer locks m_x itself, so the lock is taken only in short blocks between the commands, never
// across the loop.
void scsi_ScriptedDevice::AnswerSet(const scsi_Request* a_reqs, scsi_Reply* a_replies,
                                    std::size_t a_n)
{
    {
        std::lock_guard<std::mutex> lock(m_x);
        m_inSet = true;
    }
    for (std::size_t i = 0; i < a_n; ++i)
    {
        {
            std::lock_guard<std::mutex> lock(m_x);
            // For a set of three this gives 2, 1 and 0. A handler can read it through
            // CommandsBehind.
            m_behind = a_n - 1 - i;
        }
        // Answer sets only the fields its result needs, so whatever the caller left in the reply
        // must be dropped first.
        a_replies[i] = scsi_Reply();
        Answer(a_reqs[i], a_replies[i]);
    }
    std::lock_guard<std::mutex> lock(m_x);
    m_inSet = false;
    // The abort ends with the set, but m_attention stays, so the first command after it gets the
    // unit attention.
    m_aborting = false;
    m_behind = 0;
}

std::size_t scsi_ScriptedDevice::CommandsBehind() const
{
    std::lock_guard<std::mutex> lock(m_x);
    return m_behind;
}

void scsi_ScriptedDevice::SetInquiry(int a_type, const std::string& a_vendor,
                                     const std::string& a_product, const std::string& a_revision,
                                     const std::string& a_serial,
                                     const std::vector<std::uint8_t>& a_vpdPages)
{
    std::lock_guard<std::mutex> lock(m_x);
    m_inquiry.assign(36, 0);
    m_inquiry[0] = std::uint8_t(a_type & 0x1F);
    m_inquiry[2] = 0x05;
    m_inquiry[3] = 0x02;
    // The additional length counts the bytes after byte 4: 36 - 5 = 31.
    m_inquiry[4] = 31;
    PutText(m_inquiry, 8, 8, a_vendor);
    PutText(m_inquiry, 16, 16, a_product);
    PutText(m_inquiry, 32, 4, a_revision);
    m_serial = a_serial;
    // The page list starts with page 0x00 and holds no duplicates. With a serial number, {0x83,
    // 0x80} gives 00, 80, 83. Defaults has data only for 0x00 and 0x80, so other listed pages need
    // a rule or a handler.
    m_vpdPages = {0x00};
    if (!a_serial.empty())
        m_vpdPages.push_back(0x80);
    for (std::uint8_t p : a_vpdPages)
    {
        if (std::find(m_vpdPages.begin(), m_vpdPages.end(), p) == m_vpdPages.end())
            m_vpdPages.push_back(p);
    }
}

void scsi_ScriptedDevice::SetWriteLimit(std::uint64_t a_bytes)
{
    std::lock_guard<std::mutex> lock(m_x);
    m_writeLimit = a_bytes;
    // Counting starts afresh, so the new limit applies to writes from now on.
    m_written = 0;
}

void scsi_ScriptedDevice::SetOpenError(int a_errno)
{
    std::lock_guard<std::mutex> lock(m_x);
    m_openError = a_errno;
}

int scsi_ScriptedDevice::GetOpenError() const
{
    std::lock_guard<std::mutex> lock(m_x);
    return m_openError;
}

std::vector<std::vector<std::uint8_t>> scsi_ScriptedDevice::GetCommands() const
{
    std::lock_guard<std::mutex> lock(m_x);
    return m_commands;
}

std::vector<std::vector<std::uint8_t>> scsi_ScriptedDevice::GetDataOut() const
{
    std::lock_guard<std::mutex> lock(m_x);
    return m_dataOut;
}

// Only the logs are emptied; rule counters, pending resets and the count of written bytes go on.
void scsi_ScriptedDevice::ClearLog()
{
    std::lock_guard<std::mutex> lock(m_x);
    m_commands.clear();
    m_dataOut.clear();
}

std::vector<std::uint8_t> scsi_ScriptedDevice::Sense(std::uint8_t a_key, std::uint8_t a_asc,
                                                     std::uint8_t a_ascq, std::uint8_t a_flags,
                                                     std::uint32_t a_info)
{
    std::vector<std::uint8_t> s(18, 0);
    // The top bit marks the information field as valid, so it is set only for a nonzero a_info.
    s[0] = a_info != 0 ? 0xF0 : 0x70;
    // Flags and key share the byte: flag 0x40 with key 0x0D gives 0x4D.
    s[2] = std::uint8_t((a_flags & 0xE0) | (a_key & 0x0F));
    scsi_PutBE32(&s[3], a_info);
    // The additional length counts the bytes after byte 7: 18 - 8 = 10.
    s[7] = 10;
    s[12] = a_asc;
    s[13] = a_ascq;
    return s;
}

// A name already in use is given the new device; transports opened earlier keep the old one. The
// map entry is made before the scheme is registered, so an open that gets this far finds the
// device.
void scsi_ScriptedDevice::Register(const std::string& a_name,
                                   std::shared_ptr<scsi_ScriptedDevice> a_dev)
{
    {
        std::lock_guard<std::mutex> lock(s_regX);
        Devices()[a_name] = std::move(a_dev);
    }
    scsi_RegisterScheme(s_scheme, OpenScripted);
}

void scsi_ScriptedDevice::Unregister(const std::string& a_name)
{
    // Open transports hold their own shared pointer and go on working; only new opens fail.
    std::lock_guard<std::mutex> lock(s_regX);
    Devices().erase(a_name);
}

void scsi_ScriptedDevice::Answer(const scsi_Request& a_req, scsi_Reply& a_reply)
{
    Handler handler;
    {
        std::unique_lock<std::mutex> lock(m_x);
        // Logged before anything can answer, so aborted and failed commands appear in the log as
        // well.
        m_commands.emplace_back(a_req.cdb, a_req.cdb + a_req.cdbLength);
        if (a_req.direction == dir_OUT)
        {
            // Only data-out commands add an entry, so indexes here do not line up with those of
            // m_commands.
            m_dataOut.emplace_back(a_req.data, a_req.data + a_req.dataLength);
        }
        int reset = -1;
        if (ResetCondition(a_req, a_reply, reset))
        {
            // Copied while still locked, since SetResetHandler may replace the member once the
            // lock is gone.
            const ResetHandler notify = m_resetHandler;
            lock.unlock();
            // The model keeps its own lock; it hears the reset outside the device's.
            if (reset >= 0 && notify)
                notify(ResetKind_e(reset));
            return;
        }
        for (std::size_t i = 0; i < m_rules.size(); ++i)
        {
            Rule& r = m_rules[i];
            // A prefix longer than the command never matches, and an empty one matches every
            // command.
            if (r.match.size() > a_req.cdbLength ||
                !std::equal(r.match.begin(), r.match.end(), a_req.cdb))
                continue;
            // A used-up rule is passed over so that later rules and the defaults get their turn. A
            // negative count is never decremented and so never ends.
            if (r.times == 0)
                continue;
            if (m_seen[i]++ < r.skip)
                continue;
            if (r.times > 0)
                --r.times;
            if (r.transportFail)
            {
                a_reply.transportFailed = true;
                a_reply.hostStatus = r.hostStatus;
                a_reply.transportText = "scripted transport failure";
                // Status and sense stay as they were, because no answer came from the target.
                return;
            }
            a_reply.status = r.status;
            if (!r.sense.empty())
            {
                a_reply.senseLength =
                    std::uint32_t(std::min(r.sense.size(), sizeof(a_reply.sense)));
                std::memcpy(a_reply.sense, r.sense.data(), a_reply.senseLength);
            }
            if (a_req.direction == dir_IN)
            {
                // The reply is cut to the caller's buffer: 36 bytes of data for a 5-byte request
                // transfer 5. Data is copied whatever the status, so a rule can return both data
                // and sense.
                const std::size_t n = std::min<std::size_t>(r.data.size(), a_req.dataLength);
                if (n != 0)
                    std::memcpy(a_req.data, r.data.data(), n);
                a_reply.transferred = std::uint32_t(n);
            }
            else if (a_req.direction == dir_OUT)
            {
                // The default UINT32_MAX makes this the full length. Writes answered by a rule
                // return here and do not count toward the write limit.
                a_reply.transferred = std::min(r.transferred, a_req.dataLength);
            }
            return;
        }
        if (IsWrite(a_req.cdb[0]) && a_req.direction == dir_OUT)
        {
            // A write that reaches the limit exactly still fits: with 1024 bytes allowed, two
            // writes of 512 pass and a third fails. A refused write is not counted, so a smaller
            // one may still fit.
            if (m_written + a_req.dataLength > m_writeLimit)
            {
                a_reply.status = st_CHECK_CONDITION;
                const std::vector<std::uint8_t> s = Sense(0x0D, 0x00, 0x02, 0x40);
                std::memcpy(a_reply.sense, s.data(), s.size());
                a_reply.senseLength = std::uint32_t(s.size());
                return;
            }
            m_written += a_req.dataLength;
        }
        // Copied under the lock and called without it, so the handler may use the device's own
        // methods, which lock m_x.
        handler = m_handler;
    }
    if (handler && handler(a_req, a_reply))
    {
        return;
    }
    // Locked again because Defaults reads the inquiry data, page list and serial number.
    std::lock_guard<std::mutex> lock(m_x);
    Defaults(a_req, a_reply);
}

bool scsi_ScriptedDevice::Defaults(const scsi_Request& a_req, scsi_Reply& a_reply)
{
    std::vector<std::uint8_t> data;
    if (a_req.cdb[0] == 0x12)
    {
        // With the low bit of byte 1 clear, the standard inquiry data is wanted; otherwise byte 2
        // selects a vital product data page.
        if ((a_req.cdb[1] & 0x01) == 0)
        {
            data = m_inquiry;
        }
        else if (a_req.cdb[2] == 0x00)
        {
            // A 4-byte header with the page count in its last byte, then the page codes: three
            // pages make 7 bytes.
            data = {m_inquiry[0], 0x00, 0x00, std::uint8_t(m_vpdPages.size())};
            data.insert(data.end(), m_vpdPages.begin(), m_vpdPages.end());
        }
        else if (a_req.cdb[2] == 0x80 && !m_serial.empty())
        {
            data = {m_inquiry[0], 0x80, 0x00, std::uint8_t(m_serial.size())};
            data.insert(data.end(), m_serial.begin(), m_serial.end());
        }
        else
        {
            // Any other page is refused as an illegal request with an invalid field in the command
            // block.
            a_reply.status = st_CHECK_CONDITION;
            const std::vector<std::uint8_t> s = Sense(0x05, 0x24, 0x00);
            std::memcpy(a_reply.sense, s.data(), s.size());
            a_reply.senseLength = std::uint32_t(s.size());
            return true;
        }
    }
    // Every other command succeeds. A data-in command without data here reports 0 bytes
    // transferred and leaves the caller's buffer untouched.
    a_reply.status = st_GOOD;
    if (a_req.direction == dir_IN)
    {
        const std::size_t n = std::min<std::size_t>(data.size(), a_req.dataLength);
        if (n != 0)
            std::memcpy(a_req.data, data.data(), n);
        a_reply.transferred = std::uint32_t(n);
    }
    else if (a_req.direction == dir_OUT)
    {
        a_reply.transferred = a_req.dataLength;
    }
    return true;
}
