#pragma once
// The device object: one SCSI device reached through a transport chosen by its identifier
// ("/dev/sgN", "iscsi://host[:port]/target/lun", or a registered scheme such as "script:").

#include "scsi_cdb.h"
#include "scsi_data.h"
#include "scsi_transport.h"
#include "scsi_types.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class scsi_IO
{
public:
    // a_identify: read the INQUIRY data and the supported VPD pages when the device is opened.
    // a_dumpCommands: write every command block and its sense to the debug trace (level 4).
    explicit scsi_IO(const std::string& a_deviceID = "", bool a_identify = true,
                     bool a_dumpCommands = false);
    virtual ~scsi_IO();
    scsi_IO(const scsi_IO&) = delete;
    scsi_IO& operator=(const scsi_IO&) = delete;

    void SetDeviceID(const std::string& a_deviceID);
    const std::string& GetDeviceID() const { return m_deviceID; }

    // a_oneCommand false: the drive's open; true: open for a single command (statistics, sense
    // logs). Both share the device, so a sense dump can run while the drive holds it; a device
    // another program holds exclusively gives zyn_SysError EBUSY.
    void Open(bool a_oneCommand);
    // Shared, read-only open for device listing.
    void OpenByDeviceNameReadOnly();
    virtual bool IsOpen() const;
    virtual void Close();
    // Issues the command and decodes its reply; raises zyn_Error with a SCSI code or
    // zyn_SysError. Serialised: one command at a time per device object.
    virtual void Execute(cdb_Command& a_cdb, std::uint32_t a_timeoutMs);
    // True when the transport hands the device several commands at once (iSCSI).
    bool CanQueue() const;
    // Issues a_n commands at once where the transport can queue them (else one after another, all
    // of them) and decodes their replies in order, as Execute does each. Returns how many ended
    // well before the first that did not. That one's error is in a_failure (none when the device
    // was busy: the command is to be issued again by itself); the commands behind it were run by
    // the device as well and are not decoded. a_stopMoved is then how far (in logical objects) the
    // commands up to that one would have moved the tape when issued one at a time (-1 not known);
    // the device's position itself is unknown until a locate.
    std::size_t ExecuteQueued(cdb_Command* const* a_cdbs, std::size_t a_n,
                              std::uint32_t a_timeoutMs, std::exception_ptr& a_failure,
                              std::int64_t& a_stopMoved);

    // Reservation of the device: first a lock of this host ("drive.<identifier>.lock" in the lock
    // directory, held by the process until Release or its end), so that no other agent of the host
    // reaches the device even where the device knows no reservation; then a reservation of the
    // logical unit for this initiator, so that no other initiator moves or reads the medium:
    // PERSISTENT RESERVE OUT (register a_key, reserve exclusive access), or RESERVE(6) on a device
    // without persistent reservations; unit attentions are taken and retried. A persistent
    // reservation of another holder is taken over (PREEMPT) when a_mayPreempt says its holder is
    // gone; otherwise zyn_Error ie_SCSI_RESERVATION_CONFLICT. A device that knows neither command
    // answers false (only the host lock holds it); without the host lock too, zyn_Error
    // ie_IPC_SEMAPHORE names the lock path and why it could not be taken.
    bool Reserve(std::uint64_t a_key, const std::function<bool(std::uint64_t)>& a_mayPreempt = {});
    // Ends the reservation this object holds (and its registration); failures are written to the
    // trace only. Close releases too.
    void Release();
    bool IsReserved() const;

    // TEST UNIT READY until the unit is ready (see README.md for the budget of each mode);
    // unit attentions are taken and retried, other conditions raise.
    void WaitToBecomeReady(bool a_long);
    // One TEST UNIT READY. a_raise: raise the error; otherwise answer false.
    bool TestUnitReady(bool a_raise);

    scsi_DeviceType_e GetDeviceType() const { return m_type; }
    scsi_DeviceFamily_e GetDeviceFamily() const { return m_family; }
    std::uint32_t GetPort() const { return m_address.port; }
    std::uint32_t GetChannel() const { return m_address.channel; }
    std::uint32_t GetID() const { return m_address.id; }
    std::uint32_t GetLUN() const { return m_address.lun; }
    const std::string& GetVendorID() const { return m_vendor; }
    const std::string& GetProductID() const { return m_product; }
    const std::string& GetProductRevision() const { return m_revision; }
    const std::string& GetProductSerialNumber() const { return m_serial; }
    // The device identifier the object was opened with.
    std::string GetSCSIID() const { return m_deviceID; }

    // Tape position (logical objects of the current partition: blocks and file marks) as the
    // layer counted it from the commands that moved the tape; false while it is not known (after
    // the open, or a command whose movement cannot be told from its reply).
    bool GetCountedPosition(std::uint64_t& a_pos) const;
    // How often the tape's position was lost (scsi_TapePositionLost, a new session), by any
    // command on this object: a caller that knew the position at one count knows it no more when
    // the count has moved.
    std::uint64_t GetPositionLosses() const;
    // Whether READ POSITION gives block positions: unknown until the first READ POSITION.
    enum PositionReport_e
    {
        pr_UNKNOWN,
        pr_REPORTED,
        pr_NOT_REPORTED
    };
    PositionReport_e GetPositionReport() const { return m_posReport; }
    void SetPositionReport(PositionReport_e a_report) { m_posReport = a_report; }
    // The drive refused LOCATE as an invalid operation code since the open.
    bool GetLocateRefused() const { return m_locateRefused; }
    void SetLocateRefused() { m_locateRefused = true; }

    // Sense of the last command that ended with a check condition (byte 1: its operation code).
    const data_Sense_t* GetReportSense() const { return &m_sense; }
    // The last failed command reported that the medium may have changed; cleared by the next
    // command that succeeds.
    bool GetPossibleMediumChange() const { return m_possibleMediumChange; }
    // Host status of the last command sent (0: delivered; Linux host codes otherwise).
    std::uint8_t GetLastHostStatus() const { return m_hostStatus; }
    bool IsPageSupported(std::uint8_t a_page) const;

    // Sense logs below the system's log directory ("scsi").
    static std::string GetSenseLogDir();
    static bool IsLogAllowed();
    // Keeps the newest s_keepLogDirs dump directories and removes the rest.
    static bool CleanUpLogDir();
    // True for conditions that are not the drive's fault, whose dump would tell nothing.
    bool HasDbgLogPages(std::uint8_t a_key, std::uint8_t a_asc, std::uint8_t a_ascq) const;
    // Writes "sense.bin", "sense.txt" and, with a_withLogPages and an open device, every log
    // page the device lists as "logpage_XX.bin" into a_dir.
    void SaveSenseData(std::uint8_t a_cdbCode, const std::string& a_dir,
                       const data_Sense_t& a_sense, bool a_withLogPages);

    // Readiness budget of WaitToBecomeReady: attempts of the long and the short wait and the
    // pause between two attempts (tests shorten it).
    void SetReadyBudget(unsigned a_longAttempts, unsigned a_shortAttempts, unsigned a_pauseMs);

    static const unsigned s_keepLogDirs = 20;

    // Callers waiting for the device while another command or close runs on it.
    unsigned GetWaiters() const { return m_x.Waiters(); }

private:
    // The device's lock; counts the callers that wait for it.
    class CountedMutex
    {
    public:
        void lock()
        {
            if (m_m.try_lock())
                return;
            ++m_waiting;
            m_m.lock();
            --m_waiting;
        }
        bool try_lock() { return m_m.try_lock(); }
        void unlock() { m_m.unlock(); }
        unsigned Waiters() const { return m_waiting.load(); }

    private:
        std::recursive_mutex m_m;
        std::atomic<unsigned> m_waiting{0};
    };

    void OpenMode(const scsi_OpenMode& a_mode);
    void Identify();
    void ExecuteLocked(cdb_Command& a_cdb, std::uint32_t a_timeoutMs);
    scsi_Request MakeRequest(cdb_Command& a_cdb, std::uint32_t a_timeoutMs) const;
    // Decodes a reply as Execute does: the command's Done and the tape count, or its error.
    void Conclude(cdb_Command& a_cdb, const scsi_Request& req, const scsi_Reply& rep);
    void CountTape(const cdb_Command& a_cdb, int a_code);
    void LoseTapePosition();

    std::string m_deviceID;
    bool m_identify;
    bool m_dump;
    std::unique_ptr<scsi_Transport> m_transport;
    mutable CountedMutex m_x;

    scsi_DeviceType_e m_type = dt_NO_LUN;
    scsi_DeviceFamily_e m_family = df_UNKNOWN;
    scsi_Address m_address;
    std::string m_vendor, m_product, m_revision, m_serial;
    std::vector<std::uint8_t> m_vpdPages;
    data_Sense_t m_sense;
    bool m_possibleMediumChange = false;
    std::uint8_t m_hostStatus = 0;
    std::int64_t m_tapePos = -1; // -1: not known
    std::atomic<std::uint64_t> m_positionLosses{0};
    // Set by position queries that run outside the device's lock, cleared by Close.
    std::atomic<PositionReport_e> m_posReport{pr_UNKNOWN};
    std::atomic<bool> m_locateRefused{false};
    enum Reservation_e
    {
        rs_NONE,
        rs_PERSISTENT,
        rs_SPC2
    };
    Reservation_e m_reservation = rs_NONE;
    std::uint64_t m_resKey = 0;
    int m_lockFd = -1; // the host lock of Reserve
    std::string m_lockPath;
    // "" when the host lock is held, else why it cannot be taken; raises when another live
    // process holds it.
    std::string LockDevice();
    bool ReserveUnit(std::uint64_t a_key, const std::function<bool(std::uint64_t)>& a_mayPreempt);
    void UnlockDevice();
    // Runs a command, retrying it after a few unit attentions.
    void ExecuteTakingAttention(cdb_Command& a_cdb);

    unsigned m_longAttempts = 300;
    unsigned m_shortAttempts = 60;
    unsigned m_pauseMs = 1000;
};

// Whether a command that failed with a_code may have left the tape anywhere, also where none of
// the commands sent moved it there: a unit attention (reset, power on, medium change), a host,
// session or transport failure or an aborted command (12054: whether the command ran is not
// known), another initiator's reservation. A tape's position is then known again only from the
// tape itself.
bool scsi_TapePositionLost(int a_code);

// The reservation key of this process: a hash of the host name (upper half) and the process id.
std::uint64_t scsi_ReservationKey();
// Whether a key of scsi_ReservationKey's form names a process of this host that has ended.
bool scsi_IsGoneLocalHolder(std::uint64_t a_key);

// Device family from the INQUIRY data (table in README.md).
scsi_DeviceFamily_e scsi_FamilyOf(int a_type, const std::string& a_vendor,
                                  const std::string& a_product);

// The Linux SCSI generic device object.
class scsi_LnxSG : public scsi_IO
{
public:
    scsi_LnxSG(const std::string& a_deviceID, bool a_identify, bool a_dumpCommands)
        : scsi_IO(a_deviceID, a_identify, a_dumpCommands)
    {
    }
};
