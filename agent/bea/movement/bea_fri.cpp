// Volume close and FRI write-out: the static routines of bea_FRIThread that run on the
// caller's thread.
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>

#include "bea_davolume.h"
#include "bea_frithread.h"
#include "bea_medium.h"
#include "bea_mediumend.h"
#include "bea_tapevolume.h"
#include "bea_volume.h"
#include "cmn.h"
#include "df_fri.h"
#include "df_pipe.h"
#include "df_threads.h"
#include "i_bea_impl.h"
#include "ipc.h"
#include "ipc_log.h"
#include "oda_paths.h"

UInt32_t bea_FRIThread::m_FRIRetryCount = 0;

namespace
{

std::string FriPath(bea_Volume& a_vol)
{
    return g_cmn.dirs.fri + a_vol.GetVolumeID().ToString();
}

// Size of the on-disk FRI in bytes; zyn_SysError when it cannot be read (ENOENT: none).
UInt64_t FriBytes(bea_Volume& a_vol)
{
    zyn_FileInfo_t info;
    cmn_File(cmn_Path(FriPath(a_vol))).StatF(info);
    return UInt64_t(info.size);
}

UInt32_t KB(UInt64_t a_bytes)
{
    return UInt32_t(int64_t(a_bytes) / 1024);
}

bool IgnoredAtClose(zyn_ErrorCode_e a_code)
{
    return bea_EndAtClose_c.Has(a_code);
}

// The status a failed FRI write-out gives the close: a file of the disk that failed is the
// disk's failure, not a raw system error.
int FailureCode(const zyn_Exception& a_err)
{
    return dynamic_cast<const zyn_SysError*>(&a_err) != nullptr ? int(ie_BEA_DBUF_ERR)
                                                                : int(a_err.GetError());
}

// The cartridge's mount directory with its closing "/", ready for a file name; empty when the
// serial number names none.
std::string ODAMountDir(bea_Medium& a_med)
{
    const std::string dir = oda_MountDir(a_med.GetSerialNumber());
    return dir.empty() ? dir : dir + "/";
}

// A tape system volume ends in the file mark of its last whole copy; blocks behind it are a copy
// that a close failed to end. The next copy starts over them: appended, a reader would take the
// two for one FRI.
void SeekBehindLastWholeCopy(bea_Volume& a_sys, const std::string& a_barcode, UInt64_t a_jobID)
{
    if (dynamic_cast<bea_TapeVolume*>(&a_sys) == nullptr)
        return;
    const UInt64_t end = a_sys.GetCalcPosition();
    a_sys.SeekFileMark(-1);
    const UInt64_t behind = a_sys.GetCalcPosition() + 1;
    if (behind != end)
        log_WriteEvent(evt_WARNING,
                       "System volume: blocks " + std::to_string(behind) + " to " +
                           std::to_string(end) +
                           " are a copy that was not ended; the next copy overwrites them.",
                       "", a_jobID, a_barcode);
    a_sys.SeekPosition(behind);
}

} // namespace

zyn_Error bea_DiskFailure(const zyn_SysError& a_err, const std::string& a_what)
{
    return zyn_Error(ie_BEA_DBUF_ERR, a_what + ": " + std::strerror(a_err.GetError()),
                     a_err.GetFriendly());
}

namespace
{

// The close of a full data volume (CloseMediumVolume), step by step.
class bea_VolumeClose
{
public:
    bea_VolumeClose(i_BackEndAgent_i& a_bea, bea_Medium& a_med, bea_Volume& a_vol,
                    const log_FunctionID& a_fnID)
        : m_bea(a_bea), m_med(a_med), m_vol(a_vol), s_fnID_(a_fnID), m_cwo(a_med.IsCWO()),
          m_worm(a_med.IsWORM()), m_uuid(a_vol.GetVolumeID().ToString()),
          m_volText("Vol " + std::to_string(a_vol.GetVolumeNumber())), m_jobID(a_bea.GetJobID()),
          m_barcode(a_med.GetBarcode())
    {
    }

