#pragma once

// Stand-in of the optical interface daemon (tlx::i_libsdkinterface), drive half: the operations
// the back-end agent calls, answered through our ODA drive SDK over the directory backend, so a
// test scripts them with the backend's state files (fail.<Call>, presence, capacity). Mounting
// creates the cartridge's mount directory (lib/odasdk's one name for it) and records the mount in
// the backend. Each call is recorded as one line in the record file, when one is given. Of the
// library half, the library's information, slot layout and drive map are scripted (SetLibrary);
// the rest answers CORBA::NO_IMPLEMENT.
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "peer_LIF_NotImpl.h"

class peer_LIF_i : public virtual tlx_gen::peer_LIF_NotImpl
{
public:
    explicit peer_LIF_i(std::string a_recordFile = std::string())
        : m_record(std::move(a_recordFile))
    {
    }

    CORBA::LongLong GetODAdriveInfo(const char* a_path, tlx::i_ODADriveInfo_t_out a_info) override;
    CORBA::LongLong GetODAMediumType(const char* a_path, CORBA::Octet& a_type) override;
    CORBA::LongLong GetODAMediumInfo(const char* a_path,
                                     tlx::i_ODAMediumInfo_t_out a_info) override;
    CORBA::LongLong IsMediumPresentinDrive_ODA(const char* a_path,
                                               CORBA::Boolean& a_present) override;
    CORBA::LongLong FormatMedium_ODA(const char* a_path, const char* a_serial) override;
    CORBA::LongLong FlushBufferToMedia_ODA(const char* a_path) override;
    CORBA::Long MountCartridgeByDriveName_ODA(const char* a_drive) override;
    CORBA::Long UnmountCartridge_ODA(const char* a_drive) override;
    CORBA::Long UnmountCartridgeByID_ODA(const char* a_id) override;
    CORBA::Boolean IsCartridgeMounted_ODA(const char* a_drive) override;
    CORBA::Boolean EjectCartridge_ODA(const char* a_drive, CORBA::Boolean a_forced) override;
    // The discs holding parts of a cartridge file (the backend's "discs.<file>" list, else one).
    CORBA::ULong GetODAFileRecordingInfo(const char* a_file,
                                         tlx::i_ODAFileRecordingInfo_v_t_out a_info) override;

    // The library half: GetLibInfo_ODA answers 0 with the version only when the controller
    // address given at start is one of the reachable ones (1 otherwise); the slot layout is the
    // RUZ-U10's unless set; the drive map lists the drives given.
    struct Drive
    {
        unsigned short slotNo;
        std::string deviceName;   // below "/dev/"
        std::string sgDeviceName; // generic SCSI device ("" = none found)
    };
    struct Library
    {
        std::string address;
        std::set<std::string> reachable;
        std::string version = "RUZ-U10 1.00";
        tlx::i_SlotConfig_t layout{1, 1, 3001, 10, 401, 10, 1001, 2};
        std::vector<Drive> drives;
        // The ZOV-E30 drive map: its entries (the drives unless hasMap) and its status.
        bool hasMap = false;
        std::vector<Drive> map;
        CORBA::Long mapStatus = 0;
    };
    void SetLibrary(const Library& a_library);
    CORBA::Long GetLibInfo_ODA(CORBA::String_out a_version) override;
    CORBA::Long GetLibSlotConfig_ODA(tlx::i_SlotConfig_t& a_layout) override;
    CORBA::Long GetDrivename_ODA(tlx::i_driveNameSeq_t_out a_drives) override;
    CORBA::Long GetL30DeviceMap(tlx::i_driveNameSeq_t_out a_drives,
                                CORBA::UShort a_number) override;

    // The station of the RUZ-U10 library. GetLibraryStatus_ODA plays the status words given to
    // SetStatusWords in order, the last one repeating (none: 0; StatusWordFails: a broker
    // failure); UnLockIEStation_ODA and LockIEStation_ODA answer their next scripted result
    // (none: 0) and a 0 changes the lock state. SetSlotStatus_ODA converts the whole list first
    // (slot numbers 401-410 and 3001-3010, lamp 0, 1 or 2 in the top four bits; anything else:
    // 1 and no lamp changed), then answers the lamp result (0) and keeps the lamps.
    void SetStatusWords(std::vector<CORBA::ULong> a_words);
    void StatusWordFails(bool a_fails);
    void PushUnlockResult(CORBA::Long a_result);
    void PushLockResult(CORBA::Long a_result);
    void SetLampResult(CORBA::Long a_result);
    bool StationLocked();
    std::map<unsigned short, int> Lamps();
    // Drives answered from a table instead of the backend: mount test, unmounts and eject.
    struct DriveState
    {
        bool present = true;
        bool mounted = false;
        std::string id; // cartridge identifier, for the unmount by identifier
        bool ejectFails = false;
    };
    void SetDrive(const std::string& a_path, const DriveState& a_state);
    DriveState GetDrive(const std::string& a_path);
    // Every library-half and table call: "Op arg...".
    std::vector<std::string> Calls();
    CORBA::Long LockIEStation_ODA() override;
    CORBA::Long UnLockIEStation_ODA() override;
    CORBA::Long GetLibraryStatus_ODA(CORBA::ULong& a_status) override;
    CORBA::Long SetSlotStatus_ODA(const tlx::i_SlotStatusSeq_t& a_slots) override;

private:
    void Record(const std::string& a_line);
    void Note(const std::string& a_line);
    // The table entry of a drive, or null (under m_station_x).
    DriveState* TableDrive(const std::string& a_path);
    std::mutex m_station_x;
    std::vector<CORBA::ULong> m_words;
    size_t m_word = 0;
    bool m_wordFails = false;
    std::deque<CORBA::Long> m_unlock;
    std::deque<CORBA::Long> m_lock;
    CORBA::Long m_lampResult = 0;
    bool m_locked = true;
    std::map<unsigned short, int> m_lamps;
    std::map<std::string, DriveState> m_table;
    std::vector<std::string> m_calls;
    bool Mounted(const char* a_drive);

    std::string m_record;
    std::mutex m_mutex;
    Library m_library;
};
