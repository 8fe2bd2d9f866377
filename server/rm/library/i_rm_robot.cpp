// Library operations: robot commands passed to the library agent, the handling of a failed
// agent operation, and the unloading of every drive before an exchange.

#include <sstream>

#include "i_rm_impl.h"
#include "literals.h"
#include "rm_cat.h"
#include "rm_libops.h"

namespace
{

// For the one vendor that HandleLAError() treats apart, this is the sole move error that leads to
// a new inventory.
constexpr uint32_t c_reinventoryMoveError = 0x7001;
// The slot type that UnloadMediaFromDrive() gives as the destination of its unloads.
constexpr int32_t c_repository = 2; // st_REPOSITORY

// Used for the log texts of the robot commands; the agent gets the boolean itself.
const char* Flag(bool a_b)
{
    return a_b ? "T" : "F";
}

// Code and text of the failure being handled (inside a catch block).
std::string CurrentFailure(int& a_code)
{
    // Stays 0 for failures that carry no code of their own, so a caller comparing it with a
    // database code does not match them.
    a_code = 0;
    try
    {
        // Throws the current exception again just to sort it by type. With no exception being
        // handled this would end the process through std::terminate.
        throw;
    }
    catch (const zyn_BaseException& e)
    {
        a_code = e.GetError();
        return e.GetFriendly();
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    catch (...)
    {
        return "Unknown exception.";
    }
}

} // namespace

// Common path of the robot commands: finds the library's agent, runs a_call on it and, when the
// agent fails, lets HandleLAError() count the failure before the same exception goes on to the
// caller. a_what is used for the log alone. Callers should not hold the inventory lock, because
// HandleLAError() then refuses both to disable the library and to take a new inventory.
void i_ResourceManager_i::RobotCommand(const log_FunctionID& a_id, const char* a_libName,
                                       const std::string& a_what,
                                       const std::function<void(tlx::i_LibraryAgent_ptr)>& a_call)
{
    // Gives the caller's id the local name used in the other operations, so the frame runs under
    // the id of the command and not of this helper.
    const log_FunctionID& s_fnID_ = a_id;
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         const std::string lib = rm_CatText(a_libName, "library name");
                         log_DBG_m(dbg_LOW, lib << ": " << a_what);
                         // Outside the inner try block: an agent that cannot be found is not
                         // counted as a failed operation. The _var keeps the reference for the
                         // length of the call, and a_call merely borrows it.
                         tlx::i_LibraryAgent_var la = GetLA(lib.c_str());
                         ipc_RemoteCall(a_id, __LINE__,
                                        [&]
                                        {
                                            try
                                            {
                                                a_call(la.in());
                                            }
                                            catch (const zyn_BaseException&)
                                            {
                                                // Raised here (a refused argument): the agent
                                                // was not called, so nothing failed there.
                                                throw;
                                            }
                                            catch (...)
                                            {
                                                // Counted before the agent's failure goes on.
                                                HandleLAError(lib.c_str());
                                                // HandleLAError() has finished with the exceptions
                                                // it caught itself, so this rethrows the agent's
                                                // failure and not one of those.
                                                throw;
                                            }
                                        });
                     });
}

namespace
{

// The robot commands' arguments as the agent receives them; a null text is refused.
const char* RobotArg(const char* a_text, const char* a_what)
{
    // Only null is refused; an empty text is passed on. The error is a zyn_Error, which
    // RobotCommand() lets through without counting it against the agent.
    if (a_text == nullptr)
    {
        throw zyn_Error(ie_INVALID_ARG, std::string("No ") + a_what + " given.");
    }
    return a_text;
}

// The host appears in the log texts and is not sent to the agent, so a null one becomes an empty
// text instead of being refused.
std::string HostText(const char* a_host)
{
    return a_host == nullptr ? std::string() : a_host;
}

} // namespace

