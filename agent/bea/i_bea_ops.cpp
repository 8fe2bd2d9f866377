// The agent's servant: the synchronous medium and volume operations.
#include <cstring>
#include <ctime>
#include <vector>

#include "bea_davolume.h"
#include "bea_frithread.h"
#include "bea_volume.h"
#include "df_pack.h"
#include "i_bea_impl.h"
#include "ipc.h"
#include "ipc_log.h"

namespace
{

// Maps the agent's volume type to the one sent over the interface. A type without a case of its
// own arrives as i_VOL_OTHER and raises no error, so a new type that callers must tell apart needs
// a case here.
tlx::i_VolumeType VolumeTypeOf(bea_VolumeType a_type)
{
    switch (a_type)
    {
    case VOL_BLANK:
        return tlx::i_VOL_BLANK;
    case VOL_ZYN:
        return tlx::i_VOL_ZYN;
    case VOL_ECMA:
        return tlx::i_VOL_ECMA;
    case VOL_TAR:
        return tlx::i_VOL_TAR;
    // The two enums use different names for this type, so the pair cannot be matched by name.
    case VOL_AFS:
        return tlx::i_VOL_VFS;
    default:
        return tlx::i_VOL_OTHER;
    }
}

// The whole FRI blocks behind the close of a volume (a close that was killed
// while it wrote its FRI leaves fewer than its on-disk FRI holds).
UInt64_t FRIBlocksOnMedium(bea_Volume& a_vol)
{
    // The buffer holds exactly one block, because Read() below is given no length.
    const UInt32_t blockSize = a_vol.GetBlockSize();
    std::vector<UInt8_t> block(blockSize);
    UInt64_t count = 0;
    try
    {
        // A disc's FRI begins at the table's last mark: counted from there, not searched for
        // behind it (where a disc may hold nothing readable, or zeros up to its end).
        if (dynamic_cast<bea_DAVolume*>(&a_vol) != nullptr)
        {
            // Mark 2 is counted from the start of the volume, so the rewind must come first; from
            // any other position the same call would end behind a different mark.
            a_vol.Rewind();
            a_vol.SeekFileMark(2);
        }
        else if (!a_vol.SeekFRI())
        {
            // Without an FRI to seek to, no block is there to count, and the caller sees the same
            // 0 as for a close that wrote its mark and nothing more.
            return 0;
        }
        for (;;)
        {
            a_vol.Read(block.data());
            // The count ends at the first block that does not verify as an FRI block, even if good
            // ones follow: good, good, bad, good gives 2.
            if (df_BlockProxy::VerifiedBlock(block.data(), blk_FRI_c, blockSize) == nullptr)
                break;
            ++count;
        }
    }
    catch (const zyn_Exception& e)
    {
        // Running off the end of the written blocks is a normal way out of the endless loop. The
        // exception goes no further, and the blocks counted before it still stand.
        log_FUNC_m(FRIBlocksOnMedium);
        log_DBG_m(dbg_NORM, "End of the FRI behind the close after " << count << " blocks: " << e);
    }
    // The volume stays positioned wherever the reading stopped, so a caller has to seek again
    // before it writes.
    return count;
}

// Blocks of the on-disk FRI of a_vol; 0 when there is none.
UInt64_t OnDiskFRIBlocks(bea_Volume& a_vol)
{
    zyn_FileInfo_t info;
    try
    {
        // The FRI file carries the volume ID as its name. A failing StatF is taken as "no file"
        // and gives 0.
        cmn_File(g_cmn.dirs.fri + a_vol.GetVolumeID().ToString()).StatF(info);
    }
    catch (const zyn_Exception&)
    {
        return 0;
    }
    const UInt32_t blockSize = a_vol.GetBlockSize();
    // Whole blocks, the unit in which FRIBlocksOnMedium counts, so the two results can be
    // compared. A file of 200000 bytes with blocks of 65536 gives 3; the last 3392 bytes are
    // dropped. A block size of 0 gives 0 and avoids a division by zero.
    return blockSize == 0 ? 0 : UInt64_t(info.size) / blockSize;
}

// Turns an interface string into a UUID. A null or empty string is not parsed and leaves the UUID
// as its constructor made it.
cmn_UUID_t UUIDOf(const char* a_text)
{
    cmn_UUID_t u;
    if (a_text != nullptr && *a_text != '\0')
        u.Parse(a_text);
    return u;
}

} // namespace

