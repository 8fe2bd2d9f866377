// The agent's servant: the start of a migration.
#include "bea_cloudmovement.h"
#include "bea_migration.h"
#include "i_bea_impl.h"
#include "ipc.h"
#include "ipc_log.h"

// Starts the job's migration on a thread object of its own and leaves the copying to that thread.
// Jobs of type REPLACE and MIGCOPY first take their migration and buffer IDs from the job
// parameters, so both members are set before a thread can read them. The cloud family then gets a
// cloud thread and needs no drive; other families need a drive with a medium.
void i_BackEndAgent_i::Migrate()
{
    static const log_FunctionID s_fnID_("Migrate", s_className, __FILE__, __LINE__);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         if (m_jobType == tlx::job_REPLACE || m_jobType == tlx::job_MIGCOPY)
                         {
                             tlx::i_Job_var job = GetJob();
                             tlx::i_JobParams_var jp = job->GetJobParams();
                             m_migrationID = jp->migID;
                             m_bufferID = jp->bufId;
                         }
                         if (GetResourceFamily() == ::mf_CLOUD)
                         {
                             // Until release() the pointer owns the object, so a throwing Start()
                             // destroys it. After release() nothing here may touch it.
                             auto cloud = std::make_unique<bea_CloudMigrationThread>(
                                 *this, m_jobType == tlx::job_MIGCOPY);
                             cloud->Start();
                             cloud.release(); // deletes itself when it has run
                             return;
                         }
                         // No thread may use a drive object that is gone: the thread keeps its own
                         // share.
                         std::shared_ptr<bea_Drive> drive = GetDriveShared();
                         if (!drive || drive->GetMedium() == nullptr)
                             throw zyn_Error(ie_PRECONDITION,
                                             "Migrate needs a drive with a medium: the job has "
                                             "not handed over its resources.");
                         auto* thread = new bea_MigrationThread(*this, drive);
                         try
                         {
                             thread->Start();
                         }
                         catch (...)
                         {
                             // A thread that failed to start is freed here, and the caller still
                             // gets the error.
                             delete thread;
                             throw;
                         }
                     });
}
