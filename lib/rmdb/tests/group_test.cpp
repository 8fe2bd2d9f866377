// Write groups and read connections: each record of a group fails alone, nothing is seen or
// acknowledged before its group committed, reads see one snapshot beside the worker.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "rm_sqlite.h"
#include "rmdb_test_util.h"

namespace
{

using std::chrono::milliseconds;

// Gives the integer in the first column of the first row. No row gives -1, so a missing row cannot
// pass for a count of zero.
int64_t Count(rm_SqlDB& a_db, const char* a_sql)
{
    rm_Stmt st(a_db, a_sql);
    return st.Step() ? st.Int(0) : -1;
}

void AddLibrary(rm_SqlDB& a_db, const std::string& a_name)
{
    rm_Stmt(a_db, "INSERT INTO library(name) VALUES (:n)").Bind(":n", a_name).Run();
}

// Reads the names back as one sorted string such as "A,B", through a read record of its own. An
// empty table gives an empty string: group_concat yields NULL there and COALESCE replaces it.
std::string Libraries(rm_DBThread& a_t)
{
    std::string names;
    rmdb_RunOn(
        a_t,
        [&](rm_SqlDB& db)
        {
            rm_Stmt st(db, "SELECT COALESCE(group_concat(name, ','), '') FROM (SELECT name FROM "
                           "library ORDER BY name)");
            ASSERT_TRUE(st.Step());
            names = st.Text(0);
        },
        false);
    return names;
}

// A write record that holds the worker until released; tells when it runs.
class Blocker
{
public:
    // Returns only once the worker is inside the record and a_before has run, so whatever is
    // queued next piles up behind it. What a_before changed stays uncommitted at least until
    // Release().
    explicit Blocker(rm_DBThread& a_t, std::function<void(rm_SqlDB&)> a_before = nullptr)
        : m_release(m_releaseP.get_future().share())
    {
        m_result = std::async(std::launch::async,
                              [this, &a_t, a_before]
                              {
                                  return rmdb_CodeOf(
                                      [&]
                                      {
                                          rmdb_RunOn(a_t,
                                                     [&](rm_SqlDB& db)
                                                     {
                                                         if (a_before)
                                                         {
                                                             a_before(db);
                                                         }
                                                         m_running.set_value();
                                                         m_release.wait();
                                                     });
                                      });
                              });
        m_running.get_future().wait();
    }
    // Must be called once before the object goes out of scope: without it the destructor of
    // m_result waits forever for the record to end. A second call throws, since a promise can be
    // set only once.
    void Release() { m_releaseP.set_value(); }
    int Result() { return m_result.get(); }

private:
    std::promise<void> m_running;
    std::promise<void> m_releaseP;
    // Taken from m_releaseP in the constructor, so it must stay declared after it: members are
    // initialised in the order of declaration.
    std::shared_future<void> m_release;
    // Declared last and so destroyed first; its destructor waits for the thread while the promises
    // that thread uses still exist.
    std::future<int> m_result;
};

// Queues a write record from its own thread and waits until the worker has it queued, so the
// records queue in the order of the calls.
std::future<int> Queue(rm_DBThread& a_t, std::function<void(rm_SqlDB&)> a_fn)
{
    // Read before the thread starts. Read later, the figure could already include the new record,
    // and the loop below would wait for a growth that has already happened.
    size_t before = a_t.GetFigures().queued;
    // The lambda holds its own copy of a_fn, because Queue returns while the record still waits
    // for the worker. a_t is held by reference and must outlive the returned future.
    auto f = std::async(std::launch::async,
                        [&a_t, a_fn] { return rmdb_CodeOf([&] { rmdb_RunOn(a_t, a_fn); }); });
    // The tests that call this hold the worker in a Blocker meanwhile, so a queued record is not
    // taken up before the loop has seen it.
    while (a_t.GetFigures().queued <= before)
    {
        std::this_thread::yield();
    }
    return f;
}

class GroupTest : public rmdb_Fixture
{
protected:
    void SetUp() override
    {
        rmdb_Fixture::SetUp();
        // Groups take everything queued: which records share a group depends on the queue only.
        T().SetGroupBound(64, 60'000'000);
    }
};

// Six records queue behind the blocker, which makes seven in one group. The first, second and last
// of the six keep their rows; the three failing ones are undone without pulling the others down.
TEST_F(GroupTest, FailingRecordInGroupFailsAloneOthersCommitOnce)
{
    enum Fail
    {
        NONE,
        OWN_ERROR, // raises after a change of its own
        SQLITE,    // a statement fails inside SQLite (unique name) after a change of its own
        FOREIGN    // a foreign exception after a change of its own
    };
    struct Case
    {
        std::vector<std::string> adds;
        Fail fail;
        // What the caller gets: -1 for success, an rmdb code, or -2 as this table's own mark for
        // an exception that rmdb_CodeOf lets through.
        int code;
    } cases[] = {
        {{"A"}, NONE, -1},
        {{"B", "B2"}, NONE, -1},
        {{"C"}, OWN_ERROR, rmdb_NOT_FOUND},
        {{"E"}, SQLITE, rmdb_DB_ERROR},
        {{"F"}, FOREIGN, -2},
        {{"D"}, NONE, -1},
    };
    // Taken before the blocker starts, because the blocker's own record shares the commit counted
    // at the end.
    uint64_t commits = T().GetFigures().commits;
    Blocker first(T());
    std::vector<std::future<int>> res;
    for (const Case& c : cases)
    {
        res.push_back(Queue(T(),
                            [c](rm_SqlDB& db)
                            {
                                for (const std::string& n : c.adds)
                                    AddLibrary(db, n);
                                if (c.fail == OWN_ERROR)
                                    rmdb_RaiseNotFound("nothing there");
                                // "A" came from the first queued record, which is not committed
                                // yet. The name still collides, so a record works on top of the
                                // changes of earlier records in its group.
                                if (c.fail == SQLITE)
                                    AddLibrary(db, "A");
                                if (c.fail == FOREIGN)
                                    throw std::logic_error("boom");
                            }));
    }
    // Released only after all six are queued. Released sooner, the worker could commit a smaller
    // group and the commit count would differ.
    first.Release();
    EXPECT_EQ(-1, first.Result());
    for (size_t i = 0; i < res.size(); ++i)
    {
        if (cases[i].code == -2)
            EXPECT_THROW(res[i].get(), std::logic_error);
        else
            EXPECT_EQ(cases[i].code, res[i].get()) << "case " << i;
    }
    EXPECT_EQ("A,B,B2,D", Libraries(T()));
    EXPECT_EQ(commits + 1, T().GetFigures().commits) << "the seven records share one commit";
}

// Stops the worker a second time, inside the second queued record. At that point "A" is finished
// but its group is still open, which is the moment the checks look at.
TEST_F(GroupTest, NothingSeenOrAcknowledgedBeforeTheGroupCommits)
{
    Blocker first(T());
    std::promise<void> lastRunning;
    std::promise<void> lastRelease;
    std::shared_future<void> release = lastRelease.get_future().share();
    auto early = Queue(T(), [](rm_SqlDB& db) { AddLibrary(db, "A"); });
    auto last = Queue(T(),
                      [&](rm_SqlDB& db)
                      {
                          AddLibrary(db, "B");
                          lastRunning.set_value();
                          release.wait();
                      });
    first.Release();
    lastRunning.get_future().wait();
    // "A" ran to its end in this group, "B" is inside its record: neither is committed.
    EXPECT_EQ(std::future_status::timeout, early.wait_for(milliseconds(50)))
        << "acknowledged before commit";
    EXPECT_EQ("", Libraries(T()));
    lastRelease.set_value();
    EXPECT_EQ(-1, early.get());
    EXPECT_EQ(-1, last.get());
    EXPECT_EQ(-1, first.Result());
    EXPECT_EQ("A,B", Libraries(T()));
}

// One read record counts twice with a committed write in between. Two promises fix the order:
// first count, write, second count.
TEST_F(GroupTest, ReadSeesOneSnapshotWhileWritesCommitBesideIt)
{
    rmdb_RunOn(T(), [](rm_SqlDB& db) { AddLibrary(db, "A"); });
    std::promise<void> firstRead;
    std::promise<void> written;
    std::shared_future<void> writtenF = written.get_future().share();
    int64_t before = -1, after = -1;
    auto reader = std::async(std::launch::async,
                             [&]
                             {
                                 rmdb_RunOn(
                                     T(),
                                     [&](rm_SqlDB& db)
                                     {
                                         // Counts before the signal, so the snapshot is in place
                                         // before "B" is written. With the signal first, the write
                                         // could slip in and both counts would be 2.
                                         before = Count(db, "SELECT COUNT(*) FROM library");
                                         firstRead.set_value();
                                         writtenF.wait();
                                         after = Count(db, "SELECT COUNT(*) FROM library");
                                     },
                                     false);
                             });
    firstRead.get_future().wait();
    // The write commits while the read is open: readers do not hold the worker up.
    rmdb_RunOn(T(), [](rm_SqlDB& db) { AddLibrary(db, "B"); });
    written.set_value();
    reader.get();
    EXPECT_EQ(1, before);
    EXPECT_EQ(1, after) << "a read record sees one snapshot";
    EXPECT_EQ("A,B", Libraries(T()));
}

// Read connections keep their snapshot between read records only while nothing was committed.
TEST_F(GroupTest, ReadAfterAnAcknowledgedWriteSeesIt)
{
    // Each round reads on two threads before the write and on two threads after it, so a read
    // connection that kept its old snapshot would miss the new name.
    for (int i = 0; i < 20; ++i)
    {
        std::string name = "L" + std::to_string(i);
        auto other = std::async(std::launch::async, [&] { return Libraries(T()); });
        other.get();
        // A plain substring search works because the numbers rise: when "L1" is looked up here,
        // "L10" is not in the table yet.
        EXPECT_EQ(std::string::npos, Libraries(T()).find(name));
        rmdb_RunOn(T(), [&](rm_SqlDB& db) { AddLibrary(db, name); });
        EXPECT_NE(std::string::npos, Libraries(T()).find(name)) << "read after the write returned";
        EXPECT_NE(std::string::npos,
                  std::async(std::launch::async, [&] { return Libraries(T()); }).get().find(name));
    }
}

// A second connection in this process plays the other one. It writes without T()'s worker, so the
// test rests on the time limit for a kept snapshot; the wait below adds 20 ms of margin to it.
TEST_F(GroupTest, ChangesOfAnotherProcessShowWithinTheSnapshotBound)
{
    EXPECT_EQ("", Libraries(T()));
    {
        rm_SqlDB other(m_dir.File("rm.db"));
        AddLibrary(other, "X");
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rm_DBThread::s_SNAPSHOT_MICROS) +
                                milliseconds(20));
    EXPECT_EQ("X", Libraries(T()));
}

