#pragma once
// Our ODA drive SDK: the calls, records and constants the optical daemon and the optical library
// client use, over the drive backend of oda_backend.h. Every call returns a 64-bit status, 0 on
// success; drive paths are "/dev/<name>", some calls also take a cartridge mount directory.

#include <cstdint>
#include <cstdio>

typedef std::uint64_t ODADriveSDK_Status;

enum : std::uint32_t
{
    ODADriveSDK_NO_CARTRIDGE = 0,
    ODADriveSDK_CARTRIDGE_EXIST = 1,
};

enum : std::uint32_t
{
    ODADriveSDK_BACKTRACK = 1,
    ODADriveSDK_VOLUME_TYPE_PARITY_ON = 0,
    ODADriveSDK_DRIVER_LOG_ONLY = 0,
};

enum : std::int32_t
{
    ODADriveSDK_REQUEST_CANCEL = 0,
    ODADriveSDK_REQUEST_CONTINUE = 1,
};

// Attribute of ODADriveSDK_ReadAttribute that holds the cartridge's barcode (32 bytes).
enum : std::uint16_t
{
    ODADriveSDK_ATTRIBUTE_BARCODE = 0x0806,
};

// Non-zero statuses of this implementation.
enum : ODADriveSDK_Status
{
    ODADriveSDK_ERR_INVALID_PARAMETER = 0x8000000000000001ULL,
    ODADriveSDK_ERR_NO_DEVICE = 0x8000000000000002ULL,
    ODADriveSDK_ERR_NO_CARTRIDGE = 0x8000000000000003ULL,
    ODADriveSDK_ERR_NOT_READY = 0x8000000000000004ULL,
    ODADriveSDK_ERR_NOT_MOUNTED = 0x8000000000000005ULL,
    ODADriveSDK_ERR_FILE_NOT_FOUND = 0x8000000000000006ULL,
    ODADriveSDK_ERR_BUFFER_TOO_SMALL = 0x8000000000000007ULL,
    ODADriveSDK_ERR_CANCELLED = 0x8000000000000008ULL,
    ODADriveSDK_ERR_IO = 0x8000000000000009ULL,
    ODADriveSDK_ERR_BACKEND = 0x800000000000000AULL,
};

struct ODADriveSDK_AlarmCode
{
    std::uint8_t mainCode;
    std::uint16_t subCode;
};

struct ODADriveSDK_DeviceInfo
{
    char modelName[17];      // at most 16 characters and a NUL
    char serialNumber[17];   // at most 16 characters and a NUL
    char firmwareVersion[5]; // at most 4 characters and a NUL
    ODADriveSDK_AlarmCode alarmCode;
};

struct ODADriveSDK_UsageInfo
{
    std::uint8_t index;
    std::uint8_t condition;
    std::uint64_t capacity; // 0 while no file system is mounted
    std::uint64_t available;
    std::uint64_t used;
};

struct ODADriveSDK_BasicInfo
{
    char serialNumber[32]; // text up to the first NUL; no NUL when it fills the field
    std::uint32_t initializationCount;
    std::uint32_t initializationId;
    std::uint32_t modificationId;
    std::uint8_t numberOfDiscs;
    std::uint32_t mountStatus;
    std::uint32_t writeProtectReason;
    std::uint32_t accessMode;
    std::uint8_t mediumType;
    std::uint32_t volumeType;
    ODADriveSDK_UsageInfo usageInfo;
};

// File recording vector: a 32-bit count, then packed 12-byte entries.
#pragma pack(push, 1)
struct ODADriveSDK_FileRecordingInfo
{
    std::uint32_t discId;
    std::uint64_t fileSize;
};
struct ODADriveSDK_FileRecordingInfoVector
{
    std::uint32_t count;
    ODADriveSDK_FileRecordingInfo entries[1];
};
#pragma pack(pop)
static_assert(sizeof(ODADriveSDK_FileRecordingInfo) == 12, "packed 12-byte entries");

// Progress callback of ODADriveSDK_DoAllDelete: (disc number, parameter) -> REQUEST_CONTINUE
// or REQUEST_CANCEL.
typedef std::int32_t (*ODADriveSDK_NotifyDiscNumCallback)(std::uint32_t a_discNum, void* a_param);

ODADriveSDK_Status ODADriveSDK_GetDeviceInformation(const char* a_path,
                                                    ODADriveSDK_DeviceInfo* a_info);
ODADriveSDK_Status ODADriveSDK_GetInformation(const char* a_path, ODADriveSDK_BasicInfo* a_info);
ODADriveSDK_Status ODADriveSDK_CheckMediaExist(const char* a_path, std::uint32_t* a_isExist);
ODADriveSDK_Status ODADriveSDK_DoEject(const char* a_path);
ODADriveSDK_Status ODADriveSDK_DoAllDelete(const char* a_path, std::uint32_t a_method,
                                           std::uint32_t a_volumeType,
                                           ODADriveSDK_NotifyDiscNumCallback a_callback,
                                           void* a_param);
ODADriveSDK_Status ODADriveSDK_DoFinalize(const char* a_path);
ODADriveSDK_Status ODADriveSDK_FlushVolumeBuffers(const char* a_path);
ODADriveSDK_Status ODADriveSDK_GetFileRecordingInfo(const char* a_file, void* a_buffer,
                                                    std::uint32_t a_size);
ODADriveSDK_Status ODADriveSDK_GetDriveLog(const char* a_path, const char* a_outFile);
ODADriveSDK_Status ODADriveSDK_GetDriverLog(std::uint32_t a_kind, const char* a_outFile);
ODADriveSDK_Status ODADriveSDK_ReadAttribute(const char* a_mountDir, std::uint16_t a_attribute,
                                             std::uint8_t* a_value8, std::uint32_t* a_value32,
                                             void* a_buffer, std::uint32_t a_size);
ODADriveSDK_Status ODADriveSDK_GetErrorMessage(ODADriveSDK_Status a_status, char* a_buffer,
                                               std::uint32_t a_size);

// Reports a failed status on standard output with the SDK's text for it.
#define ODA_DUMP_EXCEPTION(errCode)                                                                \
    do                                                                                             \
    {                                                                                              \
        char oda_dumpText_[2048] = {0};                                                            \
        ODADriveSDK_GetErrorMessage((errCode), oda_dumpText_, sizeof(oda_dumpText_));              \
        std::printf("ODADriveSDK errCode=%016llX\n", static_cast<unsigned long long>(errCode));    \
        std::printf("what(%s)\n", oda_dumpText_);                                                  \
    } while (0)
