// Catalogue operations on media, medium volumes and media sets.
#include "i_rm_impl.h"
#include "ipc_log.h"
#include "rm_cat.h"
#include "rm_sqlite.h"

namespace
{

// Length of the UTF-8 sequence at a_s (0: not a valid one): shortest forms only, no surrogates,
// nothing above U+10FFFF.
size_t rm_Utf8Length(const unsigned char* a_s, size_t a_left)
{
    // The first byte is read before a_left is looked at, so at least one byte must be there. The
    // loop in rm_CatBarcode ensures this by calling only while its index is below the size.
    const unsigned char c = a_s[0];
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80)
    {
        return 1;
    }
    // Lead bytes 0xC0 and 0xC1 are left out because they could only spell values below 0x80, which
    // have a one-byte form. A stray continuation byte or a lead above 0xF4 matches no branch and
    // leaves n at 0.
    if (c >= 0xC2 && c <= 0xDF)
    {
        n = 2;
        cp = c & 0x1F;
    }
    else if (c >= 0xE0 && c <= 0xEF)
    {
        n = 3;
        cp = c & 0x0F;
    }
    else if (c >= 0xF0 && c <= 0xF4)
    {
        n = 4;
        cp = c & 0x07;
    }
    // This must come before the loop, which would otherwise read past the end of a text that stops
    // in the middle of a sequence.
    if (n == 0 || n > a_left)
    {
        return 0;
    }
    for (size_t i = 1; i < n; ++i)
    {
        if ((a_s[i] & 0xC0) != 0x80)
        {
            return 0;
        }
        // Each continuation byte adds six bits. For E2 82 AC the value goes from 0x2 to 0x82 and
        // then to 0x20AC, the euro sign.
        cp = (cp << 6) | (a_s[i] & 0x3F);
    }
    // Two-byte forms are already shortest through their lead byte range. E0 9F BF decodes to
    // 0x7FF, which fits in two bytes, and is refused.
    const bool shortest = (n == 3 && cp >= 0x800) || (n == 4 && cp >= 0x10000) || n == 2;
    // ED A0 80 decodes to the surrogate 0xD800 and F4 90 80 80 to 0x110000. Their lead and
    // continuation bytes pass the tests above, so only the decoded value gives them away.
    if (!shortest || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
    {
        return 0;
    }
    return n;
}

} // namespace

// Applies one set of text rules to barcodes and to library and pool names, and throws when a rule
// is broken. Several callers drop the returned string and use the call purely as a check.
std::string rm_CatBarcode(const char* a_text, const char* a_what, bool a_mayBeEmpty)
{
    std::string text = a_mayBeEmpty ? rm_CatText(a_text, a_what) : rm_CatName(a_text, a_what);
    // The limit counts bytes, not characters, so an accented letter stored as C3 A9 uses two. A
    // text of exactly rm_MAX_TEXT bytes still passes.
    if (text.size() > rm_MAX_TEXT)
    {
        throw zyn_Error(ie_INVALID_ARG, std::string("Invalid ") + a_what + ": longer than " +
                                            std::to_string(rm_MAX_TEXT) + " bytes.");
    }
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t i = 0; i < text.size();)
    {
        const size_t n = rm_Utf8Length(s + i, text.size() - i);
        // A tab (0x09) is a valid sequence of length 1 and is still refused, like the other bytes
        // below 0x20 and 0x7F. An allowed empty text never enters the loop.
        if (n == 0 || (n == 1 && (s[i] < 0x20 || s[i] == 0x7F)))
        {
            throw zyn_Error(ie_INVALID_ARG,
                            std::string("Invalid ") + a_what + ": control byte or invalid UTF-8.");
        }
        i += n;
    }
    return text;
}

