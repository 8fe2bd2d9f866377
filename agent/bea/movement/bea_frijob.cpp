// The thread side of bea_FRIThread: reading FRI from the system volume and the data volumes,
// rebuilding it from the data, checking the on-disk FRI, and the search for the next migration
// start after unreadable or blank stretches.

#include "bea_frithread.h"

#include "bea_drive.h"
#include "bea_medium.h"
#include "bea_mediummemory.h"
#include "bea_odsvolume.h"
#include "bea_recall.h"
#include "bea_tapevolume.h"
#include "bea_volume.h"
#include "bea_volumereader.h"
#include "i_bea_impl.h"

#include "cmn.h"
#include "cmn_file.h"
#include "df_fri.h"
#include "df_pack.h"
#include "df_records.h"
#include "ipc.h"
#include "log.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

// Run either resyncs from the data volume or works through m_volumes in two steps: ReadFromSysVol
// first, unless FRI is to be created, then ProcessFromDataVol for the entries still open. An entry
// is closed by overwriting its volNum with s_done, which is how the two steps share progress.
// Reading goes through ReadOneFRI, where a bea_VolumeReader feeds a verifier. Rebuilding goes
// through CreateOneFRI and bea_FRIRebuild, whose passes call LocateGoodBlock to get past damaged
// or blank stretches. A volume must be selected and positioned before either of them starts.
// Errors end in m_status, which Run throws on or the destructor reports.
const char* const bea_FRIThread::s_className = "bea_FRIThread";

namespace
{

// Marks an entry of the volume list as done.
constexpr tlx::i_Index_t s_done = -1;

std::string UUIDText(const UInt8_t* a_bytes)
{
    return cmn_UUID_t(a_bytes).ToString();
}

bool IsODA(bea_Medium* a_med)
{
    return a_med->GetMediumFamily() == ::mf_ODA;
}

// Called from catch handlers that go on to throw their own error, so a zyn_Exception from the
// erase is logged and dropped here and does not replace the first cause. A file that does not
// exist is no error.
void DeleteQuietly(const std::string& a_path, const char* a_what)
{
    log_FUNC_m(DeleteQuietly);
    try
    {
        cmn_File f{cmn_Path(a_path)};
        if (f.Exists())
        {
            f.DeleteF();
            log_DBG_m(dbg_LOW, a_what << a_path);
        }
    }
    catch (const zyn_Exception& e)
    {
        log_DBG_m(dbg_NORM, "Could not erase " << a_path << ": " << e.GetFriendly());
    }
}

// The consumer of a pass and its producer: the consumer is ended before the producer is joined,
// so that a producer waiting for a free block always gets going again.
template <class C> void EndPass(std::unique_ptr<C>& a_consumer, bea_VolumeReader*& a_reader)
{
    // The reader may be gone already: Pass and AfterDFError join it themselves before the volume
    // is moved, and EndPass still runs afterwards. This relies on JoinAndFree clearing the pointer
    // it takes by reference.
    if (a_reader != nullptr)
        a_reader->StopReading();
    a_consumer.reset();
    bea_VolumeReader::JoinAndFree(a_reader);
}

// Whether the volume is so full that its rebuilt FRI must go out now; a volume whose capacity
// cannot be read keeps the FRI on disk for the migration that continues it.
bool MustClose(bea_Volume* a_vol)
{
    log_FUNC_m(MustClose);
    try
    {
        return a_vol->MustDumpFRI(nullptr);
    }
    catch (const zyn_Error& e)
    {
        log_DBG_m(dbg_NORM, "Capacity unknown, FRI stays on disk: " << e.GetFriendly());
        return false;
    }
}

} // namespace

// Without a_openVolList the member list stays empty, so its length is 0 and OnTempArea falls back
// to the recovery flag for each volume.
bea_FRIThread::bea_FRIThread(i_BackEndAgent_i& a_bea, bea_Drive* a_drive,
                             const tlx::i_VolInfoList_t& a_volumes, tlx::i_Index_t a_sysVolNum,
                             bool a_create, const tlx::i_BoolList_t* a_openVolList, bool a_recovery,
                             tlx::i_SysVolAction_e a_svAction, bool a_resync, bool a_check)
    : cmn_Thread(nullptr, PRIO_NORM), m_counted(a_bea.ThreadCounter(), false), m_bea(a_bea),
      m_jobRef(a_bea.TakeJobRef()), m_drive(a_drive), m_volumes(a_volumes),
      m_sysVolNum(a_sysVolNum), m_create(a_create), m_recovery(a_recovery), m_check(a_check),
      m_svAction(a_svAction), m_resync(a_resync)
{
    log_FUNC_CLS_m(bea_FRIThread, bea_FRIThread);
    if (a_openVolList != nullptr)
        m_openVolList = *a_openVolList;
    log_DBG_m(dbg_LOW, "FRI check: " << m_check);
    log_DBG_m(dbg_LOW, "FRI Recreate: " << m_create);
}

// The resync form: m_resync is set and no volume list is filled, so Run goes straight to
// ResyncFromDataVol and returns. As m_recovery is false, errors are thrown on to the caller and
// the destructor reports nothing to the job.
bea_FRIThread::bea_FRIThread(i_BackEndAgent_i& a_bea, bea_Drive* a_drive, bool a_create,
                             tlx::i_FSC_ptr a_fsc)
    : cmn_Thread(nullptr, PRIO_NORM), m_counted(a_bea.ThreadCounter(), false), m_bea(a_bea),
      m_jobRef(a_bea.TakeJobRef()), m_drive(a_drive), m_sysVolNum(0), m_create(a_create),
      m_recovery(false), m_check(false), m_svAction(tlx::i_SV_NOTHING), m_resync(true),
      m_fsc(tlx::i_FSC::_duplicate(a_fsc))
{
}

// In recovery without resync, Run keeps its errors to itself and leaves them in m_status, so this
// report is how the job learns the outcome. It goes out when the object is destroyed, after Run
// has set its final status. Nothing may leave a destructor, hence the catch of everything.
bea_FRIThread::~bea_FRIThread()
{
    log_FUNC_CLS_m(bea_FRIThread, ~bea_FRIThread);
    try
    {
        if (!m_recovery)
        {
            log_DBG_m(dbg_LOW, "Not in recovery mode --> Will not call MediumOperationComplete().");
        }
        else if (m_bea.IsAborted())
        {
            log_DBG_m(dbg_LOW, "FRI job aborted. Won't contact job.");
        }
        else
        {
            m_bea.ReportCompletionToJob(m_jobRef, m_status);
        }
    }
    catch (...)
    {
        log_DBG_m(dbg_LOW, "Reporting the completion to the job failed. Ignored.");
    }
}

// The first call takes a shared hold from the drive and later calls use the same one, so the
// pointer stays valid as long as this object keeps the hold. Whether the medium was detached is
// asked again on each call, so long loops that call this notice a drive closed in between.
bea_Medium* bea_FRIThread::Medium()
{
    if (!m_mediumHold && m_drive != nullptr)
        m_mediumHold = m_drive->GetMediumShared();
    if (!m_mediumHold)
        throw zyn_Error(ie_PRECONDITION, "No medium loaded for the FRI work.");
    if (m_mediumHold->IsDetached())
        throw zyn_Error(ie_PRECONDITION, "The drive was closed while the medium was in use.");
    return m_mediumHold.get();
}

