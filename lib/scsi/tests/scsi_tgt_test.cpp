// The SCSI layer against a real target: tgtd on loopback, reached through the iSCSI transport.

#include "scsi_io.h"
#include "scsi_tape.h"
#include "tgt_target.h"

#include "cmn_global.h"
#include "zyn_exception.h"

#include "tlx_test_tmp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

using Bytes = std::vector<std::uint8_t>;
const std::uint32_t s_timeout = 1200000;

template <class F> int CodeOf(F a_f)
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

Bytes Pattern(std::size_t a_len, std::uint8_t a_seed)
{
    Bytes b(a_len);
    for (std::size_t i = 0; i < a_len; ++i)
        b[i] = std::uint8_t(a_seed + i * 7 + (i >> 8));
    return b;
}

class ScsiTgt : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_tgt = new tgt_Target;
        if (!s_tgt->Start(&s_why))
            return;
        const int tid = s_tgt->AddTarget("scsi");
        s_tgt->AddTape(tid, 1, "TAPE01", 64);
        s_tgt->AddDisk(tid, 2, 16);
        s_tgt->AddTape(tid, 3, "DRV2", 32, false);
        tgt_Target::Changer ch;
        ch.driveLUNs = {3};
        ch.slotBarcodes = {"SLOT01", "", "SLOT03"};
        s_tgt->AddChanger(tid, 4, ch);
        s_tgt->AddDisk(tid, 5, 8, "vendor_id=PLASMON,product_id=UDO2-SIM");
        s_tgt->Bind(tid);
        s_tid = tid;
    }
    static void TearDownTestSuite()
    {
        delete s_tgt;
        s_tgt = nullptr;
    }
    void SetUp() override
    {
        if (!s_tgt->IsRunning())
            GTEST_SKIP() << "tgtd cannot start: " << s_why;
    }

    std::unique_ptr<scsi_IO> OpenLUN(int a_lun)
    {
        auto io = std::make_unique<scsi_LnxSG>(s_tgt->URL(s_tid, a_lun), true, false);
        io->Open(false);
        io->WaitToBecomeReady(true);
        return io;
    }

    static tgt_Target* s_tgt;
    static std::string s_why;
    static int s_tid;
};

tgt_Target* ScsiTgt::s_tgt = nullptr;
std::string ScsiTgt::s_why;
int ScsiTgt::s_tid = 0;

} // namespace

TEST_F(ScsiTgt, InquiryAndVitalProductPages)
{
    auto tape = OpenLUN(1);
    EXPECT_EQ(tape->GetDeviceType(), dt_TAPE);
    EXPECT_EQ(tape->GetVendorID(), "IET");
    EXPECT_EQ(tape->GetProductID(), "VIRTUAL-TAPE");
    EXPECT_EQ(tape->GetProductRevision(), "0001");
    EXPECT_TRUE(tape->IsPageSupported(pg_SERIAL));
    EXPECT_TRUE(tape->IsPageSupported(pg_DEVICE_ID));
    EXPECT_FALSE(tape->IsPageSupported(pg_MEDID));
    EXPECT_FALSE(tape->GetProductSerialNumber().empty());
    EXPECT_EQ(tape->GetLUN(), 1u);
    EXPECT_EQ(tape->GetPort(), s_tgt->GetPort());
    EXPECT_EQ(tape->GetDeviceFamily(), df_UNKNOWN);

    cdb_Inquiry devid(inq_DEVICE_ID);
    tape->Execute(devid, s_timeout);
    EXPECT_GT(devid.GetInquiry().GetLength(), 4u);
    EXPECT_EQ(devid.GetInquiry().GetInquiryData()[1], pg_DEVICE_ID);

    auto disk = OpenLUN(2);
    EXPECT_EQ(disk->GetDeviceType(), dt_DISK);
    EXPECT_EQ(disk->GetProductID(), "VIRTUAL-DISK");
    auto changer = OpenLUN(4);
    EXPECT_EQ(changer->GetDeviceType(), dt_MEDIUM_CHANGER);
    EXPECT_EQ(scsi_GetDeviceTypeText(changer->GetDeviceType()), "Medium changer");
    auto udo = OpenLUN(5);
    EXPECT_EQ(udo->GetVendorID(), "PLASMON");
    EXPECT_EQ(udo->GetDeviceFamily(), df_DRV_UDO);
}

