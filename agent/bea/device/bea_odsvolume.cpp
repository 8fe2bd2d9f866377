/*
 * Keeps an ODA volume as files in the cartridge's mount directory: a header of fixed layout, data
 * files handled in whole blocks, and an FRI file that marks the volume as closed. The header is
 * packed byte by byte for writing, and reading it back sorts the volume into known, blank or
 * other. Files this code opens for writing must pass a check that the cartridge is still mounted.
 * Capacity, flushing and erasing go through the optical interface daemon, resolved anew each time.
 * Block writes and reads share one running byte position that counts only accepted whole blocks.
 */
#include "bea_odsvolume.h"

#include "bea_medium.h"
#include "bea_odslif.h"
#include "bea_odsmedium.h"

#include "cmn.h"
#include "df_records.h"
#include "ipc.h"
#include "oda_paths.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

const char* const bea_ODSVolume::s_className = "bea_ODSVolume";

namespace
{

// Files on the cartridge are never opened through a symbolic link.
constexpr int s_openRead = cmn_FOM_READ_c | cmn_FOM_NOFOLLOW;
constexpr int s_openCreate = cmn_FOM_RW_CREATE_c | cmn_FOM_NOFOLLOW;

// Debug dumps show a data block's header only, never the user data behind it.
constexpr std::size_t s_dumpBytes = sizeof(df_BlockHeader_t);

// Stores a_value with the least significant byte first, whatever the host's byte order, and leaves
// a_p behind the last byte: a UInt32_t 0x1234 becomes 34 12 00 00 and moves a_p by 4. Callers name
// T explicitly because its size is the width of the field on the cartridge.
template <typename T> void PutLE(UInt8_t*& a_p, T a_value)
{
    for (std::size_t i = 0; i < sizeof(T); ++i)
        *a_p++ = UInt8_t(UInt64_t(a_value) >> (8 * i));
}

// The reverse of PutLE: the bytes 34 12 read as UInt16_t give 0x1234, and a_p moves by 2. Since
// each call advances the pointer, the order of the calls is the order of the fields.
template <typename T> T GetLE(const UInt8_t*& a_p)
{
    UInt64_t v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
        v |= UInt64_t(*a_p++) << (8 * i);
    return T(v);
}

// The identifier's bytes are copied as they stand, without the byte ordering PutLE applies to
// numbers.
void PutUUID(UInt8_t*& a_p, const cmn_UUID_t& a_id)
{
    std::memcpy(a_p, a_id.GetBytes(), cmn_UUID_t::Size());
    a_p += cmn_UUID_t::Size();
}

cmn_UUID_t GetUUID(const UInt8_t*& a_p)
{
    cmn_UUID_t id(a_p);
    a_p += cmn_UUID_t::Size();
    return id;
}

// The status of a_path; false (and the error number in a_errno) on a system error.
bool Stat(const cmn_Path& a_path, int& a_errno)
{
    try
    {
        zyn_FileInfo_t info;
        cmn_File(a_path).StatF(info);
        return true;
    }
    catch (const zyn_SysError& e)
    {
        a_errno = e.GetError();
        return false;
    }
}

// Whatever the optical daemon's call raised, or a status other than 0, becomes one internal error.
template <typename F> void LIFCall(const char* a_text, F&& a_call)
{
    CORBA::LongLong status = 0;
    try
    {
        // Callers resolve the daemon inside a_call as well, so a daemon that is not registered
        // ends in the same internal error as a failed call.
        status = a_call();
    }
    catch (...)
    {
        throw zyn_InternalError(ie_FATAL_ERROR, a_text);
    }
    if (status != 0)
        throw zyn_InternalError(ie_FATAL_ERROR, a_text, "status " + std::to_string(status));
}

} // namespace

bea_ODSVolume::bea_ODSVolume(const std::string& a_devicePath, bea_Medium* a_medium,
                             UInt32_t a_volNum, UInt32_t a_size)
    : bea_Volume(a_medium, a_volNum, a_size), m_devicePath(a_devicePath)
{
    static const log_FunctionID s_fnID_("bea_ODSVolume", s_className, __FILE__, __LINE__);
    log_FunctionTracer tracer_(s_fnID_, "num: " + std::to_string(a_volNum) +
                                            " size: " + std::to_string(a_size));
}

bea_ODSVolume::~bea_ODSVolume() = default;

