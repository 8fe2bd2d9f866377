// The ODA paths of the fault sweep: each data path of the agent on Sony ODA cartridges run once
// to count what reaches the cartridges (the drive SDK's calls through the optical interface
// daemon's stand-in, the operations on the mounted file systems), then once per (operation,
// answer) with the drive backend's fault plan (lib/odasdk/tests/oda_fault.h) failing that
// operation, on fresh cartridges each time, each case checked by the independent media reader
// (sweep::ReadCartridges).
//
//   tlx_sweep_oda_tests                  a seeded sample (the seed is printed)
//   tlx_sweep_oda_tests --seed=N         the sample of seed N
//   tlx_sweep_oda_tests --case=NAME      one case (names as printed)
//   tlx_sweep_oda_tests --all            every case, and the table of outcomes
//   --sample=N                           cases per sample (default 25)
//   --debug                              the agent's debug lines (with --case)

#include "sweep_media.h"
#include "sweep_pick.h"
#include "sweep_run.h"

#include "bea_fri_testenv.h"
#include "bea_frithread.h"
#include "bea_mediumdup.h"
#include "bea_odsvolume.h"
#include "bea_recall.h"

#include "oda_backend.h"
#include "oda_fault.h"
#include "oda_paths.h"
#include "peer_fsc.h"
#include "peer_lif.h"
#include "peer_pm.h"
#include "peer_script.h"

#include "cmn.h"
#include "df_records.h"
#include "tlx_test_tmp.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <tuple>

using namespace fri_test;

namespace
{

using namespace sweep_run;
Options g_opt;

constexpr UInt64_t s_migId = 4711, s_earlierMig = 900;
const char* const s_partName = "sweepodapart";
constexpr unsigned s_caseSeconds = 60; // a case that has not ended by then hangs
constexpr std::size_t s_tests = 10;    // the sample is shared by the tests
const std::vector<std::pair<UInt64_t, size_t>> s_earlier = {{1, 5000}, {2, 40000}};
const std::vector<std::pair<UInt64_t, size_t>> s_files = {
    {11, 1000}, {12, 200000}, {13, 9000}, {14, 160000}, {15, 4000}};

// The two cartridges (serial numbers of 19 characters, the fourth a blank), the ones a medium
// change puts in their place, and the first one's room: a disc that fills behind the earlier
// migration and a few blocks of the case's, less the margin the capacity check keeps.
const char* const s_serial[2] = {"SWA CARTRIDGE000001", "SWA CARTRIDGE000002"};
const char* const s_other[2] = {"SWA OTHERCART000001", "SWA OTHERCART000002"};
const char* const s_barcode[2] = {"SWPODA1", "SWPODA2"};
constexpr UInt64_t s_GiB = 1ULL << 30;
const UInt64_t s_capacity[2] = {s_GiB + 10 * s_block, 10 * s_GiB};

struct Known
{
    const char* pattern;
    const char* cause;
};
// Faults a Part decides (fnmatch patterns over "case name: violation").
const std::vector<Known> s_known = {
    {"oda-*/c*#*:fs.write/*: told success, cartridge * reported full, not closed on the medium: "
     "its FRI kept on disk",
     "a cartridge that answers full to the close's FRI: the close goes on when the FRI's write-out "
     "fails and keeps the FRI on disk where the medium's end left no room for it, as at a tape's "
     "end (closing a volume: the volume is reported full before its FRI is written, a failed "
     "write-out is an event and the close goes on); on ODA the FRI file is the volume's closed "
     "mark, so the cartridge reads open while the catalogue holds it full"},
};

// Cases run by every sample besides its share: faults that were mended, each where it showed.
const std::vector<const char*> s_regressions = {
    // the file system unmounted before the migration's capacity check: the FRI check found the
    // empty mount point, asked the volume's information for a rebuild and crashed on its answer
    "oda-migrate/c0#*:sdk.GetInformation/UNMOUNTED",
    // unmounted at the open of the migration's data file: the file made in the empty mount
    // point, off the cartridge
    "oda-migrate/c*#*:fs.open/UNMOUNTED",
};

// One case: a path, the cartridge and the number of the operation failed there, the answer.
struct Case
{
    std::string path;
    int cart = 0;
    std::size_t k = 0;
    std::string kind;
    oda_Fault_e fault = odf_COUNT;
    std::string Name() const
    {
        return path + "/c" + std::to_string(cart) + "#" + std::to_string(k) + ":" + kind + "/" +
               oda_FaultName(fault);
    }
};

struct Result
{
    bool success = false;
    std::vector<std::string> violations;
    std::vector<std::string> known;
};

std::string MountDir(int a_i)
{
    return oda_MountDir(s_serial[a_i]);
}

std::string FriDir()
{
    return g_cmn.dirs.fri.Str();
}

// The optical interface daemon's stand-in, in this process.
peer_LIF_i* s_lif = nullptr;
// Files a case made in an unmounted cartridge's mount directory (Rig::Disarm).
std::vector<std::string> s_strays;

// Two ODA drives with a cartridge each, mounted, behind fault plans.
struct Rig
{
    Rig()
    {
        oda_Backend backend;
        for (int i = 0; i < 2; ++i)
        {
            const std::string drive = "oda" + std::to_string(i);
            backend.AddDrive(drive, "DRVSWP" + std::to_string(i));
            backend.Unload(drive);
            for (const char* id : {s_serial[i], s_other[i]})
            {
                backend.AddCartridge(id, 0xE2, s_capacity[i]);
                backend.SetCartridge(id, "numberOfDiscs", "1");
                backend.SetCartridge(id, "index", "0");
                backend.SetCartridge(id, "usedFromFiles", "1");
            }
            backend.Load(drive, s_serial[i]);
            s_lif->MountCartridgeByDriveName_ODA(("/dev/" + drive).c_str());
            ClearDir(MountDir(i));
            plan[i] = std::make_unique<oda_FaultPlan>(drive, s_serial[i], MountDir(i), s_other[i]);
        }
    }
    ~Rig()
    {
        CloseDrives();
        for (auto& p : plan)
            p.reset();
    }
    void CloseDrives()
    {
        for (auto& d : drive)
        {
            if (d)
                d->Close();
            d.reset();
        }
    }
    void Open(int a_i)
    {
        if (drive[a_i] && drive[a_i]->GetMedium() != nullptr)
            return;
        drive[a_i].reset(bea_Drive::CreateDrive(mf_ODA));
        drive[a_i]->Open("/dev/oda" + std::to_string(a_i), true, s_barcode[a_i], false);
        if (drive[a_i]->GetMedium() == nullptr)
            throw zyn_Error(ie_PRECONDITION, "no cartridge mounted in the drive");
        drive[a_i]->GetMedium()->SetMediumKey(UInt32_t(s_mediumKey));
        Vol(a_i)->ReadVolInfoFromHeader();
    }
    bea_Volume* Vol(int a_i) const { return drive[a_i]->GetMedium()->GetVolume(1); }
    tlx::i_Resource_t Res(int a_i, UInt32_t a_off = 0, UInt32_t a_id = 0) const
    {
        tlx::i_Resource_t r = Resource(1, a_off, a_id, s_barcode[a_i]);
        r.mediumFamily = mf_ODA;
        return r;
    }
    void Arm(const Case* a_case, bool a_count)
    {
        for (int i = 0; i < 2; ++i)
        {
            if (a_case != nullptr && a_case->cart == i)
                plan[i]->Arm(a_case->k, a_case->fault);
            else if (a_case == nullptr && a_count)
                plan[i]->StartCounting();
        }
    }
    // Ends the case's plans; what the agent made in a mount directory while its cartridge was
    // not mounted (off the cartridge) goes into s_strays.
    void Disarm()
    {
        for (int i = 0; i < 2; ++i)
        {
            plan[i]->Disarm();
            for (const std::string& f : plan[i]->Strays())
                s_strays.push_back("cartridge " + std::to_string(i) + ": " + f +
                                   " written into its mount directory while not mounted");
        }
    }
    std::string Outcome(const Case* a_case) const
    {
        if (a_case == nullptr)
            return "";
        const oda_FaultPlan::Outcome o = plan[a_case->cart]->GetOutcome();
        return "operation " + std::to_string(o.op) + " " + o.kind +
               (o.fired ? "" : " not reached") + (o.ran ? ", ran" : "") + ": " + o.after;
    }