// The common entry check of the medium operations: it throws where GetMedium() gives null, so
// callers work with a reference and need no test of their own. With a_checkAbort set, the abort is
// tested first, so an aborted job gets ie_NOT_RUNNING even if it has no medium either.
bea_Medium& i_BackEndAgent_i::LoadedMedium(bool a_checkAbort)
{
    if (a_checkAbort && IsAborted())
        throw zyn_Error(ie_NOT_RUNNING, "The job was aborted; the operation is not run.");
    bea_Medium* medium = GetMedium();
    if (medium == nullptr)
        throw zyn_Error(ie_PRECONDITION, "No medium is loaded: the job has not handed over a drive "
                                         "with a medium.");
    return *medium;
}

// A plain query: it passes false to LoadedMedium, so an aborted job can still be asked for the
// size.
tlx::i_VolSize_t i_BackEndAgent_i::GetMediumSize()
{
    static const log_FunctionID s_fnID_("GetMediumSize", s_className, __FILE__, __LINE__);
    return ipc_ServantFrame(s_fnID_, [&]
                            { return Completion([&] { return LoadedMedium(false).GetSize(); }); });
}

tlx::i_VolSizes_t* i_BackEndAgent_i::GetVolumeSizes()
{
    static const log_FunctionID s_fnID_("GetVolumeSizes", s_className, __FILE__, __LINE__);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                // The _var owns the sequence until _retn() hands it to the caller,
                                // so an exception on the way frees it.
                                tlx::i_VolSizes_t_var sizes = new tlx::i_VolSizes_t();
                                Completion(
                                    [&]
                                    {
                                        bea_Medium& medium = LoadedMedium(false);
                                        const UInt32_t n = medium.GetVolumeCount();
                                        // The length must be set before the loop, since assigning
                                        // to an index does not make a CORBA sequence grow.
                                        sizes->length(n);
                                        log_DBG_m(dbg_NORM, "Number of volumes: " << n);
                                        for (UInt32_t i = 0; i < n; ++i)
                                        {
                                            // Volumes are numbered from 1 and the sequence from 0.
                                            // The shift divides by 1024 and rounds down: 1048576
                                            // becomes 1024, and 1023 becomes 0.
                                            sizes[i] = medium.GetVolume(i + 1)->GetSize() >> 10;
                                            log_DBG_m(dbg_DETAIL, i + 1 << ". " << sizes[i]);
                                        }
                                    });
                                return sizes._retn();
                            });
}

