/*
 * Carries a test from empty tapes to a byte-for-byte comparison. AddTape collects tapes in
 * m_tapes; Begin enters them in the resource manager's catalogue, reserves an agent for the job
 * servant and initialises each volume. WriteDiskBuffer lays down the blocks that Migrate has the
 * agent write, and ReadTape with ExpectBlocks checks the result. Tapes must therefore be added
 * before Begin, and the buffer file must be there before Migrate. Pool and partition ids are kept
 * in members so that catalogue, job and volume agree on them.
 */
#pragma once
// The frame of the migration and recall process tests: tlx-bea started by the service-daemon
// stand-in and reserved through the resource manager (tlx-sys-rmhost), tapes on tgtd each in a
// drive of its own, a job stand-in that hands over drive, medium and volume; the disk-buffer
// file of a migration and the reading of a tape back block by block.
#include <arpa/inet.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>

#include "bea_drive.h"
#include "bea_medium.h"
#include "bea_volume.h"
#include "cmn.h"
#include "df_fri.h"
#include "df_pack.h"
#include "ipc.h"
#include "ipc_log.h"
#include "peer_migjob.h"
#include "sys_bea_fixture.h"
#include "sys_guard.h"
#include "sys_tape_read.h"
#include "tgt_target.h"

// Packer, resource, volume and tape reading all take this size, so they have to change together.
inline const UInt32_t c_blockSize = 65536;
// Links the job to its data: it goes into the job parameters and is also the name of the file,
// diskbuf/77.
inline const UInt64_t c_bufID = 77;
inline const UInt64_t c_migID = 501;

struct sys_Tape
{
    std::string barcode;
    std::string url;
    std::string drive;
    std::string volID;
    // Empty until Catalogue fills it, since the drive and medium keys come from the resource
    // manager.
    tlx::i_Resource_t res{};
};

class sys_MigrationFixture : public sys_BeaFixture
{
protected:
    void SetUp() override
    {
        sys_BeaFixture::SetUp();
        // A failed start does not fail the test here: m_why keeps the reason, and the test itself
        // has to skip with SKIP_WITHOUT_TGT_m.
        if (!m_tgt.Start(&m_why))
            return;
        m_tid = m_tgt.AddTarget("mig");
    }
    void TearDown() override
    {
        // Still null when the test was skipped or ended before Begin created the job.
        if (m_job != nullptr)
        {
            PortableServer::ObjectId_var id = RootPoa()->servant_to_id(m_job);
            RootPoa()->deactivate_object(id);
            m_job->_remove_ref();
        }
        m_tgt.Stop();
        sys_BeaFixture::TearDown();
    }

