/*
 * Checks how the SCSI command objects turn raw reply bytes into values, with no device involved: a
 * test builds a reply by hand, Feed puts it into the command's buffer and completes the command,
 * and the getters are compared with the bytes. Mode and log commands decode into a separate
 * data_Mode or data_Log that the test passes in and queries afterwards. Malformed replies are
 * refused at two points: some make Feed itself throw, while others are accepted and only the
 * getter that needs the absent bytes throws. The sense tests work on the sense records directly
 * and also pin their byte offsets, because raw device bytes are read through those structures.
 */
#include "scsi_cdb.h"
#include "scsi_data.h"

#include "zyn_exception.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <vector>

namespace
{

using Bytes = std::vector<std::uint8_t>;

// Runs a command's reply decoder on a_reply as if the device had sent it.
template <class T> void Feed(T& a_cmd, const Bytes& a_reply)
{
    // The reply must fit the buffer the command allocated, or the copy below would overrun it. A
    // failed ASSERT returns from Feed only, so the calling test carries on with an undecoded
    // command.
    ASSERT_GE(a_cmd.GetDataLength(), a_reply.size());
    // An empty vector may return a null data(), which memcpy must not be given even for zero
    // bytes.
    if (!a_reply.empty())
        std::memcpy(a_cmd.GetData(), a_reply.data(), a_reply.size());
    // Done gets the number of bytes received, not the buffer size. That is how the tests below
    // imitate a device that sends less than was asked for.
    a_cmd.Done(std::uint32_t(a_reply.size()));
}

// Builds a 36-byte standard INQUIRY reply. The strings are copied without their terminator over a
// buffer of spaces, so the rest of each field stays space-padded as on the wire. Lengths are not
// checked: a vendor over 8, a product over 16 or a revision over 4 characters runs into the next
// field or past the end.
Bytes StandardInquiry(std::uint8_t a_type, const char* a_vendor, const char* a_product,
                      const char* a_rev)
{
    Bytes b(36, ' ');
    b[0] = a_type;
    b[1] = 0x80;
    b[2] = 5;
    b[3] = 2;
    // The additional length counts the bytes after byte 4: 36 - 5 = 31.
    b[4] = 31;
    b[5] = b[6] = b[7] = 0;
    std::memcpy(&b[8], a_vendor, std::strlen(a_vendor));
    std::memcpy(&b[16], a_product, std::strlen(a_product));
    std::memcpy(&b[32], a_rev, std::strlen(a_rev));
    return b;
}

} // namespace

TEST(ScsiData, StandardInquiry)
{
    cdb_Inquiry inq;
    Feed(inq, StandardInquiry(0x01, "IET", "VIRTUAL-TAPE", "0001"));
    EXPECT_EQ(inq.GetInquiry().GetDeviceType(), dt_TAPE);
    // "IET" fills 3 of the 8 vendor bytes; the getter has to drop the 5 padding spaces.
    EXPECT_EQ(inq.GetInquiry().GetVendorID(), "IET");
    EXPECT_EQ(inq.GetInquiry().GetProductID(), "VIRTUAL-TAPE");
    EXPECT_EQ(inq.GetInquiry().GetProductRevision(), "0001");
}

TEST(ScsiData, InquiryWithoutLogicalUnit)
{
    cdb_Inquiry inq;
    // 0x7F is peripheral qualifier 3 (top three bits) with device type 0x1F. The reply is still
    // accepted, and the missing unit shows only in the device type.
    Bytes b = StandardInquiry(0x7F, "X", "Y", "Z");
    Feed(inq, b);
    EXPECT_EQ(inq.GetInquiry().GetDeviceType(), dt_NO_LUN);
}

TEST(ScsiData, ShortStandardInquiryRefusesStrings)
{
    cdb_Inquiry inq;
    // Additional length 3 makes a consistent reply of 5 + 3 = 8 bytes. The device type sits in
    // byte 0 and can be read, but the vendor would start at byte 8, so its getter throws instead
    // of returning whatever the buffer holds.
    Feed(inq, Bytes{0x00, 0x00, 0x05, 0x02, 0x03, 0, 0, 0});
    EXPECT_EQ(inq.GetInquiry().GetDeviceType(), dt_DISK);
    EXPECT_THROW(inq.GetInquiry().GetVendorID(), zyn_Error);
}

