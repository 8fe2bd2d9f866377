// Hardware configuration: a library of the catalogue brought in line with its medium changer,
// a library added for a new one, a library removed altogether.

#include <algorithm>
#include <cstring>
#include <exception>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "i_rm_impl.h"
#include "ipc_log.h"
#include "rm_cat.h"
#include "rm_cfgrev.h"
#include "zyn_rmcodes.h"

namespace
{

// Keeps a library's record, slots and configuration entry in step with its medium changer. Names
// carry the roles: one library is "Host" and primary, further ones are "Attached" with or without
// a number, and a dummy library stands in where no library agent is used. The caller passes
// a_hostLibFound, and for additions a_nameIndexMask, from one library to the next, so the order of
// the calls decides who becomes "Host". Work runs from the record to the slots to the
// configuration; removal goes the other way round for dependants and takes the library record near
// the end.
constexpr uint32_t c_libError = 0x2;    // lst_ERROR
constexpr uint32_t c_libDisabled = 0x4; // lst_DISABLED
const char* const c_edition = "Korvoline";
const char* const c_noLA = "Tovak_Line";

// Tests the name and not the library type, because CfgAddLibrary has to know the answer before it
// fills in the type.
bool IsDummyName(const std::string& a_name)
{
    return a_name == c_edition || a_name == c_noLA;
}

// "Attached" followed by the old name from its first decimal digit on.
std::string SlaveName(const std::string& a_old)
{
    // Everything from that digit on is kept, not just the number: "Lib12b" gives "Attached12b",
    // while "Host" has no digit and gives "Attached".
    const size_t digit = a_old.find_first_of("0123456789");
    return digit == std::string::npos ? std::string("Attached") : "Attached" + a_old.substr(digit);
}

// Key and status start at 0. The slot refers to its library by name, so a_lib must be the name
// under which the catalogue has the library at that moment.
tlx::i_Slot_t NewSlot(const std::string& a_lib, const std::string& a_addr, int32_t a_type)
{
    tlx::i_Slot_t s{};
    s.slotKey = 0;
    s.libraryName = a_lib.c_str();
    s.slotAddr = a_addr.c_str();
    s.slotType = a_type;
    s.status = 0;
    return s;
}

} // namespace

