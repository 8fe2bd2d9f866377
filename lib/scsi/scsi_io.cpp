/*
 * Opens a SCSI device through a transport chosen by its identifier, runs commands on it and turns
 * replies into results or exceptions. A command goes from Execute through MakeRequest to the
 * transport and back into Conclude, which maps status and sense, completes the command and lets
 * CountTape follow the tape's position; ExecuteQueued does the same for a set. Reserve guards the
 * device with a host lock and a reservation, and Close gives both back before it drops the
 * transport. Session state is shared under m_x, which has to be recursive, since OpenMode calls
 * Close and Close calls Release with the lock held.
 */
#include "scsi_io.h"

#include "scsi_be.h"
#include "scsi_sense.h"

#include "cmn_global.h"
#include "cmn_lifelock.h"
#include "log.h"
#include "zyn_exception.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

// ---- transport schemes

scsi_Transport::~scsi_Transport() = default;

namespace
{

// BUSY and TASK SET FULL: the device took no command; it is asked again after a pause.
bool IsBusy(const scsi_Reply& a_rep)
{
    // The status byte means something only when the transport delivered a reply, so that is tested
    // first.
    return !a_rep.transportFailed && (a_rep.status == st_BUSY || a_rep.status == st_TASK_SET_FULL);
}

} // namespace

void scsi_Transport::SendQueued(const scsi_Request* a_reqs, scsi_Reply* a_replies, std::size_t a_n)
{
    // The fallback for transports without a queue. It goes on after a failed command, just as a
    // queued set does, and ExecuteQueued counts on that when it judges the position.
    for (std::size_t i = 0; i < a_n; ++i)
        Send(a_reqs[i], a_replies[i]);
}

namespace
{

std::mutex s_schemeX;
std::map<std::string, scsi_TransportFactory>& Schemes()
{
    // Built at the first call, so a scheme can be registered from the initialisation of a static
    // object elsewhere. Every use takes s_schemeX first.
    static std::map<std::string, scsi_TransportFactory> s;
    return s;
}

std::string Upper(std::string a_s)
{
    // The cast is needed: std::toupper is undefined for negative values, which a plain char can
    // have above 0x7F.
    for (char& c : a_s)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return a_s;
}

std::string CDBText(const cdb_Command& a_cdb)
{
    std::ostringstream s;
    for (unsigned i = 0; i < a_cdb.GetCDBLength(); ++i)
    {
        // Drops the two-character prefix of each byte, which leaves pairs of digits with blanks
        // between them.
        s << (i ? " " : "") << scsi_Hex8(a_cdb.GetCDB()[i]).substr(2);
    }
    return s.str();
}

void Pause(unsigned a_ms)
{
    if (a_ms != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(a_ms));
}

} // namespace

void scsi_RegisterScheme(const std::string& a_prefix, scsi_TransportFactory a_factory)
{
    // An empty factory takes the scheme out again; registering a prefix a second time replaces its
    // factory.
    std::lock_guard<std::mutex> lock(s_schemeX);
    if (a_factory)
    {
        Schemes()[a_prefix] = std::move(a_factory);
    }
    else
    {
        Schemes().erase(a_prefix);
    }
}

// ---- family table

scsi_DeviceFamily_e scsi_FamilyOf(int a_type, const std::string& a_vendor,
                                  const std::string& a_product)
{
    // Names are compared in capitals, so the drive's own spelling does not matter. The order of
    // the tests counts: the device type decides first, then the narrower name tests, and the first
    // match wins.
    const std::string vendor = Upper(a_vendor);
    const std::string product = Upper(a_product);
    if (a_type == dt_ROM)
    {
        return df_DRV_BD;
    }
    if (a_type != dt_DISK && a_type != dt_MOD)
    {
        return df_UNKNOWN;
    }
    if (vendor == "SONY" &&
        (product.rfind("ODS-", 0) == 0 || product.find("ODA") != std::string::npos))
    {
        return df_DRV_ODA;
    }
    if (vendor == "SONY" && product.rfind("SMO-", 0) == 0)
    {
        return df_DRV_MO_SMO;
    }
    if (product.find("UDO") != std::string::npos || vendor == "PLASMON")
    {
        return df_DRV_UDO;
    }
    // An optical memory type without a known name is still a magneto-optical drive, while a plain
    // disk type could be any disk and stays unknown.
    return a_type == dt_MOD ? df_DRV_MO : df_UNKNOWN;
}

// ---- scsi_IO

scsi_IO::scsi_IO(const std::string& a_deviceID, bool a_identify, bool a_dumpCommands)
    : m_deviceID(a_deviceID), m_identify(a_identify), m_dump(a_dumpCommands)
{
    // Nothing is opened here; until OpenMode has made a transport, MakeRequest refuses commands.
    m_sense.Clear();
}

scsi_IO::~scsi_IO()
{
    // Close may still send commands here, as it gives back a reservation that is held.
    try
    {
        Close();
    }
    catch (...)
    {
        // A destructor must not throw; Close only releases the transport.
    }
}

void scsi_IO::SetDeviceID(const std::string& a_deviceID)
{
    // An open session keeps its transport; the new identifier is used for it at the next open. A
    // host lock already taken is released by its stored path, so it is not affected.
    std::lock_guard<CountedMutex> lock(m_x);
    m_deviceID = a_deviceID;
}

void scsi_IO::Open(bool a_oneCommand)
{
    scsi_OpenMode mode;
    mode.oneCommand = a_oneCommand;
    OpenMode(mode);
}

