/*
 * Answers the daemon's CORBA operations from two sources: the drive SDK over the directory
 * backend, and state that a test scripts beforehand. Mount state has no flag for backend drives;
 * it is derived from the reported capacity, which mounting, formatting and ejecting consult.
 * Unmounts, the mount test and eject look in the scripted drive table first and fall through to
 * the backend only when it does not apply. Two mutexes split the state: m_mutex covers the record
 * file and library description, m_station_x the station, lamps, drive table and call list. Neither
 * is recursive, so an operation records its call before taking a lock.
 */
#include "peer_lif.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "oda_backend.h"
#include "oda_paths.h"
#include "odadrivesdk.h"

namespace
{

// The SDK structures hold text in fixed-size character arrays. Bounding the scan by the array size
// keeps a value that fills its array, with no terminator, from being read past the end.
std::string Text(const char* a_text, std::size_t a_max)
{
    return std::string(a_text, strnlen(a_text, a_max));
}

// The backend's name of a drive path "/dev/<name>"; empty for anything else.
std::string DriveName(const char* a_path)
{
    const std::string path = a_path ? a_path : "";
    // The order matters: substr(5) is reached only once the first five characters matched, so a
    // path shorter than that returns empty instead of throwing out_of_range. "/dev/sg3" yields
    // "sg3", provided the backend's name check accepts it.
    if (path.compare(0, 5, "/dev/") != 0 || !oda_IsValidName(path.substr(5)))
        return std::string();
    return path.substr(5);
}

bool MakeDir(const std::string& a_dir)
{
    // An existing directory counts as success, so mounting the same cartridge again works. Only
    // the last level is created; the parent has to exist.
    return mkdir(a_dir.c_str(), 0755) == 0 || errno == EEXIST;
}

} // namespace

void peer_LIF_i::Record(const std::string& a_line)
{
    // Read without the lock, which holds because m_record is set in the constructor and not
    // changed afterwards.
    if (m_record.empty())
        return;
    // Callers must not hold m_mutex here, or the thread would block on itself; the library
    // operations therefore call Record before they lock.
    std::lock_guard<std::mutex> lock(m_mutex);
    const int fd = oda_OpenNoFollow(m_record, O_WRONLY | O_CREAT | O_APPEND);
    if (fd < 0)
        return;
    // Text and newline go out in one write on a descriptor opened for appending, so calls recorded
    // by different threads or processes stay on separate lines.
    const std::string line = a_line + "\n";
    if (write(fd, line.data(), line.size()) < 0)
    {
        // The record is for the test only.
    }
    close(fd);
}

// A drive counts as mounted when the information call succeeds and reports a capacity other than
// 0. A failing call reads as not mounted, so callers that need to tell the two apart must query
// again, as MountCartridgeByDriveName_ODA does.
bool peer_LIF_i::Mounted(const char* a_drive)
{
    ODADriveSDK_BasicInfo info;
    return ODADriveSDK_GetInformation(a_drive, &info) == 0 && info.usageInfo.capacity != 0;
}

CORBA::LongLong peer_LIF_i::GetODAdriveInfo(const char* a_path, tlx::i_ODADriveInfo_t_out a_info)
{
    Record(std::string("GetODAdriveInfo ") + a_path);
    tlx::i_ODADriveInfo_t_var out = new tlx::i_ODADriveInfo_t();
    // Defaults go in before the query so that a failed status still comes with a complete
    // structure. The alarm codes stay 0 even on success.
    out->driveModel = CORBA::string_dup("");
    out->serialNo = CORBA::string_dup("");
    out->firmwareVer = CORBA::string_dup("");
    out->alarm_mainCode = 0;
    out->alarm_subCode = 0;
    ODADriveSDK_DeviceInfo dev;
    const ODADriveSDK_Status st = ODADriveSDK_GetDeviceInformation(a_path, &dev);
    if (st == 0)
    {
        out->driveModel = CORBA::string_dup(Text(dev.modelName, sizeof dev.modelName).c_str());
        out->serialNo = CORBA::string_dup(Text(dev.serialNumber, sizeof dev.serialNumber).c_str());
        out->firmwareVer =
            CORBA::string_dup(Text(dev.firmwareVersion, sizeof dev.firmwareVersion).c_str());
    }
    // _retn hands ownership to the out parameter; otherwise the _var would free the structure on
    // return.
    a_info = out._retn();
    return CORBA::LongLong(st);
}

