/*
 * Serves library-agent calls by driving a real SCSI changer: a cartridge command has its decimal
 * slot and drive names turned into element addresses by Address and is then carried out by Move.
 * Inventory calls go through ReadElements, which turns element status into update-list entries.
 * Moves and element reads share the one changer handle and are serialised by m_x, while record
 * lines have a lock of their own. The constructor must have opened the changer and looked up its
 * transport element before a cartridge can move. Operations that can be told to fail check this
 * first, so that a scripted failure leaves the cartridges where they were.
 */
#include "peer_la_changer.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "ipc.h"
#include "ipc_convert.h"
#include "scsi_cdb.h"
#include "scsi_io.h"

const char* const peer_ChangerLA_i::s_className = "peer_ChangerLA_i";

namespace
{

// Ten minutes for one MOVE MEDIUM. Move holds m_x for that long at worst, so an inventory or a
// second move may wait as long.
const std::uint32_t c_moveTimeoutMs = 600000;

// Turns a null argument into an empty string, because building a std::string from a null pointer
// is undefined. The record lines use it for arguments that Address has not already checked.
std::string Text(const char* a_text)
{
    return a_text == nullptr ? std::string() : a_text;
}

} // namespace

// Opens the changer and waits for it before the first command. Both calls stand outside the try
// block, so an exception from either means that no agent is constructed. Only the transport lookup
// may fail: m_transport then keeps its initial 0, which Move passes on as the transport address.
peer_ChangerLA_i::peer_ChangerLA_i(const std::string& a_library, const std::string& a_changer)
    : m_library(a_library), m_changer(std::make_unique<scsi_LnxSG>(a_changer, true, false))
{
    log_FUNC_CLS_m(peer_ChangerLA_i, peer_ChangerLA_i);
    m_changer->Open(false);
    m_changer->WaitToBecomeReady(false);
    cdb_ReadElementStatus res(et_TRANSPORT, 0, 1, false);
    try
    {
        m_changer->Execute(res, 60000);
        // An empty answer is handled like a failed one: the address stays 0. If transports are
        // reported, the first one is used for every move.
        if (!res.GetElements().empty())
            m_transport = res.GetElements().front().address;
    }
    catch (const zyn_Exception& e)
    {
        log_DBG_m(dbg_LOW, "No transport element reported, moving with the default one: " << e);
    }
}

// Defined here and not in the header, where scsi_IO is only declared: the unique_ptr needs the
// complete type to delete the changer.
peer_ChangerLA_i::~peer_ChangerLA_i() = default;

// Converts the whole text or throws: "1025" gives 1025, while "12a" is refused for its unread rest
// and "65536" for not fitting 16 bits. Null is treated as empty.
std::uint16_t peer_ChangerLA_i::Address(const char* a_text, const char* a_what)
{
    const std::string text = a_text == nullptr ? std::string() : a_text;
    char* end = nullptr;
    // strtoul sets errno on overflow but does not clear it on success, so an old value would make
    // a good address look bad.
    errno = 0;
    const unsigned long v = std::strtoul(text.c_str(), &end, 10);
    // The test for empty text is needed because strtoul returns 0 for it with nothing left over,
    // which would otherwise pass as element 0.
    if (text.empty() || *end != '\0' || errno != 0 || v > 0xFFFF)
        throw zyn_Error(ie_INVALID_ARG,
                        std::string(a_what) + " '" + text + "' is no element address.");
    return static_cast<std::uint16_t>(v);
}

// Takes m_x itself, and the mutex is not recursive, so a caller must not hold it already. The
// barcode goes to the log only; the changer moves whatever lies in the source element.
void peer_ChangerLA_i::Move(std::uint16_t a_from, std::uint16_t a_to, const std::string& a_barcode)
{
    log_FUNC_CLS_m(peer_ChangerLA_i, Move);
    std::lock_guard<std::mutex> l(m_x);
    log_DBG_m(dbg_LOW, m_library << ": moving " << a_barcode << " from element " << a_from << " to "
                                 << a_to);
    cdb_MoveMedium move(m_transport, a_from, a_to);
    m_changer->Execute(move, c_moveTimeoutMs);
}

