// Cloud providers and volumes on the servant over a fresh catalogue, with the key-cloud and the
// data-cloud agent stand-ins reached through their references: what the agents receive, what is
// stored, how many records are written, and that no password shows in any captured stream.

#include <cstring>
#include <thread>

#include "agent_test_util.h"
#include "peer_cloud.h"
#include "peer_mif.h"

namespace
{

// ExpectNoPassword looks for this text as a substring, so it must stay distinctive enough not to
// turn up in ordinary output. Its length may change freely: expected agent arguments are built
// with strlen, which now gives "password-len=15".
const char* const c_password = "Cl0ud-Secret-Pw";

// Runs the servant's cloud calls against two recording agents. A test prepares rows with Store,
// calls m_rm, then compares three things: the calls kept in m_keyScript and m_dataScript, the row
// read by Stored, and the growth of Writes(). Store and Stored go to the catalogue directly, so
// they neither reach an agent nor depend on the servant methods under test.
class CloudRecTest : public agent_Fixture
{
public:
    void SetUp() override
    {
        StartFrame(g_cmn.si.hostName, 1);
        m_mif = Own(new peer_MIF_i(m_mifScript));
        CORBA::Object_var mif = m_mif->_this();
        m_registry.Bind(ipc_Corba::PathMIF(g_cmn.si.hostName), mif);
        m_key = Own(new peer_Cloud_i(m_keyScript));
        m_data = Own(new peer_DataCloud_i(m_dataScript));
        PortableServer::POA_var poa = m_key->_default_POA();
        // Activation is done once here and kept apart from the binding of names, so UnbindAgents
        // can make the agents unresolvable while their servants stay active and their scripts stay
        // readable.
        PortableServer::ObjectId_var keyId = poa->activate_object(m_key);
        PortableServer::ObjectId_var dataId = poa->activate_object(m_data);
        m_keyRef = poa->id_to_reference(keyId);
        m_dataRef = poa->id_to_reference(dataId);
        BindAgents();
    }
    void BindAgents()
    {
        m_registry.Bind(ipc_Corba::PathKeyCloud(), m_keyRef.in());
        m_registry.Bind(ipc_Corba::PathDataCloud(), m_dataRef.in());
    }
    // Takes away the names alone. The servant then cannot resolve an agent, which is how the tests
    // provoke ie_CLOUD_FATAL_ERROR.
    void UnbindAgents()
    {
        m_registry.Unbind(ipc_Corba::PathKeyCloud());
        m_registry.Unbind(ipc_Corba::PathDataCloud());
    }
    // Builds a provider of the data type, so calls for it are expected in m_dataScript unless a
    // test changes the type. The user name matters too: an update with an empty one hands over no
    // credentials.
    static tlx::i_CloudProvider_t Provider(uint32_t a_key, tlx::i_CloudStatus_e a_status,
                                           const char* a_user = "user")
    {
        tlx::i_CloudProvider_t p{};
        p.cloudKey = a_key;
        p.vendorid = 3;
        p.type = tlx::i_DATA_PROVIDER;
        p.UUIDString = "prov-uuid";
        p.name = "prov";
        p.status = a_status;
        p.username = a_user;
        p.password = c_password;
        p.params = "bucket=b1";
        p.avgUpload = 0;
        p.avgDownload = 0;
        return p;
    }
    // Stores the record as given, without the merging of UpdateCloudProvider: status, rates and
    // password land in the row unchanged. Take the Writes() snapshot after calling this, so that
    // the preparation is not counted.
    void Store(const tlx::i_CloudProvider_t& a_p)
    {
        dbo_InsertCloudProvider(a_p, m_rm->DB()).Execute();
    }
    // Reads the row past the servant and therefore shows the stored password, which
    // SelectCloudProvider blanks. The cast keeps the 32 bits of the key: 4294967295 is passed as
    // -1.
    tlx::i_CloudProvider_t Stored(uint32_t a_key)
    {
        tlx::i_CloudProvider_t r;
        dbo_SelectCloudProvider(r, static_cast<int32_t>(a_key), m_rm->DB()).Execute();
        return r;
    }
    size_t ProviderCount()
    {
        tlx::i_CloudProviderSeq_t_var all = m_rm->SelectAllCloudProviders();
        return all->length();
    }
    // A running total, so tests compare the difference of two readings around the call they
    // examine.
    uint64_t Writes() { return m_rm->DB().GetFigures().writes; }
    // Drops the calls recorded so far. Tests that script an answer do so after this call, not
    // before it.
    void ClearAgents()
    {
        m_keyScript.Clear();
        m_dataScript.Clear();
    }
    // Every captured line of the events, the error stream, the debug trace and both agents.
    std::vector<std::string> Captured(const log_ErrorCapture& a_err, const log_DebugCapture& a_dbg)
    {
        std::vector<std::string> lines;
        for (const auto& e : m_events.Events())
        {
            // The separator keeps the fields apart, so a match cannot arise from the end of one
            // field and the start of the next.
            lines.push_back(e.text + "|" + e.category + "|" + e.object);
        }
        for (const auto& l : a_err.Lines())
        {
            lines.push_back(l.line);
        }
        for (const auto& l : a_dbg.Lines())
        {
            lines.push_back(l.line);
        }
        // The scripts hold the calls since the last ClearAgents, whereas the log captures reach
        // back to their own construction.
        for (peer_Script* s : {&m_keyScript, &m_dataScript})
        {
            for (const auto& c : s->Calls())
            {
                for (const auto& a : c.args)
                {
                    lines.push_back(a);
                }
            }
        }
        return lines;
    }
    // Checks with EXPECT, so one run reports each offending line and not just the first. a_pw must
    // not be empty, since an empty string is found in any line.
    static void ExpectNoPassword(const std::vector<std::string>& a_lines, const std::string& a_pw)
    {
        for (const std::string& l : a_lines)
        {
            EXPECT_EQ(l.find(a_pw), std::string::npos) << l;
        }
    }
    // The key is read back from the record after Execute, and callers need it because
    // AddCloudVolume refuses a pool key that does not exist.
    int32_t AddPool(const char* a_name, int32_t a_family)
    {
        tlx::i_MediaPool_t p{};
        p.mediaPoolName = a_name;
        p.poolUUIDString = p.partitionUUIDString = p.sourceLibrary = "";
        p.mediaPoolType = 1;
        p.mediaFamily = a_family;
        dbo_AddMediaPool(p, m_rm->DB()).Execute();
        return static_cast<int32_t>(p.mediaPoolKey);
    }

