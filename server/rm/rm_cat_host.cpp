// Catalogue operations on drive hosts and disk subsystems. Adds and updates hand the database a
// copy, so the caller's record comes back as it was sent.
#include "i_rm_impl.h"
#include "ipc_log.h"
#include "rm_cat.h"

void i_ResourceManager_i::AddDriveHost(tlx::i_DriveHost_t& a_driveHost)
{
    rm_OP_ID_m(AddDriveHost);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         // Logged ahead of the insert, so that the record which was tried can be
                         // seen even when Execute raises.
                         log_DBG_m(dbg_LOW, "Adding DriveHost\n" << ipc_Log::LogDriveHost(a_driveHost));
                         dbo_AddDriveHost op(a_driveHost, *m_DBThread);
                         op.Execute();
                     });
}

void i_ResourceManager_i::AddDiskSubsys(tlx::i_DiskSubsys_t& a_dss)
{
    rm_OP_ID_m(AddDiskSubsys);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         log_DBG_m(dbg_LOW, "Adding DiskSubSystem\n" << ipc_Log::LogDSS(a_dss));
                         // The operation lives on the stack of the lambda, so it is destroyed on
                         // return and on an exception alike, before the frame hands control back.
                         dbo_AddDiskSubsys op(a_dss, *m_DBThread);
                         op.Execute();
                     });
}

void i_ResourceManager_i::RemoveDriveHost(const char* a_driveName, const char* a_host)
{
    rm_OP_ID_m(RemoveDriveHost);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         // Both texts are checked before the operation is constructed, so a null
                         // in either one leaves the catalogue as it was. C++ does not fix the
                         // order in which arguments are evaluated, so with two nulls either of the
                         // two errors may be the one reported.
                         dbo_RemoveDriveHost op(rm_CatText(a_driveName, "drive name"),
                                                rm_CatText(a_host, "host"), *m_DBThread);
                         op.Execute();
                     });
}

void i_ResourceManager_i::RemoveDSS(const char* a_dssName)
{
    rm_OP_ID_m(RemoveDSS);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         // The null check has to come before the log line, which streams the text;
                         // the same copy then names the row to remove.
                         const std::string name = rm_CatText(a_dssName, "disk subsystem name");
                         log_DBG_m(dbg_LOW, "Removing DSS: " << name);
                         dbo_RemoveDiskSubsys op(name, *m_DBThread);
                         op.Execute();
                     });
}

// No separate name is passed, so the record itself has to identify the row it updates. To address
// a host entry by drive and host name, as RemoveDriveHost does, the caller has to set both in the
// record.
void i_ResourceManager_i::UpdateDriveHost(const tlx::i_DriveHost_t& a_driveHost)
{
    rm_OP_ID_m(UpdateDriveHost);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         log_DBG_m(dbg_LOW, "Updating DriveHost\n" << ipc_Log::LogDriveHost(a_driveHost));
                         dbo_UpdateDriveHost op(a_driveHost, *m_DBThread);
                         op.Execute();
                     });
}

// As with drive hosts, the record is the sole input: it says both which subsystem is meant and
// what its new values are.
void i_ResourceManager_i::UpdateDiskSubsys(const tlx::i_DiskSubsys_t& a_dss)
{
    rm_OP_ID_m(UpdateDiskSubsys);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         log_DBG_m(dbg_LOW, "Updating DiskSubSystem\n" << ipc_Log::LogDSS(a_dss));
                         dbo_UpdateDiskSubsys op(a_dss, *m_DBThread);
                         op.Execute();
                     });
}

tlx::i_DriveHost_t* i_ResourceManager_i::SelectDriveHost(const char* a_driveName,
                                                         const char* a_host)
{
    rm_OP_ID_m(SelectDriveHost);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                // Separate statements fix the order of the checks: when both
                                // arguments are null, the missing drive name is the one reported.
                                // Both copies also outlive the fill lambda below, which uses them
                                // by reference.
                                const std::string drive = rm_CatText(a_driveName, "drive name");
                                const std::string host = rm_CatText(a_host, "host");
                                log_DBG_m(dbg_LOW, "Select DriveHost  " << drive << "  " << host);
                                return rm_CatResult<tlx::i_DriveHost_t>(
                                    [&](tlx::i_DriveHost_t& a_rec)
                                    {
                                        // Drive and host together select the entry, in the same
                                        // order as in RemoveDriveHost. Both are plain strings, so
                                        // the compiler would not notice if they were swapped.
                                        dbo_SelectDriveHost op(drive, host, a_rec, *m_DBThread);
                                        op.Execute();
                                    });
                            });
}

tlx::i_DriveHostSeq_t* i_ResourceManager_i::SelectAllDriveHosts()
{
    rm_OP_ID_m(SelectAllDriveHosts);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                log_DBG_m(dbg_LOW, "Select AllDriveHosts");
                                // The sequence is built empty and handed to the operation by
                                // reference. If reading fails part of the way, the rows collected
                                // so far are freed with it and the caller gets the exception
                                // alone.
                                return rm_CatResult<tlx::i_DriveHostSeq_t>(
                                    [&](tlx::i_DriveHostSeq_t& a_seq)
                                    {
                                        dbo_SelectAllDriveHosts op(a_seq, *m_DBThread);
                                        op.Execute();
                                    });
                            });
}

tlx::i_DiskSubsys_t* i_ResourceManager_i::SelectDSS(const char* a_dssName)
{
    rm_OP_ID_m(SelectDSS);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                // Ahead of the allocation in rm_CatResult, so a refused call has
                                // created no record.
                                const std::string name = rm_CatText(a_dssName, "disk subsystem name");
                                log_DBG_m(dbg_LOW, "Select DiskSubSystem  " << name);
                                // The template argument has to be the type the operation fills,
                                // here one record and in SelectAllDSS a sequence; it also sets the
                                // pointer type that the frame returns.
                                return rm_CatResult<tlx::i_DiskSubsys_t>(
                                    [&](tlx::i_DiskSubsys_t& a_rec)
                                    {
                                        dbo_SelectDiskSubsys op(name, a_rec, *m_DBThread);
                                        op.Execute();
                                    });
                            });
}

tlx::i_DssSeq_t* i_ResourceManager_i::SelectAllDSS()
{
    rm_OP_ID_m(SelectAllDSS);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                log_DBG_m(dbg_LOW, "Select AllDss");
                                // Without any subsystem rows to add, the caller still receives a
                                // valid sequence, of length zero.
                                return rm_CatResult<tlx::i_DssSeq_t>(
                                    [&](tlx::i_DssSeq_t& a_seq)
                                    {
                                        dbo_SelectAllDiskSubsys op(a_seq, *m_DBThread);
                                        op.Execute();
                                    });
                            });
}