// Opens a_file for writing and then makes sure that it lies on the cartridge. After an unmount the
// directory still exists on the file system below, where the open would succeed and the data would
// land on the host's disk. The test comes after the open, so an unmount that happened just before
// the open is noticed too.
void bea_ODSVolume::OpenOnCartridge(cmn_File& a_file)
{
    const std::string path = a_file.GetFullPathRef();
    struct stat st;
    // Must be asked before the open, which may create the file. lstat does not follow links, so
    // even a link that leads nowhere counts as existing and is not removed below.
    const bool existed = ::lstat(path.c_str(), &st) == 0;
    a_file.OpenF(s_openCreate);
    // A medium of another class has no mount directory to compare, so the file simply stays open.
    auto* med = dynamic_cast<bea_ODSMedium*>(m_medium_p);
    if (med == nullptr || med->MountedOnItsDirectory())
        return;
    // Only a file that this call created is removed; one that was there before belongs to someone
    // else and is just closed.
    a_file.CloseF();
    if (!existed)
        ::unlink(path.c_str());
    throw zyn_Error(ie_FATAL_ERROR,
                    "The cartridge's file system is not mounted on its directory any more",
                    MountDir().Str());
}

cmn_Path bea_ODSVolume::MountDir() const
{
    // Binding to a const reference keeps the string alive to the end of the method, even when
    // GetSerialNumber returns it by value.
    const std::string& serial = m_medium_p->GetSerialNumber();
    const std::string dir = oda_MountDir(serial);
    if (dir.empty())
        throw zyn_Error(ie_INVALID_ARG, "Cartridge serial number names no mount directory",
                        "serial number '" + serial + "'");
    return cmn_Path(dir);
}

// Writes the fields one after another without padding, so the layout does not depend on how the
// compiler arranges bea_VolInfo_t. UnpackHeader walks the same order with fixed skips: a field
// added, removed or resized here must be followed there, and cartridges already written keep the
// old layout. Clearing the image first gives bytes that no field covers a defined value.
void bea_ODSVolume::PackHeader(const bea_VolInfo_t& a_info, UInt8_t* a_image)
{
    std::memset(a_image, 0, s_hdrImageSize);
    UInt8_t* p = a_image;
    PutLE<UInt32_t>(p, a_info.volNum);
    PutLE<UInt32_t>(p, UInt32_t(a_info.type));
    PutLE<UInt32_t>(p, 0); // implementation identifier: reserved
    PutLE<UInt32_t>(p, a_info.size);
    PutLE<UInt8_t>(p, a_info.sysVol ? 1 : 0);
    PutLE<UInt32_t>(p, a_info.sysVolNum);
    PutUUID(p, a_info.medVolID);
    PutUUID(p, a_info.poolID);
    PutUUID(p, a_info.partID);
    PutUUID(p, a_info.mediaSetID);
    PutLE<UInt32_t>(p, a_info.blockSize);
    PutLE<UInt32_t>(p, a_info.accessNum);
    PutLE<UInt32_t>(p, a_info.appendNum);
    PutLE<UInt32_t>(p, a_info.owriteNum);
    PutLE<UInt64_t>(p, UInt64_t(a_info.accessTime));
    PutLE<UInt64_t>(p, UInt64_t(a_info.appendTime));
    PutLE<UInt64_t>(p, UInt64_t(a_info.owriteTime));
    PutLE<UInt64_t>(p, UInt64_t(a_info.initTime));
    PutLE<UInt64_t>(p, UInt64_t(a_info.closeTime));
    PutLE<UInt16_t>(p, a_info.medSeq);
    PutLE<UInt32_t>(p, a_info.status);
    PutLE<UInt8_t>(p, UInt8_t(a_info.pooltype));
    std::memcpy(p, a_info.partname, sizeof(a_info.partname));
}

// Fills a_info from an image that the caller has found to have the full length. Volume number and
// size are not taken from the image, so the caller has to set them beforehand. The skipped 21
// bytes are four 4-byte fields, the 1-byte system-volume flag and the 4-byte system-volume number:
// 16 + 1 + 4.
void bea_ODSVolume::UnpackHeader(const UInt8_t* a_image, bea_VolInfo_t& a_info)
{
    const UInt8_t* p = a_image + 21; // number, type, reserved, size, system-volume fields ignored
    a_info.medVolID = GetUUID(p);
    a_info.poolID = GetUUID(p);
    a_info.partID = GetUUID(p);
    p += cmn_UUID_t::Size(); // media-set identifier ignored
    a_info.blockSize = GetLE<UInt32_t>(p);
    a_info.accessNum = GetLE<UInt32_t>(p);
    a_info.appendNum = GetLE<UInt32_t>(p);
    a_info.owriteNum = GetLE<UInt32_t>(p);
    a_info.accessTime = zyn_Time_t(GetLE<UInt64_t>(p));
    a_info.appendTime = zyn_Time_t(GetLE<UInt64_t>(p));
    a_info.owriteTime = zyn_Time_t(GetLE<UInt64_t>(p));
    a_info.initTime = zyn_Time_t(GetLE<UInt64_t>(p));
    p += 8; // close time ignored
    a_info.medSeq = GetLE<UInt16_t>(p);
    p += 4; // status ignored
    a_info.pooltype = char(GetLE<UInt8_t>(p));
    std::memset(a_info.partname, 0, sizeof(a_info.partname));
    // The search stops one short of the field's size, so the name stays terminated even when the
    // stored field holds no zero byte. The memset above supplies the terminator.
    std::size_t n = 0;
    while (n < sizeof(a_info.partname) - 1 && p[n] != 0)
        ++n;
    std::memcpy(a_info.partname, p, n);
    // The stored type is not consulted: an image of the right length makes the volume a VOL_ZYN
    // one.
    a_info.type = VOL_ZYN;
    a_info.sysVol = false;
}