// Reads the IDs of one volume, fills the interface record from them, and then brings the resource
// manager's lock mark for that volume in line with what the drive reports. A query therefore also
// changes the resource manager's state.
tlx::i_VolInfo_t* i_BackEndAgent_i::GetVolInfo(tlx::i_Index_t a_volNum)
{
    static const log_FunctionID s_fnID_("GetVolInfo", s_className, __FILE__, __LINE__);
    return ipc_ServantFrame(
        s_fnID_,
        [&]
        {
            log_DBG_m(dbg_LOW, "a_volNum: " << a_volNum);
            tlx::i_VolInfo_t_var res = new tlx::i_VolInfo_t();
            // This share keeps the drive object alive to the end of the call; the medium pointer
            // taken from it and the lock queries further down depend on it.
            std::shared_ptr<bea_Drive> drive = GetDriveShared();
            bea_Medium* medium = drive ? drive->GetMedium() : nullptr;
            if (medium == nullptr)
            {
                const std::string text = "Failed to get loaded medium reference!";
                log_WriteEvent(evt_WARNING, text);
                log_DBG_m(dbg_DETAIL, text);
                throw zyn_Error(ie_NULLPTR, text);
            }
            // Number 0 stands for the volume the medium is on now; any other number is used as
            // given.
            const UInt32_t n =
                a_volNum == 0 ? medium->GetCurVolNumber() : static_cast<UInt32_t>(a_volNum);
            Completion(
                [&]
                {
                    ReadIDs(n);
                    bea_Volume* vol = medium->GetVolume(n);
                    const bea_VolInfo_t info = vol->GetVolumeInfo();
                    res->volNum = static_cast<CORBA::Long>(info.volNum);
                    res->type = VolumeTypeOf(info.type);
                    res->mediumType = medium->GetRMType();
                    res->implID = info.implID.c_str();
                    res->size = info.size >> 10;
                    res->sysVolNum = static_cast<CORBA::Long>(info.sysVolNum);
                    // ToString() returns a temporary. The string member copies a const char*, so
                    // the temporary may go at the end of the statement.
                    res->medVolID = info.medVolID.ToString().c_str();
                    res->poolID = info.poolID.ToString().c_str();
                    res->partID = info.partID.ToString().c_str();
                    // A null media set ID is sent as ipc_nilStr, not as the text form of a null
                    // UUID.
                    res->mediaSetID =
                        info.mediaSetID.IsNull() ? ipc_nilStr : info.mediaSetID.ToString().c_str();
                    res->blockSize = info.blockSize;
                    res->accessNum = info.accessNum;
                    res->appendNum = info.appendNum;
                    res->owriteNum = info.owriteNum;
                    res->accessTime = static_cast<CORBA::Long>(info.accessTime);
                    res->appendTime = static_cast<CORBA::Long>(info.appendTime);
                    res->owriteTime = static_cast<CORBA::Long>(info.owriteTime);
                    res->initTime = static_cast<CORBA::Long>(info.initTime);
                    res->closeTime = static_cast<CORBA::Long>(info.closeTime);
                    res->udoID = vol->GetHwID().c_str();
                    res->endOfData = vol->GetEOD();
                    res->medSeq = info.medSeq;
                    res->status = info.status;
                    if (GetResourceFamily() == ::mf_ODA)
                    {
                        res->pooltype = info.pooltype;
                        // One byte longer than the field and zeroed, so a name that fills the
                        // whole field without a terminator still ends in a zero.
                        char name[sizeof(info.partname) + 1] = {};
                        std::memcpy(name, info.partname, sizeof(info.partname));
                        // A copy: a char* given to a string member is taken over and freed.
                        res->partname = static_cast<const char*>(name);
                    }
                });
            tlx::i_ResourceManager_var rm = GetRM();
            // The ID as it was just read from the volume names the record to mark, so this has to
            // follow the Completion block that fills it.
            const std::string volID = res->medVolID.in();
            // Sets or clears the lock mark in the resource manager. A zyn_Exception is logged and
            // swallowed here, so a failed mark does not cost the caller the volume information.
            auto lockMark = [&](bool a_set)
            {
                try
                {
                    ipc_RemoteCall(s_fnID_, __LINE__,
                                   [&]
                                   {
                                       if (a_set)
                                           rm->MediumVolLockedSet(volID.c_str());
                                       else
                                           rm->MediumVolLockedClear(volID.c_str());
                                   });
                }
                catch (const zyn_Exception& e)
                {
                    log_DBG_m(dbg_LOW, e);
                    // A volume the database does not know has no record to mark, so this case
                    // stays out of the event log. The typeid test wants exactly zyn_Error; a class
                    // derived from it gets the warning even with the same code.
                    if (typeid(e) == typeid(zyn_Error) && e.GetError() == ie_RMDB_NOTFOUND)
                        return;
                    log_WriteEvent(evt_WARNING, "Failed set Nem Lock lock status on volume " +
                                                    volID + ": " + e.GetFriendly());
                }
            };
            if (drive->IsVolGuarded())
            {
                lockMark(true);
                const UInt32_t k = drive->GetKeyNumberForUnlock();
                log_DBG_m(dbg_DETAIL, "KeyNum used for unlocking = " << k);
                // Key number 0 skips the resync. For any other number the matching key item is
                // fetched, given this volume's partition ID and sent back as the resync key.
                // Unlike lockMark, this has no handler of its own, so an error here ends
                // GetVolInfo.
                if (k != 0)
                {
                    ipc_RemoteCall(s_fnID_, __LINE__,
                                   [&]
                                   {
                                       tlx::i_nlKeyItem_t item;
                                       ipc_Init::NlKeyItemInit(item);
                                       rm->GetNemlockKeyItemNumber(k, item);
                                       item.partId = res->partID;
                                       rm->SetNemlockResyncKey(item);
                                   });
                }
            }
            else
            {
                // Clearing on an unguarded volume removes a mark left from a time when the volume
                // was guarded.
                lockMark(false);
            }
            return res._retn();
        });
}

