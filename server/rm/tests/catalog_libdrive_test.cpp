// Library and drive catalogue operations on the servant: round trips, the system state's drive
// counters, the hardware-information cache, UpdateDriveIDs through a library agent, refusals.

#include <optional>
#include <string>

#include "catalog_test_util.h"
#include "peer_la.h"

namespace
{

// Drives catalogue calls through the CORBA reference of an in-process servant and compares the
// stored rows with what the servant holds in memory. cat_RegisterLib puts a library into the
// system state on its own, so a case can have the catalogue row, the registration, both or
// neither. A drive added or removed is followed through its row, the library's drive count and the
// hardware-information cache. Refusals are compared as codes, which cat_CodeOf takes from the call
// handed to it. The derived fixture adds a scripted library agent and leaves the broker before the
// servant goes.
class CatalogTest : public ::testing::Test
{
protected:
    // The broker has to run before the servant is created and activated by _this(). A failed
    // assertion here skips the test body, but TearDown still runs, so m_rm is set before the
    // check.
    void SetUp() override
    {
        rm_test_StartBroker();
        m_rm = new cat_CountingRM();
        ASSERT_TRUE(m_rm->IsStarted());
        m_ref = m_rm->_this();
    }
    // The order matters: the client reference goes first, then the threads stop, and only then is
    // the servant's own reference given up, since that may destroy the object the threads work on.
    void TearDown() override
    {
        m_ref = tlx::i_ResourceManager::_nil();
        m_rm->StopThreads();
        m_rm->_remove_ref();
    }
    // Adds a library and returns its key.
    int32_t AddLib(const std::string& a_name)
    {
        // AddLibrary takes the record in and out, so the key is read from the same variable after
        // the call. It is narrowed to a signed value because the system-state helpers are handed
        // signed keys.
        tlx::i_Library_t lib = cat_Library(a_name);
        m_ref->AddLibrary(lib);
        return static_cast<int32_t>(lib.libraryKey);
    }

