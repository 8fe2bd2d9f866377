// tlx-peer-job: the job of the demo's road of one migration, with the host's service-daemon
// stand-in in the same process:
//   tlx-peer-job --bea PATH --library NAME --changer URL --drive ADDR=URL [--drive ...]
//                --tape SLOT=BARCODE [--tape ...]
//                [--files MIB,MIB,... | --file PATH ... | --list FILE]
//                [--block KIB] [--timeout SECONDS] [--note-every SECONDS] [--tape-dir DIR]
//                [--remove-rm] [--part seed|job --state FILE]
//   tlx-peer-job --part service --bea PATH [--agent-root DIR]
//   tlx-peer-job --ipc-names      the /dev/shm names (shell patterns) a run under TLX_ROOT makes
// It seeds the resource manager's catalogue through CORBA (the library, its drives with their
// hosts, slots, a data pool, a partition, the tapes and their volumes), registers the library
// (StartLA) and the partition, hands the resource manager the library agent's inventory, and has
// an init job of the queue initialise every tape. Then the job's migration goes through the
// queue (peer_migroad.h): buffers reserved, GetResources for the pool, the granted tape loaded
// with the resource manager's Load, an agent daemon reserved on the drive's host, Migrate, an
// ExchangeResources when a volume is full, everything given back at the end. A line per queue
// decision, per file, a line every few seconds while the queue makes the job wait (the other
// requests queued, the pool's usable tapes), progress lines of the file in flight, and a summary.
// Then it recalls every migrated file through the queue (peer_recall.h): to the disk buffer, and,
// when shMemRecall is set (TLX_SHMEM_RECALL), once more to shared memory through an agent started
// with that setting; each file is compared with its original as it streams in. Files are
// streamed into and out of the disk buffer, so any size fits in a fixed amount of memory; the
// disk buffer's file system must have room for the run (checked first). The files are generated
// (--files, sizes in MiB) or the given ones (--file; --list: a file of NUL-terminated pairs
// "PATH", "NAME", NAME being what the lines print). SIGINT and SIGTERM end the agents it started
// and remove the run's shared-memory segments and semaphores; the exit status is then 128 + the
// signal. --remove-rm: at the end the job stops the resource manager (Remove), which removes the
// agent daemons it started, while this process (their service daemon) still reaps them. Exit 0 when
// the migration succeeded and every file came back equal; 1 otherwise, with the reason on the error
// stream; 10 for wrong arguments.
// --part splits the road into one process per role, as on mutual TLS, where a process holds the
// certificate of one role: "seed" (the operator's: the catalogue, the library registered, what
// the job needs written to the state file), "service" (the host's service daemon, until SIGINT
// or SIGTERM; with TLX_SHMEM_RECALL the second and later agents it starts get shMemRecall) and
// "job" (the road itself, with the state file of the seed). The service part's agents run with
// the root of --agent-root (the job's: its disk buffer), the service part with its own (its
// certificate).
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cmn.h"
#include "cmn_posix_ipc.h"
#include "df_pack.h"
#include "df_threads.h"
#include "i_la.h"
#include "i_rm.h"
#include "ipc.h"
#include "peer_migjob.h"
#include "peer_migroad.h"
#include "peer_recall.h"
#include "peer_script.h"
#include "peer_service.h"
#include "rmdb.h"

namespace
{

using Drive = peer_TapeLibrary::Drive;
using Tape = peer_TapeLibrary::Tape;

const char* const c_usage =
    "usage: tlx-peer-job --bea PATH --library NAME --changer URL --drive ADDR=URL... "
    "--tape SLOT=BARCODE... [--files MIB,... | --file PATH... | --list FILE] [--block KIB] "
    "[--timeout SECONDS] [--note-every SECONDS] [--tape-dir DIR] [--remove-rm]\n"
    "       [--part seed|job --state FILE]\n"
    "       tlx-peer-job --part service --bea PATH [--agent-root DIR]\n"
    "       tlx-peer-job --ipc-names\n";

// A wrong argument or setting: exit 10 with the reason.
struct ArgError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

struct Input
{
    std::string path;
    std::string name;
};

struct Args
{
    std::string bea, library, changer;
    std::vector<Drive> drives;
    std::vector<Tape> tapes;
    std::vector<uint64_t> filesMiB{1, 4, 16, 64, 1, 32, 8, 2};
    std::vector<Input> inputs; // given files instead of the generated ones
    uint32_t blockKiB = 256;
    unsigned timeout = 600;
    unsigned noteEvery = 10;
    std::string tapeDir; // where the tape images grow (tgtd's files), for the space check
    bool ipcNames = false;
    bool help = false;
    bool removeRM = false;
    std::string part;      // "" for every role in this process
    std::string state;     // the seed's results for the job part
    std::string agentRoot; // TLX_ROOT of the agents the service part starts ("" for its own)
};

void Split(const std::string& a_opt, const std::string& a_text, std::string& a_left,
           std::string& a_right)
{
    const size_t eq = a_text.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == a_text.size())
        throw ArgError(a_opt + ": '" + a_text + "' is not of the form A=B");
    a_left = a_text.substr(0, eq);
    a_right = a_text.substr(eq + 1);
}

// A whole number from a_min to a_max, digits only.
uint64_t Number(const std::string& a_what, const std::string& a_text, uint64_t a_min,
                uint64_t a_max)
{
    bool digits = !a_text.empty() && a_text.size() <= 19;
    for (char c : a_text)
        digits = digits && c >= '0' && c <= '9';
    const uint64_t v = digits ? std::stoull(a_text) : 0;
    if (!digits || v < a_min || v > a_max)
        throw ArgError(a_what + ": '" + a_text + "' is not a whole number from " +
                       std::to_string(a_min) + " to " + std::to_string(a_max));
    return v;
}

