// tlx-peer-job: the job of the demo's road of one migration, with the host's service-daemon
// stand-in in the same process:
//   tlx-peer-job --bea PATH --library NAME --changer URL --drive ADDR=URL [--drive ...]
//                --tape SLOT=BARCODE [--tape ...] [--files MIB,MIB,... | --file PATH ...]
//                [--block KIB] [--timeout SECONDS]
// It seeds the resource manager's catalogue through CORBA (the library, its drives with their
// hosts, slots, a data pool, a partition, the tapes and their volumes), registers the library
// (StartLA) and the partition, hands the resource manager the library agent's inventory, and has
// an init job of the queue initialise every tape. Then the job's migration goes through the
// queue (peer_migroad.h): buffers reserved, GetResources for the pool, the granted tape loaded
// with the resource manager's Load, an agent daemon reserved on the drive's host, Migrate, an
// ExchangeResources when a volume is full, everything given back at the end. A line per queue
// decision, per file and a summary. Then it recalls every migrated file through the queue
// (peer_recall.h): to the disk buffer, and, when shMemRecall is set (TLX_SHMEM_RECALL), once
// more to shared memory through an agent started with that setting; each file is compared byte
// for byte with its original. The files are generated (--files, sizes in MiB) or the given ones
// (--file). Exit 0 when the migration succeeded and every file came back equal; 1 otherwise, with
// the reason on the error stream; 10 for wrong arguments.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cmn.h"
#include "df_pack.h"
#include "i_la.h"
#include "i_rm.h"
#include "ipc.h"
#include "peer_migjob.h"
#include "peer_migroad.h"
#include "peer_recall.h"
#include "peer_script.h"
#include "peer_service.h"

namespace
{

using Drive = peer_TapeLibrary::Drive;
using Tape = peer_TapeLibrary::Tape;

struct Args
{
    std::string bea, library, changer;
    std::vector<Drive> drives;
    std::vector<Tape> tapes;
    std::vector<uint64_t> filesMiB{1, 4, 16, 64, 1, 32, 8, 2};
    std::vector<std::string> paths; // given files instead of the generated ones
    uint32_t blockKiB = 256;
    unsigned timeout = 600;
};

bool Split(const std::string& a_text, std::string& a_left, std::string& a_right)
{
    const size_t eq = a_text.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == a_text.size())
        return false;
    a_left = a_text.substr(0, eq);
    a_right = a_text.substr(eq + 1);
    return true;
}

bool Parse(int argc, char** argv, Args& a_args)
{
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string opt = argv[i];
        const std::string val = argv[i + 1];
        std::string l, r;
        if (opt == "--bea")
            a_args.bea = val;
        else if (opt == "--library")
            a_args.library = val;
        else if (opt == "--changer")
            a_args.changer = val;
        else if (opt == "--drive" && Split(val, l, r))
            a_args.drives.push_back({l, r, "drive" + std::to_string(a_args.drives.size())});
        else if (opt == "--tape" && Split(val, l, r))
            a_args.tapes.push_back({l, r, "", 0});
        else if (opt == "--block")
            a_args.blockKiB = static_cast<uint32_t>(std::stoul(val));
        else if (opt == "--timeout")
            a_args.timeout = static_cast<unsigned>(std::stoul(val));
        else if (opt == "--file")
            a_args.paths.push_back(val);
        else if (opt == "--files")
        {
            a_args.filesMiB.clear();
            std::istringstream in(val);
            std::string one;
            while (std::getline(in, one, ','))
                a_args.filesMiB.push_back(std::stoull(one));
        }
        else
            return false;
    }
    return !a_args.bea.empty() && !a_args.library.empty() && !a_args.changer.empty() &&
           !a_args.drives.empty() && !a_args.tapes.empty() &&
           (!a_args.filesMiB.empty() || !a_args.paths.empty()) && a_args.blockKiB >= 64 &&
           a_args.timeout > 0;
}

class DemoJob
{
public:
    // Sets the shMemRecall setting of the agents the service daemon starts from now on.
    using AgentOutput_f = std::function<void(bool a_sharedMemory)>;

    DemoJob(Args a_args, tlx::i_ResourceManager_ptr a_rm, AgentOutput_f a_agentOutput)
        : m_args(std::move(a_args)), m_rm(tlx::i_ResourceManager::_duplicate(a_rm)),
          m_host(g_cmn.si.hostName), m_agentOutput(std::move(a_agentOutput))
    {
    }

