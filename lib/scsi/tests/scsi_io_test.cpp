/*
 * Exercises the SCSI layer against a scripted device that answers by rules a test adds, so that
 * errors, short replies and lost sessions can be staged without hardware. In the fixture tests a
 * command goes from scsi_LnxSG, opened as "script:io", to the scsi_ScriptedDevice registered as
 * "io"; the test then judges the raised error code, the kept sense and the log of commands that
 * arrived. The device must be registered before Open, and the log is cleared after Open where
 * commands are counted, because Open sends inquiries of its own. Tests without the fixture open
 * real paths, parse iSCSI names or check the family table. ScsiLog also moves the global directory
 * root to a temporary directory and must put it back.
 */
#include "scsi_io.h"
#include "scsi_script.h"

#include "cmn_global.h"
#include "zyn_exception.h"

#include <gtest/gtest.h>

#include "tlx_test_tmp.h"
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

namespace fs = std::filesystem;

namespace
{

using Bytes = std::vector<std::uint8_t>;

// Gives each test a fresh scripted drive under the name "io" but leaves the device closed, so that
// a test can add rules or an open error before it calls Open itself.
class ScsiIO : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_dev = std::make_shared<scsi_ScriptedDevice>();
        m_dev->SetInquiry(dt_MOD, "PLASMON", "UDO2 DRIVE", "A1B2", "SER-0042", {0xC1});
        scsi_ScriptedDevice::Register("io", m_dev);
        m_io.SetDeviceID("script:io");
        // The first number bounds WaitToBecomeReady(true) and the second WaitToBecomeReady(false):
        // against a device that never becomes ready the budget test counts 5 and 3 commands.
        m_io.SetReadyBudget(5, 3, 0);
    }
    void TearDown() override { scsi_ScriptedDevice::Unregister("io"); }

    // Turns a raised error into its number so that it can be compared in one line; 0 stands for
    // "nothing was raised". An exception not derived from zyn_BaseException passes through and
    // fails the test.
    template <class F> int CodeOf(F a_f)
    {
        try
        {
            a_f();
        }
        catch (const zyn_BaseException& e)
        {
            return e.GetError();
        }
        return 0;
    }

    std::shared_ptr<scsi_ScriptedDevice> m_dev;
    // Built without a device name; SetUp supplies it through SetDeviceID before a test opens the
    // device.
    scsi_LnxSG m_io{"", true, false};
};

} // namespace

TEST_F(ScsiIO, OpenReadsTheIdentity)
{
    m_io.Open(false);
    EXPECT_TRUE(m_io.IsOpen());
    EXPECT_EQ(m_io.GetDeviceType(), dt_MOD);
    EXPECT_EQ(m_io.GetDeviceFamily(), df_DRV_UDO);
    EXPECT_EQ(m_io.GetVendorID(), "PLASMON");
    EXPECT_EQ(m_io.GetProductID(), "UDO2 DRIVE");
    EXPECT_EQ(m_io.GetProductRevision(), "A1B2");
    EXPECT_EQ(m_io.GetProductSerialNumber(), "SER-0042");
    EXPECT_EQ(m_io.GetSCSIID(), "script:io");
    EXPECT_TRUE(m_io.IsPageSupported(pg_MEDID));
    EXPECT_TRUE(m_io.IsPageSupported(pg_SERIAL));
    EXPECT_FALSE(m_io.IsPageSupported(pg_DEVICE_ID));
    EXPECT_EQ(m_io.GetPort(), 9u);
    EXPECT_EQ(m_io.GetID(), 1u);
    m_io.Close();
    EXPECT_FALSE(m_io.IsOpen());
    EXPECT_EQ(m_io.GetVendorID(), "PLASMON"); // kept after close
}

