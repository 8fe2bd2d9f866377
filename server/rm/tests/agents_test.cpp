// Library agents: look-up, start through the service daemon, registration, stop with unloading,
// verification before an inventory, enabling after it, reconfiguration. The servant runs in this
// process with a counting naming registry, a scripted service daemon and scripted agents.

#include "agent_test_util.h"
#include "catalog_test_util.h"
#include "cfg_repository.h"
#include "peer_la.h"
#include "tlx_alert.h"
#include "zyn_rmcodes.h"

namespace
{

// Drives the servant's control of library agents and judges it by the calls it makes. Look-ups are
// counted in m_registry, program starts in m_svcScript, calls to the agent in m_laScript and
// pauses in m_rm->m_slept. One scripted agent stands in for the agents of all libraries, so its
// call counts add up over them. A library gets its agent either through StartLA, which looks up
// and starts, or directly through RegisterLibrary. StopTest adds a catalogue with media in the
// drives, which is what a stop has to unload.
const char* const c_host = "libhost";

// The frame with one agent servant added. The agent is not in the registry at first: a test binds
// it itself or lets the start of the program do so.
class AgentTest : public agent_Fixture
{
public:
    void SetUp() override
    {
        // Written before StartFrame creates the servant, so a configuration is there from its
        // beginning.
        WriteLatest(2);
        StartFrame(c_host, 2);
        // Own leaves the release to TearDown, which does it after the servant is gone.
        m_la = Own(new peer_LA_i(m_laScript));
        m_laRef = m_la->_this();
    }
    // Replaces "latest" by a default configuration with the given resDrivesRecall. The directory
    // is made first, as the file is written into it.
    void WriteLatest(int32_t a_resRecall)
    {
        cfg_Server cfg;
        cfg.resDrivesRecall = a_resRecall;
        pf_File file;
        cfg.Revert(file, "test");
        cmn_CreatePath(g_cmn.dirs.cfgSys, 0755);
        file.Write(g_cmn.dirs.cfgSys + "latest");
    }
    std::vector<std::string> LAPath(const std::string& a_lib = "L1")
    {
        return ipc_Corba::PathLA(c_host, a_lib);
    }
    // A library record of the catalogue with a_drives drives "<lib>_D<i>" (indexes "256"...).
    tlx::i_Library_t AddLib(const std::string& a_name, int32_t a_type, int a_drives)
    {
        tlx::i_Library_t l = cat_Library(a_name);
        l.host = c_host;
        l.libraryType = a_type;
        m_rm->AddLibrary(l);
        for (int i = 0; i < a_drives; ++i)
        {
            // The indexes count up from 256: three drives of L1 are L1_D0 at 256, L1_D1 at 257 and
            // L1_D2 at 258.
            tlx::i_Drive_t d =
                cat_Drive(a_name + "_D" + std::to_string(i), a_name, std::to_string(256 + i));
            m_rm->AddDrive(d);
        }
        // Returned as it stands after AddLibrary; tests take libraryKey from this record.
        return l;
    }
    void BindLA(const std::string& a_lib = "L1") { m_registry.Bind(LAPath(a_lib), m_laRef.in()); }
    // The agent registers when the service daemon starts it.
    void StartBindsLA(const std::string& a_lib = "L1")
    {
        // The binding is made inside Execute, so the first look-up after the start already finds
        // the agent. a_lib is captured by value because the script keeps the action after this
        // method has returned.
        m_svcScript.Always("Execute", [this, a_lib] { BindLA(a_lib); });
    }
    // Gives -1 if the servant hands out an agent and otherwise the error code. The tests tell two
    // failures apart: ie_LA_OPERATION for a library registered without an agent,
    // ie_NO_RESOURCE_FOUND for one that is not registered.
    int GetLACode(const std::string& a_lib, std::string* a_text = nullptr)
    {
        tlx::i_LibraryAgent_var la;
        return cat_CodeOf([&] { la = m_rm->GetLA(a_lib.c_str()); }, a_text);
    }
    // One entry for each start: the number of the program first, then its arguments.
    std::vector<std::vector<std::string>> ExecuteArgs() const
    {
        std::vector<std::vector<std::string>> out;
        for (const auto& c : m_svcScript.Calls("Execute"))
        {
            out.push_back(c.args);
        }
        return out;
    }
    peer_Script m_laScript;
    peer_LA_i* m_la = nullptr;
    tlx::i_LibraryAgent_var m_laRef;
};

// Runs StartLA against four states of the naming entry. Each case checks the look-ups, the pauses,
// the program start and the agent that GetLA gives afterwards.
TEST_F(AgentTest, StartLALooksUpUpToFiveTimesThenStartsOnceAndWaits)
{
    struct Case
    {
        const char* what;
        std::function<void(AgentTest&)> script;
        int lookUps;     // look-ups of the agent's naming entry in all
        unsigned pauses; // seconds paused
        bool started;
    };
    // The figures fit one second of pause after each look-up that returns, with an agent or nil,
    // and none after one that fails. Found third: two nils and a hit make three look-ups and three
    // seconds. Five nils: five of each, then the start and a sixth look-up without a pause.
    // Failure in attempt 2: one nil with its pause, the failure, then the look-up after the start,
    // so three look-ups and one second.
    const std::vector<Case> cases = {
        {"found at once", [](AgentTest& t) { t.BindLA(); }, 1, 1, false},
        {"found third",
         [](AgentTest& t)
         {
             t.m_registry.Nils(t.LAPath(), 2);
             t.BindLA();
         },
         3, 3, false},
        {"five nils: one start, one waiting look-up", [](AgentTest& t) { t.StartBindsLA(); }, 6, 5,
         true},
        {"look-up fails in attempt 2: start without attempts 3-5",
         [](AgentTest& t)
         {
             t.m_registry.Nils(t.LAPath(), 1);
             t.m_registry.Fail(t.LAPath(), ie_IPC_ORB_EXCEPTION);
             t.StartBindsLA();
         },
         3, 1, true},
    };
    int32_t key = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Takes back what the previous case bound and scripted; otherwise its agent would be found
        // at once.
        m_registry.Unbind(LAPath());
        m_svcScript.Clear();
        m_rm->m_slept = 0;
        // The registry's counter runs on over the cases, so each case compares the difference.
        const int before = m_registry.Count(LAPath());
        c.script(*this);
        tlx::i_Library_t lib = cat_Library("L1");
        // The keys run from 1 to 4, so no case reuses the key that an earlier one registered.
        lib.libraryKey = static_cast<uint32_t>(++key);
        lib.host = c_host;
        lib.libraryType = lt_SCSI;
        m_rm->StartLA(lib);
        EXPECT_EQ(m_registry.Count(LAPath()) - before, c.lookUps);
        EXPECT_EQ(m_rm->m_slept.load(), c.pauses);
        if (c.started)
        {
            EXPECT_EQ(ExecuteArgs(), (std::vector<std::vector<std::string>>{
                                         {std::to_string(tlx::i_ZYNLAS), "L1"}}));
        }
        else
        {
            EXPECT_TRUE(ExecuteArgs().empty());
        }
        tlx::i_LibraryAgent_var la = m_rm->GetLA("L1");
        // Compares the object referred to and not the pointer, as GetLA may return another
        // reference to the same agent.
        EXPECT_TRUE(la->_is_equivalent(m_laRef.in()));
    }
}