// Answers from the counter that WriteFile and ReadFile advance, in bytes; neither the drive nor a
// file is asked.
UInt64_t bea_ODSVolume::GetPosition()
{
    log_FUNC_CLS_m(bea_ODSVolume, GetPosition);
    log_DBG_m(dbg_LOW, "return: " << m_calcPos);
    return m_calcPos;
}

// Labels the volume with a_volInfo. Rewritable media are labelled whatever they hold, while
// write-once media must be blank. The exception is a medium whose write-once type was forced: with
// the reuse setting it is erased first and then has to pass the same blank test.
void bea_ODSVolume::Init(bea_VolInfo_t& a_volInfo)
{
    static const log_FunctionID s_fnID_("Init", s_className, __FILE__, __LINE__);
    log_FunctionTracer tracer_(s_fnID_, "a_volNum: " + std::to_string(GetVolumeNumber()));
    log_DBG_m(dbg_LOW, "** Initializing medium volume "
                           << "\nVolume ID: " << a_volInfo.medVolID.ToString()
                           << "\nPart ID  : " << a_volInfo.partID.ToString() << "\nPool ID  : "
                           << a_volInfo.poolID.ToString() << "\nVol #    : " << GetVolumeNumber()
                           << "\nSysVol on: " << a_volInfo.sysVolNum
                           << "\nBlk size : " << a_volInfo.blockSize
                           << "\nPart Name :" << bea_FieldText(a_volInfo.partname, 32));
    if (m_medium_p->IsWORM() || m_medium_p->IsCWO())
    {
        if (g_cmn.envVar.reuseMedia && m_medium_p->IsMedTypeForced())
        {
            log_DBG_m(dbg_NORM, "Reusing WORM/CWO forced medium...");
            log_ERR_m(log_WARNING, "Reusing WORM/CWO forced medium... This operation may take last "
                                   "up to an hour!");
            try
            {
                // Reading the header after the erase renews the volume type that the test below
                // looks at. If the erase fails, the error is only logged and the type stays as it
                // was, so a volume that was not blank is still refused.
                EraseAll();
                ReadVolInfoFromHeader();
            }
            catch (const zyn_Error& e)
            {
                log_ERR_m(log_WARNING, "Failed to erase whole medium side: " << e);
            }
            catch (...)
            {
                log_ERR_m(log_WARNING, "Failed to erase whole medium!");
            }
        }
        if (GetVolumeType() != VOL_BLANK)
            throw zyn_Error(ie_BEA_INIT, "WORM medium: volume is not blank.");
    }
    SetVolumeInfo(a_volInfo, false);
    WriteVolHdr(a_volInfo);
    InvalidateSizes();
    log_DBG_m(dbg_LOW, "Medium volume initialized");
}