CORBA::LongLong peer_LIF_i::GetODAMediumType(const char* a_path, CORBA::Octet& a_type)
{
    Record(std::string("GetODAMediumType ") + a_path);
    ODADriveSDK_BasicInfo info;
    const ODADriveSDK_Status st = ODADriveSDK_GetInformation(a_path, &info);
    // On failure a_type is left as it came in; the status tells whether it is valid.
    if (st == 0)
        a_type = info.mediumType;
    return CORBA::LongLong(st);
}

CORBA::LongLong peer_LIF_i::GetODAMediumInfo(const char* a_path, tlx::i_ODAMediumInfo_t_out a_info)
{
    Record(std::string("GetODAMediumInfo ") + a_path);
    tlx::i_ODAMediumInfo_t_var out = new tlx::i_ODAMediumInfo_t();
    out->serialNumber = CORBA::string_dup("");
    out->initializationCount = out->initializationId = out->modificationId = 0;
    out->numberOfDiscs = out->mediumType = out->volumeType = out->index = out->condition = 0;
    out->mountStatus = out->writeProtectReason = out->accessMode = 0;
    out->capacity = out->available = out->used = 0;
    ODADriveSDK_BasicInfo info;
    const ODADriveSDK_Status st = ODADriveSDK_GetInformation(a_path, &info);
    if (st == 0)
    {
        out->serialNumber =
            CORBA::string_dup(Text(info.serialNumber, sizeof info.serialNumber).c_str());
        out->initializationCount = info.initializationCount;
        out->initializationId = info.initializationId;
        out->modificationId = info.modificationId;
        out->numberOfDiscs = info.numberOfDiscs;
        out->mountStatus = info.mountStatus;
        out->writeProtectReason = info.writeProtectReason;
        out->accessMode = info.accessMode;
        out->mediumType = info.mediumType;
        out->volumeType = CORBA::Octet(info.volumeType);
        out->index = info.usageInfo.index;
        out->condition = info.usageInfo.condition;
        out->capacity = info.usageInfo.capacity;
        out->available = info.usageInfo.available;
        out->used = info.usageInfo.used;
    }
    // Has to be taken before _retn, which leaves out holding null.
    const bool empty = out->capacity == 0;
    a_info = out._retn();
    // A successful query with capacity 0, the same condition Mounted reads as unmounted, is
    // answered with 1, yet the structure still carries the serial number and other fields. An SDK
    // error takes precedence: status 5 is returned as 5 whatever the capacity.
    return st == 0 && empty ? 1 : CORBA::LongLong(st);
}

CORBA::LongLong peer_LIF_i::IsMediumPresentinDrive_ODA(const char* a_path,
                                                       CORBA::Boolean& a_present)
{
    Record(std::string("IsMediumPresentinDrive_ODA ") + a_path);
    std::uint32_t exist = 0;
    const ODADriveSDK_Status st = ODADriveSDK_CheckMediaExist(a_path, &exist);
    // A failed check also reports absent, so only the status separates an empty drive from an
    // error.
    a_present = st == 0 && exist == ODADriveSDK_CARTRIDGE_EXIST;
    return CORBA::LongLong(st);
}

CORBA::LongLong peer_LIF_i::FormatMedium_ODA(const char* a_path, const char* a_serial)
{
    Record(std::string("FormatMedium_ODA ") + a_path + " " + a_serial);
    // Checked before the medium is touched: a serial that gives no mount directory ends with 3 and
    // nothing erased.
    const std::string dir = oda_MountDir(a_serial);
    if (dir.empty())
        return 3;
    // Decides how the medium is addressed: by its mount directory when mounted, by the device path
    // otherwise. It is read before the delete, while the old state still holds.
    const bool mounted = Mounted(a_path);
    const ODADriveSDK_Status st =
        ODADriveSDK_DoAllDelete(mounted ? dir.c_str() : a_path, ODADriveSDK_BACKTRACK,
                                ODADriveSDK_VOLUME_TYPE_PARITY_ON, nullptr, nullptr);
    if (st != 0)
        return CORBA::LongLong(st);
    if (!MakeDir(dir))
        return 3;
    oda_Backend backend;
    // By now the medium is already erased, so 2 means formatted but not mounted. The 3 just above,
    // for a directory that could not be made, likewise comes after the erase.
    return backend.Mount(DriveName(a_path), dir) ? 0 : 2;
}

