// Stand-ins for mount, umount and eject over the ODA drive backend. Each records its argument
// vector (one line per call, arguments separated by tabs) in "<backend>/tools.log" and changes the
// backend and the mount table ("/etc/mtab" below TLX_ROOT) as the real tool would change the
// drive. A drive with hangMount=1 makes mount leave a "/sbin/mount.odaudf" look-alike running and
// wait for it; ejectFail=<text> and mountFail=<text> make eject and mount print that text and fail.
#include "oda_backend.h"
#include "oda_paths.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{
void Record(const oda_Backend& a_backend, const char* a_tool, int a_argc, char** a_argv)
{
    std::string line = a_tool;
    for (int i = 1; i < a_argc; ++i)
        line += std::string("\t") + a_argv[i];
    line += "\n";
    int fd = oda_OpenNoFollow(a_backend.Root() + "/tools.log", O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0)
    {
        ::flock(fd, LOCK_EX);
        if (::write(fd, line.data(), line.size()) < 0)
            std::perror("tools.log");
        ::close(fd);
    }
}

std::string DriveName(const std::string& a_path)
{
    return a_path.compare(0, 5, "/dev/") == 0 ? a_path.substr(5) : std::string();
}

int Mount(oda_Backend& a_backend, int a_argc, char** a_argv)
{
    if (a_argc != 5 || std::strcmp(a_argv[1], "-t") != 0 || std::strcmp(a_argv[2], "odaudf") != 0)
    {
        std::printf("mount: bad usage\n");
        return 1;
    }
    std::string dev = a_argv[3], dir = a_argv[4], drive = DriveName(dev);
    auto state = a_backend.Drive(drive);
    if (!state || (*state)["present"] != "1")
    {
        std::printf("mount: %s: no medium found\n", dev.c_str());
        return 32;
    }
    if ((*state)["hangMount"] == "1")
    {
        pid_t child = ::fork();
        if (child == 0)
        {
            const char* argv[] = {"/sbin/mount.odaudf", dev.c_str(), dir.c_str(), nullptr};
            ::execv("/proc/self/exe", const_cast<char**>(argv));
            _exit(127);
        }
        int status;
        ::waitpid(child, &status, 0);
        return 32;
    }
    if (!(*state)["mountFail"].empty())
    {
        std::printf("%s\n", (*state)["mountFail"].c_str());
        return 32;
    }
    if (::access(dir.c_str(), F_OK) != 0)
    {
        std::printf("mount: %s: mount point does not exist.\n", dir.c_str());
        return 32;
    }
    a_backend.Mount(drive, dir);
    oda_MountTableAdd(dev, dir);
    return 0;
}

int Umount(oda_Backend& a_backend, int a_argc, char** a_argv)
{
    std::string target = a_argv[a_argc - 1];
    if (a_argc < 2 || !a_backend.Unmount(target))
    {
        std::printf("umount: %s: not mounted.\n", target.c_str());
        oda_MountTableDrop(target);
        return 32;
    }
    oda_MountTableDrop(target);
    return 0;
}

int Eject(oda_Backend& a_backend, int a_argc, char** a_argv)
{
    if (a_argc != 2)
    {
        std::printf("eject: bad usage\n");
        return 1;
    }
    std::string dev = a_argv[1], drive = DriveName(dev);
    auto state = a_backend.Drive(drive);
    if (!state)
    {
        std::printf("eject: unable to find or open device for: `%s'\n", dev.c_str());
        return 1;
    }
    if (!(*state)["ejectFail"].empty())
    {
        std::printf("%s\n", (*state)["ejectFail"].c_str());
        return 1;
    }
    a_backend.Eject(drive);
    oda_MountTableDrop(dev);
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    // The look-alike of a hanging file-system process.
    if (std::strcmp(argv[0], "/sbin/mount.odaudf") == 0)
    {
        for (;;)
            ::pause();
    }
    oda_Backend backend;
    Record(backend, TLX_ODATOOL, argc, argv);
    std::string tool = TLX_ODATOOL;
    if (tool == "mount")
        return Mount(backend, argc, argv);
    if (tool == "umount")
        return Umount(backend, argc, argv);
    return Eject(backend, argc, argv);
}
