// The optical interface daemon of this host and the RUZ-U10 controller address: names chosen for
// a validated address, starts through the service daemon, the address file, and the device
// records of the Sony library and its drives (a drive's generic SCSI device is a tgtd disk).

#include <fstream>

#include "agent_test_util.h"
#include "catalog_test_util.h"
#include "oda_backend.h"
#include "peer_lif.h"
#include "tgt_target.h"
#include "zyn_rmcodes.h"

namespace
{

// The scripted service daemon plays the start of an interface daemon: its Execute hook calls Serve
// with the name and address it was handed. A test thus sees both which start was requested and a
// daemon that then answers.
class LIFTest : public agent_Fixture
{
public:
    void SetUp() override
    {
        StartFrame(g_cmn.si.hostName, 1);
        // A started daemon registers under the library name it was given.
        m_svcScript.Always("Execute",
                           [this]
                           {
                               // Argument 0 is the program, 1 the library name and 2 the
                               // controller address.
                               const auto args = m_svcScript.Calls("Execute").back().args;
                               Serve(args.at(1), args.at(2));
                           });
    }
    // A daemon for the library, answering for the reachable controller address.
    peer_LIF_i* Serve(const std::string& a_lib, const std::string& a_address,
                      std::vector<peer_LIF_i::Drive> a_drives = {})
    {
        auto* lif = Own(new peer_LIF_i());
        peer_LIF_i::Library l;
        l.address = a_address;
        // The addresses at which the controller answers; validating another well-formed one gives
        // false.
        l.reachable = {"10.0.0.5", "ruz.example.com"};
        l.drives = std::move(a_drives);
        lif->SetLibrary(l);
        CORBA::Object_var ref = lif->_this();
        m_registry.Bind(Path(a_lib), ref);
        // Remembered so that a test can later unbind or drop the daemon.
        m_lifs.emplace_back(a_lib, lif);
        return lif;
    }
    std::vector<std::string> Path(const std::string& a_lib)
    {
        return ipc_Corba::PathLIF(g_cmn.si.hostName, a_lib);
    }
    void Libraries(const std::vector<std::string>& a_names)
    {
        // Replaces the whole catalogue of libraries. The sequence is a copy, so removing records
        // while walking through it does no harm.
        tlx::i_LibrarySeq_t_var old = m_rm->SelectAllLibraries();
        for (CORBA::ULong i = 0; i < old->length(); ++i)
        {
            m_rm->RemoveLibrary(old[i].libraryName);
        }
        for (const std::string& n : a_names)
        {
            tlx::i_Library_t l = cat_Library(n);
            m_rm->AddLibrary(l);
        }
    }
    std::vector<std::string> AllTexts() const { return Texts(evt_INFO, true); }
    bool Has(const std::string& a_text) const
    {
        for (const auto& t : AllTexts())
        {
            // Compares whole texts, so blanks and line ends at the end of a message count too.
            if (t == a_text)
            {
                return true;
            }
        }
        return false;
    }

    std::vector<std::pair<std::string, peer_LIF_i*>> m_lifs;
};

TEST_F(LIFTest, ValidatedAddressNamesTheDaemonHostOrAttached)
{
    // Fills Attached and Attached1 to Attached31, 32 names in all, so the next free one is
    // Attached32.
    std::vector<std::string> all32{"Attached"};
    for (int i = 1; i < 32; ++i)
    {
        all32.push_back("Attached" + std::to_string(i));
    }
    struct Case
    {
        std::vector<std::string> libs;
        std::string name;
    };
    // Host is chosen only for an empty catalogue: the last case has no Host either and still gets
    // Attached32. Otherwise the first free name wins, so a gap before Attached2 gives Attached.
    const std::vector<Case> cases = {
        {{}, "Host"},
        {{"Host"}, "Attached"},
        {{"Host", "Attached"}, "Attached1"},
        {{"Host", "Attached", "Attached1"}, "Attached2"},
        {{"Host", "Attached2"}, "Attached"},
        {all32, "Attached32"},
    };
    tlx::i_ResourceManager_var ref = m_rm->_this();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Libraries(c.libs);
        for (const auto& l : m_lifs)
        {
            // A daemon left from an earlier case could be found under the chosen name, and then no
            // start would be requested.
            m_registry.Unbind(Path(l.first));
        }
        m_svcScript.Clear();
        // Clear has dropped the hook from SetUp along with the calls, so it is installed again.
        m_svcScript.Always("Execute",
                           [this]
                           {
                               const auto args = m_svcScript.Calls("Execute").back().args;
                               Serve(args.at(1), args.at(2));
                           });
        // The chosen name is not returned; it shows in the arguments of the start below.
        EXPECT_TRUE(ref->ValidateL10IPAddress("10.0.0.5"));
        ASSERT_EQ(m_svcScript.Count("Execute"), 1u) << ::testing::PrintToString(AllTexts());
        EXPECT_EQ(m_svcScript.Calls("Execute").back().args,
                  (std::vector<std::string>{std::to_string(tlx::i_ZYNODALIF), c.name, "10.0.0.5"}));
        CORBA::String_var a = ref->GetODAIPAddress();
        // A successful validation also stores the address.
        EXPECT_STREQ(a.in(), "10.0.0.5");
    }
    EXPECT_TRUE(Has("ValidateL10IPAddress libseq = 0, libname  = Host"));
    EXPECT_TRUE(Has("ValidateL10IPAddress version RUZ-U10 1.00"));
}

