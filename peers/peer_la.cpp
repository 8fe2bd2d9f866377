/*
 * Passes each servant call to a script under the call's own name, most arguments turned into text,
 * and moves no media itself. Calls that read state copy the preset value under the mutex, release
 * it and offer the copy to the script as the default answer. Calls that change state play the
 * script first and touch the members afterwards, so a call the script makes fail leaves them as
 * they were. The setters and the plain readers take only the mutex and leave no trace in the
 * script.
 */
#include "peer_la.h"

#include "ipc_convert.h"

// Initialized from a literal's address at compile time, so it is ready before any function's
// static ID reads it.
const char* const peer_LA_i::s_className = "peer_LA_i";

// The key is a_driveName, not the name inside a_ids, and a second call for the same name replaces
// the first. UpdateDriveIDs finds the entry only under exactly this text.
void peer_LA_i::SetDriveIDs(const std::string& a_driveName, const tlx::i_Drive_t& a_ids)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_ids[a_driveName] = a_ids;
}

// Works on the caller's structure in place: its driveName selects the stored entry, and five
// identity fields are overwritten from it. The drive and library names stay as the caller sent
// them.
void peer_LA_i::UpdateDriveIDs(tlx::i_Drive_t& a_drive)
{
    // C++ runs this initialization once, even when several calls arrive together; later calls
    // reuse the same ID.
    static const log_FunctionID s_fnID_("UpdateDriveIDs", s_className, __FILE__, __LINE__);
    ipc_ServantFrame(
        s_fnID_,
        [&]
        {
            // Comes before the lock so that the script never runs under m_mutex, and a scripted
            // throw leaves a_drive untouched.
            m_script.Play("UpdateDriveIDs", {a_drive.driveName.in(), a_drive.libraryName.in()});
            std::lock_guard<std::mutex> l(m_mutex);
            auto it = m_ids.find(a_drive.driveName.in());
            // An unknown drive is no error: the call succeeds and the caller keeps the values it
            // passed in.
            if (it == m_ids.end())
            {
                return;
            }
            a_drive.vendorID = it->second.vendorID;
            a_drive.productID = it->second.productID;
            a_drive.serialNo = it->second.serialNo;
            a_drive.firmwareRev = it->second.firmwareRev;
            a_drive.scsiID = it->second.scsiID;
        });
}

namespace
{
// Spells the flags of Reconfigure, BarcodeRescan and LockUnlockIEStation. Load, Exchange and
// Unload write their flip flags as "1" and "0" instead, so the text of a flag depends on the call.
const char* Bool(bool a_b)
{
    return a_b ? "true" : "false";
}
} // namespace

void peer_LA_i::Enable()
{
    static const log_FunctionID s_fnID_("Enable", s_className, __FILE__, __LINE__);
    ipc_ServantFrame(s_fnID_, [&] { m_script.Play("Enable"); });
}

// Of the whole library structure only the name reaches the script; its other fields have no effect
// here.
void peer_LA_i::Reconfigure(const tlx::i_Library_t& a_library, CORBA::Boolean a_hard)
{
    static const log_FunctionID s_fnID_("Reconfigure", s_className, __FILE__, __LINE__);
    ipc_ServantFrame(s_fnID_,
                     [&] {
                         m_script.Play("Reconfigure", {a_library.libraryName.in(), Bool(a_hard)});
                     });
}

void peer_LA_i::BarcodeRescan(CORBA::Boolean a_hard)
{
    static const log_FunctionID s_fnID_("BarcodeRescan", s_className, __FILE__, __LINE__);
    ipc_ServantFrame(s_fnID_, [&] { m_script.Play("BarcodeRescan", {Bool(a_hard)}); });
}

CORBA::Boolean peer_LA_i::IsFailed()
{
    static const log_FunctionID s_fnID_("IsFailed", s_className, __FILE__, __LINE__);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                bool failed;
                                {
                                    // The inner block ends the lock before Play. m_mutex is not
                                    // recursive, so a script action that called back into this
                                    // object would otherwise block on it. The default is therefore
                                    // fixed before the action runs, and a count changed by the
                                    // action shows only in the next answer.
                                    std::lock_guard<std::mutex> l(m_mutex);
                                    // A limit of 0 or less switches the check off. With a limit of
                                    // 3, a count of 2 gives false and a count of 3 gives true.
                                    failed = m_failedLimit > 0 && m_failedOps >= m_failedLimit;
                                }
                                return m_script.Play<CORBA::Boolean>("IsFailed", {}, failed);
                            });
}

void peer_LA_i::IncFailedOp()
{
    static const log_FunctionID s_fnID_("IncFailedOp", s_className, __FILE__, __LINE__);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         m_script.Play("IncFailedOp");
                         std::lock_guard<std::mutex> l(m_mutex);
                         // Reached only when the script let the call through, so a call that it
                         // fails is not counted.
                         ++m_failedOps;
                     });
}

