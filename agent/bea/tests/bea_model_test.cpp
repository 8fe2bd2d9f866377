// The drive, medium and volume base classes with in-memory families: the factory, volume
// lookup, barcode, write-once flags, code translation, volume information and the FRI check.

#include "bea_bddrive.h"
#include "bea_dadrive.h"
#include "bea_drive.h"
#include "bea_medium.h"
#include "bea_odsdrive.h"
#include "bea_settings.h"
#include "bea_tapedrive.h"
#include "bea_testenv.h"
#include "bea_volume.h"
#include "zyn_rmcodes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>

using namespace bea_test;

namespace
{

// Counts the FakeVolume objects that exist, so a test can see when a medium destroys its volumes.
// Exact counts need every earlier test to have released its volumes; the tests here do so by
// keeping media on the stack or handing them to a drive that drops them.
int g_volumesAlive = 0;

// A volume without a device: positions are plain arithmetic and reads, writes and seeks do
// nothing. What it leaves out, such as IsClosed and SeekFRI, is answered by the base class, and
// that is what the tests examine.
class FakeVolume : public bea_Volume
{
public:
    FakeVolume(bea_Medium* a_m, UInt32_t a_n, UInt32_t a_size) : bea_Volume(a_m, a_n, a_size)
    {
        // Runs after the base constructor, so a volume refused there is not counted; its
        // destructor does not run either, and the counter stays balanced.
        ++g_volumesAlive;
    }
    ~FakeVolume() override { --g_volumesAlive; }
    UInt64_t GetPosition() override { return m_calcPos; }
    UInt32_t GetDataBeginPos() override { return 3; }
    bool IsBlankVolume() override { return false; }
    void SetFileName(std::string) override {}
    void WriteFile(cmn_File*, const UInt8_t*) override {}
    void ReadFile(cmn_File*, UInt8_t*) override {}
    void Erase() override {}
    void EraseAll() override {}
    void WriteFileMarks(UInt32_t) override {}
    void Flush() override {}
    void SeekEOD() override {}
    void Rewind() override {}
    void SeekPosition(UInt64_t) override {}
    void SeekFileMark(Int32_t) override {}
    UInt32_t GetPrevBlockPosition(UInt32_t a_p) override { return a_p - 1; }
    UInt32_t GetNextBlockPosition(UInt32_t a_p) override { return a_p + 1; }
    bool IsSideA() override { return false; }
    bool IsSideB() override { return false; }

    // The sizes in KB that the next ReadEstimSizes hands to the base class. A test changes them to
    // imitate a medium filling up.
    UInt64_t total = 0, free = 0;
    // How often the base class asked for fresh estimates, which tells a cached answer from a new
    // reading.
    int estimReads = 0;

protected:
    void WriteRaw(const UInt8_t*, UInt32_t) override {}
    void ReadRaw(UInt8_t*, UInt32_t) override {}
    // The base class calls this when it wants new figures; SetEstimatedSizes stores them there for
    // the getters.
    void ReadEstimSizes() override
    {
        ++estimReads;
        SetEstimatedSizes(total, free);
    }
};

// A medium with a_volumes fake volumes, numbered from 1. The using declarations make the base
// class's setters callable from the tests, which set the current volume and the write-once flags
// directly.
class FakeMedium : public bea_Medium
{
public:
    explicit FakeMedium(UInt32_t a_volumes = 0, UInt32_t a_type = 0, UInt32_t a_family = 0)
    {
        // The type and the family are separate codes: GetRMType is tested through the first,
        // GetRMFamily through the second.
        m_mediumType = a_type;
        m_mediumFamily = a_family;
        for (UInt32_t n = 1; n <= a_volumes; ++n)
            AddVolume(new FakeVolume(this, n, 100));
        // An empty medium keeps no current volume, because volume number 0 is refused by
        // SetCurrentVolume.
        if (a_volumes)
            SetCurrentVolume(1);
    }
    void Init() override {}
    void ChangeVolume(UInt32_t a_n, UInt32_t) override { SetCurrentVolume(a_n); }
    UInt32_t ReadCurrentVolume() override { return GetCurVolNumber(); }
    void SetDirty(bool) override {}
    bool IsDirty() override { return false; }
    void Format(std::vector<UInt32_t>) override {}
    void AppendVolume(UInt32_t) override {}
    using bea_Medium::SetCurrentVolume;
    using bea_Medium::SetCWO;
    using bea_Medium::SetWORM;

protected:
    void Refresh() override {}
};

// The least a drive must define. Optional operations are left to bea_Drive so that its default
// answers can be tested, and SetMedium is opened to the tests.
class FakeDrive : public bea_Drive
{
public:
    void Open(const std::string&, bool, const std::string&, bool) override {}
    void Close() override {}
    const std::string& GetVendorID() const override { return m_text; }
    const std::string& GetProductID() const override { return m_text; }
    const std::string& GetProductRevision() const override { return m_text; }
    const std::string& GetSerialNumber() const override { return m_text; }
    const data_Sense_t* GetSense() const override { return nullptr; }
    using bea_Drive::SetMedium;

private:
    // Member storage for the identification getters, which return references and so need a string
    // that outlives the call.
    std::string m_text;
};

} // namespace