void scsi_IO::OpenByDeviceNameReadOnly()
{
    scsi_OpenMode mode;
    mode.readOnly = true;
    OpenMode(mode);
}

void scsi_IO::OpenMode(const scsi_OpenMode& a_mode)
{
    log_FUNC_CLS_m(scsi_IO, Open);
    std::lock_guard<CountedMutex> lock(m_x);
    // Reopening ends the old session first, with its reservation and host lock. If anything below
    // throws, the device is left closed.
    Close();
    if (m_deviceID.empty())
    {
        throw zyn_SysError(ENODEV, "SCSI device without identifier", "");
    }
    // The factory is copied under the lock and called after it, so a slow open does not hold up
    // other threads, and a factory may itself register a scheme.
    scsi_TransportFactory factory;
    {
        std::lock_guard<std::mutex> slock(s_schemeX);
        // The map is sorted, and the first prefix that fits wins. If "mock:" and "mock:tape:" are
        // both registered, "mock:tape:1" goes to "mock:", as the shorter text sorts first.
        for (const auto& s : Schemes())
        {
            if (m_deviceID.compare(0, s.first.size(), s.first) == 0)
            {
                factory = s.second;
                break;
            }
        }
    }
    if (factory)
    {
        m_transport = factory(m_deviceID, a_mode);
    }
    else if (m_deviceID.compare(0, 8, "iscsi://") == 0)
    {
        m_transport = scsi_OpenISCSI(m_deviceID, a_mode);
    }
    else
    {
        m_transport = scsi_OpenSG(m_deviceID, a_mode);
    }
    if (!m_transport)
    {
        throw zyn_SysError(ENODEV, "No transport for SCSI device", m_deviceID);
    }
    m_address = m_transport->GetAddress();
    m_possibleMediumChange = false;
    // Counted directly and not through LoseTapePosition, which does nothing unless the type is
    // already known to be a tape.
    ++m_positionLosses; // a new session knows nothing of where a tape stands
    m_sense.Clear();
    log_DBG_m(dbg_DETAIL, "Opened SCSI device " << m_deviceID
                                                << (a_mode.readOnly ? " read-only" : "")
                                                << (a_mode.oneCommand ? " for one command" : ""));
    if (m_identify)
    {
        // A device that cannot be identified is not left half open: without the transport IsOpen
        // is false and commands are refused.
        try
        {
            Identify();
        }
        catch (...)
        {
            m_transport.reset();
            throw;
        }
    }
}

void scsi_IO::Identify()
{
    // Only the standard inquiry has to succeed. The page list and the serial number are extras
    // whose failure is logged and leaves them empty.
    log_FUNC_CLS_m(scsi_IO, Identify);
    cdb_Inquiry inq(inq_STANDARD);
    Execute(inq, 60000);
    const data_Inquiry& d = inq.GetInquiry();
    m_type = scsi_DeviceType_e(d.GetDeviceType());
    m_vendor = d.GetVendorID();
    m_product = d.GetProductID();
    m_revision = d.GetProductRevision();
    m_family = scsi_FamilyOf(m_type, m_vendor, m_product);
    // Cleared before the queries, so that a failed one does not leave the values of an earlier
    // open behind.
    m_vpdPages.clear();
    m_serial.clear();
    try
    {
        cdb_Inquiry pages(inq_SUPPORTED_PAGES);
        Execute(pages, 60000);
        m_vpdPages = pages.GetInquiry().GetSupportedPages();
    }
    catch (const zyn_Error& e)
    {
        log_DBG_m(dbg_NORM, "No list of VPD pages from " << m_deviceID << ": " << e.GetFriendly());
    }
    // Looks in the list just read. If the list could not be read it is empty, and the serial
    // number is not asked for.
    if (IsPageSupported(pg_SERIAL))
    {
        try
        {
            cdb_Inquiry serial(inq_SERIAL);
            Execute(serial, 60000);
            m_serial = serial.GetInquiry().GetSerialNumber();
        }
        catch (const zyn_Error& e)
        {
            log_DBG_m(dbg_NORM, "No serial number from " << m_deviceID << ": " << e.GetFriendly());
        }
    }
    log_DBG_m(dbg_NORM, "SCSI device " << m_deviceID << ": type " << int(m_type) << ", '"
                                       << m_vendor << "' '" << m_product << "' '" << m_revision
                                       << "', serial '" << m_serial << "', family "
                                       << int(m_family));
}

bool scsi_IO::IsOpen() const
{
    std::lock_guard<CountedMutex> lock(m_x);
    return m_transport != nullptr;
}

void scsi_IO::ExecuteTakingAttention(cdb_Command& a_cdb)
{
    // A unit attention is reported instead of running the command, so sending it again does not
    // run it twice. Several may be waiting, for example after a reset and a medium change; three
    // are taken, and a fourth is thrown. The caller holds m_x.
    for (unsigned attempt = 0;; ++attempt)
    {
        try
        {
            ExecuteLocked(a_cdb, 60000);
            return;
        }
        catch (const zyn_Error& e)
        {
            if (e.GetError() != ie_SCSI_UNIT_ATT || attempt >= 3)
                throw;
        }
    }
}

