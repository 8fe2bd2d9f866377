// The pass answering refused requests from the media's state kept in memory, against the pass
// asking the catalogue: two identical SQLite catalogues, the same random requests and the same
// writes between passes through every product write path that reaches a medium or library row
// (status bits, loads, unloads, ejects, entries, renames, removals, additions, detaches,
// inventories, rolled-back writes, replaced rows, changed keys, writes by another connection), with
// grants loaded and given back between passes; grants, answers and queues must match, and after
// each round memory must answer every medium as the catalogue does. A second test writes from
// threads while passes run and checks memory against the catalogue once the writers are done.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <random>
#include <sstream>
#include <thread>

#include "rm_mediumstates.h"
#include "rm_sched_test_util.h"
#include "rm_sqlite.h"
#include "tlx_test_tmp.h"

namespace
{

const char* const s_libs[] = {"L1", "L2"};

struct World
{
    World(const std::string& a_file, bool a_memory) : file(a_file), db(a_file), job(1)
    {
        db.Start();
        host.db = &db;
        q = std::make_unique<rm_Queue>(&host);
        q->SetPassMemo(a_memory);
        q->m_SysState.Init(0, 0, 0, 0, 0, 0, 0, 10, 10, 10, 10, 10, 0, 0, 0, 0, 0, 0, 0, 0);
        q->Refresh(0, 1, 1);
    }
    ~World()
    {
        q.reset();
        db.Shutdown();
    }
    std::string file;
    rm_DBThread db;
    rm_TestHost host;
    rm_TestJob job;
    std::unique_ptr<rm_Queue> q;
    size_t assignedSeen = 0;                 // assignments already loaded or held
    std::vector<tlx::i_ResourceList_t> held; // granted, not given back yet
};

std::string Bc(int a_i)
{
    return "M" + std::to_string(100 + a_i);
}
std::string Slot(int a_i)
{
    return "s" + std::to_string(a_i);
}
std::string Lib(int a_i)
{
    return s_libs[a_i % 2];
}

void AddSlotAndMedium(rm_DBThread& T, int a_i, const std::string& a_bc)
{
    tlx::i_Slot_t s;
    s.slotKey = 0;
    s.libraryName = Lib(a_i).c_str();
    s.slotAddr = Slot(a_i).c_str();
    s.slotType = 2;
    s.status = 0;
    try
    {
        dbo_AddSlot(s, T).Execute();
    }
    catch (const zyn_Exception&)
    {
        // The slot of a medium added again is there already.
    }
    tlx::i_Medium_t m{};
    m.barcode = a_bc.c_str();
    m.barcode2 = m.diskSubsysName = m.driveName = m.location = m.mediumSerialNo = m.initDriveName =
        "";
    m.libraryName = Lib(a_i).c_str();
    m.poolUUIDString = "";
    m.slotAddr = s.slotAddr;
    m.slotType = 2;
    m.mediumType = 31;
    dbo_AddMedium(m, T).Execute();
}

void Seed(rm_DBThread& T, int a_media, const int a_drives[2])
{
    for (int l = 0; l < 2; ++l)
    {
        tlx::i_Library_t lib{};
        lib.libraryName = s_libs[l];
        lib.host = "h";
        lib.controlDevice = lib.productID = lib.serialNo = lib.vendorID = lib.firmwareRev =
            lib.scsiID = lib.IPAddress = "";
        dbo_AddLibrary(lib, T).Execute();
        for (int i = 1; i <= a_drives[l]; ++i)
        {
            tlx::i_Drive_t d{};
            const std::string name = std::string(s_libs[l]) + "D" + std::to_string(i);
            d.driveName = name.c_str();
            d.libraryName = s_libs[l];
            d.driveIndex = std::to_string(i).c_str();
            d.mediaFamily = 3;
            d.firmwareRev = d.scsiID = d.vendorID = d.productID = d.serialNo = d.drivePath = "";
            int32_t k = 0;
            dbo_AddDrive(d, k, T).Execute();
        }
    }
    rm_Partition part;
    part.partitionName = "part1";
    dbo_InsertPartition(part, T).Execute();
    for (int i = 0; i < a_media; ++i)
    {
        AddSlotAndMedium(T, i, Bc(i));
    }
}

// A write that changes a medium row and then fails: rolled back to its savepoint.
class FailingWrite : public rm_DBOperation
{
public:
    FailingWrite(rm_DBThread& a_t, std::string a_bc) : rm_DBOperation(a_t), m_bc(std::move(a_bc)) {}

protected:
    void Run(rm_SqlDB& a_db) override
    {
        rm_Stmt(a_db,
                "UPDATE medium SET status = status | :s, library_key = NULL, drive_key = NULL "
                "WHERE barcode = :b")
            .Bind(":s", rmdb_MEDIUM_OFFLINE_REQUESTED)
            .Bind(":b", m_bc)
            .Run();
        throw zyn_Error(ie_RMDB_ERROR, "FailingWrite", "fails after its update");
    }

private:
    std::string m_bc;
};

// Raw SQL on the resource manager's own connection (as a write record would run it).
class RawWrite : public rm_DBOperation
{
public:
    RawWrite(rm_DBThread& a_t, std::string a_sql, std::string a_bc)
        : rm_DBOperation(a_t), m_sql(std::move(a_sql)), m_bc(std::move(a_bc))
    {
    }

protected:
    void Run(rm_SqlDB& a_db) override { rm_Stmt(a_db, m_sql.c_str()).Bind(":b", m_bc).Run(); }

private:
    std::string m_sql, m_bc;
};

// An operator's SQL shell: another connection to the same file.
void OtherConnection(const std::string& a_file, const std::string& a_sql)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(a_file.c_str(), &db));
    sqlite3_busy_timeout(db, 30000);
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, a_sql.c_str(), nullptr, nullptr, nullptr));
    sqlite3_close(db);
}

