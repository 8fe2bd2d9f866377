/*
 * Recovers catalogue data from one FRI held in a cloud volume, and provides two small helpers for
 * the names and start number of the agent's list. Run hands the caller's counter to Recover, which
 * looks up the listed object, downloads it into a directory for the volume, checks it against the
 * listing and then feeds its blocks through the recoverer into the FSC. Failures are thrown to the
 * caller, and m_status becomes i_SUCCEDED only after the last check. An aborted job returns early
 * with the status still i_UNKNOWN.
 */
#include <filesystem>
#include <sstream>

#include "bea_cloudmovement.h"
#include "bea_frithread.h"
#include "cmn.h"
#include "df_fri.h"
#include "df_recover.h"
#include "df_threads.h"
#include "i_bea_impl.h"
#include "ipc.h"
#include "ipc_log.h"

const char* const bea_FRIThreadCloud::s_className = "bea_FRIThreadCloud";

// Only the leading digits of a name are read: "120_130", "7" and "x9" give 7, since the first
// counts as 120 and the last is skipped.
UInt64_t bea_CloudListStart(const std::vector<std::string>& a_names)
{
    bool any = false;
    UInt64_t start = 0;
    for (const std::string& name : a_names)
    {
        size_t digits = 0;
        while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9')
            ++digits;
        if (digits == 0)
            continue;
        // A number too long for 64 bits is larger than any other: it never lowers the start.
        UInt64_t n = 0;
        bool fits = true;
        for (size_t i = 0; i < digits && fits; ++i)
        {
            const UInt64_t d = UInt64_t(name[i] - '0');
            // Tests before multiplying whether n * 10 + d still fits. With n =
            // 1844674407370955161, d = 5 passes and d = 6 does not, as the largest value ends in
            // 5.
            fits = n <= (~UInt64_t(0) - d) / 10;
            n = n * 10 + d;
        }
        if (!fits)
            n = ~UInt64_t(0);
        // The flag any separates "no number yet" from a real start of 0; without it the initial 0
        // would beat every name.
        if (!any || n < start)
            start = n;
        any = true;
    }
    return start;
}

std::string bea_CloudEntryName(const tlx::i_ListEntry_t& a_entry)
{
    const std::string start = cmn_Num2Str(UInt64_t(a_entry.start), false);
    return a_entry.isContainer ? start + "_" + cmn_Num2Str(UInt64_t(a_entry.end), false) : start;
}

// The FSC reference is duplicated because m_iFSC releases what it holds; the caller keeps its own.
bea_FRIThreadCloud::bea_FRIThreadCloud(i_BackEndAgent_i& a_bea, const std::string& a_FRILabel,
                                       UInt32_t a_providerId, UInt32_t a_cloudVolKey,
                                       const cmn_UUID_t& a_cloudVolUUID,
                                       const cmn_UUID_t& a_partUUID, const cmn_UUID_t& a_poolUUID,
                                       UInt32_t a_blockSize, UInt32_t a_listHandle,
                                       UInt32_t a_listIndex, tlx::i_FSC_ptr a_iFSC)
    : m_counted(a_bea.ThreadCounter(), false), m_bea(a_bea), m_FRILabel(a_FRILabel),
      m_providerId(a_providerId), m_cloudVolKey(a_cloudVolKey), m_cloudVolUUID(a_cloudVolUUID),
      m_partUUID(a_partUUID), m_poolUUID(a_poolUUID), m_blockSize(a_blockSize),
      m_listHandle(a_listHandle), m_listIndex(a_listIndex), m_iFSC(tlx::i_FSC::_duplicate(a_iFSC))
{
}

bea_FRIThreadCloud::~bea_FRIThreadCloud() = default;

