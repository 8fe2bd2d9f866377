/*
 * Exercises the service facade against a simulated web API (m_sim) and a simulated drive backend
 * (m_backend). Tests put a state or a failure into one of them, call the facade, then check the
 * return code together with what it caused: requests posted, cartridges moved in the model, tool
 * calls in ToolLog and time slept. Waiting is read as a difference of m_clock.SleptSeconds, so
 * long drive waits need no real time. The tables of moves restore the model after each row, which
 * keeps rows independent.
 */
#include "odsl_fixture.h"

#include "odadrivesdk.h"

#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

using namespace Didu;
using odsl_test::ID1;
using odsl_test::ID2;

namespace
{
class Facade : public odsl_test::Library
{
protected:
    int StatusReads() const { return m_sim->Count("/webapi/jstatus.php"); }
    std::string MountDir(const char* a_id) const
    {
        // The directory is named after the first 19 characters of the cartridge id.
        return m_root.Dir() + "/media/" + std::string(a_id).substr(0, 19);
    }
};
} // namespace

// The request pattern: 200 ends it, 400 and 500 end it at once, other statuses are retried.
TEST_F(Facade, ResultCodeTable)
{
    // times is the number of scripted answers with this code; after them the simulator answers
    // normally. Two 503s with three tries therefore end in RC_OK on the third read, three use up
    // the tries, and zero tries send nothing.
    struct Case
    {
        std::uint32_t retries;
        int code;
        int times;
        std::int32_t rc;
        int reads;
    } cases[] = {
        {0, 0, 0, RC_NO_ANSWER, 0},  {3, 503, 3, RC_NO_ANSWER, 3}, {3, 503, 2, RC_OK, 3},
        {3, 400, 1, RC_HTTP_400, 1}, {3, 500, 1, RC_HTTP_500, 1},
    };
    for (const Case& c : cases)
    {
        DiduServiceFacade& f = MakeFacade(c.retries);
        m_sim->ClearScripts();
        if (c.times)
            m_sim->Script("/webapi/jstatus.php", ruz_Action{ruz_Action::CODE, c.code, 0}, c.times);
        // Counted from here, so status reads made while the facade was set up do not matter.
        int before = StatusReads();
        // 7 is neither expected value, so the check below proves that the output is written on
        // failure too: 1 then, 0 on success.
        std::uint32_t status = 7;
        EXPECT_EQ(f.getLibraryStatus(status), c.rc) << c.code;
        EXPECT_EQ(f.getOperationResult(), c.rc);
        EXPECT_EQ(StatusReads() - before, c.reads) << c.code;
        EXPECT_EQ(status, c.rc == RC_OK ? 0u : 1u);
    }
    m_sim->ClearScripts();
    ruz_Model m = m_sim->GetModel();
    m.preparation = "conflict";
    m_sim->SetModel(m);
    std::uint32_t status = 0;
    EXPECT_EQ(MakeFacade().getLibraryStatus(status), RC_OK);
    EXPECT_EQ(status, 2u);
    // Read before Stop, so that the address names a port on which the simulator no longer answers.
    std::uint16_t port = m_sim->Port();
    m_sim->Stop();
    DiduServiceFacade down("127.0.0.1:" + std::to_string(port), 3, false);
    EXPECT_EQ(down.initialize(false), RC_NO_RESPONSE);
    tagLibCtrlLibraryInfo info;
    // Filled with x to show that a failed call clears the record itself, checked at both ends of
    // versionNo.
    std::memset(&info, 'x', sizeof info);
    EXPECT_EQ(down.getLibraryInfo(&info), RC_NO_RESPONSE);
    EXPECT_EQ(info.versionNo[0], 0);
    EXPECT_EQ(info.versionNo[63], 0);
}

