/*
 * Turns the CORBA records exchanged over IPC into readable multi-line text, sets two of those
 * records to a defined start state, and loads a file into a data block. Each struct formatter
 * writes the record's type name to a local string stream, then hands the members to the small
 * helpers in the unnamed namespace, which own the line layout and keep secret values out of the
 * text. The list and position formatters build on the single-record ones, and two name tables
 * translate job types and completion statuses. The functions share no mutable state, so they can
 * be called in any order.
 */
#include "ipc_log.h"

#include <cstring>
#include <sstream>

#include "cmn.h"

// Points to a string literal with static storage, so it must not be freed or handed to anything
// that takes ownership. A const pointer at namespace scope has internal linkage unless an earlier
// declaration says extern, so any such declaration has to be seen before this line.
const char* const ipc_nilStr = "";

namespace
{

// Catches the values that the two overloads below don't take, mainly numbers and enums, and relies
// on the type having a stream operator. A CORBA string member passed without a cast would also
// land here, because the template matches it exactly while the text overload needs a conversion.
// That is why the callers cast such members to const char*.
template <typename T> void Field(std::ostringstream& a_os, const char* a_name, const T& a_value)
{
    // The line break comes before the field, not after it, so a finished record has no trailing
    // newline and a caller can append its own separator. The two leading spaces set fields apart
    // from the type name above them.
    a_os << "\n  " << a_name << ": " << a_value;
}

// Chosen over the template for const char* arguments, since a non-template function wins when both
// match equally well. The quotes make leading or trailing blanks in a text value visible: a host
// of "h1 " gives "host: 'h1 '".
void Field(std::ostringstream& a_os, const char* a_name, const char* a_value)
{
    // Streaming a null char pointer is undefined behaviour, so null is replaced first. Null and
    // empty text therefore look the same in the log, both as ''.
    a_os << "\n  " << a_name << ": '" << (a_value ? a_value : "") << "'";
}

// Takes text that is already formatted, such as the names returned by LogJobType and
// LogCompletionStatus, and leaves out the quotes so that a decoded name isn't mistaken for a
// string stored in the record.
void Field(std::ostringstream& a_os, const char* a_name, const std::string& a_value)
{
    a_os << "\n  " << a_name << ": " << a_value;
}

// Secrets show whether they are set, never their value.
void Secret(std::ostringstream& a_os, const char* a_name, bool a_set)
{
    // Takes only a bool, so the secret itself never gets into this function. Callers work out the
    // flag with IsEmpty; passing such a member to Field instead would print its content.
    a_os << "\n  " << a_name << ": " << (a_set ? "<set>" : "<empty>");
}

// Needed next to the template below because a CORBA string member is tested through its pointer
// and not through a length() call. As a non-template it is preferred for this type.
bool IsEmpty(const CORBA::String_member& a_s)
{
    // The null test must stay first, as the second half dereferences the pointer. Only the first
    // character is looked at, so the cost doesn't depend on the length of the string.
    return !a_s.in() || !*a_s.in();
}

// Handles sequence members such as nlKey, and works for any type with a length() method. Only the
// element count matters: a key made up entirely of zero bytes still counts as set.
template <typename S> bool IsEmpty(const S& a_seq)
{
    return a_seq.length() == 0;
}

} // namespace

// The fields are listed by hand, here and in the other record formatters. A member added to the
// struct shows up in the log only after a matching line is added, and the compiler gives no hint
// when it is forgotten.
std::string ipc_Log::LogJobParams(const tlx::i_JobParams& a_rec)
{
    std::ostringstream os;
    os << "i_JobParams:";
    Field(os, "jobID", a_rec.jobID);
    Field(os, "migID", a_rec.migID);
    Field(os, "jobPriority", a_rec.jobPriority);
    Field(os, "priorityModifier", a_rec.priorityModifier);
    Field(os, "partName", static_cast<const char*>(a_rec.partName));
    Field(os, "partUUID", static_cast<const char*>(a_rec.partUUID));
    Field(os, "partOptions", a_rec.partOptions);
    // The name comes back as a std::string and is printed without quotes, for example "jobType:
    // MIGRATION" for value 2.
    Field(os, "jobType", LogJobType(a_rec.jobType));
    // There is no name table for this enum here, so the cast prints its numeric value. The same
    // goes for status below.
    Field(os, "bufType", static_cast<long>(a_rec.bufType));
    Field(os, "bufId", a_rec.bufId);
    Field(os, "startTime", a_rec.startTime);
    Field(os, "phase", a_rec.phase);
    Field(os, "copies", a_rec.copies);
    Field(os, "status", static_cast<long>(a_rec.status));
    return os.str();
}

