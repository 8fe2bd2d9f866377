/*
 * Runs database records for many threads over one write connection and a pool of read-only ones.
 * Writes and records outside a transaction are queued to a single worker thread, which packs
 * consecutive transactional records into one commit and then wakes their callers. Reads run on the
 * calling thread, on a connection leased from its shard, and may reuse a read transaction left
 * open by an earlier read. The counter m_snapshot links the two sides: the worker moves it after
 * each group, and a reader that finds it changed starts a new transaction. Start must come before
 * any record; Shutdown fails what is queued, waits for running reads and joins the worker.
 */
#include <sqlite3.h>

#include <atomic>
#include <chrono>

#include "cmn_file.h"
#include "cmn_global.h"
#include "log.h"
#include "rm_dberror.h"
#include "rm_schema.h"
#include "rm_sqlite.h"
#include "rmdb.h"

namespace
{

// The started database thread of the process, for rm_dbCacheFlush.
std::atomic<rm_DBThread*> s_current{nullptr};

// Throws and catches on the spot, because the raising function is the only source of the
// exception. Each call makes a new object.
std::exception_ptr ShutDownError()
{
    try
    {
        rmdb_RaiseDBError("Database thread is shut down; the operation was not run");
    }
    catch (...)
    {
        return std::current_exception();
    }
}

// A copy of a failure for one more caller: each caller rethrows and frees its own object.
std::exception_ptr OwnCopy(const std::exception_ptr& a_error)
{
    try
    {
        // Rethrowing is the way to reach the object behind the pointer. The copy is a
        // zyn_DBException whatever the original's own class was; a foreign exception is passed on
        // shared.
        std::rethrow_exception(a_error);
    }
    catch (const zyn_BaseException& e)
    {
        return std::make_exception_ptr(
            zyn_DBException(e.GetError(), e.GetContext(), e.GetDetailed()));
    }
    catch (...)
    {
        return a_error;
    }
}

// Declared by sqlite3.h only with SQLITE_ENABLE_PREUPDATE_HOOK; weak, so that a library built
// without the hook leaves it null and the update hook is used instead.
extern "C" __attribute__((weak)) void* sqlite3_preupdate_hook(
    sqlite3*,
    void (*)(void*, sqlite3*, int, const char*, const char*, sqlite3_int64, sqlite3_int64), void*);

// A record that runs on the worker outside any transaction.
class WorkerCall : public rm_DBOperation
{
public:
    // The caller blocks in Execute until the function has run, so a lambda may capture the
    // caller's locals by reference.
    WorkerCall(rm_DBThread& a_t, std::function<void(rm_SqlDB&)> a_fn)
        : rm_DBOperation(a_t), m_fn(std::move(a_fn))
    {
    }

protected:
    void Run(rm_SqlDB& a_db) override { m_fn(a_db); }
    // Sends the record to the queue even if it writes nothing, since RunOperation reads directly
    // only when InTransaction is true.
    bool InTransaction() const override { return false; }

private:
    std::function<void(rm_SqlDB&)> m_fn;
};

// On one connection this number moves when another connection commits, not on its own commits.
// Values from different connections cannot be compared, so both uses read the write connection.
int64_t DataVersion(rm_SqlDB& a_db)
{
    rm_Stmt st(a_db, "PRAGMA data_version");
    return st.Step() ? st.Int(0) : 0;
}

} // namespace

struct rm_DBThread::Job
{
    // Lives on the stack of the caller in RunOperation, while the queue holds just a pointer. The
    // caller may return only once done is set.
    Job(rm_DBOperation& a_op, cmn_Mutex& a_mx) : op(a_op), cv(a_mx) {}
    rm_DBOperation& op;
    cmn_Condition cv; // this caller's own wake-up, on the queue mutex
    std::exception_ptr error;
    bool done = false;
};

