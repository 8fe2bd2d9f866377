// Media sequence numbers (reserved in the database, read from barcodes), the skipped numbers,
// and the close-time correction of the edition with stand-alone UDO drives.
#include <algorithm>
#include <set>
#include <sstream>
#include <vector>

#include "i_rm_impl.h"
#include "rm_cat.h"
#include "zyn_rmcodes.h"

namespace
{

// Used when the variable is unset, and also when its value cannot be read as a 32-bit number.
constexpr uint32_t rm_DEFAULT_MAX_SKIPPED_SEQ = 1000000;
// Medium bits that closing clears; volume bits that closing keeps.
constexpr uint32_t rm_MEDIUM_CLOSE_CLEARS = 0x200 | 0x400;
constexpr uint32_t rm_VOLUME_CLOSE_KEEPS = 0x10 | 0x20;

// At most this many skipped numbers are listed ("TLX_RM_MAX_SKIPPED_SEQ"); a gap that passes it
// comes from a barcode that is not what it seems, and the list would not fit any answer.
uint32_t MaxSkippedSeq()
{
    log_FUNC_m(MaxSkippedSeq);
    const std::string v = cmn_GetEnvVariable("TLX_RM_MAX_SKIPPED_SEQ");
    if (v.empty())
    {
        return rm_DEFAULT_MAX_SKIPPED_SEQ;
    }
    try
    {
        // std::stoul stops at the first character that is no digit, so the used length is compared
        // with the whole text: "10x" gives 10 with 2 of 3 characters used and is refused. The
        // upper bound matters where unsigned long has 64 bits, as the cast would otherwise cut the
        // value. A value of 0 is accepted and makes the first gap fail.
        size_t used = 0;
        const unsigned long n = std::stoul(v, &used);
        if (used == v.size() && n <= 0xffffffffUL)
        {
            return static_cast<uint32_t>(n);
        }
    }
    catch (const std::exception&)
    {
    }
    // Reached when the number was refused or std::stoul threw. A bad setting is logged and
    // replaced by the default, so it does not fail the request that asked for the list.
    log_ERR_m(log_ERROR, "TLX_RM_MAX_SKIPPED_SEQ is not a number: " << v << "; using "
                                                                    << rm_DEFAULT_MAX_SKIPPED_SEQ);
    return rm_DEFAULT_MAX_SKIPPED_SEQ;
}

// Shared by the closing of media and by GetMaxBackupedSeqNum, so that both pass over the same
// blank and blank backup barcodes.
bool IsNonDataBarcode(const std::string& a_barcode)
{
    return tlx_IsBlankBarcode(a_barcode) || tlx_IsBlankBackupBarcode(a_barcode);
}

// Orders media by the sequence number read from the barcode. Media with equal numbers compare as
// equivalent, and std::sort leaves their order among themselves open.
struct medSeqNumCmp
{
    static bool cmp(tlx::i_Medium_t a_a, tlx::i_Medium_t a_b)
    {
        return tlx_GetMediaSequenceNr(a_a.barcode.in()) < tlx_GetMediaSequenceNr(a_b.barcode.in());
    }
};

// Orders volumes by initialization time as a signed 32-bit number. A volume whose time is 0 sorts
// before those with a positive time, so it does not come between two initialized volumes when
// CorrectCloseTimes looks at neighbours.
struct initTimeCmp
{
    static bool cmp(tlx::i_MediumVol_t a_a, tlx::i_MediumVol_t a_b)
    {
        return static_cast<int32_t>(a_a.initTime) < static_cast<int32_t>(a_b.initTime);
    }
};

// Used to trace the media list before and after sorting; an empty sequence gives an empty string.
std::string BarcodeList(const tlx::i_MediumSeq_t& a_media)
{
    std::string out;
    for (CORBA::ULong i = 0; i < a_media.length(); ++i)
    {
        out += (i == 0 ? "" : ", ") + std::string(a_media[i].barcode.in());
    }
    return out;
}

// The text form of an own exception, for an event.
std::string ExText(const zyn_BaseException& a_e)
{
    std::ostringstream os;
    os << a_e;
    return os.str();
}

} // namespace

tlx::i_Count_t i_ResourceManager_i::ReserveNextMediaSeqNumber()
{
    rm_OP_ID_m(ReserveNextMediaSeqNumber);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                // The operation gets the variable by reference, so it is read only
                                // after Execute has returned.
                                uint32_t number = 0;
                                dbo_ReserveNextMedSeqNum op(number, *m_DBThread);
                                op.Execute();
                                return static_cast<tlx::i_Count_t>(number);
                            });
}

