/*
 * Runs the command classes against models of a tape drive and of an optical drive, so that each
 * command's encoding, the model's state and the decoded answer are checked together. A model is
 * installed into a scsi_ScriptedDevice, the device is registered under a name, and scsi_LnxSG
 * opened with that name sends its commands there; this order is required. Tests change the state
 * through commands and then look at it both through further commands and directly in the model.
 * The medium's content, the position and the lock state carry over from step to step, so the steps
 * of a test cannot be reordered.
 */
#include "scsi_io.h"
#include "scsi_model.h"

#include "zyn_exception.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <arpa/inet.h>

namespace
{

using Bytes = std::vector<std::uint8_t>;

// Each test starts with an empty two-partition tape in an opened drive.
class ScsiTapeModel : public ::testing::Test
{
protected:
    void SetUp() override
    {
        scsi_TapeModel::Options o;
        // Partition 0 has 4 MB and partition 1 has 2 MB; the capacity figures in the tests follow
        // from these.
        o.partitionsMB = {4, 2};
        m_model = std::make_shared<scsi_TapeModel>(o);
        m_dev = std::make_shared<scsi_ScriptedDevice>();
        scsi_TapeModel::Install(m_model, *m_dev);
        scsi_ScriptedDevice::Register("tape", m_dev);
        m_io.Open(false);
    }
    void TearDown() override { scsi_ScriptedDevice::Unregister("tape"); }

    // Writes one block of a_len bytes with a single command. The block is filled with one value,
    // by which ReadBlock recognises it later.
    void WriteBlock(std::uint8_t a_fill, std::uint32_t a_len = 1024)
    {
        const Bytes b(a_len, a_fill);
        cdb_Write w;
        w.SetBuffer(b.data(), a_len);
        m_io.Execute(w, 1000);
    }
    // Returns the first byte, which is enough to identify a block written by WriteBlock. A file
    // mark, the end of data or a length mismatch is raised by Execute before anything is returned.
    std::uint8_t ReadBlock(std::uint32_t a_len = 1024)
    {
        Bytes b(a_len, 0);
        cdb_Read r;
        r.SetBuffer(b.data(), a_len);
        m_io.Execute(r, 1000);
        return b[0];
    }
    // Asks the drive by command and does not look into the model, so the answer's decoding is
    // tested as well.
    std::uint32_t Position()
    {
        cdb_ReadPosition p;
        m_io.Execute(p, 1000);
        return p.GetBlockPosition();
    }
    template <class F> static int CodeOf(F a_f)
    {
        try
        {
            a_f();
        }
        catch (const zyn_BaseException& e)
        {
            return e.GetError();
        }
        return 0;
    }

    std::shared_ptr<scsi_TapeModel> m_model;
    std::shared_ptr<scsi_ScriptedDevice> m_dev;
    // Members are built before SetUp runs. That is harmless because the name has to be registered
    // just by the time Open is called.
    scsi_LnxSG m_io{"script:tape", true, false};
};

} // namespace

TEST_F(ScsiTapeModel, IdentityOfAnAITDrive)
{
    EXPECT_EQ(m_io.GetDeviceType(), dt_TAPE);
    EXPECT_EQ(m_io.GetVendorID(), "SONY");
    EXPECT_EQ(m_io.GetProductSerialNumber(), "AIT0001");
}

