// What tgtd cannot show, on the scripted tape model: AIT mode and cartridge memory, partitions,
// density reports, LTO and DDS paths, header recognition, drive open and its failures.

#include "bea_drive.h"
#include "bea_mediummemory.h"
#include "bea_tapedrive.h"
#include "bea_tapemedium.h"
#include "bea_testenv.h"
#include "bea_volume.h"

#include "df_pack.h"
#include "scsi_be.h"
#include "scsi_io.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>

using namespace bea_test;

namespace
{

using Bytes = std::vector<std::uint8_t>;
// Block size given to the volumes. It differs from the 65536 bytes of the header block, so a size
// read back must come from the record and not from the length of the block.
const UInt32_t s_block = 16384;

// Joins a real bea_TapeDrive to a scripted tape. A test calls Make, scripts failures or replies
// through Dev() if the open itself must meet them, then calls Open. Rules added after Open affect
// just the later commands.
class ScriptedDrive : public ::testing::Test
{
protected:
    // Makes the drive and the model; Open() opens it.
    void Make(const scsi_TapeModel::Options& a_opt)
    {
        // The drive goes first because it may still be open on the old tape's device. Both are
        // made anew, so rules and command logs of an earlier Make in the same test are gone.
        m_drive.reset();
        m_tape.reset();
        m_tape = std::make_unique<ScriptedTape>("ait", a_opt);
        m_drive = std::make_unique<bea_TapeDrive>();
        // Without a pause, the tests that open a drive with no medium do not wait between the
        // attempts.
        m_drive->SetNoMediumPause(0);
    }
    void Open(const std::string& a_barcode = "AIT001", bool a_reset = true)
    {
        m_drive->Open(m_tape->ID(), a_reset, a_barcode, false);
    }
    void TearDown() override
    {
        // Tests often close the drive themselves; a second Close on a drive that is not open is
        // harmless, as IdentityQualifierAndReopen shows.
        if (m_drive)
            m_drive->Close();
    }
    // Gives null when no medium is open, which some tests check. Mic() goes through this pointer,
    // so it needs a successful Open first.
    bea_TapeMedium* Medium() { return static_cast<bea_TapeMedium*>(m_drive->GetMedium()); }
    bea_MediumMemory* Mic() { return Medium()->GetMediumMem(); }
    scsi_ScriptedDevice& Dev() { return *m_tape->dev; }

    // Commands sent since the log was cleared, by operation code (and page for MODE SENSE).
    unsigned Count(std::uint8_t a_op, int a_page = -1)
    {
        // The mask removes the two page control bits of CDB byte 2: 0xB1 and 0x31 both count as
        // page 0x31. A negative page counts the operation code alone.
        unsigned n = 0;
        for (const Bytes& c : Dev().GetCommands())
            if (c[0] == a_op && (a_page < 0 || (c[2] & 0x3F) == a_page))
                ++n;
        return n;
    }
    // Opens with another barcode: the change event names the barcode the memory supplied.
    std::string BarcodeFromMemory()
    {
        // The capture has to start before Open, since the change event is written during it.
        log_EventCapture events;
        Open("OTHER1");
        for (const log_Event& e : events.Events())
        {
            const std::string head = "Barcode of this medium changed from ";
            // The search is limited to position 0, so this is a test for how the text begins.
            if (e.text.rfind(head, 0) == 0)
                return e.object;
        }
        // Empty means that no change was reported, so the memory supplied no barcode.
        return "";
    }

public:
    // Raw tape access beside the drive (writes foreign contents).
    void RawWrite(const Bytes& a_block)
    {
        // A handle of its own, beside m_drive. HeaderRecognition uses it before Open, so the drive
        // finds the contents already on the tape.
        scsi_LnxSG io(m_tape->ID(), true, false);
        io.Open(false);
        cdb_Write w;
        w.SetBuffer(a_block.data(), UInt32_t(a_block.size()));
        io.Execute(w, 1000);
    }
    void RawFilemark()
    {
        scsi_LnxSG io(m_tape->ID(), true, false);
        io.Open(false);
        cdb_WriteFilemarks fm(1);
        io.Execute(fm, 1000);
    }
    static Bytes Header(const bea_VolInfo_t& a_vi, UInt32_t a_volNum)
    {
        // The whole 65536-byte block is zeroed first. The record starts at byte 80, behind the
        // label, and the tests cut or overwrite the block from there to make damaged or foreign
        // headers.
        Bytes b(65536, 0);
        df_Packer::WriteRecMedVolHdr(a_vi.medVolID, a_vi.poolID, a_vi.partID, a_volNum,
                                     a_vi.blockSize, 0, 0, 0, 0, 0, 0, "tlx-media 02.00", 0, 0,
                                     b.data(), UInt32_t(b.size()));
        return b;
    }

protected:
    // Declared before the drive, so it is destroyed after it and the drive never outlives its
    // device.
    std::unique_ptr<ScriptedTape> m_tape;
    std::unique_ptr<bea_TapeDrive> m_drive;
};

scsi_TapeModel::Options AIT(std::vector<std::uint32_t> a_parts = {8, 8})
{
    // Partition sizes are in MB. Tests for other families start from these options and change the
    // density or the mode.
    scsi_TapeModel::Options o;
    o.partitionsMB = a_parts;
    return o;
}

} // namespace

