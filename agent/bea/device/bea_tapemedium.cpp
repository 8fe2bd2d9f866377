/*
 * Keeps the agent's picture of the loaded tape (type, family, size, volumes, barcode, WORM state)
 * and moves between or creates its partitions. The constructor calls Refresh, which rebuilds the
 * picture from the drive. Format on AIT and AppendVolume change the partitions and then call
 * Refresh again, so volume pointers fetched earlier must not be used afterwards. Volumes count
 * from 1 and partitions from 0, and the current volume number has to match the partition the drive
 * is in, since ChangeVolume decides by it whether to switch.
 */
#include "bea_tapemedium.h"

#include "bea_mediumend.h"
#include "bea_tapevolume.h"

#include "cmn.h"
#include "scsi_io.h"
#include "scsi_tape.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

const char* const bea_TapeMedium::s_className = "bea_TapeMedium";

namespace
{

constexpr std::size_t s_wormByte = 16; // page 0x31 in the mode data: bit 6 AIT WORM

// The device layer keeps volume sizes in KB; the pages give partitions and densities in MB.
UInt32_t KBOfMB(UInt64_t a_mb)
{
    // Multiplied in 64 bits and then capped: 2000 MB gives 2048000 KB, while 4194304 MB would give
    // 4294967296, one more than fits, and is held at UINT32_MAX.
    return UInt32_t(std::min<UInt64_t>(a_mb * 1024, UINT32_MAX));
}

// Refresh folds these density codes into the one family bmf_DDS; another code serves as the family
// itself until a density report replaces it.
bool IsDDSDensity(int a_code)
{
    return a_code == 0x13 || (a_code >= 0x24 && a_code <= 0x26);
}

} // namespace

bea_TapeMedium::bea_TapeMedium(scsi_IO* a_scsiIO_p)
    : m_scsiIO_p(a_scsiIO_p), m_mediumChanged(a_scsiIO_p->GetPossibleMediumChange()),
      m_mediumMem(a_scsiIO_p, this)
{
    SetMediumMem(&m_mediumMem);
    Refresh();
}

bea_TapeMedium::~bea_TapeMedium()
{
    // The volumes go before the cartridge memory they may refer to.
    DeleteVolumes();
}

// Asks the drive for its partition through mode page 0x10 and stores it as the current volume:
// partition 0 becomes volume 1. If the command throws, the stored number stays as it was.
UInt32_t bea_TapeMedium::ReadCurrentVolume()
{
    log_FUNC_CLS_m(bea_TapeMedium, ReadCurrentVolume);
    data_Mode cfg(0x10);
    cdb_ModeSense ms(cfg);
    m_scsiIO_p->Execute(ms, bea_SCSI_TIMEOUT_c);
    SetCurrentVolume(UInt32_t(cfg.GetCurPartNumber()) + 1);
    return GetCurVolNumber();
}

