// Media sets: reads, the status value and the set barcode, which is given once.
#include "i_rm_impl.h"
#include "rm_cat.h"

// Reads media sets by key, by identifier or all at once, and changes two of their values. The
// reads go through rm_CatSelect, where a lambda logs the request and builds the arguments. The
// writes run their operation directly in a servant frame on the same m_DBThread. AssignSetBarcode
// combines both: it reads the set through SelectMediaSetByKey, then lets the conditional write
// decide.
tlx::i_MediaSet_t* i_ResourceManager_i::SelectMediaSetByKey(tlx::i_DBKey_t a_mediaSetKey)
{
    rm_OP_ID_m(SelectMediaSetByKey);
    return rm_CatSelect<dbo_SelectMediaSetByKey, tlx::i_MediaSet_t>(
        s_fnID_, *m_DBThread,
        [&]
        {
            log_DBG_m(dbg_LOW, "Select MediaSet: " << a_mediaSetKey);
            // The key is converted by rm_CatKey inside the lambda, so an exception from it passes
            // through rm_CatSelect like one from the query.
            return std::make_tuple(rm_CatKey(a_mediaSetKey));
        });
}

tlx::i_MediaSet_t* i_ResourceManager_i::SelectMediaSetById(const char* a_mediaSetId)
{
    rm_OP_ID_m(SelectMediaSetById);
    return rm_CatSelect<dbo_SelectMediaSetById, tlx::i_MediaSet_t>(
        s_fnID_, *m_DBThread,
        [&]
        {
            const std::string id = rm_CatText(a_mediaSetId, "media set identifier");
            log_DBG_m(dbg_LOW, "Select MediaSet by Id: " << id);
            return std::make_tuple(id);
        });
}

tlx::i_MediaSetSeq_t* i_ResourceManager_i::SelectAllMediaSets()
{
    rm_OP_ID_m(SelectAllMediaSets);
    return rm_CatSelect<dbo_SelectAllMediaSet, tlx::i_MediaSetSeq_t>(
        s_fnID_, *m_DBThread,
        []
        {
            log_DBG_m(dbg_LOW, "Select ALL MediaSets ");
            return std::make_tuple();
        });
}

void i_ResourceManager_i::UpdateMediasetStatus(tlx::i_DBKey_t a_mediaSetKey,
                                               tlx::i_Index_t a_status)
{
    rm_OP_ID_m(UpdateMediasetStatus);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         dbo_SetMediasetStatus op(*m_DBThread, rm_CatKey(a_mediaSetKey),
                                                  static_cast<int32_t>(a_status));
                         op.Execute();
                     });
}

// The read is a fast refusal; the write itself takes effect only over an empty or the same
// barcode, so of concurrent callers on a set without one exactly one barcode wins.
void i_ResourceManager_i::AssignSetBarcode(tlx::i_DBKey_t a_mediaSetKey, const char* a_setBarcode)
{
    rm_OP_ID_m(AssignSetBarcode);
    ipc_ServantFrame(
        s_fnID_,
        [&]
        {
            const std::string barcode = rm_CatText(a_setBarcode, "set barcode");
            // Shared by both refusals below. It ends in a throw, so the code after a call to it is
            // not reached.
            auto refuse = [&](const std::string& a_current)
            {
                throw zyn_Error(ie_DATA_CORRUPTION,
                                "Barcode for media set " + std::to_string(a_mediaSetKey) +
                                    " is already set to " + a_current + ". Cannot reset to " +
                                    barcode,
                                false);
            };
            tlx::i_MediaSet_t_var set;
            // SelectMediaSetByKey is a servant method with handling of its own, so it is called
            // through ipc_RemoteCall although it belongs to the same object.
            ipc_RemoteCall(s_fnID_, __LINE__, [&] { set = SelectMediaSetByKey(a_mediaSetKey); });
            const std::string current = set->barcode.in();
            // A repeat with the same barcode is no conflict. If the set holds A1, a request for A1
            // goes on to the write, while B2 is refused here.
            if (!current.empty() && current != barcode)
            {
                refuse(current);
            }
            bool written = false;
            std::string stored;
            // The operation reports through written whether its condition held and through stored
            // which barcode it found, so both must be read after Execute.
            dbo_AssignSetBarcode op(rm_CatKey(a_mediaSetKey), barcode, written, stored,
                                    *m_DBThread);
            op.Execute();
            // Covers a change between the read and the write. Two callers may both read an empty
            // barcode; if A1 is written first, the call with B2 gets written as false, and the
            // refusal names A1 from stored rather than the outdated current.
            if (!written)
            {
                refuse(stored);
            }
        });
}
