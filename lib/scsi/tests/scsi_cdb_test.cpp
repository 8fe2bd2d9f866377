/*
 * Checks that each command class builds the right command block, direction, data length and
 * parameter list, and that bad arguments are refused at construction or when a buffer or key is
 * set. Nothing is sent: commands are built and their bytes compared with literals. A table covers
 * the plain commands, and the tests behind it cover those with setters, parameter lists or
 * replies. Replies are played by feeding bytes to Decode, or by copying them into the command's
 * buffer and calling Done.
 */
#include "scsi_cdb.h"

#include "zyn_exception.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace
{

using Bytes = std::vector<std::uint8_t>;

// Copies exactly GetCDBLength bytes, so comparing the result also checks whether the command has
// 6, 10, 12 or 16 bytes.
Bytes CDB(const cdb_Command& a_c)
{
    return Bytes(a_c.GetCDB(), a_c.GetCDB() + a_c.GetCDBLength());
}

// One row of the table. The command is given as a factory and not as an object, so rows stay
// copyable and the command is built inside the loop, under its trace.
struct Case
{
    const char* what;
    std::function<std::unique_ptr<cdb_Command>()> make;
    Bytes cdb;
    scsi_Direction_e dir;
    // Bytes expected in the data phase, which can differ from the number in the command block
    // where that counts blocks.
    std::uint32_t dataLen;
};

// Only the address is used. The 4096 bytes match both block transfers in the table: 2 blocks of
// 2048 and 8 blocks of 512.
std::uint8_t s_buf[4096];

// Binds constructor arguments by value, so the factory stays valid after this call returns. Types
// are deduced from the arguments, which is why the table casts some of them. Commands built on a
// data object use a lambda with a reference capture instead, so they work on the test's object and
// not on a copy.
template <class T, class... A> std::function<std::unique_ptr<cdb_Command>()> Make(A... a)
{
    return [=]() { return std::unique_ptr<cdb_Command>(new T(a...)); };
}

} // namespace