CORBA::LongLong peer_LIF_i::FlushBufferToMedia_ODA(const char* a_path)
{
    Record(std::string("FlushBufferToMedia_ODA ") + a_path);
    return CORBA::LongLong(ODADriveSDK_FlushVolumeBuffers(a_path));
}

CORBA::Long peer_LIF_i::MountCartridgeByDriveName_ODA(const char* a_drive)
{
    Record(std::string("MountCartridgeByDriveName_ODA ") + a_drive);
    // Mounting a mounted drive succeeds without touching the backend, so repeated calls are
    // harmless.
    if (Mounted(a_drive))
        return 0;
    ODADriveSDK_BasicInfo info;
    if (ODADriveSDK_GetInformation(a_drive, &info) != 0)
        return -1;
    // The directory is named after the serial number read from the cartridge, not after the drive.
    // Failures up to this point give -1; a mount the backend refuses gives 32.
    const std::string dir = oda_MountDir(Text(info.serialNumber, sizeof info.serialNumber));
    if (dir.empty() || !MakeDir(dir))
        return -1;
    oda_Backend backend;
    return backend.Mount(DriveName(a_drive), dir) ? 0 : 32;
}

CORBA::Long peer_LIF_i::UnmountCartridge_ODA(const char* a_drive)
{
    Record(std::string("UnmountCartridge_ODA ") + a_drive);
    {
        // The inner block releases m_station_x before the backend is called. A table drive answers
        // 0 whether or not it was mounted.
        std::lock_guard<std::mutex> l(m_station_x);
        if (DriveState* d = TableDrive(a_drive))
        {
            // Appended directly because the lock is already held; Note would take m_station_x a
            // second time and deadlock.
            m_calls.push_back(std::string("UnmountCartridge_ODA ") + a_drive);
            d->mounted = false;
            return 0;
        }
    }
    oda_Backend backend;
    return backend.Unmount(a_drive) ? 0 : 32;
}

CORBA::Long peer_LIF_i::UnmountCartridgeByID_ODA(const char* a_id)
{
    Record(std::string("UnmountCartridgeByID_ODA ") + a_id);
    {
        std::lock_guard<std::mutex> l(m_station_x);
        // An identifier does not name a drive, so a single table entry is enough to keep this
        // operation off the backend altogether: an identifier not found there gives -1 instead of
        // a backend unmount.
        if (!m_table.empty())
        {
            m_calls.push_back(std::string("UnmountCartridgeByID_ODA ") + a_id);
            for (auto& d : m_table)
            {
                // Requiring mounted as well lets the search pass over an unmounted entry with the
                // same identifier and reach a mounted one.
                if (d.second.id == a_id && d.second.mounted)
                {
                    d.second.mounted = false;
                    return 0;
                }
            }
            return -1;
        }
    }
    const std::string dir = oda_MountDir(a_id);
    if (dir.empty())
        return -1;
    oda_Backend backend;
    std::string target = dir;
    // Trailing slashes are dropped to give the backend a plain directory path, "/a/b//" becoming
    // "/a/b". The size test keeps "/" itself from becoming empty.
    while (target.size() > 1 && target.back() == '/')
        target.pop_back();
    // The directory keeps the cartridge's files in the backend: it stays.
    return backend.Unmount(target) ? 0 : 32;
}

