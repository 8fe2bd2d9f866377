// The ZOV-E30 facade on the scripted transport: command blocks, descriptor layouts, sense and
// host status, the move checks and the changer cache directory.

#include "DiduL30Devices.h"
#include "DiduServiceFacadeL30.h"
#include "odsl_clock.h"
#include "odsl_fixture.h"
#include "scsi_script.h"

#include <cstring>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
using Didu::DiduServiceFacadeL30;
using Bytes = std::vector<std::uint8_t>;

// A READ ELEMENT STATUS reply of one drive element with a DVCID identifier.
Bytes ElementReply(bool a_bothTags, bool a_full, const std::string& a_product,
                   const std::string& a_serial)
{
    // Vendor and product are padded to 24 bytes, so the serial starts at the same offset whatever
    // the product's length.
    std::string id = "SONY    " + a_product;
    id.resize(24, ' ');
    id += a_serial;
    // 12 fixed bytes, 36 for each volume tag, the 4-byte identifier header and the identifier.
    // With both tags and an 18-character serial that is 12 + 72 + 4 + 42 = 130, and 146 with the
    // 16 bytes of headers before it.
    const std::size_t desc = 12 + (a_bothTags ? 72 : 36) + 4 + id.size();
    Bytes r(16 + desc, 0);
    r[8] = 0x04;
    // Bit 7 announces the primary volume tag and bit 6 the alternate one; they must agree with the
    // tag bytes counted in desc.
    r[9] = a_bothTags ? 0xC0 : 0x80;
    r[10] = std::uint8_t(desc >> 8);
    r[11] = std::uint8_t(desc);
    // Byte 2 of the descriptor, whose lowest bit says that the element holds a medium.
    r[18] = a_full ? 0x01 : 0x00;
    const std::size_t ih = 16 + 12 + (a_bothTags ? 72 : 36);
    r[ih] = 0x02;
    r[ih + 1] = 0x01;
    // The length field is a single byte, so the identifier must stay within 255 bytes.
    r[ih + 3] = std::uint8_t(id.size());
    std::memcpy(r.data() + ih + 4, id.data(), id.size());
    return r;
}

// Puts one scripted changer and one scripted drive behind a replaced device table. Tests keep
// shared pointers to both, so they can add replies and read the command log while the facade uses
// them.
class L30Script : public ::testing::Test
{
protected:
    L30Script()
    {
        scsi_ScriptedDevice::Register("changer", m_changer);
        scsi_ScriptedDevice::Register("drive", m_drive);
        m_devs->entries = {"changer"};
        m_devs->nodes = {{"/dev/sg3", "/dev/sdc"}};
        // Maps device paths to the names registered above; the drive is entered under its generic
        // node, which the nodes table links to /dev/sdc.
        m_devs->ids = {{"/dev/changer", "script:changer"}, {"/dev/sg3", "script:drive"}};
        Didu::SetL30Devices(m_devs);
        odsl_test::UseClock(&m_clock);
    }
    ~L30Script() override
    {
        // Clock and device table are global and are reset here, before the members they refer to
        // are destroyed.
        odsl_test::UseClock(nullptr);
        Didu::SetL30Devices(nullptr);
        scsi_ScriptedDevice::Unregister("changer");
        scsi_ScriptedDevice::Unregister("drive");
    }
    odsl_test::Root m_root;
    Didu::VirtualSleeper m_clock;
    std::shared_ptr<scsi_ScriptedDevice> m_changer = std::make_shared<scsi_ScriptedDevice>();
    std::shared_ptr<scsi_ScriptedDevice> m_drive = std::make_shared<scsi_ScriptedDevice>();
    std::shared_ptr<Didu::L30DeviceTable> m_devs = std::make_shared<Didu::L30DeviceTable>();
};

// Results are ignored here; only the bytes sent count. The drive log is checked at its first and
// last entry, which leaves room for commands in between, while the changer must see exactly two.
TEST_F(L30Script, GoldenCommandBlocks)
{
    DiduServiceFacadeL30 f(false);
    std::string s;
    f.send_scsi_inquiry("/dev/sg3", s);
    f.scsidriveTUR("/dev/sdc");
    f.read_status(1001, s);
    f.scsiMove(3001, 1001, "/dev/changer");
    const auto d = m_drive->GetCommands();
    ASSERT_GE(d.size(), 2u);
    EXPECT_EQ(d[0], (Bytes{0x12, 0x01, 0x80, 0x00, 0x16, 0x00}));
    EXPECT_EQ(d.back(), Bytes(12, 0x00));
    const auto c = m_changer->GetCommands();
    ASSERT_EQ(c.size(), 2u);
    // 0x14 is the volume tag bit 0x10 plus element type 4, 0x03E9 is address 1001, and the
    // allocation length 0x90 is 144 bytes.
    EXPECT_EQ(c[0],
              (Bytes{0xB8, 0x14, 0x03, 0xE9, 0x00, 0x01, 0x03, 0x00, 0x00, 0x90, 0x00, 0x00}));
    // Transport element 1, source 0x0BB9 = 3001, destination 0x03E9 = 1001.
    EXPECT_EQ(c[1],
              (Bytes{0xA5, 0x00, 0x00, 0x01, 0x0B, 0xB9, 0x03, 0xE9, 0x00, 0x00, 0x00, 0x00}));
}

