/*
 * Pins down fixed layouts, names and text formats: record offsets at compile time, then bin
 * conversions, status parsing, request bodies, the HTTP header and the drive table. The cache
 * tests need no server: StatusDoc builds a status document, Ok wraps it in a 200 Response, and
 * StatusCache::Cache picks the parsing from the request path it is given. Several of them feed one
 * cache repeatedly, so the order of replies matters, because what an earlier reply stored is what
 * a later one must replace or leave alone.
 */
#include "DiduEnum.h"
#include "DiduHttp.h"
#include "DiduServiceFacade.h"
#include "DiduServiceProxy.h"
#include "DiduStatusCache.h"
#include "LibCtrlRecords.h"

#include <cstddef>
#include <cstring>
#include <gtest/gtest.h>

using namespace Didu;

// A changed field or packing stops the build here. The offsets also bound the fields:
// volumeSerialNo has the 32 bytes from 2 to 34, and cartridgeBarcode at most the 26 from 162 to
// 188.
static_assert(sizeof(tagLibCtrlSlotInfo) == 196, "slot record layout");
static_assert(offsetof(tagLibCtrlSlotInfo, volumeSerialNo) == 2, "slot record layout");
static_assert(offsetof(tagLibCtrlSlotInfo, reserve) == 34, "slot record layout");
static_assert(offsetof(tagLibCtrlSlotInfo, cartridgeBarcode) == 162, "slot record layout");
static_assert(offsetof(tagLibCtrlSlotInfo, cartridgeType) == 188, "slot record layout");
static_assert(offsetof(tagLibCtrlSlotInfo, slotStatus) == 192, "slot record layout");
// The drive's serial number starts at 196, the size of one slot record, so exactly that much room
// lies in front of it.
static_assert(offsetof(tagLibCtrlDriveSlotInfo, driveSerialNo) == 196, "drive slot record layout");
static_assert(sizeof(tagLibCtrlSlotConfiguration) == 16, "slot configuration layout");
static_assert(offsetof(tagLibCtrlSlotConfiguration, driveSlotCounts) == 14,
              "slot configuration layout");
static_assert(sizeof(tagLibCtrlLibraryInfo) == 128 &&
                  offsetof(tagLibCtrlLibraryInfo, sdkVersionNo) == 64,
              "library information layout");
// With 10 bytes in all and the name at 2, deviceName has at most 8 bytes.
static_assert(sizeof(tagLibCtrlDevInfo) == 10 && offsetof(tagLibCtrlDevInfo, deviceName) == 2,
              "device layout");
static_assert(std::is_same<LibCtrlSlotInfo, tagLibCtrlSlotInfo>::value, "second name");
static_assert(BinIndex::_MAX_ == 165 && BinIndex::E01 == 84 && BinIndex::J11 == 164, "bin values");

TEST(Bins, Names)
{
    // The values sit on the edges of the runs: IE covers 20 to 29, A covers 30 to 45 and B covers
    // 46 to 56, so A has 16 names and B has 11. Inserting an enumerator shifts the later ones and
    // fails here. _MAX_ prints its own name, while 166 and -1 fall back to _INVALID_.
    struct Case
    {
        int value;
        const char* name;
    } cases[] = {{0, "_INVALID_"}, {1, "CARRIER"}, {2, "DRIVE1"},      {19, "DRIVE18"},
                 {20, "IE01"},     {29, "IE10"},   {30, "A01"},        {45, "A16"},
                 {46, "B01"},      {56, "B11"},    {57, "C01"},        {84, "E01"},
                 {164, "J11"},     {165, "_MAX_"}, {166, "_INVALID_"}, {-1, "_INVALID_"}};
    for (const Case& c : cases)
        EXPECT_EQ(BinIndex::ToString(static_cast<BinIndex::Enum>(c.value)), c.name) << c.value;
    EXPECT_EQ(BinLampStatus::ToString(static_cast<BinLampStatus::Enum>(4)), "_MAX_");
    EXPECT_EQ(TrayLockStatus::ToString(static_cast<TrayLockStatus::Enum>(5)), "_INVALID_");
    EXPECT_EQ(DiduCommands::ToString(static_cast<DiduCommands::Enum>(7)), "_INVALID_");
    EXPECT_EQ(DiduCommands::ToString(DiduCommands::REBOOT), "REBOOT");
}

