#pragma once
// Shared pieces of the cartridge exchange: the exchange library, the lock-directory entries and
// the event-then-error shape of its refusals.

#include <functional>
#include <memory>
#include <string>

#include "cmn.h"
#include "i_mif.h"
#include "i_types.h"
#include "zyn_rmcodes.h"

// The exchange always runs on this catalogue library.
constexpr const char* rm_EXCH_LIB = "Host";
constexpr const char* rm_L30_PRODUCT = "ZOV-E30M";
constexpr const char* rm_LOCK_L10 = "ExchangeCartridges";
constexpr const char* rm_LOCK_L30 = "ExchangeCartridgesL30";
constexpr const char* rm_IE_MARKER = ".IE_Unlocked";
constexpr int32_t rm_EXCH_JOB_TYPE = 3;
constexpr const char* rm_EXCH_BUSY =
    "Add/Remove operation already in progress. Another instance not allowed.\n";

// Writes the error event (empty category and object, job 0) and raises zyn_Error with the text.
[[noreturn]] void rm_ExchRefuse(const std::string& a_text, int a_code = ie_IMPOSSIBLE,
                                evt_Status_e a_status = evt_ERROR);

// Takes a lock file of the lock directory exclusively (O_CREAT|O_EXCL: no link followed); one
// that exists already is refused with the busy event and zyn_Error 9.
std::unique_ptr<lock_File> rm_TakeExchangeLock(const char* a_name);

// The marker ".IE_Unlocked": created when absent (exclusive creation, no link followed; an
// existing one is left alone), and removed (an absent one is no failure).
void rm_CreateIEMarker();
void rm_DeleteIEMarker();
bool rm_IEMarkerExists();

// Runs a_fn when the scope ends, unless dismissed.
class rm_ExchOnExit
{
public:
    explicit rm_ExchOnExit(std::function<void()> a_fn) : m_fn(std::move(a_fn)) {}
    ~rm_ExchOnExit()
    {
        if (m_fn)
        {
            m_fn();
        }
    }
    void Dismiss() { m_fn = nullptr; }
    rm_ExchOnExit(const rm_ExchOnExit&) = delete;
    rm_ExchOnExit& operator=(const rm_ExchOnExit&) = delete;

private:
    std::function<void()> m_fn;
};

// True for a free storage slot of the exchange library.
bool rm_IsFreeHostSlot(const tlx::i_Slot_t& a_slot);
// The management daemon of this host, waited for (remote-call ladder).
tlx::i_ManagementInterface_ptr rm_ExchMIF();
class i_ResourceManager_i;
// The inventory of all libraries after an exchange: a failure that arrives as zyn_Error is a
// warning event, libraries whose rescan did not start one more.
void rm_ExchInventory(i_ResourceManager_i& a_rm, bool a_autoConfig, bool a_scan);
// Sends alert IE_STATION_UNLOCKED (96) without parameters.
void rm_NotifyIEUnlocked();
