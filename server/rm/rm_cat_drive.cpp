// Catalogue operations on drives; AddDrive and RemoveDrive keep the library's available-drive
// count and the hardware-information cache in step, except during an automatic configuration.
#include "i_rm_impl.h"
#include "ipc_log.h"
#include "rm_cat.h"

namespace
{

// The catalogue has changed when this runs, so a failed refresh must not turn the operation into
// a failure: it is reported as a warning event and the next refresh catches up.
void RefreshCacheAfterChange(rm_HWInfoCache_t& a_cache, const std::string& a_drive)
{
    // Called by AddDrive and RemoveDrive as their last step, after the catalogue and the drive
    // count, so a warning from here leaves both of those in place.
    log_FUNC_m(RefreshCacheAfterChange);
    try
    {
        a_cache.RefreshConfig();
    }
    catch (const zyn_BaseException& e)
    {
        // Handlers are tried in order, so this one stands before the std::exception handler to
        // make sure the friendly text is used wherever the error offers one.
        log_WriteEvent(evt_WARNING, "Hardware information of drive " + a_drive +
                                        " not refreshed: " + e.GetFriendly());
    }
    catch (const std::exception& e)
    {
        log_WriteEvent(evt_WARNING, "Hardware information of drive " + a_drive +
                                        " not refreshed: " + e.what());
    }
}

} // namespace

void i_ResourceManager_i::AddDrive(tlx::i_Drive_t& a_drive)
{
    rm_OP_ID_m(AddDrive);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         log_DBG_m(dbg_LOW, "Adding Drive\n" << ipc_Log::LogDrive(a_drive));
                         // Passed to the operation and read after Execute. A value still at 0
                         // means that there is no library whose count has to change.
                         int32_t libKey = 0;
                         dbo_AddDrive op(a_drive, libKey, *m_DBThread);
                         op.Execute();
                         // Both in-memory updates hang on this flag, here and in RemoveDrive
                         // alike. Outside an automatic configuration a drive with library key 7
                         // raises that library's count by one and refreshes the cache; with key 0
                         // just the cache is refreshed.
                         if (!m_autocfgActive)
                         {
                             if (libKey > 0)
                             {
                                 // Stands after Execute so that a failed insert, which leaves by
                                 // exception, does not count a drive that the catalogue lacks.
                                 m_queue.m_SysState.IncDrivesAvailable(libKey);
                             }
                             RefreshCacheAfterChange(m_hwInfoCache, a_drive.driveName.in());
                         }
                     });
}

void i_ResourceManager_i::RemoveDrive(const char* a_driveName)
{
    rm_OP_ID_m(RemoveDrive);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         // Refuses a null name before the catalogue is touched, and keeps one copy
                         // for both the removal and the warning text of the cache refresh.
                         const std::string name = rm_CatText(a_driveName, "drive name");
                         // The caller gives just a drive name, so the operation has to deliver the
                         // library's key; once the row is removed it could not be looked up by
                         // that name any more.
                         int32_t libKey = 0;
                         dbo_RemoveDrive op(name, libKey, *m_DBThread);
                         op.Execute();
                         if (!m_autocfgActive)
                         {
                             // Has to stay the mirror image of the test in AddDrive. A drive added
                             // under library key 7 gave plus one and gives minus one here; a
                             // different condition on either side would let the count drift.
                             if (libKey > 0)
                             {
                                 m_queue.m_SysState.DecDrivesAvailable(libKey);
                             }
                             RefreshCacheAfterChange(m_hwInfoCache, name);
                         }
                     });
}

// Writes the record and nothing else: neither the available-drive count nor the hardware cache is
// touched here, unlike in AddDrive and RemoveDrive.
void i_ResourceManager_i::UpdateDrive(const tlx::i_Drive_t& a_drive)
{
    rm_OP_ID_m(UpdateDrive);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         log_DBG_m(dbg_LOW, "Updating Drive\n" << ipc_Log::LogDrive(a_drive));
                         dbo_UpdateDrive op(a_drive, *m_DBThread);
                         op.Execute();
                     });
}