TEST(Bins, SlotConversions)
{
    using B = BinIndex;
    // Slot numbers come in separate ranges: 1 is the carrier, 1001 and 1002 the drives, 401 to 410
    // the station and 3001 to 3010 the storage. Ten positions are folded into two rows of five, so
    // 3005 is A05 and 3006, at offset 5, is B01.
    struct Case
    {
        std::uint16_t slot;
        // The carrier, station and storage columns accept just their own range. The last two map a
        // station slot to the storage bin at the same position, so 406 gives B01 just as 3006
        // does; movable also takes the carrier and the drives.
        B::Enum bin, carrier, station, storage, stationOrStorage, movable;
    } cases[] = {
        {1, B::CARRIER, B::CARRIER, B::_INVALID_, B::_INVALID_, B::_INVALID_, B::CARRIER},
        {1001, B::DRIVE1, B::_INVALID_, B::_INVALID_, B::_INVALID_, B::_INVALID_, B::DRIVE1},
        {1002, B::DRIVE2, B::_INVALID_, B::_INVALID_, B::_INVALID_, B::_INVALID_, B::DRIVE2},
        {401, B::IE01, B::_INVALID_, B::IE01, B::_INVALID_, B::A01, B::A01},
        {405, B::IE05, B::_INVALID_, B::IE05, B::_INVALID_, B::A05, B::A05},
        {406, B::IE06, B::_INVALID_, B::IE06, B::_INVALID_, B::B01, B::B01},
        {410, B::IE10, B::_INVALID_, B::IE10, B::_INVALID_, B::B05, B::B05},
        {3001, B::A01, B::_INVALID_, B::_INVALID_, B::A01, B::A01, B::A01},
        {3005, B::A05, B::_INVALID_, B::_INVALID_, B::A05, B::A05, B::A05},
        {3006, B::B01, B::_INVALID_, B::_INVALID_, B::B01, B::B01, B::B01},
        {3010, B::B05, B::_INVALID_, B::_INVALID_, B::B05, B::B05, B::B05},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(B::ToBinIndex(c.slot), c.bin) << c.slot;
        EXPECT_EQ(B::ToCarrierSlotIndex(c.slot), c.carrier) << c.slot;
        EXPECT_EQ(B::ToIEStationSlotIndex(c.slot), c.station) << c.slot;
        EXPECT_EQ(B::ToStorageSlotIndex(c.slot), c.storage) << c.slot;
        EXPECT_EQ(B::ToIEStationOrStorageSlotIndex(c.slot), c.stationOrStorage) << c.slot;
        EXPECT_EQ(B::ToMovableSlotIndex(c.slot), c.movable) << c.slot;
    }
    // These are the neighbours of the four ranges, such as 400 and 411 around the station, so an
    // off-by-one bound shows up.
    for (std::uint16_t bad : {0, 2, 400, 411, 1000, 1003, 3000, 3011})
    {
        EXPECT_EQ(B::ToBinIndex(bad), B::_INVALID_) << bad;
        EXPECT_EQ(B::ToMovableSlotIndex(bad), B::_INVALID_) << bad;
    }
}

TEST(Bins, LampFromStatusWord)
{
    // The top four bits choose the lamp and the lower 28 do not matter: 0x20000081 shifted right
    // by 28 is 2, which is BLINKING, whatever the 0x81 says. The values 3 and 15 have no lamp.
    struct Case
    {
        std::uint32_t word;
        BinLampStatus::Enum lamp;
    } cases[] = {{0x0FFFFFFF, BinLampStatus::OFF},       {0x10000000, BinLampStatus::LIGHTING},
                 {0x1FFFFFFF, BinLampStatus::LIGHTING},  {0x20000081, BinLampStatus::BLINKING},
                 {0x30000000, BinLampStatus::_INVALID_}, {0xF0000000, BinLampStatus::_INVALID_}};
    for (const Case& c : cases)
        EXPECT_EQ(BinLampStatus::ToBinLampStatus(c.word), c.lamp) << std::hex << c.word;
}

