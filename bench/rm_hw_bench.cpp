// Hardware configuration and health of the resource manager, two measurements in one run.
// 1. ReportHWOperation (a successful report: cache, catalogue record, no reaction) from 8 and 32
//    client threads over IIOP against the servant in a child process, beside IsInventoryActive
//    (an atomic read: the wire alone) in the same run; calls/s and p99 as ratios report /
//    inventory flag, once with the library agent idle and once while GetHWInfo waits on a slow
//    agent (a peer_LA_i in this process that takes a_delay per GetHWInfo). The cache lock is not
//    held across the agent call, so the two lines' ratios should match. Each client thread has
//    its own connection, as each back-end agent is a process of its own.
// 2. The hardware verification run over a seeded catalogue (libraries named LIB<n>, the third
//    one disabled, drives known by their SCSI id only, every sixteenth in error, the storage
//    slots, no import/export slot, no drive host record, no configuration revision) and a
//    scripted device list (peer_Service_i; per library one changer with two import/export slots
//    and its drives on one SCSI port): the servant in this process, the wall time of the first
//    run and of the second, and what each wrote: the servant's catalogue operations (counted by a
//    subclass), the database's write records and the configuration revisions. The second run
//    must write nothing (exit status 1 otherwise).
//   tlx_bench_rm_hw [calls [agent delay ms [libraries drives slots]]]
//   (default 20000 calls per line, 2000 ms, 8 libraries, 256 drives, 2000 storage slots)

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_calls.h"
#include "cmn.h"
#include "i_rm_impl.h"
#include "peer_la.h"
#include "peer_service.h"
#include "rm_test_registry.h"
#include "rm_write_counter.h"
#include "zyn_rmcodes.h"

#include "tlx_test_tmp.h"
#include <omniORB4/CORBA.h>