// Matches the operation name exactly. Names are not taken out of m_failing here, so the failure
// repeats on later calls, each leaving a line such as "Load failed" in the record.
void peer_ChangerLA_i::FailIfScripted(const char* a_operation)
{
    if (m_failing.count(a_operation) > 0)
    {
        Record(std::string(a_operation) + " failed");
        throw zyn_Error(15001, std::string(a_operation) + ": scripted failure of the agent.");
    }
}

void peer_ChangerLA_i::Load(const char* a_srcSlot, CORBA::Long, CORBA::Boolean, const char* a_drive,
                            const char* a_barcode, tlx::i_JobID_t)
{
    static const log_FunctionID s_fnID_("Load", s_className, __FILE__, __LINE__);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         FailIfScripted("Load");
                         // Both addresses are converted before Move is entered, so a malformed
                         // name stops the call with no cartridge moved.
                         Move(Address(a_srcSlot, "slot"), Address(a_drive, "drive"),
                              a_barcode == nullptr ? "" : a_barcode);
                         // Written after the move, so a Load line stands for a completed move.
                         // Address has refused a null slot or drive by now, which leaves only the
                         // barcode to be checked for null.
                         Record(std::string("Load ") + a_srcSlot + " " + a_drive + " " +
                                (a_barcode == nullptr ? "" : a_barcode));
                     });
}

void peer_ChangerLA_i::Unload(const char* a_drive, const char* a_dstSlot, CORBA::Long,
                              CORBA::Boolean, const char* a_barcode, tlx::i_JobID_t)
{
    static const log_FunctionID s_fnID_("Unload", s_className, __FILE__, __LINE__);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         FailIfScripted("Unload");
                         Move(Address(a_drive, "drive"), Address(a_dstSlot, "slot"),
                              a_barcode == nullptr ? "" : a_barcode);
                         Record(std::string("Unload ") + a_drive + " " + a_dstSlot + " " +
                                (a_barcode == nullptr ? "" : a_barcode));
                     });
}

void peer_ChangerLA_i::Exchange(const char* a_srcSlot, CORBA::Long, CORBA::Boolean,
                                const char* a_drive, const char* a_dstSlot, CORBA::Long,
                                CORBA::Boolean, const char* a_srcBarcode, const char* a_dstBarcode,
                                tlx::i_JobID_t)
{
    static const log_FunctionID s_fnID_("Exchange", s_className, __FILE__, __LINE__);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         FailIfScripted("Exchange");
                         // All three addresses are resolved before the first move. Otherwise a bad
                         // source slot would be noticed only after the drive had been emptied.
                         const std::uint16_t src = Address(a_srcSlot, "source slot");
                         const std::uint16_t drive = Address(a_drive, "drive");
                         const std::uint16_t dst = Address(a_dstSlot, "destination slot");
                         // The drive has to be emptied before it can take the new cartridge. With
                         // source 1025, drive 256 and destination 1030 the moves are 256 to 1030,
                         // then 1025 to 256. If the second one throws, the first is not undone and
                         // no Exchange line is written.
                         Move(drive, dst, Text(a_dstBarcode));
                         Move(src, drive, Text(a_srcBarcode));
                         Record("Exchange " + Text(a_srcSlot) + " " + Text(a_drive) + " " +
                                Text(a_dstSlot) + " " + Text(a_srcBarcode) + " " +
                                Text(a_dstBarcode));
                     });
}

void peer_ChangerLA_i::ExchangeMagazine(const char* a_srcSlot, CORBA::Long a_srcType,
                                        const char* a_magSlot, const char* a_destSlot,
                                        CORBA::Long a_destType, const char* a_srcBarcode,
                                        const char* a_magBarcode, tlx::i_JobID_t a_jobID)
{
    static const log_FunctionID s_fnID_("ExchangeMagazine", s_className, __FILE__, __LINE__);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         FailIfScripted("ExchangeMagazine");
                         // No address is converted here, so null or non-numeric names are accepted
                         // and written down as they come, together with the element types and the
                         // job ID.
                         Record("ExchangeMagazine " + Text(a_srcSlot) + " " +
                                std::to_string(a_srcType) + " " + Text(a_magSlot) + " " +
                                Text(a_destSlot) + " " + std::to_string(a_destType) + " " +
                                Text(a_srcBarcode) + " " + Text(a_magBarcode) + " " +
                                std::to_string(a_jobID));
                     });
}