TEST_F(ScsiIO, OpenToleratesAMissingPageList)
{
    // The rule matches the leading bytes of a command: INQUIRY (0x12) with the vital-product-data
    // bit set, page 0, the list of supported pages. The -1 keeps the rule in force for the whole
    // test. Without that list Open must still succeed, but no page counts as supported and the
    // serial number stays empty although the device has one.
    m_dev->Fail({0x12, 0x01, 0x00}, 0x05, 0x24, 0x00, 0, -1);
    m_io.Open(true);
    EXPECT_FALSE(m_io.IsPageSupported(pg_MEDID));
    EXPECT_EQ(m_io.GetProductSerialNumber(), "");
}

TEST_F(ScsiIO, FailedInquiryLeavesTheDeviceClosed)
{
    // A second byte of 0 singles out the standard INQUIRY, the one Open cannot do without: its
    // failure is raised with the device's own error class and the device must not stay half open.
    m_dev->Fail({0x12, 0x00}, 0x04, 0x44, 0x00, 0, -1);
    EXPECT_EQ(CodeOf([&] { m_io.Open(false); }), ie_SCSI_HWERR);
    EXPECT_FALSE(m_io.IsOpen());
}

TEST_F(ScsiIO, OpenFailuresAreSystemErrors)
{
    m_dev->SetOpenError(EBUSY);
    try
    {
        m_io.Open(false);
        FAIL();
    }
    catch (const zyn_SysError& e)
    {
        // 16 is the value of EBUSY on Linux: the errno of the failed open must arrive unchanged.
        EXPECT_EQ(e.GetError(), 16);
    }
    scsi_LnxSG none("script:nobody", true, false);
    EXPECT_EQ(CodeOf([&] { none.Open(false); }), ENOENT);
    // An empty name gives ENODEV, unlike a script name under which nobody is registered, which
    // gives ENOENT.
    scsi_LnxSG empty("", true, false);
    EXPECT_EQ(CodeOf([&] { empty.Open(false); }), ENODEV);
}

TEST(ScsiSG, OnlyCharacterDevicesOfTheGenericDriverAreOpened)
{
    const std::string dir = tlx_TestTempDir("tlx_scsi_sg.");
    const std::string file = dir + "/sg0";
    // The stream is a temporary, so the file is written and closed at the end of this statement,
    // before the first case opens it.
    std::ofstream(file) << "not a device";
    struct Case
    {
        std::string path;
        int code;
    };
    // A regular file and a directory exist but are not character devices, hence ENODEV. /dev/null
    // is a character device and gets past that check, but does not answer as the generic driver
    // does, hence ENOTTY. The last name must be taken as one literal path, which does not exist.
    for (const Case& c : {Case{file, ENODEV}, Case{dir, ENODEV}, Case{dir + "/missing", ENOENT},
                          Case{"/dev/null", ENOTTY}, Case{"/dev/sg0; rm -rf /", ENOENT}})
    {
        SCOPED_TRACE(c.path);
        scsi_LnxSG sg(c.path, true, false);
        try
        {
            sg.Open(false);
            ADD_FAILURE() << "opened";
        }
        catch (const zyn_SysError& e)
        {
            EXPECT_EQ(e.GetError(), c.code);
        }
        EXPECT_FALSE(sg.IsOpen());
    }
    fs::remove_all(dir);
}

