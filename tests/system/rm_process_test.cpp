// tlx-rm as a process: under a private naming service and a temporary root.

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <thread>

#include "cfg_records.h"
#include "cmn.h"
#include "i_ManagementInterface_notimpl.h"
#include "i_rm.h"
#include "ipc_corba.h"
#include "pf_file.h"
#include "rm_catalog_seed.h"
#include "sys_process.h"
#include "sys_rm_wait.h"
#include "tlx_naming_fixture.h"

#include "tlx_test_tmp.h"
#include <omniORB4/Naming.hh>

namespace
{

const char* const c_host = "tlxtest";
const unsigned c_timeout = 120; // seconds; generous, only a hung daemon reaches it

// Management daemon stand-in: start-up asks it to restart background recall.
class ScriptedMIF : public virtual tlx_gen::i_ManagementInterface_NotImpl
{
public:
    // Counts the call on entry and again after the delay, so a test can tell "asked" from
    // "answered". With a delay of 2000 ms, m_restarts is 1 and m_answered still 0 for about two
    // seconds.
    void RestartBackgroundRecall() override
    {
        ++m_restarts;
        std::this_thread::sleep_for(std::chrono::milliseconds(m_answerAfterMs.load()));
        ++m_answered;
    }
    // The counters are atomic because the ORB runs the call on a thread of its own while the test
    // polls them.
    std::atomic<int> m_restarts{0};
    std::atomic<int> m_answered{0};
    // Read at each call, so a test that wants a slow answer sets it before it starts the process.
    std::atomic<int> m_answerAfterMs{0};
};

// SetUp prepares only directories and the naming service. Each test then chooses what the process
// finds: WriteLatest for the configuration, ServeMIF for the management daemon, m_extraEnv for the
// environment, all before Start. Leaving one out is how some of the failure cases are made.
class RmProcessTest : public tlx_NamingFixture
{
protected:
    void SetUp() override
    {
        tlx_NamingFixture::SetUp();
        m_root = tlx_TestTempDir("tlx_rm_sys.");
        ASSERT_FALSE(m_root.empty());
        m_dirs.SetRoot(m_root);
        // The directories for the catalogue, the marker and the FRI area are not in this list;
        // tests that need one of them beforehand create it themselves.
        for (const cmn_Path* p : {&m_dirs.log, &m_dirs.dbg, &m_dirs.cfgSys, &m_dirs.diskbuf})
        {
            cmn_CreatePath(*p, 0755);
        }
        // On TLS (the test process as the operator, its management-daemon stand-in included) the
        // resource manager takes its own certificate.
        if (tlx_TestTLS::On())
        {
            cmn_CreatePath(m_dirs.etc, 0700);
            // The temporary stream is closed at the end of this statement, so the text is in the
            // file before any process is started.
            std::ofstream((m_dirs.etc + "services.cfg").Str())
                << tlx_TestTLS::Services(tlx_TestTLS::Role());
        }
        // WaitRegistered and the check for NotFound both look at this name; an entry left under it
        // would be taken for one of the process under test.
        Unbind(ipc_Corba::PathRM());
    }
    void TearDown() override
    {
        m_rm.reset();
        // Tests that never call ServeMIF leave the pointer null and have no servant to take down.
        if (m_mif != nullptr)
        {
            // ServeMIF activated the servant implicitly and kept no id, so the id is asked from
            // the adapter. For a servant that is already active this returns its present id.
            PortableServer::ObjectId_var id = RootPoa()->servant_to_id(m_mif);
            RootPoa()->deactivate_object(id);
            m_mif->_remove_ref();
        }
        const std::string cmd = "rm -rf '" + m_root + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }

    // Writes a default-constructed server configuration as "latest". Without this file a start
    // ends with an error event, which MissingLatestFailsWithErrorEvent relies on.
    void WriteLatest()
    {
        pf_File file;
        cfg_Server().Revert(file, "test");
        file.Write(m_dirs.cfgSys + "latest");
    }
    void ServeMIF()
    {
        // The raw pointer is kept beside the bound reference so that tests can read the counters
        // and set the delay directly.
        m_mif = new ScriptedMIF();
        CORBA::Object_var ref = m_mif->_this();
        // Bound under c_host, the same name that Env hands to the process as TLX_HOSTNAME; with
        // different names the process would look elsewhere.
        Bind(ipc_Corba::PathMIF(c_host), ref);
    }
    // Builds the whole set of variables for a start. An empty a_naming means the fixture's own
    // naming service; any other text is passed on unchanged.
    std::map<std::string, std::string> Env(const std::string& a_naming = "") const
    {
        std::map<std::string, std::string> env = {
            {"TLX_ROOT", m_root},
            {"TLX_HOSTNAME", c_host},
            {"TLX_NAMING", a_naming.empty() ? Naming().Corbaloc() : a_naming},
            {"TLX_ORB_ENDPOINT", "giop:tcp:127.0.0.1:"},
            {"TLX_RESOLVE_WAIT", "5"},
            {"TLX_DEBUG", "4"}};
        // insert keeps keys that are already there, so m_extraEnv can add variables but not
        // replace one: an entry {"TLX_DEBUG", "0"} would leave the value at "4".
        env.insert(m_extraEnv.begin(), m_extraEnv.end());
        return env;
    }
    // The new process is created before the old handle is dropped. A test that starts twice
    // therefore has to see the first process ended, by Wait or Kill, before it calls this again.
    void Start(const std::vector<std::string>& a_args, const std::string& a_naming = "")
    {
        m_rm = std::make_unique<sys_Process>(TLX_RM_PATH, a_args, Env(a_naming), m_root + "/rm.out",
                                             m_root + "/rm.err");
    }
    // The resource manager's naming entry, once it is registered and answers.
    tlx::i_ResourceManager_ptr WaitRegistered()
    {
        // The caller owns the result, takes it in a _var and checks it for nil before use, since
        // the process may never come to answer.
        return sys_WaitRM(*m_rm, c_timeout, [&] { return Resolve(ipc_Corba::PathRM()); });
    }
    std::string Events() const { return sys_ReadFile(m_dirs.log + "tlx_events.log"); }
    std::string Output() const
    {
        return sys_ReadFile(m_root + "/rm.out") + sys_ReadFile(m_root + "/rm.err");
    }