TEST_F(ScsiTapeModel, BlocksFileMarksLocateAndPosition)
{
    WriteBlock(1);
    WriteBlock(2);
    cdb_WriteFilemarks fm(1);
    m_io.Execute(fm, 1000);
    WriteBlock(3);
    EXPECT_EQ(Position(), 4u);
    // One entry per object on the tape, true for a file mark. File marks take a position of their
    // own, so three blocks and one mark put the tape at 4.
    EXPECT_EQ(m_model->GetLayout(0), (std::vector<bool>{false, false, true, false}));

    cdb_Locate loc(1);
    m_io.Execute(loc, 1000);
    EXPECT_EQ(Position(), 1u);
    EXPECT_EQ(ReadBlock(), 2);
    // Running into a file mark is raised as an error but still moves the tape past it, so the next
    // read delivers block 3.
    EXPECT_EQ(CodeOf([&] { ReadBlock(); }), ie_MEDIUM_FILEMARK);
    EXPECT_EQ(ReadBlock(), 3);
    EXPECT_EQ(CodeOf([&] { ReadBlock(); }), ie_MEDIUM_EOD);

    cdb_Rewind rew;
    m_io.Execute(rew, 1000);
    // From the beginning the tape passes blocks 0 and 1 and the mark at 2, and stops behind it at
    // 3.
    cdb_Space sp(sp_FILEMARKS, 1);
    m_io.Execute(sp, 1000);
    EXPECT_EQ(Position(), 3u);
    // Spacing backwards stops on the near side of the mark, at 2, so the read that follows meets
    // the same mark again.
    cdb_Space back(sp_FILEMARKS, -1);
    m_io.Execute(back, 1000);
    EXPECT_EQ(Position(), 2u);
    EXPECT_EQ(CodeOf([&] { ReadBlock(); }), ie_MEDIUM_FILEMARK);
    cdb_Space eod(sp_EOD, 0);
    m_io.Execute(eod, 1000);
    EXPECT_EQ(Position(), 4u);
    // Just one file mark lies before position 4, so the second step back hits the beginning of the
    // tape, which is reported with the same code as the end of the medium.
    cdb_Space pastBOT(sp_FILEMARKS, -2);
    EXPECT_EQ(CodeOf([&] { m_io.Execute(pastBOT, 1000); }), ie_MEDIUM_EOM);
}

TEST_F(ScsiTapeModel, ShortBlockAndOverwrite)
{
    WriteBlock(7, 512);
    WriteBlock(8, 512);
    cdb_Rewind rew;
    m_io.Execute(rew, 1000);
    EXPECT_EQ(CodeOf([&] { ReadBlock(1024); }), ie_MEDIUM_ILENGTH);
    // The information field holds the requested length less the actual one: 1024 - 512 = 512. The
    // tape has moved behind the short block all the same, which is why the next write replaces the
    // second block and not the first.
    EXPECT_EQ(m_io.GetReportSense()->GetInformation(), 512u);
    // Writing in the middle drops what followed.
    WriteBlock(9, 512);
    EXPECT_EQ(m_model->GetLayout(0).size(), 2u);
    // The tape stands behind the last block, so there is nothing to drop. After the rewind the
    // same command empties the partition.
    cdb_Erase er(false);
    m_io.Execute(er, 1000);
    EXPECT_EQ(m_model->GetLayout(0).size(), 2u);
    m_io.Execute(rew, 1000);
    m_io.Execute(er, 1000);
    EXPECT_TRUE(m_model->GetLayout(0).empty());
}