TEST_F(ScsiTgt, TapeWriteReadPositionLocateAndSpace)
{
    auto tape = OpenLUN(1);
    cdb_Rewind rew;
    tape->Execute(rew, s_timeout);

    const std::size_t len = 65536;
    std::vector<Bytes> blocks;
    for (std::uint8_t i = 0; i < 5; ++i)
        blocks.push_back(Pattern(len, std::uint8_t(i * 31)));
    // File 1: blocks 0-2, file mark; file 2: blocks 3-4, file mark.
    for (int i = 0; i < 5; ++i)
    {
        cdb_Write w;
        w.SetBuffer(blocks[i].data(), std::uint32_t(len));
        tape->Execute(w, s_timeout);
        if (i == 2 || i == 4)
        {
            cdb_WriteFilemarks fm(1);
            tape->Execute(fm, s_timeout);
        }
    }
    cdb_WriteFilemarks flush(0);
    tape->Execute(flush, s_timeout);
    tape->Execute(rew, s_timeout);

    Bytes buf(len);
    auto readBlock = [&]()
    {
        cdb_Read r;
        r.SetBuffer(buf.data(), std::uint32_t(len));
        tape->Execute(r, s_timeout);
    };
    readBlock();
    EXPECT_EQ(buf, blocks[0]);

    // Space to block 2, read it; the next read crosses the file mark, the one after it reads the
    // second file.
    tape->Execute(rew, s_timeout);
    cdb_Space toBlock2(sp_BLOCKS, 2);
    tape->Execute(toBlock2, s_timeout);
    readBlock();
    EXPECT_EQ(buf, blocks[2]);
    EXPECT_EQ(CodeOf(readBlock), ie_MEDIUM_FILEMARK);
    EXPECT_EQ(tape->GetReportSense()->cdbCode, 0x08);
    EXPECT_TRUE(tape->GetReportSense()->IsFilemark());
    readBlock();
    EXPECT_EQ(buf, blocks[3]);

    // Space over a file mark from the beginning, then back over it.
    tape->Execute(rew, s_timeout);
    cdb_Space sp(sp_FILEMARKS, 1);
    tape->Execute(sp, s_timeout);
    readBlock();
    EXPECT_EQ(buf, blocks[3]);
    cdb_Space back(sp_FILEMARKS, -1);
    tape->Execute(back, s_timeout);
    cdb_Space forward(sp_FILEMARKS, 1);
    tape->Execute(forward, s_timeout);
    readBlock();
    EXPECT_EQ(buf, blocks[3]);

    // Space over blocks.
    tape->Execute(rew, s_timeout);
    cdb_Space oneBlock(sp_BLOCKS, 1);
    tape->Execute(oneBlock, s_timeout);
    readBlock();
    EXPECT_EQ(buf, blocks[1]);

    // tgtd has no LOCATE; where a target has it, it lands on the block.
    tape->Execute(rew, s_timeout);
    cdb_Locate loc(1);
    const int code = CodeOf([&] { tape->Execute(loc, s_timeout); });
    if (code == 0)
    {
        readBlock();
        EXPECT_EQ(buf, blocks[1]);
    }
    else
    {
        EXPECT_EQ(code, ie_NOT_SUPPORTED);
    }

    // To the end of data; reading there reports the end of data.
    cdb_Space eod(sp_EOD, 0);
    tape->Execute(eod, s_timeout);
    EXPECT_EQ(CodeOf(readBlock), ie_MEDIUM_EOD);
}

