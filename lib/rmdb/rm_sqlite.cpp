/*
 * Wraps an SQLite connection, its prepared statements and its rollback scopes. An rm_Stmt borrows
 * a statement from the connection's cache through Acquire, is bound, stepped and read, and hands
 * it back through Return in its destructor, so the rm_SqlDB must outlive it. Column plans are kept
 * with the cached statement until Exec drops them. Failed SQLite calls are raised as errors that
 * describe the statement briefly, while its full text goes to the trace. rm_Transaction and
 * rm_Savepoint undo their work on destruction unless Commit or Release succeeded.
 */
#include "rm_sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <map>
#include <sstream>
#include <string_view>
#include <vector>

#include "cmn_global.h"
#include "cmn_ownfile.h"
#include "log.h"

#include "rm_dberror.h"
#include "rm_secret.h"

namespace
{

// What a statement does to which table ("insert into medium"), for error texts that reach
// callers; the statement itself goes to the debug trace only.
std::string Describe(const char* a_sql)
{
    std::istringstream in(a_sql ? a_sql : "");
    std::vector<std::string> w;
    // Eight words are enough for the usual forms; when the table's keyword is not found among them
    // with a word after it, the text is the verb alone.
    for (std::string t; w.size() < 8 && in >> t;)
    {
        std::string word;
        for (unsigned char c : t)
        {
            if (std::isalnum(c) || c == '_')
            {
                word += static_cast<char>(std::tolower(c));
            }
        }
        w.push_back(word);
    }
    if (w.empty())
    {
        return "statement";
    }
    // The table follows this word; the joiner is how the text names it.
    static const std::map<std::string, std::pair<const char*, const char*>> s_verbs = {
        {"insert", {"into", " into "}},
        {"replace", {"into", " into "}},
        {"update", {"update", " of "}},
        {"select", {"from", " from "}},
        {"delete", {"from", " from "}}};
    const auto v = s_verbs.find(w[0]);
    if (v == s_verbs.end())
    {
        return w[0];
    }
    // For an update the keyword is the verb itself, so "UPDATE pool SET ..." gives "update of
    // pool"; "DELETE FROM medium" gives "delete from medium".
    for (size_t i = 0; i + 1 < w.size(); ++i)
    {
        if (w[i] == v->second.first)
        {
            return w[0] + v->second.second + w[i + 1];
        }
    }
    return w[0];
}

void TraceStatement(const char* a_sql, const std::string& a_msg)
{
    static const log_FunctionID s_fnID_("Fail", "rm_SqlDB", __FILE__, __LINE__);
    log_DBG_m(dbg_NORM, "Failed statement: " << (a_sql ? a_sql : "") << ": " << a_msg);
}

} // namespace

