// Cloud agent control: the agent found or started through the service daemon of this host, given
// a provider's credentials and the partitions' compound keys, validated and stopped. The archive
// keys are wrapped as the resource manager stores them; no captured output may show a secret.

#include "agent_test_keys.h"
#include "agent_test_util.h"
#include "peer_cloud.h"
#include "peer_mif.h"
#include "rm_agentargs.h"
#include "tlx_alert.h"
#include "zyn_rmcodes.h"

namespace
{

const char* const c_password = "Pa55-w0rd-secret";

std::vector<unsigned char> Bytes(unsigned char a_start)
{
    return agent_KeyBytes(a_start);
}

class CloudTest : public agent_Fixture
{
public:
    void SetUp() override
    {
        StartFrame(g_cmn.si.hostName, 1);
        m_mif = Own(new peer_MIF_i(m_mifScript));
        // AddPartition wraps archive keys with this same key, and the expected compound digests
        // are computed from it. With a different key here, the stored keys would no longer fit
        // what the resource manager obtains.
        m_mif->SetWrapperKey(m_wrapper);
        CORBA::Object_var mif = m_mif->_this();
        m_registry.Bind(ipc_Corba::PathMIF(g_cmn.si.hostName), mif);
        m_agent = Own(new peer_Cloud_i(m_agentScript));
        m_agentRef = m_agent->_this();
    }
    // One servant serves both names, so its call record does not tell which name was looked up. A
    // test that cares must leave the other name unbound.
    void BindAgent(bool a_key)
    {
        m_registry.Bind(a_key ? ipc_Corba::PathKeyCloud() : ipc_Corba::PathDataCloud(),
                        m_agentRef.in());
    }
    // A partition whose stored archive key is a_key wrapped (empty: none; a_raw: stored as is).
    std::string AddPartition(const std::string& a_name, const std::vector<unsigned char>& a_key,
                             const std::string& a_raw = "")
    {
        rm_Partition p;
        p.partitionName = a_name;
        // A raw value wins over a_key, which lets a test store something that was not produced by
        // wrapping. With neither given, the stored key is the empty string.
        p.archiveKey = !a_raw.empty()  ? a_raw
                       : a_key.empty() ? ""
                                       : agent_WrapKey(m_wrapper, a_key);
        dbo_InsertPartition(p, m_rm->DB()).Execute();
        // An entry is added even when a_key is empty, and a raw value is not recorded at all, so
        // ExpectNoSecret searches only for keys that were really wrapped.
        m_keys.push_back(a_key);
        return p.partitionUUIDString;
    }
    // Only key and type vary. Name, user, UUID and password are fixed because tests compare
    // against them literally, as in the recorded credentials "3 user password-len=16 prov-uuid
    // params=1".
    tlx::i_CloudProvider_t Provider(uint32_t a_key, uint32_t a_type)
    {
        tlx::i_CloudProvider_t p{};
        p.cloudKey = a_key;
        p.type = a_type;
        p.UUIDString = "prov-uuid";
        p.name = "prov";
        p.status = tlx::cs_VALIDATED;
        p.username = "user";
        p.password = c_password;
        p.params = "region=eu";
        return p;
    }
    // No captured line carries the password or a key, in any of its usual forms.
    void ExpectNoSecret(const std::vector<std::string>& a_lines)
    {
        std::vector<std::string> secrets{c_password};
        for (const auto& k : m_keys)
        {
            // Partitions without a key have nothing to leak. An empty search string would also be
            // found at position 0 of every line and fail the check for no reason.
            if (!k.empty())
            {
                for (const std::string& f : agent_KeyForms(k))
                {
                    secrets.push_back(f);
                }
            }
        }
        // The wrapper key protects the archive keys, so showing it counts as a leak just like
        // showing one of them.
        for (const std::string& f : agent_KeyForms(m_wrapper))
        {
            secrets.push_back(f);
        }
        for (const std::string& line : a_lines)
        {
            for (const std::string& s : secrets)
            {
                EXPECT_EQ(line.find(s), std::string::npos) << line;
            }
        }
    }

