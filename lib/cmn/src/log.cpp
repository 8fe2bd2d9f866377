/*
 * Formats and routes three kinds of output: debug lines, error lines and events. Each kind goes,
 * under its own mutex, to an installed sink or else as one line to a file that is opened on the
 * first write. Events that cannot be written fall back to the error stream, and error lines fall
 * back to standard error; once that fails too, the stream counts as broken and writes nothing
 * more. The capture classes install themselves as sinks and restore the previous sink when
 * destroyed. As the mutex is held during a sink call, a sink must not write to the same output.
 */
#include "log.h"
#include "log_limits.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "cmn_global.h"
#include "cmn_thread.h"
#include "log_internal.h"

std::string log_TimeStamp(bool a_micro)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tmv;
    localtime_r(&tv.tv_sec, &tmv);
    char buf[64];
    size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tmv);
    if (a_micro)
        snprintf(buf + n, sizeof buf - n, ".%06ld", static_cast<long>(tv.tv_usec));
    return buf;
}

bool log_DirExists(const std::string& a_path)
{
    struct stat st;
    return stat(a_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Opens the file when a_fd is negative and leaves the descriptor with the caller, after a failed
// write as well. The newline joins the buffer first so that line and end normally go out in one
// write, which O_APPEND places at the end of the file.
bool log_AppendLine(int& a_fd, const std::string& a_file, const std::string& a_line)
{
    if (a_fd < 0)
    {
        a_fd = open(a_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
        if (a_fd < 0)
            return false;
    }
    std::string l = a_line;
    l += '\n';
    const char* p = l.data();
    size_t left = l.size();
    while (left > 0)
    {
        ssize_t w = write(a_fd, p, left);
        if (w < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += w;
        left -= static_cast<size_t>(w);
    }
    return true;
}

// Keeps one descriptor open between lines and changes it when the name changes. It has no lock, so
// the callers hold their own mutex around it.
bool log_AppendFile::Append(const std::string& a_file, const std::string& a_line)
{
    if (m_fd >= 0 && a_file != m_name)
        Close();
    m_name = a_file;
    if (log_AppendLine(m_fd, a_file, a_line))
        return true;
    // Closing after a failure makes the next call open the file anew.
    Close();
    return false;
}

void log_AppendFile::Close()
{
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
}

const char* log_DbgLevelName(int a_level)
{
    switch (a_level)
    {
    case dbg_LOW:
        return "LOW";
    case dbg_NORM:
        return "NORM";
    case dbg_EXTAPI:
        return "EXTAPI";
    case dbg_DETAIL:
        return "DETAIL";
    default:
        return "NONE";
    }
}

const char* log_LevelName(int a_level)
{
    switch (a_level)
    {
    case log_NOTE:
        return "NOTE";
    case log_WARNING:
        return "WARNING";
    case log_ERROR:
        return "ERROR";
    default:
        return "LEVEL?";
    }
}

const char* evt_StatusName(int a_status)
{
    switch (a_status)
    {
    case evt_INFO:
        return "INFO";
    case evt_WARNING:
        return "WARNING";
    case evt_ERROR:
        return "ERROR";
    case evt_CRITICAL:
        return "CRITICAL";
    default:
        return "STATUS?";
    }
}

const char* log_ComponentName(int a_component)
{
    switch (a_component)
    {
    case cmp_RM:
        return "RM";
    case cmp_BEA:
        return "BEA";
    case cmp_TEST:
        return "TEST";
    default:
        return "TLX";
    }
}

static const char* BaseName(const char* a_file)
{
    if (!a_file)
        return "";
    const char* s = std::strrchr(a_file, '/');
    return s ? s + 1 : a_file;
}

log_FileID::log_FileID(const char* a_file) : m_name(BaseName(a_file)) {}

log_FunctionID::log_FunctionID(const char* a_function, const char* a_class,
                               const log_FileID& a_file, int a_line)
    : log_FunctionID(a_function, a_class, a_file.GetName(), a_line)
{
}

log_FunctionID::log_FunctionID(const char* a_function, const char* a_class, const char* a_file,
                               int a_line)
    : m_function(a_function ? a_function : ""), m_class(a_class ? a_class : ""),
      m_file(BaseName(a_file)), m_line(a_line)
{
    m_name = m_class.empty() ? m_function : m_class + "::" + m_function;
}

// Start sets this when the level in force is dbg_DETAIL, and Stop clears it.
std::atomic<bool> g_log_detailTraced{false};

void log_FunctionTracer::Enter(const std::string& a_args)
{
    if (!g_cmn.dbg.Wants(dbg_DETAIL))
    {
        m_traced = false;
        return;
    }
    std::ostringstream os;
    g_cmn.dbg.WriteHeader(os, dbg_DETAIL, m_id, m_id.GetLine());
    os << "> " << a_args;
    g_cmn.dbg.Write(dbg_DETAIL, os);
}

// Asks Wants again because tracing may have stopped since Enter. A failure to build or write the
// line is swallowed, so that tracing does not change how the traced function ends.
void log_FunctionTracer::Leave()
{
    if (!g_cmn.dbg.Wants(dbg_DETAIL))
        return;
    try
    {
        std::ostringstream os;
        g_cmn.dbg.WriteHeader(os, dbg_DETAIL, m_id, m_id.GetLine());
        os << "<";
        g_cmn.dbg.Write(dbg_DETAIL, os);
    }
    catch (...)
    {
    }
}

log_Debugger::log_Debugger()
    : m_active(false), m_level(0), m_file(new log_AppendFile), m_sink(nullptr)
{
}

log_Debugger::~log_Debugger()
{
    delete m_file;
}

// Levels are clamped, so 0 starts at dbg_LOW; turning output off is left to Stop. An empty name
// picks the program's .trc file in the debug directory. A new name takes effect at the next write,
// where Append closes the old file.
void log_Debugger::Start(int a_level, const std::string& a_file)
{
    std::lock_guard<std::mutex> l(m_mutex);
    std::string file = a_file;
    if (file.empty())
        file = (g_cmn.dirs.dbg + (g_cmn.si.progName + ".trc")).Str();
    m_fileName = file;
    if (a_level < dbg_LOW)
        a_level = dbg_LOW;
    if (a_level > dbg_DETAIL)
        a_level = dbg_DETAIL;
    // The level is stored before m_active, so a thread that sees the debugger become active also
    // sees the new level.
    m_level.store(a_level);
    m_active.store(true);
    g_log_detailTraced.store(a_level >= dbg_DETAIL);
}

void log_Debugger::Stop()
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_active.store(false);
    g_log_detailTraced.store(false);
    m_file->Close();
}

// Builds "time pid.thread Dlevel name(file:line) " in the caller's stream, without m_mutex; the
// thread part is the number from SelfNumber, not a system id.
void log_Debugger::WriteHeader(std::ostream& a_os, int a_level, const log_FunctionID& a_id,
                               int a_line) const
{
    a_os << log_TimeStamp(true) << ' ' << getpid() << '.' << cmn_Thread::SelfNumber() << " D"
         << a_level << ' ' << a_id.GetName() << '(' << a_id.GetFile() << ':' << a_line << ") ";
}

void log_Debugger::Write(int a_level, const std::ostringstream& a_os)
{
    Write(a_level, a_os.str());
}

// The level is not checked here, which is why callers ask Wants first. A sink comes before the
// m_active test, so it gets lines even from a stopped debugger.
void log_Debugger::Write(int a_level, const std::string& a_line)
{
    std::lock_guard<std::mutex> l(m_mutex);
    if (m_sink)
    {
        m_sink->WriteLine(a_level, a_line);
        return;
    }
    if (!m_active.load())
        return;
    m_file->Append(m_fileName, a_line);
}

// The caller keeps ownership and gets the old sink back to restore it later. Write calls the sink
// under the same mutex, so once this returns the old sink is no longer in use.
log_LineSink* log_Debugger::SetSink(log_LineSink* a_sink)
{
    std::lock_guard<std::mutex> l(m_mutex);
    log_LineSink* old = m_sink;
    m_sink = a_sink;
    return old;
}

// Debugging starts only for a positive number in TLX_DEBUG; atoi turns other text into 0, which
// leaves it off.
void dbg_On()
{
    const std::string level = cmn_GetEnvVariable("TLX_DEBUG");
    const int n = level.empty() ? 0 : atoi(level.c_str());
    if (n <= 0)
        return;
    g_cmn.dbg.Start(n, cmn_GetEnvVariable("TLX_DEBUG_FILE"));
}

log_ErrorStream::log_ErrorStream()
    : m_broken(false), m_file(new log_AppendFile), m_opened(false), m_sink(nullptr)
{
}

log_ErrorStream::~log_ErrorStream()
{
    delete m_file;
}

// An empty name goes back to the default file that Write picks.
void log_ErrorStream::Open(const std::string& a_file)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_file->Close();
    m_fileName = a_file;
    m_opened = !a_file.empty();
}

void log_ErrorStream::Write(int a_level, const std::string& a_text, const log_FunctionID* a_id,
                            int a_line)
{
    if (IsBroken())
        return;
    // The line is built before the lock is taken, so threads wait only for the output itself; two
    // lines may therefore land out of time order.
    std::ostringstream os;
    os << log_TimeStamp(true) << ' ' << getpid() << '.' << cmn_Thread::SelfNumber() << ' '
       << log_LevelName(a_level) << ' ';
    if (a_id)
        os << a_id->GetName() << '(' << a_id->GetFile() << ':' << a_line << ") ";
    else
        os << "- ";
    os << a_text;
    const std::string line = os.str();

    std::lock_guard<std::mutex> l(m_mutex);
    if (m_sink)
    {
        m_sink->WriteLine(a_level, line);
        return;
    }
    std::string file = m_fileName;
    // Without an opened file the default is looked up at each write, so the log directory counts
    // as soon as it exists; until then file is empty and the line goes to standard error.
    if (!m_opened)
    {
        const std::string dir = g_cmn.dirs.log.Str();
        if (log_DirExists(dir))
            file = (g_cmn.dirs.log + (g_cmn.si.progName + ".err")).Str();
    }
    if (!file.empty() && m_file->Append(file, line))
        return;
    // With a valid descriptor log_AppendLine opens nothing, so the empty name is not used. Only a
    // failure here, the last resort, marks the stream as broken.
    int fd = STDERR_FILENO;
    if (!log_AppendLine(fd, "", line))
        m_broken.store(true);
}

log_LineSink* log_ErrorStream::SetSink(log_LineSink* a_sink)
{
    std::lock_guard<std::mutex> l(m_mutex);
    log_LineSink* old = m_sink;
    m_sink = a_sink;
    return old;
}

void log_Output(log_ErrorStream& a_stream, int a_level, int a_options, const std::string& a_text,
                const log_FunctionID& a_id, int a_line)
{
    if (a_stream.IsBroken())
        return;
    a_stream.Write(a_level, a_text, &a_id, a_line);
    if ((a_options & log_TO_DEBUG) && g_cmn.dbg.Wants(dbg_LOW))
    {
        std::ostringstream os;
        g_cmn.dbg.WriteHeader(os, dbg_LOW, a_id, a_line);
        os << log_LevelName(a_level) << ": " << a_text;
        g_cmn.dbg.Write(dbg_LOW, os);
    }
}

void log_Output(log_ErrorStream& a_stream, int a_level, int a_options, const std::string& a_text,
                const log_FunctionTracer& a_tracer, int a_line)
{
    log_Output(a_stream, a_level, a_options, a_text, a_tracer.GetFunctionID(), a_line);
}

// Without a function there is no header for a debug line, so the options have no effect.
void log_Output(log_ErrorStream& a_stream, int a_level, int /*a_options*/,
                const std::string& a_text)
{
    a_stream.Write(a_level, a_text, nullptr, 0);
}

namespace
{
// One instance serves the whole process, and mutex guards the other fields. The sink is borrowed,
// not owned.
struct EventState
{
    std::mutex mutex;
    int component = cmp_UNKNOWN;
    std::string tag = "TLX";
    std::string qualifier;
    std::string fileName;
    log_AppendFile file;
    log_EventSink* sink = nullptr;
};

EventState& Events()
{
    static EventState* s = new EventState; // lives past static destruction of users
    return *s;
}

// Length of the valid UTF-8 sequence at a_s[a_i] (2 to 4 bytes: no overlong form, surrogate or
// code point above U+10FFFF); 0 when there is none.
std::size_t Utf8Length(const std::string& a_s, std::size_t a_i)
{
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(a_s[a_i + k]); };
    const unsigned char c = at(0);
    std::size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF; // range of the second byte
    // C0 and C1 could only begin overlong forms, so two-byte leads start at C2. The narrowed
    // second-byte ranges below do the rest: E0 80 would be overlong, ED A0 a surrogate and F4 90
    // above U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF)
    {
        n = 2;
    }
    else if (c >= 0xE0 && c <= 0xEF)
    {
        n = 3;
        if (c == 0xE0)
            lo = 0xA0;
        if (c == 0xED)
            hi = 0x9F;
    }
    else if (c >= 0xF0 && c <= 0xF4)
    {
        n = 4;
        if (c == 0xF0)
            lo = 0x90;
        if (c == 0xF4)
            hi = 0x8F;
    }
    else
    {
        return 0;
    }
    // The length test must come first, as it keeps at(1) and the loop inside the string.
    if (a_i + n > a_s.size() || at(1) < lo || at(1) > hi)
        return 0;
    for (std::size_t k = 2; k < n; ++k)
        if (at(k) < 0x80 || at(k) > 0xBF)
            return 0;
    return n;
}

// One field of an event line, at most a_max bytes: line breaks become blanks, the separator a
// slash, and every other control character (outside text may carry terminal escapes: C0, DEL
// and the C1 controls U+0080-U+009F) and every byte that is not part of valid UTF-8 (a raw 0x9B
// is a terminal's CSI) its visible form "\xHH". A longer field is cut at a character and ends in
// "[...]".
std::string OneLine(const std::string& a_s, std::size_t a_max)
{
    static const char* const c_hex = "0123456789ABCDEF";
    static const char c_cut[] = "[...]";
    // room is what is left for text once the marker's 5 bytes are set aside. With a_max 8 it is 3:
    // "abcdefghij" passes 8 at the ninth letter, falls back to cutAt 3 and becomes "abc[...]".
    const std::size_t room = a_max > sizeof(c_cut) - 1 ? a_max - (sizeof(c_cut) - 1) : 0;
    std::string r;
    r.reserve(std::min(a_s.size(), a_max));
    const auto escaped = [&](unsigned char c)
    {
        std::string h = "\\x";
        h += c_hex[c >> 4];
        h += c_hex[c & 0xf];
        return h;
    };
    std::size_t cutAt = 0; // the last piece boundary that leaves room for the marker
    for (std::size_t i = 0; i < a_s.size();)
    {
        if (r.size() <= room)
            cutAt = r.size();
        const unsigned char c = static_cast<unsigned char>(a_s[i]);
        std::size_t used = 1;
        if (c == '\n' || c == '\r')
        {
            r += ' ';
        }
        else if (c == '|')
        {
            r += '/';
        }
        else if (c < 0x20 || c == 0x7f)
        {
            r += escaped(c);
        }
        else if (c < 0x80)
        {
            r += char(c);
        }
        else if (const std::size_t n = Utf8Length(a_s, i); n == 0)
        {
            // Only this one byte is used up, so a valid character right after a broken byte is
            // kept.
            r += escaped(c);
        }
        else if (c == 0xC2 && static_cast<unsigned char>(a_s[i + 1]) <= 0x9F)
        {
            // C2 9B, for example, becomes "\xC2\x9B".
            r += escaped(c) + escaped(static_cast<unsigned char>(a_s[i + 1])); // C1 control
            used = 2;
        }
        else
        {
            r.append(a_s, i, n);
            used = n;
        }
        i += used;
        if (r.size() > a_max)
        {
            r.resize(cutAt);
            r += c_cut;
            break;
        }
    }
    return r;
}
} // namespace

void log_EventLogger::SetQualifier(const std::string& a_qualifier)
{
    std::lock_guard<std::mutex> l(Events().mutex);
    Events().qualifier = a_qualifier;
}

std::string log_EventLogger::GetQualifier()
{
    std::lock_guard<std::mutex> l(Events().mutex);
    return Events().qualifier;
}

log_EventSink* log_EventLogger::SetSink(log_EventSink* a_sink)
{
    std::lock_guard<std::mutex> l(Events().mutex);
    log_EventSink* old = Events().sink;
    Events().sink = a_sink;
    return old;
}

// Closes the old file at once; an empty name selects tlx_events.log in the log directory.
void log_EventLogger::SetFileName(const std::string& a_file)
{
    std::lock_guard<std::mutex> l(Events().mutex);
    EventState& s = Events();
    s.file.Close();
    s.fileName = a_file;
}

std::string log_EventLogger::GetFileName()
{
    std::lock_guard<std::mutex> l(Events().mutex);
    return Events().fileName.empty() ? (g_cmn.dirs.log + "tlx_events.log").Str()
                                     : Events().fileName;
}

// Gives nine fields split by '|'. OneLine removes that sign and line breaks from the free text, so
// a reader can split a line by it.
static std::string FormatEvent(const log_Event& a_event, const std::string& a_tag)
{
    std::ostringstream os;
    // Every line fits one atomic pipe write (PIPE_BUF 4096) with the fixed fields.
    os << log_TimeStamp(false) << '|' << OneLine(a_tag, log_EVENT_FIELD_MAX) << '|' << getpid()
       << '|' << evt_StatusName(a_event.status) << '|'
       << OneLine(a_event.qualifier, log_EVENT_FIELD_MAX) << '|'
       << OneLine(a_event.category, log_EVENT_FIELD_MAX) << '|' << a_event.jobId << '|'
       << OneLine(a_event.object, log_EVENT_FIELD_MAX) << '|'
       << OneLine(a_event.text, log_EVENT_TEXT_MAX);
    return os.str();
}

std::string log_EventLogger::FormatLine(const log_Event& a_event)
{
    std::string tag;
    {
        // The tag is copied so that formatting runs outside the lock.
        std::lock_guard<std::mutex> l(Events().mutex);
        tag = Events().tag;
    }
    return FormatEvent(a_event, tag);
}

void log_EventLogger::Write(const log_Event& a_event)
{
    std::string line;
    {
        std::lock_guard<std::mutex> l(Events().mutex);
        EventState& s = Events();
        if (s.sink)
        {
            s.sink->WriteEvent(a_event);
            return;
        }
        line = FormatEvent(a_event, s.tag);
        // The name is worked out here again because GetFileName would lock the mutex a second
        // time.
        const std::string file =
            s.fileName.empty() ? (g_cmn.dirs.log + "tlx_events.log").Str() : s.fileName;
        if (s.file.Append(file, line))
            return;
    }
    // No event file: the event is not lost, it goes to the error stream.
    g_cmn.err.Write(a_event.status >= evt_ERROR ? log_ERROR : log_NOTE, "event: " + line, nullptr,
                    0);
}

// Sets component and tag for the whole process, so the last object built decides. With
// a_multiProcess the process id is added, as in "RM[123]".
log_EventLog::log_EventLog(log_Component_e a_component, const std::string& a_name,
                           bool a_multiProcess)
{
    std::lock_guard<std::mutex> l(Events().mutex);
    EventState& s = Events();
    s.component = a_component;
    s.tag = a_name.empty() ? log_ComponentName(a_component) : a_name;
    if (a_multiProcess)
        s.tag += "[" + std::to_string(getpid()) + "]";
}

// Only the file is closed: tag and component stay, and a later event opens the file again.
log_EventLog::~log_EventLog()
{
    std::lock_guard<std::mutex> l(Events().mutex);
    Events().file.Close();
}

// Fills the event from the shared state and lets go of the mutex before Write, which locks it
// again.
void log_WriteEvent(evt_Status_e a_status, const std::string& a_text, const std::string& a_category,
                    uint64_t a_jobId, const std::string& a_object)
{
    log_Event e;
    e.status = a_status;
    e.text = a_text;
    e.category = a_category;
    e.jobId = a_jobId;
    e.object = a_object;
    e.qualifier = log_EventLogger::GetQualifier();
    {
        std::lock_guard<std::mutex> l(Events().mutex);
        e.component = Events().component;
    }
    log_EventLogger::Write(e);
}

void log_WriteEvent(const std::string& a_text, const std::string& a_category, uint64_t a_jobId,
                    const std::string& a_object)
{
    log_WriteEvent(evt_INFO, a_text, a_category, a_jobId, a_object);
}

// Captures must be destroyed in the reverse order of their creation, as each puts back the sink it
// found.
log_EventCapture::log_EventCapture() : m_previous(log_EventLogger::SetSink(this)) {}

log_EventCapture::~log_EventCapture()
{
    log_EventLogger::SetSink(m_previous);
}

void log_EventCapture::WriteEvent(const log_Event& a_event)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_events.push_back(a_event);
}