TEST(BeaFactory, ODAFamilyGivesTheODADrive)
{
    std::unique_ptr<bea_Drive> drive(bea_Drive::CreateDrive(mf_ODA));
    EXPECT_NE(dynamic_cast<bea_ODSDrive*>(drive.get()), nullptr);
    EXPECT_EQ(drive->GetDeviceFamily(), df_DRV_ODA);
    EXPECT_EQ(drive->GetMedium(), nullptr);
}

TEST(BeaFactory, FamiliesGiveTheirDrive)
{
    enum Kind
    {
        tape,
        directAccess,
        bluRay
    };
    struct Case
    {
        UInt32_t family;
        Kind kind;
        // True where the family has no drive class of its own and the factory falls back to
        // bea_DADrive, saying so in the debug log.
        bool note; // the unknown-family debug note
    };
    const Case cases[] = {
        {1, tape, false},         {2, tape, false},         {3, tape, false},
        {5, directAccess, false}, {6, directAccess, false}, {7, bluRay, false},
        {0, directAccess, true},  {4, directAccess, true},  {8, directAccess, true},
        {10, directAccess, true}, {42, directAccess, true}};
    for (const Case& c : cases)
    {
        // Created anew for each case and before the factory call, so a note from one family cannot
        // count for the next.
        log_DebugCapture dbg(dbg_LOW);
        std::unique_ptr<bea_Drive> drive;
        EXPECT_EQ(CodeOf([&] { drive.reset(bea_Drive::CreateDrive(c.family)); }), 0) << c.family;
        ASSERT_NE(drive, nullptr) << c.family;
        EXPECT_EQ(drive->GetMedium(), nullptr);
        EXPECT_EQ(dynamic_cast<bea_TapeDrive*>(drive.get()) != nullptr, c.kind == tape) << c.family;
        // Blu-ray is expected to pass this cast as well as the next one, since its drive is a kind
        // of bea_DADrive. A family 7 drive therefore satisfies both checks, a family 5 drive just
        // this one.
        EXPECT_EQ(dynamic_cast<bea_DADrive*>(drive.get()) != nullptr, c.kind != tape) << c.family;
        EXPECT_EQ(dynamic_cast<bea_BDDrive*>(drive.get()) != nullptr, c.kind == bluRay) << c.family;
        if (c.kind == tape)
        {
            EXPECT_EQ(drive->GetDeviceFamily(), df_UNKNOWN);
        }
        EXPECT_EQ(dbg.Contains("Yet unknown medium family. Will try bea_DADrive()."), c.note)
            << c.family;
    }
}

