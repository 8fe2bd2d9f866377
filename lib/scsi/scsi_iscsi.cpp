// iSCSI transport through libiscsi, for devices named "iscsi://host[:port]/target/lun".

#include "scsi_be.h"
#include "scsi_transport.h"

#include "zyn_exception.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include <poll.h>
#include <unistd.h>

extern "C"
{
#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>
}

namespace
{

const char s_initiator[] = "iqn.2026-01.tlx.media:initiator";

// The device name without anything that may be a credential ("user%password@").
std::string Redacted(const std::string& a_url)
{
    const std::size_t at = a_url.find('@');
    if (at == std::string::npos)
        return a_url;
    const std::size_t start = a_url.find("://");
    return (start == std::string::npos || start > at ? std::string() : a_url.substr(0, start + 3)) +
           "***" + a_url.substr(at);
}

[[noreturn]] void BadURL(const std::string& a_url, const std::string& a_why)
{
    throw zyn_SysError(EINVAL, "Malformed iSCSI device name (" + a_why + ")", Redacted(a_url));
}

bool AllOf(const std::string& a_s, const char* a_extra)
{
    for (char c : a_s)
    {
        if (!std::isalnum(static_cast<unsigned char>(c)) && std::strchr(a_extra, c) == nullptr)
            return false;
    }
    return !a_s.empty();
}

} // namespace

scsi_ISCSIURL scsi_ParseISCSIURL(const std::string& a_url)
{
    static const std::string scheme = "iscsi://";
    if (a_url.compare(0, scheme.size(), scheme) != 0)
        BadURL(a_url, "scheme");
    if (a_url.size() > 1024)
        BadURL(a_url, "too long");
    scsi_ISCSIURL u;
    std::size_t pos = scheme.size();
    const std::size_t slash = a_url.find('/', pos);
    if (slash == std::string::npos)
        BadURL(a_url, "no target");
    std::string hostPort = a_url.substr(pos, slash - pos);
    // Credentials in a device name would end up in logs; they are not accepted.
    if (hostPort.find('@') != std::string::npos)
        BadURL(a_url, "credentials");
    std::string portText;
    if (!hostPort.empty() && hostPort[0] == '[')
    {
        const std::size_t close = hostPort.find(']');
        if (close == std::string::npos)
            BadURL(a_url, "host");
        u.host = hostPort.substr(0, close + 1);
        if (!AllOf(hostPort.substr(1, close - 1), ":."))
            BadURL(a_url, "host");
        if (close + 1 < hostPort.size())
        {
            if (hostPort[close + 1] != ':')
                BadURL(a_url, "host");
            portText = hostPort.substr(close + 2);
            if (portText.empty())
                BadURL(a_url, "port");
        }
    }
    else
    {
        const std::size_t colon = hostPort.find(':');
        u.host = hostPort.substr(0, colon);
        if (!AllOf(u.host, ".-"))
            BadURL(a_url, "host");
        if (colon != std::string::npos)
        {
            portText = hostPort.substr(colon + 1);
            if (portText.empty())
                BadURL(a_url, "port");
        }
    }
    if (!portText.empty())
    {
        if (portText.size() > 5 || !AllOf(portText, ""))
            BadURL(a_url, "port");
        for (char c : portText)
        {
            if (!std::isdigit(static_cast<unsigned char>(c)))
                BadURL(a_url, "port");
        }
        const unsigned long port = std::stoul(portText);
        if (port == 0 || port > 65535)
            BadURL(a_url, "port");
        u.port = std::uint16_t(port);
    }
    const std::size_t lunSlash = a_url.find('/', slash + 1);
    if (lunSlash == std::string::npos)
        BadURL(a_url, "no LUN");
    u.target = a_url.substr(slash + 1, lunSlash - slash - 1);
    if (!AllOf(u.target, ".:-_"))
        BadURL(a_url, "target");
    const std::string lun = a_url.substr(lunSlash + 1);
    if (lun.empty() || lun.size() > 5)
        BadURL(a_url, "LUN");
    for (char c : lun)
    {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            BadURL(a_url, "LUN");
    }
    u.lun = std::uint32_t(std::stoul(lun));
    if (u.lun > 16383)
        BadURL(a_url, "LUN");
    return u;
}