TEST(Cache, SplitAndBase64)
{
    std::vector<std::string> parts;
    // A separator at the end yields a last empty part, so callers must expect one more element
    // than there are terminated lines.
    EXPECT_EQ(string_split(parts, "a\r\nb\r\n", "\r\n"), (std::vector<std::string>{"a", "b", ""}));
    parts.clear();
    // Empty text gives one empty part, not an empty list.
    EXPECT_EQ(string_split(parts, "", "\r\n"), (std::vector<std::string>{""}));
    struct Case
    {
        // Input must come in whole groups of four: AQIDB leaves one character over and fails.
        // Padding is accepted in the third or fourth place, not the first, and it ends the
        // reading, so AQ=D yields the single byte 1 and the D is not looked at.
        const char* text;
        bool ok;
        std::vector<unsigned char> bytes;
    } cases[] = {
        {"", true, {}},         {"AQID", true, {1, 2, 3}}, {"AQ==", true, {1}},
        {"AQI=", true, {1, 2}}, {"AQ==AQID", true, {1}}, // nothing after a padded group is read
        {"AQIDB", false, {}},   {"=AAA", false, {}},       {"A*ID", false, {}},
        {"AQ=D", true, {1}}};
    for (const Case& c : cases)
    {
        // The two nines show both rules for the output: success replaces the old content instead
        // of appending to it, and failure leaves it untouched.
        std::vector<unsigned char> out{9, 9};
        EXPECT_EQ(decode_base64(c.text, out), c.ok) << c.text;
        EXPECT_EQ(out, c.ok ? c.bytes : std::vector<unsigned char>({9, 9})) << c.text;
    }
}

namespace
{
// Builds a whole status reply in which the first four bins differ: a01 is none, a02 existing, a03
// error, and a04 takes its state from a_bina04 and its payload from a_info04. The remaining six
// are none with an empty payload. a_s1Extra is placed inside the status1 tag, so it has to begin
// with a space.
std::string StatusDoc(const std::string& a_s1Extra, bool a_status3 = true,
                      const std::string& a_bina04 = "001 X", const std::string& a_info04 = "AQID",
                      const std::string& a_preparation = "completed")
{
    std::string s1 =
        "<status1 bintray=\"close\" bin_lock=\"on\" errorwarning=\"none\" carrier=\"empty\"" +
        a_s1Extra;
    const char* states[] = {"none", "existing", "error"};
    // Both tags stay open while the loop appends one attribute per bin; the return statement
    // closes them.
    std::string s2 = "<status2", s4 = "<status4";
    const char* bins[] = {"a01", "a02", "a03", "a04", "a05", "b01", "b02", "b03", "b04", "b05"};
    for (int i = 0; i < 10; ++i)
    {
        std::string b = std::string("bin") + bins[i];
        s1 += " " + b + "=\"" + (i < 3 ? states[i] : i == 3 ? a_bina04 : "none") + "\"";
        s2 += " " + b + "_lamp=\"" + (i == 0 ? "blinking" : "off") + "\"";
        s4 += " " + b + "_info=\"" + (i == 3 ? a_info04 : "") + "\"";
    }
    s1 += " preparation=\"" + a_preparation + "\" />";
    // Dropping status3 leaves the XML well formed, so a test can tell a missing element from a
    // syntax error.
    return "<?xml version=\"1.0\"?>\r\n<getlist>\n <jstatus>\n  " + s1 + "\n  " + s2 + " />\n" +
           (a_status3 ? "  <status3 package_ver=\"9.8\" />\n" : "") + "  " + s4 +
           " />\n </jstatus>\n</getlist>\n";
}

Response Ok(const std::string& a_body)
{
    // A fresh Response is needed because SetBody appends; reusing one would join two documents.
    Response r;
    r.SetStatusCode(200);
    r.SetBody(a_body);
    return r;
}
} // namespace

