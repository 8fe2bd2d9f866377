/*
 * Tests how the facade learns which drive device serves which library slot, and the storage scan
 * that loads cartridges to read them. A mapping comes from values already in memory, from the
 * cache file, or from discovery by moving cartridges, and a test selects the source by what it
 * leaves in place. The simulator's move and request counts then show how far the facade had to go,
 * and the virtual clock shows how long it waited. Discovery writes the cache file, which lets a
 * later facade answer without moves.
 */
#include "odsl_fixture.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Didu;
using odsl_test::ID1;
using odsl_test::ID2;

namespace
{
class Mapping : public odsl_test::Library
{
protected:
    struct Records
    {
        tagLibCtrlDevInfo dev[2];
        // Zeroed records make slot number 0 and an empty name mean that nothing was written.
        Records() { std::memset(dev, 0, sizeof dev); }
        std::string Name(int a_i) const
        {
            // Reads at most eight characters, so a name without a terminating null does not run on
            // into the next field.
            return std::string(dev[a_i].deviceName, strnlen(dev[a_i].deviceName, 8));
        }
    };
    // Writes a well-formed file through the cache class itself; tests that need a bad one damage
    // it afterwards. A failed ASSERT leaves only this helper, and the calling test goes on.
    void WriteCache(std::int32_t a_default, const std::string& a_name0,
                    const std::string& a_serial0, const std::string& a_name1,
                    const std::string& a_serial1)
    {
        L10DriveMappingCache c;
        c.defaultDrive = a_default;
        c.devName[0] = a_name0;
        c.devSerialNumber[0] = a_serial0;
        c.devName[1] = a_name1;
        c.devSerialNumber[1] = a_serial1;
        ASSERT_TRUE(c.WriteDriveCache());
    }
    // Leaves sdc as the only drive device.
    void OneDevice() { ASSERT_EQ(::unlink((m_root.Dir() + "/dev/ODA-sdb").c_str()), 0); }
};
} // namespace

TEST_F(Mapping, LevelOneAnswersWithoutLooking)
{
    DiduServiceFacade& f = MakeFacade(3, true);
    // Counted after the facade is built, so requests made while building it do not matter.
    int before = m_sim->Requests().size();
    Records r;
    ASSERT_EQ(f.getDeviceMap(r.dev), 0);
    EXPECT_EQ(r.dev[0].slotNo, 1001);
    EXPECT_EQ(r.Name(0), "sdc");
    EXPECT_EQ(r.dev[1].slotNo, 1002);
    EXPECT_EQ(r.Name(1), "sdb");
    EXPECT_EQ(Didu::drive_dev[1], "sdb");
    EXPECT_EQ(static_cast<int>(m_sim->Requests().size()), before);
    // Seven characters of "ODA-sdb" and the terminating null fill the buffer exactly. This call
    // gives the name with its prefix, while the device map gives the bare "sdb".
    char sd[8];
    ASSERT_TRUE(f.getDriveDeviceName(sd, 1002));
    EXPECT_STREQ(sd, "ODA-sdb");
    EXPECT_FALSE(f.getDriveDeviceName(sd, 1003));
}

TEST_F(Mapping, LevelTwoFromTheCacheFile)
{
    // The names and serial numbers agree with the drives of the backend, so the file can be used
    // and no cartridge has to move.
    WriteCache(1001, "sdc", "DRIVE-SDC", "sdb", "DRIVE-SDB");
    DiduServiceFacade& f = MakeFacade(3, false);
    Records r;
    ASSERT_EQ(f.getDeviceMap(r.dev), 0);
    EXPECT_EQ(r.Name(0), "sdc");
    EXPECT_EQ(r.Name(1), "sdb");
    EXPECT_EQ(Moves(), 0);
    EXPECT_EQ(f.drive_name_cache[0], "sdc");
}

