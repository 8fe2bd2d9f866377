// The back-end agent's hand-over as a process, on a tgtd tape through the resource manager: the
// pool rules, a volume that is not the one the job names (the medium marked unusable), the same
// resources handed over again and a changed block size, and the operations after an abort.

#include "bea_fixture.h"
#include "tgt_target.h"

namespace
{

using namespace bea_sys;

tlx::i_JobParams MigrationJob(tlx::i_JobID_t a_id, const std::string& a_partUUID)
{
    tlx::i_JobParams jp = InitJob(a_id);
    jp.jobType = tlx::job_MIGRATION;
    jp.partUUID = a_partUUID.c_str();
    return jp;
}

// The code of the IDL exception a call raised; 0 when it returned.
template <class F> long CodeOf(F a_f)
{
    try
    {
        a_f();
    }
    catch (const tlx::i_ZynException& e)
    {
        return e.errorCode;
    }
    return 0;
}

TEST_F(BeaProcessTest, HandOverChecksPoolIdentityAndAbort)
{
    try
    {
        HandOverRoad();
    }
    catch (const tlx::i_ZynException& e)
    {
        FAIL() << e.errorCode << " " << e.errorContext.in() << " " << e.errorText.in() << "\n"
               << Output();
    }
}

// tgtd's tape tells neither medium family nor medium type (the drive reports 0 for both): the
// catalogue's LTO records stay. Expected IDs that are no UUID are refused; empty ones mean
// "nothing to check against".
TEST_F(BeaProcessTest, HandOverKeepsKnownHardwareValuesAndRefusesIDsThatAreNoUUID)
{
    tgt_Target tgt;
    tlx::i_ResourceManager_var rm;
    tlx::i_Resource_t res;
    StartTapeRoad(tgt, "beaids", rm, res);
    if (IsSkipped() || HasFatalFailure())
        return;
    try
    {
        tlx::i_Drive_t_var drive = rm->SelectDrive("D1");
        drive->mediaFamily = 3;
        rm->UpdateDrive(drive.in());
        tlx::i_Medium_t_var medium = rm->SelectMedium("M0001L5");
        medium->mediumType = 31;
        rm->UpdateMedium(medium.in());

        ReservedJob job(RootPoa(), rm, MigrationJob(5101, cmn_UUID_t::New().ToString()));
        ASSERT_FALSE(CORBA::is_nil(job.bea)) << Output();
        struct Case
        {
            const char* volId;
            const char* poolId;
            long code;
        };
        const std::string uuid = cmn_UUID_t::New().ToString();
        for (const Case& c :
             {Case{"not-a-uuid", "", ie_INVALID_ARG}, Case{"", "not-a-uuid", ie_INVALID_ARG},
              Case{uuid.c_str(), "0123", ie_INVALID_ARG}, Case{"", "", 0}})
        {
            tlx::i_Resource_t r = res;
            r.medVolId = c.volId;
            r.poolUUID = c.poolId;
            EXPECT_EQ(CodeOf([&] { job.bea->UseResources(r, false); }), c.code)
                << c.volId << " / " << c.poolId << "\n"
                << Output();
        }
        tlx::i_Drive_t_var d = rm->SelectDriveByKey(drive->driveKey);
        EXPECT_EQ(d->mediaFamily, 3);
        // What the drive does tell is still taken.
        EXPECT_STRNE(d->serialNo.in(), "");
        tlx::i_Medium_t_var m = rm->SelectMedium("M0001L5");
        EXPECT_EQ(m->mediumType, 31);
        job.bea->ReleaseResources();
        job.End();
    }
    catch (const tlx::i_ZynException& e)
    {
        FAIL() << e.errorCode << " " << e.errorContext.in() << " " << e.errorText.in() << "\n"
               << Output();
    }
    ASSERT_TRUE(RemoveAndWait(rm));
}

} // namespace

