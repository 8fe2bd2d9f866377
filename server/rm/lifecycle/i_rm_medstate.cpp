// Medium and volume state: status bits, volume fullness, emptiness and use, the media-lock mark.
// Each operation is one database record; wake-ups and the background-recall entry follow only
// once it is stored, and their failures reach the caller.
#include "i_rm_impl.h"
#include "rm_cat.h"

namespace
{

// Medium bits whose setting may change the supply of usable media.
constexpr uint32_t rm_WAKE_POOL_MONITOR_BITS =
    0x100 | rmdb_MEDIUM_UNRELIABLE | rmdb_MEDIUM_UNUSABLE | rmdb_MEDIUM_NOT_IN_POOL_LIBRARY;

} // namespace

// The first lambda builds the arguments of the database operation and the second is the follow-up.
// The follow-up wakes the pool monitor, because a full volume leaves less space to write on and a
// new medium may have to be prepared. CheckFreeMedia returns at once when no monitor runs, and
// does not wait for a pass.
void i_ResourceManager_i::VolumeFull(const char* a_medVolId)
{
    rm_OP_ID_m(VolumeFull);
    rm_CatChange<dbo_VolumeFull>(
        s_fnID_, *m_DBThread,
        [&]
        {
            // The tuple takes its own copy of the text, so nothing in it refers to the local
            // string once the lambda has returned.
            const std::string vol = rm_CatText(a_medVolId, "volume identifier");
            log_DBG_m(dbg_LOW, "Volume full: " << vol);
            return std::make_tuple(vol);
        },
        [&] { CheckFreeMedia(0); });
}

void i_ResourceManager_i::VolumeFullEx(const char* a_medVolId, tlx::i_Time_t a_closeTime)
{
    rm_OP_ID_m(VolumeFullEx);
    // This is the same operation as in VolumeFull, built from a tuple of two elements instead of
    // one. A change to the arguments of dbo_VolumeFull therefore touches both methods.
    rm_CatChange<dbo_VolumeFull>(
        s_fnID_, *m_DBThread,
        [&]
        {
            const std::string vol = rm_CatText(a_medVolId, "volume identifier");
            log_DBG_m(dbg_LOW, "Volume full: " << vol << " closed at " << a_closeTime);
            rm_TimeStamp closeTime;
            closeTime = static_cast<time_t>(a_closeTime);
            return std::make_tuple(vol, closeTime);
        },
        [&] { CheckFreeMedia(0); });
}

// Tells a reporting agent to end when the resource manager is being removed; otherwise it returns
// without effect. The callers run it after their rm_CatChange, which is what makes the words "is
// recorded" in the message true. The error is thrown inside ipc_ServantFrame so that it takes the
// same way out as the errors of other servant methods.
void i_ResourceManager_i::AnswerReportWhileRemoving(const log_FunctionID& a_fnID)
{
    if (!IsRemoving())
    {
        return;
    }
    ipc_ServantFrame(a_fnID,
                     []
                     {
                         throw zyn_Error(ie_NOT_RUNNING,
                                         "The resource manager shuts down: the report is "
                                         "recorded, and the agent is to end.",
                                         false);
                     });
}

void i_ResourceManager_i::VolumeEmpty(const char* a_medVolId)
{
    rm_OP_ID_m(VolumeEmpty);
    rm_CatChange<dbo_VolumeEmpty>(s_fnID_, *m_DBThread,
                                  [&]
                                  {
                                      const std::string vol =
                                          rm_CatText(a_medVolId, "volume identifier");
                                      log_DBG_m(dbg_LOW, "Volume empty: " << vol);
                                      return std::make_tuple(vol);
                                  });
    // This must stay behind the change: an exception from rm_CatChange skips it, so an agent is
    // not told that a report is recorded when it is not.
    AnswerReportWhileRemoving(s_fnID_);
}