void ReadList(const std::string& a_path, std::vector<Input>& a_inputs)
{
    std::ifstream in(a_path, std::ios::binary);
    if (!in)
        throw ArgError("--list: cannot read " + a_path + ": " + std::strerror(errno));
    std::vector<std::string> fields;
    std::string one;
    while (std::getline(in, one, '\0'))
        fields.push_back(one);
    if (fields.empty() || fields.size() % 2 != 0)
        throw ArgError("--list: " + a_path +
                       " does not hold NUL-terminated pairs of path and name");
    for (size_t i = 0; i < fields.size(); i += 2)
    {
        if (fields[i].empty())
            throw ArgError("--list: an empty path in " + a_path);
        a_inputs.push_back({fields[i], fields[i + 1].empty() ? fields[i] : fields[i + 1]});
    }
}

Args Parse(int argc, char** argv)
{
    Args a;
    bool sizes = false;
    for (int i = 1; i < argc; ++i)
    {
        const std::string opt = argv[i];
        if (opt == "--help" || opt == "-h")
        {
            a.help = true;
            return a;
        }
        if (opt == "--ipc-names")
        {
            a.ipcNames = true;
            continue;
        }
        if (opt == "--remove-rm")
        {
            a.removeRM = true;
            continue;
        }
        if (i + 1 >= argc)
            throw ArgError(opt.rfind("--", 0) == 0 ? opt + " needs a value"
                                                   : "unknown argument '" + opt + "'");
        const std::string val = argv[++i];
        std::string l, r;
        if (opt == "--bea")
            a.bea = val;
        else if (opt == "--library")
            a.library = val;
        else if (opt == "--changer")
            a.changer = val;
        else if (opt == "--drive")
        {
            Split(opt, val, l, r);
            a.drives.push_back({l, r, "drive" + std::to_string(a.drives.size())});
        }
        else if (opt == "--tape")
        {
            Split(opt, val, l, r);
            a.tapes.push_back({l, r, "", 0});
        }
        else if (opt == "--block")
            a.blockKiB = static_cast<uint32_t>(Number(opt, val, 64, 4096));
        else if (opt == "--timeout")
            a.timeout = static_cast<unsigned>(Number(opt, val, 1, 86400));
        else if (opt == "--note-every")
            a.noteEvery = static_cast<unsigned>(Number(opt, val, 1, 3600));
        else if (opt == "--tape-dir")
            a.tapeDir = val;
        else if (opt == "--part")
        {
            if (val != "seed" && val != "service" && val != "job")
                throw ArgError("--part: '" + val + "' is none of seed, service, job");
            a.part = val;
        }
        else if (opt == "--state")
            a.state = val;
        else if (opt == "--agent-root")
            a.agentRoot = val;
        else if (opt == "--file")
            a.inputs.push_back({val, val});
        else if (opt == "--list")
            ReadList(val, a.inputs);
        else if (opt == "--files")
        {
            a.filesMiB.clear();
            sizes = true;
            std::istringstream in(val);
            std::string one;
            while (std::getline(in, one, ','))
                a.filesMiB.push_back(Number("--files", one, 0, 1 << 20));
            if (a.filesMiB.empty() || val.back() == ',')
                throw ArgError("--files: '" + val + "' is not a list of sizes in MiB (1,4,16)");
        }
        else
            throw ArgError("unknown argument '" + opt + "'");
    }
    if (a.ipcNames)
        return a;
    if (a.part == "service")
    {
        if (a.bea.empty())
            throw ArgError("missing --bea");
        return a;
    }
    if (!a.agentRoot.empty())
    {
        throw ArgError("--agent-root is for --part service only");
    }
    std::string missing;
    for (const auto& m :
         {std::make_pair(a.bea.empty(), "--bea"), std::make_pair(a.library.empty(), "--library"),
          std::make_pair(a.changer.empty(), "--changer"),
          std::make_pair(a.drives.empty(), "--drive"), std::make_pair(a.tapes.empty(), "--tape")})
        if (m.first)
            missing += std::string(missing.empty() ? "" : ", ") + m.second;
    if (!missing.empty())
        throw ArgError("missing " + missing);
    if (sizes && !a.inputs.empty())
        throw ArgError("--files and --file/--list exclude each other");
    if (a.part.empty() != a.state.empty())
        throw ArgError("--part seed and --part job need --state, and --state needs them");
    return a;
}

// A name as one line shows it: control characters and backslashes escaped.
std::string Printable(const std::string& a_name)
{
    std::string out;
    for (unsigned char c : a_name)
    {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c < 0x20 || c == 0x7f)
        {
            char b[8];
            std::snprintf(b, sizeof(b), "\\x%02x", c);
            out += b;
        }
        else
            out += static_cast<char>(c);
    }
    return out;
}

std::string MiB(uint64_t a_bytes)
{
    char b[32];
    std::snprintf(b, sizeof(b), "%.1f MiB", a_bytes / 1048576.0);
    return b;
}

// The buffer id of the shared-memory recall: one of its own per root, so that runs side by side
// never share a segment.
uint64_t ShmBufferID()
{
    return 100000000 + std::hash<std::string>{}(g_cmn.dirs.root.Str()) % 900000000;
}

// The /dev/shm names a run under this root makes, as shell patterns: the shared-memory recall's
// segment, and the semaphores and segments named under the root's tag.
std::vector<std::string> IpcNames()
{
    const std::string tagged = cmn_SemaphorePSX::NameFor("").substr(1);
    return {blk_ShMemWriter::ShmName(std::to_string(ShmBufferID())).substr(1),
            "sem." + tagged + "*", tagged + "*"};
}

// Removes what IpcNames names.
void RemoveIpc()
{
    ::shm_unlink(blk_ShMemWriter::ShmName(std::to_string(ShmBufferID())).c_str());
    const std::string tagged = cmn_SemaphorePSX::NameFor("").substr(1);
    DIR* d = ::opendir("/dev/shm");
    if (d == nullptr)
        return;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d))
        names.emplace_back(e->d_name);
    ::closedir(d);
    for (const std::string& n : names)
    {
        if (n.rfind("sem." + tagged, 0) == 0)
            ::sem_unlink(("/" + n.substr(4)).c_str());
        else if (n.rfind(tagged, 0) == 0)
            ::shm_unlink(("/" + n).c_str());
    }
}