TEST_F(ScriptedDrive, AITCartridgeWithMemory)
{
    Make(AIT());
    Open();
    EXPECT_EQ(Medium()->GetMediumFamily(), UInt32_t(bmf_AIT));
    EXPECT_EQ(Medium()->GetVolumeCount(), 2u);
    EXPECT_EQ(Medium()->GetSize(), 16u); // the density descriptor's capacity
    EXPECT_TRUE(Medium()->IsMediumMemDetected());
    EXPECT_FALSE(Medium()->IsMediumMemValid()); // an empty note
    EXPECT_EQ(Medium()->GetSerialNumber(), "12AB000F");
    EXPECT_FALSE(Medium()->IsWORM());
    EXPECT_EQ(Count(0x1A, 0x31), 2u); // detection and the WORM bit
    // 0x44 is REPORT DENSITY SUPPORT; one request serves the whole open.
    EXPECT_EQ(Count(0x44), 1u);
}

TEST_F(ScriptedDrive, MemoryUseSwitchedOffOrNotApplicable)
{
    // Both spellings must switch the memory off. The tape is made anew for each, so the counts
    // below start from zero.
    for (const char* off : {"no", "false"})
    {
        EnvVar v("TLX_USE_MIC", off);
        Make(AIT());
        Open();
        EXPECT_FALSE(Medium()->IsMediumMemDetected());
        EXPECT_FALSE(Medium()->IsMediumMemValid());
        EXPECT_TRUE(Mic()->GetContents().empty());
        EXPECT_EQ(Count(0x1A, 0x31), 1u); // only the WORM bit
        Mic()->UpdateAppend(1);           // nothing happens
        // 0x4C is LOG SELECT, the command that writes the memory. None is sent, so the update is
        // dropped without an error.
        EXPECT_EQ(Count(0x4C), 0u);
        m_drive->Close();
    }
    // An AIT tape in DDS mode.
    scsi_TapeModel::Options dds = AIT();
    dds.aitMode = false;
    // This time the variable is no longer in force: the mode of the tape alone keeps the memory
    // out of use.
    Make(dds);
    log_ErrorCapture err;
    Open();
    EXPECT_FALSE(Medium()->IsMediumMemDetected());
    EXPECT_TRUE(err.Contains("AIT tape in DDS mode. MIC will not be used. "));
    m_drive->Close();
    // DDS and LTO cartridges are never asked.
    for (std::uint8_t density : {std::uint8_t(0x26), std::uint8_t(0x40)})
    {
        scsi_TapeModel::Options o = AIT({16});
        o.density = density;
        Make(o);
        Open();
        EXPECT_FALSE(Medium()->IsMediumMemDetected());
        // Not even the WORM bit is asked for, unlike on AIT, where one request for page 0x31
        // remains with the memory switched off.
        EXPECT_EQ(Count(0x1A, 0x31), 0u) << int(density);
        m_drive->Close();
    }
}

TEST_F(ScriptedDrive, FormatPartitionsAndWritesTheMediumRecord)
{
    // Starts with a single partition, so the count of two after the format can come only from the
    // format.
    Make(AIT({32}));
    Open("AIT0042");
    Mic()->IncLoadCount(); // not valid yet: nothing
    Medium()->Format({10, 12});
    EXPECT_EQ(Medium()->GetVolumeCount(), 2u);
    EXPECT_EQ(Medium()->GetVolume(2)->GetSize(), 12u * 1024); // KB
    ASSERT_TRUE(Medium()->IsMediumMemValid());
    df_TCMMedium_t rec = Mic()->GetMediumRec();
    EXPECT_EQ(bea_FieldText(rec.barcode, 32), "AIT0042");
    EXPECT_EQ(bea_FieldText(rec.vendorID, 8), "SONY");
    EXPECT_EQ(bea_FieldText(rec.productID, 16), "SDX-700C");
    // Zero shows that the increment made before the format left no trace.
    EXPECT_EQ(rec.loadCount, 0u);
    Mic()->IncLoadCount();
    Mic()->IncLoadCount();
    // A second format keeps the load count.
    Medium()->Format({8, 8, 8});
    EXPECT_EQ(Medium()->GetVolumeCount(), 3u);
    // Both increments made between the two formats survive, although the number of volumes changed
    // from two to three.
    EXPECT_EQ(Mic()->GetMediumRec().loadCount, 2u);
    // Opened again, the medium knows its barcode from the memory before the job's is set.
    m_drive->Close();
    EXPECT_EQ(BarcodeFromMemory(), "AIT0042");
}

TEST_F(ScriptedDrive, BarcodeFieldHolds32CharactersAndNoMore)
{
    Make(AIT());
    Open("AIT1");
    Medium()->Format({8, 8});
    const std::string b32(32, 'B');
    // Exactly 32 characters fill the field and leave no room for a terminator, so the checks read
    // it with an explicit length.
    Medium()->SetBarcode(b32);
    df_TCMMedium_t rec = Mic()->GetMediumRec();
    EXPECT_EQ(std::string(rec.barcode, 32), b32);
    EXPECT_EQ(bea_FieldText(rec.barcode, 32), b32);
    EXPECT_EQ(bea_FieldText(rec.vendorID, 8), "SONY"); // the next field is untouched
    // A barcode of 40 characters is cut to 32 and raises no error; the vendor field behind it
    // shows that the other 8 were not written there.
    Medium()->SetBarcode(std::string(40, 'C'));
    rec = Mic()->GetMediumRec();
    EXPECT_EQ(bea_FieldText(rec.barcode, 32), std::string(32, 'C'));
    EXPECT_EQ(bea_FieldText(rec.vendorID, 8), "SONY");
    m_drive->Close();
    // The full field must also survive a close and be read back from the cartridge.
    EXPECT_EQ(BarcodeFromMemory(), std::string(32, 'C'));
}