// Formats one resource as a self-contained block. LogResources calls it for each element, so a
// change of layout here changes the list output too.
std::string ipc_Log::LogResource(const tlx::i_Resource_t& a_rec)
{
    std::ostringstream os;
    os << "i_Resource_t:";
    Field(os, "resNum", a_rec.resNum);
    Field(os, "poolKey", a_rec.poolKey);
    Field(os, "poolUUID", static_cast<const char*>(a_rec.poolUUID));
    Field(os, "poolType", a_rec.poolType);
    Field(os, "libraryName", static_cast<const char*>(a_rec.libraryName));
    Field(os, "libraryHost", static_cast<const char*>(a_rec.libraryHost));
    Field(os, "driveKey", a_rec.driveKey);
    Field(os, "driveCtrlDevice", static_cast<const char*>(a_rec.driveCtrlDevice));
    Field(os, "driveIndex", static_cast<const char*>(a_rec.driveIndex));
    Field(os, "driveHost", static_cast<const char*>(a_rec.driveHost));
    Field(os, "mediumKey", a_rec.mediumKey);
    Field(os, "barcode", static_cast<const char*>(a_rec.barcode));
    Field(os, "barcode2", static_cast<const char*>(a_rec.barcode2));
    Field(os, "cloudVolKey", a_rec.cloudVolKey);
    Field(os, "blockSize", a_rec.blockSize);
    Field(os, "mediumFamily", a_rec.mediumFamily);
    // The two literals have different array lengths, so the conditional yields a const char* and
    // the text overload is picked. Booleans thus appear as quoted words, "load: 'true'", rather
    // than in whatever form the stream gives the CORBA boolean type.
    Field(os, "load", a_rec.load ? "true" : "false");
    Field(os, "loadSlotAddr", static_cast<const char*>(a_rec.loadSlotAddr));
    Field(os, "loadSlotType", a_rec.loadSlotType);
    Field(os, "unloadSlotAddr", static_cast<const char*>(a_rec.unloadSlotAddr));
    Field(os, "unloadSlotType", a_rec.unloadSlotType);
    Field(os, "unloadBarcode", static_cast<const char*>(a_rec.unloadBarcode));
    Field(os, "unloadBarcode2", static_cast<const char*>(a_rec.unloadBarcode2));
    Field(os, "unloadMedVolNr", a_rec.unloadMedVolNr);
    Field(os, "medVolNr", a_rec.medVolNr);
    Field(os, "medVolId", static_cast<const char*>(a_rec.medVolId));
    Field(os, "medVolType", a_rec.medVolType);
    Field(os, "medEODPos", a_rec.medEODPos);
    Field(os, "dssKey", a_rec.dssKey);
    Field(os, "fileId", a_rec.fileId);
    Field(os, "blockOffset", a_rec.blockOffset);
    Field(os, "splitOffset", a_rec.splitOffset);
    Field(os, "mediaSetKey", a_rec.mediaSetKey);
    // These flags are printed one by one and not folded into a single state, so a combination that
    // doesn't fit together can still be seen in the log.
    Field(os, "resRequested", a_rec.resRequested ? "true" : "false");
    Field(os, "resAllocated", a_rec.resAllocated ? "true" : "false");
    Field(os, "resAssigned", a_rec.resAssigned ? "true" : "false");
    Field(os, "resReleased", a_rec.resReleased ? "true" : "false");
    Field(os, "resBeaStarted", a_rec.resBeaStarted ? "true" : "false");
    Field(os, "resProcessed", a_rec.resProcessed ? "true" : "false");
    Field(os, "resMedOpComplete", a_rec.resMedOpComplete ? "true" : "false");
    return os.str();
}