// The media of the catalogue now (barcode, library, drive index), and an inventory answer of one
// library built from it: its media in their slots and drives, some left out (they leave), and
// media of its slots that lie outside every library (they come back).
tlx::i_UpdateList_t InventoryAnswer(rm_DBThread& T, const std::string& a_lib, std::mt19937& a_rnd)
{
    tlx::i_MediumSeq_t all;
    dbo_SelectAllMedium(all, T).Execute();
    std::vector<tlx::i_SlotUpdate_t> elems;
    for (CORBA::ULong i = 0; i < all.length(); ++i)
    {
        const tlx::i_Medium_t& m = all[i];
        const std::string lib = m.libraryName.in();
        const std::string drive = m.driveName.in();
        const bool here = lib == a_lib;
        const bool outside = lib.empty() && drive.empty();
        if ((!here && !outside) || a_rnd() % 5 == 0)
        {
            continue;
        }
        if (outside && a_rnd() % 2 == 0)
        {
            continue;
        }
        tlx::i_SlotUpdate_t e;
        const bool inDrive = here && !drive.empty();
        e.type = inDrive ? 4 : 2;
        e.slot = inDrive ? drive.substr(drive.find('D') + 1).c_str() : m.slotAddr.in();
        if (std::string(e.slot.in()).empty())
        {
            continue;
        }
        e.isFull = true;
        e.barcode = m.barcode;
        e.library = a_lib.c_str();
        e.barcode2 = "";
        e.serialNum = "";
        elems.push_back(e);
    }
    tlx::i_UpdateList_t list;
    list.length(static_cast<CORBA::ULong>(elems.size()));
    for (size_t i = 0; i < elems.size(); ++i)
    {
        list[static_cast<CORBA::ULong>(i)] = elems[i];
    }
    return list;
}

