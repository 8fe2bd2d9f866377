#pragma once
// The servant of tlx::i_libsdkinterface in one of three modes, fixed when it is built: the
// stand-alone ODA drives ("Korvoline"), an RUZ-U10 library (web API facade) or a ZOV-E30 library
// (SCSI medium changer facade). Drive operations call the ODA drive SDK; library operations and
// moves call the facade of the mode.

#include "i_lif.h"
#include "vuv_log.h"

#include "LibCtrlRecords.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Didu
{
class DiduServiceFacade;
class DiduServiceFacadeL30;
} // namespace Didu

// Takes a servant lock with the trace lines around it; held to the end of the scope.
#define VUV_TAKE_LOCK(a_level, a_mutex, a_name)                                                    \
    VUV_DBG(a_level, "> Waiting on interface operation (" a_name ") lock...");                     \
    oda_MutexLock vuv_lock_(a_mutex);                                                              \
    VUV_DBG(a_level, "< Interface operation lock (" a_name ") claimed.")

// Answer of an operation that the servant's mode does not serve.
constexpr CORBA::Long vuv_NOT_SERVED = -1;

class i_Libsdkinterface_i : public virtual POA_tlx::i_libsdkinterface
{
public:
    explicit i_Libsdkinterface_i(const char* a_libraryName);
    i_Libsdkinterface_i(const char* a_ipaddress, std::int32_t retryCount);
    ~i_Libsdkinterface_i() override;
    i_Libsdkinterface_i(const i_Libsdkinterface_i&) = delete;
    i_Libsdkinterface_i& operator=(const i_Libsdkinterface_i&) = delete;

    CORBA::Long initLibrary_ODA(const char* a_ipaddress) override;
    CORBA::Long GetLibInfo_ODA(CORBA::String_out VersionNo) override;
    CORBA::Long GetLibSlotConfig_ODA(tlx::i_SlotConfig_t& a_Slotconfig) override;
    CORBA::Long GetLibSlots_ODA(CORBA::UShort index, CORBA::UShort count,
                                tlx::i_SlotStatusSeq_t_out a_updatelist, CORBA::Boolean a_rescan,
                                CORBA::UShort a_driveSlot) override;
    CORBA::Long GetDriveSlots_ODA(CORBA::UShort index, CORBA::UShort count,
                                  tlx::i_SlotStatusSeq_t_out a_updatelist) override;
    CORBA::Long GetDrivename_ODA(tlx::i_driveNameSeq_t_out a_driveSeq) override;
    CORBA::Long LockIEStation_ODA() override;
    CORBA::Long UnLockIEStation_ODA() override;
    CORBA::Long GetLibraryStatus_ODA(CORBA::ULong& a_status) override;
    CORBA::Long moveCartridge_ODA(CORBA::UShort src, CORBA::UShort dest) override;
    CORBA::Long moveL30Cartridge_ODA(CORBA::UShort src, CORBA::UShort dest,
                                     const char* id) override;
    CORBA::Long GetL30DeviceMap(tlx::i_driveNameSeq_t_out a_driveSeq,
                                CORBA::UShort NoOfDrive) override;
    CORBA::Long SetSlotStatus_ODA(const tlx::i_SlotStatusSeq_t& slotseq) override;