// Clears the old state, then fills it in steps that build on each other: the density code gives a
// first family, the density report refines it, and the family decides where the volumes come from.
// The volumes are deleted before the first drive command, so a command that throws leaves the
// medium without them until a later Refresh succeeds.
void bea_TapeMedium::Refresh()
{
    log_FUNC_CLS_m(bea_TapeMedium, Refresh);
    m_mediumChanged = false;
    // The cartridge stays the same: its barcode survives when the memory supplies none.
    const std::string barcode = m_barcode;
    m_barcode.clear();
    m_serialNum.clear();
    m_mediumFamily = 0;
    m_mediumType = 0;
    SetWORM(false, false);
    DeleteVolumes();

    ReadCurrentVolume();

    data_Mode cfg(0x10);
    cdb_ModeSense ms(cfg);
    m_scsiIO_p->Execute(ms, bea_SCSI_TIMEOUT_c);
    const int density = cfg.GetDensityCode();
    m_mediumType = UInt32_t(density);
    m_mediumFamily = IsDDSDensity(density) ? UInt32_t(bmf_DDS) : UInt32_t(density);
    log_DBG_m(dbg_NORM, "** Medium density info of the loaded medium:\nPrimary code   : "
                            << m_mediumType << "\nSecondary code : " << m_mediumFamily);

    // DDS skips the density report; its size is summed from the partitions further down.
    if (m_mediumFamily != bmf_DDS)
    {
        cdb_ReportDensity rds(true);
        bool reported = true;
        try
        {
            m_scsiIO_p->Execute(rds, bea_SCSI_TIMEOUT_c);
        }
        catch (const zyn_Error& e)
        {
            // A drive without the command (virtual tapes): the size stays unknown.
            if (e.GetError() != ie_NOT_SUPPORTED)
                throw;
            log_DBG_m(dbg_LOW, "REPORT DENSITY SUPPORT refused, medium size unknown: " << e);
            reported = false;
        }
        if (reported)
        {
            const std::vector<data_Density>& d = rds.GetDensities();
            // Type, family and size are all taken from a single record, so an empty or ambiguous
            // answer is an error.
            if (d.empty())
            {
                throw zyn_InternalError(
                    ie_FATAL_ERROR, "CHECK THIS: Get Density Support didn't return any records.");
            }
            if (d.size() > 1)
            {
                throw zyn_InternalError(
                    ie_FATAL_ERROR,
                    "CHECK THIS: Get Density Support returned more than one record.");
            }
            const data_Density& dd = d.front();
            log_DBG_m(dbg_NORM, "** Medium density info of the loaded medium:"
                                    << "\nPrimary code   : " << unsigned(dd.primaryCode)
                                    << "\nSecondary code : " << unsigned(dd.secondaryCode)
                                    << "\nBits per mm    : " << dd.bitsPerMM
                                    << "\nMedia width    : " << dd.mediaWidth
                                    << "\nTracks         : " << dd.tracks << "\nCapacity       : "
                                    << dd.capacity << "\nAssigning org  : " << dd.assigningOrg
                                    << "\nName           : " << dd.name
                                    << "\nDescription    : " << dd.description);
            // Replaces the first guess made from the mode data. The family set here also decides
            // whether the partition page is read below.
            m_mediumType = dd.primaryCode;
            m_mediumFamily = dd.secondaryCode;
            if (m_mediumFamily == bmf_LTO)
                AddVolume(new bea_TapeVolume(m_scsiIO_p, this, 1, KBOfMB(dd.capacity)));
            // The medium's size stays in MB, while the volume above received KB.
            SetSize(dd.capacity);
        }
    }

    // An LTO medium already has its single volume from the density report; reading the partitions
    // as well would add it twice.
    if (m_mediumFamily != bmf_LTO)
    {
        log_DBG_m(dbg_NORM, "Getting medium volume info");
        data_Mode part(0x11);
        cdb_ModeSense mp(part);
        bool paged = true;
        try
        {
            m_scsiIO_p->Execute(mp, bea_SCSI_TIMEOUT_c);
        }
        catch (const zyn_Error& e)
        {
            // A drive without the partition page has one partition of unknown size.
            if (e.GetError() != ie_NOT_SUPPORTED)
                throw;
            log_DBG_m(dbg_LOW, "No medium partition page, one volume: " << e);
            paged = false;
        }
        UInt32_t sum = 0;
        if (paged)
        {
            const unsigned count = part.GetPartCount();
            log_DBG_m(dbg_LOW, "Medium volumes: " << count);
            for (unsigned i = 0; i < count; ++i)
            {
                const UInt32_t size = part.GetPartSize(i);
                // Index 0 becomes volume 1. The volume gets its size in KB, while the sum goes on
                // in MB to match SetSize.
                AddVolume(new bea_TapeVolume(m_scsiIO_p, this, i + 1, KBOfMB(size)));
                sum += size;
            }
        }
        else
        {
            // The single volume takes the size of the whole medium, which is kept in MB and
            // converted here.
            AddVolume(new bea_TapeVolume(m_scsiIO_p, this, 1, KBOfMB(GetSize())));
            sum = GetSize();
        }
        log_DBG_m(dbg_NORM, "Sum of volume sizes: " << sum);
        // Other families keep the size from the density report, so the sum is just logged for
        // them.
        if (m_mediumFamily == bmf_DDS)
        {
            log_DBG_m(dbg_LOW, "DDS size: " << sum);
            SetSize(sum);
        }
    }

    m_mediumMem.Refresh();
    if (m_mediumMem.IsValid())
    {
        const df_TCMMedium_t rec = m_mediumMem.GetMediumRec();
        m_barcode = bea_FieldText(rec.barcode, sizeof(rec.barcode));
        log_DBG_m(dbg_NORM, "Barcode in medium memory: " << m_barcode);
    }
    // Covers both a memory that is not valid and a valid record whose barcode field is empty.
    if (m_barcode.empty())
        m_barcode = barcode;
    // Placed after the memory's Refresh, because RefreshAIT first asks whether a memory was
    // detected.
    if (m_mediumFamily == bmf_AIT)
        RefreshAIT();
}