TEST_F(ScsiTapeModel, PartitionsAndCapacity)
{
    data_Mode part(pg_MEDIUM_PARTITION);
    cdb_ModeSense ms(part);
    m_io.Execute(ms, 1000);
    ASSERT_EQ(part.GetPartCount(), 2u);
    EXPECT_EQ(part.GetPartSize(0), 4u);
    EXPECT_EQ(part.GetPartSize(1), 2u);

    cdb_Locate loc(0);
    // LOCATE also changes the partition; the writes below therefore go to partition 1.
    loc.SetPartition(1);
    m_io.Execute(loc, 1000);
    data_Mode cfg(pg_DEVICE_CONFIG);
    cdb_ModeSense mc(cfg);
    m_io.Execute(mc, 1000);
    EXPECT_EQ(cfg.GetCurPartNumber(), 1);
    EXPECT_EQ(cfg.GetDensityCode(), 0x30);
    WriteBlock(5, 1024 * 1024);

    data_Log cap(pg_TAPE_CAPACITY, 0);
    cdb_LogSense ls(cap);
    m_io.Execute(ls, 1000);
    EXPECT_EQ(cap.GetTotalPartCap(0), 4096u);
    // The capacities are in units of 1024 bytes. Partition 0 is untouched at 4 * 1024 = 4096, and
    // the block of 1 MB leaves 2048 - 1024 = 1024 in partition 1.
    EXPECT_EQ(cap.GetRemainingPartCap(0), 4096u);
    EXPECT_EQ(cap.GetTotalPartCap(1), 2048u);
    EXPECT_EQ(cap.GetRemainingPartCap(1), 1024u);

    // Full at the partition's end: the last block lies in the early-warning zone, the next one
    // is refused.
    EXPECT_EQ(CodeOf([&] { WriteBlock(6, 1024 * 1024); }), ie_MEDIUM_EOM);
    EXPECT_EQ(CodeOf([&] { WriteBlock(7, 1024); }), ie_MEDIUM_OVERFLOW);
    // The block that raised ie_MEDIUM_EOM was written, the refused one was not. A caller must not
    // write the former a second time.
    EXPECT_EQ(m_model->GetLayout(1).size(), 2u);

    // Repartition through MODE SELECT of page 0x11, then append one through page 0x32.
    part.SetPartitions({1, 1, 1});
    part.ResetData();
    cdb_ModeSelect sel(part);
    m_io.Execute(sel, 43200000);
    data_Mode again(pg_MEDIUM_PARTITION);
    cdb_ModeSense ms2(again);
    m_io.Execute(ms2, 1000);
    EXPECT_EQ(again.GetPartCount(), 3u);
    // The page just read is turned into the append page. It names the new partition alone, and the
    // three existing ones must stay, which makes the new one number 3.
    again.SetPage(pg_AIT_APPEND_PARTITION);
    again.SetPartitions({8});
    cdb_ModeSelect append(again);
    m_io.Execute(append, 43200000);
    data_Mode last(pg_MEDIUM_PARTITION);
    cdb_ModeSense ms3(last);
    m_io.Execute(ms3, 1000);
    ASSERT_EQ(last.GetPartCount(), 4u);
    EXPECT_EQ(last.GetPartSize(3), 8u);
}

TEST_F(ScsiTapeModel, AITPageAndCartridgeMemory)
{
    data_Mode ait(pg_AIT_DEVICE_CONFIG);
    cdb_ModeSense ms(ait);
    m_io.Execute(ms, 1000);
    EXPECT_TRUE(ait.GetModeStruct()[14] & 0x80);
    EXPECT_TRUE(ait.GetModeStruct()[16] & 0x80);
    EXPECT_FALSE(ait.GetModeStruct()[16] & 0x40);

    data_Log size(pg_MIC_FIXED, 4);
    cdb_LogSense s4(size);
    m_io.Execute(s4, 1000);
    // The size of the note area comes from the fixed page; the note written and read back below
    // fills it completely.
    EXPECT_EQ(size.GetMICNoteSize(), 4096);
    data_Log serial(pg_MIC_FIXED, 6);
    cdb_LogSense s6(serial);
    m_io.Execute(s6, 1000);
    EXPECT_EQ(serial.GetMICSerialNumber(), "12AB000F");

    Bytes image(4096);
    // The conversion keeps the low eight bits, so i = 100 gives 300 - 256 = 44. Neighbouring bytes
    // differ, and a shifted or truncated copy would not compare equal.
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = std::uint8_t(i * 3);
    data_Log note(pg_MIC_NOTE, 1);
    note.SetMICNote(image.data(), std::uint32_t(image.size()));
    cdb_LogSelect sel(note);
    m_io.Execute(sel, 1000);
    EXPECT_EQ(m_model->GetNote(), image);

    data_Log back(pg_MIC_NOTE, 1);
    // The receiving page has to know the note's size before the command is built from it, or the
    // answer would not be requested at full length.
    back.UpdateMICNoteSize(4096);
    cdb_LogSense ls(back);
    m_io.Execute(ls, 1000);
    // Must hold before the next line forms a range of 4096 bytes from the pointer.
    ASSERT_EQ(back.GetMICNoteLength(), 4096u);
    EXPECT_EQ(Bytes(back.GetMICNote(), back.GetMICNote() + 4096), image);

    cdb_ReportDensity rd(true);
    m_io.Execute(rd, 1000);
    ASSERT_EQ(rd.GetDensities().size(), 1u);
    EXPECT_EQ(rd.GetDensities()[0].primaryCode, 0x30);
    // Equals the 4 MB and 2 MB of the two partitions together.
    EXPECT_EQ(rd.GetDensities()[0].capacity, 6u);
}