    void Seed()
    {
        m_lib.library = m_args.library;
        m_lib.host = m_host;
        m_lib.changer = m_args.changer;
        m_lib.drives = m_args.drives;
        m_lib.tapes = m_args.tapes;
        m_lib.blockSize = m_args.blockKiB * 1024;
        peer_SeedTapeLibrary(m_rm, m_lib, Printer());
        m_partID = m_lib.partUUID;
        m_poolID = m_lib.poolUUID;
    }

    // The files (generated: random bytes of the given sizes; or the given files) as the
    // migration's disk-buffer file.
    uint64_t WriteDiskBuffer(uint64_t a_bufID, uint64_t a_migID)
    {
        cmn_CreatePath(g_cmn.dirs.diskbuf, 0700);
        cmn_CreatePath(g_cmn.dirs.fri, 0700);
        const std::string path = std::string(g_cmn.dirs.diskbuf + std::to_string(a_bufID));
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        df_MigrationPacker p(a_migID, m_args.blockKiB * 1024,
                             [&](uint8_t* a_b, uint32_t a_n)
                             { out.write(reinterpret_cast<char*>(a_b), a_n); });
        std::mt19937_64 rnd(42);
        uint64_t total = 0;
        const size_t count = m_args.paths.empty() ? m_args.filesMiB.size() : m_args.paths.size();
        for (size_t i = 0; i < count; ++i)
        {
            const uint64_t id = 1000 + i;
            File f;
            std::string data;
            if (m_args.paths.empty())
            {
                data.assign(m_args.filesMiB[i] << 20, '\0');
                for (size_t k = 0; k + 8 <= data.size(); k += 8)
                {
                    const uint64_t v = rnd();
                    std::memcpy(&data[k], &v, 8);
                }
                f.name = std::to_string(m_args.filesMiB[i]) + " MiB of random bytes";
            }
            else
            {
                f.path = m_args.paths[i];
                f.name = f.path;
                data = ReadFile(f.path);
            }
            f.size = data.size();
            p.AddFile(id, data.data(), data.size());
            total += data.size();
            if (m_args.paths.empty())
                f.data = std::move(data);
            std::printf("file %zu/%zu: %s (%llu bytes) written to the disk buffer\n", i + 1, count,
                        f.name.c_str(), static_cast<unsigned long long>(f.size));
            std::fflush(stdout);
            m_files[id] = std::move(f);
        }
        p.Finish();
        out.close();
        if (!out)
            throw zyn_Error(ie_FATAL_ERROR, "Cannot write the disk buffer " + path);
        return total;
    }

    peer_HomeSlots_t Home() const { return m_lib.Home(); }
    static peer_Note_f Printer()
    {
        return [](const std::string& a_line)
        {
            std::printf("%s\n", a_line.c_str());
            std::fflush(stdout);
        };
    }
    peer_QueueJob::Setup QueueSetup(tlx::i_JobID_t a_jobID, tlx::i_JobType_e a_type,
                                    uint64_t a_migID, uint64_t a_bufID) const
    {
        peer_QueueJob::Setup s;
        s.rm = tlx::i_ResourceManager::_duplicate(m_rm);
        s.poa = PortableServer::POA::_duplicate(ipc_Corba::Singleton().RootPOA());
        ipc_Init::JobParamsInit(s.params);
        s.params.jobID = a_jobID;
        s.params.partName = "demo";
        s.params.partUUID = m_partID.c_str();
        s.params.jobType = a_type;
        s.params.migID = a_migID;
        s.params.bufId = a_bufID;
        s.params.startTime = static_cast<CORBA::Long>(time(nullptr));
        s.mediumFamily = 3;
        s.home = Home();
        s.note = Printer();
        s.timeout = m_args.timeout;
        return s;
    }

