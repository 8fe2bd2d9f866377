#pragma once
// A daemon started by a process test: its own environment, output captured in files.

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

class sys_Process
{
public:
    // Starts a_program with a_args; a_env is added to (and overrides) this process's environment.
    // Standard output and error go to a_outFile and a_errFile.
    sys_Process(const std::string& a_program, const std::vector<std::string>& a_args,
                const std::map<std::string, std::string>& a_env, const std::string& a_outFile,
                const std::string& a_errFile);
    // Kills the process if it still runs.
    ~sys_Process();
    sys_Process(const sys_Process&) = delete;
    sys_Process& operator=(const sys_Process&) = delete;

    pid_t Pid() const { return m_pid; }
    bool IsRunning();
    // Waits up to a_seconds for the end; true with the exit status (or 128 + signal) when it ended.
    bool Wait(unsigned a_seconds, int& a_status);
    void Kill();

private:
    pid_t m_pid = -1;
    bool m_reaped = false;
    int m_status = 0;
};

// The whole text of a file, "" when it cannot be read.
std::string sys_ReadFile(const std::string& a_path);
