/*
 * Resolves a volume's mount path to a directory prefix; a failed check leaves the string empty, so
 * one test at the end raises the error.
 */
#include "bea_frithread.h"

#include "bea_medium.h"
#include "bea_odsvolume.h"
#include "bea_volume.h"
#include "i_bea_impl.h"

#include "cmn_file.h"
#include "log.h"

std::string bea_CheckedMountPoint(bea_Medium* a_med, bea_Volume* a_vol)
{
    log_FUNC_m(bea_CheckedMountPoint);
    bea_ODSVolume* oda = dynamic_cast<bea_ODSVolume*>(a_vol);
    std::string dir;
    try
    {
        if (oda != nullptr)
            dir = oda->MountDir().Str();
        // back() on an empty string is undefined, hence the order; "/mnt/a" becomes "/mnt/a/".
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
    // A zyn_Exception caught above ends here too, its own text dropped.
    if (dir.empty())
        throw zyn_Error(ie_BEA_MEDERR, "No valid mount point detected for medium",
                        a_med->GetSerialNumber());
    return dir;
}