CORBA::Boolean peer_LIF_i::IsCartridgeMounted_ODA(const char* a_drive)
{
    Record(std::string("IsCartridgeMounted_ODA ") + a_drive);
    {
        std::lock_guard<std::mutex> l(m_station_x);
        if (DriveState* d = TableDrive(a_drive))
        {
            m_calls.push_back(std::string("IsCartridgeMounted_ODA ") + a_drive);
            // Both flags count: an entry left mounted but without a cartridge present answers
            // false.
            return d->present && d->mounted;
        }
    }
    return Mounted(a_drive);
}

CORBA::Boolean peer_LIF_i::EjectCartridge_ODA(const char* a_drive, CORBA::Boolean a_forced)
{
    Record(std::string("EjectCartridge_ODA ") + a_drive + (a_forced ? " forced" : ""));
    {
        std::lock_guard<std::mutex> l(m_station_x);
        if (DriveState* d = TableDrive(a_drive))
        {
            m_calls.push_back(std::string("EjectCartridge_ODA ") + a_drive +
                              (a_forced ? " forced" : ""));
            // Forcing unmounts first, and that stays in effect even when ejectFails then makes the
            // eject answer false.
            if (a_forced)
                d->mounted = false;
            // An unforced eject of a mounted cartridge is refused and changes nothing. A drive
            // that is already empty ejects successfully unless ejectFails is set.
            if ((d->present && d->mounted) || d->ejectFails)
                return false;
            d->present = false;
            return true;
        }
    }
    oda_Backend backend;
    // The unmount result is not looked at; the eject and the presence check below decide the
    // answer.
    if (a_forced)
        backend.Unmount(a_drive);
    else if (Mounted(a_drive))
        return false;
    if (ODADriveSDK_DoEject(a_drive) != 0)
        return false;
    // Success needs proof that the cartridge has gone: a presence check that itself fails also
    // answers false.
    std::uint32_t exist = 0;
    return ODADriveSDK_CheckMediaExist(a_drive, &exist) == 0 &&
           exist != ODADriveSDK_CARTRIDGE_EXIST;
}

void peer_LIF_i::SetLibrary(const Library& a_library)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_library = a_library;
}

CORBA::Long peer_LIF_i::GetLibInfo_ODA(CORBA::String_out a_version)
{
    Record("GetLibInfo_ODA");
    std::lock_guard<std::mutex> lock(m_mutex);
    // The answer depends on set membership alone; no connection is attempted. An unreachable
    // controller gives 1 and an empty version.
    const bool reachable = m_library.reachable.count(m_library.address) > 0;
    a_version = CORBA::string_dup(reachable ? m_library.version.c_str() : "");
    return reachable ? 0 : 1;
}

CORBA::Long peer_LIF_i::GetLibSlotConfig_ODA(tlx::i_SlotConfig_t& a_layout)
{
    Record("GetLibSlotConfig_ODA");
    std::lock_guard<std::mutex> lock(m_mutex);
    a_layout = m_library.layout;
    return 0;
}

CORBA::Long peer_LIF_i::GetDrivename_ODA(tlx::i_driveNameSeq_t_out a_drives)
{
    Record("GetDrivename_ODA");
    tlx::i_driveNameSeq_t_var out = new tlx::i_driveNameSeq_t();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The length must be set before the elements are indexed. The lock stays held through the
        // loop because SetLibrary may replace the drives from another thread.
        out->length(static_cast<CORBA::ULong>(m_library.drives.size()));
        for (CORBA::ULong i = 0; i < out->length(); ++i)
        {
            out[i].slotNo = m_library.drives[i].slotNo;
            // Assigning a const char* makes the CORBA string member copy the text, so the result
            // does not depend on m_library once the lock is released.
            out[i].deviceName = m_library.drives[i].deviceName.c_str();
            out[i].sgDeviceName = m_library.drives[i].sgDeviceName.c_str();
        }
    }
    a_drives = out._retn();
    return 0;
}