// A read-only connection and the read transaction it may hold open for the next read records.
struct rm_DBThread::Reader
{
    Reader(const std::string& a_file, std::shared_ptr<rm_SecretSlot> a_secrets)
        : db(a_file, rm_SqlDB::READ, std::move(a_secrets))
    {
    }
    // Ends the read transaction, if one is open.
    void Leave() noexcept
    {
        // SQLite may have ended the transaction itself after an error, so the COMMIT is sent only
        // when one is still open.
        if (inRead && db.InTransaction())
        {
            sqlite3_exec(db.Handle(), "COMMIT", nullptr, nullptr, nullptr);
        }
        inRead = false;
    }
    rm_SqlDB db;
    bool inRead = false;
    // The value of m_snapshot read before the transaction began; a different value now means the
    // view may be stale.
    uint64_t snapshot = 0;
    std::chrono::steady_clock::time_point began;
};

// One shard of read connections: its idle connections, its running reads, its state.
struct rm_DBThread::ReadShard
{
    ReadShard() : cv(mx) {}
    cmn_Mutex mx;
    cmn_Condition cv; // Shutdown's: the shard's last running read ended
    std::vector<std::unique_ptr<Reader>> idle;
    // Includes leases still opening their connection, so Shutdown waits for those as well.
    int active = 0;
    uint64_t reads = 0;
    // Both flags are false before Start and only closed is true after Shutdown, which is how a
    // lease tells the two errors apart.
    bool open = false;
    bool closed = false;
};

namespace
{

// The shard of the calling thread: threads are spread over the shards in the order they first read.
size_t ShardOfThread()
{
    static std::atomic<size_t> s_next{0};
    // Numbered once per thread, so a thread keeps its shard. With 4 shards the thread numbered 5
    // would use shard 1.
    thread_local size_t t_shard = s_next++;
    return t_shard % rm_DBThread::s_READ_SHARDS;
}

} // namespace

// A read connection of the calling thread's shard for one read record; back when the record ends.
class rm_DBThread::ReadLease
{
public:
    explicit ReadLease(rm_DBThread& a_t) : m_t(a_t), m_s(*a_t.m_shards[ShardOfThread()])
    {
        {
            cmn_MutexLock lk(m_s.mx);
            if (!m_s.open)
            {
                if (m_s.closed)
                {
                    std::rethrow_exception(ShutDownError());
                }
                rmdb_RaiseDBError("Database thread is not started");
            }
            // Counted before the connection is opened outside the lock, so that Shutdown cannot
            // finish in between.
            ++m_s.active;
            ++m_s.reads;
            if (!m_s.idle.empty())
            {
                m_r = std::move(m_s.idle.back());
                m_s.idle.pop_back();
            }
        }
        // Opening a file can be slow; doing it without the mutex lets other threads of the shard
        // go on.
        if (!m_r)
        {
            try
            {
                m_r = std::make_unique<Reader>(m_t.m_dbFile, m_t.m_secrets);
            }
            catch (...)
            {
                // The destructor does not run for a constructor that throws, so the count taken
                // above has to be given back here.
                End();
                throw;
            }
        }
    }
    ~ReadLease() { End(); }
    ReadLease(const ReadLease&) = delete;
    ReadLease& operator=(const ReadLease&) = delete;
    Reader& R() { return *m_r; }

private:
    void End()
    {
        // Declared before the lock, hence destroyed after it: a connection that does not return to
        // the pool is closed with the mutex already released.
        std::unique_ptr<Reader> drop;
        cmn_MutexLock lk(m_s.mx);
        if (m_r && (m_r->snapshot != m_t.m_snapshot.load() || m_t.m_maintenance.load()))
        {
            m_r->Leave(); // a commit or a checkpoint came meanwhile: hold no snapshot in the pool
        }
        if (m_r && m_s.open && m_s.idle.size() < s_IDLE_READERS)
        {
            m_s.idle.push_back(std::move(m_r));
        }
        drop = std::move(m_r);
        // Only Shutdown waits on this condition, and it clears open first, so no signal is needed
        // while the shard is open.
        if (--m_s.active == 0 && !m_s.open)
        {
            m_s.cv.Signal();
        }
    }

