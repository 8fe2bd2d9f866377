// One table of direct-access layout cases, run against a tgtd disk over iSCSI (through a thin
// scripted layer that adds the UDO identity pages and the blank sectors tgtd does not know) and
// against the scripted UDO and MO models; a plain tgtd disk side round trip without that layer.

#include "bea_da_testenv.h"
#include "bea_dadrive.h"
#include "bea_damedium.h"
#include "bea_davolume.h"

#include "df_pack.h"
#include "scsi_be.h"
#include "scsi_io.h"
#include "tgt_target.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

using namespace bea_test;

namespace
{

::testing::Environment* const s_env = ::testing::AddGlobalTestEnvironment(new RootEnv);

const UInt32_t s_block = 16384;
const unsigned s_udoDiskMB = 5200;

// Byte i is the seed plus 7 * i plus i / 256, cut to eight bits. The last term keeps 256-byte
// stretches apart: with seed 0, byte 0 is 0, but byte 256 is 1792 + 1 = 1793, stored as 1. Two
// different seeds differ in every byte.
std::vector<UInt8_t> Block(UInt8_t a_seed)
{
    std::vector<UInt8_t> b(s_block);
    for (std::size_t i = 0; i < b.size(); ++i)
        b[i] = UInt8_t(a_seed + i * 7 + (i >> 8));
    return b;
}

// A tgtd with a UDO-sized disk and a small plain disk, started once for the process.
struct TgtDisks
{
    TgtDisks()
    {
        // When the start fails, both URLs stay empty and why holds the reason; the tests look for
        // an empty URL and skip.
        if (!tgt.Start(&why))
            return;
        const int tid = tgt.AddTarget("beada");
        tgt.AddDisk(tid, 1, s_udoDiskMB, "vendor_id=PLASMON,product_id=UDO2-SIM");
        tgt.AddDisk(tid, 2, 16, "vendor_id=PLASMON,product_id=UDO2-SIM");
        tgt.Bind(tid);
        udoURL = tgt.URL(tid, 1);
        plainURL = tgt.URL(tid, 2);
    }
    tgt_Target tgt;
    std::string why, udoURL, plainURL;
};

// Stopped at the end of the process, which removes its directory and image files.
TgtDisks& Tgt()
{
    static TgtDisks s_t;
    return s_t;
}

void Answer(scsi_Reply& a_reply, std::uint8_t a_key, std::uint8_t a_asc, std::uint32_t a_info)
{
    const std::vector<std::uint8_t> s = scsi_ScriptedDevice::Sense(a_key, a_asc, 0, 0, a_info);
    a_reply.status = st_CHECK_CONDITION;
    std::memcpy(a_reply.sense, s.data(), s.size());
    a_reply.senseLength = std::uint32_t(s.size());
}

// Delivers no more than the request has room for: a 20-byte answer to a 12-byte request copies 12,
// and transferred says so.
void DataIn(const scsi_Request& a_req, scsi_Reply& a_reply, const std::vector<std::uint8_t>& a_d)
{
    const std::size_t n = std::min<std::size_t>(a_d.size(), a_req.dataLength);
    std::memcpy(a_req.data, a_d.data(), n);
    a_reply.transferred = std::uint32_t(n);
    a_reply.status = st_GOOD;
}

// The tgtd disk as a UDO drive: sector I/O goes to tgtd; the medium identification page, the
// medium-type page and blank sectors (never written or erased since the process began) are
// answered here.
class TgtUDOLayer
{
public:
    // One flag per 512-byte sector, 2048 to the megabyte: 5200 * 2048 = 10649600, all false. SetUp
    // builds a new layer for each test, so a side starts out blank even though the tgtd image
    // keeps what an earlier test wrote.
    TgtUDOLayer(const std::string& a_name, const std::string& a_url)
        : m_name(a_name), m_dev(std::make_shared<scsi_ScriptedDevice>()),
          m_written(std::size_t(s_udoDiskMB) * 2048, false)
    {
        m_transport = scsi_OpenISCSI(a_url, scsi_OpenMode());
        // The handler holds a bare this, so the drive has to be closed before the layer goes;
        // TearDown does that while the fixture's members still exist.
        m_dev->SetHandler([this](const scsi_Request& a_req, scsi_Reply& a_reply)
                          { return Handle(a_req, a_reply); });
        scsi_ScriptedDevice::Register(m_name, m_dev);
    }
    ~TgtUDOLayer() { scsi_ScriptedDevice::Unregister(m_name); }
    std::string ID() const { return "script:" + m_name; }

private:
    // Returns true on every path, whether the reply was made here or came from tgtd. Cases that
    // end in break reach the common Send at the bottom.
    bool Handle(const scsi_Request& a_req, scsi_Reply& a_reply)
    {
        // Held across the transport call as well, so that a flag and the sector it describes
        // change as one step.
        std::lock_guard<std::mutex> l(m_x);
        const std::uint8_t* cdb = a_req.cdb;
        switch (cdb[0])
        {
        // INQUIRY with the vital-product-data bit: the page list and page 0xC1 are answered here.
        // Page 0x80 is listed too, but a request for it goes on to tgtd, as does a plain INQUIRY.
        case 0x12:
            if ((cdb[1] & 1) && cdb[2] == 0x00)
            {
                DataIn(a_req, a_reply, {0x00, 0x00, 0x00, 3, 0x00, 0x80, 0xC1});
                return true;
            }
            if ((cdb[1] & 1) && cdb[2] == 0xC1)
            {
                // Four bytes of header, then eight of data with the hex digits 123400000000077A.
                // OpenRecognisesTheCartridge expects them, without the last digit, as the serial
                // number.
                DataIn(a_req, a_reply,
                       {0x00, 0xC1, 0x00, 8, 0x12, 0x34, 0x00, 0x00, 0x00, 0x00, 0x07, 0x7A});
                return true;
            }
            break;
        // MODE SENSE(6); the mask drops the two page-control bits, so the page matches whichever
        // set of values is asked for.
        case 0x1A:
            if ((cdb[2] & 0x3F) == 0x0B)
            {
                // Four bytes of header, eight of block descriptor and eight of page make 20. Byte
                // 0 does not count itself and so holds 19.
                std::vector<std::uint8_t> d(12 + 8, 0);
                d[0] = std::uint8_t(d.size() - 1);
                d[1] = mt_RDWR;
                d[3] = 8;
                d[4] = 1; // second generation
                // The block length fills bytes 9 to 11 and has to agree with the 512-byte sectors
                // that m_written counts.
                scsi_PutBE24(&d[9], 512);
                d[12] = 0x0B;
                d[13] = 6;
                DataIn(a_req, a_reply, d);
                return true;
            }
            break;
        case 0xA8:
        {
            // READ(12): the first sector without a flag ends the command with a blank check that
            // names it, and tgtd is not asked at all. With only sector 100 written, a read of 100
            // to 103 reports 101. Sectors past the disk's end count as blank too.
            const std::uint32_t lba = scsi_GetBE32(cdb + 2), n = scsi_GetBE32(cdb + 6);
            for (std::uint32_t i = 0; i < n; ++i)
            {
                if (lba + i >= m_written.size() || !m_written[lba + i])
                {
                    Answer(a_reply, 0x08, 0x00, lba + i);
                    return true;
                }
            }
            break;
        }
        case 0xAA:
        {
            // WRITE(12) goes to tgtd first. The flags are set only after good status, so a failed
            // write does not turn blank sectors into readable ones.
            m_transport->Send(a_req, a_reply);
            const std::uint32_t lba = scsi_GetBE32(cdb + 2), n = scsi_GetBE32(cdb + 6);
            if (a_reply.status == st_GOOD && !a_reply.transportFailed)
                Mark(lba, n, true);
            return true;
        }
        // ERASE(10), where bit 0x04 means the whole medium. Only flags are cleared: the old bytes
        // stay in the tgtd image, but READ(12) no longer reaches them.
        case 0x2C:
            if (cdb[1] & 0x04)
                Mark(0, std::uint32_t(m_written.size()), false);
            else
                Mark(scsi_GetBE32(cdb + 2), scsi_GetBE16(cdb + 7), false);
            a_reply.status = st_GOOD;
            return true;
        case 0xAC:
            Mark(scsi_GetBE32(cdb + 2), scsi_GetBE32(cdb + 6), false);
            a_reply.status = st_GOOD;
            return true;
        case 0x2F:
            // VERIFY(10) with bit 0x04 asks whether the range is blank: the first written sector
            // fails it and is named in the sense data. Without the bit the command is left to
            // tgtd.
            if (cdb[1] & 0x04)
            {
                const std::uint32_t lba = scsi_GetBE32(cdb + 2), n = scsi_GetBE16(cdb + 7);
                for (std::uint32_t i = 0; i < n && lba + i < m_written.size(); ++i)
                {
                    if (m_written[lba + i])
                    {
                        Answer(a_reply, 0x0E, 0x1D, lba + i);
                        return true;
                    }
                }
                a_reply.status = st_GOOD;
                return true;
            }
            break;
        default:
            break;
        }
        m_transport->Send(a_req, a_reply);
        return true;
    }
    // Stops at the end of the disk, so a range running over it changes only sectors that exist.
    // The caller holds m_x.
    void Mark(std::uint32_t a_lba, std::uint32_t a_n, bool a_written)
    {
        for (std::uint32_t i = 0; i < a_n && a_lba + i < m_written.size(); ++i)
            m_written[a_lba + i] = a_written;
    }