// The usage figure is stored as the 32-bit unsigned number of the same bits.
void i_ResourceManager_i::VolumeUsage(const char* a_medVolId, CORBA::Long a_percentage,
                                      tlx::i_BlkOffset_t a_medEODPos, tlx::i_Time_t a_appendTime)
{
    rm_OP_ID_m(VolumeUsage);
    rm_CatChange<dbo_VolumeUsage>(
        s_fnID_, *m_DBThread,
        [&]
        {
            const std::string vol = rm_CatText(a_medVolId, "volume identifier");
            log_DBG_m(dbg_NORM,
                      "Setting Vol: "
                          << vol << " usage to " << static_cast<int32_t>(a_percentage) << "%"
                          << " , EOD position to " << static_cast<uint32_t>(a_medEODPos)
                          << " , and append time to " << static_cast<int32_t>(a_appendTime));
            // The casts fix the widths that the operation takes. A percentage of -1 goes in as
            // 4294967295, while the trace above prints it as -1. Of the end-of-data position only
            // the low 32 bits are kept, and the append time stays signed.
            return std::make_tuple(vol, static_cast<uint32_t>(a_percentage),
                                   static_cast<uint32_t>(a_medEODPos),
                                   static_cast<int32_t>(a_appendTime));
        });
    AnswerReportWhileRemoving(s_fnID_);
}

CORBA::Boolean i_ResourceManager_i::MarkMediumInUse(const char* a_barcode)
{
    rm_OP_ID_m(MarkMediumInUse);
    // Declared outside the lambda because the operation holds a reference to it until rm_CatChange
    // has finished. It stays false unless the operation writes to it.
    bool result = false;
    rm_CatChange<dbo_MediumInUseSet>(s_fnID_, *m_DBThread,
                                     [&]
                                     {
                                         const std::string bc = rm_CatText(a_barcode, "barcode");
                                         log_DBG_m(dbg_LOW, "Mark medium in use: " << bc);
                                         // The tuple type is spelled out because std::make_tuple
                                         // would store a plain bool copy; the operation would then
                                         // write its answer into that copy, and the method would
                                         // return false whatever happened.
                                         return std::tuple<std::string, bool&>(bc, result);
                                     });
    return result;
}

CORBA::Boolean i_ResourceManager_i::ClearMediumInUse(const char* a_barcode)
{
    rm_OP_ID_m(ClearMediumInUse);
    bool result = false;
    rm_CatChange<dbo_MediumInUseClear>(s_fnID_, *m_DBThread,
                                       [&]
                                       {
                                           const std::string bc = rm_CatText(a_barcode, "barcode");
                                           log_DBG_m(dbg_LOW, "Clear medium in use: " << bc);
                                           // As in MarkMediumInUse, the bool& element carries the
                                           // answer back to the local variable, so the explicit
                                           // tuple type must stay.
                                           return std::tuple<std::string, bool&>(bc, result);
                                       });
    return result;
}

void i_ResourceManager_i::MediumStatusSet(const char* a_barcode, tlx::i_Status_t a_status)
{
    rm_OP_ID_m(MediumStatusSet);
    // Kept outside both lambdas: the first one fills it with the checked text, and the follow-up
    // needs the same text to look up the medium.
    std::string barcode;
    rm_CatChange<dbo_MediumStatusSet>(
        s_fnID_, *m_DBThread,
        [&]
        {
            barcode = rm_CatText(a_barcode, "barcode");
            log_DBG_m(dbg_LOW, "Medium " << barcode << " status set 0x" << std::hex << a_status);
            return std::make_tuple(barcode, static_cast<uint32_t>(a_status));
        },
        [&]
        {
            // The test looks at the bits that were requested, not at whether they changed the
            // record. A status of 0x100 wakes the monitor even if the medium had that bit before.
            // Both tests are independent, so one call can wake the monitor and add a recall entry.
            if ((a_status & rm_WAKE_POOL_MONITOR_BITS) != 0)
            {
                CheckFreeMedia(0);
            }
            if ((a_status & rmdb_MEDIUM_BG_RECALL) != 0)
            {
                // The medium is read after the change is stored, since the recall entry needs its
                // key and library name, which the caller does not pass. An empty partition name
                // means that there is nothing to queue.
                tlx::i_Medium_t_var medium = SelectMedium(barcode.c_str());
                const std::string part = BgRecallPartitionOf(medium.in(), false);
                if (!part.empty())
                {
                    AddBackgroundRecallMedium(
                        bgRecallMedia(medium->mediumKey, medium->libraryName.in(), part));
                }
            }
        });
}

