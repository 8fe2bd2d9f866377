/*
 * Runs the drive SDK calls against a scripted drive whose state is set through oda_Backend. The
 * fixture registers drive sdb and one cartridge but loads nothing, so a test that needs a medium
 * first loads and mounts it, by hand or with LoadAndMount. The tests then name the drive by device
 * path or by mount directory and compare return codes, filled buffers and the backend's state
 * afterwards. A temporary root per test keeps their files apart.
 */
#include "odadrivesdk.h"

#include "oda_backend.h"
#include "oda_paths.h"
#include "oda_test_root.h"

#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
// Exactly 19 characters with a blank in fourth place, so the mount directory name is the whole
// identifier.
const char* const c_id = "001 CARTRIDGE000001";

class OdaSdk : public ::testing::Test
{
protected:
    OdaSdk()
    {
        m_backend.AddDrive("sdb", "DRV0001");
        m_backend.AddCartridge(c_id, 0xE1, 1000000, "1000000001");
        // Depends on TLX_ROOT, which m_root has already set by the time this body runs.
        m_mountDir = oda_MountDir(c_id);
    }
    // A test may install a clock that refers to its own local variable, so the clock must not
    // outlive that test.
    ~OdaSdk() override { oda_SetClock(nullptr); }

    // A failed ASSERT in here returns from this helper only; the calling test goes on.
    void LoadAndMount()
    {
        ASSERT_TRUE(m_backend.Load("sdb", c_id));
        ::mkdir(m_mountDir.c_str(), 0755);
        ASSERT_TRUE(m_backend.Mount("sdb", m_mountDir));
    }

    // Declared before m_backend so that the environment is set when the backend is constructed and
    // the directory outlives it.
    oda_TestRoot m_root;
    oda_Backend m_backend;
    std::string m_mountDir;
};
} // namespace

TEST_F(OdaSdk, DeviceInformation)
{
    // 25 characters, more than the field takes, to show the cut.
    m_backend.SetDrive("sdb", "model", "ODS-D380U-LONG-MODEL-NAME");
    m_backend.SetDrive("sdb", "alarmMain", "3");
    // Drive state is set as text; the alarm codes are read from decimal as well as from 0x hex.
    m_backend.SetDrive("sdb", "alarmSub", "0x1234");
    ODADriveSDK_DeviceInfo info;
    ASSERT_EQ(ODADriveSDK_GetDeviceInformation("/dev/sdb", &info), 0u);
    EXPECT_STREQ(info.serialNumber, "DRV0001");
    EXPECT_STREQ(info.modelName, "ODS-D380U-LONG-M"); // at most 16 characters
    EXPECT_STREQ(info.firmwareVersion, "0103");
    EXPECT_EQ(info.alarmCode.mainCode, 3);
    EXPECT_EQ(info.alarmCode.subCode, 0x1234);
    // A path under /dev that matches no drive is answered NO_DEVICE, and "/dev/../sdb" does not
    // reach sdb. A bare name or null is a wrong parameter instead.
    EXPECT_EQ(ODADriveSDK_GetDeviceInformation("/dev/sdz", &info), ODADriveSDK_ERR_NO_DEVICE);
    EXPECT_EQ(ODADriveSDK_GetDeviceInformation("/dev/../sdb", &info), ODADriveSDK_ERR_NO_DEVICE);
    EXPECT_EQ(ODADriveSDK_GetDeviceInformation("sdb", &info), ODADriveSDK_ERR_INVALID_PARAMETER);
    EXPECT_EQ(ODADriveSDK_GetDeviceInformation(nullptr, &info), ODADriveSDK_ERR_INVALID_PARAMETER);
}

