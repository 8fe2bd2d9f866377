#pragma once
// Helpers of the agent-control tests: a naming registry that counts and scripts its look-ups, a
// scripted service daemon, and a servant whose pauses are counted instead of slept.

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "i_Service_notimpl.h"
#include "i_rm_impl.h"
#include "peer_script.h"
#include "rm_test_registry.h"
#include "rm_test_util.h"

// Look-ups are counted per path; a path may have scripted steps (an answer of nil, a failure, an
// action) that run before the bound object is given.
class agent_Registry : public rm_TestRegistry
{
public:
    using Step = std::function<CORBA::Object_ptr()>;
    CORBA::Object_ptr Resolve(const std::vector<std::string>& a_path) override
    {
        Step step;
        {
            std::lock_guard<std::mutex> l(m_x);
            ++m_count[a_path];
            auto it = m_steps.find(a_path);
            if (it != m_steps.end() && !it->second.empty())
            {
                step = it->second.front();
                it->second.pop_front();
            }
        }
        return step ? step() : rm_TestRegistry::Resolve(a_path);
    }
    void Script(const std::vector<std::string>& a_path, Step a_step)
    {
        std::lock_guard<std::mutex> l(m_x);
        m_steps[a_path].push_back(std::move(a_step));
    }
    void Nils(const std::vector<std::string>& a_path, int a_n)
    {
        for (int i = 0; i < a_n; ++i)
        {
            Script(a_path, [] { return CORBA::Object::_nil(); });
        }
    }
    void Fail(const std::vector<std::string>& a_path, int a_code)
    {
        Script(a_path,
               [a_code]() -> CORBA::Object_ptr
               { throw zyn_Error(a_code, "scripted look-up failure"); });
    }
    int Count(const std::vector<std::string>& a_path)
    {
        std::lock_guard<std::mutex> l(m_x);
        return m_count[a_path];
    }

private:
    std::mutex m_x;
    std::map<std::vector<std::string>, int> m_count;
    std::map<std::vector<std::string>, std::deque<Step>> m_steps;
};

// A service daemon that records Execute as (program, arguments...) and plays the script.
class agent_Service : public virtual tlx_gen::i_Service_NotImpl
{
public:
    explicit agent_Service(peer_Script& a_script) : m_script(a_script) {}
    void Execute(tlx::i_Binaries_e a_binary, const tlx::i_StringList_t& a_args) override
    {
        std::vector<std::string> args{std::to_string(a_binary)};
        for (CORBA::ULong i = 0; i < a_args.length(); ++i)
        {
            args.push_back(a_args[i].in());
        }
        m_script.Play("Execute", args);
    }

private:
    peer_Script& m_script;
};

// The servant with its pauses counted (seconds) instead of slept.
class agent_RM : public i_ResourceManager_i
{
public:
    agent_RM() : i_Component_i(nullptr)
    {
        SetAgentPause([this](unsigned a_s) { m_slept += a_s; });
    }
    std::atomic<unsigned> m_slept{0};
};

inline std::vector<std::string> agent_Args(std::initializer_list<std::string> a_args)
{
    return std::vector<std::string>(a_args);
}

// The frame of the agent-control tests: the test broker, the counting registry in place of the
// naming service, the servant, and a scripted service daemon on a_svcHost. Servants handed to
// Own() are deactivated and released after the servant is gone.
class agent_Fixture : public ::testing::Test
{
public:
    void StartFrame(const std::string& a_svcHost, unsigned a_resolveWait)
    {
        rm_test_StartBroker();
        ipc_Corba::Init(false, false, 0, nullptr);
        ipc_Corba::SetResolveWait(a_resolveWait, 10);
        m_previous = ipc_Corba::SetRegistry(&m_registry);
        m_saved = g_cmn.envVar;
        m_rm = new agent_RM();
        ASSERT_TRUE(m_rm->IsStarted());
        m_svc = Own(new agent_Service(m_svcScript));
        CORBA::Object_var svc = m_svc->_this();
        m_registry.Bind(ipc_Corba::PathSvc(a_svcHost), svc);
    }
    void TearDown() override
    {
        ipc_Corba::Detach();
        if (m_rm != nullptr)
        {
            m_rm->StopThreads();
            m_rm->_remove_ref();
        }
        for (PortableServer::ServantBase* s : m_owned)
        {
            Release(s);
        }
        ipc_Corba::SetRegistry(m_previous);
        g_cmn.envVar = m_saved;
    }
    template <class S> S* Own(S* a_servant)
    {
        m_owned.push_back(a_servant);
        return a_servant;
    }
    // Deactivates and releases an owned servant now (its references become stale).
    void Drop(PortableServer::ServantBase* a_servant)
    {
        m_owned.erase(std::remove(m_owned.begin(), m_owned.end(), a_servant), m_owned.end());
        Release(a_servant);
    }
    static void Release(PortableServer::ServantBase* a_servant)
    {
        PortableServer::POA_var poa = a_servant->_default_POA();
        PortableServer::ObjectId_var id = poa->servant_to_id(a_servant);
        poa->deactivate_object(id);
        a_servant->_remove_ref();
    }
    // The texts of the captured events of one status (all with a_any).
    std::vector<std::string> Texts(evt_Status_e a_status = evt_INFO, bool a_any = false) const
    {
        std::vector<std::string> out;
        for (const auto& e : m_events.Events())
        {
            if (a_any || e.status == a_status)
            {
                out.push_back(e.text);
            }
        }
        return out;
    }

    rm_TestRoot m_root;
    agent_Registry m_registry;
    ipc_NameRegistry* m_previous = nullptr;
    tlx_EnvVarCommon m_saved;
    agent_RM* m_rm = nullptr;
    peer_Script m_svcScript;
    agent_Service* m_svc = nullptr;
    std::vector<PortableServer::ServantBase*> m_owned;
    log_EventCapture m_events;
};
