// The ZOV-E30 facade against a tgtd medium changer over iSCSI: two removable disk LUNs named
// ODS-D77F as the drives (1001, 1002, one spare element after them), slots from 3001, one
// import/export element at 2001. The drive backend follows the LUNs: a cartridge is present in
// the backend while its LUN reports a medium.

#include "DiduL30Devices.h"
#include "DiduServiceFacadeL30.h"
#include "odsl_clock.h"
#include "odsl_fixture.h"
#include "odsl_zov_target.h"
#include "scsi_cdb.h"
#include "scsi_io.h"
#include "scsi_script.h"
#include "tgt_target.h"

#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{
using Didu::DiduServiceFacadeL30;

// Ties a disk LUN of the target to its element address in the changer and to the backend drive
// that stands for it. The present flag holds what the last Sync() saw, so that Sync() acts on
// changes only.
struct DriveLUN
{
    int lun;
    std::uint16_t element;
    std::string name; // backend drive
    bool present = false;
};

// A virtual clock that, at each pause, brings the drive backend in line with the target.
class SyncClock : public Didu::VirtualSleeper
{
public:
    void Sleep(unsigned a_seconds) override
    {
        // Virtual time moves on first, then the hook runs. A cartridge moved by the changer thus
        // shows up in the backend only once the code under test pauses, or when a test calls
        // Sync() itself.
        VirtualSleeper::Sleep(a_seconds);
        // Calling an empty std::function would throw, so a clock without a hook just counts time.
        if (sync)
            sync();
    }
    std::function<void()> sync;
};

// Starts a target for each test and puts a backend with two drives beside it. Device table,
// settings and clock are process-wide, so SetUp() installs them and TearDown() puts them back.
class L30Tgt : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // GTEST_SKIP returns from SetUp() at once, but TearDown() still runs. Whatever TearDown()
        // undoes must therefore tolerate never having been set up.
        std::string why;
        if (!m_tgt.Start(&why))
            GTEST_SKIP() << "tgtd cannot start: " << why;
        m_devs = std::make_shared<Didu::L30DeviceTable>();
        m_tid = odsl_test::AddZovLibrary(m_tgt, "zov", *m_devs);
        Didu::SetL30Devices(m_devs);

        // The lower element, 1001, goes with sdc and 1002 with sdb. Assigning the device names in
        // sorted order would give the wrong map, so a correct result has to come from the serial
        // numbers.
        m_backend.AddDrive("sdc", "DRV0000001", "ODS-D77F");
        m_backend.AddDrive("sdb", "DRV0000002", "ODS-D77F");
        m_backend.AddCartridge(odsl_test::ID1, 0xE2, 1000000, "CART01");
        m_backend.AddCartridge(odsl_test::ID2, 0xE2, 1000000, "CART03");
        // Leads from the volume tag that the changer reports to the cartridge ID that the backend
        // expects. Sync() depends on these tags being the same as those in the library.
        m_ids = {{"CART01", odsl_test::ID1}, {"CART03", odsl_test::ID2}};
        m_drives = {{1, 1001, "sdc"}, {2, 1002, "sdb"}};

        Didu::Settings& s = Didu::GetSettings();
        // Starting from default settings keeps values set by an earlier test out of this one.
        s = Didu::Settings();
        s.mountTool = TLX_FAKE_MOUNT;
        s.umountTool = TLX_FAKE_UMOUNT;
        s.ejectTool = TLX_FAKE_EJECT;
        s.mountLimitSeconds = 1;
        s.termGraceMs = 100;
        m_clock.sync = [this] { Sync(); };
        odsl_test::UseClock(&m_clock);
    }

    void TearDown() override
    {
        // The clock is withdrawn while m_clock still exists; the fixture's members are destroyed
        // after TearDown(), and the registered pointer would then dangle.
        odsl_test::UseClock(nullptr);
        Didu::SetL30Devices(nullptr);
        Didu::GetSettings() = Didu::Settings();
        // Only MoveRetriesOnAFurtherChanger registers this name, but removing it here also covers
        // a test that ends early at a failed ASSERT.
        scsi_ScriptedDevice::Unregister("front");
    }

    // The element states and volume tags of the changer, read directly.
    std::map<std::uint16_t, data_Element> Elements()
    {
        std::map<std::uint16_t, data_Element> m;
        scsi_IO io(m_tgt.URL(m_tid, 3), false, false);
        io.Open(true);
        // Only drives and storage slots are asked for, so the import/export element 2001 is not in
        // the result. Looking up an address that is missing yields a default data_Element, not an
        // error.
        for (auto type : {et_DATA_TRANSFER, et_STORAGE})
        {
            cdb_ReadElementStatus c(type, 0, 64, true);
            // Two attempts for each element type. If both throw, the exception goes no further and
            // the map holds whatever the command object offers.
            for (int i = 0; i < 2; ++i)
            {
                try
                {
                    io.Execute(c, 10000);
                    break;
                }
                catch (const std::exception&)
                {
                    // the session's unit attention: asked again
                }
            }
            for (const data_Element& e : c.GetElements())
                m[e.address] = e;
        }
        return m;
    }

    bool MediumIn(int a_lun)
    {
        scsi_IO io(m_tgt.URL(m_tid, a_lun), false, false);
        io.Open(true);
        // The first command on a new session may fail with a unit attention even though a medium
        // is there, so the drive counts as empty only if both attempts fail.
        return io.TestUnitReady(false) || io.TestUnitReady(false);
    }

    // Compares each LUN with the state seen last and passes only the changes on to the backend.
    // After a move from 3001 to 1001, LUN 1 turns ready, element 1001 carries the tag CART01, and
    // m_ids turns that into ID1 for a load into sdc.
    void Sync()
    {
        for (DriveLUN& d : m_drives)
        {
            const bool now = MediumIn(d.lun);
            if (now && !d.present)
            {
                const std::string tag = Elements()[d.element].volumeTag;
                m_backend.Load(d.name, m_ids[tag]);
            }
            else if (!now && d.present)
            {
                m_backend.Unload(d.name);
            }
            // Recorded after the load or unload, so the next pause does not repeat it while the
            // medium stays as it is.
            d.present = now;
        }
    }

    std::string ToolLog() const { return m_root.Read("/backend/tools.log"); }
    // The search goes on one character after each hit, so overlapping hits count too: "aa" is
    // found twice in "aaa".
    static int Count(const std::string& a_text, const std::string& a_what)
    {
        int n = 0;
        for (std::size_t p = a_text.find(a_what); p != std::string::npos;
             p = a_text.find(a_what, p + 1))
            ++n;
        return n;
    }

    // Members are destroyed in reverse order, so the test directory, declared first, outlives the
    // backend and the target.
    odsl_test::Root m_root;
    oda_Backend m_backend;
    tgt_Target m_tgt;
    int m_tid = 0;
    std::shared_ptr<Didu::L30DeviceTable> m_devs;
    std::map<std::string, std::string> m_ids;
    std::vector<DriveLUN> m_drives;
    SyncClock m_clock;
};