// Adds the serial number and the WORM flag of an AIT tape. Both queries are optional: a drive
// error in either is logged and Refresh still succeeds, with the serial number left empty or the
// flag left at the false that Refresh set.
void bea_TapeMedium::RefreshAIT()
{
    log_FUNC_CLS_m(bea_TapeMedium, RefreshAIT);
    if (m_mediumMem.IsDetected())
    {
        try
        {
            data_Log log(0x3D, 6);
            cdb_LogSense ls(log);
            m_scsiIO_p->Execute(ls, bea_SCSI_TIMEOUT_c);
            log_DBG_m(dbg_NORM, "** AIT medium serial number:"
                                    << "\nSerial number: " << log.GetMICSerialNumber()
                                    << "\nManufacturer : " << log.GetMICManufacturer()
                                    << "\nSecondary ID : " << log.GetMICSecondaryID()
                                    << "\nChecksum     : " << log.GetMICChecksum());
            m_serialNum = log.GetMICSerialNumber();
        }
        catch (const zyn_Error& e)
        {
            log_DBG_m(dbg_NORM, "Can't read medium serial number: " << e.GetFriendly());
        }
    }
    try
    {
        data_Mode ait(0x31);
        cdb_ModeSense ms(ait);
        m_scsiIO_p->Execute(ms, bea_SCSI_TIMEOUT_c);
        // The length is checked first, since byte 16 exists only in data of at least 17 bytes. The
        // mask picks bit 6: 0x41 counts as WORM, 0x3F does not.
        if (ait.GetModeLength() > s_wormByte && (ait.GetModeStruct()[s_wormByte] & 0x40) != 0)
        {
            log_DBG_m(dbg_NORM, "AIT WORM tape detected.");
            SetWORM(true, false);
        }
    }
    catch (...)
    {
        log_DBG_m(dbg_NORM, "WORM medium not detected.");
    }
}

// Moves the tape to block a_pos of volume a_volNum, switching partition where needed. The target's
// calculated position is set only once the move has succeeded or a blank start was accepted, so
// after an exception it still holds its old value.
void bea_TapeMedium::ChangeVolume(UInt32_t a_volNum, UInt32_t a_pos)
{
    static const log_FunctionID s_fnID_("ChangeVolume", "bea_TapeMedium", __FILE__, __LINE__);
    log_FunctionTracer tracer_(s_fnID_, "volume: " + std::to_string(a_volNum) +
                                            " blk: " + std::to_string(a_pos));
    if (a_volNum == 0)
        throw zyn_InternalError(ie_INVALID_ARG, "Media volume number must be greater than 0.");
    // The target must exist before the tape moves.
    bea_Volume* target = GetVolume(a_volNum);
    // A medium of one volume has one partition: the drive is in it, no need to ask.
    const UInt32_t current = GetVolumeCount() == 1 && a_volNum == 1 ? 1 : ReadCurrentVolume();
    // The volume the tape stands in drops its end-of-data knowledge before the move, even when it
    // is also the target.
    GetVolume(current)->InvalidateEOD();
    // Going from volume 1 to volume 3 gives partition 2; staying in volume 3 gives -1, which marks
    // a move without a partition change.
    const int partition = a_volNum != current ? int(a_volNum - 1) : -1;
    for (int attempt = 0;; ++attempt)
    {
        try
        {
            scsi_TapeLocate(*m_scsiIO_p, a_pos, partition, bea_SCSI_TIMEOUT_c);
            break;
        }
        catch (const zyn_Error& e)
        {
            const int code = e.GetError();
            // A blank check is accepted just for block 0, where an empty partition has nothing to
            // read; at a later block it means the wanted data is not there, and the error goes on
            // to the caller.
            if (bea_BlankRead_c.Has(code) && a_pos == 0)
            {
                // A blank partition: the drive says where it is, so that the current volume
                // number and the partition that later writes reach are the same.
                log_DBG_m(dbg_NORM, "Got blank check on positioning to the beginning. Ignore.");
                // On a mismatch the blank check is rethrown, and the current number already holds
                // what the drive reported.
                if (ReadCurrentVolume() != a_volNum)
                    throw;
                break;
            }
            // A single immediate retry: a second not-ready answer arrives with attempt at 1 and
            // takes the failure path below.
            if (code == ie_SCSI_NOT_READY && attempt == 0)
            {
                log_DBG_m(dbg_NORM, "Not yet ready. Try once more.");
                continue;
            }
            if (partition >= 0)
            {
                // The partition may have changed before the failure: keep the number right.
                try
                {
                    ReadCurrentVolume();
                }
                catch (const zyn_Exception& re)
                {
                    log_DBG_m(dbg_NORM, "Current partition unknown after failed LOCATE: " << re);
                }
            }
            // The inner handler has ended by now, so this rethrows the LOCATE error and not one
            // from ReadCurrentVolume.
            throw;
        }
    }
    SetCurrentVolume(a_volNum);
    target->SetCalcPosition(a_pos);
}

