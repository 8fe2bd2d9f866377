// One allocation pass of the queue over 1,000, 10,000 and 100,000 queued recall requests on a
// seeded catalogue (one library, 8 drives; the requests recall files of at most 2,000 media, as
// many files share a medium; with --distinct every request has a medium of its own). Prints the
// time per pass, the cost per refused request with and without the pass's memories, and its
// ratio to one in-process select by barcode. With memory on, the walk of the catalogue that fills
// the media's memory runs before the pass takes the queue lock and is shown on its own ("fill").
// The queue lock is held through a pass: its length (wall clock; the pass thread's CPU time beside
// it) is what every broker call that queues, cancels or inspects a request waits behind. With
// --distinct the last line says whether the goal is met (at most 2 us per refused request at
// 100,000 requests, memory on). --memory-on runs only the passes with memory.
// --library-writes runs passes back to back for 5 s over 10,000 queued recalls spread over
// 100,000 media (a library write every 20 ms beside them) and over 1,000,000 media (every
// 500 ms): the time the queue lock was held, the walks of the catalogue made under it and before
// the passes, and what a broker call that takes the queue lock waited.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <time.h>

#include "cmn.h"
#include "peer_job.h"
#include "rm_mediumstates.h"
#include "rm_queue.h"
#include "rm_schedhost.h"
#include "rm_sqlite.h"
#include "tlx_test_tmp.h"

namespace
{

class BenchHost : public rm_SchedHost
{
public:
    explicit BenchHost(rm_DBThread* a_db) : m_db(a_db) {}
    rm_DBThread* GetDBThread() override { return m_db; }
    bool IsIEStationLocked() override { return true; }
    bool IsAutoCfgActive() override { return false; }
    bool IsPoolPerLibraryOn() override { return false; }
    bool IsCloudStartupComplete() override { return true; }
    tlx::i_MediaPool_t SelectMediaPoolbyUUID(const std::string&) override
    {
        return tlx::i_MediaPool_t();
    }
    tlx::i_CloudVolume_t SelectCloudVolumeByPoolKey(int32_t) override
    {
        return tlx::i_CloudVolume_t();
    }
    std::vector<uint32_t> SelectMediumStatusByPool(int32_t) override { return {}; }
    void CheckFreeMedia(int32_t) override {}
    int32_t CountDrivesAvailable(const std::string&) override { return 8; }
    void ReleaseRedundantResources(const tlx::i_ResourceList_t&) override {}
    void ReleaseResource(const tlx::i_JobParams&, const tlx::i_ResourceList_t&) override {}

private:
    rm_DBThread* m_db;
};

} // namespace

class rm_QueueTest
{
public:
    static void Pass(rm_Queue& a_q) { a_q.RunPass(); }
    static void Fill(rm_Queue& a_q) { a_q.Alloc().PrepareMemory(); }
    // The part of a pass that holds the queue lock.
    static void LockedPass(rm_Queue& a_q)
    {
        {
            cmn_MutexLock l(a_q.m_queue_x);
            a_q.Process();
        }
        a_q.FlushAssigns();
    }
    static const rm_MediumStates& Memory(rm_Queue& a_q)
    {
        return static_cast<rm_DBAllocator&>(a_q.Alloc()).MediumStates();
    }
};