// Capacity is non-zero only while the file system is mounted; presence follows load and eject.
TEST_F(OdaSdk, InformationPresenceAndEject)
{
    ODADriveSDK_BasicInfo info;
    std::uint32_t exist = 7;
    EXPECT_EQ(ODADriveSDK_GetInformation("/dev/sdb", &info), ODADriveSDK_ERR_NO_CARTRIDGE);
    // An empty drive is a successful answer here, with the absence given in exist, while
    // GetInformation returns it as an error code.
    ASSERT_EQ(ODADriveSDK_CheckMediaExist("/dev/sdb", &exist), 0u);
    EXPECT_EQ(exist, ODADriveSDK_NO_CARTRIDGE);

    ASSERT_TRUE(m_backend.Load("sdb", c_id));
    // Refused because the drive is occupied; an unregistered identifier alone does not stop a
    // load, as LongSerialNumberFillsField shows.
    EXPECT_FALSE(m_backend.Load("sdb", "001 OTHER"));
    ASSERT_EQ(ODADriveSDK_CheckMediaExist("/dev/sdb", &exist), 0u);
    EXPECT_EQ(exist, ODADriveSDK_CARTRIDGE_EXIST);
    ASSERT_EQ(ODADriveSDK_GetInformation("/dev/sdb", &info), 0u);
    // The length is bounded because an identifier of 32 characters leaves no room for a NUL.
    EXPECT_EQ(std::string(info.serialNumber, strnlen(info.serialNumber, 32)), c_id);
    EXPECT_EQ(info.mediumType, 0xE1);
    EXPECT_EQ(info.usageInfo.capacity, 0u);

    ::mkdir(m_mountDir.c_str(), 0755);
    ASSERT_TRUE(m_backend.Mount("sdb", m_mountDir));
    ASSERT_EQ(ODADriveSDK_GetInformation("/dev/sdb", &info), 0u);
    EXPECT_EQ(info.usageInfo.capacity, 1000000u);
    // The mount directory names the drive too.
    ASSERT_EQ(ODADriveSDK_GetInformation(m_mountDir.c_str(), &info), 0u);
    EXPECT_EQ(info.usageInfo.capacity, 1000000u);

    // The eject goes by mount directory, yet the device path sees its effect, and the drive's
    // mountDir is cleared with it.
    ASSERT_EQ(ODADriveSDK_DoEject(m_mountDir.c_str()), 0u);
    ASSERT_EQ(ODADriveSDK_CheckMediaExist("/dev/sdb", &exist), 0u);
    EXPECT_EQ(exist, ODADriveSDK_NO_CARTRIDGE);
    EXPECT_EQ(ODADriveSDK_DoEject("/dev/sdb"), ODADriveSDK_ERR_NO_CARTRIDGE);
    EXPECT_EQ(m_backend.Drive("sdb")->at("mountDir"), "");
    // The ejected cartridge still waits to be taken out: the first Unload returns its identifier,
    // the second finds nothing and returns an empty string.
    EXPECT_EQ(m_backend.Unload("sdb"), c_id);
    EXPECT_EQ(m_backend.Unload("sdb"), "");
}

// A 32-character identifier fills the field without a NUL.
TEST_F(OdaSdk, LongSerialNumberFillsField)
{
    std::string id(32, 'A');
    // This identifier was never given to AddCartridge; Load accepts it all the same.
    ASSERT_TRUE(m_backend.Load("sdb", id));
    ODADriveSDK_BasicInfo info;
    ASSERT_EQ(ODADriveSDK_GetInformation("/dev/sdb", &info), 0u);
    EXPECT_EQ(std::string(info.serialNumber, 32), id);
}

TEST_F(OdaSdk, ScriptedFailuresCountDown)
{
    LoadAndMount();
    // The last argument is how many calls fail. The third eject returns 0 and not
    // ERR_NO_CARTRIDGE, so the two failed ones left the cartridge in the drive.
    m_backend.ScriptFailure("sdb", "DoEject", 0x8000000000000042ULL, 2);
    EXPECT_EQ(ODADriveSDK_DoEject("/dev/sdb"), 0x8000000000000042ULL);
    EXPECT_EQ(ODADriveSDK_DoEject("/dev/sdb"), 0x8000000000000042ULL);
    EXPECT_EQ(ODADriveSDK_DoEject("/dev/sdb"), 0u);

    // With no count given, the failure is still there on the third call.
    m_backend.ScriptFailure("sdb", "FlushVolumeBuffers", 5);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(ODADriveSDK_FlushVolumeBuffers("/dev/sdb"), 5u);
    // GetDriverLog takes no device, so its failure is scripted under an empty drive name.
    m_backend.ScriptFailure("", "GetDriverLog", 9, 1);
    std::string log = m_root.Dir() + "/driver.log";
    EXPECT_EQ(ODADriveSDK_GetDriverLog(ODADriveSDK_DRIVER_LOG_ONLY, log.c_str()), 9u);
    EXPECT_EQ(ODADriveSDK_GetDriverLog(ODADriveSDK_DRIVER_LOG_ONLY, log.c_str()), 0u);
}

// After a load a drive scripted to answer late stays not ready until the clock has moved on.
TEST_F(OdaSdk, AnswerDelayFollowsTheClock)
{
    std::int64_t now = 1000;
    // The lambda captures now by reference, so adding to now moves the clock without setting it
    // again.
    oda_SetClock([&] { return now; });
    m_backend.SetDrive("sdb", "answerDelayMs", "40000");
    ASSERT_TRUE(m_backend.Load("sdb", c_id));
    ODADriveSDK_BasicInfo info;
    EXPECT_EQ(ODADriveSDK_GetInformation("/dev/sdb", &info), ODADriveSDK_ERR_NOT_READY);
    // The delay runs from the load at 1000: at 40999 the drive is not ready, at 41000 it answers.
    now += 39999;
    EXPECT_EQ(ODADriveSDK_GetInformation("/dev/sdb", &info), ODADriveSDK_ERR_NOT_READY);
    now += 1;
    EXPECT_EQ(ODADriveSDK_GetInformation("/dev/sdb", &info), 0u);
}