// The bytes of one file: read from its path, or generated (a_size random bytes of a seed per
// file).
class Source
{
public:
    Source(const std::string& a_path, uint64_t a_seed, uint64_t a_size)
        : m_rnd(a_seed), m_size(a_size)
    {
        if (a_path.empty())
            return;
        m_in.open(a_path, std::ios::binary);
        if (!m_in)
            throw zyn_Error(ie_INVALID_ARG,
                            "Cannot read " + Printable(a_path) + ": " + std::strerror(errno));
        m_file = true;
    }
    // Up to a_len bytes; fewer only at the end.
    size_t Read(char* a_buf, size_t a_len)
    {
        if (m_file)
        {
            m_in.read(a_buf, static_cast<std::streamsize>(a_len));
            return static_cast<size_t>(m_in.gcount());
        }
        a_len = static_cast<size_t>(std::min<uint64_t>(a_len, m_size - m_made));
        m_made += a_len;
        for (size_t k = 0; k < a_len; ++k)
        {
            if (m_left == 0)
            {
                m_word = m_rnd();
                m_left = 8;
            }
            a_buf[k] = static_cast<char>(m_word & 0xff);
            m_word >>= 8;
            --m_left;
        }
        return a_len;
    }

private:
    std::ifstream m_in;
    bool m_file = false;
    std::mt19937_64 m_rnd;
    uint64_t m_size;
    uint64_t m_made = 0;
    uint64_t m_word = 0;
    unsigned m_left = 0;
};

// Compares a file's bytes, as they stream in, with its source.
class Comparer
{
public:
    Comparer(const std::string& a_path, uint64_t a_seed, uint64_t a_size)
        : m_src(a_path, a_seed, a_size)
    {
    }
    void Take(const char* a_data, size_t a_len)
    {
        if (m_differs)
            return;
        m_buf.resize(std::max(m_buf.size(), a_len));
        const size_t n = m_src.Read(m_buf.data(), a_len);
        if (n != a_len || std::memcmp(m_buf.data(), a_data, a_len) != 0)
            m_differs = true;
        m_pos += a_len;
    }
    // Every byte equal, a_size of them, and the source ends there.
    bool Equal(uint64_t a_size)
    {
        char c;
        return !m_differs && m_pos == a_size && m_src.Read(&c, 1) == 0;
    }

private:
    Source m_src;
    std::vector<char> m_buf;
    uint64_t m_pos = 0;
    bool m_differs = false;
};

// Calls a function every a_period while it is set: the progress lines of long work.
class Ticker
{
public:
    explicit Ticker(std::chrono::milliseconds a_period)
        : m_period(a_period), m_thread([this] { Loop(); })
    {
    }
    ~Ticker()
    {
        {
            std::lock_guard<std::mutex> l(m_mx);
            m_stop = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }
    void Set(std::function<void()> a_tick)
    {
        std::lock_guard<std::mutex> l(m_mx);
        m_tick = std::move(a_tick);
    }

private:
    void Loop()
    {
        std::unique_lock<std::mutex> l(m_mx);
        while (!m_cv.wait_for(l, m_period, [this] { return m_stop; }))
            if (m_tick)
                m_tick();
    }
    std::chrono::milliseconds m_period;
    std::mutex m_mx;
    std::condition_variable m_cv;
    std::function<void()> m_tick;
    bool m_stop = false;
    std::thread m_thread;
};

// The read position of a process's open file a_path (from /proc), if it has it open.
std::optional<uint64_t> ReadPosition(pid_t a_pid, const std::string& a_path)
{
    const std::string dir = "/proc/" + std::to_string(a_pid) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr)
        return std::nullopt;
    std::optional<uint64_t> pos;
    while (dirent* e = ::readdir(d))
    {
        char target[4096];
        const std::string fd = dir + "/" + e->d_name;
        const ssize_t n = ::readlink(fd.c_str(), target, sizeof(target) - 1);
        if (n <= 0 || std::string(target, static_cast<size_t>(n)) != a_path)
            continue;
        std::ifstream info("/proc/" + std::to_string(a_pid) + "/fdinfo/" + e->d_name);
        std::string key;
        uint64_t v = 0;
        while (info >> key)
            if (key == "pos:" && (info >> v))
                pos = std::max(pos.value_or(0), v);
    }
    ::closedir(d);
    return pos;
}

// One progress line: what, bytes done of a total, the rate since a_start, the time left.
std::string ProgressText(const std::string& a_what, uint64_t a_done, uint64_t a_size,
                         uint64_t a_allDone, uint64_t a_allSize,
                         std::chrono::steady_clock::time_point a_start)
{
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - a_start).count();
    const double rate = secs > 0 ? a_allDone / secs : 0;
    std::string left = "?";
    if (rate > 0)
        left = std::to_string(static_cast<unsigned long long>(
                   (a_allSize > a_allDone ? a_allSize - a_allDone : 0) / rate + 0.5)) +
               " s";
    char b[160];
    std::snprintf(b, sizeof(b), ": %s of %s, %.1f MB/s, %s left", MiB(a_done).c_str(),
                  MiB(a_size).c_str(), rate / 1e6, left.c_str());
    return a_what + b;
}

class DemoJob
{
public:
    // Sets the shMemRecall setting of the agents the service daemon starts from now on.
    using AgentOutput_f = std::function<void(bool a_sharedMemory)>;
    // The processes of the agents the service daemon started and that still run.
    using AgentPids_f = std::function<std::vector<pid_t>()>;

    DemoJob(Args a_args, tlx::i_ResourceManager_ptr a_rm, AgentOutput_f a_agentOutput,
            AgentPids_f a_agentPids)
        : m_args(std::move(a_args)), m_rm(tlx::i_ResourceManager::_duplicate(a_rm)),
          m_host(g_cmn.si.hostName), m_agentOutput(std::move(a_agentOutput)),
          m_agentPids(std::move(a_agentPids)), m_ticker(std::chrono::milliseconds(2000))
    {
    }

    void Seed()
    {
        m_lib.library = m_args.library;
        m_lib.host = m_host;
        m_lib.changer = m_args.changer;
        m_lib.drives = m_args.drives;
        m_lib.tapes = m_args.tapes;
        m_lib.blockSize = m_args.blockKiB * 1024;
        // The library registered through its running agent before its drives are added, as
        // with a library agent that runs, so that the resource manager counts every drive.
        peer_SeedTapeLibrary(m_rm, m_lib, Printer(),
                             [this]
                             {
                                 tlx::i_Library_t_var lib =
                                     m_rm->SelectLibrary(m_args.library.c_str());
                                 m_rm->StartLA(lib.in());
                             });
        m_partID = m_lib.partUUID;
        m_poolID = m_lib.poolUUID;
    }

