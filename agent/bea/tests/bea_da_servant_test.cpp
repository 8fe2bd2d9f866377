// The agent's servant over a scripted direct-access drive (UDO and MO models): the abort of a
// polling hand-over on an empty drive, and the FRI rebuild across a damaged block between two
// migrations.

#include "bea_dadrive.h"
#include "bea_fri_testenv.h"
#include "bea_frithread.h"

#include <atomic>
#include <chrono>
#include <thread>

using namespace bea_test;
using namespace fri_test;

namespace
{

class DAServant : public TapeAgent
{
protected:
    void SetUp() override
    {
        TapeAgent::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        static int s_n = 0;
        const bool mo = GetParam() == "mo";
        m_disk = std::make_unique<ScriptedDisk>("daservant" + std::to_string(++s_n),
                                                mo ? MOOptions() : UDO2Options());
        m_drive.reset(bea_Drive::CreateDrive(mo ? mf_MO : mf_UDO));
        dynamic_cast<bea_DADrive*>(m_drive.get())->SetPauseScale(50);
        tlx::i_ResourceManager_var rm = m_bea.GetRM();
        m_drive->SetRM(rm);
        m_drive->Open(m_disk->ID(), true, "DA0001", false);
        m_drive->GetMedium()->SetMediumKey(UInt32_t(s_mediumKey));
        bea_VolInfo_t vi = NewVolInfo(s_block, m_drive->GetMedium()->GetCurVolNumber());
        vi.poolID = m_pool;
        vi.partID = m_part;
        Side()->Init(vi);
        Side()->ReadVolInfoFromHeader();
        Side()->SeekEOD();
    }
    void TearDown() override
    {
        if (m_drive)
            m_drive->Close();
        TapeAgent::TearDown();
    }
    bea_Volume* Side() { return m_drive->GetMedium()->GetCurrentVolume(); }
    void Give(tlx::i_JobType_e a_type)
    {
        m_bea.InstallResources(m_drive, Resource(Side()->GetVolumeNumber(), 0, 0, "DA0001"), a_type,
                               1, 1);
    }

    std::unique_ptr<ScriptedDisk> m_disk;
    std::shared_ptr<bea_Drive> m_drive;
};

} // namespace

TEST_P(DAServant, AbortJobEndsThePollingOfAnEmptyDrive)
{
    Give(tlx::job_INVENTORY);
    m_disk->model->SetLoaded(false);
    // Stopping the polling is refused on an empty drive; only the job's abort ends it.
    try
    {
        m_bea.AbortPolling();
        ADD_FAILURE() << "AbortPolling on an empty drive succeeded";
    }
    catch (const tlx::i_ZynException& e)
    {
        EXPECT_EQ(e.errorCode, ie_SCSI_NO_MEDIUM);
    }
    std::atomic<bool> ended{false};
    std::thread poll(
        [&]
        {
            tlx::i_ResourceManager_var rm = m_bea.GetRM();
            std::string loaded;
            try
            {
                m_drive->Poll(&m_bea, rm, loaded);
            }
            catch (const zyn_BaseException& e)
            {
                ADD_FAILURE() << "Poll: " << e.GetFriendly();
            }
            ended = true;
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(ended.load());
    m_bea.AbortJob();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ended && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(ended.load()) << "polling went on after AbortJob";
    if (!ended)
        bea_SetAbortProbe([](i_BackEndAgent_i*) { return true; }); // let the test end
    poll.join();
    if (!ended)
        bea_SetAbortProbe(nullptr);
    EXPECT_EQ(m_drive->GetMedium(), nullptr); // nothing to identify in an empty drive
}

TEST_P(DAServant, RebuildGoesOnBehindADamagedBlockAtTheNextMigration)
{
    // Migration 21, a block without the block cookie, migration 22; the rebuild restarts at
    // the block behind the last good one, which spans several sectors.
    bea_Volume* side = Side();
    for (UInt64_t migId : {21u, 22u})
    {
        df_FRI fri(m_part, m_pool, s_block, false, side->GetVolumeID());
        std::vector<Block> mig = MigrationBlocks(migId, {{1, 1000}, {2, 70000}, {3, 9000}});
        for (Block& b : mig) // stamped as the migration writes them: the side reads its own only
            std::memcpy(b.data() + 32, side->GetVolumeID().GetBytes(), 16);
        WriteMigration(side, fri, migId, mig, 0, mig.size(), true);
        if (migId == 21)
        {
            side->Write(Pattern(s_block, 9).data());
            side->Flush();
        }
    }
    side->MarkEOD();
    const std::string onDisk = df_FRIPath(side->GetVolumeID().ToString(), false);
    ::unlink(onDisk.c_str());
    Give(tlx::job_RESYNC);
    tlx::i_VolInfoList_t list;
    list.length(1);
    list[0] = VolInfoOf(side);
    tlx::i_BoolList_t open;
    open.length(1);
    open[0] = true;
    bea_FRIThread job(m_bea, m_drive.get(), list, 0, true, &open, false, tlx::i_SV_NOTHING, false,
                      false);
    ASSERT_NO_THROW(job.Run());
    std::vector<UInt64_t> starts;
    df_ForEachFRIRecord(onDisk, s_block,
                        [&](uint32_t a_type, const uint8_t* a_body, uint32_t)
                        {
                            if (a_type == rec_FRIMigStart_c)
                                starts.push_back(df_Get64(a_body));
                        });
    EXPECT_EQ(starts, (std::vector<UInt64_t>{21, 22}));
}

INSTANTIATE_TEST_SUITE_P(Drives, DAServant, ::testing::Values("udo", "mo"));
