/*
 * Resolves names to row keys and locates result columns. With a tag but no kept plan, Col searches
 * by name and notes each index, and EndRow hands that list to the statement. Later rows replay it
 * by position without comparing names, so a mapping must ask for its columns in one fixed order.
 */
#include "rm_map.h"

#include <cstring>

namespace rm_map
{

int64_t Resolve(rm_SqlDB& a_db, const RefLookup& a_ref, const std::string& a_value)
{
    if (a_value.empty())
    {
        return 0;
    }
    rm_Stmt st(a_db, a_ref.sql);
    st.Bind(":v", a_value);
    if (!st.Step())
    {
        rmdb_RaiseNotFound(std::string(a_ref.what) + " '" + a_value + "' not found");
    }
    return st.Int(0);
}

Reader::Reader(const rm_Stmt& a_st, const void* a_tag)
    : m_st(a_st), m_count(a_st.Columns()), m_tag(a_tag), m_plan(a_tag ? a_st.Plan(a_tag) : nullptr)
{
}

void Reader::EndRow()
{
    if (m_tag && !m_plan)
    {
        m_st.KeepPlan(rm_ColumnPlan{m_tag, m_count, std::move(m_order)});
        m_plan = m_st.Plan(m_tag);
    }
    m_pos = 0;
    m_order.clear();
}

int Reader::Col(const char* a_name)
{
    if (m_plan && m_pos < m_plan->order.size())
    {
        return m_plan->order[m_pos++];
    }
    const int i = Find(a_name);
    if (m_tag && !m_plan)
    {
        m_order.push_back(i);
    }
    return i;
}

int Reader::Find(const char* a_name)
{
    for (int k = 0; k < m_count; ++k)
    {
        // Wraps around: with 5 columns and m_next at 5, k = 0 gives column 0.
        int i = (m_next + k) % m_count;
        if (std::strcmp(m_st.ColumnName(i), a_name) == 0)
        {
            m_next = i + 1;
            return i;
        }
    }
    rmdb_RaiseDBError(std::string("No column ") + a_name + " in the result");
}

} // namespace rm_map