TEST_F(ScsiTgt, TapeReadPosition)
{
    auto tape = OpenLUN(1);
    cdb_Rewind rew;
    tape->Execute(rew, s_timeout);
    cdb_ReadPosition pos;
    tape->Execute(pos, s_timeout);
    // tgtd answers READ POSITION without a position (BPU set); the layer says so instead of
    // handing out block 0.
    if (pos.IsBOP())
    {
        EXPECT_EQ(pos.GetBlockPosition(), 0u);
    }
    else
    {
        EXPECT_EQ(CodeOf([&] { pos.GetBlockPosition(); }), ie_SCSI_HOST);
    }
    EXPECT_EQ(pos.GetPartition(), 0u);
}

TEST_F(ScsiTgt, TapeShortReadReportsIncorrectLength)
{
    auto tape = OpenLUN(1);
    cdb_Rewind rew;
    tape->Execute(rew, s_timeout);
    const Bytes block = Pattern(4096, 3);
    cdb_Write w;
    w.SetBuffer(block.data(), std::uint32_t(block.size()));
    tape->Execute(w, s_timeout);
    cdb_WriteFilemarks fm(1);
    tape->Execute(fm, s_timeout);
    tape->Execute(rew, s_timeout);
    Bytes buf(8192);
    cdb_Read r;
    r.SetBuffer(buf.data(), std::uint32_t(buf.size()));
    EXPECT_EQ(CodeOf([&] { tape->Execute(r, s_timeout); }), ie_MEDIUM_ILENGTH);
    EXPECT_TRUE(tape->GetReportSense()->IsILI());
    EXPECT_EQ(std::memcmp(buf.data(), block.data(), block.size()), 0);
}

TEST_F(ScsiTgt, TapeMediumAuxiliaryMemory)
{
    auto tape = OpenLUN(1);
    cdb_ReadAttribute ra(0);
    // tgtd keeps the cartridge memory made by tgtimg for itself and has no READ ATTRIBUTE: the
    // layer must report that as a clear error. The decoding is tested with the scripted device.
    const int code = CodeOf([&] { tape->Execute(ra, s_timeout); });
    if (code == 0)
    {
        const data_Attribute* barcode = ra.Find(0x0806);
        ASSERT_NE(barcode, nullptr);
        EXPECT_EQ(barcode->GetText(), "TAPE01");
    }
    else
    {
        EXPECT_EQ(code, ie_NOT_SUPPORTED);
        EXPECT_EQ(tape->GetReportSense()->GetSenseKey(), 0x05);
        EXPECT_EQ(tape->GetReportSense()->cdbCode, 0x8C);
    }
}

TEST_F(ScsiTgt, TapeModePages)
{
    auto tape = OpenLUN(1);
    data_Mode cfg(pg_DEVICE_CONFIG);
    cdb_ModeSense ms(cfg);
    tape->Execute(ms, s_timeout);
    EXPECT_EQ(cfg.GetCurPartNumber(), 0);
    EXPECT_EQ(cfg.GetPageOffset(), 12u);
    EXPECT_NO_THROW(cfg.GetDensityCode());
    // tgtd has no medium partition page.
    data_Mode part(pg_MEDIUM_PARTITION);
    cdb_ModeSense mp(part);
    EXPECT_EQ(CodeOf([&] { tape->Execute(mp, s_timeout); }), ie_NOT_SUPPORTED);
    EXPECT_FALSE(part.IsValid());
}

TEST_F(ScsiTgt, EmptyDriveHasNoMedium)
{
    auto drive = std::make_unique<scsi_LnxSG>(s_tgt->URL(s_tid, 3), true, false);
    drive->Open(false);
    EXPECT_EQ(drive->GetDeviceType(), dt_TAPE);
    EXPECT_EQ(CodeOf([&] { drive->WaitToBecomeReady(false); }), ie_SCSI_NO_MEDIUM);
    EXPECT_EQ(drive->GetReportSense()->GetSenseKey(), 0x02);
    EXPECT_EQ(drive->GetReportSense()->asc, 0x3A);
}

