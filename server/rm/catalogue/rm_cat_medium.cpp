// Catalogue operations on media, medium volumes and media sets.
#include "i_rm_impl.h"
#include "ipc_log.h"
#include "rm_cat.h"

tlx::i_DBKey_t i_ResourceManager_i::AddMedium(tlx::i_Medium_t& a_medium)
{
    rm_OP_ID_m(AddMedium);
    rm_CatChange<dbo_AddMedium>(
        s_fnID_, *m_DBThread,
        [&]
        {
            rm_CatName(a_medium.barcode.in(), "barcode");
            log_DBG_m(dbg_LOW, "Adding Medium\n" << ipc_Log::LogMedium(a_medium));
            return std::tie(a_medium);
        },
        [&] { log_DBG_m(dbg_LOW, "Added Medium\n"
                                     << ipc_Log::LogMedium(a_medium)); });
    return a_medium.mediumKey;
}

void i_ResourceManager_i::AddMediumVol(tlx::i_MediumVol_t& a_mediumVol)
{
    rm_OP_ID_m(AddMediumVol);
    rm_CatChange<dbo_AddMediumVol>(
        s_fnID_, *m_DBThread,
        [&]
        {
            log_DBG_m(dbg_LOW, "Adding MediumVolume\n" << ipc_Log::LogMediumVol(a_mediumVol));
            return std::make_tuple(a_mediumVol);
        });
}

// An empty identifier is given one by the database; an empty barcode is a set without one yet.
void i_ResourceManager_i::AddMediaSet(tlx::i_MediaSet_t& a_mediaSet)
{
    rm_OP_ID_m(AddMediaSet);
    rm_CatChange<dbo_AddMediaSet>(s_fnID_, *m_DBThread,
                                  [&]
                                  {
                                      log_DBG_m(dbg_LOW, "Adding MediSet\n"
                                                             << ipc_Log::LogMediaSet(a_mediaSet));
                                      return std::tie(a_mediaSet);
                                  });
}

// Outside a full inventory the pool monitor checks the pools' free media at once.
void i_ResourceManager_i::RemoveMedium(const char* a_mediumBarcode)
{
    rm_OP_ID_m(RemoveMedium);
    rm_CatChange<dbo_RemoveMedium>(
        s_fnID_, *m_DBThread,
        [&]
        {
            const std::string barcode = rm_CatText(a_mediumBarcode, "barcode");
            log_DBG_m(dbg_LOW, "Removing Medium: " << barcode);
            return std::make_tuple(barcode);
        },
        [&]
        {
            if (!m_inventoryActive)
            {
                rm_CatFollowUp("Pool monitor not woken", [&] { CheckFreeMedia(0); });
            }
        });
}

void i_ResourceManager_i::RemoveMediumVol(const char* a_mediumBarcode, tlx::i_Index_t a_mediumVolNr)
{
    rm_OP_ID_m(RemoveMediumVol);
    rm_CatChange<dbo_RemoveMediumVol>(
        s_fnID_, *m_DBThread,
        [&]
        {
            const std::string barcode = rm_CatText(a_mediumBarcode, "barcode");
            log_DBG_m(dbg_LOW, "Removing MediumVol: " << a_mediumVolNr << " of medium:" << barcode);
            return std::make_tuple(barcode, a_mediumVolNr);
        });
}

void i_ResourceManager_i::UpdateMedium(const tlx::i_Medium_t& a_medium)
{
    rm_OP_ID_m(UpdateMedium);
    rm_CatChange<dbo_UpdateMedium>(s_fnID_, *m_DBThread,
                                   [&]
                                   {
                                       log_DBG_m(dbg_LOW, "Update Medium\n"
                                                              << ipc_Log::LogMedium(a_medium));
                                       return std::make_tuple(a_medium);
                                   });
}

void i_ResourceManager_i::InventoryUpdateMedium(const tlx::i_Medium_t& a_medium)
{
    rm_OP_ID_m(InventoryUpdateMedium);
    rm_CatChange<dbo_InventoryUpdateMedium>(
        s_fnID_, *m_DBThread,
        [&]
        {
            if (g_cmn.envVar.GetOperationMode() != TLX_NO_LA_MODE)
            {
                throw zyn_Error(ie_NOT_SUPPORTED, "InventoryUpdateMedium",
                                "System is not running in no library mode.");
            }
            log_DBG_m(dbg_NORM, "Update medium in drive\n" << ipc_Log::LogMedium(a_medium));
            return std::make_tuple(a_medium);
        });
}

void i_ResourceManager_i::ChangeMediumBarcodes(const tlx::i_Medium_t& a_medium,
                                               const char* a_newBarcode1, const char* a_newBarcode2)
{
    rm_OP_ID_m(ChangeMediumBarcodes);
    rm_CatChange<dbo_ChangeMediumBarcodes>(s_fnID_, *m_DBThread,
                                           [&]
                                           {
                                               const std::string bc1 =
                                                   rm_CatText(a_newBarcode1, "first barcode");
                                               const std::string bc2 =
                                                   rm_CatText(a_newBarcode2, "second barcode");
                                               log_DBG_m(dbg_LOW, ipc_Log::LogMedium(a_medium));
                                               return std::make_tuple(a_medium, bc1, bc2);
                                           });
}

void i_ResourceManager_i::UpdateMediumVol(const tlx::i_MediumVol_t& a_mediumVol)
{
    rm_OP_ID_m(UpdateMediumVol);
    rm_CatChange<dbo_UpdateMediumVol>(
        s_fnID_, *m_DBThread,
        [&]
        {
            log_DBG_m(dbg_LOW, "Update MediumVolume\n" << ipc_Log::LogMediumVol(a_mediumVol));
            return std::make_tuple(a_mediumVol);
        });
}