// Only host[:port] passes; after a refused address every operation answers 0x52400.
TEST_F(Facade, ControllerAddressFailsClosed)
{
    // Besides empty text, blanks and path, query or user parts, the port is tested: missing, above
    // 65535 and not all digits.
    for (const char* bad : {"", "a b", "a\\b", "host/x", "host?x", "host#x", "user@host",
                            "host:", "host:99999", "host:8a", "ho\nst"})
    {
        DiduServiceFacade f(bad, 3, false);
        EXPECT_EQ(f.initialize(false), RC_BAD_ARGUMENT) << bad;
        std::uint32_t status = 0;
        EXPECT_EQ(f.getLibraryStatus(status), RC_BAD_ARGUMENT);
        EXPECT_EQ(status, 1u);
        EXPECT_EQ(f.moveCartridge(3001, 3002), RC_BAD_ARGUMENT);
        EXPECT_EQ(f.lockIEStation(), RC_BAD_ARGUMENT);
        tagLibCtrlSlotInfo rec[1];
        EXPECT_EQ(f.getStorageSlotInfo(3001, 1, rec), RC_BAD_ARGUMENT);
        EXPECT_EQ(f.initStorageSlotInfo(3001, 1, rec, 1001), RC_BAD_ARGUMENT);
        EXPECT_EQ(f.simpleMove(3001, 3002), -1);
    }
    // Must stand before the good addresses below, which do send requests.
    EXPECT_EQ(m_sim->Requests().size(), 0u);
    for (std::string good : {m_sim->Address(), "localhost:" + std::to_string(m_sim->Port())})
    {
        DiduServiceFacade f(good, 3, false);
        EXPECT_EQ(f.initialize(false), RC_OK) << good;
    }
}

TEST_F(Facade, InformationAndSlots)
{
    DiduServiceFacade& f = MakeFacade();
    tagLibCtrlLibraryInfo info;
    ASSERT_EQ(f.getLibraryInfo(&info), RC_OK);
    EXPECT_STREQ(info.versionNo, "01.02.03");
    EXPECT_STREQ(info.sdkVersionNo, "02.00.1");
    tagLibCtrlSlotConfiguration c;
    ASSERT_EQ(f.getSlotConfiguration(&c), RC_OK);
    EXPECT_EQ(c.storageSlotSlotNo, 3001);
    EXPECT_EQ(c.ieStationSlotCounts, 10);
    tagLibCtrlSlotInfo rec[10];
    std::memset(rec, 0, sizeof rec);
    ASSERT_EQ(f.getStorageSlotInfo(3001, 10, rec), RC_OK);
    EXPECT_EQ(rec[0].slotNo, 3001);
    EXPECT_EQ(rec[0].slotStatus, LIBCTRL_SLOT_FILLED | LIBCTRL_SLOT_IDENTIFIED);
    EXPECT_STREQ(rec[0].volumeSerialNo, ID1);
    EXPECT_EQ(rec[0].reserve[3], 1); // "AQIDBA==": bytes 1 2 3 4 reversed in their group
    EXPECT_EQ(rec[0].reserve[0], 4);
    EXPECT_EQ(rec[2].slotStatus, 0u);
    // The storage slots are 3001 to 3010. 3005 with 7 slots would end at 3011, 401 is a station
    // slot, and 3000 lies just below the range.
    struct Bad
    {
        std::uint16_t index, counts;
    } bad[] = {{3005, 7}, {401, 1}, {3000, 1}};
    for (const Bad& b : bad)
        EXPECT_EQ(f.getStorageSlotInfo(b.index, b.counts, rec), RC_BAD_SLOT);
    EXPECT_EQ(f.getCarrierSlotInfo(1, 2, rec), RC_BAD_SLOT);
    EXPECT_EQ(f.getCarrierSlotInfo(1, 0, rec), RC_OK);
    ASSERT_EQ(f.getIEStationSlotInfo(401, 10, rec), RC_OK);
    EXPECT_EQ(rec[0].slotNo, 401);
    // Station slot 401 and storage slot 3001 are two numbers for one bin, hence the same
    // cartridge.
    EXPECT_STREQ(rec[0].volumeSerialNo, ID1);
    tagLibCtrlDriveSlotInfo drives[2];
    std::memset(drives, 0, sizeof drives);
    // Both refused ranges reach 1003, one past the second drive.
    EXPECT_EQ(f.getDriveSlotInfo(1002, 2, drives), RC_BAD_SLOT);
    EXPECT_EQ(f.getDriveSlotInfo(1001, 3, drives), RC_BAD_SLOT);
    ASSERT_EQ(f.getDriveSlotInfo(1001, 2, drives), RC_OK);
    EXPECT_EQ(drives[1].slotInfo.slotNo, 1002);
}