    // The data flushed and reported, the size of the on-disk FRI.
    void Flush(df_FRI* a_fri);
    // The resource manager told that the volume is full as of a_closeTime (a failure ignored).
    void ReportFull(time_t a_closeTime);
    // The file mark in front of the FRI and the close-time record.
    void WriteCloseMarks(time_t a_closeTime);
    // The FRI behind the volume's data; true when the close ends there (the FRI was rebuilt).
    bool FRIToDataVolume();
    // After the copies: false when there is no on-disk FRI, the close ending there.
    bool HasFRI();
    // The FRI's copy on the medium's system volume, if it has one.
    void FRIToSystemVolume();
    // The on-disk FRI removed once a copy of it is on the medium; kept otherwise.
    void EndOnDisk();
    void UpdateUsage();

private:
    i_BackEndAgent_i& m_bea;
    bea_Medium& m_med;
    bea_Volume& m_vol;
    const log_FunctionID& s_fnID_;
    const bool m_cwo;
    const bool m_worm;
    const std::string m_uuid;
    const std::string m_volText;
    const UInt64_t m_jobID;
    const std::string m_barcode;
    bool m_haveFRI = true;
    UInt32_t m_friKB = 0;
    // The on-disk FRI may go only once a copy of it is on the medium.
    bool m_copied = false;
    // Why the FRI reached no medium when no copy did: the medium's end (the FRI stays on disk
    // and the close counts) or another failure (the close fails).
    int m_failure = 0;
};

void bea_VolumeClose::UpdateUsage()
{
    try
    {
        m_bea.UpdateVolumeUsed(0, 0);
    }
    catch (...)
    {
        log_ERR_ID_m(s_fnID_, log_WARNING, "Failed to update volume usage!");
    }
}

void bea_VolumeClose::Flush(df_FRI* a_fri)
{
    log_DBG_m(dbg_LOW, "Flushing cache before closing volume...");
    try
    {
        m_vol.Flush();
    }
    catch (const zyn_Error& e)
    {
        // Early warning of the end of a tape: the flush answers it too, the data are written.
        if (e.GetError() != ie_SCSI_NO_SPARES && e.GetError() != ie_SCSI_LOW_SPARES &&
            e.GetError() != ie_MEDIUM_EOM)
        {
            if (a_fri != nullptr)
                bea_FRIThread::MarkUnreliable(m_bea, m_barcode,
                                              m_volText +
                                                  ": the data of the migration are not flushed (" +
                                                  e.GetFriendly() + ")");
            throw;
        }
        log_DBG_m(dbg_NORM, "Flush reported " << e << "; closing anyway.");
    }
    // The data are on the medium: the on-disk FRI describes them before anything else of the
    // close can fail.
    if (a_fri != nullptr)
        a_fri->DataFlushed();
    m_bea.UpdateVolumeUsed(0, 0);
    log_WriteEvent(m_volText + ": medium volume is full.", "", m_jobID, m_barcode);
    try
    {
        m_friKB = KB(FriBytes(m_vol));
    }
    catch (const zyn_SysError& e)
    {
        if (e.GetError() != ENOENT)
            throw;
        log_DBG_m(dbg_DETAIL, "No FRI yet.");
        m_haveFRI = false;
    }
}

void bea_VolumeClose::ReportFull(time_t a_closeTime)
{
    char ctimeBuf[32] = {};
    ctime_r(&a_closeTime, ctimeBuf);
    log_DBG_m(dbg_LOW, "Mark media volume '" << m_uuid << "' full in RMDB with close time '"
                                             << ctimeBuf << "'");
    try
    {
        // Made again while the resource manager restarts, as the usage report above.
        m_bea.ReportToRM(
            "the volume-full report",
            [&]
            {
                tlx::i_ResourceManager_var rm = m_bea.GetRM();
                ipc_CALL_m(
                    (rm->VolumeFullEx(m_uuid.c_str(), static_cast<CORBA::Long>(a_closeTime)), 0));
            });
    }
    catch (...)
    {
        log_ERR_ID_m(s_fnID_, log_WARNING, "Failed i_RM->VolumeFull(" << m_uuid << "). Ignoring.");
    }
}

void bea_VolumeClose::WriteCloseMarks(time_t a_closeTime)
{
    log_DBG_m(dbg_LOW, "FRI ==> MedVol: write FM in front of FRI.");
    // A write-once disc closed by an earlier close that wrote no FRI: its filemark table and
    // close time are written once; the FRI follows the mark that stands.
    if (m_worm && !m_cwo && dynamic_cast<bea_DAVolume*>(&m_vol) != nullptr && m_vol.IsClosed())
    {
        log_DBG_m(dbg_NORM, "Write-once volume closed already: no mark or close time again.");
        return;
    }
    if (bea_FRIThread::IsFRIRecoverMode() && m_worm)
    {
        log_DBG_m(dbg_NORM, "Recursive FRI recreate. Will not update VFM table!");
    }
    else
    {
        try
        {
            m_vol.WriteFileMarks(1);
        }
        catch (const zyn_Error& e)
        {
            if (!IgnoredAtClose(e.GetError()))
                throw;
            if (e.GetError() == ie_MEDIUM_OVERFLOW)
            {
                // Past the medium's end the mark was not written: an FRI behind it would stand
                // in the data area of a volume that is not closed. It stays on disk.
                UpdateUsage();
                log_WriteEvent(evt_WARNING,
                               m_volText +
                                   ": the medium took no file mark behind the data; the "
                                   "on-disk FRI " +
                                   m_uuid + " is kept.",
                               "", m_jobID, m_barcode);
                throw zyn_Error(ie_MEDIUM_OVERFLOW,
                                m_volText +
                                    ": the close's file mark was not written, the volume is "
                                    "not closed",
                                e.GetFriendly());
            }
            log_DBG_m(dbg_NORM, "(Early) EOM on Write FM - ignore for FRI");
        }
    }
    log_DBG_m(dbg_LOW, "FRI ==> MedVol: write volume close time.");
    try
    {
        m_vol.AppendCloseTimeRec(zyn_Time_t(a_closeTime));
    }
    catch (const zyn_Error& e)
    {
        if (!IgnoredAtClose(e.GetError()))
            throw;
        log_DBG_m(dbg_NORM, "(Early) EOM/LBA/OVERFLOW on AppendCloseTimeRec() - ignoring it");
    }
}

bool bea_VolumeClose::FRIToDataVolume()
{
    if (!m_haveFRI || m_friKB == 0 || m_cwo)
        return false;
    try
    {
        bea_FRIThread::FRIWriteToTape(m_bea, m_med, m_vol);
        try
        {
            m_friKB = KB(FriBytes(m_vol));
        }
        catch (const zyn_SysError& e)
        {
            if (e.GetError() != ENOENT)
                throw;
            log_DBG_m(dbg_DETAIL,
                      "On-disk FRI corruption deteced. FRI was recreated and dumped to medium.");
            log_WriteEvent(m_volText + ": On-disk FRI corruption deteced. FRI was recreated and "
                                       "dumped to medium.",
                           "", m_jobID, m_barcode);
            return true;
        }
        log_WriteEvent(
            m_volText + ": FRI written to data volume. Size: " + std::to_string(m_friKB) + " kB.",
            "", m_jobID, m_barcode);
        m_copied = true;
    }
    catch (const zyn_Exception& e)
    {
        if (bea_FRIThread::IsFRIRecoverMode())
            throw;
        m_failure = FailureCode(e);
        log_WriteEvent(evt_ERROR,
                       "Can't write FRI on vol " + std::to_string(m_vol.GetVolumeNumber()) + ": " +
                           e.GetFriendly(),
                       "", m_jobID, m_barcode);
    }
    return false;
}

bool bea_VolumeClose::HasFRI()
{
    if (m_haveFRI)
        return true;
    log_DBG_m(dbg_LOW, "There is no FRI file on the disk. Don't seek to sysvol.");
    return false;
}

void bea_VolumeClose::FRIToSystemVolume()
{
    const UInt32_t sysVol = m_med.GetSysVolNumber();
    if (sysVol == 0 || m_cwo)
    {
        log_DBG_m(dbg_LOW, "No system volume on this medium.");
        return;
    }
    log_DBG_m(dbg_LOW, "FRI ==> SysVol: Seek to end of SysVol.");
    bea_Volume* sys = m_med.GetVolume(sysVol);
    if (sys == nullptr)
        throw zyn_Error(ie_INVALID_ARG,
                        "The medium has no system volume " + std::to_string(sysVol) + ".");
    m_med.ChangeVolume(sysVol, 0);
    sys->SeekEOD();
    SeekBehindLastWholeCopy(*sys, m_barcode, m_jobID);
    try
    {
        bea_FRIThread::FRIWriteToTape(m_bea, m_med, m_vol);
        log_DBG_m(dbg_LOW, "FRI ==> SysVol: write FM after FRI on SysVol.");
        sys->WriteFileMarks(1);
        log_WriteEvent(
            m_volText + ": FRI written to system volume. Size: " + std::to_string(m_friKB) + " kB.",
            "", m_jobID, m_barcode);
        m_copied = true;
    }
    catch (const zyn_Exception& e)
    {
        if (e.GetError() == ie_MEDIUM_EOM)
        {
            log_DBG_m(dbg_NORM, "Early EOM on Write FM - ignore for FRI");
        }
        else
        {
            if (m_failure == 0)
                m_failure = FailureCode(e);
            log_WriteEvent(evt_ERROR, "Can't write FRI on system volume :" + e.GetFriendly(), "",
                           m_jobID, m_barcode);
        }
    }
    UpdateUsage();
}

void bea_VolumeClose::EndOnDisk()
{
    // A CWO medium never takes FRI: its on-disk copy goes with the close.
    if (!m_copied && !m_cwo && m_friKB > 0)
    {
        log_WriteEvent(evt_WARNING,
                       m_volText + ": FRI reached no medium; the on-disk FRI " + m_uuid +
                           " is kept.",
                       "", m_jobID, m_barcode);
        // A disk that failed the FRI (its rebuild met a full disk, say) keeps its status.
        if (m_failure != 0 && !IgnoredAtClose(zyn_ErrorCode_e(m_failure)))
            throw zyn_Error(m_failure == ie_BEA_DBUF_ERR ? ie_BEA_DBUF_ERR : ie_BEA_FRI,
                            "The FRI of " + m_uuid + " reached no medium.",
                            "error " + std::to_string(m_failure));
        return;
    }
    log_DBG_m(dbg_LOW, "Deleting on-disk FRI.");
    cmn_File(cmn_Path(FriPath(m_vol))).DeleteF();
}

} // namespace

