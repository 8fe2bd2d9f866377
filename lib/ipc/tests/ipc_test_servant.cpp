// Servant process of the frame table test: serves i_Component; StartDebug(n) raises table case n
// inside the servant frame; GetVersion tells how many calls arrived; GetCompletionStatus is slow.
// Remove ends the process.
#include <cstdio>

#include "ipc.h"
#include "ipc_table_cases.h"
#include "peer_script.h"

class ipc_TableServant : public i_Component_i
{
public:
    char* GetVersion() override
    {
        static const log_FunctionID s_fnID_("GetVersion", "ipc_TableServant", __FILE__, __LINE__);
        return ipc_ServantFrame(
            s_fnID_,
            [&]
            {
                m_script.Play("GetVersion");
                return CORBA::string_dup(
                    ("calls=" + std::to_string(m_script.Count("StartDebug"))).c_str());
            });
    }
    void StartDebug(CORBA::Octet a_level, const char*, const char*, CORBA::ULong) override
    {
        static const log_FunctionID s_fnID_("StartDebug", "ipc_TableServant", __FILE__, __LINE__);
        ipc_ServantFrame(s_fnID_,
                         [&]
                         {
                             m_script.Play("StartDebug", {std::to_string(a_level)});
                             const auto& cases = ipc_TableCases();
                             if (a_level >= cases.size())
                                 throw zyn_Error(ie_INVALID_ARG, "no such case");
                             cases[a_level].raise();
                         });
    }

    // Answers after three seconds: a call longer than the validity probe's time-out.
    tlx::i_CompletionStatus_e GetCompletionStatus() override
    {
        static const log_FunctionID s_fnID_("GetCompletionStatus", "ipc_TableServant", __FILE__,
                                            __LINE__);
        return ipc_ServantFrame(s_fnID_,
                                [&]
                                {
                                    m_script.Play("GetCompletionStatus");
                                    cmn_Thread::Sleep(3);
                                    return tlx::i_IDLE;
                                });
    }

private:
    peer_Script m_script;
};

int main(int argc, char** argv)
{
    try
    {
        g_cmn.err.SetBroken(true); // the expected failures are not of interest here
        ipc_Corba::Init(true, true, argc, argv);
        ipc_Corba::ActivatePOA();
        auto* servant = new ipc_TableServant;
        ipc_Corba::RegisterMajorServant(servant);
        CORBA::Object_var ref = servant->_this();
        ipc_Corba::Register(ipc_TablePath(), ref);
        ipc_Corba::Run();
    }
    catch (const zyn_BaseException& e)
    {
        fprintf(stderr, "servant: %s\n", e.GetFriendly().c_str());
        return 1;
    }
    catch (const CORBA::Exception& e)
    {
        fprintf(stderr, "servant: %s\n", ipc_CORBAExceptionToString(e).c_str());
        return 1;
    }
    return 0;
}
