/*
 * Writes two separate logs. A trace line is composed by VUV_DBG or a log_funcTracker, gets its
 * header from WriteHeader and goes through logDebugger::Write to standard output or a per-process
 * file, once SetArgs has switched the trace on. An event goes from WriteEvent through writeInFile
 * to the event log, whatever the trace settings are. Both files grow through AppendFile and begin
 * with a heading built from the GetSysInfo records. Each has its own mutex, so writing one does
 * not hold up the other.
 */
#include "vuv_log.h"

#include "oda_paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <mutex>

namespace
{
const char* const s_stars = "***************************************************************";
const char* const s_lvlLetter[] = {"", "L", "N", "A", "D"};

std::mutex m_onOff_x; // the append to the trace file
std::mutex m;         // the duplicate check and the append of an event
// Guarded by m; holds the bare message, without time or status word, so that repeats compare
// equal.
std::string last_log_msg;

// Hands the whole text to one write on an O_APPEND descriptor, so it lands at the end of the file
// even when another process appends too. A short write counts as failure, and close comes first in
// the return so the descriptor is released either way.
bool AppendFile(const std::string& a_path, const std::string& a_text)
{
    const int fd = oda_OpenNoFollow(a_path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, a_text.data(), a_text.size()) == ssize_t(a_text.size());
    return ::close(fd) == 0 && ok;
}

std::string UserName(uid_t a_uid, const char* a_fallback)
{
    struct passwd pw;
    struct passwd* res = nullptr;
    char buf[4096];
    if (::getpwuid_r(a_uid, &pw, buf, sizeof buf, &res) == 0 && res != nullptr)
        return pw.pw_name;
    return a_fallback;
}

unsigned ThreadNumber()
{
    return unsigned(::syscall(SYS_gettid)) & 0xFFFFFFFFu;
}
} // namespace

// The system information is built first, so the trace's destructor can still use it.
GetSysInfo si;
GetSysInfo SI;
bool logDebugger::m_created = false;
logDebugger _dbg_;

std::string _DbgFlags2Str(int a_flags)
{
    static const std::pair<int, const char*> order[] = {{dbg_INOUT, "INOUT, "},
                                                        {dbg_COMPACT, "COMPACT, "},
                                                        {dbg_NOHEADER, "NOHEADER, "},
                                                        {dbg_THROW, "THROW, "},
                                                        {dbg_ERRORLOG, "ERRORLOG, "},
                                                        {dbg_EXTVERBOSE, "VERBOSE_EXTERNAL, "},
                                                        {dbg_ONLYTHIS, "ONLY THIS LEVEL, "}};
    std::string s;
    for (const auto& o : order)
        if (a_flags & o.first)
            s += o.second;
    return s;
}

std::string _DbgLevel2Str(int a_level)
{
    static const char* const names[] = {"NONE ", "LOW ", "NORM ", "EXTAPI ", "DETAIL "};
    return a_level >= 0 && a_level <= 4 ? names[a_level] : "UNKNOWN ";
}

const char* vuv_BaseName(const char* a_path)
{
    const char* slash = std::strrchr(a_path, '/');
    return slash ? slash + 1 : a_path;
}

logDebugger::logDebugger()
{
    m_created = true;
}

logDebugger::~logDebugger()
{
    if (!m_active)
        return;
    Write(m_level,
          std::string("\n\n") + s_stars + "\n Debugging completed automatically by destructor. ");
    Off();
}

void logDebugger::Reset()
{
    m_active = false;
    m_level = dbg_NONE;
    m_flags = 0;
    m_file.clear();
}

void logDebugger::ParseArgs(int a_argc, char** a_argv)
{
    // A missing value or one starting with '-' reads as empty, so a following option is not taken
    // for a value. In "--dbg n - c" the '-' holds the place of the file: level NORM, standard
    // output, compact headers.
    auto arg = [&](int a_p) -> std::string
    {
        if (a_p >= a_argc || a_argv[a_p] == nullptr || a_argv[a_p][0] == '-')
            return std::string();
        return a_argv[a_p];
    };
    for (int p = 1; p < a_argc; ++p)
    {
        if (a_argv[p] == nullptr || std::strcmp(a_argv[p], "--dbg") != 0)
            continue;
        const std::string level = arg(p + 1);
        SetArgs(level.empty() ? '\0' : level[0], arg(p + 2), arg(p + 3));
    }
}