TEST_F(ScsiTapeModel, UnloadedDriveHasNoMedium)
{
    cdb_LoadUnload unload(false);
    m_io.Execute(unload, 1000);
    EXPECT_EQ(CodeOf([&] { m_io.WaitToBecomeReady(false); }), ie_SCSI_NO_MEDIUM);
    // Puts the medium back without a command, as an operator would. The drive is then ready at
    // once, with no unit attention in between.
    m_model->SetLoaded(true);
    EXPECT_TRUE(m_io.TestUnitReady(false));
}

namespace
{

// Has no SetUp, because the tests need different media: each one calls Make with its options
// before it uses m_io.
class ScsiDiskModel : public ::testing::Test
{
protected:
    // Builds the model, registers it and opens the device. For a second medium in one test the old
    // name is unregistered first, and the same m_io is opened again on the new model.
    void Make(const scsi_DiskModel::Options& a_opt)
    {
        m_model = std::make_shared<scsi_DiskModel>(a_opt);
        m_dev = std::make_shared<scsi_ScriptedDevice>();
        scsi_DiskModel::Install(m_model, *m_dev);
        scsi_ScriptedDevice::Register("disk", m_dev);
        m_io.Open(false);
    }
    void TearDown() override { scsi_ScriptedDevice::Unregister("disk"); }

    template <class F> static int CodeOf(F a_f)
    {
        try
        {
            a_f();
        }
        catch (const zyn_BaseException& e)
        {
            return e.GetError();
        }
        return 0;
    }
    // Address and count are in sectors of 2048 bytes. The count is widened before the
    // multiplication so that the byte size is not computed in 32 bits.
    void Write(std::uint32_t a_lba, std::uint32_t a_count, std::uint8_t a_fill)
    {
        const Bytes b(std::size_t(a_count) * 2048, a_fill);
        cdb_Write12 w(a_lba, b.data(), a_count, 2048);
        m_io.Execute(w, 1000);
    }
    Bytes Read(std::uint32_t a_lba, std::uint32_t a_count)
    {
        Bytes b(std::size_t(a_count) * 2048, 0);
        cdb_Read12 r(a_lba, b.data(), a_count, 2048);
        m_io.Execute(r, 1000);
        return b;
    }

    std::shared_ptr<scsi_DiskModel> m_model;
    std::shared_ptr<scsi_ScriptedDevice> m_dev;
    scsi_LnxSG m_io{"script:disk", true, false};
};

} // namespace