// Reading does not clear the error: the same default comes back until SetMoveError replaces it.
CORBA::Long peer_LA_i::GetmoveError()
{
    static const log_FunctionID s_fnID_("GetmoveError", s_className, __FILE__, __LINE__);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                CORBA::Long error;
                                {
                                    std::lock_guard<std::mutex> l(m_mutex);
                                    error = m_moveError;
                                }
                                return m_script.Play<CORBA::Long>("GetmoveError", {}, error);
                            });
}

tlx::i_UpdateList_t* peer_LA_i::Inventory()
{
    static const log_FunctionID s_fnID_("Inventory", s_className, __FILE__, __LINE__);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                tlx::i_UpdateList_t elems;
                                {
                                    std::lock_guard<std::mutex> l(m_mutex);
                                    elems = m_inventory;
                                }
                                // Under the CORBA C++ mapping the caller takes ownership of a
                                // returned list, so each call allocates a new one and m_inventory
                                // itself is never handed out.
                                return new tlx::i_UpdateList_t(
                                    m_script.Play<tlx::i_UpdateList_t>("Inventory", {}, elems));
                            });
}

// Replaces the whole list rather than adding to it. An Inventory call that has already taken its
// copy still offers the former list.
void peer_LA_i::SetInventory(const tlx::i_UpdateList_t& a_elems)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_inventory = a_elems;
}

// The count gathered so far stays: after two failures, setting the limit to 2 makes the next
// IsFailed default to true.
void peer_LA_i::SetFailedLimit(int a_limit)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_failedLimit = a_limit;
}

void peer_LA_i::SetMoveError(CORBA::Long a_error)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_moveError = a_error;
}

// Gives the bare count, whatever the limit, and without playing the script, so looking at it uses
// up no scripted answer.
int peer_LA_i::FailedOps()
{
    std::lock_guard<std::mutex> l(m_mutex);
    return m_failedOps;
}

// Replaces any earlier action; an empty function takes it away.
void peer_LA_i::SetOnRemove(std::function<void()> a_onRemove)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_onRemove = std::move(a_onRemove);
}

void peer_LA_i::Remove()
{
    static const log_FunctionID s_fnID_("Remove", s_className, __FILE__, __LINE__);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         // A scripted throw ends the call here, and the action is not run.
                         m_script.Play("Remove");
                         std::function<void()> onRemove;
                         {
                             std::lock_guard<std::mutex> l(m_mutex);
                             // The action runs from a copy, outside the lock. It may thus use this
                             // object's other methods, and a SetOnRemove meanwhile cannot destroy
                             // the function being executed.
                             onRemove = m_onRemove;
                         }
                         // Calling an empty std::function would throw std::bad_function_call, so
                         // without an action the call ends after the script.
                         if (onRemove)
                         {
                             onRemove();
                         }
                     });
}

// Changes no member: a later Inventory still defaults to the list from SetInventory. The script
// gets six texts in parameter order; a source type of 2, a set flip and job 17 appear as "2", "1"
// and "17".
void peer_LA_i::Load(const char* a_srcSlot, CORBA::Long a_srcType, CORBA::Boolean a_srcFlip,
                     const char* a_drive, const char* a_barcode, CORBA::ULongLong a_jobID)
{
    static const log_FunctionID s_fnID_("Load", s_className, __FILE__, __LINE__);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         m_script.Play("Load",
                                       {a_srcSlot, std::to_string(a_srcType), a_srcFlip ? "1" : "0",
                                        a_drive, a_barcode, std::to_string(a_jobID)});
                     });
}

void peer_LA_i::Exchange(const char* a_srcSlot, CORBA::Long a_srcType, CORBA::Boolean a_srcFlip,
                         const char* a_drive, const char* a_dstSlot, CORBA::Long a_dstType,
                         CORBA::Boolean a_dstFlip, const char* a_srcBarcode,
                         const char* a_dstBarcode, CORBA::ULongLong a_jobID)
{
    static const log_FunctionID s_fnID_("Exchange", s_className, __FILE__, __LINE__);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         // Ten texts whose meaning rests on position alone: the flip flags are the
                         // third and seventh, the barcodes the eighth and ninth, the job ID the
                         // last.
                         m_script.Play("Exchange",
                                       {a_srcSlot, std::to_string(a_srcType), a_srcFlip ? "1" : "0",
                                        a_drive, a_dstSlot, std::to_string(a_dstType),
                                        a_dstFlip ? "1" : "0", a_srcBarcode, a_dstBarcode,
                                        std::to_string(a_jobID)});
                     });
}

