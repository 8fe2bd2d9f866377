/*
 * Migrates a disk-buffer container to a cloud volume, together with an FRI built from its blocks,
 * and reports the outcome to the job. Run calls Migrate, which uploads and proves the container,
 * scans the local file into an FRI, uploads that, and only after the last proof flushes it to the
 * FSC and deletes the marker. That order matters, because a failure on the way must leave the
 * marker in place. m_status carries the result from Run to the destructor, which sends the
 * completion. The free functions look up the volume, store transfer statistics and report
 * completion, while the reader guard ties a block producer to its consumer.
 */
#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>

#include "bea_cloudmovement.h"
#include "bea_frithread.h"
#include "bea_migration.h"
#include "cmn.h"
#include "df_fri.h"
#include "df_pipe.h"
#include "df_threads.h"
#include "i_bea_impl.h"
#include "ipc.h"
#include "ipc_log.h"

const char* const bea_CloudMigrationThread::s_className = "bea_CloudMigrationThread";

namespace
{

template <typename E> std::string Text(const char* a_head, const E& a_e)
{
    std::ostringstream o;
    o << a_head << a_e;
    return o.str();
}

void ErrorEvent(const std::string& a_text)
{
    log_WriteEvent(evt_ERROR, a_text, "", 0, "");
}

// Runs a_step; an own exception writes the error event a_head + exception and is raised again.
template <typename F> auto Step(const char* a_head, F&& a_step) -> decltype(a_step())
{
    try
    {
        // Also works for a step without a result, as a void expression may be returned. Exceptions
        // outside the zyn_Exception family pass without an event here; in a migration Run's last
        // handler reports them.
        return a_step();
    }
    catch (const zyn_Exception& e)
    {
        ErrorEvent(Text(a_head, e));
        throw;
    }
}

// The local file a_path, set aside as a_path.sent while the stored one was read back into its
// name, back in place.
void PutBack(const std::string& a_path)
{
    log_FUNC_m(PutBack);
    std::error_code ec;
    // The result of the removal is not looked at, since the rename overwrites ec. A download that
    // never created the file is therefore no error.
    std::filesystem::remove(a_path, ec);
    std::filesystem::rename(a_path + ".sent", a_path, ec);
    if (ec)
        log_ERR_m(log_ERROR, "Cannot put back " + a_path + ": " + ec.message());
}

} // namespace

// The consumer is created before the producer starts, following the member order. The thread is
// started undetached because the destructor joins it.
bea_DiskBufferReaderGuard::bea_DiskBufferReaderGuard(df_BlockManager& a_mgr,
                                                     const std::string& a_name)
    : m_reader(std::make_unique<df_MgrReader>(a_mgr)),
      m_thread(std::make_unique<blk_DiskBufferReader>(a_mgr, a_name))
{
    m_thread->StartUndetached();
}

bea_DiskBufferReaderGuard::~bea_DiskBufferReaderGuard()
{
    // The join has to come last: a producer waiting for a free block is let go by the reset, and
    // joining before that could wait forever.
    m_thread->Stop();
    m_reader.reset(); // the producer's GetFree returns null from now on
    m_thread->Join();
}

bea_CloudVolume bea_LookUpCloudVolume(tlx::i_ResourceManager_ptr a_rm, tlx::i_Index_t a_key)
{
    log_FUNC_m(bea_LookUpCloudVolume);
    bea_CloudVolume v;
    std::string uuid;
    Step("Error getting cloud volume details. ",
         [&]
         {
             tlx::i_CloudVolume_t_var rec = ipc_CALL_m(a_rm->SelectCloudVolume(a_key));
             v.providerId = rec->providerId;
             uuid = rec->cloudVolUUID.in();
             if (!v.uuid.TryParse(uuid))
                 throw zyn_Error(ie_INVALID_ARG,
                                 "The cloud volume's UUID is no UUID: '" + uuid + "'.");
             // Formatted from the parsed value, so the agent sees one spelling whatever form the
             // record used.
             v.uuidText = v.uuid.ToString();
         });
    Step("Error getting cloud provider details. ",
         [&]
         {
             tlx::i_CloudProvider_t_var p = ipc_CALL_m(a_rm->SelectCloudProvider(v.providerId));
             // Only the name: the credentials stay with the resource manager and the agent.
             v.providerName = p->name.in();
         });
    // Set after both lookups, so error events of the lookups themselves go out without this
    // provider's name.
    log_EventLogger::SetQualifier(v.providerName);
    return v;
}

