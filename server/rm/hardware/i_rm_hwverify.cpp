// The hardware verification run: the devices seen from this host against the catalogue's
// libraries and drives. Matched records are verified, new devices added, records without a
// device disabled, and devices that fit nowhere reported.
#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>
#include <string>

#include "i_rm_impl.h"
#include "i_service.h"
#include "ipc_log.h"
#include "rm_hwcollect.h"

namespace
{

// The two disabled bits are ORed into a status word, so the other status bits of the record
// survive.
constexpr uint32_t rm_LST_DISABLED = 0x4;
constexpr uint32_t rm_DST_DISABLED = 0x4;
// Types 5 and 7 are collected as drives and type 8 as a library; 127 is given to the library that
// is made up when no library agents are used.
constexpr uint32_t rm_DT_ROM = 5;
constexpr uint32_t rm_DT_MOD = 7;
constexpr uint32_t rm_DT_MEDIUM_CHANGER = 8;
constexpr uint32_t rm_DT_NO_LUN = 127;
// Slot numbers count from here, so slot 1003 is drive index 3, and a number below 1000 has no
// index.
constexpr uint32_t rm_FIRST_SLOT = 1000;
const char* const rm_HOST_LIB = "Host";
const char* const rm_ATTACHED_LIB = "Attached";
const char* const rm_DUMMY_LIB = "Tovak_Line";
const char* const rm_KVL_LIB = "Korvoline";

// The kind of a library decides where the index of its drives comes from: the position in its list
// of drive ids, the slot of the device, or the device map.
enum rm_LibKind_e
{
    rm_KIND_SCSI,
    rm_KIND_RUZ,
    rm_KIND_ZOV
};

rm_LibKind_e rm_KindOf(const tlx::i_Device_t& a_dev)
{
    // The product ID must match in full; every other value, an empty one included, counts as the
    // plain SCSI kind.
    const std::string p = a_dev.productID.in();
    if (p == "RUZ-U10")
    {
        return rm_KIND_RUZ;
    }
    if (p == "ZOV-E30M")
    {
        return rm_KIND_ZOV;
    }
    return rm_KIND_SCSI;
}

bool rm_IsDummyName(const std::string& a_name)
{
    return a_name == rm_DUMMY_LIB || a_name == rm_KVL_LIB;
}

std::string rm_DeviceDump(const tlx::i_Device_t& d)
{
    std::ostringstream o;
    o << "Got SCSI device: " << '\n'
      << "port                - " << d.port << '\n'
      << "channel             - " << d.channel << '\n'
      << "id                  - " << d.id << '\n'
      << "lun                 - " << d.lun << '\n'
      << "deviceID            - " << d.deviceID.in() << '\n'
      << "deviceName          - " << d.deviceName.in() << '\n'
      << "vendorID            - " << d.vendorID.in() << '\n'
      << "productID           - " << d.productID.in() << '\n'
      << "productSerialNumber - " << d.productSerialNumber.in() << '\n'
      << "productRevision     - " << d.productRevision.in() << '\n'
      << "standard            - " << d.standard << '\n'
      << "deviceType          - " << d.deviceType << '\n'
      << "host                - " << d.host.in() << '\n'
      << "mediaFamily         - " << d.mediaFamily << '\n'
      << "numSlots            - " << d.numSlots << '\n'
      << "numMailslots        - " << d.numMailslots << '\n'
      << "IPAddress           - " << d.IPAddress.in() << '\n'
      << "driveIDs            - ";
    for (CORBA::ULong i = 0; i < d.driveIDs.length(); ++i)
    {
        o << d.driveIDs[i] << " ";
    }
    o << "driveSerialNumbers  - ";
    for (CORBA::ULong i = 0; i < d.drivesIndex.length(); ++i)
    {
        o << d.drivesIndex[i] << " ";
    }
    o << '\n';
    return o.str();
}

std::string rm_DeviceText(const char* a_what, const tlx::i_Device_t& d)
{
    return std::string("Failed to configure ") + a_what + " device '" + d.deviceID.in() +
           "'(Vendor ID: '" + d.vendorID.in() + "', Product ID: '" + d.productID.in() +
           "', Serial No.: '" + d.productSerialNumber.in() + "').";
}

// A drive device's index in the library of kind a_kind, or false when none can be formed.
bool rm_DriveIndex(rm_LibKind_e a_kind, const tlx::i_Device_t& a_dev, uint32_t a_scsiIndex,
                   const tlx::i_driveNameSeq_t& a_map, uint32_t& a_index)
{
    log_FUNC_m(rm_DriveIndex);
    switch (a_kind)
    {
    case rm_KIND_SCSI:
        a_index = a_scsiIndex;
        return true;
    case rm_KIND_RUZ:
        // Without this check slot 999 would wrap round to index 4294967295 in the unsigned result.
        if (a_dev.deviceSlot < rm_FIRST_SLOT)
        {
            return false;
        }
        a_index = a_dev.deviceSlot - rm_FIRST_SLOT;
        return true;
    case rm_KIND_ZOV:
        log_DBG_m(dbg_NORM, "Drive ZOV-E30M");
        // The map ties a device name to a slot. The first entry with the name decides: if its slot
        // is below 1000 the search ends with no index, and later entries are not tried.
        for (CORBA::ULong i = 0; i < a_map.length(); ++i)
        {
            log_DBG_m(dbg_NORM, "Drive from SDK Name: " << a_map[i].deviceName.in());
            if (std::string(a_map[i].deviceName.in()) == a_dev.deviceName.in())
            {
                if (a_map[i].slotNo < rm_FIRST_SLOT)
                {
                    return false;
                }
                a_index = a_map[i].slotNo - rm_FIRST_SLOT;
                log_DBG_m(dbg_NORM, "DriveIndex Assigned: " << a_index);
                return true;
            }
        }
        return false;
    }
    return false;
}

// The drive devices a library examines, as positions in a_drives, with their index; devices
// whose index cannot be formed or is taken already stay where they are.
struct rm_Candidate
{
    // A position holds only as long as the drive vector is unchanged, so devices may be removed
    // only after the last candidate has been used.
    size_t pos;
    uint32_t index;
};

std::vector<rm_Candidate> rm_Candidates(const tlx::i_Device_t& a_lib,
                                        const std::vector<tlx::i_Device_t>& a_drives,
                                        const tlx::i_driveNameSeq_t& a_map)
{
    log_FUNC_m(rm_Candidates);
    const rm_LibKind_e kind = rm_KindOf(a_lib);
    std::vector<rm_Candidate> out;
    std::set<size_t> usedPos;
    std::set<uint32_t> usedIndex;
    // Claims a device only when its index can be formed and is still free. A refused device is not
    // marked as used; it stays in the drive list, where another library may take it or the end of
    // the run reports it.
    const auto take = [&](size_t a_pos, uint32_t a_scsiIndex)
    {
        uint32_t index = 0;
        if (!rm_DriveIndex(kind, a_drives[a_pos], a_scsiIndex, a_map, index))
        {
            log_DBG_m(dbg_NORM, "No drive index for device '" << a_drives[a_pos].deviceName.in()
                                                              << "': left unassigned.");
            return;
        }
        if (!usedIndex.insert(index).second)
        {
            log_DBG_m(dbg_NORM, "Drive index " << index << " taken already; device '"
                                               << a_drives[a_pos].deviceName.in()
                                               << "' left unassigned.");
            return;
        }
        usedPos.insert(a_pos);
        out.push_back({a_pos, index});
    };
    if (kind == rm_KIND_SCSI)
    {
        // The order of driveIDs gives the index, counted from 1. With ids 4, 9, 2 and no device of
        // id 9, the device of id 4 gets index 1 and that of id 2 gets index 3; the gap is kept so
        // that the later drives do not shift.
        for (CORBA::ULong j = 0; j < a_lib.driveIDs.length(); ++j)
        {
            bool found = false;
            for (size_t p = 0; p < a_drives.size() && !found; ++p)
            {
                // Skipping used positions lets a repeated id in driveIDs take the next device with
                // that id instead of the same device twice.
                if (usedPos.count(p) == 0 && a_drives[p].id == a_lib.driveIDs[j])
                {
                    found = true;
                    take(p, j + 1);
                }
            }
            if (!found)
            {
                log_DBG_m(dbg_NORM, "Didn't found drive 'id:" << a_lib.port
                                                              << ":x:" << a_lib.driveIDs[j]
                                                              << ":x' in device list.");
            }
        }
    }
    else
    {
        // These kinds do not consult driveIDs: each device is offered and rm_DriveIndex decides.
        // The 0 is a filler, since the SCSI index is not read for them.
        for (size_t p = 0; p < a_drives.size(); ++p)
        {
            take(p, 0);
        }
    }
    return out;
}

// Removes the devices at the given positions.
void rm_RemovePositions(std::vector<tlx::i_Device_t>& a_drives, std::set<size_t> a_pos)
{
    // The remaining devices are copied in one pass, so the positions all refer to the vector as it
    // was: removing 0 and 2 from A, B, C leaves B. Erasing one by one would shift the later
    // positions.
    std::vector<tlx::i_Device_t> left;
    for (size_t p = 0; p < a_drives.size(); ++p)
    {
        if (a_pos.count(p) == 0)
        {
            left.push_back(a_drives[p]);
        }
    }
    a_drives.swap(left);
}

// Name number of a new drive: the index for the ZOV-E30 kind, otherwise the lowest free
// number 1..32 (32 when all are taken).
uint32_t rm_NameNumber(rm_LibKind_e a_kind, uint32_t a_index, uint32_t a_mask)
{
    if (a_kind == rm_KIND_ZOV)
    {
        return a_index;
    }
    // Number n is held in bit n % 32, so 32 shares bit 0. With mask 0x6 the numbers 1 and 2 are
    // taken and 3 is returned. A name without digits also sets bit 0 and thereby blocks 32.
    for (uint32_t n = 1; n <= 32; ++n)
    {
        if ((a_mask & (1u << (n % 32))) == 0)
        {
            return n;
        }
    }
    return 32;
}

} // namespace

