// tlx-peer-la: a library agent over a SCSI medium changer, for the demo and the process tests:
//   tlx-peer-la [--changer DEVICE] [--record FILE] [--failed yes] [--max-failed N]
//               [--move-error N] [--fail OPERATION]... <library name> [broker arguments]
// The changer is the library's control device in the resource manager's catalogue unless
// --changer names it. --record writes one line per call; --failed makes IsFailed answer true,
// --max-failed once IncFailedOp has counted N failures; --move-error is GetmoveError's answer;
// --fail makes every call of the operation fail. It registers as "la_<library>" under this host
// (TLX_HOSTNAME) and serves until Remove or until it is ended. Exit status: 0 after Remove, 3 when
// it cannot start, 10 for wrong arguments.
#include <cstdlib>

#include "i_rm.h"
#include "peer_la_changer.h"
#include "peer_main.h"

int main(int argc, char** argv)
{
    return peer_ProgramMain(
        argc, argv, {"--changer", "--record", "--failed", "--max-failed", "--move-error", "--fail"},
        [](const peer_Options& a_opts, const std::string& a_library, const std::string&)
        {
            std::string changer = peer_Option(a_opts, "--changer");
            if (changer.empty())
            {
                CORBA::Object_var obj = ipc_Corba::ResolveRM(true);
                tlx::i_ResourceManager_var rm = tlx::i_ResourceManager::_narrow(obj);
                tlx::i_Library_t_var lib = rm->SelectLibrary(a_library.c_str());
                changer = lib->controlDevice.in();
            }
            auto* la = new peer_ChangerLA_i(a_library, changer);
            la->SetRecord(peer_Option(a_opts, "--record"));
            la->SetFailed(peer_Option(a_opts, "--failed") == "yes");
            la->SetFailedLimit(std::atoi(peer_Option(a_opts, "--max-failed").c_str()));
            la->SetMoveError(static_cast<CORBA::Long>(
                std::strtol(peer_Option(a_opts, "--move-error").c_str(), nullptr, 0)));
            auto failing = a_opts.equal_range("--fail");
            for (auto it = failing.first; it != failing.second; ++it)
            {
                la->SetFailing(it->second);
            }
            peer_ActivateAndRegister(la, ipc_Corba::PathLA(g_cmn.si.hostName, a_library));
            return true;
        });
}
