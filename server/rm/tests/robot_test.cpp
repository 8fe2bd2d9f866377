// Robot commands passed to the library agent, the handling of a failed agent operation, the
// import/export station state and the unloading of all drives before an exchange: the servant in
// this process over a real catalogue, agents scripted or over a tgtd medium changer.

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "changer_test_util.h"
#include "libops_test_util.h"
#include "peer_la_changer.h"
#include "zyn_rmcodes.h"

namespace
{

class RobotTest : public lib_Fixture
{
public:
    // The warning events but those of the catalogue set-up (drives of unregistered libraries).
    std::vector<std::string> Warnings() const
    {
        std::vector<std::string> out;
        for (const std::string& t : Texts(evt_WARNING))
        {
            // With the start position 0 rfind can match at the very beginning only, which makes
            // this a prefix test: a warning that holds the words further on is kept.
            if (t.rfind("Failed to increase number of available drives", 0) != 0)
            {
                out.push_back(t);
            }
        }
        return out;
    }
};

// The scripted agent writes down each call as one line, and that line is compared. Host and
// library name are not in it: the hosts "libhost", "" and "elsewhere" all lead to the agent of L1.
// The flag shows as 1 or 0, so Load with "1024", 2, true, "256", "BC1", 11 has to arrive as "Load
// 1024 2 1 256 BC1 11".
TEST_F(RobotTest, EachCommandReachesTheLibrarysAgentWithItsArgumentsInOrder)
{
    AddLib("L1", 1, 0);
    lib_Agent& la = Agent("L1");
    struct Case
    {
        std::function<void(tlx::i_ResourceManager_ptr, i_ResourceManager_i&)> call;
        std::string line;
    };
    const std::vector<Case> cases = {
        {[](tlx::i_ResourceManager_ptr r, i_ResourceManager_i&)
         { r->Load("libhost", "L1", "1024", 2, true, "256", "BC1", 11); },
         "Load 1024 2 1 256 BC1 11"},
        {[](tlx::i_ResourceManager_ptr r, i_ResourceManager_i&)
         { r->Unload("", "L1", "257", "1030", 3, false, "BC2", 12); },
         "Unload 257 1030 3 0 BC2 12"},
        {[](tlx::i_ResourceManager_ptr r, i_ResourceManager_i&)
         { r->Exchange("elsewhere", "L1", "1", 2, false, "256", "2", 3, true, "S", "D", 13); },
         "Exchange 1 2 0 256 2 3 1 S D 13"},
        {[](tlx::i_ResourceManager_ptr r, i_ResourceManager_i&)
         { r->ExchangeMagazine("libhost", "L1", "10", 2, "20", "30", 3, "SB", "MB", 14); },
         "ExchangeMagazine 10 2 20 30 3 SB MB 14"},
        {[](tlx::i_ResourceManager_ptr r, i_ResourceManager_i&)
         { r->LoadSlot("L1", "4001", "1031", "BC3"); },
         "LoadSlot 4001 1031 BC3"},
        {[](tlx::i_ResourceManager_ptr, i_ResourceManager_i& s)
         { s.ServiceDrive("libhost", "L1", "258", 15); },
         "ServiceDrive 258 15"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.line);
        // Drops the line of the case before; the comparison with a list of one line then also
        // fails if a command reaches the agent twice.
        la.script.Clear();
        c.call(m_ref.in(), *m_rm);
        EXPECT_EQ(Lines(la.script), std::vector<std::string>{c.line});
    }
    EXPECT_TRUE(m_lib->LAErrors().empty());
}

// There are two ways to have no agent, with different errors: a library that was never registered
// is not found at all, while one registered with a nil reference is found and refused with the
// text about its agent. In neither case was an agent asked, so no failure may be counted.
TEST_F(RobotTest, WithoutAgentTheLookUpErrorAndNoFailureHandling)
{
    AddLib("L1", 1, 0);
    tlx::i_Library_t_var l1 = m_rm->SelectLibrary("L1");
    std::string text;
    EXPECT_EQ(cat_CodeOf([&] { m_ref->Load("h", "L1", "1", 2, false, "256", "B", 1); }, &text),
              ie_NO_RESOURCE_FOUND);
    m_rm->RegisterLibrary(l1.in(), tlx::i_LibraryAgent::_nil());
    EXPECT_EQ(cat_CodeOf([&] { m_ref->Unload("h", "L1", "256", "1", 2, false, "B", 1); }, &text),
              ie_LA_OPERATION);
    EXPECT_NE(text.find("LA for L1 not accessible."), std::string::npos) << text;
    EXPECT_TRUE(m_lib->LAErrors().empty());
}

// A null argument (possible only inside the process) is refused before the agent is called: no
// agent failure is counted.
TEST_F(RobotTest, ANullArgumentIsRefusedWithoutCountingAnAgentFailure)
{
    AddLib("L1", 1, 0);
    lib_Agent& la = Agent("L1");
    const std::vector<std::function<void()>> calls = {
        [&] { m_rm->Load("h", "L1", nullptr, 2, false, "256", "B", 1); },
        [&] { m_rm->Unload("h", "L1", "256", "1", 2, false, nullptr, 1); },
        [&] { m_rm->Exchange("h", "L1", "1", 2, false, nullptr, "2", 2, false, "S", "D", 1); },
        [&] { m_rm->ExchangeMagazine("h", "L1", "1", 2, "2", "3", 2, "S", nullptr, 1); },
        [&] { m_rm->LoadSlot("L1", "4001", nullptr, "B"); },
        [&] { m_rm->ServiceDrive("h", "L1", nullptr, 1); },
    };
    for (size_t i = 0; i < calls.size(); ++i)
    {
        SCOPED_TRACE(i);
        std::string text;
        EXPECT_EQ(cat_CodeOf(calls[i], &text), ie_INVALID_ARG);
        EXPECT_NE(text.find(" given."), std::string::npos) << text;
    }
    // Three separate views of the same rule: the failure handling was not entered, the agent's own
    // count is still 0, and the agent saw no call of any kind.
    EXPECT_TRUE(m_lib->LAErrors().empty());
    EXPECT_EQ(la.servant->FailedOps(), 0);
    EXPECT_TRUE(Lines(la.script).empty());
}

// A command fails in three ways here: with the interface's exception, with a zyn_Error and with a
// broker exception. After each, the handling must have run exactly once, so the list of handled
// failures grows to 1, 2 and 3 and the agent's own count ends at 3 as well.
TEST_F(RobotTest, AFailingCommandIsCountedOnceThenTheAgentsErrorReachesTheCaller)
{
    AddLib("L1", 1, 0, "SONY"); // move error 0: no re-inventory
    lib_Agent& la = Agent("L1");
    la.script.Next("Exchange", []
                   { throw tlx::i_ZynException(tlx::et_ZYN_ERROR, 15001, "la", "robot jam", 0); });
    try
    {
        m_ref->Exchange("h", "L1", "1", 2, false, "256", "2", 2, false, "S", "D", 1);
        // Reached only if Exchange returns normally; without it a swallowed error would skip the
        // handler below and its checks unnoticed.
        ADD_FAILURE() << "no failure";
    }
    catch (const tlx::i_ZynException& e)
    {
        EXPECT_EQ(e.exType, tlx::et_ZYN_ERROR);
        EXPECT_EQ(e.errorCode, 15001);
        EXPECT_NE(std::string(e.errorText.in()).find("robot jam"), std::string::npos);
        // Counted before the failure arrived here.
        EXPECT_EQ(m_lib->LAErrors(), std::vector<std::string>{"L1"});
        EXPECT_EQ(la.servant->FailedOps(), 1);
    }
    // The order matters: the command itself, then the count, then the question whether the limit
    // is reached, and, as it is not, the move error that decides about the re-inventory for this
    // vendor. The whole list is compared, so a retried command or a second count would show.
    EXPECT_EQ(Lines(la.script),
              (std::vector<std::string>{"Exchange 1 2 0 256 2 2 0 S D 1", "IncFailedOp", "IsFailed",
                                        "GetmoveError"}));

    // Inside the process too the failure is the interface's exception.
    la.script.Throw("Unload", zyn_Error(15002, "no cartridge"));
    EXPECT_EQ(cat_CodeOf([&] { m_rm->Unload("h", "L1", "256", "1", 2, false, "B", 1); }), 15002);
    EXPECT_EQ(m_lib->LAErrors().size(), 2u);

    // A broker failure of the call: 6004, counted once.
    la.script.Throw("ServiceDrive", CORBA::COMM_FAILURE());
    std::string text;
    EXPECT_EQ(cat_CodeOf([&] { m_rm->ServiceDrive("h", "L1", "256", 1); }, &text),
              ie_IPC_ORB_EXCEPTION);
    EXPECT_NE(text.find("COMM_FAILURE"), std::string::npos) << text;
    EXPECT_EQ(m_lib->LAErrors().size(), 3u);
    EXPECT_EQ(la.servant->FailedOps(), 3);
    EXPECT_TRUE(Warnings().empty());
}

TEST_F(RobotTest, ReinventoryAfterAFailureDependsOnVendorAndMoveError)
{
    struct Case
    {
        std::string vendor;
        CORBA::Long moveError;
        bool reinventory;
    };
    // The move error has a say only for the vendor spelt exactly "SONY": of the three values tried
    // with it, 0x7001 alone leads to a re-inventory. Any other spelling counts as another vendor,
    // so {"Sony", 0} gets one although {"SONY", 0} does not.
    const std::vector<Case> cases = {
        {"SONY", 0x7001, true}, {"SONY", 0, false}, {"SONY", 0x7002, false}, {"Sony", 0, true},
        {"sony", 0x7001, true}, {"", 0, true},      {"IBM", 0, true},
    };
    // Requests for an inventory are then only noted, not carried out, so the cases need no element
    // lists from their agents.
    m_lib->m_runInventory = false;
    int n = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.vendor + " " + std::to_string(c.moveError));
        // A new library for each case keeps every agent's failure count at 1. The seven cases make
        // L1 to L7, and L7, the one of vendor "IBM", serves the steps after the loop because its
        // failures lead to a re-inventory whatever the move error.
        const std::string lib = "L" + std::to_string(++n);
        AddLib(lib, 1, 0, c.vendor);
        Agent(lib).servant->SetMoveError(c.moveError);
        // The list of requests grows over all cases, so each one is judged by the difference.
        const size_t before = m_lib->Inventories().size();
        m_ref->HandleLAError(lib.c_str());
        EXPECT_EQ(Agent(lib).servant->FailedOps(), 1);
        const auto calls = m_lib->Inventories();
        // Fatal on purpose: calls.back() below would be undefined on an empty list.
        ASSERT_EQ(calls.size() - before, c.reinventory ? 1u : 0u);
        if (c.reinventory)
        {
            EXPECT_EQ(calls.back().names, std::vector<std::string>{lib});
            EXPECT_EQ(calls.back().flags, "FFTFFF");
        }
    }
    EXPECT_TRUE(Warnings().empty());

    // The re-inventory really runs: the agents are asked for their elements.
    m_lib->m_runInventory = true;
    for (int i = 1; i <= n; ++i)
    {
        Agent("L" + std::to_string(i)).servant->SetInventory(Elems({Elem(2, "9", "")}));
    }
    m_ref->HandleLAError("L7");
    EXPECT_EQ(Agent("L7").script.Count("Inventory"), 1u);
    // A re-inventory that fails is a warning only.
    Agent("L7").servant->SetInventory(tlx::i_UpdateList_t());
    // The empty element list set just above makes the inventory fail. The call must still return
    // normally, since the caller of a failed command is to get the robot's error and not that of
    // the clean-up after it.
    m_ref->HandleLAError("L7");
    const std::vector<std::string> warnings = Warnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("Re-inventory after a failed LA operation failed: ", 0), 0u)
        << warnings[0];
}

