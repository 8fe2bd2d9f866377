// tlx-peer-lif: the optical interface daemon stand-in as a program, for tests whose calls must
// cross the wire:
//   tlx-peer-lif [--record FILE] <library name> [broker arguments]
// It registers under the naming path of the library on this host (the "hostname" of the common
// settings, TLX_HOSTNAME) and serves until it is ended. The drive backend and the mount root are
// those of the environment (TLX_ODA_BACKEND, TLX_ROOT). Exit status: 3 when it cannot start, 10 for
// wrong arguments.
#include "peer_lif.h"
#include "peer_main.h"

int main(int argc, char** argv)
{
    return peer_LibraryProgramMain(argc, argv, "--record",
                                   [](const std::string& a_record, const std::string& a_library)
                                   {
                                       peer_ActivateAndRegister(
                                           new peer_LIF_i(a_record),
                                           ipc_Corba::PathLIF(g_cmn.si.hostName, a_library));
                                   });
}
