/*
 * Turns environment variables into switches, counts, times and rates for the device layer. Nothing
 * is cached here, so a changed variable shows at the next call. Switches compare the text exactly,
 * while the counts, times and rates fall back to a default unless the number is above zero.
 */
#include "bea_settings.h"

#include "cmn_global.h"
#include "cmn_util.h"

namespace bea_Settings
{

bool IsOn(const std::string& a_name)
{
    const std::string v = cmn_GetEnvVariable(a_name);
    return v == "yes" || v == "true" || v == "1";
}

bool IsOff(const std::string& a_name)
{
    const std::string v = cmn_GetEnvVariable(a_name);
    return v == "no" || v == "false" || v == "0";
}

unsigned OpenRetryCount()
{
    const long long n = cmn_Str2Num(cmn_GetEnvVariable("TLX_BEA_OPEN_COUNT"), false);
    return n > 0 ? unsigned(n) : 150;
}

unsigned OpenRetrySleep()
{
    const long long n = cmn_Str2Num(cmn_GetEnvVariable("TLX_BEA_OPEN_SLEEP"), false);
    return n > 0 ? unsigned(n) : 1;
}

int DriveCache()
{
    const std::string v = cmn_GetEnvVariable("TLX_BEA_DRV_CACHE");
    // The match is exact: "OFF" or a misspelt word gives 2, the same as an unset variable.
    if (v == "off")
        return 1;
    if (v == "none")
        return 0;
    return 2;
}

bool UnlockDriveOnClose()
{
    return !IsOff("TLX_UNLOCK_DRIVE_ON_CLOSE");
}

bool ForceWORM()
{
    return IsOn("TLX_FORCE_WORM_MEDIUM_TYPE");
}

bool ForceCWO()
{
    return IsOn("TLX_FORCE_CWO_MEDIUM_TYPE");
}

bool EraseSideAtOnce()
{
    return IsOn("TLX_ERASE_MED_SIDE_AT_ONCE");
}

long EmulateBDMedia()
{
    return long(cmn_Str2Num(cmn_GetEnvVariable("TLX_EMULATE_BD_MEDIA"), false));
}

bool UseMIC()
{
    const std::string v = cmn_GetEnvVariable("TLX_USE_MIC");
    // "0" is not a refusal here, unlike in IsOff: it leaves the cartridge memory in use.
    return !(v == "no" || v == "false");
}

namespace
{

unsigned long long Positive(const char* a_name, unsigned long long a_default)
{
    // Compared while still signed: -1 yields a_default, where casting first would make it a huge
    // positive number.
    const long long n = cmn_Str2Num(cmn_GetEnvVariable(a_name), false);
    return n > 0 ? static_cast<unsigned long long>(n) : a_default;
}

} // namespace

unsigned long long CloudCallTimeoutMs()
{
    return Positive("TLX_CLOUD_CALL_TIMEOUT", 120000);
}

unsigned long long CloudStallTimeoutMs()
{
    return Positive("TLX_CLOUD_STALL_TIMEOUT", 120000);
}

unsigned long long CloudTransferLimitMs()
{
    // The default 0 stands for no limit, so a negative setting also means none.
    return Positive("TLX_CLOUD_TRANSFER_LIMIT", 0);
}

unsigned long long CloudDigestRate()
{
    return Positive("TLX_CLOUD_DIGEST_RATE", 10485760);
}

unsigned CloudListTries()
{
    return unsigned(Positive("TLX_CLOUD_LIST_TRIES", 5));
}

unsigned CloudListPauseMs()
{
    return unsigned(Positive("TLX_CLOUD_LIST_PAUSE", 1000));
}

} // namespace bea_Settings
