// Back-end agent daemons over real CORBA: the servant runs here under a private naming service;
// the service daemon stand-ins start real tlx-peer-bea processes, which register with the servant
// and answer its Reserve, Release and Remove across the wire.

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "i_rm_impl.h"
#include "ipc_access.h"
#include "peer_bea.h"
#include "peer_job.h"
#include "peer_service.h"
#include "rm_test_util.h"
#include "tlx_naming_fixture.h"

namespace
{

const char* const c_hostA = "hostA";
const char* const c_hostB = "hostB";
const unsigned c_wait = 60; // seconds; only a hung process reaches it

class DaemonTest : public tlx_NamingFixture
{
protected:
    void SetUp() override
    {
        tlx_NamingFixture::SetUp();
        ipc_Corba::Init(false, true, 0, nullptr);
        ipc_Corba::SetResolveWait(5, 100);
        m_rm = new i_ResourceManager_i();
        ASSERT_TRUE(m_rm->IsStarted());
        m_ref = m_rm->_this();
        ipc_Corba::RegisterRM(m_ref.in());
        m_svcA = Serve(c_hostA, m_scriptA);
        m_svcB = Serve(c_hostB, m_scriptB);
        SetAgent(m_svcA, {});
        SetAgent(m_svcB, {});
        tlx::i_JobParams jp{};
        ipc_Init::JobParamsInit(jp);
        jp.jobID = 7;
        jp.jobType = tlx::job_MIGRATION;
        m_job = new peer_Job_i(jp);
        m_jobRef = m_job->_this();
        m_jp = jp;
    }
    void TearDown() override
    {
        if (m_rm == nullptr)
        {
            return;
        }
        m_rm->DaemonList().RemoveAll();
        for (peer_Service_i* s : {m_svcA, m_svcB})
        {
            if (s == nullptr)
            {
                continue;
            }
            // Agents that never registered are not removed by the list; the stand-in ends them.
            s->KillAll();
            Deactivate(s);
            s->_remove_ref();
        }
        if (m_job != nullptr)
        {
            Deactivate(m_job);
            m_job->_remove_ref();
        }
        ipc_Corba::Unregister(ipc_Corba::PathRM());
        m_ref = tlx::i_ResourceManager::_nil();
        m_rm->StopThreads();
        ipc_Corba::Detach();
        m_rm->_remove_ref();
    }

    static void Deactivate(PortableServer::ServantBase* a_servant)
    {
        PortableServer::ObjectId_var id = RootPoa()->servant_to_id(a_servant);
        RootPoa()->deactivate_object(id);
    }

    peer_Service_i* Serve(const char* a_host, peer_Script& a_script)
    {
        auto* svc = new peer_Service_i(a_script);
        PortableServer::ObjectId_var id = RootPoa()->activate_object(svc);
        CORBA::Object_var ref = RootPoa()->id_to_reference(id);
        ipc_Corba::Register(ipc_Corba::PathSvc(a_host), ref);
        return svc;
    }