    // A tape in its own drive (LUN), recorded in the catalogue with a fresh volume UUID.
    sys_Tape AddTape(const std::string& a_barcode, int a_lun, unsigned a_sizeMB)
    {
        sys_Tape t;
        t.barcode = a_barcode;
        m_tgt.AddTape(m_tid, a_lun, a_barcode, a_sizeMB);
        t.url = m_tgt.URL(m_tid, a_lun);
        // The LUN names the drive, so each tape needs a LUN of its own; LUN 2 gives D2.
        t.drive = "D" + std::to_string(a_lun);
        t.volID = cmn_UUID_t::New().ToString();
        m_tapes.push_back(t);
        // The caller gets a copy whose res stays empty. After Begin, take the tape from m_tapes
        // when its resource is needed, as for Migrate.
        return t;
    }
    // Enters every tape's drive, host device, medium and volume, then reads the keys back into
    // m_tapes. The resource manager must already run and know a pool "Data" and a drive D1.
    void Catalogue(tlx::i_ResourceManager_ptr a_rm)
    {
        tlx::i_MediaPoolSeq_t_var pools = a_rm->SelectAllMediaPools();
        for (CORBA::ULong i = 0; i < pools->length(); ++i)
        {
            if (std::string(pools[i].mediaPoolName.in()) == "Data")
                m_poolID = pools[i].poolUUIDString.in();
        }
        tlx::i_Drive_t_var d1 = a_rm->SelectDrive("D1");
        for (sys_Tape& t : m_tapes)
        {
            if (t.drive != "D1")
            {
                // D1 serves as the template: a further drive differs from it only in name and
                // index. D1 itself is already there, so the other branch only points its host
                // entry at the tape's URL.
                tlx::i_Drive_t d = d1.in();
                d.driveName = t.drive.c_str();
                d.driveIndex = t.drive.c_str();
                a_rm->AddDrive(d);
                tlx::i_DriveHost_t h{};
                // The same host name the service daemon is registered under and ReserveDaemon asks
                // for, so the agent runs where the drives are attached.
                h.host = "dh";
                h.driveName = t.drive.c_str();
                h.controlDevice = t.url.c_str();
                a_rm->AddDriveHost(h);
            }
            else
            {
                tlx::i_DriveHost_t h{};
                h.host = "dh";
                h.driveName = "D1";
                h.controlDevice = t.url.c_str();
                a_rm->UpdateDriveHost(h);
            }
            tlx::i_Medium_t m{};
            m.barcode = t.barcode.c_str();
            m.poolUUIDString = m_poolID.c_str();
            m.libraryName = "L1";
            m.slotAddr = "";
            m.mediumType = 31;
            m.numOfVolumes = 1;
            a_rm->AddMedium(m);
            tlx::i_MediumVol_t v{};
            v.mediumBarcode = t.barcode.c_str();
            v.medVolNr = 1;
            v.medVolId = t.volID.c_str();
            v.volSize = 1000;
            a_rm->AddMediumVol(v);
            // Read back after the inserts because the resource needs the keys as the resource
            // manager holds them; d carried over the key of D1.
            tlx::i_Drive_t_var drive = a_rm->SelectDrive(t.drive.c_str());
            tlx::i_Medium_t_var medium = a_rm->SelectMedium(t.barcode.c_str());
            t.res = tlx::i_Resource_t{};
            t.res.resNum = 1;
            t.res.libraryName = "L1";
            t.res.driveKey = drive->driveKey;
            t.res.driveCtrlDevice = t.url.c_str();
            t.res.driveHost = "dh";
            t.res.mediumKey = medium->mediumKey;
            t.res.barcode = t.barcode.c_str();
            t.res.mediumFamily = 3;
            t.res.medVolNr = 1;
            t.res.medVolId = t.volID.c_str();
            t.res.poolUUID = m_poolID.c_str();
            t.res.blockSize = c_blockSize;
        }
    }
    // Starts the road: resource manager, catalogue, job, agent; every tape initialised.
    tlx::i_BackEndAgent_ptr Begin(tlx::i_ResourceManager_var& a_rm)
    {
        // The order matters: the catalogue needs the running resource manager, and ReserveAndInit
        // needs the pool id and resources that Catalogue fills in.
        m_tgt.Bind(m_tid);
        EXPECT_TRUE(StartHost(a_rm)) << Output();
        Catalogue(a_rm);
        const tlx::i_JobParams jp = JobParams();
        // The fixture owns this reference and gives it up in TearDown.
        m_job = new peer_MigJob_i(jp);
        return ReserveAndInit(a_rm);
    }
    // The parameters of the migration job.
    tlx::i_JobParams JobParams() const
    {
        tlx::i_JobParams jp{};
        ipc_Init::JobParamsInit(jp);
        jp.jobID = 4800;
        jp.partName = "part1";
        jp.partUUID = m_partID.c_str();
        jp.jobType = tlx::job_MIGRATION;
        jp.migID = c_migID;
        jp.bufId = c_bufID;
        return jp;
    }
    // Activates m_job, reserves an agent daemon for it and initialises every tape's volume.
    tlx::i_BackEndAgent_ptr ReserveAndInit(tlx::i_ResourceManager_ptr a_rm)
    {
        // Needs m_job set and Catalogue done. The job is activated first because its object
        // reference is an argument of the reservation.
        PortableServer::ObjectId_var id = RootPoa()->activate_object(m_job);
        tlx::i_Job_var jobRef = m_job->_this();
        tlx::i_BackEndAgent_var bea =
            a_rm->ReserveDaemon(tlx::i_ZYNBEA, "dh", jobRef.in(), JobParams(), 1);
        m_job->SetAgent(bea);
        for (const sys_Tape& t : m_tapes)
        {
            // Works on a copy, so the entry in m_tapes keeps its volume UUID for the migration and
            // the later checks.
            tlx::i_Resource_t blank = t.res;
            blank.medVolId = "";
            bea->UseResources(blank, false);
            tlx::i_VolInfo_t info{};
            info.volNum = 1;
            info.medVolID = t.volID.c_str();
            info.poolID = m_poolID.c_str();
            info.partID = m_partID.c_str();
            info.blockSize = c_blockSize;
            info.partname = "part1";
            bea->Init(info);
            // Each tape is released before the next is taken, so the agent holds none when the
            // test begins its migration.
            bea->ReleaseResources();
        }
        // Ownership of the reference passes to the caller, who should hold it in a _var.
        return bea._retn();
    }
    // The disk-buffer file of the migration: files of the given sizes (ids from a_firstId, kept
    // in m_files); its blocks.
    std::vector<std::string> WriteDiskBuffer(const std::vector<size_t>& a_sizes,
                                             uint64_t a_firstId = 1001)
    {
        std::vector<std::string> blocks;
        // The callback copies each block into blocks, which is declared before the packer and so
        // outlives it.
        df_MigrationPacker p(c_migID, c_blockSize,
                             [&](uint8_t* a_b, uint32_t a_n)
                             { blocks.emplace_back(reinterpret_cast<char*>(a_b), a_n); });
        // The seed depends only on the first id, so a run can be repeated: 1001 gives seed 7, 2001
        // gives 1007 and thus other contents.
        std::mt19937 rnd(unsigned(7 + a_firstId - 1001));
        uint64_t id = a_firstId - 1;
        for (size_t n : a_sizes)
        {
            std::string data(n, '\0');
            for (char& c : data)
                c = static_cast<char>(rnd());
            // Ids count up from a_firstId: sizes {10, 20} become files 1001 and 1002. A later call
            // with overlapping ids replaces those entries in m_files.
            p.AddFile(++id, data.data(), data.size());
            m_files[id] = data;
        }
        p.Finish();
        const std::string dir = m_root + "/var/opt/tlx/diskbuf";
        EXPECT_EQ(std::system(("mkdir -p '" + dir + "' '" + m_root + "/var/opt/tlx/fri'").c_str()),
                  0);
        // Opening truncates, so a second call replaces the earlier buffer file while m_files keeps
        // the files of both.
        std::ofstream f(dir + "/" + std::to_string(c_bufID), std::ios::binary);
        for (const std::string& b : blocks)
            f.write(b.data(), std::streamsize(b.size()));
        return blocks;
    }
    tlx::i_CompletionStatus_e Migrate(tlx::i_BackEndAgent_ptr a_bea, const sys_Tape& a_first)
    {
        a_bea->UseResources(a_first.res, false);
        a_bea->Migrate();
        // The result arrives through the job servant, not from the Migrate call; i_UNKNOWN is
        // returned if no completion comes within c_timeout.
        tlx::i_CompletionStatus_e st = tlx::i_UNKNOWN;
        EXPECT_TRUE(m_job->WaitComplete(st, c_timeout)) << Output();
        return st;
    }
    // What lies on a tape behind its header (sys_ReadTape); the header names the tape's volume.
    using Content = sys_TapeContent;
    Content ReadTape(const sys_Tape& a_t)
    {
        Content c = sys_ReadTape(a_t.url, a_t.barcode, c_blockSize);
        EXPECT_EQ(c.volID, a_t.volID);
        return c;
    }
    // a_onTape equals the disk-buffer blocks from a_from on, but for the stamped volume UUID.
    void ExpectBlocks(const std::vector<std::string>& a_onTape,
                      const std::vector<std::string>& a_buf, size_t a_from, const sys_Tape& a_t)
    {
        cmn_UUID_t vol;
        vol.Parse(a_t.volID.c_str());
        // With a_from 3 and two blocks on tape, buffer blocks 3 and 4 are compared, so the buffer
        // needs at least five. Fewer blocks on tape than expected pass unnoticed, even none; the
        // caller has to check the count.
        ASSERT_LE(a_from + a_onTape.size(), a_buf.size());
        for (size_t i = 0; i < a_onTape.size(); ++i)
        {
            const std::string& got = a_onTape[i];
            std::string want = a_buf[a_from + i];
            // Bytes 32 to 47 of a block hold the volume UUID, which differs from the buffer file,
            // so the expected copy gets this tape's UUID before the comparison.
            std::memcpy(&want[32], vol.GetBytes(), 16);
            // Comparing inside ASSERT_TRUE keeps the 64 KiB of binary data out of the failure
            // message.
            ASSERT_TRUE(got == want) << a_t.barcode << " block " << i;
        }
    }

    // Runs a_body; an exception fails the test with its texts and the processes' output.
    template <typename F> void Guard(F&& a_body)
    {
        // Output is collected only on failure. The failure returns from sys_Guard alone, so
        // statements after Guard in the test still run.
        sys_Guard(std::forward<F>(a_body), [this] { return Output(); });
    }

    tgt_Target m_tgt;
    std::string m_why;
    int m_tid = 0;
    std::vector<sys_Tape> m_tapes;
    std::string m_poolID;
    // Made anew with each fixture object; job parameters and volume info must carry the same
    // value.
    std::string m_partID = cmn_UUID_t::New().ToString();
    peer_MigJob_i* m_job = nullptr;
    std::map<uint64_t, std::string> m_files;
};

// GTEST_SKIP returns from the function it stands in, so this belongs directly in the test body,
// before Begin.
#define SKIP_WITHOUT_TGT_m()                                                                       \
    if (!m_tgt.IsRunning())                                                                        \
    GTEST_SKIP() << "tgtd cannot start: " << m_why