TEST(ScsiISCSI, DeviceNameGrammar)
{
    const scsi_ISCSIURL u = scsi_ParseISCSIURL("iscsi://127.0.0.1:3261/iqn.2026-01.tlx:tape/2");
    EXPECT_EQ(u.host, "127.0.0.1");
    EXPECT_EQ(u.port, 3261);
    EXPECT_EQ(u.target, "iqn.2026-01.tlx:tape");
    EXPECT_EQ(u.lun, 2u);
    const scsi_ISCSIURL d = scsi_ParseISCSIURL("iscsi://host-a.example/iqn.x_y/0");
    // A name without a port gets 3260, the standard iSCSI port.
    EXPECT_EQ(d.port, 3260);
    EXPECT_EQ(d.host, "host-a.example");
    const scsi_ISCSIURL v6 = scsi_ParseISCSIURL("iscsi://[::1]:3262/iqn.t/1");
    // The brackets stay part of the host; they keep the colons of the address apart from the one
    // before the port.
    EXPECT_EQ(v6.host, "[::1]");
    EXPECT_EQ(v6.port, 3262);
    // The list probes the edges of the grammar: ports 0 and 65536 lie just outside 1 to 65535, an
    // empty port is not the same as none, and LUN, target and both separating slashes are
    // required.
    for (const char* bad :
         {"iscsi://", "iscsi://host", "iscsi://host/iqn", "iscsi://host/iqn/",
          "iscsi://host:0/iqn/0", "iscsi://host:65536/iqn/0", "iscsi://host:/iqn/0",
          "iscsi://user%secret@host/iqn/0", "iscsi://host/iqn/1/2", "iscsi://host/iqn/x",
          "iscsi://host/iqn/16384", "iscsi://ho st/iqn/0", "iscsi://host/iq n/0",
          "iscsi://host/iqn;reboot/0", "iscsi://[::1/iqn/0", "http://host/iqn/0",
          "iscsi://host:12a/iqn/0"})
    {
        SCOPED_TRACE(bad);
        try
        {
            scsi_ParseISCSIURL(bad);
            ADD_FAILURE() << "accepted";
        }
        catch (const zyn_SysError& e)
        {
            EXPECT_EQ(e.GetError(), EINVAL);
            // The rejected name may carry a password, and error texts end up where others read
            // them, so the detail must not repeat that part of the name.
            EXPECT_EQ(e.GetDetailed().find("secret"), std::string::npos);
        }
    }
}

TEST(ScsiISCSI, UnreachableTargetIsASystemError)
{
    // Port 1 on the loopback address normally has no listener. Just the exception type is checked,
    // because the error number depends on how the connection fails.
    scsi_LnxSG io("iscsi://127.0.0.1:1/iqn.2026-01.tlx:none/0", true, false);
    EXPECT_THROW(io.Open(false), zyn_SysError);
    EXPECT_FALSE(io.IsOpen());
}

TEST_F(ScsiIO, ExecuteOnAClosedDevice)
{
    cdb_TestUnitReady t;
    EXPECT_EQ(CodeOf([&] { m_io.Execute(t, 1000); }), ie_SCSI_OPEN);
    // With false the closed device is reported as "not ready" through the return value, where
    // Execute raises ie_SCSI_OPEN.
    EXPECT_FALSE(m_io.TestUnitReady(false));
}

TEST_F(ScsiIO, WaitToBecomeReadyWaitsWhileBecomingReady)
{
    m_io.Open(false);
    // Drops the inquiries sent by Open, so that the count below covers the readiness commands
    // alone.
    m_dev->ClearLog();
    m_dev->Fail({0x00}, 0x06, 0x28, 0x00, 0, 1);
    // Becoming ready (02/04/01) is answered twice. Together with the one unit attention before and
    // the final good answer that makes 1 + 2 + 1 = 4 commands, which fits into the budget of 5.
    m_dev->Fail({0x00}, 0x02, 0x04, 0x01, 0, 2);
    m_io.WaitToBecomeReady(true);
    EXPECT_EQ(m_dev->GetCommands().size(), 4u);
}