void peer_LA_i::ExchangeMagazine(const char* a_srcSlot, CORBA::Long a_srcType,
                                 const char* a_magSlot, const char* a_destSlot,
                                 CORBA::Long a_destType, const char* a_srcBarcode,
                                 const char* a_magBarcode, CORBA::ULongLong a_jobID)
{
    static const log_FunctionID s_fnID_("ExchangeMagazine", s_className, __FILE__, __LINE__);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         // Eight texts without flip flags. The magazine slot stands between the
                         // source type and the destination slot, so the positions differ from
                         // those of Exchange.
                         m_script.Play("ExchangeMagazine",
                                       {a_srcSlot, std::to_string(a_srcType), a_magSlot, a_destSlot,
                                        std::to_string(a_destType), a_srcBarcode, a_magBarcode,
                                        std::to_string(a_jobID)});
                     });
}

// Takes no job ID and no slot types, so these three texts are all that tells one call from another
// in the script.
void peer_LA_i::LoadSlot(const char* a_magSlot, const char* a_destSlot, const char* a_srcBarcode)
{
    static const log_FunctionID s_fnID_("LoadSlot", s_className, __FILE__, __LINE__);
    ipc_ServantFrame(s_fnID_,
                     [&] {
                         m_script.Play("LoadSlot", {a_magSlot, a_destSlot, a_srcBarcode});
                     });
}

void peer_LA_i::Unload(const char* a_drive, const char* a_dstSlot, CORBA::Long a_dstType,
                       CORBA::Boolean a_dstFlip, const char* a_barcode, CORBA::ULongLong a_jobID)
{
    static const log_FunctionID s_fnID_("Unload", s_className, __FILE__, __LINE__);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         // The drive comes first here, whereas Load puts the source slot first and
                         // the drive fourth.
                         m_script.Play("Unload",
                                       {a_drive, a_dstSlot, std::to_string(a_dstType),
                                        a_dstFlip ? "1" : "0", a_barcode, std::to_string(a_jobID)});
                     });
}

void peer_LA_i::ServiceDrive(const char* a_drive, CORBA::ULongLong a_jobID)
{
    static const log_FunctionID s_fnID_("ServiceDrive", s_className, __FILE__, __LINE__);
    ipc_ServantFrame(s_fnID_,
                     [&] {
                         m_script.Play("ServiceDrive", {a_drive, std::to_string(a_jobID)});
                     });
}

// The station list is separate from the inventory: setting one leaves the other as it was, and a
// test that needs both to agree must set both.
void peer_LA_i::SetStation(const tlx::i_UpdateList_t& a_station)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_station = a_station;
}

// Reflects the last LockUnlockIEStation call that got past the script.
bool peer_LA_i::StationLocked()
{
    std::lock_guard<std::mutex> l(m_mutex);
    return m_stationLocked;
}

tlx::i_UpdateList_t* peer_LA_i::IOElementStatus()
{
    static const log_FunctionID s_fnID_("IOElementStatus", s_className, __FILE__, __LINE__);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                tlx::i_UpdateList_t station;
                                {
                                    std::lock_guard<std::mutex> l(m_mutex);
                                    station = m_station;
                                }
                                // A new list for the caller to own, as in Inventory, built from
                                // the scripted answer or else from the copy.
                                return new tlx::i_UpdateList_t(m_script.Play<tlx::i_UpdateList_t>(
                                    "IOElementStatus", {}, station));
                            });
}

void peer_LA_i::LockUnlockIEStation(CORBA::Boolean a_lock)
{
    static const log_FunctionID s_fnID_("LockUnlockIEStation", s_className, __FILE__, __LINE__);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         m_script.Play("LockUnlockIEStation", {Bool(a_lock)});
                         std::lock_guard<std::mutex> l(m_mutex);
                         // A plain flag, not a counter: two locks followed by one unlock leave the
                         // station unlocked.
                         m_stationLocked = a_lock;
                     });
}

// Updates neither the inventory nor the station list. For the move to show in Inventory or
// IOElementStatus, the lists must be set anew or the answers scripted.
void peer_LA_i::moveMedium(const char* a_srcSlot, CORBA::Long a_srcType, const char* a_dstSlot,
                           CORBA::Long a_dstType, const char* a_barcode)
{
    static const log_FunctionID s_fnID_("moveMedium", s_className, __FILE__, __LINE__);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         m_script.Play("moveMedium",
                                       {a_srcSlot, std::to_string(a_srcType), a_dstSlot,
                                        std::to_string(a_dstType), a_barcode});
                     });
}

tlx::i_LibHWInfo_t* peer_LA_i::GetHWInfo()
{
    static const log_FunctionID s_fnID_("GetHWInfo", s_className, __FILE__, __LINE__);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                tlx::i_LibHWInfo_t info;
                                {
                                    std::lock_guard<std::mutex> l(m_mutex);
                                    info = m_hwInfo;
                                }
                                // The copy serves as the default and then receives the answer, so
                                // a scripted answer holds for this call only and m_hwInfo keeps
                                // its value.
                                info = m_script.Play<tlx::i_LibHWInfo_t>("GetHWInfo", {}, info);
                                return new tlx::i_LibHWInfo_t(info);
                            });
}

void peer_LA_i::SetHWInfo(const tlx::i_LibHWInfo_t& a_info)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_hwInfo = a_info;
}
