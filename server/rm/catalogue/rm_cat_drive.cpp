// Catalogue operations on drives; AddDrive and RemoveDrive keep the library's available-drive
// count and the hardware-information cache in step, except during an automatic configuration.
#include "i_rm_impl.h"
#include "ipc_log.h"
#include "rm_cat.h"

namespace
{

// The catalogue has changed when this runs: a failed refresh is a warning event, and the next
// refresh catches up.
void RefreshCacheAfterChange(rm_HWInfoCache_t& a_cache, const std::string& a_drive)
{
    // The text is completed with the reason: for a drive D1 the event reads "Hardware information
    // of drive D1 not refreshed: <reason>", and the caller of AddDrive or RemoveDrive still gets a
    // normal return.
    rm_CatFollowUp("Hardware information of drive " + a_drive + " not refreshed",
                   [&] { a_cache.RefreshConfig(); });
}

} // namespace

void i_ResourceManager_i::AddDrive(tlx::i_Drive_t& a_drive)
{
    rm_OP_ID_m(AddDrive);
    // Declared outside both lambdas: the argument tuple refers to it while the record runs, and
    // the follow-up reads it afterwards. It stays 0 unless the record sets it.
    int32_t libKey = 0;
    rm_CatChange<dbo_AddDrive>(
        s_fnID_, *m_DBThread,
        [&]
        {
            // Called for its check alone, the returned copy is dropped: a null or empty name is
            // refused before the record is built, so nothing is stored.
            rm_CatName(a_drive.driveName.in(), "drive name");
            log_DBG_m(dbg_LOW, "Adding Drive\n" << ipc_Log::LogDrive(a_drive));
            // References, not copies: what the record writes reaches the caller's a_drive and the
            // libKey the follow-up reads. With std::make_tuple libKey would stay 0 and the count
            // would never move.
            return std::tie(a_drive, libKey);
        },
        [&]
        {
            if (!m_autocfgActive)
            {
                // With libKey 3 the count of library 3 goes up by one; with 0 there is no library
                // to count for, yet the cache is still refreshed.
                if (libKey > 0)
                {
                    m_queue.m_SysState.IncDrivesAvailable(libKey);
                }
                RefreshCacheAfterChange(m_hwInfoCache, a_drive.driveName.in());
            }
        });
}

void i_ResourceManager_i::RemoveDrive(const char* a_driveName)
{
    rm_OP_ID_m(RemoveDrive);
    // Must outlive the argument lambda, which hands out a reference to it; the follow-up needs it
    // again for the event text.
    std::string name;
    int32_t libKey = 0;
    rm_CatChange<dbo_RemoveDrive>(
        s_fnID_, *m_DBThread,
        [&]
        {
            // Refuses only a null pointer; unlike in AddDrive, an empty name goes on to the
            // record.
            name = rm_CatText(a_driveName, "drive name");
            return std::tie(name, libKey);
        },
        [&]
        {
            if (!m_autocfgActive)
            {
                if (libKey > 0)
                {
                    // The request carries just the drive name, so the library to count down is
                    // known only through the key the record left in libKey.
                    m_queue.m_SysState.DecDrivesAvailable(libKey);
                }
                RefreshCacheAfterChange(m_hwInfoCache, name);
            }
        });
}

void i_ResourceManager_i::UpdateDrive(const tlx::i_Drive_t& a_drive)
{
    rm_OP_ID_m(UpdateDrive);
    rm_CatChange<dbo_UpdateDrive>(s_fnID_, *m_DBThread,
                                  [&]
                                  {
                                      log_DBG_m(dbg_LOW, "Updating Drive\n"
                                                             << ipc_Log::LogDrive(a_drive));
                                      // The record works on a copy, as a_drive is const here;
                                      // nothing it changes comes back to the caller. Without a
                                      // follow-up, neither the available-drive count nor the cache
                                      // is touched.
                                      return std::make_tuple(a_drive);
                                  });
}

// Asks the library's agent; the catalogue is not written.
void i_ResourceManager_i::UpdateDriveIDs(tlx::i_Drive_t& a_drive)
{
    rm_OP_ID_m(UpdateDriveIDs);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         // The _var releases the agent reference on every way out, also when the
                         // call below raises.
                         tlx::i_LibraryAgent_var la = ipc_CALL_m(GetLA(a_drive.libraryName.in()));
                         // The comma expression gives the macro a value to work with, and the
                         // inner parentheses keep that comma from splitting its argument.
                         ipc_CALL_m((la->UpdateDriveIDs(a_drive), 0));
                     });
}

tlx::i_Drive_t* i_ResourceManager_i::SelectDriveByKey(tlx::i_DBKey_t a_driveKey)
{
    rm_OP_ID_m(SelectDriveByKey);
    return rm_CatSelect<dbo_SelectDriveByKey, tlx::i_Drive_t>(
        s_fnID_, *m_DBThread,
        [&]
        {
            log_DBG_m(dbg_LOW, "Select Drive: " << a_driveKey);
            // The result is not named here: rm_CatSelect appends it, so the record is built from
            // key, result and database thread. A key of 4294967295 would arrive as -1.
            return std::make_tuple(rm_CatKey(a_driveKey));
        });
}

tlx::i_Drive_t* i_ResourceManager_i::SelectDriveByAddr(tlx::i_DBKey_t a_libKey,
                                                       const char* a_drvAddr)
{
    rm_OP_ID_m(SelectDriveByAddr);
    return rm_CatSelect<dbo_SelectDriveByAddr, tlx::i_Drive_t>(
        s_fnID_, *m_DBThread,
        [&]
        {
            const std::string addr = rm_CatText(a_drvAddr, "drive address");
            log_DBG_m(dbg_LOW, "Select Drive: " << a_libKey << ", " << addr);
            // Copied into the tuple because addr ends with this lambda, before the record runs;
            // std::tie would leave a dangling reference.
            return std::make_tuple(rm_CatKey(a_libKey), addr);
        });
}

tlx::i_Drive_t* i_ResourceManager_i::SelectDrive(const char* a_driveName)
{
    rm_OP_ID_m(SelectDrive);
    return rm_CatSelect<dbo_SelectDrive, tlx::i_Drive_t>(
        s_fnID_, *m_DBThread,
        [&]
        {
            const std::string name = rm_CatText(a_driveName, "drive name");
            log_DBG_m(dbg_LOW, "Select Drive: " << name);
            return std::make_tuple(name);
        });
}

tlx::i_DriveSeq_t* i_ResourceManager_i::SelectDrivesByLibrary(const char* a_libraryName)
{
    rm_OP_ID_m(SelectDrivesByLibrary);
    return rm_CatSelect<dbo_SelectDrivesByLibrary, tlx::i_DriveSeq_t>(
        s_fnID_, *m_DBThread,
        [&]
        {
            const std::string name = rm_CatText(a_libraryName, "library name");
            // A list too large for one reply is refused as a whole by rm_CatSelect, not cut short.
            return std::make_tuple(name);
        });
}

tlx::i_DriveSeq_t* i_ResourceManager_i::SelectAllDrives()
{
    rm_OP_ID_m(SelectAllDrives);
    return rm_CatSelect<dbo_SelectAllDrives, tlx::i_DriveSeq_t>(s_fnID_, *m_DBThread,
                                                                [&]
                                                                {
                                                                    log_DBG_m(dbg_LOW,
                                                                              "Select AllDrive");
                                                                    // No selection arguments: the record gets just the
                                                                    // result sequence and the database thread.
                                                                    return std::make_tuple();
                                                                });
}