// Formats the loaded medium into volumes of the given sizes and records start, duration and
// failure as events of the job.
void i_BackEndAgent_i::Format(const tlx::i_VolSizes_t& a_volSizes)
{
    static const log_FunctionID s_fnID_("Format", s_className, __FILE__, __LINE__);
    ipc_ServantFrame(
        s_fnID_,
        [&]
        {
            // Init sets the event qualifier to a partition name; clearing it keeps such a name off
            // the events of a format.
            log_EventLogger::SetQualifier("");
            std::ostringstream msg;
            msg << "Format: ";
            // Up to 15 sizes are listed one by one; from 16 on the event gives just their number,
            // which keeps the text short.
            if (a_volSizes.length() <= 15)
            {
                for (CORBA::ULong i = 0; i < a_volSizes.length(); ++i)
                    msg << a_volSizes[i] << ", ";
            }
            else
            {
                msg << a_volSizes.length() << " volumes.";
            }
            // This has to come before LoadedMedium, which throws as long as the job has not handed
            // over a drive with a medium.
            WaitForResources();
            log_DBG_m(dbg_LOW, msg.str());
            bea_Medium& medium = LoadedMedium(true);
            // Fetched ahead of the try block so that the failure events below can name the medium
            // too.
            const std::string barcode = medium.GetBarcode();
            try
            {
                Completion(
                    [&]
                    {
                        // Copies the sequence into the vector that Format takes; an empty sequence
                        // gives an empty vector.
                        std::vector<UInt32_t> sizes(a_volSizes.get_buffer(),
                                                    a_volSizes.get_buffer() + a_volSizes.length());
                        log_WriteEvent(msg.str(), "", m_jobID, barcode);
                        const time_t start = time(nullptr);
                        medium.Format(sizes);
                        const long s = static_cast<long>(time(nullptr) - start);
                        // Adding 30 rounds to the nearest minute: 89 seconds give 119 / 60 = 1, 90
                        // seconds give 120 / 60 = 2, and anything under 30 seconds shows as 0.
                        log_WriteEvent("Finished. Format time: " + std::to_string((s + 30) / 60) +
                                           " min",
                                       "", m_jobID, barcode);
                    });
            }
            catch (const zyn_BaseException& e)
            {
                log_WriteEvent(evt_ERROR, "Medium format FAILED (" + e.GetFriendly() + ").", "",
                               m_jobID, barcode);
                throw;
            }
            catch (...)
            {
                log_WriteEvent(evt_ERROR, "Medium format FAILED..", "", m_jobID, barcode);
                // An exception of a foreign type leaves as a zyn_Error, while the handler above
                // rethrows the agent's own exceptions unchanged with their error code.
                throw zyn_Error(ie_FATAL_ERROR, "Unknown exception when creating medium volumes.");
            }
        });
}

