// The database thread against bare SQLite on one catalogue, every figure from the same run:
//  - select of one medium by barcode: dbo_SelectMedium beside a bare prepared sqlite3 select of
//    the same SQL on the same file;
//  - throughput of 1 and 8 threads selecting at once (records, and bare SQLite for reference);
//  - throughput of 1 and 32 callers changing one status bit of their own medium each, with every
//    acknowledged change checked in the file afterwards.
//   rmdb_speed_bench [media [seconds per figure]]     (default 100000 media, 2 s)
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "rm_maps.h"
#include "rmdb.h"
#include "rmdb_bench_seed.h"

namespace
{

using Clock = std::chrono::steady_clock;

// A whole decimal number in [a_min, a_max], else false.
bool ParseNumber(const char* a_text, double a_min, double a_max, double& a_out)
{
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(a_text, &end);
    if (errno != 0 || end == a_text || *end != '\0' || v < a_min || v > a_max)
    {
        return false;
    }
    a_out = v;
    return true;
}

std::string Barcode(uint64_t a_i, int a_media)
{
    return "M" + std::to_string((a_i * 7919) % static_cast<uint64_t>(a_media));
}

// The process's CPU seconds so far.
double CpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Cores the last Throughput run got on average (CPU time / wall time): on a machine shared with
// other work, fewer than its threads.
double s_cores = 0;

// Runs a_fn(thread index, iteration) on a_threads threads for a_seconds; returns calls per second.
template <class F> double Throughput(int a_threads, double a_seconds, F a_fn)
{
    std::atomic<bool> go{false}, stop{false};
    std::atomic<uint64_t> total{0};
    std::vector<std::thread> th;
    for (int t = 0; t < a_threads; ++t)
    {
        th.emplace_back(
            [&, t]
            {
                while (!go)
                {
                    std::this_thread::yield();
                }
                uint64_t n = 0;
                while (!stop)
                {
                    a_fn(t, n++);
                }
                total += n;
            });
    }
    auto t0 = Clock::now();
    const double cpu0 = CpuSeconds();
    go = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(a_seconds));
    stop = true;
    for (auto& x : th)
    {
        x.join();
    }
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    s_cores = (CpuSeconds() - cpu0) / secs;
    return static_cast<double>(total.load()) / secs;
}

// A bare connection with the record's own select, prepared once.
class BareSelect
{
public:
    BareSelect(const std::string& a_file, const std::string& a_sql)
    {
        if (sqlite3_open_v2(a_file.c_str(), &m_db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                            nullptr) != SQLITE_OK ||
            sqlite3_prepare_v2(m_db, a_sql.c_str(), -1, &m_st, nullptr) != SQLITE_OK)
        {
            std::fprintf(stderr, "bare select: %s\n", sqlite3_errmsg(m_db));
            std::exit(1);
        }
    }
    // From now on every select runs in one read transaction, pages by mmap: the least a select
    // by barcode costs on this file.
    void Hold()
    {
        sqlite3_exec(m_db, "PRAGMA mmap_size=1073741824; BEGIN", nullptr, nullptr, nullptr);
    }
    ~BareSelect()
    {
        sqlite3_finalize(m_st);
        sqlite3_close(m_db);
    }
    // Reads every column of the row; returns a value that depends on all of them.
    uint64_t Select(const std::string& a_barcode)
    {
        sqlite3_bind_text(m_st, 1, a_barcode.data(), static_cast<int>(a_barcode.size()),
                          SQLITE_STATIC);
        uint64_t sum = 0;
        if (sqlite3_step(m_st) == SQLITE_ROW)
        {
            for (int c = 0, n = sqlite3_column_count(m_st); c < n; ++c)
            {
                if (sqlite3_column_type(m_st, c) == SQLITE_TEXT)
                {
                    sum += static_cast<uint64_t>(sqlite3_column_bytes(m_st, c)) +
                           sqlite3_column_text(m_st, c)[0];
                }
                else
                {
                    sum += static_cast<uint64_t>(sqlite3_column_int64(m_st, c));
                }
            }
        }
        sqlite3_reset(m_st);
        return sum;
    }

private:
    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_st = nullptr;
};

const char* Verdict(bool a_met)
{
    return a_met ? "met" : "NOT met";
}

} // namespace

