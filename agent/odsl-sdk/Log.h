#pragma once
// The library client's log: one file per day below "/var/log/sony/odaudf/" through log4cxx,
// at most 20 of them kept. Set-up failures turn logging off silently.

#include <log4cxx/logger.h>
#include <log4cxx/rolling/rollingfileappender.h>

#include <string>

enum LOG_LEVEL
{
    LOG_LEVEL_ERROR = 0,
    LOG_LEVEL_WARN = 1,
    LOG_LEVEL_INFO = 2,
    LOG_LEVEL_DEBUG = 3,
    LOG_LEVEL_TRACE = 4,
};

// The logging library's object macros name its helpers unqualified.
namespace helpers = log4cxx::helpers;

// A rolling appender on a time-based policy whose file name is the dated file itself; each
// time it opens a file it deletes the oldest files of its name prefix beyond 20.
class DailyRollingAndAutoDeleteFileAppender : public log4cxx::rolling::RollingFileAppender
{
public:
    DECLARE_LOG4CXX_OBJECT(DailyRollingAndAutoDeleteFileAppender)
    BEGIN_LOG4CXX_CAST_MAP()
    LOG4CXX_CAST_ENTRY(DailyRollingAndAutoDeleteFileAppender)
    LOG4CXX_CAST_ENTRY_CHAIN(log4cxx::rolling::RollingFileAppender)
    END_LOG4CXX_CAST_MAP()

    static constexpr std::size_t FILES_KEPT = 20;

    DailyRollingAndAutoDeleteFileAppender() = default;
    // a_patternPath: directory and name prefix of the log files, without date and extension.
    explicit DailyRollingAndAutoDeleteFileAppender(const std::string& a_patternPath);

    // Deletes the oldest files of the prefix so that at most FILES_KEPT remain.
    void Prune() const;

protected:
    void writeHeader(log4cxx::helpers::Pool& a_pool) override;

private:
    std::string m_patternPath;
};
LOG4CXX_PTR_DEF(DailyRollingAndAutoDeleteFileAppender);

class Log
{
public:
    virtual ~Log();

    // The process's log, made on first use.
    static Log* getInstance();

    // A log writing into a_directory (tests); getInstance uses the system's directory.
    explicit Log(const std::string& a_directory, const std::string& a_loggerName = "ODS");

    void SetProgramName(const std::string& a_path);
    const std::string& GetProgramName() const { return programName; }
    void OutputLog(LOG_LEVEL a_level, const char* a_txt);
    void OutputLog(LOG_LEVEL a_level, const std::string& a_msg);
    // printf into 2,048 bytes; longer output is cut at 2,047 characters.
    std::string ConvertVarArgToString(const char* a_format, ...)
        __attribute__((format(printf, 2, 3)));
    std::string ConvertVarArgToString(const wchar_t* a_format, ...);
    void WriteStartBlock();
    bool IsActive() const { return logger != nullptr; }
    // Outside text for a log line: control characters become "\xNN".
    static std::string Escape(const std::string& a_text);

private:
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    log4cxx::LoggerPtr logger;
    std::string programName;
    DailyRollingAndAutoDeleteFileAppenderPtr m_appender;
};

// Formats and logs one line: LOG_OUT(LOG_LEVEL_INFO, "<INFO> x %d", n).
#define LOG_OUT(level, ...)                                                                        \
    Log::getInstance()->OutputLog((level), Log::getInstance()->ConvertVarArgToString(__VA_ARGS__))
