// Migration to a tgtd virtual tape through a real tlx-bea (job mode) and the resource manager's
// servant in its own process, in files of 1, 64 and 1024 MiB, against the raw write rate of the
// SCSI layer to a tape of the same target in the same block size and dd to the same disk. Every
// tape's backing file is written once before it is measured (a cold file costs tgtd its
// allocation); per row, raw loops and migrations alternate (one raw more than migrations) and
// the best migration is compared with the best raw loop of its row; every measured run starts on
// a settled disk (the disk buffer is on disk before the migration starts). The goals (0.95 of
// raw from 64 MiB files on, 0.9 for 1 MiB files) are printed as met or not. CPU seconds per GiB
// are printed per row for the agent (its process's user and system time from the hand-over to
// the job's completion, over every migration of the row) and for the raw loop (the calling
// thread's, over every raw loop of the row).
// Usage: tlx_bench_migration [--mb TOTAL_MIB] [--block KIB] [--rounds N]  (defaults 2048, 256, 3)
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
#include <thread>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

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
    uint64_t fileMiB;
    std::vector<double> raws;  // MB/s
    std::vector<double> rates; // MB/s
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
        m_bea = tlx::i_BackEndAgent::_nil();
        m_beaProc.reset();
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

    // MB/s; a_cpu (may be null) gets the CPU seconds of the loop.
    double RawSCSI(const std::string& a_url, double* a_cpu = nullptr)
    {
        scsi_LnxSG tape(a_url, true, false);
        tape.Open(false);
        tape.WaitToBecomeReady(true);
        cdb_Rewind rew;
        tape.Execute(rew, 1200000);
        const std::vector<std::uint8_t> data(m_block, 0x5A);
        const uint64_t blocks = (m_totalMiB << 20) / m_block;
        const double cpu0 = ThreadCpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        for (uint64_t i = 0; i < blocks; ++i)
        {
            cdb_Write w;
            w.SetBuffer(data.data(), m_block);
            tape.Execute(w, 1200000);
        }
        cdb_WriteFilemarks flush(0);
        tape.Execute(flush, 1200000);
        const double s = Seconds(t0);
        if (a_cpu != nullptr)
            *a_cpu = ThreadCpuSeconds() - cpu0;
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

    void Start()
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
        tlx::i_JobParams jp{};
        ipc_Init::JobParamsInit(jp);
        jp.jobID = 5100;
        jp.partName = "part1";
        jp.partUUID = m_partID.c_str();
        jp.jobType = tlx::job_MIGRATION;
        jp.migID = 1;
        jp.bufId = 1;
        m_job = new peer_MigJob_i(jp);
        PortableServer::ObjectId_var id = ipc_Corba::Singleton().RootPOA()->activate_object(m_job);
        tlx::i_Job_var jobRef = m_job->_this();
        CORBA::String_var ior = ipc_Corba::Singleton().ORB()->object_to_string(jobRef);
        m_beaProc = std::make_unique<sys_Process>(
            TLX_BEA_PATH, std::vector<std::string>{ior.in(), "1", "--no-daemon"}, Env(),
            m_root + "/bea.out", m_root + "/bea.err");
        m_bea = m_job->WaitAgent(60);
        if (CORBA::is_nil(m_bea))
            throw std::runtime_error("tlx-bea did not register: " +
                                     sys_ReadFile(m_root + "/bea.err"));
    }

    // One migration of a_files files of a_mib MiB to the tape at a_url; MB/s. a_cpu gets the
    // agent's CPU seconds.
    double Migrate(const std::string& a_url, const std::string& a_barcode, uint64_t a_mib,
                   uint64_t a_files, double& a_cpu)
    {
        tlx::i_DriveHost_t h{};
        h.host = "dh";
        h.driveName = "D1";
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
        tlx::i_Drive_t_var drive = m_rm->SelectDrive("D1");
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
        m_bea->UseResources(r, false);
        tlx::i_VolInfo_t info{};
        info.volNum = 1;
        info.medVolID = volID.c_str();
        info.poolID = m_poolID.c_str();
        info.partID = m_partID.c_str();
        info.blockSize = m_block;
        info.partname = "part1";
        m_bea->Init(info);
        m_bea->ReleaseResources();

        WriteDiskBuffer(a_mib, a_files);
        // A job's disk-buffer file was written long before its migration starts.
        Settle();
        r.medVolId = volID.c_str();
        m_job->ResetComplete();
        const double cpu0 = ProcessCpuSeconds(m_beaProc->Pid());
        const auto t0 = std::chrono::steady_clock::now();
        m_bea->UseResources(r, false);
        m_bea->Migrate();
        tlx::i_CompletionStatus_e st = tlx::i_UNKNOWN;
        if (!m_job->WaitComplete(st, 3600) || st != tlx::i_SUCCEDED)
            throw std::runtime_error("migration ended with status " + std::to_string(st) + "\n" +
                                     sys_ReadFile(m_root + "/bea.out"));
        const double s = Seconds(t0);
        a_cpu = ProcessCpuSeconds(m_beaProc->Pid()) - cpu0;
        m_bea->ReleaseResources();
        std::remove((m_root + "/var/opt/tlx/diskbuf/1").c_str());
        return double(a_mib * a_files << 20) / 1e6 / s;
    }

    void Stop()
    {
        try
        {
            m_bea->Remove();
        }
        catch (const CORBA::Exception&)
        {
            // it may end before it answers
        }
        try
        {
            m_rm->Remove();
        }
        catch (const CORBA::Exception&)
        {
        }
        int status = 0;
        m_beaProc->Wait(60, status);
        m_host->Wait(60, status);
    }

    uint64_t m_totalMiB;
    uint32_t m_block;
    std::string m_root;