std::string scsi_IO::LockDevice()
{
    log_FUNC_CLS_m(scsi_IO, LockDevice);
    // An empty text means the lock is held, also when it was taken before. A text tells why no
    // lock could be made, which Reserve weighs; a lock held by another process throws instead.
    if (m_lockFd >= 0)
        return std::string();
    // Characters other than letters and digits become underscores, so the name is a single path
    // element: "/dev/sg3" gives "drive._dev_sg3.lock".
    std::string name = m_deviceID;
    for (char& c : name)
    {
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    }
    const std::string dir = g_cmn.dirs.lock.Str();
    std::error_code ec;
    // An error here is not final, as the lock attempt below decides. It is only added to the
    // reason if that attempt fails as well.
    fs::create_directories(dir, ec);
    const std::string path = dir + "/drive." + name + ".lock";
    int fd = -1;
    try
    {
        fd = cmn_TakeLifeLock(path);
    }
    catch (const zyn_Error& e)
    {
        std::string why = e.GetDetailed().empty() ? e.GetContext() : e.GetDetailed();
        if (ec)
            why += " (lock directory " + dir + ": " + ec.message() + ")";
        log_DBG_m(dbg_LOW, "No host lock " << path << " for " << m_deviceID << ": " << why);
        return "the host lock " + path + " cannot be taken: " + why;
    }
    // No exception but no descriptor either: the lock works and someone else has it.
    if (fd < 0)
    {
        throw zyn_Error(ie_SCSI_RESERVATION_CONFLICT, "SCSI device reserved",
                        "another process of this host holds " + m_deviceID);
    }
    m_lockFd = fd;
    m_lockPath = path;
    return std::string();
}

void scsi_IO::UnlockDevice()
{
    // The file is removed while the descriptor is still open. After the close another process
    // could take the lock, and the unlink would then remove the name from under it.
    if (m_lockFd < 0)
        return;
    ::unlink(m_lockPath.c_str());
    ::close(m_lockFd);
    m_lockFd = -1;
    m_lockPath.clear();
}

bool scsi_IO::Reserve(std::uint64_t a_key, const std::function<bool(std::uint64_t)>& a_mayPreempt)
{
    log_FUNC_CLS_m(scsi_IO, Reserve);
    std::lock_guard<CountedMutex> lock(m_x);
    // The host lock comes first and keeps out other processes of this host; the reservation then
    // keeps out other initiators. The result is true when the device holds a reservation, and
    // false when it knows no such command and the host lock alone guards it.
    const std::string noLock = LockDevice();
    bool held = false;
    try
    {
        held = ReserveUnit(a_key, a_mayPreempt);
    }
    catch (...)
    {
        // Does nothing if Release in ReserveUnit has already freed the lock.
        UnlockDevice();
        throw;
    }
    if (!noLock.empty())
    {
        // Without the host lock only the device's own reservation guards the medium.
        if (!held)
            throw zyn_Error(ie_IPC_SEMAPHORE, "No guard for SCSI device " + m_deviceID,
                            noLock + "; the device knows no reservation command");
        log_DBG_m(dbg_LOW, m_deviceID << " is guarded by its reservation alone: " << noLock);
    }
    return held;
}

bool scsi_IO::ReserveUnit(std::uint64_t a_key,
                          const std::function<bool(std::uint64_t)>& a_mayPreempt)
{
    log_FUNC_CLS_m(scsi_IO, ReserveUnit);
    // Additional code 0x20 is an invalid operation code, so the command is unknown, not just a
    // field of it. m_sense is that of the last command, so this has to be asked before another one
    // is sent.
    auto unsupported = [this](const zyn_Error& a_e)
    { return a_e.GetError() == ie_NOT_SUPPORTED && m_sense.GetASC() == 0x20; };
    try
    {
        // This form of REGISTER replaces whatever key this initiator had registered, so a key left
        // from an earlier run does not get in the way. Registering precedes reserving, which only
        // a registered initiator may do.
        cdb_PersistentReserveOut reg(pr_REGISTER_IGNORE, 0, 0, a_key);
        ExecuteTakingAttention(reg);
    }
    catch (const zyn_Error& e)
    {
        if (!unsupported(e))
            throw;
        try
        {
            // The older command is tried only when the persistent one is unknown. Other errors,
            // such as a conflict, go to the caller.
            cdb_Reserve6 r6;
            ExecuteTakingAttention(r6);
        }
        catch (const zyn_Error& e6)
        {
            if (!unsupported(e6))
                throw;
            log_DBG_m(dbg_LOW, m_deviceID << " knows no reservation command: not reserved.");
            return false;
        }
        m_reservation = rs_SPC2;
        log_DBG_m(dbg_NORM, "Reserved " << m_deviceID << " (RESERVE(6))");
        return true;
    }
    // Kept from here on because Release has to name the key, also on the way out of a failed
    // reservation.
    m_resKey = a_key;
    try
    {
        cdb_PersistentReserveOut res(pr_RESERVE, pr_EXCLUSIVE_ACCESS, a_key, 0);
        ExecuteTakingAttention(res);
    }
    catch (const zyn_Error& e)
    {
        if (e.GetError() != ie_SCSI_RESERVATION_CONFLICT)
            throw;
        // Learns the key of the holder, for the caller to judge whether it may be pushed out.
        // Without a_mayPreempt the answer is no.
        cdb_ReadReservation rr;
        ExecuteTakingAttention(rr);
        if (!rr.IsHeld() || !a_mayPreempt || !a_mayPreempt(rr.GetKey()))
        {
            // Marked as persistent so that Release takes the branch that removes the registration.
            // Releasing a reservation that this registered initiator does not hold changes
            // nothing.
            m_reservation = rs_PERSISTENT; // the registration goes again
            Release();
            // Throws the conflict caught above again; Release handles its own errors inside.
            throw;
        }
        log_DBG_m(dbg_LOW, "Taking over the reservation of " << m_deviceID << " from gone holder "
                                                             << std::hex << rr.GetKey());
        // Names the key just read, so the preemption is aimed at the holder a_mayPreempt agreed to
        // and at no one who came later with another key.
        cdb_PersistentReserveOut pre(pr_PREEMPT, pr_EXCLUSIVE_ACCESS, a_key, rr.GetKey());
        ExecuteTakingAttention(pre);
    }
    m_reservation = rs_PERSISTENT;
    log_DBG_m(dbg_NORM,
              "Reserved " << m_deviceID << " (persistent, key " << std::hex << a_key << ")");
    return true;
}

