/*
 * Runs catalogue queries against a real database and compares what they return with rows the tests
 * have just written. Requests are dbo_ records executed on the database thread T(); their answers
 * come back through the reference arguments, so a value may be read only after Execute. A shared
 * fixture seeds one library, one partition and two pools, and the tests add media and volumes on
 * top. Several tests are long sequences in which later checks depend on rows and flags left by
 * earlier steps, so inserting or reordering a step changes the expected counts.
 */
#include <gtest/gtest.h>

#include "rm_schema.h"
#include "rm_sqlite.h"
#include "rmdb_test_util.h"

namespace
{

using S = std::string;

// Base state for the tests: library L1, partition P1, pool Data of type 1 inside the partition,
// and pool Scratch of type 4 with no partition. Queries by "P1" therefore see Data but not
// Scratch.
class SelectTest : public rmdb_Fixture
{
protected:
    // The order matters. The partition is inserted before the Data pool because the pool is linked
    // to it by the UUID string read back from m_part.
    void SetUp() override
    {
        rmdb_Fixture::SetUp();
        tlx::i_Library_t l{};
        l.libraryName = "L1";
        l.host = "";
        l.controlDevice = "";
        l.productID = "";
        l.serialNo = "";
        l.vendorID = "";
        l.firmwareRev = "";
        l.scsiID = "";
        l.IPAddress = "";
        dbo_AddLibrary(l, T()).Execute();
        // The key is read back from the same record after the insert; the search for misplaced
        // media needs it to name the library.
        m_libKey = static_cast<int32_t>(l.libraryKey);
        m_part.partitionName = "P1";
        dbo_InsertPartition(m_part, T()).Execute();
        m_data = Pool("Data", 1, m_part.partitionUUIDString.c_str(), "");
        m_scratch = Pool("Scratch", 4, "", "");
    }
    // Adds a pool and returns the record as it stands after Execute. The UUID goes in empty, and
    // tests later use the UUID and key of the returned record to place media, so return this
    // record and not a fresh copy of the inputs.
    tlx::i_MediaPool_t Pool(const char* a_name, int32_t a_type, const char* a_part,
                            const char* a_source)
    {
        tlx::i_MediaPool_t p{};
        p.mediaPoolName = a_name;
        p.poolUUIDString = "";
        p.partitionUUIDString = a_part;
        p.sourceLibrary = a_source;
        p.mediaPoolType = a_type;
        dbo_AddMediaPool(p, T()).Execute();
        return p;
    }
    // Adds a medium and one volume of size 100 for each entry of a_volUsed, numbered from 1. For
    // example, "A" with {10, 0} gives volumes A-1 with 10 used and A-2 with 0 used. An empty list
    // leaves the medium without volumes, which the pool figures count as uninitialized. With
    // a_inLib false the library name is empty, so the medium counts as outside the library.
    void Medium(const char* a_bc, const tlx::i_MediaPool_t& a_pool, uint32_t a_status,
                std::vector<uint32_t> a_volUsed, bool a_inLib = true, int32_t a_type = 31)
    {
        tlx::i_Medium_t m{};
        m.barcode = a_bc;
        // The second barcode is the first with "b" appended, such as "X1b" for "X1"; the duplicate
        // test looks for exactly that form.
        m.barcode2 = (S(a_bc) + "b").c_str();
        m.poolUUIDString = a_pool.poolUUIDString;
        m.libraryName = a_inLib ? "L1" : "";
        m.slotAddr = "";
        m.diskSubsysName = "";
        m.driveName = "";
        m.location = "";
        m.mediumSerialNo = "";
        m.initDriveName = "";
        m.status = a_status;
        m.mediumType = a_type;
        // The medium goes in before its volumes, which refer to it by barcode.
        dbo_AddMedium(m, T()).Execute();
        int nr = 1;
        for (uint32_t used : a_volUsed)
        {
            tlx::i_MediumVol_t v{};
            v.mediumBarcode = a_bc;
            v.medVolNr = nr;
            v.medVolId = (S(a_bc) + "-" + std::to_string(nr)).c_str();
            v.udoID = "";
            v.volSize = 100;
            v.volUsed = used;
            ++nr;
            dbo_AddMediumVol(v, T()).Execute();
        }
    }
    int32_t m_libKey = 0;
    rm_Partition m_part;
    tlx::i_MediaPool_t m_data, m_scratch;
};

// The expected figures follow from three volumes of 100: size 300, available 90 + 100 + 100 = 290.
// The volume of the unusable medium B still counts in both. C has no volumes, so it is counted as
// uninitialized and not as good.
TEST_F(SelectTest, PoolInfoVolumesOfPartitionAndInitRequests)
{
    Medium("A", m_data, 0, {10, 0});
    Medium("B", m_data, rmdb_MEDIUM_UNUSABLE, {0});
    Medium("C", m_data, 0, {});
    tlx::i_PoolInfoSeq_t info;
    dbo_PoolInfo("P1", info, T()).Execute();
    ASSERT_EQ(1u, info.length());
    EXPECT_STREQ("Data", info[0].poolName);
    EXPECT_EQ(300u, info[0].dataSize);
    EXPECT_EQ(290u, info[0].dataAvailable);
    EXPECT_EQ(1u, info[0].mediaGood);
    EXPECT_EQ(1u, info[0].mediaUnusable);
    EXPECT_EQ(1u, info[0].mediaUninitialized);
    bool used = false;
    dbo_IsSomeVolumeUsed("P1", used, T()).Execute();
    EXPECT_TRUE(used);
    tlx::i_MediumSeqByVol_t groups;
    dbo_SelectAllMediumVolByPart("P1", false, groups, T()).Execute();
    // Volumes are grouped by medium. A gives a group of two and B a group of one, while C has no
    // volumes and so no group.
    ASSERT_EQ(2u, groups.length());
    EXPECT_EQ(2u, groups[0].length());
    EXPECT_STREQ("B", groups[1][0].mediumBarcode);
    // With true the query keeps just the volumes that have the recovery flag. None has it here,
    // and the empty answer must replace the two groups still in the sequence.
    dbo_SelectAllMediumVolByPart("P1", true, groups, T()).Execute();
    EXPECT_EQ(0u, groups.length());
    InitRequestVec_t req;
    dbo_GetInitRequests(req, T()).Execute();
    ASSERT_EQ(2u, req.size()) << "the unusable medium waits";
    EXPECT_EQ(1u, req[0].vol);
    EXPECT_EQ(m_data.mediaPoolKey, req[0].poolKey);
}

// The pool figures kept with the writes against the full scan of the rows, for every pool,
// after each write of a table of writes through the catalogue's own records.
TEST_F(SelectTest, PoolFiguresKeptWithTheWritesMatchTheRows)
{
    // Reads, for each pool in key order, the nine kept figures and the nine figures counted from
    // the rows. The two are compared by position, so the column list here must stay in the order
    // that rm_PoolFiguresScan selects.
    const auto figures = [&](rm_SqlDB& a_db)
    {
        std::vector<std::vector<int64_t>> kept, scanned;
        rm_Stmt pools(a_db, "SELECT pool_key FROM media_pool ORDER BY pool_key");
        while (pools.Step())
        {
            const std::string key = std::to_string(pools.Int(0));
            rm_Stmt k(a_db, ("SELECT data_size, data_avail, end_of_data, sys_size, sys_avail, "
                             "good, unusable, unreliable, uninit FROM pool_figures "
                             "WHERE pool_key = " +
                             key)
                                .c_str());
            rm_Stmt f(a_db, rm_PoolFiguresScan(key).c_str());
            // An empty entry is added on both sides before either statement is stepped. The lists
            // stay aligned by pool, and a pool that has a row on one side alone shows up as a
            // difference.
            kept.emplace_back();
            scanned.emplace_back();
            if (k.Step())
                for (int c = 0; c < 9; ++c)
                    kept.back().push_back(k.Int(c));
            if (f.Step())
                for (int c = 0; c < 9; ++c)
                    scanned.back().push_back(f.Int(c));
        }
        return std::make_pair(kept, scanned);
    };
    // Uses EXPECT, so a mismatch after one write is reported with that step's name and the
    // remaining steps still run.
    const auto check = [&](const std::string& a_step)
    {
        rmdb_RunOn(
            T(),
            [&](rm_SqlDB& a_db)
            {
                const auto f = figures(a_db);
                EXPECT_EQ(f.first, f.second) << "after " << a_step;
            },
            false);
    };
    // A second pool in the same partition, so that moving a medium has to change the figures of
    // two pools at once.
    const tlx::i_MediaPool_t other = Pool("Other", 1, m_part.partitionUUIDString.c_str(), "");
    // Builds a volume record with a free choice of size, unlike Medium, which fixes it at 100.
    // Sizes such as 200 and 150 show whether a rewrite also corrects the size figures.
    const auto vol = [](const char* a_bc, int a_nr, uint32_t a_used, uint32_t a_size)
    {
        tlx::i_MediumVol_t v{};
        v.mediumBarcode = a_bc;
        v.medVolNr = a_nr;
        v.medVolId = (S(a_bc) + "-" + std::to_string(a_nr)).c_str();
        v.udoID = "";
        v.volSize = a_size;
        v.volUsed = a_used;
        return v;
    };
    // The steps share one database and run in this order, each on the state left by the ones
    // before. For instance, "a volume open again" needs the full flag set just before it, and "a
    // medium usable again" needs B to have been added as unusable.
    const std::vector<std::pair<std::string, std::function<void()>>> steps = {
        {"media with and without volumes",
         [&]
         {
             // Between them the four media cover partly used, blank and full volumes, an unusable
             // and an unreliable medium, a medium without volumes, and a second pool.
             Medium("A", m_data, 0, {10, 0, 100});
             Medium("B", m_data, rmdb_MEDIUM_UNUSABLE, {0});
             Medium("C", m_data, 0, {});
             Medium("D", other, rmdb_MEDIUM_UNRELIABLE, {5});
         }},
        {"a first volume", [&] { dbo_AddMediumVol(vol("C", 1, 40, 200), T()).Execute(); }},
        {"a volume full", [&] { dbo_MediumVolStatusSet("A-1", mvst_FULL, T()).Execute(); }},
        {"a volume open again", [&] { dbo_MediumVolStatusClear("A-1", mvst_FULL, T()).Execute(); }},
        {"a volume's usage", [&] { dbo_VolumeUsage("A-2", 70, 33, 0, T()).Execute(); }},
        {"a volume rewritten", [&] { dbo_UpdateMediumVol(vol("A", 3, 120, 150), T()).Execute(); }},
        {"a medium unusable",
         [&] { dbo_MediumStatusSet("A", rmdb_MEDIUM_UNUSABLE, T()).Execute(); }},
        {"a medium usable again",
         [&] { dbo_MediumStatusClear("B", rmdb_MEDIUM_UNUSABLE, T()).Execute(); }},
        {"a medium to another pool",
         [&]
         {
             // The update takes a whole record, so C is first fetched with its current values and
             // then changed. By now C owns volume C-1 of size 200, which has to leave the figures
             // of Data and appear in those of Other. The same write also changes idxOfSysVol.
             tlx::i_MediumSeq_t all;
             dbo_SelectAllMedium(all, T()).Execute();
             for (CORBA::ULong i = 0; i < all.length(); ++i)
                 if (S(all[i].barcode.in()) == "C")
                 {
                     all[i].poolUUIDString = other.poolUUIDString;
                     all[i].idxOfSysVol = 1;
                     dbo_UpdateMedium(all[i], T()).Execute();
                 }
         }},
        {"the last volume removed", [&] { dbo_RemoveMediumVol("B", 1, T()).Execute(); }},
        {"a medium removed with its volumes", [&] { dbo_RemoveMedium("A", T()).Execute(); }},
        {"a pool removed",
         [&] { dbo_RemoveMediaPool(S(other.poolUUIDString.in()), T()).Execute(); }},
    };
    // Checking after each write, and not once at the end, ties a wrong figure to the write that
    // caused it and stops two errors from cancelling out.
    for (const auto& step : steps)
    {
        step.second();
        check(step.first);
    }
    // The figures answer PoolInfo.
    tlx::i_PoolInfoSeq_t info;
    // A has been removed and C moved away, and Other is gone, so Data is the one pool reported. It
    // still holds B, which is usable again but has lost its last volume: no good medium, one
    // uninitialized.
    dbo_PoolInfo("P1", info, T()).Execute();
    ASSERT_EQ(1u, info.length());
    EXPECT_EQ(0u, info[0].mediaGood);
    EXPECT_EQ(1u, info[0].mediaUninitialized);
}

// A catalogue of the version before the figures gets them from its rows.
TEST_F(SelectTest, PoolFiguresOfAnOlderCatalogueAreCountedOnItsUpgrade)
{
    Medium("A", m_data, 0, {10, 0});
    Medium("B", m_data, rmdb_MEDIUM_UNUSABLE, {0});
    Medium("C", m_data, 0, {});
    // The database thread is stopped before the file is opened directly, and the inner scope ends
    // that direct connection before a new thread opens the file.
    m_thread->Shutdown();
    {
        rm_SqlDB db(m_dir.File("rm.db"));
        // Takes the catalogue back to version 5. Dropping the table leaves triggers that belong to
        // other tables in place, so they are dropped by name. A trigger added to the figures later
        // has to be added to this list as well.
        db.Exec("DROP TABLE pool_figures; DROP TRIGGER pool_figures_pool_in; "
                "DROP TRIGGER pool_figures_pool_out; DROP TRIGGER pool_figures_medium_in; "
                "DROP TRIGGER pool_figures_medium_out; DROP TRIGGER pool_figures_medium_change; "
                "DROP TRIGGER pool_figures_vol_in; DROP TRIGGER pool_figures_vol_out; "
                "DROP TRIGGER pool_figures_vol_change; PRAGMA user_version=5");
    }
    // Starting a new thread on the same file is what runs the upgrade; the rows of media and
    // volumes are still there to be counted.
    m_thread = std::make_unique<rm_DBThread>(m_dir.File("rm.db"));
    m_thread->Start();
    tlx::i_PoolInfoSeq_t info;
    dbo_PoolInfo("P1", info, T()).Execute();
    ASSERT_EQ(1u, info.length());
    // The rows are those of the first PoolInfo test, so the expected figures are the same 300 and
    // 290, now obtained by counting.
    EXPECT_EQ(300u, info[0].dataSize);
    EXPECT_EQ(290u, info[0].dataAvailable);
    EXPECT_EQ(1u, info[0].mediaGood);
    EXPECT_EQ(1u, info[0].mediaUnusable);
    EXPECT_EQ(1u, info[0].mediaUninitialized);
}

TEST_F(SelectTest, RecoveryFlagsAndResync)
{
    Medium("A", m_data, 0, {10, 0});
    Medium("B", m_data, 0, {0});
    // With true, blank volumes are skipped. A-1 has 10 used and gets the flag; A-2 and B-1 have 0
    // used and do not.
    dbo_MarkFSCRebuildFromMedia("P1", true, T()).Execute();
    tlx::i_MediumSeqByVol_t groups;
    dbo_SelectAllResyncCandidates(groups, T()).Execute();
    ASSERT_EQ(1u, groups.length()) << "skip blank: only the used volume";
    EXPECT_STREQ("A-1", groups[0][0].medVolId);
    tlx::i_MediumSeq_t pending;
    std::string part = "P1";
    dbo_SelectMediaPendingForResync(pending, part, T()).Execute();
    ASSERT_EQ(1u, pending.length());
    // The partition may be given by UUID as well as by name, and both must find the same medium.
    std::string uuid = m_part.partitionUUIDString;
    dbo_SelectMediaPendingForResync(pending, uuid, T()).Execute();
    EXPECT_EQ(1u, pending.length());
    // Clears the one flagged volume and then flags B-1 by hand, so the next query has to return B
    // alone; finding A would mean that the clearing had no effect.
    dbo_ClearRecoveryFlag("A-1", T()).Execute();
    std::set<std::string> cloud;
    dbo_RefreshAllPartRecoveryStatus(cloud, T()).Execute();
    dbo_SetRecoveryFlag("B-1", T()).Execute();
    dbo_SelectAllMediumVolByPart("P1", true, groups, T()).Execute();
    ASSERT_EQ(1u, groups.length());
    EXPECT_STREQ("B", groups[0][0].mediumBarcode);
    dbo_ExitPartRecoveryMode("P1", T()).Execute();
    // An unknown volume or partition must raise an error and not pass silently as an update of no
    // rows.
    EXPECT_EQ(rmdb_NOT_FOUND, rmdb_CodeOf([&] { dbo_SetRecoveryFlag("nope", T()).Execute(); }));
    EXPECT_EQ(rmdb_NOT_FOUND,
              rmdb_CodeOf([&] { dbo_ExitPartRecoveryMode("nope", T()).Execute(); }));
}

TEST_F(SelectTest, PoolMonitorOmmMisplacedAndDuplicates)
{
    // Four scratch media: S1 already has a volume, S2 and S3 have none, and S4 has none but is
    // outside the library, so it may not be picked.
    Medium("S1", m_scratch, 0, {0});
    Medium("S2", m_scratch, 0, {});
    Medium("S3", m_scratch, 0, {});
    Medium("S4", m_scratch, 0, {}, false);
    // S1 counts towards minMedia, so the list is expected to hold minMedia - 1 media, as far as
    // candidates exist. A minimum of 1 needs none, 2 needs S2, 3 needs S2 and S3, and 9 would need
    // eight but gets the two there are. The varied medAlloc values, -1 included, do not change the
    // outcome.
    struct Case
    {
        int32_t medAlloc;
        uint32_t minMedia;
        std::vector<S> expect;
    } cases[] = {{0, 1, {}},     {0, 3, {"S2", "S3"}},  {1, 3, {"S2", "S3"}},
                 {7, 2, {"S2"}}, {-1, 3, {"S2", "S3"}}, {0, 9, {"S2", "S3"}}};
    for (const Case& c : cases)
    {
        tlx::i_StringList_t list;
        dbo_PoolMonitor(list, c.medAlloc, c.minMedia, T()).Execute();
        ASSERT_EQ(c.expect.size(), list.length()) << c.minMedia << " " << c.medAlloc;
        for (CORBA::ULong i = 0; i < list.length(); ++i)
        {
            EXPECT_EQ(c.expect[i], S(list[i]));
        }
    }

    // C1 is the one candidate: C2 is closed but in use, and O1 is still open.
    Medium("C1", m_data, rmdb_MEDIUM_CLOSED, {100});
    Medium("C2", m_data, rmdb_MEDIUM_CLOSED | rmdb_MEDIUM_IN_USE, {100});
    Medium("O1", m_data, rmdb_MEDIUM_OPEN, {1});
    std::string bc;
    // Starts at a value the query does not return here, so a status left unwritten fails the
    // check.
    uint32_t status = 9;
    std::string uuid = S(m_data.poolUUIDString);
    dbo_GetOMMCandidate(uuid, 0, bc, status, T()).Execute();
    EXPECT_EQ("C1", bc);
    EXPECT_EQ(0u, status);
    dbo_GetOMMCandidate(uuid, 3600, bc, status, T()).Execute();
    EXPECT_EQ("C1", bc) << "close time 0 is long ago";
    // Sets the close time to now. C1 is then younger than the 3600 seconds asked for and the
    // barcode must come back empty, while the later calls with age 0 still find it.
    dbo_VolumeFull("C1-1", rm_TimeStamp(time(nullptr)), T()).Execute();
    dbo_GetOMMCandidate(uuid, 3600, bc, status, T()).Execute();
    EXPECT_EQ("", bc) << "closed too recently";
    uint32_t count, inUse, inBackup, needs;
    dbo_GetOMMCandidateCount(uuid, count, inUse, inBackup, needs, 0, T()).Execute();
    // The medium in use is reported in its own counter and is not part of the candidates.
    EXPECT_EQ(1u, count);
    EXPECT_EQ(1u, inUse);
    tlx::i_StringList_t cands;
    dbo_GetOMMCandidates(uuid, 0, cands, status, T()).Execute();
    EXPECT_EQ(1u, cands.length());

    // The pool's source library is L9, but its medium X1 is in L1; that contradiction is what
    // makes the medium misplaced.
    tlx::i_MediaPool_t remote = Pool("Remote", 1, m_part.partitionUUIDString.c_str(), "L9");
    Medium("X1", remote, 0, {});
    tlx::i_Medium_t m{};
    // The medium key serves as the cursor of the search. Zero starts it, and the next call
    // continues from the record found, so the same m has to be passed again. At the end the status
    // is 1 and the key is back at 0.
    m.mediumKey = 0;
    dbo_GetMisplacedMedium(T(), m_libKey, m, status).Execute();
    EXPECT_EQ(0u, status);
    EXPECT_STREQ("X1", m.barcode);
    dbo_GetMisplacedMedium(T(), m_libKey, m, status).Execute();
    EXPECT_EQ(1u, status);
    EXPECT_EQ(0u, m.mediumKey);

    // Both arguments are compared with both barcodes of the stored media: "X1b" is found as a
    // second barcode, and "X1" is found even when passed as the second argument. Empty arguments
    // match nothing.
    struct Dup
    {
        const char* a;
        const char* b;
        bool dup;
    } dups[] = {{"X1", "", true},
                {"", "X1b", true},
                {"new", "X1", true},
                {"new", "new2", false},
                {"", "", false}};
    for (const Dup& d : dups)
    {
        // Starts as the opposite of the expected answer, so a query that does not write its result
        // fails.
        bool is = !d.dup;
        dbo_BarcodeIsDuplicate(d.a, d.b, is, T()).Execute();
        EXPECT_EQ(d.dup, is) << d.a << "/" << d.b;
    }
}

TEST_F(SelectTest, HardwareReactionsAndErrorRecords)
{
    Medium("A", m_data, 0, {0});
    tlx::i_Drive_t d{};
    d.driveName = "D1";
    d.libraryName = "L1";
    d.driveIndex = "1";
    d.mediaFamily = 3;
    d.firmwareRev = "";
    d.scsiID = "";
    d.vendorID = "";
    d.productID = "";
    d.serialNo = "";
    d.drivePath = "";
    int32_t lk;
    dbo_AddDrive(d, lk, T()).Execute();
    // Each case gives a completion status, sense key and SCSI operation with the expected
    // reaction. Sense key 3 (medium error) marks the medium, 4 (hardware error) marks the drive,
    // and 6 (unit attention) marks neither. Only the failed read, 0x28, asks for the sector to be
    // handled; the failed write, 0x2A, does not.
    struct Case
    {
        tlx::i_CompletionStatus_e status;
        uint32_t senseKey;
        uint32_t scsiOp;
        uint32_t setDrive, setMedia;
        hwStateActions action;
    } cases[] = {
        {tlx::i_SUCCEDED, 0, 0x28, 0, 0, eNoAction},
        {tlx::i_FAILED, 3, 0x28, 0, rmdb_MEDIUM_UNRELIABLE, eReadFailedSector},
        {tlx::i_FAILED, 3, 0x2A, 0, rmdb_MEDIUM_UNRELIABLE, eNoAction},
        {tlx::i_FAILED, 4, 0x2A, dst_ERROR, 0, eNoAction},
        {tlx::i_FAILED, 6, 0x00, 0, 0, eNoAction},
    };
    for (const Case& c : cases)
    {
        tlx::i_HWOperation_t op{};
        op.originCtrlDevice = "";
        op.driveCtrlDevice = "";
        op.hwId = "";
        op.barcode = "A";
        op.driveName = "D1";
        op.status = c.status;
        op.senseKey = c.senseKey;
        op.SCSIOperation = c.scsiOp;
        rm_OpFitback fit;
        // Preset to a nonzero value to prove that the report itself sets the field to 0.
        fit.setLibraryStatusFlag = 77;
        dbo_ReportHWOperation(op, fit, T()).Execute();
        EXPECT_EQ(c.setDrive, fit.setDriveStatusFlag);
        EXPECT_EQ(c.setMedia, fit.setMediaStatusFlag);
        EXPECT_EQ(0u, fit.setLibraryStatusFlag);
        EXPECT_EQ(c.action, fit.actionRequested);
    }
    tlx::i_HWOperationSeq_t errs;
    dbo_GetErrorByDrive("D1", errs, T()).Execute();
    // Four of the five operations failed and were recorded; the successful one leaves no record.
    EXPECT_EQ(4u, errs.length());
    dbo_GetErrorByMedium("A", errs, T()).Execute();
    EXPECT_EQ(4u, errs.length());
    dbo_RemoveErrorByDrive("D1", T()).Execute();
    dbo_GetErrorByDrive("D1", errs, T()).Execute();
    EXPECT_EQ(0u, errs.length());

    // Same pool as A but medium type 60 in place of the default 31, which the drive with media
    // family 3 does not accept.
    Medium("U", m_data, 0, {}, true, 60);
    tlx::i_Medium_t a, u;
    dbo_SelectMedium("A", a, T()).Execute();
    dbo_SelectMedium("U", u, T()).Execute();
    bool valid = false;
    dbo_CheckMedDriveCombValid(static_cast<int32_t>(a.mediumKey), static_cast<int32_t>(d.driveKey),
                               valid, T())
        .Execute();
    EXPECT_TRUE(valid);
    dbo_CheckMedDriveCombValid(static_cast<int32_t>(u.mediumKey), static_cast<int32_t>(d.driveKey),
                               valid, T())
        .Execute();
    EXPECT_FALSE(valid);
    // An unknown medium is an error, not an invalid combination, so it raises and does not return
    // false.
    EXPECT_EQ(rmdb_NOT_FOUND,
              rmdb_CodeOf([&] { dbo_CheckMedDriveCombValid(999, 1, valid, T()).Execute(); }));
}

} // namespace

