// Agent control across processes: the servant runs here under a private naming service; the
// service daemon stand-in starts the real agent stand-ins (tlx-peer-cloud, tlx-peer-la) and the
// optical interface daemon tlx-vuveded (over the RUZ-U10 simulator), which register and answer
// across the wire.

#include <dirent.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "agent_test_keys.h"
#include "changer_test_util.h"
#include "i_rm_impl.h"
#include "peer_mif.h"
#include "peer_service.h"
#include "rm_exchange.h"
#include "rm_test_util.h"
#include "ruz_sim.h"
#include "tlx_naming_fixture.h"

namespace
{

// Starts agent programs as real child processes and checks, from outside, what the servant made
// them do. SetUp publishes the servant, a service object and the holder of the wrapper key in the
// naming service, and the children find these through the environment from ChildEnv. A test
// describes a child program to m_svc, triggers the start through m_rm or m_ref, and then compares
// record files, exit statuses and scripted Execute calls with what it expects. The program has to
// be set before the call that starts it, and a record is complete only once its child has ended.
const char* const c_password = "Pr0cess-pa55word";
// The bound given to each WaitAllEnded call here; exit statuses are read after that call, since a
// running child has none yet.
const unsigned c_wait = 60;

// A file that cannot be opened gives an empty string, so a record that was never written shows up
// as a failed search and not as an exception.
std::string ReadAll(const std::string& a_path)
{
    std::ifstream f(a_path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The stringified reference of an object of type a_repoId at a_host:a_port (IIOP 1.0), so that
// narrowing it asks nobody.
std::string TypedIOR(const std::string& a_repoId, const std::string& a_host, uint16_t a_port)
{
    // CDR aligns a number to its own size, counted from the start of the enclosing buffer. With
    // one byte in a_b, a 32-bit number needs three bytes of padding to reach offset 4.
    auto align = [](std::string& a_b, size_t a_n)
    {
        while (a_b.size() % a_n != 0)
        {
            a_b.push_back('\0');
        }
    };
    // High byte first, to agree with the byte order octet 0 at the start of both buffers: port
    // 2809 is 0x0AF9 and becomes 0A F9.
    auto u16 = [&](std::string& a_b, uint16_t a_v)
    {
        align(a_b, 2);
        a_b.push_back(static_cast<char>(a_v >> 8));
        a_b.push_back(static_cast<char>(a_v));
    };
    // The shift runs through 24, 16, 8 and 0. It has to be a signed int, because the loop ends
    // when it reaches -8.
    auto u32 = [&](std::string& a_b, uint32_t a_v)
    {
        align(a_b, 4);
        for (int shift = 24; shift >= 0; shift -= 8)
        {
            a_b.push_back(static_cast<char>(a_v >> shift));
        }
    };
    // A CDR string's length counts its closing NUL: "no-such-host.invalid" has 20 characters and
    // is written with length 21.
    auto text = [&](std::string& a_b, const std::string& a_s)
    {
        u32(a_b, static_cast<uint32_t>(a_s.size() + 1));
        a_b += a_s;
        a_b.push_back('\0');
    };
    // The profile body is an encapsulation of its own, with its own byte order octet and with
    // alignment counted from its own start. It is therefore built apart from ior and appended as
    // finished bytes. For the 20-character host and port 2809 the length lies at 4, the text at 8,
    // the port at 30, the key length at 32 and the key at 36, 39 bytes in all.
    std::string body(1, '\0'); // big-endian encapsulation
    // The length 2 is given explicitly, because the second version byte is a NUL and would
    // otherwise end the literal.
    body += std::string("\x01\x00", 2);
    text(body, a_host);
    u16(body, a_port);
    // The object key is a sequence of octets and not a string, so its length is 3 with no NUL
    // counted or written.
    u32(body, 3);
    body += "key";
    std::string ior(1, '\0');
    text(ior, a_repoId);
    // One profile follows. The repository id written before it is what lets a narrow succeed
    // without a call to the host.
    u32(ior, 1);
    u32(ior, 0); // TAG_INTERNET_IOP
    u32(ior, static_cast<uint32_t>(body.size()));
    ior += body;
    std::string hex = "IOR:";
    // Taking the bytes as unsigned keeps c >> 4 between 0 and 15; a negative char would index in
    // front of the digit table.
    for (unsigned char c : ior)
    {
        hex += "0123456789abcdef"[c >> 4];
        hex += "0123456789abcdef"[c & 15];
    }
    return hex;
}

class AgentProcessTest : public tlx_NamingFixture
{
protected:
    void SetUp() override
    {
        // The naming service has to run before anything is registered, so the base fixture is set
        // up first.
        tlx_NamingFixture::SetUp();
        ipc_Corba::Init(false, true, 0, nullptr);
        ipc_Corba::SetResolveWait(20, 100);
        m_rm = new i_ResourceManager_i();
        ASSERT_TRUE(m_rm->IsStarted());
        m_ref = m_rm->_this();
        ipc_Corba::RegisterRM(m_ref.in());
        m_svc = new peer_Service_i(m_svcScript);
        Activate(m_svc, ipc_Corba::PathSvc(g_cmn.si.hostName));
        m_mif = new peer_MIF_i(m_mifScript);
        m_mif->SetWrapperKey(m_wrapper);
        Activate(m_mif, ipc_Corba::PathMIF(g_cmn.si.hostName));
    }
    void TearDown() override
    {
        // Without a servant, SetUp ended before it registered anything, so there is nothing to
        // take back.
        if (m_rm == nullptr)
        {
            return;
        }
        // The children go first, so that no live agent calls a servant that is being deactivated.
        m_svc->KillAll();
        for (PortableServer::ServantBase* s :
             std::vector<PortableServer::ServantBase*>{m_svc, m_mif})
        {
            // servant_to_id finds the id while the servant is still active, so it comes before the
            // deactivation. The _remove_ref afterwards gives back the reference held since new;
            // the POA drops its own.
            PortableServer::ObjectId_var id = RootPoa()->servant_to_id(s);
            RootPoa()->deactivate_object(id);
            s->_remove_ref();
        }
        ipc_Corba::Unregister(ipc_Corba::PathRM());
        m_ref = tlx::i_ResourceManager::_nil();
        m_rm->StopThreads();
        ipc_Corba::Detach();
        // The last use of m_rm: its threads are stopped by then, and the servant may be destroyed
        // here.
        m_rm->_remove_ref();
    }
    // Activates the servant under an id chosen by the root POA and publishes the reference under
    // a_path, where servant and children look it up.
    void Activate(PortableServer::ServantBase* a_servant, const std::vector<std::string>& a_path)
    {
        PortableServer::ObjectId_var id = RootPoa()->activate_object(a_servant);
        CORBA::Object_var ref = RootPoa()->id_to_reference(id);
        ipc_Corba::Register(a_path, ref);
    }
    // What a child needs to meet this process: the same naming service, root directory and host
    // name, so that both sides build equal naming paths. The endpoint names the loopback address
    // without a port, which leaves the choice of a free port to the ORB. The map is returned by
    // value, so a test can add entries for its own program.
    std::map<std::string, std::string> ChildEnv() const
    {
        return {{"TLX_NAMING", Naming().Corbaloc()}, {"TLX_ORB_ENDPOINT", "giop:tcp:127.0.0.1:"},
                {"TLX_ROOT", m_root.Dir()},          {"TLX_HOSTNAME", g_cmn.si.hostName},
                {"TLX_CORBA_CALL_TIMEOUT", "20000"}, {"TLX_RESOLVE_WAIT", "20"}};
    }
    std::string Path(const char* a_name) const { return m_root.Dir() + "/" + a_name; }
    // An enabled data provider with key 7.
    static tlx::i_CloudProvider_t Provider()
    {
        tlx::i_CloudProvider_t prov{};
        prov.cloudKey = 7;
        prov.type = tlx::i_DATA_PROVIDER;
        prov.UUIDString = "provider-uuid";
        prov.name = "store";
        prov.status = tlx::cs_VALIDATED;
        prov.username = "archiver";
        prov.password = c_password;
        prov.params = "bucket=b1";
        return prov;
    }

    rm_TestRoot m_root;
    i_ResourceManager_i* m_rm = nullptr;
    // Calls through this reference are IDL operations and report errors as tlx::i_ZynException,
    // while direct calls on m_rm throw the servant's own zyn_BaseException. The tests catch
    // accordingly.
    tlx::i_ResourceManager_var m_ref;
    peer_Script m_svcScript;
    peer_Service_i* m_svc = nullptr;
    peer_Script m_mifScript;
    peer_MIF_i* m_mif = nullptr;
    // 32 bytes in steps of 7 from 90, wrapping at 256: 90, 97, 104, and so on up to 251, then 2.
    std::vector<unsigned char> m_wrapper = agent_KeyBytes(90);
    log_EventCapture m_events;
};

// Two partitions with different archive keys are stored, so the record has to show each key with
// its own partition; with one partition a mix-up would go unseen. The second half collects the
// texts produced on the way and searches them for the password and the keys.
TEST_F(AgentProcessTest, CloudAgentGetsCredentialsAndRightKeysAndNoOutputShowsASecret)
{
    peer_Service_i::Program p;
    p.path = TLX_PEER_CLOUD_PATH;
    p.leadingArgs = {"--record", Path("cloud.rec")};
    p.env = ChildEnv();
    p.outFile = Path("cloud.out");
    m_svc->SetProgram(tlx::i_CLOUDAGENT, p);

    const std::vector<unsigned char> k1 = agent_KeyBytes(3);
    const std::vector<unsigned char> k2 = agent_KeyBytes(160);
    std::vector<std::string> uuids;
    for (const auto* k : {&k1, &k2})
    {
        rm_Partition part;
        part.partitionName = "part" + std::to_string(uuids.size());
        part.archiveKey = agent_WrapKey(m_wrapper, *k);
        dbo_InsertPartition(part, m_rm->DB()).Execute();
        uuids.push_back(part.partitionUUIDString);
    }
    tlx::i_CloudProvider_t prov = Provider();
    dbo_InsertCloudProvider(prov, m_rm->DB()).Execute();
    tlx::i_CloudProviderSeq_t_var stored = m_rm->SelectAllCloudProviders();
    ASSERT_EQ(stored->length(), 1u);
    // The record lines carry the key of the stored row, so it is read back and not taken for
    // granted from Provider().
    prov.cloudKey = stored[0].cloudKey;
    const std::string key = std::to_string(prov.cloudKey);

    // Both captures begin before the start, so the lines written while credentials and keys are
    // handed over are among those searched below.
    log_ErrorCapture err;
    log_DebugCapture dbg(dbg_DETAIL);
    m_rm->ExecStartCloud(g_cmn.si.hostName, prov);
    ASSERT_EQ(m_svcScript.Count("Execute"), 1u);
    // The children's args are those given to Execute; leadingArgs such as --record do not appear
    // among them.
    EXPECT_EQ(m_svc->Children().at(0).args, std::vector<std::string>{"start"});
    // Read without waiting: the agent has answered these calls by the time ExecStartCloud returns.
    const std::string rec = ReadAll(Path("cloud.rec"));
    // The record gives the password's length, 16, in place of the password.
    EXPECT_NE(
        rec.find("SetCredentials " + key + " archiver password-len=16 provider-uuid params=1"),
        std::string::npos)
        << rec;
    for (size_t i = 0; i < uuids.size(); ++i)
    {
        // The agent records a digest of the compound key it received. The same digest is worked
        // out here from wrapper and archive key, so a match proves the key without showing it.
        const std::string line = "SetCompoundKey " + key + " " + uuids[i] + " len=32 sha256=" +
                                 agent_CompoundDigest(m_wrapper, i == 0 ? k1 : k2);
        EXPECT_NE(rec.find(line), std::string::npos) << line << "\n" << rec;
    }
    EXPECT_NE(rec.find("Validate " + key), std::string::npos);

    // Removal stops it: Shutdown to the first enabled provider's agent, then "stop".
    m_rm->StopAllCA();
    ASSERT_EQ(m_svcScript.Count("Execute"), 2u);
    EXPECT_EQ(m_svc->Children().at(1).args, std::vector<std::string>{"stop"});
    // Both children, "start" and "stop", must have ended before their statuses and the Shutdown
    // line are read.
    EXPECT_TRUE(m_svc->WaitAllEnded(c_wait));
    for (const auto& c : m_svc->Children())
    {
        EXPECT_EQ(c.status, 0);
    }
    EXPECT_NE(ReadAll(Path("cloud.rec")).find("Shutdown " + key), std::string::npos);

    std::vector<std::string> texts{ReadAll(Path("cloud.rec")), ReadAll(Path("cloud.out"))};
    for (const auto& e : m_events.Events())
    {
        texts.push_back(e.text);
    }
    for (const auto& l : err.Lines())
    {
        texts.push_back(l.line);
    }
    for (const auto& l : dbg.Lines())
    {
        texts.push_back(l.line);
    }
    std::vector<std::string> secrets{c_password};
    // The cast makes the third pointer const like the other two; the elements of a braced list in
    // a range-for must share one type.
    for (const std::vector<unsigned char>* k :
         {&k1, &k2, static_cast<const std::vector<unsigned char>*>(&m_wrapper)})
    {
        // Four forms for each of three keys, with the password thirteen strings. The base64 and
        // raw forms are just the beginning of a key, so a line with a cut-off key is found too.
        for (const std::string& f : agent_KeyForms(*k))
        {
            secrets.push_back(f);
        }
    }
    for (const std::string& t : texts)
    {
        for (const std::string& s : secrets)
        {
            EXPECT_EQ(t.find(s), std::string::npos) << t;
        }
    }
}

// An agent that dies in SetCompoundKey ends the start with the broker's failure (6004), not as a
// missing key (8); a password goes to no agent whose reference names another host (9, no call).
TEST_F(AgentProcessTest, ADeadAgentKeepsItsCodeAndNoPasswordLeavesThisHost)
{
    peer_Service_i::Program p;
    p.path = TLX_PEER_CLOUD_PATH;
    // The child ends itself inside SetCompoundKey, with status 4 as checked below, so the servant
    // loses its partner in the middle of a call.
    p.leadingArgs = {"--record", Path("cloud.rec"), "--exit-in", "SetCompoundKey"};
    p.env = ChildEnv();
    p.outFile = Path("cloud.out");
    m_svc->SetProgram(tlx::i_CLOUDAGENT, p);
    rm_Partition part;
    part.partitionName = "part0";
    part.archiveKey = agent_WrapKey(m_wrapper, agent_KeyBytes(3));
    dbo_InsertPartition(part, m_rm->DB()).Execute();
    const tlx::i_CloudProvider_t prov = Provider();
    // -1 stands for no exception, so a start that wrongly succeeds fails the comparison below.
    int code = -1;
    try
    {
        m_rm->ExecStartCloud(g_cmn.si.hostName, prov);
    }
    catch (const zyn_BaseException& e)
    {
        code = e.GetError();
    }
    EXPECT_EQ(code, ie_IPC_ORB_EXCEPTION);
    ASSERT_TRUE(m_svc->WaitAllEnded(c_wait));
    EXPECT_EQ(m_svc->Children().at(0).status, 4);
    // The line is there although the call never returned, which shows that the agent was reached
    // and died in this very call. Key 7 comes straight from Provider(), as no provider row is
    // stored here.
    EXPECT_NE(ReadAll(Path("cloud.rec")).find("SetCompoundKey 7 " + part.partitionUUIDString),
              std::string::npos);

    int argc = 0;
    CORBA::ORB_var orb = CORBA::ORB_init(argc, nullptr);
    // The .invalid domain is reserved and does not resolve, so a real call would end in a
    // communication failure. Getting ie_IMPOSSIBLE instead shows that the reference was refused by
    // its host before the password was sent.
    CORBA::Object_var away = orb->string_to_object(
        TypedIOR("IDL:tlx/i_CloudAgent:1.0", "no-such-host.invalid", 2809).c_str());
    ipc_Corba::Register(ipc_Corba::PathKeyCloud(), away.in());
    code = -1;
    try
    {
        m_ref->VerifyCloudCredentials(tlx::i_KEY_PROVIDER, 2, "archiver", c_password);
    }
    catch (const tlx::i_ZynException& e)
    {
        code = static_cast<int>(e.errorCode);
    }
    EXPECT_EQ(code, ie_IMPOSSIBLE);
    ipc_Corba::Unregister(ipc_Corba::PathKeyCloud());
}

// The optical interface daemons running: their trace files carry their process ids.
std::set<pid_t> OpticalDaemons(const std::string& a_root)
{
    std::set<pid_t> pids;
    // Before the directory exists the set is simply empty.
    if (DIR* d = ::opendir((a_root + "/var/opt/tlx/log/debug").c_str()))
    {
        while (dirent* e = ::readdir(d))
        {
            unsigned pid = 0;
            // Signal 0 delivers nothing and just tests whether the process exists. Trace files of
            // ended daemons stay behind and are dropped by this test. A killed process still
            // counts until its parent has reaped it.
            if (std::sscanf(e->d_name, "tlx-oda_%u.log", &pid) == 1 && ::kill(pid_t(pid), 0) == 0)
            {
                pids.insert(pid_t(pid));
            }
        }
        ::closedir(d);
    }
    return pids;
}

// A dead optical interface daemon leaves its naming entry: it counts as absent, so validating
// the controller again starts a new daemon. A daemon answers only for the controller it was
// started with: another address gives false, the daemon of the first one is not asked.
TEST_F(AgentProcessTest, ADeadOpticalDaemonIsRestartedAndServesOnlyItsOwnController)
{
    ruz_Simulator sim;
    try
    {
        sim.Start(80, "127.0.0.41"); // the daemon takes a bare address: port 80
    }
    catch (const std::exception& e)
    {
        // Binding port 80 may need rights the test user lacks; the test is then skipped and does
        // not fail.
        GTEST_SKIP() << e.what();
    }
    const std::string root = m_root.Dir();
    for (const char* d : {"/media", "/dev", "/etc/opt/tlx", "/var/opt/tlx/log/debug",
                          "/var/opt/tlx/tmp", "/var/log/sony/odaudf", "/opt/tlx/lbin", "/tmp"})
    {
        cmn_CreatePath(cmn_Path(root + d), 0755);
    }
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a daemon reads it.
    std::ofstream(root + "/etc/opt/tlx/services.cfg") << "hostname = " << g_cmn.si.hostName << "\n";
    peer_Service_i::Program p;
    p.path = TLX_VUVEDED_PATH;
    p.trailingArgs = {"--dbg", "n", ".", "c"};
    p.env = ChildEnv();
    p.env["TLX_ODA_BACKEND"] = root + "/backend";
    p.env["TLX_CORBA_PROBE_TIMEOUT"] = "2000";
    p.outFile = Path("vuveded.out");
    m_svc->SetProgram(tlx::i_ZYNODALIF, p);
    // Finds the daemons by their trace files, so one started late in the test is caught as well.
    auto stopAll = [&]
    {
        for (pid_t pid : OpticalDaemons(root))
        {
            ::kill(pid, SIGKILL);
        }
    };
    // Declared before the first ASSERT, which leaves the test at once on failure, and after sim,
    // so the daemons are killed while the simulator still exists.
    rm_ExchOnExit stop(stopAll);

    EXPECT_TRUE(m_ref->ValidateL10IPAddress("127.0.0.41")) << ReadAll(Path("vuveded.out"));
    ASSERT_EQ(m_svcScript.Count("Execute"), 1u);
    EXPECT_EQ(m_svcScript.Calls("Execute")[0].args,
              (std::vector<std::string>{std::to_string(tlx::i_ZYNODALIF), "Host", "127.0.0.41"}));
    const std::set<pid_t> first = OpticalDaemons(root);
    // An ASSERT, because the next statement dereferences the first element.
    ASSERT_EQ(first.size(), 1u);
    ::kill(*first.begin(), SIGKILL);
    // The killed daemon vanishes from the set with some delay; up to 200 waits of 50 ms give it
    // ten seconds.
    for (int i = 0; i < 200 && !OpticalDaemons(root).empty(); ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(OpticalDaemons(root).empty());

    EXPECT_TRUE(m_ref->ValidateL10IPAddress("127.0.0.41")) << ReadAll(Path("vuveded.out"));
    EXPECT_EQ(m_svcScript.Count("Execute"), 2u);
    EXPECT_EQ(OpticalDaemons(root).size(), 1u);
    // An unchanged request count afterwards shows that the refusal for the other address came
    // without asking the controller.
    const size_t asked = sim.Requests().size();
    EXPECT_FALSE(m_ref->ValidateL10IPAddress("127.0.0.42"));
    EXPECT_EQ(m_svcScript.Count("Execute"), 2u);
    EXPECT_EQ(sim.Requests().size(), asked);
}

// Detaches this test's shared broker just before the servant's Remove ends it (its last step),
// so the steps before run with the broker as a daemon's would.
class DetachBeforeBrokerEnds : public log_DebugCapture
{
public:
    DetachBeforeBrokerEnds() : log_DebugCapture(dbg_DETAIL) {}
    void WriteLine(int a_level, const std::string& a_line) override
    {
        // Depends on the wording of the servant's trace line: if that text changes, the broker is
        // no longer detached. The hook runs inside the logging call, so Detach is done before
        // Remove goes on.
        if (a_line.find("Remove: ending the broker loop") != std::string::npos)
        {
            ipc_Corba::Detach();
        }
        // Passes the line on, so that the trace read later is complete.
        log_DebugCapture::WriteLine(a_level, a_line);
    }
};

TEST_F(AgentProcessTest, LibraryAgentStartedThroughTheServiceDaemonPutsTheTapeBackOnStop)
{
    tgt_Target tgt;
    std::string why;
    if (!tgt.Start(&why))
    {
        GTEST_SKIP() << "tgtd cannot start: " << why;
    }
    // Two drives and six slots, the last one empty. T00002L5, the second entry, lies in element
    // 1025, as the moves below confirm.
    const std::string changer = changer_TapeLibrary(
        tgt, 2, {"T00001L5", "T00002L5", "T00003L5", "T00004L5", "T00005L5", ""});

    peer_Service_i::Program p;
    p.path = TLX_PEER_LA_PATH;
    p.leadingArgs = {"--record", Path("la.rec")};
    p.env = ChildEnv();
    p.outFile = Path("la.out");
    m_svc->SetProgram(tlx::i_ZYNLAS, p);
    cfg_Server cfg;
    pf_File latest;
    cfg.Revert(latest, "test");
    latest.Write(g_cmn.dirs.cfgSys + "latest");

    // The catalogue: library LIB1 on this host, two drives, the tape T00002L5 at home in 1025.
    tlx::i_Library_t lib{};
    lib.libraryName = "LIB1";
    lib.host = g_cmn.si.hostName.c_str();
    lib.controlDevice = changer.c_str();
    lib.libraryType = 1;
    lib.mediaFamily = 3;
    lib.productID = lib.serialNo = lib.vendorID = lib.firmwareRev = lib.scsiID = lib.IPAddress = "";
    m_ref->AddLibrary(lib);
    for (const char* idx : {"256", "257"})
    {
        tlx::i_Drive_t d{};
        d.libraryName = "LIB1";
        d.driveName = (std::string("D") + idx).c_str();
        d.driveIndex = idx;
        d.mediaFamily = 3;
        d.firmwareRev = d.scsiID = d.vendorID = d.productID = d.serialNo = d.drivePath = "";
        m_ref->AddDrive(d);
    }
    tlx::i_MediaPool_t pool{};
    pool.mediaPoolName = "Data";
    pool.poolUUIDString = pool.partitionUUIDString = pool.sourceLibrary = "";
    pool.mediaPoolType = 1;
    pool.mediaFamily = 3;
    // poolUUIDString goes in empty and is copied into the medium after this call, so the pool has
    // to be added before the medium.
    m_ref->AddMediaPool(pool);
    tlx::i_Slot_t slot{};
    slot.libraryName = "LIB1";
    slot.slotAddr = "1025";
    slot.slotType = 2;
    m_ref->AddSlot(slot);
    tlx::i_Medium_t m{};
    m.barcode = "T00002L5";
    m.barcode2 = m.diskSubsysName = m.location = m.mediumSerialNo = m.initDriveName = "";
    // The catalogue has the tape in D256 from the start, and the Load below makes the changer
    // agree. StopLA needs this entry to know which tape to unload and to which slot.
    m.driveName = "D256";
    m.libraryName = "LIB1";
    m.poolUUIDString = pool.poolUUIDString;
    m.slotAddr = "1025";
    m.slotType = 2;
    m.mediumType = 31;
    m_ref->AddMedium(m);

    // Five nil look-ups, one start, the agent registers.
    tlx::i_Library_t_var stored = m_ref->SelectLibrary("LIB1");
    m_ref->StartLA(stored.in());
    ASSERT_EQ(m_svcScript.Count("Execute"), 1u);
    EXPECT_EQ(m_svcScript.Calls("Execute")[0].args,
              (std::vector<std::string>{std::to_string(tlx::i_ZYNLAS), "LIB1"}));
    tlx::i_LibraryAgent_var la = m_ref->GetLA("LIB1");
    ASSERT_FALSE(CORBA::is_nil(la)) << ReadAll(Path("la.out"));

    // The tape goes into the drive, as a job would have it; StopLA puts it back by MOVE MEDIUM.
    la->Load("1025", 2, false, "256", "T00002L5", 1);
    EXPECT_EQ(changer_InElement(changer, 256), "T00002L5");
    m_ref->StopLA(stored.in());
    EXPECT_EQ(changer_InElement(changer, 1025), "T00002L5");
    EXPECT_EQ(changer_InElement(changer, 256), "");
    ASSERT_TRUE(m_svc->WaitAllEnded(c_wait));
    EXPECT_EQ(m_svc->Children().at(0).status, 0);
    const std::string rec = ReadAll(Path("la.rec"));
    // One search over three joined lines: it also proves the order and that no other call came in
    // between.
    EXPECT_NE(rec.find("Enable\nUnload 256 1025 T00002L5\nRemove"), std::string::npos) << rec;
    try
    {
        tlx::i_LibraryAgent_var gone = m_ref->GetLA("LIB1");
        // Reached only if GetLA returns an agent, which it must not do after the stop.
        ADD_FAILURE() << "a stopped agent was given";
    }
    catch (const tlx::i_ZynException& e)
    {
        EXPECT_EQ(e.errorCode, ie_LA_OPERATION);
    }

    // Started again, the servant's Remove leaves no agent running.
    m_ref->StartLA(stored.in());
    ASSERT_EQ(m_svcScript.Count("Execute"), 2u);
    std::string trace;
    {
        DetachBeforeBrokerEnds detach;
        m_rm->Remove();
        for (const auto& l : detach.Lines())
        {
            trace += l.line + "\n";
        }
    }
    // The broker was detached during Remove. It is attached again with the arguments of SetUp,
    // since TearDown still unregisters names and deactivates servants.
    ipc_Corba::Init(false, true, 0, nullptr);
    ASSERT_TRUE(m_svc->WaitAllEnded(c_wait)) << trace;
    EXPECT_EQ(m_svc->Children().at(1).status, 0);
}

} // namespace