TEST_F(ScsiTgt, DiskCapacityWriteReadAndSynchronise)
{
    auto disk = OpenLUN(2);
    cdb_ReadCapacity rc;
    disk->Execute(rc, s_timeout);
    EXPECT_EQ(rc.GetBlockLenght(), 512u);
    EXPECT_EQ(rc.GetMaxLogBlkAddr(), 16u * 2048 - 1);
    EXPECT_EQ(rc.GetCapacity(), 16u);
    EXPECT_EQ(rc.GetCapacityKB(), 16u * 1024);

    const Bytes data = Pattern(8 * 512, 9);
    cdb_Write12 w(100, data.data(), 8, 512);
    disk->Execute(w, s_timeout);
    cdb_SynchronizeCache sync;
    disk->Execute(sync, s_timeout);
    Bytes back(8 * 512);
    cdb_Read12 r(100, back.data(), 8, 512);
    disk->Execute(r, s_timeout);
    EXPECT_EQ(back, data);
    EXPECT_EQ(r.GetTransferred(), 8u * 512);

    Bytes one(512);
    cdb_Read12 past(16u * 2048, one.data(), 1, 512);
    EXPECT_EQ(CodeOf([&] { disk->Execute(past, s_timeout); }), ie_MEDIUM_LBA_RANGE);
    EXPECT_EQ(disk->GetReportSense()->cdbCode, 0xA8);
}

TEST_F(ScsiTgt, DiskCachingPage)
{
    auto disk = OpenLUN(2);
    data_Mode cache(pg_UDO_CACHE, disk->GetDeviceFamily());
    cdb_ModeSense ms(cache);
    disk->Execute(ms, s_timeout);
    EXPECT_EQ(cache.GetModeStruct()[cache.GetPageOffset()] & 0x3F, pg_UDO_CACHE);
    (void)cache.GetCaching();
}

TEST_F(ScsiTgt, ChangerElementStatus)
{
    auto changer = OpenLUN(4);
    cdb_ReadElementStatus slots(et_STORAGE, 1024, 3);
    changer->Execute(slots, s_timeout);
    ASSERT_EQ(slots.GetElements().size(), 3u);
    EXPECT_EQ(slots.GetElements()[0].address, 1024);
    EXPECT_TRUE(slots.GetElements()[0].full);
    EXPECT_EQ(slots.GetElements()[0].volumeTag, "SLOT01");
    EXPECT_FALSE(slots.GetElements()[1].full);
    // tgtd counts its header in the byte count and cuts the last descriptor short: the fields
    // that came are decoded, the volume tag of the cut descriptor is not.
    EXPECT_EQ(slots.GetElements()[2].address, 1026);
    EXPECT_TRUE(slots.GetElements()[2].full);

    cdb_ReadElementStatus drives(et_DATA_TRANSFER, 256, 1);
    changer->Execute(drives, s_timeout);
    ASSERT_EQ(drives.GetElements().size(), 1u);
    EXPECT_EQ(drives.GetElements()[0].address, 256);
    EXPECT_FALSE(drives.GetElements()[0].full);
}