TEST_F(ScsiDiskModel, UDOSideWithBlankSectors)
{
    Make(scsi_DiskModel::Options());
    EXPECT_EQ(m_io.GetDeviceFamily(), df_DRV_UDO);
    EXPECT_TRUE(m_io.IsPageSupported(pg_MEDID));
    cdb_ReadCapacity rc;
    m_io.Execute(rc, 1000);
    EXPECT_EQ(rc.GetMaxLogBlkAddr(), 65535u);
    // The highest address is 65535, so there are 65536 sectors of 2048 bytes: 128 MB.
    EXPECT_EQ(rc.GetCapacity(), 128u);

    data_Mode types(pg_MEDIUM_TYPES);
    cdb_ModeSense ms(types);
    m_io.Execute(ms, 1000);
    EXPECT_EQ(types.GetMediumType(), mt_RDWR);
    EXPECT_EQ(types.GetDensityCode(), 1);

    cdb_Inquiry medid(inq_MEDID);
    m_io.Execute(medid, 1000);
    EXPECT_EQ(medid.GetInquiry().GetMediumID().medSerNum[5], 0xAB);

    EXPECT_EQ(CodeOf([&] { Read(10, 1); }), ie_MEDIUM_BLANK);
    Write(10, 2, 0x5A);
    EXPECT_EQ(Read(10, 2), Bytes(4096, 0x5A));
    EXPECT_EQ(CodeOf([&] { Read(11, 2); }), ie_MEDIUM_BLANK);
    // Sector 11 is written and 12 is not. The information field names the first blank sector,
    // which tells a caller how far the data reach.
    EXPECT_EQ(m_io.GetReportSense()->GetInformation(), 12u);

    // This verify checks that a range is blank: sectors 12 to 111 pass. The range 0 to 99 contains
    // the written sectors 10 and 11 and fails, with the same code as a read of a blank sector.
    cdb_Verify10 blank(12, 100);
    m_io.Execute(blank, 1000);
    cdb_Verify10 written(0, 100);
    EXPECT_EQ(CodeOf([&] { m_io.Execute(written, 1000); }), ie_MEDIUM_BLANK);

    cdb_EraseBlock mark(11, 1);
    m_io.Execute(mark, 1000);
    EXPECT_TRUE(m_model->IsWritten(10));
    EXPECT_FALSE(m_model->IsWritten(11));
    // The whole side at once. A count of 65536 does not fit into 16 bits, hence the 12-byte form
    // of the command.
    cdb_EraseBlock12 chunk(0, 65536);
    m_io.Execute(chunk, 1000);
    EXPECT_FALSE(m_model->IsWritten(10));
    // 65000 + 1000 = 66000 reaches beyond the last sector although the start address is valid.
    cdb_EraseBlock12 past(65000, 1000);
    EXPECT_EQ(CodeOf([&] { m_io.Execute(past, 1000); }), ie_MEDIUM_LBA_RANGE);
}

TEST_F(ScsiDiskModel, DrivePagesStatisticsAndSense)
{
    Make(scsi_DiskModel::Options());
    data_Mode cache(pg_UDO_CACHE, df_DRV_UDO);
    cdb_ModeSense ms(cache);
    m_io.Execute(ms, 1000);
    EXPECT_FALSE(cache.GetCaching());
    cache.ResetData();
    cache.SetCaching(true);
    cdb_ModeSelect sel(cache);
    m_io.Execute(sel, 1000);
    // Checked in the model, so the test does not depend on the drive repeating back what it was
    // sent.
    EXPECT_TRUE(m_model->GetCaching());

    data_Mode door(pg_UDO1_VNDUNIQUE, df_DRV_UDO);
    cdb_ModeSense md(door);
    m_io.Execute(md, 1000);
    door.SetDoorClosed(true);
    cdb_ModeSelect sd(door);
    m_io.Execute(sd, 1000);
    EXPECT_TRUE(m_model->GetDoorInhibited());

    Write(0, 3, 1);
    data_Log stat(pg_BINDRIVESTAT, 0, df_DRV_UDO);
    cdb_LogSense ls(stat);
    m_io.Execute(ls, 1000);
    // The structure keeps the counter in the byte order of the wire, so it has to be converted
    // before use. It counts sectors: one command wrote 3.
    EXPECT_EQ(ntohl(stat.GetBinDriveStat().lActualSecWritten), 3u);

    cdb_RequestSense rs;
    m_io.Execute(rs, 1000);
    const data_UDO_Sense_t udo = data_UDO_Sense_t::FromSense(rs.GetSense());
    EXPECT_EQ(udo.temperatureDegrees, 38);
    EXPECT_EQ(udo.lastWOBPC, 100);

    cdb_AllowPreventRemoval prevent(true);
    m_io.Execute(prevent, 1000);
    cdb_LoadUnload eject(false);
    // While removal is prevented the eject is refused and the medium stays in; the same command
    // goes through once removal is allowed again.
    EXPECT_EQ(CodeOf([&] { m_io.Execute(eject, 1000); }), ie_NOT_SUPPORTED);
    cdb_AllowPreventRemoval allow(false);
    m_io.Execute(allow, 1000);
    m_io.Execute(eject, 1000);
    EXPECT_EQ(CodeOf([&] { m_io.TestUnitReady(true); }), ie_SCSI_NO_MEDIUM);
}