// Whether an error leaves this method depends on the mode: with !m_recovery or m_resync it is
// thrown to the caller, otherwise it stays in m_status for the destructor to report. All three
// handlers follow this rule and must be changed together.
void bea_FRIThread::Run(UInt64_t* a_fileId)
{
    log_FUNC_CLS_m(bea_FRIThread, Run);
    try
    {
        if (m_resync)
        {
            UInt64_t none = 0;
            ResyncFromDataVol(a_fileId != nullptr ? *a_fileId : none, m_create);
            m_status = tlx::i_SUCCEDED;
            log_DBG_m(dbg_LOW, "Reporting HW operation status to RM...");
            m_bea.ReportHWOperation(m_status);
            return;
        }
        // The order matters: entries whose FRI was found on the system volume are marked done, and
        // ProcessFromDataVol then skips them. A rebuild does not consult the system volume's
        // copies, so there the whole list is left for the data volumes.
        if (!m_create)
            ReadFromSysVol();
        ProcessFromDataVol();
        // i_NO_FRI can come only from a plain read. A rebuild or a check that missed a volume has
        // already thrown at the end of ProcessFromDataVol, so it does not get here with
        // m_missedFRI set.
        m_status = m_missedFRI && !m_create && !m_check ? tlx::i_NO_FRI : tlx::i_SUCCEDED;
        log_DBG_m(dbg_LOW, "Reporting HW operation status to RM...");
        m_bea.ReportHWOperation(m_status);
        log_DBG_m(dbg_LOW, "Completed FRI handling.");
    }
    catch (const zyn_Error& e)
    {
        m_status = m_bea.HandleError(e);
        if (!m_recovery || m_resync)
        {
            log_DBG_m(dbg_DETAIL, "Not in recovery. Throw the exception down the stack.");
            m_bea.ThrowBEAError(m_status, e);
        }
    }
    catch (const zyn_SysError& e)
    {
        // A disk of the agent's FRI areas failed (a full disk): the disk buffer's status.
        const zyn_Error disk = bea_DiskFailure(e, "FRI job failed on the disk");
        m_status = m_bea.HandleError(disk);
        if (!m_recovery || m_resync)
        {
            log_DBG_m(dbg_DETAIL, "Not in recovery. Throw the exception down the stack.");
            m_bea.ThrowBEAError(m_status, disk);
        }
    }
    catch (...)
    {
        log_DBG_m(dbg_LOW, "Error during FRI handling.");
        // An exception can come after m_status was set to i_SUCCEDED, for example out of
        // ReportHWOperation itself. It is turned into i_UNKNOWN so that the failure is not
        // reported as a success; another status already set is kept.
        if (m_status == tlx::i_SUCCEDED)
            m_status = tlx::i_UNKNOWN;
        m_bea.ReportHWOperation(m_status);
        if (!m_recovery || m_resync)
        {
            log_DBG_m(dbg_DETAIL, "Not in recovery. Throw the exception down the stack.");
            throw;
        }
    }
}

// Does not throw, so the caller's loop goes on with the next volume. The flag is what remains: it
// ends as i_NO_FRI for a plain read and as an exception for a rebuild or a check. It prints
// volNum, so it must be called before the entry is overwritten with s_done.
void bea_FRIThread::NoFRI(UInt32_t a_entry, const std::string& a_why)
{
    m_missedFRI = true;
    log_WriteEvent(evt_WARNING,
                   "Vol " + std::to_string(m_volumes[a_entry].volNum) + ": No FRI read for " +
                       std::string(m_volumes[a_entry].medVolID.in()) + ". " + a_why,
                   "", m_bea.GetJobID(), Medium()->GetBarcode());
}

// Goes from file mark to file mark, reads the first block of each section, and takes the volume
// UUID from its FRI start record. If an open list entry has that UUID, the volume is put back by
// one block and ReadOneFRI reads the whole section. Entries not found here stay open for
// ProcessFromDataVol, so a medium without a system volume is no error.
void bea_FRIThread::ReadFromSysVol()
{
    log_FUNC_CLS_m(bea_FRIThread, ReadFromSysVol);
    log_DBG_m(dbg_LOW, "Started reading FRI from system volume. Job ID: " << m_bea.GetJobID());
    m_bea.WaitForResources();
    if (m_bea.IsAborted())
    {
        log_DBG_m(dbg_LOW, "Job aborted. Exit.");
        return;
    }
    bea_Medium* med = Medium();
    bea_Volume* vol = nullptr;
    {
        const bea_Medium::Use use = Guard();
        // The medium's own knowledge of its system volume goes first. The number given by the
        // caller is used only when the medium knows none, and then the header is read as well.
        // With neither, the current volume is taken as it is. In all three cases IsSysVolume
        // decides whether reading goes on.
        if (med->GetSysVolNumber() != 0)
        {
            med->ChangeVolume(med->GetSysVolNumber(), 0);
        }
        else if (m_sysVolNum > 0)
        {
            med->ChangeVolume(static_cast<UInt32_t>(m_sysVolNum), 0);
            med->GetCurrentVolume()->ReadVolInfoFromHeader();
        }
        vol = med->GetCurrentVolume();
        if (!vol->IsSysVolume())
        {
            log_DBG_m(dbg_LOW, "No system volume on the medium.");
            return;
        }
        vol->Rewind();
    }
    const std::string barcode = med->GetBarcode();
    const UInt32_t blockSize = vol->GetBlockSize();
    // True means the next round must first move behind the next file mark; false means the volume
    // already stands there. Example with header, mark, FRI A, mark, FRI B: the first round seeks
    // behind the first mark and reads A's start. If A is not wanted, the next round seeks to B. If
    // A was read by ReadOneFRI, its closing mark has been passed, and another seek would jump over
    // B.
    bool skip = true;
    std::vector<UInt8_t> buf(blockSize);
    while (!m_bea.IsAborted())
    {
        try
        {
            const bea_Medium::Use use = Guard();
            if (skip)
                vol->SeekFileMark(1);
            vol->Read(buf.data());
        }
        catch (const zyn_Error& e)
        {
            // End of data and end of medium are the normal ways out of this loop. An error other
            // than these two and the file mark leaves the method and ends the job's reading.
            if (e.GetError() == ie_MEDIUM_EOD)
            {
                log_DBG_m(dbg_LOW, "End of data. Stop reading FRI.");
                break;
            }
            if (e.GetError() == ie_MEDIUM_EOM)
            {
                log_DBG_m(dbg_LOW, "End of medium. Stop reading FRI.");
                break;
            }
            if (e.GetError() == ie_MEDIUM_FILEMARK)
            {
                // An empty section: the read stopped behind its file mark.
                skip = false;
                continue;
            }
            throw;
        }
        skip = true;
        bool valid = false;
        try
        {
            // A null result and a zyn_DFError are treated alike. As skip was set to true before,
            // one damaged section costs only itself and the loop continues behind the next file
            // mark.
            valid = df_BlockProxy::VerifiedBlock(buf.data(), blk_FRI_c, blockSize) != nullptr;
        }
        catch (const zyn_DFError&)
        {
            valid = false;
        }
        if (!valid)
        {
            log_ERR_m(log_WARNING,
                      barcode << ": Reading FRI from system volume. Invalid block type found. "
                                 "Skip to next FRI.");
            continue;
        }
        UInt32_t found = rec_NoRec_c;
        const df_RecCmn_t* rec = nullptr;
        try
        {
            rec = df_RecReader::VerifiedRecCmn(buf.data() + sizeof(df_BlockHeader_t),
                                               rec_FRIStart_c, &found);
        }
        catch (const zyn_DFError&)
        {
            rec = nullptr;
        }
        if (rec == nullptr)
        {
            log_ERR_m(log_WARNING, barcode
                                       << ": Reading FRI from system volume. Invalid record type "
                                          "found. Skip to next FRI. (Expected FRIs, found "
                                       << found << ")");
            continue;
        }
        // The record body begins with three UUIDs of 16 bytes each: the volume at offset 0, the
        // pool at 16 and the partition at 32. Only the first is used for matching; the other two
        // are logged.
        const UInt8_t* body = buf.data() + sizeof(df_BlockHeader_t) + sizeof(df_RecCmn_t);
        const cmn_UUID_t volID(body);
        log_DBG_m(dbg_LOW, "Got FRI for:" << std::endl
                                          << "volID  : " << UUIDText(body) << std::endl
                                          << "poolID : " << UUIDText(body + 16) << std::endl
                                          << "partID : " << UUIDText(body + 32));
        int entry = -1;
        bool listedDone = false;
        // Entries whose UUID cannot be parsed are passed over. Done entries do not stop the
        // search, so when a UUID is listed twice, a second FRI for it goes to the second entry.
        // listedDone only selects the log message.
        for (CORBA::ULong i = 0; i < m_volumes.length(); ++i)
        {
            cmn_UUID_t listed;
            if (!listed.TryParse(m_volumes[i].medVolID.in()) || listed != volID)
                continue;
            if (m_volumes[i].volNum == s_done)
            {
                listedDone = true;
                continue;
            }
            entry = int(i);
            break;
        }
        if (entry < 0)
        {
            if (listedDone)
                log_DBG_m(dbg_LOW, "Skipping FRI. Already processed..");
            else
                log_DBG_m(dbg_LOW, "Skipping FRI. Not on the list.");
            continue;
        }
        log_DBG_m(dbg_LOW, "Reading FRI.");
        {
            const bea_Medium::Use use = Guard();
            // The FRI start block was consumed by the test above, but the verifier has to see the
            // FRI from its first block, so the volume goes back by one block before the reader
            // starts.
            vol->SeekPosition(vol->GetPrevBlockPosition());
        }
        ReadOneFRI(volID, UInt32_t(entry));
        skip = false;
        m_volumes[CORBA::ULong(entry)].volNum = s_done;
    }
    log_DBG_m(dbg_LOW, "Sucessfully completed reading/creating FRI.");
}