TEST(Cache, StatusReply)
{
    StatusCache c;
    c.Cache(ServiceProxy::HTTP_PATH_GET_STATUS, Ok(StatusDoc("")));
    EXPECT_TRUE(c.IsLastOperationSucceed());
    EXPECT_EQ(c.GetLibraryVersionNo(), "9.8");
    EXPECT_TRUE(c.m_isLibraryReady);
    EXPECT_FALSE(c.IsLibraryConflict());
    EXPECT_TRUE(c.m_isIEStaionLocked);
    // One attribute feeds two bins: bina01 sets both A01 and IE01, which is why the loops here
    // check pairs.
    for (BinIndex::Enum b : {BinIndex::A01, BinIndex::IE01})
        EXPECT_FALSE(c.GetSlotInfo(b).isFilled);
    // Both existing and error mean that the slot is occupied, but neither word is taken as an
    // identifier, so id stays empty and isCMValid false.
    for (BinIndex::Enum b : {BinIndex::A02, BinIndex::IE02, BinIndex::A03, BinIndex::IE03})
    {
        EXPECT_TRUE(c.GetSlotInfo(b).isFilled);
        EXPECT_FALSE(c.GetSlotInfo(b).isCMValid);
        EXPECT_EQ(c.GetSlotInfo(b).id, "");
    }
    for (BinIndex::Enum b : {BinIndex::A04, BinIndex::IE04})
    {
        const SlotInfo& s = c.GetSlotInfo(b);
        EXPECT_EQ(s.id, "001 X");
        EXPECT_TRUE(s.isCMValid);
        // Three bytes land at positions 3, 2 and 1.
        EXPECT_EQ(s.volumeInfo[3], 1);
        // Bytes are reversed within each group of four: byte i goes to position 4 * (i / 4) + 3 -
        // i % 4. Byte 1, the value 2, therefore lands at 2, and position 0 keeps its zero because
        // there is no fourth byte.
        EXPECT_EQ(s.volumeInfo[2], 2);
        EXPECT_EQ(s.volumeInfo[1], 3);
        EXPECT_EQ(s.volumeInfo[0], 0);
    }
    EXPECT_EQ(c.GetSlotInfo(BinIndex::A01).lightType, "blinking");
    // The arguments are a first slot and a count. A01 is empty, so 3001 is returned at once.
    EXPECT_EQ(c.GetEmptySlotFirstOrDefault(3001, 10), 3001);
    // Three slots from 3002 are 3002 to 3004, all filled, so the answer is 0; a fourth reaches the
    // empty 3005.
    EXPECT_EQ(c.GetEmptySlotFirstOrDefault(3002, 3), 0);
    EXPECT_EQ(c.GetEmptySlotFirstOrDefault(3002, 4), 3005);
    EXPECT_EQ(c.GetEmptySlotFirstOrDefault(3001, 0), 0);
}

// A later payload never keeps bytes of an earlier cartridge.
TEST(Cache, PayloadStartsFromZeros)
{
    StatusCache c;
    // This payload decodes to the bytes 1 to 6. The fifth and sixth fall into the second group of
    // four, at positions 7 and 6.
    c.Cache(ServiceProxy::HTTP_PATH_GET_STATUS, Ok(StatusDoc("", true, "001 X", "AQIDBAUG")));
    EXPECT_EQ(c.GetSlotInfo(BinIndex::A04).volumeInfo[4 + 3 - 1], 6);
    c.Cache(ServiceProxy::HTTP_PATH_GET_STATUS, Ok(StatusDoc("", true, "001 Y", "BwgJ")));
    const SlotInfo& s = c.GetSlotInfo(BinIndex::A04);
    EXPECT_EQ(s.volumeInfo[3], 7);
    // The three-byte payload fills the first group only, so a 6 or 5 left here would come from the
    // previous cartridge.
    EXPECT_EQ(s.volumeInfo[6], 0);
    EXPECT_EQ(s.volumeInfo[7], 0);
    // A payload that does not decode: all zero, still identified.
    c.Cache(ServiceProxy::HTTP_PATH_GET_STATUS, Ok(StatusDoc("", true, "001 Z", "A")));
    EXPECT_TRUE(c.GetSlotInfo(BinIndex::A04).isCMValid);
    for (unsigned char b : c.GetSlotInfo(BinIndex::A04).volumeInfo)
        ASSERT_EQ(b, 0);
}

TEST(Cache, FailedRepliesChangeOnlyTheCode)
{
    StatusCache c;
    c.Cache(ServiceProxy::HTTP_PATH_GET_STATUS, Ok(StatusDoc("", true, "001 X", "", "conflict")));
    EXPECT_TRUE(c.IsLibraryConflict());
    EXPECT_FALSE(c.m_isLibraryReady);
    // Without status3 nothing is stored; an unparsable reply raises to the proxy.
    EXPECT_ANY_THROW(
        c.Cache(ServiceProxy::HTTP_PATH_GET_STATUS, Ok(StatusDoc("", false, "001 Q"))));
    // The refused document named 001 Q in this bin. Still finding 001 X means that nothing is
    // stored before the whole reply has been accepted.
    EXPECT_EQ(c.GetSlotInfo(BinIndex::A04).id, "001 X");
    std::string noLock = StatusDoc("");
    // The text removed, with its leading space, is 14 characters long. A missing bin_lock raises
    // just as a missing status3 does.
    noLock.replace(noLock.find(" bin_lock=\"on\""), 14, "");
    EXPECT_ANY_THROW(c.Cache(ServiceProxy::HTTP_PATH_GET_STATUS, Ok(noLock)));
    // The code reflects the HTTP status and not the parsing: it reads 200 even though the body was
    // refused.
    EXPECT_EQ(c.GetErrorCode(), 200u);
    EXPECT_TRUE(c.IsLibraryConflict());
    Response r500;
    r500.SetStatusCode(500);
    // A failed request replaces the code but leaves the earlier conflict state in place, so old
    // slot data can stand beside a new error code.
    c.Cache(ServiceProxy::HTTP_PATH_GET_STATUS, r500);
    EXPECT_EQ(c.GetErrorCode(), 500u);
    EXPECT_TRUE(c.IsLibraryConflict());
    // A Response whose status was never set counts as a success, and its empty body does not
    // raise.
    c.Cache(ServiceProxy::HTTP_PATH_GET_STATUS, Response());
    EXPECT_TRUE(c.IsHttpRequestSucceed());
    // One with status3 but no version.
    std::string noVersion = StatusDoc("");
    // The 18 characters are the attribute with its leading space. Unlike bin_lock, the version may
    // be absent and then reads as empty.
    noVersion.replace(noVersion.find(" package_ver=\"9.8\""), 18, "");
    c.Cache(ServiceProxy::HTTP_PATH_GET_STATUS, Ok(noVersion));
    EXPECT_EQ(c.GetLibraryVersionNo(), "");
}