TEST(BeaDrive, BaseAnswersOfOptionalOperations)
{
    // FakeDrive overrides none of the operations called below, so each answer comes from bea_Drive
    // itself.
    std::unique_ptr<bea_Drive> d(new FakeDrive);
    EXPECT_EQ(d->GetSCSIID(), "");
    EXPECT_EQ(d->GetDeviceFamily(), df_UNKNOWN);
    EXPECT_FALSE(d->Lock());
    EXPECT_FALSE(d->Unlock());
    EXPECT_FALSE(d->Eject());
    EXPECT_FALSE(d->IsVolGuarded());
    EXPECT_FALSE(d->IsPolling());
    EXPECT_EQ(d->GetKeyNumberForUnlock(), 0u);
    EXPECT_EQ(d->GetStat(), nullptr);
    EXPECT_EQ(d->RequestSense(), nullptr);
    // A nil reference: Poll and SetRM of the base class must cope with it, and Poll must leave the
    // loaded text as it was.
    tlx::i_ResourceManager_var rm;
    std::string loaded;
    d->Poll(nullptr, rm, loaded);
    d->SetRM(rm);
    d->DisablePoll();
    EXPECT_TRUE(loaded.empty());
}

TEST(BeaDrive, SetMediumReplacesAndDestroysTheOldMediumWithItsVolumes)
{
    FakeDrive d;
    FakeMedium* m1 = new FakeMedium(3);
    d.SetMedium(m1);
    EXPECT_EQ(g_volumesAlive, 3);
    // Setting the medium already held must not delete it, or the drive would keep a dangling
    // pointer.
    d.SetMedium(m1); // the same object: nothing destroyed
    EXPECT_EQ(g_volumesAlive, 3);
    EXPECT_EQ(d.GetMedium(), m1);
    // The new medium is built before the old one goes, so five volumes exist for a moment; two
    // remain once the three of m1 are destroyed.
    d.SetMedium(new FakeMedium(2));
    EXPECT_EQ(g_volumesAlive, 2);
    d.SetMedium(nullptr);
    EXPECT_EQ(g_volumesAlive, 0);
    EXPECT_EQ(d.GetMedium(), nullptr);
}

TEST(BeaMedium, VolumeLookupChecksInOrder)
{
    FakeMedium empty;
    // Number 0 is refused as a bad argument even on an empty medium, so that check comes before
    // the one for missing volumes, which gives ie_MEDIUM_MEDERR for number 1.
    EXPECT_EQ(CodeOf([&] { empty.GetVolume(0); }), ie_INVALID_ARG);
    EXPECT_EQ(CodeOf([&] { empty.GetVolume(1); }), ie_MEDIUM_MEDERR);
    EXPECT_EQ(CodeOf([&] { empty.GetCurrentVolume(); }), ie_INVALID_ARG);
    EXPECT_EQ(empty.GetSysVolNumber(), 0u);

    FakeMedium m(3);
    EXPECT_EQ(m.GetVolume(3)->GetVolumeNumber(), 3u);
    try
    {
        m.GetVolume(4);
        FAIL();
    }
    catch (const zyn_Error& e)
    {
        EXPECT_EQ(e.GetError(), ie_INVALID_ARG);
        EXPECT_EQ(e.GetContext(), "Medium volume index overflow: 4 > 3");
    }
    // A refused change must leave the current volume alone: it is still 1, as the constructor set
    // it.
    EXPECT_EQ(CodeOf([&] { m.SetCurrentVolume(0); }), ie_INVALID_ARG);
    EXPECT_EQ(m.GetCurVolNumber(), 1u);
    m.SetCurrentVolume(2);
    EXPECT_EQ(m.GetCurrentVolume()->GetVolumeNumber(), 2u);
    // Without cartridge memory the first volume has no system volume.
    EXPECT_EQ(m.GetSysVolNumber(), 0u);
}

TEST(BeaMedium, WriteOnceFlags)
{
    FakeMedium m;
    // The first argument is the flag, the second whether it was forced. Forcing through either
    // setter shows in IsMedTypeForced, and SetCWO must not clear the WORM flag set before it.
    m.SetWORM(true, false);
    m.SetCWO(false, true);
    EXPECT_TRUE(m.IsWORM());
    EXPECT_FALSE(m.IsCWO());
    EXPECT_TRUE(m.IsMedTypeForced());
}