// SCSI and TCP/IP libraries share one program and manual ones have their own. For lt_DUMMY and the
// unknown type 7 there is none, and StartLA must fail without calling the service daemon.
TEST_F(AgentTest, LibraryTypeChoosesTheAgentProgram)
{
    struct Case
    {
        int32_t type;
        int program; // -1: none
    };
    for (const Case& c : std::vector<Case>{{lt_TCPIP, tlx::i_ZYNLAS},
                                           {lt_SCSI, tlx::i_ZYNLAS},
                                           {lt_MANUAL, tlx::i_ZYNLAM},
                                           {lt_DUMMY, -1},
                                           {7, -1}})
    {
        SCOPED_TRACE(c.type);
        m_svcScript.Clear();
        // The entry is removed so that StartLA has to reach the choice of a program; a bound agent
        // would end the search before it.
        m_registry.Unbind(LAPath());
        log_ErrorCapture err;
        const int before = m_registry.Count(LAPath());
        tlx::i_Library_t lib = cat_Library("L1");
        lib.libraryKey = 1;
        lib.host = c_host;
        lib.libraryType = c.type;
        if (c.program >= 0)
        {
            StartBindsLA();
            m_rm->StartLA(lib);
            EXPECT_EQ(ExecuteArgs(),
                      (std::vector<std::vector<std::string>>{{std::to_string(c.program), "L1"}}));
            EXPECT_EQ(GetLACode("L1"), -1);
            continue;
        }
        // Nothing is started, so the waiting look-up is skipped: registered without agent, error
        // at once.
        EXPECT_EQ(cat_CodeOf([&] { m_rm->StartLA(lib); }), ie_LA_OPERATION);
        EXPECT_TRUE(ExecuteArgs().empty());
        EXPECT_TRUE(err.Contains("Invalid LA type: " + std::to_string(c.type)));
        // The five look-ups come before the type is examined, so they happen even for a type that
        // has no program; a sixth would be the waiting one.
        EXPECT_EQ(m_registry.Count(LAPath()) - before, 5);
        EXPECT_EQ(GetLACode("L1"), ie_LA_OPERATION);
    }
}

