// Catalogue operations on drive hosts and disk subsystems. Adds and updates hand the database a
// copy, so the caller's record comes back as it was sent.
#include "i_rm_impl.h"
#include "ipc_log.h"
#include "rm_cat.h"

// Adds, removes, updates and reads the catalogue records of drive hosts and disk subsystems. Each
// method names a database operation type to rm_CatChange or rm_CatSelect and passes a lambda that
// returns the operation's arguments as a tuple. The name checks and log lines sit inside that
// lambda, so a refused name is thrown within the helper and the operation never receives its
// arguments. The tuples own copies of their values, so the operation does not lean on strings that
// end with the lambda. The methods share the database thread m_DBThread and keep nothing else
// between calls.
void i_ResourceManager_i::AddDriveHost(tlx::i_DriveHost_t& a_driveHost)
{
    rm_OP_ID_m(AddDriveHost);
    rm_CatChange<dbo_AddDriveHost>(
        s_fnID_, *m_DBThread,
        [&]
        {
            // Both names are required when a drive host is added. The strings that rm_CatName
            // returns are dropped: only the check counts, and the record itself goes to the
            // operation.
            rm_CatName(a_driveHost.driveName.in(), "drive name");
            rm_CatName(a_driveHost.host.in(), "host");
            log_DBG_m(dbg_LOW, "Adding DriveHost\n" << ipc_Log::LogDriveHost(a_driveHost));
            return std::make_tuple(a_driveHost);
        });
}

void i_ResourceManager_i::AddDiskSubsys(tlx::i_DiskSubsys_t& a_dss)
{
    rm_OP_ID_m(AddDiskSubsys);
    rm_CatChange<dbo_AddDiskSubsys>(
        s_fnID_, *m_DBThread,
        [&]
        {
            // The name is the one field checked here; the rest of the record goes to
            // dbo_AddDiskSubsys as the caller filled it.
            rm_CatName(a_dss.diskSubsysName.in(), "disk subsystem name");
            log_DBG_m(dbg_LOW, "Adding DiskSubSystem\n" << ipc_Log::LogDSS(a_dss));
            return std::make_tuple(a_dss);
        });
}

void i_ResourceManager_i::RemoveDriveHost(const char* a_driveName, const char* a_host)
{
    rm_OP_ID_m(RemoveDriveHost);
    rm_CatChange<dbo_RemoveDriveHost>(s_fnID_, *m_DBThread,
                                      [&] {
                                          // Drive name and host together pick the record. Both are
                                          // strings, so swapping them would still compile but look
                                          // for the wrong pair.
                                          return std::make_tuple(
                                              rm_CatText(a_driveName, "drive name"),
                                              rm_CatText(a_host, "host"));
                                      });
}

void i_ResourceManager_i::RemoveDSS(const char* a_dssName)
{
    rm_OP_ID_m(RemoveDSS);
    rm_CatChange<dbo_RemoveDiskSubsys>(s_fnID_, *m_DBThread,
                                       [&]
                                       {
                                           const std::string name =
                                               rm_CatText(a_dssName, "disk subsystem name");
                                           log_DBG_m(dbg_LOW, "Removing DSS: " << name);
                                           // make_tuple copies the string. With std::tie the
                                           // operation would hold a reference to a local that ends
                                           // with this lambda.
                                           return std::make_tuple(name);
                                       });
}

void i_ResourceManager_i::UpdateDriveHost(const tlx::i_DriveHost_t& a_driveHost)
{
    rm_OP_ID_m(UpdateDriveHost);
    rm_CatChange<dbo_UpdateDriveHost>(
        s_fnID_, *m_DBThread,
        [&]
        {
            log_DBG_m(dbg_LOW, "Updating DriveHost\n" << ipc_Log::LogDriveHost(a_driveHost));
            // The whole record goes on as sent; the rm_CatName checks of AddDriveHost belong to
            // adding and are not repeated here.
            return std::make_tuple(a_driveHost);
        });
}

void i_ResourceManager_i::UpdateDiskSubsys(const tlx::i_DiskSubsys_t& a_dss)
{
    rm_OP_ID_m(UpdateDiskSubsys);
    rm_CatChange<dbo_UpdateDiskSubsys>(s_fnID_, *m_DBThread,
                                       [&]
                                       {
                                           log_DBG_m(dbg_LOW, "Updating DiskSubSystem\n"
                                                                  << ipc_Log::LogDSS(a_dss));
                                           return std::make_tuple(a_dss);
                                       });
}

// Looks up one record by drive name and host. Under the CORBA mapping the caller takes over the
// returned object, so the pointer must not be kept or shared on this side.
tlx::i_DriveHost_t* i_ResourceManager_i::SelectDriveHost(const char* a_driveName,
                                                         const char* a_host)
{
    rm_OP_ID_m(SelectDriveHost);
    return rm_CatSelect<dbo_SelectDriveHost, tlx::i_DriveHost_t>(
        s_fnID_, *m_DBThread,
        [&]
        {
            const std::string drive = rm_CatText(a_driveName, "drive name");
            const std::string host = rm_CatText(a_host, "host");
            log_DBG_m(dbg_LOW, "Select DriveHost  " << drive << "  " << host);
            return std::make_tuple(drive, host);
        });
}

tlx::i_DriveHostSeq_t* i_ResourceManager_i::SelectAllDriveHosts()
{
    rm_OP_ID_m(SelectAllDriveHosts);
    return rm_CatSelect<dbo_SelectAllDriveHosts, tlx::i_DriveHostSeq_t>(
        s_fnID_, *m_DBThread,
        [&]
        {
            log_DBG_m(dbg_LOW, "Select AllDriveHosts");
            // An empty tuple means that the operation gets no search values, so nothing on this
            // side narrows the result.
            return std::make_tuple();
        });
}

tlx::i_DiskSubsys_t* i_ResourceManager_i::SelectDSS(const char* a_dssName)
{
    rm_OP_ID_m(SelectDSS);
    // The two template arguments belong together: the second is the type the operation fills, a
    // single record here and a sequence in SelectAllDSS.
    return rm_CatSelect<dbo_SelectDiskSubsys, tlx::i_DiskSubsys_t>(
        s_fnID_, *m_DBThread,
        [&]
        {
            const std::string name = rm_CatText(a_dssName, "disk subsystem name");
            log_DBG_m(dbg_LOW, "Select DiskSubSystem  " << name);
            return std::make_tuple(name);
        });
}

tlx::i_DssSeq_t* i_ResourceManager_i::SelectAllDSS()
{
    rm_OP_ID_m(SelectAllDSS);
    return rm_CatSelect<dbo_SelectAllDiskSubsys, tlx::i_DssSeq_t>(s_fnID_, *m_DBThread,
                                                                  [&]
                                                                  {
                                                                      log_DBG_m(dbg_LOW,
                                                                                "Select AllDss");
                                                                      return std::make_tuple();
                                                                  });
}
