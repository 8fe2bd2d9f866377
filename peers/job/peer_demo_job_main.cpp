// tlx-peer-job: the job of the demo's road of one migration, with the host's service-daemon
// stand-in in the same process:
//   tlx-peer-job --bea PATH --library NAME --changer URL --drive ADDR=URL [--drive ...]
//                --tape SLOT=BARCODE [--tape ...] [--files MIB,MIB,...] [--block KIB]
// It seeds the resource manager's catalogue through CORBA (the library, its drives with their
// hosts, slots, a data pool, a partition, the tapes and their volumes), writes the files into the
// disk buffer, has the library agent ("la_<library>") load tapes by element address, reserves a
// back-end agent daemon through the resource manager (which starts tlx-bea through the service
// daemon stand-in), initialises the tapes it uses, migrates, hands over the next tape when the
// agent asks for one, and prints a line per file and a summary. Then it recalls every migrated
// file through the resource manager (peer_recall.h): to the disk buffer, and, when shMemRecall
// is set (TLX_SHMEM_RECALL), once more to shared memory through an agent started with that
// setting; each file is compared byte for byte with its original, with a line per file and a
// summary per road. Exit 0 when the migration succeeded and every file came back equal; 1
// otherwise; 10 for wrong arguments.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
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
#include "peer_recall.h"
#include "peer_script.h"
#include "peer_service.h"

namespace
{

struct Drive
{
    std::string addr; // element address = drive index
    std::string url;
    std::string name;
};
struct Tape
{
    std::string slot;
    std::string barcode;
    std::string volID;
    tlx::i_DBKey_t key = 0;
};

struct Args
{
    std::string bea, library, changer;
    std::vector<Drive> drives;
    std::vector<Tape> tapes;
    std::vector<uint64_t> filesMiB{1, 4, 16, 64, 1, 32, 8, 2};
    uint32_t blockKiB = 256;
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
           !a_args.drives.empty() && !a_args.tapes.empty() && !a_args.filesMiB.empty() &&
           a_args.blockKiB >= 64;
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
        tlx::i_Library_t lib{};
        lib.libraryName = m_args.library.c_str();
        lib.host = m_host.c_str();
        lib.controlDevice = m_args.changer.c_str();
        lib.mediaFamily = 3;
        m_rm->AddLibrary(lib);
        for (const Drive& d : m_args.drives)
        {
            tlx::i_Drive_t rec{};
            rec.libraryName = m_args.library.c_str();
            rec.driveName = d.name.c_str();
            rec.driveIndex = d.addr.c_str();
            rec.mediaFamily = 3;
            rec.drivePath = d.url.c_str();
            m_rm->AddDrive(rec);
            tlx::i_DriveHost_t h{};
            h.host = m_host.c_str();
            h.driveName = d.name.c_str();
            h.controlDevice = d.url.c_str();
            m_rm->AddDriveHost(h);
        }
        try
        {
            tlx::i_Partition_t part{};
            part.partitionName = "demo";
            CORBA::String_var uuid = m_rm->AddPartition(part);
            m_partID = uuid.in();
        }
        catch (const tlx::i_ZynException& e)
        {
            std::printf("partition: not stored by the resource manager (%s)\n", e.errorText.in());
        }
        const std::string poolPart = m_partID;
        if (m_partID.empty())
            m_partID = cmn_UUID_t::New().ToString();
        tlx::i_MediaPool_t pool{};
        pool.mediaPoolName = "demo-data";
        pool.mediaPoolType = 1;
        pool.mediaFamily = 3;
        pool.blockSize = m_args.blockKiB * 1024;
        pool.numOfVolumes = 1;
        pool.partitionUUIDString = poolPart.c_str();
        m_rm->AddMediaPool(pool);
        m_poolID = pool.poolUUIDString.in();
        for (Tape& t : m_args.tapes)
        {
            tlx::i_Slot_t s{};
            s.libraryName = m_args.library.c_str();
            s.slotAddr = t.slot.c_str();
            s.slotType = 2;
            m_rm->AddSlot(s);
            tlx::i_Medium_t m{};
            m.barcode = t.barcode.c_str();
            m.poolUUIDString = m_poolID.c_str();
            m.libraryName = m_args.library.c_str();
            m.slotAddr = t.slot.c_str();
            m.slotType = 2;
            m.mediumType = 31; // LTO: the family the drives take
            m.numOfVolumes = 1;
            t.key = m_rm->AddMedium(m);
            t.volID = cmn_UUID_t::New().ToString();
            tlx::i_MediumVol_t v{};
            v.mediumBarcode = t.barcode.c_str();
            v.medVolNr = 1;
            v.medVolId = t.volID.c_str();
            m_rm->AddMediumVol(v);
        }
        std::printf("catalogue: library %s, %zu drives, %zu tapes, pool demo-data\n",
                    m_args.library.c_str(), m_args.drives.size(), m_args.tapes.size());
    }