std::vector<log_Event> log_EventCapture::Events() const
{
    std::lock_guard<std::mutex> l(m_mutex);
    return m_events;
}

size_t log_EventCapture::Count() const
{
    std::lock_guard<std::mutex> l(m_mutex);
    return m_events.size();
}

void log_EventCapture::Clear()
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_events.clear();
}

void log_LineCapture::WriteLine(int a_level, const std::string& a_line)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_lines.push_back({a_level, a_line});
}

std::vector<log_CapturedLine> log_LineCapture::Lines() const
{
    std::lock_guard<std::mutex> l(m_mutex);
    return m_lines;
}

size_t log_LineCapture::Count() const
{
    std::lock_guard<std::mutex> l(m_mutex);
    return m_lines.size();
}

// Looks for the text within single lines; an empty text matches as soon as one line is there.
bool log_LineCapture::Contains(const std::string& a_text) const
{
    std::lock_guard<std::mutex> l(m_mutex);
    for (const auto& c : m_lines)
        if (c.line.find(a_text) != std::string::npos)
            return true;
    return false;
}

void log_LineCapture::Clear()
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_lines.clear();
}

log_ErrorCapture::log_ErrorCapture() : m_previous(g_cmn.err.SetSink(this)) {}

log_ErrorCapture::~log_ErrorCapture()
{
    g_cmn.err.SetSink(m_previous);
}

// Sets the sink and then the level: above 0 starts the debugger, 0 or less stops it. The earlier
// state is remembered so that the destructor can return to it.
log_DebugCapture::log_DebugCapture(int a_level)
    : m_previous(g_cmn.dbg.SetSink(this)), m_wasActive(g_cmn.dbg.IsActive()),
      m_oldLevel(g_cmn.dbg.GetLevel())
{
    if (a_level > 0)
        g_cmn.dbg.Start(a_level, g_cmn.dbg.GetFileName());
    else
        g_cmn.dbg.Stop();
}

log_DebugCapture::~log_DebugCapture()
{
    g_cmn.dbg.SetSink(m_previous);
    if (m_wasActive)
        g_cmn.dbg.Start(m_oldLevel, g_cmn.dbg.GetFileName());
    else
        g_cmn.dbg.Stop();
}
