/*
 * Supplies small shared helpers: UUIDs, time and number text, hex output, common arguments and the
 * daemon start. A program calls cmn_StartFromCmnArgs first; without --no-daemon or a help option
 * it checks the log directory and goes through cmn_DaemonInit, and on success only the daemon
 * process comes back. The daemon then has to call cmn_DaemonReady once its start-up is done,
 * because the processes that started it wait on a pipe, kept in s_readyFd, for that signal.
 */
#include "cmn_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <random>

#include "cmn_global.h"
#include "zyn_exception.h"

cmn_UUID_t::cmn_UUID_t(const uint8_t a_bytes[16])
{
    std::memcpy(m_bytes, a_bytes, 16);
}

static int HexValue(char a_c)
{
    if (a_c >= '0' && a_c <= '9')
        return a_c - '0';
    if (a_c >= 'a' && a_c <= 'f')
        return a_c - 'a' + 10;
    if (a_c >= 'A' && a_c <= 'F')
        return a_c - 'A' + 10;
    return -1;
}

// Takes the 8-4-4-4-12 form only, in either letter case. Bytes gather in b first, so a failed
// parse leaves the old value in place.
bool cmn_UUID_t::TryParse(const std::string& a_text)
{
    if (a_text.size() != 36)
        return false;
    uint8_t b[16];
    size_t n = 0;
    for (size_t i = 0; i < 36;)
    {
        if (i == 8 || i == 13 || i == 18 || i == 23)
        {
            if (a_text[i] != '-')
                return false;
            ++i;
            continue;
        }
        // Each group has an even number of digits, so a pair does not run into a dash position and
        // the last one is read at 34 and 35. The pair "4f" gives 4 << 4 | 15 = 79.
        const int hi = HexValue(a_text[i]);
        const int lo = HexValue(a_text[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        b[n++] = static_cast<uint8_t>(hi << 4 | lo);
        i += 2;
    }
    std::memcpy(m_bytes, b, 16);
    return true;
}

void cmn_UUID_t::Parse(const std::string& a_text)
{
    if (!TryParse(a_text))
        throw zyn_Error(ie_INVALID_ARG, "Invalid UUID text", a_text);
}

std::string cmn_UUID_t::ToString() const
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(36);
    for (size_t i = 0; i < 16; ++i)
    {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            s += '-';
        s += digits[m_bytes[i] >> 4];
        s += digits[m_bytes[i] & 0xf];
    }
    return s;
}

void cmn_UUID_t::Clear()
{
    std::memset(m_bytes, 0, 16);
}

bool cmn_UUID_t::IsNull() const
{
    for (uint8_t b : m_bytes)
        if (b)
            return false;
    return true;
}

void cmn_UUID_t::Generate()
{
    std::random_device rd;
    for (size_t i = 0; i < 16; i += 4)
    {
        const uint32_t r = rd();
        std::memcpy(m_bytes + i, &r, 4);
    }
    // Marks the random bytes as a version 4 UUID: the high half of byte 6 becomes 4 and the top
    // two bits of byte 8 become 10. A byte 0xff turns into 0x4f and 0xbf respectively.
    m_bytes[6] = static_cast<uint8_t>((m_bytes[6] & 0x0f) | 0x40);
    m_bytes[8] = static_cast<uint8_t>((m_bytes[8] & 0x3f) | 0x80);
}

bool cmn_UUID_t::operator==(const cmn_UUID_t& a_o) const
{
    return std::memcmp(m_bytes, a_o.m_bytes, 16) == 0;
}

bool cmn_UUID_t::operator<(const cmn_UUID_t& a_o) const
{
    return std::memcmp(m_bytes, a_o.m_bytes, 16) < 0;
}

static std::string FormatTime(time_t a_t, const char* a_fmt)
{
    struct tm tmv;
    localtime_r(&a_t, &tmv);
    char buf[64];
    strftime(buf, sizeof buf, a_fmt, &tmv);
    return buf;
}

std::string cmn_Time::RTime2YMD() const
{
    return FormatTime(m_time, "%Y%m%d");
}

std::string cmn_Time::RTime2hms() const
{
    return FormatTime(m_time, "%H%M%S");
}

std::string cmn_Time::ToString() const
{
    return FormatTime(m_time, "%Y/%m/%d %H:%M:%S");
}

// The monotonic clock does not follow changes of the wall clock, so only differences between two
// values mean something. 2 s and 1500999 ns give 2001500.
static int64_t NowMicro()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

cmn_MicroTime::cmn_MicroTime() : m_usec(NowMicro()) {}

void cmn_MicroTime::Reset()
{
    m_usec = NowMicro();
}

std::string cmn_Num2StrImpl(int64_t a_value, bool a_hex)
{
    if (!a_hex)
        return std::to_string(a_value);
    char buf[32];
    snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(a_value));
    return buf;
}

