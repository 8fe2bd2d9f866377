// Who may call which operation of the resource manager (on TLS, by the caller certificate's
// role), which operations reveal or change keys (without TLS only from this host or the hosts of
// key_hosts), and which calls of the resource manager carry a secret to a peer.

#include "rm_access.h"

namespace
{

constexpr uint32_t c_mgr = ipc_ROLE_MGR;
constexpr uint32_t c_keys = ipc_ACC_KEYS;
// Catalogue writes: the operator's management daemon and the agents that report what they find.
constexpr uint32_t c_catalogue =
    ipc_ROLE_MGR | ipc_ROLE_BEA | ipc_ROLE_LA | ipc_ROLE_JOB | ipc_ROLE_VUVEDED | ipc_ROLE_PM;
// Robot moves: jobs and agents that load and unload, and the operator.
constexpr uint32_t c_robot = ipc_ROLE_MGR | ipc_ROLE_JOB | ipc_ROLE_BEA | ipc_ROLE_LA;

} // namespace

std::vector<ipc_AccessRule> rm_AccessRules()
{
    return {
        // Archive keys, media-lock passwords and keys, cloud credentials.
        {"ShowPartitionPasswordByUuid", c_mgr, c_keys},
        {"UpdatePartitionPasswdByUuid", c_mgr, c_keys},
        {"GetNemlockKeyItemUUID", ipc_ROLE_BEA | c_mgr, c_keys},
        {"GetNemlockKeyItemNumber", ipc_ROLE_BEA | c_mgr, c_keys},
        {"GetNumNemlockKeys", ipc_ROLE_BEA | c_mgr, 0},
        {"SetNemlockResyncKey", ipc_ROLE_BEA | c_mgr, c_keys},
        {"GetNemlockResyncKeyByNum", ipc_ROLE_BEA | c_mgr, c_keys},
        {"CreateResyncPartitionKey", c_mgr, c_keys},
        {"HandleNemlockChecksum", ipc_ROLE_BEA | c_mgr, 0},
        {"UpdateCloudProvider", c_mgr, c_keys},
        {"RemoveCloudProvider", c_mgr, 0},
        {"VerifyCloudCredentials", c_mgr, c_keys},
        // Agents: only a back-end agent registers (and only from its host, see RegisterDaemon).
        {"RegisterDaemon", ipc_ROLE_BEA, 0},
        {"ReserveDaemon", ipc_ROLE_JOB | c_mgr, 0},
        {"ReleaseDaemon", ipc_ROLE_JOB | c_mgr, 0},
        {"StartLA", c_mgr | ipc_ROLE_SVC, 0},
        {"StopLA", c_mgr | ipc_ROLE_SVC, 0},
        // The daemon itself.
        {"Remove", c_mgr | ipc_ROLE_SVC, 0},
        {"StartDebug", c_mgr | ipc_ROLE_SVC, 0},
        {"StopDebug", c_mgr | ipc_ROLE_SVC, 0},
        {"RefreshCfg", c_mgr, 0},
        // Removals from the catalogue.
        {"RemoveCartridges", c_mgr, 0},
        {"RemoveCartridgesByPolicy", c_mgr, 0},
        {"RemovePartition", c_mgr, 0},
        {"RemoveLibrary", c_mgr, 0},
        {"RemoveDrive", c_mgr, 0},
        {"RemoveDriveHost", c_mgr, 0},
        {"RemoveDSS", c_mgr, 0},
        {"RemoveSlot", c_mgr | ipc_ROLE_LA, 0},
        {"RemoveMediaPool", c_mgr, 0},
        {"RemoveMedium", c_mgr, 0},
        {"RemoveMediumVol", c_mgr, 0},
        {"RemoveMigExclusion", c_mgr, 0},
        // Catalogue writes.
        {"AddPartition", c_mgr, 0},
        {"AddPartitionTemplate", c_mgr, 0},
        {"UpdatePartition", c_mgr | ipc_ROLE_PM, 0},
        {"UpdatePartTemplate", c_mgr, 0},
        {"AddLibrary", c_mgr, 0},
        {"AddDrive", c_mgr, 0},
        {"AddDriveHost", c_mgr, 0},
        {"AddDiskSubsys", c_mgr, 0},
        {"AddSlot", c_mgr | ipc_ROLE_LA, 0},
        {"AddMediaPool", c_mgr, 0},
        {"AddMediaPoolTemplate", c_mgr, 0},
        {"AddCloudVolume", c_mgr, 0},
        {"AddMedium", c_catalogue, 0},
        {"AddMediumVol", c_catalogue, 0},
        {"AddMediaSet", c_catalogue, 0},
        {"UpdateLibrary", c_mgr, 0},
        {"UpdateDrive", c_catalogue, 0},
        {"UpdateDriveIDs", c_catalogue, 0},
        {"UpdateDriveHost", c_mgr, 0},
        {"UpdateDiskSubsys", c_mgr, 0},
        {"UpdateSlot", c_catalogue, 0},
        {"UpdateMediaPool", c_mgr, 0},
        {"UpdateMedium", c_catalogue, 0},
        {"InventoryUpdateMedium", c_catalogue, 0},
        {"ChangeMediumBarcodes", c_mgr, 0},
        {"UpdateMediumVol", c_catalogue, 0},
        {"AddMigExclusion", c_mgr, 0},
        {"UpdateMigExclusion", c_mgr, 0},
        {"ForceCloseMedia", c_mgr, 0},
        {"UpdateMediasetStatus", c_catalogue, 0},
        {"AssignSetBarcode", c_catalogue, 0},
        // Robot moves.
        {"Load", c_robot, 0},
        {"Unload", c_robot, 0},
        {"Exchange", c_robot, 0},
        {"ExchangeMagazine", c_robot, 0},
        {"LoadSlot", c_robot, 0},
        {"AddCartridges", c_mgr, 0},
    };
}

std::vector<ipc_SecretCall> rm_SecretCalls()
{
    return {{"SetCredentials", ipc_ROLE_CLOUD}, {"SetCompoundKey", ipc_ROLE_CLOUD}};
}

void rm_SetAccess()
{
    ipc_Access::SetRules(rm_AccessRules());
    ipc_SetSecretCalls(rm_SecretCalls());
}