TEST(Cache, LampAndLockReplies)
{
    StatusCache c;
    c.Cache(ServiceProxy::HTTP_PATH_POST_STATUS_BIN_LAMP,
            Ok("<?xml version=\"1.0\"?>\n<entry><entries><entryset lighting_status=\"blinking\" "
               "bin_id=\"A01\" />"
               "<entryset lighting_status=\"lighting\" bin_id=\"drive1\" /><entryset "
               "lighting_status=\"off\" "
               "bin_id=\"carrier\" /><entryset lighting_status=\"lighting\" bin_id=\"B01\" "
               "/></entries></entry>"));
    // Entries are applied in document order until one names an unknown bin. A01 and drive1 come
    // before carrier and are stored; B01 comes after it and is not.
    EXPECT_EQ(c.GetSlotInfo(BinIndex::A01).lightType, "blinking");
    // A lamp reply touches just the bin it names, whereas a status reply writes the station bin as
    // well.
    EXPECT_EQ(c.GetSlotInfo(BinIndex::IE01).lightType, "");
    EXPECT_EQ(c.GetSlotInfo(BinIndex::DRIVE1).lightType, "lighting");
    EXPECT_EQ(c.GetSlotInfo(BinIndex::B01).lightType, ""); // after the unknown "carrier"
    c.Cache(ServiceProxy::HTTP_PATH_POST_STATUS_BIN_LAMP,
            Ok("<entry><entries><entryset lighting_status=\"dim\" bin_id=\"A01\" "
               "/></entries></entry>"));
    // The word dim is no known lamp state, so the earlier value stays.
    EXPECT_EQ(c.GetSlotInfo(BinIndex::A01).lightType, "blinking");

    // The first entryset decides, and its value is compared without regard to case. A missing
    // attribute or a missing entryset reads as unlocked, so the flag ends up false and not at its
    // former value.
    struct Case
    {
        const char* doc;
        bool locked;
    } cases[] = {{"<entry><entries><entryset lock_status=\"lock\" /></entries></entry>", true},
                 {"<entry><entries><entryset lock_status=\"LOCK\" /></entries></entry>", true},
                 {"<entry><entries><entryset lock_status=\"unlock\" /></entries></entry>", false},
                 {"<entry><entries><entryset /></entries></entry>", false},
                 {"<entry><entries /></entry>", false},
                 {"<entry><entries><entryset lock_status=\"lock\" /><entryset "
                  "lock_status=\"unlock\" /></entries>"
                  "</entry>",
                  true}};
    for (const Case& k : cases)
    {
        c.Cache(ServiceProxy::HTTP_PATH_POST_STATUS_BIN_TRAY_LOCK, Ok(k.doc));
        EXPECT_EQ(c.m_isIEStaionLocked, k.locked) << k.doc;
    }
    // The move reply is not parsed.
    c.Cache(ServiceProxy::HTTP_PATH_POST_MOVE_CARTRIDGE, Ok("not xml"));
    EXPECT_TRUE(c.IsLastOperationSucceed());
}