TEST_F(L30Tgt, DeviceMapFromElementStatusAndSerials)
{
    DiduServiceFacadeL30 f(false);
    EXPECT_EQ(f.getDevicesConnected(), 2);
    tagLibCtrlDevInfo dev[4];
    // The fill pattern marks records that were not written: an untouched two-byte slotNo reads
    // 0x5A5A.
    std::memset(dev, 0x5A, sizeof(dev));
    EXPECT_EQ(f.getDeviceMap(dev, 4), 0);
    EXPECT_EQ(dev[0].slotNo, 1001);
    // Compares exactly the eight characters of "/dev/sdc", whatever follows them in the field.
    EXPECT_EQ(std::string(dev[0].deviceName, 8), std::string("/dev/sdc"));
    EXPECT_EQ(dev[1].slotNo, 1002);
    EXPECT_EQ(std::string(dev[1].deviceName, 8), std::string("/dev/sdb"));
    EXPECT_EQ(dev[2].slotNo, 0x5A5A) << "only the mapped drives are written";

    // Room for one: one record, the result still 0.
    tagLibCtrlDevInfo one[2];
    std::memset(one, 0x5A, sizeof(one));
    EXPECT_EQ(f.getDeviceMap(one, 1), 0);
    EXPECT_EQ(one[0].slotNo, 1001);
    EXPECT_EQ(one[1].slotNo, 0x5A5A);

    // Eight characters for "/dev/sdb" and one for the terminating null.
    char sd[9];
    EXPECT_TRUE(f.getDriveDeviceName(sd, 1002));
    EXPECT_STREQ(sd, "/dev/sdb");
    EXPECT_FALSE(f.getDriveDeviceName(sd, 1003));
    EXPECT_STREQ(sd, "") << "an unknown element clears the buffer";

    // A pass that finds only one of the two known drives.
    m_devs->nodes = {{"/dev/sg0", ""}, {"/dev/sg12", "/dev/sdc"}};
    // The table is shared with the fixture, so a change made after the facade was built counts in
    // its next call.
    EXPECT_EQ(f.getDeviceMap(dev, 4), Didu::L30_RC_MAP_MISMATCH);
    EXPECT_EQ(dev[1].slotNo, 1002) << "the known entries are still delivered";
    // No ODA entry in /dev.
    m_devs->entries = {"changer", "sg0"};
    std::memset(dev, 0x5A, sizeof(dev));
    EXPECT_EQ(f.getDeviceMap(dev, 4), Didu::L30_RC_NO_DRIVES);
    EXPECT_EQ(dev[0].slotNo, 0x5A5A);
    EXPECT_EQ(f.getDeviceMap(dev, 0), Didu::L30_RC_NO_DRIVES);
}

