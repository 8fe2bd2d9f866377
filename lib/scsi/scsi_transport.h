#pragma once
// The transport under scsi_IO: sends one command block and returns status, data and sense.

#include "scsi_types.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct scsi_Request
{
    const std::uint8_t* cdb = nullptr;
    std::uint8_t cdbLength = 0;
    scsi_Direction_e direction = dir_NONE;
    std::uint8_t* data = nullptr;
    std::uint32_t dataLength = 0;
    std::uint32_t timeoutMs = 0;
};

struct scsi_Reply
{
    std::uint8_t status = 0; // SCSI status byte
    std::uint8_t sense[252] = {};
    std::uint32_t senseLength = 0;
    std::uint32_t transferred = 0; // bytes moved in the data phase
    bool transportFailed = false;  // no SCSI status: host, link or session failure
    // Host status of the command (Linux host codes): SG_IO's host_status; iSCSI 0 delivered,
    // 1 no connection, 3 time-out.
    std::uint8_t hostStatus = 0;
    std::string transportText;
};

// a_reply as of a command that never went out (no connection, host status 1).
inline void scsi_NotSent(scsi_Reply& a_reply, const std::string& a_text)
{
    a_reply = scsi_Reply();
    a_reply.transportFailed = true;
    a_reply.hostStatus = 1;
    a_reply.transportText = a_text;
}

// SCSI status bytes.
constexpr std::uint8_t st_GOOD = 0x00;
constexpr std::uint8_t st_CHECK_CONDITION = 0x02;
constexpr std::uint8_t st_CONDITION_MET = 0x04;
constexpr std::uint8_t st_BUSY = 0x08;
constexpr std::uint8_t st_RESERVATION_CONFLICT = 0x18;
constexpr std::uint8_t st_TASK_SET_FULL = 0x28;
constexpr std::uint8_t st_TASK_ABORTED = 0x40;

struct scsi_Address
{
    std::uint32_t port = 0;
    std::uint32_t channel = 0;
    std::uint32_t id = 0;
    std::uint32_t lun = 0;
};

class scsi_Transport
{
public:
    virtual ~scsi_Transport();
    // Fills a_reply; raises zyn_SysError when the system call itself fails.
    virtual void Send(const scsi_Request& a_req, scsi_Reply& a_reply) = 0;
    // True when SendQueued hands the device several commands at once.
    virtual bool CanQueue() const { return false; }
    // Sends a_n commands and fills their replies, in order. A queuing transport gives the device
    // all of them at once, so the device runs those behind a failed one as well; this one sends
    // them one after another, as many as a_n. Raises like Send.
    virtual void SendQueued(const scsi_Request* a_reqs, scsi_Reply* a_replies, std::size_t a_n);
    virtual scsi_Address GetAddress() const = 0;
};

struct scsi_OpenMode
{
    bool readOnly = false;
    bool oneCommand = false;
};

// Makes the transport for a device identifier; raises zyn_SysError on failure.
using scsi_TransportFactory = std::function<std::unique_ptr<scsi_Transport>(
    const std::string& a_deviceID, const scsi_OpenMode& a_mode)>;

// Device identifiers beginning with a_prefix are opened by a_factory (the scripted transport
// registers "script:"). An empty factory removes the scheme.
void scsi_RegisterScheme(const std::string& a_prefix, scsi_TransportFactory a_factory);

// Built-in transports.
std::unique_ptr<scsi_Transport> scsi_OpenSG(const std::string& a_path, const scsi_OpenMode& a_mode);
std::unique_ptr<scsi_Transport> scsi_OpenISCSI(const std::string& a_url,
                                               const scsi_OpenMode& a_mode);

// Parsed "iscsi://host[:port]/target/lun"; raises zyn_SysError(EINVAL) when malformed.
struct scsi_ISCSIURL
{
    std::string host;
    std::uint16_t port = 3260;
    std::string target;
    std::uint32_t lun = 0;
};
scsi_ISCSIURL scsi_ParseISCSIURL(const std::string& a_url);
