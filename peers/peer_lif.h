#pragma once

// Stand-in of the optical interface daemon (tlx::i_libsdkinterface), drive half: the operations
// the back-end agent calls, answered through our ODA drive SDK over the directory backend, so a
// test scripts them with the backend's state files (fail.<Call>, presence, capacity). Mounting
// creates the cartridge's mount directory (lib/odasdk's one name for it) and records the mount in
// the backend. Each call is recorded as one line in the record file, when one is given. Of the
// library half, the library's information, slot layout and drive map are scripted (SetLibrary);
// the rest answers CORBA::NO_IMPLEMENT.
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

private:
    void Record(const std::string& a_line);
    bool Mounted(const char* a_drive);

    std::string m_record;
    std::mutex m_mutex;
    Library m_library;
};