namespace
{
// At file scope because the callback is a plain function; clear it before each use.
std::vector<std::uint32_t> s_progress;
// Lets discs 1 and 2 pass and cancels at disc 3. Writing 1 through a_param proves that the
// caller's pointer reaches the callback.
std::int32_t Progress(std::uint32_t a_disc, void* a_param)
{
    s_progress.push_back(a_disc);
    *static_cast<int*>(a_param) = 1;
    return a_disc < 3 ? ODADriveSDK_REQUEST_CONTINUE : ODADriveSDK_REQUEST_CANCEL;
}
std::int32_t Continue(std::uint32_t, void*)
{
    return ODADriveSDK_REQUEST_CONTINUE;
}
} // namespace

TEST_F(OdaSdk, EraseResetsTheCartridge)
{
    LoadAndMount();
    // Gives the erase three things to remove: a file, a disc record and a used count.
    std::ofstream(m_mountDir + "/.header") << "header";
    m_backend.SetDiscs(c_id, "f1", {{1, 10}});
    m_backend.SetCartridge(c_id, "used", "500");
    int param = 0;
    s_progress.clear();
    // The callback is not called again once it has cancelled, hence exactly 1, 2, 3.
    EXPECT_EQ(ODADriveSDK_DoAllDelete(m_mountDir.c_str(), ODADriveSDK_BACKTRACK,
                                      ODADriveSDK_VOLUME_TYPE_PARITY_ON, Progress, &param),
              ODADriveSDK_ERR_CANCELLED);
    EXPECT_EQ(param, 1);
    EXPECT_EQ(s_progress, (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_EQ(ODADriveSDK_DoAllDelete("/dev/sdb", ODADriveSDK_BACKTRACK,
                                      ODADriveSDK_VOLUME_TYPE_PARITY_ON, Continue, nullptr),
              0u);
    oda_State c = *m_backend.Cartridge(c_id);
    EXPECT_EQ(c["used"], "0");
    EXPECT_EQ(c.count("discs.f1"), 0u);
    EXPECT_EQ(::access((m_mountDir + "/.header").c_str(), F_OK), -1);
    EXPECT_EQ(ODADriveSDK_DoAllDelete("/dev/sdb", 2, 0, Continue, nullptr),
              ODADriveSDK_ERR_INVALID_PARAMETER);
}

TEST_F(OdaSdk, FileRecordingInfo)
{
    LoadAndMount();
    std::ofstream(m_mountDir + "/plain") << "12345";
    // No file named "spread" is created; the disc record alone is enough for the query. The last
    // size needs 33 bits, so a size cut to 32 bits would read as 0.
    m_backend.SetDiscs(c_id, "spread", {{1, 100}, {2, 200}, {7, 0x100000000ULL}});
    unsigned char buf[100];
    std::uint32_t count = 0;
    // A 4-byte buffer gives the count alone.
    ASSERT_EQ(ODADriveSDK_GetFileRecordingInfo((m_mountDir + "/spread").c_str(), buf, 4), 0u);
    std::memcpy(&count, buf, 4);
    EXPECT_EQ(count, 3u);
    ASSERT_EQ(ODADriveSDK_GetFileRecordingInfo((m_mountDir + "/spread").c_str(), buf, sizeof buf),
              0u);
    ODADriveSDK_FileRecordingInfo e;
    // The buffer holds a 4-byte count and then 12-byte records, so the third record starts at 4 +
    // 2 * 12 = 28.
    std::memcpy(&e, buf + 4 + 24, 12);
    EXPECT_EQ(std::uint32_t(e.discId), 7u);
    EXPECT_EQ(std::uint64_t(e.fileSize), 0x100000000ULL); // a copy: the packed field is unaligned
    // A file without a disc record is reported as one entry with its size on the file system, here
    // 5 bytes.
    ASSERT_EQ(ODADriveSDK_GetFileRecordingInfo((m_mountDir + "/plain").c_str(), buf, sizeof buf),
              0u);
    std::memcpy(&count, buf, 4);
    std::memcpy(&e, buf + 4, 12);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(std::uint64_t(e.fileSize), 5u);
    EXPECT_EQ(ODADriveSDK_GetFileRecordingInfo((m_mountDir + "/none").c_str(), buf, sizeof buf),
              ODADriveSDK_ERR_FILE_NOT_FOUND);
    // Three bytes cannot hold even the count.
    EXPECT_EQ(ODADriveSDK_GetFileRecordingInfo((m_mountDir + "/plain").c_str(), buf, 3),
              ODADriveSDK_ERR_BUFFER_TOO_SMALL);
    // A link on the cartridge is not a recorded file.
    ASSERT_EQ(::symlink("/etc/passwd", (m_mountDir + "/link").c_str()), 0);
    EXPECT_EQ(ODADriveSDK_GetFileRecordingInfo((m_mountDir + "/link").c_str(), buf, sizeof buf),
              ODADriveSDK_ERR_FILE_NOT_FOUND);
}

TEST_F(OdaSdk, BarcodeAttributeFromTheMountDirectory)
{
    unsigned char buf[32];
    std::uint8_t v8 = 9;
    std::uint32_t v32 = 0;
    EXPECT_EQ(ODADriveSDK_ReadAttribute(m_mountDir.c_str(), 0x0806, &v8, &v32, buf, 32),
              ODADriveSDK_ERR_INVALID_PARAMETER); // nothing mounted there
    LoadAndMount();
    ASSERT_EQ(ODADriveSDK_ReadAttribute(m_mountDir.c_str(), 0x0806, &v8, &v32, buf, 32), 0u);
    // The barcode is the last argument the fixture gave to AddCartridge.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf)), "1000000001");
    EXPECT_EQ(buf[31], 0);
    // The attribute is read by mount directory only: the device path is refused even while the
    // cartridge is mounted.
    EXPECT_EQ(ODADriveSDK_ReadAttribute("/dev/sdb", 0x0806, &v8, &v32, buf, 32),
              ODADriveSDK_ERR_NOT_MOUNTED);
    EXPECT_EQ(ODADriveSDK_ReadAttribute(m_mountDir.c_str(), 0x0807, &v8, &v32, buf, 32),
              ODADriveSDK_ERR_INVALID_PARAMETER);
}

TEST_F(OdaSdk, LogsAreWrittenWithoutFollowingLinks)
{
    std::string out = m_root.Dir() + "/drive.log", victim = m_root.Dir() + "/victim";
    ASSERT_EQ(ODADriveSDK_GetDriveLog("/dev/sdb", out.c_str()), 0u);
    std::string text;
    ASSERT_TRUE(oda_ReadFile(out, text));
    EXPECT_NE(text.find("DRV0001"), std::string::npos);
    std::ofstream(victim) << "keep";
    ASSERT_EQ(::symlink(victim.c_str(), (m_root.Dir() + "/trap").c_str()), 0);
    // The log's own path is a link, so both log calls must fail instead of writing to its target.
    EXPECT_EQ(ODADriveSDK_GetDriveLog("/dev/sdb", (m_root.Dir() + "/trap").c_str()),
              ODADriveSDK_ERR_IO);
    EXPECT_EQ(
        ODADriveSDK_GetDriverLog(ODADriveSDK_DRIVER_LOG_ONLY, (m_root.Dir() + "/trap").c_str()),
        ODADriveSDK_ERR_IO);
    // Read back because the error codes alone would not show a target that was emptied first.
    ASSERT_TRUE(oda_ReadFile(victim, text));
    EXPECT_EQ(text, "keep");
}

TEST_F(OdaSdk, ErrorMessageAndDump)
{
    char text[2048];
    ASSERT_EQ(ODADriveSDK_GetErrorMessage(ODADriveSDK_ERR_NO_CARTRIDGE, text, sizeof text), 0u);
    EXPECT_STREQ(text, "no cartridge in the drive");
    // No message belongs to this code. Eight bytes hold seven characters and the NUL.
    ASSERT_EQ(ODADriveSDK_GetErrorMessage(12345, text, 8), 0u);
    EXPECT_STREQ(text, "unknown"); // cut to the buffer
    ::testing::internal::CaptureStdout();
    // The macro prints to standard output, so the capture has to start before it; the code appears
    // as 16 hex digits.
    ODA_DUMP_EXCEPTION(ODADriveSDK_ERR_NOT_READY);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "ODADriveSDK errCode=8000000000000004\nwhat(drive not ready)\n");
}

// Names that would leave the backend root are refused.
TEST_F(OdaSdk, BackendRefusesBadNames)
{
    EXPECT_FALSE(m_backend.Load("sdb", "../escape"));
    // The refusal of these two is checked through the lookups below and the drive list, which
    // still holds only the fixture's sdb.
    m_backend.AddDrive("../x", "S");
    m_backend.AddCartridge("a/b");
    EXPECT_FALSE(m_backend.Drive("../x"));
    EXPECT_FALSE(m_backend.Cartridge("a/b"));
    EXPECT_EQ(m_backend.Drives(), std::vector<std::string>{"sdb"});
}
