// The direct-access drive and medium on the scripted models: recognition, write-once rules,
// drive pages and commands, the media lock and the polling loop.

#include "bea_da_testenv.h"
#include "bea_dadrive.h"
#include "bea_damedium.h"
#include "bea_davolume.h"

#include "df_pack.h"
#include "scsi_io.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

using namespace bea_test;

namespace
{

// At the 2,048-byte sectors of the MO model a block covers eight sectors, which is why positions
// in the tests below move in steps of eight.
const UInt32_t s_block = 16384;
// Keys of the length the media lock accepts, 16 bytes; InitFailsWhenTheLockFails shows a key of 8
// bytes refused. The three differ, so a test can tell which one opened a medium.
const std::vector<UInt8_t> s_key1(16, 0x11), s_key2(16, 0x22), s_key3(16, 0x33);

// Matches by substring, so a test can name the fixed part of an event whose text goes on with
// volume names or codes. An empty capture gives false.
bool HasEvent(const log_EventCapture& a_c, const std::string& a_text)
{
    for (const log_Event& e : a_c.Events())
        if (e.text.find(a_text) != std::string::npos)
            return true;
    return false;
}

class DADrive : public ::testing::Test
{
protected:
    void SetUp() override { m_rmHost = std::make_unique<RMHost>(); }
    // The drive closes while its scripted device and the resource manager still exist. The abort
    // probe and the operating mode are process-wide, so both are put back here; otherwise the
    // probe of one test, which points to a local object of that test, would be left for the next
    // one.
    void TearDown() override
    {
        if (m_drive)
            m_drive->Close();
        m_drive.reset();
        bea_SetAbortProbe(nullptr);
        g_cmn.envVar.operMode = TLX_NORMAL_MODE;
    }
    // May be called again within a test to change the model. The drive goes first, so that it does
    // not outlive the disk it was opened on.
    void Make(const scsi_DiskModel::Options& a_opt)
    {
        m_drive.reset();
        // The old disk is destroyed before the new one is built: make_unique alone would construct
        // the second "dadrive" while the first still existed.
        m_disk.reset();
        m_disk = std::make_unique<ScriptedDisk>("dadrive", a_opt);
        m_drive = std::make_unique<bea_DADrive>();
        m_drive->SetPauseScale(1);
        // Given before Open and once more by the Open helper, so that the small budget holds for
        // Open itself and for what the test does afterwards.
        m_drive->GetSCSIIO()->SetReadyBudget(3, 3, 1);
        tlx::i_ResourceManager_var rm = m_rmHost->ref;
        m_drive->SetRM(rm);
    }
    // Forced, the open succeeds without a usable medium and GetMedium is then null. The default
    // barcode is the one that comes back in the resource manager's lists, as in "UDO001:8192". If
    // the drive's Open throws, the exception passes through to the test.
    void Open(bool a_force = false, const std::string& a_bc = "UDO001")
    {
        m_drive->Open(m_disk->ID(), true, a_bc, a_force);
        m_drive->GetSCSIIO()->SetReadyBudget(3, 3, 1);
    }
    TestRM& RM() { return *m_rmHost->rm; }
    // Fetched anew at each use, because a reopen or a Poll replaces the medium and with it the
    // volume. Without a medium the call would go through a null pointer, so it is not for use
    // after a forced open of an empty drive.
    bea_DAVolume* Side()
    {
        return dynamic_cast<bea_DAVolume*>(m_drive->GetMedium()->GetCurrentVolume());
    }
    // The medium's serial on the default UDO model, and its owner.
    void OwnKey(const std::vector<UInt8_t>& a_key)
    {
        // The key is found in two steps: the medium's serial leads to its owner, and the owner's
        // name to the entry in the key table. Both entries are needed for the direct way; without
        // the owner the drive has to try the table in turn.
        RM().keys.push_back({"part-own", a_key});
        RM().owners["ABCD0123456789A"] = "part-own";
    }
    // Looks through the commands logged since the last ClearLog. A negative a_byte2 leaves the
    // third command byte out of the comparison.
    bool Commanded(std::uint8_t a_op, int a_byte2 = -1) const
    {
        for (const auto& c : m_disk->dev->GetCommands())
            if (c[0] == a_op && (a_byte2 < 0 || c[2] == a_byte2))
                return true;
        return false;
    }

    // Members are destroyed in reverse order, so the drive goes before the disk and the disk
    // before the resource manager, the same order TearDown relies on.
    std::unique_ptr<RMHost> m_rmHost;
    std::unique_ptr<ScriptedDisk> m_disk;
    std::unique_ptr<bea_DADrive> m_drive;
};

} // namespace

// ---- medium recognition

