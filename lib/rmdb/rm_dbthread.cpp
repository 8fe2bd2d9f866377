#include <atomic>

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

rm_DBThread::rm_DBThread() : m_dbFile(DefaultDBFile()) {}

rm_DBThread::rm_DBThread(const std::string& a_dbFile) : m_dbFile(a_dbFile) {}

rm_DBThread::~rm_DBThread() {
    Shutdown();
}

std::string rm_DBThread::DefaultDBFile() {
    return "/var/opt/tlx/rmdb/tlx-rm.db";
}

void rm_DBThread::Start() {
    std::lock_guard<std::mutex> lk(m_mx);
    if (m_worker.joinable() || m_stop) {
        rmdb_RaiseDBError("Database thread started twice");
    }
    auto db = std::make_unique<rm_SqlDB>(m_dbFile);
    rm_SchemaUpgrade(*db);
    m_db = std::move(db);
    m_accepting = true;
    m_worker = std::thread([this] { Loop(); });
    rm_DBThread* none = nullptr;
    s_current.compare_exchange_strong(none, this);
}

void rm_DBThread::Shutdown() {
    std::deque<Job*> failed;
    {
        std::lock_guard<std::mutex> lk(m_mx);
        m_accepting = false;
        m_stop = true;
        failed.swap(m_queue);
        if (!failed.empty()) {
            std::exception_ptr err = ShutDownError();
            for (Job* j : failed) {
                j->error = err;
                j->done = true;
            }
        }
    }
    m_cv.notify_all();
    if (m_worker.joinable() && m_worker.get_id() != std::this_thread::get_id()) {
        m_worker.join();
    }
    rm_DBThread* self = this;
    s_current.compare_exchange_strong(self, nullptr);
    m_db.reset();
}

void rm_DBThread::Run(rm_DBOperation& a_op) {
    Job job(a_op);
    std::unique_lock<std::mutex> lk(m_mx);
    if (!m_accepting) {
        lk.unlock();
        if (m_stop) {
            std::rethrow_exception(ShutDownError());
        }
        rmdb_RaiseDBError("Database thread is not started");
    }
    m_queue.push_back(&job);
    m_cv.notify_all();
    m_cv.wait(lk, [&job] { return job.done; });
    if (job.error) {
        std::rethrow_exception(job.error);
    }
}

void rm_DBThread::Loop() {
    for (;;) {
        Job* job = nullptr;
        {
            std::unique_lock<std::mutex> lk(m_mx);
            m_cv.wait(lk, [this] { return m_stop || !m_queue.empty(); });
            if (m_queue.empty()) {
                return;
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
        {
            std::lock_guard<std::mutex> lk(m_mx);
            job->error = error;
            job->done = true;
        }
        m_cv.notify_all();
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
    m_thread.Run(*this);
}

void rm_dbCacheFlush() {
    if (rm_DBThread* t = s_current.load()) {
        t->Checkpoint();
    }
}