    // The agent program a service starts next, with extra options before the daemon number.
    void SetAgent(peer_Service_i* a_svc, const std::vector<std::string>& a_options)
    {
        peer_Service_i::Program p;
        p.path = TLX_PEER_BEA_PATH;
        p.leadingArgs = {"--record", Record()};
        p.leadingArgs.insert(p.leadingArgs.end(), a_options.begin(), a_options.end());
        p.env = {{"TLX_NAMING", Naming().Corbaloc()},
                 {"TLX_ORB_ENDPOINT", "giop:tcp:127.0.0.1:"},
                 {"TLX_ROOT", m_root.Dir()},
                 {"TLX_CORBA_CALL_TIMEOUT", "20000"},
                 {"TLX_RESOLVE_WAIT", "30"}};
        p.outFile = m_root.Dir() + "/bea.out";
        a_svc->SetProgram(tlx::i_ZYNBEA, p);
    }
    std::string Record() const { return m_root.Dir() + "/bea.rec"; }
    std::string RecordText() const
    {
        std::ifstream f(Record());
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

    rm_DaemonInfo Info(uint32_t a_num) const { return m_rm->DaemonList().Snapshot().at(a_num); }
    // Waits until the daemon has registered (is no longer unknown).
    bool WaitRegistered(uint32_t a_num) const
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(c_wait);
        while (std::chrono::steady_clock::now() < end)
        {
            if (Info(a_num).status != rm_DAEMON_UNKNOWN)
            {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // The number of record lines that contain the text.
    size_t RecordCount(const std::string& a_text) const
    {
        std::istringstream in(RecordText());
        size_t n = 0;
        for (std::string line; std::getline(in, line);)
        {
            n += line.find(a_text) != std::string::npos ? 1 : 0;
        }
        return n;
    }

    tlx::i_BackEndAgent_ptr Reserve(const char* a_host, uint64_t a_jobID, uint32_t a_resNum,
                                    tlx::i_Binaries_e a_binary = tlx::i_ZYNBEA)
    {
        tlx::i_JobParams jp = m_jp;
        jp.jobID = a_jobID;
        return m_ref->ReserveDaemon(a_binary, a_host, m_jobRef.in(), jp, a_resNum);
    }

    rm_TestRoot m_root;
    i_ResourceManager_i* m_rm = nullptr;
    tlx::i_ResourceManager_var m_ref;
    peer_Script m_scriptA;
    peer_Script m_scriptB;
    peer_Service_i* m_svcA = nullptr;
    peer_Service_i* m_svcB = nullptr;
    peer_Job_i* m_job = nullptr;
    tlx::i_Job_var m_jobRef;
    tlx::i_JobParams m_jp;
};

TEST_F(DaemonTest, FirstReservationStartsAnAgentThatRegistersAndIsReserved)
{
    log_DebugCapture dbg(dbg_DETAIL);
    tlx::i_BackEndAgent_var bea = Reserve(c_hostA, 7, 1);
    EXPECT_TRUE(dbg.Contains("No daemons available, starting new."));
    EXPECT_TRUE(dbg.Contains("Daemon (0) registering with RM"));
    EXPECT_TRUE(dbg.Contains("Reserving daemon 0 for job 7, resource 1"));
    ASSERT_FALSE(CORBA::is_nil(bea));
    const auto calls = m_scriptA.Calls("Execute");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{std::to_string(tlx::i_ZYNBEA), "0"}));
    ASSERT_EQ(m_svcA->Children().size(), 1u);
    EXPECT_EQ(m_svcA->Children()[0].args, (std::vector<std::string>{"0"}));
    EXPECT_EQ(m_scriptB.Count("Execute"), 0u);

    const rm_DaemonInfo d = Info(0);
    EXPECT_EQ(d.status, rm_DAEMON_RESERVED);
    EXPECT_EQ(d.jobID, 7u);
    EXPECT_EQ(d.resNum, 1u);
    EXPECT_EQ(d.hostname, c_hostA);
    // The agent read the job's id through the reference string it was given.
    EXPECT_EQ(RecordCount("0 Reserve job=7 copy=1"), 1u);
    EXPECT_FALSE(bea->_non_existent());
}

TEST_F(DaemonTest, FreeAgentIsReusedAndOnlyOnItsOwnHost)
{
    tlx::i_BackEndAgent_var first = Reserve(c_hostA, 7, 1);
    // Daemon 0 is reserved: a second request for host A starts daemon 1.
    tlx::i_BackEndAgent_var second = Reserve(c_hostA, 7, 2);
    EXPECT_FALSE(first->_is_equivalent(second));
    ASSERT_EQ(m_scriptA.Count("Execute"), 2u);
    EXPECT_EQ(m_scriptA.Calls("Execute")[1].args.back(), "1");

    m_ref->ReleaseDaemon(tlx::i_ZYNBEA, 7, 1);
    EXPECT_EQ(Info(0).status, rm_DAEMON_AVAILABLE);
    EXPECT_EQ(Info(0).jobID, 0u);
    EXPECT_EQ(Info(0).resNum, 0u);
    EXPECT_EQ(Info(1).status, rm_DAEMON_RESERVED);
    EXPECT_EQ(RecordCount("0 Release"), 1u);
    EXPECT_EQ(RecordCount("1 Release"), 0u);

    // A request for host B never takes the free daemon of host A.
    tlx::i_BackEndAgent_var onB = Reserve(c_hostB, 8, 1);
    EXPECT_EQ(m_scriptB.Count("Execute"), 1u);
    EXPECT_EQ(Info(2).hostname, c_hostB);
    EXPECT_EQ(Info(0).status, rm_DAEMON_AVAILABLE);

    // The next request for host A reuses daemon 0 without a new start.
    tlx::i_BackEndAgent_var again = Reserve(c_hostA, 9, 3);
    EXPECT_TRUE(again->_is_equivalent(first));
    EXPECT_EQ(m_scriptA.Count("Execute"), 2u);
    EXPECT_EQ(Info(0).jobID, 9u);
    EXPECT_EQ(RecordCount("0 Reserve job=7 copy=3"), 1u);
}

TEST_F(DaemonTest, ReleaseMatchesProgramJobAndResourceExactly)
{
    tlx::i_BackEndAgent_var r1 = Reserve(c_hostA, 7, 1);
    tlx::i_BackEndAgent_var r2 = Reserve(c_hostA, 7, 2);
    log_ErrorCapture err;
    struct Case
    {
        tlx::i_Binaries_e binary;
        uint64_t job;
        uint32_t res;
    };
    // None of these matches a reservation: each only writes the warning.
    for (const Case& c :
         {Case{tlx::i_ZYNBEA, 7, 3}, Case{tlx::i_ZYNBEA, 8, 1}, Case{tlx::i_ZYNLAS, 7, 1}})
    {
        err.Clear();
        EXPECT_NO_THROW(m_ref->ReleaseDaemon(c.binary, c.job, c.res));
        EXPECT_TRUE(err.Contains("Got invalid daemon release request!"));
        EXPECT_TRUE(err.Contains("true (7 ,2)"));
        EXPECT_EQ(Info(0).status, rm_DAEMON_RESERVED);
        EXPECT_EQ(Info(1).status, rm_DAEMON_RESERVED);
    }
    err.Clear();
    m_ref->ReleaseDaemon(tlx::i_ZYNBEA, 7, 1);
    EXPECT_FALSE(err.Contains("Got invalid daemon release request!"));
    EXPECT_EQ(Info(0).status, rm_DAEMON_AVAILABLE);
    EXPECT_EQ(Info(1).status, rm_DAEMON_RESERVED);
    // Released once; the same release again matches nothing.
    m_ref->ReleaseDaemon(tlx::i_ZYNBEA, 7, 1);
    EXPECT_TRUE(err.Contains("Got invalid daemon release request!"));
    EXPECT_TRUE(err.Contains("Release request: (7 ,1)"));
    EXPECT_EQ(RecordCount("0 Release"), 1u);
}

TEST_F(DaemonTest, LateRegistrationTimesOutWith10004AndIsReusedLater)
{
    m_rm->DaemonList().SetRegistrationWait(1);
    // The agent registers well after the one-second deadline.
    SetAgent(m_svcA, {"--register-delay-ms", "4000"});
    try
    {
        tlx::i_BackEndAgent_var bea = Reserve(c_hostA, 7, 1);
        FAIL() << "reserved before the agent registered";
    }
    catch (const tlx::i_ZynException& e)
    {
        EXPECT_EQ(e.exType, tlx::et_ZYN_ERROR);
        EXPECT_EQ(e.errorCode, ie_JOB_FAILED);
        EXPECT_STREQ(e.errorContext.in(), "TIMEOUT waiting for daemon to register (0)");
    }
    ASSERT_EQ(m_rm->DaemonList().Count(), 1u);
    EXPECT_EQ(Info(0).status, rm_DAEMON_UNKNOWN);

    ASSERT_TRUE(WaitRegistered(0));
    EXPECT_EQ(Info(0).status, rm_DAEMON_AVAILABLE);
    tlx::i_BackEndAgent_var bea = Reserve(c_hostA, 8, 2);
    EXPECT_EQ(m_scriptA.Count("Execute"), 1u);
    EXPECT_EQ(Info(0).status, rm_DAEMON_RESERVED);
    EXPECT_EQ(Info(0).jobID, 8u);
    EXPECT_EQ(RecordCount("0 Reserve job=7 copy=2"), 1u);
}

TEST_F(DaemonTest, OtherRegistrationsDoNotExtendTheDeadline)
{
    // Daemon 0 on host B, registered and free.
    tlx::i_BackEndAgent_var onB = Reserve(c_hostB, 7, 1);
    m_ref->ReleaseDaemon(tlx::i_ZYNBEA, 7, 1);
    ASSERT_EQ(Info(0).status, rm_DAEMON_AVAILABLE);

    m_rm->DaemonList().SetRegistrationWait(2);
    SetAgent(m_svcA, {"--never-register"});
    // Daemon 0 registers again and again while the reservation waits for daemon 1: every
    // registration wakes the wait, and a deadline that restarted would never pass.
    std::atomic<bool> stop{false};
    std::thread again(
        [&]
        {
            while (!stop)
            {
                try
                {
                    m_ref->RegisterDaemon(onB.in(), 0);
                }
                catch (const CORBA::Exception&)
                {
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        });
    try
    {
        tlx::i_BackEndAgent_var bea = Reserve(c_hostA, 8, 1);
        ADD_FAILURE() << "an agent that never registers was reserved";
    }
    catch (const tlx::i_ZynException& e)
    {
        EXPECT_EQ(e.errorCode, ie_JOB_FAILED);
        EXPECT_STREQ(e.errorContext.in(), "TIMEOUT waiting for daemon to register (1)");
    }
    stop = true;
    again.join();
    EXPECT_EQ(Info(1).status, rm_DAEMON_UNKNOWN);
    EXPECT_EQ(Info(0).status, rm_DAEMON_AVAILABLE);
}

TEST_F(DaemonTest, RegistrationRefusals)
{
    tlx::i_BackEndAgent_var bea = Reserve(c_hostA, 7, 1);
    log_ErrorCapture err;
    struct Case
    {
        const char* what;
        tlx::i_BackEndAgent_ptr ref;
        uint32_t num;
        int code;
        const char* text;
    };
    const Case cases[] = {
        {"number never started", bea.in(), 1, ie_FATAL_ERROR,
         "Unexpected daemon attempted to register with RM."},
        {"far number", bea.in(), 5, ie_FATAL_ERROR,
         "Unexpected daemon attempted to register with RM."},
        {"nil reference", tlx::i_BackEndAgent::_nil(), 0, ie_INVALID_ARG,
         "Back-end agent daemon registered a nil reference."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        try
        {
            m_ref->RegisterDaemon(c.ref, c.num);
            ADD_FAILURE() << "registration accepted";
        }
        catch (const tlx::i_ZynException& e)
        {
            EXPECT_EQ(e.exType, tlx::et_ZYN_ERROR);
            EXPECT_EQ(e.errorCode, c.code);
            EXPECT_STREQ(e.errorContext.in(), c.text);
        }
        // Nothing changed: daemon 0 keeps its reservation.
        EXPECT_EQ(m_rm->DaemonList().Count(), 1u);
        EXPECT_EQ(Info(0).status, rm_DAEMON_RESERVED);
        EXPECT_EQ(Info(0).jobID, 7u);
        EXPECT_EQ(Info(0).resNum, 1u);
    }
}

// An agent takes a daemon's place only when its connection comes from the host that started it:
// the connection's peer counts, whatever reference and number it sends.
TEST_F(DaemonTest, OnlyTheDaemonsHostMayRegisterIt)
{
    tlx::i_BackEndAgent_var bea = Reserve(c_hostA, 7, 1);
    ASSERT_EQ(Info(0).status, rm_DAEMON_RESERVED);
    auto remote = [](const std::string& a_ip)
    {
        ipc_Caller c;
        c.remote = true;
        c.ip = a_ip;
        c.address = a_ip.empty() ? "" : "giop:tcp:" + a_ip + ":40000";
        return c;
    };
    struct Case
    {
        const char* what;
        ipc_Caller caller;
        const char* refusal; // nullptr: registered
    };
    const Case cases[] = {
        {"another host", remote("192.0.2.7"),
         "Daemon (0) of host hostA may not register from giop:tcp:192.0.2.7:40000."},
        {"a peer of unknown address", remote(""),
         "Daemon (0) of host hostA may not register from ."},
        {"this host, where its service daemon started it", remote("127.0.0.1"), nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        log_EventCapture events;
        ipc_CallerScope scope(c.caller);
        try
        {
            m_rm->RegisterDaemon(bea.in(), 0);
            EXPECT_EQ(c.refusal, nullptr) << "registered";
            EXPECT_EQ(Info(0).status, rm_DAEMON_AVAILABLE);
        }
        catch (const tlx::i_ZynException& e)
        {
            ASSERT_NE(c.refusal, nullptr) << e.errorContext.in();
            EXPECT_EQ(e.errorCode, ipc_c_accessRefused);
            EXPECT_STREQ(e.errorContext.in(), c.refusal);
            ASSERT_EQ(events.Count(), 1u);
            EXPECT_EQ(events.Events()[0].text, c.refusal);
            // The reservation stands: nothing took the daemon's place.
            EXPECT_EQ(Info(0).status, rm_DAEMON_RESERVED);
            EXPECT_EQ(Info(0).jobID, 7u);
        }
    }
}

TEST_F(DaemonTest, ReservedDaemonThatRegistersAgainBecomesFree)
{
    tlx::i_BackEndAgent_var bea = Reserve(c_hostA, 7, 1);
    ASSERT_EQ(Info(0).status, rm_DAEMON_RESERVED);
    // The agent dies while reserved and is started anew under its number.
    const pid_t first = m_svcA->Children().at(0).pid;
    ::kill(first, SIGKILL);
    int status = 0;
    ASSERT_TRUE(m_svcA->WaitEnded(first, c_wait, status));
    log_ErrorCapture err;
    tlx::i_StringList_t args;
    args.length(1);
    args[0] = CORBA::string_dup("0");
    m_svcA->Execute(tlx::i_ZYNBEA, args);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(c_wait);
    while (Info(0).status != rm_DAEMON_AVAILABLE && std::chrono::steady_clock::now() < end)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The new reference replaced the old one: the daemon is free.
    ASSERT_EQ(Info(0).status, rm_DAEMON_AVAILABLE);
    EXPECT_TRUE(err.Contains("Reserved daemon (0) of job 7, resource 1 registered again"));

    // The job's own release finds the daemon free and changes nothing.
    err.Clear();
    m_ref->ReleaseDaemon(tlx::i_ZYNBEA, 7, 1);
    EXPECT_TRUE(err.Contains("Got invalid daemon release request!"));
    EXPECT_EQ(RecordCount("0 Release"), 0u);
    EXPECT_EQ(Info(0).status, rm_DAEMON_AVAILABLE);

    // The next request takes the new agent without a start, and shutdown removes it.
    tlx::i_BackEndAgent_var again = Reserve(c_hostA, 8, 2);
    EXPECT_FALSE(again->_non_existent());
    EXPECT_EQ(m_scriptA.Count("Execute"), 2u);
    EXPECT_EQ(m_rm->DaemonList().Count(), 1u);
    EXPECT_EQ(Info(0).status, rm_DAEMON_RESERVED);
    EXPECT_EQ(Info(0).jobID, 8u);
    EXPECT_EQ(RecordCount("0 Reserve job=7 copy=2"), 1u);
    m_rm->DaemonList().RemoveAll();
    ASSERT_TRUE(m_svcA->WaitAllEnded(c_wait));
    EXPECT_EQ(RecordCount("0 Remove"), 1u);
}

// A second process of a live daemon's number (one an earlier run started whose registration comes
// late, or one started again beside a hung one) is refused and ends: the registered process keeps
// its place and its reservation, and shutdown ends it.
TEST_F(DaemonTest, ASecondProcessOfANumberWhoseProcessLivesIsRefused)
{
    tlx::i_BackEndAgent_var bea = Reserve(c_hostA, 7, 1);
    ASSERT_EQ(Info(0).status, rm_DAEMON_RESERVED);
    const pid_t first = m_svcA->Children().at(0).pid;
    log_EventCapture events;
    tlx::i_StringList_t args;
    args.length(1);
    args[0] = CORBA::string_dup("0");
    m_svcA->Execute(tlx::i_ZYNBEA, args);
    const pid_t second = m_svcA->Children().at(1).pid;
    int status = -1;
    ASSERT_TRUE(m_svcA->WaitEnded(second, c_wait, status)) << "the second process still runs";
    EXPECT_EQ(status, 3) << "the second process was not refused";
    const std::vector<log_Event> seen = events.Events();
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(),
                            [](const log_Event& a_e)
                            {
                                return a_e.text.find("a second process of its number is "
                                                     "refused") != std::string::npos;
                            }));
    // The first keeps its place: reserved for its job, released by it, ended by shutdown.
    const rm_DaemonInfo d = Info(0);
    EXPECT_EQ(d.status, rm_DAEMON_RESERVED);
    EXPECT_EQ(d.jobID, 7u);
    EXPECT_FALSE(bea->_non_existent());
    m_ref->ReleaseDaemon(tlx::i_ZYNBEA, 7, 1);
    EXPECT_EQ(RecordCount("0 Release"), 1u);
    m_rm->DaemonList().RemoveAll();
    ASSERT_TRUE(m_svcA->WaitEnded(first, c_wait, status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(RecordCount("0 Remove"), 1u);
}

// An agent of an earlier run that has not answered is given back by its job while the background
// check is asking it: the check's settling for the reservation it reported is refused, so it is
// ended as a free one and not held for a job that gave it back.
TEST_F(DaemonTest, AnUnansweredAgentGivenBackWhileAskedIsNotReservedAgain)
{
    rm_DaemonList list;
    list.Adopt(
        {new rm_Daemon(tlx::i_ZYNBEA, c_hostA, 0, tlx::i_BackEndAgent::_nil(), "", 7, 1, false)});
    ASSERT_TRUE(list.Snapshot().at(0).unanswered);
    // The check asked it (reserved for job 7, resource 1) and found it not given back; then the
    // job's release comes.
    ASSERT_FALSE(list.GivenBack(0));
    list.Release(tlx::i_ZYNBEA, 7, 1);
    EXPECT_TRUE(list.GivenBack(0));
    EXPECT_FALSE(list.Settle(0, 7, 1)) << "reserved again for the job that gave it back";
    rm_DaemonInfo d = list.Snapshot().at(0);
    EXPECT_NE(d.status, rm_DAEMON_RESERVED);
    EXPECT_TRUE(d.unanswered);
    // Ended as a free one.
    EXPECT_TRUE(list.Settle(0, 0, 0));
    d = list.Snapshot().at(0);
    EXPECT_FALSE(d.unanswered);
    EXPECT_NE(d.status, rm_DAEMON_RESERVED);
}

TEST_F(DaemonTest, ShutdownRefusesReservationsAndGivesNoNumberTwice)
{
    m_rm->DaemonList().SetRegistrationWait(c_wait);
    SetAgent(m_svcA, {"--never-register"});
    // A reservation waits for daemon 0, which never registers, while RemoveAll begins.
    std::atomic<int> waitingCode{-1};
    std::thread waiting(
        [&]
        {
            try
            {
                tlx::i_BackEndAgent_var bea = Reserve(c_hostA, 7, 1);
                waitingCode = 0;
            }
            catch (const tlx::i_ZynException& e)
            {
                waitingCode = static_cast<int>(e.errorCode);
            }
        });
    while (m_scriptA.Count("Execute") == 0)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    m_rm->DaemonList().RemoveAll();
    waiting.join();
    // The waiting reservation gave up instead of holding RemoveAll for the registration wait.
    EXPECT_EQ(waitingCode.load(), ie_NOT_RUNNING);

    struct Case
    {
        const char* what;
        std::function<void()> call;
    };
    // Any reference will do: the refusal comes before it is used.
    tlx::i_BackEndAgent_var anyRef = tlx::i_BackEndAgent::_unchecked_narrow(m_jobRef.in());
    const Case cases[] = {
        {"reservation", [&] { tlx::i_BackEndAgent_var b = Reserve(c_hostA, 8, 1); }},
        {"reservation on another host",
         [&] { tlx::i_BackEndAgent_var b = Reserve(c_hostB, 8, 1); }},
        {"registration of the started number", [&] { m_ref->RegisterDaemon(anyRef.in(), 0); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        try
        {
            c.call();
            ADD_FAILURE() << "accepted during shutdown";
        }
        catch (const tlx::i_ZynException& e)
        {
            EXPECT_EQ(e.exType, tlx::et_ZYN_ERROR);
            EXPECT_EQ(e.errorCode, ie_NOT_RUNNING);
            EXPECT_NE(std::string(e.errorContext.in()).find("shutting down"), std::string::npos);
        }
    }
    // No agent was started after the shutdown began: number 0 is not given out again.
    EXPECT_EQ(m_scriptA.Count("Execute"), 1u);
    EXPECT_EQ(m_scriptB.Count("Execute"), 0u);
    EXPECT_EQ(m_rm->DaemonList().Count(), 0u);
}

TEST_F(DaemonTest, SlowServiceResolveHoldsUpNoOtherHost)
{
    // A free daemon on host B.
    tlx::i_BackEndAgent_var onB = Reserve(c_hostB, 7, 1);
    m_ref->ReleaseDaemon(tlx::i_ZYNBEA, 7, 1);
    // Host C has no service daemon: resolving it waits the whole resolve time.
    ipc_Corba::SetResolveWait(10, 100);
    std::atomic<bool> cDone{false};
    std::atomic<int> cCode{-1};
    std::thread onC(
        [&]
        {
            try
            {
                tlx::i_BackEndAgent_var b = Reserve("hostC", 8, 1);
                cCode = 0;
            }
            catch (const tlx::i_ZynException& e)
            {
                cCode = static_cast<int>(e.errorCode);
            }
            cDone = true;
        });
    // Let the reservation for host C reach its resolve.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    tlx::i_BackEndAgent_var again = Reserve(c_hostB, 9, 1);
    // Served while host C's resolve still waits.
    EXPECT_FALSE(cDone.load());
    EXPECT_TRUE(again->_is_equivalent(onB));
    EXPECT_EQ(Info(0).jobID, 9u);
    onC.join();
    EXPECT_EQ(cCode.load(), ie_IPC_RESOLVE);
    EXPECT_EQ(m_rm->DaemonList().Count(), 1u);
}

TEST_F(DaemonTest, AgentThatRefusesIsNotUsedAgain)
{
    log_EventCapture events;
    SetAgent(m_svcA, {"--refuse-reserve"});
    try
    {
        tlx::i_BackEndAgent_var bea = Reserve(c_hostA, 7, 1);
        FAIL() << "reserved an agent that refuses";
    }
    catch (const tlx::i_ZynException& e)
    {
        EXPECT_EQ(e.errorCode, ie_FATAL_ERROR);
        EXPECT_STREQ(e.errorContext.in(), "Failed to reserve a daemon.");
    }
    EXPECT_EQ(Info(0).status, rm_DAEMON_UNKNOWN);
    bool warned = false;
    for (const log_Event& e : events.Events())
    {
        if (e.text.find(
                "Got error while trying to reserve daemon (0). Won't use this one any more! "
                "Error: ") == 0)
        {
            warned = true;
            EXPECT_EQ(e.status, evt_WARNING);
            EXPECT_EQ(e.jobId, 7u);
        }
    }
    EXPECT_TRUE(warned);

    // Daemon 0 is skipped from now on: the next request starts daemon 1.
    SetAgent(m_svcA, {});
    tlx::i_BackEndAgent_var bea = Reserve(c_hostA, 8, 1);
    EXPECT_EQ(m_scriptA.Count("Execute"), 2u);
    EXPECT_EQ(Info(0).status, rm_DAEMON_UNKNOWN);
    EXPECT_EQ(Info(1).status, rm_DAEMON_RESERVED);
}

TEST_F(DaemonTest, StartFailuresLeaveTheListUnchanged)
{
    log_EventCapture events;
    log_ErrorCapture err;
    // Only the back-end agent can be started as a daemon.
    try
    {
        tlx::i_BackEndAgent_var bea = Reserve(c_hostA, 7, 1, tlx::i_ZYNLAS);
        FAIL();
    }
    catch (const tlx::i_ZynException& e)
    {
        EXPECT_EQ(e.errorCode, ie_FATAL_ERROR);
        EXPECT_STREQ(e.errorContext.in(), "Cannot start binary (ID=5) as a daemon.");
    }
    EXPECT_TRUE(err.Contains("Caught error when starting daemon."));
    ASSERT_FALSE(events.Events().empty());
    EXPECT_EQ(events.Events().back().status, evt_ERROR);
    EXPECT_EQ(events.Events().back().text.find("Problems with daemon ("), 0u);
    EXPECT_EQ(m_rm->DaemonList().Count(), 0u);
    EXPECT_EQ(m_scriptA.Count("Execute"), 0u);

    // No service daemon on the host.
    ipc_Corba::SetResolveWait(1, 100);
    try
    {
        tlx::i_BackEndAgent_var bea = Reserve("hostC", 7, 1);
        FAIL();
    }
    catch (const tlx::i_ZynException& e)
    {
        EXPECT_EQ(e.errorCode, ie_IPC_RESOLVE);
    }
    EXPECT_EQ(m_rm->DaemonList().Count(), 0u);

    // The service daemon refuses the start: its exception reaches the caller unchanged.
    m_scriptA.Throw("Execute", tlx::i_ZynException(tlx::et_ZYN_ERROR, 4711, "no start", "", 0));
    try
    {
        tlx::i_BackEndAgent_var bea = Reserve(c_hostA, 7, 1);
        FAIL();
    }
    catch (const tlx::i_ZynException& e)
    {
        EXPECT_EQ(e.errorCode, 4711);
        EXPECT_STREQ(e.errorContext.in(), "no start");
    }
    EXPECT_EQ(m_rm->DaemonList().Count(), 0u);

    // A service daemon that is registered but gone: a broker failure, 6004.
    {
        peer_Script script;
        peer_Service_i* gone = Serve("hostD", script);
        Deactivate(gone);
        try
        {
            tlx::i_BackEndAgent_var bea = Reserve("hostD", 7, 1);
            FAIL();
        }
        catch (const tlx::i_ZynException& e)
        {
            EXPECT_EQ(e.exType, tlx::et_ZYN_ERROR);
            EXPECT_EQ(e.errorCode, ie_IPC_ORB_EXCEPTION);
        }
        gone->_remove_ref();
    }
    EXPECT_EQ(m_rm->DaemonList().Count(), 0u);

    // The number was not used up: the next start is daemon 0.
    tlx::i_BackEndAgent_var bea = Reserve(c_hostA, 7, 1);
    EXPECT_EQ(m_scriptA.Calls("Execute").back().args.back(), "0");
    EXPECT_EQ(Info(0).status, rm_DAEMON_RESERVED);

    // Bad input from a caller inside the process.
    EXPECT_THROW(m_ref->ReserveDaemon(tlx::i_ZYNBEA, "hostA", tlx::i_Job::_nil(), m_jp, 1),
                 tlx::i_ZynException);
}

TEST_F(DaemonTest, RemoveAllEndsEveryRegisteredAgent)
{
    tlx::i_BackEndAgent_var r0 = Reserve(c_hostA, 7, 1);
    tlx::i_BackEndAgent_var r1 = Reserve(c_hostA, 7, 2);
    tlx::i_BackEndAgent_var r2 = Reserve(c_hostB, 8, 1);
    m_ref->ReleaseDaemon(tlx::i_ZYNBEA, 7, 2);

    m_rm->DaemonList().RemoveAll();

    EXPECT_EQ(m_rm->DaemonList().Count(), 0u);
    ASSERT_TRUE(m_svcA->WaitAllEnded(c_wait));
    ASSERT_TRUE(m_svcB->WaitAllEnded(c_wait));
    for (const auto& c : m_svcA->Children())
    {
        EXPECT_EQ(c.status, 0);
    }
    EXPECT_EQ(m_svcB->Children().at(0).status, 0);
    for (const char* line : {"0 Remove", "1 Remove", "2 Remove"})
    {
        EXPECT_EQ(RecordCount(line), 1u) << line;
    }
    // Last number first.
    const std::string rec = RecordText();
    EXPECT_LT(rec.find("2 Remove"), rec.find("1 Remove"));
    EXPECT_LT(rec.find("1 Remove"), rec.find("0 Remove"));
}

TEST_F(DaemonTest, RemoveGoesOnWhenAnAgentIsGone)
{
    tlx::i_BackEndAgent_var r0 = Reserve(c_hostA, 7, 1);
    tlx::i_BackEndAgent_var r1 = Reserve(c_hostA, 7, 2);
    const pid_t second = m_svcA->Children().at(1).pid;
    ::kill(second, SIGKILL);
    int status = 0;
    ASSERT_TRUE(m_svcA->WaitEnded(second, c_wait, status));

    log_ErrorCapture err;
    m_rm->DaemonList().RemoveAll();
    EXPECT_TRUE(err.Contains("Failed to stop/remove a daemon (1) of type 4! Description: "));
    ASSERT_TRUE(m_svcA->WaitAllEnded(c_wait));
    EXPECT_EQ(RecordCount("0 Remove"), 1u);
}

TEST_F(DaemonTest, ServantRemoveRemovesTheAgentDaemons)
{
    tlx::i_BackEndAgent_var r0 = Reserve(c_hostA, 7, 1);
    tlx::i_BackEndAgent_var r1 = Reserve(c_hostB, 7, 2);
    m_rm->Queue().Init(50, 1, 1);
    // The servant's Remove ends the broker of the process; this test's broker is shared.
    ipc_Corba::Detach();
    m_rm->Remove();
    ipc_Corba::Init(false, true, 0, nullptr);

    EXPECT_EQ(m_rm->DaemonList().Count(), 0u);
    EXPECT_FALSE(m_rm->Queue().IsActive());
    ASSERT_TRUE(m_svcA->WaitAllEnded(c_wait));
    ASSERT_TRUE(m_svcB->WaitAllEnded(c_wait));
    EXPECT_EQ(m_svcA->Children().at(0).status, 0);
    EXPECT_EQ(m_svcB->Children().at(0).status, 0);
    EXPECT_EQ(RecordCount("0 Remove"), 1u);
    EXPECT_EQ(RecordCount("1 Remove"), 1u);
}

// A restarted resource manager over the same catalogue: the agent still reserved is adopted at its
// number for its job's resource (its own report), the free one is removed, the dead one forgotten;
// the new run numbers its own daemons after the adopted one and removes the adopted one with them.
TEST_F(DaemonTest, RestartAdoptsReservedAgentsRemovesFreeOnesForgetsGoneOnes)
{
    tlx::i_BackEndAgent_var r0 = Reserve(c_hostA, 7, 1);
    tlx::i_BackEndAgent_var r1 = Reserve(c_hostA, 7, 2);
    tlx::i_BackEndAgent_var r2 = Reserve(c_hostA, 7, 3);
    m_ref->ReleaseDaemon(tlx::i_ZYNBEA, 7, 2);
    const pid_t gone = m_svcA->Children().at(2).pid;
    ::kill(gone, SIGKILL);
    int status = 0;
    ASSERT_TRUE(m_svcA->WaitEnded(gone, c_wait, status));
    {
        rm_DaemonRecords_t recs;
        dbo_SelectDaemons(recs, m_rm->DB()).Execute();
        ASSERT_EQ(recs.size(), 3u);
        EXPECT_EQ(recs[0].jobID, 7u);
        EXPECT_EQ(recs[0].resNum, 1u);
        EXPECT_FALSE(recs[0].ior.empty());
        EXPECT_EQ(recs[1].jobID, 0u) << "the release is recorded";
    }

    auto* next = new i_ResourceManager_i();
    ASSERT_TRUE(next->IsStarted());
    rm_KeyList_t drives, media;
    next->ReconcileAgents(drives, media);
    EXPECT_TRUE(drives.empty());
    EXPECT_TRUE(media.empty());
    const std::vector<rm_DaemonInfo> adopted = next->DaemonList().Snapshot();
    ASSERT_EQ(adopted.size(), 1u);
    EXPECT_EQ(adopted[0].status, rm_DAEMON_RESERVED);
    EXPECT_EQ(adopted[0].jobID, 7u);
    EXPECT_EQ(adopted[0].resNum, 1u);
    EXPECT_EQ(RecordCount("1 Remove"), 1u) << "the free agent of the last run is removed";
    EXPECT_EQ(RecordCount("0 Remove"), 0u);
    rm_DaemonRecords_t recs;
    dbo_SelectDaemons(recs, next->DB()).Execute();
    ASSERT_EQ(recs.size(), 1u) << "the removed and the gone agent are forgotten";
    EXPECT_EQ(recs[0].daemonNum, 0u);

    next->DaemonList().RemoveAll();
    EXPECT_EQ(RecordCount("0 Remove"), 1u) << "the adopted agent ends with the new run";
    dbo_SelectDaemons(recs, next->DB()).Execute();
    EXPECT_TRUE(recs.empty());
    next->StopThreads();
    // Destroying a servant shuts the broker down; this test's broker is shared.
    ipc_Corba::Detach();
    next->_remove_ref();
    ipc_Corba::Init(false, true, 0, nullptr);
    ASSERT_TRUE(m_svcA->WaitAllEnded(c_wait));
}

// Agent rows of an earlier run whose agent cannot be asked: an unreadable reference or a host that
// does not answer keeps the row, its number and what it holds, and Remove names it as not
// reached; nothing listening on this host, or no reference at all, is gone.
TEST_F(DaemonTest, RestartKeepsAgentsThatCannotBeAsked)
{
    struct Case
    {
        const char* name;
        const char* ior;
        bool kept;
    };
    const Case cases[] = {
        {"unreadable reference", "IOR:zz", true},
        {"host that does not answer", "corbaloc::192.0.2.1:7/TLX", true},
        {"nothing listens on this host", "corbaloc::127.0.0.1:1/TLX", false},
        {"no reference", "", false},
    };
    const uint32_t n = sizeof(cases) / sizeof(cases[0]);
    for (uint32_t i = 0; i < n; ++i)
    {
        rm_DaemonRecord r;
        r.daemonNum = i;
        r.binary = tlx::i_ZYNBEA;
        r.host = c_hostA;
        r.ior = cases[i].ior;
        r.jobID = 100 + i;
        r.resNum = 1;
        r.driveKey = static_cast<int32_t>(10 + i);
        r.mediumKey = static_cast<int32_t>(20 + i);
        dbo_DaemonStore(r, m_rm->DB()).Execute();
    }
    ::setenv("TLX_CORBA_PROBE_TIMEOUT", "1000", 1);
    auto* next = new i_ResourceManager_i();
    ASSERT_TRUE(next->IsStarted());
    rm_KeyList_t drives, media;
    next->ReconcileAgents(drives, media);
    ::unsetenv("TLX_CORBA_PROBE_TIMEOUT");
    const std::vector<rm_DaemonInfo> list = next->DaemonList().Snapshot();
    rm_DaemonRecords_t recs;
    dbo_SelectDaemons(recs, next->DB()).Execute();
    std::vector<uint32_t> kept;
    for (uint32_t i = 0; i < n; ++i)
    {
        const Case& c = cases[i];
        const auto has = [](const rm_KeyList_t& a_keys, int32_t a_key)
        { return std::find(a_keys.begin(), a_keys.end(), a_key) != a_keys.end(); };
        EXPECT_EQ(has(drives, static_cast<int32_t>(10 + i)), c.kept) << c.name;
        EXPECT_EQ(has(media, static_cast<int32_t>(20 + i)), c.kept) << c.name;
        const bool recorded = std::any_of(
            recs.begin(), recs.end(), [&](const rm_DaemonRecord& r) { return r.daemonNum == i; });
        EXPECT_EQ(recorded, c.kept) << c.name;
        if (c.kept)
        {
            kept.push_back(i);
            ASSERT_LT(i, list.size()) << c.name;
            EXPECT_TRUE(list[i].unanswered) << c.name;
            EXPECT_NE(list[i].status, rm_DAEMON_AVAILABLE) << c.name;
        }
    }
    EXPECT_EQ(next->DaemonList().RemoveAll(), kept);
    dbo_SelectDaemons(recs, next->DB()).Execute();
    EXPECT_EQ(recs.size(), kept.size()) << "the rows of agents not reached stay";
    // The one that can be asked stays to be ended, and is asked again; an unreadable reference
    // can never answer.
    EXPECT_EQ(next->DaemonList().ToEnd(), std::vector<uint32_t>{1});
    const std::vector<rm_DaemonInfo> left = next->DaemonList().Snapshot();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].toEnd);
    EXPECT_FALSE(next->DaemonList().EndAgain(1, 500));
    EXPECT_FALSE(next->DaemonList().EndAgain(0, 500)) << "not to be ended";
    EXPECT_EQ(next->DaemonList().ToEnd(), std::vector<uint32_t>{1});
    dbo_SelectDaemons(recs, next->DB()).Execute();
    EXPECT_EQ(recs.size(), kept.size());
    next->StopThreads();
    ipc_Corba::Detach();
    next->_remove_ref();
    ipc_Corba::Init(false, true, 0, nullptr);
}

} // namespace