// One product write, drawn from a_rnd; the same draw on two worlds writes the same. Returns
// the failure code (or 0), so both worlds can be compared.
int RandomWrite(World& a_w, std::mt19937& a_rnd, std::vector<std::string>& a_names)
{
    rm_DBThread& T = a_w.db;
    const unsigned what = a_rnd() % 17;
    const int i = static_cast<int>(a_rnd() % static_cast<unsigned>(a_names.size()));
    const std::string bc = a_names[static_cast<size_t>(i)];
    const std::string lib = Lib(i);
    try
    {
        switch (what)
        {
        case 0:
        case 1:
        {
            const uint32_t bits =
                (a_rnd() % 2) != 0 ? rmdb_MEDIUM_OFFLINE_REQUESTED : rmdb_MEDIUM_UNUSABLE;
            if (a_rnd() % 2 == 0)
            {
                dbo_MediumStatusSet(bc, bits, T).Execute();
            }
            else
            {
                dbo_MediumStatusClear(bc, bits, T).Execute();
            }
            break;
        }
        case 2:
        {
            const uint32_t bits = (a_rnd() % 3) != 0 ? lst_DISABLED : lst_ERROR;
            const std::string l = s_libs[a_rnd() % 2];
            if (a_rnd() % 2 == 0)
            {
                dbo_LibraryStatusSet(l, bits, T).Execute();
            }
            else
            {
                dbo_LibraryStatusClear(l, bits, T).Execute(); // often a bit that is not set
            }
            break;
        }
        case 3:
        case 4:
            dbo_MediumLoaded(lib, bc, std::to_string(1 + a_rnd() % 2), false, T).Execute();
            break;
        case 5:
            dbo_MediumUnloaded(lib, bc, Slot(i), 2, T).Execute();
            break;
        case 6:
        {
            int32_t drive = 0;
            dbo_MediumEjected(bc, drive, T).Execute();
            break;
        }
        case 7:
        {
            tlx::i_Slot_t s;
            s.slotKey = 0;
            s.libraryName = lib.c_str();
            s.slotAddr = Slot(i).c_str();
            s.slotType = 2;
            s.status = 0;
            bool result = false, trig = false;
            dbo_MediumEntered(bc, "", s, 1, result, trig, T).Execute();
            break;
        }
        case 8:
        {
            // Renamed: requests by the old name now name no medium.
            tlx::i_Medium_t m;
            dbo_SelectMedium(bc, m, T).Execute();
            const std::string renamed = bc + "r";
            m.barcode = renamed.c_str();
            dbo_UpdateMedium(m, T).Execute();
            a_names[static_cast<size_t>(i)] = renamed;
            break;
        }
        case 9:
            dbo_RemoveMedium(bc, T).Execute();
            break;
        case 10:
            // Added again (under its first name when that is free) into its own slot.
            AddSlotAndMedium(T, i, a_rnd() % 2 == 0 ? Bc(i) : bc + "n");
            break;
        case 11:
        {
            int32_t n = 0;
            dbo_LibraryMediaDetach(s_libs[a_rnd() % 2], n, T).Execute();
            break;
        }
        case 12:
        {
            const std::string l = s_libs[a_rnd() % 2];
            rm_StringSeq_t needsScan, lacksBackup;
            rm_StringSet_t nowOnline, trigMig;
            dbo_InventoryUpdate(l, InventoryAnswer(T, l, a_rnd), needsScan, lacksBackup, nowOnline,
                                trigMig, T)
                .Execute();
            break;
        }
        case 13:
            FailingWrite(T, bc).Execute();
            break;
        case 14:
            // A replacement: the row of the barcode goes, a new row (new key) takes the barcode.
            RawWrite(
                T,
                "INSERT OR REPLACE INTO medium (barcode, library_key, slot_key, drive_key, "
                "medium_type, status) SELECT barcode, library_key, slot_key, NULL, medium_type, "
                "((status | 16384) - (status & 16384)) FROM medium WHERE barcode = :b",
                bc)
                .Execute();
            break;
        case 15:
            RawWrite(T,
                     "UPDATE medium SET medium_key = (SELECT MAX(medium_key) + 7 FROM medium), "
                     "status = ((status | 16384) - (status & 16384)) WHERE barcode = :b",
                     bc)
                .Execute();
            break;
        default:
            OtherConnection(
                a_w.file,
                "UPDATE medium SET status = ((status | 16384) - (status & 16384)), library_key = "
                "CASE WHEN library_key IS NULL THEN 1 ELSE library_key END "
                "WHERE barcode = '" +
                    bc + "'");
            break;
        }
    }
    catch (const zyn_Exception& e)
    {
        return e.GetError();
    }
    return 0;
}

