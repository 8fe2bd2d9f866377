// The replication-copy read of the recall thread (job_REPLACE, job_MIGCOPY): picks the listed
// files of one migration off the medium through the data-format library's filter, follows the
// migration onto further media and, for a migration copy, salvages what precedes a damaged block.

#include "bea_drive.h"
#include "bea_medium.h"
#include "bea_recall.h"
#include "bea_volume.h"
#include "i_bea_impl.h"

#include "cmn.h"
#include "df_recover.h"
#include "ipc.h"
#include "log.h"
#include "tlx_alert.h"
#include "zyn_rmcodes.h"

#include <memory>
#include <vector>

namespace
{

// Medium status bits of the catalogue that make a source unreadable.
constexpr UInt32_t c_mediumUnusable = 0x4;
constexpr UInt32_t c_mediumUnreliable = 0x8;

// The read of a volume ends here; the filter decides whether the migration goes on elsewhere.
const char* EndOfVolumeText(int a_code)
{
    switch (a_code)
    {
    case ie_MEDIUM_FILEMARK:
        return "File Mark detected.";
    case ie_MEDIUM_EOD:
        return "End Of Data detected - no FRI?";
    case ie_MEDIUM_EOM:
        return "End Of Media detected - no FRI?";
    case ie_MEDIUM_BLANK:
        return "A blank block detected.";
    case ie_MEDIUM_LBA_RANGE:
        return "LBA went out of range -> no FRI?";
    default:
        return nullptr;
    }
}

// A data-format error as the own error the servant's error completion maps.
zyn_Error AsOwnError(const zyn_BaseException& a_e)
{
    return zyn_Error(a_e.GetError(), a_e.GetContext(), a_e.GetDetailed());
}

} // namespace

bea_ReplCopyFiles bea_GetReplCopyFiles(tlx::i_Job_ptr a_job, UInt32_t a_recallFileID)
{
    log_FUNC_m(bea_GetReplCopyFiles);
    if (CORBA::is_nil(a_job))
        throw zyn_Error(ie_NULLPTR, "No job to ask for the files of the migration copy.");
    tlx::i_JobParams_var params = ipc_CALL_m(a_job->GetJobParams());
    tlx::i_FileList_t_var files = ipc_CALL_m(a_job->GetFiles());
    bea_ReplCopyFiles r;
    for (CORBA::ULong i = 0; i < files->length(); ++i)
        r.ids.push_back(files[i].fileID);
    if (r.ids.empty())
        r.ids.push_back(a_recallFileID);
    r.cwo = (params->partOptions & pop_CWO) != 0;
    return r;
}