// Builds the agent's volume record from the interface structure, moves the medium to that volume
// and has the volume initialise itself from the record. a_volume is also an output: its status is
// filled in on success.
void i_BackEndAgent_i::Init(tlx::i_VolInfo_t& a_volume)
{
    static const log_FunctionID s_fnID_("Init", s_className, __FILE__, __LINE__);
    ipc_ServantFrame(
        s_fnID_,
        [&]
        {
            log_DBG_m(dbg_NORM, "Init invoked with"
                                    << "\na_volume.volNum     " << a_volume.volNum
                                    << "\na_volume.size       " << a_volume.size
                                    << "\na_volume.sysVolNum  " << a_volume.sysVolNum
                                    << "\na_volume.medVolID   " << a_volume.medVolID.in()
                                    << "\na_volume.poolID     " << a_volume.poolID.in()
                                    << "\na_volume.partID     " << a_volume.partID.in()
                                    << "\na_volume.blockSize  " << a_volume.blockSize
                                    << "\na_volume.udoID      " << a_volume.udoID.in()
                                    << "\na_volume.initTime   " << a_volume.initTime
                                    << "\na_volume.partname   " << a_volume.partname.in()
                                    << "\na_volume.pooltype   " << a_volume.pooltype
                                    << "\na_volume.medSeq     " << a_volume.medSeq);
            const std::string volText = "Vol " + std::to_string(a_volume.volNum);
            // Declared outside the try block for the sake of the handlers. It is still empty in
            // their events if the failure came before the medium was found.
            std::string barcode;
            try
            {
                Completion(
                    [&]
                    {
                        bea_VolInfo_t rec;
                        log_EventLogger::SetQualifier(a_volume.partname.in());
                        rec.type = VOL_ZYN;
                        rec.volNum = static_cast<UInt32_t>(a_volume.volNum);
                        rec.size = a_volume.size;
                        // A volume whose own number equals the system volume number is the system
                        // volume: volNum 1 with sysVolNum 1 is, volNum 2 with sysVolNum 1 is not.
                        rec.sysVol = a_volume.sysVolNum == a_volume.volNum;
                        rec.sysVolNum = static_cast<UInt32_t>(a_volume.sysVolNum);
                        rec.medVolID = UUIDOf(a_volume.medVolID.in());
                        rec.poolID = UUIDOf(a_volume.poolID.in());
                        rec.partID = UUIDOf(a_volume.partID.in());
                        // Pool type and partition name are carried for the ODA family alone, the
                        // same split as in GetVolInfo.
                        if (GetResourceFamily() == ::mf_ODA)
                        {
                            rec.pooltype = a_volume.pooltype;
                            // Longer names are cut to the 31 characters the field holds.
                            std::strncpy(rec.partname, a_volume.partname.in(),
                                         sizeof(rec.partname) - 1);
                        }
                        rec.blockSize = a_volume.blockSize;
                        rec.accessNum = a_volume.accessNum;
                        rec.appendNum = a_volume.appendNum;
                        rec.owriteNum = a_volume.owriteNum;
                        rec.accessTime =
                            static_cast<zyn_Time_t>(static_cast<int64_t>(a_volume.accessTime));
                        rec.appendTime =
                            static_cast<zyn_Time_t>(static_cast<int64_t>(a_volume.appendTime));
                        rec.owriteTime =
                            static_cast<zyn_Time_t>(static_cast<int64_t>(a_volume.owriteTime));
                        rec.initTime =
                            static_cast<zyn_Time_t>(static_cast<int64_t>(a_volume.initTime));
                        // Keeps the low 16 bits, the width of the record's field: 65537 becomes 1.
                        rec.medSeq = static_cast<UInt16_t>(a_volume.medSeq & 0xffff);
                        bea_Medium& medium = LoadedMedium(true);
                        barcode = medium.GetBarcode();
                        // A disk medium can grow: with 3 volumes present, a request for volume 4
                        // appends one before the change below. One call appends one volume at
                        // most. Other families must already have the volume from Format.
                        if (GetResourceFamily() == ::mf_DISK &&
                            rec.volNum > medium.GetVolumeCount())
                        {
                            medium.AppendVolume(rec.size);
                        }
                        // Init works on the current volume, so the change has to come first;
                        // without it the record would go to whichever volume was current before.
                        medium.ChangeVolume(rec.volNum, 0);
                        medium.GetCurrentVolume()->Init(rec);
                        // Set after Init has returned, so a failed call leaves the caller's status
                        // as it was.
                        a_volume.status = rec.status;
                        log_WriteEvent(volText + ": volume initialized.", "", m_jobID, barcode);
                    });
            }
            catch (const zyn_BaseException& e)
            {
                log_WriteEvent(evt_ERROR,
                               volText + ": volume init FAILED (" + e.GetFriendly() + ").", "",
                               m_jobID, barcode);
                throw;
            }
            catch (...)
            {
                log_WriteEvent(evt_ERROR, volText + ": volume init FAILED.", "", m_jobID, barcode);
                throw zyn_Error(ie_FATAL_ERROR, "Unknown exception initializing medium volume.");
            }
        });
}

