/*
 * Starts real child processes for the execute calls and tracks how they end. Spawn looks up the
 * program set for a binary, builds its arguments and environment, starts it and adds it to the
 * child list. A reaper thread polls that list, stores exit statuses and wakes waiting threads
 * through m_cond. m_mutex guards the programs, devices, children and stop flag. SetProgram must
 * come before the first execute call for a binary.
 */
#include "peer_service.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "ipc_convert.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

const char* const peer_Service_i::s_className = "peer_Service_i";

peer_Service_i::peer_Service_i(peer_Script& a_script) : m_script(a_script)
{
    // Started in the constructor body, when the mutex and condition variable it uses already
    // exist.
    m_reaper = std::thread([this] { ReaperLoop(); });
}

peer_Service_i::~peer_Service_i()
{
    // Must come before the stop flag: KillAll waits for ended marks, and the reaper thread has to
    // be running to set them.
    KillAll();
    {
        std::lock_guard<std::mutex> l(m_mutex);
        m_stop = true;
    }
    m_cond.notify_all();
    m_reaper.join();
}

void peer_Service_i::SetProgram(tlx::i_Binaries_e a_binary, const Program& a_program)
{
    std::lock_guard<std::mutex> l(m_mutex);
    // Replaces an earlier entry. Children already running are not affected, because Spawn works on
    // its own copy.
    m_programs[static_cast<int>(a_binary)] = a_program;
}

void peer_Service_i::SetDevices(const tlx::i_DeviceSeq_t& a_devices)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_devices = a_devices;
}

std::vector<peer_Service_i::Child> peer_Service_i::Children() const
{
    std::lock_guard<std::mutex> l(m_mutex);
    // A snapshot: a child shown as running may have ended by the time the caller looks.
    return m_children;
}