    // Declared first, so it exists before SetUp runs and is destroyed after the other members.
    rm_TestRoot m_root;
    // Direct pointer to the servant, for state the interface does not show. It stands for the
    // reference that TearDown gives back with _remove_ref.
    cat_CountingRM* m_rm = nullptr;
    tlx::i_ResourceManager_var m_ref;
};

TEST_F(CatalogTest, LibraryRoundTrip)
{
    tlx::i_LibrarySeq_t_var none = m_ref->SelectAllLibraries();
    EXPECT_EQ(none->length(), 0u);

    tlx::i_Library_t lib = cat_Library("LIB1");
    m_ref->AddLibrary(lib);
    EXPECT_GT(lib.libraryKey, 0u); // the record comes back as the database left it

    tlx::i_Library_t_var sel = m_ref->SelectLibrary("LIB1");
    EXPECT_EQ(sel->libraryKey, lib.libraryKey);
    EXPECT_STREQ(sel->host.in(), "host1");
    EXPECT_STREQ(sel->serialNo.in(), "LIB-SN-1");

    lib.host = "host2";
    lib.loadNr = 17;
    // A separate copy of the record as sent, because the call may write to lib and a comparison
    // with itself would prove nothing.
    const tlx::i_Library_t sent = lib;
    m_ref->UpdateLibrary(lib);
    EXPECT_STREQ(lib.host.in(), sent.host.in());
    // Assigning to the _var frees the record it held before, so the same variable can take one
    // result after another.
    sel = m_ref->SelectLibrary("LIB1");
    EXPECT_STREQ(sel->host.in(), "host2");
    EXPECT_EQ(sel->loadNr, 17);

    tlx::i_LibrarySeq_t_var all = m_ref->SelectAllLibraries();
    ASSERT_EQ(all->length(), 1u);
    EXPECT_STREQ(all[0].libraryName.in(), "LIB1");

    m_ref->RemoveLibrary("LIB1");
    // The result is held in a _var inside the lambda so that a select that unexpectedly succeeds
    // does not leak its record.
    EXPECT_EQ(cat_CodeOf([&] { tlx::i_Library_t_var r = m_ref->SelectLibrary("LIB1"); }),
              rmdb_NOT_FOUND);
}

// Sets up the two lopsided cases: GHOST is registered under key 99 but has no row, and LIB2 has a
// row but no registration. LIB1 has both and loses both.
TEST_F(CatalogTest, RemoveLibraryUnregistersOnlyWhenTheCatalogueRowIsGone)
{
    const int32_t key = AddLib("LIB1");
    cat_RegisterLib(*m_rm, key, "LIB1", 2, tlx::i_LibraryAgent::_nil());
    cat_RegisterLib(*m_rm, 99, "GHOST", 1, tlx::i_LibraryAgent::_nil());

    // Not in the catalogue: the call fails and the registration stays.
    EXPECT_EQ(cat_CodeOf([&] { m_ref->RemoveLibrary("GHOST"); }), rmdb_NOT_FOUND);
    EXPECT_EQ(cat_DrivesAvailable(*m_rm, 99), 1);

    m_ref->RemoveLibrary("LIB1");
    // The helper answers -1 for a library that is not in the active list, which differs from 0 for
    // a registered library without drives.
    EXPECT_EQ(cat_DrivesAvailable(*m_rm, key), -1);

    // A library that was never registered is removed from the catalogue all the same.
    AddLib("LIB2");
    // Capturing starts after AddLib, so the expected line can come only from the removal.
    log_DebugCapture dbg(dbg_NORM);
    m_ref->RemoveLibrary("LIB2");
    EXPECT_TRUE(dbg.Contains("SysState: Did not found library 'LIB2' in active library list."));
}

TEST_F(CatalogTest, DriveRoundTrip)
{
    const int32_t libKey = AddLib("LIB1");
    // The address is text, and together with the library's key it identifies the drive in
    // SelectDriveByAddr below.
    tlx::i_Drive_t drive = cat_Drive("DRV1", "LIB1", "256");
    m_ref->AddDrive(drive);
    ASSERT_GT(drive.driveKey, 0u);

    tlx::i_Drive_t_var byKey = m_ref->SelectDriveByKey(drive.driveKey);
    EXPECT_STREQ(byKey->driveName.in(), "DRV1");
    EXPECT_STREQ(byKey->libraryName.in(), "LIB1");
    tlx::i_Drive_t_var byAddr =
        m_ref->SelectDriveByAddr(static_cast<tlx::i_DBKey_t>(libKey), "256");
    EXPECT_EQ(byAddr->driveKey, drive.driveKey);
    tlx::i_Drive_t_var byName = m_ref->SelectDrive("DRV1");
    EXPECT_EQ(byName->driveKey, drive.driveKey);
    tlx::i_DriveSeq_t_var ofLib = m_ref->SelectDrivesByLibrary("LIB1");
    EXPECT_EQ(ofLib->length(), 1u);

    // The record still carries the key that AddDrive filled in, so the update meets the row just
    // added.
    drive.usageCount = 5;
    drive.serialNo = "SN-9";
    m_ref->UpdateDrive(drive);
    byName = m_ref->SelectDrive("DRV1");
    EXPECT_EQ(byName->usageCount, 5u);
    EXPECT_STREQ(byName->serialNo.in(), "SN-9");

    m_ref->RemoveDrive("DRV1");
    EXPECT_EQ(cat_CodeOf([&] { tlx::i_Drive_t_var r = m_ref->SelectDrive("DRV1"); }),
              rmdb_NOT_FOUND);
    // The key is tried as well as the name, so a row that had merely lost its name would be
    // noticed.
    EXPECT_EQ(cat_CodeOf([&] { tlx::i_Drive_t_var r = m_ref->SelectDriveByKey(drive.driveKey); }),
              rmdb_NOT_FOUND);
    tlx::i_DriveSeq_t_var all = m_ref->SelectAllDrives();
    EXPECT_EQ(all->length(), 0u);
}

// Follows one drive through add, update and remove with a registered library whose count starts at
// 0: the count goes 0, 1, 1, 0 and the cache holds one drive until the removal.
TEST_F(CatalogTest, AddAndRemoveDriveKeepCountAndCacheInStep)
{
    const int32_t libKey = AddLib("LIB1");
    cat_RegisterLib(*m_rm, libKey, "LIB1", 0, tlx::i_LibraryAgent::_nil());

    tlx::i_Drive_t d1 = cat_Drive("DRV1", "LIB1", "1");
    m_ref->AddDrive(d1);
    EXPECT_EQ(cat_DrivesAvailable(*m_rm, libKey), 1);
    auto cache = m_rm->HWInfoCache().Drives();
    ASSERT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache[0].drvKey, d1.driveKey);
    EXPECT_STREQ(cache[0].libName.in(), "LIB1");
    // Nothing else in this case fills the cache, so the refresh made by AddDrive is what marks it
    // as configured.
    EXPECT_TRUE(m_rm->HWInfoCache().IsConfigured());