TEST_F(ScsiTgt, ConcurrentTestUnitReadyOnOneDevice)
{
    auto tape = OpenLUN(1);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 3; ++t)
    {
        threads.emplace_back(
            [&]
            {
                for (int i = 0; i < 20; ++i)
                {
                    if (!tape->TestUnitReady(false))
                        ++failures;
                }
            });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST(ScsiTgtFixture, StopLeavesNothingBehind)
{
    tgt_Target t;
    std::string why;
    if (!t.Start(&why))
        GTEST_SKIP() << "tgtd cannot start: " << why;
    const int tid = t.AddTarget("teardown");
    t.AddTape(tid, 1, "TD01", 8);
    t.Bind(tid);
    const pid_t pid = t.GetPid();
    const std::string dir = t.GetDir();
    const int control = t.GetControlPort();
    t.Stop();
    EXPECT_FALSE(t.IsRunning());
    EXPECT_NE(::kill(pid, 0), 0);
    EXPECT_FALSE(std::filesystem::exists(dir));
    EXPECT_FALSE(std::filesystem::exists("/var/run/tgtd/socket." + std::to_string(control)));
}

// tgtd's tape knows no reservation command (invalid operation code): Reserve holds only the host
// lock there. Its disk knows persistent reservations.
TEST_F(ScsiTgt, ReservationSupportPerDeviceType)
{
    auto tape = OpenLUN(1);
    EXPECT_FALSE(tape->Reserve(0x71));
    EXPECT_TRUE(tape->IsReserved()) << "the host lock";
    tape->Release();
    EXPECT_FALSE(tape->IsReserved());
    auto disk = OpenLUN(2);
    EXPECT_TRUE(disk->Reserve(0x72));
    disk->Release();
}

// Without the host lock (its directory a file) nothing but the device's reservation guards the
// medium: tgtd's tape, which knows none, is refused with the lock's path and reason; its disk is
// reserved by the device alone.
TEST_F(ScsiTgt, WithoutTheHostLockOnlyTheDevicesReservationGuards)
{
    const zyn_Directories saved = g_cmn.dirs;
    const std::string root = tlx_TestTempDir("tlx_scsi_nolock.");
    g_cmn.dirs.SetRoot(root);
    const std::string lockDir = g_cmn.dirs.lock.Str();
    std::filesystem::create_directories(std::filesystem::path(lockDir).parent_path());
    std::ofstream(lockDir) << "not a directory";
    auto tape = OpenLUN(1);
    std::string text;
    try
    {
        tape->Reserve(0x73);
        ADD_FAILURE() << "the tape was reserved without any guard";
    }
    catch (const zyn_Error& e)
    {
        EXPECT_EQ(e.GetError(), ie_IPC_SEMAPHORE);
        text = e.GetFriendly() + " " + e.GetDetailed();
    }
    EXPECT_NE(text.find(lockDir + "/drive."), std::string::npos) << text;
    EXPECT_NE(text.find("Not a directory"), std::string::npos) << text;
    EXPECT_FALSE(tape->IsReserved());
    auto disk = OpenLUN(2);
    EXPECT_TRUE(disk->Reserve(0x74));
    EXPECT_TRUE(disk->IsReserved());
    auto other = OpenLUN(2);
    std::uint8_t buf[512];
    cdb_Read12 read(0, buf, 1, 512);
    EXPECT_EQ(CodeOf([&] { other->Execute(read, s_timeout); }), ie_SCSI_RESERVATION_CONFLICT);
    disk->Release();
    g_cmn.dirs = saved;
    std::filesystem::remove_all(root);
}

// Two sessions (two initiators' nexuses) on one disk: the holder's persistent reservation
// refuses the other's commands and reservation until it is released; a reservation whose holder
// process is gone is taken over.
TEST_F(ScsiTgt, PersistentReservationHoldsOffAnotherSession)
{
    auto a = OpenLUN(2);
    auto b = OpenLUN(2);
    ASSERT_TRUE(a->Reserve(0xA1));
    a->Release(); // the host lock of this process would refuse b before the device does
    {
        cdb_PersistentReserveOut reg(pr_REGISTER_IGNORE, 0, 0, 0xA1);
        a->Execute(reg, s_timeout);
        cdb_PersistentReserveOut res(pr_RESERVE, pr_EXCLUSIVE_ACCESS, 0xA1, 0);
        a->Execute(res, s_timeout);
    }
    std::uint8_t buf[512];
    cdb_Read12 read(0, buf, 1, 512);
    EXPECT_EQ(CodeOf([&] { b->Execute(read, s_timeout); }), ie_SCSI_RESERVATION_CONFLICT);
    EXPECT_EQ(CodeOf([&] { b->Reserve(0xB2); }), ie_SCSI_RESERVATION_CONFLICT);
    EXPECT_FALSE(b->IsReserved()) << "a refused reservation leaves no lock";
    {
        cdb_PersistentReserveOut rel(pr_RELEASE, pr_EXCLUSIVE_ACCESS, 0xA1, 0);
        a->Execute(rel, s_timeout);
        cdb_PersistentReserveOut unreg(pr_REGISTER, 0, 0xA1, 0);
        a->Execute(unreg, s_timeout);
    }
    ASSERT_TRUE(b->Reserve(0xB2));
    EXPECT_EQ(CodeOf([&] { b->Execute(read, s_timeout); }), 0);
    b->Release();

    // A holder whose process ended: its key names this host and a process that is gone.
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ::waitpid(child, nullptr, 0);
    const std::uint64_t gone =
        (scsi_ReservationKey() & 0xFFFFFFFF00000000ull) | std::uint32_t(child);
    ASSERT_TRUE(scsi_IsGoneLocalHolder(gone));
    EXPECT_FALSE(scsi_IsGoneLocalHolder(scsi_ReservationKey()));
    {
        cdb_PersistentReserveOut reg(pr_REGISTER_IGNORE, 0, 0, gone);
        a->Execute(reg, s_timeout);
        cdb_PersistentReserveOut res(pr_RESERVE, pr_EXCLUSIVE_ACCESS, gone, 0);
        a->Execute(res, s_timeout);
    }
    EXPECT_EQ(CodeOf([&] { b->Reserve(0xB3); }), ie_SCSI_RESERVATION_CONFLICT)
        << "no take-over asked";
    ASSERT_TRUE(b->Reserve(0xB3, scsi_IsGoneLocalHolder));
    cdb_ReadReservation rr;
    b->Execute(rr, s_timeout);
    EXPECT_EQ(rr.GetKey(), 0xB3u);
    // The preempted nexus hears of it first (unit attention), then meets the reservation.
    int code = ie_SCSI_UNIT_ATT;
    for (int i = 0; i < 3 && code == ie_SCSI_UNIT_ATT; ++i)
        code = CodeOf([&] { a->Execute(read, s_timeout); });
    EXPECT_EQ(code, ie_SCSI_RESERVATION_CONFLICT);
    b->Release();
}

namespace
{

// A tgtd of its own with one tape, to be killed and started again.
class ScsiTgtRestart : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string why;
        if (!m_tgt.Start(&why))
            GTEST_SKIP() << "tgtd cannot start: " << why;
        m_tid = m_tgt.AddTarget("restart");
        m_tgt.AddTape(m_tid, 1, "RST001", 16);
        m_tgt.Bind(m_tid);
    }

    std::unique_ptr<scsi_IO> Open()
    {
        auto io = std::make_unique<scsi_LnxSG>(m_tgt.URL(m_tid, 1), true, false);
        io->Open(false);
        io->WaitToBecomeReady(true);
        return io;
    }
    static int Write(scsi_IO& a_io, std::uint8_t a_seed)
    {
        const Bytes b = Pattern(4096, a_seed);
        cdb_Write w;
        w.SetBuffer(b.data(), 4096);
        return CodeOf([&] { a_io.Execute(w, s_timeout); });
    }
    // The blocks on the tape from its beginning, read on a new session.
    std::vector<Bytes> ReadBack()
    {
        auto io = Open();
        cdb_Rewind rew;
        io->Execute(rew, s_timeout);
        std::vector<Bytes> out;
        for (;;)
        {
            Bytes b(4096);
            cdb_Read r;
            r.SetBuffer(b.data(), 4096);
            if (CodeOf([&] { io->Execute(r, s_timeout); }) != 0)
                break;
            out.push_back(b);
        }
        return out;
    }

    tgt_Target m_tgt;
    int m_tid = 0;
};

} // namespace

