/*
 * Joins and splits paths purely as text, without looking at the file system.
 */
#include "cmn_path.h"

cmn_Path& cmn_Path::operator+=(const std::string& a_name)
{
    size_t start = 0;
    while (start < a_name.size() && a_name[start] == '/')
        ++start;
    if (start == a_name.size())
        return *this;
    if (m_path.empty())
    {
        // Leading slashes are kept here, so "" += "/etc" stays absolute, while "/a" += "/b" gives
        // "/a/b".
        m_path = a_name;
        return *this;
    }
    if (m_path.back() != '/')
        m_path += '/';
    m_path.append(a_name, start, std::string::npos);
    return *this;
}

cmn_Path cmn_Path::operator+(const std::string& a_name) const
{
    cmn_Path p(*this);
    p += a_name;
    return p;
}

std::string cmn_Path::GetName() const
{
    std::string s = m_path;
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    const size_t slash = s.rfind('/');
    // "/a/b/" gives "b", and "/" gives an empty name.
    return slash == std::string::npos ? s : s.substr(slash + 1);
}

cmn_Path cmn_Path::GetParent() const
{
    std::string s = m_path;
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    const size_t slash = s.rfind('/');
    // "a" gives ".", "/a" and "/" give "/", and "/a/b/" gives "/a".
    if (slash == std::string::npos)
        return cmn_Path(".");
    if (slash == 0)
        return cmn_Path("/");
    return cmn_Path(s.substr(0, slash));
}
