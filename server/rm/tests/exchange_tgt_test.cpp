// The ZOV-E30 exchange through the front on a tgtd medium changer: a cartridge the operator puts
// into the station is moved into the first free slot by a real MOVE MEDIUM and reported to the
// management daemon; an offline-requested cartridge is moved into the station and taken out.
// The storage elements from 1030 on are the world outside the library, left out of the agent's
// answers; the test plays the operator with real moves from and to there.

#include <algorithm>

#include "agent_test_util.h"
#include "catalog_test_util.h"
#include "life_test_util.h"
#include "peer_la_changer.h"
#include "peer_lif.h"
#include "peer_mif.h"
#include "rm_exchange.h"
#include "tgt_target.h"
#include "tlx_alert.h"

namespace
{

// Where the agent sees a cartridge ("" = not in the library).
std::string Where(tlx::i_LibraryAgent_ptr a_la, const std::string& a_barcode)
{
    tlx::i_UpdateList_t_var list = a_la->Inventory();
    for (CORBA::ULong i = 0; i < list->length(); ++i)
    {
        if (list[i].isFull && a_barcode == list[i].barcode.in())
        {
            return list[i].slot.in();
        }
    }
    return "";
}

// Library "Host" over the changer: slots 1024-1027 (1024 holds OLD001L5), station 16-18, one
// drive; the agent, the management daemon and the optical daemon as stand-ins.
class ExchangeTgtTest : public agent_Fixture
{
public:
    void TearDown() override
    {
        // The agent ends its iSCSI session while tgtd still runs.
        if (m_la != nullptr)
        {
            Drop(m_la);
        }
        agent_Fixture::TearDown();
    }
    bool StartLibrary()
    {
        std::string why;
        if (!m_tgt.Start(&why))
        {
            m_why = why;
            return false;
        }
        const int tid = m_tgt.AddTarget("zov");
        m_tgt.AddTape(tid, 1, "DRV1", 8, false);
        tgt_Target::Changer ch;
        ch.driveLUNs = {1};
        ch.spareDrives = 1;
        ch.driveStart = 256;
        ch.slotStart = 1024;
        // 1024-1027 the library's slots, 1030-1033 outside (tgtd cuts the last tag of a type
        // short).
        ch.slotBarcodes = {"OLD001L5", "", "", "", "", "", "NEW001L5", "", "", ""};
        ch.ieStart = 16;
        ch.ieCount = 3;
        m_tgt.AddChanger(tid, 2, ch);
        m_tgt.Bind(tid);

        StartFrame(g_cmn.si.hostName, 1);
        CountSleeps();
        m_la = new peer_ChangerLA_i("Host", m_tgt.URL(tid, 2));
        m_la->SetHiddenRange(1028, 1033);
        m_laRef = m_la->_this();
        auto* mif = Own(new peer_MIF_i(m_mifScript));
        CORBA::Object_var mifRef = mif->_this();
        m_registry.Bind(ipc_Corba::PathMIF(g_cmn.si.hostName), mifRef);
        auto* lif = Own(new peer_LIF_i());
        CORBA::Object_var lifRef = lif->_this();
        m_registry.Bind(ipc_Corba::PathLIF(g_cmn.si.hostName, "Host"), lifRef);

        tlx::i_Library_t lib = cat_Library("Host");
        lib.productID = rm_L30_PRODUCT;
        m_rm->AddLibrary(lib);
        m_libKey = static_cast<int32_t>(lib.libraryKey);
        cat_RegisterLib(*m_rm, m_libKey, "Host", 1, m_laRef.in());
        const std::string part = life_AddPartition(m_rm->DB(), "arch");
        tlx::i_MediaPool_t pool = life_Pool("pool1", 1, part, "Host");
        m_rm->AddMediaPool(pool);
        for (int a = 1024; a <= 1027; ++a)
        {
            tlx::i_Slot_t s = life_Slot("Host", std::to_string(a));
            s.status = a == 1024 ? 1 : 0;
            m_rm->AddSlot(s);
        }
        tlx::i_Medium_t old = life_Medium("OLD001L5", pool.poolUUIDString.in(), "Host", "SN1");
        old.slotAddr = "1024";
        m_rm->AddMedium(old);
        return true;
    }
    // A new servant over the same catalogue, as after a restart of the resource manager; the
    // library registered again with its agent.
    void Restart()
    {
        m_rm->StopThreads();
        m_rm->_remove_ref();
        m_rm = new agent_RM();
        ASSERT_TRUE(m_rm->IsStarted());
        CountSleeps();
        cat_RegisterLib(*m_rm, m_libKey, "Host", 1, m_laRef.in());
    }
    void CountSleeps()
    {
        m_rm->SetExchangePause(
            [this](uint32_t a_s)
            {
                m_sleeps.push_back(a_s);
                if (m_operatorStep)
                {
                    m_operatorStep(m_sleeps.size());
                }
            });
    }
    // The operator opens the station in the first pause, moves a cartridge, closes in the second.
    std::function<void(size_t)> OperatorMoves(std::uint16_t a_from, std::uint16_t a_to)
    {
        return [this, a_from, a_to](size_t a_n)
        {
            m_la->SetStationOpen(a_n == 1);
            if (a_n == 1)
            {
                m_la->OperatorMove(a_from, a_to);
            }
        };
    }