TEST_F(ScriptedDrive, VolumeRecordsAndCounters)
{
    Make(AIT());
    Open();
    Medium()->Format({8, 8});
    // Drops the traffic of the format, so that the data examined below belongs to the one record
    // set here.
    Dev().ClearLog();
    df_TCMMediaVolume_t vol;
    vol.blockSize = 4096;
    Mic()->SetMedVolumeRec(2, vol);
    const auto out = Dev().GetDataOut();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back().size(), 8u + 432u); // page header + note header + image
    // The record of volume 2 starts at byte 320 of the image and its block size lies 4 bytes in.
    // With the 8 header bytes that is offset 332, stored big-endian.
    EXPECT_EQ(scsi_GetBE32(out.back().data() + 8 + 320 + 4), 4096u);

    Mic()->UpdateAppend(1);
    df_TCMMediaVolume_t v1 = Mic()->GetMedVolumeRec(1);
    // An append counts as an access too, and so does the overwrite below: one of each gives two
    // accesses.
    EXPECT_EQ(v1.numAccesses, 1u);
    EXPECT_EQ(v1.numAppends, 1u);
    // One moment is used for both times, so they are equal and not merely close.
    EXPECT_EQ(v1.timeAccess, v1.timeWrite);
    EXPECT_NE(v1.timeWrite, 0u);
    Mic()->UpdateOvewrite(1);
    EXPECT_EQ(Mic()->GetMedVolumeRec(1).numOverwrites, 1u);
    EXPECT_EQ(Mic()->GetMedVolumeRec(1).numAccesses, 2u);

    // Volume numbers are checked.
    EXPECT_EQ(CodeOf([&] { Mic()->GetMedVolumeRec(0); }), ie_INVALID_ARG);
    // With two volumes the valid numbers are 1 and 2; 0 and 3 lie just outside.
    EXPECT_EQ(CodeOf([&] { Mic()->GetMedVolumeRec(3); }), ie_INVALID_ARG);
    EXPECT_EQ(CodeOf([&] { Mic()->SetMedVolumeRec(3, vol); }), ie_INVALID_ARG);
    log_ErrorCapture err;
    // The counter updates do not throw for a bad number as the record calls do. They log an error,
    // so bookkeeping does not break off a job.
    Mic()->UpdateAccess(300);
    EXPECT_TRUE(err.Contains("Error updating MIC with new access data. Med. volume: 300"));

    // A SCSI failure of a counter update is only a warning.
    Dev().Fail({0x4C}, 0x04, 0x44, 0x00);
    Mic()->UpdateAccess(1);
    EXPECT_TRUE(err.Contains("Error updating MIC with new access data. Med. volume: 1"));

    // The parameter is accepted from 24 to 88. The values just outside are refused, and the log is
    // cleared after them so that the count covers the two accepted calls.
    EXPECT_EQ(CodeOf([&] { Mic()->GetSize(23); }), ie_INVALID_ARG);
    EXPECT_EQ(CodeOf([&] { Mic()->GetSize(89); }), ie_INVALID_ARG);
    Dev().ClearLog();
    Mic()->GetSize(24);
    Mic()->GetSize(88);
    // 0x4D is LOG SENSE: one command for each size asked.
    EXPECT_EQ(Count(0x4D), 2u);
}

TEST_F(ScriptedDrive, MemoryImageIsBoundedAndChecked)
{
    // The drive reports a note of 4,096 bytes for a medium needing 432: all of it is kept.
    Make(AIT());
    Open();
    EXPECT_EQ(Mic()->GetContents().size(), 4096u);
    // A medium record with the wrong size is not valid.
    df_TCMMedium_t bad;
    bad.mediumNoteSize = 200;
    // Writing the wrong record is accepted; the check is made when the contents are judged or
    // read.
    Mic()->SetMediumRec(bad);
    EXPECT_FALSE(Mic()->IsValid());
    EXPECT_EQ(CodeOf([&] { Mic()->GetMediumRec(); }), ie_BEA_MICCONTENTS);
    m_drive->Close();

    // An empty note.
    scsi_TapeModel::Options o = AIT();
    o.micSize = 0;
    Make(o);
    Open();
    EXPECT_TRUE(Medium()->IsMediumMemDetected());
    EXPECT_TRUE(Mic()->GetContents().empty());
    EXPECT_FALSE(Mic()->IsValid());
    // A memory with no room gives ie_BEA_MICSIZE, while a memory with unusable contents gave
    // ie_BEA_MICCONTENTS above.
    EXPECT_EQ(CodeOf([&] { Mic()->GetMediumRec(); }), ie_BEA_MICSIZE);
    EXPECT_EQ(CodeOf([&] { Mic()->SetMedVolumeRec(1, df_TCMMediaVolume_t()); }), ie_BEA_MICSIZE);
}

TEST_F(ScriptedDrive, NoteOfAnotherLengthIsABrokenMemory)
{
    Make(AIT());
    // The note page comes back with 16 bytes where 4,096 were asked for.
    Bytes page = {0x3E, 0, 0, 20, 0, 1, 0, 16};
    // The page length of 20 is a 4-byte parameter header and 16 bytes of data; with the 4-byte
    // page header the reply has 24 bytes.
    page.resize(24, 0);
    // The third byte holds page control 1 in its top bits and page 0x3E below: 0x40 + 0x3E = 0x7E.
    // The rule must be in place before Open, which reads the note.
    Dev().Reply({0x4D, 0x00, 0x7E}, page);
    log_EventCapture events;
    log_ErrorCapture err;
    Open();
    EXPECT_TRUE(err.Contains("MIC contents can't be read."));
    ASSERT_GE(events.Count(), 1u);
    EXPECT_NE(events.Events()[0].text.find(
                  "MIC note size does not match requested. Broken MIC? 4096 != 16 parameter: 0x1"),
              std::string::npos);
    // The broken note does not fail the open; the cartridge is used without valid memory.
    EXPECT_FALSE(Medium()->IsMediumMemValid());
}

