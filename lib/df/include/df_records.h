#pragma once

// On-media and on-disk records of the data-format library. All multi-byte integers of the df_
// records are big-endian (network order) on the medium; the structs below mirror the byte
// layout exactly (checked by static_assert) and hold network order while they sit in a buffer.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

// ---- byte order ---------------------------------------------------------------------------
inline uint16_t df_Hton16(uint16_t a_v)
{
    return __builtin_bswap16(a_v);
}
inline uint32_t df_Hton32(uint32_t a_v)
{
    return __builtin_bswap32(a_v);
}
inline uint64_t df_Hton64(uint64_t a_v)
{
    return __builtin_bswap64(a_v);
}
inline uint16_t df_Ntoh16(uint16_t a_v)
{
    return __builtin_bswap16(a_v);
}
inline uint32_t df_Ntoh32(uint32_t a_v)
{
    return __builtin_bswap32(a_v);
}
inline uint64_t df_Ntoh64(uint64_t a_v)
{
    return __builtin_bswap64(a_v);
}
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "host order assumed little-endian");

// Explicit big-endian encoders on byte buffers (no alignment needed).
inline void df_Put16(uint8_t* a_p, uint16_t a_v)
{
    a_p[0] = uint8_t(a_v >> 8);
    a_p[1] = uint8_t(a_v);
}
inline void df_Put32(uint8_t* a_p, uint32_t a_v)
{
    for (int i = 0; i < 4; ++i)
        a_p[i] = uint8_t(a_v >> (24 - 8 * i));
}
inline void df_Put64(uint8_t* a_p, uint64_t a_v)
{
    for (int i = 0; i < 8; ++i)
        a_p[i] = uint8_t(a_v >> (56 - 8 * i));
}
inline uint16_t df_Get16(const uint8_t* a_p)
{
    return uint16_t((a_p[0] << 8) | a_p[1]);
}
inline uint32_t df_Get32(const uint8_t* a_p)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v = (v << 8) | a_p[i];
    return v;
}
inline uint64_t df_Get64(const uint8_t* a_p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = (v << 8) | a_p[i];
    return v;
}

// CRC-32C (Castagnoli, reflected, init and final xor 0xFFFFFFFF): "123456789" -> 0xE3069283.
uint32_t df_Crc32(const void* a_data, size_t a_len, uint32_t a_crc = 0);
// The same without the CPU instruction (for the tests).
uint32_t df_Crc32Soft(const void* a_data, size_t a_len, uint32_t a_crc = 0);

// ---- constants ----------------------------------------------------------------------------
extern const char* const df_appName_c; // "tlx-media"
extern const char* const df_verMaj_c;  // "02"
extern const char* const df_verMin_c;  // "00"
constexpr uint16_t df_recVerMajor_c = 2;
constexpr uint16_t df_recVerMinor_c = 0;

constexpr uint32_t df_volFlagSystem_c = 0x00000001;      // the volume is the medium's system volume
constexpr uint32_t df_volFlagSysVolValid_c = 0x00000002; // sysVolIndex holds the system volume

constexpr size_t df_BLKCOOKIE_SIZE_c = 8;
extern const uint8_t df_blkCookie_c[df_BLKCOOKIE_SIZE_c]; // "ZYNBLK01"
constexpr uint32_t df_recCookie_c = 0x5A524543;           // "ZREC"
extern const char df_BDBLANKSECTOR_c[9];                  // "<i9e^2dD"
extern const uint8_t df_tcmCookie_c[8];                   // "ZYNTCM01"
constexpr uint16_t df_tcmVerMajor_c = 1;
constexpr uint16_t df_tcmVerMinor_c = 0;

constexpr uint32_t df_FourCC(char a, char b, char c, char d)
{
    return (uint32_t(uint8_t(a)) << 24) | (uint32_t(uint8_t(b)) << 16) |
           (uint32_t(uint8_t(c)) << 8) | uint32_t(uint8_t(d));
}

