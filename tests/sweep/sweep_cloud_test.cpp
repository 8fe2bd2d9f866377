// The cloud paths of the fault sweep: each path of the agent's cloud threads run once over the
// data-cloud stand-in to count its calls, then once per (call, answer) on a fresh object store,
// each case checked by reading the store's objects with the independent reader (sweep_media.h).
//
//   tlx_sweep_cloud_tests                  a seeded sample (the seed is printed)
//   tlx_sweep_cloud_tests --seed=N         the sample of seed N
//   tlx_sweep_cloud_tests --case=NAME      one case (names as printed), with what it left
//   tlx_sweep_cloud_tests --all            every case, and the table of outcomes
//   --sample=N                             cases per sample (default 240)

#include "sweep_media.h"
#include "sweep_pick.h"

#include "bea_cloudmovement.h"
#include "bea_fri_testenv.h"

#include "cmn.h"
#include "ipc.h"
#include "ipc_corba.h"
#include "peer_cloud.h"
#include "peer_fsc.h"
#include "peer_migjob.h"

#include <fnmatch.h>

#include <omniORB4/minorCode.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <set>

using namespace bea_test;
using namespace fri_test;
namespace fs = std::filesystem;

namespace
{

::testing::Environment* const s_env = ::testing::AddGlobalTestEnvironment(new RootEnv);

struct Options
{
    bool all = false;
    std::uint64_t seed = 0;
    std::size_t sample = 240;
    std::string only;
};
Options g_opt;

constexpr CORBA::ULong c_provider = 5;
constexpr UInt32_t c_volA = 1, c_volB = 2; // primary volume, volume of the copies
const char* const c_uuidA = "5f1c2e3a-0b4d-4e6f-8a9b-0c1d2e3f4a5b";
const char* const c_uuidB = "6a2d3f4b-1c5e-4f70-9bac-1d2e3f4a5b6c";
constexpr UInt64_t c_mig = 4711, c_earlier = 900, c_bufMig = 7001, c_bufRecall = 8001;
constexpr unsigned c_caseSeconds = 60;         // a case that has not ended by then hangs
constexpr unsigned long long c_partial = 5000; // bytes a partial transfer moves
constexpr std::size_t c_tests = 6;             // the sample is shared by the tests
const std::vector<std::pair<UInt64_t, size_t>> s_earlierFiles = {{1, 5000}, {2, 40000}};
const std::vector<std::pair<UInt64_t, size_t>> s_files = {
    {11, 1000}, {12, 200000}, {13, 9000}, {14, 160000}, {15, 4000}};

// What the stand-in answers to the call it fails.
enum Answer_e
{
    an_ERROR,           // the IDL exception, nothing done
    an_SYSTEM,          // a broker exception, nothing done
    an_REPLY_LOST,      // done, then a broker exception (COMPLETED_MAYBE)
    an_TIMEOUT,         // the caller's time-out, nothing done
    an_TIMEOUT_LATE,    // the caller's time-out, done after the job ended
    an_CUT,             // the object moved up to c_partial bytes, success answered
    an_BROKEN_OFF,      // c_partial bytes moved, then the IDL exception
    an_STALL,           // c_partial bytes moved, then nothing until the case ends
    an_DROPPED,         // upload: success answered, nothing stored
    an_FLIPPED,         // upload: stored with one byte flipped
    an_FLIPPED_LYING,   // upload: stored with one byte flipped, digests of the bytes sent
    an_CONTAINER_CUT,   // PutFRI: the FRI stored, then the migration's container cut
    an_NO_FILE,         // download: success answered, no file written
    an_LATE_LISTING,    // the listing shows no entry yet
    an_LYING_SIZE,      // the entry shows half the object's size
    an_OTHER_MIGRATION, // the entry shows the next migration's number
    an_DIGEST_EMPTY,    // no digest kept
    an_DIGEST_NONE,     // BAD_OPERATION: an agent without digests
    an_DIGEST_LYING,    // a digest of other bytes
    an_COUNT
};
const char* const s_answers[an_COUNT] = {"ERROR",         "SYSTEM_EXCEPTION",
                                         "REPLY_LOST",    "TIMEOUT",
                                         "TIMEOUT_LATE",  "CUT",
                                         "BROKEN_OFF",    "STALL",
                                         "DROPPED",       "FLIPPED",
                                         "FLIPPED_LYING", "CONTAINER_CUT",
                                         "NO_FILE",       "LATE_LISTING",
                                         "LYING_SIZE",    "OTHER_MIGRATION",
                                         "DIGEST_EMPTY",  "DIGEST_NONE",
                                         "DIGEST_LYING"};

bool IsUpload(const std::string& a_op)
{
    return a_op == "PutMigration" || a_op == "PutFRI";
}
bool IsDownload(const std::string& a_op)
{
    return a_op == "GetMigration" || a_op == "DownloadEntry";
}

// Which answers fit which call.
bool Applies(Answer_e a_a, const std::string& a_op)
{
    switch (a_a)
    {
    case an_ERROR:
    case an_SYSTEM:
    case an_REPLY_LOST:
    case an_TIMEOUT:
        return true;
    case an_TIMEOUT_LATE:
        return IsUpload(a_op) || IsDownload(a_op) || a_op == "DeleteMarker";
    case an_CUT:
    case an_BROKEN_OFF:
    case an_STALL:
        return IsUpload(a_op) || IsDownload(a_op);
    case an_DROPPED:
    case an_FLIPPED:
    case an_FLIPPED_LYING:
        return IsUpload(a_op);
    case an_CONTAINER_CUT:
        return a_op == "PutFRI";
    case an_NO_FILE:
        return IsDownload(a_op);
    case an_LATE_LISTING:
        return a_op == "GetList";
    case an_LYING_SIZE:
    case an_OTHER_MIGRATION:
        return a_op == "GetEntry";
    case an_DIGEST_EMPTY:
    case an_DIGEST_NONE:
    case an_DIGEST_LYING:
        return a_op == "GetEntryDigest";
    case an_COUNT:
        break;
    }
    return false;
}

// The data-cloud stand-in with a fault plan: counts every call, fails the k-th with one answer
// (through the stand-in's own modes where it has one), holds the late ones for RunLate.
class SweepCloud : public peer_DataCloud_i
{
public:
    SweepCloud(peer_Script& a_script, const std::string& a_store)
        : peer_DataCloud_i(a_script, "", a_store)
    {
    }
    void Arm(std::size_t a_k, Answer_e a_answer)
    {
        std::lock_guard<std::mutex> l(m_x);
        m_k = a_k;
        m_answer = a_answer;
    }
    std::vector<std::string> Calls()
    {
        std::lock_guard<std::mutex> l(m_x);
        return m_calls;
    }
    // Lets stalled transfers go, runs the calls held by a late time-out, waits until no call is
    // inside the stand-in.
    void Settle()
    {
        ReleaseStalls();
        std::vector<std::function<void()>> late;
        {
            std::lock_guard<std::mutex> l(m_x);
            late.swap(m_late);
        }
        for (auto& f : late)
            f();
        std::unique_lock<std::mutex> l(m_x);
        m_idle_c.wait_for(l, std::chrono::seconds(c_caseSeconds), [&] { return m_busy == 0; });
    }
    bool Idle()
    {
        std::lock_guard<std::mutex> l(m_x);
        return m_busy == 0;
    }

