#include <gtest/gtest.h>

#include <map>

#include "rm_sqlite.h"
#include "rmdb_test_util.h"

namespace
{

using S = std::string;

// A small catalogue: libraries L1 and L2, drives, slots, pools and media, set up per test.
class AllocTest : public rmdb_Fixture
{
protected:
    void SetUp() override
    {
        rmdb_Fixture::SetUp();
        m_l1 = AddLib("L1");
        m_l2 = AddLib("L2");
        m_scratch = AddPool("Scratch", 4);
        m_pool = AddPool("Data", 1);
    }

    int32_t AddLib(const char* a_name)
    {
        tlx::i_Library_t l{};
        l.libraryName = a_name;
        l.host = "h";
        l.controlDevice = "";
        l.productID = "";
        l.serialNo = "";
        l.vendorID = "";
        l.firmwareRev = "";
        l.scsiID = "";
        l.IPAddress = "";
        dbo_AddLibrary(l, T()).Execute();
        return static_cast<int32_t>(l.libraryKey);
    }
    void AddDrive(const char* a_name, const char* a_lib, const char* a_idx, int32_t a_family = 3,
                  uint32_t a_status = 0)
    {
        tlx::i_Drive_t d{};
        d.driveName = a_name;
        d.libraryName = a_lib;
        d.driveIndex = a_idx;
        d.mediaFamily = a_family;
        d.status = a_status;
        d.firmwareRev = "";
        d.scsiID = "";
        d.vendorID = "";
        d.productID = "";
        d.serialNo = "";
        d.drivePath = "";
        int32_t k;
        dbo_AddDrive(d, k, T()).Execute();
        tlx::i_DriveHost_t h;
        h.driveName = a_name;
        h.host = "dh";
        h.controlDevice = (S("/dev/") + a_name).c_str();
        dbo_AddDriveHost(h, T()).Execute();
    }
    tlx::i_MediaPool_t AddPool(const char* a_name, int32_t a_type)
    {
        tlx::i_MediaPool_t p{};
        p.mediaPoolName = a_name;
        p.poolUUIDString = "";
        p.partitionUUIDString = "";
        p.sourceLibrary = "";
        p.mediaPoolType = a_type;
        p.mediaFamily = 3;
        dbo_AddMediaPool(p, T()).Execute();
        return p;
    }
    // A medium in a new storage slot of a library ("" = outside every library).
    int32_t AddMedium(const char* a_bc, const char* a_lib, const tlx::i_MediaPool_t& a_pool,
                      uint32_t a_status = 0, int a_vols = 1, bool a_full = false)
    {
        tlx::i_Medium_t m{};
        m.barcode = a_bc;
        m.barcode2 = "";
        m.libraryName = a_lib;
        m.poolUUIDString = a_pool.poolUUIDString;
        m.slotAddr = "";
        if (*a_lib)
        {
            tlx::i_Slot_t s;
            s.slotKey = 0;
            s.libraryName = a_lib;
            s.slotAddr = (S("s-") + a_bc).c_str();
            s.slotType = 2;
            s.status = 0;
            dbo_AddSlot(s, T()).Execute();
            m.slotAddr = s.slotAddr;
            m.slotType = 2;
        }
        m.diskSubsysName = "";
        m.driveName = "";
        m.location = "";
        m.mediumSerialNo = "";
        m.initDriveName = "";
        m.mediumType = 31;
        m.status = a_status;
        dbo_AddMedium(m, T()).Execute();
        for (int v = 1; v <= a_vols; ++v)
        {
            tlx::i_MediumVol_t vol{};
            vol.mediumBarcode = a_bc;
            vol.medVolNr = v;
            vol.medVolId = (S(a_bc) + "-v" + std::to_string(v)).c_str();
            vol.udoID = "";
            vol.status = a_full ? mvst_FULL : 0;
            dbo_AddMediumVol(vol, T()).Execute();
        }
        return static_cast<int32_t>(m.mediumKey);
    }
    void Load(const char* a_bc, const char* a_lib, const char* a_idx)
    {
        dbo_MediumLoaded(a_lib, a_bc, a_idx, false, T()).Execute();
    }
    rm_Resource_t Copy(const char* a_bc, uint32_t a_vol = 1)
    {
        rm_Resource_t r;
        r.barcode = a_bc;
        r.medVolNr = a_vol;
        return r;
    }
    // The row of agent 0, reserved for a job resource.
    static rm_DaemonRecord Agent(uint64_t a_job, uint32_t a_resNum)
    {
        rm_DaemonRecord d;
        d.daemonNum = 0;
        d.binary = 4;
        d.host = "dh";
        d.ior = "IOR:agent";
        d.jobID = a_job;
        d.resNum = a_resNum;
        return d;
    }
    uint32_t Status(const char* a_bc)
    {
        tlx::i_Medium_t m;
        dbo_SelectMedium(a_bc, m, T()).Execute();
        return m.status;
    }

