#pragma once
// Scripted SCSI device for unit tests: answers command blocks from a table of rules, with data
// or sense, and fails on cue. Register a device under a name and open "script:<name>".

#include "scsi_transport.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class scsi_ScriptedDevice
{
public:
    struct Rule
    {
        std::vector<std::uint8_t> match; // CDB prefix; byte 0 is the operation code
        std::uint8_t status = st_GOOD;
        std::vector<std::uint8_t> data;         // data-in reply (cut to the allocation length)
        std::vector<std::uint8_t> sense;        // sense bytes for a check condition
        std::uint32_t transferred = UINT32_MAX; // data-out bytes taken; all when UINT32_MAX
        unsigned skip = 0; // matching commands let through before the rule applies
        int times = -1;    // how often it applies; -1 always
        bool transportFail = false;
        std::uint8_t hostStatus = 0; // with transportFail: the host status reported
    };
    // Answers a command the rules do not cover; returns false to fall back to the defaults.
    using Handler = std::function<bool(const scsi_Request&, scsi_Reply&)>;
    // Resets of the target: a power cycle (the unit attention 29/01) or a bus reset (29/02).
    enum ResetKind_e
    {
        rk_POWER_ON,
        rk_BUS_RESET
    };
    // Told of every reset, before the next command (a device model changes its state there).
    using ResetHandler = std::function<void(ResetKind_e)>;

    scsi_ScriptedDevice();

    void Add(const Rule& a_rule);
    // Data-in reply for every command with this prefix.
    void Reply(const std::vector<std::uint8_t>& a_match, const std::vector<std::uint8_t>& a_data);
    // Check condition with fixed-format sense, after a_skip matching commands, a_times times.
    void Fail(const std::vector<std::uint8_t>& a_match, std::uint8_t a_key, std::uint8_t a_asc,
              std::uint8_t a_ascq, unsigned a_skip = 0, int a_times = 1, std::uint8_t a_flags = 0);
    void SetHandler(Handler a_handler);
    void SetResetHandler(ResetHandler a_handler);
    // A reset of the target as a target has it: the task set is aborted, so the command it meets
    // and those sent with it in the same set behind it end with TASK ABORTED and are not run; the
    // reset handler hears it; the next command then gets the unit attention and is not run
    // either (INQUIRY excepted). ResetAt: in front of the (a_skip + 1)-th command matching
    // a_match. Reset: now, between two commands (nothing is aborted).
    void ResetAt(const std::vector<std::uint8_t>& a_match, unsigned a_skip, ResetKind_e a_kind);
    void Reset(ResetKind_e a_kind);
    void SetInquiry(int a_type, const std::string& a_vendor, const std::string& a_product,
                    const std::string& a_revision, const std::string& a_serial = "",
                    const std::vector<std::uint8_t>& a_vpdPages = {});
    // Writes (WRITE 6/10/12/16) past a_bytes in total fail with VOLUME OVERFLOW and EOM.
    void SetWriteLimit(std::uint64_t a_bytes);
    // Opening fails with this system error number (0: opens).
    void SetOpenError(int a_errno);
    // Takes several commands at once (as an iSCSI target does): each set is run whole, in order,
    // also the commands behind one that failed.
    void SetQueuing(bool a_on);
    bool IsQueuing() const;
    // A transport failure (a lost session, a reply lost, a time-out) ends the session of the
    // open it met, as on iSCSI: every later command of that open fails at once as not sent
    // (host status 1) until the device is opened again. Off: later commands reach the device,
    // as over SG_IO.
    void SetLosesSessions(bool a_on);
    bool LosesSessions() const;

    std::vector<std::vector<std::uint8_t>> GetCommands() const;
    std::vector<std::vector<std::uint8_t>> GetDataOut() const;
    void ClearLog();
    int GetOpenError() const;

    // 18-byte fixed-format sense; a_flags goes to the upper bits of byte 2 (0x80 FILEMARK,
    // 0x40 EOM, 0x20 ILI).
    static std::vector<std::uint8_t> Sense(std::uint8_t a_key, std::uint8_t a_asc,
                                           std::uint8_t a_ascq, std::uint8_t a_flags = 0,
                                           std::uint32_t a_info = 0);

    static void Register(const std::string& a_name, std::shared_ptr<scsi_ScriptedDevice> a_dev);
    static void Unregister(const std::string& a_name);

    void Answer(const scsi_Request& a_req, scsi_Reply& a_reply);
    // A set of commands the transport hands over at once, answered in order.
    void AnswerSet(const scsi_Request* a_reqs, scsi_Reply* a_replies, std::size_t a_n);
    // While a set is answered: how many of its commands follow the one being answered.
    std::size_t CommandsBehind() const;

private:
    bool Defaults(const scsi_Request& a_req, scsi_Reply& a_reply);
    // The pending reset or unit attention for this command; true when it answered it (a_reset:
    // the kind of a reset it met, to be told to the reset handler).
    bool ResetCondition(const scsi_Request& a_req, scsi_Reply& a_reply, int& a_reset);
    struct ResetCue
    {
        std::vector<std::uint8_t> match;
        unsigned skip;
        ResetKind_e kind;
        unsigned seen = 0;
    };

    mutable std::mutex m_x;
    std::vector<Rule> m_rules;
    std::vector<unsigned> m_seen;
    Handler m_handler;
    std::vector<std::uint8_t> m_inquiry;
    std::vector<std::uint8_t> m_vpdPages;
    std::string m_serial;
    std::uint64_t m_writeLimit = UINT64_MAX;
    std::uint64_t m_written = 0;
    int m_openError = 0;
    bool m_queuing = false;
    bool m_losesSessions = false;
    ResetHandler m_resetHandler;
    std::vector<ResetCue> m_resets;
    bool m_inSet = false;
    bool m_aborting = false; // the rest of the current set is aborted
    std::size_t m_behind = 0;
    int m_attention = -1; // pending unit attention: its ResetKind_e
    std::vector<std::vector<std::uint8_t>> m_commands;
    std::vector<std::vector<std::uint8_t>> m_dataOut;
};
