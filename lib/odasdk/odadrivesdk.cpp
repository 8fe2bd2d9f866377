// The SDK calls over the directory backend.
#include "odadrivesdk.h"

#include "oda_backend.h"
#include "oda_paths.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
// The drive a path names: "/dev/<name>", or the mount directory of its cartridge.
std::string DriveOf(const oda_Backend& a_backend, const char* a_path)
{
    // An empty result means that no drive was found; OnDrive turns it into an error status before
    // touching any state.
    if (!a_path)
        return std::string();
    std::string path = a_path;
    if (path.compare(0, 5, "/dev/") == 0)
    {
        // The name check keeps "/" and "." out, so "/dev/../x" cannot lead outside the backend's
        // drives directory.
        std::string name = path.substr(5);
        return oda_IsValidName(name) ? name : std::string();
    }
    // "/media/x//" becomes "/media/x" so that it can match a recorded mount directory; the size
    // test keeps a lone "/" intact.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return a_backend.DriveMountedOn(path);
}

// Takes one scripted failure of a_call from the drive state; 0 when none is due.
ODADriveSDK_Status TakeFailure(oda_State& a_drive, const std::string& a_call)
{
    auto it = a_drive.find("fail." + a_call);
    if (it == a_drive.end() || it->second.empty())
        return 0;
    // A copy is needed because the entry may be erased or overwritten below while its text is
    // still in use.
    std::string value = it->second;
    size_t colon = value.find(':');
    // Base 0 also accepts hexadecimal, and parsing stops at the colon. "0x10:2" gives status 16
    // and is stored back as "0x10:1"; the next call gives 16 again and removes the entry. Without
    // a colon the entry is never used up.
    ODADriveSDK_Status status = std::strtoull(value.c_str(), nullptr, 0);
    if (colon != std::string::npos)
    {
        long count = std::strtol(value.c_str() + colon + 1, nullptr, 10);
        if (count <= 0)
            return 0;
        --count;
        if (count == 0)
            a_drive.erase(it);
        else
            it->second = value.substr(0, colon + 1) + std::to_string(count);
    }
    return status;
}

// Fills the rest of the field with zeros and cuts long text to a_size - 1 bytes, so the result is
// terminated. a_size must be at least 1, since 0 would wrap around in the subtraction.
void CopyText(char* a_dest, size_t a_size, const std::string& a_text)
{
    std::memset(a_dest, 0, a_size);
    std::memcpy(a_dest, a_text.data(), std::min(a_text.size(), a_size - 1));
}

// Keeps the low 32 bits of the number; callers with smaller fields narrow it further.
std::uint32_t Num32(const oda_State& a_s, const char* a_key)
{
    return static_cast<std::uint32_t>(oda_StateNumber(a_s, a_key));
}

// Runs a_fn on the drive of a_path and its cartridge inside one backend transaction, after the
// call's scripted failure; a_fn returns the status and whether the state changed.
template <class Fn> ODADriveSDK_Status OnDrive(const char* a_path, const char* a_call, Fn a_fn)
{
    oda_Backend backend;
    std::string drive = DriveOf(backend, a_path);
    // A "/dev/" path with an unusable name is a missing device; a null path or a directory that no
    // drive is mounted on is a bad parameter. Both return before the hook and the call counter.
    if (drive.empty())
        return a_path && std::strncmp(a_path, "/dev/", 5) == 0 ? ODADriveSDK_ERR_NO_DEVICE
                                                               : ODADriveSDK_ERR_INVALID_PARAMETER;
    // The transaction runs inside the hook's a_run, so a hook can change the backend first without
    // meeting the lock, and can replace the status afterwards.
    return oda_RunCall(a_call, drive,
                       [&]() -> std::uint64_t
                       {
                           ODADriveSDK_Status status = ODADriveSDK_ERR_NO_DEVICE;
                           bool ok = backend.UpdateDriveAndCartridge(
                               drive,
                               [&](oda_State& d, oda_State& c)
                               {
                                   const std::string calls = std::string("calls.") + a_call;
                                   // Counted before the scripted failure is looked up, so
                                   // calls.<Call> includes calls that fail.
                                   d[calls] = std::to_string(oda_StateNumber(d, calls) + 1);
                                   status = TakeFailure(d, a_call);
                                   // True is returned on failures too, because the call count and
                                   // the remaining failure count must be stored. For the same
                                   // reason a_fn may change the state and still return an error,
                                   // as GetInformation does with readyAtMs.
                                   if (status != 0)
                                       return true;
                                   status = a_fn(backend, drive, d, c);
                                   return true;
                               });
                           // When the transaction fails, a_fn may already have filled the caller's
                           // output, so outputs count only with status 0.
                           return ok ? status : ODADriveSDK_ERR_NO_DEVICE;
                       });
}

