// Drive operations of the servant ("Korvoline" mode) on the drive backend with the stand-in tools
// and a virtual clock: mount, unmount, eject, information, logs, recording lists, formatting.
#include "i_lif_impl.h"
#include "vuv_fixture.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

extern char** environ;

namespace
{
using vuv_test::Drives;
using vuv_test::ID1;
using vuv_test::ID2;

// Each test gets its own servant on top of the drive fixture. The base is built before m_lif and
// destroyed after it, so the fixture outlives the servant that works on it.
class Kvl : public Drives
{
protected:
    i_Libsdkinterface_i m_lif{"Korvoline"};
};

// Follows the whole double mount: temporary directory, serial number, unmount, final mount under
// the identifier. The tool log proves that the temporary mount took place, since the directory
// itself is gone by the end.
TEST_F(Kvl, MountByDriveNameReadsTheIdentifierThroughTheTemporaryDirectory)
{
    ASSERT_TRUE(m_backend.Load("sdb", ID1));
    EXPECT_EQ(m_lif.MountCartridgeByDriveName_ODA("/dev/sdb"), 0);
    EXPECT_EQ(DriveKey("sdb", "mountDir"), MediaDir(ID1));
    // The temporary directory must not outlive the call, even though the drive was mounted on it
    // for a while.
    EXPECT_FALSE(dirExists(oda_Path("/media/tempdrive1").c_str()));
    const std::string tools = ToolLog();
    const std::string temp = oda_Path("/media/tempdrive1");
    EXPECT_NE(tools.find("mount\t-t\todaudf\t/dev/sdb\t" + temp), std::string::npos) << tools;
    EXPECT_NE(tools.find("umount\t-lf\t" + temp), std::string::npos) << tools;
    EXPECT_NE(tools.find("mount\t-t\todaudf\t/dev/sdb\t" + MediaDir(ID1)), std::string::npos);
    const std::string ev = Events();
    EXPECT_NE(ev.find("] Medium serial number detected: " + std::string(ID1)), std::string::npos);
    EXPECT_NE(ev.find("] Drive responding and mounted. Mount status: 0"), std::string::npos);
    EXPECT_TRUE(m_lif.IsCartridgeMounted_ODA("/dev/sdb"));

    // mounted already: one information call, no tool, an error event
    const int before = Calls("sdb", "GetInformation");
    // Calls and virtual time add up over the whole test, so the second mount is measured as a
    // difference from these values.
    const std::int64_t slept = Slept();
    vuv_ResetLastEvent();
    EXPECT_EQ(m_lif.MountCartridgeByDriveName_ODA("/dev/sdb"), 0);
    EXPECT_EQ(Calls("sdb", "GetInformation") - before, 1);
    // MountCheck pauses once before it acts on an answer, so even the shortest path takes 1.
    EXPECT_EQ(Slept() - slept, 1);
    EXPECT_NE(Events().rfind("] ERROR: Cartridge already mounted"), std::string::npos);
}

// Pins the cost of the polling loops on a drive without cartridge, where each of them runs to its
// end.
TEST_F(Kvl, EmptyDrive)
{
    EXPECT_FALSE(m_lif.IsCartridgeMounted_ODA("/dev/sdb"));
    // One information call and one pause per round of MountCheck, all 21 rounds, because the
    // capacity stays 0.
    EXPECT_EQ(Calls("sdb", "GetInformation"), 21);
    EXPECT_EQ(Slept(), 21);
    EXPECT_EQ(m_lif.MountCartridgeByID_ODA("/dev/sdb", ID1), -1);
    // The mount first spends another 21 rounds on the mount check and then all 70 presence queries
    // before it gives up.
    EXPECT_EQ(Calls("sdb", "CheckMediaExist"), 70);
    EXPECT_NE(Events().find("] ERROR: Media does not exists in drive: /dev/sdb"),
              std::string::npos);
    // The missing cartridge is noticed before the mount loop, so neither mount nor unmount was
    // run.
    EXPECT_EQ(ToolLog(), "");
    EXPECT_EQ(m_lif.MountCartridgeByID_ODA("", ID1), -1);
}

// Covers the three ways an attempt can fail and checks that each gives its own result: the tool's
// status, -1, or the mount status of the drive.
TEST_F(Kvl, MountAttemptsThatFail)
{
    ASSERT_TRUE(m_backend.Load("sdb", ID1));
    // the mount tool failing six times: six unmounts of the drive, the tool's last status
    m_backend.SetDrive("sdb", "mountFail", "no luck");
    const CORBA::Long r = m_lif.MountCartridgeByID_ODA("/dev/sdb", ID1);
    EXPECT_NE(r, 0);
    // A positive value shows that the tool's own status came through and not the general -1.
    EXPECT_GT(r, 0);
    const std::string tools = ToolLog();
    std::size_t n = 0;
    // Counts the unmounts by device path. Each of the six failed attempts must clean up once, the
    // last one included.
    for (std::size_t p = tools.find("umount\t-lf\t/dev/sdb"); p != std::string::npos;
         p = tools.find("umount\t-lf\t/dev/sdb", p + 1))
        ++n;
    EXPECT_EQ(n, 6u) << tools;
    // Clears the tool failure, so that the cases below get past the mount tool and fail on what
    // the drive reports.
    m_backend.SetDrive("sdb", "mountFail", "");

    // mounted with mount status 0 but a non-zero access mode: no usable mount
    m_backend.SetCartridge(ID1, "accessMode", "2");
    EXPECT_EQ(m_lif.MountCartridgeByID_ODA("/dev/sdb", ID1), -1);
    // a mount status the drive reports is the result
    m_backend.SetCartridge(ID1, "accessMode", "0");
    m_backend.SetCartridge(ID1, "mountStatus", std::to_string(0x80000030u));
    // The status has its top bit set and comes back negative in a CORBA::Long, so it is cast to
    // unsigned before it is compared.
    EXPECT_EQ(std::uint32_t(m_lif.MountCartridgeByID_ODA("/dev/sdb", ID1)), 0x80000030u);
    // The event shows one status three ways: 2147483696 is the decimal form of 0x80000030,
    // followed by the hexadecimal digits and the text.
    EXPECT_NE(Events().find("] ERROR: Drive responding but not mounted. Mount status: 2147483696/"
                            "80000030 (corrupt media error)."),
              std::string::npos)
        << Events();
}

// Checks both unmount calls, and that a refused target stops before the tool is run.
TEST_F(Kvl, UnmountByIdentifierAndByPath)
{
    ASSERT_TRUE(m_backend.Load("sdb", ID1));
    MountDirect("sdb", ID1);
    // The dash and the blanks at the end are cut off, so the padded identifier still leads to the
    // directory of ID1.
    EXPECT_EQ(m_lif.UnmountCartridgeByID_ODA((std::string(ID1) + "-  ").c_str()), 0);
    EXPECT_EQ(DriveKey("sdb", "mountDir"), "");
    // Unmounting by identifier also removes the mount directory.
    EXPECT_FALSE(dirExists(MediaDir(ID1).c_str()));
    EXPECT_NE(ToolLog().find("umount\t-lf\t" + MediaDir(ID1)), std::string::npos);

    // Nothing alphanumeric is left after trimming, so no directory can be built.
    EXPECT_EQ(m_lif.UnmountCartridgeByID_ODA("-- "), -1);
    // This one ends in a letter, so trimming changes nothing and the refusal has to come from
    // oda_MountDir.
    EXPECT_EQ(m_lif.UnmountCartridgeByID_ODA("../../etc"), -1);
    EXPECT_NE(Events().find("] Invalid cartridge to umount. Exit."), std::string::npos);

    MountDirect("sdb", ID1);
    EXPECT_EQ(m_lif.UnmountCartridge_ODA("/dev/sdb"), 0);
    EXPECT_EQ(DriveKey("sdb", "mountDir"), "");
    // targets outside "/dev/<name>" and "/media/<name>" never reach the tool
    const std::string before = ToolLog();
    // Each entry breaks another part of the rule: a parent step below "/media/", a path outside
    // both prefixes, a parent step below "/dev/", a missing leading slash, and an empty target.
    for (const char* bad : {"/media/../home", "/etc", "/dev/../etc", "media/x", ""})
        EXPECT_EQ(m_lif.UnmountCartridge_ODA(bad), -1) << bad;
    // Comparing the whole log shows that no tool at all was started, not just that no unmount
    // succeeded.
    EXPECT_EQ(ToolLog(), before);
}

// Walks through refusal, forced eject, the fallback to the eject tool, and a cartridge that does
// not come out.
TEST_F(Kvl, Eject)
{
    ASSERT_TRUE(m_backend.Load("sdb", ID1));
    MountDirect("sdb", ID1);
    // not forced while mounted: refused, nothing ejected
    EXPECT_FALSE(m_lif.EjectCartridge_ODA("/dev/sdb", false));
    // The refusal must come before any eject, so the cartridge is still in the drive.
    EXPECT_EQ(DriveKey("sdb", "present"), "1");
    EXPECT_NE(Events().find("Cannot eject media."), std::string::npos);
    // forced: unmounted and ejected
    EXPECT_TRUE(m_lif.EjectCartridge_ODA("/dev/sdb", true));
    EXPECT_EQ(DriveKey("sdb", "present"), "0");
    // The forced eject has to unmount first; an empty mountDir shows that it did.
    EXPECT_EQ(DriveKey("sdb", "mountDir"), "");

    // the SDK's eject failing, the eject tool empties the drive
    m_backend.Unload("sdb");
    ASSERT_TRUE(m_backend.Load("sdb", ID1));
    // The SDK eject is made to fail once, which leaves the cartridge in the drive for the eject
    // tool to remove.
    m_backend.ScriptFailure("sdb", "DoEject", 0x8000000000000009ULL, 1);
    EXPECT_TRUE(m_lif.EjectCartridge_ODA("/dev/sdb", false));
    EXPECT_NE(ToolLog().find("eject\t/dev/sdb"), std::string::npos);

    // a drive that keeps its cartridge: three tool runs, false
    m_backend.Unload("sdb");
    ASSERT_TRUE(m_backend.Load("sdb", ID1));
    m_backend.ScriptFailure("sdb", "DoEject", 0x8000000000000009ULL, 1);
    // With the tool failing as well, all three retries run and the cartridge is still there at the
    // end.
    m_backend.SetDrive("sdb", "ejectFail", "stuck");
    const std::int64_t slept = Slept();
    EXPECT_FALSE(m_lif.EjectCartridge_ODA("/dev/sdb", false));
    // 21 pauses come from the mount check on an unmounted drive, and 6 from three tool runs with a
    // pause of 2 each.
    EXPECT_EQ(Slept() - slept, 21 + 6);
    // Force does not get round the check of the drive path.
    EXPECT_FALSE(m_lif.EjectCartridge_ODA("../sdb", true));
}

// Covers the drive and medium records, including what they hold after a failure and how long the
// waits take.
TEST_F(Kvl, InformationRecords)
{
    m_backend.SetDrive("sdb", "alarmMain", "3");
    m_backend.SetDrive("sdb", "alarmSub", "513");
    tlx::i_ODADriveInfo_t_var d;
    EXPECT_EQ(m_lif.GetODAdriveInfo("/dev/sdb", d.out()), 0);
    EXPECT_STREQ(d->serialNo.in(), "DRIVE-SDB");
    EXPECT_STREQ(d->driveModel.in(), "ODS-D380U");
    EXPECT_STREQ(d->firmwareVer.in(), "0103");
    EXPECT_EQ(d->alarm_mainCode, 3);
    EXPECT_EQ(d->alarm_subCode, 513u);
    // The same holder is used again after a good call, so the empty serial number below shows that
    // a failed query returns a fresh record and not the values of the last drive.
    EXPECT_NE(m_lif.GetODAdriveInfo("/dev/nodrive", d.out()), 0);
    EXPECT_STREQ(d->serialNo.in(), "");

    ASSERT_TRUE(m_backend.Load("sdb", ID1));
    CORBA::Boolean present = false;
    EXPECT_EQ(m_lif.IsMediumPresentinDrive_ODA("/dev/sdb", present), 0);
    EXPECT_TRUE(present);
    const std::int64_t s0 = Slept();
    EXPECT_EQ(m_lif.IsMediumPresentinDrive_ODA("/dev/sdc", present), 0);
    EXPECT_FALSE(present);
    // An empty drive still gives result 0; absence is told through the flag, and only after 50
    // units of waiting.
    EXPECT_EQ(Slept() - s0, 50);

    // not mounted: capacity stays 0, result 1 after five calls, no detail lines
    tlx::i_ODAMediumInfo_t_var m;
    const std::int64_t s1 = Slept();
    // The medium record is filled as far as the drive knows it: the serial number is there
    // although the result is 1 for want of a capacity.
    EXPECT_EQ(m_lif.GetODAMediumInfo("/dev/sdb", m.out()), 1);
    EXPECT_EQ(Slept() - s1, 5);
    EXPECT_STREQ(m->serialNumber.in(), ID1);
    // The detail lines are written only for a complete record, which is checked here before the
    // mount makes one available.
    EXPECT_EQ(Events().find("Serial Number   = "), std::string::npos);

    MountDirect("sdb", ID1);
    EXPECT_EQ(m_lif.GetODAMediumInfo("/dev/sdb", m.out()), 0);
    EXPECT_EQ(m->capacity, 1000000u);
    EXPECT_EQ(m->mediumType, 0xE2);
    EXPECT_NE(Events().find("drivestatus:0\nSerial Number   = " + std::string(ID1) +
                            "\nMount Status    = 0\nCapacity        = 1000000"),
              std::string::npos)
        << Events();
    CORBA::Octet type = 0;
    EXPECT_EQ(m_lif.GetODAMediumType("/dev/sdb", type), 0);
    EXPECT_EQ(type, 0xE2);
}

// Finalizing is allowed by medium type, and the type is checked before the SDK is called.
TEST_F(Kvl, FinalizeOnlyWriteOnceTypes)
{
    ASSERT_TRUE(m_backend.Load("sdb", ID1)); // 0xE2, rewritable
    ASSERT_TRUE(m_backend.Load("sdc", ID2)); // 0xE1, write-once
    EXPECT_EQ(m_lif.FinalizeMedium_ODA("/dev/sdb"), 1);
    // Result 1 alone could also come from the SDK; the call count shows that the rewritable medium
    // was never passed on.
    EXPECT_EQ(Calls("sdb", "DoFinalize"), 0);
    EXPECT_EQ(m_lif.FinalizeMedium_ODA("/dev/sdc"), 0);
    EXPECT_EQ(DriveKey("sdc", "finalizes"), "1");
    // Two further types that must be accepted as well. The same cartridge is given each type in
    // turn.
    for (int t : {0xE3, 0xE7})
    {
        m_backend.SetCartridge(ID2, "mediumType", std::to_string(t));
        EXPECT_EQ(m_lif.FinalizeMedium_ODA("/dev/sdc"), 0) << t;
    }
    EXPECT_NE(m_lif.FinalizeMedium_ODA("/dev/nodrive"), 0);
}

// Checks the size limit of the recording list and that entries keep their order and values.
TEST_F(Kvl, RecordingLists)
{
    ASSERT_TRUE(m_backend.Load("sdb", ID1));
    MountDirect("sdb", ID1);
    const std::string file = MediaDir(ID1) + "/f";
    // Pairs the number of entries on the cartridge with the expected result and list length. 255
    // is the last size returned in full; from 256 on the result is 1 and the list is empty, not
    // cut short.
    struct Case
    {
        std::size_t entries;
        CORBA::ULong result;
        std::size_t length;
    } cases[] = {{0, 0, 0}, {8, 0, 8}, {9, 0, 9}, {255, 0, 255}, {256, 1, 0}, {300, 1, 0}};
    for (const Case& c : cases)
    {
        std::vector<std::pair<std::uint32_t, std::uint64_t>> discs;
        // Ids start at 1 and sizes at 1000, so each entry differs and a shifted or repeated one is
        // noticed in the checks below.
        for (std::size_t i = 0; i < c.entries; ++i)
            discs.emplace_back(std::uint32_t(i + 1), 1000 + i);
        m_backend.SetDiscs(ID1, "f", discs);
        tlx::i_ODAFileRecordingInfo_v_t_var v;
        EXPECT_EQ(m_lif.GetODAFileRecordingInfo(file.c_str(), v.out()), c.result) << c.entries;
        ASSERT_EQ(v->length(), c.length) << c.entries;
        for (CORBA::ULong i = 0; i < v->length(); ++i)
        {
            EXPECT_EQ(v[i].discId, i + 1);
            EXPECT_EQ(v[i].fileSize, 1000u + i);
        }
    }
    tlx::i_ODAFileRecordingInfo_v_t_var v;
    // A missing file gives an error together with an empty list, which the client can still read.
    EXPECT_NE(m_lif.GetODAFileRecordingInfo((MediaDir(ID1) + "/missing").c_str(), v.out()), 0u);
    EXPECT_EQ(v->length(), 0u);
    // The index in the event counts from 0, so [8] is the ninth entry, with id 9 and size 1008.
    EXPECT_NE(Events().find("FileRecordingInfoVector[8] = {discId(9), fileSize(1008)}"),
              std::string::npos);
}

// Log files may only be created new, under a plain file name, in the log directory.
TEST_F(Kvl, LogOutputFiles)
{
    EXPECT_EQ(m_lif.GetDriveLog("/dev/sdb", "drive.log"), 0);
    const std::string path = oda_Path("/var/opt/tlx/log/drive.log");
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Readable by owner and group and closed to others, whatever the drive's log contains.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_NE(m_root.Read("/var/opt/tlx/log/drive.log").find("drive log of sdb"),
              std::string::npos);
    // an existing file is not overwritten; names other than one file name are refused
    EXPECT_EQ(m_lif.GetDriveLog("/dev/sdb", "drive.log"), -1);
    const std::string outside = m_root.Dir() + "/outside.log";
    // An absolute path, a parent step, the parent itself, an empty name and a subdirectory. Both
    // log calls have to refuse each of them with -1.
    for (const std::string& bad : {outside, std::string("../outside.log"), std::string(".."),
                                   std::string(""), std::string("a/b")})
    {
        EXPECT_EQ(m_lif.GetDriveLog("/dev/sdb", bad.c_str()), -1) << bad;
        EXPECT_EQ(m_lif.GetDriverLog(bad.c_str()), -1) << bad;
    }
    EXPECT_FALSE(fileExists(outside.c_str()));
    // a link planted under the name is not followed
    ASSERT_EQ(::symlink(outside.c_str(), oda_Path("/var/opt/tlx/log/link.log").c_str()), 0);
    // The link's target does not exist yet, so following the link would create it; the check below
    // shows that it was not.
    EXPECT_EQ(m_lif.GetDriverLog("link.log"), -1);
    EXPECT_FALSE(fileExists(outside.c_str()));
    EXPECT_EQ(m_lif.GetDriverLog("driver.log"), 0);
    EXPECT_EQ(m_root.Read("/var/opt/tlx/log/driver.log"), "driver log\n");
}

