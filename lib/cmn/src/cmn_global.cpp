/*
 * Builds the process-wide settings in g_cmn from environment variables: the directory tree, the
 * host names and the switches. The constructor of g_cmn runs Reload during static initialisation,
 * and a later Reload takes over a changed environment. Unset or empty variables fall back to
 * defaults.
 */
#include "cmn_global.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>

cmn_Global g_cmn;

std::string cmn_GetEnvVariable(const std::string& a_name)
{
    const char* v = std::getenv(a_name.c_str());
    return v ? std::string(v) : std::string();
}

void zyn_Directories::SetRoot(const std::string& a_root)
{
    std::string r = a_root;
    // One slash is kept, so "/srv/x/" becomes "/srv/x" and "/" stays. The joins below add the
    // slashes between names: lock ends as "/srv/x/var/opt/tlx/lock".
    while (r.size() > 1 && r.back() == '/')
        r.pop_back();
    if (r.empty())
        r = "/";
    root = r;
    const cmn_Path var = root + "var/opt/tlx";
    etc = root + "etc/opt/tlx";
    cfgSys = var + "cfg/system";
    cfgPart = var + "cfg/partitions";
    diskbuf = var + "diskbuf";
    fri = var + "fri";
    lock = var + "lock";
    tmp = var + "tmp";
    log = var + "log";
    dbg = log + "debug";
    db = var + "rmdb";
    cloudFri = var + "cloud/fri";
    cloudResync = var + "cloud/resync";
}

static bool EnvBool(const char* a_name, bool a_default)
{
    std::string v = cmn_GetEnvVariable(a_name);
    if (v.empty())
        return a_default;
    for (char& c : v)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A value that is set but not listed, "off" or "2" for example, gives false and not a_default.
    return v == "1" || v == "yes" || v == "true" || v == "on";
}

static int32_t EnvInt(const char* a_name, int32_t a_default)
{
    const std::string v = cmn_GetEnvVariable(a_name);
    if (v.empty())
        return a_default;
    char* end = nullptr;
    const long n = std::strtol(v.c_str(), &end, 10);
    // The whole text must be a number: "12x" stops at the x and gives a_default.
    return (end && *end == '\0') ? static_cast<int32_t>(n) : a_default;
}

// Goes back to the defaults first, because the members are then passed as fallbacks to EnvBool and
// EnvInt. Without that, a variable removed from the environment would keep its former value after
// a Reload.
void tlx_EnvVarCommon::Read()
{
    *this = tlx_EnvVarCommon();
    const int32_t op = EnvInt("TLX_OPERATION_MODE", TLX_NORMAL_MODE);
    operMode = (op == TLX_NO_LA_MODE) ? TLX_NO_LA_MODE : TLX_NORMAL_MODE;
    const int32_t run = EnvInt("TLX_RUN_MODE", MODE_NORMAL);
    // Only these two numbers are cast; others become MODE_NORMAL, so the enum holds no unlisted
    // value.
    runMode = (run == MODE_RECOVERY_SCRATCH || run == MODE_RECOVERY_BACKUP)
                  ? static_cast<tlx_run_mode_e>(run)
                  : MODE_NORMAL;
    autocfgHWDevices = EnvBool("TLX_AUTOCFG_HW_DEVICES", autocfgHWDevices);
    isKVL = EnvBool("TLX_KVL", isKVL);
    reuseMedia = EnvBool("TLX_REUSE_MEDIA", reuseMedia);
    shMemRecall = EnvBool("TLX_SHMEM_RECALL", shMemRecall);
    shMemBgRecall = EnvBool("TLX_SHMEM_BGRECALL", shMemBgRecall);
    mediaSetSize = EnvInt("TLX_MEDIA_SET_SIZE", mediaSetSize);
    maxLibOpErrCount = EnvInt("TLX_MAX_LIBOP_ERR_COUNT", maxLibOpErrCount);
    laOpenRetryCount = EnvInt("TLX_LA_OPEN_RETRY_COUNT", laOpenRetryCount);
    laOpenRetrySleep = EnvInt("TLX_LA_OPEN_RETRY_SLEEP", laOpenRetrySleep);
    TEMP_FSC_RESYNC = EnvBool("TEMP_FSC_RESYNC", TEMP_FSC_RESYNC);
}

void cmn_SysInfo::Read()
{
    hostName = cmn_GetEnvVariable("TLX_HOSTNAME");
    if (hostName.empty())
    {
        // Zeroed, with one byte held back from gethostname, so that a name cut short still ends
        // with a zero.
        char buf[256] = {0};
        if (gethostname(buf, sizeof buf - 1) == 0)
            hostName = buf;
        if (hostName.empty())
            hostName = "localhost";
    }
    pmHostName = cmn_GetEnvVariable("TLX_PM_HOSTNAME");
    if (pmHostName.empty())
        pmHostName = hostName;
    // Not reset like the host names, so a name set by the program survives a Reload.
    if (progName.empty())
        progName = "tlx";
}

cmn_Global::cmn_Global()
{
    Reload();
}

void cmn_Global::Reload()
{
    dirs.SetRoot(cmn_GetEnvVariable("TLX_ROOT"));
    si.Read();
    envVar.Read();
}