    std::string m_name;
    std::shared_ptr<scsi_ScriptedDevice> m_dev;
    std::unique_ptr<scsi_Transport> m_transport;
    std::mutex m_x;
    std::vector<bool> m_written;
};

// The parameter picks the device in SetUp; after that a case works through the drive alone.
// Positions are computed from the sector size, which may differ between the devices.
class DATable : public ::testing::TestWithParam<std::string>
{
protected:
    void SetUp() override
    {
        m_rmHost = std::make_unique<RMHost>();
        if (GetParam() == "tgt")
        {
            if (Tgt().udoURL.empty())
                GTEST_SKIP() << "tgtd cannot start: " << Tgt().why;
            m_layer = std::make_unique<TgtUDOLayer>("datable-tgt", Tgt().udoURL);
            m_id = m_layer->ID();
        }
        else
        {
            m_disk = std::make_unique<ScriptedDisk>(
                "datable-" + GetParam(), GetParam() == "udo" ? UDO2Options() : MOOptions());
            m_id = m_disk->ID();
        }
        Open();
    }
    // Also runs after a skip in SetUp, when there is no drive. The drive is closed while its
    // device and the resource manager still exist.
    void TearDown() override
    {
        if (m_drive)
            m_drive->Close();
        m_drive.reset();
    }
    void Open()
    {
        m_drive.reset(bea_Drive::CreateDrive(GetParam() == "mo" ? mf_MO : mf_UDO));
        tlx::i_ResourceManager_var rm = m_rmHost->ref;
        m_drive->SetRM(rm);
        m_drive->Open(m_id, true, "DA0001", false);
    }
    // Builds a new drive object on the same device, so what is read afterwards comes from the
    // medium and not from state the old drive kept. Pointers and references obtained through
    // Medium() or Side() must not be kept across this call.
    void Reopen()
    {
        m_drive->Close();
        Open();
    }
    bea_Medium* Medium() { return m_drive->GetMedium(); }
    bea_DAVolume* Side() { return dynamic_cast<bea_DAVolume*>(Medium()->GetCurrentVolume()); }
    scsi_IO* IO() { return dynamic_cast<bea_DADrive*>(m_drive.get())->GetSCSIIO(); }

