// Base of the configuration records, one configured value (val_Element), and the field
// visitors that read a record from a parsed file and write it back.
#pragma once

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "cfg_types.h"
#include "pf_error.h"
#include "pf_file.h"

enum ElemType_e
{
    el_Unknown = 0,
    el_Simple = 1,
    el_Range = 2
};

template <class T> class val_Element
{
public:
    val_Element() : m_type(el_Unknown), m_val(), m_high() {}
    val_Element(const T& a_val) : m_type(el_Simple), m_val(a_val), m_high(a_val) {}
    val_Element(const T& a_low, const T& a_high) : m_type(el_Range), m_val(a_low), m_high(a_high) {}

    const T& Val() const
    {
        if (m_type == el_Unknown)
        {
            pf_RaiseError(pf_PARSER_ERROR, "Can not return Val for Unknown Element");
        }
        return m_val;
    }
    ElemType_e Type() const { return m_type; }
    bool operator==(const val_Element& a_o) const
    {
        return m_type == a_o.m_type && m_val == a_o.m_val &&
               (m_type != el_Range || m_high == a_o.m_high);
    }

    ElemType_e m_type;
    T m_val;
    T m_high;
};

class cfg_Base
{
public:
    cfg_Base() = default;
    virtual ~cfg_Base();
    // Fills the record from one group; the base has no groups and raises zyn_Error 3002.
    virtual void ConvertGroup(const pf_Group& a_group);
    virtual void WriteToStream(std::ostream& a_os) const;
    // Writes the record into one group; the base raises zyn_Error 3002.
    virtual void RevertGroup(pf_Group& a_group) const;

    zyn_CfgFileType_e m_fileType = cft_UNKNOWN;
    int32_t m_fileVersion = 1;
    std::string m_fileDate;
    std::string m_fileUser;

protected:
    // The header entries of the file (type, version, date, user).
    void ReadHeader(const pf_File& a_file);
    // Sets the header for a new revision: this record's type, the user and the current time.
    void WriteHeader(pf_File& a_file, const std::string& a_user) const;
};

// Reading and writing of single values. Numbers are decimal (or 0x hex); flags are
// "yes"/"no" (also "true"/"false", "1"/"0"); enumerations are their numbers.
namespace cfg_io
{

[[noreturn]] void Fail(const std::string& a_origin, const pf_Entry& a_e, const std::string& a_what);

void FromText(const std::string& a_text, std::string& a_out, bool& a_ok);
void FromText(const std::string& a_text, bool& a_out, bool& a_ok);
void FromText(const std::string& a_text, int64_t& a_out, bool& a_ok);
void FromText(const std::string& a_text, uint64_t& a_out, bool& a_ok);
void FromText(const std::string& a_text, double& a_out, bool& a_ok);

std::string ToText(const std::string& a_v);
std::string ToText(bool a_v);
std::string ToText(int64_t a_v);
std::string ToText(uint64_t a_v);
std::string ToText(double a_v);

template <class T>
void Parse(const std::string& a_origin, const pf_Entry& a_e, const std::string& a_text, T& a_out)
{
    bool ok = true;
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool>)
    {
        FromText(a_text, a_out, ok);
    }
    else if constexpr (std::is_floating_point_v<T>)
    {
        double d = 0;
        FromText(a_text, d, ok);
        a_out = static_cast<T>(d);
    }
    else if constexpr (std::is_enum_v<T>)
    {
        int64_t n = 0;
        FromText(a_text, n, ok);
        a_out = static_cast<T>(n);
    }
    else if constexpr (std::is_signed_v<T>)
    {
        int64_t n = 0;
        FromText(a_text, n, ok);
        ok = ok && n >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
             n <= static_cast<int64_t>(std::numeric_limits<T>::max());
        a_out = static_cast<T>(n);
    }
    else
    {
        uint64_t n = 0;
        FromText(a_text, n, ok);
        ok = ok && n <= static_cast<uint64_t>(std::numeric_limits<T>::max());
        a_out = static_cast<T>(n);
    }
    if (!ok)
    {
        Fail(a_origin, a_e, "invalid value '" + a_text + "'");
    }
}

template <class T> std::string Format(const T& a_v)
{
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                  std::is_floating_point_v<T>)
    {
        return ToText(a_v);
    }
    else if constexpr (std::is_enum_v<T> || std::is_signed_v<T>)
    {
        return ToText(static_cast<int64_t>(a_v));
    }
    else
    {
        return ToText(static_cast<uint64_t>(a_v));
    }
}

template <class T> struct IsElemList : std::false_type
{
};
template <class T> struct IsElemList<std::vector<val_Element<T>>> : std::true_type
{
    using type = T;
};

// Visitor that fills fields from a group; a missing entry keeps the field's default.
class Reader
{
public:
    Reader(const pf_Group& a_g, const std::string& a_origin)
        : m_root(a_g), m_cur(&a_g), m_origin(a_origin)
    {
    }

    // The fields that follow live in that group of the root ("" for the root itself).
    void Group(const char* a_name) { m_cur = *a_name ? m_root.Group(a_name) : &m_root; }

    template <class T> void operator()(const char* a_key, T& a_field)
    {
        const pf_Entry* e = m_cur ? m_cur->Find(a_key) : nullptr;
        if (!e)
        {
            return;
        }
        if constexpr (IsElemList<T>::value)
        {
            using E = typename IsElemList<T>::type;
            a_field.clear();
            for (const pf_Value& v : e->values)
            {
                val_Element<E> el;
                Parse(m_origin, *e, v.low, el.m_val);
                if (v.range)
                {
                    Parse(m_origin, *e, v.high, el.m_high);
                    el.m_type = el_Range;
                }
                else
                {
                    el.m_high = el.m_val;
                    el.m_type = el_Simple;
                }
                a_field.push_back(el);
            }
        }
        else
        {
            if (e->values.size() != 1 || e->values[0].range)
            {
                Fail(m_origin, *e, "expected one value");
            }
            Parse(m_origin, *e, e->values[0].low, a_field);
        }
    }

private:
    const pf_Group& m_root;
    const pf_Group* m_cur;
    const std::string& m_origin;
};

// Visitor that writes fields into a group.
class Writer
{
public:
    explicit Writer(pf_Group& a_g) : m_root(a_g), m_cur(&a_g) {}

    void Group(const char* a_name) { m_cur = *a_name ? &m_root.Need(a_name) : &m_root; }

    template <class T> void operator()(const char* a_key, const T& a_field)
    {
        std::vector<pf_Value> vals;
        if constexpr (IsElemList<T>::value)
        {
            for (const auto& el : a_field)
            {
                if (el.m_type == el_Unknown)
                {
                    continue;
                }
                pf_Value v;
                v.low = Format(el.m_val);
                if (el.m_type == el_Range)
                {
                    v.high = Format(el.m_high);
                    v.range = true;
                }
                vals.push_back(v);
            }
        }
        else
        {
            pf_Value v;
            v.low = Format(a_field);
            vals.push_back(v);
        }
        m_cur->Set(a_key, vals);
    }

private:
    pf_Group& m_root;
    pf_Group* m_cur;
};

} // namespace cfg_io