// Expects the volume to stand on the first block of the FRI. A reader thread fills the blocks
// while the verifier unpacks and checks them here, and the FRI is stored in the temporary area
// under the volume's UUID. If this fails, the partial file is erased before the exception goes on,
// so that a later step does not take it for a whole FRI.
void bea_FRIThread::ReadOneFRI(const cmn_UUID_t& a_volID, UInt32_t a_entry)
{
    log_FUNC_CLS_m(bea_FRIThread, ReadOneFRI);
    bea_Medium* med = Medium();
    bea_Volume* vol = med->GetCurrentVolume();
    const bool fromSys = vol->IsSysVolume();
    const std::string n = std::to_string(vol->GetVolumeNumber());
    log_WriteEvent("Vol " + n +
                       (fromSys ? ": Reading FRI from system volume for "
                                : ": Reading FRI from data volume for ") +
                       a_volID.ToString(),
                   "", m_bea.GetJobID(), med->GetBarcode());

    // A copy on the system volume describes the data volume its FRI start names: it is checked
    // against that volume and stored under its UUID; its positions are not the system volume's.
    cmn_UUID_t pool = vol->GetPoolID();
    cmn_UUID_t part = vol->GetPartitionID();
    // Taken before the reader starts to move the volume: it tells the verifier where the FRI
    // begins. Example for the tape case below: with the file mark at 499 and the close-time record
    // at 500, the FRI is found at 501 and curPos becomes 500.
    UInt64_t curPos = vol->GetPosition();
    if (fromSys)
    {
        pool.TryParse(m_volumes[a_entry].poolID.in());
        part.TryParse(m_volumes[a_entry].partID.in());
        curPos = df_FRIVerifier::s_posUnknown;
    }
    else if (dynamic_cast<bea_TapeVolume*>(vol) != nullptr && vol->GetVolumeInfo().closeTime != 0 &&
             curPos > 0)
    {
        // A tape closed by an earlier version: SeekFRI stepped over its close-time record, a
        // block between the close's file mark and the FRI.
        --curPos;
    }
    const std::string name = a_volID.ToString();
    const std::string path = df_FRIPath(name, true);
    cmn_CreatePath(g_cmn.dirs.tmp + "fri", 0700);
    bea_VolumeReader* reader = nullptr;
    std::unique_ptr<df_FRIVerifier> verifier;
    try
    {
        df_BlockReader blkReader(blk_FRI_c, bbt_DISK_FRI, vol->GetBlockSize(), 0);
        verifier =
            std::make_unique<df_FRIVerifier>(blkReader, a_volID, pool, part, vol->GetDataBeginPos(),
                                             curPos, static_cast<UInt8_t>(med->GetMediumFamily()));
        blkReader.NewFRIBuffer(name, true, true, false);
        bool fm = false, eom = false;
        reader = new bea_VolumeReader(blkReader.GetMgr(), vol, fm, eom, med);
        // The inner handler ends the verifier and joins the reader before the outer handlers run.
        // These read the volume's position and erase the file, neither of which may happen while
        // the reader is still working. It also ends the verifier before blkReader, on which it was
        // built, goes out of scope.
        try
        {
            verifier->Unpack();
            verifier->VerifyFRIComplete();
        }
        catch (...)
        {
            EndPass(verifier, reader);
            throw;
        }
        EndPass(verifier, reader);
    }
    catch (const zyn_Exception& e)
    {
        if (e.GetError() == ie_MEDIUM_LBA_RANGE)
            log_WriteEvent(evt_WARNING, "LBA out of range reported on volume " + name +
                                            " (medium " + med->GetBarcode() + ") " +
                                            " at position " + std::to_string(vol->GetPosition()));
        log_WriteEvent(evt_ERROR, "FAILED to load FRI: " + name + ". Error: " + e.GetFriendly(), "",
                       m_bea.GetJobID(), med->GetBarcode());
        DeleteQuietly(path, "Incomplete FRI file erased: ");
        throw;
    }
    catch (...)
    {
        DeleteQuietly(path, "Incomplete FRI file erased: ");
        throw;
    }
    // The FRI is already complete on disk here, so a failure to update the medium's memory is
    // logged and does not fail the read.
    if (med->IsMediumMemValid())
    {
        try
        {
            med->GetMediumMem()->UpdateAccess(vol->GetVolumeNumber());
        }
        catch (const zyn_Exception& e)
        {
            log_DBG_m(dbg_LOW, "Error updating MIC. Ignored: " << e);
        }
    }
    log_DBG_m(dbg_NORM, "FRI dumped to disk.");
}