TEST_F(DADrive, FamilyTypeAndSidesFromTheDrive)
{
    struct Case
    {
        std::uint32_t sectors;
        int mediumType;
        std::uint8_t density;
        bool medID;
        Int32_t family, type;
    };
    // The sizes are in sectors of 2,048 bytes, 512 to the MB. 5,049 MB is exactly 17 x 297 while
    // 5,048 MB holds 297 just 16 times, so the first two rows sit on either side of the limit
    // between MO and UDO.
    const Case cases[] = {
        {5048u * 512, mt_RDWR, 1, true, mf_MO, mt_MO_1},        // 5,048 MB: 16 x 297 or less
        {5049u * 512, mt_RDWR, 1, true, mf_UDO, mt_UDO_2},      // 5,049 MB, page 0xC1 listed
        {5049u * 512, mt_RDWR, 1, false, mf_MO, mt_MO_1},       // without the page
        {5049u * 512, mt_WORM, 0, true, mf_UDO, mt_UDO_1_WORM}, // first generation
        {5049u * 512, mt_CWO, 1, true, mf_UDO, mt_UDO_2_CWO},
        {65536, mt_WORM, 1, false, mf_MO, mt_MO_1_WORM},
        {65536, 0, 1, false, mf_MO, mt_MO_1}, // unknown medium type: RW after a warning
    };
    for (const Case& c : cases)
    {
        scsi_DiskModel::Options o;
        o.sectors = c.sectors;
        o.mediumType = c.mediumType;
        o.density = c.density;
        // An empty medium ID takes page 0xC1 away from the model, and a medium of UDO size then
        // counts as MO.
        if (!c.medID)
            o.mediumID.clear();
        Make(o);
        // Captured per case, so that a warning from one case can't satisfy the next. The check
        // below works both ways: the warning must come for medium type 0 and must be absent for
        // the others.
        log_ErrorCapture err;
        Open();
        bea_Medium* m = m_drive->GetMedium();
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->GetRMFamily(), c.family) << c.sectors;
        EXPECT_EQ(m->GetRMType(), c.type) << c.sectors;
        EXPECT_EQ(err.Contains("Failed to check for WORM medium property!"), c.mediumType == 0);
        m_drive->Close();
    }
}

TEST_F(DADrive, UDOIdentityTurnedOverAndSingleSidedEmulation)
{
    scsi_DiskModel::Options o;
    // Eight bytes give 16 hex digits, of which the serial keeps the first 15: ABCD0123456789AA
    // becomes ABCD0123456789A.
    o.mediumID = {0xAB, 0xCD, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAA};
    o.sectors = 2600000;
    Make(o);
    Open();
    EXPECT_EQ(m_drive->GetMedium()->GetSerialNumber(), "ABCD0123456789A");
    EXPECT_EQ(m_drive->GetMedium()->GetCurVolNumber(), 1u);
    // 2,600,000 sectors / 512 is 5,078 whole MB for one side; the medium reports both sides
    // together.
    EXPECT_EQ(m_drive->GetMedium()->GetSize(), 2 * 5078u);
    m_drive->Close();
    {
        // The variable acts on the open inside this block. The medium built there has one side, so
        // its size is that of a single side, 5,078 MB.
        EnvVar bd("TLX_EMULATE_BD_MEDIA", "1");
        Open();
        EXPECT_EQ(m_drive->GetMedium()->GetVolumeCount(), 1u);
        EXPECT_EQ(m_drive->GetMedium()->GetSize(), 5078u);
    }
    // The medium opened last is still in use here, although the variable's block has ended. The
    // three refusals carry different codes, which callers can tell apart.
    EXPECT_EQ(CodeOf([&] { m_drive->GetMedium()->Format({1, 2}); }), ie_NOT_SUPPORTED);
    EXPECT_EQ(CodeOf([&] { m_drive->GetMedium()->AppendVolume(5); }), ie_BEA_FORMAT);
    EXPECT_EQ(CodeOf([&] { m_drive->GetMedium()->ChangeVolume(0, 0); }), ie_INVALID_ARG);
}

// The force variables take effect at the next open, so each change is followed by a reopen. With
// both set the medium is still reported as WORM, but neither as compliant nor as forced, and the
// conflict is logged.
TEST_F(DADrive, ForcedWriteOnceTypes)
{
    Make(MOOptions());
    {
        EnvVar w("TLX_FORCE_WORM_MEDIUM_TYPE", "true");
        Open();
        EXPECT_EQ(m_drive->GetMedium()->GetRMType(), mt_MO_1_WORM);
        EXPECT_TRUE(m_drive->GetMedium()->IsMedTypeForced());
        m_drive->Close();
        EnvVar c("TLX_FORCE_CWO_MEDIUM_TYPE", "1");
        log_ErrorCapture err;
        Open();
        EXPECT_EQ(m_drive->GetMedium()->GetRMType(), mt_MO_1_WORM);
        EXPECT_FALSE(m_drive->GetMedium()->IsCWO());
        EXPECT_FALSE(m_drive->GetMedium()->IsMedTypeForced());
        EXPECT_TRUE(err.Contains("Compliant *and* WORM medium property set!"));
        m_drive->Close();
    }
    // The value is case-sensitive: "true" here and "yes" in a later test force the type, "TRUE"
    // does not, and the medium keeps its rewritable type.
    EnvVar w("TLX_FORCE_WORM_MEDIUM_TYPE", "TRUE");
    Open();
    EXPECT_EQ(m_drive->GetMedium()->GetRMType(), mt_MO_1);
}

// ---- write-once sides

TEST_F(DADrive, WormSideKeepsItsTablesUntilClosedAndRefusesASecondInit)
{
    scsi_DiskModel::Options o = MOOptions();
    o.mediumType = mt_WORM;
    Make(o);
    Open();
    bea_VolInfo_t vi = NewVolInfo(s_block, 1);
    Side()->Init(vi);
    // With this sector size the two table places are sectors 0x14000 / 2048 = 40 and 0x16000 /
    // 2048 = 44. Written too early, they could not be written again on a write-once side.
    const UInt32_t s = 2048;
    EXPECT_FALSE(m_disk->model->IsWritten(0x14000 / s));               // no table block yet
    EXPECT_FALSE(m_disk->model->IsWritten(Side()->GetDataBeginPos())); // no EOD marking
    for (int i = 0; i < 3; ++i)
        Side()->Write(std::vector<UInt8_t>(s_block, UInt8_t(i + 1)).data());
    // Taken before the file mark: this is the end of the three data blocks that the search further
    // down has to find again.
    const UInt32_t end = UInt32_t(Side()->GetPosition());
    Side()->WriteFileMarks(1);
    Side()->AppendCloseTimeRec(1767000000);
    EXPECT_TRUE(m_disk->model->IsWritten(0x14000 / s));
    EXPECT_TRUE(m_disk->model->IsWritten(0x16000 / s));

    // Closing and reopening drops what the volume object held in memory, so the type, the closed
    // state and the close time below come from the medium.
    m_drive->Close();
    Open();
    Side()->ReadVolInfoFromHeader();
    EXPECT_EQ(Side()->GetVolumeType(), VOL_ZYN);
    EXPECT_TRUE(Side()->IsClosed());
    EXPECT_EQ(Side()->GetVolumeInfo().closeTime, 1767000000u);
    // The end of data of a write-once side is searched.
    Side()->SetEOD(0);
    // The remembered end has just been set to 0, so a correct result can only come from searching
    // the side.
    Side()->SeekEOD();
    EXPECT_EQ(Side()->GetEOD(), end);

    // Initialising again would need sectors that are already written, which a write-once side
    // can't take back.
    bea_VolInfo_t again = NewVolInfo(s_block, 1);
    EXPECT_EQ(CodeOf([&] { Side()->Init(again); }), ie_BEA_INIT);
}

