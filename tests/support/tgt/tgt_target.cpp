/*
 * Runs a tgtd of its own as a child process and sets up iSCSI targets in it with tape, disk,
 * optical and changer units on the loopback interface. Start chooses a directory, a port and a
 * control number, and Launch starts the daemon and waits until it answers; the Add calls and Bind
 * need it running. They configure it through Tgtadm, which records each successful setup command
 * so that Restart can replay them to a new daemon over the same backing files. Stop removes the
 * setup in reverse order, ends the process and deletes the directory.
 */
#include "tgt_target.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#include "tlx_test_tmp.h"
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{

const char s_tgtd[] = "/usr/sbin/tgtd";
const char s_tgtadm[] = "/usr/sbin/tgtadm";
const char s_tgtimg[] = "/usr/sbin/tgtimg";
const char s_iqnPrefix[] = "iqn.2026-01.tlx.test:";

void Sleep(int a_ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(a_ms));
}

// tgtadm reads TGT_IPC_SOCKET; an empty value breaks it.
void FixEnvironment()
{
    const char* v = std::getenv("TGT_IPC_SOCKET");
    if (v != nullptr && *v == '\0')
        ::unsetenv("TGT_IPC_SOCKET");
}

// The pointers borrow from a_args, which must stay alive and unchanged until execv has used them.
std::vector<char*> Argv(const std::vector<std::string>& a_args)
{
    std::vector<char*> argv;
    for (const std::string& s : a_args)
        argv.push_back(const_cast<char*>(s.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// Binds to port 0 so that the kernel picks a port, and reads the number back with getsockname. The
// port is free but not reserved once the socket closes, so another process can take it first; each
// new attempt of Start asks for another one. Returns 0 on failure.
std::uint16_t FreePort()
{
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0)
        return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    std::uint16_t port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    {
        port = ntohs(a.sin_port);
    }
    ::close(s);
    return port;
}

// True when something listens on the loopback port. The connection is dropped at once, as only its
// success matters.
bool Accepts(std::uint16_t a_port)
{
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(a_port);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    ::close(s);
    return ok;
}

// The socket through which tgtadm reaches the daemon with this control number. Its presence marks
// a number as taken, and it is removed after the daemon has ended.
std::string SocketPath(int a_control)
{
    return "/var/run/tgtd/socket." + std::to_string(a_control);
}

} // namespace

// Runs a program to its end and returns its exit code, with standard output and error merged into
// a_output. The first element must be a full path, as execv does not search PATH. The result is
// 127 when the program cannot be executed and -1 when the pipe or fork fails or a signal ended it;
// a_output is left untouched if the pipe or fork fails.
int tgt_Run(const std::vector<std::string>& a_argv, std::string* a_output)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    const pid_t pid = ::fork();
    if (pid < 0)
    {
        ::close(fds[0]);
        ::close(fds[1]);
        return -1;
    }
    if (pid == 0)
    {
        FixEnvironment();
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        std::vector<char*> argv = Argv(a_argv);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    // The output is read to its end before waitpid, because a child that fills the pipe would
    // block while the parent waits for it. The end is seen only because the parent has closed its
    // own write end.
    for (;;)
    {
        const ssize_t n = ::read(fds[0], buf, sizeof(buf));
        if (n > 0)
        {
            out.append(buf, std::size_t(n));
        }
        else if (n == 0 || errno != EINTR)
        {
            break;
        }
    }
    ::close(fds[0]);
    int status = 0;
    // A signal handled in this process can interrupt the wait, which is then repeated so that the
    // child is reaped.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    if (a_output != nullptr)
        *a_output = out;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

tgt_Target::tgt_Target() = default;

tgt_Target::~tgt_Target()
{
    Stop();
}

// Missing root rights or programs fail at once, as trying again cannot help. Otherwise up to five
// attempts are made, each with a new directory, port and control number, and a_why gets the reason
// of the last one.
bool tgt_Target::Start(std::string* a_why)
{
    std::string why;
    if (::geteuid() != 0)
    {
        why = "tgtd needs root";
    }
    else if (::access(s_tgtd, X_OK) != 0 || ::access(s_tgtadm, X_OK) != 0 ||
             ::access(s_tgtimg, X_OK) != 0)
    {
        why = "tgtd, tgtadm or tgtimg not installed (Debian package tgt)";
    }
    else
    {
        for (int attempt = 0; attempt < 5; ++attempt)
        {
            if (StartOnce(why))
                return true;
        }
    }
    if (a_why != nullptr)
        *a_why = why;
    return false;
}

bool tgt_Target::StartOnce(std::string& a_why)
{
    m_dir = tlx_TestTempDir("tlx_tgt.");
    if (m_dir.empty())
    {
        a_why = std::string("mkdtemp: ") + std::strerror(errno);
        return false;
    }
    m_port = FreePort();
    std::mt19937 rng(std::random_device{}());
    do
    {
        // The remainder is 0 to 30999, so the number lies between 1000 and 31999, below the 16-bit
        // limit of 32767. A number whose socket file already exists is drawn again.
        m_control = 1000 + int(rng() % 31000); // tgtd takes 16-bit signed values
    } while (fs::exists(SocketPath(m_control)));
    // A fresh daemon has no configuration, so commands recorded for an earlier one must not be
    // replayed to it.
    m_setup.clear();
    if (Launch(a_why))
        return true;
    fs::remove_all(m_dir);
    return false;
}

// Replaces the daemon with a new one on the same port, control number and directory, so URLs
// handed out before stay valid and the backing files keep their contents. It works after Kill as
// well, but not after Stop, which clears the directory.
bool tgt_Target::Restart(std::string* a_why)
{
    if (m_dir.empty())
    {
        if (a_why != nullptr)
            *a_why = "tgtd was never started";
        return false;
    }
    Kill();
    std::string why;
    bool up = false;
    // The portal's port may stay taken for a moment after the kill.
    for (int attempt = 0; attempt < 20 && !up; ++attempt)
    {
        up = Launch(why);
        if (!up)
            Sleep(100);
    }
    if (up)
    {
        // Tgtadm appends to m_setup while the commands are replayed. Looping over the member
        // itself would invalidate the iterators, and the list would double with each restart.
        const std::vector<std::vector<std::string>> setup = m_setup;
        try
        {
            for (const auto& args : setup)
                Tgtadm(args);
        }
        catch (const std::exception& e)
        {
            why = e.what();
            up = false;
        }
        // Puts back the full list even when the replay stopped halfway, so a later Restart still
        // has all of it.
        m_setup = setup;
    }
    if (!up && a_why != nullptr)
        *a_why = why;
    return up;
}

// Ends the daemon without warning, as a crash would, and keeps the directory and the recorded
// setup for Restart. Since SIGKILL leaves it no chance to clean up, its socket and lock file are
// removed here. Does nothing when no daemon runs.
void tgt_Target::Kill()
{
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGKILL);
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    m_pid = -1;
    std::error_code ec;
    fs::remove(SocketPath(m_control), ec);
    fs::remove(SocketPath(m_control) + ".lock", ec);
}

// Starts tgtd and returns true once it both answers tgtadm on the control socket and accepts
// connections on the portal; either one alone may come up first. On failure m_pid is -1 and the
// child has been reaped.
bool tgt_Target::Launch(std::string& a_why)
{
    const std::string portal = "portal=127.0.0.1:" + std::to_string(m_port);
    const std::string log = m_dir + "/tgtd.log";

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0)
    {
        a_why = std::string("fork: ") + std::strerror(errno);
        return false;
    }
    if (pid == 0)
    {
        // tgtd ends with the test process, even when the test crashes.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal covers only a parent that dies after the prctl call. If the parent was
        // gone before it, the child already has another parent and must exit by itself.
        if (::getppid() != parent)
            ::_exit(1);
        FixEnvironment();
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0)
        {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        if (::chdir(m_dir.c_str()) != 0)
            ::_exit(1);
        const std::string control = std::to_string(m_control);
        // With -f the daemon stays in the foreground, so m_pid remains its process and waitpid
        // sees it end.
        const std::vector<std::string> args = {s_tgtd, "-f", "-C", control, "--iscsi", portal};
        std::vector<char*> argv = Argv(args);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    m_pid = pid;
    // Up to 30 s: a loaded machine may be slow to start it.
    for (int i = 0; i < 600; ++i)
    {
        int status = 0;
        // A daemon that has already exited, for instance because its port was taken, ends the wait
        // at once, and its log becomes the reason.
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid)
        {
            m_pid = -1;
            std::ifstream in(log);
            a_why = "tgtd exited: " + std::string((std::istreambuf_iterator<char>(in)),
                                                  std::istreambuf_iterator<char>());
            return false;
        }
        std::string out;
        if (tgt_Run({s_tgtadm, "-C", std::to_string(m_control), "--op", "show", "--mode", "system"},
                    &out) == 0 &&
            Accepts(m_port))
        {
            return true;
        }
        Sleep(50);
    }
    a_why = "tgtd did not become ready";
    ::kill(m_pid, SIGKILL);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
    return false;
}

