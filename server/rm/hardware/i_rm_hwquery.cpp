// Health and error queries: the catalogue's error records of drives and media, the medium and
// drive check, and the hardware-information cache.
#include <string>
#include <tuple>

#include "i_rm_impl.h"
#include "rm_cat.h"

// Answers error and hardware queries by passing each one to the catalogue or to the
// hardware-information cache. Each method names its operation with rm_OP_ID_m first, since the
// wrapper it then calls takes s_fnID_. The error-record methods hand rm_CatChange or rm_CatSelect
// a lambda that builds the argument tuple, so the text conversion happens when the template calls
// it and not before. The drive check and the cache methods run their whole body inside
// ipc_ServantFrame.
void i_ResourceManager_i::ClearErrorByDrive(const char* a_driveName)
{
    rm_OP_ID_m(ClearErrorByDrive);
    rm_CatChange<dbo_RemoveErrorByDrive>(
        s_fnID_, *m_DBThread,
        [&] { return std::make_tuple(rm_CatText(a_driveName, "drive name")); });
}

tlx::i_HWOperationSeq_t* i_ResourceManager_i::GetErrorByDrive(const char* a_driveName)
{
    rm_OP_ID_m(GetErrorByDrive);
    return rm_CatSelect<dbo_GetErrorByDrive, tlx::i_HWOperationSeq_t>(
        s_fnID_, *m_DBThread,
        [&] { return std::make_tuple(rm_CatText(a_driveName, "drive name")); });
}

tlx::i_HWOperationSeq_t* i_ResourceManager_i::GetErrorByMedium(const char* a_barcode)
{
    rm_OP_ID_m(GetErrorByMedium);
    return rm_CatSelect<dbo_GetErrorByMedium, tlx::i_HWOperationSeq_t>(
        s_fnID_, *m_DBThread, [&] { return std::make_tuple(rm_CatText(a_barcode, "barcode")); });
}

CORBA::Boolean i_ResourceManager_i::CheckMedDriveCombValid(tlx::i_DBKey_t a_medKey,
                                                           tlx::i_DBKey_t a_drvKey)
{
    rm_OP_ID_m(CheckMedDriveCombValid);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                log_DBG_m(dbg_DETAIL,
                                          "a_medKey: " << a_medKey << ", a_drvKey: " << a_drvKey);
                                // The flag is handed to the operation before Execute runs, so it
                                // may be read only afterwards; it starts as false so that a result
                                // left unwritten reads as not valid.
                                bool valid = false;
                                dbo_CheckMedDriveCombValid op(
                                    rm_CatKey(a_medKey), rm_CatKey(a_drvKey), valid, *m_DBThread);
                                op.Execute();
                                log_DBG_m(dbg_DETAIL, "isValid: " << (valid ? 1 : 0));
                                return static_cast<CORBA::Boolean>(valid);
                            });
}

tlx::i_HWInfo_t* i_ResourceManager_i::GetHWInfo(const char* a_library)
{
    rm_OP_ID_m(GetHWInfo);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                const std::string lib = rm_CatText(a_library, "library name");
                                log_DBG_m(dbg_DETAIL, "a_library: " << lib);
                                // CORBA makes the receiver of a returned structure its owner, so a
                                // fresh heap object is built here rather than a pointer into the
                                // cache.
                                return new tlx::i_HWInfo_t(m_hwInfoCache.GetHWInfo(lib));
                            });
}

tlx::i_DriveHWInfoSeq_t* i_ResourceManager_i::GetDriveHWInfo()
{
    rm_OP_ID_m(GetDriveHWInfo);
    return ipc_ServantFrame(
        s_fnID_, [&] { return new tlx::i_DriveHWInfoSeq_t(m_hwInfoCache.GetDriveHWInfo()); });
}

void i_ResourceManager_i::SetDriveHWInfo(const tlx::i_DriveHWInfo_t& a_drvInfo)
{
    rm_OP_ID_m(SetDriveHWInfo);
    ipc_ServantFrame(s_fnID_, [&] { m_hwInfoCache.SetDriveHWInfo(a_drvInfo); });
}