TEST_F(ScriptedDrive, VolumeInformationFromTheMemory)
{
    Make(AIT());
    Open();
    Medium()->Format({8, 8, 8});
    // Volume 1 is told that volume 2 is the system volume, which is checked at the end through its
    // sysVolNum.
    bea_VolInfo_t data = NewVolInfo(s_block, 2);
    // A volume has to be made current before it is initialised, because Init writes where the
    // drive stands.
    Medium()->ChangeVolume(1, 0);
    Medium()->GetVolume(1)->Init(data);
    bea_VolInfo_t vi = NewVolInfo(s_block, 2);
    vi.sysVol = true;
    Medium()->ChangeVolume(2, 0);
    Medium()->GetVolume(2)->Init(vi);
    // Closing drops the medium object, so what is known after the next Open has to come from the
    // cartridge.
    m_drive->Close();
    Open("AIT001");
    Dev().ClearLog();
    // Known from the cartridge memory without reading the tape.
    bea_Volume* v2 = Medium()->GetVolume(2);
    EXPECT_EQ(v2->GetVolumeType(), VOL_ZYN);
    EXPECT_EQ(v2->GetVolumeID(), vi.medVolID);
    EXPECT_EQ(v2->GetBlockSize(), s_block);
    EXPECT_TRUE(v2->IsSysVolume());
    EXPECT_EQ(Medium()->GetSysVolNumber(), 2u);
    // 0x08 is READ(6): the volume data above was obtained without one.
    EXPECT_EQ(Count(0x08), 0u);
    EXPECT_FALSE(Medium()->GetVolume(1)->IsSysVolume());
    EXPECT_EQ(Medium()->GetVolume(1)->GetVolumeInfo().sysVolNum, 2u);
    // Volume 3 has nil UUIDs in its record: not known.
    EXPECT_EQ(Medium()->GetVolume(3)->GetVolumeType(), VOL_OTHER);
}

TEST_F(ScriptedDrive, FormatFailuresOfOtherFamiliesAndWORM)
{
    scsi_TapeModel::Options dds = AIT({6, 6});
    dds.density = 0x25;
    Make(dds);
    Open();
    // A DDS tape keeps the partitions it has: neither a new layout nor an added volume is
    // possible.
    EXPECT_EQ(CodeOf([&] { Medium()->Format({6}); }), ie_BEA_FORMAT);
    EXPECT_EQ(CodeOf([&] { Medium()->AppendVolume(6); }), ie_BEA_FORMAT);
    m_drive->Close();

    scsi_TapeModel::Options lto = AIT({100});
    lto.density = 0x40;
    Make(lto);
    Open();
    EXPECT_EQ(Medium()->GetVolumeCount(), 1u);
    EXPECT_EQ(Medium()->GetVolume(1)->GetSize(), 100u * 1024); // KB
    EXPECT_EQ(Medium()->GetSize(), 100u);                      // MB
    // The medium partition page is not requested for this family, which has one volume here.
    EXPECT_EQ(Count(0x1A, 0x11), 0u);
    EXPECT_EQ(CodeOf([&] { Medium()->Format({50, 50}); }), ie_BEA_FORMAT);
    Medium()->ChangeVolume(1, 0);
    bea_VolInfo_t vi = NewVolInfo(s_block);
    Medium()->GetVolume(1)->Init(vi);
    Medium()->Format({100}); // erases the one volume
    // The erased partition holds neither blocks nor file marks.
    EXPECT_TRUE(m_tape->model->GetLayout(0).empty());
    m_drive->Close();

    scsi_TapeModel::Options worm = AIT({16});
    worm.worm = true;
    Make(worm);
    Open();
    EXPECT_TRUE(Medium()->IsWORM());
    EXPECT_EQ(Medium()->GetRMType(), 12);
    Medium()->ChangeVolume(1, 0);
    bea_VolInfo_t wi = NewVolInfo(s_block);
    Medium()->GetVolume(1)->Init(wi); // blank: written from the end of data
    // Three entries are two blocks and a file mark, the same layout that
    // InitOnATapeWhoseRewindReportsBlank spells out.
    EXPECT_EQ(m_tape->model->GetLayout(0).size(), 3u);
    EXPECT_EQ(CodeOf([&] { Medium()->Format({8, 8}); }), ie_BEA_FORMAT);
    // Initialising it again fails before anything is written.
    Dev().ClearLog();
    EXPECT_EQ(CodeOf([&] { Medium()->GetVolume(1)->Init(wi); }), ie_BEA_INIT);
    // 0x0A is WRITE(6). With none sent and the layout still at three entries, the refusal came
    // before the medium was touched.
    EXPECT_EQ(Count(0x0A), 0u);
    EXPECT_EQ(m_tape->model->GetLayout(0).size(), 3u);
}

TEST_F(ScriptedDrive, AppendVolumeAddsAPartition)
{
    Make(AIT({8}));
    Open();
    // The size is kB; the partition is made in whole MB, rounded up.
    Medium()->AppendVolume(4 * 1024);
    EXPECT_EQ(Medium()->GetVolumeCount(), 2u);
    EXPECT_EQ(Medium()->GetVolume(2)->GetSize(), 4u * 1024);
    // 2049 kB is one over 2 MB, so the partition gets 3 MB and the volume reports 3072.
    Medium()->AppendVolume(2 * 1024 + 1);
    EXPECT_EQ(Medium()->GetVolumeCount(), 3u);
    EXPECT_EQ(Medium()->GetVolume(3)->GetSize(), 3u * 1024);
}