// Runs one tgtadm command against this daemon and returns its output. A non-zero exit throws with
// the command line and the output, before the command is recorded, so m_setup holds only commands
// that succeeded, in the order they must be replayed.
std::string tgt_Target::Tgtadm(const std::vector<std::string>& a_args)
{
    std::vector<std::string> argv = {s_tgtadm, "-C", std::to_string(m_control)};
    argv.insert(argv.end(), a_args.begin(), a_args.end());
    std::string out;
    const int rc = tgt_Run(argv, &out);
    if (rc != 0)
    {
        std::string cmd;
        for (const std::string& a : argv)
            cmd += a + " ";
        throw std::runtime_error(cmd + "failed (" + std::to_string(rc) + "): " + out);
    }
    // What configures the target is made again by a restart; what only shows or removes is not.
    const bool shows = std::find(a_args.begin(), a_args.end(), "show") != a_args.end();
    const bool removes = std::find(a_args.begin(), a_args.end(), "delete") != a_args.end() ||
                         std::find(a_args.begin(), a_args.end(), "unbind") != a_args.end();
    if (!shows && !removes)
        m_setup.push_back(a_args);
    return out;
}

int tgt_Target::AddTarget(const std::string& a_name)
{
    // Numbers run from 1. They stay unique because targets are never removed singly: RemoveAll
    // clears the whole list.
    const int tid = int(m_targets.size()) + 1;
    const std::string iqn = s_iqnPrefix + a_name;
    Tgtadm({"--lld", "iscsi", "--mode", "target", "--op", "new", "--tid", std::to_string(tid), "-T",
            iqn});
    m_targets.emplace_back(tid, iqn);
    return tid;
}