// Block types (host values; stored big-endian, so the four bytes read as text on the medium).
constexpr uint32_t blk_Data_c = df_FourCC('D', 'A', 'T', 'A');
constexpr uint32_t blk_FRI_c = df_FourCC('F', 'R', 'I', 'B');

// Record types.
constexpr uint32_t rec_NoRec_c = 0;
constexpr uint32_t rec_FileHdr_c = df_FourCC('F', 'H', 'D', 'R');
constexpr uint32_t rec_BSStart_c = df_FourCC('B', 'S', 'S', 'T');
constexpr uint32_t rec_FileEnd_c = df_FourCC('F', 'E', 'N', 'D');
constexpr uint32_t rec_VolHdr_c = df_FourCC('V', 'H', 'D', 'R');
constexpr uint32_t rec_VFMT_c = df_FourCC('V', 'F', 'M', 'T');
constexpr uint32_t rec_VCT_c = df_FourCC('V', 'C', 'T', 'M');
constexpr uint32_t rec_SetId_c = df_FourCC('M', 'S', 'I', 'D');
constexpr uint32_t rec_FRIStart_c = df_FourCC('F', 'R', 'I', 'S');
constexpr uint32_t rec_FRIMigStart_c = df_FourCC('F', 'M', 'I', 'S');
constexpr uint32_t rec_FRIFile_c = df_FourCC('F', 'F', 'I', 'L');
constexpr uint32_t rec_FRIMigEnd_c = df_FourCC('F', 'M', 'I', 'E');

// Type text for messages: the four bytes as characters.
std::string df_TypeText(uint32_t a_type);

// Block flags.
constexpr uint32_t df_blkFlagContinuation_c = 0x00000001;

// Buffer types of the block readers and writers.
enum bbt_BufType_t
{
    bbt_DISK_BUF = 1,  // a disk-buffer file of a migration
    bbt_SHMEM = 2,     // the job's shared memory
    bbt_TAPE_READ = 3, // blocks read from a medium volume
    bbt_DISK_FRI = 4   // an FRI file on disk
};

// Block counts of the pipelines.
constexpr uint32_t df_DISKBUF_BLOCKS_c = 32; // disk buffer <-> volume
constexpr uint32_t df_DISKFRI_BLOCKS_c = 4;  // FRI file <-> volume
constexpr uint32_t df_MEMBUF_BLOCKS_c = 8;   // volume -> shared memory

// ---- block and record headers -------------------------------------------------------------
struct df_BlockHeader_t
{
    uint8_t blkCookie[8];
    uint32_t type;
    uint32_t flags;        // bit 0: continuation block
    uint32_t used;         // bytes used in the block, header included
    uint32_t seqNum;       // block number in its stream, from 1
    uint32_t reserved1[2]; // [0]: CRC-32 of the payload bytes [48, used); [1]: 0
    uint8_t volUUID[16];   // the volume the block is written to (stamped before the write)
};
static_assert(sizeof(df_BlockHeader_t) == 48, "block header");
static_assert(offsetof(df_BlockHeader_t, type) == 8 && offsetof(df_BlockHeader_t, flags) == 12 &&
                  offsetof(df_BlockHeader_t, used) == 16 &&
                  offsetof(df_BlockHeader_t, seqNum) == 20 &&
                  offsetof(df_BlockHeader_t, reserved1) == 24 &&
                  offsetof(df_BlockHeader_t, volUUID) == 32,
              "block header layout");