// Handles the entries that are not done, in one of three modes: rebuild (m_create), check of the
// on-disk FRI (m_check), or plain reading behind the data. In a plain read, missing or damaged FRI
// counts against that volume only and the loop goes on. A failed rebuild or check throws at once,
// which leaves the later entries unprocessed.
void bea_FRIThread::ProcessFromDataVol()
{
    log_FUNC_CLS_m(bea_FRIThread, ProcessFromDataVol);
    if (m_create)
        log_DBG_m(dbg_LOW, "Started creating FRI from data volumes. Job ID: " << m_bea.GetJobID());
    else
        log_DBG_m(dbg_LOW, "Started reading FRI from data volumes. Job ID: " << m_bea.GetJobID());
    m_bea.WaitForResources();
    if (m_bea.IsAborted())
    {
        log_DBG_m(dbg_LOW, "Job aborted. Exit.");
        return;
    }
    bea_Medium* med = Medium();
    const std::string barcode = med->GetBarcode();
    // Erased only for a rebuild outside recovery, when the caller asked for overwrite or replace
    // and the medium has a system volume. The seek comes before the erase so that it starts behind
    // the first file mark and not at the header.
    if (m_create && !m_recovery &&
        (m_svAction == tlx::i_SV_OVERWRITE || m_svAction == tlx::i_SV_REPLACE) &&
        med->GetSysVolNumber() != 0)
    {
        log_ERR_m(log_WARNING, "Erasing system volume on medium " << barcode);
        med->ChangeVolume(med->GetSysVolNumber(), 0);
        bea_Volume* sys = med->GetCurrentVolume();
        sys->Rewind();
        sys->SeekFileMark(1);
        sys->Erase();
    }
    for (CORBA::ULong i = 0; i < m_volumes.length(); ++i)
    {
        if (m_volumes[i].volNum == s_done)
        {
            log_DBG_m(dbg_DETAIL, "Skipping FRI. Already processed..");
            continue;
        }
        if (m_bea.IsAborted())
        {
            log_DBG_m(dbg_DETAIL, "Operation aborted.");
            break;
        }
        bea_Volume* vol = nullptr;
        {
            const bea_Medium::Use use = Guard();
            med->ChangeVolume(static_cast<UInt32_t>(m_volumes[i].volNum), 0);
            vol = med->GetCurrentVolume();
            vol->ReadVolInfoFromHeader();
        }
        // A UUID text that cannot be parsed does not stop here; the comparison below has to reject
        // it. The test keeps FRI from being read or rebuilt for a volume other than the listed
        // one, for instance after a wrong volume number. Such an entry is reported by NoFRI and is
        // not marked done.
        cmn_UUID_t listed;
        listed.TryParse(m_volumes[i].medVolID.in());
        if (vol->GetVolumeType() != VOL_ZYN || vol->GetVolumeID() != listed)
        {
            const std::string read =
                vol->GetVolumeType() == VOL_ZYN ? vol->GetVolumeID().ToString() : std::string();
            log_ERR_m(log_WARNING, barcode << ":" << (i + 1)
                                           << " Reading FRI. Volume UUID doesn't match. Expected: "
                                           << m_volumes[i].medVolID.in() << " read: " << read);
            NoFRI(i, "Volume UUID doesn't match.");
            continue;
        }
        if (m_create)
        {
            {
                const bea_Medium::Use use = Guard();
                // CreateOneFRI works from wherever the volume stands. This puts it behind the
                // header's file mark, on the first block of data.
                vol->Rewind();
                vol->SeekFileMark(1);
            }
            CreateOneFRI(i);
        }
        else if (m_check)
        {
            try
            {
                // The on-disk FRI must describe the data up to its end.
                vol->SeekEOD();
                CheckOnDiskFRIConsistency(*med);
            }
            catch (...)
            {
                // Whatever went wrong, a failed seek included, leaves here as ie_BEA_FRI. The log
                // line keeps the volume's UUID, which the event and the exception do not carry.
                log_DBG_m(dbg_NORM, "FRI consisteny check FAILED for volume : "
                                        << vol->GetVolumeID().ToString());
                log_WriteEvent(evt_ERROR, "FRI corruption detected");
                throw zyn_Error(ie_BEA_FRI, "FRI corruption detected.");
            }
        }
        else
        {
            try
            {
                bool atFRI = false;
                {
                    const bea_Medium::Use use = Guard();
                    atFRI = vol->SeekFRI();
                }
                if (atFRI)
                    ReadOneFRI(vol->GetVolumeID(), i);
                else
                    NoFRI(i, "No FRI behind the data.");
            }
            catch (const zyn_DFError&)
            {
                log_DBG_m(dbg_LOW, "FRI data corruption detected.");
                NoFRI(i, "FRI data corruption detected.");
            }
            catch (const zyn_Error& e)
            {
                // These three codes mean there is no usable FRI behind the data, which is a result
                // for this volume. Other codes, such as those of a failing device, say nothing
                // about the FRI and are thrown on.
                if (e.GetError() != ie_MEDIUM_EOD && e.GetError() != ie_MEDIUM_EOM &&
                    e.GetError() != ie_DATA_CORRUPTION)
                    throw;
                log_DBG_m(dbg_LOW, "FRI not on data volume.");
                NoFRI(i, e.GetFriendly());
            }
        }
        m_volumes[i].volNum = s_done;
    }
    // A listed volume whose header did not name it was neither rebuilt nor checked: the caller
    // must not take its FRI for rebuilt or checked.
    if ((m_create || m_check) && m_missedFRI)
        throw zyn_Error(ie_BEA_FRI, std::string("FRI not ") + (m_create ? "rebuilt" : "checked") +
                                        " for every listed volume: a volume header does not "
                                        "name the volume listed.");
    log_DBG_m(dbg_LOW, "Sucessfully completed reading/creating FRI.");
}

// An entry in the open list overrides the recovery flag. Example in recovery with the list {true,
// false}: volume 0 gives false, as an open volume's FRI belongs in the regular area where a later
// migration continues it. Volume 1 gives true, and volume 2, which is not in the list, gives true
// from m_recovery.
bool bea_FRIThread::OnTempArea(UInt32_t a_entry) const
{
    log_FUNC_CLS_m(bea_FRIThread, OnTempArea);
    bool temp = m_recovery;
    if (a_entry < m_openVolList.length())
    {
        const bool open = m_openVolList[a_entry];
        log_DBG_m(dbg_LOW, "Volume " << a_entry << " open:" << (open ? "true" : "false"));
        temp = !open;
    }
    return temp;
}

// The rebuild of one volume's FRI from its data: passes over the data until it ends, then the
// rebuilt FRI kept, written out behind the data or left on disk, as the volume asks.
class bea_FRIRebuild
{
public:
    // Announces the rebuild (event).
    bea_FRIRebuild(bea_FRIThread& a_thread, const log_FunctionID& a_fnID, UInt32_t a_currentVol);
    // The cartridge's listing (ODA) and the temporary area, before the rebuilt FRI is opened.
    void Prepare();
    void RunPasses(df_Writer& a_writer);
    // After the passes: the rebuilt FRI replaces the kept one where the medium allows it.
    void Keep(df_Writer& a_writer);
    // A rebuild that failed with a_error: the event, the incomplete FRI erased.
    void Failed(const std::string& a_error);

    const std::string& UUID() const { return m_uuid; }
    const std::string& FRIPath() const { return m_friPath; }
    UInt32_t BlockSize() const { return m_blockSize; }
    bool OnTemp() const { return m_onTemp; }

private:
    void CloseMigFile(const char* a_text);
    // One pass over the data from the volume's position; true when another follows.
    bool Pass(df_Writer& a_writer);
    // The pass read its data to the end: where it ends, and whether a migration follows.
    bool AfterData(df_FRIDistiller& a_dist, bool a_fm, bool a_eom);
    // A tape or optical pass met a data-format error: the search behind it, and whether a
    // migration follows. a_fm: the file mark the search may meet.
    bool AfterDFError(const zyn_DFError& a_e, df_FRIDistiller& a_dist, bea_VolumeReader*& a_reader,
                      bool& a_fm);
    // The end of the pass's data: behind the last block taken.
    UInt32_t EndPos(df_FRIDistiller& a_dist) const;
    // The next migration file of the cartridge, or none.
    bool NextMigFile();

    bea_FRIThread& m_thread;
    // The function id of CreateOneFRI, handed in so that the warning about a restart is logged
    // under that method. It is a reference, so the caller's id must outlive this object.
    const log_FunctionID& s_fnID_;
    bea_Medium* m_med;
    bea_Volume* m_vol;
    const cmn_UUID_t m_volID;
    const std::string m_uuid;
    const UInt32_t m_blockSize;
    const bool m_oda;
    bool m_onTemp = false;
    std::string m_friPath;
    // This, m_migFile and m_mountPoint are filled for ODA cartridges only. NextMigFile
    // dereferences the listing, so it may be called only there and only after Prepare.
    std::unique_ptr<cmn_DirLst> m_listing;
    std::unique_ptr<cmn_File> m_migFile;
    std::string m_mountPoint;
    // Set by the last pass and read by Keep. True means the data ended in a file mark, so the
    // volume had been closed and is closed again after the rebuild; false leaves the decision to
    // MustClose.
    bool m_endedAtFileMark = false;
    UInt64_t m_markAt = 0; // where the file mark the data ended in stands
    // Where the current tape or optical pass began. It is the lower bound for repositioning after
    // an error, and a further pass is accepted only if bea_PassRestartsBehind agrees with it,
    // which keeps the loop in RunPasses from repeating the same stretch.
    UInt64_t m_passStart = 0;
    bool m_firstPass = true;
};

