// The inventory of all libraries and the library status bits: the servant in this process over a
// real catalogue, its libraries' agents scripted.

#include "libops_test_util.h"
#include "tlx_alert.h"
#include "zyn_rmcodes.h"

namespace
{

class InventoryTest : public lib_Fixture
{
};

// One answer covers the ways a medium can change. T1 turns up in drive element 256, which AddLib
// made L1_D0, T2 sits in its own slot, GONE is not reported at all, and NEW1 is unknown to the
// catalogue.
TEST_F(InventoryTest, RunWritesTheAnswersStartsTheFollowUpAndWakesTheQueue)
{
    AddLib("L1", 2, 4);
    AddMedium("T1", "L1", "1024");
    AddMedium("T2", "L1", "1025");
    AddMedium("GONE", "L1", "1026");
    lib_Agent& la = Agent("L1");
    // The first argument of Elem is the element type, here 2 for storage slots and 4 for drives;
    // an empty barcode stands for an empty element.
    la.servant->SetInventory(
        Elems({Elem(2, "1024", ""), Elem(2, "1025", "T2"), Elem(2, "1026", "NEW1"),
               Elem(4, "256", "T1"), Elem(4, "257", "")}));
    log_DebugCapture dbg(dbg_NORM);
    std::vector<std::string> names;
    // The letters are positional: physical, enforce, initLAsInv and scan are on, autoConfig and
    // refreshCache are off.
    ASSERT_EQ(Run(names, "TTTFFT"), -1);
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(la.script.Count("Inventory"), 1u);
    // ASSERT rather than EXPECT, because the next line indexes the recorded calls.
    ASSERT_EQ(la.script.Count("BarcodeRescan"), 1u);
    EXPECT_EQ(la.script.Calls("BarcodeRescan")[0].args, agent_Args({"true"})); // physical
    EXPECT_EQ(la.script.Count("Enable"), 1u);
    EXPECT_STREQ(Medium("T1")->driveName.in(), "L1_D0");
    // Slot 1024 was reported empty, yet T1 keeps it as its slot while it is in the drive; an
    // inventory must not wipe it.
    EXPECT_STREQ(Medium("T1")->slotAddr.in(), "1024");
    EXPECT_STREQ(Medium("T2")->slotAddr.in(), "1025");
    // A medium missing from the answer stays in the catalogue and only loses its library.
    EXPECT_STREQ(Medium("GONE")->libraryName.in(), "");
    EXPECT_EQ(Medium("NEW1")->status & rmdb_MEDIUM_NEEDS_SCAN, rmdb_MEDIUM_NEEDS_SCAN);
    EXPECT_FALSE(m_ref->IsInventoryActive());
    EXPECT_TRUE(dbg.Contains("Inventory done; waking the queue."));
    // m_poolWakes counts calls of CheckFreeMedia as lib_RM sees them, so this is the wake itself
    // and not just its trace line.
    EXPECT_EQ(m_lib->m_poolWakes.load(), 1);
    EXPECT_EQ(m_lib->m_cfgVerify.load(), 0);
    // The follow-up thread asks for the scan of the new medium.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The scan is requested on another thread after Run has returned, so the test polls for it; on
    // a timeout the ASSERT below fails before anything is indexed.
    while (m_mifScript.Count("ScanMedium") == 0 && std::chrono::steady_clock::now() < end)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(m_mifScript.Count("ScanMedium"), 1u);
    EXPECT_EQ(m_mifScript.Calls("ScanMedium")[0].args.back(), "NEW1");

    // Without scanning (as after a failed agent operation): the answer alone, no follow-up.
    la.servant->SetInventory(Elems({Elem(2, "1024", "T1"), Elem(2, "1025", "T2")}));
    // Enforce is off here as well, but with no run in progress the call still queries the agent.
    ASSERT_EQ(Run("FFTFFF"), -1);
    // T1 is now reported in slot 1024 and no longer in drive 256, so the drive name must be
    // cleared.
    EXPECT_STREQ(Medium("T1")->driveName.in(), "");
    // The counter runs on from the first call; still 1 means this run woke nothing.
    EXPECT_EQ(m_lib->m_poolWakes.load(), 1);
    EXPECT_EQ(la.script.Calls("BarcodeRescan").back().args, agent_Args({"false"}));
}

// A call that finds a run in progress waits for it; then only an enforced, auto-configuring or
// naming call runs again.
TEST_F(InventoryTest, CallDuringARunWaitsAndRunsOnlyWhenAskedFor)
{
    AddLib("L1", 1, 1);
    lib_Agent& la = Agent("L1");
    la.servant->SetInventory(Elems({Elem(2, "1024", "")}));
    struct Case
    {
        const char* what;
        std::vector<std::string> names;
        // Flags of the second call; the first one is always enforced.
        std::string flags;
        size_t inventories; // of both calls
    };
    const std::vector<Case> cases = {
        {"nothing asked", {}, "FFTFFF", 1},
        {"enforced", {}, "FTTFFF", 2},
        {"auto-configuring", {}, "FFTTFF", 2},
        {"a library named", {"L1"}, "FFTFFF", 2},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // The script records calls across the cases, so it is emptied to let each count start at
        // zero.
        la.script.Clear();
        // The hold catches one call, that of the first thread. An inventory of the second thread
        // passes freely and cannot block the joins.
        lib_Hold hold(la.script, "Inventory");
        std::thread first([&] { EXPECT_EQ(Run("FTTFFF"), -1); });
        // The second thread may start only after this; otherwise it could become the one that runs
        // first.
        hold.Entered();
        // The capture begins once the first call is already inside the agent, so the entry line
        // awaited below can only come from the second call.
        log_DebugCapture dbg(dbg_LOW);
        // Run writes the returned list into this copy from the second thread, so it may be read
        // only after the join.
        std::vector<std::string> names = c.names;
        std::thread second([&] { EXPECT_EQ(Run(names, c.flags), -1); });
        // The second call has begun (its entry line), while the first one holds the lock.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!dbg.Contains("Inventory: ") && std::chrono::steady_clock::now() < end)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        hold.Release();
        first.join();
        second.join();
        EXPECT_EQ(la.script.Count("Inventory"), c.inventories);
        // A total of one inventory means the second call just waited. It must then return without
        // an error and without putting names into the list.
        if (c.inventories == 1)
        {
            EXPECT_TRUE(names.empty());
        }
    }
}

// L1 to L4 each get a fate of their own: an empty answer, an exception from the agent, an answer
// the database refuses, and a good answer. One failure must not keep the later libraries from
// being handled.
TEST_F(InventoryTest, FailedLibrariesAreNamedAfterAllAreDoneAndTheQueueStaysAsleep)
{
    for (const char* n : {"L1", "L2", "L3", "L4"})
    {
        AddLib(n, 1, 2);
    }
    // K4 starts in slot 1024 and is reported in 1025, so the change of slot proves that L4's
    // answer was written.
    AddMedium("K4", "L4", "1024");
    Agent("L1").servant->SetInventory(tlx::i_UpdateList_t()); // empty answer
    Agent("L2").script.Throw("Inventory",
                             tlx::i_ZynException(tlx::et_ZYN_ERROR, 12001, "la", "robot jam", 0));
    // An over-long barcode: the database refuses the answer.
    Agent("L3").servant->SetInventory(Elems({Elem(2, "1024", std::string(5000, 'X'))}));
    Agent("L4").servant->SetInventory(Elems({Elem(2, "1024", ""), Elem(2, "1025", "K4")}));
    log_ErrorCapture err;
    log_DebugCapture dbg(dbg_NORM);
    std::string text;
    EXPECT_EQ(Run("FTTFFT", &text), ie_LA_OPERATION);
    EXPECT_NE(text.find("Failed to execute inventory on the following libraries: L1, L2, L3"),
              std::string::npos)
        << text;
    // No comma after L3 means that the list ends there and L4 is not named as failed.
    EXPECT_EQ(text.find("L3,"), std::string::npos) << text;
    EXPECT_TRUE(err.Contains("Got empty inventory update list from 'L1'!?!"));
    EXPECT_TRUE(err.Contains("Failed to get inventory update from library 'L2': "));
    bool dbEvent = false;
    for (const std::string& t : Texts(evt_ERROR))
    {
        // rfind with position 0 is a test for the start of the text; what follows the prefix is
        // the database's own message and is left open.
        dbEvent = dbEvent || t.rfind("Caught exception while updating database: ", 0) == 0;
    }
    EXPECT_TRUE(dbEvent);
    // The good library is written, every agent enabled, the queue not woken.
    EXPECT_STREQ(Medium("K4")->slotAddr.in(), "1025");
    // Failed libraries count here too: an agent left disabled after its inventory failed would
    // stay out of use.
    for (const char* n : {"L1", "L2", "L3", "L4"})
    {
        EXPECT_EQ(Agent(n).script.Count("Enable"), 1u) << n;
    }
    EXPECT_FALSE(dbg.Contains("waking the queue"));
    EXPECT_FALSE(m_ref->IsInventoryActive());
}

TEST_F(InventoryTest, AutomaticConfigurationFirstAndDisabledLibrariesNotQueried)
{
    tlx::i_Library_t l1 = AddLib("L1", 1, 1);
    // The disabled bit goes straight into the record, so the path through LibraryStatusSet and
    // DisableFailedLib plays no part in this test.
    l1.status = 0x4;
    m_rm->UpdateLibrary(l1);
    lib_Agent& la = Agent("L1");
    la.servant->SetInventory(Elems({Elem(2, "1024", "")}));
    log_ErrorCapture err;
    std::string text;
    // autoConfig and refreshCache are on. With automatic configuration a disabled library is
    // reported as failed and its agent is left alone.
    EXPECT_EQ(Run("FFTTTF", &text), ie_LA_OPERATION);
    EXPECT_NE(text.find("libraries: L1"), std::string::npos) << text;
    EXPECT_TRUE(err.Contains("Library not detected on SCSI bus."));
    EXPECT_EQ(la.script.Count("Inventory"), 0u);
    EXPECT_EQ(m_lib->m_cfgVerify.load(), 1);
    // The next three checks follow the configuration run: it received refreshCache, it saw the
    // automatic configuration marked active, and the mark was gone once the call had ended.
    EXPECT_TRUE(m_lib->m_cfgRefresh.load());
    EXPECT_TRUE(m_lib->m_autocfgSeen.load());
    EXPECT_FALSE(m_rm->IsAutoCfgActive());
    // Without automatic configuration the same library is queried.
    EXPECT_EQ(Run("FFTFFF"), -1);
    EXPECT_EQ(la.script.Count("Inventory"), 1u);
    // Still 1, so the call without autoConfig did not verify the hardware.
    EXPECT_EQ(m_lib->m_cfgVerify.load(), 1);

    // A failing configuration run is one error event; the libraries follow.
    l1.status = 0;
    m_rm->UpdateLibrary(l1);
    struct Case
    {
        std::function<void()> fail;
        std::string event;
    };
    const std::vector<Case> cases = {
        {[] { throw zyn_Error(ie_LA_OPERATION, "no changer seen"); },
         "Failed to verify SCSI devices configuration: no changer seen"},
        {[] { throw 42; }, "Failed to verify SCSI devices configuration:  Unknown exception."},
    };
    for (const Case& c : cases)
    {
        // Events pile up over the test; emptied here, the count of errors below belongs to this
        // case alone.
        m_events.Clear();
        m_lib->m_cfgFailure = c.fail;
        // The configuration error is reported as an event but does not become the result of the
        // call.
        EXPECT_EQ(Run("FFTTFF"), -1);
        const auto errors = Texts(evt_ERROR);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].rfind(c.event, 0), 0u) << errors[0];
        // The mark must be taken back on the error path as well, or automatic configuration would
        // look active for good.
        EXPECT_FALSE(m_rm->IsAutoCfgActive());
    }
    // One inventory from the run without autoConfig and one from each of the two failing
    // configurations; the very first call made none.
    EXPECT_EQ(la.script.Count("Inventory"), 3u);
}

