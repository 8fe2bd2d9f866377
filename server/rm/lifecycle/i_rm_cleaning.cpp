// Cleaning candidates and duplicate barcodes (the database decides), and the closing of UDO
// media of every generation older than the newest one present.
#include <algorithm>
#include <vector>

#include "i_rm_impl.h"
#include "rm_cat.h"
#include "zyn_rmcodes.h"

// Answers questions about cleaning candidates and duplicate barcodes by running one database
// operation each, and marks the volumes of outdated UDO media as full. Each method works in a
// servant frame or through rm_CatSelect, and the operations run on the shared m_DBThread. The
// query methods hold no logic of their own, while CloseOldGenMedia decides here: it reads all
// media, keeps the UDO ones, finds the highest generation and then writes volume by volume.
tlx::i_Medium_t* i_ResourceManager_i::GetCleaningCandidate()
{
    rm_OP_ID_m(GetCleaningCandidate);
    return rm_CatSelect<dbo_GetCleaningCandidate, tlx::i_Medium_t>(
        s_fnID_, *m_DBThread, [] { return std::make_tuple(); });
}

tlx::i_Count_t i_ResourceManager_i::GetCleaningCandidateCount()
{
    rm_OP_ID_m(GetCleaningCandidateCount);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                uint32_t count = 0;
                                // The operation gets count before Execute and the result is read
                                // from it afterwards, so the variable must outlive op.
                                dbo_GetCleaningCandidateCount op(count, *m_DBThread);
                                op.Execute();
                                return static_cast<tlx::i_Count_t>(count);
                            });
}

tlx::i_Count_t i_ResourceManager_i::GetCleaningCandidateCountForLib(const char* a_libraryName)
{
    rm_OP_ID_m(GetCleaningCandidateCountForLib);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                uint32_t count = 0;
                                // The leading library name selects another constructor of the
                                // operation that counts over all libraries. The name is converted
                                // inside the lambda, so an exception from rm_CatText passes
                                // through the same frame as one from the database.
                                dbo_GetCleaningCandidateCount op(
                                    rm_CatText(a_libraryName, "library name"), count, *m_DBThread);
                                op.Execute();
                                return static_cast<tlx::i_Count_t>(count);
                            });
}

CORBA::Boolean i_ResourceManager_i::BarcodeIsDuplicate(const char* a_barcode,
                                                       const char* a_barcode2)
{
    rm_OP_ID_m(BarcodeIsDuplicate);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                const std::string bc = rm_CatText(a_barcode, "barcode");
                                const std::string bc2 = rm_CatText(a_barcode2, "barcode");
                                log_DBG_m(dbg_LOW, "BarcodeIsDuplicate for barcode "
                                                       << bc << ", barcode2 " << bc2);
                                bool result = false;
                                // The answer comes back through result, which starts as false and
                                // is read only after Execute.
                                dbo_BarcodeIsDuplicate op(bc, bc2, result, *m_DBThread);
                                op.Execute();
                                return static_cast<CORBA::Boolean>(result);
                            });
}

namespace
{

struct mediumGenCmp
{
    // Orders by generation alone. Two media of equal generation compare false both ways, as
    // std::sort requires, and their relative order is left open.
    static bool cmp(const tlx::i_Medium_t& a_a, const tlx::i_Medium_t& a_b)
    {
        return zyn_MediaTypeToGeneration(a_a.mediumType) <
               zyn_MediaTypeToGeneration(a_b.mediumType);
    }
};

} // namespace

tlx::i_Count_t i_ResourceManager_i::CloseOldGenMedia()
{
    rm_OP_ID_m(CloseOldGenMedia);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                tlx::i_Count_t count = 0;
                                // A KVL installation returns 0 before any medium is read.
                                if (g_cmn.envVar.isKVL)
                                {
                                    return count;
                                }
                                tlx::i_MediumSeq_t_var media = SelectAllMedia();
                                std::vector<tlx::i_Medium_t> udo;
                                for (CORBA::ULong i = 0; i < media->length(); ++i)
                                {
                                    // Only UDO media take part, so the generation number of
                                    // another family cannot raise the newest one computed below.
                                    if (zyn_MediaTypeToFamily(media[i].mediumType) == mf_UDO)
                                    {
                                        udo.push_back(media[i]);
                                    }
                                }
                                // udo.back() below is undefined on an empty vector, so this return
                                // must stay ahead of it.
                                if (udo.empty())
                                {
                                    return count;
                                }
                                std::sort(udo.begin(), udo.end(), mediumGenCmp::cmp);
                                // The sort is ascending, so the last element has the highest
                                // generation. With generations 2, 1, 3, 1 the order becomes 1, 1,
                                // 2, 3 and newest is 3; the three other media are then candidates
                                // for closing. If all share one generation, nothing is closed and
                                // the count is 0.
                                const int newest = zyn_MediaTypeToGeneration(udo.back().mediumType);
                                for (auto it = udo.rbegin(); it != udo.rend(); ++it)
                                {
                                    if (zyn_MediaTypeToGeneration(it->mediumType) == newest)
                                    {
                                        continue;
                                    }
                                    // Either bit is enough to leave the medium alone: its volumes
                                    // are not read and it does not count.
                                    if ((it->status & (rmdb_MEDIUM_CLOSED | 0x20)) != 0)
                                    {
                                        continue;
                                    }
                                    tlx::i_MediumVolSeq_t_var vols =
                                        SelectAllMediumVolByBarcode(it->barcode.in());
                                    for (CORBA::ULong v = 0; v < vols->length(); ++v)
                                    {
                                        // Volumes already full are passed over, so the operation
                                        // runs just for those that still lack the bit.
                                        if ((vols[v].status & mvst_FULL) == 0)
                                        {
                                            dbo_VolumeFull op(vols[v].medVolId.in(), *m_DBThread);
                                            op.Execute();
                                        }
                                    }
                                    // Counts media, not volumes: a medium with two volumes adds 1,
                                    // and so does one whose volumes were all full before.
                                    ++count;
                                }
                                return count;
                            });
}