TEST_F(RobotTest, FailureHandlingWithoutAgentLibraryOrDuringShutdown)
{
    m_lib->m_runInventory = false;
    AddLib("IBM1", 1, 0, "IBM");
    AddLib("SONY1", 1, 0, "SONY");
    // No agent registered: not counted; the vendor decides about the re-inventory.
    m_ref->HandleLAError("IBM1");
    m_ref->HandleLAError("SONY1");
    // The first text belongs to IBM1, which needs no move error and is re-inventoried. The other
    // two belong to SONY1: without an agent its move error stays unknown, and so no re-inventory
    // follows.
    EXPECT_EQ(Warnings(), (std::vector<std::string>{"Library Agent not accessible.",
                                                    "Library Agent not accessible.",
                                                    "Failed to get the move error from LA."}));
    ASSERT_EQ(m_lib->Inventories().size(), 1u);
    EXPECT_EQ(m_lib->Inventories()[0].names, std::vector<std::string>{"IBM1"});

    // A library the catalogue does not know, with an agent registered under its name: counted,
    // then the warning.
    m_events.Clear();
    // Put together by hand because the catalogue has no record of GHOST to select: the record
    // passed to RegisterLibrary is made up here, with the key 999. The entry in m_agents keeps the
    // agent alive until the fixture ends.
    lib_Agent& ghost = *(m_agents["GHOST"] = std::make_unique<lib_Agent>());
    ghost.servant = Own(new peer_LA_i(ghost.script));
    ghost.ref = ghost.servant->_this();
    tlx::i_Library_t rec = cat_Library("GHOST");
    rec.libraryKey = 999;
    m_rm->RegisterLibrary(rec, ghost.ref.in());
    m_ref->HandleLAError("GHOST");
    EXPECT_EQ(ghost.servant->FailedOps(), 1);
    EXPECT_EQ(Warnings(), (std::vector<std::string>{"Library not found in RMDB."}));

    // An agent whose counting fails: the warning, then the decision as usual.
    m_events.Clear();
    lib_Agent& ibm = Agent("IBM1");
    ibm.script.Throw("IncFailedOp", CORBA::TRANSIENT());
    m_ref->HandleLAError("IBM1");
    EXPECT_EQ(Warnings(), (std::vector<std::string>{"Failed to check/disable LA."}));
    // One from IBM1 in the first part and one from this call. GHOST added none, as its vendor
    // could not be looked up.
    EXPECT_EQ(m_lib->Inventories().size(), 2u);

    // During shutdown: nothing counted, no event.
    m_events.Clear();
    // Detach comes before Shutdown so that the process's broker is not taken down with it: the
    // call through m_ref just below still has to be answered. The second Detach and the Init end
    // the shutdown state again, so that what follows finds a working broker.
    ipc_Corba::Detach();
    ipc_Corba::Shutdown();
    m_ref->HandleLAError("GHOST");
    ipc_Corba::Detach();
    ipc_Corba::Init(false, false, 0, nullptr);
    // Still the 1 from the call before the shutdown.
    EXPECT_EQ(ghost.servant->FailedOps(), 1);
    EXPECT_TRUE(m_events.Events().empty());
    EXPECT_EQ(m_lib->Inventories().size(), 2u);
}