// The address alone selects element type and allocation length. Addresses outside the known
// ranges, such as 1 and 5033, are still queried, but with type 0 and no volume tag bit.
TEST_F(L30Script, ReadDestStatusByAddressClass)
{
    struct Case
    {
        std::uint16_t addr;
        std::uint8_t type, len;
    } cases[] = {{1001, 0x14, 104}, {1018, 0x14, 104}, {2001, 0x13, 144}, {3001, 0x12, 144},
                 {5032, 0x12, 144}, {1, 0x00, 104},    {5033, 0x00, 104}};
    DiduServiceFacadeL30 f(false);
    m_changer->Reply({0xB8}, ElementReply(true, false, "ODS-D77F", "X"));
    for (const Case& c : cases)
    {
        // Cleared for each case, so that the single logged command belongs to this address.
        m_changer->ClearLog();
        EXPECT_EQ(f.read_dest_status(c.addr), DiduServiceFacadeL30::ELEMENT_EMPTY) << c.addr;
        const auto cmds = m_changer->GetCommands();
        ASSERT_EQ(cmds.size(), 1u);
        EXPECT_EQ(cmds[0][1], c.type) << c.addr;
        EXPECT_EQ(cmds[0][2], c.addr >> 8);
        EXPECT_EQ(cmds[0][3], c.addr & 0xFF);
        EXPECT_EQ(cmds[0][6], 0x03);
        EXPECT_EQ(cmds[0][9], c.len) << c.addr;
    }
}

// With both tags the identifier starts at 16 + 12 + 72 + 4 = 104, so the product is at 112 and the
// serial at 128, its eleventh character at 138. With one tag everything moves 36 bytes forward,
// and decoding has to follow.
TEST_F(L30Script, DescriptorLayoutsAndSerials)
{
    // ZOV-E30: both volume tags, product at byte 112, serial excerpt at byte 138.
    const Bytes zov = ElementReply(true, true, "ODS-D77F", "0123456789ABCDEFGH");
    EXPECT_EQ(std::string(zov.begin() + 112, zov.begin() + 120), "ODS-D77F");
    EXPECT_EQ(std::string(zov.begin() + 138, zov.begin() + 145), "ABCDEFG");
    Didu::L30DriveIdentity id;
    ASSERT_TRUE(DiduServiceFacadeL30::DecodeDriveIdentity(zov.data(), zov.size(), id));
    EXPECT_EQ(id.product, "ODS-D77F");
    EXPECT_EQ(id.serial, "0123456789ABCDEFGH");
    // tgtd: the primary tag only, 10 serial characters.
    const Bytes tgt = ElementReply(false, false, "ODS-D77F", "DRV0000001");
    ASSERT_TRUE(DiduServiceFacadeL30::DecodeDriveIdentity(tgt.data(), tgt.size(), id));
    EXPECT_EQ(id.serial, "DRV0000001");
    // Cut inside the identifier: no identity.
    EXPECT_FALSE(DiduServiceFacadeL30::DecodeDriveIdentity(zov.data(), 120, id));
    // Ten bytes do not even cover the 16 bytes of headers.
    EXPECT_FALSE(DiduServiceFacadeL30::DecodeDriveIdentity(zov.data(), 10, id));

    // In 18-character serials the six characters from index 10 decide: ABCDEF matches although the
    // text around it differs, and a change at index 15 does not match. Leading blanks are ignored
    // for the short form. Zeros alone or empty strings identify no drive and must not match, even
    // when equal.
    struct Case
    {
        const char *e, *i;
        bool match;
    } cases[] = {{"0123456789ABCDEFGH", "xxxxxxxxxxABCDEFzz", true},
                 {"0123456789ABCDEFGH", "0123456789ABCDEXGH", false},
                 {"DRV0000001", "                          DRV0000001", true},
                 {"DRV0000001", "DRV0000002", false},
                 {"0000000000", "0000000000", false},
                 {"          000000GH", "xxxxxxxxxx000000zz", false},
                 {"", "", false}};
    for (const Case& c : cases)
        EXPECT_EQ(DiduServiceFacadeL30::SerialsMatch(c.e, c.i), c.match) << c.e << " / " << c.i;
}

