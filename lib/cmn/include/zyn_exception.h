/*
 * Carries a failure as a code and two texts, context and detail, in a class tree whose branches
 * can be caught separately. A constructor stores the three values and, when its flag is set, calls
 * LogRaised; a handler then reads them through the getters of the base. To cross a thread
 * boundary, the catching side keeps a Clone and the other side calls Rethrow on it. Two macros
 * generate the constructors and the type-dependent overrides, which each concrete class needs for
 * itself.
 */
#pragma once

#include <cstdint>
#include <exception>
#include <ostream>
#include <string>

#include "zyn_errorcode.h"

// Own exceptions. Hierarchy:
//   zyn_BaseException
//     zyn_Exception
//       zyn_Error          (zyn_DBException of the database library derives from it)
//       zyn_SysError       (code = system error number)
//       zyn_InternalError  (not a zyn_Error)
//       zyn_DFError        (carries a block offset)
// Every constructor takes a trailing flag: true writes the exception to the error stream
// at log_ERROR when it is raised.
class zyn_BaseException : public std::exception
{
public:
    // The derived classes here pass false for a_log and call LogRaised from their own constructor
    // body instead. A virtual call made while this constructor runs would still reach the
    // zyn_BaseException versions.
    zyn_BaseException(int a_code, const std::string& a_context, const std::string& a_detailed,
                      bool a_log = false);
    ~zyn_BaseException() override;

    // For a zyn_SysError the result is an errno value in the enum's type, not one of the ie_
    // constants.
    zyn_ErrorCode_e GetError() const { return static_cast<zyn_ErrorCode_e>(m_code); }
    const std::string& GetContext() const { return m_context; }
    const std::string& GetDetailed() const { return m_detailed; }
    // One line for operators: context, detail and the code.
    std::string GetFriendly() const;
    const char* what() const noexcept override;

    // Class name as it appears in the stream form ("zyn_Error").
    virtual const char* ClassName() const;
    // Copies keep the dynamic type; used to carry a failure from one thread to another.
    virtual zyn_BaseException* Clone() const;
    // Throws a copy, so the object it is called on still belongs to its holder: a pointer obtained
    // from Clone has to be deleted even after Rethrow.
    [[noreturn]] virtual void Rethrow() const;

protected:
    // Called as the last step of construction, when code, texts and the members of the class are
    // set. From a constructor body, virtual calls such as ClassName resolve to the class being
    // built.
    void LogRaised() const;

private:
    int m_code;
    std::string m_context;
    std::string m_detailed;
    // Mutable so that a const member function can fill it in.
    mutable std::string m_what;
};

std::ostream& operator<<(std::ostream& a_os, const zyn_BaseException& a_ex);

// Overrides that depend on the static type of *this. Both new a_cls(*this) and throw *this copy as
// the class they are written in, so a derived class that omits this macro is cloned and rethrown
// as its parent and loses its own members. The macro leaves the access level unchanged and must
// stand in a public section.
#define zyn_EXCEPTION_COMMON_m(a_cls)                                                              \
    const char* ClassName() const override                                                         \
    {                                                                                              \
        return #a_cls;                                                                             \
    }                                                                                              \
    zyn_BaseException* Clone() const override                                                      \
    {                                                                                              \
        return new a_cls(*this);                                                                   \
    }                                                                                              \
    [[noreturn]] void Rethrow() const override                                                     \
    {                                                                                              \
        throw *this;                                                                               \
    }

class zyn_Exception : public zyn_BaseException
{
public:
    // Matches a call whose third argument is a bool: (code, context, true) sets the flag and
    // leaves the detail empty.
    zyn_Exception(int a_code, const std::string& a_context, bool a_log = false)
        : zyn_BaseException(a_code, a_context, "", false)
    {
        if (a_log)
            LogRaised();
    }
    zyn_Exception(int a_code, const std::string& a_context, const std::string& a_detailed,
                  bool a_log = false)
        : zyn_BaseException(a_code, a_context, a_detailed, false)
    {
        if (a_log)
            LogRaised();
    }
    // Needed for string literals: a pointer converts to bool by a standard conversion, which beats
    // the user-defined one to std::string. Without this overload (code, context, "text") would
    // pick the bool constructor, drop the text and log. A null pointer becomes an empty detail.
    zyn_Exception(int a_code, const std::string& a_context, const char* a_detailed,
                  bool a_log = false)
        : zyn_BaseException(a_code, a_context, a_detailed ? a_detailed : "", false)
    {
        if (a_log)
            LogRaised();
    }
    // A zyn_Exception copy of any own exception (code and texts).
    explicit zyn_Exception(const zyn_BaseException& a_other)
        : zyn_BaseException(a_other.GetError(), a_other.GetContext(), a_other.GetDetailed(), false)
    {
    }
    zyn_EXCEPTION_COMMON_m(zyn_Exception)
};

// The same three overloads for a direct child of zyn_Exception. Each passes false upwards and logs
// in its own body, so an exception is logged once and under its final class. A null a_detailed is
// passed on and turned into an empty text by zyn_Exception.
#define zyn_EXCEPTION_CTORS_m(a_cls)                                                               \
    a_cls(int a_code, const std::string& a_context, bool a_log = false)                            \
        : zyn_Exception(a_code, a_context, "", false)                                              \
    {                                                                                              \
        if (a_log)                                                                                 \
            LogRaised();                                                                           \
    }                                                                                              \
    a_cls(int a_code, const std::string& a_context, const std::string& a_detailed,                 \
          bool a_log = false)                                                                      \
        : zyn_Exception(a_code, a_context, a_detailed, false)                                      \
    {                                                                                              \
        if (a_log)                                                                                 \
            LogRaised();                                                                           \
    }                                                                                              \
    a_cls(int a_code, const std::string& a_context, const char* a_detailed, bool a_log = false)    \
        : zyn_Exception(a_code, a_context, a_detailed, false)                                      \
    {                                                                                              \
        if (a_log)                                                                                 \
            LogRaised();                                                                           \
    }

class zyn_Error : public zyn_Exception
{
public:
    zyn_EXCEPTION_CTORS_m(zyn_Error) zyn_EXCEPTION_COMMON_m(zyn_Error)
};

// A handler for zyn_Error lets this pass; it takes one for zyn_Exception or zyn_BaseException to
// catch it.
class zyn_InternalError : public zyn_Exception
{
public:
    zyn_EXCEPTION_CTORS_m(zyn_InternalError) zyn_EXCEPTION_COMMON_m(zyn_InternalError)
};

// The code is the system error number (errno).
class zyn_SysError : public zyn_Exception
{
public:
    zyn_EXCEPTION_CTORS_m(zyn_SysError) zyn_EXCEPTION_COMMON_m(zyn_SysError)
};

class zyn_DFError : public zyn_Exception
{
public:
    // The offset comes before the flag and has no default. With four arguments, a trailing true
    // would become block offset 1 and nothing would be logged.
    zyn_DFError(int a_code, const std::string& a_context, const std::string& a_detailed,
                uint32_t a_blockOffset, bool a_log = false)
        : zyn_Exception(a_code, a_context, a_detailed, false), m_blockOffset(a_blockOffset)
    {
        if (a_log)
            LogRaised();
    }
    uint32_t GetBlockOffset() const { return m_blockOffset; }
    // The copy made by Clone or Rethrow includes m_blockOffset, because the macro names this
    // class.
    zyn_EXCEPTION_COMMON_m(zyn_DFError)

        private : uint32_t m_blockOffset;
};
