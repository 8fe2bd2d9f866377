#include <sstream>

#include "bea_cloudmovement.h"
#include "cmn.h"
#include "i_bea_impl.h"
#include "ipc.h"
#include "ipc_log.h"

const char* const bea_CloudRecallThread::s_className = "bea_CloudRecallThread";

namespace
{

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
        throw;
    }
}

} // namespace

bea_CloudRecallThread::bea_CloudRecallThread(i_BackEndAgent_i& a_bea)
    : m_bea(a_bea), m_jobRef(a_bea.TakeJobRef())
{
    m_bea.ThreadCounter().Inc();
}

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
    m_bea.ThreadCounter().Dec(false);
}

void bea_CloudRecallThread::Run(void*)
{
    log_FUNC_CLS_m(bea_CloudRecallThread, Run);
    try
    {
        const tlx::i_JobType_e type = m_bea.GetJobType();
        if (type == tlx::job_REPLACE || type == tlx::job_MIGCOPY)
            RecallReplCopy();
        else
            Recall();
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

UInt64_t bea_CloudRecallThread::Download(const bea_CloudVolume& a_vol,
                                         const std::string& a_fileName)
{
    log_FUNC_CLS_m(bea_CloudRecallThread, Download);
    const UInt64_t migID = m_bea.GetMigrationID();
    cmn_MicroTime start;
    Logged("Error downloading migration " + std::to_string(migID) + " from cloud provider. ",
           [&]
           {
               tlx::i_DataCloudAgent_var agent = m_bea.GetCloudAgent();
               ipc_CALL_m((agent->GetMigration(a_vol.providerId, migID, a_fileName.c_str(),
                                               a_vol.uuidText.c_str()),
                           0));
           });
    const cmn_MicroTime elapsed = start.Elapsed();
    zyn_FileInfo_t info;
    Logged("Downloaded file not in diskbuffer. ",
           [&] { cmn_File(g_cmn.dirs.diskbuf + a_fileName).StatF(info); });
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

void bea_CloudRecallThread::RecallReplCopy()
{
    log_FUNC_CLS_m(bea_CloudRecallThread, RecallReplCopy);
    throw zyn_Error(ie_NYI, "The replication copy from a cloud volume is not implemented yet.");
}