TEST_F(L30Tgt, LoadMountsAndUnloadPutsTheCartridgeHome)
{
    DiduServiceFacadeL30 f(false);
    // Takes the starting state of both LUNs, so that the pauses during the move report only what
    // the move changes.
    Sync();
    ASSERT_TRUE(Elements()[3001].full);
    EXPECT_EQ(f.moveCartridge(3001, 1001, odsl_test::ID1), 0);
    auto el = Elements();
    EXPECT_TRUE(el[1001].full);
    EXPECT_FALSE(el[3001].full);
    EXPECT_TRUE(MediumIn(1));
    const std::string dir = oda_MountDir(odsl_test::ID1);
    auto drive = m_backend.Drive("sdc");
    ASSERT_TRUE(drive);
    EXPECT_EQ((*drive)["mountDir"], dir);
    // The fake tools log their arguments separated by tabs: the file system type, then the device,
    // then the mount directory.
    EXPECT_NE(ToolLog().find("-t\todaudf\t/dev/sdc\t" + dir), std::string::npos) << ToolLog();
    EXPECT_TRUE(f.checkDriveMounted("/dev/sdc"));

    // Unload through the SDK's eject.
    EXPECT_EQ(f.moveCartridge(1001, 3001, odsl_test::ID1), 0);
    el = Elements();
    EXPECT_TRUE(el[3001].full);
    // The tag shows that the slot holds the same cartridge again, not merely that it is full.
    EXPECT_EQ(el[3001].volumeTag, "CART01");
    EXPECT_FALSE(el[1001].full);
    EXPECT_FALSE(MediumIn(1));
    EXPECT_EQ((*m_backend.Drive("sdc"))["cartridge"], "");
    EXPECT_FALSE(f.checkDriveMounted("/dev/sdc"));
    struct stat st;
    EXPECT_NE(::lstat(dir.c_str(), &st), 0) << "the mount directory is removed";
}

TEST_F(L30Tgt, UnloadFallsBackToTheEjectTool)
{
    DiduServiceFacadeL30 f(false);
    Sync();
    ASSERT_EQ(f.moveCartridge(3001, 1001, odsl_test::ID1), 0);
    // With DoEject made to fail on sdc, the unload must get the cartridge out another way: it
    // pauses for at least 60 virtual seconds and the eject tool runs once.
    m_backend.ScriptFailure("sdc", "DoEject", 0x8000000000000001ULL, 1);
    const std::int64_t before = m_clock.SleptSeconds();
    EXPECT_EQ(f.moveCartridge(1001, 3001, odsl_test::ID1), 0);
    EXPECT_GE(m_clock.SleptSeconds() - before, 60) << "one retry after 60 s";
    // The newline in the pattern leaves out mount lines, where the device is followed by a tab and
    // the directory.
    EXPECT_EQ(Count(ToolLog(), "/dev/sdc\n"), 1) << ToolLog();
    EXPECT_TRUE(Elements()[3001].full);

    // A cartridge whose directory is missing from /media is ejected by the tool.
    ASSERT_EQ(f.moveCartridge(3001, 1001, odsl_test::ID1), 0);
    // Unmounting comes first, since rmdir removes only a directory that is empty and not in use as
    // a mount point.
    m_backend.Unmount("/dev/sdc");
    ::rmdir(oda_MountDir(odsl_test::ID1).c_str());
    EXPECT_EQ(f.moveCartridge(1001, 3001, odsl_test::ID1), 0);
    EXPECT_TRUE(Elements()[3001].full);
}