void bea_AddCloudStat(tlx::i_ResourceManager_ptr a_rm, bool a_upload, UInt32_t a_providerId,
                      UInt64_t a_bytes, UInt64_t a_seconds)
{
    log_FUNC_m(bea_AddCloudStat);
    try
    {
        // The comma expression ends in 0 to give ipc_CALL_m a value to yield, as elsewhere in this
        // code where a call's own result is not used.
        if (a_upload)
            ipc_CALL_m((a_rm->AddUploadStat(a_providerId, a_bytes, a_seconds), 0));
        else
            ipc_CALL_m((a_rm->AddDownloadStat(a_providerId, a_bytes, a_seconds), 0));
    }
    catch (const zyn_Exception& e)
    {
        log_WriteEvent(evt_WARNING,
                       Text(a_upload ? "Failed to store upload statistics. "
                                     : "Failed to store download statistics. ",
                            e),
                       "", 0, "");
    }
}

// Swallows every exception because the migration thread calls it from its destructor, where an
// escaping one would end the process. A nil job means there is nobody to tell.
void bea_CloudOperationComplete(const bea_JobRef& a_job, tlx::i_CompletionStatus_e a_status)
{
    log_FUNC_m(bea_CloudOperationComplete);
    try
    {
        if (CORBA::is_nil(a_job.job))
            return;
        log_DBG_m(dbg_LOW, "Completion status: " << a_status);
        ipc_CALL_m(
            (a_job.job->CloudOperationComplete(static_cast<CORBA::Long>(a_job.beaNumber), a_status),
             0));
    }
    catch (...)
    {
        log_DBG_m(dbg_LOW, "CloudOperationComplete failed.");
    }
}

// Takes over the job reference and fetches the FSC and resource manager, so Migrate can rely on
// them. If this throws, the destructor does not run and this object sends no completion.
bea_CloudMigrationThread::bea_CloudMigrationThread(i_BackEndAgent_i& a_bea, bool a_isCopyMig)
    : m_counted(a_bea.ThreadCounter(), false), m_bea(a_bea), m_jobRef(a_bea.TakeJobRef()),
      m_isCopyMig(a_isCopyMig)
{
    log_FUNC_CLS_m(bea_CloudMigrationThread, bea_CloudMigrationThread);
    if (CORBA::is_nil(m_jobRef.job))
        throw zyn_Error(ie_PRECONDITION, "A cloud migration needs a job.");
    m_fsc = ipc_CALL_m(m_jobRef.job->GetFSC());
    m_rm = m_bea.GetRM();
}

bea_CloudMigrationThread::~bea_CloudMigrationThread()
{
    log_FUNC_CLS_m(bea_CloudMigrationThread, ~bea_CloudMigrationThread);
    if (m_bea.IsAborted())
        log_DBG_m(dbg_LOW, "Migration aborted.");
    // Sends i_SUCCEDED, i_ABORTED, or i_UNKNOWN when Migrate threw or Run was never entered. The
    // members still exist here, so the agent still counts this thread while the job is being told.
    bea_CloudOperationComplete(m_jobRef, m_status);
}

