// SG_IO transport for Linux SCSI generic devices (/dev/sgN).

#include "scsi_be.h"
#include "scsi_transport.h"

#include "zyn_exception.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Holds one descriptor that is opened in the constructor and closed in the destructor. CanQueue is
// not overridden, so the base answer, false, applies and commands go out one at a time.
class SGTransport : public scsi_Transport
{
public:
    SGTransport(const std::string& a_path, const scsi_OpenMode& a_mode) : m_path(a_path)
    {
        // Only a character device is opened: a path must never reach anything else.
        struct stat st;
        if (::stat(a_path.c_str(), &st) != 0)
        {
            throw zyn_SysError(errno, "Cannot open SCSI device", a_path);
        }
        if (!S_ISCHR(st.st_mode))
        {
            throw zyn_SysError(ENODEV, "Not a character device", a_path);
        }
        // O_NONBLOCK: a device another program holds with O_EXCL gives EBUSY at once.
        const int flags = (a_mode.readOnly ? O_RDONLY : O_RDWR) | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
        m_fd = ::open(a_path.c_str(), flags);
        if (m_fd < 0)
        {
            throw zyn_SysError(errno, "Cannot open SCSI device", a_path);
        }
        int version = 0;
        // The path could name another node between stat and open, so the type is checked again on
        // the descriptor itself. SG_IO with sg_io_hdr_t needs driver interface 3, hence the 30000
        // limit. The destructor does not run when a constructor throws, so the descriptor is
        // closed by hand here.
        if (::fstat(m_fd, &st) != 0 || !S_ISCHR(st.st_mode) ||
            ::ioctl(m_fd, SG_GET_VERSION_NUM, &version) != 0 || version < 30000)
        {
            ::close(m_fd);
            throw zyn_SysError(ENOTTY, "Not a SCSI generic device", a_path);
        }
        struct sg_scsi_id id;
        std::memset(&id, 0, sizeof(id));
        // The address is optional: when the ioctl fails, m_address stays all zero and the device
        // is still usable.
        if (::ioctl(m_fd, SG_GET_SCSI_ID, &id) == 0)
        {
            m_address.port = std::uint32_t(id.host_no);
            m_address.channel = std::uint32_t(id.channel);
            m_address.id = std::uint32_t(id.scsi_id);
            m_address.lun = std::uint32_t(id.lun);
        }
    }

    ~SGTransport() override { ::close(m_fd); }

    // Sets transportFailed on failure but does not clear it, so a_reply has to come in freshly
    // constructed.
    void Send(const scsi_Request& a_req, scsi_Reply& a_reply) override
    {
        sg_io_hdr_t h;
        std::memset(&h, 0, sizeof(h));
        h.interface_id = 'S';
        h.cmd_len = a_req.cdbLength;
        h.cmdp = const_cast<unsigned char*>(a_req.cdb);
        h.mx_sb_len = sizeof(a_reply.sense);
        h.sbp = a_reply.sense;
        h.dxfer_len = a_req.dataLength;
        h.dxferp = a_req.data;
        h.dxfer_direction = a_req.direction == dir_IN    ? SG_DXFER_FROM_DEV
                            : a_req.direction == dir_OUT ? SG_DXFER_TO_DEV
                                                         : SG_DXFER_NONE;
        h.timeout = a_req.timeoutMs;
        // A command that ends in a check condition still returns 0 here; its outcome is in the
        // status and sense fields of the header.
        if (::ioctl(m_fd, SG_IO, &h) != 0)
        {
            throw zyn_SysError(errno, "SG_IO failed", m_path);
        }
        a_reply.status = h.status;
        a_reply.hostStatus = std::uint8_t(h.host_status);
        a_reply.senseLength = h.sb_len_wr;
        // The residual is what was not moved: 4096 asked with 1024 left gives 3072. A negative
        // residual counts as 0, and one above the request gives 0 transferred, so the unsigned
        // subtraction cannot wrap.
        const int resid = h.resid < 0 ? 0 : h.resid;
        a_reply.transferred =
            std::uint32_t(resid) > a_req.dataLength ? 0 : a_req.dataLength - std::uint32_t(resid);
        // Only the low four bits carry the driver code. Linux reports 0x08 when sense data came
        // with the reply, which is an ordinary check condition and no transport failure.
        const unsigned driver = h.driver_status & 0x0F;
        if (h.host_status != 0 || (driver != 0 && driver != 0x08))
        {
            a_reply.transportFailed = true;
            a_reply.transportText = "host status " + scsi_Hex8(h.host_status) + ", driver status " +
                                    scsi_Hex8(h.driver_status);
        }
    }

    scsi_Address GetAddress() const override { return m_address; }

private:
    std::string m_path;
    int m_fd = -1;
    scsi_Address m_address;
};

} // namespace

std::unique_ptr<scsi_Transport> scsi_OpenSG(const std::string& a_path, const scsi_OpenMode& a_mode)
{
    return std::make_unique<SGTransport>(a_path, a_mode);
}