private:
    void WriteDiskBuffer(uint64_t a_mib, uint64_t a_files)
    {
        const std::string dir = m_root + "/var/opt/tlx/diskbuf";
        if (std::system(("mkdir -p '" + dir + "' '" + m_root + "/var/opt/tlx/fri'").c_str()) != 0)
            throw std::runtime_error("mkdir failed");
        std::ofstream f(dir + "/1", std::ios::binary | std::ios::trunc);
        df_MigrationPacker p(1, m_block,
                             [&](uint8_t* a_b, uint32_t a_n)
                             { f.write(reinterpret_cast<char*>(a_b), a_n); });
        const std::string data(a_mib << 20, '\x6B');
        for (uint64_t i = 0; i < a_files; ++i)
            p.AddFile(100 + i, data.data(), data.size());
        p.Finish();
        f.close();
        if (!f)
            throw std::runtime_error("disk buffer not written");
    }

    tlx_NamingService m_naming;
    std::unique_ptr<sys_Process> m_host;
    std::unique_ptr<sys_Process> m_beaProc;
    tlx::i_ResourceManager_var m_rm;
    tlx::i_BackEndAgent_var m_bea;
    peer_MigJob_i* m_job = nullptr;
    std::string m_poolID;
    std::string m_partID = cmn_UUID_t::New().ToString();

public:
    std::string Naming() const { return m_naming.Corbaloc(); }
};

} // namespace