    int Run()
    {
        Seed();
        const uint64_t migID = 9001, bufID = 9001;
        const uint64_t bytes = WriteDiskBuffer(bufID, migID);
        peer_RegisterTapeLibrary(
            m_rm, m_lib, [this] { return ipc_Corba::ResolveLA(m_host, m_args.library, true); },
            Printer());

        // The operator's preparation: every tape of the pool initialised by an init job.
        {
            peer_QueueJob init(QueueSetup(c_initJobID, tlx::job_INIT, 0, 0));
            std::vector<peer_InitTape> tapes;
            for (const peer_TapeLibrary::Tape& t : m_lib.tapes)
                tapes.push_back({t.barcode, t.key, 1});
            Keeping(init, [&] { peer_InitMedia(init, tapes, m_poolID, m_args.blockKiB * 1024); });
        }

        peer_QueueJob mig(QueueSetup(c_jobID, tlx::job_MIGRATION, migID, bufID));
        peer_MigrationRoad::Setup ms;
        ms.poolUUID = m_poolID;
        ms.bufSize = bytes;
        ms.blockSize = m_args.blockKiB * 1024;
        std::printf("--- migration of %zu files (%llu bytes) through the queue\n",
                    m_files.size(), static_cast<unsigned long long>(bytes));
        std::fflush(stdout);
        peer_Migrated run;
        Keeping(mig, [&] { run = peer_MigrationRoad(mig, ms).Run(); });

        std::printf("--- summary\n");
        std::printf("files:  %zu\n", m_files.size());
        std::printf("bytes:  %llu\n", static_cast<unsigned long long>(bytes));
        std::printf("time:   %.2f s, %.1f MB/s\n", run.seconds,
                    run.seconds > 0 ? bytes / run.seconds / 1e6 : 0.0);
        std::vector<peer_RecallVolume> volumes;
        for (const tlx::i_Resource_t& g : run.grants)
        {
            tlx::i_MediumVol_t_var v = m_rm->SelectMediumVol(g.barcode.in(), g.medVolNr);
            std::printf("volume: %s/%u used %lu MiB\n", g.barcode.in(),
                        static_cast<unsigned>(g.medVolNr), static_cast<unsigned long>(v->volUsed));
            volumes.push_back({g.barcode.in(), g.mediumKey, g.medVolNr, v->medVolId.in()});
        }
        const bool ok = run.ended && run.status == tlx::i_SUCCEDED;
        std::printf("status: %s (%d)\n", ok ? "succeeded" : "failed",
                    static_cast<int>(run.status));
        std::fflush(stdout);
        if (!ok)
        {
            std::fprintf(stderr, "tlx-peer-job: the migration %s (completion status %d)%s%s\n",
                         run.ended ? "failed" : "did not complete", static_cast<int>(run.status),
                         run.why.empty() ? "" : ": ", run.why.c_str());
            return 1;
        }
        const bool all = RecallAll(volumes);
        peer_UnloadAll(m_rm, m_args.library, m_host, c_jobID, Home(), Printer());
        if (!all)
            std::fprintf(stderr, "tlx-peer-job: not every file came back equal\n");
        return all ? 0 : 1;
    }

    // Agents this job had the resource manager start.
    std::vector<tlx::i_BackEndAgent_var> m_agents;

private:
    // The recall roads: every file to the disk buffer, then (shMemRecall) to shared memory.
    bool RecallAll(const std::vector<peer_RecallVolume>& a_volumes)
    {
        m_volumes = a_volumes;
        std::unique_ptr<peer_RecallRoad> disk = Road(7002, 9101, false);
        disk->Reserve();
        std::printf("--- recall: FRI of %zu volumes rebuilt into the temporary area\n",
                    a_volumes.size());
        std::fflush(stdout);
        const std::vector<peer_MediaFile> files = disk->LocateFiles(a_volumes);
        bool ok = RecallFiles(*disk, files, "disk buffer");
        if (g_cmn.envVar.shMemRecall)
        {
            // A second agent, started with shMemRecall, while the first is still reserved.
            m_agentOutput(true);
            std::unique_ptr<peer_RecallRoad> shm = Road(7003, 9102, true);
            shm->Reserve();
            disk->Release();
            shm->SetVolumes(a_volumes);
            ok = RecallFiles(*shm, files, "shared memory") && ok;
        }
        return ok;
    }