std::string tgt_Target::GetIQN(int a_tid) const
{
    for (const auto& t : m_targets)
    {
        if (t.first == a_tid)
            return t.second;
    }
    throw std::runtime_error("no target " + std::to_string(a_tid));
}

// An unknown a_tid throws from GetIQN.
std::string tgt_Target::URL(int a_tid, int a_lun) const
{
    return "iscsi://127.0.0.1:" + std::to_string(m_port) + "/" + GetIQN(a_tid) + "/" +
           std::to_string(a_lun);
}

// The file is named after the barcode and lies directly in m_dir, the directory AddChanger sets as
// media_home, which is where the changer looks for a cartridge by its barcode.
std::string tgt_Target::MakeTape(const std::string& a_barcode, unsigned a_sizeMB)
{
    const std::string file = m_dir + "/" + a_barcode;
    std::string out;
    if (tgt_Run({s_tgtimg, "--op", "new", "--device-type", "tape", "--barcode", a_barcode, "--size",
                 std::to_string(a_sizeMB), "--type", "data", "--file", file},
                &out) != 0)
    {
        throw std::runtime_error("tgtimg failed: " + out);
    }
    return file;
}

void tgt_Target::AddTape(int a_tid, int a_lun, const std::string& a_barcode, unsigned a_sizeMB,
                         bool a_loaded)
{
    const std::string file = MakeTape(a_barcode, a_sizeMB);
    Tgtadm({"--lld", "iscsi", "--mode", "logicalunit", "--op", "new", "--tid",
            std::to_string(a_tid), "--lun", std::to_string(a_lun), "-b", file,
            "--device-type=tape"});
    // Recorded after the unit was made but before the next command, so RemoveAll also deletes it
    // when that command throws.
    m_luns.push_back(LUN{a_tid, a_lun});
    // A new unit starts with its medium loaded; online=0 takes the medium out.
    if (!a_loaded)
    {
        Tgtadm({"--lld", "iscsi", "--mode", "logicalunit", "--op", "update", "--tid",
                std::to_string(a_tid), "--lun", std::to_string(a_lun), "--params", "online=0"});
    }
}

