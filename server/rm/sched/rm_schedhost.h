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

class rm_SchedHost {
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

    virtual void ReleaseRedundantResources(const tlx::i_ResourceList_t& a_resources) = 0;
    virtual void ReleaseResource(const tlx::i_JobParams& a_jobParams, const tlx::i_ResourceList_t& a_resources) = 0;
};