    rm_DBThread& m_t;
    ReadShard& m_s;
    std::unique_ptr<Reader> m_r;
};

rm_DBThread::rm_DBThread() : rm_DBThread(DefaultDBFile()) {}

rm_DBThread::rm_DBThread(const std::string& a_dbFile)
    : cmn_Thread(nullptr, PRIO_NORM), m_dbFile(a_dbFile),
      m_secrets(std::make_shared<rm_SecretSlot>()), m_cv(m_mx)
{
    // The shards exist from here on but stay closed, so a read before Start gets an error instead
    // of a missing shard.
    for (size_t i = 0; i < s_READ_SHARDS; ++i)
    {
        m_shards.push_back(std::make_unique<ReadShard>());
    }
}

rm_DBThread::~rm_DBThread()
{
    Shutdown();
}

std::string rm_DBThread::DefaultDBFile()
{
    return (g_cmn.dirs.db + "tlx-rm.db").Str();
}

void rm_DBThread::Start()
{
    cmn_MutexLock lk(m_mx);
    if (m_started)
    {
        rmdb_RaiseDBError("Database thread started twice");
    }
    cmn_Path dir = cmn_Path(m_dbFile).GetParent();
    if (!dir.empty())
    {
        try
        {
            cmn_CreatePath(dir, 0700);
        }
        catch (const zyn_BaseException& e)
        {
            rmdb_RaiseDBError("Cannot create the database directory " + dir.Str() + ": " +
                              e.GetFriendly());
        }
    }
    // Kept in a local until the setup is complete. If opening or upgrading throws, m_started is
    // still false and Start can be called again.
    auto db = std::make_unique<rm_SqlDB>(m_dbFile, rm_SqlDB::WRITE, m_secrets);
    rm_SchemaUpgrade(*db);
    // The baseline for NoticeOtherWriters.
    m_dataVersion = DataVersion(*db);
    if (TellsEveryRowChange())
    {
        sqlite3_preupdate_hook(
            db->Handle(),
            [](void* a_self, sqlite3* a_db, int a_op, const char* a_dbName, const char* a_table,
               sqlite3_int64 a_old, sqlite3_int64 a_new)
            { PreUpdateHook(a_self, a_db, a_op, a_dbName, a_table, a_old, a_new); },
            this);
    }
    else
    {
        sqlite3_update_hook(
            db->Handle(),
            [](void* a_self, int a_op, const char* a_dbName, const char* a_table,
               sqlite3_int64 a_rowid) { UpdateHook(a_self, a_op, a_dbName, a_table, a_rowid); },
            this);
    }
    m_db = std::move(db);
    m_accepting = true;
    m_started = true;
    StartUndetached();
    // Opened last, so no read can run before the schema is in place. This is the one spot that
    // holds the queue mutex and a shard mutex together.
    for (auto& s : m_shards)
    {
        cmn_MutexLock rlk(s->mx);
        s->open = true;
    }
    rm_DBThread* none = nullptr;
    // Takes the place only if it is free; a second database thread in the process does not
    // displace the first.
    s_current.compare_exchange_strong(none, this);
}