// Like the other commands below, it builds its log text first, with null arguments shown as empty,
// and leaves the refusal of nulls to RobotArg() inside the call.
void i_ResourceManager_i::Load(const char* a_libHost, const char* a_libName, const char* a_srcSlot,
                               tlx::i_Type_t a_srcType, CORBA::Boolean a_srcFlip,
                               const char* a_drive, const char* a_barcode, tlx::i_JobID_t a_jobID)
{
    rm_OP_ID_m(Load);
    std::ostringstream what;
    what << "Load " << (a_barcode ? a_barcode : "") << " from " << (a_srcSlot ? a_srcSlot : "")
         << " type " << a_srcType << " flip " << Flag(a_srcFlip) << " into drive "
         << (a_drive ? a_drive : "") << " (host " << HostText(a_libHost) << ", job " << a_jobID
         << ")";
    RobotCommand(s_fnID_, a_libName, what.str(),
                 [&](tlx::i_LibraryAgent_ptr a_la)
                 {
                     // The arguments are checked within the lambda, thus after the agent has been
                     // found but before it is called. C++ leaves the order of evaluation open, so
                     // with several nulls it is not fixed which one the error names.
                     a_la->Load(RobotArg(a_srcSlot, "slot"), a_srcType, a_srcFlip,
                                RobotArg(a_drive, "drive"), RobotArg(a_barcode, "barcode"),
                                a_jobID);
                 });
}

// Counterpart of Load(): the agent takes the drive first and the slot second here.
// UnloadMediaFromDrive() also comes through this method, so its unloads are counted and handled
// like those of a client.
void i_ResourceManager_i::Unload(const char* a_libHost, const char* a_libName, const char* a_drive,
                                 const char* a_dstSlot, tlx::i_Type_t a_dstType,
                                 CORBA::Boolean a_dstFlip, const char* a_barcode,
                                 tlx::i_JobID_t a_jobID)
{
    rm_OP_ID_m(Unload);
    std::ostringstream what;
    what << "Unload " << (a_barcode ? a_barcode : "") << " from drive " << (a_drive ? a_drive : "")
         << " to " << (a_dstSlot ? a_dstSlot : "") << " type " << a_dstType << " flip "
         << Flag(a_dstFlip) << " (host " << HostText(a_libHost) << ", job " << a_jobID << ")";
    RobotCommand(s_fnID_, a_libName, what.str(),
                 [&](tlx::i_LibraryAgent_ptr a_la)
                 {
                     a_la->Unload(RobotArg(a_drive, "drive"), RobotArg(a_dstSlot, "slot"),
                                  a_dstType, a_dstFlip, RobotArg(a_barcode, "barcode"), a_jobID);
                 });
}

// Two moves in one command: the dst arguments tell where the medium now in the drive goes, the src
// arguments which medium takes its place. With A in the drive and B in a slot, A is the
// destination barcode and B the source barcode. Swapping the pairs would still compile, as the
// types are the same.
void i_ResourceManager_i::Exchange(const char* a_libHost, const char* a_libName,
                                   const char* a_srcSlot, tlx::i_Type_t a_srcType,
                                   CORBA::Boolean a_srcFlip, const char* a_drive,
                                   const char* a_dstSlot, tlx::i_Type_t a_dstType,
                                   CORBA::Boolean a_dstFlip, const char* a_srcBarcode,
                                   const char* a_dstBarcode, tlx::i_JobID_t a_jobID)
{
    rm_OP_ID_m(Exchange);
    std::ostringstream what;
    what << "Exchange in drive " << (a_drive ? a_drive : "") << ": "
         << (a_dstBarcode ? a_dstBarcode : "") << " to " << (a_dstSlot ? a_dstSlot : "") << " type "
         << a_dstType << " flip " << Flag(a_dstFlip) << ", " << (a_srcBarcode ? a_srcBarcode : "")
         << " from " << (a_srcSlot ? a_srcSlot : "") << " type " << a_srcType << " flip "
         << Flag(a_srcFlip) << " (host " << HostText(a_libHost) << ", job " << a_jobID << ")";
    RobotCommand(s_fnID_, a_libName, what.str(),
                 [&](tlx::i_LibraryAgent_ptr a_la)
                 {
                     // The source group goes first and both barcodes come at the end, unlike the
                     // log text, which names the outgoing medium first.
                     a_la->Exchange(RobotArg(a_srcSlot, "source slot"), a_srcType, a_srcFlip,
                                    RobotArg(a_drive, "drive"),
                                    RobotArg(a_dstSlot, "destination slot"), a_dstType, a_dstFlip,
                                    RobotArg(a_srcBarcode, "source barcode"),
                                    RobotArg(a_dstBarcode, "destination barcode"), a_jobID);
                 });
}

