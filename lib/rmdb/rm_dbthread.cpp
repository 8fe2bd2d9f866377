#include <atomic>

#include "cmn_file.h"
#include "cmn_global.h"
#include "log.h"
#include "rm_dberror.h"
#include "rm_schema.h"
#include "rm_sqlite.h"
#include "rmdb.h"

namespace {

// The started database thread of the process, for rm_dbCacheFlush.
std::atomic<rm_DBThread*> s_current{nullptr};

std::exception_ptr ShutDownError() {
    try {
        rmdb_RaiseDBError("Database thread is shut down; the operation was not run");
    } catch (...) {
        return std::current_exception();
    }
}

}  // namespace

struct rm_DBThread::Job {
    explicit Job(rm_DBOperation& a_op) : op(a_op) {}
    rm_DBOperation& op;
    std::exception_ptr error;
    bool done = false;
};

rm_DBThread::rm_DBThread() : rm_DBThread(DefaultDBFile()) {}

rm_DBThread::rm_DBThread(const std::string& a_dbFile)
    : cmn_Thread(nullptr, PRIO_NORM), m_dbFile(a_dbFile), m_cv(m_mx) {}

rm_DBThread::~rm_DBThread() {
    Shutdown();
}

std::string rm_DBThread::DefaultDBFile() {
    return (g_cmn.dirs.db + "tlx-rm.db").Str();
}

void rm_DBThread::Start() {
    cmn_MutexLock lk(m_mx);
    if (m_started) {
        rmdb_RaiseDBError("Database thread started twice");
    }
    cmn_Path dir = cmn_Path(m_dbFile).GetParent();
    if (!dir.empty()) {
        try {
            cmn_CreatePath(dir, 0700);
        } catch (const zyn_BaseException& e) {
            rmdb_RaiseDBError("Cannot create the database directory " + dir.Str() + ": " + e.GetFriendly());
        }
    }
    auto db = std::make_unique<rm_SqlDB>(m_dbFile);
    rm_SchemaUpgrade(*db);
    m_db = std::move(db);
    m_accepting = true;
    m_started = true;
    StartUndetached();
    rm_DBThread* none = nullptr;
    s_current.compare_exchange_strong(none, this);
}

void rm_DBThread::Shutdown() {
    bool join = false;
    {
        cmn_MutexLock lk(m_mx);
        m_accepting = false;
        if (!m_queue.empty()) {
            std::exception_ptr err = ShutDownError();
            for (Job* j : m_queue) {
                j->error = err;
                j->done = true;
            }
            m_queue.clear();
        }
        join = m_started && !m_stop;
        m_stop = true;
        m_cv.Broadcast();
    }
    if (join) {
        Join();
    }
    rm_DBThread* self = this;
    s_current.compare_exchange_strong(self, nullptr);
    cmn_MutexLock lk(m_mx);
    m_db.reset();
}

void rm_DBThread::RunOperation(rm_DBOperation& a_op) {
    Job job(a_op);
    cmn_MutexLock lk(m_mx);
    if (!m_accepting) {
        if (m_stop) {
            std::rethrow_exception(ShutDownError());
        }
        rmdb_RaiseDBError("Database thread is not started");
    }
    m_queue.push_back(&job);
    m_cv.Broadcast();
    while (!job.done) {
        m_cv.Wait();
    }
    if (job.error) {
        std::rethrow_exception(job.error);
    }
}

void* rm_DBThread::RunUndetached(void*) {
    for (;;) {
        Job* job = nullptr;
        {
            cmn_MutexLock lk(m_mx);
            while (!m_stop && m_queue.empty()) {
                m_cv.Wait();
            }
            if (m_queue.empty()) {
                return nullptr;
            }
            job = m_queue.front();
            m_queue.pop_front();
        }
        std::exception_ptr error;
        try {
            if (job->op.InTransaction()) {
                rm_Transaction tx(*m_db);
                job->op.Run(*m_db);
                tx.Commit();
            } else {
                job->op.Run(*m_db);
            }
        } catch (...) {
            error = std::current_exception();
        }
        cmn_MutexLock lk(m_mx);
        job->error = error;
        job->done = true;
        m_cv.Broadcast();
    }
}

namespace {

class CheckpointOp : public rm_DBOperation {
public:
    explicit CheckpointOp(rm_DBThread& a_t) : rm_DBOperation(a_t) {}

protected:
    void Run(rm_SqlDB& a_db) override { a_db.Exec("PRAGMA wal_checkpoint(TRUNCATE)"); }
    bool InTransaction() const override { return false; }
};

}  // namespace

void rm_DBThread::Checkpoint() {
    CheckpointOp op(*this);
    op.Execute();
}

rm_DBOperation::~rm_DBOperation() = default;

void rm_DBOperation::Execute() {
    m_thread.RunOperation(*this);
}

void rm_dbCacheFlush() {
    if (rm_DBThread* t = s_current.load()) {
        t->Checkpoint();
    }
}