void peer_ChangerLA_i::LoadSlot(const char* a_magSlot, const char* a_destSlot,
                                const char* a_srcBarcode)
{
    static const log_FunctionID s_fnID_("LoadSlot", s_className, __FILE__, __LINE__);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         FailIfScripted("LoadSlot");
                         Move(Address(a_magSlot, "magazine slot"),
                              Address(a_destSlot, "destination slot"), Text(a_srcBarcode));
                         Record("LoadSlot " + Text(a_magSlot) + " " + Text(a_destSlot) + " " +
                                Text(a_srcBarcode));
                     });
}

void peer_ChangerLA_i::ServiceDrive(const char* a_drive, tlx::i_JobID_t a_jobID)
{
    static const log_FunctionID s_fnID_("ServiceDrive", s_className, __FILE__, __LINE__);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         FailIfScripted("ServiceDrive");
                         Record("ServiceDrive " + Text(a_drive) + " " + std::to_string(a_jobID));
                     });
}

void peer_ChangerLA_i::IncFailedOp()
{
    static const log_FunctionID s_fnID_("IncFailedOp", s_className, __FILE__, __LINE__);
    // The count is raised and read in one atomic step, so concurrent calls record different
    // numbers. IsFailed compares this count with its limit.
    ipc_ServantFrame(s_fnID_, [&] { Record("IncFailedOp " + std::to_string(++m_failedOps)); });
}

CORBA::Long peer_ChangerLA_i::GetmoveError()
{
    static const log_FunctionID s_fnID_("GetmoveError", s_className, __FILE__, __LINE__);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                Record("GetmoveError");
                                return m_moveError;
                            });
}

// Appends to a_list, which lets Inventory collect several types in one list. A zyn_Error from the
// command leaves the list as it was and is not passed on, so the remaining types are still read.
void peer_ChangerLA_i::ReadElements(int a_type, tlx::i_UpdateList_t& a_list)
{
    log_FUNC_CLS_m(peer_ChangerLA_i, ReadElements);
    const scsi_ElementType_e type = static_cast<scsi_ElementType_e>(a_type);
    cdb_ReadElementStatus res(type, 0, 0xFFFF, true);
    try
    {
        m_changer->Execute(res, 60000);
    }
    catch (const zyn_Error& e)
    {
        // A library without elements of this type.
        log_DBG_m(dbg_NORM, "No elements of type " << type << ": " << e);
        return;
    }
    for (const data_Element& e : res.GetElements())
    {
        // Both ends of the range are hidden: with 2000 to 2009 set, 2009 is left out and 2010 is
        // listed. The initial range, 1 to 0, matches no address. Drives and import/export elements
        // are listed whatever their address.
        if (type == et_STORAGE && e.address >= m_hiddenFirst && e.address <= m_hiddenLast)
            continue;
        const CORBA::ULong n = a_list.length();
        // Growing a CORBA sequence keeps its entries but may relocate them, so the reference to
        // the new entry is taken only afterwards.
        a_list.length(n + 1);
        tlx::i_SlotUpdate_t& u = a_list[n];
        u.type = type;
        // Assigning a const char* to a CORBA string member copies the text, so the temporary
        // string may end with this statement.
        u.slot = std::to_string(e.address).c_str();
        u.isFull = e.full;
        u.barcode = e.volumeTag.c_str();
        u.library = m_library.c_str();
        u.barcode2 = "";
        u.serialNum = "";
    }
}

tlx::i_UpdateList_t* peer_ChangerLA_i::Inventory()
{
    static const log_FunctionID s_fnID_("Inventory", s_className, __FILE__, __LINE__);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                FailIfScripted("Inventory");
                                Record("Inventory");
                                // The _var owns the list until _retn hands it to the caller, so an
                                // exception while reading frees it.
                                tlx::i_UpdateList_t_var list = new tlx::i_UpdateList_t();
                                // Held across all three reads. If a move could run between them, a
                                // cartridge might be listed in both its slot and the drive, or in
                                // neither.
                                std::lock_guard<std::mutex> l(m_x);
                                for (int type : {et_STORAGE, et_DATA_TRANSFER, et_IMPORT_EXPORT})
                                    ReadElements(type, list.inout());
                                return list._retn();
                            });
}