TEST_F(ScsiDiskModel, MediaLock)
{
    Make(scsi_DiskModel::Options());
    std::uint8_t key[16], wrong[16];
    // The keys are 1 to 16 and 2 to 17, so they differ in every byte.
    for (int i = 0; i < 16; ++i)
    {
        key[i] = std::uint8_t(i + 1);
        wrong[i] = std::uint8_t(i + 2);
    }
    cdb_Nemlock lock(1, 2);
    lock.SetKey(key, 16);
    m_io.Execute(lock, 1000);
    // Setting the lock does not shut out the medium that is already loaded; the key is asked for
    // after the next load.
    EXPECT_TRUE(m_io.TestUnitReady(false));

    m_model->SetLoaded(true); // the medium comes back: it needs its key
    EXPECT_EQ(CodeOf([&] { m_io.WaitToBecomeReady(true); }), ie_SCSI_NO_NL_KEY_USED);
    cdb_Nemlock bad(1, 1);
    bad.SetKey(wrong, 16);
    // A wrong key does not make the command itself fail. The refusal shows up in the readiness
    // check that follows, so a caller has to look there.
    m_io.Execute(bad, 1000);
    EXPECT_EQ(CodeOf([&] { m_io.WaitToBecomeReady(false); }), ie_SCSI_NO_NL_WRONG_KEY);
    // After the wrong key this command is sent first, then the right key, and the unit is started
    // before the medium is expected to be ready.
    cdb_Nemlock clear(1, 3);
    m_io.Execute(clear, 1000);
    cdb_Nemlock unlock(1, 1);
    unlock.SetKey(key, 16);
    m_io.Execute(unlock, 1000);
    cdb_StartStopUnit spin(true);
    m_io.Execute(spin, 1000);
    m_io.WaitToBecomeReady(false);

    scsi_DiskModel::Options o;
    scsi_ScriptedDevice::Unregister("disk");
    Make(o);
    // A new medium without a lock. A key it does not need is accepted by the command and then
    // reported by TEST UNIT READY.
    cdb_Nemlock needless(1, 1);
    needless.SetKey(key, 16);
    m_io.Execute(needless, 1000);
    EXPECT_EQ(CodeOf([&] { m_io.TestUnitReady(true); }), ie_SCSI_NO_NL_KEY_NEEDED);
}

TEST_F(ScsiDiskModel, WriteOnceMedium)
{
    scsi_DiskModel::Options o;
    o.mediumType = mt_WORM;
    Make(o);
    Write(5, 1, 1);
    EXPECT_EQ(CodeOf([&] { Write(5, 1, 2); }), ie_SCSI_PROTECTED);
    // Sector 6 was never written, yet marking it is refused too: on a write-once medium the
    // command itself is not allowed.
    cdb_EraseBlock mark(6, 1);
    EXPECT_EQ(CodeOf([&] { m_io.Execute(mark, 1000); }), ie_SCSI_PROTECTED);
}

TEST_F(ScsiDiskModel, BluRayRecordable)
{
    scsi_DiskModel::Options o;
    o.deviceType = dt_ROM;
    o.vendor = "PIONEER";
    o.product = "BD-RW BDR-209";
    o.erasable = false;
    // Without a medium ID the model does not offer that inquiry page, as the check after Make
    // shows.
    o.mediumID.clear();
    Make(o);
    EXPECT_EQ(m_io.GetDeviceFamily(), df_DRV_BD);
    EXPECT_FALSE(m_io.IsPageSupported(pg_MEDID));
    cdb_ReadDiskInfo di;
    m_io.Execute(di, 1000);
    EXPECT_FALSE(di.Erasable());
    cdb_ReadFormatCapacities fc;
    m_io.Execute(fc, 1000);
    EXPECT_FALSE(fc.GetFormatCapacities().IsFormatted());
    EXPECT_EQ(fc.GetFormatCapacities().NumberOfBlocks(), 65536u);
    cdb_BDFormatUnit fmt;
    m_io.Execute(fmt, 1000);
    m_io.WaitToBecomeReady(true);
    cdb_ReadFormatCapacities after;
    m_io.Execute(after, 1000);
    EXPECT_TRUE(after.GetFormatCapacities().IsFormatted());
    EXPECT_EQ(after.GetFormatCapacities().GetCapacityKB(), 65536u * 2);
    // Reserves tracks of 64, 32 and 32 sectors. What remains becomes track 4, which therefore
    // starts at 64 + 32 + 32 = 128.
    for (std::uint32_t n : {0x20000u / 2048, 0x10000u / 2048, 0x10000u / 2048})
    {
        cdb_ReserveTrack rt(n);
        m_io.Execute(rt, 1000);
    }
    cdb_ReadTrackInfo t4(4);
    m_io.Execute(t4, 1000);
    EXPECT_TRUE(t4.NextWritableAddressValid());
    EXPECT_EQ(t4.NextWritableAddress(), 128u);
    Write(128, 4, 9);
    cdb_ReadTrackInfo again(4);
    m_io.Execute(again, 1000);
    // The four sectors written at 128 move the track's next writable address to 132.
    EXPECT_EQ(again.NextWritableAddress(), 132u);
    cdb_ReadTrackInfo t5(5);
    EXPECT_EQ(CodeOf([&] { m_io.Execute(t5, 1000); }), ie_NOT_SUPPORTED);
}