void scsi_IO::Release()
{
    log_FUNC_CLS_m(scsi_IO, Release);
    std::lock_guard<CountedMutex> lock(m_x);
    // The mark is cleared before any command is sent, so a failed release is not tried again by a
    // later Close.
    const Reservation_e held = m_reservation;
    m_reservation = rs_NONE;
    // Covers a device guarded by the host lock alone, where nothing has to be sent.
    if (held == rs_NONE || !m_transport)
    {
        UnlockDevice();
        return;
    }
    try
    {
        if (held == rs_SPC2)
        {
            cdb_Release6 r6;
            ExecuteLocked(r6, 60000);
        }
        else
        {
            // The reservation goes before the registration, since RELEASE needs the key to be
            // registered still. Registering the new key 0 then removes it.
            cdb_PersistentReserveOut rel(pr_RELEASE, pr_EXCLUSIVE_ACCESS, m_resKey, 0);
            ExecuteLocked(rel, 60000);
            cdb_PersistentReserveOut unreg(pr_REGISTER, 0, m_resKey, 0);
            ExecuteLocked(unreg, 60000);
        }
        log_DBG_m(dbg_NORM, "Released " << m_deviceID);
    }
    catch (const zyn_Exception& e)
    {
        // Logged and not thrown, because Close and the destructor come through here and the host
        // lock has to be freed in any case.
        log_DBG_m(dbg_LOW, "Release of " << m_deviceID << " failed: " << e.GetFriendly());
    }
    // Freed last, so another process of this host does not get the lock while the device is still
    // being released.
    UnlockDevice();
}

bool scsi_IO::IsReserved() const
{
    std::lock_guard<CountedMutex> lock(m_x);
    // A host lock without a reservation counts too, though Reserve returned false for it.
    return m_reservation != rs_NONE || m_lockFd >= 0;
}

namespace
{

std::uint32_t HostHash()
{
    // One byte less is offered than the buffer has, so the text ends in a zero even if the name is
    // cut.
    char name[256] = {};
    ::gethostname(name, sizeof(name) - 1);
    std::uint32_t h = 2166136261u; // FNV-1a
    for (const char* p = name; *p != '\0'; ++p)
    {
        h = (h ^ std::uint8_t(*p)) * 16777619u;
    }
    return h;
}

} // namespace

std::uint64_t scsi_ReservationKey()
{
    // The upper half names the host and the lower half the process. With hash 0x1234ABCD and
    // process 4660 (0x1234) the key is 0x1234ABCD00001234, which scsi_IsGoneLocalHolder takes
    // apart again.
    return (std::uint64_t(HostHash()) << 32) | std::uint32_t(::getpid());
}

bool scsi_IsGoneLocalHolder(std::uint64_t a_key)
{
    // A process of another host cannot be looked up here, so its key does not count as gone.
    if (std::uint32_t(a_key >> 32) != HostHash())
        return false;
    const pid_t pid = pid_t(std::uint32_t(a_key));
    // Signal 0 only checks that the process exists. ESRCH alone means gone; a refusal for lack of
    // rights proves that it lives. Numbers up to 0 would address process groups and are left out.
    // A process number used again by another program counts as alive.
    return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
}

void scsi_IO::Close()
{
    std::lock_guard<CountedMutex> lock(m_x);
    // Has to precede the reset of the transport, which it needs for its commands.
    Release();
    m_transport.reset();
    // What was learnt about position and LOCATE belongs to the session and is not carried into the
    // next.
    m_tapePos = -1;
    m_posReport = pr_UNKNOWN;
    m_locateRefused = false;
}

void scsi_IO::Execute(cdb_Command& a_cdb, std::uint32_t a_timeoutMs)
{
    std::lock_guard<CountedMutex> lock(m_x);
    ExecuteLocked(a_cdb, a_timeoutMs);
}

void scsi_IO::ExecuteLocked(cdb_Command& a_cdb, std::uint32_t a_timeoutMs)
{
    log_FUNC_CLS_m(scsi_IO, Execute);
    // The caller holds m_x, also through the pauses below.
    const scsi_Request req = MakeRequest(a_cdb, a_timeoutMs);
    scsi_Reply rep;
    // Sends at most four times with three pauses of 200 ms, so a busy device costs at least 600 ms
    // before Conclude throws. The reply is made new each time, so nothing of the last attempt
    // remains in it.
    for (unsigned attempt = 0;; ++attempt)
    {
        rep = scsi_Reply();
        m_transport->Send(req, rep);
        if (!IsBusy(rep) || attempt >= 3)
            break;
        Pause(200);
    }
    Conclude(a_cdb, req, rep);
}

