/*
 * Runs external programs and answers questions about processes and mounts for the library client.
 * RunProgram does the real work: it spawns a child, drains its output from a non-blocking pipe and
 * enforces a time limit, while RunMount and GetStdoutFromCommand supply limits from the shared
 * Settings. Two clocks run side by side. Pause and NowMs go through the replaceable sleeper, but
 * RunProgram measures with SteadyMs, so a virtual clock neither shortens nor stretches a child's
 * limit. TerminateProcesses signals what FindProcesses finds.
 */
#include "DiduSystem.h"

#include "oda_paths.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace Didu
{
const char* const MOUNT_PROCESS_PROGRAM = "/sbin/mount.odaudf";

namespace
{
std::mutex s_sleeperMutex;
Sleeper s_realSleeper;
Sleeper* s_sleeper = &s_realSleeper;

Sleeper& CurrentSleeper()
{
    // Held only while the pointer is read. VirtualSleeper locks this same non-recursive mutex, so
    // keeping it during the sleeper's own call would deadlock.
    std::lock_guard<std::mutex> lock(s_sleeperMutex);
    return *s_sleeper;
}

std::int64_t SteadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Reaps a_pid if it has ended; true then, with its status.
bool Reaped(pid_t a_pid, int& a_status)
{
    pid_t r;
    do
        r = ::waitpid(a_pid, &a_status, WNOHANG);
    while (r < 0 && errno == EINTR);
    // ECHILD means there is no child left to wait for; counting that as ended keeps RunProgram
    // from waiting out its whole limit.
    return r == a_pid || (r < 0 && errno == ECHILD);
}

// Needs a non-blocking descriptor, or the read after the last data would stall the caller. End of
// file closes it and sets a_fd to -1, which RunProgram takes as the sign to stop polling.
void ReadAvailable(int& a_fd, std::string& a_out)
{
    if (a_fd < 0)
        return;
    char buf[255];
    for (;;)
    {
        ssize_t n = ::read(a_fd, buf, sizeof buf);
        if (n > 0)
        {
            a_out.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
        {
            ::close(a_fd);
            a_fd = -1;
        }
        return;
    }
}

// "\040" and the like in a mount-table field.
std::string Unescape(const std::string& a_field)
{
    std::string out;
    for (size_t i = 0; i < a_field.size(); ++i)
    {
        // A backslash at the very end is copied as it is, since compare may start at size(). In
        // a\040b the blank replaces four characters: i moves on 3 here and 1 in the loop.
        if (a_field[i] == '\\' && a_field.compare(i + 1, 3, "040") == 0)
        {
            out += ' ';
            i += 3;
        }
        else if (a_field[i] == '\\' && a_field.compare(i + 1, 3, "011") == 0)
        {
            out += '\t';
            i += 3;
        }
        else if (a_field[i] == '\\' && a_field.compare(i + 1, 3, "134") == 0)
        {
            out += '\\';
            i += 3;
        }
        else
            out += a_field[i];
    }
    return out;
}
} // namespace

Settings& GetSettings()
{
    static Settings s_settings;
    return s_settings;
}

void Sleeper::Sleep(unsigned a_seconds)
{
    std::this_thread::sleep_for(std::chrono::seconds(a_seconds));
}
std::int64_t Sleeper::NowMs()
{
    return SteadyMs();
}

void VirtualSleeper::Sleep(unsigned a_seconds)
{
    std::lock_guard<std::mutex> lock(s_sleeperMutex);
    // Widened first: a 32-bit product would wrap from 4,294,968 seconds on.
    m_nowMs += std::int64_t(a_seconds) * 1000;
}

std::int64_t VirtualSleeper::NowMs()
{
    std::lock_guard<std::mutex> lock(s_sleeperMutex);
    return m_nowMs;
}

std::int64_t VirtualSleeper::SleptSeconds() const
{
    std::lock_guard<std::mutex> lock(s_sleeperMutex);
    return m_nowMs / 1000;
}

void SetSleeper(Sleeper* a_sleeper)
{
    {
        std::lock_guard<std::mutex> lock(s_sleeperMutex);
        s_sleeper = a_sleeper ? a_sleeper : &s_realSleeper;
    }
}

void Pause(unsigned a_seconds)
{
    CurrentSleeper().Sleep(a_seconds);
}
std::int64_t NowMs()
{
    return CurrentSleeper().NowMs();
}

ProgramResult RunProgram(const std::string& a_path, const std::vector<std::string>& a_args,
                         int a_limitSeconds)
{
    ProgramResult result;
    if (a_path.empty() || a_path[0] != '/')
        return result;
    int fds[2];
    // Close-on-exec keeps both ends out of programs that other threads spawn meanwhile; the dup2
    // copies on 1 and 2 lose the flag, so the child still gets them.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(a_path.c_str()));
    for (const std::string& a : a_args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, a_path.c_str(), &actions, nullptr, argv.data(), environ);
    // The parent's write end goes right after the spawn, because as long as it stayed open the
    // pipe could never report end of file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0)
    {
        ::close(fds[0]);
        return result;
    }
    result.started = true;
    result.pid = pid;
    int fd = fds[0];
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    const std::int64_t deadline = SteadyMs() + std::int64_t(a_limitSeconds) * 1000;
    int status = 0;
    bool ended = false;
    // Draining on every turn keeps a child with much output from blocking on a full pipe. The 50
    // ms poll bounds how late an exit or the deadline is noticed.
    while (!ended)
    {
        if (fd >= 0)
        {
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, 50);
            ReadAvailable(fd, result.output);
        }
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ended = Reaped(pid, status);
        if (!ended && SteadyMs() >= deadline)
        {
            result.timedOut = true;
            ::kill(pid, SIGTERM);
            // With the default settings a mount child that ignores SIGTERM gets it at 30 s and
            // SIGKILL about 5 s later.
            const std::int64_t grace = SteadyMs() + GetSettings().termGraceMs;
            while (!(ended = Reaped(pid, status)) && SteadyMs() < grace)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (!ended)
            {
                ::kill(pid, SIGKILL);
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
                {
                }
                ended = true;
            }
        }
    }
    // Picks up what the child wrote between the last drain and its exit.
    ReadAvailable(fd, result.output);
    if (fd >= 0)
        ::close(fd);
    result.status = status;
    return result;
}

ProgramResult RunMount(const std::string& a_devPath, const std::string& a_mountDir)
{
    return RunProgram(GetSettings().mountTool, {"-t", "odaudf", a_devPath, a_mountDir},
                      GetSettings().mountLimitSeconds);
}

std::string GetStdoutFromCommand(const std::string& a_path, const std::vector<std::string>& a_args)
{
    return RunProgram(a_path, a_args, GetSettings().toolLimitSeconds).output;
}

bool IsInMountTable(const std::string& a_device)
{
    std::string table;
    if (a_device.empty() || !oda_ReadFile(oda_Path("/etc/mtab"), table))
        return false;
    for (const std::string& line : oda_SplitLines(table))
    {
        size_t sp = line.find_first_of(" \t");
        if (Unescape(line.substr(0, sp)) == a_device)
            return true;
    }
    return false;
}

std::vector<pid_t> FindProcesses(const std::string& a_program, const std::string& a_argument)
{
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return found;
    while (dirent* e = ::readdir(proc))
    {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        // Passes only names that are numbers throughout; "self" gives 0. The caller's own process
        // is left out, so it cannot signal itself.
        if (pid <= 0 || *end != '\0' || pid == ::getpid())
            continue;
        std::string cmdline;
        if (!oda_ReadFile(std::string("/proc/") + e->d_name + "/cmdline", cmdline))
            continue;
        std::vector<std::string> args;
        // Arguments are separated by NULs, so one with blanks stays whole. A kernel thread's line
        // is empty and gives no arguments.
        for (size_t p = 0; p < cmdline.size();)
        {
            size_t z = cmdline.find('\0', p);
            if (z == std::string::npos)
                z = cmdline.size();
            args.push_back(cmdline.substr(p, z - p));
            p = z + 1;
        }
        if (args.empty() || args[0] != a_program)
            continue;
        for (size_t i = 1; i < args.size(); ++i)
            if (args[i] == a_argument)
            {
                found.push_back(static_cast<pid_t>(pid));
                break;
            }
    }
    ::closedir(proc);
    return found;
}

std::vector<pid_t> TerminateProcesses(const std::string& a_program, const std::string& a_argument)
{
    // Does not wait for them to end; a caller that needs them gone asks FindProcesses again.
    std::vector<pid_t> pids = FindProcesses(a_program, a_argument);
    for (pid_t p : pids)
        ::kill(p, SIGTERM);
    return pids;
}
} // namespace Didu
