/*
 * Interposes the C library's file calls and the backend's call hook, and turns a chosen operation
 * on a cartridge into a failure. An open finds its plan by mount directory and stores it under the
 * descriptor for later reads and writes; a drive call finds its plan by drive name. The hooks ask
 * Decide for a verdict, carry it out and record through Note what really happened. s_regX guards
 * the list of plans and m_x the state inside one; neither may be held during backend or file work,
 * which comes back through the hooks and would lock it again.
 */
#include "oda_fault.h"

#include "oda_backend.h"
#include "odadrivesdk.h"

#include <omniORB4/CORBA.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Indexed by oda_Fault_e, so the order must follow the enum; the assertion below checks the count
// but not the order.
const char* const s_names[] = {
    "IO",          "NOT_READY",  "NO_CARTRIDGE",   "NOT_MOUNTED", "TIMEOUT",
    "TIMEOUT_RUN", "NO_SPACE",   "WRITE_CUT",      "WRITE_SHORT", "LOST_WRITE",
    "RUN_EIO",     "DRIVE_GONE", "MEDIUM_CHANGED", "UNMOUNTED",   "DIR_GONE"};
static_assert(sizeof(s_names) / sizeof(s_names[0]) == odf_COUNT, "a name for every answer");

// The installed plans; a descriptor below a cartridge's mount directory names its plan.
std::mutex s_regX;
// Not owned: a plan enters itself in its constructor and takes itself out in its destructor.
std::vector<oda_FaultPlan*> s_plans;
std::atomic<int> s_installed{0};
// Descriptors from this number up have no slot, so operations on them pass through uncounted.
constexpr int s_fds = 4096;
std::atomic<oda_FaultPlan*> s_fdPlan[s_fds];
std::atomic<bool> s_fdFull[s_fds];  // a short write left the disc full for this file
std::atomic<bool> s_fdStale[s_fds]; // opened before its cartridge's file system was unmounted

// Matches the path as text: a relative path or one through a symbolic link to the mount directory
// finds no plan.
oda_FaultPlan* PlanOfPath(const char* a_path)
{
    // The counter needs no run-time initialisation, so files opened during program start-up,
    // before a plan exists, return here without touching the list.
    if (s_installed.load(std::memory_order_relaxed) == 0 || a_path == nullptr)
        return nullptr;
    std::lock_guard<std::mutex> l(s_regX);
    for (oda_FaultPlan* p : s_plans)
    {
        const std::string& d = p->MountDir();
        // The character after the prefix must end a path component: with "/mnt/oda0",
        // "/mnt/oda0/f" matches and "/mnt/oda01/f" does not. Reading it stays within the string,
        // since the whole prefix has matched.
        if (std::strncmp(a_path, d.c_str(), d.size()) == 0 &&
            (a_path[d.size()] == '/' || a_path[d.size()] == '\0'))
            return p;
    }
    return nullptr;
}

oda_FaultPlan* PlanOfDrive(const std::string& a_drive)
{
    std::lock_guard<std::mutex> l(s_regX);
    for (oda_FaultPlan* p : s_plans)
        if (p->Drive() == a_drive)
            return p;
    return nullptr;
}

oda_FaultPlan* PlanOfFd(int a_fd)
{
    if (a_fd < 0 || a_fd >= s_fds || s_installed.load(std::memory_order_relaxed) == 0)
        return nullptr;
    return s_fdPlan[a_fd].load(std::memory_order_acquire);
}

template <class F> F Real(const char* a_name)
{
    // RTLD_NEXT finds the next definition after this program's own, the C library's; calling the
    // plain name would come back into the hook.
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, a_name));
}