    CORBA::LongLong GetODAdriveInfo(const char* path,
                                    tlx::i_ODADriveInfo_t_out a_driveinfo) override;
    CORBA::LongLong GetODAMediumType(const char* path, CORBA::Octet& medium_type) override;
    CORBA::LongLong GetODAMediumInfo(const char* path,
                                     tlx::i_ODAMediumInfo_t_out a_mediuminfo) override;
    CORBA::LongLong IsMediumPresentinDrive_ODA(const char* path,
                                               CORBA::Boolean& mediumPresent) override;
    CORBA::LongLong FormatMedium_ODA(const char* path, const char* serialNum) override;
    CORBA::LongLong FinalizeMedium_ODA(const char* path) override;
    CORBA::LongLong GetDriveLog(const char* path, const char* fpath) override;
    CORBA::LongLong GetDriverLog(const char* fpath) override;
    CORBA::LongLong FlushBufferToMedia_ODA(const char* path) override;
    CORBA::ULong
    GetODAFileRecordingInfo(const char* file,
                            tlx::i_ODAFileRecordingInfo_v_t_out fileInfoVector) override;
    CORBA::Long MountCartridgeByDriveName_ODA(const char* drive_dev_name) override;
    CORBA::Long MountCartridgeByID_ODA(const char* a_drive_dev_name,
                                       const char* a_cartridge_id) override;
    CORBA::Long UnmountCartridge_ODA(const char* drive_dev_name) override;
    CORBA::Long UnmountCartridgeByID_ODA(const char* a_cartridge_id) override;
    CORBA::Boolean IsCartridgeMounted_ODA(const char* drive_dev_name) override;
    CORBA::Boolean EjectCartridge_ODA(const char* drive_dev_name, CORBA::Boolean a_forced) override;

    bool IsCartridgeMounted_ODA_NoWait(const char* drive_dev_name);

    bool IsL10() const { return m_IsL10; }
    bool IsKVL() const { return m_isKVL; }
    bool IsL30() const { return m_libL30 != nullptr; }

    // The facade's move as the move's retries see it: the facade itself unless a_fn (from, to,
    // identifier or null; may throw) is set in its place.
    using FacadeMoveFn = std::function<std::int32_t(CORBA::UShort, CORBA::UShort, const char*)>;
    void SetFacadeMove(FacadeMoveFn a_fn) { m_facadeMove = std::move(a_fn); }

private:
    CORBA::Long move(CORBA::UShort src, CORBA::UShort dest, const char* id, bool isL10);
    CORBA::Long HandleMoveError(CORBA::UShort src, CORBA::UShort dest, const char* id, bool isL10);
    CORBA::Long getKVLDeviceMap(tagLibCtrlDevInfo* dev);
    // Station lock or unlock through the RUZ-U10 facade.
    CORBA::Long StationLock(bool a_lock);
    // One facade move, under the facade lock for the RUZ-U10.
    std::int32_t FacadeMove(CORBA::UShort a_from, CORBA::UShort a_to, const char* a_id,
                            bool a_isL10);
    bool MountCheck(const char* a_drive, const char* a_label);
    CORBA::Long Unmount(const std::string& a_target);
    // The leftover clean-up of a format; a_last: the unmount and removal of its last step.
    void FormatCleanup(const std::string& a_block, std::string& a_leftover, bool a_failed,
                       bool a_last);
    void UnmountLeftover(const std::string& a_dir);
    // A log output file: one name inside the log directory, created afresh; empty when refused.
    std::string LogOutputFile(const char* a_fpath);
    // Creates the log output file, has a_fetch (an SDK call, its status) write it and removes
    // it again when the status is not 0.
    CORBA::LongLong WriteLogOutput(const char* a_fpath, const char* a_what,
                                   const std::function<std::uint64_t(const char*)>& a_fetch);

    const char* m_serverName = nullptr;
    std::uint32_t m_retryCount = 0;
    std::unique_ptr<Didu::DiduServiceFacade> m_libL10;
    std::unique_ptr<Didu::DiduServiceFacadeL30> m_libL30;
    oda_Mutex m_lif_x;
    oda_Mutex m_lifDrvInfo_x;
    oda_Mutex m_lifFormat_x;
    // Every call into the RUZ-U10 facade: it takes one caller at a time.
    oda_Mutex m_facade_x;
    bool m_IsL10 = false;
    bool m_isKVL = false;
    const char* m_libraryName = nullptr;
    std::string m_serverNameStore;
    std::string m_libraryNameStore;
    FacadeMoveFn m_facadeMove;
};