    // Files of the given sizes (random bytes) as the migration's disk-buffer file.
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
        for (size_t i = 0; i < m_args.filesMiB.size(); ++i)
        {
            std::string data(m_args.filesMiB[i] << 20, '\0');
            for (size_t k = 0; k + 8 <= data.size(); k += 8)
            {
                const uint64_t v = rnd();
                std::memcpy(&data[k], &v, 8);
            }
            p.AddFile(1000 + i, data.data(), data.size());
            total += data.size();
            m_originals[1000 + i] = std::move(data);
            std::printf("file %zu/%zu: %llu MiB written to the disk buffer\n", i + 1,
                        m_args.filesMiB.size(),
                        static_cast<unsigned long long>(m_args.filesMiB[i]));
            std::fflush(stdout);
        }
        p.Finish();
        out.close();
        if (!out)
            throw zyn_Error(ie_FATAL_ERROR, "Cannot write the disk buffer " + path);
        return total;
    }

    tlx::i_Resource_t Resource(const Drive& a_d, const Tape& a_t, bool a_withVolume)
    {
        tlx::i_Drive_t_var drive = m_rm->SelectDrive(a_d.name.c_str());
        tlx::i_Resource_t r{};
        r.resNum = 1;
        r.libraryName = m_args.library.c_str();
        r.libraryHost = m_host.c_str();
        r.driveKey = drive->driveKey;
        r.driveCtrlDevice = a_d.url.c_str();
        r.driveIndex = a_d.addr.c_str();
        r.driveHost = m_host.c_str();
        r.mediumKey = a_t.key;
        r.barcode = a_t.barcode.c_str();
        r.mediumFamily = 3;
        r.load = true;
        r.loadSlotAddr = a_t.slot.c_str();
        r.loadSlotType = 2;
        r.medVolNr = 1;
        r.medVolId = a_withVolume ? a_t.volID.c_str() : "";
        r.poolUUID = m_poolID.c_str();
        r.blockSize = m_args.blockKiB * 1024;
        return r;
    }

    // The library agent loads the tape into the drive (the job's load step).
    void LoadMedium(const Drive& a_d, const Tape& a_t)
    {
        LA()->Load(a_t.slot.c_str(), 2, false, a_d.addr.c_str(), a_t.barcode.c_str(), c_jobID);
        std::printf("library agent: %s loaded into %s (element %s)\n", a_t.barcode.c_str(),
                    a_d.name.c_str(), a_d.addr.c_str());
        std::fflush(stdout);
    }
    void UnloadMedium(const Drive& a_d, const Tape& a_t)
    {
        LA()->Unload(a_d.addr.c_str(), a_t.slot.c_str(), 2, false, a_t.barcode.c_str(), c_jobID);
    }

    int Run()
    {
        Seed();
        const uint64_t migID = 9001, bufID = 9001;
        const uint64_t bytes = WriteDiskBuffer(bufID, migID);

        tlx::i_JobParams jp{};
        ipc_Init::JobParamsInit(jp);
        jp.jobID = c_jobID;
        jp.partName = "demo";
        jp.partUUID = m_partID.c_str();
        jp.jobType = tlx::job_MIGRATION;
        jp.migID = migID;
        jp.bufId = bufID;
        auto* job = new peer_MigJob_i(jp);
        PortableServer::ObjectId_var jobOid =
            ipc_Corba::Singleton().RootPOA()->activate_object(job);
        tlx::i_Job_var jobRef = job->_this();
        tlx::i_BackEndAgent_var bea =
            m_rm->ReserveDaemon(tlx::i_ZYNBEA, m_host.c_str(), jobRef.in(), jp, 1);
        std::printf("back-end agent daemon reserved through the resource manager\n");
        job->SetAgent(bea);

        // Each tape of the road is loaded into its own drive and initialised.
        const size_t used = std::min(m_args.drives.size(), m_args.tapes.size());
        for (size_t i = 0; i < used; ++i)
        {
            LoadMedium(m_args.drives[i], m_args.tapes[i]);
            bea->UseResources(Resource(m_args.drives[i], m_args.tapes[i], false), false);
            tlx::i_VolInfo_t info{};
            info.volNum = 1;
            info.medVolID = m_args.tapes[i].volID.c_str();
            info.poolID = m_poolID.c_str();
            info.partID = m_partID.c_str();
            info.blockSize = m_args.blockKiB * 1024;
            info.partname = "demo";
            bea->Init(info);
            bea->ReleaseResources();
            std::printf("tape %s initialised\n", m_args.tapes[i].barcode.c_str());
        }
        size_t next = 1;
        job->SetNext(
            [&]() -> std::optional<tlx::i_Resource_t>
            {
                if (next >= used)
                    return std::nullopt;
                const size_t n = next++;
                std::printf("volume full: the migration goes on on %s\n",
                            m_args.tapes[n].barcode.c_str());
                std::fflush(stdout);
                return Resource(m_args.drives[n], m_args.tapes[n], true);
            });

        const auto start = std::chrono::steady_clock::now();
        bea->UseResources(Resource(m_args.drives[0], m_args.tapes[0], true), false);
        bea->Migrate();
        std::printf("migrating %zu files (%llu bytes) to %s...\n", m_args.filesMiB.size(),
                    static_cast<unsigned long long>(bytes), m_args.tapes[0].barcode.c_str());
        std::fflush(stdout);
        tlx::i_CompletionStatus_e status = tlx::i_UNKNOWN;
        const bool ended = job->WaitComplete(status, 3600);
        const double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        bea->ReleaseResources();
        m_rm->ReleaseDaemon(tlx::i_ZYNBEA, c_jobID, 1);
        m_bea = tlx::i_BackEndAgent::_duplicate(bea);

        std::printf("--- summary\n");
        std::printf("files:  %zu\n", m_args.filesMiB.size());
        std::printf("bytes:  %llu\n", static_cast<unsigned long long>(bytes));
        std::printf("time:   %.2f s, %.1f MB/s\n", secs, secs > 0 ? bytes / secs / 1e6 : 0.0);
        for (size_t i = 0; i < used && i < next; ++i)
        {
            tlx::i_MediumVol_t_var v = m_rm->SelectMediumVol(m_args.tapes[i].barcode.c_str(), 1);
            std::printf("volume: %s/1 used %lu MiB\n", m_args.tapes[i].barcode.c_str(),
                        static_cast<unsigned long>(v->volUsed));
        }
        std::printf("status: %s (%d)\n",
                    ended && status == tlx::i_SUCCEDED ? "succeeded" : "failed",
                    static_cast<int>(status));
        for (size_t i = 0; i < used; ++i)
            UnloadMedium(m_args.drives[i], m_args.tapes[i]);
        ipc_Corba::Singleton().RootPOA()->deactivate_object(jobOid);
        job->_remove_ref();
        if (!ended || status != tlx::i_SUCCEDED)
            return 1;
        std::vector<peer_RecallVolume> volumes;
        for (size_t i = 0; i < used && i < next; ++i)
            volumes.push_back({m_args.tapes[i].barcode, m_args.tapes[i].key, 1,
                               m_args.tapes[i].volID});
        return RecallAll(volumes) ? 0 : 1;
    }

    // Agents this job had the resource manager start.
    std::vector<tlx::i_BackEndAgent_var> m_agents;