// A failed fetch leaves no file behind, so the same name works once the drive answers.
TEST_F(Kvl, FailedLogFetchLeavesNoFile)
{
    const std::string path = oda_Path("/var/opt/tlx/log/retry.log");
    // Only the next call fails, so the second fetch below can succeed without any change to the
    // setup.
    m_backend.ScriptFailure("sdb", "GetDriveLog", 0x30, 1);
    // The SDK's status is handed through to the client as it is.
    EXPECT_EQ(m_lif.GetDriveLog("/dev/sdb", "retry.log"), 0x30);
    EXPECT_FALSE(fileExists(path.c_str()));
    // Depends on the clean-up: a file left by the failed fetch would make this call return -1, as
    // an existing file does in LogOutputFiles.
    EXPECT_EQ(m_lif.GetDriveLog("/dev/sdb", "retry.log"), 0);
    EXPECT_NE(m_root.Read("/var/opt/tlx/log/retry.log").find("drive log of sdb"),
              std::string::npos);

    const std::string driver = oda_Path("/var/opt/tlx/log/driver2.log");
    m_backend.ScriptFailure("", "GetDriverLog", 0x31, 1);
    // The driver log must follow the same rule as the drive log: status passed on, no file left,
    // name free for the next call.
    EXPECT_EQ(m_lif.GetDriverLog("driver2.log"), 0x31);
    EXPECT_FALSE(fileExists(driver.c_str()));
    EXPECT_EQ(m_lif.GetDriverLog("driver2.log"), 0);
    EXPECT_EQ(m_root.Read("/var/opt/tlx/log/driver2.log"), "driver log\n");
}

