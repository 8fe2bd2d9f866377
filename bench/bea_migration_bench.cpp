// Migration to a tgtd virtual tape through a real tlx-bea (job mode) and the resource manager's
// servant in its own process, in files of 4 KiB (--small of them, default 100,000) and of 1, 64
// and 1024 MiB, against the raw write rate of the SCSI layer to a tape of the same target in the
// same block size, one WRITE at a time and 8 in flight (ExecuteQueued, as the agent's queued
// writes), and dd to the same disk. Every tape's backing file is written once before it is
// measured (a cold file costs tgtd its allocation); per row, raw loops and migrations alternate
// (one raw round more than migrations) and the best migration is compared with the best queued
// raw loop of its row; every measured run starts on a settled disk (the disk buffer is on disk
// before the migration starts). The goals (0.95 of the queued raw loop from 64 MiB files on, 0.9
// for the small files, which carry their records beside their bytes) are printed as met or not.
// CPU per row for the agent (its process's user and system time from the hand-over to the job's
// completion, over every migration of the row: seconds per GiB and milliseconds per file) and for
// the raw loop (the calling thread's, over the one-at-a-time loops of the row).
// Then, in --pair rounds (default: as many as --rounds; 0 leaves it out), two migrations at once
// by two agents, each to a tape of a target of its own (a tgtd each), against one migration of
// the same files alone, and two queued raw loops at once against one (goal: the two migrations
// move 0.95 of what the two raw loops at once move).
// Usage: tlx_bench_migration [--mb TOTAL_MIB] [--block KIB] [--rounds N] [--pair N]
//        [--small FILES] (defaults 2048, 256, 3, 3, 100000)
// Exit 2: tgtd cannot start here.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench_tape.h"
#include "cmn.h"
#include "df_pack.h"
#include "i_bea.h"
#include "i_rm.h"
#include "ipc.h"
#include "peer_migjob.h"
#include "scsi_io.h"
#include "sys_process.h"
#include "tgt_target.h"
#include "tlx_naming_fixture.h"
#include "tlx_test_tmp.h"

