#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

class log_AppendFile;

// Debug levels: a level-N line is written when debugging is active at level >= N.
enum log_DbgLevel_t
{
    dbg_NONE = 0,
    dbg_LOW = 1,
    dbg_NORM = 2,
    dbg_EXTAPI = 3,
    dbg_DETAIL = 4
};
// Error-stream levels.
enum log_Level_e
{
    log_NOTE = 1,
    log_WARNING = 2,
    log_ERROR = 3
};
// Event statuses.
enum evt_Status_e
{
    evt_INFO = 0,
    evt_WARNING = 1,
    evt_ERROR = 2,
    evt_CRITICAL = 3
};
// Components that write events.
enum log_Component_e
{
    cmp_UNKNOWN = 0,
    cmp_RM = 5,
    cmp_BEA = 6,
    cmp_TEST = 99
};

const char* log_DbgLevelName(int a_level);
const char* log_LevelName(int a_level);
const char* evt_StatusName(int a_status);
const char* log_ComponentName(int a_component);

// One per source unit.
class log_FileID
{
public:
    explicit log_FileID(const char* a_file);
    const char* GetName() const { return m_name; }

private:
    const char* m_name; // base name inside the literal
};

// Identity of a traced function; a function-local static, built once.
class log_FunctionID
{
public:
    log_FunctionID(const char* a_function, const char* a_class, const log_FileID& a_file,
                   int a_line);
    log_FunctionID(const char* a_function, const char* a_class, const char* a_file, int a_line);

    void SetLine(int a_line) const { m_line.store(a_line, std::memory_order_relaxed); }
    int GetLine() const { return m_line.load(std::memory_order_relaxed); }
    const std::string& GetFunction() const { return m_function; }
    const std::string& GetClass() const { return m_class; }
    const std::string& GetFile() const { return m_file; }
    // "Class::Function", or "Function" without a class.
    const std::string& GetName() const { return m_name; }

private:
    std::string m_function;
    std::string m_class;
    std::string m_file;
    std::string m_name;
    mutable std::atomic<int> m_line;
};

// Scoped entry and exit trace at dbg_DETAIL.
// True while the debug output writes dbg_DETAIL lines (kept by log_Debugger::Start and Stop):
// a tracer of a function that runs while nothing is traced costs one load.
extern std::atomic<bool> g_log_detailTraced;

class log_FunctionTracer
{
public:
    explicit log_FunctionTracer(const log_FunctionID& a_id)
        : m_id(a_id), m_traced(g_log_detailTraced.load(std::memory_order_relaxed))
    {
        if (m_traced)
            Enter(std::string());
    }
    log_FunctionTracer(const log_FunctionID& a_id, const std::string& a_args)
        : m_id(a_id), m_traced(g_log_detailTraced.load(std::memory_order_relaxed))
    {
        if (m_traced)
            Enter(a_args);
    }
    ~log_FunctionTracer()
    {
        if (m_traced)
            Leave();
    }
    log_FunctionTracer(const log_FunctionTracer&) = delete;
    log_FunctionTracer& operator=(const log_FunctionTracer&) = delete;

    const log_FunctionID& GetFunctionID() const { return m_id; }

private:
    void Enter(const std::string& a_args);
    void Leave();

    const log_FunctionID& m_id;
    bool m_traced;
};

// Receives finished lines; installed by tests in place of the file.
class log_LineSink
{
public:
    virtual ~log_LineSink() = default;
    virtual void WriteLine(int a_level, const std::string& a_line) = 0;
};

// Debug output. Lines go to the trace file (or an installed sink).
class log_Debugger
{
public:
    log_Debugger();
    ~log_Debugger();

    bool IsActive() const { return m_active.load(std::memory_order_relaxed); }
    int GetLevel() const { return m_level.load(std::memory_order_relaxed); }
    // True when a line of this level is to be written.
    bool Wants(int a_level) const { return IsActive() && GetLevel() >= a_level; }

    // Switches output on at a level (1-4). An empty file name selects the default trace file
    // <log>/debug/<program>.trc.
    void Start(int a_level, const std::string& a_file = "");
    void Stop();
    const std::string& GetFileName() const { return m_fileName; }

    void WriteHeader(std::ostream& a_os, int a_level, const log_FunctionID& a_id, int a_line) const;
    void Write(int a_level, const std::ostringstream& a_os);
    void Write(int a_level, const std::string& a_line);

    // Installs a sink (nullptr restores the file); returns the previous one.
    log_LineSink* SetSink(log_LineSink* a_sink);

private:
    std::atomic<bool> m_active;
    std::atomic<int> m_level;
    std::mutex m_mutex;
    std::string m_fileName;
    log_AppendFile* m_file;
    log_LineSink* m_sink;
};

// Reads the debug setting (TLX_DEBUG level, TLX_DEBUG_FILE) and starts debug output when set.
void dbg_On();

// The error stream: one line per message, to <log>/<program>.err when the log directory exists,
// to stderr otherwise.
class log_ErrorStream
{
public:
    log_ErrorStream();
    ~log_ErrorStream();

    bool IsBroken() const { return m_broken.load(std::memory_order_relaxed); }
    void SetBroken(bool a_broken) { m_broken.store(a_broken); }
    // Writes to this file from now on ("" = back to the default).
    void Open(const std::string& a_file);

    void Write(int a_level, const std::string& a_text, const log_FunctionID* a_id, int a_line);
    log_LineSink* SetSink(log_LineSink* a_sink);

private:
    std::atomic<bool> m_broken;
    std::mutex m_mutex;
    std::string m_fileName;
    log_AppendFile* m_file;
    bool m_opened;
    log_LineSink* m_sink;
};

