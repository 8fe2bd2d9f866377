#include "bea_frithread.h"

#include "bea_medium.h"
#include "bea_odsvolume.h"
#include "bea_volume.h"
#include "i_bea_impl.h"

#include "cmn_file.h"
#include "df_fri.h"
#include "df_threads.h"
#include "log.h"

#include <set>

std::string bea_CheckedMountPoint(bea_Medium* a_med, bea_Volume* a_vol)
{
    log_FUNC_m(bea_CheckedMountPoint);
    bea_ODSVolume* oda = dynamic_cast<bea_ODSVolume*>(a_vol);
    std::string dir;
    try
    {
        if (oda != nullptr)
            dir = oda->MountDir().Str();
        if (!dir.empty() && dir.back() != '/')
            dir += '/';
        log_DBG_m(dbg_DETAIL, "media mountpoint = " << dir);
        zyn_FileInfo_t info;
        if (!dir.empty())
            cmn_File(dir).StatF(info);
        if (!info.isDir)
            dir.clear();
    }
    catch (const zyn_Exception&)
    {
        dir.clear();
    }
    if (dir.empty())
        throw zyn_Error(ie_BEA_MEDERR, "No valid mount point detected for medium",
                        a_med->GetSerialNumber());
    return dir;
}

void bea_FRIThread::CloseMediumVolume(i_BackEndAgent_i&, bea_Medium&, bea_Volume&, df_FRI*)
{
    log_FUNC_CLS_m(bea_FRIThread, CloseMediumVolume);
    throw zyn_Error(ie_NYI, "Closing a medium volume is not implemented yet.");
}

void bea_FRIThread::CheckOnDiskFRIConsistency(bea_Medium* a_med)
{
    log_FUNC_CLS_m(bea_FRIThread, CheckOnDiskFRIConsistency);
    bea_Volume* vol = a_med->GetCurrentVolume();
    const std::string uuid = vol->GetVolumeID().ToString();
    log_WriteEvent(evt_INFO, "Vol " + std::to_string(vol->GetVolumeNumber()) +
                                 ": Checking FRI Consistency. Vol ID: " + uuid +
                                 " Medium Barcode: " + a_med->GetBarcode());
    const bool oda = a_med->GetMediumFamily() == ::mf_ODA;
    std::set<uint64_t> migIds;
    if (oda)
    {
        const std::string dir = bea_CheckedMountPoint(a_med, vol);
        cmn_DirLst list{cmn_Path(dir)};
        for (;;)
        {
            const std::string entry = GetNextDIREntry(list, dir, uuid + "-FRI");
            const std::string name = entry.substr(entry.rfind('/') + 1);
            if (name.empty())
                break;
            uint64_t id = 0;
            try
            {
                size_t used = 0;
                id = std::stoull(name, &used, 10);
                if (used != name.size())
                    id = 0;
            }
            catch (const std::exception&)
            {
                id = 0;
            }
            if (id != 0)
                migIds.insert(id);
        }
    }
    df_BlockReader reader(blk_FRI_c, bbt_DISK_FRI, vol->GetBlockSize(), 0);
    df_FRIVerifier verifier(reader, vol->GetVolumeID(), vol->GetPoolID(), vol->GetPartitionID(),
                            vol->GetDataBeginPos(), vol->GetPosition(),
                            static_cast<UInt8_t>(a_med->GetMediumFamily()));
    blk_DiskFRIReader* disk = new blk_DiskFRIReader(reader.GetMgr(), uuid, false, false, false);
    disk->Start();
    verifier.Unpack();
    if (oda)
        verifier.VerifyFRIComplete(migIds);
    else
        verifier.VerifyFRIComplete();
}