    peer_Script m_mifScript;
    peer_MIF_i* m_mif = nullptr;
    std::vector<unsigned char> m_wrapper = Bytes(100);
    // The servant is built on this script in SetUp, yet tests go on programming and clearing it
    // afterwards. Clear drops both the planned answers and the recorded calls.
    peer_Script m_agentScript;
    peer_Cloud_i* m_agent = nullptr;
    tlx::i_CloudAgent_var m_agentRef;
    std::vector<std::vector<unsigned char>> m_keys;
};

TEST_F(CloudTest, ProviderTypeChoosesTheAgent)
{
    struct Case
    {
        uint32_t type;
        bool key;
    };
    // Type 1 must reach the key agent, types 0 and 2 the data agent. Only the expected name is
    // bound, so a look-up under the wrong one would find nothing and show up as a start command.
    for (const Case& c : std::vector<Case>{{1, true}, {0, false}, {2, false}})
    {
        SCOPED_TRACE(c.type);
        // Both names are removed first; a binding left from the previous case would hide a wrong
        // choice.
        m_registry.Unbind(ipc_Corba::PathKeyCloud());
        m_registry.Unbind(ipc_Corba::PathDataCloud());
        BindAgent(c.key);
        m_agentScript.Clear();
        m_rm->ExecStartCloud(g_cmn.si.hostName, Provider(3, c.type));
        EXPECT_EQ(m_svcScript.Count("Execute"), 0u);
        // An agent found at once is validated twice: when it is looked up, and again after the
        // credentials have been handed over.
        EXPECT_EQ(m_agentScript.Count("Validate"), 2u);
        EXPECT_EQ(m_agentScript.Count("SetCredentials"), 1u);
    }
}

TEST_F(CloudTest, AgentNotFoundIsStartedOnceAndWaitedFor)
{
    // The start command itself registers the agent, so the first look-up fails and one after the
    // start succeeds, with a single pause in between.
    m_svcScript.Always("Execute", [this] { BindAgent(false); });
    m_rm->ExecStartCloud(g_cmn.si.hostName, Provider(3, 2));
    ASSERT_EQ(m_svcScript.Count("Execute"), 1u);
    EXPECT_EQ(m_svcScript.Calls("Execute")[0].args,
              (std::vector<std::string>{std::to_string(tlx::i_CLOUDAGENT), "start"}));
    EXPECT_EQ(m_rm->m_slept.load(), 1u);
    EXPECT_EQ(m_agentScript.Count("Validate"), 1u); // only the final one
    // An agent that never comes: warning, no credentials.
    m_registry.Unbind(ipc_Corba::PathDataCloud());
    // Clearing also removes the action that binds the agent on Execute. If it stayed, the second
    // start would succeed and the failure path would not be reached.
    m_svcScript.Clear();
    m_agentScript.Clear();
    m_events.Clear();
    m_rm->ExecStartCloud(g_cmn.si.hostName, Provider(3, 2));
    EXPECT_EQ(m_svcScript.Count("Execute"), 1u);
    EXPECT_EQ(Texts(evt_WARNING), std::vector<std::string>{"Failed to start Cloud Agent."});
    EXPECT_EQ(m_agentScript.Calls().size(), 0u);
    // A malformed host name is raised to the caller, unlike an agent that does not come up, which
    // ends in a warning only.
    EXPECT_THROW(m_rm->ExecStartCloud("bad host;x", Provider(3, 2)), zyn_Error);
}

TEST_F(CloudTest, FirstValidationCloudErrorStartsNothing)
{
    BindAgent(false);
    struct Case
    {
        tlx::i_ExceptionType_e kind;
        bool start;
    };
    // A cloud error shows that the agent is running and merely cannot reach its provider, so a
    // start would not help. Another error kind puts the agent itself in doubt and leads to a
    // start. Either way the credentials and the final validation follow.
    for (const Case& c : std::vector<Case>{{tlx::et_CLOUD_ERROR, false}, {tlx::et_ZYN_ERROR, true}})
    {
        SCOPED_TRACE(c.kind);
        m_svcScript.Clear();
        m_agentScript.Clear();
        // This plans one failure for one call: the first Validate throws and the final one
        // succeeds.
        m_agentScript.Throw("Validate", tlx::i_ZynException(c.kind, 1, "cloud", "down", 0));
        m_rm->ExecStartCloud(g_cmn.si.hostName, Provider(3, 2));
        EXPECT_EQ(m_svcScript.Count("Execute"), c.start ? 1u : 0u);
        EXPECT_EQ(m_agentScript.Count("SetCredentials"), 1u);
        EXPECT_EQ(m_agentScript.Count("Validate"), 2u);
    }
}

TEST_F(CloudTest, FailedFinalValidationAlertsUnlessTheKeyIsKeptInTheCloud)
{
    BindAgent(false);
    struct Case
    {
        const char* what;
        uint32_t cloudKey;
        std::function<void(CloudTest&)> mode;
        bool alert;
    };
    auto answer = [](tlx::i_KeyProtectionMode_e a_mode)
    {
        return [a_mode](CloudTest& t)
        {
            tlx::i_CfgServerGUI_t cfg{};
            cfg.keyProtectionMode = a_mode;
            t.m_mifScript.Answer("ShowSystemCfgGUI", cfg);
        };
    };
    // The alert is held back for one combination only, key 0 with the cloud protection mode. A
    // mode that cannot be read counts as not being cloud, so the alert is raised, and for key 3
    // the mode does not matter.
    const std::vector<Case> cases = {
        {"key 0, cloud mode", 0, answer(tlx::i_kpm_cloud), false},
        {"key 0, share mode", 0, answer(tlx::i_kpm_share), true},
        {"key 0, mode unreadable", 0,
         [](CloudTest& t) {
             t.m_mifScript.Throw("ShowSystemCfgGUI",
                                 tlx::i_ZynException(tlx::et_ZYN_ERROR, 1, "", "", 0));
         },
         true},
        {"key 3", 3, answer(tlx::i_kpm_cloud), true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        m_agentScript.Clear();
        m_mifScript.Clear();
        m_events.Clear();
        c.mode(*this);
        // The plan is used up in order: this empty step lets the first validation pass, so that
        // the error below strikes the final one.
        m_agentScript.Next("Validate", [] {});
        m_agentScript.Throw("Validate", tlx::i_ZynException(tlx::et_CLOUD_ERROR, 1, "", "", 0));
        // The capture lives for one pass of the loop, so alerts of an earlier case are not counted
        // again.
        tlx_Alert::AlertCapture alerts;
        m_rm->ExecStartCloud(g_cmn.si.hostName, Provider(c.cloudKey, 2));
        // The protection mode is asked for only when the provider's key is 0; other providers must
        // not cost a call.
        EXPECT_EQ(m_mifScript.Count("ShowSystemCfgGUI"), c.cloudKey == 0 ? 1u : 0u);
        ASSERT_EQ(alerts.Count(), c.alert ? 1u : 0u);
        const auto warnings = Texts(evt_WARNING);
        EXPECT_EQ(warnings.size(), c.alert ? 1u : 0u);
        if (c.alert)
        {
            EXPECT_EQ(alerts.Alerts()[0].type, tlx_Alert::CLOUD_VALIDATE_FAILED);
            EXPECT_EQ(alerts.Alerts()[0].Get("PROVIDER"), "prov");
            EXPECT_EQ(warnings[0], "Failed to validate cloud connection in ExecStartCloud.");
        }
    }
}

TEST_F(CloudTest, TenRefusedCredentialsArePausedAndWarned)
{
    BindAgent(false);
    const std::string uuid = AddPartition("p1", Bytes(1));
    // Ten planned failures match the number of attempts made. An eleventh attempt would succeed
    // and show as a count of 11 below.
    for (int i = 0; i < 10; ++i)
    {
        m_agentScript.Throw("SetCredentials",
                            tlx::i_ZynException(tlx::et_CLOUD_ERROR, 1, "", "", 0));
    }
    m_rm->ExecStartCloud(g_cmn.si.hostName, Provider(3, 2));
    EXPECT_EQ(m_agentScript.Count("SetCredentials"), 10u);
    // Ten pauses for ten attempts mean that the last refusal is followed by a pause too.
    EXPECT_EQ(m_rm->m_slept.load(), 10u);
    EXPECT_EQ(Texts(evt_WARNING).size(), 1u);
    // Giving up on the credentials does not end the run: the partition's compound key is still
    // sent and the final validation still made.
    EXPECT_EQ(m_agentScript.Count("SetCompoundKey"), 1u);
    EXPECT_EQ(m_agentScript.Count("Validate"), 2u);
    (void)uuid;
}

TEST_F(CloudTest, CompoundKeysAreRightAndABadKeyStopsNoOtherPartition)
{
    BindAgent(true);
    const std::string p1 = AddPartition("p1", Bytes(1));
    AddPartition("none", {});
    // The unusable key is placed before p3 on purpose, since only a partition that comes later can
    // show that the loop carries on after the failure.
    const std::string bad = AddPartition("bad", {}, "bm90IGEga2V5");
    const std::string p3 = AddPartition("p3", Bytes(50));
    log_ErrorCapture err;
    log_DebugCapture dbg(dbg_DETAIL);
    try
    {
        m_rm->ExecStartCloud(g_cmn.si.hostName, Provider(3, 1));
        ADD_FAILURE() << "a bad archive key went unreported";
    }
    catch (const zyn_Error& e)
    {
        // The error is raised only after the other partitions have been served, and its text must
        // name the failing partition without blaming p1.
        EXPECT_EQ(e.GetError(), ie_ARGUMENT_MISSING);
        EXPECT_NE(e.GetFriendly().find(bad), std::string::npos);
        EXPECT_EQ(e.GetFriendly().find(p1), std::string::npos);
    }
    const auto keys = m_agentScript.Calls("SetCompoundKey");
    // Four partitions give two calls: "none" has no key to combine and "bad" fails. Each recorded
    // call shows the provider's key 3, the partition, and only the length and digest of the
    // compound key.
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].args[0],
              "3 " + p1 + " len=32 sha256=" + agent_CompoundDigest(m_wrapper, Bytes(1)));
    EXPECT_EQ(keys[1].args[0],
              "3 " + p3 + " len=32 sha256=" + agent_CompoundDigest(m_wrapper, Bytes(50)));
    EXPECT_EQ(m_agentScript.Count("Validate"), 2u); // the final validation still ran
    // The agent's record holds the length of the password, 16 characters, in place of its text, so
    // the record itself can go through the secret check below.
    EXPECT_EQ(m_agentScript.Calls("SetCredentials")[0].args[0],
              "3 user password-len=16 prov-uuid params=1");