    std::shared_ptr<bea_Drive> drive[2];
    std::unique_ptr<oda_FaultPlan> plan[2];
};

// The cartridges and the on-disk FRI at one moment.
struct Image
{
    sweep::Cartridge carts[2];
    std::map<std::string, sweep::Bytes> fri;
};

Image Snapshot()
{
    Image im;
    for (int i = 0; i < 2; ++i)
        im.carts[i] = Files(MountDir(i));
    im.fri = Files(FriDir());
    return im;
}

// Puts an image on a fresh rig's cartridges and the FRI directory.
void Restore(const Image& a_im)
{
    for (int i = 0; i < 2; ++i)
    {
        ClearDir(MountDir(i));
        WriteFiles(MountDir(i), a_im.carts[i]);
    }
    ClearDir(FriDir());
    WriteFiles(FriDir(), a_im.fri);
}

sweep::Media Read(const Image& a_im)
{
    return sweep::ReadCartridges({a_im.carts[0], a_im.carts[1]}, a_im.fri);
}

// What holds whatever the job was told: the cartridges follow the layout, each FRI describes only
// what the data files hold, what stood before the case stands.
void CheckCartridges(const Image& a_before, const Image& a_after, const sweep::Media& a_m,
                     bool a_success, std::vector<std::string>& a_v)
{
    const sweep::Media was = Read(a_before);
    const std::string caseFile = "migration file " + std::to_string(s_migId);
    // What a failed job left in its data file on a cartridge whose FRI does not count that
    // migration: nothing describes it (the next writer's check finds the file unlisted and
    // rebuilds the FRI from the data).
    const auto uncounted = [&](const std::string& a_p)
    {
        const std::size_t at = a_p.find(": volume ");
        if (a_success || a_p.compare(0, caseFile.size() + 1, caseFile + ":") != 0 ||
            at == std::string::npos)
            return false;
        const std::size_t c = std::stoul(a_p.substr(at + 9));
        if (c >= a_m.volumes.size())
            return false;
        for (const sweep::FriMigration& mig : a_m.volumes[c].fri.migs)
            if (mig.mig == s_migId)
                return false;
        return true;
    };
    for (const std::string& p : a_m.problems)
        if (!uncounted(p))
            a_v.push_back(p);
    for (std::size_t c = 0; c < a_m.volumes.size(); ++c)
    {
        const sweep::Volume& vol = a_m.volumes[c];
        const std::string tv = "cartridge " + std::to_string(c) + ": ";
        // A cut block at the end of the case's data file of a failed job is nothing an FRI counts.
        for (const std::string& p : vol.problems)
            if (!uncounted(p) && (a_success || p.find("partial block") == std::string::npos ||
                                  p.find(caseFile) == std::string::npos))
                a_v.push_back(p);
        for (const auto& f : a_before.carts[c])
        {
            const auto it = a_after.carts[c].find(f.first);
            // The close's temporary FRI goes; the case's data file may grow behind what it held.
            if (it == a_after.carts[c].end())
            {
                if (f.first.find("-FRI.part") == std::string::npos)
                    a_v.push_back(tv + "file " + f.first + " that stood before is gone");
                continue;
            }
            const bool grows = f.first == std::to_string(s_migId);
            if (grows ? it->second.size() < f.second.size() ||
                            !std::equal(f.second.begin(), f.second.end(), it->second.begin())
                      : it->second != f.second)
                a_v.push_back(tv + "file " + f.first + " that stood before changed");
        }
        if (a_success && vol.friPart)
            a_v.push_back(tv + "told success, the close's temporary FRI file is left");
        const sweep::Fri& fri = vol.fri;
        for (const std::string& p : fri.problems)
            a_v.push_back(tv + "FRI: " + p);
        if (!fri.present)
        {
            if (vol.dataEnd > 0 && (a_success || was.volumes[c].fri.present))
                a_v.push_back(tv + "data without an FRI (on the cartridge or on disk)");
            continue;
        }
        // A closed cartridge's FRI lists every file that has a part on it.
        if (vol.closed)
            for (const auto& f : a_m.files)
                if (std::find(f.second.volumes.begin(), f.second.volumes.end(), int(c)) !=
                        f.second.volumes.end() &&
                    Listed(fri, f.first.first, f.first.second) == nullptr)
                    a_v.push_back(tv + "closed, its FRI does not list file " +
                                  std::to_string(f.first.second));
        for (const sweep::FriMigration& mig : fri.migs)
        {
            const auto blocks = vol.migBlocks.find(mig.mig);
            const UInt64_t bytes = blocks == vol.migBlocks.end() ? 0 : blocks->second * s_block;
            // The end record counts the bytes of the migration's file on this cartridge.
            if (mig.ended && (mig.endPos > bytes || (vol.closed && mig.endPos != bytes)))
                a_v.push_back(tv + "FRI migration " + std::to_string(mig.mig) + " ends at " +
                              std::to_string(mig.endPos) + ", its file has " +
                              std::to_string(bytes) + " bytes");
            for (const sweep::FriFile& ff : mig.fileRecs)
            {
                const std::string what = tv + "FRI file " + std::to_string(ff.id) + ": ";
                if (CheckFriFile(a_m, ff, int(c), "cartridge", what, a_v) == nullptr)
                    continue;
                if (blocks == vol.migBlocks.end() || ff.endPos >= blocks->second)
                    a_v.push_back(what + "ends at " + std::to_string(ff.endPos) +
                                  " behind its migration's file");
            }
        }
    }
    CheckEarlier(a_m, s_earlierMig, s_earlier, a_v);
}

// Told success: every cartridge the job reported full (a_full, the volumes' UUIDs) is closed on
// the medium; one left open keeps its FRI on disk.
void CheckClosed(const sweep::Media& a_m, const std::vector<std::string>& a_full, bool a_success,
                 std::vector<std::string>& a_v)
{
    for (std::size_t c = 0; a_success && c < a_m.volumes.size(); ++c)
    {
        const sweep::Volume& vol = a_m.volumes[c];
        if (vol.closed ||
            std::find(a_full.begin(), a_full.end(), sweep::UUIDText(vol.vol)) == a_full.end())
            continue;
        a_v.push_back("told success, cartridge " + std::to_string(c) +
                      " reported full, not closed on the medium: " +
                      (vol.fri.present ? "its FRI kept on disk" : "no FRI of it anywhere"));
    }
}

// A job stand-in, activated for one case.
struct Job
{
    Job()
    {
        tlx::i_JobParams p{};
        p.jobType = tlx::job_RECALL;
        job = new TestJob(p);
        PortableServer::ObjectId_var oid = tlx_NamingFixture::RootPoa()->activate_object(job);
        CORBA::Object_var obj = tlx_NamingFixture::RootPoa()->id_to_reference(oid);
        ref = tlx::i_Job::_narrow(obj);
    }
    ~Job()
    {
        PortableServer::ObjectId_var oid = tlx_NamingFixture::RootPoa()->servant_to_id(job);
        tlx_NamingFixture::RootPoa()->deactivate_object(oid);
        job->_remove_ref();
    }
    TestJob* job;
    tlx::i_Job_var ref;
};

// A job's body at most s_caseSeconds (sweep_run::RunBounded).
int RunBounded(i_BackEndAgent_i& a_bea, const std::function<int()>& a_body, Result& a_r)
{
    return sweep_run::RunBounded(a_bea, s_caseSeconds, a_body, a_r.violations);
}

void Say(const char* a_what, const std::string& a_text)
{
    if (!g_opt.only.empty())
        std::printf("%s%s\n", a_what, a_text.c_str());
}

// Runs a_body as the job of a fresh agent, the case armed on a_rig's drives, and says its status
// (see RunBounded, which it returns) with what the drive did.
int RunJob(Rig& a_rig, const Case* a_case, bool a_count, Result& a_r,
           const std::function<int(i_BackEndAgent_i&)>& a_body)
{
    int status = -1;
    {
        Job job;
        auto bea = std::make_unique<i_BackEndAgent_i>();
        bea->SetJobRef(job.ref);
        a_rig.Arm(a_case, a_count);
        status = RunBounded(
            *bea, [&] { return a_body(*bea); }, a_r);
        a_rig.CloseDrives();
    }
    Say("status ", std::to_string(status) + "; " + a_rig.Outcome(a_case));
    a_rig.Disarm();
    return status;
}

class SweepODA : public RMSuite
{
protected:
    static void SetUpTestSuite()
    {
        RMSuite::SetUpTestSuite();
        s_lif = new peer_LIF_i();
        PortableServer::ObjectId_var oid = RootPoa()->activate_object(s_lif);
        CORBA::Object_var obj = RootPoa()->id_to_reference(oid);
        Bind(ipc_Corba::PathLIF(g_cmn.si.hostName, "Host"), obj);
    }
    static void TearDownTestSuite()
    {
        PortableServer::ObjectId_var oid = RootPoa()->servant_to_id(s_lif);
        RootPoa()->deactivate_object(oid);
        s_lif->_remove_ref();
        s_lif = nullptr;
        RMSuite::TearDownTestSuite();
    }
    void SetUp() override
    {
        RMSuite::SetUp();
        cmn_CreatePath(g_cmn.dirs.diskbuf);
        cmn_CreatePath(g_cmn.dirs.fri);
        cmn_CreatePath(g_cmn.dirs.tmp + "fri");
        m_pool = cmn_UUID_t::New();
        m_part = cmn_UUID_t::New();
    }

