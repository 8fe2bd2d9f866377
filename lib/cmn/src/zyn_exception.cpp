/*
 * Formats, logs, copies and rethrows the base exception. The friendly text behind what() and the
 * line for the error stream both ask the virtual ClassName, so an override in a derived class
 * shows in them.
 */
#include "zyn_exception.h"

#include <cstring>
#include <sstream>

#include "cmn_global.h"

zyn_BaseException::zyn_BaseException(int a_code, const std::string& a_context,
                                     const std::string& a_detailed, bool a_log)
    : m_code(a_code), m_context(a_context), m_detailed(a_detailed)
{
    // During this constructor ClassName resolves to the base version, so a line logged from here
    // names zyn_BaseException even for a derived object.
    if (a_log)
        LogRaised();
}

zyn_BaseException::~zyn_BaseException() = default;

const char* zyn_BaseException::ClassName() const
{
    return "zyn_BaseException";
}

zyn_BaseException* zyn_BaseException::Clone() const
{
    return new zyn_BaseException(*this);
}

void zyn_BaseException::Rethrow() const
{
    // Throws a copy of the static type; a derived class must override this, as well as Clone, to
    // keep its own type and fields.
    throw *this;
}

std::string zyn_BaseException::GetFriendly() const
{
    std::ostringstream os;
    os << m_context;
    if (!m_detailed.empty())
        os << (m_context.empty() ? "" : ": ") << m_detailed;
    const bool sys = std::strcmp(ClassName(), "zyn_SysError") == 0;
    os << (m_context.empty() && m_detailed.empty() ? "" : " ") << '(';
    if (sys)
    {
        char buf[128];
        // Needs the GNU strerror_r, which returns the text and may leave buf untouched.
        os << "errno " << m_code << ": " << strerror_r(m_code, buf, sizeof buf);
    }
    else
    {
        const char* name = zyn_ErrorCodeName(m_code);
        if (*name)
            os << name << ' ';
        os << m_code;
    }
    os << ')';
    return os.str();
}

const char* zyn_BaseException::what() const noexcept
{
    try
    {
        // Built once and kept in the object, which keeps the returned pointer valid after the
        // call.
        if (m_what.empty())
            m_what = GetFriendly();
    }
    catch (...)
    {
        return "zyn_BaseException";
    }
    return m_what.c_str();
}

void zyn_BaseException::LogRaised() const
{
    if (g_cmn.err.IsBroken())
        return;
    std::ostringstream os;
    os << *this;
    g_cmn.err.Write(log_ERROR, os.str(), nullptr, 0);
}

std::ostream& operator<<(std::ostream& a_os, const zyn_BaseException& a_ex)
{
    return a_os << a_ex.ClassName() << ' ' << a_ex.GetError() << " [" << a_ex.GetContext() << "] ["
                << a_ex.GetDetailed() << ']';
}