TEST_F(Mapping, OneDeviceUsesTheDefaultSlot)
{
    OneDevice();
    DiduServiceFacade& f = MakeFacade(3, false);
    Records r;
    ASSERT_EQ(f.getDeviceMap(r.dev), 0);
    EXPECT_EQ(r.dev[0].slotNo, 1001);
    EXPECT_EQ(r.Name(0), "sdc");
    Records again;
    ASSERT_EQ(f.getDeviceMap(again.dev), 0); // now from level 1
    EXPECT_EQ(again.dev[0].slotNo, 1001);
    // With one device only the first record is filled; the second keeps its zeros.
    EXPECT_EQ(again.dev[1].slotNo, 0);
}

// The file's default slot counts only for a file that is read: damaged, foreign-owned or
// writable by others it is ignored.
TEST_F(Mapping, CacheFileTrust)
{
    OneDevice();
    const std::string path = L10DriveMappingCache::Path();
    // The slot tells whether the file was used: the intact one, with the empty damage string,
    // yields its default 1002, and each damaged one yields 1001.
    struct Case
    {
        const char* damage;
        std::uint16_t slot;
    } cases[] = {{"", 1002},         {"short", 1001}, {"foreign", 1001},
                 {"writable", 1001}, {"link", 1001},  {"big", 1001}};
    for (const Case& c : cases)
    {
        ::unlink(path.c_str());
        // Neither device nor serial number exists here, so the default slot is the only thing the
        // file can contribute.
        WriteCache(1002, "sdx", "OTHER", "sdy", "OTHER2");
        std::string d = c.damage, data;
        oda_ReadFile(path, data);
        if (d == "short")
        {
            ASSERT_EQ(::truncate(path.c_str(), data.size() - 3), 0);
        }
        if (d == "foreign")
        {
            // Changing the owner takes privileges, so this case needs a test run as root.
            ASSERT_EQ(::chown(path.c_str(), 1234, 1234), 0);
        }
        if (d == "writable")
        {
            ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
        }
        if (d == "link")
        {
            // The link leads to an intact file, so it is the link itself that gets the file
            // ignored.
            ASSERT_EQ(::rename(path.c_str(), (path + ".real").c_str()), 0);
            ASSERT_EQ(::symlink((path + ".real").c_str(), path.c_str()), 0);
        }
        if (d == "big")
            std::ofstream(path, std::ios::app) << std::string(5000, 'x');
        DiduServiceFacade& f = MakeFacade(3, false);
        Records r;
        ASSERT_EQ(f.getDeviceMap(r.dev), 0) << d;
        EXPECT_EQ(r.dev[0].slotNo, c.slot) << d;
        ::unlink((path + ".real").c_str());
    }
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
}

// Two devices and no usable file: loads find out which device serves which slot, and the file
// they write answers a new facade without moves.
TEST_F(Mapping, DiscoveryOverCrossedLinks)
{
    DiduServiceFacade& f = MakeFacade(3, false);
    Records r;
    ASSERT_EQ(f.getDeviceMap(r.dev), 0);
    EXPECT_EQ(r.Name(0), "sdc");
    EXPECT_EQ(r.Name(1), "sdb");
    EXPECT_GT(Moves(), 0);
    // Discovery has to clear up after itself: both drives are empty again at the end.
    ruz_Model m = m_sim->GetModel();
    EXPECT_TRUE(m.drive[0].empty());
    EXPECT_TRUE(m.drive[1].empty());
    L10DriveMappingCache file;
    ASSERT_TRUE(file.ReadDriveCache());
    EXPECT_EQ(file.devName[0], "sdc");
    EXPECT_EQ(file.devSerialNumber[0], "DRIVE-SDC");
    EXPECT_EQ(file.devName[1], "sdb");
    struct stat st;
    ASSERT_EQ(::stat(L10DriveMappingCache::Path().c_str(), &st), 0);
    // The file must not be writable by others, or the next read would ignore it, as CacheFileTrust
    // shows.
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // The second facade must find the same map from the file, so the move count stays where it is.
    int moves = Moves();
    DiduServiceFacade& again = MakeFacade(3, false);
    Records r2;
    ASSERT_EQ(again.getDeviceMap(r2.dev), 0);
    EXPECT_EQ(r2.Name(0), "sdc");
    EXPECT_EQ(r2.Name(1), "sdb");
    EXPECT_EQ(Moves(), moves);
}