    std::string DiskBuffer(UInt64_t a_bufId) const
    {
        return (g_cmn.dirs.diskbuf + std::to_string(a_bufId)).Str();
    }

    // Fresh cartridges as a migration finds them: both initialised, cartridge 0 with an earlier
    // migration (its FRI on disk) and a disc that the case's migration fills after a few blocks.
    std::unique_ptr<Rig> FreshCartridges()
    {
        ClearDir(FriDir());
        ClearDir((g_cmn.dirs.tmp + "fri").Str());
        auto rig = std::make_unique<Rig>();
        for (int i = 0; i < 2; ++i)
        {
            rig->Open(i);
            bea_VolInfo_t vi = bea_test::NewVolInfo(s_block);
            vi.poolID = m_pool;
            vi.partID = m_part;
            rig->Vol(i)->Init(vi);
            rig->Vol(i)->ReadVolInfoFromHeader();
        }
        // The earlier migration as the migration thread writes it: its data file of stamped
        // blocks, each recorded in the volume's on-disk FRI.
        bea_Volume* v = rig->Vol(0);
        auto* oda = dynamic_cast<bea_ODSVolume*>(v);
        df_FRI fri(m_part, m_pool, s_block, false, v->GetVolumeID());
        cmn_File file{cmn_Path(MountDir(0) + "/" + std::to_string(s_earlierMig))};
        oda->SetCalcPosition(UInt32_t(0));
        delete[] fri.MediumVolumeStart(v->GetVolumeID(), 0, s_earlierMig, 1, UInt32_t(s_mediumKey),
                                       1, nullptr, nullptr, true);
        for (Block& b : MigrationBlocks(s_earlierMig, s_earlier))
        {
            std::memcpy(b.data() + 32, v->GetVolumeID().GetBytes(), 16);
            const UInt32_t pos = UInt32_t(v->GetPosition() / s_block);
            fri.BlockScan(b.data());
            v->WriteFile(&file, b.data());
            bool flush = false;
            fri.BlockWritten(pos, flush);
            if (flush)
                fri.DataFlushed();
        }
        fri.MediumVolumeEnd(0, UInt32_t(v->GetPosition()));
        fri.DataFlushed();
        file.CloseF();
        rig->CloseDrives();
        return rig;
    }