// Writes the media set ID to the volume that is current; it does not change volumes, so the
// position left by earlier calls decides which volume gets it.
void i_BackEndAgent_i::WriteMediaSetID(const char* a_mediaSetId)
{
    static const log_FunctionID s_fnID_("WriteMediaSetID", s_className, __FILE__, __LINE__);
    ipc_ServantFrame(
        s_fnID_,
        [&]
        {
            WaitForResources();
            // Filled inside the try block, so a failure in LoadedMedium is logged as well, then
            // with an empty barcode.
            std::string barcode;
            try
            {
                Completion(
                    [&]
                    {
                        bea_Medium& medium = LoadedMedium(true);
                        barcode = medium.GetBarcode();
                        cmn_UUID_t id = UUIDOf(a_mediaSetId);
                        medium.GetCurrentVolume()->WriteMediaSetID(id);
                    });
            }
            catch (const zyn_BaseException& e)
            {
                log_WriteEvent(evt_ERROR, "Write media set id FAILED (" + e.GetFriendly() + ").",
                               "", m_jobID, barcode);
                throw;
            }
            catch (...)
            {
                log_WriteEvent(evt_ERROR, "Write media set id FAILED.", "", m_jobID, barcode);
                throw zyn_Error(ie_FATAL_ERROR, "Unknown exception initializing medium volume.");
            }
        });
}

void i_BackEndAgent_i::RecreateMIC(const tlx::i_VolInfo_t& a_volume)
{
    log_FUNC_CLS_m(i_BackEndAgent_i, RecreateMIC);
    log_DBG_m(dbg_LOW, "a_volume.volNum = " << a_volume.volNum);
}

// Tests whether one block can be read: it positions to the block, reads it and drops the data. The
// result is the absence of an exception, plus the events and the hardware status reported on the
// way.
void i_BackEndAgent_i::ReadSector(tlx::i_Index_t a_medVolNr, tlx::i_BlkOffset_t a_blockOffset)
{
    static const log_FunctionID s_fnID_("ReadSector", s_className, __FILE__, __LINE__);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         log_DBG_m(dbg_NORM, "a_medVolNr=" << a_medVolNr
                                                           << " a_blockOffset=" << a_blockOffset);
                         WaitForResources();
                         bea_Medium& medium = LoadedMedium(true);
                         const std::string barcode = medium.GetBarcode();
                         try
                         {
                             // Volume and block offset are set in one step, so the Read() below
                             // takes the block at a_blockOffset. Being inside the try block, a
                             // failed positioning is handled like a failed read.
                             medium.ChangeVolume(static_cast<UInt32_t>(a_medVolNr), a_blockOffset);
                             bea_Volume* vol = medium.GetCurrentVolume();
                             log_WriteEvent(evt_INFO,
                                            "Read sector vol:" + std::to_string(a_medVolNr) +
                                                " off:" + std::to_string(a_blockOffset),
                                            "", m_jobID, barcode);
                             // Sized from the volume's own block size, as Read() gets a bare
                             // pointer and no length.
                             std::vector<UInt8_t> buf(vol->GetBlockSize());
                             vol->Read(buf.data());
                             // This method does its status reporting itself, without Completion:
                             // success here, a zyn_Error through HandleError, and anything else as
                             // i_UNKNOWN.
                             ReportHWOperation(tlx::i_SUCCEDED);
                         }
                         catch (const zyn_Error& e)
                         {
                             // HandleError comes first because the status it returns is what
                             // ThrowBEAError is called with.
                             const tlx::i_CompletionStatus_e st = HandleError(e);
                             log_WriteEvent(evt_WARNING, e.GetFriendly(), "", m_jobID, barcode);
                             ThrowBEAError(st, e);
                         }
                         catch (...)
                         {
                             ReportHWOperation(tlx::i_UNKNOWN);
                             throw;
                         }
                         log_WriteEvent(evt_INFO, "Success", "", m_jobID, barcode);
                     });
}