TEST_F(AgentTest, DisabledLibraryIsRegisteredWithoutAgentAndNeverLookedUp)
{
    // The agent is bound although it must not be used: had the servant looked, it would have found
    // it, and the count below would not be 0.
    BindLA();
    tlx::i_Library_t lib = cat_Library("L1");
    lib.libraryKey = 1;
    lib.host = c_host;
    // Bit 0x4 marks a disabled library; EnableAllLA sets the same bit when it disables one.
    lib.status = 0x4;
    m_rm->StartLA(lib);
    EXPECT_EQ(m_registry.Count(LAPath()), 0);
    std::string text;
    EXPECT_EQ(GetLACode("L1", &text), ie_LA_OPERATION);
    EXPECT_NE(text.find("LA for L1 not accessible."), std::string::npos) << text;
    // A name that was never registered gives another code than a library known to have no agent.
    EXPECT_EQ(GetLACode("never"), ie_NO_RESOURCE_FOUND);
}

TEST_F(AgentTest, BadNamesAndHostsStartNothing)
{
    // Makes a start succeed if one is attempted, so a bad name that slipped through would be
    // recorded as an Execute call.
    StartBindsLA();
    // A leading dash, a slash, a line break, an empty name and an overlong one. The name is passed
    // to the agent program as an argument, where "-rf" could be read as an option.
    for (const std::string& name : {std::string("-rf"), std::string("a/b"), std::string("a\nb"),
                                    std::string(""), std::string(200, 'x')})
    {
        tlx::i_Library_t lib = cat_Library(name);
        lib.host = c_host;
        EXPECT_EQ(cat_CodeOf([&] { m_rm->StartLA(lib); }), ie_INVALID_ARG) << name;
    }
    for (const std::string& host :
         {std::string("-oProxy"), std::string("a b"), std::string("h;rm"), std::string("")})
    {
        tlx::i_Library_t lib = cat_Library("L1");
        lib.host = host.c_str();
        EXPECT_EQ(cat_CodeOf([&] { m_rm->StartLA(lib); }), ie_INVALID_ARG) << host;
    }
    EXPECT_TRUE(ExecuteArgs().empty());
    // Look-ups that return are followed by a pause, so zero seconds also means that names and
    // hosts are checked before the first look-up.
    EXPECT_EQ(m_rm->m_slept.load(), 0u);
}

TEST_F(AgentTest, FailingServiceDaemonLeavesTheLibraryUnregistered)
{
    // Code 77 belongs to no library error used here, so finding it at the caller shows that the
    // daemon's exception passes through unchanged.
    m_svcScript.Throw("Execute", tlx::i_ZynException(tlx::et_ZYN_ERROR, 77, "svc", "refused", 0));
    tlx::i_Library_t lib = cat_Library("L1");
    lib.libraryKey = 1;
    lib.host = c_host;
    EXPECT_EQ(cat_CodeOf([&] { m_rm->StartLA(lib); }), 77);
    // The failure came before registration, so the servant does not know the library at all.
    EXPECT_EQ(GetLACode("L1"), ie_NO_RESOURCE_FOUND);
    // The waiting look-up failing registers the library without agent, then fails.
    m_svcScript.Clear();
    // Execute succeeds now but nothing binds the agent, so it is the look-up after the start that
    // fails.
    EXPECT_EQ(cat_CodeOf([&] { m_rm->StartLA(lib); }), ie_IPC_RESOLVE);
    EXPECT_EQ(GetLACode("L1"), ie_LA_OPERATION);
}