TEST_F(GroupTest, ReadsRunWhileTheWorkerIsBusy)
{
    // The constructor returns after the insert, so the read below surely runs beside an
    // uncommitted "A".
    Blocker busy(T(), [](rm_SqlDB& db) { AddLibrary(db, "A"); });
    // The worker is inside a record: a read neither waits for it nor sees its change.
    EXPECT_EQ("", Libraries(T()));
    busy.Release();
    EXPECT_EQ(-1, busy.Result());
    EXPECT_EQ("A", Libraries(T()));
}

TEST_F(GroupTest, ReadRecordThatWritesFailsLoudly)
{
    const char* writes[] = {
        "INSERT INTO library(name) VALUES ('X')",
        "UPDATE counter SET value = value + 1",
        "CREATE TABLE t(v INTEGER)",
    };
    for (const char* sql : writes)
    {
        std::string text;
        int code = rmdb_CodeOf(
            [&]
            {
                rmdb_RunOn(
                    T(), [&](rm_SqlDB& db) { db.Exec(sql); }, false);
            },
            &text);
        EXPECT_EQ(rmdb_DB_ERROR, code) << sql;
        // This is SQLite's own wording for a write on a read-only connection. Checking it rules
        // out that the statement failed for another reason, such as a missing table.
        EXPECT_NE(std::string::npos, text.find("readonly")) << text;
    }
    EXPECT_EQ("", Libraries(T()));
}