// Volume sizes are KB, as the device layer keeps them; the pages give MB. Without the capacity
// page the FRI check takes the declared size, so a 600 MB partition is not closed at once.
TEST_F(ScriptedDrive, PartitionSizesAreKeptInKB)
{
    Make(AIT({600, 64}));
    Open();
    ASSERT_EQ(Medium()->GetVolumeCount(), 2u);
    EXPECT_EQ(Medium()->GetVolume(1)->GetSize(), 600u * 1024);
    EXPECT_EQ(Medium()->GetVolume(1)->GetSize() >> 10, 600u); // what the servant reports in MB
    EXPECT_EQ(Medium()->GetVolume(2)->GetSize(), 64u * 1024);
    Medium()->ChangeVolume(1, 0);
    bea_VolInfo_t vi = NewVolInfo(s_block);
    Medium()->GetVolume(1)->Init(vi);
    data_Log page(0x31, 0);
    // The command is built just for its first three bytes. The rule then matches the very page
    // request the volume sends, and a count of -1 makes it fail each time.
    cdb_LogSense ls(page);
    Dev().Fail(Bytes(ls.GetCDB(), ls.GetCDB() + 3), 0x05, 0x24, 0x00, 0, -1); // no capacity page
    UInt32_t next = 0;
    EXPECT_FALSE(Medium()->GetVolume(1)->MustDumpFRI(&next));
    EXPECT_EQ(Medium()->GetVolume(1)->GetEstimTotalSize(), 600u * 1024);
    EXPECT_GE(next, 1u);
}

TEST_F(ScriptedDrive, FormatCompletesWhenTheMemoryCannotBeWritten)
{
    Make(AIT());
    Open("AIT9");
    // The failure is repeated five times, so a retry of the write would not get past it at once.
    Dev().Fail({0x4C}, 0x04, 0x44, 0x00, 0, 5);
    log_EventCapture events;
    Medium()->Format({8, 8});
    EXPECT_EQ(Medium()->GetVolumeCount(), 2u);
    bool found = false;
    // The event must carry the barcode as its object and be a warning, because the partitions
    // themselves were made.
    for (const log_Event& e : events.Events())
        if (e.text.rfind("Creating records in MIC FAILED (", 0) == 0 && e.object == "AIT9" &&
            e.status == evt_WARNING)
            found = true;
    EXPECT_TRUE(found);
}

TEST_F(ScriptedDrive, DensityReportWithTwoDescriptorsFailsTheOpen)
{
    Make(AIT());
    // A 4-byte header and two descriptors of 52 bytes make 108 bytes. The length field does not
    // count its own two bytes, so it holds 106.
    Bytes d(4 + 2 * 52, 0);
    scsi_PutBE16(d.data(), UInt16_t(d.size() - 2));
    d[4] = d[5] = 0x30;
    // The second descriptor starts at 4 + 52 = 56.
    d[56] = d[57] = 0x31;
    Dev().Reply({0x44}, d);
    EXPECT_EQ(CodeOf([&] { Open(); }), ie_FATAL_ERROR);
}

TEST_F(ScriptedDrive, ChangeVolumeAcrossPartitions)
{
    Make(AIT({8, 8, 8}));
    Open();
    Medium()->ChangeVolume(2, 0);
    EXPECT_EQ(Medium()->GetCurVolNumber(), 2u);
    // Cleared here, so the loop below sees just the commands of the repeated change to volume 2.
    Dev().ClearLog();
    Medium()->ChangeVolume(2, 0); // no partition change
    for (const Bytes& c : Dev().GetCommands())
    {
        if (c[0] == 0x2B)
        {
            // 0x2B is LOCATE(10), and bit 0x02 of its byte 1 asks for a change of partition. It
            // must be off when the drive is in the right partition already.
            EXPECT_EQ(c[1] & 0x02, 0);
        }
    }
    EXPECT_EQ(CodeOf([&] { Medium()->ChangeVolume(4, 0); }), ie_INVALID_ARG);
    // The partition exists but is empty, so block 500 lies beyond its end of data.
    EXPECT_EQ(CodeOf([&] { Medium()->ChangeVolume(3, 500); }), ie_MEDIUM_EOD);

    // Blank check at the start of the requested partition, the drive in it: volume 3 is current.
    Medium()->ChangeVolume(1, 0);
    Dev().Fail({0x2B}, 0x08, 0x00, 0x05);
    // A MODE SENSE reply: 4 header bytes, an 8-byte block descriptor and the 16-byte page 0x10, 28
    // in all, with 27 in the length byte. The last value given is the active partition, counted
    // from 0, so 2 means volume 3.
    Bytes cfg = {27, 0, 0x10, 8, 0x30, 0, 0, 0, 0, 0, 0, 0, 0x10, 14, 0, 2};
    cfg.resize(28, 0);
    scsi_ScriptedDevice::Rule r;
    r.match = {0x1A};
    r.data = cfg;
    r.skip = 1; // the partition read before the LOCATE is the model's
    r.times = 1;
    Dev().Add(r);
    Medium()->ChangeVolume(3, 0);
    EXPECT_EQ(Medium()->GetCurVolNumber(), 3u);
    // The blank check is accepted as the start of an empty partition, so the position is known to
    // be 0.
    EXPECT_EQ(Medium()->GetVolume(3)->GetCalcPosition(), 0u);

    // The drive stayed in the old partition: the error is passed on and the number follows
    // the drive, so no write reaches another partition than the current volume's.
    Medium()->ChangeVolume(1, 0);
    Dev().Fail({0x2B}, 0x08, 0x00, 0x05);
    // The same failure without the scripted page: the model still reports partition 0, so the
    // change did not happen and volume 1 stays current.
    EXPECT_EQ(CodeOf([&] { Medium()->ChangeVolume(2, 0); }), ie_MEDIUM_EOD);
    EXPECT_EQ(Medium()->GetCurVolNumber(), 1u);
}