// Can be called again, as the destructor does: only the first call after a Start joins. A record
// the worker has already taken from the queue is finished, not failed.
void rm_DBThread::Shutdown()
{
    bool join = false;
    {
        cmn_MutexLock lk(m_mx);
        m_accepting = false;
        // One exception object per caller: callers rethrow theirs on their own threads.
        for (Job* j : m_queue)
        {
            j->error = ShutDownError();
            j->done = true;
            j->cv.Signal();
        }
        m_queue.clear();
        join = m_started && !m_stop;
        m_stop = true;
        m_cv.Signal();
    }
    for (auto& s : m_shards)
    {
        cmn_MutexLock lk(s->mx);
        s->open = false;
        s->closed = true;
        // New leases are refused from here on, so the count can only fall.
        while (s->active > 0)
        {
            s->cv.Wait();
        }
        s->idle.clear();
    }
    if (join)
    {
        Join();
    }
    rm_DBThread* self = this;
    s_current.compare_exchange_strong(self, nullptr);
    cmn_MutexLock lk(m_mx);
    // Only after the join, because the worker uses the connection without a lock.
    m_db.reset();
}

// Takes effect with the next group. A time of 0 makes each record a group of its own, since the
// deadline has passed once the first one has run.
void rm_DBThread::SetGroupBound(size_t a_records, int64_t a_micros)
{
    cmn_MutexLock lk(m_mx);
    m_groupMax = a_records < 1 ? 1 : a_records;
    m_groupMicros = a_micros;
}

rm_DBThread::Figures rm_DBThread::GetFigures()
{
    Figures f;
    {
        cmn_MutexLock lk(m_mx);
        f.commits = m_figures.commits;
        f.writes = m_figures.writes;
        f.queued = m_queue.size();
    }
    for (auto& s : m_shards)
    {
        cmn_MutexLock lk(s->mx);
        f.reads += s->reads;
    }
    return f;
}

void rm_DBThread::RunOperation(rm_DBOperation& a_op)
{
    // Only a record that neither writes nor leaves the transaction goes to the read pool.
    if (!a_op.Writes() && a_op.InTransaction())
    {
        RunRead(a_op);
        return;
    }
    Job job(a_op, m_mx);
    cmn_MutexLock lk(m_mx);
    if (!m_accepting)
    {
        if (m_stop)
        {
            std::rethrow_exception(ShutDownError());
        }
        rmdb_RaiseDBError("Database thread is not started");
    }
    m_queue.push_back(&job);
    m_cv.Signal();
    // The loop guards against wake-ups that come before the worker has finished this job.
    while (!job.done)
    {
        job.cv.Wait();
    }
    if (job.error)
    {
        std::rethrow_exception(job.error);
    }
}

void rm_DBThread::RunRead(rm_DBOperation& a_op)
{
    using Clock = std::chrono::steady_clock;
    ReadLease lease(*this);
    Reader& r = lease.R();
    // Taken before the snapshot: every commit acknowledged so far has moved it already.
    const uint64_t snapshot = m_snapshot.load();
    const Clock::time_point now = Clock::now();
    // If the reader noted 7 and the counter is now 8, the old view is dropped. The age limit
    // covers commits by other processes, which do not move the counter.
    if (r.inRead &&
        (r.snapshot != snapshot || now - r.began > std::chrono::microseconds(s_SNAPSHOT_MICROS)))
    {
        r.Leave();
    }
    if (!r.inRead)
    {
        // A deferred BEGIN takes its view at the first statement that reads. The view can thus be
        // newer than the counter noted with it, never older; at worst the next read renews it
        // needlessly.
        rm_Stmt(r.db, "BEGIN DEFERRED").Run();
        r.inRead = true;
        r.snapshot = snapshot;
        r.began = now;
    }
    try
    {
        a_op.Run(r.db);
    }
    catch (...)
    {
        // After success the transaction stays open for the next read; after a failure it is ended,
        // so no later record inherits it.
        r.Leave();
        throw;
    }
}

void rm_DBThread::LeaveIdleSnapshots()
{
    // Reaches only idle connections; a running one ends its transaction when its lease ends.
    for (auto& s : m_shards)
    {
        cmn_MutexLock lk(s->mx);
        for (auto& r : s->idle)
        {
            r->Leave();
        }
    }
}