scsi_Request scsi_IO::MakeRequest(cdb_Command& a_cdb, std::uint32_t a_timeoutMs) const
{
    if (!m_transport)
    {
        throw zyn_Error(ie_SCSI_OPEN,
                        std::string("SCSI ") + a_cdb.GetName() + " on a device not open",
                        m_deviceID);
    }
    // The request only points to the block and buffer of a_cdb, so the command has to outlive the
    // sending.
    scsi_Request req;
    req.cdb = a_cdb.GetCDB();
    req.cdbLength = a_cdb.GetCDBLength();
    // A command without data gets dir_NONE whatever direction it names itself.
    req.direction = a_cdb.GetDataLength() == 0 ? dir_NONE : a_cdb.GetDirection();
    req.data = a_cdb.GetData();
    req.dataLength = a_cdb.GetDataLength();
    // A timeout of 0 means the usual minute, not an endless wait.
    req.timeoutMs = a_timeoutMs == 0 ? 60000 : a_timeoutMs;
    if (m_dump)
    {
        static const log_FunctionID s_fnID_("Execute", "scsi_IO", __FILE__, __LINE__);
        log_DBG_m(dbg_DETAIL, m_deviceID << " " << a_cdb.GetName() << " [" << CDBText(a_cdb) << "] "
                                         << req.dataLength << " bytes, timeout " << req.timeoutMs
                                         << " ms");
    }
    return req;
}

bool scsi_IO::CanQueue() const
{
    std::lock_guard<CountedMutex> lock(m_x);
    return m_transport && m_transport->CanQueue();
}

std::size_t scsi_IO::ExecuteQueued(cdb_Command* const* a_cdbs, std::size_t a_n,
                                   std::uint32_t a_timeoutMs, std::exception_ptr& a_failure,
                                   std::int64_t& a_stopMoved)
{
    log_FUNC_CLS_m(scsi_IO, ExecuteQueued);
    std::lock_guard<CountedMutex> lock(m_x);
    // Returns how many commands succeeded before the first that did not. If that is fewer than a_n
    // and a_failure is null, the command at that index met a busy device and can be sent again
    // alone.
    a_failure = nullptr;
    a_stopMoved = -1;
    if (a_n == 0)
        return 0;
    // All requests are built before the first is sent, so a device that is not open throws with
    // nothing on its way.
    std::vector<scsi_Request> reqs;
    reqs.reserve(a_n);
    for (std::size_t i = 0; i < a_n; ++i)
        reqs.push_back(MakeRequest(*a_cdbs[i], a_timeoutMs));
    std::vector<scsi_Reply> reps(a_n);
    m_transport->SendQueued(reqs.data(), reps.data(), a_n);
    // The set's movement is counted from its start, also where the position itself is not known.
    const std::int64_t origin = m_tapePos;
    // CountTape now adds up the movement of the set from 0. That suits commands that move forward
    // by a count; REWIND and LOCATE store absolute positions, which the sums below would take for
    // distances.
    m_tapePos = 0;
    for (std::size_t i = 0; i < a_n; ++i)
    {
        // A busy device is asked again by the single command, which waits between its attempts.
        if (IsBusy(reps[i]))
        {
            m_hostStatus = reps[i].hostStatus;
        }
        else
        {
            try
            {
                // Replies are judged in order, and only up to the first failure, so m_sense is
                // left with the sense of that command.
                Conclude(*a_cdbs[i], reqs[i], reps[i]);
                continue;
            }
            catch (...)
            {
                a_failure = std::current_exception();
            }
        }
        // How far the commands up to this one alone would have moved the tape; the commands behind
        // it ran as well, so where it stands now is not known.
        a_stopMoved = m_tapePos;
        // Start at 100 and let the third of five writes report end of medium with its block
        // written: a_stopMoved is 3, the result 2, and the position unknown. Had it been the last
        // of three, the position would be 103.
        m_tapePos = i + 1 < a_n || origin < 0 || m_tapePos < 0 ? -1 : origin + m_tapePos;
        return i;
    }
    // An unknown start stays unknown even though the movement itself was counted.
    m_tapePos = origin < 0 || m_tapePos < 0 ? -1 : origin + m_tapePos;
    return a_n;
}