TEST_F(RobotTest, AtTheLimitTheLibraryIsDisabledOnceUnderTheLockAndNotReinventoried)
{
    AddLib("L1", 2, 0, "IBM");
    lib_Agent& la = Agent("L1");
    // With a limit of 1 the first failure already reaches it.
    la.servant->SetFailedLimit(1);
    la.script.Throw("Load", zyn_Error(15001, "jam"));
    EXPECT_EQ(cat_CodeOf([&] { m_ref->Load("h", "L1", "1", 2, false, "256", "B", 1); }), 15001);
    EXPECT_EQ(m_lib->m_disables.load(), 1);
    // Counts the times the library was disabled without the inventory lock being held; it has to
    // stay 0 for the concurrent part below too.
    EXPECT_EQ(m_lib->m_disablesUnlocked.load(), 0);
    // For the vendor "IBM" a failure below the limit would have asked for a re-inventory, so the
    // empty list shows that disabling takes its place.
    EXPECT_TRUE(m_lib->Inventories().empty());
    // Bit 0x4 marks the disabled state; the drive is looked at as well because disabling a library
    // has to reach its drives.
    EXPECT_EQ(LibStatus("L1") & 0x4u, 0x4u);
    EXPECT_EQ(DriveStatus("L1_D1") & 0x4u, 0x4u);
    EXPECT_EQ(la.script.Count("Remove"), 1u);

    // Several threads failing at once: each sees the limit, the library is disabled once.
    AddLib("L2", 1, 0, "SONY");
    lib_Agent& l2 = Agent("L2");
    // Eight failures against a limit of 3 let several threads find the limit reached at about the
    // same time, each of them ready to disable the library.
    l2.servant->SetFailedLimit(3);
    constexpr int c_threads = 8;
    // Every call is inside the agent before any fails, so all of them found the agent.
    lib_Gate inside(c_threads);
    l2.script.Always("Unload",
                     [&]
                     {
                         inside.Arrive();
                         throw zyn_Error(15001, "jam");
                     });
    // Created only after L1 was disabled, so the single alert expected below can only be that of
    // L2.
    tlx_Alert::AlertCapture alerts;
    std::vector<std::thread> ts;
    std::atomic<int> failures{0};
    for (int i = 0; i < c_threads; ++i)
    {
        ts.emplace_back(
            [&]
            {
                if (cat_CodeOf([&] { m_ref->Unload("h", "L2", "256", "1", 2, false, "B", 1); }) ==
                    15001)
                {
                    ++failures;
                }
            });
    }
    for (auto& t : ts)
    {
        t.join();
    }
    EXPECT_EQ(failures.load(), c_threads);
    // Not exactly 8: disabling removes the agent, and a thread that comes to its failure handling
    // after that may find none to count with. Fewer than 3 would mean the limit was never reached.
    EXPECT_GE(l2.servant->FailedOps(), 3);
    // One for L1 and at least one for L2. More are allowed, since several threads may get as far
    // as disabling; that it took effect once is shown by the alert and by the agent's single
    // Remove.
    EXPECT_GE(m_lib->m_disables.load(), 2);
    EXPECT_EQ(m_lib->m_disablesUnlocked.load(), 0);
    size_t disabled = 0;
    for (const auto& a : alerts.Alerts())
    {
        disabled += a.type == tlx_Alert::LIBRARY_DISABLED ? 1 : 0;
    }
    EXPECT_EQ(disabled, 1u);
    EXPECT_EQ(l2.script.Count("Remove"), 1u);
    EXPECT_TRUE(m_lib->Inventories().empty());
}