// Option bit of log_Output: also copy the line to the debug output when it is active.
constexpr int log_TO_DEBUG = 1;

void log_Output(log_ErrorStream& a_stream, int a_level, int a_options, const std::string& a_text,
                const log_FunctionTracer& a_tracer, int a_line);
void log_Output(log_ErrorStream& a_stream, int a_level, int a_options, const std::string& a_text,
                const log_FunctionID& a_id, int a_line);
void log_Output(log_ErrorStream& a_stream, int a_level, int a_options, const std::string& a_text);

// One event as the sinks see it.
struct log_Event
{
    evt_Status_e status = evt_INFO;
    std::string text;
    std::string category;
    uint64_t jobId = 0;
    std::string object;
    std::string qualifier;
    int component = cmp_UNKNOWN;
};

class log_EventSink
{
public:
    virtual ~log_EventSink() = default;
    virtual void WriteEvent(const log_Event& a_event) = 0;
};

// Process-wide event state: component, qualifier, file and sink.
class log_EventLogger
{
public:
    static void SetQualifier(const std::string& a_qualifier);
    static std::string GetQualifier();
    static log_EventSink* SetSink(log_EventSink* a_sink);
    // Event file: <log>/tlx_events.log unless set here.
    static void SetFileName(const std::string& a_file);
    static std::string GetFileName();
    static void Write(const log_Event& a_event);
    // The line written to the event file for an event.
    static std::string FormatLine(const log_Event& a_event);
};

// Opens the event log of a process for its lifetime. a_name replaces the component's tag when not
// empty; a_multiProcess marks components that run several processes: their tag carries the pid.
class log_EventLog
{
public:
    log_EventLog(log_Component_e a_component, const std::string& a_name, bool a_multiProcess);
    ~log_EventLog();
    log_EventLog(const log_EventLog&) = delete;
    log_EventLog& operator=(const log_EventLog&) = delete;
};

void log_WriteEvent(evt_Status_e a_status, const std::string& a_text,
                    const std::string& a_category = "", uint64_t a_jobId = 0,
                    const std::string& a_object = "");
// Without a status: evt_INFO.
void log_WriteEvent(const std::string& a_text, const std::string& a_category = "",
                    uint64_t a_jobId = 0, const std::string& a_object = "");

// Test capture of events, error-stream and debug lines; restores the previous sink when destroyed.
class log_EventCapture : public log_EventSink
{
public:
    log_EventCapture();
    ~log_EventCapture() override;
    void WriteEvent(const log_Event& a_event) override;
    std::vector<log_Event> Events() const;
    size_t Count() const;
    void Clear();

private:
    mutable std::mutex m_mutex;
    std::vector<log_Event> m_events;
    log_EventSink* m_previous;
};

struct log_CapturedLine
{
    int level;
    std::string line;
};

class log_LineCapture : public log_LineSink
{
public:
    void WriteLine(int a_level, const std::string& a_line) override;
    std::vector<log_CapturedLine> Lines() const;
    size_t Count() const;
    // True when some line contains the text.
    bool Contains(const std::string& a_text) const;
    void Clear();

private:
    mutable std::mutex m_mutex;
    std::vector<log_CapturedLine> m_lines;
};

class log_ErrorCapture : public log_LineCapture
{
public:
    log_ErrorCapture();
    ~log_ErrorCapture() override;

private:
    log_LineSink* m_previous;
};

// Captures debug output; starts it at a_level for its lifetime.
class log_DebugCapture : public log_LineCapture
{
public:
    explicit log_DebugCapture(int a_level = dbg_DETAIL);
    ~log_DebugCapture() override;

private:
    log_LineSink* m_previous;
    bool m_wasActive;
    int m_oldLevel;
};

// Tracing and debug macros. log_FUNC_m declares the function identity s_fnID_ and the tracer
// tracer_ that the other macros use.
#define log_FUNC_m(a_fn)                                                                           \
    static const log_FunctionID s_fnID_(#a_fn, "", __FILE__, __LINE__);                            \
    log_FunctionTracer tracer_(s_fnID_)

#define log_FUNC_CLS_m(a_cls, a_fn)                                                                \
    static const log_FunctionID s_fnID_(#a_fn, #a_cls, __FILE__, __LINE__);                        \
    log_FunctionTracer tracer_(s_fnID_)

// The message is only built when the line will be written.
#define log_DBG_m(a_level, a_text)                                                                 \
    do                                                                                             \
    {                                                                                              \
        if (g_cmn.dbg.Wants(a_level))                                                              \
        {                                                                                          \
            std::ostringstream dbg_os_;                                                            \
            g_cmn.dbg.WriteHeader(dbg_os_, (a_level), s_fnID_, __LINE__);                          \
            dbg_os_ << a_text;                                                                     \
            g_cmn.dbg.Write((a_level), dbg_os_);                                                   \
        }                                                                                          \
    } while (0)

// Error-stream line, unless the stream is broken. The _ID_ form names the function by its
// identity, for code that runs inside a servant frame (which holds the tracer).
#define log_ERR_ID_m(a_id, a_level, a_text)                                                        \
    do                                                                                             \
    {                                                                                              \
        if (!g_cmn.err.IsBroken())                                                                 \
        {                                                                                          \
            std::ostringstream err_os_;                                                            \
            err_os_ << a_text;                                                                     \
            log_Output(g_cmn.err, (a_level), log_TO_DEBUG, err_os_.str(), (a_id), __LINE__);       \
        }                                                                                          \
    } while (0)
#define log_ERR_m(a_level, a_text) log_ERR_ID_m(tracer_, a_level, a_text)
