// The cloud resync markers below the cloud resync directory (one directory per cloud volume with
// "migrations" and "copyMigrations" inside) and the consolidated cloud FRI files below the cloud
// FRI directory. Only entry names matter; a client's UUID is compared with entry names, and a
// deletion takes each argument as one checked path component, relative to the tree's directories
// and without following a symbolic link.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <vector>

#include "i_rm_impl.h"

namespace
{

const char* const c_migrations = "migrations";
const char* const c_copyMigrations = "copyMigrations";

bool IsDotEntry(const std::string& a_name)
{
    return a_name == "." || a_name == "..";
}

// One non-empty path component: no "/", neither "." nor "..".
void CheckComponent(const std::string& a_name)
{
    if (a_name.empty() || IsDotEntry(a_name) || a_name.find('/') != std::string::npos)
    {
        throw zyn_Error(ie_INVALID_ARG, "ClearCloudResync",
                        "\"" + a_name + "\" is not one path component.");
    }
}

// Closes every descriptor it holds when it goes.
struct FdSet
{
    std::vector<int> m_fds;
    FdSet() = default;
    FdSet(const FdSet&) = delete;
    FdSet& operator=(const FdSet&) = delete;
    ~FdSet()
    {
        for (int fd : m_fds)
        {
            ::close(fd);
        }
    }
};

[[noreturn]] void RaiseErrno(const char* a_what, const std::string& a_name)
{
    const int err = errno;
    throw zyn_SysError(err, a_what, a_name);
}

// Removes a_root / a_dirs... / a_name: every directory below the root is opened relative to the
// one before without following a symbolic link, and the entry itself is unlinked (a link is
// removed as a link).
void DeleteInTree(const cmn_Path& a_root, const std::vector<std::string>& a_dirs,
                  const std::string& a_name)
{
    for (const std::string& d : a_dirs)
    {
        CheckComponent(d);
    }
    CheckComponent(a_name);
    FdSet held;
    int fd = ::open(a_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
    {
        RaiseErrno("Cannot open directory", a_root.Str());
    }
    held.m_fds.push_back(fd);
    for (const std::string& d : a_dirs)
    {
        fd = ::openat(fd, d.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
        {
            RaiseErrno("Cannot open directory", d);
        }
        held.m_fds.push_back(fd);
    }
    if (::unlinkat(fd, a_name.c_str(), 0) != 0)
    {
        RaiseErrno("Cannot delete", a_name);
    }
}

// A deletion whose failure becomes one error event "<a_what><path>[. <exception>]".
void DeleteOrReport(const cmn_Path& a_root, const std::vector<std::string>& a_dirs,
                    const std::string& a_name, const std::string& a_what)
{
    cmn_Path shown = a_root;
    for (const std::string& d : a_dirs)
    {
        shown = shown + d;
    }
    shown = shown + a_name;
    try
    {
        DeleteInTree(a_root, a_dirs, a_name);
    }
    catch (const zyn_BaseException& e)
    {
        std::ostringstream os;
        os << a_what << shown.Str() << ". " << e;
        log_WriteEvent(evt_ERROR, os.str(), "", 0, "");
    }
    catch (...)
    {
        log_WriteEvent(evt_ERROR, a_what + shown.Str(), "", 0, "");
    }
}

// False (with the trace) when the directory cannot be read for its information.
bool Readable(const log_FunctionID& s_fnID_, const cmn_Path& a_dir)
{
    try
    {
        zyn_FileInfo_t info;
        cmn_File(a_dir).StatF(info);
        return true;
    }
    catch (const zyn_BaseException&)
    {
        log_DBG_m(dbg_LOW, "Failed to stat " << a_dir.Str() << " assuming no candidates");
        return false;
    }
}

} // namespace

void i_ResourceManager_i::PopulateFRIList(const cmn_Path& a_path, tlx::StringList& a_list,
                                          const std::string& a_cloudVolUUID)
{
    log_FUNC_CLS_m(i_ResourceManager_i, PopulateFRIList);
    if (!Readable(s_fnID_, a_path))
    {
        return;
    }
    cmn_DirLst dir(a_path);
    for (std::string name = dir.GetNextName(); !name.empty(); name = dir.GetNextName())
    {
        if (IsDotEntry(name))
        {
            continue;
        }
        log_DBG_m(dbg_LOW, "Cloud candidate " << a_cloudVolUUID << " " << name);
        const CORBA::ULong n = a_list.length();
        a_list.length(n + 1);
        a_list[n] = name.c_str();
    }
}

void i_ResourceManager_i::GetCloudResyncCandidates(const char* a_cloudVolUUID,
                                                   tlx::StringList_out a_migFRI,
                                                   tlx::StringList_out a_copyMigFRI)
{
    rm_OP_ID_m(GetCloudResyncCandidates);
    tlx::StringList* mig = new tlx::StringList();
    tlx::StringList* copyMig = new tlx::StringList();
    a_migFRI = mig;
    a_copyMigFRI = copyMig;
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         const std::string uuid = a_cloudVolUUID ? a_cloudVolUUID : "";
                         const cmn_Path& root = g_cmn.dirs.cloudResync;
                         if (!Readable(s_fnID_, root))
                         {
                             return;
                         }
                         cmn_DirLst dir(root);
                         for (std::string name = dir.GetNextName(); !name.empty();
                              name = dir.GetNextName())
                         {
                             if (IsDotEntry(name) || name != uuid)
                             {
                                 continue;
                             }
                             // The path is built from the entry's own name, not the argument.
                             PopulateFRIList(root + name + c_migrations, *mig, name);
                             PopulateFRIList(root + name + c_copyMigrations, *copyMig, name);
                         }
                     });
}

tlx::i_Count_t i_ResourceManager_i::GetCloudResyncCount()
{
    rm_OP_ID_m(GetCloudResyncCount);
    return ipc_ServantFrame(
        s_fnID_,
        [&]() -> tlx::i_Count_t
        {
            const cmn_Path& root = g_cmn.dirs.cloudResync;
            if (!Readable(s_fnID_, root))
            {
                return 0;
            }
            tlx::i_Count_t total = 0;
            cmn_DirLst dir(root);
            for (std::string name = dir.GetNextName(); !name.empty(); name = dir.GetNextName())
            {
                if (IsDotEntry(name))
                {
                    continue;
                }
                tlx::StringList_var mig;
                tlx::StringList_var copyMig;
                GetCloudResyncCandidates(name.c_str(), mig.out(), copyMig.out());
                total += mig->length() + copyMig->length();
            }
            log_DBG_m(dbg_LOW, "Returning count " << total);
            return total;
        });
}

void i_ResourceManager_i::ClearCloudResync(const char* a_cloudVolUUID, const char* a_cloudFRI,
                                           CORBA::Boolean a_isCopyMig,
                                           CORBA::Boolean a_isConsolidated)
{
    // No exception mapping: every failed deletion is an error event and the call returns.
    log_FUNC_CLS_m(i_ResourceManager_i, ClearCloudResync);
    const std::string uuid = a_cloudVolUUID ? a_cloudVolUUID : "";
    const std::string fri = a_cloudFRI ? a_cloudFRI : "";
    log_DBG_m(dbg_LOW, "Successful resync for " << uuid << "/" << fri);
    DeleteOrReport(g_cmn.dirs.cloudResync, {uuid, a_isCopyMig ? c_copyMigrations : c_migrations},
                   fri, "Attempted to delete non existent fri marker ");
    if (a_isConsolidated)
    {
        DeleteOrReport(g_cmn.dirs.cloudFri, {uuid}, fri,
                       "Attempted to delete non existent fri file ");
    }
}
