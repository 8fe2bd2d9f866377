#pragma once
// The hardware-information cache: one health entry per catalogue drive (last reported
// temperature, over-temperature flag, medium sides, validity), and the library health asked of
// the library agent on demand. Readers and writers wait until the first refresh, bounded by
// TLX_HWINFO_WAIT; no remote call is made under the cache lock.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cmn.h"
#include "i_rmtypes.h"
#include "rm_clock.h"

class i_ResourceManager_i;

class rm_HWInfoCache_t
{
public:
    static const char* const s_className;

    explicit rm_HWInfoCache_t(i_ResourceManager_i* a_iRMi);

    // Brings the entries in line with the catalogue's drives and marks the cache configured. A
    // failed database read changes nothing and reaches the caller (an error event while the
    // cache has never been configured).
    void RefreshConfig();
    // Waits until the cache is configured. While it is not, a waiter retries the refresh (at most
    // once per retry period); after the wait limit zyn_Error "Hardware information cache is not
    // configured.".
    void WaitConfig();

    tlx::i_DriveHWInfoSeq_t GetDriveHWInfo();
    tlx::i_HWInfo_t GetHWInfo(const std::string& a_lib);
    // The library agent's health record, or the fixed record (never fails).
    tlx::i_LibHWInfo_t GetLibHWInfo(const std::string& a_lib);
    // Temperature and time of a hardware report; alert 22 at or above the critical temperature.
    void SetDriveHWInfo(const tlx::i_HWOperation_t& a_operation);
    // Medium sides and validity of the entry with the same drive key.
    void SetDriveHWInfo(const tlx::i_DriveHWInfo_t& a_drvInfo);

    // Non-waiting reads for callers that hold other locks (the queue's operator step).
    bool IsConfigured() const;
    std::vector<tlx::i_DriveHWInfo_t> Drives() const;

    // Replaces the clock (the wait limit and the retry period run on it).
    void SetClock(std::shared_ptr<rm_Clock> a_clock);
    // Replaces where a refresh reads the drives from (the catalogue's drive table when none
    // is given); a source that raises makes the refresh fail as a catalogue failure does.
    using DriveSource = std::function<void(tlx::i_DriveSeq_t&)>;
    void SetDriveSource(DriveSource a_source);

private:
    static tlx::i_LibHWInfo_t FixedLibHWInfo(const std::string& a_lib);

    i_ResourceManager_i* m_iRMi;
    std::vector<tlx::i_DriveHWInfo_t> m_drives;
    bool m_hasConfig;
    mutable cmn_Mutex m_lock_x;
    cmn_Condition m_hasConfig_c;

    // Bounded wait and retried refresh, guarded by m_lock_x.
    std::shared_ptr<rm_Clock> m_clock;
    std::chrono::milliseconds m_wait;
    std::chrono::milliseconds m_retry;
    rm_Clock::TimePoint m_lastRetry;
    bool m_retrying;
    DriveSource m_driveSource;
};
