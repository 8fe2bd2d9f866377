// The facade against the simulator program tlx-ruzsim: discovery over crossed links, loads with
// mount and unloads on both drives, a storage scan, and the mapping answered from the cache file.
#include "odsl_clock.h"
#include "odsl_fixture.h"

#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Didu;
using odsl_test::ID1;
using odsl_test::ID2;

namespace
{
// Runs the simulator as a child process for the life of one test. The constructor starts it and
// learns its port, and the destructor ends it and checks its exit status.
class Program : public ::testing::Test
{
protected:
    Program()
    {
        // These variables are process-wide; values from an earlier test could answer the mapping
        // without any discovery.
        Didu::drive0_id.clear();
        Didu::drive1_id.clear();
        Didu::drive_dev[0].clear();
        Didu::drive_dev[1].clear();
        odsl_test::UseClock(&m_clock);
        Settings& s = GetSettings();
        s.mountTool = TLX_FAKE_MOUNT;
        s.umountTool = TLX_FAKE_UMOUNT;
        s.ejectTool = TLX_FAKE_EJECT;
        s.mountLimitSeconds = 2;
        m_backend.AddDrive("sdb", "DRIVE-SDB");
        m_backend.AddDrive("sdc", "DRIVE-SDC");
        m_backend.AddCartridge(ID1, 0xE2, 1000000, "1000000001");
        m_backend.AddCartridge(ID2, 0xE2, 1000000, "2000000002");
        std::ofstream(m_root.Dir() + "/dev/ODA-sdb");
        std::ofstream(m_root.Dir() + "/dev/ODA-sdc");
        // One pipe becomes the child's standard input, the other its standard output. Each side
        // closes the ends it does not use.
        int in[2], out[2];
        EXPECT_EQ(::pipe(in), 0);
        EXPECT_EQ(::pipe(out), 0);
        m_pid = ::fork();
        if (m_pid == 0)
        {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            // The strings are named so that the pointers in argv stay valid until execv.
            std::string b1 = std::string("A01=") + ID1, b2 = std::string("A02=") + ID2;
            const char* argv[] = {TLX_RUZSIM, "--drive1", "sdc",   "--drive2", "sdb",
                                  "--bin",    b1.c_str(), "--bin", b2.c_str(), nullptr};
            ::execv(TLX_RUZSIM, const_cast<char**>(argv));
            // Reached only if execv fails. _exit skips the exit handlers and stream buffers copied
            // from the parent, and 127 makes the destructor's check fail.
            _exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        // Kept open while the test runs, because closing it is how the simulator is told to end.
        m_stdin = in[1];
        char line[64] = {0};
        size_t got = 0;
        // Blocks until the child has printed its port line, so the port is known before any
        // request is made. Reading stops at the newline or one byte short of the zeroed buffer,
        // which keeps it terminated.
        while (got < sizeof line - 1 && ::read(out[0], line + got, 1) == 1 && line[got] != '\n')
            ++got;
        ::close(out[0]);
        unsigned port = 0;
        EXPECT_EQ(std::sscanf(line, "port %u", &port), 1) << line;
        m_address = "127.0.0.1:" + std::to_string(port);
    }
    ~Program() override
    {
        ::close(m_stdin);
        // The input was closed just before; waiting first would block on a simulator that is
        // itself waiting for the end of its input.
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        odsl_test::UseClock(nullptr);
        GetSettings() = Settings();
    }
    // Moves the simulator has served, through its control path.
    int Moves()
    {
        HttpClient* c = HttpClient::CreateInstance(nullptr, m_address);
        Request req;
        c->ConfigureRequest(
            req, c->CreateHttpHeader("GET", "/sim/count?path=/webapi/joperation.php", 0), "");
        Response resp;
        c->Connect(resp, req, 3);
        // The caller owns the client. The answer has already been read into resp.
        delete c;
        return std::atoi(resp.GetBody().c_str());
    }

    odsl_test::Root m_root;
    oda_Backend m_backend;
    VirtualSleeper m_clock;
    pid_t m_pid = -1;
    int m_stdin = -1;
    std::string m_address;
};
} // namespace

TEST_F(Program, LibraryRoad)
{
    DiduServiceFacade f(m_address, 3, false);
    ASSERT_EQ(f.initialize(false), RC_OK);
    tagLibCtrlDevInfo dev[2];
    std::memset(dev, 0, sizeof dev);
    ASSERT_EQ(f.getDeviceMap(dev), 0);
    EXPECT_STREQ(dev[0].deviceName, "sdc");
    EXPECT_STREQ(dev[1].deviceName, "sdb");

    ASSERT_EQ(f.moveCartridge(3001, 1001), RC_OK);
    EXPECT_EQ(m_backend.Drive("sdc")->at("mountDir"), m_root.Dir() + "/media/" + ID1);
    ASSERT_EQ(f.moveCartridge(3002, 1002), RC_OK);
    EXPECT_EQ(m_backend.Drive("sdb")->at("mountDir"), m_root.Dir() + "/media/" + ID2);
    // The cartridges go to 3003 and 3004 instead of their first slots, so the scan must find them
    // by their present place, in records 2 and 3.
    ASSERT_EQ(f.moveCartridge(1001, 3003), RC_OK);
    ASSERT_EQ(f.moveCartridge(1002, 3004), RC_OK);
    EXPECT_EQ(m_backend.Drive("sdb")->at("cartridge"), "");
    EXPECT_EQ(m_backend.Drive("sdc")->at("cartridge"), "");

    tagLibCtrlSlotInfo rec[10];
    std::memset(rec, 0, sizeof rec);
    ASSERT_EQ(f.initStorageSlotInfo(3001, 10, rec, 1002), RC_OK);
    EXPECT_EQ(std::string(rec[2].cartridgeBarcode, 10), "1000000001");
    EXPECT_EQ(std::string(rec[3].cartridgeBarcode, 10), "2000000002");
    EXPECT_STREQ(rec[2].volumeSerialNo, ID1);

    // Taken after the scan, which makes moves of its own. The new facade below must leave the
    // count unchanged.
    int moves = Moves();
    DiduServiceFacade fresh(m_address, 3, false);
    ASSERT_EQ(fresh.initialize(false), RC_OK);
    tagLibCtrlDevInfo again[2];
    std::memset(again, 0, sizeof again);
    ASSERT_EQ(fresh.getDeviceMap(again), 0);
    EXPECT_STREQ(again[0].deviceName, "sdc");
    EXPECT_STREQ(again[1].deviceName, "sdb");
    EXPECT_EQ(Moves(), moves);
}