void scsi_IO::Conclude(cdb_Command& a_cdb, const scsi_Request& req, const scsi_Reply& rep)
{
    static const log_FunctionID s_fnID_("Execute", "scsi_IO", __FILE__, __LINE__);
    // Both ways of sending end here. It returns only if the command succeeded, with Done called on
    // it and the position counted; all else leaves as an exception.
    m_hostStatus = rep.hostStatus;
    const std::string context = std::string("SCSI ") + a_cdb.GetName() + " failed";
    if (rep.transportFailed)
    {
        // Whether the command ran, and what else the device did meanwhile, is not known.
        m_sense.Set(nullptr, 0, a_cdb.GetOpCode());
        LoseTapePosition();
        throw zyn_Error(ie_SCSI_HOST, context, rep.transportText + " on " + m_deviceID);
    }
    // Keeps the count within the buffer, whatever the transport reports.
    const std::uint32_t transferred = std::min(rep.transferred, req.dataLength);
    switch (rep.status)
    {
    case st_GOOD:
    case st_CONDITION_MET:
        m_possibleMediumChange = false;
        a_cdb.Done(transferred);
        CountTape(a_cdb, 0);
        return;
    case st_CHECK_CONDITION:
    {
        // The sense is cut to the size of the reply's array, and stored before the mapping, as
        // CountTape and the callers of Execute read it from m_sense.
        m_sense.Set(rep.sense, std::min<std::size_t>(rep.senseLength, sizeof(rep.sense)),
                    a_cdb.GetOpCode());
        if (scsi_IsMediumChangeAttention(m_sense))
        {
            m_possibleMediumChange = true;
        }
        // The general mapping comes first, then the command may change the code for its own case.
        // Code 0 makes a check condition a success.
        const int code = a_cdb.MapError(scsi_MapSense(m_sense, m_type), m_sense);
        if (m_dump)
        {
            log_DBG_m(dbg_DETAIL, m_deviceID << " " << a_cdb.GetName() << ": " << m_sense.Describe()
                                             << " -> " << code);
        }
        if (code == 0)
        {
            m_possibleMediumChange = false;
            a_cdb.Done(transferred);
            CountTape(a_cdb, 0);
            return;
        }
        // Before the throw, because some errors still move the tape, such as a file mark read.
        CountTape(a_cdb, code);
        throw zyn_Error(code, context, m_sense.Describe() + " on " + m_deviceID);
    }
    // The device took no command, so unlike the cases below the position is kept.
    case st_BUSY:
    case st_TASK_SET_FULL:
        throw zyn_Error(ie_SCSI_HOST, context, "device stays busy: " + m_deviceID);
    case st_RESERVATION_CONFLICT:
        // Another initiator holds the drive and may move its tape.
        LoseTapePosition();
        throw zyn_Error(ie_SCSI_RESERVATION_CONFLICT, context,
                        "reservation conflict on " + m_deviceID +
                            ": another initiator holds the device");
    case st_TASK_ABORTED:
        // Aborted by a reset or another initiator: the tape may have moved.
        LoseTapePosition();
        throw zyn_Error(ie_SCSI_HOST, context, "command aborted on " + m_deviceID);
    default:
        LoseTapePosition();
        throw zyn_Error(ie_SCSI_HOST, context,
                        "status " + scsi_Hex8(rep.status) + " on " + m_deviceID);
    }
}

void scsi_IO::LoseTapePosition()
{
    if (m_type != dt_TAPE)
        return;
    // The counter rises even when the position was unknown already. Comparing two values of it
    // shows a loss in between, also if a REWIND has made the position known again since.
    m_tapePos = -1;
    ++m_positionLosses;
}

std::uint64_t scsi_IO::GetPositionLosses() const
{
    return m_positionLosses.load();
}

bool scsi_TapePositionLost(int a_code)
{
    // Goes by the code alone. A device that stays busy also gives ie_SCSI_HOST, though Conclude
    // keeps the counted position then.
    return a_code == ie_SCSI_UNIT_ATT || a_code == ie_SCSI_HOST ||
           a_code == ie_SCSI_RESERVATION_CONFLICT;
}

bool scsi_IO::GetCountedPosition(std::uint64_t& a_pos) const
{
    std::lock_guard<CountedMutex> lock(m_x);
    // When nothing is known a_pos is left untouched.
    if (m_tapePos < 0)
        return false;
    a_pos = std::uint64_t(m_tapePos);
    return true;
}

// Follows the tape's logical position through the commands that move it. Only movements that the
// reply tells exactly are counted; anything else makes the position unknown.
void scsi_IO::CountTape(const cdb_Command& a_cdb, int a_code)
{
    if (m_type != dt_TAPE)
        return;
    if (a_code == ie_SCSI_UNIT_ATT)
    {
        LoseTapePosition(); // a reset or a medium change may have moved the tape
        return;
    }
    // A command refused as an invalid operation code did not run (tgtd's LOCATE).
    if (a_code == ie_NOT_SUPPORTED && m_sense.GetASC() == 0x20)
        return;
    const std::uint8_t* cdb = a_cdb.GetCDB();
    const bool ok = a_code == 0;
    // An unknown position stays unknown, and a movement backwards stops at the beginning of the
    // tape.
    auto move = [this](std::int64_t a_by)
    {
        if (m_tapePos >= 0)
            m_tapePos = std::max<std::int64_t>(0, m_tapePos + a_by);
    };
    switch (cdb[0])
    {
    case 0x01: // REWIND
        m_tapePos = ok ? 0 : -1;
        break;
    case 0x2B: // LOCATE(10)
        // Bit 0x02 asks for a change of partition. The count carries no partition, so even a
        // successful LOCATE of that kind makes it unknown.
        if (ok && (cdb[1] & 0x02) == 0)
        {
            m_tapePos = scsi_GetBE32(cdb + 3);
        }
        else
        {
            m_tapePos = -1;
        }
        break;
    case 0x0A: // WRITE(6): on end of medium or low spares the block was written, on overflow not
        if (ok || a_code == ie_MEDIUM_EOM || a_code == ie_SCSI_LOW_SPARES)
        {
            move(1);
        }
        else if (a_code != ie_MEDIUM_OVERFLOW)
        {
            m_tapePos = -1;
        }
        break;
    case 0x10: // WRITE FILEMARKS(6): on end of medium (early warning) the marks were written
        if (ok || a_code == ie_MEDIUM_EOM)
        {
            // The number of marks is in bytes 2 to 4: 00 00 03 moves by three, since each mark is
            // an object of its own.
            move(scsi_GetBE24(cdb + 2));
        }
        else if (a_code != ie_MEDIUM_OVERFLOW)
        {
            m_tapePos = -1;
        }
        break;
    case 0x08: // READ(6): a short block or a file mark is passed over, the end of data is not
        if (ok || a_code == ie_MEDIUM_FILEMARK || a_code == ie_MEDIUM_ILENGTH)
        {
            move(1);
        }
        else if (a_code != ie_MEDIUM_EOD && a_code != ie_MEDIUM_BLANK)
        {
            m_tapePos = -1;
        }
        break;
    case 0x11:
    { // SPACE(6)
        // The count is a signed 24-bit number. The shift left brings its sign to the top bit and
        // the shift back spreads it: FF FF FE becomes -2.
        const std::int32_t count = std::int32_t(scsi_GetBE24(cdb + 2) << 8) >> 8;
        const std::uint8_t code = cdb[1] & 0x0F;
        if (code == sp_BLOCKS && ok)
        {
            move(count);
        }
        else if (code == sp_BLOCKS && (count == 1 || count == -1) && a_code == ie_MEDIUM_FILEMARK)
        {
            // A single step that meets a file mark has passed over it, so it counts as one. With
            // larger counts the code does not tell where the tape stopped.
            move(count);
        }
        else if (code == sp_BLOCKS && count == 1 &&
                 (a_code == ie_MEDIUM_EOD || a_code == ie_MEDIUM_BLANK))
        {
            // stopped at the end of data: not moved
        }
        else if (!(code == sp_BLOCKS && count == 0))
        {
            // Reached by spacing over file marks too, even if it succeeded, since the number of
            // blocks passed on the way is not told. Zero blocks move nothing and keep the
            // position.
            m_tapePos = -1;
        }
        break;
    }
    case 0x15: // MODE SELECT (a partition may change), LOAD UNLOAD, ERASE keeps the position
    case 0x1B:
        m_tapePos = -1;
        break;
    default:
        break;
    }
}