// Letters work in either case and unknown ones are ignored. A second call replaces the file but
// adds its flags to the earlier ones. The trace goes on even at dbg_NONE: messages from dbg_LOW up
// then stay silent, yet with flag 'i' function entries and exits are still written.
void logDebugger::SetArgs(char a_argLevel, const std::string& a_argFile,
                          const std::string& a_argFlags)
{
    switch (a_argLevel)
    {
    case 'l':
    case 'L':
        m_level = dbg_LOW;
        break;
    case 'n':
    case 'N':
        m_level = dbg_NORM;
        break;
    case 'a':
    case 'A':
        m_level = dbg_EXTAPI;
        break;
    case 'd':
    case 'D':
        m_level = dbg_DETAIL;
        break;
    default:
        break;
    }
    m_file = a_argFile;
    for (char c : a_argFlags)
    {
        switch (c)
        {
        case 'c':
        case 'C':
            m_flags |= dbg_COMPACT;
            break;
        case 'e':
        case 'E':
            m_flags |= dbg_ERRORLOG;
            break;
        case 'i':
        case 'I':
            m_flags |= dbg_INOUT;
            break;
        case 'n':
        case 'N':
            m_flags |= dbg_NOHEADER;
            break;
        case 'o':
        case 'O':
            m_flags |= dbg_ONLYTHIS;
            break;
        case 't':
        case 'T':
            m_flags |= dbg_THROW;
            break;
        case 'v':
        case 'V':
            m_flags |= dbg_EXTVERBOSE;
            break;
        default:
            break;
        }
    }
    m_active = true;
}

// Appends to a_dbgFormatted and leaves it untouched when no header is due. The compact form drops
// the process number and the source position.
void logDebugger::WriteHeader(std::string& a_dbgFormatted, int a_level, const char* a_fileName,
                              const char* a_fnName, long a_line) const
{
    // Wants also lets through the levels below m_level; dbg_ONLYTHIS drops them here and again in
    // Write. With the trace at dbg_NORM, a dbg_LOW message passes Wants and ends there.
    if ((m_flags & dbg_ONLYTHIS) && a_level != int(m_level))
        return;
    // dbg_COMPACT wins when both flags are set.
    if ((m_flags & dbg_NOHEADER) && !(m_flags & dbg_COMPACT))
        return;
    std::string prefix = "[";
    if (a_level >= 1 && a_level <= 4)
        prefix += std::string(s_lvlLetter[a_level]) + " ";
    char num[64];
    if (m_flags & dbg_COMPACT)
    {
        std::snprintf(num, sizeof num, "%06u ", ThreadNumber());
        a_dbgFormatted += prefix + num + currentDateTime() + "] ";
        return;
    }
    std::snprintf(num, sizeof num, "%06u %06u ", unsigned(::getpid()), ThreadNumber());
    a_dbgFormatted += prefix + num + currentDateTime() + "; " + a_fileName + "::" + a_fnName + ":" +
                      std::to_string(a_line) + " ] ";
}

// The process number is read at each call: DaemonInit forks after si was filled, and the file must
// carry the daemon's own number.
std::string logDebugger::FileName()
{
    return oda_Path("/var/opt/tlx/log/debug/") + "tlx-oda_" + std::to_string(::getpid()) + ".log";
}

void logDebugger::Write(int a_level, const std::string& a_dbgFormatted)
{
    if ((m_flags & dbg_ONLYTHIS) && a_level != int(m_level))
        return;
    // A leading '.' only selects the file; its path comes from FileName, not from m_file.
    if (m_file.empty() || m_file[0] != '.')
    {
        std::cout << a_dbgFormatted << std::flush;
        return;
    }
    const std::string file = FileName();
    // Covers the existence check as well as the append, or two threads could both find no file and
    // write the heading twice. A file removed while the daemon runs is begun again with a heading.
    std::lock_guard<std::mutex> lock(m_onOff_x);
    std::string text;
    if (!fileExists(file.c_str()))
        text = getHeaderDetails(file);
    text += a_dbgFormatted + "\n";
    AppendFile(file, text);
}

void logDebugger::Off()
{
    if (!m_active)
        return;
    // Written at m_level, so dbg_ONLYTHIS cannot filter the closing lines out.
    Write(m_level, std::string("\n\n") + s_stars + "\n Debug log file completed at " +
                       currentDateTime() + "\n" + s_stars);
    m_active = false;
}

std::string logDebugger::getHeaderDetails(const std::string& fileName) const
{
    if (m_file.empty() || m_file[0] != '.' || fileExists(fileName.c_str()))
        return std::string();
    std::string h;
    h += std::string(s_stars) + "\n";
    h += " Debug log file \n\n";
    h += " Created          : " + currentDateTime() + "\n";
    h += " User             : " + si.m_userName + " (effective    : " + si.m_effUserName + ")\n";
    h += " OS               : " + si.m_osName + " (" + si.m_osRelease + "," + si.m_osVersion +
         ") on " + si.m_machine + "\n";
    h += " PID              : " + std::to_string(::getpid()) + "\n";
    h += " Debug params     : level: " + _DbgLevel2Str(m_level) +
         " flags: " + _DbgFlags2Str(m_flags) + "\n";
    h += std::string(s_stars) + "\n";
    return h;
}