// Has three places instead of two: the source slot, the magazine's slot and the destination slot.
// The source and destination carry a type, the magazine slot does not, and there are no flip
// flags.
void i_ResourceManager_i::ExchangeMagazine(const char* a_libHost, const char* a_libName,
                                           const char* a_srcSlot, tlx::i_Type_t a_srcType,
                                           const char* a_magSlot, const char* a_destSlot,
                                           tlx::i_Type_t a_destType, const char* a_srcBarcode,
                                           const char* a_magBarcode, tlx::i_JobID_t a_jobID)
{
    rm_OP_ID_m(ExchangeMagazine);
    std::ostringstream what;
    what << "Exchange magazine " << (a_magBarcode ? a_magBarcode : "") << " in "
         << (a_magSlot ? a_magSlot : "") << ": " << (a_srcBarcode ? a_srcBarcode : "") << " from "
         << (a_srcSlot ? a_srcSlot : "") << " type " << a_srcType << " to "
         << (a_destSlot ? a_destSlot : "") << " type " << a_destType << " (host "
         << HostText(a_libHost) << ", job " << a_jobID << ")";
    RobotCommand(s_fnID_, a_libName, what.str(),
                 [&](tlx::i_LibraryAgent_ptr a_la)
                 {
                     a_la->ExchangeMagazine(RobotArg(a_srcSlot, "source slot"), a_srcType,
                                            RobotArg(a_magSlot, "magazine slot"),
                                            RobotArg(a_destSlot, "destination slot"), a_destType,
                                            RobotArg(a_srcBarcode, "source barcode"),
                                            RobotArg(a_magBarcode, "magazine barcode"), a_jobID);
                 });
}

// Takes neither host nor job, so the log line has the slots and the barcode alone to identify the
// command.
void i_ResourceManager_i::LoadSlot(const char* a_libName, const char* a_magSlot,
                                   const char* a_destSlot, const char* a_srcBarcode)
{
    rm_OP_ID_m(LoadSlot);
    std::ostringstream what;
    what << "Load slot " << (a_destSlot ? a_destSlot : "") << " with "
         << (a_srcBarcode ? a_srcBarcode : "") << " from " << (a_magSlot ? a_magSlot : "");
    RobotCommand(s_fnID_, a_libName, what.str(),
                 [&](tlx::i_LibraryAgent_ptr a_la)
                 {
                     a_la->LoadSlot(RobotArg(a_magSlot, "magazine slot"),
                                    RobotArg(a_destSlot, "destination slot"),
                                    RobotArg(a_srcBarcode, "barcode"));
                 });
}

// Goes through RobotCommand() like the moves, so a refusal by the agent also counts as a failed
// operation.
void i_ResourceManager_i::ServiceDrive(const char* a_libHost, const char* a_libName,
                                       const char* a_drive, tlx::i_JobID_t a_jobID)
{
    rm_OP_ID_m(ServiceDrive);
    std::ostringstream what;
    what << "Service mode for drive " << (a_drive ? a_drive : "") << " (host "
         << HostText(a_libHost) << ", job " << a_jobID << ")";
    RobotCommand(s_fnID_, a_libName, what.str(),
                 [&](tlx::i_LibraryAgent_ptr a_la)
                 { a_la->ServiceDrive(RobotArg(a_drive, "drive"), a_jobID); });
}

