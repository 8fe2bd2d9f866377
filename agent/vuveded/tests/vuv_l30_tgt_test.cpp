// The servant in ZOV-E30 mode against a tgtd medium changer over iSCSI: the device map with
// retries, and a move with its load and mount. Two removable disk LUNs are the drives 1001 and
// 1002; the drive backend follows them (a cartridge is present while its LUN reports a medium).
#include "DiduL30Devices.h"
#include "i_lif_impl.h"
#include "odsl_clock.h"
#include "odsl_fixture.h"
#include "odsl_zov_target.h"
#include "scsi_io.h"
#include "tgt_target.h"
#include "vuv_fixture.h"

#include <functional>

namespace
{
class SyncClock : public Didu::VirtualSleeper
{
public:
    void Sleep(unsigned a_seconds) override
    {
        VirtualSleeper::Sleep(a_seconds);
        if (onSleep)
            onSleep(a_seconds);
    }
    std::function<void(unsigned)> onSleep;
};

class ZovTgt : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(m_root.Dir() + "/var/opt/tlx/log");
        std::string why;
        if (!m_tgt.Start(&why))
            GTEST_SKIP() << "tgtd cannot start: " << why;
        m_devs = std::make_shared<Didu::L30DeviceTable>();
        m_tid = odsl_test::AddZovLibrary(m_tgt, "zov", *m_devs);
        m_entries = m_devs->entries;
        Didu::SetL30Devices(m_devs);
        m_backend.AddDrive("sdc", "DRV0000001", "ODS-D77F");
        m_backend.AddDrive("sdb", "DRV0000002", "ODS-D77F");
        m_backend.AddCartridge(odsl_test::ID1, 0xE2, 1000000, "CART01");
        vuv_test::UseStandInTools(1, 100);
        m_clock.onSleep = [this](unsigned) { Sync(); };
        odsl_test::UseClock(&m_clock);
        vuv_ResetLastEvent();
        m_lif = std::make_unique<i_Libsdkinterface_i>("", 100);
    }
    void TearDown() override
    {
        m_lif.reset();
        odsl_test::UseClock(nullptr);
        Didu::SetL30Devices(nullptr);
        Didu::GetSettings() = Didu::Settings();
    }
    // The backend's drive sdc (LUN 1, element 1001) follows the target.
    void Sync()
    {
        scsi_IO io(m_tgt.URL(m_tid, 1), false, false);
        io.Open(true);
        const bool now = io.TestUnitReady(false) || io.TestUnitReady(false);
        if (now && !m_present)
            m_backend.Load("sdc", odsl_test::ID1);
        else if (!now && m_present)
            m_backend.Unload("sdc");
        m_present = now;
    }

    odsl_test::Root m_root;
    oda_Backend m_backend;
    tgt_Target m_tgt;
    int m_tid = 0;
    bool m_present = false;
    std::vector<std::string> m_entries;
    std::shared_ptr<Didu::L30DeviceTable> m_devs;
    SyncClock m_clock;
    std::unique_ptr<i_Libsdkinterface_i> m_lif;
};

TEST_F(ZovTgt, DeviceMapFailingThreeTimesThenGood)
{
    // No ODA entry in "/dev" for three tries: the facade finds no drives.
    m_devs->entries = {"changer", "sg0"};
    int sleeps = 0;
    m_clock.onSleep = [&](unsigned a_s)
    {
        if (a_s == 10 && ++sleeps == 3)
            m_devs->entries = m_entries;
    };
    tlx::i_driveNameSeq_t_var seq;
    ASSERT_EQ(m_lif->GetL30DeviceMap(seq.out(), 2), 0);
    EXPECT_EQ(m_clock.SleptSeconds(), 30);
    ASSERT_EQ(seq->length(), 2u);
    EXPECT_EQ(seq[0].slotNo, 1001);
    EXPECT_STREQ(seq[0].deviceName.in(), "/dev/sdc");
    EXPECT_STREQ(seq[0].sgDeviceName.in(), "/dev/sg12");
    EXPECT_EQ(seq[1].slotNo, 1002);
    EXPECT_STREQ(seq[1].deviceName.in(), "/dev/sdb");
    EXPECT_STREQ(seq[1].sgDeviceName.in(), "/dev/sg1");
    const std::string ev = m_root.Read("/var/opt/tlx/log/tlx_oda.log");
    EXPECT_NE(ev.find("] DeviceMap devname= /dev/sdc, slotNo = 1001\n"), std::string::npos) << ev;
    EXPECT_NE(ev.find("] , Generic devname= /dev/sg12\n"), std::string::npos) << ev;

    // never found: -1 after ten tries
    m_devs->entries = {"changer"};
    m_clock.onSleep = nullptr;
    const std::int64_t before = m_clock.SleptSeconds();
    EXPECT_EQ(m_lif->GetL30DeviceMap(seq.out(), 2), -1);
    EXPECT_EQ(m_clock.SleptSeconds() - before, 100);
    EXPECT_EQ(seq->length(), 0u);
}

TEST_F(ZovTgt, MoveLoadsAndMountsThenUnloads)
{
    Sync();
    EXPECT_EQ(m_lif->moveL30Cartridge_ODA(3001, 1001, odsl_test::ID1), 0);
    EXPECT_EQ(m_backend.Drive("sdc")->at("mountDir"), oda_MountDir(odsl_test::ID1));
    EXPECT_EQ(m_lif->moveL30Cartridge_ODA(1001, 3001, odsl_test::ID1), 0);
    EXPECT_EQ(m_backend.Drive("sdc")->at("cartridge"), "");
    // an empty source is a failed move
    EXPECT_NE(m_lif->moveL30Cartridge_ODA(3002, 1001, odsl_test::ID1), 0);
    const std::string ev = m_root.Read("/var/opt/tlx/log/tlx_oda.log");
    EXPECT_NE(ev.find("]  moveL30Cartridge_ODA: 0\n"), std::string::npos);
}
} // namespace