// What a world shows after a pass: the job's grants and answers, the queue left.
std::string Outcome(World& a_w)
{
    std::ostringstream o;
    for (const tlx::i_ResourceList_t& l : a_w.job.servant->Assigned())
    {
        o << "A";
        for (CORBA::ULong i = 0; i < l.length(); ++i)
        {
            o << ' ' << l[i].barcode.in() << '@' << l[i].driveKey;
        }
        o << ';';
    }
    for (int32_t c : a_w.job.servant->FailCodes())
    {
        o << "F" << c << ';';
    }
    for (const auto& e : rm_QueueTest::Keys(*a_w.q))
    {
        o << "Q" << e.second << ';';
    }
    return o.str();
}

// The new grants: some are loaded into their drive and given back (the medium stays in the
// drive), some held for a later round; held ones are given back now and then.
void LoadAndGiveBack(World& a_w, std::mt19937& a_rnd)
{
    const std::vector<tlx::i_ResourceList_t> assigned = a_w.job.servant->Assigned();
    for (; a_w.assignedSeen < assigned.size(); ++a_w.assignedSeen)
    {
        a_w.held.push_back(assigned[a_w.assignedSeen]);
    }
    tlx::i_JobParams jp{};
    jp.jobType = tlx::job_RECALL;
    jp.partName = "part1";
    jp.partUUID = "";
    for (auto it = a_w.held.begin(); it != a_w.held.end();)
    {
        if (a_rnd() % 3 == 0)
        {
            ++it;
            continue;
        }
        const tlx::i_ResourceList_t& l = *it;
        for (CORBA::ULong i = 0; i < l.length(); ++i)
        {
            if (l[i].driveKey > 0)
            {
                tlx::i_Drive_t d;
                dbo_SelectDriveByKey(static_cast<int32_t>(l[i].driveKey), d, a_w.db).Execute();
                try
                {
                    dbo_MediumLoaded(l[i].libraryName.in(), l[i].barcode.in(), d.driveIndex.in(),
                                     false, a_w.db)
                        .Execute();
                }
                catch (const zyn_Exception&)
                {
                    // Renamed or removed since the grant: nothing to load.
                }
            }
        }
        dbo_ReleaseResources(jp.jobType, l, a_w.db, false).Execute();
        a_w.q->ReleaseJobResources(jp, l);
        it = a_w.held.erase(it);
    }
}

// What the catalogue says of one record (the pass's own check and the medium's row), against
// what memory answers.
void ExpectMemoryAsCatalogue(World& a_w, const rm_Resource_t& a_r, const std::string& a_what)
{
    rm_ResourceTable_t t{a_r};
    bool allOffline = false;
    try
    {
        dbo_OfflineResCheck(t, a_w.db).Execute();
    }
    catch (const zyn_Exception& e)
    {
        allOffline = e.GetError() == ie_RESOURCE_OFFLINE;
    }
    bool known = false, loaded = false;
    try
    {
        tlx::i_Medium_t m;
        if (a_r.mediumKey > 0)
        {
            dbo_SelectMediumByKey(a_r.mediumKey, m, a_w.db).Execute();
        }
        else
        {
            dbo_SelectMedium(a_r.barcode, m, a_w.db).Execute();
        }
        known = true;
        loaded = std::string(m.driveName.in()).size() > 0;
    }
    catch (const zyn_Exception&)
    {
    }
    rm_MediumStates& mem = rm_QueueTest::MediumMemory(*a_w.q);
    EXPECT_EQ(allOffline, mem.AllOffline(t)) << a_what;
    EXPECT_EQ(known && !allOffline && !loaded, mem.NoneLoaded(t)) << a_what;
}

void ExpectMemoryAsCatalogue(World& a_w, const std::vector<std::string>& a_names, int a_media)
{
    rm_QueueTest::PrepareMemory(*a_w.q); // as before the next pass
    for (const std::string& n : a_names)
    {
        for (const std::string& bc : {n, n + "r", n + "n", n.substr(0, 4)})
        {
            rm_Resource_t r;
            r.barcode = bc;
            ExpectMemoryAsCatalogue(a_w, r, "barcode " + bc);
        }
    }
    tlx::i_MediumSeq_t all;
    dbo_SelectAllMedium(all, a_w.db).Execute();
    int64_t maxKey = 0;
    for (CORBA::ULong i = 0; i < all.length(); ++i)
    {
        maxKey = std::max<int64_t>(maxKey, all[i].mediumKey);
    }
    for (int64_t k = 1; k <= maxKey + 2 && k <= 4 * a_media + 100; ++k)
    {
        rm_Resource_t r;
        r.mediumKey = static_cast<int32_t>(k);
        ExpectMemoryAsCatalogue(a_w, r, "key " + std::to_string(k));
    }
}