uint32_t rm_NameNumberBit(const std::string& a_name)
{
    // Reads the first run of digits and returns it modulo 32, or 0 when there is none: "Drive12"
    // gives 12, "Drive33" gives 1. Reducing at each digit gives the same result as reducing at the
    // end and keeps a long number from overflowing. The result is always 0 to 31, which the
    // callers need to shift 1u by it.
    uint32_t n = 0;
    size_t i = a_name.find_first_of("0123456789");
    for (; i < a_name.size() && std::isdigit(static_cast<unsigned char>(a_name[i])) != 0; ++i)
    {
        n = (n * 10 + static_cast<uint32_t>(a_name[i] - '0')) % 32;
    }
    return n;
}

// Gathers both sides of the comparison, but is not a pure read: it may change the stored address,
// start the optical daemon and delete catalogue entries. The order matters: the daemon is started
// before the devices are asked for, and libraries are settled before drives and slots, which are
// looked up through a_libraryKeys. Device lists and records are appended, so the caller passes
// empty collections; only the name masks are reset here.
void i_ResourceManager_i::CfgCollectData(bool a_refreshSCSICache, rm_LibraryKeys_t& a_libraryKeys,
                                         rm_LibraryCollection_t& a_libraryColl,
                                         rm_DriveCollection_t& a_driveColl,
                                         rm_SlotCollection_t& a_slotColl)
{
    log_FUNC_CLS_m(i_ResourceManager_i, CfgCollectData);
    const bool noLA = g_cmn.envVar.GetOperationMode() == TLX_NO_LA_MODE;
    const bool kvl = g_cmn.envVar.isKVL;

    // 1. The RUZ-U10 controller address: from the first library that has one.
    // An address this step took from a library that the catalogue no longer has is cleared; one
    // an operator set (SetODAIPAddress, ValidateL10IPAddress, L10.cfg) stays.
    std::string l10Lib;
    try
    {
        tlx::i_LibrarySeq_t_var libs = ipc_CALL_m(SelectAllLibraries());
        for (CORBA::ULong i = 0; i < libs->length(); ++i)
        {
            if (*libs[i].IPAddress.in() != '\0')
            {
                cmn_MutexLock l(m_lif_x);
                // Both members get the same value, which marks the address as one read from the
                // catalogue. If an operator later sets another one, the two differ and the
                // clearing below leaves it alone.
                m_L10IPAddress = m_L10FromCatalogue = libs[i].IPAddress.in();
                l10Lib = libs[i].libraryName.in();
                break;
            }
        }
        cmn_MutexLock l(m_lif_x);
        if (l10Lib.empty() && !m_L10FromCatalogue.empty() && m_L10IPAddress == m_L10FromCatalogue)
        {
            log_DBG_m(dbg_LOW, "No library has the RUZ-U10 address " << m_L10IPAddress
                                                                     << " any more: cleared.");
            m_L10IPAddress.clear();
        }
        // The origin is forgotten even when an operator's address was kept, so that a later run
        // does not compare it with a stale catalogue value.
        if (l10Lib.empty())
        {
            m_L10FromCatalogue.clear();
        }
    }
    catch (...)
    {
        // A failed read is tolerated in this step: the clearing above is skipped and the address
        // known so far stays in use. The same read in step 8 is not caught.
        log_DBG_m(dbg_DETAIL, "Libraries not read for the L10 address.");
    }
    const std::string l10Addr = L10IPAddress();
    // An address can be set with no library carrying it yet; the daemon is then started under the
    // host library's name.
    if (l10Lib.empty())
    {
        l10Lib = rm_HOST_LIB;
    }
    log_DBG_m(dbg_DETAIL, "LibName = " << l10Lib << "IPAddress = " << l10Addr);

    // 2. The optical interface daemon.
    if (kvl)
    {
        // KVL mode takes precedence over a stored address here and in step 4, and its daemon is
        // started with an empty address.
        log_DBG_m(dbg_DETAIL, "Starting VuveDed interface for KVL...");
        StartVuveded(rm_KVL_LIB, "");
    }
    else if (!l10Addr.empty())
    {
        log_DBG_m(dbg_DETAIL, "Starting VuveDed interface for L10...");
        StartVuveded(l10Lib, l10Addr);
    }

    // 3. The devices of this host.
    tlx::i_DeviceSeq_t_var devices = ipc_CALL_m(
        [&]
        {
            // The lambda is called on the spot, so resolving, narrowing and the device call form
            // one expression inside ipc_CALL_m. A failure of any of them leaves this method, since
            // a run without a device list would find no match for the catalogue's records.
            CORBA::Object_var obj = ipc_Corba::ResolveSvc(g_cmn.si.hostName, true);
            tlx::i_Service_var svc = tlx::i_Service::_narrow(obj);
            if (CORBA::is_nil(svc))
            {
                throw zyn_Error(ie_IPC_RESOLVE,
                                "Service daemon of " + g_cmn.si.hostName + " is not registered.");
            }
            return svc->GetSCSIDevices(a_refreshSCSICache);
        }());

    // 4. Optical devices.
    if (kvl)
    {
        GetODADrives(devices.inout());
    }
    else if (!l10Addr.empty())
    {
        const CORBA::ULong n = devices->length();
        // The sequence must be lengthened before its new last element may be touched. The element
        // is blanked and then filled in place; with 3 devices the length becomes 4 and index 3 is
        // written.
        devices->length(n + 1);
        devices[n] = tlx::i_Device_t();
        GetODAL10device(devices[n]);
        GetODADrives(devices.inout());
    }
    log_DBG_m(dbg_DETAIL, "Got " << devices->length() << " devices from SCSI cache.");

    // 6. Sort the devices.
    uint32_t lastDrivePort = 0;
    for (CORBA::ULong i = 0; i < devices->length(); ++i)
    {
        const tlx::i_Device_t& d = devices[i];
        // The dump also goes out as an event, but only when detail logging is wanted, so a normal
        // run does not write one event per device.
        if (g_cmn.dbg.Wants(dbg_DETAIL))
        {
            const std::string dump = rm_DeviceDump(d);
            log_DBG_m(dbg_DETAIL, dump);
            log_WriteEvent(evt_WARNING, dump, "", 0, "");
        }
        if (d.deviceType == rm_DT_ROM || d.deviceType == rm_DT_MOD)
        {
            a_driveColl.scsiDrives.push_back(d);
            // Ends up as the port of the last drive seen, or 0 without drives; step 7 gives it to
            // the synthetic library.
            lastDrivePort = d.port;
        }
        else if (d.deviceType == rm_DT_MEDIUM_CHANGER && !noLA)
        {
            a_libraryColl.scsiLibs.push_back(d);
        }
    }

    // 7. The synthetic library of the mode without library agents.
    if (noLA)
    {
        // Without library agents the medium changers were skipped above, so this one device stands
        // for the library and goes through the same matching as a real one.
        tlx::i_Device_t s;
        s.port = lastDrivePort;
        s.channel = s.id = s.lun = 0;
        s.deviceID = s.deviceName = s.vendorID = s.productID = ipc_nilStr;
        s.productSerialNumber = s.productRevision = ipc_nilStr;
        s.deviceSlot = 0;
        s.standard = 0;
        s.deviceType = rm_DT_NO_LUN;
        s.host = g_cmn.si.hostName.c_str();
        s.mediaFamily = kvl ? 9 : 6;
        s.numSlots = s.numMailslots = 0;
        // Each collected drive is listed by its id, in the order of scsiDrives, because
        // rm_Candidates walks this list to assign drives to a SCSI-kind library.
        s.driveIDs.length(static_cast<CORBA::ULong>(a_driveColl.scsiDrives.size()));
        for (size_t i = 0; i < a_driveColl.scsiDrives.size(); ++i)
        {
            s.driveIDs[static_cast<CORBA::ULong>(i)] = a_driveColl.scsiDrives[i].id;
        }
        s.drivesIndex.length(0);
        s.IPAddress = "";
        a_libraryColl.scsiLibs.push_back(s);
    }

    // 8. Libraries.
    a_libraryColl.nameMask = 0;
    tlx::i_LibrarySeq_t_var libs = ipc_CALL_m(SelectAllLibraries());
    log_DBG_m(dbg_NORM, "Found " << libs->length() << " libraries in RMDB.");
    for (CORBA::ULong i = 0; i < libs->length(); ++i)
    {
        const tlx::i_Library_t& lib = libs[i];
        const std::string name = lib.libraryName.in();
        log_DBG_m(dbg_DETAIL, "RMDB library: " << '\n' << ipc_Log::LogLibrary(lib));
        // Dummy libraries belong to the mode without library agents and other libraries to the
        // remaining modes, so entries of the wrong sort are deleted after a change of mode. The
        // continue keeps them out of a_libraryKeys, and a drive that still names one is handled as
        // an orphan in step 9.
        if (noLA && !rm_IsDummyName(name))
        {
            log_DBG_m(dbg_LOW, "Found non-dummy library entry on system "
                                   << "running in 'No LA' mode. Deleting entry.");
            CfgDelLibrary(lib);
            continue;
        }
        if (!noLA && rm_IsDummyName(name))
        {
            log_DBG_m(dbg_LOW, "Found dummy library entry on system "
                                   << "running in normal mode. Deleting entry.");
            CfgDelLibrary(lib);
            continue;
        }
        a_libraryKeys[name] = lib.libraryKey;
        a_libraryColl.rmdbLibs.push_back(lib);
        // Indexing creates an empty entry, so that a library without drives or slots is present in
        // both collections too.
        a_driveColl.rmdbDrives[lib.libraryKey];
        a_slotColl[lib.libraryKey];
        if (name.find(rm_ATTACHED_LIB) != std::string::npos)
        {
            // Reserves the number of an existing slave library: "Attached3" sets bit 3, while
            // plain "Attached" sets bit 0.
            a_libraryColl.nameMask |= 1u << rm_NameNumberBit(name);
        }
    }

    // 9. Drives.
    a_driveColl.nameMask = 0;
    tlx::i_DriveSeq_t_var drives = ipc_CALL_m(SelectAllDrives());
    log_DBG_m(dbg_NORM, "Found " << drives->length() << " drives in RMDB.");
    for (CORBA::ULong i = 0; i < drives->length(); ++i)
    {
        const tlx::i_Drive_t& drv = drives[i];
        // A drive refers to its library by name, while the collection is keyed by library key. A
        // drive with an unknown library is logged and deleted, and its number is not reserved in
        // the mask.
        auto it = a_libraryKeys.find(drv.libraryName.in());
        if (it == a_libraryKeys.end())
        {
            const std::string text = std::string("Drive '") + drv.driveName.in() +
                                     "' assigned to " + "unexisting library '" +
                                     drv.libraryName.in() + "'.";
            log_DBG_m(dbg_LOW, text);
            log_WriteEvent(evt_WARNING, text, "", 0, "");
            CfgDelDrive(drv);
            continue;
        }
        // One mask serves the drives of all the kept libraries, so a number in use in one library
        // is not picked by the search for a new drive in another.
        a_driveColl.nameMask |= 1u << rm_NameNumberBit(drv.driveName.in());
        a_driveColl.rmdbDrives[it->second].push_back(drv);
    }

    // 10. Slots.
    tlx::i_SlotSeq_t_var slots = ipc_CALL_m(SelectAllSlots());
    log_DBG_m(dbg_NORM, "Found " << slots->length() << " slots in RMDB.");
    for (CORBA::ULong i = 0; i < slots->length(); ++i)
    {
        auto it = a_libraryKeys.find(slots[i].libraryName.in());
        // Unlike an orphan drive, an orphan slot is only reported and left out of the collection;
        // its catalogue record is not deleted here.
        if (it == a_libraryKeys.end())
        {
            const std::string text = std::string("Slot '") + slots[i].slotAddr.in() +
                                     "' belongs to " + "unexisting library '" +
                                     slots[i].libraryName.in() + "'.";
            log_DBG_m(dbg_LOW, text);
            log_WriteEvent(evt_WARNING, text, "", 0, "");
            continue;
        }
        a_slotColl[it->second].push_back(slots[i]);
    }
}

