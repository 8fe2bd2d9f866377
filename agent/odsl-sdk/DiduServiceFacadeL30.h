#pragma once
// The ZOV-E30 library as a SCSI medium changer: INQUIRY, READ ELEMENT STATUS, TEST UNIT READY
// and MOVE MEDIUM through lib/scsi, the drive device map from the element status and the drives'
// serial numbers, the changer list, and cartridge moves with unload, mount and alarm check.

#include "LibCtrlRecords.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

class cdb_Command;

namespace Didu
{
constexpr std::int32_t L30_RC_OK = 0;
constexpr std::int32_t L30_RC_MOVE_STARTED = 0x48300;  // 295680
constexpr std::int32_t L30_RC_BAD_SLOT = 0x52100;      // 336128
constexpr std::int32_t L30_RC_NOT_PERMITTED = 0x52400; // 336896
constexpr std::int32_t L30_RC_EJECT_FAILED = 0x58306;  // 361222
constexpr std::int32_t L30_RC_NO_DEVICE = 0x58307;     // 361223
constexpr std::int32_t L30_RC_MOVE_FAILED = 0x5830D;   // 361229
constexpr std::int32_t L30_RC_NO_DRIVES = 0x5830E;     // 361230
constexpr std::int32_t L30_RC_DRIVE_ALARM = 0x5830F;   // 361231
constexpr std::int32_t L30_RC_MAP_MISMATCH = 0x58310;  // 361232
constexpr std::int32_t L30_RC_TUR_FAILED = 0x58312;    // 361234
constexpr std::int32_t L30_RC_SOURCE_FULL = 0x58313;   // 361235
constexpr std::int32_t L30_RC_MOUNT_TIMEOUT = 0x58314; // 361236
constexpr std::int32_t L30_RC_MOUNT_START = 0x58315;   // 361237

// Identity of a drive element from its device identifier (DVCID): T10 vendor, product and serial.
struct L30DriveIdentity
{
    std::string vendor;
    std::string product;
    std::string serial; // trailing blanks and zero bytes dropped
};

// What one command frame came to.
struct L30Outcome
{
    enum Kind
    {
        OK,
        OPEN_FAILED,
        NOT_SG,          // not a generic node, or an old driver
        REQUEST_FAILED,  // the request itself failed (SG_IO)
        ERROR_INDICATION // check condition, transport or host failure
    };
    Kind kind = OPEN_FAILED;
    std::uint8_t hostStatus = 0;
    bool hasSense = false;
    std::uint8_t sense2 = 0, sense12 = 0, sense13 = 0; // sense key byte, ASC, ASCQ
    std::vector<std::uint8_t> data;                    // the bytes returned, no more
    std::string text;
};

class DiduServiceFacadeL30
{
public:
    static constexpr std::uint16_t CARRIER_SLOT_START_INDEX = 1;
    static constexpr std::uint16_t CARRIER_SLOT_COUNTS = 1;
    static constexpr std::uint16_t DRIVE_SLOT_START_INDEX = 1001;
    static constexpr std::uint16_t DRIVE_SLOT_COUNTS = 2;
    static constexpr std::uint16_t IE_STATION_SLOT_START_INDEX = 401;
    static constexpr std::uint16_t IE_STATION_SLOT_COUNTS = 10;
    static constexpr std::uint16_t STORAGE_SLOT_START_INDEX = 3001;
    static constexpr std::uint16_t STORAGE_SLOT_COUNTS = 10;

    // States of read_dest_status.
    static constexpr std::uint8_t ELEMENT_FULL = 0;
    static constexpr std::uint8_t ELEMENT_EMPTY = 1;
    static constexpr std::uint8_t ELEMENT_OPEN_FAILED = 2;
    static constexpr std::uint8_t ELEMENT_NOT_SG = 3;
    static constexpr std::uint8_t ELEMENT_REQUEST_FAILED = 4;
    static constexpr std::uint8_t ELEMENT_UNKNOWN = 5; // the command ended with an error

    explicit DiduServiceFacadeL30(bool dbgOn);
    ~DiduServiceFacadeL30();
    DiduServiceFacadeL30(const DiduServiceFacadeL30&) = delete;
    DiduServiceFacadeL30& operator=(const DiduServiceFacadeL30&) = delete;