    std::unique_ptr<peer_RecallRoad> Road(tlx::i_JobID_t a_jobID, uint64_t a_bufID, bool a_shm)
    {
        peer_RecallRoad::Setup s;
        s.rm = tlx::i_ResourceManager::_duplicate(m_rm);
        s.poa = PortableServer::POA::_duplicate(ipc_Corba::Singleton().RootPOA());
        s.host = m_host;
        s.jobID = a_jobID;
        s.partName = "demo";
        s.partUUID = m_partID;
        s.bufId = a_bufID;
        s.blockSize = m_args.blockKiB * 1024;
        s.sharedMemory = a_shm;
        s.mediumFamily = 3;
        s.place = [this, a_jobID](const tlx::i_Resource_t& a_r)
        { peer_PlaceMedium(m_rm, a_r, a_jobID, Home(), Printer()); };
        auto road = std::make_unique<peer_RecallRoad>(std::move(s));
        return road;
    }

    bool RecallFiles(peer_RecallRoad& a_road, const std::vector<peer_MediaFile>& a_files,
                     const char* a_to)
    {
        m_agents.push_back(tlx::i_BackEndAgent::_duplicate(a_road.Agent()));
        std::printf("--- recall of %zu files to the %s\n", a_files.size(), a_to);
        std::fflush(stdout);
        uint64_t bytes = 0;
        double secs = 0;
        size_t equal = 0;
        for (size_t i = 0; i < a_files.size(); ++i)
        {
            const peer_MediaFile& f = a_files[i];
            std::string media;
            for (const peer_FilePart& p : f.parts)
                media += (media.empty() ? "" : "+") + m_volumes.at(p.volume).barcode;
            const peer_Recalled r = a_road.Recall(f);
            const auto orig = m_files.find(f.id);
            const bool same = r.status == tlx::i_SUCCEDED && r.ended && r.error.empty() &&
                              orig != m_files.end() && r.data == Original(orig->second);
            equal += same ? 1 : 0;
            bytes += r.data.size();
            secs += r.seconds;
            std::printf("recall %zu/%zu: file %llu (%s), %zu bytes from %s, %.2f s, %.1f MB/s, "
                        "%s\n",
                        i + 1, a_files.size(), static_cast<unsigned long long>(f.id),
                        orig != m_files.end() ? orig->second.name.c_str() : "unknown",
                        r.data.size(), media.c_str(), r.seconds,
                        r.seconds > 0 ? r.data.size() / r.seconds / 1e6 : 0.0,
                        same ? "equal to the original" : "DIFFERS from the original");
            if (!same)
                std::printf("  status %d, file end %s, %s\n", static_cast<int>(r.status),
                            r.ended ? "read" : "missing", r.error.c_str());
            std::fflush(stdout);
        }
        const bool all = equal == a_files.size() && a_files.size() == m_files.size();
        std::printf("--- recall summary (%s)\n", a_to);
        std::printf("files:  %zu of %zu\n", a_files.size(), m_files.size());
        std::printf("bytes:  %llu\n", static_cast<unsigned long long>(bytes));
        std::printf("time:   %.2f s, %.1f MB/s\n", secs, secs > 0 ? bytes / secs / 1e6 : 0.0);
        std::printf("equal:  %s\n", all ? "all files equal to their originals" : "NOT all equal");
        std::fflush(stdout);
        return all;
    }

    // Runs a_body; the agents a_job reserved are kept for the clean-up whatever happens.
    template <typename F> void Keeping(const peer_QueueJob& a_job, F&& a_body)
    {
        try
        {
            a_body();
        }
        catch (...)
        {
            m_agents.insert(m_agents.end(), a_job.Agents().begin(), a_job.Agents().end());
            throw;
        }
        m_agents.insert(m_agents.end(), a_job.Agents().begin(), a_job.Agents().end());
    }

