// The job's migration road through the resource manager's queue, across processes: tlx-rm on a
// fresh catalogue, a tgtd library (changer, two drives, four tapes), the library agent
// tlx-peer-la and tlx-bea daemons started by the service-daemon stand-in of this test, and the
// job stand-in (peer_migroad.h) in the test process. Nothing in the job picks a drive or a tape:
// the queue grants them, the resource manager's Load moves them, ExchangeResources hands over the
// next tape when a volume is full. Also: a higher-priority request queued behind a running job
// is granted first when the drive frees, and a pool the queue refuses ends the road with the
// queue's reason and leaves nothing reserved.

#include "sys_road_fixture.h"

namespace
{

using JobMigrationRoadTest = sys_RoadFixture;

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
            const tlx::i_ResourceList_t one = OneRequest();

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