TEST(ScsiData, VitalProductPages)
{
    cdb_Inquiry pages(inq_SUPPORTED_PAGES);
    // A vital product page has a 4-byte header with the payload length in bytes 2 and 3. The three
    // payload bytes are the page codes themselves.
    Feed(pages, Bytes{0x00, 0x00, 0x00, 0x03, 0x00, 0x80, 0xC1});
    EXPECT_EQ(pages.GetInquiry().GetSupportedPages(), (Bytes{0x00, 0x80, 0xC1}));

    cdb_Inquiry serial(inq_SERIAL);
    // The serial number is padded on both sides: the 6 payload bytes " SN1  " must come back as
    // "SN1".
    Feed(serial, Bytes{0x01, 0x80, 0x00, 0x06, ' ', 'S', 'N', '1', ' ', ' '});
    EXPECT_EQ(serial.GetInquiry().GetSerialNumber(), "SN1");

    cdb_Inquiry medid(inq_MEDID);
    // The 8 payload bytes split into 2 for medBrand and 6 for medSerNum. GetInquiryData, in
    // contrast, returns the reply with its header, so its index 4 is the first brand byte.
    Feed(medid, Bytes{0x07, 0xC1, 0x00, 0x08, 0xAB, 0xCD, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB});
    const data_InqMediumID_t id = medid.GetInquiry().GetMediumID();
    EXPECT_EQ(id.medBrand[0], 0xAB);
    EXPECT_EQ(id.medBrand[1], 0xCD);
    EXPECT_EQ(id.medSerNum[0], 0x01);
    EXPECT_EQ(id.medSerNum[5], 0xAB);
    EXPECT_EQ(medid.GetInquiry().GetInquiryData()[4], 0xAB);
}

TEST(ScsiData, VitalProductPageErrors)
{
    cdb_Inquiry wrong(inq_SERIAL);
    // The reply carries page 0x83 although the serial number page was requested, so it is refused
    // while being decoded.
    EXPECT_THROW(Feed(wrong, Bytes{0x00, 0x83, 0x00, 0x00}), zyn_Error);
    cdb_Inquiry shortPage(inq_SUPPORTED_PAGES);
    // The header announces 9 payload bytes but only 1 arrives.
    EXPECT_THROW(Feed(shortPage, Bytes{0x00, 0x00, 0x00, 0x09, 0x00}), zyn_Error);
    cdb_Inquiry shortMedID(inq_MEDID);
    // Here the length of 2 agrees with the data, so decoding succeeds. Only GetMediumID, which
    // needs 8 payload bytes, can notice the lack.
    Feed(shortMedID, Bytes{0x07, 0xC1, 0x00, 0x02, 0xAB, 0xCD});
    EXPECT_THROW(shortMedID.GetInquiry().GetMediumID(), zyn_Error);
}

// The mode data length does not count its own byte: 0x13 is 19, so the data is 20 bytes long. The
// page starts after the 4-byte header and the 8-byte block descriptor, at offset 12, and the
// density code is the first byte of that descriptor.
TEST(ScsiData, ModeSenseOfMediumTypesPage)
{
    data_Mode m(pg_MEDIUM_TYPES);
    cdb_ModeSense ms(m);
    // Header: length, medium type 4 (CWO), device-specific, block descriptor length 8.
    Feed(ms, Bytes{0x13, 0x04, 0x00, 0x08, 0x01, 0, 0, 0, 0, 0,
                   0x08, 0x00, 0x0B, 0x06, 0,    0, 0, 0, 0, 0});
    EXPECT_EQ(m.GetMediumType(), mt_CWO);
    EXPECT_EQ(m.GetDensityCode(), 1);
    EXPECT_EQ(m.GetModeLength(), 20u);
    EXPECT_EQ(m.GetPageOffset(), 12u);
}

TEST(ScsiData, ModeSenseErrors)
{
    data_Mode m(pg_UDO_CACHE);
    {
        cdb_ModeSense ms(m);
        EXPECT_THROW(Feed(ms, Bytes{0x0B, 0, 0, 0, 0x0A, 0x06, 0, 0, 0, 0, 0, 0}),
                     zyn_Error); // other page
    }
    {
        cdb_ModeSense ms(m);
        // The page starts at 4 and declares 0x12 = 18 bytes after its 2-byte header, so it would
        // need 24 bytes where 8 were sent.
        EXPECT_THROW(Feed(ms, Bytes{0x07, 0, 0, 0, 0x08, 0x12, 0, 0}),
                     zyn_Error); // page runs past the data
    }
    {
        cdb_ModeSense ms(m);
        EXPECT_THROW(Feed(ms, Bytes{0x03, 0, 0, 0x08}),
                     zyn_Error); // descriptor length past the data
    }
    // All three replies went to the same data_Mode. None of them may leave it looking usable, so
    // the getter throws as well.
    EXPECT_FALSE(m.IsValid());
    EXPECT_THROW(m.GetCaching(), zyn_Error);
    data_Mode noBD(pg_MEDIUM_TYPES);
    cdb_ModeSense ms(noBD);
    // With a block descriptor length of 0 the page follows the header directly. The density code
    // lives in the descriptor and therefore throws, while the medium type comes from the header
    // and stays available.
    Feed(ms, Bytes{0x05, 0x03, 0, 0, 0x0B, 0x00});
    EXPECT_THROW(noBD.GetDensityCode(), zyn_Error);
    EXPECT_EQ(noBD.GetMediumType(), mt_RDWR);
}