// Writes the packed header as the file .header in the mount directory. The directory is checked
// first, so a missing mount point is reported as such and not as a failed write.
void bea_ODSVolume::WriteVolHdr(bea_VolInfo_t& a_volInfo)
{
    log_FUNC_CLS_m(bea_ODSVolume, WriteVolHdr);
    log_DBG_m(dbg_NORM, "Init invoked with"
                            << "\nvolNum: " << a_volInfo.volNum << "\ntype: " << a_volInfo.type
                            << "\nsize: " << a_volInfo.size
                            << "\nmedVolID: " << a_volInfo.medVolID.ToString()
                            << "\npoolID: " << a_volInfo.poolID.ToString() << "\npartID: "
                            << a_volInfo.partID.ToString() << "\nblockSize: " << a_volInfo.blockSize
                            << "\nmedSeq: " << a_volInfo.medSeq);
    // The estimates describe the cartridge before this write.
    InvalidateSizes();
    const char* const invalid =
        "Not able to write header to Cartridge. Mount directory is invalid.";
    cmn_Path dir;
    try
    {
        dir = MountDir();
    }
    catch (const zyn_Error& e)
    {
        throw zyn_InternalError(ie_FATAL_ERROR, invalid, e.GetDetailed());
    }
    log_DBG_m(dbg_NORM, " mount point " << dir);
    try
    {
        zyn_FileInfo_t info;
        cmn_File(dir).StatF(info);
        if (!info.isDir)
            throw zyn_InternalError(ie_FATAL_ERROR, invalid, dir.Str());
    }
    catch (const zyn_SysError&)
    {
        throw zyn_InternalError(ie_FATAL_ERROR, invalid, dir.Str());
    }
    const cmn_Path path = dir + ".header";
    log_DBG_m(dbg_NORM, " file Name" << path);
    UInt8_t image[s_hdrImageSize];
    PackHeader(a_volInfo, image);
    try
    {
        cmn_File file(path);
        OpenOnCartridge(file);
        const std::size_t count = file.WriteF(image, sizeof(image));
        log_DBG_m(dbg_NORM,
                  "Write count" << count << "\nPart Name" << bea_FieldText(a_volInfo.partname, 32));
        // A header that did not reach the cartridge whole is not a header.
        if (count != sizeof(image))
            throw zyn_SysError(EIO, "Short write of the header file", path.Str());
        // Cuts off what a longer earlier file may have left behind the image;
        // ReadVolInfoFromHeader refuses a file with even one byte too many. The sync comes before
        // the close so that a failure to reach the medium is still reported as an error of this
        // write.
        file.TruncateF(sizeof(image));
        file.SyncF();
        file.CloseF();
    }
    catch (const zyn_SysError& e)
    {
        log_DBG_m(dbg_DETAIL, "Cannot Open/Write the file");
        throw zyn_Error(ie_FATAL_ERROR, "Failed to open/Write the header file.", e.GetFriendly());
    }
}

// Determines what the volume is and stores the result. A header of the exact length gives its
// contents, a missing one gives VOL_BLANK, and anything else gives VOL_OTHER: a wrong length, a
// failed read, or a header that exists but cannot be opened. System errors on the header file are
// turned into a type and an event, not thrown from the open or the read.
void bea_ODSVolume::ReadVolInfoFromHeader()
{
    log_FUNC_CLS_m(bea_ODSVolume, ReadVolInfoFromHeader);
    bea_VolInfo_t info;
    info.volNum = GetVolumeNumber();
    info.size = GetSize();
    // The previous description is replaced before the file is looked at, so an exception further
    // down does not leave the old identity standing.
    SetVolumeInfo(info, false);
    const cmn_Path path = HeaderPath();
    log_DBG_m(dbg_NORM, "Reading file " << path);
    cmn_File file(path);
    bool opened = false;
    try
    {
        file.OpenF(s_openRead);
        opened = true;
    }
    catch (const zyn_SysError& e)
    {
        log_DBG_m(dbg_DETAIL, "Cannot Open the header file");
        log_WriteEvent(evt_ERROR, "Cannot Open the header file. Error:  " +
                                      std::to_string(e.GetError()) + "\n");
    }
    if (opened)
    {
        UInt8_t image[s_hdrImageSize + 1] = {};
        std::size_t count = 0;
        try
        {
            // One byte more than the image: a longer file is not this header either.
            count = file.ReadF(image, sizeof(image));
        }
        catch (const zyn_SysError&)
        {
            // A count of 0 can never match the image size, so a failed read takes the same branch
            // as a short file.
            count = 0;
            log_DBG_m(dbg_DETAIL, "Cannot Read the header file");
            log_WriteEvent(evt_ERROR, "Failure in Reading the header File. Barcode = " +
                                          m_medium_p->GetBarcode() + "\n");
        }
        if (count == s_hdrImageSize)
        {
            UnpackHeader(image, info);
        }
        else
        {
            log_DBG_m(dbg_LOW, "Got zyn_Error during medvol scan. Don't assume anything. ");
            info.type = VOL_OTHER;
            log_WriteEvent(evt_ERROR, "Medium header file not completely read. Barcode = " +
                                          m_medium_p->GetBarcode() + "\n");
            log_DBG_m(dbg_NORM, "Detected unknown volume.");
        }
        file.CloseF();
    }
    else if (IsBlankVolume())
    {
        info.type = VOL_BLANK;
        log_DBG_m(dbg_NORM, "Detected blank medium volume.");
    }
    else
    {
        info.type = VOL_OTHER;
        log_DBG_m(dbg_NORM, "Detected medium volume with unknown format.");
    }
    SetVolumeInfo(info, true);
}

// Only ENOENT proves that there is no header. Any other error, such as a denied access, answers
// false, so an unreadable cartridge is not taken for an empty one and labelled over.
bool bea_ODSVolume::IsBlankVolume()
{
    log_FUNC_CLS_m(bea_ODSVolume, IsBlankVolume);
    int err = 0;
    if (Stat(HeaderPath(), err))
    {
        log_DBG_m(dbg_DETAIL, "Header File found in medium. Medium in not Blank.");
        return false;
    }
    if (err == ENOENT)
    {
        log_DBG_m(dbg_DETAIL, "Header File not found in medium. Medium in Blank.");
        return true;
    }
    return false;
}