TEST_F(LIFTest, EmptyBadAndUnreachableAddresses)
{
    tlx::i_ResourceManager_var ref = m_rm->_this();
    CORBA::String_var a = ref->GetODAIPAddress();
    EXPECT_STREQ(a.in(), "");
    // A good address to begin with, so that a refused one can be seen to leave it in place.
    ref->SetODAIPAddress("10.1.1.1");
    // Bad addresses are refused before they are stored or handed to a daemon.
    for (const char* bad : {"-oProxyCommand=x", "10.0.0.5 --all", "a;b", "host/name", "a..b"})
    {
        SCOPED_TRACE(bad);
        // The texts differ in what is wrong: a leading dash, a blank with more text, a semicolon,
        // a slash, an empty part between two dots. Both operations must refuse them alike.
        EXPECT_EQ(cat_CodeOf([&] { ref->ValidateL10IPAddress(bad); }), ie_INVALID_ARG);
        EXPECT_EQ(cat_CodeOf([&] { ref->SetODAIPAddress(bad); }), ie_INVALID_ARG);
        a = ref->GetODAIPAddress();
        EXPECT_STREQ(a.in(), "10.1.1.1");
    }
    // No daemon was started for a refused address, so the check comes before any start.
    EXPECT_EQ(m_svcScript.Count("Execute"), 0u);
    // Empty: false, nothing looked up or started, the address cleared.
    m_events.Clear();
    EXPECT_FALSE(ref->ValidateL10IPAddress(""));
    a = ref->GetODAIPAddress();
    EXPECT_STREQ(a.in(), "");
    EXPECT_EQ(m_svcScript.Count("Execute"), 0u);
    // The name Host is chosen and logged, but not looked up in the registry.
    EXPECT_EQ(m_registry.Count(Path("Host")), 0);
    // Compares the complete list of events, so any further step taken for an empty address would
    // show.
    EXPECT_EQ(AllTexts(),
              (std::vector<std::string>{"ValidateL10IPAddress started ",
                                        "ValidateL10IPAddress lib from RMDB selected  = 0",
                                        "ValidateL10IPAddress libseq = 0, libname  = Host"}));
    // A host name is an address too; one the controller does not answer gives false.
    EXPECT_TRUE(ref->ValidateL10IPAddress("ruz.example.com"));
    // With Host in the catalogue the next validation uses the name Attached, and the hook starts a
    // daemon for it that does not reach 10.9.9.9.
    Libraries({"Host"});
    EXPECT_FALSE(ref->ValidateL10IPAddress("10.9.9.9"));
}

TEST_F(LIFTest, AddressIsNeverValidatedThroughAnotherLibrarysDaemon)
{
    peer_LIF_i* host = Serve("Host", "10.0.0.5");
    m_rm->VerifyOdsAgents(); // caches the daemon of "Host"
    std::string lib;
    tlx::i_libsdkinterface_var cached = m_rm->LIFRef(&lib);
    EXPECT_EQ(lib, "Host");
    // Host is taken now, so the validation must go to a daemon named Attached.
    Libraries({"Host"});
    // The daemon of "Attached" is started but never registers.
    m_svcScript.Clear();
    tlx::i_ResourceManager_var ref = m_rm->_this();
    // The start is requested, but the look-up then fails; the cached daemon of Host must not stand
    // in for it.
    EXPECT_EQ(cat_CodeOf([&] { ref->ValidateL10IPAddress("10.0.0.5"); }), ie_IPC_RESOLVE);
    ASSERT_EQ(m_svcScript.Count("Execute"), 1u);
    EXPECT_EQ(m_svcScript.Calls("Execute")[0].args[1], "Attached");
    EXPECT_TRUE(Has("Sony LIF interface not running. Starting. "));
    (void)host;
}

