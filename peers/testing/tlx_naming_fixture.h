// A private omniNames for tests: started on a free loopback port with its own data directory,
// stopped (and its directory removed) at the end.
#ifndef TLX_NAMING_FIXTURE_H
#define TLX_NAMING_FIXTURE_H

#include <omniORB4/CORBA.h>

#include <gtest/gtest.h>

#include <string>
#include <sys/types.h>
#include <vector>

// Mutual TLS for process tests: TLX_TEST_TLS=<role> (or Use(role) before the first naming
// service) runs the naming services of this process on SSL and this process's broker with the
// certificate of that role. The certificates (one per role, named after it; "other", a tlx-rm
// certificate of another authority; "unnamed", one of the authority naming no role) are made with
// openssl at the first use and removed at the end of the process; the processes it starts find
// them through TLX_TEST_TLS_DIR.
class tlx_TestTLS
{
public:
    static bool On();
    static void Use(const std::string& a_role);
    // The role this process's broker runs with ("" without TLS).
    static std::string Role();
    // The directory of the certificates: ca.pem, other-ca.pem, <name>.pem.
    static std::string Dir();
    static std::string Cert(const std::string& a_name) { return Dir() + "/" + a_name + ".pem"; }
    // The services.cfg lines of a host root whose programs run with certificate a_name and whose
    // daemons with their roles' (rm_tls_key_file ...); "" without TLS.
    static std::string Services(const std::string& a_name);
    // The broker arguments of a process running with certificate a_name ("" for none) on SSL.
    static std::vector<std::string> OrbArgs(const std::string& a_name);
    // omniORB's SSL transport, for programs that do not link it (LD_PRELOAD).
    static std::string TransportLibrary();
};

// One omniNames process, owned by this object. The constructor returns once the service accepts
// connections and has made its root context, and throws std::runtime_error when it cannot be
// started.
class tlx_NamingService
{
public:
    tlx_NamingService();
    ~tlx_NamingService();
    tlx_NamingService(const tlx_NamingService&) = delete;
    tlx_NamingService& operator=(const tlx_NamingService&) = delete;

    int Port() const { return m_port; }
    // "corbaloc:iiop:127.0.0.1:PORT/NameService" ("ssliop" on TLS)
    std::string Corbaloc() const;
    static std::string CorbalocOn(int a_port);
    // How to run omniNames on a_port with a_dataDir: its arguments (the program first) and the
    // environment it needs besides this process's ("" when none).
    static std::vector<std::string> Command(int a_port, const std::string& a_dataDir,
                                            std::string& a_preload);
    // "NameService=corbaloc:iiop:127.0.0.1:PORT/NameService", the value of -ORBInitRef.
    std::string InitRef() const;
    // Directory of the service's data and log files.
    const std::string& DataDir() const { return m_dataDir; }
    pid_t Pid() const { return m_pid; }
    // Stops the service; safe to call more than once.
    void Stop();

private:
    bool TryStart(int a_port, std::string& a_why);

    std::string m_dataDir;
    int m_port = 0;
    pid_t m_pid = -1;
};

// Arguments for CORBA::ORB_init: the naming service's InitRef, a loopback endpoint for servants,
// and a client call time-out so that a test never hangs on a dead peer.
std::vector<std::string> tlx_OrbArgs(const tlx_NamingService& a_naming,
                                     unsigned a_callTimeoutMs = 20000);

// Initialises the ORB of this process with tlx_OrbArgs.
CORBA::ORB_ptr tlx_InitOrb(const tlx_NamingService& a_naming, unsigned a_callTimeoutMs = 20000);

// CORBA::ORB_init; without TLS it keeps out the SSL transport's notice that it is not set up
// (trace level 1), as the daemons' brokers do.
CORBA::ORB_ptr tlx_OrbInit(int& a_argc, char** a_argv);

// GoogleTest fixture: one naming service and one ORB (with an active root POA manager) per test
// suite. Derive a fixture from it, or use it with TEST_F directly.
class tlx_NamingFixture : public ::testing::Test
{
public:
    static void SetUpTestSuite();
    static void TearDownTestSuite();

    static tlx_NamingService& Naming() { return *s_naming; }
    static CORBA::ORB_ptr Orb() { return s_orb; }
    static PortableServer::POA_ptr RootPoa() { return s_poa; }

    // Binds a_obj under a_path ("TLX/mgr/host/name"), creating the contexts on the way.
    static void Bind(const std::string& a_path, CORBA::Object_ptr a_obj);
    static void Bind(const std::vector<std::string>& a_path, CORBA::Object_ptr a_obj);
    // Resolves a_path; throws CosNaming::NamingContext::NotFound when the entry is missing.
    static CORBA::Object_ptr Resolve(const std::string& a_path);
    static CORBA::Object_ptr Resolve(const std::vector<std::string>& a_path);
    // Removes the entry at a_path; a missing entry is not an error.
    static void Unbind(const std::vector<std::string>& a_path);

protected:
    // Fails the test when the suite's set-up could not start the service; a derived SetUp must call
    // it.
    void SetUp() override
    {
        ASSERT_FALSE(CORBA::is_nil(s_orb)) << "naming service or ORB not started";
    }

private:
    static tlx_NamingService* s_naming;
    static CORBA::ORB_ptr s_orb;
    static PortableServer::POA_ptr s_poa;
};

#endif
