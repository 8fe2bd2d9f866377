// The Blu-ray family: one table of layout cases run against the scripted BD-RE and BD-R models,
// and the drive's opening and recognition of the disc.

#include "bea_bddrive.h"
#include "bea_bdmedium.h"
#include "bea_bdvolume.h"
#include "bea_da_testenv.h"
#include "tgt_target.h"

#include "df_pack.h"
#include "scsi_be.h"
#include "scsi_io.h"
#include "scsi_transport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

using namespace bea_test;

namespace
{

const UInt32_t s_block = 16384;
const UInt32_t s_sectors = 65536;

std::vector<UInt8_t> Block(UInt8_t a_seed)
{
    std::vector<UInt8_t> b(s_block);
    for (std::size_t i = 0; i < b.size(); ++i)
        b[i] = UInt8_t(a_seed + i * 3 + (i >> 9));
    return b;
}

bool HasEvent(const log_EventCapture& a_c, const std::string& a_text,
              std::string* a_object = nullptr)
{
    for (const log_Event& e : a_c.Events())
    {
        if (e.text.find(a_text) == std::string::npos)
            continue;
        if (a_object != nullptr)
            *a_object = e.object;
        return true;
    }
    return false;
}

std::size_t CountOp(const scsi_ScriptedDevice& a_dev, std::uint8_t a_op)
{
    std::size_t n = 0;
    for (const auto& c : a_dev.GetCommands())
        n += !c.empty() && c[0] == a_op;
    return n;
}

scsi_DiskModel::Options BDOptions(bool a_erasable, bool a_formatted = false)
{
    scsi_DiskModel::Options o;
    o.deviceType = dt_ROM;
    o.vendor = "PIONEER";
    o.product = "BD-RW BDR-S12";
    o.sectors = s_sectors;
    o.mediumID.clear();
    o.erasable = a_erasable;
    o.formatted = a_formatted;
    return o;
}

// Parameter: "bdre" (rewritable) or "bdr" (write-once), on the scripted Blu-ray model.
class BDTable : public ::testing::TestWithParam<std::string>
{
protected:
    void SetUp() override
    {
        m_disk = std::make_unique<ScriptedDisk>("bdtable-" + GetParam(),
                                                BDOptions(GetParam() == "bdre"));
        Open();
    }
    void TearDown() override
    {
        if (m_drive)
            m_drive->Close();
        m_drive.reset();
    }
    void Open()
    {
        m_drive.reset(bea_Drive::CreateDrive(mf_BD));
        m_drive->Open(m_disk->ID(), true, "BD0001", false);
    }
    void Reopen()
    {
        m_drive->Close();
        Open();
    }
    bool RE() const { return GetParam() == "bdre"; }
    bea_Medium* Medium() { return m_drive->GetMedium(); }
    bea_BDVolume* Vol() { return dynamic_cast<bea_BDVolume*>(Medium()->GetCurrentVolume()); }
    bea_VolInfo_t InitVol()
    {
        bea_VolInfo_t vi = NewVolInfo(s_block, 1);
        Vol()->Init(vi);
        return vi;
    }
    bool Written(UInt32_t a_byteOffset) { return m_disk->model->IsWritten(a_byteOffset / 2048); }

    std::unique_ptr<ScriptedDisk> m_disk;
    std::unique_ptr<bea_Drive> m_drive;
};

} // namespace

TEST_P(BDTable, OpenRecognisesTheDisc)
{
    ASSERT_NE(dynamic_cast<bea_BDDrive*>(m_drive.get()), nullptr);
    ASSERT_NE(Medium(), nullptr);
    EXPECT_NE(dynamic_cast<bea_BDMedium*>(Medium()), nullptr);
    EXPECT_EQ(m_drive->GetDeviceFamily(), df_DRV_BD);
    EXPECT_EQ(Medium()->GetRMFamily(), mf_BD);
    EXPECT_EQ(Medium()->GetRMType(), RE() ? mt_BD_1 : mt_BD_1_WORM);
    EXPECT_EQ(Medium()->IsWORM(), !RE());
    EXPECT_FALSE(Medium()->IsCWO());
    EXPECT_EQ(Medium()->GetBarcode(), "BD0001");
    EXPECT_EQ(Medium()->GetSerialNumber(), "");
    EXPECT_EQ(Medium()->GetVolumeCount(), 1u);
    EXPECT_EQ(Medium()->GetCurVolNumber(), 1u);
    EXPECT_EQ(Medium()->GetSize(), s_sectors * 2u / 1024);
    ASSERT_NE(Vol(), nullptr);
    EXPECT_EQ(Vol()->GetHwID(), "");
    EXPECT_TRUE(Vol()->IsSideA());
    EXPECT_FALSE(Vol()->IsSideB());
    EXPECT_EQ(Vol()->GetSectorSize(), 2048u);
    EXPECT_EQ(Vol()->GetSize(), s_sectors * 2u);
    // The highest block address is the last block of the disc.
    EXPECT_EQ(Vol()->GetMaxPos(), s_sectors - 1);
    EXPECT_EQ(Vol()->GetDataBeginPos(), 0x40000u / 2048);
}

