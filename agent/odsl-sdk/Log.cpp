/*
 * Writes the client's log through log4cxx into a dated file with a rolling policy. Log builds
 * layout, policy and appender in its constructor; if that throws, logger stays null and OutputLog
 * quietly drops lines, and exceptions while writing are swallowed too. LOG_OUT formats text with
 * ConvertVarArgToString before handing it to OutputLog, and SetProgramName supplies the file
 * prefix. The appender calls Prune from writeHeader, which relies on the date pattern chosen in
 * the constructor to tell old files from new.
 */
#include "Log.h"

#include "oda_paths.h"

#include <log4cxx/helpers/loglog.h>
#include <log4cxx/helpers/pool.h>
#include <log4cxx/patternlayout.h>
#include <log4cxx/rolling/timebasedrollingpolicy.h>

#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <dirent.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace log4cxx;

IMPLEMENT_LOG4CXX_OBJECT(DailyRollingAndAutoDeleteFileAppender)

DailyRollingAndAutoDeleteFileAppender::DailyRollingAndAutoDeleteFileAppender(
    const std::string& a_patternPath)
    : m_patternPath(a_patternPath)
{
}

void DailyRollingAndAutoDeleteFileAppender::Prune() const
{
    // Empty after the default constructor. An empty prefix would match every file in the working
    // directory, and the surplus would be deleted.
    if (m_patternPath.empty())
        return;
    size_t slash = m_patternPath.rfind('/');
    std::string dirPath = slash == std::string::npos ? "." : m_patternPath.substr(0, slash);
    std::string prefix =
        slash == std::string::npos ? m_patternPath : m_patternPath.substr(slash + 1);
    DIR* dir = ::opendir(dirPath.c_str());
    if (!dir)
        return;
    // Sorted by name. After the common prefix comes the date as year, month, day, so name order is
    // age order and begin() is the oldest.
    std::map<std::string, std::string> files;
    while (dirent* e = ::readdir(dir))
    {
        std::string name = e->d_name;
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0)
            continue;
        std::string full = dirPath + "/" + name;
        struct stat st;
        if (::lstat(full.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
            continue;
        files[name] = full;
    }
    ::closedir(dir);
    // With 22 files the two oldest go. A failed unlink must leave the loop, since the map would
    // stop shrinking.
    while (files.size() > FILES_KEPT)
    {
        if (::unlink(files.begin()->second.c_str()) != 0)
            return; // the next opening tries again
        files.erase(files.begin());
    }
}

void DailyRollingAndAutoDeleteFileAppender::writeHeader(helpers::Pool& a_pool)
{
    Prune();
    RollingFileAppender::writeHeader(a_pool);
}

Log* Log::getInstance()
{
    // Made once, thread-safe, and never destroyed: logging stays usable until the process ends.
    static Log* const s_log = []
    {
        Log* log = new Log(oda_Path("/var/log/sony/odaudf/"));
        // Called on the new object rather than through LOG_OUT, which would enter getInstance
        // again while its static is still being made.
        log->WriteStartBlock();
        return log;
    }();
    return s_log;
}

Log::Log(const std::string& a_directory, const std::string& a_loggerName)
{
    // Has to come before base is built from programName. A later SetProgramName does not change
    // the file name already chosen.
    SetProgramName("VIDOvevovuZED");
    std::string dir = a_directory;
    if (dir.empty() || dir.back() != '/')
        dir += '/';
    std::string base = dir + programName;
    try
    {
        helpers::LogLog::setQuietMode(true);
        // The logging library creates missing directories; a path that cannot be a directory
        // or an unwritable one turns logging off.
        if (::access(dir.c_str(), F_OK) == 0 && ::access(dir.c_str(), W_OK) != 0)
            throw std::runtime_error("log directory not writable");
        struct stat st;
        // The trailing slash is cut off because stat on a plain file with a slash after it fails,
        // and the check would be missed.
        if (::stat(dir.substr(0, dir.size() - 1).c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
            throw std::runtime_error("log directory is not a directory");
        DailyRollingAndAutoDeleteFileAppenderPtr appender(
            new DailyRollingAndAutoDeleteFileAppender(base));
        appender->setLayout(
            LayoutPtr(new PatternLayout(LOG4CXX_STR("[%-5p] [%d{HH:mm:ss.SSS}] [%t] %m%n"))));
        rolling::TimeBasedRollingPolicyPtr policy(new rolling::TimeBasedRollingPolicy());
        policy->setFileNamePattern(base + ".%d{yyyyMMdd}.log");
        appender->setRollingPolicy(policy);
        appender->setFile(LOG4CXX_STR(""));
        appender->setAppend(true);
        helpers::Pool pool;
        appender->activateOptions(pool);
        Logger::getRootLogger()->setLevel(Level::getDebug());
        LoggerPtr l = Logger::getLogger(a_loggerName);
        l->addAppender(appender);
        logger = l;
        m_appender = appender;
    }
    catch (...)
    {
        logger = nullptr;
        m_appender = nullptr;
    }
}

Log::~Log()
{
    // log4cxx keeps the named logger beyond this object; an appender left on it would also receive
    // the lines of a later Log of the same name.
    if (logger && m_appender)
        logger->removeAppender(m_appender);
}

void Log::SetProgramName(const std::string& a_path)
{
    std::string name = a_path;
    size_t pos = name.rfind('\\');
    if (pos != std::string::npos)
        name.erase(0, pos + 1);
    pos = name.rfind('/');
    if (pos != std::string::npos)
        name.erase(0, pos + 1);
    // Only the last extension goes: "/opt/x/tool.v2.bin" becomes "tool.v2".
    pos = name.rfind('.');
    if (pos != std::string::npos)
        name.erase(pos);
    programName = name;
}

void Log::OutputLog(LOG_LEVEL a_level, const char* a_txt)
{
    if (!logger || a_level < LOG_LEVEL_ERROR || a_level > LOG_LEVEL_TRACE || !a_txt)
        return;
    LevelPtr level;
    switch (a_level)
    {
    case LOG_LEVEL_ERROR:
        level = Level::getError();
        break;
    case LOG_LEVEL_WARN:
        level = Level::getWarn();
        break;
    case LOG_LEVEL_INFO:
        level = Level::getInfo();
        break;
    case LOG_LEVEL_DEBUG:
        level = Level::getDebug();
        break;
    default:
        level = Level::getTrace();
        break;
    }
    try
    {
        if (logger->isEnabledFor(level))
            logger->forcedLog(level, std::string(a_txt));
    }
    catch (...)
    {
    }
}

void Log::OutputLog(LOG_LEVEL a_level, const std::string& a_msg)
{
    OutputLog(a_level, a_msg.c_str());
}

std::string Log::ConvertVarArgToString(const char* a_format, ...)
{
    char buf[2048];
    va_list args;
    va_start(args, a_format);
    int n = std::vsnprintf(buf, sizeof buf, a_format, args);
    va_end(args);
    return n < 0 ? std::string() : std::string(buf);
}

std::string Log::ConvertVarArgToString(const wchar_t* a_format, ...)
{
    wchar_t buf[2048];
    va_list args;
    va_start(args, a_format);
    int n = std::vswprintf(buf, 2048, a_format, args);
    va_end(args);
    // vswprintf returns a negative value also when the text does not fit, unlike vsnprintf. The
    // NUL keeps wcslen inside the buffer.
    if (n < 0)
        buf[2047] = L'\0';
    const std::size_t len = std::wcslen(buf);
    std::string out(len + 1, '\0');
    std::size_t bytes = std::wcstombs(&out[0], buf, len);
    if (bytes == static_cast<std::size_t>(-1))
        return std::string();
    out.resize(bytes);
    return out;
}

void Log::WriteStartBlock()
{
    OutputLog(LOG_LEVEL_INFO,
              ConvertVarArgToString("=== Start Process (Version %s)=== NON DLL BUILD", "02.00.1"));
}

std::string Log::Escape(const std::string& a_text)
{
    std::string out;
    // Unsigned matters: as signed char, bytes from 0x80 up would compare below 0x20 and UTF-8 text
    // would be escaped.
    for (unsigned char c : a_text)
    {
        if (c < 0x20 || c == 0x7f)
        {
            // Room for the backslash, x, two digits and NUL. A newline becomes \x0A, so outside
            // text cannot start a log line of its own.
            char esc[5];
            std::snprintf(esc, sizeof esc, "\\x%02X", c);
            out += esc;
        }
        else
            out += static_cast<char>(c);
    }
    return out;
}
