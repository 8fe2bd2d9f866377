// Stand-in for GetOMMCandidates of the media lifecycle: the pool's media that are requested to
// go offline, in catalogue order.
#include "i_rm_impl.h"
#include "rm_cat.h"

// Finds the pool by its UUID, then filters its media by one status bit. A pool without a match
// yields an empty list and still reports success.
tlx::i_CompletionStatus_e i_ResourceManager_i::GetOMMCandidates(const char* a_mediaPoolUUID,
                                                                tlx::StringList_out a_barcodes)
{
    rm_OP_ID_m(GetOMMCandidates);
    return ipc_ServantFrame(
        s_fnID_,
        [&]
        {
            const std::string uuid = rm_CatText(a_mediaPoolUUID, "pool UUID");
            tlx::i_MediaPool_t_var pool = SelectMediaPoolbyUUID(uuid.c_str());
            tlx::i_MediumSeq_t_var media = SelectMediumByPool(pool->mediaPoolKey);
            tlx::StringList_var out = new tlx::StringList();
            for (CORBA::ULong i = 0; i < media->length(); ++i)
            {
                if ((media[i].status & 0x4000) != 0)
                {
                    const CORBA::ULong n = out->length();
                    // Growing the sequence by one keeps the earlier entries; the new last element
                    // then receives its own copy of the barcode.
                    out->length(n + 1);
                    out[n] = media[i].barcode;
                }
            }
            // Ownership passes to the caller only here; if an earlier step throws, the _var frees
            // the partial list.
            a_barcodes = out._retn();
            return tlx::i_SUCCEDED;
        });
}