namespace
{

class ISCSITransport : public scsi_Transport
{
public:
    ISCSITransport(const std::string& a_url, const scsi_OpenMode&) : m_url(a_url)
    {
        const scsi_ISCSIURL u = scsi_ParseISCSIURL(a_url);
        m_lun = int(u.lun);
        m_address.port = u.port;
        m_address.lun = u.lun;
        m_ctx = iscsi_create_context(s_initiator);
        if (m_ctx == nullptr)
        {
            throw zyn_SysError(ENOMEM, "Cannot create iSCSI context", a_url);
        }
        const std::string portal = u.host + ":" + std::to_string(u.port);
        // A lost session is never logged in again behind the caller's back: libiscsi would send
        // the commands still out once more on the new session, where a tape's WRITEs would run
        // at a position nobody knows (a restarted target stands at the beginning of the tape).
        // They fail with the loss instead, and every command after it; a new open logs in anew.
        iscsi_set_noautoreconnect(m_ctx, 1);
        // A session of its own (ISID): a second session with the same initiator name and ISID
        // would take this one's place at the target (session reinstatement).
        static std::atomic<std::uint32_t> s_sessions{0};
        static const std::uint32_t s_seed = std::random_device{}();
        const std::uint32_t n = ++s_sessions;
        iscsi_set_isid_random(m_ctx, (s_seed ^ std::uint32_t(::getpid()) * 2654435761u) & 0xFFFFFF,
                              n & 0xFFFF);
        if (iscsi_set_targetname(m_ctx, u.target.c_str()) != 0 ||
            iscsi_set_session_type(m_ctx, ISCSI_SESSION_NORMAL) != 0 ||
            iscsi_set_header_digest(m_ctx, ISCSI_HEADER_DIGEST_NONE_CRC32C) != 0 ||
            iscsi_full_connect_sync(m_ctx, portal.c_str(), m_lun) != 0)
        {
            const std::string why = iscsi_get_error(m_ctx);
            iscsi_destroy_context(m_ctx);
            throw zyn_SysError(EIO, "Cannot connect to iSCSI target (" + why + ")", a_url);
        }
    }

    ~ISCSITransport() override
    {
        // A target that is gone gets no logout; one that does not answer is given up after the
        // logout time-out.
        if (!m_lost && iscsi_is_logged_in(m_ctx))
            Logout();
        iscsi_destroy_context(m_ctx);
    }

    // The logout, bounded by s_logoutMs: a target that does not answer it is left behind (the
    // context's end closes the connection).
    void Logout()
    {
        // The flag outlives the context: a logout given up is still called back at its end.
        auto callback = [](iscsi_context*, int, void*, void* a_private)
        { *static_cast<bool*>(a_private) = true; };
        if (iscsi_logout_async(m_ctx, callback, &m_loggedOut) != 0)
            return;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(s_logoutMs);
        while (!m_loggedOut && std::chrono::steady_clock::now() < deadline)
        {
            if (!Service(200))
                return;
        }
    }

    // One round of the context's events, waiting at most a_ms; false when the connection failed.
    bool Service(int a_ms)
    {
        pollfd pfd{};
        pfd.fd = iscsi_get_fd(m_ctx);
        pfd.events = short(iscsi_which_events(m_ctx));
        if (pfd.fd < 0)
            return false;
        const int n = ::poll(&pfd, 1, a_ms);
        if (n < 0 && errno != EINTR)
            return false;
        return iscsi_service(m_ctx, n > 0 ? pfd.revents : 0) >= 0;
    }

