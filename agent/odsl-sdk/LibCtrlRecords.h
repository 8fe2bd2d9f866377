#pragma once
// Plain records through which the library facades hand slot, drive, layout, version and device
// information to the optical interface daemon. Text fields are NUL-padded byte arrays; a text
// that fills its field has no NUL.

#include <cstdint>

struct tagLibCtrlSlotInfo
{
    std::uint16_t slotNo;
    char volumeSerialNo[32];
    unsigned char reserve[128];
    char cartridgeBarcode[24];
    std::uint32_t cartridgeType; // 1 barcode "R...", 4 "W...", else 0
    std::uint32_t slotStatus;    // see the masks below
};
typedef tagLibCtrlSlotInfo LibCtrlSlotInfo;

constexpr std::uint32_t LIBCTRL_SLOT_FILLED = 0x1;
constexpr std::uint32_t LIBCTRL_SLOT_IDENTIFIED = 0x80;
constexpr std::uint32_t LIBCTRL_SLOT_LAMP_LIT = 0x10000000;
constexpr std::uint32_t LIBCTRL_SLOT_LAMP_BLINKING = 0x20000000;

struct tagLibCtrlDriveSlotInfo
{
    tagLibCtrlSlotInfo slotInfo;
    char driveSerialNo[32];
};
typedef tagLibCtrlDriveSlotInfo LibCtrlDriveSlotInfo;

struct tagLibCtrlSlotConfiguration
{
    std::uint16_t carrierSlotSlotNo;
    std::uint16_t carrierSlotCounts;
    std::uint16_t storageSlotSlotNo;
    std::uint16_t storageSlotCounts;
    std::uint16_t ieStationSlotSlotNo;
    std::uint16_t ieStationSlotCounts;
    std::uint16_t driveSlotSlotNo;
    std::uint16_t driveSlotCounts;
};
typedef tagLibCtrlSlotConfiguration LibCtrlSlotConfiguration;

struct tagLibCtrlLibraryInfo
{
    char versionNo[64];
    char sdkVersionNo[64];
};
typedef tagLibCtrlLibraryInfo LibCtrlLibraryInfo;

struct tagLibCtrlDevInfo
{
    std::uint16_t slotNo;
    char deviceName[8];
};
typedef tagLibCtrlDevInfo LibCtrlDevInfo;
