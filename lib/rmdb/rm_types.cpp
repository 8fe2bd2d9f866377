/*
 * Converts the database library's partition and resource records to their CORBA counterparts, and
 * resources back again, and compares media. For resources, a single list of field pairs serves
 * both directions: the caller passes its own record first and the IDL record second, and the
 * function object it hands over decides which side is written. Partitions go out only, through a
 * separate hand-written list.
 */
#include "rmdb.h"

// Equal only if all fields match, keys and time stamp included; operator!= negates this result. A
// field added to the record must be added here too, or a change in it goes unnoticed.
bool rm_MediumRecord::operator==(const rm_MediumRecord& a_o) const
{
    return mediumKey == a_o.mediumKey && mediaPoolKey == a_o.mediaPoolKey &&
           libraryKey == a_o.libraryKey && slotKey == a_o.slotKey &&
           diskSubsysKey == a_o.diskSubsysKey && driveKey == a_o.driveKey &&
           barcode == a_o.barcode && barcode2 == a_o.barcode2 && status == a_o.status &&
           location == a_o.location && mediumType == a_o.mediumType &&
           mediumSerialNo == a_o.mediumSerialNo && blockSize == a_o.blockSize &&
           numOfVolumes == a_o.numOfVolumes && idxOfSysVol == a_o.idxOfSysVol &&
           sizeOfSysVol == a_o.sizeOfSysVol && currentVolume == a_o.currentVolume &&
           lastEntEjcTime == a_o.lastEntEjcTime && initDriveKey == a_o.initDriveKey &&
           mediaSetKey == a_o.mediaSetKey;
}

rm_Partition::rm_Partition()
{
    // Generate must come first, since the text is derived from the binary UUID. Convert2Corba
    // sends only that text.
    partUUID.Generate();
    partitionUUIDString = partUUID.ToString();
}

tlx::i_Partition_t rm_Partition::Convert2Corba() const
{
    tlx::i_Partition_t p;
    // The string member takes ownership of the duplicate and frees it later, so the returned
    // record does not depend on this partition's lifetime.
    p.partitionUUIDString = CORBA::string_dup(partitionUUIDString.c_str());
    p.partitionName = CORBA::string_dup(partitionName.c_str());
    p.migIdTime = migIdTime;
    // The signed value goes out as unsigned: -1 would arrive as 4294967295.
    p.migIdCount = static_cast<CORBA::ULong>(migIdCount);
    p.status = static_cast<CORBA::ULong>(status);
    p.options = static_cast<CORBA::ULong>(options);
    p.fsHost = CORBA::string_dup(fsHost.c_str());
    p.fsMountpoint = CORBA::string_dup(fsMountpoint.c_str());
    p.fsID = CORBA::string_dup(fsID.c_str());
    p.maxRecoveredFileID = static_cast<CORBA::ULong>(maxRecoveredFileID);
    p.nemlockPasswd = CORBA::string_dup(nemlockPasswd.c_str());
    p.nemlockArchEnable = nemlockArchEnable;
    p.nemlockKeyChecksum = static_cast<CORBA::ULong>(nemlockKeyChecksum);
    p.archiveKey = CORBA::string_dup(archiveKey.c_str());
    return p;
}

namespace
{

// Applies one function to every same-named field pair of the two records.
template <class A, class B, class F> void ResourceFields(A& a, B& b, F f)
{
    // A field missing from this list is skipped in both directions without an error, and its
    // target keeps the value it had.
    f(a.resNum, b.resNum);
    f(a.poolKey, b.poolKey);
    f(a.poolUUID, b.poolUUID);
    f(a.poolType, b.poolType);
    f(a.libraryName, b.libraryName);
    f(a.libraryHost, b.libraryHost);
    f(a.driveKey, b.driveKey);
    f(a.driveCtrlDevice, b.driveCtrlDevice);
    f(a.driveIndex, b.driveIndex);
    f(a.driveHost, b.driveHost);
    f(a.mediumKey, b.mediumKey);
    f(a.barcode, b.barcode);
    f(a.barcode2, b.barcode2);
    f(a.cloudVolKey, b.cloudVolKey);
    f(a.blockSize, b.blockSize);
    f(a.mediumFamily, b.mediumFamily);
    f(a.load, b.load);
    f(a.loadSlotAddr, b.loadSlotAddr);
    f(a.loadSlotType, b.loadSlotType);
    f(a.unloadSlotAddr, b.unloadSlotAddr);
    f(a.unloadSlotType, b.unloadSlotType);
    f(a.unloadBarcode, b.unloadBarcode);
    f(a.unloadBarcode2, b.unloadBarcode2);
    f(a.unloadMedVolNr, b.unloadMedVolNr);
    f(a.medVolNr, b.medVolNr);
    f(a.medVolId, b.medVolId);
    f(a.medVolType, b.medVolType);
    f(a.medEODPos, b.medEODPos);
    f(a.dssKey, b.dssKey);
    f(a.fileId, b.fileId);
    f(a.blockOffset, b.blockOffset);
    f(a.splitOffset, b.splitOffset);
    f(a.mediaSetKey, b.mediaSetKey);
    f(a.resRequested, b.resRequested);
    f(a.resAllocated, b.resAllocated);
    f(a.resAssigned, b.resAssigned);
    f(a.resBeaStarted, b.resBeaStarted);
    f(a.resProcessed, b.resProcessed);
    f(a.resReleased, b.resReleased);
    f(a.resMedOpComplete, b.resMedOpComplete);
}

struct FromIdl
{
    void operator()(rm_String& a_to, const CORBA::String_member& a_from) const
    {
        // A null pointer becomes empty text, because std::string must not be assigned from null.
        a_to = a_from.in() ? a_from.in() : "";
    }
    template <class T, class U> void operator()(T& a_to, const U& a_from) const
    {
        // Same-width numbers keep their bits.
        a_to = static_cast<T>(a_from);
    }
};

struct ToIdl
{
    void operator()(const rm_String& a_from, CORBA::String_member& a_to) const
    {
        // Copying stops at the first NUL character, so text after an embedded one is not sent.
        a_to = CORBA::string_dup(a_from.c_str());
    }
    // Takes the numbers and flags; for text the non-template overload above is the better match.
    template <class T, class U> void operator()(const T& a_from, U& a_to) const
    {
        a_to = static_cast<U>(a_from);
    }
};

} // namespace

rm_Resource_t& rm_Resource_t::operator=(const tlx::i_Resource_t& a_res)
{
    // Each field of this record is in the list, so a reused record keeps nothing from its earlier
    // contents.
    ResourceFields(*this, a_res, FromIdl());
    return *this;
}

tlx::i_Resource_t rm_Resource_t::Convert2Corba() const
{
    tlx::i_Resource_t r;
    ResourceFields(*this, r, ToIdl());
    return r;
}