namespace
{

std::string MediumBarcode(size_t a_i)
{
    return "M" + std::to_string(100000 + a_i) + "L5";
}

// Media a_from..a_to-1 as copies of the first medium (slot, medium row and volumes), one
// transaction.
class BulkMedia : public rm_DBOperation
{
public:
    BulkMedia(rm_DBThread& a_t, size_t a_from, size_t a_to)
        : rm_DBOperation(a_t), m_from(a_from), m_to(a_to)
    {
    }

protected:
    void Run(rm_SqlDB& a_db) override
    {
        std::vector<std::string> cols;
        {
            rm_Stmt st(a_db, "SELECT name FROM pragma_table_info('medium')");
            while (st.Step())
            {
                const std::string c = st.Text(0);
                if (c != "medium_key" && c != "barcode" && c != "slot_key")
                {
                    cols.push_back(c);
                }
            }
        }
        std::string list;
        for (const std::string& c : cols)
        {
            list += ", " + c;
        }
        const std::string copyMedium =
            "INSERT INTO medium (barcode, slot_key" + list + ") SELECT :b, :s" + list +
            " FROM medium WHERE medium_key = (SELECT MIN(medium_key) FROM medium)";
        const char* copyVols =
            "INSERT INTO medium_vol (medium_key, vol_nr, vol_id, status, vol_type, vol_used, "
            "vol_size) "
            "SELECT :m, vol_nr, vol_id, status, vol_type, vol_used, vol_size FROM medium_vol "
            "WHERE medium_key = (SELECT MIN(medium_key) FROM medium)";
        for (size_t i = m_from; i < m_to; ++i)
        {
            rm_Stmt slot(a_db, "INSERT INTO slot (library_key, slot_addr, slot_type, status) "
                               "SELECT library_key, :a, 2, 0 FROM library WHERE name = 'L1'");
            slot.Bind(":a", "s" + std::to_string(i)).Run();
            const int64_t slotKey = a_db.LastInsertId();
            rm_Stmt med(a_db, copyMedium.c_str());
            med.Bind(":b", MediumBarcode(i)).Bind(":s", slotKey).Run();
            const int64_t key = a_db.LastInsertId();
            rm_Stmt vols(a_db, copyVols);
            vols.Bind(":m", key).Run();
        }
    }

private:
    size_t m_from, m_to;
};

void Seed(rm_DBThread& T, size_t a_media)
{
    tlx::i_Library_t l{};
    l.libraryName = "L1";
    l.host = "h";
    l.controlDevice = l.productID = l.serialNo = l.vendorID = l.firmwareRev = l.scsiID =
        l.IPAddress = "";
    dbo_AddLibrary(l, T).Execute();
    for (int i = 1; i <= 8; ++i)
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
    // The first media through the catalogue's own records, the rest copied from the first in one
    // transaction (two commits per medium would take minutes for 100,000).
    const size_t own = std::min<size_t>(a_media, 16);
    for (size_t i = 0; i < own; ++i)
    {
        tlx::i_Slot_t s;
        s.slotKey = 0;
        s.libraryName = "L1";
        s.slotAddr = ("s" + std::to_string(i)).c_str();
        s.slotType = 2;
        s.status = 0;
        dbo_AddSlot(s, T).Execute();
        tlx::i_Medium_t m{};
        m.barcode = MediumBarcode(i).c_str();
        m.barcode2 = m.diskSubsysName = m.driveName = m.location = m.mediumSerialNo =
            m.initDriveName = "";
        m.libraryName = "L1";
        m.poolUUIDString = p.poolUUIDString;
        m.slotAddr = s.slotAddr;
        m.slotType = 2;
        m.mediumType = 31;
        dbo_AddMedium(m, T).Execute();
    }
    if (a_media > own)
    {
        BulkMedia op(T, own, a_media);
        op.Execute();
    }
}

size_t s_maxMedia = 2000;

std::string Barcode(size_t a_i)
{
    return MediumBarcode(a_i % s_maxMedia);
}

// Microseconds of one select of a medium by barcode, in process.
double SelectCost(rm_DBThread& a_db, size_t a_media)
{
    const size_t n = 2000;
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < n; ++i)
    {
        tlx::i_Medium_t m;
        dbo_SelectMedium(Barcode(i % a_media), m, a_db).Execute();
    }
    const auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::micro>(t1 - t0).count() / static_cast<double>(n);
}

double ThreadCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// One library of 8 drives, one partition; threshold 0, so the pass walks every group.
void SetUp(rm_Queue& a_q, BenchHost& a_host, size_t a_requests)
{
    a_q.m_SysState.Init(0, 0, 0, 0, 0, 0, 0, 10, 10, 10, 10, 10, 0, 0, 0, 0, 0, 0, 0, 0);
    a_q.Refresh(0, 1, 1);
    a_q.m_SysState.RegisterLib(
        rm_LibraryStatus(1, "L1", 8, 8, 8, 8, 8, 8, 0, 8, tlx::i_LibraryAgent::_nil(), &a_host));
    a_q.UpdatePM(rm_PartitionStatus("part1", 8, 8, 8, 8, 8, 8, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1,
                                    1, static_cast<uint32_t>(a_requests), false, "", &a_host));
}