// Tries the strongest evidence first: serial number, then device ID, and last the library's role
// name. Outside normal mode the device is not looked at and the library's name alone decides.
bool i_ResourceManager_i::CfgIsMatch(const tlx::i_Device_t& a_device,
                                     const tlx::i_Library_t& a_library)
{
    log_FUNC_CLS_m(i_ResourceManager_i, CfgIsMatch);
    const std::string name = a_library.libraryName.in();
    if (g_cmn.envVar.GetOperationMode() != TLX_NORMAL_MODE)
    {
        return rm_IsDummyName(name);
    }
    const std::string libSerial = a_library.serialNo.in();
    const std::string devSerial = a_device.productSerialNumber.in();
    // Both serials must be present, or two blank ones would count as equal. Different serials do
    // not rule the pair out; the tests below still run.
    if (!libSerial.empty() && !devSerial.empty() && libSerial == devSerial)
    {
        return true;
    }
    const std::string devID = a_device.deviceID.in();
    if (!devID.empty())
    {
        const std::string scsiID = a_library.scsiID.in();
        const std::string ctrl = a_library.controlDevice.in();
        // The control device is consulted only when the record has no SCSI ID. A record with
        // scsiID "A" and control device "B" does not match device "B" here.
        if (scsiID.empty() ? (!ctrl.empty() && ctrl == devID) : scsiID == devID)
        {
            return true;
        }
    }
    if (m_libPolicyTable.IsMaster(a_device.vendorID.in(), a_device.productID.in()))
    {
        return name == rm_HOST_LIB;
    }
    // A device that is neither master nor slave in the policy table is reported and then treated
    // as a slave. The test runs for each pair that gets this far, so one device can cause several
    // such events.
    if (!m_libPolicyTable.IsSlave(a_device.vendorID.in(), a_device.productID.in()))
    {
        log_WriteEvent(evt_WARNING,
                       std::string("Couldn't determine role of the library ") + "(Vendor ID: '" +
                           a_device.vendorID.in() + ", Product ID: '" + a_device.productID.in() +
                           "'). Library will be configured as slave.",
                       "RM", 0, "");
    }
    // The comparison is exact, so "Attached2" is not matched by its role and needs a serial number
    // or a device ID.
    return name == rm_ATTACHED_LIB;
}

