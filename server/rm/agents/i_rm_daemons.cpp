// Back-end agent daemons: registration, reservation and release; the daemon list does the work.

#include "i_rm_impl.h"

// The list takes the number before the reference, the reverse of the order in this call.
void i_ResourceManager_i::RegisterDaemon(tlx::i_BackEndAgent_ptr a_daemon,
                                         tlx::i_Count_t a_daemonNum)
{
    rm_OP_ID_m(RegisterDaemon);
    ipc_ServantFrame(s_fnID_, [&] { m_beaList.Register(a_daemonNum, a_daemon); });
}

// What the list's Reserve returns goes out unchanged; under the CORBA C++ mapping the caller owns
// that reference.
tlx::i_BackEndAgent_ptr i_ResourceManager_i::ReserveDaemon(tlx::i_Binaries_e a_daemonBinary,
                                                           const char* a_hostName,
                                                           tlx::i_Job_ptr a_job,
                                                           const tlx::i_JobParams& a_jobParams,
                                                           tlx::i_Count_t a_resNum)
{
    rm_OP_ID_m(ReserveDaemon);
    return ipc_ServantFrame(
        s_fnID_,
        [&]
        {
            // Checked before the list is touched, so a refused call reserves nothing.
            if (a_hostName == nullptr || CORBA::is_nil(a_job))
            {
                throw zyn_Error(ie_INVALID_ARG, "ReserveDaemon needs a host name and a job.");
            }
            return m_beaList.Reserve(a_daemonBinary, a_hostName, a_job, a_jobParams, a_resNum);
        });
}

// The reservation is named by binary, job and resource number, not by daemon number, so the caller
// must pass the values that identify it to the list.
void i_ResourceManager_i::ReleaseDaemon(tlx::i_Binaries_e a_daemonBinary, tlx::i_JobID_t a_jobID,
                                        tlx::i_Count_t a_resNum)
{
    rm_OP_ID_m(ReleaseDaemon);
    ipc_ServantFrame(s_fnID_, [&] { m_beaList.Release(a_daemonBinary, a_jobID, a_resNum); });
}