struct TempDir
{
    TempDir() : path(tlx_TestTempDir("rm_queue_media_diff.")) {}
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string path;
};

void Register(World& a_w, const int a_drives[2])
{
    a_w.q->m_SysState.RegisterLib(rm_TestLibrary(1, "L1", a_drives[0], a_drives[0]));
    a_w.q->m_SysState.RegisterLib(rm_TestLibrary(2, "L2", a_drives[1], a_drives[1]));
    const uint32_t all = static_cast<uint32_t>(a_drives[0] + a_drives[1]);
    a_w.q->UpdatePM(rm_TestPartition("part1", all, all, 1, 1, 1000));
}

rm_JobParams Recall(World& a_w, uint64_t a_id,
                    const std::vector<std::pair<bool, std::string>>& a_copies)
{
    rm_JobParams j =
        rm_TestRequest(a_id, tlx::job_RECALL, "part1", a_copies.size(), a_w.job.ref.in());
    for (size_t c = 0; c < a_copies.size(); ++c)
    {
        if (a_copies[c].first)
        {
            j.m_resources[c].mediumKey = std::stoi(a_copies[c].second);
        }
        else
        {
            j.m_resources[c].barcode = a_copies[c].second;
        }
        j.m_resources[c].poolUUID = "";
        j.m_resources[c].medVolNr = 1;
    }
    return j;
}

} // namespace

TEST(rm_QueueMediaDiff, MemoryPassGrantsWhatTheCataloguePassGrantsOverEveryWritePath)
{
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    uint64_t readsOn = 0, readsOff = 0;
    std::map<int, int> codes; // write outcomes seen, so the table is known to reach its paths
    for (unsigned seed = 1; seed <= 12; ++seed)
    {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rnd(seed);
        const int media = 30;
        const int drives[2] = {1 + static_cast<int>(rnd() % 3), 1 + static_cast<int>(rnd() % 2)};
        World on(dir.path + "/on" + std::to_string(seed) + ".db", true);
        World off(dir.path + "/off" + std::to_string(seed) + ".db", false);
        for (World* w : {&on, &off})
        {
            Seed(w->db, media, drives);
            Register(*w, drives);
        }
        std::vector<std::string> names;
        for (int i = 0; i < media; ++i)
        {
            names.push_back(Bc(i));
        }
        // Both worlds draw the same writes: one generator per world, seeded alike.
        auto writes = [&](int a_n)
        {
            const unsigned s = static_cast<unsigned>(rnd());
            std::mt19937 ra(s), rb(s);
            std::vector<std::string> na = names, nb = names;
            for (int c = 0; c < a_n; ++c)
            {
                const int ca = RandomWrite(on, ra, na);
                const int cb = RandomWrite(off, rb, nb);
                ASSERT_EQ(ca, cb) << "write " << c;
                ++codes[ca];
            }
            names = na;
        };
        writes(10);
        uint64_t id = 1;
        for (int round = 0; round < 8; ++round)
        {
            const int requests = 5 + static_cast<int>(rnd() % 25);
            for (int n = 0; n < requests; ++n, ++id)
            {
                std::vector<std::pair<bool, std::string>> copies;
                const size_t count = 1 + rnd() % 2;
                for (size_t c = 0; c < count; ++c)
                {
                    const unsigned pick = rnd() % 8;
                    if (pick == 0)
                    {
                        copies.emplace_back(true, std::to_string(1 + rnd() % (media + 10)));
                    }
                    else
                    {
                        const int m = static_cast<int>(rnd() % (media + 4)); // some unknown
                        copies.emplace_back(
                            false, m < media && pick > 2 ? names[static_cast<size_t>(m)] : Bc(m));
                    }
                }
                for (World* w : {&on, &off})
                {
                    rm_JobParams j = Recall(*w, id, copies);
                    w->q->Insert(j);
                }
            }
            for (World* w : {&on, &off})
            {
                const uint64_t before = w->db.GetFigures().reads;
                rm_QueueTest::Pass(*w->q);
                (w == &on ? readsOn : readsOff) += w->db.GetFigures().reads - before;
            }
            ASSERT_EQ(Outcome(off), Outcome(on)) << "round " << round;
            {
                const unsigned s = static_cast<unsigned>(rnd());
                std::mt19937 ra(s), rb(s);
                LoadAndGiveBack(on, ra);
                LoadAndGiveBack(off, rb);
            }
            writes(static_cast<int>(rnd() % 10));
            ExpectMemoryAsCatalogue(on, names, media);
            if (::testing::Test::HasFailure())
            {
                return;
            }
        }
    }
    // The memory answers the refusals: the passes read the catalogue less for the same outcome.
    EXPECT_LT(readsOn, readsOff);
    EXPECT_GT(codes[0], 100); // most writes went through
}