// Clearing bits can make a medium usable again, so the follow-up is UseNewResource. Unlike in
// MediumStatusSet, it runs for whatever bits were passed.
void i_ResourceManager_i::MediumStatusClear(const char* a_barcode, tlx::i_Status_t a_status)
{
    rm_OP_ID_m(MediumStatusClear);
    rm_CatChange<dbo_MediumStatusClear>(
        s_fnID_, *m_DBThread,
        [&]
        {
            const std::string bc = rm_CatText(a_barcode, "barcode");
            log_DBG_m(dbg_LOW, "Medium " << bc << " status clear 0x" << std::hex << a_status);
            return std::make_tuple(bc, static_cast<uint32_t>(a_status));
        },
        [&] { UseNewResource(); });
}

// Setting volume bits has no follow-up here: neither the pool monitor nor UseNewResource is
// called, in contrast to VolumeFull and MediumVolStatusClear.
void i_ResourceManager_i::MediumVolStatusSet(const char* a_medVolId, tlx::i_Status_t a_status)
{
    rm_OP_ID_m(MediumVolStatusSet);
    rm_CatChange<dbo_MediumVolStatusSet>(
        s_fnID_, *m_DBThread,
        [&]
        {
            const std::string vol = rm_CatText(a_medVolId, "volume identifier");
            log_DBG_m(dbg_LOW, "Volume " << vol << " status set 0x" << std::hex << a_status);
            return std::make_tuple(vol, static_cast<uint32_t>(a_status));
        });
}

void i_ResourceManager_i::MediumVolStatusClear(const char* a_medVolId, tlx::i_Status_t a_status)
{
    rm_OP_ID_m(MediumVolStatusClear);
    rm_CatChange<dbo_MediumVolStatusClear>(
        s_fnID_, *m_DBThread,
        [&]
        {
            const std::string vol = rm_CatText(a_medVolId, "volume identifier");
            log_DBG_m(dbg_LOW, "Volume " << vol << " status clear 0x" << std::hex << a_status);
            return std::make_tuple(vol, static_cast<uint32_t>(a_status));
        },
        [&] { UseNewResource(); });
}

// Setting the lock mark frees nothing, so the change stands alone; the matching clear calls
// UseNewResource.
void i_ResourceManager_i::MediumVolLockedSet(const char* a_medVolId)
{
    rm_OP_ID_m(MediumVolLockedSet);
    rm_CatChange<dbo_MediumVolLockedSet>(s_fnID_, *m_DBThread,
                                         [&]
                                         {
                                             const std::string vol =
                                                 rm_CatText(a_medVolId, "volume identifier");
                                             log_DBG_m(dbg_LOW, "Volume " << vol << " locked");
                                             return std::make_tuple(vol);
                                         });
}

void i_ResourceManager_i::MediumVolLockedClear(const char* a_medVolId)
{
    rm_OP_ID_m(MediumVolLockedClear);
    rm_CatChange<dbo_MediumVolLockedClear>(
        s_fnID_, *m_DBThread,
        [&]
        {
            const std::string vol = rm_CatText(a_medVolId, "volume identifier");
            log_DBG_m(dbg_LOW, "Volume " << vol << " not locked");
            return std::make_tuple(vol);
        },
        [&] { UseNewResource(); });
}
