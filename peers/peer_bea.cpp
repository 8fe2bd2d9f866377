#include "peer_bea.h"

#include <fstream>

#include "i_job.h"
#include "ipc.h"

const char* const peer_BEA_i::s_className = "peer_BEA_i";

peer_BEA_i::peer_BEA_i(peer_Script& a_script, const std::string& a_recordFile,
                       const std::string& a_recordPrefix)
    : m_script(a_script), m_recordFile(a_recordFile), m_recordPrefix(a_recordPrefix)
{
}

void peer_BEA_i::SetRefuseReserve(bool a_refuse)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_refuse = a_refuse;
}

uint64_t peer_BEA_i::ReservedJob() const
{
    std::lock_guard<std::mutex> l(m_mutex);
    return m_reserved ? m_jobID : 0;
}

void peer_BEA_i::Record(const std::string& a_line)
{
    if (m_recordFile.empty())
        return;
    std::ofstream f(m_recordFile, std::ios::app);
    f << m_recordPrefix << a_line << std::endl;
}

void peer_BEA_i::Reserve(const char* a_jobIOR, tlx::i_Count_t a_copyNum)
{
    static const log_FunctionID s_fnID_("Reserve", s_className, __FILE__, __LINE__);
    ipc_ServantFrame(
        s_fnID_,
        [&]
        {
            m_script.Play("Reserve", {a_jobIOR, std::to_string(a_copyNum)});
            {
                std::lock_guard<std::mutex> l(m_mutex);
                if (m_refuse)
                {
                    Record("Reserve refused");
                    throw zyn_Error(ie_PRECONDITION, "The agent takes no reservation.");
                }
                if (m_reserved)
                {
                    Record("Reserve refused: reserved already");
                    throw zyn_Error(ie_PRECONDITION, "The agent is reserved already.");
                }
            }
            const uint64_t jobID =
                ipc_RemoteCall(s_fnID_, __LINE__,
                               [&]
                               {
                                   CORBA::Object_var obj =
                                       ipc_Corba::Singleton()->string_to_object(a_jobIOR);
                                   tlx::i_Job_var job = tlx::i_Job::_narrow(obj);
                                   if (CORBA::is_nil(job))
                                       throw zyn_Error(ie_INVALID_ARG, "The reference is no job.");
                                   return static_cast<uint64_t>(job->GetJobId());
                               });
            {
                std::lock_guard<std::mutex> l(m_mutex);
                m_reserved = true;
                m_jobID = jobID;
                m_copy = a_copyNum;
            }
            Record("Reserve job=" + std::to_string(jobID) + " copy=" + std::to_string(a_copyNum));
        });
}

void peer_BEA_i::Release()
{
    static const log_FunctionID s_fnID_("Release", s_className, __FILE__, __LINE__);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         m_script.Play("Release");
                         {
                             std::lock_guard<std::mutex> l(m_mutex);
                             m_reserved = false;
                             m_jobID = 0;
                         }
                         Record("Release");
                     });
}

void peer_BEA_i::Remove()
{
    static const log_FunctionID s_fnID_("Remove", s_className, __FILE__, __LINE__);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         m_script.Play("Remove");
                         Record("Remove");
                     });
    i_Component_i::Remove();
}

char* peer_BEA_i::GetUniqueID()
{
    return CORBA::string_dup(("TLX:BEA:" + std::to_string(m_number)).c_str());
}

tlx::i_AgentHold_t* peer_BEA_i::GetHold()
{
    static const log_FunctionID s_fnID_("GetHold", s_className, __FILE__, __LINE__);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                m_script.Play("GetHold");
                                std::lock_guard<std::mutex> l(m_mutex);
                                tlx::i_AgentHold_t_var h = new tlx::i_AgentHold_t();
                                h->reserved = m_reserved;
                                h->jobID = m_reserved ? m_jobID : 0;
                                h->copyNum = m_reserved ? m_copy : 0;
                                h->resourcesValid = false;
                                h->working = false;
                                return h._retn();
                            });
}