void* rm_DBThread::RunUndetached(void*)
{
    for (;;)
    {
        Job* job = nullptr;
        {
            cmn_MutexLock lk(m_mx);
            while (!m_stop && m_queue.empty())
            {
                m_cv.Wait();
            }
            // Reached with an empty queue only after m_stop, so this is the worker's one way out.
            if (m_queue.empty())
            {
                return nullptr;
            }
            job = m_queue.front();
            m_queue.pop_front();
        }
        if (job->op.InTransaction())
        {
            RunGroup(job);
            continue;
        }
        // Maintenance (a checkpoint) must not wait for snapshots idle in the pool, nor for those
        // of reads that end while it runs.
        m_maintenance.store(true);
        m_snapshot.fetch_add(1);
        // The flag must be set before this sweep: a read that ends after its shard was swept then
        // sees the flag and drops its snapshot by itself.
        LeaveIdleSnapshots();
        try
        {
            job->op.Run(*m_db);
        }
        catch (...)
        {
            job->error = std::current_exception();
        }
        m_maintenance.store(false);
        Complete({job});
    }
}

void rm_DBThread::RunGroup(Job* a_first)
{
    using Clock = std::chrono::steady_clock;
    size_t most = 0;
    Clock::time_point until;
    {
        cmn_MutexLock lk(m_mx);
        most = m_groupMax;
        // One deadline for the whole group, tested after each record, so the first always runs
        // however short the time is.
        until = Clock::now() + std::chrono::microseconds(m_groupMicros);
    }
    std::vector<Job*> group{a_first};
    std::exception_ptr groupError;
    try
    {
        rm_Transaction tx(*m_db);
        for (size_t i = 0;; ++i)
        {
            Job* j = group[i];
            try
            {
                // Confines a failure to its own record: one that throws never reaches Release and
                // keeps its error, while the group goes on.
                rm_Savepoint sp(*m_db);
                j->op.Run(*m_db);
                sp.Release();
            }
            catch (...)
            {
                j->error = std::current_exception();
            }
            if (!m_db->InTransaction())
            {
                // SQLite undid the whole transaction (I/O error, full disk): the records before
                // this one are lost with it and fail too.
                rmdb_RaiseDBError(
                    "The transaction was rolled back by a failure of another operation in it; "
                    "the operation was not applied");
            }
            if (group.size() >= most || Clock::now() >= until)
            {
                break;
            }
            cmn_MutexLock lk(m_mx);
            // A record that must run outside a transaction ends the group instead of being
            // overtaken, which keeps the queue order.
            if (m_stop || m_queue.empty() || !m_queue.front()->op.InTransaction())
            {
                break;
            }
            group.push_back(m_queue.front());
            m_queue.pop_front();
        }
        // No caller has been told of success yet, so a failing commit can still reach all of them.
        tx.Commit();
        cmn_MutexLock lk(m_mx);
        ++m_figures.commits;
    }
    catch (...)
    {
        groupError = std::current_exception();
    }
    if (groupError)
    {
        for (Job* j : group)
        {
            // If B failed by itself in a group of A, B and C and the commit then fails, B keeps
            // its own error while A and C each get a copy of the group's.
            if (!j->error)
            {
                j->error = OwnCopy(groupError);
            }
        }
    }
    // Before any caller hears of its write, so that its next read takes a new snapshot.
    m_snapshot.fetch_add(1);
    // A null table marks the end of a group. It is sent after a failed group too, for the row
    // changes were reported while the records ran, before the outcome was known.
    TellWatchers(nullptr, 0, 0);
    Complete(group);
    // Done after the callers are woken, so they do not wait for the sweep.
    LeaveIdleSnapshots();
}

void rm_DBThread::Complete(const std::vector<Job*>& a_jobs)
{
    cmn_MutexLock lk(m_mx);
    // Counts every record the worker finished, failed ones and those outside a transaction
    // included.
    m_figures.writes += a_jobs.size();
    for (Job* j : a_jobs)
    {
        // The job belongs to the waiting caller and may be gone once the mutex is released, so the
        // signal is sent under the lock.
        j->done = true;
        j->cv.Signal();
    }
}