// A volume is closed when the file named after its identifier with the ending -FRI exists and
// holds whole blocks. A missing file means open; any other system error answers true, so a volume
// whose state cannot be determined is not reported as open.
bool bea_ODSVolume::IsClosed()
{
    log_FUNC_CLS_m(bea_ODSVolume, IsClosed);
    zyn_FileInfo_t info;
    try
    {
        cmn_File(MountDir() + (GetVolumeID().ToString() + "-FRI")).StatF(info);
    }
    catch (const zyn_SysError& e)
    {
        if (e.GetError() == ENOENT)
        {
            log_DBG_m(dbg_DETAIL, "No FRI found in medium. Medium not closed.");
            return false;
        }
        return true;
    }
    // The close writes whole FRI blocks and gives the file its name only when all are there.
    const UInt32_t blockSize = GetBlockSize();
    // With blocks of 262144 bytes a file of 524288 bytes counts as two whole blocks, while 600000
    // bytes leave a remainder and the volume is still open. A block size of 0 skips the division
    // and leaves only the test for an empty file.
    if (info.size == 0 || (blockSize != 0 && UInt64_t(info.size) % blockSize != 0))
    {
        log_DBG_m(dbg_DETAIL,
                  "Incomplete FRI found in medium (" << info.size << " bytes). Medium not closed.");
        return false;
    }
    log_DBG_m(dbg_DETAIL, "FRI found in medium. Medium closed.");
    return true;
}

// Appends one block of GetBlockSize() bytes from a_buf and advances the running position. The file
// is created when missing and opened at its end when it exists but the caller has not opened it;
// an open file is written where it stands. Either the whole block is on the cartridge afterwards,
// or an exception is thrown and the partial block is cut off again where possible.
// ie_MEDIUM_OVERFLOW tells the caller that the block has to go to another medium.
void bea_ODSVolume::WriteFile(cmn_File* a_file, const UInt8_t* a_buf)
{
    log_FUNC_CLS_m(bea_ODSVolume, WriteFile);
    InvalidateSizes();
    log_DBG_m(dbg_DETAIL, "Writing to file" << a_file->GetFullPathRef());
    zyn_FileInfo_t info;
    try
    {
        a_file->StatF(info);
    }
    catch (const zyn_SysError& e)
    {
        if (e.GetError() != ENOENT)
        {
            log_DBG_m(dbg_DETAIL, "File status not known (" << e.GetError() << "); writing");
        }
        else
        {
            log_DBG_m(dbg_DETAIL, "No file present on media. Creating");
            try
            {
                OpenOnCartridge(*a_file);
                // The status is taken again because the first attempt found no file; without it
                // info.isFile would not be known and a partial block could not be removed.
                a_file->StatF(info);
            }
            catch (const zyn_SysError& e2)
            {
                if (e2.GetError() != ENOENT)
                    throw;
                log_DBG_m(dbg_DETAIL, "File not found in medium.");
                throw zyn_Error(ie_FATAL_ERROR,
                                "Failed to open/Write the File. Reason: " + e2.GetFriendly());
            }
            catch (...)
            {
                throw zyn_Error(ie_FATAL_ERROR, "Failed to open/Write the File..");
            }
        }
    }
    catch (const zyn_BaseException&)
    {
        throw zyn_Error(ie_FATAL_ERROR, "Failed to open the File..");
    }
    // An existing data file that the caller's object has not opened is continued at its end,
    // never overwritten.
    if (!a_file->IsOpen())
    {
        // This covers the existing file; a file just created is already open and empty.
        OpenOnCartridge(*a_file);
        a_file->SeekF(0, SEEK_END);
    }

    const UInt32_t blockSize = GetBlockSize();
    const std::string barcode = m_medium_p->GetBarcode();
    // A seek by 0 only reports the position. It has to be taken before the write, since undo
    // returns to it.
    const UInt64_t offset = a_file->SeekF(0, SEEK_CUR);
    // A block that did not reach the cartridge whole leaves no part of itself behind.
    auto undo = [&]()
    {
        // Truncation makes sense for a regular file only. With three blocks of 262144 bytes in the
        // file the offset is 786432; if the next write stops after 100000 bytes, the file is cut
        // back to 786432 and the position set there. A failure here is only logged, so that the
        // error of the write itself is the one that reaches the caller.
        if (!info.isFile)
            return;
        try
        {
            a_file->TruncateF(offset);
            a_file->SeekF(std::int64_t(offset));
        }
        catch (const zyn_BaseException& e)
        {
            log_ERR_m(log_WARNING, "Cannot remove the partial block from "
                                       << a_file->GetFullPathRef() << ": " << e);
        }
    };
    std::size_t count = 0;
    try
    {
        count = a_file->WriteF(a_buf, blockSize);
    }
    catch (const zyn_SysError& e)
    {
        log_WriteEvent(evt_ERROR, "Failure in write operation on medium. Reason: " +
                                      e.GetFriendly() + " Barcode: " + barcode + "\n");
        undo();
        // A full cartridge, or a file that may grow no further (the write was cut short): the
        // block is not on it (overflow, never counted as written).
        if (e.GetError() == ENOSPC || e.GetError() == EFBIG)
            throw zyn_Error(ie_MEDIUM_OVERFLOW, "");
        throw;
    }
    catch (const zyn_BaseException& e)
    {
        log_WriteEvent(evt_ERROR,
                       "Failure in write operation on medium. Reason: Unknown Barcode: " + barcode +
                           "\n");
        undo();
        throw zyn_Error(ie_FATAL_ERROR, "Failed to write the File..", e.GetFriendly());
    }
    log_DBG_m(dbg_DETAIL, "Number of bytes written ret : " << count);
    // A short write without an error is also treated as a full cartridge.
    if (count != blockSize)
    {
        log_WriteEvent(
            evt_ERROR,
            "Failure in write operation on medium. Reason: short write Barcode: " + barcode + "\n");
        undo();
        throw zyn_Error(ie_MEDIUM_OVERFLOW, "");
    }
    if (g_cmn.dbg.Wants(dbg_DETAIL))
        log_DBG_m(dbg_DETAIL, "\n**** DATA HEX DUMP: ****\n"
                                  << cmn_HexDump(a_buf, std::min<std::size_t>(count, s_dumpBytes)));
    // Reached only when the whole block was written, so the position never includes a block that
    // was undone.
    m_calcPos += count;
    log_DBG_m(dbg_DETAIL, "Current writing position: " << m_calcPos);
}