TEST(BeaMedium, TapeCodesTranslateToResourceManagerCodes)
{
    struct Case
    {
        UInt32_t type;
        Int32_t rw, worm;
    };
    // Columns: medium type, code when rewritable, code when WORM. Type 48 gives 11 and, once
    // flagged WORM, 12; a 0 means there is no code, as for type 19 as WORM or the unknown type 7.
    const Case cases[] = {{19, 21, 0},  {36, 22, 0},  {37, 23, 0}, {38, 24, 0},  {48, 11, 12},
                          {49, 13, 14}, {50, 15, 16}, {64, 31, 0}, {512, 40, 0}, {7, 0, 0}};
    for (const Case& c : cases)
    {
        FakeMedium m(0, c.type);
        EXPECT_EQ(m.GetRMType(), c.rw) << c.type;
        m.SetWORM(true, false);
        EXPECT_EQ(m.GetRMType(), c.worm) << c.type;
        m.SetCWO(true, false); // plays no part
        EXPECT_EQ(m.GetRMType(), c.worm) << c.type;
    }
    const std::pair<UInt32_t, Int32_t> families[] = {{19, 2},  {48, 1}, {64, 3},
                                                     {512, 4}, {0, 0},  {6, 0}};
    for (const auto& f : families)
        EXPECT_EQ(FakeMedium(0, 0, f.first).GetRMFamily(), f.second) << f.first;
}

TEST(BeaMedium, BarcodeChangeEvents)
{
    log_EventCapture events;
    FakeMedium m;
    // The first barcode replaces none, so it is no change and raises no event; neither does
    // setting the same one again.
    m.SetBarcode("ABC001");
    EXPECT_EQ(events.Count(), 0u);
    m.SetBarcode("ABC001");
    EXPECT_EQ(events.Count(), 0u);
    m.SetBarcode("ABC002");
    ASSERT_EQ(events.Count(), 1u);
    const log_Event e = events.Events()[0];
    EXPECT_EQ(e.status, evt_WARNING);
    EXPECT_EQ(e.text, "Barcode of this medium changed from ABC001 to ABC002.");
    // The event is filed under the old barcode, although the medium carries the new one
    // afterwards.
    EXPECT_EQ(e.object, "ABC001");
    EXPECT_EQ(m.GetBarcode(), "ABC002");
}

TEST(BeaMedium, FixedFieldsNeverOverflow)
{
    char field[8];
    // The filler makes a missing terminator visible: the four-character comparison below includes
    // the zero byte behind ABC.
    std::memset(field, 'x', sizeof(field));
    bea_CopyField(field, sizeof(field), "ABC");
    EXPECT_EQ(std::string(field, 4), std::string("ABC\0", 4));
    // Ten characters into eight bytes: the text is cut and no room is left for a terminator, so
    // bea_FieldText has to stop at the field's size.
    bea_CopyField(field, sizeof(field), "0123456789");
    EXPECT_EQ(std::string(field, 8), "01234567");
    EXPECT_EQ(bea_FieldText(field, sizeof(field)), "01234567");
    bea_CopyField(field, sizeof(field), "ab");
    EXPECT_EQ(bea_FieldText(field, sizeof(field)), "ab");
}

TEST(BeaVolume, NullMediumIsRefused)
{
    try
    {
        FakeVolume v(nullptr, 1, 0);
        FAIL();
    }
    catch (const zyn_Error& e)
    {
        EXPECT_EQ(e.GetError(), ie_INVALID_ARG);
        EXPECT_EQ(e.GetContext(), "a_medium may not be NULL.");
    }
}