TEST(ScsiData, CachingPage)
{
    data_Mode m(pg_UDO_CACHE, df_DRV_UDO);
    cdb_ModeSense ms(m);
    // The page begins at offset 12 with 0x88, which is page code 0x08 plus the PS bit 0x80. The
    // caching flag is bit 0x04 of the page's third byte, at offset 14.
    Feed(ms, Bytes{0x17, 0x03, 0x80, 0x08, 0, 0, 0, 0, 0, 0, 0x08, 0,
                   0x88, 0x0A, 0x00, 0,    0, 0, 0, 0, 0, 0, 0,    0});
    EXPECT_FALSE(m.GetCaching());
    m.SetCaching(true);
    EXPECT_TRUE(m.GetCaching());
    EXPECT_EQ(m.GetModeStruct()[14], 0x04);
    // ResetData clears fields that are valid in a MODE SENSE reply but not meant to be sent back
    // with MODE SELECT, such as the data length and the PS bit. The page's settings have to
    // survive it.
    m.ResetData();
    EXPECT_EQ(m.GetModeStruct()[0], 0x00);
    EXPECT_EQ(m.GetModeStruct()[1], 0x00);
    EXPECT_EQ(m.GetModeStruct()[2], 0x00);  // write protection cleared
    EXPECT_EQ(m.GetModeStruct()[12], 0x08); // PS cleared
    m.SetCaching(false);
    EXPECT_EQ(m.GetModeStruct()[14], 0x00);
    EXPECT_THROW(m.SetAITMode(), zyn_Error); // wrong page
}

TEST(ScsiData, DoorClosePage)
{
    data_Mode m(pg_UDO1_VNDUNIQUE);
    cdb_ModeSense ms(m);
    // There is no block descriptor, so the page starts at 4 and its flag byte is at 6. The door
    // flag is bit 0x01 of that byte; the other bits, 0xF0 here, must stay as the drive reported
    // them in both directions.
    Feed(ms, Bytes{0x09, 0, 0, 0, 0x21, 0x04, 0xF0, 0, 0, 0});
    m.SetDoorClosed(true);
    EXPECT_EQ(m.GetModeStruct()[6], 0xF1);
    EXPECT_TRUE(m.GetDoorClosed());
    m.SetDoorClosed(false);
    EXPECT_EQ(m.GetModeStruct()[6], 0xF0);
}

TEST(ScsiData, DeviceConfigurationAndPartitionPages)
{
    data_Mode cfg(pg_DEVICE_CONFIG);
    cdb_ModeSense ms(cfg);
    Feed(ms, Bytes{0x1B, 0,    0x10, 0x08, 0x30, 0, 0, 0, 0, 0, 0, 0, 0x10, 0x0E,
                   0x00, 0x01, 0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0,    0});
    // The active partition is byte 3 of the page, at offset 12 + 3 = 15.
    EXPECT_EQ(cfg.GetCurPartNumber(), 1);
    EXPECT_EQ(cfg.GetDensityCode(), 0x30);

    data_Mode part(pg_MEDIUM_PARTITION);
    cdb_ModeSense ps(part);
    // Two partitions in MB (PSUM 2): 6000 and 6000.
    Feed(ps, Bytes{0x0F, 0, 0, 0, 0x11, 0x0A, 0x01, 0x01, 0x30, 0x03, 0x00, 0x00, 0x17, 0x70, 0x17,
                   0x70});
    // The page's 10 bytes are 6 fixed ones and two 16-bit sizes, each 0x1770 = 6000. Byte 3 counts
    // only the additional partitions, so 1 there means two in all.
    EXPECT_EQ(part.GetPartCount(), 2u);
    EXPECT_EQ(part.GetPartSize(0), 6000u);
    EXPECT_EQ(part.GetPartSize(1), 6000u);
    EXPECT_THROW(part.GetPartSize(2), zyn_Error);

    part.SetPartitions({100, 2000, 30000});
    EXPECT_EQ(part.GetPartCount(), 3u);
    EXPECT_EQ(part.GetPartSize(2), 30000u);
    const std::uint8_t* p = part.GetModeStruct() + part.GetPageOffset();
    // Setting three partitions rewrites the page length to 6 + 3 * 2 = 12 and the additional
    // partitions to 3 - 1 = 2. Byte 2 keeps the maximum the drive reported, and the sizes are
    // big-endian: 2000 is 07 D0 and 30000 is 75 30.
    EXPECT_EQ(Bytes(p, p + 14), (Bytes{0x11, 12, 0x01, 2, 0x30, 0x03, 0x00, 0x00, 0x00, 100, 0x07,
                                       0xD0, 0x75, 0x30}));
    // A size field has 16 bits, so 70000 exceeds its limit of 65535 and must be refused rather
    // than cut down. An empty list is refused too.
    EXPECT_THROW(part.SetPartitions({70000}), zyn_Error);
    EXPECT_THROW(part.SetPartitions({}), zyn_Error);

    // SetPage switches the page code in place. The code must still be 0x32 after the partitions
    // are filled in again.
    part.SetPage(pg_AIT_APPEND_PARTITION);
    part.SetPartitions({500});
    EXPECT_EQ(part.GetModeStruct()[part.GetPageOffset()], 0x32);
    EXPECT_EQ(part.GetPartCount(), 1u);
    EXPECT_EQ(part.GetPartSize(0), 500u);
}

