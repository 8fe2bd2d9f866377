// Drive and cartridge information, single drive commands and the drive logs.
#include "i_lif_impl.h"

#include "oda_paths.h"
#include "odadrivesdk.h"
#include "vuv_rules.h"
#include "vuv_system.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <vector>

namespace
{
// Copies a fixed-size character field that may lack a closing zero. The length is bounded by
// a_max, so an 8-byte field filled with 8 characters gives all 8 and is not read past its end; a
// shorter value ends at its first zero.
std::string Text(const char* a_text, std::size_t a_max)
{
    return std::string(a_text, strnlen(a_text, a_max));
}

// Builds the record GetODAMediumInfo hands back when no read succeeds. The serial number is set to
// an empty string and the numbers to 0; the zero capacity doubles there as the sign that no usable
// answer has arrived yet. The caller owns the returned object.
tlx::i_ODAMediumInfo_t* EmptyMediumInfo()
{
    tlx::i_ODAMediumInfo_t* m = new tlx::i_ODAMediumInfo_t();
    m->serialNumber = CORBA::string_dup("");
    m->initializationCount = m->initializationId = m->modificationId = 0;
    m->numberOfDiscs = m->mediumType = m->volumeType = m->index = m->condition = 0;
    m->mountStatus = m->writeProtectReason = m->accessMode = 0;
    m->capacity = m->available = m->used = 0;
    return m;
}

// Copies one SDK answer into the CORBA record. The serial number goes through Text because the
// field is bounded by its size alone, and string_dup gives the record a copy of its own to free.
void FillMediumInfo(tlx::i_ODAMediumInfo_t& a_m, const ODADriveSDK_BasicInfo& a_i)
{
    a_m.serialNumber = CORBA::string_dup(Text(a_i.serialNumber, sizeof a_i.serialNumber).c_str());
    a_m.initializationCount = a_i.initializationCount;
    a_m.initializationId = a_i.initializationId;
    a_m.modificationId = a_i.modificationId;
    a_m.numberOfDiscs = a_i.numberOfDiscs;
    a_m.mountStatus = a_i.mountStatus;
    a_m.writeProtectReason = a_i.writeProtectReason;
    a_m.accessMode = a_i.accessMode;
    a_m.mediumType = a_i.mediumType;
    // Just the low byte fits the Octet: a volumeType of 0x0103 would be handed out as 0x03.
    a_m.volumeType = CORBA::Octet(a_i.volumeType & 0xFF);
    a_m.index = a_i.usageInfo.index;
    a_m.condition = a_i.usageInfo.condition;
    a_m.capacity = a_i.usageInfo.capacity;
    a_m.available = a_i.usageInfo.available;
    a_m.used = a_i.usageInfo.used;
}

// The largest recording list handed out: the SDK's disc numbers are 8-bit.
constexpr std::size_t s_maxRecordingEntries = 255;
} // namespace

std::string vuv_LogOutputPath(const std::string& a_name)
{
    // Length and form are checked before the name is joined to the directory, so a refused name
    // never becomes part of a path. A name of 255 characters passes the length test, one of 256
    // gives the empty string.
    if (a_name.size() > 255 || !vuv_IsNamePart(a_name))
        return std::string();
    return oda_Path("/var/opt/tlx/log/") + a_name;
}

std::string i_Libsdkinterface_i::LogOutputFile(const char* a_fpath)
{
    // A null name is treated as an empty one, here and in the event text, because a std::string
    // must not be built from a null pointer.
    const std::string path = vuv_LogOutputPath(a_fpath ? a_fpath : "");
    if (path.empty())
    {
        WriteEvent(evt_WARNING,
                   "Refused log output file: \"" + vuv_Esc(a_fpath ? a_fpath : "") + "\"");
        return path;
    }
    // O_EXCL makes the call fail when the name already exists, even as a symbolic link, so an
    // existing log is not overwritten. The descriptor only serves to create the file and is closed
    // at once; the SDK later writes by path.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0)
    {
        WriteEvent(evt_WARNING, "Cannot create log output file: \"" + vuv_Esc(path) +
                                    "\": " + std::strerror(errno));
        return std::string();
    }
    ::close(fd);
    return path;
}