void Queue(rm_Queue& a_q, tlx::i_Job_ptr a_job, size_t a_i, const std::string& a_barcode)
{
    rm_JobParams j;
    j.jobID = a_i + 1;
    j.iJob = tlx::i_Job::_duplicate(a_job);
    j.jobType = tlx::job_RECALL;
    j.partName = "part1";
    j.startTime = time(nullptr) - static_cast<time_t>(a_i % 97);
    rm_Resource_t r;
    r.barcode = a_barcode;
    r.medVolNr = 1;
    j.m_resources.push_back(r);
    a_q.Insert(j);
}

struct Figures
{
    double passMs = 0;
    double cpuMs = 0; // of the pass's thread: the pass without the time the machine gave others
    double fillMs = 0;
    size_t allocated = 0;
    double selectUs = 0;
    uint64_t reads = 0;
};

Figures Run(size_t a_n, const std::string& a_dir, tlx::i_Job_ptr a_job, bool a_memo)
{
    Figures out;
    rm_DBThread db(a_dir + "/bench_" + std::to_string(a_n) + (a_memo ? "_memo" : "") + ".db");
    db.Start();
    const size_t media = std::min(a_n, s_maxMedia);
    Seed(db, media);
    out.selectUs = SelectCost(db, media);
    BenchHost host(&db);
    rm_Queue q(&host);
    q.SetPassMemo(a_memo);
    SetUp(q, host, a_n);
    for (size_t i = 0; i < a_n; ++i)
    {
        Queue(q, a_job, i, Barcode(i));
    }
    const size_t before = q.Size();
    const rm_DBThread::Figures f0 = db.GetFigures();
    const auto t0 = std::chrono::steady_clock::now();
    if (a_memo)
    {
        rm_QueueTest::Fill(q); // what the pass does first, without the queue lock
    }
    const auto t1 = std::chrono::steady_clock::now();
    const double c1 = ThreadCpuMs();
    rm_QueueTest::Pass(q);
    const double c2 = ThreadCpuMs();
    const auto t2 = std::chrono::steady_clock::now();
    out.cpuMs = c2 - c1;
    const rm_DBThread::Figures f1 = db.GetFigures();
    out.reads = f1.reads - f0.reads;
    out.allocated = before - q.Size();
    db.Shutdown();
    out.fillMs = std::chrono::duration<double, std::milli>(t1 - t0).count();
    out.passMs = std::chrono::duration<double, std::milli>(t2 - t1).count();
    return out;
}

struct WriteFigures
{
    size_t passes = 0;
    size_t writes = 0;
    double lockMs = 0;    // sum over the passes of the time the queue lock was held
    double longestMs = 0; // the longest pass
    double fillMs = 0;    // sum of the fills before the passes (no queue lock)
    uint64_t walksLocked = 0;
    uint64_t walksBefore = 0;
    uint64_t singleReads = 0; // media the passes read alone
    double probeMaxMs = 0;    // the longest wait of a call that takes the queue lock
    double probeP99Ms = 0;
};