tlx::i_DBKey_t i_ResourceManager_i::AddMedium(tlx::i_Medium_t& a_medium)
{
    rm_OP_ID_m(AddMedium);
    rm_CatChange<dbo_AddMedium>(
        s_fnID_, *m_DBThread,
        [&]
        {
            rm_CatBarcode(a_medium.barcode.in(), "barcode", false);
            // The second barcode is optional, but when it is given it must meet the same rules as
            // the first.
            rm_CatBarcode(a_medium.barcode2.in(), "second barcode", true);
            log_DBG_m(dbg_LOW, "Adding Medium\n" << ipc_Log::LogMedium(a_medium));
            // The tuple refers to the caller's record, so the lambda that logs "Added Medium" and
            // the return below see what the operation wrote. A copy would leave both with the
            // values the caller sent.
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
            // Volumes count from 1.
            if (a_mediumVol.medVolNr < 1)
            {
                throw zyn_Error(ie_INVALID_ARG, "AddMediumVol",
                                "Invalid volume number " + std::to_string(a_mediumVol.medVolNr) +
                                    ": volumes count from 1.");
            }
            log_DBG_m(dbg_LOW, "Adding MediumVolume\n" << ipc_Log::LogMediumVol(a_mediumVol));
            // The operation gets a copy, so whatever it changes in the volume does not reach the
            // caller, unlike in AddMedium.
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
                                      rm_CatBarcode(a_mediaSet.barcode.in(), "barcode", true);
                                      log_DBG_m(dbg_LOW, "Adding MediSet\n"
                                                             << ipc_Log::LogMediaSet(a_mediaSet));
                                      // Passed by reference so that an identifier given by the
                                      // database ends up in the caller's record.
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
                // The medium is already gone from the catalogue at this point; the wake-up is a
                // separate step with its own message.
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
            // rm_CatBarcode is not called for a removal, so its rules do not keep a label that an
            // inventory stored from being removed with its volume.
            const std::string barcode = rm_CatText(a_mediumBarcode, "barcode");
            log_DBG_m(dbg_LOW, "Removing MediumVol: " << a_mediumVolNr << " of medium:" << barcode);
            return std::make_tuple(barcode, a_mediumVolNr);
        });
}

namespace
{

// Only a barcode the update changes is checked: a stored one (an inventory stores the labels
// the library reads) stays writable with the rest of its record.
void rm_CheckChangedBarcodes(const tlx::i_Medium_t& a_medium, rm_DBThread& a_db)
{
    // Both conversions stand outside the try block, so an exception from them reaches the caller
    // and is not taken for an unreadable record.
    const std::string barcode = rm_CatText(a_medium.barcode.in(), "barcode");
    const std::string barcode2 = rm_CatText(a_medium.barcode2.in(), "second barcode");
    tlx::i_Medium_t stored;
    bool found = false;
    try
    {
        // Key 0 stands for a record sent without its key, which is then looked up by its first
        // barcode. With a key the stored record is found even when that barcode is the very thing
        // being changed.
        if (a_medium.mediumKey != 0)
        {
            dbo_SelectMediumByKey(rm_CatKey(a_medium.mediumKey), stored, a_db).Execute();
        }
        else
        {
            dbo_SelectMedium(barcode, stored, a_db).Execute();
        }
        // Set only once Execute has returned, so a failed read is never compared against a partly
        // filled record.
        found = true;
    }
    catch (const zyn_BaseException&)
    {
        // Not readable: every barcode counts as changed; the update reports what is missing.
    }
    // If the stored barcode is A1, an update that sends A1 skips the check, while one that sends
    // A2 must pass it. Changing the first barcode to an empty one is refused; the second may be
    // emptied.
    if (!found || barcode != stored.barcode.in())
    {
        rm_CatBarcode(a_medium.barcode.in(), "barcode", false);
    }
    if (!found || barcode2 != stored.barcode2.in())
    {
        rm_CatBarcode(a_medium.barcode2.in(), "second barcode", true);
    }
}

} // namespace

void i_ResourceManager_i::UpdateMedium(const tlx::i_Medium_t& a_medium)
{
    rm_OP_ID_m(UpdateMedium);
    rm_CatChange<dbo_UpdateMedium>(s_fnID_, *m_DBThread,
                                   [&]
                                   {
                                       // Runs before the tuple is built, so a refused barcode
                                       // stops the update before dbo_UpdateMedium gets the record.
                                       rm_CheckChangedBarcodes(a_medium, *m_DBThread);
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
            // Every operation mode other than TLX_NO_LA_MODE is refused before the record is
            // logged or handed on.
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
    rm_CatChange<dbo_ChangeMediumBarcodes>(
        s_fnID_, *m_DBThread,
        [&]
        {
            // Either new barcode may be empty here, even the first, which AddMedium insists on.
            const std::string bc1 = rm_CatBarcode(a_newBarcode1, "first barcode", true);
            const std::string bc2 = rm_CatBarcode(a_newBarcode2, "second barcode", true);
            log_DBG_m(dbg_LOW, ipc_Log::LogMedium(a_medium));
            // The record identifies the medium and the two strings carry the new values. Their
            // order matters, since exchanging them would compile and swap the barcodes.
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