TEST_F(Mapping, MountedDriveBlocksDiscovery)
{
    oda_MountTableAdd("/dev/sdb", m_root.Dir() + "/media/001 SOMETHING");
    DiduServiceFacade& f = MakeFacade(3, false);
    Records r;
    // A mounted drive may be in use, so discovery gives up before its first move and leaves the
    // records untouched.
    EXPECT_EQ(f.getDeviceMap(r.dev), -1);
    EXPECT_EQ(Moves(), 0);
    EXPECT_EQ(r.dev[0].slotNo, 0);
}

TEST_F(Mapping, DevicesAndProbes)
{
    // None of these three is a drive: one has nothing after the prefix, one contains a space and
    // one lacks the hyphen.
    std::ofstream(m_root.Dir() + "/dev/ODA-");
    std::ofstream(m_root.Dir() + "/dev/ODA-a b");
    std::ofstream(m_root.Dir() + "/dev/ODAsdd");
    std::vector<std::string> devices;
    GetODADevices(devices);
    // The order of directory entries is not fixed, so the list is sorted before it is compared.
    std::sort(devices.begin(), devices.end());
    EXPECT_EQ(devices, (std::vector<std::string>{"/dev/sdb", "/dev/sdc"}));
    EXPECT_EQ(GetDriveSerialNumber("/dev/sdb"), "DRIVE-SDB");
    EXPECT_EQ(GetDriveSerialNumber("/dev/sdz"), "");
    // Set to the opposite of the expected answer, so that the call has to write it.
    bool present = true;
    std::int64_t before = m_clock.SleptSeconds();
    EXPECT_EQ(IsMediumPresentinDrive_ODA_didu("/dev/sdb", present), 0);
    EXPECT_FALSE(present);
    // An empty drive is reported only after 50 virtual seconds of waiting, while a loaded one is
    // reported at once. The result is 0 in both cases; the flag carries the answer.
    EXPECT_EQ(m_clock.SleptSeconds() - before, 50);
    ASSERT_TRUE(m_backend.Load("sdb", ID1));
    present = false;
    before = m_clock.SleptSeconds();
    EXPECT_EQ(IsMediumPresentinDrive_ODA_didu("/dev/sdb", present), 0);
    EXPECT_TRUE(present);
    EXPECT_EQ(m_clock.SleptSeconds(), before);

    DiduServiceFacade& f = MakeFacade();
    // Slots 3001 and 3002 hold the cartridges, so status 1 finds the first full slot and status 0
    // the first empty one.
    EXPECT_EQ(f.GetL10StorageSlotbyStatus(1), 3001);
    EXPECT_EQ(f.GetL10StorageSlotbyStatus(0), 3003);
    // A mapping move to a storage slot moves but reports 0x58307.
    EXPECT_EQ(f.moveCartridgeL10Mapping(3002, 3004, "ODA-sdb"), RC_NO_DEVICE);
    // Bins count from slot 3001, so index 3 is slot 3004.
    EXPECT_EQ(m_sim->GetModel().bins[3].state, ID2);
}

TEST_F(Mapping, ScanRefusedWhileMounted)
{
    DiduServiceFacade& f = MakeFacade();
    Didu::drive_dev[0] = "sdc";
    oda_MountTableAdd("/dev/sdc", m_root.Dir() + "/media/" + std::string(ID1));
    std::size_t before = m_sim->Requests().size();
    tagLibCtrlSlotInfo rec[10];
    EXPECT_EQ(f.initStorageSlotInfo(3001, 10, rec, 1001), RC_SCAN_MOUNTED);
    // The refusal comes before anything is asked of the library.
    EXPECT_EQ(m_sim->Requests().size(), before);
}