TEST_F(InventoryTest, ShutdownDuringARunLeavesTheRestAlone)
{
    AddLib("L1", 1, 1);
    AddLib("L2", 1, 1);
    Agent("L1").servant->SetInventory(Elems({Elem(2, "1024", "")}));
    Agent("L2").servant->SetInventory(Elems({Elem(2, "1024", "")}));
    // The shutdown happens inside the agent call for L1, so the run is in the middle of its
    // libraries when it comes. The test relies on L1 being handled before L2.
    Agent("L1").script.Next("Inventory",
                            []
                            {
                                ipc_Corba::Detach();
                                ipc_Corba::Shutdown();
                            });
    // A run cut short by the shutdown returns without an error.
    EXPECT_EQ(Run("FTTFFF"), -1);
    // Communication is started again before the remaining calls, since the check through m_ref and
    // TearDown still need it.
    ipc_Corba::Detach();
    ipc_Corba::Init(false, false, 0, nullptr);
    EXPECT_EQ(Agent("L2").script.Count("Inventory"), 0u);
    // The mark of an active run must be cleared on this early way out too.
    EXPECT_FALSE(m_ref->IsInventoryActive());
}

TEST_F(InventoryTest, WithoutLibraryAgentsOnlyTheSyntheticLibraryIsRegistered)
{
    g_cmn.envVar.operMode = TLX_NO_LA_MODE;
    // Missing synthetic library: the call fails and the run has ended.
    EXPECT_EQ(Run("TTTFFT"), rmdb_NOT_FOUND);
    EXPECT_FALSE(m_ref->IsInventoryActive());
    for (bool kvl : {false, true})
    {
        SCOPED_TRACE(kvl);
        // The edition decides the name of the synthetic library: Tovak_Line normally, Korvoline
        // with isKVL set.
        g_cmn.envVar.isKVL = kvl;
        const std::string name = kvl ? "Korvoline" : "Tovak_Line";
        AddLib(name, 1, 0);
        log_DebugCapture dbg(dbg_NORM);
        // X is no library of the catalogue. It comes back unchanged and without an error, so the
        // names passed in are neither looked up nor replaced in this mode.
        std::vector<std::string> names{"X"};
        EXPECT_EQ(Run(names, "TTTTFT"), -1);
        EXPECT_EQ(names, std::vector<std::string>{"X"});
        std::string text;
        // The library is registered without a usable agent, so asking for the agent must raise an
        // error instead of returning a reference.
        EXPECT_EQ(
            cat_CodeOf([&] { tlx::i_LibraryAgent_var la = m_rm->GetLA(name.c_str()); }, &text),
            ie_LA_OPERATION);
        EXPECT_NE(text.find("LA for " + name + " not accessible."), std::string::npos) << text;
        EXPECT_FALSE(dbg.Contains("waking the queue"));
    }
    // The follow-up thread asks the management daemon to update the drives' inventories.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The requests come from the follow-up threads of several runs, so the test waits for the sum
    // and accepts more than three.
    while (m_mifScript.Count("UpdateDriveInventory") < 3 && std::chrono::steady_clock::now() < end)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(m_mifScript.Count("UpdateDriveInventory"), 3u);
    // Both calls in the loop had autoConfig on, the failing call before it did not.
    EXPECT_EQ(m_lib->m_cfgVerify.load(), 2);
}

