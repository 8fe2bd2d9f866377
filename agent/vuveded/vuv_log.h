#pragma once
// The daemon's own support layer: the debug trace (logDebugger, _dbg_, log_funcTracker), the event
// log (WriteEvent), the system information record (GetSysInfo), small file helpers and the
// operation locks (oda_Mutex, oda_MutexLock). It links no common library of the system.

#include <omnithread.h>

#include <sstream>

#include <string>
#include <sys/types.h>

enum log_Dbg_Lvl_t
{
    dbg_NONE = 0,
    dbg_LOW = 1,
    dbg_NORM = 2,
    dbg_EXTAPI = 3,
    dbg_DETAIL = 4,
    dbg_SENTINEL = 5
};

enum log_Dbg_Flags_e
{
    dbg_INOUT = 1,
    dbg_NOHEADER = 2,
    dbg_COMPACT = 4,
    dbg_THROW = 8,
    dbg_ERRORLOG = 16,
    dbg_EXTVERBOSE = 32,
    dbg_ONLYTHIS = 64
};

// "INOUT, COMPACT, ..." in the fixed order, each entry followed by ", ".
std::string _DbgFlags2Str(int a_flags);
// "NONE ", "LOW " ... "UNKNOWN ".
std::string _DbgLevel2Str(int a_level);

class logDebugger
{
public:
    logDebugger();
    virtual ~logDebugger();

    void ParseArgs(int a_argc, char** a_argv);
    void SetArgs(char a_argLevel, const std::string& a_argFile, const std::string& a_argFlags);
    bool IsActive() const { return m_active; }
    log_Dbg_Lvl_t GetLevel() const { return m_level; }
    bool IsIO() const { return (m_flags & dbg_INOUT) != 0; }
    int GetFlags() const { return m_flags; }
    // True when a message of a_level is to be composed at all.
    bool Wants(int a_level) const { return m_active && int(m_level) >= a_level; }
    void WriteHeader(std::string& a_dbgFormatted, int a_level, const char* a_fileName,
                     const char* a_fnName, long a_line) const;
    void Write(int a_level, const std::string& a_dbgFormatted);
    void Off();
    std::string getHeaderDetails(const std::string& fileName) const;
    // The per-process trace file.
    static std::string FileName();
    // Tests: back to the state at program start.
    void Reset();

private:
    bool m_active = false;
    log_Dbg_Lvl_t m_level = dbg_NONE;
    int m_flags = 0;
    std::string m_file;
    static bool m_created;
};

extern logDebugger _dbg_;

// The base name of a source path (for the line header).
const char* vuv_BaseName(const char* a_path);

// One message at level L: composed only when the trace wants it.
#define VUV_DBG(a_level, a_expr)                                                                   \
    do                                                                                             \
    {                                                                                              \
        if (_dbg_.Wants(a_level))                                                                  \
        {                                                                                          \
            std::string vuv_buf_;                                                                  \
            _dbg_.WriteHeader(vuv_buf_, (a_level), vuv_BaseName(__FILE__), __func__, __LINE__);    \
            std::ostringstream vuv_os_;                                                            \
            vuv_os_ << a_expr;                                                                     \
            vuv_buf_ += vuv_os_.str();                                                             \
            _dbg_.Write((a_level), vuv_buf_);                                                      \
        }                                                                                          \
    } while (0)

void WriteFuncIO(const std::string& fileName, const std::string& funcName, long lineNumber,
                 const std::string& direction);

class log_funcTracker
{
public:
    log_funcTracker(const char* fName, const char* file_Name, long line);
    ~log_funcTracker();
    log_funcTracker(const log_funcTracker&) = delete;
    log_funcTracker& operator=(const log_funcTracker&) = delete;

private:
    std::string funcName;
    std::string fileName;
    long lineNumber;
};

#define VUV_TRACKER(a_name) log_funcTracker vuv_tracker_(a_name, vuv_BaseName(__FILE__), __LINE__)

enum _Status_e
{
    evt_INFO = 0,
    evt_WARNING = 1,
    evt_ERROR = 2,
    evt_CRITICAL = 3
};

void WriteEvent(_Status_e a_status, const std::string& a_msg);
void writeInFile(const std::string& logStr);
// The event log file.
std::string vuv_EventLogPath();
// Tests: forget the last event (the duplicate rule starts afresh).
void vuv_ResetLastEvent();

// Outside text (client arguments, device and tool text) for an event or trace line: control
// characters and backslashes become "\xNN".
std::string vuv_Esc(const std::string& a_text);

std::string currentDateTime();
int fileExists(const char* name);
bool dirExists(const char* path);

class GetSysInfo
{
public:
    GetSysInfo();
    int m_pid;
    std::string m_userName;
    std::string m_effUserName;
    std::string m_osName;
    std::string m_osRelease;
    std::string m_osVersion;
    std::string m_machine;
    std::string m_netShortHostName;
};

extern GetSysInfo si;
extern GetSysInfo SI;

class oda_Mutex : public omni_mutex
{
public:
    oda_Mutex() = default;
    virtual ~oda_Mutex();
    void Lock() { lock(); }
    void Unlock() { unlock(); }
};

class oda_MutexLock
{
public:
    explicit oda_MutexLock(oda_Mutex& a_mutex) : m_mutex(a_mutex) { m_mutex.Lock(); }
    ~oda_MutexLock() { m_mutex.Unlock(); }
    oda_MutexLock(const oda_MutexLock&) = delete;
    oda_MutexLock& operator=(const oda_MutexLock&) = delete;

private:
    oda_Mutex& m_mutex;
};
