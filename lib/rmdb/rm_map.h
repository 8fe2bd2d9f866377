// Mapping between IDL records and table columns, and the generic statements built from it.
// Every SQL text here is made of our own constant table and column names; values are bound.
#pragma once

#include <omniORB4/CORBA.h>

#include <cstring>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "rm_dberror.h"
#include "rm_secret.h"
#include "rm_sqlite.h"

namespace rm_map
{

inline std::string Str(const CORBA::String_member& a_s)
{
    return a_s.in() ? std::string(a_s.in()) : std::string();
}
inline std::string Str(const char* a_s)
{
    return a_s ? std::string(a_s) : std::string();
}
inline std::string Str(const std::string& a_s)
{
    return a_s;
}

// The identity of a row as bound into its sealed values.
inline std::string RowText(const std::string& a_s)
{
    return a_s;
}
inline std::string RowText(const CORBA::String_member& a_s)
{
    return Str(a_s);
}
template <class T> std::string RowText(const T& a_v)
{
    return std::to_string(a_v);
}

// Binders of a one-parameter lookup, and a name as error texts show it.
inline auto ByText(const char* a_param, const std::string& a_value)
{
    return [a_param, &a_value](rm_Stmt& st) { st.Bind(a_param, a_value); };
}
inline auto ByInt(const char* a_param, int64_t a_value)
{
    return [a_param, a_value](rm_Stmt& st) { st.Bind(a_param, a_value); };
}
// A key that a record takes as a signed id names the same 32 bits as the unsigned IDL key that
// is stored: 2^31 and above arrive negative.
inline int64_t KeyBits(int32_t a_key)
{
    return static_cast<uint32_t>(a_key);
}
inline std::string Quoted(const std::string& a_s)
{
    return "'" + a_s + "'";
}

inline void Put(rm_Stmt& a_st, const char* a_param, const CORBA::String_member& a_f)
{
    a_st.Bind(a_param, Str(a_f));
}
inline void Put(rm_Stmt& a_st, const char* a_param, const std::string& a_f)
{
    a_st.Bind(a_param, a_f);
}
template <class T>
std::enable_if_t<std::is_arithmetic_v<T> || std::is_enum_v<T>>
Put(rm_Stmt& a_st, const char* a_param, const T& a_f)
{
    if constexpr (std::is_floating_point_v<T>)
    {
        a_st.Bind(a_param, static_cast<double>(a_f));
    }
    else
    {
        a_st.Bind(a_param, static_cast<int64_t>(a_f));
    }
}

inline void Get(const rm_Stmt& a_st, int a_col, CORBA::String_member& a_f)
{
    a_f = CORBA::string_dup(a_st.CText(a_col));
}
inline void Get(const rm_Stmt& a_st, int a_col, std::string& a_f)
{
    a_f = a_st.Text(a_col);
}
template <class T>
std::enable_if_t<std::is_arithmetic_v<T> || std::is_enum_v<T>> Get(const rm_Stmt& a_st, int a_col,
                                                                   T& a_f)
{
    if constexpr (std::is_floating_point_v<T>)
    {
        a_f = static_cast<T>(a_st.Real(a_col));
    }
    else
    {
        a_f = static_cast<T>(a_st.Int(a_col));
    }
}

// Looks up the key of a named row for a reference column; "" gives NULL (no reference).
struct RefLookup
{
    const char* sql;  // one parameter ":v", one result column
    const char* what; // for the not-found text, e.g. "Library"
};
int64_t Resolve(rm_SqlDB& a_db, const RefLookup& a_ref, const std::string& a_value);

// Collects the written column names of a mapping.
class Names
{
public:
    template <class T> void operator()(const char* a_col, T&) { cols.push_back(a_col); }
    template <class T> void Key(const char*, T&) {}
    template <class T> void Opt(const char* a_col, T&) { cols.push_back(a_col); }
    template <class T> void Ref(const char* a_col, const char*, const RefLookup&, T&)
    {
        cols.push_back(a_col);
    }
    template <class T> void View(const char*, T&) {}
    template <class F> void Custom(const char* a_col, F) { cols.push_back(a_col); }
    template <class T> void OptText(const char* a_col, const char*, T&) { cols.push_back(a_col); }
    template <class T, class K> void Secret(const char*, const char* a_col, T&, const K&)
    {
        cols.push_back(a_col);
    }
    std::vector<std::string> cols;
};

// Binds the written columns as ":<column>".
class Binder
{
public:
    Binder(rm_SqlDB& a_db, rm_Stmt& a_st) : m_db(a_db), m_st(a_st) {}
    template <class T> void operator()(const char* a_col, const T& a_f)
    {
        Put(m_st, Param(a_col), a_f);
    }
    template <class T> void Key(const char*, const T&) {}
    // A key reference where 0 means none (NULL).
    template <class T> void Opt(const char* a_col, const T& a_f)
    {
        if (a_f == 0)
        {
            m_st.BindNull(Param(a_col));
        }
        else
        {
            Put(m_st, Param(a_col), a_f);
        }
    }
    template <class T>
    void Ref(const char* a_col, const char*, const RefLookup& a_ref, const T& a_f)
    {
        int64_t key = Resolve(m_db, a_ref, Str(a_f));
        if (key == 0)
        {
            m_st.BindNull(Param(a_col));
        }
        else
        {
            m_st.Bind(Param(a_col), key);
        }
    }
    template <class T> void View(const char*, const T&) {}
    // A text reference where "" means none (NULL).
    template <class T> void OptText(const char* a_col, const char*, const T& a_f)
    {
        m_st.BindOpt(Param(a_col), Str(a_f));
    }
    // A secret column: stored sealed for its table, column and row (a_row: the row's identity;
    // "" stays "").
    template <class T, class K>
    void Secret(const char* a_table, const char* a_col, const T& a_f, const K& a_row)
    {
        m_st.Bind(Param(a_col),
                  m_db.Secrets().Seal(Str(a_f), rm_SecretPlace{a_table, a_col, RowText(a_row)}));
    }
    // A column whose value a function computes from the record (0 binds NULL).
    template <class F> void Custom(const char* a_col, F a_fn)
    {
        int64_t v = a_fn(m_db);
        if (v == 0)
        {
            m_st.BindNull(Param(a_col));
        }
        else
        {
            m_st.Bind(Param(a_col), v);
        }
    }

private:
    const char* Param(const char* a_col)
    {
        m_param = std::string(":") + a_col;
        return m_param.c_str();
    }
    rm_SqlDB& m_db;
    rm_Stmt& m_st;
    std::string m_param;
};

// The tag of record mapping R's column plans.
template <class R> const void* PlanTag()
{
    static const char s_tag = 0;
    return &s_tag;
}

// Reads a row of a view by column name. With a mapping's tag, the first row read through the
// statement records where each column is, and later rows (also of later runs of the cached
// statement) read by index; call EndRow after each row.
class Reader
{
public:
    explicit Reader(const rm_Stmt& a_st, const void* a_tag = nullptr);
    void EndRow();
    template <class T> void operator()(const char* a_col, T& a_f) { Get(m_st, Col(a_col), a_f); }
    template <class T> void Key(const char* a_col, T& a_f) { Get(m_st, Col(a_col), a_f); }
    template <class T> void Opt(const char* a_col, T& a_f) { Get(m_st, Col(a_col), a_f); }
    template <class T> void Ref(const char*, const char* a_alias, const RefLookup&, T& a_f)
    {
        Get(m_st, Col(a_alias), a_f);
    }
    template <class T> void View(const char* a_alias, T& a_f) { Get(m_st, Col(a_alias), a_f); }
    template <class F> void Custom(const char*, F) {}
    template <class T> void OptText(const char*, const char* a_alias, T& a_f)
    {
        Get(m_st, Col(a_alias), a_f);
    }
    // The row's identity is read before its secrets (mapping order).
    template <class T, class K>
    void Secret(const char* a_table, const char* a_col, T& a_f, const K& a_row)
    {
        std::string plain = m_st.Db().Secrets().Open(
            m_st.Text(Col(a_col)), rm_SecretPlace{a_table, a_col, RowText(a_row)});
        Get(plain, a_f);
    }

private:
    static void Get(const std::string& a_v, CORBA::String_member& a_f)
    {
        a_f = CORBA::string_dup(a_v.c_str());
    }
    static void Get(const std::string& a_v, std::string& a_f) { a_f = a_v; }
    template <class T> static void Get(const rm_Stmt& a_st, int a_col, T& a_f)
    {
        rm_map::Get(a_st, a_col, a_f);
    }
    // Columns are looked up by name (once per statement and mapping when a plan is kept); a
    // mapping reads them mostly in result order, so the search starts after the last one found.
    int Col(const char* a_name);
    int Find(const char* a_name);
    const rm_Stmt& m_st;
    int m_count;
    int m_next = 0;
    const void* m_tag;
    const rm_ColumnPlan* m_plan = nullptr;
    size_t m_pos = 0;
    std::vector<int> m_order; // the plan being recorded
};

// rm_Map<R> is specialised per record: table, view, key column and Cols(visitor, record).
template <class R> struct rm_Map;

template <class R> std::vector<std::string> WrittenCols()
{
    Names n;
    R r;
    rm_Map<R>::Cols(n, r);
    return n.cols;
}

template <class R> const std::string& InsertSql()
{
    static const std::string sql = []
    {
        std::string cols, vals;
        for (const std::string& c : WrittenCols<R>())
        {
            cols += (cols.empty() ? "" : ", ") + c;
            vals += (vals.empty() ? ":" : ", :") + c;
        }
        return std::string("INSERT INTO ") + rm_Map<R>::table + " (" + cols + ") VALUES (" + vals +
               ")";
    }();
    return sql;
}

template <class R> const std::string& UpdateSql()
{
    static const std::string sql = []
    {
        std::string set;
        for (const std::string& c : WrittenCols<R>())
        {
            set += (set.empty() ? "" : ", ") + c + " = :" + c;
        }
        return std::string("UPDATE ") + rm_Map<R>::table + " SET " + set + " WHERE " +
               rm_Map<R>::key + " = :key_";
    }();
    return sql;
}

// Inserts the record; returns the new row's key.
template <class R> int64_t Insert(rm_SqlDB& a_db, const R& a_rec)
{
    rm_Stmt st(a_db, InsertSql<R>().c_str());
    Binder b(a_db, st);
    rm_Map<R>::Cols(b, a_rec);
    st.Run();
    return a_db.LastInsertId();
}

// Writes every column of the row with that key; a missing row raises not found.
template <class R> void Update(rm_SqlDB& a_db, const R& a_rec, int64_t a_key, const char* a_what)
{
    rm_Stmt st(a_db, UpdateSql<R>().c_str());
    Binder b(a_db, st);
    rm_Map<R>::Cols(b, a_rec);
    st.Bind(":key_", a_key);
    if (st.Run() == 0)
    {
        rmdb_RaiseNotFound(std::string(a_what) + " with key " + std::to_string(a_key) +
                           " not found");
    }
}

template <class R>
std::string SelectSql(const char* a_where, const char* a_order = nullptr, const char* a_tail = "")
{
    const char* order = a_order ? a_order : rm_Map<R>::key;
    const bool where = a_where && *a_where;
    std::string sql;
    sql.reserve(64 + std::strlen(rm_Map<R>::view) + (where ? std::strlen(a_where) : 0) +
                std::strlen(order) + std::strlen(a_tail));
    sql.append("SELECT * FROM ").append(rm_Map<R>::view);
    if (where)
    {
        sql.append(" WHERE ").append(a_where);
    }
    sql.append(" ORDER BY ").append(order).append(a_tail);
    return sql;
}

// Reads every row that matches into a sequence (empty when none matches).
template <class R, class Seq, class BindFn>
void SelectSeq(rm_SqlDB& a_db, const char* a_where, BindFn a_bind, Seq& a_out,
               const char* a_order = nullptr, const char* a_tail = "")
{
    std::string sql = SelectSql<R>(a_where, a_order, a_tail);
    rm_Stmt st(a_db, sql.c_str());
    a_bind(st);
    std::vector<R> rows;
    if (st.Step())
    {
        Reader r(st, PlanTag<R>());
        do
        {
            R rec;
            rm_Map<R>::Cols(r, rec);
            r.EndRow();
            rows.push_back(rec);
        } while (st.Step());
    }
    a_out.length(static_cast<CORBA::ULong>(rows.size()));
    for (size_t i = 0; i < rows.size(); ++i)
    {
        a_out[static_cast<CORBA::ULong>(i)] = rows[i];
    }
}

// Reads the first matching row; false when there is none.
template <class R, class BindFn>
bool SelectOne(rm_SqlDB& a_db, const char* a_where, BindFn a_bind, R& a_out,
               const char* a_order = nullptr)
{
    const std::string sql = SelectSql<R>(a_where, a_order, " LIMIT 1");
    rm_Stmt st(a_db, sql.c_str());
    a_bind(st);
    if (!st.Step())
    {
        return false;
    }
    Reader r(st, PlanTag<R>());
    rm_Map<R>::Cols(r, a_out);
    r.EndRow();
    return true;
}

// As SelectOne, raising not found (code 100) naming a_what when there is no row. a_what is the
// text or a function that makes it (then only when nothing is found).
template <class R, class BindFn, class What>
void SelectOrFail(rm_SqlDB& a_db, const char* a_where, BindFn a_bind, R& a_out, const What& a_what)
{
    if (!SelectOne(a_db, a_where, a_bind, a_out))
    {
        if constexpr (std::is_invocable_v<const What&>)
        {
            rmdb_RaiseNotFound(a_what() + " not found");
        }
        else
        {
            rmdb_RaiseNotFound(std::string(a_what) + " not found");
        }
    }
}

// Runs a statement that changes rows; none changed raises not found naming a_what.
template <class BindFn>
int ChangeOrFail(rm_SqlDB& a_db, const char* a_sql, BindFn a_bind, const std::string& a_what)
{
    rm_Stmt st(a_db, a_sql);
    a_bind(st);
    int n = st.Run();
    if (n == 0)
    {
        rmdb_RaiseNotFound(a_what + " not found");
    }
    return n;
}

// One integer from a query; a_default when there is no row or the value is NULL.
template <class BindFn>
int64_t Scalar(rm_SqlDB& a_db, const char* a_sql, BindFn a_bind, int64_t a_default = 0)
{
    rm_Stmt st(a_db, a_sql);
    a_bind(st);
    if (!st.Step() || st.IsNull(0))
    {
        return a_default;
    }
    return st.Int(0);
}

inline auto NoBind()
{
    return [](rm_Stmt&) {};
}

} // namespace rm_map