namespace
{

class CheckpointOp : public rm_DBOperation
{
public:
    explicit CheckpointOp(rm_DBThread& a_t) : rm_DBOperation(a_t) {}

protected:
    void Run(rm_SqlDB& a_db) override { a_db.Exec("PRAGMA wal_checkpoint(TRUNCATE)"); }
    // SQLite refuses a checkpoint inside a transaction that has written, so this one runs outside
    // a group.
    bool InTransaction() const override { return false; }
};

} // namespace

void rm_DBThread::Checkpoint()
{
    CheckpointOp op(*this);
    op.Execute();
}

void rm_DBThread::AddWatcher(Watcher a_fn)
{
    cmn_MutexLock lk(m_watch_x);
    m_watchers.push_back(std::move(a_fn));
}

void rm_DBThread::UpdateHook(void* a_self, int a_op, const char*, const char* a_table,
                             int64_t a_rowid)
{
    static_cast<rm_DBThread*>(a_self)->TellWatchers(a_table, a_op, a_rowid);
}

// The answer depends on the linked SQLite library. Without the pre-update hook, rows deleted by a
// REPLACE conflict are not reported.
bool rm_DBThread::TellsEveryRowChange()
{
    return sqlite3_preupdate_hook != nullptr;
}

void rm_DBThread::PreUpdateHook(void* a_self, sqlite3*, int a_op, const char*, const char* a_table,
                                int64_t a_old, int64_t a_new)
{
    rm_DBThread* self = static_cast<rm_DBThread*>(a_self);
    if (a_op == SQLITE_DELETE)
    {
        self->TellWatchers(a_table, SQLITE_DELETE, a_old);
    }
    else if (a_op == SQLITE_UPDATE && a_old != a_new)
    {
        self->TellWatchers(a_table, SQLITE_DELETE, a_old);
        self->TellWatchers(a_table, SQLITE_INSERT, a_new);
    }
    else
    {
        self->TellWatchers(a_table, a_op, a_new);
    }
}

bool rm_DBThread::NoticeOtherWriters()
{
    bool changed = false;
    // The worker runs a record outside a transaction only after its snapshot counter moved and
    // the idle read connections left their snapshots: reads after this call see the other commit.
    WorkerCall op(*this,
                  [&](rm_SqlDB& a_db)
                  {
                      const int64_t v = DataVersion(a_db);
                      // Read and replaced on the worker alone once the thread has started, so
                      // m_dataVersion needs no lock.
                      changed = v != m_dataVersion;
                      m_dataVersion = v;
                      if (changed)
                      {
                          // The other writer's rows are unknown, so "*" stands for any table.
                          TellWatchers("*", 0, 0);
                      }
                  });
    op.Execute();
    return changed;
}

// Watchers run one after another with m_watch_x held, for row changes on the worker thread in the
// middle of a write.
void rm_DBThread::TellWatchers(const char* a_table, int a_op, int64_t a_rowid)
{
    cmn_MutexLock lk(m_watch_x);
    for (size_t i = 0; i < m_watchers.size();)
    {
        // A watcher that returns false is removed. The index then stays, because the next watcher
        // has moved into its place.
        if (m_watchers[i](a_table, a_op, a_rowid))
        {
            ++i;
        }
        else
        {
            m_watchers.erase(m_watchers.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
}

rm_DBOperation::~rm_DBOperation() = default;

// Blocks until the record has run. A queued record must not be executed from the worker thread
// itself, which would wait for a job only it can run.
void rm_DBOperation::Execute()
{
    m_thread.RunOperation(*this);
}

void rm_dbCacheFlush()
{
    // Does nothing when no database thread is started.
    if (rm_DBThread* t = s_current.load())
    {
        t->Checkpoint();
    }
}