TEST_P(BDTable, UnformattedDiscIsBlankWithoutAnySectorRead)
{
    m_disk->dev->ClearLog();
    Vol()->ReadVolInfoFromHeader();
    EXPECT_EQ(Vol()->GetVolumeType(), VOL_BLANK);
    EXPECT_EQ(CountOp(*m_disk->dev, 0xA8), 0u);
    EXPECT_EQ(CountOp(*m_disk->dev, 0x23), 1u);
}

TEST_P(BDTable, InitThenReadBack)
{
    m_disk->dev->ClearLog();
    const bea_VolInfo_t vi = InitVol();
    const UInt32_t begin = Vol()->GetDataBeginPos();
    EXPECT_EQ(CountOp(*m_disk->dev, 0x04), 1u); // formatted once
    // BD-R: header, filemark and close-time tracks in front of the data track.
    std::vector<UInt32_t> tracks;
    for (const auto& c : m_disk->dev->GetCommands())
        if (c[0] == 0x53)
            tracks.push_back(scsi_GetBE32(&c[5]));
    EXPECT_EQ(tracks, RE() ? std::vector<UInt32_t>{} : (std::vector<UInt32_t>{64, 32, 32}));
    EXPECT_EQ(Vol()->GetFilemarkTable(), std::vector<UInt32_t>{begin});
    // BD-RE: the marked end of data; BD-R: the next writable address of the data track.
    Vol()->InvalidateEOD();
    Vol()->SeekEOD();
    EXPECT_EQ(Vol()->GetEOD(), begin);
    EXPECT_TRUE(Written(0));
    // A write-once disc gets its filemark table only when it is closed.
    EXPECT_EQ(Written(0x20000), RE());
    EXPECT_FALSE(Written(0x10000));
    // The end-of-data marker of a rewritable disc sits at the first data block.
    EXPECT_EQ(m_disk->model->IsWritten(begin), RE());

    Reopen();
    Vol()->ReadVolInfoFromHeader();
    const bea_VolInfo_t& got = Vol()->GetVolumeInfo();
    EXPECT_EQ(got.type, VOL_ZYN);
    EXPECT_EQ(got.medVolID, vi.medVolID);
    EXPECT_EQ(got.poolID, vi.poolID);
    EXPECT_EQ(got.partID, vi.partID);
    EXPECT_EQ(got.blockSize, s_block);
    EXPECT_EQ(got.closeTime, 0u);
    EXPECT_EQ(got.mediaSetID, cmn_UUID_t());
    EXPECT_EQ(Vol()->GetFilemarkTable(), std::vector<UInt32_t>{begin});
    EXPECT_FALSE(Vol()->IsClosed());

    cmn_UUID_t set;
    set.Generate();
    Vol()->WriteMediaSetID(set);
    Reopen();
    Vol()->ReadVolInfoFromHeader();
    EXPECT_EQ(Vol()->GetVolumeInfo().mediaSetID, set);
    EXPECT_EQ(Vol()->GetVolumeID(), vi.medVolID);
}