struct df_RecCmn_t
{
    uint16_t verMajor;
    uint16_t verMinor;
    uint32_t magicCookie; // df_recCookie_c
    uint32_t type;
    uint32_t flags;
    uint32_t seqNum;      // record number in its stream, from 1 (0 for stand-alone records)
    uint32_t size;        // body bytes behind this header
    uint8_t reserved1[8]; // bytes 0-3: CRC-32 of the body; 4-7: 0
};
static_assert(sizeof(df_RecCmn_t) == 32, "record header");
static_assert(offsetof(df_RecCmn_t, magicCookie) == 4 && offsetof(df_RecCmn_t, type) == 8 &&
                  offsetof(df_RecCmn_t, flags) == 12 && offsetof(df_RecCmn_t, seqNum) == 16 &&
                  offsetof(df_RecCmn_t, size) == 20 && offsetof(df_RecCmn_t, reserved1) == 24,
              "record header layout");

constexpr uint32_t df_BLKHDR_SIZE_c = sizeof(df_BlockHeader_t);
constexpr uint32_t df_RECHDR_SIZE_c = sizeof(df_RecCmn_t);

// ---- volume records -----------------------------------------------------------------------
struct df_RecVolHdr_t
{
    uint8_t volID[16];
    uint8_t poolID[16];
    uint8_t partID[16];
    uint32_t blockSize;
    uint32_t numAccess;
    uint32_t numAppends;
    uint32_t numOverwrites;
    uint64_t timeInit;
    uint64_t timeAccess;
    uint64_t timeWrite;
    uint64_t timeOverwrite;
    uint32_t appID[2]; // offset (from the body start) and size of the application text
    uint32_t flags;
    uint8_t sysVolIndex;
    uint8_t reserved1[3];
    uint32_t posVFMT;
    uint16_t medSeq;
    uint16_t reserved2;
    uint32_t reserved3[20];
};
static_assert(sizeof(df_RecVolHdr_t) == 200, "volume header record");
static_assert(offsetof(df_RecVolHdr_t, blockSize) == 48 &&
                  offsetof(df_RecVolHdr_t, timeInit) == 64 &&
                  offsetof(df_RecVolHdr_t, timeOverwrite) == 88 &&
                  offsetof(df_RecVolHdr_t, appID) == 96 && offsetof(df_RecVolHdr_t, flags) == 104 &&
                  offsetof(df_RecVolHdr_t, sysVolIndex) == 108 &&
                  offsetof(df_RecVolHdr_t, posVFMT) == 112 &&
                  offsetof(df_RecVolHdr_t, medSeq) == 116 &&
                  offsetof(df_RecVolHdr_t, reserved3) == 120,
              "volume header layout");

struct df_ECMAVolumeLabel_t
{
    char lblID[3]; // "VOL"
    char number;   // '1' for the first volume label
    char volID[6];
    char volAccess;
    char res1[13];
    char implID[13];
    char ownerID[14];
    char res2[28];
    char lblStdVer;
};
static_assert(sizeof(df_ECMAVolumeLabel_t) == 80, "ECMA volume label");
static_assert(offsetof(df_ECMAVolumeLabel_t, implID) == 24 &&
                  offsetof(df_ECMAVolumeLabel_t, ownerID) == 37 &&
                  offsetof(df_ECMAVolumeLabel_t, lblStdVer) == 79,
              "ECMA label layout");

// ---- data records (disk buffer) -----------------------------------------------------------
struct df_RecFile_t
{
    uint64_t idFile;
    uint64_t migId;
    uint64_t fileSize; // bytes of all streams of the file
    uint64_t reserved;
};
static_assert(sizeof(df_RecFile_t) == 32, "file record");

struct df_RecByteStreamStart_t
{
    uint64_t idFile;
    uint64_t streamSize;   // bytes of the whole stream
    uint64_t streamOffset; // bytes of the stream that lie before this record's data
};
static_assert(sizeof(df_RecByteStreamStart_t) == 24, "byte-stream start record");

struct df_RecFileEnd_t
{
    uint64_t idFile;
    uint64_t reserved;
};
static_assert(sizeof(df_RecFileEnd_t) == 16, "file end record");