    // The result of the latest operation that ended; moves run concurrently, each with its own
    // result, and store it here once, at their end, under the map lock.
    std::int32_t getOperationResult() const;
    void setOperationResult(std::int32_t result);

    // The unit serial number (VPD 80h) of a node; false on any failure.
    bool send_scsi_inquiry(const std::string& dev, std::string& serial);
    // True when the drive element holds an ODA drive whose serial number was read.
    bool read_status(std::uint16_t drvAddress, std::string& serial);
    std::uint8_t read_dest_status(std::uint16_t drvAddress);
    std::uint8_t scsidriveTUR(const std::string& drive);
    std::uint8_t scsiMove(std::uint16_t src, std::uint16_t dst, const std::string& changer);
    bool find_serial(const std::string& serial, std::string& devName);
    bool getDriveDeviceName(char* sdstring, std::uint16_t drv);
    std::uint8_t setDeviceMap();
    std::int32_t getDeviceMap(tagLibCtrlDevInfo* dev, std::uint8_t count);
    bool getChanger();

    std::int32_t moveCartridge(std::uint16_t from, std::uint16_t to, const std::string& id);
    std::int32_t handleUnloadEssentials(std::uint16_t from, std::uint16_t to, const std::string& id,
                                        const std::string& drive_dev_name);
    std::int32_t handleLoadEssentials(std::uint16_t from, std::uint16_t to, const std::string& id,
                                      const std::string& drive_dev_name);
    bool checkDriveMounted(const std::string& dev_path);

    std::uint8_t getDevicesConnected() const;
    std::map<std::uint16_t, std::string> getDrives() const;

    // Decodes the first element descriptor of a READ ELEMENT STATUS reply through its page
    // header (volume-tag bits, descriptor length, identifier length), within a_len bytes.
    static bool DecodeDriveIdentity(const std::uint8_t* a_reply, std::size_t a_len,
                                    L30DriveIdentity& a_identity);
    // Full bit of the first element descriptor; false when the reply does not hold it.
    static bool DecodeFirstElementFull(const std::uint8_t* a_reply, std::size_t a_len,
                                       bool& a_full);
    // Serial numbers of a drive element and a generic node name one drive: the excerpts
    // (characters 10 to 15) where both hold them, else the whole serials. Blank or zero
    // serials never match.
    static bool SerialsMatch(const std::string& a_element, const std::string& a_inquiry);
    // The one command frame: opens the node read-only through lib/scsi, sends the command and
    // reports what it came to.
    static L30Outcome RunCommand(const std::string& a_node, const cdb_Command& a_cdb,
                                 std::uint8_t a_cdbLength, std::uint32_t a_timeoutMs);
    // Empties "/tmp/.#ECD_CACHE" below the root (see README.md for when it is left alone).
    static void CleanChangerCache();

private:
    void DebugCommand(const char* a_label, const cdb_Command& a_cdb, std::uint8_t a_len) const;
    bool MountedCheck(const std::string& a_drive, std::int32_t& a_result);
    std::int32_t WaitDriveEmpty(const std::string& a_drive, bool a_stopMounts,
                                const std::string& a_mountDir);
    // The unload, the load and the move itself, with this call's result and no shared state.
    std::int32_t Unload(std::uint16_t from, std::uint16_t to, const std::string& id,
                        const std::string& drive_dev_name);
    std::int32_t Load(std::uint16_t from, std::uint16_t to, const std::string& id,
                      const std::string& drive_dev_name);
    void MoveAndCheck(std::uint16_t from, std::uint16_t to, const std::string& id,
                      const std::string& drive, std::int32_t& result);
    // Stores a call's result as the operation result (under the map lock) and returns it.
    std::int32_t SetResult(std::int32_t a_result);

    std::int32_t m_opResult = 0;
    bool debug = false;
    std::uint8_t devicesConnected = 0;
    std::map<std::uint16_t, std::string> drivesCollection;
};

// Changer nodes, one list per process, shared by all facades; entries are only added.
std::map<std::uint16_t, std::string> GetChangerCollection();
} // namespace Didu