// A target restarted under an open session: no command is sent again on a new session behind the
// caller's back (the restarted tape stands at its beginning), one at a time or queued; every
// command fails with the lost session, and the tape keeps what it held.
TEST_F(ScsiTgtRestart, ALostSessionIsNotLoggedInAgainBehindTheCaller)
{
    auto io = Open();
    cdb_Rewind rew;
    io->Execute(rew, s_timeout);
    for (std::uint8_t i = 0; i < 3; ++i)
        ASSERT_EQ(Write(*io, i), 0);
    cdb_WriteFilemarks flush(0);
    io->Execute(flush, s_timeout);
    std::string why;
    ASSERT_TRUE(m_tgt.Restart(&why)) << why;

    EXPECT_EQ(Write(*io, 10), ie_SCSI_HOST);
    std::uint64_t pos = 0;
    EXPECT_FALSE(io->GetCountedPosition(pos));
    std::vector<Bytes> blocks;
    std::vector<cdb_Write> writes(8);
    std::vector<cdb_Command*> cdbs;
    for (std::uint8_t i = 0; i < 8; ++i)
    {
        blocks.push_back(Pattern(4096, std::uint8_t(20 + i)));
        writes[i].SetBuffer(blocks.back().data(), 4096);
        cdbs.push_back(&writes[i]);
    }
    std::exception_ptr failure;
    std::int64_t moved = 0;
    EXPECT_EQ(io->ExecuteQueued(cdbs.data(), 8, s_timeout, failure, moved), 0u);
    EXPECT_TRUE(failure);
    io.reset();

    const std::vector<Bytes> back = ReadBack();
    ASSERT_EQ(back.size(), 3u) << "a WRITE ran on the restarted target";
    for (std::uint8_t i = 0; i < 3; ++i)
        EXPECT_TRUE(back[i] == Pattern(4096, i)) << "block " << int(i);
}

