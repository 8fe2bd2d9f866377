#pragma once
// Library operations: the inventory lock's holder and the lock-directory files of the cartridge
// exchange.

#include <memory>
#include <string>

#include "cmn.h"

// Holds the servant's inventory lock for its scope and marks the calling thread as its holder,
// so that the library-agent failure handling never waits for a lock its own thread holds.
class rm_InventoryLock
{
public:
    explicit rm_InventoryLock(cmn_Mutex& a_mutex) : m_lock(a_mutex) { ++s_held; }
    ~rm_InventoryLock() { --s_held; }
    rm_InventoryLock(const rm_InventoryLock&) = delete;
    rm_InventoryLock& operator=(const rm_InventoryLock&) = delete;

    static bool HeldByThisThread() { return s_held > 0; }

private:
    cmn_MutexLock m_lock;
    static thread_local int s_held;
};

// Lock-directory files of the exchange.
constexpr const char* rm_EXCHANGE_LOCK = "ExchangeCartridges";
constexpr const char* rm_EXCHANGE_L30_LOCK = "ExchangeCartridgesL30";
constexpr const char* rm_IE_UNLOCKED = ".IE_Unlocked";

// The full path of a lock-directory file.
cmn_Path rm_LockDirFile(const char* a_name);

// Holds a lock-directory file: created when absent (O_CREAT|O_EXCL, mode 0644, no link
// followed) and deleted at the end only by the holder that created it.
std::unique_ptr<lock_File> rm_HoldLockFile(const char* a_name);

// "ExchangeCartridges" for an RUZ-U10 add or remove: the presence test and the creation are one
// step. Present already: the error event and zyn_Error ie_IMPOSSIBLE "Add/Remove operation
// already in progress. Another instance not allowed.\n".
std::unique_ptr<lock_File> rm_TakeExchangeLock();

// Creates ".IE_Unlocked" when absent (kept after the call); removes it.
void rm_MarkIEUnlocked();
void rm_ClearIEUnlocked();
