#include "vuv_daemon.h"

#include "i_lif_impl.h"
#include "oda_paths.h"
#include "vuv_corba.h"
#include "vuv_log.h"
#include "vuv_system.h"

#include "DiduL30Devices.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>

std::string GetEnvVariable(const char* a_varName)
{
    const char* v = std::getenv(a_varName);
    if (v == nullptr)
        return std::string();
    VUV_DBG(dbg_NORM, a_varName << "=" << vuv_Esc(v));
    return v;
}

namespace
{
// The broker loop serves: what ends the process now is no failed start.
bool s_serving = false;

// A failed start, said where the daemon was started and in the system log.
void StartFailure(const std::string& a_text)
{
    std::cerr << "tlx-vuveded: did not start: " << a_text << std::endl;
    ::openlog("tlx-vuveded", LOG_PID, LOG_DAEMON);
    ::syslog(LOG_ERR, "did not start: %s", a_text.c_str());
    ::closelog();
}

// A broker exception out of the start-up, with the naming service it was to reach.
std::string NamingHint(const CORBA::Exception& a_e)
{
    std::string text = std::string("CORBA::") + a_e._name();
    const bool unreachable = CORBA::TRANSIENT::_downcast(&a_e) != nullptr ||
                             CORBA::COMM_FAILURE::_downcast(&a_e) != nullptr ||
                             CORBA::OBJECT_NOT_EXIST::_downcast(&a_e) != nullptr;
    if (!unreachable)
        return text;
    std::string naming;
    try
    {
        corba k;
        std::string cfg;
        oda_ReadFile(corba::ServicesPath(), cfg);
        k.ParseServicesText(cfg);
        naming = k.OrbOptions()[0].second;
    }
    catch (const std::exception&)
    {
    }
    return text + ": no naming service reachable (" + naming +
           "; \"masterserver\" of services.cfg or TLX_NAMING names it)";
}
} // namespace

void DaemonInit()
{
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork");
    if (pid > 0)
        ::_exit(0);
    if (::setsid() < 0)
        throw std::runtime_error("setsid");
    std::string dir = GetEnvVariable("TLX_WORKING_DIR");
    if (dir.empty())
        dir = "/";
    if (::chdir(dir.c_str()) != 0)
        throw std::runtime_error("chdir");
    // Files the daemon makes are not writable by others.
    ::umask(022);
}

int vuv_Main(int argc, char** argv)
{
    try
    {
        DaemonInit();
    }
    catch (...)
    {
        std::cerr << "ERROR: Cannot daemonize: UNKNOWN exception" << std::endl;
        return 1;
    }
    _dbg_.ParseArgs(argc, argv);
    {
        // Process tests shorten the daemon's fixed pauses.
        const std::string scale = GetEnvVariable("TLX_VUVEDED_PAUSE_SCALE");
        if (!scale.empty())
            vuv_ScalePauses(std::strtod(scale.c_str(), nullptr));
        vuv_ToolSettingsFromEnv();
    }
    try
    {
        corba c;
        c.Init(true, true, 0, nullptr);
        c.ActivatePOA();
        if (argc < 2 || argv[1] == nullptr)
            throw std::runtime_error("missing argument 1 (library name)");
        // Process tests name the ZOV-E30 device nodes (tgtd LUNs) in a file; unset in production,
        // where "/dev" and sysfs are read.
        const std::string table = GetEnvVariable("TLX_L30_DEVICE_TABLE");
        if (!table.empty())
        {
            auto devs = std::make_shared<Didu::L30DeviceTable>();
            std::string why;
            if (!devs->ReadFile(table, why))
                throw std::runtime_error("device table: " + why);
            Didu::SetL30Devices(devs);
        }
        const std::string lib = argv[1];
        i_Libsdkinterface_i* servant = nullptr;
        if (lib == "Korvoline")
        {
            VUV_DBG(dbg_NORM, "Starting KVL Vuveded interface with argument: " << vuv_Esc(lib));
            servant = new i_Libsdkinterface_i(lib.c_str());
        }
        else
        {
            if (argc < 3 || argv[2] == nullptr)
                throw std::runtime_error("missing argument 2 (controller address)");
            const std::string address = argv[2];
            VUV_DBG(dbg_NORM, "Starting KV Vuveded interface with argument: " << vuv_Esc(address));
            servant = new i_Libsdkinterface_i(address.c_str(), 100);
        }
        // The adapter holds the only reference from here: the servant lives until the broker is
        // destroyed at the end of the process, also when registration fails.
        tlx::i_libsdkinterface_var ref = servant->_this();
        servant->_remove_ref();
        c.RegisterLIF(ref, lib);
        WriteEvent(evt_INFO, "Registered as " + vuv_Esc(c.GetLIF_NSEntry(c.HostName(), lib)));
        s_serving = true;
        c.Run();
        corba::Singleton().Destroy();
        return 0;
    }
    catch (const std::exception& e)
    {
        VUV_DBG(dbg_NORM, "Exiting because of std::exception : " << vuv_Esc(e.what()));
        WriteEvent(evt_ERROR,
                   std::string("Exiting because of std::exception : ") + vuv_Esc(e.what()));
        if (!s_serving)
            StartFailure(vuv_Esc(e.what()));
    }
    catch (const CORBA::Exception& e)
    {
        VUV_DBG(dbg_NORM, "Exiting because of unknown exception.");
        WriteEvent(evt_ERROR, "Exiting because of unknown exception.");
        if (!s_serving)
            StartFailure(NamingHint(e));
    }
    catch (...)
    {
        VUV_DBG(dbg_NORM, "Exiting because of unknown exception.");
        WriteEvent(evt_ERROR, "Exiting because of unknown exception.");
        if (!s_serving)
            StartFailure("unknown exception");
    }
    corba::Singleton().Destroy();
    return -1;
}
