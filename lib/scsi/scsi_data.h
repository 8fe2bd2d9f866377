#pragma once
// Records and page decoders of the SCSI layer. Records that callers read field by field are
// plain byte layouts (no bit-fields); pages are kept as bytes and decoded with checked getters.

#include "scsi_types.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Sense data in fixed format, 255 bytes. The layer keeps the operation code of the command the
// sense belongs to in byte 1 (`cdbCode`); descriptor-format sense is converted to this form.
struct data_Sense_t
{
    std::uint8_t errorCode;      // 0x70 current, 0x71 deferred; 0 when empty
    std::uint8_t cdbCode;        // operation code of the failed command
    std::uint8_t senseKey;       // bit 7 FILEMARK, bit 6 EOM, bit 5 ILI, low nibble sense key
    std::uint8_t information[4]; // big-endian
    std::uint8_t addLength;
    std::uint8_t cmdInfo[4];
    std::uint8_t asc;
    std::uint8_t ascq;
    std::uint8_t fru;
    std::uint8_t senseKeySpecific[3];
    std::uint8_t vendor[237]; // from byte 18

    std::uint8_t GetSenseKey() const { return senseKey & 0x0F; }
    std::uint8_t GetASC() const { return asc; }
    std::uint8_t GetASCQ() const { return ascq; }
    bool IsFilemark() const { return (senseKey & 0x80) != 0; }
    bool IsEOM() const { return (senseKey & 0x40) != 0; }
    bool IsILI() const { return (senseKey & 0x20) != 0; }
    bool IsValidInfo() const { return (errorCode & 0x80) != 0; }
    std::uint32_t GetInformation() const;
    void Clear();
    // Fills the record from sense bytes as a device sent them (fixed or descriptor format);
    // a_cdbCode goes to byte 1.
    void Set(const std::uint8_t* a_sense, std::size_t a_len, std::uint8_t a_cdbCode);
    // "key 0x3 (MEDIUM ERROR), ASC 0x11, ASCQ 0x00".
    std::string Describe() const;
};
static_assert(sizeof(data_Sense_t) == 255, "sense record is 255 bytes");

// Vendor part of the UDO drive's sense data, from sense byte 18.
struct data_UDO_Sense_t
{
    std::uint8_t reserved0[142];
    std::uint8_t originalRWBPC;
    std::uint8_t lastRWBPC;
    std::uint8_t originalWOBPC;
    std::uint8_t lastWOBPC;
    std::uint8_t reserved1[85];
    std::uint8_t temperatureDegrees;
    std::uint8_t reserved2[4];

    static data_UDO_Sense_t FromSense(const data_Sense_t& a_sense);
};
static_assert(sizeof(data_UDO_Sense_t) == 236, "UDO sense part is 236 bytes");

// Body (after the 4-byte log page header) of the binary drive statistics page 0x37.
// Counters are 32-bit big-endian as the drive stores them; callers convert with ntohl.
struct data_BinDriveStat_t
{
    std::uint32_t lReserved0;
    std::uint32_t lActualSecWritten; // byte 4
    std::uint32_t lReserved1[2];
    std::uint32_t lSecWrtRelocationAttempts; // byte 16
    std::uint32_t lReserved2[84];
    std::uint32_t lActualSecRead;  // byte 356
    std::uint32_t lSecReadRetried; // byte 360
};
static_assert(sizeof(data_BinDriveStat_t) == 364, "statistics body is 364 bytes");

// Medium identification page (VPD 0xC1).
struct data_InqMediumID_t
{
    std::uint8_t devType;
    std::uint8_t pageCode;
    std::uint8_t reserved;
    std::uint8_t pageLength;
    std::uint8_t medBrand[2];
    std::uint8_t medSerNum[6];
};
static_assert(sizeof(data_InqMediumID_t) == 12, "medium identification page is 12 bytes");

// INQUIRY reply: the standard data or one vital product data page.
class data_Inquiry
{
public:
    explicit data_Inquiry(scsi_InquiryType_e a_type = inq_STANDARD);