TEST_P(BDTable, HeaderRecordAndBlocksOnTheDisc)
{
    const bea_VolInfo_t vi = InitVol();
    // The header record at byte 8192 of the first block names the table block by byte offset.
    std::vector<UInt8_t> hdr(0x10000);
    cdb_Read12 r(0, hdr.data(), 32, 2048);
    dynamic_cast<bea_DADrive*>(m_drive.get())->GetSCSIIO()->Execute(r, bea_SCSI_TIMEOUT_c);
    for (UInt32_t i = 0; i < 8192; ++i)
        ASSERT_EQ(hdr[i], 0) << i;
    df_VolHdrValues_t v;
    ASSERT_TRUE(df_BlockScanner::ReadVolHdr(hdr.data() + 8192, 0x10000 - 8192, v));
    EXPECT_EQ(v.posVFMT, 0x20000u);
    EXPECT_EQ(cmn_UUID_t(v.volID), vi.medVolID);
    EXPECT_EQ(v.flags & df_volFlagSystem_c, df_volFlagSystem_c);
    EXPECT_EQ(v.sysVolIndex, 1u);

    // A wrong record cookie: the header is not the system's.
    hdr[8192 + 4] ^= 0xFF;
    bea_VolInfo_t info;
    EXPECT_FALSE(Vol()->ReadTLXVolHdr(std::vector<UInt8_t>(hdr.begin(), hdr.end()), info));
    std::vector<UInt8_t> area(0x40000, 0);
    std::memcpy(area.data(), hdr.data(), hdr.size());
    EXPECT_FALSE(Vol()->ReadTLXVolHdr(area, info));
    area[8192 + 4] ^= 0xFF;
    EXPECT_TRUE(Vol()->ReadTLXVolHdr(area, info));
    EXPECT_EQ(info.medVolID, vi.medVolID);
}

TEST_P(BDTable, BlocksAndEndOfData)
{
    InitVol();
    const UInt32_t spb = s_block / 2048;
    const UInt32_t begin = Vol()->GetDataBeginPos();
    for (int i = 0; i < 3; ++i)
        Vol()->Write(Block(UInt8_t(i)).data());
    Vol()->Flush();
    Vol()->MarkEOD();
    EXPECT_EQ(Vol()->GetEOD(), begin + 3 * spb);
    EXPECT_EQ(Vol()->GetPosition(), begin + 3 * spb);

    std::vector<UInt8_t> buf(s_block);
    Vol()->SeekPosition(begin);
    for (int i = 0; i < 3; ++i)
    {
        Vol()->Read(buf.data());
        EXPECT_EQ(buf, Block(UInt8_t(i)));
    }
    // The block at the end of data: the marker on BD-RE, blank sectors on BD-R.
    const int code = CodeOf([&] { Vol()->Read(buf.data()); });
    EXPECT_EQ(code, ie_MEDIUM_BLANK);
    EXPECT_EQ(Vol()->GetPosition(), begin + 3 * spb);

    // Writing there and reading back works; the next marker follows.
    Vol()->SeekPosition(begin + 3 * spb);
    Vol()->Write(Block(7).data());
    Vol()->MarkEOD();
    Vol()->SeekPosition(begin + 3 * spb);
    Vol()->Read(buf.data());
    EXPECT_EQ(buf, Block(7));
    EXPECT_EQ(CodeOf([&] { Vol()->Read(buf.data()); }), ie_MEDIUM_BLANK);

    // End of data and free space: BD-R from the next writable address, BD-RE as stored.
    Vol()->SetEOD(0);
    EXPECT_EQ(Vol()->GetEOD(), begin);
    if (RE())
        Vol()->SetEOD(begin + 4 * spb);
    Vol()->SeekPosition(0);
    Vol()->InvalidateEOD();
    const UInt64_t freeKB = Vol()->GetEstimRemainingSize();
    EXPECT_EQ(Vol()->GetEOD(), begin + 4 * spb);
    EXPECT_EQ(Vol()->GetPosition(), begin + 4 * spb);
    EXPECT_EQ(freeKB, UInt64_t(s_sectors - 1 - (begin + 4 * spb)) * 2);
    EXPECT_EQ(Vol()->GetEstimTotalSize(), s_sectors * 2u);
}