TEST(ScsiData, PartitionSizeUnits)
{
    struct U
    {
        std::uint8_t flags;
        std::uint8_t units;
        std::uint16_t size;
        std::uint32_t mb;
    };
    // Bits 3 and 4 of the flags choose the unit: 0 bytes, 1 KB, 2 MB, 3 ten to the power of the
    // units field. The results are whole MB rounded down: 32768 bytes give 0, 32768 KB give 32,
    // and 3 * 10^9 bytes / 1048576 give 2861.
    for (const U& u :
         {U{0x00, 0, 0x8000, 0}, U{0x08, 0, 0x8000, 32}, U{0x10, 0, 5, 5}, U{0x18, 9, 3, 2861}})
    {
        data_Mode m(pg_MEDIUM_PARTITION);
        cdb_ModeSense ms(m);
        Feed(ms, Bytes{0x0D, 0, 0, 0, 0x11, 0x08, 0, 0, u.flags, 0x03, u.units, 0,
                       std::uint8_t(u.size >> 8), std::uint8_t(u.size)});
        // Without the cast the flags would be printed as a character, and a failure would not show
        // which row it belongs to.
        EXPECT_EQ(m.GetPartSize(0), u.mb) << int(u.flags);
    }
}

TEST(ScsiData, AITDeviceConfigurationPage)
{
    data_Mode m(pg_AIT_DEVICE_CONFIG);
    cdb_ModeSense ms(m);
    Feed(ms,
         Bytes{0x15, 0, 0, 0x08, 0x30, 0, 0, 0, 0, 0, 0, 0, 0x31, 0x06, 0x00, 0x00, 0xC0, 0, 0, 0});
    EXPECT_FALSE(m.GetAITMode());
    EXPECT_EQ(m.GetModeStruct()[16] & 0x80, 0x80); // cartridge memory present
    EXPECT_EQ(m.GetModeStruct()[16] & 0x40, 0x40); // WORM
    m.SetAITMode();
    // AIT mode is bit 0x80 of the page's third byte, at offset 12 + 2.
    EXPECT_EQ(m.GetModeStruct()[14], 0x80);
    EXPECT_TRUE(m.GetAITMode());
}

TEST(ScsiData, LogParameters)
{
    data_Log log(pg_TAPE_CAPACITY, 0);
    cdb_LogSense ls(log);
    // Each parameter takes 8 bytes: a 2-byte code, a control byte, a length of 4 and the value.
    // Four of them make the page length 0x20 = 32, or 36 with the page header. The remaining
    // capacity of partition p has code 1 + p and the maximum has code 3 + p, so asking for the
    // maximum of partition 2 finds no parameter.
    Feed(ls, Bytes{0x31, 0x00, 0x00, 0x20, 0x00, 0x01, 0x40, 0x04,
                   0x00, 0x00, 0x03, 0xE8,                           // remaining p0 1000
                   0x00, 0x02, 0x40, 0x04, 0x00, 0x00, 0x00, 0x64,   // remaining p1 100
                   0x00, 0x03, 0x40, 0x04, 0x00, 0x00, 0x07, 0xD0,   // maximum p0 2000
                   0x00, 0x04, 0x40, 0x04, 0x00, 0x00, 0x00, 0xC8}); // maximum p1 200
    EXPECT_EQ(log.GetRemainingPartCap(0), 1000u);
    EXPECT_EQ(log.GetRemainingPartCap(1), 100u);
    EXPECT_EQ(log.GetTotalPartCap(0), 2000u);
    EXPECT_EQ(log.GetTotalPartCap(1), 200u);
    EXPECT_THROW(log.GetTotalPartCap(2), zyn_Error);
    EXPECT_EQ(log.GetLogLength(), 36u);
}

TEST(ScsiData, LogPageErrors)
{
    data_Log log(pg_TAPE_CAPACITY, 0);
    {
        cdb_LogSense ls(log);
        EXPECT_THROW(Feed(ls, Bytes{0x30, 0, 0, 0}), zyn_Error); // other page
    }
    {
        cdb_LogSense ls(log);
        EXPECT_THROW(Feed(ls, Bytes{0x31, 0, 0, 0x10, 0, 1, 0, 4}),
                     zyn_Error); // page longer than data
    }
    {
        cdb_LogSense ls(log);
        // The page length of 6 matches the data, but the parameter inside declares 4 value bytes
        // where only 2 are left. Parameters have to be checked against the page as well as the
        // page against the reply.
        EXPECT_THROW(Feed(ls, Bytes{0x31, 0, 0, 0x06, 0, 1, 0, 4, 0, 0}),
                     zyn_Error); // parameter past page
    }
    data_Log stat(pg_BINDRIVESTAT, 0);
    cdb_LogSense ls(stat);
    // The page is consistent in itself, but its 100 bytes cannot fill the fixed-size statistics
    // record, so it is refused.
    Bytes shortStat(4 + 100, 0);
    shortStat[0] = 0x37;
    shortStat[3] = 100;
    EXPECT_THROW(Feed(ls, shortStat), zyn_Error);
}