// Collects numbers from two sources: media that have a number but no volumes, and the gaps between
// neighbouring media. Numbers 3, 4, 7 give 5 and 6. The gap search takes the media in the order
// SelectAllMedia delivers them and does not sort. The set makes the answer ascending and free of
// duplicates; the caller owns the returned sequence.
tlx::i_MedSeqNumSeq_t* i_ResourceManager_i::GetSkippedMedSeqList()
{
    rm_OP_ID_m(GetSkippedMedSeqList);
    return ipc_ServantFrame(
        s_fnID_,
        [&]
        {
            const uint32_t cap = MaxSkippedSeq();
            tlx::i_MedSeqNumSeq_t_var result = new tlx::i_MedSeqNumSeq_t();
            std::set<uint32_t> skippedMedia_m;
            uint64_t skippedMediaCount = 0;
            tlx::i_MediumSeq_t_var media;
            ipc_RemoteCall(s_fnID_, __LINE__, [&] { media = SelectAllMedia(); });
            const CORBA::ULong n = media->length();
            // The early return also protects the loop below: n is unsigned, so n - 1 would wrap
            // round for an empty list, and numbers[0] would not exist.
            if (n == 0)
            {
                log_DBG_m(dbg_DETAIL, "No media found!");
                return result._retn();
            }
            std::vector<uint32_t> numbers(n);
            for (CORBA::ULong i = 0; i < n; ++i)
            {
                numbers[i] = tlx_GetMediaSequenceNr(media[i].barcode.in());
                // A medium without volumes counts as skipped although its record exists. Number 0
                // is left out because it marks a barcode without a usable sequence number.
                if (media[i].numOfVolumes == 0 && numbers[i] != 0)
                {
                    skippedMedia_m.insert(numbers[i]);
                    ++skippedMediaCount;
                    log_DBG_m(dbg_DETAIL, "Skipped sequence number " << numbers[i] << " inserted.");
                }
            }
            for (CORBA::ULong i = 0;; ++i)
            {
                const uint32_t a = numbers[i];
                if (i == n - 1)
                {
                    log_DBG_m(dbg_DETAIL, "At last number sequence number " << a << ". Exiting...");
                    break;
                }
                const uint32_t b = numbers[i + 1];
                // A following number of 0 ends the whole scan, not just this pair, so media behind
                // such a record are not compared. A 0 in the first place does not stop it: the
                // pair 0, 5 lists 1 to 4.
                if (b == 0)
                {
                    log_DBG_m(dbg_DETAIL, "Got a blank medium record " << b << ". Exiting...");
                    break;
                }
                log_DBG_m(dbg_DETAIL, "Current pair: " << a << "," << b);
                // Equal, consecutive and descending pairs have no gap. Since a is below b, a + 1
                // cannot overflow.
                if (a < b && a + 1 != b)
                {
                    // Counts the numbers strictly between the two: for 4 and 7 it is 2, that is 5
                    // and 6.
                    const uint32_t k = b - a - 1;
                    // Checked before anything is inserted, so a huge gap from a misread barcode
                    // costs neither time nor memory. The count has 64 bits, so the sum does not
                    // wrap; a total equal to the limit still passes.
                    if (skippedMediaCount + k > cap)
                    {
                        throw zyn_Error(ie_DATA_CORRUPTION,
                                        "Too many skipped media sequence numbers: " +
                                            std::to_string(k) + " between " + std::to_string(a) +
                                            " and " + std::to_string(b) + " pass the limit of " +
                                            std::to_string(cap) + " (TLX_RM_MAX_SKIPPED_SEQ).");
                    }
                    skippedMediaCount += k;
                    log_DBG_m(dbg_DETAIL, k << " skipped seq. numbers detected"
                                            << " at range from " << a << " to " << b << ".");
                    for (uint32_t j = 1; j <= k; ++j)
                    {
                        skippedMedia_m.insert(a + j);
                        log_DBG_m(dbg_DETAIL,
                                  "Skipped sequence number " << (a + j) << " inserted.");
                    }
                }
            }
            // The counter and the set differ when a number was found twice. With 3, 9 and a medium
            // 5 without volumes, 5 is entered first and again as part of the gap 4 to 8: the
            // counter says 6 and the set holds 5. This is only traced.
            if (skippedMedia_m.size() != skippedMediaCount)
            {
                log_DBG_m(dbg_DETAIL, "Missmatch: skippedMediaCount: "
                                          << skippedMediaCount
                                          << ", skippedMedia_m.size(): " << skippedMedia_m.size());
            }
            // The length comes from the set and not from the counter, so duplicates leave no
            // unfilled entries at the end.
            result->length(static_cast<CORBA::ULong>(skippedMedia_m.size()));
            CORBA::ULong i = 0;
            for (uint32_t s : skippedMedia_m)
            {
                result[i++].medSeqNum = static_cast<tlx::i_Index_t>(s);
            }
            return result._retn();
        });
}