TEST_P(BDTable, ClosedVolumeIsRecognisedWithItsCloseTime)
{
    InitVol();
    for (int i = 0; i < 4; ++i)
        Vol()->Write(Block(UInt8_t(i)).data());
    const UInt32_t mark = UInt32_t(Vol()->GetPosition());
    Vol()->AppendCloseTimeRec(1765000001); // BD-R: nothing before the volume is closed
    EXPECT_EQ(Written(0x30000), RE());
    Vol()->WriteFileMarks(1);
    EXPECT_TRUE(Written(0x20000));
    Vol()->AppendCloseTimeRec(1765000000);
    EXPECT_TRUE(Vol()->IsClosed());

    Reopen();
    Vol()->ReadVolInfoFromHeader();
    EXPECT_EQ(Vol()->GetVolumeType(), VOL_ZYN);
    EXPECT_TRUE(Vol()->IsClosed());
    EXPECT_EQ(Vol()->GetVolumeInfo().closeTime, 1765000000u);
    EXPECT_EQ(Vol()->GetFilemarkTable(), (std::vector<UInt32_t>{Vol()->GetDataBeginPos(), mark}));
    std::vector<UInt8_t> buf(s_block);
    Vol()->SeekPosition(Vol()->GetDataBeginPos());
    for (int i = 0; i < 4; ++i)
        Vol()->Read(buf.data());
    EXPECT_EQ(CodeOf([&] { Vol()->Read(buf.data()); }), ie_MEDIUM_FILEMARK);
}

TEST_P(BDTable, BlockOfAnotherVolumeOrWithoutStampIsRefused)
{
    InitVol();
    const UInt32_t begin = Vol()->GetDataBeginPos();
    cmn_UUID_t other;
    other.Generate();
    // Another volume's block is the end of this one's data; a block without any stamp is
    // damaged data of this volume (a dirty block), never a blank end.
    const struct
    {
        const UInt8_t* stamp;
        int code;
    } cases[] = {{other.GetBytes(), ie_MEDIUM_BLANK}, {nullptr, ie_DF_DIRTY_BLK}};
    std::vector<UInt64_t> at;
    Vol()->SeekPosition(begin);
    for (const auto& c : cases)
    {
        std::vector<UInt8_t> block = Block(1);
        df_SealBlock(block.data(), blk_Data_c, 0, 64, 1);
        if (c.stamp != nullptr)
            std::memcpy(block.data() + 32, c.stamp, 16);
        else
            std::memset(block.data() + 32, 0, 16);
        at.push_back(Vol()->GetPosition());
        Vol()->Write(block.data());
    }
    for (size_t i = 0; i < at.size(); ++i)
    {
        Vol()->SeekPosition(at[i]);
        std::vector<UInt8_t> buf(s_block);
        EXPECT_EQ(CodeOf([&] { Vol()->Read(buf.data()); }), cases[i].code) << i;
        EXPECT_EQ(Vol()->GetPosition(), at[i]) << i;
    }
}