    // Nothing shows a secret: events, error stream, debug trace, the agent's own record.
    std::vector<std::string> lines;
    for (const auto& e : m_events.Events())
    {
        lines.push_back(e.text + "|" + e.object);
    }
    for (const auto& l : err.Lines())
    {
        lines.push_back(l.line);
    }
    for (const auto& l : dbg.Lines())
    {
        lines.push_back(l.line);
    }
    for (const auto& c : m_agentScript.Calls())
    {
        for (const auto& a : c.args)
        {
            lines.push_back(a);
        }
    }
    // This proves that the debug trace was really captured; with an empty trace the secret check
    // would pass without testing anything.
    EXPECT_TRUE(dbg.Contains("cloudKey: 3 name: prov"));
    ExpectNoSecret(lines);
}

TEST_F(CloudTest, StopAllCAShutsTheFirstEnabledProviderDownAndAlwaysStops)
{
    // Both names are bound, so a shutdown reaches the servant whichever provider type is picked.
    BindAgent(true);
    BindAgent(false);
    struct Case
    {
        std::vector<std::pair<uint32_t, tlx::i_CloudStatus_e>> providers; // type, status
        // Only whether this list is empty matters; the key expected in the shutdown is read back
        // from the stored rows.
        std::vector<std::string> shutdowns;
    };
    const std::vector<Case> cases = {
        {{}, {}},
        {{{2, tlx::cs_DISABLED}}, {}},
        {{{2, tlx::cs_DISABLED}, {1, tlx::cs_ACTIVE}, {2, tlx::cs_VALIDATED}}, {"2"}},
    };
    for (const Case& c : cases)
    {
        // Rows of the previous case are removed first, because StopAllCA works on whatever
        // providers the database holds.
        tlx::i_CloudProviderSeq_t_var old = m_rm->SelectAllCloudProviders();
        for (CORBA::ULong i = 0; i < old->length(); ++i)
        {
            dbo_RemoveCloudProvider(static_cast<int32_t>(old[i].cloudKey), m_rm->DB()).Execute();
        }
        uint32_t key = 10;
        for (const auto& p : c.providers)
        {
            tlx::i_CloudProvider_t rec = Provider(key++, p.first);
            rec.status = p.second;
            dbo_InsertCloudProvider(rec, m_rm->DB()).Execute();
        }
        tlx::i_CloudProviderSeq_t_var now = m_rm->SelectAllCloudProviders();
        ASSERT_EQ(now->length(), c.providers.size());
        m_agentScript.Clear();
        m_svcScript.Clear();
        m_rm->m_slept = 0;
        m_rm->StopAllCA();
        std::vector<std::string> shut;
        for (const auto& call : m_agentScript.Calls("Shutdown"))
        {
            shut.push_back(call.args[0]);
        }
        std::vector<std::string> expected;
        if (!c.shutdowns.empty())
        {
            // Index 1 is the ACTIVE provider after the disabled one. The VALIDATED provider behind
            // it would qualify as well, but only the first gets a shutdown. This relies on the
            // rows coming back in the order they were inserted.
            expected.push_back(std::to_string(now[1].cloudKey));
        }
        EXPECT_EQ(shut, expected);
        EXPECT_EQ(m_rm->m_slept.load(), 1u);
        // The stop command goes out in each case, even with no provider stored or only a disabled
        // one.
        EXPECT_EQ(m_svcScript.Calls("Execute").at(0).args,
                  (std::vector<std::string>{std::to_string(tlx::i_CLOUDAGENT), "stop"}));
    }
}