int main(int argc, char** argv)
{
    double media = 100000, seconds = 2;
    if (argc > 3 || (argc > 1 && !ParseNumber(argv[1], 100, 10'000'000, media)) ||
        (argc > 2 && !ParseNumber(argv[2], 0.01, 600, seconds)))
    {
        std::fprintf(stderr, "usage: %s [media (100..10000000) [seconds per figure]]\n", argv[0]);
        return 2;
    }
    const int n = static_cast<int>(media);
    std::string tmpl = (std::filesystem::temp_directory_path() / "rmdb-speed-XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
    {
        return 1;
    }
    const std::string dir = tmpl, file = dir + "/rm.db";
    auto t0 = Clock::now();
    rmdb_SeedCatalogue(file, n);
    std::printf("catalogue: %d media, seeded in one transaction in %.2f s; %u hardware threads\n",
                n, std::chrono::duration<double>(Clock::now() - t0).count(),
                std::thread::hardware_concurrency());

    rm_DBThread db(file);
    db.Start();
    const std::string sql = rm_map::SelectSql<tlx::i_Medium_t>("barcode = :b") + " LIMIT 1";
    std::vector<std::unique_ptr<BareSelect>> bare;
    for (int t = 0; t < 8; ++t)
    {
        bare.push_back(std::make_unique<BareSelect>(file, sql));
    }
    auto bareSelect = [&](int t, uint64_t i)
    {
        volatile uint64_t v =
            bare[static_cast<size_t>(t)]->Select(Barcode(i * 8 + static_cast<uint64_t>(t), n));
        (void)v;
    };
    BareSelect held(file, sql);
    held.Hold();
    auto heldSelect = [&](int, uint64_t i)
    {
        volatile uint64_t v = held.Select(Barcode(i * 8, n));
        (void)v;
    };
    auto recordSelect = [&](int t, uint64_t i)
    {
        tlx::i_Medium_t m;
        dbo_SelectMedium(Barcode(i * 8 + static_cast<uint64_t>(t), n), m, db).Execute();
    };
    // Warm both paths (page cache, statement caches, read connections).
    Throughput(8, seconds / 4, bareSelect);
    Throughput(8, seconds / 4, recordSelect);
    Throughput(1, seconds / 4, heldSelect);

    struct Row
    {
        const char* what;
        int threads;
        double rate;
        double cores;
    };
    std::vector<Row> rows;
    auto measure = [&](const char* a_what, int a_threads, auto a_fn)
    {
        const double rate = Throughput(a_threads, seconds, a_fn);
        rows.push_back({a_what, a_threads, rate, s_cores});
        return rate;
    };
    const double bare1 = measure("bare prepared sqlite3 select, 1 thread", 1, bareSelect);
    const double rec1 = measure("dbo_SelectMedium, 1 thread", 1, recordSelect);
    const double held1 = measure("bare select in one held read transaction", 1, heldSelect);
    const double bare8 = measure("bare prepared sqlite3 select, 8 threads", 8, bareSelect);
    const double rec8 = measure("dbo_SelectMedium, 8 threads", 8, recordSelect);
    std::printf("\n%-44s %12s %12s %12s\n", "select of one medium by barcode", "us per call",
                "calls/s", "cores used");
    for (const Row& r : rows)
        std::printf("%-44s %12.2f %12.0f %12.2f\n", r.what, 1e6 * r.threads / r.rate, r.rate,
                    r.cores);
    const double selectRatio = bare1 / rec1, scale = rec8 / rec1;
    std::printf("ratio record / bare select time:            %6.2f  (target <= 3: %s)\n",
                selectRatio, Verdict(selectRatio <= 3));
    std::printf("ratio 8 threads / 1 thread, records:        %6.2f  (target >= 5: %s)\n", scale,
                Verdict(scale >= 5));
    std::printf(
        "ratio 8 threads / 1 thread, bare sqlite3:   %6.2f  (what this machine gives now)\n",
        bare8 / bare1);
    std::printf("ratio record / bare select in a held read transaction: %6.2f  (for reference)\n",
                held1 / rec1);
    std::printf("records per CPU second, 8 threads / 1:      %6.2f  (1.00: nothing in the library "
                "serialises the readers)\n",
                (rec8 / rows[4].cores) / (rec1 / rows[1].cores));

    // Writes: caller c sets and clears one bit of its own medium; its last acknowledged state is
    // checked in the file afterwards.
    const uint32_t bit = rmdb_MEDIUM_BG_RECALL;
    std::vector<std::atomic<int>> acked(32);
    for (auto& a : acked)
    {
        a = -1;
    }
    auto toggle = [&](int c, uint64_t i)
    {
        std::string bc = "M" + std::to_string(c);
        if (i % 2 == 0)
        {
            dbo_MediumStatusSet(bc, bit, db).Execute();
        }
        else
        {
            dbo_MediumStatusClear(bc, bit, db).Execute();
        }
        acked[static_cast<size_t>(c)] = static_cast<int>(i % 2 == 0);
    };
    rm_DBThread::Figures f0 = db.GetFigures();
    const double w1 = Throughput(1, seconds, toggle);
    rm_DBThread::Figures f1 = db.GetFigures();
    const double w32 = Throughput(32, seconds, toggle);
    rm_DBThread::Figures f2 = db.GetFigures();
    db.Shutdown();
    int lost = 0;
    {
        rm_SqlDB check(file, rm_SqlDB::READ);
        for (int c = 0; c < 32; ++c)
        {
            rm_Stmt st(check, "SELECT status FROM medium WHERE barcode = :b");
            st.Bind(":b", "M" + std::to_string(c));
            bool set = st.Step() && (static_cast<uint32_t>(st.Int(0)) & bit) != 0;
            if (acked[static_cast<size_t>(c)] >= 0 && set != (acked[static_cast<size_t>(c)] == 1))
            {
                ++lost;
            }
        }
    }
    auto perCommit = [](const rm_DBThread::Figures& a, const rm_DBThread::Figures& b)
    {
        return b.commits > a.commits ? static_cast<double>(b.writes - a.writes) /
                                           static_cast<double>(b.commits - a.commits)
                                     : 0.0;
    };
    std::printf("\n%-44s %12s %12s %12s\n", "one-row status change (synchronous=FULL)",
                "us per call", "calls/s", "per commit");
    std::printf("%-44s %12.1f %12.0f %12.1f\n", "1 caller", 1e6 / w1, w1, perCommit(f0, f1));
    std::printf("%-44s %12.1f %12.0f %12.1f\n", "32 callers", 32e6 / w32, w32, perCommit(f1, f2));
    const double wratio = w32 / w1;
    std::printf("ratio 32 callers / 1 caller:                %6.2f  (target >= 10: %s)\n", wratio,
                Verdict(wratio >= 10));
    std::printf("acknowledged changes missing from the file: %d of 32 callers checked\n", lost);

    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return lost == 0 ? 0 : 1;
}
