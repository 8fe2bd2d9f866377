/*
 * Connects the daemon to the shared access check and turns its TLS settings into broker options.
 * vuv_SetAccess hands over the event sink, the rule table and the TLS state before the broker
 * starts, and vuv_InstallAccess follows once it exists. vuv_TLSOptions works apart from them, on
 * the settings passed in.
 */
#include "vuv_access.h"

#include "ipc_security.h"
#include "vuv_log.h"

namespace
{
void AccessEvent(const std::string& a_text)
{
    WriteEvent(evt_ERROR, vuv_Esc(a_text));
}
} // namespace

std::vector<ipc_AccessRule> vuv_AccessRules()
{
    // Roles are bits, so a rule admits a caller holding any role in its mask.
    constexpr uint32_t c_daemons = ipc_ROLE_RM | ipc_ROLE_BEA;
    constexpr uint32_t c_operator = ipc_ROLE_RM | ipc_ROLE_MGR;
    return {
        {"moveCartridge_ODA", c_daemons, 0},
        {"moveL30Cartridge_ODA", c_daemons, 0},
        {"MountCartridgeByDriveName_ODA", c_daemons, 0},
        {"MountCartridgeByID_ODA", c_daemons, 0},
        {"UnmountCartridge_ODA", c_daemons, 0},
        {"UnmountCartridgeByID_ODA", c_daemons, 0},
        {"EjectCartridge_ODA", c_daemons, 0},
        {"FormatMedium_ODA", c_daemons, 0},
        {"FinalizeMedium_ODA", c_daemons, 0},
        {"FlushBufferToMedia_ODA", c_daemons, 0},
        {"initLibrary_ODA", c_operator, 0},
        {"LockIEStation_ODA", c_operator, 0},
        {"UnLockIEStation_ODA", c_operator, 0},
        {"SetSlotStatus_ODA", c_operator, 0},
        {"GetDriveLog", c_daemons | ipc_ROLE_MGR | ipc_ROLE_SVC, 0},
        {"GetDriverLog", c_daemons | ipc_ROLE_MGR | ipc_ROLE_SVC, 0},
    };
}

void vuv_SetAccess(bool a_tls)
{
    ipc_SetAccessEventSink(AccessEvent);
    ipc_Access::SetRules(vuv_AccessRules());
    ipc_Access::SetTLS(a_tls);
}

void vuv_InstallAccess()
{
    ipc_Access::Install();
}

std::vector<std::pair<std::string, std::string>> vuv_TLSOptions(const std::string& a_caFile,
                                                                const std::string& a_keyFile,
                                                                const std::string& a_verify,
                                                                std::string& a_endpoint)
{
    ipc_TLSSettings t;
    t.caFile = a_caFile;
    t.keyFile = a_keyFile;
    t.verify = a_verify;
    // Checked before On() is asked, so that half a configuration throws and does not pass as TLS
    // switched off.
    t = ipc_CheckTLSSettings(t);
    std::vector<std::pair<std::string, std::string>> out;
    if (!t.On())
        return out;
    // The broker's arguments ("-ORBname", value) as options of its table.
    const std::vector<std::string> args = ipc_TLSArgs(t, a_endpoint);
    // Arguments come in pairs, and substr(4) drops "-ORB": "-ORBendPoint" becomes "endPoint". The
    // bound i + 1 skips a name left without a value.
    for (std::size_t i = 0; i + 1 < args.size(); i += 2)
        out.emplace_back(args[i].substr(4), args[i + 1]);
    return out;
}
