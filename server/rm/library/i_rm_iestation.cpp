// Library operations: the import/export station state that the exchange paths share (the lock,
// the station snapshot and the lock-directory files).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "i_rm_impl.h"
#include "rm_libops.h"

// Each thread has its own counter starting at 0, so what one thread holds does not show in
// another.
thread_local int rm_InventoryLock::s_held = 0;

namespace
{

const char* const c_inProgress =
    "Add/Remove operation already in progress. Another instance not allowed.\n";

} // namespace

cmn_Path rm_LockDirFile(const char* a_name)
{
    return g_cmn.dirs.lock + a_name;
}

// Errors of lock_File go to the caller untranslated, unlike in rm_TakeExchangeLock, which turns an
// existing file into a refusal.
std::unique_ptr<lock_File> rm_HoldLockFile(const char* a_name)
{
    return std::make_unique<lock_File>(rm_LockDirFile(a_name));
}

std::unique_ptr<lock_File> rm_TakeExchangeLock()
{
    log_FUNC_m(rm_TakeExchangeLock);
    try
    {
        return std::make_unique<lock_File>(rm_LockDirFile(rm_EXCHANGE_LOCK), true);
    }
    catch (const zyn_SysError& e)
    {
        // Only EEXIST leaves the handler normally and reaches the refusal below; other errors are
        // thrown on with their own code.
        if (e.GetError() != EEXIST)
        {
            throw;
        }
    }
    log_WriteEvent(evt_ERROR, c_inProgress, "", 0, "");
    throw zyn_Error(ie_IMPOSSIBLE, c_inProgress);
}

void rm_MarkIEUnlocked()
{
    const cmn_Path path = rm_LockDirFile(rm_IE_UNLOCKED);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0)
    {
        ::close(fd);
        return;
    }
    // An existing marker already says what is wanted, so marking twice is no error.
    if (errno != EEXIST)
    {
        throw zyn_SysError(errno, "Cannot create marker", path.Str());
    }
}

void rm_ClearIEUnlocked()
{
    const cmn_Path path = rm_LockDirFile(rm_IE_UNLOCKED);
    // A marker that is already gone counts as cleared, so the call can be repeated.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    {
        throw zyn_SysError(errno, "Cannot remove marker", path.Str());
    }
}

CORBA::Boolean i_ResourceManager_i::IsIEStationLocked()
{
    rm_OP_ID_m(IsIEStationLocked);
    log_FunctionTracer tracer_(s_fnID_);
    // Reports the flag kept in memory; neither the station nor the marker file is asked.
    const bool locked = m_IELocked.load();
    log_DBG_m(dbg_NORM, "m_IELocked : " << locked);
    return locked;
}

void i_ResourceManager_i::SetIOElems(const tlx::i_UpdateList_t& a_elems)
{
    // The mutex keeps a reader from copying the list while it is being replaced.
    cmn_MutexLock l(m_ioElems_x);
    m_ioElems = a_elems;
}

tlx::i_UpdateList_t i_ResourceManager_i::GetIOElems()
{
    cmn_MutexLock l(m_ioElems_x);
    // The returned copy is made before the mutex is released, so the caller can use it without a
    // lock while a new snapshot is stored.
    return m_ioElems;
}

// Must run before the first exchange of the process, since it removes the lock files without
// asking whether they are in use. Problems are only logged and do not stop the start.
void i_ResourceManager_i::InitIEStationFiles()
{
    log_FUNC_CLS_m(i_ResourceManager_i, InitIEStationFiles);
    const cmn_Path dir = g_cmn.dirs.lock;
    try
    {
        cmn_CreatePath(dir, 0755);
        struct stat st
        {
        };
        // lstat does not follow a symbolic link, so a link in place of the directory fails S_ISDIR
        // and its target keeps its mode. The mask 07755 clears write permission for group and
        // others but keeps the special bits: 0777 becomes 0755, and 01777 becomes 01755.
        if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_IWOTH) != 0)
        {
            // Anybody could plant or remove the exchange's files there.
            if (::chmod(dir.c_str(), st.st_mode & 07755) != 0)
            {
                throw zyn_SysError(errno, "Cannot make the lock directory private", dir.Str());
            }
            log_WriteEvent(evt_WARNING,
                           "Lock directory " + dir.Str() + " was world-writable; now it is not.");
        }
    }
    catch (const zyn_BaseException& e)
    {
        // The leftover lock files are still removed after this, even if the directory could not be
        // checked.
        log_WriteEvent(evt_WARNING, "Lock directory not checked: " + e.GetFriendly());
    }
    // No holder outlives the process that took the file; ".IE_Unlocked" may tell the truth.
    for (const char* name : {rm_EXCHANGE_LOCK, rm_EXCHANGE_L30_LOCK})
    {
        const cmn_Path path = rm_LockDirFile(name);
        // Success means that a file was left over, which is worth a warning. ENOENT is the normal
        // case after an orderly end and is passed over silently.
        if (::unlink(path.c_str()) == 0)
        {
            log_WriteEvent(evt_WARNING, std::string("Lock file '") + name +
                                            "' of an exchange that did not end was removed.");
        }
        else if (errno != ENOENT)
        {
            log_WriteEvent(evt_WARNING,
                           std::string("Lock file '") + name +
                               "' left by an exchange cannot be removed: " + std::strerror(errno));
        }
    }
}