TEST_F(Facade, StationLockUnlockAndLamps)
{
    DiduServiceFacade& f = MakeFacade();
    // Already locked: one status read, nothing posted.
    EXPECT_EQ(f.lockIEStation(), RC_OK);
    EXPECT_EQ(m_sim->Count("/webapi/bintraylock.php"), 0);
    std::int64_t before = m_clock.SleptSeconds();
    EXPECT_EQ(f.unlockIEStation(), RC_OK);
    EXPECT_EQ(m_clock.SleptSeconds() - before, 1);
    EXPECT_FALSE(m_sim->GetModel().locked);
    EXPECT_EQ(m_sim->Bodies("/webapi/bintraylock.php"),
              std::vector<std::string>{ServiceProxy::TrayLockBody(TrayLockStatus::UNLOCK)});
    ruz_Model m = m_sim->GetModel();
    m.preparation = "conflict";
    m_sim->SetModel(m);
    before = m_clock.SleptSeconds();
    EXPECT_EQ(f.lockIEStation(), RC_OK);
    EXPECT_EQ(m_clock.SleptSeconds() - before, 3);
    EXPECT_TRUE(m_sim->GetModel().locked);
    // m still says "conflict" from above, yet the open tray decides the answer.
    m.trayOpen = true;
    m.locked = false;
    m_sim->SetModel(m);
    EXPECT_EQ(f.lockIEStation(), RC_STATION_OPEN);

    tagLibCtrlSlotInfo rec[2];
    std::memset(rec, 0, sizeof rec);
    rec[0].slotNo = 401;
    rec[0].slotStatus = 0x10000000;
    // 3006 is the sixth bin. Rows hold five, A01 to A05 for 3001 to 3005, so it is B01.
    rec[1].slotNo = 3006;
    // 0x81 is filled plus identified without a lamp bit, which is sent as OFF.
    rec[1].slotStatus = 0x81;
    ASSERT_EQ(f.setIEStationSlotInfo(2, rec), RC_OK);
    EXPECT_EQ(m_sim->Bodies("/webapi/binlamp.php").back(),
              ServiceProxy::BinLampBody({BinIndex::A01, BinIndex::B01},
                                        {BinLampStatus::LIGHTING, BinLampStatus::OFF}));
    EXPECT_EQ(m_sim->GetModel().bins[0].lamp, "lighting");
    // Lit and blinking at once contradict each other and are refused.
    rec[1].slotStatus = 0x30000000;
    EXPECT_EQ(f.setIEStationSlotInfo(2, rec), RC_BAD_ARGUMENT);
    // The contradictory lamp bits are still set here, so the slot error wins over them.
    rec[1].slotNo = 1001;
    EXPECT_EQ(f.setIEStationSlotInfo(2, rec), RC_BAD_SLOT);
    // Still 1: the two refused calls posted nothing, not even for the valid rec[0].
    EXPECT_EQ(m_sim->Count("/webapi/binlamp.php"), 1);
}

// Every refusal is decided before a move is posted.
TEST_F(Facade, RefusalsSendNoMove)
{
    // 401 and 3001 are the same bin, and 1001 to 1002 would go from drive to drive. 3003 and 3004
    // are empty, 3002 is filled; setup changes the model for rows that need a special state.
    struct Case
    {
        std::uint16_t from, to;
        const char* setup;
        std::int32_t rc;
    } cases[] = {
        {401, 3001, "", RC_BAD_ARGUMENT},
        {1001, 1002, "", RC_BAD_ARGUMENT},
        {0, 3001, "", RC_BAD_SLOT},
        {3001, 3011, "", RC_BAD_SLOT},
        {3003, 3004, "", RC_SOURCE_EMPTY},
        {3001, 3002, "", RC_DEST_FILLED},
        {3001, 3003, "open", RC_STATION_OPEN},
        {3001, 3003, "notready", RC_NOT_READY},
        {3001, 1001, "badid", RC_BAD_ARGUMENT},
        {3001, 1001, "dotid", RC_BAD_ARGUMENT},
    };
    for (const Case& c : cases)
    {
        ruz_Model m = m_sim->GetModel();
        ruz_Model saved = m;
        std::string s = c.setup;
        m.trayOpen = s == "open";
        m.preparation = s == "notready" ? "preparing" : "completed";
        // The id ends up as a directory name below media, where "../x" would point outside it. An
        // id with a dot further in is refused as well.
        if (s == "badid")
            m.bins[0].state = "../x";
        if (s == "dotid")
            m.bins[0].state = "001 A.B";
        m_sim->SetModel(m);
        DiduServiceFacade& f = MakeFacade();
        EXPECT_EQ(f.moveCartridge(c.from, c.to), c.rc) << c.from << "->" << c.to << " " << s;
        m_sim->SetModel(saved);
    }
    EXPECT_EQ(Moves(), 0);
    EXPECT_EQ(ToolLog(), "");
}

