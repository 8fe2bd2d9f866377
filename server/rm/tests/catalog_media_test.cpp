// Drive-host, disk-subsystem, slot, pool, medium, volume and media-set catalogue operations on
// the servant: round trips, copy against reference, pool-monitor wake-ups, refusals.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "catalog_test_util.h"

namespace
{

// Exercises the media side of the catalogue through the servant's CORBA reference, on top of one
// library and one drive that the fixture stores first. Records are built by small helpers, sent
// through the reference and read back by their different lookups, while the counting servant tells
// how often the pool monitor was woken. Some cases write straight to the database to create rows
// that the servant's own checks would refuse or that need no servant call. The later parts cover a
// listing too large for one reply, the removal of blank media, and the namespace search with its
// trace.
class CatalogMediaTest : public ::testing::Test
{
protected:
    // LIB1 and DRV1 are stored here because slots, media and drive hosts name them, and an unknown
    // name is refused with "not found".
    void SetUp() override
    {
        rm_test_StartBroker();
        m_rm = new cat_CountingRM();
        ASSERT_TRUE(m_rm->IsStarted());
        m_ref = m_rm->_this();
        tlx::i_Library_t lib = cat_Library("LIB1");
        m_ref->AddLibrary(lib);
        tlx::i_Drive_t d = cat_Drive("DRV1", "LIB1", "1");
        m_ref->AddDrive(d);
    }
    // The client reference is dropped before the threads stop, and the servant's own reference
    // goes last because that may destroy it.
    void TearDown() override
    {
        m_ref = tlx::i_ResourceManager::_nil();
        m_rm->StopThreads();
        m_rm->_remove_ref();
    }
    // Key and UUID are left empty, so a value found there after a call was put in by that call.
    // The partition is left empty too, and the cases that need one set it themselves.
    static tlx::i_MediaPool_t Pool(const std::string& a_name, int32_t a_type)
    {
        tlx::i_MediaPool_t p{};
        p.mediaPoolName = a_name.c_str();
        p.mediaPoolType = a_type;
        p.mediaFamily = 3;
        p.blockSize = 262144;
        p.numOfVolumes = 2;
        return p;
    }
    // An empty pool UUID gives a medium without a pool. The serial number is derived from the
    // barcode, so BC0001 can be looked up as SN-BC0001.
    static tlx::i_Medium_t Medium(const std::string& a_barcode, const std::string& a_poolUUID)
    {
        tlx::i_Medium_t m{};
        m.barcode = a_barcode.c_str();
        m.poolUUIDString = a_poolUUID.c_str();
        m.libraryName = "LIB1";
        // The CORBA string member copies the characters, so the temporary std::string may go away
        // at the end of the statement.
        m.mediumSerialNo = ("SN-" + a_barcode).c_str();
        m.numOfVolumes = 2;
        return m;
    }
    // Builds the volume's id from barcode and number, which makes it predictable: BC0001 with
    // number 1 gives vol-BC0001-1.
    static tlx::i_MediumVol_t Volume(const std::string& a_barcode, int32_t a_nr)
    {
        tlx::i_MediumVol_t v{};
        v.mediumBarcode = a_barcode.c_str();
        v.medVolNr = a_nr;
        v.medVolId = ("vol-" + a_barcode + "-" + std::to_string(a_nr)).c_str();
        v.volSize = 1000;
        return v;
    }

