#pragma once
// The frame of the job road's process tests: tlx-rm on a fresh catalogue, a tgtd library
// (changer, two drives, four tapes), the library agent tlx-peer-la and tlx-bea daemons started by
// the service-daemon stand-in of the test, and the job stand-ins (peer_migroad.h) in the test
// process.

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <random>

#include "changer_test_util.h"
#include "df_pack.h"
#include "ipc.h"
#include "peer_migjob.h"
#include "peer_migroad.h"
#include "rmdb.h"
#include "sys_guard.h"
#include "sys_rm_fixture.h"

namespace
{

const char* const c_host = "roadhost";
const unsigned c_timeout = 120; // seconds; only a hung process reaches it
const uint32_t c_blockSize = 256 * 1024;
const uint64_t c_bufID = 61;
const uint64_t c_migID = 601;

class sys_RoadFixture : public sys_RmFixture
{
protected:
    sys_RoadFixture() : sys_RmFixture(c_host) {}

    void SetUp() override
    {
        sys_RmFixture::SetUp();
        // One drive for migrations (unless a test allows more), so that requests wait for each
        // other.
        pf_File file;
        cfg_Server cfg;
        cfg.maxDrivesMigration = m_migrationDrives;
        cfg.Revert(file, "test");
        file.Write(m_dirs.cfgSys + "latest");
        cmn_CreatePath(m_dirs.fri, 0755);
        m_tgtUp = m_tgt.Start(&m_why);
    }
    void TearDown() override
    {
        m_tgt.Stop();
        sys_RmFixture::TearDown();
    }
    std::map<std::string, std::string> Env() const
    {
        std::map<std::string, std::string> extra = {{"TLX_SHMEM_RECALL", "no"}};
        for (const char* name : {"TLX_DEBUG", "TLX_DEBUG_FILE"})
        {
            if (const char* v = std::getenv(name))
                extra[name] = v;
        }
        return sys_RmFixture::Env(extra);
    }
    // The environment of the resource manager's first start (Start).
    virtual std::map<std::string, std::string> RMEnv() const { return Env(); }
    std::string Output() const
    {
        return RMOutput() + sys_ReadFile(m_root + "/la.out") + sys_ReadFile(m_root + "/bea.out") +
               sys_ReadFile(m_root + "/var/opt/tlx/log/tlx_events.log");
    }