// Runs for each drive call while a plan is installed. a_run performs the real call, so a case that
// returns without it leaves the drive untouched.
std::uint64_t CallHook(const std::string& a_call, const std::string& a_drive,
                       const std::function<std::uint64_t()>& a_run)
{
    oda_FaultPlan* p = PlanOfDrive(a_drive);
    if (p == nullptr)
        return a_run();
    switch (p->Decide("sdk." + a_call))
    {
    case odf_IO:
        p->Note(false, "answered ERR_IO, not run");
        return ODADriveSDK_ERR_IO;
    case odf_NOT_READY:
        p->Note(false, "answered ERR_NOT_READY, not run");
        return ODADriveSDK_ERR_NOT_READY;
    case odf_NO_CARTRIDGE:
        p->Note(false, "answered ERR_NO_CARTRIDGE, not run");
        return ODADriveSDK_ERR_NO_CARTRIDGE;
    case odf_NOT_MOUNTED:
        p->Note(false, "answered ERR_NOT_MOUNTED, not run");
        return ODADriveSDK_ERR_NOT_MOUNTED;
    case odf_TIMEOUT:
        p->Note(false, "no answer (time-out), not run");
        // COMPLETED_NO tells the caller that the call did not run; the lost answer below throws
        // COMPLETED_MAYBE, which leaves that open.
        throw CORBA::TIMEOUT(0, CORBA::COMPLETED_NO);
    case odf_TIMEOUT_RUN:
    {
        const std::uint64_t st = a_run();
        p->Note(true, "ran (status " + std::to_string(st) + "), its answer lost (time-out)");
        throw CORBA::TIMEOUT(0, CORBA::COMPLETED_MAYBE);
    }
    // No Note here: Decide wrote the outcome when the drive went, and a later call must not
    // overwrite it.
    case odf_DRIVE_GONE:
        return ODADriveSDK_ERR_NO_DEVICE;
    default: // an unmounted file system: the backend answers as it stands
        return a_run();
    }
}

// The answer to a file operation on a cartridge (a_fd its descriptor, -1 for one on a path): -1
// and errno, or 0 to run it.
int FileFault(oda_FaultPlan* a_p, const char* a_kind, oda_Fault_e& a_fault, int a_fd = -1)
{
    a_fault = a_p->Decide(a_kind);
    switch (a_fault)
    {
    case odf_UNMOUNTED:
    // Setting a_fault to odf_COUNT makes the callers treat the operation as an ordinary one. The
    // stale mark is looked at only here, while the file system is unmounted, so it has no effect
    // once the cartridge is mounted again.
    case odf_DIR_GONE:
        // A file of the unmounted file system fails; the directory below takes what comes.
        a_fault = odf_COUNT;
        if (a_fd >= 0 && a_fd < s_fds && s_fdStale[a_fd])
        {
            errno = EIO;
            return -1;
        }
        return 0;
    // These leave a_fault as it is: write and ChangeHooked act on it themselves, because they must
    // run all or part of the operation first.
    case odf_COUNT:
    case odf_NO_SPACE:
    case odf_WRITE_CUT:
    case odf_WRITE_SHORT:
    case odf_LOST_WRITE:
    case odf_RUN_EIO:
        return 0;
    case odf_DRIVE_GONE:
    case odf_MEDIUM_CHANGED:
        errno = EIO;
        return -1;
    default:
        a_p->Note(false, "EIO, not done");
        errno = EIO;
        return -1;
    }
}

// Ties a new descriptor to its plan. The kernel reuses descriptor numbers, so marks left by an
// earlier file are cleared before the plan is stored. A failed open (-1) passes straight through.
int OpenOn(const char* a_path, int a_fd)
{
    if (a_fd >= 0 && a_fd < s_fds)
    {
        s_fdFull[a_fd] = false;
        s_fdStale[a_fd] = false;
        s_fdPlan[a_fd].store(PlanOfPath(a_path), std::memory_order_release);
    }
    return a_fd;
}

using OpenFn = int (*)(const char*, int, ...);