// A thread that holds the inventory lock never waits for it again: the failure handling reports
// instead of disabling.
TEST_F(RobotTest, FailureHandlingUnderTheInventoryLockDoesNotWaitForIt)
{
    AddLib("L1", 1, 0, "IBM");
    lib_Agent& la = Agent("L1");
    la.servant->SetFailedLimit(1);
    m_lib->m_runInventory = false;
    std::atomic<bool> once{false};
    // Runs inside LibraryStatusSet, on the thread that holds the inventory lock at that moment;
    // calling the failure handling from here creates the nesting under test. If it waited for the
    // lock, the test would hang.
    m_lib->m_onDisable = [&]
    {
        // exchange returns the former value, so only the first disabling makes the nested call. A
        // nested call that did disable the library would otherwise enter this hook again without
        // end.
        if (!once.exchange(true))
        {
            m_rm->HandleLAError("L1");
        }
    };
    m_ref->LibraryStatusSet("L1", 0x4);
    EXPECT_EQ(la.servant->FailedOps(), 1);
    EXPECT_EQ(m_lib->m_disables.load(), 1);
    const auto warnings = Warnings();
    // The first two come from the nested handling: its limit of 1 is reached but disabling is
    // refused, and then the re-inventory that vendor "IBM" calls for is refused too. Neither error
    // breaks off the outer disabling, which is the one counted above.
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_EQ(warnings[0], "Failed to check/disable LA.");
    EXPECT_EQ(warnings[1].rfind("Re-inventory after a failed LA operation failed: ", 0), 0u)
        << warnings[1];
    EXPECT_EQ(warnings[2].rfind("Failed operation threshold (", 0), 0u) << warnings[2];
    EXPECT_TRUE(m_lib->Inventories().empty());
}

