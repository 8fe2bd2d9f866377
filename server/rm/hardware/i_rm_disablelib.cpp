// Hardware configuration: takes a failed library out of service.

#include <string>

#include "i_rm_impl.h"
#include "rm_cat.h"
#include "tlx_alert.h"

void i_ResourceManager_i::DisableFailedLib(const std::string& a_libName, bool a_notUnload)
{
    static const log_FunctionID s_fnID_("DisableFailedLib", s_className, __FILE__, __LINE__);
    log_FunctionTracer tracer_(s_fnID_, "a_libName: " + a_libName);
    constexpr uint32_t libDisabled = 0x4;   // lst_DISABLED
    constexpr uint32_t driveDisabled = 0x4; // dst_DISABLED
    const char* const failed = "Failed to disable/stop failed library!";
    std::string name;
    try
    {
        tlx::i_Library_t lib;
        dbo_SelectLibrary(a_libName, lib, *m_DBThread).Execute();
        if ((lib.status & libDisabled) != 0)
        {
            return;
        }
        name = lib.libraryName.in();
        // One conditional statement: of concurrent callers (reports are not serialised) only
        // the one that set the bit stops the agent, alerts and goes on.
        bool won = false;
        dbo_LibraryStatusAdd(a_libName, libDisabled, won, *m_DBThread).Execute();
        if (!won)
        {
            log_DBG_m(dbg_NORM, "Library '" << name << "' disabled meanwhile.");
            return;
        }
        try
        {
            log_DBG_m(dbg_LOW, "Library '" << name << "' disabled, stopping LA...");
            ExecStopLA(name, lib.host.in(), false, a_notUnload);
            tlx_Alert::CAlert alert(tlx_Alert::LIBRARY_DISABLED);
            alert.mf_AddParameter("LIBRARY", a_libName);
            tlx_Alert::Notify(alert);
            log_WriteEvent(evt_WARNING,
                           "Failed operation threshold (" +
                               std::to_string(g_cmn.envVar.maxLibOpErrCount) + ") reached. " +
                               "Library '" + name + "' disabled and LA stopped.",
                           "", 0, "");
        }
        catch (...)
        {
            // The library is disabled: its drives and media follow all the same.
            log_WriteEvent(evt_WARNING, failed, "", 0, "");
        }
    }
    catch (...)
    {
        log_WriteEvent(evt_WARNING, failed, "", 0, "");
        return;
    }

    // Bits by statement: a bit another thread sets on a drive meanwhile stays.
    try
    {
        tlx::i_DriveSeq_t drives;
        dbo_SelectDrivesByLibrary(a_libName, drives, *m_DBThread).Execute();
        for (CORBA::ULong i = 0; i < drives.length(); ++i)
        {
            if ((drives[i].status & driveDisabled) != 0)
            {
                continue;
            }
            try
            {
                bool decAvail = false;
                int32_t libKey = 0;
                dbo_DriveStatusSet(drives[i].driveName.in(), driveDisabled, decAvail, libKey,
                                   *m_DBThread)
                    .Execute();
            }
            catch (...)
            {
                log_DBG_m(dbg_NORM, "Failed to disable drive " << a_libName << ":"
                                                               << drives[i].driveName.in());
            }
        }
    }
    catch (...)
    {
        log_DBG_m(dbg_NORM, "No drives to disable in library " << a_libName << "?");
    }

    try
    {
        m_queue.m_SysState.UpdateDrivesAvailable(name.c_str(), CountDrivesAvailable(name));
    }
    catch (...)
    {
        // The library may not be registered: nothing to count.
    }

    if (IsInventoryActive())
    {
        return;
    }
    // One statement: the media leave the library and their slots, keep their drives and every
    // other field.
    try
    {
        int32_t detached = 0;
        dbo_LibraryMediaDetach(a_libName, detached, *m_DBThread).Execute();
        log_DBG_m(dbg_NORM, detached << " media of library " << a_libName << " offline.");
    }
    catch (...)
    {
        log_DBG_m(dbg_NORM, "No media to offline in library " << a_libName << "?");
    }
}