// Takes the medium's current volume, so the caller must have selected the volume to rebuild. The
// initialisers build on one another (medium, volume, UUID, text), and members are initialised in
// the order of their declaration, so that order must be kept.
bea_FRIRebuild::bea_FRIRebuild(bea_FRIThread& a_thread, const log_FunctionID& a_fnID,
                               UInt32_t a_currentVol)
    : m_thread(a_thread), s_fnID_(a_fnID), m_med(a_thread.Medium()),
      m_vol(m_med->GetCurrentVolume()), m_volID(m_vol->GetVolumeID()), m_uuid(m_volID.ToString()),
      m_blockSize(m_vol->GetBlockSize()), m_oda(IsODA(m_med))
{
    log_WriteEvent("Vol " + std::to_string(m_vol->GetVolumeNumber()) + ": Creating new FRI. " +
                       m_uuid,
                   "", m_thread.m_bea.GetJobID(), m_med->GetBarcode());
    m_onTemp = m_thread.OnTempArea(a_currentVol);
    m_friPath = df_FRIPath(m_uuid, m_onTemp);
}

void bea_FRIRebuild::Failed(const std::string& a_error)
{
    log_WriteEvent(evt_ERROR, "FAILED creating new FRI: " + m_uuid + ". Error: " + a_error, "",
                   m_thread.m_bea.GetJobID(), m_med->GetBarcode());
    CloseMigFile("Closing file");
    DeleteQuietly(m_friPath + ".new", "Incomplete FRI file erased: ");
}

// Acts only on a file that is open, so the various ends of a pass, Keep and Failed may each call
// it without knowing whether another one already did.
void bea_FRIRebuild::CloseMigFile(const char* a_text)
{
    if (m_migFile && m_migFile->IsOpen())
    {
        log_DBG_m(dbg_LOW, a_text);
        m_migFile->CloseF();
    }
}

bool bea_FRIRebuild::NextMigFile()
{
    return bea_NextCartridgeFile(*m_listing, m_mountPoint, m_uuid + "-FRI", m_migFile);
}

// Kept out of the constructor because CreateOneFRI constructs the object before its try block. An
// error here is caught there and goes through Failed like one in a pass.
void bea_FRIRebuild::Prepare()
{
    if (m_oda)
    {
        m_mountPoint = bea_CheckedMountPoint(m_med, m_vol);
        m_listing = std::make_unique<cmn_DirLst>(cmn_Path(m_mountPoint));
    }
    if (m_onTemp)
        cmn_CreatePath(g_cmn.dirs.tmp + "fri", 0700);
}

void bea_FRIRebuild::RunPasses(df_Writer& a_writer)
{
    // An ODA cartridge has one pass per file and none at all if it holds no migration file. Other
    // media get at least one pass, from the current position.
    bool another = m_oda ? NextMigFile() : true;
    m_passStart = m_vol->GetPosition();
    while (another)
        another = Pass(a_writer);
}

// The volume itself may stand further on than the data, for example after the reader met something
// that is not a good block. So the end is computed from the last good block: where a block spans 4
// sectors and the last good one is at 400, the result is 404. If the pass took no block, or on
// ODA, the volume's position is used.
UInt32_t bea_FRIRebuild::EndPos(df_FRIDistiller& a_dist) const
{
    const UInt64_t last = a_dist.GetLastKnownGoodBlockID();
    if (!m_oda && last >= m_vol->GetDataBeginPos() && a_dist.GetBlockID() != 0)
        return m_vol->GetNextBlockPosition(UInt32_t(last));
    return UInt32_t(m_vol->GetPosition());
}

bool bea_FRIRebuild::Pass(df_Writer& a_writer)
{
    if (m_oda)
    {
        // Each file of a cartridge is a stream of its own, so the calculated position is set back
        // to the beginning of the data before each one.
        m_vol->SetCalcPosition(m_vol->GetDataBeginPos());
        log_DBG_m(dbg_LOW, "File pos set:  " << m_vol->GetCalcPosition());
    }
    else if (!m_firstPass)
    {
        m_passStart = m_vol->GetPosition();
    }
    m_firstPass = false;
    auto* blkReader =
        new df_BlockReader(blk_Data_c, bbt_TAPE_READ, m_blockSize, m_vol->GetDataBeginPos());
    std::unique_ptr<df_BlockReader> blkReaderOwner(blkReader);
    // The distiller refers to the block reader, so it is declared after blkReaderOwner: locals are
    // destroyed in reverse order, and the distiller goes first even when an exception skips
    // EndPass.
    auto dist = std::make_unique<df_FRIDistiller>(
        *blkReader, m_med->GetMediumKey(), m_vol->GetVolumeNumber(), m_volID, m_vol->GetPoolID(),
        m_vol->GetPartitionID(), UInt32_t(m_vol->GetPosition()), &a_writer);
    bool fm = false, eom = false;
    bea_VolumeReader* reader =
        m_oda ? new bea_VolumeReader(blkReader->GetMgr(), m_vol, fm, eom, m_migFile.get(), m_med)
              : new bea_VolumeReader(blkReader->GetMgr(), m_vol, fm, eom, m_med);
    bool another = false;
    try
    {
        dist->Unpack();
        // The reader is joined before AfterData, which evaluates the end flags handed to the
        // reader and may move the volume for its search. Neither may happen while the reader
        // thread still runs.
        reader->StopReading();
        bea_VolumeReader::JoinAndFree(reader);
        another = AfterData(*dist, fm, eom);
    }
    catch (const zyn_DFError& e)
    {
        // On a cartridge there is nothing to search behind the error, as the next migration lies
        // in a file of its own. The rest of the damaged file is given up and the next file is
        // opened.
        if (m_oda)
        {
            log_DBG_m(dbg_LOW, "DFError caught while creating FRI.");
            EndPass(dist, reader);
            CloseMigFile("Closing file");
            return NextMigFile();
        }
        another = AfterDFError(e, *dist, reader, fm);
    }
    catch (...)
    {
        CloseMigFile("File read completed Closing file");
        EndPass(dist, reader);
        throw;
    }
    EndPass(dist, reader);
    return another;
}

// A file mark or the end of the medium ends the rebuild's data. An ODA file ends its own pass, and
// the next file decides about another. With neither flag set, the data merely stopped, and more
// migrations may follow behind blank sectors, so LocateGoodBlock searches on from the end.
bool bea_FRIRebuild::AfterData(df_FRIDistiller& a_dist, bool a_fm, bool a_eom)
{
    if (m_oda)
    {
        log_DBG_m(dbg_LOW, "End of media Detected from Create One fri");
        CloseMigFile("Closing file");
        const bool another = NextMigFile();
        a_dist.ImportEOD(UInt32_t(m_vol->GetPosition()), true);
        return another;
    }
    if (a_fm || a_eom)
    {
        m_endedAtFileMark = a_fm;
        m_markAt = m_vol->GetCalcPosition();
        // Only the close's file mark ends a migration whose last file goes on elsewhere; at the
        // end of the data it was cut.
        a_dist.ImportEOD(EndPos(a_dist), a_fm);
        return false;
    }
    const UInt32_t eod = EndPos(a_dist);
    log_DBG_m(dbg_NORM, "EOD pos " << eod);
    a_dist.ImportEOD(eod, false);
    try
    {
        m_thread.LocateGoodBlock(m_vol, eod, false, nullptr);
        const UInt64_t pos = m_vol->GetPosition();
        log_DBG_m(dbg_NORM, "LocateGoodBlock return pos " << pos);
        // Example: the pass began at 40, its data ended at 1200 and the search stops at 1264. As
        // 1264 is greater than 1200, the next pass starts there, provided bea_PassRestartsBehind
        // agrees. A start at or before the old end would bring no new data.
        if (pos > eod && bea_PassRestartsBehind(pos, m_passStart))
        {
            log_ERR_ID_m(s_fnID_, log_WARNING,
                         "Found migration at " << pos << " after blank sector " << eod
                                               << ". Restart recovery from here.");
            return true;
        }
    }
    catch (const zyn_Error& e)
    {
        // Only an error that ends recorded data means that no migration follows; others fail the
        // rebuild. Example for the seek below: with eod 1200 and blocks read by the search up to
        // 1230, the volume goes to 1230. If the search read nothing whole, its end is 0 and 1200
        // stands.
        if (!bea_EndsRecordedData(e.GetError()))
            throw;
        // The data ends behind whatever the search read, never in front of it.
        log_DBG_m(dbg_NORM, "No further migration: " << e.GetFriendly());
        m_vol->SeekPosition(UInt32_t(std::max<UInt64_t>(eod, m_thread.SearchDataEnd())));
    }
    return false;
}