// Connections given the same slot share one sealer; without one, the connection makes its own. The
// key file is not touched here but on the first call of Secrets.
rm_SqlDB::rm_SqlDB(const std::string& a_path, Mode a_mode, std::shared_ptr<rm_SecretSlot> a_secrets)
    : m_path(a_path),
      m_secrets(a_secrets ? std::move(a_secrets) : std::make_shared<rm_SecretSlot>())
{
    // sqlite3_config is not thread-safe and must come before SQLite is initialised, hence the
    // call_once ahead of the open.
    static std::once_flag s_config;
    // Memory statistics take one global mutex on every allocation, which readers on many threads
    // would share; off before SQLite is first used (a no-op when something else started it).
    std::call_once(s_config, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
    int flags = a_mode == READ ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    // The catalogue holds wrapped keys and passwords: made 0600 whatever the umask (SQLite gives
    // its journal and WAL files the mode of the database file).
    const int own = a_mode == READ || a_path.empty() || a_path[0] == ':'
                        ? -2
                        : cmn_OpenOwnFile(a_path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
    // -2 means that no file had to be made (READ, an empty path, or one starting with ':' such as
    // ":memory:"), and -1 that making it failed. Otherwise the descriptor is closed at once, as
    // only the file's existence and mode were wanted.
    if (own == -1)
    {
        rmdb_RaiseDBError("Cannot create database " + a_path + ": " + std::strerror(errno));
    }
    if (own >= 0)
    {
        ::close(own);
    }
    // SQLITE_OPEN_NOMUTEX leaves out the connection's own lock: one thread at a time may use this
    // object and its statements.
    int rc = sqlite3_open_v2(a_path.c_str(), &m_db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK)
    {
        // A failed open usually still yields a handle, which carries the message and has to be
        // closed; it is null only when memory ran out.
        std::string msg = m_db ? sqlite3_errmsg(m_db) : sqlite3_errstr(rc);
        sqlite3_close(m_db);
        m_db = nullptr;
        rmdb_RaiseDBError("Cannot open database " + a_path + ": " + msg);
    }
    // Errors then carry the precise code, for example 2067 for a broken UNIQUE constraint instead
    // of the general 19.
    sqlite3_extended_result_codes(m_db, 1);
    // Another process (an operator's sqlite3 shell, a backup) may hold the file for a moment.
    sqlite3_busy_timeout(m_db, 30000);
    if (a_mode == READ)
    {
        // Pages straight from the operating system's cache, shared by every read connection,
        // instead of a private copy per connection.
        Exec("PRAGMA mmap_size=1073741824");
        return;
    }
    try
    {
        Exec("PRAGMA journal_mode=WAL");
        Exec("PRAGMA synchronous=FULL");
        // SQLite does not store this setting in the file, so each writing connection has to turn
        // it on.
        Exec("PRAGMA foreign_keys=ON");
    }
    catch (...)
    {
        // The destructor does not run for a constructor that throws, so the handle is closed here.
        sqlite3_close(m_db);
        m_db = nullptr;
        throw;
    }
}

rm_SqlDB::~rm_SqlDB()
{
    // sqlite3_close refuses to close a connection that still has unfinalised statements, so the
    // cache is emptied first.
    for (auto& c : m_cache)
    {
        sqlite3_finalize(c.second.stmt);
    }
    if (m_db)
    {
        sqlite3_close(m_db);
    }
}

// Call it straight after the failing SQLite call: the message is the connection's latest one, and
// a further call could replace it.
void rm_SqlDB::Fail(int a_rc, const char* a_what) const
{
    std::string msg = m_db ? sqlite3_errmsg(m_db) : sqlite3_errstr(a_rc);
    TraceStatement(a_what, msg);
    rmdb_RaiseDBError(std::string("Database error (") + std::to_string(a_rc) + ") on " +
                      Describe(a_what) + ": " + msg);
}

// The text may hold several statements; they run in order up to the first failure, and earlier
// ones keep their effect unless a surrounding transaction is rolled back. A pointer obtained from
// Plan must not be used after this call.
void rm_SqlDB::Exec(const char* a_sql)
{
    // Schema text may change what "SELECT *" yields: the column plans are made anew.
    for (auto& kv : m_cache)
    {
        kv.second.plans.clear();
    }
    char* err = nullptr;
    int rc = sqlite3_exec(m_db, a_sql, nullptr, nullptr, &err);
    if (rc != SQLITE_OK)
    {
        // SQLite allocated the message, so it is copied before being freed.
        std::string msg = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        TraceStatement(a_sql, msg);
        rmdb_RaiseDBError("Database error (" + std::to_string(rc) + ") on " + Describe(a_sql) +
                          ": " + msg);
    }
}

const rm_SecretBox& rm_SecretSlot::Get(const std::string& a_dbPath)
{
    // The lock is held while the box is made, so threads arriving together get the same one. If
    // making it throws, m_box stays empty and the next call tries again.
    std::lock_guard<std::mutex> lk(m_mx);
    if (!m_box)
    {
        m_box = std::make_unique<rm_SecretBox>(rm_SecretKeyPath(a_dbPath));
    }
    return *m_box;
}

// Defined here because the unique_ptr needs the complete rm_SecretBox to delete it, and the header
// only declares that class.
rm_SecretSlot::rm_SecretSlot() = default;
rm_SecretSlot::~rm_SecretSlot() = default;

const rm_SecretBox& rm_SqlDB::Secrets()
{
    return m_secrets->Get(m_path);
}

int64_t rm_SqlDB::LastInsertId() const
{
    return sqlite3_last_insert_rowid(m_db);
}

bool rm_SqlDB::InTransaction() const
{
    return sqlite3_get_autocommit(m_db) == 0;
}

sqlite3_stmt* rm_SqlDB::Acquire(const char* a_sql, Cached*& a_entry)
{
    // The key is the exact SQL text, so texts differing by one space are cached separately. The
    // string_view lookup builds no temporary string.
    auto it = m_cache.find(std::string_view(a_sql));
    if (it != m_cache.end() && !it->second.inUse)
    {
        it->second.inUse = true;
        a_entry = &it->second;
        return it->second.stmt;
    }
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(m_db, a_sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK)
    {
        Fail(rc, a_sql);
    }
    if (it == m_cache.end())
    {
        // Inserting into a std::map does not move its elements, so entry pointers held by other
        // statements stay valid.
        a_entry = &m_cache.emplace(a_sql, Cached{stmt, true, {}}).first->second;
    }
    else
    {
        a_entry = nullptr; // the same statement is already running further up the stack
    }
    return stmt;
}

void rm_SqlDB::Return(sqlite3_stmt* a_stmt, Cached* a_entry)
{
    if (!a_entry)
    {
        sqlite3_finalize(a_stmt);
        return;
    }
    // The result is ignored because reset only repeats the error of the last step. Reset keeps
    // bound values, so they are cleared separately; otherwise the next user of this text would
    // inherit them.
    sqlite3_reset(a_stmt);
    sqlite3_clear_bindings(a_stmt);
    a_entry->inUse = false;
}

// m_entry must stay declared before m_stmt: its null initialiser then runs first, and Acquire
// fills it while m_stmt is being initialised.
rm_Stmt::rm_Stmt(rm_SqlDB& a_db, const char* a_sql)
    : m_db(a_db), m_stmt(a_db.Acquire(a_sql, m_entry))
{
}

rm_Stmt::~rm_Stmt()
{
    m_db.Return(m_stmt, m_entry);
}

const rm_ColumnPlan* rm_Stmt::Plan(const void* a_tag) const
{
    const rm_ColumnPlans& plans = m_entry ? m_entry->plans : m_ownPlans;
    const int columns = Columns();
    for (const rm_ColumnPlan& p : plans)
    {
        // A plan made for another column count no longer fits and is passed over; the caller then
        // gets null and can store a new one with KeepPlan.
        if (p.tag == a_tag && p.columns == columns)
        {
            return &p;
        }
    }
    return nullptr;
}

void rm_Stmt::KeepPlan(rm_ColumnPlan a_plan) const
{
    rm_ColumnPlans& plans = m_entry ? m_entry->plans : m_ownPlans;
    for (rm_ColumnPlan& p : plans)
    {
        // Matches by tag alone, so a plan with an outdated column count is replaced and each
        // mapping keeps one plan.
        if (p.tag == a_plan.tag)
        {
            p = std::move(a_plan);
            return;
        }
    }
    plans.push_back(std::move(a_plan));
}

int rm_Stmt::Index(const char* a_name)
{
    int idx = sqlite3_bind_parameter_index(m_stmt, a_name);
    // Parameters are numbered from 1, so 0 means the name is unknown. The name includes its
    // leading colon.
    if (idx == 0)
    {
        rmdb_RaiseDBError(std::string("No parameter ") + a_name + " in " +
                          Describe(sqlite3_sql(m_stmt)));
    }
    return idx;
}

rm_Stmt& rm_Stmt::BindInt(const char* a_name, int64_t a_val)
{
    // Binding belongs before the first Step: SQLite refuses it on a statement that is in the
    // middle of running.
    int rc = sqlite3_bind_int64(m_stmt, Index(a_name), a_val);
    if (rc != SQLITE_OK)
    {
        m_db.Fail(rc, sqlite3_sql(m_stmt));
    }
    return *this;
}

rm_Stmt& rm_Stmt::Bind(const char* a_name, double a_val)
{
    int rc = sqlite3_bind_double(m_stmt, Index(a_name), a_val);
    if (rc != SQLITE_OK)
    {
        m_db.Fail(rc, sqlite3_sql(m_stmt));
    }
    return *this;
}

rm_Stmt& rm_Stmt::Bind(const char* a_name, const std::string& a_val)
{
    const char* field = a_name[0] == ':' ? a_name + 1 : a_name;
    // The limit counts bytes, not characters: 4096 pass, 4097 are refused.
    if (a_val.size() > rm_MAX_TEXT)
    {
        rmdb_RaiseDBError(std::string("Text for ") + field +
                          " is too long: " + std::to_string(a_val.size()) + " bytes, at most " +
                          std::to_string(rm_MAX_TEXT) + " allowed");
    }
    if (a_val.find('\0') != std::string::npos)
    {
        rmdb_RaiseDBError(std::string("Text for ") + field + " contains a NUL character");
    }
    // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's string, often a temporary, may
    // go away at once.
    int rc = sqlite3_bind_text(m_stmt, Index(a_name), a_val.data(), static_cast<int>(a_val.size()),
                               SQLITE_TRANSIENT);
    if (rc != SQLITE_OK)
    {
        m_db.Fail(rc, sqlite3_sql(m_stmt));
    }
    return *this;
}

rm_Stmt& rm_Stmt::Bind(const char* a_name, const char* a_val)
{
    // A null pointer is stored as empty text, not as SQL NULL; BindOpt or BindNull gives NULL.
    return Bind(a_name, std::string(a_val ? a_val : ""));
}

rm_Stmt& rm_Stmt::BindOpt(const char* a_name, const std::string& a_val)
{
    return a_val.empty() ? BindNull(a_name) : Bind(a_name, a_val);
}

rm_Stmt& rm_Stmt::BindNull(const char* a_name)
{
    int rc = sqlite3_bind_null(m_stmt, Index(a_name));
    if (rc != SQLITE_OK)
    {
        m_db.Fail(rc, sqlite3_sql(m_stmt));
    }
    return *this;
}

bool rm_Stmt::Step()
{
    // Stepping a finished statement again would make SQLite start it over, so that an insert would
    // run twice. The flag is also set on failure, before the error is raised.
    if (m_done)
    {
        return false;
    }
    int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW)
    {
        return true;
    }
    m_done = true;
    if (rc != SQLITE_DONE)
    {
        m_db.Fail(rc, sqlite3_sql(m_stmt));
    }
    return false;
}

int rm_Stmt::Run()
{
    while (Step())
    {
    }
    // SQLite reports the rows of the connection's latest INSERT, UPDATE or DELETE, so the number
    // means nothing after other statements such as COMMIT.
    return sqlite3_changes(m_db.m_db);
}

int64_t rm_Stmt::Int(int a_col) const
{
    // NULL reads as 0 here and in Real; IsNull tells the two apart.
    return sqlite3_column_int64(m_stmt, a_col);
}

double rm_Stmt::Real(int a_col) const
{
    return sqlite3_column_double(m_stmt, a_col);
}

std::string rm_Stmt::Text(int a_col) const
{
    // The text is fetched before its length, because this call may convert the value and
    // sqlite3_column_bytes then counts the converted form.
    const unsigned char* t = sqlite3_column_text(m_stmt, a_col);
    if (!t)
    {
        return std::string();
    }
    return std::string(reinterpret_cast<const char*>(t),
                       static_cast<size_t>(sqlite3_column_bytes(m_stmt, a_col)));
}

const char* rm_Stmt::CText(int a_col) const
{
    const unsigned char* t = sqlite3_column_text(m_stmt, a_col);
    return t ? reinterpret_cast<const char*>(t) : "";
}

bool rm_Stmt::IsNull(int a_col) const
{
    return sqlite3_column_type(m_stmt, a_col) == SQLITE_NULL;
}

int rm_Stmt::Columns() const
{
    return sqlite3_column_count(m_stmt);
}

const char* rm_Stmt::ColumnName(int a_col) const
{
    return sqlite3_column_name(m_stmt, a_col);
}

namespace
{

// Transaction control on cached statements: run once per record, it should not be parsed each time.
void Control(rm_SqlDB& a_db, const char* a_sql)
{
    rm_Stmt(a_db, a_sql).Run();
}

} // namespace

rm_Transaction::rm_Transaction(rm_SqlDB& a_db) : m_db(a_db), m_open(false)
{
    // IMMEDIATE takes the write lock now, waiting up to the 30-second busy timeout, instead of at
    // the first write. SQLite does not nest BEGIN; inner scopes use rm_Savepoint.
    Control(m_db, "BEGIN IMMEDIATE");
    m_open = true;
}

rm_Transaction::~rm_Transaction()
{
    // SQLite may have rolled back by itself after a serious error, leaving nothing to undo. The
    // direct call ignores errors, where Control would throw out of a destructor.
    if (m_open && m_db.InTransaction())
    {
        sqlite3_exec(m_db.Handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

void rm_Transaction::Commit()
{
    // If COMMIT fails, the error leaves before m_open is cleared, and the destructor rolls back.
    Control(m_db, "COMMIT");
    m_open = false;
}

rm_Savepoint::rm_Savepoint(rm_SqlDB& a_db) : m_db(a_db), m_open(false)
{
    // Every savepoint has the same name, and SQLite picks the innermost match, so nested ones must
    // end in reverse order.
    Control(m_db, "SAVEPOINT rec");
    m_open = true;
}

rm_Savepoint::~rm_Savepoint()
{
    if (m_open && m_db.InTransaction())
    {
        // ROLLBACK TO undoes the changes but leaves the savepoint in place; RELEASE then removes
        // it.
        sqlite3_exec(m_db.Handle(), "ROLLBACK TO rec", nullptr, nullptr, nullptr);
        sqlite3_exec(m_db.Handle(), "RELEASE rec", nullptr, nullptr, nullptr);
    }
}

void rm_Savepoint::Release()
{
    // Released changes become part of the enclosing transaction and are still lost if that rolls
    // back.
    Control(m_db, "RELEASE rec");
    m_open = false;
}