CORBA::LongLong
i_Libsdkinterface_i::WriteLogOutput(const char* a_fpath, const char* a_what,
                                    const std::function<std::uint64_t(const char*)>& a_fetch)
{
    // The file has to exist before a_fetch runs. When it cannot be created the SDK is not called,
    // and -1 tells the caller so.
    const std::string out = LogOutputFile(a_fpath);
    if (out.empty())
        return -1;
    const ODADriveSDK_Status st = a_fetch(out.c_str());
    VUV_DBG(dbg_NORM, a_what << " status: " << st);
    // A failed fetch leaves no file: the name stays free for the next call.
    if (st != 0 && ::unlink(out.c_str()) != 0 && errno != ENOENT)
        WriteEvent(evt_WARNING, "Cannot remove log output file: \"" + vuv_Esc(out) +
                                    "\": " + std::strerror(errno));
    return CORBA::LongLong(st);
}

CORBA::LongLong i_Libsdkinterface_i::GetODAdriveInfo(const char* path,
                                                     tlx::i_ODADriveInfo_t_out a_driveinfo)
{
    VUV_TRACKER("GetODAdriveInfo");
    VUV_DBG(dbg_NORM, "Path: " << vuv_Esc(path));
    // The _var owns the record until _retn passes it to the caller, so an exception on the way
    // frees it. The strings and alarm codes get empty values first, because the record is also
    // handed back when the SDK call fails.
    tlx::i_ODADriveInfo_t_var out = new tlx::i_ODADriveInfo_t();
    out->driveModel = CORBA::string_dup("");
    out->serialNo = CORBA::string_dup("");
    out->firmwareVer = CORBA::string_dup("");
    out->alarm_mainCode = 0;
    out->alarm_subCode = 0;
    ODADriveSDK_Status st;
    {
        // This lock is shared with IsMediumPresentinDrive_ODA, while the medium type and medium
        // info queries take m_lif_x. A drive query therefore waits for a presence check but not
        // for those medium queries. The block ends the lock before the result is handed over.
        VUV_TAKE_LOCK(dbg_DETAIL, m_lifDrvInfo_x, "m_lifDrvInfo_x");
        ODADriveSDK_DeviceInfo dev;
        std::memset(&dev, 0, sizeof dev);
        st = ODADriveSDK_GetDeviceInformation(path, &dev);
        VUV_DBG(dbg_NORM, "GetODAdriveInfo drivestatus = " << st);
        if (st == 0)
        {
            out->driveModel = CORBA::string_dup(Text(dev.modelName, sizeof dev.modelName).c_str());
            out->serialNo =
                CORBA::string_dup(Text(dev.serialNumber, sizeof dev.serialNumber).c_str());
            out->firmwareVer =
                CORBA::string_dup(Text(dev.firmwareVersion, sizeof dev.firmwareVersion).c_str());
            out->alarm_mainCode = dev.alarmCode.mainCode;
            out->alarm_subCode = dev.alarmCode.subCode;
            VUV_DBG(dbg_NORM,
                    "Drive Alarm: MainCode:  " << unsigned(dev.alarmCode.mainCode)
                                               << " ,SubCode:   " << dev.alarmCode.subCode);
        }
    }
    a_driveinfo = out._retn();
    return CORBA::LongLong(st);
}

CORBA::LongLong i_Libsdkinterface_i::GetODAMediumType(const char* path, CORBA::Octet& medium_type)
{
    VUV_TRACKER("GetODAMediumType");
    // Set before the lock and the SDK call, so that a failed query leaves 0 rather than the
    // caller's old value.
    medium_type = 0;
    VUV_TAKE_LOCK(dbg_DETAIL, m_lif_x, "m_lif_x");
    ODADriveSDK_BasicInfo info;
    std::memset(&info, 0, sizeof info);
    const ODADriveSDK_Status st = ODADriveSDK_GetInformation(path, &info);
    if (st == 0)
    {
        medium_type = info.mediumType;
        VUV_DBG(dbg_NORM, "Medium Type: " << unsigned(medium_type));
    }
    return CORBA::LongLong(st);
}