// Closing a device whose target is gone ends, with the session given up.
TEST_F(ScsiTgtRestart, CloseOfADeviceWhoseTargetIsGoneEnds)
{
    for (const bool used : {false, true})
    {
        SCOPED_TRACE(used ? "a command failed first" : "closed at once");
        if (!m_tgt.IsRunning())
        {
            std::string why;
            ASSERT_TRUE(m_tgt.Restart(&why)) << why;
        }
        auto io = Open();
        m_tgt.Kill();
        if (used)
        {
            EXPECT_EQ(Write(*io, 1), ie_SCSI_HOST);
        }
        io->Close();
        EXPECT_FALSE(io->IsOpen());
    }
}

// tgtd refuses LOCATE: the fall-back moves back from the counted position with SPACE (tgtd
// passes file marks as one object each, as the count does), forward with queued one-byte READs,
// and from a rewind after a new session; each landing is checked by the block read there.
TEST_F(ScsiTgt, TapeLocateFallBackLandsOnTheBlock)
{
    auto tape = OpenLUN(1);
    cdb_Rewind rew;
    tape->Execute(rew, s_timeout);
    const std::size_t len = 4096;
    std::vector<Bytes> blocks;
    for (std::uint8_t i = 0; i < 5; ++i)
        blocks.push_back(Pattern(len, std::uint8_t(i * 31)));
    // Objects: B0 B1 B2 FM B3 B4 FM, the end of data at 7.
    for (int i = 0; i < 5; ++i)
    {
        cdb_Write w;
        w.SetBuffer(blocks[i].data(), std::uint32_t(len));
        tape->Execute(w, s_timeout);
        if (i == 2 || i == 4)
        {
            cdb_WriteFilemarks fm(1);
            tape->Execute(fm, s_timeout);
        }
    }
    Bytes buf(len);
    const auto readAt = [&](std::uint32_t a_block)
    {
        scsi_TapeLocate(*tape, a_block, -1, s_timeout);
        cdb_Read r;
        r.SetBuffer(buf.data(), std::uint32_t(len));
        tape->Execute(r, s_timeout);
        return buf;
    };
    EXPECT_EQ(readAt(5), blocks[4]); // back from 7 across a mark
    EXPECT_EQ(readAt(4), blocks[3]); // back over one block
    EXPECT_EQ(readAt(2), blocks[2]); // back across a mark
    EXPECT_EQ(readAt(5), blocks[4]); // forward across a mark
    tape->Open(false);               // a new session: the position is not known
    EXPECT_EQ(readAt(1), blocks[1]);
    EXPECT_EQ(readAt(0), blocks[0]);
    EXPECT_EQ(CodeOf([&] { scsi_TapeLocate(*tape, 40, -1, s_timeout); }), ie_MEDIUM_EOD);
}
