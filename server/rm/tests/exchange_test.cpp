// The operator's cartridge exchange on library "Host": the ZOV-E30 station through a library
// agent stand-in, the RUZ-U10 station through the optical-daemon stand-in, the stand-alone ODA
// drives, and the front that picks the path. Pauses are counted, not slept.

#include <algorithm>
#include <sys/stat.h>

#include <deque>

#include "agent_test_util.h"
#include "catalog_test_util.h"
#include "life_test_util.h"
#include "peer_la.h"
#include "peer_lif.h"
#include "peer_mif.h"
#include "rm_exchange.h"
#include "tlx_alert.h"

namespace
{

// One element of the import/export station as a test writes it down.
struct Elem
{
    std::string slot;
    std::string barcode; // "" = empty element
};

tlx::i_UpdateList_t Station(const std::vector<Elem>& a_elems)
{
    tlx::i_UpdateList_t l;
    l.length(static_cast<CORBA::ULong>(a_elems.size()));
    for (CORBA::ULong i = 0; i < l.length(); ++i)
    {
        l[i].type = st_IMPEXP;
        l[i].slot = a_elems[i].slot.c_str();
        l[i].isFull = !a_elems[i].barcode.empty();
        l[i].barcode = a_elems[i].barcode.c_str();
        l[i].library = "Host";
        l[i].barcode2 = "";
        l[i].serialNum = "";
    }
    return l;
}

// The same elements, all empty.
tlx::i_UpdateList_t Emptied(std::vector<Elem> a_elems)
{
    // The parameter is a copy, so the caller's elements keep their barcodes and can still be used
    // for the full station afterwards.
    for (Elem& e : a_elems)
    {
        e.barcode.clear();
    }
    return Station(a_elems);
}

// Looks for a lock or marker file by name in the lock directory. lstat does not follow links, so a
// link with a missing target counts as present too.
bool Exists(const char* a_name)
{
    struct stat st;
    return lstat((g_cmn.dirs.lock + a_name).c_str(), &st) == 0;
}

class ExchangeTest : public agent_Fixture
{
public:
    void SetUp() override
    {
        StartFrame(g_cmn.si.hostName, 1);
        m_rm->SetExchangePause(
            [this](uint32_t a_s)
            {
                // The pause is recorded before the callback runs, so the callback sees 1 at the
                // first pause. A test uses it to change the station between two cycles of a wait.
                m_sleeps.push_back(a_s);
                if (m_onSleep)
                {
                    m_onSleep(m_sleeps.size());
                }
            });
        m_rm->SetExchangeSettings(i_ResourceManager_i::ExchangeSettings());
        // g_cmn is shared by the whole process and one test below turns isKVL on, so both values
        // are set anew for each test.
        g_cmn.envVar.isKVL = false;
        g_cmn.envVar.operMode = TLX_NORMAL_MODE;
        m_la = Own(new peer_LA_i(m_laScript));
        m_laRef = m_la->_this();
        m_mif = Own(new peer_MIF_i(m_mifScript));
        CORBA::Object_var mif = m_mif->_this();
        m_registry.Bind(ipc_Corba::PathMIF(g_cmn.si.hostName), mif);
        m_lif = Own(new peer_LIF_i());
        CORBA::Object_var lif = m_lif->_this();
        m_registry.Bind(ipc_Corba::PathLIF(g_cmn.si.hostName, "Host"), lif);
        m_pool = life_AddPartition(m_rm->DB(), "arch");
        tlx::i_MediaPool_t pool = life_Pool("pool1", 1, m_pool, "Host");
        m_rm->AddMediaPool(pool);
        m_poolUUID = pool.poolUUIDString.in();
    }
    // Creates library "Host" and registers the agent for it. The product ID decides which exchange
    // path the front takes. The key is read after AddLibrary and kept, so that a test which
    // released the agent can register it again.
    void Host(const std::string& a_product)
    {
        tlx::i_Library_t l = cat_Library("Host");
        l.productID = a_product.c_str();
        m_rm->AddLibrary(l);
        m_hostKey = static_cast<int32_t>(l.libraryKey);
        cat_RegisterLib(*m_rm, m_hostKey, "Host", 2, m_laRef.in());
    }
    // A second library without an agent. Its slots and media must not influence an exchange on
    // "Host".
    void Other()
    {
        tlx::i_Library_t l = cat_Library("Other");
        m_rm->AddLibrary(l);
    }
    void BindLIF(const std::string& a_lib)
    {
        CORBA::Object_var lif = m_lif->_this();
        m_registry.Bind(ipc_Corba::PathLIF(g_cmn.si.hostName, a_lib), lif);
    }
    // Status 0 stands for a free slot and 1 for a taken one throughout these tests. The manager is
    // not told which medium is in the slot; that comes from Medium().
    void Slot(const std::string& a_addr, uint32_t a_status, int32_t a_type = st_REPOSITORY,
              const std::string& a_lib = "Host")
    {
        tlx::i_Slot_t s = life_Slot(a_lib, a_addr);
        s.status = a_status;
        s.slotType = a_type;
        m_rm->AddSlot(s);
    }
    // Records a medium in pool1 with the serial number "SN" plus its barcode. With a drive given,
    // a_slot is still the home slot, which is where an unload has to bring it. The slot type is
    // not set here, so a medium in a station slot is built by hand.
    void Medium(const std::string& a_bc, const std::string& a_slot, uint32_t a_status,
                const std::string& a_drive = "", const std::string& a_lib = "Host")
    {
        tlx::i_Medium_t m = life_Medium(a_bc, m_poolUUID, a_lib, "SN" + a_bc, a_drive, a_status);
        m.slotAddr = a_slot.c_str();
        m_rm->AddMedium(m);
    }
    std::vector<std::string> Events(evt_Status_e a_status) const { return Texts(a_status); }
    // Compares whole texts, not parts, so a trailing line break in the expected string matters.
    bool Has(const std::string& a_text) const
    {
        for (const auto& t : Texts(evt_INFO, true))
        {
            if (t == a_text)
            {
                return true;
            }
        }
        return false;
    }
    size_t CountOf(const std::string& a_text) const
    {
        size_t n = 0;
        for (const auto& t : Texts(evt_INFO, true))
        {
            n += t == a_text ? 1 : 0;
        }
        return n;
    }
    // A call that was not made gives an empty list, so the comparison in the test fails instead of
    // reading past the end.
    std::vector<std::string> Args(peer_Script& a_s, const std::string& a_op, size_t a_i = 0)
    {
        const auto calls = a_s.Calls(a_op);
        return a_i < calls.size() ? calls[a_i].args : std::vector<std::string>{};
    }
    // The code and context of a zyn_Error that a_call raises (-1: none).
    static int ErrOf(const std::function<void()>& a_call, std::string* a_text = nullptr)
    {
        // Both exception types are turned into a code, since a direct call may raise either. Other
        // exceptions pass through and fail the test. When nothing is raised, a_text keeps its
        // earlier content, so it says something only together with a code other than -1.
        try
        {
            a_call();
        }
        catch (const zyn_Error& e)
        {
            if (a_text)
            {
                *a_text = e.GetContext();
            }
            return e.GetError();
        }
        catch (const tlx::i_ZynException& e)
        {
            if (a_text)
            {
                *a_text = e.errorContext.in();
            }
            return e.errorCode;
        }
        return -1;
    }
    // Queues one reaction for each station read, used up in the given order.
    void ScriptReads(const std::vector<std::function<void()>>& a_reads)
    {
        for (const auto& r : a_reads)
        {
            m_laScript.Next("IOElementStatus", r);
        }
    }
    std::function<void()> Answer(const std::vector<Elem>& a_elems)
    {
        tlx::i_UpdateList_t l = Station(a_elems);
        return [this, l] { m_la->SetStation(l); };
    }
    // A scripted read that fails the way the agent reports an open station, which a wait must
    // treat as a state and not as a fault.
    std::function<void()> Open()
    {
        return [] { throw zyn_Error(ie_SCSI_IE_OPEN, "IE station open"); };
    }