TEST_F(LIFTest, GetLIFNeverStartsAndVerifyReplacesTheCache)
{
    m_events.Clear();
    try
    {
        m_rm->GetLIF();
        // Reached only if GetLIF returns without a daemon, which the catch block alone would not
        // notice.
        ADD_FAILURE() << "GetLIF without a daemon succeeded";
    }
    catch (const zyn_Error& e)
    {
        EXPECT_EQ(e.GetError(), ie_IMPOSSIBLE);
    }
    EXPECT_TRUE(Has("Drive Interface is not started. Please ensure TLX is running.\n"));
    // GetLIF reports the missing daemon and leaves starting it to others.
    EXPECT_EQ(m_svcScript.Count("Execute"), 0u);
    Serve("Korvoline", "");
    m_rm->GetLIF();
    // Look-ups so far; the second GetLIF must not add to them, which shows that it used the cached
    // reference.
    const int lookUps = m_registry.Count(Path("Korvoline"));
    m_rm->GetLIF(); // valid: no look-up
    EXPECT_EQ(m_registry.Count(Path("Korvoline")), lookUps);
    // VerifyOdsAgents looks "Host" up whatever is cached; not found, it starts it.
    m_rm->VerifyOdsAgents();
    ASSERT_EQ(m_svcScript.Count("Execute"), 1u);
    // The address argument is empty because none has been stored in this test.
    EXPECT_EQ(m_svcScript.Calls("Execute")[0].args,
              (std::vector<std::string>{std::to_string(tlx::i_ZYNODALIF), "Host", ""}));
    std::string lib;
    tlx::i_libsdkinterface_var cached = m_rm->LIFRef(&lib);
    // The hook registered the started daemon, and it has taken the place of Korvoline in the
    // cache.
    EXPECT_EQ(lib, "Host");
}

TEST_F(LIFTest, AddressFile)
{
    struct Case
    {
        const char* text;
        const char* preset;
        const char* address;
    };
    // The blank before the equals sign is needed, the one after it is not. The first entry wins,
    // an address already set is kept over the file, and one with a leading dash is not taken.
    for (const Case& c : std::vector<Case>{
             {"IPAddress = 10.0.0.5\n", "", "10.0.0.5"},
             {"IPAddress =10.0.0.6", "", "10.0.0.6"},
             {"IPAddress= 10.0.0.7", "", ""},
             {"Other = x\nIPAddress = 10.0.0.8 IPAddress = 10.0.0.9", "", "10.0.0.8"},
             {"IPAddress = 10.0.0.5", "10.1.1.1", "10.1.1.1"},
             {"IPAddress = -x", "", ""},
             {"", "", ""},
         })
    {
        SCOPED_TRACE(c.text);
        // Also removes the address left by the case before, which would otherwise take precedence
        // over the file.
        m_rm->SetODAIPAddress(c.preset);
        std::ofstream(std::string(g_cmn.dirs.etc + "L10.cfg")) << c.text;
        m_rm->ParseL10IPaddress();
        CORBA::String_var a = m_rm->GetODAIPAddress();
        EXPECT_STREQ(a.in(), c.address);
    }
    // Without the file the address simply stays empty.
    std::remove(std::string(g_cmn.dirs.etc + "L10.cfg").c_str());
    m_rm->SetODAIPAddress("");
    m_rm->ParseL10IPaddress();
    CORBA::String_var a = m_rm->GetODAIPAddress();
    EXPECT_STREQ(a.in(), "");
}