// Closes media and volumes by their status fields alone (never writing back records read
// earlier), so a volume's use or a medium's location that changes meanwhile survives; a close
// time is filled only where it is still 0.
bool i_ResourceManager_i::CloseArchiveMedia()
{
    // The result tells CorrectCloseTimes whether to go on. False means that no single media pool
    // to work on was found or that a selection failed; true means that the closing was attempted,
    // even if it broke off part of the way.
    log_FUNC_CLS_m(i_ResourceManager_i, CloseArchiveMedia);
    // Another operation mode is reported but does not stop the routine.
    if (g_cmn.envVar.GetOperationMode() != TLX_NO_LA_MODE)
    {
        log_WriteEvent(evt_WARNING, "Routine CorrectCloseTimes() invoked in non-TVL mode!");
    }
    tlx::i_PartSeq_t_var parts;
    try
    {
        ipc_RemoteCall(s_fnID_, __LINE__, [&] { parts = SelectAllPartition(); });
    }
    catch (const zyn_BaseException& e)
    {
        // Selection errors are turned into an event and a false result instead of leaving the
        // method, here and in the two selections that follow.
        log_WriteEvent(evt_ERROR, "Error while selecting all the partitions: " + ExText(e));
        return false;
    }
    catch (...)
    {
        log_WriteEvent(evt_WARNING, "Error while selecting all the partitions!");
        return false;
    }
    if (parts->length() == 0)
    {
        log_DBG_m(dbg_LOW, "No partitions configured?");
        return false;
    }
    tlx::i_MediaPoolSeq_t_var pools;
    // The number of partitions serves as the mark for "not found". The loop ends as soon as found
    // changes, which leaves pools holding the pools of parts[found]; the code below depends on
    // that. If the first partition's pool is of the cloud family and the second's is not, found
    // becomes 1.
    CORBA::ULong found = parts->length();
    for (CORBA::ULong i = 0; i < parts->length() && found == parts->length(); ++i)
    {
        try
        {
            ipc_RemoteCall(
                s_fnID_, __LINE__,
                [&] { pools = SelectMediaPoolByPartition(parts[i].partitionUUIDString.in()); });
        }
        catch (const zyn_BaseException& e)
        {
            log_WriteEvent(evt_ERROR, "Error while selecting all the pools: " + ExText(e));
            return false;
        }
        catch (...)
        {
            log_WriteEvent(evt_ERROR, "Error while selecting all the pools!");
            return false;
        }
        // The length is tested first because pools[0] does not exist for an empty result. A
        // partition without pools ends the search too and leads to the false result further down.
        if (pools->length() == 0 || pools[0].mediaFamily != mf_CLOUD)
        {
            found = i;
        }
    }
    if (found == parts->length())
    {
        log_WriteEvent(evt_WARNING, "No media based archive found.");
        return false;
    }
    const std::string partName = parts[found].partitionName.in();
    // The closing rule keeps one medium of one pool open, so it has no meaning across several
    // pools, and the routine gives up.
    if (pools->length() > 1)
    {
        log_WriteEvent(evt_ERROR,
                       "More than one pool assigned to partition '" + partName + "' in TVL mode!");
        return false;
    }
    if (pools->length() == 0)
    {
        log_DBG_m(dbg_LOW, "No pool assigned to partition '" << partName << "' in TVL mode!");
        return false;
    }
    const std::string poolName = pools[0].mediaPoolName.in();
    tlx::i_MediumSeq_t_var media;
    try
    {
        ipc_RemoteCall(s_fnID_, __LINE__,
                       [&] { media = SelectMediumByPool(pools[0].mediaPoolKey); });
    }
    catch (const zyn_BaseException& e)
    {
        log_WriteEvent(evt_ERROR, "Error while selecting all the media from pool '" + poolName +
                                      "': " + ExText(e));
        return false;
    }
    catch (...)
    {
        log_WriteEvent(evt_ERROR,
                       "Error while selecting all the media from pool '" + poolName + "'!");
        return false;
    }
    log_DBG_m(dbg_DETAIL, "Retrieved media list: " << BarcodeList(media.in()));
    // A CORBA sequence has no iterators for std::sort, so the media are sorted in a vector and
    // copied back.
    std::vector<tlx::i_Medium_t> sorted(media->length());
    for (CORBA::ULong i = 0; i < media->length(); ++i)
    {
        sorted[i] = media[i];
    }
    std::sort(sorted.begin(), sorted.end(), medSeqNumCmp::cmp);
    for (CORBA::ULong i = 0; i < media->length(); ++i)
    {
        media[i] = sorted[i];
    }
    log_DBG_m(dbg_DETAIL, "Sorted media list: " << BarcodeList(media.in()));

    try
    {
        const CORBA::ULong n = media->length();
        for (CORBA::ULong i = 0; i < n; ++i)
        {
            const std::string barcode = media[i].barcode.in();
            // After sorting, the last medium has the highest sequence number and is left open.
            // With numbers 7, 8 and 9, the first two are examined and 9 is not. For an empty list
            // the loop body does not run, so n - 1 is not evaluated.
            if (i == n - 1)
            {
                log_DBG_m(dbg_LOW, "Skipping closure of last medium.");
                break;
            }
            if (IsNonDataBarcode(barcode))
            {
                log_DBG_m(dbg_LOW, "Skipping non-data medium: '" << barcode << "'...");
                continue;
            }
            // The volumes of a medium that is closed already are not looked at either.
            if ((media[i].status & rmdb_MEDIUM_CLOSED) != 0)
            {
                log_DBG_m(dbg_LOW, "Already closed: " << barcode);
                continue;
            }
            log_WriteEvent("Marking medium as closed.", "", 0, barcode);
            log_DBG_m(dbg_LOW, "Marking medium as closed."
                                   << " bc:" << barcode);
            {
                // One operation clears the bits 0x200 and 0x400 and sets the closed bit. The
                // clearing mask comes first and the setting mask second; both have the same type,
                // so swapping them would still compile.
                dbo_MediumStatusChange op(barcode, rm_MEDIUM_CLOSE_CLEARS, rmdb_MEDIUM_CLOSED,
                                          *m_DBThread);
                op.Execute();
            }
            tlx::i_MediumVolSeq_t_var vols;
            ipc_RemoteCall(s_fnID_, __LINE__,
                           [&] { vols = SelectAllMediumVolByBarcode(barcode.c_str()); });
            for (CORBA::ULong v = 0; v < vols->length(); ++v)
            {
                const std::string volId = vols[v].medVolId.in();
                log_DBG_m(dbg_LOW, "Checking volume '" << volId << "'...");
                // Either mark is enough to leave the volume alone: bit 0x1 of its type or the full
                // bit of its status.
                if ((vols[v].volType & 0x1) != 0 || (vols[v].status & mvst_FULL) != 0)
                {
                    log_DBG_m(dbg_LOW, "Volume '" << volId << "' already closed.");
                    continue;
                }
                if (volId.empty())
                {
                    // The change record finds a volume by its identifier.
                    log_ERR_m(log_ERROR, "Volume " << vols[v].medVolNr << " of medium " << barcode
                                                   << " has no identifier; not closed.");
                    continue;
                }
                // The inverted mask is 0xFFFFFFCF, so every status bit except 0x10 and 0x20 is
                // cleared before the full bit is set. A status of 0x31 keeps 0x30 and loses 0x01,
                // unless that is the full bit itself.
                dbo_MediumVolStatusChange op(volId, ~rm_VOLUME_CLOSE_KEEPS, mvst_FULL, *m_DBThread);
                op.Execute();
                log_DBG_m(dbg_LOW, "Volume '" << volId << "' just closed.");
            }
        }
    }
    catch (...)
    {
        // The failure is logged and the method still returns true, so close times are filled for
        // the volumes that are full already.
        log_ERR_m(log_ERROR, "Failed to close media...");
    }
    return true;
}

