// The pass with its memory of refusals against the straightforward walk: on random queues and
// catalogues both must grant, refuse and answer exactly alike.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <sstream>

#include "rm_sched_test_util.h"

namespace
{

// A catalogue in memory that answers the allocations as a database would: media in libraries
// (or offline), loaded in drives or in slots, pools with free media. Grants take the drive.
class rm_FakeCatalogue : public rm_Allocator
{
public:
    struct Medium
    {
        int32_t key;
        int32_t lib; // 0: offline
        // Set by Grant and not cleared anywhere in this class, so a granted medium stays taken for
        // the second pass too.
        bool inUse = false;
    };
    struct Drive
    {
        int32_t key;
        int32_t lib;
        // Barcode of the medium in the drive, empty for an empty drive; FreeDrive compares it
        // exactly.
        std::string loaded;
        bool inUse = false;
    };
    std::map<std::string, Medium> media;
    std::vector<Drive> drives;
    std::map<std::string, int> poolFree;
    std::map<int32_t, std::string> libNames;
    // Counts requests to the catalogue, refused ones included; the test compares the totals of the
    // two walks.
    int calls = 0;
    std::ostringstream log;

    // Tries the copies in table order and grants at most one. A refusal takes one of two forms: an
    // exception when no copy is known or all known copies are offline, or a plain return with
    // nothing allocated when media or drives are merely busy.
    void AllocateRecall(const rm_LibKeys_t& a_keys, bool a_loadedOnly, bool,
                        rm_ResourceTable_t& a_table, uint32_t& a_countLoadedOK, bool) override
    {
        ++calls;
        size_t known = 0, offline = 0;
        for (rm_Resource_t& r : a_table)
        {
            auto m = media.find(r.barcode);
            // Cloud copies and unknown barcodes stay out of both counts. A request for one offline
            // medium and one unknown barcode gives known = 1 and offline = 1, so it is answered as
            // offline, not as missing.
            if (r.cloudVolKey > 0 || m == media.end())
            {
                continue;
            }
            ++known;
            if (m->second.lib == 0)
            {
                ++offline;
                continue;
            }
            if (m->second.inUse || !InKeys(a_keys, m->second.lib))
            {
                continue;
            }
            Drive* d = FreeDrive(m->second.lib, r.barcode);
            // A drive that already holds the medium is preferred; an empty one is taken only if
            // loading is allowed. A drive holding some other medium is not considered, as no
            // unload is modelled.
            if (d == nullptr && !a_loadedOnly)
            {
                d = FreeDrive(m->second.lib, "");
            }
            if (d != nullptr)
            {
                Grant(r, *d, m->second);
                return;
            }
        }
        // Must come before the offline test: with no known copy both counts are 0, so offline ==
        // known would hold and report the wrong error.
        if (known == 0)
        {
            throw zyn_Error(ie_NO_RESOURCE_FOUND, "no such media");
        }
        if (offline == known)
        {
            throw zyn_Error(ie_RESOURCE_OFFLINE, "media offline");
        }
        if (a_loadedOnly)
        {
            a_countLoadedOK = 0;
        }
    }
    // Counts as AllocateRecall does, but takes no drive and stays silent when no copy is known,
    // hence the known > 0 guard.
    void OfflineResCheck(rm_ResourceTable_t& a_table) override
    {
        ++calls;
        size_t known = 0, offline = 0;
        for (const rm_Resource_t& r : a_table)
        {
            auto m = media.find(r.barcode);
            if (r.cloudVolKey == 0 && m != media.end())
            {
                ++known;
                offline += m->second.lib == 0 ? 1 : 0;
            }
        }
        if (known > 0 && offline == known)
        {
            throw zyn_Error(ie_RESOURCE_OFFLINE, "The media of the request are offline.");
        }
    }
    void AllocateMigration(const rm_LibKeys_t& a_keys, bool, bool, bool,
                           rm_ResourceTable_t& a_table, bool&, bool&) override
    {
        ++calls;
        // A reference, so the decrement below lasts across calls. A pool not in the map is created
        // with 0 free media and so refuses.
        int& free = poolFree[a_table[0].poolUUID];
        if (free == 0)
        {
            return;
        }
        for (int32_t k : a_keys)
        {
            if (Drive* d = FreeDrive(k, ""))
            {
                --free;
                // The key comes from the count after the decrement: a pool starting with 3 hands
                // out 902, 901, then 900. The medium is a temporary that gives Grant a key; what
                // lasts is the drive's state and the pool count.
                Medium m{900 + free, k};
                Grant(a_table[0], *d, m);
                return;
            }
        }
    }
    void AllocateAdmin(const rm_LibKeys_t& a_keys, bool, rm_ResourceTable_t& a_table) override
    {
        ++calls;
        for (int32_t k : a_keys)
        {
            if (Drive* d = FreeDrive(k, ""))
            {
                Medium m{800, k};
                Grant(a_table[0], *d, m);
                return;
            }
        }
    }
    void AllocateMaint(const rm_LibKeys_t& a_keys, rm_ResourceTable_t& a_table) override
    {
        // The call is counted once, inside AllocateAdmin.
        AllocateAdmin(a_keys, false, a_table);
    }
    void AllocateMagFill(rm_ResourceTable_t&) override { ++calls; }
    void AllocateInventory(rm_ResourceTable_t&) override { ++calls; }

private:
    static bool InKeys(const rm_LibKeys_t& a_keys, int32_t a_lib)
    {
        return std::find(a_keys.begin(), a_keys.end(), a_lib) != a_keys.end();
    }
    // Returns the first match in vector order, which keeps the choice of drive repeatable between
    // the two worlds. The pointer goes into the vector, so drives must not grow while it is in
    // use.
    Drive* FreeDrive(int32_t a_lib, const std::string& a_loaded)
    {
        for (Drive& d : drives)
        {
            if (d.lib == a_lib && !d.inUse && d.loaded == a_loaded)
            {
                return &d;
            }
        }
        return nullptr;
    }
    // Changes catalogue and request together and logs the grant. The log keeps the order of
    // grants, so two walks giving the same drives in a different order still differ.
    void Grant(rm_Resource_t& a_r, Drive& a_d, Medium& a_m)
    {
        a_d.inUse = true;
        a_d.loaded = a_r.barcode;
        a_m.inUse = true;
        a_r.resAllocated = true;
        a_r.driveKey = a_d.key;
        a_r.mediumKey = a_m.key;
        a_r.libraryName = libNames[a_d.lib];
        log << "grant " << a_r.barcode << "/" << a_r.poolUUID << " drive " << a_d.key << ";";
    }
};

std::string Text(const tlx::i_ResourceList_t& a_l)
{
    std::ostringstream s;
    for (CORBA::ULong i = 0; i < a_l.length(); ++i)
    {
        s << "[" << a_l[i].barcode.in() << " d" << a_l[i].driveKey << " m" << a_l[i].mediumKey
          << " l" << a_l[i].libraryName.in() << " a" << a_l[i].resAllocated << "]";
    }
    return s.str();
}

// A job that writes every answer it gets, in order, to the world's log.
class rm_LoggingJob : public peer_Job_i
{
public:
    rm_LoggingJob(uint64_t a_id, std::ostringstream& a_log)
        : peer_Job_i(tlx::i_JobParams{}), m_id(a_id), m_log(a_log)
    {
    }
    void AssignResources(const tlx::i_ResourceList_t& a_r) override
    {
        m_log << "job " << m_id << " assign " << Text(a_r) << "\n";
    }
    void ResourceAllocFailed(CORBA::Long a_code) override
    {
        m_log << "job " << m_id << " failed " << a_code << "\n";
    }
    void ReportResourcesOffline() override { m_log << "job " << m_id << " offline\n"; }

private:
    uint64_t m_id;
    std::ostringstream& m_log;
};

// One random world: system state, catalogue and queue, built alike from a seed.
struct rm_World
{
    // Both worlds must make the same draws in the same order, so a_memo may not influence any call
    // of pick. The distribution's algorithm is left to the standard library, so a seed may build a
    // different world on another platform.
    explicit rm_World(uint32_t a_seed, bool a_memo) : q(&host, &cat)
    {
        q.SetPassMemo(a_memo);
        // A fixed time keeps waiting times equal in both worlds; the start times below lie 0 to
        // 300 seconds before it.
        q.SetClock([] { return time_t(1000000); });
        std::mt19937 rnd(a_seed);
        auto pick = [&](int a_lo, int a_hi)
        { return std::uniform_int_distribution<int>(a_lo, a_hi)(rnd); };
        q.m_SysState.Init(0, 0, 0, 0, 0, 0, 0, pick(1, 50), 10, 10, 10, 10, 0, 0, 0, 0, 0, 1, 1, 1);
        q.Refresh(pick(0, 2) * 50, 1, pick(0, 20));
        const int libs = pick(1, 3);
        int32_t driveKey = 1;
        for (int32_t l = 1; l <= libs; ++l)
        {
            // May be 0, which gives a registered library without a drive.
            const int n = pick(0, 4);
            cat.libNames[l] = "L" + std::to_string(l);
            q.m_SysState.RegisterLib(rm_LibraryStatus(l, cat.libNames[l], pick(1, 4), pick(1, 4), 4,
                                                      pick(0, 4), 4, 4, pick(0, 1), n,
                                                      tlx::i_LibraryAgent::_nil(), nullptr));
            for (int d = 0; d < n; ++d)
            {
                // Drive keys run on across the libraries, so a key names one drive in the whole
                // world.
                cat.drives.push_back({driveKey++, l, "", false});
            }
        }
        for (const char* p : {"P1", "P2"})
        {
            q.UpdatePM(rm_TestPartition(
                p, static_cast<uint32_t>(pick(1, 6)), static_cast<uint32_t>(pick(1, 4)),
                static_cast<uint32_t>(pick(1, 3)), static_cast<uint32_t>(pick(1, 3)),
                static_cast<uint32_t>(pick(2, 40))));
        }
        const int nMedia = pick(1, 20);
        for (int i = 0; i < nMedia; ++i)
        {
            const std::string bc = "M" + std::to_string(i);
            // About one medium in four gets library 0 and is offline.
            cat.media[bc] = {100 + i, pick(0, 3) == 0 ? 0 : pick(1, libs)};
            // The drive is drawn from all libraries, so it may stand in another library than the
            // medium, where FreeDrive will not find it as loaded. A later medium may also replace
            // the barcode set here.
            if (pick(0, 4) == 0 && !cat.drives.empty())
            {
                cat.drives[static_cast<size_t>(pick(0, static_cast<int>(cat.drives.size()) - 1))]
                    .loaded = bc;
            }
        }
        cat.poolFree["pool-1"] = pick(0, 3);
        // Always empty, so migrations into this pool are refused in every world.
        cat.poolFree["pool-2"] = 0;
        host.pools["pool-1"] = tlx::i_MediaPool_t{};
        host.pools["pool-2"] = tlx::i_MediaPool_t{};
        const int nReq = pick(1, 60);
        const tlx::i_JobType_e types[] = {tlx::job_RECALL,    tlx::job_RECALL,
                                          tlx::job_RECALL,    tlx::job_BCKGRND_RECALL,
                                          tlx::job_MIGRATION, tlx::job_ADMIN};
        for (int i = 0; i < nReq; ++i)
        {
            const uint64_t id = static_cast<uint64_t>(i + 1);
            jobs.push_back(std::make_unique<rm_TestJobOf>(id, answers));
            const tlx::i_JobType_e t = types[pick(0, 5)];
            rm_JobParams j =
                rm_TestRequest(id, t, pick(0, 1) ? "P1" : "P2", 0, jobs.back()->ref.in());
            j.startTime = 1000000 - pick(0, 3) * 100;
            j.phase = pick(0, 1);
            // The migration and admin allocations look at the first record only, so those jobs get
            // one; recalls get up to three copies.
            const int nRes = (t == tlx::job_MIGRATION || t == tlx::job_ADMIN) ? 1 : pick(1, 3);
            for (int r = 0; r < nRes; ++r)
            {
                rm_Resource_t res;
                res.resNum = static_cast<uint32_t>(r);
                res.poolUUID = pick(0, 1) ? "pool-1" : "pool-2";
                // Known barcodes end at nMedia - 1, so up to three names are unknown: with nMedia
                // = 5, M0 to M4 exist and M5 to M7 do not. One request may draw the same barcode
                // twice.
                res.barcode =
                    "M" + std::to_string(pick(0, nMedia + 2)); // a few not in the catalogue
                j.m_resources.push_back(res);
            }
            q.Insert(j);
        }
    }
    struct rm_TestJobOf
    {
        rm_TestJobOf(uint64_t a_id, std::ostringstream& a_log)
        {
            servant = new rm_LoggingJob(a_id, a_log);
            PortableServer::POA_ptr poa = rm_TestPOA();
            oid = poa->activate_object(servant);
            CORBA::Object_var o = poa->id_to_reference(oid.in());
            ref = tlx::i_Job::_narrow(o.in());
            // Drops the creator's reference; the one taken by the POA at activation keeps the
            // servant alive until the destructor deactivates it.
            servant->_remove_ref();
        }
        ~rm_TestJobOf() { rm_TestPOA()->deactivate_object(oid.in()); }
        rm_LoggingJob* servant;
        PortableServer::ObjectId_var oid;
        tlx::i_Job_var ref;
    };
    // Everything the two walks must agree on.
    std::string Outcome()
    {
        std::ostringstream s;
        s << answers.str() << cat.log.str() << "\nqueue:";
        for (const auto& e : rm_QueueTest::Keys(q))
        {
            s << " " << e.first << "/" << e.second;
        }
        s << "\ncounters:";
        for (const std::string& lib : q.m_SysState.GetLibraryNames())
        {
            rm_LibraryStatus l = q.m_SysState.GetLibStatus(lib);
            s << " " << lib << ":" << l.GetDrivesInUseAll() << "," << l.GetDrivesInUseRecall()
              << "," << l.GetDrivesInUseMig() << "," << l.GetDrivesInUseAdmin();
        }
        for (const char* p : {"P1", "P2"})
        {
            rm_PartitionStatus ps = q.m_SysState.GetPartStatus(p);
            s << " " << p << ":" << ps.GetDrivesInUse() << "," << ps.GetDrivesInUseRecall() << ","
              << ps.GetDrivesInUseMig();
        }
        s << " cloud:" << q.m_SysState.GetCurrentCloudRecalls() << ","
          << q.m_SysState.GetCurrentCloudMigrations();
        s << "\nreleased " << host.released.size() << " redundant " << host.redundant.size();
        return s.str();
    }

