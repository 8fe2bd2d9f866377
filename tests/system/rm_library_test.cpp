// Library operations across processes: tlx-rm in a process of its own over a catalogue seeded in
// its database file, a tgtd medium changer with two tape drives, six slots and four tapes, and
// the library agent tlx-peer-la started by the service daemon stand-in of this test. The start-up
// inventory registers the agent and brings the catalogue in line with the changer; robot
// commands through tlx-rm move real tapes and each following inventory shows where they went;
// failing agent operations are counted, re-inventoried and at the limit disable the library.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "changer_test_util.h"
#include "cmn.h"
#include "i_rm.h"
#include "rmdb.h"
#include "sys_rm_fixture.h"

namespace
{

const char* const c_host = "libtest";
const unsigned c_timeout = 120; // seconds; only a hung process reaches it

class RmLibraryTest : public sys_RmFixture
{
protected:
    RmLibraryTest() : sys_RmFixture(c_host) {}

    std::map<std::string, std::string> Env() const
    {
        return sys_RmFixture::Env({{"TLX_DEBUG", "4"}});
    }
    std::string Output() const { return RMOutput() + sys_ReadFile(m_root + "/la.out"); }
    // The catalogue: LIB1 on this host over the changer, drives D256 and D257, slots 1024-1029,
    // three of the four tapes known (T00001L5-T00003L5 at home in 1024-1026).
    void Seed(const std::string& a_changer)
    {
        rm_DBThread db(m_dirs.db + "tlx-rm.db");
        db.Start();
        tlx::i_Library_t lib{};
        lib.libraryName = "LIB1";
        lib.host = c_host;
        lib.controlDevice = a_changer.c_str();
        lib.libraryType = 1;
        lib.mediaFamily = 3;
        lib.productID = lib.serialNo = lib.vendorID = lib.firmwareRev = lib.scsiID = "";
        lib.IPAddress = "";
        dbo_AddLibrary(lib, db).Execute();
        for (const char* idx : {"256", "257"})
        {
            tlx::i_Drive_t d{};
            d.libraryName = "LIB1";
            d.driveName = (std::string("D") + idx).c_str();
            d.driveIndex = idx;
            d.mediaFamily = 3;
            d.firmwareRev = d.scsiID = d.vendorID = d.productID = d.serialNo = d.drivePath = "";
            int32_t libKey = 0;
            dbo_AddDrive(d, libKey, db).Execute();
        }
        for (int i = 0; i < 6; ++i)
        {
            tlx::i_Slot_t s{};
            s.libraryName = "LIB1";
            s.slotAddr = std::to_string(1024 + i).c_str();
            s.slotType = 2;
            dbo_AddSlot(s, db).Execute();
        }
        for (int i = 0; i < 3; ++i)
        {
            tlx::i_Medium_t m{};
            m.barcode = ("T0000" + std::to_string(i + 1) + "L5").c_str();
            m.barcode2 = m.diskSubsysName = m.location = m.mediumSerialNo = m.initDriveName = "";
            m.poolUUIDString = m.driveName = "";
            m.libraryName = "LIB1";
            m.slotAddr = std::to_string(1024 + i).c_str();
            m.slotType = 2;
            m.mediumType = 31;
            dbo_AddMedium(m, db).Execute();
        }
        db.Shutdown();
    }
    // Where the catalogue has the medium: "<slot>" or "<slot>/<drive>".
    static std::string Where(tlx::i_ResourceManager_ptr a_rm, const char* a_barcode)
    {
        tlx::i_Medium_t_var m = a_rm->SelectMedium(a_barcode);
        std::string w = m->slotAddr.in();
        if (m->driveName.in()[0] != '\0')
        {
            w += std::string("/") + m->driveName.in();
        }
        return w;
    }
    static void Inventory(tlx::i_ResourceManager_ptr a_rm)
    {
        tlx::i_StringList_t names;
        names.length(0);
        a_rm->InventoryUpdateAll(names, false, true, false, false, false, true);
        EXPECT_EQ(names.length(), 0u);
    }
};

TEST_F(RmLibraryTest, StartUpInventoryRobotCommandsAndAFailingAgent)
{
    tgt_Target tgt;
    std::string why;
    if (!tgt.Start(&why))
    {
        GTEST_SKIP() << "tgtd cannot start: " << why;
    }
    const std::string changer =
        changer_TapeLibrary(tgt, 2, {"T00001L5", "T00002L5", "T00003L5", "T00004L5", "", ""});
    Seed(changer);

    peer_Service_i::Program p;
    p.path = TLX_PEER_LA_PATH;
    p.leadingArgs = {"--changer", changer, "--record", m_root + "/la.rec", "--max-failed", "2"};
    p.env = Env();
    p.outFile = m_root + "/la.out";
    m_svc->SetProgram(tlx::i_ZYNLAS, p);

    tlx::i_ResourceManager_var rm = StartRM(TLX_RM_PATH, Env(), c_timeout);
    ASSERT_FALSE(CORBA::is_nil(rm)) << Output();
    // Start-up ends with the background-recall restart.
    ASSERT_TRUE(sys_WaitStartUpEnd(*m_rm, m_mifScript, c_timeout)) << Output();
    ASSERT_EQ(m_mifScript.Count("RestartBackgroundRecall"), 1u) << Output();

    // The start-up inventory: the agent started once, the catalogue as the changer holds it.
    ASSERT_EQ(m_svcScript.Count("Execute"), 1u);
    EXPECT_EQ(m_svcScript.Calls("Execute")[0].args,
              (std::vector<std::string>{std::to_string(tlx::i_ZYNLAS), "LIB1"}));
    EXPECT_EQ(Where(rm, "T00001L5"), "1024");
    EXPECT_EQ(Where(rm, "T00003L5"), "1026");
    EXPECT_EQ(Where(rm, "T00004L5"), "1027");
    tlx::i_Medium_t_var unknown = rm->SelectMedium("T00004L5");
    EXPECT_EQ(unknown->status & rmdb_MEDIUM_NEEDS_SCAN, rmdb_MEDIUM_NEEDS_SCAN);
    const auto scanEnd = std::chrono::steady_clock::now() + std::chrono::seconds(c_timeout);
    while (m_mifScript.Count("ScanMedium") == 0 && std::chrono::steady_clock::now() < scanEnd)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(m_mifScript.Count("ScanMedium"), 1u);
    EXPECT_EQ(m_mifScript.Calls("ScanMedium")[0].args.back(), "T00004L5");

    // Load, Unload, Exchange and LoadSlot move real tapes; each inventory shows them there.
    rm->Load(c_host, "LIB1", "1024", 2, false, "256", "T00001L5", 7);
    EXPECT_EQ(changer_InElement(changer, 256), "T00001L5");
    Inventory(rm);
    EXPECT_EQ(Where(rm, "T00001L5"), "1024/D256");
    rm->Unload(c_host, "LIB1", "256", "1024", 2, false, "T00001L5", 7);
    EXPECT_EQ(changer_InElement(changer, 1024), "T00001L5");
    Inventory(rm);
    EXPECT_EQ(Where(rm, "T00001L5"), "1024");
    rm->Load("", "LIB1", "1024", 2, false, "256", "T00001L5", 7);
    rm->Exchange(c_host, "LIB1", "1025", 2, false, "256", "1024", 2, false, "T00002L5", "T00001L5",
                 7);
    EXPECT_EQ(changer_InElement(changer, 256), "T00002L5");
    EXPECT_EQ(changer_InElement(changer, 1024), "T00001L5");
    Inventory(rm);
    EXPECT_EQ(Where(rm, "T00002L5"), "1025/D256");
    EXPECT_EQ(Where(rm, "T00001L5"), "1024");
    rm->LoadSlot("LIB1", "1027", "1028", "T00004L5");
    EXPECT_EQ(changer_InElement(changer, 1028), "T00004L5");
    Inventory(rm);
    EXPECT_EQ(Where(rm, "T00004L5"), "1028");

    // A move from an empty slot fails at the agent: counted, and the library re-inventoried.
    const auto failLoad = [&]
    {
        try
        {
            rm->Load(c_host, "LIB1", "1025", 2, false, "257", "T00002L5", 7);
            return false;
        }
        catch (const tlx::i_ZynException&)
        {
            return true;
        }
    };
    ASSERT_TRUE(failLoad());
    std::string rec = sys_ReadFile(m_root + "/la.rec");
    EXPECT_NE(rec.find("IncFailedOp 1\nIsFailed\nBarcodeRescan true\nInventory\nIsFailed\nEnable"),
              std::string::npos)
        << rec;
    tlx::i_Library_t_var lib = rm->SelectLibrary("LIB1");
    EXPECT_EQ(lib->status & 0x4u, 0u);

    // The second failure reaches the agent's limit: the library is disabled and its agent
    // stopped, after the loaded tape went back to its slot.
    ASSERT_TRUE(failLoad());
    lib = rm->SelectLibrary("LIB1");
    EXPECT_EQ(lib->status & 0x4u, 0x4u);
    for (const char* d : {"D256", "D257"})
    {
        tlx::i_Drive_t_var drive = rm->SelectDrive(d);
        EXPECT_EQ(drive->status & 0x4u, 0x4u) << d;
    }
    ASSERT_TRUE(m_svc->WaitAllEnded(c_timeout)) << Output();
    EXPECT_EQ(m_svc->Children().at(0).status, 0);
    rec = sys_ReadFile(m_root + "/la.rec");
    EXPECT_NE(rec.find("IncFailedOp 2\nIsFailed\nEnable\nUnload 256 1025 T00002L5\nRemove"),
              std::string::npos)
        << rec;
    EXPECT_EQ(changer_InElement(changer, 1025), "T00002L5");
    EXPECT_EQ(changer_InElement(changer, 256), "");
    const std::string events = sys_ReadFile(m_dirs.log + "tlx_events.log");
    EXPECT_NE(events.find("Library 'LIB1' disabled and LA stopped."), std::string::npos) << events;

    int status = -1;
    ASSERT_TRUE(sys_RemoveAndWait(rm, *m_rm, c_timeout, status)) << Output();
    EXPECT_EQ(status, 0) << Output();
    EXPECT_NE(::access((m_dirs.lock + "Inventory").c_str(), F_OK), 0);
    EXPECT_NE(::access((m_dirs.lock + "ExchangeCartridges").c_str(), F_OK), 0);
}

} // namespace