void bea_FRIThread::MarkUnreliable(i_BackEndAgent_i& a_bea, const std::string& a_barcode,
                                   const std::string& a_text)
{
    log_FUNC_CLS_m(bea_FRIThread, MarkUnreliable);
    try
    {
        tlx::i_ResourceManager_var rm = a_bea.GetRM();
        ipc_CALL_m((rm->MediumStatusSet(a_barcode.c_str(), s_mediumUnreliable), 0));
        log_WriteEvent(evt_ERROR, a_text + "; medium marked unreliable.", "", a_bea.GetJobID(),
                       a_barcode);
    }
    catch (const zyn_BaseException& e)
    {
        log_WriteEvent(evt_ERROR,
                       a_text + "; marking the medium unreliable failed: " + e.GetFriendly(), "",
                       a_bea.GetJobID(), a_barcode);
    }
}

void bea_FRIThread::CloseMediumVolume(i_BackEndAgent_i& a_bea, bea_Medium& a_med, bea_Volume& a_vol,
                                      df_FRI* a_fri)
{
    log_FUNC_CLS_m(bea_FRIThread, CloseMediumVolume);
    bea_VolumeClose close(a_bea, a_med, a_vol, s_fnID_);
    close.Flush(a_fri);
    const time_t closeTime = std::time(nullptr);
    close.ReportFull(closeTime);
    close.WriteCloseMarks(closeTime);
    if (close.FRIToDataVolume())
        return;
    close.UpdateUsage();
    if (!close.HasFRI())
        return;
    close.FRIToSystemVolume();
    close.EndOnDisk();
}

