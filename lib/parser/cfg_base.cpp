/*
 * Converts configuration values between text entries and typed fields, and reads and writes the
 * header entries of a file. The header methods hand each field to cfg_io::Reader or
 * cfg_io::Writer, whose templates pick the FromText or ToText overload by type. FromText reports
 * bad text through a_ok; Parse then calls Fail, which raises with the origin, line and key. Group
 * conversion raises here, so a record with groups must override it.
 */
#include "cfg_base.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <sstream>

cfg_Base::~cfg_Base() = default;

void cfg_Base::ConvertGroup(const pf_Group&)
{
    pf_RaiseError(pf_NO_SUBGROUP, "");
}

void cfg_Base::WriteToStream(std::ostream&) const {}

void cfg_Base::RevertGroup(pf_Group&) const
{
    pf_RaiseError(pf_NO_SUBGROUP, "");
}

void cfg_Base::ReadHeader(const pf_File& a_file)
{
    cfg_io::Reader r(a_file.Root(), a_file.Origin());
    // Starts from the current type because a missing entry leaves the variable as it is. Parse
    // checks the range of an int32_t but not of an enumeration.
    int32_t type = m_fileType;
    r("file_type", type);
    m_fileType = static_cast<zyn_CfgFileType_e>(type);
    r("file_version", m_fileVersion);
    r("file_date", m_fileDate);
    r("file_user", m_fileUser);
}

void cfg_Base::WriteHeader(pf_File& a_file, const std::string& a_user) const
{
    // The date is written in UTC; the record's own m_fileDate and m_fileUser stay unchanged.
    time_t now = time(nullptr);
    struct tm tmv;
    gmtime_r(&now, &tmv);
    char date[32];
    strftime(date, sizeof(date), "%Y-%m-%d %H:%M:%S", &tmv);
    cfg_io::Writer w(a_file.Root());
    w("file_type", static_cast<int32_t>(m_fileType));
    w("file_version", m_fileVersion);
    w("file_date", std::string(date));
    w("file_user", a_user);
}

namespace cfg_io
{

void Fail(const std::string& a_origin, const pf_Entry& a_e, const std::string& a_what)
{
    pf_RaiseError(pf_PARSER_ERROR, a_origin + ", line " + std::to_string(a_e.line) + ": entry '" +
                                       a_e.key + "': " + a_what);
}

void FromText(const std::string& a_text, std::string& a_out, bool& a_ok)
{
    a_out = a_text;
    a_ok = true;
}

void FromText(const std::string& a_text, bool& a_out, bool& a_ok)
{
    a_ok = true;
    if (a_text == "yes" || a_text == "true" || a_text == "1")
    {
        a_out = true;
    }
    else if (a_text == "no" || a_text == "false" || a_text == "0")
    {
        a_out = false;
    }
    else
    {
        a_ok = false;
    }
}

void FromText(const std::string& a_text, int64_t& a_out, bool& a_ok)
{
    errno = 0;
    char* end = nullptr;
    // Base 0 takes "0x10" as 16 and also "010" as octal 8. Overflow shows in errno, trailing text
    // such as "12x" in *end.
    long long v = strtoll(a_text.c_str(), &end, 0);
    a_ok = !a_text.empty() && errno == 0 && end && *end == '\0';
    a_out = v;
}

void FromText(const std::string& a_text, uint64_t& a_out, bool& a_ok)
{
    errno = 0;
    char* end = nullptr;
    unsigned long long v = strtoull(a_text.c_str(), &end, 0);
    // strtoull would turn "-1" into the largest value instead of failing, so a leading minus is
    // refused here.
    a_ok = !a_text.empty() && a_text[0] != '-' && errno == 0 && end && *end == '\0';
    a_out = v;
}

void FromText(const std::string& a_text, double& a_out, bool& a_ok)
{
    errno = 0;
    char* end = nullptr;
    double v = strtod(a_text.c_str(), &end);
    a_ok = !a_text.empty() && errno == 0 && end && *end == '\0';
    a_out = v;
}

std::string ToText(const std::string& a_v)
{
    return a_v;
}

std::string ToText(bool a_v)
{
    return a_v ? "yes" : "no";
}

std::string ToText(int64_t a_v)
{
    return std::to_string(a_v);
}

std::string ToText(uint64_t a_v)
{
    return std::to_string(a_v);
}

std::string ToText(double a_v)
{
    std::ostringstream os;
    // 17 significant digits let a double read back as the same value.
    os.precision(17);
    os << a_v;
    return os.str();
}

} // namespace cfg_io