    void SetHeader(CORBA::ULong a_p, const tlx::i_CloudVolHeader_t& a_h) override
    {
        const tlx::i_CloudVolHeader_t h = a_h;
        Play("SetHeader", [this, a_p, h] { peer_DataCloud_i::SetHeader(a_p, h); });
    }
    void GetHeader(CORBA::ULong a_p, const char* a_uuid, tlx::i_CloudVolHeader_t_out a_h) override
    {
        Play("GetHeader", [&] { peer_DataCloud_i::GetHeader(a_p, a_uuid, a_h); });
    }
    void PutMigration(CORBA::ULong a_p, CORBA::ULongLong a_mig, const char* a_name,
                      const char* a_uuid, CORBA::Boolean a_copy) override
    {
        const std::string name = a_name, uuid = a_uuid;
        Play("PutMigration", [this, a_p, a_mig, name, uuid, a_copy]
             { peer_DataCloud_i::PutMigration(a_p, a_mig, name.c_str(), uuid.c_str(), a_copy); });
    }
    void GetMigration(CORBA::ULong a_p, CORBA::ULongLong a_mig, const char* a_name,
                      const char* a_uuid) override
    {
        const std::string name = a_name, uuid = a_uuid;
        Play("GetMigration", [this, a_p, a_mig, name, uuid]
             { peer_DataCloud_i::GetMigration(a_p, a_mig, name.c_str(), uuid.c_str()); });
    }
    void PutFRI(CORBA::ULong a_p, CORBA::ULongLong a_mig, const char* a_uuid) override
    {
        const std::string uuid = a_uuid;
        Play("PutFRI",
             [this, a_p, a_mig, uuid] { peer_DataCloud_i::PutFRI(a_p, a_mig, uuid.c_str()); });
    }
    void DeleteMarker(CORBA::ULong a_p, CORBA::ULongLong a_mig, const char* a_uuid) override
    {
        const std::string uuid = a_uuid;
        Play("DeleteMarker", [this, a_p, a_mig, uuid]
             { peer_DataCloud_i::DeleteMarker(a_p, a_mig, uuid.c_str()); });
    }
    void GetList(CORBA::ULong a_p, const char* a_uuid, tlx::i_ListType_e a_type,
                 CORBA::ULongLong a_start, CORBA::ULong& a_n, CORBA::ULong& a_handle) override
    {
        const Answer_e a =
            Play("GetList",
                 [&] { peer_DataCloud_i::GetList(a_p, a_uuid, a_type, a_start, a_n, a_handle); });
        if (a == an_LATE_LISTING)
            a_n = 0;
    }
    void GetEntry(CORBA::ULong a_p, CORBA::ULong a_handle, CORBA::ULong a_index,
                  tlx::i_ListEntry_t& a_entry) override
    {
        const Answer_e a =
            Play("GetEntry", [&] { peer_DataCloud_i::GetEntry(a_p, a_handle, a_index, a_entry); });
        if (a == an_LYING_SIZE)
            a_entry.size = a_entry.size / 2;
        else if (a == an_OTHER_MIGRATION)
            ++a_entry.start, ++a_entry.end;
    }
    char* GetEntryDigest(CORBA::ULong a_p, CORBA::ULong a_handle, CORBA::ULong a_index) override
    {
        CORBA::String_var d;
        const Answer_e a = Play("GetEntryDigest", [&]
                                { d = peer_DataCloud_i::GetEntryDigest(a_p, a_handle, a_index); });
        if (a == an_DIGEST_EMPTY)
            return CORBA::string_dup("");
        if (a == an_DIGEST_NONE)
            throw CORBA::BAD_OPERATION(0, CORBA::COMPLETED_NO);
        if (a == an_DIGEST_LYING) // the digest of no bytes
            return CORBA::string_dup(
                "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
        return d._retn();
    }
    void DownloadEntry(CORBA::ULong a_p, CORBA::ULong a_handle, CORBA::ULong a_index) override
    {
        Play("DownloadEntry", [this, a_p, a_handle, a_index]
             { peer_DataCloud_i::DownloadEntry(a_p, a_handle, a_index); });
    }
    void ReleaseList(CORBA::ULong a_p, CORBA::ULong a_handle) override
    {
        Play("ReleaseList", [&] { peer_DataCloud_i::ReleaseList(a_p, a_handle); });
    }

private:
    // Counts the call and plays the planned answer around a_base; the answer (an_COUNT: none)
    // for the caller to finish.
    template <class F> Answer_e Play(const std::string& a_op, F a_base)
    {
        Answer_e a = an_COUNT;
        {
            std::lock_guard<std::mutex> l(m_x);
            m_calls.push_back(a_op);
            if (m_calls.size() == m_k)
                a = m_answer;
            ++m_busy;
        }
        struct Leave
        {
            SweepCloud& self;
            ~Leave()
            {
                std::lock_guard<std::mutex> l(self.m_x);
                --self.m_busy;
                self.m_idle_c.notify_all();
            }
        } leave{*this};
        switch (a)
        {
        case an_ERROR:
        {
            static const log_FunctionID s_fnID_("Fault", "SweepCloud", __FILE__, __LINE__);
            ipc_ServantFrame(s_fnID_,
                             [&] { throw zyn_Error(ie_FATAL_ERROR, "sweep", "Failed: " + a_op); });
            break;
        }
        case an_SYSTEM:
            throw CORBA::TRANSIENT(omni::TRANSIENT_ConnectFailed, CORBA::COMPLETED_NO);
        case an_TIMEOUT:
            throw CORBA::TRANSIENT(omni::TRANSIENT_CallTimedout, CORBA::COMPLETED_MAYBE);
        case an_TIMEOUT_LATE:
            if constexpr (std::is_copy_constructible_v<F>)
            {
                std::lock_guard<std::mutex> l(m_x);
                m_late.push_back(
                    [a_base]
                    {
                        try
                        {
                            a_base();
                        }
                        catch (...)
                        {
                        }
                    });
            }
            throw CORBA::TRANSIENT(omni::TRANSIENT_CallTimedout, CORBA::COMPLETED_MAYBE);
        case an_REPLY_LOST:
            a_base();
            throw CORBA::COMM_FAILURE(0, CORBA::COMPLETED_MAYBE);
        case an_CUT:
            if (IsUpload(a_op))
            {
                SetFailAfter(c_partial);
                try
                {
                    a_base();
                }
                catch (const tlx::i_ZynException&)
                {
                }
            }
            else
            {
                SetTruncate(c_partial);
                a_base();
            }
            break;
        case an_BROKEN_OFF:
            SetFailAfter(c_partial);
            a_base();
            break;
        case an_STALL:
            SetStallAfter(c_partial);
            a_base();
            break;
        case an_DROPPED:
            SetDropUploads(1);
            a_base();
            break;
        case an_FLIPPED:
            SetFlipByte(c_partial);
            a_base();
            break;
        case an_FLIPPED_LYING:
            SetFlipByte(c_partial);
            SetDigestMode(dg_SENT);
            a_base();
            break;
        case an_CONTAINER_CUT:
            SetCutOnPutFRI(c_partial);
            a_base();
            break;
        case an_NO_FILE:
            break;
        default:
            a_base();
            break;
        }
        return a;
    }

    std::mutex m_x; // the plan, the calls, the held calls, the count of calls inside
    std::condition_variable m_idle_c;
    std::size_t m_k = 0;
    Answer_e m_answer = an_COUNT;
    std::vector<std::string> m_calls;
    std::vector<std::function<void()>> m_late;
    unsigned m_busy = 0;
};

// The resource manager as far as the cloud threads ask it.
class CloudRM : public TestRM
{
public:
    tlx::i_CloudVolume_t* SelectCloudVolume(tlx::i_DBKey_t a_key) override
    {
        tlx::i_CloudVolume_t_var v = new tlx::i_CloudVolume_t();
        v->cloudVolKey = a_key;
        v->poolKey = a_key;
        v->providerId = c_provider;
        v->cloudVolUUID = a_key == c_volB ? c_uuidB : c_uuidA;
        return v._retn();
    }
    tlx::i_CloudProvider_t* SelectCloudProvider(tlx::i_DBKey_t a_key) override
    {
        tlx::i_CloudProvider_t_var p = new tlx::i_CloudProvider_t();
        p->cloudKey = a_key;
        p->name = "store";
        p->UUIDString = p->username = p->password = p->params = "";
        return p._retn();
    }
    void AddUploadStat(tlx::i_Index_t, tlx::i_FileSize_t, tlx::i_Time_t) override {}
    void AddDownloadStat(tlx::i_Index_t, tlx::i_FileSize_t, tlx::i_Time_t) override {}
};

using Tree = std::map<std::string, sweep::Bytes>; // relative path -> bytes

Tree ReadTree(const std::string& a_dir)
{
    Tree t;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(a_dir, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file())
            t[fs::relative(it->path(), a_dir).string()] = ReadAll(it->path().string());
    return t;
}

void WriteTree(const std::string& a_dir, const Tree& a_t)
{
    for (const auto& f : a_t)
    {
        const fs::path p = fs::path(a_dir) / f.first;
        fs::create_directories(p.parent_path());
        std::ofstream o(p, std::ios::binary);
        o.write(reinterpret_cast<const char*>(f.second.data()), std::streamsize(f.second.size()));
    }
}

std::set<std::string> Names(const std::string& a_dir)
{
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(a_dir, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (!it->is_directory())
            out.insert(fs::relative(it->path(), a_dir).string());
    return out;
}

std::string VolPath(const char* a_uuid)
{
    return std::to_string(c_provider) + "/" + a_uuid + "/";
}

// The 32 hex digits of a UUID text, as the reader names volumes.
std::string HexOf(const std::string& a_text)
{
    std::string h;
    for (char c : a_text)
        if (c != '-')
            h += c;
    return h;
}

// What the independent reader finds in a container: "" when it holds exactly a_files of a_mig,
// each whole, once, with its bytes.
std::string CheckContainer(const sweep::Bytes& a_c, UInt64_t a_mig,
                           const std::vector<std::pair<UInt64_t, size_t>>& a_files)
{
    if (a_c.empty() || a_c.size() % s_block != 0)
        return std::to_string(a_c.size()) + " bytes, not whole blocks";
    std::vector<sweep::Bytes> blocks;
    for (std::size_t off = 0; off < a_c.size(); off += s_block)
        blocks.emplace_back(a_c.begin() + long(off), a_c.begin() + long(off + s_block));
    sweep::Media m;
    if (!sweep::ReadBlocks(blocks, m))
        return "a damaged block: " + m.volumes[0].problems[0];
    const auto ofMig = std::count_if(m.files.begin(), m.files.end(),
                                     [&](const auto& a_f) { return a_f.first.first == a_mig; });
    if (std::size_t(ofMig) != a_files.size())
        return std::to_string(ofMig) + " files, not " + std::to_string(a_files.size());
    for (const auto& f : a_files)
    {
        const auto it = m.files.find({a_mig, f.first});
        const std::string what = "file " + std::to_string(f.first) + " ";
        if (it == m.files.end())
            return what + "missing";
        if (!it->second.Whole() || it->second.headers != 1)
            return what + "not whole, or more than once";
        if (it->second.bytes != Pattern(f.second, UInt8_t(f.first)))
            return what + "with other bytes";
    }
    return "";
}

// "" when the cloud FRI lists migration a_mig ended, each of a_files once with its size.
std::string CheckFri(const sweep::Bytes& a_f, const char* a_uuid, UInt64_t a_mig,
                     const std::vector<std::pair<UInt64_t, size_t>>& a_files)
{
    const sweep::Fri fri = sweep::ReadFri(a_f, s_block, HexOf(a_uuid));
    if (!fri.present)
        return "no FRI";
    if (!fri.problems.empty())
        return fri.problems[0];
    if (fri.migs.size() != 1 || fri.migs[0].mig != a_mig || !fri.migs[0].ended)
        return "not the ended migration " + std::to_string(a_mig);
    std::map<UInt64_t, UInt64_t> listed;
    for (const sweep::FriFile& ff : fri.migs[0].fileRecs)
        if (ff.mig != a_mig || !listed.emplace(ff.id, ff.size).second)
            return "file " + std::to_string(ff.id) + " listed twice or of another migration";
    for (const auto& f : a_files)
        if (listed.count(f.first) == 0 || listed[f.first] != f.second)
            return "file " + std::to_string(f.first) + " not listed with its size";
    if (listed.size() != a_files.size())
        return "lists " + std::to_string(listed.size()) + " files";
    return "";
}

struct Case
{
    std::string path;
    std::size_t k = 0; // the k-th call of the path (1-based)
    std::string op;
    Answer_e answer = an_COUNT;
    std::string Name() const
    {
        return path + "/#" + std::to_string(k) + ":" + op + "/" + s_answers[answer];
    }
};

// A stall case sets the agent's stall time-out short for its run; every other run keeps the
// default, so a slow machine never passes for a stall.
std::unique_ptr<EnvVar> StallTimeout(const Case* a_c)
{
    if (a_c == nullptr || a_c->answer != an_STALL)
        return nullptr;
    return std::make_unique<EnvVar>("TLX_CLOUD_STALL_TIMEOUT", "500");
}

struct Result
{
    bool success = false;
    std::vector<std::string> violations, known;
};

// Faults of the cloud paths a Part decides, or still open: a case whose every violation matches
// a row is known, not a failure. Patterns are fnmatch patterns over "case name: violation".
struct Known
{
    const char* pattern;
    const char* cause;
};
const Known s_known[] = {
    {"cloud-*/#*:GetMigration/TIMEOUT_LATE: left behind: *",
     "a download given up on a time-out and carried out by the data-cloud agent later writes its "
     "attempt file after the agent removed it; no code of the agent runs then (a partially "
     "written download is not removed by the cloud recall; the next attempt of the name removes "
     "it)"},
    {"cloud-*migrate*/#*:Put*/FLIPPED_LYING: told success, *",
     "an agent whose digest is of the bytes it was sent while it stored others: the migration "
     "takes the agent's digest as its proof and reads nothing back (the recall refuses the "
     "object on its digest)"},
};

class SweepCloudPaths : public RMSuite
{
public:
    static void SetUpTestSuite() { SetUpWith(new CloudRM()); }

protected:
    void SetUp() override
    {
        tlx_NamingFixture::SetUp();
        cmn_CreatePath(g_cmn.dirs.diskbuf);
        cmn_CreatePath(g_cmn.dirs.cloudFri, 0700);
        m_store = g_cmn.dirs.tmp.Str() + "/sweep-store";
        m_part = cmn_UUID_t::New();
        m_pool = cmn_UUID_t::New();
    }
    void TearDown() override { fs::remove_all(m_store); }

    // One stand-in over the store, bound where the agent looks for the data-cloud agent.
    struct Stand
    {
        Stand(SweepCloudPaths& a_suite, const std::string& a_store, bool a_digests) : suite(a_suite)
        {
            cloud = new SweepCloud(script, a_store);
            suite.m_cloud = cloud;
            cloud->SetDigests(a_digests);
            PortableServer::ObjectId_var id = RootPoa()->activate_object(cloud);
            CORBA::Object_var ref = RootPoa()->id_to_reference(id.in());
            Bind(ipc_Corba::PathDataCloud(), ref);
        }
        ~Stand()
        {
            suite.m_cloud = nullptr;
            cloud->Settle();
            PortableServer::ObjectId_var id = RootPoa()->servant_to_id(cloud);
            RootPoa()->deactivate_object(id);
            cloud->_remove_ref();
        }
        SweepCloudPaths& suite;
        peer_Script script;
        SweepCloud* cloud;
    };

    // A job stand-in of a_type, active for one run, with a catalogue stand-in.
    struct Job
    {
        Job(tlx::i_JobType_e a_type, UInt64_t a_mig, UInt64_t a_buf, const cmn_UUID_t& a_part)
            : fsc(new peer_FSC_i(fscScript))
        {
            tlx::i_JobParams jp{};
            ipc_Init::JobParamsInit(jp);
            jp.jobID = 4900;
            jp.partName = "arch";
            const std::string part = a_part.ToString();
            jp.partUUID = part.c_str();
            jp.jobType = a_type;
            jp.migID = a_mig;
            jp.bufId = a_buf;
            job = new peer_MigJob_i(jp);
            PortableServer::ObjectId_var id = RootPoa()->activate_object(job);
            CORBA::Object_var o = RootPoa()->id_to_reference(id.in());
            ref = tlx::i_Job::_narrow(o);
            PortableServer::ObjectId_var fid = RootPoa()->activate_object(fsc);
            CORBA::Object_var fo = RootPoa()->id_to_reference(fid.in());
            fscRef = tlx::i_FSC::_narrow(fo);
            job->SetFSC(fscRef.in());
        }
        ~Job()
        {
            for (PortableServer::ServantBase* s : {static_cast<PortableServer::ServantBase*>(job),
                                                   static_cast<PortableServer::ServantBase*>(fsc)})
            {
                PortableServer::ObjectId_var id = RootPoa()->servant_to_id(s);
                RootPoa()->deactivate_object(id);
                s->_remove_ref();
            }
        }
        peer_Script fscScript;
        peer_FSC_i* fsc;
        tlx::i_FSC_var fscRef;
        peer_MigJob_i* job;
        tlx::i_Job_var ref;
    };

    tlx::i_Resource_t CloudResource(UInt32_t a_vol) const
    {
        tlx::i_Resource_t r{};
        r.resNum = 1;
        r.mediumFamily = 8;
        r.cloudVolKey = a_vol;
        const std::string pool = m_pool.ToString();
        r.poolUUID = pool.c_str();
        r.blockSize = s_block;
        r.barcode = "";
        return r;
    }

    static void WriteBuffer(const std::string& a_name, UInt64_t a_mig,
                            const std::vector<std::pair<UInt64_t, size_t>>& a_files)
    {
        std::ofstream f((g_cmn.dirs.diskbuf + a_name).Str(), std::ios::binary);
        for (const Block& b : MigrationBlocks(a_mig, a_files))
            f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    }

    // One job of a_type on volume a_vol: the agent's Migrate (a migration type) or Recall, the
    // completion awaited; its status. a_file: the file a replication copy wants; a_entries: what
    // the job's catalogue got.
    tlx::i_CompletionStatus_e RunJob(tlx::i_JobType_e a_type, UInt64_t a_mig, UInt64_t a_buf,
                                     UInt32_t a_vol, std::vector<std::string>& a_v,
                                     UInt64_t a_file = 0,
                                     std::vector<df_CatalogEntry_t>* a_entries = nullptr)
    {
        Job job(a_type, a_mig, a_buf, m_part);
        if (a_file != 0)
            job.job->SetFileIds({tlx::i_FileID_t(a_file)});
        auto bea = std::make_unique<i_BackEndAgent_i>();
        bea->SetJobRef(job.ref);
        bea->InstallResources(nullptr, CloudResource(a_vol), a_type, a_buf, a_mig);
        const bool migrate = a_type == tlx::job_MIGRATION || a_type == tlx::job_MIGCOPY;
        tlx::i_CompletionStatus_e st = tlx::i_UNKNOWN;
        try
        {
            migrate ? bea->Migrate() : bea->Recall();
            if (!job.job->WaitComplete(st, c_caseSeconds))
            {
                a_v.push_back("no completion within " + std::to_string(c_caseSeconds) + " s");
                bea->AbortJob();
                // A transfer the agent never gave up ends here, so the case stays bounded.
                if (m_cloud != nullptr)
                    m_cloud->ReleaseStalls();
            }
        }
        catch (const CORBA::Exception&)
        {
            a_v.push_back(migrate ? "Migrate raised" : "Recall raised");
        }
        if (!bea->ThreadCounter().WaitAllEnd(c_caseSeconds))
            a_v.push_back("the agent's threads did not end");
        if (a_entries != nullptr)
            *a_entries = job.fsc->Entries();
        return st;
    }
    tlx::i_CompletionStatus_e RunMigration(UInt64_t a_mig, bool a_copy,
                                           std::vector<std::string>& a_v,
                                           std::vector<df_CatalogEntry_t>* a_entries = nullptr)
    {
        return RunJob(a_copy ? tlx::job_MIGCOPY : tlx::job_MIGRATION, a_mig, c_bufMig,
                      a_copy ? c_volB : c_volA, a_v, 0, a_entries);
    }
    // The plain recall into <diskbuf>/<c_bufRecall>, or (a_file not 0) the replication-copy read.
    tlx::i_CompletionStatus_e RunRecall(UInt64_t a_mig, UInt32_t a_vol,
                                        std::vector<std::string>& a_v, UInt64_t a_file = 0)
    {
        return RunJob(a_file != 0 ? tlx::job_REPLACE : tlx::job_RECALL, a_mig, c_bufRecall, a_vol,
                      a_v, a_file);
    }

    // The cloud FRI recovery of c_mig's FRI entry of volume A into a catalogue stand-in: "" on
    // success (a_entries: what the catalogue got), else the failure; a_calls: the thread's calls
    // (the list around it is the caller's and never failed).
    std::string RunFriRead(Stand& a_stand, const Case* a_case,
                           std::vector<df_CatalogEntry_t>& a_entries, std::vector<std::string>& a_v,
                           std::vector<std::string>& a_calls)
    {
        CORBA::ULong n = 0, handle = 0, index = 0;
        a_stand.cloud->GetList(c_provider, c_uuidA, tlx::FRI, 0, n, handle);
        bool found = false;
        for (CORBA::ULong i = 0; i < n && !found; ++i)
        {
            tlx::i_ListEntry_t e{};
            a_stand.cloud->GetEntry(c_provider, handle, i, e);
            if (!e.isContainer && e.start == c_mig)
                index = i, found = true;
        }
        if (!found)
            return "no FRI entry";
        const std::size_t before = a_stand.cloud->Calls().size();
        if (a_case != nullptr)
            a_stand.cloud->Arm(before + a_case->k, a_case->answer);
        std::string failure;
        {
            Job job(tlx::job_RECALL, c_mig, 0, m_part);
            auto bea = std::make_unique<i_BackEndAgent_i>();
            bea->SetJobRef(job.ref);
            const cmn_UUID_t vol(std::string{c_uuidA});
            auto run =
                std::async(std::launch::async,
                           [&]() -> std::string
                           {
                               try
                               {
                                   UInt64_t counter = 0;
                                   bea_FRIThreadCloud t(*bea, std::to_string(c_mig), c_provider,
                                                        c_volA, vol, m_part, m_pool, s_block,
                                                        handle, index, job.fscRef.in());
                                   t.Run(&counter);
                                   return "";
                               }
                               catch (const zyn_BaseException& e)
                               {
                                   return "failed: " + std::to_string(e.GetError());
                               }
                               catch (const CORBA::Exception&)
                               {
                                   return "failed: CORBA exception";
                               }
                           });
            if (run.wait_for(std::chrono::seconds(c_caseSeconds)) != std::future_status::ready)
            {
                bea->AbortJob();
                a_stand.cloud->Settle();
                a_v.push_back("hang: no end within " + std::to_string(c_caseSeconds) + " s");
            }
            failure = run.get();
            bea->ThreadCounter().WaitAllEnd(c_caseSeconds);
            a_entries = job.fsc->Entries();
        }
        a_stand.cloud->Settle();
        const std::vector<std::string> all = a_stand.cloud->Calls();
        a_calls.assign(all.begin() + long(before), all.end());
        a_stand.cloud->ReleaseList(c_provider, handle);
        return failure;
    }

    // The store of a clean migration of the earlier migration (and, a_withMig, of c_mig).
    Tree Golden(bool a_withMig)
    {
        fs::remove_all(m_store);
        fs::create_directories(m_store);
        {
            Stand s(*this, m_store, true);
            for (const char* uuid : {c_uuidA, c_uuidB})
            {
                tlx::i_CloudVolHeader_t h;
                h.cloudVolumeUUID = uuid;
                const std::string part = m_part.ToString(), pool = m_pool.ToString();
                h.partUUID = part.c_str();
                h.poolUUID = pool.c_str();
                h.blockSize = s_block;
                h.partname = "arch";
                s.cloud->peer_DataCloud_i::SetHeader(c_provider, h);
            }
            std::vector<std::string> v;
            for (UInt64_t mig : a_withMig ? std::vector<UInt64_t>{c_earlier, c_mig}
                                          : std::vector<UInt64_t>{c_earlier})
            {
                WriteBuffer(std::to_string(c_bufMig), mig, mig == c_mig ? s_files : s_earlierFiles);
                EXPECT_EQ(RunMigration(mig, false, v), tlx::i_SUCCEDED);
                ::unlink((g_cmn.dirs.diskbuf + std::to_string(c_bufMig)).Str().c_str());
            }
            EXPECT_TRUE(v.empty()) << v[0];
        }
        fs::remove_all(g_cmn.dirs.cloudFri.Str());
        cmn_CreatePath(g_cmn.dirs.cloudFri, 0700);
        return ReadTree(m_store);
    }

    // A fresh store holding a_golden, the local directories empty.
    void Fresh(const Tree& a_golden)
    {
        fs::remove_all(m_store);
        fs::create_directories(m_store);
        WriteTree(m_store, a_golden);
        for (const std::string& d : {g_cmn.dirs.diskbuf.Str(), g_cmn.dirs.cloudFri.Str()})
        {
            fs::remove_all(d);
            fs::create_directories(d);
        }
    }

    // Told success, a catalogue holds each file of c_mig once with its size; told failure, none.
    static void CheckCatalogue(const std::vector<df_CatalogEntry_t>& a_entries, bool a_success,
                               const std::string& a_what, std::vector<std::string>& a_v)
    {
        std::map<UInt64_t, UInt64_t> got;
        for (const df_CatalogEntry_t& e : a_entries)
            if (e.migId != c_mig || !got.emplace(e.idFile, e.fileSize).second)
                a_v.push_back(a_what + " got file " + std::to_string(e.idFile) +
                              " twice or of another migration");
        if (!a_success)
        {
            if (!a_entries.empty())
                a_v.push_back("failed, " + a_what + " got " + std::to_string(a_entries.size()) +
                              " entries");
            return;
        }
        for (const auto& f : s_files)
            if (got.count(f.first) == 0 || got[f.first] != f.second)
                a_v.push_back("told success, " + a_what + " lacks file " + std::to_string(f.first) +
                              " or its size");
    }

    // What holds whatever the job was told: nothing that stood before is lost or changed, no
    // list is left open by the agent, nothing is left in the local directories but a_keep.
    void CheckAlways(const Tree& a_before, const Tree& a_after, Stand& a_stand, const Case* a_c,
                     const std::set<std::string>& a_keep, std::vector<std::string>& a_v)
    {
        for (const auto& o : a_before)
        {
            const auto it = a_after.find(o.first);
            if (it == a_after.end())
                a_v.push_back("stored object " + o.first + " that stood before is gone");
            else if (it->second != o.second)
                a_v.push_back("stored object " + o.first + " that stood before changed");
        }
        const bool listFault = a_c != nullptr && (a_c->op == "ReleaseList" || a_c->op == "GetList");
        if (!listFault && a_stand.cloud->OpenLists() != 0)
            a_v.push_back(std::to_string(a_stand.cloud->OpenLists()) + " lists left open");
        for (const std::string& d : {g_cmn.dirs.diskbuf.Str(), g_cmn.dirs.cloudFri.Str()})
            for (const std::string& n : Names(d))
                if (a_keep.count(n) == 0 && a_keep.count(fs::path(n).filename().string()) == 0)
                    a_v.push_back("left behind: " + d + "/" + n);
    }

    // One case (or the counting run, a_case null) of the migration path; a_copy: the copy
    // migration of c_mig to volume B.
    Result Migration(const Tree& a_golden, bool a_copy, bool a_digests, const Case* a_case,
                     std::vector<std::string>* a_calls = nullptr)
    {
        Fresh(a_golden);
        WriteBuffer(a_copy ? std::to_string(c_mig) : std::to_string(c_bufMig), c_mig, s_files);
        Result r = MigrateOnce(a_golden, a_copy, a_digests, a_case, a_calls);
        if (a_case == nullptr || r.success || !r.violations.empty())
            return r;
        // The job tries again over what the failure left: the migration goes through.
        const Result again = MigrateOnce(a_golden, a_copy, a_digests, nullptr);
        if (!again.success)
            r.violations.push_back("a retry after the failure fails");
        for (const std::string& v : again.violations)
            r.violations.push_back("retry: " + v);
        return r;
    }

    // One run of the migration over the store as it stands, checked against a_golden (what stood
    // before the case).
    Result MigrateOnce(const Tree& a_golden, bool a_copy, bool a_digests, const Case* a_case,
                       std::vector<std::string>* a_calls = nullptr)
    {
        Result r;
        const std::string buf = a_copy ? std::to_string(c_mig) : std::to_string(c_bufMig);
        const sweep::Bytes source = ReadAll((g_cmn.dirs.diskbuf + buf).Str());
        const char* uuid = a_copy ? c_uuidB : c_uuidA;
        const std::string vol = VolPath(uuid);
        const std::string container =
            vol + "containers/" + std::to_string(c_mig) + (a_copy ? ".copy" : "");
        const std::string fri = vol + "fri/" + std::to_string(c_mig);
        const std::string marker = vol + "markers/" + std::to_string(c_mig);
        tlx::i_CompletionStatus_e st = tlx::i_UNKNOWN;
        Tree after;
        std::vector<df_CatalogEntry_t> entries;
        {
            Stand s(*this, m_store, a_digests);
            if (a_case != nullptr)
                s.cloud->Arm(a_case->k, a_case->answer);
            const auto stall = StallTimeout(a_case);
            st = RunMigration(c_mig, a_copy, r.violations, &entries);
            s.cloud->Settle();
            if (a_calls != nullptr)
                *a_calls = s.cloud->Calls();
            after = ReadTree(m_store);
            CheckAlways(a_golden, after, s, a_case, {buf, std::to_string(c_mig)}, r.violations);
        }
        r.success = st == tlx::i_SUCCEDED;
        if (!g_opt.only.empty())
        {
            std::printf("status %d\n", int(st));
            for (const auto& o : after)
                std::printf("stored %s: %zu bytes%s\n", o.first.c_str(), o.second.size(),
                            a_golden.count(o.first) ? "" : " (new)");
        }
        CheckCatalogue(entries, r.success, "the job's catalogue", r.violations);
        const bool stored = after.count(container) != 0 || after.count(fri) != 0;
        const bool deleteMarkerFault = a_case != nullptr && a_case->op == "DeleteMarker";
        if (!r.success)
        {
            // The marker stays for the resync wherever something of the migration was stored.
            if (stored && after.count(marker) == 0 && !deleteMarkerFault)
                r.violations.push_back("failed, and the marker of what it stored is gone");
        }
        else
        {
            if (after.count(container) == 0)
                r.violations.push_back("told success, no container stored");
            else if (after.at(container) != source)
                r.violations.push_back("told success, the stored container is not the file (" +
                                       std::to_string(after.at(container).size()) + " of " +
                                       std::to_string(source.size()) + " bytes)");
            else
            {
                const std::string e = CheckContainer(after.at(container), c_mig, s_files);
                if (!e.empty())
                    r.violations.push_back("told success, the container: " + e);
            }
            if (after.count(fri) == 0)
                r.violations.push_back("told success, no FRI stored");
            else
            {
                const std::string e = CheckFri(after.at(fri), uuid, c_mig, s_files);
                if (!e.empty())
                    r.violations.push_back("told success, the FRI: " + e);
            }
            // DeleteMarker may fail: the migration counts all the same.
            if (after.count(marker) != 0 && !deleteMarkerFault)
                r.violations.push_back("told success, the marker is left");
            // A fresh agent recalls it.
            ::unlink((g_cmn.dirs.diskbuf + buf).Str().c_str());
            std::vector<std::string> v;
            tlx::i_CompletionStatus_e rs;
            {
                Stand s(*this, m_store, a_digests);
                rs = RunRecall(c_mig, a_copy ? c_volB : c_volA, v);
            }
            const std::string got = (g_cmn.dirs.diskbuf + std::to_string(c_bufRecall)).Str();
            if (rs != tlx::i_SUCCEDED || !v.empty())
                r.violations.push_back("told success, a fresh agent's recall fails (" +
                                       std::to_string(int(rs)) + ")");
            else if (ReadAll(got) != source)
                r.violations.push_back("told success, a fresh agent's recall delivers other bytes");
        }
        return r;
    }

    // One case of the plain recall of c_mig over a_golden, or (a_file not 0) of the
    // replication-copy read of that file of it.
    // a_container: the stored object that holds it (the migration's own container by default).
    Result Recall(const Tree& a_golden, bool a_digests, const Case* a_case,
                  std::vector<std::string>* a_calls = nullptr, UInt64_t a_file = 0,
                  std::string a_container = std::string())
    {
        if (a_container.empty())
            a_container = VolPath(c_uuidA) + "containers/" + std::to_string(c_mig);
        Result r;
        Fresh(a_golden);
        tlx::i_CompletionStatus_e st;
        Tree after;
        // A copy's read leaves the file picked out under the migration's number.
        const std::string target =
            a_file != 0 ? std::to_string(c_mig) : std::to_string(c_bufRecall);
        {
            Stand s(*this, m_store, a_digests);
            if (a_case != nullptr)
                s.cloud->Arm(a_case->k, a_case->answer);
            const auto stall = StallTimeout(a_case);
            st = RunRecall(c_mig, c_volA, r.violations, a_file);
            s.cloud->Settle();
            if (a_calls != nullptr)
                *a_calls = s.cloud->Calls();
            after = ReadTree(m_store);
            r.success = st == tlx::i_SUCCEDED;
            CheckAlways(a_golden, after, s, a_case,
                        r.success ? std::set<std::string>{target} : std::set<std::string>{},
                        r.violations);
        }
        if (after != a_golden)
            r.violations.push_back("the recall changed the store");
        if (r.success && a_file != 0)
        {
            const auto f = std::find_if(s_files.begin(), s_files.end(),
                                        [&](const auto& a_f) { return a_f.first == a_file; });
            const std::string e =
                CheckContainer(ReadAll((g_cmn.dirs.diskbuf + target).Str()), c_mig, {*f});
            if (!e.empty())
                r.violations.push_back("told success, the copy read: " + e);
        }
        else if (r.success)
        {
            const sweep::Bytes got = ReadAll((g_cmn.dirs.diskbuf + target).Str());
            if (got != a_golden.at(a_container))
                r.violations.push_back("told success, delivered " + std::to_string(got.size()) +
                                       " bytes that are not the stored migration");
            else
            {
                const std::string e = CheckContainer(got, c_mig, s_files);
                if (!e.empty())
                    r.violations.push_back("told success, delivered: " + e);
            }
        }
        return r;
    }

    // One case of the cloud FRI read of c_mig over a_golden.
    Result FriRead(const Tree& a_golden, bool a_digests, const Case* a_case,
                   std::vector<std::string>* a_calls = nullptr)
    {
        Result r;
        Fresh(a_golden);
        std::vector<df_CatalogEntry_t> entries;
        Tree after;
        std::string failure;
        {
            Stand s(*this, m_store, a_digests);
            std::vector<std::string> calls;
            const auto stall = StallTimeout(a_case);
            failure = RunFriRead(s, a_case, entries, r.violations, calls);
            if (a_calls != nullptr)
                *a_calls = calls;
            after = ReadTree(m_store);
            // The downloaded FRI stays in the cloud FRI directory, where the recovery reads it.
            CheckAlways(a_golden, after, s, a_case, {std::to_string(c_mig)}, r.violations);
        }
        r.success = failure.empty();
        if (!r.success && failure.compare(0, 7, "failed:") != 0)
            r.violations.push_back(failure);
        if (after != a_golden)
            r.violations.push_back("the FRI read changed the store");
        CheckCatalogue(entries, r.success, "the catalogue", r.violations);
        return r;
    }

    std::string m_store;
    cmn_UUID_t m_part, m_pool;
    SweepCloud* m_cloud = nullptr; // the stand-in of the run in progress
};

// Outcome counts of one (path, answer).
struct Tally
{
    unsigned cases = 0, successes = 0, failures = 0, violations = 0, known = 0;
};
std::map<std::string, std::map<std::string, Tally>> g_table;

std::vector<Case> CasesOf(const std::string& a_path, const std::vector<std::string>& a_calls)
{
    std::vector<Case> out;
    for (std::size_t k = 0; k < a_calls.size(); ++k)
        for (int a = 0; a < an_COUNT; ++a)
            if (Applies(Answer_e(a), a_calls[k]))
                out.push_back(Case{a_path, k + 1, a_calls[k], Answer_e(a)});
    return out;
}

// The cases to run: every one, the one named, or the seeded sample's share.
std::vector<Case> Pick(const std::vector<Case>& a_all, std::size_t a_share)
{
    return SweepPick(a_all, a_share, g_opt.all, g_opt.only, g_opt.seed);
}

template <class F> void RunCases(const std::vector<Case>& a_cases, F a_run)
{
    for (const Case& c : a_cases)
    {
        Result r = a_run(c);
        std::vector<std::string> open;
        for (const std::string& v : r.violations)
        {
            const std::string text = c.Name() + ": " + v;
            bool known = false;
            for (const Known& k : s_known)
                known = known || ::fnmatch(k.pattern, text.c_str(), 0) == 0;
            (known ? r.known : open).push_back(v);
        }
        // The table's row: the copy reads of every file together.
        Tally& t = g_table[c.path.substr(0, c.path.find_last_not_of("0123456789-") + 1)]
                          [s_answers[c.answer]];
        ++t.cases;
        if (!open.empty())
            ++t.violations;
        else if (!r.known.empty())
            ++t.known;
        else if (r.success)
            ++t.successes;
        else
            ++t.failures;
        for (const std::string& k : r.known)
            std::printf("known     %s: %s\n", c.Name().c_str(), k.c_str());
        if (!g_opt.only.empty())
            std::printf("%s: %s\n", c.Name().c_str(), r.success ? "success" : "failure");
        std::fflush(stdout);
        for (const std::string& v : open)
            ADD_FAILURE() << "seed " << g_opt.seed << " case " << c.Name() << ": " << v;
    }
}

} // namespace

// Counts the calls of each path (a_run without a case), then runs the share a_share of their
// cases. a_run(path, case or null, calls or null) runs one.
template <class F>
void SweepPaths(const std::vector<std::string>& a_paths, std::size_t a_share, F a_run)
{
    std::vector<Case> all;
    for (const std::string& path : a_paths)
    {
        std::vector<std::string> calls;
        const Result clean = a_run(path, nullptr, &calls);
        ASSERT_TRUE(clean.success && clean.violations.empty())
            << path << ": " << (clean.violations.empty() ? "failed" : clean.violations[0]);
        const std::vector<Case> cases = CasesOf(path, calls);
        std::printf("%s: %zu calls, %zu cases\n", path.c_str(), calls.size(), cases.size());
        all.insert(all.end(), cases.begin(), cases.end());
    }
    RunCases(Pick(all, a_share), [&](const Case& c) { return a_run(c.path, &c, nullptr); });
}

TEST_F(SweepCloudPaths, CloudMigration)
{
    const Tree golden = Golden(false);
    SweepPaths({"cloud-migrate", "cloud-migrate-readback"}, g_opt.sample / c_tests,
               [&](const std::string& a_path, const Case* a_c, std::vector<std::string>* a_calls)
               { return Migration(golden, false, a_path == "cloud-migrate", a_c, a_calls); });
}

TEST_F(SweepCloudPaths, CloudCopyMigration)
{
    const Tree golden = Golden(true);
    SweepPaths({"cloud-copy-migrate"}, g_opt.sample / c_tests,
               [&](const std::string&, const Case* a_c, std::vector<std::string>* a_calls)
               { return Migration(golden, true, true, a_c, a_calls); });
}

TEST_F(SweepCloudPaths, CloudRecall)
{
    const Tree golden = Golden(true);
    SweepPaths({"cloud-recall", "cloud-recall-nodigest"}, g_opt.sample / c_tests,
               [&](const std::string& a_path, const Case* a_c, std::vector<std::string>* a_calls)
               { return Recall(golden, a_path == "cloud-recall", a_c, a_calls); });
}

// The earlier migration and the migration consolidated into one container "900_4711", as an
// agent consolidates them: the recall of the migration, and the copy read of one of its files.
TEST_F(SweepCloudPaths, CloudRecallFromAConsolidatedContainer)
{
    Fresh(Golden(true));
    {
        Stand s(*this, m_store, true);
        s.cloud->Consolidate(c_provider, c_uuidA, c_earlier, c_mig);
    }
    const Tree golden = ReadTree(m_store);
    const std::string container =
        VolPath(c_uuidA) + "containers/" + std::to_string(c_earlier) + "_" + std::to_string(c_mig);
    ASSERT_EQ(golden.count(container), 1u);
    SweepPaths({"cloud-recall-consolidated", "cloud-copy-read-consolidated"},
               g_opt.sample / c_tests,
               [&](const std::string& a_path, const Case* a_c, std::vector<std::string>* a_calls)
               {
                   return Recall(golden, true, a_c, a_calls,
                                 a_path == "cloud-recall-consolidated" ? 0 : 12, container);
               });
}

TEST_F(SweepCloudPaths, CloudReplicationCopyReadOfEachFile)
{
    const Tree golden = Golden(true);
    std::vector<std::string> paths;
    for (const auto& f : s_files)
        paths.push_back("cloud-copy-read-" + std::to_string(f.first));
    SweepPaths(paths, g_opt.sample / c_tests,
               [&](const std::string& a_path, const Case* a_c, std::vector<std::string>* a_calls)
               { return Recall(golden, true, a_c, a_calls, std::stoull(a_path.substr(16))); });
}

TEST_F(SweepCloudPaths, CloudFriRead)
{
    const Tree golden = Golden(true);
    SweepPaths({"cloud-fri-read", "cloud-fri-read-nodigest"}, g_opt.sample / c_tests,
               [&](const std::string& a_path, const Case* a_c, std::vector<std::string>* a_calls)
               { return FriRead(golden, a_path == "cloud-fri-read", a_c, a_calls); });
}

namespace
{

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

} // namespace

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
    // A late listing is asked again after 20 ms.
    ::setenv("TLX_CLOUD_LIST_PAUSE", "20", 0);
    std::printf("sweep seed %llu\n", static_cast<unsigned long long>(g_opt.seed));
    ::testing::UnitTest::GetInstance()->listeners().Append(new TablePrinter);
    return RUN_ALL_TESTS();
}