    // Declared first so that it outlives the other members.
    rm_TestRoot m_root;
    cat_CountingRM* m_rm = nullptr;
    tlx::i_ResourceManager_var m_ref;
};

TEST_F(CatalogMediaTest, DriveHostAndDiskSubsystemRoundTrips)
{
    tlx::i_DriveHostSeq_t_var noHosts = m_ref->SelectAllDriveHosts();
    EXPECT_EQ(noHosts->length(), 0u);
    tlx::i_DriveHost_t h{};
    h.host = "host1";
    h.driveName = "DRV1";
    h.controlDevice = "/dev/sg3";
    m_ref->AddDriveHost(h);
    EXPECT_STREQ(h.controlDevice.in(), "/dev/sg3");
    tlx::i_DriveHost_t_var sel = m_ref->SelectDriveHost("DRV1", "host1");
    EXPECT_STREQ(sel->controlDevice.in(), "/dev/sg3");
    // The drive moves to another host: the assignment of that drive is replaced.
    h.host = "host2";
    h.controlDevice = "/dev/sg7";
    // The record names the new host, so the old assignment can be found only by its drive.
    m_ref->UpdateDriveHost(h);
    EXPECT_EQ(
        cat_CodeOf([&] { tlx::i_DriveHost_t_var r = m_ref->SelectDriveHost("DRV1", "host1"); }),
        rmdb_NOT_FOUND);
    sel = m_ref->SelectDriveHost("DRV1", "host2");
    EXPECT_STREQ(sel->controlDevice.in(), "/dev/sg7");
    m_ref->RemoveDriveHost("DRV1", "host2");
    EXPECT_EQ(
        cat_CodeOf([&] { tlx::i_DriveHost_t_var r = m_ref->SelectDriveHost("DRV1", "host2"); }),
        rmdb_NOT_FOUND);

    tlx::i_DssSeq_t_var noDss = m_ref->SelectAllDSS();
    EXPECT_EQ(noDss->length(), 0u);
    tlx::i_DiskSubsys_t dss{};
    dss.diskSubsysName = "DSS1";
    dss.host = "host1";
    dss.diskSubsysType = 2;
    m_ref->AddDiskSubsys(dss);
    EXPECT_EQ(dss.diskSubsysKey, 0u); // a copy went to the database
    tlx::i_DiskSubsys_t_var sd = m_ref->SelectDSS("DSS1");
    EXPECT_GT(sd->diskSubsysKey, 0u);
    // The key in this record is still 0, since the insert worked on a copy. The update therefore
    // has to find its row by the name DSS1.
    dss.status = 4;
    m_ref->UpdateDiskSubsys(dss);
    sd = m_ref->SelectDSS("DSS1");
    EXPECT_EQ(sd->status, 4u);
    tlx::i_DssSeq_t_var all = m_ref->SelectAllDSS();
    EXPECT_EQ(all->length(), 1u);
    m_ref->RemoveDSS("DSS1");
    EXPECT_EQ(cat_CodeOf([&] { tlx::i_DiskSubsys_t_var r = m_ref->SelectDSS("DSS1"); }),
              rmdb_NOT_FOUND);
}

// A slot is identified by address, library and type together. The record keeps key 0 after the
// insert, so the update and the removal work with those three values.
TEST_F(CatalogMediaTest, SlotRoundTrip)
{
    tlx::i_Slot_t s{};
    s.libraryName = "LIB1";
    s.slotAddr = "4096";
    s.slotType = 2;
    m_ref->AddSlot(s);
    EXPECT_EQ(s.slotKey, 0u); // a copy went to the database
    tlx::i_Slot_t_var sel = m_ref->SelectSlot("4096", "LIB1", 2);
    EXPECT_GT(sel->slotKey, 0u);
    // Same address and library but another type: the type is part of the lookup, so this must not
    // match.
    EXPECT_EQ(cat_CodeOf([&] { tlx::i_Slot_t_var r = m_ref->SelectSlot("4096", "LIB1", 3); }),
              rmdb_NOT_FOUND);
    // No medium has been put into the slot, so the single slot of the library is the free one.
    tlx::i_Slot_t_var fr = m_ref->SelectNextFreeSlot("LIB1", 1);
    EXPECT_STREQ(fr->slotAddr.in(), "4096");
    EXPECT_TRUE(m_ref->SlotEmpty(s));

    s.status = slst_BAD_BARCODE;
    m_ref->UpdateSlot(s);
    tlx::i_Slot_t_var bad = m_ref->SelectFirstBadBarcodeSlot("LIB1");
    EXPECT_STREQ(bad->slotAddr.in(), "4096");
    tlx::i_SlotSeq_t_var byStatus = m_ref->SelectSlotsByStatus(slst_BAD_BARCODE);
    EXPECT_EQ(byStatus->length(), 1u);
    // The highest bit of the unsigned status is passed on as it is. A status that no slot has
    // gives an empty list and not an error.
    byStatus = m_ref->SelectSlotsByStatus(0x80000000u);
    EXPECT_EQ(byStatus->length(), 0u);
    tlx::i_SlotSeq_t_var all = m_ref->SelectAllSlots();
    EXPECT_EQ(all->length(), 1u);

    m_ref->RemoveSlot("4096", "LIB1", 2);
    EXPECT_EQ(cat_CodeOf([&] { tlx::i_Slot_t_var r = m_ref->SelectSlot("4096", "LIB1", 2); }),
              rmdb_NOT_FOUND);
    // The removal must also take the slot out of the search by status, which found it above.
    EXPECT_EQ(cat_CodeOf([&] { tlx::i_Slot_t_var r = m_ref->SelectFirstBadBarcodeSlot("LIB1"); }),
              rmdb_NOT_FOUND);
}

// A slot address is a label as a barcode is: control bytes, invalid UTF-8 and over-long ones are
// refused (4) when a slot is added or its address written by key; nothing is stored.
TEST_F(CatalogMediaTest, SlotAddressesAreCheckedLikeBarcodes)
{
    // Control bytes come first, then byte sequences that are not valid UTF-8, and last an address
    // of 4,097 bytes, one more than the bound.
    const std::string bad[] = {
        "1\x01", "\x7F", "A\nB", "\xC3\x28", "\xED\xA0\x80", "\xC0\xAF", std::string(4097, '7')};
    for (const std::string& addr : bad)
    {
        // Keeps the 4,097 bytes out of the failure message; the short entries are shown as they
        // are.
        SCOPED_TRACE(addr.size() > 8 ? "long" : addr);
        tlx::i_Slot_t s{};
        s.libraryName = "LIB1";
        s.slotAddr = addr.c_str();
        s.slotType = 2;
        EXPECT_EQ(cat_CodeOf([&] { m_ref->AddSlot(s); }), ie_INVALID_ARG);
    }
    tlx::i_SlotSeq_t_var all = m_ref->SelectAllSlots();
    EXPECT_EQ(all->length(), 0u);

    tlx::i_Slot_t s{};
    s.libraryName = "LIB1";
    s.slotAddr = "\xC3\xA9t\xC3\xA9"; // valid UTF-8 passes
    s.slotType = 2;
    m_ref->AddSlot(s);
    tlx::i_Slot_t_var sel = m_ref->SelectSlot(s.slotAddr.in(), "LIB1", 2);
    // Copies the stored record together with its key, so the refused update below is a change of
    // address on an existing row and not an unknown slot.
    tlx::i_Slot_t moved = sel.in();
    moved.slotAddr = "9\x1B";
    EXPECT_EQ(cat_CodeOf([&] { m_ref->UpdateSlot(moved); }), ie_INVALID_ARG);
    // The old address still leads to the same key, which shows that the refused update left the
    // row alone.
    sel = m_ref->SelectSlot(s.slotAddr.in(), "LIB1", 2);
    EXPECT_EQ(sel->slotKey, moved.slotKey);
}

// Library and pool names are labels as barcodes are: control bytes, invalid UTF-8 and over-long
// ones are refused (4) and nothing is stored; a name of 4,096 bytes and valid UTF-8 pass.
TEST_F(CatalogMediaTest, LibraryAndPoolNamesAreCheckedLikeBarcodes)
{
    const std::string bad[] = {
        "L\x01", "\x7F", "A\nB", "\xC3\x28", "\xED\xA0\x80", "\xC0\xAF", std::string(4097, 'N')};
    // The fixture has already stored a library, so the counts are compared with those from before
    // the loop and not with zero.
    tlx::i_LibrarySeq_t_var libsBefore = m_ref->SelectAllLibraries();
    tlx::i_MediaPoolSeq_t_var poolsBefore = m_ref->SelectAllMediaPools();
    for (const std::string& name : bad)
    {
        SCOPED_TRACE(name.size() > 8 ? "long" : name);
        tlx::i_Library_t l = cat_Library(name);
        EXPECT_EQ(cat_CodeOf([&] { m_ref->AddLibrary(l); }), ie_INVALID_ARG);
        tlx::i_MediaPool_t p = Pool(name, 1);
        EXPECT_EQ(cat_CodeOf([&] { m_ref->AddMediaPool(p); }), ie_INVALID_ARG);
        // Templates enter through a method of their own, so the name check has to be shown there
        // separately.
        tlx::i_MediaPool_t t = Pool(name, 1);
        EXPECT_EQ(cat_CodeOf([&] { m_ref->AddMediaPoolTemplate(t); }), ie_INVALID_ARG);
    }
    tlx::i_LibrarySeq_t_var libs = m_ref->SelectAllLibraries();
    EXPECT_EQ(libs->length(), libsBefore->length());
    tlx::i_MediaPoolSeq_t_var pools = m_ref->SelectAllMediaPools();
    EXPECT_EQ(pools->length(), poolsBefore->length());

    tlx::i_Library_t l = cat_Library("Biblioth\xC3\xA8que");
    m_ref->AddLibrary(l);
    // Exactly at the bound: 4,096 bytes pass, while the list above has a name of 4,097 bytes that
    // is refused.
    tlx::i_MediaPool_t p = Pool(std::string(4096, 'P'), 1);
    m_ref->AddMediaPool(p);
    EXPECT_GT(p.mediaPoolKey, 0u);
}

// Adds one pool for each type from 0 to 11 and compares the wake-up counter before and after.
// Types 1, 3 and 8 raise it by one and the other nine leave it alone.
TEST_F(CatalogMediaTest, OnlyDataPoolsWakeThePoolMonitor)
{
    for (int32_t type = 0; type <= 11; ++type)
    {
        const int before = m_rm->m_wakes;
        tlx::i_MediaPool_t p = Pool("P" + std::to_string(type), type);
        m_ref->AddMediaPool(p);
        const bool data = type == 1 || type == 3 || type == 8;
        EXPECT_EQ(m_rm->m_wakes - before, data ? 1 : 0) << "type " << type;
        if (data)
        {
            // The wake-up carries a number that the counting servant keeps; for a new pool it is
            // 0.
            EXPECT_EQ(m_rm->m_lastAllocated, 0u);
        }
        // Unlike a template, a pool record comes back with its key and UUID filled in, whatever
        // its type.
        EXPECT_GT(p.mediaPoolKey, 0u);
        EXPECT_STRNE(p.poolUUIDString.in(), "");
    }
    // Taken once for the three calls that follow: a template, an update and a failed insert.
    // Together they must not move the counter.
    const int before = m_rm->m_wakes;
    tlx::i_MediaPool_t t = Pool("T1", 1);
    m_ref->AddMediaPoolTemplate(t);
    EXPECT_EQ(t.mediaPoolKey, 0u);
    EXPECT_STREQ(t.poolUUIDString.in(), "");
    tlx::i_MediaPool_t_var p1 = m_ref->SelectMediaPoolByKey(1);
    // Type 3 is one of the types that wake the monitor on insert, so this shows that reaching it
    // by an update does not.
    p1->mediaPoolType = 3;
    m_ref->UpdateMediaPool(p1.in());
    // A failed insert (same UUID) wakes nothing either.
    tlx::i_MediaPool_t dup = Pool("DUP", 1);
    dup.poolUUIDString = p1->poolUUIDString;
    EXPECT_EQ(cat_CodeOf([&] { m_ref->AddMediaPool(dup); }), ie_RMDB_ERROR); // duplicate UUID
    EXPECT_EQ(m_rm->m_wakes, before);

    // No pool monitor runs in this servant: the wake-up leaves only its debug line.
    log_DebugCapture dbg(dbg_DETAIL);
    // Type 8 is chosen because other types would not attempt a wake-up, and the debug line would
    // be missing.
    tlx::i_MediaPool_t p = Pool("P-late", 8);
    m_ref->AddMediaPool(p);
    EXPECT_TRUE(dbg.Contains("Pool monitor thread not running!"));
}

TEST_F(CatalogMediaTest, PoolRoundTrip)
{
    tlx::i_MediaPool_t p = Pool("POOL1", 4);
    m_ref->AddMediaPool(p);
    // Copied into a string of its own because it is used for lookups up to and after the removal.
    const std::string uuid = p.poolUUIDString.in();
    tlx::i_MediaPool_t_var byUuid = m_ref->SelectMediaPoolbyUUID(uuid.c_str());
    EXPECT_EQ(byUuid->mediaPoolKey, p.mediaPoolKey);
    tlx::i_MediaPool_t_var byKey = m_ref->SelectMediaPoolByKey(p.mediaPoolKey);
    EXPECT_STREQ(byKey->mediaPoolName.in(), "POOL1");
    tlx::i_MediaPoolSeq_t_var byType = m_ref->SelectMediaPoolByType(4);
    EXPECT_EQ(byType->length(), 1u);
    p.maxNrReadWrite = 77;
    m_ref->UpdateMediaPool(p);
    byKey = m_ref->SelectMediaPoolByKey(p.mediaPoolKey);
    EXPECT_EQ(byKey->maxNrReadWrite, 77u);
    tlx::i_MediaPoolSeq_t_var all = m_ref->SelectAllMediaPools();
    EXPECT_EQ(all->length(), 1u);
    // An unknown partition gives an empty list, whereas an unknown pool key or UUID is answered
    // with "not found".
    tlx::i_MediaPoolSeq_t_var byPart = m_ref->SelectMediaPoolByPartition("no-such-partition");
    EXPECT_EQ(byPart->length(), 0u);
    m_ref->RemoveMediaPool(uuid.c_str());
    EXPECT_EQ(
        cat_CodeOf([&] { tlx::i_MediaPool_t_var r = m_ref->SelectMediaPoolbyUUID(uuid.c_str()); }),
        rmdb_NOT_FOUND);
    // 2147483648 does not fit a signed 32-bit value; it must still be looked up as an ordinary
    // unknown key.
    EXPECT_EQ(
        cat_CodeOf([&] { tlx::i_MediaPool_t_var r = m_ref->SelectMediaPoolByKey(2147483648u); }),
        rmdb_NOT_FOUND);
}

// Builds a chain in which each record refers to an earlier one: pool, media set, medium, volume.
// The order of the inserts follows from that, and the removals go from the volume back to the
// medium.
TEST_F(CatalogMediaTest, MediumVolumeAndMediaSetRoundTrips)
{
    tlx::i_MediaPool_t pool = Pool("POOL1", 4);
    m_ref->AddMediaPool(pool);
    const std::string uuid = pool.poolUUIDString.in();

    tlx::i_MediaSet_t set{};
    set.mediaPoolKey = pool.mediaPoolKey;
    m_ref->AddMediaSet(set);
    EXPECT_GT(set.mediaSetKey, 0u);
    EXPECT_STRNE(set.mediaSetId.in(), "");

    tlx::i_Medium_t m = Medium("BC0001", uuid);
    m.mediaSetKey = static_cast<tlx::i_Index_t>(set.mediaSetKey);
    // The new key is returned and also written into the record, and the two must agree because
    // later calls use either.
    const tlx::i_DBKey_t key = m_ref->AddMedium(m);
    EXPECT_GT(key, 0u);
    EXPECT_EQ(key, m.mediumKey);

    tlx::i_MediumVol_t v = Volume("BC0001", 1);
    m_ref->AddMediumVol(v);
    EXPECT_STREQ(v.mediumBarcode2.in(), ""); // the caller's record comes back as sent

    tlx::i_Medium_t_var sel = m_ref->SelectMedium("BC0001");
    EXPECT_EQ(sel->mediumKey, key);
    EXPECT_STREQ(sel->poolUUIDString.in(), uuid.c_str());
    sel = m_ref->SelectMediumByKey(key);
    EXPECT_STREQ(sel->barcode.in(), "BC0001");
    sel = m_ref->SelectMediumBySerialNo("SN-BC0001");
    EXPECT_EQ(sel->mediumKey, key);
    tlx::i_MediumSeq_t_var inSet = m_ref->SelectMediumByMediaSetKey(set.mediaSetKey);
    EXPECT_EQ(inSet->length(), 1u);
    tlx::i_MediumSeq_t_var inPool = m_ref->SelectMediumByPool(pool.mediaPoolKey);
    EXPECT_EQ(inPool->length(), 1u);
    EXPECT_EQ(m_ref->GetMediaSetSize(static_cast<tlx::i_Index_t>(set.mediaSetKey)), 1u);
    // The location is worked out from the medium record handed in, here the one just read, and not
    // from a barcode.
    tlx::i_MediaLocation_t_var loc = m_ref->GetMediaLocation(sel.in());
    EXPECT_STREQ(loc->mediaPoolName.in(), "POOL1");
    EXPECT_STREQ(loc->partitionName.in(), ""); // the pool has no partition

    tlx::i_MediumVol_t_var vs = m_ref->SelectMediumVol("BC0001", 1);
    EXPECT_STREQ(vs->medVolId.in(), "vol-BC0001-1");
    // A lookup without a match throws, so getting past this line already shows that the volume was
    // found by the medium's key.
    vs = m_ref->SelectMediumVolByKey(key, 1);
    vs = m_ref->SelectMediumVolByUUID("vol-BC0001-1");
    EXPECT_EQ(vs->medVolNr, 1);
    // The record was not filled in by the insert, so the update relies on the barcode and volume
    // number that it was built with.
    v.volUsed = 500;
    v.udoID = "UDO-1";
    m_ref->UpdateMediumVol(v);
    vs = m_ref->SelectMediumVolByUdoId("UDO-1");
    EXPECT_EQ(vs->volUsed, 500u);
    tlx::i_MediumVolSeq_t_var vols = m_ref->SelectAllMediumVolByBarcode("BC0001");
    EXPECT_EQ(vols->length(), 1u);

    m.location = "shelf 4";
    m_ref->UpdateMedium(m);
    sel = m_ref->SelectMedium("BC0001");
    EXPECT_STREQ(sel->location.in(), "shelf 4");
    // Both barcodes are replaced in one call, and the key stays the same, which is why the medium
    // is read back by key.
    m_ref->ChangeMediumBarcodes(m, "BC0002", "BC0002B");
    sel = m_ref->SelectMediumByKey(key);
    EXPECT_STREQ(sel->barcode.in(), "BC0002");
    EXPECT_STREQ(sel->barcode2.in(), "BC0002B");

    // The volume was added under BC0001 and is now found under BC0002, so it belongs to the medium
    // itself and follows a change of barcode.
    m_ref->RemoveMediumVol("BC0002", 1);
    EXPECT_EQ(cat_CodeOf([&] { tlx::i_MediumVol_t_var r = m_ref->SelectMediumVol("BC0002", 1); }),
              rmdb_NOT_FOUND);
    vols = m_ref->SelectAllMediumVolByBarcode("BC0002");
    EXPECT_EQ(vols->length(), 0u);

    // Baseline for the removals below: a failed one adds 0, the real one adds 1, and the one
    // during the inventory adds 0, so the final value is before + 1.
    const int before = m_rm->m_wakes;
    EXPECT_EQ(cat_CodeOf([&] { m_ref->RemoveMedium("NOPE"); }), rmdb_NOT_FOUND);
    EXPECT_EQ(m_rm->m_wakes, before); // a failed removal wakes nothing
    m_ref->RemoveMedium("BC0002");
    EXPECT_EQ(m_rm->m_wakes, before + 1);
    EXPECT_EQ(m_rm->m_lastAllocated, 0u);
    EXPECT_EQ(cat_CodeOf([&] { tlx::i_Medium_t_var r = m_ref->SelectMedium("BC0002"); }),
              rmdb_NOT_FOUND);

    // During a full inventory a removal wakes nothing.
    tlx::i_Medium_t m2 = Medium("BC0003", uuid);
    m_ref->AddMedium(m2);
    {
        // The inner block ends the inventory run right after the removal. The mark must not stay
        // set, nor outlive the servant it refers to.
        i_ResourceManager_i::RunMark inventory(*m_rm, i_ResourceManager_i::Run_e::INVENTORY);
        m_ref->RemoveMedium("BC0003");
    }
    EXPECT_EQ(m_rm->m_wakes, before + 1);
}

// The fixture leaves the operating mode as it is, so the call is refused. The record is changed
// beforehand so that an update that slipped through would show in the stored location.
TEST_F(CatalogMediaTest, InventoryUpdateMediumServesOnlyTheModeWithoutLibraryAgents)
{
    tlx::i_Medium_t m = Medium("BC0001", "");
    m_ref->AddMedium(m);
    m.location = "drive";
    log_DebugCapture dbg(dbg_DETAIL);
    std::string text;
    EXPECT_EQ(cat_CodeOf([&] { m_ref->InventoryUpdateMedium(m); }, &text), ie_NOT_SUPPORTED);
    EXPECT_NE(text.find("System is not running in no library mode."), std::string::npos) << text;
    // The refusal comes before the update starts, so the line that the update would trace must be
    // absent.
    EXPECT_FALSE(dbg.Contains("Update medium in drive"));
    tlx::i_Medium_t_var sel = m_ref->SelectMedium("BC0001");
    EXPECT_STREQ(sel->location.in(), "");
}

// A label the library reported as it is (stored by an inventory) keeps its record writable:
// only a barcode the update changes is checked.
TEST_F(CatalogMediaTest, StoredLabelStaysUpdatable)
{
    tlx::i_Medium_t m = Medium("LBL\x01", "");
    // Written straight to the database, because AddMedium on the servant would refuse the control
    // byte in the barcode.
    dbo_AddMedium(m, m_rm->DB()).Execute();
    tlx::i_Medium_t_var stored = m_ref->SelectMedium("LBL\x01");
    tlx::i_Medium_t changed = stored.in();
    changed.location = "shelf 4";
    // The barcode is bad but equal to the stored one, so it is not checked again and the new
    // location is accepted.
    m_ref->UpdateMedium(changed);
    EXPECT_STREQ(tlx::i_Medium_t_var(m_ref->SelectMedium("LBL\x01"))->location.in(), "shelf 4");
    changed.barcode2 = "B2\x02";
    EXPECT_EQ(cat_CodeOf([&] { m_ref->UpdateMedium(changed); }), ie_INVALID_ARG);
    // The second barcode is put back to its stored value, so the refusal that follows can come
    // only from the changed first barcode.
    changed.barcode2 = "";
    changed.barcode = "LBL\x03";
    EXPECT_EQ(cat_CodeOf([&] { m_ref->UpdateMedium(changed); }), ie_INVALID_ARG);
    EXPECT_STREQ(tlx::i_Medium_t_var(m_ref->SelectMedium("LBL\x01"))->barcode2.in(), "");
}

// Stores one pool and one medium that the rows refer to, then runs the refusals and checks that
// those two records are still the only ones of their kind.
TEST_F(CatalogMediaTest, Refusals)
{
    tlx::i_MediaPool_t pool = Pool("POOL1", 4);
    m_ref->AddMediaPool(pool);
    tlx::i_Medium_t m = Medium("BC0001", pool.poolUUIDString.in());
    m_ref->AddMedium(m);
    const std::string longText(5000, 'X');
    // One row of the table: a label for the failure message, the request, and the code it must end
    // with.
    struct Case
    {
        const char* what;
        std::function<void()> call;
        int code;
    };
    // The codes show where a request stops. Missing names and bad barcodes are invalid arguments,
    // a reference to something unknown is "not found", and a duplicate or an over-long host ends
    // as a database error. The lambdas capture m, pool and longText by reference, so these must
    // live until the loop is done.
    const Case cases[] = {
        {"host of an unknown drive",
         [&]
         {
             tlx::i_DriveHost_t h{};
             h.driveName = "NOPE";
             h.host = "h";
             m_ref->AddDriveHost(h);
         },
         rmdb_NOT_FOUND},
        {"over-long host",
         [&]
         {
             tlx::i_DriveHost_t h{};
             h.driveName = "DRV1";
             h.host = longText.c_str();
             m_ref->AddDriveHost(h);
         },
         ie_RMDB_ERROR},
        {"remove unknown drive host", [&] { m_ref->RemoveDriveHost("DRV1", "nohost"); },
         rmdb_NOT_FOUND},
        {"remove unknown disk subsystem", [&] { m_ref->RemoveDSS("NOPE"); }, rmdb_NOT_FOUND},
        {"update unknown disk subsystem",
         [&]
         {
             tlx::i_DiskSubsys_t d{};
             d.diskSubsysName = "NOPE";
             m_ref->UpdateDiskSubsys(d);
         },
         rmdb_NOT_FOUND},
        {"slot of an unknown library",
         [&]
         {
             tlx::i_Slot_t s{};
             s.libraryName = "NOPE";
             s.slotAddr = "1";
             s.slotType = 2;
             m_ref->AddSlot(s);
         },
         rmdb_NOT_FOUND},
        {"remove unknown slot", [&] { m_ref->RemoveSlot("1", "LIB1", 2); }, rmdb_NOT_FOUND},
        {"medium twice",
         [&]
         {
             tlx::i_Medium_t d = Medium("BC0001", "");
             m_ref->AddMedium(d);
         },
         ie_RMDB_ERROR},
        {"medium of an unknown pool",
         [&]
         {
             tlx::i_Medium_t d = Medium("BC0009", "no-such-pool");
             m_ref->AddMedium(d);
         },
         rmdb_NOT_FOUND},
        {"over-long barcode",
         [&]
         {
             tlx::i_Medium_t d = Medium(longText, "");
             m_ref->AddMedium(d);
         },
         ie_INVALID_ARG},
        {"barcode one byte over the text bound",
         [&]
         {
             // 4,097 bytes is the smallest length that must be refused; the row before it, with
             // 5,000 bytes, would not show a bound that is slightly off.
             tlx::i_Medium_t d = Medium(std::string(4097, 'B'), "");
             m_ref->AddMedium(d);
         },
         ie_INVALID_ARG},
        {"second barcode one byte over the text bound",
         [&]
         {
             // The first barcode is valid here, so the refusal shows that the second one is
             // measured as well.
             tlx::i_Medium_t d = Medium("BC0010", "");
             const std::string b2(4097, 'C');
             d.barcode2 = b2.c_str();
             m_ref->AddMedium(d);
         },
         ie_INVALID_ARG},
        {"volume of an unknown medium",
         [&]
         {
             tlx::i_MediumVol_t v = Volume("NOPE", 1);
             m_ref->AddMediumVol(v);
         },
         rmdb_NOT_FOUND},
        {"remove unknown volume", [&] { m_ref->RemoveMediumVol("BC0001", 9); }, rmdb_NOT_FOUND},
        {"update unknown volume",
         [&]
         {
             // The medium exists and only volume number 9 does not, so the number has to take part
             // in the lookup.
             tlx::i_MediumVol_t v = Volume("BC0001", 9);
             m_ref->UpdateMediumVol(v);
         },
         rmdb_NOT_FOUND},
        {"new barcode over-long", [&] { m_ref->ChangeMediumBarcodes(m, longText.c_str(), ""); },
         ie_INVALID_ARG},
        {"remove unknown pool", [&] { m_ref->RemoveMediaPool("no-such-pool"); }, rmdb_NOT_FOUND},
        {"select unknown medium key",
         [&] { tlx::i_Medium_t_var r = m_ref->SelectMediumByKey(4000000000u); }, rmdb_NOT_FOUND},
        {"null barcode from inside the process", [&] { m_rm->RemoveMedium(nullptr); },
         ie_INVALID_ARG},
        {"drive host without a drive name",
         [&]
         {
             tlx::i_DriveHost_t h{};
             h.driveName = "";
             h.host = "h";
             m_ref->AddDriveHost(h);
         },
         ie_INVALID_ARG},
        {"drive host without a host",
         [&]
         {
             tlx::i_DriveHost_t h{};
             h.driveName = "DRV1";
             h.host = "";
             m_ref->AddDriveHost(h);
         },
         ie_INVALID_ARG},
        {"disk subsystem without a name",
         [&]
         {
             tlx::i_DiskSubsys_t d{};
             d.diskSubsysName = "";
             d.host = "h";
             m_ref->AddDiskSubsys(d);
         },
         ie_INVALID_ARG},
        {"pool without a name",
         [&]
         {
             tlx::i_MediaPool_t p = Pool("", 4);
             m_ref->AddMediaPool(p);
         },
         ie_INVALID_ARG},
        {"pool template without a name",
         [&]
         {
             tlx::i_MediaPool_t p = Pool("", 4);
             m_ref->AddMediaPoolTemplate(p);
         },
         ie_INVALID_ARG},
        {"medium without a barcode",
         [&]
         {
             // The pool is a real one, so the empty barcode is the sole reason for the refusal.
             tlx::i_Medium_t d = Medium("", pool.poolUUIDString.in());
             m_ref->AddMedium(d);
         },
         ie_INVALID_ARG},
    };
    for (const Case& c : cases)
    {
        std::string text;
        EXPECT_EQ(cat_CodeOf(c.call, &text), c.code) << c.what << ": " << text;
    }
    // Looks at the tables after all rows have run: BC0001 and POOL1 remain, and no volume, drive
    // host or disk subsystem has been left behind.
    tlx::i_MediumSeq_t_var media = m_ref->SelectAllMedia();
    ASSERT_EQ(media->length(), 1u);
    EXPECT_STREQ(media[0].barcode.in(), "BC0001");
    tlx::i_MediumVolSeq_t_var vols = m_ref->SelectAllMediumVol();
    EXPECT_EQ(vols->length(), 0u);
    tlx::i_DriveHostSeq_t_var hosts = m_ref->SelectAllDriveHosts();
    EXPECT_EQ(hosts->length(), 0u);
    tlx::i_DssSeq_t_var dss = m_ref->SelectAllDSS();
    EXPECT_EQ(dss->length(), 0u);
    tlx::i_MediaPoolSeq_t_var pools = m_ref->SelectAllMediaPools();
    EXPECT_EQ(pools->length(), 1u);
}

// A listing that one reply cannot carry answers an own error that says so, not the broker's
// MARSHAL; the media stay listed one by one.
TEST_F(CatalogMediaTest, AListingTooLargeForOneReplyIsAnOwnErrorThatSaysSo)
{
    const std::string where(2000, 'w'); // long rows, so that few make the listing too large
    // A sample that is never stored, used only for its size. Its barcode has nine characters, as
    // do the real ones such as BIG100000, so the measured size fits them.
    tlx::i_Medium_t one = Medium("BIG000000", "");
    one.location = where.c_str();
    // Only supplies the character code sets that the counting stream needs; no data is written to
    // it.
    cdrMemoryStream codeSets;
    cdrCountingStream count(codeSets.TCS_C(), codeSets.TCS_W());
    // The counting stream adds up the encoded length without producing the bytes, so this measures
    // what one record takes in a reply.
    one >>= count;
    // As many records as fill the largest message, plus ten to go over it. For example, with a
    // limit of 2,097,152 bytes and 2,200 bytes for a record, 953 fit and 963 are added.
    const int media = int(omniORB::giopMaxMsgSize() / count.total()) + 10;
    // Shared by the threads as the next number to take. The atomic increment hands out each number
    // once, so no barcode is added twice.
    std::atomic<int> next{0};
    // The inserts are spread over eight threads because each one is a separate call and the limit
    // may ask for many of them.
    std::vector<std::thread> seeders;
    for (int t = 0; t < 8; ++t)
        seeders.emplace_back(
            [&]
            {
                // Takes a number before each round and stops at the first one that is out of
                // range, so the threads share the work without a fixed split.
                for (int i = next++; i < media; i = next++)
                {
                    tlx::i_Medium_t m = Medium("BIG" + std::to_string(100000 + i), "");
                    m.location = where.c_str();
                    m_ref->AddMedium(m);
                }
            });
    // All inserts must be done before the listing is asked for, and the threads use local
    // variables by reference, so they have to end before this function does.
    for (std::thread& t : seeders)
        t.join();
    std::string text;
    EXPECT_EQ(cat_CodeOf([&] { tlx::i_MediumSeq_t_var all = m_ref->SelectAllMedia(); }, &text),
              ie_NOT_SUPPORTED);
    EXPECT_NE(text.find("too many records for one reply"), std::string::npos) << text;
    // This is the record of number 0, since the barcodes count from 100000. Reading it shows that
    // the listing fails because of its size and not because of the data.
    tlx::i_Medium_t_var m = m_ref->SelectMedium("BIG100000");
    EXPECT_STREQ(m->location.in(), where.c_str());
}

} // namespace

