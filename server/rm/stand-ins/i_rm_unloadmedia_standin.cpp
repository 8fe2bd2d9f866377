// Stand-in for UnloadMediaFromDrive of the library operations: every medium the catalogue places
// in a drive goes back to its own storage slot through Unload (job id 0).
#include "i_rm_impl.h"
#include "zyn_rmcodes.h"

void i_ResourceManager_i::UnloadMediaFromDrive()
{
    log_FUNC_CLS_m(i_ResourceManager_i, UnloadMediaFromDrive);
    tlx::i_MediumSeq_t_var media;
    try
    {
        media = SelectAllMedia();
    }
    catch (...)
    {
        log_DBG_m(dbg_NORM, "Exception caught in SelectallMedia");
        return;
    }
    for (CORBA::ULong i = 0; i < media->length(); ++i)
    {
        const tlx::i_Medium_t& m = media[i];
        if (*m.libraryName.in() == '\0' || *m.driveName.in() == '\0')
        {
            continue;
        }
        tlx::i_Drive_t_var d = SelectDrive(m.driveName);
        Unload(g_cmn.si.hostName.c_str(), m.libraryName, d->driveIndex, m.slotAddr, st_REPOSITORY,
               false, m.barcode, 0);
    }
}
