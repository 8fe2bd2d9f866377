// Formatting on the drive backend: through the device or the mount directory, the remount, the
// refusals before any SDK call, a failing erase and the clean-up of left-over processes.
#include "DiduL30Devices.h"
#include "i_lif_impl.h"
#include "vuv_fixture.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

// Calls the servant's FormatMedium_ODA in drive mode on the fake backend and judges it by what it
// leaves behind: drive keys, call counters, the tool log and the virtual clock. Each test loads a
// cartridge before it formats, and scripts a failure before the call that is to meet it. The
// return value tells the outcomes apart: 0 is done, 2 erased but not mounted, 3 refused without an
// erase, and a scripted SDK code comes back unchanged.
extern char** environ;

namespace
{
using vuv_test::Drives;
using vuv_test::ID1;
using vuv_test::ID2;

class Format : public Drives
{
protected:
    Format()
    {
        // sg0 has no block device, sg1 leads to sdb, and sg2 leads to sdaa, for which the backend
        // has no drive. The refusal cases rest on these rows.
        auto devs = std::make_shared<Didu::L30DeviceTable>();
        devs->nodes = {{"/dev/sg0", ""}, {"/dev/sg1", "/dev/sdb"}, {"/dev/sg2", "/dev/sdaa"}};
        Didu::SetL30Devices(devs);
    }
    ~Format() override { Didu::SetL30Devices(nullptr); }
    pid_t Spawn(std::vector<std::string> a_args)
    {
        // The pointers lead into the strings of a_args, and the list must end with a null pointer.
        std::vector<char*> argv;
        for (std::string& a : a_args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        pid_t pid = -1;
        EXPECT_EQ(::posix_spawn(&pid, TLX_VUV_LOOKALIKE, nullptr, nullptr, argv.data(), environ),
                  0);
        return pid;
    }
    i_Libsdkinterface_i m_lif{"Korvoline"};
};

TEST_F(Format, UnmountedThroughTheBlockDeviceOfAGenericNode)
{
    ASSERT_TRUE(m_backend.Load("sdb", ID1));
    m_backend.SetCartridge(ID1, "used", "500");
    EXPECT_EQ(m_lif.FormatMedium_ODA("/dev/sg1", ID1), 0);
    EXPECT_EQ(DriveKey("sdb", "formats"), "1");
    EXPECT_EQ(DriveKey("sdb", "mountDir"), MediaDir(ID1));
    EXPECT_NE(ToolLog().find("mount\t-t\todaudf\t/dev/sdb\t" + MediaDir(ID1)), std::string::npos);
    EXPECT_EQ(Slept(), 0);
    EXPECT_NE(Events().find("] Format Media Done"), std::string::npos);
}

TEST_F(Format, MountedThroughItsDirectory)
{
    ASSERT_TRUE(m_backend.Load("sdb", ID1));
    MountDirect("sdb", ID1);
    std::ofstream(MediaDir(ID1) + "/old") << "data";
    EXPECT_EQ(m_lif.FormatMedium_ODA("/dev/sdb", ID1), 0);
    EXPECT_FALSE(fileExists((MediaDir(ID1) + "/old").c_str()));
    EXPECT_NE(Events().find("] Mount Point: " + MediaDir(ID1)), std::string::npos);
    EXPECT_EQ(DriveKey("sdb", "formats"), "1");
}

TEST_F(Format, MountedCartridgeOfAnotherSerialIsNotErased)
{
    ASSERT_TRUE(m_backend.Load("sdb", ID1));
    MountDirect("sdb", ID1);
    std::ofstream(MediaDir(ID1) + "/keep") << "data";
    // ID2 is a well-formed serial of a known cartridge, but ID1 is the one mounted, and that alone
    // gives the refusal.
    EXPECT_EQ(m_lif.FormatMedium_ODA("/dev/sdb", ID2), 3);
    EXPECT_EQ(Calls("sdb", "DoAllDelete"), 0);
    EXPECT_TRUE(fileExists((MediaDir(ID1) + "/keep").c_str()));
}

TEST_F(Format, RefusedBeforeAnySdkCall)
{
    ASSERT_TRUE(m_backend.Load("sdb", ID1));
    struct Case
    {
        // First three bad serials, then sg9 which is not in the table, sg0, sg2, sdaa named
        // directly, and a path without "/dev/".
        const char* path;
        const char* serial;
    } cases[] = {{"/dev/sdb", ""},   {"/dev/sdb", "ab"}, {"/dev/sdb", "../../etc/x"},
                 {"/dev/sg9", ID1},  {"/dev/sg0", ID1},  {"/dev/sg2", ID1},
                 {"/dev/sdaa", ID1}, {"sdb", ID1}};
    for (const Case& c : cases)
        EXPECT_EQ(m_lif.FormatMedium_ODA(c.path, c.serial), 3) << c.path << " " << c.serial;
    EXPECT_EQ(Calls("sdb", "GetInformation"), 0);
    EXPECT_EQ(Calls("sdb", "DoAllDelete"), 0);
    EXPECT_EQ(ToolLog(), "");
}

TEST_F(Format, SerialOf25CharactersUsesItsFirst19)
{
    // 19 + 6 = 25 characters. The backend knows the cartridge by all of them, the mount directory
    // by the first 19.
    const std::string id = std::string(ID1) + "XYZUV1";
    m_backend.AddCartridge(id, 0xE2, 1000000);
    ASSERT_TRUE(m_backend.Load("sdc", id));
    EXPECT_EQ(m_lif.FormatMedium_ODA("/dev/sdc", id.c_str()), 0);
    EXPECT_EQ(DriveKey("sdc", "mountDir"), MediaDir(ID1));
}

TEST_F(Format, FailingEraseCleansUpOnlyLookAlikes)
{
    ASSERT_TRUE(m_backend.Load("sdb", ID1));
    MountDirect("sdb", ID1);
    // Program name and device must both fit: the third process has another device, the fourth
    // another name.
    const pid_t fmt = Spawn({"DoAllDelete", "/dev/sdb"});
    const pid_t fs = Spawn({"/tmp/odaudfsg", "/dev/sdb", MediaDir(ID1)});
    const pid_t otherDev = Spawn({"DoAllDelete", "/dev/sdc"});
    const pid_t otherProg = Spawn({"sleeper", "/dev/sdb"});
    ::usleep(200000);
    m_backend.ScriptFailure("sdb", "DoAllDelete", 0x8000000000000009ULL, 1);
    EXPECT_EQ(std::uint64_t(m_lif.FormatMedium_ODA("/dev/sdb", ID1)), 0x8000000000000009ULL);
    EXPECT_EQ(Slept(), 30);
    EXPECT_NE(ToolLog().find("umount\t" + MediaDir(ID1)), std::string::npos);
    for (pid_t p : {fmt, fs})
    {
        int status = 0;
        ASSERT_EQ(::waitpid(p, &status, 0), p);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << p;
    }
    for (pid_t p : {otherDev, otherProg})
    {
        int status = 0;
        // With WNOHANG, 0 means the child still runs. It is then killed and reaped, since it would
        // never end by itself.
        EXPECT_EQ(::waitpid(p, &status, WNOHANG), 0) << "signalled a process that is no look-alike";
        ::kill(p, SIGKILL);
        ::waitpid(p, &status, 0);
    }
}

TEST_F(Format, FailingEraseOfAnUnmountedCartridge)
{
    ASSERT_TRUE(m_backend.Load("sdb", ID1));
    m_backend.ScriptFailure("sdb", "DoAllDelete", 0x8000000000000008ULL, 1);
    EXPECT_EQ(std::uint64_t(m_lif.FormatMedium_ODA("/dev/sdb", ID1)), 0x8000000000000008ULL);
    EXPECT_EQ(DriveKey("sdb", "mountDir"), "");
    EXPECT_EQ(ToolLog(), "");
    // the erase works, the mount does not: 2
    m_backend.SetDrive("sdb", "mountFail", "no");
    // The scripted failure was for one call and is used up, so this erase succeeds.
    EXPECT_EQ(m_lif.FormatMedium_ODA("/dev/sdb", ID1), 2);
}
} // namespace