// Reads one block into a_buf, which must hold GetBlockSize() bytes. The end of the file and an
// incomplete last block both give ie_MEDIUM_EOD; a block labelled with another volume's identifier
// gives ie_MEDIUM_BLANK. In the last two cases the file is set back to the start of the block.
void bea_ODSVolume::ReadFile(cmn_File* a_file, UInt8_t* a_buf)
{
    log_FUNC_CLS_m(bea_ODSVolume, ReadFile);
    try
    {
        zyn_FileInfo_t info;
        a_file->StatF(info);
    }
    catch (const zyn_SysError& e)
    {
        // Only a missing file ends the call here. Other status errors are passed over, since the
        // open or the read below will report a file that really cannot be used.
        if (e.GetError() == ENOENT)
        {
            log_DBG_m(dbg_DETAIL, "No requested migration file found on media.");
            throw;
        }
    }
    // Kept so that a block found to be foreign can be taken out of the count again.
    const UInt64_t position = m_calcPos;
    if (!a_file->IsOpen())
        a_file->OpenF(s_openRead);
    const UInt32_t blockSize = GetBlockSize();
    std::size_t count = 0;
    try
    {
        count = a_file->ReadF(a_buf, blockSize);
        if (count == 0)
            throw zyn_Error(ie_MEDIUM_EOD, "End Of File Reached");
        if (count != blockSize)
        {
            // A partial block is no block: the reader is not handed half of one.
            a_file->SeekF(-std::int64_t(count), SEEK_CUR);
            throw zyn_Error(ie_MEDIUM_EOD, "End Of File Reached",
                            "incomplete block of " + std::to_string(count) + " bytes");
        }
        if (g_cmn.dbg.Wants(dbg_DETAIL))
            log_DBG_m(dbg_DETAIL,
                      "**** DATA HEX DUMP: ****\n"
                          << cmn_HexDump(a_buf, std::min<std::size_t>(count, s_dumpBytes)));
    }
    catch (const zyn_SysError& e)
    {
        log_DBG_m(dbg_DETAIL, "Got error while reading" << e.GetError());
        log_WriteEvent(evt_ERROR, "Got system error while reading" + std::to_string(e.GetError()));
        throw;
    }
    catch (...)
    {
        log_DBG_m(dbg_DETAIL, "Got other errors while reading");
        throw;
    }
    m_calcPos += count;
    log_DBG_m(dbg_DETAIL, "Current reading position " << m_calcPos);
    // Only a block that starts with the cookie has a header with a volume identifier to compare.
    // Any other block is handed to the caller as read.
    if (std::memcmp(a_buf, df_blkCookie_c, df_BLKCOOKIE_SIZE_c) != 0)
        return;
    bool other = false;
    try
    {
        other = std::memcmp(a_buf + offsetof(df_BlockHeader_t, volUUID), GetVolumeID().GetBytes(),
                            cmn_UUID_t::Size()) != 0;
    }
    catch (...)
    {
        other = false;
    }
    if (other)
    {
        // File and counter go back together; otherwise GetPosition would count a block the caller
        // was never given.
        m_calcPos = position;
        a_file->SeekF(-std::int64_t(count), SEEK_CUR);
        throw zyn_Error(ie_MEDIUM_BLANK, "Got data not belonging to the current volume!");
    }
}