// Without a service daemon the stop's look-ups wait only while a cloud agent is registered, and
// then 10 pauses of a second at most; with nothing registered only the pause before the stop.
TEST_F(CloudTest, StopAllCAWaitsOnlyForARegisteredAgentAndThenAtMostTenSeconds)
{
    m_registry.Unbind(ipc_Corba::PathSvc(g_cmn.si.hostName));
    tlx::i_CloudProvider_t rec = Provider(10, 2);
    dbo_InsertCloudProvider(rec, m_rm->DB()).Execute();
    struct Case
    {
        bool agent;
        unsigned slept;
        size_t shutdowns;
    };
    // The unregistered case has to run first, as the binding made for the second one stays. Its 11
    // pauses are the 10 spent waiting for the agent to go plus the one before the stop.
    for (const Case& c : std::vector<Case>{{false, 1, 0}, {true, 11, 1}})
    {
        SCOPED_TRACE(c.agent ? "agent registered" : "nothing registered");
        if (c.agent)
        {
            BindAgent(false);
        }
        m_agentScript.Clear();
        m_rm->m_slept = 0;
        m_rm->StopAllCA();
        EXPECT_EQ(m_rm->m_slept.load(), c.slept);
        EXPECT_EQ(m_agentScript.Count("Shutdown"), c.shutdowns);
        // With the daemon unbound there is nobody to take the stop command, yet the call must
        // return normally and the agent's own shutdown is still sent.
        EXPECT_EQ(m_svcScript.Count("Execute"), 0u);
    }
}

