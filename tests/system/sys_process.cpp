/*
 * Starts a child program with fork and execve and tracks it until it has been reaped. The
 * constructor prepares environment, arguments and output files in the parent; IsRunning polls with
 * waitpid and stores the decoded status, and Wait and Kill build on it. Once m_reaped is set the
 * pid is no longer waited for or signalled, since the system may give it to another process.
 */
#include "sys_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

sys_Process::sys_Process(const std::string& a_program, const std::vector<std::string>& a_args,
                         const std::map<std::string, std::string>& a_env,
                         const std::string& a_outFile, const std::string& a_errFile)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
    {
        const std::string kv = *e;
        const std::string key = kv.substr(0, kv.find('='));
        if (a_env.find(key) == a_env.end())
            env.push_back(kv);
    }
    for (const auto& kv : a_env)
        env.push_back(kv.first + "=" + kv.second);
    std::vector<std::string> args = {a_program};
    args.insert(args.end(), a_args.begin(), a_args.end());

    std::vector<char*> argv;
    // The pointers lead into the strings of args, which must stay unchanged until execve.
    for (auto& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);

    const int out = ::open(a_outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = ::open(a_errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0 || err < 0)
        throw std::runtime_error("cannot open the output files of " + a_program);
    // The vectors are built before the fork, so the child makes only system calls. A failed execve
    // shows as exit status 127.
    m_pid = ::fork();
    if (m_pid == 0)
    {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out);
    ::close(err);
    if (m_pid < 0)
        throw std::runtime_error("cannot start " + a_program);
}

sys_Process::~sys_Process()
{
    Kill();
}

bool sys_Process::IsRunning()
{
    if (m_reaped)
        return false;
    int st = 0;
    const pid_t r = ::waitpid(m_pid, &st, WNOHANG);
    if (r == m_pid)
    {
        m_reaped = true;
        // An exit code is kept as it is; an end by signal 15 becomes 128 + 15 = 143.
        m_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return false;
    }
    return true;
}

bool sys_Process::Wait(unsigned a_seconds, int& a_status)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(a_seconds);
    // With a_seconds 0 the state is still checked once; on a timeout a_status stays untouched.
    while (IsRunning())
    {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    a_status = m_status;
    return true;
}

void sys_Process::Kill()
{
    // IsRunning reaps a child that has already ended, so its own status is kept instead of 137.
    if (m_pid <= 0 || !IsRunning())
        return;
    ::kill(m_pid, SIGKILL);
    int st = 0;
    ::waitpid(m_pid, &st, 0);
    m_reaped = true;
    m_status = 128 + SIGKILL;
}

std::string sys_ReadFile(const std::string& a_path)
{
    std::ifstream in(a_path);
    std::ostringstream os;
    os << in.rdbuf();
    return os.str();
}