// Covers flushing, which needs a mounted cartridge, and the drive list built from the device
// entries.
TEST_F(Kvl, FlushAndDeviceMap)
{
    ASSERT_TRUE(m_backend.Load("sdb", ID1));
    EXPECT_NE(m_lif.FlushBufferToMedia_ODA("/dev/sdb"), 0); // not mounted
    MountDirect("sdb", ID1);
    EXPECT_EQ(m_lif.FlushBufferToMedia_ODA("/dev/sdb"), 0);
    EXPECT_EQ(DriveKey("sdb", "flushes"), "1");

    // "/dev" below the root lists ODA-sdb and ODA-sdc: the first listed, three characters
    ::unlink((m_root.Dir() + "/dev/ODA-sdc").c_str());
    ::unlink((m_root.Dir() + "/dev/ODA-sdb").c_str());
    // The temporary stream is closed at the end of the statement and leaves an empty file. With
    // the other two entries removed, this is the only one that can be listed.
    std::ofstream(m_root.Dir() + "/dev/ODA-sdbXYZ");
    tlx::i_driveNameSeq_t_var names;
    EXPECT_EQ(m_lif.GetDrivename_ODA(names.out()), 0);
    ASSERT_EQ(names->length(), 1u);
    EXPECT_EQ(names[0].slotNo, 65535);
    // The three characters after "ODA-" make the name, so "ODA-sdbXYZ" is reported as "sdb".
    EXPECT_STREQ(names[0].deviceName.in(), "sdb");
    ::unlink((m_root.Dir() + "/dev/ODA-sdbXYZ").c_str());
    // With no entry left the call fails, but the client still gets a valid sequence of length 0.
    EXPECT_EQ(m_lif.GetDrivename_ODA(names.out()), -1);
    EXPECT_EQ(names->length(), 0u);
    EXPECT_NE(Events().find("] No Drives Found in /dev/ODA-"), std::string::npos);
}
} // namespace