bool scsi_IO::TestUnitReady(bool a_raise)
{
    cdb_TestUnitReady tur;
    try
    {
        // Without a_raise every failure becomes false, a broken transport as well as a missing
        // medium; m_sense then holds what the device said.
        Execute(tur, 60000);
        return true;
    }
    catch (const zyn_Exception&)
    {
        if (a_raise)
            throw;
        return false;
    }
}

void scsi_IO::SetReadyBudget(unsigned a_longAttempts, unsigned a_shortAttempts, unsigned a_pauseMs)
{
    std::lock_guard<CountedMutex> lock(m_x);
    // At least one attempt, so WaitToBecomeReady always asks the device before it gives up. The
    // pause may be 0.
    m_longAttempts = std::max(1u, a_longAttempts);
    m_shortAttempts = std::max(1u, a_shortAttempts);
    m_pauseMs = a_pauseMs;
}

void scsi_IO::WaitToBecomeReady(bool a_long)
{
    log_FUNC_CLS_m(scsi_IO, WaitToBecomeReady);
    unsigned attempts, pauseMs;
    {
        // The budget is copied and the lock let go, so other threads can use the device during the
        // pauses.
        std::lock_guard<CountedMutex> lock(m_x);
        attempts = a_long ? m_longAttempts : m_shortAttempts;
        pauseMs = m_pauseMs;
    }
    std::string last;
    for (unsigned i = 0; i < attempts; ++i)
    {
        try
        {
            TestUnitReady(true);
            return;
        }
        catch (const zyn_Error& e)
        {
            last = e.GetFriendly();
            if (e.GetError() == ie_SCSI_UNIT_ATT)
            {
                // Goes on at once without a pause, but uses up one attempt.
                continue; // reporting it cleared it
            }
            data_Sense_t s;
            {
                std::lock_guard<CountedMutex> lock(m_x);
                s = m_sense;
            }
            // Wait only while the unit is on its way to ready; a unit that needs a START UNIT or an
            // operator will not get there by itself.
            if (e.GetError() != ie_SCSI_NOT_READY || s.asc != 0x04 || s.ascq == 0x02 ||
                s.ascq == 0x03)
            {
                throw;
            }
            log_DBG_m(dbg_DETAIL, m_deviceID << " not ready yet (" << s.Describe() << ")");
            Pause(pauseMs);
        }
    }
    // Every attempt met a unit attention or a unit on its way to ready; the last of these goes
    // into the text.
    throw zyn_Error(ie_SCSI_NOT_READY, "SCSI device did not become ready",
                    last + " on " + m_deviceID);
}

bool scsi_IO::IsPageSupported(std::uint8_t a_page) const
{
    std::lock_guard<CountedMutex> lock(m_x);
    // With an empty list, as after a failed query or an open without identification, the answer is
    // no for each page.
    return std::find(m_vpdPages.begin(), m_vpdPages.end(), a_page) != m_vpdPages.end();
}

// ---- sense logs

std::string scsi_IO::GetSenseLogDir()
{
    return (g_cmn.dirs.log + "scsi").Str();
}

bool scsi_IO::IsLogAllowed()
{
    // Tries to make the directory, then checks what is there. Write and search rights are both
    // needed to create entries in it.
    std::error_code ec;
    const std::string dir = GetSenseLogDir();
    fs::create_directories(dir, ec);
    if (ec || !fs::is_directory(dir, ec))
    {
        return false;
    }
    return ::access(dir.c_str(), W_OK | X_OK) == 0;
}