// Asks the library's agent; the catalogue is not written.
void i_ResourceManager_i::UpdateDriveIDs(tlx::i_Drive_t& a_drive)
{
    rm_OP_ID_m(UpdateDriveIDs);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         // The _var releases the agent's reference when the lambda ends, also when
                         // the call below raises.
                         tlx::i_LibraryAgent_var la = ipc_CALL_m(GetLA(a_drive.libraryName.in()));
                         // The comma gives the expression the value 0 for the macro to work with,
                         // whatever the call itself returns. The extra parentheses keep the
                         // preprocessor from reading that comma as a separator between two macro
                         // arguments. The agent gets a_drive itself, so what it fills in goes back
                         // to the caller.
                         ipc_CALL_m((la->UpdateDriveIDs(a_drive), 0));
                     });
}

tlx::i_Drive_t* i_ResourceManager_i::SelectDriveByKey(tlx::i_DBKey_t a_driveKey)
{
    rm_OP_ID_m(SelectDriveByKey);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                log_DBG_m(dbg_LOW, "Select Drive: " << a_driveKey);
                                // The record is allocated first and filled through a reference. If
                                // Execute raises, rm_CatResult frees it and the caller gets the
                                // exception, not a half-filled drive.
                                return rm_CatResult<tlx::i_Drive_t>(
                                    [&](tlx::i_Drive_t& a_rec)
                                    {
                                        // The unsigned key is reinterpreted as signed for the
                                        // database: 7 stays 7, while 4294967295 becomes -1.
                                        dbo_SelectDriveByKey op(rm_CatKey(a_driveKey), a_rec,
                                                                *m_DBThread);
                                        op.Execute();
                                    });
                            });
}

tlx::i_Drive_t* i_ResourceManager_i::SelectDriveByAddr(tlx::i_DBKey_t a_libKey,
                                                       const char* a_drvAddr)
{
    rm_OP_ID_m(SelectDriveByAddr);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                // Checked before the log line and before the result is allocated,
                                // because streaming a null character pointer is undefined.
                                const std::string addr = rm_CatText(a_drvAddr, "drive address");
                                log_DBG_m(dbg_LOW, "Select Drive: " << a_libKey << ", " << addr);
                                return rm_CatResult<tlx::i_Drive_t>(
                                    [&](tlx::i_Drive_t& a_rec)
                                    {
                                        dbo_SelectDriveByAddr op(rm_CatKey(a_libKey), addr, a_rec,
                                                                 *m_DBThread);
                                        op.Execute();
                                    });
                            });
}

tlx::i_Drive_t* i_ResourceManager_i::SelectDrive(const char* a_driveName)
{
    rm_OP_ID_m(SelectDrive);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                const std::string name = rm_CatText(a_driveName, "drive name");
                                log_DBG_m(dbg_LOW, "Select Drive: " << name);
                                // The inner lambda uses name by reference, which is sound because
                                // rm_CatResult runs it before returning.
                                return rm_CatResult<tlx::i_Drive_t>(
                                    [&](tlx::i_Drive_t& a_rec)
                                    {
                                        dbo_SelectDrive op(name, a_rec, *m_DBThread);
                                        op.Execute();
                                    });
                            });
}

tlx::i_DriveSeq_t* i_ResourceManager_i::SelectDrivesByLibrary(const char* a_libraryName)
{
    rm_OP_ID_m(SelectDrivesByLibrary);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                const std::string name = rm_CatText(a_libraryName, "library name");
                                // The sequence starts empty, so a library for which the operation
                                // adds nothing yields a sequence of length zero and not a null
                                // pointer, which CORBA does not allow as a result.
                                return rm_CatResult<tlx::i_DriveSeq_t>(
                                    [&](tlx::i_DriveSeq_t& a_seq)
                                    {
                                        dbo_SelectDrivesByLibrary op(name, a_seq, *m_DBThread);
                                        op.Execute();
                                    });
                            });
}

tlx::i_DriveSeq_t* i_ResourceManager_i::SelectAllDrives()
{
    rm_OP_ID_m(SelectAllDrives);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                log_DBG_m(dbg_LOW, "Select AllDrive");
                                // Ownership of the sequence passes out through the frame to the
                                // caller, which for a remote call is the generated skeleton that
                                // sends and then frees it.
                                return rm_CatResult<tlx::i_DriveSeq_t>(
                                    [&](tlx::i_DriveSeq_t& a_seq)
                                    {
                                        dbo_SelectAllDrives op(a_seq, *m_DBThread);
                                        op.Execute();
                                    });
                            });
}