// Marks a library without a device, and its drives, as disabled. The catalogue updates and the
// agent stop each have their own try block, so one failure does not keep the others from running.
void i_ResourceManager_i::CfgDisableLibrary(tlx::i_Library_t& a_library,
                                            std::vector<tlx::i_Drive_t>& a_drives)
{
    log_FUNC_CLS_m(i_ResourceManager_i, CfgDisableLibrary);
    const std::string name = a_library.libraryName.in();
    log_DBG_m(dbg_NORM, "Didn't found matching device: " << name << ", "
                                                         << a_library.controlDevice.in() << ", "
                                                         << a_library.scsiID.in() << "!");
    log_DBG_m(dbg_LOW, "Disabling library '" << name << "' not detected on SCSI bus.");
    a_library.status |= rm_LST_DISABLED;
    try
    {
        ipc_CALL_m(UpdateLibrary(a_library));
        // Written only after the update has succeeded, so the event is not sent for a library
        // whose record could not be changed.
        log_WriteEvent(evt_WARNING, "Library disabled.", "INVENTORY", 0, name);
    }
    catch (...)
    {
        log_DBG_m(dbg_DETAIL, "Failed to disable library '" << name << "'.");
    }
    try
    {
        // The agent is stopped even when the update failed, and a failure to stop it is ignored so
        // that the drives below are still handled.
        ExecStopLA(name, a_library.host.in(), false, false);
    }
    catch (...)
    {
    }
    for (tlx::i_Drive_t& d : a_drives)
    {
        d.status |= rm_DST_DISABLED;
        try
        {
            ipc_CALL_m(UpdateDrive(d));
        }
        catch (...)
        {
            log_DBG_m(dbg_DETAIL, "Failed to disable drive '" << d.driveName.in() << "'.");
        }
    }
}