    // The migration of s_files from the disk buffer to cartridge 0, cartridge 1 handed on request.
    Result Migrate(Rig& a_rig, const Case* a_case, bool a_count = false, Image* a_after = nullptr)
    {
        Result r;
        const Image before = Snapshot();
        const UInt64_t bufId = 7000 + UInt64_t(++m_buf);
        {
            const std::vector<Block> mig = MigrationBlocks(s_migId, s_files);
            std::ofstream f(DiskBuffer(bufId), std::ios::binary);
            for (const Block& b : mig)
                f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
        }
        tlx::i_CompletionStatus_e st = tlx::i_UNKNOWN;
        s_rm->Reset();
        {
            Job job;
            auto bea = std::make_unique<i_BackEndAgent_i>();
            bea->SetJobRef(job.ref);
            a_rig.Arm(a_case, a_count);
            bool handed = false;
            job.job->onNewResources = [&]
            {
                // One more cartridge is all there is: a third request finds none.
                if (std::exchange(handed, true))
                {
                    bea->AbortJob();
                    return;
                }
                try
                {
                    a_rig.Open(1);
                    bea->InstallResources(a_rig.drive[1], a_rig.Res(1), tlx::job_MIGRATION, bufId,
                                          s_migId);
                }
                catch (const zyn_BaseException& e)
                {
                    Say("the second cartridge: ", e.GetFriendly());
                    bea->AbortJob();
                }
            };
            try
            {
                a_rig.Open(0);
                bea->InstallResources(a_rig.drive[0], a_rig.Res(0), tlx::job_MIGRATION, bufId,
                                      s_migId);
                bea->Migrate();
                const auto done = job.job->WaitDone(1, s_caseSeconds);
                if (done.empty())
                {
                    r.violations.push_back("no completion within " + std::to_string(s_caseSeconds) +
                                           " s");
                    bea->AbortJob();
                }
                else
                {
                    st = done[0];
                }
            }
            catch (const zyn_BaseException& e)
            {
                Say("raised ", e.GetFriendly());
            }
            catch (const tlx::i_ZynException& e)
            {
                Say("raised ", e.errorText.in());
            }
            catch (const CORBA::Exception& e)
            {
                Say("raised ", e._name());
            }
            bea->ThreadCounter().WaitAllEnd(s_caseSeconds);
            job.job->onNewResources = nullptr;
            a_rig.CloseDrives();
        }
        ::unlink(DiskBuffer(bufId).c_str());
        const std::string outcome = a_rig.Outcome(a_case);
        a_rig.Disarm();
        r.success = st == tlx::i_SUCCEDED;
        const Image after = Snapshot();
        if (a_after != nullptr)
            *a_after = after;
        const sweep::Media m = Read(after);
        CheckCartridges(before, after, m, r.success, r.violations);
        CheckClosed(m, s_rm->Full(), r.success, r.violations);
        Say("status ", std::to_string(int(st)) + "; " + outcome);
        if (!r.success)
            return r;
        CheckToldWritten(
            m, s_migId, s_files, "cartridges", "cartridge",
            [&](UInt64_t a_id)
            {
                sweep::Bytes got;
                return RecallOne(a_rig, m, a_id, nullptr, got);
            },
            r.violations);
        return r;
    }

    // Recalls one file with a fresh agent to the disk buffer; the failure ("" on success:
    // a_bytes).
    std::string RecallOne(Rig& a_rig, const sweep::Media& a_m, UInt64_t a_id, const Case* a_case,
                          sweep::Bytes& a_bytes, bool a_count = false)
    {
        const auto it = a_m.files.find({s_migId, a_id});
        if (it == a_m.files.end())
            return "not on the cartridges";
        const int cart = it->second.headerVolume;
        const UInt64_t bufId = 8000 + UInt64_t(++m_buf);
        std::string failure;
        {
            Job job;
            auto bea = std::make_unique<i_BackEndAgent_i>();
            bea->SetJobRef(job.ref);
            const auto give = [&](int a_c, UInt32_t a_off)
            {
                a_rig.Open(a_c);
                bea->InstallResources(a_rig.drive[a_c], a_rig.Res(a_c, a_off, UInt32_t(a_id)),
                                      tlx::job_RECALL, bufId, s_migId);
            };
            a_rig.Arm(a_case, a_count);
            job.job->onNewResources = [&] { give(1, 0); };
            Result bounded;
            const int st = RunBounded(
                *bea,
                [&]
                {
                    give(cart, it->second.headerPos);
                    bea_RecallThread t(*bea, a_rig.drive[cart].get());
                    t.Recall();
                    return 0;
                },
                bounded);
            if (!bounded.violations.empty())
                failure = "hang: " + bounded.violations[0];
            else if (st != 0)
                failure = "failed: " + std::to_string(-st);
            job.job->onNewResources = nullptr;
            a_rig.CloseDrives();
        }
        Say("recall ", failure + "; " + a_rig.Outcome(a_case));
        a_rig.Disarm();
        const sweep::Bytes out = ReadAll(DiskBuffer(bufId));
        ::unlink(DiskBuffer(bufId).c_str());
        if (!failure.empty())
            return failure;
        const std::string e = DeliveredFile(out, s_block, s_migId, a_id, a_bytes);
        return e.empty() ? "" : "told success: " + e;
    }

    // The recall path of one file over the golden image of a clean migration.
    Result Recall(const Image& a_golden, UInt64_t a_id, const Case* a_case, bool a_count = false,
                  std::unique_ptr<Rig>* a_rig = nullptr)
    {
        Result r;
        auto rig = std::make_unique<Rig>();
        Restore(a_golden);
        sweep::Bytes got;
        const std::string e = RecallOne(*rig, Read(a_golden), a_id, a_case, got, a_count);
        r.success = e.empty();
        if (!r.success && e.compare(0, 7, "failed:") != 0)
            r.violations.push_back("recall " + e);
        const auto f = std::find_if(s_files.begin(), s_files.end(),
                                    [&](const auto& a_f) { return a_f.first == a_id; });
        if (r.success && got != Pattern(f->second, UInt8_t(a_id)))
            r.violations.push_back("recall told success delivered other bytes");
        const Image after = Snapshot();
        for (int i = 0; i < 2; ++i)
            if (after.carts[i] != a_golden.carts[i])
                r.violations.push_back("the recall changed cartridge " + std::to_string(i));
        if (after.fri != a_golden.fri)
            r.violations.push_back("the recall changed the on-disk FRI");
        if (a_rig != nullptr)
            *a_rig = std::move(rig);
        return r;
    }