    scsi_InquiryType_e GetType() const { return m_type; }
    std::uint8_t GetPageCode() const;
    // The bytes the device sent.
    const std::uint8_t* GetInquiryData() const { return m_data.data(); }
    std::size_t GetLength() const { return m_data.size(); }

    // Standard data.
    int GetDeviceType() const;
    std::string GetVendorID() const;
    std::string GetProductID() const;
    std::string GetProductRevision() const;
    // VPD 0x00: the page codes listed.
    std::vector<std::uint8_t> GetSupportedPages() const;
    // VPD 0x80: the unit serial number.
    std::string GetSerialNumber() const;
    // VPD 0xC1.
    data_InqMediumID_t GetMediumID() const;

    // Used by cdb_Inquiry: checks the reply and keeps it.
    void Decode(const std::uint8_t* a_p, std::size_t a_len);

private:
    scsi_InquiryType_e m_type;
    std::vector<std::uint8_t> m_data;
};

// Mode parameter data of one page as MODE SENSE(6) returns it: 4-byte header, block
// descriptors, page. Setters change the page in place for a later MODE SELECT.
class data_Mode
{
public:
    explicit data_Mode(std::uint8_t a_page, scsi_DeviceFamily_e a_family = df_UNKNOWN);

    std::uint8_t GetPage() const { return m_page; }
    scsi_DeviceFamily_e GetFamily() const { return m_family; }
    // The whole mode parameter data (header, block descriptors, page).
    const std::uint8_t* GetModeStruct() const { return m_data.data(); }
    std::size_t GetModeLength() const { return m_data.size(); }
    std::size_t GetPageOffset() const { return 4 + m_bdLength; }

    int GetMediumType() const;  // header byte 1
    int GetDensityCode() const; // first block descriptor, byte 0
    bool GetCaching() const;    // page 0x08: WCE
    void SetCaching(bool a_on);
    void SetDoorClosed(bool a_inhibit); // page 0x21: byte 2 bit 0
    bool GetDoorClosed() const;
    int GetCurPartNumber() const;                      // page 0x10: byte 3
    unsigned GetPartCount() const;                     // page 0x11/0x32: additional partitions + 1
    std::uint32_t GetPartSize(unsigned a_index) const; // MB
    void SetPartitions(const std::vector<std::uint32_t>& a_sizesMB);
    void SetAITMode(bool a_on = true); // page 0x31: byte 2 bit 7
    bool GetAITMode() const;
    void SetPage(std::uint8_t a_page);
    // Makes the data fit for MODE SELECT: mode data length, medium type and the PS bit cleared,
    // write protection bit of the device-specific byte cleared.
    void ResetData();

    // Used by cdb_ModeSense.
    void Decode(const std::uint8_t* a_p, std::size_t a_len);
    bool IsValid() const { return !m_data.empty(); }

private:
    std::uint8_t* Page(std::size_t a_minLen);
    const std::uint8_t* Page(std::size_t a_minLen) const;
    void NeedPage(std::uint8_t a_code) const;

    std::uint8_t m_page;
    scsi_DeviceFamily_e m_family;
    std::size_t m_bdLength = 0;
    std::vector<std::uint8_t> m_data;
};

// One log page, as LOG SENSE returns it or as LOG SELECT is to send it.
class data_Log
{
public:
    data_Log(std::uint8_t a_page, std::uint16_t a_param, scsi_DeviceFamily_e a_family = df_UNKNOWN);

    std::uint8_t GetPage() const { return m_page; }
    std::uint16_t GetParam() const { return m_param; }
    scsi_DeviceFamily_e GetFamily() const { return m_family; }
    // The whole page including its 4-byte header.
    const std::uint8_t* GetLogStruct() const { return m_data.data(); }
    std::size_t GetLogLength() const { return m_data.size(); }
    // Bytes LOG SENSE should ask for.
    std::uint16_t GetAllocLength() const;