// Works on a_library in place and returns nothing: a failed record update is reported and the rest
// goes on under the stored name. If a_slotColl has an entry for the library, that entry is
// replaced by the slots the device no longer has. a_hostLibFound becomes true when this library
// takes the "Host" role.
void i_ResourceManager_i::CfgVerifyLibrary(const tlx::i_Device_t& a_device, bool& a_hostLibFound,
                                           tlx::i_Library_t& a_library,
                                           rm_SlotCollection_t& a_slotColl)
{
    log_FUNC_CLS_m(i_ResourceManager_i, CfgVerifyLibrary);
    const std::string stored = a_library.libraryName.in();
    std::string name = stored;
    bool changed = false;
    auto setText = [&](CORBA::String_member& a_field, const char* a_value)
    {
        if (std::strcmp(a_field.in(), a_value) != 0)
        {
            a_field = a_value;
            changed = true;
        }
    };
    // Field and value types are deduced separately, which is why the callers cast enum constants
    // to the field's type first.
    auto setNum = [&](auto& a_field, auto a_value)
    {
        if (a_field != a_value)
        {
            a_field = a_value;
            changed = true;
        }
    };
    // The local name and the record must change together: the record is what gets stored, and the
    // local name is used for events, slots and configuration.
    auto rename = [&](const std::string& a_new)
    {
        name = a_new;
        a_library.libraryName = a_new.c_str();
        changed = true;
    };

    // The error and disabled bits are cleared and others kept, so 0x6 ends as 0x0. With the
    // disabled bit stored as cleared, DisableFailedLib can act on this library again; while it is
    // set, that method returns at once.
    if ((a_library.status & c_libError) != 0)
    {
        rm_InvEvent(evt_INFO, "Trying to clear error state.", name);
        a_library.status &= ~c_libError;
        changed = true;
    }
    if ((a_library.status & c_libDisabled) != 0)
    {
        a_library.status &= ~c_libDisabled;
        changed = true;
    }
    setText(a_library.host, a_device.host.in());
    setText(a_library.controlDevice, a_device.deviceID.in());

    if (g_cmn.envVar.GetOperationMode() == TLX_NO_LA_MODE)
    {
        // In this mode the device has no say in the role: the library is a primary dummy under one
        // of two fixed names, and a_hostLibFound is left alone.
        const std::string edition = g_cmn.envVar.isKVL ? c_edition : c_noLA;
        if (name != edition)
        {
            rename(edition);
        }
        setNum(a_library.libraryType, static_cast<int32_t>(lt_DUMMY));
        if ((a_library.options & lopt_PRIMARY) == 0)
        {
            a_library.options |= lopt_PRIMARY;
            changed = true;
        }
    }
    else
    {
        // This one product is matched by its exact ID and is reached by TCP/IP, so its address is
        // kept up to date too. For other products the stored address is not touched.
        const bool ruz = std::strcmp(a_device.productID.in(), "RUZ-U10") == 0;
        setNum(a_library.libraryType, static_cast<int32_t>(ruz ? lt_TCPIP : lt_SCSI));
        if (ruz)
        {
            setText(a_library.IPAddress, a_device.IPAddress.in());
        }
        // The first library that is not a slave by policy becomes "Host", and those after it
        // become attached whatever their policy. With two such libraries A and B verified in that
        // order, A sets a_hostLibFound and B is turned into an attached one.
        if (a_hostLibFound ||
            m_libPolicyTable.IsSlave(a_device.vendorID.in(), a_device.productID.in()))
        {
            if (name.find("Attached") == std::string::npos)
            {
                // Configuration is filed by library name, so the old entry has to go while the old
                // name is still known. A library already called "Attached3" skips this and keeps
                // its number.
                rm_CfgPass::Delete(cft_LIBRARY, name);
                rename(SlaveName(name));
            }
            if ((a_library.options & lopt_PRIMARY) != 0)
            {
                a_library.options &= ~static_cast<uint32_t>(lopt_PRIMARY);
                changed = true;
            }
        }
        else
        {
            if (name != "Host")
            {
                rename("Host");
            }
            if ((a_library.options & lopt_PRIMARY) == 0)
            {
                a_library.options |= lopt_PRIMARY;
                changed = true;
            }
            // Set also when the name was right already, because the next library verified depends
            // on it.
            a_hostLibFound = true;
        }
    }
    setNum(a_library.mediaFamily, a_device.mediaFamily);
    setText(a_library.productID, a_device.productID.in());
    setText(a_library.serialNo, a_device.productSerialNumber.in());
    setText(a_library.vendorID, a_device.vendorID.in());
    setText(a_library.firmwareRev, a_device.productRevision.in());
    setText(a_library.scsiID, a_device.deviceID.in());

    if (changed)
    {
        try
        {
            // Runs once for all differences gathered above, and not at all if the record already
            // matches.
            ipc_RemoteCall(s_fnID_, __LINE__, [&] { UpdateLibrary(a_library); });
            rm_InvEvent(evt_INFO, "Library record in RMDB updated.", name);
        }
        catch (...)
        {
            rm_InvEvent(evt_ERROR,
                        "Failed to update library record in RMDB: " +
                            rm_Friendly(std::current_exception(), "Unknown exception"),
                        name);
            // The catalogue still has the library under its stored name (the new one may be
            // another library's): slots, configuration and drives follow that one.
            if (name != stored)
            {
                name = stored;
                a_library.libraryName = stored.c_str();
            }
        }
    }
    // A dummy library has neither slots nor a configuration to bring in line, and its entry in
    // a_slotColl stays as it was.
    if (a_library.libraryType == lt_DUMMY)
    {
        return;
    }

    // Slots. A storage address claims only a storage slot and an import/export address only an
    // import/export slot, so a medium's home slot is never taken for a station slot of the same
    // number; station slots follow numMailslots for every product, as addition creates them.
    std::vector<std::string> storage;
    // Together with the list above, this collects the addresses the device has but the catalogue
    // lacks; they are added after surplus slots are removed.
    std::vector<std::string> impexp;
    // Looked up by key, so a rename above does not matter. Without an entry the library counts as
    // having no slots, and every address is added.
    auto entry = a_slotColl.find(a_library.libraryKey);
    if (entry != a_slotColl.end())
    {
        std::vector<tlx::i_Slot_t>& held = entry->second;
        // Maps type and address to an index into held, which must therefore stay unchanged until
        // the removal loop is over. Duplicates are allowed: of two records with the same type and
        // address one is claimed, and the other is removed as surplus.
        std::multimap<std::pair<int32_t, std::string>, size_t> byAddr;
        for (size_t i = 0; i < held.size(); ++i)
        {
            byAddr.emplace(std::make_pair(held[i].slotType, std::string(held[i].slotAddr.in())), i);
        }
        std::vector<bool> claimed(held.size(), false);
        auto claim = [&](uint32_t a_count, int32_t a_type, std::vector<std::string>& a_missing)
        {
            // Addresses are the numbers from 1 to the count, compared as text. If the device has 3
            // slots and the catalogue holds 1, 2 and 5, then 1 and 2 are claimed, 3 is listed as
            // missing and 5 remains unclaimed. A count of 0 claims nothing, so all slots of that
            // type are removed.
            for (uint32_t i = 1; i <= a_count; ++i)
            {
                const std::string addr = std::to_string(i);
                auto found = byAddr.find(std::make_pair(a_type, addr));
                if (found != byAddr.end())
                {
                    claimed[found->second] = true;
                    byAddr.erase(found);
                }
                else
                {
                    a_missing.push_back(addr);
                }
            }
        };
        claim(a_device.numSlots, st_REPOSITORY, storage);
        claim(a_device.numMailslots, st_IMPEXP, impexp);

        std::vector<tlx::i_Slot_t> removed;
        for (size_t i = 0; i < held.size(); ++i)
        {
            if (claimed[i])
            {
                continue;
            }
            const std::string addr = held[i].slotAddr.in();
            try
            {
                // Uses the operation directly, with true as its last argument where RemoveSlot
                // passes false. The name is the one the catalogue has after the update above.
                dbo_RemoveSlot op(addr, name, held[i].slotType, *m_DBThread, true);
                op.Execute();
                log_DBG_m(dbg_NORM, "Removed slot " << name << ":" << addr);
            }
            catch (...)
            {
                log_DBG_m(dbg_NORM, "Failed to remove slot " << name << ":" << addr);
            }
            // Listed even if the removal failed: the list tells which slots the device no longer
            // has, not which deletions worked.
            removed.push_back(held[i]);
        }
        held = std::move(removed);
    }
    else
    {
        for (uint32_t i = 1; i <= a_device.numSlots; ++i)
        {
            storage.push_back(std::to_string(i));
        }
        for (uint32_t i = 1; i <= a_device.numMailslots; ++i)
        {
            impexp.push_back(std::to_string(i));
        }
    }
    // Each slot has its own try block, so one that cannot be added costs a warning and the
    // remaining ones are still added.
    auto addSlots = [&](const std::vector<std::string>& a_addrs, int32_t a_type)
    {
        for (const std::string& addr : a_addrs)
        {
            try
            {
                tlx::i_Slot_t slot = NewSlot(name, addr, a_type);
                ipc_RemoteCall(s_fnID_, __LINE__, [&] { AddSlot(slot); });
                log_DBG_m(dbg_NORM, "Added slot " << name << ":" << addr);
            }
            catch (...)
            {
                log_WriteEvent(evt_WARNING,
                               "Failed to add slot " + name + ":" + addr + " (" +
                                   rm_Friendly(std::current_exception(), "Unknown exception") +
                                   ").",
                               "", 0, "");
            }
        }
    };
    addSlots(storage, st_REPOSITORY);
    addSlots(impexp, st_IMPEXP);

    // A configuration that cannot be read leaves to the verification run.
    rm_CfgPass pass(cft_LIBRARY, name);
    cfg_RMLibrary cfg;
    pass.Read(cfg);
    // The last argument is true for a library that already existed; CfgAddLibrary passes false.
    if (rm_LibCfgInLine(cfg, a_library, a_device.numSlots, true))
    {
        pass.Write(cfg);
    }
}