TEST(rm_QueueMediaDiff, MemoryAnswersAsTheCatalogueAfterWritesBesidePasses)
{
    // Writers on their own threads through the same write paths while passes run and read memory;
    // once the writers are done, memory (after the step before a pass) answers as the catalogue.
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const int media = 40;
    const int drives[2] = {2, 2};
    World w(dir.path + "/conc.db", true);
    Seed(w.db, media, drives);
    Register(w, drives);
    std::vector<std::string> names;
    for (int i = 0; i < media; ++i)
    {
        names.push_back(Bc(i));
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (unsigned t = 0; t < 3; ++t)
    {
        writers.emplace_back(
            [&, t]
            {
                std::mt19937 rnd(100 + t);
                std::vector<std::string> mine = names; // renames are each writer's own
                for (int n = 0; n < 150; ++n)
                {
                    RandomWrite(w, rnd, mine);
                }
            });
    }
    std::thread passes(
        [&]
        {
            std::mt19937 rnd(7);
            uint64_t id = 1;
            std::mt19937 give(8);
            while (!stop.load())
            {
                for (int n = 0; n < 10 && w.q->Size() < 60; ++n, ++id)
                {
                    rm_JobParams j = Recall(w, id, {{false, Bc(static_cast<int>(rnd() % media))}});
                    w.q->Insert(j);
                }
                rm_QueueTest::Pass(*w.q);
                LoadAndGiveBack(w, give);
            }
        });
    for (std::thread& t : writers)
    {
        t.join();
    }
    stop = true;
    passes.join();
    std::vector<std::string> all = names;
    for (int i = 0; i < media; ++i)
    {
        for (const char* suffix : {"r", "rr", "n", "nr", "rn"})
        {
            all.push_back(Bc(i) + suffix);
        }
    }
    ExpectMemoryAsCatalogue(w, all, media);
}

TEST(rm_QueueMediaDiff, AWriteOfAnOperatorsShellIsSeenByTheNextPass)
{
    // Both drives held; a recall for an online medium waits. An operator's shell then requests
    // the medium offline: the next pass drops the recall with 9008, as the catalogue says.
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const int drives[2] = {1, 1};
    World w(dir.path + "/shell.db", true);
    Seed(w.db, 6, drives);
    Register(w, drives);
    for (uint64_t id = 1; id <= 2; ++id)
    {
        rm_JobParams j = Recall(w, id, {{false, Bc(static_cast<int>(id) - 1)}});
        w.q->Insert(j);
    }
    rm_QueueTest::Pass(*w.q);
    ASSERT_EQ(2u, w.job.servant->Assigned().size());
    rm_JobParams waiting = Recall(w, 3, {{false, Bc(4)}});
    w.q->Insert(waiting);
    rm_QueueTest::Pass(*w.q);
    ASSERT_EQ(1u, rm_QueueTest::Keys(*w.q).size());
    OtherConnection(w.file,
                    "UPDATE medium SET status = status | 16384 WHERE barcode = '" + Bc(4) + "'");
    rm_QueueTest::Pass(*w.q);
    EXPECT_TRUE(rm_QueueTest::Keys(*w.q).empty());
    EXPECT_EQ(std::vector<int32_t>{ie_RESOURCE_OFFLINE}, w.job.servant->FailCodes());
}