namespace
{

// Commands the agent keeps in flight where the transport queues them.
constexpr unsigned s_inFlight = 8;

// Waits until every dirty page of the machine is on disk.
void Settle()
{
    ::sync();
}

// User and system CPU seconds of the calling thread.
double ThreadCpuSeconds()
{
    rusage u{};
    ::getrusage(RUSAGE_THREAD, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// User and system CPU seconds of process a_pid, its ended threads included (fields 14 and 15 of
// /proc/<pid>/stat, in clock ticks).
double ProcessCpuSeconds(pid_t a_pid)
{
    std::ifstream f("/proc/" + std::to_string(a_pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        throw std::runtime_error("no CPU time of process " + std::to_string(a_pid));
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
    {
        if (i == 14)
            utime = std::stoull(field);
        else if (i == 15)
            stime = std::stoull(field);
    }
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

double Seconds(std::chrono::steady_clock::time_point a_from)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - a_from).count();
}

// The resource manager does not answer the agent's usage reports yet.
struct NoUsage
{
};

struct Row
{
    uint64_t fileBytes;
    uint64_t files;
    std::vector<double> raws;        // MB/s, one command at a time
    std::vector<double> queued;      // MB/s, s_inFlight commands in flight
    std::vector<double> rates;       // MB/s
    double rawCpu = 0, rawBytes = 0; // CPU seconds and bytes of the raw loops
    double migCpu = 0, migBytes = 0; // the same of the migrations
};

double Best(const std::vector<double>& a_v)
{
    return *std::max_element(a_v.begin(), a_v.end());
}

double Worst(const std::vector<double>& a_v)
{
    return *std::min_element(a_v.begin(), a_v.end());
}

// Start and end of a run.
struct Span
{
    std::chrono::steady_clock::time_point from, to;
};

// One tlx-bea process in job mode with its job stand-in.
struct Agent
{
    std::string drive;
    uint64_t bufId = 0;
    std::string out;
    peer_MigJob_i* job = nullptr;
    std::unique_ptr<sys_Process> proc;
    tlx::i_BackEndAgent_var bea;
    ~Agent()
    {
        bea = tlx::i_BackEndAgent::_nil();
        proc.reset();
    }
};

// A migration ready to start: the agent, its hand-over, the bytes it moves.
struct Prepared
{
    unsigned agent;
    tlx::i_Resource_t res;
    uint64_t bytes;
};

// Bytes over the time from the first start to the last end of runs at once; MB/s.
double Aggregate(uint64_t a_bytes, const std::vector<Span>& a_spans)
{
    auto from = a_spans.front().from;
    auto to = a_spans.front().to;
    for (const Span& s : a_spans)
    {
        from = std::min(from, s.from);
        to = std::max(to, s.to);
    }
    return double(a_bytes) / 1e6 / std::chrono::duration<double>(to - from).count();
}

class Bench
{
public:
    Bench(uint64_t a_totalMiB, uint32_t a_blockKiB)
        : m_totalMiB(a_totalMiB), m_block(a_blockKiB * 1024)
    {
        const std::string tmpl = tlx_TestTempDir("tlx_bench_mig.");
        if (tmpl.empty())
            throw std::runtime_error("mkdtemp failed");
        m_root = tmpl;
    }
    ~Bench()
    {
        m_agents.clear();
        m_host.reset();
        if (std::system(("rm -rf '" + m_root + "'").c_str()) != 0)
            std::fprintf(stderr, "could not remove %s\n", m_root.c_str());
    }

    std::map<std::string, std::string> Env() const
    {
        return {{"TLX_ROOT", m_root},
                {"TLX_HOSTNAME", "dh"},
                {"TLX_NAMING", m_naming.Corbaloc()},
                {"TLX_ORB_ENDPOINT", "giop:tcp:127.0.0.1:"},
                {"TLX_RESOLVE_WAIT", "30"}};
    }

    // m_totalMiB (a_bytes when given) in WRITEs of the block size, a_inFlight at once
    // (ExecuteQueued, as the agent's queued writes) or one at a time; MB/s. a_cpu (may be null)
    // gets the CPU seconds of the loop, a_span (may be null) its start and end.
    double RawSCSI(const std::string& a_url, double* a_cpu = nullptr, Span* a_span = nullptr,
                   unsigned a_inFlight = 1, uint64_t a_bytes = 0)
    {
        scsi_LnxSG tape(a_url, true, false);
        tape.Open(false);
        tape.WaitToBecomeReady(true);
        cdb_Rewind rew;
        tape.Execute(rew, 1200000);
        const std::vector<std::uint8_t> data(m_block, 0x5A);
        const uint64_t blocks =
            std::max<uint64_t>(1, (a_bytes ? a_bytes : m_totalMiB << 20) / m_block);
        const double cpu0 = ThreadCpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        // Every WRITE of a set sends the same buffer.
        bench_TapeLoop<cdb_Write>(tape, blocks, a_inFlight, m_block,
                                  [&](unsigned) { return data.data(); });
        cdb_WriteFilemarks flush(0);
        tape.Execute(flush, 1200000);
        const double s = Seconds(t0);
        if (a_cpu != nullptr)
            *a_cpu = ThreadCpuSeconds() - cpu0;
        if (a_span != nullptr)
            *a_span = Span{t0, std::chrono::steady_clock::now()};
        tape.Close();
        return double(blocks) * m_block / 1e6 / s;
    }

    double DD(const std::string& a_dir)
    {
        const std::string out = a_dir + "/dd.out";
        const auto t0 = std::chrono::steady_clock::now();
        std::string text;
        const int rc = tgt_Run(
            {"/bin/dd", "if=/dev/zero", "of=" + out, "bs=" + std::to_string(m_block / 1024) + "K",
             "count=" + std::to_string((m_totalMiB << 20) / m_block), "conv=fdatasync"},
            &text);
        const double s = Seconds(t0);
        std::remove(out.c_str());
        if (rc != 0)
            throw std::runtime_error("dd failed: " + text);
        return double(m_totalMiB << 20) / 1e6 / s;
    }

    // The resource manager and a_agents agents, each with a job and a drive of its own.
    void Start(unsigned a_agents)
    {
        m_host = std::make_unique<sys_Process>(TLX_SYS_RMHOST_PATH, std::vector<std::string>{},
                                               Env(), m_root + "/host.out", m_root + "/host.err");
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (CORBA::is_nil(m_rm) && std::chrono::steady_clock::now() < end)
        {
            try
            {
                CORBA::Object_var obj = ipc_Corba::ResolveRM(false);
                m_rm = tlx::i_ResourceManager::_narrow(obj);
                if (!CORBA::is_nil(m_rm) && m_rm->_non_existent())
                    m_rm = tlx::i_ResourceManager::_nil();
            }
            catch (...)
            {
                m_rm = tlx::i_ResourceManager::_nil();
            }
            if (CORBA::is_nil(m_rm))
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (CORBA::is_nil(m_rm))
            throw std::runtime_error("the resource manager did not start");
        try
        {
            m_rm->VolumeUsage("", 0, 0, 0);
        }
        catch (const tlx::i_ZynException& e)
        {
            if (e.errorCode == ie_NYI)
                throw NoUsage();
        }
        catch (const CORBA::Exception&)
        {
            // answered: the operation exists
        }
        tlx::i_MediaPoolSeq_t_var pools = m_rm->SelectAllMediaPools();
        for (CORBA::ULong i = 0; i < pools->length(); ++i)
        {
            if (std::string(pools[i].mediaPoolName.in()) == "Data")
                m_poolID = pools[i].poolUUIDString.in();
        }
        for (unsigned i = 0; i < a_agents; ++i)
            StartAgent(i);
    }

    // One migration of a_files files of a_bytes bytes by agent a_agent to the tape at a_url;
    // MB/s. a_cpu gets the agent's CPU seconds.
    double Migrate(unsigned a_agent, const std::string& a_url, const std::string& a_barcode,
                   uint64_t a_bytes, uint64_t a_files, double& a_cpu)
    {
        const Prepared p = Prepare(a_agent, a_url, a_barcode, a_bytes, a_files);
        // A job's disk-buffer file was written long before its migration starts.
        Settle();
        Span span;
        Run(p, &a_cpu, span);
        return double(p.bytes) / 1e6 / std::chrono::duration<double>(span.to - span.from).count();
    }

    // Everything of a migration before its start: the catalogue records of the tape, its
    // volume initialised, the disk-buffer file written.
    Prepared Prepare(unsigned a_agent, const std::string& a_url, const std::string& a_barcode,
                     uint64_t a_bytes, uint64_t a_files)
    {
        Agent& a = *m_agents.at(a_agent);
        tlx::i_DriveHost_t h{};
        h.host = "dh";
        h.driveName = a.drive.c_str();
        h.controlDevice = a_url.c_str();
        m_rm->UpdateDriveHost(h);
        tlx::i_Medium_t m{};
        m.barcode = a_barcode.c_str();
        m.poolUUIDString = m_poolID.c_str();
        m.libraryName = "L1";
        m.slotAddr = "";
        m.numOfVolumes = 1;
        const tlx::i_DBKey_t key = m_rm->AddMedium(m);
        const std::string volID = cmn_UUID_t::New().ToString();
        tlx::i_MediumVol_t v{};
        v.mediumBarcode = a_barcode.c_str();
        v.medVolNr = 1;
        v.medVolId = volID.c_str();
        m_rm->AddMediumVol(v);
        tlx::i_Drive_t_var drive = m_rm->SelectDrive(a.drive.c_str());
        tlx::i_Resource_t r{};
        r.resNum = 1;
        r.libraryName = "L1";
        r.driveKey = drive->driveKey;
        r.driveCtrlDevice = a_url.c_str();
        r.driveHost = "dh";
        r.mediumKey = key;
        r.barcode = a_barcode.c_str();
        r.mediumFamily = 3;
        r.medVolNr = 1;
        r.poolUUID = m_poolID.c_str();
        r.blockSize = m_block;
        r.medVolId = "";
        a.bea->UseResources(r, false);
        tlx::i_VolInfo_t info{};
        info.volNum = 1;
        info.medVolID = volID.c_str();
        info.poolID = m_poolID.c_str();
        info.partID = m_partID.c_str();
        info.blockSize = m_block;
        info.partname = "part1";
        a.bea->Init(info);
        a.bea->ReleaseResources();

        WriteDiskBuffer(a.bufId, a_bytes, a_files);
        r.medVolId = volID.c_str();
        return Prepared{a_agent, r, a_bytes * a_files};
    }

    // The migration itself, from the hand-over to the job's completion; a_cpu (may be null)
    // gets the agent's CPU seconds.
    void Run(const Prepared& a_p, double* a_cpu, Span& a_span)
    {
        Agent& a = *m_agents.at(a_p.agent);
        a.job->ResetComplete();
        const double cpu0 = ProcessCpuSeconds(a.proc->Pid());
        a_span.from = std::chrono::steady_clock::now();
        a.bea->UseResources(a_p.res, false);
        a.bea->Migrate();
        tlx::i_CompletionStatus_e st = tlx::i_UNKNOWN;
        if (!a.job->WaitComplete(st, 3600) || st != tlx::i_SUCCEDED)
            throw std::runtime_error("migration ended with status " + std::to_string(st) + "\n" +
                                     sys_ReadFile(a.out));
        a_span.to = std::chrono::steady_clock::now();
        if (a_cpu != nullptr)
            *a_cpu = ProcessCpuSeconds(a.proc->Pid()) - cpu0;
        a.bea->ReleaseResources();
        std::remove((m_root + "/var/opt/tlx/diskbuf/" + std::to_string(a.bufId)).c_str());
    }

    void Stop()
    {
        for (auto& a : m_agents)
        {
            try
            {
                a->bea->Remove();
            }
            catch (const CORBA::Exception&)
            {
                // it may end before it answers
            }
        }
        try
        {
            m_rm->Remove();
        }
        catch (const CORBA::Exception&)
        {
        }
        int status = 0;
        for (auto& a : m_agents)
            a->proc->Wait(60, status);
        m_host->Wait(60, status);
    }

    uint64_t m_totalMiB;
    uint32_t m_block;
    std::string m_root;

private:
    // Agent a_i: drive "D<i+1>" (added to the catalogue beside "D1"), job 5100 + i, disk buffer
    // and migration id i + 1.
    void StartAgent(unsigned a_i)
    {
        auto a = std::make_unique<Agent>();
        a->drive = "D" + std::to_string(a_i + 1);
        a->bufId = a_i + 1;
        if (a_i > 0)
        {
            tlx::i_Drive_t_var d1 = m_rm->SelectDrive("D1");
            tlx::i_Drive_t d = d1.in();
            d.driveName = a->drive.c_str();
            d.driveIndex = a->drive.c_str();
            m_rm->AddDrive(d);
            tlx::i_DriveHost_t h{};
            h.host = "dh";
            h.driveName = a->drive.c_str();
            h.controlDevice = "";
            m_rm->AddDriveHost(h);
        }
        tlx::i_JobParams jp{};
        ipc_Init::JobParamsInit(jp);
        jp.jobID = 5100 + a_i;
        jp.partName = "part1";
        jp.partUUID = m_partID.c_str();
        jp.jobType = tlx::job_MIGRATION;
        jp.migID = a_i + 1;
        jp.bufId = a->bufId;
        a->job = new peer_MigJob_i(jp);
        PortableServer::ObjectId_var id = ipc_Corba::Singleton().RootPOA()->activate_object(a->job);
        tlx::i_Job_var jobRef = a->job->_this();
        CORBA::String_var ior = ipc_Corba::Singleton().ORB()->object_to_string(jobRef);
        const std::string name = m_root + "/bea" + std::to_string(a_i + 1);
        a->out = name + ".out";
        a->proc = std::make_unique<sys_Process>(
            TLX_BEA_PATH,
            std::vector<std::string>{ior.in(), std::to_string(a_i + 1), "--no-daemon"}, Env(),
            a->out, name + ".err");
        a->bea = a->job->WaitAgent(60);
        if (CORBA::is_nil(a->bea))
            throw std::runtime_error("tlx-bea did not register: " + sys_ReadFile(name + ".err"));
        m_agents.push_back(std::move(a));
    }

    void WriteDiskBuffer(uint64_t a_bufId, uint64_t a_bytes, uint64_t a_files)
    {
        const std::string dir = m_root + "/var/opt/tlx/diskbuf";
        if (std::system(("mkdir -p '" + dir + "' '" + m_root + "/var/opt/tlx/fri'").c_str()) != 0)
            throw std::runtime_error("mkdir failed");
        std::ofstream f(dir + "/" + std::to_string(a_bufId), std::ios::binary | std::ios::trunc);
        df_MigrationPacker p(1, m_block,
                             [&](uint8_t* a_b, uint32_t a_n)
                             { f.write(reinterpret_cast<char*>(a_b), a_n); });
        const std::string data(a_bytes, '\x6B');
        for (uint64_t i = 0; i < a_files; ++i)
            p.AddFile(100 + i, data.data(), data.size());
        p.Finish();
        f.close();
        if (!f)
            throw std::runtime_error("disk buffer not written");
    }

    tlx_NamingService m_naming;
    std::unique_ptr<sys_Process> m_host;
    tlx::i_ResourceManager_var m_rm;
    std::vector<std::unique_ptr<Agent>> m_agents;
    std::string m_poolID;
    std::string m_partID = cmn_UUID_t::New().ToString();

public:
    std::string Naming() const { return m_naming.Corbaloc(); }
};

} // namespace

// Best-of figures of the two-at-once section, MB/s; the raw loops keep s_inFlight commands in
// flight, as the agents do.
struct Pair
{
    std::vector<double> rawOne, rawTwo, migOne, migTwo;
};

// Rounds of: one queued raw loop, two at once (the run's raw tape and one of a second target),
// one migration of a_mib MiB files by the first agent, two at once (the second agent to the
// second target); every tape written once before.
Pair RunPair(Bench& a_b, unsigned a_rounds, uint64_t a_mib, uint64_t a_total,
             const std::vector<std::string>& a_first, tgt_Target& a_second)
{
    const int tid2 = a_second.AddTarget("pair");
    const unsigned tapeMB = unsigned(a_total + 256);
    a_second.AddTape(tid2, 1, "RAW002L5", tapeMB);
    a_second.AddTape(tid2, 2, "PAIR02L5", tapeMB);
    a_second.Bind(tid2);
    const std::string raw[2] = {a_first[0], a_second.URL(tid2, 1)};
    const std::string mig[2] = {a_first[1], a_second.URL(tid2, 2)};
    a_b.RawSCSI(raw[1]);
    a_b.RawSCSI(mig[1]);
    const uint64_t files = std::max<uint64_t>(1, a_total / a_mib);
    const uint64_t bytes = (a_mib * files) << 20;
    Pair p;
    auto barcode = [](char a_kind, unsigned a_k)
    { return std::string("P") + a_kind + char('A' + a_k) + "001L5"; };
    for (unsigned k = 0; k < a_rounds; ++k)
    {
        Settle();
        p.rawOne.push_back(a_b.RawSCSI(raw[0], nullptr, nullptr, s_inFlight));
        Settle();
        std::vector<Span> spans(2);
        {
            std::thread other([&] { a_b.RawSCSI(raw[1], nullptr, &spans[1], s_inFlight); });
            a_b.RawSCSI(raw[0], nullptr, &spans[0], s_inFlight);
            other.join();
        }
        p.rawTwo.push_back(Aggregate(2 * uint64_t(a_total << 20), spans));
        double cpu = 0;
        p.migOne.push_back(a_b.Migrate(0, mig[0], barcode('S', k), a_mib << 20, files, cpu));
        const Prepared both[2] = {a_b.Prepare(0, mig[0], barcode('A', k), a_mib << 20, files),
                                  a_b.Prepare(1, mig[1], barcode('B', k), a_mib << 20, files)};
        Settle();
        std::string failed[2];
        auto run = [&](int a_i)
        {
            try
            {
                a_b.Run(both[a_i], nullptr, spans[size_t(a_i)]);
            }
            catch (const std::exception& e)
            {
                failed[a_i] = e.what();
            }
        };
        std::thread other(run, 1);
        run(0);
        other.join();
        for (const std::string& f : failed)
        {
            if (!f.empty())
                throw std::runtime_error(f);
        }
        p.migTwo.push_back(Aggregate(2 * bytes, spans));
    }
    return p;
}

// "4 KiB", "64 MiB".
std::string SizeText(uint64_t a_bytes)
{
    return a_bytes >= (1u << 20) ? std::to_string(a_bytes >> 20) + " MiB"
                                 : std::to_string(a_bytes >> 10) + " KiB";
}

int main(int argc, char** argv)
{
    uint64_t total = 2048;
    uint32_t blockKiB = 256;
    unsigned rounds = 3;
    int pairRounds = -1;
    uint64_t smallFiles = 100000;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        if (std::strcmp(argv[i], "--mb") == 0)
            total = std::strtoull(argv[i + 1], nullptr, 10);
        else if (std::strcmp(argv[i], "--block") == 0)
            blockKiB = uint32_t(std::strtoul(argv[i + 1], nullptr, 10));
        else if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = unsigned(std::strtoul(argv[i + 1], nullptr, 10));
        else if (std::strcmp(argv[i], "--pair") == 0)
            pairRounds = int(std::strtol(argv[i + 1], nullptr, 10));
        else if (std::strcmp(argv[i], "--small") == 0)
            smallFiles = std::strtoull(argv[i + 1], nullptr, 10);
    }
    if (pairRounds < 0)
        pairRounds = int(rounds);
    if (total == 0 || blockKiB < 64 || rounds == 0 || rounds > 26 || pairRounds > 26 ||
        smallFiles > 10000000)
    {
        std::fprintf(stderr, "usage: tlx_bench_migration [--mb TOTAL_MIB] [--block KIB] "
                             "[--rounds 1-26] [--pair 0-26] [--small FILES]\n");
        return 10;
    }
    // The second target of the two migrations at once has a tgtd of its own.
    tgt_Target tgt, tgt2;
    std::string why;
    if (!tgt.Start(&why) || (pairRounds > 0 && !tgt2.Start(&why)))
    {
        std::fprintf(stderr, "tgtd cannot start: %s\n", why.c_str());
        return 2;
    }
    try
    {
        Bench b(total, blockKiB);
        const std::map<std::string, std::string> env = b.Env();
        for (const auto& [k, v] : env)
            setenv(k.c_str(), v.c_str(), 1);
        g_cmn.dirs.SetRoot(b.m_root);
        ipc_Corba::Init(true, true, 1, argv);
        ipc_Corba::ActivatePOA();

        // Small files first: a_small files of 4 KiB, then files of 1, 64 and 1024 MiB that make
        // up the total.
        std::vector<Row> rows;
        if (smallFiles > 0)
            rows.push_back(Row{4096, smallFiles, {}, {}, {}, 0, 0, 0, 0});
        for (uint64_t mib : {uint64_t(1), uint64_t(64), uint64_t(1024)})
        {
            if (mib <= total)
                rows.push_back(
                    Row{mib << 20, std::max<uint64_t>(1, total / mib), {}, {}, {}, 0, 0, 0, 0});
        }
        // A row's bytes on tape: its files with their records (a file's record, its stream's
        // start and its end take 168 bytes).
        uint64_t tapeBytes = total << 20;
        for (const Row& r : rows)
            tapeBytes = std::max(tapeBytes, r.files * (r.fileBytes + 168));
        const int tid = tgt.AddTarget("bench");
        const unsigned tapeMB = unsigned((tapeBytes >> 20) + 256);
        tgt.AddTape(tid, 1, "RAW001L5", tapeMB);
        for (size_t i = 0; i < rows.size(); ++i)
            tgt.AddTape(tid, int(i + 2), "MIG00" + std::to_string(i + 1) + "L5", tapeMB);
        tgt.Bind(tid);

        // Warm backing files: every tape written once, unmeasured.
        for (size_t i = 0; i <= rows.size(); ++i)
            b.RawSCSI(tgt.URL(tid, int(i + 1)), nullptr, nullptr, s_inFlight, tapeBytes);
        Settle();
        const double dd = b.DD(tgt.GetDir());
        b.Start(pairRounds > 0 ? 2 : 1);
        // Each row alternates raw loops (one command at a time, then s_inFlight at once) and
        // migrations, as many of each, and takes the best of all: the target's drift over the
        // run reaches them alike, and the migration is not one sample against the best of many.
        // Every measured run starts with nothing of the runs before it still being written back.
        for (size_t i = 0; i < rows.size(); ++i)
        {
            Row& row = rows[i];
            const uint64_t bytes = row.fileBytes * row.files;
            auto raw = [&]
            {
                Settle();
                double cpu = 0;
                row.raws.push_back(b.RawSCSI(tgt.URL(tid, 1), &cpu, nullptr, 1, bytes));
                row.rawCpu += cpu;
                row.rawBytes += double(bytes);
                Settle();
                row.queued.push_back(
                    b.RawSCSI(tgt.URL(tid, 1), nullptr, nullptr, s_inFlight, bytes));
            };
            for (unsigned k = 0; k < rounds; ++k)
            {
                raw();
                // A new catalogue record for the same tape each time, initialised anew.
                const std::string barcode =
                    std::string("MI") + char('A' + k) + "00" + std::to_string(i + 1) + "L5";
                double cpu = 0;
                row.rates.push_back(
                    b.Migrate(0, tgt.URL(tid, int(i + 2)), barcode, row.fileBytes, row.files, cpu));
                row.migCpu += cpu;
                row.migBytes += double(bytes);
            }
            raw();
        }
        const uint64_t pairMiB = std::min<uint64_t>(1024, total);
        Pair pair;
        if (pairRounds > 0)
            pair = RunPair(b, unsigned(pairRounds), pairMiB, total,
                           {tgt.URL(tid, 1), tgt.URL(tid, int(rows.size() + 1))}, tgt2);
        b.Stop();
        double queued = 0;
        for (const Row& r : rows)
            queued = std::max(queued, Best(r.queued));

        std::printf("migration of %llu MiB in %u KiB blocks to a tgtd tape (tlx-bea, job mode), "
                    "%u rounds of raw and migration alternating per row\n",
                    static_cast<unsigned long long>(total), blockKiB, rounds);
        std::printf("| files | raw SCSI WRITEs one at a time MB/s, best and spread | 8 in flight | "
                    "migration MB/s, best and spread | x the row's best raw, 8 in flight | x "
                    "one at a time | x the run's best raw, 8 in flight | x dd | goal | CPU: agent "
                    "s per GiB | agent ms per file | raw loop s per GiB |\n"
                    "|---:|---:|---:|---:|---:|---:|---:|---:|---|---:|---:|---:|\n");
        bool met = true;
        for (const Row& r : rows)
        {
            // Small files carry their records beside their bytes: 0.9 of the bar.
            const double goal = r.fileBytes >= (64u << 20) ? 0.95 : 0.9;
            const double own = Best(r.rates) / Best(r.queued);
            const bool ok = own >= goal;
            met = met && ok;
            const double gib = double(1 << 30);
            std::printf("| %llu x %s | %.0f (%.0f-%.0f) | %.0f (%.0f-%.0f) | %.0f (%.0f-%.0f) | "
                        "%.2f | %.2f | %.2f | %.2f | %.2f %s | %.2f | %.3f | %.2f |\n",
                        static_cast<unsigned long long>(r.files), SizeText(r.fileBytes).c_str(),
                        Best(r.raws), Worst(r.raws), Best(r.raws), Best(r.queued), Worst(r.queued),
                        Best(r.queued), Best(r.rates), Worst(r.rates), Best(r.rates), own,
                        Best(r.rates) / Best(r.raws), Best(r.rates) / queued, Best(r.rates) / dd,
                        goal, ok ? "met" : "NOT met", r.migCpu / (r.migBytes / gib),
                        1e3 * r.migCpu / double(r.files * r.rates.size()),
                        r.rawCpu / (r.rawBytes / gib));
        }
        if (pairRounds > 0)
        {
            const double one = Best(pair.migOne), two = Best(pair.migTwo);
            const double rawTwo = Best(pair.rawTwo);
            const bool ok = two / rawTwo >= 0.95;
            met = met && ok;
            std::printf("two at once on two targets (tgtd each), files of %llu MiB, %d rounds: "
                        "migrations %.0f MB/s together (%.0f-%.0f), one %.0f (%.0f-%.0f): %.2f x "
                        "one; raw loops with 8 in flight %.0f together, one %.0f: %.2f x one; "
                        "two migrations x two raw loops at once: %.2f, goal 0.95 %s\n",
                        static_cast<unsigned long long>(pairMiB), pairRounds, two,
                        Worst(pair.migTwo), two, one, Worst(pair.migOne), one, two / one, rawTwo,
                        Best(pair.rawOne), rawTwo / Best(pair.rawOne), two / rawTwo,
                        ok ? "met" : "NOT met");
        }
        std::printf("dd to the same disk: %.0f MB/s (%.2f x the run's best raw, 8 in flight)\n", dd,
                    dd / queued);
        std::printf("goals: %s\n", met ? "met" : "NOT met");
    }
    catch (const NoUsage&)
    {
        std::fprintf(stderr, "the resource manager does not answer VolumeUsage yet\n");
        return 2;
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "failed: %s\n", e.what());
        return 1;
    }
    catch (const CORBA::Exception& e)
    {
        std::fprintf(stderr, "failed: %s\n", ipc_CORBAExceptionToString(e).c_str());
        return 1;
    }
    return 0;
}