    // The close of the open cartridge 1 (job of the administrator) over the golden image.
    Result Close(const Image& a_golden, const Case* a_case, bool a_count = false,
                 std::unique_ptr<Rig>* a_rig = nullptr)
    {
        Result r;
        auto rig = std::make_unique<Rig>();
        Restore(a_golden);
        s_rm->Reset();
        const int status =
            RunJob(*rig, a_case, a_count, r,
                   [&](i_BackEndAgent_i& a_bea)
                   {
                       rig->Open(1);
                       a_bea.InstallResources(rig->drive[1], rig->Res(1), tlx::job_ADMIN, 1, 1);
                       a_bea.CloseMediumVolume(1);
                       return 0;
                   });
        r.success = status == 0 && r.violations.empty();
        const Image after = Snapshot();
        const sweep::Media m = Read(after);
        CheckCartridges(a_golden, after, m, r.success, r.violations);
        const sweep::Volume& v1 = m.volumes[1];
        const std::string kept = FriText(Read(a_golden).volumes[1].fri);
        CheckClosed(m, s_rm->Full(), r.success, r.violations);
        if (r.success && !v1.closed && !(v1.fri.present && FriText(v1.fri) == kept))
            r.violations.push_back("close told success: cartridge 1 not closed, the FRI kept on "
                                   "disk not whole");
        // The FRI on the cartridge is the one the migration kept, whole.
        if (v1.closed && FriText(v1.fri) != kept)
            r.violations.push_back("cartridge 1 closed with another FRI than the one kept");
        for (const auto& f : m.files)
        {
            const bool on1 = std::find(f.second.volumes.begin(), f.second.volumes.end(), 1) !=
                             f.second.volumes.end();
            if (on1 && v1.fri.present && Listed(v1.fri, f.first.first, f.first.second) == nullptr)
                r.violations.push_back("file " + std::to_string(f.first.second) +
                                       " on cartridge 1 not in its FRI");
        }
        if (a_rig != nullptr)
            *a_rig = std::move(rig);
        return r;
    }

    // The catalogue's resync of cartridge a_cart from its FRI file (the reader of the
    // cartridge's FRI) or from its data: told success, the catalogue got the entries of the clean
    // run and the on-disk FRI is the one the migration kept, record for record; a failure leaves
    // it as it was or none (a dirty end may leave the one rebuilt on the way); never an entry the
    // data do not give, never a change on the cartridges.
    Result Resync(const Image& a_golden, int a_cart, bool a_fromData, const Case* a_case,
                  bool a_count = false, std::unique_ptr<Rig>* a_rig = nullptr)
    {
        Result r;
        auto rig = std::make_unique<Rig>();
        Restore(a_golden);
        peer_Script script;
        auto* fsc = new peer_FSC_i(script);
        PortableServer::ObjectId_var fid = RootPoa()->activate_object(fsc);
        CORBA::Object_var fobj = RootPoa()->id_to_reference(fid);
        tlx::i_FSC_var fscRef = tlx::i_FSC::_narrow(fobj);
        auto* pm = new peer_PM_i(script);
        pm->SetFSC(fscRef);
        PortableServer::ObjectId_var pid = RootPoa()->activate_object(pm);
        CORBA::Object_var pobj = RootPoa()->id_to_reference(pid);
        Bind(ipc_Corba::PathPM(g_cmn.si.pmHostName, s_partName), pobj);
        s_rm->SetPartitionMaxFileID(0);
        const int status = RunJob(*rig, a_case, a_count, r,
                                  [&](i_BackEndAgent_i& a_bea)
                                  {
                                      rig->Open(a_cart);
                                      a_bea.InstallResources(rig->drive[a_cart], rig->Res(a_cart),
                                                             tlx::job_RESYNC, 1, 1);
                                      return int(a_bea.RecoverFSC(s_partName, a_fromData));
                                  });
        const std::vector<df_CatalogEntry_t> got = fsc->Entries();
        for (PortableServer::ServantBase* sv : {static_cast<PortableServer::ServantBase*>(fsc),
                                                static_cast<PortableServer::ServantBase*>(pm)})
        {
            PortableServer::ObjectId_var oid = RootPoa()->servant_to_id(sv);
            RootPoa()->deactivate_object(oid);
            sv->_remove_ref();
        }
        r.success = status == int(tlx::i_SUCCEDED);
        const bool dirty = status == int(tlx::i_RES_DIRTY);
        const Image after = Snapshot();
        for (int i = 0; i < 2; ++i)
            if (after.carts[i] != a_golden.carts[i])
                r.violations.push_back("the resync changed cartridge " + std::to_string(i));
        CheckKeptFris(a_golden.fri, after.fri, s_block, r.success, dirty, r.violations);
        Say("status ", std::to_string(status) + ", " + std::to_string(got.size()) + " entries");
        if (a_count)
            m_entries = got;
        else
            CheckEntries(m_entries, got, r.success, r.violations);
        if (a_rig != nullptr)
            *a_rig = std::move(rig);
        return r;
    }

