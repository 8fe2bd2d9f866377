/*
 * Checks the barcode, media type and status text helpers against fixed expected results. The
 * barcode test runs five functions over one table and prints the barcode of a row that fails. The
 * second test passes literal codes straight to the helpers, unknown ones included, so a changed
 * mapping shows up as a failed line.
 */
#include <gtest/gtest.h>

#include "cmn.h"

TEST(Barcode, Grammar)
{
    struct Case
    {
        const char* barcode;
        uint32_t seq;
        const char* type;
        const char* oda;
        bool blank;
        bool blankBackup;
    };
    // The number may stand before a type suffix: ABC123L5 gives 123 and LTO5. Blank barcodes give
    // 0 although digits follow the prefix.
    const Case cases[] = {
        {"TLX000123", 123, "", "", false, false},
        {"ABC123L5", 123, "LTO5", "", false, false},
        {"UD0042U2", 42, "UDO2", "", false, false},
        {"CART0007O1", 7, "ODA1", "CART0007", false, false},
        {"BLANK0001", 0, "", "0", true, false},
        {"BLANKBCK0001", 0, "", "0", false, true},
        {"NOSEQ", 0, "", "", false, false},
        {"", 0, "", "", false, false},
        {"X99999999999", 0, "", "", false, false}, // beyond 32 bits: no sequence number
        {"ABC4294967295", 4294967295u, "", "", false, false},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(tlx_GetMediaSequenceNr(c.barcode), c.seq) << c.barcode;
        EXPECT_EQ(tlx_GetMediaType(c.barcode), c.type) << c.barcode;
        EXPECT_EQ(tlx_GetMediaBarcodeODA(c.barcode), c.oda) << c.barcode;
        EXPECT_EQ(tlx_IsBlankBarcode(c.barcode), c.blank) << c.barcode;
        EXPECT_EQ(tlx_IsBlankBackupBarcode(c.barcode), c.blankBackup) << c.barcode;
    }
}

TEST(Media, FamiliesGenerationsAndTexts)
{
    for (int t = 60; t <= 65; ++t)
        EXPECT_EQ(zyn_MediaTypeToFamily(t), 6) << t;
    // The generation numbers are not fixed here, just that 60 and 62 agree, 63 and 65 agree, and
    // the first pair ranks lower.
    EXPECT_EQ(zyn_MediaTypeToGeneration(60), zyn_MediaTypeToGeneration(62));
    EXPECT_EQ(zyn_MediaTypeToGeneration(63), zyn_MediaTypeToGeneration(65));
    EXPECT_LT(zyn_MediaTypeToGeneration(62), zyn_MediaTypeToGeneration(63));
    EXPECT_EQ(zyn_MediaTypeToFamily(90), 9);
    EXPECT_EQ(zyn_MediaTypeToFamily(1234), 0);
    EXPECT_EQ(zyn_MediaFamilyToText(6), "UDO");
    EXPECT_EQ(zyn_MediaFamilyToText(9), "ODA");
    EXPECT_EQ(zyn_MediaFamilyToText(-5), "UNKNOWN");
    EXPECT_EQ(tlx_MediaStatusToText(0x1000), "NOT_IN_POOL_LIBRARY");
    EXPECT_EQ(tlx_MediaStatusToText(0x12), "OPEN|CLOSED");
    EXPECT_EQ(tlx_MediaStatusToText(0), "NONE");
    // 0x6 sets two bits, which give the two names; 0x100 has no name and is kept as hex, not
    // dropped.
    EXPECT_EQ(tlx_DriveStatusToText(0x6 | 0x100), "ERROR|DISABLED|0x100");
}