// Read connections idle in the pool hold no snapshot that keeps a checkpoint from emptying the WAL.
TEST_F(GroupTest, CheckpointEmptiesTheWalBesideIdleReaders)
{
    rmdb_RunOn(T(), [](rm_SqlDB& db) { AddLibrary(db, "A"); });
    // get() makes each read end before the next begins, so the connections they used are idle when
    // the flush starts.
    for (int i = 0; i < 4; ++i)
        std::async(std::launch::async, [&] { EXPECT_EQ("A", Libraries(T())); }).get();
    EXPECT_EQ("A", Libraries(T()));
    const auto t0 = std::chrono::steady_clock::now();
    rm_dbCacheFlush();
    // Well below the 30 s busy time-out, so a flush that had to sit out that time-out fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_EQ(0u, std::filesystem::file_size(m_dir.File("rm.db") + "-wal"));
    EXPECT_EQ("A", Libraries(T()));
}

// A read that starts and ends while a checkpoint waits for an older read leaves no snapshot idle
// in the pool: the checkpoint empties the WAL as soon as the older read ends, and the worker does
// not sit out the busy time-out (30 s) in front of every queued write.
TEST_F(GroupTest, AReadEndingDuringACheckpointLeavesNoSnapshotIdle)
{
    rmdb_RunOn(T(), [](rm_SqlDB& db) { AddLibrary(db, "A"); });
    std::promise<void> reading, release;
    std::shared_future<void> released = release.get_future().share();
    auto older = std::async(std::launch::async,
                            [&]
                            {
                                rmdb_RunOn(
                                    T(),
                                    [&](rm_SqlDB& db)
                                    {
                                        // Takes the snapshot, which the record then holds although
                                        // the statement itself is gone. It must come before the
                                        // signal, so that the commit of "B" lands behind it.
                                        rm_Stmt(db, "SELECT count(*) FROM library").Step();
                                        reading.set_value();
                                        released.wait();
                                    },
                                    false);
                            });
    reading.get_future().wait();
    // A commit behind the older read's snapshot: the checkpoint cannot copy it back yet.
    rmdb_RunOn(T(), [](rm_SqlDB& db) { AddLibrary(db, "B"); });
    auto flush = std::async(std::launch::async, [] { rm_dbCacheFlush(); });
    // The checkpoint is waiting for the older read; a read on another thread comes and goes.
    std::this_thread::sleep_for(milliseconds(300));
    std::async(std::launch::async, [&] { EXPECT_EQ("A,B", Libraries(T())); }).get();
    release.set_value();
    older.get();
    // 20 s lies below the 30 s time-out, which tells a checkpoint blocked by a leftover snapshot
    // from one that ended with the older read.
    EXPECT_EQ(std::future_status::ready, flush.wait_for(std::chrono::seconds(20)));
    flush.get();
    EXPECT_EQ(0u, std::filesystem::file_size(m_dir.File("rm.db") + "-wal"));
    EXPECT_EQ("A,B", Libraries(T()));
}