// Closes a volume that has no complete FRI behind its data. It first probes the medium: a missing
// close leads to a normal close, a torn FRI to a rewrite from the on-disk copy, and an FRI that is
// there or cannot be replaced to ie_BEA_FRI. It then makes sure, as far as it can, that an on-disk
// FRI exists, and writes the close.
void i_BackEndAgent_i::CloseMediumVolume(tlx::i_Index_t a_volNum)
{
    static const log_FunctionID s_fnID_("CloseMediumVolume", s_className, __FILE__, __LINE__);
    ipc_ServantFrame(
        s_fnID_,
        [&]
        {
            log_DBG_m(dbg_LOW, "volNum: " << a_volNum);
            bea_Medium& medium = LoadedMedium(true);
            const UInt32_t n = static_cast<UInt32_t>(a_volNum);
            // The probe below looks at the current position, so the volume has to be selected
            // before it.
            medium.ChangeVolume(n, 0);
            bea_Volume* vol = medium.GetCurrentVolume();
            bool rewriteTornFRI = false;
            // A write-once disc whose close wrote its marks but none of its FRI: the FRI goes
            // behind the marks, where the disc can still take it.
            const bool onceDisc =
                medium.IsWORM() && !medium.IsCWO() && dynamic_cast<bea_DAVolume*>(vol) != nullptr;
            log_DBG_m(dbg_NORM, "Detecting previously written FRI.");
            try
            {
                if (medium.GetMediumFamily() == ::mf_ODA)
                {
                    // Raises the same error that a missing file mark gives on other media, so an
                    // open ODA volume takes the same way through the handler below to a normal
                    // close.
                    if (!vol->IsClosed())
                        throw zyn_Error(ie_MEDIUM_EOD, "Volume not closed.");
                }
                else
                {
                    // Looks for the mark behind the data. From within the data it is the next one;
                    // from before the data the mark in front of the data has to be passed too,
                    // hence 2. If the volume was never closed, the seek fails with end of data or
                    // end of medium, which the handler takes as leave to close.
                    vol->SeekFileMark(vol->GetPosition() >= vol->GetDataBeginPos() ? 1 : 2);
                    // A close killed while it wrote its FRI left the mark and a part of the FRI
                    // (tape, direct access and Blu-ray alike): the on-disk FRI goes behind the
                    // mark again, where the medium lets it be written over.
                    const UInt64_t onDisk = OnDiskFRIBlocks(*vol);
                    // A rewrite needs an on-disk FRI as its source and a medium that can take it:
                    // neither WORM nor CWO, or the write-once disc described above. Otherwise the
                    // mark that was found counts as an existing FRI.
                    if (onDisk != 0 && ((!medium.IsWORM() && !medium.IsCWO()) || onceDisc))
                    {
                        const UInt64_t onMedium = FRIBlocksOnMedium(*vol);
                        // With 12 blocks on disk and 5 on the medium, a rewritable medium is
                        // written again, but a write-once disc is not, because its 5 blocks cannot
                        // be replaced. With 0 on the medium both are written; with 12 neither is.
                        if (onMedium < onDisk && (!onceDisc || onMedium == 0))
                        {
                            const std::string text =
                                "Vol " + std::to_string(n) + ": FRI behind the close incomplete (" +
                                std::to_string(onMedium) + " of " + std::to_string(onDisk) +
                                " blocks). Writing it again from the on-disk FRI.";
                            log_WriteEvent(evt_WARNING, text, "", m_jobID, medium.GetBarcode());
                            rewriteTornFRI = true;
                        }
                    }
                }
                if (!rewriteTornFRI)
                {
                    // Resources are given back before the throw, and the handler below leaves them
                    // alone for ie_BEA_FRI, so this path releases them once.
                    DoReleaseResources();
                    throw zyn_Error(ie_BEA_FRI, "FRI already exists on the medium volume.");
                }
            }
            catch (const zyn_Error& e)
            {
                // End of data or end of medium is the wanted answer, an open volume, and the
                // method goes on. Other errors end it.
                if (e.GetError() != ie_MEDIUM_EOD && e.GetError() != ie_MEDIUM_EOM)
                {
                    if (e.GetError() != ie_BEA_FRI)
                        DoReleaseResources();
                    throw;
                }
                log_DBG_m(dbg_LOW, "OK. End of medium detected ==> No FRI on the tape.");
            }
            const std::string barcode = medium.GetBarcode();
            try
            {
                // The size is not used; the call just shows whether the on-disk FRI exists, since
                // StatF throws if it does not.
                zyn_FileInfo_t info;
                cmn_File(g_cmn.dirs.fri + vol->GetVolumeID().ToString()).StatF(info);
            }
            catch (const zyn_Exception&)
            {
                log_DBG_m(dbg_LOW, "Can't get FRI info. Assuming file doesn't exist.");
                try
                {
                    log_DBG_m(dbg_LOW, "Recreating FRI: Med " << barcode << ", Vol. " << n << ")");
                    tlx::i_VolInfoList_t list;
                    list.length(1);
                    // The recreation wants a list of volume records, so the one for this volume is
                    // read from the medium and passed as a list of one.
                    tlx::i_VolInfo_t_var one = GetVolInfo(a_volNum);
                    list[0] = one.in();
                    tlx::i_BoolList_t open;
                    RecreateFastRecoveryInfo(list, false, open, tlx::i_SV_NOTHING);
                }
                catch (const zyn_BaseException& e)
                {
                    // A failed recreation is logged and the close still goes ahead. Both handlers
                    // are needed because the interface's i_ZynException is caught separately from
                    // the agent's own exceptions.
                    log_DBG_m(dbg_LOW, "Failed to recreate FRI (" << barcode << ", Vol. " << n
                                                                  << "): " << e.GetContext());
                }
                catch (const tlx::i_ZynException& e)
                {
                    log_DBG_m(dbg_LOW, "Failed to recreate FRI (" << barcode << ", Vol. " << n
                                                                  << "): " << e.errorContext.in());
                }
            }
            Completion(
                [&]
                {
                    // The probe has moved the medium, so the three branches below do not rely on
                    // the current position: two start with a rewind and the last seeks the end of
                    // data.
                    if (rewriteTornFRI && onceDisc)
                    {
                        // Behind the close's mark, which stays (the table is written once).
                        vol->Rewind();
                        vol->SeekFileMark(2);
                    }
                    else if (rewriteTornFRI)
                    {
                        // The close again from the end of the data: its file mark takes the old
                        // one's place, the FRI follows whole.
                        vol->Rewind();
                        vol->SeekFileMark(2);
                        // Mark 2 leaves the position behind the old closing mark, and one mark
                        // back is the end of the data. Without this step the new mark would land
                        // behind the old one instead of on it.
                        vol->SeekFileMark(-1);
                        // Taken after the step back, so the recorded end of data is the block
                        // where the old mark stands and the volume accepts writing from there.
                        vol->SetEOD(UInt32_t(vol->GetCalcPosition()));
                    }
                    else
                    {
                        // The normal case: no closing mark was found, so mark and FRI go straight
                        // behind the last data.
                        vol->SeekEOD();
                    }
                    bea_FRIThread::CloseMediumVolume(*this, medium, *vol, nullptr);
                });
            // Comes last, because the close above still works on the medium and the volume.
            DoReleaseResources();
        });
}
