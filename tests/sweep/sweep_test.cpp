// The fault sweep: each data path of the agent run once to count its commands, then once per
// (command, answer) with the fault plan set on a fresh scripted tape, each case checked by the
// independent media reader (sweep_media.h).
//
//   tlx_sweep_tests                  a seeded sample (the seed is printed)
//   tlx_sweep_tests --seed=N         the sample of seed N
//   tlx_sweep_tests --case=NAME      one case (names as printed)
//   tlx_sweep_tests --all            every case, and the table of outcomes
//   --sample=N                       cases per sample (default 400)

#include "sweep_media.h"

#include "bea_fri_testenv.h"
#include "bea_frithread.h"
#include "bea_recall.h"
#include "scsi_be.h"
#include "scsi_fault.h"

#include "cmn.h"
#include "df_records.h"

#include <dirent.h>
#include <fnmatch.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <thread>
#include <utility>

using namespace bea_test;
using namespace fri_test;

namespace
{

::testing::Environment* const s_env = ::testing::AddGlobalTestEnvironment(new RootEnv);

struct SweepOptions
{
    bool all = false;
    std::uint64_t seed = 0;
    std::size_t sample = 400;
    std::string only;
};
SweepOptions g_opt;

constexpr UInt64_t s_migId = 4711, s_earlierMig = 900;
constexpr UInt64_t s_header = 65536 + s_block;
constexpr unsigned s_caseSeconds = 60; // a case that has not ended by then hangs
constexpr std::size_t s_tests = 7;     // the sample is shared by the tests

const std::vector<std::pair<UInt64_t, size_t>> s_earlier = {{1, 5000}, {2, 40000}};
const std::vector<std::pair<UInt64_t, size_t>> s_files = {
    {11, 1000}, {12, 200000}, {13, 9000}, {14, 160000}, {15, 4000}};

// Faults still open elsewhere: a case whose every violation matches a row here is reported as
// known, not as a failure. Patterns are fnmatch patterns over "case name: violation".
struct Known
{
    const char* pattern;
    const char* cause;
};
const std::vector<Known> s_known = {};

// Cases run by every sample besides its share (fnmatch patterns over case names): faults that
// were mended, each where it showed.
const char* const s_regressions[] = {
    // a set of WRITEs that lost the position, its data left behind the counted blocks
    "tape-migrate-queued/t0#*:0A/EOM_RESIDUE_PART",
    "tape-migrate-queued/t0#*:0A/ABORTED_COMMAND",
    "tape-migrate-queued/t0#*:0A/SESSION_LOST_RUN",
    // the put-back behind an early warning refused: the FRI took the drive's position
    "tape-migrate-queued/t0#*:2B/MEDIUM_ERROR",
    "tape-migrate-queued/t0#*:2B/RESERVATION_CONFLICT",
    // the close's file mark refused: its FRI went into the data area
    "tape-migrate*/t0#*:10/EOM_RESIDUE_WHOLE",
    "tape-close/*:10/VOLUME_OVERFLOW",
    // the rebuild's read failed (READ, READ POSITION): told success, files missing
    "tape-fri-rebuild/t1#34:08/MEDIUM_ERROR",
    "tape-fri-rebuild/t1#33:34/MEDIUM_ERROR",
    // end of data, a short block, a file mark answered once inside the data (the tape was cut
    // there), a file mark once at the header (told success without an FRI)
    "tape-fri-rebuild/t1#34:08/BLANK_CHECK",
    "tape-fri-rebuild/t1#34:08/READ_ILI",
    "tape-fri-rebuild/t1#34:08/READ_FILEMARK",
    "tape-fri-rebuild/t1#25:08/READ_FILEMARK",
};

// One case: a path, the tape and the number of the command failed there, the answer.
struct Case
{
    std::string path;
    int tape = 0;
    std::size_t k = 0;
    std::uint8_t op = 0;
    scsi_Fault_e fault = flt_COUNT;
    std::string Name() const
    {
        char op_[8];
        std::snprintf(op_, sizeof(op_), "%02X", op);
        return path + "/t" + std::to_string(tape) + "#" + std::to_string(k) + ":" + op_ + "/" +
               scsi_FaultName(fault);
    }
};

struct Result
{
    bool success = false; // the job or the recall said so
    std::vector<std::string> violations;
    std::vector<std::string> known;
};

// Two scripted tapes behind fault plans, drives opened on them.
struct Rig
{
    // a_queued: the drives take several commands at once, as an iSCSI target does.
    Rig(UInt64_t a_end0, bool a_queued)
    {
        static int s_n = 0;
        ++s_n;
        for (int i = 0; i < 2; ++i)
        {
            scsi_TapeModel::Options o;
            // Queued: a nominal size far beyond the end, so the capacity check lets the data
            // blocks go out in sets that run into the end unannounced.
            o.partitionsMB = {a_queued ? 600u : 64u};
            if (i == 0 && a_end0 != 0)
            {
                o.endBytes = a_end0;
                o.warningBytes = 20 * s_block;
            }
            name[i] = "sweep" + std::to_string(::getpid()) + "-" + std::to_string(s_n) + "-" +
                      std::to_string(i);
            model[i] = std::make_shared<scsi_TapeModel>(o);
            dev[i] = std::make_shared<scsi_ScriptedDevice>();
            plan[i] = scsi_FaultPlan::Install(model[i], *dev[i]);
            dev[i]->SetQueuing(a_queued);
            scsi_ScriptedDevice::Register(name[i], dev[i]);
            tapes[i].id = "script:" + name[i];
            tapes[i].barcode = "SWP00" + std::to_string(i + 1);
        }
    }
    ~Rig()
    {
        CloseDrives();
        for (int i = 0; i < 2; ++i)
            scsi_ScriptedDevice::Unregister(name[i]);
    }
    void CloseDrives()
    {
        for (Tape& t : tapes)
        {
            if (t.drive && t.Medium() != nullptr)
                t.drive->Close();
            t.drive.reset();
        }
    }
    void Open(int a_i)
    {
        Tape& t = tapes[a_i];
        if (t.drive && t.Medium() != nullptr)
            return;
        t.Open();
        t.Medium()->SetMediumKey(UInt32_t(s_mediumKey));
        t.Medium()->ChangeVolume(1, 0);
        t.Vol(1)->ReadVolInfoFromHeader();
    }
    std::vector<sweep::Bytes> Objects(int a_i) const { return model[a_i]->GetObjects(0); }
    // Writes an image straight into a fresh model (no plan, no count).
    void Load(int a_i, const std::vector<sweep::Bytes>& a_objs)
    {
        for (const sweep::Bytes& o : a_objs)
        {
            std::vector<std::uint8_t> cdb(6, 0);
            scsi_Request r;
            scsi_Reply rep;
            cdb[0] = o.empty() ? 0x10 : 0x0A;
            scsi_PutBE24(&cdb[2], o.empty() ? 1 : std::uint32_t(o.size()));
            r.cdb = cdb.data();
            r.cdbLength = 6;
            r.direction = o.empty() ? dir_NONE : dir_OUT;
            r.data = const_cast<std::uint8_t*>(o.data());
            r.dataLength = std::uint32_t(o.size());
            model[a_i]->Answer(r, rep);
        }
        std::vector<std::uint8_t> rewind(6, 0);
        rewind[0] = 0x01;
        scsi_Request r;
        scsi_Reply rep;
        r.cdb = rewind.data();
        r.cdbLength = 6;
        model[a_i]->Answer(r, rep);
    }