// Closes the older media first, unless isKVL is set, then gives full volumes without a close time
// the initialization time of the next volume. Returns how many records were really filled.
tlx::i_Count_t i_ResourceManager_i::CorrectCloseTimes()
{
    rm_OP_ID_m(CorrectCloseTimes);
    return ipc_ServantFrame(
        s_fnID_,
        [&]
        {
            tlx::i_Count_t count = 0;
            if (!g_cmn.envVar.isKVL)
            {
                // Starts as true so that an exception out of CloseArchiveMedia does not prevent
                // the filling of close times; a returned false does, and the answer is then 0.
                bool closeTimes = true;
                try
                {
                    closeTimes = CloseArchiveMedia();
                }
                catch (...)
                {
                    log_ERR_ID_m(s_fnID_, log_ERROR, "Failed to close media...");
                }
                if (!closeTimes)
                {
                    return count;
                }
            }
            // Read after the closing step, so that volumes which just got the full bit are
            // included.
            tlx::i_MediumVolSeq_t_var all = SelectAllMediumVol();
            std::vector<tlx::i_MediumVol_t> vols(all->length());
            for (CORBA::ULong i = 0; i < all->length(); ++i)
            {
                vols[i] = all[i];
            }
            std::sort(vols.begin(), vols.end(), initTimeCmp::cmp);
            // Writing i + 1 < size keeps an empty list from wrapping round. The volume initialized
            // last has no successor to take a time from and is left as it is.
            for (size_t i = 0; i + 1 < vols.size(); ++i)
            {
                tlx::i_MediumVol_t& v = vols[i];
                // Leaves out volumes that have a close time, were not initialized, or are not full
                // yet.
                if (v.closeTime != 0 || v.initTime == 0 || (v.status & mvst_FULL) == 0)
                {
                    continue;
                }
                // The next volume's start is taken as this one's end. Full volumes initialized at
                // 100, 250 and 400 without close times get 250 and 400; the third gets none. This
                // changes the local copy, and the operation below changes the database.
                v.closeTime = vols[i + 1].initTime;
                log_DBG_m(dbg_DETAIL, "Setting close time on medium "
                                          << v.medVolId.in()
                                          << " initTime: " << static_cast<int32_t>(v.initTime)
                                          << " closeTime: " << static_cast<int32_t>(v.closeTime));
                bool filled = false;
                dbo_FillCloseTime op(v.mediumBarcode.in(), v.medVolNr,
                                     static_cast<int32_t>(v.closeTime), filled, *m_DBThread);
                op.Execute();
                // The operation reports through filled whether it wrote the time, so a record that
                // got its close time after the list was read is not counted.
                if (filled)
                {
                    ++count;
                }
                else
                {
                    log_DBG_m(dbg_DETAIL,
                              "Close time of " << v.medVolId.in() << " was set meanwhile; kept.");
                }
            }
            return count;
        });
}