// Takes one of two ways. A single-partition medium asked for one volume is just erased, and the
// requested size is ignored. An AIT tape is repartitioned to the given sizes, after which the
// volumes and the memory record are renewed. Other requests throw, such as two volumes on LTO.
void bea_TapeMedium::Format(std::vector<UInt32_t> a_volSizes)
{
    static const log_FunctionID s_fnID_("Format", "bea_TapeMedium", __FILE__, __LINE__);
    log_FunctionTracer tracer_(s_fnID_, "# volumes:" + std::to_string(a_volSizes.size()));
    // A drive that reports density code 0 (its default density, as virtual tapes do) has one
    // partition: formatted like an LTO medium.
    const bool onePartition = m_mediumFamily == bmf_LTO || m_mediumFamily == bmf_UNKNOWN;
    if (onePartition && a_volSizes.size() == 1)
    {
        log_DBG_m(dbg_LOW, "Dummy format of single-partition medium (1 volume): Erasing single "
                           "medium volume.");
        bea_Volume* vol = GetVolume(1);
        // Puts the tape at the start of the volume, so that the erase does not begin wherever the
        // last job stopped.
        vol->Rewind();
        vol->Erase();
        return;
    }
    if (m_mediumFamily != bmf_AIT)
        throw zyn_Error(ie_BEA_FORMAT, "Multi-volume format of non-AIT tape medium not possible.");
    // A WORM tape may be divided just while it is one blank volume. For type VOL_OTHER the header
    // is read and the type asked again before the decision.
    if (IsWORM())
    {
        if (GetVolumeCount() > 1)
            throw zyn_Error(ie_BEA_FORMAT, "WORM medium: medium already has volumes.");
        bea_Volume* vol = GetVolume(1);
        if (vol->GetVolumeType() == VOL_OTHER)
            vol->ReadVolInfoFromHeader();
        if (vol->GetVolumeType() != VOL_BLANK)
            throw zyn_Error(ie_BEA_FORMAT, "WORM medium: volume is not blank.");
    }
    // Saved before the tape is repartitioned, because it goes into the new memory record: a count
    // of 41 is written back as 41. If it cannot be read, the count starts again at 0.
    UInt32_t loadCount = 0;
    if (IsMediumMemValid())
    {
        try
        {
            loadCount = m_mediumMem.GetMediumRec().loadCount;
        }
        catch (const zyn_Exception& e)
        {
            log_DBG_m(dbg_LOW, "Reading old MIC contents failed. Ignoring. " << e);
        }
    }
    log_DBG_m(dbg_NORM, "Getting AIT/medium volume info.");
    // Both pages are read before either is sent back, so a failing read leaves the tape's layout
    // untouched.
    data_Mode ait(0x31);
    cdb_ModeSense msAit(ait);
    m_scsiIO_p->Execute(msAit, bea_SCSI_TIMEOUT_c);
    data_Mode part(0x11);
    cdb_ModeSense msPart(part);
    m_scsiIO_p->Execute(msPart, bea_SCSI_TIMEOUT_c);

    log_DBG_m(dbg_NORM, "Setting AIT mode.");
    ait.SetAITMode();
    ait.ResetData();
    cdb_ModeSelect selAit(ait);
    m_scsiIO_p->Execute(selAit, bea_SCSI_TIMEOUT_c);

    log_DBG_m(dbg_LOW, "Creating medium volumes. (Will take a long time > 60 minutes.");
    part.SetPartitions(a_volSizes);
    part.ResetData();
    cdb_ModeSelect selPart(part);
    // Needs the long timeout, because creating the partitions can take more than an hour.
    m_scsiIO_p->Execute(selPart, bea_PARTITION_TIMEOUT_c);
    log_DBG_m(dbg_NORM, "Medium volumes created. ");

    // Replaces the volume objects, which still describe the old partitions, and keeps m_barcode
    // filled for the record written below.
    Refresh();

    if (!m_mediumMem.IsDetected())
        return;
    // The tape is already partitioned at this point, so a failure to write the memory is reported
    // as a warning and Format still succeeds.
    try
    {
        log_DBG_m(dbg_LOW, "Available space in MIC: " << m_mediumMem.GetAvailable());
        df_TCMMedium_t rec;
        rec.loadCount = loadCount;
        bea_CopyField(rec.barcode, sizeof(rec.barcode), m_barcode);
        bea_CopyField(rec.vendorID, sizeof(rec.vendorID), m_scsiIO_p->GetVendorID());
        bea_CopyField(rec.productID, sizeof(rec.productID), m_scsiIO_p->GetProductID());
        bea_CopyField(rec.revisionID, sizeof(rec.revisionID), m_scsiIO_p->GetProductRevision());
        bea_CopyField(rec.serialNumber, sizeof(rec.serialNumber),
                      m_scsiIO_p->GetProductSerialNumber());
        m_mediumMem.SetMediumRec(rec);
        log_DBG_m(dbg_LOW, "Available space in MIC after format: " << m_mediumMem.GetAvailable());
    }
    catch (const zyn_Exception& e)
    {
        log_WriteEvent(evt_WARNING, "Creating records in MIC FAILED (" + e.GetFriendly() + ").", "",
                       0, m_barcode);
    }
    catch (...)
    {
        log_WriteEvent(evt_WARNING, "Creating records in MIC FAILED.", "", 0, m_barcode);
    }
}