std::string ipc_Log::LogLibrary(const tlx::i_Library_t& a_rec)
{
    std::ostringstream os;
    os << "i_Library_t:";
    Field(os, "libraryKey", a_rec.libraryKey);
    Field(os, "libraryName", static_cast<const char*>(a_rec.libraryName));
    // Streamed as stored, without translation to a name. LogCompletionStatus must not be used for
    // it without checking, since its table belongs to a different enum.
    Field(os, "status", a_rec.status);
    Field(os, "host", static_cast<const char*>(a_rec.host));
    Field(os, "controlDevice", static_cast<const char*>(a_rec.controlDevice));
    Field(os, "libraryType", a_rec.libraryType);
    Field(os, "mediaFamily", a_rec.mediaFamily);
    Field(os, "capabilities", a_rec.capabilities);
    // The time members are written as the record holds them, with no conversion to a calendar
    // date. The same is true of the time members in the other records.
    Field(os, "auditTime", a_rec.auditTime);
    Field(os, "mediaAccessTime", a_rec.mediaAccessTime);
    Field(os, "mediaXChgTime", a_rec.mediaXChgTime);
    Field(os, "options", a_rec.options);
    Field(os, "loadNr", a_rec.loadNr);
    Field(os, "unloadNr", a_rec.unloadNr);
    Field(os, "productID", static_cast<const char*>(a_rec.productID));
    Field(os, "serialNo", static_cast<const char*>(a_rec.serialNo));
    Field(os, "vendorID", static_cast<const char*>(a_rec.vendorID));
    Field(os, "firmwareRev", static_cast<const char*>(a_rec.firmwareRev));
    Field(os, "scsiID", static_cast<const char*>(a_rec.scsiID));
    Field(os, "IPAddress", static_cast<const char*>(a_rec.IPAddress));
    return os.str();
}

std::string ipc_Log::LogDrive(const tlx::i_Drive_t& a_rec)
{
    std::ostringstream os;
    os << "i_Drive_t:";
    Field(os, "driveKey", a_rec.driveKey);
    Field(os, "libraryName", static_cast<const char*>(a_rec.libraryName));
    Field(os, "driveName", static_cast<const char*>(a_rec.driveName));
    Field(os, "status", a_rec.status);
    Field(os, "driveIndex", static_cast<const char*>(a_rec.driveIndex));
    Field(os, "mediaFamily", a_rec.mediaFamily);
    Field(os, "capabilities", a_rec.capabilities);
    Field(os, "dataThroughput", a_rec.dataThroughput);
    Field(os, "loadTime", a_rec.loadTime);
    Field(os, "unloadTime", a_rec.unloadTime);
    Field(os, "aveSeekTime", a_rec.aveSeekTime);
    Field(os, "rewindTime", a_rec.rewindTime);
    Field(os, "usageCount", a_rec.usageCount);
    Field(os, "cleanNr", a_rec.cleanNr);
    Field(os, "lastClean", a_rec.lastClean);
    Field(os, "options", a_rec.options);
    Field(os, "firmwareRev", static_cast<const char*>(a_rec.firmwareRev));
    Field(os, "scsiID", static_cast<const char*>(a_rec.scsiID));
    Field(os, "vendorID", static_cast<const char*>(a_rec.vendorID));
    Field(os, "productID", static_cast<const char*>(a_rec.productID));
    Field(os, "serialNo", static_cast<const char*>(a_rec.serialNo));
    Field(os, "drivePath", static_cast<const char*>(a_rec.drivePath));
    return os.str();
}

std::string ipc_Log::LogDriveHost(const tlx::i_DriveHost_t& a_rec)
{
    std::ostringstream os;
    os << "i_DriveHost_t:";
    Field(os, "host", static_cast<const char*>(a_rec.host));
    Field(os, "driveName", static_cast<const char*>(a_rec.driveName));
    Field(os, "controlDevice", static_cast<const char*>(a_rec.controlDevice));
    return os.str();
}

std::string ipc_Log::LogDSS(const tlx::i_DiskSubsys_t& a_rec)
{
    std::ostringstream os;
    os << "i_DiskSubsys_t:";
    Field(os, "diskSubsysKey", a_rec.diskSubsysKey);
    Field(os, "diskSubsysName", static_cast<const char*>(a_rec.diskSubsysName));
    Field(os, "host", static_cast<const char*>(a_rec.host));
    Field(os, "diskSubsysType", a_rec.diskSubsysType);
    Field(os, "status", a_rec.status);
    return os.str();
}

std::string ipc_Log::LogSlot(const tlx::i_Slot_t& a_rec)
{
    std::ostringstream os;
    os << "i_Slot_t:";
    Field(os, "slotKey", a_rec.slotKey);
    Field(os, "libraryName", static_cast<const char*>(a_rec.libraryName));
    Field(os, "slotAddr", static_cast<const char*>(a_rec.slotAddr));
    Field(os, "slotType", a_rec.slotType);
    Field(os, "status", a_rec.status);
    return os.str();
}