TEST_F(DADrive, OpenWormSideWithoutTableIsRecognised)
{
    scsi_DiskModel::Options o = MOOptions();
    o.mediumType = mt_CWO;
    Make(o);
    Open();
    bea_VolInfo_t vi = NewVolInfo(s_block, 1);
    Side()->Init(vi);
    // No file mark follows, so the side is closed down with data but without a table on it.
    Side()->Write(std::vector<UInt8_t>(s_block, 1).data());
    m_drive->Close();
    Open();
    Side()->ReadVolInfoFromHeader();
    EXPECT_EQ(Side()->GetVolumeType(), VOL_ZYN);
    // Without a table on the medium the volume falls back to a single entry, the start of the
    // data, and counts as still open.
    EXPECT_EQ(Side()->GetFilemarkTable(), std::vector<UInt32_t>{Side()->GetDataBeginPos()});
    EXPECT_FALSE(Side()->IsClosed());
}

// The model is a rewritable disk that would accept the overwrite. The refusal therefore has to
// come from the forced write-once handling and not from the drive.
TEST_F(DADrive, ForcedWormSimulationRefusesTableOverwrite)
{
    Make(MOOptions());
    EnvVar w("TLX_FORCE_WORM_MEDIUM_TYPE", "yes");
    Open();
    bea_VolInfo_t vi = NewVolInfo(s_block, 1);
    Side()->Init(vi);
    Side()->Write(std::vector<UInt8_t>(s_block, 1).data());
    Side()->WriteFileMarks(1);
    EXPECT_TRUE(Side()->IsClosed());
    // New data behind the closed part is still accepted; it is the second file mark that would
    // have to overwrite the table written by the first.
    Side()->Write(std::vector<UInt8_t>(s_block, 2).data());
    EXPECT_EQ(CodeOf([&] { Side()->WriteFileMarks(1); }), ie_MEDIUM_BLANK);
}

TEST_F(DADrive, FirstBlankSectorSearch)
{
    scsi_DiskModel::Options o = MOOptions();
    o.sectors = 400;
    o.mediumType = mt_WORM;
    Make(o);
    Open();
    bea_DAVolume* v = Side();
    std::vector<UInt8_t> sec(2048, 1);
    // Writes sectors a_from to a_to, both included, one command per sector. It goes directly to
    // the device, past the volume, so the volume's own position and tables know nothing of it.
    auto write = [&](UInt32_t a_from, UInt32_t a_to)
    {
        for (UInt32_t l = a_from; l <= a_to; ++l)
        {
            cdb_Write12 w(l, sec.data(), 1, 2048);
            m_drive->GetSCSIIO()->Execute(w, bea_SCSI_TIMEOUT_c);
        }
    };
    write(10, 14);
    // Sectors 10 to 14 are written, so the first blank one is 15.
    EXPECT_EQ(v->FindFirstBlankSector(10, 20), 15u);
    write(15, 19);
    // Sector 20 is still blank, yet the search reports overflow: the upper bound is not part of
    // the range.
    EXPECT_EQ(CodeOf([&] { v->FindFirstBlankSector(10, 20); }), ie_MEDIUM_OVERFLOW);
    // Around an anchor (sector 256 of this side is one): the anchor is written, the data ends
    // well in front of it.
    ASSERT_EQ(v->GetECMAUtil().GetAnchorPointers().front(), 143u); // 399 - 256
    write(100, 120);
    write(143, 143);
    // The middle of 101 and 185 is 143, the written anchor. A plain halving would take it for
    // data, go on above it and answer 144, although the data ends at 120.
    EXPECT_EQ(v->FindFirstBlankSector(101, 185), 121u); // the first probe in between is 143
}

// About 300 KB are free. With 16 KB blocks the margin is 80 KB and there is room; with 64 KB
// blocks it is 320 KB and the FRI is due at once. The second Init runs on the same open drive, so
// a margin kept from the first volume would fail the test.
TEST_F(DADrive, FRISafetyMarginFollowsEachVolumesBlockSize)
{
    scsi_DiskModel::Options o = MOOptions();
    o.sectors = 200; // 300 KB free behind the header
    Make(o);
    Open();
    bea_VolInfo_t small = NewVolInfo(16384, 1);
    Side()->Init(small);
    UInt32_t offset = 0;
    EXPECT_FALSE(Side()->MustDumpFRI(&offset)); // margin 5 x 16 KB
    EXPECT_GE(offset, 1u);
    bea_VolInfo_t large = NewVolInfo(65536, 1);
    Side()->Init(large);
    EXPECT_TRUE(Side()->MustDumpFRI(&offset)); // margin 5 x 64 KB
}

