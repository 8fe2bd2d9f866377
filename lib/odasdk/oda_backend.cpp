/*
 * Simulates optical drives and their cartridges as small text files of key=value lines, one state
 * file per drive or cartridge below a root directory. Changes run as a transaction: Update takes
 * the root's lock file, reads the state, lets a callback edit it, and writes it back through an
 * atomic replace, while plain reads take no lock. The same code supplies a replaceable clock, a
 * hook around calls, and an edited mount table with a lock file of its own.
 */
#include "oda_backend.h"

#include "oda_paths.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
const char* const c_drives = "drives";
const char* const c_cartridges = "cartridges";

// One mutex guards both the clock and the call hook below.
std::mutex s_clockMutex;
std::function<std::int64_t()> s_clock;
oda_CallHook s_callHook;

// Creates a_path and its missing parents (0755).
void MakeDirs(const std::string& a_path)
{
    // Each turn cuts the path at the next slash, so "/var/opt/tlx" creates "/var", "/var/opt" and
    // then the whole. Results are ignored because existing directories are the normal case.
    for (size_t pos = 1; pos != std::string::npos;)
    {
        pos = a_path.find('/', pos + 1);
        std::string part = a_path.substr(0, pos);
        if (!part.empty())
            ::mkdir(part.c_str(), 0755);
    }
}

// The backend's lock file, held for one transaction (also between processes).
class RootLock
{
public:
    // Each instance opens the file anew, and flock ties the lock to that opening, so threads of
    // one process exclude each other too. For the same reason a second RootLock on the same root
    // in the same thread would wait forever.
    explicit RootLock(const std::string& a_root)
    {
        MakeDirs(a_root);
        m_fd = oda_OpenNoFollow(a_root + "/.lock", O_RDWR | O_CREAT, 0644);
        if (m_fd >= 0)
            while (::flock(m_fd, LOCK_EX) != 0 && errno == EINTR)
            {
            }
    }
    ~RootLock()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    RootLock(const RootLock&) = delete;
    RootLock& operator=(const RootLock&) = delete;

private:
    int m_fd = -1;
};
} // namespace

std::string oda_BackendRoot()
{
    const char* env = std::getenv("TLX_ODA_BACKEND");
    // A variable that is set but empty counts as unset. A value from the environment is used as it
    // stands, without going through oda_Path.
    if (env && *env)
        return env;
    return oda_Path("/var/opt/tlx/odadrives");
}

void oda_SetClock(std::function<std::int64_t()> a_nowMs)
{
    std::lock_guard<std::mutex> lock(s_clockMutex);
    s_clock = std::move(a_nowMs);
}

