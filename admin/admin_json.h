/*
 * Writes JSON text straight to a stream as the calls come in, keeping no tree in memory. Keys,
 * values and opening brackets pass through Separate first, which decides on the comma from a stack
 * with one entry per open container. A key sets a flag that spares the value after it the comma.
 * The caller has to keep the order: a key before each value in an object, and one close for each
 * open.
 */
#pragma once
// A small JSON writer for the listings: objects, lists, strings (escaped), numbers, booleans.

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

class admin_Json
{
public:
    explicit admin_Json(std::ostream& a_out) : m_out(a_out) {}

    void Open() { Begin('{'); }
    void Close() { End('}'); }
    void OpenList() { Begin('['); }
    void CloseList() { End(']'); }
    void Key(const std::string& a_key)
    {
        Separate();
        String(a_key);
        m_out << ':';
        m_keyed = true;
    }
    void Value(const std::string& a_v)
    {
        Separate();
        String(a_v);
    }
    // Without this overload a const char* would turn into bool, a built-in conversion that wins
    // over the one to std::string.
    void Value(const char* a_v) { Value(std::string(a_v)); }
    void Value(int64_t a_v)
    {
        Separate();
        m_out << a_v;
    }
    // A plain int would otherwise fit int64_t and bool equally well and not compile.
    void Value(int a_v) { Value(static_cast<int64_t>(a_v)); }
    void Value(bool a_v)
    {
        Separate();
        m_out << (a_v ? "true" : "false");
    }
    template <typename T> void Field(const std::string& a_key, const T& a_value)
    {
        Key(a_key);
        Value(a_value);
    }

private:
    void Begin(char a_c)
    {
        Separate();
        m_out << a_c;
        m_first.push_back(true);
    }
    void End(char a_c)
    {
        m_out << a_c;
        m_first.pop_back();
    }
    // A comma before every element but the first of its container; none after a key.
    void Separate()
    {
        // Key has already placed the comma and marked the container as begun, so only the flag is
        // cleared.
        if (m_keyed)
        {
            m_keyed = false;
            return;
        }
        if (!m_first.empty())
        {
            if (!m_first.back())
                m_out << ',';
            m_first.back() = false;
        }
    }
    void String(const std::string& a_s)
    {
        m_out << '"';
        for (unsigned char c : a_s)
        {
            if (c == '"' || c == '\\')
                m_out << '\\' << c;
            else if (c < 0x20 || c == 0x7f)
            {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                m_out << buf;
            }
            else
                m_out << c;
        }
        m_out << '"';
    }

    std::ostream& m_out;
    // One entry per open container, innermost last; true until its first element is written.
    std::vector<bool> m_first;
    bool m_keyed = false;
};
