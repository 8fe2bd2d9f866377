// The RUZ-U10 exchange through three processes: tlx-rm, the optical interface daemon tlx-vuveded
// (started by the service-daemon stand-in of this test) and the web API simulator tlx-ruzsim on
// port 80 of a loopback address of its own, the operator working the station through the
// simulator's standard input. The library agent and management daemon of the host are stand-ins
// in this test.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "DiduServiceFacade.h"
#include "i_lif.h"
#include "i_rm.h"
#include "ipc_corba.h"
#include "oda_backend.h"
#include "peer_la.h"
#include "ruz_sim_process.h"
#include "sys_guard.h"
#include "sys_rm_fixture.h"
#include "zyn_rmcodes.h"

namespace
{

using S = std::string;

const char* const c_host = "ruzhost";
const unsigned c_timeout = 120; // seconds; only a hung process reaches it
const char* const ID2 = "001 CARTRIDGE0002CD";
const char* const ID7 = "001 CARTRIDGE0007EF";
const char* const ID3 = "001 CARTRIDGE0003GH";

bool WaitFor(const std::function<bool()>& a_done, unsigned a_seconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(a_seconds);
    while (!a_done())
    {
        if (std::chrono::steady_clock::now() > end)
        {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// Storage slots "1".."10" as a library agent's inventory shows them, with the cartridges
// of a_full.
tlx::i_UpdateList_t Slots(const std::map<unsigned, S>& a_full)
{
    tlx::i_UpdateList_t elems;
    elems.length(10);
    for (CORBA::ULong i = 0; i < 10; ++i)
    {
        auto it = a_full.find(i + 1);
        elems[i].type = 2;
        elems[i].slot = std::to_string(i + 1).c_str();
        elems[i].isFull = it != a_full.end();
        elems[i].barcode = it != a_full.end() ? it->second.c_str() : "";
        elems[i].library = elems[i].barcode2 = elems[i].serialNum = "";
    }
    return elems;
}

// tlx-rm with the optical interface daemon's world under its root: two ODA drives (sdb, sdc) in
// the drive backend, the stand-in tools, and tlx-vuveded as the service daemon's program.
class RmOdaFixture : public sys_RmFixture
{
public:
    static void SetUpTestSuite()
    {
        sys_RmFixture::SetUpTestSuite();
        // The detached optical daemon becomes our child, so it can be ended and reaped.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    }

protected:
    RmOdaFixture() : sys_RmFixture(c_host) {}

    void SetUp() override
    {
        sys_RmFixture::SetUp();
        for (const char* d : {"/media", "/dev", "/etc/opt/tlx", "/var/opt/tlx/log/debug",
                              "/var/opt/tlx/tmp", "/var/log/sony/odaudf", "/opt/tlx/lbin"})
        {
            std::filesystem::create_directories(m_root + d);
        }
        std::ofstream(m_root + "/etc/opt/tlx/services.cfg") << "hostname = " << c_host << "\n";
        m_backend = std::make_unique<oda_Backend>(m_root + "/backend");
        m_backend->AddDrive("sdb", "DRIVE-SDB");
        m_backend->AddDrive("sdc", "DRIVE-SDC");
        for (const char* id : {ID2, ID7, ID3})
        {
            m_backend->AddCartridge(id, 0xE2, 1000000, "1000000001");
        }

        peer_Service_i::Program p;
        p.path = TLX_VUVEDED;
        p.trailingArgs = {"--dbg", "n", ".", "c"};
        p.env = {{"TLX_ROOT", m_root},
                 {"TLX_ODA_BACKEND", m_root + "/backend"},
                 {"TLX_NAMING", Naming().Corbaloc()},
                 {"TLX_ORB_ENDPOINT", "giop:tcp:127.0.0.1:"},
                 {"TLX_CORBA_CALL_TIMEOUT", "20000"},
                 {"TLX_CORBA_PROBE_TIMEOUT", "2000"},
                 {"TLX_VUVEDED_PAUSE_SCALE", "0.001"},
                 {"TLX_MOUNT_TOOL", TLX_FAKE_MOUNT},
                 {"TLX_UMOUNT_TOOL", TLX_FAKE_UMOUNT},
                 {"TLX_EJECT_TOOL", TLX_FAKE_EJECT}};
        p.outFile = m_root + "/vuveded.out";
        m_svc->SetProgram(tlx::i_ZYNODALIF, p);
    }
    void TearDown() override
    {
        for (const pid_t pid : Daemons())
        {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        sys_RmFixture::TearDown();
    }
    S Output() const { return RMOutput() + sys_ReadFile(m_root + "/vuveded.out") + Events(); }
    // The optical interface daemons that run: detached, they are children of this process (its
    // subreaper).
    static std::vector<pid_t> Daemons()
    {
        std::vector<pid_t> pids;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator("/proc", ec))
        {
            const S name = e.path().filename().string();
            if (name.find_first_not_of("0123456789") != S::npos)
                continue;
            std::ifstream stat(e.path() / "stat");
            S pid, comm, state;
            pid_t ppid = 0;
            if (!(stat >> pid >> comm >> state >> ppid) || ppid != ::getpid() || state == "Z")
                continue;
            if (std::filesystem::read_symlink(e.path() / "exe", ec) == TLX_VUVEDED)
                pids.push_back(pid_t(std::stol(pid)));
        }
        return pids;
    }
    S Events() const { return sys_ReadFile(m_dirs.log + "tlx_events.log"); }
    size_t EventCount(const S& a_text) const
    {
        size_t n = 0;
        const S all = Events();
        for (size_t p = all.find(a_text); p != S::npos; p = all.find(a_text, p + 1))
        {
            ++n;
        }
        return n;
    }

    std::unique_ptr<oda_Backend> m_backend;
};

class RmRuzExchangeTest : public RmOdaFixture
{
protected:
    void SetUp() override
    {
        RmOdaFixture::SetUp();
        // The RUZ-U10 is the master library: it becomes "Host".
        cmn_CreatePath(m_dirs.etc, 0755);
        std::ofstream((m_dirs.etc + "library.cfg").Str())
            << "host {\n vendor_id = SONY\n product_id = \"RUZ-U10\"\n}\noverflow =\n";
        std::ofstream(m_root + "/dev/ODA-sdb");
        std::ofstream(m_root + "/dev/ODA-sdc");
        // The drive mapping is known: slot 1001 is sdc, 1002 sdb.
        ::setenv("TLX_ROOT", m_root.c_str(), 1);
        Didu::L10DriveMappingCache c;
        c.devName[0] = "sdc";
        c.devSerialNumber[0] = "DRIVE-SDC";
        c.devName[1] = "sdb";
        c.devSerialNumber[1] = "DRIVE-SDB";
        ASSERT_TRUE(c.WriteDriveCache());
        ::unsetenv("TLX_ROOT");

        // A loopback address of this run's own, so port 80 is ours.
        const unsigned pid = static_cast<unsigned>(::getpid());
        m_bind =
            "127.42." + std::to_string(1 + pid / 250 % 250) + "." + std::to_string(2 + pid % 250);
        m_sim = std::make_unique<ruz_SimProcess>(
            TLX_RUZSIM,
            std::vector<S>{"--bind", m_bind, "--port", "80", "--drive1", "sdc", "--drive2", "sdb",
                           "--bin", S("A02=") + ID2, "--bin", S("B02=") + ID7, "--preparing-ms",
                           "4000"},
            std::map<S, S>{{"TLX_ODA_BACKEND", m_root + "/backend"}, {"TLX_ROOT", m_root}});
        ASSERT_EQ(m_sim->Port(), 80u) << "tlx-ruzsim does not listen on " << m_bind << ":80";

        m_la = new peer_LA_i(m_laScript);
        m_la->SetInventory(Slots({{2, "ODA002"}, {7, "ODA007"}}));
        Serve(m_la, ipc_Corba::PathLA(c_host, "Host"));
    }
    void TearDown() override
    {
        m_sim.reset();
        RmOdaFixture::TearDown();
    }
    std::map<S, S> Env() const
    {
        return sys_RmFixture::Env({{"TLX_OPERATION_MODE", std::to_string(TLX_NORMAL_MODE)},
                                   {"TLX_AUTOCFG_HW_DEVICES", "1"},
                                   {"TLX_IE_POLL_PERIOD", "1"},
                                   {"TLX_IE_GIVE_UP", "4"},
                                   {"TLX_DEBUG", "2"}});
    }
    bool LockFilesLeft() const
    {
        return ::access((m_dirs.lock + "ExchangeCartridges").c_str(), F_OK) == 0 ||
               ::access((m_dirs.lock + ".IE_Unlocked").c_str(), F_OK) == 0;
    }
    // waitForExchange on a thread of its own while a_operator works the station.
    void Exchange(tlx::i_ResourceManager_ptr a_rm, const std::function<void()>& a_operator)
    {
        S failure;
        std::thread wait(
            [&]
            {
                try
                {
                    a_rm->waitForExchange();
                }
                catch (const tlx::i_ZynException& e)
                {
                    failure = "error " + std::to_string(e.errorCode) + " " + e.errorContext.in();
                }
                catch (const CORBA::Exception& e)
                {
                    failure = e._name();
                }
            });
        a_operator();
        wait.join();
        EXPECT_EQ(failure, "") << Output();
    }
    void Run();

    S Attr(const S& a_name) const { return m_sim->Attr(m_bind, a_name); }

    std::unique_ptr<ruz_SimProcess> m_sim;
    S m_bind;
    peer_Script m_laScript;
    peer_LA_i* m_la = nullptr;
};

TEST_F(RmRuzExchangeTest, RemovalImportAndAWaitThatGivesUp)
{
    try
    {
        Run();
    }
    catch (const tlx::i_ZynException& e)
    {
        ADD_FAILURE() << "error " << e.errorCode << " " << e.errorContext.in() << "\n" << Output();
    }
    catch (const CORBA::Exception& e)
    {
        ADD_FAILURE() << e._name() << "\n" << Output();
    }
}

void RmRuzExchangeTest::Run()
{
    tlx::i_ResourceManager_var rm = StartRM(TLX_RM_PATH, Env(), c_timeout);
    ASSERT_FALSE(CORBA::is_nil(rm)) << Output();
    ASSERT_TRUE(sys_WaitStartUpEnd(*m_rm, m_mifScript, c_timeout)) << Output();

    // The controller's address starts the daemon; the inventory with automatic configuration
    // makes "Host" the RUZ-U10 with its slots and the two ODA drives.
    const S address = m_bind;
    ASSERT_TRUE(rm->ValidateL10IPAddress(address.c_str())) << Output();
    ASSERT_GE(m_svcScript.Count("Execute"), 1u);
    tlx::i_StringList_t names;
    names.length(0);
    rm->InventoryUpdateAll(names, true, true, true, true, true, true);
    tlx::i_Library_t_var lib = rm->SelectLibrary("Host");
    EXPECT_STREQ(lib->productID.in(), "RUZ-U10");
    EXPECT_STREQ(lib->IPAddress.in(), address.c_str());
    std::map<int32_t, std::set<S>> slots;
    tlx::i_SlotSeq_t_var all = rm->SelectAllSlots();
    for (CORBA::ULong i = 0; i < all->length(); ++i)
    {
        if (S(all[i].libraryName.in()) == "Host")
        {
            slots[all[i].slotType].insert(all[i].slotAddr.in());
        }
    }
    const std::set<S> oneToTen = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"};
    EXPECT_EQ(slots[st_REPOSITORY], oneToTen);
    EXPECT_EQ(slots[st_IMPEXP], oneToTen);
    std::set<S> drives;
    tlx::i_DriveSeq_t_var ds = rm->SelectAllDrives();
    for (CORBA::ULong i = 0; i < ds->length(); ++i)
    {
        if (S(ds[i].libraryName.in()) == "Host")
        {
            drives.insert(S(ds[i].serialNo.in()) + "@" + ds[i].driveIndex.in());
        }
    }
    EXPECT_EQ(drives, (std::set<S>{"DRIVE-SDC@1", "DRIVE-SDB@2"})) << Output();

    // The removal: the bins of the media requested to go offline (storage slots 2 and 7, bins
    // A02 and B02, where the inventory found them) blink, no other.
    for (const char* bc : {"ODA002", "ODA007"})
    {
        tlx::i_Medium_t_var m = rm->SelectMedium(bc);
        EXPECT_STREQ(m->libraryName.in(), "Host") << bc;
        rm->MediumStatusSet(bc, 0x4000); // requested to go offline
    }
    rm->RemoveCartridges();
    EXPECT_EQ(Attr("bina02_lamp"), "blinking") << Output();
    EXPECT_EQ(Attr("binb02_lamp"), "blinking");
    EXPECT_EQ(Attr("bina01_lamp"), "off");
    EXPECT_EQ(Attr("binb01_lamp"), "off");
    EXPECT_EQ(EventCount("Media selected for offline."), 1u);
    EXPECT_EQ(m_mifScript.Count("DisableJobs"), 1u);

    // The operator takes the two cartridges out; the wait locks the station, gives the jobs
    // back and has the library inventoried.
    const size_t inventories = m_laScript.Count("Inventory");
    Exchange(rm,
             [&]
             {
                 ASSERT_TRUE(WaitFor([&] { return Attr("bin_lock") == "off"; }, 30));
                 EXPECT_EQ(m_sim->Operator("open"), "ok open");
                 EXPECT_EQ(m_sim->Operator("take A02"), S("ok take A02 ") + ID2);
                 EXPECT_EQ(m_sim->Operator("take B02"), S("ok take B02 ") + ID7);
                 EXPECT_EQ(m_sim->Operator("close"), "ok close");
             });
    EXPECT_EQ(Attr("bin_lock"), "on");
    EXPECT_EQ(m_mifScript.Count("EnableJobs"), 1u);
    EXPECT_EQ(EventCount("IE station Closed."), 1u) << Output();
    EXPECT_GT(m_laScript.Count("Inventory"), inventories);
    EXPECT_FALSE(LockFilesLeft());

    // An import: the operator puts a cartridge into A03.
    m_la->SetInventory(Slots({}));
    rm->AddCartridges();
    EXPECT_EQ(m_mifScript.Count("DisableJobs"), 2u);
    const size_t before = m_laScript.Count("Inventory");
    Exchange(rm,
             [&]
             {
                 ASSERT_TRUE(WaitFor([&] { return Attr("bin_lock") == "off"; }, 30));
                 EXPECT_EQ(m_sim->Operator("open"), "ok open");
                 EXPECT_EQ(m_sim->Operator(S("insert A03 ") + ID3), S("ok insert A03 ") + ID3);
                 EXPECT_EQ(m_sim->Operator("close"), "ok close");
             });
    EXPECT_EQ(Attr("bin_lock"), "on");
    EXPECT_EQ(Attr("bina03"), ID3);
    EXPECT_EQ(m_mifScript.Count("EnableJobs"), 2u);
    EXPECT_GT(m_laScript.Count("Inventory"), before);
    EXPECT_FALSE(LockFilesLeft());

    // A wait nobody answers gives up, locks the station again and inventories nothing.
    const size_t idle = m_laScript.Count("Inventory");
    Exchange(rm, [] {});
    EXPECT_EQ(EventCount("I/E drawer not opened. Locking the IE station."), 1u) << Output();
    EXPECT_EQ(Attr("bin_lock"), "on");
    EXPECT_EQ(m_mifScript.Count("EnableJobs"), 3u);
    EXPECT_EQ(m_laScript.Count("Inventory"), idle);
    EXPECT_FALSE(LockFilesLeft());

    int status = -1;
    ASSERT_TRUE(sys_RemoveAndWait(rm, *m_rm, c_timeout, status)) << Output();
    EXPECT_EQ(status, 0) << Output();
    EXPECT_FALSE(LockFilesLeft());
}

// The optical interface daemon killed with SIGKILL (it dies without unregistering) five times
// while the exchange waits for the operator through it: the wait ends with an error and gives the
// jobs back; the next exchange finds the naming entry dead, has the service daemon start the
// daemon again with the stored controller address and works through the new one.
TEST_F(RmRuzExchangeTest, ADaemonKilledDuringTheExchangeIsStartedAgainForTheNext)
{
    sys_Guard(
        [&]
        {
            tlx::i_ResourceManager_var rm = StartRM(TLX_RM_PATH, Env(), c_timeout);
            ASSERT_FALSE(CORBA::is_nil(rm)) << Output();
            ASSERT_TRUE(sys_WaitStartUpEnd(*m_rm, m_mifScript, c_timeout)) << Output();
            ASSERT_TRUE(rm->ValidateL10IPAddress(m_bind.c_str())) << Output();
            tlx::i_StringList_t names;
            names.length(0);
            rm->InventoryUpdateAll(names, true, true, true, true, true, true);
            rm->MediumStatusSet("ODA002", 0x4000); // requested to go offline
            const int kills = 5;
            unsigned clean = 0;
            for (int round = 0; round < kills; ++round)
            {
                SCOPED_TRACE("kill " + std::to_string(round + 1));
                const size_t started = m_svcScript.Count("Execute");
                const size_t enabled = m_mifScript.Count("EnableJobs");
                const size_t unlocked = EventCount("IE station ready to open.");
                rm->RemoveCartridges();
                EXPECT_EQ(Attr("bina02_lamp"), "blinking") << Output();
                // A daemon killed in the round before is started again, once.
                EXPECT_EQ(m_svcScript.Count("Execute"), started + (round > 0 ? 1 : 0)) << Output();
                S failure;
                std::thread wait(
                    [&]
                    {
                        try
                        {
                            rm->waitForExchange();
                        }
                        catch (const tlx::i_ZynException& e)
                        {
                            failure = std::to_string(e.errorCode);
                        }
                        catch (const CORBA::Exception& e)
                        {
                            failure = e._name();
                        }
                    });
                // The round before could not lock the station again through its killed daemon,
                // so the station's lamp alone does not tell that this wait has unlocked it: its
                // event does. A kill before that would only have the wait start a daemon anew.
                EXPECT_TRUE(WaitFor(
                    [&] { return EventCount("IE station ready to open.") > unlocked; }, 30));
                EXPECT_EQ(Attr("bin_lock"), "off");
                const std::vector<pid_t> daemons = Daemons();
                EXPECT_EQ(daemons.size(), 1u) << Output();
                for (const pid_t pid : daemons)
                {
                    ::kill(pid, SIGKILL);
                    ::waitpid(pid, nullptr, 0);
                }
                wait.join();
                EXPECT_NE(failure, "") << "the wait did not notice the killed daemon";
                EXPECT_EQ(m_mifScript.Count("EnableJobs"), enabled + 1) << Output();
                EXPECT_FALSE(LockFilesLeft());
                if (!HasFailure())
                    ++clean;
            }

            // The next exchange runs whole through a daemon started again.
            const size_t started = m_svcScript.Count("Execute");
            rm->RemoveCartridges();
            EXPECT_EQ(m_svcScript.Count("Execute"), started + 1) << Output();
            Exchange(rm,
                     [&]
                     {
                         ASSERT_TRUE(WaitFor([&] { return Attr("bin_lock") == "off"; }, 30));
                         EXPECT_EQ(m_sim->Operator("open"), "ok open");
                         EXPECT_EQ(m_sim->Operator("take A02"), S("ok take A02 ") + ID2);
                         EXPECT_EQ(m_sim->Operator("close"), "ok close");
                     });
            EXPECT_EQ(Attr("bin_lock"), "on");
            EXPECT_FALSE(LockFilesLeft());
            std::cout << "[ figures  ] " << clean << " of " << kills
                      << " kills of the optical interface daemon during the exchange clean"
                      << std::endl;
            int status = -1;
            ASSERT_TRUE(sys_RemoveAndWait(rm, *m_rm, c_timeout, status)) << Output();
            EXPECT_EQ(status, 0) << Output();
        },
        [&] { return Output(); });
}

// The edition with stand-alone ODA drives: the daemon "Korvoline" serves the drive; the removal
// unmounts and ejects the mounted cartridge and the catalogue records the ejection.
class RmKorvolineTest : public RmOdaFixture
{
protected:
    void SetUp() override
    {
        RmOdaFixture::SetUp();
        std::ofstream(m_root + "/dev/ODA-sdb");
    }
    std::map<S, S> Env() const
    {
        // The edition runs without library agents: its drives belong to the synthetic library.
        return sys_RmFixture::Env({{"TLX_OPERATION_MODE", std::to_string(TLX_NO_LA_MODE)},
                                   {"TLX_KVL", "1"},
                                   {"TLX_AUTOCFG_HW_DEVICES", "1"},
                                   {"TLX_DEBUG", "2"}});
    }
};

TEST_F(RmKorvolineTest, RemovalUnmountsAndEjectsAMountedCartridge)
{
    try
    {
        tlx::i_ResourceManager_var rm = StartRM(TLX_RM_PATH, Env(), c_timeout);
        ASSERT_FALSE(CORBA::is_nil(rm)) << Output();
        ASSERT_TRUE(sys_WaitStartUpEnd(*m_rm, m_mifScript, c_timeout)) << Output();
        // Start-up found the daemon's drive and made it a drive of "Korvoline".
        tlx::i_DriveSeq_t_var drives = rm->SelectAllDrives();
        ASSERT_EQ(drives->length(), 1u) << Output();
        const S drive = drives[0].driveName.in();
        EXPECT_STREQ(drives[0].libraryName.in(), "Korvoline");
        EXPECT_STREQ(drives[0].drivePath.in(), "/dev/sdb");

        // A cartridge in the drive, mounted by the daemon, known to the catalogue there.
        CORBA::Object_var obj = Resolve({"TLX", "mgr", c_host, "lif_Korvoline"});
        tlx::i_libsdkinterface_var lif = tlx::i_libsdkinterface::_narrow(obj);
        ASSERT_FALSE(CORBA::is_nil(lif));
        ASSERT_TRUE(m_backend->Load("sdb", ID2));
        ASSERT_EQ(lif->MountCartridgeByDriveName_ODA("/dev/sdb"), 0) << Output();
        ASSERT_TRUE(lif->IsCartridgeMounted_ODA("/dev/sdb"));
        tlx::i_Medium_t m{};
        m.barcode = "ODA002";
        m.barcode2 = m.poolUUIDString = m.diskSubsysName = m.location = m.initDriveName = "";
        m.libraryName = "Korvoline";
        m.slotAddr = "";
        m.slotType = 0;
        m.driveName = drive.c_str();
        m.mediumSerialNo = ID2;
        m.mediumType = 31;
        m.numOfVolumes = 1;
        m.currentVolume = 1;
        rm->AddMedium(m);
        tlx::i_Medium_t_var before = rm->SelectMedium("ODA002");
        ASSERT_EQ(S(before->driveName.in()), drive);

        rm->RemoveCartridges();
        EXPECT_EQ(m_backend->Drive("sdb")->at("present"), "0") << Output();
        EXPECT_EQ(m_backend->Drive("sdb")->at("mountDir"), "");
        EXPECT_FALSE(lif->IsCartridgeMounted_ODA("/dev/sdb"));
        tlx::i_Medium_t_var after = rm->SelectMedium("ODA002");
        EXPECT_STREQ(after->driveName.in(), "") << Output();
        EXPECT_EQ(EventCount("Medium (Barcode:ODA002) ejected from drive"), 1u) << Output();

        int status = -1;
        ASSERT_TRUE(sys_RemoveAndWait(rm, *m_rm, c_timeout, status)) << Output();
        EXPECT_EQ(status, 0) << Output();
    }
    catch (const tlx::i_ZynException& e)
    {
        ADD_FAILURE() << "error " << e.errorCode << " " << e.errorContext.in() << "\n" << Output();
    }
    catch (const CORBA::Exception& e)
    {
        ADD_FAILURE() << e._name() << "\n" << Output();
    }
}

} // namespace