namespace
{

// A system volume takes a copy of a_vol's FRI only when the on-disk FRI is whole; its end
// position is the data volume's.
void CheckSysVolCopy(bea_Medium& a_med, bea_Volume& a_vol)
{
    log_FUNC_m(CheckSysVolCopy);
    log_DBG_m(dbg_NORM, "Checking the FRI of " << a_vol.GetVolumeID().ToString()
                                               << " before copying it to the system volume.");
    try
    {
        bea_FRIThread::CheckOnDiskFRIOf(a_med, a_vol, df_FRIVerifier::s_posUnknown);
    }
    catch (const zyn_SysError& e)
    {
        throw bea_DiskFailure(e,
                              "Cannot read the on-disk FRI of " + a_vol.GetVolumeID().ToString());
    }
    catch (const zyn_Exception& e)
    {
        throw zyn_Error(ie_BEA_FRI,
                        "The on-disk FRI of " + a_vol.GetVolumeID().ToString() +
                            " is not whole; not copied to the system volume.",
                        e.GetFriendly());
    }
}

// The on-disk FRI of a_target rebuilt from its data, recover mode on meanwhile.
void RebuildFRI(i_BackEndAgent_i& a_bea, bea_Volume& a_target)
{
    log_FUNC_m(RebuildFRI);
    bea_FRIThread::SetFRIRecoverMode();
    log_DBG_m(dbg_NORM, "Recreating FRI started...");
    try
    {
        tlx::i_VolInfoList_t list;
        list.length(1);
        tlx::i_VolInfo_t_var one = a_bea.GetVolInfo(a_target.GetVolumeNumber());
        list[0] = one.in();
        tlx::i_BoolList_t none;
        bea_FRIThread rebuild(a_bea, a_bea.GetDrive(), list, 0, true, &none, false,
                              tlx::i_SV_NOTHING, false, false);
        rebuild.ProcessFromDataVol();
    }
    catch (const tlx::i_ZynException& ze)
    {
        bea_FRIThread::ClearFRIRecoverMode();
        throw zyn_Error(static_cast<int>(ze.errorCode), ze.errorText.in());
    }
    catch (const zyn_SysError& e)
    {
        bea_FRIThread::ClearFRIRecoverMode();
        throw bea_DiskFailure(e, "Cannot rebuild the FRI of " + a_target.GetVolumeID().ToString());
    }
    catch (...)
    {
        // Whatever ends the rebuild (system and data-format errors too) ends recover mode: a
        // mode left on would skip later closes' file marks and refuse rebuilds.
        bea_FRIThread::ClearFRIRecoverMode();
        throw;
    }
    bea_FRIThread::ClearFRIRecoverMode();
    log_DBG_m(dbg_NORM, "Recreating FRI finished.");
}

// The on-disk FRI of the medium's current volume a_target checked, and rebuilt once when it is
// corrupt; true when it was rebuilt.
bool CheckOrRebuild(i_BackEndAgent_i& a_bea, bea_Medium& a_med, bea_Volume& a_target)
{
    log_FUNC_m(CheckOrRebuild);
    log_DBG_m(dbg_NORM, "Running FRI consistency check before dumping it to medium...");
    try
    {
        bea_FRIThread::CheckOnDiskFRIConsistency(a_med);
        return false;
    }
    catch (const zyn_Exception& e)
    {
        // A damaged block (zyn_DFError) is corruption as much as an inconsistent stream; a file
        // that cannot be read is not.
        if (dynamic_cast<const zyn_SysError*>(&e) != nullptr)
            throw;
        log_DBG_m(dbg_NORM, "FRI consisteny check FAILED for volume : "
                                << a_target.GetVolumeID().ToString()
                                << " Error: " << e.GetFriendly() << " Trying to recreate it...");
        if (bea_FRIThread::IsFRIRecoverMode())
        {
            log_ERR_m(log_ERROR, "FRI corruption detected and could not recreate valid FRI : "
                                     << e.GetFriendly());
            log_WriteEvent(evt_ERROR, "FRI corruption detected and could not recreate valid FRI");
            throw zyn_Error(ie_BEA_FRI,
                            "FRI corruption detected and could not recreate valid FRI.");
        }
        log_WriteEvent(evt_WARNING, "FRI corruption detected! Will try to recreate!");
    }
    RebuildFRI(a_bea, a_target);
    return true;
}

// The blocks of a_volToClose's on-disk FRI written to a_target (ODA: into a_file).
void WriteFRIBlocks(df_MgrReader& a_reader, bea_Medium& a_med, bea_Volume& a_volToClose,
                    bea_Volume& a_target, cmn_File* a_file)
{
    log_FUNC_m(WriteFRIBlocks);
    while (df_DataBlock* blk = a_reader.GetFull())
    {
        if (!blk->IsEmpty())
        {
            log_DBG_m(dbg_DETAIL, "Writing FRI block to medium...");
            blk->SetVolumeUUID(a_volToClose.GetVolumeID());
            try
            {
                if (a_file != nullptr)
                    a_target.WriteFile(a_file, blk->GetData());
                else
                    a_target.Write(blk->GetData());
            }
            catch (const zyn_Error& e)
            {
                // Early warning of the end of a tape: the block is on the medium; the FRI of a
                // full volume still goes behind its data.
                if (e.GetError() == ie_MEDIUM_EOM &&
                    dynamic_cast<bea_TapeVolume*>(&a_target) != nullptr)
                {
                    log_DBG_m(dbg_NORM, "End of medium while writing FRI; block written.");
                    a_reader.Release();
                    continue;
                }
                if (e.GetError() == ie_MEDIUM_LBA_RANGE)
                {
                    log_WriteEvent(evt_WARNING, "LBA out of range reported on volume " +
                                                    a_target.GetVolumeID().ToString() +
                                                    " (medium " + a_med.GetBarcode() + ") " +
                                                    " at position " +
                                                    std::to_string(a_target.GetPosition()));
                }
                throw;
            }
        }
        a_reader.Release();
    }
}

// The written FRI made durable: flushed, and on ODA checked against the on-disk size
// (a_diskBytes) and renamed from a_part to a_fri (a_part cleared then); the end of data marked.
void EndFRIWrite(bea_Volume& a_target, cmn_File* a_file, UInt64_t a_diskBytes,
                 const std::string& a_fri, std::string& a_part)
{
    log_FUNC_m(EndFRIWrite);
    const bool oda = a_file != nullptr;
    try
    {
        if (oda && a_file->IsOpen())
            a_file->CloseF();
        a_target.Flush();
        if (oda)
        {
            zyn_FileInfo_t info;
            a_file->StatF(info);
            if (UInt64_t(info.size) != a_diskBytes)
                throw zyn_Error(ie_BEA_FRI, "Writing FRI to media failed.");
            if (::rename(a_part.c_str(), a_fri.c_str()) != 0)
                throw zyn_Error(ie_BEA_FRI, "Writing FRI to media failed.",
                                "rename: " + std::string(std::strerror(errno)));
            a_part.clear();
        }
        a_target.MarkEOD();
    }
    catch (const zyn_SysError& e)
    {
        log_WriteEvent(evt_WARNING, "Failed to get on medium FRI size: " + e.GetFriendly());
        // An ODA FRI that cannot be checked is not made the closed mark.
        if (oda)
            throw zyn_Error(ie_BEA_FRI, "Writing FRI to media failed.", e.GetFriendly());
    }
    catch (const zyn_Error& e)
    {
        if (!IgnoredAtClose(e.GetError()))
            throw;
        log_DBG_m(dbg_NORM, "Early EOM on Write FM - ignore for FRI");
    }
}

} // namespace

