// What the media sweeps share: their options, the table of outcomes printed at the end of a run,
// the operator events and debug lines of one case, the files of a directory, an FRI's records as
// text and the file a run of delivered blocks holds.
#pragma once

#include "sweep_media.h"

#include "bea_fri_testenv.h"
#include "cmn.h"
#include "df_fri.h"
#include "i_types.h"
#include "log.h"
#include "zyn_exception.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fnmatch.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace sweep_run
{

struct Options
{
    bool all = false;
    std::uint64_t seed = 0;
    std::size_t sample = 0;
    std::string only;
    std::vector<std::string> filter; // --cases: fnmatch patterns over case names
    bool debug = false;
    bool pairs = false;      // --pairs: cases of two faults, the second on the run the first left
    std::size_t seconds = 3; // --seconds=N: second faults per first one

    // A case --cases lets run (every one without it).
    bool Wanted(const std::string& a_name) const
    {
        bool in = filter.empty();
        for (const std::string& f : filter)
            in = in || ::fnmatch(f.c_str(), a_name.c_str(), 0) == 0;
        return in;
    }
    // A first fault --cases lets run pairs from: the part of a pattern before its '+'.
    bool WantedFirst(const std::string& a_name) const
    {
        bool in = filter.empty();
        for (const std::string& f : filter)
            in = in || ::fnmatch(PairHead(f).c_str(), a_name.c_str(), 0) == 0;
        return in;
    }
    // A pair (first+second) --cases lets run: a pattern without '+' takes any second fault.
    bool WantedPair(const std::string& a_name) const
    {
        bool in = filter.empty();
        for (const std::string& f : filter)
        {
            const std::string p = f.find('+') == std::string::npos ? f + "+*" : f;
            in = in || ::fnmatch(p.c_str(), a_name.c_str(), 0) == 0;
        }
        return in;
    }
    // The first fault's part of a pair's name or pattern.
    static std::string PairHead(const std::string& a_name)
    {
        return a_name.substr(0, a_name.find('+'));
    }
    // --case names a pair.
    bool OnlyPair() const { return only.find('+') != std::string::npos; }
};

// Reads --all, --seed=N, --sample=N, --cases=P,Q,..., --case=NAME, --debug and --help behind
// gtest's own arguments (the seed is the clock's unless given), with a_pairs also --pairs and
// --seconds=N: -1 to go on, else the exit code (0 after --help, 2 after naming an unknown
// argument on stderr).
inline int ReadArgs(int argc, char** argv, const char* a_name, Options& a_opt, bool a_pairs = false)
{
    a_opt.seed = std::uint64_t(std::chrono::system_clock::now().time_since_epoch().count());
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        if (a == "--all")
            a_opt.all = true;
        else if (a.rfind("--seed=", 0) == 0)
            a_opt.seed = std::stoull(a.substr(7));
        else if (a.rfind("--sample=", 0) == 0)
            a_opt.sample = std::stoul(a.substr(9));
        else if (a.rfind("--case=", 0) == 0)
            a_opt.only = a.substr(7);
        else if (a.rfind("--cases=", 0) == 0)
        {
            const std::string rest = a.substr(8);
            for (std::size_t at = 0; at <= rest.size();)
            {
                const std::size_t comma = std::min(rest.find(',', at), rest.size());
                if (comma > at)
                    a_opt.filter.push_back(rest.substr(at, comma - at));
                at = comma + 1;
            }
        }
        else if (a == "--debug")
            a_opt.debug = true;
        else if (a_pairs && a == "--pairs")
            a_opt.pairs = true;
        else if (a_pairs && a.rfind("--seconds=", 0) == 0)
            a_opt.seconds = std::stoul(a.substr(10));
        else if (a == "--help")
        {
            std::printf("%s [--seed=N] [--sample=N] [--all] [--cases=P,Q,...] "
                        "[--case=NAME [--debug]]%s [gtest options]\n"
                        "  --cases: only the cases matching one of the fnmatch patterns, e.g.\n"
                        "  --all --cases='*/SESSION_LOST_*,*/REPLY_LOST,*/TIMEOUT'\n",
                        a_name, a_pairs ? " [--pairs [--seconds=N]]" : "");
            if (a_pairs)
                std::printf(
                    "  --pairs: cases of two faults (FIRST+SECOND), the second on a command\n"
                    "  the run of the first sends after it; a pattern's part before '+'\n"
                    "  picks the first faults, e.g. --all --pairs\n"
                    "  --cases='tape-migrate/t0#*:0A/SESSION_LOST_RUN+t0#*:*/SESSION_LOST_*'\n"
                    "  --seconds=N: second faults per first one (default 3)\n");
            return 0;
        }
        else
        {
            std::fprintf(stderr, "unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    std::printf("sweep seed %llu\n", static_cast<unsigned long long>(a_opt.seed));
    return -1;
}

// Outcome counts of one (path, answer).
struct Tally
{
    unsigned cases = 0, successes = 0, failures = 0, violations = 0, known = 0;
    void Count(bool a_success, bool a_violation, bool a_known)
    {
        ++cases;
        if (a_violation)
            ++violations;
        else if (a_known)
            ++known;
        else if (a_success)
            ++successes;
        else
            ++failures;
    }
};
using Table = std::map<std::string, std::map<std::string, Tally>>;

// The table of the run (path × answer), printed after every run; the README's tables are this.
class TablePrinter : public ::testing::EmptyTestEventListener
{
public:
    TablePrinter(const Table& a_table, const Options& a_opt) : m_table(a_table), m_opt(a_opt) {}

private:
    void OnTestProgramEnd(const ::testing::UnitTest&) override
    {
        if (m_table.empty())
            return;
        std::printf("\n| path | answer | cases | successes | honest failures | violations | "
                    "known |\n|---|---|---:|---:|---:|---:|---:|\n");
        for (const auto& p : m_table)
            for (const auto& a : p.second)
                std::printf("| %s | %s | %u | %u | %u | %u | %u |\n", p.first.c_str(),
                            a.first.c_str(), a.second.cases, a.second.successes, a.second.failures,
                            a.second.violations, a.second.known);
        std::printf("seed %llu%s\n", static_cast<unsigned long long>(m_opt.seed),
                    m_opt.all ? " (all cases)" : "");
    }
    const Table& m_table;
    const Options& m_opt;
};

// With --case: the operator events of the case as they come; with --debug the agent's debug
// lines too. Set up for the process by Trace's constructor.
class Trace : public log_EventSink, public log_LineSink
{
public:
    explicit Trace(const Options& a_opt)
    {
        if (!a_opt.only.empty())
            log_EventLogger::SetSink(this);
        if (a_opt.debug)
        {
            g_cmn.dbg.SetSink(this);
            g_cmn.dbg.Start(dbg_DETAIL, g_cmn.dbg.GetFileName());
        }
    }
    void WriteEvent(const log_Event& a_event) override
    {
        std::printf("event: %s\n", a_event.text.c_str());
    }
    void WriteLine(int, const std::string& a_line) override
    {
        std::printf("debug: %s\n", a_line.c_str());
    }
};

// The regular files of a directory (name → bytes).
inline std::map<std::string, sweep::Bytes> Files(const std::string& a_dir)
{
    std::map<std::string, sweep::Bytes> out;
    DIR* d = ::opendir(a_dir.c_str());
    if (d == nullptr)
        return out;
    while (dirent* e = ::readdir(d))
    {
        const std::string n = e->d_name;
        if (n == "." || n == ".." || e->d_type == DT_DIR || e->d_type == DT_LNK)
            continue;
        std::ifstream in(a_dir + "/" + n, std::ios::binary);
        out[n].assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ::closedir(d);
    return out;
}

inline void ClearDir(const std::string& a_dir)
{
    for (const auto& f : Files(a_dir))
        ::unlink((a_dir + "/" + f.first).c_str());
}

inline void WriteFiles(const std::string& a_dir, const std::map<std::string, sweep::Bytes>& a_files)
{
    for (const auto& f : a_files)
    {
        std::ofstream o(a_dir + "/" + f.first, std::ios::binary);
        o.write(reinterpret_cast<const char*>(f.second.data()), std::streamsize(f.second.size()));
    }
}

// The records of an FRI as one text, to compare two FRIs record for record.
inline std::string FriText(const sweep::Fri& a_f)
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

inline const sweep::FriFile* Listed(const sweep::Fri& a_fri, std::uint64_t a_mig,
                                    std::uint64_t a_id)
{
    for (const sweep::FriMigration& m : a_fri.migs)
        for (const sweep::FriFile& f : m.fileRecs)
            if (f.mig == a_mig && f.id == a_id)
                return &f;
    return nullptr;
}

// The bytes of file a_id in a stream of delivered blocks of a_blockSize; the failure, "" when
// the file is whole there (its bytes in a_bytes).
inline std::string DeliveredFile(const sweep::Bytes& a_out, std::uint32_t a_blockSize,
                                 std::uint64_t a_mig, std::uint64_t a_id, sweep::Bytes& a_bytes)
{
    if (a_out.size() % a_blockSize != 0)
        return "delivered " + std::to_string(a_out.size()) + " bytes, not whole blocks";
    std::vector<sweep::Bytes> blocks;
    for (std::size_t off = 0; off < a_out.size(); off += a_blockSize)
        blocks.emplace_back(a_out.begin() + long(off), a_out.begin() + long(off + a_blockSize));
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

// The job's file list of a replication copy of a_files (ids, no names).
inline tlx::i_FileList_t ReplFileList(const std::vector<std::pair<UInt64_t, size_t>>& a_files)
{
    tlx::i_FileList_t list;
    list.length(CORBA::ULong(a_files.size()));
    for (std::size_t i = 0; i < a_files.size(); ++i)
    {
        list[CORBA::ULong(i)].name = "";
        list[CORBA::ULong(i)].fileID = tlx::i_FileID_t(a_files[i].first);
    }
    return list;
}

// A resync's catalogue entries a_got against a_want, those of the run without a fault: never an
// entry the data do not give; told success, every one of them.
inline void CheckEntries(const std::vector<df_CatalogEntry_t>& a_want,
                         const std::vector<df_CatalogEntry_t>& a_got, bool a_success,
                         std::vector<std::string>& a_violations)
{
    const auto key = [](const df_CatalogEntry_t& e)
    { return std::make_tuple(e.idFile, e.migId, e.mediumKey, e.volNum, e.blockOffset); };
    std::set<decltype(key(a_want[0]))> want, have;
    for (const df_CatalogEntry_t& e : a_want)
        want.insert(key(e));
    for (const df_CatalogEntry_t& e : a_got)
    {
        have.insert(key(e));
        if (want.count(key(e)) == 0)
            a_violations.push_back("catalogue entry of file " + std::to_string(e.idFile) + " at " +
                                   std::to_string(e.blockOffset) + " that the data do not give");
    }
    if (a_success && have != want)
        a_violations.push_back("told success, the catalogue got " + std::to_string(have.size()) +
                               " of " + std::to_string(want.size()) + " entries");
}

// After a resync: told success, each on-disk FRI of a_before is in a_after the same, record for
// record; a failure leaves it as it was or none, a dirty end (a_dirty) may leave one rebuilt.
inline void CheckKeptFris(const std::map<std::string, sweep::Bytes>& a_before,
                          const std::map<std::string, sweep::Bytes>& a_after,
                          std::uint32_t a_blockSize, bool a_success, bool a_dirty,
                          std::vector<std::string>& a_violations)
{
    for (const auto& f : a_before)
    {
        std::string hex = f.first;
        hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
        const auto it = a_after.find(f.first);
        const sweep::Fri now =
            it == a_after.end() ? sweep::Fri() : sweep::ReadFri(it->second, a_blockSize, hex);
        const bool same = it != a_after.end() && now.problems.empty() &&
                          FriText(now) == FriText(sweep::ReadFri(f.second, a_blockSize, hex));
        if (a_success ? !same : !a_dirty && it != a_after.end() && !same)
            a_violations.push_back(std::string(a_success ? "told success" : "failed") +
                                   ": the on-disk FRI " + f.first + " is not the one kept");
    }
}

// Told success of a replication copy: its output a_out is a run of whole blocks of a_blockSize
// holding each file of a_files whole, once, with its pattern bytes, and no other file.
inline void CheckReplOutput(const sweep::Bytes& a_out, std::uint32_t a_blockSize,
                            std::uint64_t a_mig,
                            const std::vector<std::pair<UInt64_t, size_t>>& a_files,
                            std::vector<std::string>& a_violations)
{
    std::vector<sweep::Bytes> blocks;
    for (std::size_t off = 0; off + a_blockSize <= a_out.size(); off += a_blockSize)
        blocks.emplace_back(a_out.begin() + long(off), a_out.begin() + long(off + a_blockSize));
    sweep::Media got;
    if (a_out.size() % a_blockSize != 0 || !sweep::ReadBlocks(blocks, got))
    {
        a_violations.push_back("told success, the output is no run of whole blocks" +
                               (got.volumes.empty() || got.volumes[0].problems.empty()
                                    ? std::string()
                                    : ": " + got.volumes[0].problems[0]));
        return;
    }
    for (const auto& f : a_files)
    {
        const auto it = got.files.find({a_mig, f.first});
        const std::string what = "told success, file " + std::to_string(f.first) + " ";
        if (it == got.files.end() || !it->second.Whole())
            a_violations.push_back(what + "not whole in the output");
        else if (it->second.bytes != fri_test::Pattern(f.second, UInt8_t(f.first)))
            a_violations.push_back(what + "with other bytes");
        else if (it->second.headers != 1)
            a_violations.push_back(what + std::to_string(it->second.headers) +
                                   " times in the output");
    }
    if (got.files.size() != a_files.size())
        a_violations.push_back("told success, the output holds " +
                               std::to_string(got.files.size()) + " files");
}

// Moves the violations a known row matches (its fnmatch pattern against "<case>: <violation>")
// from a_violations to a_known.
template <class Rows>
void SplitKnown(const std::string& a_case, const Rows& a_rows,
                std::vector<std::string>& a_violations, std::vector<std::string>& a_known)
{
    std::vector<std::string> open;
    for (const std::string& v : a_violations)
    {
        const std::string text = a_case + ": " + v;
        bool known = false;
        for (const auto& k : a_rows)
            known = known || ::fnmatch(k.pattern, text.c_str(), 0) == 0;
        (known ? a_known : open).push_back(v);
    }
    a_violations = open;
}

// Told success of a migration: every file of a_files (id, size) whole on the media with its
// pattern bytes, listed by the FRI of each volume holding it ("<a_volume> <index>"), and read back
// by a_recall (a fresh agent's recall: "" or its failure).
inline void CheckToldWritten(const sweep::Media& a_m, std::uint64_t a_mig,
                             const std::vector<std::pair<UInt64_t, size_t>>& a_files,
                             const std::string& a_media, const std::string& a_volume,
                             const std::function<std::string(UInt64_t)>& a_recall,
                             std::vector<std::string>& a_violations)
{
    for (const auto& f : a_files)
    {
        const std::string what = "file " + std::to_string(f.first) + ": ";
        const auto it = a_m.files.find({a_mig, f.first});
        if (it == a_m.files.end() || !it->second.Whole())
        {
            a_violations.push_back(what + "told written, not whole on the " + a_media);
            continue;
        }
        if (it->second.bytes != fri_test::Pattern(f.second, UInt8_t(f.first)))
            a_violations.push_back(what + "bytes differ on the " + a_media);
        for (int v : it->second.volumes)
            if (Listed(a_m.volumes[std::size_t(v)].fri, a_mig, f.first) == nullptr)
                a_violations.push_back(what + "not listed by the FRI of " + a_volume + " " +
                                       std::to_string(v));
        const std::string e = a_recall(f.first);
        if (!e.empty())
            a_violations.push_back(what + "a fresh agent's recall: " + e);
    }
}

// An FRI's file record (of volume a_vol, "<a_volume> <index>" in the text) against the data: in
// them, of their size, starting where the data start it, ended only when whole; the file, nullptr
// when it is not in the data.
inline const sweep::File* CheckFriFile(const sweep::Media& a_m, const sweep::FriFile& a_ff,
                                       int a_vol, const std::string& a_volume,
                                       const std::string& a_what, std::vector<std::string>& a_v)
{
    const auto it = a_m.files.find({a_ff.mig, a_ff.id});
    if (it == a_m.files.end())
    {
        a_v.push_back(a_what + "not in the data");
        return nullptr;
    }
    const sweep::File& f = it->second;
    if (a_ff.size != f.size)
        a_v.push_back(a_what + "size " + std::to_string(a_ff.size));
    if ((a_ff.flags & 1) == 0 && (f.headerVolume != a_vol || a_ff.startPos != f.headerPos ||
                                  a_ff.startOffset != f.headerOffset))
        a_v.push_back(a_what + "starts at " + std::to_string(a_ff.startPos) + "+" +
                      std::to_string(a_ff.startOffset) + ", the data at " + a_volume + " " +
                      std::to_string(f.headerVolume) + " " + std::to_string(f.headerPos) + "+" +
                      std::to_string(f.headerOffset));
    if ((a_ff.flags & 2) != 0 && !f.Whole())
        a_v.push_back(a_what + "listed ended, not whole in the data");
    return &f;
}

// The earlier migration a_mig (files a_files) stays whole and listed by the FRI of volume 0.
inline void CheckEarlier(const sweep::Media& a_m, std::uint64_t a_mig,
                         const std::vector<std::pair<UInt64_t, size_t>>& a_files,
                         std::vector<std::string>& a_v)
{
    for (const auto& f : a_files)
    {
        const auto it = a_m.files.find({a_mig, f.first});
        if (it == a_m.files.end() || !it->second.Whole() ||
            it->second.bytes != fri_test::Pattern(f.second, UInt8_t(f.first)))
            a_v.push_back("earlier file " + std::to_string(f.first) + " lost or changed");
        else if (Listed(a_m.volumes[0].fri, a_mig, f.first) == nullptr)
            a_v.push_back("earlier file " + std::to_string(f.first) + " no longer in the FRI");
    }
}

// Runs a job's body (its status, or minus its own error, -1 for a broker exception) on a thread
// of its own, at most a_seconds (longer: a hang, the job aborted); then the agent's threads are
// ended.
template <class Agent>
int RunBounded(Agent& a_bea, unsigned a_seconds, const std::function<int()>& a_body,
               std::vector<std::string>& a_violations)
{
    int status = -1;
    auto run = std::async(std::launch::async,
                          [&]() -> int
                          {
                              try
                              {
                                  return a_body();
                              }
                              catch (const zyn_BaseException& e)
                              {
                                  return -int(e.GetError());
                              }
                              catch (const tlx::i_ZynException& e)
                              {
                                  return -int(e.errorCode);
                              }
                              catch (const CORBA::Exception&)
                              {
                                  return -1;
                              }
                          });
    if (run.wait_for(std::chrono::seconds(a_seconds)) != std::future_status::ready)
    {
        a_bea.AbortJob();
        run.wait();
        a_violations.push_back("hang: no end within " + std::to_string(a_seconds) + " s");
    }
    else
    {
        status = run.get();
    }
    a_bea.SetAborted(true);
    a_bea.ThreadCounter().WaitAllEnd(a_seconds);
    return status;
}

} // namespace sweep_run