// Passes back to back for a_seconds over a_requests recalls of media spread over a_media, a
// library write (a status clear that changes no bit) every a_periodMs beside them, and a caller
// that takes the queue lock every millisecond. The first pass grants the 8 drives (they stay
// in use), so every later request is refused as one for which no library has a drive left.
WriteFigures RunWithLibraryWrites(size_t a_media, size_t a_requests, int a_periodMs,
                                  double a_seconds, const std::string& a_dir, tlx::i_Job_ptr a_job)
{
    WriteFigures out;
    rm_DBThread db(a_dir + "/libwrites_" + std::to_string(a_media) + ".db");
    db.Start();
    Seed(db, a_media);
    BenchHost host(&db);
    rm_Queue q(&host);
    SetUp(q, host, a_requests);
    const size_t step = std::max<size_t>(1, a_media / a_requests);
    for (size_t i = 0; i < a_requests; ++i)
    {
        Queue(q, a_job, i, MediumBarcode((i * step) % a_media));
    }
    rm_QueueTest::Fill(q);
    rm_QueueTest::LockedPass(q);
    std::atomic<bool> stop{false};
    std::atomic<size_t> writes{0};
    std::thread writer(
        [&]
        {
            auto next = std::chrono::steady_clock::now();
            while (!stop.load())
            {
                next += std::chrono::milliseconds(a_periodMs);
                std::this_thread::sleep_until(next);
                dbo_LibraryStatusClear("L1", lst_ERROR, db).Execute();
                ++writes;
            }
        });
    std::vector<double> waits;
    std::thread probe(
        [&]
        {
            while (!stop.load())
            {
                const auto t0 = std::chrono::steady_clock::now();
                (void)q.Size();
                waits.push_back(
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                        .count());
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    const rm_MediumStates& mem = rm_QueueTest::Memory(q);
    const uint64_t singles0 = mem.SingleReads();
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(a_seconds);
    while (std::chrono::steady_clock::now() < end)
    {
        const uint64_t w0 = mem.BulkReads();
        const auto t0 = std::chrono::steady_clock::now();
        rm_QueueTest::Fill(q);
        const uint64_t w1 = mem.BulkReads();
        const auto t1 = std::chrono::steady_clock::now();
        rm_QueueTest::LockedPass(q);
        const auto t2 = std::chrono::steady_clock::now();
        const double ms = std::chrono::duration<double, std::milli>(t2 - t1).count();
        out.walksBefore += w1 - w0;
        out.walksLocked += mem.BulkReads() - w1;
        out.fillMs += std::chrono::duration<double, std::milli>(t1 - t0).count();
        out.lockMs += ms;
        out.longestMs = std::max(out.longestMs, ms);
        ++out.passes;
    }
    stop = true;
    writer.join();
    probe.join();
    out.writes = writes.load();
    out.singleReads = mem.SingleReads() - singles0;
    std::sort(waits.begin(), waits.end());
    if (!waits.empty())
    {
        out.probeMaxMs = waits.back();
        out.probeP99Ms = waits[std::min(waits.size() - 1, waits.size() * 99 / 100)];
    }
    db.Shutdown();
    return out;
}

int LibraryWrites(const std::string& a_dir, tlx::i_Job_ptr a_job)
{
    std::printf("%10s %9s %7s %7s %8s %12s %10s %12s %12s %12s %10s %10s %10s\n", "media",
                "write ms", "writes", "passes", "fill ms", "lock held ms", "longest ms",
                "walks locked", "walks before", "single reads", "probe p99", "probe max",
                "lock/run");
    const double seconds = 5.0;
    int status = 0;
    for (const auto& row :
         {std::make_pair<size_t, int>(100000, 20), std::make_pair<size_t, int>(1000000, 500)})
    {
        const WriteFigures f =
            RunWithLibraryWrites(row.first, 10000, row.second, seconds, a_dir, a_job);
        std::printf(
            "%10zu %9d %7zu %7zu %8.1f %12.1f %10.2f %12llu %12llu %12llu %10.2f %10.2f %10.3f\n",
            row.first, row.second, f.writes, f.passes, f.fillMs, f.lockMs, f.longestMs,
            static_cast<unsigned long long>(f.walksLocked),
            static_cast<unsigned long long>(f.walksBefore),
            static_cast<unsigned long long>(f.singleReads), f.probeP99Ms, f.probeMaxMs,
            f.lockMs / (seconds * 1000.0));
        status = f.walksLocked == 0 ? status : 1;
    }
    std::printf("goal: no walk of the catalogue under the queue lock: %s\n",
                status == 0 ? "met" : "NOT met");
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<size_t> sizes = {1000, 10000, 100000};
    int arg = 1;
    bool distinct = false;
    bool onlyOn = false;
    bool libraryWrites = false;
    for (; arg < argc && argv[arg][0] == '-'; ++arg)
    {
        const std::string a = argv[arg];
        if (a == "--distinct")
        {
            distinct = true;
            s_maxMedia = static_cast<size_t>(-1);
        }
        else if (a == "--memory-on")
        {
            onlyOn = true;
        }
        else if (a == "--library-writes")
        {
            libraryWrites = true;
            s_maxMedia = static_cast<size_t>(-1);
        }
        else
        {
            break;
        }
    }
    if (arg < argc)
    {
        char* end = nullptr;
        const unsigned long n = std::strtoul(argv[arg], &end, 10);
        if (end == argv[arg] || *end != '\0' || n == 0 || arg + 1 != argc)
        {
            std::fprintf(stderr,
                         "usage: %s [--distinct] [--memory-on] [--library-writes] [number of "
                         "queued requests]\n",
                         argv[0]);
            return 2;
        }
        sizes = {static_cast<size_t>(n)};
    }
    int orbArgc = 3;
    const char* orbArgv[] = {"tlx_bench_rm_queue", "-ORBendPoint", "giop:tcp:127.0.0.1:"};
    CORBA::ORB_var orb = CORBA::ORB_init(orbArgc, const_cast<char**>(orbArgv));
    CORBA::Object_var poaObj = orb->resolve_initial_references("RootPOA");
    PortableServer::POA_var poa = PortableServer::POA::_narrow(poaObj.in());
    PortableServer::POAManager_var mgr = poa->the_POAManager();
    mgr->activate();
    auto* job = new peer_Job_i(tlx::i_JobParams());
    tlx::i_Job_var jobRef = job->_this();
    const std::string dirName = tlx_TestTempDir("tlx_rm_queue_bench.");
    const char* dir = dirName.c_str();
    if (dirName.empty())
    {
        return 1;
    }
    if (libraryWrites)
    {
        const int status = LibraryWrites(dirName, jobRef.in());
        job->_remove_ref();
        orb->destroy();
        const std::string cmd = std::string("rm -rf '") + dir + "'";
        return std::system(cmd.c_str()) == 0 ? status : 1;
    }
    std::printf("%10s %6s %10s %12s %10s %10s %18s %12s %10s %10s\n", "requests", "memory",
                "fill ms", "pass ms", "cpu ms", "allocated", "us/refused request", "select us",
                "ratio", "db reads");
    // The goal: at 100,000 requests over as many media, memory on, at most 2 us per refused
    // request under the queue lock (a pass under 0.2 s).
    const size_t goalN = 100000;
    const double goalUs = 2.0;
    double goalSeen = -1;
    for (size_t n : sizes)
    {
        for (bool memo : {false, true})
        {
            if (onlyOn && !memo)
            {
                continue;
            }
            const Figures f = Run(n, dir, jobRef.in(), memo);
            const double refused = static_cast<double>(n > f.allocated ? n - f.allocated : 1);
            const double perRefused = f.passMs * 1000.0 / refused;
            std::printf("%10zu %6s %10.2f %12.2f %10.2f %10zu %18.2f %12.2f %10.3f %10llu\n", n,
                        memo ? "on" : "off", f.fillMs, f.passMs, f.cpuMs, f.allocated, perRefused,
                        f.selectUs, perRefused / f.selectUs,
                        static_cast<unsigned long long>(f.reads));
            if (distinct && memo && n == goalN)
            {
                goalSeen = perRefused;
            }
        }
    }
    if (goalSeen >= 0)
    {
        std::printf("goal: <= %.1f us per refused request at %zu requests over as many media, "
                    "memory on: %s (%.2f us)\n",
                    goalUs, goalN, goalSeen <= goalUs ? "met" : "NOT met", goalSeen);
    }
    std::printf("assignments received by the job: %zu\n", job->Assigned().size());
    job->_remove_ref();
    orb->destroy();
    const std::string cmd = std::string("rm -rf '") + dir + "'";
    return std::system(cmd.c_str()) == 0 ? 0 : 1;
}