    int32_t m_l1 = 0, m_l2 = 0;
    tlx::i_MediaPool_t m_scratch, m_pool;
};

TEST_F(AllocTest, RecallCopyAndDriveChoice)
{
    AddDrive("D1", "L1", "1");
    AddDrive("D2", "L1", "2");
    AddDrive("D3", "L1", "3", 6); // other family
    AddDrive("D4", "L2", "1", 3, dst_DISABLED);
    AddMedium("A", "L1", m_pool);
    AddMedium("B", "L1", m_pool);
    AddMedium("OFF", "", m_pool);
    AddMedium("UNU", "L1", m_pool, rmdb_MEDIUM_UNUSABLE);
    AddMedium("L2M", "L2", m_pool);
    Load("B", "L1", "2");
    struct Case
    {
        const char* name;
        std::vector<const char*> copies;
        rm_LibKeys_t libs;
        bool loadedOnly;
        bool includeUnusable;
        int code;            // -1: no failure
        const char* granted; // barcode granted, "" = none
        const char* drive;   // drive index granted
        bool load;
        uint32_t loadedOK;
    };
    const Case cases[] = {
        {"loaded copy first", {"A", "B"}, {m_l1}, false, false, -1, "B", "2", false, 1},
        {"first online copy, empty drive", {"A"}, {m_l1}, false, false, -1, "A", "1", true, 0},
        {"offline copy skipped", {"OFF", "A"}, {m_l1}, false, false, -1, "A", "1", true, 0},
        {"all copies offline",
         {"OFF"},
         {m_l1},
         false,
         false,
         ie_RESOURCE_OFFLINE,
         "",
         "",
         false,
         0},
        {"no copy known", {"NOPE"}, {m_l1}, false, false, ie_NO_RESOURCE_FOUND, "", "", false, 0},
        {"unusable waits", {"UNU"}, {m_l1}, false, false, -1, "", "", false, 0},
        {"unusable included", {"UNU"}, {m_l1}, false, true, -1, "UNU", "1", true, 0},
        {"loaded only, not loaded", {"A"}, {m_l1}, true, false, -1, "", "", false, 0},
        {"library not reserved", {"A"}, {m_l2}, false, false, -1, "", "", false, 0},
        {"only drive disabled", {"L2M"}, {m_l2}, false, false, -1, "", "", false, 0},
    };
    for (const Case& c : cases)
    {
        rm_ResourceTable_t table;
        for (const char* bc : c.copies)
        {
            table.push_back(Copy(bc));
        }
        uint32_t loadedOK = 99;
        int code = rmdb_CodeOf(
            [&]
            {
                dbo_AllocateRecall(T(), rm_GrantHolder_t{}, c.libs, c.loadedOnly, c.includeUnusable,
                                   table, loadedOK, false)
                    .Execute();
            });
        EXPECT_EQ(c.code, code) << c.name;
        const rm_Resource_t* g = nullptr;
        for (const rm_Resource_t& r : table)
        {
            if (r.resAllocated)
            {
                EXPECT_EQ(nullptr, g) << c.name << ": one grant only";
                g = &r;
            }
        }
        if (*c.granted)
        {
            ASSERT_NE(nullptr, g) << c.name;
            EXPECT_EQ(c.granted, g->barcode) << c.name;
            EXPECT_EQ(c.drive, g->driveIndex) << c.name;
            EXPECT_EQ(c.load, g->load) << c.name;
            EXPECT_EQ("dh", g->driveHost) << c.name;
            EXPECT_EQ("L1", g->libraryName) << c.name;
            EXPECT_EQ(c.granted + S("-v1"), g->medVolId) << c.name;
            EXPECT_EQ(rmdb_MEDIUM_IN_USE, Status(c.granted) & rmdb_MEDIUM_IN_USE) << c.name;
            tlx::i_ResourceList_t list;
            list.length(1);
            list[0] = g->Convert2Corba();
            dbo_ReleaseResources(tlx::job_RECALL, list, T(), false).Execute();
            EXPECT_EQ(0u, Status(c.granted) & rmdb_MEDIUM_IN_USE) << c.name;
            tlx::i_Drive_t d;
            dbo_SelectDriveByKey(g->driveKey, d, T()).Execute();
            EXPECT_EQ(0u, d.status & dst_IN_USE) << c.name;
        }
        else
        {
            EXPECT_EQ(nullptr, g) << c.name;
        }
        if (c.code == -1)
        {
            EXPECT_EQ(c.loadedOK, loadedOK) << c.name;
        }
    }
}

TEST_F(AllocTest, BusyDriveAndUnloadOfIdleMedium)
{
    AddDrive("D1", "L1", "1");
    AddMedium("A", "L1", m_pool);
    AddMedium("B", "L1", m_pool);
    Load("B", "L1", "1");
    rm_ResourceTable_t t{Copy("A")};
    uint32_t ok = 0;
    dbo_AllocateRecall(T(), rm_GrantHolder_t{}, {m_l1}, false, false, t, ok, false).Execute();
    ASSERT_TRUE(t[0].resAllocated);
    EXPECT_TRUE(t[0].load);
    EXPECT_EQ("B", t[0].unloadBarcode);
    EXPECT_EQ("s-B", t[0].unloadSlotAddr);
    EXPECT_EQ("s-A", t[0].loadSlotAddr);
    // The drive is now in use: a second request waits.
    AddMedium("C", "L1", m_pool);
    rm_ResourceTable_t u{Copy("C")};
    dbo_AllocateRecall(T(), rm_GrantHolder_t{}, {m_l1}, false, false, u, ok, false).Execute();
    EXPECT_FALSE(u[0].resAllocated);
}

TEST_F(AllocTest, MigrationOpenVolumeVersusScratch)
{
    AddDrive("D1", "L1", "1");
    AddDrive("D2", "L1", "2");
    struct Case
    {
        const char* name;
        uint32_t openStatus; // status of the open medium "O" (0: there is none)
        bool openFull;
        bool singleOpenVol;
        bool scratchThere;
        const char* granted;
        bool allocatedFree;
    };
    const Case cases[] = {
        {"open volume first", rmdb_MEDIUM_OPEN, false, false, true, "O", false},
        {"open medium full: scratch", rmdb_MEDIUM_OPEN, true, false, true, "SC", true},
        {"no open medium: scratch", 0, false, false, true, "SC", true},
        {"open busy: scratch", rmdb_MEDIUM_OPEN | rmdb_MEDIUM_IN_USE, false, false, true, "SC",
         true},
        {"open busy, single open volume: wait", rmdb_MEDIUM_OPEN | rmdb_MEDIUM_IN_USE, false, true,
         true, "", false},
        {"nothing usable: wait", 0, false, false, false, "", false},
    };
    int n = 0;
    for (const Case& c : cases)
    {
        tlx::i_MediaPool_t pool = AddPool((S("P") + std::to_string(n)).c_str(), 1);
        S open = "O" + std::to_string(n), sc = "SC" + std::to_string(n);
        if (c.openStatus)
        {
            AddMedium(open.c_str(), "L1", pool, c.openStatus, 1, c.openFull);
        }
        if (c.scratchThere)
        {
            AddMedium(sc.c_str(), "L1", m_scratch);
        }
        rm_ResourceTable_t t(1);
        t[0].poolUUID = pool.poolUUIDString;
        bool aborted = true, allocatedFree = true;
        dbo_AllocateMigration(T(), rm_GrantHolder_t{}, {m_l1}, false, c.singleOpenVol, false, t,
                              aborted, allocatedFree)
            .Execute();
        EXPECT_FALSE(aborted) << c.name;
        EXPECT_EQ(c.allocatedFree, allocatedFree) << c.name;
        EXPECT_EQ(*c.granted != 0, t[0].resAllocated) << c.name;
        if (*c.granted)
        {
            EXPECT_EQ(c.granted + std::to_string(n), t[0].barcode) << c.name;
            EXPECT_EQ(1u, t[0].medVolNr) << c.name;
            tlx::i_Medium_t m;
            dbo_SelectMedium(t[0].barcode, m, T()).Execute();
            EXPECT_STREQ(pool.poolUUIDString, m.poolUUIDString)
                << c.name << ": medium now in the pool";
            EXPECT_NE(0u, m.status & rmdb_MEDIUM_OPEN) << c.name;
            tlx::i_ResourceList_t list;
            list.length(1);
            list[0] = t[0].Convert2Corba();
            dbo_ReleaseResources(tlx::job_MIGRATION, list, T(), true).Execute();
            // Keep the tested medium out of the next cases.
            dbo_MediumStatusSet(t[0].barcode, rmdb_MEDIUM_UNUSABLE, T()).Execute();
        }
        if (c.scratchThere && S(c.granted) != "SC")
        {
            dbo_MediumStatusSet(sc, rmdb_MEDIUM_UNUSABLE, T()).Execute();
        }
        ++n;
    }
}

TEST_F(AllocTest, MigrationAbortsForOfflinePool)
{
    AddDrive("D1", "L1", "1");
    AddMedium("SC", "L1", m_scratch);
    for (bool flag : {true, false})
    {
        tlx::i_MediaPool_t pool = AddPool(flag ? "F" : "S", 1);
        if (!flag)
        {
            dbo_MediaPoolStatusSet(S(pool.poolUUIDString), pst_OFFLINE, T()).Execute();
        }
        rm_ResourceTable_t t(1);
        t[0].poolUUID = pool.poolUUIDString;
        bool aborted = false, allocatedFree = false;
        dbo_AllocateMigration(T(), rm_GrantHolder_t{}, {m_l1}, false, false, flag, t, aborted,
                              allocatedFree)
            .Execute();
        EXPECT_TRUE(aborted);
        EXPECT_FALSE(t[0].resAllocated);
    }
    rm_ResourceTable_t two(2);
    bool a, f;
    EXPECT_EQ(ie_DATA_CORRUPTION, rmdb_CodeOf(
                                      [&]
                                      {
                                          dbo_AllocateMigration(T(), rm_GrantHolder_t{}, {m_l1},
                                                                false, false, false, two, a, f)
                                              .Execute();
                                      }));
}

TEST_F(AllocTest, OfflineCheckAdminInventoryAndCopyStatus)
{
    AddDrive("D1", "L1", "1");
    int32_t a = AddMedium("A", "L1", m_pool);
    int32_t off = AddMedium("OFF", "", m_pool);
    int32_t unu = AddMedium("UNU", "L1", m_pool, rmdb_MEDIUM_UNUSABLE);
    EXPECT_EQ(ie_RESOURCE_OFFLINE,
              rmdb_CodeOf([&] { dbo_OfflineResCheck({Copy("OFF")}, T()).Execute(); }));
    EXPECT_EQ(-1, rmdb_CodeOf(
                      [&] {
                          dbo_OfflineResCheck({Copy("OFF"), Copy("A")}, T()).Execute();
                      }));
    EXPECT_EQ(-1, rmdb_CodeOf([&] { dbo_OfflineResCheck({Copy("NOPE")}, T()).Execute(); }));

    rm_ResourceTable_t admin{Copy("A")};
    dbo_AllocateAdmin(T(), rm_GrantHolder_t{}, {m_l1}, false, admin).Execute();
    EXPECT_TRUE(admin[0].resAllocated);
    rm_ResourceTable_t unknown{Copy("NOPE")};
    EXPECT_EQ(
        ie_NO_RESOURCE_FOUND,
        rmdb_CodeOf(
            [&] { dbo_AllocateAdmin(T(), rm_GrantHolder_t{}, {m_l1}, false, unknown).Execute(); }));
    rm_ResourceTable_t inv(1);
    inv[0].libraryName = "L1";
    dbo_AllocateInventory(rm_GrantHolder_t{}, inv, T()).Execute();
    EXPECT_FALSE(inv[0].resAllocated) << "the only drive is in use";
    tlx::i_ResourceList_t list;
    list.length(1);
    list[0] = admin[0].Convert2Corba();
    dbo_ReleaseResources(tlx::job_ADMIN, list, T(), false).Execute();
    dbo_AllocateInventory(rm_GrantHolder_t{}, inv, T()).Execute();
    EXPECT_TRUE(inv[0].resAllocated);
    rm_ResourceTable_t fill(1);
    fill[0].libraryName = "L1";
    dbo_AllocateMagFill(T(), fill).Execute();
    EXPECT_TRUE(fill[0].resAllocated);
    EXPECT_EQ("h", fill[0].libraryHost);

    auto pos = [](int32_t key, int32_t vol)
    {
        rm_MediumPos_t p;
        p.mediumKey = key;
        p.medVolNr = vol;
        p.blockOffset = 0;
        p.splitOffset = 0;
        p.splitSize = 0;
        return p;
    };
    struct Case
    {
        std::vector<rm_MediumPos_t> parts;
        uint32_t status;
    } cases[] = {
        {{pos(a, 1)}, 0}, {{pos(a, 1), pos(off, 1)}, 0x1}, {{pos(unu, 1)}, 0x2}, {{pos(a, 7)}, 0x4},
        {{}, 0x4},
    };
    for (const Case& c : cases)
    {
        uint32_t status = 99;
        dbo_GetCopyStatus(c.parts, status, T()).Execute();
        EXPECT_EQ(c.status, status);
    }
    tlx::i_DriveHost_t host;
    dbo_GetHost(static_cast<int32_t>(admin[0].driveKey), host, T()).Execute();
    EXPECT_STREQ("/dev/D1", host.controlDevice);
    EXPECT_EQ(rmdb_NOT_FOUND, rmdb_CodeOf([&] { dbo_GetHost(999, host, T()).Execute(); }));
}

// The catalogue carries each grant from its allocation to its release; the agent serving the job
// resource holds its drive and medium, also across an exchange.
TEST_F(AllocTest, GrantsAreHeldFromTheAllocationToTheRelease)
{
    AddDrive("D1", "L1", "1");
    AddDrive("D2", "L1", "2");
    const int32_t a = AddMedium("A", "L1", m_pool, rmdb_MEDIUM_OPEN);
    const int32_t b = AddMedium("B", "L1", m_pool, rmdb_MEDIUM_OPEN);
    const rm_GrantHolder_t job{7, "IOR:job7", tlx::job_MIGRATION, "P1"};
    auto grants = [&]
    {
        rm_GrantRecords_t g;
        dbo_SelectGrants(g, T()).Execute();
        return g;
    };
    auto agent = [&]
    {
        rm_DaemonRecords_t d;
        dbo_SelectDaemons(d, T()).Execute();
        return d.at(0);
    };
    auto release = [&](const rm_Resource_t& a_r)
    {
        tlx::i_ResourceList_t list;
        list.length(1);
        list[0] = a_r.Convert2Corba();
        dbo_ReleaseResources(tlx::job_MIGRATION, list, T(), true).Execute();
    };

    // A caller outside the queue (job 0) records nothing.
    rm_ResourceTable_t other{Copy("B")};
    dbo_AllocateAdmin(T(), rm_GrantHolder_t{}, {m_l1}, false, other).Execute();
    ASSERT_TRUE(other[0].resAllocated);
    EXPECT_TRUE(grants().empty());
    release(other[0]);

    rm_ResourceTable_t t(1);
    t[0].resNum = 1;
    t[0].poolUUID = m_pool.poolUUIDString;
    bool aborted = false, allocatedFree = false;
    dbo_AllocateMigration(T(), job, {m_l1}, false, false, false, t, aborted, allocatedFree)
        .Execute();
    ASSERT_TRUE(t[0].resAllocated);
    ASSERT_EQ(a, t[0].mediumKey);
    rm_GrantRecords_t g = grants();
    ASSERT_EQ(1u, g.size());
    EXPECT_EQ(7u, g[0].jobID);
    EXPECT_EQ(1u, g[0].resNum);
    EXPECT_EQ("IOR:job7", g[0].jobIOR);
    EXPECT_EQ(t[0].driveKey, g[0].driveKey);
    EXPECT_EQ(a, g[0].mediumKey);
    // What the queue counted it as, for a restart.
    EXPECT_EQ(tlx::job_MIGRATION, g[0].jobType);
    EXPECT_EQ("P1", g[0].partName);
    EXPECT_EQ("L1", g[0].libraryName);

    // The agent reserved for the job resource, before any hand-over, holds the grant.
    dbo_DaemonStore(Agent(7, 1), T()).Execute();
    EXPECT_EQ(t[0].driveKey, agent().driveKey);
    EXPECT_EQ(a, agent().mediumKey);

    // An exchange: the next grant of the same job resource moves the agent's row with it.
    rm_ResourceTable_t next{Copy("B")};
    next[0].resNum = 1;
    dbo_AllocateAdmin(T(), job, {m_l1}, false, next).Execute();
    ASSERT_TRUE(next[0].resAllocated);
    EXPECT_EQ(2u, grants().size());
    EXPECT_EQ(next[0].driveKey, agent().driveKey);
    EXPECT_EQ(b, agent().mediumKey);

    // Each release ends its grant; the agent row keeps what is still granted.
    release(t[0]);
    g = grants();
    ASSERT_EQ(1u, g.size());
    EXPECT_EQ(b, g[0].mediumKey);
    EXPECT_EQ(b, agent().mediumKey);
    release(next[0]);
    EXPECT_TRUE(grants().empty());
    EXPECT_EQ(0, agent().driveKey);
    EXPECT_EQ(0, agent().mediumKey);

    // Forgotten by id; and a new run without agents starts without grants.
    dbo_AllocateAdmin(T(), job, {m_l1}, false, other).Execute();
    rm_ResourceTable_t third{Copy("A")};
    dbo_AllocateAdmin(T(), rm_GrantHolder_t{8, "IOR:job8", tlx::job_ADMIN, ""}, {m_l1}, false,
                      third)
        .Execute();
    g = grants();
    ASSERT_EQ(2u, g.size());
    rm_GrantRecords_t taken;
    dbo_ForgetGrants({g[0]}, taken, T()).Execute();
    ASSERT_EQ(1u, taken.size());
    g = grants();
    ASSERT_EQ(1u, g.size());
    EXPECT_EQ(8u, g[0].jobID);
    dbo_InitAllResource(T()).Execute();
    EXPECT_TRUE(grants().empty());
}

// Forgetting grants read before a remote call: a row changed since (a release gave its medium
// back) or made anew under the same id (SQLite reuses the highest rowid once it is deleted) is
// another holder's and stays; the row that is still as it was read goes, and is reported.
TEST_F(AllocTest, GrantsAreForgottenOnlyAsTheyWereRead)
{
    AddDrive("D1", "L1", "1");
    AddDrive("D2", "L1", "2");
    AddDrive("D3", "L1", "3");
    for (const char* bc : {"A", "B", "C"})
    {
        AddMedium(bc, "L1", m_pool, rmdb_MEDIUM_OPEN);
    }
    auto grants = [&]
    {
        rm_GrantRecords_t g;
        dbo_SelectGrants(g, T()).Execute();
        return g;
    };
    auto grant = [&](uint64_t a_job, const char* a_bc)
    {
        rm_ResourceTable_t t{Copy(a_bc)};
        t[0].resNum = 1;
        dbo_AllocateAdmin(T(), rm_GrantHolder_t{a_job, "IOR:job", tlx::job_ADMIN, ""}, {m_l1},
                          false, t)
            .Execute();
        EXPECT_TRUE(t[0].resAllocated) << a_bc;
        return t[0];
    };
    auto release = [&](const rm_Resource_t& a_r)
    {
        tlx::i_ResourceList_t list;
        list.length(1);
        list[0] = a_r.Convert2Corba();
        dbo_ReleaseResources(tlx::job_ADMIN, list, T(), true).Execute();
    };
    grant(7, "A");
    rm_Resource_t c = grant(10, "C");
    const rm_Resource_t b = grant(8, "B");
    const rm_GrantRecords_t read = grants();
    ASSERT_EQ(3u, read.size());
    const int64_t reused = read[2].grantID;

    // Job 10's medium given back alone: its row keeps the drive.
    c.driveKey = 0;
    release(c);
    // Job 8's grant, the highest row, ends; job 9 is granted the same tape under the same id.
    release(b);
    grant(9, "B");
    rm_GrantRecords_t now = grants();
    ASSERT_EQ(3u, now.size());
    ASSERT_EQ(reused, now[2].grantID) << "the catalogue did not reuse the id";
    EXPECT_EQ(9u, now[2].jobID);

    rm_GrantRecords_t taken;
    dbo_ForgetGrants(read, taken, T()).Execute();
    ASSERT_EQ(1u, taken.size());
    EXPECT_EQ(read[0].grantID, taken[0].grantID);
    EXPECT_EQ(7u, taken[0].jobID);
    now = grants();
    ASSERT_EQ(2u, now.size());
    EXPECT_EQ(10u, now[0].jobID);
    EXPECT_EQ(0, now[0].mediumKey);
    EXPECT_EQ(read[1].driveKey, now[0].driveKey);
    EXPECT_EQ(9u, now[1].jobID);
    EXPECT_EQ(reused, now[1].grantID);

    // Given back: what the forgotten row held and nothing names; the drives and the tape the
    // rows left still name stay in use.
    auto inUse = [&](const char* a_drive, const char* a_bc)
    {
        tlx::i_Drive_t d;
        dbo_SelectDrive(a_drive, d, T()).Execute();
        tlx::i_Medium_t m;
        dbo_SelectMedium(a_bc, m, T()).Execute();
        return std::make_pair((d.status & dst_IN_USE) != 0, (m.status & rmdb_MEDIUM_IN_USE) != 0);
    };
    std::map<int32_t, std::string> driveName;
    for (const char* n : {"D1", "D2", "D3"})
    {
        tlx::i_Drive_t d;
        dbo_SelectDrive(n, d, T()).Execute();
        driveName[d.driveKey] = n;
    }
    rm_KeyList_t drives, media;
    for (const rm_GrantRecord& g : read)
    {
        drives.push_back(g.driveKey);
        media.push_back(g.mediumKey);
    }
    dbo_GiveBackUnnamed(drives, media, T()).Execute();
    EXPECT_EQ(std::make_pair(false, false), inUse(driveName[read[0].driveKey].c_str(), "A"));
    EXPECT_TRUE(inUse(driveName[read[1].driveKey].c_str(), "C").first);
    EXPECT_EQ(std::make_pair(true, true), inUse(driveName[now[1].driveKey].c_str(), "B"));

    // Read again, they go.
    dbo_ForgetGrants(now, taken, T()).Execute();
    EXPECT_EQ(2u, taken.size());
    EXPECT_TRUE(grants().empty());
}

// An agent a restart adopted with the tape of its last hand-over, while its job had already given
// that tape back (an exchange): the agent row shows the old tape until the next grant of its job
// resource, which it then holds; the old tape, named by nothing else, is free again. The same
// when the agent is released without a next grant. What a grant still names stays in use.
TEST_F(AllocTest, AnAgentRowFollowsItsHoldAcrossAnExchange)
{
    AddDrive("D1", "L1", "1", 3, dst_IN_USE);
    AddDrive("D2", "L1", "2");
    AddMedium("A", "L1", m_pool, rmdb_MEDIUM_OPEN | rmdb_MEDIUM_IN_USE);
    const int32_t b = AddMedium("B", "L1", m_pool, rmdb_MEDIUM_OPEN);
    const int32_t c = AddMedium("C", "L1", m_pool, rmdb_MEDIUM_OPEN | rmdb_MEDIUM_IN_USE);
    tlx::i_Drive_t d1, d2;
    dbo_SelectDrive("D1", d1, T()).Execute();
    dbo_SelectDrive("D2", d2, T()).Execute();
    tlx::i_Medium_t a;
    dbo_SelectMedium("A", a, T()).Execute();
    auto agent = [&](uint32_t a_num)
    {
        rm_DaemonRecords_t d;
        dbo_SelectDaemons(d, T()).Execute();
        for (const rm_DaemonRecord& r : d)
        {
            if (r.daemonNum == a_num)
                return r;
        }
        return rm_DaemonRecord{};
    };
    auto driveInUse = [&](const char* a_name)
    {
        tlx::i_Drive_t d;
        dbo_SelectDrive(a_name, d, T()).Execute();
        return (d.status & dst_IN_USE) != 0;
    };
    rm_DaemonRecord adopted = Agent(7, 1);
    adopted.driveKey = static_cast<int32_t>(d1.driveKey);
    adopted.mediumKey = static_cast<int32_t>(a.mediumKey);
    dbo_DaemonStore(adopted, T()).Execute();
    EXPECT_EQ(a.mediumKey, static_cast<uint32_t>(agent(0).mediumKey));

    // The next grant of the job resource: the row moves to it, the old tape and drive are free.
    rm_ResourceTable_t next{Copy("B")};
    next[0].resNum = 1;
    dbo_AllocateAdmin(T(), rm_GrantHolder_t{7, "IOR:job7", tlx::job_ADMIN, ""}, {m_l1}, false, next)
        .Execute();
    ASSERT_TRUE(next[0].resAllocated);
    EXPECT_EQ(d2.driveKey, static_cast<uint32_t>(next[0].driveKey));
    EXPECT_EQ(b, agent(0).mediumKey);
    EXPECT_EQ(next[0].driveKey, agent(0).driveKey);
    EXPECT_EQ(0u, Status("A") & rmdb_MEDIUM_IN_USE);
    EXPECT_FALSE(driveInUse("D1"));
    EXPECT_NE(0u, Status("B") & rmdb_MEDIUM_IN_USE);

    // An agent adopted with tape C, released without a next grant: C is free; one whose tape a
    // grant still names keeps it in use.
    tlx::i_Medium_t cm;
    dbo_SelectMedium("C", cm, T()).Execute();
    rm_DaemonRecord other = adopted;
    other.daemonNum = 1;
    other.jobID = 8;
    other.driveKey = 0;
    other.mediumKey = c;
    dbo_DaemonStore(other, T()).Execute();
    rm_DaemonRecord third = adopted;
    third.daemonNum = 2;
    third.jobID = 9;
    third.driveKey = 0;
    third.mediumKey = b;
    dbo_DaemonStore(third, T()).Execute();
    for (rm_DaemonRecord* r : {&other, &third})
    {
        r->jobID = 0;
        r->resNum = 0;
        r->mediumKey = 0;
        dbo_DaemonStore(*r, T()).Execute();
    }
    EXPECT_EQ(0u, Status("C") & rmdb_MEDIUM_IN_USE);
    EXPECT_NE(0u, Status("B") & rmdb_MEDIUM_IN_USE);
    EXPECT_EQ(0, agent(1).mediumKey);
}

// A job's release that a restart cut off before its answer is made again on the new run: the
// catalogue knows it from the end mark the first release left in its own transaction, and
// releases nothing again, whoever holds the drive and tape now. A release of the same run, of
// another job or of another resource number is not taken for one.
TEST_F(AllocTest, AReleaseRetriedOnANewRunIsKnownAsGivenBack)
{
    AddDrive("D1", "L1", "1");
    AddMedium("A", "L1", m_pool, rmdb_MEDIUM_OPEN);
    tlx::i_Drive_t d1;
    dbo_SelectDrive("D1", d1, T()).Execute();
    const auto driveInUse = [&]
    {
        tlx::i_Drive_t d;
        dbo_SelectDrive("D1", d, T()).Execute();
        return (d.status & dst_IN_USE) != 0;
    };
    const auto count = [&](const std::string& a_sql)
    {
        int64_t n = -1;
        rmdb_RunOn(T(),
                   [&](rm_SqlDB& a_db)
                   {
                       rm_Stmt st(a_db, a_sql.c_str());
                       n = st.Step() ? st.Int(0) : -1;
                   });
        return n;
    };
    const auto agentRow = [&]
    {
        rm_DaemonRecords_t d;
        dbo_SelectDaemons(d, T()).Execute();
        return d.at(0);
    };
    // The release of job 7's first grant as the job passes it (resource number 1).
    rm_ResourceTable_t t{Copy("A")};
    t[0].resNum = 1;
    dbo_AllocateAdmin(T(), rm_GrantHolder_t{7, "IOR:job7", tlx::job_ADMIN, ""}, {m_l1}, false, t)
        .Execute();
    ASSERT_TRUE(t[0].resAllocated);
    ASSERT_EQ(d1.driveKey, static_cast<uint32_t>(t[0].driveKey));
    tlx::i_ResourceList_t list;
    list.length(1);
    list[0] = t[0].Convert2Corba();
    const auto release = [&](uint64_t a_job, const tlx::i_ResourceList_t& a_list)
    {
        std::vector<uint32_t> earlier{99};
        dbo_ReleaseJobResources(a_job, tlx::job_ADMIN, a_list, earlier, {}, T()).Execute();
        return earlier;
    };
    rm_DaemonRecord agent = Agent(7, 1);
    dbo_DaemonStore(agent, T()).Execute();
    ASSERT_EQ(t[0].driveKey, agentRow().driveKey);

    // The run that is killed before its answer: released and marked in one transaction.
    EXPECT_TRUE(release(7, list).empty());
    EXPECT_EQ(0, count("SELECT COUNT(*) FROM res_grant"));
    EXPECT_EQ(1, count("SELECT COUNT(*) FROM res_grant_end WHERE job_id = 7 AND this_run = 1"));
    EXPECT_FALSE(driveInUse());
    EXPECT_EQ(0u, Status("A") & rmdb_MEDIUM_IN_USE);
    EXPECT_EQ(0, agentRow().driveKey);

    // What the start-up keeps in use for an adopted agent.
    const auto markInUse = [&]
    {
        rmdb_RunOn(T(),
                   [](rm_SqlDB& a_db)
                   {
                       const std::string sql = "UPDATE drive SET status = status | " +
                                               std::to_string(dst_IN_USE) +
                                               "; UPDATE medium SET status = status | " +
                                               std::to_string(rmdb_MEDIUM_IN_USE);
                       a_db.Exec(sql.c_str());
                   });
    };
    // The new run: the restart adopted the agent with the tape of its last hand-over.
    dbo_NewRunGrantEnds(T()).Execute();
    agent.driveKey = t[0].driveKey;
    agent.mediumKey = t[0].mediumKey;
    dbo_DaemonStore(agent, T()).Execute();
    markInUse();
    // Another job or resource number is not taken for the retry.
    EXPECT_TRUE(release(8, list).empty());
    tlx::i_ResourceList_t other = list;
    other[0].resNum = 2;
    EXPECT_TRUE(release(7, other).empty());
    // Restore what those two releases freed, as the adoption had it.
    agent.driveKey = t[0].driveKey;
    agent.mediumKey = t[0].mediumKey;
    dbo_DaemonStore(agent, T()).Execute();
    markInUse();

    // Job 7's retry: known as given back; the agent row lets the drive and tape go.
    EXPECT_EQ(std::vector<uint32_t>{0}, release(7, list));
    EXPECT_EQ(0, agentRow().driveKey);
    EXPECT_EQ(0, agentRow().mediumKey);
    EXPECT_FALSE(driveInUse());
    EXPECT_EQ(0u, Status("A") & rmdb_MEDIUM_IN_USE);
    // Once more on the same run: a second release of this run, not a retry.
    EXPECT_TRUE(release(7, list).empty());

    // A later restart, and the drive and tape granted to job 9 since: job 7's retry (its answer
    // lost again) leaves job 9's grant as it is.
    dbo_NewRunGrantEnds(T()).Execute();
    rm_ResourceTable_t nine{Copy("A")};
    nine[0].resNum = 1;
    dbo_AllocateAdmin(T(), rm_GrantHolder_t{9, "IOR:job9", tlx::job_ADMIN, ""}, {m_l1}, false, nine)
        .Execute();
    ASSERT_TRUE(nine[0].resAllocated);
    ASSERT_EQ(t[0].driveKey, nine[0].driveKey);
    EXPECT_EQ(std::vector<uint32_t>{0}, release(7, list));
    EXPECT_TRUE(driveInUse());
    EXPECT_NE(0u, Status("A") & rmdb_MEDIUM_IN_USE);
    EXPECT_EQ(1, count("SELECT COUNT(*) FROM res_grant WHERE job_id = 9 AND drive_key > 0 AND "
                       "medium_key > 0"));

    // Job 9 itself, granted the same drive and tape on this run and released twice before a
    // restart: the second is no retry.
    tlx::i_ResourceList_t nineList;
    nineList.length(1);
    nineList[0] = nine[0].Convert2Corba();
    EXPECT_TRUE(release(9, nineList).empty());
    EXPECT_TRUE(release(9, nineList).empty());

    // A mark is kept a day.
    rmdb_RunOn(T(),
               [](rm_SqlDB& a_db)
               {
                   a_db.Exec("INSERT INTO res_grant_end(job_id, res_num, drive_key, medium_key, "
                             "this_run, ended_at) VALUES (11, 1, 1, 1, 0, 1)");
               });
    release(9, nineList);
    EXPECT_EQ(0, count("SELECT COUNT(*) FROM res_grant_end WHERE job_id = 11"));
    EXPECT_EQ(1, count("SELECT COUNT(*) FROM res_grant_end WHERE job_id = 7"));
}

// The resource manager down for longer than a mark lives: the release its kill cut off is still
// known when the job retries it on the new run, after another job's release, and the drive and
// tape granted again since stay with their new holder.
TEST_F(AllocTest, AReleaseRetriedAfterALongStandstillIsKnownAsGivenBack)
{
    AddDrive("D1", "L1", "1");
    AddMedium("A", "L1", m_pool, rmdb_MEDIUM_OPEN);
    AddMedium("B", "L1", m_pool, rmdb_MEDIUM_OPEN);
    const auto grant = [&](uint64_t a_job, const char* a_barcode)
    {
        rm_ResourceTable_t t{Copy(a_barcode)};
        t[0].resNum = 1;
        const std::string ior = "IOR:job" + std::to_string(a_job);
        dbo_AllocateAdmin(T(), rm_GrantHolder_t{a_job, ior, tlx::job_ADMIN, ""}, {m_l1}, false, t)
            .Execute();
        EXPECT_TRUE(t[0].resAllocated) << a_job;
        tlx::i_ResourceList_t list;
        list.length(1);
        list[0] = t[0].Convert2Corba();
        return list;
    };
    const auto release = [&](uint64_t a_job, const tlx::i_ResourceList_t& a_list)
    {
        std::vector<uint32_t> earlier{99};
        dbo_ReleaseJobResources(a_job, tlx::job_ADMIN, a_list, earlier, {}, T()).Execute();
        return earlier;
    };
    const tlx::i_ResourceList_t seven = grant(7, "A");
    EXPECT_TRUE(release(7, seven).empty());
    // Two days pass before the next start-up.
    rmdb_RunOn(T(), [](rm_SqlDB& a_db)
               { a_db.Exec("UPDATE res_grant_end SET ended_at = ended_at - 2 * 86400"); });
    dbo_NewRunGrantEnds(T()).Execute();
    const tlx::i_ResourceList_t nine = grant(9, "A");
    ASSERT_EQ(nine[0].driveKey, seven[0].driveKey);
    // Another job's release comes first.
    AddDrive("D2", "L1", "2");
    const tlx::i_ResourceList_t ten = grant(10, "B");
    release(10, ten);
    ASSERT_EQ(std::vector<uint32_t>{0}, release(7, seven)) << "the retry was taken as a release";
    tlx::i_Drive_t d;
    dbo_SelectDrive("D1", d, T()).Execute();
    EXPECT_NE(d.status & dst_IN_USE, 0u) << "job 9's drive given back by job 7's retry";
    EXPECT_NE(Status("A") & rmdb_MEDIUM_IN_USE, 0u) << "job 9's tape given back";
}

// A cloud volume's grant has its row from the grant to its job's release; a drive's release
// leaves it, and the volume's grants to other jobs stay.
TEST_F(AllocTest, CloudGrantsAreHeldUntilTheirJobsRelease)
{
    AddDrive("D1", "L1", "1");
    const int32_t a = AddMedium("A", "L1", m_pool, rmdb_MEDIUM_OPEN);
    auto grants = [&]
    {
        rm_GrantRecords_t g;
        dbo_SelectGrants(g, T()).Execute();
        return g;
    };
    rm_Resource_t cloud;
    cloud.resNum = 1;
    cloud.cloudVolKey = 5;
    const int32_t mig = static_cast<int32_t>(tlx::job_MIGRATION);
    dbo_RecordCloudGrant(rm_GrantHolder_t{7, "IOR:job7", mig, ""}, cloud, T()).Execute();
    dbo_RecordCloudGrant(rm_GrantHolder_t{8, "IOR:job8", mig, ""}, cloud, T()).Execute();
    // Outside the queue (job 0), and a record without a cloud volume: nothing.
    dbo_RecordCloudGrant(rm_GrantHolder_t{}, cloud, T()).Execute();
    rm_Resource_t none;
    none.resNum = 1;
    dbo_RecordCloudGrant(rm_GrantHolder_t{9, "IOR:job9", mig, ""}, none, T()).Execute();
    rm_GrantRecords_t g = grants();
    ASSERT_EQ(2u, g.size());
    EXPECT_EQ(7u, g[0].jobID);
    EXPECT_EQ(5, g[0].cloudVolKey);
    EXPECT_EQ(mig, g[0].jobType);
    EXPECT_EQ(0, g[0].driveKey);
    EXPECT_EQ(0, g[0].mediumKey);

    // A drive and tape granted and released meanwhile end their own row only.
    rm_ResourceTable_t t{Copy("A")};
    t[0].resNum = 1;
    dbo_AllocateAdmin(T(), rm_GrantHolder_t{10, "IOR:job10", mig, ""}, {m_l1}, false, t).Execute();
    ASSERT_TRUE(t[0].resAllocated);
    ASSERT_EQ(a, t[0].mediumKey);
    EXPECT_EQ(mig, grants().back().jobType);
    tlx::i_ResourceList_t list;
    list.length(1);
    list[0] = t[0].Convert2Corba();
    dbo_ReleaseResources(tlx::job_ADMIN, list, T(), true).Execute();
    EXPECT_EQ(2u, grants().size());

    // Job 7's release ends its grant; job 8's stays. Another resource number ends nothing.
    tlx::i_ResourceList_t rel;
    rel.length(1);
    rel[0] = cloud.Convert2Corba();
    rel[0].resNum = 2;
    std::vector<uint32_t> earlier;
    dbo_ReleaseJobResources(7, tlx::job_MIGRATION, rel, earlier, {}, T()).Execute();
    EXPECT_EQ(2u, grants().size());
    rel[0].resNum = 1;
    dbo_ReleaseJobResources(7, tlx::job_MIGRATION, rel, earlier, {}, T()).Execute();
    g = grants();
    ASSERT_EQ(1u, g.size());
    EXPECT_EQ(8u, g[0].jobID);
}

// A cloud volume's release leaves its end mark in the transaction that ends the grant: retried on
// a new run (the kill came before its answer) it is known as given back once, while a second
// release on one run, another job or another resource number is not taken for a retry.
TEST_F(AllocTest, ACloudReleaseRetriedOnANewRunIsKnownAsGivenBack)
{
    const auto count = [&](const std::string& a_sql)
    {
        int64_t n = -1;
        rmdb_RunOn(T(),
                   [&](rm_SqlDB& a_db)
                   {
                       rm_Stmt st(a_db, a_sql.c_str());
                       n = st.Step() ? st.Int(0) : -1;
                   });
        return n;
    };
    rm_Resource_t cloud;
    cloud.resNum = 1;
    cloud.cloudVolKey = 5;
    cloud.mediumFamily = 8;
    cloud.resAllocated = true;
    const int32_t mig = static_cast<int32_t>(tlx::job_MIGRATION);
    dbo_RecordCloudGrant(rm_GrantHolder_t{7, "IOR:job7", mig, ""}, cloud, T()).Execute();
    dbo_RecordCloudGrant(rm_GrantHolder_t{8, "IOR:job8", mig, ""}, cloud, T()).Execute();
    tlx::i_ResourceList_t list;
    list.length(1);
    list[0] = cloud.Convert2Corba();
    const auto release = [&](uint64_t a_job, const tlx::i_ResourceList_t& a_list)
    {
        std::vector<uint32_t> earlier{99};
        dbo_ReleaseJobResources(a_job, tlx::job_MIGRATION, a_list, earlier, {}, T()).Execute();
        return earlier;
    };

    // The run that is killed before its answer: the grant ends and its mark is written.
    EXPECT_TRUE(release(7, list).empty());
    EXPECT_EQ(0, count("SELECT COUNT(*) FROM res_grant WHERE job_id = 7"));
    EXPECT_EQ(1, count("SELECT COUNT(*) FROM res_grant_end WHERE job_id = 7 AND res_num = 1 AND "
                       "cloud_vol_key = 5 AND drive_key = 0 AND medium_key = 0 AND this_run = 1"));
    // A second release on the same run is no retry.
    EXPECT_TRUE(release(7, list).empty());

    dbo_NewRunGrantEnds(T()).Execute();
    // Another job, resource number or cloud volume is not taken for the retry.
    tlx::i_ResourceList_t other = list;
    other[0].resNum = 2;
    EXPECT_TRUE(release(7, other).empty());
    other = list;
    other[0].cloudVolKey = 6;
    EXPECT_TRUE(release(7, other).empty());
    EXPECT_TRUE(release(9, list).empty());
    // Job 7's retry: given back before the restart, once; job 8's grant stays.
    EXPECT_EQ(std::vector<uint32_t>{0}, release(7, list));
    EXPECT_EQ(1, count("SELECT COUNT(*) FROM res_grant WHERE job_id = 8"));
    EXPECT_TRUE(release(7, list).empty());

    // Granted again on the new run: its release ends that grant, not the earlier one's mark.
    dbo_NewRunGrantEnds(T()).Execute();
    dbo_RecordCloudGrant(rm_GrantHolder_t{7, "IOR:job7", mig, ""}, cloud, T()).Execute();
    EXPECT_TRUE(release(7, list).empty());
    EXPECT_EQ(0, count("SELECT COUNT(*) FROM res_grant WHERE job_id = 7"));
    EXPECT_EQ(1, count("SELECT COUNT(*) FROM res_grant_end WHERE job_id = 7"));
}

TEST_F(AllocTest, LocationEventsAndStartupReset)
{
    AddDrive("D1", "L1", "1");
    AddMedium("A", "L1", m_pool, rmdb_MEDIUM_IN_USE);
    Load("A", "L1", "1");
    tlx::i_Medium_t m;
    dbo_SelectMediumByDrive("D1", m, T()).Execute();
    EXPECT_STREQ("A", m.barcode);
    dbo_InitAllResource(T()).Execute();
    EXPECT_EQ(0u, Status("A") & rmdb_MEDIUM_IN_USE);
    dbo_MediumUnloaded("L1", "A", "s-A", 2, T()).Execute();
    EXPECT_EQ(rmdb_NOT_FOUND,
              rmdb_CodeOf([&] { dbo_SelectMediumByDrive("D1", m, T()).Execute(); }));
    Load("A", "L1", "1");
    int32_t drive = 0;
    dbo_MediumEjected("A", drive, T()).Execute();
    EXPECT_GT(drive, 0);
    dbo_SelectMedium("A", m, T()).Execute();
    EXPECT_STREQ("", m.libraryName);
    tlx::i_Slot_t slot;
    dbo_SelectSlot("s-A", "L1", 2, slot, T()).Execute();
    bool result = false, trig = true;
    dbo_MediumEntered("A", "", slot, 1, result, trig, T()).Execute();
    EXPECT_TRUE(result);
    EXPECT_FALSE(trig);
    dbo_MediumToScratchPool("A", T()).Execute();
    dbo_SelectMedium("A", m, T()).Execute();
    EXPECT_STREQ(m_scratch.poolUUIDString, m.poolUUIDString);
    EXPECT_EQ(rmdb_NOT_FOUND, rmdb_CodeOf([&] { dbo_MediumToBackupPool("A", T()).Execute(); }));
}

// A restart keeps the in-use marks of what live agents hold and clears the rest; the agent
// daemons' records are stored, replaced by number, listed in number order and forgotten.
TEST_F(AllocTest, StartupResetKeepsWhatLiveAgentsHoldAndDaemonRecordsRoundTrip)
{
    AddDrive("D1", "L1", "1", 3, dst_IN_USE);
    AddDrive("D2", "L1", "2", 3, dst_IN_USE | dst_ERROR);
    const int32_t held = AddMedium("A", "L1", m_pool, rmdb_MEDIUM_IN_USE);
    AddMedium("B", "L1", m_pool, rmdb_MEDIUM_IN_USE | rmdb_MEDIUM_UNUSABLE);
    tlx::i_Drive_t d1, d2;
    dbo_SelectDrive("D1", d1, T()).Execute();
    dbo_InitAllResourceKeep(rm_KeyList_t{static_cast<int32_t>(d1.driveKey)}, rm_KeyList_t{held},
                            T())
        .Execute();
    dbo_SelectDrive("D1", d1, T()).Execute();
    dbo_SelectDrive("D2", d2, T()).Execute();
    EXPECT_EQ(dst_IN_USE, d1.status & dst_IN_USE);
    EXPECT_EQ(static_cast<uint32_t>(dst_ERROR), d2.status) << "only the in-use bit goes";
    EXPECT_EQ(rmdb_MEDIUM_IN_USE, Status("A") & rmdb_MEDIUM_IN_USE);
    EXPECT_EQ(rmdb_MEDIUM_UNUSABLE, Status("B"));

    rm_DaemonRecord r;
    r.daemonNum = 3;
    r.binary = 4;
    r.host = "h'1";
    r.ior = "IOR:00";
    r.jobID = 0x1234567890ull;
    r.resNum = 2;
    r.driveKey = static_cast<int32_t>(d1.driveKey);
    r.mediumKey = held;
    dbo_DaemonStore(r, T()).Execute();
    rm_DaemonRecord zero;
    zero.host = "h0";
    dbo_DaemonStore(zero, T()).Execute();
    r.jobID = 7;
    dbo_DaemonStore(r, T()).Execute();
    rm_DaemonRecords_t all;
    dbo_SelectDaemons(all, T()).Execute();
    ASSERT_EQ(2u, all.size());
    EXPECT_EQ(0u, all[0].daemonNum);
    EXPECT_EQ("h0", all[0].host);
    EXPECT_EQ(3u, all[1].daemonNum);
    EXPECT_EQ(4, all[1].binary);
    EXPECT_EQ("h'1", all[1].host);
    EXPECT_EQ("IOR:00", all[1].ior);
    EXPECT_EQ(7u, all[1].jobID) << "replaced by number";
    EXPECT_EQ(2u, all[1].resNum);
    EXPECT_EQ(r.driveKey, all[1].driveKey);
    EXPECT_EQ(held, all[1].mediumKey);
    dbo_DaemonForget(3, T()).Execute();
    dbo_DaemonForget(9, T()).Execute();
    dbo_SelectDaemons(all, T()).Execute();
    ASSERT_EQ(1u, all.size());
    EXPECT_EQ(0u, all[0].daemonNum);
}

} // namespace