    // A parameter value; raises when the page does not carry the parameter.
    std::vector<std::uint8_t> GetParamValue(std::uint16_t a_code) const;
    bool HasParam(std::uint16_t a_code) const;
    std::uint64_t GetParamNumber(std::uint16_t a_code) const;

    // Page 0x31 (capacities in the drive's unit, see README.md).
    std::uint32_t GetTotalPartCap(unsigned a_partition) const;
    std::uint32_t GetRemainingPartCap(unsigned a_partition) const;
    // Page 0x3D.
    std::uint16_t GetMICAvailSize() const;
    std::uint16_t GetMICNoteSize() const;
    std::string GetMICSerialNumber() const;
    std::uint16_t GetMICManufacturer() const;
    std::uint16_t GetMICSecondaryID() const;
    std::uint16_t GetMICChecksum() const;
    // Page 0x3E.
    void UpdateMICNoteSize(std::uint16_t a_size);
    std::uint32_t GetMICNoteLength() const;
    const std::uint8_t* GetMICNote() const;
    void SetMICNote(const std::uint8_t* a_src, std::uint32_t a_size);
    // Page 0x37.
    data_BinDriveStat_t GetBinDriveStat() const;

    // Used by cdb_LogSense.
    void Decode(const std::uint8_t* a_p, std::size_t a_len);

private:
    struct Param
    {
        std::uint16_t code;
        std::size_t offset; // of the value within m_data
        std::size_t length;
    };
    const Param* Find(std::uint16_t a_code) const;

    std::uint8_t m_page;
    std::uint16_t m_param;
    scsi_DeviceFamily_e m_family;
    std::uint16_t m_noteSize = 0;
    std::vector<std::uint8_t> m_data;
    std::vector<Param> m_params;
};

// One descriptor of REPORT DENSITY SUPPORT.
struct data_Density
{
    std::uint8_t primaryCode = 0;
    std::uint8_t secondaryCode = 0;
    bool writeOK = false;
    bool duplicate = false;
    bool defaultDensity = false;
    std::uint32_t bitsPerMM = 0;
    std::uint16_t mediaWidth = 0; // tenths of millimetres
    std::uint16_t tracks = 0;
    std::uint32_t capacity = 0; // megabytes
    std::string assigningOrg;
    std::string name;
    std::string description;
};

// READ FORMAT CAPACITIES reply.
class data_ReadFormatCapacities
{
public:
    struct Descriptor
    {
        std::uint32_t blocks;
        std::uint8_t type;   // current descriptor: 1 unformatted, 2 formatted, 3 no medium;
                             // formattable descriptors: the format type
        std::uint32_t param; // block length (current) or type-dependent parameter
    };

    std::uint32_t NumberOfBlocks() const { return m_current.blocks; }
    std::uint32_t GetBlockLength() const { return m_current.param; }
    std::uint64_t GetCapacityKB() const;
    bool IsFormatted() const { return m_current.type == 2; }
    bool HasMedium() const { return m_current.type != 3; }
    const Descriptor& GetCurrent() const { return m_current; }
    const std::vector<Descriptor>& GetFormattable() const { return m_formattable; }

    void Decode(const std::uint8_t* a_p, std::size_t a_len);

private:
    Descriptor m_current{0, 0, 0};
    std::vector<Descriptor> m_formattable;
};

// One element of READ ELEMENT STATUS.
struct data_Element
{
    int type = 0;
    std::uint16_t address = 0;
    bool full = false;
    bool except = false;
    bool sourceValid = false;
    std::uint16_t source = 0;
    std::string volumeTag;
};

// One attribute of READ ATTRIBUTE (medium auxiliary memory).
struct data_Attribute
{
    std::uint16_t id = 0;
    bool readOnly = false;
    std::uint8_t format = 0; // 0 binary, 1 ASCII, 2 text
    std::vector<std::uint8_t> value;

    std::uint64_t GetNumber() const; // binary attributes up to 8 bytes
    std::string GetText() const;     // ASCII/text attributes, trimmed
};
