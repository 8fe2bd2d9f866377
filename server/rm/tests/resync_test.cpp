// The cloud resync marker tree and consolidated FRI files in a temporary root, and the recovery
// state of volumes and partitions on the servant over a fresh catalogue (read back from the
// catalogue file itself).

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "agent_test_util.h"

namespace
{

// A second connection to the catalogue file, for what the servant does not show.
class RawDB
{
public:
    // sqlite3_open creates a missing file, so this must run after the servant has set up its
    // catalogue. EXPECT is used because ASSERT returns from the function, which a constructor does
    // not allow.
    RawDB() : m_db(nullptr)
    {
        const std::string path = (g_cmn.dirs.db + "tlx-rm.db").Str();
        EXPECT_EQ(sqlite3_open(path.c_str(), &m_db), SQLITE_OK);
        // The servant has the same file open. Waiting up to 30 seconds for its locks avoids a
        // failure with SQLITE_BUSY when both connections meet.
        sqlite3_busy_timeout(m_db, 30000);
    }
    // sqlite3_close refuses to close while statements are open, which is why Int finalizes its own
    // before returning.
    ~RawDB() { sqlite3_close(m_db); }
    // Returns the first column of the first row, or -1 when there is no row, so a missing row
    // differs from a stored 0. An SQL NULL reads as 0.
    int64_t Int(const std::string& a_sql)
    {
        sqlite3_stmt* st = nullptr;
        // If preparing fails, st stays null: the step then gives no row, the result is -1, and
        // finalizing null does nothing.
        EXPECT_EQ(sqlite3_prepare_v2(m_db, a_sql.c_str(), -1, &st, nullptr), SQLITE_OK);
        int64_t v = -1;
        if (sqlite3_step(st) == SQLITE_ROW)
        {
            v = sqlite3_column_int64(st, 0);
        }
        sqlite3_finalize(st);
        return v;
    }
    // Changes the catalogue behind the servant's back, for states that its own operations are not
    // used to create.
    void Exec(const std::string& a_sql)
    {
        EXPECT_EQ(sqlite3_exec(m_db, a_sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    }

private:
    sqlite3* m_db;
};

// Copies the names out and sorts them, because directory entries come in no fixed order.
// Duplicates are kept, so a name listed twice would show.
std::vector<std::string> Names(const tlx::StringList& a_list)
{
    std::vector<std::string> out;
    for (CORBA::ULong i = 0; i < a_list.length(); ++i)
    {
        out.push_back(a_list[i].in());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The temporary stream closes at the end of the statement, so the file is complete on return. The
// directory must exist already; a failed open is not reported here.
void Touch(const cmn_Path& a_file)
{
    std::ofstream(a_file.Str()) << "marker";
}

// access follows symbolic links, so a link counts as existing only if its target does.
bool Exists(const cmn_Path& a_path)
{
    return ::access(a_path.c_str(), F_OK) == 0;
}

class ResyncTest : public agent_Fixture
{
public:
    void SetUp() override { StartFrame(g_cmn.si.hostName, 1); }
    // Markers of one cloud volume: names below "migrations" and below "copyMigrations" (an
    // empty list leaves that directory out).
    void Markers(const std::string& a_uuid, const std::vector<std::string>& a_mig,
                 const std::vector<std::string>& a_copy)
    {
        const cmn_Path vol = g_cmn.dirs.cloudResync + a_uuid;
        // make_pair turns both literals into const char*, giving the two pairs the one type that
        // the braced list needs. Markers("vol-a", {"fri-1"}, {}) thus creates
        // vol-a/migrations/fri-1 and no copyMigrations.
        for (const auto& [sub, names] :
             {std::make_pair("migrations", a_mig), std::make_pair("copyMigrations", a_copy)})
        {
            if (names.empty())
            {
                continue;
            }
            cmn_CreatePath(vol + sub, 0755);
            for (const std::string& n : names)
            {
                Touch(vol + sub + n);
            }
        }
    }
    // Returns the migration names first and the copy names second. The _var holders free the
    // returned lists, after Names has copied the strings.
    std::pair<std::vector<std::string>, std::vector<std::string>> Candidates(const char* a_uuid)
    {
        tlx::StringList_var mig;
        tlx::StringList_var copy;
        m_rm->GetCloudResyncCandidates(a_uuid, mig.out(), copy.out());
        return {Names(mig.in()), Names(copy.in())};
    }
    using Lists = std::pair<std::vector<std::string>, std::vector<std::string>>;
};

TEST_F(ResyncTest, MarkersAreCountedAndListedPerVolume)
{
    // No resync directory at all: nothing, and no event.
    EXPECT_EQ(m_rm->GetCloudResyncCount(), 0u);
    EXPECT_EQ(Candidates("vol-a"), Lists());
    EXPECT_TRUE(Texts(evt_ERROR).empty());

    Markers("vol-a", {"fri-1", "fri-2"}, {});
    Markers("vol-b", {}, {"fri-9"});
    // The count covers both kinds of marker over all volumes: two for vol-a and one for vol-b.
    EXPECT_EQ(m_rm->GetCloudResyncCount(), 3u);
    EXPECT_EQ(Candidates("vol-a"), Lists({"fri-1", "fri-2"}, {}));
    EXPECT_EQ(Candidates("vol-b"), Lists({}, {"fri-9"}));
    // Joined as paths, ".", "..", the empty name and "vol-a/migrations" would all reach existing
    // directories. They must be answered like the unknown "vol-c", with empty lists and no error
    // event.
    for (const char* other : {"vol-c", ".", "..", "", "vol-a/migrations"})
    {
        SCOPED_TRACE(other);
        EXPECT_EQ(Candidates(other), Lists());
    }
    // Any entry is a marker, a directory too.
    cmn_CreatePath(g_cmn.dirs.cloudResync + "vol-b" + "copyMigrations" + "sub", 0755);
    EXPECT_EQ(Candidates("vol-b"), Lists({}, {"fri-9", "sub"}));
    EXPECT_EQ(m_rm->GetCloudResyncCount(), 4u);
    EXPECT_TRUE(Texts(evt_ERROR).empty());
}

// "twin" exists in both directories, so clearing it shows that the copy flag alone decides which
// of the two goes.
TEST_F(ResyncTest, ClearCloudResyncRemovesOnlyTheNamedMarkerAndFile)
{
    Markers("vol-a", {"fri-1", "twin"}, {"twin"});
    cmn_CreatePath(g_cmn.dirs.cloudFri + "vol-a", 0755);
    Touch(g_cmn.dirs.cloudFri + "vol-a" + "fri-1");

    m_rm->ClearCloudResync("vol-a", "twin", true, false);
    EXPECT_EQ(Candidates("vol-a"), Lists({"fri-1", "twin"}, {}))
        << ::testing::PrintToString(Texts(evt_ERROR));
    // The last argument also removes the consolidated file of the same name below cloudFri.
    m_rm->ClearCloudResync("vol-a", "fri-1", false, true);
    EXPECT_FALSE(Exists(g_cmn.dirs.cloudFri + "vol-a" + "fri-1"));
    m_rm->ClearCloudResync("vol-a", "twin", false, false);
    EXPECT_TRUE(Texts(evt_ERROR).empty());
    // The directories stay, and the count follows.
    EXPECT_TRUE(Exists(g_cmn.dirs.cloudResync + "vol-a" + "migrations"));
    EXPECT_TRUE(Exists(g_cmn.dirs.cloudResync + "vol-a" + "copyMigrations"));
    EXPECT_TRUE(Exists(g_cmn.dirs.cloudFri + "vol-a"));
    EXPECT_EQ(m_rm->GetCloudResyncCount(), 0u);

    // A marker and a file that are not there: one error event each, and a normal return.
    m_rm->ClearCloudResync("vol-a", "gone", false, true);
    // Both removals are attempted although the first finds nothing, and the marker's event comes
    // before the file's.
    const auto errors = Texts(evt_ERROR);
    ASSERT_EQ(errors.size(), 2u);
    // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
    // rest of the text open.
    EXPECT_EQ(errors[0].rfind("Attempted to delete non existent fri marker " +
                                  (g_cmn.dirs.cloudResync + "vol-a" + "migrations" + "gone").Str() +
                                  ". ",
                              0),
              0u)
        << errors[0];
    EXPECT_EQ(errors[1].rfind("Attempted to delete non existent fri file " +
                                  (g_cmn.dirs.cloudFri + "vol-a" + "gone").Str(),
                              0),
              0u)
        << errors[1];
}

TEST_F(ResyncTest, ClearCloudResyncTakesEachArgumentAsOneComponent)
{
    // Files that a path built from the arguments would reach.
    Markers("vol-a", {"fri-1"}, {});
    // Reached by "../victim" from vol-a/migrations. The file of the same name below cloudFri is
    // reached by the same argument from cloudFri/vol-a.
    Touch(g_cmn.dirs.cloudResync + "vol-a" + "victim");
    cmn_CreatePath(g_cmn.dirs.cloudFri + "vol-a", 0755);
    Touch(g_cmn.dirs.cloudFri + "victim");
    const cmn_Path outside = cmn_Path(m_root.Dir()) + "outside";
    cmn_CreatePath(outside + "migrations", 0755);
    Touch(outside + "migrations" + "fri-1");
    // Used as a volume name, "link" would lead to outside/migrations/fri-1.
    ASSERT_EQ(::symlink(outside.c_str(), (g_cmn.dirs.cloudResync + "link").c_str()), 0);
    // Here the subdirectory itself is the link. Markers was given an empty copy list, so
    // copyMigrations does not exist yet and the link can take its name.
    ASSERT_EQ(::symlink((outside + "migrations").c_str(),
                        (g_cmn.dirs.cloudResync + "vol-a" + "copyMigrations").c_str()),
              0);
    struct Case
    {
        const char* uuid;
        const char* fri;
        bool copy;
        bool consolidated;
    };
    const std::vector<Case> cases = {
        {"vol-a", "..", false, false},
        {"vol-a", "../victim", false, true},
        {"vol-a/migrations", "fri-1", false, false},
        {"..", "victim", false, true},
        {"", "fri-1", false, false},
        {"vol-a", "", false, false},
        {"link", "fri-1", false, false},
        {"vol-a", "fri-1", true, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.uuid) + " " + c.fri);
        // Events are cleared for each case, so the count below belongs to this call alone.
        m_events.Clear();
        m_rm->ClearCloudResync(c.uuid, c.fri, c.copy, c.consolidated);
        const auto errors = Texts(evt_ERROR);
        // A refused argument looks like a missing marker: one event, and a second for the file
        // when the consolidated one was asked for too.
        ASSERT_EQ(errors.size(), c.consolidated ? 2u : 1u);
        EXPECT_EQ(errors[0].rfind("Attempted to delete non existent fri marker ", 0), 0u);
        if (c.consolidated)
        {
            EXPECT_EQ(errors[1].rfind("Attempted to delete non existent fri file ", 0), 0u);
        }
    }
    // Checked after all cases, so these files must have survived every one of the calls above.
    EXPECT_TRUE(Exists(g_cmn.dirs.cloudResync + "vol-a" + "victim"));
    EXPECT_TRUE(Exists(g_cmn.dirs.cloudResync + "vol-a" + "migrations" + "fri-1"));
    EXPECT_TRUE(Exists(g_cmn.dirs.cloudFri + "victim"));
    EXPECT_TRUE(Exists(outside + "migrations" + "fri-1"));
}

// Partition "P1" with a tape pool (medium "M1", volume "M1-v1") and two cloud pools, "P2" with
// one cloud pool; cloud volumes "cv-1", "cv-2" (P1) and "cv-3" (P2) of provider 1.
class RecoveryTest : public ResyncTest
{
public:
    void SetUp() override
    {
        // The base fixture comes first because everything below needs the running servant in m_rm.
        ResyncTest::SetUp();
        rm_DBThread& T = m_rm->DB();
        for (const char* name : {"P1", "P2"})
        {
            rm_Partition p;
            p.partitionName = name;
            dbo_InsertPartition(p, T).Execute();
            // The insert fills in the UUID. AddPool looks it up here by partition name, so
            // partitions must come before pools.
            m_uuid[name] = p.partitionUUIDString;
        }
        tlx::i_CloudProvider_t prov{};
        prov.cloudKey = 1;
        prov.UUIDString = prov.name = prov.username = prov.password = prov.params = "";
        dbo_InsertCloudProvider(prov, T).Execute();
        const int32_t tape = AddPool("tape", 3, "P1");
        m_pool1 = AddPool("cloud1", 8, "P1");
        m_pool2 = AddPool("cloud2", 8, "P1");
        m_pool3 = AddPool("cloud3", 8, "P2");
        int i = 1;
        // Hands out the names in pool order: cv-1 to cloud1 and cv-2 to cloud2, both in P1, and
        // cv-3 to cloud3 in P2. The tests rely on this mapping.
        for (int32_t pool : {m_pool1, m_pool2, m_pool3})
        {
            tlx::i_CloudVolume_t v{};
            v.poolKey = static_cast<uint32_t>(pool);
            v.providerId = 1;
            v.cloudVolUUID = ("cv-" + std::to_string(i++)).c_str();
            m_rm->AddCloudVolume(v);
        }
        tlx::i_Medium_t m{};
        m.barcode = "M1";
        m.barcode2 = m.diskSubsysName = m.driveName = m.location = m.mediumSerialNo =
            m.initDriveName = m.libraryName = m.slotAddr = "";
        // The pool UUID is the medium's only tie to a partition, which is how M1 comes to be
        // listed for P1.
        m.poolUUIDString = m_poolUUID[tape].c_str();
        m.mediumType = 31;
        dbo_AddMedium(m, T).Execute();
        tlx::i_MediumVol_t vol{};
        vol.mediumBarcode = "M1";
        vol.medVolNr = 1;
        vol.medVolId = "M1-v1";
        vol.udoID = "";
        dbo_AddMediumVol(vol, T).Execute();
        m_raw = std::make_unique<RawDB>();
    }
    // Returns the pool's key and remembers its UUID under that key, since cloud volumes refer to a
    // pool by key and media by UUID. The partition must be in m_uuid already, because operator[]
    // would add an empty entry for an unknown name.
    int32_t AddPool(const char* a_name, int32_t a_family, const char* a_part)
    {
        tlx::i_MediaPool_t p{};
        p.mediaPoolName = a_name;
        p.poolUUIDString = p.sourceLibrary = "";
        p.partitionUUIDString = m_uuid[a_part].c_str();
        p.mediaPoolType = 1;
        p.mediaFamily = a_family;
        dbo_AddMediaPool(p, m_rm->DB()).Execute();
        m_poolUUID[static_cast<int32_t>(p.mediaPoolKey)] = p.poolUUIDString.in();
        return static_cast<int32_t>(p.mediaPoolKey);
    }
    // The names are pasted into the SQL unquoted, so pass only plain constants. An unknown
    // partition gives -1.
    int64_t Column(const char* a_col, const char* a_part)
    {
        return m_raw->Int(std::string("SELECT ") + a_col + " FROM partition WHERE name = '" +
                          a_part + "'");
    }
    // Hides the base fixture's Candidates, which takes a volume; in these tests the name means the
    // number of entries in the servant's whole resync list.
    size_t Candidates()
    {
        tlx::i_MediumSeqByVol_t_var all = m_rm->GetAllResyncCandidates();
        return all->length();
    }
    // a_part is passed on as it is; the servant accepts a partition's name or its UUID.
    size_t Pending(const char* a_part)
    {
        tlx::i_MediumSeq_t_var media = m_rm->GetMediaPendingForResync(a_part);
        return media->length();
    }

    std::map<std::string, std::string> m_uuid;
    std::map<int32_t, std::string> m_poolUUID;
    int32_t m_pool1 = 0, m_pool2 = 0, m_pool3 = 0;
    // Opened at the end of SetUp and closed when the fixture object is destroyed, after TearDown.
    std::unique_ptr<RawDB> m_raw;
};

TEST_F(RecoveryTest, RecoveryFlagsShowInTheCandidateLists)
{
    log_DebugCapture dbg(dbg_DETAIL);
    EXPECT_EQ(Candidates(), 0u);
    EXPECT_TRUE(dbg.Contains("Select all FSC/RMDB resync candidates"));
    m_rm->SetRecoveryFlag("M1-v1");
    EXPECT_EQ(Candidates(), 1u);
    EXPECT_EQ(Pending("P1"), 1u);
    // The UUID must find the same medium as the name did.
    EXPECT_EQ(Pending(m_uuid["P1"].c_str()), 1u);
    EXPECT_EQ(Pending("P2"), 0u);
    m_rm->ClearRecoveryFlag("M1-v1");
    EXPECT_EQ(Candidates(), 0u);
    EXPECT_EQ(Pending("P1"), 0u);
    EXPECT_EQ(rm_test_CodeOf([&] { m_rm->SetRecoveryFlag("no-such-volume"); }), rmdb_NOT_FOUND);

    m_rm->MarkFSCRebuildFromMedia("P1", false);
    EXPECT_TRUE(dbg.Contains(" partName = P1 a_skipBlank = false"));
    EXPECT_EQ(Column("recovery_mode", "P1"), 1);
    EXPECT_EQ(Column("fsc_rebuild_skip_blank", "P1"), 0);
    // The list was empty after the flag was cleared, so this one entry comes from marking P1,
    // whose only medium is M1.
    EXPECT_EQ(Candidates(), 1u);
    EXPECT_EQ(rm_test_CodeOf([&] { m_rm->MarkFSCRebuildFromMedia("nope", true); }), rmdb_NOT_FOUND);
}

// P1 has two cloud volumes with markers, one of each kind, and its status must still come out as
// 1; P2 has none and stays at 0.
TEST_F(RecoveryTest, RefreshNamesEachPartitionWithWaitingFRIOnce)
{
    Markers("cv-1", {"a"}, {});
    Markers("cv-2", {}, {"b"}); // copy markers alone count as waiting
    m_rm->RefreshAllPartRecoveryStatus();
    EXPECT_EQ(Column("recovery_status", "P1"), 1);
    EXPECT_EQ(Column("recovery_status", "P2"), 0);

    // A cloud volume whose pool is gone: passed over while it has nothing waiting ...
    m_raw->Exec("INSERT INTO cloud_volume(pool_key, uuid, provider_id) VALUES (999, 'ghost', 1)");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Both markers have to go before P1 falls back to 0, since either one alone keeps it waiting.
    m_rm->ClearCloudResync("cv-1", "a", false, false);
    m_rm->ClearCloudResync("cv-2", "b", true, false);
    m_rm->RefreshAllPartRecoveryStatus();
    EXPECT_EQ(Column("recovery_status", "P1"), 0);

    // ... and failing the whole refresh once it has.
    Markers("cv-3", {"c"}, {});
    // cv-3 alone would set P2 to 1. That P2 still reads 0 afterwards shows that the failed refresh
    // left no partial result.
    Markers("ghost", {"d"}, {});
    EXPECT_EQ(rm_test_CodeOf([&] { m_rm->RefreshAllPartRecoveryStatus(); }), rmdb_NOT_FOUND);
    EXPECT_EQ(Column("recovery_status", "P2"), 0);
}

TEST_F(RecoveryTest, ExitPartRecoveryWaitsForTheMarkersOfEveryCloudPool)
{
    m_rm->MarkFSCRebuildFromMedia("P1", true);
    ASSERT_EQ(Column("recovery_mode", "P1"), 1);
    // cv-2 belongs to P1's second cloud pool, so a check that stopped after the first pool would
    // let the partition leave.
    Markers("cv-2", {"late"}, {}); // only the second cloud pool waits
    // Caught by hand rather than through rm_test_CodeOf, because the exception type and text are
    // checked along with the code.
    try
    {
        m_rm->ExitPartRecovery("P1");
        ADD_FAILURE() << "left recovery with FRI waiting";
    }
    catch (const tlx::i_ZynException& e)
    {
        EXPECT_EQ(e.exType, tlx::et_ZYN_ERROR);
        EXPECT_EQ(e.errorCode, ie_PRECONDITION);
        EXPECT_STREQ(e.errorText.in(),
                     "Found cloud FRI needing resync. Partition must remain in recovery mode!");
    }
    // The refusal must leave the mode unchanged; clearing the one marker is then enough for the
    // same call to succeed.
    EXPECT_EQ(Column("recovery_mode", "P1"), 1);
    m_rm->ClearCloudResync("cv-2", "late", false, false);
    m_rm->ExitPartRecovery("P1");
    EXPECT_EQ(Column("recovery_mode", "P1"), 0);
    // A partition whose cloud pool has nothing waiting leaves at once; an unknown one fails.
    m_rm->ExitPartRecovery("P2");
    EXPECT_EQ(rm_test_CodeOf([&] { m_rm->ExitPartRecovery("nope"); }), rmdb_NOT_FOUND);
}

} // namespace