namespace
{

using Clock = std::chrono::steady_clock;

constexpr int c_reportDrives = 32;
constexpr int c_mailSlots = 2;
constexpr uint32_t c_criticalTemp = 70;
const char* const c_reportLib = "L1";

bool RemoveDir(const std::string& a_dir)
{
    return std::system(("rm -rf '" + a_dir + "'").c_str()) == 0;
}

std::string ReadLine(int a_fd)
{
    std::string line;
    char c;
    while (read(a_fd, &c, 1) == 1 && c != '\n')
        line += c;
    return line;
}

bool WriteLine(int a_fd, const std::string& a_text)
{
    const std::string line = a_text + "\n";
    return write(a_fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

void SetCriticalTemperature(i_ResourceManager_i& a_rm)
{
    a_rm.Queue().m_SysState.Init(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, c_criticalTemp, 0,
                                 0, 0);
}

// ---- 1. reports over the wire

// The child: library L1 with its drives, its agent (the reference read from a_in) in the system
// state, the cache configured; writes the servant's reference to a_out, then serves.
[[noreturn]] void Serve(int a_in, int a_out, const std::string& a_dir)
{
    bench_MakeDirs(a_dir);
    const bench_Broker broker = bench_StartBroker();
    CORBA::ORB_ptr orb = broker.orb.in();
    ipc_Corba::Init(false, false, 0, nullptr); // GetLA probes the agent through it
    auto* rm = new i_ResourceManager_i();
    tlx::i_ResourceManager_var ref = rm->_this();
    SetCriticalTemperature(*rm);

    tlx::i_Library_t lib{};
    lib.libraryName = c_reportLib;
    lib.host = g_cmn.si.hostName.c_str();
    lib.libraryType = 1;
    lib.mediaFamily = 3;
    rm->AddLibrary(lib);
    std::optional<i_ResourceManager_i::RunMark> verification; // one refresh below, not per drive
    verification.emplace(*rm, i_ResourceManager_i::Run_e::VERIFICATION);
    for (int i = 1; i <= c_reportDrives; ++i)
    {
        tlx::i_Drive_t d{};
        d.libraryName = c_reportLib;
        d.driveName = ("D" + std::to_string(i)).c_str();
        d.driveIndex = std::to_string(i).c_str();
        d.mediaFamily = 3;
        rm->AddDrive(d);
    }
    verification.reset();
    rm->HWInfoCache().RefreshConfig();

    CORBA::Object_var laObj = orb->string_to_object(ReadLine(a_in).c_str());
    tlx::i_LibraryAgent_var la = tlx::i_LibraryAgent::_narrow(laObj);
    if (CORBA::is_nil(la))
        _exit(3);
    rm_Queue& q = rm->Queue();
    q.m_SysState.RegisterLib(rm_LibraryStatus(static_cast<int32_t>(lib.libraryKey), c_reportLib, 0,
                                              0, 0, 0, 0, 0, 0, c_reportDrives, la.in(), q.Host()));
    CORBA::String_var ior = orb->object_to_string(ref);
    if (!WriteLine(a_out, ior.in()))
        _exit(4);
    close(a_out);
    close(a_in);
    orb->run();
    _exit(0);
}

void Add(bench_Figures& a_sum, const bench_Figures& a_f, double a_weight)
{
    a_sum.callsPerSec += a_f.callsPerSec * a_weight;
    a_sum.p50 += a_f.p50 * a_weight;
    a_sum.p99 += a_f.p99 * a_weight;
    a_sum.max = std::max(a_sum.max, a_f.max);
}

// GetHWInfo called over and over on its own thread while it lives; each call waits for the
// slow agent. Construction returns once the first call is inside the agent (Entered() false
// when none got there within 30 s).
class SlowReader
{
public:
    SlowReader(tlx::i_ResourceManager_ptr a_rm, std::atomic<int>& a_entered)
        : m_rm(tlx::i_ResourceManager::_duplicate(a_rm))
    {
        const int before = a_entered.load();
        m_thread = std::thread(
            [this]
            {
                while (!m_stop)
                {
                    const auto t0 = Clock::now();
                    try
                    {
                        tlx::i_HWInfo_t_var info = m_rm->GetHWInfo(c_reportLib);
                    }
                    catch (...)
                    {
                        ++m_failed;
                    }
                    m_seconds += std::chrono::duration<double>(Clock::now() - t0).count();
                    ++m_calls;
                }
            });
        const auto until = Clock::now() + std::chrono::seconds(30);
        while (a_entered.load() == before && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        m_entered = a_entered.load() != before;
    }
    ~SlowReader() { Stop(); }
    // Completed calls and their summed time; only valid after the thread ended.
    int Calls() const { return m_calls; }
    double Seconds() const { return m_seconds; }
    int Failed() const { return m_failed; }
    bool Entered() const { return m_entered; }
    void Stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    tlx::i_ResourceManager_var m_rm;
    std::atomic<bool> m_stop{false};
    int m_calls = 0, m_failed = 0;
    bool m_entered = false;
    double m_seconds = 0;
    std::thread m_thread;
};

tlx::i_HWOperation_t Report(uint32_t a_driveKey, int a_i)
{
    tlx::i_HWOperation_t op;
    op.operation = 1;
    op.originCtrlDevice = op.driveCtrlDevice = "/dev/sg1";
    op.SCSIOperation = 0x28;
    op.status = tlx::i_SUCCEDED;
    op.senseKey = op.asc = op.ascq = 0;
    op.hwId = "";
    op.barcode = "M1";
    op.driveName = "";
    op.powerConsumptionRatio = op.readRetryRate = op.writeRelocRate = 0;
    op.temperature = 30 + static_cast<uint32_t>(a_i % 20); // below the critical temperature
    op.libraryKey = 1;
    op.driveKey = a_driveKey;
    op.mediumKey = 0;
    op.mediumFamily = 3;
    op.medVolNr = 1;
    op.blockOffset = 0;
    op.time = 1700000000 + a_i;
    return op;
}

// Returns false when a GetHWInfo call failed.
bool ReportsOverTheWire(tlx::i_ResourceManager_ptr a_rm, int a_calls, std::atomic<int>& a_entered,
                        int a_delayMs)
{
    tlx::i_DriveSeq_t_var drives = a_rm->SelectAllDrives();
    std::vector<uint32_t> keys;
    for (CORBA::ULong i = 0; i < drives->length(); ++i)
        keys.push_back(drives[i].driveKey);

    std::printf("ReportHWOperation beside IsInventoryActive over IIOP, %d calls per line, "
                "library agent GetHWInfo %d ms\n",
                a_calls, a_delayMs);
    std::printf("| threads | agent | IsInventoryActive calls/s | p99 us | ReportHWOperation "
                "calls/s | p50 us | p99 us | max us | calls/s report/flag | p99 report/flag | "
                "GetHWInfo calls (mean s) |\n");
    std::printf("|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---|\n");
    bool ok = true;
    for (int threads : {8, 32})
    {
        std::vector<std::mt19937> rnd;
        for (int t = 0; t < threads; ++t)
            rnd.emplace_back(static_cast<unsigned>(t + 1));
        auto flag = [&](int, int) { a_rm->IsInventoryActive(); };
        auto report = [&](int t, int i)
        { a_rm->ReportHWOperation(Report(keys[rnd[t]() % keys.size()], i)); };
        double ratioRate[2] = {0, 0};
        double ratioP99[2] = {0, 0};
        // Idle and slow agent in turns, twice, so that a change of the machine's load meets both.
        bench_Figures f[2], r[2];
        int slowCalls = 0, slowFailed = 0;
        double slowSeconds = 0;
        for (int round = 0; round < 2; ++round)
        {
            for (int slow = 0; slow < 2; ++slow)
            {
                std::unique_ptr<SlowReader> reader;
                if (slow == 1)
                {
                    reader.reset(new SlowReader(a_rm, a_entered));
                    if (!reader->Entered())
                    {
                        std::fprintf(stderr, "GetHWInfo does not reach the library agent\n");
                        return false;
                    }
                }
                Add(f[slow], bench_Run(threads, a_calls / 2, flag), 0.5);
                Add(r[slow], bench_Run(threads, a_calls / 2, report), 0.5);
                if (reader)
                {
                    reader->Stop();
                    slowCalls += reader->Calls();
                    slowSeconds += reader->Seconds();
                    slowFailed += reader->Failed();
                }
            }
        }
        for (int slow = 0; slow < 2; ++slow)
        {
            ratioRate[slow] = r[slow].callsPerSec / f[slow].callsPerSec;
            ratioP99[slow] = r[slow].p99 / f[slow].p99;
            char slowText[64] = "-";
            if (slow == 1)
                std::snprintf(slowText, sizeof slowText, "%d (%.2f)", slowCalls,
                              slowCalls > 0 ? slowSeconds / slowCalls : 0.0);
            std::printf(
                "| %d | %s | %.0f | %.0f | %.0f | %.0f | %.0f | %.0f | %.3f | %.2f | %s |\n",
                threads, slow == 1 ? "slow" : "idle", f[slow].callsPerSec, f[slow].p99,
                r[slow].callsPerSec, r[slow].p50, r[slow].p99, r[slow].max, ratioRate[slow],
                ratioP99[slow], slowText);
        }
        std::printf("| %d | slow / idle | | | | | | | %.2f | %.2f | |\n", threads,
                    ratioRate[1] / ratioRate[0], ratioP99[1] / ratioP99[0]);
        std::fflush(stdout);
        if (slowFailed > 0)
        {
            std::fprintf(stderr, "%d GetHWInfo calls failed\n", slowFailed);
            ok = false;
        }
    }
    return ok;
}

// ---- 2. the verification run

using CountingRM = rm_WriteCounting<i_ResourceManager_i>;

tlx::i_Device_t Device(uint32_t a_type, uint32_t a_port, uint32_t a_id, const std::string& a_devID,
                       const std::string& a_serial)
{
    tlx::i_Device_t d =
        peer_Device(a_type, a_port, a_id, a_devID, "/dev/" + a_devID, a_serial, g_cmn.si.hostName);
    d.vendorID = "VEND";
    d.productID = a_type == 8 ? "CHANGER" : "DRIVE";
    d.productRevision = "2.1";
    d.mediaFamily = 3;
    return d;
}

struct Written
{
    int servant = 0;
    uint64_t records = 0;
    size_t revisions = 0;
    size_t events = 0;
};

// One run as the inventory makes it (automatic configuration flagged); its wall time in ms.
double VerifyOnce(CountingRM& a_rm, log_EventCapture& a_events, Written& a_written)
{
    a_rm.m_writes = 0;
    a_events.Clear();
    const uint64_t before = a_rm.DB().GetFigures().writes;
    double ms = 0;
    {
        i_ResourceManager_i::RunMark verification(a_rm, i_ResourceManager_i::Run_e::VERIFICATION);
        const auto t0 = Clock::now();
        a_rm.CfgVerifyHardware(false);
        ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    }
    a_written.servant = a_rm.m_writes.load();
    a_written.records = a_rm.DB().GetFigures().writes - before;
    a_written.revisions = 0;
    const std::vector<log_Event> events = a_events.Events();
    a_written.events = events.size();
    for (const log_Event& e : events)
    {
        const bool rev = e.text.find(" configuration added (rev.") != std::string::npos ||
                         e.text.find(" configuration updated (rev.") != std::string::npos ||
                         e.text.find(" configuration deleted.") != std::string::npos;
        a_written.revisions += rev ? 1 : 0;
    }
    return ms;
}

// Returns false when the second run wrote anything or a run failed.
bool VerificationRun(int a_libs, int a_drives, int a_slots)
{
    const std::string tmpl = tlx_TestTempDir("tlx_hw_bench_run.");
    if (tmpl.empty())
        return false;
    bench_MakeDirs(tmpl);
    ipc_Corba::Init(false, false, 0, nullptr);
    rm_TestRegistry registry;
    ipc_NameRegistry* previous = ipc_Corba::SetRegistry(&registry);
    peer_Script svcScript;
    auto* svc = new peer_Service_i(svcScript);
    CORBA::Object_var svcRef = svc->_this();
    registry.Bind(ipc_Corba::PathSvc(g_cmn.si.hostName), svcRef);
    auto* rm = new CountingRM();
    SetCriticalTemperature(*rm);

    // The devices: one changer per library with its drives' SCSI target ids, the drives in
    // library order; the catalogue as an operator would have entered it.
    tlx::i_DeviceSeq_t devices;
    std::vector<tlx::i_Device_t> devs;
    int drive = 0;
    int slot = 0;
    std::optional<i_ResourceManager_i::RunMark> verification;
    verification.emplace(*rm, i_ResourceManager_i::Run_e::VERIFICATION);
    for (int l = 0; l < a_libs; ++l)
    {
        const std::string lib = "LIB" + std::to_string(l + 1);
        const int drives = a_drives / a_libs + (l < a_drives % a_libs ? 1 : 0);
        const int slots = a_slots / a_libs + (l < a_slots % a_libs ? 1 : 0);
        tlx::i_Device_t changer =
            Device(8, static_cast<uint32_t>(l), 0, "sg-l" + std::to_string(l + 1),
                   "LSN" + std::to_string(l + 1));
        changer.numSlots = static_cast<uint32_t>(slots);
        changer.numMailslots = c_mailSlots;
        changer.driveIDs.length(static_cast<CORBA::ULong>(drives));
        tlx::i_Library_t rec{};
        rec.libraryName = lib.c_str();
        rec.host = g_cmn.si.hostName.c_str();
        rec.libraryType = 1;
        rec.mediaFamily = 3;
        rec.status = l == 2 ? 0x4 : 0; // disabled
        rec.scsiID = changer.deviceID;
        rm->AddLibrary(rec);
        std::vector<tlx::i_Device_t> libDrives;
        for (int j = 0; j < drives; ++j, ++drive)
        {
            const uint32_t target = static_cast<uint32_t>(j + 1);
            changer.driveIDs[static_cast<CORBA::ULong>(j)] = target;
            const std::string id = "sg-d" + std::to_string(drive + 1);
            libDrives.push_back(
                Device(7, static_cast<uint32_t>(l), target, id, "DSN" + std::to_string(drive + 1)));
            tlx::i_Drive_t d{};
            d.libraryName = lib.c_str();
            d.driveName = ("DRV" + std::to_string(drive + 1)).c_str();
            d.driveIndex = std::to_string(j + 1).c_str();
            d.mediaFamily = 3;
            d.status = drive % 16 == 15 ? 0x2 : 0; // in error
            d.scsiID = id.c_str();
            rm->AddDrive(d);
        }
        devs.push_back(changer);
        devs.insert(devs.end(), libDrives.begin(), libDrives.end());
        for (int s = 0; s < slots; ++s, ++slot)
        {
            tlx::i_Slot_t sl{};
            sl.libraryName = lib.c_str();
            sl.slotAddr = std::to_string(s + 1).c_str();
            sl.slotType = st_REPOSITORY;
            rm->AddSlot(sl);
        }
    }
    verification.reset();
    devices.length(static_cast<CORBA::ULong>(devs.size()));
    for (size_t i = 0; i < devs.size(); ++i)
        devices[static_cast<CORBA::ULong>(i)] = devs[i];
    svc->SetDevices(devices);

    bool ok = true;
    {
        log_EventCapture events;
        Written first, second;
        double ms[2] = {0, 0};
        try
        {
            ms[0] = VerifyOnce(*rm, events, first);
            const std::vector<log_Event> firstEvents = events.Events();
            const size_t firstErrors =
                std::count_if(firstEvents.begin(), firstEvents.end(),
                              [](const log_Event& e) { return e.status == evt_ERROR; });
            ms[1] = VerifyOnce(*rm, events, second);
            if (firstErrors > 0)
            {
                std::fprintf(stderr, "the first run wrote %zu error events\n", firstErrors);
                ok = false;
            }
        }
        catch (const tlx::i_ZynException& e)
        {
            std::fprintf(stderr, "the run failed: %s: %s\n", e.errorContext.in(), e.errorText.in());
            ok = false;
        }
        catch (const zyn_BaseException& e)
        {
            std::fprintf(stderr, "the run failed: %s\n", e.GetFriendly().c_str());
            ok = false;
        }
        tlx::i_DriveSeq_t_var drives = rm->SelectAllDrives();
        tlx::i_SlotSeq_t_var slots = rm->SelectAllSlots();
        std::printf("\nVerification run: %d libraries, %d drives, %d storage and %d import/export "
                    "slots (catalogue after the runs: %u drives, %u slots)\n",
                    a_libs, a_drives, a_slots, a_libs * c_mailSlots, drives->length(),
                    slots->length());
        std::printf("| run | wall time | servant catalogue writes | database write records | "
                    "configuration revisions | events |\n");
        std::printf("|---|---:|---:|---:|---:|---:|\n");
        const Written* w[2] = {&first, &second};
        for (int i = 0; i < 2; ++i)
            std::printf("| %s | %.0f ms | %d | %llu | %zu | %zu |\n", i == 0 ? "first" : "second",
                        ms[i], w[i]->servant, static_cast<unsigned long long>(w[i]->records),
                        w[i]->revisions, w[i]->events);
        if (second.servant != 0 || second.records != 0 || second.revisions != 0)
        {
            std::fprintf(stderr, "the second run wrote to the catalogue\n");
            for (const log_Event& e : events.Events())
                std::fprintf(stderr, "  event: %s [%s]\n", e.text.c_str(), e.object.c_str());
            ok = false;
        }
        if (drives->length() != static_cast<CORBA::ULong>(a_drives) ||
            slots->length() != static_cast<CORBA::ULong>(a_slots + a_libs * c_mailSlots))
        {
            std::fprintf(stderr, "the catalogue does not hold the devices\n");
            ok = false;
        }
    }

    rm->StopThreads();
    PortableServer::POA_var poa = svc->_default_POA();
    PortableServer::ObjectId_var id = poa->servant_to_id(svc);
    poa->deactivate_object(id);
    // The servant's destructor shuts ipc_Corba's broker down: this process's broker stays.
    ipc_Corba::Detach();
    rm->_remove_ref();
    svc->_remove_ref();
    ipc_Corba::SetRegistry(previous);
    return RemoveDir(tmpl) && ok;
}

} // namespace

int main(int argc, char** argv)
{
    int calls = 20000, delayMs = 2000, libs = 8, drives = 256, slots = 2000;
    if (argc > 6 || (argc > 1 && !bench_ParseCount(argv[1], 10000000, calls)) ||
        (argc > 2 && !bench_ParseCount(argv[2], 600000, delayMs)) ||
        (argc > 3 && !bench_ParseCount(argv[3], 32, libs)) ||
        (argc > 4 && !bench_ParseCount(argv[4], 100000, drives)) ||
        (argc > 5 && !bench_ParseCount(argv[5], 100000, slots)) || argc == 4 || argc == 5)
    {
        std::fprintf(stderr,
                     "usage: %s [calls [agent delay ms [libraries (1..32) drives slots]]]\n",
                     argv[0]);
        return 2;
    }
    const std::string serveDir = tlx_TestTempDir("tlx_hw_bench.");
    if (serveDir.empty())
        return 1;
    const char* const serveTmpl = serveDir.c_str();
    int up[2], down[2];
    if (pipe(up) != 0 || pipe(down) != 0)
        return 1;
    const pid_t pid = fork();
    if (pid == 0)
    {
        close(up[0]);
        close(down[1]);
        Serve(down[0], up[1], serveTmpl);
    }
    close(up[1]);
    close(down[0]);

    const bench_Broker broker = bench_StartBroker({"-ORBmaxGIOPConnectionPerServer", "64"});
    CORBA::ORB_ptr orb = broker.orb.in();
    PortableServer::POA_ptr poa = broker.poa.in();

    // The slow library agent, in this process.
    std::atomic<int> entered{0};
    peer_Script laScript;
    laScript.Always("GetHWInfo",
                    [&]
                    {
                        ++entered;
                        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
                    });
    auto* agent = new peer_LA_i(laScript);
    tlx::i_LibraryAgent_var la = agent->_this();
    CORBA::String_var laIor = orb->object_to_string(la);
    int rc = 0;
    if (!WriteLine(down[1], laIor.in()))
        rc = 1;
    close(down[1]);
    const std::string ior = ReadLine(up[0]);
    close(up[0]);

    CORBA::Object_var rmObj = orb->string_to_object(ior.c_str());
    tlx::i_ResourceManager_var rm =
        ior.empty() ? tlx::i_ResourceManager::_nil() : tlx::i_ResourceManager::_narrow(rmObj);
    if (rc != 0 || CORBA::is_nil(rm))
    {
        std::fprintf(stderr, "the servant did not start\n");
        rc = 1;
    }
    else
    {
        try
        {
            if (!ReportsOverTheWire(rm, calls, entered, delayMs))
                rc = 1;
        }
        catch (const CORBA::Exception& e)
        {
            std::fprintf(stderr, "a call failed: %s\n", e._name());
            rc = 1;
        }
    }
    rm = tlx::i_ResourceManager::_nil();
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    if (!RemoveDir(serveTmpl))
        rc = 1;

    if (!VerificationRun(libs, drives, slots))
        rc = 1;

    la = tlx::i_LibraryAgent::_nil();
    PortableServer::ObjectId_var laId = poa->servant_to_id(agent);
    poa->deactivate_object(laId);
    agent->_remove_ref();
    orb->destroy();
    return rc;
}