    std::string name[2];
    std::shared_ptr<scsi_TapeModel> model[2];
    std::shared_ptr<scsi_ScriptedDevice> dev[2];
    std::shared_ptr<scsi_FaultPlan> plan[2];
    Tape tapes[2];
};

// The files of a directory (name → bytes).
std::map<std::string, sweep::Bytes> Files(const std::string& a_dir)
{
    std::map<std::string, sweep::Bytes> out;
    DIR* d = ::opendir(a_dir.c_str());
    if (d == nullptr)
        return out;
    while (dirent* e = ::readdir(d))
    {
        const std::string n = e->d_name;
        if (n == "." || n == "..")
            continue;
        out[n] = ReadAll(a_dir + "/" + n);
    }
    ::closedir(d);
    return out;
}

void ClearDir(const std::string& a_dir)
{
    for (const auto& f : Files(a_dir))
        ::unlink((a_dir + "/" + f.first).c_str());
}

void WriteFiles(const std::string& a_dir, const std::map<std::string, sweep::Bytes>& a_files)
{
    for (const auto& f : a_files)
    {
        std::ofstream o(a_dir + "/" + f.first, std::ios::binary);
        o.write(reinterpret_cast<const char*>(f.second.data()), std::streamsize(f.second.size()));
    }
}

std::string FriDir()
{
    return g_cmn.dirs.fri.Str();
}

// The image of both tapes and the on-disk FRI at one moment.
struct Image
{
    std::vector<sweep::Bytes> tapes[2];
    std::map<std::string, sweep::Bytes> fri;
};

Image Snapshot(const Rig& a_rig)
{
    Image im;
    for (int i = 0; i < 2; ++i)
        im.tapes[i] = a_rig.Objects(i);
    im.fri = Files(FriDir());
    return im;
}

sweep::Media Read(const Image& a_im)
{
    return sweep::ReadTapes({a_im.tapes[0], a_im.tapes[1]}, a_im.fri);
}

// One letter per object (H header, R reserved, M mark, D data, F FRI, ? other) for --case.
std::string Layout(const std::vector<sweep::Bytes>& a_objs)
{
    std::string s;
    for (std::size_t i = 0; i < a_objs.size(); ++i)
    {
        const sweep::Bytes& o = a_objs[i];
        if (o.empty())
            s += 'M';
        else if (o.size() >= 12 && std::memcmp(o.data(), "ZYNBLK01", 8) == 0)
            s += o[11] == 'A' ? 'D' : 'F';
        else if (i == 0)
            s += 'H';
        else if (i == 1)
            s += 'R';
        else
            s += '?';
    }
    return s;
}

// The records of an FRI as one text, to compare two FRIs record for record.
std::string FriText(const sweep::Fri& a_f)
{
    std::string s = a_f.vol + " " + std::to_string(a_f.startPos) + ";";
    for (const sweep::FriMigration& m : a_f.migs)
    {
        s += " mig " + std::to_string(m.mig) + " " + std::to_string(m.startPos) + "-" +
             std::to_string(m.endPos) + (m.ended ? " ended" : " open") + " " +
             std::to_string(m.blocks) + "/" + std::to_string(m.files) + ":";
        for (const sweep::FriFile& f : m.fileRecs)
            s += " " + std::to_string(f.id) + "@" + std::to_string(f.startPos) + "+" +
                 std::to_string(f.startOffset) + "-" + std::to_string(f.endPos) + "/" +
                 std::to_string(f.size) + "f" + std::to_string(f.flags);
    }
    return s;
}

const sweep::FriFile* Listed(const sweep::Fri& a_fri, UInt64_t a_mig, UInt64_t a_id)
{
    for (const sweep::FriMigration& m : a_fri.migs)
        for (const sweep::FriFile& f : m.fileRecs)
            if (f.mig == a_mig && f.id == a_id)
                return &f;
    return nullptr;
}

// What holds whatever the job was told: the media follow the layout, each FRI describes only
// what the data hold, what stood before the case stands.
void CheckMedia(const Image& a_before, const Image& a_after, const sweep::Media& a_m,
                bool a_success, std::vector<std::string>& a_v)
{
    const sweep::Media was = Read(a_before);
    for (const std::string& p : a_m.problems)
        a_v.push_back(p);
    for (std::size_t v = 0; v < a_m.volumes.size(); ++v)
    {
        const sweep::Volume& vol = a_m.volumes[v];
        const std::string tv = "tape " + std::to_string(v) + ": ";
        // A torn block at the very end of the data of a failed job is nothing the FRI counts.
        for (const std::string& p : vol.problems)
        {
            const std::string last = "position " + std::to_string(vol.dataEnd - 1) + ":";
            if (!a_success && p.find(last) != std::string::npos)
                continue;
            a_v.push_back(p);
        }
        for (std::size_t i = 0; i < a_before.tapes[v].size(); ++i)
        {
            if (i >= a_after.tapes[v].size())
            {
                a_v.push_back(tv + "object " + std::to_string(i) + " that stood before is gone");
                break;
            }
            if (a_after.tapes[v][i] != a_before.tapes[v][i])
            {
                a_v.push_back(tv + "object " + std::to_string(i) + " that stood before changed");
                break;
            }
        }
        const sweep::Fri& fri = vol.fri;
        for (const std::string& p : fri.problems)
            a_v.push_back(tv + "FRI: " + p);
        if (!fri.present)
        {
            // A failed job may leave the blocks it wrote to a volume without an FRI (the close
            // rebuilds it from the data); an FRI that stood before is never lost.
            if (vol.dataEnd > 3 && (a_success || was.volumes[v].fri.present))
                a_v.push_back(tv + "data without an FRI (on the tape or on disk)");
            continue;
        }
        for (const sweep::FriMigration& mig : fri.migs)
        {
            if (mig.ended && mig.endPos > vol.dataEnd)
                a_v.push_back(tv + "FRI migration " + std::to_string(mig.mig) + " ends at " +
                              std::to_string(mig.endPos) + ", the data at " +
                              std::to_string(vol.dataEnd));
            for (const sweep::FriFile& ff : mig.fileRecs)
            {
                const auto it = a_m.files.find({ff.mig, ff.id});
                const std::string what = tv + "FRI file " + std::to_string(ff.id) + ": ";
                if (it == a_m.files.end())
                {
                    a_v.push_back(what + "not in the data");
                    continue;
                }
                const sweep::File& f = it->second;
                if (ff.size != f.size)
                    a_v.push_back(what + "size " + std::to_string(ff.size));
                if ((ff.flags & 1) == 0 &&
                    (f.headerVolume != int(v) || ff.startPos != f.headerPos ||
                     ff.startOffset != f.headerOffset))
                    a_v.push_back(what + "starts at " + std::to_string(ff.startPos) + "+" +
                                  std::to_string(ff.startOffset) + ", the data at tape " +
                                  std::to_string(f.headerVolume) + " " +
                                  std::to_string(f.headerPos) + "+" +
                                  std::to_string(f.headerOffset));
                if ((ff.flags & 2) != 0 && !f.Whole())
                    a_v.push_back(what + "listed ended, not whole in the data");
                if (ff.endPos >= vol.dataEnd)
                    a_v.push_back(what + "ends at " + std::to_string(ff.endPos) +
                                  " behind the data");
            }
        }
        if (vol.closed && !fri.migs.empty() && fri.migs.back().ended &&
            fri.migs.back().endPos != vol.dataEnd)
            a_v.push_back(tv + "closed, the FRI ends at " + std::to_string(fri.migs.back().endPos) +
                          ", the data at " + std::to_string(vol.dataEnd));
    }
    // The earlier migration stays whole and listed.
    for (const auto& f : s_earlier)
    {
        const auto it = a_m.files.find({s_earlierMig, f.first});
        if (it == a_m.files.end() || !it->second.Whole() ||
            it->second.bytes != Pattern(f.second, UInt8_t(f.first)))
            a_v.push_back("earlier file " + std::to_string(f.first) + " lost or changed");
        else if (Listed(a_m.volumes[0].fri, s_earlierMig, f.first) == nullptr)
            a_v.push_back("earlier file " + std::to_string(f.first) + " no longer in the FRI");
    }
}

// The bytes of file a_id in a stream of delivered blocks (empty when not whole).
std::string DeliveredFile(const sweep::Bytes& a_out, UInt64_t a_mig, UInt64_t a_id,
                          sweep::Bytes& a_bytes)
{
    if (a_out.size() % s_block != 0)
        return "delivered " + std::to_string(a_out.size()) + " bytes, not whole blocks";
    std::vector<sweep::Bytes> blocks;
    for (std::size_t off = 0; off < a_out.size(); off += s_block)
        blocks.emplace_back(a_out.begin() + long(off), a_out.begin() + long(off + s_block));
    sweep::Media m;
    if (!sweep::ReadBlocks(blocks, m))
        return "delivered blocks not readable: " + m.volumes[0].problems[0];
    const auto it = m.files.find({a_mig, a_id});
    if (it == m.files.end())
        return "the file is not among the delivered blocks";
    if (!it->second.Whole())
        return "delivered " + std::to_string(it->second.bytes.size()) + " of " +
               std::to_string(it->second.size) + " bytes";
    a_bytes = it->second.bytes;
    return "";
}

class Sweep : public RMSuite
{
protected:
    void SetUp() override
    {
        tlx_NamingFixture::SetUp();
        cmn_CreatePath(g_cmn.dirs.diskbuf);
        cmn_CreatePath(g_cmn.dirs.tmp + "fri");
        m_pool = cmn_UUID_t::New();
        m_part = cmn_UUID_t::New();
    }

