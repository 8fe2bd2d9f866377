#pragma once
// Basic types of the back-end device layer.

#include "df_records.h"

#include <cstdint>
#include <string>

typedef std::uint8_t UInt8_t;
typedef std::uint16_t UInt16_t;
typedef std::uint32_t UInt32_t;
typedef std::int32_t Int32_t;
typedef std::uint64_t UInt64_t;

// Seconds since the epoch, as time() gives them.
typedef std::uint64_t zyn_Time_t;

// Raw family codes of tape media: the density secondary code the drive reports.
enum bea_MediumFamily
{
    bmf_UNKNOWN = 0,
    bmf_DDS = 19,
    bmf_AIT = 48,
    bmf_LTO = 64,
    bmf_DISK = 512
};

// Raw type codes of tape media: the density primary code.
enum bea_MediumType
{
    bmt_UNKNOWN = 0,
    bmt_DDS1 = 19,
    bmt_DDS2 = 36,
    bmt_DDS3 = 37,
    bmt_DDS4 = 38,
    bmt_AIT1 = 48,
    bmt_AIT2 = 49,
    bmt_AIT3 = 50,
    bmt_LTO = 64,
    bmt_DISK = 512
};

// Host order <-> big-endian order of the on-media records.
inline UInt64_t hton(UInt64_t a_v)
{
    return df_Hton64(a_v);
}
inline UInt64_t ntoh(UInt64_t a_v)
{
    return df_Ntoh64(a_v);
}
inline UInt32_t ntoh(UInt32_t a_v)
{
    return df_Ntoh32(a_v);
}

// Timeouts of the device layer's SCSI commands (ms).
constexpr UInt32_t bea_SCSI_TIMEOUT_c = 1200000;
constexpr UInt32_t bea_PARTITION_TIMEOUT_c = 43200000;
constexpr UInt32_t bea_ERASE_SIDE_TIMEOUT_c = 12000000;