// Tells whether the FRI has to be written now because the space left will soon be needed for it.
// True is possible only on the last disc, when less is free than the FRI, its buffer and the
// safety margin need together. Otherwise the answer is false, and a_checkOffset, which may be
// null, receives the number of blocks after which to ask again.
bool bea_ODSVolume::MustDumpFRI(UInt32_t* a_checkOffset)
{
    log_FUNC_CLS_m(bea_ODSVolume, MustDumpFRI);
    const std::string volID = GetVolumeID().ToString();
    // A missing file counts as 0 KiB, because a volume need not have an FRI or a buffer yet. Other
    // errors are passed on, as a size taken for 0 would make the need look too small.
    auto sizeKB = [&](const cmn_Path& a_path, const char* a_none) -> UInt64_t
    {
        try
        {
            zyn_FileInfo_t info;
            cmn_File(a_path).StatF(info);
            return info.size / 1024;
        }
        catch (const zyn_SysError& e)
        {
            if (e.GetError() != ENOENT)
                throw;
            log_DBG_m(dbg_DETAIL, a_none);
            return 0;
        }
    };
    const UInt64_t friKB = sizeKB(g_cmn.dirs.fri + volID, "No FRI yet.");
    const UInt64_t bufKB = sizeKB(g_cmn.dirs.tmp + "fri" + volID, "No FRI buffer at the moment.");
    tlx::i_ODAMediumInfo_t info;
    LIFCall("Not able to get medium Info from Device.",
            [&]
            {
                tlx::i_libsdkinterface_var lif = bea_ResolveLIF(false);
                tlx::i_ODAMediumInfo_t_var out;
                const CORBA::LongLong st = lif->GetODAMediumInfo(m_devicePath.c_str(), out.out());
                // The structure is copied out because the _var that owns the daemon's answer is
                // gone when the lambda returns.
                info = out.in();
                return st;
            });
    // Sizes in KiB, computed in 64 bits: no disc size or sum wraps.
    const UInt64_t remaining = info.available / 1024;
    const UInt64_t total = info.capacity / 1024;
    log_DBG_m(dbg_LOW, "FRI Capacity Check:\nRemaining  = "
                           << remaining << " KB  FRISize   = " << friKB
                           << " KB  SafetyBuf = " << s_friSafetyKB << " KB");
    const UInt64_t need = friKB + s_friSafetyKB + bufKB;
    // A cartridge that reports no disc count has no known last disc.
    const bool lastDisc = info.numberOfDiscs != 0 && info.index + 1 >= info.numberOfDiscs;
    // The index counts from 0: with 4 discs, index 3 is the last one, and on index 2 even a nearly
    // full disc does not ask for the FRI, as another disc follows.
    if (lastDisc && remaining < need)
        return true;
    if (a_checkOffset != nullptr)
    {
        // Blocks smaller than 1 KiB count as 1, which keeps the division below from dividing by
        // zero.
        const UInt64_t blockKB = std::max<UInt64_t>(GetBlockSize() / 1024, 1);
        // The blocks that still fit before the need is touched; 0 when it already is, which makes
        // the next check due after a single block.
        const UInt64_t checkBlocks = remaining > need ? (remaining - need) / blockKB : 0;
        // The fuller the disc, the larger the ratio and the sooner the next check. With 10000000
        // KiB in total, a need of 200000 and blocks of 256 KiB, 999999 KiB left give 3124 blocks
        // and a ratio of 10, doubled to 20: the next check comes after 157 blocks. The 1 added to
        // remaining avoids a division by zero on a full disc.
        UInt64_t ratio = total / (remaining + 1);
        if (ratio == 0)
            ratio = 1;
        ratio *= 2;
        *a_checkOffset = UInt32_t(std::min<UInt64_t>(checkBlocks / ratio + 1, 0xFFFFFFFFu));
        log_DBG_m(dbg_LOW, "Next capacity check offset: " << *a_checkOffset);
    }
    return false;
}