bool bea_FRIRebuild::AfterDFError(const zyn_DFError& a_e, df_FRIDistiller& a_dist,
                                  bea_VolumeReader*& a_reader, bool& a_fm)
{
    const UInt64_t posErrBlock = a_dist.GetBlockID();
    UInt64_t lastGoodPos = a_dist.GetLastKnownGoodBlockID();
    log_DBG_m(dbg_NORM, "posErrBlock = " << posErrBlock << ", lastGoodPos = " << lastGoodPos);
    // Moves lastGoodPos from the last good block to the position behind it. Example with blocks
    // one position apart, a pass starting at 100 and an error at 150: last good block 149 gives
    // 150, and last good 0, when no block was taken yet, gives 100. If the error lies in block 149
    // itself, the value stays 149 and that block is left out.
    if (posErrBlock > lastGoodPos)
    {
        lastGoodPos = lastGoodPos < m_passStart
                          ? m_passStart
                          : m_vol->GetNextBlockPosition(UInt32_t(lastGoodPos));
        log_DBG_m(dbg_NORM, "lastGoodPos = " << lastGoodPos);
    }
    a_reader->StopReading();
    a_dist.ResetRawStream();
    // The producer must not move the volume while the search does.
    bea_VolumeReader::JoinAndFree(a_reader);
    const UInt32_t lastStart = UInt32_t(a_dist.GetLastKnownGoodBlockID());
    bool another = false;
    try
    {
        // Both conditions are needed for another pass: the search found a migration start, and
        // that start lies far enough on from the beginning of this pass. Without the second one, a
        // damaged block could send RunPasses over the same data again and again.
        another =
            m_thread.RecoverFromDFError(m_med, m_vol, a_fm, a_e, &a_dist, lastStart, m_passStart) &&
            bea_PassRestartsBehind(m_vol->GetPosition(), m_passStart);
    }
    catch (...)
    {
        // The distiller is told where the usable data ends even if the search fails, before the
        // exception goes on.
        a_dist.ImportEOD(UInt32_t(lastGoodPos), false);
        throw;
    }
    // If the search moved the volume beyond the faulty block, the migration ends at lastGoodPos,
    // not where the volume stands now. Example: error at 150, volume now at 180, so the end is
    // 150. If the volume did not get past the faulty block, its own position is the end.
    a_dist.ImportEOD(posErrBlock >= m_vol->GetPosition() ? UInt32_t(m_vol->GetPosition())
                                                         : UInt32_t(lastGoodPos),
                     false);
    m_endedAtFileMark = !another && a_fm;
    m_markAt = m_vol->GetCalcPosition();
    // Without a file mark, Keep takes the volume's position as the end of the data if it has to
    // close the volume. So the position is set here, behind the last block that was read whole.
    if (!another && !a_fm)
        m_thread.DataEndsBehind(m_vol, lastGoodPos);
    return another;
}

// Decides what becomes of the finished FRI, and the order of the cases matters. CWO media and
// recovery come first, as neither may write to the volume. Then comes data that ended in a file
// mark, and then a volume that MustClose finds too full to wait. In the remaining case the FRI
// stays on disk only.
void bea_FRIRebuild::Keep(df_Writer& a_writer)
{
    // Checked before the rebuilt FRI replaces the kept one.
    if (m_endedAtFileMark && !m_med->IsCWO() && !m_thread.m_recovery &&
        dynamic_cast<bea_TapeVolume*>(m_vol) != nullptr)
        m_thread.NothingButFRIBehind(m_vol, m_markAt);
    a_writer.EndOfData();
    if (m_med->IsCWO())
    {
        log_DBG_m(dbg_NORM, "CWO medium! Cannot overwrite old FRI.");
    }
    else if (m_thread.m_recovery)
    {
        log_DBG_m(dbg_NORM, "Recovery mode: the FRI stays in the temporary area.");
    }
    else if (m_endedAtFileMark)
    {
        log_DBG_m(dbg_NORM, "Filemark detected!");
        if (m_med->IsWORM())
            log_DBG_m(dbg_NORM, "WORM medium! Will skip overwrite of old FRI.");
        else
            log_DBG_m(dbg_NORM, "Overwriting old FRI.");
        // Goes back in front of the file mark the data ended in. The end of data is set there, and
        // only then may ReClose run, so that the new close starts directly behind the data and not
        // behind the old mark.
        m_vol->SeekFileMark(-1);
        log_DBG_m(dbg_NORM, "Data ends at " << m_vol->GetCalcPosition() << " (position "
                                            << m_vol->GetPosition() << ")");
        m_vol->SetEOD(UInt32_t(m_vol->GetCalcPosition()));
        m_thread.ReClose(*m_med, *m_vol, m_onTemp);
    }
    else if (MustClose(m_vol))
    {
        log_DBG_m(dbg_NORM, "Dumping FRI to the end of volume.");
        // No file mark was met, so there is none to step back over, and the volume's present
        // position becomes the end of the data.
        m_vol->SetEOD(UInt32_t(m_vol->GetCalcPosition()));
        m_thread.ReClose(*m_med, *m_vol, m_onTemp);
    }
    else
    {
        log_DBG_m(dbg_NORM, "Volume still has space for data. FRI created on the disk.");
    }
    CloseMigFile("File read completed Closing file ");
}

void bea_FRIThread::CreateOneFRI(UInt32_t a_currentVol)
{
    log_FUNC_CLS_m(bea_FRIThread, CreateOneFRI);
    // Declared outside the try block because the handlers need it. The writer lives inside, so
    // unwinding destroys it before a handler erases the ".new" file it was writing.
    bea_FRIRebuild run(*this, s_fnID_, a_currentVol);
    try
    {
        run.Prepare();
        // Built beside the old FRI ("<path>.new") and renamed over it only when complete: a
        // rebuild that fails keeps the old one readable.
        df_Writer writer(blk_FRI_c, bbt_DISK_FRI, run.BlockSize());
        writer.NewFRIBuffer(run.UUID(), true, run.OnTemp(), true);
        writer.Go();
        run.RunPasses(writer);
        run.Keep(writer);
    }
    catch (const zyn_Error& e)
    {
        run.Failed(e.GetFriendly());
        throw;
    }
    catch (const zyn_SysError& e)
    {
        // The rebuilt FRI's disk failed (a full disk, say): the disk's failure.
        run.Failed(e.GetFriendly());
        throw bea_DiskFailure(e, "Cannot write the rebuilt FRI of " + run.UUID());
    }
    catch (...)
    {
        DeleteQuietly(run.FRIPath() + ".new", "Incomplete FRI file erased: ");
        throw;
    }
}

// Closing the volume again writes from the file mark on, so whatever lies behind it would be lost.
// This reads on to the first blank and throws if it meets a data block or another file mark. Since
// Keep calls it before the writer is finished, the old FRI is still in place when it throws.
void bea_FRIThread::NothingButFRIBehind(bea_Volume* a_vol, UInt64_t a_mark)
{
    log_FUNC_CLS_m(bea_FRIThread, NothingButFRIBehind);
    const UInt32_t blockSize = a_vol->GetBlockSize();
    std::vector<UInt8_t> buf(blockSize);
    const bea_Medium::Use use = Guard();
    // a_mark is the position of the mark itself; with the mark at 500, reading begins at 501.
    a_vol->SeekPosition(a_mark + 1);
    for (;;)
    {
        const UInt64_t at = a_vol->GetCalcPosition();
        try
        {
            a_vol->Read(buf.data());
        }
        catch (const zyn_Error& e)
        {
            if (bea_BlankRead_c.Has(e.GetError()))
                break;
            if (e.GetError() == ie_MEDIUM_ILENGTH)
            {
                // A torn FRI block.
                a_vol->SeekPosition(at + 1);
                continue;
            }
            if (e.GetError() == ie_MEDIUM_FILEMARK)
                throw zyn_Error(ie_BEA_FRI, "Another file mark at " + std::to_string(at) +
                                                " behind the one the data ended in at " +
                                                std::to_string(a_mark) +
                                                ": the volume is not closed again there.");
            throw;
        }
        // The block type, a 32-bit value at byte 8 of the header, means something only if the
        // block cookie is there. A block without a cookie is passed over and does not count as
        // data.
        if (df_HasBlockCookie(buf.data()) && df_Get32(buf.data() + 8) == blk_Data_c)
            throw zyn_Error(ie_BEA_FRI, "Data block at " + std::to_string(at) +
                                            " behind the file mark at " + std::to_string(a_mark) +
                                            ": the volume is not closed again there.");
    }
    log_DBG_m(dbg_NORM, "Only FRI behind the file mark at " << a_mark << ".");
}