int main(int argc, char** argv)
{
    uint64_t total = 2048;
    uint32_t blockKiB = 256;
    unsigned rounds = 3;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        if (std::strcmp(argv[i], "--mb") == 0)
            total = std::strtoull(argv[i + 1], nullptr, 10);
        else if (std::strcmp(argv[i], "--block") == 0)
            blockKiB = uint32_t(std::strtoul(argv[i + 1], nullptr, 10));
        else if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = unsigned(std::strtoul(argv[i + 1], nullptr, 10));
    }
    if (total == 0 || blockKiB < 64 || rounds == 0 || rounds > 26)
    {
        std::fprintf(stderr,
                     "usage: tlx_bench_migration [--mb TOTAL_MIB] [--block KIB] [--rounds 1-26]\n");
        return 10;
    }
    tgt_Target tgt;
    std::string why;
    if (!tgt.Start(&why))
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

        std::vector<Row> rows;
        for (uint64_t mib : {uint64_t(1), uint64_t(64), uint64_t(1024)})
        {
            if (mib <= total)
                rows.push_back(Row{mib, {}, {}, 0, 0, 0, 0});
        }
        const int tid = tgt.AddTarget("bench");
        const unsigned tapeMB = unsigned(total + 256);
        tgt.AddTape(tid, 1, "RAW001L5", tapeMB);
        for (size_t i = 0; i < rows.size(); ++i)
            tgt.AddTape(tid, int(i + 2), "MIG00" + std::to_string(i + 1) + "L5", tapeMB);
        tgt.Bind(tid);

        // Warm backing files: every tape written once, unmeasured.
        for (size_t i = 0; i <= rows.size(); ++i)
            b.RawSCSI(tgt.URL(tid, int(i + 1)));
        Settle();
        const double dd = b.DD(tgt.GetDir());
        b.Start();
        // Each row alternates raw loops and migrations, as many of each, and takes the best of
        // both: the target's drift over the run reaches both alike, and the migration is not
        // one sample against the best of many. Every measured run starts with nothing of the
        // runs before it still being written back.
        for (size_t i = 0; i < rows.size(); ++i)
        {
            Row& row = rows[i];
            const uint64_t files = std::max<uint64_t>(1, total / row.fileMiB);
            auto raw = [&]
            {
                Settle();
                double cpu = 0;
                row.raws.push_back(b.RawSCSI(tgt.URL(tid, 1), &cpu));
                row.rawCpu += cpu;
                row.rawBytes += double(total << 20);
            };
            for (unsigned k = 0; k < rounds; ++k)
            {
                raw();
                // A new catalogue record for the same tape each time, initialised anew.
                const std::string barcode =
                    std::string("MI") + char('A' + k) + "00" + std::to_string(i + 1) + "L5";
                double cpu = 0;
                row.rates.push_back(
                    b.Migrate(tgt.URL(tid, int(i + 2)), barcode, row.fileMiB, files, cpu));
                row.migCpu += cpu;
                row.migBytes += double((row.fileMiB * files) << 20);
            }
            raw();
        }
        b.Stop();
        double raw = 0;
        for (const Row& r : rows)
            raw = std::max(raw, Best(r.raws));

        std::printf("migration of %llu MiB in %u KiB blocks to a tgtd tape (tlx-bea, job mode), "
                    "%u rounds of raw and migration alternating per row\n",
                    static_cast<unsigned long long>(total), blockKiB, rounds);
        std::printf("| files of | raw SCSI writes (lib/scsi) MB/s, best and spread | migration "
                    "MB/s, best and spread | x the row's best raw | x the run's best raw | x dd "
                    "| goal | CPU s per GiB: agent | raw loop |\n"
                    "|---:|---:|---:|---:|---:|---:|---|---:|---:|\n");
        bool met = true;
        for (const Row& r : rows)
        {
            const double goal = r.fileMiB >= 64 ? 0.95 : 0.9;
            const double own = Best(r.rates) / Best(r.raws);
            const bool ok = own >= goal;
            met = met && ok;
            const double gib = double(1 << 30);
            std::printf("| %llu MiB | %.0f (%.0f-%.0f) | %.0f (%.0f-%.0f) | %.2f | %.2f | %.2f | "
                        "%.2f %s | %.2f | %.2f |\n",
                        static_cast<unsigned long long>(r.fileMiB), Best(r.raws), Worst(r.raws),
                        Best(r.raws), Best(r.rates), Worst(r.rates), Best(r.rates), own,
                        Best(r.rates) / raw, Best(r.rates) / dd, goal, ok ? "met" : "NOT met",
                        r.migCpu / (r.migBytes / gib), r.rawCpu / (r.rawBytes / gib));
        }
        std::printf("dd to the same disk: %.0f MB/s (%.2f x the run's best raw)\n", dd, dd / raw);
        std::printf("goals (x the row's best raw): %s\n", met ? "met" : "NOT met");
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