TEST_F(InventoryTest, ClientAnswerWaitsForTheRunAndOtherRunModesWriteOnly)
{
    AddLib("L1", 1, 2);
    lib_Agent& la = Agent("L1");
    la.servant->SetInventory(Elems({Elem(2, "1024", "")}));
    // While the run is held in the agent call, an answer sent by a client has to wait.
    lib_Hold hold(la.script, "Inventory");
    std::atomic<bool> runDone{false};
    std::atomic<bool> answerBeforeRun{false};
    std::thread run(
        [&]
        {
            EXPECT_EQ(Run("FTTFFF"), -1);
            runDone = true;
        });
    hold.Entered();
    std::thread client(
        [&]
        {
            m_ref->InventoryUpdate("L1", Elems({Elem(2, "1025", "C1")}));
            answerBeforeRun = !runDone;
        });
    // A waiting client gives no signal, so it gets 200 ms to reach the point where it waits before
    // the run is let go.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    hold.Release();
    run.join();
    client.join();
    EXPECT_FALSE(answerBeforeRun.load());
    EXPECT_STREQ(Medium("C1")->slotAddr.in(), "1025");
    // The run and the client's answer together make one wake.
    EXPECT_EQ(m_lib->m_poolWakes.load(), 1);

    // In this run mode the answer is still written to the catalogue, but the count of wakes must
    // stay where it was.
    g_cmn.envVar.runMode = MODE_RECOVERY_SCRATCH;
    m_ref->InventoryUpdate("L1", Elems({Elem(2, "1024", "C2")}));
    EXPECT_STREQ(Medium("C2")->slotAddr.in(), "1024");
    EXPECT_EQ(m_lib->m_poolWakes.load(), 1);
    EXPECT_EQ(cat_CodeOf([&] { m_ref->InventoryUpdate("nope", Elems({Elem(2, "1", "")})); }),
              rmdb_NOT_FOUND);
}

