// tlx-vuveded as a real process, started by the service-daemon stand-in as i_ZYNODALIF against a
// private omniNames, called over IIOP: registration, refusal of a second live daemon, a stale
// binding, a late naming service, services.cfg forms, detaching; the drive road of "Korvoline";
// the RUZ-U10 road against the simulator program tlx-ruzsim; and the ZOV-E30 road over a tgtd
// changer with two loads at once.
#include "DiduServiceFacade.h"
#include "i_lif.h"
#include "oda_backend.h"
#include "oda_paths.h"
#include "odsl_zov_target.h"
#include "peer_lif.h"
#include "peer_service.h"
#include "scsi_io.h"
#include "tgt_target.h"
#include "tlx_naming_fixture.h"

#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tlx_test_tmp.h"
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

namespace
{
const char* const ID1 = "001 CARTRIDGE0001AB";
// The host name of services.cfg as the daemon registers it: VuvHost.Example.COM in lower case,
// with "@" for each dot.
const char* const HOST = "vuvhost@example@com";

// The components from the root context down. An empty host stays in the path as an empty
// component, which ServicesFileForms relies on.
std::vector<std::string> Path(const std::string& a_host, const std::string& a_lib)
{
    return {"TLX", "mgr", a_host, "lif_" + a_lib};
}

std::string ReadFile(const std::string& a_path)
{
    // A file that cannot be opened reads as an empty string, so the polling code needs no check of
    // its own.
    std::ifstream in(a_path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Binding to port 0 lets the kernel choose a free port, and getsockname tells which. The socket is
// closed again so that the program under test can bind the number.
int FreePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

class VuvProcess : public tlx_NamingFixture
{
public:
    static void SetUpTestSuite()
    {
        tlx_NamingFixture::SetUpTestSuite();
        // Detached daemons become our children, so their exit statuses can be read.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    }

protected:
    void SetUp() override
    {
        tlx_NamingFixture::SetUp();
        m_root = tlx_TestTempDir("tlx-vuvp-");
        for (const char* d : {"/media", "/dev", "/etc/opt/tlx", "/var/opt/tlx/log/debug",
                              "/var/opt/tlx/tmp", "/var/log/sony/odaudf", "/opt/tlx/lbin", "/tmp"})
            std::filesystem::create_directories(m_root + d);
        Services("hostname = VuvHost.Example.COM\nserver = vuvserver\n");
        // Only sdb gets an entry in "/dev", so the daemon reports one drive although the backend
        // holds two.
        std::ofstream(m_root + "/dev/ODA-sdb");
        // The daemon gets the same directory in TLX_ODA_BACKEND, so what the test loads here shows
        // up there, and the daemon's mounts can be read back through this object.
        m_backend = std::make_unique<oda_Backend>(m_root + "/backend");
        m_backend->AddDrive("sdb", "DRIVE-SDB");
        m_backend->AddDrive("sdc", "DRIVE-SDC");
        m_backend->AddCartridge(ID1, 0xE2, 1000000, "1000000001");
        // SetNaming hands the program to this object, so it has to exist before that call.
        m_svc = std::make_unique<peer_Service_i>(m_script);
        SetNaming(Naming().Corbaloc());
        // Each test starts without the bindings of the ones before.
        for (const auto& path :
             {Path(HOST, "Korvoline"), Path("", "Korvoline"), Path(HOST, "Lib1")})
            Unbind(path);
    }
    void TearDown() override
    {
        for (pid_t p : Daemons())
            Stop(p);
        if (m_svc)
            m_svc->KillAll(2);
        m_svc.reset();
        // With an error code, a removal that fails does not raise out of TearDown.
        std::error_code ec;
        std::filesystem::remove_all(m_root, ec);
    }
    // The host's services.cfg; on TLS with the daemon's certificate.
    void Services(const std::string& a_text)
    {
        // Opening the stream empties the file, so a second call replaces the text of SetUp; the
        // TLS part is added again each time.
        std::ofstream(m_root + "/etc/opt/tlx/services.cfg")
            << a_text << tlx_TestTLS::Services("tlx-vuveded");
    }
    void SetNaming(const std::string& a_corbaloc, bool a_trace = true,
                   const std::vector<std::pair<std::string, std::string>>& a_env = {})
    {
        peer_Service_i::Program p;
        p.path = TLX_VUVEDED;
        // Start recognises a daemon by its trace file, so a test that turns the trace off has to
        // find the process another way.
        if (a_trace)
            p.trailingArgs = {"--dbg", "n", ".", "c"};
        // The endpoint names no port, so the ORB picks one and daemons do not compete for a
        // number. The call time-out is in milliseconds, 20 seconds here. The pause scale of 0.001
        // shrinks the daemon's pauses, so a pause of 10 seconds takes about 10 milliseconds.
        p.env = {{"TLX_ROOT", m_root},
                 {"TLX_ODA_BACKEND", m_root + "/backend"},
                 {"TLX_NAMING", a_corbaloc},
                 {"TLX_ORB_ENDPOINT", "giop:tcp:127.0.0.1:"},
                 {"TLX_CORBA_CALL_TIMEOUT", "20000"},
                 {"TLX_CORBA_PROBE_TIMEOUT", "2000"},
                 {"TLX_VUVEDED_PAUSE_SCALE", "0.001"},
                 {"TLX_MOUNT_TOOL", TLX_FAKE_MOUNT},
                 {"TLX_UMOUNT_TOOL", TLX_FAKE_UMOUNT},
                 {"TLX_EJECT_TOOL", TLX_FAKE_EJECT}};
        // Applied last, so an entry of a_env replaces the default of the same name, as the changer
        // fixture does with the pause scale.
        for (const auto& e : a_env)
            p.env[e.first] = e.second;
        p.outFile = m_root + "/vuveded.out";
        m_svc->SetProgram(tlx::i_ZYNODALIF, p);
    }
    // Daemons that wrote a trace file (their pid is in its name).
    std::set<pid_t> Daemons() const
    {
        // A trace file stays when its process has ended, so the set can also hold pids of daemons
        // that are gone. Stop copes with them because kill then fails.
        std::set<pid_t> pids;
        if (DIR* d = ::opendir((m_root + "/var/opt/tlx/log/debug").c_str()))
        {
            while (dirent* e = ::readdir(d))
            {
                unsigned pid = 0;
                if (std::sscanf(e->d_name, "tlx-oda_%u.log", &pid) == 1)
                    pids.insert(pid_t(pid));
            }
            ::closedir(d);
        }
        return pids;
    }
    // Starts the daemon through the service daemon; the detached daemon's pid.
    pid_t Start(const std::vector<std::string>& a_args)
    {
        // The pids known so far. With a first daemon running, its pid is in this set, so the loop
        // below returns only that of the second.
        const std::set<pid_t> before = Daemons();
        tlx::i_StringList_t args;
        args.length(CORBA::ULong(a_args.size()));
        // The sequence element takes over the duplicated string and frees it.
        for (std::size_t i = 0; i < a_args.size(); ++i)
            args[CORBA::ULong(i)] = CORBA::string_dup(a_args[i].c_str());
        m_svc->Execute(tlx::i_ZYNODALIF, args);
        const auto children = m_svc->Children();
        int status = -1;
        // This process is the one that forks and leaves; the daemon itself lives on under another
        // pid.
        EXPECT_TRUE(m_svc->WaitEnded(children.back().pid, 20, status));
        EXPECT_EQ(status, 0) << "the parent exits 0 after the fork";
        // 200 rounds of 50 ms: ten seconds for the trace file to appear.
        for (int i = 0; i < 200; ++i)
        {
            for (pid_t p : Daemons())
                if (!before.count(p))
                    return p;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ADD_FAILURE() << "no daemon trace file\n" << Output();
        return -1;
    }
    // Our children (as subreaper) that are daemons, running or ended.
    static std::set<pid_t> OrphanDaemons()
    {
        std::set<pid_t> pids;
        if (DIR* d = ::opendir("/proc"))
        {
            while (dirent* e = ::readdir(d))
            {
                if (!std::isdigit(static_cast<unsigned char>(e->d_name[0])))
                    continue;
                const std::string stat = ReadFile(std::string("/proc/") + e->d_name + "/stat");
                // The second field of the stat line is the program name in parentheses, and a name
                // may itself hold blanks or parentheses. Reading on from the last ")" makes the
                // state and the parent's pid the next two fields.
                const std::size_t close = stat.rfind(')');
                unsigned ppid = 0;
                char state = 0;
                // A process can end between the listing and the reading; its text is then empty
                // and it is passed over. The kernel keeps 15 characters of a name, so the 11 of
                // tlx-vuveded appear whole.
                if (stat.find("(tlx-vuveded)") == std::string::npos || close == std::string::npos ||
                    std::sscanf(stat.c_str() + close + 1, " %c %u", &state, &ppid) != 2)
                    continue;
                // A daemon whose own parent has ended is handed to this process as subreaper. An
                // ended one keeps its entry until it is waited for, so a daemon that failed
                // quickly is still found.
                if (pid_t(ppid) == ::getpid())
                    pids.insert(pid_t(std::atoi(e->d_name)));
            }
            ::closedir(d);
        }
        return pids;
    }
    // Waits for the end of a daemon (our child as subreaper); its exit status, -1 on time-out.
    int WaitExit(pid_t a_pid, int a_seconds)
    {
        for (int i = 0; i < a_seconds * 20; ++i)
        {
            int st = 0;
            // A signal is given as 128 plus its number, so SIGTERM, 15, gives 143 and cannot be
            // taken for a small exit status. The call also reaps the process, so a pid can be
            // waited for once; a second wait runs into the time-out.
            if (::waitpid(a_pid, &st, WNOHANG) == a_pid)
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return -1;
    }
    void Stop(pid_t a_pid)
    {
        // kill fails when the process no longer exists, for instance after a test has already
        // waited for its end.
        if (::kill(a_pid, SIGTERM) != 0)
            return;
        // SIGTERM gets five seconds; after that SIGKILL ends the process, and the second wait
        // reaps it.
        if (WaitExit(a_pid, 5) == -1)
        {
            ::kill(a_pid, SIGKILL);
            WaitExit(a_pid, 5);
        }
    }
    tlx::i_libsdkinterface_ptr WaitRegistered(const std::vector<std::string>& a_path,
                                              CosNaming::NamingContext_ptr a_ctx = nullptr)
    {
        // Up to 300 rounds with 100 ms between them, about 30 seconds plus the time of the calls.
        // The caller owns the returned reference and should put it into a _var.
        for (int i = 0; i < 300; ++i)
        {
            try
            {
                CORBA::Object_var o;
                if (a_ctx)
                {
                    CosNaming::Name n;
                    n.length(CORBA::ULong(a_path.size()));
                    for (std::size_t k = 0; k < a_path.size(); ++k)
                    {
                        n[CORBA::ULong(k)].id = a_path[k].c_str();
                        n[CORBA::ULong(k)].kind = "";
                    }
                    o = a_ctx->resolve(n);
                }
                else
                    o = Resolve(a_path);
                tlx::i_libsdkinterface_var lif = tlx::i_libsdkinterface::_narrow(o);
                // _non_existent calls the object itself, so a name that is bound but leads to a
                // dead process does not count as registered.
                if (!CORBA::is_nil(lif) && !lif->_non_existent())
                    return lif._retn();
            }
            catch (const CORBA::Exception&)
            {
                // not (yet) registered
            }
            catch (const std::exception&)
            {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ADD_FAILURE() << "not registered\n" << Output();
        return tlx::i_libsdkinterface::_nil();
    }
    std::string Events() const { return ReadFile(m_root + "/var/opt/tlx/log/tlx_oda.log"); }
    std::string Output() const { return ReadFile(m_root + "/vuveded.out") + Events(); }

    std::string m_root;
    std::unique_ptr<oda_Backend> m_backend;
    peer_Script m_script;
    std::unique_ptr<peer_Service_i> m_svc;
};

TEST_F(VuvProcess, KorvolineRegistersAndServesTheDriveRoadOverIIOP)
{
    // The second argument, the controller address, must be present even when it is empty.
    const pid_t pid = Start({"Korvoline", ""});
    tlx::i_libsdkinterface_var lif = WaitRegistered(Path(HOST, "Korvoline"));
    ASSERT_FALSE(CORBA::is_nil(lif));
    EXPECT_NE(
        Events().find("Korvoline Suite initialized (KVL). SDK Interface for Sony drive started."),
        std::string::npos);

    tlx::i_driveNameSeq_t_var names;
    ASSERT_EQ(lif->GetDrivename_ODA(names.out()), 0);
    ASSERT_EQ(names->length(), 1u);
    EXPECT_EQ(names[0].slotNo, 65535);
    EXPECT_STREQ(names[0].deviceName.in(), "sdb");
    EXPECT_EQ(lif->moveCartridge_ODA(3001, 1001), -1) << "no library in this mode";

    ASSERT_TRUE(m_backend->Load("sdb", ID1));
    ASSERT_EQ(lif->MountCartridgeByDriveName_ODA("/dev/sdb"), 0) << Output();
    const std::string dir = m_root + "/media/" + ID1;
    EXPECT_EQ(m_backend->Drive("sdb")->at("mountDir"), dir);
    tlx::i_ODAMediumInfo_t_var info;
    ASSERT_EQ(lif->GetODAMediumInfo("/dev/sdb", info.out()), 0);
    EXPECT_STREQ(info->serialNumber.in(), ID1);
    // The 100 bytes come back as the file size below; later the missing file proves that the
    // format erased the medium.
    std::ofstream(dir + "/file") << std::string(100, 'x');
    tlx::i_ODAFileRecordingInfo_v_t_var rec;
    ASSERT_EQ(lif->GetODAFileRecordingInfo((dir + "/file").c_str(), rec.out()), 0u);
    ASSERT_EQ(rec->length(), 1u);
    EXPECT_EQ(rec[0].fileSize, 100u);

    ASSERT_EQ(lif->FormatMedium_ODA("/dev/sdb", ID1), 0);
    EXPECT_NE(::access((dir + "/file").c_str(), F_OK), 0) << "erased";
    // Formatting ends with the cartridge mounted again, so unmounting it by its id succeeds before
    // the eject.
    EXPECT_TRUE(lif->IsCartridgeMounted_ODA("/dev/sdb"));
    EXPECT_EQ(lif->UnmountCartridgeByID_ODA(ID1), 0);
    EXPECT_TRUE(lif->EjectCartridge_ODA("/dev/sdb", false));
    EXPECT_EQ(m_backend->Drive("sdb")->at("present"), "0");

    // files of the daemon: 0644, the trace is named after the daemon's pid
    struct stat st;
    ASSERT_EQ(::stat((m_root + "/var/opt/tlx/log/tlx_oda.log").c_str(), &st), 0);
    // The mask leaves the permission bits, without the file type that st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(
        ::stat((m_root + "/var/opt/tlx/log/debug/tlx-oda_" + std::to_string(pid) + ".log").c_str(),
               &st),
        0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(VuvProcess, ASecondInstanceExits255AndTheFirstStaysReachable)
{
    const pid_t first = Start({"Korvoline", ""});
    tlx::i_libsdkinterface_var lif = WaitRegistered(Path(HOST, "Korvoline"));
    ASSERT_FALSE(CORBA::is_nil(lif));
    // The text form of the reference is kept to compare the binding before and after the second
    // start.
    CORBA::String_var ior = Orb()->object_to_string(lif);
    // This daemon writes a trace file before it gives up, which is why Start can return its pid.
    const pid_t second = Start({"Korvoline", ""});
    EXPECT_EQ(WaitExit(second, 30), 255) << Output();
    EXPECT_NE(ReadFile(m_root + "/vuveded.out").find("tlx-vuveded: did not start: "),
              std::string::npos)
        << Output();
    EXPECT_FALSE(lif->_non_existent());
    CORBA::Object_var now = Resolve(Path(HOST, "Korvoline"));
    CORBA::String_var nowIor = Orb()->object_to_string(now);
    EXPECT_STREQ(ior.in(), nowIor.in()) << "the registration stays the first daemon's";
    EXPECT_EQ(WaitExit(first, 0), -1) << "the first daemon still runs";
}

TEST_F(VuvProcess, AStaleBindingIsReplaced)
{
    // The reference is well formed, but port 1 is not expected to have a listener, so calls on it
    // fail as they would on the entry of a dead daemon.
    CORBA::Object_var stale = Orb()->string_to_object("corbaloc:iiop:127.0.0.1:1/Stale");
    Bind(Path(HOST, "Korvoline"), stale);
    Start({"Korvoline", ""});
    tlx::i_libsdkinterface_var lif = WaitRegistered(Path(HOST, "Korvoline"));
    ASSERT_FALSE(CORBA::is_nil(lif));
    tlx::i_ODADriveInfo_t_var d;
    EXPECT_EQ(lif->GetODAdriveInfo("/dev/sdb", d.out()), 0);
    // The serial number comes from the backend, so the object now bound is a working daemon.
    EXPECT_STREQ(d->serialNo.in(), "DRIVE-SDB");
}

TEST_F(VuvProcess, ANamingServiceThatStartsLateIsFound)
{
    const int port = FreePort();
    const std::string corbaloc = tlx_NamingService::CorbalocOn(port);
    // The address is given out before anything listens there; the naming service is started on the
    // same port further down.
    SetNaming(corbaloc);
    const pid_t pid = Start({"Korvoline", ""});
    // Five seconds without a naming service force the daemon to repeat its attempts.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    EXPECT_EQ(WaitExit(pid, 0), -1) << "still waiting for the naming service";
    const std::string data = m_root + "/names";
    std::filesystem::create_directories(data);
    std::string preload;
    std::vector<std::string> args = tlx_NamingService::Command(port, data, preload);
    // The pointers lead into args, which must not change until the child has called execv.
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t names = ::fork();
    // The child continues as the naming service. If execv fails, _exit ends it at once, so it
    // neither runs on into the test nor cleans up what belongs to the parent.
    if (names == 0)
    {
        if (!preload.empty())
            ::setenv("LD_PRELOAD", preload.c_str(), 1);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    CORBA::Object_var o = Orb()->string_to_object(corbaloc.c_str());
    CosNaming::NamingContext_var ctx;
    // Making the object from its address needs no server, but _narrow does and raises until one
    // answers. 100 rounds of 100 ms give the service about ten seconds.
    for (int i = 0; i < 100 && CORBA::is_nil(ctx); ++i)
    {
        try
        {
            ctx = CosNaming::NamingContext::_narrow(o);
        }
        catch (const CORBA::Exception&)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ASSERT_FALSE(CORBA::is_nil(ctx));
    // The fixture's own Resolve asks the shared naming service, where this daemon is not bound, so
    // the context is passed in.
    tlx::i_libsdkinterface_var lif = WaitRegistered(Path(HOST, "Korvoline"), ctx);
    EXPECT_FALSE(CORBA::is_nil(lif));
    Stop(pid);
    ::kill(names, SIGTERM);
    int st = 0;
    ::waitpid(names, &st, 0);
}

TEST_F(VuvProcess, ServicesFileForms)
{
    // "masterserver" missing and the host in upper case with two dots: the other tests. Here a
    // key written together with its "=" sets nothing: the host component is empty.
    Services("hostname=VuvHost.Example.COM\nserver = vuvserver\n");
    Start({"Korvoline", ""});
    tlx::i_libsdkinterface_var lif = WaitRegistered(Path("", "Korvoline"));
    EXPECT_FALSE(CORBA::is_nil(lif));
    // SetUp removed this name, so its absence shows that the daemon did not register under the
    // host as well.
    EXPECT_THROW(CORBA::Object_var o = Resolve(Path(HOST, "Korvoline")),
                 CosNaming::NamingContext::NotFound);
}

TEST_F(VuvProcess, DetachedStartAndStopByPid)
{
    const pid_t pid = Start({"Korvoline", ""});
    ASSERT_GT(pid, 0);
    ASSERT_FALSE(
        CORBA::is_nil(tlx::i_libsdkinterface_var(WaitRegistered(Path(HOST, "Korvoline")))));
    const auto children = m_svc->Children();
    ASSERT_EQ(children.size(), 1u);
    EXPECT_NE(children[0].pid, pid) << "the daemon is the fork's child";
    EXPECT_EQ(children[0].status, 0);
    // the daemon runs in its own session
    EXPECT_EQ(::getsid(pid), pid);
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    // 128 + SIGTERM says that the signal ended the process; a daemon that caught it and left would
    // give its own exit status.
    EXPECT_EQ(WaitExit(pid, 10), 128 + SIGTERM);
}

TEST_F(VuvProcess, MissingArgumentsEndStartUpWith255)
{
    // Without "--dbg" there is no trace file, so the test calls Execute itself instead of Start
    // and looks for the daemon in "/proc".
    SetNaming(Naming().Corbaloc(), false);
    tlx::i_StringList_t args;
    args.length(1);
    args[0] = CORBA::string_dup("Lib1");
    m_svc->Execute(tlx::i_ZYNODALIF, args);
    int status = -1;
    ASSERT_TRUE(m_svc->WaitEnded(m_svc->Children().back().pid, 20, status));
    // The forking parent reports success even here; the failure shows only in the exit status of
    // the detached daemon.
    EXPECT_EQ(status, 0);
    std::set<pid_t> daemons;
    // The daemon may have ended before the first look, which does no harm, since it stays listed
    // until WaitExit reaps it.
    for (int i = 0; i < 100 && daemons.empty(); ++i)
    {
        daemons = OrphanDaemons();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(daemons.size(), 1u);
    EXPECT_EQ(WaitExit(*daemons.begin(), 30), 255);
    EXPECT_NE(Events().find("Exiting because of std::exception : missing argument 2"),
              std::string::npos)
        << Output();
    // Said where it was started, too (the service daemon keeps the daemon's error stream).
    EXPECT_NE(ReadFile(m_root + "/vuveded.out")
                  .find("tlx-vuveded: did not start: missing argument 2 (controller address)"),
              std::string::npos)
        << Output();
    EXPECT_TRUE(Daemons().empty()) << "no trace without --dbg";
}

// One call from a process of its own with certificate a_cert ("" none, "plain" no TLS at all).
std::string CallAs(const std::string& a_root, const std::string& a_ior, const std::string& a_cert,
                   const std::string& a_op)
{
    // The shell gets the program, the reference and the TLS options in single quotes, so these
    // must not contain one.
    std::string cmd = std::string("'") + TLX_VUV_CALLER + "' '" + a_ior + "' " + a_op;
    if (a_cert != "plain")
        for (const std::string& a : tlx_TestTLS::OrbArgs(a_cert))
            cmd += " '" + a + "'";
    const std::string out = a_root + "/call.out";
    // The calling program has to exit with 0 for a refused call too; the outcome is the last line
    // it prints.
    EXPECT_EQ(std::system((cmd + " >'" + out + "' 2>&1").c_str()), 0) << ReadFile(out);
    std::string got = ReadFile(out);
    while (!got.empty() && got.back() == '\n')
        got.pop_back();
    // Trailing line ends are gone by now, so the text after the last remaining one is the answer:
    // "note\nanswered: 0\n" gives "answered: 0". With a single line the whole text is taken.
    return got.substr(got.rfind('\n') == std::string::npos ? 0 : got.rfind('\n') + 1);
}

// On TLS the caller certificate's role decides per operation: robot moves, mounting, unmounting,
// ejecting and formatting only by the resource manager and the back-end agents, reads by every
// role; a certificate of another authority, none and plain IIOP do not get through.
TEST_F(VuvProcess, OnTLSTheCallersRoleDecidesPerOperation)
{
    if (!tlx_TestTLS::On())
        GTEST_SKIP() << "runs with TLX_TEST_TLS";
    const int port = FreePort();
    // A port known in advance, because the Python client further down connects by number and
    // cannot read the object reference.
    SetNaming(Naming().Corbaloc(), true,
              {{"TLX_ORB_ENDPOINT", "giop:tcp:127.0.0.1:" + std::to_string(port)}});
    Start({"Korvoline", ""});
    tlx::i_libsdkinterface_var lif = WaitRegistered(Path(HOST, "Korvoline"));
    ASSERT_FALSE(CORBA::is_nil(lif));
    const std::string ior = CORBA::String_var(Orb()->object_to_string(lif)).in();
    // The calls that are let through need a cartridge to mount, unmount and eject.
    ASSERT_TRUE(m_backend->Load("sdb", ID1));
    struct Case
    {
        const char* cert;
        const char* op;
        const char* answer;
    };
    // The order matters: the refused calls must leave the cartridge alone, and the served ones
    // build on each other, from the mount over the unmount to the eject. "answered: -1" counts as
    // served, since the call got past the role check.
    const Case cases[] = {
        {"job", "moveCartridge_ODA", "broker: NO_PERMISSION"},
        {"management", "MountCartridgeByDriveName_ODA", "broker: NO_PERMISSION"},
        {"library-agent", "FormatMedium_ODA", "broker: NO_PERMISSION"},
        {"service", "UnmountCartridge_ODA", "broker: NO_PERMISSION"},
        {"cloud-agent", "EjectCartridge_ODA", "broker: NO_PERMISSION"},
        {"unnamed", "GetDrivename_ODA", "broker: NO_PERMISSION"},
        {"job", "GetDrivename_ODA", "answered: 0"},
        {"tlx-rm", "moveCartridge_ODA", "answered: -1"}, // served: no library in this mode
        {"tlx-bea", "MountCartridgeByDriveName_ODA", "answered: 0"},
        {"tlx-bea", "UnmountCartridge_ODA", "answered: 0"},
        {"tlx-rm", "EjectCartridge_ODA", "answered: 1"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(CallAs(m_root, ior, c.cert, c.op), c.answer) << c.cert << " " << c.op;
        // A caller without a system role has no role to name, so its refusal is logged with a text
        // of its own.
        const std::string refused =
            c.cert == std::string("unnamed")
                ? std::string("A caller without a certificate of a system role")
                : std::string("The role ") + c.cert + " may not call " + c.op;
        if (std::string(c.answer) == "broker: NO_PERMISSION")
        {
            EXPECT_NE(Events().find(refused), std::string::npos) << Events();
        }
    }
    EXPECT_EQ(m_backend->Drive("sdb")->at("present"), "0") << "ejected by tlx-rm's call";
    // Callers that get no connection at all: another authority, plain IIOP, and a TLS client
    // without a certificate (omniORB makes none, so Python's TLS client knocks).
    for (const char* cert : {"other", "plain"})
    {
        const std::string got = CallAs(m_root, ior, cert, "GetDrivename_ODA");
        // Either exception will do, depending on whether the connection fails while it is set up
        // or breaks afterwards.
        EXPECT_TRUE(got == "broker: TRANSIENT" || got == "broker: COMM_FAILURE")
            << "certificate \"" << cert << "\": " << got;
    }
    const std::string knock = m_root + "/knock.out";
    // The client checks the server against the test authority but presents no certificate. In TLS
    // 1.3 its side of the handshake can finish before the server rejects it, so it also sends the
    // start of a GIOP message and waits for a reply; the rejection then shows as an error or as a
    // closed connection.
    const std::string py =
        "import socket, ssl, sys\n"
        "c = ssl.create_default_context(cafile=sys.argv[1]); c.check_hostname = False\n"
        "try:\n"
        "    s = c.wrap_socket(socket.create_connection(('127.0.0.1', int(sys.argv[2]))))\n"
        "    s.sendall(b'GIOP\\x01\\x02\\x01\\x00\\x00\\x00\\x00\\x00')\n"
        "    print('answered' if s.recv(100) else 'closed')\n"
        "except (ssl.SSLError, OSError) as e:\n"
        "    print('refused', e)\n";
    std::ofstream(m_root + "/knock.py") << py;
    // The script catches refusals itself and exits with 0, so another status means that it did not
    // run properly.
    ASSERT_EQ(std::system(("python3 '" + m_root + "/knock.py' '" + tlx_TestTLS::Dir() +
                           "/ca.pem' " + std::to_string(port) + " >'" + knock + "' 2>&1")
                              .c_str()),
              0)
        << ReadFile(knock);
    const std::string knocked = ReadFile(knock);
    // rfind with position 0 tests the beginning of the text.
    EXPECT_TRUE(knocked.rfind("refused", 0) == 0 || knocked.rfind("closed", 0) == 0) << knocked;
    tlx::i_driveNameSeq_t_var names;
    EXPECT_EQ(lif->GetDrivename_ODA(names.out()), 0) << "the daemon serves on";
}

// On TLS the daemon calls no peer whose certificate names another role: a live object of the
// resource manager's role bound at its naming entry is not asked whether it lives, and the entry
// becomes the daemon's.
TEST_F(VuvProcess, OnTLSAnEntryHeldByAnotherRoleIsNotTrusted)
{
    if (!tlx_TestTLS::On())
        GTEST_SKIP() << "runs with TLX_TEST_TLS";
    auto* rogue = new peer_LIF_i();
    PortableServer::ObjectId_var id = RootPoa()->activate_object(rogue);
    // Activation gave the POA a reference of its own, so the creator's is dropped and the object
    // lives until it is deactivated.
    rogue->_remove_ref();
    CORBA::Object_var rogueRef = RootPoa()->id_to_reference(id);
    Bind(Path(HOST, "Korvoline"), rogueRef);
    Start({"Korvoline", ""});
    // The bound object is alive, so WaitRegistered alone could accept it. The loop first waits,
    // for about 30 seconds at most, until the entry leads elsewhere.
    for (int i = 0; i < 300; ++i)
    {
        CORBA::Object_var now = Resolve(Path(HOST, "Korvoline"));
        if (!now->_is_equivalent(rogueRef))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    tlx::i_libsdkinterface_var lif = WaitRegistered(Path(HOST, "Korvoline"));
    ASSERT_FALSE(CORBA::is_nil(lif));
    EXPECT_FALSE(CORBA::Object_var(Resolve(Path(HOST, "Korvoline")))->_is_equivalent(rogueRef));
    EXPECT_NE(Events().find("its certificate names the role \"tlx-rm\", not tlx-vuveded"),
              std::string::npos)
        << Output();
    // The POA belongs to the whole test program, so the object is taken out of it again.
    RootPoa()->deactivate_object(id);
}

// The RUZ-U10 road against the simulator program: slots, a load with mount.
class VuvRuzProcess : public VuvProcess
{
protected:
    void SetUp() override
    {
        VuvProcess::SetUp();
        // With this entry "/dev" lists two drives, and the daemon reports both.
        std::ofstream(m_root + "/dev/ODA-sdc");
        // One pipe becomes the simulator's standard input, the other its standard output.
        int in[2], out[2];
        ASSERT_EQ(::pipe(in), 0);
        ASSERT_EQ(::pipe(out), 0);
        m_sim = ::fork();
        if (m_sim == 0)
        {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            ::setenv("TLX_ODA_BACKEND", (m_root + "/backend").c_str(), 1);
            ::setenv("TLX_ROOT", m_root.c_str(), 1);
            // Bin A01 starts with the cartridge; the test finds it in slot 3001, the first storage
            // slot.
            std::string b1 = std::string("A01=") + ID1;
            const char* argv[] = {TLX_RUZSIM, "--drive1", "sdc",      "--drive2",
                                  "sdb",      "--bin",    b1.c_str(), nullptr};
            ::execv(TLX_RUZSIM, const_cast<char**>(argv));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        // This end stays open during the test. TearDown closes it, and the end of its input is
        // what lets the simulator finish.
        m_simIn = in[1];
        char line[64] = {0};
        std::size_t got = 0;
        // Read byte by byte up to the line end, which waits until the simulator has printed its
        // port. At most 63 bytes are stored, so the zeroed buffer still ends the string for
        // sscanf; a simulator that dies early ends the loop through the failing read.
        while (got < sizeof line - 1 && ::read(out[0], line + got, 1) == 1 && line[got] != '\n')
            ++got;
        ::close(out[0]);
        unsigned port = 0;
        ASSERT_EQ(std::sscanf(line, "port %u", &port), 1) << line;
        m_address = "127.0.0.1:" + std::to_string(port);
        // the drive mapping is known: slot 1001 is sdc, 1002 sdb
        ::setenv("TLX_ROOT", m_root.c_str(), 1);
        // The cache is written by this process, so TLX_ROOT is set for just this step. Index 0
        // belongs to slot 1001 and index 1 to slot 1002.
        Didu::L10DriveMappingCache c;
        c.devName[0] = "sdc";
        c.devSerialNumber[0] = "DRIVE-SDC";
        c.devName[1] = "sdb";
        c.devSerialNumber[1] = "DRIVE-SDB";
        EXPECT_TRUE(c.WriteDriveCache());
        ::unsetenv("TLX_ROOT");
    }
    void TearDown() override
    {
        // The daemon is stopped first, while its controller still answers.
        VuvProcess::TearDown();
        // When SetUp stopped before the fork, the pid is still -1 and there is nothing to close or
        // wait for.
        if (m_sim > 0)
        {
            ::close(m_simIn);
            int st = 0;
            ::waitpid(m_sim, &st, 0);
        }
    }
    pid_t m_sim = -1;
    int m_simIn = -1;
    std::string m_address;
};

TEST_F(VuvRuzProcess, SlotsAndALoadWithMount)
{
    // The same library name with an address leads to the RUZ-U10 road; the changer test passes an
    // empty address instead.
    Start({"Lib1", m_address});
    tlx::i_libsdkinterface_var lif = WaitRegistered(Path(HOST, "Lib1"));
    ASSERT_FALSE(CORBA::is_nil(lif));
    tlx::i_SlotConfig_t c{};
    ASSERT_EQ(lif->GetLibSlotConfig_ODA(c), 0);
    EXPECT_EQ(c.storageSlotSlotNo, 3001);
    EXPECT_EQ(c.driveSlotCounts, 2);
    tlx::i_SlotStatusSeq_t_var slots;
    ASSERT_EQ(lif->GetLibSlots_ODA(3001, 10, slots.out(), false, 0), 0);
    ASSERT_EQ(slots->length(), 10u);
    EXPECT_STREQ(slots[0].VolumeSerialNo.in(), ID1);
    ASSERT_EQ(lif->moveCartridge_ODA(3001, 1001), 0) << Output();
    // The daemon mounted the cartridge as part of the move; the test made no mount call.
    EXPECT_EQ(m_backend->Drive("sdc")->at("mountDir"), m_root + "/media/" + ID1);
    tlx::i_driveNameSeq_t_var names;
    ASSERT_EQ(lif->GetDrivename_ODA(names.out()), 0);
    ASSERT_EQ(names->length(), 2u);
    // The first name is the drive of slot 1001, so the list does not follow the alphabet.
    EXPECT_STREQ(names[0].deviceName.in(), "sdc");
    EXPECT_EQ(lif->moveCartridge_ODA(1001, 3001), 0);
    EXPECT_NE(Events().find("ODS L10"), std::string::npos);
}

// The ZOV-E30 road: the daemon over a tgtd medium changer whose drives are two removable disk
// LUNs, named to the daemon by a device-table file. The drive backend follows the LUNs: a drive
// holds its cartridge while its LUN reports a medium.
class VuvZovProcess : public VuvProcess
{
protected:
    // 19 characters like ID1 but another value, so the two cartridges get separate mount
    // directories.
    static constexpr const char* ID3 = "001 CARTRIDGE0003EF";

    void SetUp() override
    {
        VuvProcess::SetUp();
        // A skip in the base class only leaves the base's SetUp, so it has to be checked again
        // here.
        if (IsSkipped())
            return;
        std::string why;
        if (!m_tgt.Start(&why))
            GTEST_SKIP() << "tgtd cannot start: " << why;
        Didu::L30DeviceTable table;
        m_tid = odsl_test::AddZovLibrary(m_tgt, "zovp", table);
        // The daemon is another process and cannot see a table in this one's memory, so it is
        // written to a file whose path goes into the environment.
        odsl_test::WriteDeviceTable(table, m_root + "/devices.table");
        // Element 1001 is LUN 1 (sdc), 1002 is LUN 2 (sdb).
        m_backend = std::make_unique<oda_Backend>(m_root + "/backend");
        m_backend->AddDrive("sdc", "DRV0000001", "ODS-D77F");
        m_backend->AddDrive("sdb", "DRV0000002", "ODS-D77F");
        m_backend->AddCartridge(ID1, 0xE2, 1000000, "CART01");
        m_backend->AddCartridge(ID3, 0xE2, 1000000, "CART03");
        // Real pauses (scale 1): the fixed pauses of a move are 1 s and more, so two moves started
        // together run side by side for seconds.
        SetNaming(Naming().Corbaloc(), true,
                  {{"TLX_VUVEDED_PAUSE_SCALE", "1"},
                   {"TLX_L30_DEVICE_TABLE", m_root + "/devices.table"}});
        // Started last, because the thread uses the target, its id and the backend that are set
        // above.
        m_follow = std::thread([this] { Follow(); });
    }
    void TearDown() override
    {
        // The follower goes first, since it works on the backend and the target that are taken
        // down next. After a skipped SetUp there is no thread, hence the joinable check.
        m_stop = true;
        if (m_follow.joinable())
            m_follow.join();
        VuvProcess::TearDown();
        m_tgt.Stop();
    }
    // Loads and unloads the backend's drives as their LUNs gain and lose the medium.
    void Follow()
    {
        struct Lun
        {
            int lun;
            const char* drive;
            const char* id;
            // The state seen in the last round, so that only a change loads or unloads the drive.
            bool present;
        } luns[] = {{1, "sdc", ID1, false}, {2, "sdb", ID3, false}};
        std::vector<std::unique_ptr<scsi_IO>> io;
        for (const Lun& l : luns)
        {
            io.push_back(std::make_unique<scsi_IO>(m_tgt.URL(m_tid, l.lun), false, false));
            io.back()->Open(false);
        }
        while (!m_stop)
        {
            for (std::size_t i = 0; i < 2; ++i)
            {
                bool now = false;
                try
                {
                    // A SCSI unit can answer the first command after a medium change with a unit
                    // attention instead of "ready". The second try keeps this from looking like a
                    // missing medium.
                    now = io[i]->TestUnitReady(false) || io[i]->TestUnitReady(false);
                }
                catch (const std::exception&)
                {
                    // A failed query says nothing about the medium, so the last known state is
                    // kept and the next round asks again.
                    continue;
                }
                if (now && !luns[i].present)
                    m_backend->Load(luns[i].drive, luns[i].id);
                else if (!now && luns[i].present)
                    m_backend->Unload(luns[i].drive);
                luns[i].present = now;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    // Both moves at once, each from its own thread (its own IIOP connection).
    std::pair<CORBA::Long, CORBA::Long> Both(tlx::i_libsdkinterface_ptr a_lif, CORBA::UShort a_s1,
                                             CORBA::UShort a_d1, const char* a_id1,
                                             CORBA::UShort a_s2, CORBA::UShort a_d2,
                                             const char* a_id2)
    {
        // The second thread gets a reference of its own. It is declared before the future, whose
        // destructor waits for the thread, so it outlives the call even if the first move raises.
        tlx::i_libsdkinterface_var lif2 = tlx::i_libsdkinterface::_duplicate(a_lif);
        auto second = std::async(std::launch::async,
                                 [&] { return lif2->moveL30Cartridge_ODA(a_s2, a_d2, a_id2); });
        const CORBA::Long first = a_lif->moveL30Cartridge_ODA(a_s1, a_d1, a_id1);
        return {first, second.get()};
    }
    // The library client's log of the daemon (all its daily files).
    std::string ClientLog() const
    {
        std::string text;
        for (auto it = std::filesystem::directory_iterator(m_root + "/var/log/sony/odaudf");
             it != std::filesystem::directory_iterator(); ++it)
            text += ReadFile(it->path().string());
        return text;
    }
    std::size_t MediaEntries() const
    {
        std::size_t n = 0;
        for (auto it = std::filesystem::directory_iterator(m_root + "/media");
             it != std::filesystem::directory_iterator(); ++it)
            ++n;
        return n;
    }

    tgt_Target m_tgt;
    int m_tid = 0;
    // Atomic because the test's thread sets it while the follower reads it.
    std::atomic<bool> m_stop{false};
    std::thread m_follow;
};

TEST_F(VuvZovProcess, TwoLoadsAtOnceMountEachCartridgeOnItsOwnDirectory)
{
    Start({"Lib1", ""});
    tlx::i_libsdkinterface_var lif = WaitRegistered(Path(HOST, "Lib1"));
    ASSERT_FALSE(CORBA::is_nil(lif));
    // A move with real pauses takes longer than the fixture's 20-second call time-out.
    omniORB::setClientCallTimeout(lif, 300000);
    tlx::i_driveNameSeq_t_var map;
    ASSERT_EQ(lif->GetL30DeviceMap(map.out(), 2), 0) << Output();
    ASSERT_EQ(map->length(), 2u);

    const auto loads = Both(lif, 3001, 1001, ID1, 3003, 1002, ID3);
    EXPECT_EQ(loads.first, 0) << Output();
    EXPECT_EQ(loads.second, 0) << Output();
    // The two moves overlapped: both had started before the first one ended.
    const std::string log = ClientLog();
    // This is the result line of whichever move ended first. A start line that is missing gives
    // npos, the largest value, so the comparisons below fail for it too.
    const std::size_t firstEnd = log.find("Latest operation result is");
    ASSERT_NE(firstEnd, std::string::npos) << log;
    EXPECT_LT(log.find("L30 moveCartridge: from:3001 ==> to:1001"), firstEnd);
    EXPECT_LT(log.find("L30 moveCartridge: from:3003 ==> to:1002"), firstEnd);
    const std::string dir1 = m_root + "/media/" + ID1, dir3 = m_root + "/media/" + ID3;
    EXPECT_EQ(m_backend->Drive("sdc")->at("mountDir"), dir1);
    EXPECT_EQ(m_backend->Drive("sdb")->at("mountDir"), dir3);
    // Checked apart from the mount directories, so a cartridge in the wrong drive would show as
    // well.
    EXPECT_EQ(m_backend->Drive("sdc")->at("cartridge"), ID1);
    EXPECT_EQ(m_backend->Drive("sdb")->at("cartridge"), ID3);

    const auto unloads = Both(lif, 1001, 3001, ID1, 1002, 3003, ID3);
    EXPECT_EQ(unloads.first, 0) << Output();
    EXPECT_EQ(unloads.second, 0) << Output();
    // Home (each move checked its destination full and its source empty): the drives hold
    // nothing, and nothing is mounted.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The half second before this gave the follower about five rounds to notice the empty LUNs and
    // unload the backend's drives.
    EXPECT_EQ(m_backend->Drive("sdc")->at("cartridge"), "");
    EXPECT_EQ(m_backend->Drive("sdb")->at("cartridge"), "");
    EXPECT_EQ(m_backend->Drive("sdc")->at("mountDir"), "");
    EXPECT_EQ(m_backend->Drive("sdb")->at("mountDir"), "");
    // The same question from the other side: no drive at all may still claim the directory.
    EXPECT_EQ(m_backend->DriveMountedOn(dir1), "");
    EXPECT_EQ(m_backend->DriveMountedOn(dir3), "");
    EXPECT_EQ(MediaEntries(), 0u) << "no mount directory left";
}
} // namespace