TEST_F(Facade, LoadMountsAndUnloadEjectsBySdk)
{
    DiduServiceFacade& f = MakeFacade();
    ASSERT_EQ(f.moveCartridge(3001, 1001), RC_OK);
    const std::string dir = MountDir(ID1);
    EXPECT_EQ(ToolLog(), std::string("mount\t-t\todaudf\t/dev/sdc\t") + dir + "\n");
    EXPECT_EQ(m_backend.Drive("sdc")->at("mountDir"), dir);
    struct stat st;
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(Didu::drive_dev[0], "sdc");
    EXPECT_EQ(Didu::drive0_id, ID1);
    EXPECT_TRUE(IsInMountTable("/dev/sdc"));
    EXPECT_EQ(f.moveCartridge(3002, 1001), RC_DRIVE_FILLED);
    EXPECT_EQ(Moves(), 1);

    ASSERT_EQ(f.moveCartridge(1001, 3003), RC_OK);
    EXPECT_EQ(m_backend.Drive("sdc")->at("cartridge"), "");
    EXPECT_EQ(m_sim->GetModel().bins[2].state, ID1);
    EXPECT_NE(::access(dir.c_str(), F_OK), 0);
    // No eject tool here: the drive was emptied through the SDK. The tool is the fallback tested
    // next.
    EXPECT_EQ(ToolLog().find("eject"), std::string::npos);
    EXPECT_EQ(Moves(), 2);
    EXPECT_FALSE(IsInMountTable("/dev/sdc"));

    // The second drive, through the station slot of the same bin.
    ASSERT_EQ(f.moveCartridge(402, 1002), RC_OK);
    EXPECT_EQ(m_backend.Drive("sdb")->at("mountDir"), MountDir(ID2));
    ASSERT_EQ(f.moveCartridge(1002, 3002), RC_OK);
    EXPECT_EQ(m_sim->GetModel().bins[1].state, ID2);
}

TEST_F(Facade, UnloadByEjectToolWhenSdkFails)
{
    DiduServiceFacade& f = MakeFacade();
    ASSERT_EQ(f.moveCartridge(3001, 1001), RC_OK);
    m_backend.ScriptFailure("sdc", "DoEject", 0x8000000000000099ULL);
    ASSERT_EQ(f.moveCartridge(1001, 3001), RC_OK);
    EXPECT_NE(ToolLog().find("eject\t/dev/sdc\n"), std::string::npos);
    EXPECT_EQ(m_sim->GetModel().bins[0].state, ID1);
}

TEST_F(Facade, UnloadFailsWhenNothingEjects)
{
    DiduServiceFacade& f = MakeFacade();
    ASSERT_EQ(f.moveCartridge(3001, 1001), RC_OK);
    m_backend.ScriptFailure("sdc", "DoEject", 0x8000000000000099ULL);
    m_backend.SetDrive("sdc", "ejectFail", "eject: tray stuck");
    EXPECT_EQ(f.moveCartridge(1001, 3001), RC_EJECT_FAILED);
    // Only the load's move: the eject comes before the move back, so the cartridge stays in the
    // drive.
    EXPECT_EQ(Moves(), 1);
    EXPECT_EQ(m_sim->GetModel().drive[0], ID1);
}

