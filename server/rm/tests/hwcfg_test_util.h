/*
 * Test support in three groups. The servant sits between the code under test and the real
 * catalogue: calls are counted or refused, and those not refused go on to the base class. The
 * device and drive builders give matching input for a run, so a test can start from agreement and
 * change one field. The readers turn the catalogue, the configuration repository and captured
 * events into plain strings or keyed slots, which a test can compare before and after. The
 * repository readers and writers depend on the directories in g_cmn being set up first.
 */
#pragma once
// Helpers of the hardware-configuration tests: a servant that counts its catalogue writes and
// refuses some on cue, devices, and readers of the catalogue, the repository and the events.

#include <atomic>
#include <dirent.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "catalog_test_util.h"
#include "cfg_records.h"
#include "cfg_repository.h"
#include "rmdb.h"

// Each override does its own work first and calls the base last, so a refused call never reaches
// the catalogue.
class hw_RM : public i_ResourceManager_i
{
public:
    // Builds the exception without throwing it; a_op ends up in it, so a test can tell which call
    // was refused.
    static tlx::i_ZynException Refused(const char* a_op)
    {
        return tlx::i_ZynException(tlx::et_ZYN_ERROR, ie_RMDB_ERROR, a_op, "refused by the test",
                                   0);
    }
    void AddLibrary(tlx::i_Library_t& a_library) override
    {
        if (m_failAddLibrary)
        {
            throw Refused("AddLibrary");
        }
        i_ResourceManager_i::AddLibrary(a_library);
    }
    void UpdateLibrary(const tlx::i_Library_t& a_library) override
    {
        // Counted before the base call, so an update that the base rejects with an exception still
        // counts.
        ++m_libUpdates;
        i_ResourceManager_i::UpdateLibrary(a_library);
    }
    void UpdateDrive(const tlx::i_Drive_t& a_drive) override
    {
        ++m_driveUpdates;
        if (m_beforeDriveUpdate)
        {
            // Runs in the caller's thread, after the count and before the write. A hook that calls
            // UpdateDrive on this servant comes back through here and runs again, so it needs its
            // own stop.
            m_beforeDriveUpdate(a_drive);
        }
        i_ResourceManager_i::UpdateDrive(a_drive);
    }
    // Runs before a whole drive record is written (another thread's change in between).
    std::function<void(const tlx::i_Drive_t&)> m_beforeDriveUpdate;
    void AddSlot(tlx::i_Slot_t& a_slot) override
    {
        ++m_slotAdds;
        i_ResourceManager_i::AddSlot(a_slot);
    }
    void AddDriveHost(tlx::i_DriveHost_t& a_host) override
    {
        if (m_failAddDriveHost)
        {
            throw Refused("AddDriveHost");
        }
        i_ResourceManager_i::AddDriveHost(a_host);
    }
    // Clears the counters alone; the failure flags and the hook stay as the test set them. The
    // three stores are separate, so call it while no update is running.
    void ResetCounts() { m_libUpdates = m_driveUpdates = m_slotAdds = 0; }
    std::atomic<int> m_libUpdates{0};
    std::atomic<int> m_driveUpdates{0};
    std::atomic<int> m_slotAdds{0};
    std::atomic<bool> m_failAddLibrary{false};
    std::atomic<bool> m_failAddDriveHost{false};
};

// A medium changer as the service daemon lists it.
inline tlx::i_Device_t hw_LibDevice(const std::string& a_vendor, const std::string& a_product,
                                    const std::string& a_serial, const std::string& a_id,
                                    uint32_t a_slots, uint32_t a_mailSlots)
{
    // Unlike hw_DriveDevice, this builder assigns no id; a test that needs one sets it on the
    // result.
    tlx::i_Device_t d{};
    d.deviceID = a_id.c_str();
    d.deviceName = "/dev/sg3";
    d.vendorID = a_vendor.c_str();
    d.productID = a_product.c_str();
    d.productSerialNumber = a_serial.c_str();
    d.productRevision = "2.1";
    d.deviceType = 8;
    d.host = "h1";
    d.mediaFamily = 3;
    d.numSlots = a_slots;
    d.numMailslots = a_mailSlots;
    d.IPAddress = "";
    return d;
}

// A tape drive as the service daemon lists it.
inline tlx::i_Device_t hw_DriveDevice()
{
    tlx::i_Device_t d{};
    d.id = 2;
    d.deviceID = "0:0:2:0";
    d.deviceName = "/dev/nst0";
    d.vendorID = "IBM";
    d.productID = "ULT3580";
    d.productSerialNumber = "DSN1";
    d.productRevision = "B1";
    d.deviceType = 1;
    d.host = "h1";
    d.mediaFamily = 3;
    d.IPAddress = "";
    return d;
}

// The drive record that already agrees with hw_DriveDevice.
inline tlx::i_Drive_t hw_Drive(const std::string& a_name, uint32_t a_caps)
{
    // The fields are copied from the device instead of being written out again, so a change in
    // hw_DriveDevice keeps the two in agreement. The names differ on each side: deviceID becomes
    // scsiID, and productRevision becomes firmwareRev.
    const tlx::i_Device_t dev = hw_DriveDevice();
    tlx::i_Drive_t d = cat_Drive(a_name, "Host", "1");
    d.drivePath = dev.deviceName;
    d.firmwareRev = dev.productRevision;
    d.scsiID = dev.deviceID;
    d.vendorID = dev.vendorID;
    d.productID = dev.productID;
    d.serialNo = dev.productSerialNumber;
    d.capabilities = a_caps;
    return d;
}