class StationTest : public lib_Fixture
{
public:
    void UnloadRoad(const std::string& a_changer);
    // Set by UnloadRoad and kept in the fixture, so that the test can still drop the agent when
    // UnloadRoad ends early with an exception. Null means that the agent was never made.
    peer_ChangerLA_i* m_changer = nullptr;
};

// One thread replaces the element list 200 times while another reads it. All elements of one list
// carry the same barcode, so a list in which any element differs from the first is a mixture of
// two writes.
TEST_F(StationTest, StationLockedAfterStartAndSnapshotReadWhole)
{
    EXPECT_TRUE(m_ref->IsIEStationLocked());
    EXPECT_EQ(m_rm->GetIOElems().length(), 0u);
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread reader(
        [&]
        {
            while (!stop)
            {
                const tlx::i_UpdateList_t l = m_rm->GetIOElems();
                // Starting at 1 leaves l[0] untouched for an empty list, which is what the reader
                // gets before the first write.
                for (CORBA::ULong i = 1; i < l.length(); ++i)
                {
                    torn += std::string(l[i].barcode.in()) != l[0].barcode.in() ? 1 : 0;
                }
            }
        });
    for (int k = 0; k < 200; ++k)
    {
        // The length runs from 10 to 16, so successive lists differ in size as well as in content;
        // the last one, k = 199, has 10 + 3 = 13 elements.
        std::vector<tlx::i_SlotUpdate_t> v(
            10 + k % 7, lib_Fixture::Elem(3, "4001", "SNAP" + std::to_string(k)));
        m_rm->SetIOElems(Elems(v));
    }
    // The reader loops until it sees this, and it has to be joined before torn is read and before
    // the thread object is destroyed.
    stop = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    const tlx::i_UpdateList_t last = m_rm->GetIOElems();
    ASSERT_EQ(last.length(), 10u + 199 % 7);
    EXPECT_STREQ(last[0].barcode.in(), "SNAP199");
}

