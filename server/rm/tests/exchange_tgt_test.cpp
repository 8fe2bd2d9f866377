// The ZOV-E30 exchange through the front on a tgtd medium changer: a cartridge the operator puts
// into the station is moved into the first free slot by a real MOVE MEDIUM and reported to the
// management daemon; an offline-requested cartridge is moved into the station and taken out.
// The storage elements from 1030 on are the world outside the library, left out of the agent's
// answers; the test plays the operator with real moves from and to there.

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

class ExchangeTgtTest : public agent_Fixture
{
};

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

TEST_F(ExchangeTgtTest, ImportAndRemovalThroughTheFront)
{
    tgt_Target tgt;
    std::string why;
    if (!tgt.Start(&why))
    {
        GTEST_SKIP() << "tgtd cannot start: " << why;
    }
    const int tid = tgt.AddTarget("zov");
    tgt.AddTape(tid, 1, "DRV1", 8, false);
    tgt_Target::Changer ch;
    ch.driveLUNs = {1};
    ch.spareDrives = 1;
    ch.driveStart = 256;
    ch.slotStart = 1024;
    // 1024-1027 the library's slots, 1030-1033 outside (tgtd cuts the last tag of a type short).
    ch.slotBarcodes = {"OLD001L5", "", "", "", "", "", "NEW001L5", "", "", ""};
    ch.ieStart = 16;
    ch.ieCount = 3;
    tgt.AddChanger(tid, 2, ch);
    tgt.Bind(tid);

    StartFrame(g_cmn.si.hostName, 1);
    std::vector<uint32_t> sleeps;
    std::function<void(size_t)> operatorStep;
    m_rm->SetExchangeSleepForTest(
        [&](uint32_t a_s)
        {
            sleeps.push_back(a_s);
            if (operatorStep)
            {
                operatorStep(sleeps.size());
            }
        });
    auto* la = Own(new peer_ChangerLA_i("Host", tgt.URL(tid, 2)));
    // The agent ends its iSCSI session while tgtd still runs.
    rm_ExchOnExit dropAgent([&] { Drop(la); });
    la->SetHiddenRange(1028, 1033);
    tlx::i_LibraryAgent_var laRef = la->_this();
    peer_Script mifScript;
    auto* mif = Own(new peer_MIF_i(mifScript));
    CORBA::Object_var mifRef = mif->_this();
    m_registry.Bind(ipc_Corba::PathMIF(g_cmn.si.hostName), mifRef);
    auto* lif = Own(new peer_LIF_i());
    CORBA::Object_var lifRef = lif->_this();
    m_registry.Bind(ipc_Corba::PathLIF(g_cmn.si.hostName, "Host"), lifRef);

    tlx::i_Library_t lib = cat_Library("Host");
    lib.productID = rm_L30_PRODUCT;
    m_rm->AddLibrary(lib);
    cat_RegisterLib(*m_rm, static_cast<int32_t>(lib.libraryKey), "Host", 1, laRef.in());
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
    tlx_Alert::AlertCapture alerts;
    tlx::i_ResourceManager_var rm = m_rm->_this();

    // Import: unlocked for the operator, who opens, inserts and closes.
    rm->AddCartridges();
    EXPECT_FALSE(la->StationLocked());
    ASSERT_EQ(alerts.Count(), 1u);
    EXPECT_EQ(alerts.Alerts()[0].type, tlx_Alert::IE_STATION_UNLOCKED);
    EXPECT_TRUE(rm_IEMarkerExists());
    // The operator opens the station in the first pause, moves a cartridge, closes in the second.
    auto operatorMoves = [&](std::uint16_t a_from, std::uint16_t a_to)
    {
        return [&, a_from, a_to](size_t a_n)
        {
            la->SetStationOpen(a_n == 1);
            if (a_n == 1)
            {
                la->OperatorMove(a_from, a_to);
            }
        };
    };
    operatorStep = operatorMoves(1030, 16);
    rm->waitForExchange();
    EXPECT_TRUE(la->StationLocked());
    EXPECT_FALSE(rm_IEMarkerExists());
    EXPECT_EQ(Where(laRef.in(), "NEW001L5"), "1025");
    ASSERT_EQ(mifScript.Count("MarkMediumEntered"), 1u);
    EXPECT_EQ(mifScript.Calls("MarkMediumEntered")[0].args,
              (std::vector<std::string>{"NEW001L5", "", "1025", "0"}));

    // Removal: the offline-requested cartridge goes into the station; the operator takes it.
    life_SetMediumStatus(m_rm->DB(), "OLD001L5", 0x4000);
    sleeps.clear();
    operatorStep = nullptr;
    rm->RemoveCartridges();
    EXPECT_EQ(Where(laRef.in(), "OLD001L5"), "16");
    EXPECT_FALSE(la->StationLocked());
    operatorStep = operatorMoves(16, 1031);
    rm->waitForExchange();
    EXPECT_EQ(Where(laRef.in(), "OLD001L5"), "");
    EXPECT_EQ(Where(laRef.in(), "NEW001L5"), "1025");
    EXPECT_TRUE(la->StationLocked());
    EXPECT_FALSE(rm_IEMarkerExists());
    EXPECT_TRUE(m_rm->IsIEStationLocked());
}

} // namespace