// The configuration directories are looked up beside the system one, under the parent of cfgSys.
inline std::string hw_CfgRoot(const char* a_kind)
{
    return (g_cmn.dirs.cfgSys.GetParent() + a_kind).Str();
}

// "name=last revision" for every configuration of the kind ("library", "drive"), sorted.
inline std::vector<std::string> hw_Revisions(zyn_CfgFileType_e a_kind)
{
    std::vector<std::string> out;
    DIR* d = opendir(hw_CfgRoot(a_kind == cft_DRIVE ? "drive" : "library").c_str());
    // A directory that can't be opened gives an empty list, the same answer as a kind with no
    // configurations.
    if (d == nullptr)
    {
        return out;
    }
    while (struct dirent* e = readdir(d))
    {
        const std::string name = e->d_name;
        if (name != "." && name != "..")
        {
            out.push_back(name + "=" +
                          std::to_string(cfg_Repository(a_kind, name, "").GetLastRevNum()));
        }
    }
    closedir(d);
    // readdir promises no order, so without the sort two equal repositories could compare as
    // different.
    std::sort(out.begin(), out.end());
    return out;
}

// Rec must be default-constructible and fill itself from a parsed file through Refresh; the caller
// names it explicitly, since it can't be deduced from the arguments.
template <class Rec> Rec hw_LatestCfg(zyn_CfgFileType_e a_kind, const std::string& a_name)
{
    pf_File f;
    f.Parse(cfg_Repository(a_kind, a_name, "").GetCfgFile(0));
    Rec r;
    r.Refresh(f);
    return r;
}

// Counterpart of hw_LatestCfg: the record writes itself into an empty file, which is then uploaded
// under the given name.
template <class Rec>
void hw_UploadCfg(zyn_CfgFileType_e a_kind, const std::string& a_name, const Rec& a_rec)
{
    pf_File f;
    a_rec.Revert(f, "test");
    cfg_Repository(a_kind, a_name, "").UploadCfg(f, "test");
}

// "S|category|object|text" with S one of I, W, E, C.
inline std::vector<std::string> hw_Events(const log_EventCapture& a_capture)
{
    std::vector<std::string> out;
    for (const log_Event& e : a_capture.Events())
    {
        // A status that is none of the three named ones falls through to "C".
        const char* s = e.status == evt_INFO      ? "I"
                        : e.status == evt_WARNING ? "W"
                        : e.status == evt_ERROR   ? "E"
                                                  : "C";
        out.push_back(std::string(s) + "|" + e.category + "|" + e.object + "|" + e.text);
    }
    return out;
}

// "name status options type address" of every library, in catalogue order.
inline std::vector<std::string> hw_Libraries(rm_DBThread& a_db)
{
    tlx::i_LibrarySeq_t libs;
    dbo_SelectAllLibraries(libs, a_db).Execute();
    std::vector<std::string> out;
    for (CORBA::ULong i = 0; i < libs.length(); ++i)
    {
        out.push_back(std::string(libs[i].libraryName.in()) + " " + std::to_string(libs[i].status) +
                      " " + std::to_string(libs[i].options) + " " +
                      std::to_string(libs[i].libraryType) + " " + libs[i].IPAddress.in());
    }
    return out;
}

// "library:address:type" of every slot, sorted.
inline std::vector<std::string> hw_Slots(rm_DBThread& a_db)
{
    tlx::i_SlotSeq_t slots;
    dbo_SelectAllSlots(slots, a_db).Execute();
    std::vector<std::string> out;
    for (CORBA::ULong i = 0; i < slots.length(); ++i)
    {
        out.push_back(std::string(slots[i].libraryName.in()) + ":" + slots[i].slotAddr.in() + ":" +
                      std::to_string(slots[i].slotType));
    }
    // The order is textual, not numeric: "L1:10:0" comes before "L1:2:0".
    std::sort(out.begin(), out.end());
    return out;
}

// The slots of the catalogue by library key, as the verification run collects them.
inline rm_SlotCollection_t hw_SlotCollection(rm_DBThread& a_db)
{
    tlx::i_LibrarySeq_t libs;
    dbo_SelectAllLibraries(libs, a_db).Execute();
    tlx::i_SlotSeq_t slots;
    dbo_SelectAllSlots(slots, a_db).Execute();
    rm_SlotCollection_t coll;
    for (CORBA::ULong i = 0; i < libs.length(); ++i)
    {
        // Indexing creates the entry, so a library without slots is still present, with an empty
        // vector.
        std::vector<tlx::i_Slot_t>& v = coll[libs[i].libraryKey];
        for (CORBA::ULong j = 0; j < slots.length(); ++j)
        {
            // Slots carry the library's name and not its key, hence the match by exact name. A
            // slot whose library isn't in the list is left out.
            if (std::string(slots[j].libraryName.in()) == libs[i].libraryName.in())
            {
                v.push_back(slots[j]);
            }
        }
    }
    return coll;
}

inline std::string hw_Join(const std::vector<std::string>& a_v)
{
    std::string s;
    for (const std::string& e : a_v)
    {
        // The newline goes before an element once there is text: {"a", "b"} gives "a\nb" and an
        // empty vector gives "". Leading empty elements therefore leave no blank line.
        s += (s.empty() ? "" : "\n") + e;
    }
    return s;
}