// Computes total and free space of the whole cartridge in KiB from the figures for a single disc
// and stores them as the estimates.
void bea_ODSVolume::ReadEstimSizes()
{
    log_FUNC_CLS_m(bea_ODSVolume, ReadEstimSizes);
    tlx::i_ODAMediumInfo_t info;
    LIFCall("Not able to get medium Serial No from Device.",
            [&]
            {
                tlx::i_libsdkinterface_var lif = bea_ResolveLIF(false);
                tlx::i_ODAMediumInfo_t_var out;
                const CORBA::LongLong st = lif->GetODAMediumInfo(m_devicePath.c_str(), out.out());
                info = out.in();
                return st;
            });
    const UInt64_t discs = info.numberOfDiscs;
    const UInt64_t total = discs * info.capacity / 1024;
    log_DBG_m(dbg_NORM, "Current writing Disc:" << unsigned(info.index) << " Total Discs:" << discs
                                                << " Estim size [KB]:" << total);
    // Discs behind the current one count as entirely free, discs before it as used up. With 4
    // discs and index 1, two discs remain, so free is what is available on the current disc plus
    // twice the capacity. The comparison comes first because the unsigned subtraction would wrap
    // when the index is at or past the last disc.
    const UInt64_t after = discs > UInt64_t(info.index) + 1 ? discs - info.index - 1 : 0;
    const UInt64_t free = (info.available + after * info.capacity) / 1024;
    log_DBG_m(dbg_NORM, "Estimated capacity info [KB]:\ntotal: " << total << "\nfree : " << free);
    SetEstimatedSizes(total, free);
}

// Has the daemon write its buffered data to the medium. Unlike LIFCall, this passes exceptions on
// as they are, so the caller can tell a daemon that cannot be reached from a flush that failed
// with a status.
void bea_ODSVolume::Flush()
{
    log_FUNC_CLS_m(bea_ODSVolume, Flush);
    log_DBG_m(dbg_DETAIL, "MountPoint: " << oda_MountDir(m_medium_p->GetSerialNumber()));
    try
    {
        log_DBG_m(dbg_DETAIL, "Resolving Sony library Interface");
        tlx::i_libsdkinterface_var lif = bea_ResolveLIF(false);
        log_DBG_m(dbg_DETAIL, "Flusing buffer to media.");
        const CORBA::LongLong st = ipc_CALL_m(lif->FlushBufferToMedia_ODA(m_devicePath.c_str()));
        log_DBG_m(dbg_DETAIL, "Flusing buffer to media 1.");
        if (st != 0)
        {
            log_DBG_m(dbg_DETAIL, "Flusing buffer to media 2.");
            throw zyn_Error(ie_FATAL_ERROR, "Backend agent not able to Flush the FS.",
                            "status " + std::to_string(st));
        }
    }
    catch (...)
    {
        log_DBG_m(dbg_DETAIL, "Flusing buffer to media 3.");
        throw;
    }
}

// Erases the cartridge by having the daemon format it, after making sure that one is in the drive.
// Failures of either step are internal errors. The volume information in memory is not touched,
// which is why Init reads the header again afterwards.
void bea_ODSVolume::EraseAll()
{
    log_FUNC_CLS_m(bea_ODSVolume, EraseAll);
    log_DBG_m(dbg_DETAIL, "Checking if media exist in the drive" << m_devicePath);
    // Filled in by the daemon; the call's own status says only whether the question could be
    // answered.
    CORBA::Boolean present = false;
    LIFCall("Bea not able to connect to Drive.",
            [&]
            {
                log_DBG_m(dbg_DETAIL, "Resolving Sony library Interface");
                tlx::i_libsdkinterface_var lif = bea_ResolveLIF(false);
                log_DBG_m(dbg_DETAIL, "Checking for medium in the drive.");
                return lif->IsMediumPresentinDrive_ODA(m_devicePath.c_str(), present);
            });
    if (!present)
        throw zyn_InternalError(ie_FATAL_ERROR, "Cartridge not present in Drive.");
    log_DBG_m(dbg_DETAIL, "Formatting medium in the drive.");
    // The format call names the cartridge by its serial number in addition to the drive's path.
    const std::string serial = m_medium_p->GetSerialNumber();
    LIFCall("Bea not able to connect to Drive. Not able to format Cartridge.",
            [&]
            {
                tlx::i_libsdkinterface_var lif = bea_ResolveLIF(false);
                return lif->FormatMedium_ODA(m_devicePath.c_str(), serial.c_str());
            });
}

// Makes sure that m_rm refers to the resource manager. A reference that is still valid is kept, so
// repeated calls cost no new lookup; otherwise a new one is resolved.
void bea_ODSVolume::GetRM()
{
    log_FUNC_CLS_m(bea_ODSVolume, GetRM);
    if (ipc_Corba::IsValidRef(m_rm.in()))
        return;
    CORBA::Object_var obj = ipc_CALL_m(ipc_Corba::ResolveRM(true));
    tlx::i_ResourceManager_var rm = ipc_CALL_m(tlx::i_ResourceManager::_narrow(obj.in()));
    // _retn hands the reference over to m_rm without duplicating it. As the assignment comes last,
    // an exception from the lookup leaves m_rm as it was.
    m_rm = rm._retn();
}
