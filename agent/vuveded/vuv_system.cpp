/*
 * Puts a thin layer over Didu for pauses, external tools and the mapping between block and generic
 * device nodes, and adds name checks, a process search and directory creation. The pause scale and
 * the tool paths are state held by Didu, so vuv_Main sets them before it builds the servant and
 * later calls pick them up.
 */
#include "vuv_system.h"

#include "DiduL30Devices.h"
#include "DiduSystem.h"
#include "oda_paths.h"
#include "vuv_log.h"

#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace
{
class ScaledSleeper : public Didu::Sleeper
{
public:
    explicit ScaledSleeper(double a_scale) : m_scale(a_scale) {}
    void Sleep(unsigned a_seconds) override
    {
        // 30 seconds at scale 0.1 become 3000 ms; a fraction of a millisecond is dropped.
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::int64_t(double(a_seconds) * 1000.0 * m_scale)));
    }

private:
    double m_scale;
};

std::string Cut(const std::string& a_text, std::size_t a_max)
{
    return a_text.substr(0, a_max);
}

// Only an absolute path replaces the setting; an unset, empty or relative value leaves it alone.
void ToolFromEnv(const char* a_name, std::string& a_setting)
{
    const char* v = std::getenv(a_name);
    if (v != nullptr && v[0] == '/')
        a_setting = v;
}
} // namespace

void vuv_Pause(unsigned a_seconds)
{
    Didu::Pause(a_seconds);
}

void vuv_ScalePauses(double a_scale)
{
    // Text that strtod cannot read arrives as 0 and so changes nothing.
    if (a_scale <= 0 || a_scale == 1.0)
        return;
    static ScaledSleeper* s_sleeper = nullptr; // lives as long as the process
    if (s_sleeper == nullptr)
        s_sleeper = new ScaledSleeper(a_scale);
    Didu::SetSleeper(s_sleeper);
}

void vuv_ToolSettingsFromEnv()
{
    Didu::Settings& s = Didu::GetSettings();
    ToolFromEnv("TLX_MOUNT_TOOL", s.mountTool);
    ToolFromEnv("TLX_UMOUNT_TOOL", s.umountTool);
    ToolFromEnv("TLX_EJECT_TOOL", s.ejectTool);
}

std::string vuv_MountTool()
{
    return Didu::GetSettings().mountTool;
}
std::string vuv_UmountTool()
{
    return Didu::GetSettings().umountTool;
}
std::string vuv_EjectTool()
{
    return Didu::GetSettings().ejectTool;
}

vuv_ToolResult vuv_RunTool(const std::string& a_path, const std::vector<std::string>& a_args)
{
    vuv_ToolResult r;
    if (a_path.empty() || a_path[0] != '/')
        return r;
    const Didu::ProgramResult p =
        Didu::RunProgram(a_path, a_args, Didu::GetSettings().toolLimitSeconds);
    r.status = p.started ? p.status : -1;
    r.output = p.output;
    return r;
}

// Joins with blanks and no quoting, so the text is for reading, not for running.
std::string vuv_Words(const std::string& a_path, const std::vector<std::string>& a_args)
{
    std::string w = a_path;
    for (const std::string& a : a_args)
        w += " " + a;
    return w;
}

std::string vuv_GenericOf(const std::string& a_block)
{
    return Cut(Didu::GenericOfDisk(Didu::GetL30Devices()->GenericNodes(), a_block), 19);
}

std::string vuv_BlockOf(const std::string& a_generic)
{
    return Cut(Didu::DiskOfGeneric(Didu::GetL30Devices()->GenericNodes(), a_generic), 19);
}

bool vuv_DeviceMapReadable()
{
    return !Didu::GetL30Devices()->GenericNodes().empty();
}

bool vuv_IsNamePart(const std::string& a_name)
{
    if (a_name.empty() || a_name == "." || a_name == "..")
        return false;
    for (unsigned char c : a_name)
        if (c == '/' || c < 0x20 || c == 0x7F)
            return false;
    return true;
}

bool vuv_IsDrivePath(const std::string& a_path)
{
    // The compare fails on text shorter than five characters, so substr(5) cannot throw.
    // "/dev/sg3" passes; "/dev/" and "/dev/a/b" do not.
    return a_path.compare(0, 5, "/dev/") == 0 && vuv_IsNamePart(a_path.substr(5));
}

// A process matches when its first argument equals a_device and a_marker occurs anywhere in its
// command line; the second argument is handed back, empty if there is none. False means /proc
// could not be opened; true with an empty list means no match.
bool vuv_FindProcesses(const std::string& a_marker, const std::string& a_device,
                       std::vector<vuv_Process>& a_found)
{
    a_found.clear();
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr)
        return false;
    while (dirent* e = ::readdir(proc))
    {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0')
            continue;
        std::string cmdline;
        if (!oda_ReadFile(std::string("/proc/") + e->d_name + "/cmdline", cmdline))
            continue;
        std::vector<std::string> args;
        std::size_t pos = 0;
        // A null character ends each argument; the last one adds no empty argument, while empty
        // ones in between keep their place.
        while (pos < cmdline.size())
        {
            const std::size_t nul = cmdline.find('\0', pos);
            const std::size_t stop = nul == std::string::npos ? cmdline.size() : nul;
            args.push_back(cmdline.substr(pos, stop - pos));
            pos = stop + 1;
        }
        std::string joined;
        for (const std::string& a : args)
            joined += a + " ";
        if (args.size() < 2 || joined.find(a_marker) == std::string::npos || args[1] != a_device)
            continue;
        a_found.push_back({pid_t(pid), args.size() > 2 ? args[2] : std::string()});
    }
    ::closedir(proc);
    return true;
}

// For "/a/b/c" it makes "/a", "/a/b" and "/a/b/c" in turn. The mkdir results go unchecked because
// an existing directory fails too; the final test decides.
bool vuv_MakeDirs(const std::string& a_dir)
{
    std::string partial;
    std::size_t pos = 0;
    while (pos != std::string::npos)
    {
        pos = a_dir.find('/', pos + 1);
        partial = a_dir.substr(0, pos);
        if (!partial.empty())
            ::mkdir(partial.c_str(), 0755);
    }
    return dirExists(a_dir.c_str());
}