TEST(ScsiData, CartridgeMemoryFixedArea)
{
    data_Log size(pg_MIC_FIXED, 4);
    cdb_LogSense ls(size);
    // Two parameters of 2 bytes each: code 3 holds the available size and code 4 the note size.
    Feed(ls, Bytes{0x3D, 0, 0, 0x0C, 0x00, 0x03, 0, 2, 0x10, 0x00, 0x00, 0x04, 0, 2, 0x00, 0x58});
    EXPECT_EQ(size.GetMICAvailSize(), 0x1000);
    EXPECT_EQ(size.GetMICNoteSize(), 0x58);

    data_Log serial(pg_MIC_FIXED, 6);
    cdb_LogSense ls6(serial);
    // Parameter 6 packs 10 bytes: 4 for the serial number, returned as hex digits, then 2 each for
    // manufacturer, secondary ID and checksum.
    Feed(ls6, Bytes{0x3D, 0, 0, 0x0E, 0x00, 0x06, 0, 10, 0x12, 0xAB, 0x00, 0x0F, 0x00, 0x4C, 0x00,
                    0x02, 0xBE, 0xEF});
    EXPECT_EQ(serial.GetMICSerialNumber(), "12AB000F");
    EXPECT_EQ(serial.GetMICManufacturer(), 0x4C);
    EXPECT_EQ(serial.GetMICSecondaryID(), 0x02);
    EXPECT_EQ(serial.GetMICChecksum(), 0xBEEF);
    // This object received only parameters 3 and 4, so the serial number has to throw rather than
    // read from another parameter.
    EXPECT_THROW(size.GetMICSerialNumber(), zyn_Error);
}

TEST(ScsiData, CartridgeMemoryNoteLongerThan255Bytes)
{
    data_Log note(pg_MIC_NOTE, 1);
    // The note size determines how much the command asks for: 300 bytes plus a 4-byte page header
    // and a 4-byte parameter header make 308.
    note.UpdateMICNoteSize(300);
    cdb_LogSense ls(note);
    EXPECT_EQ(ls.GetDataLength(), 308u);
    Bytes reply(308, 0x5A);
    reply[0] = 0x3E;
    reply[1] = 0;
    reply[2] = 0x01;
    reply[3] = 0x30; // 304
    reply[4] = 0;
    reply[5] = 1;
    reply[6] = 0;
    // The parameter length is a single byte and cannot express 300. The real size has to come from
    // the page length: 0x0130 = 304, less the 4-byte parameter header, is 300.
    reply[7] = 0xFF;
    Feed(ls, reply);
    EXPECT_EQ(note.GetMICNoteLength(), 300u);
    EXPECT_EQ(note.GetMICNote()[299], 0x5A);
}

TEST(ScsiData, BinaryDriveStatistics)
{
    data_Log stat(pg_BINDRIVESTAT, 0, df_DRV_UDO);
    cdb_LogSense ls(stat);
    Bytes reply(4 + sizeof(data_BinDriveStat_t), 0);
    reply[0] = 0x37;
    reply[2] = 0x01;
    reply[3] = 0x6C; // 364
    // Writes a big-endian 32-bit value at an offset counted from the start of the record, which
    // follows the 4-byte page header. Offsets above 360 would leave the reply.
    auto put = [&](std::size_t a_off, std::uint32_t a_v)
    {
        reply[4 + a_off] = std::uint8_t(a_v >> 24);
        reply[5 + a_off] = std::uint8_t(a_v >> 16);
        reply[6 + a_off] = std::uint8_t(a_v >> 8);
        reply[7 + a_off] = std::uint8_t(a_v);
    };
    put(4, 20000);
    put(16, 1234);
    put(356, 10000);
    put(360, 1);
    Feed(ls, reply);
    data_BinDriveStat_t st;
    // The record keeps the device's byte order, so readers have to convert its counters with
    // ntohl. This also applies to what GetBinDriveStat returns.
    std::memcpy(&st, stat.GetLogStruct() + 4, sizeof(st));
    EXPECT_EQ(ntohl(st.lActualSecWritten), 20000u);
    EXPECT_EQ(ntohl(st.lSecWrtRelocationAttempts), 1234u);
    EXPECT_EQ(ntohl(st.lActualSecRead), 10000u);
    EXPECT_EQ(ntohl(st.lSecReadRetried), 1u);
    EXPECT_EQ(ntohl(stat.GetBinDriveStat().lSecReadRetried), 1u);
}

TEST(ScsiData, SenseRecordLayout)
{
    EXPECT_EQ(offsetof(data_Sense_t, cdbCode), 1u);
    EXPECT_EQ(offsetof(data_Sense_t, senseKey), 2u);
    EXPECT_EQ(offsetof(data_Sense_t, asc), 12u);
    EXPECT_EQ(offsetof(data_Sense_t, ascq), 13u);
    EXPECT_EQ(offsetof(data_Sense_t, vendor), 18u);
    // The UDO offsets count from the start of the vendor bytes, not of the whole sense data: the
    // temperature at 231 is byte 18 + 231 = 249 of the reply.
    EXPECT_EQ(offsetof(data_UDO_Sense_t, originalRWBPC), 142u);
    EXPECT_EQ(offsetof(data_UDO_Sense_t, lastRWBPC), 143u);
    EXPECT_EQ(offsetof(data_UDO_Sense_t, originalWOBPC), 144u);
    EXPECT_EQ(offsetof(data_UDO_Sense_t, lastWOBPC), 145u);
    EXPECT_EQ(offsetof(data_UDO_Sense_t, temperatureDegrees), 231u);
    EXPECT_EQ(offsetof(data_BinDriveStat_t, lActualSecWritten), 4u);
    EXPECT_EQ(offsetof(data_BinDriveStat_t, lSecWrtRelocationAttempts), 16u);
    EXPECT_EQ(offsetof(data_BinDriveStat_t, lActualSecRead), 356u);
    EXPECT_EQ(offsetof(data_BinDriveStat_t, lSecReadRetried), 360u);
}