std::string ipc_Log::LogMediaPool(const tlx::i_MediaPool_t& a_rec)
{
    std::ostringstream os;
    os << "i_MediaPool_t:";
    Field(os, "mediaPoolKey", a_rec.mediaPoolKey);
    Field(os, "mediaPoolName", static_cast<const char*>(a_rec.mediaPoolName));
    Field(os, "poolUUIDString", static_cast<const char*>(a_rec.poolUUIDString));
    Field(os, "mediaFamily", a_rec.mediaFamily);
    Field(os, "mediaPoolType", a_rec.mediaPoolType);
    Field(os, "partitionUUIDString", static_cast<const char*>(a_rec.partitionUUIDString));
    Field(os, "maxMediaAge", a_rec.maxMediaAge);
    Field(os, "maxNrReadWrite", a_rec.maxNrReadWrite);
    Field(os, "blockSize", a_rec.blockSize);
    Field(os, "numOfVolumes", a_rec.numOfVolumes);
    Field(os, "sysVolLocation", a_rec.sysVolLocation);
    Field(os, "sizeOfSysVol", a_rec.sizeOfSysVol);
    Field(os, "sizeOfVolume", a_rec.sizeOfVolume);
    Field(os, "offlinePolicy", a_rec.offlinePolicy);
    Field(os, "status", a_rec.status);
    Field(os, "options", a_rec.options);
    Field(os, "sourceLibrary", static_cast<const char*>(a_rec.sourceLibrary));
    return os.str();
}

std::string ipc_Log::LogMedium(const tlx::i_Medium_t& a_rec)
{
    std::ostringstream os;
    os << "i_Medium_t:";
    Field(os, "mediumKey", a_rec.mediumKey);
    Field(os, "poolUUIDString", static_cast<const char*>(a_rec.poolUUIDString));
    Field(os, "libraryName", static_cast<const char*>(a_rec.libraryName));
    Field(os, "slotAddr", static_cast<const char*>(a_rec.slotAddr));
    Field(os, "slotType", a_rec.slotType);
    Field(os, "diskSubsysName", static_cast<const char*>(a_rec.diskSubsysName));
    Field(os, "driveName", static_cast<const char*>(a_rec.driveName));
    Field(os, "barcode", static_cast<const char*>(a_rec.barcode));
    Field(os, "barcode2", static_cast<const char*>(a_rec.barcode2));
    Field(os, "status", a_rec.status);
    Field(os, "location", static_cast<const char*>(a_rec.location));
    Field(os, "mediumType", a_rec.mediumType);
    Field(os, "mediumSerialNo", static_cast<const char*>(a_rec.mediumSerialNo));
    Field(os, "blockSize", a_rec.blockSize);
    Field(os, "numOfVolumes", a_rec.numOfVolumes);
    Field(os, "idxOfSysVol", a_rec.idxOfSysVol);
    Field(os, "sizeOfSysVol", a_rec.sizeOfSysVol);
    Field(os, "currentVolume", a_rec.currentVolume);
    Field(os, "lastEntEjcTime", a_rec.lastEntEjcTime);
    Field(os, "initDriveName", static_cast<const char*>(a_rec.initDriveName));
    Field(os, "mediaSetKey", a_rec.mediaSetKey);
    return os.str();
}