bool scsi_IO::CleanUpLogDir()
{
    log_FUNC_CLS_m(scsi_IO, CleanUpLogDir);
    std::error_code ec;
    std::vector<fs::path> dirs;
    for (fs::directory_iterator it(GetSenseLogDir(), ec), end; !ec && it != end; it.increment(ec))
    {
        // Plain files and links do not count as logs and are left alone. An error from these
        // checks also ends the loop and is reported below.
        if (it->is_directory(ec) && !it->is_symlink(ec))
        {
            dirs.push_back(it->path());
        }
    }
    if (ec)
    {
        log_DBG_m(dbg_NORM, "Cannot list " << GetSenseLogDir() << ": " << ec.message());
        return false;
    }
    // Names are date and time texts, so name order is age order; leave room for one more.
    std::sort(dirs.begin(), dirs.end());
    // With a limit of 10 and 12 directories, keep is 9 and indices 0 to 2 go, which leaves 9 and
    // room for the new one. The sum in the loop condition avoids size minus keep, which would wrap
    // around with few directories.
    const std::size_t keep = s_keepLogDirs - 1;
    for (std::size_t i = 0; i + keep < dirs.size(); ++i)
    {
        fs::remove_all(dirs[i], ec);
        if (ec)
        {
            log_DBG_m(dbg_NORM, "Cannot remove " << dirs[i].string() << ": " << ec.message());
            return false;
        }
    }
    return true;
}

bool scsi_IO::HasDbgLogPages(std::uint8_t a_key, std::uint8_t a_asc, std::uint8_t) const
{
    // The mask allows the whole sense byte to be passed, flags included. Not ready is split by the
    // additional code: a missing medium gives true, other causes false, as do medium and hardware
    // errors.
    switch (a_key & 0x0F)
    {
    case 0x00: // no sense: file marks, end of medium, length
    case 0x05: // illegal request: the command, not the drive
    case 0x06: // unit attention
    case 0x07: // data protect
    case 0x08: // blank check
        return true;
    case 0x02:
        return a_asc == 0x3A; // no medium
    default:
        return false;
    }
}

namespace
{

void WriteFile(const std::string& a_path, const void* a_data, std::size_t a_len)
{
    // An existing file is emptied, but a link in its place is refused. Only the owner may read the
    // result.
    const int fd =
        ::open(a_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
    {
        throw zyn_SysError(errno, "Cannot create sense log file", a_path);
    }
    const std::uint8_t* p = static_cast<const std::uint8_t*>(a_data);
    // write may take only part of the data, so the loop goes on from where it stopped; a call
    // interrupted by a signal is repeated.
    while (a_len > 0)
    {
        const ssize_t n = ::write(fd, p, a_len);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            // Saved first, since close may change errno.
            const int err = errno;
            ::close(fd);
            throw zyn_SysError(err, "Cannot write sense log file", a_path);
        }
        p += n;
        a_len -= std::size_t(n);
    }
    ::close(fd);
}

} // namespace

void scsi_IO::SaveSenseData(std::uint8_t a_cdbCode, const std::string& a_dir,
                            const data_Sense_t& a_sense, bool a_withLogPages)
{
    log_FUNC_CLS_m(scsi_IO, SaveSenseData);
    const fs::path dir(a_dir);
    // The structure is written as it lies in memory, so the reader needs the same layout. Both
    // sense files come before the log pages, whose commands change m_sense.
    WriteFile((dir / "sense.bin").string(), &a_sense, sizeof(a_sense));
    std::ostringstream t;
    t << "device: " << m_deviceID << "\n"
      << "vendor: " << m_vendor << "\n"
      << "product: " << m_product << "\n"
      << "revision: " << m_revision << "\n"
      << "serial: " << m_serial << "\n"
      << "operation code: " << scsi_Hex8(a_cdbCode) << "\n"
      << "sense: " << a_sense.Describe() << "\n";
    const std::string text = t.str();
    WriteFile((dir / "sense.txt").string(), text.data(), text.size());
    // The pages have to be asked from the device, so a closed one gets the sense files alone.
    if (!a_withLogPages || !IsOpen())
    {
        return;
    }
    std::vector<std::uint8_t> pages;
    try
    {
        data_Log list(pg_SUPPORTED_LOG, 0, m_family);
        cdb_LogSense ls(list);
        Execute(ls, 60000);
        // The first four bytes are the header of the log page; behind it follows one byte for each
        // supported page.
        pages.assign(list.GetLogStruct() + 4, list.GetLogStruct() + list.GetLogLength());
    }
    catch (const zyn_Exception& e)
    {
        log_DBG_m(dbg_NORM, "No log page list from " << m_deviceID << ": " << e.GetFriendly());
        // The sense files are already written, so a drive without a page list is no error for the
        // caller.
        return;
    }
    for (std::uint8_t page : pages)
    {
        // The lower six bits are the page code. The list itself is not saved as a page.
        if ((page & 0x3F) == pg_SUPPORTED_LOG)
            continue;
        try
        {
            data_Log log(page & 0x3F, 0, m_family);
            cdb_LogSense ls(log);
            Execute(ls, 60000);
            // Page 0x30 becomes "logpage_30.bin".
            WriteFile((dir / ("logpage_" + scsi_Hex8(page & 0x3F).substr(2) + ".bin")).string(),
                      log.GetLogStruct(), log.GetLogLength());
        }
        catch (const zyn_Error& e)
        {
            // A page that cannot be read is skipped and the rest are still tried.
            log_DBG_m(dbg_NORM, "Log page " << scsi_Hex8(page) << " of " << m_deviceID
                                            << " not saved: " << e.GetFriendly());
        }
    }
}