// a_arg is dereferenced unchecked, so it must point to a live UInt64_t. The handlers only trace
// and rethrow, so the caller gets the original exception.
void bea_FRIThreadCloud::Run(void* a_arg)
{
    log_FUNC_CLS_m(bea_FRIThreadCloud, Run);
    try
    {
        Recover(*static_cast<UInt64_t*>(a_arg));
    }
    catch (const zyn_Error& e)
    {
        log_DBG_m(dbg_LOW, "Error during FRI handling - " << e);
        throw;
    }
    catch (const std::exception& e)
    {
        log_DBG_m(dbg_LOW, "Std exception during FRI handling - " << e.what());
        throw;
    }
    catch (...)
    {
        log_DBG_m(dbg_LOW, "Error during FRI handling.");
        throw;
    }
}

void bea_FRIThreadCloud::Recover(UInt64_t& a_counter)
{
    log_FUNC_CLS_m(bea_FRIThreadCloud, Recover);
    // Tested once, before anything is created or downloaded. GetStatus tells this normal return
    // from a success.
    if (m_bea.IsAborted())
    {
        log_DBG_m(dbg_LOW, "Aborted, return");
        return;
    }
    const cmn_Path dir = g_cmn.dirs.cloudFri + m_cloudVolUUID.ToString();
    auto failed = [](const std::string& a_head, const zyn_Exception& a_e)
    {
        std::ostringstream o;
        o << a_head << a_e;
        log_WriteEvent(evt_ERROR, o.str(), "", 0, "");
    };
    try
    {
        cmn_CreatePath(dir, 0700);
    }
    catch (const zyn_Exception& e)
    {
        failed("Cannot create fri dir " + dir.Str() + ": ", e);
        throw;
    }
    // The entry as the agent lists it: the download counts only when it is that object whole.
    const cmn_Path local = dir + m_FRILabel;
    bea_CloudObject listed;
    try
    {
        tlx::i_DataCloudAgent_var agent = m_bea.GetCloudAgent();
        listed = bea_CloudEntryOf(agent.in(), m_providerId, m_listHandle, m_listIndex);
        // What an earlier download left is never taken for this one.
        std::error_code ec;
        std::filesystem::remove(local.Str(), ec);
        // Copied so that the call owns its values: after a stall it may still run when this object
        // is gone.
        const UInt32_t pid = m_providerId, handle = m_listHandle, index = m_listIndex;
        bea_CloudTransfer(
            agent.in(), "Download of FRI " + m_FRILabel,
            [pid, handle, index](tlx::i_DataCloudAgent_ptr a_ref)
            { a_ref->DownloadEntry(pid, handle, index); },
            bea_GrowthOf(dir.Str(), m_FRILabel));
    }
    catch (const zyn_Exception& e)
    {
        failed("Error downloading FRI " + m_FRILabel + " from cloud provider. ", e);
        throw;
    }
    try
    {
        // Block size 0 limits the check to size and digest; the chain of data blocks is not
        // examined.
        bea_CheckDownload(local.Str(), listed, 0);
    }
    catch (const zyn_Exception& e)
    {
        failed("Downloaded FRI " + m_FRILabel + " is not the stored one. ", e);
        throw;
    }
    df_BlockReader reader(blk_FRI_c, bbt_DISK_FRI, m_blockSize, 0);
    df_FSCRecoverer recoverer(m_iFSC.in(), a_counter, reader, m_cloudVolKey, m_cloudVolUUID,
                              m_partUUID, m_poolUUID);
    recoverer.SetCatalogSink(bea_CatalogSinkOf(m_iFSC.in()));
    // The producer deletes itself; it ends when the manager or its consumer goes away.
    (new blk_DiskFRIReader(reader.GetMgr(), m_FRILabel, m_cloudVolUUID))->Start();
    recoverer.Unpack();
    // Taken in only when the FRI was read from its start record to a closed migration.
    recoverer.VerifyEOD(0);
    // Set last, so that an exception from any step above leaves i_UNKNOWN.
    m_status = tlx::i_SUCCEDED;
}
