// SQLite connection and prepared statements with named, bound parameters.
// Internal to the database library: nothing outside lib/rmdb sees SQL.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;
class rm_SecretBox;

// Longest text a bound parameter may carry; longer input is refused with a clear error.
constexpr size_t rm_MAX_TEXT = 4096;

// The sealer of secret columns, made once on first use and shared by every connection of a file.
class rm_SecretSlot
{
public:
    rm_SecretSlot();
    ~rm_SecretSlot();
    rm_SecretSlot(const rm_SecretSlot&) = delete;
    rm_SecretSlot& operator=(const rm_SecretSlot&) = delete;
    const rm_SecretBox& Get(const std::string& a_dbPath);

private:
    std::mutex m_mx;
    std::unique_ptr<rm_SecretBox> m_box;
};

// The result columns a record mapping reads, in the order it reads them, kept per prepared
// statement and mapping (tag) so that rows are read by index without looking names up.
struct rm_ColumnPlan
{
    const void* tag;
    int columns; // the statement's column count when the plan was made
    std::vector<int> order;
};
using rm_ColumnPlans = std::vector<rm_ColumnPlan>;

class rm_SqlDB
{
public:
    enum Mode
    {
        WRITE,
        READ
    };
    // Opens the database file. WRITE creates it when missing and sets WAL journal, full sync and
    // foreign keys; READ opens an existing file read-only (every write on it fails).
    explicit rm_SqlDB(const std::string& a_path, Mode a_mode = WRITE,
                      std::shared_ptr<rm_SecretSlot> a_secrets = nullptr);
    ~rm_SqlDB();
    rm_SqlDB(const rm_SqlDB&) = delete;
    rm_SqlDB& operator=(const rm_SqlDB&) = delete;

    // Runs SQL text that takes no parameters (schema, pragmas, transaction control).
    void Exec(const char* a_sql);
    int64_t LastInsertId() const;
    // False once SQLite has no transaction open (also after it rolled one back by itself).
    bool InTransaction() const;
    const std::string& Path() const { return m_path; }
    sqlite3* Handle() { return m_db; }
    // The sealer of secret columns; reads (or creates) the key file on first use.
    const rm_SecretBox& Secrets();

    [[noreturn]] void Fail(int a_rc, const char* a_what) const;

private:
    friend class rm_Stmt;
    struct Cached
    {
        sqlite3_stmt* stmt;
        bool inUse;
        rm_ColumnPlans plans;
    };
    // The cached statement, or a fresh one (a_entry null) while the cached one is in use.
    sqlite3_stmt* Acquire(const char* a_sql, Cached*& a_entry);
    void Return(sqlite3_stmt* a_stmt, Cached* a_entry);

    std::string m_path;
    sqlite3* m_db = nullptr;
    std::map<std::string, Cached, std::less<>> m_cache;
    std::shared_ptr<rm_SecretSlot> m_secrets;
};

// One prepared statement. Values are always bound by name (":name"), never spliced into SQL.
class rm_Stmt
{
public:
    rm_Stmt(rm_SqlDB& a_db, const char* a_sql);
    ~rm_Stmt();
    rm_Stmt(const rm_Stmt&) = delete;
    rm_Stmt& operator=(const rm_Stmt&) = delete;

    template <class T>
    std::enable_if_t<std::is_integral_v<T>, rm_Stmt&> Bind(const char* a_name, T a_val)
    {
        return BindInt(a_name, static_cast<int64_t>(a_val));
    }
    rm_Stmt& Bind(const char* a_name, double a_val);
    rm_Stmt& Bind(const char* a_name, float a_val)
    {
        return Bind(a_name, static_cast<double>(a_val));
    }
    rm_Stmt& Bind(const char* a_name, const std::string& a_val);
    rm_Stmt& Bind(const char* a_name, const char* a_val);
    // Empty text binds as NULL (used for optional references such as a pool's partition).
    rm_Stmt& BindOpt(const char* a_name, const std::string& a_val);
    rm_Stmt& BindNull(const char* a_name);

    // Steps once: true when a row is available.
    bool Step();
    // Steps to the end; returns the number of rows changed.
    int Run();

    int64_t Int(int a_col) const;
    double Real(int a_col) const;
    std::string Text(int a_col) const;
    // The column's text as SQLite holds it until the next step ("" for NULL).
    const char* CText(int a_col) const;
    bool IsNull(int a_col) const;
    int Columns() const;
    const char* ColumnName(int a_col) const;
    // The column plan of mapping a_tag on this statement; null when none was made yet.
    const rm_ColumnPlan* Plan(const void* a_tag) const;
    void KeepPlan(rm_ColumnPlan a_plan) const;
    rm_SqlDB& Db() const { return m_db; }

private:
    rm_Stmt& BindInt(const char* a_name, int64_t a_val);
    int Index(const char* a_name);

    rm_SqlDB& m_db;
    rm_SqlDB::Cached* m_entry = nullptr;
    sqlite3_stmt* m_stmt;
    bool m_done = false;
    mutable rm_ColumnPlans m_ownPlans; // of a statement prepared outside the cache
};

// One write transaction (BEGIN IMMEDIATE); rolled back when left without Commit (every early
// exit, every exception).
class rm_Transaction
{
public:
    explicit rm_Transaction(rm_SqlDB& a_db);
    ~rm_Transaction();
    void Commit();

private:
    rm_SqlDB& m_db;
    bool m_open;
};

// A savepoint inside an open transaction: Release keeps its changes, leaving it without Release
// undoes them (the transaction stays open when SQLite still has it).
class rm_Savepoint
{
public:
    explicit rm_Savepoint(rm_SqlDB& a_db);
    ~rm_Savepoint();
    void Release();

private:
    rm_SqlDB& m_db;
    bool m_open;
};
