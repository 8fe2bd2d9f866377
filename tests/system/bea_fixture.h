#pragma once
// The back-end agent's process tests over the common frame: a tgtd tape in the catalogue of a
// started resource manager, and a job that has reserved an agent daemon.

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <thread>

#include "cmn.h"
#include "i_bea.h"
#include "i_rm.h"
#include "ipc_corba.h"
#include "ipc_log.h"
#include "peer_job.h"
#include "peer_script.h"
#include "peer_service.h"
#include "sys_bea_fixture.h"
#include "sys_process.h"
#include "tgt_target.h"
#include "tlx_naming_fixture.h"

namespace bea_sys
{

class BeaProcessTest : public sys_BeaFixture
{
protected:
    // The tape drive "D1" of host "dh" on a tgtd tape "M0001L5" (LUN 1 of target a_target) in
    // the catalogue of a started resource manager; a_res names drive, device and medium (volume
    // 1, 64 KiB blocks). Skips the test when tgtd cannot start.
    void StartTapeRoad(tgt_Target& a_tgt, const std::string& a_target,
                       tlx::i_ResourceManager_var& a_rm, tlx::i_Resource_t& a_res)
    {
        std::string why;
        if (!a_tgt.Start(&why))
            GTEST_SKIP() << "tgtd cannot start: " << why;
        const int tid = a_tgt.AddTarget(a_target);
        a_tgt.AddTape(tid, 1, "M0001L5", 64);
        a_tgt.Bind(tid);
        const std::string url = a_tgt.URL(tid, 1);
        // On TLS the job may not change drive hosts: the catalogue's seed names the device.
        if (tlx_TestTLS::On())
            m_hostEnv["TLX_SYS_RMHOST_DRIVE_DEVICE"] = url;
        ASSERT_TRUE(StartHost(a_rm)) << Output();
        if (!tlx_TestTLS::On())
        {
            tlx::i_DriveHost_t dh;
            dh.host = "dh";
            dh.driveName = "D1";
            dh.controlDevice = url.c_str();
            a_rm->UpdateDriveHost(dh);
        }
        tlx::i_Drive_t_var drive = a_rm->SelectDrive("D1");
        tlx::i_Medium_t_var medium = a_rm->SelectMedium("M0001L5");
        a_res = tlx::i_Resource_t{};
        a_res.resNum = 1;
        a_res.libraryName = drive->libraryName;
        a_res.driveKey = drive->driveKey;
        a_res.driveCtrlDevice = url.c_str();
        a_res.driveHost = "dh";
        a_res.mediumKey = medium->mediumKey;
        a_res.barcode = "M0001L5";
        a_res.mediumFamily = 3;
        a_res.medVolNr = 1;
        a_res.blockSize = 65536;
    }

    void Road();
    void HandOverRoad();
};

// A job stand-in that has reserved agent daemon 1 on host "dh" through the resource manager;
// End (or the destructor) releases the daemon and deactivates the job.
class ReservedJob
{
public:
    ReservedJob(PortableServer::POA_ptr a_poa, tlx::i_ResourceManager_ptr a_rm,
                const tlx::i_JobParams& a_jp)
        : m_poa(PortableServer::POA::_duplicate(a_poa)),
          m_rm(tlx::i_ResourceManager::_duplicate(a_rm)), m_jp(a_jp), m_job(new peer_Job_i(a_jp))
    {
        m_id = m_poa->activate_object(m_job);
        tlx::i_Job_var ref = m_job->_this();
        bea = m_rm->ReserveDaemon(tlx::i_ZYNBEA, "dh", ref.in(), m_jp, 1);
    }
    ~ReservedJob()
    {
        try
        {
            End();
        }
        catch (const CORBA::Exception&)
        {
            // the resource manager may be gone already
        }
    }
    void End()
    {
        if (m_job == nullptr)
            return;
        peer_Job_i* job = m_job;
        m_job = nullptr;
        m_rm->ReleaseDaemon(tlx::i_ZYNBEA, m_jp.jobID, 1);
        m_poa->deactivate_object(m_id);
        job->_remove_ref();
    }

    tlx::i_BackEndAgent_var bea;

private:
    PortableServer::POA_var m_poa;
    tlx::i_ResourceManager_var m_rm;
    tlx::i_JobParams m_jp;
    peer_Job_i* m_job;
    PortableServer::ObjectId_var m_id;
};

inline tlx::i_JobParams InitJob(tlx::i_JobID_t a_id)
{
    tlx::i_JobParams jp{};
    ipc_Init::JobParamsInit(jp);
    jp.jobID = a_id;
    jp.partName = "part1";
    jp.jobType = tlx::job_INIT;
    return jp;
}

} // namespace bea_sys