// open or open64: the mode argument is there only with O_CREAT or O_TMPFILE.
int OpenHooked(OpenFn a_real, const char* a_path, int a_flags, va_list a_rest)
{
    mode_t mode = 0;
    // O_TMPFILE contains the O_DIRECTORY bit, so all its bits are compared; a plain O_DIRECTORY
    // open has no mode argument to read.
    if ((a_flags & O_CREAT) != 0 || (a_flags & O_TMPFILE) == O_TMPFILE)
        mode = mode_t(va_arg(a_rest, int));
    // Decided before the real open, so an open that is refused creates or truncates nothing.
    if (oda_FaultPlan* p = PlanOfPath(a_path))
    {
        oda_Fault_e f;
        if (FileFault(p, "fs.open", f) != 0)
            return -1;
    }
    return OpenOn(a_path, a_real(a_path, a_flags, mode));
}

// An operation that changes a file (a_fd, -1 for a path) or the directory: EIO, or done and
// answered EIO.
template <class F> int ChangeHooked(oda_FaultPlan* a_p, const char* a_kind, F a_run, int a_fd = -1)
{
    if (a_p == nullptr)
        return a_run();
    oda_Fault_e f;
    if (FileFault(a_p, a_kind, f, a_fd) != 0)
        return -1;
    // The change is made before the error is answered, so the caller sees EIO although the file or
    // directory may already be different.
    const int r = a_run();
    if (f == odf_RUN_EIO)
    {
        a_p->Note(r == 0, r == 0 ? "done, answered EIO" : "failed by itself, answered EIO");
        errno = EIO;
        return -1;
    }
    return r;
}

} // namespace

extern "C"
{
    int open(const char* a_path, int a_flags, ...)
    {
        static const OpenFn real = Real<OpenFn>("open");
        va_list ap;
        va_start(ap, a_flags);
        const int r = OpenHooked(real, a_path, a_flags, ap);
        va_end(ap);
        return r;
    }

    int open64(const char* a_path, int a_flags, ...)
    {
        static const OpenFn real = Real<OpenFn>("open64");
        va_list ap;
        va_start(ap, a_flags);
        const int r = OpenHooked(real, a_path, a_flags, ap);
        va_end(ap);
        return r;
    }

    int close(int a_fd)
    {
        static auto real = Real<int (*)(int)>("close");
        if (a_fd >= 0 && a_fd < s_fds)
        {
            // Cleared before the real close: afterwards another thread could be given the same
            // number, and its fresh entry would be wiped.
            s_fdPlan[a_fd].store(nullptr, std::memory_order_release);
            s_fdFull[a_fd] = false;
            s_fdStale[a_fd] = false;
        }
        return real(a_fd);
    }

    ssize_t read(int a_fd, void* a_buf, size_t a_n)
    {
        static auto real = Real<ssize_t (*)(int, void*, size_t)>("read");
        if (oda_FaultPlan* p = PlanOfFd(a_fd))
        {
            oda_Fault_e f;
            if (FileFault(p, "fs.read", f, a_fd) != 0)
                return -1;
        }
        return real(a_fd, a_buf, a_n);
    }

    ssize_t write(int a_fd, const void* a_buf, size_t a_n)
    {
        static auto real = Real<ssize_t (*)(int, const void*, size_t)>("write");
        oda_FaultPlan* p = PlanOfFd(a_fd);
        if (p == nullptr)
            return real(a_fd, a_buf, a_n);
        oda_Fault_e f;
        if (FileFault(p, "fs.write", f, a_fd) != 0)
            return -1;
        // Checked after Decide, so the refused write still counts as an operation. The mark stays
        // until the descriptor is closed or its number opened anew.
        if (s_fdFull[a_fd])
        {
            errno = ENOSPC;
            return -1;
        }
        switch (f)
        {
        case odf_NO_SPACE:
            p->Note(false, "ENOSPC, nothing written");
            errno = ENOSPC;
            return -1;
        // The real write is not called, so the file offset does not move either: after a lost
        // write of 4096 bytes the next one lands where those bytes should have been.
        case odf_LOST_WRITE:
            p->Note(false, "nothing written, the whole count answered");
            return ssize_t(a_n);
        case odf_RUN_EIO:
        {
            const ssize_t w = real(a_fd, a_buf, a_n);
            p->Note(w > 0, std::to_string(w) + " bytes written, answered EIO");
            errno = EIO;
            return -1;
        }
        case odf_WRITE_CUT:
        case odf_WRITE_SHORT:
        {
            // Half is rounded down: of 4097 bytes 2048 are written, and of a single byte none,
            // which Note then records as not run.
            const ssize_t w = real(a_fd, a_buf, a_n / 2);
            if (f == odf_WRITE_SHORT)
            {
                s_fdFull[a_fd] = true;
                p->Note(w > 0, std::to_string(w) + " of " + std::to_string(a_n) +
                                   " bytes written and answered, the file full behind them");
                return w;
            }
            p->Note(w > 0, std::to_string(w) + " of " + std::to_string(a_n) +
                               " bytes written, answered EIO");
            errno = EIO;
            return -1;
        }
        default:
            return real(a_fd, a_buf, a_n);
        }
    }

    int fsync(int a_fd)
    {
        static auto real = Real<int (*)(int)>("fsync");
        return ChangeHooked(
            PlanOfFd(a_fd), "fs.fsync", [&] { return real(a_fd); }, a_fd);
    }

    int ftruncate(int a_fd, off_t a_len)
    {
        static auto real = Real<int (*)(int, off_t)>("ftruncate");
        return ChangeHooked(
            PlanOfFd(a_fd), "fs.ftruncate", [&] { return real(a_fd, a_len); }, a_fd);
    }

    int ftruncate64(int a_fd, off64_t a_len)
    {
        static auto real = Real<int (*)(int, off64_t)>("ftruncate64");
        // Same kind as ftruncate, so the numbering of operations does not depend on which of the
        // two a program calls.
        return ChangeHooked(
            PlanOfFd(a_fd), "fs.ftruncate", [&] { return real(a_fd, a_len); }, a_fd);
    }

    int rename(const char* a_from, const char* a_to)
    {
        static auto real = Real<int (*)(const char*, const char*)>("rename");
        // Either end may lie on a cartridge. The source's plan goes first, so a rename between two
        // cartridges is counted once, at the source.
        oda_FaultPlan* p = PlanOfPath(a_from);
        return ChangeHooked(p != nullptr ? p : PlanOfPath(a_to), "fs.rename",
                            [&] { return real(a_from, a_to); });
    }

    int unlink(const char* a_path)
    {
        static auto real = Real<int (*)(const char*)>("unlink");
        return ChangeHooked(PlanOfPath(a_path), "fs.unlink", [&] { return real(a_path); });
    }
}

