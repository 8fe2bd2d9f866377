#pragma once
// What resource scheduling needs of the resource manager's servant. The servant's adapter
// (server/rm/rm_servanthost.cpp) forwards to the servant's own operations through the remote-call
// ladder, so every failure arrives here as an own exception; tests supply their own.

#include <cstdint>
#include <string>
#include <vector>

#include "i_jobdef.h"
#include "i_rmtypes.h"
#include "i_types.h"

class rm_DBThread;
struct cmn_nlInfo_t;

class rm_SchedHost
{
public:
    virtual ~rm_SchedHost() = default;

    // The database worker; nullptr when the servant has none.
    virtual rm_DBThread* GetDBThread() = 0;

    virtual bool IsIEStationLocked() = 0;
    virtual bool IsAutoCfgActive() = 0;
    virtual bool IsPoolPerLibraryOn() = 0;
    virtual bool IsCloudStartupComplete() = 0;

    virtual tlx::i_MediaPool_t SelectMediaPoolbyUUID(const std::string& a_uuid) = 0;
    virtual tlx::i_CloudVolume_t SelectCloudVolumeByPoolKey(int32_t a_poolKey) = 0;
    // Status words of the media of a pool.
    virtual std::vector<uint32_t> SelectMediumStatusByPool(int32_t a_poolKey) = 0;
    virtual void CheckFreeMedia(int32_t a_mediumKey) = 0;
    virtual int32_t CountDrivesAvailable(const std::string& a_libName) = 0;

    // The operator step without library agents. The drive information without waiting: false
    // while it has not been configured yet, and from hosts that keep none, which skips the step.
    virtual bool TryGetDriveHWInfo(std::vector<tlx::i_DriveHWInfo_t>& a_drives);
    virtual tlx::i_Medium_t SelectMediumByKey(uint32_t a_mediumKey);
    virtual tlx::i_Medium_t SelectMedium(const std::string& a_barcode);
    virtual tlx::i_MediumVol_t SelectMediumVol(const std::string& a_barcode, uint32_t a_volNr);
    // In the catalogue's order.
    virtual std::vector<tlx::i_Medium_t> SelectAllMedia();
    virtual std::vector<tlx::i_MediumVol_t>
    SelectAllMediumVolByBarcode(const std::string& a_barcode);
    virtual std::vector<tlx::i_MediumVol_t> SelectAllMediumVol();
    virtual uint32_t GetLastMedSeqNum();

    // Media-lock key derivation: the key table the back-end agents read, and the test of a derived
    // key's checksum against the partition record (zyn_Error 1011 on a mismatch). Hosts without
    // a key table raise zyn_InternalError.
    virtual void UpdateNemlockKey(const cmn_nlInfo_t& a_info);
    virtual void CheckNemlockChecksum(uint32_t a_checksum, const std::string& a_partUUID);

    virtual void ReleaseRedundantResources(const tlx::i_ResourceList_t& a_resources) = 0;
    virtual void ReleaseResource(const tlx::i_JobParams& a_jobParams,
                                 const tlx::i_ResourceList_t& a_resources) = 0;
};
