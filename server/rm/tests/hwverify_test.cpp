// The hardware verification run over a scripted device list: one scenario per row (devices and
// catalogue in; catalogue and events out), and a second run that writes nothing.

#include <functional>

#include "agent_test_util.h"
#include "catalog_test_util.h"
#include "hw_test_util.h"
#include "life_test_util.h"
#include "peer_lif.h"
#include "peer_service.h"

namespace
{

using S = std::string;

// The id doubles as the tail of the device path: "oda0" gives "/dev/oda0", which is how a drive
// map entry can name the same device.
tlx::i_Device_t run_Device(uint32_t a_type, const S& a_id, const S& a_serial, uint32_t a_target)
{
    // The service daemon names its own host.
    tlx::i_Device_t d =
        peer_Device(a_type, 0, a_target, a_id, "/dev/" + a_id, a_serial, g_cmn.si.hostName);
    // These identity fields are the same for every device built here, so rows tell devices apart
    // by id, serial and target.
    d.vendorID = "VEND";
    d.productID = "PROD";
    d.productRevision = "1";
    d.mediaFamily = 3;
    // A changer built from this reports ten slots; the row on the refused rename counts on that
    // number.
    d.numSlots = 10;
    return d;
}

// Builds a type 8 device and attaches the targets of the drives it holds. A drive device belongs
// to it when its own target is in the list: targets {1, 2} take in a type 7 device with target 1.
tlx::i_Device_t run_Changer(const S& a_id, std::vector<uint32_t> a_targets,
                            const S& a_product = "PROD")
{
    tlx::i_Device_t d = run_Device(8, a_id, "", 0);
    d.productID = a_product.c_str();
    peer_SetDriveTargets(d, a_targets);
    return d;
}

class RunTest;

// One scenario. The setup fills the catalogue and the device list before the run, and the check
// looks at catalogue, events and write count after it.
struct RunCase
{
    const char* name;
    std::function<void(RunTest&)> setup;
    std::function<void(RunTest&)> check;
    // True means the run has to throw. The check is still called afterwards, so it can look at
    // what the failed run left behind.
    bool fails = false;
};

// GoogleTest finds this by argument lookup and prints the row's name for a failing parameter
// instead of the raw bytes of the struct.
void PrintTo(const RunCase& a_case, std::ostream* a_os)
{
    *a_os << a_case.name;
}

// Serves both the parameterised scenarios and the plain TEST_F cases below. The plain ones have no
// parameter, so they must not call GetParam().
class RunTest : public agent_Fixture, public ::testing::WithParamInterface<RunCase>
{
public:
    void SetUp() override
    {
        life_WriteLatest(1);
        rm_test_StartBroker();
        ipc_Corba::Init(false, false, 0, nullptr);
        ipc_Corba::SetResolveWait(1, 10);
        m_previous = ipc_Corba::SetRegistry(&m_registry);
        // The copy is taken before a row's setup runs, so it still holds the old values when a row
        // changes operMode.
        m_saved = g_cmn.envVar;
        // m_run and m_rm point to the same object: m_run reaches the write counter and the
        // switches of the test class, m_rm is the pointer used for ordinary calls.
        m_run = new hw_CountingRM();
        m_rm = m_run;
        ASSERT_TRUE(m_rm->IsStarted());
        m_runSvc = Own(new hw_Service(m_svcScript));
        CORBA::Object_var svc = m_runSvc->_this();
        // Bound under this host's own name, the same name run_Device() puts into each device.
        m_registry.Bind(ipc_Corba::PathSvc(g_cmn.si.hostName), svc);
    }
    void Devices(std::vector<tlx::i_Device_t> a_devices) { m_runSvc->SetDevices(a_devices); }
    // Adds a library record whose SCSI id should equal the id of a changer if the run is to pair
    // them. The returned struct is the one sent in, not one read back from the catalogue.
    tlx::i_Library_t Lib(const S& a_name, const S& a_scsiID)
    {
        tlx::i_Library_t l = cat_Library(a_name);
        l.scsiID = a_scsiID.c_str();
        l.serialNo = "";
        m_rm->AddLibrary(l);
        return l;
    }
    // Every drive is created with index "1", so an index of 1 after the run may simply be the one
    // set here. Pass the id of a drive device as the SCSI id to have the two matched.
    void Drive(const S& a_name, const S& a_lib, const S& a_scsiID, const S& a_serial)
    {
        tlx::i_Drive_t d = cat_Drive(a_name, a_lib, "1");
        d.scsiID = a_scsiID.c_str();
        d.serialNo = a_serial.c_str();
        m_rm->AddDrive(d);
    }
    // The optical interface daemon of "Host" with a ZOV-E30 drive map.
    void LIF(std::vector<peer_LIF_i::Drive> a_map, CORBA::Long a_status)
    {
        peer_LIF_i* lif = Own(new peer_LIF_i());
        peer_LIF_i::Library lib;
        lib.hasMap = true;
        lib.map = std::move(a_map);
        // A status other than 0 stands for a failed map request: the row that passes 5 expects the
        // run to throw.
        lib.mapStatus = a_status;
        lif->SetLibrary(lib);
        CORBA::Object_var ref = lif->_this();
        m_registry.Bind(ipc_Corba::PathLIF(g_cmn.si.hostName, "Host"), ref);
    }
    // Reads the record by its present name. A run may rename a library, so a check has to ask for
    // the new name, such as "Host" for what setup added as "L1". Rows test bit 0x4 of the result,
    // the disabled mark.
    uint32_t LibStatus(const S& a_name)
    {
        tlx::i_Library_t l;
        dbo_SelectLibrary(a_name, l, m_rm->DB()).Execute();
        return l.status;
    }
    bool HasLib(const S& a_name)
    {
        // The _var owns the returned sequence and releases it on both ways out of the function.
        tlx::i_LibrarySeq_t_var all = m_rm->SelectAllLibraries();
        for (CORBA::ULong i = 0; i < all->length(); ++i)
        {
            if (a_name == all[i].libraryName.in())
            {
                return true;
            }
        }
        return false;
    }
    // "name@library:index" of every drive, in catalogue order.
    std::vector<S> Drives()
    {
        std::vector<S> out;
        tlx::i_DriveSeq_t_var all = m_rm->SelectAllDrives();
        for (CORBA::ULong i = 0; i < all->length(); ++i)
        {
            out.push_back(S(all[i].driveName.in()) + "@" + all[i].libraryName.in() + ":" +
                          all[i].driveIndex.in());
        }
        return out;
    }
    // Counts events by how their text begins, so that a row can ignore a variable tail such as a
    // device name or an error text.
    size_t Count(evt_Status_e a_status, const S& a_prefix)
    {
        size_t n = 0;
        for (const auto& t : Texts(a_status))
        {
            // Searching backwards from position 0 can match only at the very start, which makes
            // this a prefix test; the same words further inside a text do not count.
            n += t.rfind(a_prefix, 0) == 0 ? 1 : 0;
        }
        return n;
    }
    void Run()
    {
        // The mark has to be a named local: it then lasts until the verification returns or
        // throws, whereas an unnamed temporary would be gone before the call began.
        i_ResourceManager_i::RunMark verification(*m_run, i_ResourceManager_i::Run_e::VERIFICATION);
        m_rm->CfgVerifyHardware(false);
    }