void tgt_Target::AddDisk(int a_tid, int a_lun, unsigned a_sizeMB, const std::string& a_params,
                         bool a_loaded)
{
    const std::string file =
        m_dir + "/disk" + std::to_string(a_tid) + "_" + std::to_string(a_lun) + ".img";
    {
        std::ofstream f(file, std::ios::binary);
        // Writing only the last byte gives the file its full size without filling it: 1 MB puts
        // the byte at offset 1048575. The cast comes before the multiplication, as 32-bit
        // arithmetic would wrap from 4096 MB on. a_sizeMB must be at least 1. The enclosing block
        // closes the file before tgtd opens it.
        f.seekp(std::streamoff(a_sizeMB) * 1024 * 1024 - 1);
        f.put('\0');
    }
    Tgtadm({"--lld", "iscsi", "--mode", "logicalunit", "--op", "new", "--tid",
            std::to_string(a_tid), "--lun", std::to_string(a_lun), "-b", file});
    m_luns.push_back(LUN{a_tid, a_lun});
    if (!a_params.empty())
    {
        Tgtadm({"--lld", "iscsi", "--mode", "logicalunit", "--op", "update", "--tid",
                std::to_string(a_tid), "--lun", std::to_string(a_lun), "--params", a_params});
    }
    if (!a_loaded)
    {
        Tgtadm({"--lld", "iscsi", "--mode", "logicalunit", "--op", "update", "--tid",
                std::to_string(a_tid), "--lun", std::to_string(a_lun), "--params", "online=0"});
    }
}

void tgt_Target::AddOptical(int a_tid, int a_lun, const std::string& a_params)
{
    const std::string file =
        m_dir + "/optical" + std::to_string(a_tid) + "_" + std::to_string(a_lun) + ".iso";
    // Makes an empty file; the temporary stream closes it at the end of the statement, before tgtd
    // is given its name.
    std::ofstream(file, std::ios::binary | std::ios::trunc);
    Tgtadm({"--lld", "iscsi", "--mode", "logicalunit", "--op", "new", "--tid",
            std::to_string(a_tid), "--lun", std::to_string(a_lun), "-b", file, "--device-type=cd"});
    m_luns.push_back(LUN{a_tid, a_lun});
    if (!a_params.empty())
    {
        Tgtadm({"--lld", "iscsi", "--mode", "logicalunit", "--op", "update", "--tid",
                std::to_string(a_tid), "--lun", std::to_string(a_lun), "--params", a_params});
    }
}

void tgt_Target::AddChanger(int a_tid, int a_lun, const Changer& a_spec)
{
    // The changer's backing file must exist, or tgtd crashes.
    const std::string file = m_dir + "/changer" + std::to_string(a_lun);
    {
        std::ofstream f(file, std::ios::binary);
        const std::string zeros(1024, '\0');
        f << zeros;
    }
    for (const std::string& bc : a_spec.slotBarcodes)
    {
        // An empty barcode stands for an empty slot, which needs no tape file.
        if (!bc.empty())
            MakeTape(bc, a_spec.slotSizeMB);
    }
    const std::string tid = std::to_string(a_tid);
    const std::string lun = std::to_string(a_lun);
    auto params = [&](const std::string& a_p)
    {
        Tgtadm({"--lld", "iscsi", "--mode", "logicalunit", "--op", "update", "--tid", tid, "--lun",
                lun, "--params", a_p});
    };
    Tgtadm({"--lld", "iscsi", "--mode", "logicalunit", "--op", "new", "--tid", tid, "--lun", lun,
            "-b", file, "--device-type=changer"});
    m_luns.push_back(LUN{a_tid, a_lun});
    params("media_home=" + m_dir);
    // Element types follow the SCSI changer standard: 1 is the transport arm, 2 a storage slot, 3
    // an import/export slot and 4 a drive.
    if (!a_spec.driveLUNs.empty() || a_spec.spareDrives != 0)
    {
        // Spare drives are counted but not linked to a unit. With driveStart 256, two units and
        // one spare, the quantity is 3: addresses 256 and 257 are linked and 258 has no unit
        // behind it.
        params("element_type=4,start_address=" + std::to_string(a_spec.driveStart) +
               ",quantity=" + std::to_string(a_spec.driveLUNs.size() + a_spec.spareDrives));
        for (std::size_t i = 0; i < a_spec.driveLUNs.size(); ++i)
        {
            params("element_type=4,address=" + std::to_string(a_spec.driveStart + i) +
                   ",tid=" + tid + ",lun=" + std::to_string(a_spec.driveLUNs[i]));
        }
    }
    params("element_type=1,start_address=1,quantity=1");
    params("element_type=2,start_address=" + std::to_string(a_spec.slotStart) +
           ",quantity=" + std::to_string(a_spec.slotBarcodes.size()));
    for (std::size_t i = 0; i < a_spec.slotBarcodes.size(); ++i)
    {
        if (a_spec.slotBarcodes[i].empty())
            continue;
        // An empty slot keeps its address: barcodes "A", "" and "B" from slotStart 1024 fill 1024
        // and 1026.
        params("element_type=2,address=" + std::to_string(a_spec.slotStart + i) +
               ",barcode=" + a_spec.slotBarcodes[i] + ",sides=1");
    }
    if (a_spec.ieCount != 0)
    {
        params("element_type=3,start_address=" + std::to_string(a_spec.ieStart) +
               ",quantity=" + std::to_string(a_spec.ieCount));
    }
}