TEST_F(L30Tgt, MoveRetriesOnAFurtherChanger)
{
    // "/dev/changer" is a scripted front of the tgtd changer that refuses MOVE MEDIUM twice;
    // "/dev/changer1" reaches the changer directly.
    auto front = std::make_shared<scsi_ScriptedDevice>();
    const std::string url = m_tgt.URL(m_tid, 3);
    front->Fail({0xA5}, 0x05, 0x3B, 0x0D, 0, 2);
    // Commands that are not refused go on to the tgtd changer, over a session opened for each one.
    // The URL is captured by value because the handler is kept by the device object.
    front->SetHandler(
        [url](const scsi_Request& a_req, scsi_Reply& a_reply)
        {
            scsi_OpenMode mode;
            mode.readOnly = true;
            scsi_OpenISCSI(url, mode)->Send(a_req, a_reply);
            return true;
        });
    scsi_ScriptedDevice::Register("front", front);
    m_devs->entries.push_back("changer1");
    // Both changer names now lead to the same library, one through the scripted front and one
    // directly, so a move through the second has the same effect on the elements.
    m_devs->ids[0].second = "script:front";
    m_devs->ids.emplace_back("/dev/changer1", url);
    DiduServiceFacadeL30 f(false);
    ASSERT_EQ(f.getDevicesConnected(), 2);
    Sync();
    EXPECT_EQ(f.moveCartridge(3001, 1001, odsl_test::ID1), 0);
    int moves = 0;
    // The front records refused commands as well, so this counts the two failed moves; the
    // successful one does not pass through it.
    for (const auto& c : front->GetCommands())
        moves += c[0] == 0xA5;
    EXPECT_EQ(moves, 2) << "the first move and the retry on /dev/changer, then /dev/changer1";
    EXPECT_TRUE(Elements()[1001].full);
    const auto changers = Didu::GetChangerCollection();
    ASSERT_GE(changers.size(), 2u);
    EXPECT_EQ(changers.at(1), "/dev/changer1");
}

TEST_F(L30Tgt, MountTimesOutTwentyOneTimes)
{
    DiduServiceFacadeL30 f(false);
    Sync();
    m_backend.SetDrive("sdc", "hangMount", "1");
    const std::int64_t before = m_clock.SleptSeconds();
    EXPECT_EQ(f.moveCartridge(3001, 1001, odsl_test::ID1), Didu::L30_RC_MOUNT_TIMEOUT);
    // One first attempt and 20 retries make 21 mount lines. The pauses lie between the attempts,
    // hence 20 of them and at least 300 virtual seconds.
    EXPECT_EQ(Count(ToolLog(), "-t\todaudf\t/dev/sdc"), 21) << ToolLog();
    EXPECT_GE(m_clock.SleptSeconds() - before, 20 * 15) << "20 retries after 15 s each";
    // The hung mount process was sent SIGKILL; it leaves /proc once the kernel has ended it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // This wait uses the real clock, since the end of a process takes real time that the virtual
    // clock does not let pass. The deadline keeps a stuck process from hanging the test.
    while (
        !Didu::FindProcesses(Didu::MOUNT_PROCESS_PROGRAM, oda_MountDir(odsl_test::ID1)).empty() &&
        std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Looked up once more because the loop may also have ended at the deadline.
    EXPECT_TRUE(
        Didu::FindProcesses(Didu::MOUNT_PROCESS_PROGRAM, oda_MountDir(odsl_test::ID1)).empty());
}

// A result other than 0 does not mean that the cartridge stayed in its slot: with the alarm set,
// the load is completed and mounted, and the alarm is reported afterwards.
TEST_F(L30Tgt, DriveAlarmAfterALoad)
{
    DiduServiceFacadeL30 f(false);
    Sync();
    m_backend.SetDrive("sdc", "alarmMain", "2");
    EXPECT_EQ(f.moveCartridge(3001, 1001, odsl_test::ID1), Didu::L30_RC_DRIVE_ALARM);
    EXPECT_EQ((*m_backend.Drive("sdc"))["mountDir"], oda_MountDir(odsl_test::ID1))
        << "mounted all the same";
}
} // namespace