    hw_CountingRM* m_run = nullptr;
    hw_Service* m_runSvc = nullptr;
};

TEST_P(RunTest, Scenario)
{
    const RunCase& c = GetParam();
    try
    {
        c.setup(*this);
    }
    catch (const tlx::i_ZynException& e)
    {
        // Reports the context and text carried by the exception and leaves the test, so the
        // verification never runs on a half-built catalogue.
        FAIL() << e.errorContext.in() << ": " << e.errorText.in();
    }
    // Drops events raised by the setup, so that counts cover the run alone. The write counter is
    // not reset here; rows that expect zero writes add no catalogue records in their setup.
    m_events.Clear();
    if (c.fails)
    {
        EXPECT_ANY_THROW(Run());
    }
    else
    {
        EXPECT_NO_THROW(Run());
    }
    // An ASSERT that fails inside the check leaves only that lambda, so the dump below is still
    // printed.
    c.check(*this);
    if (HasFailure())
    {
        for (const auto& d : Drives())
        {
            std::cerr << "drive: " << d << "\n";
        }
        for (const auto& t : Texts(evt_INFO, true))
        {
            std::cerr << "event: " << t << "\n";
        }
    }
}

// Both prefixes end with the opening quote of the device name. Rows count by prefix first and then
// search the text for the quoted name.
const S c_drvDev = "Failed to configure drive device '";
const S c_libDev = "Failed to configure library device '";

const RunCase c_cases[] = {
    {"NoDevicesButDrives",
     [](RunTest& t) {
         // Two drive devices, types 7 and 5, with no changer and no library record to hold them.
         // Each is reported once and nothing is written.
         t.Devices({run_Device(7, "d1", "", 1), run_Device(5, "d2", "", 2)});
     },
     [](RunTest& t)
     {
         EXPECT_EQ(t.Count(evt_ERROR, c_drvDev), 2u);
         EXPECT_EQ(t.m_run->m_writes.load(), 0);
     }},
    {"UndetectedLibraryAndItsDrivesDisabled",
     [](RunTest& t)
     {
         t.Lib("L1", "sgL1");
         t.Drive("D1", "L1", "a", "");
         t.Drive("D2", "L1", "b", "");
     },
     [](RunTest& t)
     {
         EXPECT_EQ(t.LibStatus("L1") & 0x4, 0x4u);
         EXPECT_EQ(life_DriveStatus(t.m_rm->DB(), "D1") & 0x4, 0x4u);
         EXPECT_EQ(life_DriveStatus(t.m_rm->DB(), "D2") & 0x4, 0x4u);
         EXPECT_EQ(t.Count(evt_WARNING, "Library disabled."), 1u);
         // Both drives carry the disabled bit, yet only the library is announced; its drives go
         // down with it without warnings of their own.
         EXPECT_EQ(t.Count(evt_WARNING, "Drive disabled."), 0u);
     }},
    {"RenamedLibraryDisablesItsDriveWithoutDevice",
     [](RunTest& t)
     {
         t.Lib("L1", "sgL1");
         t.Drive("D1", "L1", "a", "");
         t.Drive("D2", "L1", "b", "");
         // Target 2 is listed by the changer but no device answers for it, and no device has id
         // "b", so D2 is left without one while D1 is matched through "a".
         t.Devices({run_Changer("sgL1", {1, 2}), run_Device(7, "a", "", 1)});
     },
     [](RunTest& t)
     {
         // The verification names the library "Host"; its drive without a device is disabled
         // there, not left enabled because its record still named "L1".
         EXPECT_EQ(t.LibStatus("Host") & 0x4, 0u);
         EXPECT_EQ(life_DriveStatus(t.m_rm->DB(), "D1") & 0x4, 0u);
         EXPECT_EQ(life_DriveStatus(t.m_rm->DB(), "D2") & 0x4, 0x4u);
         EXPECT_EQ(t.Drives(), (std::vector<S>{"D1@Host:1", "D2@Host:1"}));
         EXPECT_EQ(t.Count(evt_WARNING, "Drive disabled."), 1u);
     }},
    {"SlaveRenamedByVerificationKeepsItsNameFromANewLibrary",
     [](RunTest& t)
     {
         // The first three records already hold the role names for their changers, so the fourth,
         // LIB2, is the one that has to be renamed.
         t.Lib("Host", "sgH");
         t.Lib("Attached", "sgA0");
         t.Lib("Attached1", "sgA1");
         t.Lib("LIB2", "sgL2");
         t.Devices({run_Changer("sgH", {}), run_Changer("sgA0", {}), run_Changer("sgA1", {}),
                    run_Changer("sgL2", {}), run_Changer("sgNew", {})});
     },
     [](RunTest& t)
     {
         // LIB2 becomes the slave "Attached2"; the new device takes the next free name.
         EXPECT_TRUE(t.HasLib("Attached2"));
         EXPECT_TRUE(t.HasLib("Attached3"));
         EXPECT_FALSE(t.HasLib("LIB2"));
         EXPECT_EQ(t.Count(evt_ERROR, c_libDev), 0u);
         EXPECT_TRUE(t.Texts(evt_ERROR).empty());
     }},
    {"RenameRefusedKeepsDrivesAndSlotsInTheirLibrary",
     [](RunTest& t)
     {
         t.Lib("LIB1", "sgL1");
         t.Lib("Host", "sgOld");
         t.Drive("D1", "LIB1", "a", "");
         // Only sgL1 is present. Its record would take the name "Host", but the record for sgOld
         // still holds it although its device is gone.
         t.Devices({run_Changer("sgL1", {1}), run_Device(7, "a", "", 1)});
     },
     [](RunTest& t)
     {
         // "Host" is taken by the old record: LIB1 keeps its name, and its drive and slots stay
         // with it instead of moving to the other library.
         EXPECT_EQ(t.Count(evt_ERROR, "Failed to update library record in RMDB: "), 1u);
         EXPECT_EQ(t.Drives(), (std::vector<S>{"D1@LIB1:1"}));
         tlx::i_SlotSeq_t_var slots = t.m_rm->SelectAllSlots();
         for (CORBA::ULong i = 0; i < slots->length(); ++i)
         {
             EXPECT_STREQ(slots[i].libraryName.in(), "LIB1");
         }
         // Ten is the numSlots value from run_Device(). The count also ensures that the loop above
         // really compared something.
         EXPECT_EQ(slots->length(), 10u);
         EXPECT_EQ(t.LibStatus("Host") & 0x4, 0x4u);
     }},
    {"TwoLibrariesForOneDevice",
     [](RunTest& t)
     {
         t.Lib("A", "sgX");
         t.Lib("B", "sgX");
         t.Devices({run_Changer("sgX", {})});
     },
     [](RunTest& t)
     {
         // The matched record may be renamed for its role; the second one is disabled.
         EXPECT_EQ(t.LibStatus("B") & 0x4, 0x4u);
         tlx::i_LibrarySeq_t_var all = t.m_rm->SelectAllLibraries();
         // Stops here on any other count, since the next lines index both records.
         ASSERT_EQ(all->length(), 2u);
         // The two tests together mean exactly one record is disabled. With statuses 0x4 and 0, OR
         // gives 0x4 and AND gives 0; if both were disabled, AND would give 0x4 and the second
         // test would fail.
         EXPECT_EQ((all[0].status | all[1].status) & 0x4, 0x4u);
         EXPECT_NE(all[0].status & all[1].status & 0x4, 0x4u);
         EXPECT_EQ(t.Count(evt_ERROR, c_libDev), 0u);
     }},
    {"TargetsOneAndTwoOnlyTwoFound",
     [](RunTest& t) {
         // The catalogue starts without a library, so the changer produces the only one. Target 1
         // has no device: that is no error, and just the drive at target 2 is added.
         t.Devices({run_Changer("sgN", {1, 2}), run_Device(7, "d2", "", 2)});
     },
     [](RunTest& t)
     {
         tlx::i_LibrarySeq_t_var all = t.m_rm->SelectAllLibraries();
         EXPECT_EQ(all->length(), 1u);
         EXPECT_EQ(t.Count(evt_INFO, "Drive added to RMDB."), 1u);
         EXPECT_EQ(t.Count(evt_ERROR, c_drvDev), 0u);
     }},
    {"SerialMismatchReplacedDriveInheritsTheRecord",
     [](RunTest& t)
     {
         t.Lib("L1", "sgL1");
         // The record and the device share the id "dev3" but differ in serial. The run keeps D1
         // and writes the new serial into it, rather than disabling it and adding a second drive.
         t.Drive("D1", "L1", "dev3", "S-OLD");
         t.Devices({run_Changer("sgL1", {3}), run_Device(7, "dev3", "S-NEW", 3)});
     },
     [](RunTest& t)
     {
         EXPECT_EQ(t.Drives().size(), 1u);
         EXPECT_EQ(t.Count(evt_INFO, "Drive added to RMDB."), 0u);
         tlx::i_Drive_t d;
         dbo_SelectDrive("D1", d, t.m_rm->DB()).Execute();
         EXPECT_STREQ(d.serialNo.in(), "S-NEW");
         EXPECT_EQ(d.status & 0x4, 0u);
         EXPECT_EQ(t.Count(evt_WARNING, "Drive disabled."), 0u);
     }},
    {"ZovMapWithMissingEntriesLeavesThoseUnassigned",
     [](RunTest& t)
     {
         // The map names only /dev/oda0, the path run_Device() builds for "oda0". That drive is
         // added; "oda1" has no entry and is reported by name instead of being given a guessed
         // place.
         t.LIF({{1001, "/dev/oda0", "sg1"}}, 0);
         t.Devices({run_Changer("sgZ", {}, "ZOV-E30M"), run_Device(7, "oda0", "", 1),
                    run_Device(7, "oda1", "", 2)});
     },
     [](RunTest& t)
     {
         EXPECT_EQ(t.Count(evt_INFO, "Drive added to RMDB."), 1u);
         // ASSERT rather than EXPECT, because back() on the next line needs at least one error
         // text.
         ASSERT_EQ(t.Count(evt_ERROR, c_drvDev), 1u);
         EXPECT_NE(t.Texts(evt_ERROR).back().find("'oda1'"), std::string::npos);
     }},
    {"ZovMapFailureBeforeAnyWrite",
     [](RunTest& t)
     {
         t.LIF({}, 5);
         t.Devices({run_Changer("sgZ", {}, "ZOV-E30M"), run_Device(7, "oda0", "", 1)});
     },
     [](RunTest& t)
     {
         EXPECT_EQ(t.Count(evt_ERROR, "Failed to collect drive mapping data"), 1u);
         // The map is fetched before the catalogue is touched, so a failure there leaves no partly
         // configured library behind.
         EXPECT_EQ(t.m_run->m_writes.load(), 0);
         EXPECT_FALSE(t.HasLib("Host"));
     },
     true},
    {"SyntheticLibraryNumbersTheDrives",
     [](RunTest& t)
     {
         g_cmn.envVar.operMode = TLX_NO_LA_MODE;
         t.Lib("Tovak_Line", "");
         t.Lib("Host", "sgH");
         // The changer lists target 9, which neither drive has, and the drives sit at 4 and 5.
         // They still become 1 and 2, so the numbers come from neither the changer nor the
         // targets.
         t.Devices({run_Changer("sgH", {9}), run_Device(7, "a", "", 4), run_Device(7, "b", "", 5)});
     },
     [](RunTest& t)
     {
         EXPECT_FALSE(t.HasLib("Host"));
         EXPECT_TRUE(t.HasLib("Tovak_Line"));
         EXPECT_EQ(t.Count(evt_INFO, "Drive added to RMDB."), 2u);
         EXPECT_EQ(t.Count(evt_ERROR, c_libDev), 0u);
         // The changer is ignored; the drive devices are numbered in the order collected.
         EXPECT_EQ(t.Drives(), (std::vector<S>{"LTO1@Tovak_Line:1", "LTO2@Tovak_Line:2"}));
     }},
    {"OrphanDriveDeletedOrphanSlotKept",
     [](RunTest& t)
     {
         t.Lib("Gone", "sgG");
         t.Drive("D1", "Gone", "a", "");
         // Removing the library after adding the drive leaves D1 in the catalogue with no library,
         // the state the run has to clear up.
         t.m_rm->RemoveLibrary("Gone");
         // The slot is handed to the test class directly, as it names a library that was never
         // added.
         t.m_run->m_extraSlots.push_back(life_Slot("Vanished", "1001"));
     },
     [](RunTest& t)
     {
         EXPECT_TRUE(t.Drives().empty());
         EXPECT_EQ(t.Count(evt_WARNING, "Drive 'D1' assigned to unexisting library ''."), 1u);
         EXPECT_EQ(t.Count(evt_WARNING, "Slot '1001' belongs to unexisting library 'Vanished'."),
                   1u);
     }},
    {"RefusedLibraryAdditionReportsItsDevices",
     [](RunTest& t)
     {
         // With the addition refused, one cause yields three errors: one for the record, one for
         // the changer and one for the drive that has nowhere to go.
         t.m_run->m_refuseAddLibrary = true;
         t.Devices({run_Changer("sgR", {1}), run_Device(7, "r1", "SR1", 1)});
     },
     [](RunTest& t)
     {
         EXPECT_TRUE(t.Drives().empty());
         EXPECT_EQ(t.Count(evt_ERROR, "Failed to add library to RMDB: "), 1u);
         ASSERT_EQ(t.Count(evt_ERROR, c_libDev), 1u);
         ASSERT_EQ(t.Count(evt_ERROR, c_drvDev), 1u);
         // The drive's error is the last one, so it is reported after the library's.
         EXPECT_NE(t.Texts(evt_ERROR).back().find("'r1'"), std::string::npos);
     }},
    {"RuzAddressFromTheFirstLibraryThatHasOne",
     [](RunTest& t)
     {
         // The first library takes the host role; the RUZ-U10 one, second, is matched as
         // "Attached" once its controller address has produced its device.
         t.Lib("A", "sgA");
         tlx::i_Library_t h = cat_Library("Attached");
         h.scsiID = "";
         h.serialNo = "";
         h.controlDevice = "";
         h.IPAddress = "10.0.0.5";
         t.m_rm->AddLibrary(h);
         peer_LIF_i* lif = t.Own(new peer_LIF_i());
         peer_LIF_i::Library lib;
         lib.address = "10.0.0.5";
         // The address is listed as reachable as well as set, and it equals the one in the library
         // record.
         lib.reachable = {"10.0.0.5"};
         lif->SetLibrary(lib);
         CORBA::Object_var ref = lif->_this();
         t.m_registry.Bind(ipc_Corba::PathLIF(g_cmn.si.hostName, "Attached"), ref);
         // The same object answers under both role names, so the lookup does not depend on which
         // name the run uses.
         t.m_registry.Bind(ipc_Corba::PathLIF(g_cmn.si.hostName, "Host"), ref);
         t.Devices({run_Changer("sgA", {})});
     },
     [](RunTest& t)
     {
         EXPECT_EQ(t.LibStatus("Host") & 0x4, 0u);
         EXPECT_EQ(t.LibStatus("Attached") & 0x4, 0u);
         EXPECT_EQ(t.Count(evt_WARNING, "Library disabled."), 0u);
         EXPECT_EQ(t.Count(evt_INFO, "Sony L10 Library connection established."), 1u);
         EXPECT_TRUE(t.Texts(evt_ERROR).empty());
     }},
    {"WrongModeLibraryDeleted", [](RunTest& t) { t.Lib("Korvoline", ""); },
     [](RunTest& t) { EXPECT_FALSE(t.HasLib("Korvoline")); }},
    {"DiskAndTapeIgnored",
     [](RunTest& t) {
         // Types 0 and 1 are passed over silently, unlike types 7 and 5 in the first row, which
         // raise an error when no library takes them.
         t.Devices({run_Device(0, "disk", "", 1), run_Device(1, "tape", "", 2)});
     },
     [](RunTest& t)
     {
         EXPECT_TRUE(t.Texts(evt_ERROR).empty());
         EXPECT_EQ(t.m_run->m_writes.load(), 0);
     }},
};

// The row name becomes the last part of the test name, so it must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Run, RunTest, ::testing::ValuesIn(c_cases),
                         [](const ::testing::TestParamInfo<RunCase>& a_info)
                         { return S(a_info.param.name); });