TEST(GroupNoFixture, ReadsBeforeStartAndAfterShutdownFail)
{
    rmdb_TempDir dir;
    rm_DBThread t(dir.File("rm.db"));
    auto read = [&]
    {
        rmdb_RunOn(
            t, [](rm_SqlDB& db) { Count(db, "SELECT COUNT(*) FROM library"); }, false);
    };
    // Not started yet: the read has to fail with a code and not hang waiting for a connection.
    EXPECT_EQ(rmdb_DB_ERROR, rmdb_CodeOf(read));
    t.Start();
    EXPECT_EQ(-1, rmdb_CodeOf(read));
    t.Shutdown();
    std::string text;
    EXPECT_EQ(rmdb_DB_ERROR, rmdb_CodeOf(read, &text));
    EXPECT_NE(std::string::npos, text.find("shut down")) << text;
}

TEST(GroupNoFixture, ShutdownWaitsForRunningReads)
{
    rmdb_TempDir dir;
    rm_DBThread t(dir.File("rm.db"));
    t.Start();
    std::promise<void> running;
    std::promise<void> release;
    std::shared_future<void> releaseF = release.get_future().share();
    auto reader = std::async(std::launch::async,
                             [&]
                             {
                                 return rmdb_CodeOf(
                                     [&]
                                     {
                                         rmdb_RunOn(
                                             t,
                                             [&](rm_SqlDB& db)
                                             {
                                                 running.set_value();
                                                 releaseF.wait();
                                                 // Runs after Shutdown() was called on the other
                                                 // thread, so the connection has to stay usable until
                                                 // this record ends.
                                                 Count(db, "SELECT COUNT(*) FROM library");
                                             },
                                             false);
                                     });
                             });
    running.get_future().wait();
    auto stopper = std::async(std::launch::async, [&] { t.Shutdown(); });
    // Shutdown() must not return while the read is held, so the time-out is the expected result
    // however slow the machine is.
    EXPECT_EQ(std::future_status::timeout, stopper.wait_for(milliseconds(50)));
    release.set_value();
    stopper.get();
    EXPECT_EQ(-1, reader.get());
}

