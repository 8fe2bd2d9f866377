// The drive backend's fault plan: what it counts, and each kind of answer doing what it says.
#include "oda_fault.h"

#include "oda_backend.h"
#include "oda_test_root.h"
#include "odadrivesdk.h"

#include <omniORB4/CORBA.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace
{

struct Cartridge
{
    Cartridge()
    {
        backend.AddDrive("oda0", "DRV0");
        backend.AddCartridge("ABC DEFGHIJKLMNOPQR");
        backend.AddCartridge("ABC OTHER0000000000");
        backend.Load("oda0", "ABC DEFGHIJKLMNOPQR");
        dir = root.Dir() + "/media/ABC DEFGHIJKLMNOPQR";
        std::filesystem::create_directories(dir);
        backend.Mount("oda0", dir);
    }
    std::string Serial()
    {
        ODADriveSDK_BasicInfo info{};
        if (ODADriveSDK_GetInformation("/dev/oda0", &info) != 0)
            return "";
        return std::string(info.serialNumber, strnlen(info.serialNumber, sizeof info.serialNumber));
    }
    oda_TestRoot root;
    oda_Backend backend;
    std::string dir;
};

} // namespace

TEST(ODAFaultPlan, CountsCallsAndFileOperationsOfTheCartridgeOnly)
{
    Cartridge c;
    oda_FaultPlan plan("oda0", "ABC DEFGHIJKLMNOPQR", c.dir, "ABC OTHER0000000000");
    plan.StartCounting();
    EXPECT_EQ(ODADriveSDK_FlushVolumeBuffers("/dev/oda0"), 0u);
    const int fd = ::open((c.dir + "/42").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, "abcd", 4), 4);
    EXPECT_EQ(::fsync(fd), 0);
    ::close(fd);
    // Elsewhere: not counted.
    const int other = ::open((c.root.Dir() + "/x").c_str(), O_RDWR | O_CREAT, 0644);
    EXPECT_EQ(::write(other, "x", 1), 1);
    ::close(other);
    EXPECT_EQ(::rename((c.dir + "/42").c_str(), (c.dir + "/43").c_str()), 0);
    EXPECT_EQ(plan.Counted(), (std::vector<std::string>{"sdk.FlushVolumeBuffers", "fs.open",
                                                        "fs.write", "fs.fsync", "fs.rename"}));
    EXPECT_TRUE(oda_FaultApplies(odf_WRITE_CUT, "fs.write"));
    EXPECT_FALSE(oda_FaultApplies(odf_WRITE_CUT, "fs.read"));
    EXPECT_FALSE(oda_FaultApplies(odf_NOT_READY, "fs.write"));
    EXPECT_TRUE(oda_FaultApplies(odf_TIMEOUT_RUN, "sdk.GetInformation"));
}