    tgt_Target m_tgt;
    std::string m_why;
    peer_ChangerLA_i* m_la = nullptr;
    tlx::i_LibraryAgent_var m_laRef;
    int32_t m_libKey = 0;
    peer_Script m_mifScript;
    std::vector<uint32_t> m_sleeps;
    std::function<void(size_t)> m_operatorStep;
};

TEST_F(ExchangeTgtTest, ImportAndRemovalThroughTheFront)
{
    if (!StartLibrary())
    {
        GTEST_SKIP() << "tgtd cannot start: " << m_why;
    }
    tlx_Alert::AlertCapture alerts;
    tlx::i_ResourceManager_var rm = m_rm->_this();

    // Import: unlocked for the operator, who opens, inserts and closes.
    rm->AddCartridges();
    EXPECT_FALSE(m_la->StationLocked());
    ASSERT_EQ(alerts.Count(), 1u);
    EXPECT_EQ(alerts.Alerts()[0].type, tlx_Alert::IE_STATION_UNLOCKED);
    EXPECT_TRUE(rm_IEMarkerExists());
    m_operatorStep = OperatorMoves(1030, 16);
    rm->waitForExchange();
    EXPECT_TRUE(m_la->StationLocked());
    EXPECT_FALSE(rm_IEMarkerExists());
    EXPECT_EQ(Where(m_laRef.in(), "NEW001L5"), "1025");
    ASSERT_EQ(m_mifScript.Count("MarkMediumEntered"), 1u);
    EXPECT_EQ(m_mifScript.Calls("MarkMediumEntered")[0].args,
              (std::vector<std::string>{"NEW001L5", "", "1025", "0"}));

    // Removal: the offline-requested cartridge goes into the station; the operator takes it.
    life_SetMediumStatus(m_rm->DB(), "OLD001L5", 0x4000);
    m_sleeps.clear();
    m_operatorStep = nullptr;
    rm->RemoveCartridges();
    EXPECT_EQ(Where(m_laRef.in(), "OLD001L5"), "16");
    EXPECT_FALSE(m_la->StationLocked());
    m_operatorStep = OperatorMoves(16, 1031);
    rm->waitForExchange();
    EXPECT_EQ(Where(m_laRef.in(), "OLD001L5"), "");
    EXPECT_EQ(Where(m_laRef.in(), "NEW001L5"), "1025");
    EXPECT_TRUE(m_la->StationLocked());
    EXPECT_FALSE(rm_IEMarkerExists());
    EXPECT_TRUE(m_rm->IsIEStationLocked());
}

// A wait after a restart has no snapshot of the request: its first read of the station is the
// snapshot, so the cartridge the request put out for the operator is not seen as a change. The
// operator never comes: the wait runs to the give-up, locks the station and loads nothing back.
TEST_F(ExchangeTgtTest, AWaitAfterARestartTakesItsFirstReadAsTheSnapshot)
{
    if (!StartLibrary())
    {
        GTEST_SKIP() << "tgtd cannot start: " << m_why;
    }
    life_SetMediumStatus(m_rm->DB(), "OLD001L5", 0x4000);
    {
        tlx::i_ResourceManager_var rm = m_rm->_this();
        rm->RemoveCartridges();
    }
    ASSERT_EQ(Where(m_laRef.in(), "OLD001L5"), "16");
    Restart();
    tlx::i_ResourceManager_var rm = m_rm->_this();
    rm->waitForExchange();
    EXPECT_EQ(m_sleeps.size(), 61u);
    const std::vector<std::string> info = Texts(evt_INFO);
    EXPECT_NE(std::find(info.begin(), info.end(), "IE drawer not opened. Locking the IE station."),
              info.end());
    EXPECT_TRUE(m_la->StationLocked());
    EXPECT_FALSE(rm_IEMarkerExists());
    EXPECT_EQ(Where(m_laRef.in(), "OLD001L5"), "16");
    EXPECT_EQ(m_mifScript.Count("MarkMediumEntered"), 0u);
}

} // namespace
