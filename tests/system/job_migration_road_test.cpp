// The job's migration road through the resource manager's queue, across processes: tlx-rm on a
// fresh catalogue, a tgtd library (changer, two drives, four tapes), the library agent
// tlx-peer-la and tlx-bea daemons started by the service-daemon stand-in of this test, and the
// job stand-in (peer_migroad.h) in the test process. Nothing in the job picks a drive or a tape:
// the queue grants them, the resource manager's Load moves them, ExchangeResources hands over the
// next tape when a volume is full. Also: a higher-priority request queued behind a running job
// is granted first when the drive frees, and a pool the queue refuses ends the road with the
// queue's reason and leaves nothing reserved.

#include <unistd.h>

#include <algorithm>
#include <fstream>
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

class JobMigrationRoadTest : public sys_RmFixture
{
protected:
    JobMigrationRoadTest() : sys_RmFixture(c_host) {}

    void SetUp() override
    {
        sys_RmFixture::SetUp();
        // One drive for migrations, so that requests wait for each other.
        pf_File file;
        cfg_Server cfg;
        cfg.maxDrivesMigration = 1;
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

        tlx::i_ResourceManager_var rm = StartRM(TLX_RM_PATH, Env(), c_timeout);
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
    void InitAll(tlx::i_ResourceManager_ptr a_rm)
    {
        peer_QueueJob init(Job(a_rm, 900, tlx::job_INIT));
        std::vector<peer_InitTape> tapes;
        for (const peer_TapeLibrary::Tape& t : m_lib.tapes)
            tapes.push_back({t.barcode, t.key, 1});
        peer_InitMedia(init, tapes, m_lib.poolUUID, c_blockSize);
    }
    // The disk-buffer file of the migration: random files of the given sizes; its size.
    uint64_t WriteDiskBuffer(const std::vector<size_t>& a_sizes)
    {
        std::ofstream f(std::string(m_dirs.diskbuf + std::to_string(c_bufID)), std::ios::binary);
        df_MigrationPacker p(c_migID, c_blockSize,
                             [&](uint8_t* a_b, uint32_t a_n)
                             { f.write(reinterpret_cast<char*>(a_b), a_n); });
        std::mt19937_64 rnd(3);
        uint64_t id = 5000, total = 0;
        for (size_t n : a_sizes)
        {
            std::string data(n, '\0');
            for (char& c : data)
                c = static_cast<char>(rnd());
            p.AddFile(++id, data.data(), data.size());
            total += n;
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

// Index of the first note at or after a_from that contains a_text; notes.size() when none.
size_t Find(const std::vector<std::string>& a_notes, size_t a_from, const std::string& a_text)
{
    for (size_t i = a_from; i < a_notes.size(); ++i)
    {
        if (a_notes[i].find(a_text) != std::string::npos)
            return i;
    }
    return a_notes.size();
}

TEST_F(JobMigrationRoadTest, TheQueueGrantsLoadsAndExchangesEveryTapeOfTheMigration)
{
    SKIP_WITHOUT_TGT_m();
    Guard(
        [&]
        {
            tlx::i_ResourceManager_var rm = Start(24);
            ASSERT_FALSE(CORBA::is_nil(rm)) << Output();
            InitAll(rm);
            // More than one 24 MB tape holds.
            const uint64_t bytes = WriteDiskBuffer({9 << 20, 12 << 20, 7 << 20, 5 << 20});
            const size_t from = Notes().size();
            peer_Migrated run;
            {
                peer_QueueJob job(Job(rm, 901, tlx::job_MIGRATION));
                peer_MigrationRoad::Setup s;
                s.poolUUID = m_lib.poolUUID;
                s.bufSize = bytes;
                s.blockSize = c_blockSize;
                run = peer_MigrationRoad(job, s).Run();
            }
            ASSERT_TRUE(run.ended) << Output();
            ASSERT_EQ(run.status, tlx::i_SUCCEDED) << Output();
            ASSERT_EQ(run.grants.size(), 2u) << Output();

            // The job's calls in the order of the road.
            const std::vector<std::string> notes = Notes();
            size_t at = from;
            for (const std::string step :
                 {"disk buffer", "request queued", "granted drive", "loaded from slot",
                  "agent daemon reserved", "migrating to", "volume full on", "exchange queued",
                  "granted drive", "loaded from slot", "the migration goes on on",
                  "resources, agent daemon and buffers given back"})
            {
                const size_t next = Find(notes, at, step);
                ASSERT_LT(next, notes.size()) << "no \"" << step << "\" after note " << at;
                at = next + 1;
            }

            // The granted tapes' volumes hold what was written: the first is full, together they
            // hold the files; the tapes sit in the drives the queue granted.
            uint64_t usedMiB = 0;
            for (size_t i = 0; i < run.grants.size(); ++i)
            {
                const tlx::i_Resource_t& g = run.grants[i];
                tlx::i_MediumVol_t_var v = rm->SelectMediumVol(g.barcode.in(), g.medVolNr);
                usedMiB += v->volUsed;
                EXPECT_EQ((v->status & mvst_FULL) != 0, i == 0) << g.barcode.in();
                tlx::i_Medium_t_var m = rm->SelectMedium(g.barcode.in());
                tlx::i_Drive_t_var d = rm->SelectDrive(m->driveName.in());
                EXPECT_STREQ(d->driveIndex.in(), g.driveIndex.in()) << g.barcode.in();
            }
            EXPECT_STRNE(run.grants[0].barcode.in(), run.grants[1].barcode.in());
            EXPECT_GE(usedMiB, bytes >> 20);
            EXPECT_LE(usedMiB, (bytes >> 20) + 2);
            ExpectAllFree(rm);
            peer_UnloadAll(rm, m_lib.library, m_lib.host, 901, m_lib.Home(), Recorder());
            RemoveRM(rm);
        });
}

TEST_F(JobMigrationRoadTest, AHigherPriorityRequestQueuedBehindARunningJobIsGrantedFirst)
{
    SKIP_WITHOUT_TGT_m();
    Guard(
        [&]
        {
            tlx::i_ResourceManager_var rm = Start(16);
            ASSERT_FALSE(CORBA::is_nil(rm)) << Output();
            InitAll(rm);
            tlx::i_Resource_t req{};
            req.resNum = 1;
            req.poolUUID = m_lib.poolUUID.c_str();
            req.blockSize = c_blockSize;
            req.resRequested = true;
            tlx::i_ResourceList_t one;
            one.length(1);
            one[0] = req;

            peer_QueueJob running(Job(rm, 911, tlx::job_MIGRATION));
            tlx::i_ResourceList_t held = running.Get(one);
            // The only migration drive is taken: both requests wait, the low one queued first.
            peer_QueueJob low(Job(rm, 912, tlx::job_MIGRATION, 10));
            peer_QueueJob high(Job(rm, 913, tlx::job_MIGRATION, 90));
            rm->GetResources(low.Ref(), low.Params(), one);
            rm->GetResources(high.Ref(), high.Params(), one);
            ASSERT_TRUE(sys_WaitUntil(
                [&]
                {
                    tlx::i_JobParamsSeq_t_var jobs = rm->GetAllJobs();
                    return jobs->length() == 2;
                },
                c_timeout));
            tlx::i_ResourceList_t got;
            int code = 0;
            EXPECT_FALSE(low.Job().WaitAssigned(got, code, 1));
            EXPECT_FALSE(high.Job().WaitAssigned(got, code, 1));

            running.Release(held);
            ASSERT_TRUE(high.Job().WaitAssigned(got, code, c_timeout)) << code << "\n" << Output();
            EXPECT_FALSE(low.Job().WaitAssigned(held, code, 2)) << "granted beside the higher one";
            high.Release(got);
            ASSERT_TRUE(low.Job().WaitAssigned(held, code, c_timeout)) << code << "\n" << Output();
            low.Release(held);
            ExpectAllFree(rm);
            RemoveRM(rm);
        });
}

TEST_F(JobMigrationRoadTest, ARefusedPoolEndsTheRoadWithTheQueuesReasonAndNothingStaysReserved)
{
    SKIP_WITHOUT_TGT_m();
    Guard(
        [&]
        {
            tlx::i_ResourceManager_var rm = Start(16);
            ASSERT_FALSE(CORBA::is_nil(rm)) << Output();
            // No tape of the pool can be used: the pool is offline.
            rm->MediaPoolStatusSet(m_lib.poolUUID.c_str(), pst_OFFLINE);
            const uint64_t bytes = WriteDiskBuffer({1 << 20});
            {
                peer_QueueJob job(Job(rm, 921, tlx::job_MIGRATION));
                peer_MigrationRoad::Setup s;
                s.poolUUID = m_lib.poolUUID;
                s.bufSize = bytes;
                s.blockSize = c_blockSize;
                try
                {
                    peer_MigrationRoad(job, s).Run();
                    ADD_FAILURE() << "the road ran on an offline pool";
                }
                catch (const zyn_Error& e)
                {
                    EXPECT_EQ(e.GetError(), ie_RESOURCE_OFFLINE);
                    EXPECT_NE(e.GetFriendly().find("error 9008 (the resources are offline)"),
                              std::string::npos)
                        << e.GetFriendly();
                }
            }
            EXPECT_EQ(m_svcScript.Count("Execute"), 1u) << "only the library agent was started";
            // Both buffers came back: the whole buffer can be reserved again.
            EXPECT_TRUE(rm->ReserveDiskBuffer(922, bytes, tlx::job_MIGRATION));
            rm->ReleaseDiskBuffer(922, bytes);
            tlx::i_JobParamsSeq_t_var jobs = rm->GetAllJobs();
            EXPECT_EQ(jobs->length(), 0u);
            for (const peer_TapeLibrary::Drive& d : m_lib.drives)
            {
                tlx::i_Drive_t_var rec = rm->SelectDrive(d.name.c_str());
                EXPECT_EQ(rec->status & dst_IN_USE, 0u) << d.name;
            }
            RemoveRM(rm);
        });
}

} // namespace
