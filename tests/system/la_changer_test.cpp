// tlx-peer-la as a process over a tgtd medium changer: registered as "la_<library>", it loads a
// tape from its slot into a drive and back by MOVE MEDIUM, and its inventory shows where each
// tape is. Bad element addresses are refused clearly.

#include <chrono>
#include <thread>

#include "i_la.h"
#include "ipc_corba.h"
#include "sys_process.h"
#include "tgt_target.h"
#include "tlx_naming_fixture.h"
#include "tlx_test_tmp.h"
#include "zyn_errorcode.h"

namespace
{

class LAChangerTest : public tlx_NamingFixture
{
};

void Road(tlx::i_LibraryAgent_ptr agent);

// Takes the first element that is full and carries the barcode, whether slot or drive, and returns
// its address as decimal text. An empty string means the inventory lists the tape nowhere.
std::string Where(tlx::i_LibraryAgent_ptr a_la, const std::string& a_barcode)
{
    tlx::i_UpdateList_t_var list = a_la->Inventory();
    for (CORBA::ULong i = 0; i < list->length(); ++i)
    {
        if (list[i].isFull && a_barcode == list[i].barcode.in())
            return list[i].slot.in();
    }
    return "";
}

TEST_F(LAChangerTest, LoadsAndUnloadsByElementAddressAndReportsTheInventory)
{
    tgt_Target tgt;
    std::string why;
    if (!tgt.Start(&why))
        GTEST_SKIP() << "tgtd cannot start: " << why;
    const int tid = tgt.AddTarget("lib");
    tgt.AddTape(tid, 1, "DRV1", 8, false);
    tgt_Target::Changer ch;
    // LUN 1 is the tape device added above, so it becomes the changer's first drive element; the
    // changer itself sits on LUN 2.
    ch.driveLUNs = {1};
    // tgtd cuts the last descriptor of a type short: a spare drive and an empty slot follow.
    ch.slotBarcodes = {"LA0001L5", "LA0002L5", ""};
    ch.spareDrives = 1;
    // Addresses count up from these starts: the drive on LUN 1 is 256, LA0001L5 lies in 1024,
    // LA0002L5 in 1025 and the empty slot is 1026. Road relies on these numbers.
    ch.driveStart = 256;
    ch.slotStart = 1024;
    tgt.AddChanger(tid, 2, ch);
    tgt.Bind(tid);

    const std::string root = tlx_TestTempDir("tlx_la.");
    ASSERT_FALSE(root.empty());
    sys_Process la(TLX_PEER_LA_PATH, {"--changer", tgt.URL(tid, 2), "LIB1"},
                   {{"TLX_ROOT", root},
                    {"TLX_HOSTNAME", "lahost"},
                    {"TLX_NAMING", Naming().Corbaloc()},
                    {"TLX_ORB_ENDPOINT", "giop:tcp:127.0.0.1:"}},
                   root + "/la.out", root + "/la.err");
    tlx::i_LibraryAgent_var agent;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls because the agent registers some time after its process starts; a process that exits
    // early ends the wait before the 60 seconds are up.
    while (CORBA::is_nil(agent) && std::chrono::steady_clock::now() < end && la.IsRunning())
    {
        try
        {
            // The last two parts come from TLX_HOSTNAME and the library argument given to the
            // process above.
            CORBA::Object_var obj = Resolve("TLX/mgr/lahost/la_LIB1");
            agent = tlx::i_LibraryAgent::_narrow(obj);
        }
        catch (const CORBA::Exception&)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ASSERT_FALSE(CORBA::is_nil(agent)) << sys_ReadFile(root + "/la.err");

    // Catching here turns an agent error into a test failure with its details, and still lets the
    // kill and the clean-up below run.
    try
    {
        Road(agent.in());
    }
    catch (const tlx::i_ZynException& e)
    {
        ADD_FAILURE() << e.errorCode << " " << e.errorContext.in() << " " << e.errorText.in()
                      << "\n"
                      << sys_ReadFile(root + "/la.err");
    }
    la.Kill();
    EXPECT_EQ(std::system(("rm -rf '" + root + "'").c_str()), 0);
}

void Road(tlx::i_LibraryAgent_ptr agent)
{
    EXPECT_EQ(Where(agent, "LA0002L5"), "1025");
    agent->Load("1025", 2, false, "256", "LA0002L5", 1);
    EXPECT_EQ(Where(agent, "LA0002L5"), "256");
    // The order is source, then destination: the drive comes first here, the slot first in Load.
    agent->Unload("256", "1025", 2, false, "LA0002L5", 1);
    EXPECT_EQ(Where(agent, "LA0002L5"), "1025");
    try
    {
        // Drive 256 is empty again by now, so an occupied drive cannot be the cause of the
        // refusal.
        agent->Load("slot one", 2, false, "256", "LA0001L5", 1);
        ADD_FAILURE() << "a slot that is no element address was accepted";
    }
    catch (const tlx::i_ZynException& e)
    {
        EXPECT_EQ(e.errorCode, ie_INVALID_ARG);
    }
}

} // namespace