    peer_Script m_mifScript;
    peer_MIF_i* m_mif = nullptr;
    // Separate scripts let a test prove which agent was asked and that the other one stayed
    // silent.
    peer_Script m_keyScript;
    peer_Script m_dataScript;
    peer_Cloud_i* m_key = nullptr;
    peer_DataCloud_i* m_data = nullptr;
    CORBA::Object_var m_keyRef;
    CORBA::Object_var m_dataRef;
};

// Each case starts from an emptied catalogue and checks one path through the update. The first
// write stores the merged record; a second follows when the agent step has something to settle. A
// new provider, for instance, is first stored disabled and becomes validated after the
// credentials: two writes. With client status 1 the first write already holds the final status, so
// one is enough.
TEST_F(CloudRecTest, UpdateCloudProviderMergesStoresAndHandsOverTheCredentials)
{
    struct Case
    {
        const char* what;
        bool stored;                      // a provider with the client's key is stored first
        tlx::i_CloudProvider_t storedRec; // as stored
        tlx::i_CloudProvider_t client;
        uint64_t writes;    // catalogue writes of the call
        size_t credentials; // SetCredentials after the agent start's own one
        // The first argument of each expected Shutdown call, in order; the key 0 cases expect one
        // call for "0".
        std::vector<std::string> shutdowns;
        tlx::i_CloudStatus_e status; // stored afterwards
    };
    // The rates 77 and 88 differ from the stored 11 and 22 and from the 0 of a new provider, so a
    // rate copied from the client would show at once.
    auto client = [](uint32_t a_key, tlx::i_CloudStatus_e a_status, const char* a_user = "user")
    {
        tlx::i_CloudProvider_t c = Provider(a_key, a_status, a_user);
        c.avgUpload = 77;
        c.avgDownload = 88;
        return c;
    };
    const std::vector<Case> cases = {
        {"new provider, status and rates of the client ignored",
         false,
         {},
         client(5, tlx::cs_ACTIVE),
         2,
         1,
         {},
         tlx::cs_VALIDATED},
        {"key 5, status 0: write, credentials, write with status 1",
         true,
         Provider(5, tlx::cs_VALIDATED),
         client(5, tlx::cs_DISABLED),
         2,
         1,
         {},
         tlx::cs_VALIDATED},
        {"status 1: one write, then the credentials",
         true,
         Provider(5, tlx::cs_DISABLED),
         client(5, tlx::cs_VALIDATED),
         1,
         1,
         {},
         tlx::cs_VALIDATED},
        {"status 2: credentials, second write unchanged",
         true,
         Provider(5, tlx::cs_VALIDATED),
         client(5, tlx::cs_ACTIVE),
         2,
         1,
         {},
         tlx::cs_ACTIVE},
        {"empty user: no credentials",
         false,
         {},
         client(5, tlx::cs_VALIDATED, ""),
         1,
         0,
         {},
         tlx::cs_DISABLED},
        {"key 0, status 0: shutdown and a second write",
         false,
         {},
         client(0, tlx::cs_DISABLED),
         2,
         0,
         {"0"},
         tlx::cs_DISABLED},
        {"key 0 stored, status 0: updated, not inserted again",
         true,
         Provider(0, tlx::cs_DISABLED),
         client(0, tlx::cs_DISABLED),
         2,
         0,
         {"0"},
         tlx::cs_DISABLED},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        tlx::i_CloudProviderSeq_t_var old = m_rm->SelectAllCloudProviders();
        for (CORBA::ULong i = 0; i < old->length(); ++i)
        {
            // Removed by statement because the servant's RemoveCloudProvider refuses an active
            // provider, and the "status 2" case leaves one behind.
            dbo_RemoveCloudProvider(static_cast<int32_t>(old[i].cloudKey), m_rm->DB()).Execute();
        }
        if (c.stored)
        {
            // A copy, because the case is const. The rates 11 and 22 mark the row as the one
            // stored before the call.
            tlx::i_CloudProvider_t s = c.storedRec;
            s.avgUpload = 11;
            s.avgDownload = 22;
            Store(s);
        }
        ClearAgents();
        // Read after the cleanup and Store above, whose writes would otherwise count towards the
        // update.
        const uint64_t before = Writes();
        m_rm->UpdateCloudProvider(c.client);
        EXPECT_EQ(Writes() - before, c.writes);
        // One row shows that an existing provider was updated in place. This matters most for key
        // 0, which must be treated as a real key and not as "no key yet".
        EXPECT_EQ(ProviderCount(), 1u);
        // The agent start hands over the credentials once itself; the update's own come after.
        EXPECT_EQ(m_dataScript.Count("SetCredentials"), 1 + c.credentials);
        EXPECT_EQ(m_keyScript.Calls().size(), 0u);
        std::vector<std::string> shut;
        for (const auto& call : m_dataScript.Calls("Shutdown"))
        {
            shut.push_back(call.args[0]);
        }
        EXPECT_EQ(shut, c.shutdowns);
        const tlx::i_CloudProvider_t r = Stored(c.client.cloudKey);
        EXPECT_EQ(r.status, c.status);
        // The rates belong to the catalogue: 11 and 22 survive for a stored provider, a new one
        // starts at 0, and the client's 77 and 88 appear in neither case.
        EXPECT_EQ(r.avgUpload, c.stored ? 11u : 0u);
        EXPECT_EQ(r.avgDownload, c.stored ? 22u : 0u);
        EXPECT_STREQ(r.username.in(), c.client.username.in());
        if (c.credentials > 0)
        {
            // The last handover is the update's own, as the agent start's comes first. For key 5
            // the text is "5 user password-len=15 prov-uuid params=1".
            EXPECT_EQ(m_dataScript.Calls("SetCredentials").back().args[0],
                      std::to_string(c.client.cloudKey) + " user password-len=" +
                          std::to_string(std::strlen(c_password)) + " prov-uuid params=1");
        }
    }
}

// The client differs from the stored row in vendor, type, rates, password and name. Only the new
// name may get through; the empty password means "keep the stored one" and does not erase it.
TEST_F(CloudRecTest, UpdateKeepsVendorTypeRatesAndAStoredPassword)
{
    tlx::i_CloudProvider_t s = Provider(5, tlx::cs_VALIDATED);
    s.vendorid = 3;
    s.type = tlx::i_DATA_PROVIDER;
    // Three characters long, so "password-len=3" below proves that the agent received the stored
    // password and not the client's empty one.
    s.password = "old";
    s.avgUpload = 11;
    s.avgDownload = 22;
    Store(s);
    tlx::i_CloudProvider_t c = Provider(5, tlx::cs_VALIDATED);
    c.vendorid = 9;
    // If the client's type were used, the key agent would be called, and the check for no calls on
    // m_keyScript would fail.
    c.type = tlx::i_KEY_PROVIDER;
    c.password = "";
    c.name = "renamed";
    c.avgUpload = 1;
    c.avgDownload = 2;
    m_rm->UpdateCloudProvider(c);
    const tlx::i_CloudProvider_t r = Stored(5);
    EXPECT_EQ(r.vendorid, 3u);
    EXPECT_EQ(r.type, static_cast<uint32_t>(tlx::i_DATA_PROVIDER));
    EXPECT_EQ(r.avgUpload, 11u);
    EXPECT_EQ(r.avgDownload, 22u);
    EXPECT_STREQ(r.password.in(), "old");
    EXPECT_STREQ(r.name.in(), "renamed");
    // The stored type chooses the agent.
    EXPECT_EQ(m_keyScript.Calls().size(), 0u);
    // ASSERT, because the next check indexes the second call: [0] comes from the agent start, [1]
    // from the update.
    ASSERT_EQ(m_dataScript.Count("SetCredentials"), 2u);
    EXPECT_EQ(m_dataScript.Calls("SetCredentials")[1].args[0],
              "5 user password-len=3 prov-uuid params=1");

    // A new provider given no password is stored without one.
    tlx::i_CloudProvider_t n = Provider(6, tlx::cs_DISABLED);
    n.password = "";
    m_rm->UpdateCloudProvider(n);
    EXPECT_STREQ(Stored(6).password.in(), "");
}

// The record is written before the agent is needed, so the error does not undo it. The one write
// leaves the provider disabled although the client sent cs_VALIDATED, since no agent has confirmed
// it.
TEST_F(CloudRecTest, UpdateWithoutAnAgentStoresTheRecordAndFails19000)
{
    UnbindAgents();
    const uint64_t before = Writes();
    EXPECT_EQ(rm_test_CodeOf([&] { m_rm->UpdateCloudProvider(Provider(5, tlx::cs_VALIDATED)); }),
              ie_CLOUD_FATAL_ERROR);
    EXPECT_EQ(Writes() - before, 1u);
    EXPECT_EQ(Stored(5).status, tlx::cs_DISABLED);
    // The agent start ran (and asked the service daemon) before the error.
    EXPECT_EQ(m_svcScript.Count("Execute"), 1u);
    EXPECT_EQ(Texts(evt_WARNING), std::vector<std::string>{"Failed to start Cloud Agent."});
}

TEST_F(CloudRecTest, RemoveCloudProviderRefusesAnActiveOne)
{
    Store(Provider(1, tlx::cs_DISABLED));
    Store(Provider(2, tlx::cs_VALIDATED));
    Store(Provider(3, tlx::cs_ACTIVE));
    m_rm->RemoveCloudProvider(1);
    m_rm->RemoveCloudProvider(2);
    // Caught by hand because the text of the exception is checked as well as its code.
    try
    {
        m_rm->RemoveCloudProvider(3);
        ADD_FAILURE() << "an active provider was removed silently";
    }
    catch (const tlx::i_ZynException& e)
    {
        EXPECT_EQ(e.errorCode, ie_IMPOSSIBLE);
        EXPECT_STREQ(e.errorText.in(), "Cloud provider is active.");
    }
    // Removing an unknown key is no error: an exception here would fail the test.
    m_rm->RemoveCloudProvider(99);
    tlx::i_CloudProviderSeq_t_var left = m_rm->SelectAllCloudProviders();
    ASSERT_EQ(left->length(), 1u);
    EXPECT_EQ(left[0].cloudKey, 3u);
}

// Provider keys are 32 unsigned bits everywhere: a key at or above 2^31 is selected, rated and
// removed as stored, and the signed ids of the rates and the removal name the same bits.
TEST_F(CloudRecTest, ProviderKeysUseAllThirtyTwoBits)
{
    // The values lie on both sides of the sign bit. As signed ids they are 0, 2147483647,
    // -2147483648 and -1.
    for (const uint32_t key : {0u, 2147483647u, 2147483648u, 4294967295u})
    {
        SCOPED_TRACE(key);
        Store(Provider(key, tlx::cs_DISABLED));
        tlx::i_CloudProvider_t_var sel = m_rm->SelectCloudProvider(key);
        EXPECT_EQ(sel->cloudKey, key);
        const auto id = static_cast<tlx::i_Index_t>(key);
        // 100 MiB is above the 50 MiB below which reports are ignored. 104857600 / 10 gives
        // 10485760, and 104857600 / 20 gives 5242880.
        m_rm->AddUploadStat(id, 104857600, 10);
        m_rm->AddDownloadStat(id, 104857600, 20);
        EXPECT_EQ(Stored(key).avgUpload, 10485760u);
        EXPECT_EQ(Stored(key).avgDownload, 5242880u);
        m_rm->RemoveCloudProvider(id);
        EXPECT_EQ(ProviderCount(), 0u);
        EXPECT_EQ(
            rm_test_CodeOf([&] { tlx::i_CloudProvider_t_var x = m_rm->SelectCloudProvider(key); }),
            rmdb_NOT_FOUND);
    }
}

// Type 1 goes to the key agent, types 0 and 2 to the data agent, and the agent's answer is
// returned as it is: a refusal is false and not an exception. Unlike an update, this call does not
// try to start an agent that is not there.
TEST_F(CloudRecTest, VerifyCloudCredentialsAsksTheAgentOfTheTypeAndTracesNoPassword)
{
    // Both captures must exist before the first call, and the trace runs at detail level so that
    // the detailed lines are searched for the password too.
    log_ErrorCapture err;
    log_DebugCapture dbg(dbg_DETAIL);
    struct Case
    {
        uint32_t type;
        bool key;
        bool answer;
    };
    for (const Case& c : std::vector<Case>{{1, true, true}, {0, false, true}, {2, false, false}})
    {
        SCOPED_TRACE(c.type);
        ClearAgents();
        (c.key ? m_keyScript : m_dataScript).Answer("VerifyCredentials", CORBA::Boolean(c.answer));
        EXPECT_EQ(m_rm->VerifyCloudCredentials(c.type, 4, "acct", c_password), c.answer);
        peer_Script& asked = c.key ? m_keyScript : m_dataScript;
        peer_Script& other = c.key ? m_dataScript : m_keyScript;
        ASSERT_EQ(asked.Count("VerifyCredentials"), 1u);
        EXPECT_EQ(asked.Calls("VerifyCredentials")[0].args[0],
                  "4 acct password-len=" + std::to_string(std::strlen(c_password)));
        EXPECT_EQ(other.Calls().size(), 0u);
    }
    UnbindAgents();
    ClearAgents();
    EXPECT_EQ(rm_test_CodeOf([&] { m_rm->VerifyCloudCredentials(2, 4, "acct", c_password); }),
              ie_CLOUD_FATAL_ERROR);
    EXPECT_EQ(m_dataScript.Calls().size() + m_keyScript.Calls().size(), 0u);
    EXPECT_EQ(m_svcScript.Count("Execute"), 0u); // no agent is started
    EXPECT_TRUE(err.Contains("Cloud agent could not be resolved"));
    ExpectNoPassword(Captured(err, dbg), c_password);
}

TEST_F(CloudRecTest, MigratedDataSizeIsTheAgentsFigureAsText)
{
    Store(Provider(4, tlx::cs_DISABLED));
    // Chosen to expose narrowing: 4294967296 cut to 32 bits would read "0", and the largest value
    // taken as signed would read "-1".
    for (CORBA::ULongLong size : {0ull, 4294967296ull, 18446744073709551615ull})
    {
        ClearAgents();
        m_dataScript.Answer("GetVolumeMigratedDataSize", size);
        CORBA::String_var text = m_rm->GetCloudVolumeMigratedDataSize("no-such-volume", 4);
        EXPECT_EQ(std::string(text.in()), std::to_string(size));
        // A disabled provider is still started (first and final validation) and asked.
        EXPECT_EQ(m_dataScript.Count("Validate"), 2u);
        ASSERT_EQ(m_dataScript.Count("GetVolumeMigratedDataSize"), 1u);
        // The volume name is passed on without a catalogue lookup, while the provider key must
        // exist, as the call for key 9 below shows.
        EXPECT_EQ(m_dataScript.Calls("GetVolumeMigratedDataSize")[0].args[0], "4 no-such-volume");
    }
    ClearAgents();
    EXPECT_EQ(
        rm_test_CodeOf([&] { CORBA::String_var t = m_rm->GetCloudVolumeMigratedDataSize("v", 9); }),
        rmdb_NOT_FOUND);
    EXPECT_EQ(m_dataScript.Calls().size(), 0u);
    UnbindAgents();
    EXPECT_EQ(
        rm_test_CodeOf([&] { CORBA::String_var t = m_rm->GetCloudVolumeMigratedDataSize("v", 4); }),
        ie_CLOUD_FATAL_ERROR);
}

// A report counts when it has at least 52428800 bytes (50 MiB) and a positive time. The rate is
// bytes divided by seconds, capped at 4294967295, and replaces the earlier rate of its own
// direction.
TEST_F(CloudRecTest, TransferStatisticsStoreOneSaturatedRateAndIgnoreSmallReports)
{
    Store(Provider(7, tlx::cs_VALIDATED));
    struct Case
    {
        const char* what;
        bool upload;
        uint64_t size;
        int32_t secs;
        uint32_t up, down; // stored afterwards
    };
    // The rows build on each other, as they share provider 7: an ignored report must leave the
    // values of the row before. 104857600 / 4 gives 26214400; 107374182400 / 3 is about 35.8
    // billion and is capped.
    const std::vector<Case> cases = {
        {"50 MiB in 10 s", true, 52428800, 10, 5242880, 0},
        {"one byte less", true, 52428799, 1, 5242880, 0},
        {"no time", true, 104857600, 0, 5242880, 0},
        {"negative time", false, 104857600, -5, 5242880, 0},
        {"download", false, 104857600, 4, 5242880, 26214400},
        {"100 GiB in 3 s saturates", true, 107374182400ull, 3, 4294967295u, 26214400},
        {"download no time", false, 104857600, 0, 4294967295u, 26214400},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const uint64_t before = Writes();
        c.upload ? m_rm->AddUploadStat(7, c.size, c.secs)
                 : m_rm->AddDownloadStat(7, c.size, c.secs);
        const tlx::i_CloudProvider_t r = Stored(7);
        EXPECT_EQ(r.avgUpload, c.up);
        EXPECT_EQ(r.avgDownload, c.down);
        EXPECT_STREQ(r.name.in(), "prov");
        EXPECT_STREQ(r.password.in(), c_password);
        // An ignored report must cost no write at all, not merely a write of the same values.
        const bool counts = c.secs > 0 && c.size >= 52428800;
        EXPECT_EQ(Writes() - before, counts ? 1u : 0u);
    }
    // The size is large enough to count, so the call gets as far as looking for the provider. The
    // id -1 names key 4294967295, which is not stored.
    EXPECT_EQ(rm_test_CodeOf([&] { m_rm->AddUploadStat(8, 104857600, 1); }), rmdb_NOT_FOUND);
    EXPECT_EQ(rm_test_CodeOf([&] { m_rm->AddDownloadStat(-1, 104857600, 1); }), rmdb_NOT_FOUND);
    EXPECT_EQ(ProviderCount(), 1u);
}

TEST_F(CloudRecTest, ConcurrentReportsAndProviderUpdatesLoseNothing)
{
    Store(Provider(7, tlx::cs_VALIDATED));
    // A report that lands while an update talks to the agent survives the update's second write.
    m_dataScript.Next("Validate", [&] { m_rm->AddUploadStat(7, 52428800ull * 3, 1); });
    // The report above runs inside the agent's Validate call, between the update's two writes. The
    // second write must therefore change the status without putting back the rate read at the
    // beginning.
    m_rm->UpdateCloudProvider(Provider(7, tlx::cs_ACTIVE));
    EXPECT_EQ(Stored(7).avgUpload, 52428800u * 3);
    EXPECT_EQ(Stored(7).status, tlx::cs_ACTIVE);
    // The largest upload rate, 52428800 * 40 = 2097152000, fits into 32 bits. Above 81 the stored
    // rate would be capped and the expected product would wrap, so keep n below that.
    const int n = 40;
    // Each stream ends with its largest rate; a whole-record write of a stale copy would
    // bring an earlier rate or name back.
    std::thread up(
        [&]
        {
            for (int i = 1; i <= n; ++i)
            {
                m_rm->AddUploadStat(7, 52428800ull * static_cast<uint64_t>(i), 1);
            }
        });
    std::thread down(
        [&]
        {
            for (int i = 1; i <= n; ++i)
            {
                m_rm->AddDownloadStat(7, 52428800ull * static_cast<uint64_t>(i), 2);
            }
        });
    std::thread settings(
        [&]
        {
            for (int i = 1; i <= n / 4; ++i)
            {
                tlx::i_CloudProvider_t c = Provider(7, tlx::cs_VALIDATED);
                // The assignment from const char* copies the text, so the temporary string may end
                // with this statement.
                c.name = ("name" + std::to_string(i)).c_str();
                m_rm->UpdateCloudProvider(c);
            }
        });
    // Joined before the row is read and before the captured locals go out of scope. An exception
    // that escaped one of the threads would end the whole test program.
    up.join();
    down.join();
    settings.join();
    const tlx::i_CloudProvider_t r = Stored(7);
    EXPECT_EQ(r.avgUpload, 52428800u * n);
    EXPECT_EQ(r.avgDownload, 52428800u / 2 * n);
    EXPECT_STREQ(r.name.in(), ("name" + std::to_string(n / 4)).c_str());
}

// A volume needs an existing provider and an existing pool. Each is made wrong in turn while the
// other is right, and the list must still be empty after both refusals.
TEST_F(CloudRecTest, CloudVolumesAreStoredOnceAndReadBack)
{
    EXPECT_EQ(ProviderCount(), 0u);
    tlx::i_CloudVolumeSeq_t_var none = m_rm->SelectAllCloudVolumes();
    EXPECT_EQ(none->length(), 0u);
    Store(Provider(2, tlx::cs_VALIDATED));
    const int32_t pool = AddPool("cloudpool", 8);

    tlx::i_CloudVolume_t v{};
    v.cloudVolKey = 1234;
    v.poolKey = static_cast<uint32_t>(pool);
    v.cloudVolUUID = "vol-uuid";
    v.providerId = 77; // no such provider
    EXPECT_EQ(rm_test_CodeOf([&] { m_rm->AddCloudVolume(v); }), rmdb_NOT_FOUND);
    v.providerId = 2;
    v.poolKey = 999; // no such pool
    EXPECT_EQ(rm_test_CodeOf([&] { m_rm->AddCloudVolume(v); }), rmdb_NOT_FOUND);
    none = m_rm->SelectAllCloudVolumes();
    EXPECT_EQ(none->length(), 0u);

    v.poolKey = static_cast<uint32_t>(pool);
    m_rm->AddCloudVolume(v);
    EXPECT_EQ(v.cloudVolKey, 1234u); // the caller's record comes back as it went
    EXPECT_STREQ(v.cloudVolUUID.in(), "vol-uuid");
    tlx::i_CloudVolumeSeq_t_var all = m_rm->SelectAllCloudVolumes();
    ASSERT_EQ(all->length(), 1u);
    tlx::i_CloudVolume_t_var byPool = m_rm->SelectCloudVolumeByPoolKey(static_cast<uint32_t>(pool));
    EXPECT_STREQ(byPool->cloudVolUUID.in(), "vol-uuid");
    EXPECT_EQ(byPool->providerId, 2u);
    // The key comes from the list and not from v, because AddCloudVolume leaves the caller's
    // record unchanged and so reports no stored key through it.
    tlx::i_CloudVolume_t_var byKey = m_rm->SelectCloudVolume(all[0].cloudVolKey);
    EXPECT_EQ(byKey->poolKey, static_cast<uint32_t>(pool));
    EXPECT_EQ(rm_test_CodeOf([&] { tlx::i_CloudVolume_t_var x = m_rm->SelectCloudVolume(4711); }),
              rmdb_NOT_FOUND);
    EXPECT_EQ(rm_test_CodeOf(
                  [&] { tlx::i_CloudVolume_t_var x = m_rm->SelectCloudVolumeByPoolKey(4711); }),
              rmdb_NOT_FOUND);
    EXPECT_EQ(
        rm_test_CodeOf([&] { tlx::i_CloudProvider_t_var x = m_rm->SelectCloudProvider(4711); }),
        rmdb_NOT_FOUND);
}

// The interface's provider reads answer without the password; the servant's own callers (the
// merge of an update, the start of the agent for the migrated size) use the stored one.
TEST_F(CloudRecTest, ProviderReadsCarryNoPasswordWhileOwnCallersUseTheStoredOne)
{
    Store(Provider(4, tlx::cs_VALIDATED));
    tlx::i_CloudProvider_t_var one = m_rm->SelectCloudProvider(4);
    EXPECT_STREQ(one->password.in(), "");
    EXPECT_STREQ(one->username.in(), "user");
    tlx::i_CloudProviderSeq_t_var all = m_rm->SelectAllCloudProviders();
    ASSERT_EQ(all->length(), 1u);
    EXPECT_STREQ(all[0].password.in(), "");
    EXPECT_STREQ(Stored(4).password.in(), c_password);

    const std::string creds =
        "4 user password-len=" + std::to_string(std::strlen(c_password)) + " prov-uuid params=1";
    ClearAgents();
    CORBA::String_var size = m_rm->GetCloudVolumeMigratedDataSize("vol", 4);
    ASSERT_GE(m_dataScript.Count("SetCredentials"), 1u);
    EXPECT_EQ(m_dataScript.Calls("SetCredentials")[0].args[0], creds);

    // An update without a password keeps the stored one and hands it to the agent.
    ClearAgents();
    tlx::i_CloudProvider_t upd = Provider(4, tlx::cs_VALIDATED);
    upd.password = "";
    m_rm->UpdateCloudProvider(upd);
    EXPECT_STREQ(Stored(4).password.in(), c_password);
    ASSERT_GE(m_dataScript.Count("SetCredentials"), 1u);
    // Checks each handover, that of the agent start as well as the update's own, since both must
    // use the stored password.
    for (const peer_Script::Call& c : m_dataScript.Calls("SetCredentials"))
        EXPECT_EQ(c.args[0], creds);
}

} // namespace