    std::string m_root;
    zyn_Directories m_dirs;
    std::unique_ptr<sys_Process> m_rm;
    ScriptedMIF* m_mif = nullptr;
    std::map<std::string, std::string> m_extraEnv;
};

// Neither a configuration nor a management daemon is set up: the help text has to come without
// them.
TEST_F(RmProcessTest, HelpExitsZero)
{
    Start({"--help"});
    int status = -1;
    ASSERT_TRUE(m_rm->Wait(c_timeout, status));
    EXPECT_EQ(status, 0);
    EXPECT_NE(
        sys_ReadFile(m_root + "/rm.out").find("TLX Resource Manager Daemon: no help available."),
        std::string::npos);
}

TEST_F(RmProcessTest, RegistersAnswersAndEndsCleanlyOnRemove)
{
    WriteLatest();
    ServeMIF();
    Start({"--no-daemon"});
    tlx::i_ResourceManager_var rm = WaitRegistered();
    ASSERT_FALSE(CORBA::is_nil(rm)) << Output();

    // Built queries answer; a bad argument gets the system's own error.
    EXPECT_FALSE(rm->IsInventoryActive());
    EXPECT_FALSE(rm->IsPoolPerLibraryOn());
    EXPECT_TRUE(rm->IsIEStationLocked());
    tlx::i_DriveSeq_t_var drives = rm->SelectAllDrives();
    EXPECT_EQ(drives->length(), 0u);
    CORBA::String_var version = rm->GetVersion();
    // rfind with position 0 looks at the start of the text only, so this is a prefix test;
    // whatever follows the prefix in the version text is left open.
    EXPECT_EQ(std::string(version.in()).rfind("tlx-rm 6.02.0 UNKNOWN BUILD", 0), 0u)
        << version.in();
    try
    {
        tlx::i_Medium_t_var m = rm->SelectMedium("NO-SUCH-MEDIUM");
        ADD_FAILURE() << "an unknown medium was found";
    }
    catch (const tlx::i_ZynException& e)
    {
        EXPECT_EQ(e.exType, tlx::et_ZYN_ERROR);
        // Any code other than ie_NYI will do here. The exact code for a medium that is not found,
        // 100, is checked in the catalogue test.
        EXPECT_NE(e.errorCode, ie_NYI);
    }

    // Start-up has run to its end: the marker is gone, background recall was restarted.
    const std::string marker = m_dirs.lock + "Inventory";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(c_timeout);
    // The loop ends when the marker is gone or when the time is up; the check after it tells which
    // of the two it was.
    while (::access(marker.c_str(), F_OK) == 0 && std::chrono::steady_clock::now() < end)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_NE(::access(marker.c_str(), F_OK), 0);
    EXPECT_EQ(m_mif->m_restarts.load(), 1);

    rm->Remove();
    int status = -1;
    // The end state is examined only after the process has gone, so nothing below can still be
    // changing.
    ASSERT_TRUE(m_rm->Wait(c_timeout, status)) << "tlx-rm did not end after Remove";
    EXPECT_EQ(status, 0) << Output();

    // End state: the catalogue exists, the FRI area is private, no marker and no error event.
    struct stat st
    {
    };
    EXPECT_EQ(::stat((m_dirs.db + "tlx-rm.db").c_str(), &st), 0);
    // lstat looks at the entry itself and does not follow a symbolic link, so a link to a private
    // directory elsewhere would not pass for the area.
    ASSERT_EQ(::lstat((m_dirs.tmp + "fri").c_str(), &st), 0);
    // The mask removes the file type and keeps the permission, set-id and sticky bits: a directory
    // with mode 040700 gives 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(Events().find("|ERROR|"), std::string::npos) << Events();
    EXPECT_NE(Events().find("Media inventory started."), std::string::npos) << Events();
    EXPECT_NE(Events().find("Media inventory finished."), std::string::npos) << Events();
}

// One resource manager per catalogue: a second one on the catalogue of a running one leaves at
// once with its own status, in the foreground and as a daemon, and changes nothing; the lock
// goes with the first.
TEST_F(RmProcessTest, SecondResourceManagerOnTheCatalogueExits)
{
    WriteLatest();
    ServeMIF();
    Start({"--no-daemon"});
    tlx::i_ResourceManager_var rm = WaitRegistered();
    ASSERT_FALSE(CORBA::is_nil(rm)) << Output();
    // A result below the limit of 120 means that the inventory ended in time. The first process
    // must be at rest before its files are recorded below.
    ASSERT_LT(rm->WaitInventoryComplete(120, 1), 120u);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(c_timeout);
    while (m_mif->m_answered.load() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The inventory can be over while the recall request is still open. Waiting for the answer
    // keeps late work of the first process from being blamed on the second.
    ASSERT_EQ(m_mif->m_answered.load(), 1) << "the start-up did not end";
    const std::string db = m_dirs.db + "tlx-rm.db";
    const std::string lock = db + ".lock";
    // The lock file holds the process id as text and a line feed, for example "4711\n". The second
    // process names the same id in its message.
    EXPECT_EQ(sys_ReadFile(lock), std::to_string(m_rm->Pid()) + "\n");
    CORBA::Object_var before = Resolve(ipc_Corba::PathRM());
    // The reference is kept as text, so that a second process that registered itself in passing
    // would show as a different text afterwards.
    CORBA::String_var iorBefore = Orb()->object_to_string(before);
    // Describes a file by size and modification time, such as "8192/1700000000.5" for 5 ns after
    // the second. The nanoseconds are not padded, which does no harm as the texts are only
    // compared for equality. A file that does not exist gives "none", so absent before and after
    // counts as unchanged.
    auto stamp = [](const std::string& a_path)
    {
        struct stat st
        {
        };
        if (::stat(a_path.c_str(), &st) != 0)
            return std::string("none");
        return std::to_string(st.st_size) + "/" + std::to_string(st.st_mtim.tv_sec) + "." +
               std::to_string(st.st_mtim.tv_nsec);
    };
    // The "-wal" file is watched as well, because a write to the catalogue can land there and
    // leave the main file as it was.
    const std::string files = stamp(db) + " " + stamp(db + "-wal");
    const std::string events = Events();

    // "--no-daemon" is the foreground start, the empty list the start as a daemon.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--no-daemon"}, std::vector<std::string>{}})
    {
        SCOPED_TRACE(args.empty() ? "daemon" : "foreground");
        // The second process writes to files of its own, which keeps its messages out of Output(),
        // the text shown when the first one fails.
        sys_Process second(TLX_RM_PATH, args, Env(), m_root + "/rm2.out", m_root + "/rm2.err");
        int status = -1;
        ASSERT_TRUE(second.Wait(c_timeout, status)) << "a second resource manager runs";
        // Status 3 sets this refusal apart from other failed starts, which end with 1 or 19 in
        // AFailedStartSaysWhyOnTheErrorStream.
        EXPECT_EQ(status, 3);
        const std::string err = sys_ReadFile(m_root + "/rm2.err");
        EXPECT_NE(err.find("tlx-rm: did not start: Another resource manager (process " +
                           std::to_string(m_rm->Pid()) + ") runs on the catalogue " + db + "."),
                  std::string::npos)
            << err;
    }
    EXPECT_EQ(stamp(db) + " " + stamp(db + "-wal"), files) << "the catalogue was written";
    EXPECT_EQ(Events(), events);
    // Still 1 from the first process: the second one never came as far as asking for background
    // recall.
    EXPECT_EQ(m_mif->m_restarts.load(), 1);
    CORBA::Object_var after = Resolve(ipc_Corba::PathRM());
    CORBA::String_var iorAfter = Orb()->object_to_string(after);
    EXPECT_STREQ(iorAfter.in(), iorBefore.in());
    // A call over the reference obtained before the second starts shows that the first process
    // still serves it.
    EXPECT_FALSE(rm->IsInventoryActive()) << "the first one answers";

    rm->Remove();
    int status = -1;
    ASSERT_TRUE(m_rm->Wait(c_timeout, status));
    EXPECT_EQ(status, 0) << Output();
    EXPECT_NE(::access(lock.c_str(), F_OK), 0) << "the lock file is left behind";
}

TEST_F(RmProcessTest, WithoutLibraryAgentsStartsAndEnds)
{
    // Env copies these when Start is called, so they have to be set before it.
    m_extraEnv = {{"TLX_OPERATION_MODE", "1"}, {"TLX_AUTOCFG_HW_DEVICES", "yes"}};
    WriteLatest();
    ServeMIF();
    Start({"--no-daemon"});
    tlx::i_ResourceManager_var rm = WaitRegistered();
    ASSERT_FALSE(CORBA::is_nil(rm)) << Output();
    // The start-up inventory runs the hardware verification first; it ends on its own.
    EXPECT_LT(rm->WaitInventoryComplete(120, 1), 120u);
    EXPECT_FALSE(rm->IsInventoryActive());
    rm->Remove();
    int status = -1;
    ASSERT_TRUE(m_rm->Wait(c_timeout, status)) << "tlx-rm did not end after Remove";
    EXPECT_EQ(status, 0) << Output();
    EXPECT_NE(Events().find("Hardware inventory started."), std::string::npos) << Events();
    EXPECT_EQ(Events().find("Backup pool"), std::string::npos) << Events();
}

// The library role policy of a started tlx-rm: "library.cfg" in its etc directory, else the
// built-in candidates.
TEST_F(RmProcessTest, AnswersLibraryRolesByItsLibraryCfg)
{
    // One row is one start: the file to write and the answers expected for the same four
    // questions.
    struct Case
    {
        const char* file; // nullptr: none
        bool acmeMaster, ideMaster, ideSlave, halvikSlave;
    };
    // With the file, only ACME "Big Box" is a master and both slave questions get no. Without it
    // the answers turn round: ACME is unknown, IDE "MULTI" is both master and slave, and Quenlar
    // "Halvik-Pont" is a slave.
    const Case cases[] = {
        {"host {\n vendor_id = ACME\n product_id = \"Big Box\"\n}\noverflow =\n", true, false,
         false, false},
        {nullptr, false, true, true, true},
    };
    WriteLatest();
    ServeMIF();
    cmn_CreatePath(m_dirs.etc, 0755);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.file != nullptr ? "with library.cfg" : "without library.cfg");
        // Removed in each round, so the second start does not read the file of the first.
        const std::string cfg = (m_dirs.etc + "library.cfg").Str();
        ::unlink(cfg.c_str());
        if (c.file != nullptr)
        {
            std::ofstream(cfg) << c.file;
        }
        // The round before registered under this name; WaitRegistered must find the entry of the
        // new process, not that one.
        Unbind(ipc_Corba::PathRM());
        Start({"--no-daemon"});
        tlx::i_ResourceManager_var rm = WaitRegistered();
        ASSERT_FALSE(CORBA::is_nil(rm)) << Output();
        auto id = [](const char* a_vendor, const char* a_product)
        {
            tlx::i_LibId_t l;
            l.vendId = a_vendor;
            l.prodId = a_product;
            return l;
        };
        EXPECT_EQ(c.acmeMaster, static_cast<bool>(rm->IsMasterLibrary(id("ACME", "Big Box"))));
        // The trailing blank makes it another product: the id has to match exactly, whichever
        // policy is in force.
        EXPECT_FALSE(rm->IsMasterLibrary(id("ACME", "Big Box ")));
        EXPECT_FALSE(rm->IsSlaveLibrary(id("ACME", "Big Box")));
        EXPECT_EQ(c.ideMaster, static_cast<bool>(rm->IsMasterLibrary(id("IDE", "MULTI"))));
        EXPECT_EQ(c.ideSlave, static_cast<bool>(rm->IsSlaveLibrary(id("IDE", "MULTI"))));
        EXPECT_EQ(c.halvikSlave,
                  static_cast<bool>(rm->IsSlaveLibrary(id("Quenlar", "Halvik-Pont"))));
        rm->Remove();
        int status = -1;
        // The next round starts on the same root and catalogue, where only one resource manager
        // may run, so this one has to be gone first.
        ASSERT_TRUE(m_rm->Wait(c_timeout, status)) << "tlx-rm did not end after Remove";
        EXPECT_EQ(status, 0) << Output();
    }
}