std::string ipc_Log::LogMediumVol(const tlx::i_MediumVol_t& a_rec)
{
    std::ostringstream os;
    os << "i_MediumVol_t:";
    Field(os, "mediumBarcode", static_cast<const char*>(a_rec.mediumBarcode));
    Field(os, "mediumBarcode2", static_cast<const char*>(a_rec.mediumBarcode2));
    Field(os, "medVolNr", a_rec.medVolNr);
    Field(os, "medVolId", static_cast<const char*>(a_rec.medVolId));
    Field(os, "status", a_rec.status);
    Field(os, "volType", a_rec.volType);
    Field(os, "volUsed", a_rec.volUsed);
    Field(os, "volSize", a_rec.volSize);
    Field(os, "accessNr", a_rec.accessNr);
    Field(os, "writeNr", a_rec.writeNr);
    Field(os, "owriteNr", a_rec.owriteNr);
    Field(os, "initTime", a_rec.initTime);
    Field(os, "closeTime", a_rec.closeTime);
    Field(os, "accessTime", a_rec.accessTime);
    Field(os, "writeTime", a_rec.writeTime);
    Field(os, "owriteTime", a_rec.owriteTime);
    Field(os, "lastVerification", a_rec.lastVerification);
    Field(os, "udoID", static_cast<const char*>(a_rec.udoID));
    Field(os, "endOfData", a_rec.endOfData);
    Field(os, "lastRequestTime", a_rec.lastRequestTime);
    // The cast fixes the type that reaches the template as double. The stream keeps its default
    // precision of six significant digits, so 0.12345678 is logged as 0.123457.
    Field(os, "pReadRetryRate", static_cast<double>(a_rec.pReadRetryRate));
    Field(os, "pWriteRelocRate", static_cast<double>(a_rec.pWriteRelocRate));
    Field(os, "volLocked", a_rec.volLocked ? "true" : "false");
    return os.str();
}

std::string ipc_Log::LogMediaSet(const tlx::i_MediaSet_t& a_rec)
{
    std::ostringstream os;
    os << "i_MediaSet_t:";
    Field(os, "mediaSetKey", a_rec.mediaSetKey);
    Field(os, "mediaSetId", static_cast<const char*>(a_rec.mediaSetId));
    Field(os, "mediaPoolKey", a_rec.mediaPoolKey);
    Field(os, "status", a_rec.status);
    Field(os, "barcode", static_cast<const char*>(a_rec.barcode));
    return os.str();
}

std::string ipc_Log::LogPartition(const tlx::i_Partition_t& a_rec)
{
    std::ostringstream os;
    os << "i_Partition_t:";
    Field(os, "partitionUUIDString", static_cast<const char*>(a_rec.partitionUUIDString));
    Field(os, "partitionName", static_cast<const char*>(a_rec.partitionName));
    Field(os, "migIdTime", a_rec.migIdTime);
    Field(os, "migIdCount", a_rec.migIdCount);
    Field(os, "status", a_rec.status);
    Field(os, "options", a_rec.options);
    Field(os, "fsHost", static_cast<const char*>(a_rec.fsHost));
    Field(os, "fsMountpoint", static_cast<const char*>(a_rec.fsMountpoint));
    Field(os, "fsID", static_cast<const char*>(a_rec.fsID));
    Field(os, "maxRecoveredFileID", a_rec.maxRecoveredFileID);
    // Only whether a password is present is logged. The negation matters: Secret expects true for
    // a value that is set, whereas IsEmpty reports the opposite.
    Secret(os, "nemlockPasswd", !IsEmpty(a_rec.nemlockPasswd));
    Field(os, "nemlockArchEnable", a_rec.nemlockArchEnable ? "true" : "false");
    Field(os, "nemlockKeyChecksum", a_rec.nemlockKeyChecksum);
    // Goes through IsEmpty as well, so the log can show that a key exists without showing any of
    // its bytes.
    Secret(os, "archiveKey", !IsEmpty(a_rec.archiveKey));
    return os.str();
}

std::string ipc_Log::LogCloudVolume(const tlx::i_CloudVolume_t& a_rec)
{
    std::ostringstream os;
    os << "i_CloudVolume_t:";
    Field(os, "cloudVolKey", a_rec.cloudVolKey);
    Field(os, "poolKey", a_rec.poolKey);
    Field(os, "cloudVolUUID", static_cast<const char*>(a_rec.cloudVolUUID));
    Field(os, "providerId", a_rec.providerId);
    return os.str();
}

std::string ipc_Log::LogCloudProvider(const tlx::i_CloudProvider_t& a_rec)
{
    std::ostringstream os;
    os << "i_CloudProvider_t:";
    Field(os, "cloudKey", a_rec.cloudKey);
    Field(os, "vendorid", a_rec.vendorid);
    Field(os, "type", a_rec.type);
    Field(os, "UUIDString", static_cast<const char*>(a_rec.UUIDString));
    Field(os, "name", static_cast<const char*>(a_rec.name));
    Field(os, "status", static_cast<long>(a_rec.status));
    Field(os, "username", static_cast<const char*>(a_rec.username));
    Secret(os, "password", !IsEmpty(a_rec.password));
    // The parameters are masked just like the password, while the user name above is logged in
    // full. Anyone who needs to see a single parameter has to pick it out explicitly rather than
    // switch this line to Field.
    Secret(os, "params", !IsEmpty(a_rec.params));
    Field(os, "avgUpload", a_rec.avgUpload);
    Field(os, "avgDownload", a_rec.avgDownload);
    return os.str();
}

