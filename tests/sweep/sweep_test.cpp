// The fault sweep: each data path of the agent run once to count its commands, then once per
// (command, answer) with the fault plan set on a fresh scripted tape, each case checked by the
// independent media reader (sweep_media.h).
//
//   tlx_sweep_tests                  a seeded sample (the seed is printed)
//   tlx_sweep_tests --seed=N         the sample of seed N
//   tlx_sweep_tests --case=NAME      one case (names as printed)
//   tlx_sweep_tests --all            every case, and the table of outcomes
//   --cases=P,Q,...                  only the cases whose names match one of the fnmatch
//                                    patterns (with --all: all of those; else their share)
//   --sample=N                       cases per sample (default 400)
//   --debug                          the agent's debug lines (with --case)
//   --pairs                          cases of two faults: the second on a command that the run
//                                    of the first sends after it (--seconds=N per first fault)

#include "sweep_media.h"
#include "sweep_pick.h"
#include "sweep_run.h"

#include "bea_dadrive.h"
#include "bea_fri_testenv.h"
#include "bea_frithread.h"
#include "bea_mediumdup.h"
#include "bea_recall.h"
#include "bea_tapevolume.h"
#include "df_threads.h"
#include "scsi_be.h"
#include "scsi_fault.h"
#include "scsi_io.h"

#include "peer_fsc.h"
#include "peer_pm.h"
#include "peer_script.h"

#include "cmn.h"
#include "df_records.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <tuple>
#include <utility>

using namespace bea_test;
using namespace fri_test;

namespace
{

::testing::Environment* const s_env = ::testing::AddGlobalTestEnvironment(new RootEnv);

using namespace sweep_run;
Options g_opt;

constexpr UInt64_t s_migId = 4711, s_earlierMig = 900;
constexpr UInt64_t s_header = 65536 + s_block;
const char* const s_partName = "sweeppart";
constexpr std::uint32_t s_sector = 2048, s_daSectors = 4096; // the MO sides
bool g_da = false;                                           // the rigs are direct-access
// Blu-ray discs (direct-access too): one volume each; write-once (BD-R) with g_bdWorm.
bool g_bd = false, g_bdWorm = false;
// The first disc holds as many data blocks as the first MO side.
constexpr std::uint32_t s_bdSectors0 = 0x40000 / s_sector + 13 * (s_block / s_sector);
tlx::i_ResourceManager_var s_rmRef;    // the stand-in, for the DA drives
constexpr unsigned s_caseSeconds = 60; // a case that has not ended by then hangs
constexpr std::size_t s_tests = 23;    // the sample is shared by the tests
constexpr std::size_t s_bdShare = 4;   // a Blu-ray test takes a fourth of a test's share
// The drives lose their session at a transport failure, as over iSCSI (off: as over SG_IO).
bool g_sessions = true;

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
    // a set of WRITEs that lost the position, its data left behind the counted blocks (where
    // they cannot be ended, the medium not marked: the next writer built on them)
    "tape-migrate-queued/t0#*:0A/EOM_RESIDUE_PART",
    "tape-migrate-queued/t0#*:0A/ABORTED_COMMAND",
    "tape-migrate-queued/t0#*:0A/SESSION_LOST_RUN",
    // the put-back behind an early warning refused: the FRI took the drive's position
    "tape-migrate-queued/t0#*:2B/MEDIUM_ERROR",
    "tape-migrate-queued/t0#*:2B/RESERVATION_CONFLICT",
    // the usage report of a full volume's close failed (LOG SENSE, READ POSITION): the FRI part
    // it had ended never reached the disk
    "tape-migrate/t0#*:4D/MEDIUM_ERROR",
    "tape-migrate/t0#*:34/HARDWARE_ERROR",
    // the flush of a full volume's close failed, or the flush of a failed migration's FRI part
    // met a lost session: the on-disk FRI left short of the blocks, the medium not marked
    "tape-migrate/t0#*:10/NOT_READY",
    "tape-migrate-sgio/t0#*:10/SESSION_LOST_RUN",
    "tape-migrate/t0#*:4D/SESSION_LOST_NOT_RUN",
    // a failed migration on a direct-access side reported no end of data: the catalogue kept the
    // one before it, at which the next migration would write over the blocks its FRI part lists;
    // the last flush failed, the medium not marked
    "mo-migrate/t0#6[2-5]:AA/MEDIUM_ERROR",
    "mo-migrate/t1#*:35/MEDIUM_ERROR",
    "bd-migrate/t0#14[0-3]:AA/ABORTED_COMMAND",
    // the close's file mark refused: its FRI went into the data area
    "tape-migrate*/t0#*:10/EOM_RESIDUE_WHOLE",
    "tape-close/*:10/VOLUME_OVERFLOW",
    // a medium change at the system volume's file mark: the position found again in the data
    // volume's partition on any block, the data volume erased behind its first block
    "tape-close-sysvol/t1#*:10/UA_MEDIUM_CHANGED",
    // a copy to the system volume cut by a failed WRITE or file mark: the next close appended
    // its copy behind the torn one, which a reader takes for one FRI
    "tape-close-sysvol/t1#*:0A/REPLY_LOST",
    "tape-close-sysvol/t1#*:10/MEDIUM_ERROR",
    // a READ or READ POSITION of the resync failed by the drive: taken for damaged data, the
    // migration behind skipped and the resync told success
    "tape-resync-closed/t0#*:08/REPLY_LOST",
    "tape-resync-closed/t0#*:34/UA_MEDIUM_CHANGED",
    // an unreadable last block of the open tape: skipped, the resync told success
    "tape-resync-open/t1#*:08/MEDIUM_ERROR",
    // the positioning back to a block whose end answer is read again answering an end: taken
    // for the end of the data, the resync told success without the entries behind
    "tape-resync-closed/t0#*:2B/BLANK_CHECK",
    // an end, a file mark or a short block answered once inside the data: passed over as a
    // damaged block, the medium marked dirty
    "tape-resync-*/t*#*:08/READ_FILEMARK",
    "tape-resync-open/t1#*:08/BLANK_CHECK",
    // the rebuild's read failed (READ, READ POSITION): told success, files missing
    "tape-fri-rebuild/t1#34:08/MEDIUM_ERROR",
    "tape-fri-rebuild/t1#33:34/MEDIUM_ERROR",
    // end of data, a short block, a file mark answered once inside the data (the tape was cut
    // there), a file mark once at the header (told success without an FRI)
    "tape-fri-rebuild/t1#34:08/BLANK_CHECK",
    "tape-fri-rebuild/t1#34:08/READ_ILI",
    "tape-fri-rebuild/t1#34:08/READ_FILEMARK",
    "tape-fri-rebuild/t1#25:08/READ_FILEMARK",
    // a lost session on the MO rebuild's READ of the side's header (the side taken for one of
    // another UUID, the job told success without an FRI) and inside its data (taken for the end)
    "mo-fri-rebuild/t1#12:A8/SESSION_LOST_*",
    "mo-fri-rebuild/t1#30:A8/SESSION_LOST_*",
    // a file mark or an end answered once by a READ of the duplication read: the section or the
    // volume ended there, a set of the cut volume told whole
    "tape-dup-read/t0#2[4-6]:08/READ_FILEMARK",
    "tape-dup-read/t0#3[0-3]:08/BLANK_CHECK",
    "tape-dup-read/t0#*:2B/BLANK_CHECK",
    // a READ of the replication copy answering an end once: the next medium's continuation joined
    // to what was copied, a file of pieces told copied
    "tape-replcopy/t0#2[5-7]:08/BLANK_CHECK",
    "tape-replcopy/t0#2[5-7]:08/READ_FILEMARK",
    // the FRI write of a BD-R close failed behind its marks: a later close refused ("FRI already
    // exists"), the disc closed for good without its FRI
    "bdr-close/t1#144:AA/MEDIUM_ERROR",
    "bdr-close/t1#144:AA/SESSION_LOST_NOT_RUN",
    // a lost session, reply or time-out in the duplication write (on a drive that then takes no
    // command of that session): the erase of the partial copy went out on the lost session only,
    // the target kept the copy's header
    "tape-dup-write/t1#*:*/SESSION_LOST_*",
    "tape-dup-write/t1#*:*/REPLY_LOST",
    "tape-dup-write/t1#*:*/TIMEOUT",
};