TEST_F(ScsiIO, WaitToBecomeReadyRaisesWhatWaitingCannotCure)
{
    m_io.Open(false);
    struct Case
    {
        std::uint8_t key, asc, ascq;
        int code;
    };
    // Waiting helps with none of these. 02/04/02 and 02/04/03 share key and ASC with "becoming
    // ready" (02/04/01), so the ASCQ has to be looked at as well.
    for (const Case& c :
         {Case{0x02, 0x3A, 0x00, ie_SCSI_NO_MEDIUM}, Case{0x02, 0x04, 0x02, ie_SCSI_NOT_READY},
          Case{0x02, 0x04, 0x03, ie_SCSI_NOT_READY},
          Case{0x07, 0x80, 0x02, ie_SCSI_NO_NL_WRONG_KEY}, Case{0x03, 0x31, 0x00, ie_SCSI_MEDERR}})
    {
        m_dev->ClearLog();
        // The rule serves one command. Had the wait asked a second time, the device would have
        // answered good and no error would have come out; the count of 1 below shows the same from
        // the device's side.
        m_dev->Fail({0x00}, c.key, c.asc, c.ascq, 0, 1);
        EXPECT_EQ(CodeOf([&] { m_io.WaitToBecomeReady(false); }), c.code);
        EXPECT_EQ(m_dev->GetCommands().size(), 1u);
    }
}

TEST_F(ScsiIO, WaitToBecomeReadyGivesUpAfterItsBudget)
{
    m_io.Open(false);
    m_dev->Fail({0x00}, 0x02, 0x04, 0x01, 0, -1);
    m_dev->ClearLog();
    EXPECT_EQ(CodeOf([&] { m_io.WaitToBecomeReady(false); }), ie_SCSI_NOT_READY);
    EXPECT_EQ(m_dev->GetCommands().size(), 3u);
    m_dev->ClearLog();
    EXPECT_EQ(CodeOf([&] { m_io.WaitToBecomeReady(true); }), ie_SCSI_NOT_READY);
    EXPECT_EQ(m_dev->GetCommands().size(), 5u);
}

TEST_F(ScsiIO, PossibleMediumChangeLastsUntilACommandSucceeds)
{
    m_io.Open(false);
    EXPECT_FALSE(m_io.GetPossibleMediumChange());
    // 06/28 says that the medium may have changed. The flag has to survive later failures, here
    // "becoming ready", because they do not tell whether the change has been dealt with; the first
    // good answer clears it.
    m_dev->Fail({0x00}, 0x06, 0x28, 0x00, 0, 1);
    EXPECT_EQ(CodeOf([&] { m_io.TestUnitReady(true); }), ie_SCSI_UNIT_ATT);
    EXPECT_TRUE(m_io.GetPossibleMediumChange());
    m_dev->Fail({0x00}, 0x02, 0x04, 0x01, 0, 1);
    EXPECT_FALSE(m_io.TestUnitReady(false));
    EXPECT_TRUE(m_io.GetPossibleMediumChange());
    EXPECT_TRUE(m_io.TestUnitReady(false));
    EXPECT_FALSE(m_io.GetPossibleMediumChange());
    // 06/2A/01 is a unit attention too, but reports changed mode parameters and not a medium, so
    // the flag must stay down.
    m_dev->Fail({0x00}, 0x06, 0x2A, 0x01, 0, 1);
    EXPECT_FALSE(m_io.TestUnitReady(false));
    EXPECT_FALSE(m_io.GetPossibleMediumChange());
}

TEST_F(ScsiIO, BusyDeviceIsAskedAgain)
{
    m_io.Open(false);
    scsi_ScriptedDevice::Rule busy;
    busy.match = {0x00};
    busy.status = st_BUSY;
    // Two BUSY answers must be absorbed inside a single TestUnitReady call, which then sees the
    // good one.
    busy.times = 2;
    m_dev->Add(busy);
    EXPECT_TRUE(m_io.TestUnitReady(false));
    busy.times = -1;
    m_dev->Add(busy);
    // A device that stays busy must not hold the caller for ever: the repeats are bounded and end
    // in ie_SCSI_HOST.
    EXPECT_EQ(CodeOf([&] { m_io.TestUnitReady(true); }), ie_SCSI_HOST);
}