    // Updating, even the disabled bit, changes neither count nor cache.
    d1.status = dst_DISABLED;
    m_ref->UpdateDrive(d1);
    EXPECT_EQ(cat_DrivesAvailable(*m_rm, libKey), 1);

    m_ref->RemoveDrive("DRV1");
    EXPECT_EQ(cat_DrivesAvailable(*m_rm, libKey), 0);
    EXPECT_TRUE(m_rm->HWInfoCache().Drives().empty());

    // The count never goes below zero.
    tlx::i_Drive_t d2 = cat_Drive("DRV2", "LIB1", "2");
    m_ref->AddDrive(d2);
    // AddDrive has just raised the count from 0 to 1. Registering the library again puts it back
    // to 0 while DRV2 still has its row, so the removal starts from 0 and a plain decrement would
    // give -1, the value that stands for an unregistered library.
    cat_RegisterLib(*m_rm, libKey, "LIB1", 0, tlx::i_LibraryAgent::_nil());
    m_ref->RemoveDrive("DRV2");
    EXPECT_EQ(cat_DrivesAvailable(*m_rm, libKey), 0);
}

TEST_F(CatalogTest, DuringAutomaticConfigurationNeitherCountNorCacheChange)
{
    const int32_t libKey = AddLib("LIB1");
    cat_RegisterLib(*m_rm, libKey, "LIB1", 3, tlx::i_LibraryAgent::_nil());
    // Held in an optional so that the run can be ended by reset() at a chosen point. The mark
    // refers to the servant and therefore has to end before TearDown releases it.
    std::optional<i_ResourceManager_i::RunMark> verification;
    verification.emplace(*m_rm, i_ResourceManager_i::Run_e::VERIFICATION);
    tlx::i_Drive_t d = cat_Drive("DRV1", "LIB1", "1");
    m_ref->AddDrive(d);
    // The count stays at the registered 3 instead of becoming 4, and the removal below does not
    // make it 2. The row itself is written and removed as usual, otherwise RemoveDrive would fail.
    EXPECT_EQ(cat_DrivesAvailable(*m_rm, libKey), 3);
    EXPECT_TRUE(m_rm->HWInfoCache().Drives().empty());
    m_ref->RemoveDrive("DRV1");
    EXPECT_EQ(cat_DrivesAvailable(*m_rm, libKey), 3);
    verification.reset();
}

TEST_F(CatalogTest, DriveOfUnregisteredOrNoLibraryIsAddedWithAWarning)
{
    // The library gets a row but no registration, so the drive can be stored while there is no
    // count to raise.
    AddLib("LIB1");
    log_EventCapture events;
    tlx::i_Drive_t d = cat_Drive("DRV1", "LIB1", "1");
    m_ref->AddDrive(d);
    ASSERT_EQ(events.Count(), 1u);
    EXPECT_EQ(events.Events()[0].status, evt_WARNING);
    EXPECT_NE(events.Events()[0].text.find("SysState: Did not found library (key:"),
              std::string::npos)
        << events.Events()[0].text;

    // A drive without a library: no count, but the cache follows.
    events.Clear();
    tlx::i_Drive_t loose = cat_Drive("DRV2", "", "");
    m_ref->AddDrive(loose);
    EXPECT_EQ(events.Count(), 0u);
    // Two entries, because DRV1 was cached as well although its library was missing from the
    // active list.
    EXPECT_EQ(m_rm->HWInfoCache().Drives().size(), 2u);
}

