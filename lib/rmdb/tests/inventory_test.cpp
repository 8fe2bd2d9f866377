// The inventory matching and the media search, as tables over a real database file.
#include <gtest/gtest.h>

#include <ctime>
#include <optional>

#include "rm_sqlite.h"
#include "rmdb_test_util.h"
#include "zyn_errorcode.h"

namespace
{

using S = std::string;
using Set = rm_StringSet_t;
using Seq = rm_StringSeq_t;

// Element types of an answer, used for catalogue slots as well. The 77 in one case below is none
// of them.
constexpr int32_t et_STORAGE = 2;
constexpr int32_t et_IMPEXP = 3;
constexpr int32_t et_DRIVE = 4;
constexpr int32_t et_TRANSPORT = 1;

// A medium the catalogue holds before the inventory.
struct MediumSpec
{
    S bc;
    S pool;  // "data", "backup", "scratch" or "" (none)
    S lib;   // "" = offline
    S slot;  // storage slot address ("IE1" is the import/export slot)
    S drive; // drive name
    uint32_t status = 0;
    bool written = false; // one volume holding data
    S bc2 = "";
};

// One element of the answer.
struct Elem
{
    int32_t type;
    // For a drive this is its index in the library, not its name: "1" in L1 is D1.
    S addr;
    // True with an empty or blank barcode means that a medium is there but its label could not be
    // read.
    bool full;
    S bc = "";
    S bc2 = "";
    S serial = "";
};

// Where a medium must be afterwards, and bits it must have or lack.
struct Expect
{
    // The place is compared even where it is empty: an empty lib demands that the medium is
    // offline, an empty drive that it is in none.
    S bc;
    S lib;
    S slot;
    S drive;
    uint32_t has = 0;
    uint32_t lacks = 0;
};

struct Case
{
    const char* name;
    std::vector<MediumSpec> media;
    std::vector<Elem> answer;
    std::vector<Expect> expects;
    // Barcodes waiting for a scan, in the order of the answer. A medium whose scan is already
    // running (NEEDS_SCAN together with IN_USE) is not listed again.
    Seq needsScan;
    // Media of a backup pool in the inventoried library that hold no data and are not in use. Of
    // the five in the backup case only B1 and B4 qualify: B2 is written, B3 is in use and B5 sits
    // in L2.
    Seq lacksBackup;
    // Media that were offline before and are in the library now. One that moves over from L2 was
    // online already and is not listed.
    Set nowOnline;
    // Partition names, not barcodes. An open medium coming back from offline gives the partition
    // of its pool, so M1 of the data pool gives "P1"; a closed medium or one without a pool gives
    // none.
    Set trigMig;
};

// GoogleTest finds this through the argument's namespace and prints the case name instead of the
// raw bytes of the struct.
void PrintTo(const Case& a_c, std::ostream* a_os)
{
    *a_os << a_c.name;
}

// Sets up a fixed catalogue without media and turns the short specs above into database calls.
// Tests add their media, run an inventory and read the result back.
class InventoryBase : public rmdb_Fixture
{
protected:
    // Libraries go in before the slots and drives that name them, and the partition before the
    // pool that takes its UUID string. Both libraries own a drive with index "1", so matching a
    // drive by index alone would mix up D1 and E1.
    void SetUp() override
    {
        rmdb_Fixture::SetUp();
        AddLibrary("L1");
        AddLibrary("L2");
        for (const char* a : {"S1", "S2", "S3", "S4"})
        {
            AddSlot("L1", a, et_STORAGE);
        }
        AddSlot("L1", "IE1", et_IMPEXP);
        AddSlot("L2", "T1", et_STORAGE);
        AddDrive("D1", "L1", "1");
        AddDrive("D2", "L1", "2");
        AddDrive("E1", "L2", "1");
        m_part.partitionName = "P1";
        dbo_InsertPartition(m_part, T()).Execute();
        // The data pool alone belongs to a partition; media of the other two pools have none to
        // trigger.
        m_pools["data"] = AddPool("Data", 1, m_part.partitionUUIDString);
        m_pools["backup"] = AddPool("Backup", 2, "");
        m_pools["scratch"] = AddPool("Scratch", 4, "");
    }
    void AddLibrary(const char* a_name)
    {
        tlx::i_Library_t l{};
        l.libraryName = a_name;
        l.host = l.controlDevice = l.productID = l.serialNo = l.vendorID = l.firmwareRev =
            l.scsiID = l.IPAddress = "";
        dbo_AddLibrary(l, T()).Execute();
    }
    void AddSlot(const char* a_lib, const char* a_addr, int32_t a_type)
    {
        tlx::i_Slot_t s{};
        s.libraryName = a_lib;
        s.slotAddr = a_addr;
        s.slotType = a_type;
        dbo_AddSlot(s, T()).Execute();
    }
    void AddDrive(const char* a_name, const char* a_lib, const char* a_index)
    {
        tlx::i_Drive_t d{};
        d.driveName = a_name;
        d.libraryName = a_lib;
        d.driveIndex = a_index;
        d.firmwareRev = d.scsiID = d.vendorID = d.productID = d.serialNo = d.drivePath = "";
        int32_t key = 0;
        dbo_AddDrive(d, key, T()).Execute();
    }
    // Returns the pool's UUID string, which goes in empty and is read from the same struct after
    // Execute().
    S AddPool(const char* a_name, int32_t a_type, const S& a_part)
    {
        tlx::i_MediaPool_t p{};
        p.mediaPoolName = a_name;
        p.poolUUIDString = "";
        p.partitionUUIDString = a_part.c_str();
        p.sourceLibrary = "";
        p.mediaPoolType = a_type;
        dbo_AddMediaPool(p, T()).Execute();
        return S(p.poolUUIDString);
    }
    // Enters a medium as the catalogue knows it before the test. lastEntEjcTime stays 0 here,
    // which the test of entry and exit times relies on.
    void AddMedium(const MediumSpec& a_m)
    {
        tlx::i_Medium_t m{};
        m.barcode = a_m.bc.c_str();
        m.barcode2 = a_m.bc2.c_str();
        // at() throws on a pool name that SetUp did not enter, so a mistyped row fails instead of
        // quietly describing a medium without a pool.
        m.poolUUIDString = a_m.pool.empty() ? "" : m_pools.at(a_m.pool).c_str();
        m.libraryName = a_m.lib.c_str();
        m.slotAddr = a_m.slot.c_str();
        // The type follows from the address, so IE1 is the one import/export slot a spec can name.
        m.slotType = a_m.slot == "IE1" ? et_IMPEXP : et_STORAGE;
        m.driveName = a_m.drive.c_str();
        m.diskSubsysName = m.location = m.mediumSerialNo = m.initDriveName = "";
        m.status = a_m.status;
        m.mediumType = 31;
        dbo_AddMedium(m, T()).Execute();
        if (a_m.written)
        {
            AddVolume(a_m.bc, 1, 10, 0, 0);
        }
    }
    void AddVolume(const S& a_bc, int32_t a_nr, uint32_t a_used, int32_t a_init, int32_t a_close)
    {
        tlx::i_MediumVol_t v{};
        v.mediumBarcode = a_bc.c_str();
        v.medVolNr = a_nr;
        // Barcode, hyphen, number: volume 1 of "E" becomes "E-1". The state table test further
        // down builds the same id to flag a volume for recovery.
        v.medVolId = (a_bc + "-" + std::to_string(a_nr)).c_str();
        v.udoID = "";
        v.volSize = 100;
        v.volUsed = a_used;
        v.initTime = a_init;
        v.closeTime = a_close;
        dbo_AddMediumVol(v, T()).Execute();
    }
    // Builds a library's report from the short specs. Each element says L1; the test on what
    // elements say about their library overwrites that.
    static tlx::i_UpdateList_t Answer(const std::vector<Elem>& a_elems)
    {
        tlx::i_UpdateList_t list;
        list.length(static_cast<CORBA::ULong>(a_elems.size()));
        for (size_t i = 0; i < a_elems.size(); ++i)
        {
            tlx::i_SlotUpdate_t& e = list[static_cast<CORBA::ULong>(i)];
            e.type = a_elems[i].type;
            e.slot = a_elems[i].addr.c_str();
            e.isFull = a_elems[i].full;
            e.barcode = a_elems[i].bc.c_str();
            e.library = "L1";
            e.barcode2 = a_elems[i].bc2.c_str();
            e.serialNum = a_elems[i].serial.c_str();
        }
        return list;
    }
    struct Result
    {
        Seq needsScan, lacksBackup;
        Set nowOnline, trigMig;
    };
    // Runs one inventory and hands back its four output lists. A refusal comes out as an
    // exception, so tests that expect one wrap the call in rmdb_CodeOf.
    Result Inventory(const std::vector<Elem>& a_elems, const S& a_lib = "L1")
    {
        Result r;
        dbo_InventoryUpdate(a_lib, Answer(a_elems), r.needsScan, r.lacksBackup, r.nowOnline,
                            r.trigMig, T())
            .Execute();
        return r;
    }
    tlx::i_Medium_t Get(const S& a_bc)
    {
        tlx::i_Medium_t m;
        dbo_SelectMedium(a_bc, m, T()).Execute();
        return m;
    }
    uint32_t MediaCount()
    {
        tlx::i_MediumSeq_t all;
        dbo_SelectAllMedium(all, T()).Execute();
        return all.length();
    }
    // The type goes into the lookup beside library and address, so IE1 needs et_IMPEXP and not the
    // default.
    uint32_t SlotStatus(const char* a_lib, const char* a_addr, int32_t a_type = et_STORAGE)
    {
        tlx::i_Slot_t s;
        dbo_SelectSlot(a_addr, a_lib, a_type, s, T()).Execute();
        return s.status;
    }