    // The library as the seed's part left it (its state file).
    void Seeded()
    {
        m_lib.library = m_args.library;
        m_lib.host = m_host;
        m_lib.changer = m_args.changer;
        m_lib.drives = m_args.drives;
        m_lib.tapes = m_args.tapes;
        m_lib.blockSize = m_args.blockKiB * 1024;
        std::ifstream in(m_args.state);
        std::getline(in, m_partID);
        std::getline(in, m_poolID);
        std::string barcode, volID;
        tlx::i_DBKey_t key = 0;
        size_t found = 0;
        while (in >> barcode >> key >> volID)
            for (peer_TapeLibrary::Tape& t : m_lib.tapes)
                if (t.barcode == barcode)
                {
                    t.key = key;
                    t.volID = volID;
                    ++found;
                }
        if (m_partID.empty() || m_poolID.empty() || found != m_lib.tapes.size())
            throw std::runtime_error("the state file " + m_args.state +
                                     " does not name the partition, the pool and every tape");
        m_lib.partUUID = m_partID;
        m_lib.poolUUID = m_poolID;
    }

    // The files: their names and sizes; the disk buffer's file system must hold them packed,
    // and the largest once more for its recall.
    void Prepare()
    {
        const size_t count = m_args.inputs.empty() ? m_args.filesMiB.size() : m_args.inputs.size();
        uint64_t total = 0, largest = 0;
        for (size_t i = 0; i < count; ++i)
        {
            File f;
            if (m_args.inputs.empty())
            {
                f.size = m_args.filesMiB[i] << 20;
                f.name = std::to_string(m_args.filesMiB[i]) + " MiB of random bytes";
            }
            else
            {
                f.path = m_args.inputs[i].path;
                f.name = Printable(m_args.inputs[i].name);
                struct stat st
                {
                };
                if (::stat(f.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                    throw zyn_Error(ie_INVALID_ARG, "Not a regular file: " + f.name);
                f.size = static_cast<uint64_t>(st.st_size);
                f.mtimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
            }
            total += f.size;
            largest = std::max(largest, f.size);
            m_files[1000 + i] = std::move(f);
        }
        cmn_CreatePath(g_cmn.dirs.diskbuf, 0700);
        cmn_CreatePath(g_cmn.dirs.fri, 0700);
        const uint64_t block = m_args.blockKiB * 1024;
        // Block headers and the files' records, a margin for the FRI and the catalogue.
        const uint64_t margin = 64ull << 20;
        const uint64_t need = total + (total / block + 2 * count + 2) * 1024 + largest + margin;
        struct statvfs vfs
        {
        };
        const std::string dir = g_cmn.dirs.diskbuf.Str();
        if (::statvfs(dir.c_str(), &vfs) != 0)
            throw zyn_Error(ie_FATAL_ERROR,
                            "Cannot query the file system of " + dir + ": " + std::strerror(errno));
        const uint64_t avail = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
        // Tape images on the same file system grow by what the migration writes.
        uint64_t tapes = 0;
        struct stat bufSt
        {
        }, tapeSt{};
        if (!m_args.tapeDir.empty() && ::stat(dir.c_str(), &bufSt) == 0 &&
            ::stat(m_args.tapeDir.c_str(), &tapeSt) == 0 && bufSt.st_dev == tapeSt.st_dev)
            tapes = total + (total / block + 2 * count + 2) * 1024 + margin;
        if (avail < need + tapes)
            throw zyn_Error(
                ie_RM_ALLOC_DISKBUFF,
                "The disk buffer's file system (" + dir + ") has " + MiB(avail) +
                    " free; the run needs " + MiB(need + tapes) + " (" + MiB(total) +
                    " of files packed, " + MiB(largest) + " to recall the largest, " + MiB(margin) +
                    " for the FRI and the catalogue" +
                    (tapes > 0 ? ", " + MiB(tapes) + " for the tape images in " + m_args.tapeDir
                               : std::string()) +
                    ")");
    }

    // The files streamed into the migration's disk-buffer file.
    uint64_t WriteDiskBuffer(uint64_t a_bufID, uint64_t a_migID)
    {
        const std::string path = std::string(g_cmn.dirs.diskbuf + std::to_string(a_bufID));
        m_diskBuffer = path;
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        uint64_t written = 0;
        df_MigrationPacker p(a_migID, m_args.blockKiB * 1024,
                             [&](uint8_t* a_b, uint32_t a_n)
                             {
                                 out.write(reinterpret_cast<char*>(a_b), a_n);
                                 written += a_n;
                             });
        uint64_t total = 0;
        std::vector<char> chunk(1 << 20);
        size_t i = 0;
        for (auto& kv : m_files)
        {
            File& f = kv.second;
            Source src(f.path, kv.first, f.size);
            f.start = written;
            p.BeginFile(kv.first, f.size);
            uint64_t left = f.size;
            while (left > 0)
            {
                const size_t want = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
                const size_t n = src.Read(chunk.data(), want);
                if (n != want)
                    throw zyn_Error(ie_INVALID_ARG, f.name + " changed while it was read (" +
                                                        std::to_string(f.size - left + n) + " of " +
                                                        std::to_string(f.size) + " bytes)");
                p.AddBytes(chunk.data(), n);
                left -= n;
            }
            p.EndFile(kv.first);
            f.end = written;
            total += f.size;
            std::printf("file %zu/%zu: %s (%llu bytes) written to the disk buffer\n", ++i,
                        m_files.size(), f.name.c_str(), static_cast<unsigned long long>(f.size));
            std::fflush(stdout);
        }
        p.Finish();
        out.close();
        if (!out)
            throw zyn_Error(ie_FATAL_ERROR, "Cannot write the disk buffer " + path);
        m_bufferBytes = written;
        return total;
    }

    peer_HomeSlots_t Home() const { return m_lib.Home(); }
    static peer_Note_f Printer()
    {
        return [](const std::string& a_line)
        {
            std::printf("%s\n", a_line.c_str());
            std::fflush(stdout);
        };
    }

    // Why the queue has not granted: the requests it holds, the pool's usable tapes.
    std::string WaitReason(tlx::i_JobID_t a_jobID)
    {
        tlx::i_JobParamsSeq_t_var jobs = m_rm->GetAllJobs();
        unsigned others = 0;
        for (CORBA::ULong i = 0; i < jobs->length(); ++i)
            others += jobs[i].jobID != a_jobID ? 1 : 0;
        unsigned full = 0, unusable = 0;
        for (const Tape& t : m_lib.tapes)
        {
            tlx::i_Medium_t_var m = m_rm->SelectMedium(t.barcode.c_str());
            tlx::i_MediumVol_t_var v = m_rm->SelectMediumVol(t.barcode.c_str(), 1);
            if ((m->status & (rmdb_MEDIUM_UNUSABLE | rmdb_MEDIUM_UNRELIABLE)) != 0)
                ++unusable;
            else if ((v->status & mvst_FULL) != 0)
                ++full;
        }
        const size_t n = m_lib.tapes.size();
        const std::string queue = others == 0 ? std::string("no other request queued")
                                              : std::to_string(others) + " other request" +
                                                    (others == 1 ? "" : "s") + " queued";
        if (full + unusable == n)
            return "no usable tape left in pool " + m_lib.poolName + " (" + std::to_string(n) +
                   " tapes: " + std::to_string(full) + " full, " + std::to_string(unusable) +
                   " unusable); " + queue;
        return queue + "; pool " + m_lib.poolName + ": " + std::to_string(n - full - unusable) +
               " of " + std::to_string(n) + " tapes usable";
    }

    peer_QueueJob::Setup QueueSetup(tlx::i_JobID_t a_jobID, tlx::i_JobType_e a_type,
                                    uint64_t a_migID, uint64_t a_bufID)
    {
        peer_QueueJob::Setup s;
        s.rm = tlx::i_ResourceManager::_duplicate(m_rm);
        s.poa = PortableServer::POA::_duplicate(ipc_Corba::Singleton().RootPOA());
        ipc_Init::JobParamsInit(s.params);
        s.params.jobID = a_jobID;
        s.params.partName = "demo";
        s.params.partUUID = m_partID.c_str();
        s.params.jobType = a_type;
        s.params.migID = a_migID;
        s.params.bufId = a_bufID;
        s.params.startTime = static_cast<CORBA::Long>(time(nullptr));
        s.mediumFamily = 3;
        s.home = Home();
        s.note = Printer();
        s.timeout = m_args.timeout;
        s.noteEvery = m_args.noteEvery;
        s.waitReason = [this, a_jobID] { return WaitReason(a_jobID); };
        return s;
    }

    // The operator's part: the catalogue seeded, the library registered, the results written to
    // the state file for the job's part.
    int SeedOnly()
    {
        Seed();
        peer_RegisterTapeLibrary(
            m_rm, m_lib, [this] { return ipc_Corba::ResolveLA(m_host, m_args.library, true); },
            Printer());
        std::ofstream out(m_args.state, std::ios::trunc);
        out << m_partID << "\n" << m_poolID << "\n";
        for (const peer_TapeLibrary::Tape& t : m_lib.tapes)
            out << t.barcode << " " << t.key << " " << t.volID << "\n";
        out.close();
        if (!out)
            throw std::runtime_error("cannot write the state file " + m_args.state);
        return 0;
    }

    int Run()
    {
        Prepare();
        if (m_args.part == "job")
            Seeded();
        else
            Seed();
        const uint64_t migID = 9001, bufID = 9001;
        const uint64_t bytes = WriteDiskBuffer(bufID, migID);
        if (m_args.part != "job")
            peer_RegisterTapeLibrary(
                m_rm, m_lib, [this] { return ipc_Corba::ResolveLA(m_host, m_args.library, true); },
                Printer());

        // The operator's preparation: every tape of the pool initialised by an init job.
        {
            peer_QueueJob init(QueueSetup(c_initJobID, tlx::job_INIT, 0, 0));
            std::vector<peer_InitTape> tapes;
            for (const peer_TapeLibrary::Tape& t : m_lib.tapes)
                tapes.push_back({t.barcode, t.key, 1});
            Keeping(init, [&] { peer_InitMedia(init, tapes, m_poolID, m_args.blockKiB * 1024); });
        }

        peer_QueueJob mig(QueueSetup(c_jobID, tlx::job_MIGRATION, migID, bufID));
        peer_MigrationRoad::Setup ms;
        ms.poolUUID = m_poolID;
        ms.bufSize = bytes;
        ms.blockSize = m_args.blockKiB * 1024;
        std::printf("--- migration of %zu files (%llu bytes) through the queue\n", m_files.size(),
                    static_cast<unsigned long long>(bytes));
        std::fflush(stdout);
        peer_Migrated run;
        m_ticker.Set(MigrationProgress());
        Keeping(mig, [&] { run = peer_MigrationRoad(mig, ms).Run(); });
        m_ticker.Set(nullptr);

        std::printf("--- summary\n");
        std::printf("files:  %zu\n", m_files.size());
        std::printf("bytes:  %llu\n", static_cast<unsigned long long>(bytes));
        std::printf("time:   %.2f s, %.1f MB/s\n", run.seconds,
                    run.seconds > 0 ? bytes / run.seconds / 1e6 : 0.0);
        std::vector<peer_RecallVolume> volumes;
        for (const tlx::i_Resource_t& g : run.grants)
        {
            tlx::i_MediumVol_t_var v = m_rm->SelectMediumVol(g.barcode.in(), g.medVolNr);
            std::printf("volume: %s/%u used %lu MiB\n", g.barcode.in(),
                        static_cast<unsigned>(g.medVolNr), static_cast<unsigned long>(v->volUsed));
            volumes.push_back({g.barcode.in(), g.mediumKey, g.medVolNr, v->medVolId.in()});
        }
        const bool ok = run.ended && run.status == tlx::i_SUCCEDED;
        std::printf("status: %s (%d)\n", ok ? "succeeded" : "failed", static_cast<int>(run.status));
        std::fflush(stdout);
        if (!ok)
        {
            std::fprintf(stderr, "tlx-peer-job: the migration %s (completion status %d)%s%s\n",
                         run.ended ? "failed" : "did not complete", static_cast<int>(run.status),
                         run.why.empty() ? "" : ": ", run.why.c_str());
            return 1;
        }
        const bool all = RecallAll(volumes);
        peer_UnloadAll(m_rm, m_args.library, m_host, c_jobID, Home(), Printer());
        if (!all && !m_changedOriginals.empty())
            std::fprintf(stderr,
                         "tlx-peer-job: not every file came back equal: %zu originals changed "
                         "after they were archived (named above)\n",
                         m_changedOriginals.size());
        else if (!all)
            std::fprintf(stderr, "tlx-peer-job: not every file came back equal\n");
        return all ? 0 : 1;
    }

    // Agents this job had the resource manager start.
    std::vector<tlx::i_BackEndAgent_var> m_agents;

private:
    // Progress of the migration: where the agent reads the disk-buffer file.
    std::function<void()> MigrationProgress()
    {
        const auto start = std::chrono::steady_clock::now();
        auto last = std::make_shared<uint64_t>(0);
        return [this, start, last]
        {
            std::optional<uint64_t> pos;
            for (pid_t p : m_agentPids())
                if (const std::optional<uint64_t> at = ReadPosition(p, m_diskBuffer))
                    pos = std::max(pos.value_or(0), *at);
            if (!pos || *pos == *last)
                return;
            *last = *pos;
            size_t i = 0;
            for (const auto& kv : m_files)
            {
                ++i;
                const File& f = kv.second;
                if (*pos >= f.end && i < m_files.size())
                    continue;
                const uint64_t done =
                    *pos > f.start ? std::min(*pos - f.start, f.end - f.start) : 0;
                const uint64_t done2 = f.end > f.start ? done * f.size / (f.end - f.start) : 0;
                std::printf("%s\n", ProgressText("migration: file " + std::to_string(i) + "/" +
                                                     std::to_string(m_files.size()) + " " + f.name,
                                                 done2, f.size, *pos, m_bufferBytes, start)
                                        .c_str());
                std::fflush(stdout);
                return;
            }
        };
    }

    // The recall roads: every file to the disk buffer, then (shMemRecall) to shared memory.
    bool RecallAll(const std::vector<peer_RecallVolume>& a_volumes)
    {
        m_volumes = a_volumes;
        std::unique_ptr<peer_RecallRoad> disk = Road(7002, 9101, false);
        disk->Reserve();
        std::printf("--- recall: FRI of %zu volumes rebuilt into the temporary area\n",
                    a_volumes.size());
        std::fflush(stdout);
        const std::vector<peer_MediaFile> files = disk->LocateFiles(a_volumes);
        bool ok = RecallFiles(*disk, files, "disk buffer");
        if (g_cmn.envVar.shMemRecall)
        {
            // A second agent, started with shMemRecall, while the first is still reserved.
            m_agentOutput(true);
            std::unique_ptr<peer_RecallRoad> shm = Road(7003, ShmBufferID(), true);
            shm->Reserve();
            disk->Release();
            shm->SetVolumes(a_volumes);
            ok = RecallFiles(*shm, files, "shared memory") && ok;
        }
        return ok;
    }

    std::unique_ptr<peer_RecallRoad> Road(tlx::i_JobID_t a_jobID, uint64_t a_bufID, bool a_shm)
    {
        peer_RecallRoad::Setup s;
        s.rm = tlx::i_ResourceManager::_duplicate(m_rm);
        s.poa = PortableServer::POA::_duplicate(ipc_Corba::Singleton().RootPOA());
        s.host = m_host;
        s.jobID = a_jobID;
        s.partName = "demo";
        s.partUUID = m_partID;
        s.bufId = a_bufID;
        s.blockSize = m_args.blockKiB * 1024;
        s.sharedMemory = a_shm;
        s.mediumFamily = 3;
        s.timeout = m_args.timeout;
        // Files of one tape follow each other on it: the tape stays in its drive with the agent.
        s.keepMedium = true;
        s.place = [this, a_jobID](const tlx::i_Resource_t& a_r)
        { peer_PlaceMedium(m_rm, a_r, a_jobID, Home(), Printer()); };
        auto road = std::make_unique<peer_RecallRoad>(std::move(s));
        return road;
    }

    bool RecallFiles(peer_RecallRoad& a_road, const std::vector<peer_MediaFile>& a_files,
                     const char* a_to)
    {
        m_agents.push_back(tlx::i_BackEndAgent::_duplicate(a_road.Agent()));
        std::printf("--- recall of %zu files to the %s through the %s\n", a_files.size(), a_to,
                    ipc_PeerText(a_road.Agent()).c_str());
        std::fflush(stdout);
        uint64_t bytes = 0, all = 0;
        for (const peer_MediaFile& f : a_files)
            all += f.size;
        double secs = 0;
        size_t equal = 0;
        const auto start = std::chrono::steady_clock::now();
        for (size_t i = 0; i < a_files.size(); ++i)
        {
            const peer_MediaFile& f = a_files[i];
            std::string media;
            for (const peer_FilePart& p : f.parts)
                media += (media.empty() ? "" : "+") + m_volumes.at(p.volume).barcode;
            const auto orig = m_files.find(f.id);
            const std::string name = orig != m_files.end() ? orig->second.name : "unknown";
            std::optional<Comparer> cmp;
            if (orig != m_files.end())
                cmp.emplace(orig->second.path, f.id, orig->second.size);
            const std::string what = std::string("recall to the ") + a_to + ": file " +
                                     std::to_string(i + 1) + "/" + std::to_string(a_files.size()) +
                                     " " + name;
            m_ticker.Set(
                [&, what, done0 = bytes]
                {
                    const uint64_t now = std::min(a_road.InFlight(), f.size);
                    std::printf("%s\n",
                                ProgressText(what, now, f.size, done0 + now, all, start).c_str());
                    std::fflush(stdout);
                });
            peer_Recalled r;
            try
            {
                r = a_road.Recall(f,
                                  [&](const char* a_data, size_t a_len)
                                  {
                                      if (cmp)
                                          cmp->Take(a_data, a_len);
                                  });
            }
            catch (...)
            {
                m_ticker.Set(nullptr);
                throw;
            }
            m_ticker.Set(nullptr);
            const bool same = r.status == tlx::i_SUCCEDED && r.ended && r.error.empty() && cmp &&
                              cmp->Equal(orig->second.size);
            equal += same ? 1 : 0;
            bytes += r.bytes;
            secs += r.seconds;
            std::printf("recall %zu/%zu: file %llu (%s), %llu bytes from %s, %.2f s, %.1f MB/s, "
                        "%s\n",
                        i + 1, a_files.size(), static_cast<unsigned long long>(f.id), name.c_str(),
                        static_cast<unsigned long long>(r.bytes), media.c_str(), r.seconds,
                        r.seconds > 0 ? r.bytes / r.seconds / 1e6 : 0.0,
                        same ? "equal to the original"
                        : orig != m_files.end() && Changed(orig->second)
                            ? "DIFFERS from the original, which changed after it was archived"
                            : "DIFFERS from the original");
            if (!same && orig != m_files.end() && Changed(orig->second))
                m_changedOriginals.insert(f.id);
            if (!same)
                std::printf("  status %d, file end %s, %s\n", static_cast<int>(r.status),
                            r.ended ? "read" : "missing", r.error.c_str());
            std::fflush(stdout);
        }
        const bool allEqual = equal == a_files.size() && a_files.size() == m_files.size();
        std::printf("--- recall summary (%s)\n", a_to);
        std::printf("files:  %zu of %zu\n", a_files.size(), m_files.size());
        std::printf("bytes:  %llu\n", static_cast<unsigned long long>(bytes));
        std::printf("time:   %.2f s, %.1f MB/s\n", secs, secs > 0 ? bytes / secs / 1e6 : 0.0);
        std::printf("equal:  %s\n",
                    allEqual ? "all files equal to their originals" : "NOT all equal");
        std::fflush(stdout);
        return allEqual;
    }

    // Runs a_body; the agents a_job reserved are kept for the clean-up whatever happens.
    template <typename F> void Keeping(const peer_QueueJob& a_job, F&& a_body)
    {
        try
        {
            a_body();
        }
        catch (...)
        {
            m_ticker.Set(nullptr);
            m_agents.insert(m_agents.end(), a_job.Agents().begin(), a_job.Agents().end());
            throw;
        }
        m_agents.insert(m_agents.end(), a_job.Agents().begin(), a_job.Agents().end());
    }

    struct File
    {
        std::string name; // as the lines print it
        std::string path; // a given file; empty: generated from the file's id
        uint64_t size = 0;
        int64_t mtimeNs = 0;         // a given file's modification time when it was listed
        uint64_t start = 0, end = 0; // its bytes in the disk-buffer file
    };
    // A given file that is no more what was archived: its size or modification time changed.
    static bool Changed(const File& a_f)
    {
        struct stat st
        {
        };
        if (a_f.path.empty())
            return false;
        if (::stat(a_f.path.c_str(), &st) != 0)
            return true;
        return static_cast<uint64_t>(st.st_size) != a_f.size ||
               int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec != a_f.mtimeNs;
    }

private:
    std::set<uint64_t> m_changedOriginals; // ids of given files changed since they were listed
    static constexpr tlx::i_JobID_t c_initJobID = 7000;
    static constexpr tlx::i_JobID_t c_jobID = 7001;
    Args m_args;
    tlx::i_ResourceManager_var m_rm;
    std::string m_host;
    peer_TapeLibrary m_lib;
    std::string m_partID;
    std::string m_poolID;
    AgentOutput_f m_agentOutput;
    AgentPids_f m_agentPids;
    std::map<uint64_t, File> m_files;
    std::vector<peer_RecallVolume> m_volumes;
    std::string m_diskBuffer;
    uint64_t m_bufferBytes = 0;
    Ticker m_ticker;
};

// A peer's refusal as the operator's reason: the error code and whatever texts came with it.
void ReportIDL(const tlx::i_ZynException& a_e)
{
    std::string texts = std::string(a_e.errorContext.in()) + " " + a_e.errorText.in();
    while (!texts.empty() && texts.back() == ' ')
        texts.pop_back();
    while (!texts.empty() && texts.front() == ' ')
        texts.erase(0, 1);
    std::fprintf(stderr, "tlx-peer-job: a call was refused with error %d%s%s\n",
                 static_cast<int>(a_e.errorCode), texts.empty() ? "" : ": ", texts.c_str());
}

// The service daemon stand-in whose children a signal ends.
std::mutex g_svcMx;
peer_Service_i* g_svc = nullptr;

// SIGINT and SIGTERM, blocked in every thread, are taken by one thread: the agents started are
// ended, the run's shared memory and semaphores removed, and the process exits with 128 + signal.
void WatchSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // A shell starts a background job with SIGINT ignored; a blocked signal waited for must be
    // at its default to be kept pending.
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(
        [set]
        {
            int sig = 0;
            if (sigwait(&set, &sig) != 0)
                return;
            std::fprintf(stderr, "tlx-peer-job: interrupted by %s: ending the agents it started\n",
                         sig == SIGINT ? "SIGINT" : "SIGTERM");
            {
                std::lock_guard<std::mutex> l(g_svcMx);
                if (g_svc != nullptr)
                    g_svc->KillAll(3);
            }
            RemoveIpc();
            std::fflush(stdout);
            ::_exit(128 + sig);
        })
        .detach();
}

// The road (or the part of it args.part names) against the resource manager of the naming
// service; the agents it had started removed at the end.
int RunDemo(const Args& args, const DemoJob::AgentOutput_f& agentOutput,
            const DemoJob::AgentPids_f& agentPids)
{
    CORBA::Object_var obj = ipc_Corba::ResolveRM(true);
    tlx::i_ResourceManager_var rm = tlx::i_ResourceManager::_narrow(obj);
    int rc = 1;
    {
        DemoJob demo(args, rm, agentOutput, agentPids);
        try
        {
            rc = args.part == "seed" ? demo.SeedOnly() : demo.Run();
        }
        catch (const tlx::i_ZynException& e)
        {
            ReportIDL(e);
        }
        catch (const zyn_BaseException& e)
        {
            std::fprintf(stderr, "tlx-peer-job: %s\n", e.GetFriendly().c_str());
        }
        catch (const CORBA::Exception& e)
        {
            std::fprintf(stderr, "tlx-peer-job: %s\n", ipc_CORBAExceptionToString(e).c_str());
        }
        catch (const std::exception& e)
        {
            std::fprintf(stderr, "tlx-peer-job: %s\n", e.what());
        }
        // The agents this job started end with it: removed by the resource manager's Remove,
        // or by the job.
        std::vector<tlx::i_BackEndAgent_var> agents = demo.m_agents;
        if (args.removeRM)
        {
            agents.clear();
            try
            {
                rm->Remove();
                std::printf("the resource manager stopped with Remove\n");
            }
            catch (const CORBA::Exception& e)
            {
                std::fprintf(stderr, "tlx-peer-job: Remove of the resource manager: %s\n",
                             ipc_CORBAExceptionToString(e).c_str());
            }
            std::fflush(stdout);
        }
        std::vector<std::string> removed;
        for (tlx::i_BackEndAgent_var& a : agents)
        {
            try
            {
                CORBA::String_var id = a->GetUniqueID();
                bool seen = false;
                for (const std::string& r : removed)
                    seen = seen || r == id.in();
                if (seen)
                    continue;
                removed.emplace_back(id.in());
                a->Remove();
            }
            catch (const CORBA::Exception&)
            {
                // it may end before it answers
            }
        }
    }
    return rc;
}

} // namespace