    bea_VolInfo_t InitSide()
    {
        bea_VolInfo_t vi = NewVolInfo(s_block, Medium()->GetCurVolNumber());
        Side()->Init(vi);
        return vi;
    }
    // Goes straight to the device, so the side object has no record of the sector. The text is
    // copied without a terminating zero and must fit the sector.
    void WriteSector(UInt32_t a_lba, const std::string& a_text)
    {
        std::vector<UInt8_t> s(Side()->GetSectorSize(), 0x5A);
        std::memcpy(s.data(), a_text.data(), a_text.size());
        cdb_Write12 w(a_lba, s.data(), 1, UInt32_t(s.size()));
        IO()->Execute(w, bea_SCSI_TIMEOUT_c);
    }

    std::unique_ptr<RMHost> m_rmHost;
    std::unique_ptr<TgtUDOLayer> m_layer;
    std::unique_ptr<ScriptedDisk> m_disk;
    std::string m_id;
    std::unique_ptr<bea_Drive> m_drive;
};

} // namespace

TEST_P(DATable, OpenRecognisesTheCartridge)
{
    ASSERT_NE(Medium(), nullptr);
    EXPECT_EQ(Medium()->GetBarcode(), "DA0001");
    EXPECT_EQ(Medium()->GetVolumeCount(), 2u);
    if (GetParam() == "mo")
    {
        EXPECT_EQ(Medium()->GetRMFamily(), mf_MO);
        EXPECT_EQ(Medium()->GetRMType(), mt_MO_1);
        EXPECT_EQ(Medium()->GetSerialNumber(), "");
        EXPECT_EQ(Medium()->GetCurVolNumber(), 1u);
        EXPECT_EQ(Medium()->GetSize(), 256u);
        return;
    }
    EXPECT_EQ(Medium()->GetRMFamily(), mf_UDO);
    EXPECT_EQ(Medium()->GetRMType(), mt_UDO_2);
    if (GetParam() == "udo")
    {
        // The serial number is the hardware ID without its last character.
        EXPECT_EQ(Medium()->GetSerialNumber(), "ABCD0123456789A");
        EXPECT_EQ(Medium()->GetCurVolNumber(), 2u);
        EXPECT_TRUE(Medium()->GetVolume(2)->IsSideB());
        EXPECT_FALSE(Medium()->GetVolume(2)->IsSideA());
        EXPECT_EQ(Medium()->GetVolume(1)->GetHwID(), "ABCD0123456789AB");
    }
    else
    {
        EXPECT_EQ(Medium()->GetSerialNumber(), "123400000000077");
        EXPECT_EQ(Medium()->GetCurVolNumber(), 1u);
        EXPECT_TRUE(Side()->IsSideA());
        // The expected size counts both sides, though the disk holds one: 2 * 5200 = 10400.
        EXPECT_EQ(Medium()->GetSize(), 2 * s_udoDiskMB);
    }
}

