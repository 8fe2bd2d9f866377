/*
 * Turns management calls into text records for the script and hands back scripted or default
 * results. An operation without a result goes through the peer_OP_m macro, while those that return
 * something spell out the same servant frame and pass Play a default for when no scripted answer
 * is waiting. Arguments become strings in the order of the signature, except that the UI message
 * server reference is left out of the record. Lists and structures are returned as new heap
 * objects that the caller owns, as the CORBA C++ mapping expects.
 */
#include "peer_mif.h"

#include <string>

#include "ipc_convert.h"

namespace
{
// Building a std::string from a null pointer is undefined, so null becomes "". The record
// therefore shows null and an empty string alike.
std::string S(const char* a_s)
{
    return a_s ? a_s : "";
}
std::string B(bool a_b)
{
    return a_b ? "true" : "false";
}
} // namespace

// Takes the script key from the method name by stringizing a_op, so the name given here must match
// the one used for scripting. The arguments are converted inside the lambda, hence within the
// servant frame. It declares a static in the current scope, so use it once per function, and only
// where m_script is in reach.
#define peer_OP_m(a_op, ...)                                                                       \
    static const log_FunctionID s_fnID_(#a_op, "peer_MIF_i", __FILE__, __LINE__);                  \
    ipc_ServantFrame(s_fnID_, [&] { m_script.Play(#a_op, {__VA_ARGS__}); })

void peer_MIF_i::AbortJob(CORBA::ULongLong a_jobID)
{
    peer_OP_m(AbortJob, std::to_string(a_jobID));
}
void peer_MIF_i::AbortAllPendingJobs()
{
    peer_OP_m(AbortAllPendingJobs);
}
void peer_MIF_i::AbortPolling()
{
    peer_OP_m(AbortPolling);
}
void peer_MIF_i::CheckForJobAborts()
{
    peer_OP_m(CheckForJobAborts);
}

tlx::i_JobList_t* peer_MIF_i::GetAllAdminJobs()
{
    static const log_FunctionID s_fnID_("GetAllAdminJobs", "peer_MIF_i", __FILE__, __LINE__);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                // Play returns the list by value, and the copy made with new is
                                // what the caller receives and must free.
                                return new tlx::i_JobList_t(m_script.Play<tlx::i_JobList_t>(
                                    "GetAllAdminJobs", {}, tlx::i_JobList_t()));
                            });
}

tlx::i_Count_t peer_MIF_i::GetAllJobsCount()
{
    static const log_FunctionID s_fnID_("GetAllJobsCount", "peer_MIF_i", __FILE__, __LINE__);
    // A scripted answer must be stored as exactly tlx::i_Count_t. std::any does not convert
    // between number types, so another integer type would end in std::bad_any_cast.
    return ipc_ServantFrame(s_fnID_, [&]
                            { return m_script.Play<tlx::i_Count_t>("GetAllJobsCount", {}, 0); });
}

void peer_MIF_i::DisableJobs(const char* a_partName, CORBA::ULong a_jobType,
                             tlx::i_UIMessageServer_ptr)
{
    peer_OP_m(DisableJobs, S(a_partName), std::to_string(a_jobType));
}
void peer_MIF_i::EnableJobs(const char* a_partName, CORBA::ULong a_jobType,
                            tlx::i_UIMessageServer_ptr)
{
    peer_OP_m(EnableJobs, S(a_partName), std::to_string(a_jobType));
}
void peer_MIF_i::FormatAndInitMedium(tlx::i_UIMessageServer_ptr, CORBA::Boolean a_format,
                                     CORBA::Boolean a_init, CORBA::Boolean a_force,
                                     const char* a_barcode, const tlx::i_VolNumList_t& a_volNums)
{
    // Only the length of the volume list is recorded, not its numbers: a list of 4, 5 and 6
    // appears as "3" in the last argument.
    peer_OP_m(FormatAndInitMedium, B(a_format), B(a_init), B(a_force), S(a_barcode),
              std::to_string(a_volNums.length()));
}
void peer_MIF_i::InitMediumVol(tlx::i_UIMessageServer_ptr, CORBA::Boolean a_reuseMedia,
                               CORBA::ULong a_mediumKey, CORBA::Long a_volNum)
{
    peer_OP_m(InitMediumVol, B(a_reuseMedia), std::to_string(a_mediumKey),
              std::to_string(a_volNum));
}
void peer_MIF_i::ScanMedium(tlx::i_UIMessageServer_ptr, const char* a_barcode)
{
    peer_OP_m(ScanMedium, S(a_barcode));
}
void peer_MIF_i::ReadSector(tlx::i_UIMessageServer_ptr, const char* a_barcode,
                            CORBA::Long a_medVolNr, CORBA::ULong a_blockOffset)
{
    peer_OP_m(ReadSector, S(a_barcode), std::to_string(a_medVolNr), std::to_string(a_blockOffset));
}
void peer_MIF_i::MarkMediumEntered(const char* a_barcode, const char* a_barcode2,
                                   const tlx::i_Slot_t& a_slot, CORBA::Long a_poolType)
{
    // Of the slot structure only slotAddr goes into the record.
    peer_OP_m(MarkMediumEntered, S(a_barcode), S(a_barcode2), S(a_slot.slotAddr),
              std::to_string(a_poolType));
}
void peer_MIF_i::CheckProtection(const char* a_partName, const char* a_barcode,
                                 tlx::i_UIMessageServer_ptr)
{
    peer_OP_m(CheckProtection, S(a_partName), S(a_barcode));
}
void peer_MIF_i::TrigMigration(const char* a_partName, tlx::i_UIMessageServer_ptr)
{
    peer_OP_m(TrigMigration, S(a_partName));
}
void peer_MIF_i::TrigOfflineRecalls(const char* a_partName)
{
    peer_OP_m(TrigOfflineRecalls, S(a_partName));
}
void peer_MIF_i::UpdateDriveInventory(const char* a_driveName, CORBA::Boolean a_flag1,
                                      CORBA::Boolean a_flag2)
{
    peer_OP_m(UpdateDriveInventory, S(a_driveName), B(a_flag1), B(a_flag2));
}
void peer_MIF_i::RestartBackgroundRecall()
{
    peer_OP_m(RestartBackgroundRecall);
}

tlx::i_CfgServerGUI_t* peer_MIF_i::ShowSystemCfgGUI(CORBA::Long a_flags)
{
    static const log_FunctionID s_fnID_("ShowSystemCfgGUI", "peer_MIF_i", __FILE__, __LINE__);
    return ipc_ServantFrame(
        s_fnID_,
        [&]
        {
            return new tlx::i_CfgServerGUI_t(m_script.Play<tlx::i_CfgServerGUI_t>(
                "ShowSystemCfgGUI", {std::to_string(a_flags)}, tlx::i_CfgServerGUI_t()));
        });
}

CORBA::Boolean peer_MIF_i::GetWrapperKey(tlx::i_CryptKey_t_out a_key)
{
    static const log_FunctionID s_fnID_("GetWrapperKey", "peer_MIF_i", __FILE__, __LINE__);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                // The answer has to be scripted as a KeyAnswer, not as a bare
                                // vector. A scripted nullopt still counts as an answer, so it
                                // overrides m_wrapperKey and gives false.
                                const KeyAnswer k =
                                    m_script.Play<KeyAnswer>("GetWrapperKey", {}, m_wrapperKey);
                                // Allocated before the check because a variable-length out
                                // parameter must refer to a valid sequence even when the result is
                                // false.
                                a_key = new tlx::i_CryptKey_t;
                                if (!k)
                                    return CORBA::Boolean(false);
                                // The length must be set before elements are written by index. A
                                // key that is present but has no bytes gives true and an empty
                                // sequence.
                                a_key->length(static_cast<CORBA::ULong>(k->size()));
                                for (size_t i = 0; i < k->size(); ++i)
                                    (*a_key)[static_cast<CORBA::ULong>(i)] = (*k)[i];
                                return CORBA::Boolean(true);
                            });
}