const char* oda_FaultName(oda_Fault_e a_fault)
{
    return a_fault < odf_COUNT ? s_names[a_fault] : "?";
}

// Arm does not check the pairing, so a caller asks here first. For example odf_TIMEOUT applies to
// "sdk.DoEject" but not to "fs.write", and odf_NO_SPACE the other way round.
bool oda_FaultApplies(oda_Fault_e a_fault, const std::string& a_kind)
{
    const bool sdk = a_kind.compare(0, 4, "sdk.") == 0;
    switch (a_fault)
    {
    case odf_IO:
    case odf_DRIVE_GONE:
    case odf_MEDIUM_CHANGED:
    case odf_UNMOUNTED:
    case odf_DIR_GONE:
        return true;
    case odf_NOT_READY:
    case odf_NO_CARTRIDGE:
    case odf_NOT_MOUNTED:
    case odf_TIMEOUT:
    case odf_TIMEOUT_RUN:
        return sdk;
    case odf_NO_SPACE:
    case odf_WRITE_CUT:
    case odf_WRITE_SHORT:
    case odf_LOST_WRITE:
        return a_kind == "fs.write";
    case odf_RUN_EIO:
        return a_kind == "fs.write" || a_kind == "fs.fsync" || a_kind == "fs.ftruncate" ||
               a_kind == "fs.rename" || a_kind == "fs.unlink";
    default:
        return false;
    }
}

