/*
 * Recalls one migration from cloud storage into the disk buffer and tells the job how it went. Run
 * takes the plain path or the replicate/copy path by job type; both look up the cloud volume and
 * use Download, which fetches the object under an attempt name, checks it against the agent's
 * listing and renames it into place. The copy path then passes the buffer file through a filter
 * until the listed files are found, and deletes it. m_status ties the ends together: Run sets it
 * once a path has returned normally, and the destructor hands it to the job unless the agent was
 * aborted.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>

#include "bea_cloudmovement.h"
#include "bea_recall.h"
#include "cmn.h"
#include "df_pipe.h"
#include "df_recover.h"
#include "i_bea_impl.h"
#include "ipc.h"
#include "ipc_log.h"

const char* const bea_CloudRecallThread::s_className = "bea_CloudRecallThread";

namespace
{

// Runs a_step and returns its result, so void steps work too. A zyn_Exception is logged behind
// a_head and passed on; other exception types go through without an event here.
template <typename F> auto Logged(const std::string& a_head, F&& a_step) -> decltype(a_step())
{
    try
    {
        return a_step();
    }
    catch (const zyn_Exception& e)
    {
        std::ostringstream o;
        o << a_head << e;
        log_WriteEvent(evt_ERROR, o.str(), "", 0, "");
        // Run still gets the original exception and writes its own event, so one failure gives
        // two: the first names the step, the second the thread.
        throw;
    }
}

} // namespace

// The job reference is taken at construction because RecallReplCopy asks the job for its files
// through it and the destructor reports through it.
bea_CloudRecallThread::bea_CloudRecallThread(i_BackEndAgent_i& a_bea)
    : m_counted(a_bea.ThreadCounter(), false), m_bea(a_bea), m_jobRef(a_bea.TakeJobRef())
{
}

// The report is made here and not in Run, so it follows the release of resources and is also made
// after a failure that Run swallowed.
bea_CloudRecallThread::~bea_CloudRecallThread()
{
    log_FUNC_CLS_m(bea_CloudRecallThread, ~bea_CloudRecallThread);
    if (m_bea.IsAborted())
    {
        log_DBG_m(dbg_LOW, "Recall aborted. Won't contact job.");
    }
    else
    {
        bea_CloudOperationComplete(m_jobRef, m_status);
    }
}

// No exception of the recall leaves Run: both handlers log and fall through to the release, and
// m_status keeps the value it had before.
void bea_CloudRecallThread::Run(void*)
{
    log_FUNC_CLS_m(bea_CloudRecallThread, Run);
    try
    {
        const tlx::i_JobType_e type = m_bea.GetJobType();
        // These two job types want listed files out of the migration; for the others the
        // downloaded migration itself is the result.
        if (type == tlx::job_REPLACE || type == tlx::job_MIGCOPY)
            RecallReplCopy();
        else
            Recall();
        // Also reached on an abort, as both paths return normally then; the destructor asks
        // IsAborted before it uses the status.
        m_status = tlx::i_SUCCEDED;
    }
    catch (const zyn_Exception& e)
    {
        std::ostringstream o;
        o << "Caught exception in bea_CloudRecallThread::Run " << e;
        log_WriteEvent(evt_ERROR, o.str(), "", 0, "");
    }
    catch (...)
    {
        log_WriteEvent(evt_ERROR, "Unexpected error in cloud recall.", "", 0, "");
    }
    if (!m_bea.IsDaemon())
    {
        log_DBG_m(dbg_DETAIL, "Releasing resources...");
        try
        {
            m_bea.ReleaseResources();
        }
        catch (...)
        {
            // The job releases them all the same.
        }
    }
}

// Returns the size in bytes. Until the rename, a throw makes the Attempt destructor remove what
// was fetched, and a file already standing as a_fileName is not touched by this method.
UInt64_t bea_CloudRecallThread::Download(const bea_CloudVolume& a_vol,
                                         const std::string& a_fileName)
{
    log_FUNC_CLS_m(bea_CloudRecallThread, Download);
    const UInt64_t migID = m_bea.GetMigrationID();
    // Each attempt downloads into a name of its own, renamed into place only once it is checked
    // whole: a cut download, or a late one of an attempt given up, never takes the file's name.
    struct Attempt
    {
        std::string name;
        bool kept = false;
        // A failed attempt leaves nothing of its name (nor of an agent's part file of it).
        ~Attempt()
        {
            // The name is still empty when the lookup in the listing throws. It must not reach
            // bea_RemoveAttempt then: that removes by prefix, and an empty prefix matches every
            // file in the disk buffer.
            if (!name.empty() && !kept)
                bea_RemoveAttempt(name);
        }
    } attempt;
    bea_CloudObject listed;
    // Started before the listing, so the time reported below covers the lookup as well as the
    // transfer.
    cmn_MicroTime start;
    Logged("Error downloading migration " + std::to_string(migID) + " from cloud provider. ",
           [&]
           {
               tlx::i_DataCloudAgent_var agent = m_bea.GetCloudAgent();
               // Its own container, or a consolidated one that holds it: the agent gives the
               // migration of either.
               if (!bea_FindCloudObject(agent.in(), a_vol, tlx::Migration, migID, listed, true))
                   throw zyn_Error(ie_RMDB_NOTFOUND, "Migration " + cmn_Num2Str(migID, false) +
                                                         " is not listed on cloud volume " +
                                                         a_vol.uuidText + ".");
               log_DBG_m(dbg_NORM, "Migration " << migID << " listed as "
                                                << bea_CloudEntryName(listed.entry) << ", "
                                                << listed.entry.size << " bytes.");
               attempt.name = bea_DownloadAttemptName(a_fileName);
               // Copies for the call below: after a stall it may still run on its own thread when
               // this frame is gone, so it must capture no reference.
               const std::string name = attempt.name;
               const UInt32_t pid = a_vol.providerId;
               const std::string uuid = a_vol.uuidText;
               bea_CloudTransfer(
                   agent.in(), "Download of migration " + cmn_Num2Str(migID, false),
                   [pid, migID, name, uuid](tlx::i_DataCloudAgent_ptr a_ref)
                   { a_ref->GetMigration(pid, migID, name.c_str(), uuid.c_str()); },
                   bea_GrowthOf(g_cmn.dirs.diskbuf.Str(), name));
           });
    const cmn_MicroTime elapsed = start.Elapsed();
    const cmn_Path path = g_cmn.dirs.diskbuf + attempt.name;
    zyn_FileInfo_t info;
    // The agent's call can return without an error and still leave no file here. The size found
    // also serves the statistics.
    Logged("Downloaded file not in diskbuffer. ", [&] { cmn_File(path).StatF(info); });
    Logged("Downloaded migration " + std::to_string(migID) + " is not the stored one. ",
           [&] { bea_CheckDownload(path.Str(), listed, m_bea.GetMedVolBlockSize(), migID); });
    const cmn_Path target = g_cmn.dirs.diskbuf + a_fileName;
    // Both names are in the same directory, so the rename is one step and replaces an older file
    // of the target name.
    if (std::rename(path.Str().c_str(), target.Str().c_str()) != 0)
    {
        const int e = errno;
        throw zyn_SysError(e, "Cannot rename " + path.Str() + " to " + target.Str() + ": " +
                                  std::strerror(e));
    }
    attempt.kept = true;
    m_bea.LogStats(UInt64_t(elapsed.GetMicroSec()), info.size);
    tlx::i_ResourceManager_var rm = m_bea.GetRM();
    bea_AddCloudStat(rm.in(), false, a_vol.providerId, info.size, UInt64_t(elapsed.GetTime_t()));
    return info.size;
}

void bea_CloudRecallThread::Recall()
{
    log_FUNC_CLS_m(bea_CloudRecallThread, Recall);
    log_DBG_m(dbg_LOW, "Starting recall. Job ID: " << m_bea.GetJobID());
    if (m_bea.IsAborted())
    {
        log_DBG_m(dbg_LOW, "Job aborted (1). Exit.");
        return;
    }
    tlx::i_ResourceManager_var rm = m_bea.GetRM();
    const bea_CloudVolume vol = bea_LookUpCloudVolume(rm.in(), m_bea.GetCloudVolKey());
    Download(vol, cmn_Num2Str(m_bea.GetBufferID(), false));
}

// The loop ends when no listed file is left to find, when the stream ends, or on an abort. Only a
// stream that ends too early is an error.
void bea_CloudRecallThread::RecallReplCopy()
{
    log_FUNC_CLS_m(bea_CloudRecallThread, RecallReplCopy);
    const UInt64_t migID = m_bea.GetMigrationID();
    log_DBG_m(dbg_LOW, "mig= " << migID);
    if (m_bea.IsAborted())
        return;
    tlx::i_ResourceManager_var rm = m_bea.GetRM();
    const bea_CloudVolume vol = bea_LookUpCloudVolume(rm.in(), m_bea.GetCloudVolKey());
    const std::string migText = cmn_Num2Str(migID, false);
    // Buffer 12 and migration 345 give 12_345, while Recall uses the buffer ID alone.
    const std::string fileName = cmn_Num2Str(m_bea.GetBufferID(), false) + "_" + migText;
    Download(vol, fileName);

    const bea_ReplCopyFiles wanted =
        bea_GetReplCopyFiles(m_jobRef.job.in(), m_bea.GetRecallFileID());
    const UInt32_t blockSize = m_bea.GetMedVolBlockSize();
    // Starts at the full count, so a stream that ends before its first block reports all files as
    // missing.
    UInt32_t remaining = UInt32_t(wanted.ids.size());
    bool aborted = false;
    {
        // This scope ends the reader before the file is deleted below. The guard is declared after
        // the manager and so goes first, while the manager it reads through still exists.
        df_BlockManager mgr(blockSize, df_DISKBUF_BLOCKS_c, nullptr);
        std::unique_ptr<bea_DiskBufferReaderGuard> guard;
        try
        {
            guard = std::make_unique<bea_DiskBufferReaderGuard>(mgr, fileName);
        }
        catch (...)
        {
            log_ERR_m(log_ERROR, "Failed to start diskbuffer reader thread!");
            throw;
        }
        df_ReplCopyFilter filter(migID, wanted.ids, migText, blockSize, false);
        // Every block is needed: a block that cannot be read or filtered may hold a listed
        // file, so the copy ends with an error instead of going on without it.
        do
        {
            df_DataBlock* blk = nullptr;
            try
            {
                blk = guard->Reader().GetFull();
                if (blk == nullptr)
                {
                    log_DBG_m(dbg_NORM, "Terminated read");
                    break;
                }
                if (blk->IsEmpty())
                    log_ERR_m(log_WARNING,
                              "Strange: Empty block in the middle of the input stream.");
                remaining = filter.Unpack(blk->GetData());
            }
            catch (const zyn_DFError& e)
            {
                // Only a warning, as Run writes the error event when the rethrown exception
                // arrives there.
                log_WriteEvent(evt_WARNING,
                               "Read failed with data format error on cloud recall. " +
                                   e.GetFriendly(),
                               "", 0, "");
                throw;
            }
            catch (const zyn_Exception& e)
            {
                log_WriteEvent(evt_WARNING,
                               "Read failed with error on cloud recall.  " + e.GetFriendly(), "", 0,
                               "");
                throw;
            }
            if (m_bea.IsAborted())
            {
                log_DBG_m(dbg_LOW, "Job aborted. Stop reading from medium.");
                // Keeps the files not yet found from being taken for corrupt data below.
                aborted = true;
                break;
            }
        } while (remaining != 0);
    }
    // A download that ends before every listed file was found is no copy of them; the download
    // stays for a look at it.
    if (remaining != 0 && !aborted)
        throw zyn_Error(ie_DATA_CORRUPTION, "Migration " + migText + " downloaded as " + fileName +
                                                " ended with " + std::to_string(remaining) +
                                                " of " + std::to_string(wanted.ids.size()) +
                                                " listed files not found.");
    // Reached with all files found or after an abort. A failed delete leaves a file behind but
    // does not undo the copy, hence only a warning.
    const cmn_Path path = g_cmn.dirs.diskbuf + fileName;
    try
    {
        cmn_File(path).DeleteF();
    }
    catch (const zyn_BaseException& e)
    {
        log_WriteEvent(evt_WARNING,
                       "Failed to delete disk buffer file " + path.Str() +
                           " Error: " + e.GetFriendly(),
                       "", 0, "");
    }
}