TEST_F(StationTest, OfThreadsTakingTheExchangeLockOneWins)
{
    constexpr int c_threads = 8;
    // Holds every thread until all eight are there, so that they really compete for the file.
    lib_Gate start(c_threads);
    std::atomic<int> won{0};
    std::atomic<int> refused{0};
    // Sized beforehand, so each thread writes to an element of its own and nothing is moved
    // meanwhile. The winner's lock has to outlive the threads: if it were released at the end of
    // its thread, a late thread could win too.
    std::vector<std::unique_ptr<lock_File>> held(c_threads);
    std::vector<std::thread> ts;
    for (int i = 0; i < c_threads; ++i)
    {
        ts.emplace_back(
            [&, i]
            {
                start.Arrive();
                try
                {
                    held[i] = rm_TakeExchangeLock();
                    ++won;
                }
                catch (const zyn_Error& e)
                {
                    EXPECT_EQ(e.GetError(), ie_IMPOSSIBLE);
                    EXPECT_NE(e.GetFriendly().find("Add/Remove operation already in progress. "
                                                   "Another instance not allowed.\n"),
                              std::string::npos);
                    ++refused;
                }
            });
    }
    for (auto& t : ts)
    {
        t.join();
    }
    EXPECT_EQ(won.load(), 1);
    EXPECT_EQ(refused.load(), c_threads - 1);
    // Each refusal is also reported as an error event, seven for eight threads; the winner reports
    // none.
    EXPECT_EQ(Texts(evt_ERROR).size(), static_cast<size_t>(c_threads - 1));
    const std::string path = rm_LockDirFile(rm_EXCHANGE_LOCK).Str();
    struct stat st
    {
    };
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask can only be read by setting it, so it is set to 0 for a moment and put back at
    // once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // The file is asked for with 0644 and the mask takes its bits away: 022 leaves 0644, 077
    // leaves 0600.
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
    // A second holder of the present file neither creates nor deletes it.
    {
        std::unique_ptr<lock_File> second = rm_HoldLockFile(rm_EXCHANGE_LOCK);
        EXPECT_FALSE(second->IsCreated());
    }
    EXPECT_EQ(::access(path.c_str(), F_OK), 0);
    // Destroying the winner's lock deletes the file, because that holder had created it.
    held.clear();
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
    // ".IE_Unlocked" stays until removed.
    rm_MarkIEUnlocked();
    // Marking twice, and clearing twice below, must both be harmless: the file may already be
    // there or already be gone.
    rm_MarkIEUnlocked();
    EXPECT_EQ(::access(rm_LockDirFile(rm_IE_UNLOCKED).c_str(), F_OK), 0);
    rm_ClearIEUnlocked();
    rm_ClearIEUnlocked();
    EXPECT_NE(::access(rm_LockDirFile(rm_IE_UNLOCKED).c_str(), F_OK), 0);
}