// An unload whose mount directory is gone ejects through the tool and goes on.
TEST_F(Facade, UnloadWithoutMountDirectory)
{
    DiduServiceFacade& f = MakeFacade();
    ASSERT_EQ(f.moveCartridge(3001, 1001), RC_OK);
    m_backend.Unmount("/dev/sdc");
    ASSERT_EQ(::rmdir(MountDir(ID1).c_str()), 0);
    ASSERT_EQ(f.moveCartridge(1001, 3001), RC_OK);
    EXPECT_NE(ToolLog().find("eject\t/dev/sdc\n"), std::string::npos);
}

TEST_F(Facade, DriveThatNeverAnswers)
{
    // 100,000 seconds, more than a day and far beyond what the facade waits.
    m_backend.SetDrive("sdc", "answerDelayMs", "100000000");
    DiduServiceFacade& f = MakeFacade();
    std::int64_t before = m_clock.SleptSeconds();
    EXPECT_EQ(f.moveCartridge(3001, 1001), RC_DRIVE_TIMEOUT);
    // The lower bound of the virtual wait; DriveThatAnswersLate uses the same number as its upper
    // bound.
    EXPECT_GE(m_clock.SleptSeconds() - before, 213);
    EXPECT_EQ(ToolLog(), "");
}

namespace
{
pid_t LookAlike(const std::string& a_dir)
{
    // The stand-in mount started under the file-system process's name waits and has no children.
    pid_t p = ::fork();
    if (p == 0)
    {
        // argv[0] carries the mount process's name whatever file is executed, and FindProcesses
        // compares just that and the arguments.
        const char* argv[] = {"/sbin/mount.odaudf", "/dev/sdb", a_dir.c_str(), nullptr};
        ::execv(TLX_FAKE_MOUNT, const_cast<char**>(argv));
        // _exit skips the exit handlers and buffered output the child copied from the test
        // process.
        _exit(127);
    }
    return p;
}
} // namespace

// A mount that hangs ends the load with 0x58314; only its own file-system process is signalled.
TEST_F(Facade, HungMountIsTerminated)
{
    m_backend.SetDrive("sdc", "hangMount", "1");
    // Same program name, other directory: the two can be told apart by the argument alone.
    pid_t decoy = LookAlike(m_root.Dir() + "/media/001 OTHER");
    DiduServiceFacade& f = MakeFacade();
    const std::string dir = MountDir(ID1);
    EXPECT_EQ(f.moveCartridge(3001, 1001), RC_MOUNT_TIMEOUT);
    // These are real processes, so the virtual clock is no help. Up to 100 looks 20 ms apart give
    // them about 2 s to go.
    for (int i = 0; i < 100 && !FindProcesses(MOUNT_PROCESS_PROGRAM, dir).empty(); ++i)
        ::usleep(20000);
    EXPECT_TRUE(FindProcesses(MOUNT_PROCESS_PROGRAM, dir).empty());
    // 0 means the child exists and has not ended.
    EXPECT_EQ(::waitpid(decoy, nullptr, WNOHANG), 0);
    EXPECT_EQ(FindProcesses(MOUNT_PROCESS_PROGRAM, m_root.Dir() + "/media/001 OTHER"),
              std::vector<pid_t>{decoy});
    ::kill(decoy, SIGKILL);
    ::waitpid(decoy, nullptr, 0);
    EXPECT_NE(ToolLog().find("umount\t" + dir), std::string::npos);
}

// A mount tool that cannot start gives 0x58315 and the caller goes on.
TEST_F(Facade, MountToolThatCannotStart)
{
    // Absolute, so RunProgram passes its path check and it is the spawn that fails.
    GetSettings().mountTool = "/no/such/mount";
    DiduServiceFacade& f = MakeFacade();
    EXPECT_EQ(f.moveCartridge(3001, 1001), RC_MOUNT_START);
    std::uint32_t status = 9;
    EXPECT_EQ(f.getLibraryStatus(status), RC_OK);
}

TEST_F(Facade, MountThatDoesNotTake)
{
    // Unlike the test above the tool does start, and so the code differs: RC_MOUNT_NO_ANSWER, not
    // RC_MOUNT_START.
    m_backend.SetDrive("sdc", "mountFail", "mount: wrong fs type");
    DiduServiceFacade& f = MakeFacade();
    EXPECT_EQ(f.moveCartridge(3001, 1001), RC_MOUNT_NO_ANSWER);
}