TEST_P(DATable, NewSideIsBlankAndOneWrittenSectorMakesItUnknown)
{
    Side()->ReadVolInfoFromHeader();
    EXPECT_EQ(Side()->GetVolumeType(), VOL_BLANK);
    WriteSector(100, "not a header");
    Side()->ReadVolInfoFromHeader();
    EXPECT_EQ(Side()->GetVolumeType(), VOL_OTHER);
}

TEST_P(DATable, InitThenReadBack)
{
    const bea_VolInfo_t vi = InitSide();
    const UInt32_t begin = Side()->GetDataBeginPos();
    // The area before the data is fixed in bytes, 0x18000 = 98304, so the first data sector
    // follows from the sector size: 192 with 512-byte sectors, 48 with 2048-byte ones.
    EXPECT_EQ(begin, 0x18000u / Side()->GetSectorSize());
    // A new side already has one table entry, the start of data, and SeekFileMark treats it as a
    // mark.
    EXPECT_EQ(Side()->GetFilemarkTable(), std::vector<UInt32_t>{begin});
    EXPECT_FALSE(Side()->IsClosed());
    EXPECT_EQ(Side()->GetEOD(), begin);
    // Free space in KB from the sectors behind the end of data, anchors excluded.
    const UInt64_t sectors =
        Side()->GetMaxPos() - begin - Side()->GetECMAUtil().CountAnchorPointsFollowingPos(begin);
    EXPECT_EQ(Side()->GetEstimRemainingSize(), sectors * Side()->GetSectorSize() / 1024);
    EXPECT_GT(Side()->GetEstimRemainingSize(), 0u);

    Reopen();
    Side()->ReadVolInfoFromHeader();
    const bea_VolInfo_t& got = Side()->GetVolumeInfo();
    EXPECT_EQ(got.type, VOL_ZYN);
    EXPECT_EQ(got.medVolID, vi.medVolID);
    EXPECT_EQ(got.poolID, vi.poolID);
    EXPECT_EQ(got.partID, vi.partID);
    EXPECT_EQ(got.blockSize, s_block);
    EXPECT_EQ(got.volNum, Medium()->GetCurVolNumber());
    EXPECT_EQ(got.closeTime, 0u);
    EXPECT_EQ(Side()->GetFilemarkTable(), std::vector<UInt32_t>{begin});
    EXPECT_FALSE(Side()->IsClosed());
}