    peer_Script m_laScript;
    peer_Script m_mifScript;
    peer_LA_i* m_la = nullptr;
    tlx::i_LibraryAgent_var m_laRef;
    peer_MIF_i* m_mif = nullptr;
    peer_LIF_i* m_lif = nullptr;
    std::string m_pool;
    int32_t m_hostKey = 0;
    std::string m_poolUUID;
    // One entry for each pause asked for, in seconds. Its size is the number of cycles that ended
    // in a pause.
    std::vector<uint32_t> m_sleeps;
    std::function<void(size_t)> m_onSleep;
    tlx_Alert::AlertCapture m_alerts;
};

// ---- ZOV-E30 import and removal ----

TEST_F(ExchangeTest, L30AddNeedsAFreeHostSlotAndUnlocks)
{
    // The single slot of "Host" is taken, so the request is refused although "Other" has room.
    Host(rm_L30_PRODUCT);
    Other();
    Slot("3001", 1);
    Slot("5", 0, st_REPOSITORY, "Other"); // another library's free slot does not count
    std::string text;
    EXPECT_EQ(ErrOf([&] { m_rm->AddCartridgesL30(); }, &text), ie_IMPOSSIBLE);
    EXPECT_EQ(text, "Failed to add Cartridges. No Empty slot available for adding media. Please "
                    "remove media first.\n");
    // The slot check comes before anything touches the library: no station read, no unlock, no
    // alert, and neither marker nor lock file left over.
    EXPECT_EQ(m_laScript.Calls().size(), 0u);
    EXPECT_EQ(m_alerts.Count(), 0u);
    EXPECT_FALSE(Exists(rm_IE_MARKER));
    EXPECT_FALSE(Exists(rm_LOCK_L30));

    // With 3002 free there is one slot, which is the number in the operator's message. The
    // cartridge already in element 402 does not stop the unlock.
    Slot("3002", 0);
    m_la->SetStation(Station({{"401", ""}, {"402", "OLD001"}}));
    EXPECT_EQ(m_rm->AddCartridgesL30(), 0);
    // The argument is the wanted lock state, so "false" unlocks.
    EXPECT_EQ(Args(m_laScript, "LockUnlockIEStation"), std::vector<std::string>{"false"});
    EXPECT_FALSE(m_la->StationLocked());
    ASSERT_EQ(m_alerts.Count(), 1u);
    EXPECT_EQ(m_alerts.Alerts()[0].type, tlx_Alert::IE_STATION_UNLOCKED);
    // The marker outlives the call because the station is now open to the operator and the wait is
    // still to come. The lock file covers the call itself and must be gone, or the wait could not
    // start.
    EXPECT_TRUE(Exists(rm_IE_MARKER));
    EXPECT_FALSE(Exists(rm_LOCK_L30));
    EXPECT_TRUE(
        Has("IE drawer unlocked. Please close it after adding media. Slots Available: 1\n"));
    // The station as it was just before the unlock. The wait compares its own reads with this
    // snapshot to see what the operator changed, so OLD001 must be in it or it would pass for a
    // new cartridge.
    const tlx::i_UpdateList_t snap = m_rm->GetIOElems();
    ASSERT_EQ(snap.length(), 2u);
    EXPECT_STREQ(snap[1].barcode.in(), "OLD001");
    EXPECT_TRUE(m_rm->IsIEStationLocked()); // the ZOV-E30 path leaves the flag alone
}

TEST_F(ExchangeTest, L30AddUnlockFailureAndASecondHolder)
{
    Host(rm_L30_PRODUCT);
    Slot("3001", 0);
    m_la->SetStation(Station({{"401", "A1"}}));
    m_laScript.Throw("LockUnlockIEStation", zyn_Error(ie_SCSI_HWERR, "robot"));
    std::string text;
    EXPECT_EQ(ErrOf([&] { m_rm->AddCartridgesL30(); }, &text), ie_IMPOSSIBLE);
    EXPECT_EQ(text, "Failed to Unlock IE station.\n");
    EXPECT_EQ(m_alerts.Count(), 0u);
    EXPECT_FALSE(Exists(rm_IE_MARKER));
    EXPECT_EQ(m_rm->GetIOElems().length(), 1u); // read just before the unlock

    // A lock file that is held already refuses the operation and stays.
    {
        // The lock is held until the end of this block. The script is cleared first so that the
        // count of zero calls covers the refused attempts alone. Adding and waiting take the same
        // lock file, so each refuses while the other runs.
        lock_File held(g_cmn.dirs.lock + rm_LOCK_L30);
        m_laScript.Clear();
        EXPECT_EQ(ErrOf([&] { m_rm->AddCartridgesL30(); }, &text), ie_IMPOSSIBLE);
        EXPECT_EQ(text, rm_EXCH_BUSY);
        EXPECT_EQ(ErrOf([&] { m_rm->waitForExchangeL30(); }), ie_IMPOSSIBLE);
        EXPECT_EQ(m_laScript.Calls().size(), 0u);
        EXPECT_TRUE(Exists(rm_LOCK_L30));
    }
}

TEST_F(ExchangeTest, L30RemoveByPolicyMovesIntoFreeElementsInStationOrder)
{
    Host(rm_L30_PRODUCT);
    Other();
    // A taken slot in the other library, for a medium that meets the policy but must stay where it
    // is.
    Slot("9", 1, st_REPOSITORY, "Other");
    for (const char* s : {"3001", "3002", "3003"})
    {
        Slot(s, 1);
    }
    Slot("1001", 1, st_DRIVE);
    tlx::i_Drive_t d = cat_Drive("drv1", "Host", "1001");
    m_rm->AddDrive(d);
    // Closed media (0x10) requested offline (0x4000): the pool's offline candidates.
    Medium("M1", "3001", 0x4010, "drv1");
    Medium("M2", "3002", 0x4010);
    Medium("M3", "3003", 0x4010);
    Medium("X1", "9", 0x4010, "", "Other"); // not in "Host": never moved
    // Element 401 is full, which leaves two elements for three candidates. M1 goes to 402, M2 to
    // 403, and M3 stays in its slot without an error.
    m_la->SetStation(Station({{"401", "FULL01"}, {"402", ""}, {"403", ""}}));
    EXPECT_EQ(m_rm->RemoveCartridgesL30("arch", "pool1"), 0);
    ASSERT_EQ(m_laScript.Count("moveMedium"), 2u);
    // M1 is in a drive, so it is fetched from the drive address 1001 with type 4 and not from its
    // home slot 3001. M2 comes from storage with type 2. The target type is 3, a station element,
    // in both moves.
    EXPECT_EQ(Args(m_laScript, "moveMedium", 0),
              (std::vector<std::string>{"1001", "4", "402", "3", "M1"}));
    EXPECT_EQ(Args(m_laScript, "moveMedium", 1),
              (std::vector<std::string>{"3002", "2", "403", "3", "M2"}));
    // The station is unlocked after the moves, once the cartridges are there for the operator to
    // take.
    EXPECT_FALSE(m_la->StationLocked());
    EXPECT_EQ(m_alerts.Count(), 1u);
    EXPECT_TRUE(Exists(rm_IE_MARKER));
    EXPECT_FALSE(Exists(rm_LOCK_L30));
}

TEST_F(ExchangeTest, L30RemoveRefusalsAndAFailedMove)
{
    // Three refusals and one broken move on the same data. The media status is changed between the
    // steps, so their order matters.
    Host(rm_L30_PRODUCT);
    Slot("3001", 1);
    Slot("3002", 1);
    Medium("M1", "3001", 0);
    m_la->SetStation(Station({{"401", ""}, {"402", ""}}));
    std::string text;
    // Nothing requested to go offline (an empty partition name is no policy).
    EXPECT_EQ(ErrOf([&] { m_rm->RemoveCartridgesL30("", "pool1"); }, &text), ie_IMPOSSIBLE);
    EXPECT_EQ(text, "Failed to remove Cartridges.No media selected for offline. \n");
    // A pool without candidates.
    EXPECT_EQ(ErrOf([&] { m_rm->RemoveCartridgesL30("arch", "pool1"); }, &text), ie_IMPOSSIBLE);
    EXPECT_EQ(text,
              "Failed to remove Cartridges.No media can be marked offline for this pool as per "
              "policy.\n");
    // Both refusals come before any cartridge is moved.
    EXPECT_EQ(m_laScript.Count("moveMedium"), 0u);
    // The second move fails: the first cartridge stays in the station, the station stays locked.
    Medium("M2", "3002", 0x4000);
    // M1 is now requested offline as well, so there are two cartridges to move into two empty
    // elements.
    life_SetMediumStatus(m_rm->DB(), "M1", 0x4000);
    // Reactions are used up in order: the first move succeeds, the second fails.
    m_laScript.Next("moveMedium", [] {});
    m_laScript.Throw("moveMedium", zyn_Error(ie_SCSI_HWERR, "robot"));
    // Null names choose the media already requested offline instead of a policy on a pool.
    EXPECT_EQ(ErrOf([&] { m_rm->RemoveCartridgesL30(nullptr, nullptr); }, &text), ie_IMPOSSIBLE);
    EXPECT_EQ(text, "Failed to move Cartridges to I/E station.\n");
    EXPECT_EQ(m_laScript.Count("LockUnlockIEStation"), 0u);
    EXPECT_FALSE(Exists(rm_IE_MARKER));
    // Without the daemon of "Host" registered the removal does not start.
    m_registry.Unbind(ipc_Corba::PathLIF(g_cmn.si.hostName, "Host"));
    Drop(m_lif);
    m_lif = nullptr;
    m_laScript.Clear();
    // The failed look-up of the daemon keeps its own code and is not turned into ie_IMPOSSIBLE as
    // the other failures above are.
    EXPECT_EQ(ErrOf([&] { m_rm->RemoveCartridgesL30(nullptr, nullptr); }), ie_IPC_RESOLVE);
    EXPECT_EQ(m_laScript.Calls().size(), 0u);
}

// ---- ZOV-E30 wait ----

TEST_F(ExchangeTest, L30WaitWithoutOperatorGivesUpAfter61Cycles)
{
    Host(rm_L30_PRODUCT);
    // Station and snapshot are equal, so no cycle sees a change and the wait can end by time
    // alone.
    m_la->SetStation(Station({{"401", ""}}));
    m_rm->SetIOElems(Station({{"401", ""}}));
    rm_CreateIEMarker();
    // An open report before the first good read does not count.
    ScriptReads({Open()});
    m_rm->waitForExchangeL30();
    const auto waiting = Events(evt_WARNING);
    // The time count starts at 0 and grows by 10 for each cycle: 0, 10, and so on to 600 makes 61
    // warnings, with one pause each.
    ASSERT_EQ(waiting.size(), 61u);
    EXPECT_EQ(waiting.front(), "Waiting for IE station Access. Time count = 0");
    EXPECT_EQ(waiting.back(), "Waiting for IE station Access. Time count = 600");
    EXPECT_EQ(m_sleeps.size(), 61u);
    EXPECT_TRUE(Has("IE drawer not opened. Locking the IE station."));
    // Giving up still closes the operation in order: the station is locked, then marker and lock
    // file are gone. Nothing was changed, so there is no load and no inventory.
    EXPECT_TRUE(m_la->StationLocked());
    EXPECT_FALSE(Exists(rm_IE_MARKER));
    EXPECT_FALSE(Exists(rm_LOCK_L30));
    EXPECT_EQ(m_laScript.Count("LoadSlot"), 0u);
    EXPECT_FALSE(Has("Media Added/Removed. Triggering inventory."));
}

TEST_F(ExchangeTest, L30WaitImportLoadsIntoTheFirstFreeSlotAndReports)
{
    Host(rm_L30_PRODUCT);
    Slot("3001", 1);
    Slot("3002", 0);
    Slot("3003", 0);
    m_rm->SetIOElems(Station({{"401", ""}, {"402", ""}}));
    m_la->SetStation(Station({{"401", ""}, {"402", ""}}));
    // Cycle 1 unchanged, cycle 2 a cartridge in element 402, cycle 3 read again: closed.
    m_onSleep = [this](size_t a_n)
    {
        // After the first pause the cartridge appears, so the second read differs from the
        // snapshot and the third equals the second, which the wait takes as closed.
        if (a_n == 1)
        {
            m_la->SetStation(Station({{"401", ""}, {"402", "NEW001"}}));
        }
    };
    m_rm->waitForExchangeL30();
    // The third cycle ends the wait without a pause.
    EXPECT_EQ(m_sleeps.size(), 2u);
    EXPECT_TRUE(m_la->StationLocked());
    // 3001 is taken, so the first free slot is 3002. The station is locked before the robot
    // fetches the cartridge from it.
    EXPECT_EQ(Args(m_laScript, "LoadSlot"), (std::vector<std::string>{"402", "3002", "NEW001"}));
    ASSERT_EQ(m_mifScript.Count("MarkMediumEntered"), 1u);
    // The new medium is reported with the slot it was loaded into, not with the station element.
    EXPECT_EQ(Args(m_mifScript, "MarkMediumEntered"),
              (std::vector<std::string>{"NEW001", "", "3002", "0"}));
    EXPECT_TRUE(Has("IE station is opened and then Closed. Loading media."));
    EXPECT_TRUE(Has("Media Added/Removed. Triggering inventory."));
    EXPECT_FALSE(Exists(rm_LOCK_L30));
}

TEST_F(ExchangeTest, L30WaitLoadsWhatTheSlotsTakeAndSkipsFailedLoads)
{
    // A station content and the free slots, with the load calls expected from them as element,
    // slot and barcode. unlockedAgain is set where cartridges are left over.
    struct Case
    {
        std::vector<Elem> station;
        std::vector<std::string> freeSlots;
        std::vector<std::vector<std::string>> loads;
        bool unlockedAgain;
    };
    const std::vector<Case> cases = {
        // Elements 2 and 4 full, slots A and B.
        {{{"401", ""}, {"402", "B2"}, {"403", ""}, {"404", "B4"}},
         {"3005", "3006"},
         {{"402", "3005", "B2"}, {"404", "3006", "B4"}},
         false},
        // Three full elements, two free slots: unlocked again, two loads.
        {{{"401", "C1"}, {"402", "C2"}, {"403", "C3"}},
         {"3005", "3006"},
         {{"401", "3005", "C1"}, {"402", "3006", "C2"}},
         true},
    };
    Host(rm_L30_PRODUCT);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.loads.size());
        // The sequence is a result of its own, so slots can be removed while walking through it.
        // Without this the slots of the case before would count as well.
        tlx::i_SlotSeq_t_var old = m_rm->SelectAllSlots();
        for (CORBA::ULong i = 0; i < old->length(); ++i)
        {
            m_rm->RemoveSlot(old[i].slotAddr, old[i].libraryName, old[i].slotType);
        }
        for (const auto& s : c.freeSlots)
        {
            Slot(s, 0);
        }
        m_laScript.Clear();
        m_mifScript.Clear();
        m_events.Clear();
        m_sleeps.clear();
        // The snapshot holds the station empty: the first read is the operator's change.
        m_rm->SetIOElems(Emptied(c.station));
        // The station is full from the first read on, which differs from the emptied snapshot. No
        // callback is needed to play the operator here.
        m_la->SetStation(Station(c.station));
        m_rm->waitForExchangeL30();
        ASSERT_EQ(m_laScript.Count("LoadSlot"), c.loads.size());
        for (size_t i = 0; i < c.loads.size(); ++i)
        {
            EXPECT_EQ(Args(m_laScript, "LoadSlot", i), c.loads[i]);
        }
        // With three cartridges for two slots, C3 cannot be loaded. The station is opened again so
        // that the operator can take it out, and the marker is there again for that open station.
        EXPECT_EQ(!m_la->StationLocked(), c.unlockedAgain);
        EXPECT_EQ(Exists(rm_IE_MARKER), c.unlockedAgain);
        EXPECT_EQ(Has("Insufficient free slots for Media Import.Please insert less number of "
                      "media.\n"),
                  c.unlockedAgain);
    }
    // A load failing with 1000 is silent, another code gives an event; each keeps its slot.
    m_laScript.Clear();
    m_mifScript.Clear();
    m_events.Clear();
    m_rm->SetIOElems(Emptied({{"401", "D1"}, {"402", "D2"}, {"403", "D3"}}));
    // The slots are replaced once more, giving one for each of D1, D2 and D3.
    tlx::i_SlotSeq_t_var old = m_rm->SelectAllSlots();
    for (CORBA::ULong i = 0; i < old->length(); ++i)
    {
        m_rm->RemoveSlot(old[i].slotAddr, old[i].libraryName, old[i].slotType);
    }
    for (const char* s : {"3001", "3002", "3003"})
    {
        Slot(s, 0);
    }
    m_la->SetStation(Station({{"401", "D1"}, {"402", "D2"}, {"403", "D3"}}));
    // The first two loads fail in turn and the third goes through. D3 is still sent to 3003 and
    // not to 3001, because a failed load uses up the slot it was meant for. That avoids sending a
    // cartridge to a slot whose real state is unknown.
    m_laScript.Throw("LoadSlot", zyn_Error(ie_RMDB_ERROR, "db"));
    m_laScript.Throw("LoadSlot", zyn_Error(ie_SCSI_HWERR, "robot arm"));
    m_rm->waitForExchangeL30();
    ASSERT_EQ(m_laScript.Count("LoadSlot"), 3u);
    EXPECT_EQ(Args(m_laScript, "LoadSlot", 2), (std::vector<std::string>{"403", "3003", "D3"}));
    size_t failed = 0;
    for (const auto& t : Events(evt_ERROR))
    {
        // rfind with position 0 can match at the start alone, so this tests for a prefix.
        failed += t.rfind(" FAILED (", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(failed, 1u);
    // D3 is the one cartridge that arrived, so it is the one reported as entered.
    EXPECT_EQ(m_mifScript.Count("MarkMediumEntered"), 1u);
}

TEST_F(ExchangeTest, L30WaitGivesUpOnAStationLeftOpenAndOnAFailedLock)
{
    Host(rm_L30_PRODUCT);
    i_ResourceManager_i::ExchangeSettings s;
    // A low limit keeps the open station case short. The default limits are left for everything
    // else.
    s.openLimit = 100;
    m_rm->SetExchangeSettings(s);
    m_rm->SetIOElems(Station({{"401", ""}}));
    m_la->SetStation(Station({{"401", ""}}));
    rm_CreateIEMarker();
    // One good read, then open for ever.
    m_laScript.Next("IOElementStatus", [] {});
    m_laScript.Always("IOElementStatus", Open());
    std::string text;
    EXPECT_EQ(ErrOf([&] { m_rm->waitForExchangeL30(); }, &text), ie_IMPOSSIBLE);
    EXPECT_EQ(text, "IE station is in opened State. Not able to proceed furthur.");
    // One pause follows the good read and eleven follow open reads. At ten seconds each that is
    // 110, past the limit of 100.
    EXPECT_EQ(m_sleeps.size(), 12u);
    // No lock is tried on a station that still reports open.
    EXPECT_EQ(m_laScript.Count("LockUnlockIEStation"), 0u);
    EXPECT_FALSE(Exists(rm_LOCK_L30));
    // Takes the lasting reaction back, so the second part reads the station normally again.
    m_laScript.Always("IOElementStatus", nullptr);

    // No agent at the end: the lock is tried anew each time without a call, then 9.
    m_events.Clear();
    m_laScript.Clear();
    // The agent is released at each pause, so by the time the wait wants to lock the station there
    // is none to ask. The low giveUp brings that moment after a few cycles.
    m_onSleep = [this](size_t) { m_rm->Queue().m_SysState.ReleaseLA("Host"); };
    s.openLimit = 3600;
    s.giveUp = 20;
    m_rm->SetExchangeSettings(s);
    EXPECT_EQ(ErrOf([&] { m_rm->waitForExchangeL30(); }, &text), ie_IMPOSSIBLE);
    EXPECT_EQ(text, "Failed to lock IE station.");
    // Each failed try leaves its own event, and the last failure is also raised to the caller.
    EXPECT_EQ(CountOf("Failed to lock IE station."), 3u);
    EXPECT_EQ(m_laScript.Count("LockUnlockIEStation"), 0u);
    // The station could not be locked, so the marker stays as the sign that it may still be open.
    EXPECT_TRUE(Exists(rm_IE_MARKER));
}

// ---- RUZ-U10 request ----

TEST_F(ExchangeTest, L10RequestLampsJobsAndHandOver)
{
    // A removal request while jobs are running. The media cover each way a slot address can or
    // cannot lead to a lamp.
    Host("RUZ-U10");
    // The catalogue counts the slots from "1": storage slot n is lamp 3000 + n, station slot n
    // lamp 400 + n.
    Slot("1", 1);
    Slot("4", 1);
    Slot("10", 1);
    Slot("3", 1, st_IMPEXP);
    Slot("77", 1);
    Slot("3004", 1);
    Medium("R1", "4", 0x4000);
    Medium("R2", "77", 0x4000);   // no bin lamp: skipped with a warning
    Medium("R5", "3004", 0x4000); // an element address is no catalogue slot number
    Medium("R3", "1", 0);
    Medium("R4", "10", 0x4000);
    // Medium() sets no slot type, so the medium in station slot 3 is built here. The type matters:
    // the same "3" in storage would be lamp 3003, in the station it is 403.
    tlx::i_Medium_t station = life_Medium("R6", m_poolUUID, "Host", "SNR6", "", 0x4000);
    station.slotAddr = "3";
    station.slotType = st_IMPEXP;
    m_rm->AddMedium(station);
    // Jobs are still running, so the request cannot unload the drives. It reports ie_JOBS_RUNNING
    // after the lamps are set and new jobs are stopped. The code tells the operator to expect a
    // notice; the work done so far stays.
    m_mifScript.Answer("GetAllJobsCount", tlx::i_Count_t(2));
    std::string text;
    EXPECT_EQ(ErrOf([&] { m_rm->ExchangeCartridges(false, nullptr, nullptr); }, &text),
              ie_JOBS_RUNNING);
    EXPECT_EQ(text, "There are currently running jobs. We will notify over mail once jobs are "
                    "completed.\n");
    // R1 in slot 4 gives 3004, R4 in slot 10 gives 3010, and R6 in station slot 3 gives 403. R5
    // has the text "3004" as its slot number and must not light anything by itself; R3 is not
    // requested offline.
    EXPECT_EQ(m_lif->Lamps(), (std::map<unsigned short, int>{{403, 2}, {3004, 2}, {3010, 2}}));
    EXPECT_TRUE(Has("Media selected for offline."));
    EXPECT_EQ(m_mifScript.Count("AbortAllPendingJobs"), 1u);
    EXPECT_EQ(Args(m_mifScript, "DisableJobs"), (std::vector<std::string>{ipc_nilStr, "3"}));
    EXPECT_EQ(m_mifScript.Count("EnableJobs"), 0u); // handed over, still disabled
    // The lock file is released although the operation goes on, because WaitForJobsToComplete
    // takes the same lock.
    EXPECT_FALSE(Exists(rm_LOCK_L10));
    EXPECT_EQ(m_sleeps, (std::vector<uint32_t>{1, 2}));

    // The hand-over: the jobs end, the drives are unloaded, the wait runs.
    m_mifScript.Clear();
    // One job is reported at the first question, so the count is asked a second time before the
    // drives are unloaded.
    m_mifScript.Answer("GetAllJobsCount", tlx::i_Count_t(1));
    // The daemon's words as the wait reads them: 0 closed and ready, 1 open, 0 closed again. This
    // is the shortest complete visit of an operator.
    m_lif->SetStatusWords({0, 1, 0});
    m_rm->WaitForJobsToComplete();
    EXPECT_EQ(m_mifScript.Count("GetAllJobsCount"), 2u);
    // The jobs disabled by the request are enabled here, at the end of the wait, which makes the
    // pair complete across two calls.
    EXPECT_EQ(m_mifScript.Count("EnableJobs"), 1u);
    EXPECT_TRUE(m_lif->StationLocked());
    EXPECT_TRUE(m_rm->IsIEStationLocked());
    EXPECT_FALSE(Exists(rm_LOCK_L10));
    EXPECT_FALSE(Exists(rm_IE_MARKER));
}

// Offline media whose slots name no bin: the daemon gets the empty list, and no event claims a
// selection.
TEST_F(ExchangeTest, L10RequestWithoutLampSelectsNothing)
{
    // Slot 10 has a lamp in the test above; 11 lies beyond the last bin and 77 far beyond it.
    Host("RUZ-U10");
    Slot("77", 1);
    Slot("11", 1);
    Medium("R2", "77", 0x4000);
    Medium("R3", "11", 0x4000);
    m_mifScript.Answer("GetAllJobsCount", tlx::i_Count_t(2));
    EXPECT_EQ(ErrOf([&] { m_rm->ExchangeCartridges(false, nullptr, nullptr); }), ie_JOBS_RUNNING);
    EXPECT_EQ(m_lif->Calls(), (std::vector<std::string>{"SetSlotStatus_ODA"}));
    EXPECT_TRUE(m_lif->Lamps().empty());
    EXPECT_FALSE(Has("Media selected for offline."));
}

TEST_F(ExchangeTest, L10RequestRefusals)
{
    // The one slot is taken and the one medium is not requested offline, so neither direction has
    // anything to do. In ExchangeCartridges true asks for an import and false for a removal.
    Host("RUZ-U10");
    Slot("3001", 1);
    Medium("R1", "3001", 0);
    std::string text;
    EXPECT_EQ(ErrOf([&] { m_rm->ExchangeCartridges(true, nullptr, nullptr); }, &text),
              ie_IMPOSSIBLE);
    EXPECT_EQ(text, "Failed to add Cartridges.No Empty slot available for adding media. Please "
                    "remove media first.\n");
    EXPECT_EQ(ErrOf([&] { m_rm->ExchangeCartridges(false, nullptr, nullptr); }, &text),
              ie_IMPOSSIBLE);
    EXPECT_EQ(text, "Failed to remove MediaNo media selected as offline. \n");
    // Both refusals come before the daemon is called and before jobs are disabled, so there is
    // nothing to undo.
    EXPECT_TRUE(m_lif->Calls().empty());
    EXPECT_EQ(m_mifScript.Count("DisableJobs"), 0u);
    {
        // Request, job wait and station wait all take this one lock file and are refused while it
        // is held.
        lock_File held(g_cmn.dirs.lock + rm_LOCK_L10);
        EXPECT_EQ(ErrOf([&] { m_rm->ExchangeCartridges(false, nullptr, nullptr); }, &text),
                  ie_IMPOSSIBLE);
        EXPECT_EQ(text, rm_EXCH_BUSY);
        EXPECT_TRUE(Has(rm_EXCH_BUSY));
        EXPECT_EQ(ErrOf([&] { m_rm->WaitForJobsToComplete(); }), ie_IMPOSSIBLE);
        EXPECT_EQ(ErrOf([&] { m_rm->waitForExchangeL10(); }), ie_IMPOSSIBLE);
    }
    EXPECT_FALSE(Exists(rm_LOCK_L10));
    // A failure after the jobs were disabled gives them back.
    Slot("3002", 0);
    // The free slot 3002 lets the import start. R2 sits in a drive with home slot 3003, so it has
    // to be unloaded, and that unload fails.
    Slot("3003", 1);
    m_laScript.Throw("Unload", zyn_Error(ie_SCSI_HWERR, "robot"));
    tlx::i_Drive_t d = cat_Drive("drv1", "Host", "1001");
    m_rm->AddDrive(d);
    Medium("R2", "3003", 0, "drv1");
    EXPECT_EQ(ErrOf([&] { m_rm->ExchangeCartridges(true, nullptr, nullptr); }, &text),
              ie_IMPOSSIBLE);
    EXPECT_EQ(text, "Failed to unload media from Drives. Aborting.");
    // Disabled once and enabled once: when the request fails there is no later wait that would
    // enable the jobs.
    EXPECT_EQ(m_mifScript.Count("DisableJobs"), 1u);
    EXPECT_EQ(m_mifScript.Count("EnableJobs"), 1u);
    EXPECT_FALSE(Exists(rm_LOCK_L10));
}

// Any free slot lets an import go on (here a station slot of "Host", every storage slot full),
// and a medium requested offline lets a removal go on also when it is in no library: it gets no
// lamp, the daemon gets the empty list, and no event says media were selected.
TEST_F(ExchangeTest, L10RequestCountsEveryFreeSlotAndEveryOfflineMedium)
{
    Host("RUZ-U10");
    Slot("3001", 1);
    Slot("401", 0, st_IMPEXP);
    Medium("R1", "3001", 0);
    // -1 means the request went through. With no job running it ends normally and leaves the jobs
    // disabled for the wait.
    EXPECT_EQ(ErrOf([&] { m_rm->ExchangeCartridges(true, nullptr, nullptr); }), -1);
    EXPECT_EQ(m_mifScript.Count("DisableJobs"), 1u);
    EXPECT_EQ(m_lif->Calls(), (std::vector<std::string>{"SetSlotStatus_ODA"}));

    m_mifScript.Clear();
    Medium("R2", "", 0x4000, "", "");
    EXPECT_EQ(ErrOf([&] { m_rm->ExchangeCartridges(false, nullptr, nullptr); }), -1);
    EXPECT_EQ(m_lif->Calls(), (std::vector<std::string>{"SetSlotStatus_ODA", "SetSlotStatus_ODA"}));
    EXPECT_TRUE(m_lif->Lamps().empty());
    EXPECT_FALSE(Has("Media selected for offline."));
    EXPECT_EQ(m_mifScript.Count("DisableJobs"), 1u);
    EXPECT_FALSE(Exists(rm_LOCK_L10));
}

// A medium of "Host" without a slot address (in transit, or never placed) has no bin: the request
// and the unloading of the drives pass it by; one in a drive has nowhere to go and fails the
// unloading.
TEST_F(ExchangeTest, L10RequestPassesByAHostMediumWithoutASlot)
{
    Host("RUZ-U10");
    Slot("4", 1);
    Slot("5", 0);
    // R1 is requested and has a bin, R7 is requested without one, and R8 is neither requested nor
    // placed. A single lamp, 3004, is the result.
    Medium("R1", "4", 0x4000);
    Medium("R7", "", 0x4000);
    Medium("R8", "", 0);
    EXPECT_EQ(ErrOf([&] { m_rm->ExchangeCartridges(false, nullptr, nullptr); }), -1);
    EXPECT_EQ(m_lif->Lamps(), (std::map<unsigned short, int>{{3004, 2}}));
    EXPECT_EQ(ErrOf([&] { m_rm->ExchangeCartridges(true, nullptr, nullptr); }), -1);
    // Both requests succeeded, so the jobs stay disabled until a wait enables them.
    EXPECT_EQ(m_mifScript.Count("EnableJobs"), 0u);

    tlx::i_Drive_t d = cat_Drive("drv1", "Host", "1001");
    m_rm->AddDrive(d);
    // R9 is in a drive and has no home slot. The request fails before the agent is asked to
    // unload, since there is no target to name.
    Medium("R9", "", 0, "drv1");
    std::string text;
    EXPECT_EQ(ErrOf([&] { m_rm->ExchangeCartridges(true, nullptr, nullptr); }, &text),
              ie_IMPOSSIBLE);
    EXPECT_EQ(text, "Failed to unload media from Drives. Aborting.");
    EXPECT_EQ(m_laScript.Count("Unload"), 0u);
}

// ---- RUZ-U10 wait ----

// A marker an earlier process left behind goes at the end of the wait, as one this wait made.
TEST_F(ExchangeTest, L10WaitRemovesAStaleMarker)
{
    Host("RUZ-U10");
    rm_CreateIEMarker();
    // A normal visit, so the wait ends by success and the cleaning up of the marker is the one
    // thing in question.
    m_lif->SetStatusWords({0, 1, 0});
    m_rm->waitForExchangeL10();
    EXPECT_TRUE(m_rm->IsIEStationLocked());
    EXPECT_FALSE(Exists(rm_IE_MARKER));
}

TEST_F(ExchangeTest, L10WaitCompletesAndGivesUp)
{
    Host("RUZ-U10");
    m_lif->SetStatusWords({0, 1, 0});
    m_rm->waitForExchangeL10();
    // Ready, then open, each followed by a pause; the third read finds the station closed and the
    // wait leaves without another pause.
    EXPECT_EQ(m_sleeps.size(), 2u); // left in the cycle of the second ready word
    EXPECT_TRUE(Has("IE station opened. Close after performing operations."));
    EXPECT_TRUE(Has("IE station Closed."));
    EXPECT_TRUE(Has("IE station is opened and then Closed. Updating media."));
    EXPECT_EQ(m_mifScript.Count("EnableJobs"), 1u);
    EXPECT_TRUE(m_lif->StationLocked());
    EXPECT_TRUE(m_rm->IsIEStationLocked());
    // The station's alert; the inventory after it may raise its own (library enabled).
    const auto alerts = m_alerts.Alerts();
    // Counts by alert type, because the total number of alerts depends on what the inventory
    // raises.
    EXPECT_EQ(std::count_if(alerts.begin(), alerts.end(),
                            [](const auto& a) { return a.type == tlx_Alert::IE_STATION_UNLOCKED; }),
              1);
    EXPECT_FALSE(Exists(rm_LOCK_L10));
    EXPECT_FALSE(Exists(rm_IE_MARKER));

    // A conflict word throughout: given up at 600 s, locked, jobs enabled, no inventory.
    m_events.Clear();
    m_sleeps.clear();
    m_mifScript.Clear();
    // The last word repeats once the list is used up, so this one word answers all reads. A
    // conflict is neither open nor closed, and the wait must not take it for a visit.
    m_lif->SetStatusWords({2});
    m_rm->waitForExchangeL10();
    const auto waiting = Events(evt_WARNING);
    // The time count here starts at 10, not at 0 as in the ZOV-E30 wait, so reaching 600 takes 60
    // warnings instead of 61.
    ASSERT_EQ(waiting.size(), 60u);
    EXPECT_EQ(waiting.front(), "Waiting for IE station Access. Time count =10");
    EXPECT_EQ(waiting.back(), "Waiting for IE station Access. Time count =600");
    EXPECT_TRUE(Has("I/E drawer not opened. Locking the IE station."));
    EXPECT_FALSE(Has("IE station is opened and then Closed. Updating media."));
    EXPECT_EQ(m_mifScript.Count("EnableJobs"), 1u);
    EXPECT_TRUE(m_rm->IsIEStationLocked());
}

TEST_F(ExchangeTest, L10WaitEveryExitGivesTheJobsBack)
{
    // Jobs arrive at this wait disabled, so an exit that forgot to enable them would stop all
    // further work. Each case leaves the wait by another way and must show one EnableJobs call and
    // no lock file or marker.
    Host("RUZ-U10");
    i_ResourceManager_i::ExchangeSettings s;
    // Keeps the case with the station left open to a few cycles.
    s.openLimit = 50;
    m_rm->SetExchangeSettings(s);
    struct Case
    {
        const char* name;
        std::function<void()> prepare;
        int code;
        bool lockedAfter; // m_IELocked after the exit
    };
    const std::vector<Case> cases = {
        {"unlock refused", [this] { m_lif->PushUnlockResult(5); }, ie_IMPOSSIBLE, true},
        {"left open",
         [this] {
             m_lif->SetStatusWords({0, 1});
         },
         ie_IMPOSSIBLE, true},
        {"daemon fails", [this] { m_lif->StatusWordFails(true); }, ie_IPC_ORB_EXCEPTION, true},
        {"no agent", [this] { m_rm->Queue().m_SysState.ReleaseLA("Host"); }, ie_LA_OPERATION, true},
        {"lock refused",
         [this]
         {
             m_lif->SetStatusWords({0, 1, 0});
             // The lock is refused three times in a row, which uses up the tries. This is the one
             // case in which the station really stays unlocked, so the flag must say so.
             for (int i = 0; i < 3; ++i)
             {
                 m_lif->PushLockResult(7);
             }
         },
         ie_IMPOSSIBLE, false},
        {"shutdown",
         [this]
         {
             // The station stays ready and the stop arrives during the first pause. This case has
             // to be last: nothing in the loop takes back StopExchanges or the callback.
             m_lif->SetStatusWords({0});
             m_onSleep = [this](size_t) { m_rm->StopExchanges(); };
         },
         ie_NOT_RUNNING, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        m_mifScript.Clear();
        c.prepare();
        EXPECT_EQ(ErrOf([&] { m_rm->waitForExchangeL10(); }), c.code);
        EXPECT_EQ(m_mifScript.Count("EnableJobs"), 1u);
        EXPECT_FALSE(Exists(rm_LOCK_L10));
        EXPECT_FALSE(Exists(rm_IE_MARKER));
        // The manager's flag and the daemon's real state must agree after each exit. If the flag
        // said locked for an open station, later operations would rely on it.
        EXPECT_EQ(m_rm->IsIEStationLocked(), c.lockedAfter);
        EXPECT_EQ(m_lif->StationLocked(), c.lockedAfter);
        // Takes back the failing daemon and the released agent, so the next case starts with both
        // working.
        m_lif->StatusWordFails(false);
        cat_RegisterLib(*m_rm, m_hostKey, "Host", 2, m_laRef.in());
    }
}

TEST_F(ExchangeTest, L10WaitWithoutLibraryEnablesJobsAndKeepsTheStationLocked)
{
    // Host() is not called, so the wait has no station to work on. It still enables the jobs,
    // since they may have been disabled before, and does not call the daemon.
    std::string text;
    EXPECT_EQ(ErrOf([&] { m_rm->waitForExchangeL10(); }, &text), ie_IMPOSSIBLE);
    EXPECT_EQ(text, "No Library configured or Library interface started. Exiting");
    EXPECT_TRUE(m_lif->Calls().empty());
    EXPECT_EQ(m_mifScript.Count("EnableJobs"), 1u);
    EXPECT_TRUE(m_rm->IsIEStationLocked());
}

// ---- stand-alone ODA drives ----

TEST_F(ExchangeTest, KVLRemovalStopsAtAMediumInUse)
{
    // The removal from stand-alone drives reaches its daemon under this name and not under "Host".
    BindLIF("Korvoline");
    Host("ODA");
    // Four loaded drives with the same cartridge ID. They differ in what the catalogue knows about
    // them, and that decides what happens to each.
    for (const char* n : {"oda1", "oda2", "oda3", "oda4"})
    {
        tlx::i_Drive_t d = cat_Drive(n, "Host", n);
        d.drivePath = (std::string("/dev/") + n).c_str();
        m_rm->AddDrive(d);
        m_lif->SetDrive(d.drivePath.in(), peer_LIF_i::DriveState{true, true, "SNK1", false});
    }
    Slot("1", 1);
    Slot("4", 1);
    // K1 is known and idle. It is unmounted by its cartridge ID before the eject.
    Medium("K1", "1", 0, "oda1");
    Medium("K2", "", 0, "oda2", ""); // offline: skipped
    // oda3: nothing recorded; oda4: in use
    Medium("K4", "4", 1, "oda4");
    std::string text;
    EXPECT_EQ(ErrOf([&] { m_rm->RemoveCartridgeKVL(); }, &text), ie_IMPOSSIBLE);
    EXPECT_EQ(text, "Cannot remove medium (Barcode:K4 ) . It is in Use.");
    // The drives are taken in order. oda2 gets no call, as its medium belongs to no library. oda3
    // has no medium on record and is unmounted by device path instead. At oda4 the removal stops
    // before the first call, and what was ejected earlier stays ejected.
    EXPECT_EQ(m_lif->Calls(),
              (std::vector<std::string>{
                  "IsCartridgeMounted_ODA /dev/oda1", "UnmountCartridgeByID_ODA SNK1",
                  "EjectCartridge_ODA /dev/oda1", "IsCartridgeMounted_ODA /dev/oda3",
                  "UnmountCartridge_ODA /dev/oda3", "EjectCartridge_ODA /dev/oda3"}));
    EXPECT_TRUE(Has("Medium (Barcode:K1) ejected from drive"));
    EXPECT_TRUE(Has("No medium loaded in drive (oda3) as per RMDB. Will continue ejecting."));
    EXPECT_TRUE(m_lif->GetDrive("/dev/oda4").present);
}

// A catalogue whose medium look-up fails with something other than "not found".
class exch_FailingRM : public agent_RM
{
public:
    // Replaces the one look-up that the drive removal uses to find the medium in a drive.
    tlx::i_Medium_t* SelectMediumByDrive(const char*) override
    {
        throw tlx::i_ZynException(tlx::et_ZYN_ERROR, ie_RMDB_ERROR, "database busy", "", 0);
    }
};

TEST_F(ExchangeTest, KVLRemovalEjectFailureAndADatabaseError)
{
    BindLIF("Korvoline");
    Host("ODA");
    tlx::i_Drive_t d = cat_Drive("oda1", "Host", "1");
    d.drivePath = "/dev/oda1";
    m_rm->AddDrive(d);
    // The last value makes the eject fail; the second SetDrive below differs in that value alone.
    m_lif->SetDrive("/dev/oda1", peer_LIF_i::DriveState{true, false, "", true});
    std::string text;
    EXPECT_EQ(ErrOf([&] { m_rm->RemoveCartridgeKVL(); }, &text), ie_IMPOSSIBLE);
    EXPECT_EQ(text, "Failed to Eject drive. Not able to unmount/eject medium present in it.");
    m_lif->SetDrive("/dev/oda1", peer_LIF_i::DriveState{true, false, "", false});
    // The calls of the first part stay in the list, so the second part is measured against this
    // number.
    const size_t before = m_lif->Calls().size();
    // The running manager is shut down in full before another takes its place: detached, threads
    // stopped, reference given up, then the connection and registry set up anew. The replacement
    // goes into m_rm, so the fixture cleans it up like the first one. It finds drive oda1 through
    // the same catalogue.
    ipc_Corba::Detach();
    m_rm->StopThreads();
    m_rm->_remove_ref();
    ipc_Corba::Init(false, false, 0, nullptr);
    ipc_Corba::SetRegistry(&m_registry);
    m_rm = new exch_FailingRM();
    EXPECT_EQ(ErrOf([&] { m_rm->RemoveCartridgeKVL(); }, &text), ie_IMPOSSIBLE);
    EXPECT_EQ(text, "Failed to get information from RMDB.");
    // "Not found" lets the eject continue, as for oda3 above, but another database error must stop
    // it: the medium could be in use without the manager knowing.
    EXPECT_EQ(m_lif->Calls().size(), before);
    EXPECT_TRUE(m_lif->GetDrive("/dev/oda1").present);
}

// ---- front ----

TEST_F(ExchangeTest, FrontPicksThePathByExactProductID)
{
    // The calls go through the CORBA reference, as a client makes them. Errors then arrive as
    // i_ZynException and their text ends in " | ".
    tlx::i_ResourceManager_var ref = m_rm->_this();
    // No library "Host": every path but the ODA removal fails with "not found".
    std::string text;
    EXPECT_EQ(cat_CodeOf([&] { ref->AddCartridges(); }, &text), rmdb_NOT_FOUND);
    EXPECT_EQ(text, "Library 'Host' not found | ");
    EXPECT_EQ(cat_CodeOf([&] { ref->waitForExchange(); }, &text), rmdb_NOT_FOUND);
    EXPECT_EQ(text, "Library 'Host' not found | ");
    // With isKVL on, the removal goes to the stand-alone drives without looking for "Host". No
    // drive is recorded, so it ends without an error.
    g_cmn.envVar.isKVL = true;
    BindLIF("Korvoline");
    EXPECT_EQ(cat_CodeOf([&] { ref->RemoveCartridges(); }), -1);
    g_cmn.envVar.isKVL = false;
    // The names are checked before the library is looked up: "Host" is still missing here, yet the
    // answer is ie_IMPOSSIBLE and not rmdb_NOT_FOUND. One of the two names alone is not enough,
    // whichever is missing.
    EXPECT_EQ(cat_CodeOf([&] { ref->RemoveCartridgesByPolicy("arch", ""); }, &text), ie_IMPOSSIBLE);
    EXPECT_EQ(text, "Failed to Remove Cartridges:  Invalid archive and pool names. | ");
    EXPECT_EQ(cat_CodeOf([&] { ref->RemoveCartridgesByPolicy("", "pool1"); }), ie_IMPOSSIBLE);

    Host("zov-e30m"); // not the exact ID: the RUZ-U10 path
    Slot("3001", 1);
    EXPECT_EQ(cat_CodeOf([&] { ref->RemoveCartridges(); }, &text), ie_IMPOSSIBLE);
    // The two paths word this refusal differently. "remove MediaNo media" comes from the RUZ-U10
    // path and "remove Cartridges.No media" from the ZOV-E30 path, so the text proves which one
    // ran.
    EXPECT_EQ(text, "Failed to remove MediaNo media selected as offline. \n | ");
    // The product ID is changed in the catalogue of the running manager. The next call must
    // already take the other path, so the ID is read for each call and not kept from the start.
    tlx::i_Library_t_var lib = m_rm->SelectLibrary("Host");
    lib->productID = rm_L30_PRODUCT;
    m_rm->UpdateLibrary(lib.in());
    m_la->SetStation(Station({{"401", ""}}));
    EXPECT_EQ(cat_CodeOf([&] { ref->RemoveCartridges(); }, &text), ie_IMPOSSIBLE);
    EXPECT_EQ(text, "Failed to remove Cartridges.No media selected for offline. \n | ");
}

} // namespace