TEST_F(CloudTest, SecretsGoOnlyToAnAgentOnThisHost)
{
    int argc = 0;
    CORBA::ORB_var orb = CORBA::ORB_init(argc, nullptr);
    struct Case
    {
        const char* ref;
        bool local;
    };
    // The references are built from text and need no agent behind them, so only the host part is
    // judged. A name that cannot be resolved counts as foreign, which keeps secrets back in case
    // of doubt.
    for (const Case& c :
         std::vector<Case>{{"corbaloc:iiop:127.0.0.1:2809/agent", true},
                           {"corbaloc:iiop:localhost:2809/agent", true},
                           {"corbaloc:iiop:192.0.2.1:2809/agent", false},
                           {"corbaloc:iiop:no-such-host.invalid:2809/agent", false}})
    {
        SCOPED_TRACE(c.ref);
        CORBA::Object_var o = orb->string_to_object(c.ref);
        EXPECT_EQ(rm_RefOnThisHost(o.in()), c.local);
    }
    EXPECT_FALSE(rm_RefOnThisHost(CORBA::Object::_nil()));
    // The fixture's servant lives in this very process, so its reference must pass; otherwise the
    // tests above could not hand it any credentials.
    EXPECT_TRUE(rm_RefOnThisHost(m_agentRef.in()));
}

} // namespace
