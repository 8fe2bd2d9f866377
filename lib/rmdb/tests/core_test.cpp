/*
 * Checks the layer beneath the dbo_ operations: the database thread, statements and their bound
 * text, transactions, schema upgrades, shutdown, change watchers and file modes. RunOn hands a
 * function to the thread, which runs it as one transaction on its connection, while the caller
 * waits and receives any exception. The upgrade tests share one order of steps: shut the thread
 * down, change the file through a separate rm_SqlDB in its own scope, set user_version back, then
 * start a new thread, whose Start() performs the upgrade. The last two tests work with raw
 * connections and file permissions.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "rm_schema.h"
#include "rm_sqlite.h"
#include "rmdb_test_util.h"
#include "tlx_test_umask.h"

namespace
{

// Returns after the function has run, so callers may capture locals by reference. An exception
// thrown inside it comes out here, in the caller's thread.
void RunOn(rm_DBThread& a_t, std::function<void(rm_SqlDB&)> a_fn)
{
    rmdb_RunOn(a_t, std::move(a_fn));
}

// Gives the first column of the first row, or -1 if there is no row, so a count of 0 can be told
// from a query that found nothing.
int64_t Scalar(rm_DBThread& a_t, const char* a_sql)
{
    int64_t v = -1;
    RunOn(a_t,
          [&](rm_SqlDB& db)
          {
              rm_Stmt st(db, a_sql);
              if (st.Step())
              {
                  v = st.Int(0);
              }
          });
    return v;
}

// Supplies an already started thread on a new file; tests that need an older file first shut that
// thread down through m_thread.
class CoreTest : public rmdb_Fixture
{
};

TEST_F(CoreTest, NewFileHasCurrentSchemaWalAndForeignKeys)
{
    EXPECT_EQ(rm_SCHEMA_VERSION, Scalar(T(), "PRAGMA user_version"));
    // SQLite keeps this setting per connection and not in the file, so it is asked on the thread's
    // own connection.
    EXPECT_EQ(1, Scalar(T(), "PRAGMA foreign_keys"));
    std::string mode;
    RunOn(T(),
          [&](rm_SqlDB& db)
          {
              rm_Stmt st(db, "PRAGMA journal_mode");
              // An ASSERT in a lambda leaves only the lambda. If it fails, mode stays empty and
              // the comparison below fails as well.
              ASSERT_TRUE(st.Step());
              mode = st.Text(0);
          });
    EXPECT_EQ("wal", mode);
}

TEST_F(CoreTest, FailingOperationLeavesNoPartialChange)
{
    int code = rmdb_CodeOf(
        [&]
        {
            RunOn(T(),
                  [](rm_SqlDB& db)
                  {
                      rm_Stmt(db, "INSERT INTO library(name) VALUES (:n)").Bind(":n", "L1").Run();
                      // The insert before this has already run, so an empty table afterwards can
                      // only come from rolling it back.
                      rmdb_RaiseNotFound("second step found nothing");
                  });
        });
    EXPECT_EQ(rmdb_NOT_FOUND, code);
    EXPECT_EQ(0, Scalar(T(), "SELECT COUNT(*) FROM library"));
}

// An exception type the database layer does not know must still undo the insert, and reach the
// caller as itself, not turned into an rmdb error.
TEST_F(CoreTest, ForeignExceptionAlsoRollsBackAndPassesThrough)
{
    EXPECT_THROW(
        RunOn(T(),
              [](rm_SqlDB& db)
              {
                  rm_Stmt(db, "INSERT INTO library(name) VALUES (:n)").Bind(":n", "L1").Run();
                  throw std::logic_error("boom");
              }),
        std::logic_error);
    EXPECT_EQ(0, Scalar(T(), "SELECT COUNT(*) FROM library"));
}

// The library name is unique, so the second insert of L1 fails inside SQLite. The caller gets the
// database error code along with SQLite's own word for the cause.
TEST_F(CoreTest, ConstraintViolationIsDatabaseError)
{
    RunOn(T(), [](rm_SqlDB& db)
          { rm_Stmt(db, "INSERT INTO library(name) VALUES (:n)").Bind(":n", "L1").Run(); });
    std::string text;
    int code = rmdb_CodeOf(
        [&]
        {
            RunOn(T(), [](rm_SqlDB& db)
                  { rm_Stmt(db, "INSERT INTO library(name) VALUES (:n)").Bind(":n", "L1").Run(); });
        },
        &text);
    EXPECT_EQ(rmdb_DB_ERROR, code);
    EXPECT_NE(std::string::npos, text.find("UNIQUE")) << text;
}

TEST_F(CoreTest, OverLongAndNulTextAreRefusedClearly)
{
    struct Case
    {
        // A std::string, because the second value contains a NUL byte. It is built with an
        // explicit length of 5; from a plain literal it would end after "ab".
        std::string value;
        const char* expect;
    } cases[] = {
        {std::string(rm_MAX_TEXT + 1, 'x'), "too long"},
        {std::string("ab\0cd", 5), "NUL"},
    };
    for (const auto& c : cases)
    {
        std::string text;
        int code = rmdb_CodeOf(
            [&]
            {
                RunOn(T(),
                      [&](rm_SqlDB& db) {
                          // The parameter is called :name so that the test can check that the
                          // message says which value was refused.
                          rm_Stmt(db, "INSERT INTO library(name) VALUES (:name)")
                              .Bind(":name", c.value)
                              .Run();
                      });
            },
            &text);
        EXPECT_EQ(rmdb_DB_ERROR, code);
        EXPECT_NE(std::string::npos, text.find(c.expect)) << text;
        EXPECT_NE(std::string::npos, text.find("name")) << text;
    }
    // Exactly rm_MAX_TEXT characters is still allowed; one more was refused above. The count of 1
    // also shows that neither refused text was stored.
    std::string longest(rm_MAX_TEXT, 'y');
    RunOn(T(), [&](rm_SqlDB& db)
          { rm_Stmt(db, "INSERT INTO library(name) VALUES (:n)").Bind(":n", longest).Run(); });
    EXPECT_EQ(1, Scalar(T(), "SELECT COUNT(*) FROM library"));
}

TEST_F(CoreTest, DataSurvivesReopen)
{
    RunOn(T(), [](rm_SqlDB& db)
          { rm_Stmt(db, "INSERT INTO library(name) VALUES (:n)").Bind(":n", "L1").Run(); });
    m_thread->Shutdown();
    // Opens the same file again with a new thread. The row can only come from disk, since the
    // first connection is gone.
    m_thread = std::make_unique<rm_DBThread>(m_dir.File("rm.db"));
    m_thread->Start();
    EXPECT_EQ(1, Scalar(T(), "SELECT COUNT(*) FROM library"));
}

TEST_F(CoreTest, TemplatesOfVersionOneBecomePartitions)
{
    // The thread must let go of the file before another connection changes its schema and version.
    m_thread->Shutdown();
    {
        // The braces close this connection before the new thread opens the file.
        rm_SqlDB db(m_dir.File("rm.db"));
        // The file already has the current schema, as the fixture created it. This adds the old
        // table and sets the version to 1, so the upgrade steps run over tables that exist already
        // and must tolerate that.
        db.Exec("CREATE TABLE partition_template (template_key INTEGER PRIMARY KEY AUTOINCREMENT, "
                "uuid TEXT NOT NULL DEFAULT '', name TEXT NOT NULL UNIQUE, options INTEGER NOT "
                "NULL DEFAULT 0, "
                "fs_host TEXT NOT NULL DEFAULT '', fs_mountpoint TEXT NOT NULL DEFAULT '', "
                "status INTEGER NOT NULL DEFAULT 0, fs_id TEXT NOT NULL DEFAULT '', "
                "nemlock_arch_enable INTEGER NOT NULL DEFAULT 0);"
                "INSERT INTO partition_template(uuid, name, status) VALUES ('u-1', 'T1', 16);"
                "PRAGMA user_version=1");
    }
    m_thread = std::make_unique<rm_DBThread>(m_dir.File("rm.db"));
    m_thread->Start();
    EXPECT_EQ(rm_SCHEMA_VERSION, Scalar(T(), "PRAGMA user_version"));
    // The template's uuid, name and status must arrive in the partition table, and the old table
    // must be gone afterwards.
    EXPECT_EQ(16, Scalar(T(), "SELECT status FROM partition WHERE name = 'T1' AND uuid = 'u-1'"));
    EXPECT_EQ(0,
              Scalar(T(), "SELECT COUNT(*) FROM sqlite_master WHERE name = 'partition_template'"));
}

// A catalogue of version 6 keeps its agent rows and in-use marks and gets an empty grant table.
TEST_F(CoreTest, VersionSixGetsTheGrantTable)
{
    m_thread->Shutdown();
    {
        rm_SqlDB db(m_dir.File("rm.db"));
        // Dropping res_grant and setting version 6 imitates a file from before that table. The
        // agent and library rows are there to show that the upgrade leaves other data alone.
        db.Exec("DROP TABLE res_grant; "
                "INSERT INTO agent_daemon(daemon_num, binary, host, ior, job_id, res_num, "
                "drive_key, medium_key) VALUES (3, 4, 'h', 'IOR:0', 77, 1, 5, 6); "
                "INSERT INTO library(name) VALUES ('L1'); PRAGMA user_version=6");
    }
    m_thread = std::make_unique<rm_DBThread>(m_dir.File("rm.db"));
    m_thread->Start();
    EXPECT_EQ(rm_SCHEMA_VERSION, Scalar(T(), "PRAGMA user_version"));
    EXPECT_EQ(0, Scalar(T(), "SELECT COUNT(*) FROM res_grant"));
    // The upgrade has to create the indexes too; a table without them would still pass the count
    // above.
    EXPECT_EQ(3, Scalar(T(), "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND "
                             "tbl_name = 'res_grant'"));
    rm_DaemonRecords_t agents;
    dbo_SelectDaemons(agents, T()).Execute();
    // ASSERT, because the next lines read element 0.
    ASSERT_EQ(1u, agents.size());
    EXPECT_EQ(77u, agents[0].jobID);
    EXPECT_EQ(5, agents[0].driveKey);
    EXPECT_EQ(6, agents[0].mediumKey);
    EXPECT_EQ(1, Scalar(T(), "SELECT COUNT(*) FROM library"));
}

// A grant row of version 7 stays; its job type is unknown (0) and it holds no cloud volume. New
// rows carry type and partition, and a grant names its drive's library.
TEST_F(CoreTest, VersionSevenGrantsGetTypeAndPartition)
{
    m_thread->Shutdown();
    {
        rm_SqlDB db(m_dir.File("rm.db"));
        // Recreates res_grant without the job type, partition and cloud volume columns. Library
        // and drive are the first rows of their tables, so both get key 1, which the inserted rows
        // rely on.
        db.Exec("DROP TABLE res_grant; "
                "CREATE TABLE res_grant (grant_id INTEGER PRIMARY KEY, job_id INTEGER NOT NULL, "
                "res_num INTEGER NOT NULL DEFAULT 0, job_ior TEXT NOT NULL DEFAULT '', drive_key "
                "INTEGER NOT NULL DEFAULT 0, medium_key INTEGER NOT NULL DEFAULT 0); "
                "INSERT INTO library(name) VALUES ('L1'); "
                "INSERT INTO drive(library_key, name) VALUES (1, 'D1'); "
                "INSERT INTO res_grant(job_id, res_num, drive_key, medium_key) VALUES (77, 1, 1, "
                "6); PRAGMA user_version=7");
    }
    m_thread = std::make_unique<rm_DBThread>(m_dir.File("rm.db"));
    m_thread->Start();
    EXPECT_EQ(rm_SCHEMA_VERSION, Scalar(T(), "PRAGMA user_version"));
    RunOn(T(),
          [](rm_SqlDB& a_db)
          {
              // Writes the new columns and names drive 2, which does not exist, to see how a grant
              // without a matching drive is read.
              a_db.Exec("INSERT INTO res_grant(job_id, res_num, drive_key, job_type, part_name) "
                        "VALUES (78, 1, 2, 2, 'P1')");
          });
    rm_GrantRecords_t grants;
    dbo_SelectGrants(grants, T()).Execute();
    // Both grants must be returned: one whose drive is missing is not dropped, it only has an
    // empty library name.
    ASSERT_EQ(2u, grants.size());
    EXPECT_EQ(77u, grants[0].jobID);
    EXPECT_EQ(0, grants[0].jobType);
    EXPECT_EQ("", grants[0].partName);
    // The grant row stores no library. The name is found through drive 1, which belongs to L1.
    EXPECT_EQ("L1", grants[0].libraryName);
    EXPECT_EQ(6, grants[0].mediumKey);
    EXPECT_EQ(2, grants[1].jobType);
    EXPECT_EQ("P1", grants[1].partName);
    EXPECT_EQ("", grants[1].libraryName); // no drive 2
    EXPECT_EQ(0, grants[0].cloudVolKey);
}

// A catalogue of version 9 keeps its grant rows and gets an empty table of end marks, which a
// job's release then writes.
TEST_F(CoreTest, VersionNineGetsTheEndMarksOfReleases)
{
    m_thread->Shutdown();
    {
        rm_SqlDB db(m_dir.File("rm.db"));
        db.Exec("DROP TABLE res_grant_end; "
                "INSERT INTO res_grant(job_id, res_num, drive_key, medium_key, job_type) VALUES "
                "(77, 1, 5, 6, 4); PRAGMA user_version=9");
    }
    m_thread = std::make_unique<rm_DBThread>(m_dir.File("rm.db"));
    m_thread->Start();
    EXPECT_EQ(rm_SCHEMA_VERSION, Scalar(T(), "PRAGMA user_version"));
    // The upgrade adds a table beside the grants and must not touch the grant itself, which the
    // release below needs.
    EXPECT_EQ(1, Scalar(T(), "SELECT COUNT(*) FROM res_grant WHERE job_id = 77"));
    EXPECT_EQ(0, Scalar(T(), "SELECT COUNT(*) FROM res_grant_end"));
    EXPECT_EQ(2, Scalar(T(), "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND "
                             "tbl_name = 'res_grant_end'"));
    tlx::i_ResourceList_t list;
    list.length(1);
    // Converting a default resource gives a record with all its fields filled; the test then sets
    // just those that identify the grant.
    list[0] = rm_Resource_t{}.Convert2Corba();
    // Resource number, drive and medium repeat the values of the grant inserted above, so that the
    // release finds that row.
    list[0].resNum = 1;
    list[0].driveKey = 5;
    list[0].mediumKey = 6;
    list[0].barcode = "";
    std::vector<uint32_t> earlier;
    // The release deletes the grant and writes an end mark in its place, as the two counts below
    // show.
    dbo_ReleaseJobResources(77, tlx::job_ADMIN, list, earlier, {}, T()).Execute();
    EXPECT_TRUE(earlier.empty());
    EXPECT_EQ(0, Scalar(T(), "SELECT COUNT(*) FROM res_grant"));
    EXPECT_EQ(1, Scalar(T(), "SELECT COUNT(*) FROM res_grant_end WHERE job_id = 77 AND res_num = "
                             "1 AND drive_key = 5 AND medium_key = 6 AND this_run = 1"));
}

// The end marks of a catalogue of version 10 stay, as marks of no cloud volume; a cloud volume's
// release then leaves its own.
TEST_F(CoreTest, VersionTenEndMarksGetTheirCloudVolume)
{
    m_thread->Shutdown();
    {
        rm_SqlDB db(m_dir.File("rm.db"));
        // Rebuilds the end mark table without the cloud volume column and gives it one mark for a
        // drive. A grant for cloud volume 3 is added for the release further down.
        db.Exec("DROP TABLE res_grant_end; "
                "CREATE TABLE res_grant_end (end_id INTEGER PRIMARY KEY, job_id INTEGER NOT NULL, "
                "res_num INTEGER NOT NULL DEFAULT 0, drive_key INTEGER NOT NULL DEFAULT 0, "
                "medium_key INTEGER NOT NULL DEFAULT 0, this_run INTEGER NOT NULL DEFAULT 1, "
                "ended_at INTEGER NOT NULL DEFAULT 0); "
                "INSERT INTO res_grant_end(job_id, res_num, drive_key, medium_key, this_run, "
                "ended_at) VALUES (77, 1, 5, 6, 0, strftime('%s', 'now')); "
                "INSERT INTO res_grant(job_id, res_num, cloud_vol_key, job_type) VALUES (78, 1, 3, "
                "2); PRAGMA user_version=10");
    }
    m_thread = std::make_unique<rm_DBThread>(m_dir.File("rm.db"));
    m_thread->Start();
    EXPECT_EQ(rm_SCHEMA_VERSION, Scalar(T(), "PRAGMA user_version"));
    // The old mark is kept, and its new column reads 0, meaning no cloud volume.
    EXPECT_EQ(1, Scalar(T(), "SELECT COUNT(*) FROM res_grant_end WHERE job_id = 77 AND "
                             "drive_key = 5 AND cloud_vol_key = 0"));
    tlx::i_ResourceList_t list;
    list.length(1);
    list[0] = rm_Resource_t{}.Convert2Corba();
    // This resource has no drive or medium. The grant has to be found by its cloud volume, and the
    // end mark must carry that key.
    list[0].resNum = 1;
    list[0].cloudVolKey = 3;
    list[0].barcode = "";
    std::vector<uint32_t> earlier;
    dbo_ReleaseJobResources(78, tlx::job_MIGRATION, list, earlier, {}, T()).Execute();
    EXPECT_TRUE(earlier.empty());
    EXPECT_EQ(0, Scalar(T(), "SELECT COUNT(*) FROM res_grant"));
    EXPECT_EQ(1, Scalar(T(), "SELECT COUNT(*) FROM res_grant_end WHERE job_id = 78 AND "
                             "cloud_vol_key = 3 AND this_run = 1"));
}

// The agent rows of a catalogue of version 11 stay, none given back; the mark of a row is then
// written alone (its drive and medium stay), read back, and gone with a new record of the agent.
TEST_F(CoreTest, VersionElevenAgentRowsGetTheGivenBackMark)
{
    m_thread->Shutdown();
    {
        rm_SqlDB db(m_dir.File("rm.db"));
        // Recreates agent_daemon without the given-back column and with one agent, number 3.
        db.Exec("DROP TABLE agent_daemon; "
                "CREATE TABLE agent_daemon (daemon_num INTEGER PRIMARY KEY, binary INTEGER NOT "
                "NULL DEFAULT 0, host TEXT NOT NULL DEFAULT '', ior TEXT NOT NULL DEFAULT '', "
                "job_id INTEGER NOT NULL DEFAULT 0, res_num INTEGER NOT NULL DEFAULT 0, "
                "drive_key INTEGER NOT NULL DEFAULT 0, medium_key INTEGER NOT NULL DEFAULT 0); "
                "INSERT INTO agent_daemon(daemon_num, binary, host, ior, job_id, res_num, "
                "drive_key, medium_key) VALUES (3, 4, 'h', 'IOR:0', 77, 1, 5, 6); "
                "PRAGMA user_version=11");
    }
    m_thread = std::make_unique<rm_DBThread>(m_dir.File("rm.db"));
    m_thread->Start();
    EXPECT_EQ(rm_SCHEMA_VERSION, Scalar(T(), "PRAGMA user_version"));
    // Reads the agent afresh on each call, so every check sees what is stored and not an earlier
    // copy. An ASSERT is not possible in a lambda that returns a value, so an empty list yields a
    // default record instead of an access out of range.
    const auto agent = [&]
    {
        rm_DaemonRecords_t agents;
        dbo_SelectDaemons(agents, T()).Execute();
        EXPECT_EQ(1u, agents.size());
        return agents.empty() ? rm_DaemonRecord{} : agents[0];
    };
    EXPECT_FALSE(agent().givenBack);
    // Writes the mark alone. The checks after it show that job, drive and medium are still those
    // of the old row.
    dbo_DaemonGiveBack(3, T()).Execute();
    dbo_DaemonGiveBack(4, T()).Execute(); // no such row: nothing
    rm_DaemonRecord a = agent();
    EXPECT_TRUE(a.givenBack);
    EXPECT_EQ(77u, a.jobID);
    EXPECT_EQ(5, a.driveKey);
    EXPECT_EQ(6, a.mediumKey);
    // Storing the record with the mark set must keep it; storing it again with the mark cleared
    // below must remove it. The mark thus follows the record passed in.
    dbo_DaemonStore(a, T()).Execute();
    EXPECT_TRUE(agent().givenBack);
    a.givenBack = false;
    dbo_DaemonStore(a, T()).Execute();
    EXPECT_FALSE(agent().givenBack);
}

// A file with a higher version than the program knows must not be opened, since its tables may
// differ from what the statements expect.
TEST(CoreNoFixture, NewerSchemaIsRefused)
{
    rmdb_TempDir dir;
    {
        rm_SqlDB db(dir.File("rm.db"));
        // 99 stands for any version above rm_SCHEMA_VERSION.
        db.Exec("PRAGMA user_version=99");
    }
    rm_DBThread t(dir.File("rm.db"));
    std::string text;
    // Constructing the thread object succeeds; the refusal is raised by Start(), in the caller's
    // thread.
    EXPECT_EQ(rmdb_DB_ERROR, rmdb_CodeOf([&] { t.Start(); }, &text));
    EXPECT_NE(std::string::npos, text.find("newer")) << text;
}

TEST(CoreNoFixture, UnopenableFileIsDatabaseError)
{
    rmdb_TempDir dir;
    {
        // The temporary stream is closed at the end of the statement, so the file exists when the
        // thread tries to open a path below it.
        std::ofstream(dir.File("plain-file")) << "x";
    }
    // A regular file is used as if it were a directory. That fails regardless of the user's
    // permissions, unlike a directory that is merely write-protected.
    rm_DBThread t(dir.File("plain-file/rm.db"));
    EXPECT_EQ(rmdb_DB_ERROR, rmdb_CodeOf([&] { t.Start(); }));
}

// Outside the time between Start and Shutdown, an operation must fail at once instead of waiting
// for a thread that will not serve it.
TEST(CoreNoFixture, ExecuteBeforeStartAndAfterShutdownFails)
{
    rmdb_TempDir dir;
    rm_DBThread t(dir.File("rm.db"));
    EXPECT_EQ(rmdb_DB_ERROR, rmdb_CodeOf([&] { RunOn(t, [](rm_SqlDB&) {}); }));
    t.Start();
    RunOn(t, [](rm_SqlDB&) {});
    t.Shutdown();
    std::string text;
    EXPECT_EQ(rmdb_DB_ERROR, rmdb_CodeOf([&] { RunOn(t, [](rm_SqlDB&) {}); }, &text));
    EXPECT_NE(std::string::npos, text.find("shut down")) << text;
    // A second Shutdown must return normally.
    t.Shutdown();
}

// Shutdown lets the running operation finish and commit, but fails the ones still waiting. The
// promises hold the first operation in place, so the outcome does not depend on timing.
TEST_F(CoreTest, ShutdownFinishesRunningAndFailsQueued)
{
    std::promise<void> running;
    std::promise<void> release;
    std::shared_future<void> releaseF = release.get_future().share();
    auto first =
        std::async(std::launch::async,
                   [&]
                   {
                       return rmdb_CodeOf(
                           [&]
                           {
                               RunOn(T(),
                                     [&](rm_SqlDB& db)
                                     {
                                         // Tells the test that the operation is now on the
                                         // database thread. It then blocks there until released,
                                         // which keeps everything behind it in the queue.
                                         running.set_value();
                                         releaseF.wait();
                                         rm_Stmt(db, "INSERT INTO library(name) VALUES (:n)")
                                             .Bind(":n", "L1")
                                             .Run();
                                     });
                           });
                   });
    // Without this wait, one of the later callers could reach the thread first.
    running.get_future().wait();
    std::atomic<int> queued{0};
    std::vector<std::future<int>> rest;
    for (int i = 0; i < 4; ++i)
    {
        rest.push_back(
            std::async(std::launch::async,
                       [&, i]
                       {
                           // Counts callers that are about to submit, which does not yet prove
                           // that their operation is queued. The loop below therefore also asks
                           // the thread for its queue length.
                           ++queued;
                           return rmdb_CodeOf(
                               [&]
                               {
                                   RunOn(T(),
                                         [i](rm_SqlDB& db)
                                         {
                                             rm_Stmt(db, "INSERT INTO library(name) VALUES (:n)")
                                                 .Bind(":n", "Q" + std::to_string(i))
                                                 .Run();
                                         });
                               });
                       }));
    }
    // The four callers' records wait in the queue behind the running one.
    while (queued < 4 || m_thread->GetFigures().queued < 4)
    {
        std::this_thread::yield();
    }
    // Runs in its own thread because Shutdown returns only after the running operation is done,
    // and that one still waits for the release below.
    auto stopper = std::async(std::launch::async, [&] { m_thread->Shutdown(); });
    // Shutdown has failed the queued records (their callers returned) while the running one
    // still waits.
    for (auto& f : rest)
    {
        // Waits before the release on purpose: if Shutdown finished the running operation first
        // and failed the queue afterwards, the test would hang here.
        f.wait();
    }
    release.set_value();
    stopper.get();
    // -1 means no error: the running insert was completed despite the shutdown.
    EXPECT_EQ(-1, first.get());
    for (auto& f : rest)
    {
        EXPECT_EQ(rmdb_DB_ERROR, f.get());
    }
    // The thread is gone, so the file is read through a connection of its own.
    rm_SqlDB db(m_dir.File("rm.db"));
    // Joins all names into one string. "L1" alone shows that the first insert was committed and
    // none of Q0 to Q3 was run.
    rm_Stmt st(db, "SELECT group_concat(name) FROM library");
    ASSERT_TRUE(st.Step());
    EXPECT_EQ("L1", st.Text(0));
}

TEST_F(CoreTest, ManyThreadsAreSerialised)
{
    RunOn(T(),
          [](rm_SqlDB& db)
          {
              db.Exec("CREATE TABLE t(v INTEGER)");
              db.Exec("INSERT INTO t VALUES (0)");
          });
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
    {
        threads.emplace_back(
            [&]
            {
                for (int k = 0; k < 50; ++k)
                {
                    // Read and write in two statements: only serialisation keeps the sum right.
                    RunOn(T(),
                          [](rm_SqlDB& db)
                          {
                              // Read into a local, so that the select statement is finished by the
                              // inner braces before the update of the same row starts.
                              int64_t v;
                              {
                                  rm_Stmt st(db, "SELECT v FROM t");
                                  st.Step();
                                  v = st.Int(0);
                              }
                              rm_Stmt(db, "UPDATE t SET v = :v").Bind(":v", v + 1).Run();
                          });
                }
            });
    }
    for (auto& th : threads)
    {
        th.join();
    }
    // 8 threads with 50 increments each make 400. Two operations that overlapped would read the
    // same value and lose an increment.
    EXPECT_EQ(400, Scalar(T(), "SELECT v FROM t"));
}

// The flush is a free function without a thread argument, so it has to find the running database
// by itself. The row must still be readable afterwards.
TEST_F(CoreTest, CacheFlushCheckpoints)
{
    RunOn(T(), [](rm_SqlDB& db)
          { rm_Stmt(db, "INSERT INTO library(name) VALUES (:n)").Bind(":n", "L1").Run(); });
    rm_dbCacheFlush();
    EXPECT_EQ(1, Scalar(T(), "SELECT COUNT(*) FROM library"));
}

// Two statements with the same SQL text are open at once and need separate cursors. If they shared
// one, the inner Step() would move the outer one and the row count would be wrong.
TEST_F(CoreTest, NestedUseOfOneStatementWorks)
{
    RunOn(T(),
          [](rm_SqlDB& db)
          {
              for (const char* n : {"A", "B"})
              {
                  rm_Stmt(db, "INSERT INTO library(name) VALUES (:n)").Bind(":n", n).Run();
              }
              rm_Stmt outer(db, "SELECT name FROM library ORDER BY library_key");
              int rows = 0;
              while (outer.Step())
              {
                  rm_Stmt inner(db, "SELECT name FROM library ORDER BY library_key");
                  ASSERT_TRUE(inner.Step());
                  // The inner statement starts at the first row each time, wherever the outer one
                  // stands.
                  EXPECT_EQ("A", inner.Text(0));
                  ++rows;
              }
              EXPECT_EQ(2, rows);
          });
}

} // namespace

// What the watchers hear of writes the update hook does not show: a row that REPLACE conflict
// resolution deletes, a key an UPDATE changes, and a commit of another connection.
TEST_F(CoreTest, WatchersHearReplacedRowsChangedKeysAndOtherConnections)
{
    // One notification, with the table name copied into a string so that it stays valid after the
    // callback returns.
    struct Heard
    {
        std::string table;
        int op;
        int64_t row;
    };
    // Guards heard, because the watcher may be called on a different thread from the test's.
    std::mutex mx;
    std::vector<Heard> heard;
    T().AddWatcher(
        [&](const char* a_table, int a_op, int64_t a_row)
        {
            // Calls without a table name are ignored; they name no row to record.
            if (a_table != nullptr)
            {
                std::lock_guard<std::mutex> l(mx);
                heard.push_back({a_table, a_op, a_row});
            }
            return true;
        });
    // Takes what was heard so far and leaves the list empty, so each check sees just the changes
    // since the previous call.
    auto take = [&]
    {
        std::lock_guard<std::mutex> l(mx);
        std::vector<Heard> h;
        h.swap(heard);
        return h;
    };
    auto deleted = [](const std::vector<Heard>& a_h, int64_t a_row)
    {
        for (const Heard& h : a_h)
        {
            if (h.table == "medium" && h.op == SQLITE_DELETE && h.row == a_row)
            {
                return true;
            }
        }
        return false;
    };
    RunOn(
        T(),
        [](rm_SqlDB& db) {
            rm_Stmt(db, "INSERT INTO medium(medium_key, barcode) VALUES (1, 'A'), (2, 'B')").Run();
        });
    // Discards the notifications of the two setup inserts.
    take();
    // These checks apply only where the thread says it can report every row change; otherwise the
    // replaced row and the changed key are not expected to be heard.
    if (rm_DBThread::TellsEveryRowChange())
    {
        RunOn(
            T(),
            [](rm_SqlDB& db) {
                // Barcode A is taken by row 1, so SQLite deletes that row and inserts a new one
                // under a new key. Watchers must hear the delete of key 1, or they would go on
                // believing in a row that is gone.
                rm_Stmt(db, "INSERT OR REPLACE INTO medium(barcode, status) VALUES ('A', 1)").Run();
            });
        EXPECT_TRUE(deleted(take(), 1));
        RunOn(T(), [](rm_SqlDB& db)
              { rm_Stmt(db, "UPDATE medium SET medium_key = 20 WHERE medium_key = 2").Run(); });
        // Changing the key is heard as a delete of 2 and an insert of 20, because a watcher that
        // keeps rows by key has to forget one and learn the other.
        const std::vector<Heard> h = take();
        EXPECT_TRUE(deleted(h, 2));
        EXPECT_TRUE(std::any_of(h.begin(), h.end(),
                                [](const Heard& a_h)
                                { return a_h.op == SQLITE_INSERT && a_h.row == 20; }));
    }
    // Own commits do not count as another connection's.
    EXPECT_FALSE(T().NoticeOtherWriters());
    sqlite3* other = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(m_dir.File("rm.db").c_str(), &other));
    // Waits up to 30 seconds for a lock held by the database thread instead of failing at once.
    sqlite3_busy_timeout(other, 30000);
    // Counts rows with barcode C. The false passed at the end sends the query to a read
    // connection, not the one that writes.
    auto countC = [&]
    {
        int64_t n = -1;
        rmdb_RunOn(
            T(),
            [&](rm_SqlDB& db)
            {
                rm_Stmt st(db, "SELECT COUNT(*) FROM medium WHERE barcode = 'C'");
                n = st.Step() ? st.Int(0) : -1;
            },
            false);
        return n;
    };
    ASSERT_EQ(0, countC()); // a read connection now holds its snapshot idle
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(other, "INSERT INTO medium(barcode) VALUES ('C')", nullptr,
                                      nullptr, nullptr));
    sqlite3_close(other);
    // Empties the list so that the single entry expected below can only come from the next call.
    take();
    EXPECT_TRUE(T().NoticeOtherWriters());
    const std::vector<Heard> h = take();
    // A commit of another connection gives no row details, so watchers get one entry with table
    // "*", meaning that anything may have changed.
    ASSERT_EQ(1u, h.size());
    EXPECT_EQ("*", h[0].table);
    // A read after the call sees the other connection's row; the next call has nothing new.
    EXPECT_EQ(1, countC());
    EXPECT_FALSE(T().NoticeOtherWriters());
}

// File modes must not depend on the umask of the process. Each mask gets a new directory, because
// a file's creation mode is decided only when it is first made.
TEST(CoreFile, CatalogueAndItsJournalAreTheOwnersAloneWhateverTheUmask)
{
    for (const mode_t mask : tlx_c_testUmasks)
    {
        SCOPED_TRACE("umask " + std::to_string(mask));
        rmdb_TempDir dir;
        const std::string path = dir.File("rm.db");
        {
            // Declared before the database object and therefore destroyed after it, so the mask is
            // in force from opening to closing.
            tlx_UmaskScope um(mask);
            rm_SqlDB db(path);
            db.Exec("CREATE TABLE t(x)");
            // The write makes SQLite create the -wal and -shm files. They are checked while the
            // connection is open, as SQLite normally removes them when the last one closes.
            db.Exec("INSERT INTO t VALUES(1)");
            for (const char* suffix : {"", "-wal", "-shm"})
            {
                EXPECT_EQ(0600, tlx_ModeOf(path + suffix)) << suffix;
            }
        }
        // A catalogue another umask made readable to others is the owner's alone once opened.
        ASSERT_EQ(0, ::chmod(path.c_str(), 0644));
        rm_SqlDB again(path);
        EXPECT_EQ(0600, tlx_ModeOf(path));
    }
}