TEST_P(DATable, BlocksFileMarksAndEndOfData)
{
    InitSide();
    const UInt32_t spb = s_block / Side()->GetSectorSize();
    const UInt32_t begin = Side()->GetDataBeginPos();
    for (int i = 0; i < 3; ++i)
        Side()->Write(Block(UInt8_t(i)).data());
    // A file mark takes up no sector; its table entry is the position of the next block. With
    // 512-byte sectors the blocks start at 192, 224 and 257, as 256 is an anchor. The mark is then
    // 289, and two more blocks end at 289 + 64 = 353.
    const UInt32_t mark = UInt32_t(Side()->GetPosition());
    Side()->WriteFileMarks(1);
    EXPECT_EQ(Side()->GetFilemarkTable(), (std::vector<UInt32_t>{begin, mark}));
    for (int i = 3; i < 5; ++i)
        Side()->Write(Block(UInt8_t(i)).data());
    Side()->Flush();
    Side()->MarkEOD();
    const UInt32_t eod = Side()->GetEOD();
    EXPECT_EQ(eod, mark + 2 * spb);

    std::vector<UInt8_t> buf(s_block);
    Side()->SeekPosition(begin);
    for (int i = 0; i < 3; ++i)
    {
        Side()->Read(buf.data());
        EXPECT_EQ(buf, Block(UInt8_t(i)));
    }
    // Running into the mark raises an error and leaves the position on it. An explicit seek to
    // that same position gets past the mark, so the next read returns block 3.
    EXPECT_EQ(CodeOf([&] { Side()->Read(buf.data()); }), ie_MEDIUM_FILEMARK);
    EXPECT_EQ(Side()->GetPosition(), mark);
    Side()->SeekPosition(mark);
    Side()->Read(buf.data());
    EXPECT_EQ(buf, Block(3));
    Side()->Read(buf.data());
    // The marked end of data stops a reader with a blank sector.
    EXPECT_EQ(CodeOf([&] { Side()->Read(buf.data()); }), ie_MEDIUM_BLANK);

    // One mark forward from inside the first file is the written mark. One back from the mark
    // stays there, since a mark at the current position counts; one back from inside the first
    // file lands on the start of data.
    Side()->SeekPosition(begin + spb);
    Side()->SeekFileMark(1);
    EXPECT_EQ(Side()->GetPosition(), mark);
    Side()->SeekFileMark(-1);
    EXPECT_EQ(Side()->GetPosition(), mark);
    Side()->SeekPosition(begin + spb);
    Side()->SeekFileMark(-1);
    EXPECT_EQ(Side()->GetPosition(), begin);
    EXPECT_EQ(CodeOf([&] { Side()->SeekFileMark(2); }), ie_MEDIUM_EOM);

    // Rewritable media keep the stored end of data.
    Side()->SetEOD(0);
    // Zero lies before the data area, so the end of data is raised to the start of data.
    EXPECT_EQ(Side()->GetEOD(), begin);
    Side()->SetEOD(eod);
    Side()->SeekEOD();
    EXPECT_EQ(Side()->GetPosition(), eod);
}

