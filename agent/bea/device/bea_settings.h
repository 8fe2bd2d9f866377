#pragma once
// Environment settings of the back-end agent's device layer, read through the common library at
// each call (unset reads as empty).

#include <string>

namespace bea_Settings
{
// Exactly "yes", "true" or "1".
bool IsOn(const std::string& a_name);
// Exactly "no", "false" or "0".
bool IsOff(const std::string& a_name);

// TLX_BEA_OPEN_COUNT: open attempts of a direct-access drive; 150 when it converts to 0.
unsigned OpenRetryCount();
// TLX_BEA_OPEN_SLEEP: seconds between two attempts; 1 when it converts to 0.
unsigned OpenRetrySleep();
// TLX_BEA_DRV_CACHE: "on" 2, "off" 1, "none" 0 (exact); anything else 2.
int DriveCache();
// TLX_UNLOCK_DRIVE_ON_CLOSE: unlock unless "no", "false" or "0".
bool UnlockDriveOnClose();
// TLX_FORCE_WORM_MEDIUM_TYPE, TLX_FORCE_CWO_MEDIUM_TYPE, TLX_ERASE_MED_SIDE_AT_ONCE: IsOn.
bool ForceWORM();
bool ForceCWO();
bool EraseSideAtOnce();
// TLX_EMULATE_BD_MEDIA as a number.
long EmulateBDMedia();
// TLX_USE_MIC: the cartridge memory is used unless "no" or "false".
bool UseMIC();

// Whole-object calls of the data-cloud agent (uploads, downloads) are timed by their progress:
// one that moves no byte for TLX_CLOUD_STALL_TIMEOUT ms (default 120000) fails, however long it
// has run; TLX_CLOUD_TRANSFER_LIMIT ms (default 0: none) is an outer limit an operator may set on
// the whole call. GetEntryDigest, for which the agent may hash a large object, is granted
// TLX_CLOUD_CALL_TIMEOUT ms (default 120000) plus the object's size at TLX_CLOUD_DIGEST_RATE
// bytes per second (default 10485760).
unsigned long long CloudStallTimeoutMs();
unsigned long long CloudTransferLimitMs();
unsigned long long CloudCallTimeoutMs();
unsigned long long CloudDigestRate();
// TLX_CLOUD_LIST_TRIES: listings asked after an upload until they show the object as stored
// (default 5), TLX_CLOUD_LIST_PAUSE ms between two (default 1000).
unsigned CloudListTries();
unsigned CloudListPauseMs();
} // namespace bea_Settings