// The harsher answers of real Blu-ray drives: a formatted BD-RE reads a sector never written as
// zeros; a BD-R recording sequentially takes a write only at a track's next writable address.
TEST_F(ScsiDiskModel, BluRayUnwrittenReadsAndSequentialWrites)
{
    scsi_DiskModel::Options o;
    o.deviceType = dt_ROM;
    o.mediumID.clear();
    o.unwrittenZeros = true;
    o.sequential = true;
    Make(o);
    EXPECT_EQ(CodeOf([&] { Read(7, 1); }), ie_MEDIUM_BLANK) << "not formatted yet";
    cdb_BDFormatUnit fmt;
    m_io.Execute(fmt, 1000);
    EXPECT_EQ(Read(7, 2), Bytes(2 * 2048, 0));
    Write(40, 1, 3); // rewritable: anywhere
    EXPECT_EQ(Read(40, 1), Bytes(2048, 3));

    scsi_ScriptedDevice::Unregister("disk");
    o.erasable = false;
    Make(o);
    m_io.Execute(fmt, 1000);
    // Track 1 covers sectors 0 to 63 and track 2 covers 64 to 95; the open track starts at 96.
    for (std::uint32_t n : {64u, 32u})
    {
        cdb_ReserveTrack rt(n);
        m_io.Execute(rt, 1000);
    }
    Write(0, 2, 1);
    EXPECT_NE(CodeOf([&] { Write(3, 1, 1); }), 0) << "behind the track's next writable address";
    // Sector 2 is accepted because the write of sectors 0 and 1 left the address there, and the
    // refused write at 3 did not move it.
    Write(2, 1, 1);
    EXPECT_NE(CodeOf([&] { Write(97, 1, 1); }), 0) << "inside the open track";
    Write(96, 1, 1);
    // Each track keeps its own next writable address, so track 2 can begin after the open track
    // has been written to.
    Write(64, 1, 1);
    // unwrittenZeros is still set, but for a medium that cannot be erased the model keeps
    // reporting blank sectors.
    EXPECT_EQ(CodeOf([&] { Read(65, 1); }), ie_MEDIUM_BLANK) << "a BD-R reads no zeros";
}