TEST_F(CatalogTest, FailedCacheRefreshDoesNotTurnAMadeChangeIntoAFailure)
{
    const int32_t libKey = AddLib("LIB1");
    cat_RegisterLib(*m_rm, libKey, "LIB1", 0, tlx::i_LibraryAgent::_nil());
    // Makes each reading of the drives for the cache fail, while the database that AddDrive writes
    // to stays usable. That separates the stored change from the refresh that follows it.
    m_rm->HWInfoCache().SetDriveSource(
        [](tlx::i_DriveSeq_t&)
        { throw zyn_Error(ie_RMDB_ERROR, "drive source", "Catalogue unreadable."); });
    log_EventCapture events;
    tlx::i_Drive_t d = cat_Drive("DRV1", "LIB1", "1");
    EXPECT_NO_THROW(m_ref->AddDrive(d));
    tlx::i_Drive_t_var sel = m_ref->SelectDrive("DRV1");
    // The count has gone from 0 to 1, so the failed refresh does not hold back the counter either.
    EXPECT_EQ(cat_DrivesAvailable(*m_rm, libKey), 1);
    // The cache was never configured, so its failed refresh is an error event of its own.
    ASSERT_EQ(events.Count(), 2u);
    // The cache reports its own failure first, and the servant then adds the warning that names
    // the drive. The checks depend on this order.
    EXPECT_EQ(events.Events()[0].status, evt_ERROR);
    EXPECT_NE(events.Events()[0].text.find("Failed to refresh hardware information cache"),
              std::string::npos);
    EXPECT_EQ(events.Events()[1].status, evt_WARNING);
    EXPECT_NE(events.Events()[1].text.find("Hardware information of drive DRV1 not refreshed"),
              std::string::npos);
    EXPECT_NO_THROW(m_ref->RemoveDrive("DRV1"));
    EXPECT_EQ(cat_DrivesAvailable(*m_rm, libKey), 0);
    // Replaces the throwing source before the servant is torn down.
    m_rm->HWInfoCache().SetDriveSource(nullptr);
}

// The count is registered as 1 and one successful AddDrive makes it 2. Both failures afterwards
// must leave it at 2, with one drive in the cache and one row.
TEST_F(CatalogTest, FailedDriveOperationsChangeNothing)
{
    const int32_t libKey = AddLib("LIB1");
    cat_RegisterLib(*m_rm, libKey, "LIB1", 1, tlx::i_LibraryAgent::_nil());
    tlx::i_Drive_t d = cat_Drive("DRV1", "LIB1", "1");
    m_ref->AddDrive(d);
    ASSERT_EQ(cat_DrivesAvailable(*m_rm, libKey), 2);

    // The address differs from that of the first drive, so the name is the one thing that
    // collides.
    tlx::i_Drive_t dup = cat_Drive("DRV1", "LIB1", "2");
    EXPECT_EQ(cat_CodeOf([&] { m_ref->AddDrive(dup); }), ie_RMDB_ERROR); // duplicate name
    EXPECT_EQ(cat_CodeOf([&] { m_ref->RemoveDrive("NOPE"); }), rmdb_NOT_FOUND);
    EXPECT_EQ(cat_DrivesAvailable(*m_rm, libKey), 2);
    EXPECT_EQ(m_rm->HWInfoCache().Drives().size(), 1u);
    tlx::i_DriveSeq_t_var all = m_ref->SelectAllDrives();
    EXPECT_EQ(all->length(), 1u);
}

// 2147483648 is one above the largest signed 32-bit value and would turn into -2147483648 if
// converted; 4294967295 would turn into -1. Both must end as an ordinary "not found" and not as a
// range error.
TEST_F(CatalogTest, KeysAboveTheSignedRangeReachTheDatabaseUnchanged)
{
    EXPECT_EQ(cat_CodeOf([&] { tlx::i_Drive_t_var r = m_ref->SelectDriveByKey(2147483648u); }),
              rmdb_NOT_FOUND);
    EXPECT_EQ(
        cat_CodeOf([&] { tlx::i_Drive_t_var r = m_ref->SelectDriveByAddr(4294967295u, "1"); }),
        rmdb_NOT_FOUND);
}