TEST_F(ScriptedDrive, ChangeVolumeRetriesANotReadyDriveOnce)
{
    Make(AIT({8, 8}));
    Open();
    // Sense 02/04/01 says that the drive is becoming ready. One such answer is overcome by the
    // retry.
    Dev().Fail({0x2B}, 0x02, 0x04, 0x01);
    Medium()->ChangeVolume(2, 0);
    EXPECT_EQ(Medium()->GetCurVolNumber(), 2u);
    // Two in a row use up the retry, so the error reaches the caller.
    Dev().Fail({0x2B}, 0x02, 0x04, 0x01, 0, 2);
    EXPECT_EQ(CodeOf([&] { Medium()->ChangeVolume(1, 0); }), ie_SCSI_NOT_READY);
}

TEST_F(ScriptedDrive, EstimatedSizes)
{
    Make(AIT({8, 8}));
    Open();
    Medium()->ChangeVolume(1, 0);
    bea_Volume* v1 = Medium()->GetVolume(1);
    EXPECT_EQ(v1->GetEstimTotalSize(), 8u * 1024);
    EXPECT_EQ(v1->GetEstimRemainingSize(), 8u * 1024);
    // Estimates come from the loaded partition, so they are refused for volume 2 while volume 1 is
    // current.
    EXPECT_EQ(CodeOf([&] { Medium()->GetVolume(2)->GetEstimTotalSize(); }), ie_INVALID_ARG);
    m_drive->Close();

    // LTO reports MB: stored as KB, beyond 4 TiB without wrapping.
    scsi_TapeModel::Options lto = AIT({100});
    lto.density = 0x40;
    Make(lto);
    // The page length of 16 covers two parameters of 8 bytes: a 4-byte header and a 4-byte value.
    Bytes page = {0x31, 0, 0, 16};
    auto param = [&](UInt16_t a_code, UInt32_t a_v)
    {
        // The offset is taken before the resize, and the pointers into the page after it, since
        // growing the vector can move its storage. The page is captured by reference, so the
        // lambda also serves the second page below.
        const std::size_t o = page.size();
        page.resize(o + 8, 0);
        scsi_PutBE16(&page[o], a_code);
        page[o + 3] = 4;
        scsi_PutBE32(&page[o + 4], a_v);
    };
    param(1, 100000);
    param(2, 400000);
    Dev().Reply({0x4D, 0x00, 0x71}, page);
    Open();
    Medium()->ChangeVolume(1, 0);
    // Parameter 2 is the total: 400000 MB times 1024 gives 409600000 KB. Parameter 1 is what
    // remains.
    EXPECT_EQ(Medium()->GetVolume(1)->GetEstimTotalSize(), 409600000u);
    EXPECT_EQ(Medium()->GetVolume(1)->GetEstimRemainingSize(), 102400000u);
    m_drive->Close();

    Make(lto);
    page = {0x31, 0, 0, 16};
    param(1, 5000000);
    param(2, 6000000);
    Dev().Reply({0x4D, 0x00, 0x71}, page);
    Open();
    Medium()->ChangeVolume(1, 0);
    // 6144000000 KB does not fit in 32 bits, whose limit is 4294967295. The expected value is
    // therefore computed in 64 bits as well.
    EXPECT_EQ(Medium()->GetVolume(1)->GetEstimTotalSize(), 6000000ull * 1024);
    EXPECT_EQ(Medium()->GetVolume(1)->GetEstimRemainingSize(), 5000000ull * 1024);
}

TEST_F(ScriptedDrive, ReadPositionRetriesANotReadyDriveOnce)
{
    Make(AIT());
    Open();
    Medium()->ChangeVolume(1, 0);
    Dev().Fail({0x34}, 0x02, 0x04, 0x01);
    EXPECT_EQ(Medium()->GetVolume(1)->GetPosition(), 0u);
    Dev().Fail({0x34}, 0x02, 0x04, 0x01, 0, 2);
    // The first failure was absorbed by a retry; two in a row are not. ChangeVolume follows the
    // same rule.
    EXPECT_EQ(CodeOf([&] { Medium()->GetVolume(1)->GetPosition(); }), ie_SCSI_NOT_READY);
}

TEST_F(ScriptedDrive, InitOnATapeWhoseRewindReportsBlank)
{
    Make(AIT());
    Open();
    Medium()->ChangeVolume(1, 0);
    // 0x01 is REWIND. On an empty tape a blank check is no obstacle to writing from the start, so
    // Init has to go on.
    Dev().Fail({0x01}, 0x08, 0x00, 0x05);
    bea_VolInfo_t vi = NewVolInfo(s_block);
    bea_Volume* v = Medium()->GetVolume(1);
    v->Init(vi);
    // False stands for a block and true for a file mark: two blocks, then the mark that closes
    // them.
    EXPECT_EQ(m_tape->model->GetLayout(0), (std::vector<bool>{false, false, true}));
    EXPECT_EQ(v->GetCalcPosition(), 3u);
    // The position counted by the volume and the one asked from the device must agree after the
    // skipped rewind error.
    EXPECT_EQ(v->GetPosition(), 3u);
}

