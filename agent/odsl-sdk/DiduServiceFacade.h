#pragma once
// The RUZ-U10 library as the optical interface daemon sees it: status, slots, station, moves
// with eject and "odaudf" mount, storage scan, drive probes and drive mapping. One caller at a
// time: the daemon serialises the calls (the facade keeps no lock).

#include "DiduEnum.h"
#include "DiduHttp.h"
#include "DiduServiceProxy.h"
#include "DiduStatusCache.h"
#include "LibCtrlRecords.h"

#include <boost/serialization/access.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Didu
{
extern const char* const sdk_version;
extern std::string drive0_id;
extern std::string drive1_id;
extern std::string drive_dev[2];

// Result codes of the facade.
constexpr std::int32_t RC_OK = 0x0;
constexpr std::int32_t RC_NOT_READY = 0x20400;
constexpr std::int32_t RC_STATION_OPEN = 0x23B12;
constexpr std::int32_t RC_MOVE_REFUSED = 0x40000;
constexpr std::int32_t RC_NO_RESPONSE = 0x40800;
constexpr std::int32_t RC_HTTP_482 = 0x4813C;
constexpr std::int32_t RC_LOCK_STATE = 0x481BE;
constexpr std::int32_t RC_HTTP_492 = 0x482FF;
constexpr std::int32_t RC_NO_ANSWER = 0x48300;
constexpr std::int32_t RC_HTTP_400 = 0x48301;
constexpr std::int32_t RC_HTTP_500 = 0x48303;
constexpr std::int32_t RC_HTTP_483 = 0x4833C;
constexpr std::int32_t RC_HTTP_484 = 0x4833D;
constexpr std::int32_t RC_BAD_SLOT = 0x52100;
constexpr std::int32_t RC_BAD_ARGUMENT = 0x52400;
constexpr std::int32_t RC_DEST_FILLED = 0x53B0D;
constexpr std::int32_t RC_SOURCE_EMPTY = 0x53B0E;
constexpr std::int32_t RC_HTTP_409 = 0x53BA0;
constexpr std::int32_t RC_SCAN_BUFFER = 0x58303;
constexpr std::int32_t RC_SCAN_ATTRIBUTE = 0x58305;
constexpr std::int32_t RC_EJECT_FAILED = 0x58306;
constexpr std::int32_t RC_NO_DEVICE = 0x58307;
constexpr std::int32_t RC_DRIVE_FILLED = 0x58308;
constexpr std::int32_t RC_SCAN_MOUNTED = 0x5830C;
constexpr std::int32_t RC_MOUNT_NO_ANSWER = 0x5830F;
constexpr std::int32_t RC_DRIVE_TIMEOUT = 0x58312;
constexpr std::int32_t RC_MOUNT_TIMEOUT = 0x58314;
constexpr std::int32_t RC_MOUNT_START = 0x58315;

// The drive-mapping cache file: device names and serial numbers of the drives in slot 1001 and
// 1002, and the slot of a single drive.
class L10DriveMappingCache
{
public:
    std::int32_t defaultDrive = 1001;
    std::string devName[2];
    std::string devSerialNumber[2];

    // Written to a temporary file and renamed; true when all of it was written.
    bool WriteDriveCache() const;
    // Read only when root-owned, not group/other-writable, at most 4 KiB, strings at most 64
    // characters; false otherwise.
    bool ReadDriveCache();
    std::string Print() const;
    static std::string Path();

    template <class Archive> void serialize(Archive& a_ar, const unsigned int)
    {
        a_ar& defaultDrive;
        a_ar& devName;
        a_ar& devSerialNumber;
    }
};

void GetODADevices(std::vector<std::string>& a_drives);
std::string GetDriveSerialNumber(const std::string& a_drive);
std::int64_t IsMediumPresentinDrive_ODA_didu(const std::string& a_path, bool& a_mediumPresent);

class DiduServiceFacade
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

    DiduServiceFacade(const std::string& a_serverName, std::uint32_t a_retryCnt, bool a_dbgOn);
    ~DiduServiceFacade();
    DiduServiceFacade(const DiduServiceFacade&) = delete;
    DiduServiceFacade& operator=(const DiduServiceFacade&) = delete;

    std::int32_t initialize(bool a_init);
    std::int32_t terminate();
    std::int32_t getOperationResult() const { return m_opResult; }
    void setOperationResult(std::int32_t a_result) { m_opResult = a_result; }
    std::int32_t getLibraryStatus(std::uint32_t& a_status);
    bool isLibraryConflict(std::uint16_t a_emptySlotIndex);
    std::int32_t reboot();
    std::int32_t shutdownLibrary();
    std::int32_t getLibraryInfo(tagLibCtrlLibraryInfo* a_info);
    std::int32_t getSlotConfiguration(tagLibCtrlSlotConfiguration* a_slotConfiguration);

    std::int32_t getCarrierSlotInfo(std::uint16_t a_index, std::uint16_t a_counts,
                                    tagLibCtrlSlotInfo* a_slotInfo);
    std::int32_t getStorageSlotInfo(std::uint16_t a_index, std::uint16_t a_counts,
                                    tagLibCtrlSlotInfo* a_slotInfo);
    std::int32_t getIEStationSlotInfo(std::uint16_t a_index, std::uint16_t a_counts,
                                      tagLibCtrlSlotInfo* a_slotInfo);
    std::int32_t getDriveSlotInfo(std::uint16_t a_index, std::uint16_t a_counts,
                                  tagLibCtrlDriveSlotInfo* a_slotInfo);
    void copySlotsInfo(const StatusCache& a_cache, std::uint16_t a_index, std::uint16_t a_counts,
                       tagLibCtrlSlotInfo* a_slotInfo);
    void canExecuteLockUnlockRequest(bool a_isLockRequest, bool& a_canExecute, bool& a_waitMore);
    std::int32_t lockIEStation();
    std::int32_t unlockIEStation();
    std::int32_t setIEStationSlotInfo(std::uint16_t a_counts, const tagLibCtrlSlotInfo* a_slotInfo);

    std::int32_t moveCartridge(std::uint16_t a_from, std::uint16_t a_to);
    std::int32_t simpleMove(std::uint16_t a_from, std::uint16_t a_to);
    void conflictRecovery();
    bool checkDriveMounted(const std::string& a_devPath);

    std::int32_t initStorageSlotInfo(std::uint16_t a_index, std::uint16_t a_counts,
                                     tagLibCtrlSlotInfo* a_slotInfo, std::uint16_t a_driveSlot);

    std::int32_t L10DriveMapping(tagLibCtrlDevInfo* a_dev);
    std::int32_t getDeviceMap(tagLibCtrlDevInfo* a_dev);
    bool getDriveDeviceName(char* a_sdstring, std::uint16_t a_drv);

    std::int16_t GetL10StorageSlotbyStatus(std::int16_t a_slotStatus);
    bool UnLoadL10Drives(std::vector<std::string> a_drives);
    std::int32_t moveCartridgeL10Mapping(std::uint16_t a_from, std::uint16_t a_to,
                                         const std::string& a_drive_dev_name);

    std::string drive_name_cache[2];

private:
    // Sends a_send up to m_retryCnt times; 200 gives 0, the failures their codes.
    std::int32_t Requested(const std::function<const StatusCache&()>& a_send,
                           const char* a_noResponse, const char* a_code500, bool a_logCodes);
    // Lock or unlock: two checks a second (three in a conflict) apart, then the post.
    std::int32_t LockTray(bool a_lock);
    bool Ready() const { return m_proxy != nullptr; }
    std::int32_t Result(std::int32_t a_rc) { return m_opResult = a_rc; }
    // The slot rules of a move: bins, the identifier of the source and the refusals before any
    // state check.
    std::int32_t CheckSlots(std::uint16_t a_from, std::uint16_t a_to, BinIndex::Enum& a_source,
                            BinIndex::Enum& a_dest, std::string& a_id);
    // The identifier of a_source in the cache, refused when it names no mount directory.
    std::int32_t FreshIdentifier(BinIndex::Enum a_source, std::string& a_id);
    // True when an exchange since a_mark (the cache's count of exchanges without a response)
    // got no HTTP response: a discovery then stops calling the controller.
    bool ControllerLost(std::uint64_t a_mark) const;
    std::uint64_t NoResponseMark() const;
    std::int32_t PrepareUnload(std::uint16_t a_from, BinIndex::Enum a_source);
    std::int32_t HandleLoad(std::uint16_t a_to, BinIndex::Enum a_dest, const std::string& a_id);
    // Mounts the cartridge on a_mountDir through a_devPath and checks the drive answers.
    std::int32_t MountLoaded(const std::string& a_devPath, const std::string& a_mountDir,
                             bool& a_timedOut);
    bool WaitCartridgeGone(const std::string& a_devPath);
    std::int32_t MoveResult(const StatusCache& a_cache);
    std::int32_t StateCheck(std::uint16_t a_from, std::uint16_t a_to, BinIndex::Enum a_source,
                            BinIndex::Enum a_dest);
    std::int32_t Discover(const std::vector<std::string>& a_devices, tagLibCtrlDevInfo* a_dev);
    void Print(const std::string& a_text) const;

    std::string m_serverName;
    std::int32_t m_opResult = 0;
    std::uint32_t m_retryCnt;
    HttpClient* m_client = nullptr;
    StatusCache* m_cache = nullptr;
    ServiceProxy* m_proxy = nullptr;
    bool debug = false;
};
} // namespace Didu