    struct File
    {
        std::string name;
        std::string path; // a given file, read again to compare
        std::string data; // a generated file
        uint64_t size = 0;
    };
    static std::string ReadFile(const std::string& a_path)
    {
        std::ifstream in(a_path, std::ios::binary);
        if (!in)
            throw zyn_Error(ie_INVALID_ARG, "Cannot read " + a_path);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static std::string Original(const File& a_f)
    {
        return a_f.path.empty() ? a_f.data : ReadFile(a_f.path);
    }

private:
    static constexpr tlx::i_JobID_t c_initJobID = 7000;
    static constexpr tlx::i_JobID_t c_jobID = 7001;
    Args m_args;
    tlx::i_ResourceManager_var m_rm;
    std::string m_host;
    peer_TapeLibrary m_lib;
    std::string m_partID;
    std::string m_poolID;
    AgentOutput_f m_agentOutput;
    std::map<uint64_t, File> m_files;
    std::vector<peer_RecallVolume> m_volumes;
};

// A peer's refusal as the operator's reason: the error code and whatever texts came with it.
void ReportIDL(const tlx::i_ZynException& a_e)
{
    std::string texts = std::string(a_e.errorContext.in()) + " " + a_e.errorText.in();
    while (!texts.empty() && texts.back() == ' ')
        texts.pop_back();
    while (!texts.empty() && texts.front() == ' ')
        texts.erase(0, 1);
    std::fprintf(stderr, "tlx-peer-job: a call was refused with error %d%s%s\n",
                 static_cast<int>(a_e.errorCode), texts.empty() ? "" : ": ", texts.c_str());
}

} // namespace

int main(int argc, char** argv)
{
    Args args;
    if (!Parse(argc, argv, args))
    {
        std::fprintf(stderr, "usage: tlx-peer-job --bea PATH --library NAME --changer URL "
                             "--drive ADDR=URL... --tape SLOT=BARCODE... [--files MIB,...] "
                             "[--block KIB]\n");
        return 10;
    }
    try
    {
        ipc_Corba::Init(true, true, 1, argv);
        ipc_Corba::ActivatePOA();
        peer_Script script;
        auto* svc = new peer_Service_i(script);
        peer_Service_i::Program bea;
        bea.path = args.bea;
        bea.trailingArgs = {"--no-daemon"};
        bea.outFile = std::string(g_cmn.dirs.log + "tlx-bea.out");
        bea.env["TLX_SHMEM_RECALL"] = "no";
        svc->SetProgram(tlx::i_ZYNBEA, bea);
        auto agentOutput = [svc, bea](bool a_shm) mutable
        {
            bea.env["TLX_SHMEM_RECALL"] = a_shm ? "yes" : "no";
            bea.outFile = std::string(g_cmn.dirs.log + (a_shm ? "tlx-bea-shm.out" : "tlx-bea.out"));
            svc->SetProgram(tlx::i_ZYNBEA, bea);
        };
        PortableServer::ObjectId_var sid = ipc_Corba::Singleton().RootPOA()->activate_object(svc);
        CORBA::Object_var svcRef = ipc_Corba::Singleton().RootPOA()->id_to_reference(sid.in());
        ipc_Corba::Register(ipc_Corba::PathSvc(g_cmn.si.hostName), svcRef.in());
        CORBA::Object_var obj = ipc_Corba::ResolveRM(true);
        tlx::i_ResourceManager_var rm = tlx::i_ResourceManager::_narrow(obj);
        int rc = 1;
        {
            DemoJob demo(args, rm, agentOutput);
            try
            {
                rc = demo.Run();
            }
            catch (const tlx::i_ZynException& e)
            {
                ReportIDL(e);
            }
            catch (const zyn_BaseException& e)
            {
                std::fprintf(stderr, "tlx-peer-job: %s\n", e.GetFriendly().c_str());
            }
            // The agents this job started end with it.
            std::vector<tlx::i_BackEndAgent_var> agents = demo.m_agents;
            std::vector<std::string> removed;
            for (tlx::i_BackEndAgent_var& a : agents)
            {
                try
                {
                    CORBA::String_var id = a->GetUniqueID();
                    bool seen = false;
                    for (const std::string& r : removed)
                        seen = seen || r == id.in();
                    if (seen)
                        continue;
                    removed.emplace_back(id.in());
                    a->Remove();
                }
                catch (const CORBA::Exception&)
                {
                    // it may end before it answers
                }
            }
        }
        if (!svc->WaitAllEnded(60))
            svc->KillAll();
        ipc_Corba::Singleton().RootPOA()->deactivate_object(sid);
        svc->_remove_ref();
        return rc;
    }
    catch (const tlx::i_ZynException& e)
    {
        ReportIDL(e);
    }
    catch (const zyn_BaseException& e)
    {
        std::fprintf(stderr, "tlx-peer-job: %s\n", e.GetFriendly().c_str());
    }
    catch (const CORBA::Exception& e)
    {
        std::fprintf(stderr, "tlx-peer-job: %s\n", ipc_CORBAExceptionToString(e).c_str());
    }
    return 1;
}
