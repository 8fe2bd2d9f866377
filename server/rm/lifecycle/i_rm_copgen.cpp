// The copy-generation check of one file: the pools holding its last migration generation must
// belong to one partition; the partition's pools without a copy are reported.
#include <vector>

#include "i_rm_impl.h"
#include "ipc_log.h"
#include "rm_cat.h"

// Checks where the copies of one file lie and reports by log only; the caller gets no result. Each
// usable copy is followed from its sector position to volume, medium and pool, and the pools found
// are then compared by partition. If they share one partition, its full pool list is read and the
// pools holding no copy are named in a single error entry. Missing copies or a mix of partitions
// end the check early, before that report.
void i_ResourceManager_i::CheckCopGen(tlx::i_FileID_t a_fileID,
                                      const tlx::i_CopiesPos_v_t& a_copiesPos)
{
    rm_OP_ID_m(CheckCopGen);
    ipc_ServantFrame(
        s_fnID_,
        [&]
        {
            log_DBG_m(dbg_DETAIL, "a_fileID: " << a_fileID);
            log_DBG_m(dbg_NORM, "\nCheckCopGen got CopiesPos \n"
                                    << ipc_Log::LogCopiesPosition(a_copiesPos));
            // A copy without a sector position names no medium: skipped with an error line.
            std::vector<cmn_UUID_t> pools;
            for (CORBA::ULong c = 0; c < a_copiesPos.length(); ++c)
            {
                // This test must come before the access to element 0 below, which an empty
                // sequence does not have.
                if (a_copiesPos[c].length() == 0)
                {
                    log_ERR_ID_m(s_fnID_, log_ERROR,
                                 "CheckCopGen: copy " << c << " of fileID=" << a_fileID
                                                      << " has no position; skipped.");
                    continue;
                }
                // The first position stands for the whole copy; further positions of the same copy
                // are not looked up.
                const tlx::i_SplitPosition_u& pos = a_copiesPos[c][0].position;
                // The discriminator has to be tested before sectorPos() is called, because a CORBA
                // union member may be read only while it is the active one.
                if (pos._d() != tlx::i_Sector)
                {
                    log_ERR_ID_m(s_fnID_, log_ERROR,
                                 "CheckCopGen: copy " << c << " of fileID=" << a_fileID
                                                      << " is not on a medium; skipped.");
                    continue;
                }
                const tlx::i_SectorPos_t& sector = pos.sectorPos();
                // The medium key and volume number lead to the volume record, its barcode to the
                // medium, and the medium to its pool UUID.
                tlx::i_MediumVol_t_var vol =
                    SelectMediumVolByKey(sector.mediumKey, sector.medVolNum);
                tlx::i_Medium_t_var medium = SelectMedium(vol->mediumBarcode.in());
                // One entry is added per copy, so two copies in the same pool list that pool
                // twice. The later steps only ask which pools occur, so duplicates do not change
                // the outcome.
                pools.emplace_back(std::string(medium->poolUUIDString.in()));
            }
            // Without a pool there is no partition to look up: partUUID would stay empty in the
            // selects below.
            if (pools.empty())
            {
                log_ERR_ID_m(s_fnID_, log_ERROR,
                             "CheckCopGen: fileID=" << a_fileID << " has no copy on a medium.");
                return;
            }
            std::string text =
                "Pools with fileID=" + std::to_string(a_fileID) + "last migation generation(s):\n";
            std::string partUUID;
            for (size_t i = 0; i < pools.size(); ++i)
            {
                const std::string uuid = pools[i].ToString();
                text += uuid + "\n";
                tlx::i_MediaPool_t_var pool = SelectMediaPoolbyUUID(uuid.c_str());
                const std::string poolPart = pool->partitionUUIDString.in();
                // The first pool sets the partition that the others are measured against. With
                // pools in partitions P, P and Q, the third one differs, the error is logged and
                // the lambda ends without the report on pools lacking a copy.
                if (i == 0)
                {
                    partUUID = poolPart;
                }
                else if (poolPart != partUUID)
                {
                    log_ERR_ID_m(s_fnID_, log_ERROR,
                                 "All the pools with last migration generation are not "
                                 "assigned to the same partition !?!");
                    return;
                }
            }
            log_DBG_m(dbg_DETAIL, text);
            tlx::i_Partition_t_var part = SelectPartitionByUUID(partUUID.c_str());
            const std::string partName = part->partitionName.in();
            // From here on all copies are known to lie in one partition, so its pools are the
            // complete set to compare with.
            tlx::i_MediaPoolSeq_t_var partPools = SelectMediaPoolByPartition(partUUID.c_str());
            log_DBG_m(dbg_DETAIL, "Partition " << partName << " assigned pools (#"
                                               << partPools->length() << ")\n");
            std::vector<std::string> without;
            for (CORBA::ULong p = 0; p < partPools->length(); ++p)
            {
                // Both sides are compared as cmn_UUID_t values, the type the pools of the copies
                // were stored in above.
                const cmn_UUID_t uuid(std::string(partPools[p].poolUUIDString.in()));
                bool hasCopy = false;
                for (const cmn_UUID_t& u : pools)
                {
                    // Once true, hasCopy stays true for the rest of the loop. With partition pools
                    // A, B and C and copies in A and C, only the name of B goes into the list.
                    hasCopy = hasCopy || u == uuid;
                }
                if (hasCopy)
                {
                    log_DBG_m(dbg_DETAIL, partPools[p].mediaPoolName.in()
                                              << " has last migration generation copy.");
                }
                else
                {
                    without.emplace_back(partPools[p].mediaPoolName.in());
                }
            }
            // When each pool of the partition has a copy, nothing is reported as an error.
            if (!without.empty())
            {
                std::string report = "Partition '" + partName +
                                     "' pool(s) without fileID=" + std::to_string(a_fileID) +
                                     "'s last migration copies: \n";
                for (const std::string& name : without)
                {
                    report += name + "\n";
                }
                log_ERR_ID_m(s_fnID_, log_ERROR, report);
            }
        });
}