TEST(ScsiData, FixedSenseKeepsOperationCodeInByteOne)
{
    Bytes raw(96, 0);
    raw[0] = 0xF0;
    // Set must replace this byte with the operation code passed as its third argument, so 0x55 may
    // not show up in cdbCode.
    raw[1] = 0x55;
    // Filemark (0x80) and ILI (0x20) share the byte with the sense key; EOM (0x40) is left out to
    // show that the flags are told apart.
    raw[2] = 0x80 | 0x20 | 0x03;
    raw[3] = 0x00;
    raw[6] = 0x10;
    raw[7] = 88;
    raw[12] = 0x11;
    raw[13] = 0x01;
    raw[18 + 20] = 0x42;
    data_Sense_t s;
    s.Set(raw.data(), raw.size(), 0xA8);
    EXPECT_EQ(s.cdbCode, 0xA8);
    EXPECT_EQ(s.GetSenseKey(), 0x03);
    EXPECT_TRUE(s.IsFilemark());
    EXPECT_FALSE(s.IsEOM());
    EXPECT_TRUE(s.IsILI());
    EXPECT_TRUE(s.IsValidInfo());
    EXPECT_EQ(s.GetInformation(), 0x10u);
    EXPECT_EQ(s.GetASC(), 0x11);
    EXPECT_EQ(s.GetASCQ(), 0x01);
    EXPECT_EQ(s.vendor[20], 0x42);
    // The raw data ends at byte 95, while vendor[100] is byte 118. What the device did not send
    // must read as zero.
    EXPECT_EQ(s.vendor[100], 0x00);
    EXPECT_EQ(s.Describe(), "key 0x03 (MEDIUM ERROR), ASC 0x11, ASCQ 0x01, FILEMARK, ILI");
}

TEST(ScsiData, DescriptorSenseBecomesFixed)
{
    // Descriptor format: key 5, 24/00, information descriptor, stream descriptor with ILI.
    const Bytes raw = {0x72, 0x05, 0x24, 0x00, 0,    0,    0,    20,   0x00, 0x0A, 0x80, 0x00,
                       0,    0,    0,    0,    0x00, 0x00, 0x01, 0x00, 0x04, 0x02, 0x00, 0x20};
    data_Sense_t s;
    s.Set(raw.data(), raw.size(), 0x08);
    // 0x70 marks fixed format, and 0x80 is added because the information descriptor has its own
    // valid bit set. Its 8-byte value 0x100 ends up in the 4-byte information field.
    EXPECT_EQ(s.errorCode, 0xF0);
    EXPECT_EQ(s.cdbCode, 0x08);
    EXPECT_EQ(s.GetSenseKey(), 0x05);
    EXPECT_EQ(s.asc, 0x24);
    EXPECT_TRUE(s.IsILI());
    EXPECT_EQ(s.GetInformation(), 0x100u);
    // A descriptor running past the data is ignored, not read.
    const Bytes cut = {0x72, 0x03, 0x11, 0x00, 0, 0, 0, 40, 0x00, 0x0A, 0x80};
    // The same record is filled again, so the information from the first reply must not survive.
    // The descriptor claims 10 bytes and 1 is there; the key still comes from the header.
    s.Set(cut.data(), cut.size(), 0x28);
    EXPECT_EQ(s.GetSenseKey(), 0x03);
    EXPECT_FALSE(s.IsValidInfo());
}

TEST(ScsiData, UDOSensePart)
{
    data_Sense_t s;
    s.Clear();
    s.vendor[142] = 80;
    s.vendor[145] = 100;
    s.vendor[231] = 41;
    const data_UDO_Sense_t u = data_UDO_Sense_t::FromSense(s);
    EXPECT_EQ(u.originalRWBPC, 80);
    EXPECT_EQ(u.lastWOBPC, 100);
    EXPECT_EQ(u.temperatureDegrees, 41);
}

TEST(ScsiData, RequestSenseReply)
{
    cdb_RequestSense rs;
    Bytes reply(252, 0);
    reply[0] = 0x70;
    reply[2] = 0x06;
    // The additional sense length counts from byte 8: 252 - 8 = 244.
    reply[7] = 244;
    reply[12] = 0x28;
    reply[18 + 231] = 37;
    Feed(rs, reply);
    EXPECT_EQ(rs.GetSense().GetSenseKey(), 0x06);
    EXPECT_EQ(rs.GetSense().asc, 0x28);
    EXPECT_EQ(data_UDO_Sense_t::FromSense(rs.GetSense()).temperatureDegrees, 37);
    cdb_RequestSense none;
    // A REQUEST SENSE that returns no bytes is an error, not an empty sense record.
    EXPECT_THROW(Feed(none, Bytes{}), zyn_Error);
}