pid_t peer_Service_i::Spawn(tlx::i_Binaries_e a_binary, const tlx::i_StringList_t& a_args)
{
    Program prog;
    {
        std::lock_guard<std::mutex> l(m_mutex);
        auto it = m_programs.find(static_cast<int>(a_binary));
        if (it == m_programs.end())
        {
            throw zyn_Error(ie_NOT_SUPPORTED,
                            "No program for binary " + std::to_string(a_binary) + ".");
        }
        // Copied so that the lock is not held while the process is being started.
        prog = it->second;
    }
    // The order is path, leading, caller's, trailing. With path "/bin/p", leading "-a", caller "1"
    // "2" and trailing "-z", the child sees /bin/p -a 1 2 -z.
    std::vector<std::string> args{prog.path};
    args.insert(args.end(), prog.leadingArgs.begin(), prog.leadingArgs.end());
    // Kept apart because the child list stores only what the caller passed, without the configured
    // extras.
    std::vector<std::string> callerArgs;
    for (CORBA::ULong i = 0; i < a_args.length(); ++i)
    {
        callerArgs.emplace_back(a_args[i].in());
    }
    args.insert(args.end(), callerArgs.begin(), callerArgs.end());
    args.insert(args.end(), prog.trailingArgs.begin(), prog.trailingArgs.end());

    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
    {
        // Splits at the first '=', so "A=b=c" gives the name A and the value "b=c". Entries
        // without '=' are dropped.
        const char* eq = std::strchr(*e, '=');
        if (eq != nullptr)
            env[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
    }
    // Applied after the inherited variables, so the program's own settings win.
    for (const auto& kv : prog.env)
        env[kv.first] = kv.second;
    std::vector<std::string> envStrings;
    for (const auto& kv : env)
        envStrings.push_back(kv.first + "=" + kv.second);

    // These arrays point into args and envStrings, so neither may change until posix_spawn has
    // returned. Both end with a null pointer, as the call requires.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : envStrings)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Without an output file the child keeps this process's standard output and error.
    if (!prog.outFile.empty())
    {
        // Append mode lets several children, or repeated runs, write to one file without
        // truncating it.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, prog.outFile.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
        // File actions run in the order they were added, so standard error follows the file just
        // opened.
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    }
    // A child that reads its input gets end of file at once instead of taking input meant for this
    // process.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 34)
    // The child gets none of our descriptors (broker sockets, files of the test).
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif
    // The child starts with no signal blocked and the terminating ones at their defaults,
    // whatever this process (a signal-waiting thread, a shell's background job) has set.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE})
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Without these flags posix_spawn ignores the mask and the default set stored above.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    // Returns the error number itself rather than setting errno. The path is used as given, with
    // no search through PATH.
    const int rc = posix_spawn(&pid, prog.path.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
    {
        throw zyn_SysError(rc, "Cannot start " + prog.path, std::strerror(rc));
    }
    {
        std::lock_guard<std::mutex> l(m_mutex);
        // From here on Reap knows the pid. A child that has already ended is picked up at a later
        // poll.
        m_children.push_back(Child{pid, a_binary, callerArgs, false, 0});
    }
    m_cond.notify_all();
    return pid;
}

// Checks the children not yet marked as ended, once and without blocking. Report lines are built
// under the lock but printed after it is released, so slow output doesn't hold up other threads.
void peer_Service_i::Reap()
{
    std::vector<std::string> report;
    {
        std::lock_guard<std::mutex> l(m_mutex);
        for (Child& c : m_children)
        {
            if (c.ended)
                continue;
            int st = 0;
            const pid_t r = ::waitpid(c.pid, &st, WNOHANG);
            // A result of 0 means still running. ECHILD means there is no such child left to
            // collect, so it counts as ended with the unknown status -1.
            if (r == c.pid || (r < 0 && errno == ECHILD))
            {
                c.ended = true;
                // An exit code is kept as it is, while a signal is added to 128 as shells do: exit
                // 3 gives 3, SIGKILL (9) gives 137.
                c.status = r < 0 ? -1 : WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                std::string line = "service daemon: program " + std::to_string(c.binary);
                for (const std::string& a : c.args)
                    line += " " + a;
                report.push_back(line + " (pid " + std::to_string(c.pid) + ") ended with status " +
                                 std::to_string(c.status));
            }
        }
    }
    if (report.empty())
        return;
    // Waiters are woken only when at least one child has changed to ended.
    m_cond.notify_all();
    // The service daemon reports every end of a program it started, as its log would.
    for (const std::string& line : report)
        std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

void peer_Service_i::ReaperLoop()
{
    std::unique_lock<std::mutex> l(m_mutex);
    while (!m_stop)
    {
        // Polls about every 50 ms, or sooner when notified. A spurious wakeup merely causes an
        // extra poll.
        m_cond.wait_for(l, std::chrono::milliseconds(50));
        // Reap locks the same non-recursive mutex, so it must be free here.
        l.unlock();
        Reap();
        l.lock();
    }
}

// True at once when there are no children, false when the time runs out first.
bool peer_Service_i::WaitAllEnded(unsigned a_seconds) const
{
    std::unique_lock<std::mutex> l(m_mutex);
    return m_cond.wait_for(l, std::chrono::seconds(a_seconds),
                           [&]
                           {
                               for (const Child& c : m_children)
                                   if (!c.ended)
                                       return false;
                               return true;
                           });
}

bool peer_Service_i::WaitEnded(pid_t a_pid, unsigned a_seconds, int& a_status) const
{
    std::unique_lock<std::mutex> l(m_mutex);
    const bool ended = m_cond.wait_for(l, std::chrono::seconds(a_seconds),
                                       [&]
                                       {
                                           for (const Child& c : m_children)
                                               if (c.pid == a_pid)
                                                   return c.ended;
                                           // A pid that is not in the list counts as ended, and
                                           // a_status then stays unchanged.
                                           return true;
                                       });
    // After a timeout this stores the initial 0, so a_status means something only when the result
    // is true.
    for (const Child& c : m_children)
        if (c.pid == a_pid)
            a_status = c.status;
    return ended;
}

void peer_Service_i::KillAll(unsigned a_graceSeconds)
{
    // Works on a copy of the list, as WaitAllEnded needs the mutex afterwards.
    for (const Child& c : Children())
        if (!c.ended)
            ::kill(c.pid, SIGTERM);
    // Children that outlast the grace period get SIGKILL, which can't be caught. The second wait
    // gives the reaper time to collect them, so the whole call may take two grace periods.
    if (!WaitAllEnded(a_graceSeconds))
    {
        for (const Child& c : Children())
            if (!c.ended)
                ::kill(c.pid, SIGKILL);
        WaitAllEnded(a_graceSeconds);
    }
}

void peer_Service_i::Execute(tlx::i_Binaries_e a_binary, const tlx::i_StringList_t& a_args)
{
    static const log_FunctionID s_fnID_("Execute", s_className, __FILE__, __LINE__);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         std::vector<std::string> rec{std::to_string(a_binary)};
                         for (CORBA::ULong i = 0; i < a_args.length(); ++i)
                             rec.emplace_back(a_args[i].in());
                         // Played before Spawn, so a scripted exception keeps the program from
                         // starting.
                         m_script.Play("Execute", rec);
                         Spawn(a_binary, a_args);
                     });
}

CORBA::Long peer_Service_i::ExecutePy(tlx::i_Binaries_e a_binary, const tlx::i_StringList_t& a_args,
                                      CORBA::Boolean a_wait)
{
    static const log_FunctionID s_fnID_("ExecutePy", s_className, __FILE__, __LINE__);
    return ipc_ServantFrame(
        s_fnID_,
        [&]
        {
            // The second word records the wait flag, so the caller's arguments start at index 2
            // here but at 1 for Execute.
            std::vector<std::string> rec{std::to_string(a_binary), a_wait ? "wait" : "nowait"};
            for (CORBA::ULong i = 0; i < a_args.length(); ++i)
                rec.emplace_back(a_args[i].in());
            m_script.Play("ExecutePy", rec);
            const pid_t pid = Spawn(a_binary, a_args);
            if (a_wait)
            {
                int status = 0;
                // The 60 seconds only bound one round. The loop goes on until the child has ended,
                // however long it runs.
                while (!WaitEnded(pid, 60, status))
                {
                }
            }
            // The result is the pid in both modes; the exit status is not passed on.
            return static_cast<CORBA::Long>(pid);
        });
}

tlx::i_DeviceSeq_t* peer_Service_i::GetSCSIDevices(CORBA::Boolean a_refresh)
{
    static const log_FunctionID s_fnID_("GetSCSIDevices", s_className, __FILE__, __LINE__);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                // The flag changes just the recorded word, not the list returned.
                                // Playing before locking lets a scripted action call SetDevices.
                                m_script.Play("GetSCSIDevices", {a_refresh ? "refresh" : "cached"});
                                std::lock_guard<std::mutex> l(m_mutex);
                                return new tlx::i_DeviceSeq_t(m_devices);
                            });
}