// Registers each library twice. With one drive, resDrivesRecall goes from 2 to 0 and each
// registration adds a revision, two in all; with no drive or two drives the value stays 2 and no
// revision is added.
TEST_F(AgentTest, OneDriveLibraryUploadsOneRevisionPerRegistration)
{
    cfg_Repository repo(cft_SYSTEM, "", "");
    struct Case
    {
        int drives;
        int32_t reserved;
        uint32_t revisions;
    };
    int n = 0;
    for (const Case& c : std::vector<Case>{{1, 0, 1}, {0, 2, 0}, {2, 2, 0}})
    {
        SCOPED_TRACE(c.drives);
        const std::string name = "Lib" + std::to_string(n++);
        tlx::i_Library_t lib = AddLib(name, lt_SCSI, c.drives);
        // Taken after AddLib, so whatever the set-up stored is not counted.
        const uint32_t before = repo.GetLastRevNum();
        m_rm->RegisterLibrary(lib, m_laRef.in());
        m_rm->RegisterLibrary(lib, m_laRef.in());
        EXPECT_EQ(repo.GetLastRevNum() - before, 2 * c.revisions);
        const int32_t key = static_cast<int32_t>(lib.libraryKey);
        // The number of free drives equals the library's drives after the second registration too,
        // so registering again does not add them twice.
        EXPECT_EQ(m_rm->Queue().m_SysState.GetDrivesAvailable(key), c.drives);
        pf_File latest;
        latest.Parse(g_cmn.dirs.cfgSys + "latest");
        EXPECT_EQ(cfg_Server(latest).resDrivesRecall, c.reserved);
        // Puts the reservation back to 2, since the one-drive case has changed it and the next
        // case starts from this file.
        WriteLatest(2);
    }
}

// Three drives of L1 with a medium each, one drive of L2.
class StopTest : public AgentTest
{
public:
    void SetUp() override
    {
        AgentTest::SetUp();
        // Turns an error of the servant into a failure that shows its context and text, which a
        // CORBA exception escaping from SetUp would not.
        try
        {
            Seed();
        }
        catch (const tlx::i_ZynException& e)
        {
            FAIL() << e.errorContext.in() << " " << e.errorText.in();
        }
    }
    void Seed()
    {
        m_lib = AddLib("L1", lt_SCSI, 3);
        AddLib("L2", lt_SCSI, 1);
        m_rm->RegisterLibrary(m_lib, m_laRef.in());
        tlx::i_Library_t l2 = cat_Library("L2");
        // L2 is added directly after L1, and its key is taken to be the next one.
        l2.libraryKey = m_lib.libraryKey + 1;
        m_rm->RegisterLibrary(l2, m_laRef.in());
        tlx::i_MediaPool_t p{};
        p.mediaPoolName = "Data";
        p.poolUUIDString = p.partitionUUIDString = p.sourceLibrary = "";
        p.mediaPoolType = 1;
        p.mediaFamily = 3;
        m_rm->AddMediaPool(p);
        // The field went in empty and is read after AddMediaPool; AddMedium puts it into each
        // medium, so the pool comes before the media.
        m_pool = p.poolUUIDString.in();
        AddMedium("M0", "L1_D0", "1", mt_LTO_1, 1);
        // The one medium with current volume 2. It is of an MO type, so it is the one that has to
        // be turned over when it is unloaded.
        AddMedium("M1", "L1_D1", "2", mt_MO_1X, 2);
        AddMedium("M2", "L1_D2", "3", mt_MO_1X, 1);
        AddMedium("M3", "L2_D0", "1", mt_LTO_1, 1);
    }
    void AddMedium(const char* a_bc, const char* a_drive, const char* a_slot, int a_type,
                   int a_volume)
    {
        tlx::i_Medium_t m{};
        m.barcode = a_bc;
        m.barcode2 = m.diskSubsysName = m.location = m.mediumSerialNo = m.initDriveName = "";
        m.driveName = a_drive;
        // The library is the first two characters of the drive name, "L1" from "L1_D0", so this
        // helper works just for libraries with names of two characters.
        m.libraryName = std::string(a_drive).substr(0, 2).c_str();
        m.poolUUIDString = m_pool.c_str();
        m.slotAddr = a_slot;
        m.slotType = 2;
        tlx::i_Slot_t s{};
        s.libraryName = m.libraryName;
        s.slotAddr = a_slot;
        s.slotType = 2;
        s.status = 0;
        // The slot is added before the medium that names it as its home.
        m_rm->AddSlot(s);
        m.mediumType = a_type;
        m.currentVolume = a_volume;
        m_rm->AddMedium(m);
    }
    // Sets bit 0x1, drive in use, and keeps the other status bits by reading the row first. The
    // caller has to clear the bit again before the next case.
    void SetInUse(const char* a_drive)
    {
        tlx::i_Drive_t_var d = m_rm->SelectDrive(a_drive);
        d->status |= 0x1;
        m_rm->UpdateDrive(d.in());
    }
    // Joins the arguments of each Unload with blanks. "257 2 2 1 M1 1" is drive 257, slot 2, slot
    // type 2, turn over, barcode M1 and a final 1.
    std::vector<std::string> Unloads() const
    {
        std::vector<std::string> out;
        for (const auto& c : m_laScript.Calls("Unload"))
        {
            std::string line;
            for (const auto& a : c.args)
            {
                line += (line.empty() ? "" : " ") + a;
            }
            out.push_back(line);
        }
        return out;
    }
    tlx::i_Library_t m_lib;
    std::string m_pool;
};