TEST(ScsiData, ReadCapacity)
{
    cdb_ReadCapacity rc;
    // 5,049 MB of 2,048-byte sectors: 2,585,088 sectors.
    Feed(rc, Bytes{0x00, 0x27, 0x71, 0xFF, 0x00, 0x00, 0x08, 0x00});
    EXPECT_EQ(rc.GetMaxLogBlkAddr(), 2585087u);
    EXPECT_EQ(rc.GetBlockLenght(), 2048u);
    EXPECT_EQ(rc.GetCapacity(), 5049u);
    EXPECT_EQ(rc.GetCapacityKB(), 5049u * 1024);
    cdb_ReadCapacity shortReply;
    EXPECT_THROW(Feed(shortReply, Bytes{0, 0, 0, 1, 0, 0}), zyn_Error);
    cdb_ReadCapacity zero;
    // The reply is complete but gives a block length of 0, which is refused instead of yielding a
    // capacity of 0.
    EXPECT_THROW(Feed(zero, Bytes{0, 0, 0, 1, 0, 0, 0, 0}), zyn_Error);
}

TEST(ScsiData, ReportDensity)
{
    cdb_ReportDensity rd(true);
    Bytes reply(4 + 52, 0);
    // The length leaves out its own 2 bytes but includes the 2 reserved ones: 52 + 2 = 54.
    reply[1] = 54;
    std::uint8_t* d = &reply[4];
    d[0] = 0x30;
    d[1] = 0x30;
    // 0xA0 combines the write flag 0x80 with the default flag 0x20.
    d[2] = 0xA0;
    d[5] = 0x00;
    d[6] = 0x30;
    d[7] = 0x39; // 12345 bits per mm
    d[8] = 0;
    d[9] = 80; // 8 mm
    d[10] = 0;
    d[11] = 1;
    d[12] = 0;
    d[13] = 0;
    d[14] = 0x9C;
    d[15] = 0x40; // 40000 MB
    std::memcpy(d + 16, "SONY    ", 8);
    std::memcpy(d + 24, "AIT-1   ", 8);
    std::memcpy(d + 32, "AIT-1 data          ", 20);
    Feed(rd, reply);
    ASSERT_EQ(rd.GetDensities().size(), 1u);
    const data_Density& den = rd.GetDensities()[0];
    EXPECT_EQ(den.primaryCode, 0x30);
    EXPECT_EQ(den.secondaryCode, 0x30);
    EXPECT_TRUE(den.writeOK);
    EXPECT_TRUE(den.defaultDensity);
    EXPECT_EQ(den.bitsPerMM, 12345u);
    EXPECT_EQ(den.mediaWidth, 80);
    EXPECT_EQ(den.tracks, 1);
    EXPECT_EQ(den.capacity, 40000u);
    EXPECT_EQ(den.assigningOrg, "SONY");
    EXPECT_EQ(den.name, "AIT-1");
    EXPECT_EQ(den.description, "AIT-1 data");
    cdb_ReportDensity cut(true);
    Bytes partial(4 + 30, 0);
    partial[1] = 32;
    // The length of 32 agrees with the data, but 30 bytes are no whole 52-byte descriptor, so the
    // reply is refused.
    EXPECT_THROW(Feed(cut, partial), zyn_Error);
}

