// The Sony ODA family against the optical interface daemon stand-in in its own process (real CORBA
// calls through omniNames) over the directory drive backend: header file, data files, disc full,
// capacity figures, format retries, unlock, eject and polling, and the path checks.
#include "bea_drive.h"
#include "bea_frithread.h"
#include "bea_odsdrive.h"
#include "bea_odsmedium.h"
#include "bea_odsvolume.h"
#include "bea_recall.h"
#include "i_bea_impl.h"
#include "i_component_impl.h"
#include "i_lif.h"

#include "cmn.h"
#include "df_fri.h"
#include "df_pack.h"
#include "df_records.h"
#include "ipc.h"
#include "oda_backend.h"
#include "oda_paths.h"
#include "peer_RM_NotImpl.h"
#include "peer_fsc.h"
#include "peer_script.h"
#include "tlx_naming_fixture.h"
#include "zyn_rmcodes.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tlx_test_tmp.h"
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <tuple>

namespace fs = std::filesystem;

namespace
{

const char* const c_drive = "/dev/oda0";
const char* const c_serial = "ABC DEFGHIJKLMNOPQR"; // three characters, a blank, fifteen
const UInt64_t c_KiB = 1024;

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
    catch (const tlx::i_ZynException& e)
    {
        return int(e.errorCode);
    }
    return 0;
}

template <class F> std::string TextOf(F a_f)
{
    try
    {
        a_f();
    }
    catch (const zyn_BaseException& e)
    {
        return e.GetContext();
    }
    catch (const tlx::i_ZynException& e)
    {
        return e.errorContext.in();
    }
    return std::string();
}

bool HasEvent(const log_EventCapture& a_events, const std::string& a_text)
{
    for (const log_Event& e : a_events.Events())
        if (e.text.find(a_text) != std::string::npos)
            return true;
    return false;
}

// The resource manager as far as the polling drive reports to it.
class EjectRM_i : public virtual tlx_gen::peer_RM_NotImpl, public virtual i_Component_i
{
public:
    void MediumEjected(const char* a_barcode) override
    {
        if (m_fail.exchange(false))
            throw tlx::i_ZynException(tlx::et_ZYN_ERROR, ie_FATAL_ERROR, "scripted", "", 0);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ejected.push_back(a_barcode);
    }
    std::vector<std::string> Ejected()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_ejected;
    }
    std::atomic<bool> m_fail{false};

private:
    std::mutex m_mutex;
    std::vector<std::string> m_ejected;
};