// tgtd lets no initiator log in to a target before it is bound; ALL admits every address. The
// target is noted so that RemoveAll can undo the binding.
void tgt_Target::Bind(int a_tid)
{
    Tgtadm({"--lld", "iscsi", "--mode", "target", "--op", "bind", "--tid", std::to_string(a_tid),
            "-I", "ALL"});
    m_bound.push_back(a_tid);
}

void tgt_Target::RemoveAll()
{
    auto quiet = [&](const std::vector<std::string>& a_args)
    {
        try
        {
            Tgtadm(a_args);
        }
        catch (const std::exception&)
        {
            // Teardown goes on; tgtd is ended below in any case.
        }
    };
    // Taken down in the reverse order of setup: first the bindings, so that no new initiator comes
    // in, then the units, then the targets that hold them.
    for (auto it = m_bound.rbegin(); it != m_bound.rend(); ++it)
    {
        quiet({"--lld", "iscsi", "--mode", "target", "--op", "unbind", "--tid", std::to_string(*it),
               "-I", "ALL"});
    }
    for (auto it = m_luns.rbegin(); it != m_luns.rend(); ++it)
    {
        quiet({"--lld", "iscsi", "--mode", "logicalunit", "--op", "delete", "--tid",
               std::to_string(it->tid), "--lun", std::to_string(it->lun)});
    }
    for (auto it = m_targets.rbegin(); it != m_targets.rend(); ++it)
    {
        // --force removes a target even while an initiator is still connected.
        quiet({"--lld", "iscsi", "--mode", "target", "--op", "delete", "--force", "--tid",
               std::to_string(it->first)});
    }
    m_bound.clear();
    m_luns.clear();
    m_targets.clear();
    // Asks tgtd itself to shut down. This comes last, because it refuses while targets remain.
    quiet({"--op", "delete", "--mode", "system"});
}

// Ends the daemon in stages: 100 waits of 50 ms give it about 5 s to leave after RemoveAll,
// SIGTERM gives it about 2 s more, and SIGKILL follows. Each part resets its member, so a second
// call, such as the destructor's, does nothing.
void tgt_Target::Stop()
{
    if (m_pid > 0)
    {
        RemoveAll();
        bool gone = false;
        for (int i = 0; i < 100 && !gone; ++i)
        {
            int status = 0;
            gone = ::waitpid(m_pid, &status, WNOHANG) == m_pid;
            if (!gone)
                Sleep(50);
        }
        if (!gone)
        {
            ::kill(m_pid, SIGTERM);
            for (int i = 0; i < 40 && !gone; ++i)
            {
                int status = 0;
                gone = ::waitpid(m_pid, &status, WNOHANG) == m_pid;
                if (!gone)
                    Sleep(50);
            }
        }
        if (!gone)
        {
            ::kill(m_pid, SIGKILL);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
        m_pid = -1;
    }
    // 0 means that no number was chosen, as real ones start at 1000.
    if (m_control != 0)
    {
        std::error_code ec;
        fs::remove(SocketPath(m_control), ec);
        fs::remove(SocketPath(m_control) + ".lock", ec);
        m_control = 0;
    }
    // The directory goes last, since the daemon keeps its log and backing files there while it
    // runs.
    if (!m_dir.empty())
    {
        std::error_code ec;
        fs::remove_all(m_dir, ec);
        m_dir.clear();
    }
}