void bea_FRIThread::FRIWriteToTape(i_BackEndAgent_i& a_bea, bea_Medium& a_med,
                                   bea_Volume& a_volToClose)
{
    log_FUNC_CLS_m(bea_FRIThread, FRIWriteToTape);
    if (a_med.IsCWO())
    {
        log_DBG_m(dbg_NORM, "Compliant medium detected! Skipping FRI dump...");
        return;
    }
    bea_Volume* target = a_med.GetCurrentVolume();
    if (target == nullptr)
        throw zyn_Error(ie_PRECONDITION, "The medium has no current volume.");
    const bool oda = a_med.GetMediumFamily() == ::mf_ODA;
    const bool toSysVol = target != &a_volToClose;
    // The emptiness test concerns the volume whose FRI is written: a fresh system volume takes
    // its first copy.
    const bool empty = oda ? a_volToClose.IsBlankVolume()
                           : a_volToClose.GetEOD() == a_volToClose.GetDataBeginPos();
    if (empty)
    {
        log_DBG_m(dbg_NORM, "Closing an empty volume. Won't write FRI to tape.");
        return;
    }
    if (toSysVol)
    {
        CheckSysVolCopy(a_med, a_volToClose);
    }
    else if (CheckOrRebuild(a_bea, a_med, *target) && !oda)
    {
        log_DBG_m(dbg_NORM, "FRI Dumped to medium.");
        return;
    }
    log_DBG_m(dbg_NORM, "FRI consistency check OK. Dumping it to medium.");
    log_DBG_m(dbg_LOW, "media volume volID: " << target->GetVolumeID().ToString());
    UInt64_t diskBytes = 0;
    try
    {
        diskBytes = FriBytes(a_volToClose);
    }
    catch (const zyn_SysError& e)
    {
        log_WriteEvent(evt_WARNING, "Failed to get on disk FRI Size: " + e.GetFriendly());
    }
    const UInt32_t blockSize = target->GetBlockSize();
    df_BlockManager mgr(blockSize, df_DISKFRI_BLOCKS_c, nullptr);
    df_MgrReader reader(mgr);
    blk_DiskFRIReader* fr = nullptr;
    const std::string closeUUID = a_volToClose.GetVolumeID().ToString();
    try
    {
        fr = new blk_DiskFRIReader(mgr, closeUUID, false, false, false);
    }
    catch (const zyn_SysError& e)
    {
        if (e.GetError() != ENOENT)
            throw;
        log_DBG_m(dbg_LOW, "FRI file doesn't exist. Ignore.");
        return;
    }
    fr->Start();
    std::unique_ptr<cmn_File> odaFile;
    // ODA: the FRI is written under a temporary name and named "<uuid>-FRI" (the volume's closed
    // mark) only when complete; a write that fails leaves no FRI behind.
    std::string odaFRI, odaPart;
    struct PartGuard
    {
        std::unique_ptr<cmn_File>& file;
        const std::string& path;
        ~PartGuard()
        {
            if (path.empty())
                return;
            if (file && file->IsOpen())
                file->CloseF();
            ::unlink(path.c_str());
        }
    } partGuard{odaFile, odaPart};
    if (oda)
    {
        odaFRI = ODAMountDir(a_med) + closeUUID + "-FRI";
        odaPart = odaFRI + ".part";
        ::unlink(odaPart.c_str()); // left by a close that did not end
        odaFile = std::make_unique<cmn_File>(cmn_Path(odaPart));
        log_DBG_m(dbg_DETAIL, "Value of disk FRI File " << odaFile->GetFullPathRef());
    }
    WriteFRIBlocks(reader, a_med, a_volToClose, *target, odaFile.get());
    EndFRIWrite(*target, odaFile.get(), diskBytes, odaFRI, odaPart);
    log_DBG_m(dbg_NORM, "End of FRI.");
}