// Adds one volume to an AIT tape, with a_volSize in KB. The size is rounded up to whole MB by
// division and remainder: 2048 gives 2 and 2049 gives 3. Adding 1023 before dividing would wrap
// for sizes near the 32-bit limit.
void bea_TapeMedium::AppendVolume(UInt32_t a_volSize)
{
    static const log_FunctionID s_fnID_("AppendVolume", "bea_TapeMedium", __FILE__, __LINE__);
    log_FunctionTracer tracer_(s_fnID_, "size: " + std::to_string(a_volSize));
    if (m_mediumFamily != bmf_AIT)
        throw zyn_Error(ie_BEA_FORMAT, "Appending volumes on non-AIT medium not possible.");
    data_Mode part(0x11);
    cdb_ModeSense ms(part);
    m_scsiIO_p->Execute(ms, bea_SCSI_TIMEOUT_c);
    // The data was read as page 0x11 but is sent as page 0x32, carrying just the size of the
    // volume to add.
    part.SetPage(0x32);
    // The page counts MB; the size comes in kB like the volumes' sizes, rounded up so that
    // what the new volume is to hold fits.
    part.SetPartitions({a_volSize / 1024 + (a_volSize % 1024 != 0 ? 1u : 0u)});
    part.ResetData();
    cdb_ModeSelect sel(part);
    m_scsiIO_p->Execute(sel, bea_PARTITION_TIMEOUT_c);
    // Gives the new partition its volume object; pointers to the earlier volumes end here too.
    Refresh();
}

bool bea_TapeMedium::IsUnusable(tlx::i_CompletionStatus_e a_status, tlx::i_JobType_e a_jobType)
{
    // A hardware error counts for every job type, a medium error just for a recall. IsUnreliable
    // takes the medium errors of the other jobs, so one result never sets both.
    return a_status == tlx::i_HW_ERROR ||
           (a_status == tlx::i_MEDIUM_ERROR && a_jobType == tlx::job_RECALL);
}

bool bea_TapeMedium::IsUnreliable(tlx::i_CompletionStatus_e a_status, tlx::i_JobType_e a_jobType)
{
    return a_status == tlx::i_MEDIUM_ERROR && a_jobType != tlx::job_RECALL;
}

bool bea_TapeMedium::NeedCleaning(tlx::i_CompletionStatus_e, tlx::i_JobType_e)
{
    return false;
}
