/*
 * Maps the drives of an optical library to their disk devices, and moves cartridges and reads
 * element states with raw SCSI commands. The command methods build a CDB, hand it to RunCommand
 * and switch on the kind of outcome it returns. To build the map, setDeviceMap takes a serial
 * number from the changer for a drive address, find_serial looks for the generic node whose
 * inquiry gives the same one, and the disk of that node is stored. The constructor builds the map
 * and getDeviceMap runs the build again. s_mapX guards the maps, the drive count and the last
 * result, and is not held while a command runs.
 */
#include "DiduServiceFacadeL30.h"

#include "DiduL30Devices.h"
#include "DiduSystem.h"
#include "Log.h"
#include "oda_paths.h"
#include "scsi_cdb.h"
#include "scsi_io.h"
#include "zyn_exception.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace Didu
{
namespace
{
std::mutex s_mapX; // drivesCollection and the changer collection
// Keyed by an index from 0, not by a slot number; the value is a /dev path, or empty where no
// changer node was found for the index.
std::map<std::uint16_t, std::string> s_changers;

// Ten seconds for inquiries and TEST UNIT READY; the long limit of 21 minutes is for commands sent
// to the changer, which may have to wait for the mechanism.
constexpr std::uint32_t SHORT_TIMEOUT_MS = 10000;
constexpr std::uint32_t LONG_TIMEOUT_MS = 1260000;
// Bounds the inquiries find_serial sends for one serial number.
constexpr std::size_t MAX_GENERIC_NODES = 32;
// Matches the drive addresses 1001 to 1018.
constexpr std::size_t MAX_DRIVES = 18;

// A command whose reply is kept as the bytes the device returned: no decoding that could refuse
// a short reply, and a CDB that may be longer than the builder's (TEST UNIT READY in 12 bytes).
class RawCommand : public cdb_Command
{
public:
    // Takes name, opcode and direction from the prototype but the CDB length from the caller, so
    // the same prototype can go out in a longer form.
    RawCommand(const cdb_Command& a_proto, std::uint8_t a_cdbLength)
        : cdb_Command(a_proto.GetName(), a_proto.GetOpCode(), a_cdbLength, a_proto.GetDirection())
    {
        // Bounded by the prototype's own length, since a_cdbLength may be larger than the bytes
        // the prototype holds.
        std::memcpy(m_cdb, a_proto.GetCDB(),
                    std::min<std::size_t>(a_proto.GetCDBLength(), sizeof(m_cdb)));
        // Only a command that reads gets a buffer, as large as the prototype's data length; TEST
        // UNIT READY carries none.
        if (a_proto.GetDirection() == dir_IN)
            UseOwnBuffer(a_proto.GetDataLength());
    }
};

// a_fmt must consume one integer and give at most seven characters, or snprintf cuts the piece to
// fit b. "%.2x " gives three for each byte.
std::string Hex(const std::uint8_t* a_p, std::size_t a_n, const char* a_fmt)
{
    std::string s;
    char b[8];
    for (std::size_t i = 0; i < a_n; ++i)
    {
        std::snprintf(b, sizeof(b), a_fmt, a_p[i]);
        s += b;
    }
    return s;
}

// An empty string counts as blank too, because all_of is true for an empty range.
bool IsBlankSerial(const std::string& a_s)
{
    return std::all_of(a_s.begin(), a_s.end(),
                       [](char c) { return c == ' ' || c == '0' || c == '\0'; });
}

std::string TrimRight(std::string a_s)
{
    while (!a_s.empty() && (a_s.back() == ' ' || a_s.back() == '\0'))
        a_s.pop_back();
    return a_s;
}

std::string TrimBoth(const std::string& a_s)
{
    // The length 2 is given explicitly: without it the string would end at the NUL, and leading
    // NUL bytes would not be skipped.
    const std::size_t b = a_s.find_first_not_of(std::string(" \0", 2));
    return b == std::string::npos ? std::string() : TrimRight(a_s.substr(b));
}

// The key under which setDeviceMap remembers a serial it has seen.
std::string SerialKey(const std::string& a_serial)
{
    // Must use the same six characters as SerialsMatch, so that two serials which would match the
    // same inquiry share one key. A 16-character serial "ABCDEFGHIJ123456" gives "123456".
    return a_serial.size() >= 16 ? a_serial.substr(10, 6) : a_serial;
}

// Removes the entries of a directory, never following a link; false when anything stayed.
bool EmptyDirAt(int a_dir, bool a_top)
{
    // closedir closes the descriptor it was given, so the listing runs on a duplicate and a_dir
    // stays usable for the fstatat and unlinkat calls below. The caller still owns a_dir.
    const int fd = ::dup(a_dir);
    if (fd < 0)
        return false;
    DIR* d = ::fdopendir(fd);
    if (d == nullptr)
    {
        ::close(fd);
        return false;
    }
    // The names are collected before anything is removed, so that deletions do not disturb a
    // directory stream that is still being read.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d))
    {
        const std::string n = e->d_name;
        // At the top level, entries starting with a dot are kept, and keeping them does not make
        // the result false. Below the top level they are removed like the rest.
        if (n == "." || n == ".." || (a_top && n[0] == '.'))
            continue;
        names.push_back(n);
    }
    ::closedir(d);
    bool ok = true;
    for (const std::string& n : names)
    {
        struct stat st;
        // With AT_SYMLINK_NOFOLLOW a link to a directory is seen as a link, so it goes to the
        // plain unlinkat below and its target is untouched.
        if (::fstatat(a_dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        {
            ok = false;
            continue;
        }
        if (S_ISDIR(st.st_mode))
        {
            // O_NOFOLLOW makes the open fail if the name has become a link since the fstatat.
            const int sub =
                ::openat(a_dir, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0)
            {
                ok = false;
                continue;
            }
            // The recursive call stands first so that it runs even when ok is already false; one
            // entry that stays does not stop the rest from being removed.
            ok = EmptyDirAt(sub, false) && ok;
            ::close(sub);
            // Fails when something is left inside the subdirectory, so a leftover further down is
            // also reported here.
            if (::unlinkat(a_dir, n.c_str(), AT_REMOVEDIR) != 0)
                ok = false;
        }
        else if (::unlinkat(a_dir, n.c_str(), 0) != 0)
        {
            ok = false;
        }
    }
    return ok;
}
} // namespace

std::map<std::uint16_t, std::string> GetChangerCollection()
{
    // A copy is returned, so the caller can go through it after the lock is released.
    std::lock_guard<std::mutex> lock(s_mapX);
    return s_changers;
}

DiduServiceFacadeL30::DiduServiceFacadeL30(bool dbgOn)
{
    if (dbgOn)
    {
        std::printf("\nODSL30: Setting debug mode. Version 2.01\n");
        debug = true;
    }
    // Called before the lock is taken: setDeviceMap locks s_mapX itself, and a std::mutex must not
    // be locked twice by one thread.
    const std::uint8_t connected = setDeviceMap();
    {
        std::lock_guard<std::mutex> lock(s_mapX);
        devicesConnected = connected;
    }
    CleanChangerCache();
}

DiduServiceFacadeL30::~DiduServiceFacadeL30()
{
    std::lock_guard<std::mutex> lock(s_mapX);
    drivesCollection.clear();
}

std::int32_t DiduServiceFacadeL30::getOperationResult() const
{
    std::lock_guard<std::mutex> lock(s_mapX);
    return m_opResult;
}

void DiduServiceFacadeL30::setOperationResult(std::int32_t result)
{
    SetResult(result);
}

// Returns its argument so that a method can store and return a result in one step. It must not be
// called with s_mapX held, which is why getDeviceMap writes m_opResult directly.
std::int32_t DiduServiceFacadeL30::SetResult(std::int32_t a_result)
{
    std::lock_guard<std::mutex> lock(s_mapX);
    m_opResult = a_result;
    return a_result;
}

std::uint8_t DiduServiceFacadeL30::getDevicesConnected() const
{
    std::lock_guard<std::mutex> lock(s_mapX);
    return devicesConnected;
}

std::map<std::uint16_t, std::string> DiduServiceFacadeL30::getDrives() const
{
    std::lock_guard<std::mutex> lock(s_mapX);
    return drivesCollection;
}

// Opens the node anew for each call and turns the exceptions of opening and executing into an
// outcome kind with its text. A device that answered with an error gives ERROR_INDICATION, while a
// request that failed with a system error gives REQUEST_FAILED.
L30Outcome DiduServiceFacadeL30::RunCommand(const std::string& a_node, const cdb_Command& a_cdb,
                                            std::uint8_t a_cdbLength, std::uint32_t a_timeoutMs)
{
    L30Outcome out;
    scsi_IO io(GetL30Devices()->DeviceID(a_node), false, false);
    try
    {
        io.OpenByDeviceNameReadOnly();
    }
    catch (const zyn_SysError& e)
    {
        // These two errors mean that the node exists but does not behave as a SCSI generic device,
        // which callers report differently from a failed open.
        out.kind = (e.GetError() == ENODEV || e.GetError() == ENOTTY) ? L30Outcome::NOT_SG
                                                                      : L30Outcome::OPEN_FAILED;
        out.text = e.what();
        return out;
    }
    catch (const std::exception& e)
    {
        out.kind = L30Outcome::OPEN_FAILED;
        out.text = e.what();
        return out;
    }
    // A unit attention (a new session, a reset) announces itself on the first command and
    // executes nothing: that command is asked once more.
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        // Command and outcome are both fresh on each attempt, so nothing of the first reply or its
        // sense data remains in the second.
        RawCommand cmd(a_cdb, a_cdbLength);
        out = L30Outcome();
        try
        {
            io.Execute(cmd, a_timeoutMs);
            out.kind = L30Outcome::OK;
            out.hostStatus = io.GetLastHostStatus();
            // The transferred count is limited to the buffer size, so the copy cannot read past
            // the buffer. Callers must check data.size(), since a short reply is still OK.
            const std::uint32_t n = std::min(cmd.GetTransferred(), cmd.GetDataLength());
            if (n != 0)
                out.data.assign(cmd.GetData(), cmd.GetData() + n);
            return out;
        }
        catch (const zyn_SysError& e)
        {
            out.kind = L30Outcome::REQUEST_FAILED;
            out.text = e.what();
            return out;
        }
        catch (const std::exception& e)
        {
            out.kind = L30Outcome::ERROR_INDICATION;
            out.text = e.what();
            out.hostStatus = io.GetLastHostStatus();
            const data_Sense_t* s = io.GetReportSense();
            if (s != nullptr && s->errorCode != 0)
            {
                out.hasSense = true;
                out.sense2 = s->senseKey;
                out.sense12 = s->asc;
                out.sense13 = s->ascq;
            }
            // Sense key 6 is a unit attention; the mask drops the upper bits of the byte. Other
            // errors return at once. If the second attempt also ends in a unit attention, the loop
            // ends and that outcome is returned.
            if (!(out.hasSense && (out.sense2 & 0x0F) == 0x06))
                return out;
        }
    }
    return out;
}

void DiduServiceFacadeL30::DebugCommand(const char* a_label, const cdb_Command& a_cdb,
                                        std::uint8_t a_len) const
{
    if (debug)
        std::printf("\nODSL30: %s: %s", a_label, Hex(a_cdb.GetCDB(), a_len, "%.2x ").c_str());
}

// Reads the unit serial number page of dev. True only with a non-empty serial; on failure serial
// is left empty.
bool DiduServiceFacadeL30::send_scsi_inquiry(const std::string& dev, std::string& serial)
{
    serial.clear();
    // 22 bytes are the 4-byte page header plus 18 characters of serial.
    const cdb_Inquiry cdb(inq_SERIAL, 22);
    L30Outcome r = RunCommand(dev, cdb, 6, SHORT_TIMEOUT_MS);
    // A serial number longer than the 18 characters of the first reply (or padded in front, as
    // some targets do) is asked for whole.
    if (r.kind == L30Outcome::OK && r.data.size() >= 4 && r.data[1] == 0x80 && r.data[3] > 18)
    {
        // The length byte can be 255, which makes 259 bytes in all and needs the 16-bit type. If
        // this second inquiry fails, the first, shorter reply is used.
        const cdb_Inquiry whole(inq_SERIAL, std::uint16_t(4 + r.data[3]));
        const L30Outcome w = RunCommand(dev, whole, 6, SHORT_TIMEOUT_MS);
        if (w.kind == L30Outcome::OK)
            r = w;
    }
    switch (r.kind)
    {
    case L30Outcome::OPEN_FAILED:
        std::fprintf(stderr, "error opening given file name %s: %s\n", dev.c_str(), r.text.c_str());
        return false;
    case L30Outcome::NOT_SG:
        std::printf("%s is not an sg device, or old sg driver\n", dev.c_str());
        return false;
    case L30Outcome::REQUEST_FAILED:
        std::fprintf(stderr, "sg_simple0: Inquiry SG_IO ioctl error: %s\n", r.text.c_str());
        return false;
    case L30Outcome::ERROR_INDICATION:
        if (r.hasSense)
            std::printf("INQUIRY sense data: 0x%02x 0x%02x 0x%02x\n", r.sense2, r.sense12,
                        r.sense13);
        std::printf("INQUIRY host_status=0x%x\n", r.hostStatus);
        return false;
    case L30Outcome::OK:
        break;
    }
    // Unit serial number page: length at byte 3, the serial from byte 4, within what came back.
    if (r.data.size() < 4 || r.data[1] != 0x80)
        return false;
    // Ends at the declared length or at the bytes received, whichever comes first. A 22-byte reply
    // with length 10 gives end 14, so the serial is bytes 4 to 13.
    const std::size_t end = std::min<std::size_t>(r.data.size(), 4u + r.data[3]);
    serial =
        TrimRight(std::string(r.data.begin() + 4, r.data.begin() + std::max<std::size_t>(4, end)));
    return !serial.empty();
}

// Walks a READ ELEMENT STATUS reply to the device identifier of its first descriptor: 8 bytes of
// reply header, 8 of page header, then the descriptor from byte 16. Each offset is checked against
// descEnd before use; false leaves a_identity empty.
bool DiduServiceFacadeL30::DecodeDriveIdentity(const std::uint8_t* a_reply, std::size_t a_len,
                                               L30DriveIdentity& a_identity)
{
    a_identity = L30DriveIdentity();
    if (a_reply == nullptr || a_len < 16)
        return false;
    const std::uint8_t* page = a_reply + 8;
    const bool pVolTag = (page[1] & 0x80) != 0;
    const bool aVolTag = (page[1] & 0x40) != 0;
    const std::size_t descLen = (std::size_t(page[2]) << 8) | page[3];
    // The descriptor may claim more than was received, so its end is limited to the reply length.
    const std::size_t descEnd = std::min<std::size_t>(a_len, 16 + descLen);
    // 12 fixed descriptor bytes come first, then 36 for each volume tag the page header announces.
    // Without tags the identifier header is at byte 28; with the primary tag alone it is at 64 and
    // the identifier starts at 68.
    const std::size_t idHeader = 16 + 12 + (pVolTag ? 36 : 0) + (aVolTag ? 36 : 0);
    if (idHeader + 4 > descEnd)
        return false;
    const std::size_t idLen = a_reply[idHeader + 3];
    const std::size_t idStart = idHeader + 4;
    const std::size_t idEnd = std::min(descEnd, idStart + idLen);
    // Vendor (8) and product (16) must be complete. The serial is whatever follows and may be
    // empty, which read_status refuses.
    if (idEnd < idStart + 24)
        return false;
    const std::string id(reinterpret_cast<const char*>(a_reply + idStart), idEnd - idStart);
    a_identity.vendor = TrimRight(id.substr(0, 8));
    a_identity.product = TrimRight(id.substr(8, 16));
    a_identity.serial = TrimRight(id.substr(24));
    return true;
}

bool DiduServiceFacadeL30::DecodeFirstElementFull(const std::uint8_t* a_reply, std::size_t a_len,
                                                  bool& a_full)
{
    // Byte 2 of the first descriptor (reply byte 18), present only when a page came back.
    if (a_reply == nullptr || a_len < 19)
        return false;
    a_full = (a_reply[18] & 0x01) != 0;
    return true;
}

// When both serials have at least 16 characters, only characters 10 to 15 are compared; otherwise
// the whole strings are, without padding. Blank values never match, or drives without a serial
// would be taken for each other.
bool DiduServiceFacadeL30::SerialsMatch(const std::string& a_element, const std::string& a_inquiry)
{
    if (a_element.size() >= 16 && a_inquiry.size() >= 16)
    {
        const std::string e = a_element.substr(10, 6);
        return !IsBlankSerial(e) && e == a_inquiry.substr(10, 6);
    }
    const std::string e = TrimBoth(a_element);
    return !IsBlankSerial(e) && e == TrimBoth(a_inquiry);
}

// Asks the changer for the serial of the drive at one element address. False also when the reply
// holds no identifier or names another drive model.
bool DiduServiceFacadeL30::read_status(std::uint16_t drvAddress, std::string& serial)
{
    serial.clear();
    const cdb_ReadElementStatus cdb(et_DATA_TRANSFER, drvAddress, 1, true, true, true, 144);
    const L30Outcome r = RunCommand("/dev/changer", cdb, 12, LONG_TIMEOUT_MS);
    switch (r.kind)
    {
    case L30Outcome::OPEN_FAILED:
        std::fprintf(stderr, "error reading opening given file name: %s\n", r.text.c_str());
        return false;
    case L30Outcome::NOT_SG:
        std::printf("%s is not an sg device, or old sg driver\n", "/dev/changer");
        return false;
    case L30Outcome::REQUEST_FAILED:
        std::fprintf(stderr, "sg_simple0: Read Element Status SG_IO ioctl error: %s\n",
                     r.text.c_str());
        return false;
    case L30Outcome::ERROR_INDICATION:
        if (r.hasSense)
            std::printf("READ_ELEMENT_STATUS sense data: 0x%02x 0x%02x 0x%02x\n", r.sense2,
                        r.sense12, r.sense13);
        std::printf("READ_ELEMENT_STATUS  host_status=0x%x\n", r.hostStatus);
        return false;
    case L30Outcome::OK:
        break;
    }
    L30DriveIdentity ident;
    if (!DecodeDriveIdentity(r.data.data(), r.data.size(), ident))
        return false;
    // Prefix comparisons, so a product name that continues after the model still passes.
    if (ident.product.compare(0, 8, "ODS-D77F") != 0 &&
        ident.product.compare(0, 9, "ODS-D280F") != 0)
        return false;
    // SerialsMatch could never pair a blank serial with a node, so the search is spared.
    if (ident.serial.empty() || IsBlankSerial(ident.serial))
        return false;
    serial = ident.serial;
    return true;
}

// Tells whether one element holds a cartridge. Failures have their own ELEMENT_ codes, so a caller
// must not take a value other than ELEMENT_FULL to mean empty.
std::uint8_t DiduServiceFacadeL30::read_dest_status(std::uint16_t drvAddress)
{
    // The low four bits are the SCSI element type (4 drive, 3 import/export, 2 storage) and bit
    // 0x10 is passed on as a separate flag. So 0x14 gives type 4 with the flag set. An address
    // outside the three ranges keeps type 0, without the flag and with length 104.
    std::uint8_t type = 0x00, len = 104;
    if (drvAddress >= 1001 && drvAddress <= 1018)
        type = 0x14;
    else if (drvAddress >= 2001 && drvAddress <= 2018)
        type = 0x13, len = 144;
    else if (drvAddress >= 3001 && drvAddress <= 5032)
        type = 0x12, len = 144;
    const cdb_ReadElementStatus cdb(scsi_ElementType_e(type & 0x0F), drvAddress, 1,
                                    (type & 0x10) != 0, true, true, len);
    if (debug)
    {
        DebugCommand("SCSI-READ-STATUS-CMD-DATA-SENT", cdb, 12);
        LOG_OUT(LOG_LEVEL_INFO, "<INFO> SCSI-READ-STATUS-CMD-DATA-SENT: %s",
                Hex(cdb.GetCDB(), 12, "%02x").c_str());
    }
    // The command's buffer stays 144 bytes; the allocation length tells the device what to send.
    const L30Outcome r = RunCommand("/dev/changer", cdb, 12, LONG_TIMEOUT_MS);
    switch (r.kind)
    {
    case L30Outcome::OPEN_FAILED:
        std::fprintf(stderr, "error reading opening given file name: %s\n", r.text.c_str());
        return ELEMENT_OPEN_FAILED;
    case L30Outcome::NOT_SG:
        std::printf("%s is not an sg device, or old sg driver\n", "/dev/changer");
        return ELEMENT_NOT_SG;
    case L30Outcome::REQUEST_FAILED:
        std::fprintf(stderr, "sg_simple0: Read Element Status SG_IO ioctl error: %s\n",
                     r.text.c_str());
        return ELEMENT_REQUEST_FAILED;
    case L30Outcome::ERROR_INDICATION:
        if (r.hasSense)
            std::printf("READ_ELEMENT_STATUS sense data: 0x%02x 0x%02x 0x%02x\n", r.sense2,
                        r.sense12, r.sense13);
        std::printf("READ_ELEMENT_STATUS  host_status=0x%x\n", r.hostStatus);
        return ELEMENT_UNKNOWN;
    case L30Outcome::OK:
        break;
    }
    bool full = false;
    // A reply without a descriptor is unknown, not empty.
    if (!DecodeFirstElementFull(r.data.data(), r.data.size(), full))
        return ELEMENT_UNKNOWN;
    return full ? ELEMENT_FULL : ELEMENT_EMPTY;
}

std::uint8_t DiduServiceFacadeL30::scsidriveTUR(const std::string& drive)
{
    std::string node = drive;
    // A disk name is replaced by its generic node because the command goes through SCSI generic;
    // other names are used as given. A disk without a generic node returns 2, as a failed open
    // does.
    if (drive.compare(0, 7, "/dev/sd") == 0)
        node = GenericOfDisk(GetL30Devices()->GenericNodes(), drive);
    LOG_OUT(LOG_LEVEL_INFO, "<INFO> scsidriveTUR on %s.", Log::Escape(node).c_str());
    if (node.empty())
        return 2;
    const cdb_TestUnitReady cdb;
    DebugCommand("SCSI-TUR-CMD-DATA-SENT", cdb, 12);
    const L30Outcome r = RunCommand(node, cdb, 12, SHORT_TIMEOUT_MS);
    switch (r.kind)
    {
    case L30Outcome::OPEN_FAILED:
    case L30Outcome::NOT_SG:
        std::fprintf(stderr, "error opening given file name: %s\n", r.text.c_str());
        return 2;
    case L30Outcome::REQUEST_FAILED:
        std::fprintf(stderr, "\nODSL30: SCSI-TUR on Drive sg_simple0: TUR SG_IO ioctl error: %s\n",
                     r.text.c_str());
        return 3;
    case L30Outcome::ERROR_INDICATION:
        if (debug)
        {
            std::printf("\nODSL30: SCSI-TUR host_status=0x%x", r.hostStatus);
            LOG_OUT(LOG_LEVEL_INFO, "<INFO> SCSI-TUR host_status=0x%x", r.hostStatus);
        }
        LOG_OUT(LOG_LEVEL_INFO, "<INFO> SCSI-SENSE: %X, %X, %X", r.sense2, r.sense12, r.sense13);
        break;
    case L30Outcome::OK:
        break;
    }
    // Reached after success and after an error indication alike: the value is the host status, and
    // the sense data goes only to the log.
    return r.hostStatus;
}

// Moves a cartridge from element src to element dst through the given changer node. Returns 1 when
// the command ended without an error, 2 when the node could not be used and 3 when the request
// failed; after an error indication the sense data decides the value.
std::uint8_t DiduServiceFacadeL30::scsiMove(std::uint16_t src, std::uint16_t dst,
                                            const std::string& changer)
{
    if (debug)
    {
        std::printf("\nODSL30: SCSI-MOVE SRC: %d, DEST: %d", src, dst);
        LOG_OUT(LOG_LEVEL_INFO, "<INFO> SCSI-MOVE SRC: %d, DEST: %d", src, dst);
    }
    const cdb_MoveMedium cdb(1, src, dst);
    DebugCommand("SCSI-MOVE-CMD-DATA-SENT", cdb, 12);
    const L30Outcome r = RunCommand(changer, cdb, 12, LONG_TIMEOUT_MS);
    switch (r.kind)
    {
    case L30Outcome::OPEN_FAILED:
    case L30Outcome::NOT_SG:
        std::fprintf(stderr, "error opening given file name: %s\n", r.text.c_str());
        return 2;
    case L30Outcome::REQUEST_FAILED:
        std::fprintf(stderr, "\nODSL30: SCSI-MOVE sg_simple0: Move SG_IO ioctl error: %s\n",
                     r.text.c_str());
        return 3;
    case L30Outcome::ERROR_INDICATION:
        if (debug)
        {
            std::printf("\nODSL30: SCSI-MOVE host_status=0x%x", r.hostStatus);
            LOG_OUT(LOG_LEVEL_ERROR, "<ERR> SCSI-MOVE host_status=0x%x", r.hostStatus);
        }
        LOG_OUT(LOG_LEVEL_ERROR, "<ERR> SCSI-SENSE: %X, %X, %X", r.sense2, r.sense12, r.sense13);
        return (r.sense2 == 0x02 || r.sense12 == 0x3A || r.sense13 == 0x00) ? 0 : 4;
    case L30Outcome::OK:
        break;
    }
    return 1;
}

// Asks the generic nodes in list order and takes the first whose serial matches. Nodes that do not
// answer are skipped, and devName stays empty when none fits.
bool DiduServiceFacadeL30::find_serial(const std::string& serial, std::string& devName)
{
    devName.clear();
    const std::vector<GenericNode> nodes = GetL30Devices()->GenericNodes();
    for (std::size_t i = 0; i < nodes.size() && i < MAX_GENERIC_NODES; ++i)
    {
        std::string inq;
        if (!send_scsi_inquiry(nodes[i].generic, inq))
            continue;
        if (SerialsMatch(serial, inq))
        {
            devName = nodes[i].generic;
            return true;
        }
    }
    return false;
}

bool DiduServiceFacadeL30::getDriveDeviceName(char* sdstring, std::uint16_t drv)
{
    if (sdstring == nullptr)
        return false;
    // sdstring must have room for 9 bytes. At most 8 characters are copied below, so the last byte
    // stays zero; "/dev/sdb" uses all eight.
    std::memset(sdstring, 0, 9);
    std::lock_guard<std::mutex> lock(s_mapX);
    const auto it = drivesCollection.find(drv);
    if (it == drivesCollection.end())
        return false;
    std::strncpy(sdstring, it->second.c_str(), 8);
    return std::strncmp(sdstring, "/dev/sd", 7) == 0;
}

// Returns how many drives this run resolved to a disk. A drive that fails at one of the steps is
// left out and the others go on. Must be called without s_mapX held.
std::uint8_t DiduServiceFacadeL30::setDeviceMap()
{
    const std::shared_ptr<const L30Devices> devs = GetL30Devices();
    std::size_t n = 0;
    // The entries containing "ODA" only set how many addresses are tried: two of them mean 1001
    // and 1002. With none, no command is sent and the map stays as it was.
    for (const std::string& e : devs->DevEntries())
        if (e.find("ODA") != std::string::npos)
            ++n;
    if (debug)
        std::printf("\nODSL30: Drive found : %d", int(n));
    if (n == 0)
        return 0;
    n = std::min(n, MAX_DRIVES);
    std::vector<std::string> seen;
    std::uint8_t count = 0;
    for (std::uint16_t a = 1001; a <= 1000 + n; ++a)
    {
        if (debug)
            std::printf("\nODSL30: Serial Number for drive : %d", a);
        std::string serial;
        if (!read_status(a, serial))
            continue;
        const std::string key = SerialKey(serial);
        // If the changer gives the same serial for two addresses, only the first is mapped.
        if (std::find(seen.begin(), seen.end(), key) != seen.end())
            continue;
        seen.push_back(key);
        std::string generic;
        if (!find_serial(serial, generic))
            continue;
        const std::string disk = DiskOfGeneric(devs->GenericNodes(), generic);
        if (disk.compare(0, 7, "/dev/sd") != 0)
            continue;
        LOG_OUT(LOG_LEVEL_INFO, "<INFO> Drive %d: %s on %s", a, Log::Escape(disk).c_str(),
                Log::Escape(generic).c_str());
        // Locked only for the insertion, so other threads can read the map during the slow
        // commands. emplace leaves an entry that is already there for the address unchanged.
        std::lock_guard<std::mutex> lock(s_mapX);
        drivesCollection.emplace(a, disk);
        ++count;
    }
    return count;
}

// Rebuilds the map and copies up to count entries to dev, in ascending slot order. dev must have
// room for count records; records beyond the map's size are not touched.
std::int32_t DiduServiceFacadeL30::getDeviceMap(tagLibCtrlDevInfo* dev, std::uint8_t count)
{
    // The count of this build is compared with the map, not a count another call just wrote.
    const std::uint8_t connected = setDeviceMap();
    std::lock_guard<std::mutex> lock(s_mapX);
    devicesConnected = connected;
    if (count == 0 || dev == nullptr || connected == 0)
    {
        // Stored directly, because SetResult would lock s_mapX a second time.
        m_opResult = L30_RC_NO_DRIVES;
        return m_opResult;
    }
    // setDeviceMap only adds entries, so drives found earlier remain. With two entries in the map
    // and one drive found now, the result is L30_RC_MAP_MISMATCH, and the records are filled all
    // the same.
    std::int32_t result = connected != drivesCollection.size() ? L30_RC_MAP_MISMATCH : L30_RC_OK;
    std::uint8_t i = 0;
    for (const auto& d : drivesCollection)
    {
        if (i >= count)
            break;
        dev[i].slotNo = d.first;
        // Cleared first so that a short name is followed by zeros. A name as long as the field or
        // longer fills it without a terminating zero.
        std::memset(dev[i].deviceName, 0, sizeof(dev[i].deviceName));
        std::memcpy(dev[i].deviceName, d.second.data(),
                    std::min(d.second.size(), sizeof(dev[i].deviceName)));
        ++i;
    }
    m_opResult = result;
    return result;
}

// Pairs an index for each mapped drive with a changer node. The drive map must have been built
// before: with no drives nothing is added.
bool DiduServiceFacadeL30::getChanger()
{
    std::vector<std::string> names;
    for (const std::string& e : GetL30Devices()->DevEntries())
        if (e.find("changer") != std::string::npos && oda_IsValidName(e))
            names.push_back(e);
    // Ordered by text, so that an index does not depend on the order in which the entries were
    // listed.
    std::sort(names.begin(), names.end());
    std::lock_guard<std::mutex> lock(s_mapX);
    const std::size_t d = std::min(drivesCollection.size(), MAX_DRIVES);
    // The number of entries follows the drives, not the changers: three drives and two names give
    // index 2 an empty path. Indexes stored by an earlier call keep their value.
    for (std::size_t i = 0; i < d; ++i)
        s_changers.emplace(std::uint16_t(i), i < names.size() ? "/dev/" + names[i] : std::string());
    return !s_changers.empty() && s_changers.size() <= MAX_DRIVES;
}

// Empties the changer cache directory but keeps the directory itself. Failures are only logged, so
// the constructor goes on.
void DiduServiceFacadeL30::CleanChangerCache()
{
    const std::string path = oda_Path("/tmp/.#ECD_CACHE");
    // O_NOFOLLOW refuses a link in place of the directory. A directory that does not exist is
    // normal and is not logged.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
    {
        if (errno != ENOENT)
            LOG_OUT(LOG_LEVEL_ERROR, "<ERR> Changer cache %s not opened: %s",
                    Log::Escape(path).c_str(), std::strerror(errno));
        return;
    }
    struct stat st;
    // Checked on the open descriptor, not on the path, so the directory that is examined is the
    // one that gets emptied.
    if (::fstat(fd, &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    {
        LOG_OUT(LOG_LEVEL_ERROR,
                "<ERR> Changer cache %s left alone: not owned by root or writable by others",
                Log::Escape(path).c_str());
        ::close(fd);
        return;
    }
    if (!EmptyDirAt(fd, true))
        LOG_OUT(LOG_LEVEL_ERROR, "<ERR> Changer cache %s not emptied completely",
                Log::Escape(path).c_str());
    ::close(fd);
}
} // namespace Didu