// One case: a path, the tape and the number of the command failed there, the answer; in a pair
// a second fault behind it, on a command counted on the run the first fault leaves.
struct Case
{
    std::string path;
    int tape = 0;
    std::size_t k = 0;
    std::uint8_t op = 0;
    scsi_Fault_e fault = flt_COUNT;
    int tape2 = 0;
    std::size_t k2 = 0;
    std::uint8_t op2 = 0;
    scsi_Fault_e fault2 = flt_COUNT; // flt_COUNT: one fault
    bool Pair() const { return fault2 != flt_COUNT; }
    static std::string Point(int a_tape, std::size_t a_k, std::uint8_t a_op, scsi_Fault_e a_fault)
    {
        char op_[8];
        std::snprintf(op_, sizeof(op_), "%02X", a_op);
        return "t" + std::to_string(a_tape) + "#" + std::to_string(a_k) + ":" + op_ + "/" +
               scsi_FaultName(a_fault);
    }
    std::string Name() const
    {
        return path + "/" + Point(tape, k, op, fault) +
               (Pair() ? "+" + Point(tape2, k2, op2, fault2) : std::string());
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
    // a_queued: the drives take several commands at once, as an iSCSI target does. a_sysVol:
    // two partitions per tape, the second for a system volume.
    Rig(UInt64_t a_end0, bool a_queued, bool a_sysVol = false)
    {
        static int s_n = 0;
        ++s_n;
        for (int i = 0; i < 2; ++i)
        {
            name[i] = "sweep" + std::to_string(::getpid()) + "-" + std::to_string(s_n) + "-" +
                      std::to_string(i);
            tapes[i].id = "script:" + name[i];
            dev[i] = std::make_shared<scsi_ScriptedDevice>();
            dev[i]->SetLosesSessions(g_sessions);
            if (g_da)
            {
                // MO sides of 2,048-byte sectors; the first ends at its first anchor. Blu-ray:
                // the first disc as small, unformatted at first.
                scsi_DiskModel::Options o = g_bd ? BDOptions() : bea_test::MOOptions();
                o.sectors = i == 0 ? (g_bd ? s_bdSectors0 : 257) : s_daSectors;
                disk[i] = std::make_shared<scsi_DiskModel>(o);
                plan[i] = scsi_FaultPlan::Install(disk[i], *dev[i]);
                dev[i]->SetQueuing(a_queued);
                scsi_ScriptedDevice::Register(name[i], dev[i]);
                tapes[i].barcode = (g_bd ? "SWPBD" : "SWPMO") + std::to_string(i + 1);
                continue;
            }
            scsi_TapeModel::Options o;
            // Queued: a nominal size far beyond the end, so the capacity check lets the data
            // blocks go out in sets that run into the end unannounced.
            o.partitionsMB = {a_queued ? 600u : 64u};
            if (a_sysVol)
                o.partitionsMB.push_back(64);
            if (i == 0 && a_end0 != 0)
            {
                o.endBytes = a_end0;
                o.warningBytes = 20 * s_block;
            }
            model[i] = std::make_shared<scsi_TapeModel>(o);
            plan[i] = scsi_FaultPlan::Install(model[i], *dev[i]);
            dev[i]->SetQueuing(a_queued);
            scsi_ScriptedDevice::Register(name[i], dev[i]);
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
        for (int i = 0; i < 2; ++i)
        {
            Tape& t = tapes[i];
            if (t.drive && t.Medium() != nullptr)
            {
                KeepBook(i);
                t.drive->Close();
            }
            t.drive.reset();
        }
    }
    // What the agent counts as the end of a volume's data when its drive is closed: the block
    // the next write goes to, unless it knows its position lost (a tape that writes nothing
    // until the position is found on it again).
    struct Book
    {
        bool kept = false, known = false;
        UInt64_t counted = 0;
    };
    Book book[2];
    void ForgetBook() { book[0] = book[1] = Book(); }
    void KeepBook(int a_i)
    {
        Book& b = book[a_i];
        b = Book();
        try
        {
            bea_Volume* v = Vol(a_i);
            if (v == nullptr)
                return;
            b.kept = true;
            const auto* tape = dynamic_cast<const bea_TapeVolume*>(v);
            b.known = tape == nullptr || !tape->IsPositionUnknown();
            b.counted = v->GetCalcPosition();
        }
        catch (...)
        {
            b = Book();
        }
    }
    void Open(int a_i)
    {
        Tape& t = tapes[a_i];
        if (t.drive && t.Medium() != nullptr)
            return;
        if (g_da)
        {
            t.drive.reset(bea_Drive::CreateDrive(g_bd ? mf_BD : mf_MO));
            auto* da = dynamic_cast<bea_DADrive*>(t.drive.get());
            da->SetPauseScale(1);
            t.drive->SetRM(s_rmRef);
            t.drive->Open(t.id, true, t.barcode, false);
            da->GetSCSIIO()->SetReadyBudget(3, 3, 1);
            t.Medium()->SetMediumKey(UInt32_t(s_mediumKey));
            t.Medium()->GetCurrentVolume()->ReadVolInfoFromHeader();
            // What the resources of a job bring: the catalogue's end of data.
            if (eod[a_i] != 0)
                t.Medium()->GetCurrentVolume()->SetEOD(eod[a_i]);
            return;
        }
        t.Open();
        t.Medium()->SetMediumKey(UInt32_t(s_mediumKey));
        t.Medium()->ChangeVolume(1, 0);
        t.Vol(1)->ReadVolInfoFromHeader();
    }
    // The volume the paths use: volume 1 of a tape, the loaded side of a disk.
    bea_Volume* Vol(int a_i) const
    {
        return g_da ? tapes[a_i].Medium()->GetCurrentVolume() : tapes[a_i].Vol(1);
    }
    // The resources of the volume (a_off: block offset, a_id: file id).
    tlx::i_Resource_t Res(int a_i, UInt32_t a_off = 0, UInt32_t a_id = 0) const
    {
        tlx::i_Resource_t r =
            Resource(g_da ? Vol(a_i)->GetVolumeNumber() : 1, a_off, a_id, tapes[a_i].barcode);
        if (g_da)
        {
            r.mediumFamily = g_bd ? mf_BD : mf_MO;
            if (g_bdWorm) // a write-once disc belongs to a WORM pool
                r.poolType = tlx::i_pt_WORM;
            r.medEODPos = eod[a_i];
        }
        return r;
    }
    // A side's end of data as the catalogue holds it: where the data end on the side.
    void CatalogueEOD(const sweep::Media& a_m)
    {
        for (int i = 0; i < 2; ++i)
            eod[i] = UInt32_t(a_m.volumes[std::size_t(i)].dataEnd);
    }
    UInt32_t eod[2] = {0, 0};
    std::vector<sweep::Bytes> Objects(int a_i, unsigned a_part = 0) const
    {
        if (g_da)
            return a_part == 0 ? disk[a_i]->GetSectors() : std::vector<sweep::Bytes>();
        return model[a_i]->GetObjects(a_part);
    }
    // A Blu-ray drive as the rig's discs have it: BD-RE, or BD-R with g_bdWorm.
    static scsi_DiskModel::Options BDOptions()
    {
        scsi_DiskModel::Options o;
        o.deviceType = dt_ROM;
        o.vendor = "PIONEER";
        o.product = "BD-RW BDR-S12";
        o.mediumID.clear();
        o.erasable = !g_bdWorm;
        // The harsher of what drives do: a formatted BD-RE gives no BLANK CHECK, a BD-R takes
        // writes only at a track's next writable address.
        o.unwrittenZeros = true;
        o.sequential = true;
        return o;
    }
    // Writes an image straight into a fresh model (no plan, no count).
    void Load(int a_i, const std::vector<sweep::Bytes>& a_objs)
    {
        if (g_da)
        {
            disk[a_i]->SetSectors(a_objs);
            // An image of a disc the rig initialised: formatted, a BD-R's three tracks reserved.
            if (g_bd)
                disk[a_i]->SetFormat(true, g_bdWorm ? std::vector<std::uint32_t>{64, 32, 32}
                                                    : std::vector<std::uint32_t>{});
            return;
        }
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
    std::shared_ptr<scsi_DiskModel> disk[2];
    std::shared_ptr<scsi_ScriptedDevice> dev[2];
    std::shared_ptr<scsi_FaultPlan> plan[2];
    Tape tapes[2];
};

std::string FriDir()
{
    return g_cmn.dirs.fri.Str();
}

// The image of both tapes and the on-disk FRI at one moment.
struct Image
{
    std::vector<sweep::Bytes> tapes[2];
    std::vector<sweep::Bytes> sys[2]; // the second partition (a system volume), if any
    sweep::Bytes note[2];             // the cartridge memory
    std::map<std::string, sweep::Bytes> fri;
};

Image Snapshot(const Rig& a_rig)
{
    Image im;
    for (int i = 0; i < 2; ++i)
    {
        im.tapes[i] = a_rig.Objects(i);
        if (g_da)
            continue;
        im.sys[i] = a_rig.Objects(i, 1);
        im.note[i] = a_rig.model[i]->GetNote();
    }
    im.fri = Files(FriDir());
    return im;
}

// Puts an image back into fresh models, both partitions and the cartridge memory.
void Restore(Rig& a_rig, const Image& a_im)
{
    for (int i = 0; i < 2; ++i)
        a_rig.model[i]->SetImage({a_im.tapes[i], a_im.sys[i]}, a_im.note[i]);
}

sweep::Media Read(const Image& a_im)
{
    if (g_bd)
        return sweep::ReadBluRay({a_im.tapes[0], a_im.tapes[1]}, s_sector, a_im.fri);
    if (g_da)
        return sweep::ReadSides({a_im.tapes[0], a_im.tapes[1]}, s_sector, a_im.fri);
    return sweep::ReadTapes({a_im.tapes[0], a_im.tapes[1]}, a_im.fri);
}

// One letter per object (H header, R reserved, M mark, D data, F FRI, ? other) for --case.
std::string Layout(const std::vector<sweep::Bytes>& a_objs)
{
    std::string s;
    if (g_da) // a side: how many sectors are written
    {
        std::size_t n = 0;
        for (const sweep::Bytes& o : a_objs)
            n += !o.empty();
        return std::to_string(n) + " sectors written";
    }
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

// The operation codes a device was sent (for --case).
std::string Commands(const scsi_ScriptedDevice& a_dev)
{
    std::string s;
    for (const auto& cdb : a_dev.GetCommands())
    {
        for (std::size_t i = 0; i < cdb.size(); ++i)
        {
            char op[4];
            std::snprintf(op, sizeof(op), "%02X", cdb[i]);
            s += op;
            if (cdb[0] != 0x2B && cdb[0] != 0x19)
                break;
        }
        s += ' ';
    }
    return s;
}

// The first data position of a volume: a tape's block, a side's or disc's sector.
std::uint64_t DataBegin()
{
    return g_bd ? 0x40000 / s_sector : g_da ? 0x18000 / s_sector : 3;
}

// The first sector of a side's or disc's filemark table and close time blocks (up to the data).
std::uint64_t TableBegin()
{
    return g_bd ? 0x20000 / s_sector : 0x14000 / s_sector;
}

// The medium status bits that keep a medium from being offered for writing.
constexpr UInt32_t s_notForWriting = 0x1FC;

// What holds whatever the job was told: the media follow the layout, each FRI describes only
// what the data hold, what stood before the case stands. a_marked: whether a volume's medium is
// marked so that nothing is written on it.
void CheckMedia(const Image& a_before, const Image& a_after, const sweep::Media& a_m,
                bool a_success, std::vector<std::string>& a_v,
                const std::function<bool(std::size_t)>& a_marked = nullptr)
{
    const sweep::Media was = Read(a_before);
    for (const std::string& p : a_m.problems)
        a_v.push_back(p);
    for (std::size_t v = 0; v < a_m.volumes.size(); ++v)
    {
        const sweep::Volume& vol = a_m.volumes[v];
        const std::string tv = "tape " + std::to_string(v) + ": ";
        // A torn block at the very end of the data of a failed job is nothing the FRI counts;
        // nor, on a medium the failure marked so that nothing is written on it, is what the drive
        // wrote behind the end of the FRI (the blocks it could not end, the operator told).
        const std::uint64_t per = g_da && vol.blockSize != 0 ? vol.blockSize / s_sector : 1;
        const bool marked = !a_success && a_marked && a_marked(v);
        const std::uint64_t listed =
            vol.fri.present && !vol.fri.migs.empty() ? vol.fri.migs.back().endPos : DataBegin();
        for (const std::string& p : vol.problems)
        {
            const std::string last = "position " + std::to_string(vol.dataEnd - per) + ":";
            if (!a_success && p.find(last) != std::string::npos)
                continue;
            unsigned long long at = 0;
            const std::size_t pos = p.find("position ");
            if (marked && pos != std::string::npos &&
                std::sscanf(p.c_str() + pos, "position %llu", &at) == 1 && at >= listed)
                continue;
            a_v.push_back(p);
        }
        std::size_t marker = 0; // the sectors of a BD-RE end marker block left to pass
        for (std::size_t i = 0; i < a_before.tapes[v].size(); ++i)
        {
            // A side's filemark table and close time are written anew, blank sectors written;
            // on a Blu-ray disc the end marker block is written over too.
            if (g_bd && sweep::IsBluRayMarker(a_before.tapes[v][i]))
                marker = per;
            if (marker > 0)
            {
                --marker;
                continue;
            }
            if (g_da && (a_before.tapes[v][i].empty() || (i >= TableBegin() && i < DataBegin())))
                continue;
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
            if (vol.dataEnd > DataBegin() && (a_success || was.volumes[v].fri.present))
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
                const std::string what = tv + "FRI file " + std::to_string(ff.id) + ": ";
                if (CheckFriFile(a_m, ff, int(v), "tape", what, a_v) == nullptr)
                    continue;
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
    CheckEarlier(a_m, s_earlierMig, s_earlier, a_v);
}

// The status bit of a medium that is neither read nor written.
constexpr UInt32_t s_unusable = 0x4;

// What the agent keeps as the end of each open volume's data, which the next writer builds on,
// agrees with the medium: the block it counts when its drive is closed (unless it knows its
// position lost), the end of its on-disk FRI and, on a direct-access side, the end of data the
// resource manager holds (reported in the case, else the catalogue's from before it), at which
// the next migration starts. A medium marked so that nothing is written on it is exempt. After a
// path that only reads a tape (a_wrote false) the count is where it read: a migration seeks the
// end of the data on the tape, so only the FRI and the reported end are checked.
void CheckBook(const Rig& a_rig, const sweep::Media& a_m, TestRM& a_rm,
               std::vector<std::string>& a_v, bool a_wrote = true)
{
    for (std::size_t v = 0; v < a_m.volumes.size() && v < 2; ++v)
    {
        const sweep::Volume& vol = a_m.volumes[v];
        if (!vol.header || vol.closed)
            continue;
        const UInt32_t status = a_rm.MediumStatus(a_rig.tapes[v].barcode);
        if ((status & s_notForWriting) != 0)
            continue;
        const std::string tv = "tape " + std::to_string(v) + ": ";
        const std::string end = ", the medium's data at " + std::to_string(vol.dataEnd);
        const Rig::Book& b = a_rig.book[v];
        // A count before the data begin is one the agent never positioned: it writes nothing
        // there. A direct-access side is written from the catalogue's end of data (below).
        if (!g_da && a_wrote && b.kept && b.known && b.counted >= DataBegin() &&
            b.counted != vol.dataEnd)
            a_v.push_back(tv + "the agent counts its data to end at " + std::to_string(b.counted) +
                          end);
        if (!vol.friOnTape && vol.fri.present && !vol.fri.migs.empty() &&
            vol.fri.migs.back().ended && vol.fri.migs.back().endPos < vol.dataEnd)
            a_v.push_back(tv + "the on-disk FRI ends at " +
                          std::to_string(vol.fri.migs.back().endPos) + end);
        // A tape's end of data is found on the tape (the catalogue holds none).
        if (!g_da)
            continue;
        tlx::i_BlkOffset_t eod = 0;
        bool reported = a_rm.ReportedEOD(sweep::UUIDText(vol.vol), eod);
        if (reported && eod == TestRM::s_emptyEOD)
            eod = tlx::i_BlkOffset_t(DataBegin());
        if (!reported)
        {
            eod = a_rig.eod[v];
            reported = eod != 0;
        }
        if (reported && eod != vol.dataEnd)
            a_v.push_back(tv + "the resource manager holds the end of data at " +
                          std::to_string(eod) + end);
    }
}

// The bytes of file a_id in a stream of delivered blocks (empty when not whole).
std::string DeliveredFile(const sweep::Bytes& a_out, UInt64_t a_mig, UInt64_t a_id,
                          sweep::Bytes& a_bytes)
{
    return sweep_run::DeliveredFile(a_out, s_block, a_mig, a_id, a_bytes);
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
        g_da = false;
        g_bd = g_bdWorm = false;
        g_sessions = true;
        s_rmRef = s_rm->_this();
    }
    void TearDown() override
    {
        g_da = false;
        g_bd = g_bdWorm = false;
        g_sessions = true;
        s_rmRef = tlx::i_ResourceManager::_nil();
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
            if (g_da)
            {
                rig->Open(i);
            }
            else
            {
                rig->tapes[i].Open();
                rig->tapes[i].Medium()->SetMediumKey(UInt32_t(s_mediumKey));
                rig->tapes[i].Medium()->ChangeVolume(1, 0);
            }
            bea_VolInfo_t vi = bea_test::NewVolInfo(s_block);
            vi.poolID = m_pool;
            vi.partID = m_part;
            rig->Vol(i)->Init(vi);
            rig->Vol(i)->ReadVolInfoFromHeader();
            rig->Vol(i)->SeekEOD();
        }
        bea_Volume* v = rig->Vol(0);
        for (Block& b : earlier) // stamped as the migration stamps what it writes
            std::memcpy(b.data() + 32, v->GetVolumeID().GetBytes(), 16);
        df_FRI fri(m_part, m_pool, s_block, false, v->GetVolumeID());
        WriteMigration(v, fri, s_earlierMig, earlier, 0, earlier.size(), true);
        if (g_da)
            v->MarkEOD(); // as the migration leaves a side
        rig->CloseDrives();
        return rig;
    }

    // Arms the case's faults on their tapes; with a_count the plans count (a pair's second fault
    // is picked from the commands the run of its first one sends).
    static void Arm(Rig& a_rig, const Case* a_case, bool a_count)
    {
        for (int i = 0; i < 2; ++i)
        {
            if (a_case != nullptr && a_case->tape == i)
                a_rig.plan[i]->Arm(a_case->k, a_case->fault);
            if (a_case != nullptr && a_case->Pair() && a_case->tape2 == i)
                a_rig.plan[i]->ArmAlso(a_case->k2, a_case->fault2);
            if (a_count)
                a_rig.plan[i]->StartCounting();
        }
    }

    // The migration of s_files from the disk buffer to tape 0, tape 1 handed on request.
    Result Migrate(Rig& a_rig, const Case* a_case, Image* a_after = nullptr)
    {
        Result r;
        const Image before = Snapshot(a_rig);
        a_rig.CatalogueEOD(Read(before));
        a_rig.ForgetBook();
        s_rm->ForgetVolumes();
        if (!g_opt.only.empty())
            for (const sweep::Volume& v : Read(before).volumes)
                std::printf("volume %s data end %llu%s%s\n", v.vol.c_str(),
                            static_cast<unsigned long long>(v.dataEnd), v.closed ? " closed" : "",
                            v.problems.empty() ? "" : (" " + v.problems[0]).c_str());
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
                bea->InstallResources(a_rig.tapes[1].drive, a_rig.Res(1), tlx::job_MIGRATION, bufId,
                                      s_migId);
            };
            try
            {
                a_rig.Open(0);
                bea->InstallResources(a_rig.tapes[0].drive, a_rig.Res(0), tlx::job_MIGRATION, bufId,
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
                // a failure before the job ran: the job is told nothing, so no success
                if (!g_opt.only.empty())
                    std::printf("raised %s\n", e.GetFriendly().c_str());
            }
            catch (const std::exception& e)
            {
                if (!g_opt.only.empty())
                    std::printf("raised %s\n", e.what());
            }
            catch (const tlx::i_ZynException& e)
            {
                if (!g_opt.only.empty())
                    std::printf("raised %d %s\n", int(e.errorCode), e.errorText.in());
            }
            catch (const CORBA::Exception& e)
            {
                if (!g_opt.only.empty())
                    std::printf("raised %s\n", e._name());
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
        CheckMedia(before, after, m, r.success, r.violations,
                   [&](std::size_t a_v) {
                       return a_v < 2 &&
                              (s_rm->MediumStatus(a_rig.tapes[a_v].barcode) & s_notForWriting) != 0;
                   });
        CheckBook(a_rig, m, *s_rm, r.violations);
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
            if (a_case != nullptr && a_case->Pair())
                for (const auto& o : a_rig.plan[a_case->tape2]->GetFurtherOutcomes())
                    std::printf("second fault: command %zu ran %d, after: %s\n", o.command,
                                int(o.ran), o.after.c_str());
        }
        if (!r.success)
            return r;
        // Told success on BD-RE: the open disc's data end in its marker block, so that a reader
        // stops there (a disc whose end leaves no whole block for it excepted).
        if (g_bd && !g_bdWorm)
        {
            const sweep::Volume& open = m.volumes[1];
            const std::uint64_t per = open.blockSize / s_sector;
            if (!open.closed && open.dataEnd + per <= after.tapes[1].size() &&
                !sweep::IsBluRayMarker(after.tapes[1][open.dataEnd]))
                r.violations.push_back("disc 1: no end marker behind the data at " +
                                       std::to_string(open.dataEnd));
        }
        // Told success: every file whole, once, listed by the FRI of each volume holding it,
        // and recalled by a fresh agent.
        CheckToldWritten(
            m, s_migId, s_files, "media", "tape",
            [&](UInt64_t a_id)
            {
                sweep::Bytes got;
                return RecallOne(a_rig, m, a_id, nullptr, got);
            },
            r.violations);
        return r;
    }

    // What the job read from shared memory: the blocks, and how the stream ended.
    struct ShmRead
    {
        enum End_e
        {
            shm_NONE,   // no end came: the job's wait runs out, it counts the recall failed
            shm_END,    // the end of the stream: the job takes what it read as the file
            shm_FAILED, // the delivery's failure
        };
        End_e end = shm_NONE;
        sweep::Bytes bytes;
    };

    // The job's side of a recall to shared memory while a_ended is false, and after it until
    // every block posted is taken.
    static void ReadShm(const std::string& a_bufId, const std::string& a_agent,
                        const cmn_SemaphorePSX& a_sem, const std::atomic<bool>& a_ended,
                        ShmRead& a_out)
    {
        try
        {
            blk_ShMemReader r(a_bufId, a_agent);
            for (;;)
            {
                std::string b;
                try
                {
                    if (!r.Next(b, 1))
                    {
                        a_out.end = ShmRead::shm_END;
                        return;
                    }
                }
                catch (const zyn_BaseException& e)
                {
                    if (e.GetFriendly().find("in time") == std::string::npos)
                    {
                        a_out.end = ShmRead::shm_FAILED;
                        return;
                    }
                    if (a_ended && a_sem.GetValue() == 0)
                        return;
                    continue;
                }
                a_out.bytes.insert(a_out.bytes.end(), b.begin(), b.end());
            }
        }
        catch (const zyn_BaseException&)
        {
            a_out.end = ShmRead::shm_FAILED;
        }
    }

    // Recalls one file with a fresh agent on this rig; the failure ("" on success: a_bytes).
    // a_shm: to shared memory, what the job read there.
    std::string RecallOne(Rig& a_rig, const sweep::Media& a_m, UInt64_t a_id, const Case* a_case,
                          sweep::Bytes& a_bytes, bool a_count = false, ShmRead* a_shm = nullptr)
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
            // a_off 0: the data begin of the volume (where a continuation block stands).
            const auto give = [&](int a_t, UInt32_t a_off)
            {
                a_rig.Open(a_t);
                if (a_off == 0)
                    a_off = a_rig.Vol(a_t)->GetDataBeginPos();
                bea->InstallResources(a_rig.tapes[a_t].drive, a_rig.Res(a_t, a_off, UInt32_t(a_id)),
                                      tlx::job_RECALL, bufId, 99);
            };
            g_cmn.envVar.shMemRecall = a_shm != nullptr;
            std::unique_ptr<cmn_SemaphorePSX> sem;
            std::atomic<bool> ended{false};
            std::thread shmJob;
            if (a_shm != nullptr)
            {
                CORBA::String_var uid = bea->GetUniqueID();
                const std::string agent = uid.in();
                sem = cmn_SemaphorePSX::CreateOwned(agent, 0600);
                shmJob = std::thread(ReadShm, std::to_string(bufId), agent, std::cref(*sem),
                                     std::cref(ended), std::ref(*a_shm));
            }
            Arm(a_rig, a_case, a_count);
            job.job->onNewResources = [&] { give(1, 0); };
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
            ended = true;
            if (shmJob.joinable())
                shmJob.join();
            g_cmn.envVar.shMemRecall = false;
            job.job->onNewResources = nullptr;
            a_rig.CloseDrives();
        }
        if (a_shm != nullptr)
            ::shm_unlink(blk_ShMemWriter::ShmName(std::to_string(bufId)).c_str());
        for (int i = 0; i < 2; ++i)
            a_rig.plan[i]->Disarm();
        const sweep::Bytes out = a_shm != nullptr ? a_shm->bytes : ReadAll(DiskBuffer(bufId));
        ::unlink(DiskBuffer(bufId).c_str());
        if (!failure.empty())
            return failure;
        if (a_shm != nullptr && a_shm->end != ShmRead::shm_END)
            return "told success: the job found no end of the stream in shared memory";
        const std::string e = DeliveredFile(out, s_migId, a_id, a_bytes);
        if (!e.empty())
            return "told success: " + e;
        return "";
    }

    // The recall path of one file over the golden image of a clean migration (a_count: the plans
    // count, a_rig: the rig given out).
    Result Recall(const Image& a_golden, UInt64_t a_id, const Case* a_case, bool a_count = false,
                  Rig** a_rig = nullptr)
    {
        Result r;
        std::unique_ptr<Rig> keep = GoldenRig(a_golden);
        Rig& rig = *keep;
        const sweep::Media m = Read(a_golden);
        sweep::Bytes got;
        ShmRead shm;
        const std::string e = RecallOne(rig, m, a_id, a_case, got, a_count, m_shm ? &shm : nullptr);
        r.success = e.empty();
        if (!r.success && e.compare(0, 7, "failed:") != 0)
            r.violations.push_back("recall " + e);
        const auto f = std::find_if(s_files.begin(), s_files.end(),
                                    [&](const auto& a_f) { return a_f.first == a_id; });
        if (r.success && got != Pattern(f->second, UInt8_t(a_id)))
            r.violations.push_back("recall told success delivered other bytes");
        // The job takes an ended stream for the file, whatever the agent says.
        if (m_shm && shm.end == ShmRead::shm_END)
        {
            sweep::Bytes read;
            const std::string d = DeliveredFile(shm.bytes, s_migId, a_id, read);
            if (!d.empty())
                r.violations.push_back("the job found the end of the stream: " + d);
            else if (read != Pattern(f->second, UInt8_t(a_id)))
                r.violations.push_back("the job found the end of the stream over other bytes");
        }
        const Image after = Snapshot(rig);
        for (int i = 0; i < 2; ++i)
            if (after.tapes[i] != a_golden.tapes[i])
                r.violations.push_back("the recall changed tape " + std::to_string(i));
        if (after.fri != a_golden.fri)
            r.violations.push_back("the recall changed the on-disk FRI");
        if (a_rig != nullptr)
            *a_rig = keep.release();
        return r;
    }

    // The close of the open tape 1 (job of the administrator) over the golden image.
    Result Close(const Image& a_golden, const Case* a_case, bool a_count = false,
                 Rig** a_rig = nullptr)
    {
        Result r;
        ClearDir(FriDir());
        WriteFiles(FriDir(), a_golden.fri);
        auto rig = std::make_unique<Rig>(0, m_queued, m_sysVol);
        if (m_sysVol)
        {
            Restore(*rig, a_golden);
        }
        else
        {
            rig->Load(0, a_golden.tapes[0]);
            rig->Load(1, a_golden.tapes[1]);
            rig->CatalogueEOD(Read(a_golden));
        }
        rig->CatalogueEOD(Read(a_golden));
        s_rm->ForgetVolumes();
        std::string failure;
        {
            Job job;
            auto bea = std::make_unique<i_BackEndAgent_i>();
            bea->SetJobRef(job.ref);
            Arm(*rig, a_case, a_count);
            auto run = std::async(std::launch::async,
                                  [&]() -> std::string
                                  {
                                      try
                                      {
                                          rig->Open(1);
                                          bea->InstallResources(rig->tapes[1].drive, rig->Res(1),
                                                                tlx::job_ADMIN, 1, 1);
                                          bea->CloseMediumVolume(rig->Vol(1)->GetVolumeNumber());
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
        if (!g_opt.only.empty())
        {
            std::printf("failure \"%s\"\n", failure.c_str());
            if (a_case != nullptr)
                std::printf("commands of tape %d: %s\n", a_case->tape,
                            Commands(*rig->dev[a_case->tape]).c_str());
            for (int i = 0; i < 2; ++i)
                std::printf("tape %d before %s %s\ntape %d after  %s %s\n", i,
                            Layout(before.tapes[i]).c_str(), Layout(before.sys[i]).c_str(), i,
                            Layout(after.tapes[i]).c_str(), Layout(after.sys[i]).c_str());
            for (const auto& f : after.fri)
                std::printf("disk FRI %s: %zu bytes\n", f.first.c_str(), f.second.size());
        }
        const sweep::Media m = Read(after);
        CheckMedia(before, after, m, r.success, r.violations);
        CheckBook(*rig, m, *s_rm, r.violations);
        const sweep::Volume& v1 = m.volumes[1];
        // Told success: tape 1 closed, its FRI behind the mark or, where the tape's end left no
        // room for it, still on disk, listing every file on it (with a system volume: or whole
        // there, CheckSysVolume).
        if (r.success && !(v1.closed && (v1.fri.present || m_sysVol)))
            r.violations.push_back("close told success: tape 1 not closed, or no FRI of it");
        for (const auto& f : m.files)
        {
            const bool on1 = std::find(f.second.volumes.begin(), f.second.volumes.end(), 1) !=
                             f.second.volumes.end();
            if (on1 && v1.fri.present && Listed(v1.fri, f.first.first, f.first.second) == nullptr)
                r.violations.push_back("file " + std::to_string(f.first.second) +
                                       " on tape 1 not in its FRI");
        }
        // A failed close of a disc that left something on it: a later close (the disc still
        // open to the catalogue, its end of data as before) closes it whole, as a write-once disc
        // must let it.
        if (g_bd && a_case != nullptr && !r.success && r.violations.empty() &&
            after.tapes[1] != a_golden.tapes[1] && !(v1.closed && v1.friOnTape))
        {
            Image later = a_golden;
            later.tapes[1] = after.tapes[1];
            later.fri = after.fri;
            const Result again = Close(later, nullptr);
            if (!again.success)
                r.violations.push_back("a later close of the disc fails");
            for (const std::string& v : again.violations)
                r.violations.push_back("a later close: " + v);
        }
        if (m_sysVol)
        {
            CheckSysVolume(a_golden, after, m, a_case, r);
            // A copy left without its file mark: a later close of the medium (its data volume
            // open again as before the case) writes its copy whole behind the last whole one.
            const sweep::SysVolume sv = sweep::ReadSysVolume(after.sys[1]);
            if (a_case != nullptr && !sv.copies.empty() && !sv.copies.back().marked)
            {
                Image later = a_golden;
                later.sys[1] = after.sys[1];
                const Result again = Close(later, nullptr);
                if (!again.success)
                    r.violations.push_back("a later close behind the torn copy fails");
                for (const std::string& v : again.violations)
                    r.violations.push_back("a later close: " + v);
            }
        }
        if (a_rig != nullptr)
            *a_rig = rig.release();
        return r;
    }

    // Runs a job's body (its status, or minus its own error, -1 for a broker exception) on a
    // thread of its own, at most s_caseSeconds; then the agent's threads are ended.
    static int RunBounded(i_BackEndAgent_i& a_bea, const std::function<int()>& a_body, Result& a_r)
    {
        return sweep_run::RunBounded(a_bea, s_caseSeconds, a_body, a_r.violations);
    }

    // The system volume of tape 1 after a close: what stood there stands, every copy ended by
    // its file mark is the FRI of the closed volume whole; told success, that FRI is whole on
    // the data volume, on the system volume or still on disk.
    static void CheckSysVolume(const Image& a_golden, const Image& a_after, const sweep::Media& a_m,
                               const Case* a_case, Result& a_r)
    {
        const sweep::SysVolume sv = sweep::ReadSysVolume(a_after.sys[1]);
        for (const std::string& p : sv.volume.problems)
            a_r.violations.push_back("system volume: " + p);
        // What stood before: up to the last file mark; behind it, a copy a close left torn,
        // which the next copy overwrites.
        const std::vector<sweep::Bytes>& was = a_golden.sys[1];
        std::size_t kept = was.size();
        while (kept > 0 && !was[kept - 1].empty())
            --kept;
        if (a_after.sys[1].size() < kept ||
            !std::equal(was.begin(), was.begin() + long(kept), a_after.sys[1].begin()))
            a_r.violations.push_back("system volume: what stood before changed");
        const sweep::Volume& v1 = a_m.volumes[1];
        const sweep::Media golden = Read(a_golden);
        const std::string want = FriText(golden.volumes[1].fri);
        bool whole = v1.fri.present && v1.fri.problems.empty() && FriText(v1.fri) == want;
        for (const sweep::SysCopy& c : sv.copies)
        {
            const bool good = c.fri.problems.empty() && FriText(c.fri) == want;
            const std::string at = "system volume: the copy at " + std::to_string(c.from);
            if (c.marked && !good)
                a_r.violations.push_back(at + " ends with its mark and is not the FRI whole" +
                                         (c.fri.problems.empty() ? "" : ": " + c.fri.problems[0]));
            // A torn copy is the last; told success without a case, none is left.
            if (!c.marked && a_r.success && a_case == nullptr)
                a_r.violations.push_back(at + " has no file mark behind it");
            whole = whole || (c.marked && good);
        }
        if (a_r.success && !whole)
            a_r.violations.push_back("close told success: no whole FRI of tape 1 anywhere");
        // The FRI that did not reach the data volume is on the system volume.
        if (whole)
            a_r.violations.erase(
                std::remove(a_r.violations.begin(), a_r.violations.end(),
                            "tape 1: data without an FRI (on the tape or on disk)"),
                a_r.violations.end());
    }

    // The catalogue's resync from the data of tape a_tape over the golden image: told success,
    // the catalogue got the entries of the clean run (a_entries when counting) and an open
    // volume's on-disk FRI is the one the migration kept; a failure leaves that FRI as it was
    // or none; never a change on the tapes.
    Result Resync(const Image& a_golden, int a_tape, const Case* a_case,
                  std::vector<df_CatalogEntry_t>* a_entries, Rig** a_rig = nullptr,
                  bool a_count = false)
    {
        Result r;
        std::unique_ptr<Rig> rig = GoldenRig(a_golden);
        s_rm->ForgetVolumes();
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
        int status = -1;
        {
            Job job;
            auto bea = std::make_unique<i_BackEndAgent_i>();
            bea->SetJobRef(job.ref);
            Arm(*rig, a_case, a_count || a_entries != nullptr);
            status = RunBounded(
                *bea,
                [&]
                {
                    rig->Open(a_tape);
                    bea->InstallResources(rig->tapes[a_tape].drive, rig->Res(a_tape),
                                          tlx::job_RESYNC, 1, 1);
                    return int(bea->RecoverFSC(s_partName, true));
                },
                r);
            rig->CloseDrives();
        }
        const std::vector<df_CatalogEntry_t> got = fsc->Entries();
        for (PortableServer::ServantBase* sv : {static_cast<PortableServer::ServantBase*>(fsc),
                                                static_cast<PortableServer::ServantBase*>(pm)})
        {
            PortableServer::ObjectId_var oid = RootPoa()->servant_to_id(sv);
            RootPoa()->deactivate_object(oid);
            sv->_remove_ref();
        }
        for (int i = 0; i < 2; ++i)
            rig->plan[i]->Disarm();
        r.success = status == int(tlx::i_SUCCEDED);
        // Dirty: the resync ended, passing over what it could not read; the FRI rebuilt on the
        // way may stand.
        const bool dirty = status == int(tlx::i_RES_DIRTY);
        const Image after = Snapshot(*rig);
        for (int i = 0; i < 2; ++i)
            if (after.tapes[i] != a_golden.tapes[i])
                r.violations.push_back("the resync changed tape " + std::to_string(i));
        CheckKeptFris(a_golden.fri, after.fri, s_block, r.success, dirty, r.violations);
        CheckBook(*rig, Read(after), *s_rm, r.violations, false);
        if (a_entries != nullptr)
            *a_entries = got;
        else
            CheckEntries(m_entries, got, r.success, r.violations);
        if (!g_opt.only.empty())
        {
            std::printf("status %d, %zu entries\n", status, got.size());
            if (a_case != nullptr)
                std::printf("commands of tape %d: %s\n", a_case->tape,
                            Commands(*rig->dev[a_case->tape]).c_str());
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
        rig->CatalogueEOD(Read(a_golden));
        int status = -1;
        {
            Job job;
            auto bea = std::make_unique<i_BackEndAgent_i>();
            bea->SetJobRef(job.ref);
            Arm(*rig, a_case, a_count);
            status = RunBounded(
                *bea,
                [&]
                {
                    rig->Open(tape);
                    tlx::i_VolInfoList_t list;
                    list.length(1);
                    list[0] = VolInfoOf(rig->Vol(tape));
                    tlx::i_BoolList_t open;
                    open.length(1);
                    open[0] = a_rebuild;
                    bea->InstallResources(rig->tapes[tape].drive, rig->Res(tape), tlx::job_RESYNC,
                                          1, 1);
                    bea_FRIThread t(*bea, rig->tapes[tape].drive.get(), list, 0, a_rebuild,
                                    a_rebuild ? &open : nullptr, false, tlx::i_SV_NOTHING, false,
                                    false);
                    t.Run();
                    return int(t.GetStatus());
                },
                r);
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

    // A rig over the golden image, the on-disk FRI put back.
    std::unique_ptr<Rig> GoldenRig(const Image& a_golden)
    {
        ClearDir(FriDir());
        WriteFiles(FriDir(), a_golden.fri);
        auto rig = std::make_unique<Rig>(0, m_queued);
        rig->Load(0, a_golden.tapes[0]);
        rig->Load(1, a_golden.tapes[1]);
        rig->CatalogueEOD(Read(a_golden));
        return rig;
    }

    // The resource of tape a_tape carrying volume a_vol's identity, as a duplication gets it.
    tlx::i_Resource_t DupRes(const Rig& a_rig, int a_tape, const sweep::UUID& a_vol) const
    {
        tlx::i_Resource_t r = a_rig.Res(a_tape);
        r.medVolId = sweep::UUIDText(a_vol).c_str();
        r.poolUUID = m_pool.ToString().c_str();
        return r;
    }

    // A duplication thread on tape a_tape, with the resource of volume a_vol, started as the
    // servant starts it (a_start: the thread made and started); the status of its completion to
    // the job, i_UNKNOWN when none came.
    tlx::i_CompletionStatus_e
    RunDup(Rig& a_rig, int a_tape, const sweep::UUID& a_vol, const Case* a_case, bool a_count,
           const std::function<void(i_BackEndAgent_i&, bea_Drive*)>& a_start, Result& a_r)
    {
        tlx::i_CompletionStatus_e st = tlx::i_UNKNOWN;
        {
            Job job;
            auto bea = std::make_unique<i_BackEndAgent_i>();
            bea->SetJobRef(job.ref);
            Arm(a_rig, a_case, a_count);
            bool started = false;
            try
            {
                a_rig.Open(a_tape);
                bea->InstallResources(a_rig.tapes[a_tape].drive, DupRes(a_rig, a_tape, a_vol),
                                      tlx::job_ADMIN, 1, 1);
                a_start(*bea, a_rig.tapes[a_tape].drive.get());
                started = true;
            }
            catch (const zyn_BaseException&)
            {
            }
            catch (const CORBA::Exception&)
            {
            }
            if (started)
            {
                const auto done = job.job->WaitDone(1, s_caseSeconds);
                if (done.empty())
                {
                    a_r.violations.push_back("hang: no completion within " +
                                             std::to_string(s_caseSeconds) + " s");
                    bea->AbortJob();
                }
                else
                {
                    st = done[0];
                }
            }
            bea->SetAborted(true);
            if (!bea->ThreadCounter().WaitAllEnd(s_caseSeconds))
                a_r.violations.push_back("a thread of the agent did not end");
            a_rig.CloseDrives();
        }
        for (int i = 0; i < 2; ++i)
            a_rig.plan[i]->Disarm();
        return st;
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

    static void RemoveDupFiles(const std::string& a_uuid)
    {
        for (const auto& f : DupFiles(a_uuid))
            ::unlink((g_cmn.dirs.diskbuf + f.first).Str().c_str());
    }

    // The duplication read of closed tape 0 (or side 0) over the golden image into chunk files:
    // told success, the chunks are the volume's sections (sweep::DupChunks) and the completion
    // mark lists them; told failure, nothing of the set stays; never a change on the media.
    Result DupRead(const Image& a_golden, const Case* a_case, bool a_count = false,
                   Rig** a_rig = nullptr, std::map<std::string, sweep::Bytes>* a_set = nullptr)
    {
        Result r;
        std::unique_ptr<Rig> rig = GoldenRig(a_golden);
        const sweep::Media golden = Read(a_golden);
        const sweep::UUID vol = golden.volumes[0].vol;
        const std::string uuid = sweep::UUIDText(vol);
        RemoveDupFiles(uuid);
        const tlx::i_CompletionStatus_e st = RunDup(
            *rig, 0, vol, a_case, a_count,
            [](i_BackEndAgent_i& a_bea, bea_Drive* a_drive)
            { std::make_unique<bea_DupReadThread>(a_bea, a_drive).release()->Start(); },
            r);
        r.success = st == tlx::i_SUCCEDED;
        const Image after = Snapshot(*rig);
        for (int i = 0; i < 2; ++i)
            if (after.tapes[i] != a_golden.tapes[i])
                r.violations.push_back("the duplication read changed tape " + std::to_string(i));
        if (after.fri != a_golden.fri)
            r.violations.push_back("the duplication read changed the on-disk FRI");
        const std::map<std::string, sweep::Bytes> set = DupFiles(uuid);
        if (set.count(uuid + ".reading") != 0)
            r.violations.push_back("the read left its lock file");
        const std::vector<sweep::Bytes> want = sweep::DupChunks(a_golden.tapes[0]);
        std::string why;
        const bool whole = sweep::CheckDupSet(set, uuid, want, s_block, why);
        if (!g_opt.only.empty())
            std::printf("status %d, %zu files of the set%s%s\n", int(st), set.size(),
                        whole ? ", whole" : ": ", why.c_str());
        if (r.success && !whole)
            r.violations.push_back("told success, the chunk set " + why);
        if (!r.success)
            for (const auto& f : set)
                r.violations.push_back("failed read left " + f.first);
        if (a_set != nullptr)
            *a_set = set;
        RemoveDupFiles(uuid);
        if (a_rig != nullptr)
            *a_rig = rig.release();
        return r;
    }

    // The duplication write of the chunk set a_set of tape 0 to the freshly initialised tape 1
    // (a_target its image): told success, tape 1 holds tape 0's volume object for object and the
    // set is gone; told failure, the set stands whole and tape 1 holds nothing of the copy (as it
    // was, or erased).
    Result DupWrite(const Image& a_golden, const std::vector<sweep::Bytes>& a_target,
                    const std::map<std::string, sweep::Bytes>& a_set, const Case* a_case,
                    bool a_count = false, Rig** a_rig = nullptr)
    {
        Result r;
        Image start = a_golden;
        start.tapes[1] = a_target;
        std::unique_ptr<Rig> rig = GoldenRig(start);
        s_rm->ForgetVolumes();
        const sweep::UUID vol = Read(a_golden).volumes[0].vol;
        const std::string uuid = sweep::UUIDText(vol);
        RemoveDupFiles(uuid);
        WriteFiles(g_cmn.dirs.diskbuf.Str(), a_set);
        const tlx::i_CompletionStatus_e st = RunDup(
            *rig, 1, vol, a_case, a_count,
            [](i_BackEndAgent_i& a_bea, bea_Drive* a_drive)
            { std::make_unique<bea_DupWriteThread>(a_bea, a_drive, 0, false).release()->Start(); },
            r);
        r.success = st == tlx::i_SUCCEDED;
        const Image after = Snapshot(*rig);
        if (after.tapes[0] != a_golden.tapes[0])
            r.violations.push_back("the duplication write changed the source");
        if (after.fri != a_golden.fri)
            r.violations.push_back("the duplication write changed the on-disk FRI");
        CheckBook(*rig, Read(after), *s_rm, r.violations);
        const std::map<std::string, sweep::Bytes> set = DupFiles(uuid);
        if (set.count(uuid + ".reading") != 0)
            r.violations.push_back("the write left its lock file");
        const std::vector<sweep::Bytes>& target = after.tapes[1];
        const std::vector<sweep::Bytes>& source = a_golden.tapes[0];
        if (!g_opt.only.empty())
        {
            std::printf("status %d, %zu files of the set\n", int(st), set.size());
            std::printf("source %s\ntarget before %s\ntarget after  %s\n", Layout(source).c_str(),
                        Layout(a_target).c_str(), Layout(target).c_str());
            if (a_case != nullptr)
                std::printf("commands of tape %d: %s\n", a_case->tape,
                            Commands(*rig->dev[a_case->tape]).c_str());
        }
        if (r.success)
        {
            if (target != source)
                r.violations.push_back("told success, the target is not the source's volume");
            if (!set.empty())
                r.violations.push_back("told success, the chunk set stays");
        }
        else
        {
            if (set != a_set)
                r.violations.push_back("failed, the chunk set is not left whole");
            // A copy the agent could not erase (the erase failed too) keeps the medium marked
            // unusable, so that nothing takes it for the source volume.
            std::string why;
            if (target != a_target && sweep::HoldsOf(target, source, vol, why) &&
                (s_rm->MediumStatus(rig->tapes[1].barcode) & s_unusable) == 0)
                r.violations.push_back("failed, the target keeps a partial copy: " + why);
        }
        RemoveDupFiles(uuid);
        if (a_rig != nullptr)
            *a_rig = rig.release();
        return r;
    }

    // The replication copy (a migration copy) of the migration's files over both tapes or sides
    // into the disk buffer: told success, each file whole and once with its bytes; never a change
    // on the media or the on-disk FRI, nothing left behind but the output.
    Result ReplCopy(const Image& a_golden, const Case* a_case, bool a_count = false,
                    Rig** a_rig = nullptr)
    {
        Result r;
        std::unique_ptr<Rig> rig = GoldenRig(a_golden);
        s_rm->ForgetVolumes();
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
            const auto give = [&](int a_t, UInt32_t a_off)
            {
                rig->Open(a_t);
                if (a_off == 0)
                    a_off = rig->Vol(a_t)->GetDataBeginPos();
                bea->InstallResources(rig->tapes[a_t].drive, rig->Res(a_t, a_off), tlx::job_MIGCOPY,
                                      1, s_migId);
            };
            // Tape 1 is the last medium: a further request is refused, as a job does.
            bool handed = false;
            job.job->onNewResources = [&]
            {
                if (std::exchange(handed, true))
                    throw tlx::i_ZynException(tlx::et_ZYN_ERROR, ie_PRECONDITION, "job",
                                              "no more media", 0);
                give(1, 0);
            };
            Arm(*rig, a_case, a_count);
            status = RunBounded(
                *bea,
                [&]
                {
                    give(first.headerVolume, first.headerPos);
                    bea_RecallThread t(*bea, rig->tapes[first.headerVolume].drive.get());
                    t.RecallReplCopy();
                    return 0;
                },
                r);
            job.job->onNewResources = nullptr;
            rig->CloseDrives();
        }
        for (int i = 0; i < 2; ++i)
            rig->plan[i]->Disarm();
        r.success = status == 0;
        const Image after = Snapshot(*rig);
        for (int i = 0; i < 2; ++i)
            if (after.tapes[i] != a_golden.tapes[i])
                r.violations.push_back("the replication copy changed tape " + std::to_string(i));
        if (after.fri != a_golden.fri)
            r.violations.push_back("the replication copy changed the on-disk FRI");
        CheckBook(*rig, Read(after), *s_rm, r.violations, false);
        const sweep::Bytes bytes = ReadAll(out);
        std::map<std::string, sweep::Bytes> bufAfter = Files(g_cmn.dirs.diskbuf.Str());
        bufAfter.erase(std::to_string(s_migId));
        if (bufAfter != bufBefore)
            r.violations.push_back("the replication copy left files in the disk buffer");
        ::unlink(out.c_str());
        if (!g_opt.only.empty())
            std::printf("status %d, output %zu bytes\n", status, bytes.size());
        if (a_rig != nullptr)
            *a_rig = rig.release();
        if (r.success)
            CheckReplOutput(bytes, s_block, s_migId, s_files, r.violations);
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
    bool m_shm = false;                       // recalls go to shared memory
    bool m_sysVol = false;                    // the close's tapes have a system volume
    std::vector<df_CatalogEntry_t> m_entries; // what a resync without a fault gives

    void SweepMigration(const std::string& a_path);
    void SweepRecall(const std::string& a_path);
    void SweepClose(const std::string& a_path);
    void SweepCloseSysVol(const std::string& a_path);
    void SweepResync(const std::string& a_path, int a_tape);
    Image SysVolGolden();
    void SweepFri(const std::string& a_path, bool a_rebuild);
    void SweepDupRead(const std::string& a_path);
    void SweepDupWrite(const std::string& a_path);
    void SweepReplCopy(const std::string& a_path);
    Image Golden();
    // A path's run of one case (nullptr: none), counting (a_count), the rig given out (a_rig).
    using Run = std::function<Result(const Case*, bool, Rig**)>;
    void SweepCases(const std::string& a_path, const Run& a_run);
    void SweepPairs(const std::string& a_path, const std::vector<Case>& a_all, const Run& a_run);
};

// The table's row: the recall paths of every file together.
std::string PathOf(const std::string& a_path)
{
    return a_path.substr(0, a_path.find_last_not_of("0123456789-") + 1);
}

// Splits a result's violations into known and new.
void Classify(const Case& a_c, Result& a_r)
{
    SplitKnown(a_c.Name(), s_known, a_r.violations, a_r.known);
}

Table g_table;

// A pair counts in its path's row of pairs, by its second answer.
void Count(const Case& a_c, const Result& a_r)
{
    g_table[PathOf(a_c.path) + (a_c.Pair() ? " (pairs)" : "")]
           [scsi_FaultName(a_c.Pair() ? a_c.fault2 : a_c.fault)]
               .Count(a_r.success, !a_r.violations.empty(), !a_r.known.empty());
}

// The cases to run of a_all: every one, the one named, or the seeded sample's share (none when
// the run is of pairs).
std::vector<Case> Pick(const std::vector<Case>& a_all0, std::size_t a_share)
{
    if (g_opt.pairs || g_opt.OnlyPair())
        return {};
    std::vector<Case> a_all;
    for (const Case& c : a_all0)
        if (g_opt.Wanted(c.Name()))
            a_all.push_back(c);
    // The Blu-ray paths go over the same code as the MO ones: a few cases each.
    if (g_bd)
        a_share = std::max<std::size_t>(1, a_share / s_bdShare);
    return SweepPick(a_all, a_share, g_opt.all, g_opt.only, g_opt.seed,
                     {std::begin(s_regressions), std::end(s_regressions)});
}

// The paths of which every sample runs a few pairs, and how many first faults.
const std::vector<std::string> s_pairPaths = {"tape-migrate", "tape-close-sysvol", "mo-migrate",
                                              "tape-recall"};
constexpr std::size_t s_pairFirsts = 2;

// Pairs run by every sample besides its share (fnmatch patterns over pair names): faults of a
// recovery that were mended, each where it showed.
const std::vector<const char*> s_pairRegressions = {
    // a READ POSITION timed out at the migration's start (the on-disk FRI then seemed behind the
    // data), the rebuild of the FRI from the tape failed on a READ inside the data: the migration
    // went on where that read left the tape, over the earlier migration, told success
    "tape-migrate-sgio/t0#29:34/TIMEOUT+t0#*:08/MEDIUM_ERROR",
    // the duplication write's erase of its partial copy on a new session failed too: the copy
    // stays, the target marked unusable (the check took the mark for none)
    "tape-dup-write/t1#33:10/SESSION_LOST_RUN+t1#*:01/REPLY_LOST",
    // a WRITE of a set aborted (those behind it ran), then the failure path's read of the last
    // counted block timed out: the blocks behind it stay, the medium marked unreliable (the check
    // took them for damage)
    "tape-migrate-queued/t0#37:0A/ABORTED_COMMAND+t0#*:08/TIMEOUT",
};

// The first faults to run pairs from, of a path's cases a_all: those of the pair regression
// cases (always), then the others in the seeded order, of which the first `share` that leave
// pairs behind them run (with --pairs the path's share of the sample, on the paths of
// s_pairPaths a few in every sample); with --all every one, with --case the one named.
struct Firsts
{
    std::vector<Case> always, ordered;
    std::size_t share = 0;
};

Firsts PickFirsts(const std::string& a_path, const std::vector<Case>& a_all0)
{
    Firsts out;
    if ((g_opt.all && !g_opt.pairs) || (!g_opt.only.empty() && !g_opt.OnlyPair()))
        return out;
    std::vector<Case> all;
    for (const Case& c : a_all0)
        if (g_opt.WantedFirst(c.Name()))
            all.push_back(c);
    if (g_opt.all || !g_opt.only.empty())
    {
        for (const Case& c : all)
            if (g_opt.all || c.Name() == Options::PairHead(g_opt.only))
                out.ordered.push_back(c);
        out.share = out.ordered.size();
        return out;
    }
    if (g_opt.pairs)
        out.share = g_opt.sample / s_tests;
    else if (std::find(s_pairPaths.begin(), s_pairPaths.end(), a_path) != s_pairPaths.end())
        out.share = s_pairFirsts;
    if (g_bd && out.share > 0)
        out.share = std::max<std::size_t>(1, out.share / s_bdShare);
    std::vector<std::size_t> idx(all.size());
    for (std::size_t i = 0; i < idx.size(); ++i)
        idx[i] = i;
    std::mt19937_64 rng(g_opt.seed ^ std::hash<std::string>()(a_path + "+"));
    std::shuffle(idx.begin(), idx.end(), rng);
    for (std::size_t i : idx)
    {
        bool regression = false;
        for (const char* r : s_pairRegressions)
            regression = regression ||
                         ::fnmatch(Options::PairHead(r).c_str(), all[i].Name().c_str(), 0) == 0;
        (regression ? out.always : out.ordered).push_back(all[i]);
    }
    return out;
}

// The pairs behind first fault a_first, whose run a_rig counted: a second fault on each command
// the plans counted after the first one fired (never on one the plan answered itself: the rest
// of a set, the nexus loss), with each answer that applies.
std::vector<Case> SecondsOf(const Case& a_first, const Rig& a_rig)
{
    std::vector<Case> out;
    const scsi_FaultPlan::Outcome fired = a_rig.plan[a_first.tape]->GetOutcome();
    if (!fired.fired)
        return out;
    for (int i = 0; i < 2; ++i)
    {
        const std::vector<scsi_FaultPlan::Sent> sent = a_rig.plan[i]->CountedSent();
        for (std::size_t k = 0; k < sent.size(); ++k)
        {
            if (sent[k].byPlan || sent[k].order <= fired.order)
                continue;
            for (int f = 0; f < flt_COUNT; ++f)
                if (scsi_FaultApplies(scsi_Fault_e(f), sent[k].cdb))
                {
                    Case c = a_first;
                    c.tape2 = i;
                    c.k2 = k + 1;
                    c.op2 = sent[k].cdb[0];
                    c.fault2 = scsi_Fault_e(f);
                    out.push_back(c);
                }
        }
    }
    return out;
}

// The pairs to run of a_all (all behind one first fault): --seconds of them picked with the seed
// and the first fault's name, every one with --all, the one --case names, the regression pairs.
std::vector<Case> PickSeconds(const std::vector<Case>& a_all0)
{
    std::vector<Case> a_all;
    for (const Case& c : a_all0)
        if (g_opt.WantedPair(c.Name()))
            a_all.push_back(c);
    if (a_all.empty())
        return a_all;
    const std::uint64_t seed =
        g_opt.seed ^ std::hash<std::string>()(Options::PairHead(a_all[0].Name()));
    return SweepPick(a_all, g_opt.seconds, g_opt.all, g_opt.only, seed, s_pairRegressions);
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
    const Run run = [&](const Case* a_c, bool, Rig** a_rig)
    {
        std::unique_ptr<Rig> r = FreshTapes();
        const Result res = Migrate(*r, a_c); // it counts always
        if (a_rig != nullptr)
            *a_rig = r.release();
        return res;
    };
    RunCases(Pick(all, g_opt.sample / s_tests),
             [&](const Case& c) { return run(&c, false, nullptr); });
    SweepPairs(a_path, all, run);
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
        count.CatalogueEOD(Read(golden));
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
    SweepPairs(a_path, all,
               [&](const Case* a_c, bool a_count, Rig** a_rig)
               { return Recall(golden, ids[a_c->path], a_c, a_count, a_rig); });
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
    SweepPairs(a_path, all,
               [&](const Case* a_c, bool a_count, Rig** a_rig)
               { return Close(golden, a_c, a_count, a_rig); });
}

// Both tapes with a data volume and a system volume; tape 0 holds the earlier migration, tape 1
// the case's migration, open, its FRI on disk.
Image Sweep::SysVolGolden()
{
    ClearDir(FriDir());
    Rig rig(0, m_queued, true);
    const std::vector<std::pair<UInt64_t, std::vector<std::pair<UInt64_t, size_t>>>> migs = {
        {s_earlierMig, s_earlier}, {s_migId, s_files}};
    for (int i = 0; i < 2; ++i)
    {
        rig.tapes[i].Open();
        bea_Medium* med = rig.tapes[i].Medium();
        med->SetMediumKey(UInt32_t(s_mediumKey));
        for (UInt32_t n : {1u, 2u})
        {
            med->ChangeVolume(n, 0);
            bea_VolInfo_t vi = bea_test::NewVolInfo(s_block, 2);
            vi.sysVol = n == 2;
            vi.poolID = m_pool;
            vi.partID = m_part;
            med->GetVolume(n)->Init(vi);
            med->GetVolume(n)->ReadVolInfoFromHeader();
        }
        med->ChangeVolume(1, 0);
        bea_Volume* v = rig.tapes[i].Vol(1);
        v->ReadVolInfoFromHeader();
        v->SeekEOD();
        std::vector<Block> blocks = MigrationBlocks(migs[i].first, migs[i].second);
        for (Block& b : blocks)
            std::memcpy(b.data() + 32, v->GetVolumeID().GetBytes(), 16);
        df_FRI fri(m_part, m_pool, s_block, false, v->GetVolumeID());
        WriteMigration(v, fri, migs[i].first, blocks, 0, blocks.size(), true);
    }
    rig.CloseDrives();
    return Snapshot(rig);
}

void Sweep::SweepCloseSysVol(const std::string& a_path)
{
    m_sysVol = true;
    const Image golden = SysVolGolden();
    ASSERT_EQ(Read(golden).volumes.size(), 2u);
    ASSERT_GT(golden.sys[1].size(), 2u) << "no system volume on tape 1";
    Rig* counted = nullptr;
    const Result once = Close(golden, nullptr, true, &counted);
    std::unique_ptr<Rig> keep(counted);
    ASSERT_TRUE(once.success) << "the close without a fault fails";
    ASSERT_TRUE(once.violations.empty()) << once.violations[0];
    ASSERT_EQ(sweep::ReadSysVolume(keep->Objects(1, 1)).copies.size(), 1u)
        << "the close without a fault copies no FRI to the system volume";
    const std::vector<Case> all = CasesOf(a_path, *keep);
    keep.reset();
    std::printf("%s: %zu cases\n", a_path.c_str(), all.size());
    RunCases(Pick(all, g_opt.sample / s_tests), [&](const Case& c) { return Close(golden, &c); });
    SweepPairs(a_path, all,
               [&](const Case* a_c, bool a_count, Rig** a_rig)
               { return Close(golden, a_c, a_count, a_rig); });
}

void Sweep::SweepResync(const std::string& a_path, int a_tape)
{
    std::unique_ptr<Rig> rig = FreshTapes();
    Image golden;
    const Result clean = Migrate(*rig, nullptr, &golden);
    ASSERT_TRUE(clean.success && clean.violations.empty());
    golden.fri = Files(FriDir());
    rig.reset();
    Rig* counted = nullptr;
    const Result once = Resync(golden, a_tape, nullptr, &m_entries, &counted);
    std::unique_ptr<Rig> keep(counted);
    ASSERT_TRUE(once.success) << a_path << " without a fault fails";
    ASSERT_TRUE(once.violations.empty()) << once.violations[0];
    // The clean run names every file whose header is on the tape.
    const sweep::Media m = Read(golden);
    std::set<UInt64_t> onTape, entries;
    for (const auto& f : m.files)
        if (f.second.headerVolume == a_tape)
            onTape.insert(f.first.second);
    for (const df_CatalogEntry_t& e : m_entries)
        entries.insert(e.idFile);
    for (UInt64_t id : onTape)
        ASSERT_EQ(entries.count(id), 1u) << "the resync without a fault misses file " << id;
    const std::vector<Case> all = CasesOf(a_path, *keep);
    keep.reset();
    std::printf("%s: %zu cases\n", a_path.c_str(), all.size());
    RunCases(Pick(all, g_opt.sample / s_tests),
             [&](const Case& c) { return Resync(golden, a_tape, &c, nullptr); });
    SweepPairs(a_path, all,
               [&](const Case* a_c, bool a_count, Rig** a_rig)
               { return Resync(golden, a_tape, a_c, nullptr, a_rig, a_count); });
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
    SweepPairs(a_path, all,
               [&](const Case* a_c, bool a_count, Rig** a_rig)
               { return FriJob(golden, a_rebuild, a_c, a_count, a_rig); });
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

TEST_F(Sweep, TapeCloseWithASystemVolume)
{
    SweepCloseSysVol("tape-close-sysvol");
}

TEST_F(Sweep, TapeResyncFromTheDataOfTheClosedTape)
{
    SweepResync("tape-resync-closed", 0);
}

TEST_F(Sweep, TapeResyncFromTheDataOfTheOpenTape)
{
    SweepResync("tape-resync-open", 1);
}

TEST_F(Sweep, MOMigrationOverTwoSides)
{
    g_da = true;
    SweepMigration("mo-migrate");
}

TEST_F(Sweep, MORecallOfEachFile)
{
    g_da = true;
    SweepRecall("mo-recall");
}

TEST_F(Sweep, MOCloseOfTheOpenSide)
{
    g_da = true;
    SweepClose("mo-close");
}

TEST_F(Sweep, MOFriReadOfTheClosedSide)
{
    g_da = true;
    SweepFri("mo-fri-read", false);
}

TEST_F(Sweep, MOFriRebuildOfTheOpenSide)
{
    g_da = true;
    SweepFri("mo-fri-rebuild", true);
}

TEST_F(Sweep, MOResyncFromTheDataOfTheClosedSide)
{
    g_da = true;
    SweepResync("mo-resync-closed", 0);
}

TEST_F(Sweep, MOResyncFromTheDataOfTheOpenSide)
{
    g_da = true;
    SweepResync("mo-resync-open", 1);
}

// The same paths on two Blu-ray discs: rewritable (BD-RE, the end of data marked by a marker
// block) and write-once (BD-R, the end of data the next writable address of the data track).
class SweepBD : public Sweep, public ::testing::WithParamInterface<bool>
{
protected:
    void SetUp() override
    {
        Sweep::SetUp();
        g_da = g_bd = true;
        g_bdWorm = GetParam();
    }
    static std::string Path(const char* a_what)
    {
        return (GetParam() ? "bdr-" : "bd-") + std::string(a_what);
    }
};

TEST_P(SweepBD, MigrationOverTwoDiscs)
{
    SweepMigration(Path("migrate"));
}

TEST_P(SweepBD, RecallOfEachFile)
{
    SweepRecall(Path("recall"));
}

TEST_P(SweepBD, CloseOfTheOpenDisc)
{
    SweepClose(Path("close"));
}

TEST_P(SweepBD, FriReadOfTheClosedDisc)
{
    SweepFri(Path("fri-read"), false);
}

TEST_P(SweepBD, FriRebuildOfTheOpenDisc)
{
    SweepFri(Path("fri-rebuild"), true);
}

TEST_P(SweepBD, ResyncFromTheDataOfTheClosedDisc)
{
    SweepResync(Path("resync-closed"), 0);
}

TEST_P(SweepBD, ResyncFromTheDataOfTheOpenDisc)
{
    SweepResync(Path("resync-open"), 1);
}

TEST_P(SweepBD, ReplicationCopyOverTwoDiscs)
{
    SweepReplCopy(Path("replcopy"));
}

INSTANTIATE_TEST_SUITE_P(Disc, SweepBD, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& a_p)
                         { return a_p.param ? "BDR" : "BDRE"; });

TEST_F(Sweep, TapeMigrationOverTwoTapes)
{
    SweepMigration("tape-migrate");
}

// Drives attached over SG_IO keep their session: after a transport failure the next command
// reaches the drive and hears what became of the lost one.
TEST_F(Sweep, TapeMigrationOverTwoTapesOverSgIo)
{
    g_sessions = false;
    SweepMigration("tape-migrate-sgio");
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

TEST_F(Sweep, TapeRecallOfEachFileToSharedMemory)
{
    m_shm = true;
    SweepRecall("tape-recall-shm");
}

// The image a clean migration leaves, the on-disk FRI with it.
Image Sweep::Golden()
{
    std::unique_ptr<Rig> rig = FreshTapes();
    Image golden;
    const Result clean = Migrate(*rig, nullptr, &golden);
    EXPECT_TRUE(clean.success && clean.violations.empty()) << "the migration without a fault";
    golden.fri = Files(FriDir());
    return golden;
}

// Counts a path's commands with a clean run of a_run (case, counting, the rig kept), then runs
// the picked cases.
void Sweep::SweepCases(const std::string& a_path, const Run& a_run)
{
    Rig* counted = nullptr;
    const Result once = a_run(nullptr, true, &counted);
    std::unique_ptr<Rig> keep(counted);
    ASSERT_TRUE(once.success) << a_path << " without a fault fails";
    ASSERT_TRUE(once.violations.empty()) << once.violations[0];
    const std::vector<Case> all = CasesOf(a_path, *keep);
    keep.reset();
    std::printf("%s: %zu cases\n", a_path.c_str(), all.size());
    RunCases(Pick(all, g_opt.sample / s_tests),
             [&](const Case& c) { return a_run(&c, false, nullptr); });
    SweepPairs(a_path, all, a_run);
}

// Pairs of faults: each first fault picked is run once with the plans counting, and the pairs
// picked behind it run each on fresh media.
void Sweep::SweepPairs(const std::string& a_path, const std::vector<Case>& a_all, const Run& a_run)
{
    const Firsts firsts = PickFirsts(a_path, a_all);
    std::size_t pairs = 0, run = 0, leaving = 0;
    // Runs a first fault with the plans counting, then the pairs picked behind it; whether it
    // left any.
    const auto behind = [&](const Case& a_first)
    {
        ++run;
        Rig* counted = nullptr;
        a_run(&a_first, true, &counted);
        std::unique_ptr<Rig> keep(counted);
        if (!keep)
            return false;
        const std::vector<Case> all = SecondsOf(a_first, *keep);
        keep.reset();
        const std::vector<Case> picked = PickSeconds(all);
        std::printf("%s: %zu pairs behind it, %zu run\n", a_first.Name().c_str(), all.size(),
                    picked.size());
        pairs += picked.size();
        for (const Case& c : picked)
            std::printf("pair %s\n", c.Name().c_str());
        RunCases(picked, [&](const Case& c) { return a_run(&c, false, nullptr); });
        return !all.empty();
    };
    for (const Case& c : firsts.always)
        behind(c);
    // Many a first fault ends the path (nothing more reaches the drive): up to four times the
    // share are tried for the share that leave pairs.
    const std::size_t tries =
        g_opt.all || !g_opt.only.empty() ? firsts.ordered.size() : 4 * firsts.share;
    for (std::size_t i = 0; i < firsts.ordered.size() && leaving < firsts.share && i < tries; ++i)
        leaving += behind(firsts.ordered[i]) ? 1 : 0;
    if (run > 0)
        std::printf("%s: %zu pairs behind %zu first faults (%zu run)\n", a_path.c_str(), pairs,
                    leaving, run);
}

void Sweep::SweepDupRead(const std::string& a_path)
{
    const Image golden = Golden();
    ASSERT_FALSE(HasFailure());
    SweepCases(a_path, [&](const Case* a_c, bool a_count, Rig** a_rig)
               { return DupRead(golden, a_c, a_count, a_rig); });
}

void Sweep::SweepDupWrite(const std::string& a_path)
{
    std::vector<sweep::Bytes> target;
    {
        std::unique_ptr<Rig> fresh = FreshTapes();
        target = fresh->Objects(1);
    }
    const Image golden = Golden();
    ASSERT_FALSE(HasFailure());
    std::map<std::string, sweep::Bytes> set;
    const Result read = DupRead(golden, nullptr, false, nullptr, &set);
    ASSERT_TRUE(read.success && read.violations.empty()) << "the duplication read fails";
    SweepCases(a_path, [&](const Case* a_c, bool a_count, Rig** a_rig)
               { return DupWrite(golden, target, set, a_c, a_count, a_rig); });
}

void Sweep::SweepReplCopy(const std::string& a_path)
{
    const Image golden = Golden();
    ASSERT_FALSE(HasFailure());
    SweepCases(a_path, [&](const Case* a_c, bool a_count, Rig** a_rig)
               { return ReplCopy(golden, a_c, a_count, a_rig); });
}

TEST_F(Sweep, TapeDuplicateReadOfTheClosedTape)
{
    SweepDupRead("tape-dup-read");
}

TEST_F(Sweep, TapeDuplicateWriteToAFreshTape)
{
    SweepDupWrite("tape-dup-write");
}

TEST_F(Sweep, TapeReplicationCopyOverTwoTapes)
{
    SweepReplCopy("tape-replcopy");
}

TEST_F(Sweep, MOReplicationCopyOverTwoSides)
{
    g_da = true;
    SweepReplCopy("mo-replcopy");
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

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    g_opt.sample = 400;
    if (const int rc = ReadArgs(argc, argv, "tlx_sweep_tests", g_opt, true); rc >= 0)
        return rc;
    Trace trace(g_opt);
    ::testing::UnitTest::GetInstance()->listeners().Append(new TablePrinter(g_table, g_opt));
    return RUN_ALL_TESTS();
}
