/*
 * Wraps path text in a type that converts to and from plain strings, so that joining names handles
 * the separator in one place.
 */
#pragma once

#include <ostream>
#include <string>

// A file system path. operator+ appends one name with exactly one '/' between.
class cmn_Path
{
public:
    cmn_Path() = default;
    cmn_Path(const std::string& a_path) : m_path(a_path) {}
    // A null pointer becomes the empty path, since std::string must not be built from null.
    cmn_Path(const char* a_path) : m_path(a_path ? a_path : "") {}

    operator const std::string&() const { return m_path; }
    const std::string& Str() const { return m_path; }
    const char* c_str() const { return m_path.c_str(); }
    bool empty() const { return m_path.empty(); }
    size_t length() const { return m_path.length(); }

    cmn_Path& operator+=(const std::string& a_name);
    cmn_Path operator+(const std::string& a_name) const;
    // Without this overload a literal would convert equally well to std::string or cmn_Path, and
    // the call would be ambiguous.
    cmn_Path operator+(const char* a_name) const
    {
        return *this + std::string(a_name ? a_name : "");
    }
    cmn_Path operator+(const cmn_Path& a_name) const { return *this + a_name.m_path; }

    // Last name ("c" of "/a/b/c") and the part before it ("/a/b").
    std::string GetName() const;
    cmn_Path GetParent() const;

    // Compares text only: "/a" and "/a/" differ.
    bool operator==(const cmn_Path& a_o) const { return m_path == a_o.m_path; }
    bool operator!=(const cmn_Path& a_o) const { return m_path != a_o.m_path; }
    bool operator<(const cmn_Path& a_o) const { return m_path < a_o.m_path; }

private:
    std::string m_path;
};

inline std::ostream& operator<<(std::ostream& a_os, const cmn_Path& a_p)
{
    return a_os << a_p.Str();
}