void WriteFuncIO(const std::string& fileName, const std::string& funcName, long lineNumber,
                 const std::string& direction)
{
    if (!_dbg_.IsActive() || !_dbg_.IsIO())
        return;
    // The trace's own level gets the line past dbg_ONLYTHIS.
    const int level = _dbg_.GetLevel();
    std::string buf;
    _dbg_.WriteHeader(buf, level, fileName.c_str(), funcName.c_str(), lineNumber);
    buf += direction + funcName;
    _dbg_.Write(level, buf);
}

log_funcTracker::log_funcTracker(const char* fName, const char* file_Name, long line)
    : funcName(fName), fileName(file_Name), lineNumber(line)
{
    WriteFuncIO(fileName, funcName, lineNumber, " ==> ");
}

// Runs on each way out of the scope, an exception included, and reports the line where the tracker
// was built.
log_funcTracker::~log_funcTracker()
{
    WriteFuncIO(fileName, funcName, lineNumber, " <== ");
}

std::string vuv_EventLogPath()
{
    return oda_Path("/var/opt/tlx/log/tlx_oda.log");
}

void vuv_ResetLastEvent()
{
    std::lock_guard<std::mutex> lock(m);
    last_log_msg.clear();
}

// Takes no lock of its own; WriteEvent holds m around it, which keeps the check for the heading
// and the append together.
void writeInFile(const std::string& logStr)
{
    const std::string file = vuv_EventLogPath();
    std::string text;
    if (!fileExists(file.c_str()))
    {
        text += std::string(s_stars) + "\n";
        text += " ODA Event log file \n\n";
        text += " Created          : " + currentDateTime() + "\n";
        text +=
            " User             : " + SI.m_userName + " (effective    : " + SI.m_effUserName + ")\n";
        text += " OS               : " + SI.m_osName + " (" + SI.m_osRelease + "," +
                SI.m_osVersion + ") on " + SI.m_machine + "\n";
        text += " PID              : " + std::to_string(SI.m_pid) + "\n";
        text += std::string(s_stars) + "\n";
    }
    text += logStr;
    AppendFile(file, text);
}

// Drops a message equal to the one directly before it, whatever the status: A, A, B, A is logged
// as A, B, A. The text is noted before the write, so a repeat is dropped even when the first could
// not be written.
void WriteEvent(_Status_e a_status, const std::string& a_msg)
{
    static const char* const words[] = {"", "WARNING: ", "ERROR: ", "CRITICAL ERROR: "};
    std::lock_guard<std::mutex> lock(m);
    if (a_msg == last_log_msg)
        return;
    last_log_msg = a_msg;
    // A status out of range is logged as evt_INFO, which keeps the index inside words.
    const int s = a_status >= evt_INFO && a_status <= evt_CRITICAL ? a_status : evt_INFO;
    try
    {
        writeInFile("[" + currentDateTime() + ", " + SI.m_netShortHostName + " " + "] " + words[s] +
                    a_msg + "\n");
    }
    catch (...)
    {
        // An event that cannot be written is lost; the operation goes on.
    }
}

// Backslashes are escaped too, so the result is unambiguous: a newline becomes \x0A, while the
// four typed characters \x0A become \x5Cx0A. Bytes from 0x80 up pass unchanged, which keeps UTF-8
// text intact.
std::string vuv_Esc(const std::string& a_text)
{
    std::string out;
    out.reserve(a_text.size());
    for (unsigned char c : a_text)
    {
        if (c < 0x20 || c == 0x7F || c == '\\')
        {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02X", c);
            out += b;
        }
        else
            out += char(c);
    }
    return out;
}

std::string currentDateTime()
{
    const std::time_t now = std::time(nullptr);
    struct tm t;
    ::localtime_r(&now, &t);
    char buf[80];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %X", &t);
    return buf;
}

// Uses lstat, so a symbolic link counts as existing even when its target is gone; dirExists
// follows links.
int fileExists(const char* name)
{
    struct stat st;
    return name != nullptr && ::lstat(name, &st) == 0 ? 1 : 0;
}

bool dirExists(const char* path)
{
    struct stat st;
    return path != nullptr && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

GetSysInfo::GetSysInfo()
    : m_pid(int(::getpid())), m_userName(UserName(::getuid(), "ERROR: Cannot get username")),
      m_effUserName(UserName(::geteuid(), "ERROR: Cannot get Effective username"))
{
    struct utsname u;
    if (::uname(&u) == 0)
    {
        m_osName = u.sysname;
        m_osRelease = u.release;
        m_osVersion = u.version;
        m_machine = u.machine;
        const std::string node = u.nodename;
        // Keeps the part before the first dot: "node1.lan" gives "node1", and a name without a dot
        // stays whole.
        m_netShortHostName = node.substr(0, node.find('.'));
    }
}

oda_Mutex::~oda_Mutex() = default;