TEST_F(DADrive, FRIBehindTheDataOfAClosedSide)
{
    Make(MOOptions());
    Open();
    bea_VolInfo_t vi = NewVolInfo(s_block, 1);
    Side()->Init(vi);
    log_EventCapture ev;
    // The search needs the file mark that closes the data. Without it the call throws and does not
    // return false, which is kept for an FRI that does not fit.
    EXPECT_EQ(CodeOf([&] { Side()->SeekFRI(); }), ie_MEDIUM_EOM); // not closed
    EXPECT_TRUE(HasEvent(ev, "while searching for FRI on volume '"));

    // The failed search may have moved the position, so the data is written from its known start.
    Side()->SeekPosition(Side()->GetDataBeginPos());
    for (int i = 0; i < 2; ++i)
        Side()->Write(std::vector<UInt8_t>(s_block, UInt8_t(i + 1)).data());
    // Two blocks behind the start of the data. This is where the FRI begins and where SeekFRI has
    // to leave the position.
    const UInt32_t mark = UInt32_t(Side()->GetPosition());
    Side()->WriteFileMarks(1);
    // Builds a sealed FRI block with one start record. The record follows the 48-byte block
    // header; its body holds the volume ID in bytes 0 to 15 and the start position, in network
    // byte order, from byte 48. The volume ID is also put at byte 32 of the header, where its 16
    // bytes end exactly at the record.
    auto friBlock = [&](UInt32_t a_startPos)
    {
        std::vector<UInt8_t> b(s_block, 0);
        UInt8_t body[64] = {};
        std::memcpy(body, vi.medVolID.GetBytes(), 16);
        const UInt32_t be = df_Hton32(a_startPos);
        std::memcpy(body + 48, &be, 4);
        // The used length passed to the seal counts from the start of the block, so it includes
        // the 48 header bytes as well as the record.
        const UInt32_t used =
            48 + df_WriteRecord(b.data() + 48, s_block - 48, rec_FRIStart_c, body, sizeof(body), 1);
        df_SealBlock(b.data(), blk_FRI_c, 0, used, 1);
        std::memcpy(b.data() + 32, vi.medVolID.GetBytes(), 16);
        return b;
    };
    Side()->Write(friBlock(Side()->GetDataBeginPos()).data());
    EXPECT_TRUE(Side()->SeekFRI());
    EXPECT_EQ(Side()->GetPosition(), mark);

    // An FRI that starts later than the data describes only part of it.
    Side()->SeekPosition(mark);
    // Eight sectors are one block, so this FRI leaves out the first data block. It overwrites the
    // earlier one at the same position, and SeekFRI must answer false.
    Side()->Write(friBlock(Side()->GetDataBeginPos() + 8).data());
    EXPECT_FALSE(Side()->SeekFRI());
}

TEST_F(DADrive, EraseWholeSideAndBlankWindowAroundAnAnchor)
{
    Make(MOOptions());
    Open();
    // The open has sent commands of its own; clearing the log leaves those of the erase to be
    // counted.
    m_disk->dev->ClearLog();
    Side()->EraseAll();
    unsigned chunks = 0;
    for (const auto& c : m_disk->dev->GetCommands())
        chunks += c[0] == 0xAC ? 1 : 0;
    EXPECT_EQ(chunks, 1u); // 65,535 sectors: one chunk
    {
        // With the variable set, the side is erased by ERASE(10), 0x2C, and the chunked ERASE(12),
        // 0xAC, must not appear.
        EnvVar once("TLX_ERASE_MED_SIDE_AT_ONCE", "1");
        m_disk->dev->ClearLog();
        Side()->EraseAll();
        EXPECT_TRUE(Commanded(0x2C));
        EXPECT_FALSE(Commanded(0xAC));
    }
    // Two sectors in front of the anchor at 256: those two, then the window behind the anchor.
    Side()->SeekPosition(254);
    m_disk->dev->ClearLog();
    EXPECT_TRUE(Side()->AtLastBlankSector());
    // Collects start and length of each VERIFY(10): the address is big-endian in bytes 2 to 5, the
    // length in bytes 7 and 8.
    std::vector<std::pair<UInt32_t, UInt32_t>> verifies;
    for (const auto& c : m_disk->dev->GetCommands())
        if (c[0] == 0x2F)
            verifies.emplace_back(UInt32_t(c[2]) << 24 | c[3] << 16 | c[4] << 8 | c[5],
                                  UInt32_t(c[7]) << 8 | c[8]);
    ASSERT_GE(verifies.size(), 2u);
    // From 254 there are two sectors, 254 and 255, before the anchor. The anchor itself is written
    // and would make the place look used, so checking resumes at 257.
    EXPECT_EQ(verifies[0], std::make_pair(254u, 2u));
    EXPECT_EQ(verifies[1].first, 257u);
    std::vector<UInt8_t> sec(2048, 1);
    // Sector 300 lies in the window behind the anchor. One written sector there is enough for the
    // side to no longer count as blank.
    cdb_Write12 w(300, sec.data(), 1, 2048);
    m_drive->GetSCSIIO()->Execute(w, bea_SCSI_TIMEOUT_c);
    EXPECT_FALSE(Side()->AtLastBlankSector());
}

// ---- drive commands and pages

