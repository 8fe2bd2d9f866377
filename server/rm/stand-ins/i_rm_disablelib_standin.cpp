// Hardware configuration and health: takes a failed library out of service. Owner: hardware
// configuration.

#include "i_rm_impl.h"
#include "rm_cat.h"
#include "tlx_alert.h"

// Works from the library record outwards: mark it disabled, stop its agent, raise the alert,
// disable its drives, then correct the scheduler's drive count. No exception leaves the method; a
// failure ends the sequence with a warning, and the steps already done stay in effect.
void i_ResourceManager_i::DisableFailedLib(const std::string& a_libName, bool a_notUnload)
{
    log_FUNC_CLS_m(i_ResourceManager_i, DisableFailedLib);
    constexpr uint32_t libDisabled = 0x4;
    constexpr uint32_t driveDisabled = 0x4;
    try
    {
        tlx::i_Library_t_var lib =
            ipc_RemoteCall(s_fnID_, __LINE__, [&] { return SelectLibrary(a_libName.c_str()); });
        // A library already disabled is left alone, so repeated failures do not stop the agent or
        // raise the alert again.
        if ((lib->status & libDisabled) != 0)
        {
            return;
        }
        lib->status |= libDisabled;
        ipc_RemoteCall(s_fnID_, __LINE__, [&] { UpdateLibrary(lib.in()); });
        ExecStopLA(a_libName, lib->host.in(), false, a_notUnload);
        tlx_Alert::CAlert alert(tlx_Alert::LIBRARY_DISABLED);
        alert.mf_AddParameter("LIBRARY", a_libName);
        tlx_Alert::Notify(alert);
        log_WriteEvent(evt_WARNING,
                       "Failed operation threshold (" +
                           std::to_string(g_cmn.envVar.maxLibOpErrCount) + ") reached. Library '" +
                           a_libName + "' disabled and LA stopped.",
                       "", 0, "");
        ipc_RemoteCall(s_fnID_, __LINE__,
                       [&]
                       {
                           tlx::i_DriveSeq_t_var drives = SelectDrivesByLibrary(a_libName.c_str());
                           for (CORBA::ULong i = 0; i < drives->length(); ++i)
                           {
                               // Drives that already carry the bit are not written again; the
                               // other status bits are kept.
                               if ((drives[i].status & driveDisabled) == 0)
                               {
                                   drives[i].status |= driveDisabled;
                                   UpdateDrive(drives[i]);
                               }
                           }
                       });
        // Has to follow the drive updates, since the recount is meant to see the drives just
        // disabled and hand the scheduler the lower number.
        m_queue.m_SysState.UpdateDrivesAvailable(a_libName.c_str(),
                                                 CountDrivesAvailable(a_libName));
        // Detaches the library's media by clearing library and slot, but not while an inventory is
        // active.
        if (!m_inventoryActive)
        {
            ipc_RemoteCall(s_fnID_, __LINE__,
                           [&]
                           {
                               tlx::i_MediumSeq_t_var media = SelectAllMedia();
                               for (CORBA::ULong i = 0; i < media->length(); ++i)
                               {
                                   if (a_libName == media[i].libraryName.in())
                                   {
                                       media[i].libraryName = "";
                                       media[i].slotAddr = "";
                                       UpdateMedium(media[i]);
                                   }
                               }
                           });
        }
    }
    catch (...)
    {
        // Catches exceptions of every type, so a caller cannot learn from this method that the
        // library was not disabled.
        log_WriteEvent(evt_WARNING, "Failed to disable/stop failed library!", "", 0, "");
    }
}