TEST(ScsiCdb, CommandBlocksByteByByte)
{
    // The factories below capture these three objects by reference, so they must live until the
    // loop has ended.
    data_Mode mode8(pg_UDO_CACHE);
    // LOG SENSE puts the page control in the top two bits of byte 2: pc_CURCUMUL is 1, giving
    // 0x40, and with page 0x37 the byte is 0x77.
    data_Log log37(pg_BINDRIVESTAT, 0);
    // The second argument goes to bytes 5 and 6 of LOG SENSE, here 0x0004. The row passes no page
    // control and expects 0x7D, so the default is cumulative as well.
    data_Log log3d(pg_MIC_FIXED, 4);
    // Numbers are most significant byte first: 100000 is 0x000186A0 in ERASE(12), and SPACE by -1
    // is FF FF FF, a 24-bit two's complement. READ(12) carries the count of 2 blocks, while the
    // data length is 2 * 2048 = 4096. READ ELEMENT STATUS joins the volume tag bit 0x10 and the
    // element type 2 to 0x12. The keys of PR OUT do not show in the block, only the list length of
    // 24.
    const std::vector<Case> cases = {
        {"TEST UNIT READY", Make<cdb_TestUnitReady>(), {0x00, 0, 0, 0, 0, 0}, dir_NONE, 0},
        {"INQUIRY standard",
         Make<cdb_Inquiry>(inq_STANDARD),
         {0x12, 0, 0, 0x00, 0xFF, 0},
         dir_IN,
         255},
        {"INQUIRY VPD list",
         Make<cdb_Inquiry>(inq_SUPPORTED_PAGES),
         {0x12, 1, 0x00, 0x00, 0xFF, 0},
         dir_IN,
         255},
        {"INQUIRY serial",
         Make<cdb_Inquiry>(inq_SERIAL),
         {0x12, 1, 0x80, 0x00, 0xFF, 0},
         dir_IN,
         255},
        {"INQUIRY medium id",
         Make<cdb_Inquiry>(inq_MEDID),
         {0x12, 1, 0xC1, 0x00, 0xFF, 0},
         dir_IN,
         255},
        {"REQUEST SENSE", Make<cdb_RequestSense>(), {0x03, 0, 0, 0, 252, 0}, dir_IN, 252},
        {"PREVENT", Make<cdb_AllowPreventRemoval>(true), {0x1E, 0, 0, 0, 1, 0}, dir_NONE, 0},
        {"ALLOW", Make<cdb_AllowPreventRemoval>(false), {0x1E, 0, 0, 0, 0, 0}, dir_NONE, 0},
        {"RESERVE(6)", Make<cdb_Reserve6>(), {0x16, 0, 0, 0, 0, 0}, dir_NONE, 0},
        {"RELEASE(6)", Make<cdb_Release6>(), {0x17, 0, 0, 0, 0, 0}, dir_NONE, 0},
        {"PR OUT register",
         Make<cdb_PersistentReserveOut>(pr_REGISTER_IGNORE, 0, 0ull, 0x1122ull),
         {0x5F, 0x06, 0x00, 0, 0, 0, 0, 0, 24, 0},
         dir_OUT,
         24},
        {"PR OUT reserve",
         Make<cdb_PersistentReserveOut>(pr_RESERVE, pr_EXCLUSIVE_ACCESS, 0x1122ull, 0ull),
         {0x5F, 0x01, 0x03, 0, 0, 0, 0, 0, 24, 0},
         dir_OUT,
         24},
        {"PR OUT preempt",
         Make<cdb_PersistentReserveOut>(pr_PREEMPT, pr_EXCLUSIVE_ACCESS, 1ull, 2ull),
         {0x5F, 0x04, 0x03, 0, 0, 0, 0, 0, 24, 0},
         dir_OUT,
         24},
        {"PR IN read reservation",
         Make<cdb_ReadReservation>(),
         {0x5E, 0x01, 0, 0, 0, 0, 0, 0, 24, 0},
         dir_IN,
         24},
        {"UNLOAD", Make<cdb_LoadUnload>(false), {0x1B, 0, 0, 0, 0x02, 0}, dir_NONE, 0},
        {"LOAD", Make<cdb_LoadUnload>(true), {0x1B, 0, 0, 0, 0x03, 0}, dir_NONE, 0},
        {"STOP", Make<cdb_StartStopUnit>(false), {0x1B, 0, 0, 0, 0, 0}, dir_NONE, 0},
        {"START", Make<cdb_StartStopUnit>(true), {0x1B, 0, 0, 0, 1, 0}, dir_NONE, 0},
        {"READ CAPACITY", Make<cdb_ReadCapacity>(), {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, dir_IN, 8},
        {"READ(12)",
         Make<cdb_Read12>(0x01020304u, s_buf, 2u, 2048u),
         {0xA8, 0, 0x01, 0x02, 0x03, 0x04, 0, 0, 0, 2, 0, 0},
         dir_IN,
         4096},
        {"WRITE(12)",
         Make<cdb_Write12>(0xA0B0C0D0u, static_cast<const std::uint8_t*>(s_buf), 8u, 512u),
         {0xAA, 0, 0xA0, 0xB0, 0xC0, 0xD0, 0, 0, 0, 8, 0, 0},
         dir_OUT,
         4096},
        {"ERASE(10) all",
         Make<cdb_EraseBlock>(),
         {0x2C, 0x04, 0, 0, 0, 0, 0, 0, 0, 0},
         dir_NONE,
         0},
        {"ERASE(10) one",
         Make<cdb_EraseBlock>(0x00012345u, std::uint16_t(1)),
         {0x2C, 0, 0x00, 0x01, 0x23, 0x45, 0, 0x00, 0x01, 0},
         dir_NONE,
         0},
        {"ERASE(12)",
         Make<cdb_EraseBlock12>(100000u, 100000u),
         {0xAC, 0, 0x00, 0x01, 0x86, 0xA0, 0x00, 0x01, 0x86, 0xA0, 0, 0},
         dir_NONE,
         0},
        {"SYNCHRONIZE CACHE",
         Make<cdb_SynchronizeCache>(),
         {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         dir_NONE,
         0},
        {"VERIFY(10) blank",
         Make<cdb_Verify10>(0x10u, std::uint16_t(0x200)),
         {0x2F, 0x04, 0, 0, 0, 0x10, 0, 0x02, 0x00, 0},
         dir_NONE,
         0},
        {"VERIFY(10)",
         Make<cdb_Verify10>(7u, std::uint16_t(1), false),
         {0x2F, 0, 0, 0, 0, 7, 0, 0, 1, 0},
         dir_NONE,
         0},
        {"MEDIA LOCK clear",
         Make<cdb_Nemlock>(std::uint8_t(1), std::uint8_t(3)),
         {0xE8, 1, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         dir_NONE,
         0},
        {"MODE SENSE",
         [&]() { return std::unique_ptr<cdb_Command>(new cdb_ModeSense(mode8)); },
         {0x1A, 0, 0x08, 0, 0xFF, 0},
         dir_IN,
         255},
        {"LOG SENSE 0x37",
         [&]() { return std::unique_ptr<cdb_Command>(new cdb_LogSense(log37, pc_CURCUMUL)); },
         {0x4D, 0, 0x77, 0, 0, 0x00, 0x00, 0x40, 0x00, 0},
         dir_IN,
         0x4000},
        {"LOG SENSE 0x3D/4",
         [&]() { return std::unique_ptr<cdb_Command>(new cdb_LogSense(log3d)); },
         {0x4D, 0, 0x7D, 0, 0, 0x00, 0x04, 0x40, 0x00, 0},
         dir_IN,
         0x4000},
        {"REPORT DENSITY media",
         Make<cdb_ReportDensity>(true),
         {0x44, 1, 0, 0, 0, 0, 0, 0x20, 0x00, 0},
         dir_IN,
         0x2000},
        {"LOCATE",
         Make<cdb_Locate>(0x00ABCDEFu),
         {0x2B, 0, 0, 0x00, 0xAB, 0xCD, 0xEF, 0, 0, 0},
         dir_NONE,
         0},
        {"SPACE 2 filemarks", Make<cdb_Space>(sp_FILEMARKS, 2), {0x11, 1, 0, 0, 2, 0}, dir_NONE, 0},
        {"SPACE -1 filemark",
         Make<cdb_Space>(sp_FILEMARKS, -1),
         {0x11, 1, 0xFF, 0xFF, 0xFF, 0},
         dir_NONE,
         0},
        {"SPACE to EOD", Make<cdb_Space>(sp_EOD, 0), {0x11, 3, 0, 0, 0, 0}, dir_NONE, 0},
        {"ERASE(6) short", Make<cdb_Erase>(false), {0x19, 0, 0, 0, 0, 0}, dir_NONE, 0},
        {"ERASE(6) long", Make<cdb_Erase>(true), {0x19, 1, 0, 0, 0, 0}, dir_NONE, 0},
        {"WRITE FILEMARKS 3", Make<cdb_WriteFilemarks>(3u), {0x10, 0, 0, 0, 3, 0}, dir_NONE, 0},
        {"WRITE FILEMARKS flush", Make<cdb_WriteFilemarks>(0u), {0x10, 0, 0, 0, 0, 0}, dir_NONE, 0},
        {"REWIND", Make<cdb_Rewind>(), {0x01, 0, 0, 0, 0, 0}, dir_NONE, 0},
        {"READ POSITION", Make<cdb_ReadPosition>(), {0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0}, dir_IN, 20},
        {"READ ATTRIBUTE",
         Make<cdb_ReadAttribute>(std::uint16_t(0x0401), std::uint8_t(0)),
         {0x8C, 0, 0, 0, 0, 0, 0, 0, 0x04, 0x01, 0x00, 0x00, 0x20, 0x00, 0, 0},
         dir_IN,
         0x2000},
        {"READ ELEMENT STATUS",
         Make<cdb_ReadElementStatus>(et_STORAGE, std::uint16_t(0x400), std::uint16_t(10), true),
         {0xB8, 0x12, 0x04, 0x00, 0x00, 0x0A, 0, 0x01, 0x00, 0x00, 0, 0},
         dir_IN,
         0x10000},
        {"READ DISC INFORMATION",
         Make<cdb_ReadDiskInfo>(std::uint8_t(0)),
         {0x51, 0, 0, 0, 0, 0, 0, 0, 34, 0},
         dir_IN,
         34},
        {"READ FORMAT CAPACITIES",
         Make<cdb_ReadFormatCapacities>(),
         {0x23, 0, 0, 0, 0, 0, 0, 0, 252, 0},
         dir_IN,
         252},
        {"FORMAT UNIT", Make<cdb_BDFormatUnit>(), {0x04, 0x11, 0, 0, 0, 0}, dir_OUT, 12},
        {"RESERVE TRACK",
         Make<cdb_ReserveTrack>(0x20u),
         {0x53, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x20, 0},
         dir_NONE,
         0},
        {"READ TRACK INFORMATION",
         Make<cdb_ReadTrackInfo>(4u),
         {0x52, 1, 0, 0, 0, 4, 0, 0, 48, 0},
         dir_IN,
         48},
    };
    // Direction and length are checked apart from the block because a transport takes them from
    // separate fields of the request. The trace names the row in a failure message.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::unique_ptr<cdb_Command> cmd = c.make();
        EXPECT_EQ(CDB(*cmd), c.cdb);
        EXPECT_EQ(cmd->GetDirection(), c.dir);
        EXPECT_EQ(cmd->GetDataLength(), c.dataLen);
    }
}

TEST(ScsiCdb, StartStopUnitSpinsUpAfterStop)
{
    cdb_StartStopUnit s(false);
    EXPECT_EQ(s.GetCDB()[4], 0x00);
    // The setter has to rewrite the start bit in the block already built, so one object can serve
    // for stop and then start.
    s.SetSpinUp(true);
    EXPECT_EQ(s.GetCDB()[4], 0x01);
}

TEST(ScsiCdb, LocateWithPartitionSetsChangePartition)
{
    cdb_Locate l(5);
    l.SetPartition(2);
    // SetPartition touches two places: the change-partition bit 0x02 in byte 1 and the partition
    // number in byte 8. Without the call both stay 0, as in the LOCATE row of the table, and the
    // drive keeps its partition.
    EXPECT_EQ(CDB(l), (Bytes{0x2B, 0x02, 0, 0, 0, 0, 5, 0, 2, 0}));
}

TEST(ScsiCdb, TapeReadAndWriteCarryTheBlockLength)
{
    std::uint8_t buf[262144];
    cdb_Write w;
    w.SetBuffer(buf, sizeof(buf));
    // 262144 is 0x040000, held in bytes 2 to 4. Byte 1 stays 0, which means variable block mode,
    // where this length counts bytes and not blocks.
    EXPECT_EQ(CDB(w), (Bytes{0x0A, 0, 0x04, 0x00, 0x00, 0}));
    EXPECT_EQ(w.GetData(), buf);
    cdb_Read r;
    // The length is larger than buf, which is harmless because the command is only encoded and
    // never executed. Three different bytes show their order.
    r.SetBuffer(buf, 0x123456);
    EXPECT_EQ(CDB(r), (Bytes{0x08, 0, 0x12, 0x34, 0x56, 0}));
    EXPECT_EQ(r.GetDirection(), dir_IN);
    // The length field has 24 bits, so 1 to 0xFFFFFF is accepted; zero, 0x1000000 and a null
    // buffer are refused.
    EXPECT_THROW(r.SetBuffer(buf, 0), zyn_Error);
    EXPECT_THROW(r.SetBuffer(buf, 0x1000000), zyn_Error);
    EXPECT_THROW(r.SetBuffer(nullptr, 512), zyn_Error);
}

TEST(ScsiCdb, MediaLockKeyIsFollowedByItsComplement)
{
    cdb_Nemlock n(1, 1);
    std::uint8_t key[16];
    // Gives 0x00, 0x11, 0x22 up to 0xFF, sixteen different bytes, so a misplaced one is noticed.
    for (int i = 0; i < 16; ++i)
        key[i] = std::uint8_t(i * 17);
    n.SetKey(key, 16);
    EXPECT_TRUE(n.IsSecret());
    // Setting the key turns a command without data into one that sends 32 bytes, with the length
    // in byte 9.
    EXPECT_EQ(CDB(n), (Bytes{0xE8, 1, 1, 0, 0, 0, 0, 0, 0, 32, 0, 0}));
    ASSERT_EQ(n.GetDataLength(), 32u);
    EXPECT_EQ(n.GetDirection(), dir_OUT);
    for (int i = 0; i < 16; ++i)
    {
        EXPECT_EQ(n.GetData()[i], key[i]);
        // The cast is needed because ~ works on int: for 0x11 it gives a negative number, of which
        // the low byte 0xEE is wanted.
        EXPECT_EQ(n.GetData()[16 + i], std::uint8_t(~key[i]));
    }
    // The key must have exactly 16 bytes.
    EXPECT_THROW(n.SetKey(key, 15), zyn_Error);
    cdb_Nemlock clear(1, 3);
    // With 3 as second argument the command takes no key, in line with its table row, which has no
    // data phase. A second argument of 4 is refused by the constructor.
    EXPECT_THROW(clear.SetKey(key, 16), zyn_Error);
    EXPECT_THROW(cdb_Nemlock(1, 4), zyn_Error);
}

TEST(ScsiCdb, FormatUnitParameterList)
{
    cdb_BDFormatUnit f;
    // A header of 4 bytes, whose last two give the 8 bytes that follow, then one descriptor. The
    // descriptor ends in 0x000800, a block length of 2048.
    EXPECT_EQ(Bytes(f.GetData(), f.GetData() + f.GetDataLength()),
              (Bytes{0x00, 0x02, 0x00, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x08, 0x00}));
}

TEST(ScsiCdb, ArgumentsOutOfRangeAreRefused)
{
    // The count is a signed 24-bit number, so it runs from -0x800000 to 0x7FFFFF. Both neighbours
    // outside are refused and the lowest value is accepted.
    EXPECT_THROW(cdb_Space(sp_FILEMARKS, 0x800000), zyn_Error);
    EXPECT_THROW(cdb_Space(sp_FILEMARKS, -0x800001), zyn_Error);
    EXPECT_NO_THROW(cdb_Space(sp_FILEMARKS, -0x800000));
    EXPECT_THROW(cdb_Space(2, 1), zyn_Error);
    EXPECT_THROW(cdb_WriteFilemarks(0x1000000), zyn_Error);
    // 0x100000 blocks of 4096 bytes are 2^32 bytes, which would wrap to 0 in the 32-bit data
    // length.
    EXPECT_THROW(cdb_Read12(0, s_buf, 0x100000, 4096), zyn_Error);
    EXPECT_THROW(cdb_Read12(0, nullptr, 1, 512), zyn_Error);
    EXPECT_THROW(cdb_Read12(0, s_buf, 1, 0), zyn_Error);
}

TEST(ScsiCdb, ModeSelectClearsLengthAndPSBit)
{
    data_Mode m(pg_UDO_CACHE);
    // 24 bytes: a header of 4, a block descriptor of 8 and, from offset 12, a page of 2 + 10. Byte
    // 0 is 0x17 = 23, the length without itself. The page code reads 0x88, page 0x08 with the PS
    // bit 0x80 set.
    const std::uint8_t reply[] = {0x17, 0x00, 0x00, 0x08, 0, 0, 0, 0, 0, 0, 0x08, 0x00,
                                  0x88, 0x0A, 0x00, 0,    0, 0, 0, 0, 0, 0, 0,    0};
    m.Decode(reply, sizeof(reply));
    m.SetCaching(true);
    cdb_ModeSelect s(m);
    // The page goes back in the form it was read, descriptor included, so the list length is again
    // 24. Byte 1 carries the page format bit 0x10.
    EXPECT_EQ(CDB(s), (Bytes{0x15, 0x10, 0, 0, 24, 0}));
    ASSERT_EQ(s.GetDataLength(), 24u);
    // The mode data length and the PS bit have a meaning only in MODE SENSE and are reserved in
    // MODE SELECT, so 0x17 becomes 0 and 0x88 becomes 0x08. The descriptor length in byte 3 must
    // survive.
    EXPECT_EQ(s.GetData()[0], 0x00);
    EXPECT_EQ(s.GetData()[3], 0x08);
    EXPECT_EQ(s.GetData()[12], 0x08);
    // The write cache bit, which SetCaching(true) has set in byte 2 of the page.
    EXPECT_EQ(s.GetData()[14], 0x04);
    data_Mode empty(pg_UDO_CACHE);
    // A page that was never decoded has nothing to send back. The braces matter: with parentheses
    // the statement would declare a variable named empty.
    EXPECT_THROW(cdb_ModeSelect{empty}, zyn_Error);
}

TEST(ScsiCdb, LogSelectOfANote)
{
    data_Log note(pg_MIC_NOTE, 1);
    const std::uint8_t text[] = {'a', 'b', 'c'};
    note.SetMICNote(text, sizeof(text));
    cdb_LogSelect s(note);
    // Byte 2 is 0x40 for cumulative values plus page 0x3E. The list length 11 is a page header of
    // 4, a parameter header of 4 and 3 characters.
    EXPECT_EQ(CDB(s), (Bytes{0x4C, 0, 0x7E, 0, 0, 0, 0, 0, 11, 0}));
    // The page length 7 leaves out the page header; the parameter header gives code 1 and length
    // 3.
    EXPECT_EQ(Bytes(s.GetData(), s.GetData() + s.GetDataLength()),
              (Bytes{0x3E, 0, 0, 7, 0, 1, 0, 3, 'a', 'b', 'c'}));
}

TEST(ScsiCdb, WriteAttributeList)
{
    data_Attribute a;
    a.id = 0x0800;
    a.format = 1;
    a.value = {'T', 'L', 'X'};
    cdb_WriteAttribute w({a});
    // The list length 12 in bytes 10 to 13 is a list header of 4, an attribute header of 5 and 3
    // bytes of value.
    EXPECT_EQ(CDB(w), (Bytes{0x8D, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 12, 0, 0}));
    // The leading length 8 does not count its own four bytes. Then come the id, the format and a
    // two-byte value length.
    EXPECT_EQ(Bytes(w.GetData(), w.GetData() + w.GetDataLength()),
              (Bytes{0, 0, 0, 8, 0x08, 0x00, 0x01, 0x00, 0x03, 'T', 'L', 'X'}));
}

TEST(ScsiCdb, PersistentReserveOutParameterListByteByByte)
{
    // The third argument fills bytes 0 to 7 and the fourth bytes 8 to 15. Every byte of the two
    // keys differs, so swapped keys or a wrong byte order would show.
    cdb_PersistentReserveOut c(pr_PREEMPT, pr_EXCLUSIVE_ACCESS, 0x0102030405060708ull,
                               0xA1A2A3A4A5A6A7A8ull);
    const Bytes want = {1,    2,    3,    4,    5, 6, 7, 8, 0xA1, 0xA2, 0xA3, 0xA4,
                        0xA5, 0xA6, 0xA7, 0xA8, 0, 0, 0, 0, 0,    0,    0,    0};
    EXPECT_EQ(Bytes(c.GetData(), c.GetData() + c.GetDataLength()), want);
}

TEST(ScsiCdb, ReadReservationReplies)
{
    struct Reply
    {
        const char* what;
        Bytes data;
        bool held;
        std::uint64_t key;
        std::uint8_t type;
    };
    // Both replies start with a generation of 7 and the length of what follows. Length 0 means no
    // reservation, and key and type must then read 0. Length 16 brings the key in bytes 8 to 15
    // and the type in byte 21.
    const std::vector<Reply> replies = {
        {"none", {0, 0, 0, 7, 0, 0, 0, 0}, false, 0, 0},
        {"held",
         {0, 0, 0, 7, 0, 0, 0, 16, 0xDE, 0xAD, 0, 0, 0, 0, 0xBE, 0xEF, 0, 0, 0, 0, 0, 0x03, 0, 0},
         true,
         0xDEAD00000000BEEFull,
         0x03},
    };
    for (const Reply& r : replies)
    {
        cdb_ReadReservation c;
        // Plays the data phase: the bytes go straight into the command's own buffer, which holds
        // 24, and Done then gets the count received and decodes them.
        std::memcpy(c.GetData(), r.data.data(), r.data.size());
        c.Done(std::uint32_t(r.data.size()));
        EXPECT_EQ(c.IsHeld(), r.held) << r.what;
        EXPECT_EQ(c.GetKey(), r.key) << r.what;
        EXPECT_EQ(c.GetType(), r.type) << r.what;
    }
    cdb_ReadReservation cut;
    // The header has 8 bytes, so a count of 6 must raise and not be taken for "no reservation".
    EXPECT_THROW(cut.Done(6), zyn_Exception) << "a reply shorter than its header";
}