// Stops L1 under each combination of force, no unloading, a drive in use and a jammed unload. In
// all of them the agent receives Remove and the library stays registered without an agent, while
// L2 is untouched.
TEST_F(StopTest, StopCases)
{
    struct Case
    {
        const char* what;
        bool force;
        bool notUnload;
        bool inUse;
        bool firstFails;
        std::vector<std::string> unloads;
        size_t warnings;
    };
    // The fourth figure is the turn-over flag: 1 for M1, an MO medium on volume 2, and 0 for M2,
    // which is of the same type but on volume 1.
    const std::vector<std::string> all = {"256 1 2 0 M0 1", "257 2 2 1 M1 1", "258 3 2 0 M2 1"};
    const std::vector<Case> cases = {
        {"all unloaded, MO side 2 flipped", false, false, false, false, all, 0},
        {"do not unload", false, true, false, false, {}, 0},
        {"drive in use: warning", false, false, true, false, {all[0], all[2]}, 1},
        {"drive in use, forced", true, false, true, false, all, 0},
        {"first unload failing", false, false, false, true, all, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        m_laScript.Clear();
        m_events.Clear();
        // The previous case took the agent away, so it is registered again. The media need no such
        // step: a stop leaves their drive entries in the catalogue, and the next case unloads them
        // anew.
        m_rm->RegisterLibrary(m_lib, m_laRef.in());
        if (c.inUse)
        {
            SetInUse("L1_D1");
        }
        if (c.firstFails)
        {
            m_laScript.Throw("Unload",
                             tlx::i_ZynException(tlx::et_ZYN_ERROR, 12000, "la", "jammed", 0));
        }
        m_rm->ExecStopLA("L1", c_host, c.force, c.notUnload);
        EXPECT_EQ(Unloads(), c.unloads);
        // The agent is enabled once before the unloads; with nothing to unload, that call is left
        // out as well.
        EXPECT_EQ(m_laScript.Count("Enable"), c.notUnload ? 0u : 1u);
        EXPECT_EQ(m_laScript.Count("Remove"), 1u);
        EXPECT_EQ(Texts(evt_WARNING).size(), c.warnings);
        if (c.warnings > 0)
        {
            EXPECT_EQ(Texts(evt_WARNING)[0], "Drive 'L1:L1_D1' in use - could not unload medium.");
        }
        EXPECT_EQ(GetLACode("L1"), ie_LA_OPERATION);
        // The other library keeps its agent.
        EXPECT_EQ(GetLACode("L2"), -1);
        // Gives the drive back, as the cases share one catalogue and the next one expects it free.
        if (c.inUse)
        {
            tlx::i_Drive_t_var d = m_rm->SelectDrive("L1_D1");
            d->status &= ~0x1u;
            m_rm->UpdateDrive(d.in());
        }
    }
    // Without an agent nothing happens.
    m_laScript.Clear();
    // L1 lost its agent in the last case and "unknown" was never registered. Both calls have to
    // return quietly, even when forced.
    m_rm->ExecStopLA("L1", c_host, true, false);
    m_rm->ExecStopLA("unknown", c_host, true, false);
    EXPECT_TRUE(m_laScript.Calls().empty());
}

TEST_F(StopTest, StopAllLAStopsEveryLibraryButNotWithoutAgentMode)
{
    // In this mode StopAllLA must return without touching the agents, although both libraries have
    // one. TearDown restores the saved environment.
    g_cmn.envVar.operMode = TLX_NO_LA_MODE;
    m_rm->StopAllLA();
    EXPECT_EQ(m_laScript.Count("Remove"), 0u);
    g_cmn.envVar.operMode = TLX_NORMAL_MODE;
    // StopLA over the IDL operation.
    tlx::i_ResourceManager_var ref = m_rm->_this();
    // Stops L1 alone, which accounts for three unloads and one Remove and leaves L2 for the
    // StopAllLA below.
    ref->StopLA(m_lib);
    EXPECT_EQ(m_laScript.Count("Remove"), 1u);
    EXPECT_EQ(Unloads().size(), 3u);
    m_laScript.Clear();
    m_rm->StopAllLA();
    EXPECT_EQ(m_laScript.Count("Remove"), 1u); // only L2 still had its agent
    EXPECT_EQ(Unloads(), std::vector<std::string>{"256 1 2 0 M3 1"});
    EXPECT_EQ(GetLACode("L2"), ie_LA_OPERATION);
}

// At shutdown a drive in use is its job's until it is given back: StopAllLA pauses (30 at most)
// while one is, then unloads only the free drives; a drive still in use keeps its medium.
TEST_F(StopTest, StopAllLAWaitsForDrivesInUseAndUnloadsOnlyFreeOnes)
{
    struct Case
    {
        const char* what;
        unsigned freedAfter; // pauses until the job gives the drive back; 0: never
        unsigned pauses;
        std::vector<std::string> unloads;
        size_t warnings;
    };
    const std::vector<Case> cases = {
        {"given back after three pauses",
         3,
         3,
         {"256 1 2 0 M0 1", "257 2 2 1 M1 1", "258 3 2 0 M2 1", "256 1 2 0 M3 1"},
         0},
        {"never given back", 0, 30, {"256 1 2 0 M0 1", "258 3 2 0 M2 1", "256 1 2 0 M3 1"}, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        m_laScript.Clear();
        m_events.Clear();
        tlx::i_Library_t l2 = cat_Library("L2");
        l2.libraryKey = m_lib.libraryKey + 1;
        // Both libraries lost their agents in the previous case and get them back here.
        m_rm->RegisterLibrary(m_lib, m_laRef.in());
        m_rm->RegisterLibrary(l2, m_laRef.in());
        SetInUse("L1_D1");
        unsigned pauses = 0;
        // Replaces the counting pause of agent_RM, so m_slept stays as it is. The pause doubles as
        // the job: it frees the drive during the chosen call. Since pauses is at least 1 when
        // compared, a freedAfter of 0 never matches.
        m_rm->SetAgentPause(
            [&](unsigned)
            {
                if (++pauses == c.freedAfter)
                {
                    tlx::i_Drive_t_var d = m_rm->SelectDrive("L1_D1");
                    d->status &= ~0x1u;
                    m_rm->UpdateDrive(d.in());
                }
            });
        m_rm->StopAllLA();
        EXPECT_EQ(pauses, c.pauses);
        EXPECT_EQ(Unloads(), c.unloads);
        EXPECT_EQ(Texts(evt_WARNING).size(), c.warnings);
        EXPECT_EQ(m_laScript.Count("Remove"), 2u);
        // Changes nothing where the job has already freed the drive; after the case that never
        // does, it clears the bit.
        tlx::i_Drive_t_var d = m_rm->SelectDrive("L1_D1");
        d->status &= ~0x1u;
        m_rm->UpdateDrive(d.in());
    }
}

// Two libraries have a bound agent and the third, of type lt_DUMMY, can get none. The four cases
// show which request the agents receive for each setting, while L3 is listed as failed in all of
// them.
TEST_F(AgentTest, VerifyLibraryAgentsRescansReconfiguresAndListsFailures)
{
    tlx::i_LibrarySeq_t libs;
    libs.length(3);
    libs[0] = AddLib("L1", lt_SCSI, 1);
    libs[1] = AddLib("l2", lt_SCSI, 1);
    libs[2] = AddLib("L3", lt_DUMMY, 0);
    BindLA("L1");
    BindLA("l2");
    tlx::i_StringList_t rescan;
    rescan.length(2);
    rescan[0] = "L1";
    rescan[1] = "L2"; // differs in case from "l2"
    struct Case
    {
        bool physical;
        bool initInv;
        bool autocfg;
        std::vector<std::string> reconfigure;
        std::vector<std::string> barcodeRescan;
    };
    // With autocfg each agent gets Reconfigure in place of BarcodeRescan, and without initInv
    // neither is sent. The flag is true for a library on the rescan list or if physical is set.
    // "L2" on the list does not match the library "l2", so the first case gives true for L1 and
    // false for l2.
    for (const Case& c : std::vector<Case>{
             {false, true, false, {}, {"true", "false"}},
             {true, true, false, {}, {"true", "true"}},
             {false, true, true, {"L1 true", "l2 false"}, {}},
             {false, false, false, {}, {}},
         })
    {
        m_laScript.Clear();
        m_events.Clear();
        const std::vector<std::string> failed =
            m_rm->VerifyLibraryAgents(libs, rescan, c.physical, c.initInv, c.autocfg);
        // L3 has no agent program: StartLA fails and the library is listed.
        EXPECT_EQ(failed, std::vector<std::string>{"L3"});
        std::vector<std::string> reconf;
        for (const auto& call : m_laScript.Calls("Reconfigure"))
        {
            reconf.push_back(call.args[0] + " " + call.args[1]);
        }
        EXPECT_EQ(reconf, c.reconfigure);
        std::vector<std::string> bc;
        for (const auto& call : m_laScript.Calls("BarcodeRescan"))
        {
            bc.push_back(call.args[0]);
        }
        EXPECT_EQ(bc, c.barcodeRescan);
        // A single event, for L3: the two libraries that were verified are not reported.
        ASSERT_EQ(m_events.Events().size(), 1u);
        const log_Event e = m_events.Events()[0];
        EXPECT_EQ(e.status, evt_WARNING);
        EXPECT_EQ(e.category, "INVENTORY");
        EXPECT_EQ(e.object, "L3");
        // rfind with position 0 tests just the beginning, so the reason that follows may vary.
        EXPECT_EQ(e.text.rfind("Failed to initiate inventory: ", 0), 0u) << e.text;
        EXPECT_EQ(GetLACode("L1"), -1);
    }
}

TEST_F(AgentTest, VerifyStartsAnAgentNotFoundButSendsItNoRequest)
{
    tlx::i_LibrarySeq_t libs;
    libs.length(1);
    libs[0] = AddLib("L1", lt_SCSI, 1);
    m_registry.Nils(LAPath(), 1); // the verification's own look-up
    StartBindsLA();
    tlx::i_StringList_t rescan;
    EXPECT_TRUE(m_rm->VerifyLibraryAgents(libs, rescan, true, true, true).empty());
    EXPECT_EQ(m_svcScript.Count("Execute"), 1u);
    // An agent started a moment ago gets neither request, even with all three flags set.
    EXPECT_EQ(m_laScript.Count("Reconfigure") + m_laScript.Count("BarcodeRescan"), 0u);
    EXPECT_EQ(GetLACode("L1"), -1);
    // An empty list of libraries is valid and gives an empty list of failures.
    EXPECT_TRUE(m_rm->VerifyLibraryAgents(tlx::i_LibrarySeq_t(), rescan, true, true, true).empty());
}

// L1 works, L2 reports itself failed, L3 has no agent and L4 works. L4 comes last to show that
// neither the failed agent nor the missing one ends the loop.
TEST_F(AgentTest, EnableAllLAEnablesOrDisablesAndStopsAtShutdown)
{
    tlx::i_LibrarySeq_t libs;
    libs.length(4);
    libs[0] = AddLib("L1", lt_SCSI, 1);
    libs[1] = AddLib("L2", lt_SCSI, 1);
    libs[2] = AddLib("L3", lt_SCSI, 1); // no agent registered
    libs[3] = AddLib("L4", lt_SCSI, 1);
    for (CORBA::ULong i = 0; i < libs.length(); ++i)
    {
        m_rm->RegisterLibrary(libs[i], i == 2 ? tlx::i_LibraryAgent::_nil() : m_laRef.in());
    }
    // The answers are used up in order: false for L1, true for L2. L3 has no agent to ask, and L4
    // gets the script's unprepared answer, which counts as not failed.
    m_laScript.Answer("IsFailed", CORBA::Boolean(false));
    m_laScript.Answer("IsFailed", CORBA::Boolean(true));
    tlx_Alert::AlertCapture alerts;
    log_ErrorCapture err;
    m_rm->EnableAllLA(libs);
    EXPECT_EQ(m_laScript.Count("Enable"), 3u); // L1, L4, and L2's stop before its unloads
    EXPECT_EQ(m_laScript.Count("Remove"), 1u); // L2 disabled and stopped
    tlx::i_Library_t_var l2 = m_rm->SelectLibrary("L2");
    // Disabling is written to the catalogue and not just kept in memory, so the row is read again.
    EXPECT_EQ(l2->status & 0x4u, 0x4u);
    std::vector<std::string> enabled;
    bool disabledAlert = false;
    for (const auto& a : alerts.Alerts())
    {
        if (a.type == tlx_Alert::LIBRARY_ENABLED)
        {
            enabled.push_back(a.Get("LIBRARY"));
        }
        disabledAlert =
            disabledAlert || (a.type == tlx_Alert::LIBRARY_DISABLED && a.Get("LIBRARY") == "L2");
    }
    EXPECT_EQ(enabled, (std::vector<std::string>{"L1", "L4"}));
    EXPECT_TRUE(disabledAlert);
    // The missing agent leads to a logged error and not to an exception, so the caller can go on
    // to L4.
    EXPECT_TRUE(err.Contains("Failed to enable/disable library 'L3': "));

    // A shutdown begun while the first library is enabled leaves the others alone.
    m_laScript.Clear();
    // The shutdown starts inside the agent's Enable, when the loop is already in its first round.
    m_laScript.Next("Enable",
                    []
                    {
                        ipc_Corba::Detach();
                        ipc_Corba::Shutdown();
                    });
    tlx::i_LibrarySeq_t two;
    two.length(2);
    two[0] = libs[0];
    two[1] = libs[3];
    m_rm->EnableAllLA(two);
    ipc_Corba::Detach();
    // Brings the broker back after the shutdown, because TearDown still has to deactivate the
    // servants.
    ipc_Corba::Init(false, false, 0, nullptr);
    EXPECT_EQ(m_laScript.Count("Enable"), 1u);
    // One IsFailed call belongs to the first library; the second was not even asked.
    EXPECT_EQ(m_laScript.Count("IsFailed"), 1u);
}

TEST_F(AgentTest, ReconfigureLibrary)
{
    tlx::i_Library_t lib = AddLib("L1", lt_SCSI, 1);
    tlx::i_ResourceManager_var ref = m_rm->_this();
    // No agent yet: started and enabled, not reconfigured.
    StartBindsLA();
    ref->ReconfigureLibrary("L1");
    EXPECT_EQ(m_laScript.Count("Reconfigure"), 0u);
    EXPECT_EQ(m_laScript.Count("Enable"), 1u);
    m_laScript.Clear();
    // The agent is registered by now, so the same call takes the other way: Reconfigure first,
    // with the second argument false, and again one Enable.
    ref->ReconfigureLibrary("L1");
    ASSERT_EQ(m_laScript.Count("Reconfigure"), 1u);
    EXPECT_EQ(m_laScript.Calls("Reconfigure")[0].args, (std::vector<std::string>{"L1", "false"}));
    EXPECT_EQ(m_laScript.Count("Enable"), 1u);
    // The agent's own code, 12001, has to reach the IDL caller unchanged.
    m_laScript.Throw("Reconfigure", tlx::i_ZynException(tlx::et_ZYN_ERROR, 12001, "la", "no", 0));
    EXPECT_EQ(cat_CodeOf([&] { ref->ReconfigureLibrary("L1"); }), 12001);
    // An unknown library fails with code 100 before an agent is involved.
    EXPECT_EQ(cat_CodeOf([&] { ref->ReconfigureLibrary("nope"); }), 100);
}

} // namespace
