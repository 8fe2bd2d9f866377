/*
 * Runs the catalogue's dbo_ operations against a real database and checks what they store, return
 * and refuse. The helpers at the top build IDL records with usable defaults; a test adjusts some
 * fields, passes the record to an operation, runs it with Execute() on the database thread T() and
 * reads the row back with a select. Failures are observed through rmdb_CodeOf, which gives the
 * error code, or -1 when nothing was thrown, and on request the message. A row that names a
 * library, pool or medium needs that row added first. The RecordTypes tests need no database and
 * check copying, defaults and IDL conversion.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "log.h"
#include "rmdb_test_util.h"

namespace
{

using S = std::string;

// The times are 11, 12 and 13 and the load numbers 7 and 8, so mixed-up neighbouring columns would
// show in a value read back, as with mediaXChgTime. libraryKey stays 0 from the braces until
// dbo_AddLibrary fills it in.
tlx::i_Library_t Lib(const char* a_name)
{
    tlx::i_Library_t l{};
    l.libraryName = a_name;
    l.host = "host1";
    l.controlDevice = "/dev/sg1";
    l.libraryType = 1;
    l.mediaFamily = 3;
    l.capabilities = 5;
    l.auditTime = 11;
    l.mediaAccessTime = 12;
    l.mediaXChgTime = 13;
    l.options = 1;
    l.loadNr = 7;
    l.unloadNr = 8;
    l.productID = "prod";
    l.serialNo = "sn";
    l.vendorID = "vendor";
    l.firmwareRev = "1.0";
    l.scsiID = "0:0:1:0";
    l.IPAddress = "10.1.1.1";
    return l;
}

// The index is text, because dbo_SelectDriveByAddr looks a drive up by library key and index
// string. An empty a_lib makes a drive that belongs to no library.
tlx::i_Drive_t Drive(const char* a_name, const char* a_lib, const char* a_index)
{
    tlx::i_Drive_t d{};
    d.driveName = a_name;
    d.libraryName = a_lib;
    d.driveIndex = a_index;
    d.mediaFamily = 3;
    d.drivePath = "/dev/nst0";
    return d;
}

// Only the barcode is required. The listed strings are set to empty and the numbers stay 0 from
// the braces, so a test states just the fields it is about. An empty libraryName, pool or slot
// means the medium refers to none.
tlx::i_Medium_t Medium(const char* a_bc, const char* a_lib = "")
{
    tlx::i_Medium_t m{};
    m.barcode = a_bc;
    m.barcode2 = "";
    m.libraryName = a_lib;
    m.poolUUIDString = "";
    m.slotAddr = "";
    m.diskSubsysName = "";
    m.driveName = "";
    m.location = "";
    m.mediumSerialNo = "";
    m.initDriveName = "";
    return m;
}

// The volume finds its medium through a_bc, so that medium must already be stored when the record
// is added. Size, times and status stay 0 unless the test sets them.
tlx::i_MediumVol_t Volume(const char* a_bc, int32_t a_nr, const std::string& a_id,
                          const char* a_udo = "")
{
    tlx::i_MediumVol_t v{};
    v.mediumBarcode = a_bc;
    v.medVolNr = a_nr;
    // Callers pass temporaries such as "vol-" + std::to_string(nr), which are gone once the call's
    // statement ends. The CORBA string member copies a const char* on assignment, so the record
    // outlives them.
    v.medVolId = a_id.c_str();
    v.udoID = a_udo;
    return v;
}

// Takes the database thread and the temporary directory from the fixture. Tests reuse names such
// as L1 and BC1, which must be unique in their tables, so each test has to start with an empty
// catalogue.
class CatalogTest : public rmdb_Fixture
{
};

// Follows one library through add, select by name, update, select by key and remove, then checks
// that unknown names and keys are reported as not found.
TEST_F(CatalogTest, LibraryRoundTripAndNotFound)
{
    tlx::i_Library_t l = Lib("L1");
    dbo_AddLibrary(l, T()).Execute();
    // The add writes the generated key back into the caller's record; the later select by key
    // depends on it.
    EXPECT_GT(l.libraryKey, 0u);
    tlx::i_Library_t r;
    dbo_SelectLibrary("L1", r, T()).Execute();
    EXPECT_EQ(l.libraryKey, r.libraryKey);
    EXPECT_STREQ("/dev/sg1", r.controlDevice);
    EXPECT_EQ(5u, r.capabilities);
    EXPECT_EQ(13, r.mediaXChgTime);
    EXPECT_STREQ("10.1.1.1", r.IPAddress);
    EXPECT_STREQ("0:0:1:0", r.scsiID);
    // Changes one number and one string in the record that was read back, so the update is tested
    // on a complete row and not on the record the test built itself.
    r.status = 0x4;
    r.host = "host2";
    dbo_UpdateLibrary(r, T()).Execute();
    tlx::i_Library_t k;
    dbo_SelectLibraryByKey(static_cast<int32_t>(l.libraryKey), k, T()).Execute();
    EXPECT_STREQ("host2", k.host);
    EXPECT_EQ(0x4u, k.status);
    EXPECT_EQ(rmdb_NOT_FOUND, rmdb_CodeOf([&] { dbo_SelectLibrary("nope", r, T()).Execute(); }));
    EXPECT_EQ(rmdb_NOT_FOUND, rmdb_CodeOf([&] { dbo_SelectLibraryByKey(999, r, T()).Execute(); }));
    EXPECT_EQ(rmdb_NOT_FOUND, rmdb_CodeOf([&] { dbo_RemoveLibrary("nope", T()).Execute(); }));
    tlx::i_Library_t ghost = Lib("ghost");
    // Name and key are both unknown here, so the update has no row to match by either one. It must
    // report that instead of succeeding with nothing changed.
    ghost.libraryKey = 999;
    EXPECT_EQ(rmdb_NOT_FOUND, rmdb_CodeOf([&] { dbo_UpdateLibrary(ghost, T()).Execute(); }));
    dbo_RemoveLibrary("L1", T()).Execute();
    tlx::i_LibrarySeq_t all;
    dbo_SelectAllLibraries(all, T()).Execute();
    // Selecting from an empty table gives an empty sequence, not a not-found error.
    EXPECT_EQ(0u, all.length());
}

// Library bits change in one statement each: concurrent setters and clearers lose nothing.
TEST_F(CatalogTest, LibraryStatusBitsChangeInOneStatement)
{
    // Starts with bit 0x100 set, a bit no thread touches, to show that the parallel changes leave
    // foreign bits alone.
    tlx::i_Library_t l = Lib("L1");
    l.status = 0x100;
    dbo_AddLibrary(l, T()).Execute();
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i)
    {
        // The index is captured by value because the loop variable changes while the threads run.
        // Each thread owns one bit, from 1 << 16 to 1 << 23.
        ts.emplace_back(
            [&, i]
            {
                for (int k = 0; k < 10; ++k)
                {
                    // Set, clear, set leaves the bit set after each round. If a change were a
                    // separate read and write, another thread's bit could be overwritten with an
                    // old value between the two.
                    dbo_LibraryStatusSet("L1", 1u << (i + 16), T()).Execute();
                    dbo_LibraryStatusClear("L1", 1u << (i + 16), T()).Execute();
                    dbo_LibraryStatusSet("L1", 1u << (i + 16), T()).Execute();
                }
            });
    }
    for (auto& t : ts)
    {
        t.join();
    }
    tlx::i_Library_t r;
    dbo_SelectLibrary("L1", r, T()).Execute();
    // Eight thread bits make 0xFF0000, and the initial 0x100 is still there: 0xFF0100.
    EXPECT_EQ(0xFF0100u, r.status);
    // Clears one bit that is not set (0x80000000) together with one that is (0x10000). The first
    // has no effect, so 0xFF0100 becomes 0xFE0100.
    dbo_LibraryStatusClear("L1", 0x80000000u | 0x10000u, T()).Execute();
    dbo_SelectLibrary("L1", r, T()).Execute();
    EXPECT_EQ(0xFE0100u, r.status);
    // The top bit checks that the status comes back as an unsigned 32-bit value: 0xFE0100 becomes
    // 0x80FE0100, with no sign trouble on the way through the database.
    dbo_LibraryStatusSet("L1", 0x80000000u, T()).Execute();
    dbo_SelectLibrary("L1", r, T()).Execute();
    EXPECT_EQ(0x80FE0100u, r.status);
    EXPECT_STREQ("host1", r.host);
    EXPECT_EQ(rmdb_NOT_FOUND, rmdb_CodeOf([&] { dbo_LibraryStatusSet("nope", 1, T()).Execute(); }));
    EXPECT_EQ(rmdb_NOT_FOUND,
              rmdb_CodeOf([&] { dbo_LibraryStatusClear("nope", 1, T()).Execute(); }));
}

// Quotes, semicolons, comment marks and wildcards have to come back byte for byte. This holds as
// long as text reaches SQLite as a bound value; pasted into a statement, a quote would end the
// literal and the rest would be read as SQL.
TEST_F(CatalogTest, HostileTextIsStoredAndFoundUnchanged)
{
    const char* names[] = {
        "a'b",  "x\"; DROP TABLE library; --",    "' OR '1'='1", "semi;colon", "%_*",
        "-- c", "Robert'); DELETE FROM medium;--"};
    for (const char* n : names)
    {
        tlx::i_Library_t l = Lib(n);
        dbo_AddLibrary(l, T()).Execute();
        // The same text serves as barcode and as library name, so it is tested as a stored value
        // and also in the lookup that ties the medium to its library.
        tlx::i_Medium_t m = Medium(n, n);
        dbo_AddMedium(m, T()).Execute();
    }
    for (const char* n : names)
    {
        tlx::i_Library_t l;
        dbo_SelectLibrary(n, l, T()).Execute();
        EXPECT_STREQ(n, l.libraryName);
        tlx::i_Medium_t m;
        dbo_SelectMedium(n, m, T()).Execute();
        EXPECT_STREQ(n, m.barcode);
        EXPECT_STREQ(n, m.libraryName);
    }
    tlx::i_LibrarySeq_t all;
    dbo_SelectAllLibraries(all, T()).Execute();
    // Must be an ASSERT, since the loop below indexes the sequence with the same count. The count
    // also shows that the library table still exists with its rows intact.
    ASSERT_EQ(sizeof(names) / sizeof(names[0]), all.length());
    for (CORBA::ULong i = 0; i < all.length(); ++i)
    {
        // The names were not added in alphabetical order, so this passes only if rows are returned
        // by key, which here is the order of insertion.
        EXPECT_STREQ(names[i], all[i].libraryName) << "key order";
    }
}

// Covers how a drive is tied to its library and its hosts: what the add and remove report about
// the library, and what happens to host rows when the drive goes.
TEST_F(CatalogTest, DrivesWithLibraryKeysAndHosts)
{
    tlx::i_Library_t l = Lib("L1");
    dbo_AddLibrary(l, T()).Execute();
    tlx::i_Drive_t d = Drive("D1", "L1", "256");
    // A value that no result can equal, so the checks below prove that the operation wrote the
    // output itself.
    int32_t libKey = -5;
    dbo_AddDrive(d, libKey, T()).Execute();
    EXPECT_EQ(static_cast<int32_t>(l.libraryKey), libKey);
    // A drive without a library is allowed and reports library key 0, whereas the unknown library
    // name of D3 below is refused as not found.
    tlx::i_Drive_t alone = Drive("D2", "", "1");
    dbo_AddDrive(alone, libKey, T()).Execute();
    EXPECT_EQ(0, libKey);
    tlx::i_Drive_t bad = Drive("D3", "no-such-library", "1");
    EXPECT_EQ(rmdb_NOT_FOUND, rmdb_CodeOf([&] { dbo_AddDrive(bad, libKey, T()).Execute(); }));

    tlx::i_Drive_t r;
    dbo_SelectDriveByAddr(static_cast<int32_t>(l.libraryKey), "256", r, T()).Execute();
    EXPECT_STREQ("D1", r.driveName);
    EXPECT_STREQ("L1", r.libraryName);
    // The record still holds L1 from the select before. The empty name expected next shows that a
    // select overwrites the field even when there is no library.
    dbo_SelectDriveByKey(static_cast<int32_t>(alone.driveKey), r, T()).Execute();
    EXPECT_STREQ("", r.libraryName);
    tlx::i_DriveSeq_t seq;
    dbo_SelectDrivesByLibrary("L1", seq, T()).Execute();
    ASSERT_EQ(1u, seq.length());
    // An unknown library yields an empty sequence and no error. The sequence held one drive
    // before, so the select must also discard earlier content.
    dbo_SelectDrivesByLibrary("unknown", seq, T()).Execute();
    EXPECT_EQ(0u, seq.length());

    tlx::i_DriveHost_t h;
    h.driveName = "D1";
    h.host = "hostA";
    h.controlDevice = "/dev/sg5";
    dbo_AddDriveHost(h, T()).Execute();
    h.controlDevice = "/dev/sg6";
    // Adding the same drive and host again is not an error but replaces the row: the device read
    // back is /dev/sg6, and the count further down is still one.
    dbo_AddDriveHost(h, T()).Execute();
    tlx::i_DriveHost_t got;
    dbo_SelectDriveHost("D1", "hostA", got, T()).Execute();
    EXPECT_STREQ("/dev/sg6", got.controlDevice);
    // The single assignment moves to another host.
    h.host = "hostB";
    dbo_UpdateDriveHost(h, T()).Execute();
    tlx::i_DriveHostSeq_t hosts;
    dbo_SelectAllDriveHosts(hosts, T()).Execute();
    // One row, now for hostB: the update changed the existing assignment and did not add a second
    // one beside hostA.
    ASSERT_EQ(1u, hosts.length());
    EXPECT_STREQ("hostB", hosts[0].host);

    // The remove reports which library the drive belonged to, as the row can no longer be asked
    // afterwards.
    int32_t removedLib = 0;
    dbo_RemoveDrive("D1", removedLib, T()).Execute();
    EXPECT_EQ(static_cast<int32_t>(l.libraryKey), removedLib);
    dbo_SelectAllDriveHosts(hosts, T()).Execute();
    EXPECT_EQ(0u, hosts.length()) << "hosts go with their drive";
    EXPECT_EQ(rmdb_NOT_FOUND,
              rmdb_CodeOf([&] { dbo_RemoveDrive("D1", removedLib, T()).Execute(); }));
}

// The changed result tells whether the drive moved between available and unavailable, not whether
// a status bit changed. The steps run on one drive in order, each starting from the status the
// previous one left.
TEST_F(CatalogTest, DriveAvailabilityFlags)
{
    tlx::i_Library_t l = Lib("L1");
    dbo_AddLibrary(l, T()).Execute();
    tlx::i_Drive_t d = Drive("D1", "L1", "1");
    int32_t libKey = 0;
    dbo_AddDrive(d, libKey, T()).Execute();
    // One step sets or clears bits and states the expected changed flag and the number of
    // available drives afterwards. For example, ERROR takes the count from 1 to 0, DISABLED then
    // changes nothing, and clearing ERROR changes nothing either, because DISABLED still blocks
    // the drive.
    struct Step
    {
        bool set;
        uint32_t bits;
        bool changed;
        int32_t available;
    } steps[] = {
        {true, dst_IN_USE, false, 1},   // in use still counts as available
        {true, dst_ERROR, true, 0},     // becomes unavailable
        {true, dst_DISABLED, false, 0}, // already unavailable
        {false, dst_ERROR, false, 0},   // still disabled
        {false, dst_DISABLED, true, 1}, // available again
        {false, dst_SERVICE, false, 1}, // clearing a clear bit
        {true, dst_SERVICE | dst_DISABLE_UNLOAD, true, 0},
        {false, dst_SERVICE | dst_DISABLE_UNLOAD, true, 1},
    };
    for (const Step& s : steps)
    {
        // Starts as the opposite of the expected value, so an operation that forgets to write its
        // output fails the check.
        bool changed = !s.changed;
        int32_t key = 0;
        if (s.set)
        {
            dbo_DriveStatusSet("D1", s.bits, changed, key, T()).Execute();
        }
        else
        {
            dbo_DriveStatusClear("D1", s.bits, changed, key, T()).Execute();
        }
        EXPECT_EQ(s.changed, changed) << s.set << " " << s.bits;
        EXPECT_EQ(static_cast<int32_t>(l.libraryKey), key);
        int32_t count = -1;
        // Compares the flag with an independent count from the database: with a single drive,
        // changed must be true exactly when this count differs from the previous step's.
        dbo_CountDrivesAvailable("L1", count, T()).Execute();
        EXPECT_EQ(s.available, count);
    }
    bool c;
    int32_t k;
    EXPECT_EQ(rmdb_NOT_FOUND,
              rmdb_CodeOf([&] { dbo_DriveStatusSet("nope", 1, c, k, T()).Execute(); }));
}

// Takes a medium with library, pool and slot through its whole life, including its volumes, and
// ends by removing it. Library, slot and pool are added first because the medium names them by
// text and the add must find them.
TEST_F(CatalogTest, MediumRoundTripVolumesAndCascade)
{
    tlx::i_Library_t l = Lib("L1");
    dbo_AddLibrary(l, T()).Execute();
    tlx::i_Slot_t slot;
    slot.slotKey = 0;
    slot.libraryName = "L1";
    slot.slotAddr = "1001";
    slot.slotType = 2;
    slot.status = 0;
    dbo_AddSlot(slot, T()).Execute();
    tlx::i_MediaPool_t pool{};
    pool.mediaPoolName = "P";
    pool.poolUUIDString = "";
    pool.partitionUUIDString = "";
    pool.sourceLibrary = "";
    pool.mediaPoolType = 4;
    dbo_AddMediaPool(pool, T()).Execute();
    // The pool was added with an empty UUID, so the add generated one and wrote it back. Its text
    // form has 32 hex digits and 4 hyphens, 36 characters. The medium below uses it to name its
    // pool.
    EXPECT_EQ(36u, strlen(pool.poolUUIDString));

    tlx::i_Medium_t m = Medium("BC0001", "L1");
    m.barcode2 = "BC0001B";
    m.poolUUIDString = pool.poolUUIDString;
    // Address and type together with the library name have to match the slot added above.
    m.slotAddr = "1001";
    m.slotType = 2;
    m.status = rmdb_MEDIUM_OPEN;
    m.location = "rack 3";
    m.mediumType = 31;
    m.mediumSerialNo = "SER1";
    m.blockSize = 262144;
    m.numOfVolumes = 2;
    m.idxOfSysVol = 1;
    m.sizeOfSysVol = 100;
    m.currentVolume = 2;
    m.lastEntEjcTime = 1700000000;
    dbo_AddMedium(m, T()).Execute();
    EXPECT_GT(m.mediumKey, 0u);
    tlx::i_Medium_t r;
    dbo_SelectMedium("BC0001", r, T()).Execute();
    EXPECT_EQ(m.mediumKey, r.mediumKey);
    EXPECT_STREQ(pool.poolUUIDString, r.poolUUIDString);
    EXPECT_STREQ("L1", r.libraryName);
    EXPECT_STREQ("1001", r.slotAddr);
    EXPECT_EQ(2, r.slotType);
    EXPECT_STREQ("BC0001B", r.barcode2);
    EXPECT_EQ(rmdb_MEDIUM_OPEN, r.status);
    EXPECT_STREQ("rack 3", r.location);
    EXPECT_EQ(31, r.mediumType);
    EXPECT_STREQ("SER1", r.mediumSerialNo);
    EXPECT_EQ(262144u, r.blockSize);
    EXPECT_EQ(2u, r.numOfVolumes);
    EXPECT_EQ(1700000000, r.lastEntEjcTime);
    // Preset to the opposite of what is expected. The slot counts as occupied because the medium
    // refers to it, without any separate call to mark it.
    bool empty = true;
    dbo_SlotEmpty(slot, empty, T()).Execute();
    EXPECT_FALSE(empty);

    tlx::i_MediumVolSeq_t vols;
    dbo_SelectAllMediumVolByBarcode("BC0001", vols, T()).Execute();
    EXPECT_EQ(0u, vols.length()) << "no volumes: empty, no failure";
    for (int nr = 1; nr <= 2; ++nr)
    {
        tlx::i_MediumVol_t v = Volume("BC0001", nr, "vol-" + std::to_string(nr));
        v.volSize = 1000;
        v.initTime = 5;
        v.closeTime = 0;
        // 0.25 has an exact binary form, so storing and reading it cannot introduce a rounding
        // difference.
        v.pReadRetryRate = 0.25f;
        dbo_AddMediumVol(v, T()).Execute();
    }
    dbo_SelectAllMediumVolByBarcode("BC0001", vols, T()).Execute();
    ASSERT_EQ(2u, vols.length());
    // Volume() never sets this field. It comes from the medium's own row, so the select has to
    // combine both tables.
    EXPECT_STREQ("BC0001B", vols[0].mediumBarcode2);
    EXPECT_FLOAT_EQ(0.25f, vols[0].pReadRetryRate);
    // Copies the second entry, which the lookup by vol-2 below then finds changed, so the select
    // must return volumes in the order of their numbers.
    tlx::i_MediumVol_t v = vols[1];
    v.closeTime = 1234;
    v.volUsed = 999;
    dbo_UpdateMediumVol(v, T()).Execute();
    tlx::i_MediumVol_t w;
    dbo_SelectMediumVolByUUID("vol-2", w, T()).Execute();
    EXPECT_EQ(1234, w.closeTime);
    EXPECT_EQ(999u, w.volUsed);
    // Marks the volume full and stamps the given close time, replacing the 1234 written by the
    // update.
    dbo_VolumeFull("vol-2", rm_TimeStamp(time_t(4321)), T()).Execute();
    dbo_SelectMediumVol("BC0001", 2, w, T()).Execute();
    // Masks the status, so other bits in the row do not matter to this check.
    EXPECT_EQ(mvst_FULL, w.status & mvst_FULL);
    EXPECT_EQ(4321, w.closeTime);
    // Undoes the full mark and also resets the used size, which was 999 until now.
    dbo_VolumeEmpty("vol-2", T()).Execute();
    dbo_SelectMediumVolByKey(static_cast<int32_t>(m.mediumKey), 2, w, T()).Execute();
    EXPECT_EQ(0u, w.status & mvst_FULL);
    EXPECT_EQ(0u, w.volUsed);

    // Removing the medium takes its two volumes with it and frees the slot; the slot row itself
    // stays.
    dbo_RemoveMedium("BC0001", T()).Execute();
    dbo_SelectAllMediumVol(vols, T()).Execute();
    EXPECT_EQ(0u, vols.length()) << "volumes go with their medium";
    dbo_SlotEmpty(slot, empty, T()).Execute();
    EXPECT_TRUE(empty);
}

// The keyed medium and volume selects raise not found (100) naming what was looked for, and a
// medium that is there is found by each of them.
TEST_F(CatalogTest, KeyedMediumSelectsNameWhatIsMissing)
{
    tlx::i_Medium_t m = Medium("BC0001");
    m.mediumSerialNo = "SER1";
    dbo_AddMedium(m, T()).Execute();
    tlx::i_MediumVol_t v = Volume("BC0001", 1, "vol-1", "udo-1");
    dbo_AddMediumVol(v, T()).Execute();
    const int32_t key = static_cast<int32_t>(m.mediumKey);
    // The table holds a single medium, so a key 1000 higher belongs to no row.
    const int32_t none = key + 1000;
    // Builds a list of one volume that names either a barcode or a volume id. The cases show that
    // the lookup goes by the barcode when it is given and otherwise by the volume id, and words
    // its message accordingly.
    auto byVol = [](const char* a_bc, const char* a_id)
    {
        tlx::i_MediumVolSeq_t vols;
        vols.length(1);
        vols[0] = tlx::i_MediumVol_t(); // every field set, as one received is
        vols[0].mediumBarcode = a_bc;
        vols[0].medVolId = a_id;
        return vols;
    };
    // The cases capture these records by reference and share them, so they must be declared before
    // the table and outlive it. The last two checks read what the successful selects left in them.
    tlx::i_Medium_t rm{};
    tlx::i_MediumVol_t rv{};
    struct Case
    {
        std::string what; // the not-found text; empty for a select that finds the row
        std::function<void()> select;
    };
    // Hits and misses alternate on purpose-built keys: a lookup that ignored its argument would
    // pass the hit but fail the miss that follows.
    const std::vector<Case> cases = {
        {"", [&] { dbo_SelectMedium("BC0001", rm, T()).Execute(); }},
        {"Medium 'NOPE' not found", [&] { dbo_SelectMedium("NOPE", rm, T()).Execute(); }},
        {"Medium in drive 'D9' not found",
         [&] { dbo_SelectMediumByDrive("D9", rm, T()).Execute(); }},
        {"", [&] { dbo_SelectMediumByVolList(byVol("BC0001", ""), rm, T()).Execute(); }},
        {"", [&] { dbo_SelectMediumByVolList(byVol("", "vol-1"), rm, T()).Execute(); }},
        {"Medium 'NOPE' not found",
         [&] { dbo_SelectMediumByVolList(byVol("NOPE", ""), rm, T()).Execute(); }},
        {"Medium of volume 'vol-9' not found",
         [&] { dbo_SelectMediumByVolList(byVol("", "vol-9"), rm, T()).Execute(); }},
        {"", [&] { dbo_SelectMediumByKey(key, rm, T()).Execute(); }},
        {"Medium with key " + std::to_string(none) + " not found",
         [&] { dbo_SelectMediumByKey(none, rm, T()).Execute(); }},
        {"", [&] { dbo_SelectMediumBySerialNo("SER1", rm, T()).Execute(); }},
        {"Medium with serial number 'SER9' not found",
         [&] { dbo_SelectMediumBySerialNo("SER9", rm, T()).Execute(); }},
        {"", [&] { dbo_SelectMediumVol("BC0001", 1, rv, T()).Execute(); }},
        {"Volume 2 of medium 'BC0001' not found",
         [&] { dbo_SelectMediumVol("BC0001", 2, rv, T()).Execute(); }},
        {"", [&] { dbo_SelectMediumVolByKey(key, 1, rv, T()).Execute(); }},
        {"Volume 3 of medium key " + std::to_string(key) + " not found",
         [&] { dbo_SelectMediumVolByKey(key, 3, rv, T()).Execute(); }},
        {"", [&] { dbo_SelectMediumVolByUUID("vol-1", rv, T()).Execute(); }},
        {"Volume 'vol-9' not found",
         [&] { dbo_SelectMediumVolByUUID("vol-9", rv, T()).Execute(); }},
        {"", [&] { dbo_SelectMediumVolByUdoId("udo-1", rv, T()).Execute(); }},
        {"Volume with UDO id 'udo-9' not found",
         [&] { dbo_SelectMediumVolByUdoId("udo-9", rv, T()).Execute(); }},
    };
    for (const Case& c : cases)
    {
        std::string text;
        // Returns -1 if the select threw nothing, which is how a hit is recognised below.
        const int code = rmdb_CodeOf(c.select, &text);
        if (c.what.empty())
        {
            EXPECT_EQ(-1, code) << text;
        }
        else
        {
            EXPECT_EQ(rmdb_NOT_FOUND, code) << c.what;
            // Searches within the message instead of comparing it whole, so text around the
            // expected part is allowed.
            EXPECT_NE(std::string::npos, text.find(c.what)) << text;
        }
    }
    // The last medium select and the last volume select in the table are both misses, so this also
    // shows that a failed select leaves the earlier record in place.
    EXPECT_STREQ("BC0001", rm.barcode);
    EXPECT_STREQ("vol-1", rv.medVolId);
}

// A database failure tells the caller what was done to which table and which field failed;
// the statement itself only reaches the debug trace.
TEST_F(CatalogTest, DatabaseErrorNamesOperationAndFieldNotStatement)
{
    tlx::i_Medium_t m = Medium("BC1");
    dbo_AddMedium(m, T()).Execute();
    // Has to exist before the failing call, because the check at the end looks for the statement
    // in what was traced meanwhile.
    log_DebugCapture dbg(dbg_NORM);
    std::string text;
    // The barcode is unique, so adding the same record again fails in the database itself.
    EXPECT_EQ(rmdb_DB_ERROR, rmdb_CodeOf([&] { dbo_AddMedium(m, T()).Execute(); }, &text));
    EXPECT_NE(std::string::npos, text.find("insert into medium")) << text;
    EXPECT_NE(std::string::npos, text.find("medium.barcode")) << text;
    // The search is case-sensitive: the readable "insert into medium" passes, while the SQL
    // keyword in capitals must not appear. barcode2 is a column of the statement that did not
    // cause the failure, so it must be absent too.
    for (const char* sql : {"INSERT", "VALUES", "barcode2"})
    {
        EXPECT_EQ(std::string::npos, text.find(sql)) << sql << " in " << text;
    }
    EXPECT_TRUE(dbg.Contains("Failed statement: INSERT INTO medium"));
}

// Each failure comes from a different stage, an unknown reference, a duplicate or a text over the
// limit, and the row count afterwards shows that none of them left a row.
TEST_F(CatalogTest, FailingRecordLeavesNoPartialChange)
{
    tlx::i_Medium_t m = Medium("BC1");
    // The pool is looked up by UUID; no match makes the whole add fail as not found, and no medium
    // without a pool is stored instead.
    m.poolUUIDString = "no-such-pool";
    EXPECT_EQ(rmdb_NOT_FOUND, rmdb_CodeOf([&] { dbo_AddMedium(m, T()).Execute(); }));
    tlx::i_MediumSeq_t all;
    dbo_SelectAllMedium(all, T()).Execute();
    EXPECT_EQ(0u, all.length());
    // Force-close of a medium that is not there changes nothing and says so.
    EXPECT_EQ(rmdb_NOT_FOUND, rmdb_CodeOf([&] { dbo_MediumForceClosed(42, T()).Execute(); }));
    tlx::i_Medium_t dup = Medium("BC2");
    dbo_AddMedium(dup, T()).Execute();
    std::string text;
    EXPECT_EQ(rmdb_DB_ERROR, rmdb_CodeOf([&] { dbo_AddMedium(dup, T()).Execute(); }, &text));
    EXPECT_NE(std::string::npos, text.find("UNIQUE")) << text;
    // The temporary string dies with this statement, so the record must already hold its own copy.
    // 5000 characters exceed the text limit, and the message names the field.
    tlx::i_Medium_t longBc = Medium(std::string(5000, 'x').c_str());
    EXPECT_EQ(rmdb_DB_ERROR, rmdb_CodeOf([&] { dbo_AddMedium(longBc, T()).Execute(); }, &text));
    EXPECT_NE(std::string::npos, text.find("barcode is too long")) << text;
    dbo_SelectAllMedium(all, T()).Execute();
    // Only the first add of BC2 counts; the duplicate and the over-long barcode added nothing.
    EXPECT_EQ(1u, all.length());
}

// The same race as for library bits, now on a medium and with 16 threads, followed by the in-use
// mark, whose operations also report whether they changed anything.
TEST_F(CatalogTest, ConcurrentStatusBitsAreNeverLost)
{
    tlx::i_Medium_t m = Medium("BC1");
    dbo_AddMedium(m, T()).Execute();
    std::vector<std::thread> ts;
    for (int i = 0; i < 16; ++i)
    {
        ts.emplace_back(
            [&, i]
            {
                for (int k = 0; k < 10; ++k)
                {
                    // Thread i owns bit i + 8, so the bits run from 8 to 23 and end as 0xFFFF00 if
                    // no update is lost.
                    dbo_MediumStatusSet("BC1", 1u << (i + 8), T()).Execute();
                    dbo_MediumStatusClear("BC1", 1u << (i + 8), T()).Execute();
                    dbo_MediumStatusSet("BC1", 1u << (i + 8), T()).Execute();
                }
            });
    }
    for (auto& t : ts)
    {
        t.join();
    }
    tlx::i_Medium_t r;
    dbo_SelectMedium("BC1", r, T()).Execute();
    EXPECT_EQ(0xFFFF00u, r.status);
    bool changed = false;
    dbo_MediumInUseSet("BC1", changed, T()).Execute();
    EXPECT_TRUE(changed);
    // The second set succeeds but reports no change. A caller can thus tell whether it was the one
    // that took the medium.
    dbo_MediumInUseSet("BC1", changed, T()).Execute();
    EXPECT_FALSE(changed);
    dbo_MediumInUseClear("BC1", changed, T()).Execute();
    EXPECT_TRUE(changed);
    EXPECT_EQ(rmdb_NOT_FOUND,
              rmdb_CodeOf([&] { dbo_MediumInUseSet("nope", changed, T()).Execute(); }));
    EXPECT_EQ(rmdb_NOT_FOUND, rmdb_CodeOf([&] { dbo_MediumStatusSet("nope", 1, T()).Execute(); }));
}

// One statement replaces some bits and keeps the rest; a missing row is not found.
TEST_F(CatalogTest, StatusChangeReplacesOnlyTheNamedBits)
{
    tlx::i_Medium_t m = Medium("BC1");
    m.status = 0x8001;
    dbo_AddMedium(m, T()).Execute();
    tlx::i_MediumVol_t v = Volume("BC1", 1, "vol-1");
    v.status = 0x31;
    dbo_AddMediumVol(v, T()).Execute();
    // The result follows (before & ~clear) | set. For 0x1005 with clear 0x1000 and set 0 that
    // gives 0x5; for all bits with clear 0x0F and set 0x01 it gives 0xFFFFFFF1.
    struct Case
    {
        uint32_t before, clear, set, after;
    };
    for (const Case& c : {Case{0x8001, 0xFFFFFFFFu, 0x4, 0x4}, Case{0x1005, 0x1000, 0, 0x5},
                          Case{0x5, 0, 0x1000, 0x1005}, Case{0xFFFFFFFFu, 0x0F, 0x01, 0xFFFFFFF1u}})
    {
        // Clearing all bits and setting c.before gives each case a known start, whatever the
        // previous case left behind.
        dbo_MediumStatusChange("BC1", 0xFFFFFFFFu, c.before, T()).Execute();
        dbo_MediumStatusChange("BC1", c.clear, c.set, T()).Execute();
        tlx::i_Medium_t r;
        dbo_SelectMedium("BC1", r, T()).Execute();
        EXPECT_EQ(c.after, r.status) << std::hex << c.before << " " << c.clear << " " << c.set;
    }
    // Clears everything except bits 0x30, so 0x31 becomes 0x30; the full flag adds 0x2, giving
    // 0x32.
    dbo_MediumVolStatusChange("vol-1", ~0x30u, mvst_FULL, T()).Execute();
    tlx::i_MediumVol_t w;
    dbo_SelectMediumVolByUUID("vol-1", w, T()).Execute();
    EXPECT_EQ(0x32u, w.status);
    EXPECT_EQ(rmdb_NOT_FOUND,
              rmdb_CodeOf([&] { dbo_MediumStatusChange("nope", 0, 1, T()).Execute(); }));
    EXPECT_EQ(rmdb_NOT_FOUND,
              rmdb_CodeOf([&] { dbo_MediumVolStatusChange("nope", 0, 1, T()).Execute(); }));
}

// Ids must stay unique even when several generators ask at once and after the database is
// reopened, so uniqueness has to rest on the stored counter and not on a generator's memory.
TEST_F(CatalogTest, JobIdsAreUniqueAcrossThreadsAndRestarts)
{
    rm_JobIdGen gen;
    dbo_InitJobIdGen(gen, T()).Execute();
    EXPECT_TRUE(gen.loaded);
    std::mutex mx;
    std::set<uint64_t> ids;
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i)
    {
        ts.emplace_back(
            [&]
            {
                // Each thread has its own generator that was not initialised beforehand, so
                // dbo_NewJobIdGen must cope with one that has nothing loaded.
                rm_JobIdGen g;
                for (int k = 0; k < 20; ++k)
                {
                    uint64_t id = 0;
                    dbo_NewJobIdGen(g, id, T()).Execute();
                    // Guards the shared set. The lock is taken after Execute(), so the id requests
                    // themselves still overlap between threads.
                    std::lock_guard<std::mutex> lk(mx);
                    EXPECT_TRUE(ids.insert(id).second) << id;
                }
            });
    }
    for (auto& t : ts)
    {
        t.join();
    }
    // 8 threads with 20 ids each make 160 different ids.
    EXPECT_EQ(160u, ids.size());
    // The set is ordered, so its last element is the highest id given out.
    uint64_t last = *ids.rbegin();
    // The old thread must be shut down before a new one opens the same file. After the reopen, the
    // generator has to resume from the highest id in the file.
    m_thread->Shutdown();
    m_thread = std::make_unique<rm_DBThread>(m_dir.File("rm.db"));
    m_thread->Start();
    dbo_InitJobIdGen(gen, T()).Execute();
    EXPECT_EQ(last, gen.lastId);
    uint64_t next = 0;
    dbo_NewJobIdGen(gen, next, T()).Execute();
    EXPECT_GT(next, last);
}

TEST_F(CatalogTest, ModesSlotsAndPools)
{
    // Preset to true, because the mode is expected to be off in a new catalogue.
    bool on = true;
    dbo_IsPoolPerLibraryOn(T(), on).Execute();
    EXPECT_FALSE(on);
    dbo_TogglePoolPerLibrary(T(), true).Execute();
    dbo_IsPoolPerLibraryOn(T(), on).Execute();
    EXPECT_TRUE(on);
    dbo_SetBackupStatus(7, T()).Execute();

    tlx::i_Library_t l = Lib("L1");
    dbo_AddLibrary(l, T()).Execute();
    // Added in the order 3, 1, 2, so that the lowest key and the lowest address are different
    // slots and the check below can tell which one decides.
    for (const char* addr : {"3", "1", "2"})
    {
        tlx::i_Slot_t s;
        s.slotKey = 0;
        s.libraryName = "L1";
        s.slotAddr = addr;
        s.slotType = 2;
        s.status = S(addr) == "2" ? slst_BAD_BARCODE : 0;
        dbo_AddSlot(s, T()).Execute();
    }
    tlx::i_Slot_t s;
    dbo_SelectNextFreeSlot("L1", 1, s, T()).Execute();
    EXPECT_STREQ("3", s.slotAddr) << "lowest key";
    dbo_SelectFirstBadBarcodeSlot("L1", s, T()).Execute();
    EXPECT_STREQ("2", s.slotAddr);
    tlx::i_SlotSeq_t seq;
    dbo_SelectSlotsByStatus(slst_BAD_BARCODE, seq, T()).Execute();
    EXPECT_EQ(1u, seq.length());
    // Puts a medium into slot 3 so that removing the slot meets a reference.
    tlx::i_Medium_t m = Medium("M1", "L1");
    m.slotAddr = "3";
    m.slotType = 2;
    dbo_AddMedium(m, T()).Execute();
    // With false, removing an occupied slot is refused. With true, the slot goes and the medium
    // stays, with its slot address emptied.
    EXPECT_EQ(rmdb_DB_ERROR,
              rmdb_CodeOf([&] { dbo_RemoveSlot("3", "L1", 2, T(), false).Execute(); }));
    dbo_RemoveSlot("3", "L1", 2, T(), true).Execute();
    tlx::i_Medium_t r;
    dbo_SelectMedium("M1", r, T()).Execute();
    EXPECT_STREQ("", r.slotAddr);

    tlx::i_MediaPool_t pool{};
    pool.mediaPoolName = "Backup";
    pool.poolUUIDString = "";
    pool.partitionUUIDString = "";
    pool.sourceLibrary = "";
    pool.mediaPoolType = 2;
    dbo_AddMediaPool(pool, T()).Execute();
    tlx::i_MediaPoolSeq_t pools;
    dbo_SelectMediaPoolByType(2, pools, T()).Execute();
    ASSERT_EQ(1u, pools.length());
    dbo_MediaPoolStatusSet(S(pool.poolUUIDString), pst_OFFLINE, T()).Execute();
    tlx::i_MediaPool_t p;
    dbo_SelectMediaPoolbyUUID(S(pool.poolUUIDString), p, T()).Execute();
    EXPECT_EQ(pst_OFFLINE, p.status);
    dbo_SelectMediaPool("Backup", "", p, T()).Execute();
    EXPECT_EQ(pool.mediaPoolKey, p.mediaPoolKey);
    // The same record gives two outcomes: adding it as a pool fails because the partition is
    // unknown, while a template may name a partition that does not exist.
    tlx::i_MediaPool_t withPart = pool;
    withPart.poolUUIDString = "";
    withPart.partitionUUIDString = "no-such-partition";
    EXPECT_EQ(rmdb_NOT_FOUND, rmdb_CodeOf([&] { dbo_AddMediaPool(withPart, T()).Execute(); }));
    dbo_AddMediaPoolTemplate(withPart, T()).Execute();
}

// The numbers are all different, so a copy that mixes up two fields cannot compare equal by
// chance.
TEST(RecordTypes, MediumRecordCopiesFieldByField)
{
    rm_MediumRecord a;
    a.mediumKey = 1;
    a.mediaPoolKey = 2;
    a.libraryKey = 3;
    a.slotKey = 4;
    a.diskSubsysKey = 5;
    a.driveKey = 6;
    a.barcode = "A1";
    a.barcode2 = "A1B";
    a.status = 7;
    a.location = "loc";
    a.mediumType = 8;
    a.mediumSerialNo = "s";
    a.blockSize = 9;
    a.numOfVolumes = 10;
    a.idxOfSysVol = 11;
    a.sizeOfSysVol = 12;
    a.currentVolume = 13;
    a.lastEntEjcTime = time_t(14);
    a.initDriveKey = 15;
    a.mediaSetKey = 16;
    rm_MediumRecord b(a);
    EXPECT_EQ(a, b);
    EXPECT_EQ("A1B", b.barcode2);
    EXPECT_EQ(14, b.lastEntEjcTime.Seconds());
    // Assigns only the record part of the derived type, then copies the derived object as a whole;
    // both ways have to carry over every field that the comparison looks at.
    rm_Medium c;
    static_cast<rm_MediumRecord&>(c) = a;
    rm_Medium d;
    d = c;
    EXPECT_EQ(a, d);
    // Shows that the comparison really covers barcode2. Otherwise the equalities above would prove
    // little about it.
    d.barcode2 = "other";
    EXPECT_NE(a, d);
}

// The flags are bits to set or clear, so a default of 0 means that a result left untouched changes
// no status.
TEST(RecordTypes, DefaultOpFitbackAsksForNothing)
{
    rm_OpFitback f;
    EXPECT_EQ(0u, f.setDriveStatusFlag);
    EXPECT_EQ(0u, f.clearDriveStatusFlag);
    EXPECT_EQ(0u, f.setMediaStatusFlag);
    EXPECT_EQ(0u, f.clearMediaStatusFlag);
    EXPECT_EQ(0u, f.setLibraryStatusFlag);
    EXPECT_EQ(eNoAction, f.actionRequested);
}

// Converts a resource from IDL and back. IDL uses unsigned fields where the internal type is
// signed, and the bits must survive both directions.
TEST(RecordTypes, ResourceToAndFromIdl)
{
    rm_Resource_t d;
    EXPECT_EQ(0u, d.resNum);
    EXPECT_FALSE(d.resAllocated);
    EXPECT_TRUE(d.barcode.empty());
    tlx::i_Resource_t i{};
    i.resNum = 3;
    // All bits set reads as -1 in the signed field and must come back as 0xFFFFFFFF; splitOffset
    // does the same with 64 bits.
    i.poolKey = 0xFFFFFFFFu;
    i.poolUUID = "pu";
    i.libraryName = "L";
    i.barcode = "B";
    i.splitOffset = 0xFFFFFFFFFFFFFFFFull;
    i.cloudVolKey = 9;
    i.resReleased = true;
    i.resBeaStarted = false;
    i.resProcessed = true;
    i.medVolId = "v";
    i.driveCtrlDevice = "";
    i.driveIndex = "";
    i.driveHost = "";
    i.libraryHost = "";
    i.barcode2 = "";
    i.loadSlotAddr = "";
    i.unloadSlotAddr = "";
    i.unloadBarcode = "";
    i.unloadBarcode2 = "";
    rm_Resource_t r;
    r = i;
    EXPECT_EQ(3u, r.resNum);
    EXPECT_EQ(-1, r.poolKey) << "same bits";
    EXPECT_EQ(-1, r.splitOffset);
    EXPECT_EQ("pu", r.poolUUID);
    EXPECT_TRUE(r.resReleased);
    EXPECT_FALSE(r.resBeaStarted);
    EXPECT_TRUE(r.resProcessed);
    tlx::i_Resource_t back = r.Convert2Corba();
    EXPECT_EQ(0xFFFFFFFFu, back.poolKey);
    EXPECT_STREQ("B", back.barcode);
    EXPECT_EQ(9, back.cloudVolKey);
    EXPECT_TRUE(back.resReleased);
    EXPECT_TRUE(back.resProcessed);
    EXPECT_FALSE(back.resBeaStarted);
    EXPECT_EQ(0xFFFFFFFFFFFFFFFFull, back.splitOffset);
}

} // namespace
