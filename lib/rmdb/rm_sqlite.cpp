#include "rm_sqlite.h"

#include <sqlite3.h>

#include <cctype>
#include <map>
#include <sstream>
#include <vector>

#include "cmn_global.h"
#include "log.h"

#include "rm_dberror.h"
#include "rm_secret.h"

namespace {

// What a statement does to which table ("insert into medium"), for error texts that reach
// callers; the statement itself goes to the debug trace only.
std::string Describe(const char* a_sql) {
    std::istringstream in(a_sql ? a_sql : "");
    std::vector<std::string> w;
    for (std::string t; w.size() < 8 && in >> t;) {
        std::string word;
        for (unsigned char c : t) {
            if (std::isalnum(c) || c == '_') {
                word += static_cast<char>(std::tolower(c));
            }
        }
        w.push_back(word);
    }
    if (w.empty()) {
        return "statement";
    }
    // The table follows this word; the joiner is how the text names it.
    static const std::map<std::string, std::pair<const char*, const char*>> s_verbs = {
        {"insert", {"into", " into "}}, {"replace", {"into", " into "}}, {"update", {"update", " of "}},
        {"select", {"from", " from "}}, {"delete", {"from", " from "}}};
    const auto v = s_verbs.find(w[0]);
    if (v == s_verbs.end()) {
        return w[0];
    }
    for (size_t i = 0; i + 1 < w.size(); ++i) {
        if (w[i] == v->second.first) {
            return w[0] + v->second.second + w[i + 1];
        }
    }
    return w[0];
}

void TraceStatement(const char* a_sql, const std::string& a_msg) {
    static const log_FunctionID s_fnID_("Fail", "rm_SqlDB", __FILE__, __LINE__);
    log_DBG_m(dbg_NORM, "Failed statement: " << (a_sql ? a_sql : "") << ": " << a_msg);
}

}  // namespace

rm_SqlDB::rm_SqlDB(const std::string& a_path) : m_path(a_path) {
    int rc = sqlite3_open_v2(a_path.c_str(), &m_db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = m_db ? sqlite3_errmsg(m_db) : sqlite3_errstr(rc);
        sqlite3_close(m_db);
        m_db = nullptr;
        rmdb_RaiseDBError("Cannot open database " + a_path + ": " + msg);
    }
    sqlite3_extended_result_codes(m_db, 1);
    // Another process (an operator's sqlite3 shell, a backup) may hold the file for a moment.
    sqlite3_busy_timeout(m_db, 30000);
    try {
        Exec("PRAGMA journal_mode=WAL");
        Exec("PRAGMA synchronous=FULL");
        Exec("PRAGMA foreign_keys=ON");
    } catch (...) {
        sqlite3_close(m_db);
        m_db = nullptr;
        throw;
    }
}

rm_SqlDB::~rm_SqlDB() {
    for (auto& c : m_cache) {
        sqlite3_finalize(c.second.stmt);
    }
    if (m_db) {
        sqlite3_close(m_db);
    }
}

void rm_SqlDB::Fail(int a_rc, const char* a_what) const {
    std::string msg = m_db ? sqlite3_errmsg(m_db) : sqlite3_errstr(a_rc);
    TraceStatement(a_what, msg);
    rmdb_RaiseDBError(std::string("Database error (") + std::to_string(a_rc) + ") on " + Describe(a_what) +
                      ": " + msg);
}

void rm_SqlDB::Exec(const char* a_sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(m_db, a_sql, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string msg = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        TraceStatement(a_sql, msg);
        rmdb_RaiseDBError("Database error (" + std::to_string(rc) + ") on " + Describe(a_sql) + ": " + msg);
    }
}

const rm_SecretBox& rm_SqlDB::Secrets() {
    if (!m_secrets) {
        m_secrets = std::make_unique<rm_SecretBox>(rm_SecretKeyPath(m_path));
    }
    return *m_secrets;
}

int64_t rm_SqlDB::LastInsertId() const {
    return sqlite3_last_insert_rowid(m_db);
}

sqlite3_stmt* rm_SqlDB::Acquire(const char* a_sql, bool& a_cached) {
    auto it = m_cache.find(a_sql);
    if (it != m_cache.end() && !it->second.inUse) {
        it->second.inUse = true;
        a_cached = true;
        return it->second.stmt;
    }
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(m_db, a_sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) {
        Fail(rc, a_sql);
    }
    if (it == m_cache.end()) {
        m_cache.emplace(a_sql, Cached{stmt, true});
        a_cached = true;
    } else {
        a_cached = false;  // the same statement is already running further up the stack
    }
    return stmt;
}

