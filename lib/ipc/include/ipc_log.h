#pragma once

// Printable dumps of IDL records for debug output, one field per line. Passwords and keys are
// never printed: such fields show only "<set>" or "<empty>".
#include <string>

#include "i_jobdef.h"
#include "i_rmtypes.h"
#include "i_types.h"

class ipc_Log
{
public:
    static std::string LogJobParams(const tlx::i_JobParams& a_rec);
    static std::string LogResource(const tlx::i_Resource_t& a_rec);
    static std::string LogLibrary(const tlx::i_Library_t& a_rec);
    static std::string LogDrive(const tlx::i_Drive_t& a_rec);
    static std::string LogDriveHost(const tlx::i_DriveHost_t& a_rec);
    static std::string LogDSS(const tlx::i_DiskSubsys_t& a_rec);
    static std::string LogSlot(const tlx::i_Slot_t& a_rec);
    static std::string LogMediaPool(const tlx::i_MediaPool_t& a_rec);
    static std::string LogMedium(const tlx::i_Medium_t& a_rec);
    static std::string LogMediumVol(const tlx::i_MediumVol_t& a_rec);
    static std::string LogMediaSet(const tlx::i_MediaSet_t& a_rec);
    static std::string LogPartition(const tlx::i_Partition_t& a_rec);
    static std::string LogCloudVolume(const tlx::i_CloudVolume_t& a_rec);
    static std::string LogCloudProvider(const tlx::i_CloudProvider_t& a_rec);
    static std::string LogNlKeyItem(const tlx::i_nlKeyItem_t& a_rec);
    static std::string LogHWOperation(const tlx::i_HWOperation_t& a_rec);
    static std::string LogResources(const tlx::i_ResourceList_t& a_list);
    static std::string LogMediumPos(const tlx::i_MediumPos_t& a_pos);
    static std::string LogCopiesPosition(const tlx::i_CopiesPos_v_t& a_copies);
    // "RECALL", "MIGRATION", ... (the job type's name without its prefix).
    static std::string LogJobType(tlx::i_JobType_e a_type);
    // "i_SUCCEDED", "i_FAILED", ...
    static std::string LogCompletionStatus(tlx::i_CompletionStatus_e a_status);
};

// Initial states of IDL records before they are filled.
class ipc_Init
{
public:
    // Numbers 0, texts "", jobType job_UNKNOWN, bufType i_NA, migID 0, copies 0,
    // status job_NOT_STARTED.
    static void JobParamsInit(tlx::i_JobParams& a_rec);
    // Texts "", flags false, an empty key.
    static void NlKeyItemInit(tlx::i_nlKeyItem_t& a_rec);
};

// The text that stands for "none" in string fields of IDL records (no medium, no drive, no
// media set): the empty text, which the catalogue reads as no library, slot or drive.
extern const char* const ipc_nilStr;

// The whole file as an octet sequence; files above 64 MiB are refused (zyn_Error ie_INVALID_ARG),
// file failures raise zyn_SysError.
tlx::i_DataBlock_t ipc_ReadFromFile(const std::string& a_file);