class ODA : public tlx_NamingFixture
{
public:
    static void SetUpTestSuite()
    {
        tlx_NamingFixture::SetUpTestSuite();
        s_root = tlx_TestTempDir("tlx_bea_oda.");
        ::setenv("TLX_ROOT", s_root.c_str(), 1);
        ::setenv("TLX_ODA_BACKEND", (s_root + "/backend").c_str(), 1);
        ::setenv("TLX_HOSTNAME", "odahost", 1);
        g_cmn.Reload();
        if (!CORBA::is_nil(Orb()))
            ipc_Corba::Init(false, true, 0, nullptr);
        StartLIF("Host");
        StartLIF("Korvoline");
    }
    static void TearDownTestSuite()
    {
        for (pid_t pid : s_pids)
        {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        s_pids.clear();
        ipc_Corba::Detach();
        tlx_NamingFixture::TearDownTestSuite();
        std::error_code ec;
        fs::remove_all(s_root, ec);
    }

protected:
    void SetUp() override
    {
        tlx_NamingFixture::SetUp();
        ASSERT_EQ(s_pids.size(), 2u) << "optical daemon stand-ins not started";
        g_cmn.envVar.isKVL = false;
        g_cmn.envVar.reuseMedia = false;
        std::error_code ec;
        fs::remove_all(s_root + "/backend", ec);
        fs::remove_all(s_root + "/media", ec);
        fs::create_directories(s_root + "/media");
        fs::remove_all(g_cmn.dirs.fri.Str(), ec);
        fs::remove_all(g_cmn.dirs.tmp.Str(), ec);
        cmn_CreatePath(g_cmn.dirs.fri);
        cmn_CreatePath(g_cmn.dirs.tmp + "fri");
        for (const char* lib : {"Host", "Korvoline"})
            std::ofstream(Record(lib), std::ios::trunc);
        m_backend.AddDrive("oda0", "DRV0001");
    }

    static std::string Record(const std::string& a_library) { return s_root + "/lif-" + a_library; }
    // Calls the stand-in of a library received, by operation name.
    static int Calls(const std::string& a_library, const std::string& a_operation)
    {
        std::ifstream in(Record(a_library));
        std::string line;
        int n = 0;
        while (std::getline(in, line))
            n += line.compare(0, a_operation.size() + 1, a_operation + " ") == 0;
        return n;
    }
    static tlx::i_libsdkinterface_var LIF(const std::string& a_library)
    {
        CORBA::Object_var obj =
            ipc_Corba::Resolve(ipc_Corba::PathLIF(g_cmn.si.hostName, a_library), false);
        return tlx::i_libsdkinterface::_narrow(obj.in());
    }

    // A cartridge in the drive, its file system mounted by the daemon.
    void Insert(const std::string& a_serial = c_serial, UInt8_t a_type = 0xE2, bool a_mount = true)
    {
        m_backend.AddCartridge(a_serial, a_type, 1000000 * c_KiB);
        m_backend.SetCartridge(a_serial, "numberOfDiscs", "3");
        ASSERT_TRUE(m_backend.Load("oda0", a_serial));
        if (a_mount)
        {
            ASSERT_EQ(LIF("Host")->MountCartridgeByDriveName_ODA(c_drive), 0);
        }
    }
    void Usage(unsigned a_discs, unsigned a_index, UInt64_t a_capacityKB, UInt64_t a_availKB)
    {
        m_backend.SetCartridge(c_serial, "numberOfDiscs", std::to_string(a_discs));
        m_backend.SetCartridge(c_serial, "index", std::to_string(a_index));
        m_backend.SetCartridge(c_serial, "capacity", std::to_string(a_capacityKB * c_KiB));
        m_backend.SetCartridge(c_serial, "available", std::to_string(a_availKB * c_KiB));
    }
    // An opened drive with its medium; the volume initialised with a_blockSize.
    bea_ODSVolume* OpenInit(UInt32_t a_blockSize = 4096)
    {
        m_drive.reset(bea_Drive::CreateDrive(mf_ODA));
        m_drive->Open(c_drive, false, "BC0001", false);
        bea_Medium* medium = m_drive->GetMedium();
        if (medium == nullptr)
            return nullptr;
        auto* vol = dynamic_cast<bea_ODSVolume*>(medium->GetVolume(1));
        bea_VolInfo_t info;
        info.medVolID = cmn_UUID_t::New();
        info.poolID = cmn_UUID_t::New();
        info.partID = cmn_UUID_t::New();
        info.blockSize = a_blockSize;
        bea_CopyField(info.partname, 32, "part1");
        vol->Init(info);
        vol->ReadVolInfoFromHeader();
        return vol;
    }
    std::string MountDir() const { return s_root + "/media/" + c_serial; }

    oda_Backend m_backend;
    std::unique_ptr<bea_Drive> m_drive;
    static std::string s_root;
    static std::vector<pid_t> s_pids;

private:
    static void StartLIF(const std::string& a_library)
    {
        std::vector<std::string> args = tlx_OrbArgs(Naming());
        args.insert(args.begin(), {TLX_PEER_LIF, "--record", Record(a_library), a_library});
        const pid_t pid = fork();
        if (pid < 0)
            return;
        if (pid == 0)
        {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(&a[0]);
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        s_pids.push_back(pid);
        CORBA::Object_var obj =
            ipc_Corba::Resolve(ipc_Corba::PathLIF(g_cmn.si.hostName, a_library), true);
        if (CORBA::is_nil(obj.in()))
            s_pids.pop_back();
    }
};

std::string ODA::s_root;
std::vector<pid_t> ODA::s_pids;

} // namespace

TEST(ODAHeader, ImageLayoutAndRoundTrip)
{
    bea_VolInfo_t in;
    in.volNum = 7;
    in.type = VOL_ZYN;
    in.size = 0x11223344;
    in.sysVol = true;
    in.sysVolNum = 3;
    in.medVolID = cmn_UUID_t::New();
    in.poolID = cmn_UUID_t::New();
    in.partID = cmn_UUID_t::New();
    in.mediaSetID = cmn_UUID_t::New();
    in.blockSize = 262144;
    in.accessNum = 5;
    in.appendNum = 6;
    in.owriteNum = 8;
    in.accessTime = 0x0102030405060708LL;
    in.appendTime = 11;
    in.owriteTime = 12;
    in.initTime = 13;
    in.closeTime = 14;
    in.medSeq = 0xBEEF;
    in.status = 0x55;
    in.pooltype = 'B';
    std::memset(in.partname, 'p', 32); // 32 characters, no terminating zero

    UInt8_t image[bea_ODSVolume::s_hdrImageSize];
    bea_ODSVolume::PackHeader(in, image);
    EXPECT_EQ(image[0], 7);
    EXPECT_EQ(image[4], VOL_ZYN);
    EXPECT_EQ(image[8] | image[9] | image[10] | image[11], 0); // reserved
    EXPECT_EQ(image[12], 0x44);
    EXPECT_EQ(image[15], 0x11);
    EXPECT_EQ(image[16], 1);
    EXPECT_EQ(image[17], 3);
    EXPECT_EQ(std::memcmp(image + 21, in.medVolID.GetBytes(), 16), 0);
    EXPECT_EQ(std::memcmp(image + 69, in.mediaSetID.GetBytes(), 16), 0);
    EXPECT_EQ(image[85 + 2], 0x04); // 262144 = 0x40000
    EXPECT_EQ(image[101], 0x08);
    EXPECT_EQ(image[108], 0x01);
    EXPECT_EQ(image[141], 0xEF);
    EXPECT_EQ(image[142], 0xBE);
    EXPECT_EQ(image[143], 0x55);
    EXPECT_EQ(image[147], 'B');
    EXPECT_EQ(image[148], 'p');
    EXPECT_EQ(image[179], 'p');

    bea_VolInfo_t out;
    bea_ODSVolume::UnpackHeader(image, out);
    EXPECT_EQ(out.medVolID, in.medVolID);
    EXPECT_EQ(out.poolID, in.poolID);
    EXPECT_EQ(out.partID, in.partID);
    EXPECT_EQ(out.blockSize, in.blockSize);
    EXPECT_EQ(out.accessNum, 5u);
    EXPECT_EQ(out.appendNum, 6u);
    EXPECT_EQ(out.owriteNum, 8u);
    EXPECT_EQ(out.accessTime, in.accessTime);
    EXPECT_EQ(out.appendTime, 11);
    EXPECT_EQ(out.owriteTime, 12);
    EXPECT_EQ(out.initTime, 13);
    EXPECT_EQ(out.medSeq, 0xBEEF);
    EXPECT_EQ(out.pooltype, 'B');
    EXPECT_EQ(std::string(out.partname), std::string(31, 'p'));
    // What the reader ignores keeps the default record's values.
    const bea_VolInfo_t def;
    EXPECT_EQ(out.type, VOL_ZYN);
    EXPECT_FALSE(out.sysVol);
    EXPECT_EQ(out.volNum, def.volNum);
    EXPECT_EQ(out.size, def.size);
    EXPECT_EQ(out.closeTime, def.closeTime);
    EXPECT_EQ(out.status, def.status);
    EXPECT_TRUE(out.mediaSetID.IsNull());
}

TEST_F(ODA, FactoryOpenAndMediumFromTheDaemon)
{
    std::unique_ptr<bea_Drive> drive(bea_Drive::CreateDrive(mf_ODA));
    ASSERT_NE(dynamic_cast<bea_ODSDrive*>(drive.get()), nullptr);
    EXPECT_TRUE(drive->IsPolling());
    EXPECT_EQ(drive->GetVendorID(), "Unknown vendor ID");
    EXPECT_EQ(drive->GetProductID(), "Unknown product ID");
    EXPECT_EQ(drive->GetProductRevision(), "Unknown product revision");
    EXPECT_EQ(drive->GetSerialNumber(), "Unknown serial number");
    EXPECT_EQ(drive->GetDeviceFamily(), df_DRV_ODA);
    EXPECT_EQ(drive->GetSense(), nullptr);

    // No daemon call for an empty device path.
    EXPECT_EQ(CodeOf([&] { drive->Open("", false, "", false); }), ie_INVALID_ARG);
    EXPECT_EQ(Calls("Host", "IsMediumPresentinDrive_ODA"), 0);

    // Empty drive: identity, no medium.
    drive->Open(c_drive, false, "BC0001", false);
    EXPECT_EQ(drive->GetVendorID(), "SONY");
    EXPECT_EQ(drive->GetProductID(), "ODS-D380U");
    EXPECT_EQ(drive->GetProductRevision(), "0103");
    EXPECT_EQ(drive->GetSerialNumber(), "DRV0001");
    EXPECT_EQ(drive->GetMedium(), nullptr);

    Insert();
    m_backend.SetCartridge(c_serial, "capacity", "3000000000");
    m_backend.SetCartridge(c_serial, "numberOfDiscs", "11");
    drive->Open(c_drive, false, "BC0001", false);
    bea_Medium* medium = drive->GetMedium();
    ASSERT_NE(medium, nullptr);
    EXPECT_EQ(medium->GetRMFamily(), mf_ODA);
    EXPECT_EQ(medium->GetRMType(), mt_ODA_1);
    EXPECT_FALSE(medium->IsWORM());
    EXPECT_EQ(medium->GetSerialNumber(), c_serial);
    EXPECT_EQ(medium->GetBarcode(), "BC0001");
    EXPECT_EQ(medium->GetVolumeCount(), 1u);
    EXPECT_EQ(medium->ReadCurrentVolume(), 1u);
    EXPECT_FALSE(medium->IsDirty());
    EXPECT_EQ(medium->GetVolume(1)->GetSize(), 32226562u); // 3e9 x 11 bytes >> 10, in 64 bits
    // Re-open without reset keeps the object.
    drive->Open(c_drive, false, "OTHER", false);
    EXPECT_EQ(drive->GetMedium(), medium);
    EXPECT_EQ(medium->GetBarcode(), "BC0001");
    // In the stand-alone edition the barcode is characters 10 to 19 of the serial number.
    g_cmn.envVar.isKVL = true;
    drive->Open(c_drive, true, "OTHER", false);
    EXPECT_EQ(drive->GetMedium()->GetBarcode(), "IJKLMNOPQR");
}

TEST_F(ODA, MediumTypesAndOpenFailures)
{
    struct Case
    {
        UInt8_t code;
        UInt32_t type;
        bool worm;
    };
    const Case cases[] = {{0xE7, mt_ODA_1_WORM, true}, {0xF1, mt_ODA_1_WORM, true},
                          {0xE6, mt_ODA_1, false},     {0xE4, mt_ODA_1, false},
                          {0xE5, mt_UNKNOWN, false},   {0xF0, mt_UNKNOWN, false}};
    Insert();
    for (const Case& c : cases)
    {
        m_backend.SetCartridge(c_serial, "mediumType", std::to_string(c.code));
        log_ErrorCapture err;
        std::unique_ptr<bea_Drive> drive(bea_Drive::CreateDrive(mf_ODA));
        drive->Open(c_drive, false, "", false);
        ASSERT_NE(drive->GetMedium(), nullptr);
        EXPECT_EQ(UInt32_t(drive->GetMedium()->GetRMType()), c.type) << int(c.code);
        EXPECT_EQ(drive->GetMedium()->IsWORM(), c.worm) << int(c.code);
        EXPECT_EQ(err.Contains("Failed to check for WORM medium property!Assuming RW medium!"),
                  c.type == mt_UNKNOWN);
    }
    {
        m_backend.SetCartridge(c_serial, "mediumType", "226");
        ::setenv("TLX_FORCE_WORM_MEDIUM_TYPE", "yes", 1);
        std::unique_ptr<bea_Drive> drive(bea_Drive::CreateDrive(mf_ODA));
        drive->Open(c_drive, false, "", false);
        EXPECT_EQ(drive->GetMedium()->GetRMType(), mt_ODA_1_WORM);
        EXPECT_TRUE(drive->GetMedium()->IsMedTypeForced());
        ::setenv("TLX_FORCE_WORM_MEDIUM_TYPE", "YES", 1);
        drive->Open(c_drive, true, "", false);
        EXPECT_EQ(drive->GetMedium()->GetRMType(), mt_ODA_1);
        ::unsetenv("TLX_FORCE_WORM_MEDIUM_TYPE");
    }
    {
        // Not an ODA drive: event, 14003, no identity.
        m_backend.AddDrive("oda0", "DRV0001", "XYZ-100");
        log_EventCapture events;
        std::unique_ptr<bea_Drive> drive(bea_Drive::CreateDrive(mf_ODA));
        EXPECT_EQ(CodeOf([&] { drive->Open(c_drive, false, "", false); }), ie_BEA_INVDEVTYPE);
        EXPECT_TRUE(HasEvent(events, "Not a ODA drive device, but XYZ-100 for /dev/oda0"));
        EXPECT_EQ(drive->GetVendorID(), "");
        m_backend.AddDrive("oda0", "DRV0001");
    }
    {
        // The daemon's drive questions failing.
        std::unique_ptr<bea_Drive> drive(bea_Drive::CreateDrive(mf_ODA));
        m_backend.ScriptFailure("oda0", "CheckMediaExist", 5, 1);
        EXPECT_EQ(TextOf([&] { drive->Open(c_drive, false, "", false); }),
                  "BEA not able to Connect to ODA Drive");
        m_backend.ScriptFailure("oda0", "GetDeviceInformation", 5, 1);
        EXPECT_EQ(TextOf([&] { drive->Open(c_drive, false, "", false); }),
                  "BEA not able to Connect to ODA Drive to get Driveinfo");
    }
    {
        // A serial number too short for a barcode in the stand-alone edition.
        g_cmn.envVar.isKVL = true;
        m_backend.Unload("oda0");
        Insert("AB CDEFG");
        std::unique_ptr<bea_Drive> drive(bea_Drive::CreateDrive(mf_ODA));
        EXPECT_EQ(TextOf([&] { drive->Open(c_drive, false, "", false); }),
                  "Cannot Initialize ODS Medium");
        drive->Open(c_drive, false, "", true);
        ASSERT_NE(drive->GetMedium(), nullptr);
        EXPECT_EQ(drive->GetMedium()->GetBarcode(), "");
    }
}

TEST_F(ODA, HeaderFileOnTheCartridge)
{
    Insert();
    bea_ODSVolume* vol = OpenInit(8192);
    ASSERT_NE(vol, nullptr);
    EXPECT_TRUE(fs::is_regular_file(MountDir() + "/.header"));
    EXPECT_EQ(fs::file_size(MountDir() + "/.header"), 180u);
    const bea_VolInfo_t& info = vol->GetVolumeInfo();
    EXPECT_EQ(info.type, VOL_ZYN);
    EXPECT_EQ(info.blockSize, 8192u);
    EXPECT_EQ(std::string(info.partname), "part1");
    EXPECT_EQ(info.volNum, 1u);
    EXPECT_EQ(info.size, vol->GetSize());
    EXPECT_FALSE(vol->IsBlankVolume());
    EXPECT_FALSE(vol->IsClosed());
    // Only a whole FRI marks the volume closed.
    const std::string friFile = MountDir() + "/" + vol->GetVolumeID().ToString() + "-FRI";
    std::ofstream(friFile) << "x";
    EXPECT_FALSE(vol->IsClosed());
    std::ofstream(friFile, std::ios::binary | std::ios::trunc) << std::string(2 * 8192, 'f');
    EXPECT_TRUE(vol->IsClosed());

    // A header file one byte short is another format.
    fs::resize_file(MountDir() + "/.header", 179);
    {
        log_EventCapture events;
        m_drive->GetMedium()->SetBarcode("BC0001");
        vol->ReadVolInfoFromHeader();
        EXPECT_EQ(vol->GetVolumeType(), VOL_OTHER);
        EXPECT_TRUE(HasEvent(events, "Medium header file not completely read. Barcode = BC0001"));
    }
    // No header: blank, with the event of the failed open.
    fs::remove(MountDir() + "/.header");
    {
        log_EventCapture events;
        EXPECT_TRUE(vol->IsBlankVolume());
        vol->ReadVolInfoFromHeader();
        EXPECT_EQ(vol->GetVolumeType(), VOL_BLANK);
        EXPECT_TRUE(HasEvent(events, "Cannot Open the header file. Error:  2"));
    }
    // The header is not written through a link, nor read through one.
    const std::string elsewhere = s_root + "/elsewhere";
    std::ofstream(elsewhere) << "keep";
    fs::create_symlink(elsewhere, MountDir() + "/.header");
    bea_VolInfo_t again = vol->GetVolumeInfo();
    again.blockSize = 4096;
    EXPECT_EQ(TextOf([&] { vol->WriteVolHdr(again); }), "Failed to open/Write the header file.");
    std::string kept;
    std::getline(std::ifstream(elsewhere), kept);
    EXPECT_EQ(kept, "keep");
    vol->ReadVolInfoFromHeader();
    EXPECT_EQ(vol->GetVolumeType(), VOL_OTHER);
}

TEST_F(ODA, WriteOnceInitialisation)
{
    Insert(c_serial, 0xE1);
    m_drive.reset(bea_Drive::CreateDrive(mf_ODA));
    m_drive->Open(c_drive, false, "", false);
    bea_Medium* medium = m_drive->GetMedium();
    ASSERT_TRUE(medium->IsWORM());
    auto* vol = dynamic_cast<bea_ODSVolume*>(medium->GetVolume(1));
    bea_VolInfo_t info;
    info.medVolID = cmn_UUID_t::New();
    info.blockSize = 4096;
    // Information not read yet: the replacement record is not blank.
    EXPECT_EQ(CodeOf([&] { vol->Init(info); }), ie_BEA_INIT);
    // Format of a blank write-once cartridge asks the daemon nothing.
    medium->Format({});
    EXPECT_EQ(Calls("Host", "FormatMedium_ODA"), 0);
    vol->ReadVolInfoFromHeader();
    vol->Init(info);
    vol->ReadVolInfoFromHeader();
    EXPECT_EQ(vol->GetVolumeType(), VOL_ZYN);
    EXPECT_EQ(CodeOf([&] { vol->Init(info); }), ie_BEA_INIT);
    EXPECT_EQ(CodeOf([&] { medium->Format({}); }), ie_BEA_FORMAT);
}

TEST_F(ODA, DataFilesBlocksAndForeignVolumes)
{
    Insert();
    bea_ODSVolume* vol = OpenInit(4096);
    ASSERT_NE(vol, nullptr);
    const std::string path = MountDir() + "/1234567";
    std::vector<UInt8_t> block(4096);
    {
        cmn_File file{cmn_Path(path)};
        vol->SetCalcPosition(UInt32_t(0));
        for (int i = 0; i < 3; ++i)
        {
            std::fill(block.begin(), block.end(), UInt8_t('a' + i));
            vol->WriteFile(&file, block.data());
            EXPECT_EQ(vol->GetPosition(), UInt64_t(4096) * (i + 1));
        }
        // A block of another volume, with the block cookie.
        std::fill(block.begin(), block.end(), 0);
        std::memcpy(block.data(), df_blkCookie_c, df_BLKCOOKIE_SIZE_c);
        const cmn_UUID_t other = cmn_UUID_t::New();
        std::memcpy(block.data() + 32, other.GetBytes(), 16);
        vol->WriteFile(&file, block.data());
    }
    EXPECT_EQ(fs::file_size(path), 4u * 4096);

    cmn_File file{cmn_Path(path)};
    // A position above 4 GiB, through the base's 64-bit form.
    static_cast<bea_Volume*>(vol)->SetCalcPosition(UInt64_t(0x100000000ULL) + 7);
    for (int i = 0; i < 3; ++i)
    {
        vol->ReadFile(&file, block.data());
        EXPECT_EQ(block[100], UInt8_t('a' + i));
    }
    const UInt64_t before = vol->GetPosition();
    EXPECT_EQ(before, 0x100000000ULL + 7 + 3 * 4096);
    EXPECT_EQ(CodeOf([&] { vol->ReadFile(&file, block.data()); }), ie_MEDIUM_BLANK);
    EXPECT_EQ(vol->GetPosition(), before);
    EXPECT_EQ(file.SeekF(0, SEEK_CUR), 3u * 4096);
    // A block of this volume is accepted; the end of the file is 11002.
    file.SeekF(0, SEEK_END);
    EXPECT_EQ(CodeOf([&] { vol->ReadFile(&file, block.data()); }), ie_MEDIUM_EOD);
    // A missing data file passes the system error on.
    cmn_File missing{cmn_Path(MountDir() + "/999")};
    EXPECT_EQ(CodeOf([&] { vol->ReadFile(&missing, block.data()); }), ENOENT);
    // A data file is never opened through a link.
    fs::create_symlink(s_root + "/elsewhere-data", MountDir() + "/777");
    cmn_File linked{cmn_Path(MountDir() + "/777")};
    EXPECT_NE(CodeOf([&] { vol->WriteFile(&linked, block.data()); }), 0);
    EXPECT_FALSE(fs::exists(s_root + "/elsewhere-data"));
    // The tape-style positioning does nothing.
    vol->SetCalcPosition(UInt32_t(4096));
    vol->WriteFileMarks(3);
    vol->SeekEOD();
    vol->Rewind();
    vol->SeekPosition(99);
    vol->SeekFileMark(-2);
    EXPECT_EQ(vol->GetPosition(), 4096u);
    EXPECT_EQ(vol->GetPrevBlockPosition(77), 1u);
    EXPECT_EQ(vol->GetNextBlockPosition(0), 1u);
    EXPECT_EQ(vol->GetDataBeginPos(), 0u);
}

// The cartridge unmounted under the agent leaves its mount point, an empty directory of the file
// system below: a data file made there would be off the cartridge. The write fails and leaves
// nothing there; mounted again, the block goes to the cartridge.
TEST_F(ODA, AFileIsNotMadeInTheMountPointOfAnUnmountedCartridge)
{
    Insert();
    bea_ODSVolume* vol = OpenInit(4096);
    ASSERT_NE(vol, nullptr);
    const std::string dir = MountDir();
    fs::rename(dir, dir + ".away");
    fs::create_directory(dir);
    std::vector<UInt8_t> block(4096, 'a');
    vol->SetCalcPosition(UInt32_t(0));
    {
        cmn_File file{cmn_Path(dir + "/4711")};
        EXPECT_NE(CodeOf([&] { vol->WriteFile(&file, block.data()); }), 0);
    }
    EXPECT_TRUE(fs::is_empty(dir));
    EXPECT_EQ(vol->GetPosition(), 0u);
    fs::remove(dir);
    fs::rename(dir + ".away", dir);
    cmn_File file{cmn_Path(dir + "/4711")};
    EXPECT_EQ(CodeOf([&] { vol->WriteFile(&file, block.data()); }), 0);
    EXPECT_EQ(fs::file_size(dir + "/4711"), 4096u);
}

TEST_F(ODA, FullDiscRefusesTheBlockAndDebugShowsOnlyBlockHeaders)
{
    Insert();
    bea_ODSVolume* vol = OpenInit(4096);
    ASSERT_NE(vol, nullptr);
    std::vector<UInt8_t> block(4096, 'u');
    std::memset(block.data(), 0, sizeof(df_BlockHeader_t));
    std::memcpy(block.data(), df_blkCookie_c, df_BLKCOOKIE_SIZE_c);
    {
        // The data file is the caller's: one open on a full device.
        cmn_File file{cmn_Path("/dev/full")};
        file.OpenF(cmn_FOM_RDWR);
        vol->SetCalcPosition(UInt32_t(8192));
        log_EventCapture events;
        EXPECT_EQ(CodeOf([&] { vol->WriteFile(&file, block.data()); }), ie_MEDIUM_OVERFLOW);
        EXPECT_EQ(vol->GetPosition(), 8192u);
        EXPECT_TRUE(HasEvent(events, "Failure in write operation on medium. Reason: "));
    }
    {
        // A write cut short (the data file may grow no further than one and a half blocks):
        // refused like a full disc, nothing of the block kept, the position unchanged.
        cmn_File file{cmn_Path(MountDir() + "/43")};
        vol->SetCalcPosition(UInt32_t(0));
        vol->WriteFile(&file, block.data());
        struct rlimit old = {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
        struct rlimit lim = old;
        lim.rlim_cur = 4096 + 2048;
        void (*oldHandler)(int) = ::signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
        const int code = CodeOf([&] { vol->WriteFile(&file, block.data()); });
        ::setrlimit(RLIMIT_FSIZE, &old);
        ::signal(SIGXFSZ, oldHandler);
        EXPECT_EQ(code, ie_MEDIUM_OVERFLOW);
        EXPECT_EQ(vol->GetPosition(), 4096u);
        EXPECT_EQ(std::filesystem::file_size(MountDir() + "/43"), 4096u);
    }
    {
        log_DebugCapture dbg(dbg_DETAIL);
        cmn_File file{cmn_Path(MountDir() + "/42")};
        vol->WriteFile(&file, block.data());
        EXPECT_TRUE(dbg.Contains("**** DATA HEX DUMP: ****"));
        // 'u' is 0x75: the header bytes are dumped, the user data behind them is not.
        EXPECT_TRUE(dbg.Contains("5A 59 4E 42 4C 4B 30 31")); // the block cookie
        EXPECT_FALSE(dbg.Contains("75 75"));
        EXPECT_FALSE(dbg.Contains("uu"));
    }
}

TEST_F(ODA, CapacityCheckAndEstimates)
{
    Insert();
    bea_ODSVolume* vol = OpenInit(262144);
    ASSERT_NE(vol, nullptr);
    const std::string fri = (g_cmn.dirs.fri + vol->GetVolumeID().ToString()).Str();
    struct Case
    {
        unsigned discs, index;
        UInt64_t capacityKB, availKB, friKB;
        bool dump;
        UInt32_t offset;
    };
    const Case cases[] = {
        {3, 2, 10000000, 900000, 0, true, 0},
        {3, 2, 10000000, 5000000, 100000, false, 7523},
        {3, 0, 10000000, 900000, 0, false, 1},
        {1, 0, 10000000, 2500000, 0, false, 945}, // (2,500,000 - 1,048,576) / 256 / 6 + 1
        {0, 0, 10000000, 900000, 0, false, 1},    // no disc count: the disc is not the last
    };
    for (const Case& c : cases)
    {
        Usage(c.discs, c.index, c.capacityKB, c.availKB);
        fs::remove(fri);
        if (c.friKB > 0)
            fs::resize_file((std::ofstream(fri), fri), c.friKB * c_KiB);
        UInt32_t offset = 0;
        EXPECT_EQ(vol->MustDumpFRI(&offset), c.dump) << c.availKB;
        if (!c.dump)
        {
            EXPECT_EQ(offset, c.offset) << c.availKB;
        }
        EXPECT_EQ(vol->MustDumpFRI(nullptr), c.dump);
    }
    // The FRI buffer counts as well.
    Usage(3, 2, 10000000, 1100000);
    fs::remove(fri);
    EXPECT_FALSE(vol->MustDumpFRI(nullptr));
    const std::string buf = (g_cmn.dirs.tmp + "fri" + vol->GetVolumeID().ToString()).Str();
    fs::resize_file((std::ofstream(buf), buf), 100000 * c_KiB);
    EXPECT_TRUE(vol->MustDumpFRI(nullptr));

    Usage(3, 1, 1000000, 400000);
    EXPECT_EQ(vol->GetEstimTotalSize(), 3000000u);
    EXPECT_EQ(vol->GetEstimRemainingSize(), 1400000u);

    m_backend.ScriptFailure("oda0", "GetInformation", 5, 1);
    EXPECT_EQ(TextOf([&] { vol->MustDumpFRI(nullptr); }),
              "Not able to get medium Info from Device.");
    m_backend.ScriptFailure("oda0", "GetInformation", 5, 1);
    EXPECT_EQ(TextOf([&] { vol->GetEstimTotalSize(); }),
              "Not able to get medium Serial No from Device.");
}

TEST_F(ODA, FormatRetriesFlushAndErase)
{
    Insert();
    bea_ODSVolume* vol = OpenInit(4096);
    ASSERT_NE(vol, nullptr);
    bea_Medium* medium = m_drive->GetMedium();
    struct Case
    {
        std::string script; // statuses of the erase calls
        int calls;
        int code; // 0 or the status in the error text
    };
    const Case cases[] = {{"7:3", 3, 7}, {"2:1", 1, 2}, {"7:1", 2, 0}, {"", 1, 0}};
    for (const Case& c : cases)
    {
        std::ofstream(Record("Host"), std::ios::trunc);
        if (!c.script.empty())
            m_backend.SetDrive("oda0", "fail.DoAllDelete", c.script);
        const std::string text = TextOf([&] { medium->Format({}); });
        EXPECT_EQ(Calls("Host", "FormatMedium_ODA"), c.calls) << c.script;
        EXPECT_EQ(text, c.code ? "Formatting medium Failed. Error Code: " + std::to_string(c.code)
                               : std::string())
            << c.script;
        m_backend.SetDrive("oda0", "fail.DoAllDelete", "");
    }
    // The erase removed the header; the daemon mounted the cartridge again on the same directory.
    EXPECT_FALSE(fs::exists(MountDir() + "/.header"));
    EXPECT_TRUE(LIF("Host")->IsCartridgeMounted_ODA(c_drive));

    vol->Flush();
    EXPECT_EQ(oda_StateNumber(*m_backend.Drive("oda0"), "flushes"), 1u);
    m_backend.ScriptFailure("oda0", "FlushVolumeBuffers", 5, 1);
    EXPECT_EQ(TextOf([&] { vol->Flush(); }), "Backend agent not able to Flush the FS.");

    vol->EraseAll();
    m_backend.Eject("oda0");
    EXPECT_EQ(TextOf([&] { vol->EraseAll(); }), "Cartridge not present in Drive.");
}

TEST_F(ODA, UnlockAndEjectReportTheDaemonsFailures)
{
    Insert();
    m_drive.reset(bea_Drive::CreateDrive(mf_ODA));
    m_drive->Open(c_drive, false, "", false);
    {
        // Outside the stand-alone edition: refused, one event, no eject asked.
        log_EventCapture events;
        EXPECT_EQ(CodeOf([&] { m_drive->Unlock(); }), ie_NOT_SUPPORTED);
        EXPECT_FALSE(m_drive->Eject());
        EXPECT_EQ(events.Count(), 1u);
        EXPECT_EQ(Calls("Korvoline", "EjectCartridge_ODA"), 0);
    }
    g_cmn.envVar.isKVL = true;
    // Nothing mounted: the daemon's unmount fails, and so does the unlock.
    ASSERT_TRUE(m_backend.Unmount(c_drive));
    EXPECT_FALSE(m_drive->Unlock());
    EXPECT_NE(m_drive->GetMedium(), nullptr);
    // The daemon refuses the eject.
    ASSERT_EQ(LIF("Host")->MountCartridgeByDriveName_ODA(c_drive), 0);
    m_backend.ScriptFailure("oda0", "DoEject", 5, 1);
    {
        log_EventCapture events;
        EXPECT_FALSE(m_drive->Eject());
        EXPECT_TRUE(HasEvent(events, "Error ejection drive "));
    }
    EXPECT_EQ(m_drive->GetMedium(), nullptr); // the unlock before it went through
    // Unlock without a medium unmounts by device; eject works.
    ASSERT_EQ(LIF("Host")->MountCartridgeByDriveName_ODA(c_drive), 0);
    EXPECT_TRUE(m_drive->Eject());
    EXPECT_FALSE(LIF("Host")->IsCartridgeMounted_ODA(c_drive));
    CORBA::Boolean present = true;
    LIF("Host")->IsMediumPresentinDrive_ODA(c_drive, present);
    EXPECT_FALSE(present);
    EXPECT_GE(Calls("Korvoline", "EjectCartridge_ODA"), 2);
}

TEST_F(ODA, PollingInTheStandAloneEdition)
{
    m_drive.reset(bea_Drive::CreateDrive(mf_ODA));
    m_drive->Open(c_drive, false, "", false);
    i_BackEndAgent_i bea;
    auto* rm = new EjectRM_i();
    PortableServer::ObjectId_var id = RootPoa()->activate_object(rm);
    rm->_remove_ref(); // the adapter owns it from here and deletes it at deactivation
    CORBA::Object_var obj = RootPoa()->id_to_reference(id.in());
    tlx::i_ResourceManager_var rmRef = tlx::i_ResourceManager::_narrow(obj.in());
    std::string loaded = "OLD0000001";

    EXPECT_EQ(CodeOf([&] { m_drive->Poll(&bea, rmRef, loaded); }), ie_NOT_SUPPORTED);
    g_cmn.envVar.isKVL = true;
    // Not mounted: DisablePoll refuses and polling stays on.
    EXPECT_EQ(CodeOf([&] { m_drive->DisablePoll(); }), ie_FATAL_ERROR);
    EXPECT_TRUE(m_drive->IsPolling());

    // An empty drive: the old medium is reported once (the first report fails and is repeated),
    // then the operator's cartridge is mounted and becomes the medium.
    rm->m_fail = true;
    std::thread op(
        [&]
        {
            std::this_thread::sleep_for(std::chrono::seconds(7));
            m_backend.AddCartridge(c_serial);
            m_backend.Load("oda0", c_serial);
        });
    m_drive->Poll(&bea, rmRef, loaded);
    op.join();
    EXPECT_EQ(rm->Ejected(), std::vector<std::string>{"OLD0000001"});
    EXPECT_TRUE(loaded.empty());
    ASSERT_NE(m_drive->GetMedium(), nullptr);
    EXPECT_EQ(m_drive->GetMedium()->GetBarcode(), "IJKLMNOPQR");
    EXPECT_TRUE(LIF("Korvoline")->IsCartridgeMounted_ODA(c_drive));
    EXPECT_TRUE(m_drive->IsPolling());

    // A mounted cartridge: the poll returns at once and leaves everything as it was.
    bea_Medium* medium = m_drive->GetMedium();
    const int mounts = Calls("Korvoline", "MountCartridgeByDriveName_ODA");
    m_drive->Poll(&bea, rmRef, loaded);
    EXPECT_EQ(m_drive->GetMedium(), medium);
    EXPECT_EQ(Calls("Korvoline", "MountCartridgeByDriveName_ODA"), mounts);

    // DisablePoll with a mounted cartridge; again it makes no daemon call.
    m_drive->DisablePoll();
    EXPECT_FALSE(m_drive->IsPolling());
    const int checks = Calls("Korvoline", "IsCartridgeMounted_ODA");
    m_drive->DisablePoll();
    EXPECT_EQ(Calls("Korvoline", "IsCartridgeMounted_ODA"), checks);

    // An aborted job ends the poll of an empty drive at its first pass.
    ASSERT_TRUE(m_drive->Eject());
    m_backend.Unload("oda0");
    bea.SetAborted(true);
    loaded = "GONE";
    m_drive->Poll(&bea, rmRef, loaded);
    EXPECT_TRUE(loaded.empty());
    EXPECT_FALSE(m_drive->IsPolling()); // no EnablePoll after an abort
    RootPoa()->deactivate_object(id.in());
}

TEST_F(ODA, MountDirectoryNamesAndPathChecks)
{
    // The agent and the daemon name one directory (lib/odasdk's helper).
    EXPECT_EQ(oda_MountDirName("ABC-DEFGHIJKLMNOPQRST"), "ABC DEFGHIJKLMNOPQR");
    EXPECT_EQ(oda_MountDirName(c_serial), c_serial);
    Insert();
    EXPECT_TRUE(fs::is_directory(MountDir()));
    bea_ODSVolume* vol = OpenInit();
    ASSERT_NE(vol, nullptr);
    EXPECT_EQ(vol->MountDir().Str(), MountDir());

    // Serial numbers that would leave the mount root name no directory: every path of the volume
    // is refused before it is built.
    auto* medium = dynamic_cast<bea_ODSMedium*>(m_drive->GetMedium());
    ASSERT_NE(medium, nullptr);
    bea_VolInfo_t info = vol->GetVolumeInfo();
    for (const char* serial : {"AB", "ABC/../../etc", "ABC ..", "ABC DEF.GHI", "../ /x"})
    {
        medium->SetSerialNumber(serial);
        EXPECT_EQ(CodeOf([&] { vol->MountDir(); }), ie_INVALID_ARG) << serial;
        EXPECT_EQ(TextOf([&] { vol->WriteVolHdr(info); }),
                  "Not able to write header to Cartridge. Mount directory is invalid.")
            << serial;
        EXPECT_EQ(CodeOf([&] { vol->IsBlankVolume(); }), ie_INVALID_ARG) << serial;
        EXPECT_EQ(CodeOf([&] { vol->IsClosed(); }), ie_INVALID_ARG) << serial;
    }
    EXPECT_FALSE(fs::exists(s_root + "/etc/.header"));
    EXPECT_FALSE(fs::exists(s_root + "/.header"));
    // A mount directory that is missing or not a directory takes no header.
    medium->SetSerialNumber("XYZ 123");
    EXPECT_EQ(TextOf([&] { vol->WriteVolHdr(info); }),
              "Not able to write header to Cartridge. Mount directory is invalid.");
    std::ofstream(s_root + "/media/XYZ 123") << "file";
    EXPECT_EQ(TextOf([&] { vol->WriteVolHdr(info); }),
              "Not able to write header to Cartridge. Mount directory is invalid.");
}

namespace
{

// The blocks of one migration (file id, size), stamped with the volume's UUID.
std::vector<std::vector<UInt8_t>>
PackageBlocks(const cmn_UUID_t& a_vol, UInt32_t a_blockSize, UInt64_t a_migId,
              const std::vector<std::pair<UInt64_t, size_t>>& a_files)
{
    std::vector<std::vector<UInt8_t>> out;
    df_MigrationPacker p(a_migId, a_blockSize,
                         [&](UInt8_t* b, UInt32_t n)
                         {
                             out.emplace_back(b, b + n);
                             std::memcpy(out.back().data() + 32, a_vol.GetBytes(), 16);
                         });
    for (const auto& f : a_files)
    {
        std::vector<UInt8_t> data(f.second);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = UInt8_t(i * 11 + f.first);
        p.AddFile(f.first, data.data(), data.size());
    }
    p.Finish();
    return out;
}

std::string Slurp(const std::string& a_path)
{
    std::ifstream in(a_path, std::ios::binary);
    std::ostringstream os;
    os << in.rdbuf();
    return os.str();
}

} // namespace

TEST_F(ODA, RecallOfAMigrationPackage)
{
    Insert();
    ASSERT_NE(OpenInit(4096), nullptr);
    std::shared_ptr<bea_Drive> drive(m_drive.release());
    bea_Volume* vol = drive->GetMedium()->GetVolume(1);
    const auto blocks = PackageBlocks(vol->GetVolumeID(), 4096, 77, {{5, 20000}});
    std::string package;
    for (const auto& b : blocks)
        package.append(b.begin(), b.end());
    const std::string packagePath = MountDir() + "/77";
    std::ofstream(packagePath, std::ios::binary).write(package.data(), long(package.size()));
    cmn_CreatePath(g_cmn.dirs.diskbuf);
    const std::string cacheDir = (g_cmn.dirs.diskbuf + "job_BCKGRND_RECALL_BC0001").Str();
    const std::string cached = cacheDir + "/77";
    const std::string out = (g_cmn.dirs.diskbuf + "900").Str();

    i_BackEndAgent_i bea;
    tlx::i_Resource_t res{};
    res.medVolNr = 1;
    res.fileId = 5;
    res.mediumFamily = mf_ODA;
    res.blockSize = 4096;
    const auto recall = [&](tlx::i_JobType_e a_type) -> int
    {
        ::unlink(out.c_str());
        bea.SetAborted(false);
        bea.InstallResources(drive, res, a_type, 900, 77);
        bea_RecallThread t(bea, drive.get());
        int code = 0;
        try
        {
            t.Recall();
        }
        catch (const zyn_BaseException& e)
        {
            code = e.GetError();
        }
        bea.SetAborted(true);
        return code;
    };

    // A recall reads the package on the cartridge.
    EXPECT_EQ(recall(tlx::job_RECALL), 0);
    EXPECT_EQ(Slurp(out), package);
    EXPECT_EQ(Calls("Host", "GetODAFileRecordingInfo"), 0);

    // A background recall of a package on one disc: asked, not cached.
    EXPECT_EQ(recall(tlx::job_BCKGRND_RECALL), 0);
    EXPECT_EQ(Slurp(out), package);
    EXPECT_EQ(Calls("Host", "GetODAFileRecordingInfo"), 1);
    EXPECT_FALSE(fs::exists(cacheDir));

    // On three discs: cached (0700), then used again without asking the daemon.
    m_backend.SetDiscs(c_serial, "77", {{1, 8192}, {2, 8192}, {3, package.size() - 16384}});
    EXPECT_EQ(recall(tlx::job_BCKGRND_RECALL), 0);
    EXPECT_EQ(Slurp(cached), package);
    EXPECT_EQ(fs::status(cacheDir).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(Calls("Host", "GetODAFileRecordingInfo"), 2);
    EXPECT_EQ(recall(tlx::job_BCKGRND_RECALL), 0);
    EXPECT_EQ(Slurp(out), package);
    EXPECT_EQ(Calls("Host", "GetODAFileRecordingInfo"), 2);

    // A short stale copy is removed and the cartridge read.
    std::ofstream(cached, std::ios::binary | std::ios::trunc).write(package.data(), 4096);
    EXPECT_EQ(recall(tlx::job_BCKGRND_RECALL), 0);
    EXPECT_EQ(Slurp(out), package);
    EXPECT_FALSE(fs::exists(cached));

    // A barcode that is not one path component names no cache directory.
    drive->GetMedium()->SetBarcode("../BC0001");
    log_EventCapture events;
    EXPECT_EQ(recall(tlx::job_BCKGRND_RECALL), 0);
    EXPECT_EQ(Slurp(out), package);
    EXPECT_TRUE(HasEvent(events, "cannot name a cache directory"));
    EXPECT_FALSE(fs::exists(g_cmn.dirs.diskbuf.Str() + "/job_BCKGRND_RECALL_.."));
    drive->GetMedium()->SetBarcode("BC0001");

    // No package on the cartridge: the recall fails with the missing file.
    ::unlink(packagePath.c_str());
    bea_RemoveTree(cacheDir);
    EXPECT_EQ(recall(tlx::job_RECALL), ENOENT);
    drive->Close();
}

namespace
{

using Entry = std::tuple<UInt64_t, UInt64_t, UInt32_t>;

// A migration written to the cartridge as the migration thread writes it: the data file
// "<migration id>" of stamped blocks, each recorded in the volume's on-disk FRI.
void MigrateToCartridge(bea_ODSVolume* a_vol, df_FRI& a_fri, const std::string& a_mountDir,
                        UInt64_t a_migId, const std::vector<std::pair<UInt64_t, size_t>>& a_files)
{
    const UInt32_t bs = a_vol->GetBlockSize();
    cmn_File file{cmn_Path(a_mountDir + "/" + std::to_string(a_migId))};
    a_vol->SetCalcPosition(UInt32_t(0));
    delete[] a_fri.MediumVolumeStart(a_vol->GetVolumeID(), 0, a_migId, 1, 42, 1, nullptr, nullptr,
                                     true);
    for (auto& b : PackageBlocks(a_vol->GetVolumeID(), bs, a_migId, a_files))
    {
        const UInt32_t pos = UInt32_t(a_vol->GetPosition() / bs);
        a_fri.BlockScan(b.data());
        a_vol->WriteFile(&file, b.data());
        bool flush = false;
        a_fri.BlockWritten(pos, flush);
        if (flush)
            a_fri.DataFlushed();
    }
    a_fri.MediumVolumeEnd(0, UInt32_t(a_vol->GetPosition()));
    a_fri.DataFlushed();
}

// Names and sizes of the cartridge's files.
std::map<std::string, uintmax_t> Listing(const std::string& a_dir)
{
    std::map<std::string, uintmax_t> out;
    for (const auto& e : fs::directory_iterator(a_dir))
        out[e.path().filename().string()] = e.is_regular_file() ? e.file_size() : 0;
    return out;
}

// The cartridge in the drive, the agent holding it and the partition's catalogue stand-in.
class ODAResync : public ODA
{
protected:
    void SetUp() override
    {
        ODA::SetUp();
        Insert();
        ASSERT_NE(OpenInit(4096), nullptr);
        m_shared.reset(m_drive.release());
        m_vol = dynamic_cast<bea_ODSVolume*>(m_shared->GetMedium()->GetVolume(1));
        m_shared->GetMedium()->SetMediumKey(42);
        // The usage report finds a resource manager that answers at once.
        auto* rm = new EjectRM_i();
        PortableServer::ObjectId_var rmId = RootPoa()->activate_object(rm);
        rm->_remove_ref();
        CORBA::Object_var rmObj = RootPoa()->id_to_reference(rmId.in());
        Bind(ipc_Corba::PathRM(), rmObj.in());
        tlx::i_Resource_t res{};
        res.medVolNr = 1;
        res.mediumFamily = mf_ODA;
        res.blockSize = 4096;
        m_bea.InstallResources(m_shared, res, tlx::job_RESYNC, 0, 0);
        m_fsc = new peer_FSC_i(m_script);
        m_fscRef = m_fsc->_this();
    }
    void TearDown() override
    {
        PortableServer::POA_var poa = m_fsc->_default_POA();
        PortableServer::ObjectId_var id = poa->servant_to_id(m_fsc);
        poa->deactivate_object(id.in());
        m_fsc->_remove_ref();
        Unbind(ipc_Corba::PathRM());
        g_cmn.envVar.TEMP_FSC_RESYNC = false;
        m_bea.SetAborted(true);
        m_shared->Close();
        ODA::TearDown();
    }
    std::string FRIFile() const
    {
        return MountDir() + "/" + m_vol->GetVolumeID().ToString() + "-FRI";
    }
    // One resync; the error code it ended with (0: none) and the highest file id.
    int Resync(bool a_fromData, UInt64_t& a_max)
    {
        a_max = 0;
        return CodeOf(
            [&]
            {
                bea_FRIThread t(m_bea, m_shared.get(), a_fromData, m_fscRef.in());
                t.KeepDrive(m_shared);
                t.Run(&a_max);
            });
    }
    std::vector<Entry> Entries(size_t a_from = 0) const
    {
        std::vector<Entry> out;
        const std::vector<df_CatalogEntry_t> all = m_fsc->Entries();
        for (size_t i = a_from; i < all.size(); ++i)
            out.emplace_back(all[i].idFile, all[i].migId, all[i].volNum);
        return out;
    }

    i_BackEndAgent_i m_bea;
    std::shared_ptr<bea_Drive> m_shared;
    bea_ODSVolume* m_vol = nullptr;
    peer_Script m_script;
    peer_FSC_i* m_fsc = nullptr;
    tlx::i_FSC_var m_fscRef;
};

} // namespace

// The servant's information on the cartridge's volume, as the migration's FRI check asks it
// before a rebuild: the partition name is a copy in the answer (the answer had taken over a
// buffer of the call's own stack and freed it with itself: a crash).
TEST_F(ODAResync, VolumeInformationOfTheCartridge)
{
    tlx::i_VolInfo_t_var info = m_bea.GetVolInfo(1);
    EXPECT_EQ(std::string(info->medVolID.in()), m_vol->GetVolumeID().ToString());
    EXPECT_EQ(info->volNum, 1);
    EXPECT_STREQ(info->partname.in(), "part1");
}

TEST_F(ODAResync, CartridgeWithAndWithoutMigrationFiles)
{
    UInt64_t max = 1;
    // No migration file: no pass, nothing reaches the catalogue.
    EXPECT_EQ(Resync(true, max), 0);
    EXPECT_TRUE(Entries().empty());
    EXPECT_EQ(max, 0u);

    df_FRI fri(m_vol->GetPartitionID(), m_vol->GetPoolID(), 4096, false, m_vol->GetVolumeID());
    MigrateToCartridge(m_vol, fri, MountDir(), 501, {{5011, 1000}, {5012, 20000}});
    MigrateToCartridge(m_vol, fri, MountDir(), 502, {{5021, 9000}});
    // A file that is no migration is passed over.
    std::ofstream(MountDir() + "/notes") << "not a migration";
    const std::string kept = df_FRIPath(m_vol->GetVolumeID().ToString(), false);
    ASSERT_TRUE(fs::exists(kept));

    // Open: from its FRI the answer is 14016; from its data every file, the kept FRI rebuilt.
    EXPECT_EQ(Resync(false, max), ie_BEA_FRI);
    EXPECT_EQ(Resync(true, max), 0);
    std::vector<Entry> fromData = Entries();
    std::sort(fromData.begin(), fromData.end());
    EXPECT_EQ(fromData, (std::vector<Entry>{{5011, 501, 1}, {5012, 501, 1}, {5021, 502, 1}}));
    EXPECT_EQ(max, 5021u);
    EXPECT_FALSE(Slurp(kept).empty());
    EXPECT_FALSE(fs::exists(kept + ".new"));

    // Closed (with the rebuilt FRI): the FRI on the cartridge gives the same entries.
    bea_FRIThread::FRIWriteToTape(m_bea, *m_shared->GetMedium(), *m_vol);
    ASSERT_TRUE(fs::exists(FRIFile()));
    ASSERT_TRUE(m_vol->IsClosed());
    size_t before = m_fsc->Entries().size();
    EXPECT_EQ(Resync(false, max), 0);
    std::vector<Entry> fromFRI = Entries(before);
    std::sort(fromFRI.begin(), fromFRI.end());
    EXPECT_EQ(fromFRI, fromData);
    EXPECT_EQ(max, 5021u);

    // TEMP_FSC_RESYNC reads the data instead and leaves the cartridge as it was.
    const auto listing = Listing(MountDir());
    const std::string cartFRI = Slurp(FRIFile());
    g_cmn.envVar.TEMP_FSC_RESYNC = true;
    before = m_fsc->Entries().size();
    EXPECT_EQ(Resync(false, max), 0);
    std::vector<Entry> temp = Entries(before);
    std::sort(temp.begin(), temp.end());
    EXPECT_EQ(temp, fromData);
    EXPECT_EQ(Listing(MountDir()), listing);
    EXPECT_EQ(Slurp(FRIFile()), cartFRI);
    EXPECT_TRUE(m_vol->IsClosed());
    g_cmn.envVar.TEMP_FSC_RESYNC = false;

    // Without the cartridge's mount directory: 14019 before anything is read.
    fs::rename(MountDir(), MountDir() + ".away");
    before = m_fsc->Entries().size();
    EXPECT_EQ(Resync(true, max), ie_BEA_MEDERR);
    EXPECT_EQ(m_fsc->Entries().size(), before);
    fs::rename(MountDir() + ".away", MountDir());
}

TEST_F(ODAResync, AFailedFRIWriteLeavesTheCartridgeOpen)
{
    df_FRI fri(m_vol->GetPartitionID(), m_vol->GetPoolID(), 4096, false, m_vol->GetVolumeID());
    MigrateToCartridge(m_vol, fri, MountDir(), 601, {{6011, 30000}});
    const std::string kept = df_FRIPath(m_vol->GetVolumeID().ToString(), false);
    const uintmax_t friBytes = fs::file_size(kept);
    ASSERT_GT(friBytes, 1u);

    // The disc takes all but the FRI's last byte: the write fails and no FRI is left.
    struct rlimit old = {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit lim = old;
    lim.rlim_cur = friBytes - 1;
    void (*oldHandler)(int) = ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
    const int code =
        CodeOf([&] { bea_FRIThread::FRIWriteToTape(m_bea, *m_shared->GetMedium(), *m_vol); });
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(code, ie_MEDIUM_OVERFLOW);
    EXPECT_FALSE(fs::exists(FRIFile()));
    EXPECT_FALSE(fs::exists(FRIFile() + ".part"));
    EXPECT_FALSE(m_vol->IsClosed());
    EXPECT_EQ(fs::file_size(kept), friBytes);

    // A temporary FRI left by a close that was killed is no migration file and is replaced.
    std::ofstream(FRIFile() + ".part") << std::string(4096, 'p');
    UInt64_t max = 0;
    EXPECT_EQ(Resync(true, max), 0);
    EXPECT_EQ(Entries(), (std::vector<Entry>{{6011, 601, 1}}));
    bea_FRIThread::FRIWriteToTape(m_bea, *m_shared->GetMedium(), *m_vol);
    EXPECT_FALSE(fs::exists(FRIFile() + ".part"));
    EXPECT_TRUE(m_vol->IsClosed());
    const size_t before = m_fsc->Entries().size();
    EXPECT_EQ(Resync(false, max), 0);
    EXPECT_EQ(Entries(before), (std::vector<Entry>{{6011, 601, 1}}));
}
