/*
 * Runs the partition, media pool, exclusion and cloud operations against a real database thread
 * and checks what they store, return and refuse. Each test gets a new database from the fixture,
 * builds a record, hands it with T() to an operation object and calls Execute(), then reads the
 * row back through another operation. Failures show up in two ways: most operations raise an
 * exception, which rmdb_CodeOf turns into a code, while the exclusion operations set a bool. Rows
 * have to be added parent first, partition before pool before medium or volume, and removed in the
 * reverse order.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "rmdb_test_util.h"

namespace
{

class PartTest : public rmdb_Fixture
{
protected:
    // The UUID is the one the rm_Partition constructor made, so callers can compare the returned
    // record with the stored row.
    rm_Partition AddPart(const char* a_name)
    {
        rm_Partition p;
        p.partitionName = a_name;
        p.fsHost = "fs-host";
        p.options = 9;
        p.nemlockPasswd = "pw";
        p.archiveKey = "a2V5";
        dbo_InsertPartition(p, T()).Execute();
        return p;
    }
    // Returns the struct after the insert, because callers read poolUUIDString and mediaPoolKey
    // from it to link media and volumes to this pool.
    tlx::i_MediaPool_t AddPool(const rm_Partition& a_p, const char* a_name)
    {
        tlx::i_MediaPool_t pool{};
        pool.mediaPoolName = a_name;
        pool.poolUUIDString = "";
        pool.partitionUUIDString = a_p.partitionUUIDString.c_str();
        pool.sourceLibrary = "";
        pool.mediaPoolType = 1;
        dbo_AddMediaPool(pool, T()).Execute();
        return pool;
    }
};

TEST_F(PartTest, DefaultPartitionHasNewUuid)
{
    rm_Partition a, b;
    EXPECT_FALSE(a.partUUID.IsNull());
    EXPECT_NE(a.partitionUUIDString, b.partitionUUIDString);
    EXPECT_EQ(a.partUUID.ToString(), a.partitionUUIDString);
    // Copying keeps the UUID, while default construction makes a new one. Code that needs a second
    // record for the same partition must copy it.
    rm_Partition c(a);
    EXPECT_EQ(a.partUUID, c.partUUID);
    tlx::i_Partition_t i = a.Convert2Corba();
    EXPECT_STREQ(a.partitionUUIDString.c_str(), i.partitionUUIDString);
}

TEST_F(PartTest, RoundTripSelectsAndRemove)
{
    rm_Partition p = AddPart("P1");
    rm_Partition r;
    dbo_SelectPartition("P1", r, T()).Execute();
    EXPECT_EQ(p.partitionUUIDString, r.partitionUUIDString);
    EXPECT_EQ(p.partUUID, r.partUUID);
    EXPECT_EQ("fs-host", r.fsHost);
    EXPECT_EQ(9, r.options);
    EXPECT_EQ("a2V5", r.archiveKey);
    rm_Partition u;
    dbo_SelectPartitionByUuid(p.partitionUUIDString, u, T()).Execute();
    EXPECT_EQ("P1", u.partitionName);
    EXPECT_EQ(rmdb_NOT_FOUND, rmdb_CodeOf([&] { dbo_SelectPartition("nope", r, T()).Execute(); }));
    EXPECT_EQ(rmdb_NOT_FOUND,
              rmdb_CodeOf([&] { dbo_SelectPartitionByUuid("nope", r, T()).Execute(); }));

    tlx::i_MediaPool_t pool = AddPool(p, "Pool1");
    tlx::i_Medium_t m{};
    m.barcode = "M1";
    m.barcode2 = "";
    // The medium hangs on the pool and the pool on P1, so the lookup by serial number has to go
    // through both to reach the partition.
    m.poolUUIDString = pool.poolUUIDString;
    m.libraryName = "";
    m.slotAddr = "";
    m.diskSubsysName = "";
    m.driveName = "";
    m.location = "";
    m.mediumSerialNo = "SN-1";
    m.initDriveName = "";
    dbo_AddMedium(m, T()).Execute();
    dbo_SelectPartitionByMediaSN("SN-1", r, T()).Execute();
    EXPECT_EQ("P1", r.partitionName);
    EXPECT_EQ(rmdb_NOT_FOUND,
              rmdb_CodeOf([&] { dbo_SelectPartitionByMediaSN("SN-2", r, T()).Execute(); }));
    tlx::i_MediaPoolSeq_t pools;
    dbo_SelectMediaPoolByPartition(p.partitionUUIDString, pools, T()).Execute();
    EXPECT_EQ(1u, pools.length());
    tlx::i_MediaPool_t byName;
    dbo_SelectMediaPool("Pool1", "P1", byName, T()).Execute();
    EXPECT_EQ(pool.mediaPoolKey, byName.mediaPoolKey);

    // The constructor gave this record a UUID of its own that matches no row, so the removals
    // below can find P1 only by its name.
    rm_Partition nameOnly;
    nameOnly.partitionName = "P1";
    std::string text;
    // The partition still owns Pool1, so the removal is refused, and the message has to mention
    // the media pool as the reason.
    EXPECT_EQ(rmdb_DB_ERROR,
              rmdb_CodeOf([&] { dbo_RemovePartition(nameOnly, T()).Execute(); }, &text));
    EXPECT_NE(std::string::npos, text.find("media pool")) << text;
    // The order matters: the medium goes first, then its pool, and only then does the same removal
    // of P1 that failed above succeed.
    dbo_RemoveMedium("M1", T()).Execute();
    dbo_RemoveMediaPool(std::string(pool.poolUUIDString), T()).Execute();
    dbo_RemovePartition(nameOnly, T()).Execute();
    tlx::i_PartSeq_t all;
    dbo_SelectAllPartition(all, T()).Execute();
    EXPECT_EQ(0u, all.length());
}

// A pool is looked up by name within a partition; "" is the pools of no partition, and a
// partition that does not exist holds none (not the pools of no partition).
TEST_F(PartTest, PoolByNameAndPartitionName)
{
    rm_Partition p = AddPart("P1");
    const tlx::i_MediaPool_t inPart = AddPool(p, "Pool1");
    rm_Partition none;
    // Clearing the generated UUID makes AddPool store a pool that belongs to no partition. It may
    // share the name Pool1 with the one in P1.
    none.partitionUUIDString = "";
    const tlx::i_MediaPool_t noPart = AddPool(none, "Pool1");
    tlx::i_MediaPool_t got;
    dbo_SelectMediaPool("Pool1", "P1", got, T()).Execute();
    EXPECT_EQ(inPart.mediaPoolKey, got.mediaPoolKey);
    dbo_SelectMediaPool("Pool1", "", got, T()).Execute();
    EXPECT_EQ(noPart.mediaPoolKey, got.mediaPoolKey);
    // P9 does not exist and p1 differs from P1 in case only. Neither may fall back to the pool
    // without a partition, and names are matched by exact case.
    for (const char* part : {"P9", "p1"})
    {
        EXPECT_EQ(rmdb_NOT_FOUND,
                  rmdb_CodeOf([&] { dbo_SelectMediaPool("Pool1", part, got, T()).Execute(); }))
            << part;
    }
    EXPECT_EQ(rmdb_NOT_FOUND,
              rmdb_CodeOf([&] { dbo_SelectMediaPool("Pool2", "", got, T()).Execute(); }));
}

TEST_F(PartTest, MigIdsUniqueAndUpdateNeverRollsBack)
{
    rm_Partition p = AddPart("P1");
    // Read before any id is drawn, so it holds the old migration counter when it is written back
    // further down.
    rm_Partition stale;
    dbo_SelectPartition("P1", stale, T()).Execute();
    std::mutex mx;
    std::set<int64_t> ids;
    std::vector<std::thread> ts;
    for (int i = 0; i < 6; ++i)
    {
        ts.emplace_back(
            [&]
            {
                // Each thread works on its own copy, so no rm_Partition is changed by two threads
                // at once.
                rm_Partition mine = p;
                for (int k = 0; k < 20; ++k)
                {
                    int64_t id = 0;
                    // The id is drawn outside the lock so that calls from the six threads can
                    // overlap. The mutex guards only the set, and insert reports false for an id
                    // already handed out.
                    dbo_GetNewMigId(mine, id, T()).Execute();
                    std::lock_guard<std::mutex> lk(mx);
                    EXPECT_TRUE(ids.insert(id).second);
                }
            });
    }
    for (auto& t : ts)
    {
        t.join();
    }
    // Six threads drawing 20 ids each give 120, so a smaller set would mean duplicates.
    EXPECT_EQ(120u, ids.size());
    // The set is ordered, so its last element is the highest id handed out.
    int64_t last = *ids.rbegin();
    stale.fsMountpoint = "/mnt/new";
    dbo_UpdatePartition(stale, T()).Execute();
    rm_Partition now;
    dbo_SelectPartition("P1", now, T()).Execute();
    EXPECT_EQ("/mnt/new", now.fsMountpoint);
    // An id holds migIdTime in the upper 32 bits and migIdCount in the lower 32: time 2 and count
    // 5 give 8589934597. The uint32_t cast keeps a negative count from spreading its sign into the
    // time half. Equality shows that the update left the stored counter alone.
    EXPECT_EQ(last, (int64_t(now.migIdTime) << 32) | uint32_t(now.migIdCount));
    int64_t next = 0;
    dbo_GetNewMigId(stale, next, T()).Execute();
    EXPECT_GT(next, last);
    // Its new UUID matches no row, so both operations must raise not found instead of doing
    // nothing.
    rm_Partition unknown;
    EXPECT_EQ(rmdb_NOT_FOUND, rmdb_CodeOf([&] { dbo_UpdatePartition(unknown, T()).Execute(); }));
    EXPECT_EQ(rmdb_NOT_FOUND, rmdb_CodeOf([&] { dbo_GetNewMigId(unknown, next, T()).Execute(); }));
}

TEST_F(PartTest, TemplatesExclusionsAndCloud)
{
    tlx::i_Partition_t t{};
    t.partitionName = "Tmpl";
    t.partitionUUIDString = "";
    t.fsHost = "";
    t.fsMountpoint = "";
    t.fsID = "";
    t.nemlockPasswd = "";
    t.archiveKey = "";
    dbo_AddPartitionTemplate(t, T()).Execute();
    // The empty UUID passed in is replaced in the caller's struct by a generated one, 36
    // characters long as 32 hex digits and 4 hyphens.
    EXPECT_EQ(36u, std::string(t.partitionUUIDString).size());

    rm_Partition p = AddPart("P1");
    tlx::i_MigExclusion_t e{};
    e.partitionUUID = p.partitionUUIDString.c_str();
    e.parent = "/data";
    // The quote and the SQL comment marks must come back unchanged, which shows that the pattern
    // is handled as data and not as part of the statement.
    e.pattern = "*.tmp'; --";
    e.isFile = true;
    bool result = false;
    dbo_AddMigExclusion(e, T(), result).Execute();
    EXPECT_TRUE(result);
    tlx::i_MigExclusionList_t list;
    dbo_SelectMigExclusionByPartUuid(p.partitionUUIDString, list, T()).Execute();
    ASSERT_EQ(1u, list.length());
    EXPECT_STREQ("*.tmp'; --", list[0].pattern);
    tlx::i_MigExclusion_t upd = list[0];
    upd.isRecursive = true;
    dbo_UpdateMigExclusion(upd, T(), result).Execute();
    EXPECT_TRUE(result);
    dbo_RemoveMigExclusion(list[0].idx, T(), result).Execute();
    EXPECT_TRUE(result);
    // Removing the same idx again raises nothing; only the flag tells the caller that no row was
    // there.
    dbo_RemoveMigExclusion(list[0].idx, T(), result).Execute();
    EXPECT_FALSE(result);
    e.partitionUUID = "unknown";
    dbo_AddMigExclusion(e, T(), result).Execute();
    EXPECT_FALSE(result);
    // The list still holds one entry from the earlier select, so a length of 0 shows that it is
    // emptied when nothing matches.
    dbo_SelectMigExclusionByPartUuid("unknown", list, T()).Execute();
    EXPECT_EQ(0u, list.length());

    tlx::i_CloudProvider_t cp{};
    cp.cloudKey = 0;
    cp.name = "S3";
    cp.UUIDString = "";
    cp.username = "u";
    cp.password = "p";
    cp.params = "";
    cp.status = tlx::cs_ACTIVE;
    cp.avgUpload = 100;
    dbo_InsertCloudProvider(cp, T()).Execute();
    tlx::i_CloudProviderSeq_t provs;
    dbo_SelectAllCloudProviders(provs, T()).Execute();
    ASSERT_EQ(1u, provs.length());
    EXPECT_EQ(0u, provs[0].cloudKey); // key 0 is stored as given
    EXPECT_EQ(100u, provs[0].avgUpload);
    EXPECT_EQ(tlx::cs_ACTIVE, provs[0].status);
    // Key 0 is taken, so a second insert with it is refused as a duplicate and not given another
    // key.
    cp.cloudKey = 0;
    EXPECT_EQ(rmdb_DB_ERROR, rmdb_CodeOf([&] { dbo_InsertCloudProvider(cp, T()).Execute(); }));
    cp.cloudKey = 1;
    cp.avgUpload = 0;
    dbo_InsertCloudProvider(cp, T()).Execute();
    // A settings update keeps the rates; a rate update writes its own field only.
    tlx::i_CloudProvider_t q = provs[0];
    // Both rates are changed here only to prove that the settings update ignores them: the row
    // keeps 100 and 0 while the name changes.
    q.avgUpload = 1;
    q.avgDownload = 55;
    q.name = "S3b";
    dbo_UpdateCloudProvider(q, T()).Execute();
    tlx::i_CloudProvider_t r;
    dbo_SelectCloudProvider(r, 0, T()).Execute();
    EXPECT_STREQ("S3b", r.name.in());
    EXPECT_EQ(100u, r.avgUpload);
    EXPECT_EQ(0u, r.avgDownload);
    // The flag picks the field, false for download and true for upload. The upload value is the
    // largest 32-bit unsigned number and must not come back negative or cut off.
    dbo_SetCloudTransferRate(0, false, 55, T()).Execute();
    dbo_SetCloudTransferRate(0, true, 4294967295u, T()).Execute();
    dbo_SelectCloudProvider(r, 0, T()).Execute();
    EXPECT_EQ(4294967295u, r.avgUpload);
    EXPECT_EQ(55u, r.avgDownload);
    EXPECT_STREQ("S3b", r.name.in());
    // Provider 1 still has zero rates, so the rate updates touched only the row with the given
    // key.
    dbo_SelectCloudProvider(r, 1, T()).Execute();
    EXPECT_EQ(0u, r.avgUpload);
    EXPECT_EQ(0u, r.avgDownload);
    EXPECT_EQ(rmdb_NOT_FOUND,
              rmdb_CodeOf([&] { dbo_SetCloudTransferRate(9, true, 1, T()).Execute(); }));
    EXPECT_EQ(rmdb_NOT_FOUND, rmdb_CodeOf([&] { dbo_SelectCloudProvider(r, 9, T()).Execute(); }));

    tlx::i_MediaPool_t pool = AddPool(p, "CloudPool");
    for (int i = 0; i < 2; ++i)
    {
        tlx::i_CloudVolume_t v{};
        v.poolKey = pool.mediaPoolKey;
        v.providerId = 1;
        v.cloudVolUUID = i ? "second" : "first";
        dbo_InsertCloudVolume(v, T()).Execute();
    }
    tlx::i_CloudVolume_t v;
    // Two volumes share this pool, and the lookup by pool key returns the one inserted first.
    dbo_SelectCloudVolumeByPoolKey(static_cast<int32_t>(pool.mediaPoolKey), v, T()).Execute();
    EXPECT_STREQ("first", v.cloudVolUUID);
    tlx::i_CloudVolume_t byKey;
    dbo_SelectCloudVolume(byKey, static_cast<int32_t>(v.cloudVolKey), T()).Execute();
    EXPECT_STREQ("first", byKey.cloudVolUUID);
    // Provider 1 is still used by the two volumes, so it cannot be removed. Removing key 77, which
    // does not exist, is accepted silently.
    EXPECT_EQ(rmdb_DB_ERROR, rmdb_CodeOf([&] { dbo_RemoveCloudProvider(1, T()).Execute(); }));
    dbo_RemoveCloudProvider(77, T()).Execute();
    tlx::i_CloudVolume_t orphan{};
    orphan.poolKey = pool.mediaPoolKey;
    // No provider has key 42, so the volume is refused even though its pool exists.
    orphan.providerId = 42;
    orphan.cloudVolUUID = "x";
    EXPECT_EQ(rmdb_NOT_FOUND, rmdb_CodeOf([&] { dbo_InsertCloudVolume(orphan, T()).Execute(); }));
}

} // namespace
