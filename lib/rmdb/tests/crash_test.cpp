#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <utility>
#include <vector>

#include "rm_sqlite.h"
#include "rmdb_test_util.h"

#ifndef RMDB_CRASH_CHILD
#error "RMDB_CRASH_CHILD must name the child program"
#endif

namespace
{

// Starts the child, reads the numbers it reports as committed, kills it with SIGKILL after
// a_count reports plus a short random delay; returns the last number reported. Every number
// reported goes to a_all when given.
long RunAndKill(const std::string& a_db, long a_first, int a_count, int a_delayUs,
                int a_threads = 1, std::vector<long>* a_all = nullptr)
{
    int fds[2];
    if (pipe(fds) != 0)
    {
        throw std::runtime_error("pipe");
    }
    pid_t pid = fork();
    if (pid == 0)
    {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        std::string first = std::to_string(a_first);
        std::string threads = std::to_string(a_threads);
        execl(RMDB_CRASH_CHILD, RMDB_CRASH_CHILD, a_db.c_str(), first.c_str(), threads.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    FILE* in = fdopen(fds[0], "r");
    long last = a_first - 1;
    long v = 0;
    for (int i = 0; i < a_count && fscanf(in, "%ld", &v) == 1; ++i)
    {
        last = v;
        if (a_all)
        {
            a_all->push_back(v);
        }
    }
    usleep(static_cast<useconds_t>(a_delayUs));
    kill(pid, SIGKILL);
    // Reports that were written before the kill count as committed too.
    while (fscanf(in, "%ld", &v) == 1)
    {
        last = v;
        if (a_all)
        {
            a_all->push_back(v);
        }
    }
    fclose(in);
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFSIGNALED(st)) << "the child must have been killed, status " << st;
    return last;
}

TEST(CrashSafety, KilledWriterLosesNothingItReported)
{
    rmdb_TempDir dir;
    std::string db = dir.File("rm.db");
    std::mt19937 rng(20261215);
    long next = 0;
    std::vector<std::pair<long, long>> reported; // [first, last] of each round
    for (int round = 0; round < 8; ++round)
    {
        int count = std::uniform_int_distribution<int>(1, 40)(rng);
        int delay = std::uniform_int_distribution<int>(0, 5000)(rng);
        long last = RunAndKill(db, next, count, delay);
        ASSERT_GE(last, next - 1);
        reported.emplace_back(next, last);
        rm_SqlDB check(db);
        {
            rm_Stmt st(check, "PRAGMA integrity_check");
            ASSERT_TRUE(st.Step());
            EXPECT_EQ("ok", st.Text(0)) << "round " << round;
        }
        for (const auto& range : reported)
        {
            for (long i = range.first; i <= range.second; ++i)
            {
                rm_Stmt st(
                    check,
                    "SELECT m.status, COUNT(v.vol_nr) FROM medium m LEFT JOIN medium_vol v "
                    "ON v.medium_key = m.medium_key WHERE m.barcode = :b GROUP BY m.medium_key");
                st.Bind(":b", "C" + std::to_string(i));
                ASSERT_TRUE(st.Step()) << "medium C" << i << " reported committed, round " << round;
                EXPECT_EQ(rmdb_MEDIUM_OPEN, static_cast<uint32_t>(st.Int(0)));
                EXPECT_EQ(1, st.Int(1));
            }
        }
        // The next child starts after anything the killed one may have written unreported.
        next = last + 1000;
    }
}

void ExpectIntegrityOk(rm_SqlDB& a_db, int a_round)
{
    rm_Stmt st(a_db, "PRAGMA integrity_check");
    ASSERT_TRUE(st.Step());
    EXPECT_EQ("ok", st.Text(0)) << "round " << a_round;
}

// Sixteen writer threads through grouped commits. Each number is a medium, two volumes, a status
// change and a forced close of the medium and both volumes in one record.
TEST(CrashSafety, KilledGroupedWritersLoseNothingAcknowledgedAndApplyNoRecordHalf)
{
    rmdb_TempDir dir;
    std::string db = dir.File("rm.db");
    std::mt19937 rng(20261216);
    long next = 0;
    std::vector<long> reported;
    for (int round = 0; round < 6; ++round)
    {
        int count = std::uniform_int_distribution<int>(16, 200)(rng);
        int delay = std::uniform_int_distribution<int>(0, 5000)(rng);
        std::vector<long> now;
        RunAndKill(db, next, count, delay, 16, &now);
        ASSERT_FALSE(now.empty()) << "round " << round;
        reported.insert(reported.end(), now.begin(), now.end());
        rm_SqlDB check(db);
        ExpectIntegrityOk(check, round);
        for (long i : reported)
        {
            rm_Stmt st(
                check,
                "SELECT m.status, COUNT(v.vol_nr), SUM((v.status & :f) != 0 AND v.close_time > 0) "
                "FROM medium m LEFT JOIN medium_vol v ON v.medium_key = m.medium_key "
                "WHERE m.barcode = :b GROUP BY m.medium_key");
            st.Bind(":b", "C" + std::to_string(i)).Bind(":f", mvst_FULL);
            ASSERT_TRUE(st.Step()) << "medium C" << i << " reported committed, round " << round;
            EXPECT_EQ(rmdb_MEDIUM_CLOSED, static_cast<uint32_t>(st.Int(0))) << "C" << i;
            EXPECT_EQ(2, st.Int(1)) << "C" << i;
            EXPECT_EQ(2, st.Int(2)) << "C" << i;
        }
        // Whatever was not acknowledged is there whole or not at all, record by record: a
        // medium carries its whole row, a closed one has every volume full, an open one none.
        rm_Stmt st(check, "SELECT m.barcode, m.status, length(m.location), "
                          "(SELECT COUNT(*) FROM medium_vol v WHERE v.medium_key = m.medium_key), "
                          "(SELECT COUNT(*) FROM medium_vol v WHERE v.medium_key = m.medium_key "
                          "AND (v.status & :f) != 0) "
                          "FROM medium m");
        st.Bind(":f", mvst_FULL);
        int rows = 0;
        while (st.Step())
        {
            ++rows;
            std::string bc = st.Text(0);
            uint32_t status = static_cast<uint32_t>(st.Int(1));
            EXPECT_EQ(200, st.Int(2)) << bc;
            EXPECT_TRUE(status == 0 || status == rmdb_MEDIUM_OPEN || status == rmdb_MEDIUM_CLOSED)
                << bc << " " << status;
            if (status == rmdb_MEDIUM_CLOSED)
            {
                EXPECT_EQ(2, st.Int(3)) << bc;
                EXPECT_EQ(2, st.Int(4)) << bc;
            }
            else
            {
                EXPECT_EQ(0, st.Int(4)) << bc;
            }
        }
        EXPECT_GE(rows, static_cast<int>(reported.size()));
        // The next child starts beyond every number the killed one may have begun.
        next = *std::max_element(reported.begin(), reported.end()) + 1000;
    }
}

} // namespace