TEST_F(LIFTest, LibraryDeviceRecord)
{
    tlx::i_Device_t d{};
    d.deviceType = 0;
    // With no address stored there is no library to ask, so the record stays as it is and no event
    // is written.
    m_rm->GetODAL10device(d);
    EXPECT_EQ(d.deviceType, 0);
    EXPECT_TRUE(m_events.Events().empty());
    // The daemon is not running: error event, record untouched.
    m_rm->SetODAIPAddress("10.0.0.5");
    // An address without a daemon is reported, but neither starts one nor raises an error to the
    // caller.
    m_rm->GetODAL10device(d);
    EXPECT_EQ(d.deviceType, 0);
    EXPECT_TRUE(Has("Sony LIF interface not running. "));
    Serve("Host", "10.0.0.5");
    m_rm->GetODAL10device(d);
    EXPECT_STREQ(d.vendorID.in(), "SONY");
    EXPECT_STREQ(d.productID.in(), "RUZ-U10");
    EXPECT_STREQ(d.productRevision.in(), "RUZ-U10 1.00");
    EXPECT_EQ(d.deviceType, 8);
    EXPECT_EQ(d.mediaFamily, mf_ODA);
    EXPECT_EQ(d.numSlots, 10u);
    EXPECT_EQ(d.numMailslots, 10u);
    // Serve was given no drives here, yet the record lists the indexes 1001 and 1002.
    ASSERT_EQ(d.drivesIndex.length(), 2u);
    EXPECT_EQ(d.drivesIndex[0], 1001u);
    EXPECT_EQ(d.drivesIndex[1], 1002u);
    EXPECT_STREQ(d.IPAddress.in(), "10.0.0.5");
    EXPECT_STREQ(d.host.in(), g_cmn.si.hostName.c_str());
    EXPECT_TRUE(Has("Sony L10 Library connection established. Library version = RUZ-U10 1.00"));
}

TEST_F(LIFTest, DriveRecordsReadTheGenericSCSIDevice)
{
    tgt_Target t;
    std::string why;
    // Without tgtd there is no disk to read, so the test is skipped and not failed.
    if (!t.Start(&why))
    {
        GTEST_SKIP() << "tgtd cannot start: " << why;
    }
    const int tid = t.AddTarget("oda");
    // The vendor and product given here are what the record of the first drive must show.
    t.AddDisk(tid, 1, 16, "vendor_id=SONY,product_id=ODS-D380U");
    t.Bind(tid);
    oda_Backend backend;
    backend.AddDrive("oda0", "SN0");
    backend.AddDrive("oda1", "SN1");
    backend.AddDrive("oda2", "SN2");
    // This drive fails when asked for its information. It must be left out of the list with an
    // event, and the other two must still be returned.
    backend.ScriptFailure("oda2", "GetDeviceInformation", 5);
    // Each drive has its slot index, its device name and the address of its generic SCSI device,
    // which only the first one has.
    Serve("Host", "", {{1001, "oda0", t.URL(tid, 1)}, {1002, "oda1", ""}, {1003, "oda2", ""}});
    tlx::i_DeviceSeq_t list;
    m_rm->GetODADrives(list);
    ASSERT_EQ(list.length(), 2u);
    // The daemon reports the bare name oda0; the record carries it with /dev/ in front.
    EXPECT_STREQ(list[0].deviceName.in(), "/dev/oda0");
    EXPECT_EQ(list[0].deviceSlot, 1001u);
    EXPECT_STREQ(list[0].vendorID.in(), "SONY");
    // The unit number comes from the generic SCSI device, where the disk was added as unit 1.
    EXPECT_EQ(list[0].lun, 1u);
    EXPECT_STREQ(list[0].deviceID.in(), t.URL(tid, 1).c_str());
    EXPECT_STREQ(list[0].productSerialNumber.in(), "SN0");
    EXPECT_STREQ(list[0].productID.in(), "ODS-D380U");
    EXPECT_EQ(list[0].deviceType, 7);
    // No generic SCSI device: a record with address 0 and no identifiers.
    EXPECT_STREQ(list[1].deviceName.in(), "/dev/oda1");
    // A sum of zero covers the four address fields in one check.
    EXPECT_EQ(list[1].port + list[1].channel + list[1].id + list[1].lun, 0u);
    EXPECT_STREQ(list[1].vendorID.in(), "");
    EXPECT_STREQ(list[1].deviceID.in(), "");
    EXPECT_TRUE(Has("Not able to get Drive Information."));
    // A stale daemon is replaced by the one of "Korvoline" in the stand-alone edition.
    g_cmn.envVar.isKVL = true;
    // The daemon of Host, the last one served; it is also the one GetODADrives has just used.
    peer_LIF_i* host = m_lifs.back().second;
    // Taken out of the list before it is dropped, so no pointer to it remains there.
    m_lifs.pop_back();
    Drop(host);
    Serve("Korvoline", "", {{1, "oda1", ""}});
    tlx::i_DeviceSeq_t kvl;
    // The cached reference now leads to a daemon that is gone, so the call has to look for a new
    // one under the name of this edition.
    m_rm->GetODADrives(kvl);
    ASSERT_EQ(kvl.length(), 1u);
    EXPECT_EQ(kvl[0].deviceSlot, 1u);
    std::string lib;
    tlx::i_libsdkinterface_var cached = m_rm->LIFRef(&lib);
    EXPECT_EQ(lib, "Korvoline");
}

} // namespace