CORBA::Long peer_LIF_i::GetL30DeviceMap(tlx::i_driveNameSeq_t_out a_drives, CORBA::UShort a_number)
{
    Record("GetL30DeviceMap " + std::to_string(a_number));
    tlx::i_driveNameSeq_t_var out = new tlx::i_driveNameSeq_t();
    CORBA::Long status = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        status = m_library.mapStatus;
        // hasMap separates an intentionally empty map, which returns no entries, from one not
        // given, which falls back to the drives. The list is returned even when mapStatus is not
        // 0, and a_number affects only the record line.
        const std::vector<Drive>& map = m_library.hasMap ? m_library.map : m_library.drives;
        out->length(static_cast<CORBA::ULong>(map.size()));
        for (CORBA::ULong i = 0; i < out->length(); ++i)
        {
            out[i].slotNo = map[i].slotNo;
            out[i].deviceName = map[i].deviceName.c_str();
            out[i].sgDeviceName = map[i].sgDeviceName.c_str();
        }
    }
    a_drives = out._retn();
    return status;
}

CORBA::ULong peer_LIF_i::GetODAFileRecordingInfo(const char* a_file,
                                                 tlx::i_ODAFileRecordingInfo_v_t_out a_info)
{
    Record(std::string("GetODAFileRecordingInfo ") + a_file);
    tlx::i_ODAFileRecordingInfo_v_t_var out = new tlx::i_ODAFileRecordingInfo_v_t();
    // Room for a 4-byte count followed by up to 64 entries of 12 bytes, 772 bytes in all.
    std::vector<unsigned char> buf(4 + 12 * 64);
    const ODADriveSDK_Status st =
        ODADriveSDK_GetFileRecordingInfo(a_file, buf.data(), std::uint32_t(buf.size()));
    if (st == 0)
    {
        std::uint32_t count = 0;
        std::memcpy(&count, buf.data(), 4);
        // Keeps the loop inside the buffer whatever count was stored: 70 becomes 64, whose last
        // entry ends exactly at byte 772.
        count = std::min<std::uint32_t>(count, 64);
        out->length(count);
        for (std::uint32_t i = 0; i < count; ++i)
        {
            ODADriveSDK_FileRecordingInfo e;
            // Copied out rather than accessed through a cast pointer, since the entries lie in a
            // plain byte buffer.
            std::memcpy(&e, buf.data() + 4 + 12 * i, 12);
            out[i].discId = e.discId;
            out[i].fileSize = e.fileSize;
        }
    }
    a_info = out._retn();
    return CORBA::ULong(st);
}

// Writes the call both to the record file and to the list Calls returns. It takes the two mutexes
// one after the other, never nested, and must be called with neither held.
void peer_LIF_i::Note(const std::string& a_line)
{
    Record(a_line);
    std::lock_guard<std::mutex> l(m_station_x);
    m_calls.push_back(a_line);
}

// The pointer leads into the map, so changes made through it alter the table itself. It must not
// be used after the lock is released.
peer_LIF_i::DriveState* peer_LIF_i::TableDrive(const std::string& a_path)
{
    auto it = m_table.find(a_path);
    return it == m_table.end() ? nullptr : &it->second;
}

void peer_LIF_i::SetStatusWords(std::vector<CORBA::ULong> a_words)
{
    std::lock_guard<std::mutex> l(m_station_x);
    m_words = std::move(a_words);
    // Rewinds, so a new script starts at its first word however far the previous one had been
    // played.
    m_word = 0;
}

void peer_LIF_i::StatusWordFails(bool a_fails)
{
    std::lock_guard<std::mutex> l(m_station_x);
    m_wordFails = a_fails;
}

void peer_LIF_i::PushUnlockResult(CORBA::Long a_result)
{
    std::lock_guard<std::mutex> l(m_station_x);
    // Results queue up in order and each is used up by one call, unlike the status words, whose
    // last one repeats.
    m_unlock.push_back(a_result);
}

void peer_LIF_i::PushLockResult(CORBA::Long a_result)
{
    std::lock_guard<std::mutex> l(m_station_x);
    m_lock.push_back(a_result);
}

void peer_LIF_i::SetLampResult(CORBA::Long a_result)
{
    std::lock_guard<std::mutex> l(m_station_x);
    m_lampResult = a_result;
}

bool peer_LIF_i::StationLocked()
{
    std::lock_guard<std::mutex> l(m_station_x);
    return m_locked;
}

