// Storage scan, drive probes, mapping moves and the drive mapping with its cache file.
#include "DiduServiceFacade.h"

#include "DiduSystem.h"
#include "Log.h"
#include "oda_paths.h"
#include "odadrivesdk.h"

#include <boost/archive/binary_iarchive.hpp>
#include <boost/archive/binary_oarchive.hpp>
#include <boost/serialization/string.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <iomanip>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace Didu
{
namespace
{
// Uses lstat, so a symbolic link to a directory does not count as one, and an empty path gives
// false without a system call.
bool IsDirectory(const std::string& a_path)
{
    struct stat st;
    return !a_path.empty() && ::lstat(a_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Clears the whole name field and then copies at most three characters, so "sg1" fits whole and
// anything after the third character is cut. The copy writes no terminator of its own, which is
// why the readers below bound the field with strnlen.
void FillRecord(tagLibCtrlDevInfo& a_rec, std::uint16_t a_slot, const std::string& a_name)
{
    a_rec.slotNo = a_slot;
    std::memset(a_rec.deviceName, 0, sizeof a_rec.deviceName);
    std::memcpy(a_rec.deviceName, a_name.data(), std::min<size_t>(3, a_name.size()));
}

// Drops the five characters of "/dev/", so "/dev/sg1" gives "sg1". The path must have at least
// five characters, or substr throws; GetODADevices builds its paths with that prefix.
std::string NameOf(const std::string& a_devPath)
{
    return a_devPath.substr(5);
}

// Empty leftover directories of cartridges below the mount root that are not mount points.
void CleanMountRoot()
{
    // The root is joined to the entry names below with no separator, so it has to end in a slash.
    std::string root = oda_MediaRoot();
    struct stat rootSt;
    DIR* dir = ::opendir(root.c_str());
    if (!dir || ::stat(root.c_str(), &rootSt) != 0)
    {
        // The stat can fail after the directory was opened, so the handle is closed on this exit
        // too.
        if (dir)
            ::closedir(dir);
        return;
    }
    // The names are collected first and the directories removed afterwards, so no entry disappears
    // while readdir is still walking the same directory.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir))
        if (std::strncmp(e->d_name, "001", 3) == 0)
            names.push_back(e->d_name);
    ::closedir(dir);
    for (const std::string& n : names)
    {
        std::string p = root + n;
        struct stat st;
        // A directory on which a file system is mounted reports another device number than the
        // root, so comparing st_dev keeps mount points out. With lstat a symbolic link is left
        // alone as well.
        if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == rootSt.st_dev)
            ::rmdir(p.c_str()); // only an empty directory goes
    }
}
} // namespace

// Scans a_counts storage slots from a_index on. Each filled slot's cartridge is loaded into
// a_driveSlot, its barcode attribute is read through its mount directory and stored in m_cache,
// and the cartridge is moved back. a_slotInfo is filled only at the end, so an early error return
// leaves it as the caller passed it.
std::int32_t DiduServiceFacade::initStorageSlotInfo(std::uint16_t a_index, std::uint16_t a_counts,
                                                    tagLibCtrlSlotInfo* a_slotInfo,
                                                    std::uint16_t a_driveSlot)
{
    // Start value for the final return; the loop sets RC_OK after each slot it finishes.
    m_opResult = RC_NO_ANSWER;
    if (!Ready())
        return Result(RC_BAD_ARGUMENT);
    // An unmapped drive has an empty name and gives just "/dev/" here, so the mount check below
    // tests the name before it uses the path.
    const std::string dev0 = "/dev/" + drive_dev[0], dev1 = "/dev/" + drive_dev[1];
    Print("\nRUZU10: Check for mounted media.");
    if (debug)
    {
        Log::getInstance()->OutputLog(LOG_LEVEL_INFO, "<INFO> Check for mounted media.");
        std::printf("\nRUZU10: Device 0:%s, Device 1:%s.", dev0.c_str(), dev1.c_str());
        LOG_OUT(LOG_LEVEL_INFO, "<INFO> Device 0:%s, Device 1:%s.", dev0.c_str(), dev1.c_str());
    }
    // Has to come before the cleaning and before the first move, because the scan loads cartridges
    // into a drive and needs it free of mounted media.
    if ((!drive_dev[0].empty() && checkDriveMounted(dev0)) ||
        (!drive_dev[1].empty() && checkDriveMounted(dev1)))
    {
        Print("\nRUZU10: The media folder is not empty. Possibly, one or more drives have mounted "
              "media.\n"
              "RUZU10: Make sure all drives are empty before calling initialize. Exiting command "
              "with error now!");
        Log::getInstance()->OutputLog(LOG_LEVEL_ERROR, "<ERR> Initializing with mounted media. ");
        return Result(RC_SCAN_MOUNTED);
    }
    Print("\nRUZU10: Cleaning /media folder.");
    CleanMountRoot();
    if (a_index < 3001 || a_index > 3010)
    {
        LOG_OUT(LOG_LEVEL_ERROR, "<ERR> %d is not Storage Slot Number", a_index);
        return Result(RC_BAD_SLOT);
    }
    // The sum is one past the last slot asked for: 3008 with count 3 gives 3011 and covers 3008 to
    // 3010, while count 4 gives 3012 and is refused.
    if (unsigned(a_index) + a_counts > 3011)
    {
        LOG_OUT(LOG_LEVEL_ERROR, "<ERR> StarNo=%d, count=%d is out of range", a_index, a_counts);
        return Result(RC_BAD_SLOT);
    }
    unsigned char buffer[32];
    m_proxy->HttpGetStatus();
    Print(
        "\nRUZU10: Initializing Elements. This process will take several minutes. Please wait...");
    if (debug)
        Log::getInstance()->OutputLog(LOG_LEVEL_INFO, "<INFO> Initializing Elements.");
    bool skipped = false;
    for (unsigned s = a_index; s < unsigned(a_index) + a_counts; ++s)
    {
        const std::uint16_t slot = static_cast<std::uint16_t>(s);
        const BinIndex::Enum bin = BinIndex::ToBinIndex(slot);
        // Once the last operation has failed, the remaining slots are passed over, since this
        // branch sends no request that could change the state. The results gathered so far are
        // still copied out, but the call returns RC_NO_ANSWER.
        if (!m_cache->IsLastOperationSucceed())
        {
            skipped = true;
            continue;
        }
        // Blanking with ten spaces first means that a slot whose reading fails later does not keep
        // the barcode of an earlier cartridge.
        m_cache->SetSlotBarcode(bin, "          ");
        if (!m_cache->IsSlotFilled(bin))
        {
            // An empty slot needs no move. The blank barcode is written again after the status
            // request, so that it is the last value set for the slot.
            m_proxy->HttpGetStatus();
            m_cache->SetSlotBarcode(bin, "          ");
            m_opResult = RC_OK;
            continue;
        }
        // The barcode is read from this cartridge's own mount directory.
        const std::string mountDir = oda_MountDir(m_cache->GetSlotInfo(bin).id);
        // The mount directory is worked out before the move, because the identifier is looked up
        // by the slot that the cartridge is about to leave.
        std::int32_t rc = moveCartridge(slot, a_driveSlot);
        if (rc != RC_OK)
        {
            // Tries to bring the cartridge home after a failed load. The outcome of this second
            // move is ignored, and the caller gets the error of the first one.
            moveCartridge(a_driveSlot, slot);
            Log::getInstance()->OutputLog(LOG_LEVEL_ERROR,
                                          "<ERR> failed to move cartridge during init");
            return Result(rc);
        }
        if (!IsDirectory(mountDir))
        {
            Log::getInstance()->OutputLog(LOG_LEVEL_ERROR,
                                          "<ERR> Failed to open directory /media/001");
            return Result(RC_SCAN_BUFFER);
        }
        if (debug)
        {
            std::printf("\nRUZU10: Reading drive: %s.", mountDir.c_str());
            LOG_OUT(LOG_LEVEL_INFO, "<INFO> Reading drive: %s.", Log::Escape(mountDir).c_str());
        }
        // Cleared for each slot, so a barcode shorter than the previous one does not end in
        // leftover bytes.
        std::memset(buffer, 0, sizeof buffer);
        std::uint8_t v8 = 0;
        std::uint32_t v32 = 0;
        ODADriveSDK_Status st = ODADriveSDK_ReadAttribute(
            mountDir.c_str(), ODADriveSDK_ATTRIBUTE_BARCODE, &v8, &v32, buffer, 32);
        if (st != 0)
        {
            ODA_DUMP_EXCEPTION(st);
            // The cartridge goes back to its slot before the error is returned, so a failed read
            // does not leave the drive occupied if the move works.
            moveCartridge(a_driveSlot, slot);
            Log::getInstance()->OutputLog(LOG_LEVEL_ERROR,
                                          "<ERR> failed to ODADriveSDK_ReadAttribute()");
            return Result(RC_SCAN_ATTRIBUTE);
        }
        const StatusCache& cache = m_proxy->HttpGetStatus();
        if (cache.IsLastOperationSucceed())
        {
            // One byte more than the buffer, so a barcode that uses all 32 bytes still ends in a
            // null.
            char text[33] = {0};
            std::memcpy(text, buffer, 32);
            m_cache->SetSlotBarcode(bin, text);
        }
        else if (cache.IsHttpRequestSucceed())
        {
            Log::getInstance()->OutputLog(LOG_LEVEL_ERROR, "<ERR> Server is not connected");
            return Result(RC_NO_RESPONSE);
        }
        else if (cache.GetErrorCode() == 400)
        {
            LOG_OUT(LOG_LEVEL_ERROR, "<ERR> Response code is 400 at %d", 1064);
            return Result(RC_HTTP_400);
        }
        else if (cache.GetErrorCode() == 500)
        {
            Log::getInstance()->OutputLog(LOG_LEVEL_ERROR, "<ERR> Response code is 500 at &d");
            return Result(RC_HTTP_500);
        }
        else
            LOG_OUT(LOG_LEVEL_WARN, "<RTN> Unknown response code=%d at %d", cache.GetErrorCode(),
                    1072);
        // A cartridge that does not go back ends the scan.
        if ((rc = moveCartridge(a_driveSlot, slot)) != RC_OK)
        {
            Log::getInstance()->OutputLog(LOG_LEVEL_ERROR,
                                          "<ERR> failed to move cartridge back during init");
            return Result(rc);
        }
        m_opResult = RC_OK;
    }
    copySlotsInfo(*m_cache, a_index, a_counts, a_slotInfo);
    // One skipped slot is enough to turn the whole result into RC_NO_ANSWER, even when earlier
    // slots were read.
    return Result(skipped ? RC_NO_ANSWER : m_opResult);
}

// Finds drives by their "ODA-" entries in the device directory and appends the plain device path:
// "ODA-sg1" gives "/dev/sg1". The list is not cleared first, and it stays unchanged when the
// directory cannot be opened. The order is that of readdir, so a position in the list says nothing
// about drive slot 1001 or 1002.
void GetODADevices(std::vector<std::string>& a_drives)
{
    DIR* dir = ::opendir(oda_Path("/dev").c_str());
    if (!dir)
        return;
    while (dirent* e = ::readdir(dir))
    {
        std::string name = e->d_name;
        if (name.compare(0, 4, "ODA-") != 0)
            continue;
        std::string rest = name.substr(4);
        // The rest of the name must be non-empty and consist of letters, digits, underscores and
        // hyphens, because it becomes part of device paths and tool arguments. The cast matters
        // since isalnum is undefined for negative char values.
        bool ok = !rest.empty();
        for (char c : rest)
            ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-');
        if (ok)
            a_drives.push_back("/dev/" + rest);
    }
    ::closedir(dir);
}

// Returns an empty string when the drive cannot be queried. The length is bounded because the
// serial number may fill its field without a terminator.
std::string GetDriveSerialNumber(const std::string& a_drive)
{
    ODADriveSDK_DeviceInfo info;
    if (ODADriveSDK_GetDeviceInformation(a_drive.c_str(), &info) != 0)
        return std::string();
    return std::string(info.serialNumber, strnlen(info.serialNumber, sizeof info.serialNumber));
}

// Asks the drive up to five times and returns at once when a cartridge is seen. An empty drive
// therefore costs all five rounds with their Pause(10), which gives a freshly loaded cartridge
// time to show up. The return value is 0 or the status of the last query.
std::int64_t IsMediumPresentinDrive_ODA_didu(const std::string& a_path, bool& a_mediumPresent)
{
    ODADriveSDK_Status st = 0;
    std::uint32_t flag = 0;
    for (int i = 0; i < 5; ++i)
    {
        flag = 0;
        st = ODADriveSDK_CheckMediaExist(a_path.c_str(), &flag);
        if (st == 0 && flag == ODADriveSDK_CARTRIDGE_EXIST)
        {
            a_mediumPresent = true;
            return 0;
        }
        Pause(10);
    }
    // Only the last round counts here. After a failed last query a_mediumPresent keeps the
    // caller's value, so callers must test the return value first.
    if (st == 0)
        a_mediumPresent = flag != 0;
    return static_cast<std::int64_t>(st);
}

// Returns the first storage slot whose lowest status bit equals that of a_slotStatus: 0 asks for
// an empty slot, 1 for a full one. The result 0 stands both for no match and for a failed slot
// query, and the callers treat the two alike.
std::int16_t DiduServiceFacade::GetL10StorageSlotbyStatus(std::int16_t a_slotStatus)
{
    tagLibCtrlSlotInfo records[STORAGE_SLOT_COUNTS];
    std::memset(records, 0, sizeof records);
    if (getStorageSlotInfo(STORAGE_SLOT_START_INDEX, STORAGE_SLOT_COUNTS, records) != RC_OK)
    {
        Log::getInstance()->OutputLog(
            LOG_LEVEL_INFO, "<INFO> GetL10StorageSlotbyStatus  getStorageSlotInfo result!=0. Exit");
        return 0;
    }
    for (const tagLibCtrlSlotInfo& r : records)
    {
        // Higher status bits are ignored, so a record with status 3 matches a request for 1.
        if ((r.slotStatus & 1) != (static_cast<std::uint32_t>(a_slotStatus) & 1))
            continue;
        if (r.slotStatus & 1)
        {
            std::string id(r.volumeSerialNo, strnlen(r.volumeSerialNo, sizeof r.volumeSerialNo));
            LOG_OUT(LOG_LEVEL_INFO,
                    "<INFO> GetL10StorageSlotbyStatus Full slot:%d with media:%s  found.", r.slotNo,
                    Log::Escape(id).c_str());
        }
        else
            LOG_OUT(LOG_LEVEL_INFO, "<INFO> GetL10StorageSlotbyStatus Empty slot:%d found.",
                    r.slotNo);
        return static_cast<std::int16_t>(r.slotNo);
    }
    return 0;
}

// Empties both drives in at most five passes. True is returned only when a pass starts by finding
// both drives empty, so a successful move still needs a later pass to confirm it, and a move made
// in the fifth pass ends in false. Fewer than two devices give false at once.
bool DiduServiceFacade::UnLoadL10Drives(std::vector<std::string> a_drives)
{
    if (a_drives.size() < 2)
    {
        Log::getInstance()->OutputLog(LOG_LEVEL_INFO,
                                      "<INFO> UnLoadL10Drives No drive device received. Return");
        return false;
    }
    // Taken before the first pass, so that a request left unanswered from here on ends the loop
    // instead of costing further waits.
    const std::uint64_t mark = NoResponseMark();
    for (int pass = 1; pass <= 5 && !ControllerLost(mark); ++pass)
    {
        try
        {
            LOG_OUT(LOG_LEVEL_INFO, "<INFO> UnLoadL10Drives Retry: %d", pass);
            bool p0 = true, p1 = true;
            if (IsMediumPresentinDrive_ODA_didu(a_drives[0], p0) != 0 ||
                IsMediumPresentinDrive_ODA_didu(a_drives[1], p1) != 0)
            {
                Log::getInstance()->OutputLog(
                    LOG_LEVEL_INFO,
                    "<INFO> UnLoadL10Drives Failed to check if IsMediumPresentinDrive_ODA.");
                // A failed query uses up one of the five passes; without knowing the state of both
                // drives nothing is moved.
                continue;
            }
            if (!p0 && !p1)
            {
                Log::getInstance()->OutputLog(LOG_LEVEL_INFO,
                                              "<INFO> UnLoadL10Drives Both drives empty.");
                return true;
            }
            // The drive slots are tried in turn because it is not known which of them holds the
            // cartridge that was seen.
            for (std::uint16_t driveSlot : {std::uint16_t(1001), std::uint16_t(1002)})
            {
                if (ControllerLost(mark))
                    break;
                // Looked up anew for each drive slot, since the cartridge needs a free storage
                // slot at the moment of the move.
                std::int16_t empty = GetL10StorageSlotbyStatus(0);
                if (empty == 0)
                {
                    Log::getInstance()->OutputLog(
                        LOG_LEVEL_INFO,
                        "<INFO> UnLoadL10Drives No valid slot found to perform unload. Exit");
                    continue;
                }
                // Both devices are ejected before either slot is unloaded, because the link
                // between device name and drive slot is just what the mapping has yet to find out.
                for (const std::string& d : {a_drives[0], a_drives[1]})
                {
                    GetStdoutFromCommand(GetSettings().ejectTool, {d});
                    Pause(5);
                }
                const std::string& tool = GetSettings().ejectTool;
                LOG_OUT(LOG_LEVEL_INFO, "<INFO> UnLoadL10Drives Done: %s and %s",
                        (tool + " " + a_drives[0]).c_str(), (tool + " " + a_drives[1]).c_str());
                LOG_OUT(LOG_LEVEL_INFO, "<INFO> UnLoadL10Drives Unload Moving from %d to %d",
                        driveSlot, empty);
                std::printf("\n UnLoadL10Drives Unload Moving from %d to %d", driveSlot, empty);
                if (simpleMove(driveSlot, static_cast<std::uint16_t>(empty)) == 0)
                {
                    std::printf("\n UnLoadL10Drives  Unload ok.");
                    Log::getInstance()->OutputLog(LOG_LEVEL_INFO,
                                                  "<INFO> UnLoadL10Drives Unload ok.");
                    // One move per pass is enough. With both drives loaded, one pass can empty
                    // 1001; in the next, the move from 1001 fails and 1002 gets its turn; the pass
                    // after that finds both empty.
                    break;
                }
                std::printf("\n UnLoadL10Drives Failed to Unload Medium.");
                Log::getInstance()->OutputLog(LOG_LEVEL_INFO,
                                              "<INFO> UnLoadL10Drives Failed to Unload Medium.");
            }
        }
        catch (...)
        {
            // An exception costs only the current pass; the loop goes on with the next one.
            Log::getInstance()->OutputLog(LOG_LEVEL_INFO, "<INFO> UnLoadL10Drives Exception.");
        }
    }
    return false;
}

// Variant of the cartridge move for the mapping, where the caller names the device that it
// supposes to be in the target drive. After a move into a drive it waits for that device to answer
// and mounts it, so a wrong guess can show up as a timeout or a failed mount. The device name is
// expected with its "ODA-" prefix.
std::int32_t DiduServiceFacade::moveCartridgeL10Mapping(std::uint16_t a_from, std::uint16_t a_to,
                                                        const std::string& a_drive_dev_name)
{
    BinIndex::Enum source, dest;
    std::string id;
    // CheckSlots also fills source, dest and id, so nothing below may run before it has succeeded.
    if (std::int32_t rc = CheckSlots(a_from, a_to, source, dest, id))
        return rc;
    const bool dstDrive = BinIndex::IsDrive(dest);
    if (m_retryCnt == 0)
    {
        Log::getInstance()->OutputLog(LOG_LEVEL_ERROR, "<ERR> Unknown error");
        return Result(RC_NO_ANSWER);
    }
    std::int32_t rc = StateCheck(a_from, a_to, source, dest);
    if (rc != RC_OK)
        return rc;
    // Needed only for a load, because the identifier is used further down to choose the mount
    // directory.
    if (dstDrive && (rc = FreshIdentifier(source, id)) != RC_OK)
        return rc;
    // Skips the four characters of "ODA-" and takes up to three more, so "ODA-sg1" gives "sg1". A
    // name of four characters or fewer gives an empty string.
    const std::string devName =
        a_drive_dev_name.size() > 4 ? a_drive_dev_name.substr(4, 3) : std::string();
    const std::string devPath = "/dev/" + devName;
    std::printf("\nRUZU10: Moving media from: %d, to: %d.", a_from, a_to);
    LOG_OUT(LOG_LEVEL_INFO, "<INFO> Moving media from: %d, to: %d.", a_from, a_to);
    if (!m_proxy->HttpPostMoveCartridge(source, dest).IsLastOperationSucceed())
        return Result(RC_NO_DEVICE);
    m_proxy->HttpGetStatus();
    char barcode[25] = {0};
    m_cache->GetSlotBarcode(BinIndex::ToBinIndex(a_from), barcode);
    // The barcode follows the cartridge to its new slot only when it starts with 1 or 2, so a
    // blank or empty one does not overwrite what the target has.
    if (barcode[0] == '1' || barcode[0] == '2')
        m_cache->SetSlotBarcode(BinIndex::ToBinIndex(a_to), barcode);
    if (!dstDrive)
        return Result(RC_NO_DEVICE);
    const std::string mountDir = oda_MountDir(id);
    // Checked before the directory is created and the mount starts, since both names end up in
    // paths.
    if (mountDir.empty() || !oda_IsValidName(devName))
    {
        Log::getInstance()->OutputLog(LOG_LEVEL_ERROR,
                                      "<ERR> Failed to create mount point: " + Log::Escape(id));
        return Result(RC_MOUNT_NO_ANSWER);
    }
    // A failure is logged but does not stop the load, because the directory may already be there;
    // whether the mount works is decided by MountLoaded.
    if (::mkdir(mountDir.c_str(), 0755) != 0)
        Log::getInstance()->OutputLog(LOG_LEVEL_ERROR,
                                      std::string("<ERR> Failed to create mount point: ") +
                                          std::strerror(errno));
    bool answered = false;
    // Polls the device until it answers, for at most 20 rounds. Each round pauses 5 and then 1,
    // which makes 120 in all before the load is given up as a timeout.
    for (int i = 0; i < 20 && !answered; ++i)
    {
        Pause(5);
        ODADriveSDK_BasicInfo info;
        answered = ODADriveSDK_GetInformation(devPath.c_str(), &info) == 0;
        Pause(1);
    }
    if (!answered)
    {
        Log::getInstance()->OutputLog(LOG_LEVEL_ERROR, "<ERR> Failed to get dev-info timeout");
        return Result(RC_DRIVE_TIMEOUT);
    }
    // Even after the drive has answered, another 50 in pauses pass before the mount is tried.
    Pause(30);
    Pause(20);
    // Built only for the messages; MountLoaded receives the device and the directory as separate
    // arguments.
    const std::string call =
        GetSettings().mountTool + " -t odaudf " + devPath + " \"" + mountDir + "\"";
    std::printf("\nRUZU10: %s.", call.c_str());
    LOG_OUT(LOG_LEVEL_INFO, "<INFO> Mount point name: %s.", Log::Escape(call).c_str());
    bool timedOut = false;
    rc = MountLoaded(devPath, mountDir, timedOut);
    // The device is recorded for the drive only after a successful mount: index 0 for DRIVE1,
    // index 1 for the other. initStorageSlotInfo later uses these names in its check for mounted
    // media.
    if (rc == RC_OK)
        drive_dev[dest == BinIndex::DRIVE1 ? 0 : 1] = devName;
    return Result(rc);
}

std::string L10DriveMappingCache::Path()
{
    return oda_Path("/var/opt/tlx/tmp/.drive.cache");
}

// Serializes the mapping into memory first and hands the finished bytes over in one piece, so an
// error while serializing does not touch the file. Exceptions are turned into false.
bool L10DriveMappingCache::WriteDriveCache() const
{
    try
    {
        std::ostringstream out;
        {
            // The inner block ends the archive's life before out.str() is called, because an
            // archive may complete its output only in its destructor. The binary format depends on
            // the platform, so the file is meant for the machine that wrote it.
            boost::archive::binary_oarchive ar(out, 0);
            L10DriveMappingCache copy = *this;
            ar << copy;
        }
        return oda_WriteFileAtomic(Path(), out.str());
    }
    catch (...)
    {
        return false;
    }
}

// Loads the mapping from the cache file if the file passes the checks on type, owner, mode and
// size. Whenever false is returned, the object still holds its former values.
bool L10DriveMappingCache::ReadDriveCache()
{
    int fd = oda_OpenNoFollow(Path(), O_RDONLY);
    if (fd < 0)
        return false;
    struct stat st;
    // Accepts a regular file owned by root, not writable for group or others and at most 4096
    // bytes long. The test runs on the open descriptor, so it applies to the same file that is
    // read afterwards.
    bool trusted = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
                   (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && st.st_size <= 4096;
    std::string data;
    if (trusted)
    {
        // One byte larger than the limit, so a file that grew after the size check shows up as a
        // read of 4097 bytes and is refused.
        char buf[4097];
        ssize_t n = ::read(fd, buf, sizeof buf);
        trusted = n >= 0 && n <= 4096;
        if (trusted)
            data.assign(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (!trusted)
        return false;
    try
    {
        std::istringstream in(data);
        boost::archive::binary_iarchive ar(in, 0);
        // Read into a separate object that is assigned only after the length checks, so a damaged
        // or cut-off archive cannot leave a half-filled mapping behind.
        L10DriveMappingCache read;
        ar >> read;
        for (int i = 0; i < 2; ++i)
            if (read.devName[i].size() > 64 || read.devSerialNumber[i].size() > 64)
                return false;
        *this = read;
        return true;
    }
    catch (...)
    {
        return false;
    }
}

std::string L10DriveMappingCache::Print() const
{
    std::ostringstream out;
    // Pads three left-aligned columns to 15, 25 and 50 characters. The widths are minimums, so a
    // longer value is not cut but shifts the rest of its row.
    auto row = [&](const std::string& a, const std::string& b, const std::string& c)
    { out << std::left << std::setw(15) << a << std::setw(25) << b << std::setw(50) << c << "\n"; };
    row("Drive", "Device Name", "Serial Number");
    for (int i = 0; i < 2; ++i)
        row(i == 0 ? "1001" : "1002", devName[i].empty() ? "N/A" : "/dev/" + devName[i],
            devSerialNumber[i].empty() ? "N/A" : devSerialNumber[i]);
    out << "Default Drive Location (in case of only 1 drive): " << defaultDrive << "\n";
    return out.str();
}

// Finds which device sits in drive slot 1001 and which in 1002, trying the cheapest source first:
// the names in memory, then the cache file, then a default for a single drive, and last the moves
// in Discover. Returns 0 or -1. a_dev must have two records, index 0 for 1001 and index 1 for
// 1002; a record without a mapping is not touched, so the caller has to clear both beforehand.
std::int32_t DiduServiceFacade::L10DriveMapping(tagLibCtrlDevInfo* a_dev)
{
    std::vector<std::string> devices;
    try
    {
        GetODADevices(devices);
    }
    catch (...)
    {
        std::printf("\nNo Drives Found in /dev/ODA-");
        return -1;
    }
    for (const std::string& d : devices)
        LOG_OUT(LOG_LEVEL_INFO, "<INFO> L10DriveMapping Drive Name: %s", d.c_str());
    if (devices.empty())
    {
        Log::getInstance()->OutputLog(LOG_LEVEL_INFO,
                                      "<INFO> L10DriveMapping No drives found in /dev/ODA-");
        std::printf("\nL10DriveMapping No drives found in /dev/ODA-");
        return -1;
    }
    // There are only the two drive slots 1001 and 1002 to assign, so a third device cannot be
    // placed.
    if (devices.size() > 2)
    {
        const char* text = "<INFO> L10DriveMapping More then 2 drive names found in L10. Return";
        Log::getInstance()->OutputLog(LOG_LEVEL_INFO, text);
        std::printf("%s", text);
        return -1;
    }
    // Alias for the names kept in memory; writing through l1 below changes drive_name_cache
    // itself.
    std::string* l1 = drive_name_cache;
    if (!l1[0].empty() && !l1[1].empty())
    {
        LOG_OUT(LOG_LEVEL_INFO,
                "<INFO> L10DriveMapping L1 Cache : Cached mapping found for both 1001:%s 1002:%s",
                l1[0].c_str(), l1[1].c_str());
        FillRecord(a_dev[0], 1001, l1[0]);
        FillRecord(a_dev[1], 1002, l1[1]);
        return 0;
    }
    // With one name known, only its record is filled, and neither the cache file nor the moves are
    // tried. For i = 1 that is a_dev[1] with slot 1002.
    if (!l1[0].empty() || !l1[1].empty())
    {
        int i = l1[0].empty() ? 1 : 0;
        LOG_OUT(LOG_LEVEL_INFO,
                "<INFO> L10DriveMapping L1 Cache : Cached mapping found for ONE %d:%s", 1001 + i,
                l1[i].c_str());
        FillRecord(a_dev[i], static_cast<std::uint16_t>(1001 + i), l1[i]);
        return 0;
    }
    L10DriveMappingCache file;
    bool read = false;
    try
    {
        read = file.ReadDriveCache();
        if (read)
        {
            LOG_OUT(LOG_LEVEL_INFO, "<INFO> L10DriveMapping Cache file read:\n%s",
                    file.Print().c_str());
            // Both the name and the serial number have to match, because device names can be
            // handed out differently after a restart. If the file holds sg1 with serial A and sg1
            // now reports serial B, the entry is not used.
            for (const std::string& d : devices)
                for (int j = 0; j < 2; ++j)
                    if (NameOf(d) == file.devName[j] &&
                        GetDriveSerialNumber(d) == file.devSerialNumber[j])
                    {
                        l1[j] = NameOf(d);
                        break;
                    }
        }
    }
    catch (...)
    {
        // A problem with the cache file is not fatal; the mapping goes on with the remaining ways.
        Log::getInstance()->OutputLog(
            LOG_LEVEL_INFO, "<INFO> L10DriveMapping Failed to check for Hard Cache drive mapping");
    }
    if (!l1[0].empty() && !l1[1].empty())
    {
        LOG_OUT(LOG_LEVEL_INFO,
                "<INFO> L10DriveMapping L2 Cache : Hard Cache found for both "
                "drive_name_cache[0]:%s drive_name_cache[1]:%s ",
                l1[0].c_str(), l1[1].c_str());
        FillRecord(a_dev[0], 1001, l1[0]);
        FillRecord(a_dev[1], 1002, l1[1]);
        return 0;
    }
    if (devices.size() == 1)
    {
        const std::string& p = devices[0];
        const std::string n = NameOf(p);
        // Slot for a single drive when no cache file could be read. With a file whose serial
        // numbers both differ from this drive's, the file's default drive replaces it.
        std::int32_t slot = 1001;
        if (read)
        {
            std::string serial = GetDriveSerialNumber(p);
            // Only the serial number is compared here, so the drive is recognised even if its
            // device name has changed since the file was written.
            if (serial == file.devSerialNumber[0])
            {
                l1[0] = n;
                FillRecord(a_dev[0], 1001, n);
                LOG_OUT(LOG_LEVEL_INFO,
                        "<INFO> L10DriveMapping Only one drive detected, SerialNumber:%s . Hard "
                        "Cache Mapping 1001:%s",
                        Log::Escape(serial).c_str(), p.c_str());
            }
            else if (serial == file.devSerialNumber[1])
            {
                l1[1] = n;
                FillRecord(a_dev[1], 1002, n);
                LOG_OUT(LOG_LEVEL_INFO,
                        "<INFO> L10DriveMapping Only one drive detected, SerialNumber:%s . Hard "
                        "Cache Mapping 1002:%s",
                        Log::Escape(serial).c_str(), p.c_str());
                slot = 1002;
            }
            else
                slot = file.defaultDrive;
        }
        l1[0] = n;
        FillRecord(a_dev[0], static_cast<std::uint16_t>(slot), n);
        LOG_OUT(LOG_LEVEL_INFO,
                "<INFO> L10DriveMapping Only one drive found in /dev/ODA-. Using default drive "
                "mapping value. (Use "
                "drive mapping tool to override this) %d:%s",
                slot, p.c_str());
        std::printf("\nL10DriveMapping Only one drive found in /dev/ODA-.  Using default drive "
                    "mapping value. (Use "
                    "drive mapping tool to override this) %d:%s",
                    slot, p.c_str());
        return 0;
    }
    // Exactly two devices are left at this point, since none, one and more than two have returned
    // above; Discover relies on that.
    return Discover(devices, a_dev);
}

// True as soon as the count of missing responses differs from the mark taken earlier, so a single
// unanswered request is enough.
bool DiduServiceFacade::ControllerLost(std::uint64_t a_mark) const
{
    return NoResponseMark() != a_mark;
}

// Snapshot of the counter for a later ControllerLost call. Without a cache object it is 0 each
// time, so no loss is reported then.
std::uint64_t DiduServiceFacade::NoResponseMark() const
{
    return m_cache ? m_cache->m_noResponses : 0;
}

// Finds the mapping by experiment: with both drives empty, it loads a cartridge into one drive
// slot and asks one device whether it sees it. A yes fixes that pair, and the other device gets
// the other slot by elimination. a_devices must hold exactly two entries. Returns 0 after the
// first proven pair, or -1 if a drive is mounted, the library stops answering or five attempts
// bring no proof.
std::int32_t DiduServiceFacade::Discover(const std::vector<std::string>& a_devices,
                                         tagLibCtrlDevInfo* a_dev)
{
    // Discovery moves cartridges through the drives: never while a drive's file system is mounted.
    for (const std::string& d : a_devices)
        if (IsInMountTable(d))
        {
            LOG_OUT(LOG_LEVEL_INFO,
                    "<ERROR> L10DriveMapping Drive %s is mounted. No mapping by moves.", d.c_str());
            return -1;
        }
    const char* text = "<INFO> L10DriveMapping Failed to get mappings from L1 and L2 Cache. Will "
                       "perform move and get "
                       "the mappings. This may take 10-20 minutes.";
    std::printf("\n L10DriveMapping Failed to get mappings from L1 and L2 Cache. Will perform move "
                "and get the "
                "mappings. This may take 10-20 minutes.");
    Log::getInstance()->OutputLog(LOG_LEVEL_INFO, text);
    auto info = [](const std::string& a_text)
    { Log::getInstance()->OutputLog(LOG_LEVEL_INFO, a_text); };
    // A controller that gave no HTTP response is not called again in this discovery: every step
    // would wait minutes on the drives for nothing.
    const std::uint64_t mark = NoResponseMark();
    // Logs the loss and returns true if a response went missing since the mark; the loop asks it
    // before each new combination.
    auto lost = [&]
    {
        if (!ControllerLost(mark))
            return false;
        info("<ERROR> L10DriveMapping The library does not answer. Mapping stopped.");
        return true;
    };
    for (int attempt = 1; attempt <= 5; ++attempt)
    {
        std::printf("\n Try: %d", attempt);
        LOG_OUT(LOG_LEVEL_INFO, "<INFO> L10DriveMapping Try: %d", attempt);
        // Each attempt goes through four combinations: the first device with 1001 and 1002, then
        // the second with 1001 and 1002. Five attempts make at most 20 tries.
        for (size_t i = 0; i < 2; ++i)
            for (std::uint16_t slot : {std::uint16_t(1001), std::uint16_t(1002)})
            {
                const std::string& di = a_devices[i];
                const std::string& other = a_devices[1 - i];
                if (lost())
                    return -1;
                try
                {
                    info("<INFO> L10DriveMapping We need both drives empty. Hence unloading both "
                         "the drives.");
                    // Without this a cartridge already lying in a drive could be taken for the one
                    // just loaded and prove a wrong pair. It also clears away what a failed try
                    // before this one left behind.
                    if (!UnLoadL10Drives(a_devices))
                    {
                        info("<ERROR> L10DriveMapping Both drives not unloaded. Mapping might turn "
                             "out to be wrong.");
                        continue;
                    }
                    LOG_OUT(LOG_LEVEL_INFO, "<INFO> L10DriveMapping Checking for %s ===> %d",
                            di.c_str(), slot);
                    bool present = true;
                    if (IsMediumPresentinDrive_ODA_didu(di, present) != 0)
                    {
                        info("<ERROR> L10DriveMapping Failed to check if "
                             "IsMediumPresentinDrive_ODA.");
                        continue;
                    }
                    // The device must report empty before the load, or its later report of a
                    // cartridge would prove nothing.
                    if (present)
                    {
                        LOG_OUT(LOG_LEVEL_INFO,
                                "<ERROR> L10DriveMapping RETRY: THIS SHOULD HAVE NOT HAPPENED %d",
                                1);
                        continue;
                    }
                    std::int16_t filled = GetL10StorageSlotbyStatus(1);
                    if (filled == 0)
                    {
                        info("<ERROR> L10DriveMapping No valid slot found. ");
                        continue;
                    }
                    std::printf("\n Load Moving from %d to %d", filled, slot);
                    LOG_OUT(LOG_LEVEL_INFO, "<INFO> L10DriveMapping Load Moving from %d to %d",
                            filled, slot);
                    // The prefix is put back because the called method strips four characters from
                    // the name. A failure here can simply mean that the device belongs to the
                    // other slot, so the loop goes on to the next combination.
                    if (moveCartridgeL10Mapping(static_cast<std::uint16_t>(filled), slot,
                                                "ODA-" + NameOf(di)) != 0)
                    {
                        std::printf("\n L10DriveMapping Failed to Load Medium.");
                        info("<ERROR> L10DriveMapping Failed to Load Medium.");
                        continue;
                    }
                    std::printf("\n L10DriveMapping Load ok.");
                    info("<INFO> L10DriveMapping Load ok.");
                    // Set to false first, so that only a positive answer from the device after the
                    // load counts as proof.
                    present = false;
                    if (IsMediumPresentinDrive_ODA_didu(di, present) != 0 || !present)
                        continue;
                    std::printf("\n Correct Mapping of drive:%d and drive name:%s", slot,
                                di.c_str());
                    LOG_OUT(LOG_LEVEL_INFO,
                            "<INFO> L10DriveMapping Correct Mapping of drive:%d and drive name:%s ",
                            slot, di.c_str());
                    // Index of the proven slot. If /dev/sg2 sees the cartridge loaded into 1002,
                    // mine is 1, so entry 1 becomes "sg2" and entry 0 gets the name of the other
                    // device.
                    int mine = slot == 1001 ? 0 : 1;
                    drive_name_cache[mine] = NameOf(di);
                    drive_name_cache[1 - mine] = NameOf(other);
                    FillRecord(a_dev[0], 1001, drive_name_cache[0]);
                    FillRecord(a_dev[1], 1002, drive_name_cache[1]);
                    LOG_OUT(LOG_LEVEL_INFO,
                            "<INFO> L10DriveMapping Mapping done. Unloading the drive %d to %d",
                            slot, filled);
                    // The medium is ejected before the library takes the cartridge back to the
                    // slot it came from.
                    GetStdoutFromCommand(GetSettings().ejectTool, {di});
                    Pause(5);
                    // A failed return move is only logged, because the mapping is already proven
                    // and should still be saved.
                    if (simpleMove(slot, static_cast<std::uint16_t>(filled)) != 0)
                    {
                        std::printf("\n L10DriveMapping Failed to UnLoad drive.");
                        info("<ERROR> L10DriveMapping Failed to UnLoad drive.");
                    }
                    else
                    {
                        std::printf("\n L10DriveMapping UnLoad ok.");
                        info("<INFO> L10DriveMapping UnLoad ok.");
                    }
                    LOG_OUT(
                        LOG_LEVEL_INFO,
                        "<INFO> L10DriveMapping 2 drive_name_cache[0]:%s drive_name_cache[1]:%s ",
                        drive_name_cache[0].c_str(), drive_name_cache[1].c_str());
                    // Both serial numbers are stored next to the names, since L10DriveMapping
                    // accepts a cached entry for a pair of drives only when both agree.
                    L10DriveMappingCache file;
                    file.defaultDrive = 1001;
                    for (int j = 0; j < 2; ++j)
                    {
                        file.devName[j] = drive_name_cache[j];
                        file.devSerialNumber[j] =
                            GetDriveSerialNumber("/dev/" + drive_name_cache[j]);
                    }
                    // A failed write does not change the result, as the names remain in
                    // drive_name_cache; only the copy on disk is lacking.
                    if (file.WriteDriveCache())
                    {
                        info("<INFO> L10DriveMapping Saved the mapping to Hard Cache. You can "
                             "clear cache using drive "
                             "mapping tool.");
                        LOG_OUT(LOG_LEVEL_INFO, "<INFO> L10DriveMapping Changes saved are:\n%s",
                                file.Print().c_str());
                    }
                    else
                        info("<ERROR> L10DriveMapping Failed to hard cache the mappings. Will try "
                             "to save next time.");
                    return 0;
                }
                catch (...)
                {
                    // An exception counts as a failed combination and the loops continue. The
                    // inner try is there because the logging can throw too, and in that case the
                    // discovery ends with -1.
                    try
                    {
                        std::printf(
                            "\n L10DriveMapping Error with mapping of drive:%d and drive name:%s",
                            slot, di.c_str());
                        LOG_OUT(LOG_LEVEL_INFO,
                                "<ERROR> L10DriveMapping Error with mapping of drive:%d and drive "
                                "name:%s",
                                slot, di.c_str());
                    }
                    catch (...)
                    {
                        std::printf("\n L10DriveMapping Exception.....Retry");
                        info("<ERROR> L10DriveMapping Exception.....Retry");
                        return -1;
                    }
                }
            }
    }
    return -1;
}

// Runs the mapping and copies both names into drive_dev, which initStorageSlotInfo needs for its
// mount check. The records are read even when the mapping failed, so the caller must pass two
// records with cleared names.
std::int32_t DiduServiceFacade::getDeviceMap(tagLibCtrlDevInfo* a_dev)
{
    try
    {
        std::int32_t rc = L10DriveMapping(a_dev);
        // The length is bounded by the field size, because a name that fills the field has no
        // terminator.
        for (int i = 0; i < 2; ++i)
            drive_dev[i] = std::string(a_dev[i].deviceName,
                                       strnlen(a_dev[i].deviceName, sizeof a_dev[i].deviceName));
        LOG_OUT(LOG_LEVEL_INFO, "<INFO> getDriveMap result:%d drive_dev[0]:%s drive_dev[1]:%s ", rc,
                drive_dev[0].c_str(), drive_dev[1].c_str());
        return rc;
    }
    catch (...)
    {
        std::printf("\n getDriveMap exception");
        return -1;
    }
}

// Writes the device name of drive slot 1001 or 1002 with its "ODA-" prefix to a_sdstring, which
// must have room for 8 bytes. When no mapping is known yet, the call can start the long discovery
// by moves.
bool DiduServiceFacade::getDriveDeviceName(char* a_sdstring, std::uint16_t a_drv)
{
    if (a_drv != 1001 && a_drv != 1002)
        return false;
    try
    {
        tagLibCtrlDevInfo dev[2];
        // The mapping fills only the records it has a name for, so a cleared record is how a drive
        // without a mapping is recognised below.
        std::memset(dev, 0, sizeof dev);
        std::int32_t rc = L10DriveMapping(dev);
        if (rc != 0)
        {
            LOG_OUT(LOG_LEVEL_INFO, "<INFO> getDriveDeviceName result:%d", rc);
            return false;
        }
        // Slot 1001 takes record 0 and slot 1002 record 1; the check at the top keeps the index
        // within the array.
        const tagLibCtrlDevInfo& d = dev[a_drv - 1001];
        std::string name(d.deviceName, strnlen(d.deviceName, sizeof d.deviceName));
        // Reached with an empty name when the mapping succeeded for the other drive only.
        if (name.empty())
            return false;
        // Four characters of prefix, up to three of the name and the terminator make exactly 8, as
        // in "ODA-sg1".
        std::snprintf(a_sdstring, 8, "ODA-%s", name.c_str());
        LOG_OUT(LOG_LEVEL_INFO, "<INFO> getDriveDeviceName result:%d drv:%d sdstring:%s ", 0, a_drv,
                a_sdstring);
        return true;
    }
    catch (...)
    {
        std::printf("\n getDriveDeviceName exception");
        Log::getInstance()->OutputLog(LOG_LEVEL_INFO, "<INFO>  getDriveDeviceName exception");
        return false;
    }
}
} // namespace Didu