TEST(BeaVolume, InformationStatesAndBlockSize)
{
    FakeMedium m(1);
    bea_Volume* v = m.GetVolume(1);
    EXPECT_EQ(v->GetVolumeType(), VOL_OTHER);
    // Until the volume has valid information, the single getters raise an error, while
    // GetVolumeInfo still answers, with a null media set id.
    EXPECT_EQ(CodeOf([&] { v->GetBlockSize(); }), ie_NOT_SUPPORTED);
    EXPECT_EQ(CodeOf([&] { v->GetVolumeID(); }), ie_NOT_SUPPORTED);
    EXPECT_EQ(CodeOf([&] { v->GetMediaSetID(); }), ie_NOT_SUPPORTED);
    EXPECT_TRUE(v->GetVolumeInfo().mediaSetID.IsNull());
    // On a volume without information this creates it, including a volume id; the later call on a
    // valid volume must keep that id.
    v->SetBlockSize(262144);
    EXPECT_EQ(v->GetVolumeType(), VOL_ZYN);
    EXPECT_EQ(v->GetBlockSize(), 262144u);
    const cmn_UUID_t id = v->GetVolumeID();
    v->SetBlockSize(65536); // valid: only the block size changes
    EXPECT_EQ(v->GetVolumeType(), VOL_ZYN);
    EXPECT_EQ(v->GetVolumeID(), id);
    EXPECT_EQ(v->GetBlockSize(), 65536u);
    EXPECT_EQ(CodeOf([&] { v->IsClosed(); }), ie_NYI);
    EXPECT_EQ(CodeOf([&] { v->SeekFRI(); }), ie_NYI);
    EXPECT_EQ(v->GetEOD(), 0u);
    EXPECT_FALSE(v->IsVolFull());
    EXPECT_FALSE(v->AtLastBlankSector());
}

TEST(BeaVolume, EstimatesAreReReadAsStated)
{
    FakeMedium m(1);
    auto* v = static_cast<FakeVolume*>(m.GetVolume(1));
    v->total = 1000;
    v->free = 400;
    EXPECT_EQ(v->GetEstimRemainingSize(), 400u);
    EXPECT_EQ(v->estimReads, 1);
    // The remaining size is answered from the cache the second time, so the count stays at 1. Each
    // call for the total size reads again, which brings it to 3.
    EXPECT_EQ(v->GetEstimRemainingSize(), 400u);
    EXPECT_EQ(v->estimReads, 1);
    EXPECT_EQ(v->GetEstimTotalSize(), 1000u);
    EXPECT_EQ(v->GetEstimTotalSize(), 1000u);
    EXPECT_EQ(v->estimReads, 3);
    // Above 4 TiB the figures do not wrap.
    v->total = v->free = 6ull << 30; // KB
    // 6 << 30 KB is 6 TiB. In 32 bits, which end at 4 TiB when counting KB, it would come back as
    // 2 << 30.
    EXPECT_EQ(v->GetEstimTotalSize(), 6ull << 30);
}

TEST(BeaVolume, MustDumpFRITable)
{
    struct Case
    {
        UInt64_t remaining, total, friKB;
        UInt32_t blockSize;
        UInt32_t family;
        bool dump;
        UInt32_t offset;
    };
    // Sizes are in KB. The tape margin is 51,200: 50,000 left is too little, 60,000 is enough. The
    // rows with 400,000 or more left expect half the space beyond margin and FRI, in blocks, plus
    // one: (400,000 - 51,200 - 1,000) / 256 = 1,358, half is 679, so 680. The row with 200,000
    // left expects just 4.
    const Case cases[] = {
        {60000, 100000, 0, 262144, 48, false, 1},
        {50000, 100000, 0, 262144, 48, true, 0},
        {200000, 400000, 0, 262144, 48, false, 4},
        {400000, 800000, 1000, 262144, 48, false, 680},
        {52000, 100000, 1000, 262144, 48, true, 0},  // FRI 1,000 + margin 51,200 > 52,000
        {6000, 10000, 0, 262144, 512, false, 1},     // disk: 5,120 KB margin
        {400000, 800000, 0, 512, 48, false, 174401}, // a block below 1 KiB counts as 1 KiB
        {6ull << 30, 8ull << 30, 0, 262144, 48, false, 12582813}, // above 4 TiB
    };
    for (const Case& c : cases)
    {
        // A new medium for each case, because the volume caches its remaining size and would
        // answer with the previous case's figure.
        FakeMedium m(1, 0, c.family);
        auto* v = static_cast<FakeVolume*>(m.GetVolume(1));
        // Must come before GetVolumeID below, which raises an error while the volume has no
        // information.
        v->SetBlockSize(c.blockSize);
        v->total = c.total;
        v->free = c.remaining;
        const std::string fri = g_cmn.dirs.fri + v->GetVolumeID().ToString();
        if (c.friKB)
        {
            // The temporary stream is closed at the end of the statement, so the file has its full
            // size on disk before MustDumpFRI runs.
            std::ofstream(fri) << std::string(c.friKB * 1024, 'f');
        }
        UInt32_t offset = 0;
        EXPECT_EQ(v->MustDumpFRI(&offset), c.dump) << c.remaining;
        // The offset is compared just where no dump is due; the 0 in the other rows is a filler.
        if (!c.dump)
        {
            EXPECT_EQ(offset, c.offset) << c.remaining;
        }
        ::unlink(fri.c_str());
    }
}