// Writers move one unit between two rows in two statements per record (every tenth record fails
// between them); readers on other threads must always see the sum unchanged.
TEST_F(GroupTest, ConcurrentReadersNeverSeeHalfDoneRecords)
{
    T().SetGroupBound(64, 2000);
    // The rows start as 1000 and 0. Each whole record keeps their sum at 1000, which is the figure
    // the readers check.
    rmdb_RunOn(T(),
               [](rm_SqlDB& db)
               {
                   db.Exec("CREATE TABLE acct(k INTEGER PRIMARY KEY, v INTEGER)");
                   db.Exec("INSERT INTO acct VALUES (1, 1000), (2, 0)");
               });
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0}, reads{0}, failed{0};
    std::vector<std::thread> readers, writers;
    for (int r = 0; r < 4; ++r)
    {
        readers.emplace_back(
            [&]
            {
                while (!stop)
                {
                    rmdb_RunOn(
                        T(),
                        [&](rm_SqlDB& db)
                        {
                            // Two statements, so the sum holds only if both see the same snapshot.
                            // With a first commit between them, 1000 and then 1 would add up to
                            // 1001; a record caught half done would show 999.
                            int64_t a = Count(db, "SELECT v FROM acct WHERE k = 1");
                            int64_t b = Count(db, "SELECT v FROM acct WHERE k = 2");
                            if (a + b != 1000)
                            {
                                ++wrong;
                            }
                        },
                        false);
                    ++reads;
                }
            });
    }
    for (int w = 0; w < 8; ++w)
    {
        writers.emplace_back(
            [&]
            {
                for (int i = 0; i < 100; ++i)
                {
                    int code = rmdb_CodeOf(
                        [&]
                        {
                            rmdb_RunOn(
                                T(),
                                [i](rm_SqlDB& db)
                                {
                                    rm_Stmt(db, "UPDATE acct SET v = v - 1 WHERE k = 1").Run();
                                    // True for i = 9, 19 and so on up to 99: ten of a writer's
                                    // hundred records, each after the first update and before the
                                    // second.
                                    if (i % 10 == 9)
                                    {
                                        rmdb_RaiseDBError("fails between its two changes");
                                    }
                                    rm_Stmt(db, "UPDATE acct SET v = v + 1 WHERE k = 2").Run();
                                });
                        });
                    if (code != -1)
                    {
                        ++failed;
                    }
                }
            });
    }
    for (auto& th : writers)
    {
        // Writers are joined before stop is set, so the readers keep checking during the whole
        // load.
        th.join();
    }
    stop = true;
    for (auto& th : readers)
    {
        th.join();
    }
    EXPECT_EQ(0, wrong.load()) << "of " << reads.load() << " reads";
    EXPECT_EQ(80, failed.load());
    int64_t moved = -1;
    rmdb_RunOn(
        T(), [&](rm_SqlDB& db) { moved = Count(db, "SELECT v FROM acct WHERE k = 2"); }, false);
    // Eight writers with 100 records each make 800, less the 80 that failed, each moving one unit.
    // A failed record whose first update survived would show up as a wrong sum instead.
    EXPECT_EQ(720, moved);
    // Holds as soon as one commit carried two records; how many share a commit is left to timing.
    EXPECT_LT(T().GetFigures().commits, T().GetFigures().writes)
        << "concurrent writes share commits";
}

} // namespace
