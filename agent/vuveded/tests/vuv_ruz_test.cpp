// The servant in RUZ-U10 mode against the web API simulator, the drive backend and the stand-in
// tools, on the virtual clock: layout, slots, station, lamps, device map, a load with mount, an
// unreachable controller, and library operations from several threads at once.
#include "DiduL30Devices.h"
#include "DiduServiceProxy.h"
#include "i_lif_impl.h"
#include "odsl_clock.h"
#include "odsl_fixture.h"

#include <cstring>
#include <thread>

namespace
{
using odsl_test::ID1;
using odsl_test::ID2;

// Fixture that starts the servant against the simulator on a prepared root directory: drive cache
// on disk, device table in memory, then the servant. The tests drive m_lif and check the effect in
// three places: the simulator's model and request counts, the backend's drive state and the event
// log.
class Ruz : public odsl_test::Library
{
protected:
    Ruz()
    {
        std::filesystem::create_directories(m_root.Dir() + "/var/opt/tlx/log");
        // A repeated event is not written twice, as the station test checks, so what an earlier
        // test logged last must be forgotten here.
        vuv_ResetLastEvent();
        // Index 0 answers as slot 1001 and index 1 as slot 1002. The names run against the
        // alphabet, so a servant that sorted them would fail the drive tests.
        Didu::L10DriveMappingCache c;
        c.defaultDrive = 1001;
        c.devName[0] = "sdc";
        c.devSerialNumber[0] = "DRIVE-SDC";
        c.devName[1] = "sdb";
        c.devSerialNumber[1] = "DRIVE-SDB";
        EXPECT_TRUE(c.WriteDriveCache());
        // The pairs stand in the opposite order to the cache. Matching by position would give sdc
        // the device /dev/sg2; only a match by name gives /dev/sg3.
        auto devs = std::make_shared<Didu::L30DeviceTable>();
        devs->nodes = {{"/dev/sg2", "/dev/sdb"}, {"/dev/sg3", "/dev/sdc"}};
        Didu::SetL30Devices(devs);
        m_lif = std::make_unique<i_Libsdkinterface_i>(m_sim->Address().c_str(), 3);
    }
    ~Ruz() override
    {
        // Members are destroyed after this body, so without the reset the servant would still
        // exist while the global device table is taken away.
        m_lif.reset();
        Didu::SetL30Devices(nullptr);
    }
    // Reads the log afresh on every call, so a test sees the events written up to that moment.
    std::string Events() const { return m_root.Read("/var/opt/tlx/log/tlx_oda.log"); }
    std::unique_ptr<i_Libsdkinterface_i> m_lif;
};

TEST_F(Ruz, LayoutAndVersion)
{
    // The closing newline in these patterns pins the end of the event: a status such as 01 or -1
    // would not match "m_libL10: 0\n".
    EXPECT_NE(Events().find("] ODS L10\n"), std::string::npos);
    EXPECT_NE(Events().find("] Initialize m_libL10: 0\n"), std::string::npos);
    tlx::i_SlotConfig_t c{};
    ASSERT_EQ(m_lif->GetLibSlotConfig_ODA(c), 0);
    EXPECT_EQ(c.carrierSlotSlotNo, 1);
    EXPECT_EQ(c.carrierSlotCounts, 1);
    // First number and count give the range: storage is 3001 to 3010, the station 401 to 410, the
    // drives 1001 and 1002. Later tests rely on these limits.
    EXPECT_EQ(c.storageSlotSlotNo, 3001);
    EXPECT_EQ(c.storageSlotCounts, 10);
    EXPECT_EQ(c.ieStationSlotSlotNo, 401);
    EXPECT_EQ(c.ieStationSlotCounts, 10);
    EXPECT_EQ(c.driveSlotSlotNo, 1001);
    EXPECT_EQ(c.driveSlotCounts, 2);
    EXPECT_NE(
        Events().find("] GetLibSlotConfig_ODA   storageSlotSlotNo = 3001count = 10status = 0"),
        std::string::npos);
    CORBA::String_var v;
    ASSERT_EQ(m_lif->GetLibInfo_ODA(v.out()), 0);
    EXPECT_STREQ(v.in(), "01.02.03");
    EXPECT_EQ(m_lif->initLibrary_ODA("any address"), 0);
}

TEST_F(Ruz, SlotsWithAndWithoutRescan)
{
    tlx::i_SlotStatusSeq_t_var s;
    ASSERT_EQ(m_lif->GetLibSlots_ODA(3001, 10, s.out(), false, 0), 0);
    ASSERT_EQ(s->length(), 10u);
    // Entries follow the requested range, so s[i] is slot 3001 + i. The status is a bit mask: a
    // known cartridge has both bits set, and the empty slot 3003 has none.
    EXPECT_EQ(s[0].slotNo, 3001);
    EXPECT_STREQ(s[0].VolumeSerialNo.in(), ID1);
    EXPECT_EQ(s[0].slotstatus, CORBA::Long(LIBCTRL_SLOT_FILLED | LIBCTRL_SLOT_IDENTIFIED));
    EXPECT_STREQ(s[1].VolumeSerialNo.in(), ID2);
    EXPECT_EQ(s[2].slotstatus, 0);
    // No robot request may have been sent yet; the count rises only with the rescan below.
    EXPECT_EQ(m_sim->Count("/webapi/joperation.php"), 0);

    // the rescan loads each cartridge through the given drive and reads its barcode
    ASSERT_EQ(m_lif->GetLibSlots_ODA(3001, 3, s.out(), true, 1001), 0);
    ASSERT_EQ(s->length(), 3u);
    EXPECT_STREQ(s[0].barcode.in(), "1000000001");
    EXPECT_STREQ(s[1].barcode.in(), "2000000002");
    EXPECT_GT(m_sim->Count("/webapi/joperation.php"), 0);

    // a failing facade: an empty list with its status
    EXPECT_NE(m_lif->GetLibSlots_ODA(3005, 7, s.out(), false, 0), 0);
    // Slots 3005 to 3011 were requested, one past the last storage slot. The variable still held
    // three entries from the rescan, so length 0 shows that the failed call replaced them.
    EXPECT_EQ(s->length(), 0u);
    tlx::i_SlotStatusSeq_t_var d;
    ASSERT_EQ(m_lif->GetDriveSlots_ODA(1001, 2, d.out()), 0);
    ASSERT_EQ(d->length(), 2u);
    EXPECT_EQ(d[1].slotNo, 1002);
    // Two slots from 1002 would include 1003, which has no drive. The call fails as a whole and
    // does not return the one valid slot.
    EXPECT_EQ(m_lif->GetDriveSlots_ODA(1002, 2, d.out()), -1);
    EXPECT_EQ(d->length(), 0u);
}

TEST_F(Ruz, StationLockUnlockLampsAndStatus)
{
    // Unlocking first makes the first lock a real change of state. The second lock must still
    // answer 0, but leaves no second event.
    EXPECT_EQ(m_lif->UnLockIEStation_ODA(), 0);
    EXPECT_FALSE(m_sim->GetModel().locked);
    EXPECT_EQ(m_lif->LockIEStation_ODA(), 0);
    EXPECT_EQ(m_lif->LockIEStation_ODA(), 0);
    EXPECT_TRUE(m_sim->GetModel().locked);
    const std::string ev = Events();
    const std::size_t first = ev.find("] LockIEStation_ODA 0\n");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(ev.find("] LockIEStation_ODA 0\n", first + 1), std::string::npos)
        << "duplicate event";

    tlx::i_SlotStatusSeq_t lamps;
    lamps.length(1);
    lamps[0].slotNo = 401;
    lamps[0].slotstatus = CORBA::Long(LIBCTRL_SLOT_LAMP_LIT);
    // Each string_dup copy passes into the ownership of the sequence element, which frees it.
    lamps[0].VolumeSerialNo = CORBA::string_dup("");
    lamps[0].reserve = CORBA::string_dup("");
    lamps[0].barcode = CORBA::string_dup("");
    EXPECT_EQ(m_lif->SetSlotStatus_ODA(lamps), 0);
    // Station slot 401 lights bins[0], the same bin that the other tests address as storage slot
    // 3001.
    EXPECT_EQ(m_sim->GetModel().bins[0].lamp, "lighting");
    // An empty list is one request with an empty entries list.
    const int posts = m_sim->Count("/webapi/binlamp.php");
    EXPECT_EQ(m_lif->SetSlotStatus_ODA(tlx::i_SlotStatusSeq_t()), 0);
    // Compared with the count taken just before, because lighting the lamp has already sent a
    // request to this page.
    EXPECT_EQ(m_sim->Count("/webapi/binlamp.php"), posts + 1);
    EXPECT_EQ(m_sim->Bodies("/webapi/binlamp.php").back(), Didu::ServiceProxy::BinLampBody({}, {}));
    // The comparison above uses the same builder on both sides in effect, so the text of the empty
    // list is also checked literally.
    EXPECT_NE(Didu::ServiceProxy::BinLampBody({}, {}).find("<entry><entries></entries></entry>"),
              std::string::npos);

    // 99 is odd, so bit 0 is set beforehand and the check below passes only if the call really
    // writes the word.
    CORBA::ULong word = 99;
    EXPECT_EQ(m_lif->GetLibraryStatus_ODA(word), 0);
    EXPECT_EQ(word & 1u, 0u);
    EXPECT_NE(Events().find("] Library Status: 0\n"), std::string::npos);
}

// A status reply that cannot be parsed is no status: A01 now holds ID2, but the library answers
// jstatus with a broken document. Nothing may pass on the state of the last good reply.
TEST_F(Ruz, UnparsedStatusIsNoStatus)
{
    // This good reply is needed first: it gives the servant an older state, with ID1 in slot 3001,
    // that it could wrongly reuse.
    tlx::i_SlotStatusSeq_t_var s;
    ASSERT_EQ(m_lif->GetLibSlots_ODA(3001, 1, s.out(), false, 0), 0);
    ASSERT_STREQ(s[0].VolumeSerialNo.in(), ID1);
    ruz_Model m = m_sim->GetModel();
    m.bins[0].state = ID2;
    m.bins[1].state = "none";
    m_sim->SetModel(m);
    m_sim->Script("/webapi/jstatus.php", ruz_Action{ruz_Action::BAD_XML, 0, 0}, 1000);

    // Starts at 0, so the 1 expected below must come from the failing call.
    CORBA::ULong word = 0;
    EXPECT_NE(m_lif->GetLibraryStatus_ODA(word), 0);
    EXPECT_EQ(word, 1u);
    // The move must stop before the robot is asked. Both mount directories are checked, because a
    // stale state would name ID1 and the present one ID2.
    EXPECT_NE(m_lif->moveCartridge_ODA(3001, 1001), 0);
    EXPECT_EQ(m_sim->Count("/webapi/joperation.php"), 0);
    EXPECT_FALSE(std::filesystem::exists(oda_MountDir(ID1)));
    EXPECT_FALSE(std::filesystem::exists(oda_MountDir(ID2)));
    EXPECT_EQ(m_backend.Drive("sdc")->at("cartridge"), "");
}

TEST_F(Ruz, DriveNamesWithTheirGenericDevices)
{
    tlx::i_driveNameSeq_t_var n;
    ASSERT_EQ(m_lif->GetDrivename_ODA(n.out()), 0);
    // The list follows the cache order, with slot numbers counted up from 1001.
    ASSERT_EQ(n->length(), 2u);
    EXPECT_EQ(n[0].slotNo, 1001);
    EXPECT_STREQ(n[0].deviceName.in(), "sdc");
    EXPECT_STREQ(n[0].sgDeviceName.in(), "/dev/sg3");
    EXPECT_EQ(n[1].slotNo, 1002);
    EXPECT_STREQ(n[1].deviceName.in(), "sdb");
    EXPECT_STREQ(n[1].sgDeviceName.in(), "/dev/sg2");
    const std::string ev = Events();
    EXPECT_NE(ev.find("] Drive count= 2\n"), std::string::npos);
    EXPECT_NE(ev.find("] Device = sdc, Slot = 1001\n"), std::string::npos);
    EXPECT_NE(ev.find("] , sg Device = /dev/sg3\n"), std::string::npos);
}

TEST_F(Ruz, LoadWithMountAndUnload)
{
    // One move into a drive also mounts: slot 1001 is sdc, and its mount directory is the one for
    // ID1.
    EXPECT_EQ(m_lif->moveCartridge_ODA(3001, 1001), 0);
    EXPECT_EQ(m_backend.Drive("sdc")->at("mountDir"), oda_MountDir(ID1));
    EXPECT_NE(Events().find("] moveCartridge_ODA: 0\n"), std::string::npos);
    // mounted: the drive operations see it
    EXPECT_TRUE(m_lif->IsCartridgeMounted_ODA("/dev/sdc"));
    // The cartridge goes back to a slot other than its origin: 3003 is bins[2].
    EXPECT_EQ(m_lif->moveCartridge_ODA(1001, 3003), 0);
    EXPECT_EQ(m_sim->GetModel().bins[2].state, ID1);
    // a full drive is not retried
    EXPECT_EQ(m_lif->moveCartridge_ODA(3002, 1001), 0);
    // Slot 3003 holds ID1 since the unload and the drive now holds ID2, so the occupied drive is
    // the obstacle here, not an empty source.
    EXPECT_EQ(m_lif->moveCartridge_ODA(3003, 1001), 0x7001);
}

TEST_F(Ruz, ConcurrentLibraryOperationsOnOneFacade)
{
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(
            [&, t]
            {
                // In any given round i the four threads are at different operations: with i = 0,
                // thread 0 reads slots, thread 1 the layout, thread 2 the status and thread 3 the
                // drives. Eight rounds give each thread every operation twice, 32 calls in all.
                for (int i = 0; i < 8; ++i)
                {
                    tlx::i_SlotStatusSeq_t_var s;
                    tlx::i_SlotConfig_t c{};
                    CORBA::ULong word = 0;
                    int r = 0;
                    switch ((t + i) % 4)
                    {
                    case 0:
                        r = m_lif->GetLibSlots_ODA(3001, 10, s.out(), false, 0);
                        break;
                    case 1:
                        r = m_lif->GetLibSlotConfig_ODA(c);
                        break;
                    case 2:
                        r = m_lif->GetLibraryStatus_ODA(word);
                        break;
                    default:
                        r = m_lif->GetDriveSlots_ODA(1001, 2, s.out());
                        break;
                    }
                    if (r != 0)
                        ++failures;
                }
            });
    // The threads refer to failures and to the fixture, so they must end before the count is read
    // and this scope closes.
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST(RuzUnreachable, StartUpCompletesAndTheEventShowsTheStatus)
{
    odsl_test::Root root;
    std::filesystem::create_directories(root.Dir() + "/var/opt/tlx/log");
    vuv_ResetLastEvent();
    Didu::VirtualSleeper clock;
    odsl_test::UseClock(&clock);
    Didu::GetSettings().shortTimeout = 1;
    Didu::GetSettings().longTimeout = 1;
    {
        // The constructor must return although no controller answers; the inner block destroys the
        // servant while the clock is still in place.
        i_Libsdkinterface_i lif("127.0.0.1:1", 1);
        std::string ev;
        oda_ReadFile(root.Dir() + "/var/opt/tlx/log/tlx_oda.log", ev);
        EXPECT_NE(ev.find("] Initialize m_libL10: "), std::string::npos) << ev;
        // Together with the check above: the event is there, but with a status other than 0.
        EXPECT_EQ(ev.find("] Initialize m_libL10: 0\n"), std::string::npos) << ev;
        CORBA::ULong word = 0;
        EXPECT_NE(lif.GetLibraryStatus_ODA(word), 0);
        EXPECT_EQ(word, 1u);
    }
    // The clock is a local object, so the global pointer to it must be cleared before it goes out
    // of scope.
    odsl_test::UseClock(nullptr);
    // The settings are global; the short time-outs would otherwise stay in force for later tests.
    Didu::GetSettings() = Didu::Settings();
}
} // namespace
