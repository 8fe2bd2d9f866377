// Catalogue operations on media, medium volumes and media sets.
#include "i_rm_impl.h"
#include "ipc_log.h"
#include "rm_cat.h"

tlx::i_DBKey_t i_ResourceManager_i::AddMedium(tlx::i_Medium_t& a_medium)
{
    rm_OP_ID_m(AddMedium);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                log_DBG_m(dbg_LOW, "Adding Medium\n" << ipc_Log::LogMedium(a_medium));
                                dbo_AddMedium op(a_medium, *m_DBThread);
                                op.Execute();
                                // The second entry shows the record as the operation left it;
                                // compared with the one above, it tells what the insert filled in.
                                log_DBG_m(dbg_LOW, "Added Medium\n" << ipc_Log::LogMedium(a_medium));
                                // Read from the record after Execute, so the operation has to work
                                // on the caller's record and not on a copy: the new key comes back
                                // through it.
                                return a_medium.mediumKey;
                            });
}

void i_ResourceManager_i::AddMediumVol(tlx::i_MediumVol_t& a_mediumVol)
{
    rm_OP_ID_m(AddMediumVol);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         // Logged before the insert, so a volume that the database refuses can
                         // still be found in the log.
                         log_DBG_m(dbg_LOW, "Adding MediumVolume\n" << ipc_Log::LogMediumVol(a_mediumVol));
                         dbo_AddMediumVol op(a_mediumVol, *m_DBThread);
                         op.Execute();
                     });
}

void i_ResourceManager_i::AddMediaSet(tlx::i_MediaSet_t& a_mediaSet)
{
    rm_OP_ID_m(AddMediaSet);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         log_DBG_m(dbg_LOW, "Adding MediSet\n" << ipc_Log::LogMediaSet(a_mediaSet));
                         // The set is passed as the caller's own record, not as a copy made here,
                         // so anything the operation writes into it is visible to the caller
                         // afterwards.
                         dbo_AddMediaSet op(a_mediaSet, *m_DBThread);
                         op.Execute();
                     });
}

// Outside a full inventory the pool monitor checks the pools' free media at once.
void i_ResourceManager_i::RemoveMedium(const char* a_mediumBarcode)
{
    rm_OP_ID_m(RemoveMedium);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         const std::string barcode = rm_CatText(a_mediumBarcode, "barcode");
                         log_DBG_m(dbg_LOW, "Removing Medium: " << barcode);
                         dbo_RemoveMedium op(barcode, *m_DBThread);
                         op.Execute();
                         // During a full inventory removals pass without a wake-up. Outside one,
                         // each removal triggers its own check, so removing 50 media one by one
                         // wakes the monitor 50 times.
                         if (!m_inventoryActive)
                         {
                             // The row is already gone here. The wrapper turns a failed wake-up
                             // into a warning event, so the caller is not told that a completed
                             // removal failed.
                             rm_CatWakePoolMonitor([&] { CheckFreeMedia(0); });
                         }
                     });
}

void i_ResourceManager_i::RemoveMediumVol(const char* a_mediumBarcode,
                                          tlx::i_Index_t a_mediumVolNr)
{
    rm_OP_ID_m(RemoveMediumVol);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         // Barcode and volume number together name the volume. The number is
                         // passed on unchecked by this method, so judging its range is left to the
                         // operation.
                         const std::string barcode = rm_CatText(a_mediumBarcode, "barcode");
                         log_DBG_m(dbg_LOW, "Removing MediumVol: " << a_mediumVolNr
                                                                   << " of medium:" << barcode);
                         dbo_RemoveMediumVol op(barcode, a_mediumVolNr, *m_DBThread);
                         op.Execute();
                     });
}

void i_ResourceManager_i::UpdateMedium(const tlx::i_Medium_t& a_medium)
{
    rm_OP_ID_m(UpdateMedium);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         log_DBG_m(dbg_LOW, "Update Medium\n" << ipc_Log::LogMedium(a_medium));
                         // Takes a const record, so unlike AddMedium nothing can come back to the
                         // caller through it.
                         dbo_UpdateMedium op(a_medium, *m_DBThread);
                         op.Execute();
                     });
}

void i_ResourceManager_i::InventoryUpdateMedium(const tlx::i_Medium_t& a_medium)
{
    rm_OP_ID_m(InventoryUpdateMedium);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         // Tested before anything is logged or written, so in every mode other
                         // than TLX_NO_LA_MODE the call is refused with the catalogue unchanged.
                         if (g_cmn.envVar.GetOperationMode() != TLX_NO_LA_MODE)
                         {
                             throw zyn_Error(ie_NOT_SUPPORTED, "InventoryUpdateMedium",
                                             "System is not running in no library mode.");
                         }
                         log_DBG_m(dbg_NORM, "Update medium in drive\n" << ipc_Log::LogMedium(a_medium));
                         dbo_InventoryUpdateMedium op(a_medium, *m_DBThread);
                         op.Execute();
                     });
}

void i_ResourceManager_i::ChangeMediumBarcodes(const tlx::i_Medium_t& a_medium,
                                               const char* a_newBarcode1, const char* a_newBarcode2)
{
    rm_OP_ID_m(ChangeMediumBarcodes);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         // Both barcodes are required, and the first is checked first: with two
                         // nulls the error names the first barcode. An empty string is not refused
                         // here and goes on to the operation.
                         const std::string bc1 = rm_CatText(a_newBarcode1, "first barcode");
                         const std::string bc2 = rm_CatText(a_newBarcode2, "second barcode");
                         log_DBG_m(dbg_LOW, ipc_Log::LogMedium(a_medium));
                         // The record identifies the medium and the new barcodes travel beside it.
                         // The log line above prints just the record, so it does not show what the
                         // medium is being changed to.
                         dbo_ChangeMediumBarcodes op(a_medium, bc1, bc2, *m_DBThread);
                         op.Execute();
                     });
}

void i_ResourceManager_i::UpdateMediumVol(const tlx::i_MediumVol_t& a_mediumVol)
{
    rm_OP_ID_m(UpdateMediumVol);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         log_DBG_m(dbg_LOW, "Update MediumVolume\n" << ipc_Log::LogMediumVol(a_mediumVol));
                         // The record has to carry whatever identifies the volume, because no
                         // barcode or number is passed separately as in RemoveMediumVol.
                         dbo_UpdateMediumVol op(a_mediumVol, *m_DBThread);
                         op.Execute();
                     });
}