// Each barcode comes from its own cartridge's directory, not from the first "001" entry.
TEST_F(Mapping, ScanReadsEachBarcodeFromItsOwnLoad)
{
    const std::string leftover = m_root.Dir() + "/media/001 AAAA LEFTOVER";
    ASSERT_EQ(::mkdir(leftover.c_str(), 0755), 0);
    std::ofstream(leftover + "/keep") << "x";
    const std::string emptyLeft = m_root.Dir() + "/media/001 EMPTY";
    ASSERT_EQ(::mkdir(emptyLeft.c_str(), 0755), 0);
    DiduServiceFacade& f = MakeFacade();
    tagLibCtrlSlotInfo rec[3];
    std::memset(rec, 0, sizeof rec);
    ASSERT_EQ(f.initStorageSlotInfo(3001, 3, rec, 1001), RC_OK);
    EXPECT_EQ(std::string(rec[0].cartridgeBarcode, 10), "1000000001");
    EXPECT_EQ(std::string(rec[1].cartridgeBarcode, 10), "2000000002");
    EXPECT_EQ(std::string(rec[2].cartridgeBarcode, 10), "          ");
    EXPECT_EQ(rec[0].cartridgeType, 0u);
    // Two full slots take one move to the drive and one back each; the empty slot 3003 takes none
    // and gets a barcode of ten spaces.
    EXPECT_EQ(Moves(), 4);
    EXPECT_EQ(m_sim->GetModel().bins[0].state, ID1);
    EXPECT_EQ(m_sim->GetModel().bins[1].state, ID2);
    // A leftover directory with content is kept, while the empty one is removed.
    EXPECT_EQ(::access(leftover.c_str(), F_OK), 0);
    EXPECT_NE(::access(emptyLeft.c_str(), F_OK), 0);
}

TEST_F(Mapping, ScanEndsWhenTheMoveBackFails)
{
    DiduServiceFacade& f = MakeFacade();
    // Scripted answers are used in order: the move into the drive succeeds, and the move back gets
    // the status 500.
    m_sim->Script("/webapi/joperation.php", ruz_Action{ruz_Action::ONE_CHUNK, 0, 0});
    m_sim->Script("/webapi/joperation.php", ruz_Action{ruz_Action::CODE, 500, 0});
    tagLibCtrlSlotInfo rec[2];
    std::memset(rec, 0x5a, sizeof rec);
    EXPECT_EQ(f.initStorageSlotInfo(3001, 2, rec, 1001), RC_HTTP_500);
    EXPECT_EQ(Moves(), 2);
    EXPECT_EQ(rec[0].slotNo, 0x5a5a); // records untouched
    // Seven slots from 3005 would run to 3011, beyond the 3010 that ten slots from 3001 reach. A
    // count of zero is refused with a different code.
    EXPECT_EQ(f.initStorageSlotInfo(3005, 7, rec, 1001), RC_BAD_SLOT);
    EXPECT_EQ(f.initStorageSlotInfo(3001, 0, rec, 1001), RC_NO_ANSWER);
}

// A status read that fails during the scan skips the slot, and the result says so.
TEST_F(Mapping, ScanWithSkippedSlot)
{
    DiduServiceFacade& f = MakeFacade();
    // The failure is scripted once, so the same scan succeeds when repeated. Slot 3003 is empty,
    // so no move is involved.
    m_sim->Script("/webapi/jstatus.php", ruz_Action{ruz_Action::CODE, 503, 0});
    tagLibCtrlSlotInfo rec[1];
    EXPECT_EQ(f.initStorageSlotInfo(3003, 1, rec, 1001), RC_NO_ANSWER);
    EXPECT_EQ(f.initStorageSlotInfo(3003, 1, rec, 1001), RC_OK);
}

// A discovery whose controller is gone stops at the first request without a response instead of
// waiting on the drives for five attempts of four steps.
TEST_F(Mapping, DiscoveryEndsWhenTheLibraryDoesNotAnswer)
{
    DiduServiceFacade& f = MakeFacade(3, false);
    m_sim->Stop();
    Records r;
    EXPECT_EQ(f.getDeviceMap(r.dev), -1);
    EXPECT_EQ(r.dev[0].slotNo, 0);
    // One step: the drives' presence probes (50 s each) and one status request.
    EXPECT_LE(m_clock.SleptSeconds(), 300);
}