std::string ipc_Log::LogNlKeyItem(const tlx::i_nlKeyItem_t& a_rec)
{
    std::ostringstream os;
    os << "i_nlKeyItem_t:";
    Field(os, "partName", static_cast<const char*>(a_rec.partName));
    Secret(os, "password", !IsEmpty(a_rec.password));
    Field(os, "partId", static_cast<const char*>(a_rec.partId));
    Field(os, "archEnable", a_rec.archEnable ? "true" : "false");
    Field(os, "systEnable", a_rec.systEnable ? "true" : "false");
    // Logged separately from the nlKey line below, which is derived from the length of the key
    // sequence. Having both shows whether the flag and the key data agree.
    Field(os, "keyIsSet", a_rec.keyIsSet ? "true" : "false");
    // nlKey is a sequence, so the template version of IsEmpty applies. After NlKeyItemInit its
    // length is 0 and this prints "<empty>".
    Secret(os, "nlKey", !IsEmpty(a_rec.nlKey));
    return os.str();
}

std::string ipc_Log::LogHWOperation(const tlx::i_HWOperation_t& a_rec)
{
    std::ostringstream os;
    os << "i_HWOperation_t:";
    Field(os, "operation", a_rec.operation);
    Field(os, "originCtrlDevice", static_cast<const char*>(a_rec.originCtrlDevice));
    Field(os, "SCSIOperation", a_rec.SCSIOperation);
    // Decoded to a name, unlike the sense values that follow, which are streamed as they are
    // stored.
    Field(os, "status", LogCompletionStatus(a_rec.status));
    Field(os, "senseKey", a_rec.senseKey);
    Field(os, "asc", a_rec.asc);
    Field(os, "ascq", a_rec.ascq);
    Field(os, "driveCtrlDevice", static_cast<const char*>(a_rec.driveCtrlDevice));
    Field(os, "hwId", static_cast<const char*>(a_rec.hwId));
    Field(os, "barcode", static_cast<const char*>(a_rec.barcode));
    Field(os, "driveName", static_cast<const char*>(a_rec.driveName));
    // As in LogMediumVol, the rates are passed as double and come out with at most six significant
    // digits.
    Field(os, "powerConsumptionRatio", static_cast<double>(a_rec.powerConsumptionRatio));
    Field(os, "readRetryRate", static_cast<double>(a_rec.readRetryRate));
    Field(os, "writeRelocRate", static_cast<double>(a_rec.writeRelocRate));
    Field(os, "temperature", a_rec.temperature);
    Field(os, "libraryKey", a_rec.libraryKey);
    Field(os, "driveKey", a_rec.driveKey);
    Field(os, "mediumKey", a_rec.mediumKey);
    Field(os, "mediumFamily", a_rec.mediumFamily);
    Field(os, "medVolNr", a_rec.medVolNr);
    Field(os, "blockOffset", a_rec.blockOffset);
    Field(os, "time", a_rec.time);
    return os.str();
}
// Writes a header with the element count and then one LogResource block per element. An empty list
// gives just "i_ResourceList_t: 0 resource(s)", so the log still shows that a list was there.
std::string ipc_Log::LogResources(const tlx::i_ResourceList_t& a_list)
{
    std::ostringstream os;
    os << "i_ResourceList_t: " << a_list.length() << " resource(s)";
    // The index has the same unsigned type as length(), which avoids a signed and unsigned
    // comparison. Each block is preceded by a newline, so the result doesn't end with one.
    for (CORBA::ULong i = 0; i < a_list.length(); ++i)
        os << "\n" << LogResource(a_list[i]);
    return os.str();
}