// A catalogue in line with the devices: the second run writes nothing. The matched library
// takes the name of its role ("Host"), the new drive is named after its family.
TEST_F(RunTest, SecondRunWritesNothing)
{
    Lib("L1", "sgL1");
    Drive("D1", "L1", "dev3", "S-OLD");
    // Gives the first run three things to write: the library's new name, the changed serial of
    // dev3, and a new drive for dev4.
    Devices({run_Changer("sgL1", {3, 4}), run_Device(7, "dev3", "S-NEW", 3),
             run_Device(7, "dev4", "S4", 4)});
    Run();
    // Shows that the counter does register writes; without this, the zero after the second run
    // would prove little.
    EXPECT_GT(m_run->m_writes.load(), 0);
    const std::vector<S> first = Drives();
    // The indexes follow the places in the changer's target list {3, 4}: target 3 is drive 1 and
    // target 4 is drive 2.
    EXPECT_EQ(first, (std::vector<S>{"D1@Host:1", "LTO2@Host:2"}));
    // Counter and events are cleared between the runs, so the checks below see only the second
    // one.
    m_run->m_writes = 0;
    m_events.Clear();
    Run();
    EXPECT_EQ(m_run->m_writes.load(), 0);
    EXPECT_EQ(Drives(), first);
    EXPECT_TRUE(Texts(evt_ERROR).empty());
}

} // namespace

