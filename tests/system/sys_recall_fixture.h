#pragma once
// The frame of the recall process tests: the migration frame, with the job's recall road through
// the resource manager and the agent daemon; the tapes stay in the drives they were written in.
#include <unistd.h>

#include "peer_recall.h"
#include "sys_migration_fixture.h"

class sys_RecallFixture : public sys_MigrationFixture
{
protected:
    // The job reads the rebuilt FRI and the disk buffer below the processes' root; the agents
    // write their events to the event log there.
    void SetUp() override
    {
        sys_MigrationFixture::SetUp();
        g_cmn.dirs.SetRoot(m_root);
        cmn_CreatePath(g_cmn.dirs.log, 0700);
    }
    void TearDown() override
    {
        sys_MigrationFixture::TearDown();
        g_cmn.dirs.SetRoot(cmn_GetEnvVariable("TLX_ROOT"));
    }
    // Shared-memory names are machine-wide: the buffer id carries the test's process id.
    static UInt64_t BufID(tlx::i_JobID_t a_jobID)
    {
        return 1000000 + UInt64_t(::getpid() % 100000) * 10 + a_jobID % 10;
    }
    // A recall road of job a_jobID through the agent daemon; the tapes stay in their drives.
    std::unique_ptr<peer_RecallRoad> Road(tlx::i_ResourceManager_ptr a_rm, tlx::i_JobID_t a_jobID,
                                          bool a_shm)
    {
        peer_RecallRoad::Setup s;
        s.rm = tlx::i_ResourceManager::_duplicate(a_rm);
        s.poa = PortableServer::POA::_duplicate(RootPoa());
        s.host = "dh";
        s.jobID = a_jobID;
        s.partName = "part1";
        s.partUUID = m_partID;
        s.bufId = BufID(a_jobID);
        s.blockSize = c_blockSize;
        s.sharedMemory = a_shm;
        s.mediumFamily = 3;
        s.timeout = c_timeout;
        s.place = [this](const tlx::i_Resource_t& a_r)
        {
            // No changer: the resource manager must name the drive the tape sits in.
            EXPECT_FALSE(a_r.load) << a_r.barcode.in();
            EXPECT_EQ(m_driveIndex[a_r.barcode.in()], a_r.driveIndex.in());
        };
        return std::make_unique<peer_RecallRoad>(std::move(s));
    }
    // The catalogue learns that every tape sits in its drive, as from a library agent; the
    // volumes of the tapes.
    std::vector<peer_RecallVolume> TapesInDrives(tlx::i_ResourceManager_ptr a_rm)
    {
        std::vector<peer_RecallVolume> volumes;
        for (const sys_Tape& t : m_tapes)
        {
            tlx::i_Drive_t_var d = a_rm->SelectDrive(t.drive.c_str());
            m_driveIndex[t.barcode] = d->driveIndex.in();
            a_rm->MediumLoaded("L1", t.barcode.c_str(), d->driveIndex.in(), false);
            volumes.push_back({t.barcode, t.res.mediumKey, 1, t.volID});
        }
        return volumes;
    }

    // After the migration by a_bea: its agent given back, the tapes in their drives (their
    // volumes in a_volumes), and a recall road of job 4801 reserved, whose agent writes to the
    // disk buffer whatever the environment says.
    std::unique_ptr<peer_RecallRoad>
    DiskRoadAfterMigration(tlx::i_ResourceManager_ptr a_rm, tlx::i_BackEndAgent_ptr a_bea,
                           std::vector<peer_RecallVolume>& a_volumes)
    {
        a_bea->ReleaseResources();
        a_rm->ReleaseDaemon(tlx::i_ZYNBEA, JobParams().jobID, 1);
        a_volumes = TapesInDrives(a_rm);
        SetAgentSetting("TLX_SHMEM_RECALL", "no", "bea.out");
        std::unique_ptr<peer_RecallRoad> road = Road(a_rm, 4801, false);
        road->Reserve();
        return road;
    }

    std::map<std::string, std::string> m_driveIndex; // barcode -> index of the drive it is in
};
