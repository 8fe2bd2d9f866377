// Hardware configuration on the servant over a fresh catalogue and the real repository: library
// and drive verification, addition and removal, and the disabling of a failed library.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "hwcfg_test_util.h"
#include "life_test_util.h"
#include "peer_la.h"
#include "peer_script.h"
#include "rm_cfgrev.h"
#include "tlx_alert.h"
#include "tlx_naming_fixture.h"
#include "zyn_rmcodes.h"

namespace
{

using S = std::string;
using V = std::vector<std::string>;

// Gives a test an hw_RM servant over its own catalogue and repository and puts the process-wide
// settings in g_cmn back afterwards. Tests seed records through the Add helpers, call the Cfg
// methods on m_rm directly and then read the outcome from the database, the repository and the
// captured events, not from the servant's answers alone. Table tests call Fresh for each case, so
// names, keys and revision numbers of one case cannot reach the next.
class HwLibTest : public tlx_NamingFixture
{
public:
    void SetUp() override
    {
        tlx_NamingFixture::SetUp();
        ipc_Corba::Init(false, true, 0, nullptr);
        // Saved before anything below changes them, because g_cmn is shared by the whole process.
        // Fresh also starts from this copy, so the mode flags of one case do not leak into
        // another.
        m_savedEnv = g_cmn.envVar;
        m_savedHost = g_cmn.si.hostName;
        // A fixed name, set before the servant starts, so that expected texts such as
        // "tlx-rm@rmhost" match on any machine.
        g_cmn.si.hostName = "rmhost";
        StartServant();
    }
    void TearDown() override
    {
        // Must come before the broker is detached: StopServant still needs the root POA to
        // deactivate the agent.
        StopServant();
        ipc_Corba::Detach();
        g_cmn.envVar = m_savedEnv;
        g_cmn.si.hostName = m_savedHost;
    }
    // A servant over a fresh root (catalogue, repository, no "library.cfg").
    void StartServant()
    {
        // The root has to exist before the next two lines, which write into it and open it.
        m_root = std::make_unique<rm_TestRoot>();
        life_WriteLatest(0);
        m_rm = new hw_RM();
        ASSERT_TRUE(m_rm->IsStarted());
        // Active in the POA, so releasing it never runs the destructor, which ends the broker.
        tlx::i_ResourceManager_var ref = m_rm->_this();
        // As during the verification run: drive changes leave counts and cache alone.
        m_verification.emplace(*m_rm, i_ResourceManager_i::Run_e::VERIFICATION);
    }
    // Undoes StartServant and StartAgent in order of dependence: run mark, agent, servant, root.
    // The null checks and the clearing of the pointers let Fresh and, after it, TearDown both call
    // this without releasing anything twice.
    void StopServant()
    {
        // The mark was built on *m_rm, so it has to end while the servant is still there.
        m_verification.reset();
        m_laRef = tlx::i_LibraryAgent::_nil();
        if (m_la != nullptr)
        {
            // An active servant is also held by the POA. Deactivation gives up that reference, and
            // _remove_ref then gives up the one from new; with only one of the two the agent would
            // stay alive.
            Deactivate(m_la);
            m_la->_remove_ref();
            m_la = nullptr;
        }
        if (m_rm != nullptr)
        {
            // The servant stays active in the POA and so outlives the release below. Its threads
            // therefore have to be ended here, or they would go on working over a root that is
            // removed a few lines further down.
            m_rm->StopThreads();
            m_rm->_remove_ref();
            m_rm = nullptr;
        }
        // The UUID belongs to the catalogue that is going away. Left in place, it would make
        // AddMedium skip creating a pool in the next one and refer to a pool that does not exist
        // there.
        m_pool.clear();
        m_root.reset();
    }
    // A case of a table: a new servant and root, in the given mode.
    void Fresh(tlx_operation_mode_e a_mode, bool a_kvl)
    {
        // The old servant goes before the settings change, and the new one is built only after
        // they are complete, so neither sees a mixture. Restoring the saved copy first also drops
        // other settings an earlier step made.
        StopServant();
        g_cmn.envVar = m_savedEnv;
        g_cmn.envVar.operMode = a_mode;
        g_cmn.envVar.isKVL = a_kvl;
        StartServant();
    }
    static void Deactivate(PortableServer::ServantBase* a_servant)
    {
        PortableServer::ObjectId_var id = RootPoa()->servant_to_id(a_servant);
        RootPoa()->deactivate_object(id.in());
    }
    rm_DBThread& DB() { return m_rm->DB(); }
    // Reads the stored record anew, so that a check sees what reached the database and not a copy
    // the servant changed in memory.
    tlx::i_Library_t Library(const S& a_name)
    {
        tlx::i_Library_t l;
        dbo_SelectLibrary(a_name, l, DB()).Execute();
        return l;
    }
    // Adds through the servant and returns the key found in the record after the call; StartAgent
    // needs it to register an agent for the library.
    int32_t AddLib(const S& a_name, uint32_t a_status = 0)
    {
        tlx::i_Library_t l = cat_Library(a_name);
        l.status = a_status;
        m_rm->AddLibrary(l);
        return static_cast<int32_t>(l.libraryKey);
    }
    // Writes by statement, past the servant and its counters. Type 2 is a storage slot and type 3
    // an I/E slot, and the two are numbered separately: "Host:1:2" and "Host:1:3" are different
    // slots with the same address.
    void AddSlot(const S& a_lib, const S& a_addr, int32_t a_type)
    {
        tlx::i_Slot_t s = life_Slot(a_lib, a_addr);
        s.slotType = a_type;
        dbo_AddSlot(s, DB()).Execute();
    }
    // A medium of a pool without partition, in the storage slot a_slot of a_lib.
    void AddMedium(const S& a_barcode, const S& a_lib, const S& a_slot, const S& a_drive = "")
    {
        // The first medium creates the pool and later ones reuse its UUID, so a test that needs no
        // media has no pool in its catalogue.
        if (m_pool.empty())
        {
            tlx::i_MediaPool_t p = life_Pool("Pool", 1, "", "");
            m_rm->AddMediaPool(p);
            m_pool = p.poolUUIDString.in();
        }
        // The serial number is derived from the barcode to keep it distinct per medium: "M1" gets
        // "SN-M1".
        tlx::i_Medium_t m = life_Medium(a_barcode, m_pool, a_lib, "SN-" + a_barcode, a_drive);
        m.slotAddr = a_slot.c_str();
        dbo_AddMedium(m, DB()).Execute();
    }
    tlx::i_Medium_t Medium(const S& a_barcode)
    {
        tlx::i_Medium_t m;
        dbo_SelectMedium(a_barcode, m, DB()).Execute();
        return m;
    }
    // Verifies the libraries in catalogue order against their devices, as one run does.
    void VerifyAll(const std::vector<tlx::i_Device_t>& a_devices)
    {
        tlx::i_LibrarySeq_t libs;
        dbo_SelectAllLibraries(libs, DB()).Execute();
        // Records and devices are paired by position, so a case has to list its libraries in
        // catalogue order, and a length mismatch would pair the wrong ones or read past the end.
        ASSERT_EQ(libs.length(), a_devices.size());
        // One slot collection and one hostFound serve the whole loop, as CfgVerifyLibrary takes
        // both by reference. That is how a library verified early can decide the role of a later
        // one; creating them inside the loop would verify each library as if it were alone.
        rm_SlotCollection_t slots = hw_SlotCollection(DB());
        bool hostFound = false;
        for (CORBA::ULong i = 0; i < libs.length(); ++i)
        {
            m_rm->CfgVerifyLibrary(a_devices[i], hostFound, libs[i], slots);
        }
    }
    void StartAgent(int32_t a_key, const S& a_lib)
    {
        // One agent servant is enough for a test. Further calls only register it again, which
        // RemovalWaitsForAnAgentThatStaysListed relies on when it adds the same library name
        // several times.
        if (m_la == nullptr)
        {
            m_la = new peer_LA_i(m_script);
            m_laRef = m_la->_this();
        }
        cat_RegisterLib(*m_rm, a_key, a_lib, 1, m_laRef.in());
    }