TEST_P(DATable, ClosedSideIsRecognisedWithItsCloseTime)
{
    InitSide();
    for (int i = 0; i < 4; ++i)
        Side()->Write(Block(UInt8_t(i)).data());
    const UInt32_t mark = UInt32_t(Side()->GetPosition());
    Side()->WriteFileMarks(1);
    // The close time is what makes the side closed, yet it adds no entry to the file mark table:
    // after the reopen the table still lists only the start of data and the mark.
    Side()->AppendCloseTimeRec(1765000000);
    Side()->Write(Block(99).data());
    Side()->Flush();
    EXPECT_TRUE(Side()->IsClosed());
    EXPECT_TRUE(Side()->IsVolFull());

    Reopen();
    Side()->ReadVolInfoFromHeader();
    EXPECT_EQ(Side()->GetVolumeType(), VOL_ZYN);
    EXPECT_TRUE(Side()->IsClosed());
    EXPECT_EQ(Side()->GetVolumeInfo().closeTime, 1765000000u);
    EXPECT_EQ(Side()->GetFilemarkTable(), (std::vector<UInt32_t>{Side()->GetDataBeginPos(), mark}));

    // A damaged table block reads back as one assumed mark: the side is then open.
    std::vector<UInt8_t> zeros(8192, 0);
    // 0x14000 is 81920, or sector 160 with 512-byte sectors. The 8192 zeros cover 16 sectors and
    // end at 0x16000, short of the data at 0x18000, so only the area before the data is damaged.
    const UInt32_t s = Side()->GetSectorSize();
    cdb_Write12 w(0x14000 / s, zeros.data(), 8192 / s, s);
    IO()->Execute(w, bea_SCSI_TIMEOUT_c);
    Side()->ReadVolInfoFromHeader();
    // The header still identifies the side; only the close time is lost with the table and falls
    // back to 0.
    EXPECT_EQ(Side()->GetVolumeType(), VOL_ZYN);
    EXPECT_FALSE(Side()->IsClosed());
    EXPECT_EQ(Side()->GetVolumeInfo().closeTime, 0u);
}

TEST_P(DATable, ForeignECMASide)
{
    // Recognition sequence and anchors of another producer: no product primary descriptor.
    const ecma167_Util& util = Side()->GetECMAUtil();
    std::vector<UInt8_t> hdr(ecma167_Util::GetVolHdrSize(), 0);
    cmn_UUID_t a, b, c;
    a.Generate();
    b.Generate();
    c.Generate();
    util.MakeVolHeader(hdr.data(), a, 7, b, c, 1);
    // Blanks one descriptor slot of a header that was complete until now. The rest stays as built,
    // which is why the side is still expected to be recognised as VOL_ECMA, but not as VOL_ZYN.
    std::memset(hdr.data() + ecma167_Util::s_vdsOffset, 0, util.DescStride());
    Side()->SeekPosition(0);
    Side()->WriteVolHdr(hdr.data());
    Side()->WriteAnchorDescriptors();
    Side()->ReadVolInfoFromHeader();
    EXPECT_EQ(Side()->GetVolumeType(), VOL_ECMA);
}

TEST_P(DATable, ArchiveFileSystemSide)
{
    // A label at sector 20 while sectors 0-6 are blank and cannot be read.
    WriteSector(20, "Archive File System 1.0");
    Side()->ReadVolInfoFromHeader();
    EXPECT_EQ(Side()->GetVolumeType(), VOL_AFS);
}

// The last argument ends each test's name with its transport, such as InitThenReadBack/tgt,
// instead of an index.
INSTANTIATE_TEST_SUITE_P(Transports, DATable, ::testing::Values("tgt", "udo", "mo"),
                         [](const ::testing::TestParamInfo<std::string>& a_i)
                         { return a_i.param; });

// A UDO drive on the plain tgtd disk, open.
std::unique_ptr<bea_Drive> OpenPlain(tlx::i_ResourceManager_var& a_rm, const std::string& a_barcode)
{
    std::unique_ptr<bea_Drive> drive(bea_Drive::CreateDrive(mf_UDO));
    drive->SetRM(a_rm);
    drive->Open(Tgt().plainURL, true, a_barcode, false);
    return drive;
}

