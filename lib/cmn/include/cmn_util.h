#pragma once

#include <sys/time.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <type_traits>

// A 16-byte UUID. Text form: 36 characters, lower-case "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
// it is part of on-media file names and never changes.
class cmn_UUID_t
{
public:
    cmn_UUID_t() { Clear(); }
    // Raises zyn_Error ie_INVALID_ARG for a text that is not a UUID.
    explicit cmn_UUID_t(const std::string& a_text) { Parse(a_text); }
    explicit cmn_UUID_t(const uint8_t a_bytes[16]);
    cmn_UUID_t& operator=(const std::string& a_text)
    {
        Parse(a_text);
        return *this;
    }

    void Parse(const std::string& a_text);
    // False (and unchanged) for a text that is not a UUID.
    bool TryParse(const std::string& a_text);
    std::string ToString() const;
    void Clear();
    bool IsNull() const;
    // A new random (version 4) UUID.
    void Generate();
    static cmn_UUID_t New()
    {
        cmn_UUID_t u;
        u.Generate();
        return u;
    }

    const uint8_t* GetBytes() const { return m_bytes; }
    static constexpr size_t Size() { return 16; }

    bool operator==(const cmn_UUID_t& a_o) const;
    bool operator!=(const cmn_UUID_t& a_o) const { return !(*this == a_o); }
    bool operator<(const cmn_UUID_t& a_o) const;

private:
    uint8_t m_bytes[16];
};

// A point in time, seconds (local time in the texts).
class cmn_Time
{
public:
    cmn_Time() : m_time(std::time(nullptr)) {}
    explicit cmn_Time(time_t a_time) : m_time(a_time) {}
    time_t GetTime_t() const { return m_time; }
    // "YYYYMMDD" and "hhmmss".
    std::string RTime2YMD() const;
    std::string RTime2hms() const;
    // "YYYY/MM/DD hh:mm:ss".
    std::string ToString() const;

private:
    time_t m_time;
};

// A microsecond clock reading; differences are durations.
class cmn_MicroTime
{
public:
    cmn_MicroTime(); // now
    explicit cmn_MicroTime(int64_t a_usec) : m_usec(a_usec) {}
    void Reset(); // to now
    int64_t GetMicroSec() const { return m_usec; }
    time_t GetTime_t() const { return static_cast<time_t>(m_usec / 1000000); }
    // The time since this reading.
    cmn_MicroTime Elapsed() const { return cmn_MicroTime() - *this; }
    cmn_MicroTime operator-(const cmn_MicroTime& a_o) const
    {
        return cmn_MicroTime(m_usec - a_o.m_usec);
    }
    operator int64_t() const { return m_usec; }

private:
    int64_t m_usec;
};

// Decimal text of a number; a_hex: "0x" and lower-case hexadecimal instead.
std::string cmn_Num2StrImpl(int64_t a_value, bool a_hex);
std::string cmn_Num2StrImplU(uint64_t a_value, bool a_hex);
template <typename T> std::string cmn_Num2Str(T a_value, bool a_hex = false)
{
    static_assert(std::is_integral<T>::value || std::is_enum<T>::value, "integer expected");
    if constexpr (std::is_enum<T>::value)
    {
        return cmn_Num2StrImpl(static_cast<int64_t>(a_value), a_hex);
    }
    else if constexpr (std::is_signed<T>::value)
    {
        return cmn_Num2StrImpl(static_cast<int64_t>(a_value), a_hex);
    }
    else
    {
        return cmn_Num2StrImplU(static_cast<uint64_t>(a_value), a_hex);
    }
}

// Leading decimal number of a text (blanks and a sign allowed); "" and non-numbers give 0.
// a_hex: the text is hexadecimal (with or without "0x").
int64_t cmn_Str2Num(const std::string& a_text, bool a_hex = false);

// Upper-case hexadecimal digits of the bytes, in byte order.
std::string cmn_HexToString(const void* a_data, size_t a_len);
std::string cmn_HexToString(const std::string& a_bytes);
// Hexadecimal dump, 16 bytes a line: "0000: 41 42 ... |AB..|".
std::string cmn_HexDump(const void* a_data, size_t a_len);

// Common command-line arguments.
enum zyn_CommonArg_e
{
    ica_NO_CMN_ARG = 0,
    ica_HELP = 1,
    ica_NODAEMON = 2
};
// Sets g_cmn.si.progName from argv[0]; "--help"/"-h" give ica_HELP, "--no-daemon" ica_NODAEMON.
zyn_CommonArg_e zyn_ParseCmnArgs(int a_argc, char* a_argv[]);
// Detaches from the terminal (fork, setsid, fork, chdir "/", standard input to /dev/null).
// The caller's process waits for the start-up: it exits 0 once the daemon calls cmn_DaemonReady,
// and with the daemon's own exit status (128 + signal) when the daemon ends before. Standard
// output and error stay the caller's until then. Failures raise zyn_SysError in the process that
// saw them.
void cmn_DaemonInit();
// The daemon's start-up ended: standard output and error go to /dev/null and the caller's
// process exits 0. Does nothing in a process that did not detach (or called it already).
void cmn_DaemonReady();
// Why a start failed, said where an operator looks: standard error ("<program>: text") and the
// system log (syslog, LOG_DAEMON, LOG_ERR).
void cmn_StartFailure(const std::string& a_text);
// "" when the log directory (g_cmn.dirs.log) exists and this user may write there; else what is
// wrong with it.
std::string cmn_CheckLogDirectory();
// A daemon's first step: parses the common arguments and daemonises unless "--no-daemon" is
// given. Answers true to go on; false when the program ends with a_exit: 0 after a_usage for
// help, 19 when a daemon would have no log directory (said by cmn_StartFailure), 20 when
// daemonising raised an own exception, 22 when it failed otherwise.
constexpr int cmn_EXIT_NO_LOG_DIR = 19;
constexpr int cmn_EXIT_DAEMON_OWN = 20;
constexpr int cmn_EXIT_DAEMON_OTHER = 22;
bool cmn_StartFromCmnArgs(int a_argc, char* a_argv[], void (*a_usage)(), int& a_exit);