private:
    // The recall roads: every file to the disk buffer, then (shMemRecall) to shared memory.
    bool RecallAll(const std::vector<peer_RecallVolume>& a_volumes)
    {
        std::printf("--- recall: the library and the partition registered with the resource "
                    "manager\n");
        tlx::i_Library_t_var lib = m_rm->SelectLibrary(m_args.library.c_str());
        m_rm->StartLA(lib.in());
        CORBA::String_var part = m_rm->RegisterPartition("demo");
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
        while (!m_inDrive.empty())
            UnloadFromDrive(m_inDrive.begin()->first);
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
        s.place = [this](const tlx::i_Resource_t& a_r) { Place(a_r); };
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
                media += (media.empty() ? "" : "+") + m_args.tapes.at(p.volume).barcode;
            const peer_Recalled r = a_road.Recall(f);
            const auto orig = m_originals.find(f.id);
            const bool same = r.status == tlx::i_SUCCEDED && r.ended && r.error.empty() &&
                              orig != m_originals.end() && r.data == orig->second;
            equal += same ? 1 : 0;
            bytes += r.data.size();
            secs += r.seconds;
            std::printf("recall %zu/%zu: file %llu, %zu bytes from %s, %.2f s, %.1f MB/s, %s\n",
                        i + 1, a_files.size(), static_cast<unsigned long long>(f.id),
                        r.data.size(), media.c_str(), r.seconds,
                        r.seconds > 0 ? r.data.size() / r.seconds / 1e6 : 0.0,
                        same ? "equal to the original" : "DIFFERS from the original");
            if (!same)
                std::printf("  status %d, file end %s, %s\n", static_cast<int>(r.status),
                            r.ended ? "read" : "missing", r.error.c_str());
            std::fflush(stdout);
        }
        const bool all = equal == a_files.size() && a_files.size() == m_originals.size();
        std::printf("--- recall summary (%s)\n", a_to);
        std::printf("files:  %zu of %zu\n", a_files.size(), m_originals.size());
        std::printf("bytes:  %llu\n", static_cast<unsigned long long>(bytes));
        std::printf("time:   %.2f s, %.1f MB/s\n", secs, secs > 0 ? bytes / secs / 1e6 : 0.0);
        std::printf("equal:  %s\n", all ? "all files equal to their originals" : "NOT all equal");
        std::fflush(stdout);
        return all;
    }

    const Drive& DriveAt(const std::string& a_addr) const
    {
        for (const Drive& d : m_args.drives)
        {
            if (d.addr == a_addr)
                return d;
        }
        throw zyn_Error(ie_INVALID_ARG, "No drive at element " + a_addr);
    }
    const Tape& TapeOf(const std::string& a_barcode) const
    {
        for (const Tape& t : m_args.tapes)
        {
            if (t.barcode == a_barcode)
                return t;
        }
        throw zyn_Error(ie_INVALID_ARG, "No tape " + a_barcode);
    }
    void UnloadFromDrive(const std::string& a_addr)
    {
        const auto it = m_inDrive.find(a_addr);
        if (it == m_inDrive.end())
            return;
        const Tape& t = TapeOf(it->second);
        UnloadMedium(DriveAt(a_addr), t);
        m_rm->MediumUnLoaded(m_args.library.c_str(), t.barcode.c_str(), t.slot.c_str(), 2);
        m_inDrive.erase(it);
    }
    // Puts the medium of an assigned recall resource into its drive, as the library agent would,
    // and tells the resource manager where it is.
    void Place(const tlx::i_Resource_t& a_r)
    {
        const std::string addr = a_r.driveIndex.in();
        const Drive& d = DriveAt(addr);
        const Tape& t = TapeOf(a_r.barcode.in());
        const auto it = m_inDrive.find(addr);
        if (it != m_inDrive.end() && it->second == t.barcode)
            return;
        for (const auto& in : m_inDrive)
        {
            if (in.second == t.barcode)
                throw zyn_Error(ie_PRECONDITION, t.barcode + " is in another drive");
        }
        UnloadFromDrive(addr);
        LoadMedium(d, t);
        m_rm->MediumLoaded(m_args.library.c_str(), t.barcode.c_str(), addr.c_str(), false);
        m_inDrive[addr] = t.barcode;
    }

    tlx::i_LibraryAgent_var LA()
    {
        CORBA::Object_var obj = ipc_Corba::ResolveLA(m_host, m_args.library, true);
        return tlx::i_LibraryAgent::_narrow(obj);
    }

public:
    tlx::i_BackEndAgent_var m_bea;

private:
    static constexpr tlx::i_JobID_t c_jobID = 7001;
    Args m_args;
    tlx::i_ResourceManager_var m_rm;
    std::string m_host;
    std::string m_partID;
    std::string m_poolID;
    AgentOutput_f m_agentOutput;
    std::map<uint64_t, std::string> m_originals;
    std::map<std::string, std::string> m_inDrive; // drive element -> barcode
};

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
                std::fprintf(stderr, "tlx-peer-job: %d %s %s\n", static_cast<int>(e.errorCode),
                             e.errorContext.in(), e.errorText.in());
            }
            catch (const zyn_BaseException& e)
            {
                std::fprintf(stderr, "tlx-peer-job: %s\n", e.GetFriendly().c_str());
            }
            // The agents this job started end with it.
            std::vector<tlx::i_BackEndAgent_var> agents = demo.m_agents;
            if (!CORBA::is_nil(demo.m_bea))
                agents.push_back(demo.m_bea);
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
        std::fprintf(stderr, "tlx-peer-job: %d %s %s\n", static_cast<int>(e.errorCode),
                     e.errorContext.in(), e.errorText.in());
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