namespace
{

// A pool or partition that is not found leaves the location as far as it was filled.
TEST_F(CatalogMediaTest, MediaLocationAsFarAsPoolAndPartitionAreFound)
{
    rm_Partition part;
    part.partitionName = "part1";
    // The partition goes directly into the database; the pool then refers to it by the UUID read
    // from the same record.
    dbo_InsertPartition(part, m_rm->DB()).Execute();
    tlx::i_MediaPool_t inPart = Pool("IN-PART", 1);
    inPart.partitionUUIDString = part.partitionUUIDString.c_str();
    m_ref->AddMediaPool(inPart);
    tlx::i_MediaPool_t alone = Pool("ALONE", 1);
    m_ref->AddMediaPool(alone);
    // poolUUID is the input, and the other four strings are what the location must contain.
    struct Case
    {
        const char* what;
        std::string poolUUID;
        std::string poolName;
        std::string reportedUUID;
        std::string partName;
        std::string partUUID;
    };
    // For an unknown pool the UUID is given back as it came in while its name stays empty. A pool
    // without a partition fills the pool half only.
    const Case cases[] = {
        {"unknown pool", "no-such-pool", "", "no-such-pool", "", ""},
        {"pool of no partition", alone.poolUUIDString.in(), "ALONE", alone.poolUUIDString.in(), "",
         ""},
        {"pool and partition", inPart.poolUUIDString.in(), "IN-PART", inPart.poolUUIDString.in(),
         "part1", part.partitionUUIDString.c_str()},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // The medium is not stored in the catalogue; its pool UUID alone decides the result, so
        // the same barcode can serve all rows.
        tlx::i_Medium_t m = Medium("BC0001", c.poolUUID);
        tlx::i_MediaLocation_t_var loc = m_ref->GetMediaLocation(m);
        EXPECT_EQ(std::string(loc->mediaPoolName.in()), c.poolName);
        EXPECT_EQ(std::string(loc->mediaPoolUUID.in()), c.reportedUUID);
        EXPECT_EQ(std::string(loc->partitionName.in()), c.partName);
        EXPECT_EQ(std::string(loc->partitionUUID.in()), c.partUUID);
    }
}

// A servant whose removal of one barcode fails in the real frame (the record is not there).
class FailingRemoveRM : public cat_CountingRM
{
public:
    // Swaps the chosen barcode for one that does not exist and calls the real method, so the
    // failure is a true "not found" raised by the normal path. Other barcodes pass through
    // unchanged.
    void RemoveMedium(const char* a_barcode) override
    {
        i_ResourceManager_i::RemoveMedium(m_failing == a_barcode ? "NO-SUCH-MEDIUM" : a_barcode);
    }
    // Set between runs. While it is empty it matches none of the barcodes stored here, and
    // removals behave normally.
    std::string m_failing;
};

// Calls RemoveBlankMedia three times on the same servant: with a removal that fails, without one,
// and in another operating mode. Each call starts from what the one before it left.
TEST(RemoveBlankMediaTest, RemovesBlankRecordsAndStopsAtAFailingRemovalWithTheSecondEvent)
{
    rm_test_StartBroker();
    rm_TestRoot root;
    // The settings are global to the process, so they are kept here and put back at the end for
    // the tests that follow.
    const tlx_EnvVarCommon saved = g_cmn.envVar;
    g_cmn.envVar.operMode = TLX_NO_LA_MODE;
    auto* rm = new FailingRemoveRM();
    ASSERT_TRUE(rm->IsStarted());
    tlx::i_ResourceManager_var ref = rm->_this();
    // Reads the barcodes through the interface in the order of the listing, so both the surviving
    // records and their order can be compared.
    const auto barcodes = [&]
    {
        std::vector<std::string> out;
        tlx::i_MediumSeq_t_var media = ref->SelectAllMedia();
        for (CORBA::ULong i = 0; i < media->length(); ++i)
        {
            out.emplace_back(media[i].barcode.in());
        }
        return out;
    };
    // BLANKBCK1 begins like the blank media but has to survive, and DATA0001 has nothing in common
    // with them. The three others are the ones to be removed.
    for (const char* bc : {"BLANK001", "DATA0001", "BLANKBCK1", "BLANK002", "BLANK003"})
    {
        tlx::i_Medium_t m{};
        m.barcode = bc;
        m.poolUUIDString = "";
        m.libraryName = "";
        m.mediumSerialNo = bc;
        ref->AddMedium(m);
    }

    {
        log_EventCapture events;
        rm->m_failing = "BLANK002";
        // BLANK001 is removed, DATA0001 and BLANKBCK1 are passed over, and BLANK002 fails.
        // BLANK003 is therefore not reached and is still listed below. The failure does not leave
        // the method as an exception; it shows as an event.
        rm->RemoveBlankMedia();
        // The failing removal ends the run with the second event; what came before is removed.
        ASSERT_EQ(events.Count(), 1u);
        EXPECT_EQ(events.Events()[0].status, evt_ERROR);
        EXPECT_EQ(events.Events()[0].text,
                  "Unknow error detected while removing blank media records!");
        EXPECT_EQ(barcodes(),
                  (std::vector<std::string>{"DATA0001", "BLANKBCK1", "BLANK002", "BLANK003"}));
    }
    {
        log_EventCapture events;
        rm->m_failing.clear();
        // With no failing barcode set, the run picks up BLANK002 and BLANK003, which the first one
        // left behind, and reports nothing.
        rm->RemoveBlankMedia();
        EXPECT_EQ(events.Count(), 0u);
        EXPECT_EQ(barcodes(), (std::vector<std::string>{"DATA0001", "BLANKBCK1"}));
    }
    {
        // Outside the mode without library agents it warns and removes all the same.
        g_cmn.envVar.operMode = TLX_NORMAL_MODE;
        // The blank records are already gone, so the single event expected here is the warning
        // about the mode.
        log_EventCapture events;
        rm->RemoveBlankMedia();
        ASSERT_EQ(events.Count(), 1u);
        EXPECT_EQ(events.Events()[0].text, "Routine RemoveBlankMedia() invoked in non-TVL mode!");
    }
    g_cmn.envVar = saved;
    // The reference is released before the threads stop and the servant is given up, as in the
    // fixture.
    ref = tlx::i_ResourceManager::_nil();
    rm->StopThreads();
    rm->_remove_ref();
}

// Uses two media of the same pool. One has a library and status 0x2 and is reported as online and
// open; the other has no library and is reported as offline.
TEST_F(CatalogMediaTest, NamespaceSearchReturnsWhatTheDatabaseSelects)
{
    tlx::i_MediaPool_t pool = Pool("DATA", 1);
    m_ref->AddMediaPool(pool);
    tlx::i_Medium_t in = Medium("ONLINE1", pool.poolUUIDString.in());
    in.status = 0x2;
    m_ref->AddMedium(in);
    tlx::i_Medium_t out = Medium("OFFLINE1", pool.poolUUIDString.in());
    out.libraryName = "";
    m_ref->AddMedium(out);

    // Zero for the status and the four dates sets no restriction, so both media are returned.
    tlx::i_MediaInfo_v_t_var all = m_ref->NamespaceSearch(tlx::i_ml_all, 0, 0, 0, 0, 0);
    ASSERT_EQ(all->length(), 2u);
    EXPECT_STREQ(all[0u].barcode.in(), "ONLINE1");
    EXPECT_STREQ(all[0u].pool.in(), "DATA");
    EXPECT_STREQ(all[0u].library.in(), "LIB1");
    EXPECT_EQ(all[0u].mediaLocation, tlx::i_ml_online);
    EXPECT_EQ(all[0u].status, tlx::i_ms_open);
    EXPECT_EQ(all[1u].mediaLocation, tlx::i_ml_offline);

    // The conditions apply together: OFFLINE1 is offline but lacks status 0x2, and ONLINE1 has the
    // status but is not offline, so nothing is left.
    tlx::i_MediaInfo_v_t_var offline = m_ref->NamespaceSearch(tlx::i_ml_offline, 0x2, 0, 0, 0, 0);
    EXPECT_EQ(offline->length(), 0u);
    // A start date of 1 is a real restriction, unlike 0. Neither medium was given a date of
    // opening, so both drop out.
    tlx::i_MediaInfo_v_t_var opened = m_ref->NamespaceSearch(tlx::i_ml_all, 0, 1, 0, 0, 0);
    EXPECT_EQ(opened->length(), 0u);
}

// Collects the debug lines of every thread.
class LineCapture : public log_LineSink
{
public:
    // May be called from any thread that traces, including those that serve the CORBA calls, so
    // the line is added under the lock.
    void WriteLine(int, const std::string& a_line) override
    {
        std::lock_guard<std::mutex> lock(m_mx);
        m_lines.push_back(a_line);
    }
    // Takes the same lock as the writer, because lines may still arrive while the list is
    // searched. It looks for a part of a line, so whatever precedes the text does not matter.
    bool Has(const std::string& a_text)
    {
        std::lock_guard<std::mutex> lock(m_mx);
        for (const std::string& l : m_lines)
        {
            if (l.find(a_text) != std::string::npos)
            {
                return true;
            }
        }
        return false;
    }

private:
    // Guards m_lines, in both the writing and the searching method.
    std::mutex m_mx;
    std::vector<std::string> m_lines;
};

TEST_F(CatalogMediaTest, NamespaceSearchTracesItsArguments)
{
    LineCapture capture;
    // The sink is set before tracing starts, so no line of this run goes to the earlier one, which
    // is kept to be put back.
    log_LineSink* previous = g_cmn.dbg.SetSink(&capture);
    g_cmn.dbg.Start(dbg_DETAIL);
    // The six arguments trace as six different numbers (2, 16, 3, 4, 5, 6), so two that were
    // swapped would change the expected line.
    tlx::i_MediaInfo_v_t_var none = m_ref->NamespaceSearch(tlx::i_ml_offline, 16, 3, 4, 5, 6);
    // Tracing stops before the earlier sink returns. The capture is a local object and must not
    // remain the sink after this function ends.
    g_cmn.dbg.Stop();
    g_cmn.dbg.SetSink(previous);
    EXPECT_EQ(none->length(), 0u);
    EXPECT_TRUE(capture.Has(
        "a_MediaLocation_e: 2, a_MediaStatus: 16, startDateOpened: 3, endDateOpened: 4, "
        "startDateClosed: 5, endDateClosed: 6"));
}

} // namespace