CORBA::LongLong i_Libsdkinterface_i::GetODAMediumInfo(const char* path,
                                                      tlx::i_ODAMediumInfo_t_out a_mediuminfo)
{
    VUV_TRACKER("GetODAMediumInfo");
    tlx::i_ODAMediumInfo_t_var out = EmptyMediumInfo();
    CORBA::LongLong result;
    {
        VUV_TAKE_LOCK(dbg_NORM, m_lif_x, "m_lif_x");
        ODADriveSDK_Status st = 0;
        // Reads up to five times until a capacity other than 0 arrives. A status of 0 alone does
        // not end the loop: a read that succeeds with capacity 0 is repeated, and each later
        // success overwrites the record. m_lif_x stays held throughout, pauses included, so other
        // users of that lock wait for the whole series.
        for (int i = 0; i < 5; ++i)
        {
            ODADriveSDK_BasicInfo info;
            std::memset(&info, 0, sizeof info);
            st = ODADriveSDK_GetInformation(path, &info);
            if (st == 0)
                FillMediumInfo(out.inout(), info);
            // The pause comes before the capacity test, so a first read that succeeds also costs
            // one pause.
            vuv_Pause(1);
            if (out->capacity != 0)
                break;
        }
        // The capacity decides the result. It can only be other than 0 after a read with status 0,
        // which also ends the loop, so callers see 0 or 1 here and no SDK status; the real status
        // of a failed read is not passed on.
        result = out->capacity == 0 ? 1 : CORBA::LongLong(st);
    }
    std::ostringstream os;
    os << "Get ODA Medium Info path:" << vuv_Esc(path) << " drivestatus:" << result;
    if (result == 0)
        os << "\nSerial Number   = " << vuv_Esc(out->serialNumber.in())
           << "\nMount Status    = " << out->mountStatus << "\nCapacity        = " << out->capacity
           << "\nAvailable size  = " << out->available << "\nUsed            = " << out->used
           << "\nNumber Of Discs = " << unsigned(out->numberOfDiscs)
           << "\nIndex           = " << unsigned(out->index)
           << "\nMedium Type     = " << unsigned(out->mediumType)
           << "\nVolume Type     = " << unsigned(out->volumeType)
           << "\nWrite Protect Status = " << out->writeProtectReason
           << "\nAccess Mode     = " << out->accessMode;
    WriteEvent(evt_INFO, os.str());
    VUV_DBG(dbg_NORM, os.str());
    a_mediuminfo = out._retn();
    return result;
}

CORBA::LongLong i_Libsdkinterface_i::IsMediumPresentinDrive_ODA(const char* path,
                                                                CORBA::Boolean& mediumPresent)
{
    VUV_TRACKER("IsMediumPresentinDrive_ODA");
    VUV_TAKE_LOCK(dbg_NORM, m_lifDrvInfo_x, "m_lifDrvInfo_x");
    std::uint32_t exist = 0;
    ODADriveSDK_Status st = 0;
    // Asks up to five times, pausing after each answer other than status 0 with exist 1. An empty
    // drive thus takes all five rounds and pauses before it is reported, with m_lifDrvInfo_x held
    // all the time.
    for (int i = 0; i < 5; ++i)
    {
        st = ODADriveSDK_CheckMediaExist(path, &exist);
        VUV_DBG(dbg_NORM, "Present in Drive path : " << vuv_Esc(path) << " , isExist:" << exist
                                                     << " , drivestatus : " << st);
        if (st == 0 && exist == 1)
            break;
        vuv_Pause(10);
    }
    // Judged from the last round only. An SDK error reports no medium, and the status returned
    // beside it lets the caller tell an error from an empty drive.
    mediumPresent = st == 0 && exist != 0;
    VUV_DBG(dbg_NORM, "IsMediumPresentinDrive_ODA drivestatus:" << st);
    return CORBA::LongLong(st);
}

CORBA::LongLong i_Libsdkinterface_i::GetDriveLog(const char* path, const char* fpath)
{
    VUV_TRACKER("GetDriveLog");
    // Tested before WriteLogOutput, so a mode that is not served creates no log file.
    if (!m_IsL10 && !m_isKVL)
        return vuv_NOT_SERVED;
    return WriteLogOutput(fpath, "ODADriveSDK_GetDriveLog",
                          [&](const char* a_out) { return ODADriveSDK_GetDriveLog(path, a_out); });
}

CORBA::LongLong i_Libsdkinterface_i::GetDriverLog(const char* fpath)
{
    VUV_TRACKER("GetDriverLog");
    return WriteLogOutput(fpath, "ODADriveSDK_GetDriverLog",
                          [](const char* a_out)
                          { return ODADriveSDK_GetDriverLog(ODADriveSDK_DRIVER_LOG_ONLY, a_out); });
}

CORBA::LongLong i_Libsdkinterface_i::FinalizeMedium_ODA(const char* path)
{
    VUV_TRACKER("FinalizeMedium_O");
    ODADriveSDK_BasicInfo info;
    std::memset(&info, 0, sizeof info);
    ODADriveSDK_Status st = ODADriveSDK_GetInformation(path, &info);
    if (st != 0)
    {
        VUV_DBG(dbg_LOW, "ODADriveSDK_GetInformation drivestatus: " << st);
        return CORBA::LongLong(st);
    }
    // Only these three medium types go on to be finalized. Another type returns 1 without touching
    // the medium, which is why the information has to be read first and a failed read ends the
    // call.
    if (info.mediumType != 0xE1 && info.mediumType != 0xE3 && info.mediumType != 0xE7)
        return 1;
    st = ODADriveSDK_DoFinalize(path);
    VUV_DBG(dbg_LOW, "ODADriveSDK_DoFinalize status: " << st);
    return CORBA::LongLong(st);
}