    // A job stand-in, activated for one case.
    struct Job
    {
        Job()
        {
            tlx::i_JobParams p{};
            p.jobType = tlx::job_RECALL;
            job = new TestJob(p);
            PortableServer::ObjectId_var oid = RootPoa()->activate_object(job);
            CORBA::Object_var obj = RootPoa()->id_to_reference(oid);
            ref = tlx::i_Job::_narrow(obj);
        }
        ~Job()
        {
            PortableServer::ObjectId_var oid = RootPoa()->servant_to_id(job);
            RootPoa()->deactivate_object(oid);
            job->_remove_ref();
        }
        TestJob* job;
        tlx::i_Job_var ref;
    };

    std::string DiskBuffer(UInt64_t a_bufId) const
    {
        return (g_cmn.dirs.diskbuf + std::to_string(a_bufId)).Str();
    }

    // Fresh tapes as a migration finds them: both initialised, tape 0 with an earlier migration
    // (its FRI on disk) and an end that the case's migration reaches after a few blocks.
    std::unique_ptr<Rig> FreshTapes()
    {
        ClearDir(FriDir());
        ClearDir((g_cmn.dirs.tmp + "fri").Str());
        std::vector<Block> earlier = MigrationBlocks(s_earlierMig, s_earlier);
        auto rig = std::make_unique<Rig>(
            s_header + (earlier.size() + 6) * s_block + 20 * s_block - 1, m_queued);
        for (int i = 0; i < 2; ++i)
        {
            rig->tapes[i].Open();
            rig->tapes[i].Medium()->SetMediumKey(UInt32_t(s_mediumKey));
            rig->tapes[i].Medium()->ChangeVolume(1, 0);
            bea_VolInfo_t vi = bea_test::NewVolInfo(s_block);
            vi.poolID = m_pool;
            vi.partID = m_part;
            rig->tapes[i].Vol(1)->Init(vi);
            rig->tapes[i].Vol(1)->ReadVolInfoFromHeader();
            rig->tapes[i].Vol(1)->SeekEOD();
        }
        bea_Volume* v = rig->tapes[0].Vol(1);
        for (Block& b : earlier) // stamped as the migration stamps what it writes
            std::memcpy(b.data() + 32, v->GetVolumeID().GetBytes(), 16);
        df_FRI fri(m_part, m_pool, s_block, false, v->GetVolumeID());
        WriteMigration(v, fri, s_earlierMig, earlier, 0, earlier.size(), true);
        rig->CloseDrives();
        return rig;
    }

