// The resource manager removed in the middle of a migration: tlx-bea writes a tape that the
// library agent tlx-peer-la loaded from a tgtd changer, and Remove arrives. The agent daemon ends
// its job first; the drive is unloaded only after the job heard of the end and gave the drive
// back, and the volume reads back as its FRI describes it.

#include <thread>

#include "peer_la_changer.h"
#include "sys_migration_fixture.h"

namespace
{

const char* const c_laHost = "h";
const char* const c_barcode = "SHD001L5";

// A migration job that notes what the library agent had done when the agent's end arrived.
class NotingJob : public peer_MigJob_i
{
public:
    NotingJob(const tlx::i_JobParams& a_params, std::string a_record)
        : peer_MigJob_i(a_params), m_record(std::move(a_record))
    {
    }
    void MediumOperationComplete(CORBA::Long a_beaNum, tlx::i_CompletionStatus_e a_status) override
    {
        {
            std::lock_guard<std::mutex> l(m_x);
            m_agentAtComplete = sys_ReadFile(m_record);
        }
        peer_MigJob_i::MediumOperationComplete(a_beaNum, a_status);
    }
    std::string AgentAtComplete()
    {
        std::lock_guard<std::mutex> l(m_x);
        return m_agentAtComplete;
    }

private:
    const std::string m_record;
    std::mutex m_x;
    std::string m_agentAtComplete;
};

class RmShutdownTest : public sys_MigrationFixture
{
};

TEST_F(RmShutdownTest, RemoveMidMigrationUnloadsTheDriveOnlyAfterTheJobEnded)
{
    SKIP_WITHOUT_TGT_m();
    Guard(
        [&]
        {
            // Drive element 256 (LUN 1, empty), the tape at home in slot 1024.
            m_tgt.AddTape(m_tid, 1, "DRV1", 8, false);
            tgt_Target::Changer ch;
            ch.driveLUNs = {1};
            ch.spareDrives = 1;
            ch.driveStart = 256;
            ch.slotStart = 1024;
            ch.slotBarcodes = {c_barcode, "", ""};
            ch.slotSizeMB = 256;
            m_tgt.AddChanger(m_tid, 2, ch);
            m_tgt.Bind(m_tid);
            const std::string changer = m_tgt.URL(m_tid, 2);
            const std::string laRecord = m_root + "/la.rec";
            std::map<std::string, std::string> laEnv = Env();
            laEnv["TLX_HOSTNAME"] = c_laHost;
            sys_Process la(TLX_PEER_LA_PATH, {"--changer", changer, "--record", laRecord, "L1"},
                           laEnv, m_root + "/la.out", m_root + "/la.err");
            m_hostEnv["TLX_SYS_RMHOST_LA"] = c_laHost;
            tlx::i_ResourceManager_var rm;
            ASSERT_TRUE(StartHost(rm)) << Output() << sys_ReadFile(m_root + "/la.err");

            // The catalogue: drive D1 is element 256 on LUN 1, the tape's home is slot 1024.
            sys_Tape t;
            t.barcode = c_barcode;
            t.url = m_tgt.URL(m_tid, 1);
            t.drive = "D1";
            t.volID = cmn_UUID_t::New().ToString();
            m_tapes.push_back(t);
            Catalogue(rm);
            t = m_tapes[0];
            tlx::i_Drive_t_var d1 = rm->SelectDrive("D1");
            d1->driveIndex = "256";
            rm->UpdateDrive(d1.in());
            tlx::i_Slot_t slot{};
            slot.libraryName = "L1";
            slot.slotAddr = "1024";
            slot.slotType = 2;
            rm->AddSlot(slot);
            tlx::i_Medium_t_var m = rm->SelectMedium(c_barcode);
            m->slotAddr = "1024";
            m->slotType = 2;
            rm->UpdateMedium(m.in());

            // The job: the drive in use, the tape loaded, an agent daemon reserved.
            const tlx::i_JobParams jp = JobParams();
            auto* job = new NotingJob(jp, laRecord);
            m_job = job;
            rm->DriveStatusSet("D1", 0x1);
            rm->Load(c_laHost, "L1", "1024", 2, false, "256", c_barcode, jp.jobID);
            rm->MediumLoaded("L1", c_barcode, "256", false);
            tlx::i_BackEndAgent_var bea = ReserveAndInit(rm);

            const std::vector<std::string> buf = WriteDiskBuffer(std::vector<size_t>(40, 4000000));
            bea->UseResources(t.res, false);
            bea->Migrate();
            // Remove once some megabytes reached the tape (tgtd's cartridge file grows).
            const std::string cartridge = m_tgt.GetDir() + "/" + c_barcode;
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(c_timeout);
            zyn_FileInfo_t fi{};
            while (std::chrono::steady_clock::now() < end)
            {
                cmn_File(cmn_Path(cartridge)).StatF(fi);
                if (fi.size > 8 * 1048576)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            std::thread remove(
                [&]
                {
                    try
                    {
                        rm->Remove();
                    }
                    catch (const CORBA::Exception&)
                    {
                        // the process may end before its answer is sent
                    }
                });
            // As a job does: it hears of the end, then gives the drive back.
            tlx::i_CompletionStatus_e st = tlx::i_UNKNOWN;
            const bool completed = m_job->WaitComplete(st, c_timeout);
            if (completed)
            {
                tlx::i_ResourceList_t res;
                res.length(1);
                res[0] = t.res;
                try
                {
                    rm->ReleaseResource(jp, res);
                }
                catch (const CORBA::Exception& e)
                {
                    ADD_FAILURE() << ipc_CORBAExceptionToString(e);
                }
            }
            remove.join();
            int status = -1;
            EXPECT_TRUE(m_host->Wait(c_timeout, status)) << Output();
            EXPECT_EQ(status, 0) << Output();
            EXPECT_TRUE(m_svc->WaitAllEnded(c_timeout));
            for (const auto& c : m_svc->Children())
                EXPECT_EQ(c.status, 0) << Output();
            ASSERT_TRUE(completed) << Output();
            EXPECT_EQ(st, tlx::i_ABORTED);
            int laStatus = -1;
            EXPECT_TRUE(la.Wait(c_timeout, laStatus));
            EXPECT_EQ(laStatus, 0);

            // No unload before the job heard of the end; after it, the tape went home.
            const std::string unload = std::string("Unload 256 1024 ") + c_barcode;
            EXPECT_EQ(job->AgentAtComplete().find("Unload"), std::string::npos)
                << job->AgentAtComplete();
            const std::string rec = sys_ReadFile(laRecord);
            EXPECT_NE(rec.find(unload + "\nRemove"), std::string::npos) << rec;

            // The volume reads back: its data are the disk buffer's, as its FRI describes them.
            {
                peer_ChangerLA_i reload("L1", changer);
                reload.Load("1024", 2, false, "256", c_barcode, 0);
            }
            const Content c = ReadTape(t);
            ASSERT_FALSE(c.data.empty());
            EXPECT_LT(c.data.size(), buf.size());
            ExpectBlocks(c.data, buf, 0, t);
            unsigned files = 0;
            df_ForEachFRIRecord(m_root + "/var/opt/tlx/fri/" + t.volID, c_blockSize,
                                [&](uint32_t a_type, const uint8_t*, uint32_t)
                                { files += a_type == rec_FRIFile_c ? 1 : 0; });
            // The files the FRI names (each of 4,000,000 bytes) begin on the tape: all but the
            // last lie there whole, the last one at least in part.
            ASSERT_GE(files, 1u);
            EXPECT_LT((files - 1) * size_t(4000000), c.data.size() * size_t(c_blockSize));
            EXPECT_GE(files * size_t(4000000), (c.data.size() - 1) * size_t(c_blockSize));
        });
}

} // namespace