// Reacts to a failed agent operation in up to three steps: count it at the agent, disable the
// library if the agent then reports itself failed, otherwise take a new inventory where the
// failure calls for one. Failures of these steps become warnings, so that the caller can go on
// with the original exception.
void i_ResourceManager_i::HandleLAError(const char* a_libName)
{
    rm_OP_ID_m(HandleLAError);
    ipc_ServantFrame(
        s_fnID_,
        [&]
        {
            // A null name becomes an empty one here instead of an error, since this runs while
            // another failure is being handled.
            const std::string lib = a_libName == nullptr ? std::string() : a_libName;
            log_DBG_m(dbg_LOW, "Failed operation of the agent of " << lib);
            if (ipc_Corba::IsInShutdown())
            {
                log_DBG_m(dbg_LOW, "RM in shutdown - will do nothing.");
                return;
            }
            tlx::i_LibraryAgent_var la;
            try
            {
                la = ipc_RemoteCall(s_fnID_, __LINE__, [&] { return GetLA(lib.c_str()); });
            }
            catch (...)
            {
                // Not the end: the reference stays nil, the counting is skipped, and the library
                // is still read from the catalogue.
                log_WriteEvent(evt_WARNING, "Library Agent not accessible.", "", 0, "");
            }
            if (ipc_Corba::IsValidRef(la.in()))
            {
                try
                {
                    // The count and its limit are kept by the agent. It has to be raised before
                    // IsFailed() is asked, or the answer would not include the present failure.
                    ipc_RemoteCall(s_fnID_, __LINE__, [&] { la->IncFailedOp(); });
                    const bool failed =
                        ipc_RemoteCall(s_fnID_, __LINE__, [&] { return la->IsFailed(); });
                    if (failed)
                    {
                        // The exception is caught a few lines below and becomes a warning; the
                        // library is then not disabled, and the operation goes on to the library
                        // record.
                        if (rm_InventoryLock::HeldByThisThread())
                        {
                            // Taking the lock again would never return.
                            throw zyn_InternalError(ie_PRECONDITION,
                                                    "Called under the inventory lock.");
                        }
                        // Taken just for the disabling, not for the agent calls before it. If
                        // DisableFailedLib() throws, unwinding releases the lock before the
                        // handler runs, so the inventory further down can take it.
                        rm_InventoryLock lock(m_inventory_x);
                        log_DBG_m(dbg_LOW,
                                  "Max failed operation count limit reached. Disabling it...");
                        DisableFailedLib(lib, false);
                        // A library that has just been disabled gets no new inventory.
                        return;
                    }
                }
                catch (...)
                {
                    log_WriteEvent(evt_WARNING, "Failed to check/disable LA.", "", 0, "");
                }
            }
            // Each step's failure has its own warning; the operation ends there.
            tlx::i_Library_t_var rec;
            try
            {
                rec = ipc_RemoteCall(s_fnID_, __LINE__, [&] { return SelectLibrary(lib.c_str()); });
            }
            catch (...)
            {
                int code = 0;
                // The code separates a library missing from the catalogue from other read
                // failures, which are reported with their text.
                const std::string why = CurrentFailure(code);
                log_DBG_m(dbg_LOW, "Library " << lib << " not read: " << why);
                log_WriteEvent(evt_WARNING,
                               code == rmdb_NOT_FOUND
                                   ? "Library not found in RMDB."
                                   : "Library could not be read from RMDB: " + why,
                               "", 0, "");
                return;
            }
            // Libraries of this vendor are inventoried again after one particular move error and
            // no other. Those of other vendors skip the question and go straight to the new
            // inventory.
            if (std::string(rec->vendorID.in()) == "SONY")
            {
                uint32_t moveError = 0;
                try
                {
                    if (CORBA::is_nil(la))
                    {
                        // Reached when GetLA() failed above. The throw leads to the handler below,
                        // which warns and ends the operation without an inventory.
                        throw zyn_Error(ie_LA_OPERATION, "No agent to ask for its move error.");
                    }
                    moveError = static_cast<uint32_t>(
                        ipc_RemoteCall(s_fnID_, __LINE__, [&] { return la->GetmoveError(); }));
                }
                catch (...)
                {
                    int code = 0;
                    log_DBG_m(dbg_LOW, "No move error of " << lib << ": " << CurrentFailure(code));
                    log_WriteEvent(evt_WARNING, "Failed to get the move error from LA.", "", 0, "");
                    return;
                }
                log_DBG_m(dbg_NORM, "Move error 0x" << std::hex << moveError);
                // Another move error ends the handling here; the failure has been counted, and the
                // caller still receives it.
                if (moveError != c_reinventoryMoveError)
                {
                    return;
                }
            }
            try
            {
                // InventoryUpdateAll() takes the inventory lock itself, so a thread that already
                // holds it would wait for itself.
                if (rm_InventoryLock::HeldByThisThread())
                {
                    throw zyn_InternalError(ie_PRECONDITION, "Called under the inventory lock.");
                }
                tlx::i_StringList_t names;
                // One name makes the list non-empty, so InventoryUpdateAll() does not return early
                // after waiting for a running inventory. The list is overwritten by the call and
                // is not looked at afterwards.
                names.length(1);
                names[0] = lib.c_str();
                log_DBG_m(dbg_DETAIL, "Collecting and updating RMDB with inventory result(s)...");
                ipc_RemoteCall(
                    s_fnID_, __LINE__,
                    [&] { InventoryUpdateAll(names, false, false, true, false, false, false); });
            }
            catch (...)
            {
                int code = 0;
                // Ends as a warning, so the robot command reports the agent's failure and not that
                // of the inventory.
                log_WriteEvent(evt_WARNING,
                               "Re-inventory after a failed LA operation failed: " +
                                   CurrentFailure(code),
                               "", 0, "");
            }
        });
}