// A side on a tgtd disk without any scripted layer: the sectors and the layout are real;
// tgtd reads never-written sectors as zeros, so nothing there is blank.
TEST(DAOnTgtd, SideInitialisedWrittenClosedAndRecognised)
{
    if (Tgt().plainURL.empty())
        GTEST_SKIP() << "tgtd cannot start: " << Tgt().why;
    RMHost host;
    tlx::i_ResourceManager_var rm = host.ref;
    std::unique_ptr<bea_Drive> drive = OpenPlain(rm, "TGT001");
    ASSERT_NE(drive->GetMedium(), nullptr);
    bea_Medium* m = drive->GetMedium();
    EXPECT_EQ(drive->GetDeviceFamily(), df_DRV_UDO);
    EXPECT_EQ(m->GetRMFamily(), mf_MO); // no medium identification page on tgtd
    auto* side = dynamic_cast<bea_DAVolume*>(m->GetCurrentVolume());
    ASSERT_NE(side, nullptr);
    EXPECT_EQ(side->GetSectorSize(), 512u);

    bea_VolInfo_t vi = NewVolInfo(s_block, 1);
    side->Init(vi);
    for (int i = 0; i < 20; ++i) // across the anchor at sector 256
        side->Write(Block(UInt8_t(i)).data());
    const UInt32_t mark = UInt32_t(side->GetPosition());
    // 192 sectors before the data, 20 * 32 for the blocks and one anchor make 833.
    EXPECT_EQ(mark, 192u + 20 * (s_block / 512) + 1); // the anchor sector was skipped
    side->WriteFileMarks(1);
    side->AppendCloseTimeRec(1766000000);
    side->Flush();
    // Closed explicitly, because the assignment below destroys the old drive only after OpenPlain
    // has returned, and until then the disk would stay reserved.
    drive->Close();

    drive = OpenPlain(rm, "TGT001");
    side = dynamic_cast<bea_DAVolume*>(drive->GetMedium()->GetCurrentVolume());
    side->ReadVolInfoFromHeader();
    EXPECT_EQ(side->GetVolumeType(), VOL_ZYN);
    EXPECT_EQ(side->GetVolumeID(), vi.medVolID);
    EXPECT_TRUE(side->IsClosed());
    EXPECT_EQ(side->GetVolumeInfo().closeTime, 1766000000u);
    std::vector<UInt8_t> buf(s_block);
    side->SeekPosition(side->GetDataBeginPos());
    for (int i = 0; i < 20; ++i)
    {
        side->Read(buf.data());
        ASSERT_EQ(buf, Block(UInt8_t(i))) << i;
    }
    EXPECT_EQ(CodeOf([&] { side->Read(buf.data()); }), ie_MEDIUM_FILEMARK);
    drive->Close();
}

// A direct-access drive is reserved at the device while it is open, as a tape drive: another
// initiator's commands are refused until the drive is closed.
TEST(DAOnTgtd, OpenDriveHoldsTheDevicesReservation)
{
    if (Tgt().plainURL.empty())
        GTEST_SKIP() << "tgtd cannot start: " << Tgt().why;
    RMHost host;
    tlx::i_ResourceManager_var rm = host.ref;
    std::unique_ptr<bea_Drive> drive = OpenPlain(rm, "TGT002");
    scsi_LnxSG other("", true, false);
    other.SetDeviceID(Tgt().plainURL);
    other.Open(false);
    std::vector<UInt8_t> buf(512);
    cdb_Read12 read(0, buf.data(), 1, 512);
    // The other nexus hears of a change first (unit attention).
    auto readCode = [&]
    {
        // Starts as unit attention to enter the loop, which goes on only while that is the answer,
        // three tries at most. A unit attention is normally cleared once reported, so a later try
        // shows the real result; 0 means the read went through.
        int code = ie_SCSI_UNIT_ATT;
        for (int i = 0; i < 3 && code == ie_SCSI_UNIT_ATT; ++i)
            code = CodeOf([&] { other.Execute(read, 60000); });
        return code;
    };
    EXPECT_EQ(readCode(), ie_SCSI_RESERVATION_CONFLICT);
    drive->Close();
    EXPECT_EQ(readCode(), 0);
    other.Close();
}