class LibraryStatusTest : public lib_Fixture
{
public:
    // A running total of database writes; tests take it before and after an operation and compare
    // the difference.
    uint64_t Writes() { return m_rm->DB().GetFigures().writes; }
    uint32_t Status(const char* a_lib) { return LibStatus(a_lib); }
};

TEST_F(LibraryStatusTest, SetDisablesThroughTheServiceAndOrsTheOtherBits)
{
    tlx::i_Library_t l1 = AddLib("L1", 2, 0);
    // A bit that none of the cases disables or clears; its presence in each expected value shows
    // that Set adds bits and does not replace the status.
    l1.status = 0x100;
    m_rm->UpdateLibrary(l1);
    struct Case
    {
        const char* what;
        uint32_t bits;
        uint32_t after;
        int disables;    // calls of DisableFailedLib
        uint64_t writes; // records written by the operation itself
    };
    // DisableFailedLib writes the library and its drives itself.
    const std::vector<Case> cases = {
        {"nothing", 0x0, 0x100, 0, 0},
        {"set already", 0x100, 0x100, 0, 0},
        {"new bit", 0x10, 0x110, 0, 1},
        {"disable alone", 0x4, 0x114, 1, 0},
        {"disabled again, with a new bit", 0x4 | 0x20, 0x134, 1, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const uint64_t before = Writes();
        // Counters are cumulative as well, so each case notes where they stand before its call.
        const int disablesBefore = m_lib->m_disables.load();
        const size_t alertsBefore = m_alerts.Count();
        m_ref->LibraryStatusSet("L1", c.bits);
        EXPECT_EQ(Status("L1"), c.after);
        EXPECT_EQ(m_lib->m_disables.load() - disablesBefore, c.disables);
        // For bits with 0x4 the writes of DisableFailedLib are in the total too, so the figure
        // would not be that of the operation itself.
        if ((c.bits & 0x4) == 0)
        {
            EXPECT_EQ(Writes() - before, c.writes);
        }
        if (c.bits == 0x4)
        {
            EXPECT_EQ(m_alerts.Count() - alertsBefore, 1u); // LIBRARY_DISABLED
        }
    }
    // DisableFailedLib expects its caller to hold the inventory lock; zero means that
    // LibraryStatusSet held it at each call.
    EXPECT_EQ(m_lib->m_disablesUnlocked.load(), 0);
    EXPECT_EQ(m_alerts.Count(), 1u); // the second disabling found it disabled
    EXPECT_EQ(cat_CodeOf([&] { m_ref->LibraryStatusSet("nope", 0x10); }), rmdb_NOT_FOUND);
}

TEST_F(LibraryStatusTest, ClearAlwaysWritesWithItsEventAndReenablesOnlyDisabledDrives)
{
    // L1 gets a disabled drive, an untouched one and one with a further bit; the disabled drive of
    // L2 shows whether clearing stays within the named library.
    AddLib("L1", 3, 0);
    AddLib("L2", 1, 0);
    for (const char* d : {"L1_D0", "L1_D2", "L2_D0"})
    {
        m_rm->DriveStatusSet(d, 0x4);
    }
    m_rm->DriveStatusSet("L1_D2", 0x40);
    tlx::i_Library_t_var l1 = m_rm->SelectLibrary("L1");
    l1->status = 0x4 | 0x100;
    m_rm->UpdateLibrary(l1.in());
    // Drops the events of the preparation, so that the counts below start at zero.
    m_events.Clear();

    uint64_t before = Writes();
    // Unlike Set, Clear writes and reports even when the bit was not there; the status stays
    // 0x104.
    m_ref->LibraryStatusClear("L1", 0x10); // not set
    EXPECT_EQ(Writes() - before, 1u);
    EXPECT_EQ(Status("L1"), 0x104u);
    ASSERT_EQ(m_events.Events().size(), 1u);
    EXPECT_EQ(m_events.Events()[0].text, "Library status cleared.");
    EXPECT_EQ(m_events.Events()[0].object, "L1");
    EXPECT_EQ(m_events.Events()[0].category, "");
    // 0x10 was cleared, not the disabled bit, so the drives must stay disabled.
    EXPECT_EQ(DriveStatus("L1_D0"), 0x4u);

    // Takes 0x4 out of 0x104 and enables the drives of L1 with it. L1_D2 loses just the disabled
    // bit and keeps 0x40.
    m_ref->LibraryStatusClear("L1", 0x4);
    EXPECT_EQ(Status("L1"), 0x100u);
    EXPECT_EQ(DriveStatus("L1_D0"), 0x0u);
    EXPECT_EQ(DriveStatus("L1_D1"), 0x0u);
    EXPECT_EQ(DriveStatus("L1_D2"), 0x40u);
    EXPECT_EQ(DriveStatus("L2_D0"), 0x4u);
    // One event per Clear; enabling the drives adds none.
    EXPECT_EQ(m_events.Events().size(), 2u);
    EXPECT_EQ(cat_CodeOf([&] { m_ref->LibraryStatusClear("nope", 0x4); }), rmdb_NOT_FOUND);
}

} // namespace