    // Arms the case's fault on its tape; without a case the plans count (a_count) or stay idle.
    static void Arm(Rig& a_rig, const Case* a_case, bool a_count)
    {
        for (int i = 0; i < 2; ++i)
        {
            if (a_case != nullptr && a_case->tape == i)
                a_rig.plan[i]->Arm(a_case->k, a_case->fault);
            else if (a_case == nullptr && a_count)
                a_rig.plan[i]->StartCounting();
        }
    }

    // The migration of s_files from the disk buffer to tape 0, tape 1 handed on request.
    Result Migrate(Rig& a_rig, const Case* a_case, Image* a_after = nullptr)
    {
        Result r;
        const Image before = Snapshot(a_rig);
        const UInt64_t bufId = 7000 + UInt64_t(++m_buf);
        {
            const std::vector<Block> mig = MigrationBlocks(s_migId, s_files);
            std::ofstream f(DiskBuffer(bufId), std::ios::binary);
            for (const Block& b : mig)
                f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
        }
        tlx::i_CompletionStatus_e st = tlx::i_UNKNOWN;
        {
            Job job;
            auto bea = std::make_unique<i_BackEndAgent_i>();
            bea->SetJobRef(job.ref);
            Arm(a_rig, a_case, true);
            bool handed = false;
            job.job->onNewResources = [&]
            {
                // One more tape is all there is: a third request finds no medium.
                if (std::exchange(handed, true))
                {
                    bea->AbortJob();
                    return;
                }
                a_rig.Open(1);
                bea->InstallResources(a_rig.tapes[1].drive,
                                      Resource(1, 0, 0, a_rig.tapes[1].barcode), tlx::job_MIGRATION,
                                      bufId, s_migId);
            };
            try
            {
                a_rig.Open(0);
                bea->InstallResources(a_rig.tapes[0].drive,
                                      Resource(1, 0, 0, a_rig.tapes[0].barcode), tlx::job_MIGRATION,
                                      bufId, s_migId);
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
            catch (const std::exception&)
            {
                // a failure before the job ran: the job is told nothing, so no success
            }
            catch (const CORBA::Exception&)
            {
            }
            bea->ThreadCounter().WaitAllEnd(s_caseSeconds);
            job.job->onNewResources = nullptr;
            a_rig.CloseDrives();
        }
        ::unlink(DiskBuffer(bufId).c_str());
        for (int i = 0; i < 2; ++i)
            a_rig.plan[i]->Disarm();
        r.success = st == tlx::i_SUCCEDED;
        const Image after = Snapshot(a_rig);
        if (a_after != nullptr)
            *a_after = after;
        const sweep::Media m = Read(after);
        CheckMedia(before, after, m, r.success, r.violations);
        if (!g_opt.only.empty())
        {
            std::printf("status %d; outcome: command %zu ran %d, after: %s\n", int(st),
                        a_case != nullptr ? a_rig.plan[a_case->tape]->GetOutcome().command : 0,
                        a_case != nullptr ? int(a_rig.plan[a_case->tape]->GetOutcome().ran) : 0,
                        a_case != nullptr ? a_rig.plan[a_case->tape]->GetOutcome().after.c_str()
                                          : "");
            for (int i = 0; i < 2; ++i)
                std::printf("tape %d before %s\ntape %d after  %s\n", i,
                            Layout(before.tapes[i]).c_str(), i, Layout(after.tapes[i]).c_str());
            for (const auto& f : after.fri)
                std::printf("disk FRI %s: %zu bytes\n", f.first.c_str(), f.second.size());
        }
        if (!r.success)
            return r;
        // Told success: every file whole, once, listed by the FRI of each volume holding it,
        // and recalled by a fresh agent.
        for (const auto& f : s_files)
        {
            const std::string what = "file " + std::to_string(f.first) + ": ";
            const auto it = m.files.find({s_migId, f.first});
            if (it == m.files.end() || !it->second.Whole())
            {
                r.violations.push_back(what + "told written, not whole on the media");
                continue;
            }
            if (it->second.bytes != Pattern(f.second, UInt8_t(f.first)))
                r.violations.push_back(what + "bytes differ on the media");
            for (int v : it->second.volumes)
                if (Listed(m.volumes[std::size_t(v)].fri, s_migId, f.first) == nullptr)
                    r.violations.push_back(what + "not listed by the FRI of tape " +
                                           std::to_string(v));
            sweep::Bytes got;
            const std::string e = RecallOne(a_rig, m, f.first, nullptr, got);
            if (!e.empty())
                r.violations.push_back(what + "a fresh agent's recall: " + e);
        }
        return r;
    }

    // Recalls one file with a fresh agent on this rig; the failure ("" on success: a_bytes).
    std::string RecallOne(Rig& a_rig, const sweep::Media& a_m, UInt64_t a_id, const Case* a_case,
                          sweep::Bytes& a_bytes, bool a_count = false)
    {
        const auto it = a_m.files.find({s_migId, a_id});
        if (it == a_m.files.end())
            return "not on the media";
        const int tape = it->second.headerVolume;
        const UInt64_t bufId = 8000 + UInt64_t(++m_buf);
        std::string failure;
        {
            Job job;
            auto bea = std::make_unique<i_BackEndAgent_i>();
            bea->SetJobRef(job.ref);
            const auto give = [&](int a_t, UInt32_t a_off)
            {
                a_rig.Open(a_t);
                bea->InstallResources(a_rig.tapes[a_t].drive,
                                      Resource(1, a_off, UInt32_t(a_id), a_rig.tapes[a_t].barcode),
                                      tlx::job_RECALL, bufId, 99);
            };
            Arm(a_rig, a_case, a_count);
            job.job->onNewResources = [&] { give(1, 3); };
            auto run = std::async(std::launch::async,
                                  [&]() -> std::string
                                  {
                                      try
                                      {
                                          give(tape, it->second.headerPos);
                                          bea_RecallThread t(*bea, a_rig.tapes[tape].drive.get());
                                          t.Recall();
                                      }
                                      catch (const zyn_BaseException& e)
                                      {
                                          bea->SetAborted(true);
                                          return "failed: " + std::to_string(e.GetError());
                                      }
                                      catch (const CORBA::Exception&)
                                      {
                                          bea->SetAborted(true);
                                          return "failed: CORBA exception";
                                      }
                                      bea->SetAborted(true);
                                      return "";
                                  });
            if (run.wait_for(std::chrono::seconds(s_caseSeconds)) != std::future_status::ready)
            {
                bea->AbortJob();
                run.wait();
                failure = "hang: no end within " + std::to_string(s_caseSeconds) + " s";
            }
            else
            {
                failure = run.get();
            }
            bea->ThreadCounter().WaitAllEnd(s_caseSeconds);
            job.job->onNewResources = nullptr;
            a_rig.CloseDrives();
        }
        for (int i = 0; i < 2; ++i)
            a_rig.plan[i]->Disarm();
        const sweep::Bytes out = ReadAll(DiskBuffer(bufId));
        ::unlink(DiskBuffer(bufId).c_str());
        if (!failure.empty())
            return failure;
        const std::string e = DeliveredFile(out, s_migId, a_id, a_bytes);
        if (!e.empty())
            return "told success: " + e;
        return "";
    }

    // The recall path of one file over the golden image of a clean migration.
    Result Recall(const Image& a_golden, UInt64_t a_id, const Case* a_case)
    {
        Result r;
        ClearDir(FriDir());
        WriteFiles(FriDir(), a_golden.fri);
        Rig rig(0, m_queued);
        rig.Load(0, a_golden.tapes[0]);
        rig.Load(1, a_golden.tapes[1]);
        const sweep::Media m = Read(a_golden);
        sweep::Bytes got;
        const std::string e = RecallOne(rig, m, a_id, a_case, got);
        r.success = e.empty();
        if (!r.success && e.compare(0, 7, "failed:") != 0)
            r.violations.push_back("recall " + e);
        if (r.success)
        {
            const auto f = std::find_if(s_files.begin(), s_files.end(),
                                        [&](const auto& a_f) { return a_f.first == a_id; });
            if (got != Pattern(f->second, UInt8_t(a_id)))
                r.violations.push_back("recall told success delivered other bytes");
        }
        const Image after = Snapshot(rig);
        for (int i = 0; i < 2; ++i)
            if (after.tapes[i] != a_golden.tapes[i])
                r.violations.push_back("the recall changed tape " + std::to_string(i));
        if (after.fri != a_golden.fri)
            r.violations.push_back("the recall changed the on-disk FRI");
        return r;
    }

    // The close of the open tape 1 (job of the administrator) over the golden image.
    Result Close(const Image& a_golden, const Case* a_case, bool a_count = false,
                 Rig** a_rig = nullptr)
    {
        Result r;
        ClearDir(FriDir());
        WriteFiles(FriDir(), a_golden.fri);
        auto rig = std::make_unique<Rig>(0, m_queued);
        rig->Load(0, a_golden.tapes[0]);
        rig->Load(1, a_golden.tapes[1]);
        std::string failure;
        {
            Job job;
            auto bea = std::make_unique<i_BackEndAgent_i>();
            bea->SetJobRef(job.ref);
            Arm(*rig, a_case, a_count);
            auto run =
                std::async(std::launch::async,
                           [&]() -> std::string
                           {
                               try
                               {
                                   rig->Open(1);
                                   bea->InstallResources(rig->tapes[1].drive,
                                                         Resource(1, 0, 0, rig->tapes[1].barcode),
                                                         tlx::job_ADMIN, 1, 1);
                                   bea->CloseMediumVolume(1);
                               }
                               catch (const zyn_BaseException& e)
                               {
                                   return "failed: " + std::to_string(e.GetError());
                               }
                               catch (const CORBA::Exception&)
                               {
                                   return "failed: CORBA exception";
                               }
                               return "";
                           });
            if (run.wait_for(std::chrono::seconds(s_caseSeconds)) != std::future_status::ready)
            {
                bea->AbortJob();
                run.wait();
                r.violations.push_back("hang: no end within " + std::to_string(s_caseSeconds) +
                                       " s");
            }
            else
            {
                failure = run.get();
            }
            bea->SetAborted(true);
            bea->ThreadCounter().WaitAllEnd(s_caseSeconds);
            rig->CloseDrives();
        }
        for (int i = 0; i < 2; ++i)
            rig->plan[i]->Disarm();
        r.success = failure.empty() && r.violations.empty();
        Image before = a_golden;
        const Image after = Snapshot(*rig);
        const sweep::Media m = Read(after);
        CheckMedia(before, after, m, r.success, r.violations);
        const sweep::Volume& v1 = m.volumes[1];
        // Told success: tape 1 closed, its FRI behind the mark or, where the tape's end left no
        // room for it, still on disk, listing every file on it.
        if (r.success && !(v1.closed && v1.fri.present))
            r.violations.push_back("close told success: tape 1 not closed, or no FRI of it");
        for (const auto& f : m.files)
        {
            const bool on1 = std::find(f.second.volumes.begin(), f.second.volumes.end(), 1) !=
                             f.second.volumes.end();
            if (on1 && v1.fri.present && Listed(v1.fri, f.first.first, f.first.second) == nullptr)
                r.violations.push_back("file " + std::to_string(f.first.second) +
                                       " on tape 1 not in its FRI");
        }
        if (a_rig != nullptr)
            *a_rig = rig.release();
        return r;
    }

    // An FRI job over the golden image: the read of closed tape 0's FRI (a_rebuild false) or the
    // rebuild from the data of open tape 1's on-disk FRI, taken away first.
    Result FriJob(const Image& a_golden, bool a_rebuild, const Case* a_case, bool a_count = false,
                  Rig** a_rig = nullptr)
    {
        Result r;
        ClearDir(FriDir());
        ClearDir((g_cmn.dirs.tmp + "fri").Str());
        const int tape = a_rebuild ? 1 : 0;
        const sweep::Media golden = Read(a_golden);
        const sweep::UUID vol = golden.volumes[std::size_t(tape)].vol;
        const std::string volText = sweep::UUIDText(vol);
        std::map<std::string, sweep::Bytes> fri = a_golden.fri;
        if (a_rebuild)
            fri.erase(volText);
        WriteFiles(FriDir(), fri);
        auto rig = std::make_unique<Rig>(0, m_queued);
        rig->Load(0, a_golden.tapes[0]);
        rig->Load(1, a_golden.tapes[1]);
        int status = -1;
        {
            Job job;
            auto bea = std::make_unique<i_BackEndAgent_i>();
            bea->SetJobRef(job.ref);
            Arm(*rig, a_case, a_count);
            auto run = std::async(std::launch::async,
                                  [&]() -> int
                                  {
                                      try
                                      {
                                          rig->Open(tape);
                                          tlx::i_VolInfoList_t list;
                                          list.length(1);
                                          list[0] = VolInfoOf(rig->tapes[tape].Vol(1));
                                          tlx::i_BoolList_t open;
                                          open.length(1);
                                          open[0] = a_rebuild;
                                          bea->InstallResources(
                                              rig->tapes[tape].drive,
                                              Resource(1, 0, 0, rig->tapes[tape].barcode),
                                              tlx::job_RESYNC, 1, 1);
                                          bea_FRIThread t(*bea, rig->tapes[tape].drive.get(), list,
                                                          0, a_rebuild, a_rebuild ? &open : nullptr,
                                                          false, tlx::i_SV_NOTHING, false, false);
                                          t.Run();
                                          return int(t.GetStatus());
                                      }
                                      catch (const zyn_BaseException& e)
                                      {
                                          return -int(e.GetError());
                                      }
                                      catch (const CORBA::Exception&)
                                      {
                                          return -1;
                                      }
                                  });
            if (run.wait_for(std::chrono::seconds(s_caseSeconds)) != std::future_status::ready)
            {
                bea->AbortJob();
                run.wait();
                r.violations.push_back("hang: no end within " + std::to_string(s_caseSeconds) +
                                       " s");
            }
            else
            {
                status = run.get();
            }
            bea->SetAborted(true);
            bea->ThreadCounter().WaitAllEnd(s_caseSeconds);
            rig->CloseDrives();
        }
        for (int i = 0; i < 2; ++i)
            rig->plan[i]->Disarm();
        r.success = status == int(tlx::i_SUCCEDED);
        const Image after = Snapshot(*rig);
        for (int i = 0; i < 2; ++i)
        {
            if (after.tapes[i] != a_golden.tapes[i])
                r.violations.push_back("the FRI job changed tape " + std::to_string(i));
            if (!g_opt.only.empty())
                std::printf("tape %d before %s\ntape %d after  %s\n", i,
                            Layout(a_golden.tapes[i]).c_str(), i, Layout(after.tapes[i]).c_str());
        }
        // What the job made: the copy in the temporary area, or the rebuilt on-disk FRI.
        const std::string made = a_rebuild ? FriDir() + "/" + volText : df_FRIPath(volText, true);
        const sweep::Bytes bytes = ReadAll(made);
        const std::string want = FriText(golden.volumes[std::size_t(tape)].fri);
        const sweep::Fri got = sweep::ReadFri(bytes, s_block, vol);
        const bool same = got.present && got.problems.empty() && FriText(got) == want;
        if (!g_opt.only.empty())
            std::printf("status %d\nwant %s\ngot  %s\n", status, want.c_str(),
                        FriText(got).c_str());
        if (r.success && !same)
            r.violations.push_back(std::string("told success, the FRI ") +
                                   (a_rebuild ? "rebuilt" : "read") +
                                   (got.present ? " differs from the tape's" : " is not there"));
        // A partial FRI never stands where the migration would continue it.
        if (!r.success && a_rebuild && got.present && !same)
            r.violations.push_back("failed rebuild left a partial on-disk FRI");
        for (const auto& f : after.fri)
            if (f.first != volText && a_golden.fri.count(f.first) &&
                f.second != a_golden.fri.at(f.first))
                r.violations.push_back("the FRI job changed the on-disk FRI " + f.first);
        if (a_rig != nullptr)
            *a_rig = rig.release();
        return r;
    }

    // The cases of a path from its counting run.
    static std::vector<Case> CasesOf(const std::string& a_path, Rig& a_rig)
    {
        std::vector<Case> out;
        for (int i = 0; i < 2; ++i)
        {
            const auto cmds = a_rig.plan[i]->Counted();
            for (std::size_t k = 0; k < cmds.size(); ++k)
                for (int f = 0; f < flt_COUNT; ++f)
                    if (scsi_FaultApplies(scsi_Fault_e(f), cmds[k]))
                    {
                        Case c;
                        c.path = a_path;
                        c.tape = i;
                        c.k = k + 1;
                        c.op = cmds[k][0];
                        c.fault = scsi_Fault_e(f);
                        out.push_back(c);
                    }
        }
        return out;
    }

    cmn_UUID_t m_pool, m_part;
    unsigned m_buf = 0;
    bool m_queued = false;

    void SweepMigration(const std::string& a_path);
    void SweepRecall(const std::string& a_path);
    void SweepClose(const std::string& a_path);
    void SweepFri(const std::string& a_path, bool a_rebuild);
};

// Outcome counts of one (path, answer).
struct Tally
{
    unsigned cases = 0, successes = 0, failures = 0, violations = 0, known = 0;
};

// The table's row: the recall paths of every file together.
std::string PathOf(const std::string& a_path)
{
    return a_path.substr(0, a_path.find_last_not_of("0123456789-") + 1);
}

// Splits a result's violations into known and new.
void Classify(const Case& a_c, Result& a_r)
{
    std::vector<std::string> open;
    for (const std::string& v : a_r.violations)
    {
        const std::string text = a_c.Name() + ": " + v;
        bool known = false;
        for (const Known& k : s_known)
            if (::fnmatch(k.pattern, text.c_str(), 0) == 0)
                known = true;
        (known ? a_r.known : open).push_back(v);
    }
    a_r.violations = open;
}

std::map<std::string, std::map<std::string, Tally>> g_table;

void Count(const Case& a_c, const Result& a_r)
{
    Tally& t = g_table[PathOf(a_c.path)][scsi_FaultName(a_c.fault)];
    ++t.cases;
    if (!a_r.violations.empty())
        ++t.violations;
    else if (!a_r.known.empty())
        ++t.known;
    else if (a_r.success)
        ++t.successes;
    else
        ++t.failures;
}

// The cases to run of a_all: every one, the one named, or the seeded sample's share.
std::vector<Case> Pick(const std::vector<Case>& a_all, std::size_t a_share)
{
    if (g_opt.all)
        return a_all;
    std::vector<Case> out;
    if (!g_opt.only.empty())
    {
        for (const Case& c : a_all)
            if (c.Name() == g_opt.only)
                out.push_back(c);
        return out;
    }
    std::vector<std::size_t> idx(a_all.size());
    for (std::size_t i = 0; i < idx.size(); ++i)
        idx[i] = i;
    std::mt19937_64 rng(g_opt.seed ^ std::hash<std::string>()(a_all.empty() ? "" : a_all[0].path));
    std::shuffle(idx.begin(), idx.end(), rng);
    idx.resize(std::min(a_share, idx.size()));
    for (std::size_t i = 0; i < a_all.size(); ++i)
        for (const char* r : s_regressions)
            if (::fnmatch(r, a_all[i].Name().c_str(), 0) == 0)
                idx.push_back(i);
    std::sort(idx.begin(), idx.end());
    idx.erase(std::unique(idx.begin(), idx.end()), idx.end());
    for (std::size_t i : idx)
        out.push_back(a_all[i]);
    return out;
}

template <class F> void RunCases(const std::vector<Case>& a_cases, F a_run)
{
    for (const Case& c : a_cases)
    {
        Result r = a_run(c);
        Classify(c, r);
        Count(c, r);
        for (const std::string& k : r.known)
            std::printf("known     %s: %s\n", c.Name().c_str(), k.c_str());
        std::fflush(stdout);
        for (const std::string& v : r.violations)
            ADD_FAILURE() << "seed " << g_opt.seed << " case " << c.Name() << ": " << v;
    }
}

} // namespace

void Sweep::SweepMigration(const std::string& a_path)
{
    std::unique_ptr<Rig> rig = FreshTapes();
    const Result clean = Migrate(*rig, nullptr);
    ASSERT_TRUE(clean.success) << "the migration without a fault fails";
    ASSERT_TRUE(clean.violations.empty()) << clean.violations[0];
    ASSERT_FALSE(rig->Objects(1).size() <= 3) << "the migration never reaches the second tape";
    const std::vector<Case> all = CasesOf(a_path, *rig);
    rig.reset();
    std::printf("%s: %zu cases\n", a_path.c_str(), all.size());
    RunCases(Pick(all, g_opt.sample / s_tests),
             [&](const Case& c)
             {
                 std::unique_ptr<Rig> r = FreshTapes();
                 return Migrate(*r, &c);
             });
}

void Sweep::SweepRecall(const std::string& a_path)
{
    std::unique_ptr<Rig> rig = FreshTapes();
    Image golden;
    const Result clean = Migrate(*rig, nullptr, &golden);
    ASSERT_TRUE(clean.success && clean.violations.empty());
    golden.fri = Files(FriDir());
    rig.reset();
    std::vector<Case> all;
    std::map<std::string, UInt64_t> ids;
    for (const auto& f : s_files)
    {
        const std::string path = a_path + "-" + std::to_string(f.first);
        ClearDir(FriDir());
        Rig count(0, m_queued);
        count.Load(0, golden.tapes[0]);
        count.Load(1, golden.tapes[1]);
        WriteFiles(FriDir(), golden.fri);
        sweep::Bytes got;
        const sweep::Media m = Read(golden);
        ASSERT_EQ(RecallOne(count, m, f.first, nullptr, got, true), "") << path;
        for (const Case& c : CasesOf(path, count))
            all.push_back(c);
        ids[path] = f.first;
    }
    std::printf("%s: %zu cases\n", a_path.c_str(), all.size());
    RunCases(Pick(all, g_opt.sample / s_tests),
             [&](const Case& c) { return Recall(golden, ids[c.path], &c); });
}

void Sweep::SweepClose(const std::string& a_path)
{
    std::unique_ptr<Rig> rig = FreshTapes();
    Image golden;
    const Result clean = Migrate(*rig, nullptr, &golden);
    ASSERT_TRUE(clean.success && clean.violations.empty());
    golden.fri = Files(FriDir());
    rig.reset();
    Rig* counted = nullptr;
    const Result once = Close(golden, nullptr, true, &counted);
    std::unique_ptr<Rig> keep(counted);
    ASSERT_TRUE(once.success) << "the close without a fault fails";
    ASSERT_TRUE(once.violations.empty()) << once.violations[0];
    const std::vector<Case> all = CasesOf(a_path, *keep);
    keep.reset();
    std::printf("%s: %zu cases\n", a_path.c_str(), all.size());
    RunCases(Pick(all, g_opt.sample / s_tests), [&](const Case& c) { return Close(golden, &c); });
}

void Sweep::SweepFri(const std::string& a_path, bool a_rebuild)
{
    std::unique_ptr<Rig> rig = FreshTapes();
    Image golden;
    const Result clean = Migrate(*rig, nullptr, &golden);
    ASSERT_TRUE(clean.success && clean.violations.empty());
    golden.fri = Files(FriDir());
    rig.reset();
    Rig* counted = nullptr;
    const Result once = FriJob(golden, a_rebuild, nullptr, true, &counted);
    std::unique_ptr<Rig> keep(counted);
    ASSERT_TRUE(once.success) << a_path << " without a fault fails";
    ASSERT_TRUE(once.violations.empty()) << once.violations[0];
    const std::vector<Case> all = CasesOf(a_path, *keep);
    keep.reset();
    std::printf("%s: %zu cases\n", a_path.c_str(), all.size());
    RunCases(Pick(all, g_opt.sample / s_tests),
             [&](const Case& c) { return FriJob(golden, a_rebuild, &c); });
}

TEST_F(Sweep, TapeFriReadOfTheClosedTape)
{
    SweepFri("tape-fri-read", false);
}

TEST_F(Sweep, TapeFriRebuildOfTheOpenTape)
{
    SweepFri("tape-fri-rebuild", true);
}

TEST_F(Sweep, TapeCloseOfTheOpenTape)
{
    SweepClose("tape-close");
}

TEST_F(Sweep, TapeMigrationOverTwoTapes)
{
    SweepMigration("tape-migrate");
}

TEST_F(Sweep, TapeMigrationOverTwoTapesQueued)
{
    m_queued = true;
    SweepMigration("tape-migrate-queued");
}

TEST_F(Sweep, TapeRecallOfEachFile)
{
    SweepRecall("tape-recall");
}

TEST_F(Sweep, TapeRecallOfEachFileQueued)
{
    m_queued = true;
    SweepRecall("tape-recall-queued");
}

// The reader itself: its CRC, the files of a run of blocks, a damaged block and a cut stream.
TEST(SweepMedia, ReadsTheFilesOfBlocksAndSeesDamage)
{
    const std::string check = "123456789";
    EXPECT_EQ(sweep::Crc32c(reinterpret_cast<const std::uint8_t*>(check.data()), check.size()),
              0xE3069283u);
    const std::vector<Block> mig = MigrationBlocks(s_migId, s_files);
    sweep::Media m;
    ASSERT_TRUE(sweep::ReadBlocks(mig, m));
    for (const auto& f : s_files)
    {
        const auto it = m.files.find({s_migId, f.first});
        ASSERT_TRUE(it != m.files.end()) << f.first;
        EXPECT_TRUE(it->second.Whole()) << f.first;
        EXPECT_EQ(it->second.bytes, Pattern(f.second, UInt8_t(f.first))) << f.first;
    }
    std::vector<Block> damaged = mig;
    damaged[1][100] ^= 0x01;
    EXPECT_FALSE(sweep::ReadBlocks(damaged, m));
    // Without its second block the file that runs through it is not whole.
    std::vector<Block> cut = mig;
    cut.erase(cut.begin() + 1);
    sweep::ReadBlocks(cut, m);
    const auto it = m.files.find({s_migId, 12});
    EXPECT_TRUE(it == m.files.end() || !it->second.Whole());
}

// The table of the run (path × answer), printed after every run; the README's table is this.
class TablePrinter : public ::testing::EmptyTestEventListener
{
    void OnTestProgramEnd(const ::testing::UnitTest&) override
    {
        if (g_table.empty())
            return;
        std::printf("\n| path | answer | cases | successes | honest failures | violations | "
                    "known |\n|---|---|---:|---:|---:|---:|---:|\n");
        for (const auto& p : g_table)
            for (const auto& a : p.second)
                std::printf("| %s | %s | %u | %u | %u | %u | %u |\n", p.first.c_str(),
                            a.first.c_str(), a.second.cases, a.second.successes, a.second.failures,
                            a.second.violations, a.second.known);
        std::printf("seed %llu%s\n", static_cast<unsigned long long>(g_opt.seed),
                    g_opt.all ? " (all cases)" : "");
    }
};

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    g_opt.seed = std::uint64_t(std::chrono::system_clock::now().time_since_epoch().count());
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        if (a == "--all")
            g_opt.all = true;
        else if (a.rfind("--seed=", 0) == 0)
            g_opt.seed = std::stoull(a.substr(7));
        else if (a.rfind("--sample=", 0) == 0)
            g_opt.sample = std::stoul(a.substr(9));
        else if (a.rfind("--case=", 0) == 0)
            g_opt.only = a.substr(7);
        else
        {
            std::fprintf(stderr, "unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    std::printf("sweep seed %llu\n", static_cast<unsigned long long>(g_opt.seed));
    ::testing::UnitTest::GetInstance()->listeners().Append(new TablePrinter);
    return RUN_ALL_TESTS();
}