TEST_F(DADrive, OpenSetsCachingAndInLANoModeTheDoorPage)
{
    Make(UDO2Options());
    Open();
    EXPECT_TRUE(m_disk->model->GetCaching());
    EXPECT_FALSE(m_disk->model->GetDoorInhibited());
    m_drive->Close();
    {
        EnvVar c("TLX_BEA_DRV_CACHE", "off");
        // The constructor reads the cache variable, so a new drive is needed to see the change;
        // the one from Make keeps running on the old setting.
        m_drive = std::make_unique<bea_DADrive>();
        EXPECT_EQ(g_beaDrvCache, 1);
        // Without a library the door page is set as well, and the model then shows the door
        // inhibited. TearDown restores the mode.
        g_cmn.envVar.operMode = TLX_NO_LA_MODE;
        Open();
        EXPECT_FALSE(m_disk->model->GetCaching());
        EXPECT_TRUE(m_disk->model->GetDoorInhibited());
        m_drive->Close();
    }
    for (const char* v : {"", "ON", "none"})
    {
        // The setting is held in a global that the constructor fills: "none" gives 0, "off" above
        // gave 1, and an empty or different text such as "ON" gives 2.
        EnvVar c("TLX_BEA_DRV_CACHE", v);
        bea_DADrive d;
        EXPECT_EQ(g_beaDrvCache, std::string(v) == "none" ? 0 : 2) << v;
    }
    // A failing caching page leaves the open successful, with a warning.
    m_disk->dev->Fail({0x1A, 0x00, 0x08}, 0x05, 0x24, 0x00, 0, -1);
    log_ErrorCapture err;
    Open();
    EXPECT_TRUE(err.Contains("Failed to (re)set drive caching page"));
    EXPECT_NE(m_drive->GetMedium(), nullptr);
}

TEST_F(DADrive, OpenFailures)
{
    Make(UDO2Options());
    EXPECT_EQ(CodeOf([&] { m_drive->Open("", true, "", false); }), ie_INVALID_ARG);

    // A busy device is retried; one attempt allowed fails at once.
    {
        // The retry count is read when the drive is built, so the variable has to be set before
        // the local drive exists.
        EnvVar n("TLX_BEA_OPEN_COUNT", "1");
        bea_DADrive d;
        EXPECT_EQ(d.GetOpenRetryCount(), 1u);
        m_disk->dev->SetOpenError(EBUSY);
        EXPECT_EQ(CodeOf([&] { d.Open(m_disk->ID(), true, "", false); }), ie_SCSI_OPEN);
        m_disk->dev->SetOpenError(0);
    }
    {
        // A text that is no number leaves the default of 150 attempts.
        EnvVar n("TLX_BEA_OPEN_COUNT", "x");
        EXPECT_EQ(bea_DADrive().GetOpenRetryCount(), 150u);
    }
    // A path that is no SCSI generic device is refused.
    const std::string file = std::string(g_cmn.dirs.log) + "/not-a-device";
    std::FILE* f = std::fopen(file.c_str(), "w");
    std::fclose(f);
    EXPECT_EQ(CodeOf([&] { m_drive->Open(file, true, "", false); }), ie_SCSI_OPEN);

    // Empty drive: forced it opens without medium, else "Drive not ready."
    m_disk->model->SetLoaded(false);
    Open(true);
    EXPECT_EQ(m_drive->GetMedium(), nullptr);
    m_drive->Close();
    log_EventCapture ev;
    EXPECT_EQ(CodeOf([&] { Open(false); }), ie_SCSI_NO_MEDIUM);
    EXPECT_TRUE(HasEvent(ev, "Drive not ready."));
    // A failed open must not leave the device open behind it, or the next attempt would start on a
    // held handle.
    EXPECT_FALSE(m_drive->GetSCSIIO()->IsOpen());

    // A CD/DVD/BD device is no direct-access drive here.
    scsi_DiskModel::Options rom;
    rom.deviceType = dt_ROM;
    Make(rom);
    log_EventCapture ev2;
    EXPECT_EQ(CodeOf([&] { Open(); }), ie_BEA_INVDEVTYPE);
    EXPECT_TRUE(HasEvent(ev2, "Not a Direct-access drive device, but "));
}

// The fifth argument of Fail is the number of matching commands let through first, the sixth how
// many then fail, with -1 for no limit. Here READ CAPACITY fails from the first on, so
// identification breaks off midway. The medium must then be null, both when the forced open
// swallows the error and when the plain one throws it.
TEST_F(DADrive, ForcedOpenKeepsNoHalfBuiltMedium)
{
    Make(UDO2Options());
    m_disk->dev->Fail({0x25}, 0x03, 0x11, 0x00, 0, -1); // READ CAPACITY fails
    Open(true);
    EXPECT_EQ(m_drive->GetMedium(), nullptr);
    m_drive->Close();
    EXPECT_EQ(CodeOf([&] { Open(false); }), ie_SCSI_MEDERR);
    EXPECT_EQ(m_drive->GetMedium(), nullptr);
}