// Lets no exception out of the migration: a failure shows only as m_status staying i_UNKNOWN,
// which the destructor then reports.
void bea_CloudMigrationThread::Run(void*)
{
    log_FUNC_CLS_m(bea_CloudMigrationThread, Run);
    try
    {
        Migrate();
        // Migrate sets a status itself only for an abort, so returning with i_UNKNOWN means that
        // all its steps went through.
        if (m_status == tlx::i_UNKNOWN)
            m_status = tlx::i_SUCCEDED;
    }
    catch (const zyn_Exception& e)
    {
        // Traced only, because a failure inside a Step has already written its error event.
        log_DBG_m(dbg_LOW, "Caught exception in bea_CloudMigrationThread::Run" << e);
    }
    catch (...)
    {
        ErrorEvent("Unexpected error in cloud migration.");
    }
    // Done after success and failure alike, and before the destructor reports completion. A failed
    // release does not change m_status.
    if (!m_bea.IsDaemon())
    {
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

// Makes sure the cloud volume carries a header before the first upload. An existing header is left
// unchanged; a missing one is written from the partition, pool and block size of this job.
void bea_CloudMigrationThread::CheckHeader(tlx::i_DataCloudAgent_ptr a_agent,
                                           const bea_CloudVolume& a_vol)
{
    log_FUNC_CLS_m(bea_CloudMigrationThread, CheckHeader);
    tlx::i_CloudVolHeader_t_var header;
    Step("Error getting cloud header. ",
         [&] {
             ipc_CALL_m(
                 (a_agent->GetHeader(a_vol.providerId, a_vol.uuidText.c_str(), header.out()), 0));
         });
    // An empty partition UUID is taken as the sign that the volume has no header yet.
    if (std::string(header->partUUID.in()).empty() == false)
        return;
    log_WriteEvent(evt_WARNING,
                   "No Cloud header found for cloud volume " + a_vol.uuidText + ". Creating it.",
                   "", 0, "");
    Step("Failed to set header. ",
         [&]
         {
             const std::string part = m_bea.GetPartUUID().ToString();
             std::string partName;
             try
             {
                 // Called without ipc_CALL_m so that the remote exception arrives here in its own
                 // type. It is turned into a zyn_Error naming the partition, which the enclosing
                 // Step then reports.
                 tlx::i_Partition_t_var p = m_rm->SelectPartitionByUUID(part.c_str());
                 partName = p->partitionName.in();
             }
             catch (const tlx::i_ZynException&)
             {
                 std::cerr << "RM error. Failed to query for target partition." << std::endl;
                 throw zyn_Error(ie_RMDB_NOTFOUND, "Failed to query for target partition " + part);
             }
             tlx::i_CloudVolHeader_t h;
             // Assigning a const char* to a CORBA string member copies the text, so the temporary
             // string of the pool UUID below may end with its statement.
             h.cloudVolumeUUID = a_vol.uuidText.c_str();
             h.partUUID = part.c_str();
             h.poolUUID = m_bea.GetPoolUUID().ToString().c_str();
             h.blockSize = m_bea.GetMedVolBlockSize();
             h.partname = partName.c_str();
             ipc_CALL_m((a_agent->SetHeader(a_vol.providerId, h), 0));
         });
}

// Scans the local container, not the stored one, block by block into a_fri. The temporary FRI is
// closed after an abort too; the return value alone tells the caller not to use it.
bool bea_CloudMigrationThread::BuildFRI(df_FRI& a_fri, const bea_CloudVolume& a_vol,
                                        const std::string& a_container, UInt32_t a_blocks)
{
    log_FUNC_CLS_m(bea_CloudMigrationThread, BuildFRI);
    bool aborted = false;
    Step("Error generating cloud FRI. ",
         [&]
         {
             // Declared before the guard, so it is destroyed after it: the producer thread is
             // joined while the manager still exists.
             df_BlockManager mgr(m_bea.GetMedVolBlockSize(), df_DISKBUF_BLOCKS_c, nullptr);
             bea_DiskBufferReaderGuard guard(mgr, a_container);
             a_fri.MediumVolumeStart(a_vol.uuid, m_bea.GetMigrationID(), m_bea.GetBEANumber(),
                                     m_bea.GetCloudVolKey(), a_blocks, m_fsc.in(), m_rm.in());
             for (;;)
             {
                 df_DataBlock* blk = guard.Reader().GetFull();
                 if (blk == nullptr)
                     break;
                 // Tested for each block, so a long scan reacts soon. The block in hand is not
                 // released on this way out; the guard's destructor ends the reading.
                 if (m_bea.IsAborted())
                 {
                     aborted = true;
                     break;
                 }
                 if (!blk->IsEmpty())
                 {
                     try
                     {
                         df_BlockHeader_t* hdr = a_fri.BlockScan(blk->GetData());
                         bool flush = false;
                         // The sequence number is stored in network byte order, hence ntohl; 0
                         // stands in when BlockScan gives no header. A flush request only leads to
                         // a warning, because the FSC must not receive anything before Migrate has
                         // finished its proofs.
                         a_fri.BlockWritten(hdr != nullptr ? ntohl(hdr->seqNum) : 0, flush);
                         if (flush)
                             log_WriteEvent(evt_WARNING, "Large on-disk FRI", "", 0, "");
                     }
                     catch (const zyn_Exception& e)
                     {
                         log_ERR_m(log_ERROR, e.GetFriendly());
                         throw;
                     }
                 }
                 // Empty blocks are released as well. The manager has a fixed number of blocks, so
                 // the producer would run out of free ones if they were kept.
                 guard.Reader().Release();
             }
             a_fri.MediumVolumeEnd(0, 0);
             // CloseTmpFRI requires this output, but the size used later comes from the file
             // itself.
             uint64_t size = 0;
             a_fri.CloseTmpFRI(size);
         });
    return !aborted;
}

void bea_CloudMigrationThread::Migrate()
{
    log_FUNC_CLS_m(bea_CloudMigrationThread, Migrate);
    const cmn_UUID_t pool = m_bea.GetPoolUUID();
    const cmn_UUID_t part = m_bea.GetPartUUID();
    const UInt32_t blockSize = m_bea.GetMedVolBlockSize();
    // Refused before anything is uploaded: the FRI pass needs whole blocks.
    if (blockSize == 0)
        throw zyn_Error(ie_FATAL_ERROR, "Block size is not valid  - " + std::to_string(blockSize));
    const bea_CloudVolume vol = bea_LookUpCloudVolume(m_rm.in(), m_bea.GetCloudVolKey());
    const UInt64_t migID = m_bea.GetMigrationID();
    const std::string container =
        bea_MigrationThread::DiskBufferName(m_bea.GetJobType(), migID, m_bea.GetBufferID());
    tlx::i_DataCloudAgent_var agent = m_bea.GetCloudAgent();
    CheckHeader(agent.in(), vol);

    const cmn_Path bufPath = g_cmn.dirs.diskbuf + container;
    // Copies for the calls passed to bea_CloudTransfer. After a stall such a call may outlive this
    // method, so the lambdas capture by value and touch neither members nor vol.
    const UInt32_t pid = vol.providerId;
    const std::string uuid = vol.uuidText;
    const bool copy = m_isCopyMig;
    const std::string migText = cmn_Num2Str(migID, false);
    // Started after the header check and read before the proof, so the statistics cover the upload
    // alone.
    cmn_MicroTime start;
    Step(("Error uploading migration " + std::to_string(migID) + " to cloud provider. ").c_str(),
         [&]
         {
             // The watch on the source file is set while the arguments are evaluated, before the
             // transfer begins, so even its first reads count as progress.
             bea_CloudTransfer(
                 agent.in(), "Upload of migration " + migText,
                 [pid, migID, container, uuid, copy](tlx::i_DataCloudAgent_ptr a_ref)
                 { a_ref->PutMigration(pid, migID, container.c_str(), uuid.c_str(), copy); },
                 bea_ReadsOf(bufPath.Str()));
         });
    cmn_MicroTime elapsed = start.Elapsed();
    zyn_FileInfo_t info;
    // This size serves three purposes: the statistics, the expected size of the stored object and
    // the block count of the FRI.
    cmn_File(bufPath).StatF(info);
    m_bea.LogStats(UInt64_t(elapsed.GetMicroSec()), info.size);
    log_DBG_m(dbg_LOW, "Migration upload size: " << info.size << " time: " << elapsed.GetTime_t());
    bea_AddCloudStat(m_rm.in(), true, vol.providerId, info.size, UInt64_t(elapsed.GetTime_t()));
    // The upload counts only when the stored container is proven the local file; before that no
    // FRI describes it and the marker stays. A copy is proven against its own object, which
    // GetMigration (the primary's first) cannot read back.
    const std::string proofName = container + ".proof";
    // Ignores the list handle and index, since GetMigration finds the object by migration number.
    // Capturing by reference is enough here because the proof uses it only while Migrate runs; the
    // inner call, which may live longer, gets copies.
    const bea_CloudReadBack readContainer =
        [&](tlx::i_DataCloudAgent_ptr a_agent, UInt32_t, UInt32_t)
    {
        const std::string name = bea_DownloadAttemptName(proofName);
        bea_CloudTransfer(
            a_agent, "Read-back of migration " + migText,
            [pid, migID, name, uuid](tlx::i_DataCloudAgent_ptr a_ref)
            { a_ref->GetMigration(pid, migID, name.c_str(), uuid.c_str()); },
            bea_GrowthOf(g_cmn.dirs.diskbuf.Str(), name));
        return (g_cmn.dirs.diskbuf + name).Str();
    };
    auto proveContainer = [&]
    {
        // Removes the read-back files when the proof ends, also by an exception. For a container
        // named "c" these are the files beginning with "c.proof.dl".
        struct Clear
        {
            std::string prefix;
            ~Clear() { bea_RemoveAttempt(prefix); }
        } clear{proofName + ".dl"};
        Step(("Stored migration " + std::to_string(migID) + " is not the one uploaded. ").c_str(),
             [&]
             {
                 // A copy gets an empty read-back, so it can be proven by its digest only; if the
                 // agent gives none, the migration fails here.
                 bea_ProveCloudObject(agent.in(), vol, copy ? tlx::CopyMigration : tlx::Migration,
                                      migID, bufPath.Str(), info.size,
                                      copy ? bea_CloudReadBack() : readContainer);
             });
    };
    proveContainer();

    // Whole blocks only: 1048576 bytes in blocks of 262144 give 4, and a remainder would be
    // dropped. The check at the top rules out a division by zero.
    const UInt32_t blocks = static_cast<UInt32_t>(info.size / blockSize);
    log_DBG_m(dbg_LOW, "Container is " << blocks << " blocks");
    std::unique_ptr<df_FRI> fri = std::make_unique<df_FRI>(part, pool, blockSize, true, vol.uuid);
    fri->SetCatalogSink(bea_CatalogSinkOf(m_fsc.in()));
    if (!BuildFRI(*fri, vol, container, blocks))
    {
        // An FRI of part of the container would describe files as missing: nothing more is
        // uploaded or flushed, and the marker stays for the resync.
        log_DBG_m(dbg_LOW, "Job aborted during the FRI scan; no FRI uploaded.");
        // Must be set before returning, or Run would take the normal return for a success.
        m_status = tlx::i_ABORTED;
        return;
    }

    // PutFRI receives no path, only the provider, migration and volume, so the closed FRI has to
    // lie under the name derived from the same values.
    const cmn_Path friPath(df_CloudFRIPath(vol.uuid, migID));
    zyn_FileInfo_t friInfo;
    start.Reset();
    Step(("Error uploading FRI " + std::to_string(migID) + " to cloud provider. ").c_str(),
         [&]
         {
             // A missing FRI file fails here, inside the Step, before the agent is called.
             cmn_File(friPath).StatF(friInfo);
             bea_CloudTransfer(
                 agent.in(), "Upload of FRI " + migText,
                 [pid, migID, uuid](tlx::i_DataCloudAgent_ptr a_ref)
                 { a_ref->PutFRI(pid, migID, uuid.c_str()); },
                 bea_ReadsOf(friPath.Str()));
         });
    elapsed = start.Elapsed();
    cmn_File(friPath).StatF(friInfo);
    log_DBG_m(dbg_LOW, "FRI upload size: " << friInfo.size << " time: " << elapsed.GetTime_t());
    bea_AddCloudStat(m_rm.in(), true, vol.providerId, friInfo.size, UInt64_t(elapsed.GetTime_t()));
    {
        // Read back, the stored FRI comes into the local one's name (where DownloadEntry puts
        // it): the local one waits aside and is put back however the proof ends.
        struct Aside
        {
            std::string path;
            bool moved = false;
            ~Aside()
            {
                // PutBack deletes the file at path before renaming. Calling it with nothing set
                // aside would destroy the only local FRI, which is why moved guards it.
                if (moved)
                    PutBack(path);
            }
        } aside{friPath.Str()};
        const std::string friDir = friPath.GetParent().Str();
        const bea_CloudReadBack readFRI =
            [&](tlx::i_DataCloudAgent_ptr a_agent, UInt32_t a_handle, UInt32_t a_index)
        {
            if (std::rename(aside.path.c_str(), (aside.path + ".sent").c_str()) != 0)
            {
                // Saved at once, because building the message may change errno.
                const int e = errno;
                throw zyn_SysError(e, "Cannot set " + aside.path + " aside: " + std::strerror(e));
            }
            // Set before the download starts, so a failed transfer also brings the local file
            // back.
            aside.moved = true;
            // A set-aside file whose name matches the prefix is counted as well, but its size is
            // constant, so it cannot make a stalled download look alive.
            bea_CloudTransfer(
                a_agent, "Read-back of FRI " + migText,
                [pid, a_handle, a_index](tlx::i_DataCloudAgent_ptr a_ref)
                { a_ref->DownloadEntry(pid, a_handle, a_index); },
                bea_GrowthOf(friDir, migText));
            return aside.path;
        };
        Step(("Stored FRI " + std::to_string(migID) + " is not the one uploaded. ").c_str(),
             [&]
             {
                 const std::string sent = friPath.Str();
                 bea_ProveCloudObject(agent.in(), vol, copy ? tlx::CopyMarker : tlx::FRI, migID,
                                      sent, friInfo.size, readFRI);
             });
    }
    // The container once more, after the last call that could have changed it: the marker goes
    // only for a migration whose objects are both proven as they stand.
    proveContainer();

    // The first point at which the FSC gets the scanned records; an exception in any earlier step
    // leaves it without them.
    Step("Error flushing to FSC. ", [&] { fri->FlushTmpFRIToFSC(); });
    try
    {
        // Comes after the flush, so the marker stands until the FSC has the content. If the flush
        // fails, the marker is still there for the resync.
        ipc_CALL_m((agent->DeleteMarker(vol.providerId, migID, vol.uuidText.c_str()), 0));
    }
    catch (const zyn_Exception& e)
    {
        // Not raised again: the data is stored and flushed by now, so Run goes on to set
        // i_SUCCEDED and only the event tells of the marker left behind.
        ErrorEvent(
            Text("Error deleting marker. Will ignore and treat as successful migration. ", e));
    }
    log_DBG_m(dbg_LOW, "Migration complete. Job ID: " << m_bea.GetJobID());
}