// Remove while start-up still waits for the management daemon: the start-up stops at its next
// step before anything it uses is shut down, and the process ends cleanly.
TEST_F(RmProcessTest, RemoveDuringStartUpEndsCleanly)
{
    WriteLatest();
    ServeMIF();
    // Set before Start, because the request may arrive as soon as the process is up. The delay
    // gives the test two seconds in which start-up is known to be waiting.
    m_mif->m_answerAfterMs = 2000;
    Start({"--no-daemon"});
    tlx::i_ResourceManager_var rm = WaitRegistered();
    ASSERT_FALSE(CORBA::is_nil(rm)) << Output();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(c_timeout);
    while (m_mif->m_restarts.load() == 0 && std::chrono::steady_clock::now() < end)
    {
        // The poll is short against the 2000 ms delay, so that most of that time is left for
        // Remove.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(m_mif->m_restarts.load(), 1);
    // Shows that the request is open when Remove is called; if it had been answered, the test
    // would say nothing about ending during start-up.
    EXPECT_EQ(m_mif->m_answered.load(), 0);
    rm->Remove();
    int status = -1;
    ASSERT_TRUE(m_rm->Wait(c_timeout, status)) << "tlx-rm did not end after Remove";
    EXPECT_EQ(status, 0) << Output();
    // A build with a sanitizer reports on the error stream under a name containing this word, for
    // example when a thread uses something already freed during shutdown.
    EXPECT_EQ(Output().find("Sanitizer"), std::string::npos) << Output();
    EXPECT_EQ(Events().find("|ERROR|"), std::string::npos) << Events();
}

TEST_F(RmProcessTest, MissingLatestFailsWithErrorEvent)
{
    Start({"--no-daemon"});
    int status = -1;
    ASSERT_TRUE(m_rm->Wait(c_timeout, status)) << "tlx-rm did not end";
    EXPECT_NE(status, 0);
    const std::string events = Events();
    EXPECT_NE(events.find("|ERROR|"), std::string::npos) << events;
    EXPECT_NE(events.find("Exiting with error: "), std::string::npos) << events;
    // The event has to name the file, not merely report that something failed.
    EXPECT_NE(events.find("latest"), std::string::npos) << events;
    // The sequence failed before the registration; the marker stays behind.
    EXPECT_THROW(Resolve(ipc_Corba::PathRM()), CosNaming::NamingContext::NotFound);
    EXPECT_EQ(::access((m_dirs.lock + "Inventory").c_str(), F_OK), 0);
}

TEST_F(RmProcessTest, ForeignFriAreaRefusesToStart)
{
    WriteLatest();
    const std::string elsewhere = m_root + "/elsewhere";
    cmn_CreatePath(elsewhere, 0755);
    cmn_CreatePath(m_dirs.tmp, 0755);
    // A symbolic link sits where the process expects its own FRI directory. Its target is an
    // ordinary directory inside the root, so the refusal is due to the link and not to a missing
    // target.
    ASSERT_EQ(::symlink(elsewhere.c_str(), (m_dirs.tmp + "fri").c_str()), 0);
    Start({"--no-daemon"});
    int status = -1;
    ASSERT_TRUE(m_rm->Wait(c_timeout, status)) << "tlx-rm did not end";
    EXPECT_NE(status, 0);
    EXPECT_NE(Events().find("Exiting with error: Could not start RM"), std::string::npos)
        << Events();
    EXPECT_NE(::access((m_dirs.lock + "Inventory").c_str(), F_OK), 0); // no start-up ran
}

TEST_F(RmProcessTest, NoNamingServiceFailsWithErrorEvent)
{
    WriteLatest();
    // Nothing is expected to answer at this loopback address, so the naming service is configured
    // but cannot be reached.
    Start({"--no-daemon"}, "corbaloc:iiop:127.0.0.1:1/NameService");
    int status = -1;
    ASSERT_TRUE(m_rm->Wait(c_timeout, status)) << "tlx-rm did not end";
    EXPECT_NE(status, 0);
    EXPECT_NE(Events().find("Exiting with error: "), std::string::npos) << Events();
}

// A start that fails says why where it was started, on standard error, with tlx-rm's status:
// also as a daemon, whose caller waits for the end of the start-up.
TEST_F(RmProcessTest, AFailedStartSaysWhyOnTheErrorStream)
{
    // prepare runs just before the start and may alter the environment it is given or the files
    // under the root; status and said are what that start must then produce.
    struct Case
    {
        const char* what;
        std::vector<std::string> args;
        std::function<void(std::map<std::string, std::string>&)> prepare;
        int status;
        std::vector<std::string> said; // on standard error
    };
    const std::string dead = "corbaloc:iiop:127.0.0.1:1/NameService";
    const Case cases[] = {
        {"daemon without a log directory",
         {},
         [&](std::map<std::string, std::string>&)
         { ASSERT_EQ(std::system(("rm -rf '" + m_dirs.log.Str() + "'").c_str()), 0); },
         19,
         {"tlx-rm: cannot start as a daemon: the log directory " + m_dirs.log.Str() +
          " does not exist"}},
        {"daemon, naming service not reachable",
         {},
         [&](std::map<std::string, std::string>& a_env) { a_env["TLX_NAMING"] = dead; },
         1,
         {"tlx-rm: did not start: No naming service reachable: TLX_NAMING=" + dead}},
        {"no naming service configured",
         {"--no-daemon"},
         [&](std::map<std::string, std::string>& a_env)
         {
             // Every source of a naming service is closed: the program's own variable, the two ORB
             // settings and, by naming a file that does not exist, the ORB's configuration file on
             // the machine running the test.
             a_env["TLX_NAMING"] = "";
             a_env["ORBInitRef"] = "";
             a_env["ORBDefaultInitRef"] = "";
             a_env["OMNIORB_CONFIG"] = m_root + "/no-omniORB.cfg";
         },
         1,
         {"tlx-rm: did not start: No naming service configured: set TLX_NAMING"}},
        {"daemon, catalogue directory not usable",
         {},
         [&](std::map<std::string, std::string>&)
         {
             // A path that ends in a slash cannot be opened as a regular file, so "/x/y/" is cut
             // to "/x/y". The file written there then blocks the directory of the same name.
             std::string db = m_dirs.db.Str();
             while (!db.empty() && db.back() == '/')
                 db.pop_back();
             std::ofstream(db) << "a file where the catalogue's directory belongs\n";
         },
         1,
         {"tlx-rm: did not start: Could not start RM: the catalogue "}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // The root is quoted but the star is not, so the shell expands it: the contents go, with
        // whatever the previous case left, and the root itself stays.
        ASSERT_EQ(std::system(("rm -rf '" + m_root + "'/*").c_str()), 0);
        for (const cmn_Path* p : {&m_dirs.log, &m_dirs.dbg, &m_dirs.cfgSys, &m_dirs.diskbuf})
            cmn_CreatePath(*p, 0755);
        WriteLatest();
        auto env = Env();
        // Runs after the directories and the configuration are in place, so each case starts from
        // a usable set and breaks one thing. The first one removes the log directory that was just
        // created.
        c.prepare(env);
        // Start is not used because it builds its own environment; this one carries the changes
        // made by prepare.
        m_rm = std::make_unique<sys_Process>(TLX_RM_PATH, c.args, env, m_root + "/rm.out",
                                             m_root + "/rm.err");
        int status = -1;
        ASSERT_TRUE(m_rm->Wait(c_timeout, status)) << "tlx-rm did not end";
        EXPECT_EQ(status, c.status) << Output();
        const std::string err = sys_ReadFile(m_root + "/rm.err");
        for (const std::string& s : c.said)
            EXPECT_NE(err.find(s), std::string::npos) << err;
        // The reason must be given in words, not as the name of a CORBA system exception.
        EXPECT_EQ(err.find("NO_RESOURCES"), std::string::npos) << err;
    }
}

// The catalogue over the wire: built through the interface alone, read back, and a removed
// record is not found any more; a failed call (over-long text) changes nothing.
TEST_F(RmProcessTest, CatalogueBuiltThroughTheInterfaceReadsBack)
{
    WriteLatest();
    ServeMIF();
    Start({"--no-daemon"});
    tlx::i_ResourceManager_var rm = WaitRegistered();
    ASSERT_FALSE(CORBA::is_nil(rm)) << Output();

    sys_SeedCatalogue(rm);
    std::ostringstream out;
    EXPECT_TRUE(sys_CheckCatalogue(rm, out)) << out.str();

    tlx::i_Medium_t_var m = rm->SelectMedium("DEMO02L6");
    EXPECT_EQ(m->numOfVolumes, 2u);
    // The seeded medium has two volumes and only number 2 is taken off, so RemoveMedium is called
    // on a medium that still has one.
    rm->RemoveMediumVol("DEMO02L6", 2);
    rm->RemoveMedium("DEMO02L6");
    try
    {
        tlx::i_Medium_t_var gone = rm->SelectMedium("DEMO02L6");
        ADD_FAILURE() << "removed medium still selected";
    }
    catch (const tlx::i_ZynException& e)
    {
        EXPECT_EQ(e.errorCode, 100);
    }
    // Bad input is refused with 4 before anything is written.
    tlx::i_Medium_t utf8{};
    // A hex escape takes in every hex digit that follows it. In these barcodes the next character
    // is a letter such as N or L, which ends the escape; one from A to F would become part of it.
    utf8.barcode = "M\xc3\x9cNCH1L6"; // valid UTF-8 is a barcode like any other
    rm->AddMedium(utf8);
    // Taken out again at once, so that the snapshot and the final count of media do not include
    // it.
    rm->RemoveMedium("M\xc3\x9cNCH1L6");
    // Puts the barcodes of all media, the ids and numbers of all volumes and the addresses of all
    // slots into one text, followed by the number of media in the set of DEMO01L6. Comparing two
    // such texts shows an added, lost or altered key without knowing which call caused it.
    const auto snapshot = [&]
    {
        std::ostringstream o;
        tlx::i_MediumSeq_t_var all = rm->SelectAllMedia();
        for (CORBA::ULong i = 0; i < all->length(); ++i)
            o << all[i].barcode.in() << "/" << all[i].barcode2.in() << " ";
        tlx::i_MediumVolSeq_t_var vols = rm->SelectAllMediumVol();
        for (CORBA::ULong i = 0; i < vols->length(); ++i)
            o << vols[i].medVolId.in() << ":" << vols[i].medVolNr << " ";
        tlx::i_SlotSeq_t_var slots = rm->SelectAllSlots();
        for (CORBA::ULong i = 0; i < slots->length(); ++i)
            o << slots[i].libraryName.in() << ":" << slots[i].slotAddr.in() << " ";
        tlx::i_Medium_t_var first = rm->SelectMedium("DEMO01L6");
        tlx::i_MediumSeq_t_var inSet =
            rm->SelectMediumByMediaSetKey(static_cast<tlx::i_DBKey_t>(first->mediaSetKey));
        o << inSet->length();
        return o.str();
    };
    const std::string before = snapshot();
    const auto addMedium = [&](const char* a_bc, const char* a_bc2)
    {
        tlx::i_Medium_t n{};
        n.barcode = a_bc;
        n.barcode2 = a_bc2;
        rm->AddMedium(n);
    };
    const auto addVol = [&](CORBA::Long a_nr)
    {
        tlx::i_MediumVol_t v{};
        v.mediumBarcode = "DEMO03L6";
        v.medVolNr = a_nr;
        // The id is made from the number, as in "DEMO03L6-0". Assigning a const char* copies the
        // text, so the temporary string may go at the end of the statement.
        v.medVolId = ("DEMO03L6-" + std::to_string(a_nr)).c_str();
        rm->AddMediumVol(v);
    };
    // Starts from the stored record and changes only the second barcode, so a refusal can come
    // from nothing else. The assignment from stored.in() makes a full copy.
    const auto updateMedium = [&](const char* a_bc2)
    {
        tlx::i_Medium_t_var stored = rm->SelectMedium("DEMO03L6");
        tlx::i_Medium_t changed = stored.in();
        changed.barcode2 = a_bc2;
        rm->UpdateMedium(changed);
    };
    // Each entry is a label for the failure message and a call with one thing wrong. Compare
    // "truncated sequence", which ends after \xc3, with the accepted barcode above, where \xc3 is
    // followed by \x9c.
    const std::vector<std::pair<const char*, std::function<void()>>> bad = {
        {"control byte", [&] { addMedium("BAD\x01L6", ""); }},
        {"line feed", [&] { addMedium("BAD\nL6", ""); }},
        {"DEL", [&] { addMedium("BAD\x7fL6", ""); }},
        {"stray continuation byte", [&] { addMedium("BAD\x80L6", ""); }},
        {"truncated sequence", [&] { addMedium("BAD\xc3", ""); }},
        {"overlong form", [&] { addMedium("BAD\xc0\xafL6", ""); }},
        {"surrogate", [&] { addMedium("BAD\xed\xa0\x80L6", ""); }},
        {"second barcode", [&] { addMedium("GOOD01L6", "B2\x02"); }},
        {"updated second barcode", [&] { updateMedium("B2\x1b"); }},
        {"changed barcode",
         [&]
         {
             // The record passed in is the valid stored one; the control byte is in the new
             // barcode alone.
             tlx::i_Medium_t_var stored = rm->SelectMedium("DEMO03L6");
             rm->ChangeMediumBarcodes(stored.in(), "NEW\x1bL6", "");
         }},
        {"media set barcode",
         [&]
         {
             tlx::i_MediaSet_t set{};
             set.barcode = "SET\x01";
             rm->AddMediaSet(set);
         }},
        {"volume 0", [&] { addVol(0); }},
        {"volume -1", [&] { addVol(-1); }},
        {"volume minimum", [&] { addVol(std::numeric_limits<CORBA::Long>::min()); }},
        {"slot without library",
         [&]
         {
             tlx::i_Slot_t sl{};
             sl.libraryName = "";
             sl.slotAddr = "5000";
             sl.slotType = 2;
             rm->AddSlot(sl);
         }},
    };
    for (const auto& b : bad)
    {
        // A call that is accepted leaves -1 and fails the check as much as a wrong code does.
        // Exceptions of other types are not caught here and fail the test.
        int code = -1;
        try
        {
            b.second();
        }
        catch (const tlx::i_ZynException& e)
        {
            code = e.errorCode;
        }
        EXPECT_EQ(code, 4) << b.first;
    }
    // Compared once after all the calls, so a single refused call that still wrote one of these
    // keys is enough to fail.
    EXPECT_EQ(snapshot(), before);

    tlx::i_Medium_t big{};
    const std::string longBarcode(5000, 'B');
    big.barcode = longBarcode.c_str();
    EXPECT_THROW(rm->AddMedium(big), tlx::i_ZynException);
    tlx::i_MediumSeq_t_var media = rm->SelectAllMedia();
    // DEMO02L6 was removed above, which leaves DEMO01L6 and DEMO03L6; the over-long barcode has
    // added nothing.
    EXPECT_EQ(media->length(), 2u);

    rm->Remove();
    int status = -1;
    ASSERT_TRUE(m_rm->Wait(c_timeout, status)) << "tlx-rm did not end after Remove";
    EXPECT_EQ(status, 0);
}

// tlx-rm killed while a job holds a disk-buffer reservation, started again on the same catalogue:
// the space stays the job's until its release, also for the new run.
TEST_F(RmProcessTest, ADiskBufferReservationOutlivesAKill)
{
    WriteLatest();
    ServeMIF();
    Start({"--no-daemon"});
    tlx::i_ResourceManager_var rm = WaitRegistered();
    ASSERT_FALSE(CORBA::is_nil(rm)) << Output();
    // Five eighths of the buffer (95 % of its file system less what is in use): a migration of it
    // fits the empty buffer, two of them do not, also when the use moves a little meanwhile.
    struct statvfs vfs
    {
    };
    ASSERT_EQ(::statvfs(m_dirs.diskbuf.Str().c_str(), &vfs), 0);
    // The block count is in units of f_frsize. Widening it before the multiplication keeps a large
    // file system from overflowing a narrower type.
    const uint64_t total = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
    const uint64_t used = total - static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    // Dividing before multiplying avoids overflow, and the comparison keeps the unsigned
    // difference from wrapping when more than 95 % is in use. A total of 1000 with 200 in use
    // gives 950 - 200 = 750.
    const uint64_t cap = total / 100 * 95 > used ? total / 100 * 95 - used : 0;
    // With a cap of 750 this is 93 * 5 = 465: one such request fits, while two need 930 and do
    // not.
    const uint64_t part = cap / 8 * 5;
    // A trial by job 1 shows whether the space can be had at all; if it cannot, the case is
    // skipped, since a later refusal would prove nothing.
    if (part == 0 || !rm->ReserveDiskBuffer(1, part, tlx::job_MIGRATION))
        GTEST_SKIP() << "the disk-buffer file system is too full for the case";
    rm->ReleaseDiskBuffer(1, part);
    // Job 2 holds the space from here on and gives nothing back before the process is killed, so
    // the new run can know of it only from what was stored.
    ASSERT_TRUE(rm->ReserveDiskBuffer(2, part, tlx::job_RECALL));
    m_rm->Kill();

    Start({"--no-daemon"});
    // The old reference belongs to the killed process; the assignment releases it and takes the
    // one of the new run.
    rm = WaitRegistered();
    ASSERT_FALSE(CORBA::is_nil(rm)) << Output();
    // The new run has granted nothing itself. It can refuse only by counting what job 2 holds: 465
    // + 465 is more than 750 in the example above.
    EXPECT_FALSE(rm->ReserveDiskBuffer(3, part, tlx::job_MIGRATION))
        << "granted the space the killed run's job holds";
    // The release goes to a process that never granted the reservation, with the same job and
    // size. The same request by job 3 must succeed directly afterwards.
    rm->ReleaseDiskBuffer(2, part);
    EXPECT_TRUE(rm->ReserveDiskBuffer(3, part, tlx::job_MIGRATION));
    rm->ReleaseDiskBuffer(3, part);
    rm->Remove();
    int status = -1;
    ASSERT_TRUE(m_rm->Wait(c_timeout, status)) << Output();
    EXPECT_EQ(status, 0) << Output();
}

TEST_F(RmProcessTest, DiskAndFriBuffersCountOverTheWire)
{
    WriteLatest();
    ServeMIF();
    Start({"--no-daemon"});
    tlx::i_ResourceManager_var rm = WaitRegistered();
    ASSERT_FALSE(CORBA::is_nil(rm)) << Output();

    // The budgets are the real file systems of the disk-buffer and FRI directories.
    EXPECT_TRUE(rm->ReserveDiskBuffer(1, 4096, tlx::job_RECALL));
    // A reservation of zero bytes is granted like any other, and is released below with the same
    // size.
    EXPECT_TRUE(rm->ReserveDiskBuffer(2, 0, tlx::job_MIGRATION));
    try
    {
        // The largest 64-bit value can never fit, which is an error with code 1010. Space that is
        // merely taken at the moment gives false instead, as in the test before.
        rm->ReserveDiskBuffer(3, ~0ULL, tlx::job_RECALL);
        ADD_FAILURE() << "a request beyond the file system was granted";
    }
    catch (const tlx::i_ZynException& e)
    {
        EXPECT_EQ(e.exType, tlx::et_ZYN_ERROR);
        EXPECT_EQ(e.errorCode, 1010);
    }
    try
    {
        // One byte would fit easily, so the refusal is due to the job type; it comes as an
        // internal error, unlike the one for size.
        rm->ReserveDiskBuffer(4, 1, tlx::job_BACKUP);
        ADD_FAILURE() << "a backup job reserved disk buffer";
    }
    catch (const tlx::i_ZynException& e)
    {
        EXPECT_EQ(e.exType, tlx::et_ZYN_INTERNAL_ERROR);
        EXPECT_EQ(e.errorCode, 9);
    }
    rm->ReleaseDiskBuffer(1, 4096);
    rm->ReleaseDiskBuffer(2, 0);

    // Starts as true so that the first check of it proves that the call has written it.
    CORBA::Boolean wait = true;
    EXPECT_TRUE(rm->ReserveFRIBuffer(4096, wait));
    EXPECT_FALSE(wait);
    // Here a request beyond the file system returns false and throws nothing, unlike the disk
    // buffer, and wait stays false.
    EXPECT_FALSE(rm->ReserveFRIBuffer(~0ULL, wait));
    EXPECT_FALSE(wait);
    // Only the granted 4096 bytes are given back; the refused request holds nothing.
    rm->ReleaseFRIBuffer(4096);

    rm->Remove();
    int status = -1;
    ASSERT_TRUE(m_rm->Wait(c_timeout, status)) << "tlx-rm did not end after Remove";
    EXPECT_EQ(status, 0) << Output();
    // The requests refused above are the callers' errors and must not appear as error events of
    // the process.
    EXPECT_EQ(Events().find("|ERROR|"), std::string::npos) << Events();
}

} // namespace