    // The replication copy (a migration copy) of the migration's files over both cartridges into
    // the disk buffer: told success, each file whole and once with its bytes; never a change on
    // the cartridges or the on-disk FRI, nothing left behind but the output.
    Result ReplCopy(const Image& a_golden, const Case* a_case, bool a_count = false,
                    std::unique_ptr<Rig>* a_rig = nullptr)
    {
        Result r;
        auto rig = std::make_unique<Rig>();
        Restore(a_golden);
        const sweep::Media m = Read(a_golden);
        const sweep::File& first = m.files.at({s_migId, s_files[0].first});
        const std::string out = DiskBuffer(s_migId);
        ::unlink(out.c_str());
        const std::map<std::string, sweep::Bytes> bufBefore = Files(g_cmn.dirs.diskbuf.Str());
        int status = -1;
        {
            Job job;
            job.job->SetFiles(ReplFileList(s_files));
            auto bea = std::make_unique<i_BackEndAgent_i>();
            bea->SetJobRef(job.ref);
            const auto give = [&](int a_c, UInt32_t a_off)
            {
                rig->Open(a_c);
                bea->InstallResources(rig->drive[a_c], rig->Res(a_c, a_off), tlx::job_MIGCOPY, 1,
                                      s_migId);
            };
            // Cartridge 1 is the last medium: a further request is refused, as a job does.
            bool handed = false;
            job.job->onNewResources = [&]
            {
                if (std::exchange(handed, true))
                    throw tlx::i_ZynException(tlx::et_ZYN_ERROR, ie_PRECONDITION, "job",
                                              "no more media", 0);
                give(1, 0);
            };
            rig->Arm(a_case, a_count);
            status = RunBounded(
                *bea,
                [&]
                {
                    give(first.headerVolume, UInt32_t(first.headerPos));
                    bea_RecallThread t(*bea, rig->drive[first.headerVolume].get());
                    t.RecallReplCopy();
                    return 0;
                },
                r);
            job.job->onNewResources = nullptr;
            rig->CloseDrives();
        }
        Say("status ", std::to_string(status) + "; " + rig->Outcome(a_case));
        rig->Disarm();
        r.success = status == 0;
        const Image after = Snapshot();
        for (int i = 0; i < 2; ++i)
            if (after.carts[i] != a_golden.carts[i])
                r.violations.push_back("the replication copy changed cartridge " +
                                       std::to_string(i));
        if (after.fri != a_golden.fri)
            r.violations.push_back("the replication copy changed the on-disk FRI");
        const sweep::Bytes bytes = ReadAll(out);
        std::map<std::string, sweep::Bytes> bufAfter = Files(g_cmn.dirs.diskbuf.Str());
        bufAfter.erase(std::to_string(s_migId));
        if (bufAfter != bufBefore)
            r.violations.push_back("the replication copy left files in the disk buffer");
        ::unlink(out.c_str());
        if (r.success)
            CheckReplOutput(bytes, s_block, s_migId, s_files, r.violations);
        if (a_rig != nullptr)
            *a_rig = std::move(rig);
        return r;
    }

    // The duplication's files of volume a_uuid in the disk buffer (chunks, mark, lock).
    static std::map<std::string, sweep::Bytes> DupFiles(const std::string& a_uuid)
    {
        std::map<std::string, sweep::Bytes> out;
        for (const auto& f : Files(g_cmn.dirs.diskbuf.Str()))
            if (f.first.compare(0, a_uuid.size(), a_uuid) == 0)
                out.insert(f);
        return out;
    }

    // The duplication read of closed cartridge 0 (a_write false) or the write of a chunk set of
    // its volume to cartridge 1, started by the servant as the job starts it. A cartridge is no
    // tape: the duplication is refused, and honestly: the job is never told success, nothing is
    // written to the cartridges, the on-disk FRI or the disk buffer (the write's set stays whole).
    Result Dup(const Image& a_golden, bool a_write, const Case* a_case, bool a_count = false,
               std::unique_ptr<Rig>* a_rig = nullptr)
    {
        Result r;
        auto rig = std::make_unique<Rig>();
        Restore(a_golden);
        const int cart = a_write ? 1 : 0;
        const std::string uuid = sweep::UUIDText(Read(a_golden).volumes[0].vol);
        for (const auto& f : DupFiles(uuid))
            ::unlink((g_cmn.dirs.diskbuf + f.first).Str().c_str());
        // The set a read of a tape of that volume leaves: a header chunk and its completion mark.
        if (a_write)
        {
            const std::string mark =
                "tlx-voldup 1\nblock " + std::to_string(s_block) + "\nchunks 1\n65536\n";
            WriteFiles(g_cmn.dirs.diskbuf.Str(),
                       {{uuid + ".0", sweep::Bytes(65536, 'h')},
                        {uuid + ".done", sweep::Bytes(mark.begin(), mark.end())}});
        }
        const std::map<std::string, sweep::Bytes> bufBefore = Files(g_cmn.dirs.diskbuf.Str());
        tlx::i_CompletionStatus_e st = tlx::i_UNKNOWN;
        std::string raised;
        {
            Job job;
            auto bea = std::make_unique<i_BackEndAgent_i>();
            bea->SetJobRef(job.ref);
            rig->Arm(a_case, a_count);
            try
            {
                rig->Open(cart);
                tlx::i_Resource_t res = rig->Res(cart);
                res.medVolId = uuid.c_str();
                res.poolUUID = m_pool.ToString().c_str();
                bea->InstallResources(rig->drive[cart], res, tlx::job_ADMIN, 1, 1);
                if (a_write)
                    bea->VolDupWrite(0, false);
                else
                    bea->VolDupRead();
                const auto done = job.job->WaitDone(1, s_caseSeconds);
                if (done.empty())
                {
                    r.violations.push_back("hang: no completion within " +
                                           std::to_string(s_caseSeconds) + " s");
                    bea->AbortJob();
                }
                else
                {
                    st = done[0];
                }
            }
            catch (const zyn_BaseException& e)
            {
                raised = e.GetFriendly();
            }
            catch (const tlx::i_ZynException& e)
            {
                raised = e.errorText.in();
            }
            catch (const CORBA::Exception& e)
            {
                raised = e._name();
            }
            bea->SetAborted(true);
            if (!bea->ThreadCounter().WaitAllEnd(s_caseSeconds))
                r.violations.push_back("a thread of the agent did not end");
            rig->CloseDrives();
        }
        Say("status ", std::to_string(int(st)) + (raised.empty() ? "" : ", raised " + raised) +
                           "; " + rig->Outcome(a_case));
        rig->Disarm();
        r.success = st == tlx::i_SUCCEDED;
        if (r.success)
            r.violations.push_back("told success: a cartridge's volume cannot be duplicated");
        const Image after = Snapshot();
        for (int i = 0; i < 2; ++i)
            if (after.carts[i] != a_golden.carts[i])
                r.violations.push_back("the duplication changed cartridge " + std::to_string(i));
        if (after.fri != a_golden.fri)
            r.violations.push_back("the duplication changed the on-disk FRI");
        if (Files(g_cmn.dirs.diskbuf.Str()) != bufBefore)
            r.violations.push_back(a_write ? "the refused write changed the disk buffer (its set "
                                             "not left whole)"
                                           : "the refused read left files in the disk buffer");
        for (const auto& f : DupFiles(uuid))
            ::unlink((g_cmn.dirs.diskbuf + f.first).Str().c_str());
        if (a_rig != nullptr)
            *a_rig = std::move(rig);
        return r;
    }