TEST_F(ScriptedDrive, HeaderRecognition)
{
    // One row is one tape: write puts the contents on it before the drive opens, and the other
    // fields are what the header reading must find. A null warning means that no text is looked
    // for, not that none may appear.
    struct Case
    {
        const char* name;
        std::function<void(ScriptedDrive&, const bea_VolInfo_t&)> write;
        bea_VolumeType type;
        UInt32_t sysVolNum;
        const char* warning;
    };
    const Case cases[] = {
        {"header of 32 KiB",
         [](ScriptedDrive& t, const bea_VolInfo_t& vi)
         {
             Bytes h = Header(vi, 1);
             // The record lies near the start, so half of the block is enough to recognise the
             // volume.
             h.resize(32768);
             t.RawWrite(h);
         },
         VOL_ZYN, 0, nullptr},
        {"ECMA label without the record",
         [](ScriptedDrive& t, const bea_VolInfo_t& vi)
         {
             Bytes h = Header(vi, 1);
             // Removes the record from byte 80 on and leaves the label in front of it, which is
             // then all there is to recognise.
             std::memset(h.data() + 80, 0, 1000);
             t.RawWrite(h);
         },
         VOL_ECMA, 0, nullptr},
        {"tar archive",
         [](ScriptedDrive& t, const bea_VolInfo_t&)
         {
             Bytes h(10240, 0);
             std::memcpy(h.data(), "file.txt", 8);
             // Offset 257 is where a tar header keeps its magic word; the file name at the start
             // plays no part in naming the format.
             std::memcpy(h.data() + 257, "ustar", 5);
             t.RawWrite(h);
         },
         VOL_TAR, 0, nullptr},
        {"file mark first", [](ScriptedDrive& t, const bea_VolInfo_t&) { t.RawFilemark(); },
         VOL_OTHER, 0, nullptr},
        {"unknown data",
         [](ScriptedDrive& t, const bea_VolInfo_t&) { t.RawWrite(Bytes(65536, 0x5A)); }, VOL_OTHER,
         0, nullptr},
        {"format 01.00 without system volume index",
         [](ScriptedDrive& t, const bea_VolInfo_t& vi)
         {
             Bytes h = Header(vi, 1);
             df_VolHdrValues_t v;
             std::memcpy(v.volID, vi.medVolID.GetBytes(), 16);
             std::memcpy(v.poolID, vi.poolID.GetBytes(), 16);
             std::memcpy(v.partID, vi.partID.GetBytes(), 16);
             v.blockSize = vi.blockSize;
             v.appID = "tlx-media 01.00";
             v.flags = df_volFlagSystem_c;
             // The index is set to 1, yet 0 is expected: with format 01.00 the value is not used
             // and the warning is given instead.
             v.sysVolIndex = 1;
             // The newer record is wiped before the old one is written in its place, so that
             // nothing of it remains behind a shorter one.
             std::memset(h.data() + 80, 0, 1000);
             df_Packer::WriteRecTLXVolHdr(v, h.data() + 80, 65536 - 80);
             t.RawWrite(h);
         },
         VOL_ZYN, 0,
         "AIT001:1: Detected data format 01.00. Can't determine the index of system volume."},
        {"blank", [](ScriptedDrive&, const bea_VolInfo_t&) {}, VOL_BLANK, 0, nullptr},
    };
    for (const Case& c : cases)
    {
        Make(AIT({16}));
        const bea_VolInfo_t vi = NewVolInfo(s_block);
        c.write(*this, vi);
        Open();
        // Starts after Open, so the warning must come from the explicit header read.
        log_ErrorCapture err;
        bea_Volume* v = Medium()->GetVolume(1);
        v->ReadVolInfoFromHeader();
        EXPECT_EQ(v->GetVolumeType(), c.type) << c.name;
        EXPECT_EQ(v->GetVolumeInfo().sysVolNum, c.sysVolNum) << c.name;
        if (c.type == VOL_ZYN)
        {
            EXPECT_EQ(v->GetVolumeID(), vi.medVolID) << c.name;
            EXPECT_EQ(v->GetBlockSize(), s_block) << c.name;
        }
        if (c.type == VOL_ECMA)
        {
            // The name has 9 characters and is compared with its 4 padding blanks, so the label
            // field is passed on untrimmed.
            EXPECT_EQ(v->GetVolumeInfo().implID, "tlx-media    ") << c.name;
        }
        if (c.warning)
        {
            EXPECT_TRUE(err.Contains(c.warning)) << c.name;
        }
        m_drive->Close();
    }
    // Only the current volume can be read.
    Make(AIT({8, 8}));
    Open();
    // Volume 1 is current after the open, so volume 2 is refused.
    EXPECT_EQ(CodeOf([&] { Medium()->GetVolume(2)->ReadVolInfoFromHeader(); }), ie_INVALID_ARG);
}

TEST_F(ScriptedDrive, OpenWaitsOnceForAMediumBeingLoaded)
{
    Make(AIT());
    // 0x00 is TEST UNIT READY, and sense 02/3A says that no medium is present. The rule fires
    // once, so the second attempt finds the tape.
    Dev().Fail({0x00}, 0x02, 0x3A, 0x00);
    log_EventCapture events;
    log_DebugCapture dbg(dbg_LOW);
    Open();
    EXPECT_NE(Medium(), nullptr);
    EXPECT_TRUE(dbg.Contains("ie_SCSI_NO_MEDIUM detected. "));
    // No event is written for an attempt that was repeated with success.
    EXPECT_EQ(events.Count(), 0u);
}

TEST_F(ScriptedDrive, OpenWithoutMediumFailsAfterTwoAttempts)
{
    Make(AIT());
    // Unlike the single failure in the test before, this state lasts, so the second attempt fails
    // too.
    m_tape->model->SetLoaded(false);
    log_EventCapture events;
    EXPECT_EQ(CodeOf([&] { Open(); }), ie_SCSI_NO_MEDIUM);
    // Two attempts, but one event: it is written when the open gives up.
    ASSERT_EQ(events.Count(), 1u);
    EXPECT_EQ(events.Events()[0].text, "Medium not present in drive.");
    EXPECT_EQ(events.Events()[0].status, evt_ERROR);
    EXPECT_EQ(events.Events()[0].object, "id:9:0:1:0");
    EXPECT_EQ(events.Events()[0].qualifier, m_tape->ID());
    EXPECT_EQ(Medium(), nullptr);
    // A failed open leaves the drive without identity, just as before the first open.
    EXPECT_EQ(m_drive->GetVendorID(), "Unknown vendor ID");
}