oda_FaultPlan::oda_FaultPlan(std::string a_drive, std::string a_serial, std::string a_mountDir,
                             std::string a_other)
    : m_drive(std::move(a_drive)), m_serial(std::move(a_serial)), m_dir(std::move(a_mountDir)),
      m_other(std::move(a_other))
{
    // PlanOfPath expects the slash right after the stored directory and Stash appends to its name,
    // so "/mnt/oda0/" is kept as "/mnt/oda0".
    while (m_dir.size() > 1 && m_dir.back() == '/')
        const_cast<std::string&>(m_dir).pop_back();
    std::lock_guard<std::mutex> l(s_regX);
    s_plans.push_back(this);
    // One hook serves all plans, since CallHook picks the plan by drive; the first plan installs
    // it and the last one to go removes it.
    if (s_installed.fetch_add(1) == 0)
        oda_SetCallHook(CallHook);
}

oda_FaultPlan::~oda_FaultPlan()
{
    // Must come before s_regX is taken: putting the cartridge back opens files, and the open hook
    // locks s_regX.
    Disarm();
    std::lock_guard<std::mutex> l(s_regX);
    s_plans.erase(std::find(s_plans.begin(), s_plans.end(), this));
    for (auto& fd : s_fdPlan)
    {
        // Set anew for each slot, because a failed exchange overwrites it with the slot's value.
        // Slots of other plans stay as they are.
        oda_FaultPlan* self = this;
        fd.compare_exchange_strong(self, nullptr);
    }
    if (s_installed.fetch_sub(1) == 1)
        oda_SetCallHook(nullptr);
}

// Counting goes on until Disarm, which keeps the list. Entry 0 is the operation that Arm(1, ...)
// would hit if the same work is repeated.
void oda_FaultPlan::StartCounting()
{
    std::lock_guard<std::mutex> l(m_x);
    m_counting = true;
    m_counted.clear();
}

std::vector<std::string> oda_FaultPlan::Counted() const
{
    std::lock_guard<std::mutex> l(m_x);
    return m_counted;
}

// Forgets the previous outcome and strays and numbers operations from 1 again. While a sticky
// state holds, Decide returns before it counts, so a new fault can fire only after Disarm.
void oda_FaultPlan::Arm(std::size_t a_k, oda_Fault_e a_fault)
{
    std::lock_guard<std::mutex> l(m_x);
    m_armed = true;
    m_k = a_k;
    m_seen = 0;
    m_fault = a_fault;
    m_outcome = Outcome();
    m_strays.clear();
}

void oda_FaultPlan::Disarm()
{
    bool restore = false, remount = false;
    {
        std::lock_guard<std::mutex> l(m_x);
        m_armed = false;
        m_counting = false;
        restore = m_changed;
        remount = m_unmounted;
        // The flags are dropped before the repair below, so that the repair's own file operations
        // pass the hooks. A gone drive needs no repair: only the answers were faked.
        m_gone = m_changed = m_unmounted = false;
    }
    if (restore)
        Restore();
    if (remount)
        Remount();
}

namespace
{

// A sibling of the mount directory: the character after the prefix is '.', so PlanOfPath does not
// take files in it for the cartridge's.
std::string Stash(const std::string& a_dir)
{
    return a_dir + ".unmounted";
}

// Goes round the rename hook, so the plan's own moves are not counted as operations on the
// cartridge.
int RealRename(const char* a_from, const char* a_to)
{
    static auto real = Real<int (*)(const char*, const char*)>("rename");
    return real(a_from, a_to);
}

} // namespace

void oda_FaultPlan::Unmount(bool a_removeDir)
{
    // Descriptors opened so far still reach their files after the directory is renamed, so they
    // are marked here for FileFault to refuse.
    for (int fd = 0; fd < s_fds; ++fd)
        if (s_fdPlan[fd].load(std::memory_order_acquire) == this)
            s_fdStale[fd] = true;
    oda_Backend backend;
    backend.Unmount("/dev/" + m_drive);
    // The cartridge's files go with its file system; the mount point stays behind, empty.
    std::error_code ec;
    // A stash left from before would make the rename fail, as a directory cannot replace one that
    // is not empty.
    std::filesystem::remove_all(Stash(m_dir), ec);
    RealRename(m_dir.c_str(), Stash(m_dir).c_str());
    // The rename has already taken the directory away, so only the case that keeps an empty mount
    // point has work to do.
    if (!a_removeDir)
        std::filesystem::create_directory(m_dir, ec);
}