TEST(ODAFaultPlan, EachAnswerDoesWhatItSays)
{
    Cartridge c;
    oda_FaultPlan plan("oda0", "ABC DEFGHIJKLMNOPQR", c.dir, "ABC OTHER0000000000");
    const int fd = ::open((c.dir + "/7").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // A cut write: half of it on the disc, EIO.
    plan.Arm(1, odf_WRITE_CUT);
    errno = 0;
    EXPECT_EQ(::write(fd, "abcdefgh", 8), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(std::filesystem::file_size(c.dir + "/7"), 4u);
    EXPECT_TRUE(plan.GetOutcome().fired);
    EXPECT_TRUE(plan.GetOutcome().ran);
    // A short write, and the disc full behind it.
    plan.Arm(1, odf_WRITE_SHORT);
    EXPECT_EQ(::write(fd, "abcdefgh", 8), 4);
    EXPECT_EQ(::write(fd, "efgh", 4), -1);
    EXPECT_EQ(errno, ENOSPC);
    ::close(fd);
    // A lost write: answered whole, nothing on the disc.
    const int lost = ::open((c.dir + "/9").c_str(), O_RDWR | O_CREAT, 0644);
    plan.Arm(1, odf_LOST_WRITE);
    EXPECT_EQ(::write(lost, "abcd", 4), 4);
    EXPECT_EQ(std::filesystem::file_size(c.dir + "/9"), 0u);
    ::close(lost);
    // An SDK call answered, one not answered at all, one run with its answer lost.
    plan.Arm(2, odf_NOT_READY);
    EXPECT_EQ(ODADriveSDK_FlushVolumeBuffers("/dev/oda0"), 0u);
    EXPECT_EQ(ODADriveSDK_FlushVolumeBuffers("/dev/oda0"), ODADriveSDK_ERR_NOT_READY);
    plan.Arm(1, odf_TIMEOUT_RUN);
    const std::uint64_t flushes = oda_StateNumber(*c.backend.Drive("oda0"), "flushes");
    EXPECT_THROW(ODADriveSDK_FlushVolumeBuffers("/dev/oda0"), CORBA::TIMEOUT);
    EXPECT_EQ(oda_StateNumber(*c.backend.Drive("oda0"), "flushes"), flushes + 1);
    // A rename done and answered EIO.
    plan.Arm(1, odf_RUN_EIO);
    EXPECT_EQ(::rename((c.dir + "/7").c_str(), (c.dir + "/8").c_str()), -1);
    EXPECT_TRUE(std::filesystem::exists(c.dir + "/8"));
    // A medium change: the drive answers for the other cartridge, the file system is gone; the
    // disarm puts the cartridge back, mounted.
    plan.Arm(1, odf_MEDIUM_CHANGED);
    EXPECT_EQ(c.Serial(), "ABC OTHER0000000000");
    EXPECT_LT(::open((c.dir + "/8").c_str(), O_RDONLY), 0);
    EXPECT_EQ(errno, EIO);
    plan.Disarm();
    EXPECT_EQ(c.Serial(), "ABC DEFGHIJKLMNOPQR");
    EXPECT_EQ(c.backend.DriveMountedOn(c.dir), "oda0");
    // A gone drive stays gone until the disarm.
    plan.Arm(1, odf_DRIVE_GONE);
    EXPECT_EQ(ODADriveSDK_FlushVolumeBuffers("/dev/oda0"), ODADriveSDK_ERR_NO_DEVICE);
    EXPECT_EQ(ODADriveSDK_FlushVolumeBuffers("/dev/oda0"), ODADriveSDK_ERR_NO_DEVICE);
    plan.Disarm();
    EXPECT_EQ(ODADriveSDK_FlushVolumeBuffers("/dev/oda0"), 0u);
}

// The file system unmounted: a file opened before fails, the mount directory stays empty and
// takes a new file off the cartridge, the drive answers not mounted; the disarm finds that stray,
// takes it away and mounts the cartridge's files again. With the directory gone a new file fails.
TEST(ODAFaultPlan, AnUnmountedFileSystemLeavesAnEmptyMountDirectory)
{
    Cartridge c;
    oda_FaultPlan plan("oda0", "ABC DEFGHIJKLMNOPQR", c.dir, "ABC OTHER0000000000");
    const int fd = ::open((c.dir + "/5").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, "abcd", 4), 4);
    plan.Arm(1, odf_UNMOUNTED);
    EXPECT_EQ(::write(fd, "efgh", 4), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(::fsync(fd), -1);
    ::close(fd);
    EXPECT_FALSE(std::filesystem::exists(c.dir + "/5"));
    EXPECT_EQ(c.backend.DriveMountedOn(c.dir), "");
    const int stray = ::open((c.dir + "/6").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(stray, 0);
    EXPECT_EQ(::write(stray, "x", 1), 1);
    ::close(stray);
    EXPECT_TRUE(plan.Broken());
    plan.Disarm();
    EXPECT_EQ(plan.Strays(), std::vector<std::string>{"6"});
    EXPECT_EQ(std::filesystem::file_size(c.dir + "/5"), 4u);
    EXPECT_FALSE(std::filesystem::exists(c.dir + "/6"));
    EXPECT_EQ(c.backend.DriveMountedOn(c.dir), "oda0");

    plan.Arm(1, odf_DIR_GONE);
    EXPECT_LT(::open((c.dir + "/7").c_str(), O_RDWR | O_CREAT, 0644), 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(std::filesystem::exists(c.dir));
    plan.Disarm();
    EXPECT_TRUE(plan.Strays().empty());
    EXPECT_EQ(std::filesystem::file_size(c.dir + "/5"), 4u);
}