// A transport failure keeps the operation code; behind it the next command reaches the device,
// unless the device loses its session there (as over iSCSI): then nothing of that open reaches
// it, and a new open does.
TEST_F(ScsiIO, TransportFailureKeepsTheOperationCode)
{
    for (bool loses : {false, true})
    {
        SCOPED_TRACE(loses);
        m_dev->SetLosesSessions(loses);
        m_io.Open(false);
        scsi_ScriptedDevice::Rule r;
        r.match = {0x35};
        r.transportFail = true;
        // The failure hits one command, so whatever happens to the next one comes from the session
        // and not from this rule.
        r.times = 1;
        m_dev->Add(r);
        cdb_SynchronizeCache s;
        EXPECT_EQ(CodeOf([&] { m_io.Execute(s, 1000); }), ie_SCSI_HOST);
        EXPECT_EQ(m_io.GetReportSense()->cdbCode, 0x35);
        // No sense came back with a transport failure, so the key reads 0 and must not show a
        // value from an earlier command; the operation code is filled in all the same.
        EXPECT_EQ(m_io.GetReportSense()->GetSenseKey(), 0);
        m_dev->ClearLog();
        cdb_TestUnitReady tur;
        EXPECT_EQ(CodeOf([&] { m_io.Execute(tur, 1000); }), loses ? int(ie_SCSI_HOST) : 0);
        // Looks at the device's side: with a lost session the command is refused before it gets
        // there, so the log stays empty.
        EXPECT_EQ(m_dev->GetCommands().empty(), loses);
        // Open is called without a Close before it and must still replace the lost session by a
        // new one.
        m_io.Open(false);
        EXPECT_EQ(CodeOf([&] { m_io.Execute(tur, 1000); }), 0);
    }
}

TEST_F(ScsiIO, ShortReplyIsAnErrorNotAnOverRead)
{
    m_io.Open(false);
    // READ CAPACITY(10) answers with 8 bytes; here 3 arrive, which is not enough to hold even the
    // block address.
    m_dev->Reply({0x25}, Bytes{0x00, 0x01, 0x00});
    cdb_ReadCapacity rc;
    EXPECT_EQ(CodeOf([&] { m_io.Execute(rc, 1000); }), ie_SCSI_HOST);
    // A device that claims a longer page than it sends.
    m_dev->Reply({0x4D}, Bytes{0x31, 0x00, 0x7F, 0xFF, 0x00, 0x01});
    data_Log log(pg_TAPE_CAPACITY, 0);
    cdb_LogSense ls(log);
    // The header of the page announces 0x7FFF = 32767 bytes but two follow it. The length has to
    // be checked against what was received before it is used.
    EXPECT_EQ(CodeOf([&] { m_io.Execute(ls, 1000); }), ie_SCSI_HOST);
}

TEST_F(ScsiIO, ScriptedWriteLimitEndsTheMedium)
{
    m_io.Open(false);
    // Room for two blocks of 512 bytes; the third write would bring the total to 1536 and is
    // refused.
    m_dev->SetWriteLimit(1024);
    std::uint8_t block[512] = {};
    cdb_Write w;
    w.SetBuffer(block, sizeof(block));
    m_io.Execute(w, 1000);
    m_io.Execute(w, 1000);
    EXPECT_EQ(CodeOf([&] { m_io.Execute(w, 1000); }), ie_MEDIUM_OVERFLOW);
    // The scripted device records the data of the refused write as well, hence 3 and not 2.
    EXPECT_EQ(m_dev->GetDataOut().size(), 3u);
}

TEST_F(ScsiIO, ExecuteIsSerialised)
{
    m_io.Open(false);
    // The counters are atomic because the handler would run in several threads at once if Execute
    // were not serialised, which is the very case the test has to detect.
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    m_dev->SetHandler(
        [&](const scsi_Request&, scsi_Reply& a_rep)
        {
            // Counts the commands being handled at this moment and keeps the highest count in
            // most. A failed exchange reloads seen, so the loop ends once the maximum is at least
            // now.
            const int now = ++inside;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now))
            {
            }
            // Keeps the command inside the handler long enough for another thread to overlap it.
            // Serialised, the 4 * 25 = 100 commands take at least 100 ms.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            --inside;
            a_rep.status = st_GOOD;
            return true;
        });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
    {
        threads.emplace_back(
            [&]
            {
                for (int i = 0; i < 25; ++i)
                    m_io.TestUnitReady(false);
            });
    }
    // The join has to come before most is read and before the counters, which the handler captures
    // by reference, go out of scope.
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(most.load(), 1);
}

