#pragma once
// Device classification, page codes and other constants of the SCSI layer.

#include <cstdint>
#include <string>

// Peripheral device type of the standard INQUIRY data (byte 0, low five bits).
enum scsi_DeviceType_e : int
{
    dt_DISK = 0,
    dt_TAPE = 1,
    dt_ROM = 5,
    dt_MOD = 7,
    dt_MEDIUM_CHANGER = 8,
    dt_NO_LUN = 127
};

// Drive family, decided from the INQUIRY vendor and product (see README.md).
enum scsi_DeviceFamily_e : int
{
    df_DRV_MO = 0,
    df_DRV_MO_SMO = 1,
    df_DRV_UDO = 2,
    df_DRV_BD = 8,
    df_DRV_ODA = 9,
    df_UNKNOWN = 12
};

// Medium type of the mode parameter header (optical memory devices).
enum scsi_MediumType_e : int
{
    mt_WORM = 2,
    mt_RDWR = 3,
    mt_CWO = 4
};

// What INQUIRY asks for; every type but the standard one is a vital product data page.
enum scsi_InquiryType_e : int
{
    inq_STANDARD = 0,
    inq_SUPPORTED_PAGES = 1, // VPD 0x00
    inq_SERIAL = 2,          // VPD 0x80
    inq_DEVICE_ID = 3,       // VPD 0x83
    inq_MEDID = 4            // VPD 0xC1, medium identification (UDO)
};

// Page control of LOG SENSE / LOG SELECT.
enum scsi_PageControl_e : int
{
    pc_CURTHRESH = 0,
    pc_CURCUMUL = 1,
    pc_DEFTHRESH = 2,
    pc_DEFCUMUL = 3
};

enum scsi_Direction_e : int
{
    dir_NONE = 0,
    dir_IN = 1,
    dir_OUT = 2
};

// Vital product data pages.
constexpr std::uint8_t pg_SUPPORTED_VPD = 0x00;
constexpr std::uint8_t pg_SERIAL = 0x80;
constexpr std::uint8_t pg_DEVICE_ID = 0x83;
constexpr std::uint8_t pg_MEDID = 0xC1;

// Mode pages.
constexpr std::uint8_t pg_UDO_CACHE = 0x08;
constexpr std::uint8_t pg_MEDIUM_TYPES = 0x0B;
constexpr std::uint8_t pg_DEVICE_CONFIG = 0x10;
constexpr std::uint8_t pg_MEDIUM_PARTITION = 0x11;
constexpr std::uint8_t pg_UDO1_VNDUNIQUE = 0x21;
constexpr std::uint8_t pg_AIT_DEVICE_CONFIG = 0x31;
constexpr std::uint8_t pg_AIT_APPEND_PARTITION = 0x32;

// Log pages.
constexpr std::uint8_t pg_SUPPORTED_LOG = 0x00;
constexpr std::uint8_t pg_TAPE_CAPACITY = 0x31;
constexpr std::uint8_t pg_BINDRIVESTAT = 0x37;
constexpr std::uint8_t pg_MIC_FIXED = 0x3D;
constexpr std::uint8_t pg_MIC_NOTE = 0x3E;

// SPACE codes.
constexpr std::uint8_t sp_BLOCKS = 0;
constexpr std::uint8_t sp_FILEMARKS = 1;
constexpr std::uint8_t sp_EOD = 3;

// Element types of READ ELEMENT STATUS.
enum scsi_ElementType_e : int
{
    et_ALL = 0,
    et_TRANSPORT = 1,
    et_STORAGE = 2,
    et_IMPORT_EXPORT = 3,
    et_DATA_TRANSFER = 4
};

// "Direct-access", "Sequential-access", ...; "No LUN" for dt_NO_LUN.
std::string scsi_GetDeviceTypeText(int a_type);