namespace
{

// The end of a tape as a real drive has it: an early-warning zone in which blocks, file marks and
// a flush are kept and answer NO SENSE/EOM/00-02, then VOLUME OVERFLOW with nothing kept.
TEST(ScsiTapeModelEnd, EarlyWarningZoneThenVolumeOverflow)
{
    scsi_TapeModel::Options o;
    o.partitionsMB = {200};
    // The end is set at 10 KB, far below the 200 MB of the partition, and the zone starts 3 KB
    // before it. With blocks of 1 KB seven fit in front of the zone, and the eighth is the first
    // to be answered with a warning.
    o.endBytes = 10 * 1024;
    o.warningBytes = 3 * 1024;
    auto model = std::make_shared<scsi_TapeModel>(o);
    auto dev = std::make_shared<scsi_ScriptedDevice>();
    scsi_TapeModel::Install(model, *dev);
    scsi_ScriptedDevice::Register("tape-end", dev);
    scsi_LnxSG io{"script:tape-end", true, false};
    io.Open(false);
    cdb_Rewind rew;
    io.Execute(rew, 1000); // the counted position starts known
    const Bytes b(1024, 0x5A);
    // Runs one command and returns its error code together with the three sense bytes that tell a
    // warning from an overflow.
    auto sense = [&](auto&& a_cmd) -> std::pair<int, Bytes>
    {
        int code = 0;
        try
        {
            a_cmd();
        }
        catch (const zyn_BaseException& e)
        {
            code = e.GetError();
        }
        const data_Sense_t& s = *io.GetReportSense();
        return {code, Bytes{s.senseKey, s.asc, s.ascq}};
    };
    auto write = [&]
    {
        cdb_Write w;
        w.SetBuffer(b.data(), std::uint32_t(b.size()));
        io.Execute(w, 1000);
    };
    // A count of 0 writes no mark and serves as a flush: it adds no object, but inside the zone it
    // is answered with the warning as well.
    auto marks = [&](std::uint32_t a_n)
    {
        cdb_WriteFilemarks fm(a_n);
        io.Execute(fm, 1000);
    };
    struct Step
    {
        const char* what;
        std::function<void()> cmd;
        int code;
        Bytes flagsAscAscq;  // sense byte 2 (flags and key), ASC, ASCQ; checked when code != 0
        std::size_t objects; // objects kept on the tape afterwards
    };
    // The steps build on each other. Blocks 8, 9 and 10 fill the zone up to 10 KB, and the file
    // mark between them counts as an object but takes none of that space, hence 11 objects. In the
    // flags 0x40 is the end-of-medium bit, and 0x4D adds the key 0x0D, volume overflow.
    const Step steps[] = {
        {"blocks before the zone",
         [&]
         {
             for (int i = 0; i < 7; ++i)
                 write();
         },
         0,
         {},
         7},
        {"flush before the zone", [&] { marks(0); }, 0, {}, 7},
        {"block into the zone", write, ie_MEDIUM_EOM, {0x40, 0x00, 0x02}, 8},
        {"flush in the zone", [&] { marks(0); }, ie_MEDIUM_EOM, {0x40, 0x00, 0x02}, 8},
        {"file mark in the zone", [&] { marks(1); }, ie_MEDIUM_EOM, {0x40, 0x00, 0x02}, 9},
        {"block in the zone", write, ie_MEDIUM_EOM, {0x40, 0x00, 0x02}, 10},
        {"block to the physical end", write, ie_MEDIUM_EOM, {0x40, 0x00, 0x02}, 11},
        {"block past the end", write, ie_MEDIUM_OVERFLOW, {0x4D, 0x00, 0x02}, 11},
        {"file mark past the end", [&] { marks(1); }, ie_MEDIUM_OVERFLOW, {0x4D, 0x00, 0x02}, 11},
    };
    for (const Step& s : steps)
    {
        const auto got = sense(s.cmd);
        EXPECT_EQ(got.first, s.code) << s.what;
        if (s.code != 0)
        {
            EXPECT_EQ(got.second, s.flagsAscAscq) << s.what;
        }
        EXPECT_EQ(model->GetLayout(0).size(), s.objects) << s.what;
    }
    // The counted position follows what was kept: an overflow did not move the tape.
    std::uint64_t pos = 0;
    // The count is kept on the host's side and must agree with what the drive reports below: ten
    // blocks and one mark. Warnings have to be counted as written, overflows not.
    ASSERT_TRUE(io.GetCountedPosition(pos));
    EXPECT_EQ(pos, 11u);
    cdb_ReadPosition rp;
    io.Execute(rp, 1000);
    EXPECT_EQ(rp.GetBlockPosition(), 11u);
    // There is no fixture here to remove the name from the registry.
    scsi_ScriptedDevice::Unregister("tape-end");
}

} // namespace