CORBA::LongLong i_Libsdkinterface_i::FlushBufferToMedia_ODA(const char* path)
{
    VUV_TRACKER("FlushBufferToMedia_ODA");
    VUV_DBG(dbg_LOW, "FlushVolumeBuffers path: " << vuv_Esc(path));
    const ODADriveSDK_Status st = ODADriveSDK_FlushVolumeBuffers(path);
    if (st != 0)
        VUV_DBG(dbg_LOW, "FlushVolumeBuffers drivestatus: " << st);
    return CORBA::LongLong(st);
}

CORBA::ULong
i_Libsdkinterface_i::GetODAFileRecordingInfo(const char* file,
                                             tlx::i_ODAFileRecordingInfo_v_t_out fileInfoVector)
{
    VUV_TRACKER("GetODAFileRecordingInfo");
    // Allocated before anything can fail, so every return leaves the caller a valid sequence,
    // empty on the error paths.
    fileInfoVector = new tlx::i_ODAFileRecordingInfo_v_t();
    try
    {
        alignas(8) unsigned char scratch[100];
        std::memset(scratch, 0, sizeof scratch);
        // The first call offers only 4 bytes, enough for the entry count; the entries are fetched
        // by the second call once their size is known.
        ODADriveSDK_Status st = ODADriveSDK_GetFileRecordingInfo(file, scratch, 4);
        if (st != 0)
        {
            WriteEvent(evt_INFO, "Failed to ODADriveSDK_GetFileRecordingInfo().");
            return CORBA::ULong(st);
        }
        std::uint32_t count;
        std::memcpy(&count, scratch, 4);
        WriteEvent(evt_INFO, "path=" + vuv_Esc(file) + ", Info num:" + std::to_string(count));
        VUV_DBG(dbg_NORM, "path=" << vuv_Esc(file) << ", Info num:" << count);
        // Bounds the allocation and the reply by what the SDK reported. A count of 255 is
        // accepted, 256 returns 1 with an empty list.
        if (std::size_t(count) > s_maxRecordingEntries)
            return 1;
        // The buffer holds a 4-byte count followed by 12 bytes per entry. Eight entries need 4 +
        // 96 = 100 bytes and still fit scratch; nine need 112 and go to the heap.
        const std::size_t size = 4 + 12 * std::size_t(count);
        std::vector<unsigned char> heap;
        unsigned char* buf = scratch;
        if (size > sizeof scratch)
        {
            heap.assign(size, 0);
            buf = heap.data();
        }
        st = ODADriveSDK_GetFileRecordingInfo(
            file, buf, std::uint32_t(size > sizeof scratch ? size : sizeof scratch));
        if (st != 0)
            return CORBA::ULong(st);
        // The second answer may name fewer entries than the first (the file changed meanwhile).
        std::uint32_t now;
        std::memcpy(&now, buf, 4);
        const std::uint32_t n = now < count ? now : count;
        fileInfoVector->length(n);
        for (std::uint32_t i = 0; i < n; ++i)
        {
            ODADriveSDK_FileRecordingInfo e;
            // Entries start at offsets 4, 16, 28 and so on, which need not suit the alignment of
            // the structure, so each is copied out instead of being read through a cast pointer.
            // The limit n keeps the reads inside the buffer sized for the first count.
            std::memcpy(&e, buf + 4 + 12 * std::size_t(i), sizeof e);
            std::ostringstream os;
            os << "FilePath: " << vuv_Esc(file) << ", FileRecordingInfoVector[" << i
               << "] = {discId(" << e.discId << "), fileSize(" << e.fileSize << ")}";
            WriteEvent(evt_INFO, os.str());
            VUV_DBG(dbg_NORM, os.str());
            (*fileInfoVector)[i].discId = e.discId;
            (*fileInfoVector)[i].fileSize = e.fileSize;
        }
        return 0;
    }
    catch (const std::exception& e)
    {
        WriteEvent(evt_INFO, std::string("Exception: ") + vuv_Esc(e.what()));
    }
    catch (...)
    {
        WriteEvent(evt_INFO, "Exception.");
    }
    // Reached only after a caught exception, so no C++ exception from the SDK handling leaves the
    // servant here.
    return 1;
}