void bea_RecallThread::RecallReplCopy()
{
    log_FUNC_CLS_m(bea_RecallThread, RecallReplCopy);
    const UInt64_t migId = m_bea.GetMigrationID();
    log_DBG_m(dbg_LOW, "mig= " << migId);
    m_bea.WaitForResources();
    if (m_bea.IsAborted())
        return;
    const bool migCopy = m_bea.GetJobType() == tlx::job_MIGCOPY;
    const std::string migText = cmn_Num2Str(migId, false);
    Position(true);
    const UInt64_t startBlock = m_bea.GetMedVolPosition();
    m_clockStart = UInt64_t(cmn_MicroTime().GetMicroSec());
    const UInt32_t blockSize = m_vol_p->GetBlockSize();
    std::vector<UInt8_t> buf(blockSize);

    // The job this recall was started for.
    const bea_ReplCopyFiles wanted =
        bea_GetReplCopyFiles(m_jobRef.job.in(), m_bea.GetRecallFileID());
    const std::vector<UInt32_t>& ids = wanted.ids;
    const bool cwo = wanted.cwo;

    const auto closePackage = [&]
    {
        if (m_oda && migPackage && migPackage->IsOpen())
            migPackage->CloseF();
    };
    const auto logStats = [&]
    { m_bea.LogStats(UInt64_t(cmn_MicroTime().GetMicroSec()) - m_clockStart, m_dataAmount); };
    // A migration copy whose source the catalogue marks unreadable alerts the operator.
    const auto checkSource = [&](const zyn_BaseException& a_err)
    {
        if (!migCopy)
            return;
        try
        {
            // The medium read, held: a release meanwhile leaves the drive without one.
            if (!m_mediumHold)
                return;
            const std::string barcode = m_mediumHold->GetBarcode();
            tlx::i_ResourceManager_var rm = m_bea.GetRM();
            tlx::i_Medium_t_var rec = ipc_CALL_m(rm->SelectMedium(barcode.c_str()));
            if ((UInt32_t(rec->status) & (c_mediumUnusable | c_mediumUnreliable)) == 0)
                return;
            log_ERR_m(log_ERROR, "Migration copy has no readable source? "
                                     << "Failed to read migration " << migId << " from medium "
                                     << barcode << "." << std::endl
                                     << " Error: " << a_err);
            tlx_Alert::CAlert alert(tlx_Alert::MIGCOPY_SOURCE_UNREADABLE);
            alert.mf_AddParameter("BARCODE", barcode);
            alert.mf_AddParameter("MIGRATION", migText);
            tlx_Alert::Notify(alert);
        }
        catch (...)
        {
            log_DBG_m(dbg_LOW, "Checking the source medium failed. Ignored.");
        }
    };
    // Follows the migration onto the next medium; false when the job was aborted meanwhile.
    // A job without a further medium refuses, which ends the copy with that error.
    const auto changeMedium = [&](df_ReplCopyFilter& a_filter, UInt32_t& a_remaining)
    {
        if (a_filter.LastFileClosed())
            log_DBG_m(dbg_LOW, "Listed files missing behind the last closed file - request new "
                               "media.");
        else
            log_DBG_m(dbg_LOW, "BSEnd or FEnd missing - request new media.");
        logStats();
        try
        {
            if (m_oda && migPackage && migPackage->IsOpen())
            {
                log_DBG_m(dbg_LOW, "Closing file");
                migPackage->CloseF();
            }
            m_bea.RequestNewResources();
            m_bea.WaitForResources();
            if (m_bea.IsAborted())
                return false;
            Position(false);
            if (m_bea.IsAborted())
                return false;
            m_clockStart = UInt64_t(cmn_MicroTime().GetMicroSec());
            ReadBlockConfirmed(buf.data());
            m_dataAmount = blockSize;
            a_remaining = a_filter.Reset(buf.data());
        }
        catch (const zyn_DFError& e)
        {
            closePackage();
            throw AsOwnError(e);
        }
        catch (...)
        {
            closePackage();
            throw;
        }
        return true;
    };

    UInt64_t readLimit = ~UInt64_t(0);
    bool firstMedium = true;
    bool retry = false;
    UInt32_t remaining = 0;
    // The data-format error a migration copy salvaged around.
    std::unique_ptr<zyn_Error> salvaged;
    do
    {
        retry = false;
        {
            df_ReplCopyFilter filter(migId, ids, migText, blockSize, cwo);
            remaining = UInt32_t(ids.size());
            UInt64_t lastGood = m_vol_p->GetCalcPosition();
            while (remaining != 0)
            {
                const UInt64_t readPos = m_vol_p->GetCalcPosition();
                if (readPos > readLimit)
                {
                    log_DBG_m(dbg_NORM, "Terminated read at block " << readPos);
                    break;
                }
                try
                {
                    ReadBlockConfirmed(buf.data());
                    m_dataAmount += blockSize;
                    const UInt32_t left = filter.Unpack(buf.data());
                    if (left < remaining)
                        lastGood = readPos;
                    remaining = left;
                }
                catch (const zyn_DFError& e)
                {
                    // Salvage only a copy read from its first medium and past the start block.
                    if (!migCopy || !firstMedium || readPos == startBlock)
                    {
                        checkSource(e);
                        throw AsOwnError(e);
                    }
                    log_WriteEvent(
                        evt_WARNING,
                        "Read failed with data format error on volume " +
                            m_vol_p->GetVolumeID().ToString() + " at position " +
                            std::to_string(m_vol_p->GetPosition()) +
                            ". Will try to read as much as possible. Error: " + e.GetFriendly());
                    readLimit = lastGood;
                    m_vol_p->SeekPosition(startBlock);
                    salvaged = std::make_unique<zyn_Error>(AsOwnError(e));
                    retry = true;
                    break;
                }
                catch (const zyn_Error& e)
                {
                    const char* end = EndOfVolumeText(e.GetError());
                    if (end == nullptr)
                    {
                        checkSource(e);
                        throw;
                    }
                    log_DBG_m(dbg_LOW, end);
                    if (e.GetError() == ie_MEDIUM_LBA_RANGE)
                        log_WriteEvent(evt_WARNING,
                                       "Read failed on volume " +
                                           m_vol_p->GetVolumeID().ToString() + " at position " +
                                           std::to_string(m_vol_p->GetPosition()) +
                                           ". Assuming end of medium. Error: " + e.GetFriendly());
                    // Listed files remain (else the loop had ended): the migration goes on
                    // elsewhere, whether or not the volume ended inside a file.
                    if (!changeMedium(filter, remaining))
                        return;
                    firstMedium = false;
                }
                if (m_bea.IsAborted())
                {
                    log_DBG_m(dbg_LOW, "Job aborted. Stop reading from medium.");
                    break;
                }
            }
        }
        if (retry)
        {
            // Only the filter's own output starts again; other disk-buffer files stay.
            const cmn_Path out = g_cmn.dirs.diskbuf + migText;
            try
            {
                cmn_File(out).DeleteF();
            }
            catch (const zyn_BaseException& e)
            {
                log_WriteEvent(evt_WARNING, "Failed to delete disk buffer file " + out.Str() +
                                                " Error: " + e.GetFriendly());
            }
        }
    } while (retry && !m_bea.IsAborted());

    logStats();
    bea_UpdateMediumAccess(m_drive_p->GetMedium(), m_vol_p->GetVolumeNumber());
    closePackage();
    // A copy that did not reach every listed file is no success.
    if (remaining != 0 && !m_bea.IsAborted())
    {
        const std::string copied = std::to_string(ids.size() - remaining) + " of " +
                                   std::to_string(ids.size()) + " files copied";
        if (salvaged)
        {
            log_WriteEvent(evt_WARNING, "Migration copy of migration " + migText + " incomplete: " +
                                            copied + " before a data format error on volume " +
                                            m_vol_p->GetVolumeID().ToString() + ".");
            throw *salvaged;
        }
        throw zyn_Error(ie_DATA_CORRUPTION, "Replication copy of migration " + migText +
                                                " incomplete: " + copied + ".");
    }
}