// Unlike the record formatters, this gives a single line with no type name and no line breaks.
// LogCopiesPosition depends on that when it puts a position behind its own "copy ... split ..."
// prefix.
std::string ipc_Log::LogMediumPos(const tlx::i_MediumPos_t& a_pos)
{
    std::ostringstream os;
    os << "dataType " << a_pos.dataType;
    // The position is a CORBA union, and only the member selected by its discriminator may be
    // read. This test therefore has to come before either accessor is called.
    if (a_pos.position._d() == tlx::i_Sector)
    {
        const tlx::i_SectorPos_t& s = a_pos.position.sectorPos();
        os << " sector medium " << s.mediumKey << " vol " << s.medVolNum << " block "
           << s.blockOffset;
    }
    else
    {
        // Reached for every discriminator value other than i_Sector. If the union gains another
        // arm, it needs its own branch, or it would be read here as a cloud position.
        const tlx::i_CloudPos_t& c = a_pos.position.cloudPos();
        os << " cloud volume " << c.cloudVolKey << " block " << c.blockNumber << " container "
           << c.containerSize;
    }
    // Common to both kinds of position, and written as offset plus size: a split that starts at
    // 4096 and is 512 long appears as "split 4096+512".
    os << " split " << a_pos.splitOffset << "+" << a_pos.splitSize;
    return os.str();
}

// Flattens a sequence of sequences: the outer index is the copy, the inner one the split within
// that copy. Both are printed counting from zero, so the first line reads "copy 0 split 0".
std::string ipc_Log::LogCopiesPosition(const tlx::i_CopiesPos_v_t& a_copies)
{
    std::ostringstream os;
    // Counts copies, not splits, so the number can differ from the number of lines that follow.
    // Two copies with three splits each give "2 cop(ies)" and six lines.
    os << "i_CopiesPos_v_t: " << a_copies.length() << " cop(ies)";
    // A copy without splits adds no line of its own. It can be noticed only by its missing index
    // or by comparing with the count in the header.
    for (CORBA::ULong i = 0; i < a_copies.length(); ++i)
        for (CORBA::ULong j = 0; j < a_copies[i].length(); ++j)
            os << "\n  copy " << i << " split " << j << ": " << LogMediumPos(a_copies[i][j]);
    return os.str();
}

// Maps the enum to text by using its numeric value as an index. The table order must therefore
// follow the enum: a value inserted in the middle there needs its name at the same place here, or
// all later names shift.
std::string ipc_Log::LogJobType(tlx::i_JobType_e a_type)
{
    static const char* const names[] = {
        "UNKNOWN",      "RECALL",         "MIGRATION",  "REORG",     "ADMIN",   "BACKUP",
        "KEYPAGE",      "KEYPAGE_RESYNC", "RECOVERY",   "MAINT",     "INIT",    "RESYNC",
        "SCAN",         "REPLACE",        "READSECTOR", "INVENTORY", "MIGCOPY", "REPLICATION",
        "CLOSEARCHIVE", "BCKGRND_RECALL", "MAG_FILL",   "SENTINEL"};
    // A negative value would turn into a very large unsigned number, so the single upper bound
    // check below covers both ends of the range.
    const auto n = static_cast<size_t>(a_type);
    // The limit is computed from the table itself and grows with it. With 22 names, value 21 gives
    // "SENTINEL", while 22 falls outside and gives "job type 22", so an unknown value is still
    // logged with its number.
    return n < sizeof names / sizeof names[0] ? names[n] : "job type " + std::to_string(n);
}

// Works like LogJobType: the position in the table has to equal the numeric value of the status.
// The texts are also what people search for in logs, so changing the spelling of one breaks such
// searches.
std::string ipc_Log::LogCompletionStatus(tlx::i_CompletionStatus_e a_status)
{
    static const char* const names[] = {"i_SUCCEDED",
                                        "i_FAILED",
                                        "i_INV_PARAMS",
                                        "i_CLIENT_ERROR",
                                        "i_CLIENT_NOFILES",
                                        "i_RESOURCE_ERROR",
                                        "i_FSC_ERROR",
                                        "i_RMCOPYPOS_ERROR",
                                        "i_NO_HOST",
                                        "i_LA_ERROR",
                                        "i_SVC_ERROR",
                                        "i_BEA_ERROR",
                                        "i_MEDIUM_ERROR",
                                        "i_HW_ERROR",
                                        "i_INV_MEDVOLID",
                                        "i_INV_MEDVOLUDOID",
                                        "i_DATA_ERROR",
                                        "i_REMOVED",
                                        "i_ABORTED",
                                        "i_RESOURCE_OFFLINE",
                                        "i_RESOURCE_NOGOOD",
                                        "i_SKIPPED_MEDIA",
                                        "i_NOT_READY",
                                        "i_ABORTED_READAHEAD",
                                        "i_FORCED_ABORT",
                                        "i_BUSY",
                                        "i_IDLE",
                                        "i_BCKP_PENDING",
                                        "i_BCKP_NEEDED",
                                        "i_DEV_OPEN_ERROR",
                                        "i_NO_FRI",
                                        "i_RES_DIRTY",
                                        "i_UNKNOWN",
                                        "i_MEDIUM_NL_UNLOCK",
                                        "i_AUTHENTICATION_FAILED",
                                        "i_DBUF_ERROR",
                                        "i_CLOUD_RECALL_IN_PROGRESS"};
    const auto n = static_cast<size_t>(a_status);
    // The table has 37 entries, so 36 is the last value with a name and 37 comes out as "status
    // 37". A status added to the enum stays readable as a number until its name is appended.
    return n < sizeof names / sizeof names[0] ? names[n] : "status " + std::to_string(n);
}