    // One command is a set of one: its task and its reply state stay in this frame until
    // libiscsi let go of them (the synchronous call would leave them to a lost session).
    void Send(const scsi_Request& a_req, scsi_Reply& a_reply) override
    {
        SendQueued(&a_req, &a_reply, 1);
    }

    bool CanQueue() const override { return true; }

    // All commands go out at once; their replies are taken as they come. The time-out is the
    // longest of the commands', for the whole set. A connection lost or a set not ended in time
    // cancels what is still out (the buffers are the caller's), and those replies fail.
    void SendQueued(const scsi_Request* a_reqs, scsi_Reply* a_replies, std::size_t a_n) override
    {
        if (a_n == 0)
            return;
        if (m_lost)
        {
            for (std::size_t i = 0; i < a_n; ++i)
                Lost(a_replies[i]);
            return;
        }
        struct Pending
        {
            scsi_task* task = nullptr;
            bool done = false;
            int status = 0;
        };
        std::vector<Pending> pending(a_n);
        std::vector<iscsi_data> outs(a_n);
        std::uint32_t timeoutMs = 0;
        auto callback = [](iscsi_context*, int a_status, void*, void* a_private)
        {
            Pending* p = static_cast<Pending*>(a_private);
            p->done = true;
            p->status = a_status;
        };
        for (std::size_t i = 0; i < a_n; ++i)
            timeoutMs = std::max(timeoutMs, a_reqs[i].timeoutMs);
        iscsi_set_timeout(m_ctx, int((timeoutMs + 999) / 1000));
        std::size_t sent = 0;
        std::string failure;
        for (; sent < a_n; ++sent)
        {
            const scsi_Request& r = a_reqs[sent];
            try
            {
                pending[sent].task = NewTask(r);
            }
            catch (const zyn_SysError&)
            {
                // Those sent are still taken in below; this one and those behind it fail.
                failure = "cannot create iSCSI task";
                break;
            }
            outs[sent].size = r.dataLength;
            outs[sent].data = r.data;
            iscsi_data* out = r.direction == dir_OUT && r.dataLength > 0 ? &outs[sent] : nullptr;
            if (iscsi_scsi_command_async(m_ctx, m_lun, pending[sent].task, callback, out,
                                         &pending[sent]) != 0)
            {
                failure = iscsi_get_error(m_ctx);
                scsi_free_scsi_task(pending[sent].task);
                pending[sent].task = nullptr;
                break;
            }
        }
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs + 1000);
        auto open = [&]
        {
            for (std::size_t i = 0; i < sent; ++i)
                if (!pending[i].done)
                    return true;
            return false;
        };
        while (open())
        {
            if (std::chrono::steady_clock::now() >= deadline)
            {
                failure = "time-out of queued commands";
                break;
            }
            pollfd pfd{};
            pfd.fd = iscsi_get_fd(m_ctx);
            pfd.events = short(iscsi_which_events(m_ctx));
            const int n = ::poll(&pfd, 1, 200);
            if (n < 0 && errno != EINTR)
            {
                failure = std::string("poll: ") + std::strerror(errno);
                break;
            }
            if (iscsi_service(m_ctx, n > 0 ? pfd.revents : 0) < 0)
            {
                failure = iscsi_get_error(m_ctx);
                break;
            }
        }
        if (!failure.empty() || !iscsi_is_logged_in(m_ctx))
        {
            m_lost = true;
            if (failure.empty())
                failure = "iSCSI session lost";
        }
        if (open())
        {
            // Nothing may land in the caller's buffers once this returns.
            iscsi_scsi_cancel_all_tasks(m_ctx);
        }
        for (std::size_t i = 0; i < a_n; ++i)
        {
            if (pending[i].task == nullptr)
            {
                scsi_NotSent(a_replies[i], "iSCSI command not sent: " + failure);
                continue;
            }
            const bool ok = pending[i].done && pending[i].status != SCSI_STATUS_CANCELLED &&
                            pending[i].status != SCSI_STATUS_ERROR &&
                            pending[i].status != SCSI_STATUS_TIMEOUT;
            // A command without reply may still run: nothing more goes on this session.
            if (!ok)
                m_lost = true;
            Finish(pending[i].task, ok, a_reqs[i], a_replies[i],
                   failure.empty() ? "cancelled" : failure);
        }
    }

