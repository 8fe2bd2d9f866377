// The pass answering the offline check of refused requests from the media's state kept in
// memory, against the pass asking the catalogue: two identical SQLite catalogues, the same random
// requests, media states and status changes between passes; grants, answers and queues must match.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <sstream>

#include "rm_mediumstates.h"
#include "rm_sched_test_util.h"
#include "tlx_test_tmp.h"

namespace
{

struct World
{
    World(const std::string& a_file, bool a_memory) : db(a_file), job(1)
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
    rm_DBThread db;
    rm_TestHost host;
    rm_TestJob job;
    std::unique_ptr<rm_Queue> q;
};

std::string Bc(int a_i) { return "M" + std::to_string(100 + a_i); }

void Seed(rm_DBThread& T, int a_media, int a_drives)
{
    tlx::i_Library_t l{};
    l.libraryName = "L1";
    l.host = "h";
    l.controlDevice = l.productID = l.serialNo = l.vendorID = l.firmwareRev = l.scsiID =
        l.IPAddress = "";
    dbo_AddLibrary(l, T).Execute();
    for (int i = 1; i <= a_drives; ++i)
    {
        tlx::i_Drive_t d{};
        const std::string name = "D" + std::to_string(i);
        d.driveName = name.c_str();
        d.libraryName = "L1";
        d.driveIndex = std::to_string(i).c_str();
        d.mediaFamily = 3;
        d.firmwareRev = d.scsiID = d.vendorID = d.productID = d.serialNo = d.drivePath = "";
        int32_t k = 0;
        dbo_AddDrive(d, k, T).Execute();
    }
    rm_Partition part;
    part.partitionName = "part1";
    dbo_InsertPartition(part, T).Execute();
    tlx::i_MediaPool_t p{};
    p.mediaPoolName = "Data";
    p.poolUUIDString = p.partitionUUIDString = p.sourceLibrary = "";
    p.mediaPoolType = 1;
    p.mediaFamily = 3;
    dbo_AddMediaPool(p, T).Execute();
    for (int i = 0; i < a_media; ++i)
    {
        tlx::i_Slot_t s;
        s.slotKey = 0;
        s.libraryName = "L1";
        s.slotAddr = ("s" + std::to_string(i)).c_str();
        s.slotType = 2;
        s.status = 0;
        dbo_AddSlot(s, T).Execute();
        tlx::i_Medium_t m{};
        m.barcode = Bc(i).c_str();
        m.barcode2 = m.diskSubsysName = m.driveName = m.location = m.mediumSerialNo =
            m.initDriveName = "";
        m.libraryName = "L1";
        m.poolUUIDString = p.poolUUIDString;
        m.slotAddr = s.slotAddr;
        m.slotType = 2;
        m.mediumType = 31;
        dbo_AddMedium(m, T).Execute();
    }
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

} // namespace

TEST(rm_QueueMediaDiff, MemoryPassGrantsWhatTheCataloguePassGrants)
{
    const std::string dir = tlx_TestTempDir("rm_queue_media_diff.");
    ASSERT_FALSE(dir.empty());
    // Removed also when an assertion ends the test early.
    struct Cleanup
    {
        std::string dir;
        ~Cleanup() { std::filesystem::remove_all(dir); }
    } cleanup{dir};
    uint64_t readsOn = 0, readsOff = 0;
    for (unsigned seed = 1; seed <= 12; ++seed)
    {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rnd(seed);
        const int media = 30;
        const int drives = 1 + static_cast<int>(rnd() % 3);
        World on(dir + "/on" + std::to_string(seed) + ".db", true);
        World off(dir + "/off" + std::to_string(seed) + ".db", false);
        for (World* w : {&on, &off})
        {
            Seed(w->db, media, drives);
            w->q->m_SysState.RegisterLib(rm_TestLibrary(1, "L1", drives, drives));
            w->q->UpdatePM(rm_TestPartition("part1", drives, drives, 1, 1, 1000));
        }
        // Random states: offline on request, unusable, both.
        auto change = [&](bool a_set, int a_i, uint32_t a_bits)
        {
            for (World* w : {&on, &off})
            {
                if (a_set)
                {
                    dbo_MediumStatusSet(Bc(a_i), a_bits, w->db).Execute();
                }
                else
                {
                    dbo_MediumStatusClear(Bc(a_i), a_bits, w->db).Execute();
                }
            }
        };
        for (int i = 0; i < media; ++i)
        {
            const unsigned r = rnd() % 6;
            if (r == 0)
            {
                change(true, i, rmdb_MEDIUM_OFFLINE_REQUESTED);
            }
            else if (r == 1)
            {
                change(true, i, rmdb_MEDIUM_UNUSABLE);
            }
        }
        uint64_t id = 1;
        for (int round = 0; round < 5; ++round)
        {
            const int requests = 5 + static_cast<int>(rnd() % 25);
            for (int n = 0; n < requests; ++n, ++id)
            {
                const size_t copies = 1 + rnd() % 2;
                std::vector<int> which;
                for (size_t c = 0; c < copies; ++c)
                {
                    which.push_back(static_cast<int>(rnd() % (media + 4))); // some unknown
                }
                for (World* w : {&on, &off})
                {
                    rm_JobParams j =
                        rm_TestRequest(id, tlx::job_RECALL, "part1", copies, w->job.ref.in());
                    for (size_t c = 0; c < copies; ++c)
                    {
                        j.m_resources[c].barcode = Bc(which[c]);
                        j.m_resources[c].poolUUID = "";
                        j.m_resources[c].medVolNr = 1;
                    }
                    w->q->Insert(j);
                }
            }
            for (World* w : {&on, &off})
            {
                rm_QueueTest::Pass(*w->q);
            }
            ASSERT_EQ(Outcome(off), Outcome(on)) << "round " << round;
            // Status changes between passes (and a library state change now and then).
            const int changes = static_cast<int>(rnd() % 8);
            for (int c = 0; c < changes; ++c)
            {
                const int i = static_cast<int>(rnd() % media);
                const uint32_t bits =
                    (rnd() % 2) != 0 ? rmdb_MEDIUM_OFFLINE_REQUESTED : rmdb_MEDIUM_UNUSABLE;
                change((rnd() % 2) != 0, i, bits);
            }
            if (rnd() % 4 == 0)
            {
                const bool set = (rnd() % 2) != 0;
                for (World* w : {&on, &off})
                {
                    if (set)
                    {
                        dbo_LibraryStatusSet("L1", lst_DISABLED, w->db).Execute();
                    }
                    else
                    {
                        dbo_LibraryStatusClear("L1", lst_DISABLED, w->db).Execute();
                    }
                }
            }
        }
        readsOn += on.db.GetFigures().reads;
        readsOff += off.db.GetFigures().reads;
    }
    // The memory answers the refusals: fewer catalogue reads for the same outcome.
    EXPECT_LT(readsOn, readsOff);
}