// Gives every member that LogJobParams prints a defined value, so a caller can fill in just the
// ones it needs. It can also be used on a record that already holds data, as assigning a string
// member releases the old string.
void ipc_Init::JobParamsInit(tlx::i_JobParams& a_rec)
{
    a_rec.jobID = 0;
    a_rec.migID = 0;
    a_rec.jobPriority = 0;
    a_rec.priorityModifier = 0;
    // string_dup returns memory that the string member takes over and later frees, so nothing is
    // to be freed here. CORBA doesn't allow a null string to be sent, which is why the member gets
    // a real string.
    a_rec.partName = CORBA::string_dup("");
    a_rec.partUUID = CORBA::string_dup("");
    a_rec.partOptions = 0;
    a_rec.jobType = tlx::job_UNKNOWN;
    a_rec.bufType = tlx::i_NA;
    a_rec.bufId = 0;
    a_rec.startTime = 0;
    a_rec.phase = 0;
    a_rec.copies = 0;
    a_rec.status = tlx::job_NOT_STARTED;
}

// Resets a key item before it is filled in. As in JobParamsInit, each text member receives its own
// allocated string, since every member frees its string separately.
void ipc_Init::NlKeyItemInit(tlx::i_nlKeyItem_t& a_rec)
{
    a_rec.partName = CORBA::string_dup("");
    a_rec.password = CORBA::string_dup("");
    a_rec.partId = CORBA::string_dup("");
    a_rec.archEnable = false;
    a_rec.systEnable = false;
    a_rec.keyIsSet = false;
    // A sequence is emptied through its length rather than by assignment. This is the state that
    // IsEmpty recognises for the key.
    a_rec.nlKey.length(0);
}

// Reads a whole file into a CORBA block that is returned by value, so the caller owns the data.
// The length of the block is the number of bytes actually read, and an empty file gives a block of
// length 0.
tlx::i_DataBlock_t ipc_ReadFromFile(const std::string& a_file)
{
    // 64 shifted left by 20 is 67108864 bytes, or 64 MiB. The whole file is held in memory, so
    // this also limits the size of the buffer allocated below.
    static const uint64_t s_maxBytes = 64ULL << 20;
    cmn_File f(a_file);
    f.OpenF(cmn_FOM_READ_c);
    zyn_FileInfo_t info;
    f.StatF(info);
    // Has to run before the size is narrowed to CORBA::ULong, which is 32 bits wide; the limit
    // keeps that cast from losing bits. A file of exactly 67108864 bytes is accepted, one byte
    // more throws.
    if (info.size > s_maxBytes)
        throw zyn_Error(ie_INVALID_ARG, "File too large to send", a_file);
    tlx::i_DataBlock_t block;
    // Setting the length makes the sequence allocate its buffer, so it must happen before
    // get_buffer is used as the read target.
    block.length(static_cast<CORBA::ULong>(info.size));
    // The read is skipped for an empty file, where the sequence may have no buffer to offer.
    // get_buffer is called without arguments, so the sequence keeps ownership of the memory. At
    // most the size found earlier is requested, so a file that grows meanwhile can't overrun the
    // buffer.
    const size_t n = info.size ? f.ReadF(block.get_buffer(), static_cast<size_t>(info.size)) : 0;
    // Cuts the block down to what was read. If the size was 1000 but only 600 bytes arrived, the
    // length becomes 600 and the unused tail isn't passed on as file content.
    block.length(static_cast<CORBA::ULong>(n));
    return block;
}