// Fills a_library from scratch and returns false only if the library record cannot be added.
// Failures with slots or configuration are reported and still give true. Bit n of a_nameIndexMask
// means that attached name n is taken, where bit 0 stands for "Attached" without a number, so the
// caller must set the bits of names already in use.
bool i_ResourceManager_i::CfgAddLibrary(const tlx::i_Device_t& a_device, bool& a_hostLibFound,
                                        uint32_t& a_nameIndexMask, tlx::i_Library_t& a_library)
{
    log_FUNC_CLS_m(i_ResourceManager_i, CfgAddLibrary);
    std::string name;
    uint32_t index = 0;
    // Tested ahead of the operation mode, so this setting alone makes the new library a dummy.
    if (g_cmn.envVar.isKVL)
    {
        name = c_edition;
    }
    else if (g_cmn.envVar.GetOperationMode() == TLX_NO_LA_MODE)
    {
        name = c_noLA;
    }
    else if (!a_hostLibFound &&
             m_libPolicyTable.IsMaster(a_device.vendorID.in(), a_device.productID.in()))
    {
        // Needs both that no host library was found so far and that the policy table lists the
        // product as a master; otherwise the library is attached.
        name = "Host";
    }
    else
    {
        // Finds the lowest free number: with bits 0, 1 and 3 set the result is 2 and the name
        // "Attached2". The limit is tested first because shifting a 32-bit value by 32 is
        // undefined. If all bits are set, index ends at 32.
        while (index < 32 && (a_nameIndexMask & (1u << index)) != 0)
        {
            ++index;
        }
        name = index == 0 ? std::string("Attached") : "Attached" + std::to_string(index);
    }
    const bool dummy = IsDummyName(name);
    const bool ruz = std::strcmp(a_device.productID.in(), "RUZ-U10") == 0;

    // Wipes whatever the caller had in the record, so no field of an earlier library can carry
    // over.
    a_library = tlx::i_Library_t{};
    a_library.libraryKey = 0;
    a_library.libraryName = name.c_str();
    a_library.status = 0;
    a_library.host = a_device.host;
    a_library.controlDevice = a_device.deviceID;
    a_library.libraryType = dummy ? lt_DUMMY : (ruz ? lt_TCPIP : lt_SCSI);
    a_library.mediaFamily = a_device.mediaFamily;
    a_library.capabilities = 0;
    a_library.auditTime = 0;
    a_library.mediaAccessTime = 0;
    a_library.mediaXChgTime = 0;
    // The primary option goes to "Host" and to a dummy, the same roles that get it in
    // CfgVerifyLibrary.
    a_library.options = (name == "Host" || dummy) ? lopt_PRIMARY : 0;
    a_library.loadNr = 0;
    a_library.unloadNr = 0;
    a_library.productID = a_device.productID;
    a_library.serialNo = a_device.productSerialNumber;
    a_library.vendorID = a_device.vendorID;
    a_library.firmwareRev = a_device.productRevision;
    a_library.scsiID = a_device.deviceID;
    a_library.IPAddress = a_device.IPAddress;

    try
    {
        ipc_RemoteCall(s_fnID_, __LINE__, [&] { AddLibrary(a_library); });
    }
    catch (...)
    {
        rm_InvEvent(evt_ERROR,
                    "Failed to add library to RMDB: " +
                        rm_Friendly(std::current_exception(), "Unknown exception"),
                    name);
        return false;
    }
    rm_InvEvent(evt_INFO, "Library added to RMDB.", name);
    // The mask and the host flag change only now that the record is stored, so a library that
    // could not be added uses up neither a name nor the host role.
    if (name.find("Attached") != std::string::npos)
    {
        // The remainder keeps the shift in range: index 2 sets bit 2, and index 32 maps to bit 0,
        // which is set already.
        a_nameIndexMask |= 1u << (index % 32);
    }
    if (name == "Host")
    {
        a_hostLibFound = true;
    }
    if (dummy)
    {
        return true;
    }

    // Tries all addresses from 1 to a_count even after a failure, then gives one event for the
    // whole group. a_what starts with a blank because the count is put in front of it: 40 gives
    // "40 repository slots added to RMDB."
    auto addSlots = [&](uint32_t a_count, int32_t a_type, const char* a_what)
    {
        bool failed = false;
        for (uint32_t i = 1; i <= a_count; ++i)
        {
            try
            {
                tlx::i_Slot_t slot = NewSlot(name, std::to_string(i), a_type);
                ipc_RemoteCall(s_fnID_, __LINE__, [&] { AddSlot(slot); });
            }
            catch (...)
            {
                log_DBG_m(dbg_LOW, "Failed to add slot " << name << ":" << i);
                failed = true;
            }
        }
        if (failed)
        {
            rm_InvEvent(evt_ERROR, "Failed to add all repository slots to RMDB.", name);
        }
        else
        {
            rm_InvEvent(evt_INFO, std::to_string(a_count) + a_what, name);
        }
    };
    addSlots(a_device.numSlots, st_REPOSITORY, " repository slots added to RMDB.");
    addSlots(a_device.numMailslots, st_IMPEXP, " I/E slots added to RMDB.");

    // Declared outside the try block because the handler reports through it. The library stays
    // added even if its configuration cannot be read or written.
    rm_CfgPass pass(cft_LIBRARY, name);
    try
    {
        cfg_RMLibrary cfg;
        pass.Read(cfg);
        if (rm_LibCfgInLine(cfg, a_library, a_device.numSlots, false))
        {
            pass.Write(cfg);
        }
    }
    catch (...)
    {
        pass.ReportFailure(std::current_exception());
    }
    return true;
}