    scsi_Address GetAddress() const override { return m_address; }

private:
    // After the session ended every command fails at once (true), as not sent.
    bool Lost(scsi_Reply& a_reply) const
    {
        if (!m_lost)
            return false;
        scsi_NotSent(a_reply, "iSCSI session lost; command not sent");
        return true;
    }

    scsi_task* NewTask(const scsi_Request& a_req)
    {
        const int dir = a_req.direction == dir_IN    ? SCSI_XFER_READ
                        : a_req.direction == dir_OUT ? SCSI_XFER_WRITE
                                                     : SCSI_XFER_NONE;
        scsi_task* task = scsi_create_task(a_req.cdbLength, const_cast<unsigned char*>(a_req.cdb),
                                           dir, int(a_req.dataLength));
        if (task == nullptr)
        {
            throw zyn_SysError(ENOMEM, "Cannot create iSCSI task", m_url);
        }
        if (dir == SCSI_XFER_READ &&
            scsi_task_add_data_in_buffer(task, int(a_req.dataLength), a_req.data) != 0)
        {
            scsi_free_scsi_task(task);
            throw zyn_SysError(ENOMEM, "Cannot add iSCSI data buffer", m_url);
        }
        return task;
    }

    // The reply of an ended task (a_delivered false: the command never reached a SCSI status);
    // frees the task.
    void Finish(scsi_task* a_task, bool a_delivered, const scsi_Request& a_req, scsi_Reply& a_reply,
                const std::string& a_why = std::string())
    {
        a_reply = scsi_Reply();
        if (!a_delivered || a_task->status < 0 || a_task->status > 0xFF)
        {
            a_reply.transportFailed = true;
            a_reply.hostStatus = a_task->status == SCSI_STATUS_TIMEOUT ? 3 : 1;
            a_reply.transportText = std::string("iSCSI command failed: ") +
                                    (a_why.empty() ? iscsi_get_error(m_ctx) : a_why.c_str());
            scsi_free_scsi_task(a_task);
            return;
        }
        a_reply.status = std::uint8_t(a_task->status);
        a_reply.transferred = a_req.dataLength;
        if (a_task->residual_status == SCSI_RESIDUAL_UNDERFLOW)
        {
            a_reply.transferred = a_task->residual >= a_req.dataLength
                                      ? 0
                                      : a_req.dataLength - std::uint32_t(a_task->residual);
        }
        if (a_req.direction != dir_IN && a_req.direction != dir_OUT)
        {
            a_reply.transferred = 0;
        }
        if (a_task->status == SCSI_STATUS_CHECK_CONDITION && a_task->datain.data != nullptr &&
            a_task->datain.size >= 2)
        {
            // The response carries the sense length followed by the sense bytes.
            std::size_t len = scsi_GetBE16(a_task->datain.data);
            len = std::min<std::size_t>(len, std::size_t(a_task->datain.size) - 2);
            len = std::min(len, sizeof(a_reply.sense));
            std::memcpy(a_reply.sense, a_task->datain.data + 2, len);
            a_reply.senseLength = std::uint32_t(len);
        }
        scsi_free_scsi_task(a_task);
    }

    static constexpr int s_logoutMs = 10000;

    std::string m_url;
    iscsi_context* m_ctx = nullptr;
    bool m_lost = false; // the session ended: nothing is sent on it any more
    bool m_loggedOut = false;
    int m_lun = 0;
    scsi_Address m_address;
};

} // namespace

std::unique_ptr<scsi_Transport> scsi_OpenISCSI(const std::string& a_url,
                                               const scsi_OpenMode& a_mode)
{
    return std::make_unique<ISCSITransport>(a_url, a_mode);
}