TEST_F(DADrive, LockUnlockEjectStatisticsAndSense)
{
    Make(UDO2Options());
    Open();
    const data_BinDriveStat_t* st = m_drive->GetStat();
    ASSERT_NE(st, nullptr);
    ASSERT_NE(m_drive->RequestSense(), nullptr);
    m_drive->Close();
    EXPECT_EQ(m_drive->GetVendorID(), "Unknown vendor ID");
    // A closed drive opens the device for the statistics and closes it again.
    EXPECT_NE(m_drive->GetStat(), nullptr);
    EXPECT_FALSE(m_drive->GetSCSIIO()->IsOpen());
    // LOG SENSE fails once. GetStat answers null and logs an event, and the device it opened for
    // itself must be closed on this path too.
    m_disk->dev->Fail({0x4D}, 0x05, 0x24, 0x00, 0, 1);
    {
        log_EventCapture ev;
        EXPECT_EQ(m_drive->GetStat(), nullptr);
        EXPECT_TRUE(HasEvent(ev, "Error getting  pg_BINDRIVESTAT "));
    }
    EXPECT_FALSE(m_drive->GetSCSIIO()->IsOpen());

    Open();
    m_disk->dev->ClearLog();
    EXPECT_TRUE(m_drive->Lock());
    // The second Lock succeeds from the remembered state: one PREVENT ALLOW command (0x1E) is
    // counted for two calls.
    EXPECT_TRUE(m_drive->Lock());
    unsigned prevents = 0;
    for (const auto& c : m_disk->dev->GetCommands())
        prevents += c[0] == 0x1E ? 1 : 0;
    EXPECT_EQ(prevents, 1u);
    EXPECT_TRUE(m_disk->model->IsRemovalPrevented());
    EXPECT_TRUE(m_drive->Eject()); // unlocks first
    EXPECT_EQ(m_drive->GetMedium(), nullptr);
    EXPECT_FALSE(m_drive->IsLocked());
    // Nothing to unlock in an empty drive: false, without an event.
    m_disk->dev->Fail({0x1E}, 0x02, 0x3A, 0x00, 0, 1);
    log_EventCapture ev;
    EXPECT_FALSE(m_drive->Unlock());
    EXPECT_FALSE(HasEvent(ev, "Error unlocking drive"));
}

TEST_F(DADrive, StatisticsSkippedOnMODrivesAndCloseKeepsLockWhenAsked)
{
    Make(MOOptions());
    Open();
    m_disk->dev->ClearLog();
    // On an MO drive the null result comes without LOG SENSE (0x4D) being sent at all, unlike the
    // failed request in the test before.
    EXPECT_EQ(m_drive->GetStat(), nullptr);
    EXPECT_FALSE(Commanded(0x4D));
    EXPECT_TRUE(m_drive->Lock());
    EnvVar keep("TLX_UNLOCK_DRIVE_ON_CLOSE", "false");
    m_drive->Close();
    EXPECT_TRUE(m_disk->model->IsRemovalPrevented());
}

// ---- media lock

TEST_F(DADrive, InitLocksWithThePartitionKeyAndOpenUnlocksWithIt)
{
    Make(UDO2Options());
    Open();
    bea_VolInfo_t vi = NewVolInfo(s_block, 2);
    // Key and owner must be known before Init, which fetches the partition's key to lock the
    // medium.
    RM().keys.push_back({vi.partID.ToString(), s_key1});
    RM().owners["ABCD0123456789A"] = vi.partID.ToString();
    log_EventCapture ev;
    Side()->Init(vi);
    EXPECT_TRUE(HasEvent(ev, "Media locked/guarded successfully."));
    // The key consists of the byte 0x11 repeated, so this looks for its raw bytes in the text of
    // each event: the key must not reach the log.
    for (const log_Event& e : ev.Events())
        EXPECT_EQ(e.text.find(std::string(16, char(0x11))), std::string::npos);

    m_drive->Close();
    m_disk->model->SetLoaded(true); // reloaded: the drive wants the key again
    Open();
    // Asking resets the flag, so the second call answers false. Key number 0 means the owner's key
    // fitted and the table was not searched.
    EXPECT_TRUE(m_drive->IsVolGuarded());
    EXPECT_FALSE(m_drive->IsVolGuarded());
    EXPECT_EQ(m_drive->GetKeyNumberForUnlock(), 0u);
    EXPECT_EQ(RM().statusClear, std::vector<std::string>{"UDO001:8192"});
    EXPECT_TRUE(RM().statusSet.empty());
    Side()->ReadVolInfoFromHeader();
    EXPECT_EQ(Side()->GetVolumeType(), VOL_ZYN);
}

TEST_F(DADrive, InitFailsWhenTheLockFails)
{
    Make(UDO2Options());
    Open();
    bea_VolInfo_t vi = NewVolInfo(s_block, 2);
    RM().keys.push_back({vi.partID.ToString(), std::vector<UInt8_t>(8, 1)}); // too short
    EXPECT_EQ(CodeOf([&] { Side()->Init(vi); }), ie_BEA_INIT);
    // The table entry now holds a key of the right length, so the second failure can only come
    // from the drive refusing the lock command, 0xE8.
    RM().keys.back().key = s_key1;
    m_disk->dev->Fail({0xE8}, 0x05, 0x24, 0x00, 0, 1);
    EXPECT_EQ(CodeOf([&] { Side()->Init(vi); }), ie_BEA_INIT);
}

TEST_F(DADrive, ResyncTriesTheKeysInTurn)
{
    Make(UDO2Options());
    // No owner is entered for this medium's serial, so the drive has to work through the table,
    // where the third key fits.
    m_disk->model->LockMedium(s_key3);
    RM().keys = {{"p1", s_key1}, {"p2", s_key2}, {"p3", s_key3}};
    Open();
    ASSERT_NE(m_drive->GetMedium(), nullptr);
    EXPECT_TRUE(m_drive->IsVolGuarded());
    // The number of the fitting entry, counted from 1. It is handed out once; the next call gives
    // 0.
    EXPECT_EQ(m_drive->GetKeyNumberForUnlock(), 3u);
    EXPECT_EQ(m_drive->GetKeyNumberForUnlock(), 0u);
    // Entry 1 by the first attempt, then 1, 2 and 3 in turn, each after a cleared key.
    EXPECT_EQ(RM().numbersAsked, (std::vector<tlx::i_Count_t>{1, 1, 2, 3}));
    unsigned clears = 0;
    for (const auto& c : m_disk->dev->GetCommands())
        clears += c[0] == 0xE8 && c[2] == 3 ? 1 : 0;
    EXPECT_GE(clears, 3u);
}