// Stops the agent, then detaches media and removes drives and slots, and only then the library
// they refer to by name. Every step before the library record is best effort: failures are logged
// and the removal goes on. The result depends on the library record alone.
bool i_ResourceManager_i::CfgDelLibrary(const tlx::i_Library_t& a_library)
{
    log_FUNC_CLS_m(i_ResourceManager_i, CfgDelLibrary);
    const std::string name = a_library.libraryName.in();
    const std::string host = a_library.host.in();
    log_DBG_m(dbg_NORM, "Removing " << name << " form CfgDB and RMDB.");

    log_DBG_m(dbg_NORM, "Stopping '" << name << "' LA.");
    // An exception from GetLA is the sign that no agent is listed, so any other failure of the
    // call also counts as "not running". The returned object is not needed; the _var just frees
    // it.
    auto agentListed = [&]
    {
        try
        {
            tlx::i_LibraryAgent_var la =
                ipc_RemoteCall(s_fnID_, __LINE__, [&] { return GetLA(name.c_str()); });
            return true;
        }
        catch (...)
        {
            return false;
        }
    };
    if (!agentListed())
    {
        log_DBG_m(dbg_DETAIL, "Error ignored - assuming LA '" << name << "' not running.");
    }
    else
    {
        ExecStopLA(name, host, false, false);
        // A pause of 0 counts as one second, so the wait ends after laOpenRetryCount seconds.
        const int32_t pause = std::max<int32_t>(1, g_cmn.envVar.laOpenRetrySleep);
        // The counter is signed so that it can drop below zero. With a retry count of 10 and a
        // pause of 3 it takes the values 10, 7, 4 and 1, which makes at most four checks; a count
        // of 0 means no waiting. When the time is up the removal continues even if the agent is
        // still listed.
        for (int64_t left = g_cmn.envVar.laOpenRetryCount; left > 0; left -= pause)
        {
            if (!agentListed())
            {
                log_DBG_m(dbg_DETAIL, "Error ignored - assuming LA stopped.");
                break;
            }
            AgentSleep(static_cast<unsigned>(pause));
        }
    }

    try
    {
        tlx::i_MediumSeq_t_var media =
            ipc_RemoteCall(s_fnID_, __LINE__, [&] { return SelectAllMedia(); });
        for (CORBA::ULong i = 0; i < media->length(); ++i)
        {
            tlx::i_Medium_t& m = media[i];
            // All media are fetched and those of other libraries are passed over here, so they are
            // not written.
            if (name != m.libraryName.in())
            {
                continue;
            }
            try
            {
                // All three references go together, since slot and drive belong to the library
                // being removed. DisableFailedLib differs: there the media keep their drives.
                m.libraryName = ipc_nilStr;
                m.slotAddr = ipc_nilStr;
                m.driveName = ipc_nilStr;
                ipc_RemoteCall(s_fnID_, __LINE__, [&] { UpdateMedium(m); });
            }
            catch (...)
            {
                log_DBG_m(dbg_DETAIL, "Failed to mark medium offlined and unloaded "
                                          << name << ":" << m.barcode.in());
            }
        }
    }
    catch (...)
    {
        log_DBG_m(dbg_NORM, "Error ignored - assuming no media in '" << name << "' library.");
    }

    try
    {
        tlx::i_DriveSeq_t_var drives =
            ipc_RemoteCall(s_fnID_, __LINE__, [&] { return SelectDrivesByLibrary(name.c_str()); });
        for (CORBA::ULong i = 0; i < drives->length(); ++i)
        {
            // CfgDelDrive reports failure by its result and not by an exception, so one drive that
            // cannot be removed does not end the loop.
            if (!CfgDelDrive(drives[i]))
            {
                log_DBG_m(dbg_DETAIL,
                          "Failed to remove drive " << name << ":" << drives[i].driveName.in());
            }
        }
    }
    catch (...)
    {
        log_DBG_m(dbg_NORM, "Error ignored - assuming no drives in '" << name << "' library.");
    }

    try
    {
        tlx::i_SlotSeq_t_var slots =
            ipc_RemoteCall(s_fnID_, __LINE__, [&] { return SelectAllSlots(); });
        for (CORBA::ULong i = 0; i < slots->length(); ++i)
        {
            const tlx::i_Slot_t& s = slots[i];
            if (name != s.libraryName.in())
            {
                continue;
            }
            try
            {
                // The type has to go along with the address, because a storage slot and an
                // import/export slot can have the same number.
                ipc_RemoteCall(s_fnID_, __LINE__,
                               [&] { RemoveSlot(s.slotAddr.in(), name.c_str(), s.slotType); });
            }
            catch (...)
            {
                log_DBG_m(dbg_DETAIL, "Failed to delete slot " << name << ":" << s.slotAddr.in());
            }
        }
    }
    catch (...)
    {
        log_DBG_m(dbg_NORM, "Error ignored - assuming no slots in '" << name << "' library");
    }

    try
    {
        ipc_RemoteCall(s_fnID_, __LINE__, [&] { RemoveLibrary(name.c_str()); });
    }
    catch (...)
    {
        rm_InvEvent(evt_ERROR,
                    "Failed to remove library from RMDB: " +
                        rm_Friendly(std::current_exception(), "Unknown exception"),
                    name);
        // Returns before the configuration is deleted, so a library that remains in the catalogue
        // keeps its entry.
        return false;
    }
    rm_InvEvent(evt_INFO, "Library removed from RMDB.", name);
    rm_CfgPass::Delete(cft_LIBRARY, name);
    return true;
}