void bea_sys::BeaProcessTest::HandOverRoad()
{
    tgt_Target tgt;
    tlx::i_ResourceManager_var rm;
    tlx::i_Resource_t res;
    StartTapeRoad(tgt, "beahand", rm, res);
    if (IsSkipped() || HasFatalFailure())
        return;

    const std::string volID = cmn_UUID_t::New().ToString();
    const std::string poolID = cmn_UUID_t::New().ToString();
    const std::string partID = cmn_UUID_t::New().ToString();

    // An administration job writes the volume header the later jobs are checked against.
    tlx::i_VolInfo_t info{};
    info.volNum = 1;
    info.size = 60 * 1024;
    info.medVolID = volID.c_str();
    info.poolID = poolID.c_str();
    info.partID = partID.c_str();
    info.blockSize = 65536;
    info.partname = "part1";
    {
        ReservedJob admin(RootPoa(), rm, InitJob(5001));
        ASSERT_FALSE(CORBA::is_nil(admin.bea)) << Output();
        admin.bea->UseResources(res, false);
        admin.bea->Init(info);
        admin.bea->ReleaseResources();
    }

    ReservedJob job(RootPoa(), rm, MigrationJob(5002, partID));
    tlx::i_BackEndAgent_var bea = job.bea;
    ASSERT_FALSE(CORBA::is_nil(bea)) << Output();

    res.medVolId = volID.c_str();
    res.poolUUID = poolID.c_str();
    auto mediumStatus = [&]
    {
        tlx::i_Medium_t_var m = rm->SelectMedium("M0001L5");
        return m->status;
    };
    ASSERT_EQ(mediumStatus() & 0x4, 0u);
    // A failed identity check marks the medium unusable (status 0x4) before the error arrives.
    // A resource manager without the medium status operations fails that call instead, and its
    // failure takes the place of the check's.
    auto ExpectMarkedUnusable = [&](const tlx::i_Resource_t& a_res)
    {
        try
        {
            bea->UseResources(a_res, false);
            ADD_FAILURE() << "a wrong volume was accepted";
        }
        catch (const tlx::i_ZynException& e)
        {
            const std::string text = std::string(e.errorContext.in()) + e.errorText.in();
            if (e.errorCode == ie_NYI)
            {
                EXPECT_NE(text.find("MediumStatusSet"), std::string::npos) << text;
                return;
            }
            EXPECT_EQ(e.errorCode, ie_BEA_INVVOLID) << text;
            EXPECT_EQ(mediumStatus() & 0x4, 0x4u);
            rm->MediumStatusClear("M0001L5", 0x4);
        }
    };

    // Pool rules: a rewritable tape is refused by a WORM pool, accepted by a backup pool.
    tlx::i_Resource_t pooled = res;
    pooled.poolKey = 1;
    pooled.poolType = tlx::i_pt_WORM;
    EXPECT_EQ(CodeOf([&] { bea->UseResources(pooled, false); }), ie_BEA_WORM);
    pooled.poolType = tlx::i_pt_Backup;
    EXPECT_EQ(CodeOf([&] { bea->UseResources(pooled, false); }), 0);
    bea->ReleaseResources();

    // Another volume than the job names: the hand-over fails and the medium becomes unusable.
    tlx::i_Resource_t other = res;
    const std::string otherID = cmn_UUID_t::New().ToString();
    other.medVolId = otherID.c_str();
    ExpectMarkedUnusable(other);
    EXPECT_NE(Output().find("Vol 1: medium volume in drive does not match expected: " + volID),
              std::string::npos)
        << Output();

    // The right volume; handed over again unchanged it is kept as it is.
    bea->UseResources(res, false);
    bea->UseResources(res, false);
    tlx::i_VolInfo_t_var got = bea->GetVolInfo(1);
    EXPECT_STREQ(got->medVolID.in(), volID.c_str());
    EXPECT_EQ(mediumStatus() & 0x4, 0u);
    // A changed block size is a new hand-over, checked again against the volume.
    tlx::i_Resource_t block = res;
    block.blockSize = 32768;
    ExpectMarkedUnusable(block);
    bea->UseResources(res, false);

    // After an abort the volume operations stop with a clear error; queries still answer.
    bea->AbortJob();
    EXPECT_EQ(CodeOf([&] { bea->Init(info); }), ie_NOT_RUNNING);
    tlx::i_VolSizes_t sizes;
    sizes.length(1);
    sizes[0] = 60;
    EXPECT_EQ(CodeOf([&] { bea->Format(sizes); }), ie_NOT_RUNNING);
    EXPECT_EQ(CodeOf([&] { bea->ReadSector(1, 0); }), ie_NOT_RUNNING);
    got = bea->GetVolInfo(1);
    EXPECT_STREQ(got->medVolID.in(), volID.c_str());
    bea->WaitJobEnd();
    bea->ReleaseResources();
    job.End();

    // The next reservation clears the abort.
    {
        ReservedJob next(RootPoa(), rm, InitJob(5003));
        ASSERT_FALSE(CORBA::is_nil(next.bea)) << Output();
        next.bea->UseResources(res, false);
        EXPECT_EQ(CodeOf([&] { next.bea->Init(info); }), 0);
        next.bea->ReleaseResources();
    }

    ASSERT_TRUE(RemoveAndWait(rm));
    EXPECT_EQ(AgentsStarted(), 1u);
}
