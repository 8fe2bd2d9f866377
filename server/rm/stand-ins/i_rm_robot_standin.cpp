// Stand-in for the robot commands of the library operations: the library's agent (GetLA) is
// asked directly. The library operations add their agent-error handling (HandleLAError).
#include "i_rm_impl.h"
#include "rm_cat.h"

// Sends one medium from a drive to a slot through the agent that GetLA returns for the library
// name. The host name plays no part in that choice: a_libHost is only logged, which is why it
// alone is checked for null here.
void i_ResourceManager_i::Unload(const char* a_libHost, const char* a_libName, const char* a_drive,
                                 const char* a_dstSlot, tlx::i_Type_t a_dstType,
                                 CORBA::Boolean a_dstFlip, const char* a_barcode,
                                 tlx::i_JobID_t a_jobID)
{
    rm_OP_ID_m(Unload);
    ipc_ServantFrame(
        s_fnID_,
        [&]
        {
            // The texts are converted before the agent is looked up, so an exception from one of
            // these lines means no robot command has gone out. The local strings also own the
            // characters whose c_str() pointers are handed to the agent below, so they must live
            // until that call returns.
            const std::string lib = rm_CatText(a_libName, "library name");
            const std::string drive = rm_CatText(a_drive, "drive");
            const std::string slot = rm_CatText(a_dstSlot, "slot");
            const std::string barcode = rm_CatText(a_barcode, "barcode");
            log_DBG_m(dbg_LOW, "Unload " << barcode << " from drive " << drive << " to slot "
                                         << slot << " type " << a_dstType << " flip " << a_dstFlip
                                         << " in " << lib << " on " << (a_libHost ? a_libHost : "")
                                         << " job " << a_jobID);
            tlx::i_LibraryAgent_var la = GetLA(lib.c_str());
            la->Unload(drive.c_str(), slot.c_str(), a_dstType, a_dstFlip, barcode.c_str(), a_jobID);
        });
}

// Takes the same path as Unload, but passes only the drive and the job id; the library name serves
// to find the agent.
void i_ResourceManager_i::ServiceDrive(const char* a_libHost, const char* a_libName,
                                       const char* a_drive, tlx::i_JobID_t a_jobID)
{
    rm_OP_ID_m(ServiceDrive);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         const std::string lib = rm_CatText(a_libName, "library name");
                         const std::string drive = rm_CatText(a_drive, "drive");
                         log_DBG_m(dbg_LOW, "Service mode for drive "
                                                << drive << " in " << lib << " on "
                                                << (a_libHost ? a_libHost : "") << " job "
                                                << a_jobID);
                         // The _var owns the agent reference and releases it when the lambda ends,
                         // also when the call throws.
                         tlx::i_LibraryAgent_var la = GetLA(lib.c_str());
                         la->ServiceDrive(drive.c_str(), a_jobID);
                     });
}
