#pragma once
// System services of the optical library clients (both facades): settings and the sleeper seam,
// the program runner (no shell, no search path), the mount-table check and the process finder.

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Didu
{
// Process-wide settings; tests shorten the limits and point the tools at stand-ins.
struct Settings
{
    int mountLimitSeconds = 30;     // the mount child of a load
    int termGraceMs = 5000;         // after SIGTERM, before SIGKILL
    int toolLimitSeconds = 600;     // any other tool
    std::int32_t shortTimeout = 5;  // web API status, lamp and lock requests
    std::int32_t longTimeout = 600; // web API moves and commands
    std::string mountTool = "/bin/mount";
    std::string umountTool = "/bin/umount";
    std::string ejectTool = "/usr/bin/eject";
};
Settings& GetSettings();

// Every fixed wait of the facades goes through the sleeper.
class Sleeper
{
public:
    virtual ~Sleeper() = default;
    virtual void Sleep(unsigned a_seconds);
    virtual std::int64_t NowMs();
};

// A clock that moves only when slept on; the drive backend reads it too.
class VirtualSleeper : public Sleeper
{
public:
    void Sleep(unsigned a_seconds) override;
    std::int64_t NowMs() override;
    std::int64_t SleptSeconds() const;

private:
    std::int64_t m_nowMs = 0;
};

// a_sleeper null: real time. The caller keeps the sleeper alive while it is set.
void SetSleeper(Sleeper* a_sleeper);
void Pause(unsigned a_seconds);
std::int64_t NowMs();

struct ProgramResult
{
    bool started = false;
    bool timedOut = false; // the limit passed; the child was terminated
    int status = -1;       // wait status; -1 when it did not start
    pid_t pid = -1;
    std::string output; // standard output and error together
};

// Runs a program by absolute path with an argument vector, its output and error on a pipe.
// Waits on its pid for at most a_limitSeconds, then sends SIGTERM, waits termGraceMs, sends
// SIGKILL and reaps it. Output still held open by a grandchild is not waited for.
ProgramResult RunProgram(const std::string& a_path, const std::vector<std::string>& a_args,
                         int a_limitSeconds);
// The mount child of a load: the mount tool with "-t", "odaudf", the device path and the mount
// directory, waited for at most the mount limit (then terminated as RunProgram does).
ProgramResult RunMount(const std::string& a_devPath, const std::string& a_mountDir);
// The program's output; empty when it cannot be started.
std::string GetStdoutFromCommand(const std::string& a_path, const std::vector<std::string>& a_args);

// True when an entry of the mount table ("/etc/mtab" below the root) names a_device.
bool IsInMountTable(const std::string& a_device);
// Processes (from "/proc") whose program is a_program and one of whose arguments is a_argument.
std::vector<pid_t> FindProcesses(const std::string& a_program, const std::string& a_argument);
// Sends SIGTERM to each process FindProcesses names; returns their ids.
std::vector<pid_t> TerminateProcesses(const std::string& a_program, const std::string& a_argument);

// The program of a cartridge's file-system process.
extern const char* const MOUNT_PROCESS_PROGRAM;
} // namespace Didu