TEST_F(ScriptedDrive, OpenRefusesOtherDevicesAndEmptyIDs)
{
    Make(AIT());
    // Device type 0 is a disk, which the inquiry check refuses before a medium is created.
    Dev().SetInquiry(0, "IET", "VIRTUAL-DISK", "0001");
    log_EventCapture events;
    EXPECT_EQ(CodeOf([&] { Open(); }), ie_BEA_INVDEVTYPE);
    ASSERT_EQ(events.Count(), 1u);
    EXPECT_NE(events.Events()[0].text.find("Not a tape drive device, but "), std::string::npos);
    EXPECT_NE(events.Events()[0].text.find(" for script:ait"), std::string::npos);
    EXPECT_EQ(m_drive->GetSCSIID(), "Unknown SCSI ID");
    EXPECT_EQ(CodeOf([&] { m_drive->Open("", true, "X", false); }), ie_INVALID_ARG);
}

TEST_F(ScriptedDrive, IdentityQualifierAndReopen)
{
    Make(AIT());
    EXPECT_EQ(m_drive->GetVendorID(), "Unknown vendor ID");
    EXPECT_EQ(m_drive->GetProductID(), "Unknown product ID");
    EXPECT_EQ(m_drive->GetProductRevision(), "Unknown product revision");
    EXPECT_EQ(m_drive->GetSerialNumber(), "Unknown serial number");
    EXPECT_EQ(m_drive->GetSCSIID(), "Unknown SCSI ID");
    {
        // The message is written at the detail level, so the capture has to be set to it.
        log_DebugCapture dbg(dbg_DETAIL);
        m_drive->Close();
        EXPECT_TRUE(dbg.Contains("Drive not open. Do not perform SCSI close."));
    }
    Open();
    // The qualifier belongs to the event logger and not to the drive: Open sets it to the device
    // ID and Close clears it.
    EXPECT_EQ(log_EventLogger::GetQualifier(), m_tape->ID());
    EXPECT_EQ(m_drive->GetVendorID(), "SONY");
    EXPECT_EQ(m_drive->GetProductID(), "SDX-700C");
    EXPECT_EQ(m_drive->GetSerialNumber(), "AIT0001");
    bea_Medium* before = Medium();
    Dev().ClearLog();
    // Without a reset, the open of a drive that is open already keeps the medium object and does
    // not ask for the density again.
    Open("AIT001", false);
    EXPECT_EQ(Medium(), before);
    EXPECT_EQ(Count(0x44), 0u);
    m_drive->Close();
    EXPECT_EQ(log_EventLogger::GetQualifier(), "");
    EXPECT_EQ(Medium(), nullptr);

    // Only a hardware error is blamed on the drive; an error of the medium is not.
    const std::pair<tlx::i_CompletionStatus_e, bool> drive[] = {
        {tlx::i_HW_ERROR, true}, {tlx::i_MEDIUM_ERROR, false}, {tlx::i_SUCCEDED, false}};
    for (const auto& d : drive)
        EXPECT_EQ(m_drive->IsDriveError(d.first), d.second);
}

TEST_F(ScriptedDrive, JobOutcomesForTheTape)
{
    Make(AIT());
    Open();
    // The same medium error weighs differently by job: a tape that failed in a migration is
    // unreliable, one that failed in a recall is unusable. A hardware error in a migration makes
    // it unusable as well.
    EXPECT_FALSE(Medium()->IsUnusable(tlx::i_MEDIUM_ERROR, tlx::job_MIGRATION));
    EXPECT_TRUE(Medium()->IsUnreliable(tlx::i_MEDIUM_ERROR, tlx::job_MIGRATION));
    EXPECT_TRUE(Medium()->IsUnusable(tlx::i_MEDIUM_ERROR, tlx::job_RECALL));
    EXPECT_FALSE(Medium()->IsUnreliable(tlx::i_MEDIUM_ERROR, tlx::job_RECALL));
    EXPECT_TRUE(Medium()->IsUnusable(tlx::i_HW_ERROR, tlx::job_MIGRATION));
    EXPECT_FALSE(Medium()->NeedCleaning(tlx::i_HW_ERROR, tlx::job_RECALL));
    Medium()->SetDirty(true);
    EXPECT_TRUE(Medium()->IsDirty());
}

TEST_F(ScriptedDrive, SenseInformationIsSavedBelowTheLogDirectory)
{
    Make(AIT());
    data_Sense_t sense;
    sense.Clear();
    // Sense 03/11/00 is an unrecovered read error, a condition worth a dump.
    const Bytes raw = scsi_ScriptedDevice::Sense(0x03, 0x11, 0x00);
    sense.Set(raw.data(), raw.size(), 0x08);
    bea_Drive::LogSenseInfo(m_tape->ID(), sense);
    const std::string dir = scsi_IO::GetSenseLogDir();
    ASSERT_TRUE(std::filesystem::is_directory(dir));
    unsigned dumps = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir))
    {
        ++dumps;
        EXPECT_TRUE(std::filesystem::exists(e.path() / "sense.bin"));
        EXPECT_EQ(e.path().filename().string().size(), 14u); // date and time
    }
    EXPECT_EQ(dumps, 1u);
    // A condition that is not the drive's fault saves nothing.
    const Bytes blank = scsi_ScriptedDevice::Sense(0x08, 0x00, 0x05);
    sense.Set(blank.data(), blank.size(), 0x08);
    bea_Drive::LogSenseInfo(m_tape->ID(), sense);
    // A device that cannot be opened gives an error line only.
    log_ErrorCapture err;
    // The call returns normally, so a failed dump does not disturb the handling of the error it
    // was meant to record.
    bea_Drive::LogSenseInfo("script:nothing-here", sense);
    EXPECT_TRUE(err.Contains("Error opening SCSI device on script:nothing-here. ("));
}
