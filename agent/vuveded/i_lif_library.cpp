// Library operations of an RUZ-U10 library and the drive device maps.
#include "i_lif_impl.h"

#include "DiduServiceFacade.h"
#include "DiduServiceFacadeL30.h"
#include "oda_paths.h"
#include "vuv_system.h"

#include <dirent.h>

#include <cstring>
#include <new>
#include <sstream>
#include <vector>

namespace
{
// Bounded copy for record fields that may be filled to the last byte: it stops at the first zero
// or after a_max characters, whichever comes first.
std::string Text(const char* a_text, std::size_t a_max)
{
    return std::string(a_text, strnlen(a_text, a_max));
}

// Turns one facade slot record into its CORBA form for both GetLibSlots_ODA and GetDriveSlots_ODA.
// Each string is a fresh copy owned by the element, so the work array can go once the list is
// filled. The volume serial number is cut at 32 characters and the barcode at 24.
void Fill(tlx::i_SlotStatus_t& a_el, const tagLibCtrlSlotInfo& a_rec)
{
    a_el.slotNo = a_rec.slotNo;
    a_el.VolumeSerialNo = CORBA::string_dup(Text(a_rec.volumeSerialNo, 32).c_str());
    a_el.reserve = CORBA::string_dup(
        Text(reinterpret_cast<const char*>(a_rec.reserve), sizeof a_rec.reserve).c_str());
    a_el.barcode = CORBA::string_dup(Text(a_rec.cartridgeBarcode, 24).c_str());
    a_el.cartridgetype = CORBA::Long(a_rec.cartridgeType);
    a_el.slotstatus = CORBA::Long(a_rec.slotStatus);
}

// The device name as the map calls use it, at most 8 characters long.
std::string DevName(const tagLibCtrlDevInfo& a_dev)
{
    return Text(a_dev.deviceName, 8);
}

// A work array of a_count facade records, cleared to zero; false when it cannot be had.
template <class T> bool ClearedRecords(std::size_t a_count, std::vector<T>& a_recs)
{
    try
    {
        // An allocation failure is turned into false, so that callers answer with an error code
        // instead of letting bad_alloc leave the servant.
        a_recs.assign(a_count, T());
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    // The bytes are cleared as well, padding included, before the facade sees them. With a count
    // of 0 the vector may have no storage, so memset is skipped rather than given a null pointer.
    if (a_count > 0)
        std::memset(static_cast<void*>(a_recs.data()), 0, a_count * sizeof(T));
    return true;
}
} // namespace

CORBA::Long i_Libsdkinterface_i::GetLibInfo_ODA(CORBA::String_out VersionNo)
{
    VUV_TRACKER("GetLibInfo_ODA");
    // The out string must be valid on every return, also when the mode is not served or the facade
    // fails.
    VersionNo = CORBA::string_dup("");
    if (!m_IsL10)
        return vuv_NOT_SERVED;
    tagLibCtrlLibraryInfo info;
    std::memset(&info, 0, sizeof info);
    std::int32_t status;
    {
        // The block keeps the lock to the facade call alone; tracing and copying run after its
        // release.
        oda_MutexLock lock(m_facade_x);
        status = m_libL10->getLibraryInfo(&info);
    }
    VUV_DBG(dbg_NORM, "getLibraryInfo: " << status);
    if (status == 0)
    {
        // Assigning to a String_out only replaces the pointer, so the empty string from above has
        // to be freed first or it would leak.
        CORBA::string_free(VersionNo.ptr());
        VersionNo = CORBA::string_dup(Text(info.versionNo, sizeof info.versionNo).c_str());
    }
    return status;
}

CORBA::Long i_Libsdkinterface_i::GetLibSlotConfig_ODA(tlx::i_SlotConfig_t& a_Slotconfig)
{
    VUV_TRACKER("GetLibSlotConfig_ODA");
    if (!m_IsL10)
        return vuv_NOT_SERVED;
    tagLibCtrlSlotConfiguration c;
    std::memset(&c, 0, sizeof c);
    std::int32_t status;
    {
        oda_MutexLock lock(m_facade_x);
        status = m_libL10->getSlotConfiguration(&c);
    }
    VUV_DBG(dbg_NORM, "getSlotConfiguration: " << status);
    // On failure the caller's structure is left exactly as it came in.
    if (status != 0)
        return status;
    a_Slotconfig.carrierSlotSlotNo = c.carrierSlotSlotNo;
    a_Slotconfig.carrierSlotCounts = c.carrierSlotCounts;
    a_Slotconfig.storageSlotSlotNo = c.storageSlotSlotNo;
    a_Slotconfig.storageSlotCounts = c.storageSlotCounts;
    a_Slotconfig.ieStationSlotSlotNo = c.ieStationSlotSlotNo;
    a_Slotconfig.ieStationSlotCounts = c.ieStationSlotCounts;
    a_Slotconfig.driveSlotSlotNo = c.driveSlotSlotNo;
    a_Slotconfig.driveSlotCounts = c.driveSlotCounts;
    std::ostringstream os;
    os << "GetLibSlotConfig_ODA   storageSlotSlotNo = " << c.storageSlotSlotNo
       << "count = " << c.storageSlotCounts << "status = " << status;
    VUV_DBG(dbg_NORM, os.str());
    WriteEvent(evt_INFO, os.str());
    return status;
}

CORBA::Long i_Libsdkinterface_i::GetDriveSlots_ODA(CORBA::UShort index, CORBA::UShort count,
                                                   tlx::i_SlotStatusSeq_t_out a_updatelist)
{
    VUV_TRACKER("GetDriveSlots_ODA");
    a_updatelist = new tlx::i_SlotStatusSeq_t();
    if (!m_IsL10)
        return vuv_NOT_SERVED;
    std::vector<tagLibCtrlDriveSlotInfo> recs;
    // The array must hold as many records as the count given to the facade, since the facade fills
    // it through a bare pointer.
    if (!ClearedRecords(count, recs))
    {
        return -1;
    }
    std::int32_t status;
    {
        oda_MutexLock lock(m_facade_x);
        status = m_libL10->getDriveSlotInfo(index, count, recs.data());
    }
    VUV_DBG(dbg_NORM, "getDriveSlotInfo : " << status);
    // Any facade error becomes -1 here, whereas GetLibSlots_ODA returns the facade's own status.
    // The list stays empty in both cases.
    if (status != 0)
        return -1;
    a_updatelist->length(count);
    for (CORBA::ULong i = 0; i < count; ++i)
    {
        const tagLibCtrlSlotInfo& r = recs[i].slotInfo;
        WriteEvent(evt_INFO,
                   "Barcode = " + std::to_string(i) + "= " + vuv_Esc(Text(r.cartridgeBarcode, 24)) +
                       ", SlotStatus = " + std::to_string(i) + "= " + std::to_string(r.slotStatus));
        Fill((*a_updatelist)[i], r);
    }
    return 0;
}

CORBA::Long i_Libsdkinterface_i::GetLibSlots_ODA(CORBA::UShort index, CORBA::UShort count,
                                                 tlx::i_SlotStatusSeq_t_out a_updatelist,
                                                 CORBA::Boolean a_rescan, CORBA::UShort a_driveSlot)
{
    VUV_TRACKER("GetLibSlots_ODA");
    a_updatelist = new tlx::i_SlotStatusSeq_t();
    if (!m_IsL10)
        return vuv_NOT_SERVED;
    std::vector<tagLibCtrlSlotInfo> recs;
    if (!ClearedRecords(count, recs))
    {
        return -1;
    }
    std::int32_t status;
    {
        // Both facade calls run under one hold of the lock, so no other caller's request can come
        // between them. The library status is only traced: a failure there does not stop the slot
        // query.
        oda_MutexLock lock(m_facade_x);
        std::uint32_t word = 0;
        const std::int32_t ls = m_libL10->getLibraryStatus(word);
        VUV_DBG(dbg_NORM, "getLibraryStatus : " << ls);
        // A rescan goes through initStorageSlotInfo, the only call that uses a_driveSlot; without
        // it the argument has no effect. Both branches fill the same records, so the copying below
        // serves either.
        if (a_rescan)
        {
            VUV_DBG(dbg_NORM, "GetLibSlots_ODA before init index = " << index << "count = " << count
                                                                     << "status = " << word);
            status = m_libL10->initStorageSlotInfo(index, count, recs.data(), a_driveSlot);
        }
        else
        {
            VUV_DBG(dbg_NORM, "GetLibSlots_ODA before getstorageslot");
            status = m_libL10->getStorageSlotInfo(index, count, recs.data());
        }
    }
    if (status == 0)
    {
        a_updatelist->length(count);
        for (CORBA::ULong i = 0; i < count; ++i)
        {
            VUV_DBG(dbg_NORM, "GetLibSlots_ODA after init seNo = "
                                  << i << " = " << vuv_Esc(Text(recs[i].volumeSerialNo, 32)));
            Fill((*a_updatelist)[i], recs[i]);
            VUV_DBG(dbg_NORM, "GetLibSlots_ODA after assign seNo = "
                                  << i << " = " << vuv_Esc((*a_updatelist)[i].VolumeSerialNo.in()));
        }
    }
    return status;
}

// Common body of LockIEStation_ODA and UnLockIEStation_ODA. The flag picks the facade call and the
// wording of the log, and the facade's status is returned unchanged.
CORBA::Long i_Libsdkinterface_i::StationLock(bool a_lock)
{
    if (!m_IsL10)
        return vuv_NOT_SERVED;
    std::int32_t status;
    {
        oda_MutexLock lock(m_facade_x);
        status = a_lock ? m_libL10->lockIEStation() : m_libL10->unlockIEStation();
    }
    VUV_DBG(dbg_NORM, (a_lock ? "lockIEStation: " : "unlockIEStation: ") << status);
    WriteEvent(evt_INFO,
               (a_lock ? "LockIEStation_ODA " : "UnLockIEStation_ODA ") + std::to_string(status));
    return status;
}

CORBA::Long i_Libsdkinterface_i::LockIEStation_ODA()
{
    VUV_TRACKER("LockIEStation_ODA");
    return StationLock(true);
}

CORBA::Long i_Libsdkinterface_i::UnLockIEStation_ODA()
{
    VUV_TRACKER("UnLockIEStation_ODA");
    return StationLock(false);
}

CORBA::Long i_Libsdkinterface_i::GetLibraryStatus_ODA(CORBA::ULong& a_status)
{
    VUV_TRACKER("GetLibraryStatus_ODA");
    if (!m_IsL10)
        return vuv_NOT_SERVED;
    std::uint32_t word = 0;
    std::int32_t status;
    {
        oda_MutexLock lock(m_facade_x);
        status = m_libL10->getLibraryStatus(word);
    }
    VUV_DBG(dbg_NORM, "getLibraryStatus: " << status);
    // Assigned even when the call fails; word starts at 0, so the caller never receives an
    // uninitialized value. The return value, not this word, tells whether the query worked.
    a_status = word;
    WriteEvent(evt_INFO, "Library Status: " + std::to_string(status));
    return status;
}

CORBA::Long i_Libsdkinterface_i::SetSlotStatus_ODA(const tlx::i_SlotStatusSeq_t& slotseq)
{
    VUV_TRACKER("SetSlotStatus_ODA");
    if (!m_IsL10)
        return vuv_NOT_SERVED;
    const CORBA::ULong n = slotseq.length();
    // The facade takes a 16-bit count; a longer list cannot be handed over whole.
    if (n > 0xFFFF)
        return 1;
    std::vector<tagLibCtrlSlotInfo> recs;
    if (!ClearedRecords(n, recs))
    {
        VUV_DBG(dbg_NORM, "slotInfo == NULL");
        return 1;
    }
    // Only the slot number and the status are taken from the caller; the other fields of each
    // record stay zero from ClearedRecords. The cast reverses the one in Fill, which hands the
    // status out as a signed Long.
    for (CORBA::ULong i = 0; i < n; ++i)
    {
        recs[i].slotNo = slotseq[i].slotNo;
        recs[i].slotStatus = std::uint32_t(slotseq[i].slotstatus);
    }
    oda_MutexLock lock(m_facade_x);
    return m_libL10->setIEStationSlotInfo(std::uint16_t(n), recs.data());
}

// Finds the drive of the stand-alone mode by scanning the device directory for a name that starts
// with "ODA-", and fills exactly one record. The first match in directory order wins and ends the
// scan. It returns -1 when there is no match, the directory cannot be opened or an exception is
// caught.
CORBA::Long i_Libsdkinterface_i::getKVLDeviceMap(tagLibCtrlDevInfo* dev)
{
    VUV_TRACKER("getKVLDeviceMap");
    try
    {
        if (DIR* d = ::opendir(oda_Path("/dev").c_str()))
        {
            while (dirent* e = ::readdir(d))
            {
                if (std::strncmp(e->d_name, "ODA-", 4) != 0)
                    continue;
                // Clearing first matters because strncpy adds no closing zero when it copies all 3
                // characters. An entry "ODA-sdb" gives the device name "sdb".
                std::memset(dev->deviceName, 0, sizeof dev->deviceName);
                std::strncpy(dev->deviceName, e->d_name + 4, 3);
                dev->slotNo = 65535;
                ::closedir(d);
                return 0;
            }
            ::closedir(d);
        }
    }
    catch (...)
    {
        WriteEvent(evt_INFO, "Exception occured while checking for ODA drive.");
        VUV_DBG(dbg_NORM, "Exception occured while checking for ODA drive");
    }
    WriteEvent(evt_INFO, "No Drives Found in /dev/ODA-");
    VUV_DBG(dbg_NORM, "No Drives Found in /dev/ODA-");
    return -1;
}

CORBA::Long i_Libsdkinterface_i::GetDrivename_ODA(tlx::i_driveNameSeq_t_out a_driveSeq)
{
    VUV_TRACKER("GetDrivename_ODA");
    a_driveSeq = new tlx::i_driveNameSeq_t();
    if (!m_IsL10 && !m_isKVL && !m_libL30)
        return vuv_NOT_SERVED;
    std::int32_t status = -1;
    unsigned count = 0;
    if (m_IsL10)
    {
        tagLibCtrlSlotConfiguration c;
        std::memset(&c, 0, sizeof c);
        // Held to the end of this branch only. It has to be released before the device map is
        // read, because the lock is taken again there.
        oda_MutexLock lock(m_facade_x);
        status = m_libL10->getSlotConfiguration(&c);
        // When the configuration cannot be read, two drives are assumed and the device map is
        // still tried.
        count = status == 0 ? c.driveSlotCounts : 2;
    }
    else if (m_isKVL)
        count = 1;
    WriteEvent(evt_INFO, "Drive count= " + std::to_string(count));
    VUV_DBG(dbg_NORM, "GetDrivename_ODA count= " << count);
    std::vector<tagLibCtrlDevInfo> recs;
    if (!ClearedRecords(count, recs))
    {
        VUV_DBG(dbg_NORM, "driveInfo == NULL");
        return -1;
    }
    // Reset because the configuration call may have left 0. If the device map is then not read,
    // the old value would pass for success and cleared records would be handed out as drives.
    status = -1;
    if (m_IsL10 && count > 0)
    {
        oda_MutexLock lock(m_facade_x);
        // The facade fills one record per drive slot of its fixed layout.
        if (count >= Didu::DiduServiceFacade::DRIVE_SLOT_COUNTS)
            status = m_libL10->getDeviceMap(recs.data());
    }
    else if (m_isKVL)
        status = getKVLDeviceMap(recs.data());
    if (status != 0)
    {
        WriteEvent(evt_INFO, "Failed to get ODA drive name.");
        return -1;
    }
    a_driveSeq->length(count);
    for (unsigned i = 0; i < count; ++i)
    {
        const std::string name = DevName(recs[i]);
        WriteEvent(evt_INFO,
                   "Device = " + vuv_Esc(name) + ", Slot = " + std::to_string(recs[i].slotNo));
        VUV_DBG(dbg_NORM,
                "GetDrivename_ODA devname= " << vuv_Esc(name) << "slotNo = " << recs[i].slotNo);
        tlx::i_driveName_t& el = (*a_driveSeq)[i];
        el.slotNo = recs[i].slotNo;
        el.deviceName = CORBA::string_dup(name.c_str());
        // The name is checked before it is joined to "/dev/", so a name that fails the check is
        // never looked up and gets an empty sgDeviceName. For "sdb" the lookup is made with
        // "/dev/sdb".
        const std::string sg = vuv_IsNamePart(name) ? vuv_GenericOf("/dev/" + name) : "";
        el.sgDeviceName = CORBA::string_dup(sg.c_str());
        if (!sg.empty())
            WriteEvent(evt_INFO, ", sg Device = " + sg);
    }
    return 0;
}

CORBA::Long i_Libsdkinterface_i::GetL30DeviceMap(tlx::i_driveNameSeq_t_out a_driveSeq,
                                                 CORBA::UShort NoOfDrive)
{
    VUV_TRACKER("GetL30DeviceMap");
    a_driveSeq = new tlx::i_driveNameSeq_t();
    // The facade takes the drive count as 8 bits. A count of 256 would be cut to 0 by the cast
    // below, so anything above 255 is refused.
    if (!m_libL30 || NoOfDrive > 255)
        return -1;
    std::vector<tagLibCtrlDevInfo> recs;
    if (!ClearedRecords(NoOfDrive, recs))
        return -1;
    std::int32_t status = -1;
    // Up to ten attempts with a pause after each failed one. An exception from the facade counts
    // as a failed attempt, so it neither ends the retries nor reaches the caller. The RUZ-U10
    // facade lock is not needed here, as another facade is called.
    for (int attempt = 0; attempt < 10; ++attempt)
    {
        try
        {
            status = m_libL30->getDeviceMap(recs.data(), std::uint8_t(NoOfDrive));
        }
        catch (...)
        {
            status = -1;
        }
        VUV_DBG(dbg_NORM, "GetL30DeviceMap result = " << status);
        if (status == 0)
            break;
        vuv_Pause(10);
    }
    if (status != 0)
        return -1;
    a_driveSeq->length(NoOfDrive);
    for (unsigned i = 0; i < NoOfDrive; ++i)
    {
        const std::string name = DevName(recs[i]);
        WriteEvent(evt_INFO, "DeviceMap devname= " + vuv_Esc(name) +
                                 ", slotNo = " + std::to_string(recs[i].slotNo));
        VUV_DBG(dbg_NORM,
                "GetL30DeviceMap devname= " << vuv_Esc(name) << ",slotNo = " << recs[i].slotNo);
        VUV_DBG(dbg_NORM, "GetL30DeviceMap driveInfo devname= " << vuv_Esc(name));
        tlx::i_driveName_t& el = (*a_driveSeq)[i];
        el.slotNo = recs[i].slotNo;
        el.deviceName = CORBA::string_dup(name.c_str());
        // Set for every element first, so the field holds a valid string also when the slot lies
        // outside the range or no generic device is found.
        el.sgDeviceName = CORBA::string_dup("");
        // Only slots 1001 to 1029, both ends included, get a generic device lookup; a drive
        // reported in slot 1030 keeps the empty name.
        if (recs[i].slotNo >= 1001 && recs[i].slotNo <= 1029)
        {
            const std::string sg = vuv_GenericOf(name);
            if (!sg.empty())
            {
                el.sgDeviceName = CORBA::string_dup(sg.c_str());
                WriteEvent(evt_INFO, ", Generic devname= " + sg);
                VUV_DBG(dbg_NORM, "Generic devname= " << sg);
            }
        }
    }
    return 0;
}