// A null a_unmatched means the library was just added, so each candidate is tried as a new drive.
// Otherwise the vector holds the library's catalogue drives and is used up: matched records are
// verified and erased, leftovers are reused for new devices, and what then remains is disabled. In
// both cases the candidates are gone from a_driveColl.scsiDrives on return.
void i_ResourceManager_i::CfgAssignDrives(const std::string& a_libName,
                                          const tlx::i_Device_t& a_libDevice,
                                          rm_DriveCollection_t& a_driveColl,
                                          const tlx::i_driveNameSeq_t& a_map,
                                          std::vector<tlx::i_Drive_t>* a_unmatched)
{
    log_FUNC_CLS_m(i_ResourceManager_i, CfgAssignDrives);
    const rm_LibKind_e kind = rm_KindOf(a_libDevice);
    const std::vector<rm_Candidate> candidates =
        rm_Candidates(a_libDevice, a_driveColl.scsiDrives, a_map);
    std::set<size_t> taken;
    // Keyed by drive index, so the new devices are handled in ascending index order below;
    // rm_Candidates has made each index unique.
    std::map<uint32_t, tlx::i_Device_t> newDrives;

    const auto add = [&](uint32_t a_index, const tlx::i_Device_t& a_dev)
    {
        const uint32_t n = rm_NameNumber(kind, a_index, a_driveColl.nameMask);
        if (CfgAddDrive(a_libName, a_index, n, a_dev))
        {
            // The number is reserved only when the drive was really added, so a failed attempt
            // leaves it free. With mask 0x2 the lowest free number is 2, and success makes the
            // mask 0x6.
            a_driveColl.nameMask |= 1u << (n % 32);
        }
    };

    for (const rm_Candidate& c : candidates)
    {
        const tlx::i_Device_t& dev = a_driveColl.scsiDrives[c.pos];
        taken.insert(c.pos);
        if (a_unmatched == nullptr)
        {
            add(c.index, dev);
            continue;
        }
        std::vector<tlx::i_Drive_t>& u = *a_unmatched;
        const std::string devSerial = dev.productSerialNumber.in();
        auto match = std::find_if(u.begin(), u.end(),
                                  [&](const tlx::i_Drive_t& d)
                                  {
                                      const std::string serial = d.serialNo.in();
                                      // When both serials are known they alone decide, so another
                                      // drive found at the same device ID is not taken for the old
                                      // one. The ID counts only when a serial is missing.
                                      if (!serial.empty() && !devSerial.empty())
                                      {
                                          return serial == devSerial;
                                      }
                                      return std::string(d.scsiID.in()) == dev.deviceID.in();
                                  });
        if (match == u.end())
        {
            log_DBG_m(dbg_NORM, "Drive '" << dev.deviceID.in() << "' (SN: " << devSerial
                                          << ") not found in RMDB.");
            // The device is copied into the map because dev refers into scsiDrives, from which it
            // is removed before the map is read.
            newDrives.emplace(c.index, dev);
            continue;
        }
        // The record is verified before it is erased, since the erase invalidates match. Erasing
        // it also keeps a second device from matching the same record.
        CfgVerifyDrive(a_libName, cmn_Num2Str(c.index, false), dev, *match);
        u.erase(match);
    }
    // The candidates leave the device list before the new drives are written, so that a
    // failure there cannot report a device twice.
    rm_RemovePositions(a_driveColl.scsiDrives, taken);
    if (a_unmatched == nullptr)
    {
        return;
    }
    std::vector<tlx::i_Drive_t>& u = *a_unmatched;
    for (auto& nd : newDrives)
    {
        // A leftover record is taken over before a new one is made, as when a drive was replaced.
        // With new devices at indexes 1 and 3 and one leftover record, index 1 takes the record
        // and index 3 is added.
        if (!u.empty())
        {
            CfgVerifyDrive(a_libName, cmn_Num2Str(nd.first, false), nd.second, u.front());
            u.erase(u.begin());
        }
        else
        {
            add(nd.first, nd.second);
        }
    }
    // Records are left here only when there were fewer unmatched devices than unmatched records.
    for (tlx::i_Drive_t& d : u)
    {
        log_DBG_m(dbg_NORM, "Disabling drive " << d.libraryName.in() << ":" << d.driveName.in()
                                               << " (not detected on SCSI bus).");
        d.status |= rm_DST_DISABLED;
        try
        {
            // The library's verification may have renamed it since collection; a_libName is the
            // name the catalogue holds now.
            d.libraryName = a_libName.c_str();
            ipc_CALL_m(UpdateDrive(d));
            log_WriteEvent(evt_WARNING, "Drive disabled.", "INVENTORY", 0, d.driveName.in());
        }
        catch (...)
        {
            log_DBG_m(dbg_NORM,
                      "Failed to disable drive " << d.libraryName.in() << ":" << d.driveName.in());
        }
    }
}

