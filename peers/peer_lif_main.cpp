// tlx-peer-lif: the optical interface daemon stand-in as a program, for tests whose calls must
// cross the wire, as the service daemon starts it (library name and controller address):
//   tlx-peer-lif [--record FILE] [--reachable ADDRESS]... [--drive SLOT:DEVICE:SG]...
//                <library name> [<controller address>] [broker arguments]
// GetLibInfo_ODA answers 0 only for a reachable address; --drive adds an entry of the drive map
// (SG may be empty). It registers under the naming path of the library on this host (the
// "hostname" of the common settings, TLX_HOSTNAME) and serves until it is ended. The drive backend
// and the mount root are those of the environment (TLX_ODA_BACKEND, TLX_ROOT). Exit status: 3 when
// it cannot start or a --drive is malformed, 10 for wrong arguments.
#include <cstdlib>

#include "peer_lif.h"
#include "peer_main.h"

int main(int argc, char** argv)
{
    return peer_ProgramMain(
        argc, argv, {"--record", "--reachable", "--drive"},
        [](const peer_Options& a_opts, const std::string& a_library, const std::string& a_address)
        {
            peer_LIF_i::Library lib;
            lib.address = a_address;
            for (auto it = a_opts.lower_bound("--reachable");
                 it != a_opts.upper_bound("--reachable"); ++it)
                lib.reachable.insert(it->second);
            for (auto it = a_opts.lower_bound("--drive"); it != a_opts.upper_bound("--drive"); ++it)
            {
                const std::string& v = it->second;
                const size_t a = v.find(':');
                const size_t b = a == std::string::npos ? a : v.find(':', a + 1);
                if (b == std::string::npos)
                    throw zyn_Error(ie_INVALID_ARG, "--drive wants SLOT:DEVICE:SG, not " + v);
                lib.drives.push_back(
                    {static_cast<unsigned short>(std::atoi(v.substr(0, a).c_str())),
                     v.substr(a + 1, b - a - 1), v.substr(b + 1)});
            }
            auto* servant = new peer_LIF_i(peer_Option(a_opts, "--record"));
            servant->SetLibrary(lib);
            peer_ActivateAndRegister(servant, ipc_Corba::PathLIF(g_cmn.si.hostName, a_library));
            return true;
        });
}