TEST_F(L30Script, ReadStatusAndDeviceMapEdges)
{
    m_devs->entries = {"ODA-sdc", "ODA-sdd", "changer"};
    m_devs->nodes = {{"/dev/sg3", "/dev/sdc"}, {"/dev/sg4", "/dev/sdd"}};
    // Both generic nodes lead to the same scripted drive, so the two drives report one serial.
    m_devs->ids.emplace_back("/dev/sg4", "script:drive");
    // Both elements report the same serial: the second is skipped.
    m_changer->Reply({0xB8}, ElementReply(true, false, "ODS-D280F", "0123456789ABCDEFGH"));
    m_drive->SetInquiry(0, "SONY", "ODS-D280F", "0100", "0123456789ABCDEFGH");
    DiduServiceFacadeL30 f(false);
    EXPECT_EQ(f.getDevicesConnected(), 1);
    EXPECT_EQ(f.getDrives().size(), 1u);

    std::string s;
    auto other = std::make_shared<scsi_ScriptedDevice>();
    // Registering a name again replaces the device behind it, and the existing facade reaches the
    // new one on its next command.
    scsi_ScriptedDevice::Register("changer", other);
    other->Reply({0xB8}, ElementReply(true, true, "ODS-X999", "0123456789ABCDEFGH"));
    EXPECT_FALSE(f.read_status(1001, s)) << "another product";
    auto shortReply = std::make_shared<scsi_ScriptedDevice>();
    scsi_ScriptedDevice::Register("changer", shortReply);
    // Five bytes are less than the 8-byte reply header, so the element state must come out as
    // unknown and not as empty.
    shortReply->Reply({0xB8}, Bytes(5, 0));
    EXPECT_FALSE(f.read_status(1001, s)) << "a short reply";
    EXPECT_EQ(f.read_dest_status(1001), DiduServiceFacadeL30::ELEMENT_UNKNOWN);
    scsi_ScriptedDevice::Register("changer", m_changer);
}

// scsiMove gives 1 for success, 0 for the not-ready sense, 4 for a full destination (05/3B/0D) and
// 2 for a path the device table does not know. scsidriveTUR gives 0 whenever the adapter worked,
// even if the drive reports no medium, and otherwise the host status.
TEST_F(L30Script, MoveSenseAndTurHostStatus)
{
    DiduServiceFacadeL30 f(false);
    m_changer->Fail({0xA5}, 0x02, 0x04, 0x01);
    EXPECT_EQ(f.scsiMove(3001, 1001, "/dev/changer"), 0);
    m_changer->Fail({0xA5}, 0x05, 0x3B, 0x0D);
    EXPECT_EQ(f.scsiMove(3001, 1001, "/dev/changer"), 4);
    // The scripted failures are used up by now, so this move goes through.
    EXPECT_EQ(f.scsiMove(3001, 1001, "/dev/changer"), 1);
    EXPECT_EQ(f.scsiMove(3001, 1001, "/dev/none"), 2);

    m_drive->Fail({0x00}, 0x02, 0x3A, 0x00);
    EXPECT_EQ(f.scsidriveTUR("/dev/sdc"), 0) << "not ready through a working adapter";
    for (std::uint8_t h = 1; h <= 11; ++h)
    {
        scsi_ScriptedDevice::Rule r;
        r.match = {0x00};
        r.transportFail = true;
        r.hostStatus = h;
        // Used once, so each pass meets its own host status and not the one before.
        r.times = 1;
        m_drive->Add(r);
        EXPECT_EQ(f.scsidriveTUR("/dev/sdc"), h);
    }
    EXPECT_EQ(f.scsidriveTUR("/dev/sdx"), 2) << "no generic node";
}