TEST_P(BDTable, MarkerNeedsAWholeBlockUpToTheLastSector)
{
    if (!RE())
    {
        // A write-once disc marks no end of data anywhere.
        InitVol();
        m_disk->dev->ClearLog();
        Vol()->SeekPosition(Vol()->GetDataBeginPos());
        Vol()->MarkEOD();
        EXPECT_EQ(CountOp(*m_disk->dev, 0xAA), 0u);
        return;
    }
    InitVol();
    const UInt32_t spb = s_block / 2048;
    const UInt32_t last = s_sectors - 1;
    // A block fits exactly: the marker is written up to the last sector.
    Vol()->SeekPosition(last + 1 - spb);
    Vol()->MarkEOD();
    EXPECT_TRUE(m_disk->model->IsWritten(last));
    EXPECT_EQ(Vol()->GetEOD(), last + 1 - spb);
    // One sector further the block would pass the end: nothing is written.
    m_disk->dev->ClearLog();
    Vol()->SeekPosition(last + 2 - spb);
    Vol()->MarkEOD();
    EXPECT_EQ(CountOp(*m_disk->dev, 0xAA), 0u);
    EXPECT_EQ(Vol()->GetEOD(), last + 2 - spb);
    Vol()->SeekPosition(last + 1);
    Vol()->MarkEOD();
    EXPECT_EQ(CountOp(*m_disk->dev, 0xAA), 0u);
    // An end of data past the last sector: the volume is full.
    Vol()->SeekEOD();
    EXPECT_EQ(Vol()->GetEOD(), last + 1);
    EXPECT_TRUE(Vol()->IsVolFull());
    EXPECT_EQ(Vol()->GetEstimRemainingSize(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Discs, BDTable, ::testing::Values("bdre", "bdr"),
                         [](const ::testing::TestParamInfo<std::string>& a_i)
                         { return a_i.param; });

namespace
{

class BDDrive : public ::testing::Test
{
protected:
    void Make(const scsi_DiskModel::Options& a_opt)
    {
        m_disk = std::make_unique<ScriptedDisk>("bddrive", a_opt);
        m_drive = std::make_unique<bea_BDDrive>();
    }
    void TearDown() override
    {
        if (m_drive)
            m_drive->Close();
        m_drive.reset();
        m_disk.reset();
    }
    std::unique_ptr<ScriptedDisk> m_disk;
    std::unique_ptr<bea_BDDrive> m_drive;
};

} // namespace

TEST_F(BDDrive, WriteOnceDiscRules)
{
    // A formatted blank BD-R is used as it is, with a warning.
    Make(BDOptions(false, true));
    m_drive->Open(m_disk->ID(), true, "BDR001", false);
    auto* vol = dynamic_cast<bea_BDVolume*>(m_drive->GetMedium()->GetCurrentVolume());
    m_disk->dev->ClearLog();
    {
        log_ErrorCapture err;
        bea_VolInfo_t vi = NewVolInfo(s_block);
        vol->Init(vi);
        EXPECT_TRUE(err.Contains("Attempting init on already formatted media."));
    }
    EXPECT_EQ(CountOp(*m_disk->dev, 0x04), 0u);
    // Once it holds data it cannot be initialised again.
    bea_VolInfo_t again = NewVolInfo(s_block);
    try
    {
        vol->Init(again);
        ADD_FAILURE() << "second Init of a BD-R";
    }
    catch (const zyn_Error& e)
    {
        EXPECT_EQ(e.GetError(), ie_BEA_INIT);
        EXPECT_NE(std::string(e.what()).find("Attempting to initialise already formatted BD-R"),
                  std::string::npos);
    }

    // The next writable address is the end of data; an invalid one is refused.
    vol->SeekPosition(vol->GetDataBeginPos());
    vol->Write(Block(1).data());
    vol->InvalidateEOD();
    vol->SeekEOD();
    EXPECT_EQ(vol->GetEOD(), vol->GetDataBeginPos() + s_block / 2048);
    std::vector<std::uint8_t> noNWA(48, 0);
    scsi_PutBE16(&noNWA[0], 46);
    m_disk->dev->Reply({0x52}, noNWA);
    try
    {
        vol->SeekEOD();
        ADD_FAILURE() << "SeekEOD with the NWA invalid";
    }
    catch (const zyn_Error& e)
    {
        EXPECT_EQ(e.GetError(), ie_BEA_INIT);
        EXPECT_NE(std::string(e.what()).find("NWA invalid"), std::string::npos);
    }
}

TEST_F(BDDrive, RewritableDiscIsFormattedAtEveryInit)
{
    Make(BDOptions(true, true));
    m_drive->Open(m_disk->ID(), true, "BDE001", false);
    auto* vol = dynamic_cast<bea_BDVolume*>(m_drive->GetMedium()->GetCurrentVolume());
    bea_VolInfo_t first = NewVolInfo(s_block);
    vol->Init(first);
    vol->Write(Block(1).data());
    m_disk->dev->ClearLog();
    bea_VolInfo_t second = NewVolInfo(s_block);
    vol->Init(second);
    EXPECT_EQ(CountOp(*m_disk->dev, 0x04), 1u);
    EXPECT_EQ(CountOp(*m_disk->dev, 0x53), 0u);
    vol->ReadVolInfoFromHeader();
    EXPECT_EQ(vol->GetVolumeID(), second.medVolID);
}

TEST_F(BDDrive, OpenCases)
{
    Make(BDOptions(true));
    EXPECT_EQ(CodeOf([&] { m_drive->Open("", true, "", false); }), ie_INVALID_ARG);

    // Empty drive: forced it opens without a medium object; not forced "Drive not ready.".
    m_disk->model->SetLoaded(false);
    {
        log_DebugCapture dbg(dbg_DETAIL);
        m_drive->Open(m_disk->ID(), true, "", true);
        EXPECT_EQ(m_drive->GetMedium(), nullptr);
        EXPECT_TRUE(dbg.Contains("Drive empty - medium not set."));
    }
    m_drive->Close();
    {
        log_EventCapture ev;
        EXPECT_EQ(CodeOf([&] { m_drive->Open(m_disk->ID(), true, "", false); }), ie_SCSI_NO_MEDIUM);
        std::string object;
        EXPECT_TRUE(HasEvent(ev, "Drive not ready.", &object));
        EXPECT_EQ(object, "id:9:0:1:0");
    }
    m_disk->model->SetLoaded(true);

    // A reopen without reset keeps the medium object: no disc information is asked for.
    m_drive->Open(m_disk->ID(), true, "BD0002", false);
    bea_Medium* medium = m_drive->GetMedium();
    ASSERT_NE(medium, nullptr);
    m_drive->Close();
    m_disk->dev->ClearLog();
    m_drive->Open(m_disk->ID(), false, "OTHER", false);
    EXPECT_EQ(m_drive->GetMedium(), medium);
    EXPECT_EQ(medium->GetBarcode(), "BD0002");
    EXPECT_EQ(CountOp(*m_disk->dev, 0x51), 0u);

    // Recognition failing: passed on, and the drive keeps no half-built medium; forced, the
    // open goes on without one.
    m_disk->dev->Fail({0x23}, 0x04, 0x44, 0x00, 0, 2);
    m_drive->Close();
    EXPECT_EQ(CodeOf([&] { m_drive->Open(m_disk->ID(), true, "", false); }), ie_SCSI_HWERR);
    EXPECT_EQ(m_drive->GetMedium(), nullptr);
    m_drive->Close();
    m_drive->Open(m_disk->ID(), true, "", true);
    EXPECT_EQ(m_drive->GetMedium(), nullptr);
    m_drive->Close();

    // No caching or door-close pages on Blu-ray.
    m_disk->dev->ClearLog();
    m_drive->Open(m_disk->ID(), true, "", false);
    EXPECT_EQ(CountOp(*m_disk->dev, 0x1A) + CountOp(*m_disk->dev, 0x15), 0u);
}

TEST_F(BDDrive, OtherDeviceTypesAreRefused)
{
    scsi_DiskModel::Options o = BDOptions(true);
    o.deviceType = dt_DISK;
    Make(o);
    log_EventCapture ev;
    EXPECT_EQ(CodeOf([&] { m_drive->Open(m_disk->ID(), true, "", false); }), ie_BEA_INVDEVTYPE);
    EXPECT_TRUE(HasEvent(ev, "Not a Direct-access drive device, but "));
    EXPECT_FALSE(m_drive->GetSCSIIO()->IsOpen());
}

TEST_F(BDDrive, CapacityFromTheFormatCapacities)
{
    Make(BDOptions(false));
    // 12,219,000 blocks of 2,048 bytes: 24,438,000 KB.
    std::vector<std::uint8_t> caps(12, 0);
    caps[3] = 8;
    scsi_PutBE32(&caps[4], 12219000);
    caps[8] = 0x01;
    scsi_PutBE24(&caps[9], 2048);
    m_disk->dev->Reply({0x23}, caps);
    m_drive->Open(m_disk->ID(), true, "BDR050", false);
    bea_Medium* m = m_drive->GetMedium();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->GetSize(), 23865u);
    EXPECT_EQ(m->GetRMType(), mt_BD_1_WORM);
    auto* vol = dynamic_cast<bea_BDVolume*>(m->GetCurrentVolume());
    EXPECT_EQ(vol->GetSize(), 24438000u);
    EXPECT_EQ(vol->GetMaxPos(), 12218999u);
}

namespace
{

// A tgtd optical LUN (its blank DVD+R, device type 5) opened once for the process.
struct TgtOptical
{
    TgtOptical()
    {
        if (!tgt.Start(&why))
            return;
        const int tid = tgt.AddTarget("beabd");
        tgt.AddOptical(tid, 1);
        tgt.AddDisk(tid, 2, 8);
        tgt.Bind(tid);
        url = tgt.URL(tid, 1);
        diskURL = tgt.URL(tid, 2);
    }
    tgt_Target tgt;
    std::string why, url, diskURL;
};

// Stopped at the end of the process, which removes its directory and image files.
TgtOptical& Optical()
{
    static TgtOptical s_t;
    return s_t;
}

// tgtd's optical LUN knows no READ FORMAT CAPACITIES: this layer answers it from the free blocks
// tgtd reports for its track; everything else goes to tgtd.
class TgtBDLayer
{
public:
    TgtBDLayer(const std::string& a_name, const std::string& a_url)
        : m_name(a_name), m_dev(std::make_shared<scsi_ScriptedDevice>())
    {
        m_transport = scsi_OpenISCSI(a_url, scsi_OpenMode());
        m_dev->SetHandler([this](const scsi_Request& a_req, scsi_Reply& a_reply)
                          { return Handle(a_req, a_reply); });
        scsi_ScriptedDevice::Register(m_name, m_dev);
    }
    ~TgtBDLayer() { scsi_ScriptedDevice::Unregister(m_name); }
    std::string ID() const { return "script:" + m_name; }

private:
    bool Handle(const scsi_Request& a_req, scsi_Reply& a_reply)
    {
        if (a_req.cdb[0] != 0x23)
        {
            m_transport->Send(a_req, a_reply);
            return true;
        }
        std::uint8_t info[48] = {};
        std::uint8_t cdb[10] = {0x52, 0x01, 0, 0, 0, 1, 0, 0, 48, 0};
        scsi_Request ask{};
        ask.cdb = cdb;
        ask.cdbLength = 10;
        ask.direction = dir_IN;
        ask.data = info;
        ask.dataLength = sizeof(info);
        ask.timeoutMs = 60000;
        scsi_Reply got{};
        m_transport->Send(ask, got);
        std::vector<std::uint8_t> d(12, 0);
        d[3] = 8;
        scsi_PutBE32(&d[4], scsi_GetBE32(info + 16));
        d[8] = 0x02;
        scsi_PutBE24(&d[9], 2048);
        const std::size_t n = std::min<std::size_t>(d.size(), a_req.dataLength);
        std::memcpy(a_req.data, d.data(), n);
        a_reply.transferred = std::uint32_t(n);
        a_reply.status = st_GOOD;
        return true;
    }

    std::string m_name;
    std::shared_ptr<scsi_ScriptedDevice> m_dev;
    std::unique_ptr<scsi_Transport> m_transport;
};

} // namespace

TEST(BDOnTgtd, OpticalLUNOpensAndIsRecognisedWhereTgtdAnswers)
{
    if (Optical().url.empty())
        GTEST_SKIP() << "tgtd cannot start: " << Optical().why;
    // tgtd answers the readiness, the device type and the disc information (a blank DVD+R is
    // not erasable), but not READ FORMAT CAPACITIES: the recognition fails clearly.
    bea_BDDrive drive;
    EXPECT_EQ(CodeOf([&] { drive.Open(Optical().url, true, "TGTBD1", false); }), ie_NOT_SUPPORTED);
    EXPECT_EQ(drive.GetMedium(), nullptr);
    EXPECT_EQ(drive.GetDeviceFamily(), df_DRV_BD);
    drive.Close();
    drive.Open(Optical().url, true, "TGTBD1", true);
    EXPECT_EQ(drive.GetMedium(), nullptr);
    drive.Close();

    // With the capacities supplied the disc is a write-once Blu-ray of one volume.
    TgtBDLayer layer("bdtgt", Optical().url);
    drive.Open(layer.ID(), true, "TGTBD1", false);
    bea_Medium* m = drive.GetMedium();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->GetRMType(), mt_BD_1_WORM);
    EXPECT_TRUE(m->IsWORM());
    EXPECT_EQ(m->GetBarcode(), "TGTBD1");
    auto* vol = dynamic_cast<bea_BDVolume*>(m->GetCurrentVolume());
    ASSERT_NE(vol, nullptr);
    EXPECT_GT(vol->GetMaxPos(), 0u);
    EXPECT_EQ(UInt64_t(vol->GetMaxPos()) + 1, UInt64_t(vol->GetSize()) / 2);
    drive.Close();

    // A disk LUN is not a Blu-ray drive.
    bea_BDDrive disk;
    EXPECT_EQ(CodeOf([&] { disk.Open(Optical().diskURL, true, "", false); }), ie_BEA_INVDEVTYPE);
}
