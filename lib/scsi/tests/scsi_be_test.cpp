/*
 * Checks the byte-order helpers, the bounds-checked view of a reply, the trimming of device text
 * and the device type names. Encoders are first compared with literal bytes, then decoders with
 * the encoders, so an error made alike in both still fails the first test. No device or transport
 * is needed.
 */
#include "scsi_be.h"
#include "scsi_types.h"

#include "zyn_exception.h"

#include <gtest/gtest.h>

#include <vector>

TEST(ScsiBE, EncodersWriteMostSignificantByteFirst)
{
    std::uint8_t b[8] = {};
    scsi_PutBE16(b, 0x1234);
    EXPECT_EQ(b[0], 0x12);
    EXPECT_EQ(b[1], 0x34);
    scsi_PutBE24(b, 0xABCDEF);
    EXPECT_EQ(b[0], 0xAB);
    EXPECT_EQ(b[1], 0xCD);
    EXPECT_EQ(b[2], 0xEF);
    scsi_PutBE32(b, 0x01020304);
    EXPECT_EQ(std::vector<std::uint8_t>(b, b + 4), (std::vector<std::uint8_t>{1, 2, 3, 4}));
    scsi_PutBE64(b, 0x0102030405060708ull);
    EXPECT_EQ(std::vector<std::uint8_t>(b, b + 8),
              (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(ScsiBE, DecodersInvertEncoders)
{
    std::uint8_t b[8];
    scsi_PutBE16(b, 0xFEDC);
    EXPECT_EQ(scsi_GetBE16(b), 0xFEDC);
    scsi_PutBE24(b, 0x800001);
    // The top bit is set, so a decoder that extends the sign would fail.
    EXPECT_EQ(scsi_GetBE24(b), 0x800001u);
    scsi_PutBE32(b, 0xDEADBEEF);
    EXPECT_EQ(scsi_GetBE32(b), 0xDEADBEEFu);
    scsi_PutBE64(b, 0xFFEEDDCCBBAA9988ull);
    EXPECT_EQ(scsi_GetBE64(b), 0xFFEEDDCCBBAA9988ull);
}

TEST(ScsiBE, ByteViewRefusesReadsPastTheEnd)
{
    const std::uint8_t b[5] = {1, 2, 3, 4, 5};
    scsi_ByteView v(b, sizeof(b), "test reply");
    // Offset 1 is the last that fits: bytes 1 to 4 of five. Offset 2 would need byte 5.
    EXPECT_EQ(v.BE32(1), 0x02030405u);
    EXPECT_THROW(v.BE32(2), zyn_Error);
    EXPECT_THROW(v.U8(5), zyn_Error);
    EXPECT_THROW(v.Sub(4, 2), zyn_Error);
    // SIZE_MAX + 2 wraps to 1, which a check that adds offset and length would accept.
    EXPECT_THROW(v.Need(SIZE_MAX, 2), zyn_Error);
    // EXPECT_THROW does not look into the exception, so the code and the view's name in the text
    // are checked by hand.
    try
    {
        v.BE16(4);
        FAIL();
    }
    catch (const zyn_Error& e)
    {
        EXPECT_EQ(e.GetError(), ie_SCSI_HOST);
        EXPECT_NE(e.GetDetailed().find("test reply"), std::string::npos);
    }
}

TEST(ScsiBE, TextTrimsBlanksAndStopsAtNul)
{
    // The blanks in front of the NUL go too, and what follows it is ignored.
    const std::uint8_t b[] = {'I', 'E', 'T', ' ', ' ', 0, 'X', 'Y'};
    EXPECT_EQ(scsi_TrimText(b, sizeof(b)), "IET");
    // A control character comes out as a question mark.
    const std::uint8_t c[] = {'A', 0x01, 'B', ' '};
    EXPECT_EQ(scsi_TrimText(c, sizeof(c)), "A?B");
}

TEST(ScsiBE, DeviceTypeTexts)
{
    EXPECT_EQ(scsi_GetDeviceTypeText(dt_DISK), "Direct-access");
    EXPECT_EQ(scsi_GetDeviceTypeText(dt_TAPE), "Sequential-access");
    EXPECT_EQ(scsi_GetDeviceTypeText(dt_ROM), "CD/DVD/BD");
    EXPECT_EQ(scsi_GetDeviceTypeText(dt_MOD), "Optical memory");
    EXPECT_EQ(scsi_GetDeviceTypeText(dt_MEDIUM_CHANGER), "Medium changer");
    EXPECT_EQ(scsi_GetDeviceTypeText(dt_NO_LUN), "No LUN");
    EXPECT_EQ(scsi_GetDeviceTypeText(0x1B), "Unknown device type");
}