void oda_FaultPlan::Remount()
{
    std::vector<std::string> strays;
    std::error_code ec;
    // Names are gathered before the directory is deleted, top level only. If the directory was
    // removed too, the iterator reports through ec and the list stays empty.
    for (const auto& e : std::filesystem::directory_iterator(m_dir, ec))
        strays.push_back(e.path().filename().string());
    std::filesystem::remove_all(m_dir, ec);
    RealRename(Stash(m_dir).c_str(), m_dir.c_str());
    oda_Backend backend;
    backend.Mount(m_drive, m_dir);
    // Locked only now, since mounting may open files whose hooks call Decide, which takes m_x.
    std::lock_guard<std::mutex> l(m_x);
    m_strays.insert(m_strays.end(), strays.begin(), strays.end());
}

std::vector<std::string> oda_FaultPlan::Strays() const
{
    std::lock_guard<std::mutex> l(m_x);
    return m_strays;
}

void oda_FaultPlan::Restore()
{
    oda_Backend backend;
    backend.Unload(m_drive);
    backend.Load(m_drive, m_serial);
    backend.Mount(m_drive, m_dir);
}

oda_FaultPlan::Outcome oda_FaultPlan::GetOutcome() const
{
    std::lock_guard<std::mutex> l(m_x);
    return m_outcome;
}

bool oda_FaultPlan::Broken() const
{
    std::lock_guard<std::mutex> l(m_x);
    return m_gone || m_changed || m_unmounted;
}

void oda_FaultPlan::Note(bool a_ran, const std::string& a_after)
{
    std::lock_guard<std::mutex> l(m_x);
    m_outcome.ran = a_ran;
    m_outcome.after = a_after;
}

// Called once per hooked operation. With Arm(3, odf_IO) the first two calls return odf_COUNT, the
// third returns odf_IO, and the fourth passes again because firing disarms the plan.
oda_Fault_e oda_FaultPlan::Decide(const std::string& a_kind)
{
    bool change = false, unmount = false;
    oda_Fault_e out = odf_COUNT;
    {
        std::lock_guard<std::mutex> l(m_x);
        if (m_counting)
            m_counted.push_back(a_kind);
        // Sticky states come before the count: once one holds, each operation gets the same answer
        // until Disarm.
        if (m_gone)
            return odf_DRIVE_GONE;
        if (m_changed)
            return odf_MEDIUM_CHANGED;
        if (m_unmounted)
            return odf_UNMOUNTED;
        if (!m_armed || ++m_seen != m_k)
            return odf_COUNT;
        m_armed = false;
        m_outcome.fired = true;
        m_outcome.op = m_seen;
        m_outcome.kind = a_kind;
        out = m_fault;
        if (out == odf_DRIVE_GONE)
        {
            m_gone = true;
            m_outcome.after = "the drive gone: this and every later call fails";
        }
        else if (out == odf_MEDIUM_CHANGED)
        {
            m_changed = true;
            change = true;
            m_outcome.after = "the cartridge taken out, another one in (not mounted)";
        }
        else if (out == odf_UNMOUNTED || out == odf_DIR_GONE)
        {
            m_unmounted = true;
            unmount = true;
            m_outcome.after = out == odf_UNMOUNTED
                                  ? "the file system unmounted, its mount directory left empty"
                                  : "the file system unmounted, its mount directory removed";
        }
    }
    // Done before returning, so the operation that set off the fault already meets the new state:
    // an open lands in the emptied directory or finds none.
    if (unmount)
        Unmount(out == odf_DIR_GONE);
    // Outside the plan's lock: the backend's transactions open files of their own.
    if (change)
    {
        oda_Backend backend;
        backend.Unload(m_drive);
        backend.Load(m_drive, m_other);
    }
    return out;
}