TEST_F(DADrive, NoKeysSetsTheCannotUnlockStatus)
{
    Make(UDO2Options());
    m_disk->model->LockMedium(s_key1);
    log_EventCapture ev;
    EXPECT_EQ(CodeOf([&] { Open(); }), ie_SCSI_NO_NL_KEY_USED);
    EXPECT_TRUE(HasEvent(ev, "Attempt to unlock Nemlocked media failed -- No Keys!"));
    EXPECT_EQ(RM().statusSet, std::vector<std::string>{"UDO001:8192"});
    EXPECT_EQ(CodeOf([&] { m_drive->NemlockRecoverNoKey(); }), ie_MEDIUM_CANNOT_UNLOCK);
}

// The table holds the owner's key alone, and the medium is locked with a different one, so neither
// the direct attempt nor the search can succeed.
TEST_F(DADrive, WrongOwnerKeyAndSecurityFault)
{
    Make(UDO2Options());
    m_disk->model->LockMedium(s_key2);
    OwnKey(s_key1);
    // The owner's key is wrong: resync over the table finds no other key either.
    EXPECT_EQ(CodeOf([&] { Open(); }), ie_SCSI_NO_NL_KEY_USED);
    EXPECT_EQ(RM().statusSet, std::vector<std::string>{"UDO001:8192"});

    log_EventCapture ev;
    // Without a barcode there is no medium to set the status on, so a warning event takes its
    // place. False tells the caller that the error stands, as it does for an error unrelated to
    // the lock.
    EXPECT_FALSE(m_drive->HandlNemlockException(ie_SCSI_SECURITY_FAULT, ""));
    EXPECT_TRUE(HasEvent(ev, "Unable to set media status rmdb_MEDIUM_CANNOT_UNLOCK. Warning: "
                             "No Barcode"));
    EXPECT_FALSE(m_drive->HandlNemlockException(ie_SCSI_NOT_READY, "X"));
}

TEST_F(DADrive, UnlockThatLeavesTheMediumUnreadyIsNoUnlock)
{
    Make(UDO2Options());
    m_disk->model->LockMedium(s_key1);
    OwnKey(s_key1);
    // The readiness wait after the key reports a medium error.
    m_disk->dev->Fail({0x00}, 0x03, 0x11, 0x00, 1, 1);
    // The key itself was accepted, but the medium did not become ready. That has to count as a
    // failed unlock: the status is set, not cleared, and the guarded flag stays off.
    EXPECT_NE(CodeOf([&] { Open(); }), 0);
    EXPECT_EQ(RM().statusSet, std::vector<std::string>{"UDO001:8192"});
    EXPECT_TRUE(RM().statusClear.empty());
    EXPECT_FALSE(m_drive->IsVolGuarded());
}

// Eight zero bytes may be a reading that came too early, so the page is asked a second time; zeros
// again are returned as 15 digits.
TEST_F(DADrive, SerialNumberReadTwiceWhenZero)
{
    scsi_DiskModel::Options o = UDO2Options();
    o.mediumID.assign(8, 0);
    Make(o);
    Open();
    EXPECT_EQ(m_drive->NemlockGetMediaSerialNumber(), std::string(15, '0'));
    unsigned inquiries = 0;
    for (const auto& c : m_disk->dev->GetCommands())
        inquiries += c[0] == 0x12 && c[2] == 0xC1 ? 1 : 0;
    EXPECT_EQ(inquiries, 3u); // one by the recognition, two here
}

// ---- polling

namespace
{

// Makes Poll see an abort after a number of passes: with 5, the probe answers false five times and
// true from the sixth call on. The probe holds a pointer to this object, which therefore has to
// live until Poll has returned.
struct AbortAfter
{
    explicit AbortAfter(int a_passes)
    {
        left = a_passes;
        bea_SetAbortProbe([this](i_BackEndAgent_i*) { return left-- <= 0; });
    }
    // Above 0 after Poll, the loop ended by itself; 0 or less means the passes were used up.
    std::atomic<int> left;
};

// An address that is merely not null, since a null agent means no abort check. There is no agent
// behind it, so it must not be dereferenced; the probe above ignores it.
i_BackEndAgent_i* Agent()
{
    static int s_dummy;
    return reinterpret_cast<i_BackEndAgent_i*>(&s_dummy);
}

} // namespace

TEST_F(DADrive, PollReportsAnEjectedMediumOnce)
{
    Make(UDO2Options());
    Open();
    m_disk->model->SetLoaded(false);
    // Several passes go over the empty drive, yet the eject is reported once: the barcode is
    // cleared with the first report.
    AbortAfter abort(5);
    std::string loaded = "UDO001";
    tlx::i_ResourceManager_var rm = m_rmHost->ref;
    log_ErrorCapture err;
    m_drive->Poll(Agent(), rm, loaded);
    EXPECT_EQ(RM().ejected, std::vector<std::string>{"UDO001"});
    EXPECT_TRUE(loaded.empty());
    // Aborted with an empty drive: identification fails quietly.
    EXPECT_EQ(m_drive->GetMedium(), nullptr);
    EXPECT_TRUE(err.Contains("WARNING: SetMedium() failed: "));
    EXPECT_TRUE(m_drive->IsPolling());
}

TEST_F(DADrive, PollUnitAttention)
{
    Make(UDO2Options());
    Open();
    tlx::i_ResourceManager_var rm = m_rmHost->ref;
    std::string loaded;
    AbortAfter abort(10);
    m_disk->dev->Fail({0x00}, 0x06, 0x2A, 0x00, 1, 1); // parameters changed: not a new medium
    // The first readiness check passes and the second gets the unit attention. Changed parameters
    // (2A) are no sign of a new medium, so the error goes to the caller.
    EXPECT_EQ(CodeOf([&] { m_drive->Poll(Agent(), rm, loaded); }), ie_SCSI_UNIT_ATT);

    // Medium may have changed: the loop ends and the new medium is identified.
    m_disk->dev->Fail({0x00}, 0x06, 0x28, 0x00, 1, 1);
    // Kept for comparing addresses only; the object may be gone once Poll has identified the new
    // medium.
    bea_Medium* before = m_drive->GetMedium();
    m_drive->Poll(Agent(), rm, loaded);
    EXPECT_NE(m_drive->GetMedium(), nullptr);
    EXPECT_NE(m_drive->GetMedium(), before);
    EXPECT_GT(abort.left.load(), 0);
}