// Covers refusals made before anything reaches the changer: an address outside the movable range,
// equal source and destination, and drive to drive. 3136 is refused here although read_dest_status
// queries it as a storage element.
TEST_F(L30Script, MoveChecksSendNothing)
{
    DiduServiceFacadeL30 f(false);
    m_changer->ClearLog();
    struct Case
    {
        std::uint16_t from, to;
        std::int32_t rc;
    } cases[] = {{0, 3001, Didu::L30_RC_BAD_SLOT},
                 {3001, 3136, Didu::L30_RC_BAD_SLOT},
                 {3005, 3005, Didu::L30_RC_NOT_PERMITTED},
                 {2001, 2001, Didu::L30_RC_NOT_PERMITTED},
                 {1001, 1002, Didu::L30_RC_NOT_PERMITTED}};
    for (const Case& c : cases)
    {
        EXPECT_EQ(f.moveCartridge(c.from, c.to, odsl_test::ID1), c.rc) << c.from << "->" << c.to;
        EXPECT_EQ(f.getOperationResult(), c.rc);
    }
    // A move into a drive needs an ID that can stand as a single path component; the slot-to-slot
    // moves in the next test get past this check with an empty one.
    for (const char* bad : {"..", "a/b", ""})
        EXPECT_EQ(f.moveCartridge(3001, 1001, bad), Didu::L30_RC_NO_DEVICE) << bad;
    EXPECT_TRUE(m_changer->GetCommands().empty());
}

// The move command itself succeeds here, and the element states read for source and destination
// decide the result. Each element reports full at first, so the source was not emptied.
TEST_F(L30Script, SourceStillFullAndUnknownStates)
{
    DiduServiceFacadeL30 f(false);
    m_changer->Reply({0xB8}, ElementReply(true, true, "ODS-D77F", "X"));
    EXPECT_EQ(f.moveCartridge(3001, 3002, ""), Didu::L30_RC_SOURCE_FULL);
    // A READ ELEMENT STATUS that fails is not "empty": the move ends as not done.
    auto c = std::make_shared<scsi_ScriptedDevice>();
    // The rules match on leading command bytes: 0x0BB9 is the source 3001, whose status read
    // fails, and 0x0BBA the destination 3002, which reports full. A full destination alone must
    // not count as a completed move.
    c->Fail({0xB8, 0x12, 0x0B, 0xB9}, 0x05, 0x24, 0x00, 0, -1);
    c->Reply({0xB8, 0x12, 0x0B, 0xBA}, ElementReply(true, true, "ODS-D77F", "X"));
    scsi_ScriptedDevice::Register("changer", c);
    EXPECT_EQ(f.moveCartridge(3001, 3002, ""), Didu::L30_RC_MOVE_FAILED);
    scsi_ScriptedDevice::Register("changer", m_changer);
}

// The cache is emptied only if it is a real directory, owned by the expected user and not writable
// by others. Each later stage breaks one of these conditions and expects the content to remain.
TEST(L30Cache, EmptiedOnlyWhenSafe)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to own the directory";
    odsl_test::Root root;
    const std::string dir = root.Dir() + "/tmp/.#ECD_CACHE";
    std::filesystem::create_directories(dir + "/a/b");
    std::ofstream(dir + "/.keep");
    std::ofstream(dir + "/a/b/f");
    std::ofstream(root.Dir() + "/outside");
    ::symlink((root.Dir() + "/outside").c_str(), (dir + "/lnk").c_str());
    ::chmod(dir.c_str(), 0755);
    DiduServiceFacadeL30::CleanChangerCache();
    // The .keep file stays, subdirectories go with their content, and a link is removed without
    // touching its target.
    EXPECT_TRUE(std::filesystem::exists(dir + "/.keep"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/a"));
    EXPECT_FALSE(std::filesystem::is_symlink(dir + "/lnk"));
    EXPECT_TRUE(std::filesystem::exists(root.Dir() + "/outside"));

    std::ofstream(dir + "/stay");
    ASSERT_EQ(::chown(dir.c_str(), 1234, 1234), 0);
    DiduServiceFacadeL30::CleanChangerCache();
    EXPECT_TRUE(std::filesystem::exists(dir + "/stay")) << "foreign owner: left alone";
    // Ownership is restored, so that the mode set next is the only reason left to refuse.
    ASSERT_EQ(::chown(dir.c_str(), 0, 0), 0);
    ::chmod(dir.c_str(), 0777);
    DiduServiceFacadeL30::CleanChangerCache();
    EXPECT_TRUE(std::filesystem::exists(dir + "/stay")) << "writable by others: left alone";
    // The cache path a link: not followed.
    std::filesystem::remove_all(dir);
    // The old directory had to go first, since the link takes over its name. The target has an
    // ordinary file that would be deleted if the link were followed.
    std::filesystem::create_directories(root.Dir() + "/real");
    std::ofstream(root.Dir() + "/real/x");
    ::symlink((root.Dir() + "/real").c_str(), dir.c_str());
    DiduServiceFacadeL30::CleanChangerCache();
    EXPECT_TRUE(std::filesystem::exists(root.Dir() + "/real/x"));
}
} // namespace