// Runs in a fixed order: collect, fetch the device map if needed, settle the catalogue's
// libraries, add the libraries left over, report the rest. Known libraries come first so that they
// claim their devices and drives before a new library can. The shared lists shrink on the way, and
// what is left in them at the end is what could not be configured.
void i_ResourceManager_i::CfgVerifyHardware(bool a_refreshSCSICache)
{
    log_FUNC_CLS_m(i_ResourceManager_i, CfgVerifyHardware);
    rm_LibraryKeys_t libraryKeys;
    rm_LibraryCollection_t libraryColl;
    rm_DriveCollection_t driveColl;
    rm_SlotCollection_t slotColl;
    // Starts as an empty sequence so that map.in() can be passed on even when no library needs the
    // device map.
    tlx::i_driveNameSeq_t_var map = new tlx::i_driveNameSeq_t();

    try
    {
        CfgCollectData(a_refreshSCSICache, libraryKeys, libraryColl, driveColl, slotColl);
    }
    catch (const zyn_BaseException& e)
    {
        std::ostringstream o;
        o << e;
        log_WriteEvent(evt_ERROR, "Failed to collect data to verify: " + o.str(), "RM", 0, "");
        // The failure is logged and passed on, so no library is disabled merely because the device
        // list is incomplete.
        throw;
    }
    catch (...)
    {
        log_WriteEvent(evt_ERROR, "Failed to collect data to verify: Unknown exception.", "RM", 0,
                       "");
        throw;
    }

    for (const tlx::i_Device_t& d : libraryColl.scsiLibs)
    {
        log_DBG_m(dbg_NORM, "Collecting libraryColl");
        // Only this product needs the map. The loop ends after the first such library, because one
        // map serves the whole run.
        if (std::string(d.productID.in()) != "ZOV-E30M")
        {
            continue;
        }
        VerifyOdsAgents();
        const CORBA::Long status = ipc_CALL_m(
            [&]
            {
                CORBA::Object_var obj =
                    ipc_Corba::ResolveLIF(g_cmn.si.hostName, rm_HOST_LIB, false);
                tlx::i_libsdkinterface_var lif = tlx::i_libsdkinterface::_narrow(obj);
                if (CORBA::is_nil(lif))
                {
                    throw zyn_Error(ie_IPC_RESOLVE,
                                    "Optical interface daemon of Host is not registered.");
                }
                SetLIF(lif.in(), rm_HOST_LIB);
                // The out() call releases the empty sequence and lets the daemon's answer take its
                // place. The number of drives collected goes along as a 16-bit value.
                return lif->GetL30DeviceMap(
                    map.out(), static_cast<CORBA::UShort>(driveColl.scsiDrives.size()));
            }());
        // Without the map no drive of this kind would get an index and its records would be
        // disabled, so the run stops before any library is touched.
        if (status != 0)
        {
            log_WriteEvent(evt_ERROR, "Failed to collect drive mapping data", "RM", 0, "");
            throw zyn_Error(ie_LA_OPERATION, "CfgVerifyHardware",
                            "Failed to collect drive mapping data (status " +
                                std::to_string(status) + ").");
        }
        break;
    }

    // The one flag is handed to both the verification and the adding of libraries, so it must
    // outlive both loops.
    bool hostLibFound = false;
    for (tlx::i_Library_t& lib : libraryColl.rmdbLibs)
    {
        // The first device that matches is taken and then removed from the list, so a device
        // serves one library at most; the order of rmdbLibs decides between two libraries that
        // would both match.
        auto dev = std::find_if(libraryColl.scsiLibs.begin(), libraryColl.scsiLibs.end(),
                                [&](const tlx::i_Device_t& d) { return CfgIsMatch(d, lib); });
        std::vector<tlx::i_Drive_t>& drives = driveColl.rmdbDrives[lib.libraryKey];
        if (dev == libraryColl.scsiLibs.end())
        {
            CfgDisableLibrary(lib, drives);
            continue;
        }
        // Copied before the erase, which invalidates dev, because the device is still needed for
        // the verification and the drives.
        const tlx::i_Device_t device = *dev;
        libraryColl.scsiLibs.erase(dev);
        CfgVerifyLibrary(device, hostLibFound, lib, slotColl);
        // A slave name the verification gave is taken for the libraries added below.
        const std::string verified = lib.libraryName.in();
        if (verified.find(rm_ATTACHED_LIB) != std::string::npos)
        {
            libraryColl.nameMask |= 1u << rm_NameNumberBit(verified);
        }
        // The name is read from lib again after CfgVerifyLibrary, since the verification may have
        // changed it.
        CfgAssignDrives(lib.libraryName.in(), device, driveColl, map.in(), &drives);
    }

    std::vector<tlx::i_Device_t> refused;
    for (const tlx::i_Device_t& device : libraryColl.scsiLibs)
    {
        tlx::i_Library_t lib;
        if (!CfgAddLibrary(device, hostLibFound, libraryColl.nameMask, lib))
        {
            // Refused devices are gathered apart because the loop is still walking scsiLibs; the
            // swap after the loop leaves just these in the list. Their drives are not assigned
            // here and stay in scsiDrives.
            refused.push_back(device);
            continue;
        }
        // A library just added has no catalogue drives to compare with, hence the null pointer.
        CfgAssignDrives(lib.libraryName.in(), device, driveColl, map.in(), nullptr);
    }
    libraryColl.scsiLibs.swap(refused);

    for (const tlx::i_Device_t& d : libraryColl.scsiLibs)
    {
        log_WriteEvent(evt_ERROR, rm_DeviceText("library", d), "INVENTORY", 0, "");
    }
    // What remains here was claimed by no library: the id was not listed, no index could be
    // formed, the index was taken, or the library itself was refused.
    for (const tlx::i_Device_t& d : driveColl.scsiDrives)
    {
        log_WriteEvent(evt_ERROR, rm_DeviceText("drive", d), "INVENTORY", 0, "");
    }
}