std::int64_t oda_NowMs()
{
    {
        std::lock_guard<std::mutex> lock(s_clockMutex);
        // The replacement clock runs with the mutex held, so it must not call back into oda_NowMs,
        // oda_SetClock, oda_SetCallHook or oda_RunCall.
        if (s_clock)
            return s_clock();
    }
    // The steady clock does not jump when the system time is set, but its values are no calendar
    // time; only differences mean something.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void oda_SetCallHook(oda_CallHook a_hook)
{
    std::lock_guard<std::mutex> lock(s_clockMutex);
    s_callHook = std::move(a_hook);
}

std::uint64_t oda_RunCall(const std::string& a_call, const std::string& a_drive,
                          const std::function<std::uint64_t()>& a_run)
{
    // The hook is copied under the mutex and run outside it, so a hook may take long, nest calls,
    // or replace itself.
    oda_CallHook hook;
    {
        std::lock_guard<std::mutex> lock(s_clockMutex);
        hook = s_callHook;
    }
    return hook ? hook(a_call, a_drive, a_run) : a_run();
}

std::string oda_StateText(const oda_State& a_state)
{
    std::string text;
    for (const auto& kv : a_state)
    {
        std::string value = kv.second;
        // A line break inside a value would start a new entry when the text is parsed, so it
        // becomes a blank and is not restored on reading.
        for (char& c : value)
            if (c == '\n')
                c = ' ';
        text += kv.first + "=" + value + "\n";
    }
    return text;
}

oda_State oda_ParseState(const std::string& a_text)
{
    oda_State state;
    for (const std::string& line : oda_SplitLines(a_text))
    {
        // The first "=" splits the line, so "a=b=c" gives key "a" and value "b=c". Values may
        // contain "=", keys may not; lines without "=" or with an empty key are dropped.
        size_t eq = line.find('=');
        if (eq != std::string::npos && eq > 0)
            state[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return state;
}

std::uint64_t oda_StateNumber(const oda_State& a_state, const std::string& a_key,
                              std::uint64_t a_default)
{
    auto it = a_state.find(a_key);
    if (it == a_state.end() || it->second.empty())
        return a_default;
    char* end = nullptr;
    errno = 0;
    // Base 0 also accepts prefixes: "0x10" reads as 16 and "010" as 8. Parsing stops at the first
    // character that is no digit, so "12:3" gives 12. Empty, non-numeric and overflowing values
    // give the default.
    unsigned long long v = std::strtoull(it->second.c_str(), &end, 0);
    if (errno != 0 || end == it->second.c_str())
        return a_default;
    return v;
}

oda_Backend::oda_Backend(const std::string& a_root)
    : m_root(a_root.empty() ? oda_BackendRoot() : a_root)
{
    // Trailing slashes go so that joined paths have single separators; a root of "/" itself stays.
    while (m_root.size() > 1 && m_root.back() == '/')
        m_root.pop_back();
}

std::string oda_Backend::StatePath(const std::string& a_kind, const std::string& a_name) const
{
    // The empty path is the sign for a bad name; Read, Write and Update test for it before they
    // touch a file.
    if (!oda_IsValidName(a_name))
        return std::string();
    return m_root + "/" + a_kind + "/" + a_name + "/state";
}

std::optional<oda_State> oda_Backend::Read(const std::string& a_kind,
                                           const std::string& a_name) const
{
    std::string path = StatePath(a_kind, a_name);
    std::string text;
    if (path.empty() || !oda_ReadFile(path, text))
        return std::nullopt;
    return oda_ParseState(text);
}

bool oda_Backend::Write(const std::string& a_kind, const std::string& a_name,
                        const oda_State& a_state)
{
    std::string path = StatePath(a_kind, a_name);
    if (path.empty())
        return false;
    MakeDirs(m_root + "/" + a_kind + "/" + a_name);
    // Simulated drive state needs no sync; the rename keeps each state whole.
    return oda_WriteFileAtomic(path, oda_StateText(a_state), false);
}

bool oda_Backend::Update(const std::string& a_kind, const std::string& a_name, bool a_create,
                         const std::function<bool(oda_State&)>& a_fn)
{
    // The name is checked before RootLock, whose constructor would already create the root
    // directory and the lock file.
    if (StatePath(a_kind, a_name).empty())
        return false;
    RootLock lock(m_root);
    std::optional<oda_State> state = Read(a_kind, a_name);
    if (!state && !a_create)
        return false;
    oda_State s = state ? *state : oda_State();
    // The callback runs under the root lock and must not call a method that locks the root again.
    // When it returns false nothing is written, yet Update still returns true; callers that need
    // to know whether a change was made set a flag of their own.
    if (!a_fn(s))
        return true;
    return Write(a_kind, a_name, s);
}

bool oda_Backend::UpdateDriveAndCartridge(const std::string& a_drive,
                                          const std::function<bool(oda_State&, oda_State&)>& a_fn)
{
    if (StatePath(c_drives, a_drive).empty())
        return false;
    RootLock lock(m_root);
    std::optional<oda_State> drive = Read(c_drives, a_drive);
    if (!drive)
        return false;
    // The id is taken before the callback runs, so the cartridge state goes back to the cartridge
    // that was loaded at the start, even if the callback changes the drive's entry.
    std::string id = (*drive)["cartridge"];
    oda_State cart;
    if (!id.empty())
        cart = Read(c_cartridges, id).value_or(oda_State());
    if (!a_fn(*drive, cart))
        return true;
    bool ok = Write(c_drives, a_drive, *drive);
    // Write stands before "&& ok" so that the cartridge is written even when writing the drive
    // failed.
    if (!id.empty())
        ok = Write(c_cartridges, id, cart) && ok;
    return ok;
}

void oda_Backend::AddDrive(const std::string& a_name, const std::string& a_serial,
                           const std::string& a_model, const std::string& a_firmware)
{
    Update(c_drives, a_name, true,
           [&](oda_State& s)
           {
               s["serial"] = a_serial;
               s["model"] = a_model;
               s["firmware"] = a_firmware;
               // emplace leaves existing entries alone: adding a known drive again renews its
               // serial, model and firmware but keeps its cartridge, mount and alarms.
               s.emplace("alarmMain", "0");
               s.emplace("alarmSub", "0");
               s.emplace("cartridge", "");
               s.emplace("present", "0");
               s.emplace("mountDir", "");
               return true;
           });
}

void oda_Backend::AddCartridge(const std::string& a_id, std::uint8_t a_mediumType,
                               std::uint64_t a_capacity, const std::string& a_barcode)
{
    Update(c_cartridges, a_id, true,
           [&](oda_State& s)
           {
               s["mediumType"] = std::to_string(a_mediumType);
               s["capacity"] = std::to_string(a_capacity);
               // A new cartridge starts with all its capacity available; for a known one the
               // available and used values stay, even if the capacity changes.
               s.emplace("available", std::to_string(a_capacity));
               s.emplace("used", "0");
               s.emplace("numberOfDiscs", "11");
               s.emplace("initializationCount", "1");
               s["barcode"] = a_barcode;
               return true;
           });
}

bool oda_Backend::Load(const std::string& a_drive, const std::string& a_id)
{
    if (!oda_IsValidName(a_id))
        return false;
    bool loaded = false;
    Update(c_drives, a_drive, false,
           [&](oda_State& s)
           {
               // A drive holds one cartridge, so loading into an occupied drive changes nothing
               // and Load returns false.
               if (!s["cartridge"].empty())
                   return false;
               s["cartridge"] = a_id;
               s["present"] = "1";
               s["mountDir"] = "";
               s.erase("readyAtMs");
               loaded = true;
               return true;
           });
    // This has to wait until Update has released the root lock, because AddCartridge takes it
    // again.
    if (loaded && !Cartridge(a_id))
        AddCartridge(a_id);
    return loaded;
}

std::string oda_Backend::Unload(const std::string& a_drive)
{
    std::string id;
    Update(c_drives, a_drive, false,
           [&](oda_State& s)
           {
               id = s["cartridge"];
               if (id.empty())
                   return false;
               s["cartridge"] = "";
               s["present"] = "0";
               s["mountDir"] = "";
               s.erase("readyAtMs");
               return true;
           });
    return id;
}

bool oda_Backend::Mount(const std::string& a_drive, const std::string& a_dir)
{
    bool mounted = false;
    Update(c_drives, a_drive, false,
           [&](oda_State& s)
           {
               // An ejected cartridge still belongs to the drive but has present at "0", so both
               // entries are tested.
               if (s["cartridge"].empty() || s["present"] != "1")
                   return false;
               s["mountDir"] = a_dir;
               mounted = true;
               return true;
           });
    return mounted;
}

bool oda_Backend::Unmount(const std::string& a_target)
{
    std::string drive;
    // The target is a device or a mount directory: "/dev/sg3" names drive "sg3" directly, and
    // other targets are looked up among the mounted drives.
    if (a_target.compare(0, 5, "/dev/") == 0)
        drive = a_target.substr(5);
    else
        drive = DriveMountedOn(a_target);
    bool done = false;
    Update(c_drives, drive, false,
           [&](oda_State& s)
           {
               if (s["mountDir"].empty())
                   return false;
               s["mountDir"] = "";
               done = true;
               return true;
           });
    return done;
}

bool oda_Backend::Eject(const std::string& a_drive)
{
    bool done = false;
    Update(c_drives, a_drive, false,
           [&](oda_State& s)
           {
               if (s["cartridge"].empty())
                   return false;
               // Ejecting keeps the cartridge entry, so Unload can still return its id afterwards.
               s["present"] = "0";
               s["mountDir"] = "";
               s["ejects"] = std::to_string(oda_StateNumber(s, "ejects") + 1);
               done = true;
               return true;
           });
    return done;
}

std::optional<oda_State> oda_Backend::Drive(const std::string& a_name) const
{
    return Read(c_drives, a_name);
}

std::optional<oda_State> oda_Backend::Cartridge(const std::string& a_id) const
{
    return Read(c_cartridges, a_id);
}

std::vector<std::string> oda_Backend::Drives() const
{
    std::vector<std::string> names;
    DIR* dir = ::opendir((m_root + "/" + c_drives).c_str());
    if (!dir)
        return names;
    while (dirent* e = ::readdir(dir))
    {
        std::string name = e->d_name;
        // Names that begin with an underscore are not drives; ScriptFailure uses "_sdk" for
        // failures that belong to no drive.
        if (name[0] != '_' && oda_IsValidName(name))
            names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

std::string oda_Backend::DriveMountedOn(const std::string& a_dir) const
{
    // An unmounted drive has an empty mountDir, so an empty argument would match the first of
    // them.
    if (a_dir.empty())
        return std::string();
    for (const std::string& name : Drives())
    {
        std::optional<oda_State> s = Drive(name);
        if (s && (*s)["mountDir"] == a_dir)
            return name;
    }
    return std::string();
}

void oda_Backend::SetDrive(const std::string& a_name, const std::string& a_key,
                           const std::string& a_value)
{
    Update(c_drives, a_name, false,
           [&](oda_State& s)
           {
               s[a_key] = a_value;
               return true;
           });
}

void oda_Backend::SetCartridge(const std::string& a_id, const std::string& a_key,
                               const std::string& a_value)
{
    Update(c_cartridges, a_id, false,
           [&](oda_State& s)
           {
               s[a_key] = a_value;
               return true;
           });
}

void oda_Backend::ScriptFailure(const std::string& a_drive, const std::string& a_call,
                                std::uint64_t a_status, int a_count)
{
    // A count is appended after a colon: status 5 with count 2 gives "5:2", and a negative count
    // leaves just "5".
    std::string value = std::to_string(a_status);
    if (a_count >= 0)
        value += ":" + std::to_string(a_count);
    // Only the "_sdk" state is created on demand; scripting a failure for an unknown drive has no
    // effect.
    Update(c_drives, a_drive.empty() ? std::string("_sdk") : a_drive, a_drive.empty(),
           [&](oda_State& s)
           {
               s["fail." + a_call] = value;
               return true;
           });
}

void oda_Backend::SetDiscs(const std::string& a_id, const std::string& a_file,
                           const std::vector<std::pair<std::uint32_t, std::uint64_t>>& a_discs)
{
    // The pairs (1, 100) and (2, 200) become "1:100,2:200"; an empty list stores an empty value.
    std::string value;
    for (const auto& d : a_discs)
        value +=
            (value.empty() ? "" : ",") + std::to_string(d.first) + ":" + std::to_string(d.second);
    SetCartridge(a_id, "discs." + a_file, value);
}

namespace
{
// Blanks separate the fields of the mount table, so one inside a name is written as its octal
// escape. Other characters pass unchanged.
std::string MtabEscape(const std::string& a_field)
{
    std::string out;
    for (char c : a_field)
        out += c == ' ' ? std::string("\\040") : std::string(1, c);
    return out;
}

std::string MtabUnescape(const std::string& a_field)
{
    std::string out;
    for (size_t i = 0; i < a_field.size(); ++i)
        if (a_field.compare(i, 4, "\\040") == 0)
        {
            out += ' ';
            i += 3;
        }
        else
            out += a_field[i];
    return out;
}

// Rewrites the mount table under its lock file: without a_drop's entries, with a_add appended.
void EditMountTable(const std::string& a_drop, const std::string& a_add)
{
    std::string path = oda_Path("/etc/mtab");
    // The lock is on a separate file because the table itself is replaced: a lock on the old file
    // would not hold back a process that opens the new one.
    int lock = oda_OpenNoFollow(path + ".lock", O_RDWR | O_CREAT, 0644);
    if (lock >= 0)
        ::flock(lock, LOCK_EX);
    std::string text, out;
    oda_ReadFile(path, text);
    for (const std::string& line : oda_SplitLines(text))
    {
        size_t sp = line.find(' ');
        // A line with a single field has no directory; its device is then the whole line.
        size_t sp2 = sp == std::string::npos ? sp : line.find(' ', sp + 1);
        std::string dev = MtabUnescape(line.substr(0, sp));
        std::string dir = sp == std::string::npos ? std::string()
                                                  : MtabUnescape(line.substr(sp + 1, sp2 - sp - 1));
        // Both fields are compared after unescaping, so a_drop is given in plain form and may be a
        // device or a directory. An empty a_drop removes only blank lines.
        if (line.empty() || (!a_drop.empty() && (dev == a_drop || dir == a_drop)))
            continue;
        out += line + "\n";
    }
    out += a_add;
    oda_WriteFileAtomic(path, out, false);
    if (lock >= 0)
        ::close(lock);
}
} // namespace

void oda_MountTableAdd(const std::string& a_device, const std::string& a_dir)
{
    // Dropping a_dir in the same edit replaces an older entry for that directory, so repeated
    // mounts do not pile up.
    EditMountTable(a_dir, MtabEscape(a_device) + " " + MtabEscape(a_dir) + " odaudf rw 0 0\n");
}

void oda_MountTableDrop(const std::string& a_name)
{
    EditMountTable(a_name, std::string());
}