tlx::i_Device_t peer_Device(uint32_t a_type, uint32_t a_port, uint32_t a_target,
                            const std::string& a_deviceID, const std::string& a_deviceName,
                            const std::string& a_serial, const std::string& a_host)
{
    // Fields without a parameter are set to zero or empty, so the result is fully defined.
    tlx::i_Device_t d{};
    d.port = a_port;
    d.channel = 0;
    d.id = a_target;
    d.lun = 0;
    // Assigning a const char* to a CORBA string member copies the text, so the device doesn't
    // depend on the parameters' lifetime.
    d.deviceID = a_deviceID.c_str();
    d.deviceName = a_deviceName.c_str();
    d.deviceSlot = 0;
    d.vendorID = "";
    d.productID = "";
    d.productSerialNumber = a_serial.c_str();
    d.productRevision = "";
    d.standard = 0;
    d.deviceType = a_type;
    d.host = a_host.c_str();
    d.mediaFamily = 0;
    d.numSlots = 0;
    d.numMailslots = 0;
    d.driveIDs.length(0);
    d.drivesIndex.length(0);
    d.IPAddress = "";
    return d;
}

void peer_SetDriveTargets(tlx::i_Device_t& a_changer, const std::vector<uint32_t>& a_targets)
{
    // Replaces the earlier list, and must precede the indexed writes. An empty a_targets clears
    // it; drivesIndex is left alone.
    a_changer.driveIDs.length(static_cast<CORBA::ULong>(a_targets.size()));
    for (size_t i = 0; i < a_targets.size(); ++i)
    {
        a_changer.driveIDs[static_cast<CORBA::ULong>(i)] = a_targets[i];
    }
}