TEST(ScsiFamily, DetectionTable)
{
    struct Case
    {
        int type;
        const char* vendor;
        const char* product;
        scsi_DeviceFamily_e family;
    };
    // The device type alone does not decide: a dt_DISK can be a UDO or an ODA drive by its product
    // name, while a PLASMON medium changer is no drive family although its vendor makes a match
    // likely. The last row requires the comparison to ignore case.
    for (const Case& c :
         {Case{dt_MOD, "SONY", "SMO-F561", df_DRV_MO_SMO},
          Case{dt_MOD, "FUJITSU", "MCM3130SS", df_DRV_MO},
          Case{dt_MOD, "PLASMON", "UDO2", df_DRV_UDO}, Case{dt_DISK, "IBM", "UDO-30", df_DRV_UDO},
          Case{dt_ROM, "PIONEER", "BD-RW BDR-209", df_DRV_BD},
          Case{dt_DISK, "SONY", "ODS-D280U", df_DRV_ODA},
          Case{dt_DISK, "IET", "VIRTUAL-DISK", df_UNKNOWN},
          Case{dt_TAPE, "SONY", "SDX-700C", df_UNKNOWN},
          Case{dt_MEDIUM_CHANGER, "PLASMON", "G-SERIES", df_UNKNOWN},
          Case{dt_MOD, "sony", "smo-x", df_DRV_MO_SMO}})
    {
        SCOPED_TRACE(c.product);
        EXPECT_EQ(scsi_FamilyOf(c.type, c.vendor, c.product), c.family);
    }
}

// Adds a private directory root to the scripted drive. The base fixture is set up first and torn
// down last.
class ScsiLog : public ScsiIO
{
protected:
    void SetUp() override
    {
        ScsiIO::SetUp();
        m_root = tlx_TestTempDir("tlx_scsi_log.");
        g_cmn.dirs.SetRoot(m_root);
    }
    void TearDown() override
    {
        // g_cmn is global and outlives the test, so the root must not keep pointing at a directory
        // that is about to be removed.
        g_cmn.dirs.SetRoot("/");
        fs::remove_all(m_root);
        ScsiIO::TearDown();
    }
    std::string m_root;
};

TEST_F(ScsiLog, LogDirectoryLiesBelowTheSystemLogDirectory)
{
    EXPECT_EQ(scsi_IO::GetSenseLogDir(), m_root + "/var/opt/tlx/log/scsi");
    // The root is a fresh temporary directory, so the log directory does not exist beforehand;
    // once logging is allowed it has to be there.
    EXPECT_TRUE(scsi_IO::IsLogAllowed());
    EXPECT_TRUE(fs::is_directory(scsi_IO::GetSenseLogDir()));
}

TEST_F(ScsiLog, CleanUpKeepsTheNewestDirectories)
{
    ASSERT_TRUE(scsi_IO::IsLogAllowed());
    const fs::path base = scsi_IO::GetSenseLogDir();
    // Creates 25 directories named 20261215031000 to 20261215033400. The names have a fixed width
    // with the largest time unit first, so their alphabetical order is their order in time.
    for (int i = 10; i < 35; ++i)
        fs::create_directories(base / ("2026121503" + std::to_string(i) + "00"));
    std::ofstream(base / "note.txt") << "kept";
    EXPECT_TRUE(scsi_IO::CleanUpLogDir());
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(base))
    {
        if (e.is_directory())
            left.push_back(e.path().filename().string());
    }
    std::sort(left.begin(), left.end());
    // The clean-up leaves one directory fewer than the limit. Here the 19 names from ...1600 to
    // ...3400 stay and the six oldest go. The assertion also protects front() and back() from an
    // empty list.
    ASSERT_EQ(left.size(), scsi_IO::s_keepLogDirs - 1);
    EXPECT_EQ(left.front(), "20261215031600");
    EXPECT_EQ(left.back(), "20261215033400");
    EXPECT_TRUE(fs::exists(base / "note.txt"));
}