    // Reference-counted, so it is released with _remove_ref in StopServant and must not be
    // deleted.
    hw_RM* m_rm = nullptr;
    // Optional so that it can be ended and set again independently of the fixture's own lifetime.
    std::optional<i_ResourceManager_i::RunMark> m_verification;
    peer_Script m_script;
    peer_LA_i* m_la = nullptr;
    tlx::i_LibraryAgent_var m_laRef;
    S m_pool;
    tlx_EnvVarCommon m_savedEnv;
    S m_savedHost;
    std::unique_ptr<rm_TestRoot> m_root;
};

// Built-in role lists: Pont-Ostra may be the master, Halvik-Pont is a slave, ACME is neither.
tlx::i_Device_t Master(uint32_t a_slots = 3, uint32_t a_mail = 1)
{
    // With the defaults the library has storage slots 1 to 3 and I/E slot 1, that is "Host:1:2",
    // "Host:2:2", "Host:3:2" and "Host:1:3" once it is verified as the master.
    return hw_LibDevice("Quenlar", "Pont-Ostra", "SN-M", "id-M", a_slots, a_mail);
}
tlx::i_Device_t Slave(uint32_t a_slots = 2, uint32_t a_mail = 1)
{
    return hw_LibDevice("Quenlar", "Halvik-Pont", "SN-S", "id-S", a_slots, a_mail);
}
tlx::i_Device_t Unknown()
{
    // Ends up like a slave when verified: in the table below Lib2 with this device becomes
    // "Attached2".
    return hw_LibDevice("ACME", "Box", "SN-U", "id-U", 2, 0);
}
tlx::i_Device_t Synthetic()
{
    // Carries no identification and no slots, so the library's name can come only from the mode:
    // "Tovak_Line" without library agents, "Korvoline" when isKVL is set as well.
    tlx::i_Device_t d = hw_LibDevice("", "", "", "", 0, 0);
    d.deviceName = "";
    d.deviceType = 127;
    d.mediaFamily = 6;
    return d;
}
tlx::i_Device_t Ruz()
{
    // Four storage and two I/E slots, reached by address instead of a device name. The address is
    // expected both in the library record and in the configuration.
    tlx::i_Device_t d = hw_LibDevice("SONY", "RUZ-U10", "", "", 4, 2);
    d.deviceName = "";
    d.mediaFamily = 9;
    d.IPAddress = "10.1.2.3";
    return d;
}

const S c_updated = "Library record in RMDB updated.";
// Revision 1 means that the name had no configuration before. A renamed library starts at 1 again
// under its new name, whatever number the old name had reached.
const S c_added1 = "Library configuration added (rev. 1).";
const S c_deleted = "Library configuration deleted.";

// Builds an expected event in the form hw_Events yields, severity, category, object and text
// joined by bars: I("Host", "x") gives "I|INVENTORY|Host|x".
S I(const S& a_obj, const S& a_text)
{
    return "I|INVENTORY|" + a_obj + "|" + a_text;
}

// Each case seeds a catalogue, optionally runs one pass to bring it in line, changes something,
// and then measures a single pass. Events, record writes, libraries, slots and revisions are all
// compared, so a pass that reaches the right state with superfluous writes or messages fails too.
TEST_F(HwLibTest, VerificationBringsRecordSlotsAndConfigurationInLine)
{
    struct Case
    {
        const char* name;
        tlx_operation_mode_e mode;
        bool kvl;
        std::vector<std::pair<S, tlx::i_Device_t>> libs; // catalogue order
        std::function<void(HwLibTest&)> before;          // more catalogue or repository
        bool prime;                                      // one pass before the one measured
        std::function<void(HwLibTest&)> mutate;          // after priming
        // State expected after the measured pass. Slots read library:address:type and revisions
        // name=latest number; events are in the order they were written, which fixes the order of
        // the steps within a pass.
        V libsOut, slotsOut, revsOut, events;
        // Library record writes in the measured pass. A record already in line must cost none, and
        // several corrections to one record count as one write.
        int updates;
    };
    // A callable that does nothing rather than an empty std::function, because the loop calls both
    // hooks without a check and an empty one would throw.
    auto none = [](HwLibTest&) {};
    const V hostSlots = {"Host:1:2", "Host:1:3", "Host:2:2", "Host:3:2"};
    const Case cases[] = {
        {"error and disabled cleared",
         TLX_NORMAL_MODE,
         false,
         {{"Host", Master()}},
         none,
         true,
         [](HwLibTest& t)
         {
             // Sets the error bit 0x2 and the disabled bit 0x4 together, by statement. The
             // measured pass has to clear both with one record write.
             tlx::i_Library_t l = t.Library("Host");
             l.status |= 0x6;
             dbo_UpdateLibrary(l, t.DB()).Execute();
         },
         {"Host 0 1 1 "},
         hostSlots,
         {"Host=1"},
         {I("Host", "Trying to clear error state."), I("Host", c_updated)},
         1},
        {"unchanged library",
         TLX_NORMAL_MODE,
         false,
         {{"Host", Master()}},
         none,
         true,
         none,
         {"Host 0 1 1 "},
         hostSlots,
         {"Host=1"},
         {},
         0},
        {"master and slaves in one run",
         TLX_NORMAL_MODE,
         false,
         {{"Host", Slave()}, {"Lib1", Master()}, {"Lib2", Unknown()}, {"Box12a", Slave()}},
         [](HwLibTest&)
         {
             // Gives Lib2 a revision under its old name, which must be gone once the library is
             // renamed. The new slave names keep the old name from its first digit on: Lib2
             // becomes Attached2, Box12a becomes Attached12a, and Host, having no digit, becomes
             // plain Attached. The slave called Host comes first in the catalogue, so that name is
             // free by the time Lib1 takes it as the master.
             cfg_RMLibrary old;
             old.name = "Lib2";
             hw_UploadCfg(cft_LIBRARY, "Lib2", old);
         },
         false,
         none,
         {"Attached 0 0 1 ", "Host 0 1 1 ", "Attached2 0 0 1 ", "Attached12a 0 0 1 "},
         {"Attached12a:1:2", "Attached12a:1:3", "Attached12a:2:2", "Attached2:1:2", "Attached2:2:2",
          "Attached:1:2", "Attached:1:3", "Attached:2:2", "Host:1:2", "Host:1:3", "Host:2:2",
          "Host:3:2"},
         {"Attached12a=1", "Attached2=1", "Attached=1", "Host=1"},
         {I("Host", c_deleted), I("Attached", c_updated), I("Attached", c_added1),
          I("Host", c_updated), I("Host", c_added1), I("Lib2", c_deleted),
          I("Attached2", c_updated), I("Attached2", c_added1), I("Box12a", c_deleted),
          I("Attached12a", c_updated), I("Attached12a", c_added1)},
         4},
        {"without library agents",
         TLX_NO_LA_MODE,
         false,
         {{"Host", Synthetic()}},
         none,
         false,
         none,
         {"Tovak_Line 0 1 3 "},
         {},
         {},
         {I("Tovak_Line", c_updated)},
         1},
        {"stand-alone ODA drives",
         TLX_NO_LA_MODE,
         true,
         {{"Tovak_Line", Synthetic()}},
         none,
         false,
         none,
         {"Korvoline 0 1 3 "},
         {},
         {},
         {I("Korvoline", c_updated)},
         1},
        {"RUZ-U10",
         TLX_NORMAL_MODE,
         false,
         {{"L10", Ruz()}},
         none,
         false,
         none,
         {"Host 0 1 4 10.1.2.3"},
         {"Host:1:2", "Host:1:3", "Host:2:2", "Host:2:3", "Host:3:2", "Host:4:2"},
         {"Host=1"},
         {I("Host", c_updated), I("Host", c_added1)},
         1},
        {"slots by type",
         TLX_NORMAL_MODE,
         false,
         {{"Host", Master(2, 2)}},
         [](HwLibTest& t)
         {
             // The device has two slots of either type. Storage slot 3 and I/E slot 5 are
             // therefore surplus and must go, while 1 and 2 stay under both types. Comparing by
             // address alone would mix up the two slots numbered 1.
             for (const auto& s : std::vector<std::pair<S, int32_t>>{
                      {"1", 3}, {"1", 2}, {"2", 2}, {"3", 2}, {"2", 3}, {"5", 3}})
             {
                 t.AddSlot("Host", s.first, s.second);
             }
             // Sits in a slot that is kept, to show that clearing away the surplus slots leaves
             // the medium's place untouched.
             t.AddMedium("M1", "Host", "1");
         },
         false,
         none,
         {"Host 0 1 1 "},
         {"Host:1:2", "Host:1:3", "Host:2:2", "Host:2:3"},
         {"Host=1"},
         {I("Host", c_updated), I("Host", c_added1)},
         1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Fresh(c.mode, c.kvl);
        std::vector<tlx::i_Device_t> devices;
        for (const auto& l : c.libs)
        {
            // Records and devices are collected in the same order, which is what VerifyAll's
            // pairing by position needs.
            AddLib(l.first);
            devices.push_back(l.second);
        }
        c.before(*this);
        if (c.prime)
        {
            // Brings the new catalogue in line first, so that the measured pass shows only the
            // effect of the change made after it.
            VerifyAll(devices);
            c.mutate(*this);
        }
        // Capture and counters begin here, after the seeding and priming; started earlier they
        // would include the writes and messages of the preparation.
        log_EventCapture events;
        m_rm->ResetCounts();
        VerifyAll(devices);
        EXPECT_EQ(hw_Join(c.events), hw_Join(hw_Events(events)));
        EXPECT_EQ(c.updates, m_rm->m_libUpdates.load());
        EXPECT_EQ(hw_Join(c.libsOut), hw_Join(hw_Libraries(DB())));
        EXPECT_EQ(hw_Join(c.slotsOut), hw_Join(hw_Slots(DB())));
        EXPECT_EQ(hw_Join(c.revsOut), hw_Join(hw_Revisions(cft_LIBRARY)));
        if (S(c.name) == "slots by type")
        {
            // The medium must still name its library and the storage slot, type 2, although an I/E
            // slot with the same address exists.
            const tlx::i_Medium_t m = Medium("M1");
            EXPECT_STREQ("Host", m.libraryName.in());
            EXPECT_STREQ("1", m.slotAddr.in());
            EXPECT_EQ(2, m.slotType);
        }
        if (S(c.name) == "RUZ-U10")
        {
            EXPECT_EQ("10.1.2.3", hw_LatestCfg<cfg_RMLibrary>(cft_LIBRARY, "Host").IPAddress);
        }
        if (S(c.name) == "unchanged library")
        {
            // Slots are counted apart from library records: without this check, slots added again
            // on every pass could go unnoticed behind an update count of 0.
            EXPECT_EQ(0, m_rm->m_slotAdds.load());
            const cfg_RMLibrary cfg = hw_LatestCfg<cfg_RMLibrary>(cft_LIBRARY, "Host");
            // Takes the part behind the '@', so "tlx-rm@rmhost" gives "rmhost", the host name set
            // in SetUp.
            EXPECT_EQ("rmhost", cfg.m_fileUser.substr(cfg.m_fileUser.find('@') + 1));
            EXPECT_EQ("tlx-rm@rmhost", cfg.m_fileUser);
            ASSERT_EQ(1u, cfg.options.size());
            EXPECT_EQ(lopt_PRIMARY, cfg.options[0].Val());
            ASSERT_EQ(3u, cfg.slots.size());
        }
    }
}

// Follows one library through four revisions: the first upload is 1, its correction 2, the second
// upload 3 and its correction 4. It then turns the library into a slave, which starts a new count
// under another name.
TEST_F(HwLibTest, ConfigurationRules)
{
    // A master whose options hold only lopt_UNKNOWN and a slot list in another order; then the
    // same library as a slave with a slot list that misses an address.
    AddLib("Host");
    bool hostFound = false;
    tlx::i_Library_t lib = Library("Host");
    rm_SlotCollection_t slots = hw_SlotCollection(DB());
    cfg_RMLibrary cfg;
    cfg.name = "Host";
    // A list holding nothing but lopt_UNKNOWN counts as unset for a master and is replaced by
    // lopt_PRIMARY.
    cfg.options = {val_Element<int32_t>(lopt_UNKNOWN)};
    cfg.slots = {val_Element<S>("3"), val_Element<S>("1"), val_Element<S>("2")};
    hw_UploadCfg(cft_LIBRARY, "Host", cfg);
    log_EventCapture events;
    m_rm->CfgVerifyLibrary(Master(3, 0), hostFound, lib, slots);
    cfg = hw_LatestCfg<cfg_RMLibrary>(cft_LIBRARY, "Host");
    ASSERT_EQ(1u, cfg.options.size());
    EXPECT_EQ(lopt_PRIMARY, cfg.options[0].Val());
    ASSERT_EQ(3u, cfg.slots.size());
    EXPECT_EQ("3", cfg.slots[0].Val()); // kept as it was: the addresses are all there
    EXPECT_EQ(I("Host", "Library configuration updated (rev. 2)."), hw_Events(events).back());

    // A list of n elements that misses an address is rebuilt in ascending order.
    cfg.slots = {val_Element<S>("1"), val_Element<S>("1"), val_Element<S>("3")};
    // The list 1, 1, 3 has the right length for three slots but lacks address 2. A check of the
    // length alone would accept it, so this upload proves that the addresses themselves are
    // compared.
    hw_UploadCfg(cft_LIBRARY, "Host", cfg);
    // The flag, the record and the slot collection were all passed by reference to the
    // verification above. They are set up again here so that this pass starts like a new run; with
    // hostFound still true the library would be made a slave.
    hostFound = false;
    lib = Library("Host");
    slots = hw_SlotCollection(DB());
    m_rm->CfgVerifyLibrary(Master(3, 0), hostFound, lib, slots);
    cfg = hw_LatestCfg<cfg_RMLibrary>(cft_LIBRARY, "Host");
    ASSERT_EQ(3u, cfg.slots.size());
    EXPECT_EQ("1", cfg.slots[0].Val());
    EXPECT_EQ("2", cfg.slots[1].Val());
    EXPECT_EQ("3", cfg.slots[2].Val());
    // Two uploads and two corrections make four; a correction adds a revision and does not
    // overwrite the uploaded one.
    EXPECT_EQ(V{"Host=4"}, hw_Revisions(cft_LIBRARY));

    // Once a host is found the library becomes a slave: the old configuration goes, the new one
    // has no options.
    hostFound = true;
    lib = Library("Host");
    slots = hw_SlotCollection(DB());
    m_rm->CfgVerifyLibrary(Master(3, 0), hostFound, lib, slots);
    // The record is passed by reference, so the caller's copy carries the new name as well and can
    // be used after the call without reading it again.
    EXPECT_EQ("Attached", S(lib.libraryName.in()));
    EXPECT_EQ(0u, lib.options);
    EXPECT_TRUE(hw_LatestCfg<cfg_RMLibrary>(cft_LIBRARY, "Attached").options.empty());
    // None of Host's four revisions is left, and the new name begins at 1.
    EXPECT_EQ(V{"Attached=1"}, hw_Revisions(cft_LIBRARY));
}

// A name the repository will not take surfaces as a zyn_Error from CfgVerifyLibrary, whereas
// rm_CfgPass::Delete turns the same kind of refusal into a warning event and returns. Callers of
// the first have to catch; callers of the second learn of it only from the log.
TEST_F(HwLibTest, ANameTheRepositoryRefusesIsAReadingFailure)
{
    const int32_t key = AddLib("Attached/../../../etc");
    (void)key;
    tlx::i_Library_t lib = Library("Attached/../../../etc");
    rm_SlotCollection_t slots = hw_SlotCollection(DB());
    bool hostFound = true;
    try
    {
        m_rm->CfgVerifyLibrary(Slave(1, 0), hostFound, lib, slots);
        // Without this line the test would pass if no exception came at all.
        ADD_FAILURE() << "verified";
    }
    catch (const zyn_Error& e)
    {
        EXPECT_EQ(3000, static_cast<int>(e.GetError()));
    }
    // The record and its slots were written before; nothing beside the repository.
    EXPECT_EQ(V{"Attached/../../../etc:1:2"}, hw_Slots(DB()));
    EXPECT_EQ(V{}, hw_Revisions(cft_LIBRARY));
    // A nonzero result means that access failed, so no revision file was created in an "etc"
    // directory under the root.
    EXPECT_NE(0, ::access((m_root->Dir() + "/etc/tlx-rm@rmhost").c_str(), F_OK));
    log_EventCapture events;
    // Only the beginning of the event is compared below, as the text after the colon is the reason
    // given by the repository.
    rm_CfgPass::Delete(cft_LIBRARY, "../drive");
    ASSERT_EQ(1u, hw_Events(events).size());
    EXPECT_EQ(0u, hw_Events(events)[0].find(
                      "W|INVENTORY|../drive|Failed to delete library configuration: "));
}

// Covers how a new library gets its name. A master takes "Host" while no host is known; slaves,
// and a master that comes after the host, take the first free "Attached" name. With isKVL or
// without library agents the name is fixed, and neither slots nor a configuration are created,
// even though the Korvoline case's device has four storage slots.
TEST_F(HwLibTest, AdditionNamesTheLibraryAndCreatesSlotsAndConfiguration)
{
    struct Case
    {
        const char* name;
        tlx_operation_mode_e mode;
        bool kvl;
        tlx::i_Device_t device;
        bool hostFound;
        // Slave names in use, one bit for each: bit 0 is "Attached" and bit n is "Attached"
        // followed by n. The lowest clear bit is taken and set. With 0x5, bits 0 and 2 are taken,
        // so bit 1 gives "Attached1" and the mask becomes 0x7. With all 32 bits set the name is
        // "Attached32" and the mask stays as it is.
        uint32_t mask;
        // Makes AddLibrary throw. The call must then return false with mask and hostFound as they
        // were, so the name and the master role remain available for another library.
        bool failAdd;
        bool result;
        uint32_t maskOut;
        bool hostOut;
        V libsOut, slotsOut, revsOut, events;
    };
    const S slaveSlots3 = "Attached:1:2";
    const Case cases[] = {
        {"first slave",
         TLX_NORMAL_MODE,
         false,
         Slave(2, 1),
         false,
         0,
         false,
         true,
         0x1,
         false,
         {"Attached 0 0 1 "},
         {"Attached:1:2", "Attached:1:3", "Attached:2:2"},
         {"Attached=1"},
         {I("Attached", "Library added to RMDB."),
          I("Attached", "2 repository slots added to RMDB."),
          I("Attached", "1 I/E slots added to RMDB."), I("Attached", c_added1)}},
        {"bits 0 and 2 taken",
         TLX_NORMAL_MODE,
         false,
         Slave(1, 0),
         false,
         0x5,
         false,
         true,
         0x7,
         false,
         {"Attached1 0 0 1 "},
         {"Attached1:1:2"},
         {"Attached1=1"},
         {I("Attached1", "Library added to RMDB."),
          I("Attached1", "1 repository slots added to RMDB."),
          I("Attached1", "0 I/E slots added to RMDB."), I("Attached1", c_added1)}},
        {"all names taken",
         TLX_NORMAL_MODE,
         false,
         Slave(0, 0),
         false,
         0xffffffffu,
         false,
         true,
         0xffffffffu,
         false,
         {"Attached32 0 0 1 "},
         {},
         {"Attached32=1"},
         {I("Attached32", "Library added to RMDB."),
          I("Attached32", "0 repository slots added to RMDB."),
          I("Attached32", "0 I/E slots added to RMDB."), I("Attached32", c_added1)}},
        {"master",
         TLX_NORMAL_MODE,
         false,
         Master(1, 0),
         false,
         0,
         false,
         true,
         0,
         true,
         {"Host 0 1 1 "},
         {"Host:1:2"},
         {"Host=1"},
         {I("Host", "Library added to RMDB."), I("Host", "1 repository slots added to RMDB."),
          I("Host", "0 I/E slots added to RMDB."), I("Host", c_added1)}},
        {"master after the host",
         TLX_NORMAL_MODE,
         false,
         Master(0, 0),
         true,
         0x2,
         false,
         true,
         0x3,
         true,
         {"Attached 0 0 1 "},
         {},
         {"Attached=1"},
         {I("Attached", "Library added to RMDB."),
          I("Attached", "0 repository slots added to RMDB."),
          I("Attached", "0 I/E slots added to RMDB."), I("Attached", c_added1)}},
        {"Korvoline with isKVL",
         TLX_NORMAL_MODE,
         true,
         Master(4, 1),
         false,
         0,
         false,
         true,
         0,
         false,
         {"Korvoline 0 1 3 "},
         {},
         {},
         {I("Korvoline", "Library added to RMDB.")}},
        {"without library agents",
         TLX_NO_LA_MODE,
         false,
         Synthetic(),
         false,
         0,
         false,
         true,
         0,
         false,
         {"Tovak_Line 0 1 3 "},
         {},
         {},
         {I("Tovak_Line", "Library added to RMDB.")}},
        {"RUZ-U10",
         TLX_NORMAL_MODE,
         false,
         Ruz(),
         false,
         0,
         false,
         true,
         0x1,
         false,
         {"Attached 0 0 4 10.1.2.3"},
         {"Attached:1:2", "Attached:1:3", "Attached:2:2", "Attached:2:3", "Attached:3:2",
          "Attached:4:2"},
         {"Attached=1"},
         {I("Attached", "Library added to RMDB."),
          I("Attached", "4 repository slots added to RMDB."),
          I("Attached", "2 I/E slots added to RMDB."), I("Attached", c_added1)}},
        {"AddLibrary fails",
         TLX_NORMAL_MODE,
         false,
         Master(1, 0),
         false,
         0x5,
         true,
         false,
         0x5,
         false,
         {},
         {},
         {},
         {"E|INVENTORY|Host|Failed to add library to RMDB: "}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Fresh(c.mode, c.kvl);
        // Has to follow Fresh, which replaces m_rm with a new servant; set before it, the flag
        // would be lost with the old one.
        m_rm->m_failAddLibrary = c.failAdd;
        log_EventCapture events;
        bool hostFound = c.hostFound;
        uint32_t mask = c.mask;
        tlx::i_Library_t lib;
        EXPECT_EQ(c.result, m_rm->CfgAddLibrary(c.device, hostFound, mask, lib));
        EXPECT_EQ(c.maskOut, mask);
        EXPECT_EQ(c.hostOut, hostFound);
        V got = hw_Events(events);
        // The error event ends in the exception's text, so it is checked by its beginning and by
        // the refusal message. If the number of events is wrong, the whole lists are compared
        // instead, which also avoids indexing an empty one.
        if (c.failAdd && got.size() == 1)
        {
            EXPECT_EQ(0u, got[0].find(c.events[0])) << got[0];
            EXPECT_NE(S::npos, got[0].find("refused by the test")) << got[0];
        }
        else
        {
            EXPECT_EQ(hw_Join(c.events), hw_Join(got));
        }
        EXPECT_EQ(hw_Join(c.libsOut), hw_Join(hw_Libraries(DB())));
        EXPECT_EQ(hw_Join(c.slotsOut), hw_Join(hw_Slots(DB())));
        EXPECT_EQ(hw_Join(c.revsOut), hw_Join(hw_Revisions(cft_LIBRARY)));
        if (c.result)
        {
            // The record handed back must carry a key, so that the caller can go on working with
            // the library at once.
            EXPECT_GT(lib.libraryKey, 0u);
        }
    }
}

// Addition and verification each work out what a library should look like. This test holds the two
// together: if they disagreed, every newly added library would be rewritten on the next pass.
TEST_F(HwLibTest, VerifyingALibraryJustAddedChangesNothing)
{
    bool hostFound = false;
    uint32_t mask = 0;
    tlx::i_Library_t lib;
    const tlx::i_Device_t dev = Slave(3, 2);
    ASSERT_TRUE(m_rm->CfgAddLibrary(dev, hostFound, mask, lib));
    const V slots = hw_Slots(DB());
    // Three storage and two I/E slots make five. Checked first, so that the later comparison with
    // this list cannot succeed on two empty ones.
    ASSERT_EQ(5u, slots.size());
    log_EventCapture events;
    m_rm->ResetCounts();
    // Read back from the catalogue, as a verification run would, in place of the record that
    // CfgAddLibrary filled.
    lib = Library("Attached");
    rm_SlotCollection_t coll = hw_SlotCollection(DB());
    m_rm->CfgVerifyLibrary(dev, hostFound, lib, coll);
    EXPECT_EQ(V{}, hw_Events(events));
    EXPECT_EQ(0, m_rm->m_libUpdates.load());
    EXPECT_EQ(slots, hw_Slots(DB()));
    EXPECT_EQ(V{"Attached=1"}, hw_Revisions(cft_LIBRARY));
    EXPECT_TRUE(coll[lib.libraryKey].empty()); // nothing removed
}

// Deleting a library reaches into its agent, drives, slots, media and both kinds of configuration.
// The drives go first, each with its configuration, and the library record follows, which the
// expected order of events pins down.
TEST_F(HwLibTest, RemovalStopsTheAgentAndDetachesEverything)
{
    const int32_t key = AddLib("Lib1");
    for (const char* d : {"D1", "D2"})
    {
        // d + 1 skips the letter, so "D1" gets index "1" and "D2" index "2".
        tlx::i_Drive_t drv = cat_Drive(d, "Lib1", d + 1);
        m_rm->AddDrive(drv);
        hw_UploadCfg(cft_DRIVE, d, cfg_RMDrive());
    }
    AddSlot("Lib1", "1", 2);
    AddSlot("Lib1", "2", 2);
    AddSlot("Lib1", "1", 3);
    AddMedium("M1", "Lib1", "1");
    // This medium has a slot and is also in a drive; removal has to clear both references along
    // with the library name.
    AddMedium("M2", "Lib1", "2", "D1");
    hw_UploadCfg(cft_LIBRARY, "Lib1", cfg_RMLibrary());
    StartAgent(key, "Lib1");
    int sleeps = 0;
    // Replaces the real pause with a counter. An agent that leaves the system state when told to
    // must cost no wait, hence the expected 0.
    m_rm->SetAgentPause([&](unsigned) { ++sleeps; });

    log_EventCapture events;
    tlx::i_Library_t lib = Library("Lib1");
    EXPECT_TRUE(m_rm->CfgDelLibrary(lib));

    EXPECT_EQ(1u, m_script.Count("Remove"));
    EXPECT_EQ(0, sleeps);
    for (const char* b : {"M1", "M2"})
    {
        const tlx::i_Medium_t m = Medium(b);
        EXPECT_STREQ("", m.libraryName.in()) << b;
        EXPECT_STREQ("", m.slotAddr.in()) << b;
        EXPECT_STREQ("", m.driveName.in()) << b;
    }
    tlx::i_DriveSeq_t drives;
    dbo_SelectAllDrives(drives, DB()).Execute();
    EXPECT_EQ(0u, drives.length());
    EXPECT_EQ(V{}, hw_Slots(DB()));
    EXPECT_EQ(V{}, hw_Libraries(DB()));
    EXPECT_EQ(V{}, hw_Revisions(cft_LIBRARY));
    EXPECT_EQ(V{}, hw_Revisions(cft_DRIVE));
    EXPECT_EQ(hw_Join({I("D1", "Drive removed from RMDB."), I("D1", "Drive configuration deleted."),
                       I("D2", "Drive removed from RMDB."), I("D2", "Drive configuration deleted."),
                       I("Lib1", "Library removed from RMDB."), I("Lib1", c_deleted)}),
              hw_Join(hw_Events(events)));
}

// Removal waits for the agent for a limited time and then deletes the library all the same,
// returning true. The loop depends on that: the next round adds "Lib1" again, which needs the old
// record gone.
TEST_F(HwLibTest, RemovalWaitsForAnAgentThatStaysListed)
{
    struct Case
    {
        // The count acts as the total number of seconds to wait and the pause as the length of one
        // sleep. 3 with pause 0 gives three sleeps of 1; 5 with pause 2 gives three sleeps of 2,
        // since two would cover only 4 seconds; 0 gives none.
        int32_t count, pause;
        size_t sleeps;
        unsigned each;
    };
    // A pause of 0 counts as one second, so the wait still ends.
    const Case cases[] = {{3, 0, 3, 1}, {5, 2, 3, 2}, {0, 1, 0, 0}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.count) + "/" + std::to_string(c.pause));
        g_cmn.envVar.laOpenRetryCount = c.count;
        g_cmn.envVar.laOpenRetrySleep = c.pause;
        const int32_t key = AddLib("Lib1");
        // Registers the agent under the key of this round's library. The servant object is created
        // in the first round and reused afterwards.
        StartAgent(key, "Lib1");
        // The agent is back in the system state as soon as it is stopped.
        m_la->SetOnRemove([this, key] { cat_RegisterLib(*m_rm, key, "Lib1", 1, m_laRef.in()); });
        std::vector<unsigned> sleeps;
        m_rm->SetAgentPause([&](unsigned a_s) { sleeps.push_back(a_s); });
        EXPECT_TRUE(m_rm->CfgDelLibrary(Library("Lib1")));
        EXPECT_EQ(c.sleeps, sleeps.size());
        for (unsigned s : sleeps)
        {
            EXPECT_EQ(c.each, s);
        }
        EXPECT_EQ(V{}, hw_Libraries(DB()));
    }
}

// Covers the full course of a disabling, including that a second report for the same library has
// no further effect: one alert, one event and one stop of the agent for two calls.
TEST_F(HwLibTest, DisablingAFailedLibrary)
{
    // An unusual value, so that the 7 in the event text can only come from this setting.
    g_cmn.envVar.maxLibOpErrCount = 7;
    const int32_t key = AddLib("Lib1");
    for (const char* d : {"D1", "D2"})
    {
        tlx::i_Drive_t drv = cat_Drive(d, "Lib1", d + 1);
        m_rm->AddDrive(drv);
    }
    AddSlot("Lib1", "1", 2);
    AddMedium("M1", "Lib1", "1", "D1");
    StartAgent(key, "Lib1");
    // Ends the fixture's verification mark. Under it drive changes leave the counts alone, and the
    // check below that no drive is available any more would look at an outdated number.
    m_verification.reset();

    tlx_Alert::AlertCapture alerts;
    log_EventCapture events;
    m_rm->ResetCounts();
    m_rm->DisableFailedLib("Lib1", true);
    m_rm->DisableFailedLib("Lib1", true);
    ASSERT_EQ(1u, alerts.Count());
    EXPECT_EQ(51, static_cast<int>(alerts.Alerts()[0].type));
    EXPECT_EQ("Lib1", alerts.Alerts()[0].Get("LIBRARY"));
    EXPECT_EQ(
        V{"W|||Failed operation threshold (7) reached. Library 'Lib1' disabled and LA stopped."},
        hw_Events(events));
    // Only the disabled bit is tested here, so other status bits do not matter.
    EXPECT_EQ(0x4u, Library("Lib1").status & 0x4);
    EXPECT_EQ(0x4u, life_DriveStatus(DB(), "D1"));
    EXPECT_EQ(0x4u, life_DriveStatus(DB(), "D2"));
    EXPECT_EQ(0, m_rm->m_driveUpdates.load()); // bits by statement, never a whole record
    EXPECT_EQ(1u, m_script.Count("Remove"));
    EXPECT_EQ(0u, m_script.Count("Enable")); // stopped without unloading
    EXPECT_EQ(0, cat_DrivesAvailable(*m_rm, key));
    const tlx::i_Medium_t m = Medium("M1");
    // The medium loses its library and slot but keeps its drive, unlike removal of the library,
    // which clears the drive name as well.
    EXPECT_STREQ("", m.libraryName.in());
    EXPECT_STREQ("", m.slotAddr.in());
    EXPECT_STREQ("D1", m.driveName.in());
}

// Eight reports disable one library at once (reports are not serialised): one of them stops the
// agent, alerts and writes the event; a drive bit set meanwhile survives.
TEST_F(HwLibTest, ConcurrentDisablingHappensOnce)
{
    g_cmn.envVar.maxLibOpErrCount = 3;
    const int32_t key = AddLib("Lib1");
    for (const char* d : {"D1", "D2"})
    {
        tlx::i_Drive_t drv = cat_Drive(d, "Lib1", d + 1);
        m_rm->AddDrive(drv);
    }
    AddSlot("Lib1", "1", 2);
    AddMedium("M1", "Lib1", "1", "D1");
    StartAgent(key, "Lib1");
    m_verification.reset();
    // The error bit is set by whichever comes first, the ninth thread or the hook that runs before
    // a drive record is written. The exchange lets just one of them through, so the bit is set
    // once and a later call cannot repair a lost one and hide the failure.
    std::atomic<bool> errorSet{false};
    const auto setError = [&]
    {
        if (!errorSet.exchange(true))
        {
            m_rm->DriveStatusSet("D2", dst_ERROR);
        }
    };
    // A drive record read before the error was set and written after it would drop it.
    m_rm->m_beforeDriveUpdate = [&](const tlx::i_Drive_t&) { setError(); };

    tlx_Alert::AlertCapture alerts;
    log_EventCapture events;
    std::mutex mx;
    std::condition_variable cv;
    bool go = false;
    std::vector<std::thread> threads;
    // Threads 0 to 7 report the failed library and thread 8 sets the drive error in the midst of
    // them.
    for (int i = 0; i < 9; ++i)
    {
        threads.emplace_back(
            [&, i]
            {
                {
                    // Holds every thread until the start signal, so that the calls overlap as far
                    // as possible. The predicate covers a thread that arrives after the signal,
                    // and the inner block releases the mutex before the work; holding it longer
                    // would run the reports one after another.
                    std::unique_lock<std::mutex> l(mx);
                    cv.wait(l, [&] { return go; });
                }
                if (i == 8)
                {
                    setError();
                    return;
                }
                m_rm->DisableFailedLib("Lib1", true);
            });
    }
    {
        // The flag is changed under the mutex the waiting threads use, so none can check it, miss
        // the change and then sleep through the notification.
        std::lock_guard<std::mutex> l(mx);
        go = true;
    }
    cv.notify_all();
    for (std::thread& t : threads)
    {
        t.join();
    }
    // The hook refers to local variables of this test, while the servant lives on until TearDown.
    // It is removed only after the joins, when no thread can be calling it.
    m_rm->m_beforeDriveUpdate = nullptr;
    std::vector<int> types;
    for (const auto& a : alerts.Alerts())
    {
        types.push_back(static_cast<int>(a.type));
    }
    // Counts only type 51, so alerts of another type do not disturb the result; the list is
    // printed if the count is wrong.
    EXPECT_EQ(std::count(types.begin(), types.end(), 51), 1) << ::testing::PrintToString(types);
    EXPECT_EQ(1u, m_script.Count("Remove"));
    const V texts = hw_Events(events);
    EXPECT_EQ(1, std::count(texts.begin(), texts.end(),
                            "W|||Failed operation threshold (3) reached. Library 'Lib1' disabled "
                            "and LA stopped."))
        << ::testing::PrintToString(texts);
    EXPECT_EQ(0x4u, Library("Lib1").status & 0x4);
    EXPECT_EQ(0x4u, life_DriveStatus(DB(), "D1"));
    // Both bits have to be there. Writing back a whole drive record read before the error was set
    // would leave just 0x4.
    EXPECT_EQ(0x4u | dst_ERROR, life_DriveStatus(DB(), "D2"));
    EXPECT_STREQ("", Medium("M1").libraryName.in());
    EXPECT_STREQ("D1", Medium("M1").driveName.in());
}

// DisableFailedLib does not let failures out to its caller: an unknown library and a throwing
// alert sink both end in the same warning. The second part shows that status, drives and media are
// dealt with even when the alert fails.
TEST_F(HwLibTest, DisablingReportsFailuresAndStillTakesTheLibraryOutOfService)
{
    AddLib("Lib1");
    AddLib("Lib2");
    for (const char* d : {"D1", "D2"})
    {
        // The digit in the name picks the library: D1 goes to Lib1 and D2 to Lib2, so disabling
        // one can be told apart from the other.
        tlx::i_Drive_t drv = cat_Drive(d, d[1] == '1' ? "Lib1" : "Lib2", "1");
        m_rm->AddDrive(drv);
    }
    AddSlot("Lib1", "1", 2);
    AddSlot("Lib2", "1", 2);
    AddMedium("M1", "Lib1", "1");
    AddMedium("M2", "Lib2", "1");

    log_EventCapture events;
    m_rm->DisableFailedLib("NoSuchLib", false);
    EXPECT_EQ(V{"W|||Failed to disable/stop failed library!"}, hw_Events(events));
    // The report about an unknown name must leave the existing libraries as they were.
    EXPECT_EQ(V({"Lib1 0 0 1 ", "Lib2 0 0 1 "}), hw_Libraries(DB()));

    // An alert sink that throws: the library is disabled all the same.
    struct Throwing : tlx_Alert::AlertSink
    {
        void Deliver(const tlx_Alert::AlertRecord&) override
        {
            throw std::runtime_error("alert sink down");
        }
    } sink;
    // The previous sink is kept and put back right after the call, because this one is a local
    // object and the capture further down needs a working sink.
    tlx_Alert::AlertSink* previous = tlx_Alert::SetSink(&sink);
    // Drops the warning of the first part; the same text is expected again and would otherwise
    // appear twice.
    events.Clear();
    m_rm->DisableFailedLib("Lib1", false);
    tlx_Alert::SetSink(previous);
    EXPECT_EQ(V{"W|||Failed to disable/stop failed library!"}, hw_Events(events));
    EXPECT_EQ(0x4u, Library("Lib1").status);
    EXPECT_EQ(0x4u, life_DriveStatus(DB(), "D1"));
    EXPECT_STREQ("", Medium("M1").libraryName.in());

    // During an inventory the media keep their library and slot.
    tlx_Alert::AlertCapture alerts;
    {
        // Opened on top of the fixture's verification mark and confined to this block, so it ends
        // before the results are checked. Only the inventory keeps media attached; under the
        // verification mark alone, M1 above lost its library.
        i_ResourceManager_i::RunMark inventory(*m_rm, i_ResourceManager_i::Run_e::INVENTORY);
        m_rm->DisableFailedLib("Lib2", false);
    }
    EXPECT_EQ(1u, alerts.Count());
    EXPECT_EQ(0x4u, life_DriveStatus(DB(), "D2"));
    EXPECT_STREQ("Lib2", Medium("M2").libraryName.in());
    EXPECT_STREQ("1", Medium("M2").slotAddr.in());
}

// ---- drives ----

const S c_drvUpdated = "Drive record in RMDB updated.";

// "name|library|family|index|capabilities|host/control device..." of the latest configuration.
S DriveCfg(const S& a_name)
{
    // Puts the latest configuration on one line for comparison. Two capabilities and one host give
    // "LTO1|Host|3|1|1,2|h1/0:0:2:0"; without capabilities the field stays empty and two bars
    // meet, as in "1||h1".
    const cfg_RMDrive c = hw_LatestCfg<cfg_RMDrive>(cft_DRIVE, a_name);
    S caps;
    for (const auto& e : c.capabilities)
    {
        caps += (caps.empty() ? "" : ",") + std::to_string(e.Val());
    }
    S out = c.name + "|" + c.library + "|" + std::to_string(c.mediaFamily) + "|" +
            std::to_string(c.driveIndex) + "|" + caps;
    for (const cfg_RMHost& h : c.hosts)
    {
        out += "|" + h.name + "/" + h.controlDevice;
    }
    return out;
}

S HostOf(rm_DBThread& a_db, const S& a_drive)
{
    // Reads the host records of all drives and keeps those of a_drive, separated by semicolons. A
    // drive without one gives an empty string, and a superfluous second record shows up as a
    // mismatch and is not overlooked.
    tlx::i_DriveHostSeq_t hosts;
    dbo_SelectAllDriveHosts(hosts, a_db).Execute();
    S out;
    for (CORBA::ULong i = 0; i < hosts.length(); ++i)
    {
        if (a_drive == hosts[i].driveName.in())
        {
            out += (out.empty() ? "" : ";") + S(hosts[i].host.in()) + " " +
                   hosts[i].controlDevice.in();
        }
    }
    return out;
}

// Works like the library table: seed, optional first pass, change, one measured pass. The record,
// the host record and the configuration are corrected independently, so a case can expect a new
// revision with no record write, or the reverse.
TEST_F(HwLibTest, DriveVerificationBringsRecordHostAndConfigurationInLine)
{
    struct Case
    {
        const char* name;
        // Capabilities of the drive as a bit mask, which the configuration holds as a list of
        // single values: 3 becomes "1,2", 1 becomes "1" and 0 an empty list.
        uint32_t caps;
        std::function<void(tlx::i_Drive_t&)> seed; // the record as stored
        bool prime;                                // one pass before the one measured
        std::function<void(HwLibTest&, tlx::i_Device_t&)> mutate; // after priming
        V events;
        int updates;
        S host, cfg;
        V revs;
    };
    auto asIs = [](tlx::i_Drive_t&) {};
    auto same = [](HwLibTest&, tlx::i_Device_t&) {};
    // Returns the step that sets the given bits on the stored record. The bits are captured by
    // value, because the parameter is gone by the time the table loop runs the step.
    auto setStatus = [](uint32_t a_bits)
    {
        return [a_bits](HwLibTest& t, tlx::i_Device_t&)
        {
            tlx::i_Drive_t d;
            dbo_SelectDrive("LTO1", d, t.DB()).Execute();
            d.status |= a_bits;
            dbo_UpdateDrive(d, t.DB()).Execute();
        };
    };
    // Returns a step that edits the latest configuration and stores it as a further revision.
    // After the first pass made revision 1 the edit is 2, so a case ending at "LTO1=3" was
    // corrected and one ending at "LTO1=2" was accepted as it stood. A list holding a part of the
    // drive's capabilities is accepted; one the drive cannot fulfil is replaced.
    auto upload = [](std::function<void(cfg_RMDrive&)> a_edit)
    {
        return [a_edit](HwLibTest&, tlx::i_Device_t&)
        {
            cfg_RMDrive c = hw_LatestCfg<cfg_RMDrive>(cft_DRIVE, "LTO1");
            a_edit(c);
            hw_UploadCfg(cft_DRIVE, "LTO1", c);
        };
    };
    const S h1 = "h1 0:0:2:0";
    const S cfg3 = "LTO1|Host|3|1|1,2|h1/0:0:2:0";
    const Case cases[] = {
        {"first revision, host record inserted",
         3,
         asIs,
         false,
         same,
         {I("LTO1", "Drive configuration added (rev. 1).")},
         0,
         h1,
         cfg3,
         {"LTO1=1"}},
        {"unchanged", 3, asIs, true, same, {}, 0, h1, cfg3, {"LTO1=1"}},
        {"in error",
         3,
         asIs,
         true,
         setStatus(0x2),
         {I("LTO1", "Trying to clear error state."), I("LTO1", c_drvUpdated)},
         1,
         h1,
         cfg3,
         {"LTO1=1"}},
        {"disabled",
         3,
         asIs,
         true,
         setStatus(0x4),
         {I("LTO1", c_drvUpdated)},
         1,
         h1,
         cfg3,
         {"LTO1=1"}},
        {"record corrected",
         3,
         [](tlx::i_Drive_t& d)
         {
             // Three wrong fields at once, which the pass must put right with a single record
             // write.
             d.drivePath = "/dev/old";
             d.driveIndex = "7";
             d.libraryName = "Other";
         },
         false,
         same,
         {I("LTO1", c_drvUpdated), I("LTO1", "Drive configuration added (rev. 1).")},
         1,
         h1,
         cfg3,
         {"LTO1=1"}},
        {"host record corrected",
         3,
         asIs,
         true,
         [](HwLibTest&, tlx::i_Device_t& a_dev) { a_dev.host = "h2"; },
         {I("LTO1", "Drive configuration updated (rev. 2).")},
         0,
         "h2 0:0:2:0",
         "LTO1|Host|3|1|1,2|h2/0:0:2:0",
         {"LTO1=2"}},
        {"two configured hosts reduced to one",
         3,
         asIs,
         true,
         upload(
             [](cfg_RMDrive& c) {
                 // A second host in the configuration; the pass leaves only the one the drive was
                 // found on.
                 c.hosts.push_back(cfg_RMHost{"h9", "x"});
             }),
         {I("LTO1", "Drive configuration updated (rev. 3).")},
         0,
         h1,
         cfg3,
         {"LTO1=3"}},
        {"CWO-only configuration of a WORM drive",
         1,
         asIs,
         true,
         upload([](cfg_RMDrive& c) { c.capabilities = {val_Element<int32_t>(dc_CWO)}; }),
         {I("LTO1", "Drive configuration updated (rev. 3).")},
         0,
         h1,
         "LTO1|Host|3|1|1|h1/0:0:2:0",
         {"LTO1=3"}},
        {"a part of the capabilities stays",
         3,
         asIs,
         true,
         upload([](cfg_RMDrive& c) { c.capabilities = {val_Element<int32_t>(dc_WORM)}; }),
         {},
         0,
         h1,
         "LTO1|Host|3|1|1|h1/0:0:2:0",
         {"LTO1=2"}},
        {"no capabilities: one revision only",
         0,
         asIs,
         true,
         same,
         {},
         0,
         h1,
         "LTO1|Host|3|1||h1/0:0:2:0",
         {"LTO1=1"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Fresh(TLX_NORMAL_MODE, false);
        AddLib("Host");
        tlx::i_Drive_t seeded = hw_Drive("LTO1", c.caps);
        c.seed(seeded);
        // The seeded record names this library, so it has to exist before the drive is added.
        if (S(seeded.libraryName.in()) == "Other")
        {
            AddLib("Other");
        }
        m_rm->AddDrive(seeded);
        tlx::i_Device_t dev = hw_DriveDevice();
        // Reads the drive record anew on each call, as separate runs would. The device is captured
        // by reference, so a change the case makes to it, such as another host, is seen by the
        // second call.
        auto verify = [&]
        {
            tlx::i_Drive_t d;
            dbo_SelectDrive("LTO1", d, DB()).Execute();
            EXPECT_TRUE(m_rm->CfgVerifyDrive("Host", "1", dev, d));
        };
        if (c.prime)
        {
            verify();
            c.mutate(*this, dev);
        }
        log_EventCapture events;
        m_rm->ResetCounts();
        verify();
        EXPECT_EQ(hw_Join(c.events), hw_Join(hw_Events(events)));
        EXPECT_EQ(c.updates, m_rm->m_driveUpdates.load());
        EXPECT_EQ(c.host, HostOf(DB(), "LTO1"));
        EXPECT_EQ(c.cfg, DriveCfg("LTO1"));
        EXPECT_EQ(hw_Join(c.revs), hw_Join(hw_Revisions(cft_DRIVE)));
        tlx::i_Drive_t d;
        dbo_SelectDrive("LTO1", d, DB()).Execute();
        // Whatever the case started from, the record has to end with the same status, library,
        // path and index.
        EXPECT_EQ(0u, d.status);
        EXPECT_STREQ("Host", d.libraryName.in());
        EXPECT_STREQ("/dev/nst0", d.drivePath.in());
        EXPECT_STREQ("1", d.driveIndex.in());
    }
}

// Adds drives, one of them with a refused host record, and then removes drives with and without
// such a record, plus one the catalogue does not hold. The removals build on the drives added in
// the table, so the order of the parts matters.
TEST_F(HwLibTest, DriveAdditionAndRemoval)
{
    AddLib("Host");
    struct Case
    {
        const char* name;
        // Two different numbers: index goes into the record and the configuration, nameIndex into
        // the name. 4 and 2 give a drive "LTO2" with driveIndex "4".
        uint32_t index, nameIndex;
        bool failHost, result;
        S drive;
        V events;
    };
    const Case cases[] = {
        {"LTO2",
         4,
         2,
         false,
         true,
         "LTO2",
         {I("LTO2", "Drive added to RMDB."), I("LTO2", "Drive configuration added (rev. 1).")}},
        {"LTO10",
         5,
         10,
         false,
         true,
         "LTO10",
         {I("LTO10", "Drive added to RMDB."), I("LTO10", "Drive configuration added (rev. 1).")}},
        {"host record refused", 6, 3, true, false, "LTO3", {I("LTO3", "Drive added to RMDB.")}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        m_rm->m_failAddDriveHost = c.failHost;
        log_EventCapture events;
        EXPECT_EQ(c.result, m_rm->CfgAddDrive("Host", c.index, c.nameIndex, hw_DriveDevice()));
        EXPECT_EQ(hw_Join(c.events), hw_Join(hw_Events(events)));
        tlx::i_DriveSeq_t drives;
        dbo_SelectDrivesByLibrary("Host", drives, DB()).Execute();
        bool found = false;
        for (CORBA::ULong i = 0; i < drives.length(); ++i)
        {
            if (c.drive != drives[i].driveName.in())
            {
                continue;
            }
            found = true;
            EXPECT_EQ(3u, drives[i].capabilities);
            EXPECT_STREQ(std::to_string(c.index).c_str(), drives[i].driveIndex.in());
            EXPECT_STREQ("/dev/nst0", drives[i].drivePath.in());
            EXPECT_STREQ("DSN1", drives[i].serialNo.in());
        }
        // When the host record is refused, the drive must be gone again although the event "Drive
        // added to RMDB." has already been written.
        EXPECT_EQ(c.result, found);
        if (c.result)
        {
            EXPECT_EQ("h1 0:0:2:0", HostOf(DB(), c.drive));
            EXPECT_EQ(c.drive + "|Host|3|" + std::to_string(c.index) + "|1,2|h1/0:0:2:0",
                      DriveCfg(c.drive));
        }
    }
    m_rm->m_failAddDriveHost = false;
    // LTO3 has no entry: its addition failed before a configuration was written.
    EXPECT_EQ(V({"LTO10=1", "LTO2=1"}), hw_Revisions(cft_DRIVE));

    // Removal: a drive with a medium and a host record, a bare one, one the catalogue lacks.
    tlx::i_Drive_t bare = hw_Drive("Bare", 0);
    m_rm->AddDrive(bare);
    hw_UploadCfg(cft_DRIVE, "Bare", cfg_RMDrive());
    AddSlot("Host", "1", 2);
    AddMedium("M1", "Host", "1", "LTO2");
    tlx::i_Drive_t lto2;
    dbo_SelectDrive("LTO2", lto2, DB()).Execute();
    log_EventCapture events;
    EXPECT_TRUE(m_rm->CfgDelDrive(lto2));
    EXPECT_TRUE(m_rm->CfgDelDrive(bare));
    // A record whose name is changed to one the catalogue lacks, so that the removal itself fails.
    tlx::i_Drive_t missing = hw_Drive("LTO10", 3);
    missing.driveName = "Gone";
    hw_UploadCfg(cft_DRIVE, "Gone", cfg_RMDrive());
    EXPECT_FALSE(m_rm->CfgDelDrive(missing));
    const V got = hw_Events(events);
    // Ends the test here if the number is wrong, as the lines below index up to got[4].
    ASSERT_EQ(5u, got.size()) << hw_Join(got);
    EXPECT_EQ(I("LTO2", "Drive removed from RMDB."), got[0]);
    EXPECT_EQ(I("LTO2", "Drive configuration deleted."), got[1]);
    EXPECT_EQ(I("Bare", "Drive removed from RMDB."), got[2]);
    EXPECT_EQ(I("Bare", "Drive configuration deleted."), got[3]);
    EXPECT_EQ(0u, got[4].find("E|INVENTORY|Gone|Failed to remove drive from RMDB: ")) << got[4];
    // "Gone" keeps its configuration: when the record cannot be removed, the configuration is not
    // deleted either.
    EXPECT_EQ(V({"Gone=1", "LTO10=1"}), hw_Revisions(cft_DRIVE));
    EXPECT_EQ("", HostOf(DB(), "LTO2"));
    const tlx::i_Medium_t m = Medium("M1");
    // Removing the drive clears only the medium's drive name; it stays in its library, unlike
    // after the removal of the whole library.
    EXPECT_STREQ("", m.driveName.in());
    EXPECT_STREQ("Host", m.libraryName.in());
}

} // namespace