    rm_Partition m_part;
    std::map<S, S> m_pools;
};

class InventoryTable : public InventoryBase, public ::testing::WithParamInterface<Case>
{
};

const uint32_t NS = rmdb_MEDIUM_NEEDS_SCAN;
const uint32_t OPEN = rmdb_MEDIUM_OPEN;

// After the name come the media held before, the answer, the expected places, then needsScan,
// lacksBackup, nowOnline and trigMig. Example,
// UnreadableHomeSlotTakesBackAMediumItsDriveNoLongerHolds: M1 lives in S1 and was in D1. Drive 1
// now reports empty and S1 full without a readable label, so M1 is taken to be home again. Drive 2
// is still full, so M2 stays in D2 although its label cannot be read. Where a barcode or an
// address comes twice, the first element counts.
const Case s_cases[] = {
    {"UnknownBarcodeIsEnteredForScan",
     {},
     {{et_STORAGE, "S1", true, "NEW1", "NEW1b", "SN1"}},
     {{"NEW1", "L1", "S1", "", NS}},
     {"NEW1"},
     {},
     {},
     {}},
    {"KnownMediumMovedSlot",
     {{"M1", "data", "L1", "S1", ""}},
     {{et_STORAGE, "S1", false}, {et_STORAGE, "S2", true, "M1"}},
     {{"M1", "L1", "S2", ""}},
     {},
     {},
     {},
     {}},
    {"MediumGoneFromLibraryIsOffline",
     {{"M1", "data", "L1", "S1", "", rmdb_MEDIUM_OFFLINE_REQUESTED | OPEN},
      {"M2", "data", "L1", "S2", ""}},
     {{et_STORAGE, "S1", false}, {et_STORAGE, "S2", true, "M2"}},
     {{"M1", "", "", "", OPEN, rmdb_MEDIUM_OFFLINE_REQUESTED}, {"M2", "L1", "S2", ""}},
     {},
     {},
     {},
     {}},
    {"OpenMediumBackTriggersItsPartition",
     {{"M1", "data", "", "", "", OPEN, true}},
     {{et_STORAGE, "S3", true, "M1"}},
     {{"M1", "L1", "S3", "", OPEN}},
     {},
     {},
     {"M1"},
     {"P1"}},
    {"ClosedOrPoollessMediumBackIsOnlineOnly",
     {{"M1", "data", "", "", "", rmdb_MEDIUM_CLOSED, true}, {"M2", "", "", "", "", OPEN}},
     {{et_STORAGE, "S1", true, "M1"}, {et_STORAGE, "S2", true, "M2"}},
     {{"M1", "L1", "S1", ""}, {"M2", "L1", "S2", ""}},
     {},
     {},
     {"M1", "M2"},
     {}},
    {"BackupMediaWithoutDataLackBackup",
     {{"B1", "backup", "L1", "S1", ""},
      {"B2", "backup", "L1", "S2", "", 0, true},
      {"B3", "backup", "L1", "S3", "", rmdb_MEDIUM_IN_USE},
      {"B4", "backup", "", "", ""},
      {"B5", "backup", "L2", "T1", ""}},
     {{et_STORAGE, "S1", true, "B1"},
      {et_STORAGE, "S2", true, "B2"},
      {et_STORAGE, "S3", true, "B3"},
      {et_STORAGE, "S4", true, "B4"}},
     {{"B4", "L1", "S4", ""}, {"B5", "L2", "T1", ""}},
     {},
     {"B1", "B4"},
     {"B4"},
     {}},
    {"EmptyElementsChangeNothing",
     {{"M1", "data", "L1", "S1", ""}},
     {{et_STORAGE, "S1", true, "M1"}, {et_STORAGE, "S2", false}, {et_DRIVE, "1", false}},
     {{"M1", "L1", "S1", ""}},
     {},
     {},
     {},
     {}},
    {"UnreadableLabelKeepsWhatTheCatalogueHasThere",
     {{"M1", "data", "L1", "S1", ""},
      {"M2", "data", "L1", "S2", "D1"},
      {"M3", "data", "L1", "S3", ""}},
     {{et_STORAGE, "S1", true, ""}, {et_DRIVE, "1", true, ""}, {et_STORAGE, "S3", true, "   "}},
     {{"M1", "L1", "S1", ""}, {"M2", "L1", "S2", "D1"}, {"M3", "L1", "S3", ""}},
     {},
     {},
     {},
     {}},
    {"UnreadableHomeSlotTakesBackAMediumItsDriveNoLongerHolds",
     {{"M1", "data", "L1", "S1", "D1"}, {"M2", "data", "L1", "S2", "D2"}},
     {{et_DRIVE, "1", false},
      {et_STORAGE, "S1", true, ""},
      {et_DRIVE, "2", true, ""},
      {et_STORAGE, "S2", true, ""}},
     {{"M1", "L1", "S1", ""}, {"M2", "L1", "S2", "D2"}},
     {},
     {},
     {},
     {}},
    {"DuplicateBarcodeFirstElementWins",
     {{"M1", "data", "L1", "S4", ""}},
     {{et_STORAGE, "S1", true, "M1"},
      {et_STORAGE, "S2", true, "M1"},
      {et_STORAGE, "S3", true, "N1"},
      {et_STORAGE, "S4", true, "N1"}},
     {{"M1", "L1", "S1", ""}, {"N1", "L1", "S3", "", NS}},
     {"N1"},
     {},
     {},
     {}},
    {"RepeatedElementAddressFirstWins",
     {},
     {{et_STORAGE, "S1", true, "N1"}, {et_STORAGE, "S1", true, "N2"}},
     {{"N1", "L1", "S1", "", NS}},
     {"N1"},
     {},
     {},
     {}},
    {"AddressNotInCatalogueKeepsTheMediumInTheLibrary",
     {{"M1", "data", "L1", "S1", ""}},
     {{et_STORAGE, "S99", true, "M1"},
      {et_STORAGE, "S98", true, "N1"},
      {et_TRANSPORT, "0", true, "N2"},
      {et_DRIVE, "9", true, "N3"},
      {77, "x", true, "N4"}},
     {{"M1", "L1", "S1", ""},
      {"N1", "L1", "", "", NS},
      {"N2", "L1", "", "", NS},
      {"N3", "L1", "", "", NS},
      {"N4", "L1", "", "", NS}},
     {"N1", "N2", "N3", "N4"},
     {},
     {},
     {}},
    {"OtherLibrarysMediaUntouched",
     {{"X1", "data", "L2", "T1", ""},
      {"X2", "data", "L2", "", "E1"},
      {"M1", "data", "L1", "S1", ""}},
     {{et_STORAGE, "S1", true, "M1"}, {et_DRIVE, "1", false}},
     {{"X1", "L2", "T1", ""}, {"X2", "L2", "", "E1"}, {"M1", "L1", "S1", ""}},
     {},
     {},
     {},
     {}},
    {"SqlLikeBarcodesStoredUnchanged",
     {{"Q'1\"; DROP TABLE medium;--", "data", "L1", "S1", ""}},
     {{et_STORAGE, "S2", true, "Q'1\"; DROP TABLE medium;--"},
      {et_STORAGE, "S3", true, "x' OR '1'='1"},
      {et_STORAGE, "S4", true, "%_*; DELETE FROM slot"}},
     {{"Q'1\"; DROP TABLE medium;--", "L1", "S2", ""},
      {"x' OR '1'='1", "L1", "S3", "", NS},
      {"%_*; DELETE FROM slot", "L1", "S4", "", NS}},
     {"x' OR '1'='1", "%_*; DELETE FROM slot"},
     {},
     {},
     {}},
    {"MediumInDriveKeepsItsHomeSlot",
     {{"M1", "data", "L1", "S1", ""}, {"M2", "data", "L1", "S2", "D2"}},
     {{et_STORAGE, "S1", false},
      {et_DRIVE, "1", true, "M1"},
      {et_DRIVE, "2", false},
      {et_STORAGE, "S2", true, "M2"}},
     {{"M1", "L1", "S1", "D1"}, {"M2", "L1", "S2", ""}},
     {},
     {},
     {},
     {}},
    {"SlotTakenByAnotherMedium",
     {{"M1", "data", "L1", "S1", "D1"}},
     {{et_DRIVE, "1", true, "M1"}, {et_STORAGE, "S1", true, "M2"}},
     {{"M1", "L1", "", "D1"}, {"M2", "L1", "S1", "", NS}},
     {"M2"},
     {},
     {},
     {}},
    {"MediumFromAnotherLibraryMovesIn",
     {{"X1", "data", "L2", "T1", "", OPEN}},
     {{et_STORAGE, "S1", true, "X1"}},
     {{"X1", "L1", "S1", ""}},
     {},
     {},
     {},
     {}},
    {"SecondSideUpMatchesTheSameMedium",
     {{"M1", "data", "L1", "S1", "", 0, false, "M1-B"}},
     {{et_STORAGE, "S1", false}, {et_STORAGE, "S2", true, "M1-B", "M1"}},
     {{"M1", "L1", "S2", ""}},
     {},
     {},
     {},
     {}},
    {"PendingScanListedAgainUnlessScanning",
     {{"K1", "", "L1", "S1", "", NS}, {"K2", "", "L1", "S2", "", NS | rmdb_MEDIUM_IN_USE}},
     {{et_STORAGE, "S1", true, "K1"}, {et_STORAGE, "S2", true, "K2"}},
     {{"K1", "L1", "S1", "", NS}, {"K2", "L1", "S2", "", NS}},
     {"K1"},
     {},
     {},
     {}},
    {"UnknownCleaningCartridgeIsNotScanned",
     {},
     {{et_STORAGE, "S1", true, "CLN001"}},
     {{"CLN001", "L1", "S1", "", 0, NS}},
     {},
     {},
     {},
     {}},
    {"ImportExportStation",
     {{"M1", "data", "L1", "S1", ""}},
     {{et_STORAGE, "S1", false}, {et_IMPEXP, "IE1", true, "M1"}},
     {{"M1", "L1", "IE1", ""}},
     {},
     {},
     {},
     {}},
};

TEST_P(InventoryTable, Matches)
{
    const Case& c = GetParam();
    for (const MediumSpec& m : c.media)
    {
        AddMedium(m);
    }
    Result r = Inventory(c.answer);
    for (const Expect& e : c.expects)
    {
        SCOPED_TRACE(e.bc);
        tlx::i_Medium_t m = Get(e.bc);
        EXPECT_EQ(e.lib, S(m.libraryName));
        EXPECT_EQ(e.slot, S(m.slotAddr));
        EXPECT_EQ(e.drive, S(m.driveName));
        // All bits of has must be set, further ones do not matter. With has = 0 this compares 0
        // with 0 and so demands nothing.
        EXPECT_EQ(e.has, m.status & e.has);
        EXPECT_EQ(0u, m.status & e.lacks);
        EXPECT_STREQ(e.bc.c_str(), m.barcode);
    }
    // needsScan and lacksBackup are sequences, so their order counts; the two sets after them
    // compare by content alone.
    EXPECT_EQ(c.needsScan, r.needsScan);
    EXPECT_EQ(c.lacksBackup, r.lacksBackup);
    EXPECT_EQ(c.nowOnline, r.nowOnline);
    EXPECT_EQ(c.trigMig, r.trigMig);
}

// Takes the row's name as the test name. GoogleTest accepts only letters, digits and underscores
// there, and each name once.
INSTANTIATE_TEST_SUITE_P(Inventory, InventoryTable, ::testing::ValuesIn(s_cases),
                         [](const ::testing::TestParamInfo<Case>& a_info)
                         { return S(a_info.param.name); });

using InventoryTest = InventoryBase;

TEST_F(InventoryTest, NewMediumCarriesTheElementsSecondBarcodeAndSerialAndAnEntryTime)
{
    time_t before = time(nullptr);
    Inventory({{et_STORAGE, "S1", true, "NEW1", "NEW1b", "SN1"}});
    tlx::i_Medium_t m = Get("NEW1");
    EXPECT_STREQ("NEW1b", m.barcode2);
    EXPECT_STREQ("SN1", m.mediumSerialNo);
    EXPECT_STREQ("", m.poolUUIDString);
    // At least, not greater: the entry can fall into the same second as the time taken before it.
    EXPECT_GE(m.lastEntEjcTime, before);
}

// GONE appears in no element, which is enough to take it out of the library, and BACK comes in
// from offline. MOVED only changes from S3 to S4 and so keeps the 0 it was entered with.
TEST_F(InventoryTest, LeavingAndEnteringStampTheTimeMovesWithinDoNot)
{
    AddMedium({"GONE", "data", "L1", "S1", ""});
    AddMedium({"BACK", "data", "", "", ""});
    AddMedium({"MOVED", "data", "L1", "S3", ""});
    time_t before = time(nullptr);
    Inventory({{et_STORAGE, "S2", true, "BACK"}, {et_STORAGE, "S4", true, "MOVED"}});
    EXPECT_GE(Get("GONE").lastEntEjcTime, before);
    EXPECT_GE(Get("BACK").lastEntEjcTime, before);
    EXPECT_EQ(0, Get("MOVED").lastEntEjcTime);
}

// Two inventories in a row: the first marks S1 and IE1, the second clears S1 by a readable label
// and IE1 by an empty element.
TEST_F(InventoryTest, UnreadableLabelMarksTheSlotAndAReadableOneClearsIt)
{
    Inventory({{et_STORAGE, "S1", true, ""},
               {et_STORAGE, "S2", true, "M9"},
               {et_IMPEXP, "IE1", true, " "}});
    EXPECT_EQ(slst_BAD_BARCODE, SlotStatus("L1", "S1") & slst_BAD_BARCODE);
    EXPECT_EQ(slst_BAD_BARCODE, SlotStatus("L1", "IE1", et_IMPEXP) & slst_BAD_BARCODE);
    EXPECT_EQ(0u, SlotStatus("L1", "S2") & slst_BAD_BARCODE);
    tlx::i_Slot_t bad;
    dbo_SelectFirstBadBarcodeSlot("L1", bad, T()).Execute();
    EXPECT_STREQ("S1", bad.slotAddr);
    // Only M9 was entered: a full element without a readable label creates no medium.
    EXPECT_EQ(1u, MediaCount());

    Inventory(
        {{et_STORAGE, "S1", true, "M8"}, {et_STORAGE, "S2", false}, {et_IMPEXP, "IE1", false}});
    EXPECT_EQ(0u, SlotStatus("L1", "S1") & slst_BAD_BARCODE);
    EXPECT_EQ(0u, SlotStatus("L1", "IE1", et_IMPEXP) & slst_BAD_BARCODE);
}

TEST_F(InventoryTest, TheAnswerBelongsToTheNamedLibraryWhateverItsElementsSay)
{
    AddMedium({"M1", "data", "L1", "S1", ""});
    tlx::i_UpdateList_t answer = Answer({{et_STORAGE, "S2", true, "M1"}});
    // Overwrites the L1 that Answer() wrote. L2 has no slot S2, so following the element would
    // lose M1's place.
    answer[0].library = "L2";
    Seq a, b;
    Set c, d;
    dbo_InventoryUpdate("L1", answer, a, b, c, d, T()).Execute();
    EXPECT_EQ("L1", S(Get("M1").libraryName));
    EXPECT_EQ("S2", S(Get("M1").slotAddr));
}

TEST_F(InventoryTest, UnknownLibraryFailsWithNotFoundAndChangesNothing)
{
    AddMedium({"M1", "data", "L1", "S1", ""});
    Seq a, b;
    Set c, d;
    // An unknown name and an empty one have to fail alike and leave the four lists, which both
    // rounds share, empty.
    for (const char* lib : {"L9", ""})
    {
        EXPECT_EQ(rmdb_NOT_FOUND,
                  rmdb_CodeOf(
                      [&]
                      {
                          dbo_InventoryUpdate(lib, Answer({{et_STORAGE, "S1", true, "NEW"}}), a, b,
                                              c, d, T())
                              .Execute();
                      }));
    }
    EXPECT_EQ(1u, MediaCount());
    EXPECT_EQ("S1", S(Get("M1").slotAddr));
    EXPECT_TRUE(a.empty() && b.empty() && c.empty() && d.empty());
}

// Taken at its word, an answer without elements would mean that each medium had left the library.
// It is refused, so M1 stays in L1.
TEST_F(InventoryTest, EmptyAnswerIsRefusedAndTakesNothingOffline)
{
    AddMedium({"M1", "data", "L1", "S1", ""});
    std::string text;
    EXPECT_EQ(ie_INVALID_ARG, rmdb_CodeOf([&] { Inventory({}); }, &text));
    EXPECT_NE(std::string::npos, text.find("L1")) << text;
    EXPECT_EQ("L1", S(Get("M1").libraryName));
}

TEST_F(InventoryTest, OneTransactionAFailureLeavesEveryEarlierChangeUndone)
{
    AddMedium({"M1", "data", "L1", "S1", ""});
    // One character over the limit. It is used in the last element, so a new medium and a move
    // stand before it in the answer and have to be undone with it.
    const S tooLong(rm_MAX_TEXT + 1, 'x');
    EXPECT_EQ(rmdb_DB_ERROR, rmdb_CodeOf(
                                 [&]
                                 {
                                     Inventory({{et_STORAGE, "S2", true, "NEW"},
                                                {et_STORAGE, "S3", true, "M1"},
                                                {et_STORAGE, "S4", true, tooLong}});
                                 }));
    EXPECT_EQ(1u, MediaCount());
    EXPECT_EQ("S1", S(Get("M1").slotAddr));
}

// M1 is open and offline, so the first run reports it as back. The second run gets the same answer
// but finds M1 already online, so neither list names anything again.
TEST_F(InventoryTest, RepeatedInventoryIsStable)
{
    AddMedium({"M1", "data", "", "", "", OPEN});
    std::vector<Elem> answer{{et_STORAGE, "S1", true, "M1"}, {et_STORAGE, "S2", true, "NEW"}};
    Result first = Inventory(answer);
    EXPECT_EQ(Set{"M1"}, first.nowOnline);
    Result second = Inventory(answer);
    EXPECT_TRUE(second.nowOnline.empty());
    EXPECT_TRUE(second.trigMig.empty());
    EXPECT_EQ(Seq{"NEW"}, second.needsScan); // still waits for its scan
    EXPECT_EQ(2u, MediaCount());
}

// The media search.

struct SearchCase
{
    const char* name;
    tlx::i_MediaLocation_e loc;
    // A medium must have all of these bits; 0 filters nothing.
    uint32_t bits;
    // First the range for the opening date, then the one for the closing date, both ends included.
    // A 0 leaves that end open.
    int32_t os, oe, cs, ce;
    // Compared in order: the media are expected as SetUp entered them.
    std::vector<S> barcodes;
};

void PrintTo(const SearchCase& a_c, std::ostream* a_os)
{
    *a_os << a_c.name;
}

class SearchTable : public InventoryBase, public ::testing::WithParamInterface<SearchCase>
{
protected:
    void SetUp() override
    {
        InventoryBase::SetUp();
        // ON: online, open since 100; CL: online, opened 200 and closed 300 and 400; OFF: offline,
        // opened 150, closed 250; BLANK: offline scratch medium without volumes.
        AddMedium({"ON", "data", "L1", "S1", "", OPEN});
        AddVolume("ON", 1, 5, 100, 0);
        // In a drive and without a slot, yet the search counts it as online, since it has a
        // library.
        AddMedium({"CL", "data", "L1", "", "D1", rmdb_MEDIUM_CLOSED | rmdb_MEDIUM_UNRELIABLE});
        AddVolume("CL", 1, 50, 200, 300);
        // With two volumes the medium counts as opened at the earlier start, 200 of 200 and 210,
        // and as closed at the later end, 400 of 300 and 400.
        AddVolume("CL", 2, 50, 210, 400);
        AddMedium({"OFF", "backup", "", "", "", rmdb_MEDIUM_CLOSED});
        AddVolume("OFF", 1, 50, 150, 250);
        // Without volumes it has no dates, so the searches with a date bound leave it out.
        AddMedium({"BLANK", "scratch", "", "", ""});
    }
};

// BothRanges asks for opened 100 to 200 and closed 250 to 400. CL (200, 400) and OFF (150, 250)
// lie on or inside the bounds; ON was opened at 100 but has no closing date and drops out. In
// ClosedUntilOnly a closing date of 0 likewise means not closed, not a date before 250.
const SearchCase s_search[] = {
    {"EverythingWithOpenBounds", tlx::i_ml_all, 0, 0, 0, 0, 0, {"ON", "CL", "OFF", "BLANK"}},
    {"Online", tlx::i_ml_online, 0, 0, 0, 0, 0, {"ON", "CL"}},
    {"Offline", tlx::i_ml_offline, 0, 0, 0, 0, 0, {"OFF", "BLANK"}},
    {"EveryGivenBitSet", tlx::i_ml_all, rmdb_MEDIUM_CLOSED, 0, 0, 0, 0, {"CL", "OFF"}},
    {"TwoBits", tlx::i_ml_all, rmdb_MEDIUM_CLOSED | rmdb_MEDIUM_UNRELIABLE, 0, 0, 0, 0, {"CL"}},
    {"BitsAndLocation", tlx::i_ml_offline, rmdb_MEDIUM_CLOSED, 0, 0, 0, 0, {"OFF"}},
    {"OpenedRangeInclusive", tlx::i_ml_all, 0, 100, 150, 0, 0, {"ON", "OFF"}},
    {"OpenedFromOnly", tlx::i_ml_all, 0, 150, 0, 0, 0, {"CL", "OFF"}},
    {"OpenedUntilOnlySkipsUndated", tlx::i_ml_all, 0, 0, 199, 0, 0, {"ON", "OFF"}},
    {"ClosedRangeUsesTheLastClose", tlx::i_ml_all, 0, 0, 0, 300, 400, {"CL"}},
    {"ClosedUntilOnly", tlx::i_ml_all, 0, 0, 0, 0, 250, {"OFF"}},
    {"BothRanges", tlx::i_ml_all, 0, 100, 200, 250, 400, {"CL", "OFF"}},
    {"NothingMatches", tlx::i_ml_online, rmdb_MEDIUM_NEEDS_SCAN, 0, 0, 0, 0, {}},
    {"InvertedRangeIsEmpty", tlx::i_ml_all, 0, 300, 100, 0, 0, {}},
};

TEST_P(SearchTable, Selects)
{
    const SearchCase& c = GetParam();
    tlx::i_MediaInfo_v_t out;
    // A search that appended would leave these three rows in front, and even the cases that expect
    // nothing would fail.
    out.length(3); // filled anew
    dbo_NamespaceSearch(out, c.loc, c.bits, c.os, c.oe, c.cs, c.ce, T()).Execute();
    std::vector<S> got;
    for (CORBA::ULong i = 0; i < out.length(); ++i)
    {
        got.push_back(S(out[i].barcode));
    }
    EXPECT_EQ(c.barcodes, got);
}

INSTANTIATE_TEST_SUITE_P(Search, SearchTable, ::testing::ValuesIn(s_search),
                         [](const ::testing::TestParamInfo<SearchCase>& a_info)
                         { return S(a_info.param.name); });

using SearchTest = SearchTable;

// Uses the same four media but runs as a plain test without a parameter, so GetParam() must not be
// called here.
TEST_F(SearchTest, RowsCarryTheMediumsPlaceStateAndDates)
{
    tlx::i_MediaInfo_v_t out;
    dbo_NamespaceSearch(out, tlx::i_ml_all, 0, 0, 0, 0, 0, T()).Execute();
    ASSERT_EQ(4u, out.length());
    const tlx::i_MediaInfo_t& on = out[0];
    EXPECT_STREQ("ON", on.barcode);
    // The partition name comes by way of the data pool. The backup medium below has an empty one,
    // because its pool has no partition.
    EXPECT_STREQ("P1", on.archive);
    EXPECT_STREQ("Data", on.pool);
    EXPECT_STREQ("L1", on.library);
    EXPECT_STREQ("S1", on.slot);
    EXPECT_EQ(tlx::i_ml_online, on.mediaLocation);
    // status is one state condensed from bits, pool and volumes, while mediaStatus is the raw bit
    // mask.
    EXPECT_EQ(tlx::i_ms_open, on.status);
    EXPECT_EQ(rmdb_MEDIUM_OPEN, on.mediaStatus);
    EXPECT_EQ(Get("ON").mediumKey, on.mediakey);
    EXPECT_EQ(1, on.mediaPoolType);
    EXPECT_EQ(100, on.dateOpened);
    EXPECT_EQ(0, on.dateClosed);
    const tlx::i_MediaInfo_t& cl = out[1];
    EXPECT_EQ(tlx::i_ml_online, cl.mediaLocation); // in a drive
    EXPECT_STREQ("", cl.slot);
    EXPECT_EQ(tlx::i_ms_unreliable, cl.status);
    EXPECT_EQ(200, cl.dateOpened);
    EXPECT_EQ(400, cl.dateClosed);
    const tlx::i_MediaInfo_t& off = out[2];
    EXPECT_EQ(tlx::i_ml_offline, off.mediaLocation);
    EXPECT_STREQ("", off.archive);
    EXPECT_STREQ("", off.library);
    // OFF has the closed bit set too, but for a backup medium the pool type decides.
    EXPECT_EQ(tlx::i_ms_backup, off.status);
    EXPECT_EQ(2, off.mediaPoolType);
    const tlx::i_MediaInfo_t& blank = out[3];
    EXPECT_EQ(tlx::i_ms_spare, blank.status);
    EXPECT_EQ(0, blank.dateOpened);
    EXPECT_EQ(0, blank.dateClosed);
}

// Fixes which state wins when several apply: unusable over unreliable (A), cannotUnlock over open
// (B), needsRecovery over closed (E), requiresAttention over open (F), closed over open (J).
// NEEDS_SCAN turns into scanning once IN_USE is added (C, D). Without bits the pool decides:
// scratch or no pool is spare, while a data medium is unknown (L).
TEST_F(InventoryTest, SearchSummaryStateTable)
{
    struct Row
    {
        const char* bc;
        const char* pool;
        uint32_t status;
        // Recovery is flagged on a volume, not in the medium's status, so such a row gets a volume
        // first.
        bool recovery;
        tlx::i_MediaStatus_e want;
    };
    const Row rows[] = {
        {"A", "data", rmdb_MEDIUM_UNUSABLE | rmdb_MEDIUM_UNRELIABLE, false, tlx::i_ms_unusable},
        {"B", "data", rmdb_MEDIUM_CANNOT_UNLOCK | OPEN, false, tlx::i_ms_cannotUnlock},
        {"C", "", NS, false, tlx::i_ms_needsScan},
        {"D", "", NS | rmdb_MEDIUM_IN_USE, false, tlx::i_ms_scanning},
        {"E", "data", rmdb_MEDIUM_CLOSED, true, tlx::i_ms_needsRecovery},
        {"F", "data", rmdb_MEDIUM_NOT_IN_POOL_LIBRARY | OPEN, false, tlx::i_ms_requiresAttention},
        {"G", "backup", 0, false, tlx::i_ms_backup},
        {"H", "scratch", 0, false, tlx::i_ms_spare},
        {"I", "", 0, false, tlx::i_ms_spare},
        {"J", "data", rmdb_MEDIUM_CLOSED | OPEN, false, tlx::i_ms_closed},
        {"K", "data", OPEN, false, tlx::i_ms_open},
        {"L", "data", 0, false, tlx::i_ms_unknown},
    };
    for (const Row& r : rows)
    {
        AddMedium({r.bc, r.pool, "L1", "", "", r.status});
        if (r.recovery)
        {
            AddVolume(r.bc, 1, 1, 0, 0);
            dbo_SetRecoveryFlag(S(r.bc) + "-1", T()).Execute();
        }
    }
    tlx::i_MediaInfo_v_t out;
    dbo_NamespaceSearch(out, tlx::i_ml_all, 0, 0, 0, 0, 0, T()).Execute();
    ASSERT_EQ(sizeof(rows) / sizeof(rows[0]), out.length());
    for (CORBA::ULong i = 0; i < out.length(); ++i)
    {
        // Row i is matched with result i, which relies on the search keeping the order of entry.
        EXPECT_EQ(rows[i].want, out[i].status) << rows[i].bc;
    }
}

TEST_F(InventoryTest, SearchRefusesAnUnknownLocation)
{
    tlx::i_MediaInfo_v_t out;
    EXPECT_EQ(ie_INVALID_ARG,
              rmdb_CodeOf([&] { dbo_NamespaceSearch(out, 7, 0, 0, 0, 0, 0, T()).Execute(); }));
}

TEST_F(InventoryTest, SearchOfAnEmptyCatalogueIsEmpty)
{
    tlx::i_MediaInfo_v_t out;
    // SetUp enters libraries, slots, drives and pools but no media, so the search finds nothing
    // and still must not fail.
    dbo_NamespaceSearch(out, tlx::i_ml_all, 0, 0, 0, 0, 0, T()).Execute();
    EXPECT_EQ(0u, out.length());
}

} // namespace
