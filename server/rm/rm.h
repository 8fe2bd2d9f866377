#pragma once
// Shared declarations of the resource manager: the scheduling classes, the helpers every part of
// the servant uses, and the constants of the start-up sequence.

#include <cstdint>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include "cmn.h"
#include "i_service.h"
#include "ipc.h"
#include "rmdb.h"

#include "rm_daemonlist.h"
#include "rm_queue.h"

class i_ResourceManager_i;

// Identity of a servant operation that runs in the servant frame (ipc_ServantFrame opens its
// tracer).
#define rm_OP_ID_m(a_fn) static const log_FunctionID s_fnID_(#a_fn, s_className, __FILE__, __LINE__)

// Media pool type of the backup pool.
constexpr int32_t rm_POOL_TYPE_BACKUP = 2;
// Period of the pool monitor, seconds.
constexpr uint32_t rm_POOL_MONITOR_PERIOD = 3600;
// Name of the start-up marker in the lock directory.
constexpr const char* rm_INVENTORY_MARKER = "Inventory";
// File name of the catalogue in the database directory.
constexpr const char* rm_DB_FILE = "tlx-rm.db";
// Name of the FRI area below the temporary directory.
constexpr const char* rm_FRI_DIR = "fri";

// Raises the own "not implemented" error of a servant operation that is not built yet; the frame
// turns it into tlx::i_ZynException. Used by the generated base of the servant.
[[noreturn]] void rm_RaiseNotImplemented(const char* a_operation);

// Creates (or accepts) a directory that must be ours: created without following a symbolic
// link, owned by this process's user, mode 0700. Raises zyn_Error otherwise.
void rm_MakePrivateDir(const cmn_Path& a_path);
// Creates (or opens) a marker file without following a symbolic link; owner-only mode.
void rm_CreateMarker(const cmn_Path& a_path);

// The lock beside the catalogue file a_dbFile ("<file>.lock"), held by one resource manager for
// its life (flock: it ends with the process): the descriptor; -1 when another live process holds
// it (a_holder: that process's id as the file says). Raises an own exception when it cannot be
// taken. rm_NoteCatalogueHolder writes this process's id into it; rm_UnlockCatalogue removes
// the file, then closes.
int rm_LockCatalogue(const std::string& a_dbFile, std::string& a_holder);
void rm_NoteCatalogueHolder(int a_fd, const std::string& a_dbFile);
void rm_UnlockCatalogue(int a_fd, const std::string& a_dbFile);

// A setting in seconds from the environment: unset, 0 or beyond 2^31 - 1 give a_default.
inline uint32_t rm_Setting(const char* a_name, uint32_t a_default)
{
    const int64_t v = cmn_Str2Num(cmn_GetEnvVariable(a_name), false);
    return v > 0 && v <= INT32_MAX ? static_cast<uint32_t>(v) : a_default;
}

// The friendly text of an own exception, a_unknown for any other failure.
inline std::string rm_Friendly(const std::exception_ptr& a_ex, const char* a_unknown)
{
    try
    {
        std::rethrow_exception(a_ex);
    }
    catch (const zyn_BaseException& e)
    {
        return e.GetFriendly();
    }
    catch (...)
    {
        return a_unknown;
    }
}

// Collections of one hardware verification run: the devices seen and the catalogue's records.
// nameMask bit n (modulo 32): the name with number n is taken ("Attached" alone, or a drive name
// without digits, is n = 0).
struct rm_LibraryCollection_t
{
    uint32_t nameMask = 0;
    std::vector<tlx::i_Device_t> scsiLibs;
    std::vector<tlx::i_Library_t> rmdbLibs;
};
struct rm_DriveCollection_t
{
    uint32_t nameMask = 0;
    std::vector<tlx::i_Device_t> scsiDrives;
    std::map<uint32_t, std::vector<tlx::i_Drive_t>> rmdbDrives; // by library key
};
// Slots by library key.
using rm_SlotCollection_t = std::map<uint32_t, std::vector<tlx::i_Slot_t>>;