void bea_FRIThread::CheckOnDiskFRIConsistency(bea_Medium& a_med)
{
    log_FUNC_CLS_m(bea_FRIThread, CheckOnDiskFRIConsistency);
    bea_Volume* vol = a_med.GetCurrentVolume();
    if (vol == nullptr)
        throw zyn_Error(ie_PRECONDITION, "The medium has no current volume.");
    CheckOnDiskFRIOf(a_med, *vol, vol->GetPosition());
}

void bea_FRIThread::CheckOnDiskFRIOf(bea_Medium& a_med, bea_Volume& a_volume, UInt64_t a_curPos)
{
    log_FUNC_CLS_m(bea_FRIThread, CheckOnDiskFRIOf);
    bea_Volume* vol = &a_volume;
    const std::string uuid = vol->GetVolumeID().ToString();
    log_WriteEvent(evt_INFO, "Vol " + std::to_string(vol->GetVolumeNumber()) +
                                 ": Checking FRI Consistency. Vol ID: " + uuid +
                                 " Medium Barcode: " + a_med.GetBarcode());
    const bool oda = a_med.GetMediumFamily() == ::mf_ODA;
    std::set<uint64_t> migIds;
    if (oda)
    {
        const std::string dir = ODAMountDir(a_med);
        log_DBG_m(dbg_DETAIL, "media mountpoint = " << dir);
        DIR* d = dir.empty() ? nullptr : opendir(dir.c_str());
        if (d == nullptr)
            throw zyn_Error(ie_BEA_MEDERR, "No valid mount point detected for medium",
                            a_med.GetSerialNumber());
        while (struct dirent64* e = readdir64(d))
        {
            char* end = nullptr;
            const unsigned long long id = std::strtoull(e->d_name, &end, 10);
            if (end != e->d_name && *end == '\0' && id != 0)
                migIds.insert(id);
        }
        closedir(d);
    }
    const UInt32_t blockSize = vol->GetBlockSize();
    df_BlockReader reader(blk_FRI_c, bbt_DISK_FRI, blockSize, 0);
    df_FRIVerifier verifier(reader, vol->GetVolumeID(), vol->GetPoolID(), vol->GetPartitionID(),
                            vol->GetDataBeginPos(), a_curPos,
                            static_cast<uint8_t>(a_med.GetMediumFamily()));
    auto* fr = new blk_DiskFRIReader(reader.GetMgr(), uuid, false, false, false);
    fr->Start();
    verifier.Unpack();
    if (oda)
        verifier.VerifyFRIComplete(migIds);
    else
        verifier.VerifyFRIComplete();
}