    // tlx-rm running, the library of a_tapes seeded, registered and inventoried.
    tlx::i_ResourceManager_ptr Start(unsigned a_tapeMB)
    {
        tgt_Target::Changer spec;
        std::vector<std::string> slots = {"RD0001L5", "RD0002L5", "RD0003L5", "RD0004L5", ""};
        const int tid = m_tgt.AddTarget("road");
        for (int lun = 1; lun <= 2; ++lun)
        {
            m_tgt.AddTape(tid, lun, "DRV" + std::to_string(lun), 8, false);
            spec.driveLUNs.push_back(lun);
        }
        spec.slotBarcodes = slots;
        spec.slotSizeMB = a_tapeMB;
        spec.spareDrives = 1;
        spec.driveStart = 256;
        spec.slotStart = 1024;
        m_tgt.AddChanger(tid, 3, spec);
        m_tgt.Bind(tid);
        m_lib.library = "ROADLIB";
        m_lib.host = c_host;
        m_lib.changer = m_tgt.URL(tid, 3);
        m_lib.drives = {{"256", m_tgt.URL(tid, 1), "RD256"}, {"257", m_tgt.URL(tid, 2), "RD257"}};
        for (size_t i = 0; i + 1 < slots.size(); ++i)
            m_lib.tapes.push_back({std::to_string(1024 + i), slots[i], "", 0});
        m_lib.blockSize = c_blockSize;
        m_lib.partName = "roadpart";

        peer_Service_i::Program la;
        la.path = TLX_PEER_LA_PATH;
        la.leadingArgs = {"--changer", m_lib.changer, "--record", m_root + "/la.rec"};
        la.env = Env();
        la.outFile = m_root + "/la.out";
        m_svc->SetProgram(tlx::i_ZYNLAS, la);
        peer_Service_i::Program bea;
        bea.path = TLX_BEA_PATH;
        bea.trailingArgs = {"--no-daemon"};
        bea.env = Env();
        bea.outFile = m_root + "/bea.out";
        m_svc->SetProgram(tlx::i_ZYNBEA, bea);

        tlx::i_ResourceManager_var rm = StartRM(TLX_RM_PATH, RMEnv(), c_timeout);
        if (CORBA::is_nil(rm) || !sys_WaitStartUpEnd(*m_rm, m_mifScript, c_timeout))
            return tlx::i_ResourceManager::_nil();
        peer_SeedTapeLibrary(rm, m_lib, Recorder());
        peer_RegisterTapeLibrary(
            rm, m_lib, [&] { return Resolve(ipc_Corba::PathLA(c_host, m_lib.library)); },
            Recorder());
        return rm._retn();
    }
    peer_Note_f Recorder()
    {
        return [this](const std::string& a_line)
        {
            std::lock_guard<std::mutex> l(m_notesMx);
            m_notes.push_back(a_line);
        };
    }
    std::vector<std::string> Notes()
    {
        std::lock_guard<std::mutex> l(m_notesMx);
        return m_notes;
    }
    peer_QueueJob::Setup Job(tlx::i_ResourceManager_ptr a_rm, tlx::i_JobID_t a_id,
                             tlx::i_JobType_e a_type, int32_t a_modifier = 0)
    {
        peer_QueueJob::Setup s;
        s.rm = tlx::i_ResourceManager::_duplicate(a_rm);
        s.poa = PortableServer::POA::_duplicate(RootPoa());
        ipc_Init::JobParamsInit(s.params);
        s.params.jobID = a_id;
        // A partition job's key is the partition's and class's priorities, phase and waiting
        // time; the job moves it with its modifier.
        s.params.priorityModifier = a_modifier;
        s.params.partName = m_lib.partName.c_str();
        s.params.partUUID = m_lib.partUUID.c_str();
        s.params.jobType = a_type;
        s.params.migID = c_migID;
        s.params.bufId = c_bufID;
        s.params.startTime = static_cast<CORBA::Long>(time(nullptr));
        s.mediumFamily = 3;
        s.home = m_lib.Home();
        s.note = Recorder();
        s.timeout = c_timeout;
        return s;
    }
    // One migration drive and tape of the library's pool.
    tlx::i_ResourceList_t OneRequest() const
    {
        tlx::i_Resource_t req{};
        req.resNum = 1;
        req.poolUUID = m_lib.poolUUID.c_str();
        req.blockSize = c_blockSize;
        req.resRequested = true;
        tlx::i_ResourceList_t one;
        one.length(1);
        one[0] = req;
        return one;
    }
    void InitAll(tlx::i_ResourceManager_ptr a_rm)
    {
        peer_QueueJob init(Job(a_rm, 900, tlx::job_INIT));
        std::vector<peer_InitTape> tapes;
        for (const peer_TapeLibrary::Tape& t : m_lib.tapes)
            tapes.push_back({t.barcode, t.key, 1});
        peer_InitMedia(init, tapes, m_lib.poolUUID, c_blockSize);
    }
    // The disk-buffer file of the migration: random files of the given sizes (ids from
    // a_firstId on); its size. a_blocks, when given, receives the file's blocks, a_files each
    // file's bytes in order.
    uint64_t WriteDiskBuffer(const std::vector<size_t>& a_sizes,
                             std::vector<std::string>* a_blocks = nullptr,
                             uint64_t a_bufId = c_bufID, uint64_t a_migId = c_migID,
                             uint64_t a_firstId = 5001, std::vector<std::string>* a_files = nullptr)
    {
        std::ofstream f(std::string(m_dirs.diskbuf + std::to_string(a_bufId)), std::ios::binary);
        df_MigrationPacker p(a_migId, c_blockSize,
                             [&](uint8_t* a_b, uint32_t a_n)
                             {
                                 f.write(reinterpret_cast<char*>(a_b), a_n);
                                 if (a_blocks != nullptr)
                                     a_blocks->emplace_back(reinterpret_cast<char*>(a_b), a_n);
                             });
        std::mt19937_64 rnd(3);
        uint64_t id = a_firstId, total = 0;
        for (size_t n : a_sizes)
        {
            std::string data(n, '\0');
            for (char& c : data)
                c = static_cast<char>(rnd());
            p.AddFile(id++, data.data(), data.size());
            total += n;
            if (a_files != nullptr)
                a_files->push_back(std::move(data));
        }
        p.Finish();
        f.close();
        return total;
    }
    // Nothing held: no request queued, no drive or tape in use, and the agent daemon free (a
    // new reservation takes it without a new start).
    void ExpectAllFree(tlx::i_ResourceManager_ptr a_rm)
    {
        tlx::i_JobParamsSeq_t_var jobs = a_rm->GetAllJobs();
        EXPECT_EQ(jobs->length(), 0u);
        for (const peer_TapeLibrary::Drive& d : m_lib.drives)
        {
            tlx::i_Drive_t_var rec = a_rm->SelectDrive(d.name.c_str());
            EXPECT_EQ(rec->status & dst_IN_USE, 0u) << d.name;
        }
        for (const peer_TapeLibrary::Tape& t : m_lib.tapes)
        {
            tlx::i_Medium_t_var m = a_rm->SelectMedium(t.barcode.c_str());
            EXPECT_EQ(m->status & rmdb_MEDIUM_IN_USE, 0u) << t.barcode;
        }
        const size_t started = m_svcScript.Count("Execute");
        peer_QueueJob probe(Job(a_rm, 990, tlx::job_MIGRATION));
        tlx::i_Resource_t r{};
        r.resNum = 1;
        r.driveHost = c_host;
        probe.Reserve(r);
        probe.ReleaseAgent();
        EXPECT_EQ(m_svcScript.Count("Execute"), started);
    }
    void RemoveRM(tlx::i_ResourceManager_ptr a_rm)
    {
        int status = -1;
        EXPECT_TRUE(sys_RemoveAndWait(a_rm, *m_rm, c_timeout, status)) << Output();
        EXPECT_EQ(status, 0) << Output();
        EXPECT_TRUE(m_svc->WaitAllEnded(c_timeout)) << Output();
    }

    // Runs a_body; an exception fails the test with its texts and the processes' output.
    template <typename F> void Guard(F&& a_body)
    {
        sys_Guard(std::forward<F>(a_body), [this] { return Output(); });
    }

    unsigned m_migrationDrives = 1; // the configuration's limit, set before SetUp
    tgt_Target m_tgt;
    bool m_tgtUp = false;
    std::string m_why;
    peer_TapeLibrary m_lib;
    std::mutex m_notesMx;
    std::vector<std::string> m_notes;
};

#define SKIP_WITHOUT_TGT_m()                                                                       \
    if (!m_tgtUp)                                                                                  \
    GTEST_SKIP() << "tgtd cannot start: " << m_why

} // namespace