std::map<unsigned short, int> peer_LIF_i::Lamps()
{
    std::lock_guard<std::mutex> l(m_station_x);
    return m_lamps;
}

void peer_LIF_i::SetDrive(const std::string& a_path, const DriveState& a_state)
{
    std::lock_guard<std::mutex> l(m_station_x);
    // Replaces the whole entry for a known path. The first entry also moves
    // UnmountCartridgeByID_ODA from the backend to the table.
    m_table[a_path] = a_state;
}

peer_LIF_i::DriveState peer_LIF_i::GetDrive(const std::string& a_path)
{
    std::lock_guard<std::mutex> l(m_station_x);
    DriveState* d = TableDrive(a_path);
    // An unknown path yields a default state, present and not mounted, which cannot be told from
    // an entry holding those values.
    return d ? *d : DriveState();
}

std::vector<std::string> peer_LIF_i::Calls()
{
    std::lock_guard<std::mutex> l(m_station_x);
    return m_calls;
}

CORBA::Long peer_LIF_i::UnLockIEStation_ODA()
{
    Note("UnLockIEStation_ODA");
    std::lock_guard<std::mutex> l(m_station_x);
    CORBA::Long r = 0;
    if (!m_unlock.empty())
    {
        r = m_unlock.front();
        m_unlock.pop_front();
    }
    // A scripted failure leaves the lock state alone. With only 5 queued, the first call returns 5
    // and the station stays locked; the second finds the queue empty, returns 0 and unlocks.
    if (r == 0)
        m_locked = false;
    return r;
}

CORBA::Long peer_LIF_i::LockIEStation_ODA()
{
    Note("LockIEStation_ODA");
    std::lock_guard<std::mutex> l(m_station_x);
    CORBA::Long r = 0;
    if (!m_lock.empty())
    {
        r = m_lock.front();
        m_lock.pop_front();
    }
    if (r == 0)
        m_locked = true;
    return r;
}

CORBA::Long peer_LIF_i::GetLibraryStatus_ODA(CORBA::ULong& a_status)
{
    Note("GetLibraryStatus_ODA");
    std::lock_guard<std::mutex> l(m_station_x);
    // Thrown after the call was noted but before m_word advances, so once the failure is switched
    // off the script continues with the word that was due.
    if (m_wordFails)
        throw CORBA::TRANSIENT();
    a_status = 0;
    if (!m_words.empty())
    {
        // The index is capped at the last word while m_word keeps counting. With two words, calls
        // see positions 0, 1, 1 and so on.
        a_status = m_words[m_word < m_words.size() ? m_word : m_words.size() - 1];
        ++m_word;
    }
    return 0;
}

CORBA::Long peer_LIF_i::SetSlotStatus_ODA(const tlx::i_SlotStatusSeq_t& a_slots)
{
    std::string line = "SetSlotStatus_ODA";
    std::map<unsigned short, int> lamps;
    bool valid = true;
    for (CORBA::ULong i = 0; i < a_slots.length(); ++i)
    {
        const unsigned short n = a_slots[i].slotNo;
        // Converting to unsigned before the shift keeps a set top bit from spreading: 0x20000000
        // gives 2 and 0xF0000000 gives 15, not -1.
        const int lamp = static_cast<int>(static_cast<std::uint32_t>(a_slots[i].slotstatus) >> 28);
        line += " " + std::to_string(n) + ":" + std::to_string(lamp);
        // A bad entry only clears the flag; the loop goes on so that the recorded line shows the
        // complete list.
        if (!((n >= 401 && n <= 410) || (n >= 3001 && n <= 3010)) || lamp > 2)
            valid = false;
        // If a slot appears twice, the later lamp wins.
        lamps[n] = lamp;
    }
    Note(line);
    std::lock_guard<std::mutex> l(m_station_x);
    // Comes before the scripted lamp result, so an invalid list answers 1 whatever SetLampResult
    // was given.
    if (!valid)
        return 1;
    if (m_lampResult == 0)
    {
        // Merged into the kept lamps: slots not in this list retain their earlier value.
        for (const auto& lamp : lamps)
            m_lamps[lamp.first] = lamp.second;
    }
    return m_lampResult;
}