TEST_F(ScsiLog, SaveSenseDataWritesSenseAndLogPages)
{
    m_io.Open(false);
    // The third byte of LOG SENSE holds the page code in its low six bits, with 0x40 asking for
    // cumulative values. Page 0 is the list of pages; this one announces 0x00, 0x31 and 0x37.
    m_dev->Reply({0x4D, 0x00, 0x40}, Bytes{0x00, 0x00, 0x00, 0x03, 0x00, 0x31, 0x37});
    m_dev->Reply({0x4D, 0x00, 0x71},
                 Bytes{0x31, 0x00, 0x00, 0x08, 0x00, 0x01, 0x40, 0x04, 0, 0, 0, 9});
    // A page that is listed but refused must just be left out; it may not stop the saving of the
    // sense or of the other pages.
    m_dev->Fail({0x4D, 0x00, 0x77}, 0x05, 0x24, 0x00, 0, -1);
    const fs::path dir = fs::path(scsi_IO::GetSenseLogDir()) / "2026121503";
    fs::create_directories(dir);
    data_Sense_t s;
    const Bytes raw = scsi_ScriptedDevice::Sense(0x03, 0x11, 0x00);
    s.Set(raw.data(), raw.size(), 0xAA);
    m_io.SaveSenseData(s.cdbCode, dir.string(), s, true);
    EXPECT_EQ(fs::file_size(dir / "sense.bin"), sizeof(data_Sense_t));
    std::ifstream txt(dir / "sense.txt");
    const std::string text((std::istreambuf_iterator<char>(txt)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("operation code: 0xaa"), std::string::npos);
    EXPECT_NE(text.find("MEDIUM ERROR"), std::string::npos);
    // The 4 header bytes and the 8 announced by them: the page is stored as received.
    EXPECT_EQ(fs::file_size(dir / "logpage_31.bin"), 12u);
    EXPECT_FALSE(fs::exists(dir / "logpage_37.bin"));
    EXPECT_FALSE(fs::exists(dir / "logpage_00.bin"));
    EXPECT_THROW(m_io.SaveSenseData(0, (dir / "missing").string(), s, false), zyn_SysError);
}

TEST_F(ScsiIO, ConditionsWithoutDriveFaultNeedNoDump)
{
    struct Case
    {
        std::uint8_t key, asc;
        bool skip;
    };
    // True is expected where the cause lies with the medium, the request or the operator. The key
    // alone is not enough: 02/3A, no medium, needs no dump, while 02/04 does.
    for (const Case& c : {Case{0x00, 0x00, true}, Case{0x06, 0x28, true}, Case{0x08, 0x00, true},
                          Case{0x05, 0x24, true}, Case{0x02, 0x3A, true}, Case{0x07, 0x27, true},
                          Case{0x02, 0x04, false}, Case{0x03, 0x11, false}, Case{0x04, 0x44, false},
                          Case{0x0B, 0x47, false}})
    {
        // The cast makes a failure print the key as a number and not as a character.
        EXPECT_EQ(m_io.HasDbgLogPages(c.key, c.asc, 0), c.skip) << int(c.key);
    }
}

// The host lock and the device's reservation together: without the host lock (its directory a
// file) only a reservation the device holds guards the medium; a device that knows no
// reservation command is then not handed over, and a refused reservation is refused either way.
TEST_F(ScsiLog, ReserveNeedsTheHostLockOrTheDevicesReservation)
{
    enum Device
    {
        persistent,
        spc2Only,
        noneKnown,
        refuses,
        conflict
    };
    struct Case
    {
        const char* name;
        Device device;
        bool lockUsable;
        int code;  // of Reserve; 0: answers
        bool held; // Reserve's answer
    };
    const Case cases[] = {
        {"persistent, lock", persistent, true, 0, true},
        {"persistent, no lock", persistent, false, 0, true},
        {"RESERVE(6), no lock", spc2Only, false, 0, true},
        {"no reservation, lock", noneKnown, true, 0, false},
        {"no reservation, no lock", noneKnown, false, ie_IPC_SEMAPHORE, false},
        {"refused, lock", refuses, true, ie_NOT_SUPPORTED, false},
        {"refused, no lock", refuses, false, ie_NOT_SUPPORTED, false},
        {"conflict, no lock", conflict, false, ie_SCSI_RESERVATION_CONFLICT, false},
    };
    const fs::path lockDir = g_cmn.dirs.lock.Str();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new device under the same name leaves the rules of the previous case behind.
        m_dev = std::make_shared<scsi_ScriptedDevice>();
        m_dev->SetInquiry(dt_DISK, "IET", "VIRTUAL-DISK", "0001");
        scsi_ScriptedDevice::Register("io", m_dev);
        fs::remove_all(lockDir);
        if (!c.lockUsable)
        {
            fs::create_directories(lockDir.parent_path());
            // A plain file where the lock directory belongs makes it impossible to create a lock
            // file in it, whatever rights the test runs with.
            std::ofstream(lockDir) << "not a directory";
        }
        // 05/20 means that the operation code is unknown. That answer to PERSISTENT RESERVE OUT
        // (0x5F) leads on to RESERVE(6), 0x16, which noneKnown refuses in the same way.
        if (c.device == spc2Only || c.device == noneKnown)
            m_dev->Fail({0x5F}, 0x05, 0x20, 0x00, 0, -1);
        if (c.device == noneKnown)
            m_dev->Fail({0x16}, 0x05, 0x20, 0x00, 0, -1);
        // 05/24 comes from a device that knows the command but rejects its content, so it must
        // neither lead to RESERVE(6) nor be made up for by the host lock. The second byte limits
        // the rule to the reserving action.
        if (c.device == refuses)
            m_dev->Fail({0x5F, pr_RESERVE}, 0x05, 0x24, 0x00, 0, -1);
        if (c.device == conflict)
        {
            scsi_ScriptedDevice::Rule r;
            r.match = {0x5F, pr_RESERVE};
            r.status = st_RESERVATION_CONFLICT;
            m_dev->Add(r);
            m_dev->Reply({0x5E}, Bytes(8, 0)); // the holder is not told
        }
        scsi_LnxSG io("", true, false);
        io.SetDeviceID("script:io");
        io.Open(false);
        bool held = false;
        std::string text;
        try
        {
            held = io.Reserve(0x5A);
        }
        catch (const zyn_Error& e)
        {
            EXPECT_EQ(e.GetError(), c.code) << e.GetFriendly();
            text = e.GetFriendly() + " " + e.GetDetailed();
        }
        if (c.code == 0)
        {
            EXPECT_EQ(held, c.held);
            // Holds also where Reserve answered false: the host lock alone then guards the medium,
            // and the return value tells just whether the device holds a reservation.
            EXPECT_TRUE(io.IsReserved());
        }
        else
        {
            EXPECT_FALSE(io.IsReserved());
        }
        if (c.code == ie_IPC_SEMAPHORE)
        {
            // The lock file is named after the device ID, with the colon of "script:io" turned
            // into an underscore. The message must name that path and the system's reason, or an
            // operator could not find the cause.
            EXPECT_NE(text.find((lockDir / "drive.script_io.lock").string()), std::string::npos)
                << text;
            EXPECT_NE(text.find("Not a directory"), std::string::npos) << text;
        }
        // Closing gives up whatever Reserve obtained, without a separate release.
        io.Close();
        EXPECT_FALSE(io.IsReserved());
        fs::remove_all(lockDir);
    }
}
