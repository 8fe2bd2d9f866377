#pragma once

#include <omniORB4/CORBA.h>

#include <functional>
#include <string>
#include <vector>

class i_Component_i;

// Where the naming entries live; the default works on the CosNaming service. Tests may install
// their own.
class ipc_NameRegistry
{
public:
    virtual ~ipc_NameRegistry() = default;
    // Binds (or rebinds) the object, creating the contexts on the way.
    virtual void Bind(const std::vector<std::string>& a_path, CORBA::Object_ptr a_obj) = 0;
    // The object, or nil when the entry is missing. Broker failures raise CORBA exceptions.
    virtual CORBA::Object_ptr Resolve(const std::vector<std::string>& a_path) = 0;
    virtual void Unbind(const std::vector<std::string>& a_path) = 0;
};

// The process's broker (see README for the naming layout and the settings).
// The highest broker trace level: from 30 on omniORB dumps the bytes of every message, and the
// messages of this system carry passwords and keys (credentials, media-lock keys). 25 to 29 still
// trace each message sent and received, without its contents.
constexpr unsigned ipc_c_maxOrbTrace = 29;

class ipc_Corba
{
public:
    // The process-wide instance; -> gives the ORB (string_to_object, object_to_string).
    static ipc_Corba& Singleton();
    CORBA::ORB_ptr operator->() const;
    CORBA::ORB_ptr ORB() const;
    PortableServer::POA_ptr RootPOA() const;

    // Debug support of the broker: omniORB trace level from TLX_ORB_TRACE (0 = off), capped at
    // ipc_c_maxOrbTrace by Init.
    static void InitDebug();
    // Lowers omniORB's trace level to ipc_c_maxOrbTrace (with a warning on the error stream)
    // wherever it was set; Init calls it after ORB_init.
    static void CapOrbTrace();
    // a_useNaming: contact the naming service now (fail early when it is unreachable).
    // a_callTimeouts: set the client call time-out of every call (TLX_CORBA_CALL_TIMEOUT ms).
    // ORB arguments: argv plus TLX_NAMING (corbaloc of the naming service) and, unless argv names
    // one, the endpoint of EndPoint().
    static void Init(bool a_useNaming, bool a_callTimeouts, int a_argc, char** a_argv);
    // Where the broker listens: TLX_ORB_ENDPOINT, else "endpoint" of the host's services.cfg
    // (an address and a port or a port range), else loopback only (c_defaultEndPoint); the port
    // becomes the daemon's own port setting when services.cfg has it (SetPortSetting). A setting
    // that gives no TCP port raises zyn_Error ie_INVALID_ARG.
    static std::string EndPoint();
    // "" when a firewall rule can name the port of a_endPoint (loopback, or a port or range
    // given); else a warning that says so, for the error stream and the event log.
    static std::string EndPointWarning(const std::string& a_endPoint);
    // The host's services.cfg (<etc>/services.cfg, read as zyn_services.h says).
    static std::string ServicesPath();
    // Each line of services.cfg that cannot be read or names an unknown key, as a warning event
    // and on the error stream (Init calls it once).
    static void WarnServices();
    // The daemon's own port setting in services.cfg, called before Init: the value of a_key
    // ("rm_port", "bea_base_port") plus a_offset (an agent's daemon number).
    static void SetPortSetting(const std::string& a_key, unsigned long a_offset = 0);
    static constexpr const char* c_defaultEndPoint = "giop:tcp:127.0.0.1:";
    // The broker's thread options that Init adds to a_args: each thread setting a_args and
    // omniORB's environment parameter (ORB<name>) leave open, from the host's services.cfg, else
    // the default (see README).
    static std::vector<std::string> ThreadArgs(const std::vector<std::string>& a_args);
    static bool IsInitialised();
    static void ActivatePOA();
    // Runs the broker loop on the calling thread; returns after Shutdown, with the broker
    // destroyed (servants are released). a_beforeDestroy runs between the end of the loop and the
    // destruction: threads that still use the broker or a servant are waited for there.
    static void Run(const std::function<void()>& a_beforeDestroy = nullptr);
    static void Shutdown();
    // Drops the broker references without destroying the broker (tests that share an ORB).
    static void Detach();
    static bool IsInShutdown();

    // Activates the process's main servant; the adapter owns it from now on.
    static void RegisterMajorServant(i_Component_i* a_servant);
    static i_Component_i* GetMajorServant();
    static void RegisterRM(CORBA::Object_ptr a_ref);

    // False for nil; otherwise whether the object answers _non_existent with false within
    // TLX_CORBA_PROBE_TIMEOUT ms.
    static bool IsValidRef(CORBA::Object_ptr a_ref);

    // Resolvers. a_wait false: the reference, nil when not registered, zyn_Error 6002 when the
    // naming service cannot be asked, 6004 on a broker failure. a_wait true: polls until the
    // peer is registered, for at most TLX_RESOLVE_WAIT seconds; the time running out or a shutdown
    // raise zyn_Error 6002.
    static CORBA::Object_ptr ResolveRM(bool a_wait);
    static CORBA::Object_ptr ResolveMIF(const std::string& a_host, bool a_wait);
    static CORBA::Object_ptr ResolveSvc(const std::string& a_host, bool a_wait);
    static CORBA::Object_ptr ResolveLA(const std::string& a_host, const std::string& a_library,
                                       bool a_wait);
    static CORBA::Object_ptr ResolveLIF(const std::string& a_host, const std::string& a_library,
                                        bool a_wait);
    static CORBA::Object_ptr ResolveKeyCloud(bool a_wait);
    static CORBA::Object_ptr ResolveDataCloud(bool a_wait);
    static CORBA::Object_ptr ResolvePMByPartID(const std::string& a_host,
                                               const std::string& a_partition, bool a_wait);

    // Naming paths of the layout.
    static std::string MangleHost(const std::string& a_host);
    static std::vector<std::string> PathRM();
    // The resource manager's operator view (i_RMAdmin).
    static std::vector<std::string> PathRMAdmin();
    static std::vector<std::string> PathMIF(const std::string& a_host);
    static std::vector<std::string> PathSvc(const std::string& a_host);
    static std::vector<std::string> PathLA(const std::string& a_host, const std::string& a_library);
    static std::vector<std::string> PathLIF(const std::string& a_host,
                                            const std::string& a_library);
    static std::vector<std::string> PathKeyCloud();
    static std::vector<std::string> PathDataCloud();
    static std::vector<std::string> PathPM(const std::string& a_host,
                                           const std::string& a_partition);

    // Generic forms of the above.
    static void Register(const std::vector<std::string>& a_path, CORBA::Object_ptr a_ref);
    // Removes the entry; a missing entry is fine.
    static void Unregister(const std::vector<std::string>& a_path);
    static CORBA::Object_ptr Resolve(const std::vector<std::string>& a_path, bool a_wait);

    // Installs a registry (nullptr = the naming service); returns the previous one.
    static ipc_NameRegistry* SetRegistry(ipc_NameRegistry* a_registry);
    // Resolve waits: bound and poll interval (tests shorten them).
    static void SetResolveWait(unsigned a_maxSeconds, unsigned a_pollMs);

private:
    ipc_Corba() = default;
};