TEST(Proxy, BodiesByteForByte)
{
    EXPECT_EQ(ServiceProxy::ShutdownBody(DiduCommands::REBOOT),
              "<?xml version=\"1.0\"?><operation><sr command=\"reboot\" /></operation>");
    // 67 counts the body without a terminating zero.
    EXPECT_EQ(ServiceProxy::ShutdownBody(DiduCommands::REBOOT).size(), 67u);
    // A number without a command still yields a well-formed body, with the fallback name in lower
    // case like the real commands.
    EXPECT_EQ(ServiceProxy::ShutdownBody(static_cast<DiduCommands::Enum>(9)),
              "<?xml version=\"1.0\"?><operation><sr command=\"_invalid_\" /></operation>");
    // The carrier and the drives are written in lower case, while station and storage bins keep
    // their capitals.
    EXPECT_EQ(ServiceProxy::MoveBody(BinIndex::CARRIER, BinIndex::IE01),
              "<?xml version=\"1.0\"?><operation><op from=\"carrier\" to=\"IE01\" /></operation>");
    EXPECT_EQ(ServiceProxy::MoveBody(BinIndex::B05, BinIndex::DRIVE2),
              "<?xml version=\"1.0\"?><operation><op from=\"B05\" to=\"drive2\" /></operation>");
    // The two lists are paired by index. The request attribute is lighting, whereas the reply
    // parsed above uses lighting_status.
    EXPECT_EQ(
        ServiceProxy::BinLampBody({BinIndex::A01, BinIndex::B02},
                                  {BinLampStatus::LIGHTING, BinLampStatus::OFF}),
        "<?xml version=\"1.0\"?><entry><entries><entryset lighting=\"lighting\" bin_id=\"A01\" />"
        "<entryset lighting=\"off\" bin_id=\"B02\" /></entries></entry>");
    EXPECT_EQ(ServiceProxy::BinLampBody({}, {}),
              "<?xml version=\"1.0\"?><entry><entries></entries></entry>");
    EXPECT_EQ(
        ServiceProxy::TrayLockBody(TrayLockStatus::UNLOCK),
        "<?xml version=\"1.0\"?><entry><entries><entryset lock=\"unlock\" /></entries></entry>");
}

TEST(Http, HeaderBlock)
{
    // A name without a port gets 80, and one with a colon is split there. The caller owns the
    // returned client and deletes it.
    HttpClient* client = HttpClient::CreateInstance(nullptr, "lib1");
    EXPECT_EQ(client->CreateHttpHeader("GET", "/webapi/jstatus.php", 0),
              "GET http://lib1:80/webapi/jstatus.php HTTP/1.1\r\nHost: lib1:80\r\nAccept: */*\r\n"
              "Content-Type: application/xml; charset=utf-8\r\nContent-Length: 0\r\nConnection: "
              "close\r\n\r\n");
    delete client;
    client = HttpClient::CreateInstance(nullptr, "127.0.0.1:8080");
    EXPECT_EQ(client->Server(), "127.0.0.1");
    EXPECT_EQ(client->Port(), "8080");
    delete client;
    Response a;
    a.SetBody("x");
    // SetBody adds to what is there, so a body can arrive in pieces, and a copy carries the joined
    // text.
    a.SetBody("y");
    Response b = a;
    EXPECT_EQ(b.GetBody(), "xy");
}

TEST(Mapping, PrintTable)
{
    L10DriveMappingCache c;
    std::string pad15 = std::string(15, ' '), pad25 = std::string(25, ' ');
    // The columns are 15, 25 and 50 characters wide: N/A is followed by 22 blanks in the second
    // and 47 in the third. The last column is padded too, so each row ends in blanks.
    EXPECT_EQ(c.Print(), "Drive          Device Name              Serial Number" +
                             std::string(37, ' ') + "\n1001           N/A" + std::string(22, ' ') +
                             "N/A" + std::string(47, ' ') + "\n1002           N/A" +
                             std::string(22, ' ') + "N/A" + std::string(47, ' ') +
                             "\nDefault Drive Location (in case of only 1 drive): 1001\n");
    // Index 0 belongs to drive 1001 and index 1 to 1002. The name is stored without /dev/, which
    // Print puts in front; the padding counts the prefix, so /dev/sdb is followed by 17 blanks.
    c.devName[0] = "sdb";
    c.devSerialNumber[1] = "S1";
    c.defaultDrive = 1002;
    std::string p = c.Print();
    EXPECT_NE(p.find("1001           /dev/sdb                 N/A"), std::string::npos);
    EXPECT_NE(p.find("1002           N/A                      S1"), std::string::npos);
    EXPECT_NE(p.find("(in case of only 1 drive): 1002\n"), std::string::npos);
}
