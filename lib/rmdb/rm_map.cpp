#include "rm_map.h"

namespace rm_map {

int64_t Resolve(rm_SqlDB& a_db, const RefLookup& a_ref, const std::string& a_value) {
    if (a_value.empty()) {
        return 0;
    }
    rm_Stmt st(a_db, a_ref.sql);
    st.Bind(":v", a_value);
    if (!st.Step()) {
        rmdb_RaiseNotFound(std::string(a_ref.what) + " '" + a_value + "' not found");
    }
    return st.Int(0);
}

Reader::Reader(const rm_Stmt& a_st) : m_st(a_st) {
    for (int i = 0; i < a_st.Columns(); ++i) {
        m_cols[a_st.ColumnName(i)] = i;
    }
}

int Reader::Col(const char* a_name) const {
    auto it = m_cols.find(a_name);
    if (it == m_cols.end()) {
        rmdb_RaiseDBError(std::string("No column ") + a_name + " in the result");
    }
    return it->second;
}

}  // namespace rm_map