// ---- FRI records --------------------------------------------------------------------------
struct df_RecFRIStart_t
{
    uint8_t volID[16];
    uint8_t poolID[16];
    uint8_t partID[16];
    uint32_t startPos;      // first data position the FRI describes
    uint32_t migrationSize; // 0: the stream is open-ended
    uint32_t reserved[2];
};
static_assert(sizeof(df_RecFRIStart_t) == 64, "FRI start record");

struct df_RecFRIMigStart_t
{
    uint64_t migId;
    uint64_t mediumKey;
    uint32_t volNum;
    uint32_t startPos; // position of the migration's first block on the volume
    uint32_t flags;    // bit 0: begins with a continuation block
    uint32_t reserved;
};
static_assert(sizeof(df_RecFRIMigStart_t) == 32, "FRI migration start record");

struct df_RecFRIFile_t
{
    uint64_t idFile;
    uint64_t migId;
    uint64_t fileSize;
    uint32_t startPos;    // block holding the file record (or the continuation block)
    uint32_t startOffset; // byte offset of the file record in that block
    uint32_t endPos;      // block holding the file end (or the last block of the part)
    uint32_t flags;       // df_friFile*_c
};
static_assert(sizeof(df_RecFRIFile_t) == 40, "FRI file record");
constexpr uint32_t df_friFileContinued_c = 0x1; // began on an earlier volume
constexpr uint32_t df_friFileComplete_c = 0x2;  // its file end is on this volume

struct df_RecFRIMigEnd_t
{
    uint64_t migId;
    uint32_t endPos; // first position behind the migration's last block
    uint32_t status;
    uint32_t numBlocks;
    uint32_t numFiles;
    uint64_t reserved;
};
static_assert(sizeof(df_RecFRIMigEnd_t) == 32, "FRI migration end record");

// ---- AIT cartridge memory -----------------------------------------------------------------
struct df_TCMMedium_t
{
    uint8_t magicCookie[8];
    uint16_t verMajor;
    uint16_t verMinor;
    uint16_t mediumNoteSize; // 208
    uint16_t medVolNoteSize; // 112
    uint32_t loadCount;
    char barcode[32];
    char vendorID[8];
    char productID[16];
    char revisionID[4];
    char serialNumber[128];

    df_TCMMedium_t(); // cookie, versions and sizes set, everything else 0
    void HostToNet();
    void NetToHost();
    bool CheckCookie() const;
};
static_assert(sizeof(df_TCMMedium_t) == 208, "TCM medium record");
static_assert(offsetof(df_TCMMedium_t, loadCount) == 16 &&
                  offsetof(df_TCMMedium_t, barcode) == 20 &&
                  offsetof(df_TCMMedium_t, vendorID) == 52 &&
                  offsetof(df_TCMMedium_t, productID) == 60 &&
                  offsetof(df_TCMMedium_t, revisionID) == 76 &&
                  offsetof(df_TCMMedium_t, serialNumber) == 80,
              "TCM medium layout");

struct df_TCMMediaVolume_t
{
    uint32_t flags;
    uint32_t blockSize;
    uint8_t reserved1[8];
    uint8_t volID[16];
    uint8_t poolID[16];
    uint8_t partID[16];
    uint32_t numAccesses;
    uint32_t numAppends;
    uint32_t numOverwrites;
    uint32_t reserved2;
    uint64_t initTime;
    uint64_t timeWrite;
    uint64_t timeAccess;
    uint64_t timeOverwrite;

    df_TCMMediaVolume_t(); // all 0
    void HostToNet();
    void NetToHost();
    bool CheckCookie() const { return true; } // the volume record carries no cookie
};
static_assert(sizeof(df_TCMMediaVolume_t) == 112, "TCM volume record");
static_assert(offsetof(df_TCMMediaVolume_t, volID) == 16 &&
                  offsetof(df_TCMMediaVolume_t, numAccesses) == 64 &&
                  offsetof(df_TCMMediaVolume_t, initTime) == 80 &&
                  offsetof(df_TCMMediaVolume_t, timeOverwrite) == 104,
              "TCM volume layout");