void rm_SqlDB::Return(sqlite3_stmt* a_stmt, bool a_cached) {
    if (!a_cached) {
        sqlite3_finalize(a_stmt);
        return;
    }
    sqlite3_reset(a_stmt);
    sqlite3_clear_bindings(a_stmt);
    m_cache[sqlite3_sql(a_stmt)].inUse = false;
}

rm_Stmt::rm_Stmt(rm_SqlDB& a_db, const char* a_sql) : m_db(a_db), m_stmt(a_db.Acquire(a_sql, m_cached)) {}

rm_Stmt::~rm_Stmt() {
    m_db.Return(m_stmt, m_cached);
}

int rm_Stmt::Index(const char* a_name) {
    int idx = sqlite3_bind_parameter_index(m_stmt, a_name);
    if (idx == 0) {
        rmdb_RaiseDBError(std::string("No parameter ") + a_name + " in " + Describe(sqlite3_sql(m_stmt)));
    }
    return idx;
}

rm_Stmt& rm_Stmt::BindInt(const char* a_name, int64_t a_val) {
    int rc = sqlite3_bind_int64(m_stmt, Index(a_name), a_val);
    if (rc != SQLITE_OK) {
        m_db.Fail(rc, sqlite3_sql(m_stmt));
    }
    return *this;
}

rm_Stmt& rm_Stmt::Bind(const char* a_name, double a_val) {
    int rc = sqlite3_bind_double(m_stmt, Index(a_name), a_val);
    if (rc != SQLITE_OK) {
        m_db.Fail(rc, sqlite3_sql(m_stmt));
    }
    return *this;
}

rm_Stmt& rm_Stmt::Bind(const char* a_name, const std::string& a_val) {
    const char* field = a_name[0] == ':' ? a_name + 1 : a_name;
    if (a_val.size() > rm_MAX_TEXT) {
        rmdb_RaiseDBError(std::string("Text for ") + field + " is too long: " + std::to_string(a_val.size()) +
                          " bytes, at most " + std::to_string(rm_MAX_TEXT) + " allowed");
    }
    if (a_val.find('\0') != std::string::npos) {
        rmdb_RaiseDBError(std::string("Text for ") + field + " contains a NUL character");
    }
    int rc = sqlite3_bind_text(m_stmt, Index(a_name), a_val.data(), static_cast<int>(a_val.size()),
                               SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) {
        m_db.Fail(rc, sqlite3_sql(m_stmt));
    }
    return *this;
}

rm_Stmt& rm_Stmt::Bind(const char* a_name, const char* a_val) {
    return Bind(a_name, std::string(a_val ? a_val : ""));
}

rm_Stmt& rm_Stmt::BindOpt(const char* a_name, const std::string& a_val) {
    return a_val.empty() ? BindNull(a_name) : Bind(a_name, a_val);
}

rm_Stmt& rm_Stmt::BindNull(const char* a_name) {
    int rc = sqlite3_bind_null(m_stmt, Index(a_name));
    if (rc != SQLITE_OK) {
        m_db.Fail(rc, sqlite3_sql(m_stmt));
    }
    return *this;
}

bool rm_Stmt::Step() {
    if (m_done) {
        return false;
    }
    int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW) {
        return true;
    }
    m_done = true;
    if (rc != SQLITE_DONE) {
        m_db.Fail(rc, sqlite3_sql(m_stmt));
    }
    return false;
}

int rm_Stmt::Run() {
    while (Step()) {
    }
    return sqlite3_changes(m_db.m_db);
}

int64_t rm_Stmt::Int(int a_col) const {
    return sqlite3_column_int64(m_stmt, a_col);
}

double rm_Stmt::Real(int a_col) const {
    return sqlite3_column_double(m_stmt, a_col);
}

std::string rm_Stmt::Text(int a_col) const {
    const unsigned char* t = sqlite3_column_text(m_stmt, a_col);
    if (!t) {
        return std::string();
    }
    return std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(m_stmt, a_col)));
}

bool rm_Stmt::IsNull(int a_col) const {
    return sqlite3_column_type(m_stmt, a_col) == SQLITE_NULL;
}

int rm_Stmt::Columns() const {
    return sqlite3_column_count(m_stmt);
}

const char* rm_Stmt::ColumnName(int a_col) const {
    return sqlite3_column_name(m_stmt, a_col);
}

rm_Transaction::rm_Transaction(rm_SqlDB& a_db) : m_db(a_db), m_open(false) {
    m_db.Exec("BEGIN IMMEDIATE");
    m_open = true;
}

rm_Transaction::~rm_Transaction() {
    if (m_open) {
        sqlite3_exec(m_db.Handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

void rm_Transaction::Commit() {
    m_db.Exec("COMMIT");
    m_open = false;
}