TEST_F(StationTest, StartUpRemovesLeftoverExchangeLocksAndKeepsTheMarker)
{
    const std::string dir = g_cmn.dirs.lock.Str();
    const auto file = [](const char* a_name) { return rm_LockDirFile(a_name).Str(); };
    const std::string outside = m_root.Dir() + "/outside";
    std::ofstream(outside) << "keep";
    std::ofstream(file(rm_EXCHANGE_L30_LOCK)) << "";
    std::ofstream(file(rm_IE_UNLOCKED)) << "";
    // The lock's name is a link to a file outside the lock directory. Start-up has to remove the
    // link itself and leave its target alone, which the check of "outside" further down confirms.
    ASSERT_EQ(::symlink(outside.c_str(), file(rm_EXCHANGE_LOCK).c_str()), 0);
    // Open to all for writing, so that the check of S_IWOTH below shows that start-up takes this
    // right away.
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    m_rm->InitIEStationFiles();
    struct stat st
    {
    };
    // lstat looks at the name itself. stat would follow the link, and a link left behind with its
    // target deleted would pass for removed.
    EXPECT_NE(::lstat(file(rm_EXCHANGE_LOCK).c_str(), &st), 0);
    EXPECT_NE(::lstat(file(rm_EXCHANGE_L30_LOCK).c_str(), &st), 0);
    EXPECT_EQ(::lstat(file(rm_IE_UNLOCKED).c_str(), &st), 0);
    EXPECT_EQ(::access(outside.c_str(), F_OK), 0);
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IWOTH, 0u);
    const auto warnings = Texts(evt_WARNING);
    // Two of the three are those of the removed lock files, looked for by their full text below;
    // the marker file is kept.
    EXPECT_EQ(warnings.size(), 3u);
    for (const char* n : {rm_EXCHANGE_LOCK, rm_EXCHANGE_L30_LOCK})
    {
        EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                            std::string("Lock file '") + n +
                                "' of an exchange that did not end was removed."),
                  warnings.end());
    }
    // A second start finds nothing to remove.
    m_events.Clear();
    m_rm->InitIEStationFiles();
    EXPECT_TRUE(m_events.Events().empty());
}

TEST_F(StationTest, UnloadingPutsEveryLoadedMediumBackByRealMoves)
{
    tgt_Target tgt;
    std::string why;
    if (!tgt.Start(&why))
    {
        GTEST_SKIP() << "tgtd cannot start: " << why;
    }
    // Two drives and four slots, the last one empty. Below, the drives are addressed as 256 and
    // 257 and the slots from 1024 on, so T00003L5 starts in 1026.
    const std::string url = changer_TapeLibrary(tgt, 2, {"T00001L5", "T00002L5", "T00003L5", ""});
    // Exceptions are turned into test failures here, so that the agent is dropped below in every
    // case, while tgt is still running.
    try
    {
        UnloadRoad(url);
    }
    catch (const tlx::i_ZynException& e)
    {
        ADD_FAILURE() << e.errorCode << " " << e.errorContext.in() << " " << e.errorText.in();
    }
    catch (const zyn_BaseException& e)
    {
        ADD_FAILURE() << e.GetFriendly();
    }
    // The agent logs out of the target before tgtd goes.
    if (m_changer != nullptr)
    {
        Drop(m_changer);
    }
}