// The agent runs as a servant of this process; the resource manager reaches it by reference.
class UpdateDriveIDsTest : public CatalogTest
{
protected:
    // The base fixture comes first because it starts the broker and the servant. The agent can be
    // activated only after that.
    void SetUp() override
    {
        CatalogTest::SetUp();
        // The agent reference is probed through the IPC library, on the broker of the test.
        ipc_Corba::Init(false, false, 0, nullptr);
        m_la = new peer_LA_i(m_script);
        m_laRef = m_la->_this();
    }
    void TearDown() override
    {
        m_laRef = tlx::i_LibraryAgent::_nil();
        m_la->_remove_ref();
        // Leave the broker of the test before any servant is destroyed: a servant's destructor
        // shuts down the broker it joined, and the next root adapter would hold every call.
        ipc_Corba::Detach();
        CatalogTest::TearDown();
    }
    // Shared with the agent: the tests queue failures in it by call name and read back which calls
    // arrived with which arguments.
    peer_Script m_script;
    peer_LA_i* m_la = nullptr;
    tlx::i_LibraryAgent_var m_laRef;
};

TEST_F(UpdateDriveIDsTest, AgentFillsTheRecordAndTheCatalogueStaysAsItWas)
{
    const int32_t libKey = AddLib("LIB1");
    cat_RegisterLib(*m_rm, libKey, "LIB1", 0, m_laRef);
    tlx::i_Drive_t d = cat_Drive("DRV1", "LIB1", "1");
    m_ref->AddDrive(d);

    // A second record for the same drive holds the agent's answer, so the values expected in d
    // cannot have been there before the call.
    tlx::i_Drive_t ids = cat_Drive("DRV1", "LIB1", "1");
    ids.vendorID = "HP";
    ids.productID = "Ultrium 6-SCSI";
    ids.serialNo = "HU1234";
    ids.firmwareRev = "35GD";
    m_la->SetDriveIDs("DRV1", ids);

    m_ref->UpdateDriveIDs(d);
    EXPECT_STREQ(d.vendorID.in(), "HP");
    EXPECT_STREQ(d.serialNo.in(), "HU1234");
    EXPECT_STREQ(d.firmwareRev.in(), "35GD");
    ASSERT_EQ(m_script.Count("UpdateDriveIDs"), 1u);
    EXPECT_EQ(m_script.Calls("UpdateDriveIDs")[0].args[0], "DRV1");

    tlx::i_Drive_t_var stored = m_ref->SelectDrive("DRV1");
    // The identification stays in the caller's record alone; the row keeps the empty serial number
    // it was added with.
    EXPECT_STREQ(stored->serialNo.in(), "");
}

// Goes through the ways the call can fail, from the missing library to the agent itself. LIB1 and
// DRV1 are never added to the catalogue, so the outcome depends on the registration alone.
TEST_F(UpdateDriveIDsTest, Failures)
{
    tlx::i_Drive_t d = cat_Drive("DRV1", "LIB1", "1");
    std::string text;

    // Library not registered: no agent is asked.
    EXPECT_EQ(cat_CodeOf([&] { m_ref->UpdateDriveIDs(d); }, &text), ie_NO_RESOURCE_FOUND);
    EXPECT_NE(text.find("SysState: Did not found library 'LIB1' in active library list."),
              std::string::npos)
        << text;
    EXPECT_EQ(m_script.Count("UpdateDriveIDs"), 0u);

    // Registered without an agent.
    cat_RegisterLib(*m_rm, 1, "LIB1", 0, tlx::i_LibraryAgent::_nil());
    // A registered library without an agent has a different code from an unregistered one, so a
    // caller can tell the two apart.
    EXPECT_EQ(cat_CodeOf([&] { m_ref->UpdateDriveIDs(d); }, &text), ie_LA_OPERATION);
    EXPECT_NE(text.find("LA for LIB1 not accessible."), std::string::npos) << text;

    // The agent's own failure comes through with its code.
    cat_RegisterLib(*m_rm, 1, "LIB1", 0, m_laRef);
    m_script.Throw("UpdateDriveIDs", tlx::i_ZynException(tlx::et_ZYN_ERROR, ie_LA_OPERATION,
                                                         "UpdateDriveIDs", "drive not found", 0));
    EXPECT_EQ(cat_CodeOf([&] { m_ref->UpdateDriveIDs(d); }), ie_LA_OPERATION);

    // A broker exception of the agent becomes 6004.
    m_script.Throw("UpdateDriveIDs", CORBA::COMM_FAILURE(0, CORBA::COMPLETED_NO));
    EXPECT_EQ(cat_CodeOf([&] { m_ref->UpdateDriveIDs(d); }), ie_IPC_ORB_EXCEPTION);
    // None of the four failed calls has written anything into the caller's record.
    EXPECT_STREQ(d.vendorID.in(), "");
}