namespace
{

TEST_F(SelectTest, OpenCandidatesCleaningAndCleanUps)
{
    // O2 is the one usable open medium: O1 is in use and O3 is outside the library.
    Medium("O1", m_data, rmdb_MEDIUM_OPEN | rmdb_MEDIUM_IN_USE, {0});
    Medium("O2", m_data, rmdb_MEDIUM_OPEN, {0});
    Medium("O3", m_data, rmdb_MEDIUM_OPEN, {0}, false);
    Medium("EMPTY", m_data, 0, {});
    Medium("CLN001", m_scratch, 0, {});
    Medium("CLN002", m_scratch, 0, {}, false);
    Medium("GONE", m_scratch, 0, {}, false);
    Medium("KEEP", m_scratch, 0, {}, false);
    tlx::i_Medium_t m{};
    uint32_t status = 9;
    dbo_GetOpenOMMCandidate("P1", m, status, T()).Execute();
    EXPECT_EQ(0u, status);
    EXPECT_STREQ("O2", m.barcode);
    EXPECT_EQ(0u, m.status & rmdb_MEDIUM_IN_USE);
    // The record still holds O2 from the call before, so this also checks that a search without a
    // result sets the key back to 0.
    dbo_GetOpenOMMCandidate("P9", m, status, T()).Execute();
    EXPECT_EQ(1u, status);
    EXPECT_EQ(0u, m.mediumKey);
    uint32_t avail, inUse, inBackup, needs;
    // O1 is counted as in use and O2 as available; O3 appears in neither count.
    dbo_GetOpenOMMCandidateCount("P1", avail, inUse, inBackup, needs, T()).Execute();
    EXPECT_EQ(1u, avail);
    EXPECT_EQ(1u, inUse);

    // CLN002 has the cleaning label too but is outside the library, so CLN001 is the one choice
    // and the count is 1.
    dbo_GetCleaningCandidate(m, T()).Execute();
    EXPECT_STREQ("CLN001", m.barcode);
    uint32_t count = 0;
    dbo_GetCleaningCandidateCount(count, T()).Execute();
    EXPECT_EQ(1u, count);
    dbo_GetCleaningCandidateCount("L9", count, T()).Execute();
    EXPECT_EQ(0u, count);

    // EMPTY has no volumes, so it goes from the Data pool back to Scratch.
    dbo_CleanRegularPools(T()).Execute();
    tlx::i_Medium_t e;
    dbo_SelectMedium("EMPTY", e, T()).Execute();
    EXPECT_STREQ(m_scratch.poolUUIDString, e.poolUUIDString);
    // The argument lists the barcodes to keep. GONE and KEEP are both scratch media outside the
    // library; GONE is not listed and loses its pool, while KEEP stays.
    dbo_InventoryCleanScratch({"KEEP"}, T()).Execute();
    dbo_SelectMedium("GONE", e, T()).Execute();
    EXPECT_STREQ("", e.poolUUIDString);
    dbo_SelectMedium("KEEP", e, T()).Execute();
    EXPECT_STREQ(m_scratch.poolUUIDString, e.poolUUIDString);
}

// The cleaning label is a barcode range: exactly the barcodes that begin with "CLN".
TEST_F(SelectTest, CleaningMediaAreTheBarcodesBeginningWithCLN)
{
    // Three of these match: "CLN" itself, "CLNZZZ" and "CLN~". "CLM999" and "CLO000" lie just
    // outside the two ends of the range, and the others differ in case, in position or in length.
    for (const char* bc : {"CLM999", "CLN", "CLNZZZ", "CLN~", "CLO000", "cln001", "XCLN01", "CL"})
    {
        Medium(bc, m_scratch, 0, {});
    }
    uint32_t count = 0;
    dbo_GetCleaningCandidateCount(count, T()).Execute();
    EXPECT_EQ(3u, count);
    tlx::i_Medium_t m{};
    dbo_GetCleaningCandidate(m, T()).Execute();
    // Which of the three comes first is left open, so just the first three characters are
    // compared.
    EXPECT_EQ(0, S(m.barcode).compare(0, 3, "CLN")) << m.barcode;
}

TEST_F(SelectTest, BackgroundRecallSelectsOnlyTheMarkedMedia)
{
    Medium("B1", m_data, rmdb_MEDIUM_BG_RECALL, {0});
    Medium("B2", m_data, rmdb_MEDIUM_OPEN, {0});
    // A medium in use is still selected; the recall mark alone decides.
    Medium("B3", m_data, rmdb_MEDIUM_BG_RECALL | rmdb_MEDIUM_IN_USE, {0});
    tlx::i_MediumSeq_t media;
    dbo_SelectBgRecallMedia(media, T()).Execute();
    ASSERT_EQ(2u, media.length());
    EXPECT_STREQ("B1", media[0].barcode);
    EXPECT_STREQ("B3", media[1].barcode);
    dbo_MediumStatusClear("B1", rmdb_MEDIUM_BG_RECALL, T()).Execute();
    dbo_SelectBgRecallMedia(media, T()).Execute();
    ASSERT_EQ(1u, media.length());
    EXPECT_STREQ("B3", media[0].barcode);
}

// Rows are read by the column positions the statement's first row recorded; a change of the
// schema (a column more in the table under a view) makes them anew.
TEST_F(SelectTest, AColumnPlanFollowsASchemaChange)
{
    Medium("P1", m_data, rmdb_MEDIUM_OPEN, {0});
    tlx::i_Medium_t m{};
    // The first read records the column positions that the reads after the schema change must no
    // longer rely on.
    dbo_SelectMedium("P1", m, T()).Execute();
    ASSERT_STREQ("L1", m.libraryName);
    rmdb_RunOn(T(), [](rm_SqlDB& db)
               { db.Exec("ALTER TABLE medium ADD COLUMN extra_col INTEGER DEFAULT 7"); });
    // Two reads, because the first has to make the positions anew and the second has to work with
    // the remade ones.
    for (int i = 0; i < 2; ++i)
    {
        // A new record for each read, so values left from an earlier one cannot hide a column that
        // was not filled.
        tlx::i_Medium_t again{};
        dbo_SelectMedium("P1", again, T()).Execute();
        EXPECT_STREQ("P1", again.barcode);
        EXPECT_STREQ("L1", again.libraryName);
        EXPECT_STREQ(m_data.poolUUIDString, again.poolUUIDString);
        EXPECT_EQ(m.status, again.status);
    }
}

} // namespace