    // Declaration order matters: the queue is built with pointers to host and cat, and the jobs
    // write to this stream. Members are destroyed in reverse, so the queue goes first and the
    // stream last.
    std::ostringstream answers;
    rm_TestHost host;
    rm_FakeCatalogue cat;
    std::vector<std::unique_ptr<rm_TestJobOf>> jobs;
    rm_Queue q;
};

TEST(rm_QueueMemo, FastPassGrantsAndAnswersLikeTheStraightforwardWalk)
{
    uint64_t hits = 0;
    int fastCalls = 0;
    int slowCalls = 0;
    for (uint32_t seed = 1; seed <= 400; ++seed)
    {
        SCOPED_TRACE("seed " + std::to_string(seed));
        rm_World slow(seed, false);
        rm_World fast(seed, true);
        // The second pass starts from the queue and catalogue the first one left, with drives and
        // media already taken, so memory carried wrongly from one pass to the next would show.
        for (int pass = 0; pass < 2; ++pass)
        {
            rm_QueueTest::Pass(slow.q);
            rm_QueueTest::Pass(fast.q);
        }
        ASSERT_EQ(fast.Outcome(), slow.Outcome());
        EXPECT_EQ(slow.q.GetMemoHits(), 0u);
        // Equality is allowed for a single seed, because a small queue may offer no refusal to
        // reuse; the strict comparison is made on the sums after the loop.
        EXPECT_LE(fast.cat.calls, slow.cat.calls);
        hits += fast.q.GetMemoHits();
        fastCalls += fast.cat.calls;
        slowCalls += slow.cat.calls;
    }
    // The memory is used: fewer catalogue calls over the cases.
    EXPECT_GT(hits, 0u);
    EXPECT_LT(fastCalls, slowCalls);
}

} // namespace
