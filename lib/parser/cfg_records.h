// The configuration records: system, library, drive, partition, and the library role file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cfg_base.h"

// The system configuration ("latest" in the system configuration directory).
class cfg_Server : public cfg_Base
{
public:
    cfg_Server();
    explicit cfg_Server(const pf_File& a_file);
    void Refresh(const pf_File& a_file);
    // Writes every value back into the parsed file, as a revision by a_user.
    void Revert(pf_File& a_file, const std::string& a_user) const;
    // The configuration has no reorganisation limit of its own: it is the administration limit.
    int32_t MaxDrivesReorg() const { return maxDrivesAdmin; }

    // queue
    int32_t allocThreshold = 0;
    int32_t timeStep = 60;
    int32_t phaseFactor = 10;
    // drives
    int32_t maxDrivesRecall = 8;
    int32_t maxDrivesMigration = 8;
    int32_t maxDrivesAdmin = 8;
    int32_t maxDrivesRecovery = 8;
    int32_t maxDrivesMaint = 8;
    int32_t resDrivesRecall = 0;
    // priorities
    int32_t prioAdmin = 500;
    int32_t prioInit = 400;
    int32_t prioResync = 300;
    int32_t prioScan = 300;
    int32_t prioBackup = 600;
    // health
    int32_t ommRetentionTime = 86400;
    double maxDrivePowerRatio = 1.0;
    double maxMedReadRetryRate = 0.1;
    double maxMedWriteRelocRate = 0.1;
    int32_t criticalDriveTemp = 60;
    // cloud
    int32_t maxCloudMigrations = 4;
    int32_t maxCloudRecalls = 4;
    int32_t maxCloudAdmin = 2;
    // pools
    bool poolPerLibrary = false;
    int32_t minScratchPoolSize = 2;
    // media lock
    std::string nemlockPasswd;
    bool nemlockEnable = false;
    // The media-lock key derivation's scrambler key (5 lower-case letters) and mixing table (64
    // hex digits: system row, then archive row). Locked media unlock only under the values they
    // were locked with, so these defaults never change.
    std::string nemlockScramblerKey = "nqytf";
    std::string nemlockMixTable =
        "9713b5c0dda42bfecf4825af1cc342d667209774b0d624347896f0fdc29053ec";

    template <class V, class S> static void Visit(V& a_v, S& a_s);
};

class cfg_RMLibrary : public cfg_Base
{
public:
    cfg_RMLibrary();
    void Refresh(const pf_File& a_file);
    void Revert(pf_File& a_file, const std::string& a_user) const;

    std::string name;
    std::string host;
    std::string controlDevice;
    std::string IPAddress;
    int32_t libType = 0;
    int32_t mediaFamily = 0;
    std::vector<val_Element<std::string>> capabilities;
    std::vector<val_Element<int32_t>> options;
    std::vector<val_Element<std::string>> slots;
    std::vector<val_Element<std::string>> mailSlots;
    uint32_t auditTime = 0;
    uint32_t mediaAccessTime = 0;
    uint32_t mediaExchangeTime = 0;

    template <class V, class S> static void Visit(V& a_v, S& a_s);
};

struct cfg_RMHost
{
    std::string name;
    std::string controlDevice;
    bool operator==(const cfg_RMHost& a_o) const
    {
        return name == a_o.name && controlDevice == a_o.controlDevice;
    }
};

class cfg_RMDrive : public cfg_Base
{
public:
    cfg_RMDrive();
    void Refresh(const pf_File& a_file);
    void Revert(pf_File& a_file, const std::string& a_user) const;

    std::string name;
    std::string library;
    int32_t mediaFamily = 0;
    int32_t driveIndex = 0;
    std::vector<val_Element<int32_t>> capabilities;
    std::vector<cfg_RMHost> hosts;

    template <class V, class S> static void Visit(V& a_v, S& a_s);
};

struct cfg_PMClient
{
    std::string host;
    std::string fsID;
    int32_t type = 0;
    bool operator==(const cfg_PMClient& a_o) const
    {
        return host == a_o.host && fsID == a_o.fsID && type == a_o.type;
    }
};

// A partition's configuration ("latest" in the partition's directory).
class cfg_PMCfg : public cfg_Base
{
public:
    cfg_PMCfg();
    void Refresh(const pf_File& a_file);
    void Revert(pf_File& a_file, const std::string& a_user) const;

    std::string name;
    int32_t maxDrives = 4;
    int32_t maxDrivesRecall = 4;
    int32_t maxDrivesMig = 4;
    int32_t maxDrivesReorg = 4;
    int32_t maxDrivesRecovery = 4;
    int32_t maxDrivesMaint = 4;
    int32_t resDrives = 0;
    int32_t resDrivesRecall = 0;
    int32_t resDrivesMig = 0;
    int32_t resDrivesReorg = 0;
    int32_t resDrivesRecovery = 0;
    int32_t resDrivesMaint = 0;
    int32_t partitionPriority = 100;
    int32_t migrationPriority = 100;
    int32_t migCopyPriority = 100;
    int32_t recallPriority = 200;
    int32_t reorgPriority = 50;
    int32_t recoveryPriority = 150;
    int32_t maintPriority = 50;
    int32_t maxNumJobs = 16;
    bool nemlockEnable = false;
    std::string nemlockPasswd;
    std::vector<val_Element<int32_t>> options;
    std::vector<cfg_PMClient> clients;

    template <class V, class S> static void Visit(V& a_v, S& a_s);
};

// The library role file "library.cfg": master candidates (host list) and slave candidates
// (overflow list), each a vendor and product identification, in file order.
struct cfg_LibEntry
{
    std::string vendorID;
    std::string productID;
};

class cfg_LibraryFile
{
public:
    // Fails (zyn_Error 3000) when a list is missing or an entry lacks a value.
    explicit cfg_LibraryFile(const pf_File& a_file);
    std::vector<cfg_LibEntry> hostList;
    std::vector<cfg_LibEntry> overflowList;
};