TEST(BeaSettings, YesNoNumbersAndWords)
{
    {
        // Each EnvVar holds for its block. The words are case-sensitive: "true" switches a setting
        // on, "TRUE" does not.
        EnvVar a("TLX_FORCE_WORM_MEDIUM_TYPE", "true"), b("TLX_FORCE_CWO_MEDIUM_TYPE", "TRUE"),
            c("TLX_ERASE_MED_SIDE_AT_ONCE", "1");
        EXPECT_TRUE(bea_Settings::ForceWORM());
        EXPECT_FALSE(bea_Settings::ForceCWO());
        EXPECT_TRUE(bea_Settings::EraseSideAtOnce());
    }
    EXPECT_FALSE(bea_Settings::ForceWORM());
    // Default values, so these checks need the variables to be unset in the environment that runs
    // the tests.
    EXPECT_EQ(bea_Settings::OpenRetryCount(), 150u);
    EXPECT_EQ(bea_Settings::OpenRetrySleep(), 1u);
    {
        // A text that is no number falls back to the default sleep of 1.
        EnvVar a("TLX_BEA_OPEN_COUNT", "1"), b("TLX_BEA_OPEN_SLEEP", "x");
        EXPECT_EQ(bea_Settings::OpenRetryCount(), 1u);
        EXPECT_EQ(bea_Settings::OpenRetrySleep(), 1u);
    }
    // "off" and "none" are distinct settings, 1 and 0. A word not recognised, such as "OFF" in
    // capitals, gives 2, the same as "on".
    const std::pair<const char*, int> caches[] = {
        {"on", 2}, {"off", 1}, {"none", 0}, {"OFF", 2}, {"", 2}};
    for (const auto& c : caches)
    {
        EnvVar v("TLX_BEA_DRV_CACHE", c.first);
        EXPECT_EQ(bea_Settings::DriveCache(), c.second) << c.first;
    }
    EXPECT_TRUE(bea_Settings::UnlockDriveOnClose());
    {
        EnvVar v("TLX_UNLOCK_DRIVE_ON_CLOSE", "false");
        EXPECT_FALSE(bea_Settings::UnlockDriveOnClose());
    }
    EXPECT_TRUE(bea_Settings::UseMIC());
    for (const char* off : {"no", "false"})
    {
        EnvVar v("TLX_USE_MIC", off);
        EXPECT_FALSE(bea_Settings::UseMIC());
    }
    {
        // This setting is on by default and "0" does not switch it off, unlike "no" and "false"
        // above.
        EnvVar v("TLX_USE_MIC", "0");
        EXPECT_TRUE(bea_Settings::UseMIC());
    }
    {
        EnvVar v("TLX_EMULATE_BD_MEDIA", "1");
        EXPECT_EQ(bea_Settings::EmulateBDMedia(), 1);
    }
}