    // The FRI job rebuilding the on-disk FRI of open cartridge 1 from its data (taken away
    // first): told success, the FRI the migration kept, record for record; a failed rebuild
    // leaves no partial FRI; never a change on the cartridges or another on-disk FRI.
    Result FriRebuild(const Image& a_golden, const Case* a_case, bool a_count = false,
                      std::unique_ptr<Rig>* a_rig = nullptr)
    {
        Result r;
        auto rig = std::make_unique<Rig>();
        const sweep::Media golden = Read(a_golden);
        const sweep::UUID vol = golden.volumes[1].vol;
        const std::string volText = sweep::UUIDText(vol);
        Image start = a_golden;
        start.fri.erase(volText);
        Restore(start);
        ClearDir((g_cmn.dirs.tmp + "fri").Str());
        const int status =
            RunJob(*rig, a_case, a_count, r,
                   [&](i_BackEndAgent_i& a_bea)
                   {
                       rig->Open(1);
                       tlx::i_VolInfoList_t list;
                       list.length(1);
                       list[0] = VolInfoOf(rig->Vol(1));
                       tlx::i_BoolList_t open;
                       open.length(1);
                       open[0] = true;
                       a_bea.InstallResources(rig->drive[1], rig->Res(1), tlx::job_RESYNC, 1, 1);
                       bea_FRIThread t(a_bea, rig->drive[1].get(), list, 0, true, &open, false,
                                       tlx::i_SV_NOTHING, false, false);
                       t.Run();
                       return int(t.GetStatus());
                   });
        r.success = status == int(tlx::i_SUCCEDED);
        const Image after = Snapshot();
        for (int i = 0; i < 2; ++i)
            if (after.carts[i] != a_golden.carts[i])
                r.violations.push_back("the FRI job changed cartridge " + std::to_string(i));
        const sweep::Bytes bytes = ReadAll(FriDir() + "/" + volText);
        const std::string want = FriText(golden.volumes[1].fri);
        const sweep::Fri got = sweep::ReadFri(bytes, s_block, vol);
        const bool same = got.present && got.problems.empty() && FriText(got) == want;
        Say("want ", want);
        Say("got  ", FriText(got));
        if (r.success && !same)
            r.violations.push_back(std::string("told success, the FRI rebuilt ") +
                                   (got.present ? "differs from the kept one" : "is not there"));
        if (!r.success && got.present && !same)
            r.violations.push_back("failed rebuild left a partial on-disk FRI");
        for (const auto& f : after.fri)
            if (f.first != volText && a_golden.fri.count(f.first) &&
                f.second != a_golden.fri.at(f.first))
                r.violations.push_back("the FRI job changed the on-disk FRI " + f.first);
        if (a_rig != nullptr)
            *a_rig = std::move(rig);
        return r;
    }

    // The image a clean migration leaves, the on-disk FRI with it.
    Image Golden()
    {
        std::unique_ptr<Rig> rig = FreshCartridges();
        Image golden;
        const Result clean = Migrate(*rig, nullptr, false, &golden);
        EXPECT_TRUE(clean.success) << "the migration without a fault fails";
        for (const std::string& v : clean.violations)
            ADD_FAILURE() << "the migration without a fault: " << v;
        golden.fri = Files(FriDir());
        return golden;
    }

    static std::vector<Case> CasesOf(const std::string& a_path, const Rig& a_rig)
    {
        std::vector<Case> out;
        for (int i = 0; i < 2; ++i)
        {
            const std::vector<std::string> ops = a_rig.plan[i]->Counted();
            for (std::size_t k = 0; k < ops.size(); ++k)
                for (int f = 0; f < odf_COUNT; ++f)
                    if (oda_FaultApplies(oda_Fault_e(f), ops[k]))
                        out.push_back(Case{a_path, i, k + 1, ops[k], oda_Fault_e(f)});
        }
        return out;
    }

    // Counts a path's operations with a clean run of a_run (the rig kept), then runs the picked
    // cases.
    // a_refused: the path is refused by design, the clean run too (honestly).
    void SweepCases(const std::string& a_path,
                    const std::function<Result(const Case*, bool, std::unique_ptr<Rig>*)>& a_run,
                    bool a_refused = false);

    cmn_UUID_t m_pool, m_part;
    unsigned m_buf = 0;
    std::vector<df_CatalogEntry_t> m_entries; // what a resync without a fault gives
};

Table g_table;

std::string PathOf(const std::string& a_path)
{
    return a_path.substr(0, a_path.find_last_not_of("0123456789-") + 1);
}

void Classify(const Case& a_c, Result& a_r)
{
    SplitKnown(a_c.Name(), s_known, a_r.violations, a_r.known);
    g_table[PathOf(a_c.path)][oda_FaultName(a_c.fault)].Count(a_r.success, !a_r.violations.empty(),
                                                              !a_r.known.empty());
}

void SweepODA::SweepCases(
    const std::string& a_path,
    const std::function<Result(const Case*, bool, std::unique_ptr<Rig>*)>& a_run, bool a_refused)
{
    std::unique_ptr<Rig> counted;
    s_strays.clear();
    const Result once = a_run(nullptr, true, &counted);
    ASSERT_NE(once.success, a_refused)
        << a_path << " without a fault " << (a_refused ? "is not refused" : "fails");
    ASSERT_TRUE(once.violations.empty()) << once.violations[0];
    std::vector<Case> all;
    for (const Case& c : CasesOf(a_path, *counted))
        if (g_opt.Wanted(c.Name()))
            all.push_back(c);
    counted.reset();
    std::printf("%s: %zu cases\n", a_path.c_str(), all.size());
    std::fflush(stdout);
    const std::vector<Case> picked =
        SweepPick(all, g_opt.sample / s_tests, g_opt.all, g_opt.only, g_opt.seed, s_regressions);
    for (const Case& c : picked)
    {
        Say("case ", c.Name());
        Result r = a_run(&c, false, nullptr);
        r.violations.insert(r.violations.end(), s_strays.begin(), s_strays.end());
        s_strays.clear();
        Classify(c, r);
        for (const std::string& k : r.known)
            std::printf("known     %s: %s\n", c.Name().c_str(), k.c_str());
        std::fflush(stdout);
        for (const std::string& v : r.violations)
            ADD_FAILURE() << "seed " << g_opt.seed << " case " << c.Name() << ": " << v;
    }
}

} // namespace

TEST_F(SweepODA, MigrationOverTwoCartridges)
{
    SweepCases("oda-migrate",
               [&](const Case* a_c, bool a_count, std::unique_ptr<Rig>* a_rig)
               {
                   std::unique_ptr<Rig> rig = FreshCartridges();
                   Result r = Migrate(*rig, a_c, a_count);
                   if (a_count && Files(MountDir(1)).count(std::to_string(s_migId)) == 0)
                       r.violations.push_back("the migration never reaches the second cartridge");
                   if (a_rig != nullptr)
                       *a_rig = std::move(rig);
                   return r;
               });
}