// The RUZ-U10 controller address taken from a library goes when no library has it any more; an
// address the operator set without a library stays.
TEST_F(RunTest, RuzAddressOfAVanishedLibraryIsCleared)
{
    tlx::i_Library_t h = cat_Library("Attached");
    h.scsiID = h.serialNo = h.controlDevice = "";
    // The library is known by its address alone; no changer device is scripted for it.
    h.IPAddress = "10.0.0.5";
    m_rm->AddLibrary(h);
    peer_LIF_i* lif = Own(new peer_LIF_i());
    peer_LIF_i::Library lib;
    lib.address = "10.0.0.5";
    lib.reachable = {"10.0.0.5"};
    lif->SetLibrary(lib);
    CORBA::Object_var ref = lif->_this();
    m_registry.Bind(ipc_Corba::PathLIF(g_cmn.si.hostName, "Attached"), ref);
    m_registry.Bind(ipc_Corba::PathLIF(g_cmn.si.hostName, "Host"), ref);
    Run();
    // Asks the manager anew at each call, so each check sees the value after the latest run. The
    // text is copied before the _var frees the returned string.
    auto address = [&]
    {
        CORBA::String_var a = m_rm->GetODAIPAddress();
        return S(a.in());
    };
    EXPECT_EQ(address(), "10.0.0.5");

    tlx::i_LibrarySeq_t_var all = m_rm->SelectAllLibraries();
    for (CORBA::ULong i = 0; i < all->length(); ++i)
    {
        // Names are taken from the catalogue because the run may have renamed the record. The loop
        // walks the returned sequence, so removals do not disturb it.
        m_rm->RemoveLibrary(all[i].libraryName.in());
    }
    // The interface daemon is still bound and still reports the address, so it is the missing
    // library record that makes the run clear it.
    Run();
    EXPECT_EQ(address(), "");

    // There is still no library at this point. What differs from the step before is that this
    // address was set directly and not taken from a library record, so the run must leave it
    // alone.
    m_rm->SetODAIPAddress("10.0.0.9");
    Run();
    EXPECT_EQ(address(), "10.0.0.9");
}
