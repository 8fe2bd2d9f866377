#pragma once
// The broker work of the daemon: services.cfg, broker initialisation against the naming
// service, the root POA, registration under "TLX/mgr/<host>/lif_<library>" and the broker loop.

#include <omniORB4/CORBA.h>
#include <omniORB4/Naming.hh>

#include <string>
#include <vector>

class corba
{
public:
    corba() = default;
    virtual ~corba();
    corba(const corba&) = delete;
    corba& operator=(const corba&) = delete;

    static corba& Singleton();
    // Destroys the broker now, while omniORB's SSL transport still exists (at exit it is gone
    // before the singleton).
    void Destroy();

    void Init(bool a_waitNamingSvc, bool a_shutdownOnSignal, int a_argc, char** a_argv);
    void ParseServices();
    void ActivatePOA();
    void RegisterLIF(CORBA::Object_ptr a_objref, const std::string& a_libName);
    std::string GetLIF_NSEntry(const std::string& a_serverHost, const std::string& a_libName);
    static std::string MangledHostName(const std::string& a_hostName);
    void Register(CORBA::Object_ptr a_objref, const std::string& a_objectName);
    void Run();
    bool IsValidRef(CORBA::Object_ptr a_objref);

    const std::string& MasterHost() const { return m_masterHost; }
    const std::string& ServerHost() const { return m_serverHost; }
    const std::string& HostName() const { return m_hostName; }
    // The configuration file (below the system root).
    static std::string ServicesPath();
    // Tests: parse a configuration text as ParseServices reads the file.
    void ParseServicesText(const std::string& a_text);
    // The lines of the last text that set nothing, one warning each (ParseServices writes them
    // to the event log and the error stream).
    const std::vector<std::string>& ServicesWarnings() const { return m_servicesWarnings; }
    // The broker options Init builds (name, value), in order; on TLS with the SSL settings.
    std::vector<std::pair<std::string, std::string>> OrbOptions() const;
    // The host's services.cfg names TLS files.
    bool TLS() const { return !m_tlsCA.empty() || !m_tlsKey.empty(); }

private:
    CORBA::ORB_var m_orb;
    CosNaming::NamingContext_var m_rootContext;
    PortableServer::POA_var m_poa;
    std::string m_masterHost;
    std::string m_serverHost;
    std::string m_endPoint;  // "endpoint" of services.cfg
    std::string m_port;      // "vuveded_port" of services.cfg
    std::string m_tlsCA;     // "tls_ca_file"
    std::string m_tlsKey;    // "vuveded_tls_key_file", else "tls_key_file"
    std::string m_ownTlsKey; // "vuveded_tls_key_file"
    std::string m_tlsVerify; // "tls_verify"
    std::string m_hostName;
    std::vector<std::string> m_servicesWarnings;
    bool m_inShutdown = false;
};