std::string cmn_Num2StrImplU(uint64_t a_value, bool a_hex)
{
    if (!a_hex)
        return std::to_string(a_value);
    char buf[32];
    snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(a_value));
    return buf;
}

// Returns 0 for empty text, text without a leading number and overflow, so a caller cannot tell
// these from a real 0. Characters after the number are ignored: "12ab" gives 12 in decimal.
int64_t cmn_Str2Num(const std::string& a_text, bool a_hex)
{
    if (a_text.empty())
        return 0;
    errno = 0;
    char* end = nullptr;
    // Hex goes through the unsigned conversion so that all 64 bits fit: ffffffffffffffff gives -1,
    // the reverse of cmn_Num2StrImpl.
    long long v = a_hex ? static_cast<long long>(std::strtoull(a_text.c_str(), &end, 16))
                        : std::strtoll(a_text.c_str(), &end, 10);
    if (end == a_text.c_str() || errno == ERANGE)
        return 0;
    return v;
}

std::string cmn_HexToString(const void* a_data, size_t a_len)
{
    static const char digits[] = "0123456789ABCDEF";
    const auto* p = static_cast<const uint8_t*>(a_data);
    std::string s;
    s.reserve(a_len * 2);
    for (size_t i = 0; i < a_len; ++i)
    {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 0xf];
    }
    return s;
}

std::string cmn_HexToString(const std::string& a_bytes)
{
    return cmn_HexToString(a_bytes.data(), a_bytes.size());
}

std::string cmn_HexDump(const void* a_data, size_t a_len)
{
    const auto* p = static_cast<const uint8_t*>(a_data);
    std::string out;
    char buf[32];
    for (size_t off = 0; off < a_len; off += 16)
    {
        snprintf(buf, sizeof buf, "%04zx:", off);
        out += buf;
        std::string ascii;
        for (size_t i = 0; i < 16; ++i)
        {
            if (off + i < a_len)
            {
                snprintf(buf, sizeof buf, " %02X", p[off + i]);
                out += buf;
                ascii += std::isprint(p[off + i]) ? static_cast<char>(p[off + i]) : '.';
            }
            else
            {
                // Three blanks stand in for each missing byte so that the text column lines up: 18
                // bytes leave 14 gaps in the second row.
                out += "   ";
            }
        }
        out += " |" + ascii + "|\n";
    }
    return out;
}

// Help wins over --no-daemon wherever it stands, as it returns at once; unknown arguments are
// passed over without an error.
zyn_CommonArg_e zyn_ParseCmnArgs(int a_argc, char* a_argv[])
{
    if (a_argc > 0 && a_argv && a_argv[0])
    {
        const char* s = std::strrchr(a_argv[0], '/');
        g_cmn.si.progName = s ? s + 1 : a_argv[0];
    }
    zyn_CommonArg_e r = ica_NO_CMN_ARG;
    for (int i = 1; i < a_argc && a_argv; ++i)
    {
        if (!a_argv[i])
            continue;
        const std::string a = a_argv[i];
        if (a == "--help" || a == "-h")
            return ica_HELP;
        if (a == "--no-daemon")
            r = ica_NODAEMON;
    }
    return r;
}

// True means carry on; false means end the process with a_exit. When cmn_DaemonInit fails in a
// forked child, false comes back in that child, and its exit status travels up through the waiting
// processes.
bool cmn_StartFromCmnArgs(int a_argc, char* a_argv[], void (*a_usage)(), int& a_exit)
{
    switch (zyn_ParseCmnArgs(a_argc, a_argv))
    {
    case ica_HELP:
        a_usage();
        a_exit = 0;
        return false;
    case ica_NODAEMON:
        std::cout << "Note: --no-daemon specified - do not daemonize!" << std::endl;
        return true;
    case ica_NO_CMN_ARG:
    {
        // A detached daemon has no terminal: without the log directory it would leave no trace.
        const std::string missing = cmn_CheckLogDirectory();
        if (!missing.empty())
        {
            cmn_StartFailure("cannot start as a daemon: " + missing +
                             " (or start it with --no-daemon)");
            a_exit = cmn_EXIT_NO_LOG_DIR;
            return false;
        }
        try
        {
            cmn_DaemonInit();
        }
        catch (const zyn_Exception& e)
        {
            std::cerr << "ERROR: Cannot daemonize:" << std::endl << e << std::endl;
            a_exit = cmn_EXIT_DAEMON_OWN;
            return false;
        }
        catch (...)
        {
            std::cerr << "ERROR: Cannot daemonize: UNKNOWN exception" << std::endl;
            a_exit = cmn_EXIT_DAEMON_OTHER;
            return false;
        }
        return true;
    }
    }
    return true;
}