// A medium error in the loop costs the medium, not the polling: the drive ejects it (0x1B),
// reports its barcode and waits on for the next one.
TEST_F(DADrive, PollEjectsOnMediumErrorAndGoesOn)
{
    Make(UDO2Options());
    Open();
    tlx::i_ResourceManager_var rm = m_rmHost->ref;
    std::string loaded = "UDO001";
    AbortAfter abort(4);
    m_disk->dev->Fail({0x00}, 0x03, 0x11, 0x00, 1, 1);
    m_drive->Poll(Agent(), rm, loaded);
    EXPECT_TRUE(Commanded(0x1B));
    EXPECT_FALSE(m_disk->model->IsRemovalPrevented());
    EXPECT_EQ(RM().ejected, std::vector<std::string>{"UDO001"});
    EXPECT_TRUE(loaded.empty());
    EXPECT_LE(abort.left.load(), 0); // polling went on until the abort
}

TEST_F(DADrive, PollGivesUpOnAMediumThatCannotBeUnlocked)
{
    Make(UDO2Options());
    Open();
    tlx::i_ResourceManager_var rm = m_rmHost->ref;
    std::string loaded = "UDO001";
    AbortAfter abort(10);
    // Locked after the open, so the lock is first met inside Poll. Unlike a medium error this ends
    // the polling: the status is set, the eject reported, the device closed and the error thrown.
    m_disk->model->LockMedium(s_key1); // locked by another system, no keys here
    EXPECT_EQ(CodeOf([&] { m_drive->Poll(Agent(), rm, loaded); }), ie_MEDIUM_CANNOT_UNLOCK);
    EXPECT_EQ(RM().statusSet, std::vector<std::string>{"UDO001:8192"});
    EXPECT_EQ(RM().ejected, std::vector<std::string>{"UDO001"});
    EXPECT_FALSE(m_drive->GetSCSIIO()->IsOpen());
}

TEST_F(DADrive, PollUnlocksANewMediumWithItsKey)
{
    Make(UDO2Options());
    Open();
    tlx::i_ResourceManager_var rm = m_rmHost->ref;
    OwnKey(s_key1);
    m_disk->model->LockMedium(s_key1);
    // With no barcode given, the unlock succeeds but there is no entry whose status could be
    // cleared.
    std::string loaded;
    AbortAfter abort(10);
    log_EventCapture ev;
    m_drive->Poll(Agent(), rm, loaded);
    EXPECT_TRUE(m_drive->IsVolGuarded());
    EXPECT_NE(m_drive->GetMedium(), nullptr);
    // The barcode is not known: only the warning event.
    EXPECT_TRUE(RM().statusClear.empty());
    EXPECT_TRUE(HasEvent(ev, "Unable to clear media status rmdb_MEDIUM_CANNOT_UNLOCK."));
}

TEST_F(DADrive, PollWithPollingDisabledOnlyIdentifies)
{
    Make(UDO2Options());
    Open();
    tlx::i_ResourceManager_var rm = m_rmHost->ref;
    m_drive->DisablePoll();
    EXPECT_FALSE(m_drive->IsPolling());
    // Cleared after DisablePoll, which looks for a medium itself while the drive is open, so that
    // the count below covers Poll alone.
    m_disk->dev->ClearLog();
    bea_Medium* before = m_drive->GetMedium();
    std::string loaded;
    m_drive->Poll(Agent(), rm, loaded);
    EXPECT_NE(m_drive->GetMedium(), before);
    // Poll turns polling on again when it ends, so a DisablePoll counts for one call.
    EXPECT_TRUE(m_drive->IsPolling());
    // Only the readiness wait of the identification asked TEST UNIT READY.
    unsigned turs = 0;
    for (const auto& c : m_disk->dev->GetCommands())
        turs += c[0] == 0x00 ? 1 : 0;
    EXPECT_EQ(turs, 1u);
}

TEST_F(DADrive, DisablePollFromAnotherThreadEndsTheWait)
{
    Make(UDO2Options());
    Open();
    tlx::i_ResourceManager_var rm = m_rmHost->ref;
    m_drive->SetPauseScale(5);
    std::string loaded;
    // The delay normally lets Poll reach its wait first. Nothing else ends that wait here, with a
    // ready medium and no agent, so a DisablePoll that went unnoticed would hang the test.
    std::thread t(
        [&]
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            m_drive->DisablePoll();
        });
    m_drive->Poll(nullptr, rm, loaded); // no agent: never aborted
    t.join();
    EXPECT_NE(m_drive->GetMedium(), nullptr);
    EXPECT_TRUE(m_drive->IsPolling());

    // Without a medium DisablePoll fails and polling stays on; closed it only clears the flag.
    m_disk->model->SetLoaded(false);
    // The call throws before it changes the flag. On the closed drive below there is no device to
    // ask, and the flag is simply cleared.
    EXPECT_EQ(CodeOf([&] { m_drive->DisablePoll(); }), ie_SCSI_NO_MEDIUM);
    EXPECT_TRUE(m_drive->IsPolling());
    m_drive->Close();
    m_drive->DisablePoll();
    EXPECT_FALSE(m_drive->IsPolling());
}