tlx::i_UpdateList_t* peer_ChangerLA_i::IOElementStatus()
{
    static const log_FunctionID s_fnID_("IOElementStatus", s_className, __FILE__, __LINE__);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                // Checked before the changer is addressed, so an open station
                                // fails the call without a SCSI command.
                                if (m_ieOpen)
                                    throw zyn_Error(ie_SCSI_IE_OPEN, "I/E station is open.");
                                tlx::i_UpdateList_t_var list = new tlx::i_UpdateList_t();
                                std::lock_guard<std::mutex> l(m_x);
                                ReadElements(et_IMPORT_EXPORT, list.inout());
                                return list._retn();
                            });
}

void peer_ChangerLA_i::LockUnlockIEStation(CORBA::Boolean a_lock)
{
    static const log_FunctionID s_fnID_("LockUnlockIEStation", s_className, __FILE__, __LINE__);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         // Only locking is refused while the station is open; unlocking is
                         // accepted in either state. A refused lock changes nothing and is not
                         // recorded. The lock is a flag of this object, and no command is sent to
                         // the changer for it.
                         if (a_lock && m_ieOpen)
                             throw zyn_Error(ie_SCSI_IE_OPEN, "I/E station is open.");
                         m_ieLocked = a_lock;
                         Record(std::string("LockUnlockIEStation ") + (a_lock ? "true" : "false"));
                     });
}

void peer_ChangerLA_i::moveMedium(const char* a_srcSlot, CORBA::Long, const char* a_dstSlot,
                                  CORBA::Long, const char* a_barcode)
{
    static const log_FunctionID s_fnID_("moveMedium", s_className, __FILE__, __LINE__);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         const std::string bc = a_barcode == nullptr ? "" : a_barcode;
                         // SetFailing has no effect on this operation, as the script is not
                         // consulted. A failure here comes from a bad address or from the changer.
                         Move(Address(a_srcSlot, "source"), Address(a_dstSlot, "destination"), bc);
                         Record(std::string("moveMedium ") + a_srcSlot + " " + a_dstSlot + " " +
                                bc);
                     });
}

// Does nothing until a record file is set. The file is opened for appending and closed again for
// each line, so a reader finds the line there once the call is back. The separate mutex lets calls
// be recorded while a long move holds m_x.
void peer_ChangerLA_i::Record(const std::string& a_line)
{
    if (m_record.empty())
        return;
    std::lock_guard<std::mutex> l(m_recordX);
    std::ofstream(m_record, std::ios::app) << a_line << '\n';
}

void peer_ChangerLA_i::Enable()
{
    static const log_FunctionID s_fnID_("Enable", s_className, __FILE__, __LINE__);
    ipc_ServantFrame(s_fnID_, [&] { Record("Enable"); });
}

void peer_ChangerLA_i::Reconfigure(const tlx::i_Library_t& a_library, CORBA::Boolean a_hard)
{
    static const log_FunctionID s_fnID_("Reconfigure", s_className, __FILE__, __LINE__);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         Record(std::string("Reconfigure ") + a_library.libraryName.in() + " " +
                                (a_hard ? "true" : "false"));
                     });
}

void peer_ChangerLA_i::BarcodeRescan(CORBA::Boolean a_hard)
{
    static const log_FunctionID s_fnID_("BarcodeRescan", s_className, __FILE__, __LINE__);
    ipc_ServantFrame(s_fnID_,
                     [&] { Record(std::string("BarcodeRescan ") + (a_hard ? "true" : "false")); });
}

CORBA::Boolean peer_ChangerLA_i::IsFailed()
{
    static const log_FunctionID s_fnID_("IsFailed", s_className, __FILE__, __LINE__);
    return ipc_ServantFrame(s_fnID_,
                            [&]() -> CORBA::Boolean
                            {
                                Record("IsFailed");
                                // With a limit of 3 the answer is false after two failed
                                // operations and true from the third on. A limit of 0 switches the
                                // count off, and SetFailed works independently of both.
                                return m_failed ||
                                       (m_failedLimit > 0 && m_failedOps >= m_failedLimit);
                            });
}

void peer_ChangerLA_i::Remove()
{
    // Recorded before the base class is called, since that ends the broker loop and the program
    // may then shut down.
    Record("Remove");
    i_Component_i::Remove();
}