// Bytes of the regular files of a directory (links not followed).
std::uint64_t FilesBytes(const std::string& a_dir)
{
    // A directory that cannot be opened counts as 0 bytes, and subdirectories are not entered.
    std::uint64_t n = 0;
    if (DIR* dir = ::opendir(a_dir.c_str()))
    {
        while (dirent* e = ::readdir(dir))
        {
            struct stat st;
            if (::lstat((a_dir + "/" + e->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
                n += static_cast<std::uint64_t>(st.st_size);
        }
        ::closedir(dir);
    }
    return n;
}

// Takes the state by non-const reference because operator[] inserts an empty value for a missing
// key, which is then stored with the transaction.
bool CartridgeIn(oda_State& a_drive)
{
    return !a_drive["cartridge"].empty();
}
// After an eject the cartridge key still holds the identifier, so both keys have to be checked.
bool Present(oda_State& a_drive)
{
    return CartridgeIn(a_drive) && a_drive["present"] == "1";
}

bool WriteLog(const char* a_file, const std::string& a_text)
{
    if (!a_file || !*a_file)
        return false;
    int fd = oda_OpenNoFollow(a_file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    // A short write counts as failure, and close is called in either case so that the descriptor
    // is released and its error noticed.
    bool ok = ::write(fd, a_text.data(), a_text.size()) == static_cast<ssize_t>(a_text.size());
    return ::close(fd) == 0 && ok;
}

// Removes the regular files of a mounted cartridge's directory (an erase); links are not followed.
void EraseFiles(const std::string& a_dir)
{
    if (DIR* dir = ::opendir(a_dir.c_str()))
    {
        // The names are collected before anything is unlinked, because removing entries during
        // readdir leaves it unspecified what the scan still returns.
        std::vector<std::string> names;
        while (dirent* e = ::readdir(dir))
            names.push_back(e->d_name);
        ::closedir(dir);
        for (const std::string& n : names)
        {
            struct stat st;
            std::string p = a_dir + "/" + n;
            if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode))
                ::unlink(p.c_str());
        }
    }
}
} // namespace

ODADriveSDK_Status ODADriveSDK_GetDeviceInformation(const char* a_path,
                                                    ODADriveSDK_DeviceInfo* a_info)
{
    // Tested before OnDrive, so a null pointer neither counts as a call nor uses up a scripted
    // failure. The other calls with required outputs do the same.
    if (!a_info)
        return ODADriveSDK_ERR_INVALID_PARAMETER;
    return OnDrive(
        a_path, "GetDeviceInformation",
        [&](oda_Backend&, const std::string&, oda_State& d, oda_State&) -> ODADriveSDK_Status
        {
            std::memset(a_info, 0, sizeof *a_info);
            // The text fields are cut to fit and stay terminated, unlike the cartridge serial
            // number in GetInformation.
            CopyText(a_info->modelName, sizeof a_info->modelName, d["model"]);
            CopyText(a_info->serialNumber, sizeof a_info->serialNumber, d["serial"]);
            CopyText(a_info->firmwareVersion, sizeof a_info->firmwareVersion, d["firmware"]);
            a_info->alarmCode.mainCode = static_cast<std::uint8_t>(Num32(d, "alarmMain"));
            a_info->alarmCode.subCode = static_cast<std::uint16_t>(Num32(d, "alarmSub"));
            return ODADriveSDK_Status(0);
        });
}

ODADriveSDK_Status ODADriveSDK_GetInformation(const char* a_path, ODADriveSDK_BasicInfo* a_info)
{
    if (!a_info)
        return ODADriveSDK_ERR_INVALID_PARAMETER;
    return OnDrive(
        a_path, "GetInformation",
        [&](oda_Backend&, const std::string&, oda_State& d, oda_State& c) -> ODADriveSDK_Status
        {
            // Checked ahead of the delay, so asking an empty drive does not start the wait.
            if (!Present(d))
                return ODADriveSDK_ERR_NO_CARTRIDGE;
            // A drive scripted to answer late after a load starts its wait at the
            // first question.
            std::uint64_t delay = oda_StateNumber(d, "answerDelayMs");
            if (delay > 0)
            {
                // With answerDelayMs 500 and a first question at 1000, readyAtMs becomes 1500;
                // questions before 1500 return not ready, and from 1500 on the drive answers. The
                // deadline is set only while readyAtMs is empty, so repeated questions do not push
                // it back.
                std::int64_t now = oda_NowMs();
                if (d["readyAtMs"].empty())
                    d["readyAtMs"] = std::to_string(now + static_cast<std::int64_t>(delay));
                if (now < static_cast<std::int64_t>(oda_StateNumber(d, "readyAtMs")))
                    return ODADriveSDK_ERR_NOT_READY;
            }
            // Clearing comes after the error returns, so a_info is left untouched when the drive
            // is empty or not ready.
            std::memset(a_info, 0, sizeof *a_info);
            const std::string& id = d["cartridge"];
            // An identifier as long as the field or longer fills it without a terminating zero, so
            // readers must limit themselves to the field size.
            std::memcpy(a_info->serialNumber, id.data(),
                        std::min(id.size(), sizeof a_info->serialNumber));
            a_info->initializationCount = Num32(c, "initializationCount");
            a_info->initializationId = Num32(c, "initializationId");
            a_info->modificationId = Num32(c, "modificationId");
            a_info->numberOfDiscs = static_cast<std::uint8_t>(Num32(c, "numberOfDiscs"));
            a_info->mountStatus = Num32(c, "mountStatus");
            a_info->writeProtectReason = Num32(c, "writeProtectReason");
            a_info->accessMode = Num32(c, "accessMode");
            a_info->mediumType = static_cast<std::uint8_t>(Num32(c, "mediumType"));
            a_info->volumeType = Num32(c, "volumeType");
            a_info->usageInfo.index = static_cast<std::uint8_t>(Num32(c, "index"));
            a_info->usageInfo.condition = static_cast<std::uint8_t>(Num32(c, "condition"));
            // Sizes are known only for a mounted cartridge; otherwise capacity, available and used
            // keep the zeros from the memset.
            if (!d["mountDir"].empty())
            {
                a_info->usageInfo.capacity = oda_StateNumber(c, "capacity");
                a_info->usageInfo.available = oda_StateNumber(c, "available");
                a_info->usageInfo.used = oda_StateNumber(c, "used");
                if (c["usedFromFiles"] == "1")
                {
                    // The directory is scanned at each question, so files written since the last
                    // one count at once. The stored used and available values are overridden in
                    // the answer but not changed in the state.
                    const std::uint64_t used = FilesBytes(d["mountDir"]);
                    const std::uint64_t cap = a_info->usageInfo.capacity;
                    a_info->usageInfo.used = used;
                    // Avoids unsigned wraparound: capacity 1000 with 1200 bytes of files gives 0
                    // available, not a huge number.
                    a_info->usageInfo.available = cap > used ? cap - used : 0;
                }
            }
            return ODADriveSDK_Status(0);
        });
}

// An empty or ejected drive is a normal answer with status 0; an error status means that the
// question itself failed, and *a_isExist is then not to be used.
ODADriveSDK_Status ODADriveSDK_CheckMediaExist(const char* a_path, std::uint32_t* a_isExist)
{
    if (!a_isExist)
        return ODADriveSDK_ERR_INVALID_PARAMETER;
    return OnDrive(
        a_path, "CheckMediaExist",
        [&](oda_Backend&, const std::string&, oda_State& d, oda_State&) -> ODADriveSDK_Status
        {
            *a_isExist = Present(d) ? ODADriveSDK_CARTRIDGE_EXIST : ODADriveSDK_NO_CARTRIDGE;
            return ODADriveSDK_Status(0);
        });
}

ODADriveSDK_Status ODADriveSDK_DoEject(const char* a_path)
{
    // Carries the device name out of the transaction, because a_path may be the mount directory
    // while the mount table entry is dropped by device.
    std::string device;
    ODADriveSDK_Status status = OnDrive(
        a_path, "DoEject",
        [&](oda_Backend&, const std::string& drive, oda_State& d, oda_State&) -> ODADriveSDK_Status
        {
            // A second eject of the same cartridge ends here, so the ejects counter grows only for
            // ejects that took effect.
            if (!Present(d))
                return ODADriveSDK_ERR_NO_CARTRIDGE;
            d["present"] = "0";
            // Clearing the mount directory also stops later calls from finding this drive through
            // it.
            d["mountDir"] = "";
            d["ejects"] = std::to_string(oda_StateNumber(d, "ejects") + 1);
            device = "/dev/" + drive;
            return ODADriveSDK_Status(0);
        });
    // An ejected cartridge's file system is gone from the mount table.
    if (status == 0)
        oda_MountTableDrop(device);
    return status;
}

ODADriveSDK_Status ODADriveSDK_DoAllDelete(const char* a_path, std::uint32_t a_method,
                                           std::uint32_t a_volumeType,
                                           ODADriveSDK_NotifyDiscNumCallback a_callback,
                                           void* a_param)
{
    // Only this pair of method and volume type is accepted; others are refused before the drive is
    // looked up.
    if (a_method != ODADriveSDK_BACKTRACK || a_volumeType != ODADriveSDK_VOLUME_TYPE_PARITY_ON)
        return ODADriveSDK_ERR_INVALID_PARAMETER;
    // Both values are copied out of the state because the file removal and the progress calls run
    // after the transaction has ended.
    std::string mountDir;
    std::uint32_t discs = 0;
    ODADriveSDK_Status status = OnDrive(
        a_path, "DoAllDelete",
        [&](oda_Backend&, const std::string&, oda_State& d, oda_State& c) -> ODADriveSDK_Status
        {
            if (!Present(d))
                return ODADriveSDK_ERR_NO_CARTRIDGE;
            // Drops the scripted disc lists of the erased files. erase returns the following
            // iterator, which keeps the loop valid while it removes entries.
            for (auto it = c.begin(); it != c.end();)
                it = it->first.compare(0, 6, "discs.") == 0 ? c.erase(it) : std::next(it);
            c["used"] = "0";
            c["available"] = c["capacity"];
            // The cartridge counts its initializations while the drive counts its formats, so the
            // first follows the cartridge into another drive.
            c["initializationCount"] =
                std::to_string(oda_StateNumber(c, "initializationCount") + 1);
            d["formats"] = std::to_string(oda_StateNumber(d, "formats") + 1);
            mountDir = d["mountDir"];
            discs = Num32(c, "numberOfDiscs");
            return ODADriveSDK_Status(0);
        });
    if (status != 0)
        return status;
    // An unmounted cartridge has no directory to empty. For a mounted one the files must go too,
    // or a usedFromFiles cartridge would still report their size as used.
    if (!mountDir.empty())
        EraseFiles(mountDir);
    // Progress outside the backend's lock, so that a callback may ask the SDK again.
    for (std::uint32_t disc = 1; a_callback && disc <= discs; ++disc)
        if (a_callback(disc, a_param) != ODADriveSDK_REQUEST_CONTINUE)
            return ODADriveSDK_ERR_CANCELLED;
    return 0;
}

// Works on a present cartridge whether mounted or not. The finalized mark belongs to the cartridge
// and the counter to the drive, and one transaction stores both.
ODADriveSDK_Status ODADriveSDK_DoFinalize(const char* a_path)
{
    return OnDrive(
        a_path, "DoFinalize",
        [&](oda_Backend&, const std::string&, oda_State& d, oda_State& c) -> ODADriveSDK_Status
        {
            if (!Present(d))
                return ODADriveSDK_ERR_NO_CARTRIDGE;
            c["finalized"] = "1";
            d["finalizes"] = std::to_string(oda_StateNumber(d, "finalizes") + 1);
            return ODADriveSDK_Status(0);
        });
}

ODADriveSDK_Status ODADriveSDK_FlushVolumeBuffers(const char* a_path)
{
    return OnDrive(
        a_path, "FlushVolumeBuffers",
        [&](oda_Backend&, const std::string&, oda_State& d, oda_State&) -> ODADriveSDK_Status
        {
            // The condition is a mount, not just a present cartridge: a loaded but unmounted one
            // gives not mounted.
            if (d["mountDir"].empty())
                return ODADriveSDK_ERR_NOT_MOUNTED;
            d["flushes"] = std::to_string(oda_StateNumber(d, "flushes") + 1);
            return ODADriveSDK_Status(0);
        });
}

ODADriveSDK_Status ODADriveSDK_GetFileRecordingInfo(const char* a_file, void* a_buffer,
                                                    std::uint32_t a_size)
{
    // Four bytes are the minimum because the disc count is written even when no entry fits. A null
    // pointer is reported ahead of a small size.
    if (!a_file || !a_buffer || a_size < 4)
        return !a_buffer || !a_file ? ODADriveSDK_ERR_INVALID_PARAMETER
                                    : ODADriveSDK_ERR_BUFFER_TOO_SMALL;
    std::string file = a_file;
    size_t slash = file.rfind('/');
    // A slash at position 0 would leave an empty directory, which cannot name a drive.
    if (slash == std::string::npos || slash == 0)
        return ODADriveSDK_ERR_INVALID_PARAMETER;
    std::string dir = file.substr(0, slash), name = file.substr(slash + 1);
    if (name.empty() || name == "." || name == "..")
        return ODADriveSDK_ERR_INVALID_PARAMETER;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> discs;
    // The directory part has to name the drive itself, so a file in a subdirectory of the mount
    // directory is refused as an invalid parameter.
    ODADriveSDK_Status status = OnDrive(
        dir.c_str(), "GetFileRecordingInfo",
        [&](oda_Backend&, const std::string&, oda_State&, oda_State& c) -> ODADriveSDK_Status
        {
            // A scripted list wins over the real file, which need not exist then; this lets a test
            // describe a file spread over several discs.
            auto it = c.find("discs." + name);
            if (it != c.end())
            {
                const std::string& v = it->second;
                // "1:500,2:300" gives disc 1 with 500 bytes and disc 2 with 300. A part without a
                // colon is skipped, and an empty list succeeds with count 0.
                for (size_t pos = 0; pos < v.size();)
                {
                    size_t end = v.find(',', pos);
                    if (end == std::string::npos)
                        end = v.size();
                    std::string e = v.substr(pos, end - pos);
                    size_t colon = e.find(':');
                    if (colon != std::string::npos)
                        discs.emplace_back(std::strtoul(e.c_str(), nullptr, 10),
                                           std::strtoull(e.c_str() + colon + 1, nullptr, 10));
                    pos = end + 1;
                }
                return ODADriveSDK_Status(0);
            }
            // Without a scripted list a file lies on one disc.
            struct stat st;
            // lstat does not follow links, so a link on the cartridge is reported as not found.
            if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                return ODADriveSDK_ERR_FILE_NOT_FOUND;
            discs.emplace_back(1, static_cast<std::uint64_t>(st.st_size));
            return ODADriveSDK_Status(0);
        });
    if (status != 0)
        return status;
    auto* out = static_cast<unsigned char*>(a_buffer);
    // The count covers all discs, even those that do not fit, so a caller can see that entries are
    // missing and ask again with 4 + 12 * count bytes.
    std::uint32_t count = static_cast<std::uint32_t>(discs.size());
    std::memcpy(out, &count, 4);
    // A buffer of 30 bytes has room for (30 - 4) / 12 = 2 entries; the 2 bytes left over stay
    // untouched.
    size_t room = (a_size - 4) / 12;
    for (size_t i = 0; i < discs.size() && i < room; ++i)
    {
        ODADriveSDK_FileRecordingInfo e{discs[i].first, discs[i].second};
        std::memcpy(out + 4 + 12 * i, &e, 12);
    }
    return 0;
}

ODADriveSDK_Status ODADriveSDK_GetDriveLog(const char* a_path, const char* a_outFile)
{
    return OnDrive(
        a_path, "GetDriveLog",
        [&](oda_Backend&, const std::string& drive, oda_State& d, oda_State&) -> ODADriveSDK_Status
        {
            // The log is written inside the transaction, since it needs the drive's serial. A null
            // or empty file name gives the input/output error, after the call has been counted.
            return WriteLog(a_outFile, "drive log of " + drive + " serial " + d["serial"] + "\n")
                       ? ODADriveSDK_Status(0)
                       : ODADriveSDK_ERR_IO;
        });
}

ODADriveSDK_Status ODADriveSDK_GetDriverLog(std::uint32_t a_kind, const char* a_outFile)
{
    if (a_kind != ODADriveSDK_DRIVER_LOG_ONLY)
        return ODADriveSDK_ERR_INVALID_PARAMETER;
    oda_Backend backend;
    // Stays 0 when the "_sdk" entry does not exist, because Update then does not run the function;
    // having no entry simply means no scripted failure.
    ODADriveSDK_Status status = 0;
    backend.Update("drives", "_sdk", false,
                   [&](oda_State& s)
                   {
                       // This call has no drive, so it takes its failure directly instead of
                       // through OnDrive; it is therefore neither counted nor passed to the call
                       // hook.
                       status = TakeFailure(s, "GetDriverLog");
                       return true;
                   });
    if (status != 0)
        return status;
    return WriteLog(a_outFile, "driver log\n") ? ODADriveSDK_Status(0)
                                               : ODADriveSDK_Status(ODADriveSDK_ERR_IO);
}

ODADriveSDK_Status ODADriveSDK_ReadAttribute(const char* a_mountDir, std::uint16_t a_attribute,
                                             std::uint8_t* a_value8, std::uint32_t* a_value32,
                                             void* a_buffer, std::uint32_t a_size)
{
    if (!a_mountDir || !a_buffer || a_attribute != ODADriveSDK_ATTRIBUTE_BARCODE)
        return ODADriveSDK_ERR_INVALID_PARAMETER;
    // Attributes are read through the mount directory, so a device path is refused even if its
    // cartridge is mounted. Without this test OnDrive would accept it.
    if (std::strncmp(a_mountDir, "/dev/", 5) == 0)
        return ODADriveSDK_ERR_NOT_MOUNTED;
    return OnDrive(
        a_mountDir, "ReadAttribute",
        [&](oda_Backend&, const std::string&, oda_State&, oda_State& c) -> ODADriveSDK_Status
        {
            // The barcode is cut to a_size and the rest is zero; one that fills the buffer has no
            // terminator, so the length in a_value32 is what to rely on.
            std::memset(a_buffer, 0, a_size);
            const std::string& barcode = c["barcode"];
            std::memcpy(a_buffer, barcode.data(), std::min<size_t>(barcode.size(), a_size));
            // Both value outputs are optional, and a null pointer skips them.
            if (a_value8)
                *a_value8 = 0;
            if (a_value32)
                *a_value32 = static_cast<std::uint32_t>(std::min<size_t>(barcode.size(), a_size));
            return ODADriveSDK_Status(0);
        });
}

// Needs no drive and no backend, so it can explain a status even when the backend cannot be
// reached.
ODADriveSDK_Status ODADriveSDK_GetErrorMessage(ODADriveSDK_Status a_status, char* a_buffer,
                                               std::uint32_t a_size)
{
    if (!a_buffer || a_size == 0)
        return ODADriveSDK_ERR_INVALID_PARAMETER;
    const char* text;
    switch (a_status)
    {
    case 0:
        text = "no error";
        break;
    case ODADriveSDK_ERR_INVALID_PARAMETER:
        text = "invalid parameter";
        break;
    case ODADriveSDK_ERR_NO_DEVICE:
        text = "no such drive";
        break;
    case ODADriveSDK_ERR_NO_CARTRIDGE:
        text = "no cartridge in the drive";
        break;
    case ODADriveSDK_ERR_NOT_READY:
        text = "drive not ready";
        break;
    case ODADriveSDK_ERR_NOT_MOUNTED:
        text = "cartridge not mounted";
        break;
    case ODADriveSDK_ERR_FILE_NOT_FOUND:
        text = "file not found on the cartridge";
        break;
    case ODADriveSDK_ERR_BUFFER_TOO_SMALL:
        text = "buffer too small";
        break;
    case ODADriveSDK_ERR_CANCELLED:
        text = "operation cancelled";
        break;
    case ODADriveSDK_ERR_IO:
        text = "input/output error";
        break;
    case ODADriveSDK_ERR_BACKEND:
        text = "drive backend failure";
        break;
    // Scripted failures may carry any number, so an unlisted status gets a text too and the call
    // still returns 0.
    default:
        text = "unknown status";
        break;
    }
    // Cuts the text to a_size - 1 characters and terminates it; size 0, which would leave no room
    // for the terminator, was refused above.
    std::snprintf(a_buffer, a_size, "%s", text);
    return 0;
}