// Goes through the catalogue's media and sends each one recorded in a drive back to its recorded
// slot. The first exception ends the loop: media already unloaded stay so, and the later ones are
// not tried.
void i_ResourceManager_i::UnloadMediaFromDrive()
{
    rm_OP_ID_m(UnloadMediaFromDrive);
    ipc_ServantFrame(
        s_fnID_,
        [&]
        {
            tlx::i_MediumSeq_t_var media;
            try
            {
                media = ipc_RemoteCall(s_fnID_, __LINE__, [&] { return SelectAllMedia(); });
            }
            catch (...)
            {
                // Going on would exchange with media still in the drives.
                log_DBG_m(dbg_LOW, "Exception caught in SelectallMedia");
                throw;
            }
            for (CORBA::ULong i = 0; i < media->length(); ++i)
            {
                const tlx::i_Medium_t& m = media[i];
                // A medium without a library has no agent that could move it. The test reads the
                // first character, which is enough because a CORBA string member is not null.
                if (m.libraryName.in()[0] == '\0')
                {
                    continue;
                }
                if (m.slotAddr.in()[0] == '\0')
                {
                    // No slot to look up; one in a drive has nowhere to go back to.
                    if (m.driveName.in()[0] != '\0')
                    {
                        throw zyn_Error(ie_IMPOSSIBLE, std::string("Medium ") + m.barcode.in() +
                                                           " in drive " + m.driveName.in() +
                                                           " has no slot to be unloaded to.");
                    }
                    continue;
                }
                // Looked up before the drive is considered, so an exception here ends the
                // operation even for a medium that lies in its slot.
                tlx::i_Slot_t_var slot = ipc_RemoteCall(
                    s_fnID_, __LINE__,
                    [&] { return SelectSlot(m.slotAddr.in(), m.libraryName.in(), m.slotType); });
                if (m.driveName.in()[0] == '\0')
                {
                    continue;
                }
                // The medium records the drive's name, while the unload is given the drive's
                // index; this lookup leads from one to the other.
                tlx::i_Drive_t_var drive = ipc_RemoteCall(
                    s_fnID_, __LINE__, [&] { return SelectDrive(m.driveName.in()); });
                // The medium is turned only if its type has two sides and the second volume is
                // current. A two-sided medium with volume 1, or a one-sided one with volume 2,
                // gives false.
                const bool flip = zyn_IsMediumDoubleSided(zyn_MediaTypeToFamily(m.mediumType)) &&
                                  m.currentVolume == 2;
                log_DBG_m(dbg_NORM, "Unloading " << m.barcode.in() << " from " << m.driveName.in()
                                                 << " to " << m.slotAddr.in());
                // Goes through RobotCommand(), so a failing agent is counted before the exception
                // ends this loop. The host is this process's own, and job 0 is passed because no
                // job is at hand here.
                Unload(g_cmn.si.hostName.c_str(), m.libraryName.in(), drive->driveIndex.in(),
                       m.slotAddr.in(), c_repository, flip, m.barcode.in(), 0);
            }
        });
}