namespace
{
// The write end of the start-up pipe in a daemon whose start-up has not ended; -1 otherwise.
int s_readyFd = -1;

// The status a waiting process passes on for a child: its exit status, 128 + the signal.
int StatusOf(int a_wait)
{
    if (WIFEXITED(a_wait))
        return WEXITSTATUS(a_wait);
    return WIFSIGNALED(a_wait) ? 128 + WTERMSIG(a_wait) : 1;
}
} // namespace

// Forks twice: the first child can open a new session as it leads no process group, and the
// second, not being a session leader, does not pick up a controlling terminal. Three processes
// then exist, and only the last returns.
void cmn_DaemonInit()
{
    int fds[2];
    if (pipe(fds) != 0)
        throw zyn_SysError(errno, "Cannot make the start-up pipe of the daemon");
    pid_t pid = fork();
    if (pid < 0)
        throw zyn_SysError(errno, "Cannot fork the daemon");
    // The write end must be closed in this process too: while a copy is open here, the middle
    // process would not see the end of the pipe if the daemon died.
    if (pid > 0)
    {
        // The caller's process ends with the start-up: 0 once the daemon is ready, else the
        // daemon's own status (the middle process passes it on).
        close(fds[1]);
        close(fds[0]);
        int st = 0;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR)
        {
        }
        // _exit skips the exit handlers and stream buffers copied by fork, which must not run or
        // be flushed twice.
        _exit(StatusOf(st));
    }
    if (setsid() < 0)
        throw zyn_SysError(errno, "Cannot start a new session");
    pid = fork();
    if (pid < 0)
        throw zyn_SysError(errno, "Cannot fork the daemon");
    if (pid > 0)
    {
        close(fds[1]);
        char c = 0;
        ssize_t n;
        // Blocks until the daemon writes its byte or dies; its death closes the last write end and
        // read returns 0.
        while ((n = read(fds[0], &c, 1)) < 0 && errno == EINTR)
        {
        }
        if (n == 1)
            _exit(0);
        // The daemon ended before it was ready: its status is the start's.
        int st = 0;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR)
        {
        }
        _exit(StatusOf(st));
    }
    close(fds[0]);
    // A program the daemon executes must not inherit the write end, or the pipe would stay open
    // after the daemon's death.
    fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    s_readyFd = fds[1];
    umask(027);
    if (chdir("/") != 0)
        throw zyn_SysError(errno, "Cannot change to the root directory");
    // Standard output and error stay the caller's until the start-up ended (cmn_DaemonReady),
    // so that a failed start says why where it was started.
    const int fd = open("/dev/null", O_RDWR);
    if (fd < 0)
        throw zyn_SysError(errno, "Cannot open /dev/null");
    dup2(fd, STDIN_FILENO);
    if (fd > STDERR_FILENO)
        close(fd);
}

// Does nothing without a pending start-up pipe, as with --no-daemon or on a second call.
void cmn_DaemonReady()
{
    if (s_readyFd < 0)
        return;
    const int fd = open("/dev/null", O_RDWR);
    if (fd >= 0)
    {
        // Text buffered during start-up still has to reach the caller's output, so the flush comes
        // before the switch.
        std::cout.flush();
        std::cerr.flush();
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
        if (fd > STDERR_FILENO)
            close(fd);
    }
    // Sent after the switch of the output, because the starting command returns as soon as this
    // byte is read.
    const char c = 'R';
    while (write(s_readyFd, &c, 1) < 0 && errno == EINTR)
    {
    }
    close(s_readyFd);
    s_readyFd = -1;
}

void cmn_StartFailure(const std::string& a_text)
{
    std::cerr << g_cmn.si.progName << ": " << a_text << std::endl;
    openlog(g_cmn.si.progName.c_str(), LOG_PID, LOG_DAEMON);
    syslog(LOG_ERR, "%s", a_text.c_str());
    closelog();
}

std::string cmn_CheckLogDirectory()
{
    const std::string dir = g_cmn.dirs.log.Str();
    struct stat st;
    if (stat(dir.c_str(), &st) != 0)
        return "the log directory " + dir + " does not exist (" + std::strerror(errno) +
               "); create it, writable by the daemon's user";
    if (!S_ISDIR(st.st_mode))
        return "the log directory " + dir + " is not a directory";
    if (access(dir.c_str(), W_OK | X_OK) != 0)
        return "the log directory " + dir + " is not writable by this user (" +
               std::strerror(errno) + ")";
    return "";
}
