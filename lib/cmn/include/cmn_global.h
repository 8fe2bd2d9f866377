#pragma once

#include <cstdint>
#include <string>

#include "cmn_path.h"
#include "log.h"

// Reads an environment variable; an unset variable reads as "".
std::string cmn_GetEnvVariable(const std::string& a_name);

// The system's directories. All lie under one root (TLX_ROOT, default "/"), so that tests and the
// demo relocate every one of them at once.
struct zyn_Directories
{
    cmn_Path root;
    cmn_Path etc;         // <root>/etc/opt/tlx
    cmn_Path cfgSys;      // <root>/var/opt/tlx/cfg/system
    cmn_Path cfgPart;     // <root>/var/opt/tlx/cfg/partitions
    cmn_Path diskbuf;     // <root>/var/opt/tlx/diskbuf
    cmn_Path fri;         // <root>/var/opt/tlx/fri
    cmn_Path lock;        // <root>/var/opt/tlx/lock
    cmn_Path tmp;         // <root>/var/opt/tlx/tmp
    cmn_Path log;         // <root>/var/opt/tlx/log
    cmn_Path dbg;         // <root>/var/opt/tlx/log/debug
    cmn_Path db;          // <root>/var/opt/tlx/rmdb
    cmn_Path cloudFri;    // <root>/var/opt/tlx/cloud/fri
    cmn_Path cloudResync; // <root>/var/opt/tlx/cloud/resync

    // Sets every directory from the root ("" or "/" = the system's own paths).
    void SetRoot(const std::string& a_root);
};

enum tlx_operation_mode_e
{
    TLX_NORMAL_MODE = 0,
    TLX_NO_LA_MODE = 1
};
enum tlx_run_mode_e
{
    MODE_NORMAL = 0,
    MODE_RECOVERY_SCRATCH = 1,
    MODE_RECOVERY_BACKUP = 2
};

// Environment settings; Read() takes them from the process environment (see README).
struct tlx_EnvVarCommon
{
    tlx_operation_mode_e operMode = TLX_NORMAL_MODE;
    tlx_run_mode_e runMode = MODE_NORMAL;
    bool autocfgHWDevices = false;
    bool isKVL = false;
    bool reuseMedia = false;
    bool shMemRecall = false;
    bool shMemBgRecall = false;
    int32_t mediaSetSize = 0; // <= 0: media sets have no size limit
    int32_t maxLibOpErrCount = 3;
    int32_t laOpenRetryCount = 5;
    int32_t laOpenRetrySleep = 10; // seconds
    bool TEMP_FSC_RESYNC = false;

    tlx_operation_mode_e GetOperationMode() const { return operMode; }
    tlx_run_mode_e GetRunMode() const { return runMode; }
    void Read();
};

// System information.
struct cmn_SysInfo
{
    std::string hostName;   // TLX_HOSTNAME, else the machine's host name
    std::string progName;   // base name of argv[0] (zyn_ParseCmnArgs), "tlx" before
    std::string pmHostName; // TLX_PM_HOSTNAME, else hostName: host of the partition managers
    void Read();
};

class cmn_Global
{
public:
    cmn_Global();

    zyn_Directories dirs;
    log_ErrorStream err;
    log_Debugger dbg;
    cmn_SysInfo si;
    tlx_EnvVarCommon envVar;

    // Re-reads directories, system information and environment settings from the environment.
    void Reload();
};

extern cmn_Global g_cmn;