void bea_FRIThread::DataEndsBehind(bea_Volume* a_vol, UInt64_t a_lastGood)
{
    // Behind the last whole block a pass or the search read: a short or damaged block at the
    // end is not the data's.
    const UInt64_t end = std::max<UInt64_t>(a_lastGood, SearchDataEnd());
    const bea_Medium::Use use = Guard();
    if (a_vol->GetCalcPosition() != end)
        a_vol->SeekPosition(end);
}

// The caller must have set the end of data with SetEOD before, as both branches of Keep do.
void bea_FRIThread::ReClose(bea_Medium& a_med, bea_Volume& a_vol, bool a_builtOnTemp)
{
    log_FUNC_CLS_m(bea_FRIThread, ReClose);
    if (a_builtOnTemp)
    {
        // The close writes the on-disk FRI of the volume; one built into the temporary area
        // goes there first (the temporary copy stays), else the close would end the volume
        // without any FRI behind its data.
        const std::string uuid = a_vol.GetVolumeID().ToString();
        const std::string from = df_FRIPath(uuid, true), to = df_FRIPath(uuid, false);
        if (!copyMigrationPackageToDiskBuffer(from.c_str(), to.c_str()))
            throw zyn_Error(ie_BEA_FRI, "The rebuilt FRI cannot be placed for the close: " + to);
        log_DBG_m(dbg_NORM, "Rebuilt FRI placed for the close: " << to);
    }
    CloseMediumVolume(m_bea, a_med, a_vol, nullptr);
}

// Returns only when it has found the first data block of a migration, and leaves the volume on
// that block. Running into a file mark, the end of data or another device error comes out as an
// exception, which the callers sort out. On the way it records in m_searchDataEnd where the last
// whole block ended, and in m_searchSkippedData whether such blocks were passed over. a_friDist
// may be null.
void bea_FRIThread::LocateGoodBlock(bea_Volume* a_vol, UInt32_t a_pos, bool a_gotUnreadableBlk,
                                    df_FRIDistiller* a_friDist)
{
    log_FUNC_CLS_m(bea_FRIThread, LocateGoodBlock);
    m_searchDataEnd = 0;
    m_searchSkippedData = false;
    {
        const bea_Medium::Use use = Guard();
        a_vol->SeekPosition(a_pos);
    }
    // True until the first block with a valid data header. Blocks without a cookie are added to
    // the distiller only in this leading stretch; those found later are not counted.
    bool raw = true;
    bool found = false;
    bool marked = false;
    const UInt32_t blockSize = a_vol->GetBlockSize();
    std::vector<UInt8_t> buf(blockSize);
    while (!found)
    {
        const UInt64_t lastReadPos = a_vol->GetCalcPosition();
        // Remembers the flag from before this block, so that a migration start takes back only its
        // own mark. Example: a block from the middle of a migration at 10 and a start at 11 leave
        // the flag true because of 10. With the start at 10 it ends false.
        const bool skippedBefore = m_searchSkippedData;
        bool skipped = false;
        // An optional, so that the guard covers reading and repositioning but can be dropped
        // before the block is examined, which needs no device. Calling Medium() each round also
        // makes the search fail once the drive has been closed.
        std::optional<bea_Medium::Use> use;
        use.emplace(*Medium());
        try
        {
            // An end or a short block counts only when read twice, as in the read pass.
            bea_ReadBlockConfirmed(*a_vol, buf.data(), lastReadPos);
        }
        catch (const zyn_Error& e)
        {
            switch (e.GetError())
            {
            case ie_DF_DIRTY_BLK:
                skipped = true;
                break;
            case ie_MEDIUM_ILENGTH:
                // A short block (a write cut short): neither a migration start nor data that
                // counts; the data end stays in front of it.
                log_DBG_m(dbg_LOW, "Short block at " << lastReadPos << " skipped.");
                skipped = true;
                break;
            case ie_MEDIUM_BLANK:
                // A blank ends the search if media are reused or this was the last blank sector.
                // Otherwise the gap is stepped over block by block, since a migration may begin
                // behind it.
                if (g_cmn.envVar.reuseMedia || a_vol->AtLastBlankSector())
                    throw;
                skipped = true;
                break;
            case ie_MEDIUM_FILEMARK:
                if (a_gotUnreadableBlk)
                {
                    log_DBG_m(dbg_LOW, "Got a filemark after an unreadable block, this media is "
                                       "dirty");
                    SetMediumDirty();
                }
                throw;
            default:
                throw;
            }
        }
        // The flag keeps this from being repeated for each block: after an unreadable block the
        // medium is marked dirty once, as soon as the search gets past its first read without an
        // exception.
        if (a_gotUnreadableBlk && !marked)
        {
            SetMediumDirty();
            marked = true;
        }
        // Where unwritten sectors read as zeros, a block of zeros is nothing written: neither
        // data passed over nor the end of the data.
        if (!skipped && a_vol->UnwrittenReadsAsZeros() &&
            std::all_of(buf.begin(), buf.end(), [](UInt8_t a_b) { return a_b == 0; }))
            skipped = true;
        // The next position is computed from where this read began, because a failed or repeated
        // read may leave the volume somewhere else. It makes each round advance by exactly one
        // block.
        const UInt32_t next = a_vol->GetNextBlockPosition(UInt32_t(lastReadPos));
        if (a_vol->GetCalcPosition() != next)
            a_vol->SeekPosition(next);
        use.reset();
        if (skipped)
            continue;
        // Moved on for each block that was read whole, even a raw or damaged one, but not for
        // skipped ones. Example with blocks one position apart: whole blocks at 200 and 201 and a
        // short one at 202 leave the end at 202.
        m_searchDataEnd = next;
        // Cleared again when this block turns out to begin a migration.
        m_searchSkippedData = true;
        uint32_t seq = 0;
        try
        {
            // A null result is turned into ie_DF_INVBLKCOOKIE, so that a block without a cookie
            // takes the same path below whether it is returned or thrown.
            if (df_BlockProxy::VerifiedBlock(buf.data(), blk_Data_c, blockSize, lastReadPos,
                                             &seq) == nullptr)
                throw zyn_DFError(ie_DF_INVBLKCOOKIE, "No block cookie.", "",
                                  UInt32_t(lastReadPos));
        }
        catch (const zyn_DFError& e)
        {
            if (e.GetError() == ie_DF_INVBLKCOOKIE)
            {
                log_DBG_m(dbg_DETAIL, "Invalid block cookie. Raw block or similar. Try next.");
                if (raw && a_friDist != nullptr)
                    a_friDist->AddRawBlk();
                continue;
            }
            if (e.GetError() == ie_DF_INV_BLK)
            {
                log_DBG_m(dbg_LOW, "Invalid block type. This shouldn't happen.");
                throw zyn_Error(ie_DF_INV_BLK, "Wrong block type when recreating FRI.");
            }
            if (e.GetError() == ie_DF_DIRTY_BLK)
            {
                // Written but damaged: neither a migration start nor the end of the data.
                log_DBG_m(dbg_LOW,
                          "Damaged block at " << lastReadPos << " skipped: " << e.GetFriendly());
                if (!marked)
                {
                    SetMediumDirty();
                    marked = true;
                }
                continue;
            }
            throw zyn_Error(e.GetError(), "Improssible to recreate FRI.");
        }
        raw = false;
        // Only block 1 of a stream can start a new pass. With the sequence numbers 7, 8, 1 the
        // first two are passed over and the search stops at the third.
        if (seq != 1)
        {
            log_DBG_m(dbg_DETAIL, "In the middle of migration stream. Blk# : " << seq);
            continue;
        }
        log_DBG_m(dbg_LOW, "Beginning of new migration found at pos " << lastReadPos);
        log_ERR_m(log_WARNING, "Beginning of new migration found at pos " << lastReadPos);
        found = true;
        m_searchSkippedData = skippedBefore;
        const bea_Medium::Use back = Guard();
        // The block was consumed by the test, so the volume goes back to it and the next pass
        // reads the migration from its first block.
        a_vol->SeekPosition(lastReadPos);
    }
    log_DBG_m(dbg_LOW, "Leaving LocateGoodBlock with vol at position " << a_vol->GetCalcPosition());
}