TEST(ScsiData, ReadPosition)
{
    cdb_ReadPosition rp;
    Feed(rp, Bytes{0x80, 0x01, 0, 0, 0x00, 0x00, 0x01, 0x02, 0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_TRUE(rp.IsBOP());
    EXPECT_FALSE(rp.IsEOP());
    EXPECT_EQ(rp.GetPartition(), 1u);
    EXPECT_EQ(rp.GetBlockPosition(), 0x102u);
    cdb_ReadPosition unknown;
    // Flag 0x04 says that the position is unknown. The reply is valid, but the zeros in the block
    // field must not be taken for block 0, so the getter throws.
    Feed(unknown, Bytes{0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_THROW(unknown.GetBlockPosition(), zyn_Error);
    cdb_ReadPosition shortReply;
    EXPECT_THROW(Feed(shortReply, Bytes{0, 0, 0, 0, 0, 0, 0, 0}), zyn_Error);
}

TEST(ScsiData, ReadAttribute)
{
    cdb_ReadAttribute ra(0);
    // An attribute is a 2-byte identifier, a flag byte with read-only in 0x80, a 2-byte length and
    // the value. The two here take 5 + 8 and 5 + 2 bytes, which is the announced 20.
    Feed(ra, Bytes{0, 0, 0, 20,   0x00, 0x00, 0x80, 0x00, 0x08, 0,    0,   0,
                   0, 0, 0, 0x01, 0x00, 0x04, 0x01, 0x01, 0x00, 0x02, 'A', 'B'});
    ASSERT_EQ(ra.GetAttributes().size(), 2u);
    EXPECT_EQ(ra.Find(0x0000)->GetNumber(), 0x100u);
    EXPECT_TRUE(ra.Find(0x0000)->readOnly);
    EXPECT_EQ(ra.Find(0x0401)->GetText(), "AB");
    EXPECT_EQ(ra.Find(0x0402), nullptr);
    cdb_ReadAttribute cut(0);
    // The attribute declares 8 value bytes and only 2 arrive. Unlike a cut density descriptor it
    // is dropped without an exception.
    Feed(cut, Bytes{0, 0, 0, 40, 0x00, 0x00, 0x80, 0x00, 0x08, 0, 0}); // cut off: no attribute
    EXPECT_TRUE(cut.GetAttributes().empty());
}

TEST(ScsiData, ReadElementStatus)
{
    cdb_ReadElementStatus res(et_STORAGE, 0, 2);
    // An 8-byte header is followed by an 8-byte page header and two descriptors of 0x34 = 52
    // bytes. The page counts 2 * 52 = 0x68, and the outer header adds the page header to that:
    // 0x70. The element type appears only in the page header.
    Bytes reply = {0x04, 0x00, 0x00, 0x02, 0, 0x00, 0x00, 0x70,
                   0x02, 0x80, 0x00, 0x34, 0, 0x00, 0x00, 0x68};
    for (int i = 0; i < 2; ++i)
    {
        Bytes e(52, 0);
        e[0] = 0x04;
        e[1] = std::uint8_t(i);
        e[2] = i == 0 ? 0x01 : 0x00;
        if (i == 0)
        {
            // 0x80 marks the source address in bytes 10 and 11 as valid; without it the source
            // would mean nothing.
            e[9] = 0x80;
            e[11] = 0x01;
            std::memcpy(&e[12], "TAPE01L4                        ", 32);
        }
        reply.insert(reply.end(), e.begin(), e.end());
    }
    Feed(res, reply);
    ASSERT_EQ(res.GetElements().size(), 2u);
    EXPECT_EQ(res.GetElements()[0].address, 0x400);
    EXPECT_TRUE(res.GetElements()[0].full);
    EXPECT_TRUE(res.GetElements()[0].sourceValid);
    EXPECT_EQ(res.GetElements()[0].source, 1);
    EXPECT_EQ(res.GetElements()[0].volumeTag, "TAPE01L4");
    EXPECT_EQ(res.GetElements()[1].address, 0x401);
    EXPECT_FALSE(res.GetElements()[1].full);
    EXPECT_EQ(res.GetElements()[1].type, et_STORAGE);
}

TEST(ScsiData, BluRayReplies)
{
    cdb_ReadDiskInfo di;
    // 0x1E holds the disc status in its two lowest bits, here 2, and the erasable flag in 0x10.
    Feed(di, Bytes{0x00, 0x20, 0x1E, 0x01, 0x01});
    EXPECT_TRUE(di.Erasable());
    EXPECT_EQ(di.GetDiscStatus(), 2);
    cdb_ReadDiskInfo none;
    EXPECT_THROW(Feed(none, Bytes{0x00}), zyn_Error);

    cdb_ReadFormatCapacities fc;
    // The list length 16 covers the current capacity and one formattable entry of 8 bytes each.
    // The format type occupies the upper six bits of its byte, so 0xC0 gives 0x30. Blocks of 0x800
    // bytes count as 2 KB each.
    Feed(fc, Bytes{0,    0,    0,    16,   0x00, 0xB7, 0x77, 0x00, 0x02, 0x00,
                   0x08, 0x00, 0x00, 0xB7, 0x77, 0x00, 0xC0, 0x00, 0x00, 0x00});
    EXPECT_TRUE(fc.GetFormatCapacities().IsFormatted());
    EXPECT_EQ(fc.GetFormatCapacities().NumberOfBlocks(), 0xB77700u);
    EXPECT_EQ(fc.GetFormatCapacities().GetCapacityKB(), 0xB77700ull * 2);
    ASSERT_EQ(fc.GetFormatCapacities().GetFormattable().size(), 1u);
    EXPECT_EQ(fc.GetFormatCapacities().GetFormattable()[0].type, 0x30);
    cdb_ReadFormatCapacities bad;
    // All 7 announced bytes are present, but 7 is not a multiple of the 8-byte entries.
    EXPECT_THROW(Feed(bad, Bytes{0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0}), zyn_Error);
    cdb_ReadFormatCapacities cut;
    EXPECT_THROW(Feed(cut, Bytes{0, 0, 0, 16, 0, 0, 0, 0, 1, 0, 8, 0}), zyn_Error);

    cdb_ReadTrackInfo ti(4);
    Bytes t(48, 0);
    // Bit 0x01 of byte 7 declares the next writable address in bytes 12 to 15 valid; the track
    // start is in bytes 8 to 11.
    t[7] = 0x01;
    t[11] = 0x20;
    t[14] = 0x12;
    t[15] = 0x34;
    Feed(ti, t);
    EXPECT_TRUE(ti.NextWritableAddressValid());
    EXPECT_EQ(ti.NextWritableAddress(), 0x1234u);
    EXPECT_EQ(ti.GetTrackStart(), 0x20u);
    cdb_ReadTrackInfo shortTI(4);
    EXPECT_THROW(Feed(shortTI, Bytes(10, 0)), zyn_Error);
}