// Walks the media in the order SelectAllMedia delivers them and returns the number of the last
// closed data medium before the first one that is not closed. With 5 and 6 closed, 7 open and 8
// closed, the answer is 6. It is 0 if there are no media or the first data medium is open.
tlx::i_Index_t i_ResourceManager_i::GetMaxBackupedSeqNum()
{
    rm_OP_ID_m(GetMaxBackupedSeqNum);
    return ipc_ServantFrame(
        s_fnID_,
        [&]
        {
            uint32_t result = 0;
            tlx::i_MediumSeq_t_var media;
            ipc_RemoteCall(s_fnID_, __LINE__, [&] { media = SelectAllMedia(); });
            if (media->length() == 0)
            {
                log_DBG_m(dbg_LOW, "No media found!");
                return static_cast<tlx::i_Index_t>(0);
            }
            for (CORBA::ULong i = 0; i < media->length(); ++i)
            {
                const std::string barcode = media[i].barcode.in();
                if (IsNonDataBarcode(barcode))
                {
                    log_DBG_m(dbg_LOW, "Skipping non-data medium: '" << barcode << "'...");
                    continue;
                }
                const uint32_t n = tlx_GetMediaSequenceNr(barcode);
                log_DBG_m(dbg_LOW, "Checking medium '" << barcode << "' with status "
                                                       << media[i].status
                                                       << ", seqNum: " << static_cast<int32_t>(n));
                if ((media[i].status & rmdb_MEDIUM_CLOSED) == 0)
                {
                    log_DBG_m(dbg_LOW, "Got sequence number "
                                           << static_cast<int32_t>(n) << " of medium '" << barcode
                                           << "' which is first of resync candidates. "
                                           << "Max backed up sequence number is "
                                           << static_cast<int32_t>(result));
                    return static_cast<tlx::i_Index_t>(result);
                }
                // Takes the latest number, not the larger of the two, so the answer is a maximum
                // only as long as the media arrive in ascending order.
                result = n;
            }
            log_DBG_m(dbg_LOW,
                      "Last closed medium has sequence number: " << static_cast<int32_t>(result));
            return static_cast<tlx::i_Index_t>(result);
        });
}