TEST_F(SweepODA, RecallOfEachFile)
{
    const Image golden = Golden();
    ASSERT_FALSE(HasFailure());
    for (const auto& f : s_files)
        SweepCases("oda-recall-" + std::to_string(f.first),
                   [&](const Case* a_c, bool a_count, std::unique_ptr<Rig>* a_rig)
                   { return Recall(golden, f.first, a_c, a_count, a_rig); });
}

TEST_F(SweepODA, CloseOfTheOpenCartridge)
{
    const Image golden = Golden();
    ASSERT_FALSE(HasFailure());
    SweepCases("oda-close", [&](const Case* a_c, bool a_count, std::unique_ptr<Rig>* a_rig)
               { return Close(golden, a_c, a_count, a_rig); });
}

TEST_F(SweepODA, FriReadOfTheClosedCartridge)
{
    const Image golden = Golden();
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(Read(golden).volumes[0].closed) << "the migration leaves cartridge 0 open";
    SweepCases("oda-fri-read", [&](const Case* a_c, bool a_count, std::unique_ptr<Rig>* a_rig)
               { return Resync(golden, 0, false, a_c, a_count, a_rig); });
}

TEST_F(SweepODA, ResyncFromTheDataOfTheClosedCartridge)
{
    const Image golden = Golden();
    ASSERT_FALSE(HasFailure());
    SweepCases("oda-resync-closed", [&](const Case* a_c, bool a_count, std::unique_ptr<Rig>* a_rig)
               { return Resync(golden, 0, true, a_c, a_count, a_rig); });
}

TEST_F(SweepODA, ResyncFromTheDataOfTheOpenCartridge)
{
    const Image golden = Golden();
    ASSERT_FALSE(HasFailure());
    SweepCases("oda-resync-open", [&](const Case* a_c, bool a_count, std::unique_ptr<Rig>* a_rig)
               { return Resync(golden, 1, true, a_c, a_count, a_rig); });
}

TEST_F(SweepODA, ReplicationCopyOverTwoCartridges)
{
    const Image golden = Golden();
    ASSERT_FALSE(HasFailure());
    SweepCases("oda-replcopy", [&](const Case* a_c, bool a_count, std::unique_ptr<Rig>* a_rig)
               { return ReplCopy(golden, a_c, a_count, a_rig); });
}

TEST_F(SweepODA, DuplicateReadIsRefusedUntouched)
{
    const Image golden = Golden();
    ASSERT_FALSE(HasFailure());
    SweepCases(
        "oda-dup-read",
        [&](const Case* a_c, bool a_count, std::unique_ptr<Rig>* a_rig)
        { return Dup(golden, false, a_c, a_count, a_rig); },
        true);
}

TEST_F(SweepODA, DuplicateWriteIsRefusedUntouched)
{
    const Image golden = Golden();
    ASSERT_FALSE(HasFailure());
    SweepCases(
        "oda-dup-write",
        [&](const Case* a_c, bool a_count, std::unique_ptr<Rig>* a_rig)
        { return Dup(golden, true, a_c, a_count, a_rig); },
        true);
}

TEST_F(SweepODA, FriRebuildOfTheOpenCartridge)
{
    const Image golden = Golden();
    ASSERT_FALSE(HasFailure());
    SweepCases("oda-fri-rebuild", [&](const Case* a_c, bool a_count, std::unique_ptr<Rig>* a_rig)
               { return FriRebuild(golden, a_c, a_count, a_rig); });
}

// The reader of a cartridge: the files of a migration file, a cut block, the FRI that closes it.
TEST(SweepODAMedia, ReadsACartridgeAndSeesACutBlock)
{
    sweep::Cartridge c;
    sweep::Bytes hdr(180, 0);
    const cmn_UUID_t vol = cmn_UUID_t::New();
    std::memcpy(&hdr[21], vol.GetBytes(), 16);
    hdr[85 + 1] = 0x80; // 32768, little-endian
    c[".header"] = hdr;
    sweep::Bytes data;
    for (Block& b : MigrationBlocks(s_migId, s_files))
    {
        std::memcpy(b.data() + 32, vol.GetBytes(), 16);
        data.insert(data.end(), b.begin(), b.end());
    }
    c[std::to_string(s_migId)] = data;
    sweep::Media m = sweep::ReadCartridges({c}, {});
    ASSERT_EQ(m.volumes.size(), 1u);
    EXPECT_TRUE(m.volumes[0].problems.empty()) << m.volumes[0].problems[0];
    EXPECT_EQ(m.volumes[0].blockSize, s_block);
    EXPECT_FALSE(m.volumes[0].closed);
    for (const auto& f : s_files)
    {
        const auto it = m.files.find({s_migId, f.first});
        ASSERT_TRUE(it != m.files.end()) << f.first;
        EXPECT_TRUE(it->second.Whole()) << f.first;
        EXPECT_EQ(it->second.bytes, Pattern(f.second, UInt8_t(f.first)));
    }
    // Half a block more: a partial block; a torn FRI does not close the volume.
    c[std::to_string(s_migId)].resize(data.size() + s_block / 2);
    c[sweep::UUIDText(m.volumes[0].vol) + "-FRI"] = sweep::Bytes(100, 1);
    m = sweep::ReadCartridges({c}, {});
    // The files are read in name order, and the FRI's name (the volume's UUID) may sort first.
    const std::vector<std::string>& p = m.volumes[0].problems;
    ASSERT_EQ(p.size(), 2u);
    const auto has = [&](const char* a_what)
    { return p[0].find(a_what) != std::string::npos || p[1].find(a_what) != std::string::npos; };
    EXPECT_TRUE(has("FRI file of 100 bytes")) << p[0] << "; " << p[1];
    EXPECT_TRUE(has("partial block")) << p[0] << "; " << p[1];
    EXPECT_FALSE(m.volumes[0].closed);
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    g_opt.sample = 25;
    if (const int rc = ReadArgs(argc, argv, "tlx_sweep_oda_tests", g_opt); rc >= 0)
        return rc;
    // The system root (the mount directories below its "/media/"), the drive backend and the
    // agent's directories of this run.
    const std::string root = tlx_TestTempDir("tlx_sweep_oda.");
    ::setenv("TLX_ROOT", root.c_str(), 1);
    ::setenv("TLX_ODA_BACKEND", (root + "/backend").c_str(), 1);
    g_cmn.Reload();
    cmn_CreatePath(cmn_Path(root + "/media"));
    Trace trace(g_opt);
    ::testing::UnitTest::GetInstance()->listeners().Append(new TablePrinter(g_table, g_opt));
    const int rc = RUN_ALL_TESTS();
    std::system(("rm -rf '" + root + "'").c_str());
    return rc;
}