// Each round has three steps: the agent loads a medium, the catalogue is told the same place, and
// UnloadMediaFromDrive has to bring the medium home. TAPE is moved in the emulated changer and
// checked there by element; the agent of DISC only writes its calls down. The moves do not change
// the catalogue in this test, so the records are set by hand between the rounds.
void StationTest::UnloadRoad(const std::string& url)
{
    // TAPE: T1 and T2 in the drives; DISC: M1 (second side up) in its drive; a medium recorded in
    // a drive without a library is left alone.
    AddLib("TAPE", 2, 4);
    AddLib("DISC", 1, 1);
    m_changer = Own(new peer_ChangerLA_i("TAPE", url));
    tlx::i_LibraryAgent_var changerRef = m_changer->_this();
    tlx::i_Library_t_var tape = m_rm->SelectLibrary("TAPE");
    m_rm->RegisterLibrary(tape.in(), changerRef.in());
    lib_Agent& disc = Agent("DISC");
    // These loads go straight to the agent, past the resource manager, so the catalogue knows
    // nothing of them until the media are added with the same slots and drives.
    changerRef->Load("1024", 2, false, "256", "T00001L5", 1);
    changerRef->Load("1025", 2, false, "257", "T00002L5", 1);
    AddMedium("T00001L5", "TAPE", "1024", "TAPE_D0");
    AddMedium("T00002L5", "TAPE", "1025", "TAPE_D1");
    AddMedium("T00003L5", "TAPE", "1026");
    AddMedium("M1", "DISC", "1024", "DISC_D0", 61);
    AddMedium("LOOSE", "", "", "TAPE_D0");
    tlx::i_Medium_t_var m1 = Medium("M1");
    m1->currentVolume = 2;
    m_rm->UpdateMedium(m1.in());

    m_rm->UnloadMediaFromDrive();
    EXPECT_EQ(changer_InElement(url, 1024), "T00001L5");
    EXPECT_EQ(changer_InElement(url, 1025), "T00002L5");
    EXPECT_EQ(changer_InElement(url, 256), "");
    EXPECT_EQ(changer_InElement(url, 257), "");
    // From drive 256 back to slot 1024 of type 2; the 1 is the flag for the second side, which
    // follows from currentVolume being 2.
    EXPECT_EQ(Lines(disc.script), std::vector<std::string>{"Unload 256 1024 2 1 M1 0"});
    EXPECT_TRUE(m_lib->LAErrors().empty());
    // As the agent's reports would record it.
    const auto place = [&](const char* a_barcode, const char* a_slot, const char* a_drive)
    {
        tlx::i_Medium_t_var m = Medium(a_barcode);
        m->slotAddr = a_slot;
        m->slotType = 2;
        m->driveName = a_drive;
        m_rm->UpdateMedium(m.in());
    };
    place("T00001L5", "1024", "");
    place("T00002L5", "1025", "");

    // A medium whose slot record is gone and that is in no drive is passed by: the loaded media
    // are unloaded all the same.
    changerRef->Load("1024", 2, false, "256", "T00001L5", 1);
    changerRef->Load("1026", 2, false, "257", "T00003L5", 1);
    place("T00001L5", "1024", "TAPE_D0");
    place("T00003L5", "1026", "TAPE_D1");
    dbo_RemoveSlot("1025", "TAPE", 2, m_rm->DB(), true).Execute(); // T00002L5 keeps no slot
    // Both loaded media have to get home, wherever T00002L5 stands in the list of media.
    m_rm->UnloadMediaFromDrive();
    EXPECT_EQ(changer_InElement(url, 1024), "T00001L5");
    EXPECT_EQ(changer_InElement(url, 1026), "T00003L5");
    place("T00001L5", "1024", "");
    place("T00003L5", "1026", "");

    // A loaded medium without a slot has nowhere to go back to: the unloading ends there.
    changerRef->Load("1025", 2, false, "256", "T00002L5", 1);
    place("T00002L5", "", "TAPE_D0");
    // Unlike the medium passed by above, this one occupies a drive, so leaving it out would leave
    // the drive full; the caller gets the error and the tape stays where it is.
    EXPECT_EQ(cat_CodeOf([&] { m_rm->UnloadMediaFromDrive(); }), ie_IMPOSSIBLE);
    EXPECT_EQ(changer_InElement(url, 256), "T00002L5");
    tlx::i_Slot_t s1025{};
    s1025.libraryName = "TAPE";
    s1025.slotAddr = "1025";
    s1025.slotType = 2;
    // The slot record is back before the medium names it again. The same unloading then succeeds,
    // which shows that the failed attempt left nothing behind that blocks the next.
    m_rm->AddSlot(s1025);
    place("T00002L5", "1025", "TAPE_D0");
    m_rm->UnloadMediaFromDrive();
    EXPECT_EQ(changer_InElement(url, 1025), "T00002L5");
    place("T00002L5", "1025", "");
    changerRef->Load("1026", 2, false, "257", "T00003L5", 1);
    place("T00003L5", "1026", "TAPE_D1");

    // The media list cannot be read: the caller hears of it (nothing is moved).
    m_lib->m_failMediaList = true;
    EXPECT_EQ(cat_CodeOf([&] { m_rm->UnloadMediaFromDrive(); }), ie_RMDB_ERROR);
    EXPECT_EQ(changer_InElement(url, 257), "T00003L5");
    m_lib->m_failMediaList = false;
    // With the list readable again the same call brings T00003L5 home, so the failed read alone
    // had kept it in the drive.
    m_rm->UnloadMediaFromDrive();
    EXPECT_EQ(changer_InElement(url, 1026), "T00003L5");
    changerRef = tlx::i_LibraryAgent::_nil();
}

} // namespace