// The library's answers to a move: refusals map to their codes, other statuses are posted again.
TEST_F(Facade, MoveResponseTable)
{
    // As in ResultCodeTable, times counts scripted answers. Of the three tries, two 503s leave one
    // that succeeds, three leave none.
    struct Case
    {
        int code;
        int times;
        std::int32_t rc;
        int posts;
    } cases[] = {
        {400, 1, RC_HTTP_400, 1},     {403, 1, RC_MOVE_REFUSED, 1}, {409, 1, RC_HTTP_409, 1},
        {481, 1, RC_MOVE_REFUSED, 1}, {482, 1, RC_HTTP_482, 1},     {483, 1, RC_HTTP_483, 1},
        {484, 1, RC_HTTP_484, 1},     {492, 1, RC_HTTP_492, 1},     {500, 1, RC_HTTP_500, 1},
        {503, 3, RC_NO_ANSWER, 3},    {503, 2, RC_OK, 3},
    };
    for (const Case& c : cases)
    {
        DiduServiceFacade& f = MakeFacade(3);
        m_sim->ClearScripts();
        m_sim->Script("/webapi/joperation.php", ruz_Action{ruz_Action::CODE, c.code, 0}, c.times);
        int before = Moves();
        // The row that succeeds really moves the cartridge out of 3001; putting the model back
        // lets rows stand in any order.
        ruz_Model saved = m_sim->GetModel();
        EXPECT_EQ(f.moveCartridge(3001, 3005), c.rc) << c.code;
        EXPECT_EQ(Moves() - before, c.posts) << c.code;
        m_sim->SetModel(saved);
    }
    EXPECT_EQ(m_sim->Bodies("/webapi/joperation.php").front(),
              ServiceProxy::MoveBody(BinIndex::A01, BinIndex::A05));
}

// Storage initialisation: with the marker's fifth character "1" the cartridge in drive slot 1001
// goes to the first empty storage slot; the rescan that follows names drive slot 0 and fails, which
// is logged; the result is the final status read.
TEST_F(Facade, InitializeWithStorageInitialisation)
{
    const char* id3 = "001 CARTRIDGE0003EF";
    // Backend and web API keep separate states, so the cartridge is put into both.
    ASSERT_TRUE(m_backend.Load("sdc", id3));
    ruz_Model m = m_sim->GetModel();
    m.drive[0] = id3;
    m_sim->SetModel(m);
    // Built by hand because initialize is under test; the cache gives the devices of drive slots
    // 1001 and 1002.
    DiduServiceFacade f(m_sim->Address(), 3, false);
    f.drive_name_cache[0] = "sdc";
    f.drive_name_cache[1] = "sdb";
    EXPECT_EQ(f.initialize(true), RC_OK); // no marker file: nothing moves
    EXPECT_EQ(Moves(), 0);
    std::filesystem::create_directories(m_root.Dir() + "/opt/tlx/lbin");
    std::ofstream(m_root.Dir() + "/opt/tlx/lbin/drive0") << "drv01\n";
    EXPECT_EQ(f.initialize(true), RC_OK);
    // bins[2] is slot 3003, the first empty one after ID1 and ID2.
    EXPECT_EQ(m_sim->GetModel().bins[2].state, id3);
    EXPECT_EQ(m_backend.Drive("sdc")->at("cartridge"), "");
    EXPECT_NE(ToolLog().find("eject\t/dev/sdc\n"), std::string::npos);
    EXPECT_EQ(Moves(), 1);
}

// A drive that answers 40 s after the load is mounted once it does.
TEST_F(Facade, DriveThatAnswersLate)
{
    m_backend.SetDrive("sdc", "answerDelayMs", "40000");
    DiduServiceFacade& f = MakeFacade();
    std::int64_t before = m_clock.SleptSeconds();
    ASSERT_EQ(f.moveCartridge(3001, 1001), RC_OK);
    // 40 s until the drive answers plus at least 20 s of other waiting.
    EXPECT_GE(m_clock.SleptSeconds() - before, 40 + 20);
    EXPECT_LT(m_clock.SleptSeconds() - before, 213);
    EXPECT_EQ(m_backend.Drive("sdc")->at("mountDir"), MountDir(ID1));
}