// True means the volume stands on the start of another migration. False means the recorded data
// ended. a_fmDetected is only ever set, not cleared, so the caller must hand it in with the right
// value. Other failures of the search are thrown.
bool bea_FRIThread::RecoverFromDFError(bea_Medium*, bea_Volume* a_vol, bool& a_fmDetected,
                                       const zyn_DFError& a_err, df_FRIDistiller* a_friDist,
                                       UInt32_t a_lastBlockStart, UInt64_t a_passStart)
{
    log_FUNC_CLS_m(bea_FRIThread, RecoverFromDFError);
    // A failure of the device that the reader handed over judges no data: what the block holds
    // is not known, so the pass fails with the device's answer.
    if (!bea_JudgesTheData(a_err.GetError()))
    {
        log_DBG_m(dbg_LOW, "Read failure, not a data-format error: " << a_err.GetFriendly());
        Medium(); // a drive let go of meanwhile is the first cause
        throw zyn_Error(a_err.GetError(), a_err.GetContext(), a_err.GetDetailed());
    }
    const bool dirty = a_err.GetError() == ie_DF_DIRTY_BLK;
    // The block the error was met in: the distiller's (a record-level error carries offset 0);
    // before any good block of the pass, the last good block id is 0, inside the header.
    UInt64_t errBlock = a_friDist != nullptr ? a_friDist->GetBlockID() : a_err.GetBlockOffset();
    // Example with blocks one position apart: an error block of 0 and a last good block at 300
    // give 300, so the search begins at 301. If both are 0 and the pass began at 40, the search
    // begins at 40, which keeps it out of the header.
    if (errBlock < a_lastBlockStart)
        errBlock = a_lastBlockStart;
    // The next block, not sector: on direct-access media a block spans several sectors.
    UInt64_t next =
        errBlock < a_passStart ? a_passStart : a_vol->GetNextBlockPosition(UInt32_t(errBlock));
    if (next < a_passStart)
        next = a_passStart;
    if (dirty)
        log_DBG_m(dbg_LOW, "Got ie_DF_DIRTY_BLK (" << a_err.GetFriendly()
                                                   << "): Reposition to next TLX block at offset"
                                                   << next << " and try to read it...");
    else
        log_DBG_m(dbg_LOW, "Got zyn_DFError (" << a_err.GetFriendly()
                                               << "): Reposition to block at offset " << next
                                               << " and locate next TLX block.");
    try
    {
        LocateGoodBlock(a_vol, UInt32_t(next), dirty, a_friDist);
        return true;
    }
    catch (const zyn_Error& e)
    {
        switch (e.GetError())
        {
        // Of the ends accepted here, only the file mark is passed on to the caller, because it
        // alone shows that the volume was closed. After the others the data counts as cut, and the
        // rebuild treats the volume as still open.
        case ie_MEDIUM_FILEMARK:
            a_fmDetected = true;
            log_DBG_m(dbg_LOW, "File mark detected - stop reading data.");
            break;
        case ie_MEDIUM_EOM:
            log_DBG_m(dbg_LOW, "End of medium detected - stop reading data.");
            break;
        case ie_MEDIUM_EOD:
            log_DBG_m(dbg_LOW, "End of data detected - stop reading data.");
            break;
        case ie_MEDIUM_BLANK:
            log_DBG_m(dbg_LOW, "BLANK CHECK: assuming EOD - stop reading data.");
            break;
        // An address beyond the medium's range is taken as its end, so the data found so far is
        // kept. The event records it because it may also point to a faulty medium.
        case ie_MEDIUM_LBA_RANGE:
            log_WriteEvent(evt_WARNING, "LBA out of range reported on volume " +
                                            a_vol->GetVolumeID().ToString() + " (medium " +
                                            m_mediumHold->GetBarcode() + ") at position " +
                                            std::to_string(a_vol->GetPosition()) +
                                            ". Assuming end of medium.");
            log_DBG_m(dbg_LOW, "LBA out of range reported: assuming EOM - stop reading data.");
            break;
        default:
            log_DBG_m(dbg_LOW, "Unknown exception while recovering from DF error ==> re-throw.");
            throw;
        }
    }
    return false;
}

// Best effort: without a drive or a medium nothing happens, and a failure is logged and dropped,
// so that the mark cannot end the search that asked for it.
void bea_FRIThread::SetMediumDirty()
{
    log_FUNC_CLS_m(bea_FRIThread, SetMediumDirty);
    log_DBG_m(dbg_NORM, "Marking medium as dirty...");
    try
    {
        if (m_drive != nullptr && m_drive->GetMedium() != nullptr)
            m_drive->GetMedium()->SetDirty(true);
    }
    catch (...)
    {
        log_DBG_m(dbg_NORM, "Marking the medium dirty failed. Ignored.");
    }
}

// The previous file is released first, so after a false result a_file is null. GetNextDIREntry
// answers with the mount point itself when no entry is left, which is what the comparison tests.
bool bea_NextCartridgeFile(cmn_DirLst& a_dir, const std::string& a_mountPoint,
                           const std::string& a_friFileName, std::unique_ptr<cmn_File>& a_file)
{
    a_file.reset();
    const std::string next = GetNextDIREntry(a_dir, a_mountPoint, a_friFileName);
    if (next == a_mountPoint)
        return false;
    a_file = std::make_unique<cmn_File>(cmn_Path(next));
    return true;
}

// Each call goes on from where the listing stands, so one cmn_DirLst serves the whole cartridge.
// The path is mount point plus name with nothing in between, so the mount point must end in a
// separator: "/mnt/" and "a1" give "/mnt/a1". An empty mount point runs through the listing and
// comes back empty, which also reads as the end.
std::string GetNextDIREntry(cmn_DirLst& a_dir, const std::string& a_mountPoint,
                            const std::string& a_friFileName)
{
    log_FUNC_m(GetNextDIREntry);
    for (;;)
    {
        const std::string name = a_dir.GetNextName();
        if (name.empty())
            return a_mountPoint;
        log_DBG_m(dbg_DETAIL, "Directory Entry: " << name);
        // The FRI under its temporary name is left by a close that did not end.
        if (name == "." || name == ".." || name == ".header" || name == a_friFileName ||
            name == a_friFileName + ".part")
            continue;
        if (a_mountPoint.empty())
            continue;
        log_DBG_m(dbg_DETAIL, "Value of File name " << a_mountPoint << name);
        try
        {
            zyn_FileInfo_t info;
            // The file information is not used. The call only tests that the entry can be reached;
            // one that cannot is passed over, so it does not stop the rebuild.
            cmn_File(cmn_Path(a_mountPoint + name)).StatF(info);
        }
        catch (const zyn_SysError&)
        {
            continue;
        }
        return a_mountPoint + name;
    }
}