int main(int argc, char** argv)
{
    Args args;
    try
    {
        args = Parse(argc, argv);
    }
    catch (const ArgError& e)
    {
        std::fprintf(stderr, "tlx-peer-job: %s\n%s", e.what(), c_usage);
        return 10;
    }
    if (args.help)
    {
        std::printf("%s", c_usage);
        return 0;
    }
    if (args.ipcNames)
    {
        for (const std::string& n : IpcNames())
            std::printf("%s\n", n.c_str());
        return 0;
    }
    WatchSignals();
    try
    {
        ipc_Corba::Init(true, true, 1, argv);
        ipc_Corba::ActivatePOA();
        if (args.part == "seed" || args.part == "job")
            return RunDemo(
                args, [](bool) {}, [] { return std::vector<pid_t>(); });
        peer_Script script;
        auto* svc = new peer_Service_i(script);
        {
            std::lock_guard<std::mutex> l(g_svcMx);
            g_svc = svc;
        }
        zyn_Directories agentDirs = g_cmn.dirs;
        peer_Service_i::Program bea;
        bea.path = args.bea;
        bea.trailingArgs = {"--no-daemon"};
        if (!args.agentRoot.empty())
        {
            agentDirs.SetRoot(args.agentRoot);
            bea.env["TLX_ROOT"] = args.agentRoot;
        }
        const std::string agentLog = agentDirs.log.Str();
        bea.outFile = agentLog + "tlx-bea.out";
        bea.env["TLX_SHMEM_RECALL"] = "no";
        svc->SetProgram(tlx::i_ZYNBEA, bea);
        auto agentOutput = [svc, bea, agentLog](bool a_shm) mutable
        {
            bea.env["TLX_SHMEM_RECALL"] = a_shm ? "yes" : "no";
            bea.outFile = agentLog + (a_shm ? "tlx-bea-shm.out" : "tlx-bea.out");
            svc->SetProgram(tlx::i_ZYNBEA, bea);
        };
        auto agentPids = [svc]
        {
            std::vector<pid_t> pids;
            for (const peer_Service_i::Child& c : svc->Children())
                if (!c.ended && c.binary == tlx::i_ZYNBEA)
                    pids.push_back(c.pid);
            return pids;
        };
        PortableServer::ObjectId_var sid = ipc_Corba::Singleton().RootPOA()->activate_object(svc);
        CORBA::Object_var svcRef = ipc_Corba::Singleton().RootPOA()->id_to_reference(sid.in());
        ipc_Corba::Register(ipc_Corba::PathSvc(g_cmn.si.hostName), svcRef.in());
        if (args.part == "service")
        {
            // Each start is said before it, as each end is after it ("service daemon: program
            // ... ended with status N"); the agent for the recall to shared memory is the second
            // one started.
            const bool shm = g_cmn.envVar.shMemRecall;
            script.Always("Execute",
                          [svc, agentOutput, shm]() mutable
                          {
                              const std::vector<peer_Service_i::Child> started = svc->Children();
                              std::fprintf(stderr, "service daemon: start %zu\n",
                                           started.size() + 1);
                              for (const peer_Service_i::Child& c : started)
                                  if (shm && c.binary == tlx::i_ZYNBEA)
                                  {
                                      agentOutput(true);
                                      return;
                                  }
                          });
            std::printf("service daemon: serving\n");
            std::fflush(stdout);
            // Ended by SIGINT or SIGTERM (WatchSignals), which ends the agents too.
            ipc_Corba::Run();
            return 0;
        }
        const int rc = RunDemo(args, agentOutput, agentPids);
        if (!svc->WaitAllEnded(60))
            svc->KillAll();
        std::lock_guard<std::mutex> l(g_svcMx);
        g_svc = nullptr;
        ipc_Corba::Singleton().RootPOA()->deactivate_object(sid);
        svc->_remove_ref();
        return rc;
    }
    catch (const tlx::i_ZynException& e)
    {
        ReportIDL(e);
    }
    catch (const zyn_BaseException& e)
    {
        std::fprintf(stderr, "tlx-peer-job: %s\n", e.GetFriendly().c_str());
    }
    catch (const CORBA::Exception& e)
    {
        std::fprintf(stderr, "tlx-peer-job: %s\n", ipc_CORBAExceptionToString(e).c_str());
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "tlx-peer-job: %s\n", e.what());
    }
    return 1;
}