// Refused inputs: the database library's own error reaches the caller, nothing is stored.
TEST_F(CatalogTest, LibraryAndDriveRefusals)
{
    // The one library that may exist at the end. The duplicate case needs it, and the drive cases
    // use it so that their library is valid.
    AddLib("LIB1");
    const std::string longName(5000, 'L');
    // One row of the table: what names the row in a failure message, call makes the request, and
    // code is the expected answer.
    struct Case
    {
        const char* what;
        std::function<void()> call;
        int code;
    };
    // The lambdas capture by reference, so longName has to outlive the loop. Over-long names
    // differ in code: adding a library is refused as an invalid argument, whereas selecting one or
    // adding a drive ends in a database error. The null name goes to m_rm directly, because a
    // CORBA string argument cannot be null.
    const Case cases[] = {
        {"library twice",
         [&]
         {
             tlx::i_Library_t l = cat_Library("LIB1");
             m_ref->AddLibrary(l);
         },
         ie_RMDB_ERROR},
        {"over-long library name",
         [&]
         {
             tlx::i_Library_t l = cat_Library(longName);
             m_ref->AddLibrary(l);
         },
         ie_INVALID_ARG},
        {"update of an unknown library",
         [&]
         {
             tlx::i_Library_t l = cat_Library("NOPE");
             l.libraryKey = 777;
             m_ref->UpdateLibrary(l);
         },
         rmdb_NOT_FOUND},
        {"remove unknown library", [&] { m_ref->RemoveLibrary("NOPE"); }, rmdb_NOT_FOUND},
        {"select over-long name",
         [&] { tlx::i_Library_t_var r = m_ref->SelectLibrary(longName.c_str()); }, ie_RMDB_ERROR},
        {"drive of an unknown library",
         [&]
         {
             tlx::i_Drive_t d = cat_Drive("DRVX", "NOPE", "1");
             m_ref->AddDrive(d);
         },
         rmdb_NOT_FOUND},
        {"over-long drive name",
         [&]
         {
             tlx::i_Drive_t d = cat_Drive(longName, "LIB1", "1");
             m_ref->AddDrive(d);
         },
         ie_RMDB_ERROR},
        {"update of an unknown drive",
         [&]
         {
             tlx::i_Drive_t d = cat_Drive("DRVX", "LIB1", "1");
             d.driveKey = 4242;
             m_ref->UpdateDrive(d);
         },
         rmdb_NOT_FOUND},
        {"select unknown drive", [&] { tlx::i_Drive_t_var r = m_ref->SelectDrive("NOPE"); },
         rmdb_NOT_FOUND},
        {"select drive by unknown address",
         [&] { tlx::i_Drive_t_var r = m_ref->SelectDriveByAddr(1, "999"); }, rmdb_NOT_FOUND},
        {"null name from inside the process", [&] { m_rm->RemoveDrive(nullptr); }, ie_INVALID_ARG},
        {"library without a name",
         [&]
         {
             tlx::i_Library_t l = cat_Library("");
             m_ref->AddLibrary(l);
         },
         ie_INVALID_ARG},
        {"drive without a name",
         [&]
         {
             tlx::i_Drive_t d = cat_Drive("", "LIB1", "2");
             m_ref->AddDrive(d);
         },
         ie_INVALID_ARG},
    };
    for (const Case& c : cases)
    {
        std::string text;
        EXPECT_EQ(cat_CodeOf(c.call, &text), c.code) << c.what << ": " << text;
    }
    // Checked after all rows have run, so one refused record that was stored after all would show
    // up here.
    tlx::i_LibrarySeq_t_var libs = m_ref->SelectAllLibraries();
    EXPECT_EQ(libs->length(), 1u);
    tlx::i_DriveSeq_t_var drives = m_ref->SelectAllDrives();
    EXPECT_EQ(drives->length(), 0u);
    std::string text;
    tlx::i_Library_t l = cat_Library(longName);
    // The code is ignored because the table has already checked it; this call is made for its
    // message.
    cat_CodeOf([&] { m_ref->AddLibrary(l); }, &text);
    EXPECT_NE(text.find("longer than 4096 bytes"), std::string::npos) << text;
}

} // namespace
